#pragma once
// Polls a condition until it holds or a generous limit passes: a correctness check for work that
// ends on another thread or in another process, not a measure of its speed.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

/// Whether `condition` held within `limit`; the result of the last look.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
