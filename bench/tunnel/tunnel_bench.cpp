// What the TUN path costs against the line's own SOCKS5 endpoint, in one
// run, over the namespaces of the tunnel tests (the line's ss-server in an
// "outside" namespace behind a veth pair). Each figure is measured in
// pairs of runs, the two paths taking turns, and compared pair by pair:
//   bulk upload at 1, 8 and 64 flows at once (256 MB in all): throughput,
//     and the CPU the daemon and all its children spend per GB carried
//   flow set-up (connect, 8 bytes there and back, close), 1 and 8 at once:
//     the median of each run's set-ups
//   resident memory of the daemon and the relay, idle and with 100
//     connections open through the TUN interface
//   1,000 connections through the TUN interface whose receivers never
//     read, filled by a fast sender: the CPU the daemon and its children
//     use per second of wall clock once all is full
// Targets: at 64 flows at least 0.9 of the SOCKS path's throughput, at one
// at least 0.95, CPU per GB within 1.5 times the SOCKS path's; set-up at
// most 0.25 ms more; stalled receivers cost no core.
//
//   scripts/netns-run build/bench/tunnel/bench_tunnel [--pairs=9] [--megabytes=256]
//                                                     [--setups=400] [--flows=N]
//                                                     [--skip-bulk] [--skip-setup]
//                                                     [--skip-load] [--set-up-only]
//
// Environment: VANDREL_BENCH_METHOD (the line's cipher, default aes-128-cfb).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/data_path/data_path_bench.h"
#include "daemon/relay_socks.h"
#include "tests/daemon/relay_load.h"

namespace {

using namespace vandrel;
using namespace vandrel::daemon;
using namespace vandrel::daemon::testing_support;
using bench::Pairs;
using platform::UniqueFd;
using A = Addresses;
using Clock = std::chrono::steady_clock;

constexpr int kOpenConnections = 100;
constexpr std::size_t kStalledConnections = 1000;
constexpr std::size_t kChunk = 256 * 1024;

// Each connection announces how many bytes follow (8 bytes), sends them
// and gets their count back once they are all in. The line's client does
// not pass on a half-close, so the announcement marks the end.
class Sink {
 public:
  explicit Sink(int netnsFd) : listener_(bench::listenInside(A::kWeb4, netnsFd, port_)) {
    std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread([client] { serve(client); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  static void serve(int fd) {
    std::uint64_t expected = 0;
    std::uint64_t total = 0;
    if (::recv(fd, &expected, sizeof(expected), MSG_WAITALL) == sizeof(expected)) {
      std::vector<char> buffer(kChunk);
      while (total < expected) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
      (void)!::send(fd, &total, sizeof(total), MSG_NOSIGNAL);
      char rest;
      (void)!::recv(fd, &rest, 1, 0);  // held open until the client goes
    }
    ::close(fd);
  }
  int port_ = 0;
  UniqueFd listener_;
};

bench::LineWorld* world = nullptr;
Sink* sink = nullptr;

UniqueFd blocking(UniqueFd fd) {
  if (fd) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  return fd;
}

// A connection to the sink: through the SOCKS5 endpoint, or plainly (and
// so through the TUN interface).
UniqueFd connectToSink(bool tun) {
  const IpAddress address = *IpAddress::parse(A::kWeb4);
  const auto port = static_cast<std::uint16_t>(sink->port());
  if (!tun) {
    // The bench (root) reaches the line's client directly, as any program
    // of the user would: whoever holds the port.
    const relay::SocksServer socks{LoopbackEndpoint{*IpAddress::parse("127.0.0.1"), 9090}, {}};
    auto connected = relay::socksConnect(socks, address, port, std::chrono::seconds(10));
    return connected ? blocking(std::move(connected.value())) : UniqueFd();
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const auto where = relay::socketAddress(address, port, length);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) return {};
  return blocking(std::move(fd));
}

// An empty announcement there, its count back: one round trip.
bool exchange(int fd) {
  std::uint64_t value = 0;
  return ::send(fd, &value, sizeof(value), MSG_NOSIGNAL) == sizeof(value) &&
         ::recv(fd, &value, sizeof(value), MSG_WAITALL) == sizeof(value);
}

struct Bulk {
  double megabytesPerSecond = 0;
  double cpuSecondsPerGigabyte = 0;  // of the daemon and all its children
};

// What the kernel counted on the TUN interface: packets into the relay
// (transmitted by the interface) and out of it (received).
struct TunCounts {
  double packetsIn = 0, bytesIn = 0, packetsOut = 0, bytesOut = 0;
  static TunCounts now() {
    // /proc/net/dev is the reader's own namespace's ("NAME: rx bytes,
    // packets, 6 more, tx bytes, packets, ...").
    std::ifstream in("/proc/net/dev");
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || line.find("vandrel-tun") > colon) continue;
      std::istringstream fields(line.substr(colon + 1));
      double value[10] = {};
      for (double& v : value) fields >> v;
      return {value[9], value[8], value[1], value[0]};
    }
    return {};
  }
  TunCounts operator-(const TunCounts& other) const {
    return {packetsIn - other.packetsIn, bytesIn - other.bytesIn, packetsOut - other.packetsOut,
            bytesOut - other.bytesOut};
  }
};

// `flows` connections at once, each uploading its part of `total` bytes;
// timed from when all are connected to when the last count is back.
std::optional<Bulk> upload(bool tun, int flows, std::size_t total) {
  static const std::vector<char> chunk(kChunk, 'x');
  std::vector<UniqueFd> connections;
  for (int i = 0; i < flows; ++i) {
    connections.push_back(connectToSink(tun));
    if (!connections.back()) return std::nullopt;
  }
  const std::uint64_t each = total / static_cast<std::size_t>(flows);
  std::latch go(1);
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (auto& fd : connections) {
    senders.emplace_back([&, fd = fd.get()] {
      go.wait();
      std::uint64_t sent = 0;
      bool ok = ::send(fd, &each, sizeof(each), MSG_NOSIGNAL) == sizeof(each);
      while (ok && sent < each) {
        const ssize_t n = ::send(fd, chunk.data(),
                                 std::min<std::uint64_t>(chunk.size(), each - sent), MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) sent += static_cast<std::uint64_t>(n);
      }
      std::uint64_t received = 0;
      ok = ok && ::recv(fd, &received, sizeof(received), MSG_WAITALL) == sizeof(received) &&
           received == each;
      if (!ok) ++failed;
    });
  }
  const double cpuBefore = bench::treeCpuSeconds(world->daemon->pid());
  const auto start = Clock::now();
  go.count_down();
  for (auto& sender : senders) sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = bench::treeCpuSeconds(world->daemon->pid()) - cpuBefore;
  if (failed > 0) return std::nullopt;
  const double bytes = static_cast<double>(each) * flows;
  return Bulk{bytes / seconds / 1e6, cpu / (bytes / 1e9)};
}

// `setups` set-ups, `atOnce` at a time; each one's duration in µs.
std::optional<std::vector<double>> setups(bool tun, int atOnce, int setups) {
  std::vector<std::vector<double>> each(static_cast<std::size_t>(atOnce));
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < atOnce; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < setups / atOnce; ++i) {
        const auto start = Clock::now();
        UniqueFd fd = connectToSink(tun);
        if (!fd || !exchange(fd.get())) {
          ++failed;
          return;
        }
        fd.reset();
        each[static_cast<std::size_t>(w)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (failed > 0) return std::nullopt;
  std::vector<double> all;
  for (const auto& part : each) all.insert(all.end(), part.begin(), part.end());
  return all;
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool residentMemory(bench::Table& table) {
  const pid_t daemon = world->daemon->pid();
  const pid_t relay = relayPidOf(daemon);
  const long daemonIdle = residentKb(daemon), relayIdle = residentKb(relay);
  std::vector<UniqueFd> open;
  for (int i = 0; i < kOpenConnections; ++i) {
    UniqueFd fd = connectToSink(true);
    if (!fd || !exchange(fd.get())) return false;
    open.push_back(std::move(fd));
  }
  table.plainRow("resident memory, idle / with 100 connections open (kB)",
                 "daemon " + std::to_string(daemonIdle) + " / " +
                     std::to_string(residentKb(daemon)) + ", relay " + std::to_string(relayIdle) +
                     " / " + std::to_string(residentKb(relay)));
  return true;
}

bool stalledReceivers(bench::Table& table) {
  // Small socket buffers on every hop of these connections, so that 1,000
  // stalled paths hold a few hundred megabytes at most.
  TcpBufferLimit clientBuffers(64 * 1024);
  TcpBufferLimit outsideBuffers(64 * 1024, world->outside.netnsFd());
  SilentListener receivers(A::kWeb4, world->outside.netnsFd());
  FastSender sender(A::kWeb4, receivers.port(), kStalledConnections);
  if (sender.connected() != kStalledConnections ||
      !sender.waitUntilStalled(std::chrono::milliseconds(1500), std::chrono::seconds(120))) {
    return false;
  }
  const double before = bench::treeCpuSeconds(world->daemon->pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double used = bench::treeCpuSeconds(world->daemon->pid()) - before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  table.plainRow("1,000 stalled receivers, CPU of the daemon and its children (s per s)",
                 bench::format(used / wall, 3) + " (" +
                     bench::format(static_cast<double>(sender.bytesSent()) / 1e6, 0) +
                     " MB parked)");
  return true;
}

int run(int argc, char** argv) {
  // The tunnel standing and then ended, no figure: what a check that the
  // benchmark leaves nothing behind needs.
  if (bench::flag(argc, argv, "set-up-only")) return 0;
  const int pairs = static_cast<int>(bench::option(argc, argv, "pairs", 9));
  const auto total =
      static_cast<std::size_t>(bench::option(argc, argv, "megabytes", 256)) * 1024 * 1024;
  const int setupCount = static_cast<int>(bench::option(argc, argv, "setups", 400));
  bench::Table table("The TUN path against the line's SOCKS5 path, cipher " + world->method);
  // --flows=N: that many only.
  const int onlyFlows = static_cast<int>(bench::option(argc, argv, "flows", 0));
  for (const int flows : {1, 8, 64}) {
    if (bench::flag(argc, argv, "skip-bulk")) break;
    if (onlyFlows != 0 && flows != onlyFlows) continue;
    Pairs throughput, cpu;
    const TunCounts before = TunCounts::now();
    for (int pair = 0; pair < pairs; ++pair) {
      // Alternating which goes first, so that a drift weighs on both.
      std::optional<Bulk> socks, tun;
      if (pair % 2 == 0) {
        socks = upload(false, flows, total);
        tun = upload(true, flows, total);
      } else {
        tun = upload(true, flows, total);
        socks = upload(false, flows, total);
      }
      if (!socks || !tun) {
        std::fprintf(stderr, "an upload of %d flows %s did not arrive whole\n%s\n", flows,
                     socks ? "through the TUN interface" : "through the SOCKS5 endpoint",
                     DaemonProcess::log().c_str());
        return 1;
      }
      throughput.add(tun->megabytesPerSecond, socks->megabytesPerSecond);
      cpu.add(tun->cpuSecondsPerGigabyte, socks->cpuSecondsPerGigabyte);
    }
    const std::string what = "bulk upload, " + std::to_string(flows) + " flows";
    table.ratioRow(what, "MB/s", throughput, flows == 1 ? "≥ 0.95×" : flows == 64 ? "≥ 0.9×" : "");
    table.ratioRow(what + ", CPU of the daemon and its children", "s per GB", cpu, "≤ 1.5×", false);
    // How large the packets through the relay were: the fewer, the less
    // it does per byte.
    const TunCounts counted = TunCounts::now() - before;
    const double carried = static_cast<double>(total) * pairs / 1e6;
    table.plainRow(what + ", packets the relay read and wrote per MB carried",
                   bench::format(counted.packetsIn / carried, 1) + " and " +
                       bench::format(counted.packetsOut / carried, 1) + " (" +
                       bench::format(counted.bytesIn / counted.packetsIn, 0) +
                       " bytes each on average)");
  }
  for (const int atOnce : {1, 8}) {
    if (bench::flag(argc, argv, "skip-setup")) break;
    Pairs medians;
    for (int pair = 0; pair < pairs; ++pair) {
      std::optional<std::vector<double>> viaSocks, viaTun;
      if (pair % 2 == 0) {
        viaSocks = setups(false, atOnce, setupCount);
        viaTun = setups(true, atOnce, setupCount);
      } else {
        viaTun = setups(true, atOnce, setupCount);
        viaSocks = setups(false, atOnce, setupCount);
      }
      if (!viaSocks || !viaTun) {
        std::fprintf(stderr, "a set-up found no answer from the sink\n");
        return 1;
      }
      medians.add(bench::percentile(*viaTun, 0.5), bench::percentile(*viaSocks, 0.5));
    }
    table.differenceRow("flow set-up, " + std::to_string(atOnce) + " at once, median", "µs",
                        medians, "≤ +250");
  }
  if (!bench::flag(argc, argv, "skip-load") &&
      (!residentMemory(table) || !stalledReceivers(table))) {
    std::fprintf(stderr, "the connections through the tunnel did not all stand\n");
    return 1;
  }
  table.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::insideNetnsRun(argv[0])) return 77;
  world = new bench::LineWorld;
  bool ready = world->setUp();
  if (ready) {
    sink = new Sink(world->outside.netnsFd());
    const Reply tun = world->client->startTun2socks(tunRequest({A::kLine4}));
    ready = tun.success;
    if (!ready) std::fprintf(stderr, "starting the tunnel failed: %s\n", tun.error.c_str());
  }
  const int status = ready ? run(argc, argv) : 1;
  // The sink stays: its threads run to the end.
  delete world;
  return status;
}
