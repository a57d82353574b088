#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/request_checks.h"
#include "platform/result.h"

// The kernel's main routing table as the daemon reads it over rtnetlink,
// and the lookup the kernel would make in it with some of its routes left
// out: how an address is reached outside the tunnel while the tunnel's
// own routes, more specific than any default route, are in place.
namespace vandrel::daemon {

// One route of the main table.
struct KernelRoute {
  IpNetwork destination;  // its family is the route's
  std::uint8_t type = 0;  // RTN_UNICAST, RTN_UNREACHABLE, ...
  std::uint8_t protocol = 0;
  std::uint8_t tos = 0;
  std::uint32_t metric = 0;
  // The first live next hop: a gateway of the route's family (none for
  // an on-link route) and the interface's index (0: none given).
  std::optional<IpAddress> gateway;
  unsigned device = 0;
  bool onlink = false;  // the gateway is taken as on the link, whatever its address
  bool dead = false;    // the kernel does not use it (its device is down)
  // A next hop the daemon cannot follow: a nexthop object, a gateway of
  // the other family. Such a route is matched, but gives no path.
  bool opaque = false;
};

// The routes of the main table (254) in the messages of one reply to a
// route dump, appended to `routes`, for IPv4 and IPv6 only; the other
// tables' and families' routes are skipped. True once the reply's end
// (NLMSG_DONE) came; an error for a kernel error, a message of another
// sequence, or bytes that do not hold whole, well-formed messages.
platform::Result<bool> parseRouteDump(std::string_view bytes, std::uint32_t sequence,
                                      std::vector<KernelRoute>& routes);

// The route the kernel's longest-prefix match picks for `address` in
// `routes` when the routes `skip` names are left out (the most specific
// network; among equals the lowest metric; routes for a type of service,
// and dead ones, never match). Nothing when none covers it.
std::optional<KernelRoute> lookUpRoute(const std::vector<KernelRoute>& routes,
                                       const IpAddress& address,
                                       const std::function<bool(const KernelRoute&)>& skip);

// Whether `network` holds `address` (same family, same leading bits).
bool networkHolds(const IpNetwork& network, const IpAddress& address);

// The main table of the calling thread's network namespace now, both
// families (a dump over a netlink socket of its own).
platform::Result<std::vector<KernelRoute>> readMainTable();

}  // namespace vandrel::daemon
