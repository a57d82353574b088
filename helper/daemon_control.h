#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/helper_protocol.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/proc_table.h"
#include "platform/result.h"

namespace vandrel::helper {

inline constexpr std::string_view kGoServerWorking = "Go Server is working";
inline constexpr std::string_view kGoServerNotWorking = "Go Server not working";
// The debug text: kDebugInfoHead, the process section, kDebugInfoSeparator
// (23 asterisks between line feeds), the daemon's open files, a line feed.
inline constexpr std::string_view kDebugInfoHead = "Debug Info: \n";
inline constexpr std::string_view kDebugInfoSeparator = "\n***********************\n";

// The life of the tunnelling daemon as the helper runs it: is it serving,
// kill it, clear it, start it. Only the configured executable is ever run,
// and only processes that run that executable are ever killed.
//
// Not synchronized: the helper calls it from one section at a time (its
// daemon-control queue), since a kill from one caller must not hit a
// daemon that another has just started.
class DaemonControl {
 public:
  struct Options {
    std::string daemonPath;
    int port = kDefaultDaemonPort;
    // The configuration the helper runs with; each daemon it starts is
    // told to read this one.
    std::string configPath{kDefaultConfigPath};
    // The listening socket of the daemon port (127.0.0.1:port), when the
    // service manager holds it for us; otherwise the helper binds it at the
    // first start and holds it from then on. Each daemon gets it as
    // descriptor 3: between two daemons no other program can take the port.
    int listenFd = -1;
    // The account the daemon's children run as: the SOCKS5 endpoint is
    // held for it, so that only the line's client can listen there.
    std::string childrenUser;
    platform::Duration listenTimeout = std::chrono::seconds(5);
    platform::Duration clearTimeout = std::chrono::seconds(30);
    platform::Duration killTimeout = std::chrono::seconds(5);
  };

  explicit DaemonControl(Options options);

  // Binds and holds the daemon port now, when not held yet; the error
  // names who holds it instead.
  platform::Result<void> holdPort();

  // Holds the web modes' endpoints (kHttpProxyPort and kPacServerPort for
  // root, kSocksPort for the children's account, TCP and UDP) from now on,
  // those not held yet: whatever daemon or child serves them may die, the
  // endpoint the desktop or the proxy chain names stays ours. One that
  // another program holds is logged (with who holds it) and tried again at
  // the next call.
  void holdEndpoints();

  // Nothing when a process of the helper's user (root) that runs the daemon
  // executable listens on the daemon port; else what the test found ("None"
  // when nothing listens).
  std::optional<std::string> isGoServerWorking();
  // SIGKILL to every process that runs the daemon executable (never the
  // helper itself), then waits until they are gone.
  void runKillCMD();
  // Runs the daemon with "-clear" and waits for it. Nothing when it undid
  // everything; else why not ("-clear failed (exit status 1): " and its
  // last line, which names what it kept for the next clear). Logged.
  std::optional<std::string> runClearCMD();
  // Kill, clear, start, and wait until the started daemon listens on its
  // port. Nothing on success, else the failure text. A failed clear does
  // not stop the start; it goes to `clearFailure` when given. The clear is
  // left out when the last one undid everything and no daemon has run
  // since (the one after a daemon's end, right before the application
  // asks for a new one), unless `clearAnyway`.
  std::optional<std::string> runServer(std::optional<std::string>* clearFailure = nullptr,
                                       bool clearAnyway = false);

  // The daemon the last successful runServer started, once: its pid, its
  // pidfd and the helper's end of the socket it reports on.
  struct Started {
    pid_t pid = 0;
    platform::UniqueFd pidfd;
    platform::UniqueFd reports;
  };
  std::optional<Started> takeStarted();

  // A daemon that serves the port although this helper did not start it
  // (the helper before this one did, and ended): taken over when it is
  // root's, runs the configured executable, takes connections on the
  // port, its listening socket can be held again (when the service
  // manager holds none for us) and it hands over its spare channel. What
  // it is then, to follow; nothing otherwise (logged), and it is started
  // anew like any daemon the helper cannot follow.
  std::optional<Started> adoptServing();
  // The debug text: the processes that mention the application, then the
  // daemon's open files.
  std::string debugInfo();

  const Options& options() const { return options_; }

 private:
  // Whether `pid` runs the daemon: the same file as the configured path
  // now, or a removed file that had that path (a daemon left running by a
  // reinstall).
  bool runsDaemon(pid_t pid, const std::optional<platform::proc::FileIdentity>& current) const;
  std::optional<platform::proc::FileIdentity> currentIdentity() const;
  // Whether `holder` of the daemon port is a daemon of ours: it runs the
  // executable `identity` as the helper's own user (root). Anyone may run
  // the executable, and a copy of another user on the port would pass for
  // the helper's daemon.
  static bool servesAsDaemon(pid_t holder, const platform::proc::FileIdentity& identity);
  // Who listens on the port, one "pid N (exe, uid U)" per holder.
  std::string describeListeners() const;
  std::optional<std::string> waitUntilListening(pid_t pid,
                                                const platform::proc::FileIdentity& identity);
  // Whether a connection to the port is taken, and by root, in `timeout`.
  bool acceptsConnections(platform::Duration timeout) const;
  // The listening socket of the port that `pid` holds, taken through its
  // pidfd; false when it has none.
  bool takeListener(int pidfd, pid_t pid);

  Options options_;
  platform::UniqueFd listener_;
  // By protocol and port, once taken.
  std::map<std::pair<int, int>, platform::UniqueFd> endpointHolds_;
  std::optional<Started> started_;
  // The last clear undid everything, and no daemon has run since.
  bool putBack_ = false;
};

}  // namespace vandrel::helper
