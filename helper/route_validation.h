#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace vandrel::helper {

// A route entry that is safe to hand to `ip`: an IPv4 or IPv6 address with
// an optional "/prefix" (platform::IpNetwork's rules), and nothing else.
struct RouteSpec {
  platform::IpNetwork network;
  std::string text;  // the entry as given, known to be clean

  static std::optional<RouteSpec> parse(std::string_view entry);
  bool ipv6() const { return network.address.family == AF_INET6; }

  // The argv that deletes the route: ip [-6] route del TEXT.
  std::vector<std::string> deleteArgv() const;
};

}  // namespace vandrel::helper
