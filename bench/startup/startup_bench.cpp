// Start-up and idle memory of the application against a minimal Qt Widgets
// program (one window, one table; bench_startup_reference), side by side in
// one run, for two kinds of start:
//   - returning: the home has seen the application's first start (the
//     tour), as a user's every day;
//   - first: a new home, so the application puts up its tour.
// For each kind, in alternating pairs (ours, then the reference with a home
// of the same kind), so that drifts of the load fall on both:
//   - fork to first window mapped, cold (the files both programs map
//     evicted from the page cache with vmtouch -e) and warm, and the CPU
//     time the program had used when its window mapped;
//   - the GUI thread's instructions until the map: from the CPU's counter
//     where the kernel gives one, else (or with --callgrind N) under
//     callgrind, dumped when the map is seen;
//   - resident memory and threads after 30 s of idling, and (--by-owner)
//     where the resident pages of a returning start lie against the
//     reference's.
// Each start gets its own private session bus; all share one Xvfb screen.
// The service hosts point at a closed loopback port and the helper socket
// at nothing, so no start waits on a network or a helper. A start ends when
// a top-level window is mapped (X MapNotify seen by the benchmark's own X
// connection, selected before the program starts).
//
// Usage: bench_startup [--runs N] [--memory-runs N] [--idle-seconds S]
//                      [--callgrind N] [--skip-cold] [--skip-memory]
//                      [--by-owner] [--keep] [--app PATH]
// (--app: another build's executable, e.g. to compare two branches).
// Prints the table of ours, reference and ratio, and the machine's load
// before and after. Every process it starts it ends by its own PID.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "startup_counters.h"
#include "startup_desktop.h"
#include "startup_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vandrel::bench;

struct Program {
  std::string name;
  std::string exe;
  std::set<std::string> files;  // what it maps, for the cold runs
};

enum class Kind { Returning, First };

struct StartResult {
  double wallMs = 0;
  double cpuMs = 0;
  std::optional<double> instructions;
};

// Starts programs in homes of their own kind, one bus per start.
class Runner {
 public:
  Runner(Desktop& desktop, fs::path root, bool countInstructions)
      : desktop_(desktop), root_(std::move(root)), count_(countInstructions) {
    returningHome_ = root_ / "returning";
    makeHome(returningHome_);
  }

  const fs::path& returningHome() const { return returningHome_; }

  // Starts `program` in a home of `kind` (a new one for a first start),
  // waits for its window, then runs `whileUp` with its PID, and ends it.
  StartResult run(const Program& program, Kind kind,
                  const std::function<void(pid_t)>& whileUp = nullptr,
                  const std::vector<std::string>& prefix = {},
                  std::chrono::seconds mapTimeout = 30s) {
    const fs::path home = kind == Kind::Returning ? returningHome_ : freshHome();
    const fs::path busDir = root_ / ("bus-" + std::to_string(counter_++));
    fs::create_directories(busDir);
    Bus bus = startBus(busDir);
    desktop_.drainEvents();
    int gate[2];
    if (::pipe(gate) != 0) fail("pipe failed");
    std::vector<std::string> argv = prefix;
    argv.push_back(program.exe);
    const auto start = Clock::now();
    Child child = spawn(argv, {.env = startEnvironment(home, desktop_, bus), .gateFd = gate[0]});
    ::close(gate[0]);
    std::optional<InstructionCounter> counter;
    if (count_ && prefix.empty()) counter.emplace(child.pid);
    if (::write(gate[1], "x", 1) != 1) fail("cannot start " + program.name);
    ::close(gate[1]);
    const auto mapped = desktop_.waitForMap(mapTimeout);
    StartResult result;
    if (mapped) {
      if (counter) {
        if (const auto n = counter->read()) result.instructions = static_cast<double>(*n);
      }
      result.cpuMs = cpuMilliseconds(child.pid);
      result.wallMs = std::chrono::duration<double, std::milli>(*mapped - start).count();
      if (whileUp) whileUp(child.pid);
    }
    stop(child);
    stop(bus.daemon);
    std::error_code ignored;
    fs::remove_all(busDir, ignored);
    if (kind == Kind::First) fs::remove_all(home, ignored);
    if (!mapped) fail(program.name + ": no window mapped within the time allowed");
    return result;
  }

  fs::path scratch(const std::string& name) const { return root_ / name; }

 private:
  fs::path freshHome() {
    const fs::path home = root_ / ("first-" + std::to_string(counter_++));
    makeHome(home);
    return home;
  }

  Desktop& desktop_;
  const fs::path root_;
  const bool count_;
  fs::path returningHome_;
  int counter_ = 0;
};

void evict(const std::vector<const Program*>& programs) {
  std::vector<std::string> argv{"/usr/bin/vmtouch", "-q", "-e"};
  for (const Program* program : programs) {
    argv.insert(argv.end(), program->files.begin(), program->files.end());
  }
  if (runToEnd(argv, {"PATH=/usr/bin:/bin"}) != 0) fail("vmtouch -e failed");
}

// Makes the returning home: the application's first start (which puts up
// the tour and marks it shown) is over before anything is measured.
void primeReturningHome(Runner& runner, Program& ours) {
  runner.run(ours, Kind::Returning, [&](pid_t pid) {
    const auto deadline = Clock::now() + 10s;
    bool marked = false;
    while (!marked && Clock::now() < deadline) {
      for (const auto& entry : fs::recursive_directory_iterator(
               runner.returningHome() / ".config", fs::directory_options::skip_permission_denied)) {
        if (entry.is_regular_file() &&
            readFile(entry.path()).find("staticHadShowFeatureKey") != std::string::npos) {
          marked = true;
        }
      }
      if (!marked) std::this_thread::sleep_for(50ms);
    }
    if (!marked) fail("the first start never marked its tour shown");
    ours.files = mappedFiles(pid);
  });
}

// ---- Figures ----------------------------------------------------------------------------------

struct Series {
  std::vector<double> values;
  double median() const { return medianOf(values); }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  static double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  }
};

// Ours against the reference, pair by pair (value i of each was measured
// side by side).
struct Pairs {
  Series ours, reference;
  void add(double mine, double theirs) {
    ours.values.push_back(mine);
    reference.values.push_back(theirs);
  }
  double pairRatioMedian() const {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.values.size() && i < reference.values.size(); ++i) {
      if (reference.values[i] > 0) ratios.push_back(ours.values[i] / reference.values[i]);
    }
    return Series::medianOf(ratios);
  }
};

void printHeader(const char* title) {
  std::printf("\n%-34s %10s %10s %7s %7s\n", title, "ours", "reference", "ratio", "pairs");
}

void printRow(const std::string& what, const Pairs& p, double scale = 1.0) {
  if (p.ours.values.empty()) return;
  const double ratio = p.reference.median() > 0 ? p.ours.median() / p.reference.median() : 0;
  std::printf("%-34s %10.1f %10.1f %6.2fx %6.2fx  (ours %.1f-%.1f, reference %.1f-%.1f, %zu)\n",
              what.c_str(), p.ours.median() / scale, p.reference.median() / scale, ratio,
              p.pairRatioMedian(), p.ours.min() / scale, p.ours.max() / scale,
              p.reference.min() / scale, p.reference.max() / scale, p.ours.values.size());
}

struct Options {
  int runs = 7;
  int memoryRuns = 5;
  int idleSeconds = 30;
  int callgrindRuns = -1;  // -1: 3 when the CPU gives no counter
  bool cold = true;
  bool memory = true;
  bool byOwner = false;
  bool keep = false;
  std::string app = VANDREL_APP_EXE;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&]() {
      if (i + 1 >= argc) fail(arg + " needs a number");
      return std::atoi(argv[++i]);
    };
    if (arg == "--runs") o.runs = std::max(1, number());
    else if (arg == "--memory-runs") o.memoryRuns = std::max(1, number());
    else if (arg == "--idle-seconds") o.idleSeconds = std::max(1, number());
    else if (arg == "--callgrind") o.callgrindRuns = std::max(0, number());
    else if (arg == "--skip-cold") o.cold = false;
    else if (arg == "--skip-memory") o.memory = false;
    else if (arg == "--by-owner") o.byOwner = true;
    else if (arg == "--keep") o.keep = true;
    else if (arg == "--app" && i + 1 < argc) o.app = argv[++i];
    else fail("unknown argument " + arg);
  }
  return o;
}

// ---- Measurements -------------------------------------------------------------------------------

struct StartFigures {
  Pairs cold, warm, cpu, instructions;
};

// Alternating pairs of each kind: ours, then the reference.
void measureStarts(Runner& runner, Program& ours, Program& reference, const Options& options,
                   bool cold, std::map<Kind, StartFigures>& figures) {
  for (int i = 0; i < options.runs; ++i) {
    for (const Kind kind : {Kind::Returning, Kind::First}) {
      StartResult results[2];
      for (int side = 0; side < 2; ++side) {
        if (cold) evict({&ours, &reference});
        results[side] = runner.run(side == 0 ? ours : reference, kind);
      }
      StartFigures& f = figures[kind];
      (cold ? f.cold : f.warm).add(results[0].wallMs, results[1].wallMs);
      if (cold) continue;
      f.cpu.add(results[0].cpuMs, results[1].cpuMs);
      if (results[0].instructions && results[1].instructions) {
        f.instructions.add(*results[0].instructions, *results[1].instructions);
      }
    }
  }
}

// The GUI thread's count under callgrind, dumped when the map is seen.
void measureUnderCallgrind(Runner& runner, const Program& ours, const Program& reference, int runs,
                           std::map<Kind, StartFigures>& figures) {
  int n = 0;
  auto count = [&](const Program& program, Kind kind) {
    const CallgrindRun callgrind(runner.scratch("callgrind-" + std::to_string(n++)));
    std::optional<std::uint64_t> counted;
    runner.run(
        program, kind, [&](pid_t pid) { counted = callgrind.dumpMainThread(pid); },
        callgrind.prefix(), 180s);
    if (!counted) fail(program.name + ": callgrind gave no count");
    return static_cast<double>(*counted);
  };
  for (int i = 0; i < runs; ++i) {
    for (const Kind kind : {Kind::Returning, Kind::First}) {
      const double mine = count(ours, kind);
      figures[kind].instructions.add(mine, count(reference, kind));
    }
  }
}

struct MemoryFigures {
  std::map<Kind, Pairs> rss, pss, anon, threads;
  ResidentByOwner oursByOwner, referenceByOwner;
  int samples = 0;
};

// Rounds of ours (returning), the reference, ours (first), each idle for
// idleSeconds after its map; both of ours pair with the round's reference.
void measureMemory(Runner& runner, const Program& ours, const Program& reference,
                   const Options& options, MemoryFigures& figures) {
  for (int i = 0; i < options.memoryRuns; ++i) {
    Memory mine[2], theirs;
    auto idle = [&](Memory& into, ResidentByOwner* owners) {
      return [&into, owners, &options](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
        into = memoryOf(pid);
        if (owners) accumulate(*owners, residentByOwner(pid));
      };
    };
    runner.run(ours, Kind::Returning, idle(mine[0], &figures.oursByOwner));
    runner.run(reference, Kind::Returning, idle(theirs, &figures.referenceByOwner));
    runner.run(ours, Kind::First, idle(mine[1], nullptr));
    ++figures.samples;
    for (const Kind kind : {Kind::Returning, Kind::First}) {
      const Memory& m = mine[kind == Kind::Returning ? 0 : 1];
      figures.rss[kind].add(m.rssMb, theirs.rssMb);
      figures.pss[kind].add(m.pssMb, theirs.pssMb);
      figures.anon[kind].add(m.anonMb, theirs.anonMb);
      figures.threads[kind].add(m.threads, theirs.threads);
    }
  }
}

// Where a returning start's resident pages lie against the reference's,
// averaged over the memory runs: every owner that differs by 64 kB or more.
void printByOwner(const MemoryFigures& figures) {
  if (figures.samples == 0) return;
  std::set<std::string> owners;
  for (const auto& [owner, kb] : figures.oursByOwner) owners.insert(owner);
  for (const auto& [owner, kb] : figures.referenceByOwner) owners.insert(owner);
  struct Row {
    std::string owner;
    double ours, reference;
  };
  std::vector<Row> rows;
  double totalOurs = 0, totalReference = 0;
  for (const std::string& owner : owners) {
    const auto get = [&](const ResidentByOwner& m) {
      const auto it = m.find(owner);
      return it == m.end() ? 0.0 : static_cast<double>(it->second) / figures.samples;
    };
    rows.push_back({owner, get(figures.oursByOwner), get(figures.referenceByOwner)});
    totalOurs += rows.back().ours;
    totalReference += rows.back().reference;
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.ours - a.reference > b.ours - b.reference;
  });
  std::printf("\n%-34s %10s %10s %10s\n", "resident, returning (kB)", "ours", "reference",
              "more");
  for (const Row& row : rows) {
    if (std::abs(row.ours - row.reference) < 64) continue;
    std::printf("%-34s %10.0f %10.0f %10.0f\n", row.owner.substr(0, 34).c_str(), row.ours,
                row.reference, row.ours - row.reference);
  }
  std::printf("%-34s %10.0f %10.0f %10.0f\n", "all", totalOurs, totalReference,
              totalOurs - totalReference);
}

void printInstructionsNote(const std::optional<std::string>& perfMissing, int callgrindRuns) {
  if (!perfMissing) {
    std::printf("GUI-thread instructions: the CPU's counter (user space, main thread only)\n");
    return;
  }
  std::printf("GUI-thread instructions: no CPU counter here (%s)", perfMissing->c_str());
  if (callgrindRuns > 0) {
    std::printf("; counted under callgrind instead (%d run%s of each, dumped at the map)\n",
                callgrindRuns, callgrindRuns == 1 ? "" : "s");
  } else if (const auto missing = CallgrindRun::unavailableReason()) {
    std::printf("; callgrind cannot count either: %s\n", missing->c_str());
  } else {
    std::printf("; not counted\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  Program ours{"Vandrel", options.app, {}};
  Program reference{"reference", VANDREL_REFERENCE_EXE, {}};
  for (const Program* p : {&ours, &reference}) {
    if (::access(p->exe.c_str(), X_OK) != 0) fail(p->exe + " is not built");
  }
  const std::optional<std::string> perfMissing = InstructionCounter::unavailableReason();
  if (options.callgrindRuns < 0) {
    options.callgrindRuns = perfMissing && !CallgrindRun::unavailableReason() ? 3 : 0;
  }
  std::string dir = (fs::temp_directory_path() / "vandrel-startup-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp failed");

  Desktop desktop;
  Runner runner(desktop, dir, !perfMissing);
  std::printf("start-up of %s against %s\nload average before: %s (%u cores)\n", ours.exe.c_str(),
              reference.exe.c_str(), loadAverage().c_str(), std::thread::hardware_concurrency());
  printInstructionsNote(perfMissing, options.callgrindRuns);
  std::fflush(stdout);

  primeReturningHome(runner, ours);
  runner.run(reference, Kind::Returning, [&](pid_t pid) { reference.files = mappedFiles(pid); });

  std::map<Kind, StartFigures> starts;
  if (options.cold) measureStarts(runner, ours, reference, options, true, starts);
  // One start of each to warm the cache, not counted.
  runner.run(ours, Kind::Returning);
  runner.run(reference, Kind::Returning);
  measureStarts(runner, ours, reference, options, false, starts);
  if (options.callgrindRuns > 0) {
    measureUnderCallgrind(runner, ours, reference, options.callgrindRuns, starts);
  }
  MemoryFigures memory;
  if (options.memory) measureMemory(runner, ours, reference, options, memory);

  std::printf("\nmedians; ratio = of the medians, pairs = median of the pairs' ratios\n");
  for (const Kind kind : {Kind::Returning, Kind::First}) {
    const StartFigures& f = starts[kind];
    printHeader(kind == Kind::Returning ? "returning start" : "first start (the tour)");
    printRow("cold: fork to map (ms)", f.cold);
    printRow("warm: fork to map (ms)", f.warm);
    printRow("warm: CPU until map (ms)", f.cpu);
    printRow("GUI-thread instructions (M)", f.instructions, 1e6);
  }
  if (options.memory) {
    const std::string after = " after " + std::to_string(options.idleSeconds) + " s";
    printHeader(("idle" + after).c_str());
    for (const Kind kind : {Kind::Returning, Kind::First}) {
      const std::string which = kind == Kind::Returning ? "returning: " : "first: ";
      printRow(which + "RSS (MB)", memory.rss[kind]);
      printRow(which + "PSS (MB)", memory.pss[kind]);
      printRow(which + "anonymous (MB)", memory.anon[kind]);
      printRow(which + "threads", memory.threads[kind]);
    }
    if (options.byOwner) printByOwner(memory);
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
  std::fflush(stdout);

  if (!options.keep) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  } else {
    std::printf("home kept: %s\n", dir.c_str());
  }
  return 0;
}
