#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

// Who owns a TCP socket, as the kernel records it (sock_diag), never as
// the other side says. A loopback port is open to every local user, so a
// root service learns its caller this way, and a client learns whether the
// end it reached belongs to root before it sends anything secret.
//
// Only a full connection counts: state ESTABLISHED, held by a process (its
// inode is not 0), with both ends exactly the ones asked for. A socket that
// its process has closed (FIN_WAIT, TIME_WAIT) or one still waiting in a
// listener's queue has inode 0, and some kernels report it as uid 0;
// taking that as root would let any user pass for root.
namespace vandrel::platform {

inline constexpr std::string_view kSocketOwnerDomain = "vandrel.socket-owner";
// The error code when the connection is established but no process has
// taken it yet (still in the listener's accept queue): it may be taken in a
// moment, so a caller may ask again.
inline constexpr int kNotYetAccepted = EAGAIN;

struct TcpEndpoint {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;

  static std::optional<TcpEndpoint> fromSockaddr(const sockaddr* address, socklen_t length);
  // "127.0.0.1:50051", "[::1]:50051"
  std::string text() const;
  bool operator==(const TcpEndpoint&) const = default;
};

// What the kernel reported for one socket.
struct SocketRecord {
  int state = 0;  // TCP_ESTABLISHED and the other TCP states
  uid_t uid = 0;
  std::uint64_t inode = 0;
  TcpEndpoint self;  // the socket's own end
  TcpEndpoint peer;  // its far end
};

// The reply of the kernel to a lookup of one socket, checked: a single
// record whose ends are exactly `self` and `peer`; a kernel error, a
// truncated or foreign message is an error. The state and inode are not
// judged here (ownerFromRecord does).
Result<SocketRecord> parseSocketLookupReply(std::string_view reply, std::uint32_t sequence,
                                            const TcpEndpoint& self, const TcpEndpoint& peer);

// The owner of a record that is a full connection; kNotYetAccepted for an
// established socket with no process yet; another error otherwise.
Result<uid_t> ownerFromRecord(const SocketRecord& record);

// The kernel's reply (raw) to a lookup of the one socket of `protocol`
// (IPPROTO_TCP or IPPROTO_UDP) that it finds for the ends `source` and
// `destination` (sock_diag's own rules: for TCP the socket whose own end
// is `source`; for UDP the one a datagram from `source` to `destination`
// would reach), in the calling thread's network namespace.
Result<std::string> lookUpSocket(int protocol, const TcpEndpoint& source,
                                 const TcpEndpoint& destination, std::uint32_t sequence);

// The owner uid of the socket whose own end is `self` and whose far end is
// `peer`, in the calling thread's network namespace.
Result<uid_t> establishedSocketOwner(const TcpEndpoint& self, const TcpEndpoint& peer);

// The owner uid of the other end of the connected TCP socket `fd`.
Result<uid_t> peerSocketOwner(int fd);

}  // namespace vandrel::platform
