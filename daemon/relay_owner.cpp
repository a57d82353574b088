/*
 * Finds the local account that owns a flow's sending socket by asking the kernel's socket records
 * over the caller's SocketLookup. The two TCP lookups go through its ready-made queries. The UDP
 * lookup sends a raw sock_diag request and parses the reply bytes here. Each turns the IpAddress
 * and port pairs into TcpEndpoint values with endpoint(). A failure comes back as a
 * platform::Error in the "vandrel.daemon.relay" domain; a missing or unsuitable socket reads as
 * ENOENT.
 */
#include "daemon/relay_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/socket_owner.h"

namespace vandrel::daemon::relay {
namespace {

platform::Error ownerError(int code, const std::string& message) {
  return platform::Error{"vandrel.daemon.relay", code, message};
}

// Copies only address.size() bytes, as many as the family uses, into the endpoint's address.
platform::TcpEndpoint endpoint(const IpAddress& address, std::uint16_t port) {
  platform::TcpEndpoint end;
  end.family = address.family;
  std::memcpy(end.address.data(), address.bytes.data(), address.size());
  end.port = port;
  return end;
}

}  // namespace

platform::Result<uid_t> tcpFlowOwner(platform::SocketLookup& lookup, const IpAddress& app,
                                     std::uint16_t appPort, const IpAddress& destination,
                                     std::uint16_t destinationPort) {
  return lookup.establishedSocketOwner(endpoint(app, appPort),
                                       endpoint(destination, destinationPort));
}

platform::Result<uid_t> tcpOpeningOwner(platform::SocketLookup& lookup, const IpAddress& app,
                                        std::uint16_t appPort, const IpAddress& destination,
                                        std::uint16_t destinationPort) {
  auto record = lookup.tcpRecord(endpoint(app, appPort), endpoint(destination, destinationPort));
  if (!record) return record.error();
  // Only a socket in SYN_SENT or ESTABLISHED counts. A record with inode 0 is taken as held by no
  // process and gets the same ENOENT as a wrong state.
  if ((record.value().state != TCP_SYN_SENT && record.value().state != TCP_ESTABLISHED) ||
      record.value().inode == 0) {
    return ownerError(ENOENT, "no socket of a process is opening a connection from port " +
                                  std::to_string(appPort));
  }
  return record.value().uid;
}

platform::Result<uid_t> udpFlowOwner(platform::SocketLookup& lookup, const IpAddress& app,
                                     std::uint16_t appPort, const IpAddress& destination,
                                     std::uint16_t destinationPort) {
  // The kernel looks a UDP socket up as it delivers a datagram: from the
  // destination to the application's end (a socket bound to every address,
  // or not connected, matches too).
  auto reply =
      lookup.lookUp(IPPROTO_UDP, endpoint(destination, destinationPort), endpoint(app, appPort));
  if (!reply) return reply.error();
  const std::string& bytes = reply.value().bytes;
  nlmsghdr header{};
  inet_diag_msg found{};
  // A reply shorter than a header leaves the header zeroed. Its nlmsg_len of 0 then fails the
  // length check below, so a truncated reply reads as ENOENT.
  if (bytes.size() >= sizeof(header)) std::memcpy(&header, bytes.data(), sizeof(header));
  // The reply must answer this request (same sequence) and be a sock_diag message rather than,
  // say, a netlink error. Its length must lie within the bytes received and hold a whole
  // inet_diag_msg after the header, so the copy below stays in bounds.
  if (header.nlmsg_seq != reply.value().sequence || header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header.nlmsg_len > bytes.size() || header.nlmsg_len < NLMSG_HDRLEN + sizeof(found)) {
    return ownerError(ENOENT, "no UDP socket sent from port " + std::to_string(appPort));
  }
  std::memcpy(&found, bytes.data() + NLMSG_HDRLEN, sizeof(found));
  // The very socket: its own port, and held by a process (an IPv6 socket
  // that sends to IPv4 addresses answers an IPv4 lookup too).
  if ((found.idiag_family != AF_INET && found.idiag_family != AF_INET6) ||
      ntohs(found.id.idiag_sport) != appPort || found.idiag_inode == 0) {
    return ownerError(ENOENT, "no UDP socket of a process sent from port " +
                                  std::to_string(appPort));
  }
  return static_cast<uid_t>(found.idiag_uid);
}

}  // namespace vandrel::daemon::relay
