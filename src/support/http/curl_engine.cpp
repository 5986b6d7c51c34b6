#include "support/http/curl_engine.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/http/curl_library.h"

namespace support::http::client::detail {

class Engine::Impl {
 public:
  enum class Kind { start, pause, resume, cancel };
  struct Command {
    Kind kind;
    std::uint64_t id;
    std::unique_ptr<Transfer> transfer;
  };

  Impl() : multi_(curl_api().curl_multi_init()) {
    if (multi_ != nullptr) thread_ = std::thread(&Impl::run, this);
  }

  std::uint64_t start(std::unique_ptr<Transfer> transfer) {
    const std::uint64_t id = next_id_.fetch_add(1);
    transfer->set_id(id);
    if (multi_ == nullptr) {
      transfer->complete(CURLE_OUT_OF_MEMORY);
      return id;
    }
    push(Command{Kind::start, id, std::move(transfer)});
    return id;
  }

  void push(Command command) {
    if (multi_ == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_api().curl_multi_wakeup(multi_);
  }

  /// Ends the loop and waits for it. Transfers still running are left as they are: the process
  /// is ending, and freeing them could resume coroutines whose runtime is already gone.
  void stop() {
    if (multi_ == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_api().curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<Command> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        batch.swap(commands_);
      }
      for (Command& command : batch) apply(command);
      batch.clear();

      int running = 0;
      curl_api().curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_api().curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        const CURLcode code = message->data.result;
        finish(Transfer::owner_of(message->easy_handle)->id(), code);
      }
      curl_api().curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void apply(Command& command) {
    switch (command.kind) {
      case Kind::start: {
        const CURLMcode added = curl_api().curl_multi_add_handle(multi_, command.transfer->easy());
        if (added != CURLM_OK) {
          command.transfer->complete(CURLE_FAILED_INIT);
          return;
        }
        active_.emplace(command.id, std::move(command.transfer));
        return;
      }
      case Kind::pause: {
        const auto found = active_.find(command.id);
        if (found == active_.end()) return;
        // Nothing more is received until it is resumed: the upstream waits in its socket.
        const CURLcode paused = curl_api().curl_easy_pause(found->second->easy(), CURLPAUSE_RECV);
        if (paused != CURLE_OK) finish(command.id, paused);
        return;
      }
      case Kind::resume: {
        const auto found = active_.find(command.id);
        if (found == active_.end()) return;
        // May deliver the held-back piece at once, through the write callback.
        const CURLcode resumed = curl_api().curl_easy_pause(found->second->easy(), CURLPAUSE_CONT);
        if (resumed != CURLE_OK) finish(command.id, resumed);
        return;
      }
      case Kind::cancel: {
        const auto found = active_.find(command.id);
        if (found == active_.end()) return;
        curl_api().curl_multi_remove_handle(multi_, found->second->easy());
        active_.erase(found);
        return;
      }
    }
  }

  void finish(std::uint64_t id, CURLcode code) {
    const auto found = active_.find(id);
    if (found == active_.end()) return;
    found->second->complete(code);
    curl_api().curl_multi_remove_handle(multi_, found->second->easy());
    active_.erase(found);
  }

  CURLM* multi_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  // Only the I/O thread touches these.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::thread thread_;
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}

Engine& Engine::instance() {
  // Never destroyed: transfers may still be referenced while the process ends. The exit
  // handler is registered after curl (and so OpenSSL) was initialised, so it runs before
  // OpenSSL's own clean-up.
  static Engine* engine = [] {
    ensure_curl_initialised();
    auto* created = new Engine();
    std::atexit(&Engine::stop_at_exit);
    return created;
  }();
  return *engine;
}

void Engine::stop_at_exit() { instance().impl_->stop(); }

std::uint64_t Engine::start(std::unique_ptr<Transfer> transfer) {
  return impl_->start(std::move(transfer));
}

void Engine::pause(std::uint64_t id) { impl_->push(Impl::Command{Impl::Kind::pause, id, nullptr}); }

void Engine::resume(std::uint64_t id) {
  impl_->push(Impl::Command{Impl::Kind::resume, id, nullptr});
}

void Engine::cancel(std::uint64_t id) {
  impl_->push(Impl::Command{Impl::Kind::cancel, id, nullptr});
}

}  // namespace support::http::client::detail
