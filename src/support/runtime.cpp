#include "support/runtime.h"

#include <mutex>

namespace support {

namespace {

struct Slot {
  std::mutex mutex;
  boost::asio::any_io_executor executor;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void set_runtime_executor(boost::asio::any_io_executor executor) {
  std::lock_guard lock(slot().mutex);
  slot().executor = std::move(executor);
}

boost::asio::any_io_executor runtime_executor() {
  std::lock_guard lock(slot().mutex);
  return slot().executor;
}

}  // namespace support
