#pragma once
// The proxy a request takes, read from the environment the way command-line tools read it.
//
// curl on its own reads only the lower-case `http_proxy` and sends loopback traffic through the
// proxy unless NOPROXY lists it, so the client resolves the settings itself and hands curl
// explicit values.

#include <string>
#include <string_view>

namespace support::http::client::detail {

struct ProxySettings {
  /// The proxy for the first hop; empty: connect directly.
  std::string proxy;
  /// Hosts that never go through `proxy`, checked by curl on every hop (redirects included).
  std::string no_proxy;
};

/// The settings for a request whose first hop has `scheme` and `host` (as a URL writes it,
/// brackets around IPv6 allowed). Reads `<scheme>_proxy`, then `all_proxy`, and `no_proxy`, each
/// lower-case first, then upper-case; empty values count as unset. `no_proxy` always gains the
/// local names and ranges, and a local `host` is reached directly.
[[nodiscard]] ProxySettings proxy_from_env(std::string_view scheme, std::string_view host);

/// Hosts on this machine: localhost, *.localhost, 127.0.0.0/8, ::1 (bracketed or not), the
/// IPv4-mapped 127/8, and the unspecified addresses 0.0.0.0 and ::, which connect to this machine.
[[nodiscard]] bool is_local_host(std::string_view host);

}  // namespace support::http::client::detail
