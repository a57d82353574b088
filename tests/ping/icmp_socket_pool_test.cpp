// Pingers sharing datagram ICMP sockets: which socket a pinger gets, the
// bound on sockets, and replies finding their pinger by their source.

#include "ping/icmp_socket_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "ping/qv_ping.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "tests/ping/ping_test_support.h"

namespace vandrel::ping {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Kind = RecordingDelegate::Kind;

// 10.a.b.c for the n-th address.
std::string addressText(std::size_t n) {
  return "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(n % 256);
}

class IcmpSocketPoolTest : public testing::Test {
 protected:
  // Drops the fixture's references first, then advances the manual clock by 1 s on each poll so
  // that scheduled timers still holding pingers fire, until no qv_Ping is left alive.
  void TearDown() override {
    pingers_.clear();
    EXPECT_TRUE(eventually([&] {
      clock_.advance(1s);
      return qv_Ping::liveCount() == 0;
    }));
  }

  // Keeps each pinger in pingers_ so it outlives the call. The family is chosen by the presence of
  // a colon, and the pool is given an opener that creates sockets on the fake system, so opened
  // sockets show up in system_->sockets().
  platform::Result<std::shared_ptr<SharedIcmpSocket>> join(const std::string& address,
                                                           std::uint64_t ttl = 0) {
    auto ping = std::make_shared<qv_Ping>(system_, scheduler_);
    pingers_.push_back(ping);
    const SocketAddress bytes =
        address.find(':') == std::string::npos ? ipv4Address(address) : ipv6Address(address);
    return pool_.join(ping, bytes, ttl, [this](int family) { return system_->openSocket(family); });
  }

  // Pingers set up on the pool, each with its own delegate.
  std::shared_ptr<qv_Ping> setUpPinger(const std::string& host,
                                       const std::shared_ptr<RecordingDelegate>& delegate) {
    // Without this entry the fake resolver answers EAI_NONAME and set-up would fail.
    system_->addHost(host, {ipv4Address(host)});
    auto ping = std::make_shared<qv_Ping>(system_, scheduler_);
    ping->setQv_host(host);
    ping->setQv_delegate(delegate);
    ping->setQv_mainQueue(main_);
    ping->setQv_sendQueue(send_);
    ping->setQv_listenQueue(listen_);
    // Pingers use sharedPool_, while join() uses pool_ directly, so the two kinds of test never
    // see each other's sockets.
    ping->setSocketPool(sharedPool_);
    bool succeeded = false;
    ping->setupSocket([&](bool ok, const auto&) { succeeded = ok; });
    // Read straight after setupSocket, so this check needs the callback to have run before the
    // call returns.
    EXPECT_TRUE(succeeded) << host;
    ping->beginPinging();
    pingers_.push_back(ping);
    return ping;
  }

  platform::ManualClock clock_;
  platform::Scheduler scheduler_{clock_};
  std::shared_ptr<FakePingSystem> system_ = std::make_shared<FakePingSystem>();
  IcmpSocketPool pool_;
  std::shared_ptr<IcmpSocketPool> sharedPool_ = std::make_shared<IcmpSocketPool>();
  std::shared_ptr<platform::SerialQueue> main_ =
      std::make_shared<platform::SerialQueue>("test.main");
  std::shared_ptr<platform::SerialQueue> send_ =
      std::make_shared<platform::SerialQueue>("test.send");
  std::shared_ptr<platform::SerialQueue> listen_ =
      std::make_shared<platform::SerialQueue>("test.listen");
  std::vector<std::shared_ptr<qv_Ping>> pingers_;
};

// With kFull = kMaxSockets * kAddressesPerSocket joins, the count is checked at n = 63 (63 / 64 +
// 1 = 1 socket) and at n = 64 (2 sockets). `first` keeps the sockets of joins 0 to 64 so the
// boundary can be compared.
TEST_F(IcmpSocketPoolTest, ASocketServes64AddressesAndNoMoreThan64AreOpen) {
  constexpr std::size_t kFull = IcmpSocketPool::kMaxSockets * IcmpSocketPool::kAddressesPerSocket;
  std::vector<std::shared_ptr<SharedIcmpSocket>> first;
  for (std::size_t n = 0; n < kFull; ++n) {
    auto joined = join(addressText(n));
    ASSERT_TRUE(joined.ok()) << n;
    if (n < 65) first.push_back(joined.value());
    if (n == 63 || n == 64) {
      EXPECT_EQ(pool_.socketCount(), n / 64 + 1) << n;
    }
  }
  EXPECT_EQ(first[0], first[63]);
  EXPECT_NE(first[63], first[64]);
  EXPECT_EQ(pool_.socketCount(), IcmpSocketPool::kMaxSockets);
  EXPECT_EQ(system_->sockets().size(), IcmpSocketPool::kMaxSockets);

  // Every socket is full: the next pinger goes on the emptiest all the same.
  auto extra = join(addressText(kFull));
  ASSERT_TRUE(extra.ok());
  // No new socket is opened; the extra pinger overfills an existing socket to one past
  // kAddressesPerSocket.
  EXPECT_EQ(extra.value()->pingerCount(), IcmpSocketPool::kAddressesPerSocket + 1);
  EXPECT_EQ(system_->sockets().size(), IcmpSocketPool::kMaxSockets);
}

// The same address joined kMaxSockets times lands on a different socket each time, so a reply's
// source always names a single pinger on a socket.
TEST_F(IcmpSocketPoolTest, PingersOfOneAddressNeverShareASocket) {
  std::vector<std::shared_ptr<SharedIcmpSocket>> sockets;
  for (std::size_t n = 0; n < IcmpSocketPool::kMaxSockets; ++n) {
    auto joined = join("10.9.9.9");
    ASSERT_TRUE(joined.ok()) << n;
    for (const auto& earlier : sockets) EXPECT_NE(earlier, joined.value()) << n;
    sockets.push_back(joined.value());
  }
  // Every socket there may be pings it already: a clear refusal.
  auto refused = join("10.9.9.9");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain, kPosixErrorDomain);
  EXPECT_EQ(refused.error().code, EMFILE);
  // Another address still finds room.
  EXPECT_TRUE(join("10.9.9.8").ok());
}

// Opening order fixes the indices: plain opens socket 0, the TTL 64 pair shares socket 1, and the
// IPv6 pinger opens socket 2.
TEST_F(IcmpSocketPoolTest, FamiliesAndTimesToLiveKeepSocketsOfTheirOwn) {
  auto plain = join("10.0.0.1");
  auto ttl = join("10.0.0.2", 64);
  auto sameTtl = join("10.0.0.3", 64);
  auto v6 = join("2001:db8::1");
  ASSERT_TRUE(plain.ok() && ttl.ok() && sameTtl.ok() && v6.ok());
  EXPECT_NE(plain.value(), ttl.value());
  EXPECT_EQ(ttl.value(), sameTtl.value());
  EXPECT_NE(plain.value(), v6.value());
  EXPECT_EQ(v6.value()->family(), AF_INET6);
  ASSERT_EQ(system_->sockets().size(), 3u);
  EXPECT_EQ(system_->sockets()[1]->ttl, std::optional<std::uint64_t>(64));
  EXPECT_FALSE(system_->sockets()[0]->ttl.has_value());
}

// A failing opener leaves no socket behind in the pool.
TEST_F(IcmpSocketPoolTest, OpeningFailureIsTheSetUpsError) {
  system_->failSockets(EACCES);
  auto refused = join("10.0.0.1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EACCES);
  EXPECT_EQ(pool_.socketCount(), 0u);
}

TEST_F(IcmpSocketPoolTest, RepliesOnASharedSocketReachThePingerOfTheirSourceOnly) {
  auto first = std::make_shared<RecordingDelegate>();
  auto second = std::make_shared<RecordingDelegate>();
  auto a = setUpPinger("10.0.0.1", first);
  auto b = setUpPinger("10.0.0.2", second);
  ASSERT_EQ(system_->sockets().size(), 1u);
  EXPECT_EQ(a->qv_identifier(), b->qv_identifier());
  system_->setBehaviour(ipv4Address("10.0.0.2"), Behaviour::Reply);
  send_->sync([&] {
    a->pingOnce();
    b->pingOnce();
  });
  // A datagram from an address nobody of the socket pings.
  system_->lastSocket()->deliverFrom(
      ipv4Address("10.0.0.3"),
      echoReplyTo(system_->lastSocket()->sentPackets()[0].packet, AF_INET));
  // One read through either pinger reads the socket for both.
  listen_->sync([&] { a->receiveOnce(); });
  // Two reads through a are enough to drain both datagrams, even the one meant for b.
  listen_->sync([&] { a->receiveOnce(); });
  ASSERT_TRUE(second->waitForCount(Kind::Reply, 1));
  // An empty sync on the main queue lets delegate callbacks already posted there finish before the
  // counts are read.
  main_->sync([] {});
  EXPECT_EQ(first->count(Kind::Reply), 0u);
  // The stray datagram reaches neither pinger, not even as an unexpected reply.
  EXPECT_EQ(first->count(Kind::Unexpected), 0u);
  EXPECT_EQ(second->count(Kind::Reply), 1u);
}

TEST_F(IcmpSocketPoolTest, AFailedReadOfASharedSocketReachesEachOfItsPingers) {
  auto first = std::make_shared<RecordingDelegate>();
  auto second = std::make_shared<RecordingDelegate>();
  auto a = setUpPinger("10.0.0.1", first);
  auto b = setUpPinger("10.0.0.2", second);
  ReceivedDatagram failed;
  failed.status = ReceivedDatagram::Status::Failed;
  failed.error = ENOMEM;
  // One failed read, delivered on the shared socket and read through b, must stop both pingers.
  system_->lastSocket()->deliver(failed);
  listen_->sync([&] { b->receiveOnce(); });
  for (const auto& delegate : {first, second}) {
    ASSERT_TRUE(delegate->waitForCount(Kind::FailWithError, 1));
    ASSERT_TRUE(delegate->waitForCount(Kind::Stop, 1));
  }
}

// Closing one pinger sets its descriptor to -1 but keeps the socket open for the other pinger.
TEST_F(IcmpSocketPoolTest, ASocketClosesWhenItsLastPingerLeaves) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto a = setUpPinger("10.0.0.1", delegate);
  auto b = setUpPinger("10.0.0.2", delegate);
  ASSERT_EQ(sharedPool_->socketCount(), 1u);
  std::weak_ptr<SharedIcmpSocket> socket = sharedPool_->sockets()[0];
  a->closeSocket();
  EXPECT_EQ(a->pollDescriptor(), -1);
  EXPECT_EQ(sharedPool_->socketCount(), 1u);
  EXPECT_FALSE(socket.expired());
  // The last one goes without closeSocket: with the pinger.
  std::erase(pingers_, b);
  b.reset();
  EXPECT_EQ(sharedPool_->socketCount(), 0u);
  EXPECT_TRUE(socket.expired());
}

}  // namespace
}  // namespace vandrel::ping
