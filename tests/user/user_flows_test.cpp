// The built application in a user's hands, by pointer and by assistive
// tools (the fixture says how): first start, the account, the regions,
// settings, the log window, the tray, the window's life, connecting and the
// launcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "connection/helper_channel.h"
#include "platform/defaults.h"
#include "tests/user/user_flows_fixture.h"

namespace vandrel::user_testing {
namespace {

// Keys pressed and kept down until released, at the latest when it goes.
class KeysDown {
 public:
  explicit KeysDown(const Desktop& desktop) : desktop_(desktop) {}
  ~KeysDown() { (void)release(); }
  KeysDown(const KeysDown&) = delete;
  KeysDown& operator=(const KeysDown&) = delete;

  [[nodiscard]] bool press(const std::string& keys) {
    keys_ = keys;
    return desktop_.keyDown(keys);
  }
  // Lets every pressed key go; one let go before is let go again, which
  // changes nothing.
  [[nodiscard]] bool release() {
    if (keys_.empty()) return true;
    const bool released = desktop_.keyUp(keys_);
    keys_.clear();
    return released;
  }

 private:
  const Desktop& desktop_;
  std::string keys_;
};


// ---- First start --------------------------------------------------------------------

TEST_F(UserFlowsTest, FirstStartShowsTheTourWithoutTitleBarButtonsThenTheWindow) {
  startApp();
  waitFor({Role::Button, "Get Started"}, "the tour's Get Started");
  step("tour");
  // Close, minimise and zoom go with the title bar while the tour shows.
  EXPECT_TRUE(waitUntil([&] { return titleBarHeight() == 0; }, kShort,
                        "the main window without its title bar"));

  press({Role::Button, "Get Started"}, "Get Started");
  EXPECT_TRUE(gone({Role::Button, "Get Started"}, "the tour to go"));
  EXPECT_TRUE(waitUntil([&] { return titleBarHeight() > 0; }, kShort,
                        "the title bar with its buttons back"));
  waitFor({Role::Button, "Connect"}, "the connect button");
  waitFor({Role::Button, "Sign In"}, "the visitor's Sign In");
  step("window");
}

// ---- The account ------------------------------------------------------------------------

TEST_F(UserFlowsTest, SignInWithAWrongPasswordThenTheRightOne) {
  seenTheTour();
  startApp();
  service_.refuseSignIn();
  press({Role::Button, "Sign In"}, "the visitor's Sign In");
  submitSignIn(std::string(kDemoEmail), "not-the-password");
  answerAlert(std::string(kRefusedMessage), "OK");
  EXPECT_TRUE(signInWindow()) << "the window stays for another try";

  service_.acceptSignIn();
  submitSignIn(std::string(kDemoEmail), std::string(kDemoPassword));
  ASSERT_TRUE(signInWindowGone());
  waitFor({Role::Label, std::string(kDemoEmail)}, "the account's name in the window");
  step("signed-in");

  const auto logins = service_.standin().requestsTo("/api/1/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].param("password"), std::optional<std::string>("not-the-password"));
  EXPECT_EQ(logins[1].param("password"), std::optional<std::string>(kDemoPassword));
}

// ---- The regions ----------------------------------------------------------------------

TEST_F(UserFlowsTest, TheRegionListShowsEveryRegionWithItsPing) {
  seenTheTour();
  startApp();
  // The visitor's list first: a list fetched again while its ping cycle
  // still runs gets no times of its own (the rows keep "-- ms").
  waitForRegionsWithPings();
  signIn();
  waitForRegionsWithPings();
  step("regions");
  EXPECT_TRUE(row("Smart Location")) << "the automatic choice heads the list";
  for (const std::string& region : kDemoRegions) {
    EXPECT_TRUE(row(region)) << region;
  }
}

// By the pointer. Building the rows loads their flags, which once aborted
// the application on every click.
TEST_F(UserFlowsTest, ClickingACountryRowThenTheAutomaticRowChoosesEach) {
  seenTheTour();
  startApp();
  signIn();
  clickRow("Japan");
  EXPECT_TRUE(waitUntil([&] { return currentRegion() == "Japan"; }, kShort,
                        "Japan as the current region", [] { Accessibility::pump(); }));
  step("japan");
  clickRow("Smart Location");
  EXPECT_TRUE(waitUntil([&] { return currentRegion() == "Smart Location"; }, kShort,
                        "the automatic choice as the current region",
                        [] { Accessibility::pump(); }));
  step("automatic");
  EXPECT_TRUE(app_->running()) << "the application ended on a click";
}

// ---- Settings ----------------------------------------------------------------------------

TEST_F(UserFlowsTest, SettingsShowEveryTextAndBackLeadsOut) {
  seenTheTour();
  startApp();
  press({Role::Button, "Settings"}, "the settings button");
  waitFor({Role::Button, "Back"}, "the settings panel");
  step("settings");
  std::set<std::string> shown;
  for (const Role role : {Role::Label, Role::Button, Role::CheckBox}) {
    for (const Element& element : Accessibility::findAll(application_, {role, std::nullopt})) {
      if (!element.name().empty()) shown.insert(element.name());
    }
  }
  for (const char* text :
       {"Back", "Vandrel", "Vandrel v1.0.0(1)", " Auto connect after Vandrel launch",
        " Auto launch Vandrel after power on", "Check for updates", "Check", "Reset Network",
        "Wipe Cache", "Help Center", "Terms of Service", "Privacy Policy"}) {
    EXPECT_TRUE(shown.count(text)) << "\"" << text << "\" does not show";
  }
  press({Role::Button, "Back"}, "Back");
  EXPECT_TRUE(gone({Role::Button, "Back"}, "the settings panel to go"));
  waitFor({Role::Button, "Connect"}, "the main window again");
  step("back");
}

TEST_F(UserFlowsTest, TheSwitchesAreStoredAndLaunchAtLogInWritesTheAutostartEntry) {
  seenTheTour();
  startApp();
  press({Role::Button, "Settings"}, "the settings button");
  const fs::path entry = home() / "config" / "autostart" / "com.vandrel.mac.launcherApp.desktop";
  auto stored = [&](const char* key) { return platform::Defaults(defaultsFile()).getBool(key); };

  press({Role::CheckBox, " Auto connect after Vandrel launch"}, "auto connect");
  EXPECT_TRUE(waitUntil([&] { return stored("isAutoConnect") == true; }, kShort,
                        "isAutoConnect stored as true"));
  press({Role::CheckBox, " Auto launch Vandrel after power on"}, "auto launch");
  EXPECT_TRUE(waitUntil([&] { return fs::exists(entry); }, kShort, "the autostart entry"));
  EXPECT_EQ(stored("isAutoLaunch"), true);
  step("both-on");
  EXPECT_TRUE(
      waitFor({Role::CheckBox, " Auto launch Vandrel after power on"}, "auto launch").checked());

  press({Role::CheckBox, " Auto launch Vandrel after power on"}, "auto launch");
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(entry); }, kShort, "the autostart entry to go"));
  press({Role::CheckBox, " Auto connect after Vandrel launch"}, "auto connect");
  EXPECT_TRUE(waitUntil([&] { return stored("isAutoConnect") == false; }, kShort,
                        "isAutoConnect stored as false"));
  EXPECT_EQ(stored("isAutoLaunch"), false);
  step("both-off");
}

// ---- The log window ----------------------------------------------------------------------

TEST_F(UserFlowsTest, TheLogWindowOpensFromTheWindowMenuAndCloses) {
  seenTheTour();
  startApp();
  press({Role::MenuItem, "Log", false}, "Window > Log");
  Element log;
  ASSERT_TRUE(
      Accessibility::waitFor([&] { return findWindow("Log"); }, log, kShort, "the log window"));
  step("log");
  // Its rows are one line each.
  for (const Element& item : Accessibility::findAll(log, {Role::ListItem, std::nullopt})) {
    EXPECT_LE(item.extents()[3], 30) << "a row \"" << item.name() << "\" of one line";
  }
  const auto windows = desktop_->windows(kAppClass, "Log");
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_TRUE(desktop_->keyToWindow(windows.front(), "alt+F4"));
  EXPECT_TRUE(waitUntil([&] { return !findWindow("Log"); }, kShort, "the log window to close",
                        [] { Accessibility::pump(); }));
  step("closed");
  EXPECT_TRUE(app_->running());
}

// ---- The tray and the window's life ------------------------------------------------------------

TEST_F(UserFlowsTest, TheTrayMenuShowsTheStatusAndTheCloseChoice) {
  seenTheTour();
  startApp();
  openTrayMenu();
  EXPECT_EQ(trayMenuItems(),
            (std::vector<std::string>{"Vandrel: Connect", "Current Location: None", "Start connect",
                                      "Keep in Menu Bar", "Open Window", "Quit"}));
  // Checked, the window's close keeps the application in the tray.
  pressTrayMenuItem("Keep in Menu Bar");
  EXPECT_TRUE(waitUntil(
      [&] {
        return platform::Defaults(defaultsFile()).getInt("shouldTerminateAfterLastWindowClosed") ==
               2;
      },
      kShort, "closeOption 2 stored"));
  openTrayMenu();
  EXPECT_EQ(trayMenuItems(),
            (std::vector<std::string>{"Vandrel: Connect", "Current Location: None", "Start connect",
                                      "Keep in Menu Bar [x]", "Open Window", "Quit"}));
  closeTrayMenu();
}

// A press on the tray icon as the main window closes, taken in before the
// application learns that the closed window lost the keyboard focus (a busy
// application, a slow machine), opens the menu for good: the application's
// deactivation that follows leaves it open. Here the application is held
// while the window manager takes alt+F4 and the tray the press, and F4
// stays down, so the window manager keeps the keyboard: the menu's own grab
// of it, which gives the application the focus again (in time, on a fast
// machine), fails, and the deactivation comes for certain.
TEST_F(UserFlowsTest, TheTrayMenuPressedAsTheWindowClosesStaysOpen) {
  ASSERT_NO_FATAL_FAILURE(startKeptInTheTray());
  ASSERT_TRUE(desktop_->activate(*mainWindow()));
  std::array<int, 2> icon{};
  ASSERT_NO_FATAL_FAILURE(findTrayIcon(icon));
  std::size_t logged = 0;
  KeysDown f4(*desktop_);
  {
    Held held(app_->pid());
    ASSERT_TRUE(held);
    logged = appLogText().size();
    ASSERT_TRUE(f4.press("alt+F4"));
    ASSERT_TRUE(desktop_->keyUp("alt"));
    ASSERT_TRUE(desktop_->click(icon[0], icon[1], 3));
  }
  ASSERT_TRUE(mainWindowMapped(false));
  ASSERT_NO_FATAL_FAILURE(waitForTrayMenu());
  ASSERT_TRUE(waitUntil(
      [&] { return appLogText().find("[app] state: inactive", logged) != std::string::npos; },
      kShort, "the application inactive without its window (in its log)"));
  EXPECT_TRUE(shownTrayMenu()) << "the tray menu closed as the application became inactive";
  step("menu-kept");
  ASSERT_TRUE(f4.release());

  pressTrayMenuItem("Open Window");
  EXPECT_TRUE(mainWindowMapped(true));
  // Opened with its grab, the menu closes on a click elsewhere.
  openTrayMenu();
  ASSERT_TRUE(desktop_->click(1, 1));
  EXPECT_TRUE(waitUntil([&] { return !shownTrayMenu(); }, kShort,
                        "the tray menu to close on a click elsewhere",
                        [] { Accessibility::pump(); }));
}

TEST_F(UserFlowsTest, ClosedToTheTrayTheWindowComesBackWhenTheApplicationStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(runningInTheTray());
  step("hidden");
  startSecondCopy();
  EXPECT_TRUE(mainWindowMapped(true));
  step("back");
  EXPECT_TRUE(app_->running());
}

// The start again hands over before any of its own start: with no display
// to start on, it still brings the window back, and a home of its own, in
// which a start first makes its cache and settings folders, stays empty.
TEST_F(UserFlowsTest, StartedAgainItHandsOverBeforeAnyOfItsOwnStart) {
  ASSERT_NO_FATAL_FAILURE(runningInTheTray());

  const fs::path ownHome = dir_->path() / "second-home";
  fs::create_directories(ownHome);
  const std::set<std::string> replaced = {"DISPLAY", "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                          "XDG_DATA_HOME"};
  std::vector<std::string> env;
  for (const std::string& variable : environment()) {
    if (!replaced.contains(variable.substr(0, variable.find('=')))) env.push_back(variable);
  }
  env.push_back("HOME=" + ownHome.string());
  env.push_back("XDG_CONFIG_HOME=" + (ownHome / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (ownHome / "cache").string());
  env.push_back("XDG_DATA_HOME=" + (ownHome / "data").string());
  startSecondCopy(env);
  EXPECT_TRUE(mainWindowMapped(true));
  step("back");
  std::string made;
  for (const auto& entry : fs::recursive_directory_iterator(ownHome)) {
    made += " " + fs::relative(entry.path(), ownHome).string();
  }
  EXPECT_EQ(made, "") << "the second start made these in its home";
  EXPECT_TRUE(app_->running());
}

TEST_F(UserFlowsTest, QuitFromTheTrayEndsTheApplication) {
  seenTheTour();
  startApp();
  openTrayMenu();
  pressTrayMenuItem("Quit");
  const std::optional<int> status = app_->waitExit(kShort);
  ASSERT_TRUE(status.has_value()) << "the application still runs";
  EXPECT_EQ(*status, 0);
}

TEST_F(UserFlowsTest, StartedAgainTheWindowShowsTheSavedAccountAndRegions) {
  seenTheTour();
  startApp();
  waitForRegionsWithPings();
  signIn();
  waitForRegionsWithPings();
  quitFromTheMenu();
  ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";

  // Only what was saved can show now.
  service_.withholdRegions();
  startApp();
  waitFor({Role::Label, std::string(kDemoEmail)}, "the saved account's name");
  for (const std::string& region : kDemoRegions) {
    Element saved;
    EXPECT_TRUE(Accessibility::waitFor([&] { return row(region); }, saved, kShort,
                                       "the saved region " + region));
  }
  step("restarted");
  clickRow("USA");
  EXPECT_TRUE(waitUntil([&] { return currentRegion() == "USA"; }, kShort,
                        "USA as the current region", [] { Accessibility::pump(); }));
  EXPECT_TRUE(app_->running());
}

// ---- Connecting ----------------------------------------------------------------------------

// The helper (as root, on a socket of this test) starts the daemon stand-in
// from a temporary copy; the application reaches both through its run-time
// settings and finds the helper installed.
TEST_F(UserFlowsTest, ConnectAndDisconnectShowInTheWindowAndTheTray) {
  if (!helper::testing_support::requireRootNamespace()) {
    GTEST_SKIP() << "connecting needs root inside scripts/netns-run";
  }
  ASSERT_NO_FATAL_FAILURE(signedInWithTheHelper());
  connectAcceptingTheTerms();
  step("connected");
  EXPECT_TRUE(daemon_->waitForCount("StartSS", 1));
  openTrayMenu();
  const auto connected = trayMenuItems();
  ASSERT_GE(connected.size(), 3u);
  EXPECT_EQ(connected[0], "Vandrel: Connected");
  EXPECT_EQ(connected[2], "Disconnect");
  closeTrayMenu();

  press({Role::Button, "Connected"}, "the connect button");
  waitFor({Role::Button, "Connect"}, "the window's Connect", 30s);
  step("disconnected");
  EXPECT_TRUE(daemon_->waitForCount("StopSS", 1));
  openTrayMenu();
  const auto off = trayMenuItems();
  ASSERT_GE(off.size(), 3u);
  EXPECT_EQ(off[0], "Vandrel: Connect");
  EXPECT_EQ(off[2], "Start connect");
  closeTrayMenu();
}

// A click on another region while connected only chooses where the next
// connect goes; once the connection has ended the window names that
// region, and Connect goes there: never one named and another connected.
TEST_F(UserFlowsTest, AfterADisconnectTheWindowNamesTheRegionConnectGoesTo) {
  if (!helper::testing_support::requireRootNamespace()) {
    GTEST_SKIP() << "connecting needs root inside scripts/netns-run";
  }
  ASSERT_NO_FATAL_FAILURE(signedInWithTheHelper());
  clickRow("Japan");
  ASSERT_TRUE(waitUntil([&] { return currentRegion() == "Japan"; }, kShort,
                        "Japan as the current region", [] { Accessibility::pump(); }));
  connectAcceptingTheTerms();

  clickRow("USA");
  ASSERT_TRUE(waitUntil([&] { return row("USA").selected(); }, kShort, "USA chosen",
                        [] { Accessibility::pump(); }));
  EXPECT_EQ(currentRegion(), "Japan") << "the connected region, while connected";
  step("usa-chosen-while-connected");

  press({Role::Button, "Connected"}, "the connect button");
  waitFor({Role::Button, "Connect"}, "the window's Connect", 30s);
  EXPECT_TRUE(waitUntil([&] { return currentRegion() == "USA"; }, kShort,
                        "the chosen region in the window once disconnected",
                        [] { Accessibility::pump(); }))
      << currentRegion();
  step("disconnected");
  openTrayMenu();
  const auto off = trayMenuItems();
  ASSERT_GE(off.size(), 2u);
  EXPECT_EQ(off[1], "Current Location: None");
  closeTrayMenu();

  const demo::Catalogue catalogue = demo::Catalogue::onLoopback();
  const auto usa =
      std::find_if(catalogue.regions.begin(), catalogue.regions.end(),
                   [](const demo::DemoRegion& region) { return region.name == "USA"; });
  ASSERT_NE(usa, catalogue.regions.end());
  const std::string usaSession = "/api/2/line/connect/" + std::to_string(usa->lines.front().id);
  press({Role::Button, "Connect"}, "the connect button");
  waitFor({Role::Button, "Connected"}, "the window's Connected", 30s);
  EXPECT_EQ(service_.standin().requestsTo(usaSession).size(), 1u) << "a session on a USA line";
  EXPECT_EQ(currentRegion(), "USA");
  openTrayMenu();
  const auto on = trayMenuItems();
  ASSERT_GE(on.size(), 2u);
  EXPECT_EQ(on[1], "Current Location: " + usa->lines.front().name);
  closeTrayMenu();
}

// The helper gone while connected, and nothing here to start another (no
// socket unit): the connection is lost, and the next Connect says why,
// naming the helper, with the window back on Connect, not Connecting.
TEST_F(UserFlowsTest, WithTheHelperGoneConnectSaysTheHelperIsNotRunning) {
  if (!helper::testing_support::requireRootNamespace()) {
    GTEST_SKIP() << "connecting needs root inside scripts/netns-run";
  }
  ASSERT_NO_FATAL_FAILURE(signedInWithTheHelper());
  connectAcceptingTheTerms();

  helper_->kill();
  answerAlert("Connection Lost", "OK");
  waitFor({Role::Button, "Connect"}, "the window's Connect", 30s);

  press({Role::Button, "Connect"}, "the connect button");
  const Element alert = waitForAlert("Connect Failed", 30s);
  ASSERT_TRUE(alert);
  step("helper-not-running");
  const std::string said = alertText(alert);
  EXPECT_NE(said.find(connection::helperNotRunningText(helper_->socketPath().string(),
                                                        ECONNREFUSED)),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("restart"), std::string::npos) << said;
  // While the alert shows: it holds back whatever the window has not done
  // before it came.
  EXPECT_TRUE(waitUntil(
      [&] {
        return Accessibility::find(application_, {Role::Button, "Connect"}) &&
               !Accessibility::find(application_, {Role::Button, "Connecting..."});
      },
      kShort, "the window's Connect beside the alert", [] { Accessibility::pump(); }));
  EXPECT_TRUE(Accessibility::find(application_, {Role::Alert, std::nullopt}));
}

// The network reset as the user meets it when the clean-up cannot undo
// everything: the alert says what stays, not only that it failed. The
// bundle's daemon refuses the user (it needs root), so the helper clears
// as root, through the daemon stand-in told to fail its clear.
TEST_F(UserFlowsTest, AFailedNetworkResetSaysWhatItCouldNotUndo) {
  if (!helper::testing_support::requireRootNamespace()) {
    GTEST_SKIP() << "the helper needs root inside scripts/netns-run";
  }
  const fs::path bundleDaemon = bundle() / "Contents/Resources/Vandrel-server-daemon";
  std::ofstream(bundleDaemon) << "#!/bin/sh\necho 'must run as root' >&2\nexit 1\n";
  fs::permissions(bundleDaemon, fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::group_read | fs::perms::others_exec |
                                    fs::perms::others_read);
  startHelper();
  std::ofstream(daemon_->path().string() + ".clear-fails")
      << "-clear: not everything could be undone (kept for the next clear): the route "
         "10.9.0.1/32 is still there\n";
  seenTheTour();
  startApp();
  press({Role::Button, "Settings"}, "the settings button");
  press({Role::Button, "Reset Network"}, "Reset Network");
  const std::string why = "the route 10.9.0.1/32 is still there";
  Element said;
  ASSERT_TRUE(Accessibility::waitFor(
      [&] {
        for (const Element& alert :
             Accessibility::findAll(application_, {Role::Alert, std::nullopt})) {
          for (const Element& label : Accessibility::findAll(alert, {Role::Label, std::nullopt})) {
            if (label.name().find(why) != std::string::npos) return label;
          }
        }
        return Element();
      },
      said, 30s, "an alert that says why the reset failed"));
  step("reset failed");
  EXPECT_EQ(
      "Reset Network Failed\nReset Network: run goServer failed:\n-clear failed (exit status 1): "
      "-clear: not everything could be undone (kept for the next clear): " + why,
      said.name());
}

// ---- The launcher ----------------------------------------------------------------------------

TEST_F(UserFlowsTest, TheLauncherStartsTheApplicationOnlyWhenItDoesNotRun) {
  seenTheTour();
  // Not running: the launcher starts it, and the application sends it away.
  ChildProcess launcher({VANDREL_LAUNCHER_EXECUTABLE}, environment(),
                        dir_->path() / "launcher-1.log");
  Element frame;
  ASSERT_TRUE(Accessibility::waitFor([&] { return launchedApplication(); }, frame, 30s,
                                     "the application the launcher started"));
  application_ = frame;
  launched_ = frame.processId();
  waitFor({Role::Button, "Connect"}, "the started application's window");
  step("launched");
  const std::optional<int> ended = launcher.waitExit(kShort);
  EXPECT_TRUE(ended.has_value()) << "the application did not send the launcher away";

  // Running: the launcher ends at once and starts nothing (a launcher that
  // starts the application waits for it to send it away).
  ChildProcess again({VANDREL_LAUNCHER_EXECUTABLE}, environment(), dir_->path() / "launcher-2.log");
  const std::optional<int> status = again.waitExit(kShort);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end beside a running application";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(Accessibility::application(launched_).processId(), launched_);

  quitFromTheMenu();
  EXPECT_TRUE(waitUntil([&] { return ::kill(launched_, 0) != 0; }, kShort,
                        "the started application to end"));
}

}  // namespace
}  // namespace vandrel::user_testing
