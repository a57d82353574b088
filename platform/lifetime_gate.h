#pragma once

#include <memory>
#include <thread>
#include <utility>

namespace vandrel::platform {

// Lets callbacks that may come late (timers, queues, other threads, groups
// that empty at any time) use an object only while it lives, and its
// destructor wait for those that are using it. A callback captures a Key
// (or is wrapped by guard()) and enters when it runs, for the whole of its
// use of the object:
//
//   queue.async([this, key = gate_.key()] {
//     const auto pass = key.enter();
//     if (!pass) return;  // the object is gone or going
//     use();
//   });
//
// The owner's destructor calls close() first, before anything of the object
// goes: from then on nobody gets in, and close() returns once every pass
// held on other threads is given back.
//
// Two cases never dead-lock, by design:
// - A pass held by the closing thread itself is not waited for: the last
//   owner may let go from inside a callback. That callback must not touch
//   the object after the call that let go (as after `delete this`).
// - A callback waiting on a queue has no pass yet: passes are taken where
//   the job runs, never carried across a queue. A destructor that runs on
//   a serial queue (the main queue, say) therefore never waits for a
//   callback queued behind it; that callback finds the gate closed.
// A callback must not, while inside, wait for a queue or a lock that the
// destructor's caller may hold.
class LifetimeGate {
 private:
  struct State;

 public:
  // Proof of being inside, until it goes. Move-only; false when the gate
  // was closed (or gone).
  class Pass {
   public:
    Pass() = default;
    ~Pass();
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class LifetimeGate;
    Pass(std::shared_ptr<State> state, std::thread::id holder)
        : state_(std::move(state)), holder_(holder) {}
    void release();

    std::shared_ptr<State> state_;
    std::thread::id holder_;
  };

  // What a callback keeps: copyable, valid after the gate is gone.
  class Key {
   public:
    Pass enter() const;

   private:
    friend class LifetimeGate;
    explicit Key(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  LifetimeGate();
  // Closes it, if the owner has not.
  ~LifetimeGate();
  LifetimeGate(const LifetimeGate&) = delete;
  LifetimeGate& operator=(const LifetimeGate&) = delete;

  Key key() const { return Key(state_); }
  Pass enter() const { return key().enter(); }

  // Refuses every later entry and waits until the passes held on other
  // threads are given back. Again: returns at once.
  void close();

  // `callback` run only inside the gate (and not at all once it closed).
  // Its result is dropped.
  template <typename Callback>
  auto guard(Callback callback) const {
    return [key = key(), callback = std::move(callback)](auto&&... arguments) mutable {
      if (const Pass pass = key.enter()) {
        callback(std::forward<decltype(arguments)>(arguments)...);
      }
    };
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vandrel::platform
