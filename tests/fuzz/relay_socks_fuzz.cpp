// What the relay reads from the SOCKS5 side: the server's answers to its
// greeting and request (CONNECT or UDP ASSOCIATE), and the header in front
// of every datagram the server's UDP relay sends back. The first input byte
// picks the request; the rest is what a server on a loopback port of the
// target's own answers, and also a datagram. An answer is taken only when
// it is a whole, successful SOCKS5 answer with an address the relay can
// use; a datagram's payload always lies within it, and its header reads
// back as the relay would write it.
//
// The replay runs in a private network namespace (scripts/netns-run): the
// server's port is the target's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon/relay_socks.h"
#include "platform/file_io.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace relay = vandrel::daemon::relay;
using vandrel::daemon::IpAddress;
using vandrel::daemon::LoopbackEndpoint;
using vandrel::platform::UniqueFd;

UniqueFd listener;
relay::SocksServer server;

// Accepts one connection, reads what the relay asks, sends `answer`, and
// closes.
void answerOnce(const std::vector<std::uint8_t>& answer) {
  pollfd waiting{listener.get(), POLLIN, 0};
  if (::poll(&waiting, 1, 5000) != 1) return;
  UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  std::uint8_t asked[64];
  pollfd ready{client.get(), POLLIN, 0};
  if (::poll(&ready, 1, 2000) == 1) (void)!::recv(client.get(), asked, sizeof(asked), 0);
  (void)!::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(client.get(), SHUT_WR);
  // Held until the relay has read it all and let go.
  if (::poll(&ready, 1, 2000) == 1) (void)!::recv(client.get(), asked, sizeof(asked), 0);
}

// Whether `answer` is a successful SOCKS5 answer (method "no
// authentication", then success with an IPv4 or IPv6 address).
bool wellFormed(const std::vector<std::uint8_t>& answer) {
  if (answer.size() < 6 || answer[0] != 5 || answer[1] != 0 || answer[2] != 5 || answer[3] != 0) {
    return false;
  }
  const std::size_t address = answer[5] == 1 ? 4 : answer[5] == 4 ? 16 : 0;
  return address != 0 && answer.size() >= 6 + address + 2;
}

// The answer read as the relay's loops read it, a part at a time and never
// past its end: each step asks for more than it has, and a granted answer
// is a well-formed one of exactly the length read.
void checkAnswer(const std::uint8_t* data, std::size_t size) {
  std::size_t have = 0;
  auto read = relay::readSocksAnswer(data, have);
  while (read.status == relay::SocksAnswer::Status::Incomplete && read.needed <= size) {
    VANDREL_FUZZ_CHECK(read.needed > have, "an answer that asks for no more");
    have = read.needed;
    read = relay::readSocksAnswer(data, have);
  }
  if (read.status == relay::SocksAnswer::Status::Granted) {
    VANDREL_FUZZ_CHECK(wellFormed(std::vector<std::uint8_t>(data, data + have)) &&
                           have == 6 + (data[5] == 1 ? 4u : 16u) + 2,
                       "a malformed answer was granted");
  }
}

void checkDatagram(const std::uint8_t* data, std::size_t size) {
  const auto source = relay::parseUdpHeader(data, size);
  if (!source) return;
  VANDREL_FUZZ_CHECK(source->payloadOffset <= size, "the payload starts past the datagram");
  VANDREL_FUZZ_CHECK(data[2] == 0, "a fragment was taken");
  const auto header = relay::udpHeader(source->address, source->port);
  VANDREL_FUZZ_CHECK(header.size() == source->payloadOffset, "the header reads back longer");
  VANDREL_FUZZ_CHECK(std::memcmp(header.data() + 2, data + 2, header.size() - 2) == 0,
                     "the header reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vandrel::fuzz::silenceStandardOutput();
  listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    vandrel::fuzz::fail("listen", "no loopback listener", __FILE__, __LINE__);
  }
  // The server is this process: the owner check is the relay's own.
  server.endpoint = LoopbackEndpoint{*IpAddress::parse("127.0.0.1"), ntohs(address.sin_port)};
  server.owner = ::geteuid();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  checkDatagram(data + 1, size - 1);
  checkAnswer(data + 1, size - 1);
  const std::vector<std::uint8_t> answer(data + 1, data + size);
  std::thread serverSide([&] { answerOnce(answer); });
  const auto timeout = std::chrono::seconds(3);
  bool granted = false;
  if (data[0] & 1) {
    const auto association = relay::socksAssociate(server, timeout);
    granted = association.ok();
    if (granted) {
      const int family = association.value().relay.ss_family;
      VANDREL_FUZZ_CHECK(family == AF_INET || family == AF_INET6, "a relay of no family");
      VANDREL_FUZZ_CHECK(association.value().relayLength == (family == AF_INET ? sizeof(sockaddr_in)
                                                                        : sizeof(sockaddr_in6)),
                         "a relay address of the wrong size");
    }
  } else {
    const auto destination = *IpAddress::parse("203.0.113.20");
    granted = relay::socksConnect(server, destination, 80, timeout).ok();
  }
  serverSide.join();
  VANDREL_FUZZ_CHECK(!granted || wellFormed(answer), "a malformed or refusing answer was taken");
  return 0;
}
