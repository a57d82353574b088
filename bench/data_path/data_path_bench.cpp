/*
 * Builds the shared world of the data-path benchmarks and the tools that turn their figures into a
 * table. LineWorld::setUp mounts the sandbox, creates the outside namespace, lets both namespaces
 * reuse ports of ended connections, starts the line's server outside and waits for it, then starts
 * the daemon and asks it over gRPC for the line's client; the destructor stops them in reverse.
 * Pairs holds two figures per pair of runs, which percentile and spreadOf reduce. Table turns each
 * Pairs into one six-column row of text and prints every row as a Markdown table, with the load
 * average taken at construction and again when printing.
 */
#include "bench/data_path/data_path_bench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/proc_table.h"
#include "tests/daemon/relay_load.h"

namespace vandrel::bench {
namespace {

using namespace daemon::testing_support;
using A = Addresses;
namespace proc = platform::proc;

constexpr int kDaemonPort = 50051;
constexpr int kSsPort = 8388;
constexpr char kPassword[] = "bench password";

// A benchmark makes tens of thousands of connections in a minute, a browser
// does not: each of them leaves a socket in TIME_WAIT for a minute, and
// once those hold every ephemeral port towards the line's server, each
// connect of the line's client (one thread) searches all of them, for
// milliseconds, before it takes one, and every figure measures that
// search. In the bench's own namespaces only, an outgoing connection may
// take the port of one that ended over a second ago, as it already may on
// loopback.
bool reuseEndedConnectionsPorts() {
  // The fd is empty when open fails; the errno printed then comes from open, otherwise from the
  // write.
  platform::UniqueFd knob(::open("/proc/sys/net/ipv4/tcp_tw_reuse", O_WRONLY | O_CLOEXEC));
  if (knob && platform::writeAll(knob.get(), "1")) return true;
  std::fprintf(stderr, "cannot set net.ipv4.tcp_tw_reuse in a namespace of the benchmark's: %s\n",
               std::strerror(errno));
  return false;
}

}  // namespace

bool LineWorld::setUp() {
  const char* chosen = std::getenv("VANDREL_BENCH_METHOD");
  method = chosen ? chosen : "aes-128-cfb";
  if (!sandbox.mount() || !outside.create()) return false;
  // Set first in the bench's own namespace, then inside the outside one; the outside call runs
  // even when the first failed, and setUp fails unless both succeeded.
  bool reused = reuseEndedConnectionsPorts();
  inNamespace(outside.netnsFd(), [&] { reused = reuseEndedConnectionsPorts() && reused; });
  if (!reused) return false;
  // The daemon started below listens on this same port, and the client connects to it.
  sandbox.writeHelperConfig({}, kDaemonPort);
  line = startSsServer(A::kLine4, kSsPort, kPassword, method,
                       (sandbox.scratch() / "ss-server.log").string(), outside.netnsFd());
  // Waits up to 500 × 20 ms = 10 s for ss-server to listen; setUp carries on even if it never
  // does.
  for (int i = 0; i < 500 && !acceptsConnections(A::kLine4, kSsPort, outside.netnsFd()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  daemon = std::make_unique<DaemonProcess>(kDaemonPort);
  if (!daemon->start()) return false;
  client = AccelClient::connect(kDaemonPort);
  const Reply ss = client->startSs(ssRequest(A::kLine4, kSsPort, kPassword, method));
  if (!ss.success) {
    std::fprintf(stderr, "starting the line's client failed: %s\n%s\n", ss.error.c_str(),
                 DaemonProcess::log().c_str());
    return false;
  }
  return true;
}

LineWorld::~LineWorld() {
  // The reverse of setUp's order: the client before the daemon it talks to, the line's server
  // last.
  client.reset();
  daemon.reset();
  line.reset();
}

double treeCpuSeconds(pid_t daemon) { return daemon::testing_support::treeCpuSeconds(daemon); }

platform::UniqueFd listenInside(const std::string& address, int netnsFd, int& port) {
  platform::UniqueFd listener;
  inNamespace(netnsFd, [&] {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // sin_port stays 0, so bind takes a free port, read back through getsockname into `port`.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where));
    ::listen(listener.get(), 4096);
    socklen_t length = sizeof(where);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.sin_port);
  });
  return listener;
}

// Takes values by copy so sorting leaves the caller's order alone; an empty set gives NaN.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank: with 300 values and 0.99, 0.99 × 299 + 0.5 = 296.51 truncates to
  // index 296; the min below clamps fractions above 1.
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {std::nan(""), std::nan(""), std::nan("")};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An even count averages the two middle values: {1, 3, 5, 7} gives 4.
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

Spread Pairs::ratios() const {
  std::vector<double> each;
  // One ratio per pair, ours over the peer's: 95 against 100 gives 0.95. Relies on add having
  // pushed both vectors together.
  for (std::size_t i = 0; i < ours_.size(); ++i) each.push_back(ours_[i] / peer_[i]);
  return spreadOf(each);
}

Spread Pairs::differences() const {
  std::vector<double> each;
  // Positive means ours took more than the peer in that pair.
  for (std::size_t i = 0; i < ours_.size(); ++i) each.push_back(ours_[i] - peer_[i]);
  return spreadOf(each);
}

std::string format(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

namespace {

int decimalsFor(double value) {
  const double size = std::fabs(value);
  // Decimals by magnitude: 123.4 gets 0, 12.3 gets 1, 1.23 gets 2, 0.123 gets 3.
  return size >= 100 ? 0 : size >= 10 ? 1 : size >= 1 ? 2 : 3;
}

std::string spreadText(const Spread& spread) {
  // All three numbers use the median's decimals, so low and high line up with it.
  const int decimals = decimalsFor(spread.median);
  return format(spread.median, decimals) + " (" + format(spread.low, decimals) + "–" +
         format(spread.high, decimals) + ")";
}

}  // namespace

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The load average before is read here, the one after when print runs.
Table::Table(std::string title) : title_(std::move(title)), loadBefore_(loadAverage()) {}

void Table::ratioRow(const std::string& measure, const std::string& unit, const Pairs& pairs,
                     const std::string& target, bool higherIsBetter) {
  // The comparison column reads median, then the worst pair, then the best, e.g. "0.97× (lowest
  // pair 0.93, 1.01)" when higher is better; when lower is better, the highest pair comes first.
  const Spread ratio = pairs.ratios();
  rows_.push_back({measure + " (" + unit + ")", spreadText(pairs.peer()), spreadText(pairs.ours()),
                   format(ratio.median, 2) + "× (" +
                       (higherIsBetter ? "lowest pair " + format(ratio.low, 2)
                                       : "highest pair " + format(ratio.high, 2)) +
                       ", " + format(higherIsBetter ? ratio.high : ratio.low, 2) + ")",
                   target, std::to_string(pairs.size())});
}

void Table::differenceRow(const std::string& measure, const std::string& unit, const Pairs& pairs,
                          const std::string& target) {
  const Spread extra = pairs.differences();
  const int decimals = decimalsFor(extra.median);
  // For an added cost, the worst pair is the highest difference, listed before the lowest; a
  // non-negative median gets a "+".
  rows_.push_back({measure + " (" + unit + ")", spreadText(pairs.peer()), spreadText(pairs.ours()),
                   (extra.median >= 0 ? "+" : "") + format(extra.median, decimals) +
                       " (highest pair " + format(extra.high, decimals) + ", " +
                       format(extra.low, decimals) + ")",
                   target, std::to_string(pairs.size())});
}

void Table::plainRow(const std::string& measure, const std::string& figure) {
  // The figure goes into the "ours" column; the other cells stay empty.
  rows_.push_back({measure, "", figure, "", "", ""});
}

void Table::print() const {
  // CPU_COUNT of this process's affinity mask gives the processors it may use, printed against
  // every processor of the machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof(allowed), &allowed);
  std::printf("\n%s\nload average before %s, after %s; %d of %u processors for this run\n\n",
              title_.c_str(), loadBefore_.c_str(), loadAverage().c_str(), CPU_COUNT(&allowed),
              std::thread::hardware_concurrency());
  std::printf(
      "| measure | peer: median (low–high) | ours: median (low–high) | "
      "ours against the peer, median of the pairs | target | pairs |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& row : rows_) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row[0].c_str(), row[1].c_str(), row[2].c_str(),
                row[3].c_str(), row[4].c_str(), row[5].c_str());
  }
  // Flushed so that the table comes out in full before the program writes anything more or ends.
  std::fflush(stdout);
}

double option(int argc, char** argv, const std::string& name, double fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // The first matching argument wins; a value atof cannot read gives 0, e.g. "--pairs=x" becomes
    // 0.
    if (argument.rfind(prefix, 0) == 0) return std::atof(argument.c_str() + prefix.size());
  }
  return fallback;
}

bool flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    // Only the exact "--name" matches; "--name=1" does not.
    if (argv[i] == "--" + name) return true;
  }
  return false;
}

bool insideNetnsRun(const char* program) {
  const char* netns = std::getenv("VANDREL_IN_NETNS");
  // Both are needed: effective uid 0 and VANDREL_IN_NETNS set to exactly "1".
  if (::geteuid() == 0 && netns && std::string(netns) == "1") return true;
  std::fprintf(stderr, "run as root inside scripts/netns-run: %s\n", program);
  return false;
}

}  // namespace vandrel::bench
