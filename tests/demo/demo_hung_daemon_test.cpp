// The tunnelling daemon stalled under scripts/run's demo while connected,
// as the user meets it with the built application
// (tests/demo/demo_fixture.h), in the whole-system mode. First a laptop's
// sleep: the helper, the daemon and the daemon's children stopped for 30 s
// and continued; that is no hang, even when it came while the daemon owed
// the helper an answer: the connection stays, the page comes through the
// line and nothing is said. Then a hang: the daemon and
// its children stopped (a deadlock looks the same to the helper): within
// 15 s the window says "Connect" with a "Connection Lost" alert that says
// the daemon stopped answering, the network is put back, nothing stopped
// is left behind, and the next Connect works.
//
// The processes are found by parentage from the one helper the demo runs
// (by its executable's path), never by name.

#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/proc_table.h"
#include "tests/demo/demo_fixture.h"
#include "tests/support/sanitizers.h"

namespace vandrel::user_testing::demo_testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long the helper lets a question to the daemon go unanswered.
constexpr auto kHangLimit = 10s;
// Within this long of the stall the user is told: the hang limit, the
// helper's next question, and the alert drawn. In the ThreadSanitizer
// build on a loaded machine the instrumented application alone took more
// than the 3 s left for drawing the alert after it heard of the hang;
// there the bound only guards against a hang.
constexpr auto kTold = test_support::kUnderThreadSanitizer ? 60s : 15s;
// A laptop's sleep, well past the hang limit.
constexpr auto kSleep = 30s;
// Past one of the helper's questions (every 2 s), well within the limit.
constexpr auto kOwed = 4s;

// A process as it ran when seen: a pid and its start (in clock ticks
// since boot: a pid taken again has another).
struct Seen {
  pid_t pid = 0;
  std::uint64_t start = 0;
};

// Whether that process still runs (not another that took its pid, nor a
// zombie).
bool runs(const Seen& seen) { return platform::proc::isRunning(seen.pid, seen.start); }

class DemoHungDaemonTest : public DemoFixture {
 protected:
  DemoMode demoMode() const override { return {"app", "none", false, false}; }
  std::string screenshotFolder() const override { return "hung-daemon"; }

  // The one helper the demo runs.
  pid_t helperPid() {
    const auto helpers = processesOf({sharedDir_ / "com.vandrel.mac.daemon"});
    EXPECT_EQ(helpers.size(), 1u);
    return helpers.size() == 1 ? std::stoi(helpers.front()) : -1;
  }

  // The daemon the helper runs: its child that runs the daemon's executable.
  pid_t daemonPid(pid_t helper) {
    const fs::path executable = sharedDir_ / "Vandrel-server-daemon";
    for (const pid_t child : platform::proc::childrenOf(helper)) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == executable) {
        return child;
      }
    }
    ADD_FAILURE() << "no daemon runs under the helper pid " << helper;
    return -1;
  }

  // Stops `top` and then everything under it; a process started meanwhile
  // is stopped as well (its parent stops before the next look). The
  // processes stopped, `top` first.
  std::vector<Seen> stopTree(pid_t top) {
    std::vector<Seen> stopped;
    std::vector<pid_t> next{top};
    while (!next.empty()) {
      std::vector<pid_t> below;
      for (const pid_t pid : next) {
        const auto stat = platform::proc::readStat(pid);
        if (!stat || stat->state == 'Z' || ::kill(pid, SIGSTOP) != 0) continue;
        stopped.push_back({pid, stat->startTime});
        for (const pid_t child : platform::proc::childrenOf(pid)) below.push_back(child);
      }
      next = std::move(below);
    }
    return stopped;
  }

  bool showsConnected() {
    Accessibility::pump();
    return static_cast<bool>(Accessibility::find(app_, {Role::Button, "Connected"}));
  }

  std::string helperLog() { return readText(demoDir_ / "helper.log"); }
};

TEST_F(DemoHungDaemonTest, ASleepIsNoHangButAHungDaemonEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(startTheDemo());
  ASSERT_NO_FATAL_FAILURE(passTheTourToSignIn());
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connect(true));
  expectThroughTheLine(fetchPage());

  // A sleep that comes while the daemon owes the helper an answer: the
  // daemon and its children stop first, the helper, which asks every 2 s,
  // a few seconds later; after the sleep the helper runs first, and has
  // looked at its question, long unanswered, before the daemon can answer.
  const pid_t helper = helperPid();
  ASSERT_GT(helper, 0);
  const pid_t daemon = daemonPid(helper);
  ASSERT_GT(daemon, 0);
  const std::vector<Seen> slept = stopTree(daemon);
  ASSERT_GE(slept.size(), 2u) << "the daemon and at least one child";
  std::this_thread::sleep_for(kOwed);  // the helper asks meanwhile
  ASSERT_EQ(0, ::kill(helper, SIGSTOP));
  std::this_thread::sleep_for(kSleep);  // the sleep itself
  ::kill(helper, SIGCONT);
  EXPECT_TRUE(waitUntil([&] { return helperLog().find("did not run for") != std::string::npos; },
                        kShort, "the helper to see that it did not run"))
      << helperLog();
  for (const Seen& process : slept) ::kill(process.pid, SIGCONT);
  // Longer than the daemon may leave a question unanswered: the user's
  // connection goes on as before, and nothing is said.
  const auto resumed = Clock::now();
  while (Clock::now() - resumed < kHangLimit + 2s) {
    const Fetched page = fetchPage();
    expectThroughTheLine(page);
    EXPECT_TRUE(showsConnected()) << "the window's Connected after a sleep";
    EXPECT_FALSE(alertSaying("Connection Lost")) << "an alert after a sleep";
    if (HasFailure()) break;
  }
  EXPECT_TRUE(runs(slept.front())) << "the daemon was ended after a sleep";
  EXPECT_EQ(helperLog().find("stopped answering"), std::string::npos) << helperLog();
  screenshot("after-a-sleep.png");

  // A hang: the daemon and its children stop; the helper runs on.
  const std::vector<Seen> hung = stopTree(daemon);
  ASSERT_GE(hung.size(), 2u) << "the daemon and at least one child";
  Element lost;
  ASSERT_TRUE(Accessibility::waitFor([&] { return alertSaying("Connection Lost"); }, lost, kTold,
                                     "the alert saying the connection was lost"));
  std::string said;
  for (const Element& label : Accessibility::findAll(lost, {Role::Label, std::nullopt})) {
    said += label.name() + "\n";
  }
  EXPECT_NE(said.find("Vandrel disconnected from "), std::string::npos) << said;
  EXPECT_NE(said.find("the tunnelling daemon stopped answering for 10 s"), std::string::npos)
      << said;
  waitFor({Role::Button, "Connect"}, "the window's Connect", kShort);
  screenshot("connection-lost.png");
  ASSERT_NO_FATAL_FAILURE(answerAlert("Connection Lost", "OK"));
  // The network is the user's own again, and nothing stopped is left.
  expectNotThroughALine(fetchPage());
  for (const Seen& process : hung) {
    EXPECT_FALSE(runs(process)) << "pid " << process.pid << " left stopped";
  }

  ASSERT_NO_FATAL_FAILURE(connect(false));
  screenshot("connected-again.png");
  expectThroughTheLine(fetchPage());
  EXPECT_NE(daemonPid(helperPid()), daemon) << "a new daemon";
  ASSERT_NO_FATAL_FAILURE(quitAndExpectNothingLeft());
}

}  // namespace
}  // namespace vandrel::user_testing::demo_testing
