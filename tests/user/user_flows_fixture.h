#pragma once

// The fixture of the user-level suite: the built application in a user's
// hands. The executable from the bundle, started as its own process (again
// and again, with what it saved), on a desktop of the suite's own (virtual
// screen, window manager, tray, private session bus and home), against the
// HTTPS service stand-in with its demo account; for connecting, the helper
// and the daemon stand-in in this private network namespace. Widgets are
// found and pressed the way a user's assistive tools do it, over the
// accessibility bus; keys are typed at the window that holds the keyboard;
// the pointer clicks where a flow is a pointer user's, and opens the tray
// icon's menu (an icon in the tray takes no keys). Every step leaves a
// screenshot; they are kept, with the programs' logs, when a test fails.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "tests/helper/helper_fixture.h"
#include "tests/support/run_queue.h"
#include "tests/support/temp_dir.h"
#include "tests/user/accessibility.h"
#include "tests/user/demo_service.h"
#include "tests/user/desktop.h"

namespace vandrel::user_testing {

inline constexpr auto kShort = 15s;
inline constexpr const char* kAppClass = "Vandrel";
inline constexpr const char* kBundleIdentifier = "com.vandrel.mac.offline";

// Every element of a tree, one line each, for a failure's record.
inline void dumpTree(const Element& element, std::ostream& out, int depth = 0) {
  if (depth > 40) return;
  out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << "[" << element.roleName()
      << "] \"" << element.name() << "\"";
  if (!element.description().empty()) out << " (" << element.description() << ")";
  if (element.showing()) out << " showing";
  if (element.checked()) out << " checked";
  out << "\n";
  for (const Element& child : element.children()) dumpTree(child, out, depth + 1);
}

class UserFlowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new test_support::TempDir("vandrel-desktop");
    std::string failure;
    desktop_ = Desktop::start(session_->path(), &failure).release();
    if (desktop_ == nullptr) {
      desktopFailure_ = new std::string(failure);
      return;
    }
    // This process talks to the desktop's accessibility bus.
    ::setenv("DISPLAY", desktop_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_->busAddress().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (session_->path() / "runtime").c_str(), 1);
  }

  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (desktop_ == nullptr) {
      FAIL() << "no desktop: " << (desktopFailure_ != nullptr ? *desktopFailure_ : "");
    }
    ASSERT_TRUE(Accessibility::connect());
    dir_ = std::make_unique<test_support::TempDir>("vandrel-user");
    fs::create_directories(home() / "config");
    fs::create_directories(home() / "cache");
    fs::create_directories(home() / "data");
    fs::create_directories(shots());
    service_.writeBundle(bundle());
    // A pointer left over the tray by an earlier test holds back the
    // embedding of the next icon there.
    ASSERT_TRUE(desktop_->movePointer(0, 0));
  }

  void TearDown() override {
    const bool failed = HasFailure();
    if (failed && app_ && app_->running()) {
      step("failure");
      std::ofstream tree(dir_->path() / "accessibility-tree.txt");
      dumpTree(Accessibility::application(app_->pid()), tree);
    }
    if (failed) {
      std::ofstream(dir_->path() / "focus.txt") << desktop_->focusReport();
      desktop_->copyLogs(dir_->path() / "desktop");
    }
    quitEverything();
    helper_.reset();
    daemon_.reset();
    keepArtifacts(failed);
    dir_.reset();
  }

  // ---- Paths and environment -------------------------------------------------------

  fs::path home() const { return dir_->path() / "home"; }
  fs::path bundle() const { return dir_->path() / "Vandrel.app"; }
  fs::path shots() const { return dir_->path() / "screenshots"; }
  fs::path defaultsFile() const {
    return home() / "config" / "vandrel" / (std::string(kBundleIdentifier) + ".json");
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = desktop_->sessionEnvironment();
    env.push_back("HOME=" + home().string());
    env.push_back("XDG_CONFIG_HOME=" + (home() / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home() / "cache").string());
    env.push_back("XDG_DATA_HOME=" + (home() / "data").string());
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    env.push_back("VANDREL_BUNDLE=" + bundle().string());
    env.push_back("VANDREL_API_HOSTS=" + service_.hostAndPort());
    if (helper_) env.push_back("VANDREL_HELPER_SOCKET=" + helper_->socketPath().string());
    if (daemon_) env.push_back("VANDREL_DAEMON_ADDR=127.0.0.1:" + std::to_string(daemon_->port()));
    return env;
  }

  // The helper as root on a socket of this test, with a temporary copy of
  // the daemon stand-in as its daemon; the application finds both through
  // its run-time settings.
  void startHelper() {
    fs::create_directories(dir_->path() / "helper");
    daemon_ = std::make_unique<helper::testing_support::DaemonCopy>(
        dir_->path() / "daemon", helper::testing_support::freeLoopbackPort());
    helper::HelperConfig config;
    config.daemonPath = daemon_->path().string();
    config.daemonPort = daemon_->port();
    helper_ = std::make_unique<helper::testing_support::HelperProcess>(dir_->path() / "helper",
                                                                      config);
    ASSERT_TRUE(helper_->start());
  }

  // The helper counts as installed: the launch check asks it, and Connect
  // goes straight to it.
  void helperInstalled() {
    platform::Defaults defaults(defaultsFile());
    defaults.set("qv_daemonVersionKey", std::int64_t{8});
    defaults.synchronize();
  }

  // A returning user, signed in, with the helper running and installed.
  void signedInWithTheHelper() {
    ASSERT_NO_FATAL_FAILURE(startHelper());
    seenTheTour();
    helperInstalled();
    ASSERT_NO_FATAL_FAILURE(startApp());
    signIn();
  }

  // The window's Connect, the first time: the terms are accepted.
  void connectAcceptingTheTerms() {
    press({Role::Button, "Connect"}, "the connect button");
    answerAlert("Terms Of Service", "Accept");
    waitFor({Role::Button, "Connected"}, "the window's Connected", 30s);
  }

  // The first start's tour is over: the windows open straight away.
  void seenTheTour() {
    platform::Defaults defaults(defaultsFile());
    defaults.set("staticHadShowFeatureKey", true);
    defaults.synchronize();
  }

  // ---- The application -------------------------------------------------------------

  // What the running application wrote to its standard output: its log.
  fs::path appLog() const { return dir_->path() / ("app-" + std::to_string(starts_) + ".log"); }
  std::string appLogText() const {
    std::ifstream in(appLog());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Holds a process (SIGSTOP) for as long as it lives: what reaches the
  // process meanwhile waits, in order, until it goes on.
  class Held {
   public:
    explicit Held(pid_t pid) : pid_(pid) { held_ = ::kill(pid_, SIGSTOP) == 0; }
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit operator bool() const { return held_; }
    void release() {
      if (held_) ::kill(pid_, SIGCONT);
      held_ = false;
    }

   private:
    pid_t pid_;
    bool held_ = false;
  };

  // Starts the executable from the bundle and waits until its main window
  // is on the accessibility bus. `through`: a program (absolute path first)
  // that ends by executing the application with the arguments that follow
  // its own, so the application keeps its process id.
  void startApp(const std::vector<std::string>& through = {}) {
    ++starts_;
    std::vector<std::string> argv = through;
    argv.push_back(VANDREL_APP_EXECUTABLE);
    app_ = std::make_unique<ChildProcess>(
        argv, environment(), dir_->path() / ("app-" + std::to_string(starts_) + ".log"));
    ASSERT_TRUE(waitForApplication(app_->pid()));
  }

  // A start that hangs (blocked, or busy in a loop) ends the wait after
  // 30 s of the application's own time; the time its threads only
  // waited for a CPU is not counted (an instrumented application beside a
  // full load waits for one several times longer than it runs), up to
  // 300 s in all.
  ::testing::AssertionResult waitForApplication(pid_t pid) {
    test_support::OwnTimeBound bound(pid, 30s, 300s);
    Element frame;
    (void)waitUntil(
        [&] {
          application_ = Accessibility::application(pid);
          frame = Accessibility::find(application_, {Role::Frame, "Vandrel"});
          return static_cast<bool>(frame) || bound.passed();
        },
        300s, "the application's main window on the accessibility bus",
        [] { Accessibility::pump(); });
    if (frame) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no main window of the application on the accessibility bus within "
           << bound.describe();
  }

  // The application started by someone else (the launcher): its window on
  // the bus.
  Element launchedApplication() {
    Accessibility::pump();
    for (const Element& app : Accessibility::applications()) {
      if (app.name() != kAppClass) continue;
      if (Accessibility::find(app, {Role::Button, "Connect"})) return app;
    }
    return {};
  }

  // The application started with the tour seen, its window then closed to
  // the tray with the close alert's "Keep running".
  void runningInTheTray() {
    seenTheTour();
    startApp();
    ASSERT_TRUE(mainWindowMapped(true));
    ASSERT_TRUE(desktop_->keyToWindow(*mainWindow(), "alt+F4"));
    answerAlert("Keep running in the background", "Keep running");
    ASSERT_TRUE(mainWindowMapped(false));
  }

  // Runs the executable again while one runs: it hands over and ends. In
  // `env`, or this test's environment when empty.
  void startSecondCopy(std::vector<std::string> env = {}) {
    ++starts_;
    ChildProcess second({VANDREL_APP_EXECUTABLE}, env.empty() ? environment() : std::move(env),
                        dir_->path() / ("app-" + std::to_string(starts_) + ".log"));
    const std::optional<int> status = second.waitExit(kShort);
    ASSERT_TRUE(status.has_value()) << "the second start did not end";
    EXPECT_EQ(*status, 0);
  }

  // Ends the application the way a user does, then by its PID if it hung.
  void quitEverything() {
    if (app_ && app_->running()) {
      if (Element quit =
              Accessibility::find(application_, {Role::MenuItem, "Quit Vandrel", false})) {
        quit.activate();
      }
      app_->waitExit(5s);
    }
    app_.reset();
    // Started by the launcher, not by this test: its PID comes from the bus.
    if (launched_ > 0 && ::kill(launched_, 0) == 0) {
      if (Element quit =
              Accessibility::find(application_, {Role::MenuItem, "Quit Vandrel", false})) {
        quit.activate();
      }
      if (!waitUntil([&] { return ::kill(launched_, 0) != 0; }, 5s,
                     "the started application to end")) {
        ::kill(launched_, SIGKILL);
      }
    }
  }

  Element waitFor(const Query& query, const std::string& what,
                  std::chrono::milliseconds timeout = kShort) {
    Element found;
    EXPECT_TRUE(Accessibility::waitFor([&] { return Accessibility::find(application_, query); },
                                       found, timeout, what));
    return found;
  }

  ::testing::AssertionResult gone(const Query& query, const std::string& what,
                                  std::chrono::milliseconds timeout = kShort) {
    return waitUntil([&] { return !Accessibility::find(application_, query); }, timeout, what,
                     [] { Accessibility::pump(); });
  }

  // Quits through the application menu. The application may end before it
  // answers the press: its end is what counts.
  void quitFromTheMenu() {
    Element quit = waitFor({Role::MenuItem, "Quit Vandrel", false}, "Vandrel > Quit Vandrel");
    ASSERT_TRUE(quit);
    quit.activate();
  }

  void press(const Query& query, const std::string& what) {
    Element element = waitFor(query, what);
    ASSERT_TRUE(element) << what;
    ASSERT_TRUE(element.activate()) << "pressing " << what;
  }

  // A press of the left button on the element's middle, for widgets that
  // answer the pointer only.
  void clickOn(const Element& element) {
    const auto box = element.extents();
    EXPECT_TRUE(desktop_->click(box[0] + box[2] / 2, box[1] + box[3] / 2));
  }

  // Clicks the row named `name`. The list rebuilds its rows whenever the
  // lines change (the region fetch, the end of each ping cycle), and a row
  // found a moment ago may be gone, its place taken by a new one, with no
  // extents to aim at: the row is looked up again until one is on screen.
  void clickRow(const std::string& name) {
    Element onScreen;
    ASSERT_TRUE(Accessibility::waitFor(
        [&] {
          Element candidate = row(name);
          if (!candidate) return Element();
          const auto box = candidate.extents();
          return box[2] > 0 && box[3] > 0 ? candidate : Element();
        },
        onScreen, kShort, "the " + name + " row on screen"));
    clickOn(onScreen);
  }

  std::string labelText(const std::string& description) {
    for (const Element& label : Accessibility::findAll(application_, {Role::Label, std::nullopt})) {
      if (label.description() == description) return label.name();
    }
    return {};
  }

  // ---- Steps of several flows -------------------------------------------------------

  // A window of the application by its title: windows are the
  // application's own children on the bus, whatever role their widget
  // takes.
  Element findWindow(const std::string& title) {
    for (const Element& window : application_.children()) {
      if (window.name() == title && window.showing()) return window;
    }
    return {};
  }
  Element findSignInWindow() { return findWindow("Sign In"); }
  Element signInWindow() {
    Element window;
    EXPECT_TRUE(Accessibility::waitFor([&] { return findSignInWindow(); }, window, kShort,
                                       "the sign-in window"));
    return window;
  }
  ::testing::AssertionResult signInWindowGone() {
    return waitUntil([&] { return !findSignInWindow(); }, kShort, "the sign-in window to close",
                     [] { Accessibility::pump(); });
  }

  // Types into the sign-in window and presses its button.
  void submitSignIn(const std::string& email, const std::string& password) {
    Element window = signInWindow();
    ASSERT_TRUE(window);
    Element emailField = Accessibility::find(window, {Role::Text, "Email"});
    Element passwordField = Accessibility::find(window, {Role::PasswordText, "Password"});
    ASSERT_TRUE(emailField) << "the e-mail field";
    ASSERT_TRUE(passwordField) << "the password field";
    ASSERT_TRUE(emailField.setText(email));
    ASSERT_TRUE(passwordField.setText(password));
    Element button = Accessibility::find(window, {Role::Button, "Sign In"});
    ASSERT_TRUE(button) << "the sign-in window's button";
    ASSERT_TRUE(button.activate());
  }

  // Signs in with the demo account from the main window.
  void signIn() {
    press({Role::Button, "Sign In"}, "the visitor's Sign In");
    submitSignIn(std::string(kDemoEmail), std::string(kDemoPassword));
    ASSERT_TRUE(signInWindowGone());
    waitFor({Role::Label, std::string(kDemoEmail)}, "the account's name in the window");
  }

  // The region rows, once every one shows its ping.
  void waitForRegionsWithPings() {
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const std::string& region : kDemoRegions) {
            if (!std::regex_match(pingText(region), std::regex("[0-9]+ ms"))) return false;
          }
          return true;
        },
        30s, "every region row with its ping time", [] { Accessibility::pump(); }));
  }

  // A row's name begins with its region: "Japan, 120 ms, connected".
  static bool isRowOf(const Element& candidate, const std::string& region) {
    const std::string name = candidate.name();
    return name == region || name.rfind(region + ", ", 0) == 0;
  }

  // The row on screen, in the list "Regions": the list rebuilds its rows
  // whenever the lines change, and the rows it let go may linger in the
  // tree for a moment.
  Element row(const std::string& region) {
    const Element list = Accessibility::find(application_, {Role::List, "Regions"});
    for (const Element& candidate : Accessibility::findAll(list, {Role::ListItem, std::nullopt})) {
      if (candidate.showing() && isRowOf(candidate, region)) return candidate;
    }
    return {};
  }

  // The ping time a row's name tells, "-- ms" or "87 ms".
  std::string pingText(const std::string& region) {
    const std::string name = row(region).name();
    std::smatch ping;
    return std::regex_search(name, ping, std::regex("(--|[0-9]+) ms")) ? ping.str() : "";
  }

  std::string currentRegion() { return labelText("Current region"); }

  // The alert that says `text`, once one does.
  Element waitForAlert(const std::string& text, std::chrono::milliseconds timeout = kShort) {
    Element alert;
    EXPECT_TRUE(Accessibility::waitFor(
        [&] {
          for (const Element& candidate :
               Accessibility::findAll(application_, {Role::Alert, std::nullopt})) {
            if (Accessibility::find(candidate, {Role::Label, text})) return candidate;
          }
          return Element();
        },
        alert, timeout, "an alert saying \"" + text + "\""));
    return alert;
  }

  // What an alert says: its labels, one line each.
  static std::string alertText(const Element& alert) {
    std::string said;
    for (const Element& label : Accessibility::findAll(alert, {Role::Label, std::nullopt})) {
      said += label.name() + "\n";
    }
    return said;
  }

  // Answers an alert showing `text` with its button `button`.
  void answerAlert(const std::string& text, const std::string& button) {
    Element alert = waitForAlert(text);
    ASSERT_TRUE(alert);
    step("alert");
    Element pressed = Accessibility::find(alert, {Role::Button, button});
    ASSERT_TRUE(pressed) << "the alert's button " << button;
    ASSERT_TRUE(pressed.activate());
  }

  // ---- The tray -------------------------------------------------------------------

  // Starts the application for a returning user who keeps it in the tray
  // when its window closes (closeOption 2), its main window shown.
  void startKeptInTheTray() {
    seenTheTour();
    {
      platform::Defaults defaults(defaultsFile());
      defaults.set("shouldTerminateAfterLastWindowClosed", std::int64_t{2});
      defaults.synchronize();
    }
    startApp();
    ASSERT_TRUE(mainWindowMapped(true));
  }

  // The tray icon's menu while it shows: a child of the application, beside
  // its windows.
  Element shownTrayMenu() {
    for (const Element& child : application_.children()) {
      if (child.role() == Role::Menu && child.showing()) return child;
    }
    return {};
  }

  // The middle of the application's icon in the tray, once it is there.
  void findTrayIcon(std::array<int, 2>& middle) {
    std::optional<Desktop::Window> icon;
    const pid_t pid = launched_ > 0 ? launched_ : app_->pid();
    ASSERT_TRUE(waitUntil([&] { return (icon = desktop_->trayIcon(kAppClass, pid)).has_value(); },
                          kShort, "the application's icon in the tray"));
    const auto box = desktop_->geometry(*icon);
    middle = {box[0] + box[2] / 2, box[1] + box[3] / 2};
  }

  // Opens the tray icon's menu with the pointer (an icon in the tray takes
  // no keys) and finds it in the application's tree.
  void openTrayMenu() {
    std::array<int, 2> icon{};
    findTrayIcon(icon);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(desktop_->click(icon[0], icon[1], 3));
    waitForTrayMenu();
  }

  void waitForTrayMenu() {
    ASSERT_TRUE(Accessibility::waitFor([&] { return shownTrayMenu(); }, trayMenu_, kShort,
                                       "the tray menu in the application's tree"));
    step("tray-menu");
  }

  // The tray menu's items, top to bottom, with their check marks.
  std::vector<std::string> trayMenuItems() {
    std::vector<std::string> items;
    for (const Element& item : trayMenu_.children()) {
      if (item.name().empty()) continue;  // the separator
      items.push_back(item.name() + (item.checked() ? " [x]" : ""));
    }
    return items;
  }

  void pressTrayMenuItem(const std::string& name) {
    for (const Element& item : trayMenu_.children()) {
      // The pointer: the menu is a popup of the tray, whose items take no
      // action over the bus.
      if (item.name() == name) {
        clickOn(item);
        return;
      }
    }
    FAIL() << "no tray menu item " << name;
  }

  void closeTrayMenu() {
    EXPECT_TRUE(desktop_->key("Escape"));
    // Off the tray: a pointer resting on it holds back icons docking there.
    EXPECT_TRUE(desktop_->movePointer(0, 0));
  }

  // ---- Windows -------------------------------------------------------------------

  std::optional<Desktop::Window> mainWindow() const {
    for (Desktop::Window window : desktop_->windows(kAppClass, "Vandrel")) {
      if (desktop_->geometry(window)[2] >= 300) return window;
    }
    return std::nullopt;
  }

  ::testing::AssertionResult mainWindowMapped(bool mapped) {
    return waitUntil(
        [&] {
          const auto window = mainWindow();
          return window && desktop_->isMapped(*window) == mapped;
        },
        kShort, mapped ? "the main window to be mapped" : "the main window to be unmapped");
  }

  long titleBarHeight() const {
    const auto window = mainWindow();
    return window ? desktop_->frameExtents(*window)[2] : -1;
  }

  // ---- Record --------------------------------------------------------------------

  void step(const std::string& name) {
    ++steps_;
    char number[16];
    std::snprintf(number, sizeof number, "%02d-", steps_);
    desktop_->screenshot(shots() / (number + name + ".png"));
  }

  // A failed test's screenshots and logs stay where the build is; a passed
  // test leaves nothing (and takes away what an earlier failure left).
  void keepArtifacts(bool failed) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const char* binary = std::getenv("VANDREL_BINARY_DIR");
    const fs::path kept =
        fs::path(binary != nullptr ? binary : fs::temp_directory_path().string()) / "tests" /
        "user" / "artifacts" / name;
    std::error_code error;
    fs::remove_all(kept, error);
    if (!failed) return;
    fs::create_directories(kept, error);
    // Folders and regular files only: a FIFO or a socket a test left (a
    // damaged settings file, say) would end a copy of the whole tree.
    for (auto entry = fs::recursive_directory_iterator(
             dir_->path(), fs::directory_options::skip_permission_denied, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      const fs::path to = kept / fs::relative(entry->path(), dir_->path(), error);
      const fs::file_status status = entry->symlink_status(error);
      if (fs::is_directory(status)) {
        fs::create_directories(to, error);
      } else if (fs::is_regular_file(status)) {
        fs::copy_file(entry->path(), to, fs::copy_options::overwrite_existing, error);
      }
      error.clear();
    }
    fs::remove_all(kept / "Vandrel.app", error);
    std::printf("kept the screenshots and logs in %s\n", kept.c_str());
  }

  static inline test_support::TempDir* session_ = nullptr;
  static inline Desktop* desktop_ = nullptr;
  static inline std::string* desktopFailure_ = nullptr;

  DemoService service_;
  std::unique_ptr<test_support::TempDir> dir_;
  std::unique_ptr<ChildProcess> app_;
  Element application_;
  Element trayMenu_;
  std::unique_ptr<helper::testing_support::DaemonCopy> daemon_;
  std::unique_ptr<helper::testing_support::HelperProcess> helper_;
  int starts_ = 0;
  int steps_ = 0;
  pid_t launched_ = -1;
};

}  // namespace vandrel::user_testing
