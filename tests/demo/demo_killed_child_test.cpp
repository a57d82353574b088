// One killed part of the connection under scripts/run's demo, as the user
// sees it with the built application (tests/demo/demo_fixture.h): in the
// web mode, the HTTP proxy the desktop names (privoxy) killed by its pid.
// Once: the daemon starts it again, the page comes through the line again
// within ten seconds, never around it, and the window still says
// "Connected", with no alert. Killed each time it runs again, once more
// than the daemon starts it again within a minute: within ten seconds the
// window says "Connect" with an alert that names the line and what
// happened, and the desktop no longer names the proxy. A connect
// afterwards works.

#include <signal.h>

#include <chrono>
#include <optional>

#include "tests/demo/demo_fixture.h"
#include "tests/support/sanitizers.h"

namespace vandrel::user_testing::demo_testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProxyProgram[] = "/usr/sbin/privoxy";
// Within this long after a death the page comes through the line again,
// or the window shows the connection ended. In the ThreadSanitizer build
// with every core busy (load 50) the instrumented application logged the
// loss at once, but the stop's first call to the instrumented daemon
// answered 10.7 s later, and the alert comes after the stop: there the
// bound only guards against a hang.
constexpr auto kEnded = test_support::kUnderThreadSanitizer ? 60s : 10s;
// How often the daemon starts a dead part again within a minute.
constexpr int kRestarts = 3;

class DemoKilledChildTest : public DemoFixture {
 protected:
  DemoMode demoMode() const override { return {"web", "manual", true, false}; }
  std::string screenshotFolder() const override { return "killed-child"; }

  // The pid of the one HTTP proxy the demo runs, once it is not `not`.
  std::optional<pid_t> proxyPid(std::optional<pid_t> not_ = std::nullopt) {
    std::optional<pid_t> found;
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto running = processesOf({kProxyProgram});
          found.reset();
          if (running.size() == 1) found = std::stoi(running.front());
          return found && found != not_;
        },
        kShort, "the demo's HTTP proxy to run"));
    return found && found != not_ ? found : std::nullopt;
  }

  bool showsConnected() {
    Accessibility::pump();
    return static_cast<bool>(Accessibility::find(app_, {Role::Button, "Connected"}));
  }
};

TEST_F(DemoKilledChildTest, AKilledProxyIsStartedAgainThenPastItsRestartsTheUserIsTold) {
  ASSERT_NO_FATAL_FAILURE(startTheDemo());
  ASSERT_NO_FATAL_FAILURE(passTheTourToSignIn());
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connect(true));
  expectThroughTheLine(fetchPage());

  // Killed once: started again, the user's connection goes on.
  auto pid = proxyPid();
  ASSERT_TRUE(pid);
  {
    AsRoot root(acting_);
    ASSERT_EQ(0, ::kill(*pid, SIGKILL));
  }
  const auto killed = Clock::now();
  Fetched page;
  ASSERT_TRUE(waitUntil(
      [&] {
        page = fetchPage();
        // Until the proxy runs again a request fails; it never goes around
        // the line.
        EXPECT_EQ(page.text.find("not through a line"), std::string::npos) << page.text;
        return page.text.find("through the line") != std::string::npos;
      },
      kEnded, "the page through the line again"))
      << page.text;
  EXPECT_LE(Clock::now() - killed, kEnded);
  expectThroughTheLine(page);
  EXPECT_TRUE(showsConnected()) << "the window's Connected";
  EXPECT_FALSE(alertSaying("Connection Lost")) << "an alert for a part started again";

  // Killed each time it runs again until it is not started any more.
  for (int kill = 1; kill <= kRestarts; ++kill) {
    pid = proxyPid(pid);
    ASSERT_TRUE(pid) << "kill " << kill;
    AsRoot root(acting_);
    ASSERT_EQ(0, ::kill(*pid, SIGKILL));
  }
  Element alert;
  ASSERT_TRUE(Accessibility::waitFor([&] { return alertSaying("Connection Lost"); }, alert, kEnded,
                                     "the alert saying the connection was lost"));
  std::string said;
  for (const Element& label : Accessibility::findAll(alert, {Role::Label, std::nullopt})) {
    said += label.name() + "\n";
  }
  EXPECT_NE(said.find("Vandrel disconnected from "), std::string::npos) << said;
  EXPECT_NE(said.find("privoxy was killed by signal 9 (started again 3 times within 60 s)"),
            std::string::npos)
      << said;
  waitFor({Role::Button, "Connect"}, "the window's Connect", kShort);
  screenshot("connection-lost.png");
  ASSERT_NO_FATAL_FAILURE(answerAlert("Connection Lost", "OK"));
  expectNotThroughALine(fetchPage());

  // What failed is over: the next connect works as the first did.
  ASSERT_NO_FATAL_FAILURE(connect(false));
  expectThroughTheLine(fetchPage());
  ASSERT_NO_FATAL_FAILURE(quitAndExpectNothingLeft());
}

}  // namespace
}  // namespace vandrel::user_testing::demo_testing
