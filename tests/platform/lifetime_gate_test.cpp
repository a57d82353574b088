// The gate that late callbacks enter to use an object: who gets in, whom
// closing waits for, and the two ways an owner lets go that must not
// dead-lock (from inside a callback, and from the queue a callback waits
// on).

#include "platform/lifetime_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

namespace vandrel::platform {
namespace {

using namespace std::chrono_literals;

testing::AssertionResult eventually(const std::function<bool()>& done, Duration timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return testing::AssertionFailure() << "not within " << timeout.count() << " ns";
    }
    std::this_thread::sleep_for(1ms);
  }
  return testing::AssertionSuccess();
}

// An object that callbacks use through its gate; `closed` is set once its
// destructor is past the gate.
struct Owner {
  explicit Owner(std::atomic<bool>& closed) : closed(closed) {}
  ~Owner() {
    gate.close();
    closed = true;
  }
  std::atomic<bool>& closed;
  LifetimeGate gate;
};

// A pass held on a thread of its own until released.
class HeldPass {
 public:
  explicit HeldPass(LifetimeGate::Key key) {
    thread_ = std::thread([this, key] {
      const LifetimeGate::Pass pass = key.enter();
      entered_.set_value(static_cast<bool>(pass));
      release_.get_future().wait();
    });
  }
  ~HeldPass() {
    release();
    thread_.join();
  }
  bool entered() { return entered_.get_future().get(); }
  void release() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<bool> entered_;
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST(LifetimeGateTest, NobodyGetsInOnceItClosedAndAKeyOutlivesTheGate) {
  auto gate = std::make_unique<LifetimeGate>();
  const LifetimeGate::Key key = gate->key();
  int runs = 0;
  auto guarded = gate->guard([&runs](int by) { runs += by; });
  EXPECT_TRUE(key.enter());
  guarded(2);
  EXPECT_EQ(runs, 2);

  gate->close();
  EXPECT_FALSE(key.enter());
  guarded(3);
  EXPECT_EQ(runs, 2) << "a guarded callback ran after the gate closed";
  gate->close();  // again: nothing to wait for

  gate.reset();
  EXPECT_FALSE(key.enter());
  guarded(4);
  EXPECT_EQ(runs, 2);
}

TEST(LifetimeGateTest, ClosingWaitsForAPassHeldOnAnotherThread) {
  LifetimeGate gate;
  HeldPass held(gate.key());
  ASSERT_TRUE(held.entered());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.close();
    closed = true;
  });
  // Refused entries show that the closer is inside close(); the pass held
  // keeps it there.
  ASSERT_TRUE(eventually([&] { return !gate.enter(); }));
  EXPECT_FALSE(closed.load()) << "close() returned while a callback was still inside";
  held.release();
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  closer.join();
}

TEST(LifetimeGateTest, TheLastOwnerMayLetGoFromInsideACallback) {
  std::atomic<bool> closed{false};
  auto owner = std::make_unique<Owner>(closed);
  const LifetimeGate::Key key = owner->gate.key();
  HeldPass elsewhere(key);
  ASSERT_TRUE(elsewhere.entered());
  std::atomic<bool> nestedGotIn{true};
  std::atomic<bool> callbackDone{false};
  globalQueue().async(owner->gate.guard([&] {
    owner.reset();
    nestedGotIn = static_cast<bool>(key.enter());
    callbackDone = true;
  }));
  // The callback's own pass is not waited for, the other thread's is.
  ASSERT_TRUE(eventually([&] { return !key.enter(); }));
  EXPECT_FALSE(closed.load()) << "the owner went while another callback was inside";
  elsewhere.release();
  ASSERT_TRUE(eventually([&] { return callbackDone.load(); }))
      << "closing from inside a callback waited for that callback";
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(nestedGotIn.load());
}

TEST(LifetimeGateTest, AnOwnerDroppedOnAQueueSkipsTheCallbacksQueuedBehindIt) {
  SerialQueue queue("test.gate");
  std::atomic<bool> closed{false};
  auto owner = std::make_unique<Owner>(closed);
  std::vector<int> ran;
  auto first = owner->gate.guard([&ran] { ran.push_back(1); });
  auto second = owner->gate.guard([&ran] { ran.push_back(2); });
  queue.async(first);
  queue.async([&] { owner.reset(); });
  // Queued behind the destructor: it has no pass while it waits, so the
  // destructor does not wait for it, and it finds the gate closed.
  queue.async(second);
  std::atomic<bool> drained{false};
  queue.async([&] { drained = true; });
  ASSERT_TRUE(eventually([&] { return drained.load(); }));
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(ran, std::vector<int>{1});
}

}  // namespace
}  // namespace vandrel::platform
