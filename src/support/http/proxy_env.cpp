/*
 * Resolves the proxy and the no-proxy list for one request from environment variables, the
 * lower-case name first. A no-proxy list of exactly "*" goes out alone with no proxy. Any other
 * list is trimmed and gets the local names appended. A host that is_local_host accepts gets no
 * proxy; otherwise the scheme's variable wins over all_proxy.
 */
#include "support/http/proxy_env.h"

#include <cstdlib>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include "support/net/address.h"
#include "support/text.h"

namespace support::http::client::detail {
namespace {

// Appended to every no-proxy list. curl matches "localhost" against its subdomains too and
// understands CIDR ranges.
constexpr std::string_view local_no_proxy = "localhost,127.0.0.0/8,::1,0.0.0.0,::";

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

/// The lower-case variable, else the upper-case one; empty values count as unset.
std::optional<std::string> env_pair(const std::string& lower_name) {
  // "no_proxy" is looked up first, then "NO_PROXY"; a lower-case one that is set but empty falls
  // through to the upper-case one.
  for (const std::string& name : {lower_name, upper(lower_name)}) {
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_local_host(std::string_view host) {
  std::string name = text::ascii_lower(host);
  // Brackets are stripped so that "[::1]" parses as IPv6, and a trailing dot is dropped so that
  // "localhost." matches.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;

  if (const auto v6 = net::parse_ipv6(name)) {
    if (v6->is_loopback() || v6->is_unspecified()) return true;
    return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
  }
  boost::system::error_code not_an_address;
  const auto v4 = boost::asio::ip::make_address_v4(name, not_an_address);
  return !not_an_address && ((v4.to_uint() >> 24) == 127 || v4.to_uint() == 0);
}

ProxySettings proxy_from_env(std::string_view scheme, std::string_view host) {
  ProxySettings settings;
  const std::optional<std::string> listed = env_pair("no_proxy");
  settings.no_proxy = listed ? std::string(trim(*listed)) : std::string();
  // A lone "*" exempts every host; curl only understands it as the whole list.
  if (settings.no_proxy == "*") return ProxySettings{.proxy = "", .no_proxy = "*"};
  // The comma follows only a non-empty user list, so an unset no_proxy yields just the local list.
  if (!settings.no_proxy.empty()) settings.no_proxy += ',';
  settings.no_proxy += local_no_proxy;

  if (is_local_host(host)) return settings;
  std::optional<std::string> proxy = env_pair(text::ascii_lower(scheme) + "_proxy");
  if (!proxy) proxy = env_pair("all_proxy");
  if (proxy) settings.proxy = *proxy;
  return settings;
}

}  // namespace support::http::client::detail
