// The tunnel benchmark, run as its usage says (inside scripts/netns-run,
// as this test is, without a process namespace of its own), leaves nothing
// behind when it ends: what it started in the namespaces it made (the
// daemon, its children, the line's server) ends with it, and its files
// go. The test takes in whatever the benchmark leaves running (a child
// subreaper), names it and ends it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool inRootNamespace() {
  const char* flag = std::getenv("VANDREL_IN_NETNS");
  return ::geteuid() == 0 && flag != nullptr && std::string(flag) == "1";
}

// The processes whose parent is this one, with their command names.
std::vector<std::pair<pid_t, std::string>> children() {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid()) {
      found.emplace_back(std::stoi(name), line.substr(line.find('(') + 1, close - line.find('(') - 1));
    }
  }
  return found;
}

TEST(TunnelBenchTest, LeavesNoProcessRunningWhenItEnds) {
  if (!inRootNamespace()) GTEST_SKIP() << "the benchmark needs root inside scripts/netns-run";
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  // Its files go where the daemon's children can reach them: a temporary
  // directory of its own that every account may pass, watched here.
  char temp[] = "/tmp/vandrel-bench-tunnel-XXXXXX";
  ASSERT_NE(::mkdtemp(temp), nullptr);
  ::chmod(temp, 0755);
  // Its set-up (namespaces, the line, the daemon, a running tunnel) and
  // its end, with no benchmark in between.
  const pid_t bench = ::fork();
  if (bench == 0) {
    ::setenv("TMPDIR", temp, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    char program[] = VANDREL_BENCH_TUNNEL;
    char setUpOnly[] = "--set-up-only";
    char* argv[] = {program, setUpOnly, nullptr};
    ::execv(program, argv);
    ::_exit(127);
  }
  ASSERT_GT(bench, 0);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (::waitpid(bench, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(bench, SIGKILL);
      ::waitpid(bench, &status, 0);
      ADD_FAILURE() << "the benchmark did not end within 120 s";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  // What was bound to end with the benchmark (the first processes of its
  // children's process namespaces) ends a moment after it; what is still
  // there a few seconds later was left running.
  std::vector<std::pair<pid_t, std::string>> left;
  const auto grace = std::chrono::steady_clock::now() + 5s;
  do {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    left = children();
    if (left.empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < grace);
  for (const auto& [pid, command] : left) {
    ADD_FAILURE() << "the benchmark left " << command << " (pid " << pid << ") running";
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(-1, nullptr, 0) > 0) {
  }

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(temp)) files.push_back(entry.path().filename());
  EXPECT_TRUE(files.empty()) << "the benchmark left " << files.size() << " files in its temporary "
                             << "directory, such as " << (files.empty() ? "" : files.front());
  std::error_code ignored;
  fs::remove_all(temp, ignored);
}

}  // namespace
