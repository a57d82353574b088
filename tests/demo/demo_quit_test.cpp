// Quitting scripts/run's demo while connected, as the user does with the
// built application (tests/demo/demo_fixture.h), in the web mode, where
// putting the desktop's proxy setting back takes a while.
//
// The helper's own clean-up after the application ends every process of
// the daemon's executable, so a clear of the demo's running at the same
// time was killed, and the demo's shell reported it on the terminal
// ("Killed"). Here the demo's settings service stands still from the quit
// until the helper is gone, so that a clear made meanwhile is still
// running when the helper looks (once a second): the terminal must say
// only that the demo ended. And a clear that cannot undo everything is no
// quiet end: the terminal says what is left, and scripts/run fails.
//
// The processes are found by path and by the process namespace of the
// demo's one helper, never by name.

#include <signal.h>

#include "tests/demo/demo_fixture.h"

namespace vandrel::user_testing::demo_testing {
namespace {

class DemoQuitTest : public DemoFixture {
 protected:
  DemoMode demoMode() const override { return {"web", "manual", true, false}; }
  std::string screenshotFolder() const override { return "quit"; }

  std::vector<std::string> helpers() const {
    return processesOf({sharedDir_ / "com.vandrel.mac.daemon"});
  }

  // The one helper's pid, as text.
  std::string helperPid() {
    const auto running = helpers();
    EXPECT_EQ(running.size(), 1u);
    return running.size() == 1 ? running.front().substr(0, running.front().find(' ')) : "";
  }

  static std::string pidNamespace(const std::string& pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + pid + "/ns/pid", error).string();
  }

  // The settings service of the demo's session bus: the one in the
  // helper's process namespace.
  pid_t settingsService() {
    const std::string demoSide = pidNamespace(helperPid());
    for (const std::string& found : processesOf({"/usr/libexec/dconf-service"})) {
      const std::string pid = found.substr(0, found.find(' '));
      if (!demoSide.empty() && pidNamespace(pid) == demoSide) return std::stoi(pid);
    }
    ADD_FAILURE() << "no settings service runs on the demo's side";
    return -1;
  }

  void connected() {
    ASSERT_NO_FATAL_FAILURE(startTheDemo());
    ASSERT_NO_FATAL_FAILURE(passTheTourToSignIn());
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(connect(true));
    expectThroughTheLine(fetchPage());
  }
};

TEST_F(DemoQuitTest, QuittingWhileConnectedEndsWithoutAKilledProcess) {
  ASSERT_NO_FATAL_FAILURE(connected());
  const pid_t settings = settingsService();
  ASSERT_GT(settings, 0);
  ASSERT_EQ(0, ::kill(settings, SIGSTOP));
  ASSERT_NO_FATAL_FAILURE(quitAndExpectNothingLeft([&] {
    // Bounded by the socket unit, which kills a helper that has not ended
    // 10 s after it was told to.
    EXPECT_TRUE(waitUntil([&] { return helpers().empty(); }, 30s, "the helper to end"));
    ::kill(settings, SIGCONT);
  }));
}

TEST_F(DemoQuitTest, AClearThatCannotUndoEverythingIsSaid) {
  ASSERT_NO_FATAL_FAILURE(connected());
  // The daemon's record of the desktop setting it changed, made to name a
  // user without an account: no clear can put that user's setting back.
  const fs::path record = "/proc/" + helperPid() + "/root/run/vandrel/system-proxy";
  const std::string saved = readText(record);
  ASSERT_EQ(saved.rfind("uid 0\n", 0), 0u) << saved;
  const uid_t stranger = unusedAccount().second;
  std::ofstream(record, std::ios::trunc) << "uid " << stranger << saved.substr(saved.find('\n'));
  ASSERT_NO_FATAL_FAILURE(quitAndExpectNothingLeft(
      {}, 1,
      "sandbox: the daemon's -clear ended with status 1: -clear: not everything could be undone "
      "(kept for the next clear): desktop proxy not restored: uid " +
          std::to_string(stranger) + " has no account\n" + std::string(kQuietEnd)));
}

}  // namespace
}  // namespace vandrel::user_testing::demo_testing
