#include "daemon/relay_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "platform/socket_owner.h"

namespace vandrel::daemon::relay {
namespace {

using platform::UniqueFd;

constexpr int kReplyTimeoutMs = 1000;

platform::Error ownerError(int code, const std::string& message) {
  return platform::Error{"vandrel.daemon.relay", code, message};
}

platform::TcpEndpoint endpoint(const IpAddress& address, std::uint16_t port) {
  platform::TcpEndpoint end;
  end.family = address.family;
  std::memcpy(end.address.data(), address.bytes.data(), address.size());
  end.port = port;
  return end;
}

void copyTo(const IpAddress& address, std::uint16_t port, __be32 (&field)[4], __be16& portField) {
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, address.bytes.data(), address.size());
  portField = htons(port);
}

}  // namespace

platform::Result<uid_t> tcpFlowOwner(const IpAddress& app, std::uint16_t appPort,
                                     const IpAddress& destination,
                                     std::uint16_t destinationPort) {
  return platform::establishedSocketOwner(endpoint(app, appPort),
                                          endpoint(destination, destinationPort));
}

platform::Result<uid_t> udpFlowOwner(const IpAddress& app, std::uint16_t appPort,
                                     const IpAddress& destination,
                                     std::uint16_t destinationPort) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return ownerError(errno, std::string("sock_diag: ") + std::strerror(errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(app.family);
  message.request.sdiag_protocol = IPPROTO_UDP;
  message.request.idiag_states = ~0U;
  // The kernel looks a UDP socket up as it delivers a datagram: "source"
  // is where the datagram would come from, "destination" the socket's own
  // end (a socket bound to every address or unconnected matches too).
  copyTo(destination, destinationPort, message.request.id.idiag_src,
         message.request.id.idiag_sport);
  copyTo(app, appPort, message.request.id.idiag_dst, message.request.id.idiag_dport);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
    return ownerError(errno, std::string("sock_diag request: ") + std::strerror(errno));
  }
  pollfd ready{fd.get(), POLLIN, 0};
  if (::poll(&ready, 1, kReplyTimeoutMs) != 1) return ownerError(ETIMEDOUT, "sock_diag gave no answer");
  alignas(nlmsghdr) char buffer[4096];
  sockaddr_nl from{};
  socklen_t fromLength = sizeof(from);
  const ssize_t n = ::recvfrom(fd.get(), buffer, sizeof(buffer), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || from.nl_pid != 0) {
    return ownerError(EPROTO, "sock_diag reply unreadable");
  }
  nlmsghdr header{};
  std::memcpy(&header, buffer, sizeof(header));
  inet_diag_msg found{};
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > static_cast<std::size_t>(n) ||
      header.nlmsg_len < NLMSG_HDRLEN + sizeof(found)) {
    return ownerError(ENOENT, "no UDP socket sent from port " + std::to_string(appPort));
  }
  std::memcpy(&found, buffer + NLMSG_HDRLEN, sizeof(found));
  // The very socket: its own port, and held by a process.
  if (found.idiag_family != app.family || ntohs(found.id.idiag_sport) != appPort ||
      found.idiag_inode == 0) {
    return ownerError(ENOENT, "no UDP socket of a process sent from port " +
                                  std::to_string(appPort));
  }
  return static_cast<uid_t>(found.idiag_uid);
}

}  // namespace vandrel::daemon::relay
