#pragma once
// One pool of threads for the parallel walks of every call (tree searches, repository maps): a
// fixed number of threads, one per core for the shared pool, however many calls walk at once.
//
// A call's helpers only speed it up. The calling thread always does the work too, and a helper
// that no pool thread has taken by the time the call ends is withdrawn, so a call never waits for
// a thread to come free: when the pool is busy with other calls' helpers, the caller simply
// walks alone. A helper's failure (what its work threw, std::bad_alloc included) comes back to
// the call as an error value.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/result.h"

namespace support {

struct HelperGroup;  // one Helpers' runs, shared with the pool threads that take them

class WalkPool {
 public:
  /// Starts `threads` threads (fewer when the system refuses some; none is allowed).
  explicit WalkPool(unsigned threads);
  /// Withdraws what waits and joins the threads once what runs has ended.
  ~WalkPool();
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  /// The process-wide pool: one thread per core, started on first use.
  [[nodiscard]] static WalkPool& shared();

  /// How many threads it has.
  [[nodiscard]] unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  /// How many runs calls have queued on it since it started (each run a pool thread may take),
  /// for tests and diagnostics.
  [[nodiscard]] std::uint64_t runs_queued() const { return runs_queued_.load(); }

  /// The threads a call's work is to run on, the calling thread counted: its helpers are the
  /// others, so a pool queues one run fewer (none for 0 or 1), and never more than it has threads.
  struct Threads {
    std::size_t count = 0;
    /// As many as the pool can give: each of its threads, and the caller.
    [[nodiscard]] static constexpr Threads all() { return {SIZE_MAX}; }
  };

  /// Runs of one piece of work on threads of a pool, each started when a pool thread is free,
  /// beside the caller, which does the work too. The work must not wait for a run to start
  /// (nothing says one will), and must not itself ask the same pool for helpers.
  class Helpers {
   public:
    Helpers(WalkPool& pool, Threads threads, std::function<void()> work);
    /// Joins, dropping any failure: call join() to see it.
    ~Helpers();
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    /// Withdraws the runs that have not started and waits for those that have. The first
    /// failure of a run, as "helper thread: {what it threw}". Later calls return success.
    Result<> join();

   private:
    WalkPool& pool_;
    std::shared_ptr<HelperGroup> group_;
  };

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;                      // a run was offered, or the pool is closing
  std::condition_variable ended_;                     // a run has ended
  std::deque<std::shared_ptr<HelperGroup>> offered_;  // one entry per run not yet started
  bool closing_ = false;
  std::atomic<std::uint64_t> runs_queued_{0};
  std::vector<std::thread> threads_;
};

}  // namespace support
