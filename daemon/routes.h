#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/request_checks.h"
#include "platform/process.h"
#include "platform/result.h"

// Addresses, links and routes through `ip`, by argv, with a time limit.
namespace vandrel::daemon {

// The protocol number every route of the daemon carries (the kernel keeps
// it with the route): "-clear" deletes a route only when it carries it, so
// a route someone else added to the same place is left alone.
inline constexpr int kRouteProtocol = 86;

// Runs `ip` with `arguments`; its standard output, or an error with what
// it printed on standard error.
platform::Result<std::string> runIp(platform::ProcessRunner& runner,
                                    const std::vector<std::string>& arguments);

// How an address is reached outside the tunnel: "via GATEWAY" (empty for
// an on-link destination) and "dev DEVICE".
struct PhysicalRoute {
  std::string gateway;
  std::string device;
  // The gateway is taken as on the link whatever its address, as the
  // route the path follows says (not kept in the record: a delete needs
  // no such word).
  bool onlink = false;
};

// A host route that keeps an address out of the tunnel: over the path it
// had before, or unreachable when it had none (better no traffic at all
// than the line's own traffic going round inside the tunnel).
struct ExcludeRoute {
  IpNetwork network;
  PhysicalRoute path;  // device empty: unreachable

  // "NETWORK dev DEVICE [via GATEWAY]" or "NETWORK unreachable": the
  // tunnel record's form, which parse() reads back (and nothing else).
  std::string format() const;
  static std::optional<ExcludeRoute> parse(std::string_view text);
  // ip's arguments that add it, and that delete it and only it.
  std::vector<std::string> addArguments() const;
  std::vector<std::string> deleteArguments() const;
};

// Whether `error`, from ip's delete of a route, says the route is not
// there: none matched, or the device it went through no longer exists
// (the kernel takes a device's routes with it: a card unplugged, a link
// deleted).
bool routeGone(const platform::Error& error);

// Whether `name` is a name the kernel may give an interface (1 to 15
// bytes, no '/', ':' or white space, neither "." nor ".."), without
// control bytes and not starting with '-': safe as one argument of ip.
bool isInterfaceName(std::string_view name);

// The index of the network interface of that name (0 when there is
// none), and whether it is a TUN interface.
unsigned interfaceIndex(const std::string& name);
bool isTunInterface(const std::string& name);

}  // namespace vandrel::daemon
