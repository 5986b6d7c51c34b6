#include "support/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace url = support::http::url;

struct Reading {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::uint16_t default_port;
};

// The host is the one curl connects to, which is what every check must judge.
TEST(Url, ReadsTheHostTheClientConnectsTo) {
  struct Case {
    std::string text;
    Reading reading;
  };
  const Case cases[] = {
      // A dotted quad at the start of a longer name is part of that name.
      {"http://127.0.0.1.evil.example/", {"http", "127.0.0.1.evil.example", std::nullopt, 80}},
      {"http://1.2.3.4.example.com:8188/x", {"http", "1.2.3.4.example.com", 8188, 80}},
      // What stands before "@" is user information, also when it looks like an address.
      {"http://127.0.0.1@evil.example/", {"http", "evil.example", std::nullopt, 80}},
      {"http://evil.example\\@127.0.0.1/", {"http", "127.0.0.1", std::nullopt, 80}},
      // Numeric IPv4 forms are the address they stand for.
      {"http://2130706433/", {"http", "127.0.0.1", std::nullopt, 80}},
      {"http://0x7f.1/", {"http", "127.0.0.1", std::nullopt, 80}},
      {"http://127.1:9/", {"http", "127.0.0.1", 9, 80}},
      {"http://0177.0.0.1/", {"http", "127.0.0.1", std::nullopt, 80}},
      {"http://%31%32%37.0.0.1/", {"http", "127.0.0.1", std::nullopt, 80}},
      // IPv6 in brackets, compressed, without the zone.
      {"http://[::1]:8080/", {"http", "[::1]", 8080, 80}},
      {"http://[0:0:0:0:0:0:0:1]/", {"http", "[::1]", std::nullopt, 80}},
      {"http://[fe80::1%25eth0]/", {"http", "[fe80::1]", std::nullopt, 80}},
      {"http://[::ffff:127.0.0.1]/", {"http", "[::ffff:127.0.0.1]", std::nullopt, 80}},
      // The scheme in lower case; a name keeps its letters and its trailing dot.
      {"HTTPS://LocalHost:443/a", {"https", "LocalHost", 443, 443}},
      {"http://localhost./", {"http", "localhost.", std::nullopt, 80}},
      {"http://127.0.0.1./", {"http", "127.0.0.1.", std::nullopt, 80}},
      {"http://host:/", {"http", "host", std::nullopt, 80}},
      {"file:///etc/passwd", {"file", "", std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    auto read = url::parse(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->scheme, c.reading.scheme) << c.text;
    EXPECT_EQ(read->host, c.reading.host) << c.text;
    EXPECT_EQ(read->port, c.reading.port) << c.text;
    EXPECT_EQ(read->default_port, c.reading.default_port) << c.text;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not a url", "invalid URL: Bad scheme"},
      {"", "invalid URL: Bad scheme"},
      {"localhost:11434", "invalid URL: Unsupported number of slashes following scheme"},
      {"http://", "invalid URL: No host part in the URL"},
      {"http://a b/", "invalid URL: Bad hostname"},
      {"http://127.0.0.1:99999/",
       "invalid URL: Port number was not a decimal number between 0 and 65535"},
      {std::string("http://127.0.0.1\0.evil.example/", 31),
       "invalid URL: contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto read = url::parse(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.error) << c.text;
  }
  // A request's URL may leave its scheme out; the client then guesses one.
  auto guessed = url::parse("localhost:11434", url::Form::guess_scheme);
  ASSERT_TRUE(guessed) << guessed.error().message;
  EXPECT_EQ(guessed->scheme, "http");
  EXPECT_EQ(guessed->host, "localhost");
  EXPECT_EQ(guessed->port, 11434);
}

TEST(Url, SchemeOfNamesWhatATextMeantToBe) {
  EXPECT_EQ(url::scheme_of("localhost:11434"), "localhost");
  EXPECT_EQ(url::scheme_of("JavaScript:alert(1)"), "javascript");
  EXPECT_EQ(url::scheme_of("svn+ssh://x"), "svn+ssh");
  EXPECT_EQ(url::scheme_of("not a url"), std::nullopt);
  EXPECT_EQ(url::scheme_of("1http://x"), std::nullopt);
  EXPECT_EQ(url::scheme_of("/relative:path"), std::nullopt);
  EXPECT_EQ(url::scheme_of(""), std::nullopt);
}

TEST(Url, ResolvesALocationAgainstTheUrlThatAnswered) {
  const std::string base = "http://127.0.0.1:8080/a/b?q=1";
  struct Case {
    std::string location;
    std::string next;
  };
  const Case cases[] = {
      {"/x", "http://127.0.0.1:8080/x"},
      {"c", "http://127.0.0.1:8080/a/c"},
      {"../up", "http://127.0.0.1:8080/up"},
      {"?z=2", "http://127.0.0.1:8080/a/b?z=2"},
      {"//evil.example/p", "http://evil.example/p"},
      {"//127.0.0.1.evil.example:81/", "http://127.0.0.1.evil.example:81/"},
      {"https://Other.example:1/", "https://Other.example:1/"},
      {"http://2130706433:9/", "http://127.0.0.1:9/"},
      {"/with space", "http://127.0.0.1:8080/with%20space"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    auto next = url::resolve(base, c.location);
    ASSERT_TRUE(next) << c.location << ": " << next.error().message;
    EXPECT_EQ(*next, c.next) << c.location;
  }
  // A scheme the client does not know cannot be followed at all.
  auto unknown = url::resolve(base, "nope://x/");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("invalid URL: ")) << unknown.error().message;
}

}  // namespace
