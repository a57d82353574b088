#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// IPv4 and IPv6 addresses and networks as root code takes them from
// outside: parsed strictly (inet_pton, no names, no stray bytes) and
// formatted one way everywhere.
namespace vandrel::platform {

struct IpAddress {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  bool isLoopback() const;
  // 0.0.0.0, ::, multicast, broadcast: never a place to send traffic.
  bool isUnspecifiedOrMulticast() const;
  bool operator==(const IpAddress&) const = default;
};

// An address with a prefix length: "10.1.0.0/16", "2001:db8::/32"; a bare
// address is a full-length prefix. The prefix is decimal digits, at most
// 32 or 128.
struct IpNetwork {
  IpAddress address;
  int prefix = 32;

  static std::optional<IpNetwork> parse(std::string_view text);
  // A host route's network: the address with its full length.
  static IpNetwork host(const IpAddress& address);
  // "ADDRESS/PREFIX", the prefix always written.
  std::string text() const;
  bool operator==(const IpNetwork&) const = default;
};

// "HOST:PORT", an IPv6 host in brackets: "[::1]:9090".
std::string hostPort(const IpAddress& address, int port);

}  // namespace vandrel::platform
