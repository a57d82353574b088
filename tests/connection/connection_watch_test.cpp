// The connection manager's watch of a running connection, driven as the
// main window drives the road: a failure underneath ends the connection as
// a disconnect does and says why; a user's own disconnect ends the watch
// without a word.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/connection/connect_fixture.h"

namespace vandrel::connection {
namespace {

using namespace testing_support;
using helper::ConnectionFailureCause;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qv = core::qv_ConnectStatus;

class ConnectionWatchTest : public ConnectTest {};

// Whatever failed, the status goes off through disconnecting (no click
// starts anything meanwhile), the tunnel is stopped and the line released
// as a disconnect does, and the alert names the line and the reason. A
// dead daemon is started again first, so that the stops are answered.
TEST_F(ConnectionWatchTest, AFailureUnderneathEndsTheConnectionAndSaysWhy) {
  const struct {
    ConnectionFailureCause cause;
    const char* reason;
    std::vector<std::string> helperCalls;  // after the connect's own
  } cases[] = {
      {ConnectionFailureCause::Component, "ss-local was killed by signal 9", {}},
      {ConnectionFailureCause::Network, "the line's server has no route", {}},
      {ConnectionFailureCause::DaemonEnded,
       "the tunnelling daemon ended (killed by signal 9)",
       {"checkAndLoad"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(connectAndWait());
    ASSERT_TRUE(helper_.watching());
    const auto helperCallsBefore = helper_.calls().size();
    const auto releasesBefore = standin_->requestsTo("/api/2/line/disconnect/11").size();
    daemon_.clearCalls();
    presenter_.clear();
    const auto statusesBefore = statuses().size();

    helper_.failConnection({c.cause, c.reason});
    ASSERT_TRUE(drive([&] { return !alertTitles().empty(); }));

    EXPECT_EQ(qv::qv_off, connection_->qv_connectStatus());
    EXPECT_EQ(qv::qv_off, connection_->lastConnectStatus());
    const auto seen = statuses();
    EXPECT_THAT(std::vector<qv>(seen.begin() + static_cast<long>(statusesBefore), seen.end()),
                ElementsAre(qv::qv_disconnecting, qv::qv_off));
    EXPECT_THAT(daemonMethods(), ElementsAre("StopTun2socks", "StopSS"));
    const auto calls = helper_.calls();
    EXPECT_EQ(c.helperCalls,
              std::vector<std::string>(calls.begin() + static_cast<long>(helperCallsBefore),
                                       calls.end()));
    EXPECT_TRUE(eventually(
        [&] { return standin_->requestsTo("/api/2/line/disconnect/11").size() > releasesBefore; },
        10s, "the line released"));
    ASSERT_THAT(alertTitles(), ElementsAre("Connection Lost"));
    EXPECT_THAT(alerts().at(0).message, HasSubstr("Tokyo 1"));
    EXPECT_THAT(alerts().at(0).message, HasSubstr(c.reason));
    EXPECT_FALSE(helper_.watching());
    EXPECT_EQ(1u, countLogLines(std::string("[ERROR]: connection lost: ") + c.reason));
  }
}

// The user's own disconnect ends the watch: a failure afterwards (the stop
// itself ends what the daemon ran) is nobody's news.
TEST_F(ConnectionWatchTest, TheUsersDisconnectEndsTheWatchWithoutAWord) {
  ASSERT_TRUE(connectAndWait());
  ASSERT_TRUE(helper_.watching());
  click();
  ASSERT_TRUE(driveToStatus(qv::qv_off));
  EXPECT_FALSE(helper_.watching());
  helper_.failConnection({ConnectionFailureCause::DaemonEnded, "the daemon was restarted"});
  helper_.flush();
  platform::mainQueue().runFor(50ms);
  EXPECT_TRUE(alertTitles().empty());
  EXPECT_THAT(statuses(),
              ElementsAre(qv::qv_connecting, qv::qv_on, qv::qv_disconnecting, qv::qv_off));

  // The next connect is watched anew.
  ASSERT_TRUE(connectAndWait());
  EXPECT_TRUE(helper_.watching());
  connection_->endConnectionWatch();  // as a quit does
  EXPECT_FALSE(helper_.watching());
  EXPECT_EQ(qv::qv_on, connection_->qv_connectStatus());
}

}  // namespace
}  // namespace vandrel::connection
