// Coverage feedback for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc at the start of every basic block it instruments. libFuzzer
// reads coverage from a table of 8-bit counters (what clang's inline-8bit-counters produce), so
// this file keeps such a table: each call marks the counter of the pair (previous block, this
// block), both named by the call's return address, the way AFL counts edges. The table and a
// PC table of the same length are registered with libFuzzer at start-up; the PC entries are
// counter numbers, not code addresses (libFuzzer only counts and compares them unless asked to
// print them).
//
// Built without instrumentation: instrumenting this file would make it call itself.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

// A power of two; large enough that the code under test collides rarely.
constexpr std::size_t counter_count = std::size_t(1) << 17;

alignas(4096) std::uint8_t counters[counter_count];
// libFuzzer's layout: per counter a (pc, flags) pair.
alignas(4096) std::uintptr_t pc_table[2 * counter_count];

// The hash of the previous block of this thread, shifted so that A→B and B→A differ.
__thread std::uintptr_t previous;

struct Register {
  Register() {
    for (std::size_t i = 0; i < counter_count; ++i) {
      pc_table[2 * i] = i + 1;
      pc_table[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + counter_count);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * counter_count);
  }
};

// Runs before main, which is libFuzzer's; the instrumented static initialisers that may run
// earlier only mark counters, which libFuzzer clears before each input anyway.
Register registered __attribute__((init_priority(101)));

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  here *= 0x9E3779B97F4A7C15ull;  // spread neighbouring addresses over the table
  here ^= here >> 29;
  const std::size_t slot = (here ^ previous) & (counter_count - 1);
  previous = here >> 1;
  // Never wraps back to zero, which libFuzzer would read as "not reached".
  const std::uint8_t next = std::uint8_t(counters[slot] + 1);
  counters[slot] = next == 0 ? 255 : next;
}

// g++ also traces comparisons of floating-point values, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
