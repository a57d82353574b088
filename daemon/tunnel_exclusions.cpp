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
  return error.message.find("File exists") != std::string::npos;
}

std::optional<std::string> deviceName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || !::if_indextoname(index, name)) return std::nullopt;
  return std::string(name);
}

bool same(const std::optional<ExcludeRoute>& a, const std::optional<ExcludeRoute>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->format() == b->format();
}

std::string describe(const std::optional<ExcludeRoute>& route) {
  if (!route) return "none";
  const std::string text = route->format();
  const auto space = text.find(' ');
  return space == std::string::npos ? text : text.substr(space + 1);
}

}  // namespace

TunnelExclusions::TunnelExclusions(std::vector<Target> targets, bool ipv6, Hooks hooks,
                                   platform::ProcessRunner& runner)
    : targets_(std::move(targets)), ipv6_(ipv6), hooks_(std::move(hooks)), runner_(runner) {}

bool TunnelExclusions::skipped(const KernelRoute& route) const {
  // The tunnel's own routes: every route of the daemon's (the tunnel's
  // halves of the address space and the exclude routes themselves, which
  // must follow the table, not themselves) and whatever goes through the
  // tunnel's interface.
  return route.protocol == kRouteProtocol || (tunnel_ != 0 && route.device == tunnel_);
}

TunnelExclusions::Wanted TunnelExclusions::wanted(const std::vector<KernelRoute>& table,
                                                  const Target& target) const {
  Wanted wanted;
  const IpNetwork host = IpNetwork::host(target.address);
  const auto best =
      lookUpRoute(table, target.address, [this](const KernelRoute& r) { return skipped(r); });
  const auto device = best ? deviceName(best->device) : std::nullopt;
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

void TunnelExclusions::writeRecord() {
  if (auto written = hooks_.record(routes_); !written) {
    hooks_.log("the tunnel record is not up to date: " + written.error().message);
  }
  publish();
}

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

bool TunnelExclusions::replace(const std::optional<ExcludeRoute>& current,
                               const std::optional<ExcludeRoute>& next, bool& existed) {
  existed = false;
  const auto drop = [this](const ExcludeRoute& route) {
    const auto found = std::find_if(routes_.rbegin(), routes_.rend(), [&](const ExcludeRoute& r) {
      return r.format() == route.format();
    });
    if (found != routes_.rend()) routes_.erase(std::next(found).base());
  };
  if (next) {
    // Recorded before it is added: a kill in between leaves it to "-clear".
    routes_.push_back(*next);
    writeRecord();
  }
  if (current) {
    auto deleted = runIp(runner_, current->deleteArguments());
    if (deleted || routeGone(deleted.error())) {
      drop(*current);
    } else {
      hooks_.log("exclude " + current->network.text() + ": " + deleted.error().message);
    }
  }
  bool added = true;
  if (next) {
    if (auto done = runIp(runner_, next->addArguments()); !done) {
      drop(*next);
      added = false;
      existed = routeExists(done.error());
      if (!existed) hooks_.log("exclude " + next->network.text() + " not added: " + done.error().message);
    }
  }
  writeRecord();
  return added;
}

void TunnelExclusions::forgetGone(const IpNetwork& host,
                                  const std::optional<ExcludeRoute>& current) {
  const auto gone = std::remove_if(routes_.begin(), routes_.end(), [&](const ExcludeRoute& r) {
    return r.network == host && !(current && r.format() == current->format());
  });
  if (gone == routes_.end()) return;
  routes_.erase(gone, routes_.end());
  writeRecord();
}

platform::Result<void> TunnelExclusions::establish() {
  auto table = readMainTable();
  if (!table) return table.error();
  bool lineServerListed = false;
  bool lineServerOutside = false;
  for (const auto& target : targets_) {
    lineServerListed = lineServerListed || target.lineServer;
    const std::string address = target.address.text();
    // Without IPv6 the tunnel carries none: nothing to keep out.
    if (target.address.family == AF_INET6 && !ipv6_) {
      lineServerOutside = lineServerOutside || target.lineServer;
      continue;
    }
    const Wanted wanted = this->wanted(table.value(), target);
    bool outside = wanted.outside;
    if (wanted.othersRoute) {
      hooks_.log("exclude " + address + ": a route is there already; kept as it is");
    } else if (!wanted.route) {
      hooks_.log("exclude " + address + ": no physical route, left alone");
    } else {
      bool existed = false;
      if (!replace(std::nullopt, wanted.route, existed)) {
        if (existed) {
          // Someone else's, made since the table was read.
          hooks_.log("exclude " + address + ": a route is there already; kept as it is");
        } else if (target.lineServer) {
          return platform::Error{"vandrel.daemon.tunnel", EIO,
                                 "the line's server " + address +
                                     " cannot be kept out of the tunnel: its route was not added"};
        } else {
          outside = false;
        }
      }
    }
    lineServerOutside = lineServerOutside || (target.lineServer && outside);
  }
  if (lineServerListed && !lineServerOutside) {
    return platform::Error{"vandrel.daemon.tunnel", ENETUNREACH,
                           "the line's server cannot be kept out of the tunnel: no address of it "
                           "has a route outside the tunnel"};
  }
  return platform::success();
}

std::optional<TunnelExclusions::Clock::time_point> TunnelExclusions::heal(Clock::time_point now) {
  auto table = readMainTable();
  if (!table) {
    hooks_.log("exclude routes not checked: " + table.error().message);
    return now + kRetry;
  }
  bool lineServerListed = false;
  bool lineServerOutside = false;
  std::string lineServer;
  for (const auto& target : targets_) {
    if (target.lineServer && lineServer.empty()) lineServer = target.address.text();
    lineServerListed = lineServerListed || target.lineServer;
    if (target.address.family == AF_INET6 && !ipv6_) {
      lineServerOutside = lineServerOutside || target.lineServer;
      continue;
    }
    const IpNetwork host = IpNetwork::host(target.address);
    const auto current = ours(table.value(), host);
    forgetGone(host, current);
    const Wanted wanted = this->wanted(table.value(), target);
    bool outside = wanted.outside;
    if (!same(current, wanted.route)) {
      hooks_.log("exclude " + host.text() + ": " + describe(current) + " -> " +
                 describe(wanted.route));
      bool existed = false;
      if (!replace(current, wanted.route, existed) && !existed) outside = false;
    }
    if (target.lineServer && outside && wanted.route && hooks_.lineServerPath) {
      hooks_.lineServerPath(target.address, wanted.route->path.device);
    }
    lineServerOutside = lineServerOutside || (target.lineServer && outside);
  }
  if (!lineServerListed || lineServerOutside) {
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
    hooks_.failed("the line's server " + lineServer + " has had no route outside the tunnel for " +
                  std::to_string(kGrace.count()) + " s");
  }
  return std::nullopt;
}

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

std::vector<std::string> TunnelExclusions::networks() const {
  platform::MutexLock lock(mutex_);
  return networks_;
}

}  // namespace vandrel::daemon
