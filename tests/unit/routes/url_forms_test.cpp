// Every check that judges a URL before a fetch, on the forms that parsers disagree about. Each
// check must read the host curl connects to: a name that begins with a dotted quad is that
// name, user information is not the host, numeric forms are their address.

#include <gtest/gtest.h>

#include "auth.h"
#include "route_calls.h"
#include "routes/proxy.h"
#include "test_env.h"

namespace nimo_bridge::routes {
namespace {

TEST(UrlForms, EachCheckJudgesTheHostTheClientConnectsTo) {
  TempHome home;
  ScopedEnv ollama("OLLAMA_HOST", nullptr);
  auto defaults = AppState::create({});
  struct Case {
    std::string url;
    std::optional<std::string> proxy;  // check_proxy_target with the default settings
    std::optional<std::string>
        external;  // check_external_url (the address is checked again on connect)
    bool key_set;  // check_key_set_url lets it through
  };
  const std::string name_port = "http://127.0.0.1.evil.example:8188/";
  const Case cases[] = {
      // Names that begin with a dotted quad.
      {name_port, not_allowed("127.0.0.1.evil.example"), std::nullopt, false},
      {"https://127.0.0.1.evil.example/", not_allowed("127.0.0.1.evil.example"), std::nullopt,
       true},
      {"http://1.2.3.4.example.com/", not_allowed("1.2.3.4.example.com"), std::nullopt, false},
      {"http://127.0.0.1.nip.io.localhost:8/", std::nullopt, "blocked: localhost", false},
      // User information before the host.
      {"http://127.0.0.1@evil.example/", not_allowed("evil.example"), std::nullopt, false},
      {"http://localhost:11434@evil.example/", not_allowed("evil.example"), std::nullopt, false},
      {"http://evil.example\\@127.0.0.1/", std::nullopt, "blocked: localhost", true},
      // Numeric forms of loopback.
      {"http://2130706433:11434/", std::nullopt, "blocked: localhost", true},
      {"http://0x7f.1/", std::nullopt, "blocked: localhost", true},
      {"http://127.1/", std::nullopt, "blocked: localhost", true},
      {"http://0x7f.0.0.2/", not_allowed("127.0.0.2"), "blocked: private IP 127.0.0.2", true},
      // IPv6.
      {"http://[::1]:8188/", std::nullopt, "blocked: localhost", true},
      {"http://[0:0::1]/", std::nullopt, "blocked: localhost", true},
      {"http://[::1%25lo]/", std::nullopt, "blocked: localhost", true},
      {"http://[::ffff:127.0.0.1]/", not_allowed("[::ffff:127.0.0.1]"), std::nullopt, false},
      {"http://[fe80::1%25eth0]/", not_allowed("[fe80::1]"), "blocked: private IPv6 fe80::1",
       false},
      // Scheme and host letter case.
      {"HTTP://LOCALHOST:11434/", std::nullopt, "blocked: localhost", true},
      {"HTTPS://evil.example/", not_allowed("evil.example"), std::nullopt, true},
      // Trailing dots make a name that is not the loopback name.
      {"http://localhost./", not_allowed("localhost."), std::nullopt, false},
      {"http://127.0.0.1./", not_allowed("127.0.0.1."), "blocked: localhost", false},
      // Ports.
      {"http://127.0.0.1:65535/", std::nullopt, "blocked: localhost", true},
      {"http://127.0.0.1:65536/",
       "invalid URL: Port number was not a decimal number between 0 and 65535",
       "invalid URL: Port number was not a decimal number between 0 and 65535", false},
      // Not a URL the client fetches.
      {"localhost:11434", "blocked scheme: localhost", "blocked scheme: localhost", false},
      {"gopher://127.0.0.1/", "blocked scheme: gopher", "blocked scheme: gopher", false},
      {"http://", "invalid URL: No host part in the URL", "invalid URL: No host part in the URL",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_proxy_target(c.url, *defaults), c.proxy) << c.url;
    EXPECT_EQ(check_external_url(c.url), c.external) << c.url;
    EXPECT_EQ(check_key_set_url(c.url).has_value(), c.key_set) << c.url;
  }
}

// Configured back-ends are matched by the whole name, including names that begin with an address.
TEST(UrlForms, ConfiguredHostsThatBeginWithAnAddressAreAllowed) {
  TempHome home;
  ScopedEnv ollama("OLLAMA_HOST", nullptr);
  auto configured = AppState::create(
      {.ollama_base = "http://10.0.0.5.lan.example:11434", .comfy_host = "1.2.3.4.example.com"});
  EXPECT_EQ(check_proxy_target("http://1.2.3.4.example.com:8188/prompt", *configured),
            std::nullopt);
  EXPECT_EQ(check_proxy_target("http://10.0.0.5.lan.example:1/", *configured), std::nullopt);
  EXPECT_EQ(url_host("http://10.0.0.5.lan.example:11434"), "10.0.0.5.lan.example");
  // The addresses they begin with are not what was configured.
  EXPECT_EQ(check_proxy_target("http://1.2.3.4:8188/", *configured), not_allowed("1.2.3.4"));
  EXPECT_EQ(check_proxy_target("http://10.0.0.5/", *configured), not_allowed("10.0.0.5"));
}

}  // namespace
}  // namespace nimo_bridge::routes
