#pragma once

// scripts/run's demo as a newcomer meets it, headless, for the demo's
// tests: scripts/run on this test's own desktop (virtual screen, window
// manager, tray), as root or as a normal account of its own with sudo
// (tests/demo/as-newcomer), neither with sbin on PATH; the application
// reached over the accessibility bus of the demo's session, driven as a
// user drives it; the demo page fetched the way the demo's user fetches it
// (scripts/sandbox page). Inside scripts/netns-run with a process
// namespace (the demo's network namespaces' names stay in the test's mount
// namespace). One demo per process: the accessibility library joins the
// first demo's bus for good.

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/helper/helper_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/user/accessibility.h"
#include "tests/user/desktop.h"

namespace vandrel::user_testing::demo_testing {

inline constexpr auto kShort = 20s;

inline std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first submatch of `pattern` in `text`, empty when none.
inline std::string search(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

// What argv printed (its output and errors), run as this process is, with
// sbin on PATH.
// `env` with the demo's lock of this test's own namespace names, when
// scripts/netns-run has made them private.
inline std::vector<std::string> withDemoLock(std::vector<std::string> env) {
  if (const char* lock = std::getenv("VANDREL_DEMO_LOCK")) {
    env.push_back(std::string("VANDREL_DEMO_LOCK=") + lock);
  }
  return env;
}

inline std::string commandOutput(const std::vector<std::string>& argv, const fs::path& log) {
  std::error_code ignored;
  fs::remove(log, ignored);
  runToEnd(argv, withDemoLock({"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}), log, 30s);
  return readText(log);
}

// Processes running one of `executables` (by path), besides this test.
inline std::vector<std::string> processesOf(const std::set<fs::path>& executables) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    std::error_code error;
    std::string exe = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", error).string();
    // A program whose file is gone (the demo's copy of the bundle) still runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (!error && executables.count(exe)) found.push_back(std::string(entry->d_name) + " " + exe);
  }
  if (proc) ::closedir(proc);
  return found;
}

// A session bus, and the accessibility bus it starts, admit their own user
// only: the test speaks to the newcomer's as the newcomer (its effective
// ids, which the buses see) and acts on the machine as root.
class ActingUser {
 public:
  void become(uid_t uid, gid_t gid) {
    uid_ = uid;
    gid_ = gid;
    resume();
  }
  void resume() {
    if (uid_ == 0) return;
    EXPECT_EQ(0, ::setegid(gid_));
    EXPECT_EQ(0, ::seteuid(uid_));
  }
  void suspend() {
    if (uid_ == 0) return;
    EXPECT_EQ(0, ::seteuid(0));
    EXPECT_EQ(0, ::setegid(0));
  }
  void end() {
    suspend();
    uid_ = 0;
  }

 private:
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Root for a scope; the acting user again after it.
class AsRoot {
 public:
  explicit AsRoot(ActingUser& user) : user_(user) { user_.suspend(); }
  ~AsRoot() { user_.resume(); }
  AsRoot(const AsRoot&) = delete;
  AsRoot& operator=(const AsRoot&) = delete;

 private:
  ActingUser& user_;
};

// A connect mode as scripts/run names it, and how the page travels in it:
// the desktop's proxy mode the daemon sets, and whether the page goes
// through that proxy or along the plain route (the tunnel's); and whether
// the demo runs as a newcomer (else as root).
struct DemoMode {
  std::string name;
  std::string proxyMode;
  bool throughProxy;
  bool asNewcomer;
};

inline std::ostream& operator<<(std::ostream& out, const DemoMode& mode) { return out << mode.name; }

// An account name and uid that nothing on this machine uses.
inline std::pair<std::string, uid_t> unusedAccount() {
  std::random_device random;
  std::uniform_int_distribution<uid_t> uids(61000, 64999);
  std::uniform_int_distribution<int> digits(0, 15);
  for (;;) {
    std::string name = "vandrel-nc-";
    for (int i = 0; i < 6; ++i) name += "0123456789abcdef"[digits(random)];
    const uid_t uid = uids(random);
    if (::getpwnam(name.c_str()) == nullptr && ::getpwuid(uid) == nullptr) return {name, uid};
  }
}

// One demo, from scripts/run to the quit that takes it down. The test
// names its mode (demoMode()); the steps below are the user's.
class DemoFixture : public ::testing::Test {
 protected:
  virtual DemoMode demoMode() const = 0;

  void SetUp() override {
    if (!helper::testing_support::requireRootNamespace()) {
      GTEST_SKIP() << "the demo needs root inside scripts/netns-run";
    }
    static bool demoRan = false;
    ASSERT_FALSE(std::exchange(demoRan, true))
        << "one demo per process: choose the test with --gtest_filter (as CTest does)";
    session_ = std::make_unique<test_support::TempDir>("vandrel-demo-desktop");
    std::string failure;
    desktop_ = Desktop::start(session_->path(), &failure);
    ASSERT_TRUE(desktop_) << "no desktop: " << failure;
    // Root's TMPDIR is private (the sandbox must not need it to be
    // reachable); the newcomer's is its own, so the account must reach it.
    temp_ = demoMode().asNewcomer
                ? std::make_unique<test_support::TempDir>("vandrel-demo-tmp",
                                                          test_support::reachableTempBase())
                : std::make_unique<test_support::TempDir>("vandrel-demo-tmp");
    ::chmod(temp_->path().c_str(), 0755);
    shots_ = fs::path(std::getenv("VANDREL_BINARY_DIR")) / "tests" / "demo" / "screenshots" /
             screenshotFolder();
    fs::remove_all(shots_);
    fs::create_directories(shots_);
  }

  void TearDown() override {
    acting_.end();
    if (HasFailure() && run_) {
      desktop_->screenshot(shots_ / "failure.png");
      std::printf("scripts/run said:\n%s\n", readText(log()).c_str());
      if (!demoDir_.empty()) {
        for (const char* file : {"app.log", "helper.log", "world/world.log"}) {
          std::printf("---- %s\n%s\n", file, readText(demoDir_ / file).c_str());
        }
      }
    }
    run_.reset();
    desktop_.reset();
  }

  // Where the screenshots go, under build/tests/demo/screenshots.
  virtual std::string screenshotFolder() const { return demoMode().name; }

  fs::path log() const { return session_->path() / "run.log"; }

  // scripts/run --mode as a newcomer types it, with the build this test
  // belongs to: as root, or as a normal account of its own with sudo.
  void startRun() {
    const std::string source = std::getenv("VANDREL_SOURCE_DIR");
    const std::string build = std::getenv("VANDREL_BINARY_DIR");
    std::vector<std::string> argv = {source + "/scripts/run", "--mode", demoMode().name};
    std::string home = session_->path().string();
    if (demoMode().asNewcomer) {
      account_ = std::make_unique<test_support::TempDir>("vandrel-demo-account",
                                                         test_support::reachableTempBase());
      ::chmod(account_->path().c_str(), 0755);
      const auto [name, uid] = unusedAccount();
      home = (account_->path() / "home").string();
      argv.insert(argv.begin(), {source + "/tests/demo/as-newcomer", name, std::to_string(uid),
                                 account_->path().string(), source, build, "--"});
    }
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home,
        "DISPLAY=" + desktop_->display(),
        "TMPDIR=" + temp_->path().string(),
        "VANDREL_BUILD_DIR=" + build,
        "QT_QPA_PLATFORM=xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
        "LANG=C.UTF-8",
    };
    run_ = std::make_unique<ChildProcess>(argv, withDemoLock(env), log());
  }

  // What the script printed, once it has printed `pattern`.
  std::string waitForOutput(const std::string& pattern, std::chrono::milliseconds timeout) {
    std::string text;
    EXPECT_TRUE(waitUntil(
        [&] {
          text = readText(log());
          return !search(text, pattern).empty() || !run_->running();
        },
        timeout, "scripts/run to print " + pattern));
    return search(text, pattern);
  }

  // Waits for what scripts/run prints before the application starts: the
  // account, the demo's directories.
  void readTheAccount() {
    account = waitForOutput(R"(Sign in as +(\S+))", 120s);
    password = waitForOutput(R"(password +(\S+))", 5s);
    demoDir_ = waitForOutput(R"(files in (\S+))", 5s);
    sharedDir_ = waitForOutput(R"(files in \S+ and (\S+))", 5s);
    ASSERT_FALSE(account.empty()) << readText(log());
    ASSERT_FALSE(password.empty());
    ASSERT_EQ(demoDir_.parent_path(), temp_->path());
  }

  // The demo user's runtime directory, which holds the demo's session bus.
  fs::path runtimeDir() const { return sharedDir_ / "runtime"; }

  // The application on the demo's accessibility bus, found through the
  // demo's own session bus (a socket by path, reachable from here); from
  // here on the test acts as the demo's user.
  void reachTheApplication() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (runtimeDir() / "bus").string()).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
    ::setenv("DISPLAY", desktop_->display().c_str(), 1);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(runtimeDir() / "bus"); }, kShort,
                          "the demo's session bus"));
    fs::path scratch = session_->path();
    if (demoMode().asNewcomer) {
      struct stat runtime {};
      ASSERT_EQ(0, ::stat(runtimeDir().c_str(), &runtime));
      ASSERT_NE(runtime.st_uid, 0u) << "the demo's user is root";
      acting_.become(runtime.st_uid, runtime.st_gid);
      scratch = demoDir_ / "home";
    }
    // Asked of that bus by name: left to itself, the accessibility library
    // takes the bus announced on the screen first, and the test desktop's
    // own session announces one there whenever its tray starts its bridge.
    const std::string a11yReply = commandOutput(
        {"/usr/bin/gdbus", "call", "--address", "unix:path=" + (runtimeDir() / "bus").string(),
         "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
         "org.a11y.Bus.GetAddress"},
        scratch / "a11y-bus.out");
    const std::string a11yBus = search(a11yReply, R"(\('([^']+)',\))");
    ASSERT_FALSE(a11yBus.empty()) << "the demo's accessibility bus: " << a11yReply;
    ::setenv("AT_SPI_BUS_ADDRESS", a11yBus.c_str(), 1);
    ASSERT_TRUE(Accessibility::connect());
    ASSERT_TRUE(Accessibility::waitFor(
        [&] {
          for (const Element& candidate : Accessibility::applications()) {
            if (candidate.name() == "Vandrel") return candidate;
          }
          return Element();
        },
        app_, 60s, "the application on the demo's accessibility bus"));
  }

  // scripts/run up to the application on its bus.
  void startTheDemo() {
    startRun();
    ASSERT_NO_FATAL_FAILURE(readTheAccount());
    ASSERT_NO_FATAL_FAILURE(reachTheApplication());
  }

  Element waitFor(const Query& query, const std::string& what,
                  std::chrono::milliseconds timeout = kShort) {
    Element found;
    EXPECT_TRUE(Accessibility::waitFor([&] { return Accessibility::find(app_, query); }, found,
                                       timeout, what));
    return found;
  }

  void press(const Query& query, const std::string& what) {
    Element element = waitFor(query, what);
    ASSERT_TRUE(element) << what;
    ASSERT_TRUE(element.activate()) << "pressing " << what;
  }

  Element window(const std::string& title) {
    for (const Element& child : app_.children()) {
      if (child.name() == title && child.showing()) return child;
    }
    return {};
  }

  // The ping time that the region's row on screen tells in its name
  // ("Japan, 120 ms, connected"), or nothing.
  std::string pingText(const std::string& region) {
    const Element list = Accessibility::find(app_, {Role::List, "Regions"});
    for (const Element& row : Accessibility::findAll(list, {Role::ListItem, std::nullopt})) {
      const std::string name = row.name();
      if (!row.showing() || name.rfind(region + ", ", 0) != 0) continue;
      std::smatch ping;
      if (std::regex_search(name, ping, std::regex("[0-9]+ ms"))) return ping.str();
    }
    return {};
  }

  // Each region shows a ping time of its own.
  void waitForThePingTimes() {
    std::vector<std::string> pings;
    ASSERT_TRUE(waitUntil(
        [&] {
          pings.clear();
          for (const char* region : {"Japan", "Germany", "USA"}) pings.push_back(pingText(region));
          return std::set<std::string>(pings.begin(), pings.end()).size() == 3 &&
                 std::find(pings.begin(), pings.end(), "") == pings.end();
        },
        45s, "three regions with three different ping times", [] { Accessibility::pump(); }))
        << pings[0] << " / " << pings[1] << " / " << pings[2];
  }

  // The alert that says `text` (showing), or none.
  Element alertSaying(const std::string& text) {
    for (const Element& candidate : Accessibility::findAll(app_, {Role::Alert, std::nullopt})) {
      if (candidate.showing() && Accessibility::find(candidate, {Role::Label, text})) return candidate;
    }
    return Element();
  }

  // Presses `button` of the alert that says `text`, and waits for the
  // alert to go: until then the windows under it take no action.
  void answerAlert(const std::string& text, const std::string& button,
                   std::chrono::milliseconds timeout = kShort) {
    Element alert;
    ASSERT_TRUE(Accessibility::waitFor([&] { return alertSaying(text); }, alert, timeout,
                                       "an alert saying \"" + text + "\""));
    Element pressed = Accessibility::find(alert, {Role::Button, button});
    ASSERT_TRUE(pressed) << "the alert's button " << button;
    ASSERT_TRUE(pressed.activate());
    ASSERT_TRUE(waitUntil([&] { return !alertSaying(text); }, kShort,
                          "the alert saying \"" + text + "\" to go", [] { Accessibility::pump(); }));
  }

  // A newcomer's first start: the tour, then the sign-in window.
  void passTheTourToSignIn() {
    press({Role::Button, "Get Started"}, "the tour's Get Started");
    press({Role::Button, "Sign In"}, "the visitor's Sign In");
    Element signIn;
    ASSERT_TRUE(Accessibility::waitFor([&] { return window("Sign In"); }, signIn, kShort,
                                       "the sign-in window"));
  }

  // Types the e-mail and password into the sign-in window and presses its
  // Sign In.
  void submitSignIn(const std::string& email, const std::string& secret) {
    Element signIn = window("Sign In");
    ASSERT_TRUE(signIn) << "the sign-in window";
    Element emailField = Accessibility::find(signIn, {Role::Text, "Email"});
    Element passwordField = Accessibility::find(signIn, {Role::PasswordText, "Password"});
    ASSERT_TRUE(emailField && passwordField);
    ASSERT_TRUE(emailField.setText(email));
    ASSERT_TRUE(passwordField.setText(secret));
    ASSERT_TRUE(Accessibility::find(signIn, {Role::Button, "Sign In"}).activate());
  }

  // Signs in with the account scripts/run printed.
  void signIn() {
    ASSERT_NO_FATAL_FAILURE(submitSignIn(account, password));
    waitFor({Role::Label, account}, "the account's name in the window");
  }

  // The first connect shows the terms once.
  void connect(bool firstTime) {
    press({Role::Button, "Connect"}, "the connect button");
    if (firstTime) {
      ASSERT_NO_FATAL_FAILURE(answerAlert("Terms Of Service", "Accept"));
    }
    waitFor({Role::Button, "Connected"}, "the window's Connected", 60s);
  }

  void disconnect() {
    press({Role::Button, "Connected"}, "the connect button");
    waitFor({Role::Button, "Connect"}, "the window's Connect", 60s);
  }

  // The demo page as the demo's user fetches it, and how it went: the
  // desktop's proxy mode and "directly" or "through" its proxy.
  struct Fetched {
    std::string text;  // what scripts/sandbox page said, the page included
    std::string proxyMode;
    std::string route;
  };

  // scripts/sandbox COMMAND as root (its output), from the mount namespace
  // the demo was started in: the newcomer's demo names its network
  // namespaces in the mount namespace its account lives in
  // (tests/demo/as-newcomer).
  std::string sandbox(const std::string& command) {
    AsRoot root(acting_);
    std::vector<std::string> argv = {
        std::string(std::getenv("VANDREL_SOURCE_DIR")) + "/scripts/sandbox", command};
    if (demoMode().asNewcomer && run_) {
      argv.insert(argv.begin(),
                  {"/usr/bin/nsenter", "--target", std::to_string(run_->pid()), "--mount", "--"});
    }
    return commandOutput(argv, session_->path() / (command + ".out"));
  }

  Fetched fetchPage() {
    Fetched fetched;
    fetched.text = sandbox("page");
    fetched.proxyMode = search(fetched.text, R"(proxy mode is '(\w+)')");
    fetched.route = search(fetched.text, R"(fetching \S+ (directly|through))");
    return fetched;
  }

  // The page came through a line: the line's address, not the client's,
  // by the route the mode takes.
  void expectThroughTheLine(const Fetched& fetched) {
    EXPECT_EQ(fetched.proxyMode, demoMode().proxyMode) << fetched.text;
    EXPECT_EQ(fetched.route, demoMode().throughProxy ? "through" : "directly") << fetched.text;
    EXPECT_NE(fetched.text.find("through the line"), std::string::npos) << fetched.text;
    EXPECT_EQ(fetched.text.find("not through"), std::string::npos) << fetched.text;
    EXPECT_FALSE(search(fetched.text, R"(from (203\.0\.113\.\d+))").empty()) << fetched.text;
  }

  void expectNotThroughALine(const Fetched& fetched) {
    EXPECT_NE(fetched.text.find("not through a line"), std::string::npos) << fetched.text;
  }

  void screenshot(const std::string& name) {
    AsRoot root(acting_);
    desktop_->screenshot(shots_ / name);
  }

  // What scripts/run says from the quit on when all went well: only that
  // the demo ended, no report of a process killed on the way nor of a
  // failed clean-up.
  static constexpr std::string_view kQuietEnd =
      "sandbox: the application has quit\nsandbox: everything is taken down\n";

  // Vandrel > Quit Vandrel, then nothing of the demo may be left: no
  // namespace, temporary file or process; scripts/run ends with `status`,
  // having said `said` from the press on. `whileQuitting` runs after the
  // press, as the demo ends.
  void quitAndExpectNothingLeft(const std::function<void()>& whileQuitting = {}, int status = 0,
                                std::string_view said = kQuietEnd) {
    // The application may end before it answers the press: its end is
    // what counts.
    Element quit = waitFor({Role::MenuItem, "Quit Vandrel", false}, "Vandrel > Quit Vandrel");
    ASSERT_TRUE(quit);
    std::size_t before = 0;
    {
      AsRoot root(acting_);  // the log is root's
      before = readText(log()).size();
    }
    quit.activate();
    if (whileQuitting) whileQuitting();
    const std::optional<int> ended = run_->waitExit(60s);
    acting_.end();
    ASSERT_TRUE(ended.has_value()) << "scripts/run still runs after the quit";
    EXPECT_EQ(*ended, status) << readText(log());
    EXPECT_EQ(readText(log()).substr(before), said);

    EXPECT_EQ(commandOutput({"/sbin/ip", "netns", "list"}, session_->path() / "netns.out"), "");
    EXPECT_TRUE(fs::is_empty(temp_->path())) << "a file of the demo is left in " << temp_->path();
    EXPECT_FALSE(sharedDir_.empty());
    EXPECT_FALSE(fs::exists(sharedDir_)) << "the demo's shared directory is left";
    const std::string build = std::getenv("VANDREL_BINARY_DIR");
    EXPECT_EQ(processesOf({build + "/Vandrel.app/Contents/MacOS/Vandrel",
                           demoDir_ / "Vandrel.app/Contents/MacOS/Vandrel",
                           build + "/tools/demo-world/vandrel-demo-world", "/usr/bin/ss-server",
                           "/usr/bin/ss-local", "/usr/sbin/privoxy"}),
              std::vector<std::string>{});
  }

  // What scripts/run printed.
  std::string account;
  std::string password;

  ActingUser acting_;
  std::unique_ptr<test_support::TempDir> session_;
  std::unique_ptr<test_support::TempDir> temp_;
  std::unique_ptr<test_support::TempDir> account_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<ChildProcess> run_;
  fs::path shots_;
  fs::path demoDir_;
  fs::path sharedDir_;
  Element app_;
};

}  // namespace vandrel::user_testing::demo_testing
