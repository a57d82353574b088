// What the helper's systemd socket unit does on an installed system, for a
// world without systemd: scripts/run's sandbox and the tests.
//
//   vandrel-socket-unit --unix PATH --tcp ADDRESS:PORT -- PROGRAM [ARGUMENTS...]
//
// Listens at the Unix socket PATH (mode 0666: anyone may connect, the
// helper decides whom it serves) and on ADDRESS:PORT (the daemon's port,
// held from now on), and starts PROGRAM at the first connection to either,
// with the two listening sockets as descriptors 3 and 4 (LISTEN_FDS=2,
// LISTEN_PID its pid), as systemd starts a service of a socket unit with
// Accept=no. While PROGRAM runs the sockets are its alone; once it has
// ended, however it ended, the next connection starts it again, and a
// connection made meanwhile waits in the socket's queue for it. Five starts
// within 10 s and it gives up, as systemd's start limit does: it removes
// the socket file and ends with status 1. SIGTERM, SIGINT or SIGHUP stop
// PROGRAM (SIGTERM, SIGKILL 10 s later), remove the socket file and end it
// with status 0. What it does goes to standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/loopback_tcp.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vandrel::platform::UniqueFd;

constexpr int kStartLimit = 5;
constexpr auto kStartLimitInterval = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(10);

void say(const std::string& text) {
  std::fprintf(stderr, "vandrel-socket-unit: %s\n", text.c_str());
}

int usage() {
  std::fprintf(stderr,
               "usage: vandrel-socket-unit --unix PATH --tcp ADDRESS:PORT -- PROGRAM "
               "[ARGUMENTS...]\n");
  return 2;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A listening socket at `path`, mode 0666; a stale socket file there is
// replaced, anything else refused. The socket is made under a name of its
// own and renamed to `path` once it listens: whoever sees the file can
// connect (between a bind and its listen a connection is refused).
UniqueFd listenAtPath(const std::string& path) {
  const std::string made = path + "." + std::to_string(::getpid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || made.size() >= sizeof(address.sun_path)) {
    say("the socket path \"" + path + "\" does not fit a socket address");
    return UniqueFd();
  }
  std::memcpy(address.sun_path, made.c_str(), made.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    say("\"" + path + "\" is there and is not a socket");
    return UniqueFd();
  }
  ::unlink(made.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Made with its mode: no moment in which only root could connect.
  const mode_t previous = ::umask(0111);
  const bool bound = fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                  sizeof(address)) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd.get(), SOMAXCONN) != 0 || ::rename(made.c_str(), path.c_str()) != 0) {
    say(errnoText("cannot listen at \"" + path + "\""));
    ::unlink(made.c_str());
    return UniqueFd();
  }
  return fd;
}

std::string howItEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended (wait status " + std::to_string(status) + ")";
}

class SocketUnit {
 public:
  SocketUnit(std::string path, UniqueFd unixSocket, UniqueFd tcpSocket,
             std::vector<std::string> command)
      : path_(std::move(path)),
        unix_(std::move(unixSocket)),
        tcp_(std::move(tcpSocket)),
        command_(std::move(command)) {}

  // Until a stop signal (0) or the start limit (1).
  int run(int signals) {
    for (;;) {
      pollfd watched[3] = {{signals, POLLIN, 0}, {unix_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      // While the program runs, its connections are its own.
      const nfds_t count = child_ > 0 ? 1 : 3;
      if (::poll(watched, count, -1) < 0) {
        if (errno == EINTR) continue;
        say(errnoText("cannot wait"));
        return stop(1);
      }
      if (watched[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof(info)) != sizeof(info)) continue;
        if (info.ssi_signo == SIGCHLD) {
          reap();
          continue;
        }
        say("stopping on signal " + std::to_string(info.ssi_signo));
        return stop(0);
      }
      if (child_ < 0 && ((watched[1].revents | watched[2].revents) & (POLLIN | POLLERR))) {
        if (!mayStart()) {
          say("started " + std::to_string(kStartLimit) + " times within " +
              std::to_string(kStartLimitInterval.count()) + " s; giving up");
          return stop(1);
        }
        start();
      }
    }
  }

 private:
  bool mayStart() {
    const auto now = Clock::now();
    while (!starts_.empty() && now - starts_.front() >= kStartLimitInterval) starts_.pop_front();
    if (starts_.size() >= static_cast<std::size_t>(kStartLimit)) return false;
    starts_.push_back(now);
    return true;
  }

  void start() {
    // Everything the child needs is made before the fork: it only copies
    // descriptors, writes its pid and executes.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      if (std::string_view(*entry).substr(0, 7) != "LISTEN_") environment.emplace_back(*entry);
    }
    environment.emplace_back("LISTEN_FDS=2");
    char pidEntry[32] = "LISTEN_PID=";
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(pidEntry);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& word : command_) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
      say(errnoText("cannot start " + command_.front()));
      return;
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Out of the way of 3 and 4 first, whichever numbers they have now.
      const int unixCopy = ::fcntl(unix_.get(), F_DUPFD, 10);
      const int tcpCopy = ::fcntl(tcp_.get(), F_DUPFD, 10);
      if (unixCopy < 0 || tcpCopy < 0 || ::dup2(unixCopy, 3) != 3 || ::dup2(tcpCopy, 4) != 4) {
        ::_exit(126);
      }
      ::close(unixCopy);
      ::close(tcpCopy);
      pid_t value = ::getpid();
      char digits[16];
      int n = 0;
      do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value > 0);
      std::size_t at = std::strlen(pidEntry);
      while (n > 0) pidEntry[at++] = digits[--n];
      pidEntry[at] = '\0';
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    child_ = pid;
    say("a connection came: started " + command_.front() + " (pid " + std::to_string(pid) + ")");
  }

  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != child_) continue;
      say(command_.front() + " (pid " + std::to_string(pid) + ") " + howItEnded(status));
      child_ = -1;
    }
  }

  int stop(int status) {
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      const auto deadline = Clock::now() + kStopTimeout;
      while (child_ > 0 && Clock::now() < deadline) {
        reap();
        if (child_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (child_ > 0) {
        say(command_.front() + " did not stop within 10 s: killing it");
        ::kill(child_, SIGKILL);
        int ignored = 0;
        ::waitpid(child_, &ignored, 0);
      }
    }
    ::unlink(path_.c_str());
    return status;
  }

  std::string path_;
  UniqueFd unix_;
  UniqueFd tcp_;
  std::vector<std::string> command_;
  pid_t child_ = -1;
  std::deque<Clock::time_point> starts_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::string tcp;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--unix") {
      path = argv[++i];
    } else if (arg == "--tcp") {
      tcp = argv[++i];
    } else {
      return usage();
    }
  }
  const auto endpoint = vandrel::platform::parseTcpEndpoint(tcp);
  if (path.empty() || !endpoint || command.empty()) return usage();

  // Taken by the signal descriptor only; the program starts without them
  // blocked.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC));
  if (!signals) {
    say(errnoText("cannot take signals"));
    return 1;
  }
  UniqueFd unixSocket = listenAtPath(path);
  if (!unixSocket) return 1;
  auto tcpSocket = vandrel::platform::listenOn(*endpoint);
  if (!tcpSocket.ok()) {
    say("cannot listen on " + tcp + ": " + tcpSocket.error().message);
    ::unlink(path.c_str());
    return 1;
  }
  say("listening at " + path + " and on " + endpoint->text() + " for " + command.front());
  SocketUnit unit(path, std::move(unixSocket), std::move(tcpSocket).value(), std::move(command));
  return unit.run(signals.get());
}
