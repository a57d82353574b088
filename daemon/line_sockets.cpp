/*
 * Finds one account's TCP connections to one server address through the kernel's sock_diag netlink
 * interface and ends those not bound to a kept local address. dumpTcp() sends a dump request on a
 * fresh netlink socket and feeds each reply datagram to parseSocketDump(), which appends records
 * until NLMSG_DONE arrives. destroy() then sends SOCK_DESTROY for each chosen socket, keyed by the
 * raw socket id from the dump, and reads the acknowledgement. Every request carries its own
 * sequence number, and replies bearing any other number are refused.
 */
#include "daemon/line_sockets.h"

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace vandrel::daemon {
namespace {

// Each recvfrom reads one reply datagram into a buffer of this size. A dump's records arrive over
// as many datagrams as dumpTcp() loops to read.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

platform::Error socketsError(int code, const std::string& message) {
  return platform::Error{"vandrel.daemon.line-sockets", code, message};
}

// Copies rather than casts, because bytes inside a string carry no alignment for T. Callers check
// first that offset plus sizeof(T) fits.
template <typename T>
T readAt(std::string_view bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The errno of a netlink error message (0 for an acknowledgement); one the
// kernel cannot have sent reads as a protocol error.
int netlinkErrno(std::string_view body) {
  const int value = readAt<int>(body, 0);
  if (value == 0) return 0;
  // The kernel sends a negated errno, so -2 reads as ENOENT (2). A positive value, or one at or
  // below -4096, reads as EPROTO.
  return value < 0 && value > -4096 ? -value : EPROTO;
}

IpAddress addressOf(int family, const __be32 words[4]) {
  IpAddress address;
  address.family = family;
  // An IPv4 address sits in the first of the four words, so only 4 bytes are copied for it; IPv6
  // takes all 16.
  std::memcpy(address.bytes.data(), words, family == AF_INET ? 4 : 16);
  return address;
}

platform::Result<platform::UniqueFd> diagSocket() {
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return socketsError(errno, std::string("sock_diag: ") + std::strerror(errno));
  // With a five-second receive limit, a reply that never comes makes recvfrom fail instead of
  // blocking the caller.
  const timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

platform::Result<void> send(int fd, const void* message, std::size_t size) {
  // A zeroed address with nl_pid 0 names the kernel. A send that writes fewer bytes than the
  // message counts as a failure.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(size)) {
    return socketsError(errno, std::string("sock_diag request: ") + std::strerror(errno));
  }
  return platform::success();
}

platform::Result<std::string> receive(int fd, std::string& buffer) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return socketsError(errno, std::string("sock_diag reply: ") + std::strerror(errno));
    if (from.nl_pid != 0) continue;  // only the kernel answers
    return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
}

platform::Result<std::vector<LineSocket>> dumpTcp(int family, std::uint32_t sequence) {
  auto fd = diagSocket();
  if (!fd) return fd.error();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Only established connections and ones still opening are listed, so a connect in progress is
  // picked up too.
  message.request.idiag_states = (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_SENT);
  if (auto sent = send(fd.value().get(), &message, sizeof(message)); !sent) return sent.error();
  std::vector<LineSocket> sockets;
  std::string buffer(kReceiveBuffer, '\0');
  for (;;) {
    auto reply = receive(fd.value().get(), buffer);
    if (!reply) return reply.error();
    // Parsing appends to sockets and reports true only once NLMSG_DONE arrives; until then another
    // datagram is read.
    auto done = parseSocketDump(reply.value(), sequence, family, sockets);
    if (!done) return done.error();
    if (done.value()) return sockets;
  }
}

platform::Result<void> destroy(int family, const LineSocket& socket, std::uint32_t sequence) {
  auto fd = diagSocket();
  if (!fd) return fd.error();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DESTROY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Any state matches, so the socket id alone picks the connection, whatever state it has reached
  // since the dump. The id is the raw bytes kept from the dump.
  message.request.idiag_states = ~0U;
  std::memcpy(&message.request.id, socket.id.data(), sizeof(message.request.id));
  if (auto sent = send(fd.value().get(), &message, sizeof(message)); !sent) return sent.error();
  std::string buffer(kReceiveBuffer, '\0');
  auto reply = receive(fd.value().get(), buffer);
  if (!reply) return reply.error();
  const std::string& bytes = reply.value();
  if (bytes.size() < NLMSG_HDRLEN + sizeof(int)) return socketsError(EPROTO, "a cut sock_diag ack");
  const auto header = readAt<nlmsghdr>(bytes, 0);
  if (header.nlmsg_type != NLMSG_ERROR || header.nlmsg_seq != sequence) {
    return socketsError(EPROTO, "no sock_diag ack");
  }
  const int code = netlinkErrno(bytes.substr(NLMSG_HDRLEN));
  // Gone meanwhile: nothing left to end.
  if (code == 0 || code == ENOENT) return platform::success();
  return socketsError(code, std::string("cannot end the connection: ") + std::strerror(code));
}

}  // namespace

// Walks the netlink messages of one reply datagram and appends each socket record to sockets.
// Returns true at NLMSG_DONE and false when the datagram ends without it, so the caller reads
// another. Returns an error on any cut or mis-sized message, one with another sequence number, or
// a record of another family.
platform::Result<bool> parseSocketDump(std::string_view bytes, std::uint32_t sequence, int family,
                                       std::vector<LineSocket>& sockets) {
  while (!bytes.empty()) {
    if (bytes.size() < sizeof(nlmsghdr)) return socketsError(EPROTO, "a cut netlink message");
    const auto header = readAt<nlmsghdr>(bytes, 0);
    // The length must cover its own header and stay within the bytes left, or the step to the next
    // message would land wrong.
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > bytes.size()) {
      return socketsError(EPROTO, "a netlink message of a wrong length");
    }
    if (header.nlmsg_seq != sequence) {
      return socketsError(EPROTO, "a netlink message of another request");
    }
    const std::string_view body = bytes.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_DONE) return true;
    if (header.nlmsg_type == NLMSG_ERROR) {
      if (body.size() < sizeof(int)) return socketsError(EPROTO, "a cut netlink error");
      const int code = netlinkErrno(body);
      if (code != 0) return socketsError(code, std::string("sock_diag: ") + std::strerror(code));
    } else if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (body.size() < sizeof(inet_diag_msg)) return socketsError(EPROTO, "a cut socket record");
      const auto record = readAt<inet_diag_msg>(body, 0);
      if (record.idiag_family != family) return socketsError(EPROTO, "a socket of another family");
      LineSocket socket;
      socket.local = addressOf(family, record.id.idiag_src);
      socket.localPort = ntohs(record.id.idiag_sport);
      socket.remote = addressOf(family, record.id.idiag_dst);
      socket.remotePort = ntohs(record.id.idiag_dport);
      socket.uid = record.idiag_uid;
      // The raw id is kept whole so that destroy() can send it back unchanged.
      socket.id.assign(reinterpret_cast<const char*>(&record.id), sizeof(record.id));
      sockets.push_back(std::move(socket));
    }
    // Messages start on 4-byte boundaries, so a length of 90 moves on 92 bytes. A step that
    // reaches the end leaves bytes empty, and the walk returns false. Messages of other types are
    // passed over.
    const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
    bytes = next >= bytes.size() ? std::string_view() : bytes.substr(next);
  }
  return false;
}

// Lists the IPv4 and IPv6 addresses of the named interface. Entries without an address, or of
// another family, are skipped, and a failed getifaddrs gives an empty list.
std::vector<IpAddress> interfaceAddresses(const std::string& device) {
  std::vector<IpAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || device != entry->ifa_name) continue;
    IpAddress address;
    address.family = entry->ifa_addr->sa_family;
    if (address.family == AF_INET) {
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (address.family == AF_INET6) {
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return addresses;
}

platform::Result<std::size_t> endStrandedConnections(const IpAddress& server, uid_t owner,
                                                     const std::vector<IpAddress>& kept) {
  // Shared and atomic across calls, so each request draws its own number: the dump takes one and
  // each destroy takes another.
  static std::atomic<std::uint32_t> sequence{1};
  auto sockets = dumpTcp(server.family, sequence++);
  if (!sockets) return sockets.error();
  std::size_t ended = 0;
  for (const auto& socket : sockets.value()) {
    // A connection is ended only when owner holds it, it is aimed at the server address on any
    // port, and it is bound to a local address outside kept.
    if (socket.uid != owner || !(socket.remote == server) ||
        std::find(kept.begin(), kept.end(), socket.local) != kept.end()) {
      continue;
    }
    // The first failure returns at once. Connections already ended stay ended, and no count of
    // them is returned.
    if (auto done = destroy(server.family, socket, sequence++); !done) return done.error();
    ++ended;
  }
  return ended;
}

}  // namespace vandrel::daemon
