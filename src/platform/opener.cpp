#include "platform/opener.h"

#include "platform/program_lookup.h"
#include "support/sys/spawn.h"

namespace platform {

void open_location(const std::string& target) {
  auto program = find_in_path("xdg-open");
  if (!program) return;
  // The handle is dropped at once; dropping it never signals the child.
  (void)support::sys::spawn({.program = program->string(),
                             .args = {target},
                             .std_in = support::sys::Stdio::null(),
                             .std_out = support::sys::Stdio::null(),
                             .std_err = support::sys::Stdio::null()});
}

}  // namespace platform
