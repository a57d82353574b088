// The one address type of root code: what it accepts, and how it writes
// addresses back (the daemon's own settings files and argv are built
// from this text).

#include "platform/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::platform {
namespace {

// Each case is parsed, and an accepted one must write back its canonical text: a bare address
// gains its family's full prefix (/32 or /128) and IPv6 hex is lowercased, while a prefix that is
// empty, signed, zero-padded, repeated or wider than the family is refused.
TEST(IpNetworkTest, ParsesOnlyAnAddressWithAnOptionalDecimalPrefix) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  // The embedded-NUL case is built with an explicit length of 10, so the bytes after the NUL are
  // part of the text the parser sees.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"1.2.3.4", "1.2.3.4/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"fe80::1", "fe80::1/128"},
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128"},
      {"10.0.0.0/33", ""},
      {"fe80::/129", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/-0", ""},
      {"10.0.0.0/+8", ""},
      {"10.0.0.0/0008", ""},
      {"10.0.0.0/8/8", ""},
      {"01.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"fe80::1%lo", ""},
      {"localhost", ""},
      {std::string("1.2.3.4\0/8", 10), ""},
      {std::string(300, '1'), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto network = IpNetwork::parse(c.text);
    // Acceptance must match exactly: a refused case that parses, or an accepted one that does not,
    // ends the test here.
    ASSERT_EQ(!c.canonical.empty(), network.has_value());
    if (network) {
      EXPECT_EQ(c.canonical, network->text());
    }
  }
}

// The brackets keep the port's colon apart from IPv6 colons, and "FD00:0::1" shows the canonical
// text is written, not the input.
TEST(IpAddressTest, HostPortBracketsIpv6Only) {
  EXPECT_EQ("127.0.0.1:9090", hostPort(*IpAddress::parse("127.0.0.1"), 9090));
  EXPECT_EQ("[::1]:9090", hostPort(*IpAddress::parse("::1"), 9090));
  EXPECT_EQ("[fd00::1]:1", hostPort(*IpAddress::parse("FD00:0::1"), 1));
}

TEST(IpAddressTest, KnowsLoopbackAndAddressesNothingMayBeSentTo) {
  struct Case {
    const char* text;
    bool loopback;
    bool unusable;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false}, {"127.255.0.9", true, false},
      {"::1", true, false},       {"0.0.0.0", false, true},
      {"::", false, true},        {"255.255.255.255", false, true},
      {"224.0.0.1", false, true}, {"ff02::1", false, true},
      {"10.0.0.1", false, false}, {"::ffff:127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = IpAddress::parse(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(c.loopback, address->isLoopback());
    EXPECT_EQ(c.unusable, address->isUnspecifiedOrMulticast());
  }
}

}  // namespace
}  // namespace vandrel::platform
