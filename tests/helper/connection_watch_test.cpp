// The helper's watch of the connection the daemon runs (WatchConnection),
// with the helper executable as a child and a root-owned copy of the
// daemon stand-in, which reports what its health file says on SIGUSR1,
// inside the private namespaces of scripts/netns-run.

#include <gmock/gmock.h>

#include <fstream>
#include <thread>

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
// (its clear runs) without anyone asking, once.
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

  // A start afterwards is followed again. That clear put everything back
  // and nothing has run since: the start runs no second one.
  ASSERT_EQ("<nil>", startDaemon());
  auto next = watcher();
  EXPECT_TRUE(held(*next));
  EXPECT_EQ(2u, daemon_->count("clear"));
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

// A daemon that stops answering the helper's questions (stopped here; stuck
// would look the same) counts as dead: the watch hears it within seconds,
// the daemon is ended (SIGKILL ends a stopped process too) and what it had
// set is put back; the next start starts a new one.
TEST_F(ConnectionWatchTest, ADaemonThatStopsAnsweringIsEndedAndTheWatchHearsIt) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  ASSERT_TRUE(daemon_->waitForCount("clear", 1));
  auto watch = watcher();
  ASSERT_TRUE(held(*watch));
  const auto pids = daemon_->running();
  ASSERT_EQ(1u, pids.size());
  ASSERT_EQ(0, ::kill(pids.front(), SIGSTOP));
  EXPECT_EQ("DAEMON_ENDED: the tunnelling daemon stopped answering for 10 s",
            answerOf(*watch, 20s));
  EXPECT_TRUE(eventually([&] { return daemon_->running().empty(); }, 5s, "the daemon to end"));
  EXPECT_TRUE(daemon_->waitForCount("clear", 2));
  ASSERT_EQ("<nil>", startDaemon());
  EXPECT_TRUE(held(*watcher()));
}

// A time in which the helper was stopped with its daemon (a laptop's
// sleep, a debugger) is no hang, even when it came while the daemon owed
// an answer: the helper asks again and goes on.
TEST_F(ConnectionWatchTest, APauseOfTheHelperWithItsDaemonIsNoHang) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  auto watch = watcher();
  ASSERT_TRUE(held(*watch));
  const auto pids = daemon_->running();
  ASSERT_EQ(1u, pids.size());
  ASSERT_EQ(0, ::kill(pids.front(), SIGSTOP));
  std::this_thread::sleep_for(3s);  // past one question (every 2 s), within the limit
  ASSERT_EQ(0, ::kill(helper_->pid(), SIGSTOP));
  std::this_thread::sleep_for(14s);  // the pause itself: past the 10 s limit
  // The helper first, and it has judged its old question before the
  // daemon can answer it.
  ASSERT_EQ(0, ::kill(helper_->pid(), SIGCONT));
  EXPECT_TRUE(helper_->waitForLog("the helper did not run for"));
  ASSERT_EQ(0, ::kill(pids.front(), SIGCONT));
  EXPECT_EQ("<no answer>", answerOf(*watch, 6s));
  EXPECT_EQ(pids, daemon_->running());
  EXPECT_EQ(0u, helper_->logCount("stopped answering"));
}

// A helper that ends leaves its daemon serving, and the next helper takes
// it over: watches wait on it, an unforced start leaves it running, and its
// reports reach the new helper.
TEST_F(ConnectionWatchTest, ARestartedHelperTakesOverTheDaemonThatServes) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  const auto pids = daemon_->running();
  ASSERT_EQ(1u, pids.size());
  client_.reset();
  helper_->kill(SIGKILL);
  ASSERT_TRUE(helper_->start());
  ASSERT_TRUE(helper_->waitForLog("took over the daemon pid " + std::to_string(pids.front())));
  client_ = WireClient::connect(helper_->socketPath());
  ASSERT_TRUE(client_);
  auto watch = watcher();
  EXPECT_TRUE(held(*watch));
  EXPECT_EQ("<nil>", startDaemon());
  EXPECT_EQ(pids, daemon_->running());
  EXPECT_EQ(1u, daemon_->count("clear"));
  report("component ss-local was killed by signal 9");
  EXPECT_EQ("COMPONENT: ss-local was killed by signal 9", answerOf(*watch));
  // It is followed to its end as well: what it set is put back.
  daemon_->killAll();
  EXPECT_TRUE(helper_->waitForLog("the daemon ended by itself: putting back what it had set"));
  EXPECT_TRUE(daemon_->waitForCount("clear", 2));
}

// A daemon whose helper has gone, and no new one comes, puts back what it
// set and ends by itself (the stand-in just ends): nothing else would
// clear after it or tell the application.
TEST_F(ConnectionWatchTest, ADaemonLeftWithoutAHelperEnds) {
  startHelper();
  ASSERT_EQ("<nil>", startDaemon());
  ASSERT_EQ(1u, daemon_->running().size());
  client_.reset();
  helper_->kill(SIGKILL);
  std::this_thread::sleep_for(20s);  // well within the 30 s a new helper has
  EXPECT_EQ(1u, daemon_->running().size());
  EXPECT_TRUE(eventually([&] { return daemon_->running().empty(); }, 20s, "the daemon to end"));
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
