/*
 * Tests the request body helpers: the strict JSON reader's statuses and messages, the lenient
 * reader that yields null for any problem, and read_whole_body, which joins the pieces of a
 * BodyStream up to a byte limit. with_body builds the requests, and Pieces is a scripted stream
 * driven to its end on a private io_context.
 */
#include "support/http/body.h"

#include <deque>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace support::http {
namespace {

// A null content type leaves the Content-Type header out altogether.
Request with_body(const char* content_type, std::string body, bool too_large = false) {
  Request request;
  request.method = "POST";
  if (content_type) request.headers.add("Content-Type", content_type);
  request.body = std::move(body);
  request.body_too_large = too_large;
  return request;
}

TEST(JsonBody, StrictReaderStatuses) {
  struct Case {
    const char* content_type;
    std::string body;
    bool too_large;
    unsigned status;  // 0: accepted
  };
  // The type matches without regard to case, and its parameters are ignored. A +json suffix counts
  // only under application/. Too large gives 413 even with an empty body, and an empty body that
  // is not too large fails to parse, giving 400.
  const Case cases[] = {
      {"application/json", R"({"url":"x"})", false, 0},
      {"application/json; charset=utf-8", "{}", false, 0},
      {"Application/JSON", "{}", false, 0},
      {"application/problem+json", "{}", false, 0},
      {"text/vnd+json", "{}", false, 415},
      {"text/plain", "{}", false, 415},
      {nullptr, "{}", false, 415},
      {"application/json", "", true, 413},
      {"application/json", "{", false, 400},
      {"application/json", "", false, 400},
  };
  for (const auto& c : cases) {
    auto read = read_json_body(with_body(c.content_type, c.body, c.too_large));
    EXPECT_EQ(read ? 0u : read.error().status, c.status)
        << (c.content_type ? c.content_type : "-") << " " << c.body;
  }
  auto refused = read_json_body(with_body("text/plain", "{}"));
  EXPECT_EQ(std::get<std::string>(refused.error().body),
            "Expected request with `Content-Type: application/json`");
  auto too_big = read_json_body(with_body("application/json", "", true));
  EXPECT_EQ(std::get<std::string>(too_big.error().body),
            "Failed to buffer the request body: length limit exceeded");
  Request cut_short = with_body("application/json", "");
  cut_short.body_error = "the connection ended before the body was complete";
  auto unread = read_json_body(cut_short);
  EXPECT_EQ(unread.error().status, 400u);
  EXPECT_EQ(std::get<std::string>(unread.error().body),
            "Failed to buffer the request body: the connection ended before the body was complete");
  // The lenient reader also turns a body error into null.
  EXPECT_TRUE(lenient_json_body(cut_short).is_null());
  auto broken = read_json_body(with_body("application/json", "{"));
  EXPECT_TRUE(std::get<std::string>(broken.error().body)
                  .starts_with("Failed to parse the request body as JSON: "));
}

TEST(JsonBody, LenientRuleTurnsEveryProblemIntoNull) {
  EXPECT_EQ(lenient_json_body(with_body("application/json", R"(["x"])")),
            nlohmann::json::array({"x"}));
  // The lenient reader accepts a +json type that the strict reader refuses with 415.
  EXPECT_EQ(lenient_json_body(with_body("text/vnd+json", "true")), true);
  EXPECT_TRUE(lenient_json_body(with_body("text/plain", "{}")).is_null());
  EXPECT_TRUE(lenient_json_body(with_body(nullptr, "{}")).is_null());
  EXPECT_TRUE(lenient_json_body(with_body("application/json", "{")).is_null());
  EXPECT_TRUE(lenient_json_body(with_body("application/json", "", true)).is_null());
}

// A body that hands out the given pieces (or failures) in turn, then ends.
class Pieces : public BodyStream {
 public:
  explicit Pieces(std::deque<Result<std::string>> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    // The end is an empty optional, which stays distinct from a piece that is an empty string.
    if (pieces_.empty()) co_return std::optional<std::string>();
    Result<std::string> piece = std::move(pieces_.front());
    pieces_.pop_front();
    // A failed piece is returned as this call's error, not thrown.
    if (!piece) co_return std::unexpected(std::move(piece).error());
    co_return std::optional<std::string>(std::move(*piece));
  }

 private:
  std::deque<Result<std::string>> pieces_;
};

Result<std::string> read_whole(std::deque<Result<std::string>> pieces, std::size_t limit) {
  boost::asio::io_context context;
  // use_future lets the test wait synchronously; run returns once the coroutine finishes, since
  // nothing else is queued.
  auto future = boost::asio::co_spawn(
      context, read_whole_body(std::make_shared<Pieces>(std::move(pieces)), limit),
      boost::asio::use_future);
  context.run();
  return future.get();
}

TEST(WholeBody, HoldsUpToTheLimitAndNoMore) {
  EXPECT_EQ(read_whole({}, 10).value(), "");
  // The empty piece adds nothing, and 4 + 6 = 10 bytes equals the limit, which is still accepted.
  EXPECT_EQ(read_whole({"abcd", "", "efghij"}, 10).value(), "abcdefghij");
  // One more byte makes 11, past the limit of 10, so the read fails with too_large.
  auto over = read_whole({"abcd", "efghij", "k"}, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "response body larger than 10 bytes");
  EXPECT_EQ(over.error().kind, ErrorKind::too_large);
  // A failed piece ends the read with that piece's error, kind and all.
  auto cut = read_whole({"abcd", std::unexpected(os_error(ECONNRESET).context("read"))}, 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "read: Connection reset by peer (os error 104)");
  EXPECT_EQ(cut.error().errnum, ECONNRESET);
}

}  // namespace
}  // namespace support::http
