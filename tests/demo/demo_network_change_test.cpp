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

#include <thread>

#include "tests/demo/demo_fixture.h"

namespace vandrel::user_testing::demo_testing {
namespace {

using Clock = std::chrono::steady_clock;

// Within this long after the link's return the page comes through the
// line again, or the connection is shown off.
constexpr auto kHealed = 10s;
constexpr char kClientNamespace[] = "vandrel-demo-client";
constexpr char kClientLink[] = "vd-client";
constexpr char kGateway[] = "198.51.100.1";

class DemoNetworkChangeTest : public DemoFixture {
 protected:
  DemoMode demoMode() const override { return {"app", "none", false, false}; }
  std::string screenshotFolder() const override { return "network-change"; }

  void TearDown() override {
    if (HasFailure() && run_) std::printf("---- the daemon's log\n%s\n", daemonLog().c_str());
    DemoFixture::TearDown();
  }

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

  // What scripts/sandbox page printed: the demo page as the demo's user
  // fetches it, and how.
  std::string page() { return fetchPage().text; }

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
    const auto status =
        runToEnd(argv, {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}, "/dev/null", 10s);
    if (status == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "ip " << arguments[0] << " " << arguments[1] << " failed";
  }
};

TEST_F(DemoNetworkChangeTest, AfterTheLinkComesBackThePageComesThroughTheLineAgain) {
  ASSERT_NO_FATAL_FAILURE(startTheDemo());
  ASSERT_NO_FATAL_FAILURE(passTheTourToSignIn());
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connect(true));
  const std::string connected = page();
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
    last = page();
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
    const std::string again = page();
    EXPECT_TRUE(throughTheLine(again)) << again;
    // The link took the line's route along: the daemon held the line's
    // traffic back meanwhile, and put the route back with the link.
    const std::string daemon = daemonLog();
    EXPECT_NE(std::string::npos, daemon.find("exclude " + line + "/32: unreachable -> dev " +
                                             kClientLink + " via " + kGateway))
        << daemon;
  }

  // The user disconnects and quits as usual, and nothing of the demo
  // is left.
  if (showsConnected()) ASSERT_NO_FATAL_FAILURE(disconnect());
  ASSERT_NO_FATAL_FAILURE(quitAndExpectNothingLeft());
}

}  // namespace
}  // namespace vandrel::user_testing::demo_testing
