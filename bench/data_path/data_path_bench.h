#pragma once

// What the data-path benchmarks share: the line in namespaces of their own
// (the tunnel tests' topology: ss-server and the servers behind the line in
// an "outside" namespace behind a veth pair), the daemon with its
// children, figures measured in pairs of runs that take turns with the
// peer's, and the table they are printed as.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/test_servers.h"
#include "tests/daemon/topology.h"

namespace vandrel::bench {

// The line's server outside, the daemon in the bench's own namespace with
// the line's client started. Needs root inside scripts/netns-run.
struct LineWorld {
  daemon::testing_support::SystemSandbox sandbox;
  daemon::testing_support::Outside outside;
  std::unique_ptr<daemon::testing_support::ChildProgram> line;
  std::unique_ptr<daemon::testing_support::DaemonProcess> daemon;
  std::unique_ptr<daemon::testing_support::AccelClient> client;
  std::string method;  // the line's cipher (VANDREL_BENCH_METHOD, else aes-128-cfb)

  // Sets it up and starts the line's client; says what failed on stderr.
  bool setUp();
  // What it started ends with it, the line's server too (the namespace it
  // runs in would not end it).
  ~LineWorld();
};

// CPU time (user and system) used so far by the daemon and every process
// below it, in seconds, read from the kernel's accounting of each.
double treeCpuSeconds(pid_t daemon);

// A listening TCP socket on ADDRESS (port 0: a free one) inside `netnsFd`.
platform::UniqueFd listenInside(const std::string& address, int netnsFd, int& port);

// The middle value and the extremes of a set of figures.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};
Spread spreadOf(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);

// One figure measured in pairs of runs, ours and the peer's taking turns
// (so that whatever else the machine does weighs on both alike): each
// side's spread, and that of the per-pair comparisons (ratios, or
// differences for a cost added to the peer's).
class Pairs {
 public:
  void add(double ours, double peer) {
    ours_.push_back(ours);
    peer_.push_back(peer);
  }
  std::size_t size() const { return ours_.size(); }
  Spread ours() const { return spreadOf(ours_); }
  Spread peer() const { return spreadOf(peer_); }
  Spread ratios() const;
  Spread differences() const;

 private:
  std::vector<double> ours_, peer_;
};

// The figures as one table, with the load average before and after.
class Table {
 public:
  explicit Table(std::string title);
  // `lowerIsBetter` only names which pair is the worst ("lowest pair"
  // for a ratio where more is better).
  void ratioRow(const std::string& measure, const std::string& unit, const Pairs& pairs,
                const std::string& target, bool higherIsBetter = true);
  void differenceRow(const std::string& measure, const std::string& unit, const Pairs& pairs,
                     const std::string& target);
  void plainRow(const std::string& measure, const std::string& figure);
  void print() const;

 private:
  std::string title_;
  std::string loadBefore_;
  std::vector<std::vector<std::string>> rows_;
};

std::string loadAverage();
std::string format(double value, int decimals);

// argv's "--name=value" as a number, or `fallback`.
double option(int argc, char** argv, const std::string& name, double fallback);
bool flag(int argc, char** argv, const std::string& name);
// Whether this runs as root inside scripts/netns-run; says so when not.
bool insideNetnsRun(const char* program);

}  // namespace vandrel::bench
