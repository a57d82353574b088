#pragma once

// Which sanitizer the test binary was built with (scripts/test --sanitize).
// A test whose subject the sanitizer changes skips itself under it and says
// why; everything else in its binary still runs instrumented.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vandrel::test_support {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// What ThreadSanitizer changes that some tests are about: it runs a
// signal's handler only at its next interception point (not before raise()
// returns), refuses new threads in a child forked from a multi-threaded
// process, and runs a thread of its own in every process.

// A program a test starts from an instrumented tree reports to its
// standard error and goes on (or ends by a signal the test sends it), so
// nobody sees its exit status: the test reads what it wrote instead. The
// first report in `output`, from the start of its headline's line to the
// end; empty when there is none.
inline std::string_view sanitizerReport(std::string_view output) {
  static constexpr std::string_view kHeadlines[] = {
      "WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
      "runtime error: "};  // UndefinedBehaviorSanitizer's
  std::size_t first = std::string_view::npos;
  for (const auto headline : kHeadlines) first = std::min(first, output.find(headline));
  if (first == std::string_view::npos) return {};
  const std::size_t line = output.rfind('\n', first);
  return output.substr(line == std::string_view::npos ? 0 : line + 1);
}

// Inside scripts/netns-run a program of an instrumented tree writes its
// reports to files of that directory instead, one a process, named after
// the program and ending in its pid (cmake/Guards.cmake); the script fails
// the whole test on any. What the process `pid` wrote there, so that the
// test that started it can fail the case that did; empty elsewhere.
inline std::string sanitizerReportFilesOf(pid_t pid) {
  namespace fs = std::filesystem;
  const std::string ending = "." + std::to_string(pid);
  std::string reports;
  std::error_code error;
  for (fs::directory_iterator it("/run/vandrel-netns-run/sanitizer-reports", error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= ending.size() || !name.ends_with(ending)) continue;
    std::ostringstream text;
    text << std::ifstream(it->path()).rdbuf();
    reports += text.str();
  }
  return reports;
}

}  // namespace vandrel::test_support
