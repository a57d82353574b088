// The kernel's answer to "who owns this connection", as the daemon's door
// and the application's daemon client read it: a record is taken only when
// it is one whole message naming exactly the two ends asked about, and an
// owner only when that record is an established socket, held by a process
// or waiting in the queue of a listener that is not root's.
// Also the daemon address and the descriptor names the RPC layer gives.

#include <linux/inet_diag.h>
#include <netinet/tcp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/caller_identity.h"
#include "platform/loopback_tcp.h"
#include "platform/socket_owner.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace platform = vandrel::platform;

platform::TcpEndpoint endpoint(int family, std::uint8_t last, std::uint16_t port) {
  platform::TcpEndpoint end;
  end.family = family;
  if (family == AF_INET) {
    end.address = {127, 0, 0, last};
  } else {
    end.address[15] = last;
  }
  end.port = port;
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vandrel::fuzz::asText(data, size);
  // The first byte picks the ends asked about; the rest is the reply.
  const int family = !bytes.empty() && (bytes[0] & 1) ? AF_INET6 : AF_INET;
  const auto self = endpoint(family, 1, 50051);
  const auto peer = endpoint(family, 1, 41234);
  const std::string_view reply = bytes.empty() ? bytes : bytes.substr(1);

  auto record = platform::parseSocketLookupReply(reply, 1, self, peer);
  if (record.ok()) {
    VANDREL_FUZZ_CHECK(record.value().self == self && record.value().peer == peer,
                       record.value().self.text() + " " + record.value().peer.text());
    auto owner = platform::ownerFromRecord(record.value());
    if (owner.ok()) {
      VANDREL_FUZZ_CHECK(record.value().state == TCP_ESTABLISHED &&
                             (record.value().inode != 0 || record.value().uid != 0),
                         "an owner from a socket that is not a held connection");
      VANDREL_FUZZ_CHECK(owner.value() == record.value().uid, "another uid");
    }
  }

  const std::string text(reply.substr(0, 128));
  if (const auto end = platform::parseTcpEndpoint(text)) {
    const auto again = platform::parseTcpEndpoint(end->text());
    VANDREL_FUZZ_CHECK(again && *again == *end && end->port != 0, text);
  }
  if (const auto fd = vandrel::daemon::descriptorOfPeer(text)) {
    VANDREL_FUZZ_CHECK(text == "fd:" + std::to_string(*fd), text);
  }
  return 0;
}
