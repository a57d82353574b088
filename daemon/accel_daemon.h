#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/connection_health.h"
#include "daemon/requests.h"
#include "daemon/state_files.h"
#include "daemon/supervisor.h"
#include "platform/file_io.h"
#include "platform/socket_owner.h"
#include "platform/sync.h"

// What the daemon does for each method the application calls: one handler
// per method, each checking its request into typed settings first. Calls
// run one at a time (they start and stop the same children and routes).
namespace vandrel::daemon {

// Texts the application looks for in Error.
inline constexpr std::string_view kAlreadyRunning = "already running";
inline constexpr std::string_view kNotRunning = "not running";

// The answer's Success and Error (and GetExcludeRoute's list).
struct Answer {
  bool success = true;
  std::string error;
  std::vector<std::string> exclude;

  static Answer ok() { return {}; }
  static Answer failure(std::string error) { return {false, std::move(error), {}}; }
};

// A loopback TCP endpoint of the daemon's components.
struct Endpoint {
  IpAddress address;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
  platform::TcpEndpoint tcp() const;
};

// `error` of a hold or a listener on `endpoint`; when another program
// listens there, "HOST:PORT is held by another program (pid N (uid U)
// listens there)" instead.
platform::Error heldByAnother(const Endpoint& endpoint, const platform::Error& error);

class Tunnel;
class ChildProbe;
class LoopbackGuard;
class PacServer;
class ProxyFront;
class DesktopProxy;
struct DesktopUser;
struct SavedProxy;

class AccelDaemon {
 public:
  struct Options {
    // The daemon's own executable, by name: the TUN relay runs as a child
    // of it (from a descriptor of the running program).
    std::string selfExecutable;
    // The account the children run as (the helper configuration's
    // children_user).
    std::string childrenUser;
    std::string stateDirectory = std::string(kStateDirectory);
    // How long a started component may take to listen.
    std::chrono::milliseconds startTimeout{8000};
    // Hears each change of the connection's health (see ConnectionHealth).
    ConnectionHealth::Report healthReport;
  };

  // A part of the running connection that ends by itself (ss-local with
  // its plugin, privoxy, the TUN relay, the proxy script server's thread)
  // is started again on the same endpoint, which stays held meanwhile,
  // with the settings it was started with (kept in memory only), at most
  // kMaxRestarts times within kRestartWindow; past that, or when it cannot
  // start, the connection fails with how it ended.
  static constexpr std::size_t kMaxRestarts = 3;
  static constexpr std::chrono::seconds kRestartWindow{60};

  AccelDaemon(Options options, std::function<void(std::string_view)> log);
  // Puts the desktop proxy back and stops what runs.
  ~AccelDaemon();
  AccelDaemon(const AccelDaemon&) = delete;
  AccelDaemon& operator=(const AccelDaemon&) = delete;

  // A line changes in the same mode: a stop with `lineFollows` ends the
  // line's own process (ss-local, privoxy) but leaves in place what points
  // the network at the line (the desktop's proxy setting with the
  // endpoints it names, the TUN interface with its routes and relay, the
  // SOCKS5 endpoint held and guarded), which refuses or holds traffic
  // while no line serves: nothing goes direct between two lines. The next
  // start of the same thing takes it over (parked, below); what none takes
  // over within kParkBound is put back as a plain stop puts it back. A
  // stop without `lineFollows` puts back at once, parked or not.
  static constexpr std::chrono::seconds kParkBound{60};

  Answer startSs(const SsRequest& request);
  Answer stopSs(bool lineFollows = false);
  Answer startHttpProxy(const HttpProxyRequest& request);
  Answer stopHttpProxy(bool lineFollows = false);
  // `caller` is whose desktop proxy changes.
  Answer setSystemProxy(const SystemProxyRequest& request, uid_t caller);
  Answer stopSystemProxy(const StopSystemProxyRequest& request, bool lineFollows = false);
  Answer startTun2socks(const TunRequest& request);
  Answer stopTun2socks(bool lineFollows = false);
  Answer getExcludeRoute();

  // Where the parts of a running connection say that it failed.
  ConnectionHealth& health() { return health_; }

 private:
  using Clock = std::chrono::steady_clock;
  // When a part was started again, the latest kMaxRestarts.
  using Restarts = std::deque<Clock::time_point>;

  // A supervised child behind one item ("ss", "http proxy").
  struct ChildItem {
    explicit ChildItem(std::string name) : item(std::move(name)) {}
    std::string item;
    pid_t pid = 0;
    std::string server;  // the line's server, for ss
    std::optional<Endpoint> listens;  // where the http proxy serves
    int internalPort = 0;             // privoxy's own port behind the daemon's, at its latest start
    // The endpoint the child serves, held for the children's account for
    // as long as the item is started (ss: the SOCKS5 endpoint, which the
    // HTTP proxy and the relay name): while the child dies and starts
    // again, no other account can take it.
    platform::UniqueFd hold;
    // ss: its UDP relay's endpoint, held the same way.
    platform::UniqueFd udpHold;
    Restarts restarts;
  };
  class Watch;
  // What stops with a line following left in place, until a start takes
  // it over or `until` passes.
  struct Parked {
    bool tunnel = false;     // tunnel_, its relay failing closed meanwhile
    bool httpFront = false;  // httpFront_ without a target: 503 meanwhile
    bool desktop = false;    // the desktop's setting, its endpoints and record
    // ss's SOCKS5 endpoint (TCP and UDP), held and guarded for the next
    // ss-local.
    std::optional<int> ssPort;
    platform::UniqueFd ssHold;
    platform::UniqueFd ssUdpHold;
    Clock::time_point until;
    bool any() const { return tunnel || httpFront || desktop || ssPort; }
  };
  // A stop with a line following left something parked: (re)arms the bound.
  void parkLocked() VANDREL_REQUIRES(mutex_);
  // On the watch thread: what is still parked once the bound has passed
  // goes back.
  void parkExpired();
  // Puts back everything parked, as plain stops do.
  void putBackParkedLocked() VANDREL_REQUIRES(mutex_);
  // ss's parked endpoint, no longer wanted.
  void releaseParkedSsLocked() VANDREL_REQUIRES(mutex_);
  // SetSystemProxy over a parked setting: the new settings applied over it,
  // the record of what to put back kept as it was before the first line.
  // Nothing when the parked setting was another user's and went back
  // (the start then goes on as a fresh one).
  std::optional<Answer> adoptDesktopLocked(const SystemProxySettings& settings, uid_t caller)
      VANDREL_REQUIRES(mutex_);
  // The proxy script server for `settings`, taking the place of the one
  // running (the same listener when it serves the same port).
  Answer servePacLocked(const SystemProxySettings& settings) VANDREL_REQUIRES(mutex_);
  // Before a start: "<item> already running", or how its child ended since
  // (the item is then idle again); nothing when the start may go ahead.
  std::optional<std::string> blockedStart(ChildItem& item) VANDREL_REQUIRES(mutex_);
  Answer stopChild(ChildItem& item) VANDREL_REQUIRES(mutex_);
  // `udp`: it must also have a UDP socket bound to `port` (ss-local's relay).
  Answer startChild(ChildItem& item, ChildSpec spec, int port, bool withHelper, bool udp = false)
      VANDREL_REQUIRES(mutex_);
  // ss-local and privoxy with their settings, at a start and at a restart.
  Answer launchSsLocked() VANDREL_REQUIRES(mutex_);
  Answer launchHttpProxyLocked() VANDREL_REQUIRES(mutex_);
  // A part ended by itself because of `why`: starts it again with
  // `launch` while `restarts` allows, else fails the connection.
  void restartLocked(Restarts& restarts, std::string why, const std::function<Answer()>& launch)
      VANDREL_REQUIRES(mutex_);
  // A hold of `endpoint` for the children's account (see ChildItem::hold);
  // an empty one when that account is unknown (no child starts then
  // anyway). An error names who listens there when another program does.
  platform::Result<platform::UniqueFd> holdForChildren(const Endpoint& endpoint);
  // The same for UDP at `endpoint`; an error names who else has a socket
  // there ("127.0.0.1:9090/udp is held by pid N (uid U)").
  platform::Result<platform::UniqueFd> holdUdpForChildren(const Endpoint& endpoint);
  // Keeps other accounts away from every port the children serve or are
  // about to serve (see LoopbackGuard); a failure is the start's.
  Answer guardLocked() VANDREL_REQUIRES(mutex_);
  // Rewrites the record of running children that "-clear" reads.
  void recordChildren() VANDREL_REQUIRES(mutex_);
  Answer stopSystemProxyLocked() VANDREL_REQUIRES(mutex_);
  Answer stopTunnelLocked() VANDREL_REQUIRES(mutex_);
  // Once the connection has failed, the next start or stop ends what is
  // left of it and begins a new story: the reason, or nothing when the
  // connection has not failed.
  std::optional<std::string> endFailedLocked() VANDREL_REQUIRES(mutex_);
  // A stop's own answer, once the connection has failed: an item that is
  // gone says why, and what is left of the connection ends.
  Answer afterStopLocked(Answer answer) VANDREL_REQUIRES(mutex_);

  // The desktop proxy setting never points at a port that no process of
  // ours holds, where a stranger could take the desktop's traffic: while
  // it is applied, a socket of root's holds that endpoint (the daemon's own
  // listener serves beside it while the http proxy is started). A part
  // that dies leaves it as it is (its requests fail, none goes direct);
  // once the HTTP proxy or the SOCKS5 client behind it is stopped, the
  // setting is put back at once.
  // Puts the desktop setting back because of `why`; the next
  // StopSystemProxy says so.
  void putDesktopBackLocked(const std::string& why) VANDREL_REQUIRES(mutex_);
  // The setting is back (or its record gone): nothing of it is left.
  void forgetDesktopLocked() VANDREL_REQUIRES(mutex_);
  // Runs `job` on the watch thread (dropped once the daemon is ending);
  // at `at` at the earliest.
  void onWatchThread(std::function<void()> job);
  void onWatchThreadAt(Clock::time_point at, std::function<void()> job);
  // On the watch thread.
  void childEnded(pid_t pid, const std::string& report);
  void pacServerFailed(std::uint64_t generation, const std::string& reason);

  Options options_;
  std::function<void(std::string_view)> log_;
  ConnectionHealth health_;
  platform::UniqueFd self_;  // the executable the relay runs
  StateFiles state_;
  // Hands the news of ended children and a failed proxy script server on
  // to a thread that may wait for mutex_; outlives the supervisor.
  std::unique_ptr<Watch> watch_;
  Supervisor supervisor_;
  platform::Mutex mutex_;
  ChildItem ss_ VANDREL_GUARDED_BY(mutex_){"ss"};
  ChildItem httpProxy_ VANDREL_GUARDED_BY(mutex_){"http proxy"};
  // What each was started with, for a restart.
  std::optional<SsSettings> ssSettings_ VANDREL_GUARDED_BY(mutex_);
  std::optional<HttpProxySettings> httpProxySettings_ VANDREL_GUARDED_BY(mutex_);
  Restarts relayRestarts_ VANDREL_GUARDED_BY(mutex_);
  Restarts pacRestarts_ VANDREL_GUARDED_BY(mutex_);
  std::unique_ptr<DesktopProxy> desktop_;
  std::unique_ptr<PacServer> pacServer_ VANDREL_GUARDED_BY(mutex_);
  // Counts the proxy script servers started.
  std::uint64_t pacGeneration_ VANDREL_GUARDED_BY(mutex_) = 0;
  // The HTTP proxy's endpoint, served by the daemon itself and handed on
  // to privoxy on an endpoint of its own, while the http proxy is started.
  std::unique_ptr<ProxyFront> httpFront_ VANDREL_GUARDED_BY(mutex_);
  bool systemProxySet_ VANDREL_GUARDED_BY(mutex_) = false;
  // Where the desktop's proxy setting points while it is applied, and our
  // hold of it.
  std::optional<Endpoint> desktopEndpoint_ VANDREL_GUARDED_BY(mutex_);
  platform::UniqueFd desktopEndpointHold_ VANDREL_GUARDED_BY(mutex_);
  // Why the setting was put back before anyone asked, for the next stop.
  std::optional<std::string> desktopPutBack_ VANDREL_GUARDED_BY(mutex_);
  std::unique_ptr<Tunnel> tunnel_ VANDREL_GUARDED_BY(mutex_);
  Parked parked_ VANDREL_GUARDED_BY(mutex_);
  // None while the children's account is unknown (no child starts then).
  std::unique_ptr<LoopbackGuard> guard_ VANDREL_GUARDED_BY(mutex_);
  // Asks the running children whether they serve; its thread reads the
  // items above under mutex_, so it goes first.
  std::unique_ptr<ChildProbe> probe_;
};

}  // namespace vandrel::daemon
