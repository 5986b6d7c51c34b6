#include "support/guarded.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

// Each read-modify-write happens under the one lock: no increment is lost, and a reader never
// sees the two halves of a change apart.
TEST(Guarded, ChangesUnderTheLockAreNeverSeenHalfDone) {
  struct Pair {
    long first = 0;
    long second = 0;
  };
  Guarded<Pair> shared;
  constexpr int writers = 4;
  constexpr long rounds = 20'000;
  bool torn = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&shared] {
      for (long n = 0; n < rounds; ++n) {
        shared.with_locked([](Pair& pair) {
          const long seen = pair.first;
          std::this_thread::yield();
          pair.first = seen + 1;
          pair.second = seen + 1;
        });
      }
    });
  }
  threads.emplace_back([&shared, &torn] {
    for (long n = 0; n < rounds; ++n)
      torn |= shared.with_locked([](const Pair& pair) { return pair.first != pair.second; });
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  const Guarded<Pair>& read_only = shared;
  EXPECT_EQ(read_only.with_locked([](const Pair& pair) { return pair.first; }), writers * rounds);
}

TEST(Guarded, StartsFromTheGivenValueAndHandsBackWhatTheCallbackReturns) {
  Guarded<std::string> text(std::string("abc"));
  EXPECT_EQ(text.with_locked([](std::string& value) {
    value += "d";
    return value.size();
  }),
            4u);
  EXPECT_EQ(text.with_locked([](const std::string& value) { return value; }), "abcd");
}

}  // namespace
}  // namespace support
