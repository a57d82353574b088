// One ping cycle of connection control over 1,100 lines (11 regions of 100,
// all on loopback), the whole road: the lines' pingers in turns, the stop
// bookkeeping, the hand-over and the save of the figures. With the open-file
// limit of a usual desktop session (1024) it measures the ICMP sockets and
// all descriptors the process holds at most, the writes of the settings
// file and the failed ones, CPU and resident memory, and how long the
// hand-over takes to read every line's figures (as the lines manager reads
// them into its catalogue).
//
// Run inside a private network namespace:
//   scripts/netns-run build/bench/ping_cycle/ping_cycle_bench
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/qv_connection_manager.h"
#include "connection/qv_line_model.h"
#include "ping/qv_ping_mannager.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/promise.h"

namespace {

using namespace std::chrono_literals;
using namespace vandrel;
using platform::Value;

constexpr int kRegions = 11;
constexpr int kLinesPerRegion = 100;
constexpr rlim_t kDesktopOpenFiles = 1024;

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long statusKilobytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The namespace's datagram ICMP sockets: only this process runs here.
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

// Standard error into a file while alive: the settings store reports each
// failed write there ("vandrel: defaults: ...").
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    std::FILE* out = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(out), STDERR_FILENO);
    std::fclose(out);
  }
  ~StderrCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int failedWrites() {
    restore();
    std::ifstream in(file_);
    std::string line;
    int failures = 0;
    while (std::getline(in, line)) {
      if (line.find("vandrel: defaults: cannot") != std::string::npos) ++failures;
    }
    return failures;
  }

 private:
  const std::filesystem::path file_;
  int saved_ = -1;
};

struct Figures {
  bool handedOver = false;
  int measuredLines = 0;
  int mostIcmpSockets = 0;
  int mostDescriptors = 0;
  int descriptorsBefore = 0;
  int settingsWrites = 0;
  int failedWrites = 0;
  double handOverRead = 0;
  double wall = 0;
  double cpu = 0;
  long peakRssKb = 0;
  long rssAfterKb = 0;
};

Figures runCycle(const std::filesystem::path& dir) {
  platform::Defaults defaults(dir / "config" / "com.vandrel.mac.offline.json");
  platform::NotificationCenter notifications;
  connection::NoSystemVpnSource noVpn;
  connection::qv_ConnectionManager connection(defaults, notifications, noVpn);
  auto manager = std::make_shared<ping::qv_PingMannager>();
  connection::qv_RegionModels models(std::make_shared<connection::PingMannagerAdapter>(manager),
                                     connection, defaults, platform::Scheduler::system());
  platform::Promise<bool> handedOver;
  std::atomic<double> handOverRead{0};
  models.setFinishPing([&models, &handOverRead, handedOver] {
    const auto started = std::chrono::steady_clock::now();
    Value::Array read;
    for (const auto& region : models.qv_vdr_models()) read.emplace_back(region.toDictionary());
    handOverRead =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    handedOver.resolve(true);
  });

  std::vector<Value::Dictionary> regions;
  for (int r = 0; r < kRegions; ++r) {
    Value::Array lines;
    for (int i = 1; i <= kLinesPerRegion; ++i) {
      lines.emplace_back(Value::Dictionary{
          {"id", r * kLinesPerRegion + i},
          {"name", "line " + std::to_string(r * kLinesPerRegion + i)},
          {"location", "lo"},
          {"ipaddr", "127.0." + std::to_string(r) + "." + std::to_string(i)}});
    }
    const std::string code = "r" + std::to_string(r);
    regions.push_back(
        Value::Dictionary{{"code", code}, {"icon", code}, {"name", code}, {"lines", lines}});
  }
  models.setQv_vdr_models(models.regionsFrom(regions));

  Figures figures;
  FileWrites writes(defaults.path());
  StderrCapture errors(dir / "stderr.txt");
  figures.descriptorsBefore = openDescriptors();
  std::atomic<bool> sampling{true};
  std::atomic<int> mostIcmp{0};
  std::atomic<int> mostFds{0};
  // The sampler's own CPU is not the cycle's: it is taken off.
  double samplerCpu = 0;
  std::thread sampler([&] {
    while (sampling) {
      const int icmp = icmpSockets();
      const int fds = openDescriptors();
      if (icmp > mostIcmp) mostIcmp = icmp;
      if (fds > mostFds) mostFds = fds;
      std::this_thread::sleep_for(1ms);
    }
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    samplerCpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  });
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  models.pingAllLines();
  figures.handedOver = handedOver.wait(300s).has_value();
  figures.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  sampling = false;
  sampler.join();
  figures.cpu = cpuSeconds() - cpuBefore - samplerCpu;
  figures.handOverRead = handOverRead.load();
  models.linePingGroup().wait(5s);
  // The cycle's settings write follows its hand-over.
  models.environment()->waitForSaves(30s);
  figures.failedWrites = errors.failedWrites();
  figures.settingsWrites = writes.count();
  figures.mostIcmpSockets = mostIcmp.load();
  figures.mostDescriptors = mostFds.load();
  for (const auto& region : models.qv_vdr_models()) {
    for (const auto& line : region.qv_lines) {
      if (line->fields().qv_pingCount > 0 && line->qv_pingTime() < 999.0) ++figures.measuredLines;
    }
  }
  figures.peakRssKb = statusKilobytes("VmHWM:");
  figures.rssAfterKb = statusKilobytes("VmRSS:");
  return figures;
}

Figures gFigures;
bool gRan = false;

void BM_PingCycle1100Lines(benchmark::State& state) {
  const char* inNamespace = std::getenv("VANDREL_IN_NETNS");
  if (inNamespace == nullptr || std::string(inNamespace) != "1") {
    state.SkipWithError("run inside a private network namespace: scripts/netns-run <this binary>");
    return;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(limit.rlim_max, kDesktopOpenFiles);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  char pattern[] = "/tmp/ping-cycle-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path dir(made);
  for (auto _ : state) gFigures = runCycle(dir);
  std::filesystem::remove_all(dir);
  gRan = true;
  const Figures& f = gFigures;
  state.counters["lines"] = kRegions * kLinesPerRegion;
  state.counters["lines_measured"] = f.measuredLines;
  state.counters["icmp_sockets_max"] = f.mostIcmpSockets;
  state.counters["fds_max"] = f.mostDescriptors;
  state.counters["fds_before"] = f.descriptorsBefore;
  state.counters["settings_writes"] = f.settingsWrites;
  state.counters["failed_writes"] = f.failedWrites;
  state.counters["handover_read_ms"] = f.handOverRead * 1000;
  state.counters["wall_s"] = f.wall;
  state.counters["cpu_s"] = f.cpu;
  state.counters["cpu_pct_of_wall"] = f.wall > 0 ? 100.0 * f.cpu / f.wall : 0;
  state.counters["rss_peak_MB"] = f.peakRssKb / 1024.0;
  state.counters["rss_after_MB"] = f.rssAfterKb / 1024.0;
}

BENCHMARK(BM_PingCycle1100Lines)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!gRan) return 77;
  double load[3] = {0, 0, 0};
  std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  const Figures& f = gFigures;
  const bool noFailedWrite = f.failedWrites == 0;
  const bool fewSockets = f.mostIcmpSockets <= static_cast<int>(connection::kPingersPerTurn);
  const bool oneWrite = f.settingsWrites == 1;
  const bool everyLine = f.handedOver && f.measuredLines == kRegions * kLinesPerRegion;
  std::printf("every line measured: %s\n", everyLine ? "yes" : "NO");
  std::printf("no failed settings write: %s\n", noFailedWrite ? "yes" : "NO");
  std::printf("at most %zu ICMP sockets: %s\n", connection::kPingersPerTurn,
              fewSockets ? "yes" : "NO");
  std::printf("one settings file write for the cycle: %s\n", oneWrite ? "yes" : "NO");
  return everyLine && noFailedWrite && fewSockets && oneWrite ? 0 : 1;
}
