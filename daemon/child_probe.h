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
// ss-local, a privoxy out of descriptors, a child stopped by a signal)
// fails the connection instead of leaving every request of the user to
// fail while the application shows "Connected". Every few seconds each
// running child is looked at, as root: no process of its tree may be
// stopped (that tells at once what its endpoint would tell only after the
// answer time, and the only way for the TUN relay, which has no endpoint
// to ask, and for what a child starts), and its own endpoint, when it has
// one, must have the connection taken by the children's account within
// the answer time, ss-local greeting as a SOCKS5 server does. A child that has not served for several looks in a row
// fails the connection, with what it did. A time in which the probe itself
// did not run (the machine slept, the daemon was stopped) counts for
// nothing.
namespace vandrel::daemon {

struct ProbeTarget {
  std::string name;  // "ss-local", "privoxy", "tun relay"
  pid_t process = 0;  // the supervised child: every process below it must run
  std::uint16_t port = 0;  // its endpoint on 127.0.0.1; none with 0
  bool socks = false;  // it must answer a SOCKS5 greeting
};

class ChildProbe {
 public:
  struct Options {
    // A stopped child is told within every * misses (the application
    // shows it off within 10 s); a stuck one within misses times every and
    // the answer time.
    std::chrono::milliseconds every = std::chrono::seconds(2);
    std::chrono::milliseconds answerTime = std::chrono::seconds(3);
    // Looks in a row a child may fail before it counts as failed.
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

// A process at or below `root` that is stopped (by a signal, or for a
// tracer): what it is; nothing when all run or `root` is gone.
std::optional<std::string> stoppedProcessBelow(pid_t root);

// Whether the endpoint at 127.0.0.1:`port` serves: taken by `owner` within
// `answerTime` and, with `socks`, answering a SOCKS5 greeting. What went
// wrong otherwise.
std::optional<std::string> probeEndpoint(std::uint16_t port, uid_t owner, bool socks,
                                         std::chrono::milliseconds answerTime);

}  // namespace vandrel::daemon
