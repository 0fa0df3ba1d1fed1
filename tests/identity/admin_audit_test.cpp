// The administration's database audit on a real database: a scratch
// database formatted with the administration's and policy's tables, seeded
// with contradicting rows through the table calls, audited without and with
// FIX, and audited again to show that the repairs hold.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "identity/node_rec_int.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "contract/admstart.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/identity/node_seed.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "schedule/cs.h"

namespace {

using admtest::Int16;
using localdb::Int32;
using localdb::Str;

class AdminAudit : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands("JOE", 7);
    if (HasFatalFailure()) return;
    LocalDate(&now_);
    // The scheduler's and the disaster-recovery tables too: AUDIT DB
    // audits them after the administration's.
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(pmInstall(t, now_, 0), 0);
      ASSERT_EQ(csInstall(t, 0), 0);
      ASSERT_EQ(rvxInstall(t, 0), 0);
    }));
    ASSERT_EQ(pmInit(-1), 0);
  }
  void TearDown() override {
    pmTerm();
    AdmDbFixture::TearDown();
  }

  // A client node that is a member of STANDARD, with `column` set to `value`
  // when `column` is not negative.
  void Node(const char* name, int32_t id, int column = -1, ColumnVector value = {}) {
    nodeseed::NodeSeed s = nodeseed::Client(name, id, now_);
    s.nullAggregation = false;
    nodeseed::NodeRow row;
    nodeseed::BuildNodeRow(s, now_, &row);
    if (column >= 0) row.columns[static_cast<size_t>(column)] = value;
    Insert("Nodes", row.columns);
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmAddNodeId(t, id, "STANDARD"), 0); }));
  }

  // Runs the administration audit as the AUDITDB mode does: the console's
  // text and the audit's answer.
  struct Result {
    int rc = -1;
    std::string console;
    uint32_t examined = 0;
  };
  static Result Audit(int fix, int detail, int stop = 0) {
    AuditControl control{};
    control.one = 1;
    control.fix = fix;
    control.detail = detail;
    control.stop.store(stop);
    Result r;
    r.console = dbtest::ConsoleDuring([&] { r.rc = admAudit("AUDITDB", 0, &control); });
    r.examined = control.recordsProcessed.load();
    return r;
  }

  static int Count(const char* table, int columns) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      std::vector<ColumnVector> row(static_cast<size_t>(columns));
      std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
      while (tbFetchNext(h, row.data(), buffer.data(), TB_ROW_BUFFER_SIZE) == 0) ++n;
    });
    return n;
  }

  // The faults: a node with compression 3 and one with aggregate size
  // 30000, an extended attribute of kind 7, a policy authority for an
  // administrator that does not exist, the system administrator with an
  // unrestricted policy authority, a node mark of 9 with node id 9, no
  // server mark with server id 17.
  void SeedFaults() {
    Node("NODE1", 3, adm::NC_COMPRESSION, Int16(3));
    Node("NODE2", 9, adm::NC_AGGRSIZE, Int32(30000));
    std::vector<ColumnVector> attr(ADM_EXT_ATTR_COLUMNS);
    attr[0] = Int32(7);
    attr[1] = Str("NODE1");
    attr[2] = Int32(1);
    Insert("Extended.Attrs", attr);
    Insert("Policy.Administrators", {Int32(99), {}, {}, {}, {}, {}});
    Insert("Policy.Administrators", {Int32(1), {}, {}, {}, {}, {}});
    Update("Administrative.Attributes", {Str("HWMNODEIDKEY")}, 24, 1, Int32(9));
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Administrative.Attributes", &h), 0);
      std::vector<ColumnVector> key(24);
      key[0] = Str("HWMSRVIDKEY");
      std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
      ASSERT_EQ(tbDelete(h, key.data(), buffer.data(), TB_ROW_BUFFER_SIZE), 0);
    });
    std::vector<ColumnVector> server(28), info(27);
    server[0] = Str("SRV17");
    Insert("Server.Connect", server);
    info[0] = Str("SRV17");
    info[1] = Int32(17);
    Insert("Server.Connect.Info", info);
    // A definition without its connection information.
    server[0] = Str("LONELY");
    Insert("Server.Connect", server);
  }

  PackedDate now_{};
};

const int kFindings[] = {4045, 4072, 4442, 4065, 4279, 4059, 4057};
const int kFixed[] = {4046, 4073, 4443, 4066, 4280, 4060, 4058};

bool Shows(const std::string& text, int number) {
  char code[16];
  std::snprintf(code, sizeof code, "%d", number);
  return text.find(code) != std::string::npos;
}

TEST_F(AdminAudit, ReportsEachFindingRepairsWithFixAndFindsNothingAfterwards) {
  SeedFaults();
  if (HasFatalFailure()) return;

  Result report = Audit(0, 1);
  EXPECT_EQ(report.rc, 0) << report.console;
  for (int n : kFindings) EXPECT_TRUE(Shows(report.console, n)) << n << " " << report.console;
  for (int n : kFixed) EXPECT_FALSE(Shows(report.console, n)) << n << " " << report.console;
  EXPECT_TRUE(Shows(report.console, 4040));
  EXPECT_GE(report.examined, 10u);
  // Nothing changed.
  EXPECT_EQ(nodeseed::NodeIntColumn("NODE1", adm::NC_COMPRESSION), 3);
  EXPECT_EQ(nodeseed::NodeIntColumn("NODE2", adm::NC_AGGRSIZE), 30000);
  EXPECT_EQ(Count("Extended.Attrs", ADM_EXT_ATTR_COLUMNS), 1);
  EXPECT_EQ(Count("Policy.Administrators", 6), 2);
  EXPECT_EQ(Count("Server.Connect", 28), 2);
  EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 9);
  EXPECT_EQ(Mark("HWMSRVIDKEY", 19), -1);

  // Without DETAIL only ids, membership and the other tables are judged.
  Result plain = Audit(0, 0);
  EXPECT_FALSE(Shows(plain.console, 4045)) << plain.console;
  EXPECT_FALSE(Shows(plain.console, 4072)) << plain.console;
  EXPECT_TRUE(Shows(plain.console, 4065)) << plain.console;

  Result fixed = Audit(1, 1);
  EXPECT_EQ(fixed.rc, 0) << fixed.console;
  for (int n : kFixed) EXPECT_TRUE(Shows(fixed.console, n)) << n << " " << fixed.console;
  EXPECT_EQ(nodeseed::NodeIntColumn("NODE1", adm::NC_COMPRESSION), 0);
  EXPECT_EQ(nodeseed::NodeIntColumn("NODE2", adm::NC_AGGRSIZE), 2048);
  EXPECT_EQ(Count("Extended.Attrs", ADM_EXT_ATTR_COLUMNS), 0);
  EXPECT_EQ(Count("Policy.Administrators", 6), 0);
  EXPECT_EQ(Count("Server.Connect", 28), 1) << "the definition without information is deleted";
  // A mark equal to the highest id would hand that id out again.
  EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 17);
  EXPECT_EQ(Mark("HWMSRVIDKEY", 19), 25);
  EXPECT_EQ(Mark("HWMADMINIDKEY", 2), 9) << "administrators 1 and 7";

  Result again = Audit(0, 1);
  EXPECT_EQ(again.rc, 0) << again.console;
  for (int n : kFindings) EXPECT_FALSE(Shows(again.console, n)) << n << " " << again.console;
}

// A storage authority over a pool that no longer exists is reported, and
// deleted with FIX; one over an existing pool stays.
TEST_F(AdminAudit, AStorageAuthorityOverAMissingPoolIsReportedThenDeleted) {
  ASSERT_TRUE(InTransaction(
      [](tmTxnDesc* t) { ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("POOL1", 1, SS_STRATEGY_DISK, 0)), 0); }));
  Insert("Storage.Administrators", {Int32(7), Str("POOL1"), {}, {}, {}, {}});
  Insert("Storage.Administrators", {Int32(7), Str("GONEPOOL"), {}, {}, {}, {}});
  if (HasFatalFailure()) return;

  Result report = Audit(0, 0);
  EXPECT_EQ(report.rc, 0) << report.console;
  EXPECT_NE(report.console.find("BQX4069W"), std::string::npos) << report.console;
  EXPECT_NE(report.console.find("GONEPOOL"), std::string::npos) << report.console;
  EXPECT_EQ(report.console.find("POOL1,"), std::string::npos) << report.console;
  EXPECT_EQ(Count("Storage.Administrators", 6), 2);

  Result fixed = Audit(1, 0);
  EXPECT_EQ(fixed.rc, 0) << fixed.console;
  EXPECT_NE(fixed.console.find("BQX4070W"), std::string::npos) << fixed.console;
  EXPECT_EQ(Count("Storage.Administrators", 6), 1);

  Result again = Audit(0, 0);
  EXPECT_EQ(again.console.find("BQX4069W"), std::string::npos) << again.console;
}

TEST_F(AdminAudit, TheMarkFollowsTheHighestIdInStepsOfEight) {
  struct Case {
    int32_t highest, mark;
  } cases[] = {{-3, 1}, {0, 1}, {1, 9}, {8, 9}, {9, 17}, {10, 17}, {16, 17}, {17, 25}};
  for (const Case& c : cases) EXPECT_EQ(admAuditMarkAbove(c.highest), c.mark) << c.highest;
}

// Members of the option sets: one sound, one whose set is gone, one with an
// option that cannot stand in a set. Reported without FIX, deleted with it.
TEST_F(AdminAudit, OptionSetMembersWithoutTheirSetOrWithARefusedOptionAreReportedThenDeleted) {
  Insert("Client.Optionset", {Str("OPTS1"), Int32(4), {}, Str("JOE"), {}, {}, {}, {}});
  auto member = [&](int32_t set, const char* option, int32_t sequence) {
    Insert("Clientopt.Members", {Int32(set), Str(option), Int32(sequence), Str("YES"), Int16(0), {}, {}, {}, {}});
  };
  member(4, "COMPRESSION", 0);
  member(4, "INCLUDE", 1);
  member(6, "COMPRESSION", 0);
  if (HasFatalFailure()) return;

  Result report = Audit(0, 0);
  EXPECT_EQ(report.rc, 0) << report.console;
  EXPECT_NE(report.console.find("BQX4407W"), std::string::npos) << report.console;
  EXPECT_NE(report.console.find("BQX4409W"), std::string::npos) << report.console;
  EXPECT_EQ(report.console.find("BQX4074W"), std::string::npos) << report.console;
  EXPECT_EQ(Count("Clientopt.Members", ADM_OPTION_COLUMNS), 3);

  Result fixed = Audit(1, 0);
  EXPECT_EQ(fixed.rc, 0) << fixed.console;
  EXPECT_NE(fixed.console.find("BQX4406W"), std::string::npos) << fixed.console;
  EXPECT_NE(fixed.console.find("BQX4408W"), std::string::npos) << fixed.console;
  EXPECT_EQ(Count("Clientopt.Members", ADM_OPTION_COLUMNS), 1);

  Result again = Audit(0, 0);
  EXPECT_EQ(again.console.find("BQX440"), std::string::npos) << again.console;
}

TEST_F(AdminAudit, AStoppedAuditReturnsAtOnceAndRepairsNothing) {
  SeedFaults();
  if (HasFatalFailure()) return;
  Result stopped = Audit(1, 1, 1);
  EXPECT_EQ(stopped.rc, 0) << stopped.console;
  EXPECT_EQ(stopped.examined, 0u);
  EXPECT_EQ(nodeseed::NodeIntColumn("NODE1", adm::NC_COMPRESSION), 3);
  EXPECT_EQ(Count("Extended.Attrs", ADM_EXT_ATTR_COLUMNS), 1);
}

TEST_F(AdminAudit, AuditDbChecksItsKeywordsAndRunsAsAProcess) {
  pkSetServerRole(1);
  struct Case {
    const char* text;
    int rc;
    const char* shown;
  } cases[] = {
      {"audit db partition=ar", RC_SYNTAX, "BQX2020E"},
      {"audit db par=storage", RC_SYNTAX, "BQX2020E"},
      {"audit db fix=maybe", RC_SYNTAX, "BQX2020E"},
      {"audit db extra", RC_SYNTAX, "BQX2023E"},
      {"audit db color=red", RC_SYNTAX, "BQX2020E"},
  };
  for (const Case& c : cases) {
    cmdtest::Outcome out = cmdtest::RunCommand(c.text);
    EXPECT_EQ(out.rc, c.rc) << c.text << out.text;
    EXPECT_NE(out.text.find(c.shown), std::string::npos) << c.text << out.text;
  }
  cmdtest::Outcome refused = cmdtest::RunCommand("audit db", "JOE");
  EXPECT_EQ(refused.rc, RC_NOAUTH) << refused.text;

  SeedFaults();
  if (HasFatalFailure()) return;
  std::string console = dbtest::ConsoleDuring([&] {
    cmdtest::Outcome started = cmdtest::RunCommand("audit db partition=a fix=yes detail=yes");
    EXPECT_EQ(started.rc, RC_OK) << started.text;
    EXPECT_NE(started.text.find("AUDIT DB PARTITION=ADMINISTRATIVE started as process"), std::string::npos)
        << started.text;
    // While it runs another administrative audit is refused (or it has
    // ended already); the wait for its end is bounded.
    int64_t start = pkMonotonicMs();
    while (admAuditRunningMask() != 0 && pkMonotonicMs() - start < 20000) pkDelayThread(10);
    EXPECT_EQ(admAuditRunningMask(), 0);
  });
  // Every component of the partition is audited, enterprise configuration
  // among them (its tables are absent here: nothing to check).
  EXPECT_NE(console.find("completed"), std::string::npos) << console;
  EXPECT_EQ(console.find("were not audited"), std::string::npos) << console;
  EXPECT_FALSE(Shows(console, 4074)) << console;
  EXPECT_TRUE(Shows(console, 3470)) << console;
  EXPECT_EQ(nodeseed::NodeIntColumn("NODE1", adm::NC_COMPRESSION), 0);
  EXPECT_EQ(Mark("HWMSRVIDKEY", 19), 25);
  // The running server's id ranges follow the repaired marks.
  EXPECT_EQ(Vars()->nodeIdRange.limit, 17);
}

}  // namespace

namespace {

TEST_F(AdminAudit, AMissingNodeGetsALockedPlaceholderWithAPasswordOfItsOwn) {
  Node("UNKNOWN", 5);
  if (HasFatalFailure()) return;
  AuditControl report{};
  AuditControl fix{};
  fix.fix = 1;
  std::string console = dbtest::ConsoleDuring([&] {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      EXPECT_EQ(admFindOrCreateNode(t, "AUDITDB", 5, 0, &report), 0);
      EXPECT_EQ(admFindOrCreateNode(t, "AUDITDB", 42, 0, &report), 0);
    }));
  });
  EXPECT_TRUE(Shows(console, 4063)) << console;
  EXPECT_EQ(console.find("4064"), std::string::npos) << console;
  EXPECT_EQ(nodeseed::NodeIntColumn("UNKNOWN0", adm::NC_ID), -1);

  console = dbtest::ConsoleDuring([&] {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(admFindOrCreateNode(t, "AUDITDB", 42, 0, &fix), 0); }));
  });
  EXPECT_NE(console.find("Node id 42 was given to the new locked node UNKNOWN0 in policy domain STANDARD"),
            std::string::npos)
      << console;
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(nodeseed::FetchNodeRow("UNKNOWN0", &row, &buffer));
  EXPECT_EQ(tbIntColumn(row[adm::NC_ID], -1), 42);
  EXPECT_EQ(tbIntColumn(row[adm::NC_LOCKED], -1), 1);
  EXPECT_EQ(tbIntColumn(row[adm::NC_PW_ENCIPHERED], -1), 1);
  EXPECT_EQ(localdb::Text(row[adm::NC_DOMAIN]), "STANDARD");
  EXPECT_GE(row[adm::NC_PASSWORD].value, 16u);
  // The mark now lies above the new id.
  EXPECT_EQ(Mark("HWMNODEIDKEY", 1), 49);

  char name[ADM_NODE_NAME_MAX + 1] = "x";
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(admAuditNodeNameForId(t, 42, name), 0);
    EXPECT_STREQ(name, "UNKNOWN0");
    EXPECT_EQ(admAuditNodeNameForId(t, 77, name), 0);
    EXPECT_STREQ(name, "");
  }));
}

// The number of records the policy audit examines on these tables, which
// AUDIT DB counts before the administration's.
uint32_t PolicyRecords() {
  AuditControl control{};
  dbtest::ConsoleDuring([&] { pmAudit("AUDITDB", 0, &control); });
  return control.recordsProcessed.load();
}

TEST_F(AdminAudit, CancelProcessStopsTheAuditBetweenRowsAndDropsTheUncommittedRepairs) {
  pkSetServerRole(1);
  char name[16];
  for (int i = 1; i <= 24; ++i) {
    std::snprintf(name, sizeof name, "NODE%02d", i);
    Node(name, 100 + i, adm::NC_COMPRESSION, Int16(3));
    if (HasFatalFailure()) return;
  }
  uint32_t policy = PolicyRecords();
  // The audit waits for the lock of NODE20, which this transaction holds.
  tmTxnDesc* holder = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &holder), 0);
  ASSERT_EQ(AdmLockNode(holder, "NODE20", xLock), 0);
  std::string console = dbtest::ConsoleDuring([&] {
    cmdtest::Outcome started = cmdtest::RunCommand("audit db partition=admin fix=yes detail=yes");
    ASSERT_EQ(started.rc, RC_OK) << started.text;
    int process = 0;
    size_t at = started.text.find("started as process ");
    ASSERT_NE(at, std::string::npos) << started.text;
    process = std::atoi(started.text.c_str() + at + std::strlen("started as process "));
    std::string waiting = "Audited " + std::to_string(policy + 20) + " records";
    int64_t start = pkMonotonicMs();
    std::string status;
    do {
      status = cmdtest::RunCommand("query process " + std::to_string(process)).text;
      if (status.find(waiting) == std::string::npos) pkDelayThread(5);
    } while (status.find(waiting) == std::string::npos && pkMonotonicMs() - start < 20000);
    EXPECT_NE(status.find(waiting), std::string::npos) << status;
    cmdtest::Outcome cancel = cmdtest::RunCommand("cancel process " + std::to_string(process));
    EXPECT_EQ(cancel.rc, RC_OK) << cancel.text;
    tmAbort(holder);
    start = pkMonotonicMs();
    while (admAuditRunningMask() != 0 && pkMonotonicMs() - start < 20000) pkDelayThread(10);
    EXPECT_EQ(admAuditRunningMask(), 0);
  });
  EXPECT_NE(console.find("cancelled prior to completion"), std::string::npos) << console;
  // The first 16 rows were committed; the batch under way when the cancel
  // came was dropped, and no row after it was judged.
  for (int i = 1; i <= 24; ++i) {
    std::snprintf(name, sizeof name, "NODE%02d", i);
    EXPECT_EQ(nodeseed::NodeIntColumn(name, adm::NC_COMPRESSION), i <= 16 ? 0 : 3) << name;
  }
}

}  // namespace
