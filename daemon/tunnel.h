#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/requests.h"
#include "daemon/state_files.h"
#include "daemon/supervisor.h"
#include "platform/result.h"

// The TUN interface that carries the machine's traffic: the interface,
// its addresses and routes, the routes that keep excluded hosts on the
// physical path (the line's server's without fail: the tunnel does not
// start otherwise), following the main table across network changes, and
// the relay child that hands its TCP and UDP flows to the SOCKS5 endpoint.
// Everything it adds to the system is written to the tunnel record first
// (tunnel_record.h), so "-clear" can take it away after a kill.
namespace vandrel::daemon {

class Tunnel {
 public:
  struct Options {
    std::string selfExecutable;  // runs the relay: its name
    int selfExecutableFd = -1;   // and the descriptor it runs from
    std::chrono::milliseconds startTimeout{8000};
    // Hears, on a thread of the tunnel's, why the tunnel cannot be kept
    // (the line's server lost every path outside it).
    std::function<void(std::string)> failed;
    // The account the line's client runs as (the children's): after a
    // network change its connections to the line's server made along
    // another path are ended, and no one else's. None: none are ended.
    std::optional<uid_t> lineClientUid;
  };

  // Sets everything up, or takes back what it did and says what failed.
  static platform::Result<std::unique_ptr<Tunnel>> start(
      const TunSettings& settings, Supervisor& supervisor, const StateFiles& state,
      const Options& options, std::function<void(std::string_view)> log);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Stops the relay, removes the interface (and with it its routes) and the
  // exclude routes, and drops the record (what could not be removed stays
  // in it for "-clear").
  void stop();
  // The entry that keeps the line's server `server` (an address or a
  // host name) out of the tunnel.
  static ExcludeEntry lineServerEntry(const std::string& server);
  // Whether `settings` ask for this tunnel (its interface, addresses, MTU
  // and SOCKS5 endpoint), whatever they exclude: another line can take it
  // over.
  bool sameInterface(const TunSettings& settings) const;
  // The exclusions of `exclude` in place of the ones before, the interface
  // and the relay as they are: routes of addresses no longer listed go, new
  // ones come, the rest stay. What failed otherwise (the line's server
  // cannot be kept outside); what is in place is kept whole meanwhile.
  platform::Result<void> exclude(std::vector<ExcludeEntry> exclude);
  // The exclusions as they are, and the line's server `server` besides:
  // a line's client that starts under a tunnel in place sends there first.
  platform::Result<void> keepOut(const std::string& server);
  // The exclude routes added, as "ADDRESS/32" and "ADDRESS/128".
  std::vector<std::string> excludeRoutes() const;
  pid_t relayPid() const;
  // How the relay ended, once, when it ended by itself.
  std::optional<std::string> takeEnded();
  // Starts the relay again after it ended by itself, on the same interface
  // with the same settings (the flows it carried are gone); what failed
  // otherwise.
  platform::Result<void> restartRelay();
  // The relay's latest line about flows it dropped because the line's
  // client no longer held the SOCKS5 endpoint, once.
  std::optional<std::string> takeRelayReport();

  struct Impl;

 private:
  explicit Tunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vandrel::daemon
