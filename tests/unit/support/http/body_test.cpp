#include "support/http/body.h"

#include <gtest/gtest.h>

namespace support::http {
namespace {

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
  EXPECT_TRUE(lenient_json_body(cut_short).is_null());
  auto broken = read_json_body(with_body("application/json", "{"));
  EXPECT_TRUE(std::get<std::string>(broken.error().body)
                  .starts_with("Failed to parse the request body as JSON: "));
}

TEST(JsonBody, LenientRuleTurnsEveryProblemIntoNull) {
  EXPECT_EQ(lenient_json_body(with_body("application/json", R"(["x"])")),
            nlohmann::json::array({"x"}));
  EXPECT_EQ(lenient_json_body(with_body("text/vnd+json", "true")), true);
  EXPECT_TRUE(lenient_json_body(with_body("text/plain", "{}")).is_null());
  EXPECT_TRUE(lenient_json_body(with_body(nullptr, "{}")).is_null());
  EXPECT_TRUE(lenient_json_body(with_body("application/json", "{")).is_null());
  EXPECT_TRUE(lenient_json_body(with_body("application/json", "", true)).is_null());
}

}  // namespace
}  // namespace support::http
