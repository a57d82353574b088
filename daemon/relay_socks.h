#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/request_checks.h"
#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/socket_owner.h"

// The SOCKS5 client side of the relay (no authentication): CONNECT for a
// TCP flow, UDP ASSOCIATE and the datagram header for UDP.
namespace vandrel::daemon::relay {

// The SOCKS5 server the relay hands its flows to: its endpoint, and the
// account that must hold the server's end of each connection before a
// byte goes to it (a loopback port is open to every local user: whoever
// binds it once the line's client is gone would get every flow). No
// owner: whoever listens there (for tools that reach a server of their
// own, never for the relay).
struct SocksServer {
  LoopbackEndpoint endpoint;
  std::optional<uid_t> owner;
};

// The error codes of a server that is not the one wanted: its end is held
// by another account, or nothing listens.
inline constexpr int kSocksStranger = EPERM;
inline constexpr int kSocksGone = ECONNREFUSED;

inline constexpr std::uint8_t kSocksConnect = 1;
inline constexpr std::uint8_t kSocksUdpAssociate = 3;

// The greeting and the request for `command` to address:port, sent
// together: the only method offered is "no authentication", so the
// request never depends on the answer, and a connection waits one round
// trip less.
std::vector<std::uint8_t> socksAsk(std::uint8_t command, const IpAddress& address,
                                   std::uint16_t port);

// The server's answer to socksAsk as far as it has come.
struct SocksAnswer {
  enum class Status { Incomplete, Granted, Refused };
  Status status = Status::Incomplete;
  // Incomplete: the answer's length as far as it is known; nothing past it
  // may be read (what follows a CONNECT's answer is the destination's).
  std::size_t needed = 0;
  IpAddress bound;  // Granted: the address and port the server names
  std::uint16_t port = 0;
};
SocksAnswer readSocksAnswer(const std::uint8_t* data, std::size_t size);

// Whether the server's end of the connected socket `fd` is held by
// `socks.owner` (which must be set), asked once: kSocksStranger when
// another account holds it, platform::kNotYetAccepted when it has no
// process yet and reads as root, another error when it cannot be known.
// Nothing has been sent on it yet: a stranger on the port learns nothing
// of the flow.
platform::Result<void> checkSocksOwner(platform::SocketLookup& lookup, int fd,
                                       const SocksServer& socks);

// "127.0.0.1:9090", "[::1]:9090"
std::string socksEndpointText(const LoopbackEndpoint& socks);

// A non-blocking TCP socket connected to the SOCKS5 server that has been
// granted a CONNECT to destination:port; what failed when any step fails
// or `timeout` passes first.
platform::Result<platform::UniqueFd> socksConnect(const SocksServer& socks,
                                                  const IpAddress& destination,
                                                  std::uint16_t port,
                                                  std::chrono::milliseconds timeout);

struct Association {
  platform::UniqueFd control;  // the association lasts as long as this connection
  sockaddr_storage relay{};    // where the datagrams go
  socklen_t relayLength = 0;
};

platform::Result<Association> socksAssociate(const SocksServer& socks,
                                             std::chrono::milliseconds timeout);

// The header in front of a datagram to destination:port.
std::vector<std::uint8_t> udpHeader(const IpAddress& destination, std::uint16_t port);

struct UdpSource {
  IpAddress address;
  std::uint16_t port = 0;
  std::size_t payloadOffset = 0;
};
// The source a datagram from the relay names; nothing for a fragment or a
// malformed header.
std::optional<UdpSource> parseUdpHeader(const std::uint8_t* data, std::size_t size);

// The socket address of an endpoint.
sockaddr_storage socketAddress(const IpAddress& address, std::uint16_t port, socklen_t& length);

}  // namespace vandrel::daemon::relay
