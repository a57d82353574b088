// Connection control's whole ping cycle (the lines' pingers, their stop
// bookkeeping, the hand-over and the save of the figures) over 64, 1,100 and
// 5,000 loopback lines, against fping over the same addresses with the same
// requests: three echoes a line, 100 ms apart, each with 1 s to answer.
// Runs alternate (the first of a pair alternates too), so a drift of the
// machine's load falls on both; each pair gives the ratio fping's time /
// the cycle's time, and the table shows the median of the pairs with the
// lowest. The cycle runs with the open-file limit of a usual desktop
// session (1024); every run of it checks that every line was measured, that
// at most 64 ICMP sockets were open and that the settings file was written
// once.
//
// Run inside a private network namespace, as root (fping's shortest
// interval needs it):
//   scripts/netns-run build/bench/ping_cycle/ping_cycle_bench [--pairs N] [--lines 64,1100]
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/qv_connection_manager.h"
#include "connection/qv_line_model.h"
#include "ping/qv_ping_mannager.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using namespace vandrel;
using platform::Value;

constexpr int kLinesPerRegion = 100;
constexpr rlim_t kDesktopOpenFiles = 1024;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// The namespace's datagram ICMP sockets: only this process opens them.
int icmpSockets() {
  int sockets = 0;
  for (const char* table : {"/proc/net/icmp", "/proc/net/icmp6"}) {
    std::ifstream in(table);
    std::string line;
    for (bool header = true; std::getline(in, line); header = false) {
      if (!header) ++sockets;
    }
  }
  return sockets;
}

// Replacements of the settings file (each write renames a new file onto it).
class FileWrites {
 public:
  explicit FileWrites(const std::filesystem::path& file) : name_(file.filename()) {
    std::filesystem::create_directories(file.parent_path());
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
  }
  ~FileWrites() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  const std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

// While alive, standard output goes to a file: the cycle logs a debug line
// for every reply, which is part of its cost but not of the table.
class QuietStdout {
 public:
  explicit QuietStdout(const std::filesystem::path& file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

std::string address(int n) {
  return "127.0." + std::to_string(n / kLinesPerRegion) + "." +
         std::to_string(n % kLinesPerRegion + 1);
}

struct CycleRun {
  bool handedOver = false;
  double wall = 0;
  double cpu = 0;
  int measuredLines = 0;
  int mostIcmpSockets = 0;
  int settingsWrites = 0;
};

CycleRun runCycle(int lineCount, const std::filesystem::path& dir) {
  platform::Defaults defaults(dir / "config" / "com.vandrel.mac.offline.json");
  platform::NotificationCenter notifications;
  connection::NoSystemVpnSource noVpn;
  connection::qv_ConnectionManager connection(defaults, notifications, noVpn);
  auto manager = std::make_shared<ping::qv_PingMannager>();
  connection::qv_RegionModels models(std::make_shared<connection::PingMannagerAdapter>(manager),
                                     connection, defaults, platform::Scheduler::system());
  std::atomic<bool> handedOver{false};
  models.setFinishPing([&models, &handedOver] {
    // As the lines manager does: every line's figures read into dictionaries.
    Value::Array read;
    for (const auto& region : models.qv_vdr_models()) read.emplace_back(region.toDictionary());
    handedOver = true;
  });
  // Regions of 100 lines; a list of one region is not pinged, so fewer
  // lines make two.
  const int perRegion = std::min(kLinesPerRegion, (lineCount + 1) / 2);
  std::vector<Value::Dictionary> regions;
  for (int first = 0; first < lineCount; first += perRegion) {
    Value::Array lines;
    for (int n = first; n < std::min(lineCount, first + perRegion); ++n) {
      lines.emplace_back(Value::Dictionary{{"id", n + 1},
                                           {"name", "line " + std::to_string(n + 1)},
                                           {"location", "lo"},
                                           {"ipaddr", address(n)}});
    }
    const std::string code = "r" + std::to_string(first / perRegion);
    regions.push_back(
        Value::Dictionary{{"code", code}, {"icon", code}, {"name", code}, {"lines", lines}});
  }
  models.setQv_vdr_models(models.regionsFrom(regions));

  CycleRun run;
  FileWrites writes(defaults.path());
  std::atomic<bool> sampling{true};
  std::atomic<int> mostIcmp{0};
  double samplerCpu = 0;
  std::thread sampler([&] {
    while (sampling) {
      mostIcmp = std::max(mostIcmp.load(), icmpSockets());
      std::this_thread::sleep_for(1ms);
    }
    samplerCpu = cpuSeconds(RUSAGE_THREAD);
  });
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  const auto started = std::chrono::steady_clock::now();
  {
    QuietStdout quiet(dir / "stdout.txt");
    models.pingAllLines();
    // The application's main queue takes the log file's lines meanwhile.
    run.handedOver = platform::mainQueue().runUntil([&] { return handedOver.load(); }, 60s);
  }
  run.wall = seconds(std::chrono::steady_clock::now() - started);
  sampling = false;
  sampler.join();
  run.cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore - samplerCpu;
  models.linePingGroup().wait(5s);
  models.environment()->waitForSaves(30s);
  run.settingsWrites = writes.count();
  run.mostIcmpSockets = mostIcmp.load();
  for (const auto& region : models.qv_vdr_models()) {
    for (const auto& line : region.qv_lines) {
      const auto f = line->fields();
      if (f.qv_pingCount == static_cast<std::int64_t>(connection::kCycleEchoCount) &&
          line->qv_pingTime() < connection::kUnmeasured) {
        ++run.measuredLines;
      }
    }
  }
  platform::mainQueue().runFor(10ms);
  return run;
}

struct FpingRun {
  bool ran = false;
  double wall = 0;
  int answeredLines = 0;
};

// fping with the cycle's requests: -C 3 echoes, -p 100 ms apart, -t 1000 ms
// to answer, -i 0: no pause between packets to different targets (as the
// cycle sends); -q prints only each target's times on standard error.
FpingRun runFping(int lineCount) {
  std::string targets;
  for (int n = 0; n < lineCount; ++n) targets += address(n) + "\n";
  platform::ProcessOptions options;
  options.standardInput = std::move(targets);
  options.timeout = 600s;
  const auto started = std::chrono::steady_clock::now();
  auto result = platform::ProcessRunner::system().run(
      {"fping", "-q", "-C", std::to_string(connection::kCycleEchoCount), "-p",
       std::to_string(static_cast<int>(connection::kCyclePingPeriod * 1000)), "-t",
       std::to_string(static_cast<int>(connection::kCyclePingTimeout * 1000)), "-i", "0", "-f",
       "-"},
      options);
  FpingRun run;
  run.wall = seconds(std::chrono::steady_clock::now() - started);
  if (!result.ok()) return run;
  run.ran = true;
  // "127.0.0.1 : 0.03 0.02 0.02", "-" for a request without an answer.
  std::istringstream lines(result.value().standardError);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" : ") != std::string::npos && line.find(" -") == std::string::npos) {
      ++run.answeredLines;
    }
  }
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
  int lines = 0;
  std::vector<double> ours, peer, ratios, cpu;
  std::vector<CycleRun> runs;
  int fpingAnswered = 0;
  bool fpingRan = true;
};

std::vector<int> parseLines(const char* text) {
  std::vector<int> sizes;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::atoi(item.c_str()));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 7;
  std::vector<int> sizes = {64, 1100, 5000};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--lines") == 0) sizes = parseLines(argv[i + 1]);
  }
  const char* inNamespace = std::getenv("VANDREL_IN_NETNS");
  if (inNamespace == nullptr || std::string(inNamespace) != "1") {
    std::fprintf(stderr, "run inside a private network namespace: scripts/netns-run %s\n",
                 argv[0]);
    return 77;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(limit.rlim_max, kDesktopOpenFiles);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  char pattern[] = "/tmp/ping-cycle-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir(pattern);
  // The log file goes where the application's would, under the run's home.
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  std::vector<Row> rows;
  int run = 0;
  for (const int lines : sizes) {
    Row row;
    row.lines = lines;
    for (int pair = 0; pair < pairs; ++pair) {
      CycleRun ours;
      FpingRun peer;
      const auto cycle = [&] { ours = runCycle(lines, dir / ("run" + std::to_string(++run))); };
      const auto fping = [&] { peer = runFping(lines); };
      if (pair % 2 == 0) {
        cycle();
        fping();
      } else {
        fping();
        cycle();
      }
      row.ours.push_back(ours.wall);
      row.cpu.push_back(ours.cpu);
      row.peer.push_back(peer.wall);
      row.ratios.push_back(peer.wall / ours.wall);
      row.runs.push_back(ours);
      row.fpingRan = row.fpingRan && peer.ran;
      row.fpingAnswered = std::max(row.fpingAnswered, peer.answeredLines);
      std::fprintf(stderr, "%d lines, pair %d: cycle %.3f s, fping %.3f s\n", lines, pair + 1,
                   ours.wall, peer.wall);
    }
    rows.push_back(std::move(row));
  }
  std::filesystem::remove_all(dir);

  double load[3] = {0, 0, 0};
  std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
  std::printf("\n%d pairs each, load average %.2f %.2f %.2f\n\n", pairs, load[0], load[1],
              load[2]);
  std::printf("| lines | cycle, median (range) | fping, median (range) | "
              "fping / cycle, median (lowest pair) | cycle CPU, median |\n");
  std::printf("|---|---|---|---|---|\n");
  bool ok = true;
  for (const Row& r : rows) {
    const auto [ourMin, ourMax] = std::minmax_element(r.ours.begin(), r.ours.end());
    const auto [peerMin, peerMax] = std::minmax_element(r.peer.begin(), r.peer.end());
    std::printf("| %d | %.3f s (%.3f–%.3f) | %.3f s (%.3f–%.3f) | %.1f (%.1f) | %.3f s |\n",
                r.lines, median(r.ours), *ourMin, *ourMax, median(r.peer), *peerMin, *peerMax,
                median(r.ratios), *std::min_element(r.ratios.begin(), r.ratios.end()),
                median(r.cpu));
  }
  std::printf("\n");
  for (const Row& r : rows) {
    int measured = r.lines, sockets = 0, fewestWrites = 1, mostWrites = 1;
    bool handedOver = true;
    for (const CycleRun& c : r.runs) {
      measured = std::min(measured, c.measuredLines);
      sockets = std::max(sockets, c.mostIcmpSockets);
      fewestWrites = std::min(fewestWrites, c.settingsWrites);
      mostWrites = std::max(mostWrites, c.settingsWrites);
      handedOver = handedOver && c.handedOver;
    }
    const bool good = handedOver && measured == r.lines && sockets <= 64 && fewestWrites == 1 &&
                      mostWrites == 1;
    ok = ok && good;
    std::printf("%d lines: every run handed over: %s; lines measured with all %d replies, "
                "fewest in a run: %d; ICMP sockets at most: %d; settings writes per cycle: "
                "%d–%d; fping answered in full: %d of %d%s\n",
                r.lines, handedOver ? "yes" : "NO",
                static_cast<int>(connection::kCycleEchoCount), measured, sockets, fewestWrites,
                mostWrites, r.fpingAnswered, r.lines, r.fpingRan ? "" : " (fping failed to run)");
  }
  return ok ? 0 : 1;
}
