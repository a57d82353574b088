// The TUN relay: the daemon's own executable started as its child, as the
// unprivileged user, with descriptor 3 a queue of the TUN interface, 4 the
// listener its flows go to on the interface's IPv4 address and, with
// tun6=, 5 the one on its IPv6 address; with queues=, more queues of the
// same interface, each with listeners of its own ("TUN:LISTENER4" or, with
// tun6=, "TUN:LISTENER4:LISTENER6", separated by commas), each served by a
// thread of its own; with report=FD, a pipe on which it tells the daemon
// of flows it dropped because the line's client no longer holds the SOCKS5
// endpoint (only an endpoint held by the relay's own account, the
// children's, is used).
//
//   Vandrel-server-daemon --tun-relay tun4=ADDR peer4=ADDR socks=127.0.0.1:PORT
//                         [tun6=ADDR peer6=ADDR] [queues=Q,Q,...] [report=FD]

#include "daemon/relay_main.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/event_loop.h"
#include "daemon/relay_engine.h"
#include "daemon/relay_limits.h"
#include "daemon/relay_tcp.h"
#include "daemon/relay_udp.h"
#include "platform/process.h"

namespace vandrel::daemon {
namespace {

constexpr int kTunFd = 3;
constexpr int kListener4Fd = 4;
constexpr int kListener6Fd = 5;

void say(std::string_view line) {
  const std::string text = "tun relay: " + std::string(line) + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

int usage(const std::string& why) {
  say("bad arguments: " + why);
  return 2;
}

// The descriptor number `text` names, from `first` on (past the fixed
// ones); -1 otherwise.
int descriptorNumber(const std::string& text, int first) {
  try {
    std::size_t used = 0;
    const int fd = std::stoi(text, &used);
    return used == text.size() && fd >= first ? fd : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// The descriptor named by `text` when it is an open pipe, made
// non-blocking; -1 otherwise.
int pipeDescriptor(const std::string& text, int first) {
  const int fd = descriptorNumber(text, first);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return fd;
}

// The name of the TUN interface whose queue `fd` is; empty when it is none.
std::string tunName(int fd) {
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) != 0 || !(request.ifr_flags & IFF_TUN)) return "";
  return std::string(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
}

// A queue of the interface with the listeners its flows go to.
struct Queue {
  int tun = -1;
  int listener4 = -1;
  int listener6 = -1;  // with tun6= only
  std::uint16_t port4 = 0, port6 = 0;
};

// The queue of descriptors "TUN:LISTENER4[:LISTENER6]" (numbers from
// `first` on), each what it should be; nothing otherwise.
std::optional<Queue> parseQueue(const std::string& text, int first, bool ipv6,
                                const std::string& interface) {
  std::vector<int> fds;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    fds.push_back(descriptorNumber(text.substr(start, colon - start), first));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (fds.size() != (ipv6 ? 3u : 2u) || tunName(fds[0]) != interface) return std::nullopt;
  Queue queue{fds[0], fds[1], ipv6 ? fds[2] : -1};
  queue.port4 = listenerPort(queue.listener4, AF_INET);
  if (ipv6) queue.port6 = listenerPort(queue.listener6, AF_INET6);
  if (queue.port4 == 0 || (ipv6 && queue.port6 == 0)) return std::nullopt;
  return queue;
}

// The queues after the first, "Q,Q,...".
std::optional<std::vector<Queue>> parseQueues(const std::string& text, int first, bool ipv6,
                                              const std::string& interface) {
  std::vector<Queue> queues;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const auto queue = parseQueue(text.substr(start, comma - start), first, ipv6, interface);
    if (!queue) return std::nullopt;
    queues.push_back(*queue);
    if (comma == std::string::npos) return queues;
    start = comma + 1;
  }
}

bool makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Relay {
  std::vector<Queue> queues;
  IpAddress tun4, peer4;
  std::optional<IpAddress> tun6, peer6;
  relay::SocksServer server;
  std::string socksText;
  int reportFd = -1;
};

// An event loop for each queue: its packets, and the connections of the
// flows that come through it. Runs until the relay ends (a queue that
// fails ends it).
int serve(const Relay& relay) {
  platform::ignoreSigpipe();
  // Six descriptors for every TCP connection: the soft limit a service
  // starts with would stop new connections after a few hundred.
  const std::size_t descriptors = relay::raiseDescriptorLimit();
  const int reportFd = relay.reportFd;
  const auto report = [reportFd](std::string_view line) {
    say(line);
    if (reportFd < 0) return;
    const std::string text = std::string(line) + "\n";
    (void)!::write(reportFd, text.data(), text.size());  // never blocks: a full pipe loses it
  };
  relay::RelayRefusals refusals(say, report);
  refusals.start();
  relay::UdpRelay udp(
      relay.server,
      [](const std::vector<std::uint8_t>& packet) {
        relay::TunEngine::writePacket(kTunFd, packet);
      },
      say, refusals);
  if (auto started = udp.start(); !started) {
    say("cannot relay UDP: " + started.error().message);
    return 1;
  }
  relay::TunSide v4{relay.tun4, relay.peer4, 0, {}};
  std::optional<relay::TunSide> v6;
  if (relay.tun6) v6 = relay::TunSide{*relay.tun6, *relay.peer6, 0, {}};
  for (const Queue& queue : relay.queues) {
    v4.listenerPorts.push_back(queue.port4);
    if (v6) v6->listenerPorts.push_back(queue.port6);
  }
  relay::TcpFlows flows;
  relay::TcpRelay tcp(flows, relay.server, descriptors, say, refusals);
  std::vector<std::unique_ptr<relay::RelayLoop>> loops;
  std::vector<std::unique_ptr<relay::TunEngine>> engines;
  for (const Queue& queue : relay.queues) {
    loops.push_back(std::make_unique<relay::RelayLoop>());
    relay::RelayLoop* at = loops.back().get();
    if (auto started = at->loop.start("tun relay"); !started) {
      say("cannot relay TCP: " + started.error().message);
      return 1;
    }
    if (!makeNonBlocking(queue.listener4) || (v6 && !makeNonBlocking(queue.listener6))) {
      say(std::string("cannot set up the listeners: ") + std::strerror(errno));
      return 1;
    }
    tcp.serve(*at, queue.listener4, AF_INET, v4.fakePeer);
    if (v6) tcp.serve(*at, queue.listener6, AF_INET6, v6->fakePeer);
    v4.listenerPort = queue.port4;
    if (v6) v6->listenerPort = queue.port6;
    engines.push_back(std::make_unique<relay::TunEngine>(
        queue.tun, v4, v6, flows, udp, relay.server.owner, say, refusals, at->lookup));
    at->loop.post([engine = engines.back().get(), at] {
      if (!engine->start(at->loop)) {
        say(std::string("cannot read the TUN interface: ") + std::strerror(errno));
        std::_Exit(1);
      }
    });
  }
  say("relaying to SOCKS5 at " + relay.socksText + " held by uid " + std::to_string(::geteuid()) +
      ", at most " + std::to_string(tcp.capacity()) + " TCP connections, on " +
      std::to_string(relay.queues.size()) + (relay.queues.size() == 1 ? " queue" : " queues") +
      " of the interface");
  for (;;) ::pause();
}

}  // namespace

std::uint16_t listenerPort(int fd, int family) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  int listening = 0;
  socklen_t size = sizeof(listening);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != family ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
    return 0;
  }
  return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

int relayMain(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto equals = argument.find('=');
    if (equals == std::string::npos || !values.emplace(argument.substr(0, equals),
                                                       argument.substr(equals + 1)).second) {
      return usage(argument);
    }
  }
  const auto address = [&](const std::string& key, int family) -> std::optional<IpAddress> {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    auto parsed = IpAddress::parse(found->second);
    if (!parsed || parsed->family != family) return std::nullopt;
    return parsed;
  };
  const auto tun4 = address("tun4", AF_INET);
  const auto peer4 = address("peer4", AF_INET);
  const auto tun6 = address("tun6", AF_INET6);
  const auto peer6 = address("peer6", AF_INET6);
  const bool ipv6 = values.count("tun6") != 0;
  auto socks = checkLoopbackEndpoint("socks", values.count("socks") ? values["socks"] : "");
  const std::size_t expected = 3 + (ipv6 ? 2 : 0) + values.count("report") + values.count("queues");
  if (!tun4 || !peer4 || !socks || values.size() != expected || (ipv6 && (!tun6 || !peer6))) {
    return usage(
        "tun4=, peer4=, socks= and optionally tun6= with peer6=, queues= and report= are needed");
  }
  // The descriptors past the first queue's (the IPv6 listener only with tun6=).
  const int firstFree = ipv6 ? kListener6Fd + 1 : kListener6Fd;
  Relay relay;
  relay.tun4 = *tun4;
  relay.peer4 = *peer4;
  relay.tun6 = tun6;
  relay.peer6 = peer6;
  relay.socksText = values["socks"];
  // The line's client runs as the account the relay runs as; a listener
  // on its port held by anyone else is a stranger's.
  relay.server = relay::SocksServer{socks.value(), ::geteuid()};
  const std::string interface = tunName(kTunFd);
  const auto first = parseQueue(std::to_string(kTunFd) + ":" + std::to_string(kListener4Fd) +
                                    (ipv6 ? ":" + std::to_string(kListener6Fd) : ""),
                                kTunFd, ipv6, interface);
  if (interface.empty() || !first) {
    return usage("descriptor 3 must be a queue of a TUN interface, 4 (and 5) its listeners");
  }
  relay.queues.push_back(*first);
  if (const auto found = values.find("queues"); found != values.end()) {
    const auto more = parseQueues(found->second, firstFree, ipv6, interface);
    if (!more) return usage("queues= must name queues of " + interface + " with their listeners");
    relay.queues.insert(relay.queues.end(), more->begin(), more->end());
  }
  if (const auto found = values.find("report"); found != values.end()) {
    relay.reportFd = pipeDescriptor(found->second, firstFree);
    if (relay.reportFd < 0) return usage("report= must name an open pipe");
  }
  return serve(relay);
}

}  // namespace vandrel::daemon
