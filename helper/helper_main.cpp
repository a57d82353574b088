// com.vandrel.mac.daemon: the privileged helper. Runs as root.
//
//   com.vandrel.mac.daemon [--config PATH]           under the service manager:
//                                                    the listening sockets are descriptors
//                                                    3 and on (LISTEN_FDS, LISTEN_PID = our
//                                                    pid): the helper's Unix socket and the
//                                                    daemon port 127.0.0.1:50051; logs to
//                                                    stderr as well unless that is the
//                                                    journal (JOURNAL_STREAM)
//   com.vandrel.mac.daemon --socket PATH [--config PATH]
//                                                    standalone: makes its own socket
//                                                    (mode 0666; peers are checked by uid)
//                                                    and logs to stderr as well
//
// The configuration defaults to /etc/vandrel/helper.conf; each daemon the
// helper starts reads the same file. The helper holds the daemon port from
// its start (standalone it binds it itself) and hands it to each daemon,
// so that no other program can take it between two daemons. SIGTERM,
// SIGINT and SIGHUP stop it after the commands under way have answered.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/helper_config.h"
#include "common/helper_protocol.h"
#include "helper/helper_log.h"
#include "helper/helper_tool.h"
#include "platform/ipc.h"
#include "platform/loopback_tcp.h"

namespace {

using vandrel::helper::sysLog;
namespace ipc = vandrel::platform::ipc;

// Start-up failures go to stderr too: whoever started the helper by hand
// sees them, and the service manager records them.
int fail(const std::string& message) {
  sysLog("cannot start: " + message);
  std::fprintf(stderr, "com.vandrel.mac.daemon: cannot start: %s\n", message.c_str());
  return 1;
}

constexpr int kSystemdFirstFd = 3;

struct Arguments {
  std::string socketPath;
  std::string configPath{vandrel::helper::kDefaultConfigPath};
};

bool parseArguments(int argc, char** argv, Arguments& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--socket") {
      out.socketPath = argv[++i];
    } else if (arg == "--config") {
      out.configPath = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// The sockets the service manager passed to us, by kind.
struct PassedSockets {
  int unixFd = -1;
  int tcpFd = -1;
};

PassedSockets systemdSockets() {
  PassedSockets passed;
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::to_string(::getpid()) != pid) return passed;
  const int count = std::atoi(fds);
  for (int fd = kSystemdFirstFd; count > 0 && count <= 8 && fd < kSystemdFirstFd + count; ++fd) {
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) continue;
    if (domain == AF_UNIX && passed.unixFd < 0) passed.unixFd = fd;
    if ((domain == AF_INET || domain == AF_INET6) && passed.tcpFd < 0) passed.tcpFd = fd;
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return passed;
}

vandrel::platform::Result<std::unique_ptr<ipc::Server>> makeServer(const Arguments& args,
                                                                   const PassedSockets& passed,
                                                                   ipc::Server::Handlers handlers) {
  if (!args.socketPath.empty())
    return ipc::Server::listenAt(args.socketPath, 0666, std::move(handlers));
  if (passed.unixFd >= 0) return ipc::Server::adopt(passed.unixFd, std::move(handlers));
  return vandrel::platform::Error{"com.vandrel.mac.daemon", 0,
                                  "no socket: pass --socket PATH or start through the socket unit"};
}

// The daemon port's listening socket: the service manager's, or one bound
// here. Nothing (logged) when another program holds the port; each daemon
// start tries again and names the holder.
int daemonPortSocket(const PassedSockets& passed, int port) {
  if (passed.tcpFd >= 0) {
    ::fcntl(passed.tcpFd, F_SETFD, FD_CLOEXEC);
    return passed.tcpFd;
  }
  vandrel::platform::TcpEndpoint end;
  end.family = AF_INET;
  end.address = {127, 0, 0, 1};
  end.port = static_cast<std::uint16_t>(port);
  auto bound = vandrel::platform::listenOn(end);
  if (!bound.ok()) {
    sysLog("not holding the daemon port yet: " + bound.error().message);
    return -1;
  }
  return bound.value().release();
}

}  // namespace

int main(int argc, char** argv) {
  std::fputs(std::string(vandrel::helper::kMainInitText).c_str(), stdout);
  std::fflush(stdout);
  Arguments args;
  if (!parseArguments(argc, argv, args)) {
    std::fprintf(stderr, "usage: com.vandrel.mac.daemon [--socket PATH] [--config PATH]\n");
    return 2;
  }
  // Standalone, or started by something other than systemd (whose journal
  // takes the service's stderr and says so in JOURNAL_STREAM), the log
  // goes to stderr as well: no system logger may listen there.
  vandrel::helper::openSysLog(!args.socketPath.empty() ||
                              std::getenv("JOURNAL_STREAM") == nullptr);

  // Blocked before any thread exists, so that only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto config = vandrel::helper::HelperConfig::load(args.configPath);
  if (!config.ok()) return fail(config.error().message);
  // Made once the socket's path is known; the server starts only after.
  std::unique_ptr<vandrel::helper::HelperTool> tool;
  const PassedSockets passed = systemdSockets();
  // Held before the helper's socket takes a connection: a client that
  // reaches the helper must find the daemon port held already.
  const int daemonPort = daemonPortSocket(passed, config.value().daemonPort);
  auto server = makeServer(
      args, passed, {
                .acceptPeer =
                    [&tool](const ipc::PeerCredentials& peer) { return tool->acceptPeer(peer); },
                .handle =
                    [&tool](const ipc::PeerCredentials& peer, std::string payload) {
                      return tool->handleFrame(peer, std::move(payload));
                    },
                .log = [](std::string_view line) { sysLog(line); },
            });
  if (!server.ok()) return fail(server.error().message);
  vandrel::helper::HelperTool::Options options;
  options.config = config.value();
  options.socketPath = server.value()->path();
  // Absolute: the daemon may not share the helper's working directory.
  std::error_code absoluteError;
  options.daemon.configPath = std::filesystem::absolute(args.configPath, absoluteError).string();
  options.daemon.listenFd = daemonPort;
  tool = std::make_unique<vandrel::helper::HelperTool>(std::move(options));
  // Before the first watch is answered: a daemon a helper before this one
  // left serving is the running connection's.
  tool->adoptRunningDaemon();
  server.value()->start();
  sysLog("serving on " + server.value()->path());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  sysLog("stopping on signal " + std::to_string(signal));
  server.value()->stop();
  return 0;
}
