// The built application in a user's hands when the service sends a line
// list far beyond any real catalogue (90,000 lines, about 25 MB, under the
// transport's body cap): the list is refused with a line in the log, and in
// one alert when the user asked for it by signing in; the regions the user
// had stay, and Quit, from the window's menu and from the tray, ends the
// application within 5 seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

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
  // turns to the huge list.
  void cacheTheDemoRegionsThenSendTheHugeList() {
    seenTheTour();
    startApp();
    waitForRegionsWithPings();
    quitFromTheMenu();
    ASSERT_TRUE(app_->waitExit(kShort).has_value()) << "the application still runs";
    const std::string huge = hugeRegionList();
    ASSERT_GT(huge.size(), 25u * 1000 * 1000);
    ASSERT_LT(huge.size(), 64u * 1024 * 1024);
    service_.standin().replyTo("/api/2/line/region", 200, huge);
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

  // The sign-in fetches the list for its user, who is told.
  signIn();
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

}  // namespace
}  // namespace vandrel::user_testing
