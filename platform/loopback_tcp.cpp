#include "platform/loopback_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/proc_table.h"

namespace vandrel::platform {
namespace {

constexpr std::string_view kDomain = "vandrel.loopback-tcp";
constexpr auto kAcceptPoll = std::chrono::milliseconds(5);

Error tcpError(int code, const std::string& message) {
  return Error{std::string(kDomain), code, message};
}

}  // namespace

socklen_t toSockaddr(const TcpEndpoint& end, sockaddr_storage& out) {
  out = {};
  if (end.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(end.port);
    std::memcpy(&v4->sin_addr, end.address.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(end.port);
  std::memcpy(&v6->sin6_addr, end.address.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<TcpEndpoint> parseTcpEndpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  const std::string_view digits = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  TcpEndpoint parsed;
  parsed.port = static_cast<std::uint16_t>(port);
  if (::inet_pton(AF_INET, host.c_str(), parsed.address.data()) == 1) {
    parsed.family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), parsed.address.data()) == 1) {
    parsed.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return parsed;
}

Result<UniqueFd> listenOn(const TcpEndpoint& end) {
  sockaddr_storage address;
  const socklen_t length = toSockaddr(end, address);
  UniqueFd fd(::socket(end.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    const int error = errno;
    return tcpError(error, "cannot listen on " + end.text() + ": " + std::strerror(error));
  }
  return fd;
}

namespace {

bool setOption(int fd, int option, int value) {
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

}  // namespace

UniqueFd socketAs(int family, int type, uid_t owner) {
  if (owner == ::geteuid()) return UniqueFd(::socket(family, type | SOCK_CLOEXEC, 0));
  UniqueFd fd;
  int error = 0;
  try {
    std::thread([&] {
      // The file system uid is per thread; this one ends right after.
      ::setfsuid(owner);
      if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != owner) {
        error = EPERM;
        return;
      }
      fd.reset(::socket(family, type | SOCK_CLOEXEC, 0));
      if (!fd) error = errno;
    }).join();
  } catch (const std::system_error& failed) {
    error = failed.code().value();
  }
  if (error != 0) {
    fd.reset();
    errno = error;
  }
  return fd;
}

Result<UniqueFd> holdEndpoint(const TcpEndpoint& end, uid_t owner) {
  sockaddr_storage address;
  const socklen_t length = toSockaddr(end, address);
  const auto failed = [&](const char* step) {
    const int error = errno;
    return tcpError(error, "cannot hold " + end.text() + ": " + step + ": " +
                               std::strerror(error));
  };
  UniqueFd fd = socketAs(end.family, SOCK_STREAM, owner);
  if (!fd) return failed("socket");
  if (!setOption(fd.get(), SO_REUSEPORT, 1)) return failed("SO_REUSEPORT");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  if (errno != EADDRINUSE) return failed("bind");
  // Closed connections of the endpoint in TIME_WAIT fail a bind without
  // SO_REUSEADDR. With it, the socket binds; but a socket with
  // SO_REUSEADDR that does not listen lets any uid's SO_REUSEADDR socket
  // bind and listen beside it. So it listens for a moment (after which the
  // port's record no longer lets SO_REUSEADDR sockets bind without a look
  // at who holds it), gives SO_REUSEADDR up while it still listens, and
  // only then stops listening (it stays bound; connections that came in
  // meanwhile are reset): in the other order, a socket of another uid
  // bound beside it before could listen in the moment between the two.
  fd = socketAs(end.family, SOCK_STREAM, owner);
  if (!fd) return failed("socket");
  if (!setOption(fd.get(), SO_REUSEPORT, 1) || !setOption(fd.get(), SO_REUSEADDR, 1)) {
    return failed("socket options");
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return failed("bind");
  if (::listen(fd.get(), 1) != 0) return failed("listen");
  if (!setOption(fd.get(), SO_REUSEADDR, 0)) return failed("SO_REUSEADDR");
  if (::shutdown(fd.get(), SHUT_RD) != 0) return failed("shutdown");
  return fd;
}

std::optional<uid_t> accountUid(const std::string& name) {
  if (name.empty()) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->pw_uid;
}

Result<UniqueFd> listenBesideHolds(const TcpEndpoint& end, int backlog) {
  sockaddr_storage address;
  const socklen_t length = toSockaddr(end, address);
  UniqueFd fd(::socket(end.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !setOption(fd.get(), SO_REUSEADDR, 1) || !setOption(fd.get(), SO_REUSEPORT, 1) ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    const int error = errno;
    return tcpError(error, "cannot listen on " + end.text() + ": " + std::strerror(error));
  }
  return fd;
}

std::string listenersOf(std::uint16_t port) {
  std::string text;
  for (const pid_t pid : proc::socketHolders(proc::listeningSocketInodes(port))) {
    if (!text.empty()) text += ", ";
    const auto uid = proc::processUid(pid);
    text += "pid " + std::to_string(pid) + " (uid " + (uid ? std::to_string(*uid) : "?") + ")";
  }
  return text;
}

Result<UniqueFd> connectToOwner(const TcpEndpoint& server, uid_t expectedOwner,
                                std::chrono::milliseconds acceptTimeout) {
  sockaddr_storage address;
  const socklen_t length = toSockaddr(server, address);
  UniqueFd fd(::socket(server.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tcpError(errno, std::string("cannot create a socket: ") + std::strerror(errno));
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int error = errno;
    return tcpError(error, "cannot connect to " + server.text() + ": " + std::strerror(error));
  }
  // The kernel completes a connection before any process accepts it; only
  // an accepted one has an owner to ask about.
  const auto deadline = std::chrono::steady_clock::now() + acceptTimeout;
  std::chrono::microseconds pause(50);
  for (;;) {
    auto owner = peerSocketOwner(fd.get());
    if (owner.ok()) {
      if (owner.value() != expectedOwner) {
        return tcpError(kWrongOwner, server.text() + " is held by uid " +
                                         std::to_string(owner.value()) + ", not uid " +
                                         std::to_string(expectedOwner));
      }
      return fd;
    }
    if (owner.error().code != kNotYetAccepted) return owner.error();
    if (std::chrono::steady_clock::now() >= deadline) {
      return tcpError(ETIMEDOUT,
                      "nothing took the connection to " + server.text() + " within " +
                          std::to_string(acceptTimeout.count()) + " ms");
    }
    // A server at work takes it in microseconds; one that is not is
    // asked at most every few milliseconds.
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, kAcceptPoll);
  }
}

}  // namespace vandrel::platform
