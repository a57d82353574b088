// What a child that floods its output costs the daemon: a child printing a
// failing call's line as fast as a spin would (10,000 lines a second by
// default, each with its own count, so no two are alike), supervised as the
// daemon supervises ss-local, its lines going to a log file as the daemon's
// do. Printed: the supervising process's CPU as a share of one core over the
// run (the goal: under 5 %), the lines the child printed, the lines and bytes
// the log got, and whether the log still begins with the line written
// before the flood.
//
// Needs root (the supervisor makes each child a process group and a
// subreaper's init of its own); run it in a private namespace:
//   scripts/netns-run build/bench/child_output/bench_child_output [--seconds 90] [--rate 10000]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/supervisor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBefore = "the line written before the flood";

// The child: `rate` lines a second in batches every millisecond, for
// `seconds`, then its count.
int printLines(long rate, long seconds) {
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  const long perBatch = std::max(1L, rate / 1000);
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  long printed = 0;
  for (long batch = 0; batch < seconds * 1000; ++batch) {
    for (long i = 0; i < perBatch; ++i) {
      std::printf("accept: Too many open files (%ld)\n", printed++);
    }
    std::fflush(stdout);
    next.tv_nsec += 1'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  std::printf("printed %ld lines\n", printed);
  return 0;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 30;
  long rate = 10'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--print" && i + 2 < argc) {
      return printLines(std::atol(argv[i + 1]), std::atol(argv[i + 2]));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1L, std::atol(argv[++i]));
    } else if (arg == "--rate" && i + 1 < argc) {
      rate = std::max(1L, std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_child_output [--seconds N] [--rate LINES]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_child_output: needs root (scripts/netns-run)\n");
    return 2;
  }
  char logName[] = "/tmp/bench-child-output-XXXXXX";
  const int logFd = ::mkstemp(logName);
  if (logFd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  ::close(logFd);
  std::ofstream log(logName);
  log << kBefore << '\n';
  long loggedLines = 0;
  bool ended = false;
  std::mutex mutex;
  {
    vandrel::daemon::Supervisor supervisor(
        [&](std::string_view line) {
          std::lock_guard lock(mutex);
          log << line << '\n';
          ++loggedLines;
          if (line.find("exited with status") != std::string_view::npos) ended = true;
        },
        "");
    vandrel::daemon::ChildSpec spec;
    spec.name = "spinner";
    spec.executable = std::filesystem::read_symlink("/proc/self/exe").string();
    spec.argv = {"spinner", "--print", std::to_string(rate), std::to_string(seconds)};
    spec.unprivileged = false;
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    auto started = supervisor.start(spec);
    if (!started) {
      std::fprintf(stderr, "cannot start the child: %s\n", started.error().message.c_str());
      return 1;
    }
    for (;;) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mutex);
      if (ended) break;
      if (Clock::now() - start > std::chrono::seconds(seconds) + 60s) {
        std::fprintf(stderr, "the child did not end\n");
        return 1;
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    log.flush();
    std::ifstream in(logName);
    std::string first;
    std::getline(in, first);
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<long>(in.tellg());
    double load[3] = {};
    ::getloadavg(load, 3);
    const long perSecond = std::max(1L, rate / 1000) * 1000;
    std::printf("child's lines: %ld a second for %ld s (%ld in all)\n", perSecond, seconds,
                perSecond * seconds);
    std::printf("daemon side: %.2f s of CPU in %.1f s: %.2f %% of one core (goal: under 5 %%)\n",
                cpu, wall, 100.0 * cpu / wall);
    std::printf("log: %ld lines, %ld bytes; its first line %s\n", loggedLines, bytes,
                first == kBefore ? "still the one written before" : "LOST");
    std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  ::unlink(logName);
  return 0;
}
