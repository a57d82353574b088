#pragma once

// The start-up benchmark's private desktop: child processes it starts and
// ends by their own PID, one Xvfb screen whose top-level maps it watches,
// a private session bus per start, and the environment of a start.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vandrel::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what);
std::string readFile(const std::filesystem::path& path);
// "1-minute 5-minute 15-minute".
std::string loadAverage();

struct Child {
  pid_t pid = -1;
};

struct SpawnOptions {
  std::vector<std::string> env;
  int inheritFd = -1;       // kept open in the child
  bool keepOutput = false;  // stdout and stderr stay the benchmark's
  // The child waits for one byte on this descriptor before it runs the
  // program, so that its counters can be attached first.
  int gateFd = -1;
};

// Starts argv in a process group of its own, stdin from /dev/null.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
// SIGTERM, then SIGKILL after 5 s; always reaped.
void stop(Child& child);
// Runs argv to its end; its exit status (-1 when it did not exit).
int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env);

class Desktop {
 public:
  Desktop();  // starts Xvfb and selects the root's structure events
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& display() const { return display_; }
  // Drops what is queued (maps of earlier runs).
  void drainEvents();
  // When the first top-level window (child of the root, not
  // override-redirect) mapped, or nothing within `timeout`.
  std::optional<Clock::time_point> waitForMap(std::chrono::seconds timeout);

 private:
  Child xvfb_;
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

struct Bus {
  Child daemon;
  std::string address;
};
Bus startBus(const std::filesystem::path& dir);

// A home of its own: the XDG folders inside it, the service hosts at a
// closed loopback port and the helper socket where nothing listens, so no
// start waits on a network or a helper.
void makeHome(const std::filesystem::path& home);
std::vector<std::string> startEnvironment(const std::filesystem::path& home, const Desktop& desktop,
                                          const Bus& bus);

// The regular files a process maps, for the cold runs' eviction.
std::set<std::string> mappedFiles(pid_t pid);
// Milliseconds of CPU (user + system) the process has used.
double cpuMilliseconds(pid_t pid);

}  // namespace vandrel::bench
