#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/helper_protocol.h"

namespace vandrel::connection {

// Why the watched connection failed, as the helper says it.
struct ConnectionFailure {
  helper::ConnectionFailureCause cause = helper::ConnectionFailureCause::Unknown;
  std::string reason;
};

// A watch of the running connection (what the application shows as
// Connected): held while it lives, and told once when the connection
// fails. Destroying it ends the watch without a word.
class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
};

// The watch at the privileged helper: a connection of its own to the
// helper's socket, carrying one WatchConnection request that the helper
// answers only once the connection fails. `onFailed` runs once, on a
// thread of the watch's own (or on the caller's, when the helper cannot
// be reached at all): with the helper's answer, or, when the watch itself
// breaks (the helper closes it, refuses it, runs as another user), with
// the cause Unknown: a connection nobody watches any more is not shown as
// up.
class ConnectionWatch final : public WatchHandle {
 public:
  static std::unique_ptr<ConnectionWatch> start(const std::string& socketPath, uid_t helperUid,
                                                std::function<void(ConnectionFailure)> onFailed);
  // Closes the connection; `onFailed` is not called from then on (a call
  // under way finishes first, unless this runs inside it).
  ~ConnectionWatch() override;

  struct State;

 private:
  explicit ConnectionWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vandrel::connection
