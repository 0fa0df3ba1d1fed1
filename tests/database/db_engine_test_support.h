// Helpers of the database engine tests: a LOG volume and a database volume
// installed in a temporary directory, the volume manager and the recovery
// log running in the test's process, the transaction manager in the server
// role, and a database laid on the volume (space map pages and the restart
// record) with its anchor, transaction table and allocation state built as
// the engine start-up builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "database/buf.h"
#include "database/buf_int.h"
#include "database/db.h"
#include "database/db_int.h"
#include "database/log.h"
#include "database/lvm.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "tests/database/log_mount_test_support.h"

namespace dbengine {

class DbEngineFixture : public logmount::LogMountFixture {
 protected:
  // A database of `dbMb` megabytes (5: one space map range, 9: two) and a
  // log of `logMb` megabytes, with a buffer pool of 64 frames.
  void StartEngine(int dbMb = 9, int logMb = 9) {
    LogReleaseForTest();
    log_ = Volume("log1.dsm", logMb, true);
    db_ = Volume("db1.dsm", dbMb, false);
    ASSERT_EQ(Install({log_}, {db_}), LVM_OK);
    int rc = -9;
    formatText_ = dbtest::ConsoleDuring([&] { rc = logFormat(nullptr); });
    ASSERT_EQ(rc, 0) << formatText_;
    ASSERT_EQ(Mount(), 0) << mountText_;
    pkSetServerRole(1);
    ASSERT_EQ(tmInit(8, 0), 0);
    FormatDatabase();
    // The server role's start-up over the running volume manager and log.
    ASSERT_EQ(dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_NE(DbAnchor(), nullptr);
    Dbv()->txnDescMaxFree = 4;
  }

  void TearDown() override {
    if (DbAnchor() != nullptr) DbStopCheckpointThread();
    if (pkGetAnchor(ANCHOR_BUFFER_POOL) != nullptr) buf::ReleaseForTest();
    DbReleaseForTest();
    txnmgr::TmTerm();
    pkSetServerRole(0);
    pkSetClockForTest(1, 0);
    logmount::LogMountFixture::TearDown();
  }

  // Ends the engine, the log and the volume manager of this process as a
  // crash would leave the volumes (nothing flushed), so that the next start
  // (a child's or this process's) begins from the volumes.
  void HaltEngine() { DbHaltForTest(); }
  // The server role's start-up on the volumes, restart recovery included:
  // its console text.
  std::string RestartEngine() {
    int rc = -9;
    std::string text = dbtest::ConsoleDuring([&] { rc = lvmInit(0, 0, 0, 0); });
    EXPECT_EQ(rc, LVM_OK) << text;
    EXPECT_EQ(tmInit(8, 0), 0);
    text = dbtest::ConsoleDuring([&] { rc = dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0); });
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("BQX0352I"), std::string::npos) << text;
    return text;
  }

  // The database laid over the whole volume as FORMAT lays it.
  static void FormatDatabase() {
    int rc = -9;
    std::string text = dbtest::ConsoleDuring([&] { rc = dbFormat(); });
    ASSERT_EQ(rc, 0) << text;
  }

  static DbVars* Dbv() { return DbAnchor(); }

  // The empty root of the object directory on page 2, as the format leaves
  // it, and the object hash over it.
  static void StartObjects() {
    void* dir = bufLatch(DB_OBJ_DIRECTORY_ROOT, BUF_LATCH_NEW);
    DbFormatObjectDirectory(dir);
    bufUnlatch(DB_OBJ_DIRECTORY_ROOT, 1);
    ASSERT_EQ(DbObjInit(8), 0);
  }

  // A transaction joined to the database.
  static tmTxnDesc* Begin() {
    tmTxnDesc* tid = nullptr;
    EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &tid), 0);
    EXPECT_EQ(dbParticipate(tid), 0);
    return tid;
  }
  static dbTxnDesc* Desc(tmTxnDesc* tid) {
    DbVars* dbv = Dbv();
    pkAcquireMutex(&dbv->mutex);
    dbTxnDesc* txn = DbFindTxn(tmGetTsn(tid));
    pkReleaseMutex(&dbv->mutex);
    return txn;
  }
  // A field of DBV or a descriptor, read under the database mutex.
  template <typename F>
  static auto Read(F f) {
    DbVars* dbv = Dbv();
    pkAcquireMutex(&dbv->mutex);
    auto value = f(dbv);
    pkReleaseMutex(&dbv->mutex);
    return value;
  }

  // An update record (type 1) of `bodyBytes` body bytes, with undo.
  static std::vector<unsigned char> UpdateRecord(int bodyBytes, int flags = DBLOGREC_REDO | DBLOGREC_UNDO,
                                                 int action = 0) {
    std::vector<unsigned char> r(static_cast<size_t>(DB_LOGREC_HDR_SIZE + bodyBytes), 0x5A);
    DbBuildLogRecHdr(r.data(), DBLOGREC_UPDATE, flags, action, 77, Lsn{0, 0}, Lsn{0, 0}, 9);
    return r;
  }

  // The record at `lsn` as the log holds it.
  static std::vector<unsigned char> LogRecord(Lsn lsn) {
    std::vector<unsigned char> body(DB_LOGREC_MAX, 0);
    int owner = 0, length = 0;
    EXPECT_EQ(logRead(lsn, body.data(), DB_LOGREC_MAX, &owner, &length), 0);
    EXPECT_EQ(owner, LOG_OWNER_DB);
    body.resize(static_cast<size_t>(length > 0 ? length : 0));
    return body;
  }

  // Polls `ready` for at most five seconds.
  static bool WaitFor(const std::function<bool()>& ready) {
    for (int i = 0; i < 5000; ++i) {
      if (ready()) return true;
      pkDelayThread(1);
    }
    return ready();
  }
};

// Whether the space map pages show `page` allocated (bit 0 of a map is the
// most significant bit of its first byte, at offset 72).
inline bool PageAllocated(uint32_t page) {
  uint32_t smp = page / DB_SMP_PAGES * DB_SMP_PAGES;
  auto* frame = static_cast<unsigned char*>(bufLatch(smp, BUF_LATCH_SHARED));
  int bit = static_cast<int>(page % DB_SMP_PAGES);
  bool set = (frame[72 + bit / 8] & (0x80 >> (bit % 8))) != 0;
  bufUnlatch(smp, 0);
  return set;
}

// Prints every record the log holds, from its truncation point to its head,
// one line each, and the restart record's checkpoint Lsn: the evidence a
// crash harness shows for a failed run.
inline void PrintLog() {
  std::vector<unsigned char> body(DB_LOGREC_MAX);
  char text[256], l[32];
  logBeginScanMode();
  logOpenScan(logGetTruncLsn(), logHeadLsn());
  for (;;) {
    int owner = 0, length = 0;
    Lsn lsn{};
    if (logReadNext(body.data(), DB_LOGREC_MAX, &owner, &length, &lsn) != 0) break;
    if (owner == LOG_OWNER_DB)
      std::printf("%s %s\n", logPrtLsn(lsn, l), DbFmtLogRecord(body.data(), length, text));
    else
      std::printf("%s owner %d\n", logPrtLsn(lsn, l), owner);
  }
  logCloseScan();
  logEndScanMode();
  std::printf("ckptLsn %s\n", logPrtLsn(DbAnchor()->restart.ckptLsn, l));
}

}  // namespace dbengine
