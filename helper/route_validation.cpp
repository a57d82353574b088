/*
 * Builds a RouteSpec only from an entry that platform::IpNetwork accepts, and turns its kept text
 * into an `ip route del` argv.
 */
#include "helper/route_validation.h"

namespace vandrel::helper {

std::optional<RouteSpec> RouteSpec::parse(std::string_view entry) {
  const auto network = platform::IpNetwork::parse(entry);
  if (!network) return std::nullopt;
  return RouteSpec{*network, std::string(entry)};
}

std::vector<std::string> RouteSpec::deleteArgv() const {
  if (ipv6()) return {"ip", "-6", "route", "del", text};
  return {"ip", "route", "del", text};
}

}  // namespace vandrel::helper
