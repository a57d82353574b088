/*
 * Builds the test network with the ip tool and watches what arrives at it. The `Outside`
 * constructor only picks a per-process namespace name. `create()` adds the namespace and the
 * vc0/vo0 veth pair, the addresses and the client's default routes, then waits until no IPv6
 * address in either namespace is tentative. `addSecondNetwork()` adds vc1/vo1 the same way. The
 * destructor deletes only what those calls got as far as making. `Capture` reads every frame on
 * one outside device through a packet socket. A background thread and the
 * `destinations()`/`clear()` calls all drain that socket under one mutex, so no frame is missed.
 */
#include "tests/daemon/topology.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/daemon/test_servers.h"
#include "tests/helper/helper_fixture.h"

namespace vandrel::daemon::testing_support {
namespace {

using helper::testing_support::run;

// Fails both when `runProgram` could not run `ip` and when `ip` exited non-zero. The message
// carries the whole command line, plus `ip`'s stderr or the run error.
testing::AssertionResult ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto out = runProgram(argv);
  if (!out || out.value().exitCode != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    return testing::AssertionFailure()
           << command << "failed: " << (out ? out.value().standardError : out.error().message);
  }
  return testing::AssertionSuccess();
}

// The kernel puts an IPv6 address in place on a worker of its own, also
// where it skips duplicate detection (nodad, loopback): until that worker
// has run, the address is tentative and a bind to it is refused, which a
// busy machine makes last. Done when neither namespace has one left.
testing::AssertionResult ipv6AddressesInPlace(const std::string& outside) {
  const std::vector<std::vector<std::string>> queries = {
      {"ip", "-6", "address", "show", "tentative"},
      {"ip", "-n", outside, "-6", "address", "show", "tentative"}};
  return helper::testing_support::eventually(
      [&] {
        for (const auto& query : queries) {
          auto out = runProgram(query);
          // A query that fails, exits non-zero or prints any tentative address counts as not done
          // yet, and `eventually` asks again.
          if (!out || out.value().exitCode != 0 || !out.value().standardOutput.empty()) return false;
        }
        return true;
      },
      30s, "the IPv6 addresses in place");
}

}  // namespace

bool Addresses::isOutside(const std::string& peer) {
  for (const char* own : {kLine4, kWeb4, kExcluded4, kGateway4, kLine6, kWeb6, kExcluded6,
                          kGateway6, kSecondGateway4, kLanDns4}) {
    if (peer == own) return true;
  }
  return false;
}

Outside::Outside() : name_("vandrel-out-" + std::to_string(::getpid())) {}

Outside::~Outside() {
  // Closes the namespace descriptor first, since while it is open the namespace cannot be removed.
  netns_.reset();
  if (!created_) return;
  // The pair goes at once; a namespace only once nothing holds it any
  // more, and then in the background, with its end of the pair.
  (void)run({"ip", "link", "delete", "vc0"});
  if (second_) (void)run({"ip", "link", "delete", "vc1"});
  (void)run({"ip", "netns", "delete", name_});
}

testing::AssertionResult Outside::create() {
  using A = Addresses;
  if (auto made = ip({"netns", "add", name_}); !made) return made;
  // Set as soon as the namespace exists, so the destructor still removes it if a later step fails.
  created_ = true;
  netns_.reset(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns_) return testing::AssertionFailure() << "cannot open the outside namespace";
  const std::string n = name_;
  // The order matters: the peer end is moved into the namespace as it is made, and the default
  // routes come last, because their gateways must already be reachable on vc0's subnet.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "vc0", "type", "veth", "peer", "name", "vo0", "netns", n},
      {"link", "set", "vc0", "up"},
      {"address", "add", std::string(A::kClient4) + "/24", "dev", "vc0"},
      {"-6", "address", "add", std::string(A::kClient6) + "/64", "dev", "vc0", "nodad"},
      {"-n", n, "link", "set", "lo", "up"},
      {"-n", n, "link", "set", "vo0", "up"},
      {"-n", n, "address", "add", std::string(A::kGateway4) + "/24", "dev", "vo0"},
      {"-n", n, "-6", "address", "add", std::string(A::kGateway6) + "/64", "dev", "vo0", "nodad"},
      {"-n", n, "address", "add", std::string(A::kLine4) + "/32", "dev", "lo"},
      {"-n", n, "address", "add", std::string(A::kWeb4) + "/32", "dev", "lo"},
      {"-n", n, "address", "add", std::string(A::kExcluded4) + "/32", "dev", "lo"},
      {"-n", n, "-6", "address", "add", std::string(A::kLine6) + "/128", "dev", "lo"},
      {"-n", n, "-6", "address", "add", std::string(A::kWeb6) + "/128", "dev", "lo"},
      {"-n", n, "-6", "address", "add", std::string(A::kExcluded6) + "/128", "dev", "lo"},
      {"route", "add", "default", "via", A::kGateway4},
      {"-6", "route", "add", "default", "via", A::kGateway6},
  };
  // Stops at the first failing step and returns its message; the rest are skipped.
  for (const auto& step : steps) {
    if (auto done = ip(step); !done) return done;
  }
  return ipv6AddressesInPlace(n);
}

testing::AssertionResult Outside::addSecondNetwork() {
  using A = Addresses;
  const std::string n = name_;
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "vc1", "type", "veth", "peer", "name", "vo1", "netns", n},
      {"link", "set", "vc1", "up"},
      {"address", "add", std::string(A::kSecondClient4) + "/24", "dev", "vc1"},
      {"-n", n, "link", "set", "vo1", "up"},
      {"-n", n, "address", "add", std::string(A::kSecondGateway4) + "/24", "dev", "vo1"},
      {"-n", n, "address", "add", std::string(A::kLanDns4) + "/24", "dev", "vo1"},
  };
  for (const auto& step : steps) {
    if (auto done = ip(step); !done) return done;
    // Set once the first step (the pair itself) has succeeded, so the destructor deletes vc1 even
    // if a later step fails.
    second_ = true;
  }
  return testing::AssertionSuccess();
}

Capture::Capture(int netnsFd, const char* device) {
  // The socket and the device's index are taken inside the lambda given to `inNamespace` with
  // `netnsFd`.
  inNamespace(netnsFd, [&] {
    socket_.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(::if_nametoindex(device));
    // Reported as a non-fatal failure: construction goes on and the thread still starts.
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
      ADD_FAILURE() << "cannot capture on " << device << ": " << std::strerror(errno);
    }
  });
  // The eventfd lets the destructor wake the thread out of its unbounded poll.
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { run(); });
}

Capture::~Capture() {
  // Writing 1 makes the eventfd readable, `run()` returns on it, and only then can `join` finish.
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  thread_.join();
}

std::set<std::string> Capture::destinations() {
  std::lock_guard lock(mutex_);
  // Reads what is queued but not yet read by the thread, so every frame that arrived before the
  // call is counted.
  drain();
  return destinations_;
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  drain();
  destinations_.clear();
}

void Capture::run() {
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // Waits with no timeout. EINTR just polls again; any other poll error ends the thread.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    std::lock_guard lock(mutex_);
    drain();
  }
}

void Capture::drain() {
  // 64 KiB is the buffer's size: a frame longer than that is cut to it.
  std::uint8_t frame[65536];
  for (;;) {
    sockaddr_ll from{};
    socklen_t length = sizeof(from);
    // `MSG_DONTWAIT` makes the loop end at the first empty read instead of blocking while the
    // mutex is held.
    const ssize_t n = ::recvfrom(socket_.get(), frame, sizeof(frame), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // 14 bytes is the Ethernet header. Frames the outside namespace sends itself are skipped, so
    // only arrivals are counted.
    if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
    // The EtherType, big-endian in bytes 12 and 13.
    const std::uint16_t type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
    const std::uint8_t* ipHeader = frame + 14;
    char text[INET6_ADDRSTRLEN] = {};
    // 34 is 14 plus a minimal 20-byte IPv4 header; the destination starts 16 bytes into that
    // header.
    if (type == ETH_P_IP && n >= 34) {
      if (ipHeader[16] >= 224) continue;  // multicast and broadcast
      ::inet_ntop(AF_INET, ipHeader + 16, text, sizeof(text));
    } else if (type == ETH_P_IPV6 && n >= 54) {
      const std::uint8_t* destination = ipHeader + 24;
      // 0xff is ff00::/8. 0xfe with the top two bits of the next byte equal to 10 is fe80::/10.
      if (destination[0] == 0xff || (destination[0] == 0xfe && (destination[1] & 0xc0) == 0x80)) {
        continue;  // multicast and link-local: the link's own chatter
      }
      ::inet_ntop(AF_INET6, destination, text, sizeof(text));
    } else {
      continue;
    }
    // The set keeps each destination once, however many frames went to it.
    destinations_.insert(text);
  }
}

}  // namespace vandrel::daemon::testing_support
