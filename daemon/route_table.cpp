/*
 * Reads the kernel's main IPv4 and IPv6 routing table over a netlink route socket and picks, from
 * it, the best route for an address. readMainTable asks dumpOnce for a full dump and retries when
 * the kernel flags that the table changed mid-reply. dumpOnce receives datagrams and passes each
 * to parseRouteDump, which checks every netlink header and gives route messages to readRoute.
 * readRoute and readNextHops decode attributes through forEachAttribute and reject any length that
 * does not fit. They keep only main-table routes, with host bits cleared, for lookUpRoute's
 * longest-prefix match through networkHolds.
 */
#include "daemon/route_table.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file_io.h"

namespace vandrel::daemon {
namespace {

// Set where a reply was cut short by a change of the table.
constexpr std::uint16_t kDumpInterrupted = NLM_F_DUMP_INTR;
// One receive must hold a whole datagram of the dump; dumpOnce refuses a larger one as truncated
// and does not parse part of it.
constexpr std::size_t kReceiveBuffer = 256 * 1024;
// The number of dumps readMainTable tries before it returns an EAGAIN error.
constexpr int kDumpTries = 3;

platform::Error tableError(int code, const std::string& message) {
  return platform::Error{"vandrel.daemon.routes", code, message};
}

// Copies instead of casting, so an unaligned offset works. Each caller first checks that sizeof(T)
// bytes exist at that offset.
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
  // The kernel sends errors as negative errno values, so -13 gives 13. Zero is an acknowledgement.
  // A positive value, or one at -4096 or below, becomes EPROTO.
  return value < 0 && value > -4096 ? -value : EPROTO;
}

// Called only with AF_INET or AF_INET6; any other family would count as 16 bytes.
std::size_t addressSize(int family) { return family == AF_INET ? 4 : 16; }

std::optional<IpAddress> addressFrom(std::string_view payload, int family) {
  // The payload must be exactly the family's size; callers treat a mismatch as a malformed
  // message.
  if (payload.size() != addressSize(family)) return std::nullopt;
  IpAddress address;
  address.family = family;
  std::memcpy(address.bytes.data(), payload.data(), payload.size());
  return address;
}

// Walks the attributes in `bytes`: `visit(type, payload)` for each; false
// when one does not fit.
template <typename Visit>
bool forEachAttribute(std::string_view bytes, Visit&& visit) {
  while (bytes.size() >= sizeof(rtattr)) {
    const auto attribute = readAt<rtattr>(bytes, 0);
    // rta_len includes the 4-byte header, so it must be at least that long and must not run past
    // the buffer.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > bytes.size()) return false;
    // NLA_TYPE_MASK removes the nested and byte-order flag bits from the type.
    if (!visit(attribute.rta_type & NLA_TYPE_MASK,
               bytes.substr(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)))) {
      return false;
    }
    const std::size_t next = RTA_ALIGN(attribute.rta_len);
    // Attributes are padded to 4 bytes. A last one without its padding ends the walk here instead
    // of slicing past the end. Leftover bytes too short for a header make the walk return false.
    bytes = next >= bytes.size() ? std::string_view() : bytes.substr(next);
  }
  return bytes.empty();
}

// The first live next hop of a multipath route.
bool readNextHops(std::string_view bytes, KernelRoute& route) {
  bool found = false;
  // The attributes of every hop are checked, even after the first live hop is taken, so a
  // malformed later hop still rejects the route.
  while (bytes.size() >= sizeof(rtnexthop)) {
    const auto hop = readAt<rtnexthop>(bytes, 0);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > bytes.size()) return false;
    std::optional<IpAddress> gateway;
    bool opaque = false;
    const bool attributesFit = forEachAttribute(
        bytes.substr(RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0)),
        [&](unsigned type, std::string_view payload) {
          if (type == RTA_GATEWAY) {
            // The family comes from readRoute, which sets it before walking the route's
            // attributes.
            gateway = addressFrom(payload, route.destination.address.family);
            return gateway.has_value();
          }
          if (type == RTA_VIA) opaque = true;
          return true;
        });
    if (!attributesFit) return false;
    if (!found && !(hop.rtnh_flags & RTNH_F_DEAD)) {
      found = true;
      route.gateway = gateway;
      route.device = hop.rtnh_ifindex > 0 ? static_cast<unsigned>(hop.rtnh_ifindex) : 0;
      route.onlink = (hop.rtnh_flags & RTNH_F_ONLINK) != 0;
      route.opaque = opaque;
    }
    const std::size_t next = RTNH_ALIGN(hop.rtnh_len);
    bytes = next >= bytes.size() ? std::string_view() : bytes.substr(next);
  }
  if (!bytes.empty()) return false;
  // When every hop is dead the route is marked dead, and lookUpRoute passes over it.
  if (!found) route.dead = true;
  return true;
}

// One RTM_NEWROUTE message's body: the route when it is one of the main
// table's for IPv4 or IPv6; `bad` when the body is malformed.
std::optional<KernelRoute> readRoute(std::string_view body, bool& bad) {
  // Each early return counts as malformed unless cleared; only a family that is not IP clears it
  // before the attributes are walked.
  bad = true;
  if (body.size() < sizeof(rtmsg)) return std::nullopt;
  const auto header = readAt<rtmsg>(body, 0);
  if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) {
    bad = false;
    return std::nullopt;
  }
  const int family = header.rtm_family;
  // A prefix longer than the address (over 32 bits for IPv4, over 128 for IPv6) is malformed.
  if (header.rtm_dst_len > addressSize(family) * 8) return std::nullopt;
  KernelRoute route;
  route.destination.address.family = family;
  route.destination.prefix = header.rtm_dst_len;
  route.type = header.rtm_type;
  route.protocol = header.rtm_protocol;
  route.tos = header.rtm_tos;
  route.onlink = (header.rtm_flags & RTNH_F_ONLINK) != 0;
  route.dead = (header.rtm_flags & RTNH_F_DEAD) != 0;
  // rtm_table holds only 8 bits; RTA_TABLE, when present, gives the full id and replaces it.
  std::uint32_t table = header.rtm_table;
  bool nexthopObject = false;
  const std::string_view attributes =
      body.size() > NLMSG_ALIGN(sizeof(rtmsg)) ? body.substr(NLMSG_ALIGN(sizeof(rtmsg)))
                                               : std::string_view();
  const bool fits = forEachAttribute(attributes, [&](unsigned type, std::string_view payload) {
    switch (type) {
      case RTA_TABLE:
        if (payload.size() != sizeof(std::uint32_t)) return false;
        table = readAt<std::uint32_t>(payload, 0);
        return true;
      case RTA_DST: {
        const auto destination = addressFrom(payload, family);
        if (!destination) return false;
        route.destination.address = *destination;
        return true;
      }
      case RTA_GATEWAY:
        route.gateway = addressFrom(payload, family);
        return route.gateway.has_value();
      case RTA_OIF: {
        if (payload.size() != sizeof(std::uint32_t)) return false;
        const auto index = readAt<std::int32_t>(payload, 0);
        // A zero or negative index leaves the device as 0.
        route.device = index > 0 ? static_cast<unsigned>(index) : 0;
        return true;
      }
      case RTA_PRIORITY:
        if (payload.size() != sizeof(std::uint32_t)) return false;
        route.metric = readAt<std::uint32_t>(payload, 0);
        return true;
      case RTA_MULTIPATH:
        return readNextHops(payload, route);
      case RTA_VIA:
        route.opaque = true;
        return true;
      case RTA_NH_ID:
        nexthopObject = true;
        return true;
      default:
        return true;
    }
  });
  if (!fits) return std::nullopt;
  bad = false;
  // Well-formed routes of other tables are skipped, not reported as errors.
  if (table != RT_TABLE_MAIN) return std::nullopt;
  // A route of a nexthop object names its next hop only where the kernel
  // also gives it the old way.
  if (nexthopObject && route.device == 0) route.opaque = true;
  // The bits past the prefix are not the network's: a lookup ignores them.
  const std::size_t size = addressSize(family);
  for (std::size_t bit = route.destination.prefix; bit < size * 8; ++bit) {
    route.destination.address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return route;
}

}  // namespace

// Parses one received datagram and appends main-table routes to `routes`, which keeps growing
// across calls. Returns true at NLMSG_DONE and false when the datagram ends and more must be
// received. A malformed message, one of another request, a flagged change or a netlink error gives
// an error.
platform::Result<bool> parseRouteDump(std::string_view bytes, std::uint32_t sequence,
                                      std::vector<KernelRoute>& routes) {
  while (!bytes.empty()) {
    if (bytes.size() < sizeof(nlmsghdr)) return tableError(EPROTO, "a cut netlink message");
    const auto header = readAt<nlmsghdr>(bytes, 0);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > bytes.size()) {
      return tableError(EPROTO, "a netlink message of a wrong length");
    }
    // Messages are matched to this dump by sequence number; any other number is an error, not
    // skipped.
    if (header.nlmsg_seq != sequence) return tableError(EPROTO, "a netlink message of another request");
    // Checked on every message, including the last, and the EAGAIN it returns is what
    // readMainTable retries.
    if (header.nlmsg_flags & kDumpInterrupted) {
      return tableError(EAGAIN, "the routes changed while they were read");
    }
    const std::string_view body = bytes.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_DONE) return true;
    if (header.nlmsg_type == NLMSG_ERROR) {
      if (body.size() < sizeof(int)) return tableError(EPROTO, "a cut netlink error");
      const int code = netlinkErrno(body);
      // An error message with code 0 is an acknowledgement and is passed over.
      if (code != 0) {
        return tableError(code, std::string("reading the routes failed: ") + std::strerror(code));
      }
    } else if (header.nlmsg_type == RTM_NEWROUTE) {
      bool bad = false;
      auto route = readRoute(body, bad);
      if (bad) return tableError(EPROTO, "a malformed route message");
      if (route) routes.push_back(std::move(*route));
    }
    const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
    // Message lengths are padded to 4 bytes; an unpadded last message ends the loop instead of
    // slicing past the end.
    bytes = next >= bytes.size() ? std::string_view() : bytes.substr(next);
  }
  return false;
}

// Compares the prefix's whole bytes, then the top bits of the next byte. Example /20: two bytes
// are compared, then mask 0xff00 >> 4, cut to a byte, is 0xf0. Prefix 0 matches every address of
// the same family. The prefix must fit the address, as readRoute ensures.
bool networkHolds(const IpNetwork& network, const IpAddress& address) {
  if (network.address.family != address.family) return false;
  const int bits = network.prefix;
  const int whole = bits / 8;
  if (std::memcmp(network.address.bytes.data(), address.bytes.data(),
                  static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00u >> (bits % 8));
  return (network.address.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

std::optional<KernelRoute> lookUpRoute(const std::vector<KernelRoute>& routes,
                                       const IpAddress& address,
                                       const std::function<bool(const KernelRoute&)>& skip) {
  const KernelRoute* best = nullptr;
  for (const auto& route : routes) {
    if (route.tos != 0 || route.dead || !networkHolds(route.destination, address) ||
        (skip && skip(route))) {
      continue;
    }
    // The longest prefix wins. Among equal prefixes the lower metric wins, and on a full tie the
    // route earlier in the list. Routes with a TOS, dead routes and routes that `skip` rejects
    // never match.
    if (!best || route.destination.prefix > best->destination.prefix ||
        (route.destination.prefix == best->destination.prefix && route.metric < best->metric)) {
      best = &route;
    }
  }
  // Returns a copy, or std::nullopt when no route holds the address.
  if (!best) return std::nullopt;
  return *best;
}

namespace {

platform::Result<std::vector<KernelRoute>> dumpOnce(std::uint32_t sequence) {
  // Each dump gets a fresh socket, so replies to an earlier try cannot mix in.
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return tableError(errno, std::string("no netlink socket: ") + std::strerror(errno));
  // A dump answers at once; the limit only ends a wait that cannot end.
  const timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  struct {
    nlmsghdr header;
    rtmsg body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  // AF_UNSPEC asks for routes of every family; readRoute skips all but IPv4 and IPv6 without an
  // error.
  request.body.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The destination has port id 0, which is the kernel.
  if (::sendto(fd.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return tableError(errno, std::string("asking for the routes failed: ") + std::strerror(errno));
  }
  std::vector<KernelRoute> routes;
  std::string buffer(kReceiveBuffer, '\0');
  for (;;) {
    iovec part{buffer.data(), buffer.size()};
    sockaddr_nl from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd.get(), &message, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // After the 5-second limit recvmsg fails with EAGAIN, which readMainTable retries in the
      // same way as an interrupted dump.
      return tableError(errno, std::string("reading the routes failed: ") + std::strerror(errno));
    }
    // MSG_TRUNC means the datagram was larger than the buffer and the rest of it is lost.
    if (message.msg_flags & MSG_TRUNC) return tableError(EMSGSIZE, "a route reply too large");
    if (from.nl_pid != 0) continue;  // only the kernel answers
    auto done = parseRouteDump(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                               sequence, routes);
    if (!done) return done.error();
    // Only NLMSG_DONE ends the loop; otherwise the next datagram is received into the same buffer.
    if (done.value()) return routes;
  }
}

}  // namespace

platform::Result<std::vector<KernelRoute>> readMainTable() {
  // Shared by every call and thread, so each dump gets its own sequence number.
  static std::atomic<std::uint32_t> sequence{1};
  // Each try builds a new list from a new dump. Any error other than EAGAIN returns at once, and
  // EAGAIN returns on the kDumpTries-th try.
  for (int attempt = 1;; ++attempt) {
    auto routes = dumpOnce(sequence++);
    // A change in the middle of the reply: read it again, whole.
    if (routes || routes.error().code != EAGAIN || attempt == kDumpTries) return routes;
  }
}

}  // namespace vandrel::daemon
