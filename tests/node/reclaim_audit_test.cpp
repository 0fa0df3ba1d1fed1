// AUDIT RECLAIM and its repairs with real processes: this test program
// started again as the program in the server role on loopback, node data
// backed up through the project's client node into a FILE pool, an
// aggregate rebuilt by the move engine, copies made by BACKUP STGPOOL, and
// then catalogue rows changed by the test to stand for the faults the audit
// looks for: a logical file that reaches past the rebuilt aggregate's end,
// and a primary copy whose recorded size disagrees with its segments. The
// audit records the suspects (RECLAIM_ANALYSIS, SHOW RECLAIM), deletes the
// copy that carries the damage of the rebuilt aggregate, marks the primary
// copy damaged where a good copy remains, and RESTORE VOLUME gives the node
// that file back byte for byte; DELETE, REMOVE and CLEANUP RECLAIM follow.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/session/admin_test_support.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

namespace {

using nodetest::Obj;

// ---------------------------------------------------------------------------
// The child: the program in the server role. "where" (an object id) answers
// in "found" with the id of the first aggregate that holds it; "fault"
// (a word and an id) changes a row and answers in "faulted": "size" adds a
// byte to the recorded size of the bitfile's primary copy, "cutend" a byte
// to the logical file's length in its aggregate, "highest" stores the
// highest aggregate id the audit analyses.
// ---------------------------------------------------------------------------

using af::Get64;
using af::I64;

uint64_t ReadId(std::istream& in) {
  uint64_t id = 0;
  in >> id;
  return id;
}

void Where() {
  std::ifstream in("where");
  const uint64_t id = ReadId(in);
  in.close();
  std::remove("where");
  tmTxnDesc* t = nullptr;
  uint64_t aggr = 0;
  if (tmBegin(&t) == 0) {
    TableHandle* h = nullptr;
    ColumnVector key[2] = {tbInt32Column(0), I64(id)};
    if (tbOpen(t, kBfAggregated, &h) == 0 && tbSearchBounds(h, key, 2, 0, key, 2, 0) == 0) {
      ColumnVector row[5]{};
      if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0) aggr = Get64(row[2]);
    }
    tmAbort(t);
  }
  zoztest::TellFile("found", std::to_string(aggr) + "\n");
}

int AddByte(tmTxnDesc* t, const std::string& what, uint64_t id) {
  TableHandle* h = nullptr;
  if (what == "highest") return bfSetBFV(nullptr, &id, nullptr, nullptr, nullptr, nullptr, nullptr);
  const bool size = what == "size";
  if (tbOpen(t, size ? kAfBitfiles : kBfAggregated, &h) != 0) return -1;
  ColumnVector key[2] = {tbInt32Column(0), I64(id)};
  if (tbSearchBounds(h, key, 2, 0, key, 2, 0) != 0) return -2;
  for (;;) {
    ColumnVector row[9]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) return -3;
    if (size && tbIntColumn(row[2], 0) <= 0) continue;
    const int column = size ? 6 : 4;
    row[column] = I64(Get64(row[column]) + 1);
    return tbUpdate(h, row, column);
  }
}

void Fault() {
  std::ifstream in("fault");
  std::string what;
  in >> what;
  const uint64_t id = ReadId(in);
  in.close();
  std::remove("fault");
  tmTxnDesc* t = nullptr;
  int rc = tmBegin(&t);
  if (rc == 0) rc = AddByte(t, what, id);
  if (t != nullptr) rc = rc == 0 ? tmEnd(t) : (tmAbort(t), rc);
  zoztest::TellFile("faulted", std::to_string(rc) + "\n");
}

// "hold" (an aggregate id): a transaction of its own takes the aggregate's
// lock exclusively ("holding" tells the test) and keeps it while the file
// "keep" exists, so that an audit deleting one of its copies waits there.
void Hold() {
  std::ifstream in("hold");
  const uint64_t id = ReadId(in);
  in.close();
  std::remove("hold");
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || BfLockAggregate(t, 0, id, 6) != 0) {
    if (t != nullptr) tmAbort(t);
    zoztest::TellFile("holding", "error\n");
    return;
  }
  zoztest::TellFile("holding", "1\n");
  struct stat st;
  for (int i = 0; i < 6000 && stat("keep", &st) == 0; ++i) usleep(20000);
  tmAbort(t);
}

TEST(ReclaimAuditChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_RECLAIM_AUDIT") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"where", Where, "Where"},
                                     {"fault", Fault, "Fault"},
                                     {"hold", Hold, "Hold"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

const std::vector<Obj> kFive = {{"/p1", 30000}, {"/p2", 40000}, {"/p3", 50000}, {"/p4", 60000}, {"/p5", 70000}};
const std::vector<Obj> kThree = {{"/s1", 11000}, {"/s2", 12000}, {"/s3", 13000}};

class ReclaimAudit : public nodetest::NodeRoleTest {
 protected:
  bool Start() { return StartRole(RoleConfig("ReclaimAuditChild", "ZOZTEST_RECLAIM_AUDIT"), dir_.path()); }

  // This test's console texts are long messages, which the console wraps
  // breaking words with a hyphen: its Type and Run match on the output with
  // those lines joined again, not on the console's lines.
  //
  // The console's output from `from` on with its lines joined again.
  std::string Flat(size_t from) {
    std::string text = server_->process()->out().substr(from), out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      else out += text[i] == '\n' ? ' ' : text[i];
    }
    return out;
  }
  // Waits (bounded) until the console's output from `from` holds `expected`.
  bool WaitText(size_t from, const std::string& expected, int timeoutMs = 120000) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (Flat(from).find(expected) != std::string::npos) return true;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50, from);
    }
    return Flat(from).find(expected) != std::string::npos;
  }
  bool Type(const std::string& command, const std::string& expected, int timeoutMs = 120000) {
    size_t from = server_->process()->out().size();
    return server_->process()->writeInput(command + "\n") && WaitText(from, expected, timeoutMs);
  }
  // The console's output from `command` on, once it holds `last`.
  std::string Run(const std::string& command, const std::string& last) {
    size_t from = server_->process()->out().size();
    if (!server_->process()->writeInput(command + "\n") || !WaitText(from, last)) return "";
    return Flat(from);
  }
  // An audit's command and its console output up to the end of its
  // process (the running flag is given back before that message).
  std::string Audit(const std::string& command) {
    return Run(command, "(AUDIT RECLAIM) with its output going to the session that started it ended");
  }

  bool DefineStorage() {
    std::string volumes = dir_.file("vols");
    std::filesystem::create_directory(volumes);
    return RegisterSqlAdmin() && Type("register admin viewer viewerpw", "BQX2068I") &&
           Type("define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=4M mountlimit=8",
                "BQX2203I") &&
           Type("define stgpool filepool fileclass maxscratch=40", "BQX2200I") &&
           Type("define stgpool copypool fileclass pooltype=copy maxscratch=40", "BQX2200I") &&
           BindNode("filepool");
  }

  static std::string IdText(uint64_t id) { return std::to_string(id >> 32) + "." + std::to_string(id & 0xffffffffu); }

  // The RECLAIM_ANALYSIS rows of the columns named, each row's values
  // joined by blanks.
  std::vector<std::string> Rows(const std::string& columns, int count, const std::string& rest = "") {
    return ValueRows("select " + columns + " from reclaim_analysis" + rest, count, " ");
  }
  std::vector<std::string> Analysis() { return Rows("id, category, audit_state", 3); }

  // An aggregate of five files loses its last two and is rebuilt by the
  // move engine under a new id; a second aggregate of three stays as it
  // was; both get a copy in the copy pool. Then the faults: the last live
  // file of the rebuilt aggregate reaches past its end, and the plain
  // aggregate's primary copy records a size its segments do not have.
  void Prepare() {
    Store("/agg", kFive, 1);
    Store("/seg", kThree, 20);
    agg = Ids("/agg");
    seg = Ids("/seg");
    ASSERT_EQ(agg.size(), 5u);
    ASSERT_EQ(seg.size(), 3u);
    for (const char* gone : {"/p4", "/p5"})
      ASSERT_TRUE(Type("delete object " + std::to_string(agg[gone] >> 32) + " " +
                           std::to_string(agg[gone] & 0xffffffffu),
                       "VEK:"))
          << server_->output();
    const uint64_t oldAggr = std::strtoull(Ask("where", std::to_string(agg["/p1"]), "found").c_str(), nullptr, 10);
    const std::string v = Volumes("FILEPOOL").at(0);
    ASSERT_FALSE(Run("move data " + v + " reconstruct=yes", "BQX1141I").empty()) << server_->output();
    rebuilt = std::strtoull(Ask("where", std::to_string(agg["/p1"]), "found").c_str(), nullptr, 10);
    plain = std::strtoull(Ask("where", std::to_string(seg["/s1"]), "found").c_str(), nullptr, 10);
    ASSERT_GT(rebuilt, oldAggr) << server_->output();
    ASSERT_GT(plain, 0u);
    ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();

    ASSERT_EQ(Ask("fault", "cutend " + std::to_string(agg["/p3"]), "faulted"), "0");
    ASSERT_EQ(Ask("fault", "size " + std::to_string(plain), "faulted"), "0");
    ASSERT_EQ(Ask("fault", "highest " + std::to_string(uint64_t{1} << 40), "faulted"), "0");
  }

  zoztest::TempDir dir_;
  std::map<std::string, uint64_t> agg, seg;
  uint64_t rebuilt = 0, plain = 0;
};

TEST_F(ReclaimAudit, FindsSuspectsExaminesCopiesAndRepairs) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();

  // Before any audit: nothing is needed, nothing can be cleaned up, and
  // the analysis table does not exist.
  const struct {
    const char* command;
    const char* answer;
  } before[] = {
      {"audit reclaim", "Audit reclaim is not required."},
      {"audit reclaim mode=abbrev", "Abbreviated audit reclaim is not required."},
      {"audit reclaim forcereanalysis=maybe", "BQX2020E"},
      {"audit reclaim extra", "BQX2023E"},
      {"cleanup reclaim", "This command cannot be executed until the audit reclaim has been run."},
      {"delete reclaim", "BQX2022E"},
      {"delete reclaim NODE1", "Command cannot be performed, Audit Reclaim is not required or not completed."},
      {"remove reclaim 0.1", "Command cannot be performed, Audit Reclaim is not required or not completed."},
      {"show reclaim x.y", "BQX2020E"},
  };
  for (const auto& c : before) EXPECT_TRUE(Type(c.command, c.answer)) << c.command << "\n" << server_->output();
  // Every one of these needs system authority.
  for (const char* c : {"audit reclaim forcereanalysis=reset", "delete reclaim NODE1", "remove reclaim 0.1",
                        "cleanup reclaim force=yes"}) {
    std::string answer = admintest::Ask(server_->port(), "VIEWER", "VIEWERPW", c);
    EXPECT_NE(answer.find("BQX2035E"), std::string::npos) << c << "\n" << answer;
  }

  ASSERT_NO_FATAL_FAILURE(Prepare());

  EXPECT_TRUE(Type("audit reclaim forcereanalysis=reset examinecopies=yes lastonly=no",
                   "Examinecopies=yes and lastonly=no not allowed."))
      << server_->output();
  EXPECT_TRUE(Type("audit reclaim forcereanalysis=reset mode=abbrev", "Complete audit reclaim is required."))
      << server_->output();
  std::string audit = Audit("audit reclaim forcereanalysis=reset examinecopies=yes lastonly=examinelast");
  ASSERT_FALSE(audit.empty()) << server_->output();
  const std::string out = Flat(0);
  EXPECT_NE(out.find("Reconstruct safe flag set to UNSAFE."), std::string::npos) << out;
  EXPECT_NE(audit.find("Complete audit reclaim starting as background process"), std::string::npos) << audit;
  EXPECT_NE(audit.find("completed.  2 physical files checked, 4 DEFINITE logical files detected, 2 POSSIBLE "
                       "logical files identified."),
            std::string::npos)
      << audit;

  // The rebuilt aggregate: its last live file DEFINITE, the files before
  // it POSSIBLE; the plain one: every file DEFINITE and marked damaged,
  // since its copy-pool copy is good.
  std::vector<std::string> expected = {
      IdText(agg["/p1"]) + " POSSIBLE Identified", IdText(agg["/p2"]) + " POSSIBLE Identified",
      IdText(agg["/p3"]) + " DEFINITE Identified"};
  for (const char* s : {"/s1", "/s2", "/s3"}) expected.push_back(IdText(seg[s]) + " DEFINITE Marked Damaged");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> rows = Analysis();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected) << Values("select * from reclaim_analysis");
  EXPECT_EQ(Rows("distinct node_name, entrytype, objtype", 3), std::vector<std::string>{"NODE1 Backup(Active) FILE"});
  // The rebuilt aggregate's copy-pool copy carried the same damage and is
  // gone; the plain aggregate's stays, its primary copy marked damaged.
  const std::string copies = Values("select count(*) from contents where volume_name in (select volume_name from "
                                    "volumes where stgpool_name='COPYPOOL')");
  EXPECT_EQ(Lines(copies), std::vector<std::string>{"3"}) << Values("select * from contents");
  std::string shown = Admin("show reclaim " + IdText(rebuilt));
  EXPECT_NE(shown.find("Recon category  :  1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Physical category  :  0"), std::string::npos) << shown;
  shown = Admin("show reclaim " + IdText(plain));
  EXPECT_NE(shown.find("Physical category  :  2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Recon category  :  0"), std::string::npos) << shown;

  // RESTORE VOLUME of the plain aggregate's volume gives the node its files
  // back from the copy pool, byte for byte.
  std::string volumeOfPlain;
  for (const std::string& w : Volumes("FILEPOOL"))
    if (Admin("query content " + w).find("/s1") != std::string::npos) volumeOfPlain = w;
  ASSERT_FALSE(volumeOfPlain.empty()) << server_->output();
  ASSERT_FALSE(Run("restore volume " + volumeOfPlain + " wait=yes", "BQX1240I").empty()) << server_->output();
  ExpectReadBack("/seg", kThree);

  // DELETE RECLAIM with its defaults deletes the DEFINITE objects that are
  // only identified: the rebuilt aggregate's last file.
  std::string deleted = Run("delete reclaim nod*", "files deleted.");
  EXPECT_NE(deleted.find("Delete reclaim process"), std::string::npos) << server_->output();
  EXPECT_NE(deleted.find("completed.  1 files deleted."), std::string::npos) << deleted;
  EXPECT_EQ(Ids("/agg").count("/p3"), 0u);
  EXPECT_EQ(Ids("/agg").size(), 2u);
  EXPECT_EQ(Analysis().size(), 5u);
  // With STATE=MARKEDDAMAGED it deletes only objects whose primary copy is
  // still recorded damaged: the restored files keep their data, lose their
  // entries, and are not counted as deleted.
  deleted = Run("delete reclaim NODE1 state=markeddamaged", "files deleted.");
  EXPECT_NE(deleted.find("completed.  0 files deleted."), std::string::npos) << deleted;
  EXPECT_EQ(Analysis().size(), 2u);
  ExpectReadBack("/seg", kThree);
  // REMOVE RECLAIM takes one entry and keeps its object.
  EXPECT_TRUE(Type("remove reclaim " + IdText(agg["/p1"]), "Object " + IdText(agg["/p1"]) + " deleted."));
  EXPECT_TRUE(Type("remove reclaim " + IdText(agg["/p1"]), "is not in RECLAIM_ANALYSIS table."));
  EXPECT_EQ(Analysis().size(), 1u);
  EXPECT_EQ(Ids("/agg").size(), 2u);

  // CLEANUP RECLAIM drops the table and declares reconstruction safe.
  std::string cleaned = Run("cleanup reclaim", "completed.");
  EXPECT_NE(cleaned.find("Reconstruct safe flag set to SAFE."), std::string::npos) << cleaned;
  EXPECT_NE(cleaned.find("Cleanup reclaim process"), std::string::npos) << cleaned;
  EXPECT_TRUE(Analysis().empty());
  EXPECT_TRUE(Type("delete reclaim NODE1", "Command cannot be performed")) << server_->output();
  EXPECT_TRUE(Type("audit reclaim", "Audit reclaim is not required.")) << server_->output();

  // The abbreviated audit checks each aggregate's copies for a size its
  // frames do not give: the plain aggregate's restored primary copy, made
  // mis-sized again, is found; with LASTONLY=YES no POSSIBLE count shows.
  ASSERT_EQ(Ask("fault", "size " + std::to_string(plain), "faulted"), "0");
  std::string abbreviated = Audit("audit reclaim mode=abbrev forcereanalysis=reset");
  EXPECT_NE(abbreviated.find("Abbreviated audit reclaim starting as background process"), std::string::npos)
      << abbreviated;
  EXPECT_NE(abbreviated.find("completed.  2 physical files checked, 3 DEFINITE logical files detected."),
            std::string::npos)
      << abbreviated;
  EXPECT_EQ(abbreviated.find("POSSIBLE"), std::string::npos) << abbreviated;
  rows = Analysis();
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> again;
  for (const char* s : {"/s1", "/s2", "/s3"}) again.push_back(IdText(seg[s]) + " DEFINITE Identified");
  std::sort(again.begin(), again.end());
  EXPECT_EQ(rows, again);
}

// An audit held while it deletes the rebuilt aggregate's copy: killed
// (SIGKILL) there, the server restarts with the audit still needed and the
// next audit records no suspect twice; cancelled there, it stores its
// restart point, and the next audit says it restarts and analyses only the
// bitfiles after it.
TEST_F(ReclaimAudit, AKilledOrCancelledAuditRestarts) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // A third aggregate after the rebuilt one, its primary copy mis-sized.
  const std::vector<Obj> late = {{"/l1", 9000}, {"/l2", 8000}};
  Store("/late", late, 40);
  std::map<std::string, uint64_t> lateIds = Ids("/late");
  const uint64_t lateAggr = std::strtoull(Ask("where", std::to_string(lateIds["/l1"]), "found").c_str(), nullptr, 10);
  ASSERT_GT(lateAggr, rebuilt);
  ASSERT_EQ(Ask("fault", "size " + std::to_string(lateAggr), "faulted"), "0");
  const std::string audit = "audit reclaim examinecopies=yes lastonly=examinelast";

  std::ofstream(server_->dir() + "/keep") << "1\n";
  ASSERT_EQ(Ask("hold", std::to_string(rebuilt), "holding"), "1");
  const std::string first = Run(audit + " forcereanalysis=reset", "Audit reclaim started as process");
  ASSERT_FALSE(first.empty()) << server_->output();
  const std::string firstNumber = std::to_string(std::atoi(first.c_str() + first.find("started as process ") + 19));
  // The plain aggregate's suspects are in before the audit waits. The
  // analysis table shows a row as soon as it is inserted, before its
  // transaction commits; the process counts the suspects once their rows
  // are committed, so the kill waits for its count.
  std::string status;
  for (int i = 0; i < 1200 && !zoztest::ConsoleHas(status, "3 DEFINITE logical files detected"); ++i) {
    status = Admin("query process " + firstNumber);
    if (!zoztest::ConsoleHas(status, "3 DEFINITE logical files detected"))
      server_->process()->waitForOutput("\x01", 100);
  }
  ASSERT_TRUE(zoztest::ConsoleHas(status, "3 DEFINITE logical files detected")) << status << server_->output();
  ASSERT_EQ(Analysis().size(), 3u) << server_->output();
  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  std::remove((dir_.path() + "/keep").c_str());

  ASSERT_TRUE(Start()) << server_->output();
  EXPECT_EQ(Analysis().size(), 3u);
  std::ofstream(server_->dir() + "/keep") << "1\n";
  ASSERT_EQ(Ask("hold", std::to_string(rebuilt), "holding"), "1");
  const size_t startFrom = server_->process()->out().size();
  std::string started = Run(audit, "Audit reclaim started as process");
  ASSERT_FALSE(started.empty()) << server_->output();
  // The process says how it starts on its own thread, which may come after
  // the command's answer.
  EXPECT_TRUE(WaitText(startFrom, "Complete audit reclaim starting as background process")) << Flat(startFrom);
  const size_t at = started.find("started as process ");
  const int number = std::atoi(started.c_str() + at + 19);
  // Only one audit at a time.
  EXPECT_TRUE(Type(audit, "Audit reclaim already started.")) << server_->output();
  EXPECT_TRUE(Type("delete reclaim NODE1", "cannot be executed while audit reclaim is running")) << server_->output();
  EXPECT_TRUE(Type("query process " + std::to_string(number), "Audit reclaim in progress.")) << server_->output();
  const size_t cancelFrom = server_->process()->out().size();
  ASSERT_TRUE(Type("cancel process " + std::to_string(number), "VEK:")) << server_->output();
  std::remove((server_->dir() + "/keep").c_str());
  ASSERT_TRUE(WaitText(cancelFrom, "(AUDIT RECLAIM) with its output going to the session that started it ended "
                                   "unsuccessfully"))
      << server_->output();
  std::string cancelled = Flat(cancelFrom);
  ASSERT_FALSE(cancelled.empty()) << server_->output();
  EXPECT_NE(cancelled.find("2 physical files checked, 4 DEFINITE logical files detected, 2 POSSIBLE"),
            std::string::npos)
      << cancelled;

  std::string restarted = Audit(audit);
  EXPECT_NE(restarted.find("is restarting as background process"), std::string::npos) << restarted;
  EXPECT_NE(restarted.find("in complete mode."), std::string::npos) << restarted;
  EXPECT_NE(restarted.find("completed.  1 physical files checked, 2 DEFINITE logical files detected, 0 POSSIBLE"),
            std::string::npos)
      << restarted;
  // Every suspect once: three of the plain aggregate, three of the rebuilt
  // one, two of the late one.
  std::vector<std::string> rows = Analysis();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows.size(), 8u) << Values("select * from reclaim_analysis");
  EXPECT_EQ(std::unique(rows.begin(), rows.end()), rows.end());
}

}  // namespace
