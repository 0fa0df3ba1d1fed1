// The audit of the storage-service tables on a local catalogue damaged row
// by row: each finding reported without FIX and nothing changed, repaired
// with FIX, and a clean catalogue found clean. The stores are the
// in-process double of tests/storage/ss_test_support.h.
#include <string>
#include <vector>

#include "kernel/tm.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_local_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace sstest;

class SsAudit : public StartedStorageFixture {
 protected:
  void SetUp() override {
    StartedStorageFixture::SetUp();
    if (HasFatalFailure()) return;
    DefineSeqPoolWithVolume(InTransaction);
  }
  static std::string Audit(int fix, int* rc) {
    AuditControl control{};
    control.fix = fix;
    control.detail = 1;
    control.online = 0;
    return dbtest::ConsoleDuring([&] { *rc = ssAuditDB("AUDITDB", &control); });
  }
  static bool Says(const std::string& text, int number) {
    return text.find(std::to_string(number)) != std::string::npos;
  }
  static bool PoolIdRowExists() {
    bool exists = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kSsPoolIds, &h), 0);
      ColumnVector row[2] = {tbInt32Column(1), {}};
      exists = tbFetch(h, row, nullptr, 0) == 0;
    });
    return exists;
  }
  static bool OrphanExists() {
    bool exists = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kSsPoolContents, &h), 0);
      ColumnVector row[2] = {tbInt32Column(77), tbInt32Column(5)};
      exists = tbFetch(h, row, nullptr, 0) == 0;
    });
    return exists;
  }
};

TEST_F(SsAudit, ADamagedCatalogueIsReportedWithoutFixAndRepairedWithIt) {
  int rc = -1;
  std::string clean = Audit(0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Says(clean, 4230)) << clean;
  for (int n : {4233, 4250, 4254, 4240}) EXPECT_FALSE(Says(clean, n)) << n << ": " << clean;

  // A missing SS.Pool.Ids row, an orphan contents row, a low volume mark
  // and a primary pool with RECLAIM 0.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kSsPoolIds, &h), 0);
    ColumnVector key[2] = {tbInt32Column(1), {}};
    ASSERT_EQ(tbDelete(h, key, nullptr, 0), 0);
    ASSERT_EQ(tbOpen(t, kSsPoolContents, &h), 0);
    ColumnVector orphan[2] = {tbInt32Column(77), tbInt32Column(5)};
    ASSERT_EQ(tbInsert(h, orphan), 0);
    ASSERT_EQ(SetMarks(t, 2, 2, 1, -1), 0);
    ASSERT_EQ(tbOpen(t, kSsPools, &h), 0);
    ColumnVector pool[33]{};
    pool[0] = tbStringColumn("SEQ1");
    pool[12] = tbInt16Column(0);
    ASSERT_EQ(tbUpdate(h, pool, 12), 0);
  });
  std::string report = Audit(0, &rc);
  EXPECT_EQ(rc, 0);
  for (int n : {4233, 4250, 4254, 4240}) EXPECT_TRUE(Says(report, n)) << n << ": " << report;
  EXPECT_FALSE(PoolIdRowExists()) << "nothing is repaired without FIX";
  EXPECT_TRUE(OrphanExists());
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(Mark(t, 3), 1); });

  std::string repair = Audit(1, &rc);
  EXPECT_EQ(rc, 0);
  for (int n : {4234, 4251, 4255, 4241}) EXPECT_TRUE(Says(repair, n)) << n << ": " << repair;
  EXPECT_TRUE(PoolIdRowExists());
  EXPECT_FALSE(OrphanExists());
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(Mark(t, 3), 3) << "above the highest volume id, 2";
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kSsPools, &h), 0);
    ColumnVector pool[33]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    pool[0] = tbStringColumn("SEQ1");
    ASSERT_EQ(tbFetch(h, pool, buffer, sizeof buffer), 0);
    EXPECT_EQ(tbIntColumn(pool[12], -1), 60) << "RECLAIM of a primary pool";
  });
  std::string after = Audit(0, &rc);
  EXPECT_EQ(rc, 0);
  for (int n : {4233, 4250, 4254, 4240}) EXPECT_FALSE(Says(after, n)) << n << ": " << after;

  // The whole storage audit ends with the bitfile audit's failure after the
  // storage tables.
  AuditControl control{};
  std::string whole = dbtest::ConsoleDuring([&] { EXPECT_EQ(ssAudit("AUDITDB", 0, &control), 87); });
  EXPECT_TRUE(Says(whole, 4230)) << whole;
}

// The rows of a volume that a store still knows are recreated in the three
// tables, the volume mark raised past its id; a name or an id already in
// the catalogue is never overwritten, and an unknown pool recreates nothing.
TEST_F(SsAudit, ALostVolumeIsRecreatedOnlyWhereNoRowHoldsItsNameOrId) {
  unsigned char date[PACKED_DATE_LENGTH] = {};
  auto recreate = [&](const char* name, int32_t volId, int32_t poolId) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      dbtest::ConsoleDuring([&] { rc = SsReCreateVolume(t, "AUDITDB", name, volId, poolId, SS_STRATEGY_SEQ, date, "ADM"); });
    });
    return rc;
  };
  auto rows = [](const char* name, int32_t volId) {
    int found = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kSsVolumeNames, &h), 0);
      ColumnVector n[6] = {tbStringColumn(name)};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, n, buffer, sizeof buffer) == 0 && tbIntColumn(n[1], -1) == volId) ++found;
      ASSERT_EQ(tbOpen(t, kSsVolumeIds, &h), 0);
      ColumnVector i[2] = {tbInt32Column(volId), {}};
      if (tbFetch(h, i, buffer, sizeof buffer) == 0) ++found;
      ASSERT_EQ(tbOpen(t, kSsPoolContents, &h), 0);
      ColumnVector c[2] = {tbInt32Column(1), tbInt32Column(volId)};
      if (tbFetch(h, c, nullptr, 0) == 0) ++found;
    });
    return found;
  };
  struct Case {
    const char* name;
    int32_t volId;
    int32_t poolId;
    int rc;
  };
  int32_t v1 = 0;
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kSsVolumeNames, &h), 0);
    ColumnVector n[6] = {tbStringColumn("V1")};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbFetch(h, n, buffer, sizeof buffer), 0);
    v1 = tbIntColumn(n[1], 0);
  });
  ASSERT_GT(v1, 0);
  for (const Case& c : {Case{"V1", 40, 1, 142}, Case{"V9", v1, 1, 142}, Case{"V9", 40, 99, 267}}) {
    EXPECT_EQ(recreate(c.name, c.volId, c.poolId), c.rc) << c.name << " " << c.volId << " " << c.poolId;
  }
  EXPECT_EQ(rows("V9", 40), 0);
  EXPECT_EQ(rows("V1", v1), 3) << "the volume that held the name is untouched";

  EXPECT_EQ(recreate("V9", 40, 1), 0);
  EXPECT_EQ(rows("V9", 40), 3);
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(Mark(t, 3), 41); });
  int rc = -1;
  std::string after = Audit(0, &rc);
  EXPECT_EQ(rc, 0);
  for (int n : {4233, 4250, 4254}) EXPECT_FALSE(Says(after, n)) << n << ": " << after;
}

// The audit of an empty volume goes to the store of the volume's pool with
// its FIX flag; a volume the catalogue does not hold gives 145.
TEST_F(SsAudit, AnEmptyVolumesAuditGoesToTheStoreOfItsPool) {
  static std::vector<std::string> calls;
  calls.clear();
  SsNeighbourVector v = ss::Neighbours();
  v.asAuditEmptyVol = [](tmTxnDesc*, int fix, int32_t volId) {
    calls.push_back("as " + std::to_string(fix) + " " + std::to_string(volId));
    return 152;
  };
  v.dsAuditEmptyVol = [](tmTxnDesc*, int fix, int32_t volId) {
    calls.push_back("ds " + std::to_string(fix) + " " + std::to_string(volId));
    return 0;
  };
  SsNeighbourVector before = ss::SetNeighboursForTest(&v);
  int32_t v1 = 0;
  InTransaction([&](tmTxnDesc* t) {
    int32_t poolId = 0, strategy = 0;
    ASSERT_EQ(SsTestVol(t, "V1", &v1, &poolId, &strategy), 0);
    ASSERT_GT(v1, 0);
    EXPECT_EQ(ssAuditEmptyVol(t, 1, v1), 152);
    EXPECT_EQ(ssAuditEmptyVol(t, 0, 9999), 145);
  });
  ss::SetNeighboursForTest(&before);
  EXPECT_EQ(calls, (std::vector<std::string>{"as 1 " + std::to_string(v1)}));
}

}  // namespace
