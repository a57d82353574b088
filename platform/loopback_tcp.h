#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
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

// `end` as a socket address in `out`; its length.
socklen_t toSockaddr(const TcpEndpoint& end, sockaddr_storage& out);

// A listening TCP socket bound to `end` (close-on-exec, SO_REUSEADDR).
Result<UniqueFd> listenOn(const TcpEndpoint& end);

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) whose uid is `owner`: the
// kernel takes a socket's uid from the file system uid of the thread that
// makes it, so a thread of its own takes on `owner` for the one call (root
// only, for another uid). Close-on-exec; invalid with errno set on failure.
UniqueFd socketAs(int family, int type, uid_t owner);

// A socket that holds `end` for `owner` (whose uid the socket is made
// with): bound, never listening, so a connection to the endpoint is
// refused while nothing of `owner` listens beside it. No socket of another
// uid can bind the endpoint, with or without SO_REUSEADDR or SO_REUSEPORT,
// also while closed connections of the endpoint linger in TIME_WAIT (they
// would fail a plain bind). Sockets of `owner` made by listenBesideHolds
// bind and listen beside it, as do `owner`'s programs that set
// SO_REUSEPORT. Made by root (another `owner` needs the right to act as
// that uid); an error with the errno of the bind otherwise.
Result<UniqueFd> holdEndpoint(const TcpEndpoint& end, uid_t owner);

// The uid of the account `name`, the owner a hold is taken for; nothing
// when there is none.
std::optional<uid_t> accountUid(const std::string& name);

// A listening socket on `end` beside the holds of the caller's uid
// (SO_REUSEADDR and SO_REUSEPORT); close-on-exec.
Result<UniqueFd> listenBesideHolds(const TcpEndpoint& end, int backlog = SOMAXCONN);

// Who listens on TCP port `port` (any address), as "pid N (uid U)" joined
// by ", "; empty when nothing does.
std::string listenersOf(std::uint16_t port);

// A connection to `server` (close-on-exec, blocking), returned only when a
// process has taken it (accept) within `acceptTimeout` and the kernel says
// that end belongs to `expectedOwner`. Nothing has been sent on it.
// ECONNREFUSED when nothing listens, ETIMEDOUT when the connection waited
// in a queue that nobody took it from, kWrongOwner for another owner.
Result<UniqueFd> connectToOwner(const TcpEndpoint& server, uid_t expectedOwner,
                                std::chrono::milliseconds acceptTimeout);

}  // namespace vandrel::platform
