// Vandrel-server-daemon: the tunnelling daemon. The helper starts it as
// root; it serves accel.Accel on 127.0.0.1 at the port of the helper's
// configuration (50051) to root and the users listed there.
//
//   Vandrel-server-daemon [--config PATH] [--listen-fd N] [--report-fd N]
//                                  serve until SIGTERM, SIGINT or SIGHUP
//   Vandrel-server-daemon -clear   undo what an earlier daemon left (exit 0)
//
// --config names the configuration the helper itself was started with
// (/etc/vandrel/helper.conf when absent). --listen-fd is the listening
// socket of the daemon's port that the helper holds and hands to each
// daemon it starts, so that no other program can take the port between
// two daemons; without it the daemon binds the port itself. --report-fd
// is the packet socket on which the daemon tells the helper, which started
// it, each change of the running connection's health (common/daemon_report.h).
//
// Its log goes to the system log and to /run/vandrel/Vandrel-server-daemon.log.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/daemon_report.h"
#include "common/helper_config.h"
#include "common/helper_link.h"
#include "common/helper_protocol.h"
#include "daemon/accel_daemon.h"
#include "daemon/accel_server.h"
#include "daemon/clear.h"
#include "daemon/daemon_log.h"
#include "daemon/relay_main.h"
#include "daemon/resolver.h"
#include "daemon/state_files.h"
#include "platform/process.h"

namespace {

namespace daemon = vandrel::daemon;
namespace helper = vandrel::helper;

void log(std::string_view line) { daemon::daemonLog(line); }

struct Arguments {
  bool clear = false;
  std::string configPath{helper::kDefaultConfigPath};
  int listenFd = -1;
  int reportFd = -1;
  bool spareKept = false;  // for a new helper, should this one end
};

bool parseFd(std::string_view value, int& out) {
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return ec == std::errc() && end == value.data() + value.size() && out >= 3;
}

bool parseArguments(int argc, char** argv, Arguments& out) {
  if (argc == 2 && std::string_view(argv[1]) == "-clear") {
    out.clear = true;
    return true;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    if (arg == "--config" && !value.empty()) {
      out.configPath = std::string(value);
    } else if (arg == "--listen-fd") {
      if (!parseFd(value, out.listenFd)) return false;
    } else if (arg == helper::kReportFdFlag) {
      if (!parseFd(value, out.reportFd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The door closes refused connections at once, but a daemon at a
// service's usual soft limit (1024) would still run out of descriptors
// long before the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) log("cannot raise the open-file limit");
}

// The helper's configuration decides who is served, on which port, and
// which account the children run as. It is root's own file; without a
// usable one only root is served and no child starts.
vandrel::platform::Result<helper::HelperConfig> helperConfig(const Arguments& args) {
  auto config = helper::HelperConfig::load(args.configPath);
  if (!config) log("serving root only, starting no children: " + config.error().message);
  return config;
}

daemon::AccelServer::Options serverOptions(
    const vandrel::platform::Result<helper::HelperConfig>& config, const Arguments& args) {
  daemon::AccelServer::Options options;
  options.port = helper::kDefaultDaemonPort;
  options.listenFd = args.listenFd;
  if (!config) return options;
  options.port = config.value().daemonPort;
  options.allowedUids = config.value().allowedUids;
  return options;
}

// Each change of the connection's health, to the helper: one packet, never
// waiting (the helper reads at once; a report it cannot take is logged).
daemon::ConnectionHealth::Report healthReporter(helper::HelperLink& link) {
  return [&link](const std::optional<daemon::Failure>& change) {
    std::optional<helper::ConnectionFailure> failure;
    if (change) {
      failure = helper::ConnectionFailure{change->cause == daemon::FailureCause::Network
                                              ? helper::ConnectionFailureCause::Network
                                              : helper::ConnectionFailureCause::Component,
                                          change->reason};
    }
    link.report(helper::encodeHealthReport(failure));
  };
}

std::string ownExecutable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

int serve(const Arguments& args) {
  // Blocked before any thread exists, so that only sigwait takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, sig);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  vandrel::platform::ignoreSigpipe();
  raiseOpenFileLimit();

  // Without its helper nothing would put back what the daemon set, or tell
  // the application that the connection is gone: a daemon no new helper
  // takes over in time ends as a stop does.
  helper::HelperLink link({.fd = args.reportFd,
                           .spareKept = args.spareKept,
                           .orphaned = [] { ::kill(::getpid(), SIGTERM); },
                           .log = log});
  link.start();
  const auto config = helperConfig(args);
  daemon::AccelDaemon::Options options;
  options.selfExecutable = ownExecutable();
  if (config) options.childrenUser = config.value().childrenUser;
  options.healthReport = healthReporter(link);
  daemon::AccelDaemon accel(options, log);
  auto server = daemon::AccelServer::start(serverOptions(config, args), accel, log);
  if (!server) {
    log("cannot serve: " + server.error().message);
    return 1;
  }
  log("serving accel.Accel on port " + std::to_string(server.value()->port()));
  int signal = 0;
  sigwait(&stopSignals, &signal);
  log("stopping on signal " + std::to_string(signal));
  server.value()->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == daemon::kRelayFlag) {
    return daemon::relayMain(argc, argv);
  }
  if (argc >= 2 && std::string_view(argv[1]) == daemon::kResolveFlag) {
    return daemon::resolveMain(argc, argv);
  }
  Arguments args;
  if (!parseArguments(argc, argv, args)) {
    std::fprintf(stderr, "usage: %s [--config PATH] [--listen-fd N] [--report-fd N] | -clear\n",
                 std::string(helper::kDaemonName).c_str());
    return 2;
  }
  if (args.reportFd >= 0) args.spareKept = helper::HelperLink::reserveSpare();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s: must run as root\n", std::string(helper::kDaemonName).c_str());
    return 1;
  }
  const daemon::StateFiles state;
  if (auto prepared = state.prepare(); !prepared) {
    std::fprintf(stderr, "%s: %s\n", std::string(helper::kDaemonName).c_str(),
                 prepared.error().message.c_str());
    return 1;
  }
  daemon::openDaemonLog(state.path(daemon::kLogCopyName), true);
  if (args.clear) return daemon::runClear(state, log);
  return serve(args);
}
