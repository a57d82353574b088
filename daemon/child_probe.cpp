/*
 * Runs a background thread that looks at each target the caller names once per `every`: no process
 * in its tree may be stopped, and its loopback endpoint, when it has one, must be taken by the
 * children's uid and, for SOCKS targets, answer a SOCKS5 greeting. Misses are counted per target
 * name, and after `misses` in a row `failed` is called once until the target list changes. Rounds
 * and single checks that took far longer than allowed are taken as pauses of the probe and not
 * counted. The destructor sets `stopping` under the mutex, wakes the thread and joins it before
 * Impl goes.
 */
#include "daemon/child_probe.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/loopback_tcp.h"
#include "platform/proc_table.h"

namespace vandrel::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A pause longer than a round's own time by this much is one in which the
// probe did not run (a busy machine's delays stay well within it).
constexpr auto kPauseGrace = 3s;
// A child's tree is the child, its program and what that starts (a plugin).
constexpr int kTreeDepth = 4;
constexpr std::size_t kTreeSize = 64;

}  // namespace

// Walks the tree breadth first, one level per pass, at most kTreeDepth levels and kTreeSize
// processes read. A process that vanished between listing and reading is skipped, not reported.
// 'T' is a stop by signal, 't' a tracing stop.
std::optional<std::string> stoppedProcessBelow(pid_t root) {
  std::vector<pid_t> level{root};
  std::size_t seen = 0;
  for (int depth = 0; depth < kTreeDepth && !level.empty() && seen < kTreeSize; ++depth) {
    std::vector<pid_t> next;
    for (const pid_t pid : level) {
      if (++seen > kTreeSize) break;
      const auto stat = platform::proc::readStat(pid);
      if (!stat) continue;
      if (stat->state == 'T' || stat->state == 't') {
        return "its process " + std::to_string(pid) + " (" + stat->comm + ") is stopped";
      }
      const auto children = platform::proc::childrenOf(pid);
      next.insert(next.end(), children.begin(), children.end());
    }
    level = std::move(next);
  }
  return std::nullopt;
}

std::optional<std::string> probeEndpoint(std::uint16_t port, uid_t owner, bool socks,
                                         std::chrono::milliseconds answerTime) {
  // One deadline for connect and greeting together, so the greeting only gets what the connect
  // left of answerTime.
  const auto deadline = Clock::now() + answerTime;
  platform::TcpEndpoint end;
  end.address = {127, 0, 0, 1};
  end.port = port;
  auto connection = platform::connectToOwner(end, owner, answerTime);
  if (!connection) return connection.error().message;
  if (!socks) return std::nullopt;
  const unsigned char greeting[] = {5, 1, 0};  // SOCKS5, one method: none
  const int fd = connection.value().get();
  if (::send(fd, greeting, sizeof(greeting), MSG_NOSIGNAL) != sizeof(greeting)) {
    return "it broke off a SOCKS5 greeting";
  }
  unsigned char answer[2];
  std::size_t got = 0;
  while (got < sizeof(answer)) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as already late.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
      return "it did not answer a SOCKS5 greeting within " + std::to_string(answerTime.count()) +
             " ms";
    }
    const ssize_t n = ::recv(fd, answer + got, sizeof(answer) - got, 0);
    if (n <= 0) return "it broke off a SOCKS5 greeting";
    got += static_cast<std::size_t>(n);
  }
  // A SOCKS5 server must reply version 5 and method 0 (none).
  if (answer[0] != 5 || answer[1] != 0) return "it answered a SOCKS5 greeting wrongly";
  return std::nullopt;
}

struct ChildProbe::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}
  void run();

  const Options options;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::thread thread;
};

void ChildProbe::Impl::run() {
  // `known` is the last target list, `misses` the count in a row per name, `told` whether `failed`
  // has been called for the current list.
  std::vector<ProbeTarget> known;
  std::map<std::string, int> misses;
  bool told = false;
  auto lastRound = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // The predicate makes wait_for return true only once `stopping` is set; after `every` with
      // no stop it returns false and a round runs, so the first round comes one `every` after the
      // start.
      if (changed.wait_for(lock, options.every, [&] { return stopping; })) return;
    }
    const auto start = Clock::now();
    // With every 2 s and grace 3 s, a gap over 5 s since the previous round ended counts as a
    // pause.
    const bool paused = start - lastRound > options.every + kPauseGrace;
    auto targets = options.targets();
    const auto same = [](const ProbeTarget& a, const ProbeTarget& b) {
      return a.name == b.name && a.process == b.process && a.port == b.port;
    };
    // A pause or a changed list clears the counts; only a changed list re-arms the single report,
    // so a pause cannot bring a second one.
    if (paused || targets.size() != known.size() ||
        !std::equal(targets.begin(), targets.end(), known.begin(), same)) {
      misses.clear();
      if (!paused) told = false;
      known = targets;
    }
    for (const auto& target : targets) {
      const auto asked = Clock::now();
      auto wrong = stoppedProcessBelow(target.process);
      if (!wrong && target.port != 0) {
        wrong = probeEndpoint(target.port, options.childrenUid, target.socks, options.answerTime);
      }
      // An answer that took far longer than it may was a pause of ours.
      if (Clock::now() - asked > options.answerTime + kPauseGrace) continue;
      int& missed = misses[target.name];
      // A good answer resets the count. With misses 3, the third wrong look in a row reports.
      missed = wrong ? missed + 1 : 0;
      // Once `told`, no target reports again until the list changes.
      if (!wrong || missed < options.misses || told) continue;
      told = true;
      // E.g. every 2 s times 3 misses gives "over 6 s".
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(options.every * missed).count();
      const std::string where =
          target.port != 0 ? " on 127.0.0.1:" + std::to_string(target.port) : "";
      options.failed(target.name + " stopped serving" + where + " (" + *wrong + "; " +
                     std::to_string(missed) + " times in a row, over " + std::to_string(seconds) +
                     " s)");
    }
    // Taken after the round, so the next gap measures only the wait, not the time spent checking.
    lastRound = Clock::now();
  }
}

ChildProbe::ChildProbe(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The thread uses `impl_`, which is already built when it starts.
  impl_->thread = std::thread([this] { impl_->run(); });
  pthread_setname_np(impl_->thread.native_handle(), "vandrel-probe");
}

ChildProbe::~ChildProbe() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->thread.join();
}

}  // namespace vandrel::daemon
