/*
 * Drains a child's piped stdout through AsyncPipeReader inside a coroutine, then awaits the
 * child's exit. The test checks that every byte arrives in order, that the end of the output reads
 * as zero bytes, and that the exit status follows.
 */
#include "support/sys/pipe.h"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/sys/spawn.h"

namespace support::sys {
namespace {

namespace asio = boost::asio;

// The error stays empty unless a read fails; the status starts as a failure, so a missing wait
// shows.
struct Drained {
  std::string text;
  std::size_t reads = 0;
  std::optional<Error> error;
  Result<ExitStatus> status = fail("not waited");
};

asio::awaitable<Drained> drain(Child child) {
  Drained drained;
  AsyncPipeReader reader(co_await asio::this_coro::executor, std::move(*child.take_stdout()));
  std::array<char, 4096> buffer;
  for (;;) {
    auto n = co_await reader.read_some(buffer);
    if (!n) {
      drained.error = n.error();
      break;
    }
    // A zero count is the end of the output: every writer has closed the pipe.
    if (*n == 0) break;
    ++drained.reads;
    drained.text.append(buffer.data(), *n);
  }
  // The wait comes after the drain, so the child is never left blocked on a full pipe.
  drained.status = co_await child.async_wait();
  co_return drained;
}

TEST(AsyncPipeReader, ReadsAChildsOutputToItsEnd) {
  auto child = spawn({.program = "sh",
                      .args = {"-c", "head -c 100000 /dev/zero | tr '\\0' z; echo; echo tail"},
                      .std_out = Stdio::pipe()});
  ASSERT_TRUE(child) << child.error().message;
  asio::io_context io;
  Drained drained;
  asio::co_spawn(io, drain(std::move(*child)),
                 [&drained](std::exception_ptr error, Drained result) {
                   EXPECT_FALSE(error);
                   drained = std::move(result);
                 });
  io.run();
  EXPECT_FALSE(drained.error) << drained.error->message;
  EXPECT_EQ(drained.text, std::string(100000, 'z') + "\ntail\n");
  // 100007 bytes through a 4096-byte buffer need at least 25 reads, since 24 full ones cover only
  // 98304.
  EXPECT_GE(drained.reads, 25u);  // never more than the buffer at once
  ASSERT_TRUE(drained.status) << drained.status.error().message;
  EXPECT_EQ(*drained.status, ExitStatus{.code = 0});
}

}  // namespace
}  // namespace support::sys
