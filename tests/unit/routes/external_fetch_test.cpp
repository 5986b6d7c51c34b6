// /external's answers when the fetch succeeds, through its route: text mode decodes the page by
// the charset its Content-Type names, bytes mode (x-tavra-format "bytes" in any letter case)
// hands the body back unchanged, and a page that answers outside 2xx becomes "HTTP {}: {}".
// A test resolver sends the public-looking host to a stand-in on loopback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "route_calls.h"
#include "routes/proxy.h"
#include "support/local_http_server.h"

namespace nimo_bridge::routes {
namespace {

using support::http::Response;
using test_support::HttpConnection;
using test_support::LocalHttpServer;
using test_support::response;

std::string content_type(const Response& reply) {
  return std::string(reply.headers.get("content-type").value_or("(none)"));
}

// "café" in ISO-8859-1, followed by a byte that is not valid UTF-8 on its own.
const std::string latin1_page = "caf\xe9 \xff";
// Bytes that no decoding may touch: invalid UTF-8, a NUL, a CR LF.
const std::string binary_page = std::string("\x89PNG\r\n\x00\xc3(", 9);

class ExternalFetch : public ::testing::Test {
 protected:
  LocalHttpServer site{[](HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    const std::string& path = request->target;
    if (path == "/latin1")
      connection.send(
          response(200, "OK", latin1_page, "Content-Type: text/html; charset=ISO-8859-1\r\n"));
    else if (path == "/quoted")
      connection.send(
          response(200, "OK", latin1_page, "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"));
    else if (path == "/utf8")
      connection.send(response(200, "OK", "caf\xc3\xa9 \xff", "Content-Type: text/plain\r\n"));
    else if (path == "/binary")
      connection.send(response(200, "OK", binary_page, "Content-Type: image/png\r\n"));
    else if (path == "/gone")
      connection.send(response(404, "Not Found", "no such page", "Content-Type: text/plain\r\n"));
    else if (path == "/broken")
      connection.send(response(503, "Service Unavailable", "later"));
    else
      connection.send(response(500, "Internal Server Error", "unexpected path"));
  }};
  // Only the stand-in on 127.0.0.1 is let through; every other address gets the bridge's verdict.
  support::http::Router router = proxy_routes(
      AppState::create({}),
      ExternalClient{.resolve = {fmt::format("public.test:{}:127.0.0.1", site.port())},
                     .address_check = [](const std::string& ip) -> support::Result<void> {
                       if (ip == "127.0.0.1") return {};
                       return check_external_address(ip);
                     }});
  std::string base = fmt::format("http://public.test:{}", site.port());
};

TEST_F(ExternalFetch, TextModeDecodesTheCharsetThePageNames) {
  struct Case {
    std::string path;
    std::optional<std::string> format;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/latin1", std::nullopt, "caf\xc3\xa9 \xc3\xbf"},
      {"/quoted", std::nullopt, "caf\xc3\xa9 \xc3\xbf"},
      // No charset named: UTF-8, a malformed byte replaced by U+FFFD.
      {"/utf8", std::nullopt, "caf\xc3\xa9 \xef\xbf\xbd"},
      // Any header value other than "bytes" keeps text mode.
      {"/latin1", "text", "caf\xc3\xa9 \xc3\xbf"},
      {"/latin1", "byte", "caf\xc3\xa9 \xc3\xbf"},
  };
  for (const auto& c : cases) {
    const Response reply = post_external(router, base + c.path, c.format);
    EXPECT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(content_type(reply), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(body_of(reply), c.text) << c.path << " " << c.format.value_or("(no header)");
  }
}

TEST_F(ExternalFetch, BytesModeInAnyCaseReturnsTheBodyUnchanged) {
  for (const std::string format : {"bytes", "BYTES", "ByTeS"}) {
    for (const std::string path : {"/binary", "/latin1"}) {
      const Response reply = post_external(router, base + path, format);
      EXPECT_EQ(reply.status, 200u) << format << path;
      EXPECT_EQ(content_type(reply), "application/octet-stream") << format << path;
      EXPECT_EQ(body_of(reply), path == "/binary" ? binary_page : latin1_page) << format << path;
    }
  }
}

TEST_F(ExternalFetch, APageOutside2xxNamesItsStatusAndTheUrl) {
  for (const auto& [path, status] : {std::pair{"/gone", 404}, std::pair{"/broken", 503}}) {
    for (const auto& format : {std::optional<std::string>{}, std::optional<std::string>{"bytes"}}) {
      const std::string url = base + path;
      const Response reply = post_external(router, url, format);
      EXPECT_EQ(reply.status, 400u) << path;
      EXPECT_EQ(content_type(reply), "application/json") << path;
      EXPECT_EQ(body_of(reply),
                nlohmann::json({{"error", fmt::format("HTTP {}: {}", status, url)}}).dump());
    }
  }
}

// The answer to a refused connection follows the refusal's kind, never its words: a refusal
// worded like anything else is still a 400 with its own text, and a failure that merely reads
// like a refusal is a 500 of the fetch.
TEST(ExternalRefusal, TheStatusFollowsTheKindOfTheRefusal) {
  struct Case {
    support::Error refusal;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {{"no entry to 127.0.0.1", support::ErrorKind::blocked}, 400, "no entry to 127.0.0.1"},
      {{"blocked: localhost", support::ErrorKind::blocked}, 400, "blocked: localhost"},
      {{"blocked: localhost"}, 500, "external: blocked: localhost"},
      {{"response body larger than 5 bytes"}, 500, "external: response body larger than 5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.message);
    // The refusal comes before any connection: the resolved address is never dialled.
    const auto router =
        proxy_routes(AppState::create({}),
                     ExternalClient{.resolve = {"public.test:80:127.0.0.1"},
                                    .address_check = [refusal = c.refusal](const std::string&) {
                                      return support::Result<void>(std::unexpected(refusal));
                                    }});
    const Response reply = post_external(router, "http://public.test/");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(body_of(reply), nlohmann::json({{"error", c.error}}).dump());
  }
}

TEST(ExternalRefusal, EveryAddressRefusalIsOfKindBlocked) {
  for (const char* ip : {"127.0.0.2", "10.1.2.3", "::ffff:192.168.0.1", "fe80::1", "no address"}) {
    SCOPED_TRACE(ip);
    auto verdict = check_external_address(ip);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, support::ErrorKind::blocked);
  }
  EXPECT_TRUE(check_external_address("93.184.216.34"));
}

}  // namespace
}  // namespace nimo_bridge::routes
