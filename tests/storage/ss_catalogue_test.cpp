// Storage services in the server role on a local catalogue: the install of
// a format, the start-up over seeded rows (older rows brought to the current
// level), the look-ups, the volume cache, volume ids across a restart, the
// transaction participant and space reservations. Sequential storage, the
// device layer's class definitions and disk storage are played by the
// in-process double of tests/storage/ss_test_support.h.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_local_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace sstest;

// Fixture for the server-role tests. A test writes catalogue rows with Install or Seed, each
// committed by InTransaction, then calls ssInit, which builds the descriptors behind SsAnchor from
// them. Rows written after ssInit are seen by look-ups that read the tables, while changes to a
// descriptor act at once and leave the catalogue as it was.
class SsCatalogue : public StorageDoubleFixture {
 protected:
  void TearDown() override {
    // RecordEnd, set by a test, would otherwise stay in place for the tests that follow. Kinds
    // count from 1, so the loop ends at SS_ACTION_KINDS - 1.
    for (int k = 1; k < ss::SS_ACTION_KINDS; ++k) ss::SetActionEndFunc(k, nullptr);
    StorageDoubleFixture::TearDown();
  }
  void Install() {
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(ssInstall(t, InstallDate(), 0), 0); });
  }
  // A catalogue with the DISK class, a FILE class (id 1), a disk pool and a
  // sequential pool chained to it, written as an earlier level wrote them.
  void Seed() {
    // The install supplies the DISK class with id 0, to which DISKPOOL below refers. The marks lie
    // one step past the ids in use: class 1 gives 2, pool 2 gives 3, and copy pools -1 and -2 give
    // -3, since copy pool ids run downwards.
    Install();
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}, {5, "/vols"}}), 0);
      PoolRow disk = Pool("DISKPOOL", 1, SS_STRATEGY_DISK, 0, 2);
      ASSERT_EQ(SeedPool(t, disk), 0);
      PoolRow seq = Pool("SEQPOOL", 2, SS_STRATEGY_SEQ, 1, 0, {-1, -2});
      seq.withColumn20 = false;
      seq.withVerifyData = false;
      ASSERT_EQ(SeedPool(t, seq), 0);
      ASSERT_EQ(SetMarks(t, 2, 3, 10, -3), 0);
    });
  }
  static std::string Console(const std::function<void()>& body) { return dbtest::ConsoleDuring(body); }
  // Start-up over rows it cannot take stops with -1 after a diagnostic that
  // names what is wrong, and leaves the component uninitialised.
  void ExpectStartUpStops(const std::function<void(tmTxnDesc*)>& seed, const char* diagnostic) {
    // Install and seed are committed before ssInit runs, so the start-up reads finished rows and
    // its failure can come from nothing but what the seed wrote.
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(ssInstall(t, InstallDate(), 0), 0); });
    InTransaction(seed);
    std::string text = dbtest::ConsoleDuring([] { EXPECT_EQ(ssInit(0), -1); });
    EXPECT_NE(text.find(diagnostic), std::string::npos) << text;
    EXPECT_EQ(SsInitializationIsComplete(), 0);
  }
};

TEST_F(SsCatalogue, FormatInstallsTheTablesTheMarksAndTheDiskClass) {
  Install();
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(Mark(t, 1), 1);
    EXPECT_EQ(Mark(t, 2), 1);
    // The volume mark is the next id to hand out, so the first volume of a new catalogue gets 2.
    EXPECT_EQ(Mark(t, 3), 2);
    EXPECT_EQ(Mark(t, 4), -1);
    EXPECT_EQ(Mark(t, 5), -999);
    int32_t found = 0, strategy = 0, classId = -1;
    ASSERT_EQ(SsTestClass(t, "DISK", &found, &strategy, &classId, nullptr), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(strategy, SS_STRATEGY_DISK);
    EXPECT_EQ(classId, 0);
    // These tables are still empty, so a successful open is what shows that the install created
    // them.
    for (const char* table : {kSsPoolIds, kSsPoolContents, kSsVolumeNames, kSsVolumeIds}) {
      TableHandle* h = nullptr;
      EXPECT_EQ(tbOpen(t, table, &h), 0) << table;
    }
  });
}

TEST_F(SsCatalogue, StartUpLoadsClassesAndPoolsAndUpgradesOlderRows) {
  Seed();
  ASSERT_EQ(ssInit(0), 0);
  EXPECT_EQ(SsInitializationIsComplete(), 1);
  ssVars* v = SsAnchor();
  ASSERT_NE(v, nullptr);
  // Each mark is loaded as stored and the last id used is derived from it: one below for classes,
  // pools and volumes (10 gives 9), one above for copy pools (-3 gives -2), whose ids descend.
  EXPECT_EQ(v->HwmClassId, 2);
  EXPECT_EQ(v->LastClassId, 1);
  EXPECT_EQ(v->HwmPoolId, 3);
  EXPECT_EQ(v->LastPoolId, 2);
  EXPECT_EQ(v->LwmCopyPoolId, -3);
  EXPECT_EQ(v->LastCopyPoolId, -2);
  EXPECT_EQ(v->HwmVolId, 10);
  EXPECT_EQ(v->LastVolId, 9);
  // The DISK class stays with the storage services.
  EXPECT_EQ(Log().classes, (std::vector<std::string>{"1:FILECLASS:1=" + DevTypeValue(DEVTYPE_FILE) + ";5=/vols;"}));
  EXPECT_EQ(Log().asInits, 1);
  // Start-up hands each pool to the layer of its strategy, so either list holds just its own pool.
  EXPECT_EQ(Log().diskPools, (std::vector<std::string>{"DISKPOOL"}));
  EXPECT_EQ(Log().seqPools, (std::vector<std::string>{"SEQPOOL"}));

  ssPoolDesc* seq = SsFindPoolByName("SEQPOOL");
  ASSERT_NE(seq, nullptr);
  // Slots count from 0 and DISKPOOL has the first, so SEQPOOL is also reached as pools[1].
  EXPECT_EQ(seq->slot, 1);
  EXPECT_EQ(seq->poolId, 2);
  EXPECT_STREQ(seq->className, "FILECLASS");
  EXPECT_EQ(seq->migDelay, 0);
  EXPECT_EQ(seq->verifyData, 0) << "an empty VERIFYDATA loads as 0";
  EXPECT_EQ(seq->copyContinue, 1);
  ASSERT_EQ(seq->numCopyPools, 2);
  EXPECT_EQ(seq->copyPoolIds[0], -1);
  EXPECT_EQ(seq->copyPoolIds[1], -2);
  EXPECT_STREQ(SsFindPool(1)->className, "DISK");
  // The row without MIGDELAY was rewritten with 0 before it was loaded.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kSsPools, &h), 0);
    ColumnVector row[33]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    row[0] = tbStringColumn("SEQPOOL");
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
    // The type check and the default of -1 both tell a stored 0 from an empty column, which a
    // default of 0 would hide.
    EXPECT_EQ(row[20].type, static_cast<uint32_t>(TB_COL_INT32));
    EXPECT_EQ(tbIntColumn(row[20], -1), 0);
  });
}

TEST_F(SsCatalogue, AnAttributeRowWithoutTheCopyPoolMarkGetsMinusOne) {
  Seed();
  // INT32_MIN makes SetMarks leave the copy pool mark out. Start-up then takes -1, from which the
  // last copy pool id becomes 0, meaning that none has been used, and writes the -1 back to the
  // row.
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(SetMarks(t, 2, 3, 10, INT32_MIN), 0); });
  ASSERT_EQ(ssInit(0), 0);
  EXPECT_EQ(SsAnchor()->LwmCopyPoolId, -1);
  EXPECT_EQ(SsAnchor()->LastCopyPoolId, 0);
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(Mark(t, 4), -1); });
}

TEST_F(SsCatalogue, APoolOfAnUnknownClassStopsStartUp) {
  // The install created class 0 alone, so class id 7 has no row to resolve to.
  ExpectStartUpStops([](tmTxnDesc* t) { ASSERT_EQ(SeedPool(t, Pool("ORPHAN", 5, SS_STRATEGY_SEQ, 7)), 0); },
                     "storage pool ORPHAN, class id 7");
}

TEST_F(SsCatalogue, MorePoolsThanSlotsStopStartUp) {
  ExpectStartUpStops(
      [](tmTxnDesc* t) {
        // One pool more than there are slots: with 999 slots the loop writes P0 to P999 with ids 1
        // to 1000. All use class 0, so the class check cannot be what stops the start.
        for (int i = 0; i < SS_POOL_SLOTS + 1; ++i)
          ASSERT_EQ(SeedPool(t, Pool("P" + std::to_string(i), i + 1, SS_STRATEGY_DISK, 0)), 0);
      },
      "more than 999 storage pools");
}

TEST_F(SsCatalogue, ACopyPoolListLongerThanItsColumnStopsStartUp) {
  ExpectStartUpStops(
      [](tmTxnDesc* t) {
        TableHandle* h = nullptr;
        ASSERT_EQ(SeedPool(t, Pool("BADLIST", 5, SS_STRATEGY_DISK, 0)), 0);
        ASSERT_EQ(tbOpen(t, kSsPools, &h), 0);
        static unsigned char list[8];
        // The list is a four-byte count followed by four-byte pool ids. A count of 3 needs 4 + 3 *
        // 4 = 16 bytes, but the column holds 8, room for one id, so loading it by its count would
        // read past the end.
        SetFour(list, 3);
        SetFour(list + 4, 1);
        ColumnVector row[33]{};
        row[0] = tbStringColumn("BADLIST");
        row[23] = tbBytesColumn(list, sizeof list);
        // Column 0 is the key that finds the row, and 23 names the column to replace.
        ASSERT_EQ(tbUpdate(h, row, 23), 0);
      },
      "copy storage pool list of storage pool BADLIST");
}

TEST_F(SsCatalogue, ADatabaseWithoutTheTablesStopsStartUpAndUtilityModeReadsNone) {
  // Nothing was installed, so the start fails at the first table it needs. The same empty database
  // then serves utility mode, which must succeed without reading a table.
  std::string text = Console([] { EXPECT_EQ(ssInit(0), -1); });
  EXPECT_NE(text.find("SS.Globals"), std::string::npos) << text;
  EXPECT_NE(text.find("0101"), std::string::npos) << text;
  EXPECT_EQ(SsInitializationIsComplete(), 0);
  ss::Term();
  ASSERT_EQ(ssInit(1), 0);
  EXPECT_EQ(SsInitializationIsComplete(), 1);
  EXPECT_EQ(SsAnchor()->utilityMode, 1);
  EXPECT_EQ(SsAnchor()->LastClassId, 0);
}

TEST_F(SsCatalogue, VolumeIdsRiseAcrossARestartAndTheMarkIsRaisedFirst) {
  Install();
  ASSERT_EQ(ssInit(0), 0);
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(ssNetAssignVolId(&a), 0);
  ASSERT_EQ(SsAssignVolId(&b), 0);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 3u);
  // Ids 2 and 3 are out and the catalogue already says 4. Were the mark raised later than the
  // grant, a crash in between would let the next start hand out an id twice.
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(Mark(t, 3), 4); });
  // A restart on the committed mark hands out only higher ids.
  ss::Term();
  ASSERT_EQ(ssInit(0), 0);
  ASSERT_EQ(ssNetAssignVolId(&c), 0);
  EXPECT_EQ(c, 4u);
}

TEST_F(SsCatalogue, LookUpsPassOverPendingPoolsAndReportEveryPoolSequential) {
  Seed();
  ASSERT_EQ(ssInit(0), 0);
  int32_t strategy = 0, classId = -1;
  char name[SS_POOL_NAME_SIZE];
  ASSERT_EQ(SsGetPoolAttr(nullptr, 1, name, &strategy, &classId, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "DISKPOOL");
  EXPECT_EQ(strategy, SS_STRATEGY_SEQ) << "a disk pool is reported sequential";
  // The flag is set in the descriptor in memory and not in the catalogue. Both look-ups now hide
  // the pool although its slot is still filled.
  SsFindPool(2)->pending = 1;
  EXPECT_EQ(SsFindPool(2), nullptr);
  EXPECT_EQ(SsFindPoolByName("SEQPOOL"), nullptr);
  EXPECT_EQ(SsGetPoolAttr(nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr), SS_INTERNAL);
  InTransaction([](tmTxnDesc* t) {
    int32_t id = 0, st = 0;
    EXPECT_EQ(ssOpenPoolByName(t, "SEQPOOL", &id, &st), SS_POOL_NOT_FOUND);
    ASSERT_EQ(ssOpenPoolByName(t, "DISKPOOL", &id, &st), 0);
    EXPECT_EQ(id, 1);
    // The count rises with the open and is back at 0 once the transaction has ended, with no
    // explicit close.
    EXPECT_EQ(SsFindPoolByName("DISKPOOL")->openCount, 1);
    int32_t next = 0;
    // The next pool of DISKPOOL is the pending one.
    EXPECT_EQ(ssOpenNextPoolById(t, 1, &next, &st), SS_INTERNAL);
    EXPECT_EQ(ssOpenNextPoolById(t, 2, &next, &st), SS_INTERNAL) << "not open in the transaction";
  });
  EXPECT_EQ(SsFindPoolByName("DISKPOOL")->openCount, 0) << "a read-only vote closes the pools";
  // The slot is read directly because SsFindPool passes over a pending pool and would return null
  // here.
  SsAnchor()->pools[1]->pending = 0;
  InTransaction([](tmTxnDesc* t) {
    int32_t next = 0, st = 0;
    ASSERT_EQ(ssOpenPoolById(t, 1, &st), 0);
    ASSERT_EQ(ssOpenNextPoolById(t, 1, &next, &st), 0);
    EXPECT_EQ(next, 2);
    // Pool 2 counts as open in this transaction because the call before opened it as the next of
    // pool 1. That is why the answer is the end of the chain and not the SS_INTERNAL of a pool
    // that is not open.
    EXPECT_EQ(ssOpenNextPoolById(t, 2, &next, &st), SS_NO_NEXT_POOL) << "the end of the chain";
  });
}

TEST_F(SsCatalogue, TheVolumeCacheKeepsFiveEntriesFor29Seconds) {
  Install();
  ASSERT_EQ(ssInit(0), 0);
  InTransaction([](tmTxnDesc* t) {
    for (int i = 1; i <= 6; ++i)
      ASSERT_EQ(SeedVolume(t, ("VOL" + std::to_string(i)).c_str(), i, 2, SS_STRATEGY_SEQ), 0);
  });
  // Each look-up runs in a transaction of its own, so an answer without a row must come from the
  // cache, which outlives transactions.
  auto lookup = [](int32_t id) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      char name[SS_VOL_NAME_SIZE];
      int32_t pool = 0, strategy = 0;
      rc = SsGetVolAttr(t, id, name, &pool, &strategy);
      if (rc == 0) {
        EXPECT_EQ(std::string(name), "VOL" + std::to_string(id));
        EXPECT_EQ(pool, 2);
      }
    });
    return rc;
  };
  // Removing the row keyed by volume id is enough to make an uncached look-up by id fail. The
  // volume's other rows stay.
  auto drop = [](int32_t id) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kSsVolumeIds, &h), 0);
      ColumnVector key[2] = {tbInt32Column(id), {}};
      ASSERT_EQ(tbDelete(h, key, nullptr, 0), 0);
    });
  };
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(lookup(i), 0);
  // The sixth replaced the entry filled first; the others answer from the
  // cache even without their rows.
  drop(1);
  drop(2);
  // Entry 1 gave way to volume 6, so this reads the catalogue and finds no row. The failed look-up
  // must not take a cache entry either, or it could push out volume 2, which the next line still
  // expects.
  EXPECT_EQ(lookup(1), SS_VOL_NOT_FOUND);
  EXPECT_EQ(lookup(2), 0);
  // Thirty seconds on, the entry is read again from the catalogue.
  pkSetClockForTest(1, 30000);
  EXPECT_EQ(lookup(2), SS_VOL_NOT_FOUND);
  // Volume 3 has expired as well, but its row was never dropped, so reading it again succeeds.
  EXPECT_EQ(lookup(3), 0);
  // The clock setting outlasts the test body and is put back for later tests.
  pkSetClockForTest(1, 0);
}

// ---------------------------------------------------------------------------
// The transaction participant
// ---------------------------------------------------------------------------

std::vector<std::string> gEnded;

// Notes an ended action as kind, outcome and payload: kind 3 with payload 1 gives "3c1" at commit
// (outcome 0) and "3a1" at abort.
void RecordEnd(ssAction* a, int outcome) {
  gEnded.push_back(std::to_string(a->kind) + (outcome == 0 ? "c" : "a") +
                   std::to_string(reinterpret_cast<intptr_t>(a->payload)));
}

TEST_F(SsCatalogue, ActionsEndInOrderAtCommitAndNewestFirstAtAbort) {
  Install();
  ASSERT_EQ(ssInit(0), 0);
  ss::SetActionEndFunc(1, RecordEnd);
  ss::SetActionEndFunc(3, RecordEnd);
  auto record = [](tmTxnDesc* t) {
    ssTxnDesc* d = SsParticipate(t);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(SsParticipate(t), d);
    // Starting from 1 shows that the call writes 0, which says that the transaction had joined
    // before and did not join here.
    int joined = 1;
    EXPECT_EQ(SsSWParticipate(t, &joined), d);
    EXPECT_EQ(joined, 0);
    // The payload is the position in this list, so the recorded strings show the order. The third
    // kind lies one past the highest valid one; its action, payload 2, is accepted but leaves no
    // record.
    int kinds[] = {1, 3, ss::SS_ACTION_KINDS, 3};
    for (int i = 0; i < 4; ++i) SsGetAction(d, kinds[i])->payload = reinterpret_cast<void*>(intptr_t{i});
  };
  gEnded.clear();
  InTransaction(record);
  EXPECT_EQ(gEnded, (std::vector<std::string>{"1c0", "3c1", "3c3"})) << "a kind outside the catalogue's has no end function";
  gEnded.clear();
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  record(t);
  tmAbort(t);
  EXPECT_EQ(gEnded, (std::vector<std::string>{"3a3", "3a1", "1a0"}));
}

TEST_F(SsCatalogue, AFailedTransactionVotesAbortWith1181) {
  Install();
  ASSERT_EQ(ssInit(0), 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  SsParticipate(t)->failed = 1;
  // The abort vote makes tmEnd itself end the transaction, so no tmAbort follows.
  std::string text = Console([&] { EXPECT_EQ(tmEnd(t), TM_ABORTED); });
  EXPECT_NE(text.find("SS commit prohibited - transaction failed."), std::string::npos) << text;
  EXPECT_NE(text.find("1181"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Space reservations and segments
// ---------------------------------------------------------------------------

TEST_F(SsCatalogue, ReservationsAddTheAllowanceAndCheckThePoolsLimits) {
  Seed();
  ASSERT_EQ(ssInit(0), 0);
  ssPoolDesc* seq = SsFindPoolByName("SEQPOOL");
  struct Case {
    int purpose;
    uint64_t size;
    uint64_t maxSize;
    int access;
    int expected;
    uint64_t reserved;  // 0: nothing reserved
  };
  const uint64_t gb = 1ull << 30;
  // Purpose 0 adds 64 bytes plus 1/512 of the size: 16384 gives 16384 + 32 + 64 = 16480. Purposes
  // 1 and 2 reserve the bare size. The pool's maximum is inclusive, 0 means no limit, and purpose
  // 1 passes over both the maximum and the access mode.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 64},
      {0, 16384, 0, 0, 0, 16480},
      {0, gb, 0, 0, 0, gb + 2097216},
      {2, 1001, 1000, 0, SS_TOO_LARGE, 0},
      {2, 1000, 1000, 0, 0, 1000},
      {1, 2000, 1000, 0, 0, 2000},
      {0, 10, 0, 1, SS_NOT_READ_WRITE, 0},
      {2, 10, 0, 1, SS_NOT_READ_WRITE, 0},
      {1, 10, 0, 1, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.purpose) + "/" + std::to_string(c.size));
    // The first word of HiLo64 is the low one. The maxima in the table fit in it, so the high word
    // stays 0.
    seq->maxSize = HiLo64{static_cast<uint32_t>(c.maxSize), 0};
    seq->access = c.access;
    Log().reserved.clear();
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    int32_t st = 0;
    // A reservation needs the pool open in the same transaction, as the last case of this test
    // shows.
    ASSERT_EQ(ssOpenPoolById(t, 2, &st), 0);
    HiLo64 size{static_cast<uint32_t>(c.size), static_cast<uint32_t>(c.size >> 32)};
    EXPECT_EQ(ssAlloc(nullptr, t, 2, c.purpose, size, nullptr, 0), c.expected);
    if (c.reserved != 0) {
      EXPECT_EQ(Log().reserved, std::vector<uint64_t>{c.reserved});
      // A transaction holds one reservation at a time. A second request is treated as an internal
      // error and fails the transaction, unlike a refusal for size or access.
      EXPECT_EQ(ssAlloc(nullptr, t, 2, c.purpose, size, nullptr, 0), SS_INTERNAL) << "a second reservation";
      EXPECT_EQ(SsParticipate(t)->failed, 1);
    } else {
      EXPECT_TRUE(Log().reserved.empty());
      EXPECT_EQ(SsParticipate(t)->failed, 0) << "a refusal leaves the transaction usable";
    }
    tmAbort(t);
  }
  // A refusal of sequential storage above 3 fails the transaction.
  seq->maxSize = HiLo64{0, 0};
  seq->access = 0;
  // The double now refuses with 40. The code is passed on to the caller, the reservation is
  // dropped and the transaction is marked failed, after which further requests in it end with
  // message 1439.
  Log().reserveResult = 40;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  int32_t st = 0;
  ASSERT_EQ(ssOpenPoolById(t, 2, &st), 0);
  EXPECT_EQ(ssAlloc(nullptr, t, 2, 0, HiLo64{1, 0}, nullptr, 0), 40);
  EXPECT_EQ(SsParticipate(t)->failed, 1);
  EXPECT_EQ(SsParticipate(t)->reservation, nullptr);
  std::string text = Console([&] { EXPECT_EQ(ssAlloc(nullptr, t, 2, 0, HiLo64{1, 0}, nullptr, 0), SS_INTERNAL); });
  EXPECT_NE(text.find("1439"), std::string::npos) << text;
  EXPECT_EQ(ssAlloc(nullptr, t, 1, 0, HiLo64{1, 0}, nullptr, 0), SS_INTERNAL);
  tmAbort(t);
  ASSERT_EQ(tmBegin(&t), 0);
  text = Console([&] { EXPECT_EQ(ssAlloc(nullptr, t, 2, 0, HiLo64{1, 0}, nullptr, 0), SS_INTERNAL); });
  EXPECT_NE(text.find("Storage pool 2 not open by txn."), std::string::npos) << text;
  tmAbort(t);
}

TEST_F(SsCatalogue, SegmentListsGrowAndOpenSegmentsSeeFreesAndLocks) {
  Seed();
  ASSERT_EQ(ssInit(0), 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ssTxnDesc* d = SsParticipate(t);
  std::vector<int> capacities;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(SsAddSegment(d, 9, i, 0, HiLo64{100, 0}), 0);
    capacities.push_back(d->maxSegs);
  }
  // A full list grows by half: 4 entries become 6 at the fifth segment and 9 at the seventh.
  // Earlier entries must survive the move, so callers should not keep pointers into segs across
  // SsAddSegment.
  EXPECT_EQ(capacities, (std::vector<int>{4, 4, 4, 4, 6, 6, 9}));
  EXPECT_EQ(d->segs[6].start, 6);
  // Open segments hang on the anchor and not on a transaction, so other work can see that a
  // segment being read was freed or locked. They are matched by volume, start and offset: freeing
  // 9/3/0 marks the first entry and leaves 9/4/0 alone.
  ssOpenSeg* reading = SsInsertOpenSeg(1, 9, 3, 0);
  ssOpenSeg* other = SsInsertOpenSeg(1, 9, 4, 0);
  SegmentDesc seg{9, 3, 0, HiLo64{100, 0}};
  EXPECT_EQ(ssDealloc(t, 2, &seg, HiLo64{100, 0}), 0);
  EXPECT_EQ(reading->deallocated, 1);
  EXPECT_EQ(other->deallocated, 0);
  EXPECT_EQ(ssLockSeg(t, 9, 4, 0), 0);
  EXPECT_EQ(other->locked, 1);
  // Another transaction does not get the segment lock.
  tmTxnDesc* t2 = nullptr;
  ASSERT_EQ(tmBegin(&t2), 0);
  EXPECT_EQ(ssLockSeg(t2, 9, 4, 0), -1);
  tmAbort(t2);
  // Aborting the transaction is not relied on to take these entries away; each one inserted is
  // removed by hand, until the list is empty.
  SsRemoveOpenSeg(reading);
  SsRemoveOpenSeg(other);
  EXPECT_EQ(SsAnchor()->openSegs, nullptr);
  tmAbort(t);
}

TEST_F(SsCatalogue, TheRepairOfADiskVolumeChangesNothing) {
  Install();
  ASSERT_EQ(ssInit(0), 0);
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(SeedVolume(t, "DISKVOL", 5, 1, SS_STRATEGY_DISK), 0);
    ASSERT_EQ(SeedVolume(t, "TAPEVOL", 6, 2, SS_STRATEGY_SEQ), 0);
  });
  InTransaction([](tmTxnDesc* t) {
    int32_t kind = -1;
    EXPECT_EQ(SsTestDisk(t, "DISKVOL", &kind), 0);
    EXPECT_EQ(kind, 0);
    // A sequential volume is answered like an unknown name, so callers cannot tell the two apart
    // by this code.
    EXPECT_EQ(SsTestDisk(t, "TAPEVOL", &kind), SS_VOL_NOT_FOUND);
    EXPECT_EQ(SsTestDisk(t, "NOSUCH", &kind), SS_VOL_NOT_FOUND);
  });
  std::string text = Console([] { EXPECT_EQ(ssRepairVolSegInfo(nullptr, "DISKVOL"), SS_INTERNAL); });
  EXPECT_NE(text.find("0198"), std::string::npos) << text;
  EXPECT_NE(text.find("Operation not support for disk volumes."), std::string::npos) << text;
  EXPECT_EQ(ssRepairVolSegInfo(nullptr, "NOSUCH"), SS_VOL_NOT_FOUND);
  struct Case {
    int result;
    const char* message;
  };
  // Result 0 ends with message 0196, 262 and 159 share 0197, and another failure such as 30 gives
  // 0198.
  for (Case c : {Case{0, "0196"}, Case{262, "0197"}, Case{159, "0197"}, Case{30, "0198"}}) {
    Log().repairResult = c.result;
    // Every run gets a new control block, which the test does not touch again after handing it
    // over. The thread function is called directly, so its messages are complete when Console
    // returns.
    auto* ctl = static_cast<SsOrphanSegCtl*>(PK_ALLOC(sizeof(SsOrphanSegCtl)));
    ctl->stream = nullptr;
    std::strcpy(ctl->volName, "TAPEVOL");
    text = Console([&] { EXPECT_EQ(SsDoRepairSegmentsThread(ctl), 0); });
    EXPECT_NE(text.find("0195"), std::string::npos) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.result << ": " << text;
  }
}

}  // namespace

namespace {

using namespace sstest;

TEST_F(SsCatalogue, LocksAreNamedByTypeQualifierAndKey) {
  Install();
  ASSERT_EQ(ssInit(0), 0);
  tmTxnDesc *holder = nullptr, *other = nullptr;
  ASSERT_EQ(tmBegin(&holder), 0);
  ASSERT_EQ(tmBegin(&other), 0);
  // One transaction holds exclusive locks and the other probes with shared ones, which conflict
  // exactly when type, qualifier and key all agree.
  ASSERT_EQ(SsLockUniverse(holder, xLock), 0);
  ASSERT_EQ(SsLockPool(holder, "POOLA", xLock), 0);
  ASSERT_EQ(SsTryLockVolName(holder, "VOLA", xLock), 0);
  ASSERT_EQ(SsLockGlobalAttr(holder, xLock), 0);
  struct Case {
    uint32_t type;
    uint32_t qualifier;
    const char* key;
    int expected;
  };
  const Case cases[] = {
      {34000, 0, nullptr, TM_LOCK_BUSY}, {34001, 0, "POOLA", TM_LOCK_BUSY}, {34001, 0, "POOLB", TM_LOCK_GRANTED},
      {34030, 0, "VOLA", TM_LOCK_BUSY},  {34030, 0, "VOLB", TM_LOCK_GRANTED}, {34050, 0, nullptr, TM_LOCK_BUSY},
  };
  for (const Case& c : cases) {
    uint16_t length = c.key != nullptr ? static_cast<uint16_t>(std::strlen(c.key)) : 0;
    // The key is compared by its length without the terminating null. A conflicting request comes
    // back as TM_LOCK_BUSY at once; if it waited, the test would hang, as both transactions run on
    // this thread.
    EXPECT_EQ(tmLock(other, c.type, c.qualifier, c.key, length, sLock, 0), c.expected) << c.type << c.key;
  }
  EXPECT_EQ(SsTryLockVolName(other, "VOLA", sLock), -1);
  // The segment lock: the volume id as qualifier, "start.offset" as key.
  ASSERT_EQ(ssLockSeg(holder, 9, 12, 34), 0);
  EXPECT_EQ(tmLock(other, 34040, 9, "12.34", 5, sLock, 0), TM_LOCK_BUSY);
  EXPECT_EQ(tmLock(other, 34040, 8, "12.34", 5, sLock, 0), TM_LOCK_GRANTED);
  // The locks are released while the holder is still active, so the grants that follow come from
  // the unlock calls and not from the end of the transaction.
  SsUnlockPool(holder, "POOLA");
  SsUnlockVolName(holder, "VOLA");
  SsUnlockUniverse(holder);
  EXPECT_EQ(tmLock(other, 34001, 0, "POOLA", 5, sLock, 0), TM_LOCK_GRANTED);
  EXPECT_EQ(SsTryLockVolName(other, "VOLA", sLock), 0);
  EXPECT_EQ(tmLock(other, 34000, 0, nullptr, 0, sLock, 0), TM_LOCK_GRANTED);
  tmAbort(other);
  tmAbort(holder);
}

TEST_F(SsCatalogue, ASimultaneousWriteReservationNeedsItsTransactionAndItsDestination) {
  Seed();
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(SeedPool(t, Pool("COPYPOOL", -1, SS_STRATEGY_SEQ, 1)), 0); });
  ASSERT_EQ(ssInit(0), 0);
  // A transaction that joins only here did not open the aggregate's pools.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  std::string text = Console([&] { EXPECT_EQ(ssSWAlloc(nullptr, t, 2, 0, HiLo64{10, 0}, nullptr, 0), SS_INTERNAL); });
  EXPECT_NE(text.find("The aggregate is not processed under a single transaction."), std::string::npos) << text;
  EXPECT_EQ(SsParticipate(t)->failed, 1);
  tmAbort(t);

  ASSERT_EQ(tmBegin(&t), 0);
  int32_t st = 0;
  // Opening the primary and the copy pool joins the transaction first, which is what the refused
  // attempt above lacked.
  ASSERT_EQ(ssOpenPoolById(t, 2, &st), 0);
  ASSERT_EQ(ssOpenPoolById(t, -1, &st), 0);
  ssTxnDesc* d = SsParticipate(t);
  text = Console([&] { EXPECT_EQ(ssSWAlloc(nullptr, t, -1, 0, HiLo64{10, 0}, nullptr, 0), SS_INTERNAL); });
  EXPECT_NE(text.find("Missing allocation copy storage pool -1."), std::string::npos) << text;
  EXPECT_EQ(SsSWTestAllocCpList(d, -1), 0) << "a refusal empties the list";
  // With the copy pool's transfer sink attribute descriptor as destination 1.
  d->numSinkAttrs = 2;
  // Position 1 in sinkAttrs and in sinkAttrPoolIds belongs together: the pool id finds the
  // descriptor. It is zeroed because segments are appended by numSegs, which must start at 0.
  d->sinkAttrs[1] = PK_ALLOC(sizeof(SsSegList));
  std::memset(d->sinkAttrs[1], 0, sizeof(SsSegList));
  d->sinkAttrPoolIds[1] = -1;
  Log().reserved.clear();
  ASSERT_EQ(ssSWAlloc(nullptr, t, 2, 2, HiLo64{10, 0}, nullptr, 0), 0);
  ASSERT_EQ(ssSWAlloc(nullptr, t, -1, 2, HiLo64{10, 0}, nullptr, 0), 0);
  // Purpose 2 adds no allowance, so both reservations are the bare 10 bytes. Unlike ssAlloc, one
  // transaction may reserve here once for each pool.
  EXPECT_EQ(Log().reserved, (std::vector<uint64_t>{10, 10}));
  EXPECT_EQ(SsSWGetAllocCpDesc(d, -1), SsFindPoolByName("COPYPOOL"));
  EXPECT_EQ(d->firstPoolId, 2) << "only the primary pool is recorded as the first";
  // The 1 is the destination's position, so the segment goes to the copy pool's own list and not
  // to that of the transaction.
  ASSERT_EQ(SsSWAddSegment(d, 1, 5, 0, 0, HiLo64{10, 0}), 0);
  EXPECT_EQ(static_cast<SsSegList*>(d->sinkAttrs[1])->numSegs, 1);
  text = Console([&] { EXPECT_EQ(ssSWAlloc(nullptr, t, -1, 2, HiLo64{10, 0}, nullptr, 0), SS_INTERNAL); });
  EXPECT_NE(text.find("Space already preallocated in storage pool -1."), std::string::npos) << text;
  // The repeated request undoes everything: the transaction is failed, and the primary's
  // reservation and the list of copy pools are dropped with it.
  EXPECT_EQ(d->failed, 1);
  EXPECT_EQ(d->reservation, nullptr);
  EXPECT_EQ(SsSWTestAllocCpList(d, -1), 0);
  tmAbort(t);
}

}  // namespace
