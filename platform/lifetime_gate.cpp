/*
 * The gate, its keys and its passes share one State through shared_ptr, so a key outlives the
 * gate. enter() records the caller's thread id under the mutex while the gate is open. release()
 * erases one such entry and wakes close(). close() marks the gate shut, then waits until every
 * remaining entry belongs to the closing thread.
 */
#include "platform/lifetime_gate.h"

#include <algorithm>
#include <vector>

#include "platform/sync.h"

namespace vandrel::platform {

struct LifetimeGate::State {
  Mutex mutex;
  std::condition_variable left;
  bool open VANDREL_GUARDED_BY(mutex) = true;
  // One entry for each pass held: the thread that took it.
  std::vector<std::thread::id> inside VANDREL_GUARDED_BY(mutex);
};

LifetimeGate::Pass::~Pass() { release(); }

LifetimeGate::Pass::Pass(Pass&& other) noexcept
    : state_(std::move(other.state_)), holder_(other.holder_) {}

LifetimeGate::Pass& LifetimeGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    holder_ = other.holder_;
  }
  return *this;
}

void LifetimeGate::Pass::release() {
  if (!state_) return;
  {
    MutexLock lock(state_->mutex);
    auto& inside = state_->inside;
    // Each live Pass pushed its own entry, so find succeeds. Only one entry goes, even when one
    // thread holds several passes.
    inside.erase(std::find(inside.begin(), inside.end(), holder_));
  }
  state_->left.notify_all();
  // Clearing state_ makes a second release, from the destructor after a move-assignment, return at
  // once.
  state_.reset();
}

LifetimeGate::Pass LifetimeGate::Key::enter() const {
  const std::thread::id self = std::this_thread::get_id();
  MutexLock lock(state_->mutex);
  // A closed gate hands back an empty Pass, which converts to false.
  if (!state_->open) return Pass();
  state_->inside.push_back(self);
  return Pass(state_, self);
}

LifetimeGate::LifetimeGate() : state_(std::make_shared<State>()) {}

LifetimeGate::~LifetimeGate() { close(); }

void LifetimeGate::close() {
  const std::thread::id self = std::this_thread::get_id();
  MutexLock lock(state_->mutex);
  state_->open = false;
  // Entries {A, self} wait for thread A to leave, while {self, self} returns at once. A second
  // close() waits in the same way.
  state_->left.wait(lock.native(), [&]() VANDREL_NO_THREAD_SAFETY_ANALYSIS {
    return std::all_of(state_->inside.begin(), state_->inside.end(),
                       [&](std::thread::id holder) { return holder == self; });
  });
}

}  // namespace vandrel::platform
