#include "platform/opener.h"

#include "platform/program_lookup.h"
#include "support/sys/spawn.h"

namespace platform {

void open_location_and_wait(const std::string& target) {
  auto program = find_in_path("xdg-open");
  if (!program) return;
  auto child = support::sys::spawn({.program = program->string(),
                                    .args = {target},
                                    .std_in = support::sys::Stdio::null(),
                                    .std_out = support::sys::Stdio::null(),
                                    .std_err = support::sys::Stdio::null()});
  if (!child) return;
  (void)child->wait();
}

}  // namespace platform
