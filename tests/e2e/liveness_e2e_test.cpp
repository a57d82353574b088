// What the application shows when a part of its connection dies, end to end
// with the real helper and the real daemon (tunnel_fixture.h): connected
// in each mode, a request goes to the web server behind the line every
// half second while one process of the connection is killed by its pid
// (the line's client, its websocket plugin, the HTTP proxy, the TUN relay,
// or the daemon itself). A part killed once is started again: within ten
// seconds the requests go through the line again, and the user's
// connection is never ended. A part killed once more than the daemon
// starts it again within a minute, or the daemon: within ten seconds the
// application's status is off with an alert that says what happened on
// which line. No request reaches the web server directly while
// "Connected" is shown (after the daemon's death: beyond those ten
// seconds), and after the daemon's death the desktop no longer names its
// proxy by the time the application says the connection was lost. A
// connect afterwards works. Inside the private
// namespaces of scripts/netns-run.

#include <signal.h>

#include <atomic>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon/relay_main.h"
#include "platform/file_io.h"
#include "platform/proc_table.h"
#include "tests/daemon/relay_load.h"
#include "tests/e2e/tunnel_fixture.h"
#include "tests/support/sanitizers.h"

namespace vandrel::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
namespace proc = platform::proc;

// Within this long after a death the connection works again or is shown
// as ended: the promise, held in the product's own build, also on a
// machine whose every core is busy. After the daemon's death the
// application reaches the daemon started in its place over a new gRPC
// channel; in the ThreadSanitizer build on a loaded machine making that
// channel alone took 2 to 37 s, nearly all of it waiting for a CPU, and the
// daemon's own start 2 to 14 s. There the bound only guards against a hang,
// and the order of what the user is told is still checked.
constexpr auto kEnded = test_support::kUnderThreadSanitizer ? 60s : 10s;
constexpr auto kRequestEvery = 500ms;
// The longest one request of the requester may take, by its tools' own
// bounds: in the proxy modes the desktop's proxy resolver (30 s) and then
// curl (2 s). It is the test's machinery, not the daemon's promise: in the
// ThreadSanitizer build at load 40 each request of the web modes took 2 to
// 5.5 s, through the line, so two of them took over 10 s at load 50.
constexpr auto kOneRequestAtMost = 32s;

// How often the daemon starts a dead part again within a minute.
constexpr int kRestarts = 3;

struct Case {
  std::string mode;
  std::string victim;  // "ss-local", "plugin", "privoxy", "relay", "daemon"
  int kills = 1;       // within a minute
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.mode << " " << c.victim << " x" << c.kills;
}

// Every process: pid, parent, name and command line, for a failure.
std::string processTable() {
  std::string table;
  for (const pid_t pid : proc::listPids()) {
    const auto stat = proc::readStat(pid);
    if (!stat) continue;
    table += std::to_string(pid) + " " + std::to_string(stat->ppid) + " " + stat->comm + " " +
             proc::commandLine(pid) + "\n";
  }
  return table;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.mode + "_" + info.param.victim + "_x" +
                     std::to_string(info.param.kills);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// When the last line of `log` that holds `text` was written, by its time
// stamp ("2026-12-12 22:33:58.182 [pid] ...", local time); nothing when no
// line holds it.
std::optional<std::chrono::system_clock::time_point> loggedAt(const std::string& log,
                                                              const std::string& text) {
  const auto found = log.rfind(text);
  if (found == std::string::npos) return std::nullopt;
  const auto start = log.rfind('\n', found);
  std::istringstream line(log.substr(start == std::string::npos ? 0 : start + 1, 23));
  std::tm when{};
  int millis = 0;
  char dot = 0;
  line >> std::get_time(&when, "%Y-%m-%d %H:%M:%S") >> dot >> millis;
  if (line.fail() || dot != '.') return std::nullopt;
  when.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&when)) +
         std::chrono::milliseconds(millis);
}

class LivenessTest : public TunnelWorld, public ::testing::WithParamInterface<Case> {
 protected:
  std::string mode() const override { return GetParam().mode; }

  // One request as the user's programs make it in this mode.
  std::string request() {
    if (proxyMode()) return fetch(kListedHost, 2);
    return plainRequest(A::kWeb4, web_->port());
  }

  // Requests every half second until stopped, each with when it started.
  void startRequests() {
    requesting_ = true;
    requester_ = std::thread([this] {
      while (requesting_) {
        const auto started = Clock::now();
        const bool through = request() == "through the line";
        {
          std::lock_guard lock(mutex_);
          requests_.push_back({started, Clock::now(), through});
        }
        std::this_thread::sleep_until(started + kRequestEvery);
      }
    });
  }
  void stopRequests() {
    requesting_ = false;
    if (requester_.joinable()) requester_.join();
  }
  void TearDown() override {
    stopRequests();
    TunnelWorld::TearDown();
  }

  pid_t victim() {
    // The daemon's children run its executable too (their namespaces'
    // first processes, the relay): the daemon is the helper's child.
    pid_t daemon = -1;
    for (const pid_t pid : daemonPids()) {
      const auto stat = proc::readStat(pid);
      if (stat && stat->ppid == helper_->pid()) daemon = pid;
    }
    if (daemon < 0) return -1;
    const std::string& name = GetParam().victim;
    if (name == "daemon") return daemon;
    if (name == "plugin") return daemon::testing_support::childOf(daemon, "ss-v2ray-plugin");
    if (name == "relay") return daemon::testing_support::childOf(daemon, "", std::string(daemon::kRelayFlag));
    return daemon::testing_support::childOf(daemon, name);
  }

  // What the client said, with its time from `origin`.
  std::string timelineSince(Clock::time_point origin) {
    std::string text = "\nthe client said:";
    for (const auto& [at, line] : client_->timeline()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - origin).count();
      text += "\n  " + std::to_string(ms) + " ms: " + line;
    }
    return text;
  }
  // The status the client showed at `when`.
  std::string statusAt(Clock::time_point when) {
    std::string status = "off";
    for (const auto& [at, line] : client_->timeline()) {
      if (at > when) break;
      if (line.rfind("status: ", 0) == 0) status = line.substr(8);
    }
    return status;
  }
  // When the client said a line starting with `prefix` after `since`.
  std::optional<Clock::time_point> saidAfter(const std::string& prefix, Clock::time_point since) {
    for (const auto& [at, line] : client_->timeline()) {
      if (at >= since && line.rfind(prefix, 0) == 0) return at;
    }
    return std::nullopt;
  }
  // A request started after `since` went through the line: when it started.
  std::optional<Clock::time_point> throughAfter(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    for (const auto& [started, ended, through] : requests_) {
      if (started > since && through) return started;
    }
    return std::nullopt;
  }

  std::size_t requestCount() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // The requests from the `first`th on: when each started after `origin`,
  // how long it took, and whether it went through the line.
  std::string requestsSince(std::size_t first, Clock::time_point origin) {
    std::lock_guard lock(mutex_);
    std::string text = "\nrequests:";
    for (std::size_t i = first; i < requests_.size(); ++i) {
      const auto& [started, ended, through] = requests_[i];
      const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      };
      text += "\n  " + std::to_string(ms(started - origin)) + " ms: took " +
              std::to_string(ms(ended - started)) + " ms, " +
              (through ? "through the line" : "not through the line");
    }
    return text;
  }

  std::atomic<bool> requesting_{false};
  std::thread requester_;
  std::mutex mutex_;
  struct Request {
    Clock::time_point started;
    Clock::time_point ended;
    bool through;
  };
  std::vector<Request> requests_;
};

TEST_P(LivenessTest, ADeathEndsWithTheLineBackOrTheStatusOffWithItsAlert) {
  startClient();
  ASSERT_TRUE(client_->expect("ready")) << diagnostics();
  client_->send("connect");
  ASSERT_TRUE(client_->expect("status: on", 90s)) << diagnostics();
  ASSERT_EQ("through the line", request()) << diagnostics();

  const auto requesting = Clock::now();
  startRequests();
  ASSERT_TRUE(eventually([&] { return throughAfter(requesting).has_value(); }, 10s,
                         "requests through the line"));
  const std::string& name = GetParam().victim;
  const auto connected = Clock::now();
  // Each death after the first kills what the daemon started in the
  // last one's place.
  pid_t last = -1;
  Clock::time_point killed;
  std::chrono::system_clock::time_point killedWall;
  for (int kill = 0; kill < GetParam().kills; ++kill) {
    if (kill > 0) {
      // Each death comes to a part that the daemon has started again and
      // that carries the line, never to one still starting: the line's
      // client may miss the death of a plugin it has only just started,
      // and that start then ends in the daemon's time-out, another cause.
      ASSERT_TRUE(eventually([&] { return throughAfter(killed + 1s).has_value(); }, kEnded + 5s,
                             "a request through the line before the next death"))
          << "kill " << kill << timelineSince(killed) << diagnostics();
    }
    pid_t pid = -1;
    ASSERT_TRUE(eventually(
        [&] {
          pid = victim();
          return pid > 0 && pid != last;
        },
        10s, "the " + name + " to kill"))
        << "kill " << kill << "\n"
        << processTable() << diagnostics();
    killed = Clock::now();
    killedWall = std::chrono::system_clock::now();
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    last = pid;
  }

  const bool fails = name == "daemon" || GetParam().kills > kRestarts;
  if (fails) {
    // The status off with its alert, which names the line and the cause.
    ASSERT_TRUE(eventually(
        [&] { return saidAfter("status: off", killed) && saidAfter("alert: ", killed); },
        kEnded + 5s, "the status off with its alert"))
        << timelineSince(killed) << diagnostics();
    const auto off = *saidAfter("status: off", killed);
    EXPECT_LE(off - killed, kEnded) << timelineSince(killed) << diagnostics();
    const auto alert = *saidAfter("alert: ", killed);
    const auto timeline = client_->timeline();
    const auto said = std::find_if(timeline.begin(), timeline.end(),
                                   [&](const auto& entry) { return entry.first == alert; });
    EXPECT_THAT(said->second, HasSubstr("alert: Connection Lost: "));
    EXPECT_THAT(said->second, HasSubstr("Tokyo 1"));
    // The plugin's end ends its line's client.
    EXPECT_THAT(said->second, HasSubstr(name == "daemon"   ? "daemon ended (killed by signal 9)"
                                        : name == "plugin" ? "ss-local exited"
                                        : name == "relay"  ? "tun relay was killed by signal 9"
                                                           : name + " was killed by signal 9"));
    if (name != "daemon") {
      EXPECT_THAT(said->second, HasSubstr("started again 3 times within 60 s"));
    }
  } else {
    // Started again: the line works again, and the user's connection was
    // never ended.
    ASSERT_TRUE(eventually([&] { return throughAfter(killed + 1s).has_value(); }, kEnded + 5s,
                           "a request through the line again"))
        << diagnostics();
    EXPECT_LE(*throughAfter(killed + 1s) - killed, kEnded) << timelineSince(killed);
    EXPECT_FALSE(saidAfter("status: ", connected)) << timelineSince(killed) << diagnostics();
    EXPECT_FALSE(saidAfter("alert: ", connected)) << timelineSince(killed) << diagnostics();
  }
  if (name == "daemon" && proxyMode()) {
    // By the time the user is told, the desktop no longer names the dead
    // daemon's proxy: the helper runs its clear before any daemon starts
    // again, which the application's stops wait for. The clear's first
    // write does it (a few hundred ms after the death on a loaded machine,
    // more under a sanitizer), timed by the clear's own line: reading the
    // setting takes a while of its own.
    std::optional<std::chrono::system_clock::time_point> offTheProxy;
    EXPECT_TRUE(eventually(
        [&] {
          offTheProxy = loggedAt(DaemonProcess::log(),
                                 "-clear: the desktop no longer uses the daemon's proxy");
          return offTheProxy && *offTheProxy >= killedWall;
        },
        kEnded, "the desktop off the daemon's proxy"))
        << diagnostics();
    const auto statusOff = saidAfter("status: off", killed);
    if (offTheProxy && statusOff) {
      const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      };
      EXPECT_LE(ms(*offTheProxy - killedWall), ms(*statusOff - killed))
          << "ms after the death: the desktop off the proxy, the status off"
          << timelineSince(killed) << diagnostics();
    }
    EXPECT_TRUE(eventually(
        [&] {
          const auto restored =
              loggedAt(DaemonProcess::log(), "-clear: desktop proxy restored for uid");
          return restored && *restored >= killedWall;
        },
        kEnded, "the desktop proxy setting put back"))
        << diagnostics();
    EXPECT_EQ(before_, session_->proxySettings());
  }
  const std::size_t made = requestCount();
  EXPECT_TRUE(eventually([&] { return requestCount() >= made + 2; },
                         2 * (kOneRequestAtMost + kRequestEvery), "two more requests"))
      << requestsSince(made > 4 ? made - 4 : 0, killed) << diagnostics();
  stopRequests();

  // No request reached the server directly while "Connected" was shown:
  // a dead part fails closed while the daemon lives; after the daemon's
  // death, not beyond the time allowed.
  for (const auto& visit : web_->visits()) {
    if (A::isOutside(visit.peer)) continue;
    if (name == "daemon" && visit.at < killed + kEnded) continue;
    EXPECT_NE("on", statusAt(visit.at))
        << "a direct request "
        << std::chrono::duration_cast<std::chrono::milliseconds>(visit.at - killed).count()
        << " ms after the last death, shown as Connected" << diagnostics();
  }

  // What failed is over: the next connect works.
  if (statusAt(Clock::now()) == "off") {
    client_->send("connect");
    ASSERT_TRUE(client_->expect("status: on", 90s)) << diagnostics();
  }
  EXPECT_EQ("through the line", request()) << diagnostics();
  client_->send("quit");
  EXPECT_TRUE(client_->exitsWith(0));
}

// Each part of the connection in each mode that runs it: killed once (the
// daemon starts it again) and killed once more than it is started again
// within a minute; the daemon itself.
INSTANTIATE_TEST_SUITE_P(
    Deaths, LivenessTest,
    ::testing::Values(Case{"app", "ss-local", 1}, Case{"app", "ss-local", 4},
                      Case{"app", "relay", 1}, Case{"app", "relay", 4}, Case{"app", "daemon", 1},
                      Case{"ssw", "ss-local", 1}, Case{"ssw", "plugin", 1},
                      Case{"ssw", "plugin", 4}, Case{"ssw", "relay", 1},
                      Case{"ssw", "daemon", 1}, Case{"smartWeb", "ss-local", 1},
                      Case{"smartWeb", "privoxy", 1}, Case{"smartWeb", "privoxy", 4},
                      Case{"smartWeb", "daemon", 1}, Case{"web", "ss-local", 1},
                      Case{"web", "ss-local", 4}, Case{"web", "privoxy", 1},
                      Case{"web", "daemon", 1}),
    caseName);

}  // namespace
}  // namespace vandrel::e2e
