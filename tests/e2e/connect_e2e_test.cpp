// Connecting end to end, inside the private namespace of scripts/netns-run:
// the real helper (standalone, test configuration), the daemon stand-in
// executable as the daemon it starts, the HTTPS stand-in as the service,
// and the application side as a program of its own that reaches all three
// only through the run-time knobs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/application_side.h"
#include "tests/e2e/client_process.h"
#include "tests/helper/helper_fixture.h"
#include "tests/helper/helper_tool_fixture.h"
#include "tests/support/service_standin.h"

namespace vandrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace helper::testing_support;
using test_support::ScriptedReply;
using test_support::ServiceStandin;

const std::vector<std::string> kExcludeRoutes = {"10.201.0.0/16", "10.202.0.0/16"};

class ConnectEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    daemonPort_ = freeLoopbackPort();
    makeDaemonCopy();
    makeBundle();
    scriptService();
    helper::HelperConfig config;
    config.daemonPath = daemonPath().string();
    config.daemonPort = daemonPort_;
    helper_ = std::make_unique<HelperProcess>(dir_.path(), config);
    ASSERT_TRUE(helper_->start());
    // The routes a real daemon would have set up for the excluded hosts.
    for (const auto& route : kExcludeRoutes) {
      ASSERT_EQ(0, run({"ip", "route", "add", route, "dev", "lo"}));
    }
  }

  void TearDown() override {
    client_.reset();
    if (helper_) helper_->stop();
    for (const pid_t pid : processesRunning(daemonPath())) ::kill(pid, SIGKILL);
  }

  fs::path daemonPath() const { return dir_ / "daemon/Vandrel-server-daemon"; }
  fs::path bundle() const { return dir_ / "Vandrel.app"; }
  fs::path home() const { return dir_ / "home"; }

  void makeDaemonCopy() {
    fs::create_directories(daemonPath().parent_path());
    fs::copy_file(VANDREL_E2E_DAEMON, daemonPath(), fs::copy_options::overwrite_existing);
    ::chown(daemonPath().c_str(), 0, 0);
    ::chmod(daemonPath().c_str(), 0755);
    writeFile(dir_ / "daemon/Vandrel-server-daemon.port", std::to_string(daemonPort_) + "\n");
    std::string exclude;
    for (const auto& route : kExcludeRoutes) exclude += route + "\n";
    writeFile(dir_ / "daemon/Vandrel-server-daemon.exclude", exclude);
  }

  void makeBundle() {
    ASSERT_NO_FATAL_FAILURE(writeBundleIdentity(bundle()));
    fs::copy_file(VANDREL_E2E_DAEMON, bundle() / "Contents/Resources/Vandrel-server-daemon");
  }

  void scriptService() {
    scriptOneLineService(*service_, "127.0.0.1",
                         R"("SSConf":{"server":"198.51.100.7","port":8388,)"
                         R"("password":"pw","method":"chacha20"})");
  }

  void startClient(const std::string& mode) {
    client_ = std::make_unique<ClientProcess>(
        clientArguments(VANDREL_E2E_CLIENT, mode),
        clientEnvironment(home(), bundle(), *service_, daemonPort_, helper_->socketPath()),
        dir_ / "client.err");
  }

  // The daemon's calls since the last start, in order.
  std::vector<std::string> daemonCalls() const {
    std::vector<std::string> calls;
    for (const auto& line : readLines(dir_ / "daemon/Vandrel-server-daemon.log")) {
      if (line.rfind("serve ", 0) == 0)
        calls.clear();
      else if (line != "clear")
        calls.push_back(line);
    }
    return calls;
  }

  TempDir dir_;
  int daemonPort_ = 0;
  std::unique_ptr<ServiceStandin> service_ = ServiceStandin::https();
  std::unique_ptr<HelperProcess> helper_;
  std::unique_ptr<ClientProcess> client_;
};

TEST_F(ConnectEndToEndTest, ConnectDisconnectAndTheHelperCleansUpAfterAKilledApplication) {
  startClient("app");
  ASSERT_TRUE(client_->expect("signed in"));
  ASSERT_TRUE(client_->expect("lines: 1"));
  ASSERT_TRUE(client_->expect("ready"));
  // Signed in as the sign-in window does it, e-mail address or not.
  const auto login = service_->requestsTo("/api/1/login");
  ASSERT_FALSE(login.empty());
  EXPECT_EQ("username", login.front().param("auth_by"));

  // Connect: the terms are accepted on the way (the first attempt stops at
  // them), then the tunnel comes up.
  client_->send("connect");
  ASSERT_TRUE(client_->expect("status: on"));
  EXPECT_THAT(client_->said(),
              ::testing::IsSupersetOf({"alert: Terms Of Service: We will NOT collect or store any "
                                       "user private data, please check Terms Of Service for "
                                       "details.",
                                       "status: connecting", "status: off"}));
  ASSERT_TRUE(eventually([&] { return daemonCalls().size() >= 3; }, 10s, "GetExcludeRoute"));
  EXPECT_THAT(daemonCalls(),
              ::testing::ElementsAre("StartSS", "StartTun2socks", "GetExcludeRoute"));
  // Stored for the next launch, and registered with the helper.
  ASSERT_TRUE(helper_->waitForLog("routes to delete when the application is gone: 2"));
  const std::string stored = readFile(home() / "config/vandrel/com.vandrel.mac.offline.json");
  EXPECT_NE(std::string::npos, stored.find("lastExcludeArrayKey")) << stored;
  EXPECT_NE(std::string::npos, stored.find("10.201.0.0/16")) << stored;

  // Disconnect: the daemon stops the bridge, then SS; the service hears of it.
  client_->send("disconnect");
  ASSERT_TRUE(client_->expect("status: disconnecting"));
  ASSERT_TRUE(client_->expect("status: off"));
  EXPECT_THAT(daemonCalls(), ::testing::ElementsAre("StartSS", "StartTun2socks", "GetExcludeRoute",
                                                    "StopTun2socks", "StopSS"));
  ASSERT_TRUE(service_->waitForRequest("/api/2/line/disconnect/11", 10s));
  const auto released = service_->requestsTo("/api/2/line/disconnect/11").at(0);
  EXPECT_NE(std::string::npos, released.body.find(R"("boostSession":"bs-e2e")")) << released.body;

  // Connect again, then the application dies without a word.
  client_->send("connect");
  ASSERT_TRUE(client_->expect("status: on"));
  ASSERT_TRUE(helper_->waitForLog("routes to delete when the application is gone: 2", 2));
  for (const auto& route : kExcludeRoutes) ASSERT_TRUE(routePresent(route)) << route;
  ASSERT_FALSE(processesRunning(daemonPath()).empty());
  client_->kill();

  EXPECT_TRUE(eventually(
      [&] {
        return std::none_of(kExcludeRoutes.begin(), kExcludeRoutes.end(),
                            [](const std::string& route) { return routePresent(route); });
      },
      15s, "the registered routes to go"));
  EXPECT_TRUE(eventually([&] { return processesRunning(daemonPath()).empty(); }, 15s,
                         "the daemon to stop"));
}

// The program leaves with its own status whatever is still under way: a
// quit while the session request of a connect is unanswered, and a start
// whose line fetch fails while the requests that the sign-in set off run.
TEST_F(ConnectEndToEndTest, TheClientExitsWithItsStatusWhileRequestsAreInFlight) {
  ScriptedReply slow;
  slow.body = R"({"status":"ok","code":0})";
  slow.delay = 20s;  // cut short when the stand-in stops
  service_->replyTo("/api/2/line/connect/0", slow);
  startClient("app");
  ASSERT_TRUE(client_->expect("ready"));
  client_->send("connect");
  ASSERT_TRUE(service_->waitForRequest("/api/2/line/connect/0", 30s));
  client_->send("quit");
  EXPECT_TRUE(client_->exitsWith(0));

  service_->replyTo("/api/2/line/region", 500, "");
  startClient("app");
  ASSERT_TRUE(client_->expect("signed in"));
  EXPECT_TRUE(client_->exitsWith(1));
  EXPECT_THAT(client_->said(), ::testing::Contains(::testing::StartsWith("lines failed: ")));
}

}  // namespace
}  // namespace vandrel::e2e
