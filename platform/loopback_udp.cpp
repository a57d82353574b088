/*
 * Holds a loopback UDP endpoint for one uid and lists other processes bound to its port.
 * holdUdpEndpoint makes the socket under the owner's uid via socketAs, sets SO_REUSEPORT, binds,
 * and connects it to its own address. Each failing step returns an Error naming that step and its
 * errno. udpHoldersOf turns the port's UDP socket inodes into pids and skips those of except.
 */
#include "platform/loopback_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/loopback_tcp.h"
#include "platform/proc_table.h"

namespace vandrel::platform {

Result<UniqueFd> holdUdpEndpoint(const TcpEndpoint& end, uid_t owner) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // Any family other than AF_INET is taken as IPv6, with 16 address bytes copied.
  if (end.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(end.port);
    std::memcpy(&v4->sin_addr, end.address.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(end.port);
    std::memcpy(&v6->sin6_addr, end.address.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  const auto failed = [&](const char* step) {
    const int error = errno;
    return Error{"vandrel.loopback-udp", error,
                 "cannot hold " + end.text() + "/udp: " + step + ": " + std::strerror(error)};
  };
  UniqueFd fd = socketAs(end.family, SOCK_DGRAM, owner);
  if (!fd) return failed("socket");
  const int one = 1;
  // This option must be set before the bind, because the kernel only groups sockets that had it
  // when they were bound.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
    return failed("SO_REUSEPORT");
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return failed("bind");
  // A connected socket of a reuse-port group only receives from its peer,
  // and is never picked for anyone else's datagrams: its peer here is its
  // own endpoint, where nothing but the group can send from.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return failed("connect");
  }
  return fd;
}

std::string udpHoldersOf(std::uint16_t port, uid_t except) {
  std::string text;
  for (const pid_t pid : proc::socketHolders(proc::udpSocketInodes(port))) {
    const auto uid = proc::processUid(pid);
    // A pid whose uid cannot be read gives an empty optional, which never equals except, so it is
    // listed as uid "?".
    if (uid == except) continue;
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(pid) + " (uid " + (uid ? std::to_string(*uid) : "?") + ")";
  }
  return text;
}

}  // namespace vandrel::platform
