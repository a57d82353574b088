// The privileged helper killed under scripts/run's demo while connected,
// as the user meets it with the built application
// (tests/demo/demo_fixture.h), in the whole-system mode: the connection is
// lost and said so, the page no longer comes through the line, and the
// next Connect works: the demo's socket unit starts a new helper at that
// connection, as systemd's does on an installed system.

#include <signal.h>

#include "tests/demo/demo_fixture.h"

namespace vandrel::user_testing::demo_testing {
namespace {

class DemoDeadHelperTest : public DemoFixture {
 protected:
  DemoMode demoMode() const override { return {"app", "none", false, false}; }
  std::string screenshotFolder() const override { return "dead-helper"; }

  // The helpers the demo runs (by pid).
  std::vector<std::string> helpers() const {
    return processesOf({sharedDir_ / "com.vandrel.mac.daemon"});
  }
};

TEST_F(DemoDeadHelperTest, AfterTheHelperIsKilledTheNextConnectWorks) {
  ASSERT_NO_FATAL_FAILURE(startTheDemo());
  ASSERT_NO_FATAL_FAILURE(passTheTourToSignIn());
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connect(true));
  expectThroughTheLine(fetchPage());

  const std::vector<std::string> killed = helpers();
  ASSERT_EQ(killed.size(), 1u);
  ASSERT_EQ(0, ::kill(std::stoi(killed.front()), SIGKILL));
  Element lost;
  ASSERT_TRUE(Accessibility::waitFor([&] { return alertSaying("Connection Lost"); }, lost, kShort,
                                     "the alert saying the connection was lost"));
  waitFor({Role::Button, "Connect"}, "the window's Connect", kShort);
  screenshot("connection-lost.png");
  ASSERT_NO_FATAL_FAILURE(answerAlert("Connection Lost", "OK"));
  expectNotThroughALine(fetchPage());

  ASSERT_NO_FATAL_FAILURE(connect(false));
  screenshot("connected-again.png");
  expectThroughTheLine(fetchPage());
  const std::vector<std::string> started = helpers();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started, killed) << "a new helper";
  ASSERT_NO_FATAL_FAILURE(quitAndExpectNothingLeft());
}

}  // namespace
}  // namespace vandrel::user_testing::demo_testing
