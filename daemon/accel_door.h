#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "platform/result.h"

// The daemon's door: it accepts every connection on the daemon's port
// itself, identifies it once from the kernel while it is a full
// established socket, and hands only the connections of root and the
// allowed users on to the RPC server. Everything else is closed before a
// byte of it is read. Here, in one place, live the refusals (logged once
// per caller and period), the share of connections each user may hold
// (with slots kept for root) and the time-out of connections without a
// call under way.
namespace vandrel::daemon {

struct DoorLimits {
  static constexpr std::size_t kMaxConnections = 128;
  static constexpr std::size_t kMaxConnectionsPerUser = 8;
  static constexpr std::size_t kConnectionsKeptForRoot = 16;
  static constexpr std::chrono::milliseconds kIdleTimeout{std::chrono::seconds(30)};
  static constexpr std::chrono::milliseconds kRefusalPeriod{std::chrono::seconds(60)};

  std::size_t maxConnections = kMaxConnections;
  // Connections one user other than root may hold at a time.
  std::size_t maxConnectionsPerUser = kMaxConnectionsPerUser;
  // Slots no user but root may take.
  std::size_t connectionsKeptForRoot = kConnectionsKeptForRoot;
  // A connection with no call running this long is closed: an idle one,
  // and one whose request does not arrive whole.
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  // Refusals of one caller after its first are counted for this long.
  std::chrono::milliseconds refusalPeriod = kRefusalPeriod;
};

class AccelDoor {
 public:
  struct Options {
    std::vector<uid_t> allowedUids;  // besides root
    DoorLimits limits;
  };
  // Takes each admitted connection's descriptor (and closes it when done).
  using Serve = std::function<void(int fd)>;
  using Log = std::function<void(std::string_view)>;

  // Takes over `listener`, a listening TCP socket.
  static platform::Result<std::unique_ptr<AccelDoor>> open(platform::UniqueFd listener,
                                                           Options options, Serve serve, Log log);
  ~AccelDoor();  // stop()
  AccelDoor(const AccelDoor&) = delete;
  AccelDoor& operator=(const AccelDoor&) = delete;

  // Starts the accept thread.
  void start();
  // Stops accepting; connections already handed on stay with the server.
  void stop();

  struct State;

  // A call under way on an admitted connection: its caller's uid. The
  // connection does not time out while a Call of it lives.
  class Call {
   public:
    Call(std::shared_ptr<State> state, int fd, std::uint64_t cookie, uid_t uid);
    Call(Call&& other) noexcept;
    Call& operator=(Call&&) = delete;
    ~Call();
    uid_t uid() const { return uid_; }

   private:
    std::shared_ptr<State> state_;
    int fd_;
    std::uint64_t cookie_;
    uid_t uid_;
  };

  // The call arriving on the connection the RPC layer names `peer`: the
  // identity taken when that connection was accepted, or an error when
  // it is not one the door admitted (or no longer holds).
  platform::Result<Call> beginCall(std::string_view peer);

  // The port the door listens on.
  int port() const { return port_; }

 private:
  AccelDoor(std::shared_ptr<State> state, int port);
  std::shared_ptr<State> state_;
  int port_;
};

}  // namespace vandrel::daemon
