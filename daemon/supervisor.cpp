#include "daemon/supervisor.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "daemon/child_launch.h"
#include "platform/file_io.h"
#include "platform/refusal_log.h"
#include "platform/sync.h"

namespace vandrel::daemon {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

constexpr std::size_t kMaxLine = 512;
constexpr std::size_t kKeptLines = 3;
// A child's output is read at most this often: its lines are for the log,
// which needs no finer time, and a child that writes a line at a time as
// fast as it can (a spin on a failing call) then costs the daemon a
// wake-up per pause, not one per line. What it writes meanwhile waits in
// its pipe; a read takes up to kReadBytes at once, so a child is held up
// only past kReadBytes per pause.
constexpr auto kOutputPause = 10ms;
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr auto kReapWait = 5s;
// Kinds of lines one child's output is logged as at once; the rest share
// one kind.
constexpr std::size_t kMaxKinds = 64;
constexpr std::string_view kOtherLines = "#other";

// A child's line without its numbers (times, counts, addresses, ports): its
// kind, as the output rule counts them.
std::string lineKind(std::string_view line) {
  std::string kind;
  kind.reserve(line.size());
  for (const char c : line) {
    if (c < '0' || c > '9') kind += c;
  }
  return kind;
}

}  // namespace

std::string describeWaitStatus(int code, int status) {
  if (code == CLD_EXITED) return "exited with status " + std::to_string(status);
  return "was killed by signal " + std::to_string(status);
}

struct Supervisor::Impl {
  struct Child {
    std::string name;
    UniqueFd pidfd;
    UniqueFd output;
    UniqueFd status;  // the program's wait status, written by its init
    std::string partial;
    std::deque<std::string> lastLines;
    // Its output is not polled before then (kOutputPause).
    std::chrono::steady_clock::time_point quietUntil;
    // Its output follows the rule of refused connections: a child that
    // prints thousands of lines a second (a spin on a failing call) costs
    // a line per kind and minute, and the log keeps what came before.
    platform::RefusalLog chatter;
    bool reaped = false;
    bool stopping = false;
    // Nobody asks about it any more: the thread drops it once reaped. Only
    // the thread drops entries, so the descriptors it polls stay valid.
    bool discarded = false;
    std::optional<std::string> ended;  // reported once
  };

  Impl(std::function<void(std::string_view)> logger, std::string user,
       std::function<void(pid_t, const std::string&)> ended)
      : log(std::move(logger)), childrenUser(std::move(user)), onEnded(std::move(ended)) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    VANDREL_CHECK(wake.valid(), "Supervisor: eventfd failed");
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "vandrel-children");
  }

  void post(std::function<void()> job) {
    {
      platform::MutexLock lock(mutex);
      jobs.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof(one));
  }

  void run();
  // Reads what the child printed; whether there was anything to read.
  bool readOutput(pid_t pid);
  // Logs the counts of output periods that are over; when the next one is
  // due.
  std::optional<platform::RefusalLog::Clock::time_point> flushChatter();
  void reap(pid_t pid);
  platform::Result<pid_t> spawn(const ChildSpec& spec);

  std::function<void(std::string_view)> log;
  const std::string childrenUser;
  const std::function<void(pid_t, const std::string&)> onEnded;
  UniqueFd wake;
  std::thread thread;
  mutable platform::Mutex mutex;
  std::condition_variable changed;
  std::map<pid_t, Child> children VANDREL_GUARDED_BY(mutex);
  std::deque<std::function<void()>> jobs VANDREL_GUARDED_BY(mutex);
  bool quitting VANDREL_GUARDED_BY(mutex) = false;
};

void Supervisor::Impl::run() {
  for (;;) {
    std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
    std::vector<std::pair<pid_t, bool>> owners;  // (pid, output?) per entry after the first
    std::deque<std::function<void()>> todo;
    std::optional<std::chrono::steady_clock::time_point> quietEnds;
    {
      platform::MutexLock lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(children, [](const auto& entry) {
        return entry.second.discarded && entry.second.reaped;
      });
      if (quitting && children.empty() && jobs.empty()) return;
      todo.swap(jobs);
      for (const auto& [pid, child] : children) {
        if (child.output && child.quietUntil > now) {
          if (!quietEnds || child.quietUntil < *quietEnds) quietEnds = child.quietUntil;
        } else if (child.output) {
          fds.push_back({child.output.get(), POLLIN, 0});
          owners.emplace_back(pid, true);
        }
        if (!child.reaped) {
          fds.push_back({child.pidfd.get(), POLLIN, 0});
          owners.emplace_back(pid, false);
        }
      }
    }
    if (!todo.empty()) {
      for (auto& job : todo) job();
      continue;  // the set of children may have changed
    }
    int timeout = -1;
    if (const auto due = flushChatter()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*due - platform::RefusalLog::Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    if (quietEnds) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *quietEnds - std::chrono::steady_clock::now());
      const int wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log(std::string("supervisor: poll failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (fds[0].revents) {
      std::uint64_t count = 0;
      (void)!::read(wake.get(), &count, sizeof(count));
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const auto [pid, isOutput] = owners[i - 1];
      if (isOutput) {
        readOutput(pid);
      } else {
        reap(pid);
      }
    }
  }
}

bool Supervisor::Impl::readOutput(pid_t pid) {
  static thread_local std::vector<char> buffer(kReadBytes);
  int fd = -1;
  {
    platform::MutexLock lock(mutex);
    const auto found = children.find(pid);
    if (found == children.end() || !found->second.output) return false;
    fd = found->second.output.get();
  }
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && errno == EAGAIN) return false;
  std::vector<std::string> lines;
  std::string name;
  {
    platform::MutexLock lock(mutex);
    auto& child = children.find(pid)->second;  // only this thread drops entries
    name = child.name;
    if (n <= 0) {
      child.output.reset();
      if (!child.partial.empty()) lines.push_back(std::move(child.partial));
      child.partial.clear();
    } else {
      child.quietUntil = std::chrono::steady_clock::now() + kOutputPause;
      child.partial.append(buffer.data(), static_cast<std::size_t>(n));
      for (auto end = child.partial.find('\n'); end != std::string::npos;
           end = child.partial.find('\n')) {
        lines.push_back(child.partial.substr(0, std::min(end, kMaxLine)));
        child.partial.erase(0, end + 1);
      }
      if (child.partial.size() > kMaxLine) {
        lines.push_back(child.partial.substr(0, kMaxLine));
        child.partial.clear();
      }
    }
    const auto now = platform::RefusalLog::Clock::now();
    std::vector<std::string> logged;
    for (auto& line : lines) {
      std::string kind = lineKind(line);
      if (child.chatter.size() >= kMaxKinds && !child.chatter.tracks(kind)) {
        kind = std::string(kOtherLines);
      }
      for (auto& out : child.chatter.refused(kind, std::nullopt, name + ": " + line, now)) {
        logged.push_back(std::move(out));
      }
      child.lastLines.push_back(std::move(line));
      if (child.lastLines.size() > kKeptLines) child.lastLines.pop_front();
    }
    lines = std::move(logged);
  }
  for (const auto& line : lines) log(line);
  return n > 0;
}

std::optional<platform::RefusalLog::Clock::time_point> Supervisor::Impl::flushChatter() {
  std::vector<std::string> lines;
  std::optional<platform::RefusalLog::Clock::time_point> next;
  {
    platform::MutexLock lock(mutex);
    const auto now = platform::RefusalLog::Clock::now();
    for (auto& [pid, child] : children) {
      auto counts = child.chatter.flush(now);
      lines.insert(lines.end(), std::make_move_iterator(counts.begin()),
                   std::make_move_iterator(counts.end()));
      const auto due = child.chatter.nextSummary();
      if (due && (!next || *due < *next)) next = due;
    }
  }
  for (const auto& line : lines) log(line);
  return next;
}

void Supervisor::Impl::reap(pid_t pid) {
  int pidfd = -1;
  {
    platform::MutexLock lock(mutex);
    const auto found = children.find(pid);
    if (found == children.end() || found->second.reaped) return;
    pidfd = found->second.pidfd.get();
  }
  // The leader has ended but is not reaped: its group id cannot be taken
  // by anyone else yet, so this reaches only what it left behind (a
  // plugin it started, say).
  ::kill(-pid, SIGKILL);
  // What it printed before it ended comes before its end: its last line,
  // and the counts of its output.
  while (readOutput(pid)) {
  }
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
    log("supervisor: cannot reap pid " + std::to_string(pid) + ": " + std::strerror(errno));
    return;
  }
  std::string report;
  std::string lastWords;
  std::vector<std::string> counts;
  bool byItself = false;
  {
    platform::MutexLock lock(mutex);
    auto& child = children.find(pid)->second;  // only this thread drops entries
    child.reaped = true;
    // How the program ended, as its init saw it; else how the init ended
    // (killed with its namespace by a stop).
    int status = 0;
    if (::read(child.status.get(), &status, sizeof(status)) == sizeof(status)) {
      report = child.name + " " +
               (WIFEXITED(status) ? describeWaitStatus(CLD_EXITED, WEXITSTATUS(status))
                                  : describeWaitStatus(CLD_KILLED, WTERMSIG(status)));
    } else {
      report = child.name + " " + describeWaitStatus(info.si_code, info.si_status);
    }
    // How it ended is the report; what it said last is only logged (it is
    // the program's own text, which often names something else).
    if (!child.lastLines.empty()) lastWords = child.lastLines.back();
    if (!child.stopping) child.ended = report;
    byItself = !child.stopping;
    counts = child.chatter.flushAll();
  }
  changed.notify_all();
  for (const auto& line : counts) log(line);
  log(report + " (pid " + std::to_string(pid) + ")" +
      (lastWords.empty() ? "" : "; its last line: " + lastWords));
  if (byItself && onEnded) onEnded(pid, report);
}

platform::Result<pid_t> Supervisor::Impl::spawn(const ChildSpec& spec) {
  std::optional<ChildAccount> account;
  if (spec.unprivileged) {
    std::vector<pid_t> own;
    {
      platform::MutexLock lock(mutex);
      for (const auto& [pid, child] : children) {
        if (!child.reaped) own.push_back(pid);
      }
    }
    auto checked = childAccount(childrenUser, own);
    if (!checked) {
      return platform::Error{checked.error().domain, checked.error().code,
                             "cannot start " + spec.name + ": " + checked.error().message};
    }
    account = std::move(checked.value());
  }
  auto launched = launchChild(spec, account);
  if (!launched) return launched.error();
  LaunchedChild& started = launched.value();
  const pid_t pid = started.pid;
  {
    platform::MutexLock lock(mutex);
    Child child;
    child.name = spec.name;
    child.pidfd = std::move(started.pidfd);
    child.output = std::move(started.output);
    child.status = std::move(started.status);
    children.emplace(pid, std::move(child));
  }
  log("started " + spec.name + " (pid " + std::to_string(pid) + ")");
  return pid;
}

Supervisor::Supervisor(std::function<void(std::string_view)> log, std::string childrenUser,
                       std::function<void(pid_t, const std::string&)> onEnded)
    : impl_(std::make_unique<Impl>(std::move(log), std::move(childrenUser), std::move(onEnded))) {}

Supervisor::~Supervisor() {
  std::vector<pid_t> pids;
  {
    platform::MutexLock lock(impl_->mutex);
    for (const auto& [pid, child] : impl_->children) {
      if (!child.discarded) pids.push_back(pid);
    }
  }
  for (const pid_t pid : pids) stop(pid, 0ms);
  {
    platform::MutexLock lock(impl_->mutex);
    impl_->quitting = true;
  }
  impl_->post([] {});
  impl_->thread.join();
}

platform::Result<pid_t> Supervisor::start(const ChildSpec& spec) {
  auto done = std::make_shared<std::promise<platform::Result<pid_t>>>();
  auto future = done->get_future();
  impl_->post([this, &spec, done] { done->set_value(impl_->spawn(spec)); });
  return future.get();
}

void Supervisor::stop(pid_t pid, std::chrono::milliseconds grace) {
  bool outlived = false;
  {
    platform::MutexLock lock(impl_->mutex);
    const auto found = impl_->children.find(pid);
    if (found == impl_->children.end() || found->second.discarded) return;
    Impl::Child& child = found->second;
    child.stopping = true;
    // Not reaped yet: the group id is still the child's own.
    if (!child.reaped) ::kill(-pid, grace.count() > 0 ? SIGTERM : SIGKILL);
    auto& native = lock.native();
    const auto reaped = [&child] { return child.reaped; };
    if (!impl_->changed.wait_for(native, grace, reaped)) {
      ::kill(-pid, SIGKILL);
      outlived = !impl_->changed.wait_for(native, kReapWait, reaped);
    }
    child.discarded = true;
  }
  if (outlived) impl_->log("supervisor: pid " + std::to_string(pid) + " outlived SIGKILL");
  impl_->post([] {});
}

bool Supervisor::running(pid_t pid) const {
  platform::MutexLock lock(impl_->mutex);
  const auto found = impl_->children.find(pid);
  return found != impl_->children.end() && !found->second.reaped && !found->second.discarded;
}

std::optional<std::string> Supervisor::takeEnded(pid_t pid) {
  platform::MutexLock lock(impl_->mutex);
  const auto found = impl_->children.find(pid);
  if (found == impl_->children.end() || found->second.discarded || !found->second.ended)
    return std::nullopt;
  auto report = std::move(found->second.ended);
  found->second.discarded = true;
  return report;
}

}  // namespace vandrel::daemon
