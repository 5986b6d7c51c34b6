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

enum class Reach {
  global,    // a globally routable unicast address
  loopback,  // 127.0.0.0/8, ::1 and their mapped forms
  local      // private, link-local, shared, multicast, reserved, documentation, unspecified
};

/// Where an address leads. IPv4-mapped, NAT64 and 6to4 forms are judged by the IPv4 address
/// they carry.
[[nodiscard]] Reach classify(const boost::asio::ip::address& address);

/// The IPv4 address an IPv6 address stands for (mapped, NAT64 well-known prefix, 6to4).
[[nodiscard]] std::optional<boost::asio::ip::address_v4> embedded_v4(
    const boost::asio::ip::address_v6& v6);

}  // namespace support::net
