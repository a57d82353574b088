// The built application in the hands of a user without a pointer: keys
// typed at the window that holds the keyboard, and what a screen reader
// learns over the accessibility bus (which element has the focus, its name,
// whether it is selected). First start through the tour, signing in,
// choosing a region, settings, the log window, the application's
// shortcuts from every window, quitting with an alert open, the tray
// menu's items as assistive tools and desktops that draw the menu reach
// them, names for everything that takes the focus, and a window that
// keeps its size.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults.h"
#include "tests/user/status_notifier_host.h"
#include "tests/user/user_flows_fixture.h"

namespace vandrel::user_testing {
namespace {

constexpr const char* kMainTitle = "Vandrel";
constexpr const char* kLogTitle = "Log";
constexpr const char* kSignInTitle = "Sign In";
constexpr const char* kUploadQuestion = "操作确认";
constexpr const char* kAutoConnect = " Auto connect after Vandrel launch";
constexpr const char* kAutoLaunch = " Auto launch Vandrel after power on";

// What an element is to a listener: its role and name, e.g. "push button
// \"Connect\"".
std::string spoken(const Element& element) {
  if (!element) return "nothing";
  return element.roleName() + " \"" + element.name() + "\"";
}

class KeyboardFlowsTest : public UserFlowsTest {
 protected:
  void SetUp() override {
    UserFlowsTest::SetUp();
    // Before the application starts: its first focus is heard too.
    focus_ = std::make_unique<FocusWatch>();
  }

  void TearDown() override {
    UserFlowsTest::TearDown();
    focus_.reset();
  }

  // ---- Keys ------------------------------------------------------------------------

  // The application's window titled `title` holds the keyboard.
  ::testing::AssertionResult keyboardOn(const std::string& title) {
    return waitUntil(
        [&] {
          const Desktop::Window focus = desktop_->keyboardFocus();
          for (Desktop::Window window : desktop_->windows(kAppClass, title)) {
            if (window == focus) return true;
          }
          return false;
        },
        kShort, "the keyboard on the window \"" + title + "\"");
  }

  // Types `keys` (key names as xdotool takes them) at the window titled
  // `title`, once it holds the keyboard.
  void keys(const std::string& title, const std::string& keys) {
    ASSERT_TRUE(keyboardOn(title));
    ASSERT_TRUE(desktop_->key(keys)) << "typing " << keys;
  }

  void typeText(const std::string& title, const std::string& text) {
    ASSERT_TRUE(keyboardOn(title));
    ASSERT_TRUE(desktop_->type(text)) << "typing " << text;
  }

  // ---- The focus as a screen reader hears of it -------------------------------------

  // What a screen reader says has the focus: the element that gained it
  // last.
  Element focused() { return focus_->latest(app_->pid()); }

  // Waits until the focus is on an element in `role` whose name is `name`
  // (or, for a region row, begins with it).
  ::testing::AssertionResult focusOn(Role role, const std::string& name) {
    Element last;
    const ::testing::AssertionResult reached = waitUntil(
        [&] {
          last = focused();
          return last && last.role() == role &&
                 (last.name() == name || (role == Role::ListItem && isRowOf(last, name)));
        },
        kShort, "the focus on \"" + name + "\"", [] { Accessibility::pump(); });
    if (reached) return reached;
    return ::testing::AssertionFailure() << reached.message() << "; it is on " << spoken(last);
  }

  // Types `key` at `title` and waits for the focus to leave `from`.
  ::testing::AssertionResult moveFocus(const std::string& title, const std::string& key,
                                       const Element& from) {
    if (!keyboardOn(title) || !desktop_->key(key)) {
      return ::testing::AssertionFailure() << "could not type " << key << " at " << title;
    }
    const auto place = [](const Element& element) {
      return spoken(element) + std::to_string(element.extents()[0]) + "," +
             std::to_string(element.extents()[1]);
    };
    const std::string before = place(from);
    Element now;
    const ::testing::AssertionResult moved = waitUntil(
        [&] {
          now = focused();
          return now && place(now) != before;
        },
        kShort, key + " to move the focus from " + spoken(from), [] { Accessibility::pump(); });
    return moved;
  }

  // Presses Tab until the focus is on `role` `name`; every press must move
  // the focus somewhere.
  ::testing::AssertionResult tabTo(const std::string& title, Role role, const std::string& name) {
    for (int presses = 0; presses < 25; ++presses) {
      const Element now = focused();
      if (now && now.role() == role &&
          (now.name() == name || (role == Role::ListItem && isRowOf(now, name)))) {
        return ::testing::AssertionSuccess();
      }
      const ::testing::AssertionResult moved = moveFocus(title, "Tab", now);
      if (!moved) return moved;
    }
    return ::testing::AssertionFailure() << "Tab never reached \"" << name << "\"";
  }

  // ---- Windows and alerts --------------------------------------------------------

  Element alertSaying(const std::string& text) {
    for (const Element& candidate : Accessibility::findAll(application_, {Role::Alert, std::nullopt})) {
      if (Accessibility::find(candidate, {Role::Label, text})) return candidate;
    }
    return {};
  }

  // Opens the log window by its shortcut and waits until it holds the
  // keyboard.
  void openLogByKeys(const std::string& from) {
    keys(from, "ctrl+l");
    Element log;
    ASSERT_TRUE(Accessibility::waitFor([&] { return findWindow(kLogTitle); }, log, kShort,
                                       "the log window"));
    ASSERT_TRUE(keyboardOn(kLogTitle));
  }

  // From the window titled `from`: the log window's upload, whose question
  // stays open.
  Element openUploadQuestion(const std::string& from = kMainTitle) {
    openLogByKeys(from);
    EXPECT_TRUE(tabTo(kLogTitle, Role::Button, "Upload Log"));
    keys(kLogTitle, "space");
    Element alert;
    EXPECT_TRUE(Accessibility::waitFor([&] { return alertSaying(kUploadQuestion); }, alert, kShort,
                                       "the upload's question"));
    step("upload-question");
    return alert;
  }

  bool anyLogUploaded() { return !service_.standin().requestsTo("/api/2/log/file").empty(); }

  // Every element under `root` that takes the focus and has no name, with
  // its role and where it sits.
  std::vector<std::string> unnamedFocusables(const Element& root, const std::string& where) {
    std::vector<std::string> unnamed;
    for (const Element& element : Accessibility::findAll(root, {})) {
      if (!element.focusable() || !element.name().empty()) continue;
      unnamed.push_back(where + ": " + element.roleName() + " in " + spoken(element.parent()));
    }
    return unnamed;
  }

  ::testing::AssertionResult exitsCleanly() {
    const std::optional<int> status = app_->waitExit(kShort);
    if (!status) return ::testing::AssertionFailure() << "the application still runs";
    if (*status != 0) return ::testing::AssertionFailure() << "it ended with " << *status;
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<FocusWatch> focus_;
};

// ---- First start ---------------------------------------------------------------------

// The tour takes the keyboard first, keeps it among its own three buttons,
// and hands it to the window when it ends; from there the keyboard reaches
// the sign-in window and signs in.
TEST_F(KeyboardFlowsTest, FirstStartByKeysThroughTheTourToSigningIn) {
  startApp();
  ASSERT_TRUE(focusOn(Role::Button, "Get Started"));
  step("tour");
  const std::set<std::string> tourButtons = {"Get Started", "Previous page", "Next page"};
  std::set<std::string> visited;
  for (int press = 0; press < 4; ++press) {
    const Element from = focused();
    ASSERT_TRUE(moveFocus(kMainTitle, "Tab", from));
    const Element now = focused();
    EXPECT_EQ(now.role(), Role::Button) << spoken(now);
    EXPECT_TRUE(tourButtons.count(now.name())) << "Tab left the tour for " << spoken(now);
    visited.insert(now.name());
  }
  EXPECT_EQ(visited, tourButtons);

  ASSERT_TRUE(tabTo(kMainTitle, Role::Button, "Get Started"));
  keys(kMainTitle, "Return");
  EXPECT_TRUE(gone({Role::Button, "Get Started"}, "the tour to go"));
  EXPECT_TRUE(waitUntil([&] { return titleBarHeight() > 0; }, kShort, "the title bar back"));
  ASSERT_TRUE(focusOn(Role::Button, "Connect")) << "the window takes the keyboard";
  step("window");

  ASSERT_TRUE(tabTo(kMainTitle, Role::Button, "Sign In"));
  keys(kMainTitle, "space");
  ASSERT_TRUE(signInWindow());
  ASSERT_TRUE(focusOn(Role::Text, "Email"));
  typeText(kSignInTitle, std::string(kDemoEmail));
  keys(kSignInTitle, "Tab");
  ASSERT_TRUE(focusOn(Role::PasswordText, "Password"));
  typeText(kSignInTitle, std::string(kDemoPassword));
  step("sign-in");
  keys(kSignInTitle, "Return");
  ASSERT_TRUE(signInWindowGone());
  waitFor({Role::Label, std::string(kDemoEmail)}, "the account's name in the window");
  step("signed-in");
}

// Without a title bar, Esc is the way out of the tour, on any page.
TEST_F(KeyboardFlowsTest, EscEndsTheTourOnALaterPage) {
  startApp();
  ASSERT_TRUE(focusOn(Role::Button, "Get Started"));
  keys(kMainTitle, "Right");
  keys(kMainTitle, "Right");
  step("third-page");
  EXPECT_TRUE(waitFor({Role::Button, "Get Started"}, "the tour, still there after the arrows"));
  keys(kMainTitle, "Escape");
  EXPECT_TRUE(gone({Role::Button, "Get Started"}, "the tour to go"));
  EXPECT_TRUE(focusOn(Role::Button, "Connect"));
  EXPECT_TRUE(waitUntil([&] { return titleBarHeight() > 0; }, kShort, "the title bar back"));
}

// ---- The regions -----------------------------------------------------------------------

TEST_F(KeyboardFlowsTest, ChooseARegionWithTheArrowsAndReturn) {
  seenTheTour();
  startApp();
  waitForRegionsWithPings();
  // The list is one stop of the Tab key, on the chosen row.
  ASSERT_TRUE(tabTo(kMainTitle, Role::ListItem, "Smart Location"));
  EXPECT_TRUE(focused().selected()) << "the chosen row is selected";
  EXPECT_EQ(focused().parent().role(), Role::List);
  EXPECT_EQ(focused().parent().name(), "Regions");

  for (int press = 0; press < 6 && !isRowOf(focused(), "Japan"); ++press) {
    ASSERT_TRUE(moveFocus(kMainTitle, "Down", focused()));
  }
  ASSERT_TRUE(isRowOf(focused(), "Japan")) << spoken(focused());
  EXPECT_FALSE(focused().selected()) << "moving chooses nothing";
  EXPECT_EQ(currentRegion(), "Smart Location");
  keys(kMainTitle, "Return");
  EXPECT_TRUE(waitUntil([&] { return currentRegion() == "Japan"; }, kShort,
                        "Japan as the current region", [] { Accessibility::pump(); }));
  EXPECT_TRUE(waitUntil([&] { return row("Japan").selected(); }, kShort,
                        "the Japan row selected", [] { Accessibility::pump(); }));
  EXPECT_TRUE(focusOn(Role::ListItem, "Japan")) << "the keyboard stays on the row";
  step("japan");
  EXPECT_FALSE(row("Smart Location").selected());
}

// ---- Settings ------------------------------------------------------------------------------

TEST_F(KeyboardFlowsTest, SettingsByKeysToggleASwitchAndEscGoesBack) {
  seenTheTour();
  startApp();
  ASSERT_TRUE(tabTo(kMainTitle, Role::Button, "Settings"));
  keys(kMainTitle, "space");
  ASSERT_TRUE(focusOn(Role::Button, "Back"));
  step("settings");
  // Tab walks the panel round, and nothing the panel covers.
  std::set<std::string> visited;
  for (int press = 0; press < 12; ++press) {
    ASSERT_TRUE(moveFocus(kMainTitle, "Tab", focused()));
    const Element now = focused();
    EXPECT_NE(now.name(), "Connect") << "Tab reached under the panel";
    EXPECT_NE(now.name(), "Sign In") << "Tab reached under the panel";
    EXPECT_NE(now.name(), "Settings") << "Tab reached under the panel";
    EXPECT_NE(now.role(), Role::ListItem) << "Tab reached under the panel";
    visited.insert(now.name());
  }
  for (const char* control : {"Back", "Check", "Reset Network", "Wipe Cache", "Help Center",
                              "Terms of Service", "Privacy Policy", kAutoConnect, kAutoLaunch}) {
    EXPECT_TRUE(visited.count(control)) << "Tab never reached \"" << control << "\"";
  }

  // The launch switch, not the connect one: with auto-connect on, the next
  // ping cycle's end starts a connect, whose terms alert would take the
  // keyboard from the panel.
  ASSERT_TRUE(tabTo(kMainTitle, Role::CheckBox, kAutoLaunch));
  keys(kMainTitle, "space");
  EXPECT_TRUE(waitUntil(
      [&] { return platform::Defaults(defaultsFile()).getBool("isAutoLaunch") == true; }, kShort,
      "isAutoLaunch stored as true"));
  EXPECT_TRUE(waitFor({Role::CheckBox, kAutoLaunch}, "the switch").checked());
  step("switched");
  keys(kMainTitle, "Escape");
  EXPECT_TRUE(gone({Role::Button, "Back"}, "the panel to go"));
  EXPECT_TRUE(focusOn(Role::Button, "Settings")) << "the keyboard goes back where it was";
}

// ---- The log window and the application's shortcuts ----------------------------------------

TEST_F(KeyboardFlowsTest, TheLogWindowClosesWithEscAndCtrlW) {
  seenTheTour();
  startApp();
  openLogByKeys(kMainTitle);
  EXPECT_TRUE(waitFor({Role::List, "Log"}, "the log's list by its name"));
  step("log");
  keys(kLogTitle, "Escape");
  EXPECT_TRUE(waitUntil([&] { return !findWindow(kLogTitle); }, kShort, "Esc to close it",
                        [] { Accessibility::pump(); }));
  openLogByKeys(kMainTitle);
  keys(kLogTitle, "ctrl+w");
  EXPECT_TRUE(waitUntil([&] { return !findWindow(kLogTitle); }, kShort, "Ctrl+W to close it",
                        [] { Accessibility::pump(); }));
  EXPECT_TRUE(app_->running());
}

// Ctrl+L and Ctrl+Q belong to the application: the sign-in window opens
// the log, and the log window quits.
TEST_F(KeyboardFlowsTest, TheShortcutsWorkFromTheSignInAndLogWindows) {
  seenTheTour();
  startApp();
  ASSERT_TRUE(tabTo(kMainTitle, Role::Button, "Sign In"));
  keys(kMainTitle, "space");
  ASSERT_TRUE(signInWindow());
  openLogByKeys(kSignInTitle);
  step("log-from-sign-in");
  keys(kLogTitle, "ctrl+q");
  EXPECT_TRUE(exitsCleanly());
}

// ---- Quitting with an alert open ----------------------------------------------------------------

// The quit is not held behind the alert: the alert ends as cancelled (the
// upload it asked about does not happen) and the application ends.
TEST_F(KeyboardFlowsTest, QuitEndsAnOpenAlertAsCancelled) {
  struct Way {
    const char* name;
    std::function<void(const Element& alert)> quit;
  };
  const Way ways[] = {
      {"Ctrl+Q in the alert",
       [this](const Element& alert) {
         ASSERT_TRUE(alert.showing());
         // The keys go where the keyboard is: the alert holds it.
         ASSERT_TRUE(focusOn(Role::Button, "确定"));
         ASSERT_TRUE(desktop_->key("ctrl+q"));
       }},
      {"Quit Vandrel pressed by assistive tools",
       [this](const Element&) { quitFromTheMenu(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    seenTheTour();
    startApp();
    const Element alert = openUploadQuestion();
    ASSERT_TRUE(alert);
    way.quit(alert);
    EXPECT_TRUE(exitsCleanly());
    EXPECT_FALSE(anyLogUploaded());
  }
}

// ---- Names ----------------------------------------------------------------------------------

// Whatever takes the focus tells a screen reader what it is, in every
// window: the tour, the main window, the settings, the sign-in window, the
// log window, an alert and the tray menu.
TEST_F(KeyboardFlowsTest, EveryFocusableElementOfEveryWindowHasAName) {
  std::vector<std::string> unnamed;
  const auto check = [&](const Element& root, const std::string& where) {
    const std::vector<std::string> found = unnamedFocusables(root, where);
    unnamed.insert(unnamed.end(), found.begin(), found.end());
  };
  startApp();
  ASSERT_TRUE(focusOn(Role::Button, "Get Started"));
  check(application_, "the tour");
  press({Role::Button, "Get Started"}, "Get Started");
  ASSERT_TRUE(gone({Role::Button, "Get Started"}, "the tour to go"));
  waitForRegionsWithPings();
  check(application_, "the main window");

  press({Role::Button, "Settings"}, "Settings");
  waitFor({Role::Button, "Back"}, "the settings");
  check(application_, "the settings");
  press({Role::Button, "Back"}, "Back");

  press({Role::Button, "Sign In"}, "Sign In");
  check(signInWindow(), "the sign-in window");

  openTrayMenu();
  check(trayMenu_, "the tray menu");
  closeTrayMenu();

  const Element alert = openUploadQuestion(kSignInTitle);
  check(findWindow(kLogTitle), "the log window");
  check(alert, "an alert");
  EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
}

// ---- The tray menu ----------------------------------------------------------------------------

// Where the application draws the tray menu itself (a tray of embedded
// icons), the open menu is in its tree with every item, and the items do
// their work when assistive tools press them.
TEST_F(KeyboardFlowsTest, TheTrayMenuIsInTheTreeAndItsItemsPressThere) {
  ASSERT_NO_FATAL_FAILURE(startKeptInTheTray());
  ASSERT_TRUE(desktop_->keyToWindow(*mainWindow(), "alt+F4"));
  ASSERT_TRUE(mainWindowMapped(false));

  openTrayMenu();
  EXPECT_EQ(trayMenuItems(),
            (std::vector<std::string>{"Vandrel: Connect", "Current Location: None", "Start connect",
                                      "Keep in Menu Bar [x]", "Open Window", "Quit"}));
  Element openWindow = Accessibility::find(trayMenu_, {Role::MenuItem, "Open Window"});
  ASSERT_TRUE(openWindow);
  ASSERT_TRUE(openWindow.activate());
  EXPECT_TRUE(mainWindowMapped(true));
  closeTrayMenu();

  openTrayMenu();
  Element quit = Accessibility::find(trayMenu_, {Role::MenuItem, "Quit"});
  ASSERT_TRUE(quit);
  quit.activate();
  EXPECT_TRUE(exitsCleanly());
}

// An application slow to answer (a loaded machine, an instrumented build)
// is waited for: its menu is read whole, never as an empty one. The client
// library gives an application extra time only for its first 15 s on the
// bus, so the application is held still after those, for longer than the
// library's own limit of 0.8 s.
TEST_F(KeyboardFlowsTest, TheTrayMenuIsReadWholeFromAnApplicationSlowToAnswer) {
  seenTheTour();
  startApp();
  const auto onTheBus = std::chrono::steady_clock::now();
  openTrayMenu();
  std::this_thread::sleep_until(onTheBus + 16s);
  Held held(app_->pid());
  ASSERT_TRUE(held);
  std::thread resume([&held] {
    std::this_thread::sleep_for(2s);
    held.release();
  });
  const std::vector<std::string> items = trayMenuItems();
  resume.join();
  EXPECT_EQ(items,
            (std::vector<std::string>{"Vandrel: Connect", "Current Location: None", "Start connect",
                                      "Keep in Menu Bar", "Open Window", "Quit"}));
  closeTrayMenu();
}

// A press of the other button on the tray icon right after the menu went
// away, still within the double-click time of the press that opened it,
// opens the menu again: no press there is taken for a double click and lost.
TEST_F(KeyboardFlowsTest, TheTrayMenuOpensAgainOnAPressRightAfterItClosed) {
  seenTheTour();
  startApp();
  openTrayMenu();
  ASSERT_TRUE(desktop_->key("Escape"));
  ASSERT_TRUE(waitUntil([&] { return !shownTrayMenu(); }, kShort, "the tray menu to close",
                        [] { Accessibility::pump(); }));
  openTrayMenu();
  EXPECT_TRUE(Accessibility::find(trayMenu_, {Role::MenuItem, "Open Window"}));
  closeTrayMenu();
}

// Where the desktop draws the tray menu (a status-notifier host), the
// application exports it with the same items, and picking Quit there ends
// the application, an open alert included.
TEST_F(KeyboardFlowsTest, TheExportedTrayMenuHasTheSameItemsAndQuitsPastAnAlert) {
  std::string failure;
  std::unique_ptr<StatusNotifierHost> host = StatusNotifierHost::start(desktop_->busAddress(),
                                                                       &failure);
  ASSERT_TRUE(host) << failure;
  seenTheTour();
  startApp();
  ASSERT_TRUE(waitUntil([&] { return !host->items().empty(); }, kShort,
                        "the application's item at the host", [] { Accessibility::pump(); }));
  const std::string item = host->items().front();
  std::vector<StatusNotifierHost::MenuEntry> entries;
  ASSERT_TRUE(host->readMenu(item, entries));
  std::vector<std::string> labels;
  std::optional<int> quitId;
  for (const auto& entry : entries) {
    labels.push_back(entry.type == "separator" ? "-" : entry.label);
    if (entry.label == "Quit") quitId = entry.id;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Vandrel: Connect", "Current Location: None",
                                              "Start connect", "-", "Keep in Menu Bar",
                                              "Open Window", "Quit"}));
  ASSERT_TRUE(quitId);

  ASSERT_TRUE(openUploadQuestion());
  ASSERT_TRUE(host->click(item, *quitId));
  EXPECT_TRUE(exitsCleanly());
  EXPECT_FALSE(anyLogUploaded());
}

// ---- The window's size ----------------------------------------------------------------------

// The content has one fixed layout: the window manager offers neither
// resizing nor maximising, and a request to maximise leaves it as it was.
TEST_F(KeyboardFlowsTest, TheMainWindowKeepsItsSize) {
  seenTheTour();
  startApp();
  ASSERT_TRUE(mainWindowMapped(true));
  const Desktop::Window window = *mainWindow();
  const auto before = desktop_->geometry(window);
  const auto limits = desktop_->sizeLimits(window);
  EXPECT_EQ(limits[0], before[2]);
  EXPECT_EQ(limits[1], before[3]);
  EXPECT_EQ(limits[2], before[2]);
  EXPECT_EQ(limits[3], before[3]);
  for (const std::string& action : desktop_->allowedActions(window)) {
    EXPECT_NE(action, "_NET_WM_ACTION_RESIZE");
    EXPECT_NE(action, "_NET_WM_ACTION_MAXIMIZE_HORZ");
    EXPECT_NE(action, "_NET_WM_ACTION_MAXIMIZE_VERT");
  }
  desktop_->requestStates(window, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
  // A later request the window manager does honour: once it shows, the
  // maximising was handled too.
  desktop_->requestStates(window, {"_NET_WM_STATE_ABOVE"});
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto states = desktop_->states(window);
        return std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE") != states.end();
      },
      kShort, "the window above the others"));
  const auto after = desktop_->geometry(window);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3], before[3]);
  step("after-maximise");
}

}  // namespace
}  // namespace vandrel::user_testing
