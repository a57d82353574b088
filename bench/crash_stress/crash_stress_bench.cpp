// The crash stress program, in two parts.
//
// Time to record: the crash test program faults in the cases that make a
// record slow (a deep stack of two alternating functions, many threads),
// several times each; the time from the crash to the end of the process
// is printed (median and worst) against its goal, with how many of the
// waiting threads the record holds (the fewest of the runs).
//
// Stress: the crash test program runs N times (200 by default) with a
// fixed-seed mix of crash kinds; each run must leave one complete,
// parseable record and die of the signal it records. Prints how many of
// each kind ran, every failure and the time taken.
//
//   bench_crash_stress [--count N] [--seed S] [--timing-runs R]
//                      [--skip-timing] [--skip-stress]
//
// Exit status 0 when every record was complete and every time within its
// goal. Wall-clock figures move with the machine's load, printed with them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/crash/crasher/crash_stress.h"

namespace {

using namespace std::chrono_literals;
using vandrel::crash::crasher::CrashRun;

struct TimingCase {
  const char* label;
  std::vector<std::string> arguments;
  std::chrono::milliseconds goal;
};

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs one case `runs` times; true when every run left a complete record
// with every thread of the process, within the goal.
bool timeCase(const TimingCase& timing, int runs, const std::filesystem::path& scratch) {
  std::vector<std::chrono::milliseconds> times;
  bool ok = true;
  std::size_t fewestRecorded = SIZE_MAX, threadsThen = 0;
  for (int i = 0; i < runs; ++i) {
    std::string pattern = (scratch / "time-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    const CrashRun run = vandrel::crash::crasher::runCrasher(pattern, timing.arguments, {}, 120s);
    const std::string problem = vandrel::crash::crasher::problemWith(run);
    const auto time = vandrel::crash::crasher::timeToRecord(run);
    const nlohmann::json& names = run.section("thread_names");
    const auto recorded = static_cast<std::size_t>(std::count(names.begin(), names.end(), "flt-idle"));
    const auto threads = run.facts.find("idle_threads");
    if (threads != run.facts.end()) {
      const std::size_t total = std::stoul(threads->second);
      if (recorded < fewestRecorded) {
        fewestRecorded = recorded;
        threadsThen = total;
      }
      if (recorded < total) ok = false;
    }
    if (!problem.empty() || !time) {
      std::printf("  FAILED run %d: %s\n", i, problem.empty() ? "no time" : problem.c_str());
      ok = false;
    } else {
      times.push_back(*time);
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
  }
  if (times.empty()) return false;
  std::sort(times.begin(), times.end());
  const auto median = times[times.size() / 2];
  const auto worst = times.back();
  if (worst > timing.goal) ok = false;
  std::printf("%-44s median %6lld ms, worst %6lld ms (goal %lld ms)", timing.label,
              static_cast<long long>(median.count()), static_cast<long long>(worst.count()),
              static_cast<long long>(timing.goal.count()));
  if (threadsThen > 0) {
    std::printf(", waiting threads recorded %zu of %zu", fewestRecorded, threadsThen);
  }
  std::printf("%s\n", ok ? "" : "  <-- FAILED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  int timingRuns = 5;
  unsigned seed = 20240611u;
  bool timing = true, stress = true;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--count") == 0 && hasValue) count = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--seed") == 0 && hasValue)
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (std::strcmp(argv[i], "--timing-runs") == 0 && hasValue) timingRuns = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--skip-timing") == 0) timing = false;
    else if (std::strcmp(argv[i], "--skip-stress") == 0) stress = false;
  }
  std::string scratch =
      (std::filesystem::temp_directory_path() / "flt-crash-stress-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  bool ok = true;
  if (timing) {
    std::printf("time to record, %d runs each, load average %s (%u cores)\n", timingRuns,
                loadAverage().c_str(), std::thread::hardware_concurrency());
    const TimingCase cases[] = {
        {"20,000 frames of two alternating functions", {"alternate", "20000"}, 500ms},
        {"1,000 threads", {"threads", "1000"}, 1500ms},
        {"4,000 threads", {"threads", "4000"}, 5000ms},
    };
    for (const TimingCase& c : cases) ok = timeCase(c, timingRuns, scratch) && ok;
    std::printf("load average after: %s\n", loadAverage().c_str());
  }
  if (stress) {
    const auto result = vandrel::crash::crasher::runStress(count, seed, scratch);
    for (const auto& [label, runs] : result.runsByScenario)
      std::printf("%5d  %s\n", runs, label.c_str());
    for (const std::string& failure : result.failures) std::printf("FAILED %s\n", failure.c_str());
    std::printf("%d of %d records complete, seed %u, %.1f s (%.0f ms a crash)\n", result.complete,
                result.runs, seed, static_cast<double>(result.elapsed.count()) / 1000.0,
                result.runs > 0 ? static_cast<double>(result.elapsed.count()) / result.runs : 0.0);
    ok = ok && result.complete == count;
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return ok ? 0 : 1;
}
