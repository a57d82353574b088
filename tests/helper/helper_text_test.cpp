/*
 * Checks that outputOrNone maps empty or non-UTF-8 text to "None", and that printable escapes text
 * onto one line and shortens it past a limit.
 */
#include "common/helper_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::helper {
namespace {

TEST(HelperTextTest, OutputIsNoneWhenEmptyOrNotUtf8) {
  EXPECT_EQ("None", outputOrNone(""));
  EXPECT_EQ("None", outputOrNone("ok\xFF"));
  EXPECT_EQ("x\n", outputOrNone("x\n"));
}

TEST(HelperTextTest, PrintableKeepsUntrustedTextOnOneLine) {
  EXPECT_EQ("a\\nb\\x00c\\\"d\\\\", printable(std::string("a\nb\0c\"d\\", 8)));
  EXPECT_EQ("\\xff", printable("\xFF"));
  // With a limit of 3, only "abc" is kept and a marker is appended after it.
  EXPECT_EQ("abc\xE2\x80\xA6", printable("abcdef", 3));
  EXPECT_EQ("\xE2\x80\x99", printable("\xE2\x80\x99"));
}

}  // namespace
}  // namespace vandrel::helper
