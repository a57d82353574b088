#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/event_loop.h"
#include "platform/file_io.h"

// Connections to one loopback endpoint made ahead, on an event loop, for
// the connections a data path will carry there next (the relay's to the
// line's client). A connection then goes out on one at once: no connect
// to wait for, and the server, whose loop takes one new connection per
// turn, took it while it had nothing else to do. Each one is checked like any other (its owner, as the kernel
// records it) once it is up, before anything is sent on it; one that fails
// is closed and no more are made until the caller asks again, which it
// does only after one of its own connections passed the same check.
namespace vandrel::daemon {

class SpareConnections {
 public:
  enum class Verdict {
    Keep,     // passed: kept for a connection to take
    Drop,     // not this one (say, not accepted yet): closed
    Refused,  // the endpoint's holder is not the one wanted: closed, no more made
  };
  using Check = std::function<Verdict(int fd)>;

  // At most `most` kept or being made; each one kept for `life` at most.
  SpareConnections(EventLoop& loop, std::size_t most, EventLoop::Clock::duration life);
  // The loop's thread only (or once it has stopped).
  ~SpareConnections();
  SpareConnections(const SpareConnections&) = delete;
  SpareConnections& operator=(const SpareConnections&) = delete;

  // One made for `key` (the endpoint and whom it was checked for), still
  // open and not too old, or nothing. Any other one it meets is closed.
  std::optional<platform::UniqueFd> take(std::string_view key);
  // Makes more, up to the most, to `address` (connected non-blocking with
  // TCP_NODELAY), each checked by `check` once it is up and kept for `key`.
  // Those kept for another key are closed.
  void fill(std::string_view key, const sockaddr_storage& address, socklen_t length,
            Check check);
  // Closes every one.
  void clear();
  std::size_t kept() const { return kept_.size(); }

 private:
  struct Spare {
    platform::UniqueFd fd;
    std::string key;
    EventLoop::Clock::time_point made;
  };
  void up(int fd);

  EventLoop& loop_;
  std::size_t most_;
  EventLoop::Clock::duration life_;
  std::vector<Spare> kept_;
  std::vector<Spare> underway_;
  Check check_;
};

}  // namespace vandrel::daemon
