/*
 * Starts, restarts and ends the connection's children (ss-local, privoxy, the TUN relay) and the
 * proxy script server, with all their state under mutex_. News from the supervisor's and the
 * script server's threads goes through Watch, one worker thread, so those threads never wait for
 * mutex_; childEnded and pacServerFailed then take the lock and start the part again through
 * restartLocked, which fails the connection's health once the restart window is used up. A start
 * passes blockedStart, guardLocked, the supervisor and a wait until the child listens, then
 * recordChildren rewrites the children record. Once health holds a failure, endFailedLocked tears
 * down in the order desktop, tunnel, http proxy, ss.
 */
#include "daemon/accel_daemon.h"

#include <fcntl.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/child_probe.h"
#include "daemon/components.h"
#include "daemon/desktop_proxy.h"
#include "daemon/loopback_guard.h"
#include "daemon/pac_server.h"
#include "daemon/proxy_front.h"
#include "daemon/tunnel.h"
#include "platform/loopback_tcp.h"
#include "platform/loopback_udp.h"
#include "platform/proc_table.h"

namespace vandrel::daemon {

// One thread that runs what the supervisor's and the proxy script
// server's threads hand on: they must never wait for mutex_ themselves (a
// call holding it may be waiting for them).
class AccelDaemon::Watch {
 public:
  // thread_ is declared last, so the thread starts only after mutex_, changed_, the queues and
  // stopped_ exist; run() uses them at once.
  Watch() : thread_([this] { run(); }) {}
  ~Watch() { stop(); }

  // A job posted after stop() is dropped without a word. The notify comes after the lock is
  // released, so the woken thread can take mutex_ at once.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
  }

  // Runs `job` once `at` has come, after what was posted by then.
  void postAt(Clock::time_point at, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      // A multimap keeps jobs with equal times in insertion order, so two jobs due at the same
      // instant run in the order they were posted.
      timed_.emplace(at, std::move(job));
    }
    changed_.notify_one();
  }

  // Lets the job under way end, drops the rest and every later post.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_one();
    // The job under way finishes before stop() returns; queued jobs never run, because next()
    // checks stopped_ before anything else.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The next job: one posted, else a timed one whose time has come.
  std::function<void()> next() {
    // Posted jobs always go before timed ones. An empty std::function means stopped and ends
    // run(). The loop rechecks after every wake, spurious or not: with nothing posted and one job
    // timed 5 s ahead, it sleeps until then and returns that job.
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_) return {};
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
      }
      if (!timed_.empty() && timed_.begin()->first <= Clock::now()) {
        auto job = std::move(timed_.begin()->second);
        timed_.erase(timed_.begin());
        return job;
      }
      if (timed_.empty()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, timed_.begin()->first);
      }
    }
  }

  // The loop ends when next() returns an empty std::function, which tests false.
  void run() {
    while (auto job = next()) job();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::multimap<Clock::time_point, std::function<void()>> timed_;
  bool stopped_ = false;
  std::thread thread_;
};

platform::TcpEndpoint Endpoint::tcp() const {
  platform::TcpEndpoint end;
  end.family = address.family;
  std::memcpy(end.address.data(), address.bytes.data(), address.size());
  end.port = static_cast<std::uint16_t>(port);
  return end;
}

// Members are built in declaration order, so health_'s callback finds options_ and log_ ready, and
// supervisor_'s callback finds watch_ already built. watch_ is destroyed after supervisor_, so it
// outlives it.
AccelDaemon::AccelDaemon(Options options, std::function<void(std::string_view)> log)
    : options_(std::move(options)),
      log_(std::move(log)),
      health_([this](const std::optional<Failure>& change) {
        if (change) log_("the connection failed: " + change->reason);
        if (options_.healthReport) options_.healthReport(change);
      }),
      // The running program itself, opened as root: the relay's account need
      // not reach its path (a private home), and a file put at the path
      // later is not what the relay runs.
      self_(::open("/proc/self/exe", O_PATH | O_CLOEXEC)),
      state_(options_.stateDirectory),
      watch_(std::make_unique<Watch>()),
      supervisor_(log_, options_.childrenUser,
                  [this](pid_t pid, const std::string& report) {
                    watch_->post([this, pid, report] { childEnded(pid, report); });
                  }),
      desktop_(std::make_unique<DesktopProxy>()) {
  // The daemon still runs without its executable; only the tunnel cannot start.
  if (!self_) log_("cannot open the daemon's own executable: the tunnel cannot start");
  const auto children = platform::accountUid(options_.childrenUser);
  // With the children's account unknown there is no guard_ and no probe_: guardLocked then accepts
  // everything and no child starts.
  if (!children) return;
  {
    platform::MutexLock lock(mutex_);
    guard_ = std::make_unique<LoopbackGuard>(*children);
  }
  ChildProbe::Options probe;
  probe.childrenUid = *children;
  // Called from the probe's own thread, hence the lock. Only items whose child the supervisor
  // still runs become targets; the relay has no port to check (0).
  probe.targets = [this] {
    platform::MutexLock lock(mutex_);
    std::vector<ProbeTarget> targets;
    if (ss_.pid != 0 && ssSettings_ && supervisor_.running(ss_.pid)) {
      targets.push_back(
          {"ss-local", ss_.pid, static_cast<std::uint16_t>(ssSettings_->localPort), true});
    }
    if (httpProxy_.pid != 0 && httpProxy_.internalPort != 0 &&
        supervisor_.running(httpProxy_.pid)) {
      targets.push_back(
          {"privoxy", httpProxy_.pid, static_cast<std::uint16_t>(httpProxy_.internalPort), false});
    }
    if (tunnel_ && tunnel_->relayPid() != 0 && supervisor_.running(tunnel_->relayPid())) {
      targets.push_back({"tun relay", tunnel_->relayPid(), 0, false});
    }
    return targets;
  };
  // A failed probe fails the connection directly; nothing restarts.
  probe.failed = [this](const std::string& reason) { health_.fail(reason); };
  probe_ = std::make_unique<ChildProbe>(std::move(probe));
}

void AccelDaemon::onWatchThread(std::function<void()> job) { watch_->post(std::move(job)); }

void AccelDaemon::onWatchThreadAt(Clock::time_point at, std::function<void()> job) {
  watch_->postAt(at, std::move(job));
}

// probe_ goes first because its thread takes mutex_. watch_ stops before mutex_ is taken here: a
// job such as childEnded may be waiting for mutex_, and joining it while holding the lock would
// never return.
AccelDaemon::~AccelDaemon() {
  probe_.reset();
  watch_->stop();
  platform::MutexLock lock(mutex_);
  // Resetting parked_ closes its held sockets, so nothing parked outlives the daemon.
  parked_ = Parked{};
  // The desktop first: it must not point at a proxy that is gone.
  (void)stopSystemProxyLocked();
  (void)stopTunnelLocked();
  (void)stopChild(httpProxy_);
  httpFront_.reset();
  (void)stopChild(ss_);
}

// The same teardown as the destructor; clearing health_ afterwards lets the next start begin
// without the old failure.
std::optional<std::string> AccelDaemon::endFailedLocked() {
  auto reason = health_.failure();
  if (!reason) return std::nullopt;
  log_("ending the failed connection: " + *reason);
  // Nothing of it waits for a next line any more.
  parked_ = Parked{};
  // The desktop first, as at the end: it must not point at a proxy that is gone.
  (void)stopSystemProxyLocked();
  (void)stopTunnelLocked();
  (void)stopChild(httpProxy_);
  httpFront_.reset();
  (void)stopChild(ss_);
  health_.clear();
  return reason;
}

Answer AccelDaemon::afterStopLocked(Answer answer) {
  const auto reason = health_.failure();
  if (!reason) return answer;
  // Only a "not running" error gets the reason, and only when it does not name it yet: "ss not
  // running (ended)" with reason R becomes "ss not running (ended) (R)".
  if (!answer.success && answer.error.find(kNotRunning) != std::string::npos &&
      answer.error.find(*reason) == std::string::npos) {
    answer.error += " (" + *reason + ")";
  }
  (void)endFailedLocked();
  return answer;
}

// A child that ended on its own still refuses this start, with "<item> had stopped: <report>;
// start it again", but leaves the item idle (pid 0, holds closed), so the next start goes ahead.
std::optional<std::string> AccelDaemon::blockedStart(ChildItem& item) {
  if (item.pid == 0) return std::nullopt;
  if (supervisor_.running(item.pid)) return item.item + " " + std::string(kAlreadyRunning);
  const auto ended = supervisor_.takeEnded(item.pid);
  item.pid = 0;
  item.hold.reset();
  item.udpHold.reset();
  recordChildren();
  return item.item + " had stopped: " + (ended ? *ended : "ended") + "; start it again";
}

Answer AccelDaemon::startChild(ChildItem& item, ChildSpec spec, int port, bool withHelper,
                               bool udp) {
  // Guarded once before the start for the endpoints known in advance, and again after for the
  // ports the running child picked itself.
  if (auto blocked = blockedStart(item)) return Answer::failure(*blocked);
  // Its own endpoints are guarded before it takes them; what it picks
  // itself (the plugin's port) once it runs.
  if (Answer guarded = guardLocked(); !guarded.success) return guarded;
  auto started = supervisor_.start(spec);
  if (!started) return Answer::failure(started.error().message);
  const pid_t pid = started.value();
  const Listening wanted{port, withHelper, udp};
  auto up = waitUntilListening(supervisor_, pid, spec.name, wanted, options_.startTimeout);
  // item.pid is not set yet, so nothing needs recording when the child never listens.
  if (!up) {
    supervisor_.stop(pid);
    return Answer::failure(up.error().message);
  }
  item.pid = pid;
  recordChildren();
  // A failed second guard stops the child and clears the item again, so a running child is never
  // left unguarded.
  if (Answer guarded = guardLocked(); !guarded.success) {
    item.pid = 0;
    supervisor_.stop(pid);
    recordChildren();
    return guarded;
  }
  return Answer::ok();
}

Answer AccelDaemon::guardLocked() {
  if (!guard_) return Answer::ok();
  std::set<GuardedPort> ports;
  // A parked one too: the next ss-local takes it.
  for (const std::optional<int> port : {ssSettings_ ? std::optional<int>(ssSettings_->localPort)
                                                    : std::nullopt,
                                        parked_.ssPort}) {
    if (!port) continue;
    ports.emplace(IPPROTO_TCP, static_cast<std::uint16_t>(*port));
    ports.emplace(IPPROTO_UDP, static_cast<std::uint16_t>(*port));
  }
  if (httpProxySettings_ && httpProxy_.internalPort != 0) {
    ports.emplace(IPPROTO_TCP, static_cast<std::uint16_t>(httpProxy_.internalPort));
  }
  // A pid of 0 (an idle item) stays in this list.
  std::vector<pid_t> running = {ss_.pid, httpProxy_.pid};
  if (tunnel_) running.push_back(tunnel_->relayPid());
  for (const pid_t pid : running) {
    const auto served = servedPortsBelow(pid);
    ports.insert(served.begin(), served.end());
  }
  auto guarded = guard_->guard(ports);
  if (guarded) return Answer::ok();
  log_("cannot guard the children's endpoints: " + guarded.error().message);
  return Answer::failure("cannot keep other accounts away from the line's local endpoints: " +
                         guarded.error().message);
}

Answer AccelDaemon::stopChild(ChildItem& item) {
  // Holds are dropped first, even when the item turns out not running.
  item.hold.reset();
  item.udpHold.reset();
  // A not-running answer carries kNotRunning, which afterStopLocked looks for.
  if (item.pid == 0) return Answer::failure(item.item + " " + std::string(kNotRunning));
  const pid_t pid = item.pid;
  item.pid = 0;
  if (!supervisor_.running(pid)) {
    const auto ended = supervisor_.takeEnded(pid);
    recordChildren();
    return Answer::failure(item.item + " " + std::string(kNotRunning) + " (" +
                           (ended ? *ended : "ended") + ")");
  }
  supervisor_.stop(pid);
  recordChildren();
  (void)guardLocked();  // what it served is nobody's now; a failure is logged
  return Answer::ok();
}

platform::Result<platform::UniqueFd> AccelDaemon::holdForChildren(const Endpoint& endpoint) {
  const auto children = platform::accountUid(options_.childrenUser);
  // An unknown account gives an empty hold, which counts as success.
  if (!children) return platform::UniqueFd();
  auto held = platform::holdEndpoint(endpoint.tcp(), *children);
  if (held) return held;
  return heldByAnother(endpoint, held.error());
}

platform::Result<platform::UniqueFd> AccelDaemon::holdUdpForChildren(const Endpoint& endpoint) {
  const auto children = platform::accountUid(options_.childrenUser);
  if (!children) return platform::UniqueFd();
  auto held = platform::holdUdpEndpoint(endpoint.tcp(), *children);
  if (held) return held;
  const std::string holders =
      platform::udpHoldersOf(static_cast<std::uint16_t>(endpoint.port), *children);
  // When no other holder is found, the hold's own error goes back unchanged.
  if (holders.empty()) return held.error();
  return platform::Error{
      held.error().domain, held.error().code,
      platform::hostPort(endpoint.address, endpoint.port) + "/udp is held by " + holders};
}

platform::Error heldByAnother(const Endpoint& endpoint, const platform::Error& error) {
  const std::string listeners = platform::listenersOf(static_cast<std::uint16_t>(endpoint.port));
  // Without a listener to name, the caller's error is returned as it is.
  if (listeners.empty()) return error;
  return platform::Error{error.domain, error.code,
                         platform::hostPort(endpoint.address, endpoint.port) +
                             " is held by another program (" + listeners + " listens there)"};
}

// Runs on the watch thread. A pid matching no current item or relay, such as one a stop already
// cleared, is ignored.
void AccelDaemon::childEnded(pid_t pid, const std::string& report) {
  platform::MutexLock lock(mutex_);
  if (pid == 0) return;
  if (pid == ss_.pid || pid == httpProxy_.pid) {
    ChildItem& item = pid == ss_.pid ? ss_ : httpProxy_;
    (void)supervisor_.takeEnded(pid);
    item.pid = 0;
    recordChildren();
    restartLocked(item.restarts, report, [&] {
      return &item == &ss_ ? launchSsLocked() : launchHttpProxyLocked();
    });
  } else if (tunnel_ && pid == tunnel_->relayPid()) {
    restartLocked(relayRestarts_, report, [&] {
      auto restarted = tunnel_->restartRelay();
      recordChildren();
      return restarted ? Answer::ok() : Answer::failure(restarted.error().message);
    });
  }
}

void AccelDaemon::pacServerFailed(std::uint64_t generation, const std::string& reason) {
  platform::MutexLock lock(mutex_);
  // A server that a stop already let go fails nothing.
  if (!pacServer_ || generation != pacGeneration_) return;
  restartLocked(pacRestarts_, reason, [&] {
    auto serving = pacServer_->serveAgain();
    return serving ? Answer::ok() : Answer::failure(serving.error().message);
  });
}

void AccelDaemon::restartLocked(Restarts& restarts, std::string why,
                                const std::function<Answer()>& launch) {
  for (;;) {
    const auto now = Clock::now();
    while (!restarts.empty() && now - restarts.front() >= kRestartWindow) restarts.pop_front();
    if (restarts.size() >= kMaxRestarts) {
      health_.fail(why + " (started again " + std::to_string(kMaxRestarts) + " times within " +
                 std::to_string(kRestartWindow.count()) + " s)");
      return;
    }
    restarts.push_back(now);
    log_("starting it again: " + why);
    const Answer started = launch();
    if (started.success) return;
    // A failed launch uses up a slot and tries again, with its own error as the new reason.
    why = started.error;
  }
}

void AccelDaemon::recordChildren() {
  // One line per running child: "pid start-time uid"; a child whose stat or uid cannot be read is
  // left out, and with no lines the record is removed.
  std::string text;
  std::vector<pid_t> pids = {ss_.pid, httpProxy_.pid};
  if (tunnel_) pids.push_back(tunnel_->relayPid());
  for (const pid_t pid : pids) {
    if (pid == 0) continue;
    // With the account it runs as: "-clear" ends only processes of that
    // account, whatever the configuration says by then.
    const auto stat = platform::proc::readStat(pid);
    const auto uid = platform::proc::processUid(pid);
    if (stat && uid) {
      text += std::to_string(pid) + " " + std::to_string(stat->startTime) + " " +
              std::to_string(*uid) + "\n";
    }
  }
  if (text.empty()) {
    state_.remove(kChildrenRecord);
  } else if (auto written = state_.write(kChildrenRecord, text); !written) {
    log_("cannot record the children: " + written.error().message);
  }
}

Answer AccelDaemon::getExcludeRoute() {
  platform::MutexLock lock(mutex_);
  Answer answer;
  // Without a tunnel the answer succeeds with an empty list.
  if (tunnel_) answer.exclude = tunnel_->excludeRoutes();
  return answer;
}

}  // namespace vandrel::daemon
