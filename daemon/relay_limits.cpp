/*
 * UidShares counts entries per account against a fixed capacity; its caller checks fits before add
 * and calls remove once per entry. RelayRefusals keeps two RefusalLogs under one mutex. It flushes
 * them on each refused call, and also from a background thread that sleeps until the earliest
 * pending summary. The log and report callbacks always run with the lock released.
 */
#include "daemon/relay_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace vandrel::daemon::relay {

UidShares::UidShares(std::size_t capacity) : capacity_(capacity) {}

std::size_t UidShares::shareOf(uid_t uid) const {
  // For example, a capacity of 64512 gives each non-root account 16128; a capacity of 3 gives a
  // quarter of 0, which is raised to 1.
  return uid == 0 ? capacity_ : std::max<std::size_t>(capacity_ / 4, 1);
}

bool UidShares::fits(uid_t uid) const {
  if (total_ >= capacity_ || held(uid) >= shareOf(uid)) return false;
  // Non-root entries together stay below capacity - capacity/8. With 64512 that is 56448, leaving
  // 8064 that only root can take.
  return uid == 0 || others_ < capacity_ - capacity_ / 8;
}

// No check happens here: adding past fits still counts.
void UidShares::add(uid_t uid) {
  ++held_[uid];
  ++total_;
  if (uid != 0) ++others_;
}

void UidShares::remove(uid_t uid) {
  const auto found = held_.find(uid);
  // Removing an account that holds nothing is ignored, so the counters never wrap below zero.
  if (found == held_.end()) return;
  if (--found->second == 0) held_.erase(found);
  --total_;
  if (uid != 0) --others_;
}

std::size_t UidShares::held(uid_t uid) const {
  const auto found = held_.find(uid);
  return found == held_.end() ? 0 : found->second;
}

RelayRefusals::RelayRefusals(std::function<void(std::string_view)> log,
                             std::function<void(std::string_view)> report,
                             platform::RefusalLog::Clock::duration period)
    : log_(std::move(log)), report_(std::move(report)), refusals_(period), lineGone_(period) {}

RelayRefusals::~RelayRefusals() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RelayRefusals::refused(std::string_view kind, std::optional<uid_t> owner,
                            std::string_view line, bool reported) {
  // Folds kUnknown into no owner, so both are counted under the same key.
  if (owner == UidShares::kUnknown) owner.reset();
  const auto now = platform::RefusalLog::Clock::now();
  std::vector<std::string> logged, told;
  bool sooner;
  {
    platform::MutexLock lock(mutex_);
    // The earliest due time is taken before this refusal is counted, so that the check below can
    // tell whether the new count ends sooner.
    const auto due = nextSummary();
    logged = refusals_.flush(now);
    told = lineGone_.flush(now);
    // Line-gone refusals go to report_, the rest to log_.
    auto& out = reported ? told : logged;
    auto lines = (reported ? lineGone_ : refusals_).refused(kind, owner, line, now);
    out.insert(out.end(), lines.begin(), lines.end());
    const auto next = nextSummary();
    sooner = next && (!due || *next < *due);
  }
  // The thread is woken only when a count begins that ends before the one
  // it waits for: a flood of refusals counted in a running period would
  // otherwise wake it once each, a switch of threads for every datagram
  // the relay drops.
  if (sooner) changed_.notify_all();
  for (const auto& text : logged) log_(text);
  for (const auto& text : told) report_(text);
}

void RelayRefusals::start() {
  thread_ = std::thread([this] { run(); });
}

void RelayRefusals::run() {
  platform::MutexLock lock(mutex_);
  while (!stopping_) {
    const auto due = nextSummary();
    if (due) {
      // The wait releases the mutex, so refused can count and notify meanwhile. A spurious or
      // early wake only flushes whatever is already due.
      changed_.wait_until(lock.native(), *due);
    } else {
      changed_.wait(lock.native());
    }
    if (stopping_) return;
    const auto now = platform::RefusalLog::Clock::now();
    auto logged = refusals_.flush(now);
    auto reported = lineGone_.flush(now);
    if (logged.empty() && reported.empty()) continue;
    // The lock is dropped around the callbacks, so that slow log writes never hold up refused on
    // other threads.
    lock.native().unlock();
    for (const auto& text : logged) log_(text);
    for (const auto& text : reported) report_(text);
    lock.native().lock();
  }
}

std::optional<platform::RefusalLog::Clock::time_point> RelayRefusals::nextSummary() const {
  auto next = refusals_.nextSummary();
  const auto other = lineGone_.nextSummary();
  if (!next || (other && *other < *next)) next = other;
  return next;
}

std::string lineLoopLine(std::string_view what, const IpAddress& destination,
                         std::uint16_t port) {
  return "the line's own " + std::string(what) + " to " + platform::hostPort(destination, port) +
         " dropped: it came into the tunnel, which would hand it back to the line's client "
         "(its route outside the tunnel is missing)";
}

std::string accountName(uid_t uid) {
  return uid == UidShares::kUnknown ? "programs of an unknown account"
                                    : "uid " + std::to_string(uid);
}

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  // 1024 is assumed when the limit cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited limit is reported as 1048576 (2^20), so callers always get a finite count.
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace vandrel::daemon::relay
