#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/accel_door.h"
#include "platform/result.h"

// The daemon's gRPC face: service accel.Accel on a loopback port. Its door
// (daemon/accel_door.h) identifies each connection when it is accepted and
// hands on only those of root and the allowed users; each method learns
// its caller from that record of its connection. Every call and its
// outcome is one log line.
namespace vandrel::daemon {

// The largest request taken: the largest SetSystemProxy the daemon's own
// checks let through (20,000 domains of up to 253 bytes and 4,096 networks
// come to about 5.1 MiB) with a margin. The server reads a message whole
// before it can refuse it, so a user's share of connections (one call
// each) times this bounds the memory that user can make the daemon hold.
inline constexpr int kMaxRequestBytes = 6 * 1024 * 1024;

class AccelDaemon;

class AccelServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 50051;
    std::vector<uid_t> allowedUids;  // besides root
    // A listening TCP socket to take over (the helper's, which holds the
    // port for as long as it runs); -1 to bind host:port here.
    int listenFd = -1;
    DoorLimits limits;
  };

  static platform::Result<std::unique_ptr<AccelServer>> start(
      const Options& options, AccelDaemon& daemon, std::function<void(std::string_view)> log);
  ~AccelServer();
  AccelServer(const AccelServer&) = delete;
  AccelServer& operator=(const AccelServer&) = delete;

  // Stops serving; calls under way finish first.
  void shutdown();

  // The port it serves on.
  int port() const;

  struct Impl;

 private:
  explicit AccelServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The seven methods the application never calls answer this.
std::string notSupportedText(std::string_view method);

}  // namespace vandrel::daemon
