// The database's diagnostics on a real database and log volume: the page
// and space map displays with their address checks, the four-byte patch
// written through to the volume, the offline maps of the checkpoint records
// and of the newest activity-log leaves, and the analysis of what pins the
// log with a background process holding the oldest transaction.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/tbtree.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "contract/admstart.h"
#include "startup/utility_modes_int.h"
#include "table/tb.h"
#include "tests/database/db_engine_test_support.h"
#include "database/lvm_io.h"

namespace {

using dbengine::DbEngineFixture;

// Every test here starts on a newly formatted 9 MB database with a 9 MB log. That size gives two
// space map ranges, so the space map pages are 0 and 1024, and several expected texts below depend
// on it.
class DbDiagTest : public DbEngineFixture {
 protected:
  // The checks inside StartEngine are fatal ones, and gtest does not run a test body after a fatal
  // failure in SetUp, so the tests can take a running engine for granted.
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 9);
  }
  // Taken under the database mutex. Pages run from 0 to capacity - 1, so the capacity itself is
  // the smallest address the displays must refuse.
  static int32_t Capacity() { return Read([](DbVars* d) { return d->restart.capacity; }); }
  static std::string Show(const std::function<void()>& f) { return dbtest::ConsoleDuring(f); }
};

TEST_F(DbDiagTest, PageDisplaysCheckTheAddress) {
  long capacity = Capacity();
  // A display call and a piece of text that must occur somewhere in its console output.
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // The refused addresses sit on the edges: capacity, capacity + 5 and -1. A space map page covers
  // 1024 pages, so bit 1023 is the last one it answers for and bit 1024 is refused. Page 2000 lies
  // in the second range and is not allocated in a new database.
  const Case cases[] = {
      {[&] { dbShowPage(nullptr, capacity, 2, 0); }, "Invalid page address " + std::to_string(capacity) + "."},
      {[&] { dbShowPage(nullptr, -1, 2, 0); }, "Invalid page address -1."},
      {[&] { dbShowRawPage(nullptr, capacity); }, "Invalid page address " + std::to_string(capacity) + "."},
      {[&] { dbShowSpaceMapPage(nullptr, capacity + 5, 2, 0); }, "Invalid page address"},
      {[&] { dbShowSpaceMapPageBits(nullptr, capacity, 3); }, "Invalid page address"},
      {[&] { dbShowPageLsn(nullptr, capacity, 0, 0); }, "Invalid page address"},
      {[&] { dbShowPage(nullptr, 0, 2, 1); }, "smpInfo:      smpNum=0"},
      {[&] { dbShowPage(nullptr, 0, 2, 1); }, "-> Next SMP is at page address 1024."},
      {[&] { dbShowSpaceMapPage(nullptr, 1, 2, 0); }, "Page 1 is not a space map page."},
      {[&] { dbShowSpaceMapPageBits(nullptr, 0, 1023); }, "Smp 0 bit 1023 status: Alloc=Off, Ic=Off."},
      {[&] { dbShowSpaceMapPageBits(nullptr, 0, 0); }, "Smp 0 bit 0 status: Alloc=On"},
      {[&] { dbShowSpaceMapPageBits(nullptr, 0, 1024); }, "Bit offset 1024 is invalid."},
      {[&] { dbShowPage(nullptr, 2000, 2, 0); }, "Page 2000 is unused."},
      {[&] { dbShowPageLsn(nullptr, 0, 1, 0); }, "Page=1024, Lsn="},
      {[&] { dbShowVars(nullptr); }, "Database Restart Record:"},
      {[&] { dbShowVars(nullptr); }, "Capacity=" + std::to_string(capacity) + ","},
      {[&] { dbShowTxnStats(nullptr); }, "Sampled transaction log records written:"},
  };
  for (const Case& c : cases) {
    std::string text = Show(c.call);
    EXPECT_NE(text.find(c.text), std::string::npos) << c.text << "\n" << text;
  }
  // The allocated pages: the two space map pages, the header page and the
  // directory root, nothing else.
  std::string all = Show([] { dbShowPageLsn(nullptr, 0, 1, 0); });
  size_t lines = 0;
  // The search resumes one character after each hit, so every "Page=" counts once. The four lines
  // stand for pages 0, 1, 2 and 1024; a format that allocates another page changes this number.
  for (size_t at = all.find("Page="); at != std::string::npos; at = all.find("Page=", at + 1)) ++lines;
  EXPECT_EQ(lines, 4u) << all;
}

TEST_F(DbDiagTest, TheTransactionTableListsAnOpenTransaction) {
  tmTxnDesc* tid = Begin();
  Lsn lsn{0, 0};
  auto record = UpdateRecord(8, DBLOGREC_REDO);  // nothing to undo at the abort
  // This is the transaction's only record, so its Lsn must also be the MinLsn that the table
  // shows.
  ASSERT_EQ(dbLogWrite(tid, record.data(), static_cast<int>(record.size()), &lsn), 0);
  char buffer[32];
  std::string text = Show([] { dbShowTxnTable(nullptr); });
  EXPECT_NE(text.find("Database Transaction Table:"), std::string::npos) << text;
  // The comma belongs to the match: without it, a count such as 10 or 12 would pass as 1.
  EXPECT_NE(text.find("TotLogRecs=1,"), std::string::npos) << text;
  EXPECT_NE(text.find("MinLsn=" + std::string(logPrtLsn(lsn, buffer))), std::string::npos) << text;
  tmAbort(tid);
}

TEST_F(DbDiagTest, SetRawPageWritesThroughOrChangesNothing) {
  // Page 1: the backup header page of the format.
  unsigned char before[DB_PAGE_SIZE];
  // Copied under a shared latch before the first patch attempt; the later comparisons are made
  // against this copy.
  auto* frame = static_cast<unsigned char*>(bufLatch(1, BUF_LATCH_SHARED));
  std::memcpy(before, frame, DB_PAGE_SIZE);
  bufUnlatch(1, 0);
  const unsigned char wrong[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  const unsigned char value[4] = {0x11, 0x22, 0x33, 0x44};
  std::string text;
  // The call takes the four bytes expected at the offset as well as the new ones, and changes the
  // page only if the expected bytes are there. DEADBEEF is not what offset 200 holds, so the patch
  // is refused.
  text = Show([&] { EXPECT_EQ(dbSetRawPage(nullptr, 1, 200, wrong, value), -1); });
  EXPECT_NE(text.find("does not match value specified (DEADBEEF)"), std::string::npos) << text;
  // Offset 2 is not a multiple of four and -4 lies before the page. Only the return code is
  // checked here; the comparison after the refused calls shows that the page kept its contents.
  for (int offset : {2, 4096, -4})
    EXPECT_EQ(dbSetRawPage(nullptr, 1, offset, before + 200, value), -1) << offset;
  text = Show([&] { EXPECT_EQ(dbSetRawPage(nullptr, Capacity(), 0, before, value), -1); });
  EXPECT_NE(text.find("Not in database range."), std::string::npos) << text;
  frame = static_cast<unsigned char*>(bufLatch(1, BUF_LATCH_SHARED));
  EXPECT_EQ(std::memcmp(frame, before, DB_PAGE_SIZE), 0);
  bufUnlatch(1, 0);

  // Same offset and new value as the first attempt, now with the bytes that are really there, so
  // the expected value alone decides between -1 and 0.
  text = Show([&] { EXPECT_EQ(dbSetRawPage(nullptr, 1, 200, before + 200, value), 0); });
  EXPECT_NE(text.find("changed to (11223344)"), std::string::npos) << text;
  // The volume holds the new bytes at once, the page trailer intact.
  unsigned char page[DB_PAGE_SIZE];
  // This reads the volume and not the buffer pool, so a patch that had changed only the buffered
  // frame would fail here.
  ASSERT_EQ(lvmOfflineReadPage(LVM_DB, 1, page, 0), 0);
  EXPECT_EQ(std::memcmp(page + 200, value, 4), 0);
  EXPECT_EQ(std::memcmp(page, before, 200), 0);
  uint16_t checkBit = 0;
  EXPECT_EQ(lvmRead(LVM_DB, 1, page, &checkBit), 0);
  EXPECT_EQ(std::memcmp(page + 200, value, 4), 0);
}

TEST_F(DbDiagTest, CheckpointMapFindsTheCheckpointRecords) {
  // Forces a checkpoint and waits for it, so that the log holds a begin and an end record for the
  // map to find.
  dbForceWaitCkpt();
  std::string text;
  text = Show([&] { EXPECT_EQ(dbMapCkpts(), 0); });
  EXPECT_NE(text.find("contains BEGIN CKPT type checkpoint record."), std::string::npos) << text;
  EXPECT_NE(text.find("contains END CKPT type checkpoint record."), std::string::npos) << text;
}

// A leaf of the activity log with one row: date, message number, severity,
// text, originator and session.
void ActlogLeaf(tmTxnDesc* tid, uint8_t minute, const char* message) {
  // The leaf is built by hand instead of through the tree: allocate the page, latch it as new,
  // format it, insert the row, then hand the image to dbInitPage while the latch is still held.
  // The caller must end the transaction.
  uint32_t page = 0;
  ASSERT_EQ(dbAllocPage(tid, &page), 0);
  void* p = bufLatch(page, BUF_LATCH_NEW);
  TbInitNode(p, DB_TBLEAF_PAGE, "Activity.Log", 0, 1, 0);
  // 19 columns, of which the first 2 form the key. The two TbEncodeCols calls below must split the
  // row the same way: 2 key columns and 17 data columns.
  TbNodeSetCols(p, 19, 2, 0);
  // The year is counted from 1900, so 126 is 2026. With minute 11 the bytes read 12/27/2026
  // 03:11:09, the time the reader test looks for.
  unsigned char date[6] = {126, 12, 27, 3, minute, 9};
  // Zeroed first, because only columns 0 to 5 are filled in while all 19 are encoded.
  ColumnVector v[19] = {};
  v[0].type = TB_COL_STRING;
  v[0].pointer = date;
  v[0].value = 6;
  v[1].type = TB_COL_INT32;
  v[1].value = minute;
  v[2].type = TB_COL_INT32;
  v[3].type = TB_COL_STRING;
  v[3].pointer = const_cast<char*>(message);
  v[3].value = static_cast<uint32_t>(std::strlen(message));
  v[4].type = TB_COL_INT8;
  v[4].value = 1;
  v[5].type = TB_COL_INT32;
  v[5].value = 77;
  unsigned char key[64], data[512];
  int kl = TbEncodeCols(v, 2, key, sizeof(key));
  int dl = TbEncodeCols(v + 2, 17, data, sizeof(data));
  ASSERT_GT(kl, 0);
  ASSERT_GT(dl, 0);
  TbInsertInNode(p, 0, key, kl, data, dl);
  ASSERT_EQ(dbInitPage(tid, page, p), 0);
  bufUnlatch(page, 1);
}

TEST_F(DbDiagTest, ActlogReaderShowsTheNewestLeavesOldestFirst) {
  const char* messages[] = {"first message", "second message", "third message"};
  // One committed transaction per leaf, with minutes 10, 11 and 12, so both the keys and the write
  // order run from oldest to newest.
  for (int k = 0; k < 3; ++k) {
    tmTxnDesc* tid = Begin();
    ActlogLeaf(tid, static_cast<uint8_t>(10 + k), messages[k]);
    ASSERT_EQ(tmEnd(tid), 0);
  }
  // Writes the changed pages out, so that the reader finds the leaves on the volume.
  bufFullFlush(logHeadLsn());
  std::string text;
  // Two of the three leaves are asked for, so the oldest must be missing and the other two must
  // appear in the order they were written.
  text = Show([&] { EXPECT_EQ(dbReadActlog(2), 0); });
  EXPECT_EQ(text.find("first message"), std::string::npos) << text;
  size_t second = text.find(" second message ");
  size_t third = text.find(" third message ");
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(second, third);
  // Minute 11 is that of the second message; originator 1 and session 77 are the values ActlogLeaf
  // puts in columns 4 and 5.
  EXPECT_NE(text.find("++++ Record 0:   12/27/2026 03:11:09 (ORIGINATOR=1) (SESSIONID=77)"), std::string::npos)
      << text;
  for (int n : {0, -3}) EXPECT_EQ(dbReadActlog(n), 4) << n;
}

// A background process that begins a transaction, writes one record and
// holds it until it is released.
struct Holder {
  std::atomic<int> ready{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> release{0};
  // Plain fields: the thread fills them before it sets `ready`, and the test may read them only
  // after it has seen `ready` as 1.
  int32_t process = 0;
  Tsn tsn{};
};

int CancelHolder(int32_t, void* data, const char*) {
  // Only notes the request and does not release the thread. The transaction therefore stays open
  // after the cancel, which the test needs for its last call.
  static_cast<Holder*>(data)->cancelled = 1;
  return 0;
}
int QueryHolder(int32_t, void*, char* status) {
  std::strcpy(status, "holding a transaction");
  return 0;
}

int HolderThread(void* arg) {
  auto* h = static_cast<Holder*>(arg);
  if (procBeginProcess("LOG HOLDER", h, QueryHolder, CancelHolder, nullptr, &h->process, "LOG HOLDER", nullptr) !=
      0)
    return 1;
  tmTxnDesc* tid = nullptr;
  tmBeginNamed(__FILE__, __LINE__, &tid);
  dbParticipate(tid);
  unsigned char record[DB_LOGREC_HDR_SIZE + 8] = {};
  // Redo only, so the abort at the end has nothing to undo.
  DbBuildLogRecHdr(record, DBLOGREC_UPDATE, DBLOGREC_REDO, 0, 77, Lsn{0, 0}, Lsn{0, 0}, 9);
  Lsn lsn{0, 0};
  dbLogWrite(tid, record, sizeof(record), &lsn);
  h->tsn = tmGetTsn(tid);
  // Set last, once the process is registered and its record is in the log; the test looks for the
  // holder from here on.
  h->ready = 1;
  // Ends after 10000 delays even if no release comes, so the thread cannot wait for ever.
  for (int i = 0; i < 10000 && h->release == 0; ++i) pkDelayThread(1);
  tmAbort(tid);
  procEndProcess(h->process, 0);
  return 0;
}

TEST_F(DbDiagTest, PinnedLogNamesAndCancelsTheHoldingProcess) {
  ASSERT_EQ(procInit(), 0);
  // No transaction and no dirty page: nothing pins the log.
  bufFullFlush(logHeadLsn());
  dbForceWaitCkpt();
  std::string text;
  // 93 is the answer when nothing pins the log, 95 when a transaction does, and 97 when a cancel
  // for it is already pending.
  text = Show([&] { EXPECT_EQ(dbShowLogPinned(nullptr, 0, 0), 93); });
  EXPECT_NE(text.find("The recovery log is not pinned."), std::string::npos) << text;

  Holder h;
  int thread = 0;
  ASSERT_EQ(pkBeginNamedThread(HolderThread, &h, nullptr, &thread, "LogHolder"), 0);
  ASSERT_TRUE(WaitFor([&] { return h.ready.load() == 1; }));
  dbForceWaitCkpt();
  // With the second argument 0 the call only reports the holder, so `cancelled` must stay 0; with
  // 1 it also cancels the process.
  text = Show([&] { EXPECT_EQ(dbShowLogPinned(nullptr, 0, 0), 95); });
  EXPECT_NE(text.find("Process " + std::to_string(h.process) + " is assoicated with this transaction."),
            std::string::npos)
      << text;
  EXPECT_EQ(h.cancelled.load(), 0);
  text = Show([&] { EXPECT_EQ(dbShowLogPinned(nullptr, 1, 0), 95); });
  EXPECT_NE(text.find("Cancelling process " + std::to_string(h.process) + "."), std::string::npos) << text;
  EXPECT_EQ(h.cancelled.load(), 1);
  // Quiet, as the log's write delay calls it: the cancel is pending.
  text = Show([&] { EXPECT_EQ(dbShowLogPinned(nullptr, 1, 1), 97); });
  EXPECT_EQ(text.find("Cancel"), std::string::npos) << text;
  // The release has to come before the join, or the join would wait until the thread's own loop
  // runs out. `h` lives on this stack, so the thread must be joined before the test returns.
  h.release = 1;
  pkJoinThread(thread);
}

// The child of the diagnosis test: the stand-alone diagnostic start over
// the parent's volumes (the volume manager only, no engine) runs the four
// actions, each checked here; gtest's exit code tells the parent.
class DbDiagnoseChild : public DbEngineFixture {};

TEST_F(DbDiagnoseChild, Run) {
  const char* dir = std::getenv("ZOZ_DB_DIAGNOSE_CHILD");
  // In an ordinary run of the test program the variable is not set and this test skips itself.
  if (dir == nullptr) GTEST_SKIP() << "runs only as the diagnosis test's child";
  ASSERT_EQ(chdir(dir), 0);
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  // The volume manager is the start this diagnosis needs.
  adm::Utility().startServer = [](int, int) { return 0; };
  // The action number for the request, the return code expected and a piece of the console text.
  struct Action {
    int action;
    int result;
    std::string text;
  };
  const Action actions[] = {
      {0, 0, "DB Page 0 last updated with LSN"},
      {1, 0, "contains BEGIN CKPT type checkpoint record."},
      {2, 0, "Page 1024"},
      {3, 0, "++ Displaying actlog page"},
  };
  for (const Action& a : actions) {
    auto* request = static_cast<AdmDiagnoseRequest*>(PK_ALLOC(sizeof(AdmDiagnoseRequest)));
    *request = AdmDiagnoseRequest{a.action, nullptr, LVM_DB, 1024, 1, 4};
    std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(admDiagnoseDB(request), a.result) << a.action; });
    EXPECT_NE(text.find(a.text), std::string::npos) << a.action << ": " << text.substr(0, 400);
  }
}

TEST_F(DbDiagTest, DiagnosticStartRunsItsFourActionsInAChild) {
  tmTxnDesc* tid = Begin();
  ActlogLeaf(tid, 30, "diagnosed message");
  ASSERT_EQ(tmEnd(tid), 0);
  // HaltEngine flushes nothing, so the leaf and the checkpoint records must reach the volumes
  // before it; the child's actions look for both.
  bufFullFlush(logHeadLsn());
  dbForceWaitCkpt();
  HaltEngine();  // the child reads the volumes
  zoztest::ProcOptions options;
  options.setEnv = {{"ZOZ_DB_DIAGNOSE_CHILD", dir_.path()}, {"TMPDIR", dir_.path()}};
  options.timeoutMs = 60000;
  zoztest::ProcResult result = zoztest::RunTestChild("DbDiagnoseChild.Run", options);
  EXPECT_EQ(result.status, 0) << zoztest::Describe(result);
  // A skipped child also exits with 0, so the exit code alone does not show that the actions ran;
  // the OK line does.
  EXPECT_NE(result.out.find("[       OK ] DbDiagnoseChild.Run"), std::string::npos) << zoztest::Describe(result);
}

}  // namespace
