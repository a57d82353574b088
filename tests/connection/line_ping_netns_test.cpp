// Ping cycles over the real ICMP library. The binary runs inside a private
// network namespace made before it started (scripts/netns-run): only `lo`
// exists, it is up, and ping_group_range admits every group; changes to
// that range stay in the namespace.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/qv_connection_manager.h"
#include "connection/qv_line_model.h"
#include "ping/ping_system.h"
#include "ping/qv_ping_mannager.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/promise.h"
#include "tests/connection/file_replacements.h"
#include "tests/support/temp_home.h"

namespace vandrel::connection {
namespace {

using testing_support::FileReplacements;

using namespace std::chrono_literals;
using platform::Value;

constexpr const char* kPingGroupRange = "/proc/sys/net/ipv4/ping_group_range";

bool inNamespace() {
  const char* flag = std::getenv("VANDREL_IN_NETNS");
  return flag != nullptr && std::string(flag) == "1";
}

bool writeRange(const std::string& range) {
  std::ofstream out(kPingGroupRange);
  out << range;
  out.flush();
  return static_cast<bool>(out);
}

Value::Dictionary lineAt(std::int64_t id, std::string address) {
  return Value::Dictionary{
      {"id", id}, {"name", "line " + std::to_string(id)}, {"location", "lo"}, {"ipaddr", address}};
}

Value::Dictionary region(std::string code, std::vector<Value::Dictionary> lines) {
  Value::Array array(lines.begin(), lines.end());
  return Value::Dictionary{{"code", code}, {"icon", code}, {"name", code}, {"lines", array}};
}

// The real resolver and sockets, with a reader that a busy machine holds
// up: reads on `listenQueue` wait until `stall` has passed since the first
// of them, as a reader thread that gets no CPU does, while the replies are
// in the sockets already.
class StalledReaderSystem final : public ping::PingSystem {
 public:
  StalledReaderSystem(const platform::Queue& listenQueue, std::chrono::milliseconds stall)
      : listenQueue_(listenQueue), stall_(stall) {}

  ping::Resolution resolve(const std::string& host) override { return real_->resolve(host); }
  void log(std::string_view line) override { real_->log(line); }
  platform::Result<std::unique_ptr<ping::IcmpSocket>> openSocket(int family) override {
    auto socket = real_->openSocket(family);
    if (!socket.ok()) return socket.error();
    return std::unique_ptr<ping::IcmpSocket>(new Socket(std::move(socket).value(), *this));
  }

 private:
  class Socket final : public ping::IcmpSocket {
   public:
    Socket(std::unique_ptr<ping::IcmpSocket> real, StalledReaderSystem& system)
        : real_(std::move(real)), system_(system) {}
    int descriptor() const override { return real_->descriptor(); }
    std::uint16_t identifier() const override { return real_->identifier(); }
    void setTtl(std::uint64_t ttl) override { real_->setTtl(ttl); }
    std::int64_t sendTo(ping::ByteView packet, const ping::SocketAddress& to,
                        int& error) override {
      return real_->sendTo(packet, to, error);
    }
    ping::ReceivedDatagram receive() override {
      if (system_.listenQueue_.isCurrent()) system_.holdReader();
      return real_->receive();
    }

   private:
    const std::unique_ptr<ping::IcmpSocket> real_;
    StalledReaderSystem& system_;
  };

  void holdReader() {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!releaseAt_) releaseAt_ = std::chrono::steady_clock::now() + stall_;
      until = *releaseAt_;
    }
    // The stall itself, not a wait for anything.
    std::this_thread::sleep_until(until);
  }

  const std::shared_ptr<ping::PingSystem> real_ = ping::PingSystem::standard();
  const platform::Queue& listenQueue_;
  const std::chrono::milliseconds stall_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> releaseAt_;
};

class LinePingNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inNamespace()) GTEST_SKIP() << "runs only inside scripts/netns-run";
    useModels(std::make_shared<PingMannagerAdapter>(manager_), platform::Scheduler::system());
  }

  // Cycles over `manager`, timed by `scheduler`.
  void useModels(std::shared_ptr<LinePingManager> manager, platform::Scheduler& scheduler) {
    models_ = std::make_unique<qv_RegionModels>(std::move(manager), connection_, defaults_,
                                                scheduler);
    // The hand-over runs on a worker and may still be returning from
    // resolve() when the test has its figures and ends: it settles its own
    // copy of the promise, never the fixture's.
    models_->setFinishPing([this, handedOver = handedOver_] {
      std::vector<Value::Dictionary> handed;
      for (const auto& r : models_->qv_vdr_models()) handed.push_back(r.toDictionary());
      handedOver.resolve(handed);
    });
  }

  void TearDown() override {
    if (!inNamespace()) return;
    writeRange("0 2147483647");
    // The cycle is over once it has handed over and every line has done its
    // stop bookkeeping and left the ping group; only then may the models go.
    if (handedOver_.isSettled()) {
      EXPECT_TRUE(models_->linePingGroup().wait(2s)) << "a line still holds the ping group";
    }
  }

  // The settings' figure of line `id`, once the save that follows each
  // hand-over is done.
  std::optional<double> stored(std::int64_t id) {
    EXPECT_TRUE(models_->environment()->waitForSaves(5s)) << "the figures not saved within 5 s";
    const auto dictionary = defaults_.getDictionary(kLineModelPingTimeDicKey);
    if (!dictionary || !dictionary->count(std::to_string(id))) return std::nullopt;
    return dictionary->at(std::to_string(id)).asNumber();
  }

  // A loopback line's figures after a cycle. Loopback answers every
  // request at once, but a reply counts only when the cycle takes it
  // within the time-out, and a machine starved of CPU (a sanitizer's build
  // beside a full load) takes some too late: what holds on any machine is
  // that the line is measured and that its loss is exactly the share of
  // its requests left without a reply in time. That every one is answered
  // in time where there is room is the cycle benchmark's to show
  // (bench/ping_cycle).
  void expectMeasuredByItsReplies(std::int64_t id) {
    const auto fields = lineWithId(id)->fields();
    const auto requests = static_cast<std::int64_t>(kCycleEchoCount);
    EXPECT_GE(fields.qv_pingCount, 1) << "no reply measured";
    EXPECT_LE(fields.qv_pingCount + fields.qv_packetLossCount, requests)
        << "a request counted twice";
    EXPECT_DOUBLE_EQ(fields.qv_packetLoss,
                     static_cast<double>(requests - fields.qv_pingCount) /
                         static_cast<double>(requests));
    ASSERT_TRUE(stored(id).has_value());
    EXPECT_LT(*stored(id), kCyclePingTimeout * 1000) << "a reply's time past the time-out";
  }

  std::shared_ptr<qv_LineModel> lineWithId(std::int64_t id) {
    for (const auto& r : models_->qv_vdr_models()) {
      for (const auto& l : r.qv_lines) {
        if (l->fields().qv_id == id) return l;
      }
    }
    return nullptr;
  }

  // For cycles that end only once their lines are done.
  platform::ManualClock cycleClock_;
  platform::Scheduler cycleScheduler_{cycleClock_};
  test_support::TempHome home_;
  platform::Defaults defaults_{home_.configHome() / "standard.json"};
  platform::NotificationCenter notifications_;
  NoSystemVpnSource noVpn_;
  qv_ConnectionManager connection_{defaults_, notifications_, noVpn_};
  std::shared_ptr<ping::qv_PingMannager> manager_ = std::make_shared<ping::qv_PingMannager>();
  std::unique_ptr<qv_RegionModels> models_;
  platform::Promise<std::vector<Value::Dictionary>> handedOver_;
};

TEST_F(LinePingNetnsTest, OneCycleMeasuresTheLoopbackLinesAndHandsTheFiguresOver) {
  models_->setQv_vdr_models(
      models_->regionsFrom({region("a", {lineAt(1, "127.0.0.1"), lineAt(2, "127.0.0.2")}),
                            // No route in the namespace: every request fails or times out.
                            region("b", {lineAt(3, "127.0.0.3"), lineAt(4, "192.0.2.1")})}));
  models_->pingAllLines();
  const auto handed = handedOver_.wait(10s);
  ASSERT_TRUE(handed.has_value()) << "the cycle never handed over";
  EXPECT_FALSE(manager_->qv_isPinging());
  EXPECT_TRUE(models_->linePingGroup().wait(2s)) << "a line still holds the ping group";

  for (std::int64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    expectMeasuredByItsReplies(id);
    EXPECT_EQ(lineWithId(id)->qv_ping(), nullptr);
  }
  // No request of the line without a route is answered: it shows as
  // unmeasured. Its requests fail and time out; those whose time-out came
  // before the cycle's end are counted.
  EXPECT_EQ(lineWithId(4)->fields().qv_pingCount, 0);
  EXPECT_LE(lineWithId(4)->fields().qv_packetLossCount, static_cast<std::int64_t>(kCycleEchoCount));
  EXPECT_EQ(stored(4), 999.0);
  EXPECT_DOUBLE_EQ(lineWithId(4)->fields().qv_packetLoss, 999.0);

  const Value::Dictionary first = *(*handed)[0].at("lines").asArray()->at(0).asDictionary();
  EXPECT_EQ(first.at("packetLoss"), Value(0));
  EXPECT_EQ(first.at("pingTime"), Value(static_cast<std::int64_t>(*stored(1))));
}

// A machine starved of CPU: the reader gets to the sockets only after
// every request's time-out, while loopback answered each at once. The
// figures are the network's: every request answered, in next to no time.
TEST_F(LinePingNetnsTest, RepliesThatCameInTimeCountAlthoughTheReaderWasHeldUp) {
  constexpr auto kStall = 1500ms;
  static_assert((kCycleEchoCount - 1) * kCyclePingPeriod + kCyclePingTimeout < 1.5);
  // Held up this long, a reply's time can only be the kernel's arrival
  // stamp. This process has just started: the ping system's first socket
  // waits until the kernel stamps arrivals, which it turns on late on a
  // machine starved of CPU.
  useModels(std::make_shared<PingMannagerAdapter>(
                manager_, std::make_shared<StalledReaderSystem>(*manager_->qv_listenQueue(), kStall)),
            cycleScheduler_);
  models_->setQv_vdr_models(
      models_->regionsFrom({region("a", {lineAt(1, "127.0.0.1"), lineAt(2, "127.0.0.2")}),
                            region("b", {lineAt(3, "127.0.0.3")})}));
  models_->pingAllLines();
  ASSERT_TRUE(handedOver_.wait(10s).has_value()) << "the cycle never handed over";

  for (std::int64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    const auto fields = lineWithId(id)->fields();
    EXPECT_EQ(fields.qv_pingCount, static_cast<std::int64_t>(kCycleEchoCount));
    EXPECT_EQ(fields.qv_packetLossCount, 0);
    EXPECT_EQ(fields.qv_packetLoss, 0.0);
    ASSERT_TRUE(stored(id).has_value());
    EXPECT_LT(*stored(id), 500) << "the reader's stall counted as the network's time";
  }
}

TEST_F(LinePingNetnsTest, PingersWhoseSetUpFailsLeaveTheGroupAtOnce) {
  if (!writeRange("1 0")) GTEST_SKIP() << "cannot narrow ping_group_range here";
  models_->setQv_vdr_models(models_->regionsFrom(
      {region("a", {lineAt(1, "127.0.0.1")}), region("b", {lineAt(2, "127.0.0.2")})}));
  std::atomic<bool> groupEmpty{false};
  models_->pingAllLines();
  models_->linePingGroup().notify(platform::globalQueue(), [&] { groupEmpty = true; });
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!groupEmpty && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(groupEmpty.load()) << "failed set-ups held the ping group";
  ASSERT_TRUE(handedOver_.wait(10s).has_value());
  EXPECT_EQ(stored(1), 999.0);
  EXPECT_EQ(stored(2), 999.0);
}

// The datagram ICMP sockets open in this namespace now: one line each in
// /proc/net/icmp and /proc/net/icmp6 after their headers. Only this test's
// process runs here.
int icmpSocketsInNamespace() {
  int sockets = 0;
  for (const char* table : {"/proc/net/icmp", "/proc/net/icmp6"}) {
    std::ifstream in(table);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
      if (!header) ++sockets;
      header = false;
    }
  }
  return sockets;
}

TEST_F(LinePingNetnsTest, ACycleOver1100LinesSharesFewSocketsAndMeasuresEveryLine) {
  // The cycle ends once every line's requests have their outcomes: a
  // machine starved of CPU sends the last lines' requests late, and the
  // cycle's bound in time, which would cut them, is the unit tests' to show.
  useModels(std::make_shared<PingMannagerAdapter>(manager_), cycleScheduler_);
  std::vector<Value::Dictionary> regions;
  for (int r = 0; r < 11; ++r) {
    std::vector<Value::Dictionary> lines;
    for (int i = 1; i <= 100; ++i) {
      lines.push_back(lineAt(r * 100 + i, "127.0." + std::to_string(r) + "." + std::to_string(i)));
    }
    regions.push_back(region("r" + std::to_string(r), std::move(lines)));
  }
  models_->setQv_vdr_models(models_->regionsFrom(regions));

  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      const int now = icmpSocketsInNamespace();
      if (now > most) most = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  FileReplacements writes(defaults_.path());
  models_->pingAllLines();
  const auto handed = handedOver_.wait(30s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(handed.has_value()) << "the cycle never handed over";
  // A socket per 64 addresses, all at once.
  EXPECT_EQ(most.load(), 18);
  EXPECT_TRUE(models_->linePingGroup().wait(2s)) << "a line still holds the ping group";
  ASSERT_TRUE(models_->environment()->waitForSaves(5s));
  EXPECT_EQ(writes.count(), 1) << "one settings write for the cycle";

  for (const auto& r : *handed) {
    for (const Value& line : *r.at("lines").asArray()) {
      const std::int64_t id = *line.asDictionary()->at("id").asInt();
      SCOPED_TRACE(id);
      expectMeasuredByItsReplies(id);
      EXPECT_EQ(line.asDictionary()->at("pingTime"),
                Value(static_cast<std::int64_t>(*stored(id))));
    }
  }
  // A read under way on the listen queue may hold the last socket a moment.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (icmpSocketsInNamespace() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(icmpSocketsInNamespace(), 0) << "a socket outlived its pingers";
}

}  // namespace
}  // namespace vandrel::connection
