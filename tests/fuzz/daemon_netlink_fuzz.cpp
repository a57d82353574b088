// The kernel's netlink replies the daemon reads to keep a running tunnel
// whole. A dump of the routes: whatever it accepts is a route of the main
// table of either family with a network that holds only its own prefix
// and a gateway of its own family, and the lookup over what it accepted
// picks a route that holds the address. A dump of the TCP sockets (the
// first byte picks the family): every record is of that family and keeps
// the kernel's whole name of the socket, to give back.

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/line_sockets.h"
#include "daemon/route_table.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace daemon = vandrel::daemon;

void checkRoute(const daemon::KernelRoute& route) {
  const int family = route.destination.address.family;
  VANDREL_FUZZ_CHECK(family == AF_INET || family == AF_INET6, std::to_string(family));
  const int bits = family == AF_INET ? 32 : 128;
  VANDREL_FUZZ_CHECK(route.destination.prefix >= 0 && route.destination.prefix <= bits,
                     std::to_string(route.destination.prefix));
  // Nothing past the prefix: the network is the one the kernel matches.
  auto network = route.destination.address;
  VANDREL_FUZZ_CHECK(daemon::networkHolds(route.destination, network), route.destination.text());
  for (int bit = route.destination.prefix; bit < bits; ++bit) {
    VANDREL_FUZZ_CHECK(!(network.bytes[bit / 8] & (0x80u >> (bit % 8))), route.destination.text());
  }
  VANDREL_FUZZ_CHECK(!route.gateway || route.gateway->family == family, "a gateway of another family");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vandrel::fuzz::asText(data, size);
  std::vector<daemon::KernelRoute> routes;
  // The seeds are replies to a request of sequence 1.
  (void)daemon::parseRouteDump(bytes, 1, routes);
  for (const auto& route : routes) checkRoute(route);
  // Looked up: an address from the input's first bytes, in each family.
  for (const int family : {AF_INET, AF_INET6}) {
    daemon::IpAddress address;
    address.family = family;
    std::memcpy(address.bytes.data(), data, std::min<std::size_t>(size, address.size()));
    const auto found = daemon::lookUpRoute(routes, address, [](const daemon::KernelRoute& route) {
      return route.protocol == 86;
    });
    if (!found) continue;
    VANDREL_FUZZ_CHECK(daemon::networkHolds(found->destination, address), found->destination.text());
    VANDREL_FUZZ_CHECK(found->protocol != 86 && !found->dead && found->tos == 0, "a skipped route");
  }
  if (!bytes.empty()) {
    const int family = (bytes[0] & 1) ? AF_INET6 : AF_INET;
    std::vector<daemon::LineSocket> sockets;
    (void)daemon::parseSocketDump(bytes.substr(1), 1, family, sockets);
    for (const auto& socket : sockets) {
      VANDREL_FUZZ_CHECK(socket.local.family == family && socket.remote.family == family,
                         "a socket of another family");
      VANDREL_FUZZ_CHECK(socket.id.size() == 48, std::to_string(socket.id.size()));
    }
  }
  return 0;
}
