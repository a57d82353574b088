#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vandrel::connection {

// The daemon's wire: plaintext gRPC, reached through a module of its own
// (libvandrel_accel_grpc.so) that the process loads on the first daemon
// call. The gRPC library and its dozens of dependencies then cost a start
// nothing: no connect has happened when the first window shows.
//
// The port is a loopback port any local user could hold, and calls carry
// line passwords: every new connection is handed to gRPC only once the
// kernel says that its far end belongs to root (the daemon's owner), so
// nothing is ever sent to another program on the port.
class AccelTransport {
 public:
  struct Reply {
    bool ok = false;
    std::string errorMessage;  // the status message when !ok (may be empty)
    std::string response;      // the encoded response message when ok
  };

  virtual ~AccelTransport() = default;
  // One blocking unary call of `method` ("/accel.Accel/StartSS") with the
  // encoded request; no deadline when `deadline` is none.
  virtual Reply call(const std::string& method, const std::string& request,
                     std::optional<std::chrono::system_clock::time_point> deadline) = 0;
};

// What the module is given: how to open a checked connection. `connect`
// returns a connected descriptor that nothing has been sent on, or -1 with
// the reason in `error` (at most `errorSize` bytes, terminated).
struct AccelTransportOptions {
  int (*connect)(void* context, char* error, std::size_t errorSize) = nullptr;
  void* context = nullptr;
};

// Whom the daemon's end of a connection must belong to.
struct AccelConnectOptions {
  // Root in the product; a test's daemon stand-in runs as the test's user.
  uid_t expectedOwner = 0;
  // How long a connection may wait for a process to take it.
  std::chrono::milliseconds acceptTimeout{std::chrono::seconds(5)};
};

// The connect error when the daemon's end belongs to someone else.
inline constexpr std::string_view kPortHeldByAnotherProgram =
    "the daemon's port is held by another program";

// The daemon (its owner checked) closes a connection unanswered only when
// it refuses the caller: the text for that, rather than "Socket closed".
inline std::string daemonRefusedText(uid_t uid) {
  return "refused: the daemon closed the connection of uid " + std::to_string(uid) +
         " unanswered (a user the helper's configuration does not allow, or one with too many "
         "connections open)";
}

// The module's one entry point.
using MakeAccelTransportFunction = AccelTransport* (*)(const char* address,
                                                       const AccelTransportOptions* options);
inline constexpr const char* kAccelTransportModule = "libvandrel_accel_grpc.so";
inline constexpr const char* kMakeAccelTransportSymbol = "vandrel_make_accel_transport";

// A transport to `address` ("127.0.0.1:50051"), the module loaded (once per
// process, never unloaded) on the first call. An error when the module
// cannot be loaded.
platform::Result<std::unique_ptr<AccelTransport>> makeAccelTransport(
    const std::string& address, const AccelConnectOptions& options);

// A new connection to `address` whose far end, once a process took it,
// belongs to `options.expectedOwner`; the failure text otherwise.
platform::Result<int> connectToDaemon(const std::string& address,
                                      const AccelConnectOptions& options);

}  // namespace vandrel::connection
