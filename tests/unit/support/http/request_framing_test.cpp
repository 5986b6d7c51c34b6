// How the connection frames requests: a body whose length cannot be known ends the connection
// with a 400 before its bytes can pass for a second request, and an absolute-form target's
// authority takes the place of Host.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http/request_reader.h"

namespace support::http {
namespace {

using Status = ReadOutcome::Status;

const std::string smuggled =
    "POST /cmd/fs_write HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nContent-Length: 2\r\n\r\n{}";

std::string post_with(const std::string& fields, const std::string& body) {
  return "POST /cmd/x HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n" + fields + "\r\n" + body;
}

std::vector<Status> statuses(const std::vector<ReadOutcome>& outcomes) {
  std::vector<Status> out;
  for (const auto& outcome : outcomes) out.push_back(outcome.status);
  return out;
}

TEST(RequestFraming, UnknowableBodyLengthIsABadRequest) {
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"identity", "Transfer-Encoding: identity\r\n", smuggled},
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", smuggled},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", smuggled},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n" + smuggled},
      {"unknown coding and a length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", smuggled},
      {"length, then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n" + smuggled},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 2\r\n", "{}" + smuggled},
  };
  for (const auto& c : cases) {
    // The 400 comes before any request is handed on, whichever way the bytes arrive.
    for (std::size_t chunk : {std::size_t(1), std::size_t(8192)}) {
      const auto outcomes = read_requests(post_with(c.fields, c.body), ReadLimits{}, chunk);
      EXPECT_EQ(statuses(outcomes), std::vector<Status>{Status::bad_request})
          << c.name << " by " << chunk;
    }
  }
}

TEST(RequestFraming, ChunkedLastAndPlainLengthsStillFrameTheBody) {
  const auto chunked = read_requests(
      post_with("Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n" + smuggled), ReadLimits{});
  ASSERT_EQ(statuses(chunked),
            (std::vector<Status>{Status::request, Status::request, Status::closed}));
  EXPECT_EQ(chunked[0].request.body, "{}");
  EXPECT_EQ(chunked[1].request.path, "/cmd/fs_write");

  // A request inside a body is only body.
  const auto inside = read_requests(
      post_with(fmt::format("Content-Length: {}\r\n", smuggled.size()), smuggled), ReadLimits{});
  ASSERT_EQ(statuses(inside), (std::vector<Status>{Status::request, Status::closed}));
  EXPECT_EQ(inside[0].request.body, smuggled);
}

TEST(RequestFraming, AbsoluteFormAuthorityReplacesHost) {
  struct Case {
    std::string target;
    std::string host;
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"http://attacker.example/cmd/x", "attacker.example", "/cmd/x", ""},
      {"HTTP://127.0.0.1:47711/health?x=1", "127.0.0.1:47711", "/health", "x=1"},
      {"https://127.0.0.1:47711@evil.example", "127.0.0.1:47711@evil.example", "/", ""},
      {"http://localhost:47711?q", "localhost:47711", "/", "q"},
      {"/health", "127.0.0.1:47711", "/health", ""},
  };
  for (const auto& c : cases) {
    const auto outcomes = read_requests(
        "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nConnection: close\r\n\r\n",
        ReadLimits{});
    ASSERT_EQ(statuses(outcomes), std::vector<Status>{Status::request}) << c.target;
    const Request& request = outcomes[0].request;
    EXPECT_EQ(request.headers.get("host"), c.host) << c.target;
    EXPECT_EQ(request.headers.size(), 2u) << c.target;  // one Host, one Connection
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.query, c.query) << c.target;
  }
}

TEST(RequestFraming, AbsoluteFormWithTwoHostsKeepsBothForTheHostCheck) {
  const auto outcomes = read_requests(
      "GET http://127.0.0.1:47711/health HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nHost: "
      "evil.example\r\n"
      "Connection: close\r\n\r\n",
      ReadLimits{});
  ASSERT_EQ(statuses(outcomes), std::vector<Status>{Status::request});
  const Request& request = outcomes[0].request;
  std::vector<std::string> hosts;
  for (const auto& field : request.headers)
    if (iequals(field.name, "host")) hosts.push_back(field.value);
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1:47711", "evil.example"}));
}

}  // namespace
}  // namespace support::http
