// What the largest line list the bounds allow costs a user's start: a
// returning start with that list in the cache (kMaxCatalogueRegions
// regions, kMaxCatalogueLines lines, texts padded so the list is as long as
// a reply may be), against the same start with a list of a real catalogue's
// size (12 regions, 100 lines), in alternating runs so that drifts of the
// load fall on both:
//   - fork to first window mapped, and the CPU the program used until then;
//   - resident memory at its peak (VmHWM) and now, 3 s after the map.
// The lists are written with the application's own cache code; the service
// hosts point at a closed loopback port, so the window shows the cached list
// and nothing replaces it. The cache holds what a start decodes on the GUI
// thread before its window maps: the largest list's cost there is the
// figure the bounds were chosen by (under a second on two cores:
// `taskset -c 0,1 build/bench/line_list/bench_line_list_start`).
//
// Usage: bench_line_list_start [--runs N] [--keep]
// Every process it starts it ends by its own PID.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/startup/startup_desktop.h"
#include "bench/line_list/largest_list.h"
#include "core/model_cache.h"
#include "core/region_records.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vandrel::bench;

struct Home {
  std::string name;
  fs::path path;
  std::size_t listBytes = 0;
};

Home makeReturningHome(const fs::path& root, const std::string& name,
                       const vandrel::core::RegionsModel& list) {
  Home home{name, root / name, 0};
  makeHome(home.path);
  fs::create_directories(home.path / ".config/vandrel");
  std::ofstream(home.path / ".config/vandrel/com.vandrel.mac.offline.json")
      << R"({"staticHadShowFeatureKey": true})";
  // The cache code finds its folder through the environment, as the
  // application does.
  ::setenv("XDG_CACHE_HOME", (home.path / ".cache").c_str(), 1);
  if (!vandrel::core::storeModel(list, "LinesModelCache").ok()) fail("cannot write the cache");
  ::unsetenv("XDG_CACHE_HOME");
  home.listBytes = list.toJsonText().size();
  return home;
}

// "VmHWM:   123456 kB" and the like, in MB.
double statusMb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

struct Run {
  double wallMs = 0, cpuMs = 0, peakMb = 0, rssMb = 0;
};

Run start(Desktop& desktop, const Home& home, const fs::path& busDir) {
  fs::create_directories(busDir);
  Bus bus = startBus(busDir);
  desktop.drainEvents();
  const auto began = Clock::now();
  Child child = spawn({VANDREL_APP_EXE}, {.env = startEnvironment(home.path, desktop, bus)});
  const auto mapped = desktop.waitForMap(60s);
  Run run;
  if (mapped) {
    run.wallMs = std::chrono::duration<double, std::milli>(*mapped - began).count();
    run.cpuMs = cpuMilliseconds(child.pid);
    std::this_thread::sleep_for(3s);
    run.peakMb = statusMb(child.pid, "VmHWM");
    run.rssMb = statusMb(child.pid, "VmRSS");
  }
  stop(child);
  stop(bus.daemon);
  std::error_code ignored;
  fs::remove_all(busDir, ignored);
  if (!mapped) fail(home.name + ": no window mapped within 60 s");
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: bench_line_list_start [--runs N] [--keep]\n");
      return 2;
    }
  }
  char pattern[] = "/tmp/vandrel-bench-line-list-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
  const fs::path root = pattern;
  std::printf("load before: %s\n", loadAverage().c_str());
  const std::vector<Home> homes = {makeReturningHome(root, "real (12 regions, 100 lines)",
                                                     vandrel::bench::lineList(12, 100, 20)),
                                   makeReturningHome(root, "largest the bounds allow",
                                                     vandrel::bench::largestLineList())};
  Desktop desktop;
  std::vector<std::vector<Run>> results(homes.size());
  int bus = 0;
  for (const Home& home : homes) (void)start(desktop, home, root / ("bus-" + std::to_string(bus++)));
  for (int run = 0; run < runs; ++run) {
    for (std::size_t h = 0; h < homes.size(); ++h) {
      results[h].push_back(start(desktop, homes[h], root / ("bus-" + std::to_string(bus++))));
    }
  }
  std::printf("%-30s %10s %14s %12s %12s %12s\n", "cached list (JSON bytes)", "map ms", "CPU ms",
              "peak MB", "RSS MB", "");
  for (std::size_t h = 0; h < homes.size(); ++h) {
    std::vector<double> wall, cpu, peak, rss;
    for (const Run& r : results[h]) {
      wall.push_back(r.wallMs);
      cpu.push_back(r.cpuMs);
      peak.push_back(r.peakMb);
      rss.push_back(r.rssMb);
    }
    std::printf("%-30s %10.1f %14.1f %12.1f %12.1f   (%zu bytes; median of %d, map max %.1f)\n",
                homes[h].name.c_str(), median(wall), median(cpu), median(peak), median(rss),
                homes[h].listBytes, runs, *std::max_element(wall.begin(), wall.end()));
  }
  std::printf("load after: %s\n", loadAverage().c_str());
  if (keep) {
    std::printf("kept %s\n", root.c_str());
  } else {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  return 0;
}
