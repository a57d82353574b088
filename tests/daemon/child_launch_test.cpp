// Starting one child of the daemon: it is reported started only once its
// program runs, never when its init ended before that. As root inside
// scripts/netns-run (a PID namespace per child needs the privilege).

#include "daemon/child_launch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/supervisor.h"

#include "tests/helper/helper_fixture.h"

namespace vandrel::daemon {
namespace {

using helper::testing_support::requireRootNamespace;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

ChildSpec trueProgram() {
  ChildSpec spec;
  spec.name = "true";
  spec.executable = "/bin/true";
  spec.argv = {"true"};
  spec.unprivileged = false;
  return spec;
}

// What a launch says when the soft limit of open descriptors is `soft`,
// from a process of its own that holds nothing but the standard streams
// and the pipe it answers on: descriptors the test runner passed on would
// otherwise take the room the launch is given.
std::string launchWithDescriptorLimit(rlim_t soft) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (answer[1] != 3 && ::dup2(answer[1], 3) != 3) ::_exit(1);
    ::close_range(4, ~0U, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto launched = launchChild(trueProgram(), std::nullopt);
    const std::string said = launched ? "reported started as pid " +
                                            std::to_string(launched.value().pid)
                                      : launched.error().message;
    (void)::write(3, said.data(), said.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string said;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(answer[0], buffer, sizeof(buffer))) > 0) said.append(buffer, n);
  ::close(answer[0]);
  ::waitpid(pid, nullptr, 0);
  return said;
}

TEST(ChildLaunchTest, AChildIsStartedOnlyOnceItsProgramRuns) {
  if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
  auto started = launchChild(trueProgram(), std::nullopt);
  ASSERT_TRUE(started) << started.error().message;
  int status = 0;
  ASSERT_EQ(started.value().pid, ::waitpid(started.value().pid, &status, 0));

  // Its init cannot move the descriptors it keeps above the program's
  // (past the limit) and ends before the program: no start.
  EXPECT_THAT(launchWithDescriptorLimit(17), HasSubstr("cannot start true: descriptors"));
}

// A child's output follows the rule of refused connections: a child that
// prints the same line thousands of times (a spin on a failing call) costs
// its first line and, once it ends (or the minute does), one count; lines
// of other kinds still show.
TEST(SupervisorTest, AFloodOfAChildsLinesIsItsFirstLineAndACount) {
  if (!requireRootNamespace()) GTEST_SKIP() << "needs root inside scripts/netns-run";
  std::mutex mutex;
  std::vector<std::string> lines;
  Supervisor supervisor(
      [&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
      },
      "");
  ChildSpec spec;
  spec.name = "spinner";
  spec.executable = "/bin/sh";
  spec.argv = {"sh", "-c",
               "i=0; while [ $i -lt 20000 ]; do echo \"accept: Too many open files ($i)\"; "
               "i=$((i+1)); done; echo done"};
  spec.unprivileged = false;
  auto started = supervisor.start(spec);
  ASSERT_TRUE(started) << started.error().message;
  const auto ended = [&] {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("spinner exited with status 0") != std::string::npos;
    });
  };
  ASSERT_TRUE(helper::testing_support::eventually(ended, 60s, "the spinner to end"));
  std::lock_guard lock(mutex);
  std::vector<std::string> flood;
  for (const auto& line : lines) {
    if (line.find("Too many open files") != std::string::npos) flood.push_back(line);
  }
  EXPECT_THAT(flood, ::testing::ElementsAre(
                         "spinner: accept: Too many open files (0) (further ones like it are "
                         "counted for 60 s)",
                         "spinner: accept: Too many open files (19999) (19999 more like it)"));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("spinner: done")));
}

}  // namespace
}  // namespace vandrel::daemon
