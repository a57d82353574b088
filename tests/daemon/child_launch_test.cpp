// Starting one child of the daemon: it is reported started only once its
// program runs, never when its init ended before that. As root inside
// scripts/netns-run (a PID namespace per child needs the privilege).

#include "daemon/child_launch.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/helper/helper_fixture.h"

namespace vandrel::daemon {
namespace {

using helper::testing_support::requireRootNamespace;
using ::testing::HasSubstr;

ChildSpec trueProgram() {
  ChildSpec spec;
  spec.name = "true";
  spec.executable = "/bin/true";
  spec.argv = {"true"};
  spec.unprivileged = false;
  return spec;
}

// Lowers the soft limit of open descriptors while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ChildLaunchTest, AChildIsStartedOnlyOnceItsProgramRuns) {
  if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
  auto started = launchChild(trueProgram(), std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  int status = 0;
  ASSERT_EQ(started.value().pid, ::waitpid(started.value().pid, &status, 0));

  // Its init cannot move the descriptors it keeps above the program's
  // (past the limit) and ends before the program: no start.
  const int highest = ::dup(0);
  ::close(highest);
  ASSERT_LT(highest, 8) << "the test process holds too many descriptors for this limit";
  auto failed = [&] {
    const DescriptorLimit limit(17);
    return launchChild(trueProgram(), std::nullopt);
  }();
  ASSERT_FALSE(failed) << "reported started as pid " << failed.value().pid;
  EXPECT_THAT(failed.error().message, HasSubstr("cannot start true: descriptors"));
}

}  // namespace
}  // namespace vandrel::daemon
