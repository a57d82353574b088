// The helper's watch of the connection the daemon runs (WatchConnection),
// with the helper executable as a child and a root-owned copy of the
// daemon stand-in, which reports what its health file says on SIGUSR1,
// inside the private namespaces of scripts/netns-run.

#include <gmock/gmock.h>

#include <fstream>

#include "common/helper_protocol.h"
#include "tests/helper/helper_tool_fixture.h"

namespace vandrel::helper::testing_support {
namespace {

using ::testing::HasSubstr;

class ConnectionWatchTest : public HelperToolTest {
 protected:
  std::unique_ptr<WireClient> watcher() {
    auto client = WireClient::connect(helper_->socketPath());
    EXPECT_TRUE(client && client->send(watchConnectionRequest()));
    return client;
  }
  // The stand-in reports its health file's line.
  void report(const std::string& line) {
    std::ofstream(daemon_->path().string() + ".health") << line << "\n";
    const auto pids = daemon_->running();
    ASSERT_EQ(1u, pids.size());
    ASSERT_EQ(0, ::kill(pids.front(), SIGUSR1));
  }
  // The watch's answer: "CAUSE: reason", or what came instead.
  static std::string answerOf(WireClient& client, std::chrono::milliseconds timeout = 10s) {
    const auto reply = client.next(timeout);
    if (!reply) return "<no answer>";
    if (reply->reply.has_error()) return "error: " + reply->reply.error().message();
    if (!reply->reply.has_connection_failed()) return "other: " + reply->reply.DebugString();
    const auto& failed = reply->reply.connection_failed();
    return wire::ConnectionFailed::Cause_Name(failed.cause()) + ": " + failed.reason();
  }
  // Nothing comes for a while: the watch is held.
  static bool held(WireClient& client) { return !client.next(300ms); }
};

TEST_F(ConnectionWatchTest, WithoutADaemonAWatchIsAnsweredAtOnce) {
  startHelper();
  auto watch = watcher();
  EXPECT_EQ("DAEMON_ENDED: the tunnelling daemon is not running", answerOf(*watch));
}

// Every watch held hears the daemon's report of a failure, with its cause;
// once the connection works again (a new start), a watch waits again.
TEST_F(ConnectionWatchTest, TheDaemonsReportAnswersEveryWatchWithItsCause) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  auto first = watcher();
  auto second = watcher();
  EXPECT_TRUE(held(*first));
  EXPECT_TRUE(held(*second));
  report("component ss-local was killed by signal 9");
  EXPECT_EQ("COMPONENT: ss-local was killed by signal 9", answerOf(*first));
  EXPECT_EQ("COMPONENT: ss-local was killed by signal 9", answerOf(*second));
  EXPECT_EQ("COMPONENT: ss-local was killed by signal 9", answerOf(*watcher()));

  report("healthy");
  ASSERT_TRUE(daemon_->waitForCount("reported H", 1));
  auto third = watcher();
  EXPECT_TRUE(held(*third));
  report("network the line's server has no route outside the tunnel");
  EXPECT_EQ("NETWORK: the line's server has no route outside the tunnel", answerOf(*third));
  // The connection that asked stays usable for other commands.
  EXPECT_EQ("1024", [&] {
    const auto reply = third->call(checkDaemonRequest());
    return reply ? reply->reply.text().value() : std::string("<no reply>");
  }());
}

// The daemon's death is heard at once, and what it had set is put back
// (its clear runs) without anyone asking.
TEST_F(ConnectionWatchTest, TheDaemonsDeathAnswersTheWatchAndItIsCleared) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  ASSERT_TRUE(daemon_->waitForCount("clear", 1));
  auto watch = watcher();
  ASSERT_TRUE(held(*watch));
  daemon_->killAll();
  EXPECT_EQ("DAEMON_ENDED: the tunnelling daemon ended (killed by signal 9)", answerOf(*watch));
  EXPECT_TRUE(daemon_->waitForCount("clear", 2));
  EXPECT_TRUE(helper_->waitForLog("the daemon ended by itself (killed by signal 9)"));

  // A start afterwards is followed again.
  ASSERT_EQ("<nil>", startDaemon());
  auto next = watcher();
  EXPECT_TRUE(held(*next));
}

// A restart by the helper itself answers the watches held, and its own
// clear is the only one.
TEST_F(ConnectionWatchTest, AForcedRestartAnswersTheWatchesHeld) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  auto watch = watcher();
  ASSERT_TRUE(held(*watch));
  ASSERT_EQ("<nil>", startDaemon(true));
  EXPECT_EQ("DAEMON_ENDED: the daemon was restarted", answerOf(*watch));
  EXPECT_EQ(2u, daemon_->count("clear"));
  EXPECT_EQ(0u, helper_->logCount("the daemon ended by itself"));
}

// A user holds at most two watches; one whose asker left frees its place.
TEST_F(ConnectionWatchTest, AUserHoldsABoundedNumberOfWatches) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  auto first = watcher();
  auto second = watcher();
  ASSERT_TRUE(held(*first));
  ASSERT_TRUE(held(*second));
  auto third = watcher();
  EXPECT_THAT(answerOf(*third), HasSubstr("error: at most 2 watches"));
  first.reset();
  auto again = std::unique_ptr<WireClient>();
  ASSERT_TRUE(eventually(
      [&] {
        again = watcher();
        return held(*again);
      },
      10s, "the place of the closed watch"));
}

}  // namespace
}  // namespace vandrel::helper::testing_support
