#include "support/sys/pipe.h"

#include <cerrno>
#include <csignal>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/sys/file.h"

namespace support::sys {

Result<std::size_t> PipeReader::read_some(std::span<char> buffer) {
  return sys::read_some(fd_.get(), buffer);
}

namespace {

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the whole process
// unless it is ignored. The write runs with SIGPIPE blocked in this thread, and a SIGPIPE that
// the write raised is taken off the pending set before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void consume_raised() {
    if (was_pending_) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGPIPE);
    const timespec zero{};
    while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

 private:
  bool was_pending_ = false;
  sigset_t old_mask_;
};

}  // namespace

Result<void> PipeWriter::write_all(std::string_view data) {
  SigpipeGuard guard;
  auto written = sys::write_all(fd_.get(), data);
  if (!written && written.error().errnum == EPIPE) guard.consume_raised();
  return written;
}

AsyncPipeReader::AsyncPipeReader(const boost::asio::any_io_executor& executor, PipeReader pipe)
    : stream_(executor, std::move(pipe).into_fd().release()) {}

boost::asio::awaitable<Result<std::size_t>> AsyncPipeReader::read_some(std::span<char> buffer) {
  // No structured binding: GCC 12 mishandles them in coroutine frames.
  auto outcome =
      co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(outcome);
  if (ec == boost::asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(os_error(ec.value()));
  co_return std::get<1>(outcome);
}

}  // namespace support::sys
