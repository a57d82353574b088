#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The net under the guards of the children's endpoints: whatever is left
// that could make a child stop serving while its process runs (a stuck
// ss-local, a privoxy out of descriptors) fails the connection instead of
// leaving every request of the user to fail while the application shows
// "Connected". Every few seconds each running child's own endpoint is
// asked, as root, whether it serves: the connection must be taken by the
// children's account within the answer time, and ss-local must greet as a
// SOCKS5 server does. A child that has not served for several questions in
// a row fails the connection, with what it did. A time in which the probe
// itself did not run (the machine slept, the daemon was stopped) counts for
// nothing.
namespace vandrel::daemon {

struct ProbeTarget {
  std::string name;  // "ss-local", "privoxy"
  std::uint16_t port = 0;
  bool socks = false;  // it must answer a SOCKS5 greeting
};

class ChildProbe {
 public:
  struct Options {
    std::chrono::milliseconds every = std::chrono::seconds(5);
    std::chrono::milliseconds answerTime = std::chrono::seconds(3);
    // Questions in a row a child may leave unanswered before it counts as
    // failed.
    int misses = 3;
    uid_t childrenUid = 0;
    // The children that run now; called on the probe's thread.
    std::function<std::vector<ProbeTarget>()> targets;
    // A child stopped serving: called once per story (until the targets
    // change), on the probe's thread.
    std::function<void(const std::string& reason)> failed;
  };

  explicit ChildProbe(Options options);
  // Ends the thread (a question under way ends within its answer time).
  ~ChildProbe();
  ChildProbe(const ChildProbe&) = delete;
  ChildProbe& operator=(const ChildProbe&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether the endpoint at 127.0.0.1:`port` serves: taken by `owner` within
// `answerTime` and, with `socks`, answering a SOCKS5 greeting. What went
// wrong otherwise.
std::optional<std::string> probeEndpoint(std::uint16_t port, uid_t owner, bool socks,
                                         std::chrono::milliseconds answerTime);

}  // namespace vandrel::daemon
