// The built application in a user's hands when the service sends a line
// list far beyond any real catalogue (90,000 lines, about 25 MB, under the
// transport's body cap; 10,000 regions; the lines behind a byte-order mark)
// or one that does not read: the list is refused with a line in the log,
// and in one alert when the user asked for it by signing in; the regions
// the user had stay, and Quit, from the window's menu and from the tray,
// ends the application within 5 seconds. A list past the bounds that an
// earlier version cached (300,000 regions) costs the start nothing: it is
// discarded, said once, and the window opens.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/model_cache.h"
#include "core/region_records.h"
#include "tests/user/user_flows_fixture.h"

namespace vandrel::user_testing {
namespace {

constexpr int kHugeListLines = 90000;
constexpr auto kQuitWithin = 5s;

// 90 regions of 1,000 lines each, every line with the fields a real one
// carries.
std::string hugeRegionList() {
  std::string body = R"({"status":"ok","code":0,"regions":[)";
  body.reserve(26 * 1024 * 1024);
  for (int r = 0; r < kHugeListLines / 1000; ++r) {
    if (r > 0) body += ",";
    body += R"({"code":"z)" + std::to_string(r) + R"(","name":"Region )" + std::to_string(r) +
            R"(","icon":"https://example.invalid/flags/z)" + std::to_string(r) +
            R"(.png","lines":[)";
    for (int i = 0; i < 1000; ++i) {
      const int id = r * 1000 + i + 1;
      if (i > 0) body += ",";
      body += R"({"id":)" + std::to_string(id) + R"(,"name":"Line )" + std::to_string(id) +
              R"(","location":"Somewhere far away","category":"standard","mode":"fast",)"
              R"("ipaddr":"10.)" + std::to_string(r) + "." + std::to_string(i / 250) + "." +
              std::to_string(i % 250) +
              R"(","iPAddr":"10.200.0.1","proto":"tcp","server":"server-)" + std::to_string(id) +
              R"(.example.invalid","port":443,"detectPort":9000,"load":42,"isFree":false,)"
              R"("method":"aes-128-cfb","password":"not-a-real-password","domain":"example.invalid"})";
    }
    body += "]}";
  }
  body += "]}";
  return body;
}

// `count` regions without lines, as a broken service might send them.
std::string manyRegions(int count) {
  std::string body = R"({"status":"ok","code":0,"regions":[)";
  for (int r = 0; r < count; ++r) {
    if (r > 0) body += ",";
    body += R"({"code":"z","name":"Region )" + std::to_string(r) +
            R"(","icon":"https://example.invalid/z.png","lines":[]})";
  }
  return body + "]}";
}

std::size_t timesIn(const std::string& text, std::string_view what) {
  std::size_t times = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++times;
  return times;
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ManyLinesTest : public UserFlowsTest {
 protected:
  fs::path appLog() const { return dir_->path() / ("app-" + std::to_string(starts_) + ".log"); }

  // The demo's regions in the window and in the cache, then the service
  // turns to `list`.
  // The list is handed over, never copied: a copy of 25 MB takes seconds
  // under a sanitizer on a busy machine.
  void cacheTheDemoRegionsThenSend(std::string list) {
    seenTheTour();
    startApp();
    waitForRegionsWithPings();
    quitFromTheMenu();
    ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";
    service_.standin().replyTo("/api/2/line/region", 200, std::move(list));
  }
  void cacheTheDemoRegionsThenSendTheHugeList() {
    std::string huge = hugeRegionList();
    ASSERT_GT(huge.size(), 25u * 1000 * 1000);
    ASSERT_LT(huge.size(), 64u * 1024 * 1024);
    cacheTheDemoRegionsThenSend(std::move(huge));
  }

  // The application has refused the list: its log says `why`.
  ::testing::AssertionResult refused(const std::string& why) {
    return waitUntil([&] { return fileText(appLog()).find(why) != std::string::npos; }, 60s,
                     "\"" + why + "\" in the application's log");
  }

  void expectTheDemoRegions() {
    for (const std::string& region : kDemoRegions) {
      Element kept;
      EXPECT_TRUE(Accessibility::waitFor([&] { return row(region); }, kept, kShort,
                                         "the region " + region));
    }
    EXPECT_FALSE(row("Region 0")) << "a region of the refused list is shown";
  }

  static constexpr const char* kRefusal =
      "The service's line list holds 90000 lines, more than the 5000 this application takes";
  static constexpr const char* kRefusalSaid =
      "The service's line list holds 90000 lines, more than the 5000 this application takes; it "
      "was refused and the lines shown stay as they were.";

  // The alerts of the application that show now.
  std::vector<Element> alerts() {
    Accessibility::pump();
    return Accessibility::findAll(application_, {Role::Alert, std::nullopt});
  }

  // The application has dealt with the huge list: refused it, or taken it
  // and started pinging it.
  ::testing::AssertionResult hugeListHandled() {
    return waitUntil(
        [&] {
          const std::string log = fileText(appLog());
          return log.find(kRefusal) != std::string::npos ||
                 log.find("[DEBUG]: Ping Start") != std::string::npos;
        },
        60s, "the huge list handled (in the application's log)");
  }

  void expectQuitWithin(const char* how) {
    const auto started = std::chrono::steady_clock::now();
    const std::optional<int> status = app_->waitExit(kQuitWithin);
    ASSERT_TRUE(status.has_value()) << "the application still runs 5 s after " << how;
    EXPECT_EQ(*status, 0);
    EXPECT_LE(std::chrono::steady_clock::now() - started, kQuitWithin);
  }
};

TEST_F(ManyLinesTest, AHugeListIsRefusedTheRegionsStayAndTheWindowsQuitEndsWithin5s) {
  cacheTheDemoRegionsThenSendTheHugeList();
  startApp();
  ASSERT_TRUE(hugeListHandled());
  EXPECT_NE(fileText(appLog()).find(kRefusal), std::string::npos) << "the list was not refused";
  for (const std::string& region : kDemoRegions) {
    Element kept;
    EXPECT_TRUE(Accessibility::waitFor([&] { return row(region); }, kept, kShort,
                                       "the cached region " + region));
  }
  EXPECT_FALSE(row("Region 0")) << "a region of the huge list is shown";
  step("refused");
  quitFromTheMenu();
  expectQuitWithin("Vandrel > Quit Vandrel");
}

TEST_F(ManyLinesTest, AHugeListFetchedAtSignInIsSaidInOneAlertAndTheRegionsStay) {
  cacheTheDemoRegionsThenSendTheHugeList();
  startApp();
  ASSERT_TRUE(hugeListHandled());
  // The fetch at start was no one's request: only the log says it.
  EXPECT_TRUE(alerts().empty()) << "an alert for the fetch at start";

  // The sign-in fetches the list for its user, who is told once it has
  // come (25 MB, as slow to fetch as at start) and been refused.
  signIn();
  ASSERT_TRUE(waitUntil([&] { return timesIn(fileText(appLog()), kRefusal) >= 2; }, 60s,
                        "the sign-in's list refused (in the application's log)"));
  answerAlert(kRefusalSaid, "OK");
  EXPECT_TRUE(waitUntil([&] { return alerts().empty(); }, kShort, "no alert left"))
      << alerts().size() << " alerts still show";
  for (const std::string& region : kDemoRegions) {
    Element kept;
    EXPECT_TRUE(Accessibility::waitFor([&] { return row(region); }, kept, kShort,
                                       "the cached region " + region));
  }
  EXPECT_FALSE(row("Region 0")) << "a region of the huge list is shown";
  step("after-the-alert");
  quitFromTheMenu();
  expectQuitWithin("Vandrel > Quit Vandrel");
}

TEST_F(ManyLinesTest, AfterAHugeListTheTraysQuitEndsWithin5s) {
  cacheTheDemoRegionsThenSendTheHugeList();
  startApp();
  ASSERT_TRUE(hugeListHandled());
  openTrayMenu();
  pressTrayMenuItem("Quit");
  expectQuitWithin("the tray's Quit");
}

// 10,000 regions of no lines: the line bound alone took them, and the
// window made a row for each on its thread. Refused by the region bound:
// the regions stay, and the window answers Quit at once.
TEST_F(ManyLinesTest, TenThousandRegionsAreRefusedTheRegionsStayAndQuitEndsWithin5s) {
  cacheTheDemoRegionsThenSend(manyRegions(10000));
  startApp();
  ASSERT_TRUE(refused("The service's line list holds 10000 regions, more than the 1000 this "
                      "application takes; it was refused and the lines shown stay as they were."));
  expectTheDemoRegions();
  step("refused");
  quitFromTheMenu();
  expectQuitWithin("Vandrel > Quit Vandrel");
}

// A list whose text begins with a byte-order mark is the same list to the
// bound as to the decoder: 90,000 lines are refused all the same.
TEST_F(ManyLinesTest, AHugeListBehindAByteOrderMarkIsRefused) {
  cacheTheDemoRegionsThenSend("\xEF\xBB\xBF" + hugeRegionList());
  startApp();
  ASSERT_TRUE(refused(kRefusalSaid));
  expectTheDemoRegions();
  quitFromTheMenu();
  expectQuitWithin("Vandrel > Quit Vandrel");
}

// One element of "regions" that is no region fails the whole list: at
// sign-in the user is told, and the regions shown and cached stay, also for
// a start whose fetch fails.
TEST_F(ManyLinesTest, AListWithAnElementThatIsNoRegionIsRefusedAndNothingIsLost) {
  std::string broken = demo::Catalogue::onLoopback().regionsJson();
  ASSERT_EQ(broken.substr(broken.size() - 2), "]}");
  broken.insert(broken.size() - 2, ",5");
  cacheTheDemoRegionsThenSend(broken);
  startApp();
  const std::string said =
      "The service's line list could not be read (key \"regions\": element 3: expected an "
      "object, found the number 5); it was refused and the lines shown stay as they were.";
  ASSERT_TRUE(refused(said));
  EXPECT_TRUE(alerts().empty()) << "an alert for the fetch at start";
  // The refusal comes while the sign-in still finishes, and holds it until
  // it is answered.
  press({Role::Button, "Sign In"}, "the visitor's Sign In");
  submitSignIn(std::string(kDemoEmail), std::string(kDemoPassword));
  answerAlert(said, "OK");
  ASSERT_TRUE(signInWindowGone());
  expectTheDemoRegions();
  step("refused");
  quitFromTheMenu();
  ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";

  service_.withholdRegions();
  startApp();
  expectTheDemoRegions();
  quitFromTheMenu();
  expectQuitWithin("Vandrel > Quit Vandrel");
}

// 300,000 regions kept by an earlier version (about 15 MB in the cache):
// decoding them, and a row for each, once took every start. Now the start
// looks at the text first: the list is discarded and said once, the window
// opens at once, the service's list takes its place, and Quit ends it.
TEST_F(ManyLinesTest, ACachedListOf300000RegionsIsDiscardedAndTheWindowOpens) {
  seenTheTour();
  {
    core::RegionsModel cached;
    core::RegionsItem region;
    region.name = "Cached region";
    region.icon = "https://example.invalid/z.png";
    region.lines = std::vector<std::shared_ptr<core::LineItem>>{};
    cached.regions = std::vector<core::RegionsItem>(300000, region);
    // The cache folder is found through the environment, as the application
    // finds it.
    const char* before = std::getenv("XDG_CACHE_HOME");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("XDG_CACHE_HOME", (home() / "cache").c_str(), 1);
    ASSERT_TRUE(core::storeModel(cached, "LinesModelCache").ok());
    if (before != nullptr) {
      ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  const fs::path entry = home() / "cache" / "dataCache" / core::modelCacheFileName("LinesModelCache");
  ASSERT_GT(fs::file_size(entry), 10u * 1000 * 1000);

  // startApp waits 30 s for the window: before, none came within 240 s.
  startApp();
  answerAlert("The line list kept from an earlier run holds 300000 regions, more than the 1000 "
              "this application takes; it was discarded, and the list is fetched again.",
              "OK");
  waitForRegionsWithPings();
  EXPECT_FALSE(row("Cached region")) << "a region of the discarded list is shown";
  EXPECT_LT(fs::file_size(entry), 100u * 1000) << "the cache holds the discarded list";
  EXPECT_NE(appLogText().find("[ERROR]: The line list kept from an earlier run holds 300000"),
            std::string::npos);
  step("discarded");
  quitFromTheMenu();
  expectQuitWithin("Vandrel > Quit Vandrel");
}

}  // namespace
}  // namespace vandrel::user_testing
