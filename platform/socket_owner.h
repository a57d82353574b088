#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "platform/result.h"

// Who owns a TCP socket, as the kernel records it (sock_diag), never as
// the other side says. A loopback port is open to every local user, so a
// root service learns its caller this way, and a client learns whether the
// end it reached belongs to root before it sends anything secret.
//
// Only a full connection counts: state ESTABLISHED, with both ends exactly
// the ones asked for. A socket that its process has closed (FIN_WAIT,
// TIME_WAIT) is no one's. One still waiting in a listener's accept queue
// has no file yet (inode 0) and carries the uid of the listener it waits
// in: that is the account that took the port, since the kernel lets a
// second listener share a port (SO_REUSEPORT) only with the same uid, and
// only that listener's holder can accept it. Kernels before 4.10 report
// every socket without a file as uid 0, though: such a record that reads
// as root is no one's until a process has accepted it (taking it as root
// would let any user pass for root).
namespace vandrel::platform {

inline constexpr std::string_view kSocketOwnerDomain = "vandrel.socket-owner";
// The error code when the connection is established, has no process yet
// and reads as root (see above), or when the listener's end is still a
// request of the handshake: it may be accepted in a moment, so a caller
// may ask again.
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

// The owner of a record that is a full connection (one still in its
// listener's queue is the listener's); kNotYetAccepted for one that has no
// process yet and reads as root, and for a listener's end still in the
// handshake; another error otherwise.
Result<uid_t> ownerFromRecord(const SocketRecord& record);

// Lookups over one netlink socket, kept for as many as its user makes: a
// data path that asks for every connection keeps one per thread (or per
// engine) instead of opening one per lookup. It asks in the network
// namespace it was made in. Not thread-safe.
class SocketLookup {
 public:
  SocketLookup();

  // The kernel's reply (raw) to a lookup of the one socket of `protocol`
  // (IPPROTO_TCP or IPPROTO_UDP) that it finds for the ends `source` and
  // `destination` (sock_diag's own rules: for TCP the socket whose own end
  // is `source`; for UDP the one a datagram from `source` to `destination`
  // would reach), with the request's sequence number.
  struct Reply {
    std::string bytes;
    std::uint32_t sequence = 0;
  };
  Result<Reply> lookUp(int protocol, const TcpEndpoint& source, const TcpEndpoint& destination);

  // The record of the TCP socket whose own end is `self` and whose far
  // end is `peer`.
  Result<SocketRecord> tcpRecord(const TcpEndpoint& self, const TcpEndpoint& peer);
  // The owner uid of that socket.
  Result<uid_t> establishedSocketOwner(const TcpEndpoint& self, const TcpEndpoint& peer);
  // The owner uid of the other end of the connected TCP socket `fd`.
  Result<uid_t> peerSocketOwner(int fd);

 private:
  Result<void> open();
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

// One lookup each, over a netlink socket of its own, in the calling
// thread's network namespace.
Result<uid_t> establishedSocketOwner(const TcpEndpoint& self, const TcpEndpoint& peer);
Result<uid_t> peerSocketOwner(int fd);

}  // namespace vandrel::platform
