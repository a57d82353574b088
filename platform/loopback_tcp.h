#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/socket_owner.h"

// The two ends of a loopback service whose port must belong to root: the
// listening socket, and a client connection that is handed on only once
// the kernel says who took it.
namespace vandrel::platform {

// The error code when the end that took a connection belongs to another
// uid than the one expected.
inline constexpr int kWrongOwner = EACCES;

// "127.0.0.1:50051", "[::1]:50051", "localhost:50051" (as 127.0.0.1).
std::optional<TcpEndpoint> parseTcpEndpoint(std::string_view text);

// A listening TCP socket bound to `end` (close-on-exec, SO_REUSEADDR).
Result<UniqueFd> listenOn(const TcpEndpoint& end);

// A connection to `server` (close-on-exec, blocking), returned only when a
// process has taken it (accept) within `acceptTimeout` and the kernel says
// that end belongs to `expectedOwner`. Nothing has been sent on it.
// ECONNREFUSED when nothing listens, ETIMEDOUT when the connection waited
// in a queue that nobody took it from, kWrongOwner for another owner.
Result<UniqueFd> connectToOwner(const TcpEndpoint& server, uid_t expectedOwner,
                                std::chrono::milliseconds acceptTimeout);

}  // namespace vandrel::platform
