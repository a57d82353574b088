/*
 * Starts, stops and checks the daemon on the helper's behalf. runServer() kills every running
 * daemon, runs "-clear" when the system may still hold a killed daemon's changes, holds the
 * endpoints and the control port, and starts a new daemon with the listening socket and a report
 * socket passed in, then waits until it takes connections. adoptServing() instead takes over a
 * daemon a previous helper started, duplicating its listening socket and spare channel through a
 * pidfd. putBack_ records whether a successful "-clear" has run since the last daemon, so a
 * restart can skip a second one, and started_ keeps the newest daemon until takeStarted() hands it
 * on. Processes are matched by executable file identity, uid and start time, so a pid taken by
 * another process is not mistaken for the daemon.
 */
#include "helper/daemon_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/daemon_report.h"
#include "common/helper_text.h"
#include "helper/daemon_process.h"
#include "helper/helper_log.h"
#include "platform/loopback_tcp.h"
#include "platform/loopback_udp.h"
#include "platform/utf8.h"

namespace vandrel::helper {
namespace {

using namespace std::chrono_literals;

// The pause between checks while waiting for a killed daemon to go, a new one to listen, or a
// spare channel to appear.
constexpr auto kPollInterval = 20ms;
// How long the working test waits for the daemon to take its connection.
constexpr auto kWorkingTestTimeout = 1s;
// Each try of a daemon that has just started.
constexpr auto kStartProbeTimeout = 200ms;
// Each section of the debug text stops growing here, so the reply always
// fits in one frame.
constexpr std::size_t kMaxDebugSection = 64 * 1024;

// For example exit(1) gives "exit status 1", and SIGKILL gives "killed by signal 9".
std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Signals `pid` only if it is still the process that started at
// `startTime`: a pidfd pins the process, so a reused pid is never hit.
bool killPinned(pid_t pid, std::uint64_t startTime, const std::function<bool()>& stillTarget) {
  // The pidfd is opened before the stat is read: if the pid already belonged to another process by
  // then, its start time differs and nothing is sent.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A process that is gone already cannot be pinned, so nothing is sent.
  if (pidfd < 0) return false;
  const auto stat = platform::proc::readStat(pid);
  bool sent = false;
  // stillTarget is asked only once the process is pinned, so its answer holds for the process that
  // would receive the signal.
  if (stat && stat->startTime == startTime && stillTarget()) {
    sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  }
  ::close(pidfd);
  return sent;
}

void appendCapped(std::string& section, const std::string& line) {
  // A line that would push the section past its cap is dropped whole rather than cut, so the
  // section never ends in half a line; the +1 is the newline. With 65,530 bytes already in, a
  // 10-byte line gives 65,541 and is skipped, while a later 2-byte line still fits.
  if (section.size() + line.size() + 1 > kMaxDebugSection) return;
  section += line;
  section += '\n';
}

// Another user's command line or file name as one field of one line:
// control bytes show as '?', so no line of the debug text can be forged.
std::string oneLineField(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so multibyte UTF-8 text survives.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

// The last line the daemon printed, without the system log's
// "NAME[PID]: " that its copy on stderr starts with.
std::string lastLine(std::string_view output) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  // When there is no newline, rfind gives npos and npos + 1 wraps to 0, so a single line is taken
  // whole; "NAME[42]: bad config\n" becomes "bad config".
  std::string_view line = output.substr(output.rfind('\n') + 1);
  const std::string prefix = std::string(kDaemonName) + "[";
  if (line.rfind(prefix, 0) == 0) {
    const auto end = line.find("]: ");
    if (end != std::string_view::npos) line.remove_prefix(end + 3);
  }
  return std::string(line);
}

// Each byte goes through unsigned char so that tolower never sees a negative value.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

DaemonControl::DaemonControl(Options options)
    : options_(std::move(options)), listener_(options_.listenFd) {}

// A listener passed in at start, or held from an earlier call, is kept as it is.
platform::Result<void> DaemonControl::holdPort() {
  if (listener_) return platform::success();
  platform::TcpEndpoint end;
  end.family = AF_INET;
  end.address = {127, 0, 0, 1};
  end.port = static_cast<std::uint16_t>(options_.port);
  auto bound = platform::listenOn(end);
  // The error names the processes listening on the port when there are any, since another program
  // on the port is the likely cause.
  if (!bound) {
    const std::string holders = describeListeners();
    return platform::Error{bound.error().domain, bound.error().code,
                           holders.empty() ? bound.error().message
                                           : "port " + std::to_string(options_.port) +
                                                 " is held by " + holders};
  }
  // Kept for the helper's lifetime and handed to each daemon it starts, so the port stays taken
  // between two daemons.
  listener_ = std::move(bound).value();
  sysLog("holding port " + std::to_string(options_.port) + " for the daemon");
  return platform::success();
}

void DaemonControl::holdEndpoints() {
  // An unknown children's account leaves the two SOCKS endpoints unheld below, while the other two
  // are still held.
  const auto children = platform::accountUid(options_.childrenUser);
  struct Wanted {
    int protocol;
    int port;
    std::optional<uid_t> owner;
  };
  // ss-local's UDP relay shares the SOCKS5 port: held the same way.
  const Wanted wanted[] = {{IPPROTO_TCP, kHttpProxyPort, ::geteuid()},
                           {IPPROTO_TCP, kPacServerPort, ::geteuid()},
                           {IPPROTO_TCP, kSocksPort, children},
                           {IPPROTO_UDP, kSocksPort, children}};
  for (const auto& [protocol, port, owner] : wanted) {
    const bool udp = protocol == IPPROTO_UDP;
    const std::string name = "port " + std::to_string(port) + (udp ? "/udp" : "");
    // Holds persist across calls, so a later runServer() retries only the ones that failed before.
    if (endpointHolds_.count({protocol, port})) continue;
    if (!owner) {
      sysLog("not holding " + name + ": the children's account \"" + options_.childrenUser +
             "\" is unknown");
      continue;
    }
    platform::TcpEndpoint end;
    end.family = AF_INET;
    end.address = {127, 0, 0, 1};
    end.port = static_cast<std::uint16_t>(port);
    auto held = udp ? platform::holdUdpEndpoint(end, *owner) : platform::holdEndpoint(end, *owner);
    // A failed hold is logged together with whoever holds the port, and the daemon is still
    // started.
    if (!held) {
      const std::string others =
          udp ? platform::udpHoldersOf(end.port, *owner) : platform::listenersOf(end.port);
      sysLog(held.error().message + (others.empty() ? "" : " (" + others + " holds it)"));
      continue;
    }
    endpointHolds_.emplace(std::make_pair(protocol, port), std::move(held).value());
    sysLog("holding " + end.text() + (udp ? "/udp" : "") + " for uid " + std::to_string(*owner));
  }
}

bool DaemonControl::acceptsConnections(platform::Duration timeout) const {
  platform::TcpEndpoint end;
  end.family = AF_INET;
  end.address = {127, 0, 0, 1};
  end.port = static_cast<std::uint16_t>(options_.port);
  // Only a connection to the helper's own uid counts, so another user's program listening on the
  // port does not pass.
  return platform::connectToOwner(
             end, ::geteuid(), std::chrono::duration_cast<std::chrono::milliseconds>(timeout))
      .ok();
}

std::optional<platform::proc::FileIdentity> DaemonControl::currentIdentity() const {
  struct stat st {};
  // lstat() does not follow links, so a symlink at the daemon path gives no identity; device and
  // inode change when the file is replaced.
  if (::lstat(options_.daemonPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return platform::proc::FileIdentity{st.st_dev, st.st_ino};
}

bool DaemonControl::runsDaemon(pid_t pid,
                               const std::optional<platform::proc::FileIdentity>& current) const {
  const auto identity = platform::proc::executableIdentity(pid);
  if (!identity) return false;
  // Otherwise it matches a process whose executable was deleted from the daemon path, such as a
  // daemon still running after its file was replaced.
  if (current && *identity == *current) return true;
  return platform::proc::executableDeleted(pid) &&
         platform::proc::executableLink(pid) == options_.daemonPath + " (deleted)";
}

bool DaemonControl::servesAsDaemon(pid_t holder, const platform::proc::FileIdentity& identity) {
  // The port holder must run the same executable file and as the helper's uid.
  return platform::proc::executableIdentity(holder) == identity &&
         platform::proc::processUid(holder) == ::geteuid();
}

std::string DaemonControl::describeListeners() const {
  std::string text;
  for (const pid_t pid :
       platform::proc::socketHolders(platform::proc::listeningSocketInodes(options_.port))) {
    if (!text.empty()) text += ", ";
    const auto uid = platform::proc::processUid(pid);
    // Gives, for example, "pid 42 (/usr/bin/x, uid 0)", with further holders joined by ", ".
    text += "pid " + std::to_string(pid) + " (" + printable(platform::proc::executableLink(pid)) +
            ", uid " + (uid ? std::to_string(*uid) : "?") + ")";
  }
  return text;
}

std::optional<std::string> DaemonControl::isGoServerWorking() {
  const auto current = currentIdentity();
  const auto holders =
      platform::proc::socketHolders(platform::proc::listeningSocketInodes(options_.port));
  // Holding the port is not serving it: the daemon must also take a
  // connection (the helper itself holds the port between two daemons).
  const bool working = current &&
                       std::any_of(holders.begin(), holders.end(),
                                   [&](pid_t pid) { return servesAsDaemon(pid, *current); }) &&
                       acceptsConnections(kWorkingTestTimeout);
  // Stays nullopt when the daemon works; otherwise "None" when nothing listens on the port, or
  // else a description of who holds it.
  std::optional<std::string> output;
  if (!working) {
    output = holders.empty()
                 ? "None"
                 : "port " + std::to_string(options_.port) + " is held by " + describeListeners() +
                       ", not by " + options_.daemonPath + " as uid " +
                       std::to_string(::geteuid());
  }
  sysLog("working test on port " + std::to_string(options_.port) + ": " +
         (working ? "listening" : *output));
  sysLog(working ? kGoServerWorking : kGoServerNotWorking);
  return output;
}

void DaemonControl::runKillCMD() {
  const auto current = currentIdentity();
  struct Target {
    pid_t pid;
    std::uint64_t startTime;
  };
  std::vector<Target> killed;
  for (const pid_t pid : platform::proc::listPids()) {
    // The helper never kills itself, even if it runs the same executable file.
    if (pid == ::getpid() || !runsDaemon(pid, current)) continue;
    const auto stat = platform::proc::readStat(pid);
    // A zombie has already ended, so there is nothing to signal.
    if (!stat || stat->state == 'Z') continue;
    if (killPinned(pid, stat->startTime, [&] { return runsDaemon(pid, current); })) {
      sysLog("kill daemon pid " + std::to_string(pid));
      killed.push_back({pid, stat->startTime});
      // A killed daemon may have left routes or its interface behind, so the next runServer() runs
      // "-clear".
      putBack_ = false;
    }
  }
  // Wait until they are gone with all their threads: a new daemon must not
  // find the port taken by a dying one's last thread.
  const auto deadline = std::chrono::steady_clock::now() + options_.killTimeout;
  // All killed daemons share one deadline, so the whole wait lasts at most killTimeout.
  for (const auto& target : killed) {
    while (!platform::proc::hasExited(target.pid, target.startTime) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
    // Only logged: runServer() still goes on and starts a new daemon.
    if (!platform::proc::hasExited(target.pid, target.startTime)) {
      sysLog("daemon pid " + std::to_string(target.pid) + " still runs after SIGKILL");
    }
  }
}

std::optional<std::string> DaemonControl::runClearCMD() {
  auto executable = DaemonExecutable::open(options_.daemonPath);
  if (!executable.ok()) {
    const std::string failure = "-clear not run: " + executable.error().message;
    sysLog(failure);
    return failure;
  }
  // The clear is a run of the daemon executable itself, bounded by clearTimeout.
  auto ran = runAndWait(executable.value(), {options_.daemonPath, "-clear"}, options_.clearTimeout);
  std::optional<std::string> failure;
  if (!ran.ok()) {
    failure = "-clear failed: " + ran.error().message;
  } else if (ran.value().waitStatus != 0) {
    failure = "-clear failed (" + describeStatus(ran.value().waitStatus) + ")";
    // The daemon's last printed line usually gives the reason, and is shortened to 1024 bytes for
    // the log.
    if (const std::string last = lastLine(ran.value().output); !last.empty()) {
      *failure += ": " + printable(last, 1024);
    }
  }
  sysLog("run command: " + options_.daemonPath + " -clear: " +
         (failure ? *failure : describeStatus(ran.value().waitStatus)));
  // Only a successful clear lets the next runServer() skip its own.
  putBack_ = !failure;
  return failure;
}

std::optional<std::string> DaemonControl::waitUntilListening(
    pid_t pid, const platform::proc::FileIdentity& identity) {
  const auto deadline = std::chrono::steady_clock::now() + options_.listenTimeout;
  for (;;) {
    // An exited daemon is reported with its status and with whoever holds the port, the most
    // likely reason it could not listen.
    if (const auto status = takeExitStatus(pid)) {
      const std::string holders = describeListeners();
      return "the daemon exited at once (" + describeStatus(*status) + ")" +
             (holders.empty()
                  ? ""
                  : "; port " + std::to_string(options_.port) + " is held by " + holders);
    }
    // The identity is that of the file actually opened and run, so a file replaced at the daemon
    // path meanwhile does not count as the started daemon.
    for (const pid_t holder :
         platform::proc::socketHolders(platform::proc::listeningSocketInodes(options_.port))) {
      if (servesAsDaemon(holder, identity) && acceptsConnections(kStartProbeTimeout)) {
        return std::nullopt;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // On a timeout the daemon is killed by its current start time; the pid is the helper's own child
  // here, so no further check is asked for.
  if (const auto stat = platform::proc::readStat(pid)) {
    killPinned(pid, stat->startTime, [] { return true; });
  }
  // Milliseconds, in spite of the variable's name.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.listenTimeout);
  return "the daemon did not listen on port " + std::to_string(options_.port) + " within " +
         std::to_string(seconds.count()) + " ms and was stopped";
}

std::optional<std::string> DaemonControl::runServer(std::optional<std::string>* clearFailure,
                                                    bool clearAnyway) {
  // A daemon started before is no longer offered through takeStarted().
  started_.reset();
  runKillCMD();
  // Each clear is a run of the daemon executable: on a busy machine a
  // second one in a row adds seconds to the restart the application waits
  // for after its daemon died.
  std::optional<std::string> cleared;
  // putBack_ is true only after a successful clear with no daemon since, so two clears in a row
  // are skipped unless the caller asks for one.
  if (clearAnyway || !putBack_) cleared = runClearCMD();
  // The caller's failure text is nullopt when no clear ran.
  if (clearFailure) *clearFailure = std::move(cleared);
  holdEndpoints();
  // The daemon reports on one end, the helper reads the other; packets, so
  // each report arrives whole.
  int reports[2] = {-1, -1};
  auto executable = DaemonExecutable::open(options_.daemonPath);
  std::optional<std::string> failure;
  if (!executable.ok()) {
    failure = "run service failed: " + executable.error().message;
  } else if (auto held = holdPort(); !held.ok()) {
    failure = "run service failed: " + held.error().message;
  } else if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reports) != 0) {
    failure =
        std::string("run service failed: cannot make the report socket: ") + std::strerror(errno);
  } else {
    platform::UniqueFd ours(reports[0]), theirs(reports[1]);
    // The listener and the report end are passed in that order; the static_assert below ties
    // kReportFd to the slot after kPassedFd.
    auto started = startDetached(
        executable.value(),
        {options_.daemonPath, "--config", options_.configPath, "--listen-fd",
         std::to_string(kPassedFd), std::string(kReportFdFlag), std::to_string(kReportFd)},
        {listener_.get(), theirs.get()});
    if (!started.ok()) {
      failure = "run service failed: " + started.error().message;
    } else {
      const pid_t pid = started.value().pid;
      // From the start of the process on, a daemon may have made changes, so the next start clears
      // even if this one fails to listen.
      putBack_ = false;
      sysLog("started daemon pid " + std::to_string(pid));
      failure = waitUntilListening(pid, executable.value().identity());
      // `theirs` closes when this branch ends, leaving the daemon's copy as the only one.
      if (!failure) started_ = Started{pid, std::move(started.value().pidfd), std::move(ours)};
    }
  }
  if (failure) sysLog(*failure);
  return failure;
}

static_assert(kReportFd == kPassedFd + 1, "the report socket is handed on after the port");

namespace {

// How long a daemon whose helper has just ended may take to notice and
// keep its spare channel, and to answer a new helper on it.
constexpr auto kSpareWait = 2s;

platform::UniqueFd takeDescriptor(int pidfd, int fd) {
  // Duplicates the daemon's descriptor into this process; on failure the handle is empty and errno
  // says why.
  return platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)));
}

bool isPacketChannel(int fd) {
  int domain = 0, type = 0;
  socklen_t length = sizeof(int);
  // The spare channel must be a Unix packet socket; any other descriptor in that slot is refused.
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX &&
         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

// The daemon's spare channel, taken over: the daemon has been told and has
// answered with where its connection stands (left unread, for the watch).
// Why not, otherwise.
platform::Result<platform::UniqueFd> takeSpareChannel(int pidfd) {
  const auto deadline = std::chrono::steady_clock::now() + kSpareWait;
  platform::UniqueFd channel;
  while (!channel) {
    platform::UniqueFd spare = takeDescriptor(pidfd, kAdoptFd);
    // errno is saved at once, before the checks below can change it.
    const int error = errno;
    // The slot may be empty, or still hold something else, while a daemon whose helper has just
    // ended gets ready, so it is tried again until the deadline.
    if (spare && isPacketChannel(spare.get())) {
      channel = std::move(spare);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return platform::Error{
          "vandrel.helper", error,
          spare ? "it keeps no spare channel"
                : std::string("its spare channel cannot be taken: ") + std::strerror(error)};
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  // The answer may take what remains of kSpareWait plus half a second; a negative remainder is
  // clamped to 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd ready{channel.get(), POLLIN, 0};
  if (::send(channel.get(), kAdoptPacket.data(), kAdoptPacket.size(), MSG_NOSIGNAL) < 0 ||
      ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 500)) <= 0 ||
      !(ready.revents & POLLIN)) {
    return platform::Error{"vandrel.helper", ETIMEDOUT, "it did not answer on its spare channel"};
  }
  return channel;
}

}  // namespace

bool DaemonControl::takeListener(int pidfd, pid_t pid) {
  const auto listening = platform::proc::listeningSocketInodes(options_.port);
  for (const auto& file : platform::proc::openFiles(pid)) {
    const std::string prefix = "socket:[";
    // Open files in /proc read as "socket:[INODE]" for sockets.
    if (file.target.rfind(prefix, 0) != 0) continue;
    const auto inode = std::strtoull(file.target.c_str() + prefix.size(), nullptr, 10);
    // Only sockets listening on the control port are duplicated and tested.
    if (!listening.count(inode)) continue;
    platform::UniqueFd taken = takeDescriptor(pidfd, file.fd);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    int accepting = 0;
    socklen_t size = sizeof(accepting);
    if (taken && ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
        bound.sin_family == AF_INET && bound.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
        ntohs(bound.sin_port) == options_.port &&
        ::getsockopt(taken.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting) {
      ::fcntl(taken.get(), F_SETFD, FD_CLOEXEC);
      listener_ = std::move(taken);
      return true;
    }
  }
  return false;
}

std::optional<DaemonControl::Started> DaemonControl::adoptServing() {
  const auto identity = currentIdentity();
  // Without a regular file at the daemon path no process can match, so nothing is taken over.
  if (!identity) return std::nullopt;
  for (const pid_t pid :
       platform::proc::socketHolders(platform::proc::listeningSocketInodes(options_.port))) {
    if (pid == ::getpid() || !servesAsDaemon(pid, *identity)) continue;
    const auto before = platform::proc::readStat(pid);
    platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The stat is read before and after the open: equal start times show the pid kept its process
    // across the open.
    const auto after = platform::proc::readStat(pid);
    // The pidfd names the process that started then, not one that took
    // the pid since.
    if (!pidfd || !before || !after || before->startTime != after->startTime ||
        !servesAsDaemon(pid, *identity)) {
      continue;
    }
    const std::string who = "the daemon pid " + std::to_string(pid);
    // A listener already held is kept; failing to take one ends the takeover outright, without
    // trying other holders.
    if (!listener_ && !takeListener(pidfd.get(), pid)) {
      sysLog("not taking over " + who + ": its port cannot be held again");
      return std::nullopt;
    }
    auto channel = takeSpareChannel(pidfd.get());
    if (!channel) {
      sysLog("not taking over " + who + ": " + channel.error().message);
      return std::nullopt;
    }
    if (!acceptsConnections(kWorkingTestTimeout)) {
      sysLog("not taking over " + who + ": it takes no connection on port " +
             std::to_string(options_.port));
      return std::nullopt;
    }
    sysLog("took over " + who + ", which a helper before this one started");
    // The adopted daemon runs now, so its changes may need a "-clear" later.
    putBack_ = false;
    return Started{pid, std::move(pidfd), std::move(channel).value()};
  }
  return std::nullopt;
}

std::optional<DaemonControl::Started> DaemonControl::takeStarted() {
  // The started daemon is handed on once; a second call gets nullopt.
  return std::exchange(started_, std::nullopt);
}

std::string DaemonControl::debugInfo() {
  // The keyword and each command line are compared in lower case, so the search ignores case.
  const std::string keyword = lower(std::string(kAppSearchKeyword));
  const auto current = currentIdentity();
  std::string processes, files;
  for (const pid_t pid : platform::proc::listPids()) {
    const std::string command = oneLineField(platform::proc::commandLine(pid));
    const auto stat = platform::proc::readStat(pid);
    // Each line reads "UID PID PPID COMMAND", with "?" for an unknown uid.
    if (stat && lower(command).find(keyword) != std::string::npos) {
      const auto uid = platform::proc::processUid(pid);
      appendCapped(processes, (uid ? std::to_string(*uid) : "?") + " " + std::to_string(pid) + " " +
                                  std::to_string(stat->ppid) + " " + command);
    }
    // Lists each open file of a daemon process as "COMM PID FD TARGET".
    if (stat && runsDaemon(pid, current)) {
      for (const auto& file : platform::proc::openFiles(pid)) {
        appendCapped(files, oneLineField(stat->comm) + " " + std::to_string(pid) + " " +
                                std::to_string(file.fd) + " " + oneLineField(file.target));
      }
    }
  }
  // Drops the newline after the last line of each section.
  if (!processes.empty()) processes.pop_back();
  if (!files.empty()) files.pop_back();
  return std::string(kDebugInfoHead) + outputOrNone(platform::toValidUtf8(processes)) +
         std::string(kDebugInfoSeparator) + outputOrNone(platform::toValidUtf8(files)) + "\n";
}

}  // namespace vandrel::helper
