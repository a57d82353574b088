#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/sync.h"

// Whether the running connection still works. Whatever the connection
// needs and cannot be healed (a child past its restarts, a tunnel that
// cannot be kept) fails it here, from any thread. The first failure's
// reason is kept until a new start or a full stop begins a new story; the
// calls answer with it meanwhile, and the helper is told of every change
// at once, so the application never shows a dead connection as up.
namespace vandrel::daemon {

// What failed: a part of the connection (a child past its restarts, the
// proxy script server), or the tunnel's hold on the network (a change of
// links or routes that could not be healed), after which the application
// may try once more on the new network.
enum class FailureCause { Component, Network };

struct Failure {
  FailureCause cause = FailureCause::Component;
  std::string reason;
};

class ConnectionHealth {
 public:
  // `report` hears every change, in order: the failure, or nothing once
  // the story begins again. It runs on the thread that made the change and
  // must not block or call back into this object.
  using Report = std::function<void(const std::optional<Failure>&)>;

  explicit ConnectionHealth(Report report = {});
  ConnectionHealth(const ConnectionHealth&) = delete;
  ConnectionHealth& operator=(const ConnectionHealth&) = delete;

  // Keeps the first reason; later ones are only dropped. A reason that
  // says "already running" is reworded: a start answering that would have
  // the application stop and start again as if nothing had failed.
  void fail(std::string reason, FailureCause cause = FailureCause::Component);
  void clear();
  // The reason of the failure, while the connection has failed.
  std::optional<std::string> failure() const;

 private:
  const Report report_;
  // Lock order: order_ (a change and its report, so reports leave in the
  // order of the changes), then mutex_ (the reason, for readers that must
  // never wait behind a report).
  platform::Mutex order_;
  mutable platform::Mutex mutex_;
  std::optional<Failure> failure_ VANDREL_GUARDED_BY(mutex_);
};

}  // namespace vandrel::daemon
