#pragma once
// The I/O thread that runs every asynchronous transfer of the client.
//
// One dedicated thread owns a curl multi handle and loops over curl_multi_perform and
// curl_multi_poll; other threads hand it commands (start, resume, cancel) through a queue and
// wake it with curl_multi_wakeup. This keeps every curl call for a handle on one thread, as curl
// requires, and never blocks an Asio worker; results reach the awaiting coroutine through its
// TransferState, which posts to the coroutine's own executor. A thread was chosen over driving
// curl's socket callbacks from Asio because it needs no per-socket bookkeeping and cannot lose a
// socket event between the two libraries.
//
// The thread starts on first use and lives for the process; at exit it is stopped before the
// TLS library tears itself down.

#include <cstdint>
#include <memory>

#include "support/http/curl_transfer.h"

namespace support::http::client::detail {

class Engine {
 public:
  [[nodiscard]] static Engine& instance();

  /// Hands the transfer to the I/O thread, which runs it to its end and then frees it.
  /// Returns the id for resume() and cancel().
  std::uint64_t start(std::unique_ptr<Transfer> transfer);

  /// Stops a transfer receiving until resume(); nothing when it has ended.
  void pause(std::uint64_t id);

  /// Continues a transfer that the write callback or pause() paused; nothing when it has ended.
  void resume(std::uint64_t id);

  /// Stops a transfer and frees it (its connection is closed); nothing when it has ended.
  void cancel(std::uint64_t id);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine();
  static void stop_at_exit();
  class Impl;
  std::unique_ptr<Impl> impl_;
};

/// Cancels its transfer on destruction unless released: ties a transfer to the lifetime of the
/// coroutine frame or stream that waits on it.
class TransferGuard {
 public:
  explicit TransferGuard(std::uint64_t id) : id_(id) {}
  ~TransferGuard() {
    if (id_ != 0) Engine::instance().cancel(id_);
  }
  TransferGuard(TransferGuard&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  TransferGuard& operator=(TransferGuard&&) = delete;
  TransferGuard(const TransferGuard&) = delete;

  [[nodiscard]] std::uint64_t id() const { return id_; }
  void release() { id_ = 0; }

 private:
  std::uint64_t id_;
};

}  // namespace support::http::client::detail
