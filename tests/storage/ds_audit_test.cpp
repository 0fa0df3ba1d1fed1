// The disk-storage audit on a local catalogue damaged row by row and block
// by block: every finding reported without FIX with nothing changed, and
// repaired with FIX; the free maps left alone when the bitfile audit did
// not mark every segment. The bitfile layer answers from the disk store's
// rows (DF.Vol.Contents) and the inventory deletes its own objects, as in
// the stand-alone audit, where the disk store is not started.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/df_int.h"
#include "database/bv.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/admstart.h"
#include "storage/ds.h"
#include "storage/ds_int.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/backup_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace sstest;

constexpr int32_t kPool = 5;
constexpr int32_t kCapacity = 64;

struct Segment {
  int32_t volId, start, primary, numOverflow;
  uint64_t size;
};

// The catalogue of the backup tests (administration, policy and inventory
// installed and started, node 5 with file space /fs1) with the storage
// services' and the bitfile layer's tables and the disk pool.
class DsAudit : public imtest::BackupCatalogue {
 protected:
  void SetUp() override {
    BackupCatalogue::SetUp();
    if (HasFatalFailure()) return;
    Catalogue(3, 1, 1);
    if (HasFatalFailure()) return;
    ds::Term();
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    // The administration's fixture installs the storage services' tables
    // without the DISK class, which the disk pool needs.
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(bfInstall(t, InstallDate()), 0);
      ASSERT_EQ(SeedClass(t, "DISK", 0, SS_STRATEGY_DISK, {}), 0);
      ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kPool, SS_STRATEGY_DISK, 0)), 0);
    });
    int started = -1;
    std::string text = dbtest::ConsoleDuring([&] { started = ssInit(0); });
    ASSERT_EQ(started, 0) << text;
    wasServer_ = pkIsServerRole();
    pkSetServerRole(1);
  }
  void TearDown() override {
    pkSetServerRole(wasServer_);
    dsAuditSegmentsMarked(0);
    ss::Term();
    BackupCatalogue::TearDown();
  }

  // A stored object of the disk store: the inventory's backup version of
  // `bytes` bytes with id `bitfileId` and the disk store's row of its
  // segment at (volume, start).
  void StoredObject(int32_t volId, int32_t start, uint64_t bitfileId, uint64_t bytes) {
    std::string ll = "/f" + std::to_string(bitfileId);
    ASSERT_EQ(Backup(Object("/d", ll.c_str()), bitfileId, Day(1), bytes), 0) << console_;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kDfVolContents, &h), 0);
      ColumnVector row[7] = {tbInt32Column(volId), tbInt32Column(start), tbInt32Column(0),
                             tbInt32Column(kPool),  tbInt32Column(0),     af::I64(bitfileId),
                             tbInt32Column(0)};
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }

  // Whether the inventory holds the object: its backup version and its id
  // row.
  static bool InInventory(uint64_t objId) {
    bool version = Find(Versions(), objId) != nullptr;
    bool ids = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
      ColumnVector key[TB_MAX_COLUMNS] = {af::I64(objId)};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ids = tbFetch(h, key, buffer, sizeof buffer) == 0;
    });
    EXPECT_EQ(version, ids) << objId;
    return version && ids;
  }
  static std::string BvName(const char* prefix, int32_t volId) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%.10ld", prefix, static_cast<long>(volId));
    return name;
  }

  // A disk volume: its status row and free map, and (unless ssVolId is 0)
  // the storage services' rows under ssVolId.
  static void AddVolume(int32_t volId, const std::string& name, int access = DS_ACCESS_READWRITE,
                        int32_t ssVolId = -1, int32_t poolId = kPool) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, ds::kVolumeStatus, &h), 0);
      ColumnVector row[7] = {tbInt32Column(volId),       tbStringColumn(name.c_str()), tbInt32Column(poolId),
                             tbInt16Column(access),      tbInt32Column(kCapacity),     tbInt32Column(kCapacity),
                             tbInt32Column(4096)};
      ASSERT_EQ(tbInsert(h, row), 0);
      ASSERT_EQ(bvCreate(t, BvName("DSKV", volId).c_str(), kCapacity - 1), 0);
      int32_t ss = ssVolId < 0 ? volId : ssVolId;
      if (ss != 0) {
        ASSERT_EQ(SeedVolume(t, name.c_str(), ss, kPool, SS_STRATEGY_DISK), 0);
      }
    });
  }

  static void SetBits(int32_t volId, int32_t start, int32_t count) {
    InTransaction([&](tmTxnDesc* t) {
      DbOpenInstance* bv = nullptr;
      ASSERT_EQ(bvOpen(t, BvName("DSKV", volId).c_str(), &bv), 0);
      ASSERT_EQ(bvSet(bv, start, count), 0);
    });
  }

  // 1 when every bit of the range is set in the volume's free map.
  static int Bits(int32_t volId, int32_t start, int32_t count) {
    int set = -1;
    InTransaction([&](tmTxnDesc* t) {
      DbOpenInstance* bv = nullptr;
      ASSERT_EQ(bvOpen(t, BvName("DSKV", volId).c_str(), &bv), 0);
      set = bvTest(bv, start, count);
    });
    return set;
  }

  static bool VectorExists(const std::string& name) {
    bool exists = false;
    InTransaction([&](tmTxnDesc* t) {
      DbOpenInstance* bv = nullptr;
      exists = bvOpen(t, name.c_str(), &bv) == 0;
    });
    return exists;
  }

  // A segment row with its blocks set in the free map (when `mapped`).
  static void AddSegment(const Segment& s, bool mapped = true) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, ds::kSegments, &h), 0);
      ColumnVector row[6] = {tbInt32Column(s.volId),       tbInt32Column(s.start),
                             tbInt32Column(0),             tbInt32Column(s.primary),
                             tbInt32Column(s.numOverflow), tbInt64Column(static_cast<uint32_t>(s.size >> 32),
                                                                         static_cast<uint32_t>(s.size))};
      ASSERT_EQ(tbInsert(h, row), 0);
    });
    if (mapped) SetBits(s.volId, s.start, s.primary);
  }

  static void AddOverflow(int32_t volId, int32_t start, int32_t seq, int32_t rangeStart, int32_t count,
                          bool mapped = true) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, ds::kOverflow, &h), 0);
      ColumnVector row[5] = {tbInt32Column(volId), tbInt32Column(start), tbInt32Column(seq),
                             tbInt32Column(rangeStart), tbInt32Column(count)};
      ASSERT_EQ(tbInsert(h, row), 0);
    });
    if (mapped) SetBits(volId, rangeStart, count);
  }

  // Allocates the first `count` blocks of a fresh free map the way the
  // store does (reserved, then allocated, and counted at commit).
  static void AllocFirstBits(int32_t volId, int32_t count) {
    InTransaction([&](tmTxnDesc* t) {
      DbOpenInstance* bv = nullptr;
      ASSERT_EQ(bvOpen(t, BvName("DSKV", volId).c_str(), &bv), 0);
      int32_t reserved = 0;
      ASSERT_EQ(bvReserve(bv, count, 1, &reserved), 0);
      ASSERT_EQ(reserved, count);
      std::vector<int32_t> bits(static_cast<size_t>(count));
      ASSERT_EQ(bvAlloc(bv, count, bits.data()), 0);
      ASSERT_EQ(bits.front(), 0);
    });
  }

  // The rows of the table for the volume (and start, when given).
  static int Rows(const char* table, int columns, int32_t volId, int32_t start = -1) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      std::vector<ColumnVector> key(static_cast<size_t>(columns));
      key[0] = tbInt32Column(volId);
      key[1] = tbInt32Column(start);
      int keys = start < 0 ? 1 : 2;
      ASSERT_EQ(tbSearchBounds(h, key.data(), keys, 0, key.data(), keys, 0), 0);
      std::vector<ColumnVector> row(static_cast<size_t>(columns));
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row.data(), buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }

  static ColumnVector Column(const char* table, int columns, const std::vector<int32_t>& key, int column) {
    ColumnVector out{};
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      std::vector<ColumnVector> row(static_cast<size_t>(columns));
      for (size_t i = 0; i < key.size(); ++i) row[i] = tbInt32Column(key[i]);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row.data(), buffer, sizeof buffer) == 0) out = row[static_cast<size_t>(column)];
    });
    return out;
  }

  // The stand-alone order for the volumes: each volume's audit (which
  // creates its audit vectors), the bitfile audit's segment checks with
  // the sizes it claims (bad ones counted), then the table audit.
  static std::string StandAlone(int fix, const std::vector<std::pair<int32_t, std::string>>& volumes,
                                const std::vector<Segment>& marked, int* rc, int* bad, bool complete = true) {
    AuditControl control{};
    control.fix = fix;
    *bad = 0;
    return dbtest::ConsoleDuring([&] {
      InTransaction([&](tmTxnDesc* t) {
        for (const auto& v : volumes) {
          int missing = 0;
          ASSERT_EQ(DsAuditVolume(t, "AUDITDB", &control, kPool, v.first, v.second.c_str(), &missing), 0);
          ASSERT_EQ(missing, 0);
        }
        for (const Segment& s : marked) {
          int isBad = 0;
          ASSERT_EQ(dsAuditSegment(t, "AUDITDB", &control, "VOL", s.volId, s.start, 0,
                                   static_cast<uint32_t>(s.size), static_cast<uint32_t>(s.size >> 32), &isBad),
                    0);
          *bad += isBad;
        }
      });
      dsAuditSegmentsMarked(complete ? 1 : 0);
      *rc = dsAuditDB("AUDITDB", &control);
    });
  }

  static int Count(const std::string& text, int number) {
    int n = 0;
    std::string key = std::to_string(number);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
    return n;
  }

  int wasServer_ = 0;
};

// Blocks 10-12 and 20 allocated with no segment are two unused runs; two
// segments sharing block 7 are one shared block; FIX frees the runs and
// deletes both segments with their objects, and no audit vector remains.
TEST_F(DsAudit, UnusedRunsAndSharedBlocksInTheFreeMap) {
  AddVolume(1, "/disk/one");
  const Segment a{1, 5, 3, 0, 3 * 4096}, b{1, 7, 2, 0, 2 * 4096};
  AddSegment(a);
  AddSegment(b);
  StoredObject(1, 5, 0x100000001ull, a.size);
  StoredObject(1, 7, 0x100000002ull, b.size);
  if (HasFatalFailure()) return;
  SetBits(1, 10, 3);
  SetBits(1, 20, 1);
  const std::vector<std::pair<int32_t, std::string>> vols{{1, "/disk/one"}};

  int rc = -1, bad = -1;
  std::string report = StandAlone(0, vols, {a, b}, &rc, &bad);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(Count(report, 4256), 1) << report;
  EXPECT_EQ(Count(report, 4288), 1) << report;
  EXPECT_EQ(Count(report, 4286), 2) << report;
  EXPECT_NE(report.find("Block(s) 10 for 3"), std::string::npos) << report;
  EXPECT_NE(report.find("Block(s) 20 for 1"), std::string::npos) << report;
  EXPECT_EQ(Bits(1, 10, 3), 1) << "nothing is changed without FIX";
  EXPECT_EQ(Rows(ds::kSegments, 6, 1), 2);
  EXPECT_TRUE(InInventory(0x100000001ull));
  EXPECT_TRUE(InInventory(0x100000002ull));
  EXPECT_FALSE(VectorExists(BvName("AUD1", 1)));
  EXPECT_FALSE(VectorExists(BvName("AUD2", 1)));

  std::string repair = StandAlone(1, vols, {a, b}, &rc, &bad);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Count(repair, 4289), 1) << repair;
  EXPECT_EQ(Count(repair, 4287), 2) << repair;
  EXPECT_EQ(Bits(1, 10, 1) + Bits(1, 11, 1) + Bits(1, 12, 1) + Bits(1, 20, 1), 0);
  EXPECT_EQ(Bits(1, 5, 4), 1) << "the deleted segments' blocks are left to the store";
  EXPECT_EQ(Rows(ds::kSegments, 6, 1), 0);
  EXPECT_FALSE(InInventory(0x100000001ull)) << repair;
  EXPECT_FALSE(InInventory(0x100000002ull)) << repair;
  EXPECT_TRUE(Versions().empty());
  EXPECT_FALSE(VectorExists(BvName("AUD1", 1)));
}

// Each segment of a bitfile against its rows: the cases that mark it bad,
// a wrong size or overflow count (corrected with FIX) and blocks missing
// from the free map (set with FIX).
TEST_F(DsAudit, SegmentsAgainstTheirRowsAndTheFreeMap) {
  AddVolume(1, "/disk/one");
  // Overflow rows 1 without 0.
  AddSegment({1, 2, 1, 1, 4096});
  AddOverflow(1, 2, 1, 30, 1);
  // Two blocks hold 8,192 bytes; the bitfile claims 8,193.
  AddSegment({1, 4, 2, 0, 8192});
  // The row says 5,000 bytes and no overflow; the bitfile claims 6,000 and
  // the segment has one overflow range.
  AddSegment({1, 8, 1, 0, 5000});
  AddOverflow(1, 8, 0, 40, 1);
  // Blocks 12-13 are not marked allocated.
  AddSegment({1, 12, 2, 0, 8192}, false);
  struct Case {
    Segment claimed;
    int bad;
  };
  const std::vector<Case> cases = {
      {{1, 2, 1, 1, 4096}, 1}, {{1, 4, 2, 0, 8193}, 1}, {{1, 8, 1, 1, 6000}, 0},
      {{1, 12, 2, 0, 8192}, 0}, {{1, 50, 1, 0, 100}, 1},  // no row at all
  };
  AuditControl control{};
  for (int fix : {0, 1}) {
    control.fix = fix;
    std::string text = dbtest::ConsoleDuring([&] {
      InTransaction([&](tmTxnDesc* t) {
        int missing = 0;
        ASSERT_EQ(DsAuditVolume(t, "AUDITDB", &control, kPool, 1, "/disk/one", &missing), 0);
        for (const Case& c : cases) {
          int bad = -1;
          ASSERT_EQ(dsAuditSegment(t, "AUDITDB", &control, "/disk/one", 1, c.claimed.start, 0,
                                   static_cast<uint32_t>(c.claimed.size), 0, &bad),
                    0);
          EXPECT_EQ(bad, c.bad) << "start " << c.claimed.start << " fix " << fix;
        }
      });
    });
    EXPECT_EQ(Count(text, fix ? 4260 : 4259), 1) << text;
    EXPECT_EQ(Count(text, fix ? 4258 : 4257), 1) << text;
    ColumnVector size = Column(ds::kSegments, 6, {1, 8, 0}, 5);
    ColumnVector overflow = Column(ds::kSegments, 6, {1, 8, 0}, 4);
    EXPECT_EQ(size.value, fix ? 6000u : 5000u);
    EXPECT_EQ(tbIntColumn(overflow, -1), fix ? 1 : 0);
    EXPECT_EQ(Bits(1, 12, 2), fix ? 1 : 0);
  }
}

// Segment rows no bitfile has and overflow rows without their primary
// range: 4250 without FIX, 4251 with FIX and the rows deleted.
TEST_F(DsAudit, OrphanSegmentAndOverflowRows) {
  AddVolume(1, "/disk/one");
  AddSegment({1, 3, 1, 2, 3 * 4096});
  AddOverflow(1, 3, 0, 10, 1);
  AddOverflow(1, 3, 1, 12, 1);
  AddSegment({1, 6, 1, 0, 4096});
  StoredObject(1, 6, 9, 4096);
  if (HasFatalFailure()) return;
  AddOverflow(1, 20, 0, 30, 2);  // no primary range at 20
  AddOverflow(1, 20, 1, 33, 1);
  const std::vector<std::pair<int32_t, std::string>> vols{{1, "/disk/one"}};
  int rc = -1, bad = 0;
  std::string report = StandAlone(0, vols, {{1, 6, 1, 0, 4096}}, &rc, &bad, false);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Count(report, 4250), 2) << "one orphan segment, one orphan overflow group: " << report;
  EXPECT_EQ(Rows(ds::kOverflow, 5, 1), 4);

  std::string repair = StandAlone(1, vols, {{1, 6, 1, 0, 4096}}, &rc, &bad, false);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Count(repair, 4251), 2) << repair;
  EXPECT_EQ(Rows(ds::kSegments, 6, 1, 3), 0);
  EXPECT_EQ(Rows(ds::kSegments, 6, 1, 6), 1);
  EXPECT_EQ(Rows(ds::kOverflow, 5, 1), 0);
  EXPECT_TRUE(InInventory(9)) << "the object of a known segment stays";
}

// When the bitfile audit did not mark every segment, no block is judged
// unused and the free maps stay as they are, even with FIX; in the storage
// agent there is nothing to audit.
TEST_F(DsAudit, FreeMapsAreLeftAloneWithoutEverySegmentsMarks) {
  AddVolume(1, "/disk/one");
  AddSegment({1, 5, 3, 0, 3 * 4096});
  StoredObject(1, 5, 7, 3 * 4096);
  if (HasFatalFailure()) return;
  int rc = -1, bad = 0;
  std::string text = StandAlone(1, {{1, "/disk/one"}}, {}, &rc, &bad, false);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Count(text, 4287), 0) << text;
  EXPECT_EQ(Bits(1, 5, 3), 1);
  EXPECT_FALSE(VectorExists(BvName("AUD1", 1)));
  EXPECT_TRUE(InInventory(7));

  pkSetServerRole(0);
  AuditControl control{};
  control.fix = 1;
  std::string agent = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(dsAuditDB("AUDITDB", &control), 0);
    EXPECT_EQ(DsAuditVolStat("AUDITDB", &control), 0);
  });
  EXPECT_EQ(Count(agent, 4256), 0) << agent;
}

// The status rows against the storage services' catalogue: another volume
// id there, an access code not valid for disk, a volume only disk storage
// knows in a known pool (recreated), and a row of an unknown volume and pool
// (deleted).
TEST_F(DsAudit, VolumeStatusRowsAgainstTheCatalogue) {
  AddVolume(2, "/disk/two", DS_ACCESS_READWRITE, 12);
  AddVolume(3, "/disk/three", DS_ACCESS_OFFSITE);
  AddVolume(4, "/disk/four", DS_ACCESS_READWRITE, 0);
  AddVolume(6, "/disk/six", DS_ACCESS_READWRITE, 0, 99);
  AuditControl control{};
  int rc = -1;
  std::string report = dbtest::ConsoleDuring([&] { rc = DsAuditVolStat("AUDITDB", &control); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Count(report, 4248), 2) << report;
  EXPECT_EQ(Count(report, 4261), 1) << report;
  EXPECT_EQ(Count(report, 4250), 1) << report;
  EXPECT_EQ(Rows(ds::kVolumeStatus, 7, 2), 1) << "unchanged without FIX";
  EXPECT_EQ(Rows(ds::kVolumeStatus, 7, 6), 1);

  control.fix = 1;
  std::string repair = dbtest::ConsoleDuring([&] { rc = DsAuditVolStat("AUDITDB", &control); });
  EXPECT_EQ(rc, 0);
  for (const char* v : {"/disk/two", "/disk/four"})
    EXPECT_NE(repair.find(std::string("volume ") + v + " was corrected"), std::string::npos) << repair;
  EXPECT_EQ(Count(repair, 4262), 1) << repair;
  EXPECT_EQ(Count(repair, 4251), 1) << repair;
  EXPECT_EQ(Rows(ds::kVolumeStatus, 7, 2), 0);
  EXPECT_EQ(Rows(ds::kVolumeStatus, 7, 12), 1) << "the row takes the catalogue's volume id";
  EXPECT_EQ(tbIntColumn(Column(ds::kVolumeStatus, 7, {3}, 3), -1), DS_ACCESS_READWRITE);
  EXPECT_EQ(Rows(ds::kVolumeStatus, 7, 6), 0);
  InTransaction([](tmTxnDesc* t) {
    int32_t volId = 0, poolId = 0, strategy = 0;
    ASSERT_EQ(SsTestVol(t, "/disk/four", &volId, &poolId, &strategy), 0);
    EXPECT_EQ(volId, 4);
    EXPECT_EQ(poolId, kPool);
  });
  std::string after = dbtest::ConsoleDuring([&] { rc = DsAuditVolStat("AUDITDB", &control); });
  EXPECT_EQ(rc, 0);
  for (int n : {4249, 4251, 4262}) EXPECT_EQ(Count(after, n), 0) << n << ": " << after;
}

// AUDIT VOLUME of a volume that should be empty: leftover rows on a
// READWRITE volume only get the advice; on a READONLY volume FIX removes
// them and clears the free map.
TEST_F(DsAudit, AnEmptyVolumeWithLeftoverRows) {
  AddVolume(1, "/disk/one");
  AddVolume(2, "/disk/two", DS_ACCESS_READONLY);
  AddVolume(3, "/disk/three");
  // Blocks 0-2 allocated as the store allocates them, held by a segment
  // at 0 with an overflow range at 2.
  for (int32_t v : {1, 2}) {
    AllocFirstBits(v, 3);
    AddSegment({v, 0, 2, 1, 3 * 4096}, false);
    AddOverflow(v, 0, 0, 2, 1, false);
  }
  auto audit = [](int32_t volId, int fix, std::string* text) {
    int rc = -1;
    *text = dbtest::ConsoleDuring([&] { InTransaction([&](tmTxnDesc* t) { rc = DsAuditEmptyVol(t, fix, volId); }); });
    return rc;
  };
  std::string text;
  EXPECT_EQ(audit(3, 1, &text), 0);
  EXPECT_EQ(audit(1, 1, &text), 152);
  EXPECT_NE(text.find("READ_ONLY"), std::string::npos) << text;
  EXPECT_EQ(Rows(ds::kSegments, 6, 1), 1);
  EXPECT_EQ(audit(2, 0, &text), 152);
  EXPECT_EQ(Rows(ds::kSegments, 6, 2), 1);
  EXPECT_EQ(audit(2, 1, &text), 152);
  EXPECT_NE(text.find("was removed"), std::string::npos) << text;
  EXPECT_EQ(Rows(ds::kSegments, 6, 2) + Rows(ds::kOverflow, 5, 2), 0);
  EXPECT_EQ(Bits(2, 0, 1) + Bits(2, 1, 1) + Bits(2, 2, 1), 0);
  EXPECT_EQ(audit(2, 1, &text), 0) << text;
}

}  // namespace
