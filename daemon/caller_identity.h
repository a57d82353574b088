#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.h"

// Who is on the other end of a connection the daemon accepted: the
// kernel's own record of the peer's socket (platform/socket_owner.h), taken
// once, right after accept, while it is a full established socket. The
// port is plaintext TCP open to every local user, so this, not anything
// the caller says, decides whom the daemon obeys.
namespace vandrel::daemon {

struct CallerIdentity {
  uid_t uid = 0;
  // The kernel's number for our end of the connection, never reused while
  // the system runs: it tells this connection from a later one that gets
  // the same descriptor number.
  std::uint64_t cookie = 0;
};

// The identity of the connection `fd` (our accepted end).
platform::Result<CallerIdentity> identifyConnection(int fd);

// The kernel's number of the socket `fd`; nothing when `fd` is no socket.
std::optional<std::uint64_t> socketCookie(int fd);

// "fd:N", as the RPC layer names a connection it was handed by descriptor;
// nothing for any other form.
std::optional<int> descriptorOfPeer(std::string_view peer);

}  // namespace vandrel::daemon
