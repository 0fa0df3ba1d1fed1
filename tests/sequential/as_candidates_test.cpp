// Reclamation and migration candidates on a formatted scratch database: the
// reclaimable percentage as a table, the FULL volumes before the filling
// ones, RECLAIM 100, the off-site search with SERVER classes and
// OFFSITERECLLIMIT, and the migration delay.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/sequential/as_test_support.h"
#include "storage/ss_records.h"
#include "sequential/as_admin.h"

namespace {

using namespace astest;

// The defaults describe a FULL read/write tape volume without logical occupancy or dates, so a
// test names only what differs. Designated initializers must follow the order of declaration, so
// moving a field here breaks the tests that use them.
struct VolState {
  uint64_t written = 0, physical = 0;
  int64_t logical = -1;  // -1: no logical occupancy
  int fullState = 1;
  uint64_t estCapacity = 0;
  int access = VOL_READWRITE;
  int32_t classId = kTapeClass;
  int lastWriteDaysAgo = -1;  // -1: none
  int lastReadDaysAgo = -1;
};

class SeqCandidates : public SeqFixture {
 protected:
  void SetUp() override {
    SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    Start();
  }
  // The threshold is changed in the pool's descriptor in memory, under the sequential storage
  // mutex. The pool must exist, as the result of the look-up is used unchecked.
  static void Reclaim(int32_t poolId, int threshold) {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    SsFindPool(poolId)->reclaim = threshold;
    pkReleaseMutex(m);
  }
  // A volume of the pool with the given state; its assignment row moved
  // with it.
  void Volume(const char* name, int32_t volId, const VolState& v, int32_t poolId = kPool) {
    DefineVolume(name, volId, 0, poolId);
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* status = nullptr;
      TableHandle* assign = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolStatus, &status), 0);
      ASSERT_EQ(tbOpen(t, kAsVolAssign, &assign), 0);
      as::StatusRow s;
      ASSERT_EQ(s.Read(status, volId, true), 0);
      // Deleted before the columns change: the assignment key holds the full state and bytes
      // written, and must still match the stored row.
      ASSERT_EQ(as::DeleteAssignment(assign, s), 0);
      s.row.Set(ST_BYTESWRITTEN, as::Put64(v.written));
      s.row.Set(ST_PHYSOCC, as::Put64(v.physical));
      // A negative value becomes a null column, which is different from a logical occupancy of 0.
      if (v.logical >= 0) s.row.Set(ST_LOGOCC, as::Put64(static_cast<uint64_t>(v.logical)));
      else s.row.SetNull(ST_LOGOCC);
      s.row.SetInt(ST_FULLSTATE, v.fullState);
      s.row.Set(ST_ESTCAP, as::Put64(v.estCapacity));
      s.row.SetInt(ST_ACCESS, v.access);
      s.row.SetInt(ST_CLASSID, v.classId);
      PackedDate now{};
      LocalDate(&now);
      unsigned char bytes[PACKED_DATE_LENGTH];
      // 0 is a real value meaning today; only a negative number leaves the date as DefineVolume
      // made it.
      if (v.lastWriteDaysAgo >= 0) {
        DateToBytes(DecrDate(now, v.lastWriteDaysAgo), bytes);
        // The length is given explicitly because the packed date is binary and may contain a zero
        // byte, where a plain C string would end.
        s.row.SetText(ST_LASTWRITE, std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
      }
      if (v.lastReadDaysAgo >= 0) {
        DateToBytes(DecrDate(now, v.lastReadDaysAgo), bytes);
        s.row.SetText(ST_LASTREAD, std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
      }
      ASSERT_EQ(s.Insert(status), 0);
      ASSERT_EQ(as::InsertAssignment(assign, s), 0);
    });
  }
  // Gives "name:id", or an empty string for id 0, the answer for no candidate. The starting values
  // make an id left unset show up as "?:-1" instead of passing for none.
  static std::string OnSite(int32_t poolId = kPool) {
    int32_t id = -1;
    char name[AS_VOL_NAME_SIZE] = "?";
    EXPECT_EQ(asGetReclaimableVol(poolId, &id, name), 0);
    return id == 0 ? "" : std::string(name) + ":" + std::to_string(id);
  }
  // The list ends with a null pointer and may itself be null, in which case the count must be 0.
  // The caller owns it and frees it with one PK_FREE, so the names are copied first.
  static std::vector<std::string> OffSite(int32_t poolId = kPool) {
    slist names = nullptr;
    int32_t count = -1;
    EXPECT_EQ(asGetReclaimableOffsiteVols(poolId, &names, &count), 0);
    std::vector<std::string> out;
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i) out.push_back(names[i]);
    EXPECT_EQ(count, static_cast<int32_t>(out.size()));
    if (names != nullptr) PK_FREE(names);
    return out;
  }
};

TEST(ReclaimablePct, TruncatingSixtyFourBitArithmetic) {
  const uint64_t two = 200, big = 3000000000ull;
  struct Case {
    uint64_t w, a;
    // Null means no logical occupancy. When given, it takes the place of the physical one: 1000
    // written with 300 physical gives 70, but 80 with 200 logical.
    const uint64_t* l;
    int full;
    // For a volume still filling, the larger of written bytes and estimate is the base: 300 of
    // 1000 gives 30, while an estimate of 200 is below the 400 written and 300 of 400 gives 75.
    uint64_t est;
    uint32_t pct;
  } cases[] = {
      {1000, 300, nullptr, 1, 0, 70},
      {1000, 300, &two, 1, 0, 80},
      {400, 100, nullptr, 0, 1000, 30},  // not 75: the estimated capacity counts
      {400, 100, nullptr, 0, 200, 75},
      {3, 1, nullptr, 1, 0, 66},         // truncated
      {0, 0, nullptr, 0, 0, 0},
      {100, 500, nullptr, 1, 0, 0},      // more occupied than written: nothing to reclaim
      {big * 4, big, nullptr, 1, 0, 75},  // beyond 32 bits
  };
  for (const Case& c : cases)
    EXPECT_EQ(AsReclaimablePct(c.w, c.a, c.l, c.full, c.est), c.pct) << c.w << " " << c.a;
}

TEST_F(SeqCandidates, FullVolumesComeFirstAndTheBestPercentageWins) {
  Reclaim(kPool, 50);
  // (400 - 10) / 400 is 97.5, truncated to 97. It is chosen below only while no FULL volume
  // qualifies.
  Volume("FILL1", 31, {.written = 400, .physical = 10, .fullState = 0, .estCapacity = 400});  // 97
  EXPECT_EQ(OnSite(), "FILL1:31");
  Volume("FULL1", 32, {.written = 1000, .physical = 300});                  // 70
  // The logical 50 counts: (900 - 50) / 900 gives 94, where the physical 100 would give 88.
  Volume("FULL2", 33, {.written = 900, .physical = 100, .logical = 50});    // 94
  Volume("FULL3", 34, {.written = 800, .physical = 100, .access = VOL_OFFSITE});
  Volume("FULL4", 35, {.written = 700, .physical = 0, .fullState = -1});    // pending
  Volume("FULL5", 36, {.written = 500, .physical = 490});                   // 2
  // A FULL candidate hides every filling volume, even one with more to
  // reclaim.
  EXPECT_EQ(OnSite(), "FULL2:33");
  ssSession* s = Session();
  // A volume held by a session is passed over, so the next best FULL volume, at 70, takes its
  // place.
  asVolDesc* held = Acquire(s, 33, "FULL2");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(OnSite(), "FULL1:32");
  Reclaim(kPool, 100);
  EXPECT_EQ(OnSite(), "");
  // No volume that may be chosen reaches 99; the filling one stops at 97.
  Reclaim(kPool, 99);
  EXPECT_EQ(OnSite(), "");
  EXPECT_EQ(OnSite(42), "");  // an unknown pool
}

TEST_F(SeqCandidates, OffsiteCandidatesByServerClassAndLimit) {
  Reclaim(kPool, 40);
  Volume("OFF1", 41, {.written = 1000, .physical = 100, .access = VOL_OFFSITE});
  Volume("SRVRW", 42, {.written = 900, .physical = 100, .classId = kServerClass});
  Volume("TAPERW", 43, {.written = 800, .physical = 100});
  Volume("SRVOFF", 44, {.written = 700, .physical = 100, .access = VOL_OFFSITE, .classId = kServerClass});
  Volume("SRVUNAV", 45, {.written = 600, .physical = 100, .access = VOL_UNAVAILABLE, .classId = kServerClass});
  Volume("OFFLOW", 46, {.written = 500, .physical = 400, .access = VOL_OFFSITE});
  // All of it can be reclaimed, yet it is listed after the FULL volumes.
  Volume("OFFFILL", 47, {.written = 300, .physical = 0, .fullState = 0, .access = VOL_OFFSITE});
  // TAPERW is on site and not of a SERVER class, SRVUNAV is unavailable, and OFFLOW reaches only
  // 20 of the required 40.
  EXPECT_EQ(OffSite(), (std::vector<std::string>{"OFF1", "SRVRW", "SRVOFF", "OFFFILL"}));
  options_->offsiteReclLimit = 2;
  EXPECT_EQ(OffSite(), (std::vector<std::string>{"OFF1", "SRVRW"}));
  // 100 turns the search off rather than asking for 100 percent: OFFFILL, with nothing occupied,
  // would meet that.
  Reclaim(kPool, 100);
  EXPECT_TRUE(OffSite().empty());
}

TEST_F(SeqCandidates, LeastRecentlyReferencedWithTheMigrationDelay) {
  Volume("OLD", 51, {.written = 100, .physical = 100, .lastWriteDaysAgo = 30, .lastReadDaysAgo = 3});
  Volume("OLDER", 52, {.written = 90, .physical = 90, .lastWriteDaysAgo = 20});
  Volume("TODAY", 53, {.written = 80, .physical = 80, .fullState = 0, .lastWriteDaysAgo = 0});
  Volume("AWAY", 54, {.written = 70, .physical = 70, .access = VOL_OFFSITE, .lastWriteDaysAgo = 90});
  int32_t id = -1;
  char name[AS_VOL_NAME_SIZE];
  int skipped = -1;
  ASSERT_EQ(asGetLRRMigrVol(kPool, 1, &id, name, &skipped), 0);
  // The later of the last write and last read counts: 3 days for OLD, 20 for OLDER. AWAY is older
  // than both but off site.
  EXPECT_EQ(id, 52);  // OLD was read three days ago
  EXPECT_STREQ(name, "OLDER");
  EXPECT_EQ(skipped, 1);  // TODAY
  // With no delay TODAY is no longer skipped, but OLDER is still the least recently used. The
  // skipped value is set back to 0.
  ASSERT_EQ(asGetLRRMigrVol(kPool, 0, &id, name, &skipped), 0);
  EXPECT_EQ(id, 52);
  EXPECT_EQ(skipped, 0);
}

TEST_F(SeqCandidates, EveryVolumeWithinTheDelayGivesNoneAndDelaySkipped) {
  Volume("NEW1", 61, {.written = 100, .physical = 100, .lastWriteDaysAgo = 0});
  Volume("NEW2", 62, {.written = 50, .physical = 50, .fullState = 0, .lastWriteDaysAgo = 0});
  // Holds no bytes, so it is not offered although no recent date rules it out.
  Volume("EMPTY", 63, {.written = 0, .physical = 0, .fullState = 0});
  int32_t id = -1;
  int skipped = -1;
  // The name is optional; a null pointer is accepted here.
  ASSERT_EQ(asGetLRRMigrVol(kPool, 1, &id, nullptr, &skipped), 0);
  EXPECT_EQ(id, 0);
  // Two volumes fall within the delay but the result is 1: it is a flag, not a count.
  EXPECT_EQ(skipped, 1);
}

}  // namespace
