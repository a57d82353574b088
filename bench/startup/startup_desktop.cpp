/*
 * Runs the start-up benchmark's child processes and builds its private desktop. spawn forks a
 * child into its own process group with stdin on /dev/null, can hold it on a gate byte, closes its
 * extra descriptors and execs it. stop and runToEnd end and reap those children. Desktop and
 * startBus start Xvfb and dbus-daemon the same way and read the display number or bus address from
 * a pipe. makeHome and startEnvironment give each start its own home and environment, and
 * mappedFiles and cpuMilliseconds read /proc for a PID.
 */
#include "startup_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vandrel::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prints the message with the benchmark's prefix and ends the whole process with status 1.
void fail(const std::string& what) {
  std::fprintf(stderr, "bench_startup: %s\n", what.c_str());
  std::exit(1);
}

// A file that cannot be opened yields an empty string, not an error, so callers see an empty /proc
// file as "nothing found".
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string loadAverage() {
  // Only the first three fields of /proc/loadavg are kept; the runnable count and last PID that
  // follow are ignored.
  std::istringstream in(readFile("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- Child processes ----------------------------------------------------------------

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Both pointer arrays are built before the fork and end in nullptr as execve needs; they point
  // into the caller's strings, which outlive the exec.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // stdin is always /dev/null; stdout and stderr go there too unless keepOutput is set.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    if (!options.keepOutput) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // If the read gives anything but one byte, the child exits with 126 without running the
    // program. That happens on EOF once every write end is closed, or on an error.
    if (options.gateFd >= 0) {
      char go = 0;
      if (::read(options.gateFd, &go, 1) != 1) ::_exit(126);
    }
    // Closes descriptors 3 to 1023 except inheritFd, so the gate, the /dev/null descriptor and
    // other pipe ends do not leak into the program.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != options.inheritFd) ::close(fd);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent does not wait; the caller must later reap the child through stop or waitpid.
  return Child{pid};
}

void stop(Child& child) {
  // A pid of zero or less means already stopped or never started, so stopping twice does nothing.
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  // Checks every 5 ms whether the child has exited. If it does within 5 s, it is reaped there and
  // its pid reset.
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      child.pid = -1;
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  // The blocking waitpid after SIGKILL ensures no zombie is left.
  child.pid = -1;
}

// Output is discarded because keepOutput stays false. With no gate, 127 means execve failed.
int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child child = spawn(argv, {.env = env});
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// One line the child writes to the pipe's write end.
std::string readLineFrom(int readFd, std::chrono::milliseconds timeout) {
  // Reads one byte at a time so nothing past the newline is taken. On timeout or EOF it returns
  // what it has, which may be empty.
  std::string line;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{readFd, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // A poll timeout of at least 1 ms keeps a deadline under 1 ms from turning into a busy loop. A
    // zero or error result goes back to the deadline check.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char c = 0;
    if (::read(readFd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

}  // namespace

// ---- The private desktop ----------------------------------------------------------------

Desktop::Desktop() {
  // Xvfb writes its display number and a newline to the -displayfd descriptor. inheritFd keeps
  // that end open across spawn's close loop, and closing the parent's copy lets an exited Xvfb end
  // the read with EOF.
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe failed");
  xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                 "1280x800x24", "-nolisten", "tcp", "-noreset"},
                {.env = {"PATH=/usr/bin:/bin"}, .inheritFd = fds[1]});
  ::close(fds[1]);
  const std::string number = readLineFrom(fds[0], 20s);
  ::close(fds[0]);
  // An empty number means Xvfb timed out or exited before writing.
  if (number.empty()) fail("Xvfb gave no display within 20 s");
  display_ = ":" + number;
  connection_ = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(connection_)) fail("cannot open " + display_);
  // Takes the root window of the first screen.
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  // Substructure notify on the root delivers a MapNotify for each child of the root that is
  // mapped, which waitForMap looks for.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection_);
}

Desktop::~Desktop() {
  // The connection is closed before Xvfb is stopped.
  xcb_disconnect(connection_);
  stop(xvfb_);
}

void Desktop::drainEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
}

// The time returned is when the event was dequeued, so it can lag the real map by up to one 20 ms
// poll. A poll ends early when data arrives on the connection.
std::optional<Clock::time_point> Desktop::waitForMap(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = xcb_get_file_descriptor(connection_);
  while (Clock::now() < deadline) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const auto seen = Clock::now();
      const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
      // Masking with 0x7f also accepts events delivered through SendEvent. Override-redirect
      // windows such as menus and tooltips do not count.
      const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                          map->event == root_ && !map->override_redirect;
      std::free(event);
      if (mapped) return seen;
    }
    if (xcb_connection_has_error(connection_)) fail("the X connection broke");
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  return std::nullopt;
}

// Same pipe pattern as Desktop: dbus-daemon prints its address line to the inherited descriptor
// and makes its socket in dir.
Bus startBus(const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe failed");
  Bus bus;
  bus.daemon = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                      "--address=unix:dir=" + dir.string(),
                      "--print-address=" + std::to_string(fds[1])},
                     {.env = {"PATH=/usr/bin:/bin"}, .inheritFd = fds[1]});
  ::close(fds[1]);
  bus.address = readLineFrom(fds[0], 10s);
  ::close(fds[0]);
  // An empty address means a timeout or an exited daemon.
  if (bus.address.empty()) fail("dbus-daemon gave no address within 10 s");
  return bus;
}

// ---- A start's home and environment -------------------------------------------------------

void makeHome(const fs::path& home) {
  for (const char* sub : {".config", ".cache", ".local/share", "run"}) {
    // create_directories does not fail on directories that already exist, so a home can be reused.
    fs::create_directories(home / sub);
  }
  // owner_all gives mode 0700, the permissions a runtime directory needs.
  fs::permissions(home / "run", fs::perms::owner_all);
}

std::vector<std::string> startEnvironment(const fs::path& home, const Desktop& desktop,
                                          const Bus& bus) {
  // The start gets only these variables; nothing is inherited from the benchmark's own
  // environment.
  return {"PATH=/usr/bin:/bin",
          "LANG=C.UTF-8",
          "HOME=" + home.string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string(),
          "DISPLAY=" + desktop.display(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
          "QT_QPA_PLATFORM=xcb",
          "VANDREL_API_HOSTS=127.0.0.1:1",
          "VANDREL_HELPER_SOCKET=" + (home / "no-helper.sock").string()};
}

// ---- What a process holds --------------------------------------------------------------------

std::set<std::string> mappedFiles(pid_t pid) {
  std::set<std::string> files;
  std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    // The path starts at the first " /" of a maps line, so anonymous and bracketed mappings such
    // as [heap] are skipped.
    const auto slash = line.find(" /");
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash + 1);
    // Device files and deleted files are dropped; the set removes duplicates when one file is
    // mapped several times.
    if (path.rfind("/dev/", 0) == 0 || path.find(" (deleted)") != std::string::npos) continue;
    if (fs::is_regular_file(path)) files.insert(path);
  }
  return files;
}

double cpuMilliseconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may contain spaces or ')', so splitting starts after the last
  // ')' plus its following space.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  if (fields.size() < 13) return 0;
  // Fields 14 and 15 of stat (utime, stime), counted from the state field.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  // Ticks become milliseconds, e.g. 250 ticks at 100 per second gives 2500 ms; an unreadable stat
  // gives 0.
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace vandrel::bench
