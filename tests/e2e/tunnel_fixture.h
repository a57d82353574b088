#pragma once

// The world of the end-to-end tests with the real helper and the real
// daemon, as a desktop user meets it: the application side
// (vandrel-e2e-client, running as that user) signs in at the HTTPS
// stand-in, whose lines point at Debian's ss-server in the outside
// namespace (see tests/daemon/topology.h: the line's server sits behind
// the client's gateway, off its own network), behind which a web server
// answers only what comes through the line. Inside the private namespaces
// of scripts/netns-run.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/catalogue_records.h"
#include "core/model_cache.h"
#include "core/static_data.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/test_servers.h"
#include "tests/daemon/topology.h"
#include "tests/e2e/application_side.h"
#include "tests/e2e/client_process.h"
#include "tests/helper/helper_fixture.h"
#include "tests/support/service_standin.h"
#include "tests/support/temp_dir.h"

namespace vandrel::e2e {

using namespace daemon::testing_support;
using helper::testing_support::eventually;
using helper::testing_support::HelperProcess;
using helper::testing_support::requireRootNamespace;
using test_support::ServiceStandin;
using A = Addresses;

constexpr int kDaemonPort = 50051;
constexpr uid_t kDesktopUid = 4242;
constexpr int kSsPort = 8388;
constexpr char kPassword[] = "line password";
constexpr char kListedHost[] = "web.test";      // in the rule list of the catalogue
constexpr char kUnlistedHost[] = "other.test";  // not in it

inline void chownTree(const fs::path& root, uid_t uid) {
  ::chown(root.c_str(), uid, uid);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::lchown(entry.path().c_str(), uid, uid);
  }
}

// The world, set up for the connect mode mode() names ("app", "ssw",
// "smartWeb", "web").
class TunnelWorld : public ::testing::Test {
 protected:
  virtual std::string mode() const = 0;

  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    sandbox_.writeHelperConfig({kDesktopUid}, kDaemonPort);
    user_ = sandbox_.addUser("vandrel-desk", kDesktopUid);
    // The resolver the client reads its DNS servers from; the host names
    // the line's server resolves.
    writeFile("/etc/resolv.conf", std::string("nameserver ") + A::kGateway4 + "\n");
    std::ofstream("/etc/hosts", std::ios::app)
        << A::kWeb4 << " " << kListedHost << " " << kUnlistedHost << "\n";
    session_ = std::make_unique<DesktopSession>(user_);
    ASSERT_TRUE(session_->start());
    before_ = session_->proxySettings();

    ASSERT_TRUE(outside_.create());
    const int ns = outside_.netnsFd();
    line_ = startSsServer(A::kLine4, kSsPort, kPassword, "aes-128-cfb",
                          (dir_ / "ss-server.log").string(), ns, sswMode() ? "/ws" : "");
    ASSERT_TRUE(eventually([&] { return acceptsConnections(A::kLine4, kSsPort, ns); }, 10s,
                           "ss-server to listen"));
    web_ = std::make_unique<WebServer>(A::kWeb4, "through the line", ns);
    web_->onlyFrom(A::isOutside);

    makeDaemonCopy();
    makeBundle();
    makeHome();
    scriptService();
    helper::HelperConfig config;
    config.allowedUids = {kDesktopUid};
    config.daemonPath = daemonPath().string();
    config.daemonPort = kDaemonPort;
    config.childrenUser = sandbox_.childrenUser().name;
    helper_ = std::make_unique<HelperProcess>(dir_.path(), config);
    ASSERT_TRUE(helper_->start());
  }

  void TearDown() override {
    client_.reset();
    if (helper_) helper_->stop();
    // What the helper would do when the application is gone for good.
    for (const pid_t pid : daemonPids()) ::kill(pid, SIGKILL);
    if (requireRootNamespace()) {
      EXPECT_EQ(0, DaemonProcess::runOnce({"-clear"}));
    }
  }

  bool sswMode() const { return mode() == "ssw"; }
  bool proxyMode() const { return mode() == "smartWeb" || mode() == "web"; }
  fs::path daemonPath() const { return dir_ / "daemon/Vandrel-server-daemon"; }
  fs::path bundle() const { return dir_ / "Vandrel.app"; }
  fs::path clientProgram() const { return bundle() / "Contents/MacOS/vandrel-e2e-client"; }
  fs::path home() const { return user_.home; }

  std::vector<pid_t> daemonPids() const {
    return helper::testing_support::processesRunning(daemonPath());
  }

  // The real daemon, root-owned, where the helper's configuration names it.
  void makeDaemonCopy() {
    fs::create_directories(daemonPath().parent_path());
    fs::copy_file(daemonProgram(), daemonPath(), fs::copy_options::overwrite_existing);
    ::chown(daemonPath().c_str(), 0, 0);
    ::chmod(daemonPath().c_str(), 0755);
  }

  void makeBundle() {
    ASSERT_NO_FATAL_FAILURE(writeBundleIdentity(bundle()));
    fs::copy_file(daemonProgram(), bundle() / "Contents/Resources/Vandrel-server-daemon");
    // The client runs as the desktop user, which may not reach the build
    // tree (a checkout in a private home): it runs from this bundle, and
    // finds the daemon channel's module beside its folder.
    fs::create_directories(bundle() / "Contents/MacOS");
    fs::create_directories(bundle() / "Contents/Frameworks");
    fs::copy_file(VANDREL_E2E_CLIENT, clientProgram());
    fs::copy_file(VANDREL_E2E_GRPC_MODULE,
                  bundle() / "Contents/Frameworks" / fs::path(VANDREL_E2E_GRPC_MODULE).filename());
  }

  // The user's home with the catalogue's rule list in the encrypted cache
  // (the smart mode's domains), all of it the user's.
  void makeHome() {
    fs::create_directories(home() / "cache");
    {
      test_support::ScopedEnv cache("XDG_CACHE_HOME", (home() / "cache").string());
      core::RuleModel rules;
      rules.version = "e2e";
      core::Domains domains;
      domains.proxyList = std::vector<std::string>{kListedHost};
      rules.domains = domains;
      core::saveModel(rules, core::kCnListCacheEntry);
    }
    chownTree(home(), kDesktopUid);
  }

  // The line is ss-server in the outside namespace, behind the websocket
  // plugin in the ssw mode.
  void scriptService() {
    const std::string line = std::string(R"("server":")") + A::kLine4 + R"(","port":)" +
                             std::to_string(kSsPort) + R"(,"password":")" + kPassword +
                             R"(","method":"aes-128-cfb")";
    scriptOneLineService(*service_, A::kLine4,
                         sswMode() ? R"("SSWConf":{)" + line + R"(,"host":")" + A::kLine4 +
                                         R"(","url":"ws://ws.test/ws","username":"kim"})"
                                   : R"("SSConf":{)" + line + "}");
  }

  void startClient() {
    const std::string runtime = "/run/user/" + std::to_string(kDesktopUid);
    auto environment =
        clientEnvironment(home(), bundle(), *service_, kDaemonPort, helper_->socketPath());
    // The desktop session's bus, where the proxy modes set the desktop's proxy.
    environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    client_ = std::make_unique<ClientProcess>(clientArguments(clientProgram().string(), mode()),
        environment, dir_ / "client.err", std::make_pair(kDesktopUid, kDesktopUid));
  }

  // A request as a program of the user makes it: plain in the whole-system
  // modes, through the proxy the desktop names in the proxy modes.
  std::string fetch(const std::string& host, int seconds = 15) {
    return session_->fetch("http://" + host + ":" + std::to_string(web_->port()) + "/", seconds);
  }

  std::string diagnostics() {
    return "\nclient:\n" + test_support::readFile(dir_ / "client.err") + "\ndaemon:\n" +
           DaemonProcess::log() + "\nhelper:\n" + helper_->log();
  }

  SystemSandbox sandbox_;
  TempDir dir_;
  TestUser user_;
  std::unique_ptr<DesktopSession> session_;
  std::string before_;
  Outside outside_;
  std::unique_ptr<ChildProgram> line_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<ServiceStandin> service_ = ServiceStandin::https();
  std::unique_ptr<HelperProcess> helper_;
  std::unique_ptr<ClientProcess> client_;
};

}  // namespace vandrel::e2e
