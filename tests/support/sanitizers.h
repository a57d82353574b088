#pragma once

// Which sanitizer the test binary was built with (scripts/test --sanitize).
// A test whose subject the sanitizer changes skips itself under it and says
// why; everything else in its binary still runs instrumented.

#include <algorithm>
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

}  // namespace vandrel::test_support
