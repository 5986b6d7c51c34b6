#include "support/guarded.h"

#include <atomic>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

// Both ways in lock: a change made through with_locked is never lost to another one, and a
// reader through the const form (the one a const Guarded offers), reading until the writers are
// done, never sees the two halves of a change apart. The writers pause inside each change, so
// that an unlocked way in would show.
TEST(Guarded, BothFormsOfWithLockedHoldTheLockForTheWholeCallback) {
  struct Pair {
    long first = 0;
    long second = 0;
  };
  Guarded<Pair> shared;
  const Guarded<Pair>& read_only = shared;
  constexpr int writers = 4;
  constexpr long rounds = 20'000;
  bool torn = false;
  std::vector<std::thread> threads;
  threads.reserve(writers);
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&shared] {
      for (long n = 0; n < rounds; ++n) {
        shared.with_locked([](Pair& pair) {
          const long seen = pair.first;
          std::this_thread::yield();
          pair.first = seen + 1;
          std::this_thread::yield();
          pair.second = seen + 1;
        });
      }
    });
  }
  std::atomic<bool> written{false};
  std::thread reader([&read_only, &torn, &written] {
    while (!written.load())
      torn |= read_only.with_locked([](const Pair& pair) { return pair.first != pair.second; });
  });
  for (std::thread& thread : threads) thread.join();
  written = true;
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(read_only.with_locked([](const Pair& pair) { return pair.first; }), writers * rounds);
}

// What the callback returns comes back by value, even when the callback returns a reference
// into the value: changing what came back leaves the guarded value as it was.
TEST(Guarded, StartsFromTheGivenValueAndHandsBackACopyOfWhatTheCallbackReturns) {
  Guarded<std::string> text(std::string("abc"));
  EXPECT_EQ(text.with_locked([](std::string& value) {
    value += "d";
    return value.size();
  }),
            4u);
  decltype(auto) out = text.with_locked([](std::string& value) -> std::string& { return value; });
  static_assert(std::is_same_v<decltype(out), std::string>);
  out += "e";
  EXPECT_EQ(text.with_locked([](const std::string& value) { return value; }), "abcd");
}

}  // namespace
}  // namespace support
