/*
 * Keeps two process-wide executor records, each behind its own mutex: one runtime executor, and a
 * list of connection executors handed out in turn. Setters replace the whole value; getters return
 * a copy, or an empty executor when none is set.
 */
#include "support/runtime.h"

#include <atomic>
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

struct ConnectionSlot {
  std::mutex mutex;
  std::vector<boost::asio::any_io_executor> executors;
  std::atomic<std::size_t> next{0};
};

ConnectionSlot& connection_slot() {
  static ConnectionSlot instance;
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

void set_connection_executors(std::vector<boost::asio::any_io_executor> executors) {
  std::lock_guard lock(connection_slot().mutex);
  connection_slot().executors = std::move(executors);
}

boost::asio::any_io_executor next_connection_executor() {
  auto& slot = connection_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.executors.empty()) return {};
  // The counter only grows; its remainder picks the executor, so with three executors successive
  // calls take 0, 1, 2, 0.
  return slot.executors[slot.next.fetch_add(1, std::memory_order_relaxed) % slot.executors.size()];
}

}  // namespace support
