// The one rule for the root services' lines about refused connections:
// the first of a kind from one caller in a period, then a count.

#include "platform/refusal_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vandrel::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class RefusalLogTest : public ::testing::Test {
 protected:
  std::vector<std::string> refuse(std::string_view kind, std::optional<uid_t> uid,
                                  std::string_view line, std::chrono::seconds at) {
    return log_.refused(kind, uid, line, start_ + at);
  }

  RefusalLog log_;
  const RefusalLog::Clock::time_point start_ = RefusalLog::Clock::now();
};

TEST_F(RefusalLogTest, TheFirstOfAKindAndCallerIsALineTheRestOfTheMinuteACount) {
  EXPECT_THAT(refuse("refused", 4343, "refused pid 1 uid 4343", 0s),
              ElementsAre("refused pid 1 uid 4343 (further ones like it are counted for 60 s)"));
  for (int i = 2; i <= 5; ++i) {
    EXPECT_THAT(refuse("refused", 4343, "refused pid " + std::to_string(i) + " uid 4343", 10s),
                IsEmpty());
  }
  // Another caller, another kind, an unidentified caller: each its own.
  EXPECT_EQ(1u, refuse("refused", 4344, "refused uid 4344", 20s).size());
  EXPECT_EQ(1u, refuse("idle", 4343, "idle uid 4343", 20s).size());
  EXPECT_EQ(1u, refuse("refused", std::nullopt, "refused someone", 20s).size());
  EXPECT_THAT(refuse("refused", std::nullopt, "refused someone", 21s), IsEmpty());
  EXPECT_EQ(start_ + 60s, log_.nextSummary());

  // The minute is over: the count, with the latest line; then the first
  // of the next minute.
  EXPECT_THAT(refuse("refused", 4343, "refused pid 6 uid 4343", 60s),
              ElementsAre("refused pid 5 uid 4343 (4 more like it)",
                          "refused pid 6 uid 4343 (further ones like it are counted for 60 s)"));
  EXPECT_THAT(log_.flush(start_ + 81s), ElementsAre("refused someone (1 more like it)"));
  // Nothing counted, nothing to write; what is left is written at the end.
  EXPECT_THAT(refuse("refused", 4343, "refused pid 7 uid 4343", 90s), IsEmpty());
  EXPECT_THAT(log_.flushAll(), ElementsAre("refused pid 7 uid 4343 (1 more like it)"));
  EXPECT_EQ(std::nullopt, log_.nextSummary());
}

TEST_F(RefusalLogTest, CallersBeyondTheTrackedOnesShareOneLineAndCount) {
  for (uid_t uid = 1000; uid < 1000 + RefusalLog::kMaxCallers; ++uid) {
    ASSERT_EQ(1u, refuse("refused", uid, "refused uid " + std::to_string(uid), 0s).size());
  }
  EXPECT_EQ(1u, refuse("refused", 5000, "refused uid 5000", 1s).size());
  for (uid_t uid = 5001; uid < 10000; ++uid) {
    ASSERT_THAT(refuse("refused", uid, "refused uid " + std::to_string(uid), 2s), IsEmpty());
  }
  // Another kind has callers of its own.
  EXPECT_EQ(1u, refuse("idle", 7000, "idle uid 7000", 2s).size());
  EXPECT_THAT(log_.flush(start_ + 61s), ElementsAre("refused uid 9999 (4999 more like it)"));
}

}  // namespace
}  // namespace vandrel::platform
