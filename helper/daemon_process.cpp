#include "helper/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace vandrel::helper {
namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kPosixDomain = "NSPOSIXErrorDomain";
// Exit statuses kept for processes nobody asked about yet; the oldest go first.
constexpr std::size_t kMaxExitRecords = 64;

Error posixError(int code, const std::string& what) {
  return Error{std::string(kPosixDomain), code, what + ": " + std::strerror(code)};
}

// Exit statuses of detached children, filled by their reaper threads.
class ExitRecords {
 public:
  static ExitRecords& shared() {
    static auto* records = new ExitRecords;
    return *records;
  }
  void add(pid_t pid, int status) {
    MutexLock lock(mutex_);
    if (statuses_.size() >= kMaxExitRecords) statuses_.erase(statuses_.begin());
    statuses_[pid] = status;
  }
  std::optional<int> take(pid_t pid) {
    MutexLock lock(mutex_);
    const auto found = statuses_.find(pid);
    if (found == statuses_.end()) return std::nullopt;
    const int status = found->second;
    statuses_.erase(found);
    return status;
  }

 private:
  using MutexLock = platform::MutexLock;
  platform::Mutex mutex_;
  std::map<pid_t, int> statuses_ VANDREL_GUARDED_BY(mutex_);
};

// The child's side of the fork: only async-signal-safe calls from here on.
// Its stdout and stderr go to `output`, or to /dev/null when it is -1; the
// `count` descriptors of `pass` are handed on as kPassedFd and up.
[[noreturn]] void execChild(int exeFd, int* pass, std::size_t count, int output, char* const argv[],
                            char* const envp[]) {
  ::setsid();
  platform::resetSignalsForExec();
  const int null = ::open("/dev/null", O_RDWR);
  const int out = output >= 0 ? output : null;
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(127);
  // Everything is moved above the numbers it is handed on as first, so
  // that no dup2 below lands on a descriptor still to be handed on.
  const int above = kPassedFd + static_cast<int>(count);
  if (exeFd < above) exeFd = ::fcntl(exeFd, F_DUPFD_CLOEXEC, above);
  if (exeFd < 0) _exit(127);
  for (std::size_t i = 0; i < count; ++i) {
    if (pass[i] < above) pass[i] = ::fcntl(pass[i], F_DUPFD_CLOEXEC, above);
    if (pass[i] < 0) _exit(127);
  }
  int keep[kMaxPassedFds + 1] = {exeFd};
  for (std::size_t i = 0; i < count; ++i) {
    const int target = kPassedFd + static_cast<int>(i);
    if (::dup2(pass[i], target) < 0) _exit(127);  // dup2 clears close-on-exec
    keep[i + 1] = target;
  }
  // Everything else goes: an inherited socket would keep a client's
  // connection open after the helper is gone.
  platform::closeDescriptorsFrom(3, keep, count + 1);
  ::syscall(SYS_execveat, exeFd, "", argv, envp, AT_EMPTY_PATH);
  _exit(127);
}

// Forks a child that runs `argv` from the executable; the parent gets its pid.
Result<pid_t> forkExec(const DaemonExecutable& executable, const std::vector<std::string>& argv,
                       const std::vector<int>& passFds = {}, int output = -1) {
  if (passFds.size() > kMaxPassedFds) return posixError(EINVAL, "too many descriptors to pass");
  int pass[kMaxPassedFds] = {};
  std::copy(passFds.begin(), passFds.end(), pass);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  static const std::string kPath(platform::kDefaultPathEntry);
  char* env[] = {const_cast<char*>(kPath.c_str()), nullptr};
  pid_t pid = -1;
  int forkErrno = 0;
  {
    const platform::AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) execChild(executable.fd(), pass, passFds.size(), output, args.data(), env);
    forkErrno = errno;
  }
  if (pid < 0) return posixError(forkErrno, "cannot start " + executable.path());
  return pid;
}

}  // namespace

Result<DaemonExecutable> DaemonExecutable::open(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path would otherwise hold the open until
  // someone writes to it, and never reach the regular-file check.
  platform::ipc::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return posixError(ELOOP, path + " is a symbolic link");
    return posixError(errno, "cannot open " + path);
  }
  // Kept above the standard streams, which the child replaces before exec.
  if (fd.get() <= 2) {
    fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!fd) return posixError(errno, "cannot open " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return posixError(errno, "cannot inspect " + path);
  if (!S_ISREG(st.st_mode)) return posixError(EACCES, path + " is not a regular file");
  if (st.st_uid != 0) return posixError(EPERM, path + " is not owned by root");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return posixError(EPERM, path + " is writable by group or others");
  }
  if (!(st.st_mode & S_IXUSR)) return posixError(EACCES, path + " is not executable");
  DaemonExecutable executable;
  executable.path_ = path;
  executable.identity_ = {st.st_dev, st.st_ino};
  executable.fd_ = std::move(fd);
  return executable;
}

Result<DetachedProcess> startDetached(const DaemonExecutable& executable,
                                      const std::vector<std::string>& argv,
                                      const std::vector<int>& passFds) {
  // The child's standard streams are replaced before it takes the passed
  // descriptors.
  for (const int fd : passFds) {
    if (fd <= 2) return posixError(EBADF, "cannot pass a standard stream");
  }
  auto pid = forkExec(executable, argv, passFds);
  if (!pid.ok()) return pid.error();
  DetachedProcess started;
  started.pid = pid.value();
  const pid_t child = pid.value();
  // Before its reaper starts: until then nobody can reap it, so the pidfd
  // is of this child even when it has ended already.
  started.pidfd = platform::openPidfd(child);
  // A record under this pid belongs to an earlier process that nobody
  // asked about: the number has been reused, and the new child must not
  // pass for one that has ended. Its own reaper starts only below.
  (void)ExitRecords::shared().take(child);
  try {
    std::thread([child] {
      ExitRecords::shared().add(child, platform::waitForPid(child, 0));
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper it would stay a zombie after its end: do not leave
    // it running.
    ::kill(child, SIGKILL);
    platform::waitForPid(child, 0);
    return posixError(EAGAIN, "cannot watch " + executable.path());
  }
  return started;
}

std::optional<int> takeExitStatus(pid_t pid) { return ExitRecords::shared().take(pid); }

Result<RunResult> runAndWait(const DaemonExecutable& executable,
                             const std::vector<std::string>& argv, platform::Duration timeout) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return posixError(errno, "cannot start " + executable.path());
  platform::UniqueFd output(pipe[0]), writer(pipe[1]);
  // Ours only: the program's end blocks as a pipe should.
  ::fcntl(output.get(), F_SETFL, O_NONBLOCK);
  auto pid = forkExec(executable, argv, {}, writer.get());
  if (!pid.ok()) return pid.error();
  writer.reset();
  const pid_t child = pid.value();
  RunResult result;
  // The end of what it says is what tells why it failed.
  const auto take = [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output.get(), buffer, sizeof(buffer))) > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
      if (result.output.size() > kMaxRunOutput) {
        result.output.erase(0, result.output.size() - kMaxRunOutput);
      }
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const platform::UniqueFd pidfd = platform::openPidfd(child);
  for (;;) {
    take();
    const int status = platform::waitForPid(child, WNOHANG);
    if (status >= 0) {
      take();
      result.waitStatus = status;
      return result;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready[2] = {{pidfd.get(), POLLIN, 0}, {output.get(), POLLIN, 0}};
    if (pidfd) {
      ::poll(ready, 2, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::kill(-child, SIGKILL);  // its session: whatever it started goes too
  ::kill(child, SIGKILL);
  platform::waitForPid(child, 0);
  return Error{std::string(kPosixDomain), ETIMEDOUT,
               executable.path() + " did not finish in time and was killed"};
}

}  // namespace vandrel::helper
