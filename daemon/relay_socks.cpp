/*
 * Implements the SOCKS5 client side, without authentication: the combined greeting and request,
 * the step-by-step reading of the answer, and the UDP datagram header. socksConnect and
 * socksAssociate each open a non-blocking TCP_NODELAY socket, fix one steady_clock deadline, and
 * hand it to request(). request() connects, checks the owner of the server's end when one is
 * required, sends socksAsk and reads no further than the answer. Every wait in these steps
 * (connect, owner, send, receive) shares that single deadline. socksAssociate also rejects a UDP
 * relay endpoint other than the server's own when an owner is set.
 */
#include "daemon/relay_socks.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/socket_owner.h"

namespace vandrel::daemon::relay {
namespace {

using platform::UniqueFd;
using Deadline = std::chrono::steady_clock::time_point;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kIpv4 = 1;
constexpr std::uint8_t kIpv6 = 4;

// Recomputes the time left on each turn, so retries after EINTR never run past the deadline. Under
// 1 ms left counts as expired. POLLHUP or POLLERR also return true, so the caller's next send or
// recv meets the error itself.
bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) return (ready.revents & (events | POLLHUP | POLLERR)) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE. A send that returns
// 0 also ends with false.
bool sendAll(int fd, const std::vector<std::uint8_t>& bytes, Deadline deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// recv returning 0 means the server closed the connection. That returns false, so a short answer
// fails instead of spinning.
bool receiveExactly(int fd, std::uint8_t* out, std::size_t size, Deadline deadline) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::uint8_t> addressField(const IpAddress& address, std::uint16_t port) {
  const std::size_t size = address.size();
  std::vector<std::uint8_t> field(1 + size + 2);
  field[0] = address.family == AF_INET ? kIpv4 : kIpv6;
  std::memcpy(field.data() + 1, address.bytes.data(), size);
  field[1 + size] = static_cast<std::uint8_t>(port >> 8);
  field[2 + size] = static_cast<std::uint8_t>(port);
  return field;
}

platform::Error socksError(int code, const std::string& message) {
  return platform::Error{"vandrel.daemon.relay", code, message};
}

// Waits until the server has taken the connection when the kernel cannot
// name its owner before (see checkSocksOwner), and checks who did.
platform::Result<void> waitForOwner(int fd, const SocksServer& socks, Deadline deadline) {
  platform::SocketLookup lookup;
  // The deadline is checked before each sleep, so the wait never sleeps past it. The pause doubles
  // 50, 100, 200 … 6400 µs and then stays at 10 ms.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    auto ours = checkSocksOwner(lookup, fd, socks);
    if (ours || ours.error().code != platform::kNotYetAccepted) return ours;
    if (std::chrono::steady_clock::now() + pause >= deadline) {
      return socksError(ETIMEDOUT, "the SOCKS5 endpoint " + socksEndpointText(socks.endpoint) +
                                       " did not take the connection");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

// Connects, checks who holds the server's end, greets and sends `command`
// for address:port; the reply's bound address on success.
platform::Result<std::pair<IpAddress, std::uint16_t>> request(int fd, const SocksServer& socks,
                                                              std::uint8_t command,
                                                              const IpAddress& address,
                                                              std::uint16_t port,
                                                              Deadline deadline) {
  const std::string endpoint = socksEndpointText(socks.endpoint);
  socklen_t length = 0;
  const auto server = socketAddress(socks.endpoint.address,
                                    static_cast<std::uint16_t>(socks.endpoint.port), length);
  // On this non-blocking socket, connect normally reports EINPROGRESS. POLLOUT then marks the end
  // of the attempt, and SO_ERROR gives its outcome.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), length) != 0) {
    if (errno != EINPROGRESS) {
      const int error = errno;
      return socksError(
          error, "cannot reach the SOCKS5 endpoint " + endpoint + ": " + std::strerror(error));
    }
    if (!waitFor(fd, POLLOUT, deadline)) {
      return socksError(ETIMEDOUT, "the SOCKS5 endpoint " + endpoint + " did not answer");
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      // When getsockopt itself failed, error is still 0, so errno supplies the code.
      if (error == 0) error = errno;
      return socksError(
          error, "cannot reach the SOCKS5 endpoint " + endpoint + ": " + std::strerror(error));
    }
  }
  // The owner is checked before any byte is sent, so a stranger on the port receives nothing.
  if (socks.owner) {
    if (auto ours = waitForOwner(fd, socks, deadline); !ours) return ours.error();
  }
  std::vector<std::uint8_t> answer;
  SocksAnswer read;
  // read starts as Incomplete. A failed send therefore falls through to the EPROTO error below.
  // Each turn grows the buffer to exactly the length readSocksAnswer asks for. An IPv4 answer is
  // read as 2, then 6, then 12 bytes.
  if (sendAll(fd, socksAsk(command, address, port), deadline)) {
    // Read no further than the answer: what follows is the destination's.
    for (read = readSocksAnswer(answer.data(), 0); read.status == SocksAnswer::Status::Incomplete;
         read = readSocksAnswer(answer.data(), answer.size())) {
      const std::size_t have = answer.size();
      answer.resize(read.needed);
      if (!receiveExactly(fd, answer.data() + have, read.needed - have, deadline)) break;
    }
  }
  // A failed send, a failed or timed-out receive and a refusal all end here with EPROTO.
  if (read.status != SocksAnswer::Status::Granted) {
    return socksError(EPROTO,
                      "the SOCKS5 server at " + endpoint + " refused or broke off the request");
  }
  return std::make_pair(read.bound, read.port);
}

// TCP_NODELAY stops the small request from being held back. A failed setsockopt is ignored. A
// failed socket is returned invalid, with errno still set for the caller.
UniqueFd streamSocket(const LoopbackEndpoint& socks) {
  UniqueFd fd(::socket(socks.address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  if (fd) ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

}  // namespace

// Brackets keep an IPv6 address apart from its port.
std::string socksEndpointText(const LoopbackEndpoint& socks) {
  return (socks.address.family == AF_INET6 ? "[" + socks.address.text() + "]"
                                           : socks.address.text()) +
         ":" + std::to_string(socks.port);
}

std::vector<std::uint8_t> socksAsk(std::uint8_t command, const IpAddress& address,
                                   std::uint16_t port) {
  std::vector<std::uint8_t> ask = {kVersion, 1, kNoAuthentication, kVersion, command, 0};
  const auto field = addressField(address, port);
  ask.insert(ask.end(), field.begin(), field.end());
  return ask;
}

// needed grows as the address type becomes known: IPv4 answers need 2, 6, then 12 bytes, IPv6
// answers 2, 6, then 24.
SocksAnswer readSocksAnswer(const std::uint8_t* data, std::size_t size) {
  // The method chosen (2 bytes), then the request's answer: version,
  // status, reserved, address type (4 bytes), address, port.
  SocksAnswer answer;
  const auto incomplete = [&](std::size_t needed) {
    answer.needed = needed;
    return answer;
  };
  const auto refused = [&] {
    answer.status = SocksAnswer::Status::Refused;
    return answer;
  };
  if (size < 2) return incomplete(2);
  if (data[0] != kVersion || data[1] != kNoAuthentication) return refused();
  if (size < 6) return incomplete(6);
  // data[3] is the reply's status; only 0 is taken as granted.
  if (data[2] != kVersion || data[3] != 0) return refused();
  std::size_t addressSize = 0;
  if (data[5] == kIpv4) {
    addressSize = 4;
  } else if (data[5] == kIpv6) {
    addressSize = 16;
    answer.bound.family = AF_INET6;
  } else {
    return refused();  // a name as the bound address: not from a SOCKS5 server we know
  }
  if (size < 6 + addressSize + 2) return incomplete(6 + addressSize + 2);
  std::memcpy(answer.bound.bytes.data(), data + 6, addressSize);
  // The port is big-endian on the wire.
  answer.port = static_cast<std::uint16_t>(data[6 + addressSize] << 8 | data[7 + addressSize]);
  answer.status = SocksAnswer::Status::Granted;
  return answer;
}

platform::Result<void> checkSocksOwner(platform::SocketLookup& lookup, int fd,
                                       const SocksServer& socks) {
  // Any lookup error passes its own code through, kNotYetAccepted included, so callers can tell
  // "ask again" apart from a failure.
  const auto owner = lookup.peerSocketOwner(fd);
  const std::string endpoint = "the SOCKS5 endpoint " + socksEndpointText(socks.endpoint);
  if (owner) {
    if (owner.value() == *socks.owner) return platform::success();
    return socksError(kSocksStranger, endpoint + " is held by uid " +
                                          std::to_string(owner.value()) +
                                          ", not by the line's client");
  }
  return socksError(owner.error().code, endpoint + ": " + owner.error().message);
}

// Any family other than AF_INET is built as IPv6. length is set for connect or sendto.
sockaddr_storage socketAddress(const IpAddress& address, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (address.family == AF_INET) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

platform::Result<UniqueFd> socksConnect(const SocksServer& socks, const IpAddress& destination,
                                        std::uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd = streamSocket(socks.endpoint);
  // setsockopt runs only on a valid socket, so errno here is still the one socket() left.
  if (!fd) return socksError(errno, std::string("no socket: ") + std::strerror(errno));
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  // The one deadline covers connecting, the owner check, sending and the answer together.
  auto granted = request(fd.get(), socks, kSocksConnect, destination, port, deadline);
  if (!granted) return granted.error();
  // The socket is left right after the answer, so the next bytes read from it are the
  // destination's.
  return fd;
}

platform::Result<Association> socksAssociate(const SocksServer& socks,
                                             std::chrono::milliseconds timeout) {
  Association association;
  association.control = streamSocket(socks.endpoint);
  if (!association.control) return socksError(errno, std::string("no socket: ") + std::strerror(errno));
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  IpAddress any;  // 0.0.0.0:0: datagrams may come from any of our ports
  auto bound = request(association.control.get(), socks, kSocksUdpAssociate, any, 0, deadline);
  if (!bound) return bound.error();
  // A server bound to every address answers 0.0.0.0: it is where we reached it.
  IpAddress relayAddress = bound.value().first.isUnspecifiedOrMulticast() ? socks.endpoint.address
                                                                          : bound.value().first;
  // The line's client relays datagrams on its own endpoint, which the
  // daemon holds for its account (TCP and UDP); anywhere else could be a
  // port that another account bound, which would read the flow's
  // datagrams and answer them.
  if (socks.owner &&
      (!(relayAddress == socks.endpoint.address) || bound.value().second != socks.endpoint.port)) {
    LoopbackEndpoint announced{relayAddress, bound.value().second};
    return socksError(kSocksStranger, "the SOCKS5 server at " + socksEndpointText(socks.endpoint) +
                                          " named " + socksEndpointText(announced) +
                                          " as its UDP relay, not its own endpoint");
  }
  // relayLength is filled in together with relay, for sendto.
  association.relay = socketAddress(relayAddress, bound.value().second, association.relayLength);
  return association;
}

std::vector<std::uint8_t> udpHeader(const IpAddress& destination, std::uint16_t port) {
  std::vector<std::uint8_t> header = {0, 0, 0};  // reserved, reserved, fragment 0
  const auto field = addressField(destination, port);
  header.insert(header.end(), field.begin(), field.end());
  return header;
}

std::optional<UdpSource> parseUdpHeader(const std::uint8_t* data, std::size_t size) {
  // data[2] is the fragment number; any value other than 0 is dropped.
  if (size < 4 || data[2] != 0) return std::nullopt;  // fragments are not reassembled
  UdpSource source;
  std::size_t addressSize = 0;
  if (data[3] == kIpv4) {
    addressSize = 4;
  } else if (data[3] == kIpv6) {
    addressSize = 16;
    source.address.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  if (size < 4 + addressSize + 2) return std::nullopt;
  std::memcpy(source.address.bytes.data(), data + 4, addressSize);
  source.port = static_cast<std::uint16_t>(data[4 + addressSize] << 8 | data[5 + addressSize]);
  // The payload starts at byte 10 for an IPv4 source and at byte 22 for an IPv6 source.
  source.payloadOffset = 4 + addressSize + 2;
  return source;
}

}  // namespace vandrel::daemon::relay
