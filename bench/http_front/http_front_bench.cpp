// What the daemon's front of the HTTP proxy costs against privoxy alone,
// in one run: the same requests to 127.0.0.1:9099 (the front, which hands
// each connection on to privoxy once the kernel says privoxy's account
// took it) and to privoxy's own port, the two taking turns pair by pair.
// Behind both: the line's client, the line's server in an "outside"
// namespace, and a web server there with 2 KB pages and one of 64 MB.
//   a new connection per request, 50 clients at once: requests per second
//     (and the CPU the daemon and its children spend per 1,000 requests)
//   a new connection per request, one client: the median and the 99th
//     percentile of a request's time
//   keep-alive, 50 clients each on one connection: requests per second
//   bulk: one 64 MB download
// Targets: at 50 clients at least 0.95 of privoxy's requests per second;
// one client's median at most 0.15 ms more.
//
//   scripts/netns-run build/bench/http_front/bench_http_front [--pairs=9] [--seconds=2]
//                                                             [--requests=300] [--bulk-only]
// --bulk-only: the download row alone, each pair's figures printed as it
// ends, and each download's start and end (stderr).
//
// Environment: VANDREL_BENCH_METHOD (the line's cipher, default aes-128-cfb).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/data_path/data_path_bench.h"

namespace {

using namespace vandrel;
using namespace vandrel::daemon::testing_support;
using bench::Pairs;
using platform::UniqueFd;
using A = Addresses;
using Clock = std::chrono::steady_clock;

constexpr int kFrontPort = 9099;
constexpr std::size_t kPageSize = 2048;
constexpr std::size_t kBulkSize = 64 * 1024 * 1024;
constexpr int kServerThreads = 160;
constexpr int kClients = 50;

// Answers "GET /page" with 2 KB and "GET /bulk" with 64 MB, keeping each
// connection for as many requests as it sends; a thread per connection
// from a fixed set.
class PageServer {
 public:
  explicit PageServer(int netnsFd) : listener_(bench::listenInside(A::kWeb4, netnsFd, port_)) {
    for (int i = 0; i < kServerThreads; ++i) {
      std::thread([this] {
        for (;;) {
          const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) serve(client);
        }
      }).detach();
    }
  }
  int port() const { return port_; }

 private:
  static void serve(int fd) {
    // Never destroyed: the server's threads still send when the program ends.
    static const std::string& page = *new std::string(kPageSize, 'p');
    static const std::string& bulk = *new std::string(1024 * 1024, 'b');
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::string pending;
    char buffer[4096];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      const bool large = pending.find(" /bulk ") != std::string::npos;
      const bool close = pending.find("Connection: close") != std::string::npos;
      pending.erase(0, end + 4);
      const std::size_t length = large ? kBulkSize : page.size();
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(length) + (close ? "\r\nConnection: close" : "") +
                               "\r\n\r\n";
      bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (std::size_t sent = 0; ok && sent < length;) {
        const std::string& body = large ? bulk : page;
        const ssize_t n =
            ::send(fd, body.data(), std::min(body.size(), length - sent), MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) sent += static_cast<std::size_t>(n);
      }
      if (!ok || close) {
        ::close(fd);
        return;
      }
    }
  }
  int port_ = 0;
  UniqueFd listener_;
};

bench::LineWorld* world = nullptr;
PageServer* web = nullptr;

UniqueFd connectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) return {};
  return fd;
}

// One request on `fd` and its whole answer; the body's size, or nothing.
std::optional<std::size_t> request(int fd, const std::string& path, bool keepAlive) {
  const std::string host = std::string(A::kWeb4) + ":" + std::to_string(web->port());
  const std::string ask = "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host +
                          (keepAlive ? "" : "\r\nConnection: close") + "\r\n\r\n";
  if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
    return std::nullopt;
  }
  static thread_local std::vector<char> buffer(256 * 1024);
  std::string head;
  std::size_t end;
  std::size_t body = 0;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), 4096, 0);
    if (n <= 0) return std::nullopt;
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
  const auto length = head.find("Content-Length: ");
  if (length == std::string::npos) return std::nullopt;
  const std::size_t expected = std::strtoull(head.c_str() + length + 16, nullptr, 10);
  body = head.size() - end - 4;
  while (body < expected) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    body += static_cast<std::size_t>(n);
  }
  return body == expected ? std::optional<std::size_t>(body) : std::nullopt;
}

struct Rate {
  double perSecond = 0;
  double cpuMsPerThousand = 0;  // of the daemon and its children
};

// `clients` at once for `seconds`, each making requests for a page, on a
// new connection each or on one connection each.
std::optional<Rate> rate(int port, int clients, double seconds, bool keepAlive) {
  std::atomic<long> done{0};
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      go.wait();
      UniqueFd kept;
      while (!stop.load()) {
        if (!keepAlive || !kept) kept = connectTo(port);
        if (!kept || !request(kept.get(), "/page", keepAlive)) {
          ++failed;
          return;
        }
        ++done;
      }
    });
  }
  const double cpuBefore = bench::treeCpuSeconds(world->daemon->pid());
  const auto start = Clock::now();
  go.count_down();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = bench::treeCpuSeconds(world->daemon->pid()) - cpuBefore;
  if (failed > 0) return std::nullopt;
  return Rate{static_cast<double>(done) / wall, cpu * 1e6 / static_cast<double>(done)};
}

// `count` requests one after another, each on a new connection: each one's
// time in µs.
std::optional<std::vector<double>> latencies(int port, int count) {
  std::vector<double> each;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    UniqueFd fd = connectTo(port);
    if (!fd || !request(fd.get(), "/page", false)) return std::nullopt;
    fd.reset();
    each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return each;
}

// With --bulk-only, each download's start and end on the monotonic clock
// (stderr), to line them up with a trace of the scheduler taken beside.
bool showEachDownload = false;

std::optional<double> bulkMegabytesPerSecond(int port) {
  const auto start = Clock::now();
  UniqueFd fd = connectTo(port);
  if (!fd || !request(fd.get(), "/bulk", false)) return std::nullopt;
  const auto end = Clock::now();
  if (showEachDownload) {
    const auto seconds = [](Clock::time_point at) {
      return std::chrono::duration<double>(at.time_since_epoch()).count();
    };
    std::fprintf(stderr, "download through %s: %.6f to %.6f s (monotonic)\n",
                 port == kFrontPort ? "the front" : "privoxy", seconds(start), seconds(end));
  }
  return static_cast<double>(kBulkSize) / 1e6 / std::chrono::duration<double>(end - start).count();
}

// One pair: the front's figure and privoxy's, measured in turns (the
// first one alternating from pair to pair).
template <typename Measure>
auto measurePair(int pair, int privoxyPort, Measure measure) {
  if (pair % 2 == 0) {
    auto front = measure(kFrontPort);
    return std::pair(std::move(front), measure(privoxyPort));
  }
  auto alone = measure(privoxyPort);
  return std::pair(measure(kFrontPort), std::move(alone));
}

int run(int argc, char** argv, int privoxyPort) {
  const int pairs = static_cast<int>(bench::option(argc, argv, "pairs", 9));
  const double seconds = bench::option(argc, argv, "seconds", 2);
  const int requests = static_cast<int>(bench::option(argc, argv, "requests", 300));
  bench::Table table("The HTTP proxy's front (127.0.0.1:9099) against privoxy alone, cipher " +
                     world->method);
  const auto failed = [] {
    std::fprintf(stderr, "a request failed\n%s\n", DaemonProcess::log().c_str());
    return 1;
  };
  const bool bulkOnly = bench::flag(argc, argv, "bulk-only");
  showEachDownload = bulkOnly;
  for (const bool keepAlive : {false, true}) {
    if (bulkOnly) continue;
    Pairs perSecond, cpu;
    for (int pair = 0; pair < pairs; ++pair) {
      const auto [front, alone] = measurePair(
          pair, privoxyPort, [&](int port) { return rate(port, kClients, seconds, keepAlive); });
      if (!front || !alone) return failed();
      perSecond.add(front->perSecond, alone->perSecond);
      cpu.add(front->cpuMsPerThousand, alone->cpuMsPerThousand);
    }
    const std::string what =
        keepAlive ? "keep-alive, 50 clients" : "a new connection per request, 50 clients";
    table.ratioRow(what, "requests/s", perSecond, keepAlive ? "" : "≥ 0.95×");
    table.ratioRow(what + ", CPU of the daemon and its children", "ms per 1,000 requests", cpu, "",
                   false);
  }
  Pairs medians, tails;
  for (int pair = 0; !bulkOnly && pair < pairs; ++pair) {
    const auto [front, alone] =
        measurePair(pair, privoxyPort, [&](int port) { return latencies(port, requests); });
    if (!front || !alone) return failed();
    medians.add(bench::percentile(*front, 0.5), bench::percentile(*alone, 0.5));
    tails.add(bench::percentile(*front, 0.99), bench::percentile(*alone, 0.99));
  }
  if (!bulkOnly) {
    table.differenceRow("a new connection per request, 1 client, median", "µs", medians,
                        "≤ +150");
    table.differenceRow("a new connection per request, 1 client, 99th percentile", "µs", tails,
                        "");
  }
  Pairs bulk;
  for (int pair = 0; pair < pairs; ++pair) {
    const auto [front, alone] = measurePair(pair, privoxyPort, bulkMegabytesPerSecond);
    if (!front || !alone) return failed();
    if (bulkOnly) {
      std::printf("pair %d: front %.1f MB/s, privoxy %.1f MB/s, %.2fx\n", pair + 1, *front,
                  *alone, *front / *alone);
      std::fflush(stdout);
    }
    bulk.add(*front, *alone);
  }
  table.ratioRow("bulk, one 64 MB download", "MB/s", bulk, "");
  table.print();
  return 0;
}

// Where the daemon's front hands its connections on: privoxy's own port,
// from the daemon's log.
std::optional<int> privoxyPortOf(const std::string& log) {
  constexpr std::string_view kSaid = "handed on to privoxy at 127.0.0.1:";
  const auto at = log.rfind(kSaid);
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(log.c_str() + at + kSaid.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::insideNetnsRun(argv[0])) return 77;
  world = new bench::LineWorld;
  std::optional<int> privoxyPort;
  if (world->setUp()) {
    web = new PageServer(world->outside.netnsFd());
    const Reply proxy = world->client->startHttpProxy(httpProxyRequest(kFrontPort, 9090));
    if (proxy.success) privoxyPort = privoxyPortOf(DaemonProcess::log());
    if (!privoxyPort)
      std::fprintf(stderr, "starting the HTTP proxy failed: %s\n", proxy.error.c_str());
  }
  const int status = privoxyPort ? run(argc, argv, *privoxyPort) : 1;
  // The web server stays: its threads run to the end.
  delete world;
  return status;
}
