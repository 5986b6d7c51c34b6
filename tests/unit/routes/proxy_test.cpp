/*
 * Checks the URL and address rules used by the proxy and external routes, plus the charset helper,
 * mostly as tables where each case compares one call with an expected refusal text or nullopt for
 * allowed. check_proxy_target lets through loopback names and the hosts configured in an AppState.
 * check_external_url judges a URL by its text alone, and check_external_address judges an address
 * that has already been resolved. url_host gives the lowercased host that these rules compare.
 * Each test that builds an AppState first sets a temporary home and clears OLLAMA_HOST, so the
 * state holds only what the test passes in.
 */
#include "routes/proxy.h"

#include <gtest/gtest.h>

#include "support/charset.h"
#include "test_env.h"

namespace nimo_bridge::routes {
namespace {

TEST(ProxyTarget, LoopbackAndConfiguredHostsOnly) {
  TempHome home;
  ScopedEnv ollama("OLLAMA_HOST", nullptr);
  auto defaults = AppState::create({});
  // The configured hosts widen the allowed set. The Ollama base host is matched without regard to
  // case, so "Box.lan" allows "box.lan" on any port, and the ComfyUI host is allowed too.
  auto lan =
      AppState::create({.ollama_base = "http://Box.lan:11434", .comfy_host = "192.168.1.20"});
  struct Case {
    const char* url;
    const AppState& state;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"http://LOCALHOST:11434/api/tags", *defaults, std::nullopt},
      {"http://app.localhost/x", *defaults, std::nullopt},
      {"http://127.0.0.1:1/", *defaults, std::nullopt},
      {"http://[::1]:8188/", *defaults, std::nullopt},
      {"http://0.0.0.0:8188/", *defaults, std::nullopt},
      {"https://localhost/", *defaults, std::nullopt},
      {"http://192.168.1.20:8188/x", *defaults,
       "host '192.168.1.20' not allowed — configure remote backends via settings"},
      {"http://192.168.1.20:8188/x", *lan, std::nullopt},
      {"http://box.lan:9999/", *lan, std::nullopt},
      {"file:///etc/passwd", *defaults, "blocked scheme: file"},
      {"localhost:11434", *defaults, "blocked scheme: localhost"},
      {"http://evil.example/", *defaults,
       "host 'evil.example' not allowed — configure remote backends via settings"},
      {"http://localhost.evil.example/", *defaults,
       "host 'localhost.evil.example' not allowed — configure remote backends via settings"},
  };
  // An allowed URL gives nullopt, and a refused one gives exactly the message a route would wrap
  // in its error.
  for (const auto& c : cases) EXPECT_EQ(check_proxy_target(c.url, c.state), c.refusal) << c.url;
  // Text that does not parse is refused with a message beginning "invalid URL: ". Only that prefix
  // is checked, because the rest comes from the parser.
  auto invalid = check_proxy_target("not a url", *defaults);
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(invalid->starts_with("invalid URL: ")) << *invalid;
}

// A name that begins with a dotted quad is not that address: the URL parser once read
// "127.0.0.1.evil.example" as the host 127.0.0.1, so /proxy let through a URL that curl then
// sent to the other name. Such a name is judged as the name it is: not a loopback host for
// /proxy, and for /external a name whose address is checked when the client connects.
TEST(ProxyTarget, NameBeginningWithAnAddressIsNotThatAddress) {
  TempHome home;
  ScopedEnv ollama("OLLAMA_HOST", nullptr);
  auto defaults = AppState::create({});
  struct Case {
    const char* url;
    const char* host;
  };
  // Each name begins with a dotted quad but is a whole name. /proxy refuses it by that full name,
  // the text check of /external lets it through, and url_host returns it unchanged.
  for (const Case c :
       {Case{"http://127.0.0.1.evil.example/x", "127.0.0.1.evil.example"},
        Case{"https://0.0.0.0.evil.example:8080/", "0.0.0.0.evil.example"},
        Case{"http://127.0.0.1.l127.0.0.1ocalhost/", "127.0.0.1.l127.0.0.1ocalhost"}}) {
    EXPECT_EQ(check_proxy_target(c.url, *defaults),
              fmt::format("host '{}' not allowed — configure remote backends via settings", c.host))
        << c.url;
    EXPECT_EQ(check_external_url(c.url), std::nullopt) << c.url;
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
  // Addresses followed by a port, a path, a query or nothing still read as themselves.
  for (const char* url : {"http://127.0.0.1", "http://127.0.0.1:8/", "http://127.0.0.1?q"})
    EXPECT_EQ(check_proxy_target(url, *defaults), std::nullopt) << url;
}

TEST(ExternalUrl, RefusesLocalAndPrivateHostsByText) {
  struct Case {
    const char* url;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", "blocked: localhost"},
      {"http://127.0.0.2/", "blocked: private IP 127.0.0.2"},
      {"http://2130706433/", "blocked: localhost"},
      {"http://0x7f.1/", "blocked: localhost"},
      {"http://10.1.2.3/", "blocked: private IP 10.1.2.3"},
      {"http://172.31.255.1/", "blocked: private IP 172.31.255.1"},
      {"http://169.254.169.254/latest", "blocked: private IP 169.254.169.254"},
      {"http://192.168.0.1/", "blocked: private IP 192.168.0.1"},
      {"http://172.32.0.1/", std::nullopt},
      {"http://[fe80::1]/", "blocked: private IPv6 fe80::1"},
      {"http://[fd00:0:0::5]/", "blocked: private IPv6 fd00::5"},
      {"http://[::1]/", "blocked: localhost"},
      {"http://[0:0:0:0:0:0:0:1]/", "blocked: localhost"},
      {"http://Sub.LocalHost/", "blocked: localhost"},
      {"https://example.com/page", std::nullopt},
      {"ftp://example.com/", "blocked scheme: ftp"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_external_url(c.url), c.refusal) << c.url;
}

// Takes an address, not a URL, and returns a value that tests true when allowed or carries an
// error message otherwise. IPv4-mapped and 64:ff9b:: forms are judged and reported by the IPv4
// address inside them, as the expected texts show.
TEST(ExternalAddress, OnlyGloballyRoutableAddressesPass) {
  struct Case {
    const char* ip;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"93.184.216.34", nullptr},
      {"2606:2800:220:1::1", nullptr},
      {"127.0.0.1", "blocked: localhost"},
      {"::1", "blocked: localhost"},
      {"::ffff:127.0.0.1", "blocked: localhost"},
      {"10.0.0.1", "blocked: private IP 10.0.0.1"},
      {"100.64.0.1", "blocked: private IP 100.64.0.1"},
      {"0.0.0.0", "blocked: private IP 0.0.0.0"},
      {"224.0.0.1", "blocked: private IP 224.0.0.1"},
      {"::ffff:192.168.1.1", "blocked: private IP 192.168.1.1"},
      {"64:ff9b::a00:1", "blocked: private IP 10.0.0.1"},
      {"::", "blocked: private IPv6 ::"},
      {"fe80::1", "blocked: private IPv6 fe80::1"},
      {"fc00::1", "blocked: private IPv6 fc00::1"},
      {"ff02::1", "blocked: private IPv6 ff02::1"},
      {"2001:db8::1", "blocked: private IPv6 2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto checked = check_external_address(c.ip);
    // When a refusal is expected but the call allows, the word "allowed" is compared instead, so
    // the failure message shows which case slipped through.
    if (c.refusal)
      EXPECT_EQ(checked ? std::string("allowed") : checked.error().message, c.refusal) << c.ip;
    else
      EXPECT_TRUE(checked) << c.ip << ": " << checked.error().message;
  }
}

// url_host lowercases the host of a URL. Text that is not a URL is trimmed, including full-width
// and no-break spaces, and then lowercased. Empty text gives empty.
TEST(UrlHost, TakesTheHostOrTheTrimmedText) {
  EXPECT_EQ(url_host("http://Box.LAN:11434/x"), "box.lan");
  EXPECT_EQ(url_host("  Studio.local "), "studio.local");
  EXPECT_EQ(url_host("\u3000Studio.local\u00a0"), "studio.local");
  EXPECT_EQ(url_host(""), "");
}

// charset_of returns the charset parameter without its quotes, or empty when there is none.
// to_utf8 converts from the named charset. With an empty or unknown name it still yields UTF-8,
// replacing each invalid byte with the same three-byte sequence.
TEST(Charset, DecodesNamedCharsetsAndReplacesBadBytes) {
  EXPECT_EQ(support::charset::charset_of("text/html; charset=\"ISO-8859-1\""), "ISO-8859-1");
  EXPECT_EQ(support::charset::charset_of("text/html"), "");
  EXPECT_EQ(support::charset::to_utf8("caf\xe9", "ISO-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(support::charset::to_utf8("a\xff"
                                      "b",
                                      ""),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(support::charset::to_utf8("a\xff"
                                      "b",
                                      "no-such-charset"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(support::charset::to_utf8("\x82\xa0", "SHIFT_JIS"), "\xe3\x81\x82");
}

}  // namespace
}  // namespace nimo_bridge::routes
