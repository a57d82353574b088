// Crash capture on a nearly full disk. The report directory is a small
// file system of the test's own (tmpfs in the private mount namespace the
// test runs in); the crash test program fills it to the last few KiB and
// faults.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/crash/crasher/crasher_run.h"
#include "tests/support/temp_dir.h"

namespace vandrel::crash {
namespace {

using crasher::CrashRun;
using crasher::problemWith;
using crasher::runCrasher;

class FLTCrashDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    volume_ = dir_.file("volume");
    std::filesystem::create_directory(volume_);
    if (::mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      GTEST_SKIP() << "no file system of the test's own can be mounted here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
  }

  test_support::TempDir dir_{"flt-disk"};
  std::string volume_;
  bool mounted_ = false;
};

TEST_F(FLTCrashDiskTest, RecordIsCompleteWhenTheLogWouldTakeTheLastFreeSpace) {
  // Several rounds: the record must win the last pages every time.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string reports = volume_ + "/round-" + std::to_string(round);
    std::filesystem::create_directory(reports);
    const CrashRun run = runCrasher(reports, {"full-disk", "16"});
    EXPECT_EQ(problemWith(run), "");
    std::filesystem::remove_all(reports);
  }
}

}  // namespace
}  // namespace vandrel::crash
