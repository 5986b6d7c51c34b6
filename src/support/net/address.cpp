/*
 * Reads IPv4 and IPv6 host text and sorts addresses by where they lead. parse_url_ipv4 takes the
 * numeric forms URL parsers accept: one to four parts, each decimal, octal or hex. classify and
 * in_private_range test addresses against prefix tables through in(). IPv6 forms that carry an
 * IPv4 address are unwrapped by embedded_v4 and judged as IPv4.
 */
#include "support/net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace support::net {

namespace {

// The prefix picks the base: "0x1F" is hex, "017" octal, "17" decimal. A lone "0" stays decimal
// and a bare "0x" reads as 0. A digit too big for its base ("08") fails, and so does any value
// past 32 bits. That limit is checked after each digit, so the 64-bit accumulator cannot overflow.
std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * std::uint64_t(base) + std::uint64_t(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

bool in(std::uint32_t a, std::uint32_t net, int bits) {
  // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined; for 12 bits
  // the mask is 0xFFF00000.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

struct Net {
  std::uint32_t net;
  int bits;
};

bool in_any(std::uint32_t a, std::span<const Net> nets) {
  return std::ranges::any_of(nets, [a](const Net& n) { return in(a, n.net, n.bits); });
}

Reach classify_v4(std::uint32_t a) {
  if (in(a, 0x7F000000, 8)) return Reach::loopback;
  static constexpr Net local[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0xA9FE0000, 16}, {0xAC100000, 12},
      {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  return in_any(a, local) ? Reach::local : Reach::global;
}

}  // namespace

std::optional<std::uint32_t> parse_url_ipv4(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    auto value = parse_part(host.substr(start, dot == host.npos ? dot : dot - start));
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == host.npos) break;
    start = dot + 1;
  }
  // Checked first: with more than four parts the shift 8 * (5 - size) below would wrap around.
  if (parts.size() > 4) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] > 255) return std::nullopt;
  const std::uint64_t last_limit = std::uint64_t(1) << (8 * (5 - parts.size()));
  if (parts.back() >= last_limit) return std::nullopt;
  std::uint64_t address = parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) address |= parts[i] << (8 * (3 - i));
  return std::uint32_t(address);
}

std::string dotted(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// Any number of brackets is stripped from both ends; what remains must be text inet_pton accepts
// as IPv6, and its 16 bytes are copied over as they are.
std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  in6_addr address{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(address.s6_addr), std::end(address.s6_addr), bytes.begin());
  return boost::asio::ip::address_v6(bytes);
}

// Mapped and NAT64 forms keep the IPv4 address in their last four bytes; 6to4 keeps it in bytes 2
// to 5, right after its two-byte prefix.
std::optional<boost::asio::ip::address_v4> embedded_v4(const boost::asio::ip::address_v6& v6) {
  const auto b = v6.to_bytes();
  auto v4_at = [&](std::size_t i) {
    return boost::asio::ip::address_v4({b[i], b[i + 1], b[i + 2], b[i + 3]});
  };
  if (v6.is_v4_mapped()) return v4_at(12);
  static constexpr unsigned char nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(std::begin(nat64), std::end(nat64), b.begin())) return v4_at(12);
  if (b[0] == 0x20 && b[1] == 0x02) return v4_at(2);  // 6to4
  return std::nullopt;
}

bool in_private_range(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    static constexpr Net private_nets[] = {{0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},
                                           {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0A80000, 16}};
    return in_any(address.to_v4().to_uint(), private_nets);
  }
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  const bool unique_local = (b[0] & 0xFE) == 0xFC;
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return v6.is_loopback() || unique_local || link_local;
}

Reach classify(const boost::asio::ip::address& address) {
  if (address.is_v4()) return classify_v4(address.to_v4().to_uint());
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return Reach::loopback;
  if (auto v4 = embedded_v4(v6)) return classify_v4(v4->to_uint());
  const auto b = v6.to_bytes();
  // Only 2000::/3 is global unicast; inside it, documentation, Teredo and the NAT64
  // local-use prefix lead nowhere public.
  if ((b[0] & 0xE0) != 0x20) return Reach::local;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return Reach::local;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return Reach::local;
  return Reach::global;
}

}  // namespace support::net
