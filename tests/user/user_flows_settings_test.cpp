// The built application in a user's hands when what it keeps goes wrong: a
// settings folder that cannot be written (read-only, or a full disk, each
// in a mount namespace of the application's own).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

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
    if (ok) EXPECT_TRUE(ok.activate());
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

}  // namespace
}  // namespace vandrel::user_testing
