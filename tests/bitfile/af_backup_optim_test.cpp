// The sequential store's backup-optimisation marks on a local catalogue: a
// volume without a mark is scanned from (1, 0), a reset of one copy pool or
// of all, and the reset for a damaged or deleted copy-pool copy that reaches
// exactly the primary volumes of the first alias with a primary copy. The
// move control's media waits: AfMoveEvent over scripted events with its
// wait accounting, and the wait lines of a process query.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/af_remote_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/bitfile/bf_test_support.h"
#include "tests/bitfile/bf_command_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/support/command_fixture.h"
#include "tests/support/test_clock.h"

namespace {

using namespace bftest;

class AfBackupOptim : public BitfileCommandFixture {
 protected:
  void TearDown() override {
    pkSetClockForTest(1, 0);
    BitfileCommandFixture::TearDown();
  }

  using Mark = std::pair<int32_t, int32_t>;  // volume, copy pool
  static std::set<Mark> Marks() {
    std::set<Mark> marks;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAfBackupOptim, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector c[4]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, c, buffer, sizeof buffer) == 0) marks.insert({tbIntColumn(c[0], 0), tbIntColumn(c[1], 0)});
      tbCloseScan(t, h);
    });
    return marks;
  }
  static void SeedMarks(const std::set<Mark>& marks) {
    InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(LockBackupOptimization(t, xLock), 0);
      for (const Mark& m : marks) ASSERT_EQ(SetBackupOptimization(t, m.first, m.second, 7, 3), 0);
    });
  }
};

TEST_F(AfBackupOptim, MarksAreReadSetAndResetPerPoolOrForAll) {
  InTransaction([](tmTxnDesc* t) {
    int32_t start = -1, offset = -1;
    ASSERT_EQ(GetBackupOptimization(t, 40, -1, &start, &offset), 0);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(offset, 0);
    ASSERT_EQ(LockBackupOptimization(t, xLock), 0);
    ASSERT_EQ(SetBackupOptimization(t, 40, -1, 9, 2), 0);
    ASSERT_EQ(SetBackupOptimization(t, 40, -1, 11, 4), 0);  // replaces the mark
    ASSERT_EQ(GetBackupOptimization(t, 40, -1, &start, &offset), 0);
    EXPECT_EQ(start, 11);
    EXPECT_EQ(offset, 4);
  });
  SeedMarks({{41, -1}, {41, -2}, {41, -3}, {42, -1}});
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(AfResetBackupOptimization(t, 41, -2), 0); });
  EXPECT_EQ(Marks(), (std::set<Mark>{{40, -1}, {41, -1}, {41, -3}, {42, -1}}));
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(AfResetBackupOptimization(t, 41, 0), 0); });
  EXPECT_EQ(Marks(), (std::set<Mark>{{40, -1}, {42, -1}}));
  // A volume without marks: nothing to do.
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(AfResetBackupOptimization(t, 99, 0), 0); });
}

// Aggregates 100 and 200 are aliases (200 was made from 100); 300 stands
// alone. Which primary volumes lose their mark for copy pool -1.
TEST_F(AfBackupOptim, ACopyPoolCopyResetsThePrimaryVolumesOfTheFirstAliasWithAPrimaryCopy) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::pair<int32_t, std::vector<int32_t>>>> copies;
    int32_t copyPool;
    uint64_t bitfile;
    int expected;
    std::set<Mark> left;
  };
  const std::set<Mark> seeded = {{21, -1}, {21, -2}, {22, -1}, {23, -1}, {24, -1}};
  const std::vector<Case> cases = {
      {"the alias's primary volumes, for that copy pool only",
       {{100, {-1, {50}}}, {200, {3, {21, 22}}}, {300, {3, {23}}}},
       -1,
       100,
       0,
       {{21, -2}, {23, -1}, {24, -1}}},
      {"the first alias in order with a primary copy, no other",
       {{100, {4, {24}}}, {200, {3, {21, 22}}}},
       -1,
       200,
       0,
       {{21, -1}, {21, -2}, {22, -1}, {23, -1}}},
      {"a bitfile without aliases: its own primary volumes", {{300, {3, {23}}}}, -1, 300, 0,
       {{21, -1}, {21, -2}, {22, -1}, {24, -1}}},
      {"no primary copy: nothing is reset", {{300, {-1, {23}}}}, -1, 300, 0, seeded},
      {"a copy pool id that is not negative is refused", {{300, {3, {23}}}}, 3, 300, BF_INTERNAL, seeded},
  };
  // Each case on bitfile and volume ids of its own.
  int32_t off = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    off += 1000;
    auto shift = [off](const std::set<Mark>& marks) {
      std::set<Mark> out;
      for (const Mark& m : marks) out.insert({m.first + off, m.second});
      return out;
    };
    InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(SeedMember(t, 10 + off, 100 + off, 0, 40), 0);
      ASSERT_EQ(SeedMember(t, 10 + off, 200 + off, 0, 40), 0);
      for (const auto& [bitfile, copy] : c.copies) {
        std::vector<int32_t> vols;
        for (int32_t v : copy.second) vols.push_back(v + off);
        ASSERT_EQ(SeedCopy(t, bitfile + off, copy.first, 0, 0, 100, vols), 0);
      }
    });
    SeedMarks(shift(seeded));
    InTransaction([&](tmTxnDesc* t) {
      EXPECT_EQ(AfResetBackupOptimBitfileCopy(t, c.copyPool, 0, c.bitfile + off), c.expected);
    });
    std::set<Mark> left;
    for (const Mark& m : Marks())
      if (m.first > off && m.first < off + 1000) left.insert(m);
    EXPECT_EQ(left, shift(c.left));
  }
}

// The move control's waits over scripted events of the storage services.
TEST_F(AfBackupOptim, MoveEventsCountWaitsAndShowTheirLines) {
  afMoveCtl* m = AfAllocMoveCtl();
  ASSERT_NE(m, nullptr);
  const int64_t t0 = 1780000000000;
  // A still clock (a speed of 0 would be taken as real time).
  zoztest::ClockAtMs(t0, 1e-9);
  auto lines = [&] {
    char text[4096] = "";
    AfFormatMoveWaits(m, text, sizeof text);
    return std::string(text);
  };
  auto at = [&](int64_t ms) { zoztest::ClockAtMs(t0 + ms, 1e-9); };
  ssMpWaitEvent mp{};
  std::snprintf(mp.inputName, sizeof mp.inputName, "TAPECLASS");
  std::snprintf(mp.outputName, sizeof mp.outputName, "TAPECLASS");
  mp.waitKind = 3;
  EXPECT_EQ(lines(), "");
  AfMoveEvent(m, 1, &mp);
  at(4000);
  EXPECT_EQ(m->waits, 1);
  EXPECT_NE(lines().find("device class TAPECLASS (4 seconds)"), std::string::npos) << lines();
  AfMoveEvent(m, 2, &mp);
  EXPECT_EQ(m->waits, 0);
  EXPECT_EQ(m->waitMs, 4000);
  EXPECT_EQ(m->inClass[0], '\0');

  // Different classes: both names; one side only: that side's name.
  std::snprintf(mp.outputName, sizeof mp.outputName, "FILECLASS");
  AfMoveEvent(m, 1, &mp);
  EXPECT_NE(lines().find("TAPECLASS and FILECLASS"), std::string::npos) << lines();
  AfMoveEvent(m, 2, &mp);
  mp.waitKind = 2;
  AfMoveEvent(m, 1, &mp);
  at(6000);
  EXPECT_NE(lines().find("device class FILECLASS (2 seconds)"), std::string::npos) << lines();
  AfMoveEvent(m, 2, &mp);
  EXPECT_EQ(m->waitMs, 6000);

  // Volume waits: codes 3 to 10 add their time; 20 to 23 show the volume and
  // add nothing.
  ssVolEventRecord vol{};
  std::snprintf(vol.volName, sizeof vol.volName, "VOLIN1");
  struct Step {
    int begin, end;
    const char* shown;
    int64_t added;
  };
  const Step steps[] = {
      {3, 4, "input volume VOLIN1 (1 seconds)", 1000},   {7, 8, "access to input volume VOLIN1", 1000},
      {20, 21, "Current input volume: VOLIN1.", 0},        {5, 6, "output volume VOLIN1 (1 seconds)", 1000},
      {9, 10, "access to output volume VOLIN1", 1000}, {22, 23, "Current output volume: VOLIN1.", 0},
  };
  int64_t clock = 6000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.begin);
    const int64_t before = m->waitMs;
    AfMoveEvent(m, s.begin, &vol);
    clock += 1000;
    at(clock);
    EXPECT_EQ(m->waits, 1);
    EXPECT_NE(lines().find(s.shown), std::string::npos) << lines();
    AfMoveEvent(m, s.end, &vol);
    EXPECT_EQ(m->waits, 0);
    EXPECT_EQ(m->waitMs - before, s.added);
    EXPECT_EQ(lines(), "");
  }
  // A scratch volume's mount wait has no name.
  ssVolEventRecord scratch{};
  AfMoveEvent(m, 5, &scratch);
  EXPECT_NE(lines().find("scratch volume"), std::string::npos) << lines();
  AfMoveEvent(m, 6, &scratch);
  // An end without a begin leaves the count at 0; an unknown code changes
  // nothing.
  AfMoveEvent(m, 4, &vol);
  AfMoveEvent(m, 21, &vol);
  EXPECT_EQ(m->waits, 0);
  const int64_t before = m->waitMs;
  AfMoveEvent(m, 11, &vol);
  AfMoveEvent(m, 99, &vol);
  EXPECT_EQ(m->waits, 0);
  EXPECT_EQ(m->waitMs, before);
  PK_FREE(m);
}

}  // namespace
