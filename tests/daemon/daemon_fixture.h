#pragma once

// Real pieces for the daemon's tests: private copies of the system places
// the daemon uses (inside the test's own mount namespace), the daemon
// executable as a child, and gRPC clients that call it from a connection
// of any user.

#include <sys/types.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/accel.grpc.pb.h"
#include "tests/helper/helper_fixture.h"

namespace vandrel::daemon::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::testing_support::TempDir;

// The daemon program, copied where every account can reach it.
fs::path daemonProgram();

// A test user the sandbox adds to its private /etc/passwd.
struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  fs::path home;
};

// Inside the test's mount namespace (scripts/netns-run): a fresh tmpfs on
// /run, and /etc as an overlay whose changes land in a temp directory, so
// the daemon reads a helper configuration and user accounts of the test's
// making. Everything is unmounted when the object goes, and with it the
// accounts.
class SystemSandbox {
 public:
  SystemSandbox();
  ~SystemSandbox();
  SystemSandbox(const SystemSandbox&) = delete;
  SystemSandbox& operator=(const SystemSandbox&) = delete;

  // Also adds the account of the daemon's children, of a name and uid
  // made for this test (childrenUser()).
  testing::AssertionResult mount();
  // /etc/vandrel/helper.conf with these users besides root, `port`, and
  // `childrenUser` as the children's account (the sandbox's own when
  // nothing is given, none when it is empty).
  void writeHelperConfig(const std::vector<uid_t>& allowedUids, int port,
                         std::optional<std::string> childrenUser = std::nullopt);
  // A user with its own group and a home under the sandbox.
  TestUser addUser(const std::string& name, uid_t uid);
  // A system account without a home or a shell, as the installer makes.
  TestUser addSystemAccount(const std::string& name, uid_t uid);
  const TestUser& childrenUser() const { return children_; }
  const fs::path& scratch() const { return dir_.path(); }

 private:
  TempDir dir_;
  TestUser children_;
  bool runMounted_ = false;
  bool etcMounted_ = false;
};

// How long a daemon may take to listen, of its own time: its main
// thread's wait for a CPU is not counted.
inline constexpr std::chrono::seconds kDaemonStartTime{10};

// The daemon executable as a root child (as the helper starts it: no
// arguments, PATH only). Killed with SIGKILL when the object goes. What it
// writes to its standard output and error is kept, and a sanitizer report
// in it fails the test when the daemon is killed or the object goes.
class DaemonProcess {
 public:
  // `program`: another copy of the daemon executable to run.
  explicit DaemonProcess(int port, fs::path program = daemonProgram());
  ~DaemonProcess();

  testing::AssertionResult start();
  void kill(int signal = SIGKILL);  // and reap
  // Exit status of a run with `arguments` (e.g. "-clear"); a sanitizer
  // report in its output fails the test.
  static int runOnce(const std::vector<std::string>& arguments);
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // The daemon's log copy (/run/vandrel/Vandrel-server-daemon.log).
  static std::string log();
  static testing::AssertionResult waitForLog(const std::string& text,
                                             std::chrono::milliseconds timeout = 10s);

 private:
  // Fails the test on a sanitizer report in the run's output, then lets
  // the output go.
  void checkOutput();

  int port_;
  fs::path program_;
  pid_t pid_ = -1;
  int output_ = -1;  // the running or last daemon's standard output and error
  pid_t outputOf_ = -1;  // whose
  std::size_t logFrom_ = 0;  // where its lines in the daemon's log begin
};

// A uid in a range no system hands out, drawn at random: the test's own,
// also for what the kernel counts per uid across the machine.
uid_t unusedUid();
// A name for an account of this test, "PREFIX-" and a random suffix.
std::string uniqueAccountName(const std::string& prefix);

// A desktop session of `user` as far as its proxy setting goes: a private
// session bus at /run/user/UID/bus (the sandbox's /run) with the settings
// service it activates, writing under the user's sandbox home.
class DesktopSession {
 public:
  explicit DesktopSession(TestUser user);
  ~DesktopSession();

  testing::AssertionResult start();
  // gsettings as the user; its output without the line end, or a failure text.
  std::string gsettings(const std::vector<std::string>& arguments) const;
  // What the desktop's own proxy resolver (libproxy reading these
  // settings, running the proxy script) picks for `url`: "direct://" or
  // "http://HOST:PORT".
  std::string proxyFor(const std::string& url) const;
  // Every setting the daemon may change, "SCHEMA KEY VALUE" per line.
  std::string proxySettings() const;
  // What a request for `url` brings back when a program of the user makes
  // it as the desktop's resolver says (through the proxy it names, or
  // directly): the body, or what went wrong.
  std::string fetch(const std::string& url, int seconds) const;

 private:
  std::vector<std::string> environment() const;
  TestUser user_;
  pid_t bus_ = -1;
};

// Success and Error of an answer, or the RPC failure.
struct Reply {
  bool rpcOk = false;
  std::string rpcError;
  bool success = false;
  std::string error;
  std::vector<std::string> exclude;
};

::std::ostream& operator<<(::std::ostream& out, const Reply& reply);

// A gRPC client of accel.Accel over one connection.
class AccelClient {
 public:
  // Connected as the test process's user.
  static std::unique_ptr<AccelClient> connect(int port);
  // Over a socket that a child running as `uid`/`gid` made and connected,
  // so the daemon sees that user as the caller.
  static std::unique_ptr<AccelClient> connectAs(uid_t uid, gid_t gid, int port);

  Reply startSs(const accel::SSConfig& request);
  // `lineFollows`: the stop of a switch, the next line's start following.
  Reply stopSs(bool lineFollows = false);
  Reply startHttpProxy(const accel::StartHttpProxyReq& request);
  Reply stopHttpProxy(bool lineFollows = false);
  Reply setSystemProxy(const accel::SetSystemProxyReq& request);
  Reply stopSystemProxy(const accel::StopSystemProxyReq& request, bool lineFollows = false);
  Reply startTun2socks(const accel::StartTun2socksReq& request);
  Reply stopTun2socks(bool lineFollows = false);
  Reply getExcludeRoute(std::chrono::milliseconds timeout = 60s);
  // Any of the sixteen methods by name, with an empty request.
  Reply callEmpty(const std::string& method);

 private:
  explicit AccelClient(std::shared_ptr<grpc::Channel> channel);
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<accel::Accel::Stub> stub_;
};

// The sixteen method names in the service's order.
const std::vector<std::string>& accelMethods();

// Requests as the application sends them.
accel::SSConfig ssRequest(const std::string& server, int port, const std::string& password,
                          const std::string& method = "aes-128-cfb", int localPort = 9090);
accel::StartHttpProxyReq httpProxyRequest(int port = 9099, int socksPort = 9090);
accel::SetSystemProxyReq systemProxyRequest(accel::SystemProxyMode mode,
                                            const std::vector<std::string>& domains,
                                            int pacPort = 50453);
accel::StopSystemProxyReq stopSystemProxyRequest(accel::SystemProxyMode mode);
accel::StartTun2socksReq tunRequest(const std::vector<std::string>& exclude);

// Whether some process listens on TCP `port` of 127.0.0.1 now.
bool listening(int port);

// What a gRPC client sends on a new connection for one call of `method`
// ("/accel.Accel/StopSS") with an empty request, ready to be replayed by a
// child that cannot run a gRPC client of its own.
std::string recordedCall(const std::string& method);

// A child running as `uid` (and its own group) that opens connections to
// 127.0.0.1:`port` one after another and sends `payload` on each. It either
// closes each right after sending, or holds them all until release().
class ConnectionFlood {
 public:
  struct Plan {
    uid_t uid = 0;
    int port = 0;
    int connections = 1;
    std::string payload;
    bool hold = false;
  };
  explicit ConnectionFlood(Plan plan);
  ~ConnectionFlood();  // release()
  // All connections made (and, when holding, open).
  testing::AssertionResult waitUntilDone(std::chrono::milliseconds timeout = 60s);
  // Lets the held connections go and waits for the child; its exit status.
  int release();

 private:
  Plan plan_;
  pid_t pid_ = -1;
  int done_ = -1;     // the child writes one byte when all are made
  int release_ = -1;  // closed by us to let the child end
};

// Bytes of the daemon's memory now and at its peak (VmRSS, VmHWM).
struct MemoryUse {
  std::size_t resident = 0;
  std::size_t peak = 0;
};
MemoryUse memoryOf(pid_t pid);

}  // namespace vandrel::daemon::testing_support
