// A client's file-space deletion with real processes: this test program
// started again as the program in the server role on loopback, the file
// space's backup versions stored through the project's client node, and
// the deletion asked for by the client (FSDel) and cancelled on the
// server's console while its second pass (the active versions) holds after
// a committed batch. The inactive versions and the committed batch stay
// deleted, the open batch is undone, and every object keeps all its rows or
// none. A deletion that a kill of the server cuts short in the same place
// is finished by the next start on its own.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "invmaint/im_exp_int.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

namespace {

using zoztest::EndTxnAnswer;
using zoztest::NodeClient;

const std::string kAny = "\x18";

// ---------------------------------------------------------------------------
// The child: the program in the server role. "hold-fsdel" sets a call that
// holds the deletion after its first committed batch of the second pass
// while the file "hold" exists (its answer "fsdel-held" gives the batch's
// objects). "count" (a file-space id) answers in "counted" with that file
// space's Object.Ids rows, its Backup.Objects rows, and the ids found in
// only one of the two tables.
// ---------------------------------------------------------------------------

void HoldSecondPass(int pass, int deleted) {
  static bool held = false;
  if (pass != 2 || held) return;
  held = true;
  zoztest::TellFile("fsdel-held", std::to_string(deleted) + "\n");
  struct stat st;
  for (int i = 0; i < 30000 && stat("hold", &st) == 0; ++i) usleep(20000);
}

void HoldAsked() {
  std::remove("hold-fsdel");
  imx::SetFsBatchCommittedCallForTest(HoldSecondPass);
  zoztest::TellFile("fsdel-hold-set", "1\n");
}

std::set<uint64_t> IdsOf(tmTxnDesc* t, const char* table, int fsColumn, int idColumn, int32_t fsId, int* rc) {
  std::set<uint64_t> ids;
  TableHandle* h = nullptr;
  ColumnVector none[1]{};
  if (*rc == 0) *rc = tbOpen(t, table, &h);
  if (*rc == 0) *rc = tbSearchBounds(h, none, 0, 0, none, 0, 0);
  while (*rc == 0) {
    ColumnVector row[TB_MAX_COLUMNS]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
    if (tbIntColumn(row[fsColumn], 0) != fsId) continue;
    ids.insert((static_cast<uint64_t>(row[idColumn].high) << 32) | row[idColumn].value);
  }
  return ids;
}

void CountAsked() {
  int32_t fsId = 0;
  std::ifstream("count") >> fsId;
  std::remove("count");
  tmTxnDesc* t = nullptr;
  int rc = tmBegin(&t);
  std::set<uint64_t> ids = IdsOf(t, "Object.Ids", 3, 0, fsId, &rc);
  std::set<uint64_t> backups = IdsOf(t, "Backup.Objects", 1, 7, fsId, &rc);
  if (t != nullptr) tmAbort(t);
  int alone = 0;
  for (uint64_t id : ids) alone += backups.count(id) == 0 ? 1 : 0;
  for (uint64_t id : backups) alone += ids.count(id) == 0 ? 1 : 0;
  zoztest::TellFile("counted", rc != 0 ? "error " + std::to_string(rc) + "\n"
                                       : std::to_string(ids.size()) + " " + std::to_string(backups.size()) + " " +
                                             std::to_string(alone) + "\n");
}

TEST(FsDelCancelChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_FSDEL_CANCEL") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10),
                                    {{"seed-ids", zoztest::SeedDefaultIdsAsked, "SeedIds"},
                                     {"hold-fsdel", HoldAsked, "HoldAsked"},
                                     {"count", CountAsked, "CountAsked"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

class FsDelCancel : public nodetest::NodeRoleTest {
 protected:
  zoztest::TempDir dir_;  // the database, kept over a restart

  void SetUp() override {
    ASSERT_TRUE(StartRole(RoleConfig("FsDelCancelChild", "ZOZTEST_FSDEL_CANCEL"), dir_.path()))
        << server_->output();
    ASSERT_TRUE(Type("register node NODE1 nodepw", "BQX2060I")) << server_->output();
    ASSERT_TRUE(Type("update node NODE1 backdelete=yes archdelete=yes", "BQX2063I")) << server_->output();
    std::istringstream in(Ask("seed-ids", "NODE1", "ids-seeded"));
    ASSERT_TRUE(static_cast<bool>(in >> mcId_ >> cgId_)) << server_->output();
  }
  // Backs up `names` active versions "/d" "/f<i>" into the file space
  // "/big", made first: its id.
  int64_t StoreActive(NodeClient& node, int names) {
    zoztest::FSAddFields fs;
    fs.name = "/big";
    EXPECT_EQ(Change(node, zoztest::FSAddVerb(fs)).vote, 1);
    const int64_t fsId = FsId(node, "/big");
    EXPECT_GT(fsId, 0);
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fsId);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = "/d";
    for (int first = 0; first < names; first += 20) {
      EXPECT_TRUE(node.BeginTxn());
      for (int i = first; i < first + 20 && i < names; ++i) {
        f.ll = "/f" + std::to_string(i);
        EXPECT_TRUE(node.BackIns(f, {}, false, false));
      }
      auto stored = node.EndTxn(1, false, 120000);
      EXPECT_TRUE(stored.has_value() && stored->vote == 1) << server_->output();
    }
    return fsId;
  }
  // The node's versions in the file space: active (state 1) or all.
  size_t Versions(NodeClient& node, int64_t fsId, bool all) {
    EndTxnAnswer end;
    return node
        .Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fsId), 1, "/d", kAny, all ? 0 : 1), &end)
        .size();
  }
};

// More active versions than one batch deletes, and inactive ones: the
// deletion is cancelled while its second pass holds after its first
// committed batch.
TEST_F(FsDelCancel, ACancelInTheSecondPassUndoesOnlyTheOpenBatch) {
  constexpr int kNames = 1200, kTwice = 200;
  auto node = Node();
  zoztest::FSAddFields fs;
  fs.name = "/big";
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb(fs)).vote, 1);
  const int64_t fsId = FsId(*node, "/big");
  ASSERT_GT(fsId, 0);
  zoztest::BackInsFields f;
  f.fsId = static_cast<uint32_t>(fsId);
  f.mcId = static_cast<uint32_t>(mcId_);
  f.cgId = static_cast<uint32_t>(cgId_);
  f.hl = "/d";
  // Every name once, the first kTwice names a second time: kTwice inactive
  // versions and kNames active ones.
  for (int round = 0; round < 2; ++round) {
    const int names = round == 0 ? kNames : kTwice;
    for (int first = 0; first < names; first += 20) {
      ASSERT_TRUE(node->BeginTxn());
      for (int i = first; i < first + 20 && i < names; ++i) {
        f.ll = "/f" + std::to_string(i);
        ASSERT_TRUE(node->BackIns(f, {}, false, false));
      }
      auto stored = node->EndTxn(1, false, 120000);
      ASSERT_TRUE(stored.has_value() && stored->vote == 1) << server_->output();
    }
  }
  ASSERT_EQ(Versions(*node, fsId, true), static_cast<size_t>(kNames + kTwice)) << server_->output();
  ASSERT_EQ(Versions(*node, fsId, false), static_cast<size_t>(kNames));

  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("hold-fsdel", "1", "fsdel-hold-set"), "1");
  size_t from = server_->process()->out().size();
  EndTxnAnswer del = Change(*node, zoztest::FSDelVerb(static_cast<uint32_t>(fsId), 1));
  ASSERT_EQ(del.vote, 1) << del.reason << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX0801I", 60000, from)) << server_->output();
  // The process number ends the message's text, which the next message follows.
  ASSERT_TRUE(ConsoleHas(from, "BQX0802I")) << server_->output();
  const std::string started = Console(server_->process()->out().find("BQX0801I", from));
  const size_t at = started.find("process ");
  ASSERT_NE(at, std::string::npos) << started;
  const int process = std::atoi(started.c_str() + at + 8);
  ASSERT_GT(process, 0) << started;
  const int committed = std::atoi(WaitFor("fsdel-held").c_str());
  ASSERT_GT(committed, 0) << server_->output();
  ASSERT_LT(committed, kNames) << "the second pass fitted in one batch";
  ASSERT_TRUE(Type("cancel process " + std::to_string(process), "VEK:")) << server_->output();
  std::remove((server_->dir() + "/hold").c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX0805I", 60000, from)) << server_->output();
  EXPECT_TRUE(ConsoleHas(from, "cancelled: " + std::to_string(kTwice + committed) + " objects deleted"))
      << Console(from);

  // The file space is back for the node's queries: no inactive version,
  // the active versions less the committed batch.
  EXPECT_EQ(FsId(*node, "/big"), fsId);
  EXPECT_EQ(Versions(*node, fsId, false), static_cast<size_t>(kNames - committed));
  EXPECT_EQ(Versions(*node, fsId, true), static_cast<size_t>(kNames - committed));
  std::istringstream counted(Ask("count", std::to_string(fsId), "counted"));
  long ids = -1, backups = -1, alone = -1;
  counted >> ids >> backups >> alone;
  EXPECT_EQ(ids, kNames - committed);
  EXPECT_EQ(backups, kNames - committed);
  EXPECT_EQ(alone, 0);
  node->SignOff();
}

// DELETE FILESPACE cut short by a kill of the server while its second
// pass holds after a committed batch: the next start resumes the deletion
// by itself, and once it reports its end nothing of the file space is
// left, its row included (QUERY FILESPACE finds none).
TEST_F(FsDelCancel, ADeletionCutShortByAKillIsFinishedAtTheNextStart) {
  constexpr int kNames = 1200;
  int64_t fsId = 0;
  {
    auto node = Node();
    fsId = StoreActive(*node, kNames);
    ASSERT_GT(fsId, 0);
    ASSERT_EQ(Versions(*node, fsId, false), static_cast<size_t>(kNames)) << server_->output();
    node->SignOff();
  }
  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("hold-fsdel", "1", "fsdel-hold-set"), "1");
  ASSERT_TRUE(Type("delete filespace node1 /big", "BQX0800I")) << server_->output();
  const int committed = std::atoi(WaitFor("fsdel-held").c_str());
  ASSERT_GT(committed, 0) << server_->output();
  ASSERT_LT(committed, kNames) << "the second pass fitted in one batch";
  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  std::remove((dir_.path() + "/hold").c_str());

  ASSERT_TRUE(StartRole(RoleConfig("FsDelCancelChild", "ZOZTEST_FSDEL_CANCEL"), dir_.path()))
      << server_->output();
  // The resumption is said during the start (before its 993).
  const bool resumed = ConsoleHas(0, "BQX7260I", 10000);
  EXPECT_TRUE(resumed) << server_->output();
  if (resumed) {
    EXPECT_TRUE(ConsoleHas(0, "BQX0806I", 180000)) << server_->output();
  }
  std::istringstream counted(Ask("count", std::to_string(fsId), "counted"));
  long ids = -1, backups = -1, alone = -1;
  counted >> ids >> backups >> alone;
  EXPECT_EQ(ids, 0);
  EXPECT_EQ(backups, 0);
  EXPECT_EQ(alone, 0);
  EXPECT_TRUE(Type("query filespace node1", "BQX2034E")) << server_->output();
  auto node = Node();
  EXPECT_LE(FsId(*node, "/big"), 0);
  node->SignOff();

  // The mark went with the row: a further start resumes nothing.
  EXPECT_EQ(server_->Halt().status, 0) << server_->output();
  ASSERT_TRUE(StartRole(RoleConfig("FsDelCancelChild", "ZOZTEST_FSDEL_CANCEL"), dir_.path()))
      << server_->output();
  EXPECT_FALSE(zoztest::ConsoleHas(Console(0), "BQX7260I")) << server_->output();
}

}  // namespace
