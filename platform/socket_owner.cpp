/*
 * Finds which uid owns a local TCP connection by asking the kernel's sock_diag netlink interface
 * for the socket whose two ends match exactly. SocketLookup keeps one netlink socket and a request
 * sequence number across calls. lookUp sends a request and reads back the reply that carries the
 * current sequence number. parseSocketLookupReply checks that reply and turns it into a
 * SocketRecord, and ownerFromRecord accepts only an established connection that a process holds.
 * peerSocketOwner starts from a connected descriptor and swaps its ends to name the other side's
 * socket. The free functions run each lookup on a new SocketLookup.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/file_io.h"

namespace vandrel::platform {
namespace {

// This bounds the total wait for one reply in lookUp. When the wait runs out, the netlink socket
// is dropped.
constexpr auto kReplyTimeout = std::chrono::seconds(2);

Error ownerError(int code, const std::string& message) {
  return Error{std::string(kSocketOwnerDomain), code, message};
}

// IPv4 addresses use the first 4 bytes of a 16-byte field; any other family is treated as IPv6.
std::size_t addressSize(int family) { return family == AF_INET ? 4 : 16; }

void copyTo(const TcpEndpoint& end, __be32 (&address)[4], __be16& port) {
  // The field is zeroed first, so for IPv4 the 12 bytes after the address are zero rather than
  // left over from earlier data.
  std::memset(address, 0, sizeof(address));
  std::memcpy(address, end.address.data(), addressSize(end.family));
  port = htons(end.port);
}

TcpEndpoint endpointOf(int family, const __be32 (&address)[4], __be16 port) {
  TcpEndpoint end;
  end.family = family;
  std::memcpy(end.address.data(), address, addressSize(family));
  end.port = ntohs(port);
  return end;
}

// An IPv6 socket that reaches an IPv4 address (::ffff:a.b.c.d) is found by
// an IPv4 lookup; its ends read as the IPv4 ones.
std::optional<TcpEndpoint> asIpv4(const TcpEndpoint& end) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (end.family != AF_INET6 || std::memcmp(end.address.data(), kMappedPrefix, 12) != 0) {
    return std::nullopt;
  }
  TcpEndpoint v4;
  v4.family = AF_INET;
  std::memcpy(v4.address.data(), end.address.data() + 12, 4);
  v4.port = end.port;
  return v4;
}

// These names are used only to build error text.
const char* stateName(int state) {
  switch (state) {
    case TCP_ESTABLISHED: return "ESTABLISHED";
    case TCP_SYN_SENT: return "SYN_SENT";
    case TCP_SYN_RECV: return "SYN_RECV";
    case TCP_FIN_WAIT1: return "FIN_WAIT1";
    case TCP_FIN_WAIT2: return "FIN_WAIT2";
    case TCP_TIME_WAIT: return "TIME_WAIT";
    case TCP_CLOSE: return "CLOSE";
    case TCP_CLOSE_WAIT: return "CLOSE_WAIT";
    case TCP_LAST_ACK: return "LAST_ACK";
    case TCP_LISTEN: return "LISTEN";
    case TCP_CLOSING: return "CLOSING";
    default: return "an unknown state";
  }
}

}  // namespace

std::optional<TcpEndpoint> TcpEndpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
  TcpEndpoint end;
  if (address == nullptr) return std::nullopt;
  // The length is checked before the copy so that a shorter buffer is never read past its end. The
  // struct is copied out instead of cast, which avoids alignment assumptions. Any other family, or
  // a length that is too short, gives nothing.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof(v4));
    end.family = AF_INET;
    std::memcpy(end.address.data(), &v4.sin_addr, 4);
    end.port = ntohs(v4.sin_port);
    return end;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof(v6));
    end.family = AF_INET6;
    std::memcpy(end.address.data(), &v6.sin6_addr, 16);
    end.port = ntohs(v6.sin6_port);
    return end;
  }
  return std::nullopt;
}

std::string TcpEndpoint::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, address.data(), buffer, sizeof(buffer));
  const std::string portText = std::to_string(port);
  return family == AF_INET6 ? "[" + std::string(buffer) + "]:" + portText
                            : std::string(buffer) + ":" + portText;
}

Result<SocketRecord> parseSocketLookupReply(std::string_view reply, std::uint32_t sequence,
                                            const TcpEndpoint& self, const TcpEndpoint& peer) {
  // Copied out: the reply's bytes need not be aligned for the headers.
  nlmsghdr header{};
  if (reply.size() < sizeof(header)) return ownerError(EPROTO, "sock_diag reply is cut short");
  std::memcpy(&header, reply.data(), sizeof(header));
  // The message must cover at least its own header and must fit in the bytes received.
  if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > reply.size()) {
    return ownerError(EPROTO, "sock_diag reply has a bad length");
  }
  if (header.nlmsg_seq != sequence) return ownerError(EPROTO, "sock_diag reply to another request");
  const std::string_view body = reply.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error{};
    if (body.size() < sizeof(error)) return ownerError(EPROTO, "sock_diag error is cut short");
    std::memcpy(&error, body.data(), sizeof(error));
    // The kernel reports a negative errno; for example, -2 becomes ENOENT. A 0 (a plain
    // acknowledgement) or an out-of-range value is also reported as ENOENT.
    const int code = error.error < 0 && error.error > -4096 ? -error.error : ENOENT;
    return ownerError(code, "no such connection: " + std::string(std::strerror(code)));
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) {
    return ownerError(EPROTO, "sock_diag reply of an unexpected type");
  }
  inet_diag_msg found{};
  if (body.size() < sizeof(found)) return ownerError(EPROTO, "sock_diag record is cut short");
  std::memcpy(&found, body.data(), sizeof(found));
  const int family = found.idiag_family;
  // A query whose two ends differ in family cannot match any record, so it is refused here as
  // well.
  if ((family != AF_INET && family != AF_INET6) || self.family != peer.family) {
    return ownerError(ENOENT, "no such connection: the kernel found another address family");
  }
  SocketRecord record;
  record.state = found.idiag_state;
  record.uid = static_cast<uid_t>(found.idiag_uid);
  record.inode = found.idiag_inode;
  record.self = endpointOf(family, found.id.idiag_src, found.id.idiag_sport);
  record.peer = endpointOf(family, found.id.idiag_dst, found.id.idiag_dport);
  // An IPv4 query may be answered by a dual-stack IPv6 socket. Its ends are converted back to IPv4
  // so the exact-match check below can compare them; a socket whose ends are not IPv4-mapped is
  // not the one asked for.
  if (family == AF_INET6 && self.family == AF_INET) {
    const auto mappedSelf = asIpv4(record.self);
    const auto mappedPeer = asIpv4(record.peer);
    if (!mappedSelf || !mappedPeer) {
      return ownerError(ENOENT, "no such connection: the kernel found another address family");
    }
    record.self = *mappedSelf;
    record.peer = *mappedPeer;
  }
  // The kernel falls back to a listener on the port when no connection
  // matches: anything but the very connection asked for is not it.
  if (!(record.self == self) || !(record.peer == peer)) {
    return ownerError(ENOENT, "no such connection: the kernel found " + record.self.text() +
                                  " to " + record.peer.text());
  }
  return record;
}

// Of the states, only an established connection with a holder yields a uid. A half-open handshake,
// or a connection without a file that reads as root, gives kNotYetAccepted, which tells the caller
// that asking again soon may succeed.
Result<uid_t> ownerFromRecord(const SocketRecord& record) {
  // The listener has not yet taken the handshake's last packet (its queue
  // was full, the machine busy, or it defers the accept until data comes):
  // a request of no one's yet, which may become a connection in a moment.
  if (record.state == TCP_SYN_RECV) {
    return ownerError(kNotYetAccepted, "the connection " + record.self.text() + " to " +
                                           record.peer.text() + " is not yet complete");
  }
  // States such as TIME_WAIT or CLOSE_WAIT mean the connection is ending or never opened, and the
  // error names the state.
  if (record.state != TCP_ESTABLISHED) {
    return ownerError(ENOTCONN, "the connection " + record.self.text() + " to " +
                                    record.peer.text() + " is in state " +
                                    stateName(record.state) + ", not established");
  }
  // Without a file it waits in its listener's queue and carries the
  // listener's uid, unless it reads as root: an older kernel's word for
  // any socket without a file.
  if (record.inode == 0 && record.uid == 0) {
    return ownerError(kNotYetAccepted, "the connection " + record.self.text() + " to " +
                                           record.peer.text() + " is held by no process yet");
  }
  return record.uid;
}

SocketLookup::SocketLookup() = default;

Result<void> SocketLookup::open() {
  // The descriptor is close-on-exec. If socket creation fails, fd_ stays empty and the next lookUp
  // tries again.
  fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd_) return ownerError(errno, std::string("sock_diag: ") + std::strerror(errno));
  return success();
}

Result<SocketLookup::Reply> SocketLookup::lookUp(int protocol, const TcpEndpoint& source,
                                                 const TcpEndpoint& destination) {
  // Both ends must be IPv4, or both IPv6, before any request is built.
  if (source.family != destination.family ||
      (source.family != AF_INET && source.family != AF_INET6)) {
    return ownerError(EAFNOSUPPORT, "the two ends differ in address family");
  }
  // The socket is opened on first use, and again after any failure below has reset it.
  if (!fd_) {
    if (auto opened = open(); !opened) return opened.error();
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The counter wraps from UINT32_MAX back to 1 and never reaches 0, so each request's number
  // differs from the one before.
  sequence_ = sequence_ == UINT32_MAX ? 1 : sequence_ + 1;
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence_;
  message.request.sdiag_family = static_cast<__u8>(source.family);
  message.request.sdiag_protocol = static_cast<__u8>(protocol);
  // Every state, so that the reply says which one it is in.
  message.request.idiag_states = ~0U;
  // The source end fills the id's src fields and the destination end fills its dst fields, so
  // which side is asked about depends on the argument order.
  copyTo(source, message.request.id.idiag_src, message.request.id.idiag_sport);
  copyTo(destination, message.request.id.idiag_dst, message.request.id.idiag_dport);
  // With no cookie, the kernel matches the socket by its addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  // nl_pid is left at 0, which addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  // A send that is short counts as a failure, the same as an error.
  if (::sendto(fd_.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
    const int error = errno;
    fd_.reset();  // a fresh socket for the next one
    return ownerError(error, std::string("sock_diag request: ") + std::strerror(error));
  }
  // The kernel answers while it takes the request: the reply is there at
  // once, and a wait is for a kernel that is slow to.
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  for (;;) {
    alignas(nlmsghdr) char buffer[8192];
    sockaddr_nl from{};
    socklen_t fromLength = sizeof(from);
    // The read does not block. Waiting is done by poll with the time left, so the whole loop keeps
    // to one deadline even when replies to older requests are skipped.
    const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Rounding up means a fraction of a millisecond still left becomes a 1 ms wait, not a 0 ms
      // one. When poll times out (returns 0), the loop reads again, gets EAGAIN, finds no time
      // left and gives up.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) < 0) {
        // A reply that comes after all would be read as the next one's.
        fd_.reset();
        return ownerError(ETIMEDOUT, "sock_diag gave no answer");
      }
      continue;
    }
    if (n < 0) {
      const int error = errno;
      fd_.reset();
      return ownerError(error, std::string("sock_diag reply: ") + std::strerror(error));
    }
    // A sender with a nonzero port id is a user process, not the kernel.
    if (from.nl_pid != 0) return ownerError(EPROTO, "sock_diag reply not from the kernel");
    nlmsghdr header{};
    // A datagram shorter than a header is passed on unchecked; parseSocketLookupReply rejects it
    // as cut short.
    if (static_cast<std::size_t>(n) >= sizeof(header)) {
      std::memcpy(&header, buffer, sizeof(header));
      // The answer to an earlier request that was given up on.
      if (header.nlmsg_seq != sequence_) continue;
    }
    // The sequence number goes back with the bytes so the parser can check the reply against the
    // request it answers.
    return Reply{std::string(buffer, static_cast<std::size_t>(n)), sequence_};
  }
}

// The raw reply is checked against the ends that were asked for, so a listener the kernel returns
// in place of the connection is rejected.
Result<SocketRecord> SocketLookup::tcpRecord(const TcpEndpoint& self, const TcpEndpoint& peer) {
  auto reply = lookUp(IPPROTO_TCP, self, peer);
  if (!reply) return reply.error();
  return parseSocketLookupReply(reply.value().bytes, reply.value().sequence, self, peer);
}

Result<uid_t> SocketLookup::establishedSocketOwner(const TcpEndpoint& self,
                                                   const TcpEndpoint& peer) {
  auto record = tcpRecord(self, peer);
  if (!record) return record.error();
  return ownerFromRecord(record.value());
}

// Both names come from the descriptor itself, so it must be a connected IPv4 or IPv6 socket;
// otherwise the system call's errno is reported.
Result<uid_t> SocketLookup::peerSocketOwner(int fd) {
  sockaddr_storage own{}, far{};
  socklen_t ownLength = sizeof(own), farLength = sizeof(far);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
    return ownerError(errno, std::string("cannot read our end: ") + std::strerror(errno));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &farLength) != 0) {
    return ownerError(errno, std::string("cannot read the far end: ") + std::strerror(errno));
  }
  const auto self = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&own), ownLength);
  const auto peer = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&far), farLength);
  if (!self || !peer) return ownerError(EAFNOSUPPORT, "not an IPv4 or IPv6 connection");
  // The far end's socket: its own end is our peer, its far end is us.
  return establishedSocketOwner(*peer, *self);
}

// Each call opens its own netlink socket. A caller making many lookups can keep one SocketLookup
// instead.
Result<uid_t> establishedSocketOwner(const TcpEndpoint& self, const TcpEndpoint& peer) {
  return SocketLookup().establishedSocketOwner(self, peer);
}

Result<uid_t> peerSocketOwner(int fd) { return SocketLookup().peerSocketOwner(fd); }

}  // namespace vandrel::platform
