#pragma once
// The parent's ends of a child's pipes: blocking reads and writes for threads that may block
// (installers, pump threads), and an asynchronous reader for tasks on the Asio runtime.

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "support/result.h"
#include "support/sys/fd.h"

namespace support::sys {

/// The read end of a pipe, read with blocking calls.
class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  /// Reads up to `buffer.size()` bytes, blocking until some arrive; 0 means end of stream.
  /// An interrupted read is repeated.
  [[nodiscard]] Result<std::size_t> read_some(std::span<char> buffer);

  [[nodiscard]] int native_handle() const noexcept { return fd_.get(); }
  /// Hands the descriptor over, e.g. to an AsyncPipeReader.
  [[nodiscard]] UniqueFd into_fd() && noexcept { return std::move(fd_); }

 private:
  UniqueFd fd_;
};

/// The write end of a pipe (a child's standard input), written with blocking calls.
/// Dropping it closes the pipe, which the child sees as end of input.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  /// Writes all of `data`, repeating short and interrupted writes. A reader that is gone gives
  /// the EPIPE error; the SIGPIPE it raises is swallowed, whatever the process's disposition.
  [[nodiscard]] Result<void> write_all(std::string_view data);

  [[nodiscard]] int native_handle() const noexcept { return fd_.get(); }
  [[nodiscard]] UniqueFd into_fd() && noexcept { return std::move(fd_); }

 private:
  UniqueFd fd_;
};

/// The read end of a pipe, read on an executor without blocking a thread.
/// One read at a time; the reader must outlive a read that is awaited.
class AsyncPipeReader {
 public:
  AsyncPipeReader(const boost::asio::any_io_executor& executor, PipeReader pipe);

  /// Reads what is available, up to `buffer.size()` bytes; 0 means end of stream.
  /// The buffer must stay valid until the read completes.
  [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);

 private:
  boost::asio::posix::stream_descriptor stream_;
};

}  // namespace support::sys
