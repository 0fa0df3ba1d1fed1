// The log records a backup adds to its stream, on a real database in the
// test's process: at the consistency point one transaction is still open
// with its inserts and another has committed. The redo walk from before
// both up to the consistency position gives every update of both with its
// redo action, in log order and below that position; the undo walk gives
// the open transaction's undoable updates alone, newest first, and leaves
// out the backup's own transaction; a cancel stops either walk with 12.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "database/db_int.h"
#include "database/icbits.h"
#include "database/log.h"
#include "database/tbtree.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

constexpr const char* kTable = "Test.LogCopy.Rows";

struct Seen {
  Lsn lsn;
  int type;
  int flags;
  Tsn tsn;
};

int Collect(void* context, Lsn lsn, const unsigned char* record, int) {
  static_cast<std::vector<Seen>*>(context)->push_back(
      Seen{lsn, DbRecType(record), DbRecFlags(record), DbRecTsn(record)});
  return 0;
}

bool SameTsn(Tsn a, Tsn b) { return a.high == b.high && a.low == b.low; }

class BackupLogCopyTest : public localdb::LocalDbFixture {
 protected:
  static void Insert(tmTxnDesc* tid, int from, int count) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, kTable, &h), 0);
    for (int i = from; i < from + count; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "k%05d", i);
      std::vector<ColumnVector> r = {Str(key), Int32(i)};
      ASSERT_EQ(tbInsert(h, r.data()), 0);
    }
  }
};

TEST_F(BackupLogCopyTest, RedoGivesEveryUpdateUndoTheOpenTransactionsNewestFirst) {
  CreateTable(kTable, 2, 1);
  const Lsn before = logHeadLsn();
  tmTxnDesc* open = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &open), TM_OK);
  Insert(open, 0, 40);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) { Insert(tid, 1000, 40); }));
  const Tsn openTsn = tmGetTsn(open);

  Lsn consistency{};
  int32_t count = 0;
  Tsn* tsns = nullptr;
  Lsn* undo = nullptr;
  ASSERT_EQ(IcConsistencyPoint(&consistency, &count, &tsns, &undo), 0);
  ASSERT_GE(count, 1);

  volatile int32_t cancel = 0;
  std::vector<Seen> redo;
  ASSERT_EQ(IcCopyRedoLog(before, consistency, &cancel, Collect, &redo), 0);
  int openRedo = 0, otherRedo = 0;
  for (size_t i = 0; i < redo.size(); ++i) {
    EXPECT_TRUE(redo[i].type == DBLOGREC_UPDATE || redo[i].type == DBLOGREC_COMPENSATION);
    EXPECT_NE(redo[i].flags & DBLOGREC_REDO, 0);
    EXPECT_LT(DbCmpLsn(redo[i].lsn, consistency), 0);
    if (i > 0) {
      EXPECT_GT(DbCmpLsn(redo[i].lsn, redo[i - 1].lsn), 0);
    }
    if (SameTsn(redo[i].tsn, openTsn))
      ++openRedo;
    else
      ++otherRedo;
  }
  EXPECT_GE(openRedo, 40);
  EXPECT_GE(otherRedo, 40);

  // The table's positions are consumed by a walk: a copy for each.
  std::vector<Lsn> again(undo, undo + count), third(undo, undo + count);
  std::vector<Seen> undone;
  ASSERT_EQ(IcCopyUndoLog(count, tsns, undo, Tsn{}, &cancel, Collect, &undone), 0);
  ASSERT_GE(undone.size(), 40u);
  for (size_t i = 0; i < undone.size(); ++i) {
    EXPECT_EQ(undone[i].type, DBLOGREC_UPDATE);
    EXPECT_NE(undone[i].flags & DBLOGREC_UNDO, 0);
    EXPECT_TRUE(SameTsn(undone[i].tsn, openTsn));
    if (i > 0) {
      EXPECT_LT(DbCmpLsn(undone[i].lsn, undone[i - 1].lsn), 0);
    }
  }

  // The open transaction as the backup's own: nothing of it is copied.
  std::vector<Seen> own;
  ASSERT_EQ(IcCopyUndoLog(count, tsns, again.data(), openTsn, &cancel, Collect, &own), 0);
  for (const Seen& s : own) EXPECT_FALSE(SameTsn(s.tsn, openTsn));

  cancel = 1;
  std::vector<Seen> none;
  EXPECT_EQ(IcCopyRedoLog(before, consistency, &cancel, Collect, &none), 12);
  EXPECT_EQ(IcCopyUndoLog(count, tsns, third.data(), Tsn{}, &cancel, Collect, &none), 12);
  EXPECT_TRUE(none.empty());
  PK_FREE(tsns);
  PK_FREE(undo);
  tmAbort(open);
}

}  // namespace
