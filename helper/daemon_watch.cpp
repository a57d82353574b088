#include "helper/daemon_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "helper/daemon_process.h"
#include "helper/helper_log.h"
#include "platform/check.h"

namespace vandrel::helper {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotRunning = "the tunnelling daemon is not running";
// A step later than a question's interval by more than this is a pause in
// which the watch did not run (a slow step on a busy machine is well
// within it).
constexpr auto kPauseGrace = 3s;
// How long the daemon's reaper may take to record how it ended.
constexpr auto kExitStatusWait = 200ms;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// The wait status of our child behind `pidfd` once it has ended, read
// without reaping it (its reaper still takes it); nothing while it runs,
// once it is reaped, or for a process that is not our child.
std::optional<int> endedStatus(int pidfd) {
  siginfo_t info{};
  if (pidfd < 0 || ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                            WEXITED | WNOWAIT | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  switch (info.si_code) {
    case CLD_EXITED:
      return W_EXITCODE(info.si_status, 0);
    case CLD_KILLED:
      return W_EXITCODE(0, info.si_status);
    case CLD_DUMPED:
      return W_EXITCODE(0, info.si_status) | WCOREFLAG;
    default:
      return std::nullopt;
  }
}

// How the daemon ended, " (killed by signal 9)"; nothing for one that a
// helper before this one started, whose exit status went to its reaper.
// Its own reaper records it once that thread gets a CPU, which on a busy
// machine may be long after the end: until then the ended child tells it
// itself.
std::string describeEnd(pid_t pid, int pidfd) {
  const auto deadline = std::chrono::steady_clock::now() + kExitStatusWait;
  for (;;) {
    std::optional<int> status = takeExitStatus(pid);
    if (!status) status = endedStatus(pidfd);
    if (status) {
      if (WIFSIGNALED(*status))
        return " (killed by signal " + std::to_string(WTERMSIG(*status)) + ")";
      if (WIFEXITED(*status)) return " (exit status " + std::to_string(WEXITSTATUS(*status)) + ")";
      return " (wait status " + std::to_string(*status) + ")";
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(5ms);
  }
}

bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

DaemonWatch::DaemonWatch(Options options)
    : options_(std::move(options)),
      failure_(ConnectionFailure{ConnectionFailureCause::DaemonEnded, std::string(kNotRunning)}) {
  {
    platform::MutexLock lock(mutex_);
    publish();
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  VANDREL_CHECK(wake_.valid(), "DaemonWatch: eventfd failed");
  thread_ = std::thread([this] { run(); });
}

DaemonWatch::~DaemonWatch() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void DaemonWatch::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
}

std::uint64_t DaemonWatch::followDaemon(pid_t pid, platform::UniqueFd pidfd,
                                        platform::UniqueFd reports) {
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  running_.store(true);
  Daemon daemon;
  daemon.pid = pid;
  daemon.generation = generation;
  daemon.pidfd = std::move(pidfd);
  daemon.reports = std::move(reports);
  {
    platform::MutexLock lock(mutex_);
    requests_.emplace_back(std::move(daemon));
    ++unapplied_;
  }
  wake();
  return generation;
}

void DaemonWatch::forgetDaemon(std::string why) {
  running_.store(false);
  {
    platform::MutexLock lock(mutex_);
    requests_.emplace_back(std::move(why));
    ++unapplied_;
  }
  wake();
}

bool DaemonWatch::watch(uid_t uid, std::shared_ptr<platform::ipc::PendingReply> pending,
                        Answer answer) {
  std::optional<ConnectionFailure> failed;
  {
    platform::MutexLock lock(mutex_);
    std::erase_if(held_, [](const Held& held) { return held.pending->cancelled(); });
    const auto count = std::count_if(held_.begin(), held_.end(),
                                     [uid](const Held& held) { return held.uid == uid; });
    if (static_cast<std::size_t>(count) >= options_.maxWatchesPerUser) return false;
    // What the thread has not taken yet (a daemon just started) may change
    // the answer: then the thread gives it.
    if (unapplied_ == 0) failed = published_;
    if (!failed) held_.push_back(Held{uid, std::move(pending), std::move(answer)});
  }
  if (failed) {
    answer(*failed);
  } else {
    wake();
  }
  return true;
}

void DaemonWatch::publish() { published_ = daemon_ ? std::nullopt : failure_; }

void DaemonWatch::run() {
  for (;;) {
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
    if (daemon_ && daemon_->pidfd) fds.push_back({daemon_->pidfd.get(), POLLIN, 0});
    if (daemon_ && daemon_->reports) fds.push_back({daemon_->reports.get(), POLLIN, 0});
    const int timeout = nextAsk();
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      sysLog(std::string("daemon watch: poll failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(100ms);
    }
    std::uint64_t drained = 0;
    (void)!::read(wake_.get(), &drained, sizeof(drained));
    {
      platform::MutexLock lock(mutex_);
      if (stopping_) return;
    }
    step();
  }
}

void DaemonWatch::step() {
  std::vector<Request> requests;
  {
    platform::MutexLock lock(mutex_);
    requests.swap(requests_);
  }
  for (auto& request : requests) apply(std::move(request));
  // What the daemon said before it ended is read first: a failure it
  // reported is the better reason.
  readReports();
  askOrJudge();
  checkEnded();
  {
    platform::MutexLock lock(mutex_);
    publish();
    unapplied_ -= requests.size();
  }
  answerHeld();
}

void DaemonWatch::apply(Request request) {
  if (auto* daemon = std::get_if<Daemon>(&request)) {
    daemon_ = std::move(*daemon);
    failure_.reset();
    return;
  }
  daemon_.reset();
  failure_ = ConnectionFailure{ConnectionFailureCause::DaemonEnded,
                               std::move(std::get<std::string>(request))};
  answerHeld();
}

void DaemonWatch::readReports() {
  while (daemon_ && daemon_->reports) {
    char packet[kMaxReportSize + 1];
    const ssize_t n = ::recv(daemon_->reports.get(), packet, sizeof(packet), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // the daemon closed it, or it broke: its end still comes by the pidfd
      daemon_->reports.reset();
      return;
    }
    const std::string_view bytes(packet, static_cast<std::size_t>(n));
    if (decodeAliveAnswer(bytes)) {
      daemon_->unansweredSince.reset();
      continue;
    }
    const auto change = decodeHealthReport(bytes);
    if (!change) {
      sysLog("daemon watch: a report that is none was dropped");
      continue;
    }
    failure_ = *change;
    if (failure_) {
      sysLog("the daemon reports that the connection failed: " + failure_->reason);
      // Answered now: a later "healthy" (a new start) must not hide it.
      answerHeld();
    }
  }
}

int DaemonWatch::nextAsk() const {
  if (!daemon_ || !daemon_->reports || daemon_->hung) return -1;
  auto due = daemon_->lastAsked + options_.askEvery;
  if (daemon_->unansweredSince) due = std::min(due, *daemon_->unansweredSince + options_.hangLimit);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, options_.askEvery.count()));
}

void DaemonWatch::askOrJudge() {
  const auto now = Clock::now();
  const auto sinceLastStep = lastStep_ ? now - *lastStep_ : Clock::duration::zero();
  const bool paused = sinceLastStep > options_.askEvery + kPauseGrace;
  lastStep_ = now;
  if (!daemon_ || !daemon_->reports || daemon_->hung) return;
  Daemon& daemon = *daemon_;
  if (paused && daemon.unansweredSince) {
    sysLog("daemon watch: the helper did not run for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(sinceLastStep).count()) +
           " s (the machine slept, or the helper was stopped): the daemon is asked again");
    daemon.unansweredSince.reset();
  }
  if (daemon.unansweredSince && now - *daemon.unansweredSince >= options_.hangLimit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.hangLimit);
    const std::string reason =
        "the tunnelling daemon stopped answering for " + std::to_string(seconds.count()) + " s";
    sysLog("daemon pid " + std::to_string(daemon.pid) + ": " + reason + "; ending it");
    daemon.hung = true;
    failure_ = ConnectionFailure{ConnectionFailureCause::DaemonEnded, reason};
    answerHeld();
    // Through its pidfd: never another process that took its number.
    if (::syscall(SYS_pidfd_send_signal, daemon.pidfd.get(), SIGKILL, nullptr, 0) != 0) {
      sysLog(std::string("cannot end the daemon: ") + std::strerror(errno));
    }
    return;
  }
  if (!paused && now - daemon.lastAsked < options_.askEvery) return;
  const std::string question = encodeAliveQuestion(++daemon.asked);
  if (::send(daemon.reports.get(), question.data(), question.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <
          0 &&
      errno != EAGAIN) {
    return;  // its end comes by the pidfd
  }
  daemon.lastAsked = now;
  if (!daemon.unansweredSince) daemon.unansweredSince = now;
}

void DaemonWatch::checkEnded() {
  if (!daemon_ || !daemon_->pidfd || !readable(daemon_->pidfd.get())) return;
  const std::string how = describeEnd(daemon_->pid, daemon_->pidfd.get());
  const std::uint64_t generation = daemon_->generation;
  const bool hung = daemon_->hung;
  sysLog("daemon pid " + std::to_string(daemon_->pid) + " ended" + how);
  daemon_.reset();
  if (generation_.load() == generation) running_.store(false);
  // One the watch ended for not answering keeps that as its reason.
  if (!hung) {
    failure_ =
        ConnectionFailure{ConnectionFailureCause::DaemonEnded, "the tunnelling daemon ended" + how};
  }
  answerHeld();
  if (options_.onDaemonEnded) options_.onDaemonEnded(generation, how);
}

void DaemonWatch::answerHeld() {
  if (!failure_) return;
  std::vector<Held> answering;
  {
    platform::MutexLock lock(mutex_);
    answering.swap(held_);
  }
  for (const auto& held : answering) {
    if (!held.pending->cancelled()) held.answer(*failure_);
  }
}

}  // namespace vandrel::helper
