// The test server itself: what it records of a request, however the body is framed, and the
// whole answer it gives with scripted answers. Many tests compare what a client sent with what
// this server recorded, so a fault here would hide one there.

#include "support/local_http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace test_support {
namespace {

// Sends `bytes` and reads until the server ends the connection.
std::string exchange(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{.sin_family = AF_INET,
                      .sin_port = htons(static_cast<std::uint16_t>(port)),
                      .sin_addr = {htonl(INADDR_LOOPBACK)}};
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  }
  ::close(fd);
  return received;
}

TEST(LocalHttpServer, RecordsEachRequestAndAnswersItWhole) {
  LocalHttpServer server([](const SeenRequest& request) {
    return CannedAnswer{.status = 201, .body = "got " + request.body, .content_type = "text/plain"};
  });
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
  };
  const Case cases[] = {
      {"no body", "GET /a?b=c HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1\r\n\r\n", ""},
      {"by length",
       "POST /a?b=c HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1\r\nContent-Length: 5\r\n\r\nhello",
       "hello"},
      {"chunked, with a trailer",
       "POST /a?b=c HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nhel\r\n9\r\nlo, world\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "hello, world"},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(server.port(), c.bytes);
    EXPECT_EQ(answer, fmt::format("HTTP/1.1 201 Created\r\nContent-Length: {}\r\nConnection: "
                                  "close\r\nContent-Type: text/plain\r\n\r\ngot {}",
                                  c.body.size() + 4, c.body))
        << c.name;
    const auto seen = server.take_requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].target, "/a?b=c") << c.name;
    EXPECT_EQ(seen[0].header("user-agent"), "t/1") << c.name;
    EXPECT_EQ(seen[0].header("accept"), "") << c.name;
    EXPECT_EQ(seen[0].body, c.body) << c.name;
  }
  EXPECT_EQ(server.connections(), 3);
}

}  // namespace
}  // namespace test_support
