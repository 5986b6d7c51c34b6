#include "support/blocking.h"

#include <algorithm>
#include <thread>

namespace support {

std::size_t blocking_pool_threads() {
  // Commands that wait long (child processes, dialogs) hold a thread each; keep plenty.
  return std::max(16u, 4 * std::thread::hardware_concurrency());
}

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: its destructor would wait for the jobs still running (a command, a child
  // waited for), holding up the process's exit.
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(blocking_pool_threads());
  return *pool;
}

}  // namespace support
