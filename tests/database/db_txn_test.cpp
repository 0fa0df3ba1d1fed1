// The database anchor, the database's log records and log space, the
// transactions with their savepoints and nested top actions, and the parts of
// the page allocation that need no page latch: on a real log and database
// volume with the transaction manager of the server role.
#include <atomic>
#include <cstring>

#include "dbbackup/ic.h"
#include "kernel/opt.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"
#include "tests/database/db_engine_test_support.h"
#include "database/lvm_io.h"

namespace {

using dbengine::DbEngineFixture;

// ---------------------------------------------------------------------------
// Without the anchor (the storage agent)
// ---------------------------------------------------------------------------

TEST(DbWithoutAnchor, CallsFailSoft) {
  dbtest::InitServices();
  // The whole test depends on this: an engine left behind in the process would send the calls
  // below down their normal path.
  ASSERT_EQ(DbAnchor(), nullptr);
  EXPECT_EQ(dbInit(0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(DbAnchor(), nullptr);  // the agent's dbInit only fills the registry
  dbForceCkpt();
  dbForceFlush();
  dbReleaseUpdateTxns();
  dbIndicateDumpComplete();
  EXPECT_EQ(dbQuiesceUpdateTxns(), 0);
  EXPECT_EQ(dbIndicateDumpActive(), -1);
  EXPECT_EQ(dbUpdatesAllowed(), 1);
  EXPECT_EQ(dbIsIdle(), 1);
  EXPECT_EQ(dbParticipate(nullptr), -1);
  // The bounds of the delay are checked even without an engine: 1000 is taken, 1001 is refused.
  EXPECT_EQ(dbSetLogWriteDelay(1000), 0);
  EXPECT_EQ(dbSetLogWriteDelay(1001), -1);
  // The outputs start at values the answer must overwrite. Left untouched, the three counts would
  // add up to -3 and frames would stay 9, so the zeros below show that the query fills them in
  // without an engine.
  int32_t used = -1, maxUsed = -1, reducible = -1;
  uint32_t frames = 9, requests = 9;
  double hit = 9, wait = 9;
  dbQueryUsage(&used, &maxUsed, &reducible, &frames, &requests, &hit, &wait);
  EXPECT_EQ(used + maxUsed + reducible, 0);
  EXPECT_EQ(frames, 0u);
}

// Pins the byte layout of the stored restart record, since a volume written earlier has to stay
// readable. A change of field order, width or byte order fails here.
TEST(DbRestartRecordLayout, FieldByField) {
  // Each field has a value of its own, so that two swapped fields show up in the bytes. Numbers
  // are stored low byte first: 0x01020304 becomes 4, 3, 2, 1, and 2048 (0x0800) becomes 0, 8, 0,
  // 0. The Lsn is stored with its lo half before its hi half.
  DbRestartRecord r{1, 72, 0x01020304, 13, 2048, 3072, 4096, 0x0A0B0C0D, 0x11121314, Lsn{0x100010, 0x2}};
  unsigned char b[DB_RESTART_RECORD_LENGTH];
  // The filler makes the check of the tail meaningful: bytes from 40 on read as zero afterwards
  // only because the encoder clears them.
  std::memset(b, 0xEE, sizeof(b));
  DbEncodeRestartRecord(r, b);
  const unsigned char expect[40] = {1, 0, 72, 0, 4, 3, 2, 1, 13, 0, 0, 0, 0, 8, 0, 0, 0, 12, 0, 0,
                                    0, 16, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0x14, 0x13, 0x12, 0x11, 0x10, 0, 0x10, 0,
                                    2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b, expect, sizeof(expect)), 0);
  for (int i = 40; i < DB_RESTART_RECORD_LENGTH; ++i) EXPECT_EQ(b[i], 0) << i;
  DbRestartRecord back{};
  DbDecodeRestartRecord(b, &back);
  EXPECT_EQ(back.capacity, 3072);
  EXPECT_EQ(back.newCapacity, 4096);
  EXPECT_EQ(back.ckptLsn.lo, 0x100010u);
  EXPECT_EQ(back.ckptLsn.hi, 2u);
  EXPECT_EQ(back.resizeDate, 0x11121314u);
}

// An old header has 40 bytes and the new one 56. The conversion works in place and returns the new
// length, so the buffer needs room for 16 bytes more than the old record, which DB_LOGREC_MAX
// gives here.
TEST(DbLogRecordConversion, OldFormsAreRebuilt) {
  dbtest::InitServices();
  // An old End record: type 4, flags, action 2-3, page 4-7, prev 8-15,
  // undo-next 16-23, tsn 24-35, argument 36-39.
  unsigned char old[DB_LOGREC_MAX] = {};
  old[0] = DBLOGREC_END;
  old[1] = 0x40;
  DbPut16(old + 2, 3);
  DbPut32(old + 4, 1025);
  DbPutLsn(old + 8, Lsn{0x100200, 0});
  DbPutLsn(old + 16, Lsn{0x100100, 0});
  DbPutTsn(old + 24, Tsn{0, 7, 99});
  DbPut32(old + 36, 5);
  // A record without a body: 40 bytes go in and the bare new header comes out.
  int length = DbConvertOldLogRecord(Lsn{0x100300, 0}, old, 40);
  ASSERT_EQ(length, DB_LOGREC_HDR_SIZE);
  EXPECT_EQ(DbRecType(old), DBLOGREC_END);
  // The flag bits of the old record survive; the mark of the new header form is added to them.
  EXPECT_EQ(DbRecFlags(old), 0x40 | DBLOGREC_NEWHDR);
  EXPECT_EQ(DbGet16(old + DB_LOGREC_OFF_VERSION), 1);
  EXPECT_EQ(DbRecAction(old), 3);
  EXPECT_EQ(DbRecPage(old), 1025);
  EXPECT_EQ(DbRecPrevLsn(old).lo, 0x100200u);
  EXPECT_EQ(DbRecUndoNextLsn(old).lo, 0x100100u);
  // The old form has no such field, so the rebuilt header carries a zero Lsn there instead of
  // bytes left over from the old layout.
  EXPECT_TRUE(DbLsnIsZero(DbRecUpdtLsn(old)));
  EXPECT_EQ(DbRecCount(old), 5u);
  EXPECT_EQ(DbRecTsn(old).low, 99u);
  // Converted again: it has the new form and stays as it is.
  EXPECT_EQ(DbConvertOldLogRecord(Lsn{0x100300, 0}, old, length), length);

  // An old update with a body of 10 bytes: the body moves to offset 56.
  unsigned char update[DB_LOGREC_MAX] = {};
  update[0] = DBLOGREC_UPDATE;
  update[1] = DBLOGREC_REDO;
  for (int i = 0; i < 10; ++i) update[40 + i] = static_cast<unsigned char>(i + 1);
  // 50 bytes are the old header of 40 and the body of 10; 66 are the new header of 56 and the same
  // body.
  ASSERT_EQ(DbConvertOldLogRecord(Lsn{0x100300, 0}, update, 50), 66);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(update[56 + i], i + 1);

  // Records of other types are never converted.
  unsigned char ckpt[4] = {DBLOGREC_BEGINCKPT, 0, 0, 0};
  // The array is just 4 bytes long, so a conversion that rebuilt a header here would write past
  // its end. The type has to be looked at first.
  EXPECT_EQ(DbConvertOldLogRecord(Lsn{0x100300, 0}, ckpt, 4), 4);
}

// ---------------------------------------------------------------------------
// The engine start-up of the server role
// ---------------------------------------------------------------------------

class DbStartUpTest : public DbEngineFixture {};

// Stops the services from the top down, then lets dbInit bring them back by itself. The buffer
// pool and the database state go before the volume manager they sit on.
TEST_F(DbStartUpTest, DbInitStartsTheVolumeManagerAndTheLogWhenTheyAreNotRunning) {
  StartEngine(9, 9);
  // Stop everything and start again from the volume files alone.
  buf::ReleaseForTest();
  DbReleaseForTest();
  Remount();
  lvmHalt();
  LvmReleaseDBPageShadow();
  lvm::ReleaseForTest();
  // If either service were still running, dbInit would merely find it there, and the checks after
  // the start would prove nothing.
  ASSERT_EQ(pkGetAnchor(ANCHOR_LVM), nullptr);
  ASSERT_EQ(pkGetAnchor(ANCHOR_LOG), nullptr);
  // A value that dbInit is not expected to return, so a result that was never assigned cannot pass
  // for success.
  int rc = -9;
  std::string text = dbtest::ConsoleDuring([&] { rc = dbInit(0, 32, 0, 0, 0, 0, 0, 0, 0); });
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(pkGetAnchor(ANCHOR_LVM), nullptr);
  EXPECT_NE(pkGetAnchor(ANCHOR_LOG), nullptr);
  EXPECT_NE(pkGetAnchor(ANCHOR_BUFFER_POOL), nullptr);
  ASSERT_NE(DbAnchor(), nullptr);
  // The volume has 2048 pages and one space map page (SMP) covers a range of 1024, which gives
  // two.
  EXPECT_EQ(Dbv()->smpCount, 2);
  // The starting size of the transaction table; a 65th transaction in progress makes it grow.
  EXPECT_EQ(Dbv()->txnTableSize, 64);
  DbVars* first = DbAnchor();
  EXPECT_EQ(dbInit(0, 32, 0, 0, 0, 0, 0, 0, 0), 0);  // a second call keeps the engine
  EXPECT_EQ(DbAnchor(), first);
  // The engine works: a page is allocated and committed.
  tmTxnDesc* tid = Begin();
  uint32_t page = 0;
  EXPECT_EQ(dbAllocPage(tid, &page), 0);
  // Pages 0 to 2 are in use from the formatting of the volume, so the first free page is 3.
  EXPECT_EQ(page, 3u);
  EXPECT_EQ(tmEnd(tid), 0);
}

// The volume manager stays up in this test, because the damaged record is written through it. The
// database state has to be gone, so that dbInit reads the record from the volume again instead of
// keeping the running engine.
TEST_F(DbStartUpTest, ABrokenRestartRecordRefusesTheStart) {
  StartEngine(5, 9);
  buf::ReleaseForTest();
  DbReleaseForTest();
  unsigned char zero[DB_RESTART_RECORD_LENGTH] = {};
  ASSERT_EQ(lvmWriteRestartRecord(DB_RESTART_SLOT, zero, DB_RESTART_RECORD_LENGTH), 0);
  int rc = -9;
  std::string text = dbtest::ConsoleDuring([&] { rc = dbInit(0, 32, 0, 0, 0, 0, 0, 0, 0); });
  EXPECT_EQ(rc, -1);
  // A refused start leaves no anchor behind, so later calls see a process without an engine and
  // not a half-built one.
  EXPECT_EQ(DbAnchor(), nullptr);
  EXPECT_NE(text.find("The database restart record is not valid"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// With the anchor
// ---------------------------------------------------------------------------

class DbTxnTest : public DbEngineFixture {
 protected:
  // The base fixture has to be set up before the engine can start. Each test of this class then
  // finds a volume of 2048 pages with 4 of them in use, and the page counts below rest on that.
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 9);
  }
  // An update record written for the transaction: its result and Lsn.
  static int Write(tmTxnDesc* tid, int bodyBytes, Lsn* lsn, int flags = DBLOGREC_REDO | DBLOGREC_UNDO,
                   int type = DBLOGREC_UPDATE) {
    // The record is a header of 56 bytes and the body, so a body of 100 bytes makes a record of
    // 156. The type is the first byte of the header, and patching it turns the update into another
    // kind of record, such as a compensation.
    std::vector<unsigned char> r = UpdateRecord(bodyBytes, flags);
    r[0] = static_cast<unsigned char>(type);
    return dbLogWrite(tid, r.data(), static_cast<int>(r.size()), lsn);
  }
};

TEST_F(DbTxnTest, AnchorCarriesTheRestartRecordAndAllocationState) {
  DbVars* dbv = Dbv();
  EXPECT_EQ(dbv->restart.capacity, 2048);
  EXPECT_EQ(dbv->restart.dbVersId, 13u);
  EXPECT_FALSE(DbLsnIsZero(dbv->restart.ckptLsn));
  EXPECT_EQ(dbv->smpCount, 2);
  // Each range has 1024 pages. Range 0 has 3 in use, range 1 just its own space map page: 1021 +
  // 1023 = 2044 free.
  EXPECT_EQ(dbv->freePages, 1021 + 1023);
  // The low-water mark starts at the current count and follows it down as pages are taken.
  EXPECT_EQ(dbv->lwmFreePages, dbv->freePages);
  EXPECT_EQ(dbv->smpHint, 0);
  EXPECT_EQ(dbv->smpHigh, 0);
  EXPECT_EQ(dbv->minFreePages, 64);
  int32_t used = 0, maxUsed = 0, reducible = 0;
  uint32_t frames = 0, requests = 0;
  double hit = 0, wait = 0;
  dbQueryUsage(&used, &maxUsed, &reducible, &frames, &requests, &hit, &wait);
  // 2048 pages less 2044 free ones.
  EXPECT_EQ(used, 4);
  EXPECT_EQ(maxUsed, 4);
  // Range 1 could be given up, as nothing but its space map page is in use there. Range 0 holds
  // allocated pages and has to stay.
  EXPECT_EQ(reducible, 1024);
  int32_t freeTemp = 0, segPages = 0, slotPages = 0;
  dbQueryTempUsage(&freeTemp, &segPages, &slotPages);
  // A temporary segment takes a whole range, and range 1 is the one available.
  EXPECT_EQ(freeTemp, 1024);
  EXPECT_EQ(segPages + slotPages, 0);
}

// A dump and an operation that changes the volume must not overlap. While a dump is indicated, a
// second dump gets -1 and dbSetOpInProgress gets 30; dbIndicateDumpComplete opens the way again.
TEST_F(DbTxnTest, DumpIndicationsExcludeEachOther) {
  EXPECT_EQ(dbIndicateDumpActive(), 0);
  EXPECT_EQ(dbIndicateDumpActive(), -1);
  // dbSetOpInProgress is called with the anchor's mutex held, so that its check and its mark
  // cannot be separated by another thread.
  pkAcquireMutex(&Dbv()->mutex);
  EXPECT_EQ(dbSetOpInProgress(), 30);
  pkReleaseMutex(&Dbv()->mutex);
  dbIndicateDumpComplete();
  EXPECT_EQ(dbIndicateDumpActive(), 0);
  dbIndicateDumpComplete();
}

// Follows one transaction through the log: each record points back to the one before it, undoable
// records are charged to both the transaction and the anchor, and the commit adds an End record
// and takes the charge back.
TEST_F(DbTxnTest, WritePathChainsTheTransactionsRecords) {
  tmTxnDesc* tid = Begin();
  dbTxnDesc* txn = Desc(tid);
  ASSERT_NE(txn, nullptr);
  EXPECT_EQ(txn->valid, 1);
  EXPECT_TRUE(DbLsnIsZero(txn->lastLsn));

  Lsn first{0, 0}, second{0, 0}, comp{0, 0};
  ASSERT_EQ(Write(tid, 100, &first), 0);
  // The first record sets all three positions at once; later ones move lastLsn on.
  EXPECT_EQ(DbCmpLsn(txn->minLsn, first), 0);
  EXPECT_EQ(DbCmpLsn(txn->maxLsn, first), 0);
  EXPECT_EQ(DbCmpLsn(txn->lastLsn, first), 0);
  std::vector<unsigned char> r = LogRecord(first);
  ASSERT_EQ(r.size(), 156u);
  EXPECT_EQ(DbRecFlags(r.data()), DBLOGREC_REDO | DBLOGREC_UNDO | DBLOGREC_NEWHDR);
  EXPECT_EQ(DbGet16(r.data() + DB_LOGREC_OFF_VERSION), 1);
  // A zero previous Lsn marks the start of the chain, where a walk backwards stops.
  EXPECT_TRUE(DbLsnIsZero(DbRecPrevLsn(r.data())));
  EXPECT_TRUE(DbSameTsn(DbRecTsn(r.data()), tmGetTsn(tid)));
  EXPECT_EQ(DbRecPage(r.data()), 77);

  ASSERT_EQ(Write(tid, 44, &second), 0);
  EXPECT_EQ(DbCmpLsn(DbRecPrevLsn(LogRecord(second).data()), first), 0);
  // A compensation record carries no undo and adds nothing to the account.
  ASSERT_EQ(Write(tid, 10, &comp, DBLOGREC_REDO, DBLOGREC_COMPENSATION), 0);
  EXPECT_EQ(txn->undoLogRecs, 2);
  // Whole records are charged, header included: 56 + 100 and 56 + 44. The compensation's 66 bytes
  // are left out, though it does count among the three records in totLogRecs.
  EXPECT_EQ(txn->undoLogBytes, 156 + 100);
  EXPECT_EQ(Read([](DbVars* d) { return d->undoLogRecs; }), 2);
  EXPECT_EQ(Read([](DbVars* d) { return d->undoLogBytes; }), 256u);
  EXPECT_EQ(txn->totLogRecs, 3);
  EXPECT_EQ(Read([](DbVars* d) { return d->updateTxnCount; }), 1);

  // Read back through the transaction.
  std::vector<unsigned char> back(DB_LOGREC_MAX, 0);
  // The transaction's latch is taken and given back under the anchor's mutex, but the mutex is
  // released in between, so that other threads can go on while the log is read.
  pkAcquireMutex(&Dbv()->mutex);
  DbLatchTxn(txn);
  pkReleaseMutex(&Dbv()->mutex);
  EXPECT_EQ(DbReadLogRecord(txn, second, back.data()), 100);
  pkAcquireMutex(&Dbv()->mutex);
  DbUnlatchTxn(txn);
  pkReleaseMutex(&Dbv()->mutex);
  EXPECT_EQ(std::memcmp(back.data(), LogRecord(second).data(), 100), 0);

  Lsn commitLsn{0, 0};
  dbFindCommitLsn(&commitLsn);
  // With an update transaction in progress the commit Lsn is that transaction's first record: work
  // from there on may still be uncommitted.
  EXPECT_EQ(DbCmpLsn(commitLsn, first), 0);

  // Commit writes the End record and returns the undo account.
  Lsn last = txn->lastLsn;
  Lsn head = logHeadLsn();
  EXPECT_EQ(tmEnd(tid), 0);
  std::vector<unsigned char> end = LogRecord(head);
  ASSERT_EQ(end.size(), static_cast<size_t>(DB_LOGREC_HDR_SIZE));
  EXPECT_EQ(DbRecType(end.data()), DBLOGREC_END);
  EXPECT_EQ(DbCmpLsn(DbRecPrevLsn(end.data()), last), 0);
  EXPECT_EQ(dbIsIdle(), 1);
  EXPECT_EQ(Read([](DbVars* d) { return d->updateTxnCount; }), 0);
  EXPECT_EQ(Read([](DbVars* d) { return d->undoLogRecs; }), 0);
  dbFindCommitLsn(&commitLsn);
  // No update transaction is left, so the commit Lsn moves up to the log head.
  EXPECT_EQ(DbCmpLsn(commitLsn, logHeadLsn()), 0);
}

// A transaction that wrote nothing leaves the database at the prepare step. A second participant
// joins to observe this: its end function runs in the second phase and already finds the database
// idle.
TEST_F(DbTxnTest, ReadOnlyTransactionVotesReadOnlyAndIsGoneBeforeTheEnd) {
  // Static because the two lambdas are passed as plain functions and cannot capture a local. It
  // outlives the test, so it is reset for a repeated run in the same process.
  static std::atomic<int> idleAtEnd{-1};
  idleAtEnd = -1;
  tmTxnDesc* tid = Begin();
  ASSERT_NE(Desc(tid), nullptr);
  auto prepare = [](tmTxnDesc*, void*, int) { return static_cast<int>(tmVoteCommit); };
  auto end = [](tmTxnDesc*, void*, int) {
    idleAtEnd = dbIsIdle();
    return 0;
  };
  ASSERT_EQ(tmParticipate(TM_PARTICIPANT_IM, tid, nullptr, prepare, end), 0);
  EXPECT_EQ(tmEnd(tid), 0);
  EXPECT_EQ(idleAtEnd.load(), 1);
  EXPECT_EQ(dbIsIdle(), 1);
}

// A second dbParticipate for the same transaction succeeds and finds the existing descriptor. A
// second descriptor would split the transaction's record chain and be counted twice in txnCount.
TEST_F(DbTxnTest, ParticipatingTwiceKeepsOneDescriptor) {
  tmTxnDesc* tid = Begin();
  dbTxnDesc* txn = Desc(tid);
  EXPECT_EQ(dbParticipate(tid), 0);
  EXPECT_EQ(Desc(tid), txn);
  EXPECT_EQ(tmGetAnchor(TM_PARTICIPANT_DB, tid), txn);
  EXPECT_EQ(Read([](DbVars* d) { return d->txnCount; }), 1);
  tmAbort(tid);
  EXPECT_EQ(dbIsIdle(), 1);
}

// The descriptor has room for entries 0 to 4. The fifth savepoint moves the array to allocated
// storage, and falling back to four moves it into the descriptor again. A pointer to an entry must
// therefore not be kept across these calls.
TEST_F(DbTxnTest, SavepointsMoveOutOfTheDescriptorAndBack) {
  tmTxnDesc* tid = Begin();
  dbTxnDesc* txn = Desc(tid);
  // Seven places, so that the index is the savepoint's number; place 0 is not used.
  std::vector<Lsn> at(7);
  for (int n = 1; n <= 6; ++n) {
    Lsn lsn{0, 0};
    ASSERT_EQ(Write(tid, 8, &lsn), 0);
    at[n] = lsn;
    dbBeginSavePoint(tid);
    EXPECT_EQ(txn->savePointNum, n);
    // Compares two truths, so it checks both directions: inline up to 4, and elsewhere from 5 on.
    EXPECT_EQ(txn->savePointPtr == txn->savePointInline, n <= 4) << n;
    EXPECT_EQ(DbCmpLsn(txn->savePointPtr[n].lastLsn, lsn), 0);
  }
  EXPECT_EQ(txn->savePointCapacity, 6);
  dbCommitSavePoint(tid);  // 6 -> 5: still allocated
  EXPECT_NE(txn->savePointPtr, txn->savePointInline);
  dbCommitSavePoint(tid);  // 5 -> 4: back inline with its entries
  EXPECT_EQ(txn->savePointPtr, txn->savePointInline);
  EXPECT_EQ(txn->savePointCapacity, 0);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(DbCmpLsn(txn->savePointPtr[n].lastLsn, at[n]), 0) << n;
  // Entry 0 stands for the start of the transaction, before its first record, hence the zero Lsn.
  // It has to survive both moves as well.
  EXPECT_TRUE(DbLsnIsZero(txn->savePointPtr[0].lastLsn));
  while (txn->savePointNum > 0) dbCommitSavePoint(tid);
  EXPECT_EQ(tmEnd(tid), 0);
}

// The table starts with 64 places, so the 65th transaction makes it grow by 32 to 96. Every
// transaction must still find its descriptor after the growth.
TEST_F(DbTxnTest, SixtyFiveTransactionsGrowTheTable) {
  std::vector<tmTxnDesc*> tids;
  for (int i = 0; i < 65; ++i) tids.push_back(Begin());
  EXPECT_EQ(Read([](DbVars* d) { return d->txnTableSize; }), 96);
  EXPECT_EQ(Read([](DbVars* d) { return d->txnCount; }), 65);
  for (tmTxnDesc* tid : tids) ASSERT_NE(Desc(tid), nullptr);
  for (tmTxnDesc* tid : tids) EXPECT_EQ(tmEnd(tid), 0);
  EXPECT_EQ(dbIsIdle(), 1);
  // Descriptors beyond the free limit (4) were freed, the rest kept.
  EXPECT_EQ(Read([](DbVars* d) { return d->txnDescCount; }), 4);
  EXPECT_EQ(Read([](DbVars* d) { return d->freeTxnCount; }), 4);
}

// Savepoints of one transaction belong to one thread at a time. Another thread that begins one
// waits until the owner has committed its last savepoint.
TEST_F(DbTxnTest, SecondThreadWaitsForTheFirstThreadsSavepoints) {
  tmTxnDesc* tid = Begin();
  dbTxnDesc* txn = Desc(tid);
  dbBeginSavePoint(tid);
  // Declared before the thread that writes it, so that it still exists while the thread's
  // destructor joins.
  std::atomic<bool> got{false};
  dbtest::TestThread second([&] {
    dbBeginSavePoint(tid);
    got = true;
    dbCommitSavePoint(tid);
  });
  // Waiting until the second thread is counted as a waiter gives the next check its meaning: got
  // is false because the thread is blocked, not because it has not started yet.
  ASSERT_TRUE(WaitFor([&] { return Read([&](DbVars*) { return txn->savePointWaiter; }) == 1; }));
  EXPECT_FALSE(got.load());
  dbCommitSavePoint(tid);
  ASSERT_TRUE(WaitFor([&] { return second.done(); }));
  second.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(txn->savePointNum, 0);
  EXPECT_EQ(tmEnd(tid), 0);
}

// Reading lastLsn, writing the record and storing the new lastLsn must act as one step. If two
// threads used the same lastLsn, the chain would fork and the walk below would come out short of
// 300 records.
TEST_F(DbTxnTest, TwoThreadsOfOneTransactionWriteOneChain) {
  tmTxnDesc* tid = Begin();
  dbTxnDesc* txn = Desc(tid);
  constexpr int kEach = 150;
  {
    auto writer = [&] {
      for (int i = 0; i < kEach; ++i) {
        Lsn lsn{0, 0};
        ASSERT_EQ(Write(tid, 32, &lsn), 0);
      }
    };
    // Both threads are joined at the end of this block, so the descriptor can be read below
    // without further locking.
    dbtest::TestThread one(writer);
    dbtest::TestThread two(writer);
  }
  EXPECT_EQ(txn->totLogRecs, 2 * kEach);
  EXPECT_EQ(txn->undoLogRecs, 2 * kEach);
  // Every record is on the chain from lastLsn back to the first one.
  int chained = 0;
  Lsn at = txn->lastLsn;
  // The bound ends the walk if the chain runs in a circle; the count is then 301 and the check
  // after the loop fails.
  while (!DbLsnIsZero(at) && chained <= 2 * kEach) {
    std::vector<unsigned char> r = LogRecord(at);
    ASSERT_GE(r.size(), static_cast<size_t>(DB_LOGREC_HDR_SIZE));
    EXPECT_TRUE(DbSameTsn(DbRecTsn(r.data()), tmGetTsn(tid)));
    Lsn prev = DbRecPrevLsn(r.data());
    // Each record points to an older one. This holds for the first record too, as its zero Lsn
    // sorts before any real one.
    EXPECT_LT(DbCmpLsn(prev, at), 0);
    at = prev;
    ++chained;
  }
  EXPECT_EQ(chained, 2 * kEach);
  EXPECT_EQ(tmEnd(tid), 0);
}

TEST_F(DbTxnTest, CheckNtaWaitsForAnotherThreadsNestedTopAction) {
  tmTxnDesc* tid = Begin();
  dbBeginNestedTopAction(tid);
  EXPECT_EQ(DbCheckNTA(tid, __FILE__, __LINE__), 0);  // the owner passes
  std::atomic<int> result{-9};
  std::atomic<bool> asking{false};
  dbtest::TestThread other([&] {
    asking = true;
    result = DbCheckNTA(tid, __FILE__, __LINE__);
  });
  // Once the other thread asks, it waits for the nested top action's end.
  ASSERT_TRUE(WaitFor([&] { return asking.load(); }));
  // Still the starting value: the call has not returned while this thread has its nested top
  // action open.
  EXPECT_EQ(result.load(), -9);
  dbEndNestedTopAction(tid);  // wrote nothing: no EndNTA record
  ASSERT_TRUE(WaitFor([&] { return other.done(); }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(tmEnd(tid), 0);

  // Begun directly with the transaction manager and never joined to the database, so it has no
  // descriptor and DbCheckNTA answers -1.
  tmTxnDesc* stranger = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &stranger), 0);
  EXPECT_EQ(DbCheckNTA(stranger, __FILE__, __LINE__), -1);
  EXPECT_EQ(tmEnd(stranger), 0);
}

// The open transaction has written a record and ends only after the call, so the quiesce cannot
// finish. It must give up and also lift its block on new transactions, or the server would take no
// more work.
TEST_F(DbTxnTest, QuiesceGivesUpAfterThreeWaitsWithoutProgress) {
  tmTxnDesc* tid = Begin();
  Lsn lsn{0, 0};
  ASSERT_EQ(Write(tid, 8, &lsn), 0);
  pkSetClockForTest(200, 0);  // the one-second waits pass in 5 ms
  EXPECT_EQ(dbQuiesceUpdateTxns(), -1);
  pkSetClockForTest(1, 0);
  EXPECT_EQ(Read([](DbVars* d) { return d->txnsBlocked; }), 0);
  tmTxnDesc* another = Begin();  // joining is allowed again
  EXPECT_EQ(tmEnd(another), 0);
  EXPECT_EQ(tmEnd(tid), 0);
}

TEST_F(DbTxnTest, WriteDelayIsBounded) {
  EXPECT_EQ(dbSetLogWriteDelay(1000), 0);
  EXPECT_EQ(Read([](DbVars* d) { return d->txnDelayTime; }), 1000);
  EXPECT_EQ(dbSetLogWriteDelay(1001), -1);
  EXPECT_EQ(dbSetLogWriteDelay(-1), -1);
  // The two refused values have left the delay of 1000 in place.
  EXPECT_EQ(Read([](DbVars* d) { return d->txnDelayTime; }), 1000);
  EXPECT_EQ(dbSetLogWriteDelay(0), 0);
}

// The TXNDELAY option holds the log's delay thresholds: with its default an
// engine starts without a delay before each log write.
class DbTxnDelayTest : public DbEngineFixture {};

TEST_F(DbTxnDelayTest, TheDefaultOptionsStartWithoutAWriteDelay) {
  ServerOptions options{};
  // The file does not exist, so the options keep their defaults.
  ReadOptions("/nonexistent/options.opt", &options);
  ASSERT_EQ(options.txnDelay, 1);
  // pkSetAnchor answers the record it stores, not the one it replaces.
  void* saved = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
  // Has to come before StartEngine, which takes the options from this anchor. The record is a
  // local of this test, so the old pointer is put back before it goes out of scope.
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);
  StartEngine(9, 9);
  // The option's default of 1 is a threshold. Taken over as the delay itself, it would slow down
  // each log write.
  EXPECT_EQ(Read([](DbVars* d) { return d->txnDelayTime; }), 0);
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, saved);
}

// A reservation is charged to undoLogBytes as if that much undo had been written already, so later
// writers see the log as fuller. The release has to take back exactly the same amount.
TEST_F(DbTxnTest, ReservationsAreCounted) {
  tmTxnDesc* tid = Begin();
  uint64_t before = Read([](DbVars* d) { return d->undoLogBytes; });
  ASSERT_EQ(dbLogReserve(tid), 0);
  dbTxnDesc* txn = Desc(tid);
  EXPECT_EQ(txn->logReserve, 1);
  EXPECT_EQ(Read([](DbVars* d) { return d->logReserve; }), 1);
  EXPECT_EQ(Read([](DbVars* d) { return d->undoLogBytes; }), before + Dbv()->logReservePerTxn);
  dbLogRelease(tid);
  EXPECT_EQ(txn->logReserve, 0);
  EXPECT_EQ(Read([](DbVars* d) { return d->undoLogBytes; }), before);
  EXPECT_EQ(tmEnd(tid), 0);
}

TEST_F(DbTxnTest, RecoveryLsnIsWrittenToTheRestartRecord) {
  ASSERT_EQ(dbSetRecoveryLsn(), 0);
  Lsn set = Dbv()->restart.ckptLsn;
  EXPECT_NE(set.lo, 0x100010u);
  unsigned char bytes[DB_RESTART_RECORD_LENGTH];
  // Read back from the volume, because the new Lsn has to be there as well as in memory: a restart
  // knows just what is on disk.
  ASSERT_EQ(lvmReadRestartRecord(DB_RESTART_SLOT, bytes, DB_RESTART_RECORD_LENGTH), 0);
  DbRestartRecord onDisk{};
  DbDecodeRestartRecord(bytes, &onDisk);
  EXPECT_EQ(DbCmpLsn(onDisk.ckptLsn, set), 0);
  EXPECT_EQ(onDisk.capacity, 2048);

  // A record that cannot be written leaves the old recovery Lsn in force.
  LvmVars* saved = LVMV;
  // Without the volume manager's anchor the write of the restart record fails. The pointer is put
  // back right after the call, as the checks and the fixture's clean-up need it.
  LVMV = nullptr;
  int rc = 0;
  std::string text = dbtest::ConsoleDuring([&] { rc = dbSetRecoveryLsn(); });
  LVMV = saved;
  EXPECT_EQ(rc, -1);
  EXPECT_NE(text.find("Error writing database restart record."), std::string::npos) << text;
  // The Lsn in memory must not run ahead of the one on disk, so a failed write leaves both at the
  // earlier value.
  EXPECT_EQ(DbCmpLsn(Dbv()->restart.ckptLsn, set), 0);
}

TEST_F(DbTxnTest, VolumeReportWithEveryCopySynchronisedIssuesNothing) {
  auto* query = static_cast<ssLvmQueryDesc*>(PK_ALLOC(sizeof(ssLvmQueryDesc)));
  ASSERT_NE(query, nullptr);
  std::memset(query, 0, sizeof(*query));
  ASSERT_EQ(ssOpenQueryDbVolume(nullptr, query), 0);
  ASSERT_EQ(ssGetNextDbVolume(query), 0);
  EXPECT_EQ(std::string(query->names[0]), db_);
  // The volume has a single copy: the first is synchronised and the second does not exist.
  EXPECT_EQ(query->status[0], SS_COPY_SYNCD);
  EXPECT_EQ(query->status[1], SS_COPY_NONE);
  EXPECT_EQ(query->names[2][0], '\0');
  EXPECT_EQ(query->availableMb, 8);
  EXPECT_EQ(query->allocatedMb, 8);
  EXPECT_EQ(query->freeMb, 0);
  EXPECT_EQ(ssGetNextDbVolume(query), SS_QUERY_END);
  query->pattern = "*nomatch*";
  ASSERT_EQ(ssOpenQueryDbVolume(nullptr, query), 0);
  // With a pattern that matches no name, the first fetch already answers the end of the list.
  EXPECT_EQ(ssGetNextDbVolume(query), SS_QUERY_END);
  EXPECT_EQ(ssCloseQueryDbVolume(query), 0);
  PK_FREE(query);

  int rc = -9;
  std::string text = dbtest::ConsoleDuring([&] { rc = dbReportVolExceptions(); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text.find("BQX0214"), std::string::npos) << text;
}

// Undo records are refused while there is still room in the log, because a rollback has to be able
// to write its compensations. Without that space a full log could not be rolled back.
TEST_F(DbTxnTest, FullLogRefusesUndoRecordsButNotCompensations) {
  tmTxnDesc* tid = Begin();
  dbTxnDesc* txn = Desc(tid);
  int rc = 0;
  int written = 0;
  Lsn lsn{0, 0};
  dbtest::ConsoleDuring([&] {
    while (written < 4000 && (rc = Write(tid, 4000, &lsn)) == 0) ++written;
  });
  // Result 2 is the refusal. The bound of 4000 records ends the loop if the log never fills, and
  // this check then fails with a result of 0.
  ASSERT_EQ(rc, 2) << written;
  ASSERT_GT(written, 100);
  // Nothing of the refused record is in the accounts or the chain.
  EXPECT_EQ(txn->undoLogRecs, written);
  EXPECT_EQ(Read([](DbVars* d) { return d->undoLogRecs; }), written);
  EXPECT_EQ(txn->totLogRecs, written);
  // The refused call has left lsn alone, so it still names the last record that was written.
  EXPECT_EQ(DbCmpLsn(txn->lastLsn, lsn), 0);
  EXPECT_EQ(Read([](DbVars* d) { return d->logFullWait; }), 1);
  EXPECT_EQ(Read([](DbVars* d) { return d->logFullTxn; }), txn);
  // Compensations and records without undo still go to the log.
  Lsn comp{0, 0};
  EXPECT_EQ(Write(tid, 200, &comp, DBLOGREC_REDO, DBLOGREC_COMPENSATION), 0);
  EXPECT_EQ(Write(tid, 200, &comp, DBLOGREC_REDO), 0);
  EXPECT_EQ(Read([](DbVars* d) { return d->logFullWait; }), 1);
  // The full log's transaction asks for a checkpoint when it ends, and the
  // checkpoint thread takes one.
  int64_t before = Read([](DbVars* d) { return d->ckptCount; });
  EXPECT_EQ(tmEnd(tid), 0);
  EXPECT_TRUE(WaitFor([&] { return Read([](DbVars* d) { return d->ckptCount; }) > before; }));
  EXPECT_EQ(Read([](DbVars* d) { return d->logFullWait; }), 0);
  EXPECT_EQ(Read([](DbVars* d) { return d->undoLogRecs; }), 0);
}

// The start checks each space map page against itself: the count of zero bits against the bitmap,
// and the stored number against the page's place. Allocating from a page that fails could hand out
// pages in use.
TEST_F(DbTxnTest, AllocationStateRefusesInconsistentSpaceMapPages) {
  std::vector<unsigned char> page(DB_PAGE_SIZE, 0);
  uint16_t checkBit = 0;
  ASSERT_EQ(lvmRead(LVM_DB, 1024, page.data(), &checkBit), 0);
  DbPut32(page.data() + 44, 1000);  // zeroBits no longer counts the bitmap
  // Each write passes the opposite of the check bit the page on the volume has: flipped here, and
  // back to the value first read for the second write below.
  ASSERT_EQ(lvmWrite(LVM_DB, 1024, page.data(), static_cast<uint16_t>(checkBit ^ 1)), 0);
  int rc = 0;
  std::string text = dbtest::ConsoleDuring([&] { rc = DbAllocInit(0); });
  EXPECT_EQ(rc, DB_START_PAGE_DAMAGED);
  EXPECT_NE(text.find("Zero bit count mismatch for SMP page addr 1024"), std::string::npos) << text;

  // The right count is restored first, so that the wrong number is the one thing left to find.
  DbPut32(page.data() + 44, 1023);
  DbPut32(page.data() + 40, 5);  // another SMP's number
  ASSERT_EQ(lvmWrite(LVM_DB, 1024, page.data(), checkBit), 0);
  text = dbtest::ConsoleDuring([&] { rc = DbAllocInit(0); });
  EXPECT_EQ(rc, DB_START_PAGE_DAMAGED);
  EXPECT_NE(text.find("Sequence number mismatch for SMP page addr 1024"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Allocation rules that need no page latch
// ---------------------------------------------------------------------------

TEST_F(DbTxnTest, SpaceRuleForReservationsAndAllocations) {
  // The cases come in pairs around the limit. With one page reserved, 2 x 16 pages are needed
  // above 64, so 96 passes and 95 is refused. One temporary segment sets 1024 more aside: 1104
  // passes and 1103 is refused. A transaction rolling back passes even with 10 free pages, as it
  // must be able to finish.
  struct Case {
    int32_t freePages, numTempSegs, pageReserve;
    bool rollingBack;
    int expect;
  };
  // minFreePages is 64; a request needs (pageReserve + 1) x 16 pages above
  // it and the temporary segments.
  const Case cases[] = {
      {64 + 16, 0, 0, false, 0},      {64 + 15, 0, 0, false, 1},     {64 + 32, 0, 1, false, 0},
      {64 + 31, 0, 1, false, 1},      {64 + 1024 + 16, 1, 0, false, 0}, {64 + 1024 + 15, 1, 0, false, 1},
      {10, 0, 0, true, 0},
  };
  tmTxnDesc* tid = Begin();
  dbTxnDesc* txn = Desc(tid);
  for (const Case& c : cases) {
    DbVars* dbv = Dbv();
    // The engine's other threads use the same counters, so the forced values are set, and later
    // put back, under the mutex.
    pkAcquireMutex(&dbv->mutex);
    int32_t savedFree = dbv->freePages;
    dbv->freePages = c.freePages;
    dbv->numTempSegs = c.numTempSegs;
    dbv->pageReserve = c.pageReserve;
    txn->inRollback = c.rollingBack ? 1 : 0;
    pkReleaseMutex(&dbv->mutex);
    EXPECT_EQ(dbPageReserve(tid), c.expect) << c.freePages << " " << c.numTempSegs << " " << c.pageReserve;
    if (c.expect == 0 && !c.rollingBack) {
      EXPECT_EQ(txn->pageReserve, 1);
      dbPageRelease(tid);
      EXPECT_EQ(txn->pageReserve, 0);
    }
    // Without a reservation the allocation follows the same rule; a
    // refusal changes nothing.
    if (c.expect == 1) {
      uint32_t page = 0;
      EXPECT_EQ(dbAllocPage(tid, &page), 1);
      EXPECT_EQ(Dbv()->freePages, c.freePages);
    }
    // The real values go back before the next case and before tmEnd, which must not work with
    // invented counts.
    pkAcquireMutex(&dbv->mutex);
    dbv->freePages = savedFree;
    dbv->numTempSegs = 0;
    dbv->pageReserve = 0;
    txn->inRollback = 0;
    pkReleaseMutex(&dbv->mutex);
  }
  EXPECT_EQ(tmEnd(tid), 0);

  tmTxnDesc* stranger = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &stranger), 0);
  uint32_t page = 0;
  // A transaction that never joined the database is refused by both calls. The wrapper keeps the
  // messages of the refusals together on the console file.
  dbtest::ConsoleDuring([&] {
    EXPECT_EQ(dbAllocPage(stranger, &page), 1);
    EXPECT_EQ(dbPageReserve(stranger), 1);
  });
  EXPECT_EQ(tmEnd(stranger), 0);
}

// Temporary space is cut from a whole range of 1024 pages in slots of 16. A table's blocks form a
// list, and the segment goes back to the free space when its last slot is freed.
TEST_F(DbTxnTest, TemporarySegmentsComeFromTheTop) {
  DbTempBlock* block = nullptr;
  uint32_t first = 0;
  ASSERT_EQ(dbAllocTemp(3, &first, &block), 0);
  ASSERT_NE(block, nullptr);
  // Segment 1 (the top range); slot 0 starts one page later.
  EXPECT_EQ(first, 1024u + 1);
  EXPECT_EQ(block->firstPage, 1024u + 1);
  // Three slots are 48 pages, less the range's space map page. The first page is handed out by the
  // call itself, which leaves 46.
  EXPECT_EQ(block->size, 47);
  EXPECT_EQ(block->remaining, 46);
  EXPECT_EQ(block->next, nullptr);
  EXPECT_EQ(Dbv()->numTempSegs, 1);
  EXPECT_EQ(Dbv()->tempSlotsUsed, 3);
  // Free space is charged by whole slots: 48 pages, although one of them is the space map page.
  EXPECT_EQ(Dbv()->freePages, 2044 - 48);
  EXPECT_EQ(Dbv()->lwmFreePages, 2044 - 48);

  // A second table's slot follows; the first table's next run is linked to
  // its last block.
  DbTempBlock* other = nullptr;
  ASSERT_EQ(dbAllocTemp(1, &first, &other), 0);
  EXPECT_EQ(first, 1024u + 48);
  DbTempBlock* more = block;
  // The last argument works both ways: it passes in the table's last block, to which the new one
  // is linked, and brings back the new block. Slots 0 to 3 are taken, so this run starts at 1024 +
  // 4 x 16.
  ASSERT_EQ(dbAllocTemp(2, &first, &more), 0);
  EXPECT_EQ(block->next, more);
  EXPECT_EQ(more->firstPage, 1024u + 64);
  EXPECT_EQ(more->size, 32);
  EXPECT_EQ(Dbv()->tempSlotsUsed, 6);

  // No second segment: range 0 holds allocated pages.
  EXPECT_EQ(dbTempPageReserve(), 0);
  dbTempPageRelease();
  int32_t freeTemp = 0, segPages = 0, slotPages = 0;
  dbQueryTempUsage(&freeTemp, &segPages, &slotPages);
  EXPECT_EQ(segPages, 1024);
  EXPECT_EQ(slotPages, 6 * 16);

  // A reduce may not remove a range with a segment in use.
  EXPECT_EQ(DbAllocReduce(1), -1);
  pkAcquireMutex(&Dbv()->mutex);
  EXPECT_EQ(DbGetMaxReduce(), 0);
  pkReleaseMutex(&Dbv()->mutex);

  // Freezing keeps the pages handed out, less whole unused slots at the end.
  more->remaining = 32;
  dbFreeFrozen(more);
  EXPECT_EQ(more->size, 16);
  EXPECT_EQ(Dbv()->tempSlotsUsed, 5);
  dbFreeTemp(other);
  // Frees the whole list, so the block in more goes with it and must not be freed again. That
  // makes the last 4 slots: 3 of the first block and 1 of the frozen one.
  dbFreeTemp(block);
  EXPECT_EQ(Dbv()->tempSlotsUsed, 0);
  EXPECT_EQ(Dbv()->numTempSegs, 0);
  EXPECT_EQ(Dbv()->freePages, 2044);
}

TEST_F(DbTxnTest, TemporarySegmentRuleRefusesBelowTheHighestAllocatedRange) {
  // Every slot of the only possible segment (range 1) is taken in one call
  // of at most 16 slots each: four calls.
  std::vector<DbTempBlock*> blocks;
  for (int i = 0; i < 4; ++i) {
    DbTempBlock* b = nullptr;
    uint32_t first = 0;
    ASSERT_EQ(dbAllocTemp(16, &first, &b), 0) << i;
    blocks.push_back(b);
  }
  EXPECT_EQ(Dbv()->tempSlotsUsed, 64);
  DbTempBlock* b = nullptr;
  uint32_t first = 0;
  // All 64 slots (64 x 16 = 1024 pages) are taken, and a second segment would need range 0, which
  // holds allocated pages. The refusal is 3 and the block pointer stays null.
  EXPECT_EQ(dbAllocTemp(1, &first, &b), 3);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(dbTempPageReserve(), 1);
  for (DbTempBlock* block : blocks) dbFreeTemp(block);
  EXPECT_EQ(Dbv()->numTempSegs, 0);
}

TEST_F(DbTxnTest, ExtendAndReduceOfTheAllocationState) {
  // Each added range brings 1023 free pages, as its space map page takes one: 2 x 1023 = 2046.
  DbAllocExtend(2);
  EXPECT_EQ(Dbv()->smpCount, 4);
  EXPECT_EQ(Dbv()->freePages, 2044 + 2046);
  pkAcquireMutex(&Dbv()->mutex);
  // Ranges 1 to 3 hold no allocated pages; range 0 does, so asking for all four is refused below.
  EXPECT_EQ(DbGetMaxReduce(), 3);
  pkReleaseMutex(&Dbv()->mutex);
  EXPECT_EQ(DbAllocReduce(4), -1);
  EXPECT_EQ(DbAllocReduce(2), 0);
  EXPECT_EQ(Dbv()->smpCount, 2);
  EXPECT_EQ(Dbv()->freePages, 2044);
  // The highest range holds an allocated page: nothing can go.
  Dbv()->smpHigh = 1;
  pkAcquireMutex(&Dbv()->mutex);
  EXPECT_EQ(DbGetMaxReduce(), 0);
  pkReleaseMutex(&Dbv()->mutex);
  EXPECT_EQ(DbAllocReduce(1), -1);
  Dbv()->smpHigh = 0;
  // The space kept back limits a reduce too.
  Dbv()->freePages = 1023 + 60;
  EXPECT_EQ(DbAllocReduce(1), -1);
  // The true count goes back, so that the fixture's clean-up finds the state it expects.
  Dbv()->freePages = 2044;
}

}  // namespace
