// The built application in a user's hands when what it keeps or is told
// goes wrong: a settings folder that cannot be written (read-only, or a
// full disk, each in a mount namespace of the application's own) when the
// user changes a setting, signs in or signs out; a settings file that
// cannot be read; and a service that answers a sign-in with success but
// signs nobody in.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/misc_info.h"
#include "platform/defaults.h"
#include "tests/user/user_flows_fixture.h"

namespace vandrel::user_testing {
namespace {

constexpr const char* kAutoConnect = " Auto connect after Vandrel launch";
constexpr const char* kAutoLaunch = " Auto launch Vandrel after power on";

class SettingsFlowsTest : public UserFlowsTest {
 protected:
  // Waits for an alert whose text begins with `start`, answers it with its
  // OK and returns its whole text.
  std::string answerAlertBeginning(const std::string& start) {
    Element alert;
    std::string text;
    EXPECT_TRUE(Accessibility::waitFor(
        [&] {
          for (const Element& candidate :
               Accessibility::findAll(application_, {Role::Alert, std::nullopt})) {
            for (const Element& label :
                 Accessibility::findAll(candidate, {Role::Label, std::nullopt})) {
              if (label.name().rfind(start, 0) == 0) {
                text = label.name();
                return candidate;
              }
            }
          }
          return Element();
        },
        alert, kShort, "an alert saying \"" + start + "...\""));
    if (!alert) return {};
    step("alert");
    Element ok = Accessibility::find(alert, {Role::Button, "OK"});
    EXPECT_TRUE(ok) << "the alert's OK";
    if (ok) {
      EXPECT_TRUE(ok.activate());
    }
    EXPECT_TRUE(gone({Role::Alert, std::nullopt}, "the alert to go"));
    return text;
  }

  ::testing::AssertionResult boxShows(const char* name, bool checked) {
    return waitUntil(
        [&] {
          const Element box = Accessibility::find(application_, {Role::CheckBox, name});
          return box && box.checked() == checked;
        },
        kShort, std::string("\"") + name + (checked ? "\" checked" : "\" not checked"),
        [] { Accessibility::pump(); });
  }

  fs::path autostartEntry() const {
    return home() / "config" / "autostart" / "com.vandrel.mac.launcherApp.desktop";
  }

  // Bytes the application has read through read() and the like since it
  // started (mapped files do not count).
  long long bytesRead() const {
    std::ifstream io("/proc/" + std::to_string(app_->pid()) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return -1;
  }
};

// ---- A setting that cannot be stored -------------------------------------------------

// The application in a mount namespace of its own, where its settings
// folder is mounted read-only, or is a tmpfs holding what the folder held
// and then filled up.
std::vector<std::string> unwritableFolder(bool readOnly, const fs::path& folder,
                                          const fs::path& saved) {
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                   "--",               "/bin/sh", "-c"};
  if (readOnly) {
    argv.push_back(
        "/usr/bin/mount --bind \"$0\" \"$0\" && /usr/bin/mount -o remount,bind,ro \"$0\" && "
        "exec \"$@\"");
    argv.push_back(folder.string());
    return argv;
  }
  fs::copy(folder, saved, fs::copy_options::recursive);
  argv.push_back(
      "f=\"$0\"; s=\"$1\"; shift; /usr/bin/mount -t tmpfs -o size=128k,mode=0700 tmpfs \"$f\" "
      "&& /usr/bin/cp -a \"$s/.\" \"$f/\" && { /usr/bin/cat /dev/zero > \"$f/filler\" "
      "2>/dev/null; true; } && exec \"$@\"");
  argv.push_back(folder.string());
  argv.push_back(saved.string());
  return argv;
}

// Each change is said once, with why; the switch then shows what is
// stored, no login item is registered, and the next change tries again.
// The next start shows what the file held, and keeps a change again.
TEST_F(SettingsFlowsTest, AChangeThatCannotBeStoredIsSaidAndTheSwitchShowsWhatIsStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the settings folder needs root";
  seenTheTour();
  const struct {
    const char* name;
    bool readOnly;
    const char* why;
  } folders[] = {{"read-only", true, "Read-only file system"},
                 {"full disk", false, "No space left on device"}};
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.name);
    startApp(unwritableFolder(folder.readOnly, defaultsFile().parent_path(),
                              dir_->path() / "settings-before"));
    press({Role::Button, "Settings"}, "the settings button");
    const std::string said = "The setting could not be saved: cannot write " +
                             defaultsFile().string() + ": " + folder.why;
    for (const char* box : {kAutoConnect, kAutoConnect, kAutoLaunch}) {
      SCOPED_TRACE(box);
      press({Role::CheckBox, box}, box);
      EXPECT_EQ(answerAlertBeginning("The setting could not be saved: "), said);
      EXPECT_TRUE(boxShows(box, false));
    }
    step("not-saved");
    EXPECT_FALSE(fs::exists(autostartEntry()));
    quitFromTheMenu();
    ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";
  }

  startApp();
  press({Role::Button, "Settings"}, "the settings button");
  EXPECT_TRUE(boxShows(kAutoConnect, false));
  EXPECT_TRUE(boxShows(kAutoLaunch, false));
  // Writable again: the change is kept.
  press({Role::CheckBox, kAutoConnect}, kAutoConnect);
  EXPECT_TRUE(boxShows(kAutoConnect, true));
  EXPECT_TRUE(waitUntil(
      [&] { return platform::Defaults(defaultsFile()).getBool("isAutoConnect") == true; }, kShort,
      "isAutoConnect stored"));
  EXPECT_FALSE(Accessibility::find(application_, {Role::Alert, std::nullopt}));
}

// Every other choice the user makes, made while the settings folder cannot
// be written (read-only, or a full disk, taking turns): each is said once,
// with why. Where a control shows a stored choice (the tray's "Keep in Menu
// Bar", the settings' switches after a wipe) it then shows what is stored;
// a choice acted on at once (the close, the region, the terms, the tour)
// holds for what it was made for.
TEST_F(SettingsFlowsTest, EveryOtherChoiceThatCannotBeStoredIsSaidWithWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the settings folder needs root";
  if (!helper::testing_support::requireRootNamespace()) {
    GTEST_SKIP() << "connecting needs root inside scripts/netns-run";
  }
  startHelper();
  const auto closeTheWindow = [&] {
    ASSERT_TRUE(mainWindowMapped(true));
    ASSERT_TRUE(desktop_->keyToWindow(*mainWindow(), "alt+F4"));
  };
  // A sign-in here cannot be stored either, and says so first.
  const auto signInForThisRun = [&] {
    signIn();
    answerAlertBeginning(std::string(core::kSignInNotSavedMessage));
  };
  const auto keepInMenuBarShows = [&](const char* item) {
    openTrayMenu();
    const std::vector<std::string> items = trayMenuItems();
    EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << item;
    closeTrayMenu();
  };
  struct Case {
    const char* name;
    bool tourSeen;
    // What the user does, up to the notice.
    std::function<void()> choose;
    // What the notice begins with, before the one of a setting not saved.
    const char* before;
    // What shows once the notice is answered.
    std::function<void()> after;
    // The choice ends the application.
    bool ends;
  };
  const Case cases[] = {
      {"Keep in Menu Bar", true,
       [&] {
         openTrayMenu();
         pressTrayMenuItem("Keep in Menu Bar");
       },
       "", [&] { keepInMenuBarShows("Keep in Menu Bar"); }, false},
      {"the close alert's Keep running", true,
       [&] {
         closeTheWindow();
         answerAlert("Keep running in the background", "Keep running");
       },
       "",
       [&] {
         EXPECT_TRUE(mainWindowMapped(false));
         keepInMenuBarShows("Keep in Menu Bar");
       },
       false},
      {"the close alert's Quit", true,
       [&] {
         closeTheWindow();
         answerAlert("Keep running in the background", "Quit");
       },
       "",
       [&] {
         const std::optional<int> status = app_->waitExit(kShort);
         ASSERT_TRUE(status.has_value()) << "the application still runs";
         EXPECT_EQ(*status, 0);
       },
       true},
      {"a region", true,
       [&] {
         signInForThisRun();
         clickRow("Japan");
       },
       "",
       [&] {
         EXPECT_TRUE(waitUntil([&] { return currentRegion() == "Japan"; }, kShort,
                               "Japan as the current region", [] { Accessibility::pump(); }));
       },
       false},
      {"the terms", true,
       [&] {
         signInForThisRun();
         press({Role::Button, "Connect"}, "the connect button");
         answerAlert("Terms Of Service", "Accept");
       },
       "",
       [&] {
         waitFor({Role::Button, "Connected"}, "the window's Connected", 30s);
         press({Role::Button, "Connected"}, "the connect button");
         waitFor({Role::Button, "Connect"}, "the window's Connect", 30s);
       },
       false},
      {"the tour's end", false, [&] { press({Role::Button, "Get Started"}, "Get Started"); }, "",
       [&] {
         EXPECT_TRUE(gone({Role::Button, "Get Started"}, "the tour to go"));
         waitFor({Role::Button, "Connect"}, "the connect button");
       },
       false},
      {"Wipe Cache", true,
       [&] {
         press({Role::Button, "Settings"}, "the settings button");
         press({Role::Button, "Wipe Cache"}, "Wipe Cache");
       },
       "Wipe Cache Failed\n", [&] { EXPECT_TRUE(boxShows(kAutoLaunch, true)); }, false},
  };
  bool readOnly = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(defaultsFile().parent_path());
    fs::remove_all(home() / "cache");
    fs::create_directories(home() / "cache");
    {
      platform::Defaults defaults(defaultsFile());
      defaults.set("qv_daemonVersionKey", std::int64_t{8});
      defaults.set("isAutoLaunch", true);
      if (c.tourSeen) defaults.set("staticHadShowFeatureKey", true);
      ASSERT_TRUE(defaults.synchronize());
    }
    startApp(unwritableFolder(readOnly, defaultsFile().parent_path(),
                              dir_->path() / ("settings-before-" + std::to_string(starts_))));
    c.choose();
    step("notice");
    const std::string start = std::string(c.before) + "The setting could not be saved: ";
    EXPECT_EQ(answerAlertBeginning(c.before[0] != 0 ? c.before : start),
              start + "cannot write " + defaultsFile().string() + ": " +
                  (readOnly ? "Read-only file system" : "No space left on device"));
    c.after();
    step("after");
    EXPECT_FALSE(Accessibility::find(application_, {Role::Alert, std::nullopt})) << "said again";
    if (!c.ends) {
      openTrayMenu();
      pressTrayMenuItem("Quit");
      ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";
    }
    readOnly = !readOnly;
  }
}

// ---- A sign-in or sign-out that cannot be stored ----------------------------------------

// Signed in while the settings folder is read-only: the user is signed in
// for this run, told once, with why, that the next start signs them out,
// and the next start does. Signed out on a full disk: told once that the
// next start may sign them in again, and the next start, which finds the
// session still stored, does.
TEST_F(SettingsFlowsTest, ASignInOrSignOutThatCannotBeStoredIsSaidAndTheNextStartIsAsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the settings folder needs root";
  seenTheTour();
  const std::string cannotWrite = "cannot write " + defaultsFile().string() + ": ";
  const auto quit = [&] {
    EXPECT_FALSE(Accessibility::find(application_, {Role::Alert, std::nullopt})) << "said again";
    quitFromTheMenu();
    ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";
  };
  const auto signedIn = [&] {
    waitFor({Role::Label, std::string(kDemoEmail)}, "the account's name in the window");
    EXPECT_FALSE(Accessibility::find(application_, {Role::Button, "Sign In"}));
  };
  const auto signedOut = [&] {
    waitFor({Role::Button, "Sign In"}, "the visitor's Sign In");
    EXPECT_FALSE(Accessibility::find(application_, {Role::Label, std::string(kDemoEmail)}));
  };

  startApp(unwritableFolder(true, defaultsFile().parent_path(), dir_->path() / "settings-before"));
  press({Role::Button, "Sign In"}, "the visitor's Sign In");
  submitSignIn(std::string(kDemoEmail), std::string(kDemoPassword));
  const std::string signIn(core::kSignInNotSavedMessage);
  EXPECT_EQ(answerAlertBeginning(signIn), signIn + cannotWrite + "Read-only file system" +
                                              std::string(core::kSignInNotSavedEnd));
  ASSERT_TRUE(signInWindowGone());
  signedIn();
  step("signed-in-for-this-run");
  quit();
  startApp();
  signedOut();
  step("next-start-signed-out");

  // Signed in where it is stored, then out on a full disk.
  press({Role::Button, "Sign In"}, "the visitor's Sign In");
  submitSignIn(std::string(kDemoEmail), std::string(kDemoPassword));
  ASSERT_TRUE(signInWindowGone());
  signedIn();
  quit();
  startApp(unwritableFolder(false, defaultsFile().parent_path(), dir_->path() / "settings-before"));
  signedIn();
  press({Role::Button, "Log out"}, "the account's Log out");
  answerAlert("Do you need to log out", "Log out");
  const std::string signOut(core::kSignOutNotSavedMessage);
  EXPECT_EQ(answerAlertBeginning(signOut), signOut + cannotWrite + "No space left on device" +
                                               std::string(core::kSignOutNotSavedEnd));
  signedOut();
  step("signed-out-for-this-run");
  quit();
  startApp();
  signedIn();
  step("next-start-signed-in-again");
}

// ---- A settings file that cannot be read ----------------------------------------------

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* reason;
  fs::file_type kept;
};

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const Damage kDamages[] = {
    {"truncated",
     [](const fs::path& p) { writeText(p, R"({"staticHadShowFeatureKey": true, "isAutoCon)"); },
     "it is not a settings file", fs::file_type::regular},
    {"garbage", [](const fs::path& p) { writeText(p, std::string("\x7f" "ELF\0\1 junk", 10)); },
     "it is not a settings file", fs::file_type::regular},
    {"empty", [](const fs::path& p) { writeText(p, ""); }, "it is empty", fs::file_type::regular},
    {"80 MB",
     [](const fs::path& p) {
       writeText(p, "{");
       fs::resize_file(p, 80u << 20);
     },
     "it is larger than 16 MB", fs::file_type::regular},
    {"mode 000",
     [](const fs::path& p) {
       writeText(p, R"({"staticHadShowFeatureKey": true})");
       fs::permissions(p, fs::perms::none);
     },
     "Permission denied", fs::file_type::regular},
    {"directory", [](const fs::path& p) { fs::create_directory(p); }, "it is not a file",
     fs::file_type::directory},
    {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a file",
     fs::file_type::fifo},
};

// The start that replaces it says so once, with why and where the old file
// is kept, without reading a huge file or waiting on a FIFO; the tour shows
// as on a first start; the next start says nothing.
TEST_F(SettingsFlowsTest, ADamagedSettingsFileIsSaidOnceByTheStartThatReplacesIt) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(defaultsFile().parent_path());
    fs::create_directories(defaultsFile().parent_path());
    damage.make(defaultsFile());
    // Root reads a file of any mode: for the mode to hold, the application
    // runs without the two capabilities that override it.
    std::vector<std::string> through;
    if (::geteuid() == 0 && std::string(damage.name) == "mode 000") {
      through = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                 "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
    startApp(through);
    const fs::path kept = defaultsFile().string() + ".corrupt";
    EXPECT_EQ(answerAlertBeginning("The settings could not be read"),
              std::string("The settings could not be read (") + damage.reason +
                  ") and were reset. The old settings file was kept as " + kept.string() + ".");
    waitFor({Role::Button, "Get Started"}, "the tour of a first start");
    step("tour");
    EXPECT_LT(bytesRead(), 16ll << 20) << "what the start read";
    EXPECT_EQ(fs::symlink_status(kept).type(), damage.kept);
    EXPECT_FALSE(platform::Defaults(defaultsFile()).damage().has_value());
    quitFromTheMenu();
    ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";

    startApp();
    // The launch's last step, which would queue the alert, has run once the
    // tray icon shows; the settings panel opens after that.
    ASSERT_TRUE(waitUntil([&] { return desktop_->trayIcon(kAppClass, app_->pid()).has_value(); },
                          kShort, "the application's icon in the tray"));
    press({Role::Button, "Settings"}, "the settings button");
    waitFor({Role::Button, "Back"}, "the settings panel");
    EXPECT_FALSE(Accessibility::find(application_, {Role::Alert, std::nullopt}))
        << "said again on the next start";
    EXPECT_EQ(fs::symlink_status(kept).type(), damage.kept);
    quitFromTheMenu();
    ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";
  }
}

// The app-group file beside the settings only receives a copy of the
// connection record's common fields: damaged, it is no settings of the
// user's. The start says nothing of it and keeps every choice; the launch's
// record replaces it, the damaged one set aside.
TEST_F(SettingsFlowsTest, ADamagedAppGroupFileIsNotSaidAndResetsNothing) {
  const fs::path group = defaultsFile().parent_path() / "group.com.vandrel.mac.json";
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(defaultsFile().parent_path());
    fs::create_directories(defaultsFile().parent_path());
    {
      platform::Defaults defaults(defaultsFile());
      defaults.set("staticHadShowFeatureKey", true);
      // A choice without an effect at the start: auto-connect's attempt,
      // signed out, would end in an alert of its own.
      defaults.set("isAutoLaunch", true);
      ASSERT_TRUE(defaults.synchronize());
    }
    damage.make(group);
    std::vector<std::string> through;
    if (::geteuid() == 0 && std::string(damage.name) == "mode 000") {
      through = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                 "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
    startApp(through);
    ASSERT_TRUE(waitUntil([&] { return desktop_->trayIcon(kAppClass, app_->pid()).has_value(); },
                          kShort, "the application's icon in the tray"));
    press({Role::Button, "Settings"}, "the settings button");
    EXPECT_TRUE(boxShows(kAutoLaunch, true));
    EXPECT_FALSE(Accessibility::find(application_, {Role::Alert, std::nullopt}));
    EXPECT_FALSE(Accessibility::find(application_, {Role::Button, "Get Started"}));
    EXPECT_LT(bytesRead(), 16ll << 20) << "what the start read";
    // The launch's record replaced it, the damaged one kept aside.
    EXPECT_TRUE(waitUntil([&] { return !platform::Defaults(group).damage().has_value(); }, kShort,
                          "the app-group file replaced"));
    EXPECT_EQ(fs::symlink_status(group.string() + ".corrupt").type(), damage.kept);
    quitFromTheMenu();
    ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";
  }
}

// ---- A success reply that signs nobody in ------------------------------------------------

// Without a session cookie, or with user information that does not decode,
// the sign-in window shows the failure as for any failed sign-in, stays
// for another try, and the user is not signed in.
TEST_F(SettingsFlowsTest, ASuccessReplyThatLeavesTheUserSignedOutIsAFailedSignIn) {
  seenTheTour();
  startApp();
  const std::string undecodable = R"({"status":"ok","code":0,"user_id":"x","email":[]})";
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string_view message;
  };
  const Case cases[] = {
      {"no session cookie",
       [&] { service_.standin().replyTo("/api/1/login", 200, undecodable); },
       core::kNoSessionMessage},
      {"user information that does not decode",
       [&] {
         service_.acceptSignIn();
         service_.answerUserInformation(undecodable);
       },
       core::kUnreadableAccountMessage},
  };
  press({Role::Button, "Sign In"}, "the visitor's Sign In");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    submitSignIn(std::string(kDemoEmail), std::string(kDemoPassword));
    answerAlert(std::string(c.message), "OK");
    EXPECT_TRUE(signInWindow()) << "the window stays for another try";
    EXPECT_FALSE(Accessibility::find(application_, {Role::Label, std::string(kDemoEmail)}))
        << "signed in";
  }
  service_.restoreUserInformation();
  submitSignIn(std::string(kDemoEmail), std::string(kDemoPassword));
  ASSERT_TRUE(signInWindowGone());
  waitFor({Role::Label, std::string(kDemoEmail)}, "the account's name in the window");
  step("signed-in");
}

// ---- Settings as users keep them ---------------------------------------------------------

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A value of another type (a session cookie that is a number) is damage
// like any other: the start says so once, and the file, the value with it,
// is kept aside. A settings file that is a link into a dotfiles folder
// stays one, its target taking the change; one the user made read-only is
// left as it is, and the change is said as one that cannot be saved.
TEST_F(SettingsFlowsTest, SettingsAreKeptAsTheUserKeepsThem) {
  const fs::path folder = defaultsFile().parent_path();
  fs::create_directories(folder);
  const std::string mistyped =
      R"({"staticHadShowFeatureKey": true, "MiscInfoLoginCookieCache": 12345})";
  writeText(defaultsFile(), mistyped);
  startApp();
  const fs::path kept = defaultsFile().string() + ".corrupt";
  EXPECT_EQ(answerAlertBeginning("The settings could not be read"),
            "The settings could not be read (the setting \"MiscInfoLoginCookieCache\" holds a "
            "whole number where a text belongs) and were reset. The old settings file was kept "
            "as " + kept.string() + ".");
  EXPECT_EQ(readText(kept), mistyped);
  quitFromTheMenu();
  ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";

  const fs::path target = dir_->path() / "dotfiles" / "vandrel.json";
  fs::create_directories(target.parent_path());
  writeText(target, R"({"staticHadShowFeatureKey": true})");
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::create_symlink(target, defaultsFile());
  startApp();
  press({Role::Button, "Settings"}, "the settings button");
  press({Role::CheckBox, kAutoConnect}, kAutoConnect);
  EXPECT_TRUE(boxShows(kAutoConnect, true));
  EXPECT_TRUE(waitUntil([&] { return platform::Defaults(target).getBool("isAutoConnect") == true; },
                        kShort, "the change in the link's target"));
  EXPECT_TRUE(fs::is_symlink(defaultsFile())) << "the link was replaced";
  quitFromTheMenu();
  ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";

  fs::remove(defaultsFile());
  const std::string readOnly = R"({"staticHadShowFeatureKey": true})";
  writeText(defaultsFile(), readOnly);
  fs::permissions(defaultsFile(), fs::perms::owner_read | fs::perms::group_read);
  startApp();
  press({Role::Button, "Settings"}, "the settings button");
  press({Role::CheckBox, kAutoConnect}, kAutoConnect);
  EXPECT_EQ(answerAlertBeginning("The setting could not be saved: "),
            "The setting could not be saved: cannot write " + defaultsFile().string() +
                ": the file is read-only");
  EXPECT_TRUE(boxShows(kAutoConnect, false));
  EXPECT_EQ(readText(defaultsFile()), readOnly);
  step("read-only");
}

}  // namespace
}  // namespace vandrel::user_testing
