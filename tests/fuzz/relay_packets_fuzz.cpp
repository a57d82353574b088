// What every local program can send into the TUN interface, as the relay
// reads it: a virtio-net header and a packet. The first input byte picks
// which checksum the header claims (partial or full); the rest is the
// packet. Whatever parses lies within the input, and a TCP packet
// rewritten as the relay rewrites it parses back to the new ends with its
// checksums still right (checked here with a sum of this file's own, never
// the relay's). The UDP payload is also built back into a packet, which
// must carry a right checksum.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/relay_packet.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace relay = vandrel::daemon::relay;
using vandrel::daemon::IpAddress;

// The Internet checksum over `bytes` after `start`, the plain way: 16-bit
// big-endian words, a last odd byte as the high half of a word.
std::uint64_t addWords(const std::uint8_t* bytes, std::size_t size, std::uint64_t sum = 0) {
  for (std::size_t i = 0; i < size; ++i) {
    sum += (i % 2 == 0) ? static_cast<std::uint64_t>(bytes[i]) << 8 : bytes[i];
  }
  return sum;
}

std::uint16_t folded(std::uint64_t sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t pseudoHeader(const relay::Packet& p, const std::uint8_t* data) {
  const std::size_t size = p.family == AF_INET ? 4 : 16;
  const std::uint8_t* source = data + (p.family == AF_INET ? 12 : 8);
  std::uint64_t sum = addWords(source, size);
  sum = addWords(source + size, size, sum);
  return sum + p.protocol + (p.length - p.l4Offset);
}

// Whether the TCP or UDP checksum of a parsed packet is right: the whole
// segment sums to 0xffff, or (partial) the field holds the pseudo-header
// sum.
bool checksumRight(const relay::Packet& p, const std::uint8_t* data) {
  const std::uint8_t* l4 = data + p.l4Offset;
  const std::size_t checkAt = p.protocol == relay::kTcp ? 16 : 6;
  if (p.partialChecksum) {
    const std::uint16_t field = static_cast<std::uint16_t>(l4[checkAt] << 8 | l4[checkAt + 1]);
    const std::uint16_t expected = folded(pseudoHeader(p, data));
    // 0 and 0xffff are the same number in one's complement.
    return field == expected || (field == 0 && expected == 0xffff) ||
           (field == 0xffff && expected == 0);
  }
  return folded(addWords(l4, p.length - p.l4Offset, pseudoHeader(p, data))) == 0xffff;
}

bool headerChecksumRight(const relay::Packet& p, const std::uint8_t* data) {
  return p.family != AF_INET || folded(addWords(data, p.l4Offset)) == 0xffff;
}

IpAddress address(int family, std::uint8_t seed) {
  IpAddress a;
  a.family = family;
  for (std::size_t i = 0; i < (family == AF_INET ? 4u : 16u); ++i) {
    a.bytes[i] = static_cast<std::uint8_t>(seed + 37 * i);
  }
  return a;
}

void checkShape(const relay::Packet& p, std::size_t size) {
  VANDREL_FUZZ_CHECK(p.length <= size, "the packet runs past the input");
  VANDREL_FUZZ_CHECK(p.l4Offset + (p.protocol == relay::kTcp ? 20u : 8u) <= p.length,
                     "the transport header runs past the packet");
  VANDREL_FUZZ_CHECK(p.protocol == relay::kTcp || p.protocol == relay::kUdp, "another protocol");
  VANDREL_FUZZ_CHECK(p.source.family == p.family && p.destination.family == p.family,
                     "addresses of another family");
}

void checkRewrite(const relay::Packet& p, std::vector<std::uint8_t> bytes) {
  const bool wasRight = checksumRight(p, bytes.data()) && headerChecksumRight(p, bytes.data());
  const IpAddress source = address(p.family, bytes[0]);
  const IpAddress destination = address(p.family, static_cast<std::uint8_t>(bytes[0] + 1));
  relay::rewriteTcp(bytes.data(), p, source, 40000, destination, 1080);
  const auto again = relay::parsePacket(bytes.data(), bytes.size(), p.partialChecksum);
  VANDREL_FUZZ_CHECK(again.has_value(), "a rewritten packet no longer parses");
  VANDREL_FUZZ_CHECK(again->source == source && again->destination == destination &&
                         again->sourcePort == 40000 && again->destinationPort == 1080,
                     "the rewrite did not take");
  VANDREL_FUZZ_CHECK(again->length == p.length && again->tcpFlags == p.tcpFlags,
                     "the rewrite changed more than the ends");
  if (wasRight) {
    VANDREL_FUZZ_CHECK(checksumRight(*again, bytes.data()), "the rewrite broke the checksum");
    VANDREL_FUZZ_CHECK(headerChecksumRight(*again, bytes.data()),
                       "the rewrite broke the header checksum");
  }
}

void checkBuild(const relay::Packet& p, const std::uint8_t* data) {
  const std::uint8_t* payload = data + p.l4Offset + 8;
  const std::size_t size = p.length - p.l4Offset - 8;
  const auto built =
      relay::buildUdp(p.destination, p.destinationPort, p.source, p.sourcePort, payload, size);
  const auto parsed = relay::parsePacket(built.data(), built.size(), false);
  VANDREL_FUZZ_CHECK(parsed.has_value(), "a built packet does not parse");
  VANDREL_FUZZ_CHECK(parsed->length == built.size() && parsed->source == p.destination &&
                         parsed->sourcePort == p.destinationPort,
                     "a built packet reads back otherwise");
  VANDREL_FUZZ_CHECK(checksumRight(*parsed, built.data()), "a built packet's checksum is wrong");
  VANDREL_FUZZ_CHECK(headerChecksumRight(*parsed, built.data()),
                     "a built packet's header checksum is wrong");
  VANDREL_FUZZ_CHECK(std::memcmp(built.data() + parsed->l4Offset + 8, payload, size) == 0,
                     "the payload changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool partial = (data[0] & 1) != 0;
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  const auto packet = relay::parsePacket(bytes.data(), bytes.size(), partial);
  if (!packet) return 0;
  checkShape(*packet, bytes.size());
  if (packet->protocol == relay::kTcp) {
    checkRewrite(*packet, bytes);
  } else if (packet->length - packet->l4Offset - 8 <= 65535 - 48) {
    checkBuild(*packet, bytes.data());
  }
  return 0;
}
