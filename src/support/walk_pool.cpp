#include "support/walk_pool.h"

#include <algorithm>
#include <system_error>

namespace support {

struct HelperGroup {
  std::function<void()> work;
  unsigned running = 0;
  std::exception_ptr failure;
};

namespace {

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return fmt::format("helper thread: {}", error.what());
  } catch (...) {
    return "helper thread: unknown failure";
  }
}

}  // namespace

// Creating a thread can throw; the pool then keeps the threads already made and size() reports
// fewer.
WalkPool::WalkPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // fewer threads: callers do more of their work themselves
    }
  }
}

WalkPool::~WalkPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    offered_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

WalkPool& WalkPool::shared() {
  // Never destroyed: a walk may still be running on some thread while the process exits.
  static WalkPool* pool = new WalkPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

void WalkPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !offered_.empty(); });
    if (closing_) return;
    std::shared_ptr<HelperGroup> group = std::move(offered_.front());
    offered_.pop_front();
    // Counted under the lock before unlocking, so a join that already removed the other offers
    // still waits for this run.
    ++group->running;
    lock.unlock();
    std::exception_ptr failure;
    try {
      group->work();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // Only the first failure of a group is kept; later ones are dropped.
    if (failure && !group->failure) group->failure = failure;
    --group->running;
    // Wakes every joiner, since each one checks only its own group's count.
    ended_.notify_all();
  }
}

WalkPool::Helpers::Helpers(WalkPool& pool, Threads threads, std::function<void()> work)
    : pool_(pool), group_(std::make_shared<HelperGroup>()) {
  group_->work = std::move(work);
  if (threads.count <= 1) return;  // the caller alone
  // One share stays with the caller: with 4 threads asked and a pool of 2, two offers go out; with
  // 4 asked and a pool of 8, three.
  const std::size_t count = std::min<std::size_t>(threads.count - 1, pool.size());
  if (count == 0) return;
  {
    std::lock_guard lock(pool_.mutex_);
    for (std::size_t i = 0; i < count; ++i) pool_.offered_.push_back(group_);
  }
  pool_.runs_queued_ += count;
  if (count == 1)
    pool_.wake_.notify_one();
  else
    pool_.wake_.notify_all();
}

WalkPool::Helpers::~Helpers() { (void)join(); }

Result<> WalkPool::Helpers::join() {
  std::unique_lock lock(pool_.mutex_);
  // Offers no thread has taken yet are withdrawn, so join waits only for runs already started.
  std::erase_if(pool_.offered_, [this](const auto& offered) { return offered == group_; });
  pool_.ended_.wait(lock, [this] { return group_->running == 0; });
  if (!group_->failure) return {};
  // The failure is taken out of the group, so a second join, such as the destructor's, returns
  // success.
  std::exception_ptr failure = std::exchange(group_->failure, nullptr);
  lock.unlock();
  return fail("{}", failure_text(failure));
}

}  // namespace support
