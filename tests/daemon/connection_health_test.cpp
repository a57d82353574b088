// The daemon's failure state as its calls show it: once the connection has
// failed, the next start answers why (never "already running", which would
// send the application round its stop-and-start-again path), a stop answers
// "not running" with the reason, and either begins a new story. Runs in the
// private namespaces of scripts/netns-run: were a start let through, it
// would act for real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accel_daemon.h"
#include "daemon/connection_health.h"
#include "tests/support/temp_dir.h"

namespace vandrel::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

// The one reason every test here fails the health with: each refused start must hand it back word
// for word as its error, and the first stop after a failure must wrap it in parentheses.
constexpr char kReason[] = "ss-local was killed by signal 9";

// A daemon over a temporary state directory whose health changes are kept as text, in order:
// "healthy" when a failure clears, otherwise the cause's prefix followed by the reason.
class ConnectionHealthTest : public ::testing::Test {
 protected:
  ConnectionHealthTest() {
    AccelDaemon::Options options;
    options.stateDirectory = dir_.path().string();
    // Called with nothing when the health clears and with the failure when it fails; the ordering
    // test relies on it firing only on a change.
    options.healthReport = [this](const std::optional<Failure>& change) {
      if (!change) {
        reports_.push_back("healthy");
      } else {
        reports_.push_back((change->cause == FailureCause::Network ? "network: " : "component: ") +
                           change->reason);
      }
    };
    // The second argument takes whatever text the daemon gives it and drops it.
    daemon_ = std::make_unique<AccelDaemon>(options, [](std::string_view) {});
  }

  test_support::TempDir dir_;
  std::vector<std::string> reports_;
  std::unique_ptr<AccelDaemon> daemon_;
};

SsRequest ssRequest() { return {"203.0.113.5", 8388, "aes-128-cfb", "pw", 9090, kTypeSs, "", ""}; }

TEST_F(ConnectionHealthTest, TheNextStartAnswersTheReasonAndBeginsANewStory) {
  const std::vector<std::pair<std::string, std::function<Answer(AccelDaemon&)>>> starts = {
      {"StartSS", [](AccelDaemon& d) { return d.startSs(ssRequest()); }},
      {"StartHttpProxy",
       [](AccelDaemon& d) {
         return d.startHttpProxy({"127.0.0.1", 9099, "127.0.0.1", 9090});
       }},
      {"SetSystemProxy",
       [](AccelDaemon& d) {
         return d.setSystemProxy({kModeGlobal, "127.0.0.1", 9099, 50453, {""}, {}}, 4242);
       }},
      {"StartTun2socks",
       [](AccelDaemon& d) {
         return d.startTun2socks({"zeridevaz_tunnel",
                                  "172.20.0.2",
                                  "255.255.0.0",
                                  "172.20.0.1",
                                  {},
                                  1488,
                                  "127.0.0.1:9090",
                                  false,
                                  {}});
       }},
  };
  // The health is failed again before each start because the previous start's refusal cleared it,
  // as the nullopt check below asserts for every entry.
  for (const auto& [name, start] : starts) {
    SCOPED_TRACE(name);
    daemon_->health().fail(kReason);
    const Answer answer = start(*daemon_);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(kReason, answer.error);
    EXPECT_EQ(std::nullopt, daemon_->health().failure());
  }
}

TEST_F(ConnectionHealthTest, AStopAnswersNotRunningWithTheReasonOnce) {
  const std::vector<std::pair<std::string, std::function<Answer(AccelDaemon&)>>> stops = {
      {"ss", [](AccelDaemon& d) { return d.stopSs(); }},
      {"http proxy", [](AccelDaemon& d) { return d.stopHttpProxy(); }},
      {"system proxy",
       [](AccelDaemon& d) {
         return d.stopSystemProxy({kModeGlobal, "127.0.0.1", 9099});
       }},
      {"tun2socks", [](AccelDaemon& d) { return d.stopTun2socks(); }},
  };
  for (const auto& [item, stop] : stops) {
    SCOPED_TRACE(item);
    daemon_->health().fail(kReason);
    // The first stop after a failure carries the reason and clears it, so the second stop, with
    // nothing failed, answers just "<item> not running".
    EXPECT_EQ(item + " not running (" + kReason + ")", stop(*daemon_).error);
    EXPECT_EQ(item + " not running", stop(*daemon_).error);
  }
}

TEST_F(ConnectionHealthTest, TheFirstReasonIsKeptAndEveryChangeIsReportedInOrder) {
  ConnectionHealth& health = daemon_->health();
  // Clearing when nothing had failed reports nothing, so the expected list begins with the first
  // failure.
  health.clear();  // nothing had failed: no news
  health.fail("the first");
  // A second failure while already failed is neither kept nor reported: the first reason stays.
  health.fail("the second");
  EXPECT_THAT(health.failure(), Optional(std::string("the first")));
  health.clear();
  // An empty reason with the network cause is reported with the text "the connection failed", as
  // the expected list shows.
  health.fail("", FailureCause::Network);
  EXPECT_THAT(reports_,
              ElementsAre("component: the first", "healthy", "network: the connection failed"));
}

TEST_F(ConnectionHealthTest, AReasonNeverSaysAlreadyRunning) {
  // A reason that itself contains the already-running text twice: the start's answer must still
  // not contain it, yet must keep the rest of the reason.
  daemon_->health().fail("ss-local exited with status 1: port already running, already running");
  const Answer answer = daemon_->startSs(ssRequest());
  EXPECT_THAT(answer.error, Not(HasSubstr(std::string(kAlreadyRunning))));
  EXPECT_THAT(answer.error, HasSubstr("ss-local exited with status 1"));
}

}  // namespace
}  // namespace vandrel::daemon
