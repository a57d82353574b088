#include "daemon/tunnel.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "daemon/event_loop.h"
#include "daemon/line_sockets.h"
#include "daemon/relay_main.h"
#include "daemon/relay_packet.h"
#include "daemon/resolver.h"
#include "daemon/route_watch.h"
#include "daemon/routes.h"
#include "daemon/tun_steering.h"
#include "daemon/tunnel_exclusions.h"
#include "daemon/tunnel_record.h"
#include "platform/file_io.h"

namespace vandrel::daemon {
namespace {

using platform::Result;
using platform::UniqueFd;
using namespace std::chrono_literals;

// The interface's IPv6 side, of the daemon's choosing (a unique local
// network): the interface's own address and the relay's fake peer.
constexpr std::string_view kTun6Address = "fd76:616e:6472:656c::2";
constexpr std::string_view kTun6Peer = "fd76:616e:6472:656c::1";
constexpr int kTun6Prefix = 64;
// Two halves of each address space: more specific than any default route,
// which stays as it was.
constexpr std::string_view kTunRoutes4[] = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr std::string_view kTunRoutes6[] = {"::/1", "8000::/1"};
constexpr auto kResolveTimeout = 5s;
constexpr int kListenBacklog = 1024;
// Queues of the interface, at most: one for each core the daemon may use.
constexpr std::size_t kMostQueues = 4;

platform::Error tunnelError(int code, const std::string& message) {
  return platform::Error{"vandrel.daemon.tunnel", code, message};
}

bool ipv6Available() {
  struct stat st {};
  return ::stat("/proc/sys/net/ipv6/conf/all", &st) == 0;
}

// The interface's queues: the relay reads each on a thread of its own, and
// the kernel keeps each flow on one of them (by a hash of its addresses
// and ports), so that many flows are carried on as many cores.
Result<std::vector<UniqueFd>> openTun(const std::string& name, std::size_t queues) {
  std::vector<UniqueFd> opened;
  for (std::size_t i = 0; i < queues; ++i) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) {
      return tunnelError(errno, std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // A virtio-net header with each packet lets the kernel hand over large
    // TCP segments with their checksum left to finish: far fewer packets.
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
      return tunnelError(errno,
                         "cannot create the TUN interface " + name + ": " + std::strerror(errno));
    }
    int headerSize = static_cast<int>(relay::kVnetHeaderSize);
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &headerSize) != 0 ||
        ::ioctl(fd.get(), TUNSETOFFLOAD, offloads) != 0) {
      return tunnelError(errno,
                         "cannot set up the TUN interface " + name + ": " + std::strerror(errno));
    }
    opened.push_back(std::move(fd));
  }
  return opened;
}

// A listener on the interface's own address, reachable only through it.
Result<UniqueFd> listenOn(const std::string& device, const IpAddress& address) {
  UniqueFd fd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  sockaddr_storage where{};
  if (address.family == AF_INET) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&where);
    in4->sin_family = AF_INET;
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  const int on = 1;
  if (!fd ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size())) != 0 ||
      (address.family == AF_INET6 &&
       ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), length) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return tunnelError(errno, "cannot listen on " + address.text() + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

struct Tunnel::Impl {
  TunSettings settings;
  Supervisor& supervisor;
  const StateFiles& state;
  Options options;
  std::function<void(std::string_view)> log;
  platform::ProcessRunner& runner = platform::ProcessRunner::system();
  std::vector<UniqueFd> tun;  // its queues
  UniqueFd relayReport;  // the relay's lines about flows it dropped
  // Read by the route watch's thread too; a restart changes it.
  std::atomic<pid_t> relay{0};
  bool ipv6 = false;
  TunnelRecord record;  // what is added, as far as it is known to be ours
  std::unique_ptr<TunnelExclusions> exclusions;
  std::unique_ptr<RouteWatch> watch;  // keeps the exclusions whole while the tunnel runs
  bool stopped = false;

  Impl(TunSettings s, Supervisor& sup, const StateFiles& st, Options o,
       std::function<void(std::string_view)> l)
      : settings(std::move(s)),
        supervisor(sup),
        state(st),
        options(std::move(o)),
        log(std::move(l)) {
    record.link = settings.name;
  }

  Result<void> writeRecord() const { return state.write(kTunnelRecord, record.format()); }

  // The daemon's own program as a child: the relay, the resolver.
  ChildSpec ownProgram() const {
    ChildSpec spec;
    spec.executable = options.selfExecutable;
    spec.executableFd = options.selfExecutableFd;
    spec.environment = {"PATH=/usr/bin:/bin"};
    return spec;
  }

  // The addresses of the exclude list, each once; the line's server's
  // marked.
  Result<std::vector<TunnelExclusions::Target>> excludedAddresses();
  Result<void> addExcludeRoutes();
  Result<void> openInterface();
  Result<void> configureInterface();
  Result<void> startRelay();
  void steerQueues(const std::vector<UniqueFd>& listeners);
  Result<void> routeIntoTunnel();
  Result<void> watchRoutes();
  // Ends the line's client's connections to its server that were made
  // from an address `device` does not hold: along a path that is gone, or
  // through the tunnel while the route was missing.
  void endStranded(const IpAddress& server, const std::string& device);
  void stop();
};

Result<std::vector<TunnelExclusions::Target>> Tunnel::Impl::excludedAddresses() {
  std::vector<TunnelExclusions::Target> addresses;
  // Each address once; the line's server's stays marked as such when
  // an ordinary entry lists it too.
  const auto add = [&](const IpAddress& address, bool lineServer) {
    const auto earlier = std::find_if(addresses.begin(), addresses.end(),
                                      [&](const auto& a) { return a.address == address; });
    if (earlier == addresses.end()) {
      addresses.push_back({address, lineServer});
    } else {
      earlier->lineServer = earlier->lineServer || lineServer;
    }
  };
  std::vector<std::string> names;
  std::vector<bool> lineServerNames;
  for (const auto& entry : settings.exclude) {
    if (entry.address) {
      add(*entry.address, entry.lineServer);
    } else {
      names.push_back(entry.hostName);
      lineServerNames.push_back(entry.lineServer);
    }
  }
  auto resolved = resolveNames(supervisor, ownProgram(), names, kResolveTimeout);
  if (!resolved) {
    const bool needed =
        std::find(lineServerNames.begin(), lineServerNames.end(), true) != lineServerNames.end();
    if (needed) return resolved.error();
    log("exclude: host names not looked up: " + resolved.error().message);
    resolved = std::vector<std::vector<IpAddress>>(names.size());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& found = resolved.value()[i];
    if (found.empty()) {
      if (lineServerNames[i]) {
        return tunnelError(ENOENT, "the line's server " + names[i] +
                                       " cannot be kept out of the tunnel: the name did not "
                                       "resolve within " +
                                       std::to_string(kResolveTimeout.count()) + " s");
      }
      log("exclude " + names[i] + ": the name did not resolve; left out");
      continue;
    }
    for (const auto& address : found) add(address, lineServerNames[i]);
  }
  return addresses;
}

Result<void> Tunnel::Impl::addExcludeRoutes() {
  auto addresses = excludedAddresses();
  if (!addresses) return addresses.error();
  TunnelExclusions::Hooks hooks;
  hooks.record = [this](const std::vector<ExcludeRoute>& routes) {
    record.routes = routes;
    return writeRecord();
  };
  hooks.log = log;
  hooks.failed = [this](std::string reason) {
    log("the tunnel cannot be kept: " + reason);
    if (options.failed) options.failed(std::move(reason));
  };
  hooks.lineServerPath = [this](const IpAddress& server, const std::string& device) {
    endStranded(server, device);
  };
  exclusions = std::make_unique<TunnelExclusions>(std::move(addresses.value()), ipv6,
                                                  std::move(hooks), runner);
  return exclusions->establish();
}

Result<void> Tunnel::Impl::openInterface() {
  auto opened = openTun(settings.name, loopCount(kMostQueues));
  if (!opened) return opened.error();
  tun = std::move(opened.value());
  record.index = interfaceIndex(settings.name);
  exclusions->setTunnelDevice(record.index);
  return writeRecord();
}

Result<void> Tunnel::Impl::configureInterface() {
  const std::string& name = settings.name;
  auto step =
      runIp(runner, {"link", "set", "dev", name, "mtu", std::to_string(settings.mtu), "up"});
  if (!step) return step.error();
  step =
      runIp(runner, {"address", "add",
                     settings.address.text() + "/" + std::to_string(settings.prefix), "dev", name});
  if (!step) return step.error();
  if (!ipv6) return platform::success();
  const std::string disable = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
  UniqueFd sysctl(::open(disable.c_str(), O_WRONLY | O_CLOEXEC));
  if (!sysctl || !platform::writeAll(sysctl.get(), "0")) {
    return tunnelError(errno, "cannot enable IPv6 on " + name);
  }
  step = runIp(runner, {"-6", "address", "add",
                        std::string(kTun6Address) + "/" + std::to_string(kTun6Prefix), "dev", name,
                        "nodad"});
  if (!step) return step.error();
  return platform::success();
}

Result<void> Tunnel::Impl::startRelay() {
  ChildSpec spec = ownProgram();
  spec.name = "tun relay";
  spec.argv = {"Vandrel-server-daemon", std::string(kRelayFlag), "tun4=" + settings.address.text(),
               "peer4=" + settings.gateway.text(),
               "socks=" + platform::hostPort(settings.socks.address, settings.socks.port)};
  if (ipv6) {
    spec.argv.push_back("tun6=" + std::string(kTun6Address));
    spec.argv.push_back("peer6=" + std::string(kTun6Peer));
  }
  // Each queue's flows go to listeners of its own, so that the thread
  // that reads a flow's packets is the one that takes its connection.
  std::vector<UniqueFd> listeners;
  std::string more;
  for (std::size_t i = 0; i < tun.size(); ++i) {
    std::string queue = std::to_string(3 + spec.fds.size());
    spec.fds.push_back(tun[i].get());
    for (const IpAddress& address :
         ipv6 ? std::vector<IpAddress>{settings.address, *IpAddress::parse(kTun6Address)}
              : std::vector<IpAddress>{settings.address}) {
      auto listening = listenOn(settings.name, address);
      if (!listening) return listening.error();
      queue += ":" + std::to_string(3 + spec.fds.size());
      spec.fds.push_back(listening.value().get());
      listeners.push_back(std::move(listening.value()));
    }
    // The first queue's descriptors are 3, 4 (and 5); the others are named.
    if (i > 0) more += (more.empty() ? "" : ",") + queue;
  }
  if (!more.empty()) spec.argv.push_back("queues=" + more);
  if (tun.size() > 1) steerQueues(listeners);
  int report[2];
  if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
    return tunnelError(errno, std::string("no pipe for the relay: ") + std::strerror(errno));
  }
  relayReport.reset(report[0]);
  UniqueFd reportEnd(report[1]);
  spec.argv.push_back("report=" + std::to_string(3 + spec.fds.size()));
  spec.fds.push_back(reportEnd.get());
  auto started = supervisor.start(spec);
  if (!started) return started.error();
  relay = started.value();
  return platform::success();
}

void Tunnel::Impl::steerQueues(const std::vector<UniqueFd>& listeners) {
  // The listeners go queue by queue: each queue's IPv4 one, then its IPv6
  // one (see startRelay).
  std::vector<SteeredAddress> steered;
  steered.push_back({settings.address, {}});
  if (ipv6) steered.push_back({*IpAddress::parse(kTun6Address), {}});
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const int family = i % steered.size() == 0 ? AF_INET : AF_INET6;
    steered[i % steered.size()].ports.push_back(listenerPort(listeners[i].get(), family));
  }
  // Without it every flow still goes through, a little slower.
  if (auto done = steerTunQueues(tun.front().get(), steered); !done) log(done.error().message);
}

Result<void> Tunnel::Impl::routeIntoTunnel() {
  for (const auto route : kTunRoutes4) {
    auto added = runIp(runner, {"route", "add", std::string(route), "proto",
                                std::to_string(kRouteProtocol), "dev", settings.name});
    if (!added) return added.error();
  }
  if (!ipv6) return platform::success();
  for (const auto route : kTunRoutes6) {
    auto added = runIp(runner, {"-6", "route", "add", std::string(route), "proto",
                                std::to_string(kRouteProtocol), "dev", settings.name});
    if (!added) return added.error();
  }
  return platform::success();
}

void Tunnel::Impl::endStranded(const IpAddress& server, const std::string& device) {
  // The account is the configured one, never read from a process: a pid
  // may have gone to another program, whose connections are not ours to end.
  const auto owner = options.lineClientUid;
  if (!owner || *owner == 0) return;
  auto ended = endStrandedConnections(server, *owner, interfaceAddresses(device));
  if (!ended) {
    log("the line's connections along another path are left to time out: " +
        ended.error().message);
  } else if (ended.value() > 0) {
    log("ended " + std::to_string(ended.value()) +
        " connections of the line's client made along another path");
  }
}

Result<void> Tunnel::Impl::watchRoutes() {
  watch = std::make_unique<RouteWatch>(
      [this] { return exclusions->heal(RouteWatch::Clock::now()); }, log);
  return watch->start();
}

void Tunnel::Impl::stop() {
  if (stopped) return;
  stopped = true;
  // Nothing is put back once the tunnel goes: a heal under way ends
  // before its next change rather than make them all first.
  if (exclusions && exclusions->abandon()) {
    log("exclude routes: the stop waits for the change under way, not for the rest");
  }
  if (watch) watch->stop();
  if (relay != 0) supervisor.stop(relay, 0ms);
  // The interface (and every route through it) goes with its last descriptor.
  tun.clear();
  TunnelRecord left;
  if (record.index != 0 && interfaceIndex(settings.name) == record.index &&
      isTunInterface(settings.name)) {
    // It may still go by itself in between, as the relay's end releases it.
    if (auto deleted = runIp(runner, {"link", "delete", settings.name});
        !deleted && interfaceIndex(settings.name) == record.index) {
      log(deleted.error().message);
      left.link = record.link;
      left.index = record.index;
    }
  }
  if (exclusions) left.routes = exclusions->removeAll();
  // What could not be removed stays recorded for "-clear".
  record = std::move(left);
  if (record.format().empty()) {
    state.remove(kTunnelRecord);
  } else if (auto kept = writeRecord(); !kept) {
    log(kept.error().message);
  }
  log("tunnel " + settings.name + " removed");
}

Result<std::unique_ptr<Tunnel>> Tunnel::start(const TunSettings& settings, Supervisor& supervisor,
                                              const StateFiles& state, const Options& options,
                                              std::function<void(std::string_view)> log) {
  if (interfaceIndex(settings.name) != 0) {
    return tunnelError(EEXIST, "an interface named " + settings.name + " exists already");
  }
  auto impl = std::make_unique<Impl>(settings, supervisor, state, options, std::move(log));
  impl->ipv6 = ipv6Available();
  std::unique_ptr<Tunnel> tunnel(new Tunnel(std::move(impl)));
  Impl& t = *tunnel->impl_;
  // Written before anything changes: a kill at any step leaves the record.
  Result<void> done = t.writeRecord();
  if (done) done = t.addExcludeRoutes();
  if (done) done = t.openInterface();
  if (done) done = t.configureInterface();
  if (done) done = t.startRelay();
  if (done) done = t.routeIntoTunnel();
  if (done) done = t.watchRoutes();
  if (!done) {
    t.stop();
    return done.error();
  }
  t.log("tunnel " + settings.name + " up with " + std::to_string(t.exclusions->networks().size()) +
        " exclude routes");
  return tunnel;
}

Tunnel::Tunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tunnel::~Tunnel() { impl_->stop(); }

void Tunnel::stop() { impl_->stop(); }

std::vector<std::string> Tunnel::excludeRoutes() const {
  return impl_->exclusions ? impl_->exclusions->networks() : std::vector<std::string>();
}

ExcludeEntry Tunnel::lineServerEntry(const std::string& server) {
  ExcludeEntry entry;
  entry.lineServer = true;
  if (auto address = IpAddress::parse(server)) {
    entry.address = *address;
  } else {
    entry.hostName = server;
  }
  return entry;
}

bool Tunnel::sameInterface(const TunSettings& settings) const {
  const TunSettings& own = impl_->settings;
  return settings.name == own.name && settings.address == own.address &&
         settings.prefix == own.prefix && settings.gateway == own.gateway &&
         settings.mtu == own.mtu && settings.socks.address == own.socks.address &&
         settings.socks.port == own.socks.port;
}

Result<void> Tunnel::exclude(std::vector<ExcludeEntry> exclude) {
  Impl& t = *impl_;
  if (t.stopped) return tunnelError(ESRCH, "the tunnel is stopped");
  // The targets change on this thread alone: the watch waits, and heals
  // whatever happened meanwhile as it starts again.
  if (t.watch) t.watch->stop();
  t.settings.exclude = std::move(exclude);
  auto addresses = t.excludedAddresses();
  Result<void> done = platform::success();
  if (!addresses) {
    done = addresses.error();
  } else {
    done = t.exclusions->retarget(std::move(addresses.value()));
  }
  auto watching = t.watchRoutes();
  if (!done) return done;
  if (!watching) return watching.error();
  t.log("tunnel " + t.settings.name + " kept with " +
        std::to_string(t.exclusions->networks().size()) + " exclude routes");
  return platform::success();
}

Result<void> Tunnel::keepOut(const std::string& server) {
  std::vector<ExcludeEntry> entries = impl_->settings.exclude;
  entries.push_back(lineServerEntry(server));
  return exclude(std::move(entries));
}

pid_t Tunnel::relayPid() const { return impl_->relay; }

std::optional<std::string> Tunnel::takeRelayReport() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(impl_->relayReport.get(), buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The last whole line: the latest count.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  const auto start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

Result<void> Tunnel::restartRelay() {
  if (impl_->stopped) return tunnelError(ESRCH, "the tunnel is stopped");
  if (impl_->relay != 0 && impl_->supervisor.running(impl_->relay)) return platform::success();
  if (impl_->relay != 0) (void)impl_->supervisor.takeEnded(impl_->relay);
  impl_->relay = 0;
  return impl_->startRelay();
}

std::optional<std::string> Tunnel::takeEnded() {
  if (impl_->relay == 0 || impl_->supervisor.running(impl_->relay)) return std::nullopt;
  return impl_->supervisor.takeEnded(impl_->relay);
}

}  // namespace vandrel::daemon
