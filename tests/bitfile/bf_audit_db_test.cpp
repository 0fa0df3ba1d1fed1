// The bitfile audit's passes over the aggregate tables on a real database:
// aggregates seeded through the table calls with a missing member entry, an
// orphan member entry, an orphan attributes row, wrong attributes and two
// aliases of one logical file with different lengths; reported without
// FIX, repaired with it, and found sound afterwards. The fixture has no
// storage catalogue, so the sequential store's audit that follows ends at
// its first volume test with 87 (tests/bitfile/bf_store_audit_system_test.cpp
// runs the stores' audits over a real server's catalogue).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "inventory/im.h"
#include "kernel/tm.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using af::I64;

// Matches the message code anywhere in the text; 4264 is looked up as "BQX4264", so wording can
// change without breaking a test.
bool Says(const std::string& text, int number) {
  char code[16];
  std::snprintf(code, sizeof code, "BQX%04d", number);
  return text.find(code) != std::string::npos;
}

// Each test starts from an empty installed database, seeds rows in a transaction that ends before
// the audit runs, and then judges the outcome by console codes and by reading rows back.
class BfAuditDb : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the installs would run on a database that never came up.
    if (HasFatalFailure()) return;
    PackedDate now{126, 3, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imInstall(t, now), 0);
      ASSERT_EQ(bfInstall(t, now), 0);
    }));
  }

  static void Put(tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
    // tbInsert gets no column count, so the row is padded with zeroed columns. The widest row here
    // has 10; one longer than 12 would be cut silently.
    row.resize(12);
    ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
  }
  // A logical file `file` at `offset` in aggregate `aggr`, with both
  // member entries and its inventory object.
  static void Member(tmTxnDesc* t, uint64_t aggr, uint64_t file, uint64_t offset, uint64_t length,
                     bool super = true) {
    Put(t, kBfAggregated, {tbInt32Column(0), I64(file), I64(aggr), I64(offset), I64(length)});
    // With super false the file is known to the aggregate from one side only, which is the damage
    // the audit has to find.
    if (super) Put(t, kBfSuper, {tbInt32Column(0), I64(aggr), I64(file)});
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
    ColumnVector probe[12] = {I64(file)};
    // An alias is seeded once per aggregate but has one inventory object, so the second call stops
    // here; the object keeps the length given first.
    if (tbFetch(h, probe, nullptr, 0) == 0) return;
    std::string ll = "/f" + std::to_string(file);
    Put(t, "Object.Ids", {I64(file), tbInt16Column(1), tbInt32Column(5), tbInt32Column(1), tbInt8Column(2),
                          tbStringColumn("/d"), tbBytesColumn(ll.data(), ll.size()), tbInt32Column(1), I64(length),
                          tbInt16Column(0)});
  }
  // An aggregate held by the sequential store, with its attributes row.
  static void Aggregate(tmTxnDesc* t, uint64_t aggr, uint64_t physical, uint64_t logical, int32_t files) {
    // The sizes and file count are stored as given and not checked against the members, so a
    // caller can seed a wrong attributes row on purpose.
    Put(t, kAfBitfiles, {tbInt32Column(0), I64(aggr), tbInt32Column(1), tbInt32Column(0), tbInt32Column(0),
                         tbInt16Column(1), I64(physical), tbInt32Column(1), tbInt32Column(0)});
    Put(t, kBfAggrAttributes, {tbInt32Column(0), I64(aggr), I64(physical), I64(logical), tbInt32Column(files)});
    Put(t, kAfSegments, {tbInt32Column(1), tbInt32Column(0), I64(aggr), tbInt32Column(0), tbInt32Column(1),
                         tbInt32Column(0), tbInt32Column(0), I64(physical + 64)});
  }
  // The key is taken by value because the fetch overwrites it with the whole row, found by the
  // leading columns.
  static bool Has(const char* table, std::vector<ColumnVector> key, std::vector<ColumnVector>* row = nullptr) {
    bool found = false;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      key.resize(12);
      found = tbFetch(h, key.data(), af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0;
    }));
    // Set even when nothing was found, and then it holds no fetched row; callers assert the result
    // before reading columns.
    if (row != nullptr) *row = key;
    return found;
  }

  struct Result {
    // Starts at a value no test expects, so an audit that never ran cannot pass for 0 or 87.
    int rc = -1;
    std::string console;
    uint32_t examined = 0;
  };
  // Area 3 runs the aggregate passes and then goes on to the store's audit; 4 and 5 each run a
  // single store's audit.
  static Result Audit(int fix, int area = 3) {
    AuditControl control{};
    control.fix = fix;
    control.area = area;
    Result r;
    r.console = dbtest::ConsoleDuring([&] { r.rc = bfAuditDB("AUDITDB", &control); });
    r.examined = control.recordsProcessed.load();
    return r;
  }
};

// The four audits share one database and depend on their order: sound, damaged but only reported,
// repaired, and audited again.
TEST_F(BfAuditDb, AggregateFindingsAreReportedRepairedWithFixAndGoneAfterwards) {
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    // Sound: aggregate 100 of files 101 and 102.
    Aggregate(t, 100, 30, 30, 2);
    // The files fill 0 to 10 and 10 to 30, so the sum of lengths and the highest end are both 30,
    // as the attributes row says.
    Member(t, 100, 101, 0, 10);
    Member(t, 100, 102, 10, 20);
  }));
  Result clean = Audit(0);
  EXPECT_EQ(clean.rc, 87) << "no storage catalogue: " << clean.console;
  EXPECT_TRUE(Says(clean.console, 4264)) << clean.console;
  for (int n : {4227, 4228, 4229, 4269, 4270, 4285}) EXPECT_FALSE(Says(clean.console, n)) << n << clean.console;

  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    // This also makes the attributes of aggregate 100 wrong: they still say 30 bytes and 2 files,
    // while the members now reach 35 and number 3.
    Member(t, 100, 103, 30, 5, false);                          // no member entry
    Put(t, kBfSuper, {tbInt32Column(0), I64(100), I64(104)});   // an orphan member entry
    Put(t, kBfAggrAttributes, {tbInt32Column(0), I64(500), I64(1), I64(1), tbInt32Column(1)});  // orphan
    // The only member is 10 long, so the physical size of 10 is right and just the 99 is off.
    Aggregate(t, 600, 10, 99, 1);                               // wrong logical size
    Member(t, 600, 601, 0, 10);
  }));
  Result report = Audit(0);
  EXPECT_EQ(report.rc, 87) << report.console;
  EXPECT_TRUE(Says(report.console, 4228)) << report.console;
  EXPECT_TRUE(Says(report.console, 4269)) << report.console;
  // 4229 and 4270 belong to the repairing run, 4228 and 4269 to the reporting one.
  for (int n : {4229, 4270}) EXPECT_FALSE(Says(report.console, n)) << n << report.console;
  EXPECT_FALSE(Has(kBfSuper, {tbInt32Column(0), I64(100), I64(103)})) << "nothing changes without FIX";
  EXPECT_TRUE(Has(kBfSuper, {tbInt32Column(0), I64(100), I64(104)}));
  EXPECT_TRUE(Has(kBfAggrAttributes, {tbInt32Column(0), I64(500)}));

  Result repair = Audit(1);
  EXPECT_EQ(repair.rc, 87) << repair.console;
  EXPECT_TRUE(Says(repair.console, 4229)) << repair.console;
  EXPECT_TRUE(Says(repair.console, 4270)) << repair.console;
  // The row in kBfAggregated decides: file 103 has one and gains its member entry, file 104 has
  // none and loses its entry.
  EXPECT_TRUE(Has(kBfSuper, {tbInt32Column(0), I64(100), I64(103)}));
  EXPECT_FALSE(Has(kBfSuper, {tbInt32Column(0), I64(100), I64(104)}));
  EXPECT_FALSE(Has(kBfAggrAttributes, {tbInt32Column(0), I64(500)}));
  std::vector<ColumnVector> attr;
  ASSERT_TRUE(Has(kBfAggrAttributes, {tbInt32Column(0), I64(100)}, &attr));
  // 10 + 20 + 5 = 35; the attributes can only come out right if the count includes file 103.
  EXPECT_EQ(af::Get64(attr[3]), 35u) << "the logical size counts the member found again";
  EXPECT_EQ(tbIntColumn(attr[4], -1), 3);
  EXPECT_EQ(af::Get64(attr[2]), 35u) << "the physical size holds the highest end";
  ASSERT_TRUE(Has(kBfAggrAttributes, {tbInt32Column(0), I64(600)}, &attr));
  EXPECT_EQ(af::Get64(attr[3]), 10u);

  Result after = Audit(0);
  EXPECT_EQ(after.rc, 87) << after.console;
  for (int n : {4227, 4228, 4229, 4269, 4270, 4285}) EXPECT_FALSE(Says(after.console, n)) << n << after.console;
  // Guards the silence checked above: no findings would prove nothing if the passes had read no
  // rows.
  EXPECT_GT(after.examined, 0u);
}

TEST_F(BfAuditDb, AliasesOfDifferentLengthsAreReportedAndNeverChanged) {
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    // Each aggregate agrees with its own attributes, 10 with 10 and 11 with 11, so the only
    // finding left is file 701 being 10 long in one and 11 in the other.
    Aggregate(t, 700, 10, 10, 1);
    Member(t, 700, 701, 0, 10);
    Aggregate(t, 710, 11, 11, 1);
    Member(t, 710, 701, 0, 11);
  }));
  // The repairing run comes last, so the row read below has been through both modes.
  for (int fix : {0, 1}) {
    Result r = Audit(fix);
    EXPECT_TRUE(Says(r.console, 4285)) << fix << r.console;
    // The first alias compares the other's attributes.
    EXPECT_NE(r.console.find("Inconsistent attributes"), std::string::npos) << r.console;
  }
  std::vector<ColumnVector> row;
  ASSERT_TRUE(Has(kBfAggregated, {tbInt32Column(0), I64(701), I64(710)}, &row));
  EXPECT_EQ(af::Get64(row[4]), 11u);
}

// With no rows seeded the store audit meets no volume to test, hence 0 here and not 87.
TEST_F(BfAuditDb, AStoreAreaRunsOnlyThatStoresAudit) {
  for (int area : {4, 5}) {
    Result r = Audit(0, area);
    EXPECT_EQ(r.rc, 0) << "an empty store has nothing to audit: " << r.console;
    EXPECT_EQ(r.examined, 0u) << "no aggregate pass ran";
    EXPECT_TRUE(Says(r.console, area == 4 ? 4265 : 4266)) << r.console;
    // The other store's code must be absent too, otherwise running both audits for either area
    // would pass.
    EXPECT_FALSE(Says(r.console, area == 4 ? 4266 : 4265)) << r.console;
  }
}

}  // namespace
