#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/route_table.h"
#include "daemon/routes.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/sync.h"

// The host routes that keep the excluded addresses (the line's server,
// the device's DNS servers, the request's Exclude entries) out of the
// tunnel, each along the path the kernel's main table gives it with the
// tunnel's own routes left out: the gateway and interface of the most
// specific route, so a server on a LAN of its own keeps that LAN. Kept
// so across network changes: a route the kernel took away with its link,
// or one that no longer follows the table (the default route moved to
// another gateway), is put back along the table's path. Every route is in
// the tunnel record before it is added, and leaves it only once it is
// gone, so "-clear" finds whatever of them a kill leaves.
//
// establish(), retarget() and removeAll() run on the daemon's call thread,
// heal() on the route watch's; never two at once (the watch runs between
// them, and is stopped while the targets change). networks() may be called
// from any thread.
namespace vandrel::daemon {

class TunnelExclusions {
 public:
  using Clock = std::chrono::steady_clock;

  // The line's server without any path outside the tunnel for this long
  // fails the connection. A network manager that takes a network down
  // and sets it (or another) up again, after a link came back or on a
  // resume, has its routes back within a few seconds, and until then no
  // traffic could pass however long one waited: nothing leaks meanwhile
  // (the line's server is unreachable, its own traffic is dropped in the
  // tunnel). Longer, and the application, which must not show a dead
  // connection as up for more than ten seconds, would learn of it too late.
  static constexpr std::chrono::seconds kGrace{5};

  struct Target {
    IpAddress address;
    bool lineServer = false;
  };
  struct Hooks {
    // Writes the exclude routes that may be in place into the tunnel
    // record.
    std::function<platform::Result<void>(const std::vector<ExcludeRoute>&)> record;
    std::function<void(std::string_view)> log;
    // The line's server cannot be kept outside the tunnel: once for each
    // time it stays without a path for longer than kGrace.
    std::function<void(std::string)> failed;
    // After each change, for each address of the line's server with a
    // route outside the tunnel (through `device`): connections made along
    // another path (one gone, or the tunnel itself while the route was
    // missing) may be dead.
    std::function<void(const IpAddress& server, const std::string& device)> lineServerPath;
  };

  // `targets` each address once (the line's server's are handled first,
  // so that however many others there are, its own traffic is never the
  // one kept waiting); IPv6 ones are left alone without
  // `ipv6` (the tunnel then carries none).
  TunnelExclusions(std::vector<Target> targets, bool ipv6, Hooks hooks,
                   platform::ProcessRunner& runner);

  // Adds each target's route, before the tunnel's own routes exist; an
  // error when no address of the line's server can be kept outside.
  platform::Result<void> establish();
  // Another line's exclusions in place of these, while the tunnel stays:
  // the routes of addresses no longer listed go, those of new ones are
  // added, those still listed stay as they are. An error, as establish()'s,
  // when no address of the line's server can be kept outside.
  platform::Result<void> retarget(std::vector<Target> targets);
  // The tunnel's interface once it exists: no path outside the tunnel
  // goes through it.
  void setTunnelDevice(unsigned index) { tunnel_ = index; }
  // After a change: each route that is missing, or no longer follows the
  // main table, is put back along the table's path. When it wants to be
  // called again without a change (the end of the grace).
  std::optional<Clock::time_point> heal(Clock::time_point now);
  // A stop is coming: a heal under way makes no further change, and the
  // routes it recorded but never tried leave the list. Whether a change
  // was under way then (it ends first). Any thread.
  bool abandon();
  // Removes every route; those that could not be removed.
  std::vector<ExcludeRoute> removeAll();
  // "ADDRESS/32" and "ADDRESS/128", each network once.
  std::vector<std::string> networks() const;

 private:
  // What the main table gives a target now.
  struct Wanted {
    std::optional<ExcludeRoute> route;  // ours to have in place
    bool outside = false;               // reached outside the tunnel then
    bool othersRoute = false;           // a host route of someone else's does it
  };
  Wanted wanted(const std::vector<KernelRoute>& table, const Target& target) const;
  // The route of ours in the table for the target, as the record writes it.
  std::optional<ExcludeRoute> ours(const std::vector<KernelRoute>& table,
                                   const IpNetwork& host) const;
  bool skipped(const KernelRoute& route) const;
  // One route to put in the place of another (either may be missing).
  struct Change {
    std::size_t target;  // in targets_
    std::optional<ExcludeRoute> current;
    std::optional<ExcludeRoute> next;
    bool added = false;    // `next` is in place
    bool existed = false;  // `next` was refused: a route is there already
  };
  // Makes the changes in the targets' order (the line's server's first):
  // every route to add is recorded first, all in one write, so that a
  // kill in between leaves them to "-clear"; the record is written again
  // once all are done. Once abandoned it makes no further change and
  // drops the routes it did not try.
  void apply(std::vector<Change>& changes);
  // Puts each target's route where the table wants it (a heal's work);
  // whether some address of the line's server is reached outside the
  // tunnel now, when any is listed.
  struct Pass {
    bool lineServerListed = false;
    bool lineServerOutside = false;
    std::string lineServer;  // its first address
  };
  Pass pass(const std::vector<KernelRoute>& table);
  // Drops from the list the routes of `host` that the table no longer
  // has (the kernel took them away with their link); whether any went.
  bool forgetGone(const IpNetwork& host, const std::optional<ExcludeRoute>& current);
  // Records the routes, then publishes their networks.
  void writeRecord();
  void publish();

  std::vector<Target> targets_;
  bool ipv6_;
  Hooks hooks_;
  platform::ProcessRunner& runner_;
  unsigned tunnel_ = 0;
  std::vector<ExcludeRoute> routes_;  // in place, or perhaps still
  std::optional<Clock::time_point> lineServerMissing_;
  bool failed_ = false;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> applying_{false};  // apply() is making its changes
  mutable platform::Mutex mutex_;
  std::vector<std::string> networks_ VANDREL_GUARDED_BY(mutex_);
};

}  // namespace vandrel::daemon
