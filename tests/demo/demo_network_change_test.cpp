// scripts/run's demo in the whole-system mode, headless, driven as a user
// drives it, through one network change: connected through a line, the
// client side's link goes down for a few seconds and comes back, and its
// default route is put back as a network manager does after a Wi-Fi
// reconnect or a resume (the kernel took the route that keeps the line's
// server outside the tunnel with the link). Within ten seconds of the
// link's return the demo page comes through the line again, or the window
// shows the connection off with an alert; never is the page fetched
// outside the line while the window says "Connected". All of it in the
// demo's own namespaces, inside scripts/netns-run; the demo runs as root
// with a private TMPDIR.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/helper/helper_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/user/accessibility.h"
#include "tests/user/desktop.h"

namespace vandrel::user_testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kShort = 20s;
// Within this long after the link's return the page comes through the
// line again, or the connection is shown off.
constexpr auto kHealed = 10s;
constexpr char kClientNamespace[] = "vandrel-demo-client";
constexpr char kClientLink[] = "vd-client";
constexpr char kGateway[] = "198.51.100.1";

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first submatch of `pattern` in `text`, empty when none.
std::string search(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

const std::vector<std::string> kRootPath = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};

std::string commandOutput(const std::vector<std::string>& argv, const fs::path& log) {
  std::error_code ignored;
  fs::remove(log, ignored);
  runToEnd(argv, kRootPath, log, 30s);
  return readText(log);
}

class DemoNetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!helper::testing_support::requireRootNamespace()) {
      GTEST_SKIP() << "the demo needs root inside scripts/netns-run";
    }
    session_ = std::make_unique<test_support::TempDir>("vandrel-demo-desktop");
    std::string failure;
    desktop_ = Desktop::start(session_->path(), &failure);
    ASSERT_TRUE(desktop_) << "no desktop: " << failure;
    temp_ = std::make_unique<test_support::TempDir>("vandrel-demo-tmp");
    ::chmod(temp_->path().c_str(), 0755);
  }

  void TearDown() override {
    if (HasFailure() && run_) {
      desktop_->screenshot(session_->path() / "failure.png");
      std::printf("scripts/run said:\n%s\n", readText(log()).c_str());
      if (!demoDir_.empty()) {
        for (const char* file : {"app.log", "helper.log"}) {
          std::printf("---- %s\n%s\n", file, readText(demoDir_ / file).c_str());
        }
      }
      std::printf("---- the daemon's log\n%s\n", daemonLog().c_str());
    }
    run_.reset();
    desktop_.reset();
  }

  fs::path log() const { return session_->path() / "run.log"; }

  // The daemon's log, in the client side's own /run (a process of that
  // side's mount namespace opens it).
  std::string daemonLog() {
    return commandOutput(
        {"/bin/sh", "-c",
         std::string("for p in $(ip netns pids ") + kClientNamespace +
             "); do if [ \"$(readlink /proc/$p/ns/mnt)\" != \"$(readlink /proc/self/ns/mnt)\" ]; "
             "then exec nsenter --target $p --mount -- cat /run/vandrel/Vandrel-server-daemon.log; "
             "fi; done"},
        session_->path() / "daemon-log.out");
  }

  void startRun() {
    const std::string source = std::getenv("VANDREL_SOURCE_DIR");
    const std::string build = std::getenv("VANDREL_BINARY_DIR");
    run_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{source + "/scripts/run", "--mode", "app"},
        std::vector<std::string>{
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "HOME=" + session_->path().string(),
            "DISPLAY=" + desktop_->display(),
            "TMPDIR=" + temp_->path().string(),
            "VANDREL_BUILD_DIR=" + build,
            "QT_QPA_PLATFORM=xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
            "LANG=C.UTF-8",
        },
        log());
  }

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

  // The application on the demo's own accessibility bus, found through
  // the demo's session bus in the demo user's runtime directory (in the
  // demo's shared directory).
  void findApplication() {
    const fs::path runtime = sharedDir_ / "runtime";
    const fs::path bus = runtime / "bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("DISPLAY", desktop_->display().c_str(), 1);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(bus); }, kShort, "the demo's session bus"));
    const std::string reply = commandOutput(
        {"/usr/bin/gdbus", "call", "--address", "unix:path=" + bus.string(), "--dest",
         "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
        session_->path() / "a11y-bus.out");
    const std::string a11yBus = search(reply, R"(\('([^']+)',\))");
    ASSERT_FALSE(a11yBus.empty()) << "the demo's accessibility bus: " << reply;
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

  void signIn(const std::string& account, const std::string& password) {
    press({Role::Button, "Get Started"}, "the tour's Get Started");
    press({Role::Button, "Sign In"}, "the visitor's Sign In");
    Element form;
    ASSERT_TRUE(Accessibility::waitFor([&] { return window("Sign In"); }, form, kShort,
                                       "the sign-in window"));
    Element email = Accessibility::find(form, {Role::Text, "Email"});
    Element secret = Accessibility::find(form, {Role::PasswordText, "Password"});
    ASSERT_TRUE(email && secret);
    ASSERT_TRUE(email.setText(account));
    ASSERT_TRUE(secret.setText(password));
    ASSERT_TRUE(Accessibility::find(form, {Role::Button, "Sign In"}).activate());
    waitFor({Role::Label, account}, "the account's name in the window");
  }

  void acceptTerms() {
    Element alert;
    ASSERT_TRUE(Accessibility::waitFor(
        [&] {
          for (const Element& candidate :
               Accessibility::findAll(app_, {Role::Alert, std::nullopt})) {
            if (Accessibility::find(candidate, {Role::Label, "Terms Of Service"})) return candidate;
          }
          return Element();
        },
        alert, kShort, "the terms alert"));
    Element accept = Accessibility::find(alert, {Role::Button, "Accept"});
    ASSERT_TRUE(accept);
    ASSERT_TRUE(accept.activate());
  }

  // What scripts/sandbox page printed: the demo page as the demo's user
  // fetches it, and how.
  std::string fetchPage() {
    return commandOutput(
        {std::string(std::getenv("VANDREL_SOURCE_DIR")) + "/scripts/sandbox", "page"},
        session_->path() / "page.out");
  }

  static bool throughTheLine(const std::string& page) {
    return page.find("through the line") != std::string::npos &&
           page.find("not through") == std::string::npos;
  }

  // Whether the window shows the connection on, and any alert it shows.
  bool showsConnected() {
    Accessibility::pump();
    return static_cast<bool>(Accessibility::find(app_, {Role::Button, "Connected"}));
  }
  bool showsOffWithAlert() {
    Accessibility::pump();
    return Accessibility::find(app_, {Role::Button, "Connect"}) &&
           !Accessibility::findAll(app_, {Role::Alert, std::nullopt}).empty();
  }

  static testing::AssertionResult inClient(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/sbin/ip", "-n", kClientNamespace};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto status = runToEnd(argv, kRootPath, "/dev/null", 10s);
    if (status == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "ip " << arguments[0] << " " << arguments[1] << " failed";
  }

  std::unique_ptr<test_support::TempDir> session_;
  std::unique_ptr<test_support::TempDir> temp_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<ChildProcess> run_;
  fs::path demoDir_;
  fs::path sharedDir_;
  Element app_;
};

TEST_F(DemoNetworkChangeTest, AfterTheLinkComesBackThePageComesThroughTheLineAgain) {
  startRun();
  const std::string account = waitForOutput(R"(Sign in as +(\S+))", 120s);
  const std::string password = waitForOutput(R"(password +(\S+))", 5s);
  demoDir_ = waitForOutput(R"(files in (\S+))", 5s);
  sharedDir_ = waitForOutput(R"(files in \S+ and (\S+))", 5s);
  ASSERT_FALSE(account.empty()) << readText(log());
  ASSERT_FALSE(password.empty());
  ASSERT_NO_FATAL_FAILURE(findApplication());
  ASSERT_NO_FATAL_FAILURE(signIn(account, password));
  press({Role::Button, "Connect"}, "the connect button");
  ASSERT_NO_FATAL_FAILURE(acceptTerms());
  ASSERT_TRUE(waitFor({Role::Button, "Connected"}, "the window's Connected", 60s));
  const std::string connected = fetchPage();
  ASSERT_TRUE(throughTheLine(connected)) << connected;
  const std::string line = search(connected, R"(from (203\.0\.113\.\d+))");
  ASSERT_FALSE(line.empty()) << connected;

  // The link goes and comes back; the network manager puts the default
  // route back, and nothing else.
  ASSERT_TRUE(inClient({"link", "set", kClientLink, "down"}));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(inClient({"link", "set", kClientLink, "up"}));
  ASSERT_TRUE(inClient({"route", "add", "default", "via", kGateway}));
  const auto back = Clock::now();

  // Pages fetched one after another: the first that came through the
  // line, or the connection shown off, within the time; none fetched
  // outside the line while "Connected" is shown.
  bool healed = false;
  bool shownOff = false;
  std::string last;
  while (!healed && !shownOff && Clock::now() - back < kHealed) {
    const auto begun = Clock::now();
    last = fetchPage();
    const bool on = showsConnected();
    EXPECT_FALSE(on && last.find("not through a line") != std::string::npos) << last;
    if (throughTheLine(last) && begun - back < kHealed) healed = true;
    if (!on && showsOffWithAlert()) shownOff = true;
  }
  EXPECT_TRUE(healed || shownOff)
      << "neither the page through the line nor the connection shown off within " << kHealed.count()
      << " s of the link's return; the last page: " << last;
  if (healed) {
    EXPECT_TRUE(showsConnected());
    const std::string again = fetchPage();
    EXPECT_TRUE(throughTheLine(again)) << again;
    // The link took the line's route along: the daemon held the line's
    // traffic back meanwhile, and put the route back with the link.
    const std::string daemon = daemonLog();
    EXPECT_NE(std::string::npos, daemon.find("exclude " + line + "/32: unreachable -> dev " +
                                             kClientLink + " via " + kGateway))
        << daemon;
  }

  // The user disconnects and quits as usual.
  if (showsConnected()) {
    press({Role::Button, "Connected"}, "the connect button");
    waitFor({Role::Button, "Connect"}, "the window's Connect", 60s);
  }
  Element quit = waitFor({Role::MenuItem, "Quit Vandrel", false}, "Vandrel > Quit Vandrel");
  ASSERT_TRUE(quit);
  quit.activate();
  const std::optional<int> status = run_->waitExit(60s);
  ASSERT_TRUE(status.has_value()) << "scripts/run still runs after the quit";
  EXPECT_EQ(*status, 0) << readText(log());
  EXPECT_EQ(commandOutput({"ip", "netns", "list"}, session_->path() / "netns.out"), "");
}

}  // namespace
}  // namespace vandrel::user_testing
