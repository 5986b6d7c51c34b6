#include "support/blocking.h"

#include <algorithm>
#include <thread>

namespace support {

boost::asio::thread_pool& blocking_pool() {
  // Commands that wait long (child processes, dialogs) hold a thread each; keep plenty.
  static boost::asio::thread_pool pool(std::max(16u, 4 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace support
