/*
 * Keeps a host route for each target address that steers it out of the tunnel onto its physical
 * path, read from the main routing table and changed through ip commands. establish makes the
 * first set, heal and pass follow the table after network changes, retarget swaps the targets and
 * removeAll takes every route away. The list of routes in place is written to the record before
 * and after each batch of commands, so a kill part-way leaves every route that may be in the table
 * recorded. A copy of their networks is published under the mutex for readers on other threads.
 * abandon stops further commands while a heal may still be running.
 */
#include "daemon/tunnel_exclusions.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

namespace vandrel::daemon {
namespace {

using namespace std::chrono_literals;

// How soon a failed look at the table is tried again.
constexpr auto kRetry = 1s;

// What ip says when the route to add is there already.
bool routeExists(const platform::Error& error) {
  // The error is known only by its message text: an add whose route is already present fails with
  // "File exists", which apply counts as someone else's route rather than as a failure.
  return error.message.find("File exists") != std::string::npos;
}

// Index 0 means no device, and if_indextoname fails for an interface gone since the table was
// read; both give no name.
std::optional<std::string> deviceName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || !::if_indextoname(index, name)) return std::nullopt;
  return std::string(name);
}

// Two routes match when both are absent or both formatted alike, so any change of device, gateway
// or kind makes pass replace the route.
bool same(const std::optional<ExcludeRoute>& a, const std::optional<ExcludeRoute>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->format() == b->format();
}

// Shows the formatted route without its first word for the log; text with no space is shown whole.
std::string describe(const std::optional<ExcludeRoute>& route) {
  if (!route) return "none";
  const std::string text = route->format();
  const auto space = text.find(' ');
  return space == std::string::npos ? text : text.substr(space + 1);
}

}  // namespace

TunnelExclusions::TunnelExclusions(std::vector<Target> targets, bool ipv6, Hooks hooks,
                                   platform::ProcessRunner& runner)
    : targets_(std::move(targets)), ipv6_(ipv6), hooks_(std::move(hooks)), runner_(runner) {
  // The line's server's targets come first, in their given order, so pass names the first of them
  // in its result.
  std::stable_partition(targets_.begin(), targets_.end(),
                        [](const Target& target) { return target.lineServer; });
}

// With tunnel_ at 0, only the protocol marks a route as the tunnel's own.
bool TunnelExclusions::skipped(const KernelRoute& route) const {
  // The tunnel's own routes: every route of the daemon's (the tunnel's
  // halves of the address space and the exclude routes themselves, which
  // must follow the table, not themselves) and whatever goes through the
  // tunnel's interface.
  return route.protocol == kRouteProtocol || (tunnel_ != 0 && route.device == tunnel_);
}

// The best route for the address is looked up with the tunnel's own routes ignored. If it is
// already a host route for this address, it is someone else's and only reported. If it leads out
// through a real interface, the same path is copied into a host route. If there is no such path,
// only a line's server gets a route, an unreachable one.
TunnelExclusions::Wanted TunnelExclusions::wanted(const std::vector<KernelRoute>& table,
                                                  const Target& target) const {
  Wanted wanted;
  const IpNetwork host = IpNetwork::host(target.address);
  const auto best =
      lookUpRoute(table, target.address, [this](const KernelRoute& r) { return skipped(r); });
  const auto device = best ? deviceName(best->device) : std::nullopt;
  // Usable only as unicast, not opaque, through a device that still exists and is not loopback;
  // for example, a default route through eth0 gives the host route through that gateway on eth0.
  const bool path = best && best->type == RTN_UNICAST && !best->opaque && device &&
                    *device != "lo" && isInterfaceName(*device);
  if (best && best->destination == host) {
    // A host route someone else made keeps the address where its maker
    // wants it, and stays theirs.
    wanted.othersRoute = true;
    wanted.outside = path;
    return wanted;
  }
  if (path) {
    PhysicalRoute route;
    route.device = *device;
    if (best->gateway) route.gateway = best->gateway->text();
    route.onlink = best->onlink;
    wanted.route = ExcludeRoute{host, route};
    wanted.outside = true;
  } else if (target.lineServer) {
    // Without a path, the line's server is unreachable rather than
    // reached through the tunnel, where its own traffic would go round.
    wanted.route = ExcludeRoute{host, {}};
  }
  return wanted;
}

// Finds the daemon's own host route for `host`, rebuilt in the same form that wanted builds so the
// two compare by format; a device gone since then shows as "?".
std::optional<ExcludeRoute> TunnelExclusions::ours(const std::vector<KernelRoute>& table,
                                                   const IpNetwork& host) const {
  for (const auto& route : table) {
    if (route.destination != host || route.protocol != kRouteProtocol ||
        (tunnel_ != 0 && route.device == tunnel_)) {
      continue;
    }
    ExcludeRoute found{host, {}};
    if (route.type != RTN_UNREACHABLE) {
      found.path.device = deviceName(route.device).value_or("?");
      if (route.gateway) found.path.gateway = route.gateway->text();
    }
    return found;
  }
  return std::nullopt;
}

// A failed write is only logged: the in-memory list and the published networks still follow it.
void TunnelExclusions::writeRecord() {
  if (auto written = hooks_.record(routes_); !written) {
    hooks_.log("the tunnel record is not up to date: " + written.error().message);
  }
  publish();
}

// A network can be listed twice while a change holds both its old and new route, so the published
// list keeps one of each.
void TunnelExclusions::publish() {
  std::vector<std::string> networks;
  for (const auto& route : routes_) {
    const std::string network = route.network.text();
    if (std::find(networks.begin(), networks.end(), network) == networks.end()) {
      networks.push_back(network);
    }
  }
  platform::MutexLock lock(mutex_);
  networks_ = std::move(networks);
}

// Each new route is recorded before any command runs; then each old route is deleted before its
// replacement is added. A route leaves the list only once it is known not to be in the table, and
// the record is written again at the end.
void TunnelExclusions::apply(std::vector<Change>& changes) {
  if (changes.empty()) return;
  const auto drop = [this](const ExcludeRoute& route) {
    // Searching from the back removes the latest copy, which is the appended new route when old
    // and new format alike.
    const auto found = std::find_if(routes_.rbegin(), routes_.rend(), [&](const ExcludeRoute& r) {
      return r.format() == route.format();
    });
    // std::next(found).base() is the forward iterator of the element the reverse iterator points
    // at.
    if (found != routes_.rend()) routes_.erase(std::next(found).base());
  };
  for (const auto& change : changes) {
    if (change.next) routes_.push_back(*change.next);
  }
  writeRecord();
  applying_ = true;
  for (auto& change : changes) {
    if (abandoned_) {
      // Never tried, so not in the table: nothing for the stop to take
      // away (it removes what the record still holds, one by one).
      if (change.next) drop(*change.next);
      continue;
    }
    if (change.current) {
      auto deleted = runIp(runner_, change.current->deleteArguments());
      // A route already missing counts as deleted; one that failed to delete stays listed, so stop
      // and "-clear" try again.
      if (deleted || routeGone(deleted.error())) {
        drop(*change.current);
      } else {
        hooks_.log("exclude " + change.current->network.text() + ": " + deleted.error().message);
      }
    }
    if (!change.next) continue;
    // A failed add is dropped from the list; existed tells a route someone else placed from a real
    // error.
    if (auto done = runIp(runner_, change.next->addArguments()); done) {
      change.added = true;
    } else {
      drop(*change.next);
      change.existed = routeExists(done.error());
      if (!change.existed) {
        hooks_.log("exclude " + change.next->network.text() +
                   " not added: " + done.error().message);
      }
    }
  }
  applying_ = false;
  writeRecord();
}

// Once set, apply skips its remaining commands, heal returns at once and pass reports no paths.
// The result tells the caller whether an apply was under way.
bool TunnelExclusions::abandon() {
  abandoned_ = true;
  // Both flags sequentially consistent: a heal that had not yet begun its
  // changes when this reads `applying_` finds `abandoned_` set before its
  // first one.
  return applying_;
}

// Drops recorded routes for `host` that the table no longer holds as the daemon's (for example,
// removed with their device), keeping the one matching current; true when any went, so the record
// needs rewriting.
bool TunnelExclusions::forgetGone(const IpNetwork& host,
                                  const std::optional<ExcludeRoute>& current) {
  const auto gone = std::remove_if(routes_.begin(), routes_.end(), [&](const ExcludeRoute& r) {
    return r.network == host && !(current && r.format() == current->format());
  });
  if (gone == routes_.end()) return false;
  routes_.erase(gone, routes_.end());
  return true;
}

// Fails when an add for a line's server neither succeeded nor met an existing route, or when none
// of its addresses is outside. For example, an IPv4 address with a path and an IPv6 one without
// gets an unreachable IPv6 route and still succeeds.
platform::Result<void> TunnelExclusions::establish() {
  auto table = readMainTable();
  if (!table) return table.error();
  std::vector<Change> changes;
  std::vector<bool> outside(targets_.size(), false);
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const Target& target = targets_[i];
    // Without IPv6 the tunnel carries none: nothing to keep out.
    if (target.address.family == AF_INET6 && !ipv6_) {
      outside[i] = true;
      continue;
    }
    const Wanted wanted = this->wanted(table.value(), target);
    outside[i] = wanted.outside;
    if (wanted.othersRoute) {
      hooks_.log("exclude " + target.address.text() + ": a route is there already; kept as it is");
    } else if (!wanted.route) {
      hooks_.log("exclude " + target.address.text() + ": no physical route, left alone");
    } else {
      changes.push_back(Change{i, std::nullopt, wanted.route});
    }
  }
  apply(changes);
  for (const auto& change : changes) {
    const Target& target = targets_[change.target];
    if (change.added) continue;
    if (change.existed) {
      // Someone else's, made since the table was read.
      hooks_.log("exclude " + target.address.text() + ": a route is there already; kept as it is");
    } else if (target.lineServer) {
      return platform::Error{"vandrel.daemon.tunnel", EIO,
                             "the line's server " + target.address.text() +
                                 " cannot be kept out of the tunnel: its route was not added"};
    } else {
      // Any other address whose add failed is not outside, but the start goes on.
      outside[change.target] = false;
    }
  }
  bool lineServerListed = false;
  bool lineServerOutside = false;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    lineServerListed = lineServerListed || targets_[i].lineServer;
    lineServerOutside = lineServerOutside || (targets_[i].lineServer && outside[i]);
  }
  if (lineServerListed && !lineServerOutside) {
    return platform::Error{"vandrel.daemon.tunnel", ENETUNREACH,
                           "the line's server cannot be kept out of the tunnel: no address of it "
                           "has a route outside the tunnel"};
  }
  return platform::success();
}

// One round: for each target, the daemon's route now in the table is set against the wanted one,
// and only the differences are applied. The line's server counts as outside when any of its
// addresses is.
TunnelExclusions::Pass TunnelExclusions::pass(const std::vector<KernelRoute>& table) {
  std::vector<Change> changes;
  std::vector<Wanted> wanted(targets_.size());
  bool forgotten = false;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const Target& target = targets_[i];
    if (target.address.family == AF_INET6 && !ipv6_) continue;
    const IpNetwork host = IpNetwork::host(target.address);
    const auto current = ours(table, host);
    forgotten = forgetGone(host, current) || forgotten;
    wanted[i] = this->wanted(table, target);
    if (!same(current, wanted[i].route)) {
      hooks_.log("exclude " + host.text() + ": " + describe(current) + " -> " +
                 describe(wanted[i].route));
      changes.push_back(Change{i, current, wanted[i].route});
    }
  }
  // apply writes the record only when there are changes, so routes forgotten on their own need
  // this write.
  if (forgotten && changes.empty()) writeRecord();
  apply(changes);
  for (const auto& change : changes) {
    if (!change.added && !change.existed) wanted[change.target].outside = false;
  }
  Pass result;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const Target& target = targets_[i];
    if (!target.lineServer) continue;
    if (result.lineServer.empty()) result.lineServer = target.address.text();
    result.lineServerListed = true;
    const bool outside = (target.address.family == AF_INET6 && !ipv6_) || wanted[i].outside;
    // Reports the device carrying each line's server address kept out by a route of the daemon's;
    // a route made by someone else gives no route here and is not reported.
    if (outside && wanted[i].route && hooks_.lineServerPath && !abandoned_) {
      hooks_.lineServerPath(target.address, wanted[i].route->path.device);
    }
    result.lineServerOutside = result.lineServerOutside || outside;
  }
  return result;
}

// Returns when to look again: one second after a failed table read, the end of the grace period
// while the line's server has no path outside, and nothing otherwise. After kGrace without a path,
// failed is called once; both that state and the grace timer reset once a path returns.
std::optional<TunnelExclusions::Clock::time_point> TunnelExclusions::heal(Clock::time_point now) {
  if (abandoned_) return std::nullopt;
  auto table = readMainTable();
  if (!table) {
    hooks_.log("exclude routes not checked: " + table.error().message);
    return now + kRetry;
  }
  const Pass done = pass(table.value());
  // Not listed means no target is a line's server, so nothing is held back.
  if (!done.lineServerListed || done.lineServerOutside) {
    if (lineServerMissing_) hooks_.log("the line's server has a route outside the tunnel again");
    lineServerMissing_.reset();
    failed_ = false;
    return std::nullopt;
  }
  if (!lineServerMissing_) {
    lineServerMissing_ = now;
    hooks_.log("the line's server has no route outside the tunnel: its traffic is held back");
  }
  if (now - *lineServerMissing_ < kGrace) return *lineServerMissing_ + kGrace;
  if (!failed_) {
    failed_ = true;
    hooks_.failed("the line's server " + done.lineServer +
                  " has had no route outside the tunnel for " + std::to_string(kGrace.count()) +
                  " s");
  }
  return std::nullopt;
}

// Routes for addresses still listed stay, and the next pass compares them with what is wanted. The
// grace state starts over, and the result fails as establish does when the line's server cannot be
// kept out.
platform::Result<void> TunnelExclusions::retarget(std::vector<Target> targets) {
  std::stable_partition(targets.begin(), targets.end(),
                        [](const Target& target) { return target.lineServer; });
  const auto listed = [&](const ExcludeRoute& route) {
    return std::any_of(targets.begin(), targets.end(), [&](const Target& target) {
      return IpNetwork::host(target.address) == route.network;
    });
  };
  // What the last line needed and this one does not goes first; a route
  // that cannot be taken away stays recorded, for the stop and "-clear".
  std::vector<ExcludeRoute> kept;
  bool removed = false;
  for (const auto& route : routes_) {
    if (listed(route)) {
      kept.push_back(route);
      continue;
    }
    auto deleted = runIp(runner_, route.deleteArguments());
    if (deleted || routeGone(deleted.error())) {
      removed = true;
    } else {
      hooks_.log(deleted.error().message);
      kept.push_back(route);
    }
  }
  routes_ = std::move(kept);
  // pass writes the record again when it changes anything.
  if (removed) writeRecord();
  targets_ = std::move(targets);
  lineServerMissing_.reset();
  failed_ = false;
  auto table = readMainTable();
  if (!table) return table.error();
  const Pass done = pass(table.value());
  if (done.lineServerListed && !done.lineServerOutside) {
    return platform::Error{"vandrel.daemon.tunnel", ENETUNREACH,
                           "the line's server cannot be kept out of the tunnel: no address of it "
                           "has a route outside the tunnel"};
  }
  return platform::success();
}

// Only routes whose delete failed stay listed.
std::vector<ExcludeRoute> TunnelExclusions::removeAll() {
  std::vector<ExcludeRoute> left;
  for (const auto& route : routes_) {
    auto deleted = runIp(runner_, route.deleteArguments());
    if (!deleted && !routeGone(deleted.error())) {
      hooks_.log(deleted.error().message);
      left.push_back(route);
    }
  }
  // The caller records what is left, with the rest of the tunnel.
  routes_ = left;
  publish();
  return left;
}

// A copy under the mutex, readable while a heal rewrites the list.
std::vector<std::string> TunnelExclusions::networks() const {
  platform::MutexLock lock(mutex_);
  return networks_;
}

}  // namespace vandrel::daemon
