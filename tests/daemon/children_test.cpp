// The daemon's children and their account: they run as the account the
// helper's configuration names, which must exist and be theirs alone, and
// the daemon refuses to start one otherwise, saying why. Runs the daemon
// executable inside the private namespaces of scripts/netns-run, with
// accounts that each test makes in its own /etc.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/proc_table.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/test_servers.h"

namespace vandrel::daemon {
namespace {

using namespace testing_support;
using helper::testing_support::eventually;
using helper::testing_support::requireRootNamespace;
using ::testing::HasSubstr;

constexpr int kPort = 50051;
constexpr int kSsPort = 8388;
constexpr char kPassword[] = "line password";

class ChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
    ASSERT_TRUE(sandbox_.mount());
    line_ = startSsServer("127.0.0.1", kSsPort, kPassword, "aes-128-cfb",
                          (sandbox_.scratch() / "ss-server.log").string());
    ASSERT_TRUE(eventually([&] { return acceptsConnections("127.0.0.1", kSsPort); }, 10s,
                           "ss-server to listen"));
  }

  // The daemon with `childrenUser` in its configuration (the sandbox's
  // own account when none is given).
  void startDaemon(std::optional<std::string> childrenUser = std::nullopt) {
    daemon_.reset();
    sandbox_.writeHelperConfig({}, kPort, std::move(childrenUser));
    daemon_ = std::make_unique<DaemonProcess>(kPort);
    ASSERT_TRUE(daemon_->start());
    client_ = AccelClient::connect(kPort);
  }

  Reply startSs() { return client_->startSs(ssRequest("127.0.0.1", kSsPort, kPassword)); }

  // A program of someone else's running as `user`.
  std::unique_ptr<ChildProgram> runAs(const TestUser& user) {
    return std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                 "--regid=" + std::to_string(user.gid), "--clear-groups",
                                 "/bin/sleep", "300"},
        (sandbox_.scratch() / "stranger.log").string());
  }

  SystemSandbox sandbox_;
  std::unique_ptr<ChildProgram> line_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<AccelClient> client_;
};

TEST_F(ChildrenTest, EveryChildAndWhatItStartsRunsAsTheConfiguredAccount) {
  startDaemon();
  ASSERT_TRUE(startSs().success) << DaemonProcess::log();
  ASSERT_TRUE(client_->startHttpProxy(httpProxyRequest()).success) << DaemonProcess::log();
  std::size_t children = 0;
  for (const pid_t pid : platform::proc::listPids()) {
    const auto stat = platform::proc::readStat(pid);
    if (pid == daemon_->pid() || !stat || stat->ppid == 0) continue;
    const auto parent = platform::proc::readStat(stat->ppid);
    // The daemon's children (their init processes) and the programs below.
    if (stat->ppid != daemon_->pid() && !(parent && parent->ppid == daemon_->pid())) continue;
    ++children;
    SCOPED_TRACE(stat->comm);
    const auto uids = platform::proc::processUids(pid);
    ASSERT_TRUE(uids);
    EXPECT_THAT(*uids, ::testing::Each(sandbox_.childrenUser().uid));
  }
  EXPECT_EQ(4u, children);  // two inits, ss-local and privoxy
}

TEST_F(ChildrenTest, NoChildStartsAsAMissingOrUnnamedAccount) {
  struct Case {
    std::string name;
    std::string childrenUser;
    std::string error;
  };
  const std::string missing = uniqueAccountName("vdc-gone");
  const std::vector<Case> cases = {
      {"none configured", "", "no account for the daemon's children is configured"},
      {"missing", missing, "the account \"" + missing + "\" for the daemon's children does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startDaemon(c.childrenUser);
    const Reply reply = startSs();
    ASSERT_TRUE(reply.rpcOk) << reply;
    EXPECT_FALSE(reply.success);
    EXPECT_THAT(reply.error, HasSubstr("cannot start ss-local: " + c.error));
    EXPECT_FALSE(client_->startHttpProxy(httpProxyRequest()).success);
    EXPECT_FALSE(listening(9090));
    EXPECT_FALSE(listening(9099));
  }
}

TEST_F(ChildrenTest, NoChildStartsAsAnAccountAnotherProgramRunsAs) {
  startDaemon();
  const TestUser& account = sandbox_.childrenUser();
  auto stranger = runAs(account);
  ASSERT_TRUE(eventually(
      [&] { return platform::proc::processUid(stranger->pid()) == account.uid; }, 5s,
      "the stranger to run as the children's account"));
  const Reply refused = startSs();
  EXPECT_FALSE(refused.success);
  EXPECT_THAT(refused.error, HasSubstr("the account \"" + account.name + "\" (uid " +
                                       std::to_string(account.uid) +
                                       ") for the daemon's children is not theirs alone: pid " +
                                       std::to_string(stranger->pid())));
  EXPECT_FALSE(listening(9090));
  EXPECT_TRUE(DaemonProcess::waitForLog("is not theirs alone"));

  // With the stranger gone the account is the children's again.
  stranger.reset();
  const Reply started = startSs();
  EXPECT_TRUE(started.success) << started << "\n" << DaemonProcess::log();
}

}  // namespace
}  // namespace vandrel::daemon
