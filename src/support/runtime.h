#pragma once
// The executor of the process's asynchronous runtime, for code that starts tasks which outlive
// the call that starts them (background tasks of commands that themselves run on the blocking
// pool and have no executor of their own).

#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace support {

/// Records the runtime's executor; set once at start-up (tests set their own io_context's).
/// A default-constructed executor clears it.
void set_runtime_executor(boost::asio::any_io_executor executor);

/// The executor last set, or an empty one (false in a boolean test) when none is set.
[[nodiscard]] boost::asio::any_io_executor runtime_executor();

/// Records the executors that client connections are served on: one io_context per thread,
/// so that connections do not contend for one scheduler. An empty list clears them.
void set_connection_executors(std::vector<boost::asio::any_io_executor> executors);

/// The next of those executors, taking them in turn, or an empty one when none are set.
[[nodiscard]] boost::asio::any_io_executor next_connection_executor();

}  // namespace support
