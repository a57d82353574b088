/*
 * Drives the daemon executable from outside: a root-owned copy is spawned with its standard output
 * and error in an in-memory file, a start waits for its log to say it is serving, and every kill
 * or restart checks that output and the log for sanitizer reports. SystemSandbox puts a fresh /run
 * and an overlay over /etc so test accounts and the helper configuration exist only for the test;
 * its mount must run before writeHelperConfig and the account helpers, which write into those
 * mounts. AccelClient turns each gRPC call's status and response into a Reply, and can use a
 * socket opened under another uid. DesktopSession runs a session bus and the desktop proxy tools
 * as a test user, while the last helpers record a client's raw bytes, hold many connections from
 * another account and read a process's memory.
 */
#include "tests/daemon/daemon_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "common/helper_config.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "tests/daemon/test_servers.h"
#include "tests/support/as_user.h"
#include "tests/support/run_queue.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace vandrel::daemon::testing_support {
namespace {

using helper::testing_support::eventually;

// The directory the namespace runner keeps under /run; mount() binds it back onto the fresh /run
// so sanitizer reports written there stay reachable.
constexpr const char* kNetnsRunDirectory = "/run/vandrel-netns-run";
// How long the daemon may take to listen at most in all (kDaemonStartTime
// is of its own time).
constexpr auto kStartCeiling = 300s;

// Flattens a call: rpcOk and rpcError come from the transport status, success and error from the
// response, which is read whatever the status was.
template <typename Response>
Reply replyOf(const grpc::Status& status, const Response& response) {
  Reply reply;
  reply.rpcOk = status.ok();
  reply.rpcError = status.error_message();
  reply.success = response.success();
  reply.error = response.error();
  return reply;
}

// The GetExcludeRoute overload also copies the returned exclude list; being an exact non-template
// match, it is chosen over the template for that response type.
Reply replyOf(const grpc::Status& status, const accel::GetExcludeRouteRsp& response) {
  Reply reply = replyOf<accel::GetExcludeRouteRsp>(status, response);
  reply.exclude.assign(response.exclude().begin(), response.exclude().end());
  return reply;
}

// Every call made with this context has a 60 s deadline, so a daemon that never answers fails the
// call rather than blocking the test; the context lives until the end of the calling expression,
// which is when the blocking call returns.
std::unique_ptr<grpc::ClientContext> context() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + 60s);
  return c;
}

// Waits for `pid` to end within `timeout`; its raw status, or nothing.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd lets poll bound the wait; if pidfd_open fails, the code falls through to a blocking
  // waitpid with no time limit.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    // A time-out (0) or poll error (-1) returns nothing and leaves the process unreaped, so the
    // caller can kill and reap it.
    if (ready != 1) return std::nullopt;
  }
  int status = 0;
  // Reaps the process; the caller decodes the raw status with WIFEXITED and WTERMSIG.
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  return status;
}

// A file in memory for a daemon's standard output and error, which the
// daemon's own log never holds: a sanitizer reports there.
int outputFile() {
  // MFD_CLOEXEC keeps the file out of other programs the test runs, while dup2 in spawnDaemon
  // gives the daemon its own copies on descriptors 1 and 2 without that flag.
  const int fd = ::memfd_create("daemon-output", MFD_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
  return fd;
}

// Everything in `fd` from its start, then the sanitizer reports that the
// process `pid` wrote to files instead; closes `fd`.
std::string takeOutput(int fd, pid_t pid) {
  std::string text;
  char buffer[65536];
  // pread from offset 0 reads everything regardless of the file offset the daemon's writes moved,
  // until a read returns 0 or an error.
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof(buffer), at);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  ::close(fd);
  // Reports the sanitizer wrote to files named by this pid are appended, so one check covers both
  // places.
  return text + test_support::sanitizerReportFilesOf(pid);
}

// Succeeds when sanitizerReport finds nothing; otherwise the failure names `who` and quotes the
// report.
testing::AssertionResult noSanitizerReport(std::string_view output, std::string_view who) {
  const auto report = test_support::sanitizerReport(output);
  if (report.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << who << " reported:\n" << report;
}

// `output`: its standard output and error (/dev/null when negative).
pid_t spawnDaemon(const fs::path& program, const std::vector<std::string>& arguments,
                  int output) {
  // The char pointers point into argv's strings, which stay alive in this frame through fork and
  // execve.
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // The daemon's whole environment is this one PATH; nothing is inherited from the test.
  char path[] = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  char* env[] = {path, nullptr};
  // In the child, standard input is /dev/null; a failed execve exits 127, which start() sees as an
  // immediate end.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(output >= 0 ? output : null, 1);
    ::dup2(output >= 0 ? output : null, 2);
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  return pid;
}

}  // namespace

// A root-owned copy, made once per test program: the daemon's TUN relay
// runs the daemon's own executable as the children's account, which may
// not reach the build tree (a checkout in a private home).
fs::path daemonProgram() {
  // Function-local statics: the directory and copy are made on the first call and every later call
  // returns the same path.
  static const test_support::TempDir dir("vandrel-daemon", test_support::reachableTempBase());
  static const fs::path copy = [] {
    const fs::path path = dir.path() / "Vandrel-server-daemon";
    std::error_code error;
    ::chmod(dir.path().c_str(), 0755);
    // A failed copy is reported through EXPECT_FALSE, yet the path is still returned, so a later
    // spawn ends with 127 at execve.
    fs::copy_file(VANDREL_DAEMON_PROGRAM, path, error);
    EXPECT_FALSE(error) << "copy the daemon to " << path << ": " << error.message();
    return path;
  }();
  return copy;
}

SystemSandbox::SystemSandbox() = default;

// MNT_DETACH unmounts lazily, even while files under /etc or /run are still open.
SystemSandbox::~SystemSandbox() {
  if (etcMounted_) ::umount2("/etc", MNT_DETACH);
  if (runMounted_) ::umount2("/run", MNT_DETACH);
}

testing::AssertionResult SystemSandbox::mount() {
  // scripts/netns-run's own directory stays where it was: the sanitizer
  // reports of every process in the namespace go there, this one's too.
  const platform::UniqueFd netnsRun(
      ::open(kNetnsRunDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A fresh tmpfs hides the host's /run, so the daemon's log under /run/vandrel and every runtime
  // directory start empty for each sandbox.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return testing::AssertionFailure() << "mount tmpfs on /run: " << std::strerror(errno);
  }
  runMounted_ = true;
  // The directory was opened with O_PATH before the tmpfs went on, so the descriptor still refers
  // to the old directory; binding /proc/self/fd/N onto the recreated path brings it back. If the
  // open had failed, this step is skipped.
  if (netnsRun) {
    const std::string kept = "/proc/self/fd/" + std::to_string(netnsRun.get());
    if (::mkdir(kNetnsRunDirectory, 0755) != 0 ||
        ::mount(kept.c_str(), kNetnsRunDirectory, nullptr, MS_BIND, nullptr) != 0) {
      return testing::AssertionFailure()
             << "keep " << kNetnsRunDirectory << " on the new /run: " << std::strerror(errno);
    }
  }
  ::mkdir("/run/user", 0755);
  const fs::path upper = dir_.path() / "etc-upper";
  const fs::path work = dir_.path() / "etc-work";
  fs::create_directories(upper);
  fs::create_directories(work);
  const std::string options =
      "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
  // Writes to /etc (passwd, group, the helper configuration) land in etc-upper under the sandbox's
  // directory and vanish with the unmount, leaving the real /etc as it was.
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    return testing::AssertionFailure() << "mount an overlay on /etc: " << std::strerror(errno);
  }
  etcMounted_ = true;
  // The children's account gets a random name and a uid no current account has; writeHelperConfig
  // names it when no other account is given.
  children_ = addSystemAccount(uniqueAccountName("vdc"), unusedUid());
  return testing::AssertionSuccess();
}

void SystemSandbox::writeHelperConfig(const std::vector<uid_t>& allowedUids, int port,
                                      std::optional<std::string> childrenUser) {
  helper::HelperConfig config;
  config.allowedUids = allowedUids;
  config.daemonPath = "/usr/libexec/vandrel/Vandrel-server-daemon";
  config.daemonPort = port;
  // Nothing given means the sandbox's account; an empty string is kept as empty, which is how a
  // test configures no account at all.
  config.childrenUser = childrenUser.value_or(children_.name);
  fs::create_directories("/etc/vandrel");
  // Truncates, so each daemon start reads only the configuration written last; written under the
  // overlay, so mount() must have run.
  std::ofstream(std::string(helper::kDefaultConfigPath), std::ios::trunc) << config.format();
  ::chmod(std::string(helper::kDefaultConfigPath).c_str(), 0644);
}

TestUser SystemSandbox::addUser(const std::string& name, uid_t uid) {
  // The home directory lives in the sandbox's scratch directory, owned by the user with mode 0700;
  // the uid doubles as the primary gid.
  TestUser user{name, uid, uid, dir_.path() / ("home-" + name)};
  fs::create_directories(user.home);
  ::chown(user.home.c_str(), uid, uid);
  ::chmod(user.home.c_str(), 0700);
  // Appends without checking for an existing line of that name or uid.
  std::ofstream("/etc/passwd", std::ios::app)
      << name << ":x:" << uid << ":" << uid << "::" << user.home.string() << ":/usr/sbin/nologin\n";
  std::ofstream("/etc/group", std::ios::app) << name << ":x:" << uid << ":\n";
  return user;
}

TestUser SystemSandbox::addSystemAccount(const std::string& name, uid_t uid) {
  // Like addUser but with no home: the passwd line points at /nonexistent.
  TestUser user{name, uid, uid, "/nonexistent"};
  std::ofstream("/etc/passwd", std::ios::app)
      << name << ":x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream("/etc/group", std::ios::app) << name << ":x:" << uid << ":\n";
  return user;
}

uid_t unusedUid() {
  std::random_device random;
  for (;;) {
    // Draws uids in 3000000..3999999 until getpwuid knows none, reading the overlay /etc once
    // mounted; a draw of 3000123456 gives 3000000 + 123456 = 3123456.
    const uid_t uid = 3000000 + random() % 1000000;
    if (::getpwuid(uid) == nullptr) return uid;
  }
}

std::string uniqueAccountName(const std::string& prefix) {
  std::random_device random;
  char suffix[16];
  // %08x pads to eight hex digits, so a draw of 0x1a2b gives "vdc-00001a2b"; the 16-byte buffer
  // holds them and the terminator.
  std::snprintf(suffix, sizeof(suffix), "%08x", static_cast<unsigned>(random()));
  return prefix + "-" + suffix;
}

DaemonProcess::DaemonProcess(int port, fs::path program)
    : port_(port), program_(std::move(program)) {}

// Ends a running daemon with the default signal of kill() and checks its output.
DaemonProcess::~DaemonProcess() { kill(); }

testing::AssertionResult DaemonProcess::start() {
  // Its own line, not a connection: a probe would be a caller the door
  // judges and logs.
  const std::size_t logged = log().size();
  // An earlier run's output file is checked and closed before output_ is replaced.
  checkOutput();  // of an earlier run
  output_ = outputFile();
  logFrom_ = logged;
  pid_ = spawnDaemon(program_, {}, output_);
  // outputOf_ keeps the pid for naming sanitizer report files after pid_ is reset.
  outputOf_ = pid_;
  // A start that hangs (blocked, or busy in a loop) ends the wait after
  // kDaemonStartTime of the daemon's own; the time its threads only
  // waited for a CPU is not counted (on a loaded machine an instrumented
  // daemon waits for one ten times longer than it runs), up to
  // kStartCeiling.
  test_support::OwnTimeBound bound(pid_, kDaemonStartTime, kStartCeiling);
  while (!bound.passed()) {
    int status = 0;
    // A daemon that ended during start is already reaped here, so pid_ is cleared to keep kill()
    // from signalling it, and the output is taken with exchange so checkOutput does not read it
    // twice.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return testing::AssertionFailure()
             << "the daemon ended at once (status " << status << "); its log:\n"
             << log() << "\nits output:\n" << takeOutput(std::exchange(output_, -1), outputOf_);
    }
    const std::string text = log();
    if (text.size() > logged && text.find("serving accel.Accel", logged) != std::string::npos) {
      return testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(20ms);
  }
  // On time-out the daemon is left running; kill(), from the destructor or a restart, ends it.
  return testing::AssertionFailure() << "the daemon did not listen on " << port_ << " within "
                                     << bound.describe() << "; its log:\n" << log();
}

void DaemonProcess::kill(int signal) {
  if (pid_ > 0) {
    ::kill(pid_, signal);
    // Up to 30 s after the signal, then SIGKILL and a blocking reap; checkOutput runs even when no
    // process was running.
    if (!waitForExit(pid_, 30s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  checkOutput();
}

void DaemonProcess::checkOutput() {
  // Once the output file is taken (output_ is -1) nothing is checked again, so repeated kill()
  // calls report a run once.
  if (output_ < 0) return;
  EXPECT_TRUE(
      noSanitizerReport(takeOutput(std::exchange(output_, -1), outputOf_), "the daemon"));
  // Its children (the relay runs the daemon's own program) write to pipes
  // the daemon reads into its log, the first line of each kind.
  const std::string text = log();
  // Only log text written since this run started is searched, so an earlier run's report is not
  // counted again.
  if (text.size() > logFrom_) {
    EXPECT_TRUE(noSanitizerReport(std::string_view(text).substr(logFrom_),
                                  "a child of the daemon (in the daemon's log)"));
  }
}

int DaemonProcess::runOnce(const std::vector<std::string>& arguments) {
  const int output = outputFile();
  const pid_t pid = spawnDaemon(daemonProgram(), arguments, output);
  // Runs the copied program to completion with `arguments`, up to 60 s; the output is checked
  // whether or not it ended.
  const auto status = waitForExit(pid, 60s);
  EXPECT_TRUE(noSanitizerReport(takeOutput(output, pid), "the daemon"));
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "the daemon with arguments did not end within 60 s";
    return -1;
  }
  // Exit code, or 128 plus the signal: a process killed by SIGKILL (9) gives 137; a time-out gives
  // -1.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::string DaemonProcess::log() {
  // Read from the sandbox's /run, so it holds only what daemons of this sandbox wrote.
  return test_support::readFile("/run/vandrel/Vandrel-server-daemon.log");
}

testing::AssertionResult DaemonProcess::waitForLog(const std::string& text,
                                                   std::chrono::milliseconds timeout) {
  auto found = eventually([&] { return log().find(text) != std::string::npos; }, timeout,
                          "the daemon's log to say \"" + text + "\"");
  // On failure the whole log is appended to the message.
  if (!found) found << "\nits log:\n" << log();
  return found;
}

DesktopSession::DesktopSession(TestUser user) : user_(std::move(user)) {}

DesktopSession::~DesktopSession() {
  // The negative pid signals the bus's whole process group, which start() made with the bus as
  // leader.
  if (bus_ > 0) {
    ::kill(-bus_, SIGKILL);  // the bus and the settings service it started
    ::waitpid(bus_, nullptr, 0);
  }
}

// The bus, gsettings and the proxy tool all get this environment, so each finds the same bus at
// the runtime directory's bus socket.
std::vector<std::string> DesktopSession::environment() const {
  const std::string runtime = "/run/user/" + std::to_string(user_.uid);
  return {"PATH=/usr/bin:/bin",
          "HOME=" + user_.home.string(),
          "XDG_RUNTIME_DIR=" + runtime,
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
          // What makes libproxy read the GNOME settings.
          "XDG_CURRENT_DESKTOP=GNOME",
          "DESKTOP_SESSION=gnome",
          "GNOME_DESKTOP_SESSION_ID=this-is-deprecated"};
}

testing::AssertionResult DesktopSession::start() {
  const fs::path runtime = "/run/user/" + std::to_string(user_.uid);
  // Owned by the user with mode 0700, under the /run/user that SystemSandbox::mount creates.
  fs::create_directories(runtime);
  ::chown(runtime.c_str(), user_.uid, user_.gid);
  ::chmod(runtime.c_str(), 0700);
  // setpriv switches uid and gid and drops supplementary groups before running the bus, so the bus
  // and the settings service it starts run as the user.
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(user_.uid),
                                   "--regid=" + std::to_string(user_.gid),
                                   "--clear-groups",
                                   "/usr/bin/dbus-daemon",
                                   "--session",
                                   "--nofork",
                                   "--nopidfile",
                                   "--address=unix:path=" + (runtime / "bus").string()};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  auto env = environment();
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  bus_ = ::fork();
  if (bus_ == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(bus_, bus_);
  // The session counts as started once the bus socket appears, within 10 s.
  return eventually(
      [&] {
        struct stat st {};
        return ::lstat((runtime / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      },
      10s, "the session bus of uid " + std::to_string(user_.uid));
}

std::string DesktopSession::gsettings(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_.uid),
                                   "--regid=" + std::to_string(user_.gid), "--clear-groups",
                                   "/usr/bin/gsettings"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::ProcessOptions options;
  options.environment = environment();
  options.timeout = 30s;
  auto out = platform::ProcessRunner::system().run(argv, options);
  // Errors come back as text in place of a value, so a test comparing values sees them as a
  // mismatch.
  if (!out) return "gsettings did not run: " + out.error().message;
  if (out.value().exitCode != 0) return "gsettings failed: " + out.value().standardError;
  std::string text = out.value().standardOutput;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string DesktopSession::proxyFor(const std::string& url) const {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_.uid),
                                   "--regid=" + std::to_string(user_.gid), "--clear-groups",
                                   "/usr/bin/stdbuf", "-oL", "/usr/bin/proxy", url};
  platform::ProcessOptions options;
  options.environment = environment();
  options.timeout = 30s;
  auto out = platform::ProcessRunner::system().run(argv, options);
  if (!out) return "proxy did not run: " + out.error().message;
  std::string text = out.value().standardOutput;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Its script runner (JavaScriptCore) now and then dies while the process
  // ends, under load, after the answer is printed (line by line, so none is
  // lost): by SIGSEGV, or in the dynamic linker ("symbol lookup error",
  // exit 127) as the libraries it runs on are unloaded. The answer is what
  // is checked here.
  const int status = out.value().waitStatus;
  // A value printed before a crash at exit is accepted: exit 127 with "symbol lookup error" in
  // standard error and a non-empty answer returns the answer; a SIGSEGV with an empty answer still
  // fails.
  const bool diedAtExit =
      (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
      (WIFEXITED(status) && WEXITSTATUS(status) == 127 &&
       out.value().standardError.find("symbol lookup error") != std::string::npos);
  const bool crashedAtExit = diedAtExit && !text.empty();
  // An empty answer fails even when the exit code is 0.
  if ((out.value().exitCode != 0 && !crashedAtExit) || text.empty()) {
    return "proxy failed (wait status " + std::to_string(out.value().waitStatus) +
           "): " + out.value().standardError;
  }
  return text;
}

std::string DesktopSession::proxySettings() const {
  std::string text;
  for (const auto& [schema, key] : std::vector<std::pair<std::string, std::string>>{
           {"org.gnome.system.proxy", "mode"},
           {"org.gnome.system.proxy", "autoconfig-url"},
           {"org.gnome.system.proxy.http", "host"},
           {"org.gnome.system.proxy.http", "port"},
           {"org.gnome.system.proxy.https", "host"},
           {"org.gnome.system.proxy.https", "port"},
           {"org.gnome.system.proxy.ftp", "host"},
           {"org.gnome.system.proxy.ftp", "port"},
           {"org.gnome.system.proxy.socks", "host"},
           {"org.gnome.system.proxy.socks", "port"}}) {
    // One "schema key value" line per key, in this fixed order, so the whole text can be compared
    // at once.
    text += schema + " " + key + " " + gsettings({"get", schema, key}) + "\n";
  }
  return text;
}

std::string DesktopSession::fetch(const std::string& url, int seconds) const {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(seconds)};
  const std::string proxy = proxyFor(url);
  if (proxy == "direct://") {
    argv.insert(argv.end(), {"--noproxy", "*"});
  } else if (proxy.rfind("http://", 0) == 0) {
    argv.insert(argv.end(), {"--proxy", proxy});
  } else {
    return "the desktop's resolver gave no answer: " + proxy;
  }
  argv.push_back(url);
  auto out = runProgram(argv);
  if (!out) return "curl did not run: " + out.error().message;
  // Output and errors are joined, so a test checks one text.
  return out.value().standardOutput + out.value().standardError;
}

::std::ostream& operator<<(::std::ostream& out, const Reply& reply) {
  // A failed transport is printed alone; success and error then mean nothing.
  if (!reply.rpcOk) return out << "RPC failed: " << reply.rpcError;
  out << (reply.success ? "Success" : "Failure") << " \"" << reply.error << "\"";
  for (const auto& route : reply.exclude) out << " " << route;
  return out;
}

AccelClient::AccelClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(accel::Accel::NewStub(channel_)) {}

std::unique_ptr<AccelClient> AccelClient::connect(int port) {
  return std::unique_ptr<AccelClient>(new AccelClient(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
}

// A forked child takes uid and gid, connects to the daemon over TCP and hands the socket back over
// a socketpair with SCM_RIGHTS, so the daemon sees the connection as that account's while the test
// uses it.
std::unique_ptr<AccelClient> AccelClient::connectAs(uid_t uid, gid_t gid, int port) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls: the test process has threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    // Groups and gid change before the uid does: once the uid is no longer root, the child could
    // no longer change them.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(2);
    }
    // One data byte must go with the descriptor; the parent accepts the message only if exactly
    // one byte arrived.
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 3);
  }
  ::close(pair[1]);
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // MSG_CMSG_CLOEXEC gives the received socket close-on-exec in the test process.
  const ssize_t got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
  ::close(pair[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  // The raw wait status is printed, so a child that exited 2 (connect failed) shows as status 512.
  if (got != 1 || !header || header->cmsg_type != SCM_RIGHTS) {
    ADD_FAILURE() << "no socket from a child running as uid " << uid << " (status " << status
                  << ")";
    return nullptr;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  // The channel uses the already connected socket instead of dialling itself.
  return std::unique_ptr<AccelClient>(
      new AccelClient(grpc::CreateInsecureChannelFromFd("127.0.0.1:" + std::to_string(port), fd)));
}

Reply AccelClient::startSs(const accel::SSConfig& request) {
  accel::SSRsp response;
  const auto status = stub_->StartSS(context().get(), request, &response);
  return replyOf(status, response);
}

Reply AccelClient::stopSs(bool lineFollows) {
  accel::SSRsp response;
  accel::StopSSReq request;
  request.set_linefollows(lineFollows);
  const auto status = stub_->StopSS(context().get(), request, &response);
  return replyOf(status, response);
}

Reply AccelClient::startHttpProxy(const accel::StartHttpProxyReq& request) {
  accel::HttpProxyRsp response;
  const auto status = stub_->StartHttpProxy(context().get(), request, &response);
  return replyOf(status, response);
}

Reply AccelClient::stopHttpProxy(bool lineFollows) {
  accel::HttpProxyRsp response;
  accel::StopHttpProxyReq request;
  request.set_linefollows(lineFollows);
  const auto status = stub_->StopHttpProxy(context().get(), request, &response);
  return replyOf(status, response);
}

Reply AccelClient::setSystemProxy(const accel::SetSystemProxyReq& request) {
  accel::SystemProxyRsp response;
  const auto status = stub_->SetSystemProxy(context().get(), request, &response);
  return replyOf(status, response);
}

Reply AccelClient::stopSystemProxy(const accel::StopSystemProxyReq& request, bool lineFollows) {
  accel::SystemProxyRsp response;
  accel::StopSystemProxyReq sent = request;
  sent.set_linefollows(lineFollows);
  const auto status = stub_->StopSystemProxy(context().get(), sent, &response);
  return replyOf(status, response);
}

Reply AccelClient::startTun2socks(const accel::StartTun2socksReq& request) {
  accel::StartTun2socksRsp response;
  const auto status = stub_->StartTun2socks(context().get(), request, &response);
  return replyOf(status, response);
}

Reply AccelClient::stopTun2socks(bool lineFollows) {
  accel::StopTun2socksRsp response;
  accel::StopTun2socksReq request;
  request.set_linefollows(lineFollows);
  const auto status = stub_->StopTun2socks(context().get(), request, &response);
  return replyOf(status, response);
}

// The only call whose deadline the caller sets, instead of the 60 s of context().
Reply AccelClient::getExcludeRoute(std::chrono::milliseconds timeout) {
  accel::GetExcludeRouteRsp response;
  grpc::ClientContext limited;
  limited.set_deadline(std::chrono::system_clock::now() + timeout);
  const auto status = stub_->GetExcludeRoute(&limited, accel::GetExcludeRouteReq(), &response);
  return replyOf(status, response);
}

Reply AccelClient::callEmpty(const std::string& method) {
  // Request and response are taken by value; the response filled in is the lambda's own copy,
  // which replyOf reads.
  const auto call = [&](auto rpc, auto request, auto response) {
    const auto status = (stub_.get()->*rpc)(context().get(), request, &response);
    return replyOf(status, response);
  };
  using S = accel::Accel::Stub;
  // Each name sends a default-constructed, empty request through a pointer to the stub's member
  // function; an unknown name fails the test.
  if (method == "RunGTS") return call(&S::RunGTS, accel::GTSConfig(), accel::GTSRsp());
  if (method == "StopGTS") return call(&S::StopGTS, accel::GTSStopReq(), accel::GTSRsp());
  if (method == "StartSS") return call(&S::StartSS, accel::SSConfig(), accel::SSRsp());
  if (method == "StopSS") return call(&S::StopSS, accel::StopSSReq(), accel::SSRsp());
  if (method == "StartHttpProxy")
    return call(&S::StartHttpProxy, accel::StartHttpProxyReq(), accel::HttpProxyRsp());
  if (method == "StopHttpProxy")
    return call(&S::StopHttpProxy, accel::StopHttpProxyReq(), accel::HttpProxyRsp());
  if (method == "SetSystemProxy")
    return call(&S::SetSystemProxy, accel::SetSystemProxyReq(), accel::SystemProxyRsp());
  if (method == "StopSystemProxy")
    return call(&S::StopSystemProxy, accel::StopSystemProxyReq(), accel::SystemProxyRsp());
  if (method == "StartLSPProxy")
    return call(&S::StartLSPProxy, accel::StartLSPProxyReq(), accel::LSPRsp());
  if (method == "StopLSPProxy")
    return call(&S::StopLSPProxy, accel::StopLSPProxyReq(), accel::LSPRsp());
  if (method == "StartTun2socks")
    return call(&S::StartTun2socks, accel::StartTun2socksReq(), accel::StartTun2socksRsp());
  if (method == "StopTun2socks")
    return call(&S::StopTun2socks, accel::StopTun2socksReq(), accel::StopTun2socksRsp());
  if (method == "PingServers") return call(&S::PingServers, accel::PingReq(), accel::PingRsp());
  if (method == "GetUUID") return call(&S::GetUUID, accel::GetUUIDReq(), accel::GetUUIDRsp());
  if (method == "GetExcludeRoute")
    return call(&S::GetExcludeRoute, accel::GetExcludeRouteReq(), accel::GetExcludeRouteRsp());
  if (method == "DelRoutes")
    return call(&S::DelRoutes, accel::DelRoutesReq(), accel::DelRoutesRsp());
  ADD_FAILURE() << "no method " << method;
  return Reply();
}

const std::vector<std::string>& accelMethods() {
  // Allocated and never destroyed, so the list stays valid during exit; it holds the same sixteen
  // names callEmpty dispatches.
  static const auto* names = new std::vector<std::string>{
      "RunGTS",         "StopGTS",       "StartSS",         "StopSS",
      "StartHttpProxy", "StopHttpProxy", "SetSystemProxy",  "StopSystemProxy",
      "StartLSPProxy",  "StopLSPProxy",  "StartTun2socks",  "StopTun2socks",
      "PingServers",    "GetUUID",       "GetExcludeRoute", "DelRoutes"};
  return *names;
}

accel::SSConfig ssRequest(const std::string& server, int port, const std::string& password,
                          const std::string& method, int localPort) {
  accel::SSConfig request;
  request.set_server(server);
  request.set_port(port);
  request.set_method(method);
  request.set_password(password);
  request.set_localport(localPort);
  return request;
}

accel::StartHttpProxyReq httpProxyRequest(int port, int socksPort) {
  accel::StartHttpProxyReq request;
  request.set_server("127.0.0.1");
  request.set_port(port);
  request.set_s5addr("127.0.0.1");
  request.set_s5port(socksPort);
  return request;
}

accel::SetSystemProxyReq systemProxyRequest(accel::SystemProxyMode mode,
                                            const std::vector<std::string>& domains,
                                            int pacPort) {
  accel::SetSystemProxyReq request;
  request.set_mode(mode);
  request.set_httpproxyaddr("127.0.0.1");
  request.set_httpproxyport(9099);
  request.set_pacserverport(pacPort);
  for (const auto& domain : domains) request.add_domains(domain);
  return request;
}

accel::StopSystemProxyReq stopSystemProxyRequest(accel::SystemProxyMode mode) {
  accel::StopSystemProxyReq request;
  request.set_mode(mode);
  request.set_httpproxyaddr("127.0.0.1");
  request.set_httpproxyport(9099);
  return request;
}

accel::StartTun2socksReq tunRequest(const std::vector<std::string>& exclude) {
  accel::StartTun2socksReq request;
  request.set_tunname("zeridevaz_tunnel");
  request.set_tunaddr("172.20.0.2");
  request.set_tunmask("255.255.0.0");
  request.set_tungateway("172.20.0.1");
  request.set_mtu(1488);
  request.set_socksaddr("127.0.0.1:9090");
  for (const auto& entry : exclude) request.add_exclude(entry);
  return request;
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // True only when a TCP connect to the loopback port succeeds at once; a refused connection means
  // nothing listens.
  const bool connected =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace vandrel::daemon::testing_support

namespace vandrel::daemon::testing_support {

// A plain TCP listener stands in for a server: a gRPC client thread calls `method` with an empty
// body, and the bytes it sent are returned raw; the call itself fails, within its 2 s deadline.
std::string recordedCall(const std::string& method) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = test_support::loopbackV4(0);
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    ADD_FAILURE() << "cannot listen to record a call";
    return {};
  }
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                                     grpc::InsecureChannelCredentials());
  std::thread caller([&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    grpc::Slice slice;
    const grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    // The method string is sent as the call's path as given.
    const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    (void)grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), rpc, &context, request, &response);
  });
  // Blocks until the caller's channel connects.
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::string bytes;
  // The client sends its preface, settings and the call at once, without
  // waiting for an answer.
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // Stops once 300 ms pass with nothing new, since without a server's answer the client sends
    // nothing more.
    if (::poll(&ready, 1, 300) != 1) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ::close(listener);
  // Joined after both sockets close, so the caller's call ends on the closed connection rather
  // than waiting its whole deadline.
  caller.join();
  return bytes;
}

// A forked child becomes plan_.uid, opens plan_.connections connections to plan_.port sending the
// payload on each, keeps them only with plan_.hold, writes one byte to the done pipe, then waits
// until the release pipe reaches end of file.
ConnectionFlood::ConnectionFlood(Plan plan) : plan_(std::move(plan)) {
  int done[2], release[2];
  if (::pipe2(done, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes for the flood";
    return;
  }
  // Allocated before fork, so the child only fills in descriptors.
  std::vector<int> held(static_cast<std::size_t>(plan_.connections), -1);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls: the test process has threads. Nothing
    // but its own two pipe ends stays open: a copy of another flood's
    // release pipe would keep that flood from ever ending.
    const int a = std::min(done[1], release[0]), b = std::max(done[1], release[0]);
    if (a > 3) ::close_range(3, static_cast<unsigned>(a) - 1, 0);
    if (b > a + 1) ::close_range(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1, 0);
    ::close_range(static_cast<unsigned>(b) + 1, ~0U, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft descriptor limit is raised to the hard one so that holding many connections does
    // not run out of descriptors.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (!test_support::becomeUser(plan_.uid)) ::_exit(1);
    const sockaddr_in address = test_support::loopbackV4(plan_.port);
    for (int& fd : held) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Exit codes 1 to 4 tell which step failed; release() returns them.
      if (fd < 0) ::_exit(2);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::_exit(3);
      }
      (void)::send(fd, plan_.payload.data(), plan_.payload.size(), MSG_NOSIGNAL);
      if (!plan_.hold) ::close(fd);
    }
    const char byte = 1;
    if (::write(done[1], &byte, 1) != 1) ::_exit(4);
    char ignored;
    // Read returns 0 only when the parent closes release_, which is the child's signal to exit.
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(done[1]);
  ::close(release[0]);
  done_ = done[0];
  release_ = release[1];
}

ConnectionFlood::~ConnectionFlood() { release(); }

testing::AssertionResult ConnectionFlood::waitUntilDone(std::chrono::milliseconds timeout) {
  pollfd ready{done_, POLLIN, 0};
  char byte = 0;
  // A child that exits before writing gives end of file, so the read gets 0 bytes and the wait
  // fails.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1 || ::read(done_, &byte, 1) != 1) {
    return testing::AssertionFailure() << "the flood of uid " << plan_.uid << " did not make its "
                                       << plan_.connections << " connections in time";
  }
  return testing::AssertionSuccess();
}

int ConnectionFlood::release() {
  // Nothing forked, or already released: -1, so the destructor after an explicit release does
  // nothing.
  if (pid_ <= 0) return -1;
  ::close(release_);
  ::close(done_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Exit code, or 128 plus the signal, as in runOnce.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

MemoryUse memoryOf(pid_t pid) {
  MemoryUse use;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::size_t* field = line.rfind("VmRSS:", 0) == 0   ? &use.resident
                         : line.rfind("VmHWM:", 0) == 0 ? &use.peak
                                                        : nullptr;
    // "VmRSS:    1234 kB" gives substr(6) = "    1234 kB"; stoul skips the spaces and stops at the
    // unit, so resident becomes 1234 * 1024 = 1263616 bytes.
    if (field != nullptr) *field = std::stoul(line.substr(6)) * 1024;  // "NNN kB"
  }
  return use;
}

}  // namespace vandrel::daemon::testing_support
