// The connect pipeline of the connection manager driven as the main window
// drives it: the region ban, the terms, the account and catalogue steps,
// the watchdog and its race with the result, the cancel, the reconnect
// after a line change, the disconnect's failure and the alert texts.

#include <filesystem>
#include <fstream>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/connection_port_impl.h"
#include "proto/accel.pb.h"
#include "tests/connection/connect_fixture.h"

namespace vandrel::connection {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
namespace texts = connect_texts;
using qv = core::qv_ConnectStatus;

class ConnectPipelineTest : public ConnectTest {
 protected:
  // The daemon's stop calls, each with whether it said that a line follows.
  std::vector<std::string> stops() {
    std::vector<std::string> stops;
    for (const auto& call : daemon_.calls()) {
      bool follows = false;
      if (call.method == "StopTun2socks") {
        follows = call.request<accel::StopTun2socksReq>().linefollows();
      } else if (call.method == "StopSS") {
        follows = call.request<accel::StopSSReq>().linefollows();
      } else if (call.method == "StopHttpProxy") {
        follows = call.request<accel::StopHttpProxyReq>().linefollows();
      } else if (call.method == "StopSystemProxy") {
        follows = call.request<accel::StopSystemProxyReq>().linefollows();
      } else {
        continue;
      }
      stops.push_back(call.method + (follows ? ", the line following" : ""));
    }
    return stops;
  }
  std::vector<std::string> startCalls() {
    std::vector<std::string> starts;
    for (const auto& method : daemonMethods()) {
      if (method.rfind("Start", 0) == 0 || method == "SetSystemProxy") starts.push_back(method);
    }
    return starts;
  }
};

// ---- Steps before the session ----------------------------------------------------

TEST_F(ConnectPipelineTest, ABannedRegionShowsOnlyItsOwnAlert) {
  session_->setIsForbiddenArea(true);
  click();
  ASSERT_TRUE(driveToStatus(qv::qv_off));

  const auto shown = alerts();
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("Attention", shown[0].title);
  EXPECT_EQ(texts::kForbiddenMessage, shown[0].message);
  EXPECT_EQ("OK", shown[0].button1);
  EXPECT_EQ(std::nullopt, shown[0].button2);
  ASSERT_TRUE(results().back());
  EXPECT_EQ("ok", results().back()->message);
  EXPECT_FALSE(results().back()->isSuccess);
  EXPECT_THAT(statuses(), ElementsAre(qv::qv_connecting, qv::qv_off));
  EXPECT_EQ(1u, countLogLines("[DEBUG]: BREAK Forbidden Region"));
  EXPECT_EQ(1u, countLogLines("[LOG]: connect failed"));
  EXPECT_TRUE(helper_.calls().empty());
}

// Clearing the stored agreement makes the connect ask for the terms, and the first button answers
// Accept.
TEST_F(ConnectPipelineTest, AcceptingTheTermsStoresThemAndConnectsAgain) {
  ASSERT_TRUE(staticData_->setIsAgreeTerms(false).ok());
  presenter_.answer("Terms Of Service", kAlertFirstButtonReturn);
  // The user reads until the attempt that asked has ended.
  presenter_.setBeforeAnswer([&] { EXPECT_TRUE(eventually([&] { return flows_.load() == 0; })); });
  // With followClicks_ set, the click that the accepted terms ask for is carried out and its time
  // kept in clickTimes_, so the test first waits for that one click and then for the connected
  // status.
  followClicks_ = true;
  click();
  ASSERT_TRUE(drive([&] { return clickTimes_.size() == 1; }));
  ASSERT_TRUE(driveToStatus(qv::qv_on));

  const auto terms = alerts().at(0);
  EXPECT_EQ(texts::kTermsMessage, terms.message);
  EXPECT_EQ("Accept", terms.button1);
  EXPECT_EQ("Detail", terms.button2);
  // The acceptance must hold both in the model and in the defaults file that getBool reads.
  EXPECT_TRUE(staticData_->isAgreeTerms());
  EXPECT_EQ(true, defaults_.getBool(core::kStaticModelTermsKey));
  EXPECT_THAT(alertTitles(), ElementsAre("Terms Of Service"));
}

// A user who accepts the terms at once, as the alert shows: the attempt
// that asked has already ended, so the Accept's click connects and cancels
// nothing.
TEST_F(ConnectPipelineTest, TermsAcceptedAsTheyShowConnect) {
  // Same setup as the test above, but with no wait before the answer, so Accept comes while the
  // asking attempt may still be running.
  ASSERT_TRUE(staticData_->setIsAgreeTerms(false).ok());
  presenter_.answer("Terms Of Service", kAlertFirstButtonReturn);
  std::optional<qv> shownAt;
  // Records the status at the moment the terms alert is answered, for the check below.
  presenter_.setBeforeAnswer([&] { shownAt = connection_->qv_connectStatus(); });
  followClicks_ = true;
  click();
  ASSERT_TRUE(drive([&] { return clickTimes_.size() == 1; }));
  ASSERT_TRUE(driveToStatus(qv::qv_on));

  EXPECT_EQ(qv::qv_off, shownAt) << "the asking attempt still under way as the terms showed";
  // An empty list of stops shows that the Accept's connect cancelled nothing through a disconnect.
  EXPECT_THAT(stops(), ElementsAre());
  EXPECT_EQ(0u, countLogLines("[DEBUG]: will disconnect"));
  EXPECT_THAT(alertTitles(), ElementsAre("Terms Of Service"));
}

// Terms accepted while the settings cannot be written: the acceptance is
// said as not saved, with why, and holds for this run; the connect it asked
// for goes on.
TEST_F(ConnectPipelineTest, AcceptedTermsThatCannotBeStoredAreSaidAndStillConnect) {
  ASSERT_TRUE(staticData_->setIsAgreeTerms(false).ok());
  // Moves the defaults folder aside and puts a plain file at its path, so writing the defaults
  // fails with "Not a directory"; the last two lines put the folder back.
  const std::filesystem::path folder = defaults_.path().parent_path();
  const std::filesystem::path away = folder.string() + ".away";
  std::filesystem::rename(folder, away);
  std::ofstream(folder) << "not a folder";
  presenter_.answer("Terms Of Service", kAlertFirstButtonReturn);
  // The terms are read until the attempt that asked has ended; the notice
  // comes as the next attempt begins.
  bool terms = true;
  presenter_.setBeforeAnswer([&] {
    if (std::exchange(terms, false)) {
      EXPECT_TRUE(eventually([&] { return flows_.load() == 0; }));
    }
  });
  followClicks_ = true;
  // Output on stderr during the connect is captured and then discarded.
  testing::internal::CaptureStderr();
  click();
  ASSERT_TRUE(drive([&] { return clickTimes_.size() == 1; }));
  ASSERT_TRUE(driveToStatus(qv::qv_on));
  (void)testing::internal::GetCapturedStderr();

  EXPECT_THAT(alertTitles(), ElementsAre("Terms Of Service", "Notice"));
  // The notice carries the failing folder path and the system's reason inside the not-saved text.
  EXPECT_EQ(alerts().at(1), settingNotSavedNotice("cannot create the folder " + folder.string() +
                                                  ": Not a directory"));
  // In memory the terms count as accepted, while the file still reads false because the write
  // failed.
  EXPECT_TRUE(staticData_->isAgreeTerms());
  EXPECT_EQ(false, defaults_.getBool(core::kStaticModelTermsKey)) << "what the file holds";
  std::filesystem::remove(folder);
  std::filesystem::rename(away, folder);
}

TEST_F(ConnectPipelineTest, TheTermsDetailOpensTheTermsPage) {
  ASSERT_TRUE(staticData_->setIsAgreeTerms(false).ok());
  // The second button is Detail, which opens the terms page and leaves the terms unaccepted.
  presenter_.answer("Terms Of Service", kAlertSecondButtonReturn);
  click();
  ASSERT_TRUE(driveToStatus(qv::qv_off));
  // The link is awaited with drive rather than checked at once; no follow-up click is made, so
  // clickTimes_ stays empty.
  ASSERT_TRUE(drive([&] { return road_->links().size() == 1; }));
  EXPECT_EQ(core::termsURL(), road_->links().at(0));
  EXPECT_FALSE(staticData_->isAgreeTerms());
  EXPECT_TRUE(clickTimes_.empty());
}

TEST_F(ConnectPipelineTest, AFailedSignInEndsTheConnectWithItsOwnResult) {
  // Two ways to be signed out: a user id of -1 and no user record at all; both must give the
  // please-login result.
  for (const bool unregistered : {false, true}) {
    SCOPED_TRACE(unregistered ? "user_id -1" : "no user record");
    if (unregistered) {
      signIn(-1, std::nullopt, false);
    } else {
      session_->setModel(std::nullopt);
    }
    // road_'s drop count is taken before each case, because each failed sign-in must add exactly
    // one.
    const int dropsBefore = road_->drops();
    click();
    ASSERT_TRUE(driveToStatus(qv::qv_off));
    ASSERT_TRUE(results().back());
    EXPECT_EQ(core::kPleaseLoginMessage, results().back()->message);
    EXPECT_EQ(dropsBefore + 1, road_->drops());
    EXPECT_EQ(core::kPleaseLoginMessage, alerts().back().message);
    EXPECT_EQ("Connect Failed", alerts().back().title);
  }
  // Neither case got as far as asking for a session.
  EXPECT_TRUE(standin_->requestsTo(kSessionPath).empty());
}

TEST_F(ConnectPipelineTest, ASignInAgainWaitsForTheUserRecordBeforeTheSession) {
  // Signed out but with a saved account: the connect signs in again, and
  // the user record it needs for the session arrives only later.
  session_->setModel(std::nullopt);
  session_->saveAccount("kim@example.com", "secret", "", core::LoginAuthType::username);
  standin_->replyTo("/api/1/login",
                    test_support::ScriptedReply{200, {{"Set-Cookie", "ABS_KRLWIFISS=tok; Path=/"}}, kOkReply});
  standin_->replyTo("/api/1/ip", 200, kOkReply);
  standin_->replyTo("/api/1/app/links", 200, kOkReply);
  // The user record with user_id 77 comes 300 ms late, so the session step must wait for it; one
  // session request and no please-login error in the log show that it did.
  standin_->replyTo(
      "/api/1/user/misc-info",
      test_support::ScriptedReply{
          200, {},
          R"({"status":"ok","code":0,"remaining_days":3,"expired":false,"expire_at_time":1,)"
          R"("user_id":77,"password_setup":true,"ads_free":false,"remaining_seconds":1})",
          std::chrono::milliseconds(300)});

  ASSERT_TRUE(connectAndWait());
  EXPECT_TRUE(session_->model().has_value());
  EXPECT_EQ(1u, standin_->requestsTo(kSessionPath).size());
  EXPECT_EQ(0u, countLogLines("[ERROR]: Please Login your account before connect."));
}

TEST_F(ConnectPipelineTest, AnExpiredAccountOnAPickedLineIsAskedToUpgrade) {
  // An expired account with automatic selection off is connecting on a line the user picked.
  signIn(77, "Kim", /*expired=*/true);
  ASSERT_TRUE(manager_->setIsAutoSelect(false).ok());
  // The second button, Not Now, is the one answered.
  presenter_.answer("Upgrade Required", kAlertSecondButtonReturn);
  click();
  ASSERT_TRUE(driveToStatus(qv::qv_off));

  const auto shown = alerts();
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ(texts::kUpgradeMessage, shown[0].message);
  EXPECT_EQ("Upgrade", shown[0].button1);
  EXPECT_EQ("Not Now", shown[0].button2);
  // The refused connect is dropped once through road_.
  EXPECT_EQ(1, road_->drops());
  EXPECT_EQ(1u, countLogLines("[DEBUG]: Break: expired choose VIP line"));
  // "Not Now" chose Smart Location.
  EXPECT_EQ("Smart Location", manager_->currentRegion().name);
  EXPECT_TRUE(manager_->isAutoSelect());
  EXPECT_TRUE(standin_->requestsTo(kSessionPath).empty());
}

TEST_F(ConnectPipelineTest, AnExpiredAccountOnSmartLocationConnectsOnAFreeLine) {
  signIn(77, "Kim", /*expired=*/true);
  // With Smart Location and an expired account, the session comes from the free-line path, and no
  // alert is shown.
  standin_->replyTo("/api/2/line/connectfree", 200, sessionReply());
  ASSERT_TRUE(connectAndWait());
  EXPECT_EQ(1u, standin_->requestsTo("/api/2/line/connectfree").size());
  EXPECT_TRUE(alerts().empty());
}

// Starts with no catalogue loaded, so each connect must fetch the region list itself before the
// session step.
class ConnectWithoutCatalogueTest : public ConnectPipelineTest {
 protected:
  ConnectWithoutCatalogueTest() { catalogueAtStart_ = false; }
};

TEST_F(ConnectWithoutCatalogueTest, AFailedCatalogueFetchEndsTheConnect) {
  struct Case {
    int status;
    std::string reply;
    std::string message;
  };
  // An HTTP 500 with an empty body gives the server-error text; a 200 whose body says fail with
  // code 40007 gives the foreign-account text.
  for (const Case& c : {Case{500, "", std::string(texts::kServerError)},
                        Case{200, R"({"status":"fail","code":40007,"error":"foreign"})",
                             std::string(core::kForeignAccountMessage)}}) {
    SCOPED_TRACE(c.status);
    standin_->replyTo(std::string(kRegionListPath), c.status, c.reply);
    const std::size_t fetches = standin_->requestsTo(std::string(kRegionListPath)).size();
    click();
    ASSERT_TRUE(driveToStatus(qv::qv_off));
    // Each attempt adds exactly one fetch of the region list.
    EXPECT_EQ(fetches + 1, standin_->requestsTo(std::string(kRegionListPath)).size());
    EXPECT_EQ(c.message, alerts().back().message);
  }
  // The server-error line is logged once, only for the 500 case.
  EXPECT_EQ(1u, countLogLines("[ERROR]: get server error, please try again later."));
  EXPECT_TRUE(standin_->requestsTo(kSessionPath).empty());
}

TEST_F(ConnectWithoutCatalogueTest, ACatalogueWithNeitherListIsNotFetchedAgain) {
  // A reply with status ok but neither list still counts as a loaded catalogue, so the connect
  // reuses it and the single fetch stays the one loadCatalogue made.
  standin_->replyTo(std::string(kRegionListPath), 200, R"({"status":"ok","code":0})");
  loadCatalogue();
  ASSERT_TRUE(manager_->model());
  ASSERT_TRUE(connectAndWait());
  EXPECT_EQ(1u, standin_->requestsTo(std::string(kRegionListPath)).size());
}

// ---- Watchdog -----------------------------------------------------------------------

TEST_F(ConnectPipelineTest, TheWatchdogEndsASlowConnectAndTheLateResultIsDropped) {
  // The session reply is delayed by 300 ms, so the watchdog fires while it is still on its way.
  ScriptedReply slow;
  slow.body = sessionReply();
  slow.delay = 300ms;
  standin_->replyTo(kSessionPath, slow);
  click();
  ASSERT_TRUE(drive([&] { return standin_->requestsTo(kSessionPath).size() == 1; }));
  ASSERT_TRUE(fireWatchdog());

  EXPECT_EQ(qv::qv_off, connection_->qv_connectStatus());
  // Firing sets the current attempt's id to kTimeoutConnectId, so the late result matches no
  // attempt and is dropped.
  EXPECT_EQ(qv_ConnectionManager::kTimeoutConnectId, connection_->currentConnectId());
  ASSERT_TRUE(drive([&] { return flows_.load() == 0 && connection_->pendingWorkCount() == 0; }));
  // A null last result means the attempt itself produced none; the time-out alert is the only word
  // said.
  EXPECT_EQ(std::nullopt, results().back());
  EXPECT_THAT(alertTitles(), ElementsAre("Connect Failed"));
  EXPECT_EQ(texts::kConnectTimeout, alerts().at(0).message);
  EXPECT_THAT(statuses(), ElementsAre(qv::qv_connecting, qv::qv_off));
  EXPECT_EQ(1u, countLogLines("[ERROR]: 连接超时，请再次尝试"));
  EXPECT_EQ(1u, countLogLines("[LOG]: connect failed: 连接超时，请再次尝试"));
  // The watchdog's stop ran; the late session never reached the daemon.
  EXPECT_THAT(daemonMethods(), ElementsAre("StopTun2socks", "StopSS"));
  EXPECT_EQ(0, helper_.count("checkAndLoad"));
}

TEST_F(ConnectPipelineTest, ALateSessionOfATimedOutAttemptLeavesTheLineTheUserChose) {
  // A held reply comes only when the test calls release, which it does after the time-out and the
  // user's new choice.
  ScriptedReply late;
  late.body = sessionReply();
  late.held = true;
  standin_->replyTo(kSessionPath, late);
  click();
  ASSERT_TRUE(drive([&] { return standin_->requestsTo(kSessionPath).size() == 1; }));
  ASSERT_TRUE(fireWatchdog());
  ASSERT_EQ(qv::qv_off, connection_->qv_connectStatus());
  // After the time-out the user picks another line; the old session comes.
  const auto picked = modelLine(12);
  ASSERT_NE(picked, nullptr);
  manager_->setCurrentLine(picked);
  standin_->release();
  ASSERT_TRUE(drive([&] { return flows_.load() == 0 && connection_->pendingWorkCount() == 0; }));

  EXPECT_EQ(12, manager_->currentLine()->id());
  EXPECT_EQ(12, core::loadModel<LineItem>(kCurrentLineCacheEntry)->id());
  // Nor is the dropped session written into its catalogue line.
  EXPECT_NE(std::optional<std::string>("bs-1"), modelLine(11)->fields().boostSession);
  EXPECT_NE(std::optional<std::string>("pw"), modelLine(11)->fields().password);
  EXPECT_EQ(std::nullopt, results().back());
}

TEST_F(ConnectPipelineTest, TheWatchdogFirstAppliesTheTimeoutAndTheHelpersLateAnswerNothing) {
  // Holding checkAndLoad leaves the pipeline waiting on the helper while the watchdog fires.
  helper_.hold("checkAndLoad");
  click();
  ASSERT_TRUE(drive([&] { return helper_.count("checkAndLoad") == 1; }));
  ASSERT_TRUE(fireWatchdog());
  ASSERT_TRUE(drive([&] { return flows_.load() == 0; }));
  EXPECT_EQ(std::nullopt, results().back());

  // Releasing the helper after the time-out lets its answer come back; the extra run of the main
  // queue gives any late work time to show itself, yet there is one alert, no start call and no
  // change of status.
  helper_.release("checkAndLoad");
  helper_.flush();
  ASSERT_TRUE(drive([&] { return connection_->pendingWorkCount() == 0; }));
  platform::mainQueue().runFor(100ms);
  EXPECT_THAT(alertTitles(), ElementsAre("Connect Failed"));
  EXPECT_EQ(qv::qv_off, connection_->qv_connectStatus());
  EXPECT_THAT(statuses(), ElementsAre(qv::qv_connecting, qv::qv_off));
  EXPECT_TRUE(startCalls().empty());
}

TEST_F(ConnectPipelineTest, AResultClaimedFirstLeavesTheWatchdogNothingToApply) {
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false, proceed = false;
  // Blocks the pipeline thread once it has its result, until the test sets proceed; the wait is
  // capped at 20 s.
  afterPipeline_ = [&] {
    std::unique_lock lock(mutex);
    reached = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return proceed; });
  };
  click();
  ASSERT_TRUE(drive([&] {
    std::lock_guard lock(mutex);
    return reached;
  }));
  // The pipeline has its result; the status is still "connecting".
  EXPECT_EQ(qv::qv_connecting, connection_->qv_connectStatus());
  // The watchdog fires inside that window, after the result exists but before it is applied.
  ASSERT_TRUE(fireWatchdog());
  {
    std::lock_guard lock(mutex);
    proceed = true;
  }
  cv.notify_all();
  // The result was claimed first, so the connect still completes with no alert, though the attempt
  // id is renamed.
  ASSERT_TRUE(driveToStatus(qv::qv_on));
  ASSERT_TRUE(drive([&] { return connection_->pendingWorkCount() == 0; }));

  EXPECT_TRUE(alertTitles().empty());
  EXPECT_THAT(statuses(), ElementsAre(qv::qv_connecting, qv::qv_on));
  EXPECT_EQ(qv_ConnectionManager::kTimeoutConnectId, connection_->currentConnectId());
  EXPECT_THAT(daemonMethods(), ElementsAre("StartSS", "StartTun2socks"));
}

TEST_F(ConnectPipelineTest, AWatchdogAfterAFinishedConnectOnlyRenamesTheAttempt) {
  // With the connect already finished, firing the watchdog only changes the attempt id; the
  // status, alerts and daemon calls stay as they were.
  ASSERT_TRUE(connectAndWait());
  ASSERT_TRUE(fireWatchdog());
  platform::mainQueue().runFor(50ms);
  EXPECT_EQ(qv::qv_on, connection_->qv_connectStatus());
  EXPECT_EQ(qv_ConnectionManager::kTimeoutConnectId, connection_->currentConnectId());
  EXPECT_TRUE(alertTitles().empty());
  EXPECT_THAT(daemonMethods(), ElementsAre("StartSS", "StartTun2socks"));
}

// ---- Cancel, disconnect, reconnect ------------------------------------------------------

TEST_F(ConnectPipelineTest, ACancelWhileConnectingStopsAndTheAttemptIsDropped) {
  // Holding checkAndLoad keeps the first attempt in the connecting state for the cancel below.
  helper_.hold("checkAndLoad");
  click();
  ASSERT_TRUE(drive([&] { return helper_.count("checkAndLoad") == 1; }));
  click();  // the button ignores a click while connecting
  platform::mainQueue().runFor(20ms);
  EXPECT_EQ(qv::qv_connecting, connection_->qv_connectStatus());

  startConnectFlow();  // the notification does not
  ASSERT_TRUE(driveToStatus(qv::qv_off));
  helper_.release("checkAndLoad");
  helper_.flush();
  platform::mainQueue().runFor(100ms);

  // The cancelled attempt produces no result once the helper answers late, and the stop shows no
  // alert.
  EXPECT_EQ(std::nullopt, results().back());
  EXPECT_THAT(statuses(), ElementsAre(qv::qv_connecting, qv::qv_disconnecting, qv::qv_off));
  EXPECT_THAT(daemonMethods(), ElementsAre("StopTun2socks", "StopSS"));
  EXPECT_TRUE(alertTitles().empty());
  EXPECT_EQ(1u, countLogLines("[LOG]: disconnect success"));
  // The session's release goes out on its own: it reaches the service some
  // time after the status is off.
  EXPECT_TRUE(standin_->waitForRequest("/api/2/line/disconnect/11", 10s));
  EXPECT_EQ(1u, standin_->requestsTo("/api/2/line/disconnect/11").size());
}

TEST_F(ConnectPipelineTest, TheDisconnectReleasesTheSessionTheConnectObtained) {
  // A fetch just before the click starts a ping cycle; its figures land
  // while the tunnel starts, and the new catalogue has no Smart Location,
  // so the restore makes the automatic line current.
  standin_->replyTo(
      std::string(kRegionListPath), 200,
      R"({"status":"ok","code":0,"regions":[{"code":"jp","name":"Japan","icon":"jp.png","lines":[)"
      R"({"id":11,"name":"Tokyo 1","location":"Tokyo","ipaddr":"127.0.0.1"}]},)"
      R"({"code":"us","name":"USA","icon":"us.png","lines":[)"
      R"({"id":21,"name":"Los Angeles","location":"LA","ipaddr":"127.0.0.3"}]}]})");
  // The fetch before the click starts the ping cycle whose figures completeCycle lands below.
  ASSERT_TRUE(fetch().isSuccess);
  helper_.hold("checkAndLoad");
  click();
  ASSERT_TRUE(drive([&] { return helper_.count("checkAndLoad") == 1; }));
  ASSERT_EQ(11, manager_->currentLine()->id());
  ASSERT_TRUE(completeCycle());
  ASSERT_EQ(1u, countLogLines("[DEBUG]: cache region miss, select default region"));
  // After the restore, the automatic line is current while the tunnel is still starting.
  ASSERT_EQ(LineItem::kAutomaticLineId, manager_->currentLine()->id());
  helper_.release("checkAndLoad");
  ASSERT_TRUE(driveToStatus(qv::qv_on));

  click();
  ASSERT_TRUE(driveToStatus(qv::qv_off));
  ASSERT_TRUE(standin_->waitForRequest("/api/2/line/disconnect/11", 10s));
  // The release must name the line and session the connect obtained, 11 and bs-1, not the line
  // made current later.
  const auto body = platform::parseJson(standin_->requestsTo("/api/2/line/disconnect/11")[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(11, body.value()["lineID"]);
  EXPECT_EQ("bs-1", body.value()["boostSession"]);
  EXPECT_TRUE(standin_->requestsTo("/api/2/line/disconnect/-999").empty());
  // The restore's choice stays for the next connect.
  EXPECT_EQ(LineItem::kAutomaticLineId, manager_->currentLine()->id());
}

TEST_F(ConnectPipelineTest, ALineChangeReconnectsOnceOneSecondAfterTheDisconnect) {
  ASSERT_TRUE(connectAndWait());
  // With this flag set, the widget's click disconnects and then connects again.
  connection_->setShouldConnectAfterDisconnect(true);
  followClicks_ = true;
  // Posts the widget's click notification, which the fixture handles as the main window does.
  notifications_.post(std::string(kWidgetConnectDidClickNotification));
  ASSERT_TRUE(drive([&] { return clickTimes_.size() == 2; }));
  ASSERT_TRUE(driveToStatus(qv::qv_on));
  platform::mainQueue().runFor(50ms);

  ASSERT_EQ(2u, clickTimes_.size());
  // The second click comes at least one second after the first.
  EXPECT_GE(clickTimes_[1] - clickTimes_[0], std::chrono::seconds(1));
  // The flag is used once and cleared.
  EXPECT_FALSE(connection_->shouldConnectAfterDisconnect());
  EXPECT_THAT(statuses(), ElementsAre(qv::qv_connecting, qv::qv_on, qv::qv_disconnecting,
                                      qv::qv_off, qv::qv_connecting, qv::qv_on));
}

// A change of line tells the daemon that the next line follows, so that
// the network stays on the daemon's endpoints in between; a plain
// disconnect does not.
TEST_F(ConnectPipelineTest, ALineChangeStopsWithTheNextLineFollowingAndADisconnectPlainly) {
  ASSERT_TRUE(connectAndWait());
  // Clearing the recorded calls leaves only the line change's own stops to check.
  daemon_.clearCalls();
  connection_->setShouldConnectAfterDisconnect(true);
  followClicks_ = true;
  notifications_.post(std::string(kWidgetConnectDidClickNotification));
  ASSERT_TRUE(drive([&] { return clickTimes_.size() == 2; }));
  ASSERT_TRUE(driveToStatus(qv::qv_on));
  EXPECT_THAT(stops(), ElementsAre("StopTun2socks, the line following",
                                   "StopSS, the line following"));

  daemon_.clearCalls();
  followClicks_ = false;
  click();
  ASSERT_TRUE(driveToStatus(qv::qv_off));
  EXPECT_THAT(stops(), ElementsAre("StopTun2socks", "StopSS"));
}

// The next line cannot start: what the last one left in place is stopped
// plainly, and the failure is told as for any connect.
TEST_F(ConnectPipelineTest, ALineChangeWhoseNextLineFailsPutsTheNetworkBack) {
  ASSERT_TRUE(connectAndWait());
  daemon_.clearCalls();
  // StartSS is made to fail with this message, so the next line cannot start after the stops that
  // said a line follows.
  daemon_.failWith("StartSS", "the line's server cannot be reached", 1);
  connection_->setShouldConnectAfterDisconnect(true);
  followClicks_ = true;
  notifications_.post(std::string(kWidgetConnectDidClickNotification));
  ASSERT_TRUE(drive([&] { return clickTimes_.size() == 2; }));
  ASSERT_TRUE(drive([&] { return !alertTitles().empty(); }));
  ASSERT_TRUE(driveToStatus(qv::qv_off));

  // Two stops say that a line follows, then the same two are repeated plainly once the start has
  // failed.
  EXPECT_THAT(stops(), ElementsAre("StopTun2socks, the line following",
                                   "StopSS, the line following", "StopTun2socks", "StopSS"));
  EXPECT_THAT(alertTitles(), ElementsAre("Connect Failed"));
  EXPECT_EQ("the line's server cannot be reached", alerts().at(0).message);
}

TEST_F(ConnectPipelineTest, AFailedDisconnectRestoresTheStatusWithItsAlert) {
  ASSERT_TRUE(connectAndWait());
  connection_->setShouldConnectAfterDisconnect(true);
  daemon_.clearCalls();
  // The tunnel stop fails, and the helper's forced restart is scripted to fail with its own
  // message, which the alert then shows.
  daemon_.failWith("StopTun2socks", "tun device busy", 1);
  helper_.script("reloadAndClear", std::string("could not restart the daemon"));
  click();
  ASSERT_TRUE(driveToStatus(qv::qv_on));

  EXPECT_THAT(daemonMethods(), ElementsAre("StopTun2socks"));  // no StopSS after a failure
  EXPECT_EQ(1, helper_.count("reloadAndClear"));
  EXPECT_THAT(alertTitles(), ElementsAre("Disconnect Failed"));
  EXPECT_EQ("could not restart the daemon", alerts().at(0).message);
  EXPECT_TRUE(connection_->shouldConnectAfterDisconnect());  // kept for the next one
  EXPECT_EQ(1u, countLogLines("[ERROR]: tun device busy"));

  // A forced restart that works is a successful stop.
  daemon_.failWith("StopTun2socks", "tun device busy", 1);
  // A null script lets reloadAndClear succeed, so the same failed stop ends with the status off.
  helper_.script("reloadAndClear", std::nullopt);
  connection_->setShouldConnectAfterDisconnect(false);
  click();
  ASSERT_TRUE(driveToStatus(qv::qv_off));
  // No second alert: a forced restart that works counts as a successful stop.
  EXPECT_EQ(1u, alertTitles().size());
}

// ---- Result handling ------------------------------------------------------------------------

TEST_F(ConnectPipelineTest, TheFailureAlertNamesTheStepAndRewordsHelperFailures) {
  struct Case {
    std::int64_t kind;
    std::string message;
    std::string title;
    std::string text;
  };
  // The helper-communication text appears below with a curly apostrophe and in a Chinese form;
  // either gives the restart advice.
  const std::string communication = "Couldn\u2019t communicate with a helper application.";
  const std::string launchd = "Error Domain=CFErrorDomainLaunchd Code=9 \"launchd\"";
  // Kind 0 gives Connect Failed, while kinds 2 and 5 give Disconnect Failed; when both the
  // communication and the launchd texts are present, the restart advice wins.
  const std::vector<Case> cases = {
      {0, "server not available at the moment", "Connect Failed",
       "server not available at the moment"},
      {2, "tun device busy", "Disconnect Failed", "tun device busy"},
      {0, communication, "Connect Failed", std::string(texts::kRestartAdvice)},
      {0, "未能与帮助应用程序通信。", "Connect Failed", std::string(texts::kRestartAdvice)},
      {0, launchd, "Connect Failed", std::string(texts::kAuthorizeAdvice)},
      {5, communication + " " + launchd, "Disconnect Failed", std::string(texts::kRestartAdvice)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Alerts are cleared before each case, so exactly one is expected.
    presenter_.clear();
    connection_->handleConnectResult(ResultData::failure(c.message), c.kind);
    const auto shown = alerts();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(c.title, shown[0].title);
    EXPECT_EQ(c.text, shown[0].message);
    EXPECT_EQ("OK", shown[0].button1);
  }
  // "ok" is silent, also on success; the test is on the message alone.
  presenter_.clear();
  connection_->handleConnectResult(ResultData::failure("ok"), 0);
  // A success whose message is not "ok" still alerts: with kind 2 while disconnecting, it shows
  // Disconnect Failed, sets the status off and logs the success with its message.
  ResultData odd = ResultData::success();
  odd.message = "done";
  connection_->setConnectStatus(qv::qv_disconnecting);
  connection_->handleConnectResult(odd, 2);
  EXPECT_THAT(alertTitles(), ElementsAre("Disconnect Failed"));
  EXPECT_EQ(qv::qv_off, connection_->qv_connectStatus());
  EXPECT_EQ(1u, countLogLines("[LOG]: disconnect success: done"));
  EXPECT_EQ(1u, countLogLines("[LOG]: connect failed"));
}

// ---- The core's port -------------------------------------------------------------------

TEST_F(ConnectPipelineTest, TheCoresPortStopsTheTunnelAndReachesTheHelper) {
  // The port takes the connection, the alerts and getters for the lines manager and the helper
  // client.
  ConnectionPortImpl port(
      *connection_, [this]() -> LinesManager& { return *manager_; }, *alerts_,
      [this]() -> HelperClient& { return helper_; });
  ASSERT_TRUE(connectAndWait());
  daemon_.clearCalls();
  platform::Promise<ResultData> stopped;
  // stopTunnels is waited on from the global queue, because drive keeps the main queue running
  // until the promise settles.
  platform::globalQueue().async([&] { stopped.resolve(port.stopTunnels().wait()); });
  ASSERT_TRUE(drive([&] { return stopped.isSettled(); }));
  EXPECT_TRUE(stopped.wait(0s)->isSuccess);
  EXPECT_THAT(daemonMethods(), ElementsAre("StopTun2socks", "StopSS"));
  EXPECT_TRUE(standin_->waitForRequest("/api/2/line/disconnect/11", 10s));

  // The daemon's path is fixed, not taken from the fixture.
  EXPECT_EQ("/opt/Vandrel App/Vandrel-server-daemon", port.goServicePath());
  helper_.script("debugInfo", std::string("Debug Info: all well"));
  platform::Promise<std::optional<std::string>> info;
  // The helper's scripted debug text arrives through the callback and is passed on through a
  // promise.
  port.debugInfoCallBack([info](std::optional<std::string> text) { info.resolve(text); });
  const auto text = info.wait(10s);
  ASSERT_TRUE(text);
  EXPECT_EQ("Debug Info: all well", *text);
}
}  // namespace
}  // namespace vandrel::connection
