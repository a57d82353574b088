#pragma once

// The network of the tunnel tests, all inside namespaces the test made:
// the test's own namespace is the "client" (daemon, helper, client
// program); a veth pair joins it to an "outside" namespace that holds the
// line's server, the web and UDP servers and an excluded host, and acts as
// the client's default gateway. A second pair, when asked for, is another
// network of the client's with a gateway of its own into the same outside
// (and a DNS server on that network). Documentation address ranges only.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"

namespace vandrel::daemon::testing_support {

struct Addresses {
  static constexpr const char* kClient4 = "198.51.100.2";
  static constexpr const char* kGateway4 = "198.51.100.1";
  static constexpr const char* kClient6 = "2001:db8:1::2";
  static constexpr const char* kGateway6 = "2001:db8:1::1";
  static constexpr const char* kLine4 = "203.0.113.10";      // ss-server
  static constexpr const char* kWeb4 = "203.0.113.20";       // reached through the tunnel
  static constexpr const char* kExcluded4 = "203.0.113.30";  // reached directly
  static constexpr const char* kLine6 = "2001:db8:2::10";
  static constexpr const char* kWeb6 = "2001:db8:2::20";
  static constexpr const char* kExcluded6 = "2001:db8:2::30";
  // The second network (vc1 on the client, vo1 outside).
  static constexpr const char* kSecondClient4 = "192.0.2.2";
  static constexpr const char* kSecondGateway4 = "192.0.2.1";
  static constexpr const char* kLanDns4 = "192.0.2.53";
  // Whether a peer address belongs to the outside namespace itself (so
  // the traffic came out of the line's server, not from the client).
  static bool isOutside(const std::string& peer);
};

class Outside {
 public:
  Outside();
  ~Outside();
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;

  testing::AssertionResult create();
  // The second network: vc1 (kSecondClient4/24) to vo1 (kSecondGateway4
  // and kLanDns4), no route of the client's through it but its own LAN's.
  testing::AssertionResult addSecondNetwork();
  int netnsFd() const { return netns_.get(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  platform::UniqueFd netns_;
  bool created_ = false;
  bool second_ = false;
};

// Every IP packet that arrives at the outside end of a veth pair (vo0, or
// `device`) from the client, by destination address (link-local and
// multicast ones, the neighbour discovery of the link, left out).
class Capture {
 public:
  explicit Capture(int netnsFd, const char* device = "vo0");
  ~Capture();
  // Every frame that came before the call is counted: a packet the test
  // caused has been queued to the capture by the time its answer came.
  std::set<std::string> destinations();
  void clear();

 private:
  void run();
  // Reads the frames queued so far.
  void drain();
  platform::UniqueFd socket_;
  platform::UniqueFd stop_;
  std::thread thread_;
  std::mutex mutex_;  // held while reading the socket, so no frame is read unnoted
  std::set<std::string> destinations_;
};

}  // namespace vandrel::daemon::testing_support
