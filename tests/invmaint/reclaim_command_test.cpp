// REMOVE RECLAIM through the command processor on a formatted scratch
// database: an entry of the reclamation-analysis table removed, and the
// return code of a removal that the full recovery log refuses.
#include <string>
#include <vector>

#include "contract/adm.h"
#include "invmaint/im_maint.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/support/command_fixture.h"

namespace {

// The real table calls, with the deletion of a row refused for a full
// recovery log while `g_logFull` is set.
TbBackendVector g_real{};
bool g_logFull = false;
int RemoveWithFullLog(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  if (g_logFull) return TB_LOG_FULL;
  return g_real.remove(handle, row, buffer, size);
}

class ReclaimCommand : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    if (HasFatalFailure()) return;
    int cancel = 0;
    ASSERT_EQ(imPrepareReclaimTables(0, &cancel), 0);
    // One suspect, object 0.5.
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Reclamation.Analysis", &h), 0);
      std::vector<ColumnVector> row(11);
      row[0] = tbInt16Column(1);
      row[1] = tbStringColumn("NODE1");
      row[2] = tbStringColumn("/fs");
      row[3] = tbInt16Column(1);
      row[4] = tbStringColumn("/d");
      row[5] = tbStringColumn("/f");
      row[6] = tbInt8Column(2);
      row[7] = tbInt64Column(0, 5);
      row[8] = tbInt16Column(0);
      ASSERT_EQ(tbInsert(h, row.data()), 0);
    }));
  }
  void TearDown() override {
    if (g_real.remove != nullptr) tbSetBackendVector(&g_real);
    g_logFull = false;
    StopCommands();
    AdmDbFixture::TearDown();
  }
};

TEST_F(ReclaimCommand, AFullLogIsReportedAsSuchAndTheEntryStays) {
  g_real = tbSetBackendVector(nullptr);
  TbBackendVector faulty = g_real;
  faulty.remove = RemoveWithFullLog;
  tbSetBackendVector(&faulty);
  g_logFull = true;
  RunCases({{"remove reclaim 0.5", RC_NOLOG, "BQX2027E"}});
  g_logFull = false;
  tbSetBackendVector(&g_real);
  RunCases({
      {"remove reclaim 0.5", RC_OK, "Object 0.5 deleted."},
      {"remove reclaim 0.5", RC_OK, "Object 0.5 is not in RECLAIM_ANALYSIS table."},
  });
}

}  // namespace
