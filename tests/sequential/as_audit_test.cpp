// The audit of sequential storage on a formatted scratch database seeded
// with faults: without FIX it reports and changes nothing; with FIX it
// repairs, and a second run finds nothing.
#include <gtest/gtest.h>

#include <string>

#include "contract/admstart.h"
#include "storage/ss.h"
#include "tests/sequential/as_test_support.h"
#include "sequential/as_admin.h"

namespace {

using namespace astest;

// Each helper that touches a table opens it inside an InTransaction call of its own, so the checks
// between two audit runs look at the rows separately from the audit's own transactions.
class SeqAudit : public SeqFixture {
 protected:
  void SetUp() override {
    SeqFixture::SetUp();
    // A fatal assertion returns only from the function it stands in, so without this test the
    // set-up would go on over a base fixture that failed.
    if (HasFatalFailure()) return;
    // BitfileSegment opens this table by the same name and asserts that the open succeeds, so the
    // table has to be there before a test adds bitfile segments.
    localdb::LocalDbFixture::CreateTable("AF.Bitfiles", 9, 3, 1);
    Start();
  }
  struct Run {
    int rc = -1;
    std::string console;
  };
  // The control block is built anew for each run, so a stop flag, area or online mark that a body
  // sets cannot leak into the next run. The body gets a pointer to a local, valid only during the
  // call. Its return code reaches the result through the captured reference while the console text
  // is being collected.
  template <typename Body>
  static Run Audit(int fix, Body body) {
    AuditControl control{};
    control.one = 1;
    control.fix = fix;
    Run r;
    r.console = dbtest::ConsoleDuring([&] { r.rc = body(&control); });
    return r;
  }
  // Counts occurrences of the message number in the text, not lines. The search resumes one
  // character after each hit. It is a plain substring match, so 426 would also count BQX4261; pass
  // the full four digits.
  static int Count(const std::string& text, int number) {
    const std::string id = "BQX" + std::to_string(number);
    int n = 0;
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) ++n;
    return n;
  }
  // A bitfile segment of the volume in the bitfile layer's table.
  static void BitfileSegment(int32_t volId, int32_t start) {
    // An ASSERT inside this lambda leaves only the lambda. The test itself goes on after a failed
    // insert, with the failure recorded.
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAfVolSegs, &h), 0);
      ColumnVector row[7] = {tbInt32Column(volId), tbInt32Column(start), tbInt32Column(0), tbInt32Column(1),
                             tbInt32Column(0), as::Put64(77), tbInt32Column(0)};
      ASSERT_EQ(tbInsert(h, row), 0);
      TableHandle* b = nullptr;
      ASSERT_EQ(tbOpen(t, "AF.Bitfiles", &b), 0);
      ColumnVector bitfile[9] = {tbInt32Column(0), as::Put64(77), tbInt32Column(1)};
      int rc = tbInsert(b, bitfile);
      // Every call uses bitfile 77, so the second segment of a test meets the bitfile row the
      // first one made. The duplicate is therefore as good as an insert.
      ASSERT_TRUE(rc == 0 || rc == TB_DUPLICATE) << rc;
    });
  }
  // Full state and bytes written are part of the key, so a volume's row moves whenever either
  // changes. The caller must give the exact old or new values: a row under (0, 5000) is not found
  // by asking for (0, 0).
  static bool HasAssignment(int32_t poolId, int full, uint64_t written, const char* name, int32_t volId) {
    bool found = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolAssign, &h), 0);
      ColumnVector key[ASSIGN_COLUMNS] = {tbInt32Column(poolId), tbInt16Column(full), as::Put64(written),
                                          tbStringColumn(name), tbInt32Column(volId)};
      // Any result but 0 reads as "no such row", so a failing fetch also gives false.
      found = tbFetch(h, key, nullptr, 0) == 0;
    });
    return found;
  }
};

TEST_F(SeqAudit, OrphanSegmentsAndOccupancy) {
  DefineVolume("VOL1", 11, 0);
  DefineVolume("VOL2", 12, 0);
  InsertSegment(11, 1, 3000);  // an orphan: no bitfile has it
  InsertSegment(12, 1, 2000);
  InsertSegment(12, 2, 3000);
  BitfileSegment(12, 1);
  BitfileSegment(12, 2);
  BitfileSegment(12, 3);  // content: the volume is not checked for emptiness
  // Shows that the row starts under 0 bytes written; otherwise its absence after the repair would
  // prove nothing.
  ASSERT_TRUE(HasAssignment(kPool, 0, 0, "VOL2", 12));

  Run plain = Audit(0, [](AuditControl* c) { return asAuditDB("AUDITDB", c); });
  ASSERT_EQ(plain.rc, 0) << plain.console;
  EXPECT_EQ(Count(plain.console, 4263), 1) << plain.console;
  EXPECT_EQ(Count(plain.console, 4250), 1) << plain.console;
  EXPECT_GE(Count(plain.console, 4248), 1) << plain.console;  // VOL2: occupancy 0 against 5000 bytes
  EXPECT_EQ(Count(plain.console, 4249), 0) << plain.console;
  // The orphan was reported but has to survive a run without the fix flag.
  EXPECT_EQ(Segments(11), 1);
  as::StatusRow s;
  ASSERT_TRUE(Status(12, &s));
  EXPECT_EQ(s.U64(ST_PHYSOCC), 0u);

  Run fixed = Audit(1, [](AuditControl* c) { return asAuditDB("AUDITDB", c); });
  ASSERT_EQ(fixed.rc, 0) << fixed.console;
  EXPECT_EQ(Count(fixed.console, 4251), 1) << fixed.console;
  EXPECT_GE(Count(fixed.console, 4249), 1) << fixed.console;
  EXPECT_EQ(Segments(11), 0);
  ASSERT_TRUE(Status(12, &s));
  // 2000 + 3000 from the two segment rows of volume 12. Start 3 exists only in the bitfile layer's
  // table and adds no bytes.
  EXPECT_EQ(s.U64(ST_PHYSOCC), 5000u);
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), 5000u);
  // The assignment row follows the new bytes written.
  EXPECT_TRUE(HasAssignment(kPool, 0, 5000, "VOL2", 12));
  // The row under the old key must be gone too, or the volume would be listed twice.
  EXPECT_FALSE(HasAssignment(kPool, 0, 0, "VOL2", 12));

  // The fix flag stays on here, so a fault left over from the run before would show up as a repair
  // message.
  Run again = Audit(1, [](AuditControl* c) { return asAuditDB("AUDITDB", c); });
  ASSERT_EQ(again.rc, 0) << again.console;
  for (int n : {4248, 4249, 4250, 4251}) EXPECT_EQ(Count(again.console, n), 0) << n << again.console;
}

TEST_F(SeqAudit, VolumesWithoutContentAreMadeEmpty) {
  DefineVolume("VOL3", 13, 0);
  // Volume 13 has no segment in either table, so a next sequence number of 4 contradicts its
  // content. The repair takes it back to 1.
  ChangeStatus(13, [](as::StatusRow& s) { s.row.SetInt(ST_NEXTSEQ, 4); });
  Run plain = Audit(0, [](AuditControl* c) { return asAuditDB("AUDITDB", c); });
  ASSERT_EQ(plain.rc, 0) << plain.console;
  EXPECT_EQ(Count(plain.console, 4248), 1) << plain.console;
  Run fixed = Audit(1, [](AuditControl* c) { return asAuditDB("AUDITDB", c); });
  ASSERT_EQ(fixed.rc, 0) << fixed.console;
  EXPECT_EQ(Count(fixed.console, 4249), 1) << fixed.console;
  as::StatusRow s;
  ASSERT_TRUE(Status(13, &s));
  EXPECT_EQ(s.Int(ST_NEXTSEQ), 1);
  Run again = Audit(1, [](AuditControl* c) { return asAuditDB("AUDITDB", c); });
  EXPECT_EQ(Count(again.console, 4249), 0) << again.console;
}

TEST_F(SeqAudit, StatusRowsAccessPendingAndAssignments) {
  DefineVolume("VOL4", 14, 0);
  DefineVolume("VOL5", 15, 0);
  ChangeStatus(14, [](as::StatusRow& s) { s.row.SetInt(ST_ACCESS, 7); });
  // PENDING with occupancy (its assignment row moved with it).
  InTransaction([](tmTxnDesc* t) {
    TableHandle* status = nullptr;
    TableHandle* assign = nullptr;
    ASSERT_EQ(tbOpen(t, kAsVolStatus, &status), 0);
    ASSERT_EQ(tbOpen(t, kAsVolAssign, &assign), 0);
    as::StatusRow s;
    ASSERT_EQ(s.Read(status, 15, true), 0);
    // The assignment row has to be deleted while the status row still holds its old values. Once
    // the full state is -1, the key built from it would no longer match the stored row.
    ASSERT_EQ(as::DeleteAssignment(assign, s), 0);
    s.row.SetInt(ST_FULLSTATE, -1);
    // 10 bytes occupied while pending, on a volume with no segments: the contradiction the audit
    // has to find.
    s.row.Set(ST_PHYSOCC, as::Put64(10));
    ASSERT_EQ(s.Insert(status), 0);
    ASSERT_EQ(as::InsertAssignment(assign, s), 0);
    // An assignment row of no volume.
    ColumnVector orphan[ASSIGN_COLUMNS] = {tbInt32Column(kPool), tbInt16Column(1), as::Put64(9),
                                           tbStringColumn("GHOST"), tbInt32Column(99)};
    ASSERT_EQ(tbInsert(assign, orphan), 0);
  });
  Run plain = Audit(0, [](AuditControl* c) {
    int rc = AsAuditVolStat("AUDITDB", c);
    // The assignments are audited only if the status audit returned 0; otherwise its code is what
    // the test sees.
    return rc != 0 ? rc : AsAuditVolAssignments("AUDITDB", c);
  });
  ASSERT_EQ(plain.rc, 0) << plain.console;
  EXPECT_EQ(Count(plain.console, 4261), 1) << plain.console;
  EXPECT_GE(Count(plain.console, 4248), 1) << plain.console;
  EXPECT_EQ(Count(plain.console, 4250), 1) << plain.console;
  as::StatusRow s;
  ASSERT_TRUE(Status(14, &s));
  EXPECT_EQ(s.Int(ST_ACCESS), 7);

  Run fixed = Audit(1, [](AuditControl* c) {
    int rc = AsAuditVolStat("AUDITDB", c);
    return rc != 0 ? rc : AsAuditVolAssignments("AUDITDB", c);
  });
  ASSERT_EQ(fixed.rc, 0) << fixed.console;
  EXPECT_EQ(Count(fixed.console, 4262), 1) << fixed.console;
  EXPECT_GE(Count(fixed.console, 4249), 1) << fixed.console;
  EXPECT_GE(Count(fixed.console, 4251), 1) << fixed.console;
  ASSERT_TRUE(Status(14, &s));
  EXPECT_EQ(s.Int(ST_ACCESS), VOL_READWRITE);
  ASSERT_TRUE(Status(15, &s));
  EXPECT_EQ(s.Int(ST_FULLSTATE), 0);
  // The row was moved to full state -1 above, so finding it under 0 shows that it followed the
  // repaired status row.
  EXPECT_TRUE(HasAssignment(kPool, 0, 0, "VOL5", 15));
  EXPECT_FALSE(HasAssignment(kPool, 1, 9, "GHOST", 99));

  Run again = Audit(1, [](AuditControl* c) {
    int rc = AsAuditVolStat("AUDITDB", c);
    return rc != 0 ? rc : AsAuditVolAssignments("AUDITDB", c);
  });
  ASSERT_EQ(again.rc, 0) << again.console;
  for (int n : {4249, 4251, 4262}) EXPECT_EQ(Count(again.console, n), 0) << n << again.console;
}

// More rows than one repairing transaction takes (16), and a concurrent
// audit that is cancelled stops after the row at hand.
TEST_F(SeqAudit, RepairsSpanSeveralTransactionsAndACancelStopsAConcurrentAudit) {
  // 20 faulty rows against 16 to a transaction: the repair has to carry on into a second one for
  // the last four.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "A" + std::to_string(i);
    DefineVolume(name.c_str(), 100 + i, 0);
    ChangeStatus(100 + i, [](as::StatusRow& s) { s.row.SetInt(ST_ACCESS, 9); });
  }
  Run cancelled = Audit(1, [](AuditControl* c) {
    c->online = 1;
    // The stop is set before the audit begins, yet one repair is expected, because the row at hand
    // is finished before the audit ends.
    c->stop.store(1);
    return AsAuditVolStat("AUDITDB", c);
  });
  ASSERT_EQ(cancelled.rc, 0) << cancelled.console;
  EXPECT_EQ(Count(cancelled.console, 4262), 1) << cancelled.console;
  Run fixed = Audit(1, [](AuditControl* c) { return AsAuditVolStat("AUDITDB", c); });
  ASSERT_EQ(fixed.rc, 0) << fixed.console;
  // 20 less the one repaired by the cancelled run, whose work was therefore kept.
  EXPECT_EQ(Count(fixed.console, 4262), 19) << fixed.console;
  for (int i = 0; i < 20; ++i) {
    as::StatusRow s;
    ASSERT_TRUE(Status(100 + i, &s));
    EXPECT_EQ(s.Int(ST_ACCESS), VOL_READWRITE) << i;
  }
}

TEST_F(SeqAudit, AVolumeWithoutStatusRowComesBackFullAndUnavailable) {
  Run plain = Audit(0, [](AuditControl* c) {
    int rc = -1;
    // AsAuditVolume works in the caller's transaction. Pool, name and class are passed in because
    // there is no status row to take them from.
    InTransaction([&](tmTxnDesc* t) { rc = AsAuditVolume(t, "AUDITDB", c, kPool, 21, "LOST1", kTapeClass); });
    return rc;
  });
  ASSERT_EQ(plain.rc, 0) << plain.console;
  EXPECT_EQ(Count(plain.console, 4248), 1) << plain.console;
  as::StatusRow s;
  // Without the fix flag the missing row is reported but not created.
  EXPECT_FALSE(Status(21, &s));
  Run fixed = Audit(1, [](AuditControl* c) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) { rc = AsAuditVolume(t, "AUDITDB", c, kPool, 21, "LOST1", kTapeClass); });
    return rc;
  });
  ASSERT_EQ(fixed.rc, 0) << fixed.console;
  EXPECT_EQ(Count(fixed.console, 4247), 1) << fixed.console;
  ASSERT_TRUE(Status(21, &s));
  EXPECT_EQ(s.Int(ST_FULLSTATE), 1);
  EXPECT_EQ(s.Int(ST_ACCESS), VOL_UNAVAILABLE);
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), 1000u);
  EXPECT_EQ(s.U64(ST_PHYSOCC), 1000u);
  // The new assignment row must carry the same full state and bytes written as the new status row,
  // here 1 and 1000.
  EXPECT_TRUE(HasAssignment(kPool, 1, 1000, "LOST1", 21));
}

TEST_F(SeqAudit, SegmentLengthsAgainstTheBitfiles) {
  DefineVolume("VOL6", 16, 0);
  InsertSegment(16, 1, 4096);
  struct Case {
    int32_t start;
    uint32_t length;
    int fix;
    int missing;
    // 0 stands for neither message: the loop below compares it with 4259 and 4260 and so expects
    // no occurrence of either.
    int message;
  } cases[] = {{1, 4096, 0, 0, 0}, {1, 5000, 0, 0, 4259}, {2, 10, 0, 1, 0}, {1, 5000, 1, 0, 4260},
               {1, 5000, 1, 0, 0}};
  // The order of the cases matters, since they share one segment of 4096 bytes. Length 5000
  // without fix leaves it at 4096, so the fourth case still has something to repair. The fifth
  // repeats the fourth and finds the lengths equal. Start 2 does not exist: it sets the missing
  // flag but gives return code 0 and no message.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.length) + " " + std::to_string(c.fix));
    // Starts at -1 so that a call which leaves the flag unset fails in the cases that expect 0 as
    // well.
    int missing = -1;
    Run r = Audit(c.fix, [&](AuditControl* control) {
      int rc = -1;
      InTransaction([&](tmTxnDesc* t) {
        rc = asAuditSegment(t, "AUDITDB", control, "VOL6", 16, c.start, 0, c.length, 0, &missing);
      });
      return rc;
    });
    EXPECT_EQ(r.rc, 0) << r.console;
    EXPECT_EQ(missing, c.missing);
    for (int n : {4259, 4260}) EXPECT_EQ(Count(r.console, n), n == c.message ? 1 : 0) << r.console;
  }
}

// The storage services' audit runs sequential storage's share: its status
// and assignment rows with the storage tables, the volumes it lists, and the
// whole sequential audit unless only disk storage is audited.
TEST_F(SeqAudit, TheStorageAuditRunsTheSequentialShareByArea) {
  DefineVolume("VOL6", 16, 0);
  InsertSegment(16, 1, 3000);  // an orphan: no bitfile has it
  ChangeStatus(16, [](as::StatusRow& s) { s.row.SetInt(ST_ACCESS, 7); });
  struct Case {
    int area;
    bool sequential;
  };
  // The three runs go without fix, so each meets the same two faults. The access fault is reported
  // for every area, the orphan segment only where the sequential audit runs.
  for (const Case& c : {Case{4, false}, Case{5, true}, Case{0, true}}) {
    SCOPED_TRACE(c.area);
    Run r = Audit(0, [&](AuditControl* control) {
      control->area = c.area;
      return ssAudit("AUDITDB", 0, control);
    });
    EXPECT_EQ(Count(r.console, 4261), 1) << r.console;  // the status row's access
    EXPECT_EQ(Count(r.console, 4263), c.sequential ? 1 : 0) << r.console;
    EXPECT_EQ(Segments(16), 1);
  }
  // The repairing run comes last because it removes the faults the cases above rely on.
  Run fixed = Audit(1, [](AuditControl* control) {
    control->area = 5;
    return ssAudit("AUDITDB", 0, control);
  });
  EXPECT_EQ(Count(fixed.console, 4262), 1) << fixed.console;
  EXPECT_EQ(Segments(16), 0);
}

}  // namespace
