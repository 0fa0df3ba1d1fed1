// CLEANUP BACKUPGROUPS through its handler with a command descriptor, on a
// database in a temporary directory: a run over sound groups, orphan groups
// and rows of unknown node and file space, a run cancelled while it waits
// for a file-space lock and resumed by the next, and a run killed with
// SIGKILL in a child process (a fork and exec of this test program) that
// the next run resumes at its restart row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "contract/adm.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "tests/command/authority_rows.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/backup_seed.h"
#include "tests/inventory/kill_child.h"
#include "tests/kernel/out_test_support.h"

namespace {

using bkseed::GroupRow;

constexpr int32_t kNode = 5;

using bkseed::InTxn;

// The catalogue of the tests: node 5 with file spaces 1 to 3, backup
// versions and "Backup.Groups" rows written with the table calls.
struct Catalogue {
  static void InstallCatalogue() {
    ASSERT_TRUE(InTxn([](tmTxnDesc* t) { ASSERT_EQ(imInstall(t, PackedDate{126, 12, 1, 10, 0, 0}), 0); }));
    authrows::Register("SERVER_CONSOLE", 1, authrows::kSystem);
  }
  static void AddNode() {
    ASSERT_TRUE(InTxn([](tmTxnDesc* t) {
      ASSERT_EQ(imAddNodeId(t, kNode), 0);
      for (const char* fs : {"/fs1", "/fs2", "/fs3"})
        ASSERT_EQ(imAddFs(t, kNode, fs, 4, "EXT", 3, nullptr, 0, '/', 0, 0, 0, 0, 0), 0);
    }));
  }
  // An active backup version without stored data; `leader` 0 for none.
  static void Version(tmTxnDesc* t, uint64_t id, int32_t fs, uint64_t leader) {
    TableHandle *ids = nullptr, *bk = nullptr;
    ASSERT_EQ(tbOpen(t, "Object.Ids", &ids), 0);
    ASSERT_EQ(tbOpen(t, "Backup.Objects", &bk), 0);
    std::string ll = "/f" + std::to_string(id);
    ColumnVector row[19]{};
    im::Int64(row[0], id);
    im::Int16(row[1], 1);
    im::Int32(row[2], kNode);
    im::Int32(row[3], fs);
    im::Int8(row[4], 2);
    im::Text(row[5], "/d");
    im::Text(row[6], ll.data(), static_cast<int>(ll.size()));
    im::Int32(row[7], 1);
    im::Int64(row[8], 0);
    ASSERT_EQ(tbInsert(ids, row), 0);
    ColumnVector b[19]{};
    unsigned char ins[PACKED_DATE_LENGTH];
    im::Int32(b[0], kNode);
    im::Int32(b[1], fs);
    im::Int8(b[2], 1);
    im::Int8(b[3], 2);
    im::Text(b[4], "/d");
    im::Text(b[5], ll.data(), static_cast<int>(ll.size()));
    im::Int32(b[6], 1);
    im::Int64(b[7], id);
    im::Date(b[8], ins, PackedDate{126, 12, 1, 10, 0, 0});
    im::Text(b[11], "owner");
    im::Int32(b[12], 15);
    if (leader != 0) {
      im::Int8(b[16], 2);
      im::Int64(b[17], leader);
    }
    ASSERT_EQ(tbInsert(bk, b), 0);
  }
  static void GroupRowInsert(tmTxnDesc* t, const GroupRow& r) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Backup.Groups", &h), 0);
    ColumnVector key[4];
    im::Int32(key[0], std::get<0>(r));
    im::Int32(key[1], std::get<1>(r));
    im::Int64(key[2], std::get<2>(r));
    im::Int64(key[3], std::get<3>(r));
    ASSERT_EQ(tbInsert(h, key), 0);
  }
  // A group of `members` members in file space `fs` led by `leader`, which
  // has a version unless `orphan`: its rows.
  static std::set<GroupRow> Group(tmTxnDesc* t, int32_t fs, uint64_t leader, int members, bool orphan) {
    std::set<GroupRow> rows;
    if (!orphan) Version(t, leader, fs, 0);
    for (int i = 1; i <= members; ++i) {
      uint64_t member = leader + static_cast<uint64_t>(i);
      Version(t, member, fs, leader);
      GroupRow r{kNode, fs, leader, member};
      GroupRowInsert(t, r);
      rows.insert(r);
    }
    return rows;
  }
  static std::set<GroupRow> Groups() { return bkseed::GroupRows(); }
  static int Versions() {
    int n = 0;
    InTxn([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Backup.Objects", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[19];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }
  // Column 1 of the restart row; -1 when there is no row.
  static int64_t RestartPoint() {
    int64_t value = -1;
    InTxn([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Inventory.Attributes", &h), 0);
      ColumnVector row[6] = {};
      im::Text(row[0], "IMGA_CLEANBKGROUP_KEY");
      unsigned char buffer[128];
      if (tbFetch(h, row, buffer, sizeof buffer) == 0) value = static_cast<int64_t>(im::GetInt64(row[1]));
    });
    return value;
  }

  // Runs the handler with the command words and `extra` tokens: its code,
  // the console output in `out`.
  static int Command(const std::vector<std::string>& extra, std::string* out, const char* admin = "SERVER_CONSOLE") {
    auto cmd = std::make_unique<admCmdDesc>();
    std::snprintf(cmd->adminName, sizeof cmd->adminName, "%s", admin);
    std::strcpy(cmd->commandName, "CLEANUP BACKUPGROUPS");
    std::vector<std::string> words = {"CLEANUP", "BACKUPGROUPS"};
    words.insert(words.end(), extra.begin(), extra.end());
    for (size_t i = 0; i < words.size(); ++i) cmd->tokens[i] = words[i].data();
    cmd->tokenCount = static_cast<int32_t>(words.size());
    cmd->positionalCount = cmd->tokenCount;
    cmd->firstKeyword = cmd->tokenCount;
    int rc = -1;
    *out = dbtest::ConsoleDuring([&] {
      InTxn([&](tmTxnDesc* t) {
        cmd->transaction = t;
        rc = imCleanOrphanGroups(cmd.get());
      });
    });
    return rc;
  }
  // The console text from `mark` once message 4802 is there (bounded): "" when
  // it did not come.
  static std::string AwaitEnd(size_t mark) {
    for (int i = 0; i < 6000; ++i) {
      std::string text = dbtest::Console::Get().since(mark);
      if (text.find("4802I") != std::string::npos) {
        for (char& c : text)
          if (c == '\n') c = ' ';
        return text;
      }
      pkDelayThread(5);
    }
    return "";
  }
  // Runs the command and waits for the end of its run: the end's text.
  static std::string RunToEnd() {
    size_t mark = dbtest::Console::Get().mark();
    std::string out;
    EXPECT_EQ(Command({}, &out), RC_OK) << out;
    std::string text = AwaitEnd(mark);
    EXPECT_FALSE(text.empty()) << "the run did not end: " << dbtest::Console::Get().since(mark);
    // The thread ends its process after the message.
    for (int i = 0; i < 2000 && procTypeIsActive("CLEANUP BACKUPGROUP"); ++i) pkDelayThread(5);
    return text;
  }
  static std::string Summary(int groups, int orphans, int deleted, const char* how) {
    return "examined " + std::to_string(groups) + " groups, cleaned " + std::to_string(orphans) +
           " orphan groups and deleted " + std::to_string(deleted) + " objects; the run ended '" + how + "'";
  }
};

class OrphanGroups : public localdb::LocalDbFixture, protected Catalogue {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    InstallCatalogue();
    ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(procInit(), 0);
    AddNode();
  }
  void TearDown() override {
    imTerm();
    LocalDbFixture::TearDown();
  }
};

TEST_F(OrphanGroups, TheCommandTakesNoParameterAndNeedsSystemAuthority) {
  authrows::Register("NOBODY", 7, authrows::kNone);
  std::string out;
  EXPECT_EQ(Command({"NOW"}, &out), RC_SYNTAX);
  EXPECT_NE(out.find("2023E"), std::string::npos) << out;
  EXPECT_EQ(Command({}, &out, "NOBODY"), RC_NOAUTH);
  EXPECT_NE(out.find("2035E"), std::string::npos) << out;
  EXPECT_EQ(procTypeIsActive("CLEANUP BACKUPGROUP"), 0);
  EXPECT_EQ(RestartPoint(), -1) << "nothing ran";
}

TEST_F(OrphanGroups, ARunWhereEveryLeaderIsPresentDeletesNothing) {
  std::set<GroupRow> rows;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (int g = 0; g < 12; ++g) {
      auto group = Group(t, 1 + g % 3, 1000 + static_cast<uint64_t>(g) * 10, 3, false);
      rows.insert(group.begin(), group.end());
    }
  }));
  int versions = Versions();
  std::string text = RunToEnd();
  EXPECT_NE(text.find(Summary(12, 0, 0, "FINISHED")), std::string::npos) << text;
  EXPECT_EQ(Groups(), rows);
  EXPECT_EQ(Versions(), versions);
  EXPECT_EQ(RestartPoint(), 0);
}

TEST_F(OrphanGroups, OrphansLoseTheirMembersAndUnknownRowsAreFiledUnderTheirLeader) {
  std::set<GroupRow> kept;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    kept = Group(t, 1, 1000, 2, false);
    Group(t, 1, 2000, 3, true);
    // Deleted in more than one transaction (the deletion commits on the
    // way after 64).
    Group(t, 2, 3000, 70, true);
    auto sound = Group(t, 3, 5000, 2, false);
    kept.insert(sound.begin(), sound.end());
    // A row of unknown node and file space whose group is a version: it
    // joins that group. One whose group id is no version (a deletion
    // marker) stays as it is.
    Version(t, 6001, 3, 5000);
    GroupRowInsert(t, {0, 0, 5000, 6001});
    kept.insert({kNode, 3, 5000, 6001});
    GroupRow marker{0, 0, (static_cast<uint64_t>(kNode) << 32) | 2, 7000};
    GroupRowInsert(t, marker);
    kept.insert(marker);
  }));
  int versions = Versions();
  std::string text = RunToEnd();
  // The re-filed row is met again with its group: 3 groups and 2 orphans.
  EXPECT_NE(text.find(Summary(4, 2, 73, "FINISHED")), std::string::npos) << text;
  EXPECT_EQ(Groups(), kept);
  EXPECT_EQ(Versions(), versions - 73);
  EXPECT_EQ(RestartPoint(), 0);
}

// The run's process as QUERY PROCESS shows it: its number (0 when it is not
// there) and the groups its status names.
std::pair<int32_t, int> ProcessStatus() {
  OutputStream* stream = outtest::Open(0, 1);
  procQueryProcess(stream, "QUERY PROCESS", 0);
  outFlush(stream, 0, 0);
  std::string text = outtest::ReadCommandOutput(stream);
  outCloseStream(stream);
  std::smatch number, groups;
  std::regex process(R"((\d+) +CLEANUP BACKUPGROUP )"), count(R"(processed (\d+) groups)");
  if (!std::regex_search(text, number, process) || !std::regex_search(text, groups, count)) return {0, 0};
  return {std::stoi(number[1]), std::stoi(groups[1])};
}

TEST_F(OrphanGroups, ACancelledRunResumesAfterTheLastGroupExamined) {
  // Ten groups in file space 1, ten in file space 2, whose lock this test
  // holds: the run examines the first of file space 2 and waits.
  std::vector<uint64_t> leaders;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (int g = 0; g < 20; ++g) {
      uint64_t leader = 1000 + static_cast<uint64_t>(g) * 10;
      leaders.push_back(leader);
      Group(t, g < 10 ? 1 : 2, leader, 2, g % 4 == 1);
    }
  }));
  tmTxnDesc* holder = nullptr;
  ASSERT_EQ(tmBegin(&holder), 0);
  ASSERT_EQ(ImLockFileSpace(holder, kNode, 2, xLock), 0);

  size_t mark = dbtest::Console::Get().mark();
  std::string out;
  ASSERT_EQ(Command({}, &out), RC_OK) << out;
  std::pair<int32_t, int> status{0, 0};
  for (int i = 0; i < 4000 && status.second < 11; ++i) {
    pkDelayThread(5);
    status = ProcessStatus();
  }
  EXPECT_EQ(status.second, 11) << "the run waits at the eleventh group";
  if (status.first != 0) {
    EXPECT_EQ(procCancelProcess(status.first, "SERVER_CONSOLE"), 0);
  }
  tmAbort(holder);
  ASSERT_NE(status.first, 0) << "no process of the run";
  std::string text = AwaitEnd(mark);
  // The group it waited for is finished first.
  EXPECT_NE(text.find(Summary(11, 3, 6, "CANCELLED")), std::string::npos) << text;
  EXPECT_EQ(RestartPoint(), static_cast<int64_t>(leaders[10]));
  for (int i = 0; i < 2000 && procTypeIsActive("CLEANUP BACKUPGROUP"); ++i) pkDelayThread(5);

  // The next run starts after it: nine groups, two of them orphans.
  text = RunToEnd();
  EXPECT_NE(text.find(Summary(9, 2, 4, "FINISHED")), std::string::npos) << text;
  EXPECT_EQ(RestartPoint(), 0);
  std::set<uint64_t> groupsLeft;
  for (const GroupRow& r : Groups()) groupsLeft.insert(std::get<2>(r));
  for (size_t g = 0; g < leaders.size(); ++g) EXPECT_EQ(groupsLeft.count(leaders[g]), g % 4 == 1 ? 0u : 1u) << g;
}

// The run killed with SIGKILL part way: the child holds the lock of file
// space 2, so its run commits the groups of file space 1 and then waits at
// the first group of file space 2, where it is killed. The next run starts
// after the group its restart row names and examines only the groups after
// it.
class OrphanGroupsKill : public imkill::KillFixture, protected Catalogue {};

constexpr int kGroupsPerFs = 200;
uint64_t KillLeader(int g) { return 100000 + static_cast<uint64_t>(g) * 10; }

TEST_F(OrphanGroupsKill, AKilledRunResumesAtItsRestartRow) {
  InstallCatalogue();
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  AddNode();
  // Orphans among the first 20 groups, sound groups after them (a restart
  // row naming an orphan would start the next run from the beginning).
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (int g = 0; g < 2 * kGroupsPerFs; ++g)
      Group(t, g < kGroupsPerFs ? 1 : 2, KillLeader(g), 1, g < 20 && g % 2 == 0);
  }));
  imTerm();
  uint64_t lastOfFs1 = KillLeader(kGroupsPerFs - 1);
  std::string mark = "Checkpoint after group leader 0:" + std::to_string(lastOfFs1) + " committed";
  KillChildAt("OrphanGroupsKillChild.Run", "ZOZ_IM_ORPHAN_CHILD", mark.c_str());
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(RestartPoint(), static_cast<int64_t>(lastOfFs1));
  std::set<GroupRow> rows = Groups();
  EXPECT_EQ(rows.size(), static_cast<size_t>(2 * kGroupsPerFs - 10)) << "the orphans' deletions were committed";

  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(procInit(), 0);
  std::string text = RunToEnd();
  EXPECT_NE(text.find(Summary(kGroupsPerFs, 0, 0, "FINISHED")), std::string::npos) << text;
  EXPECT_EQ(RestartPoint(), 0);
  EXPECT_EQ(Groups(), rows);
  imTerm();
}

// The killed run: the engine on the parent's volumes, the GROUP trace on
// standard output, file space 2 locked, the command, and a wait for its end
// that the kill cuts.
class OrphanGroupsKillChild : public imkill::KilledChild, protected Catalogue {};

TEST_F(OrphanGroupsKillChild, Run) {
  const char* dir = std::getenv("ZOZ_IM_ORPHAN_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the clean-up test's child";
  StartEngine(dir, "GROUP");
  if (imInit(0, 0, 0, 0, 0, 0) != 0 || procInit() != 0) _exit(5);
  tmTxnDesc* holder = nullptr;
  if (tmBegin(&holder) != 0 || ImLockFileSpace(holder, kNode, 2, xLock) != 0) _exit(6);
  std::string out;
  if (Command({}, &out) != RC_OK) _exit(7);
  for (int i = 0; i < 12000; ++i) pkDelayThread(5);
  _exit(8);
}

}  // namespace
