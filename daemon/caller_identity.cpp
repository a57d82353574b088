/*
 * Reads the kernel's socket cookie and the peer owner's uid for an accepted descriptor, and parses
 * "fd:N" peer names back into descriptor numbers. Together these let the door match each call to
 * the connection record it made at accept.
 */
#include "daemon/caller_identity.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/socket_owner.h"

namespace vandrel::daemon {

std::optional<std::uint64_t> socketCookie(int fd) {
  std::uint64_t cookie = 0;
  socklen_t length = sizeof(cookie);
  // The length is checked too, so a value shorter than eight bytes yields nothing rather than a
  // partly filled cookie.
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0 || length != sizeof(cookie)) {
    return std::nullopt;
  }
  return cookie;
}

platform::Result<CallerIdentity> identifyConnection(int fd) {
  const auto cookie = socketCookie(fd);
  if (!cookie) {
    return platform::Error{std::string(platform::kSocketOwnerDomain), errno,
                           std::string("not a socket: ") + std::strerror(errno)};
  }
  auto uid = platform::peerSocketOwner(fd);
  if (!uid) return uid.error();
  return CallerIdentity{uid.value(), *cookie};
}

std::optional<int> descriptorOfPeer(std::string_view peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (peer.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view digits = peer.substr(kPrefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // Only the form the RPC layer writes: no sign, no leading zero.
  const bool canonical = !digits.empty() && (digits.size() == 1 || digits.front() != '0') &&
                         digits.find_first_not_of("0123456789") == std::string_view::npos;
  // "fd:12" gives 12. "fd:012", "fd:-1", "fd:" and a number too large for int (from_chars reports
  // out of range) all give nothing.
  if (!canonical || ec != std::errc() || end != digits.data() + digits.size() || fd < 0) {
    return std::nullopt;
  }
  return fd;
}

}  // namespace vandrel::daemon
