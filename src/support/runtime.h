#pragma once
// The executor of the process's asynchronous runtime, for code that starts tasks which outlive
// the call that starts them (background tasks of commands that themselves run on the blocking
// pool and have no executor of their own).

#include <boost/asio/any_io_executor.hpp>

namespace support {

/// Records the runtime's executor; set once at start-up (tests set their own io_context's).
/// A default-constructed executor clears it.
void set_runtime_executor(boost::asio::any_io_executor executor);

/// The executor last set, or an empty one (false in a boolean test) when none is set.
[[nodiscard]] boost::asio::any_io_executor runtime_executor();

}  // namespace support
