// The daemon manager on the connect road: what the daemon stand-in receives
// in each connect mode, the "already running" recovery, undoing a start
// that was superseded or failed half-way, the proxy stops of a proxy-mode
// disconnect, the helper check and install, the launch check and the
// network reset.

#include "connection/daemon_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/accel.pb.h"
#include "tests/connection/connect_fixture.h"

namespace vandrel::connection {
namespace {

using namespace testing_support;
using core::ConnectMode;
using ::testing::ElementsAre;

// Copies a repeated protobuf string field into a std::vector, so that a whole list can be compared
// with EXPECT_EQ or a matcher and printed when a check fails.
std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

class DaemonManagerTest : public ConnectTest {
 protected:
  // The exclusion list of line 11 with the fixture's hosts and resolver.
  static std::vector<std::string> expectedExclusions() {
    // Compared with EXPECT_EQ against a whole vector, so both the entries and their order are
    // checked. Moving any entry within the daemon manager's list fails both tunnel-mode cases.
    return {"api1.example", "api2.example", "127.0.0.1", "api4.example", "203.0.113.7", "",
            "10.53.0.1",    "10.53.0.2"};
  }

  // Takes the lock because calls are recorded into callTimes_ while the test reads them. Keeps
  // callTimes_'s order, which the retry checks read as call order: at(0) is the first call and
  // back() the latest.
  std::vector<platform::TimePoint> callTimesOf(const std::string& method) {
    std::lock_guard lock(callTimesMutex_);
    std::vector<platform::TimePoint> times;
    for (const auto& [name, time] : callTimes_) {
      if (name == method) times.push_back(time);
    }
    return times;
  }

  // Returns false at the first item that still runs. Used after disconnects, failed starts and the
  // network reset to show that nothing a start brought up was left running.
  bool nothingRunning() {
    for (auto item :
         {DaemonItem::Ss, DaemonItem::Tun2socks, DaemonItem::HttpProxy, DaemonItem::SystemProxy}) {
      if (daemon_.isRunning(item)) return false;
    }
    return true;
  }
};

// ---- Starts per mode ------------------------------------------------------------

TEST_F(DaemonManagerTest, TunnelModesStartSsThenTun2socksWithTheExclusionListInOrder) {
  // One case per tunnel mode: the SS fields that differ between app and ssw, and the SS type that
  // each mode must request.
  struct Case {
    ConnectMode mode;
    std::string server, url, username;
    accel::SSType type;
  };
  // The session configured an SS line, which has no host: in `ssw` the
  // daemon gets "None" for it.
  for (const Case& c : {Case{ConnectMode::app, "203.0.113.7", "", "", accel::SS},
                        Case{ConnectMode::ssw, "None", "None", "None", accel::SSW}}) {
    // Both cases share one body, so the mode key labels any failure with the case that caused it.
    SCOPED_TRACE(core::info(c.mode).modeKey);
    // The second case starts after the first case's disconnect, so clearing keeps daemonMethods()
    // down to this connect's requests.
    daemon_.clearCalls();
    setMode(c.mode);
    daemon_.setExcludeRoutes({"10.70.0.0/16", "fd00:70::/64"});
    // Counted before the connect because the helper's list grows with every connect. The check
    // below expects exactly one new registration.
    const std::size_t registeredBefore = helper_.registeredRoutes().size();
    ASSERT_TRUE(connectAndWait());
    // connectAndWait can return before the route fetch. Waiting for it first keeps the checks from
    // racing with the fetch.
    ASSERT_TRUE(daemon_.waitForCalls("GetExcludeRoute", 1, 10s));

    // SS must come up before tun2socks, whose socks address points at SS's local port 9090, as the
    // two requests below show.
    EXPECT_THAT(daemonMethods(), ElementsAre("StartSS", "StartTun2socks"));
    const auto ss = daemon_.calls("StartSS").at(0).request<accel::SSConfig>();
    EXPECT_EQ(c.server, ss.server());
    EXPECT_EQ(8388, ss.port());
    EXPECT_EQ("chacha20", ss.method());
    EXPECT_EQ("pw", ss.password());
    EXPECT_EQ(9090, ss.localport());
    // The SS type follows the mode: SS for app and SSW for ssw.
    EXPECT_EQ(c.type, ss.type());
    EXPECT_EQ(c.url, ss.url());
    EXPECT_EQ(c.username, ss.username());
    const auto tun = daemon_.calls("StartTun2socks").at(0).request<accel::StartTun2socksReq>();
    EXPECT_EQ("zeridevaz_tunnel", tun.tunname());
    EXPECT_EQ("172.20.0.2", tun.tunaddr());
    EXPECT_EQ("255.255.0.0", tun.tunmask());
    EXPECT_EQ("172.20.0.1", tun.tungateway());
    EXPECT_EQ(1488, tun.mtu());
    // Must match the SS local port 9090 above: tun2socks reaches SS over loopback.
    EXPECT_EQ("127.0.0.1:9090", tun.socksaddr());
    EXPECT_TRUE(tun.dns().empty());
    EXPECT_FALSE(tun.enablednscache());
    EXPECT_EQ(expectedExclusions(), texts(tun.exclude()));
    // The started mode is recorded on the accel calls. The proxy "already running" recovery later
    // reads this record to choose how to stop the system proxy.
    EXPECT_EQ(c.mode, accel_->lastStartedMode());

    // The exclude routes: stored and handed to the helper.
    ASSERT_TRUE(
        eventually([&] { return helper_.registeredRoutes().size() == registeredBefore + 1; }));
    EXPECT_THAT(helper_.registeredRoutes().back(), ElementsAre("10.70.0.0/16", "fd00:70::/64"));
    // The same routes are kept as the last exclude array. The launch check reads them back later
    // to delete them.
    EXPECT_THAT(accel_->lastExcludeArray(), ElementsAre("10.70.0.0/16", "fd00:70::/64"));

    // A click while connected disconnects. Driving to qv_off leaves the next case starting from a
    // disconnected state.
    click();
    ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
  }
}

// Proxy modes use no tunnel: the system proxy is pointed at a local HTTP proxy, which forwards to
// SS.
TEST_F(DaemonManagerTest, ProxyModesSetTheSystemProxyThenStartTheProxies) {
  struct Case {
    ConnectMode mode;
    accel::SystemProxyMode proxyMode;
    std::optional<std::vector<std::string>> proxyList;
    std::vector<std::string> domains;
  };
  // smartWeb with a proxy list maps to Intelligent with that list as its domains. web with no list
  // maps to Global with the single-entry domain list shown.
  for (const Case& c : {Case{ConnectMode::smartWeb,
                             accel::Intelligent,
                             std::vector<std::string>{"a.example", "b.example"},
                             {"a.example", "b.example"}},
                        Case{ConnectMode::web, accel::Global, std::nullopt, {""}}}) {
    SCOPED_TRACE(core::info(c.mode).modeKey);
    daemon_.clearCalls();
    setMode(c.mode);
    setProxyList(c.proxyList);
    ASSERT_TRUE(connectAndWait());
    // The exclude routes are fetched in every mode.
    ASSERT_TRUE(daemon_.waitForCalls("GetExcludeRoute", 1, 10s));

    // The system proxy is set first, then the HTTP proxy on 9099, then SS on 9090. No tun2socks
    // start is sent in either proxy mode.
    EXPECT_THAT(daemonMethods(), ElementsAre("SetSystemProxy", "StartHttpProxy", "StartSS"));
    const auto proxy = daemon_.calls("SetSystemProxy").at(0).request<accel::SetSystemProxyReq>();
    EXPECT_EQ(c.proxyMode, proxy.mode());
    EXPECT_EQ("127.0.0.1", proxy.httpproxyaddr());
    EXPECT_EQ(9099, proxy.httpproxyport());
    EXPECT_EQ(50453, proxy.pacserverport());
    EXPECT_EQ(c.domains, texts(proxy.domains()));
    EXPECT_TRUE(proxy.nets().empty());
    const auto http = daemon_.calls("StartHttpProxy").at(0).request<accel::StartHttpProxyReq>();
    EXPECT_EQ("127.0.0.1", http.server());
    EXPECT_EQ(9099, http.port());
    EXPECT_EQ("127.0.0.1", http.s5addr());
    EXPECT_EQ(9090, http.s5port());
    const auto ss = daemon_.calls("StartSS").at(0).request<accel::SSConfig>();
    // Proxy modes use the line's address and the plain SS type, unlike ssw.
    EXPECT_EQ("203.0.113.7", ss.server());
    EXPECT_EQ(accel::SS, ss.type());
    EXPECT_EQ(c.mode, accel_->lastStartedMode());

    click();
    ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
  }
}

// ---- "already running" ----------------------------------------------------------

TEST_F(DaemonManagerTest, AlreadyRunningTunnelStopsBothWaitsTwoSecondsAndRetriesOnce) {
  daemon_.setRunning(DaemonItem::Tun2socks, true);  // left over from an earlier run
  ASSERT_TRUE(connectAndWait());

  // The recovery stops in reverse start order, tun2socks then SS, and then repeats both starts
  // exactly once.
  EXPECT_THAT(daemonMethods(), ElementsAre("StartSS", "StartTun2socks", "StopTun2socks", "StopSS",
                                           "StartSS", "StartTun2socks"));
  const auto stopped = callTimesOf("StopSS").at(0);
  const auto retried = callTimesOf("StartSS").at(1);
  // The wait is measured from the first StopSS to the second StartSS and must be at least 2000 ms.
  EXPECT_GE(retried - stopped, std::chrono::milliseconds(2000));
  EXPECT_TRUE(daemon_.isRunning(DaemonItem::Ss));
  EXPECT_TRUE(daemon_.isRunning(DaemonItem::Tun2socks));
  EXPECT_EQ(ConnectMode::app, accel_->lastStartedMode());
  // Logged once, so the recovery ran only once.
  EXPECT_EQ(1u, countLogLines("[DEBUG]: catch tun2Socks already running"));
}

TEST_F(DaemonManagerTest, ASecondAlreadyRunningIsFinal) {
  // The count of 2 makes both the first start and the single retry fail.
  daemon_.failWith("StartTun2socks", "tun2socks already running", 2);
  click();
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));

  // Same sequence as a successful recovery, but no third start follows: the second failure ends
  // the connect.
  EXPECT_THAT(daemonMethods(), ElementsAre("StartSS", "StartTun2socks", "StopTun2socks", "StopSS",
                                           "StartSS", "StartTun2socks"));
  EXPECT_THAT(alertTitles(), ElementsAre("Connect Failed"));
  EXPECT_EQ("tun2socks already running", alerts().at(0).message);
  // Exclude routes are fetched only after a connect succeeds, so a failed connect makes no fetch.
  EXPECT_FALSE(daemon_.calls("GetExcludeRoute").size());
}

// The connect mode is always web. Only the recorded last-started mode varies, and it decides the
// stop mode: app and smartWeb give Intelligent, web and ssw give Global.
TEST_F(DaemonManagerTest, AlreadyRunningProxyStopsTheThreeAndRetriesWithTheLastStartedMode) {
  struct Case {
    ConnectMode lastStarted;
    accel::SystemProxyMode stopMode;
  };
  for (const Case& c :
       {Case{ConnectMode::app, accel::Intelligent}, Case{ConnectMode::smartWeb, accel::Intelligent},
        Case{ConnectMode::web, accel::Global}, Case{ConnectMode::ssw, accel::Global}}) {
    SCOPED_TRACE(core::info(c.lastStarted).modeKey);
    daemon_.clearCalls();
    setMode(ConnectMode::web);
    // The record is made to disagree with the real mode, to show that the recovery's stop follows
    // the record.
    accel_->setLastStartedMode(c.lastStarted);
    // A running HTTP proxy makes StartHttpProxy answer "already running", after the system proxy
    // was already set.
    daemon_.setRunning(DaemonItem::HttpProxy, true);
    ASSERT_TRUE(connectAndWait());

    // The recovery stops all three proxy pieces, including SS, which had not started yet. After
    // the wait it repeats the full proxy start.
    EXPECT_THAT(daemonMethods(),
                ElementsAre("SetSystemProxy", "StartHttpProxy", "StopSS", "StopHttpProxy",
                            "StopSystemProxy", "SetSystemProxy", "StartHttpProxy", "StartSS"));
    EXPECT_EQ(c.stopMode,
              daemon_.calls("StopSystemProxy").at(0).request<accel::StopSystemProxyReq>().mode());
    // The 2000 ms wait is measured from the last system-proxy stop to the re-set.
    EXPECT_GE(callTimesOf("SetSystemProxy").back() - callTimesOf("StopSystemProxy").back(),
              std::chrono::milliseconds(2000));
    // The retry leaves the recorded mode as it was.
    EXPECT_EQ(c.lastStarted, accel_->lastStartedMode());

    // Whatever the record says, the disconnect stops what is up.
    daemon_.clearCalls();
    click();
    ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
    // Four stops in tunnel-then-proxy order.
    EXPECT_THAT(daemonMethods(),
                ElementsAre("StopTun2socks", "StopSS", "StopHttpProxy", "StopSystemProxy"));
    // Global in every case, even when the record says app or smartWeb.
    EXPECT_EQ(accel::Global,
              daemon_.calls("StopSystemProxy").at(0).request<accel::StopSystemProxyReq>().mode());
    EXPECT_TRUE(nothingRunning());
  }
  // One line per case, four cases.
  EXPECT_EQ(4u, countLogLines("[ERROR]: catch already running"));
}

// ---- Undo ---------------------------------------------------------------------------

TEST_F(DaemonManagerTest, AFailedProxyStartUndoesWhatItStarted) {
  // In smartWeb, SS is the last of the three starts, so the HTTP and system proxies are already up
  // when it fails.
  setMode(ConnectMode::smartWeb);
  daemon_.failWith("StartSS", "cipher not supported");
  click();
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));

  // The undo stops only what came up, in reverse order: HTTP proxy, then system proxy. No StopSS
  // is sent for the SS start that failed.
  EXPECT_THAT(daemonMethods(), ElementsAre("SetSystemProxy", "StartHttpProxy", "StartSS",
                                           "StopHttpProxy", "StopSystemProxy"));
  // The stop carries the mode the set used, which is Intelligent for smartWeb.
  EXPECT_EQ(accel::Intelligent,
            daemon_.calls("StopSystemProxy").at(0).request<accel::StopSystemProxyReq>().mode());
  EXPECT_TRUE(nothingRunning());
  EXPECT_THAT(alertTitles(), ElementsAre("Connect Failed"));
  // The daemon's error text reaches the alert unchanged.
  EXPECT_EQ("cipher not supported", alerts().at(0).message);
}

TEST_F(DaemonManagerTest, AProxyModeDisconnectStopsBothProxies) {
  setMode(ConnectMode::web);
  ASSERT_TRUE(connectAndWait());
  daemon_.clearCalls();
  click();
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));

  // A proxy-mode disconnect also sends the two tunnel stops ahead of the proxy stops.
  EXPECT_THAT(daemonMethods(),
              ElementsAre("StopTun2socks", "StopSS", "StopHttpProxy", "StopSystemProxy"));
  // The stop carries the HTTP proxy address and port that the start used.
  const auto stop = daemon_.calls("StopSystemProxy").at(0).request<accel::StopSystemProxyReq>();
  EXPECT_EQ(accel::Global, stop.mode());
  EXPECT_EQ("127.0.0.1", stop.httpproxyaddr());
  EXPECT_EQ(9099, stop.httpproxyport());
  EXPECT_TRUE(nothingRunning());
  // The disconnect puts the recorded mode back to app, where the connect had set it to web, and
  // clears the manager's started mode.
  EXPECT_EQ(ConnectMode::app, accel_->lastStartedMode());
  EXPECT_EQ(std::nullopt, daemonManager_->startedMode());

  // A tunnel-mode disconnect sends only the two tunnel stops.
  setMode(ConnectMode::app);
  ASSERT_TRUE(connectAndWait());
  daemon_.clearCalls();
  click();
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
  // A tunnel-mode disconnect sends only the two tunnel stops.
  EXPECT_THAT(daemonMethods(), ElementsAre("StopTun2socks", "StopSS"));
}

// A start call hangs, the watchdog ends the attempt, and the hung call is released later. Both the
// start's own undo and the watchdog's stop must still run.
TEST_F(DaemonManagerTest, AWatchdogDuringTheStartLeavesNoTunnelUp) {
  struct Case {
    ConnectMode mode;
    const char* hungMethod;
    std::vector<std::string> afterRelease;
  };
  for (const Case& c :
       {Case{ConnectMode::app,
             "StartTun2socks",
             // The start undoes itself, then the watchdog's stop runs.
             {"StartSS", "StartTun2socks", "StopTun2socks", "StopSS", "StopTun2socks", "StopSS"}},
        Case{ConnectMode::smartWeb,
             "StartHttpProxy",
             {"SetSystemProxy", "StartHttpProxy", "StopHttpProxy", "StopSystemProxy",
              "StopTun2socks", "StopSS"}}}) {
    SCOPED_TRACE(c.hungMethod);
    daemon_.clearCalls();
    setMode(c.mode);
    // Only the first call of the method hangs.
    daemon_.script(c.hungMethod, DaemonReply::hanging(), 1);
    click();
    ASSERT_TRUE(drive([&] { return daemon_.hangingCount(c.hungMethod) == 1; }));

    ASSERT_TRUE(fireWatchdog());
    // The status is off right away, while the start call is still held.
    EXPECT_EQ(qv_ConnectStatus::qv_off, connection_->qv_connectStatus());
    daemon_.releaseHangs();
    // Waits until no flow runs and every expected call has arrived.
    ASSERT_TRUE(drive(
        [&] { return flows_.load() == 0 && daemonMethods().size() == c.afterRelease.size(); }));
    // Extra main-queue time, so any stray later call would show up in the comparison below.
    platform::mainQueue().runFor(100ms);

    EXPECT_EQ(c.afterRelease, daemonMethods());
    EXPECT_TRUE(nothingRunning());
    EXPECT_EQ(qv_ConnectStatus::qv_off, connection_->qv_connectStatus());
    // An attempt ended by the watchdog yields no result at all.
    EXPECT_EQ(std::nullopt, results().back());
  }
}

// ---- DNS and exclude routes -------------------------------------------------------------

TEST_F(DaemonManagerTest, NoNameserverLineFailsATunnelConnectWithGetDnsFailed) {
  // A resolv.conf with no nameserver line.
  writeResolvConf("search example\noptions ndots:2\n");
  click();
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
  // The tunnel connect fails before any daemon request.
  EXPECT_TRUE(daemonMethods().empty());
  EXPECT_THAT(alertTitles(), ElementsAre("Connect Failed"));
  EXPECT_EQ("get DNS failed", alerts().at(0).message);
  EXPECT_EQ(1u, countLogLines("[DEBUG]: get DNS failed: 1"));

  // The proxy modes need no DNS.
  setMode(ConnectMode::web);
  // Web mode connects with the same file.
  EXPECT_TRUE(connectAndWait());
}

TEST_F(DaemonManagerTest, ExcludeRoutesAreFetchedASecondTimeAfterAnError) {
  daemon_.setExcludeRoutes({"10.71.0.0/16"});
  // Only the first fetch fails, so the second fetch succeeds and its routes are registered.
  daemon_.failWith("GetExcludeRoute", "routes not ready", 1);
  ASSERT_TRUE(connectAndWait());
  ASSERT_TRUE(eventually([&] { return helper_.registeredRoutes().size() == 1; }));
  EXPECT_THAT(helper_.registeredRoutes().at(0), ElementsAre("10.71.0.0/16"));
  // The first failure is logged under "saveRouters1".
  EXPECT_EQ(1u, countLogLines("[ERROR]: saveRouters1: routes not ready"));

  click();
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
  // Two failures: both fetches of this connect fail.
  daemon_.failWith("GetExcludeRoute", "routes not ready", 2);
  ASSERT_TRUE(connectAndWait());
  // Four calls in all: two from each connect.
  ASSERT_TRUE(daemon_.waitForCalls("GetExcludeRoute", 4, 10s));
  ASSERT_TRUE(
      eventually([&] { return countLogLines("[ERROR]: saveRouters2: routes not ready") == 1; }));
  // With both fetches failed, no new registration is made and the count stays at one.
  EXPECT_EQ(1u, helper_.registeredRoutes().size());
}
// ---- Helper check and install --------------------------------------------------------

TEST(DaemonManagerVersionTest, OnlyTheNumber1024IsAnAcceptedHelper) {
  // Leading zeros and a plus sign are accepted. Whitespace on either side, a fraction, other
  // numbers, a minus sign, empty text, a value too large for an int, no answer and error text are
  // all refused.
  struct Case {
    std::optional<std::string> answer;
    bool accepted;
  };
  for (const Case& c :
       {Case{"1024", true}, Case{"01024", true}, Case{"+1024", true}, Case{" 1024", false},
        Case{"1024 ", false}, Case{"1024.0", false}, Case{"1023", false}, Case{"-1024", false},
        Case{"", false}, Case{"99999999999999999999999", false}, Case{std::nullopt, false},
        Case{"Error Domain=NSCocoaErrorDomain Code=4099", false}}) {
    // value_or gives the nullopt case a readable label.
    SCOPED_TRACE(c.answer.value_or("<none>"));
    EXPECT_EQ(c.accepted, DaemonManager::isAcceptedHelperVersion(c.answer));
  }
}

TEST_F(DaemonManagerTest, AnUncheckedHelperIsAskedForItsVersionFirst) {
  ASSERT_TRUE(connectAndWait());
  // With the status unknown, the helper is asked for its version first. Because the answer is
  // accepted, no install follows before the start.
  EXPECT_THAT(helper_.calls(), ElementsAre("checkDaemon", "checkAndLoad", "watchConnection",
                                           "deleteRoutesWhenAppKilled"));
  // An accepted version moves the status to installed.
  EXPECT_EQ(DaemonRegister::kStatusInstalled, helper_.authorizationStatus());
  EXPECT_EQ(1u, countLogLines("[DEBUG]: daemon ok"));
}

TEST_F(DaemonManagerTest, AHelperThatAnswersAnotherVersionMustBeInstalled) {
  struct Case {
    std::optional<std::string> answer;
    const char* logged;
  };
  // A leading space refuses " 1024". A missing answer is logged as shown.
  for (const Case& c : {Case{" 1024", "[LOG]: need authorization:  1024"},
                        Case{std::nullopt, "[LOG]: need authorization: unKnow"}}) {
    SCOPED_TRACE(c.logged);
    helper_.setAuthorizationStatus(DaemonRegister::kStatusUnknown);
    // The version answer for this case.
    helper_.script("checkDaemon", c.answer);
    click();
    ASSERT_TRUE(drive(
        [&] { return presenter_.count(std::string(DaemonManager::kInstallPromptTitle)) == 1; }));
    EXPECT_EQ(DaemonRegister::kStatusNeedsInstall, helper_.authorizationStatus());
    EXPECT_EQ(1u, countLogLines(c.logged));
    // Nobody answers the prompt: the watchdog ends the attempt.
    ASSERT_TRUE(fireWatchdog());
    ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
    // Clears the prompts, so the next case's prompt count starts from zero.
    presenter_.clear();
  }
}

TEST_F(DaemonManagerTest, TheInstallPromptsOkInstallsTheHelperThenConnects) {
  helper_.setAuthorizationStatus(DaemonRegister::kStatusNeedsInstall);
  // The first button is the prompt's only button, "OK".
  presenter_.answer(std::string(DaemonManager::kInstallPromptTitle), kAlertFirstButtonReturn);
  ASSERT_TRUE(connectAndWait());

  const auto prompt = alerts().at(0);
  EXPECT_EQ(DaemonManager::kInstallPromptTitle, prompt.title);
  EXPECT_EQ(DaemonManager::kInstallPromptMessage, prompt.message);
  EXPECT_EQ("OK", prompt.button1);
  EXPECT_EQ(std::nullopt, prompt.button2);
  // registerDaemon takes the place of the version check. The start then follows as in a checked
  // connect.
  EXPECT_THAT(helper_.calls(), ElementsAre("registerDaemon", "checkAndLoad", "watchConnection",
                                           "deleteRoutesWhenAppKilled"));
  // A successful install stores 8 under the daemon version key.
  EXPECT_EQ(8, defaults_.getInt("qv_daemonVersionKey"));
  EXPECT_EQ(DaemonRegister::kStatusInstalled, helper_.authorizationStatus());
  EXPECT_EQ(1u, countLogLines("[LOG]: authorization finish"));
}

TEST_F(DaemonManagerTest, AFailedInstallEndsTheConnectWithItsReason) {
  helper_.setAuthorizationStatus(DaemonRegister::kStatusNeedsInstall);
  presenter_.answer(std::string(DaemonManager::kInstallPromptTitle), kAlertFirstButtonReturn);
  // The register reply is an error text, so the install fails.
  helper_.setRegisterReply(
      "Error Domain=CFErrorDomainLaunchd Code=126 \"The helper tool was not installed\"");
  click();
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));

  EXPECT_THAT(alertTitles(),
              ElementsAre(std::string(DaemonManager::kInstallPromptTitle), "Connect Failed"));
  // The alert gives the authorize advice rather than the register error text.
  EXPECT_EQ(connect_texts::kAuthorizeAdvice, alerts().at(1).message);
  EXPECT_EQ(DaemonRegister::kStatusNeedsInstall, helper_.authorizationStatus());
  // A failed install stores no version.
  EXPECT_EQ(std::nullopt, defaults_.getInt("qv_daemonVersionKey"));
  EXPECT_TRUE(daemonMethods().empty());
}

TEST_F(DaemonManagerTest, WaitsThatNeverEndByThemselvesEndWithTheAttempt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Four ways an attempt can wait with nothing to end the wait but the watchdog.
  const std::vector<Case> cases = {
      {"install prompt closed without a choice",
       [&] { helper_.setAuthorizationStatus(DaemonRegister::kStatusNeedsInstall); }},
      {"helper that never answers the version",
       [&] {
         helper_.setAuthorizationStatus(DaemonRegister::kStatusUnknown);
         helper_.neverAnswer("checkDaemon");
       }},
      {"helper that never answers the start",
       [&] {
         helper_.setAuthorizationStatus(DaemonRegister::kStatusInstalled);
         helper_.neverAnswer("checkAndLoad");
       }},
      {"a status the helper client never has", [&] { helper_.setAuthorizationStatus(7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t alertsBefore = alerts().size();
    c.arrange();
    click();
    // One "begin checkDaemon" line is logged per attempt, and earlier attempts each left one
    // result. The count reaching results().size() + 1 therefore means this attempt has begun.
    ASSERT_TRUE(
        drive([&] { return countLogLines("[DEBUG]: begin checkDaemon") == results().size() + 1; }));
    platform::mainQueue().runFor(50ms);
    // After 50 ms the attempt is still running: exactly one flow.
    EXPECT_EQ(1, flows_.load());

    ASSERT_TRUE(fireWatchdog());
    ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
    EXPECT_EQ(std::nullopt, results().back());
    const auto shown = alerts();
    ASSERT_GE(shown.size(), alertsBefore + 1);
    // The last alert is the connect timeout, whatever the case.
    EXPECT_EQ(connect_texts::kConnectTimeout, shown.back().message);
    // The watchdog stops whatever may be up.
    ASSERT_TRUE(drive([&] { return connection_->pendingWorkCount() == 0; }));
    // The watchdog sends the two tunnel stops even though nothing was started.
    EXPECT_THAT(daemonMethods(), ElementsAre("StopTun2socks", "StopSS"));
    daemon_.clearCalls();
  }
  // No case led to an install.
  EXPECT_EQ(0, helper_.count("registerDaemon"));
}

TEST_F(DaemonManagerTest, AHelperAnswerStillOnItsWayIsPendingWork) {
  struct Case {
    const char* command;
    std::int32_t status;
  };
  for (const Case& c : {Case{"checkDaemon", DaemonRegister::kStatusUnknown},
                        Case{"checkAndLoad", DaemonRegister::kStatusInstalled}}) {
    SCOPED_TRACE(c.command);
    helper_.setAuthorizationStatus(c.status);
    // The helper keeps the command's reply back until it is released.
    helper_.hold(c.command);
    const int callsBefore = helper_.count(c.command);
    click();
    // Waits until the held command was sent.
    ASSERT_TRUE(drive([&] { return helper_.count(c.command) == callsBefore + 1; }));
    ASSERT_TRUE(fireWatchdog());
    ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
    ASSERT_TRUE(drive([&] { return connection_->pendingWorkCount() == 0; }));
    // The reply will reach the daemon manager: its owner must wait for it.
    EXPECT_GT(daemonManager_->pendingWorkCount(), 0);
    helper_.release(c.command);
    // Once the reply arrives, the pending count drops back to zero.
    ASSERT_TRUE(drive([&] { return daemonManager_->pendingWorkCount() == 0; }));
  }

  helper_.hold("checkDaemon");
  // checkAuth runs outside any attempt. Its held check also counts as pending work.
  daemonManager_->checkAuth();
  // The second call in all, because the loop's first case made one.
  ASSERT_TRUE(helper_.waitForCalls("checkDaemon", 2));
  EXPECT_GT(daemonManager_->pendingWorkCount(), 0);
  helper_.release("checkDaemon");
  // The launch check completes once the answer arrives.
  ASSERT_TRUE(eventually([&] { return countLogLines("[LOG]: launch daemon ok") == 1; }));
  ASSERT_TRUE(drive([&] { return daemonManager_->pendingWorkCount() == 0; }));
}

TEST_F(DaemonManagerTest, AnAttemptThatEndedShowsNoInstallPrompt) {
  // A version answer that comes after the watchdog.
  helper_.setAuthorizationStatus(DaemonRegister::kStatusUnknown);
  // A refused version that would otherwise lead to an install prompt.
  helper_.script("checkDaemon", std::string(" 1024"));
  helper_.hold("checkDaemon");
  click();
  ASSERT_TRUE(drive([&] { return helper_.count("checkDaemon") == 1; }));
  ASSERT_TRUE(fireWatchdog());
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));
  helper_.release("checkDaemon");
  // Delivers any queued helper replies before the checks below.
  helper_.flush();
  ASSERT_TRUE(drive([&] { return daemonManager_->pendingWorkCount() == 0; }));
  // The answer still tells what the helper is.
  EXPECT_EQ(DaemonRegister::kStatusNeedsInstall, helper_.authorizationStatus());

  // A check that begins once its attempt was superseded.
  auto ended = daemonManager_->checkDaemon(manager_->currentLine(), "superseded");
  const auto result = ended.wait(10s);
  ASSERT_TRUE(result);
  // The check ends with kTimeout and starts nothing.
  EXPECT_EQ(DaemonManager::kTimeout, result->message);
  ASSERT_TRUE(drive([&] { return daemonManager_->pendingWorkCount() == 0; }));

  platform::mainQueue().runFor(100ms);
  // Neither the late answer nor the superseded check showed a prompt or installed.
  EXPECT_EQ(0u, presenter_.count(std::string(DaemonManager::kInstallPromptTitle)));
  EXPECT_EQ(0, helper_.count("registerDaemon"));
}

// The alert says what the helper said (without its debug text): a port
// held by another program is not cured by relaunching.
TEST_F(DaemonManagerTest, AFailedDaemonStartShowsTheHelpersReason) {
  helper_.setAuthorizationStatus(DaemonRegister::kStatusInstalled);
  // A failed start reply of several lines: a first line, the reason, and debug lines after "Debug
  // Info:".
  const std::string answer =
      "run goServer failed:\nrun service failed: port 50051 is held by pid 77 (/usr/bin/nc, "
      "uid 1001) \nDebug Info:\nDebug Info: \n1001 77 1 nc\n***********************\nNone\n";
  helper_.script("checkAndLoad", answer);
  helper_.script("debugInfo", std::string("Debug Info: daemon gone"));
  click();
  ASSERT_TRUE(driveToStatus(qv_ConnectStatus::qv_off));

  EXPECT_THAT(alertTitles(), ElementsAre("Connect Failed"));
  // The alert is kHelpToolError followed by the reason line, without its first line, its trailing
  // space or the debug lines.
  EXPECT_EQ(std::string(DaemonManager::kHelpToolError) +
                "\nrun service failed: port 50051 is held by pid 77 (/usr/bin/nc, uid 1001)",
            alerts().at(0).message);
  // The log keeps the reply's first line.
  EXPECT_EQ(1u, countLogLines("[ERROR]: connecting service error: run goServer failed:"));
  // After the failure the helper is asked for debug info, and its answer is logged.
  ASSERT_TRUE(helper_.waitForCalls("debugInfo", 1));
  ASSERT_TRUE(eventually([&] { return countLogLines("[DEBUG]: Debug Info: daemon gone") == 1; }));
  // No daemon request is made when the daemon did not start.
  EXPECT_TRUE(daemonMethods().empty());
}

TEST_F(DaemonManagerTest, AStartedDaemonIsReachedOnAFreshChannel) {
  const auto before = accel_->client();
  ASSERT_TRUE(connectAndWait());
  // The connect replaces the accel client, so the started daemon is reached through a new channel.
  EXPECT_NE(before, accel_->client());
  EXPECT_EQ(1u, countLogLines("[LOG]: connecting service ok"));
}

// ---- Launch check ---------------------------------------------------------------------

TEST_F(DaemonManagerTest, TheLaunchCheckDeletesTheLastRoutesAndStartsTheDaemon) {
  struct Case {
    const char* name;
    std::optional<platform::Value> stored;
    std::vector<std::string> deleted;
    std::optional<std::string> loadReply;
    const char* logged;
  };
  // Stored routes are deleted as stored. A stored string instead of an array is not used as a
  // route list, and this case also fails the daemon load.
  const std::vector<Case> cases = {
      {"stored routes",
       platform::Value(platform::Value::Array{"10.9.0.0/16", "fd00:9::/64"}),
       {"10.9.0.0/16", "fd00:9::/64"},
       std::nullopt,
       "[LOG]: launch service ok"},
      {"nothing usable stored",
       platform::Value("10.9.0.0/16"),
       {""},
       std::string("no \"daemon\""),
       "[ERROR]: launch service error: Optional(\"no \\\"daemon\\\"\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases store a value, so the dereference is defined.
    defaults_.set(AccelCalls::kLastExcludeArrayKey, *c.stored);
    helper_.script("checkAndLoad", c.loadReply);
    // The deletion's answer, a printed empty list over two lines.
    helper_.script("deleteRoutes", std::string("(\n)"));
    helper_.setAuthorizationStatus(DaemonRegister::kStatusUnknown);
    // An accepted version, so the launch check goes on to delete routes and load the daemon.
    helper_.script("checkDaemon", std::string("1024"));
    daemonManager_->checkAuth();
    ASSERT_TRUE(eventually([&] { return countLogLines(c.logged) == 1; }));
    EXPECT_EQ(DaemonRegister::kStatusInstalled, helper_.authorizationStatus());
    // Checks the routes passed in the latest deletion.
    EXPECT_EQ(c.deleted, helper_.deletedRoutes().back());
  }
  EXPECT_EQ(2u, countLogLines("[LOG]: launch check daemon"));
  // "launch daemon ok" is logged in both cases, including the one whose load reply was an error.
  EXPECT_EQ(2u, countLogLines("[LOG]: launch daemon ok"));
  // The helper's answer to the deletion (a printed list over lines).
  EXPECT_EQ(2u, countLogLines("[DEBUG]: ("));
}

TEST_F(DaemonManagerTest, TheLaunchCheckOfAnOutdatedHelperOnlyAsksForAnInstall) {
  // No answer and a refused version both only mark the helper as needing an install.
  daemonManager_->handleLaunchDaemonCheck(std::nullopt);
  daemonManager_->handleLaunchDaemonCheck(std::string("1023"));
  EXPECT_EQ(DaemonRegister::kStatusNeedsInstall, helper_.authorizationStatus());
  EXPECT_EQ(1u, countLogLines("[LOG]: launch need authorization: launch debugInfo is nil"));
  EXPECT_EQ(1u, countLogLines("[LOG]: launch need authorization: 1023"));
  // The helper gets no call of any kind.
  EXPECT_TRUE(helper_.calls().empty());
}

// ---- Network reset ------------------------------------------------------------------------

TEST_F(DaemonManagerTest, TheNetworkResetStopsAConnectedTunnelThenClearsTheDaemon) {
  ASSERT_TRUE(connectAndWait());
  const std::size_t postsBefore = statuses().size();
  platform::Promise<ResultData> reset;
  // resetNetwork returns its result directly, so it runs on the global queue while the test drives
  // the main queue.
  platform::globalQueue().async([&] { reset.resolve(daemonManager_->resetNetwork()); });
  // Waits for the reset result and exactly one more status post.
  ASSERT_TRUE(drive([&] { return reset.isSettled() && statuses().size() == postsBefore + 1; }));

  EXPECT_TRUE(reset.wait(0s)->isSuccess);
  // The clear is run through the helper with the daemon path shown.
  EXPECT_THAT(helper_.commands(), ElementsAre("'/opt/Vandrel App/Vandrel-server-daemon' -clear"));
  EXPECT_EQ(qv_ConnectStatus::qv_off, connection_->qv_connectStatus());
  EXPECT_EQ(qv_ConnectStatus::qv_off, connection_->lastConnectStatus());
  EXPECT_EQ(qv_ConnectStatus::qv_off, statuses().back());
  EXPECT_TRUE(nothingRunning());
}

TEST_F(DaemonManagerTest, ANetworkResetWhoseStopIsUnderWayIsPendingWork) {
  ASSERT_TRUE(connectAndWait());
  // The daemon's stop fails: the helper's forced restart ends the stop.
  daemon_.script("StopTun2socks", DaemonReply::fail("stuck"), 1);
  // Holds the restart's reply, so the reset settles first.
  helper_.hold("reloadAndClear");
  platform::Promise<ResultData> reset;
  platform::globalQueue().async([&] { reset.resolve(daemonManager_->resetNetwork()); });
  ASSERT_TRUE(drive([&] { return reset.isSettled(); }));
  ASSERT_EQ(1, helper_.count("reloadAndClear"));
  // The restart's answer will reach the daemon manager: its owner must wait.
  EXPECT_GT(daemonManager_->pendingWorkCount(), 0);
  helper_.release("reloadAndClear");
  // Once released, the reply drains the pending work and the status ends off.
  ASSERT_TRUE(drive([&] {
    return daemonManager_->pendingWorkCount() == 0 &&
           connection_->qv_connectStatus() == qv_ConnectStatus::qv_off;
  }));
}

TEST_F(DaemonManagerTest, TheNetworkResetReportsWhatKeptItFromClearing) {
  struct Case {
    std::optional<std::string> path;
    CommandResult reply;
    const char* message;
  };
  // The helper cannot clear either: its reason, without its debug text.
  helper_.script("reloadAndClear",
                 std::string("run goServer failed:\n-clear failed (exit status 1): the route "
                             "10.9.0.1/32 is still there \nDebug Info:\nprocesses"));
  // With no service path, the reset fails with a fixed message. With a path and a failing local
  // clear, it reports the helper's reason prefixed with "Reset Network: ".
  for (const Case& c :
       {Case{std::nullopt, {0, "None"}, "goService Path is nil"},
        Case{"/opt/d", {1, "None"},
             "Reset Network: run goServer failed:\n-clear failed (exit status 1): the route "
             "10.9.0.1/32 is still there"}}) {
    SCOPED_TRACE(c.message);
    helper_.setGoServicePath(c.path);
    helper_.setCommandResult(c.reply);
    platform::Promise<ResultData> reset;
    platform::globalQueue().async([&] { reset.resolve(daemonManager_->resetNetwork()); });
    const auto result = reset.wait(10s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->isSuccess);
    EXPECT_EQ(c.message, result->message);
    // The first line of the logged message.
    const std::string message = c.message;
    // Only the first line of a message of several lines is matched in the log.
    EXPECT_EQ(1u, countLogLines("[ERROR]: " + message.substr(0, message.find('\n'))));
  }
  // Not connected: nothing is stopped.
  EXPECT_TRUE(daemonMethods().empty());
  // The clear in this process, refused before the helper was asked.
  EXPECT_EQ(1u, countLogLines("[ERROR]: Reset Network: ("));
}

// Run as the user the clear refuses (the tunnel and routes are root's); the
// helper's forced restart clears as root, and the reset has done its job.
TEST_F(DaemonManagerTest, AClearRefusedToTheUserIsDoneByTheHelper) {
  // The local clear fails with exit status 1, so the reset goes on to the helper.
  helper_.setCommandResult({1, "the clear needs root"});
  platform::Promise<ResultData> reset;
  platform::globalQueue().async([&] { reset.resolve(daemonManager_->resetNetwork()); });
  const auto result = reset.wait(10s);
  ASSERT_TRUE(result);
  // Success once the helper's restart has cleared.
  EXPECT_TRUE(result->isSuccess) << result->message;
  EXPECT_EQ(1, helper_.count("reloadAndClear"));
  EXPECT_EQ(1u, countLogLines("[LOG]: Reset Network: cleared through the helper"));
}
}  // namespace
}  // namespace vandrel::connection
