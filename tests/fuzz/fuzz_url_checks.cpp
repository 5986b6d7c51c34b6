// The host checks of the forwarding routes on any text. /proxy may reach only the loopback
// names and the configured back-ends: whenever it lets a URL through, curl (which makes the
// request) must read the same kind of host out of it, also when the text is a redirect's
// Location resolved against an allowed URL. /external's refusals use its fixed
// texts, and the address check agrees with the address classes.

#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "fuzz_check.h"
#include "routes/proxy.h"
#include "state.h"
#include "support/http/curl_library.h"
#include "support/http/url.h"
#include "support/net/address.h"
#include "support/text.h"

namespace {

namespace routes = nimo_bridge::routes;
using nimo_bridge::AppState;

struct States {
  std::shared_ptr<AppState> defaults;
  std::shared_ptr<AppState> lan;
};

const States& states() {
  static const States s = [] {
    ::unsetenv("OLLAMA_HOST");
    return States{AppState::create({}), AppState::create({.ollama_base = "http://Box.lan:11434",
                                                          .comfy_host = "192.168.1.20"})};
  }();
  return s;
}

// The host curl connects to for `url`, as the client reads it; nothing when curl refuses it.
std::optional<std::string> curl_host(const std::string& url) {
  const support::http::CurlApi& curl = support::http::curl_api();
  CURLU* handle = curl.curl_url();
  std::optional<std::string> out;
  if (curl.curl_url_set(handle, CURLUPART_URL, url.c_str(),
                        CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    if (curl.curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK)
      out = support::text::ascii_lower(host);
    curl.curl_free(host);
  }
  curl.curl_url_cleanup(handle);
  return out;
}

bool reaches_loopback_or(const std::string& host,
                         std::initializer_list<std::string_view> backends) {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]", "0.0.0.0"})
    if (host == name) return true;
  if (routes::ends_with_localhost(host)) return true;
  // Numeric forms of the loopback and unspecified addresses lead to the same place.
  std::string bare = host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(bare, ec);
  if (!ec && (address.is_loopback() || address.is_unspecified() ||
              support::net::classify(address) == support::net::Reach::loopback))
    return true;
  for (auto backend : backends)
    if (host == backend) return true;
  return false;
}

void check_proxy(const std::string& url) {
  const auto& s = states();
  auto refusal = routes::check_proxy_target(url, *s.defaults);
  if (refusal) {
    fuzz::check(!refusal->empty(), "a /proxy refusal has a message");
  } else if (auto host = curl_host(url)) {
    fuzz::check(reaches_loopback_or(*host, {}),
                "/proxy lets through only what curl reads as loopback", url + " -> " + *host);
  }
  auto lan_refusal = routes::check_proxy_target(url, *s.lan);
  if (!refusal)
    fuzz::check(!lan_refusal, "configured back-ends only widen what /proxy allows", url);
  if (!lan_refusal)
    if (auto host = curl_host(url))
      fuzz::check(reaches_loopback_or(*host, {"box.lan", "192.168.1.20"}),
                  "/proxy lets through only loopback and the configured hosts",
                  url + " -> " + *host);
}

// The text as the Location of a redirect from an allowed back-end: the next hop the client
// would request is judged like any target.
void check_redirect(const std::string& location) {
  auto next = support::http::url::resolve("http://127.0.0.1:11434/api/tags", location);
  if (!next) {
    fuzz::check(next.error().message.starts_with("invalid URL: "),
                "a resolving failure reads as an invalid URL", next.error().message);
    return;
  }
  check_proxy(*next);
}

void check_external(const std::string& url) {
  auto refusal = routes::check_external_url(url);
  if (!refusal) return;
  const std::string& m = *refusal;
  fuzz::check(m.starts_with("invalid URL: ") || m.starts_with("blocked scheme: ") ||
                  m.starts_with("blocked: "),
              "an /external refusal uses its fixed texts", m);
}

void check_address(const std::string& text) {
  auto checked = routes::check_external_address(text);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  if (ec) {
    fuzz::check(!checked, "an unparsable address is refused");
    return;
  }
  const auto reach = support::net::classify(address);
  fuzz::check(checked.has_value() == (reach == support::net::Reach::global),
              "refused exactly when not global", text);
  if (address.is_loopback() || address.is_unspecified() || address.is_multicast() ||
      (address.is_v6() && address.to_v6().is_link_local()))
    fuzz::check(!checked, "loopback, unspecified, multicast and link-local addresses are refused",
                text);
  if (!checked)
    fuzz::check(checked.error().message.starts_with("blocked: "), "address refusal text");
}

void check_ipv4_forms(const std::string& text) {
  if (auto v4 = support::net::parse_url_ipv4(text)) {
    const std::string dotted = support::net::dotted(*v4);
    auto again = support::net::parse_url_ipv4(dotted);
    fuzz::check(again && *again == *v4, "the dotted form reads back as the same address", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)states();
  const std::string text(fuzz::as_text(data, size));
  check_proxy(text);
  check_redirect(text);
  check_external(text);
  check_address(text);
  check_ipv4_forms(text);
  (void)routes::url_host(text);
  return 0;
}
