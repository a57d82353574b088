// The text rules root code shares: UTF-8 validity and the one-line form
// of a log entry.

#include <gtest/gtest.h>

#include <string>

#include "platform/log_line.h"
#include "platform/utf8.h"

namespace vandrel::platform {
namespace {

TEST(Utf8Test, ValidityFollowsTheStandard) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xE2\x80\x99", true},       // U+2019
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x80", false},          // cut
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, isValidUtf8(c.text));
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.text)));
  }
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      toValidUtf8("a\xFF"
                  "b"));
}

TEST(LogLineTest, EveryEntryIsOneLineOfValidUtf8AndKeepsItsBytes) {
  struct Case {
    const char* name;
    std::string message;
    std::size_t limit;
    std::string line;
  };
  const Case cases[] = {
      {"plain text and quotes stay", "say \"hi\" \\ there", 100, "say \"hi\" \\ there"},
      {"a line feed cannot start a forged line", "ok\nfake: root logged in", 100,
       "ok\\nfake: root logged in"},
      {"control bytes", std::string("a\0b\r\x1b[2J\x7f", 9), 100, "a\\x00b\\x0d\\x1b[2J\\x7f"},
      {"ill-formed bytes show as themselves", "x\xFF\xC0\xAFy", 100, "x\\xff\\xc0\\xafy"},
      {"a cut sequence at the end", "ab\xE2\x80", 100, "ab\\xe2\\x80"},
      {"well-formed UTF-8 stays", "\xE2\x80\x99\xF0\x9F\x98\x80", 100,
       "\xE2\x80\x99\xF0\x9F\x98\x80"},
      {"a long entry is cut with an ellipsis", "abcdef", 3, "abc\xE2\x80\xA6"},
      {"the cut never splits a character", "ab\xE2\x80\x99z", 4, "ab\xE2\x80\xA6"},
      {"exactly the limit is not cut", "abc", 3, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = logLine(c.message, c.limit);
    EXPECT_EQ(c.line, line);
    EXPECT_EQ(std::string::npos, line.find('\n'));
    EXPECT_TRUE(isValidUtf8(line));
  }
}

}  // namespace
}  // namespace vandrel::platform
