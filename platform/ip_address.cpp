/*
 * Parses, formats and classifies IPv4 and IPv6 addresses and prefix networks with inet_pton and
 * inet_ntop. An address text is tried as IPv4 first, then as IPv6, into the same byte array.
 * IpNetwork::parse hands the text before the slash to IpAddress::parse and starts from the host
 * route, so the family's full length is the upper bound for the prefix.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace vandrel::platform {

// Text of INET6_ADDRSTRLEN bytes or more is refused before it is copied, and so is text with a NUL
// inside.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would hide what follows.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string copy(text);
  IpAddress address;
  // On success for IPv4, only the first four bytes are written; the other twelve stay zero from
  // bytes{}, so defaulted operator== still compares equal IPv4 addresses as equal.
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), buffer, sizeof(buffer));
  return buffer;
}

bool IpAddress::isLoopback() const {
  if (family == AF_INET) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

bool IpAddress::isUnspecifiedOrMulticast() const {
  if (family == AF_INET) {
    const bool zero = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
    const bool broadcast = bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
    return zero || broadcast || (bytes[0] >= 224 && bytes[0] <= 239);
  }
  // For IPv6, ff00::/8 is multicast, and the loop accepts only all sixteen bytes zero, which is
  // "::".
  if (bytes[0] == 0xff) return true;
  for (const auto byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  IpNetwork network = host(*address);
  if (slash == std::string_view::npos) return network;
  const std::string_view digits = text.substr(slash + 1);
  int prefix = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || digits.size() > 3 || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size() || prefix < 0 || prefix > network.prefix) {
    return std::nullopt;
  }
  network.prefix = prefix;
  return network;
}

IpNetwork IpNetwork::host(const IpAddress& address) {
  return IpNetwork{address, address.family == AF_INET ? 32 : 128};
}

std::string IpNetwork::text() const { return address.text() + "/" + std::to_string(prefix); }

std::string hostPort(const IpAddress& address, int port) {
  const std::string host = address.family == AF_INET6 ? "[" + address.text() + "]" : address.text();
  return host + ":" + std::to_string(port);
}

}  // namespace vandrel::platform
