// scripts/run as a newcomer meets it, headless: no deployment, so it sets
// up the demo's sandbox and starts the application in it, in each connect
// mode in turn (--mode); in the default mode as a newcomer does (a normal
// account with sudo), in the others as root with a private TMPDIR
// (tests/demo/demo_fixture.h). The test signs in with the account the
// script prints, sees the regions with their own ping times, connects,
// fetches the demo page through the line the way the mode carries it (the
// desktop's proxy for the web modes, the plain route for the others),
// disconnects and quits, the way a user does; then nothing of the demo may
// be left: no namespace, process or temporary file. The screenshots of the
// signed-in and connected window are kept per mode for the README
// (scripts/screenshots).

#include "tests/demo/demo_fixture.h"

namespace vandrel::user_testing::demo_testing {
namespace {

// What the demo's service answers any account but the one scripts/run
// prints, as the sign-in window shows it.
constexpr const char* kRefused = "Incorrect account or password";


class DemoRunTest : public DemoFixture, public ::testing::WithParamInterface<DemoMode> {
 protected:
  DemoMode demoMode() const override { return GetParam(); }

  // Replaces the account file of the mount namespace the newcomer's demo
  // was started in by a rename, as useradd does on a machine: a new file
  // written beside it, renamed over it. That /etc is the newcomer's copy
  // (tests/demo/as-newcomer), never the machine's: the command refuses
  // unless /etc there is that very directory.
  void replaceTheAccountFileByRename() {
    AsRoot root(acting_);
    struct stat copy {};
    ASSERT_EQ(0, ::stat((account_->path() / "etc").c_str(), &copy));
    const auto [name, uid] = unusedAccount();
    const std::string script =
        "set -e\n"
        "[ \"$(stat -c %d:%i /etc)\" = \"$1\" ] || { echo 'not the copy of /etc' >&2; exit 1; }\n"
        "cp -p /etc/passwd /etc/passwd+\n"
        "echo \"$2:x:$3:$3::/nonexistent:/usr/sbin/nologin\" >>/etc/passwd+\n"
        "mv /etc/passwd+ /etc/passwd\n"
        "grep -c \"^$2:\" /etc/passwd\n";
    const std::string said = commandOutput(
        {"/usr/bin/nsenter", "--target", std::to_string(run_->pid()), "--mount", "--", "/bin/sh",
         "-c", script, "sh", std::to_string(copy.st_dev) + ":" + std::to_string(copy.st_ino), name,
         std::to_string(uid)},
        session_->path() / "rename.out");
    ASSERT_EQ(said, "1\n") << "the account file was not replaced: " << said;
  }
};

TEST_P(DemoRunTest, TheNewcomerSignsInConnectsThroughALineAndQuittingLeavesNothing) {
  const DemoMode& mode = GetParam();
  startRun();
  ASSERT_NO_FATAL_FAILURE(readTheAccount());
  EXPECT_EQ(waitForOutput(R"(starts in the (\S+) mode)", 5s), mode.name);
  // The page command as this user gives it: root needs no sudo (and may
  // have none).
  const std::string page = waitForOutput(R"(\n +(\S+(?: \S+)? page)\n)", 5s);
  EXPECT_EQ(page.rfind("sudo ", 0) == 0, mode.asNewcomer) << page;

  // A second demo, even from another checkout, is refused before it builds
  // anything: the namespaces' names are the machine's.
  {
    const test_support::TempDir other("vandrel-demo-other");
    fs::copy(fs::path(std::getenv("VANDREL_SOURCE_DIR")) / "scripts", other.path() / "scripts");
    const std::string second = commandOutput(
        {(other.path() / "scripts/run").string(), "--mode", mode.name},
        session_->path() / "second.out");
    EXPECT_NE(second.find("a demo is already running"), std::string::npos) << second;
    EXPECT_FALSE(fs::exists(other.path() / "build")) << second;
  }

  ASSERT_NO_FATAL_FAILURE(reachTheApplication());
  ASSERT_NO_FATAL_FAILURE(passTheTourToSignIn());
  // The visitor's list is measured first, as a newcomer sees it before
  // typing. A sign-in at the moment the launch's ping run hands its
  // figures over starts the next run inside that hand-over, and that run
  // then shows no figures for some regions: the ping run's fault, which
  // its own tests are to hold, not this one.
  ASSERT_NO_FATAL_FAILURE(waitForThePingTimes());

  // Only the printed account signs in: another password, or another
  // e-mail address with the right password, is refused by the service, and
  // the window stays for another try.
  for (const auto& [email, secret] : std::vector<std::pair<std::string, std::string>>{
           {account, "wrongpass"}, {"üser@exämple.de", password}}) {
    SCOPED_TRACE(email + " / " + secret);
    ASSERT_NO_FATAL_FAILURE(submitSignIn(email, secret));
    ASSERT_NO_FATAL_FAILURE(answerAlert(kRefused, "OK"));
    EXPECT_TRUE(window("Sign In")) << "the sign-in window stays";
  }
  ASSERT_NO_FATAL_FAILURE(signIn());

  // Each region shows a ping time of its own, measured again for the
  // account.
  ASSERT_NO_FATAL_FAILURE(waitForThePingTimes());
  screenshot("signed-in.png");

  // The machine's account file replaced while the demo runs (a user added)
  // changes nothing of the demo's accounts: the daemon's children still
  // have theirs when the line starts.
  if (mode.asNewcomer) {
    ASSERT_NO_FATAL_FAILURE(replaceTheAccountFileByRename());
  }

  // Connected, the page sees the line, not the client: through the
  // desktop's proxy in the web modes, along the plain route in the others.
  expectNotThroughALine(fetchPage());
  ASSERT_NO_FATAL_FAILURE(connect(true));
  screenshot("connected.png");
  expectThroughTheLine(fetchPage());

  ASSERT_NO_FATAL_FAILURE(disconnect());
  expectNotThroughALine(fetchPage());

  ASSERT_NO_FATAL_FAILURE(quitAndExpectNothingLeft());
}

INSTANTIATE_TEST_SUITE_P(EachMode, DemoRunTest,
                         ::testing::Values(DemoMode{"smartWeb", "auto", true, false},
                                           DemoMode{"web", "manual", true, false},
                                           DemoMode{"app", "none", false, true},
                                           DemoMode{"ssw", "none", false, false}),
                         [](const ::testing::TestParamInfo<DemoMode>& info) { return info.param.name; });

}  // namespace
}  // namespace vandrel::user_testing::demo_testing
