#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

// The daemon's long-running children (the Shadowsocks client, the HTTP
// proxy, the TUN relay): started by argv from a fixed executable, each in a
// process group of its own, as the children's own account, tied to
// the daemon's life (SIGKILL when the daemon ends, whatever ends it), with
// its output in the daemon's log. A child that ends by itself is reported
// once, to whoever started it, who decides whether it starts again.
namespace vandrel::daemon {

struct ChildSpec {
  std::string name;        // for the log and error texts: "ss-local"
  std::string executable;  // absolute path
  // When set, the program runs from this descriptor (O_PATH will do), not
  // from its path, which the children's account need not be able to reach.
  int executableFd = -1;
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // exactly these "K=V" entries
  // Descriptors the child gets as 3, 4, ... in this order (the caller keeps
  // them open until start() returns).
  std::vector<int> fds;
  bool unprivileged = true;  // as the children's account, no new privileges
};

class Supervisor {
 public:
  // `log` gets the supervisor's own lines and every line a child prints
  // ("ss-local: ..."); it is called on the supervisor's thread.
  // `childrenUser` names the account the children run as; it is checked
  // (childAccount) before every start. `onEnded` hears of every child that
  // ends by itself (pid, how it ended: "ss-local was killed by signal 9"),
  // on the supervisor's thread: it must only hand the news on, never wait
  // for a call into the supervisor.
  Supervisor(std::function<void(std::string_view)> log, std::string childrenUser,
             std::function<void(pid_t, const std::string&)> onEnded = {});
  // Stops every child still running.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the child; its pid (also its process group) once exec succeeded,
  // else what stopped it (a missing executable, an account that is missing
  // or not the children's alone, ...).
  platform::Result<pid_t> start(const ChildSpec& spec);
  // SIGTERM to the child's group, SIGKILL to what is left after `grace`,
  // then reaps it. Nothing for an unknown pid.
  void stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(1500));
  // Whether the child has not ended.
  bool running(pid_t pid) const;
  // How the child ended ("ss-local exited with status 1"), once, when it
  // ended by itself; nothing while it runs or after stop().
  std::optional<std::string> takeEnded(pid_t pid);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "exited with status N" / "was killed by signal N".
std::string describeWaitStatus(int code, int status);

}  // namespace vandrel::daemon
