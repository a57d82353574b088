// The helper client against the real helper executable (a child on a temp
// socket, inside the private namespace of scripts/netns-run), with a
// root-owned copy of the daemon stand-in.

#include "connection/daemon_register.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "tests/connection/callback_calls.h"
#include "tests/helper/helper_fixture.h"

namespace vandrel::connection {
namespace {

using namespace std::chrono_literals;
using testing_support::Calls;
using testing_support::TextCalls;
using testing_support::contains;
using namespace helper::testing_support;
using helper::HelperConfig;

// Failure texts are matched against this as a substring. The apostrophe is the typographic U+2019,
// so a text built with a plain apostrophe would not match.
constexpr std::string_view kCommunication = "Couldn\u2019t communicate with a helper application";

// A bundle with the daemon resource and the helper, for goServicePath and
// the installer.
fs::path makeBundle(const fs::path& dir) {
  // copy_file without options throws if the target already exists, so one directory holds one
  // bundle. SetUp calls this once for each fixture's dir_.
  const fs::path bundle = dir / "Vandrel.app";
  fs::create_directories(bundle / "Contents" / "Resources");
  fs::create_directories(bundle / "Contents" / "Library" / "LaunchServices");
  fs::copy_file(daemonExecutable(), bundle / "Contents" / "Resources" / "Vandrel-server-daemon");
  fs::copy_file(helperExecutable(),
                bundle / "Contents" / "Library" / "LaunchServices" / "com.vandrel.mac.daemon");
  // The bundle's Info.json carries only the bundle identifier.
  std::ofstream(bundle / "Contents" / "Info.json")
      << R"({"CFBundleIdentifier": "com.vandrel.mac.offline"})";
  return bundle;
}

// Each test gets a daemon copy on a free loopback port and a bundle. A helper process exists only
// after startHelper. The client is built on first use, so tests can change config_ beforehand or
// never start a helper at all.
class DaemonRegisterTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves every pointer null, which TearDown's checks rely on.
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    daemon_ = std::make_unique<DaemonCopy>(dir_ / "daemon", freeLoopbackPort());
    // The helper reads config_ when startHelper runs, so a test must set fields such as
    // execCommand before it calls startHelper.
    config_.daemonPath = daemon_->path().string();
    config_.daemonPort = daemon_->port();
    bundle_ = std::make_unique<platform::Bundle>(makeBundle(dir_.path()));
  }
  void TearDown() override {
    // The client is released first, so its connection ends before the helper is stopped. The
    // daemons the helper started are killed last.
    client_.reset();
    if (helper_) helper_->stop();
    if (daemon_) daemon_->killAll();
  }

  void startHelper() {
    // A second call replaces helper_ and destroys the previous HelperProcess object. The restart
    // tests rely on this to bring up a fresh helper on the same directory.
    helper_ = std::make_unique<HelperProcess>(dir_.path(), config_);
    ASSERT_TRUE(helper_->start());
  }
  DaemonRegister& client() {
    // One client object lives across helper restarts, so the reconnection tests exercise the same
    // client rather than a new one.
    if (!client_) {
      DaemonRegister::Options options;
      options.socketPath = (dir_ / "helper.sock").string();
      options.bundle = bundle_.get();
      client_ = std::make_unique<DaemonRegister>(options);
    }
    return *client_;
  }
  std::optional<std::string> checkDaemon() {
    TextCalls calls;
    client().checkDaemonCallBack(calls.callBack());
    // A check command must call back exactly once. The text of that one call (nullopt on success)
    // is what the test compares.
    EXPECT_TRUE(calls.exactly(1));
    return calls.at(0);
  }

  TempDir dir_;
  HelperConfig config_;
  std::unique_ptr<DaemonCopy> daemon_;
  std::unique_ptr<platform::Bundle> bundle_;
  std::unique_ptr<HelperProcess> helper_;
  std::unique_ptr<DaemonRegister> client_;
};

TEST_F(DaemonRegisterTest, EveryCommandCallsBackOnceWithItsReply) {
  // Set before startHelper because the helper copies config_ when it starts. Both checkAndLoad and
  // runCommand below depend on it.
  config_.execCommand = true;
  startHelper();
  EXPECT_EQ("1024", checkDaemon());

  TextCalls load;
  client().checkAndLoad(load.callBack());
  ASSERT_TRUE(load.exactly(1));
  // For checkAndLoad, nullopt means success, and the daemon copy must then be listening on its
  // port.
  EXPECT_EQ(std::nullopt, load.at(0));
  EXPECT_TRUE(daemon_->listening());

  // The route exists only so its deletion succeeds. Three entries go in and two lines come back:
  // 10.80 gives res 0, the empty string yields no line, and the absent 10.81 route gives res 512.
  ASSERT_EQ(0, run({"ip", "route", "add", "10.80.0.0/16", "dev", "lo"}));
  TextCalls routes;
  client().deleteRoutes({"10.80.0.0/16", "", "10.81.0.0/16"}, routes.callBack());
  ASSERT_TRUE(routes.exactly(1));
  EXPECT_EQ("(\n    \"delete 10.80.0.0/16 res: 0\",\n    \"delete 10.81.0.0/16 res: 512\"\n)",
            routes.at(0));

  TextCalls registered;
  client().deleteRoutesWhenAppKilled({"10.82.0.0/16"}, registered.callBack());
  ASSERT_TRUE(registered.exactly(1));
  EXPECT_EQ(std::nullopt, registered.at(0));

  TextCalls debug;
  client().debugInfoCallBack(debug.callBack());
  ASSERT_TRUE(debug.exactly(1));
  EXPECT_TRUE(contains(debug.at(0), "Debug Info: \n"));

  Calls<CommandResult> command;
  // The shell prints x and exits 3, so the result pairs status 3 with exactly the output "x".
  client().runCommand("printf x; exit 3", command.callBack());
  ASSERT_TRUE(command.exactly(1));
  EXPECT_EQ((CommandResult{3, "x"}), command.at(0));

  // A command without a callBack still runs, and later ones are answered.
  client().checkDaemonCallBack(nullptr);
  EXPECT_EQ("1024", checkDaemon());
  // A zero count shows that the request sent without a callback left no entry waiting for its
  // reply.
  EXPECT_EQ(0u, client().pendingCountForTesting());
}

TEST_F(DaemonRegisterTest, RouteRegistrarRegistersWithTheHelper) {
  startHelper();
  RouteRegistrar& registrar = client();
  // This is the callback-free overload of the registrar interface, so the only evidence is the
  // helper's log line counting two routes.
  registrar.deleteRoutesWhenAppKilled({"10.83.0.0/16", "10.84.0.0/16"});
  EXPECT_TRUE(helper_->waitForLog("routes to delete when the application is gone: 2"));
}

TEST_F(DaemonRegisterTest, EmptyRouteListGetsNoCallbackAndLeavesNothingPending) {
  startHelper();
  TextCalls none;
  client().deleteRoutes({}, none.callBack());
  // The empty list must produce no reply. A check answered after it shows the helper is still in
  // step.
  EXPECT_EQ("1024", checkDaemon());  // answered after the empty list's no-reply
  // Waiting 100 ms without a call is how the test shows that no callback ever arrives.
  EXPECT_TRUE(none.exactly(0, 100ms));
  EXPECT_EQ(0u, client().pendingCountForTesting());
}

TEST_F(DaemonRegisterTest, PortCommandHandsBackTwoDescriptorsOrAnError) {
  startHelper();
  client().createAuthorization();
  const auto token = client().authorizationExternalForm();
  // A token exists only after createAuthorization, and it must be 32 bytes.
  ASSERT_TRUE(token);
  ASSERT_EQ(32u, token->size());

  struct PortReply {
    std::optional<HelperError> error;
    int v4;
    int v6;
  };
  Calls<std::shared_ptr<PortReply>> granted;
  auto record = [](Calls<std::shared_ptr<PortReply>>& calls) {
    // release takes the descriptors out of the OwnedFd wrappers, so the test owns them and closes
    // them itself after checking them.
    return [cb = calls.callBack()](std::optional<HelperError> error, platform::ipc::OwnedFd v4,
                                   platform::ipc::OwnedFd v6) {
      cb(std::make_shared<PortReply>(PortReply{std::move(error), v4.release(), v6.release()}));
    };
  };
  client().bindToLowNumberPortAuthorization(token, record(granted));
  ASSERT_TRUE(granted.exactly(1));
  EXPECT_FALSE(granted.at(0)->error);
  EXPECT_GE(granted.at(0)->v4, 0);
  EXPECT_GE(granted.at(0)->v6, 0);
  ::close(granted.at(0)->v4);
  ::close(granted.at(0)->v6);

  Calls<std::shared_ptr<PortReply>> refused;
  // A 31-byte token, one short of the 32 created above, is refused with code -50, and no
  // descriptor comes back.
  client().bindToLowNumberPortAuthorization(std::vector<std::uint8_t>(31), record(refused));
  ASSERT_TRUE(refused.exactly(1));
  ASSERT_TRUE(refused.at(0)->error);
  EXPECT_EQ("NSOSStatusErrorDomain", refused.at(0)->error->domain);
  EXPECT_EQ(-50, refused.at(0)->error->code);
  EXPECT_EQ(-1, refused.at(0)->v4);
}

TEST_F(DaemonRegisterTest, UnreachableHelperGivesEveryCallBackTheHelperNotRunningText) {
  // No helper: nothing listens on the socket path.
  TextCalls load, routes, registered, version, debug;
  Calls<CommandResult> command;
  client().checkAndLoad(load.callBack());
  client().deleteRoutes({"10.0.0.0/8"}, routes.callBack());
  client().deleteRoutesWhenAppKilled({"10.0.0.0/8"}, registered.callBack());
  client().checkDaemonCallBack(version.callBack());
  client().debugInfoCallBack(debug.callBack());
  client().runCommand("true", command.callBack());
  const std::string notRunning = helperNotRunningText((dir_ / "helper.sock").string(), ENOENT);
  for (auto* calls : {&load, &routes, &registered, &version, &debug}) {
    ASSERT_TRUE(calls->exactly(1));
    EXPECT_TRUE(contains(calls->at(0), notRunning)) << calls->at(0).value_or("<nil>");
  }
  // For checkAndLoad the text is the not-running text alone. The version check wraps it in an
  // error description.
  EXPECT_EQ(load.at(0), notRunning);
  EXPECT_TRUE(contains(version.at(0), "Error Domain=NSCocoaErrorDomain Code=4099"));
  ASSERT_TRUE(command.exactly(1));
  EXPECT_EQ(-1, command.at(0).status);
  EXPECT_NE(std::string::npos, command.at(0).output.find(notRunning));
}

TEST_F(DaemonRegisterTest, HelperKilledMidRequestFailsItOnceWhileItsDaemonRuns) {
  config_.execCommand = true;
  startHelper();
  TextCalls load;
  client().checkAndLoad(load.callBack());
  ASSERT_TRUE(load.exactly(1));
  ASSERT_EQ(1u, daemon_->running().size());

  Calls<CommandResult> command;
  // The sleep outlasts the 10 s wait below, so the callback can only come from the connection
  // breaking.
  client().runCommand("sleep 30", command.callBack());
  ASSERT_TRUE(helper_->waitForLog("run command: sleep 30"));
  helper_->kill(SIGKILL);
  // Only the end of the connection can end this wait: a daemon (or the
  // sleep) holding an inherited copy of it would keep it open.
  ASSERT_TRUE(command.exactly(1, 10s));
  EXPECT_EQ(-1, command.at(0).status);
  EXPECT_NE(std::string::npos, command.at(0).output.find(kCommunication));
  EXPECT_NE(std::string::npos, command.at(0).output.find("Code=4097"));
  // Killing the helper must not take the daemon it loaded down with it.
  EXPECT_EQ(1u, daemon_->running().size());
  EXPECT_EQ(0u, client().pendingCountForTesting());
}

// SIGPIPE keeps its default action: a send without MSG_NOSIGNAL to the
// dead helper would end this test binary.
TEST_F(DaemonRegisterTest, CommandSentBeforeTheClientNoticesTheDropFailsOnce) {
  // SIGPIPE is set to its default action, and the previous disposition is saved so it can be
  // restored after the rounds.
  struct sigaction fallback {
  }, previous{};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fallback, &previous);
  // Whether the client has noticed the drop before the next command varies, so five rounds give
  // both orders a chance. Each round starts a new helper.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    startHelper();
    ASSERT_EQ("1024", checkDaemon());
    helper_->kill(SIGKILL);
    TextCalls version;
    client().checkDaemonCallBack(version.callBack());
    ASSERT_TRUE(version.exactly(1));
    // On the old connection, or on none: the helper is gone.
    EXPECT_TRUE(contains(version.at(0), kCommunication) ||
                contains(version.at(0), kHelperNotRunning))
        << version.at(0).value_or("<nil>");
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(DaemonRegisterTest, ReconnectsAfterTheHelperRestarts) {
  startHelper();
  ASSERT_EQ("1024", checkDaemon());
  helper_->stop();
  startHelper();
  // The first command may still meet the old connection; the next one
  // connects anew.
  auto first = checkDaemon();
  // If the first check meets the dead connection it must fail with the communication text, and the
  // following one must succeed.
  if (first != "1024") {
    EXPECT_TRUE(contains(first, kCommunication)) << first.value_or("<nil>");
    EXPECT_EQ("1024", checkDaemon());
  }
  EXPECT_EQ("1024", checkDaemon());
}

TEST_F(DaemonRegisterTest, HelperThatIsNotRootIsRefused) {
  const fs::path dir = dir_ / "impostor";
  fs::create_directories(dir);
  ::chown(dir.c_str(), 65534, 65534);
  const std::string socketPath = (dir / "helper.sock").string();
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid are dropped before uid, because after setuid the process can no longer change
    // them.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, 65534) != 0 ||
        ::syscall(SYS_setuid, 65534) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zero-filled, so the copied path stays terminated as long as it is shorter than
    // sun_path.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4)) {
      ::_exit(4);
    }
    (void)::write(ready[1], "r", 1);
    // The child holds the listener until the parent's SIGKILL at the end of the test.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child exits before writing, its write end closes and read returns 0, so the assertion
  // fails instead of hanging.
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));
  ::close(ready[0]);

  DaemonRegister::Options options;
  options.socketPath = socketPath;
  DaemonRegister impostorClient(options);
  TextCalls version;
  impostorClient.checkDaemonCallBack(version.callBack());
  ASSERT_TRUE(version.exactly(1));
  EXPECT_TRUE(contains(version.at(0), kCommunication));
  // The refusal names the uid the peer runs as.
  EXPECT_TRUE(contains(version.at(0), "the helper runs as uid 65534")) << *version.at(0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(DaemonRegisterTest, GoServicePathIsTheBundlesDaemonResource) {
  EXPECT_EQ((bundle_->resourcesPath() / "Vandrel-server-daemon").string(),
            client().goServicePath());
  // The Empty.app directory is never created, so there is no daemon resource and the path is
  // nullopt.
  platform::Bundle empty(dir_ / "Empty.app");
  DaemonRegister::Options options;
  options.bundle = &empty;
  EXPECT_EQ(std::nullopt, DaemonRegister(options).goServicePath());
}

class RegisterDaemonTest : public DaemonRegisterTest {
 protected:
  // A stand-in for pkexec: a script with `body`, given the installer's argv.
  std::string registerWith(const std::string& body) {
    // A shell script stands in for the elevation command. The client runs it with the installer's
    // command line, and `body` decides the exit status and output.
    const fs::path elevate = dir_ / "fake-pkexec";
    std::ofstream(elevate) << "#!/bin/sh\n" << body << "\n";
    ::chmod(elevate.c_str(), 0755);
    DaemonRegister::Options options;
    options.socketPath = (dir_ / "helper.sock").string();
    options.bundle = bundle_.get();
    options.elevate = {elevate.string()};
    options.installerPath = installerExecutable();
    // The client is local, but get() waits for the task to finish, so the reference capture never
    // outlives it.
    DaemonRegister client(options);
    // Off the test thread, which may have become the main thread.
    return std::async(std::launch::async, [&] { return client.registerDaemon(); }).get();
  }
};

TEST_F(RegisterDaemonTest, RefusedOrDismissedAuthorizationGivesTheLaunchdText) {
  // Exit statuses 126 and 127 are reported with the launchd error domain, and the code is the same
  // number.
  for (const int code : {126, 127}) {
    SCOPED_TRACE(code);
    const std::string text = registerWith("exit " + std::to_string(code));
    EXPECT_NE(std::string::npos, text.find("CFErrorDomainLaunchd Code=" + std::to_string(code)))
        << text;
  }
}

TEST_F(RegisterDaemonTest, FailingInstallerGivesItsReasonNotTheLaunchdText) {
  // Any other failure passes on the installer's stderr and does not use the launchd text.
  const std::string text = registerWith("echo 'disk full' >&2; exit 1");
  EXPECT_NE(std::string::npos, text.find("disk full")) << text;
  EXPECT_EQ(std::string::npos, text.find("CFErrorDomainLaunchd")) << text;
}

TEST_F(RegisterDaemonTest, SuccessfulInstallAnswersSuccessOffTheMainThread) {
  const fs::path stage = dir_ / "stage";
  const fs::path elevate = dir_ / "fake-pkexec";
  // The script execs its arguments with --root added, so the installer writes into stage instead
  // of the real filesystem.
  std::ofstream(elevate) << "#!/bin/sh\nexec \"$@\" --root " << stage.string() << "\n";
  ::chmod(elevate.c_str(), 0755);
  DaemonRegister::Options options;
  options.socketPath = (dir_ / "helper.sock").string();
  options.bundle = bundle_.get();
  options.elevate = {elevate.string()};
  options.installerPath = installerExecutable();
  DaemonRegister client(options);
  std::optional<std::string> answer;
  // The answer is posted to the main queue. runUntil drains that queue until the answer is set or
  // 30 s pass.
  client.registerDaemon([&](std::string text) { answer = std::move(text); }, platform::mainQueue());
  ASSERT_TRUE(platform::mainQueue().runUntil([&] { return answer.has_value(); }, 30s));
  EXPECT_EQ("success", *answer);
  EXPECT_TRUE(fs::exists(stage / "usr/libexec/vandrel/com.vandrel.mac.daemon"));
  const auto config = readFile(stage / "etc/vandrel/helper.conf");
  EXPECT_NE(std::string::npos,
            config.find("daemon_path = /usr/libexec/vandrel/Vandrel-server-daemon"))
      << config;
}

TEST(DaemonRegisterLocalTest, RunSystemCommandReportsStatusAndWholeOutput) {
  // A default-options client needs no helper, because runSystemCommand runs the shell command
  // itself.
  DaemonRegister client(DaemonRegister::Options{});
  const std::string big(200 * 1024, 'v');
  struct Case {
    std::string command;
    CommandResult expected;
  };
  // The cases: 200 KiB of output comes back whole; empty output reads "None"; exit 4 gives status
  // 4; the two bytes 0377 0376 also read "None"; and PATH is a fixed list rather than the test's
  // own.
  const std::vector<Case> cases = {
      {"head -c " + std::to_string(big.size()) + " /dev/zero | tr '\\0' v", {0, big}},
      {"true", {0, "None"}},
      {"exit 4", {4, "None"}},
      {"printf '\\377\\376'", {0, "None"}},
      {"echo \"$PATH\"", {0, "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.expected, client.runSystemCommand(c.command));
  }
}

TEST(DaemonRegisterLocalTest, RightsTableHasTheStartWebServiceRight) {
  // Only the port-binding command maps to a right. Other commands map to the empty string.
  EXPECT_EQ("com.vandrel.mac.startWebService", DaemonRegister::authorizationRightForCommand(
                                                   "bindToLowNumberPortAuthorization:withReply:"));
  EXPECT_EQ("", DaemonRegister::authorizationRightForCommand("checkDaemonCallback:"));
  std::vector<std::string> rows;
  DaemonRegister::enumerateRightsUsingBlock([&](std::string_view name, std::string_view rule,
                                                std::string_view description) {
    rows.push_back(std::string(name) + "|" + std::string(rule) + "|" + std::string(description));
  });
  // Enumerating the rights table yields exactly one row: name, rule and description.
  EXPECT_EQ((std::vector<std::string>{
                "com.vandrel.mac.startWebService|allow|REVO is trying to start its web service."}),
            rows);
}

TEST(DaemonRegisterLocalTest, AuthorizationIsThirtyTwoFreshRandomBytes) {
  DaemonRegister first(DaemonRegister::Options{});
  DaemonRegister second(DaemonRegister::Options{});
  // There is no external form until createAuthorization, and two clients must not share a token.
  EXPECT_EQ(std::nullopt, first.authorizationExternalForm());
  first.createAuthorization();
  second.createAuthorization();
  ASSERT_TRUE(first.authorizationExternalForm() && second.authorizationExternalForm());
  EXPECT_EQ(32u, first.authorizationExternalForm()->size());
  EXPECT_NE(first.authorizationExternalForm(), second.authorizationExternalForm());
}

TEST(DaemonRegisterLocalTest, PrintedFormsFollowThePropertyListStyle) {
  // Entries are quoted and escaped when needed: "plain/1.2:3" stays bare, while the empty string
  // and text with quotes, backslashes or newlines are quoted. CommandResult prints its status,
  // then its output, with "None" left bare and "x y" quoted.
  EXPECT_EQ("(\n)", describeArray({}));
  EXPECT_EQ("(\n    \"delete 10.0.0.0/8 res: 0\",\n    plain/1.2:3\n)",
            describeArray({"delete 10.0.0.0/8 res: 0", "plain/1.2:3"}));
  EXPECT_EQ("(\n    \"\",\n    \"a\\\"b\\\\c\\nd\"\n)", describeArray({"", "a\"b\\c\nd"}));
  EXPECT_EQ("(\n    0,\n    None\n)", (CommandResult{0, "None"}).description());
  EXPECT_EQ("(\n    3,\n    \"x y\"\n)", (CommandResult{3, "x y"}).description());
}

}  // namespace
}  // namespace vandrel::connection
