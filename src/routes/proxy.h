#pragma once
// The forwarding routes: /proxy (buffered), /proxy/stream and /external.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state.h"
#include "support/http/client.h"
#include "support/http/router.h"
#include "support/record.h"

namespace nimo_bridge::routes {

struct ProxyRequest {
  std::string url;
  std::optional<std::string> method;
  std::optional<std::string> body;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::uint64_t> timeout_ms;

  static constexpr auto describe() {
    using support::record::field;
    return support::record::record(
        "ProxyRequest", field("url", &ProxyRequest::url), field("method", &ProxyRequest::method),
        field("body", &ProxyRequest::body), field("headers", &ProxyRequest::headers),
        field("timeout_ms", &ProxyRequest::timeout_ms));
  }
};

struct ExternalRequest {
  std::string url;

  static constexpr auto describe() {
    return support::record::record("ExternalRequest",
                                   support::record::field("url", &ExternalRequest::url));
  }
};

/// A host in lower case: the URL's host when `text` is an absolute URL with one, else the
/// whole text trimmed.
[[nodiscard]] std::string url_host(std::string_view text);

[[nodiscard]] bool ends_with_localhost(std::string_view host);

/// Nothing when /proxy may reach `url`, else the refusal message.
[[nodiscard]] std::optional<std::string> check_proxy_target(std::string_view url,
                                                            const AppState& state);

/// Nothing when /external may fetch `url` (judged on its text), else the refusal message.
[[nodiscard]] std::optional<std::string> check_external_url(std::string_view url);

/// The refusal for an address the client is about to connect to, if it is not public.
[[nodiscard]] support::Result<void> check_external_address(const std::string& ip);

/// What /external's client does besides its fixed settings; tests replace the DNS and the
/// address check.
struct ExternalClient {
  std::vector<std::string> resolve;
  support::http::client::AddressCheck address_check = check_external_address;
};

[[nodiscard]] support::http::Router proxy_routes(std::shared_ptr<AppState> state,
                                                 ExternalClient external = {});

}  // namespace nimo_bridge::routes
