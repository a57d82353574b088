// The daemon stand-in in a process of its own, for the helper tool tests,
// which copy it to a temporary path named Vandrel-server-daemon (the files
// beside it are named after that copy). Never part of the bundle.
//
// Files beside the executable:
//   Vandrel-server-daemon.port     decimal port to serve on 127.0.0.1 (50051 when absent)
//   Vandrel-server-daemon.exclude  optional: the routes GetExcludeRoute answers, one a line
//   Vandrel-server-daemon.log      appended: "serve <port>" once listening, then one
//                                  line per call with the method name; "clear" for -clear
//   Vandrel-server-daemon.clear-fails  optional: -clear prints it on stderr and exits 1
//   Vandrel-server-daemon.health   read at each SIGUSR1 and reported on the report
//                                  socket: "healthy", or "component REASON" or
//                                  "network REASON" for a failed connection
//
// Usage: Vandrel-server-daemon [--config PATH] [--listen-fd N] [--report-fd N]
// | -clear, as the helper starts the daemon: with --listen-fd it serves the
// connections of the listening socket the helper hands over, unless a port
// file names another port (then it listens there, as a daemon that never
// serves the configured port would); --config is taken and not read.
// SIGTERM, SIGINT and SIGHUP stop it cleanly (exit 0).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/daemon_report.h"
#include "common/helper_link.h"
#include "tests/support/daemon_standin.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultPort = 50051;
constexpr std::string_view kPortFile = "Vandrel-server-daemon.port";
constexpr std::string_view kLogFile = "Vandrel-server-daemon.log";
constexpr std::string_view kExcludeFile = "Vandrel-server-daemon.exclude";
constexpr std::string_view kClearFailsFile = "Vandrel-server-daemon.clear-fails";
constexpr std::string_view kHealthFile = "Vandrel-server-daemon.health";

fs::path ownDirectory() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "Vandrel-server-daemon: cannot find its own path: %s\n",
                 error.message().c_str());
    std::exit(1);
  }
  return self.parent_path();
}

// One write(2) per line on an O_APPEND descriptor: lines from concurrent
// calls, or from a -clear run beside a serving daemon, never interleave.
bool appendLine(const fs::path& log, const std::string& text) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "Vandrel-server-daemon: cannot open %s: %s\n", log.c_str(),
                 std::strerror(errno));
    return false;
  }
  const std::string line = text + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (!written) std::fprintf(stderr, "Vandrel-server-daemon: cannot write %s\n", log.c_str());
  ::close(fd);
  return written;
}

// The non-empty lines of `file`; none when it is absent.
std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The port from the port file: kDefaultPort when the file is absent,
// nothing (after a message) when it holds anything but one port number.
std::optional<int> readPort(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return kDefaultPort;
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  const std::string digits = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  const bool numeric = !digits.empty() && digits.size() <= 5 &&
                       digits.find_first_not_of("0123456789") == std::string::npos;
  const int port = numeric ? std::stoi(digits) : 0;
  if (!in || port < 1 || port > 65535) {
    std::fprintf(stderr, "Vandrel-server-daemon: %s must hold one port number (1-65535)\n",
                 file.c_str());
    return std::nullopt;
  }
  return port;
}

// What the health file says, as the report the daemon sends; nothing for a
// file that says nothing known.
std::optional<std::string> healthPacket(const fs::path& file) {
  std::ifstream in(file);
  std::string word, reason;
  in >> word;
  std::getline(in >> std::ws, reason);
  namespace helper = vandrel::helper;
  if (word == "healthy") return helper::encodeHealthReport(std::nullopt);
  if (word != "component" && word != "network") return std::nullopt;
  return helper::encodeHealthReport(
      helper::ConnectionFailure{word == "network" ? helper::ConnectionFailureCause::Network
                                                  : helper::ConnectionFailureCause::Component,
                                reason});
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = ownDirectory();
  const fs::path log = dir / kLogFile;
  if (argc == 2 && std::string_view(argv[1]) == "-clear") {
    if (!appendLine(log, "clear")) return 1;
    const auto failing = readLines(dir / kClearFailsFile);
    for (const auto& line : failing) std::fprintf(stderr, "%s\n", line.c_str());
    return failing.empty() ? 0 : 1;
  }
  int listenFd = -1;
  int reportFd = -1;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc || (arg != "--config" && arg != "--listen-fd" && arg != "--report-fd")) {
      std::fprintf(stderr,
                   "usage: Vandrel-server-daemon [--config PATH] [--listen-fd N] [--report-fd N] "
                   "| -clear\n");
      return 2;
    }
    if (arg == "--listen-fd") listenFd = std::atoi(argv[i + 1]);
    if (arg == "--report-fd") reportFd = std::atoi(argv[i + 1]);
  }
  // The helper's channel, as the daemon keeps it: it answers the helper's
  // questions and may be taken over by a new helper; no helper for 30 s
  // stops it as SIGTERM does.
  const bool spareKept = reportFd >= 0 && vandrel::helper::HelperLink::reserveSpare();
  vandrel::helper::HelperLink link({.fd = reportFd,
                                    .spareKept = spareKept,
                                    .orphaned = [] { ::kill(::getpid(), SIGTERM); },
                                    .log =
                                        [](std::string_view line) {
                                          std::fprintf(stderr, "Vandrel-server-daemon: %.*s\n",
                                                       static_cast<int>(line.size()), line.data());
                                        }});
  int handedPort = 0;
  if (listenFd >= 0) {
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      handedPort = ntohs(bound.sin_port);
    }
  }
  std::error_code absent;
  auto port = handedPort != 0 && !fs::exists(dir / kPortFile, absent) ? std::optional<int>(handedPort)
                                                                      : readPort(dir / kPortFile);
  if (!port) return 2;
  if (*port == handedPort) {
    port = 0;  // the stand-in's own server listens on a free port nobody uses
  } else {
    listenFd = -1;
  }

  // Blocked before gRPC makes its threads, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGUSR1);  // not a stop: report the health file
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vandrel::test_support::DaemonStandin::Options options;
  options.port = *port;
  options.onCall = [log](const vandrel::test_support::DaemonCall& call) {
    appendLine(log, call.method);
  };
  vandrel::test_support::DaemonStandin daemon(std::move(options));
  link.start();
  daemon.setExcludeRoutes(readLines(dir / kExcludeFile));
  if (auto started = daemon.start(); !started) {
    std::fprintf(stderr, "Vandrel-server-daemon: %s\n", started.error().message.c_str());
    return 1;
  }
  int wake[2] = {-1, -1};
  std::thread acceptor;
  if (listenFd >= 0) {
    appendLine(log, "serve " + std::to_string(handedPort));
    if (::pipe2(wake, O_CLOEXEC) != 0) return 1;
    acceptor = std::thread([&] {
      for (;;) {
        pollfd ready[2] = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
        if (ready[0].revents != 0) return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) daemon.adoptConnection(fd);
      }
    });
  } else {
    appendLine(log, "serve " + std::to_string(daemon.port()));
  }

  int signal = 0;
  while (sigwait(&stopSignals, &signal) == 0 && signal == SIGUSR1) {
    const auto packet = healthPacket(dir / kHealthFile);
    if (reportFd >= 0 && packet) {
      link.report(*packet);
      appendLine(log, "reported " + std::string(1, packet->front()));
    }
  }
  if (acceptor.joinable()) {
    const char byte = 1;
    (void)::write(wake[1], &byte, 1);
    acceptor.join();
  }
  daemon.stop();
  return 0;
}
