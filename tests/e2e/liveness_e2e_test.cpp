// What the application shows when a part of its connection dies, end to end
// with the real helper and the real daemon (tunnel_fixture.h): connected
// in each mode, a request goes to the web server behind the line every
// half second while one process of the connection is killed by its pid
// (the line's client, its websocket plugin, the HTTP proxy, the TUN relay,
// or the daemon itself). Within ten seconds the requests go through the
// line again or the application's status is off with an alert that says
// what happened on which line; no request reaches the web server directly
// while "Connected" is shown beyond that. After the daemon's death the
// desktop no longer names its proxy within a second. A connect afterwards
// works. Inside the private namespaces of scripts/netns-run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "daemon/relay_main.h"
#include "platform/file_io.h"
#include "platform/proc_table.h"
#include "tests/e2e/tunnel_fixture.h"

namespace vandrel::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
namespace proc = platform::proc;

// Within this long after a death the connection works again or is shown
// as ended.
constexpr auto kEnded = 10s;
// Within this long after the daemon's death the desktop's proxy setting is
// back.
constexpr auto kDesktopBack = 1s;
constexpr auto kRequestEvery = 500ms;

struct Case {
  std::string mode;
  std::string victim;  // "ss-local", "plugin", "privoxy", "relay", "daemon"
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.mode << " " << c.victim; }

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
  std::string name = info.param.mode + "_" + info.param.victim;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// A process below `ancestor` whose command name is `comm`, or whose
// command line holds `argument`; -1 when there is none.
pid_t descendant(pid_t ancestor, const std::string& comm, const std::string& argument = "") {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> named;
  for (const pid_t pid : proc::listPids()) {
    const auto stat = proc::readStat(pid);
    if (!stat) continue;
    parents[pid] = stat->ppid;
    const bool match = argument.empty()
                           ? stat->comm == comm
                           : proc::commandLine(pid).find(argument) != std::string::npos;
    if (match) named.push_back(pid);
  }
  for (const pid_t pid : named) {
    for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
      if (up == ancestor) return pid;
    }
  }
  return -1;
}

// A plain request to the web server, as any program of the machine makes
// it in the whole-system modes: its body, or nothing.
std::string plainRequest(const std::string& address, int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  const auto deadline = Clock::now() + 2s;
  const auto wait = [&](short events) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd.get(), events, 0};
    return left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) == 1;
  };
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 &&
      (errno != EINPROGRESS || !wait(POLLOUT))) {
    return "";
  }
  const std::string request = "GET / HTTP/1.0\r\nHost: web.test\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string reply;
  char buffer[4096];
  while (wait(POLLIN)) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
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
          requests_.emplace_back(started, through);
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
    if (name == "plugin") return descendant(daemon, "ss-v2ray-plugin");
    if (name == "relay") return descendant(daemon, "", std::string(daemon::kRelayFlag));
    return descendant(daemon, name);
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
    for (const auto& [started, through] : requests_) {
      if (started > since && through) return started;
    }
    return std::nullopt;
  }

  std::size_t requestCount() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  std::atomic<bool> requesting_{false};
  std::thread requester_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, bool>> requests_;
};

TEST_P(LivenessTest, ADeathEndsWithTheLineBackOrTheStatusOffWithItsAlert) {
  startClient();
  ASSERT_TRUE(client_->expect("ready")) << diagnostics();
  client_->send("connect");
  ASSERT_TRUE(client_->expect("status: on", 90s)) << diagnostics();
  ASSERT_EQ("through the line", request()) << diagnostics();

  startRequests();
  ASSERT_TRUE(eventually([&] { return throughAfter(Clock::now() - 2s).has_value(); }, 10s,
                         "requests through the line"));
  const pid_t pid = victim();
  ASSERT_GT(pid, 0) << GetParam().victim << " not found\n" << processTable() << diagnostics();
  const auto killed = Clock::now();
  ASSERT_EQ(0, ::kill(pid, SIGKILL));

  if (GetParam().victim == "daemon" && proxyMode()) {
    EXPECT_TRUE(eventually([&] { return session_->proxySettings() == before_; }, kDesktopBack,
                           "the desktop's own proxy setting"))
        << session_->proxySettings() << diagnostics();
  }
  // The end: the line works again, or the status is off with its alert.
  std::optional<Clock::time_point> ended;
  ASSERT_TRUE(eventually(
      [&] {
        const auto off = saidAfter("status: off", killed);
        const auto back = throughAfter(killed + 1s);
        ended = off && saidAfter("alert: ", killed) ? off : back;
        return ended.has_value();
      },
      kEnded + 5s, "the line back, or the status off with its alert"))
      << diagnostics();
  EXPECT_LE(*ended - killed, kEnded) << timelineSince(killed) << diagnostics();
  if (const auto off = saidAfter("status: off", killed)) {
    const auto alert = saidAfter("alert: ", killed);
    ASSERT_TRUE(alert) << diagnostics();
    const auto timeline = client_->timeline();
    const auto said = std::find_if(timeline.begin(), timeline.end(),
                                   [&](const auto& entry) { return entry.first == *alert; });
    EXPECT_THAT(said->second, HasSubstr("alert: Connection Lost: "));
    EXPECT_THAT(said->second, HasSubstr("Tokyo 1"));
    // The plugin's end ends its line's client.
    const std::string& victim = GetParam().victim;
    EXPECT_THAT(said->second, HasSubstr(victim == "daemon"   ? "daemon ended (killed by signal 9)"
                                        : victim == "plugin" ? "ss-local exited"
                                        : victim == "relay"  ? "tun relay was killed by signal 9"
                                                             : victim + " was killed by signal 9"));
  }
  const std::size_t made = requestCount();
  EXPECT_TRUE(eventually([&] { return requestCount() >= made + 2; }, 10s, "two more requests"));
  stopRequests();

  // No request reached the server directly while "Connected" was shown
  // beyond the time allowed.
  for (const auto& visit : web_->visits()) {
    if (A::isOutside(visit.peer) || visit.at < killed + kEnded) continue;
    EXPECT_NE("on", statusAt(visit.at))
        << "a direct request "
        << std::chrono::duration_cast<std::chrono::milliseconds>(visit.at - killed).count()
        << " ms after the death, shown as Connected" << diagnostics();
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

INSTANTIATE_TEST_SUITE_P(Deaths, LivenessTest,
                         ::testing::Values(Case{"app", "ss-local"}, Case{"app", "relay"},
                                           Case{"app", "daemon"}, Case{"ssw", "ss-local"},
                                           Case{"ssw", "plugin"}, Case{"ssw", "relay"},
                                           Case{"ssw", "daemon"}, Case{"smartWeb", "ss-local"},
                                           Case{"smartWeb", "privoxy"}, Case{"smartWeb", "daemon"},
                                           Case{"web", "ss-local"}, Case{"web", "privoxy"},
                                           Case{"web", "daemon"}),
                         caseName);

}  // namespace
}  // namespace vandrel::e2e
