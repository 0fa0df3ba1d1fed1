// The media waits of the disk pool's move and backup workers: the storage
// service's wait events set and clear the wait, the process query's line
// names it with the right message, and a backup's ended waits (but a
// volume in use) add their time on the program's clock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "storage/ss_int.h"
#include "tests/session/comm_test_support.h"
#include "tests/support/kernel_services.h"

namespace {

class MediaWait : public ::testing::Test {
 protected:
  void SetUp() override {
    commtest::EnsureKernel();
    ASSERT_EQ(zoztest::StartBuildMessages(&savedDir_), 0);
    std::memset(static_cast<void*>(&vars_), 0, sizeof vars_);
    pkCreateMutex(&vars_.mutex);
    before_ = pkSetAnchor(ANCHOR_BITFILE, &vars_);
    std::memset(static_cast<void*>(&waits_), 0, sizeof waits_);
    std::snprintf(mountPoint_.outputName, sizeof mountPoint_.outputName, "FILECLASS");
    std::snprintf(volume_.volName, sizeof volume_.volName, "/vols/00000001.BFS");
  }
  void TearDown() override {
    pkSetClockForTest(1, 0);
    pkSetAnchor(ANCHOR_BITFILE, before_);
    pkDestroyMutex(&vars_.mutex);
    if (savedDir_.empty()) unsetenv("ZOZUZAR_DIR");
    else setenv("ZOZUZAR_DIR", savedDir_.c_str(), 1);
  }
  // The query's line for the wait now ("" none).
  std::string Line() {
    char line[OUT_MAX_MESSAGE + 1] = "";
    return df::MediaWaitLine(waits_, line) ? line : "";
  }
  template <typename... Inserts>
  static std::string Message(int number, Inserts... inserts) {
    char text[OUT_MAX_MESSAGE + 1] = "";
    outFmtMsgf(text, number, inserts...);
    return text;
  }

  std::string savedDir_;
  bfVars vars_;
  void* before_ = nullptr;
  df::MediaWaits waits_;
  ssMpWaitEvent mountPoint_{};
  ssVolEventRecord volume_{};
  ssVolEventRecord scratch_{};  // no volume name: a scratch mount
};

// Each wait's begin shows its message with what it waits for and the
// seconds on the program's clock (moved on 7.5 seconds: 7, or 8 on a slow
// machine); its end leaves no line.
TEST_F(MediaWait, EachWaitShowsItsMessageUntilItEnds) {
  using Lines = std::vector<std::string>;
  const std::string vol = "/vols/00000001.BFS";
  const struct {
    int begin, end;
    const void* record;
    Lines lines;
  } cases[] = {
      {1, 2, &mountPoint_, {Message(970, "FILECLASS", 7), Message(970, "FILECLASS", 8)}},
      {5, 6, &volume_, {Message(974, vol.c_str(), 7), Message(974, vol.c_str(), 8)}},
      {5, 6, &scratch_, {Message(975, 7), Message(975, 8)}},
      {9, 10, &volume_, {Message(977, vol.c_str(), 7), Message(977, vol.c_str(), 8)}},
      {22, 23, &volume_, {Message(979, vol.c_str())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin);
    pkSetClockForTest(1, 0);
    EXPECT_EQ(Line(), "");
    df::NoteMediaWait(&waits_, c.begin, c.record, nullptr);
    pkSetClockForTest(1, 7500);
    const std::string line = Line();
    EXPECT_NE(std::find(c.lines.begin(), c.lines.end(), line), c.lines.end()) << line;
    EXPECT_NE(line.find(c.record == &mountPoint_ ? "FILECLASS" : c.record == &volume_ ? vol : "scratch"),
              std::string::npos)
        << line;
    df::NoteMediaWait(&waits_, c.end, nullptr, nullptr);
    EXPECT_EQ(Line(), "");
    EXPECT_EQ(waits_.active, 0);
  }
}

// A backup counts the time of its ended waits, but not of a wait for a
// volume in use; a begin without its record is passed over, and an event
// of another type changes nothing.
TEST_F(MediaWait, EndedWaitsAddTheirTimeButAVolumeInUseDoesNot) {
  int32_t waitMs = 0;
  const struct {
    int begin, end;
    const void* record;
    bool counted;
  } cases[] = {{1, 2, &mountPoint_, true}, {5, 6, &volume_, true}, {9, 10, &volume_, true},
               {22, 23, &volume_, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin);
    pkSetClockForTest(1, 0);
    df::NoteMediaWait(&waits_, c.begin, c.record, &waitMs);
    pkSetClockForTest(1, 4000);
    const int32_t before = waitMs;
    df::NoteMediaWait(&waits_, c.end, nullptr, &waitMs);
    if (c.counted) {
      EXPECT_GE(waitMs - before, 4000);
      EXPECT_LT(waitMs - before, 60000);
    } else {
      EXPECT_EQ(waitMs, before);
    }
  }
  df::NoteMediaWait(&waits_, 1, nullptr, &waitMs);
  EXPECT_EQ(waits_.active, 0);
  EXPECT_EQ(Line(), "");
  df::NoteMediaWait(&waits_, 5, &volume_, &waitMs);
  df::NoteMediaWait(&waits_, 77, &volume_, &waitMs);
  EXPECT_EQ(waits_.active, 1);
  EXPECT_EQ(std::string(waits_.volumeName), "/vols/00000001.BFS");
}

}  // namespace
