// scripts/run as a newcomer meets it, headless: no deployment, so it sets
// up the demo's sandbox and starts the application in it, in each connect
// mode in turn (--mode); in the default mode as a newcomer does (a normal
// account with sudo), in the others as root with a private TMPDIR
// (tests/demo/demo_fixture.h). The test walks every path of the
// application a newcomer tries: a refused sign-in, then the account the
// script prints; the regions with their own ping times; connecting, with
// the demo page seen through the line the way the mode carries it; the log
// upload; the login item, whose entry names the demo bundle's launcher,
// run as a log-in would; a network reset while connected; connecting
// again, disconnecting and quitting; then nothing of the demo may be left:
// no namespace, process or temporary file. The newcomer's demo also keeps
// its accounts while the machine's account file is replaced. The
// screenshots of the signed-in and connected window are kept per mode for
// the README (scripts/screenshots).

#include "tests/demo/demo_fixture.h"

namespace vandrel::user_testing::demo_testing {
namespace {

// What the demo's service answers any account but the one scripts/run
// prints, as the sign-in window shows it.
constexpr const char* kRefused = "Incorrect account or password";
constexpr const char* kAutoLaunch = " Auto launch Vandrel after power on";
constexpr const char* kLauncherInBundle =
    "Contents/Library/LoginItems/Vandrel_Launcher.app/Contents/MacOS/Vandrel_Launcher";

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

  // The autostart entry the settings wrote, from the demo's home.
  std::string autostartEntry() {
    return readText(demoDir_ / "home/.config/autostart/com.vandrel.mac.launcherApp.desktop");
  }
};

TEST_P(DemoRunTest, TheNewcomerTriesEveryPathAndQuittingLeavesNothing) {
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

  // The log goes to the demo's service, whose certificate the upload
  // trusts in the demo.
  press({Role::MenuItem, "Log", false}, "Window > Log");
  Element logWindow;
  ASSERT_TRUE(Accessibility::waitFor([&] { return window("Log"); }, logWindow, kShort,
                                     "the log window"));
  ASSERT_TRUE(Accessibility::find(logWindow, {Role::Button, "Upload Log"}).activate());
  ASSERT_NO_FATAL_FAILURE(answerAlert("即将上报日志，点击确定继续。", "确定"));
  ASSERT_NO_FATAL_FAILURE(answerAlert("日志已上传成功", "OK", 30s));
  {
    AsRoot root(acting_);
    const auto logs = desktop_->windows("Vandrel", "Log");
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(desktop_->keyToWindow(logs.front(), "Escape"));
  }
  ASSERT_TRUE(waitUntil([&] { return !window("Log"); }, kShort, "the log window to close",
                        [] { Accessibility::pump(); }));

  // Launch at log-in names the launcher of the demo's bundle, which, run
  // as a log-in runs it, finds the application running and ends.
  press({Role::Button, "Settings"}, "the settings button");
  press({Role::CheckBox, kAutoLaunch}, "auto launch");
  const fs::path launcher = demoDir_ / "Vandrel.app" / kLauncherInBundle;
  ASSERT_TRUE(waitUntil([&] { return !autostartEntry().empty(); }, kShort, "the autostart entry"));
  EXPECT_NE(autostartEntry().find("\nExec=\"" + launcher.string() + "\"\n"), std::string::npos)
      << autostartEntry();
  EXPECT_EQ(::access(launcher.c_str(), X_OK), 0) << launcher;
  const std::string autostart = sandbox("autostart");
  EXPECT_NE(autostart.find("running " + launcher.string()), std::string::npos) << autostart;
  EXPECT_NE(autostart.find("it ended with status 0"), std::string::npos) << autostart;
  EXPECT_EQ(processesOf({demoDir_ / "Vandrel.app/Contents/MacOS/Vandrel"}).size(), 1u);

  // Reset Network while connected: it succeeds, and the connection is
  // down, as the window says.
  press({Role::Button, "Reset Network"}, "Reset Network");
  ASSERT_NO_FATAL_FAILURE(answerAlert("Reset Network Success", "OK", 60s));
  press({Role::Button, "Back"}, "Back");
  waitFor({Role::Button, "Connect"}, "the window's Connect", 60s);
  expectNotThroughALine(fetchPage());

  // And the next connect works as the first did.
  ASSERT_NO_FATAL_FAILURE(connect(false));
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
