#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/daemon_report.h"
#include "platform/file_io.h"
#include "platform/ipc.h"
#include "platform/sync.h"

namespace vandrel::helper {

// The daemon the helper started, as the helper follows it: its end (a
// pidfd, noticed the moment it dies) and what it reports about the
// connection it runs (its report socket). The application's watches of
// the connection are held here and answered once it fails: when the daemon
// reports a failure, when the daemon ends, or at once when it has failed
// already or no daemon runs.
//
// One thread of its own does all the following and answering; the methods
// may be called from any thread. Only that thread closes the descriptors
// it polls.
class DaemonWatch {
 public:
  // Answers one watch (encodes the reply and settles it): on the thread,
  // or in watch() when the connection has failed already.
  using Answer = std::function<void(const ConnectionFailure&)>;

  struct Options {
    std::size_t maxWatchesPerUser = kMaxWatchesPerUser;
    // How often the followed daemon is asked whether it still answers, and
    // how long it may leave that unanswered before it counts as dead (it is
    // then ended with SIGKILL, which also ends a stopped one). A time in
    // which the watch itself did not run (the machine slept, or the helper
    // was stopped with the daemon) is not counted: the daemon is asked
    // again first.
    std::chrono::milliseconds askEvery = std::chrono::seconds(2);
    std::chrono::milliseconds hangLimit = std::chrono::seconds(10);
    // Runs on the thread when a watched daemon has ended by itself: its
    // generation and how it ended (" (killed by signal 9)", or nothing when
    // a helper before this one started it). It must only hand the news on.
    std::function<void(std::uint64_t generation, const std::string& how)> onDaemonEnded;
  };

  explicit DaemonWatch(Options options);
  // Ends the thread; held watches end unanswered.
  ~DaemonWatch();
  DaemonWatch(const DaemonWatch&) = delete;
  DaemonWatch& operator=(const DaemonWatch&) = delete;

  // Follows the daemon `pid` from now on, in place of any before, as
  // healthy; its generation. `reports` may be empty (a daemon that reports
  // nothing is still followed to its end).
  std::uint64_t followDaemon(pid_t pid, platform::UniqueFd pidfd, platform::UniqueFd reports);
  // The helper is about to end the daemon itself: held watches are
  // answered with `why`, and its end is no news.
  void forgetDaemon(std::string why);
  // The generation of the last daemon followed (0: none yet).
  std::uint64_t generation() const { return generation_.load(); }
  // Whether a followed daemon runs, as far as the thread has seen.
  bool followsRunningDaemon() const { return running_.load(); }

  // Holds a watch of `uid` until the connection fails, then answers it with
  // `answer`; `pending` tells whether its asker has gone meanwhile. When no
  // daemon runs (none is followed, and the thread has taken every request
  // made before this call) the watch is answered before watch() returns; a
  // daemon's own news (its reports, its end) is the thread's to read. False when the user holds
  // kMaxWatchesPerUser already (nothing is held).
  bool watch(uid_t uid, std::shared_ptr<platform::ipc::PendingReply> pending, Answer answer);

 private:
  struct Held {
    uid_t uid = 0;
    std::shared_ptr<platform::ipc::PendingReply> pending;
    Answer answer;
  };
  using Clock = std::chrono::steady_clock;
  struct Daemon {
    pid_t pid = 0;
    std::uint64_t generation = 0;
    platform::UniqueFd pidfd;
    platform::UniqueFd reports;
    // The questions: when the last was asked, since when one is unanswered.
    std::uint64_t asked = 0;
    Clock::time_point lastAsked{};
    std::optional<Clock::time_point> unansweredSince;
    bool hung = false;  // ended by the watch for not answering
  };
  // What a caller asked for, taken over by the thread in order: a daemon
  // to follow, or why to forget the one followed.
  using Request = std::variant<Daemon, std::string>;

  void run();
  void wake();
  // On the thread: the requests, then the reports and the end of the
  // daemon; answers what is held whenever the connection has failed.
  void step();
  void apply(Request request);
  void readReports();
  // Asks the daemon again when due; ends it when it has not answered for
  // hangLimit.
  void askOrJudge();
  // The poll's time-out until the next question or judgement (-1: none).
  int nextAsk() const;
  void checkEnded();
  void answerHeld();
  // On the thread, after its changes: what watch() may answer at once.
  void publish() VANDREL_REQUIRES(mutex_);

  const Options options_;
  platform::UniqueFd wake_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> running_{false};
  // The thread's own: the daemon followed, and the connection's failure
  // (none while it works; no daemon at all is a failure too).
  std::optional<Daemon> daemon_;
  std::optional<ConnectionFailure> failure_;
  // When the thread last ran a step: a longer pause than it ever takes
  // between two is a time it did not run.
  std::optional<Clock::time_point> lastStep_;

  mutable platform::Mutex mutex_;
  std::vector<Request> requests_ VANDREL_GUARDED_BY(mutex_);
  // Requests made but not yet applied and published by the thread.
  std::size_t unapplied_ VANDREL_GUARDED_BY(mutex_) = 0;
  // failure_ as the thread last published it, while no daemon is followed.
  std::optional<ConnectionFailure> published_ VANDREL_GUARDED_BY(mutex_);
  std::vector<Held> held_ VANDREL_GUARDED_BY(mutex_);
  bool stopping_ VANDREL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vandrel::helper
