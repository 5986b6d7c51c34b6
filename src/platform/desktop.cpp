/*
 * Reports the program's short invocation name, the base name of argv[0].
 */
#include "platform/desktop.h"

#include <errno.h>

namespace platform::desktop {

std::string application_name() { return program_invocation_short_name; }

}  // namespace platform::desktop
