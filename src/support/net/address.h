#pragma once
// Address checks for fetches that must stay on the public internet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace support::net {

/// A host written as an IPv4 address in any of the forms URL parsers accept ("127.1",
/// "0x7f.0.0.1", "2130706433", "0177.0.0.1"); nothing when the host is not one.
[[nodiscard]] std::optional<std::uint32_t> parse_url_ipv4(std::string_view host);

[[nodiscard]] std::string dotted(std::uint32_t address);

/// An IPv6 address written as text, with any square brackets around it ("[0:0::1]" is ::1, whose
/// to_string() is the compressed form); nothing when the text is not one. Zone ids are refused.
[[nodiscard]] std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text);

enum class Reach {
  global,    // a globally routable unicast address
  loopback,  // 127.0.0.0/8, ::1 and their mapped forms
  local      // private, link-local, shared, multicast, reserved, documentation, unspecified
};

/// Where an address leads. IPv4-mapped, NAT64 and 6to4 forms are judged by the IPv4 address
/// they carry.
[[nodiscard]] Reach classify(const boost::asio::ip::address& address);

/// Whether the address is in the private ranges that are refused on sight, from a URL's text:
/// IPv4 0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10.
/// A narrower set than classify's: what else is not public (shared, multicast, mapped forms...)
/// is left to the check of the address actually connected to.
[[nodiscard]] bool in_private_range(const boost::asio::ip::address& address);

/// The IPv4 address an IPv6 address stands for (mapped, NAT64 well-known prefix, 6to4).
[[nodiscard]] std::optional<boost::asio::ip::address_v4> embedded_v4(
    const boost::asio::ip::address_v6& v6);

}  // namespace support::net
