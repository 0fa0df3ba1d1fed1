// MOVE DATA, QUERY CONTENT, the CONTENTS view and reclamation with real
// processes: this test program started again as the program in the server
// role on loopback, node data backed up through the project's client node
// into a FILE pool of small volumes. A volume's data moves to other
// volumes of its pool and into another pool, aggregates with deleted files
// are rebuilt on the way, a reclaimable volume is reclaimed and deleted,
// and after each move the node reads every file back byte for byte.
#include <algorithm>
#include <atomic>
#include <thread>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/af_int.h"
#include "bitfile/af_move.h"
#include "bitfile/bf_int.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_restore.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "tests/session/admin_test_support.h"
#include "tests/node/node_role_child.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

namespace {

using nodetest::Obj;

// ---------------------------------------------------------------------------
// The child: the program in the server role. "count" (a pool's name)
// answers in "counted" with the pool's AF.Bitfiles rows and the bitfiles
// of the pool that have another primary copy (none may); "reclaim" runs one
// pass of the reclamation agent at once and answers in "reclaimed";
// "hold-at" makes the n-th bitfile copy of a move wait, after its data is written and
// before its batch commits, while the file "hold" exists ("holding" tells
// the test).
// ---------------------------------------------------------------------------

void CountRows() {
  std::string pool = nodetest::TakeAskedWord("count");
  tmTxnDesc* txn = nullptr;
  int32_t poolId = 0;
  long rows = 0, doubled = 0;
  int rc = nodetest::BeginForPool(pool, &txn, &poolId);
  TableHandle* h = nullptr;
  if (rc == 0) rc = nodetest::SearchAllAfBitfiles(txn, &h);
  std::map<std::pair<int32_t, uint64_t>, int> primaries;
  while (rc == 0) {
    ColumnVector row[9]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
    const int32_t p = tbIntColumn(row[2], 0);
    if (p == poolId) ++rows;
    if (p > 0 && ++primaries[{tbIntColumn(row[0], 0), af::Get64(row[1])}] == 2) ++doubled;
  }
  if (txn != nullptr) tmAbort(txn);
  zoztest::TellFile("counted", rc != 0 ? "error " + std::to_string(rc) + "\n"
                                       : std::to_string(rows) + " " + std::to_string(doubled) + "\n");
}

void Reclaim() {
  std::remove("reclaim");
  pkAcquireMutex(&BfAnchor()->mutex);
  int rc = CheckReclamation();
  pkReleaseMutex(&BfAnchor()->mutex);
  zoztest::TellFile("reclaimed", std::to_string(rc) + "\n");
}

// "pend-restore" ("<node> <file-space id>", or "<node> <id> clear"): a
// restartable restore of that file space, not running, is recorded (its
// "Restore.Sessions" row, begun now), or every restore row of the file
// space goes; the inventory's memory of file spaces without one is
// emptied. Answers "restore-pended" with 0 or the failing code.
void PendRestore() {
  std::string node, clear;
  int32_t fsId = 0;
  {
    std::ifstream in("pend-restore");
    in >> node >> fsId >> clear;
  }
  std::remove("pend-restore");
  int32_t nodeId = 0;
  tmTxnDesc* txn = nullptr;
  int rc = admGetNodeId(node.c_str(), &nodeId);
  if (rc == 0) rc = tmBegin(&txn);
  TableHandle* h = nullptr;
  if (rc == 0) rc = tbOpen(txn, im::kRestoreSessions, &h);
  ColumnVector row[RS_COLUMNS]{};
  row[RS_NODE_ID] = tbInt32Column(nodeId);
  row[RS_FS_ID] = tbInt32Column(fsId);
  row[RS_OWNER] = tbStringColumn("");
  row[RS_HL_PATTERN] = tbStringColumn("/*");
  row[RS_LL_PATTERN] = tbStringColumn("/*");
  row[RS_SESS_NODE_ID] = tbInt32Column(nodeId);
  row[RS_SESS_OWNER] = tbStringColumn("");
  if (rc == 0 && clear == "clear") {
    unsigned char scratch[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(h, row, scratch, sizeof scratch);
  } else if (rc == 0) {
    PackedDate now{};
    LocalDate(&now);
    unsigned char date[PACKED_DATE_LENGTH];
    DateToBytes(now, date);
    row[RS_SESS_NUM] = tbInt32Column(-1);  // restartable: no session runs it
    row[RS_RESTORE_TS] = tbBytesColumn(date, PACKED_DATE_LENGTH);
    row[RS_FIXED_ONE] = tbInt16Column(1);
    row[RS_SOURCE_ACTIVE] = tbInt16Column(0);
    row[RS_SINK_COUNT] = tbInt32Column(0);
    rc = tbInsert(h, row);
  }
  if (txn != nullptr) {
    if (rc == 0) rc = tmEnd(txn);
    else tmAbort(txn);
  }
  InventoryAnchor* a = static_cast<InventoryAnchor*>(pkGetAnchor(ANCHOR_INVENTORY));
  pkAcquireMutex(&a->imMutex);
  for (imRestoreClusterEntry& e : a->restoreClusterCache) e.inUse = 0;
  pkReleaseMutex(&a->imMutex);
  zoztest::TellFile("restore-pended", std::to_string(rc) + "\n");
}

TEST(MoveDataChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_MOVE_DATA") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"count", CountRows, "CountRows"},
                                     {"reclaim", Reclaim, "Reclaim"},
                                     {"hold-at", nodetest::HoldCopyAsked, "HoldCopyAsked"},
                                     {"pend-restore", PendRestore, "PendRestore"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

class MoveData : public nodetest::NodeRoleTest {
 protected:
  bool Start() {
    return StartRole(RoleConfig("MoveDataChild", "ZOZTEST_MOVE_DATA", "MOVEBATCHSIZE 3\n"), dir_.path());
  }

  // The console's output from `command` to the message `last` and 200
  // characters after it: a move ends after the prompt came back, so no
  // prompt follows its end message.
  std::string Run(const std::string& command, const std::string& last) { return RunUntil(command, last, 200); }
  // A MOVE DATA run to the end of its process.
  std::string Move(const std::string& command) { return MoveDataRun(command); }

  // A pool's bitfile rows, and the bitfiles with two primary copies.
  std::pair<long, long> Rows(const std::string& pool) {
    std::istringstream in(Ask("count", pool, "counted"));
    long rows = -1, doubled = -1;
    in >> rows >> doubled;
    return {rows, doubled};
  }

  // A FILE primary pool of 1 MiB volumes as the node's destination, a
  // second FILE primary pool, a FILE copy pool, and the node. The primary
  // pools reclaim nothing until a test lowers their RECLAIM: the migration
  // agent's first pass after the start begins a reclamation of every pool
  // whose RECLAIM allows it, and on a loaded machine that pass can come
  // after a move has left a volume mostly reclaimable. A reclamation that
  // moves a file while a node's read waits for its volume fails that read
  // (the segment it waited for is gone), as it should.
  bool DefineStorage() {
    return DefineFileClass(dir_.file("vols")) &&
           Type("define stgpool filepool fileclass maxscratch=40 reclaim=100", "BQX2200I") &&
           Type("define stgpool pool2 fileclass maxscratch=40 reclaim=100", "BQX2200I") &&
           Type("define stgpool copypool fileclass pooltype=copy maxscratch=40", "BQX2200I") && BindNode("filepool");
  }

  // The rows of QUERY CONTENT over an administrative session, each the
  // values of one listed file joined by '|'; its messages in *messages.
  std::vector<std::string> Content(const std::string& arguments, int columns = 5, std::string* messages = nullptr) {
    std::vector<std::string> rows = ValueRows("query content " + arguments, columns, "|");
    if (messages != nullptr) *messages = Admin("query content " + arguments);
    return rows;
  }

  zoztest::TempDir dir_;
};

const std::vector<Obj> kFirst = {{"/a", 1000}, {"/b", 70000}, {"/c", 300000}, {"/d", (1 << 20) + 4321},
                                 {"/e", 5},    {"/f", 600000}, {"/g", 20000}};
const std::vector<Obj> kSmall = {{"/s1", 10000}, {"/s2", 20000}, {"/s3", 30000}, {"/s4", 40000},
                                 {"/s5", 50000}, {"/s6", 60000}, {"/s7", 70000}};

// A volume moved within its pool leaves the pool's bitfiles where they
// were counted, on other volumes, and the emptied scratch volume goes; the
// rest moved into another pool leaves the first pool empty. After each
// move QUERY CONTENT shows the files where they went and every file reads
// back byte for byte, with no bitfile having two primary copies.
TEST_F(MoveData, MovesAVolumeWithinItsPoolAndIntoAnotherPool) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kFirst, 1);
  Store("/two", kSmall, 30, kApart);
  const long bitfiles = Rows("FILEPOOL").first;
  ASSERT_GT(bitfiles, 0) << server_->output();
  std::vector<std::string> before = Volumes("FILEPOOL");
  ASSERT_GE(before.size(), 2u) << server_->output();
  const std::string first = before[0];
  ASSERT_FALSE(Content(first).empty()) << Admin("query content " + first);

  std::string moved = Run("move data " + first, "BQX1141I");
  ASSERT_FALSE(moved.empty()) << server_->output();
  EXPECT_NE(moved.find("BQX1140I"), std::string::npos) << moved;
  EXPECT_EQ(Rows("FILEPOOL"), std::make_pair(bitfiles, 0L));
  EXPECT_FALSE(std::filesystem::exists(first)) << server_->output();
  EXPECT_NE(Admin("query content " + first).find("BQX2401E"), std::string::npos);
  ExpectReadBack("/one", kFirst);
  ExpectReadBack("/two", kSmall);

  // A move takes a file that spans volumes whole, so the volumes it spans
  // may be left empty: each move is of a volume that still holds data.
  for (int moves = 0; moves < 20; ++moves) {
    std::string v;
    for (const std::string& w : Volumes("FILEPOOL"))
      if (v.empty() && !Content(w).empty()) v = w;
    if (v.empty()) break;
    SCOPED_TRACE(v);
    ASSERT_FALSE(Run("move data " + v + " stgpool=pool2", "BQX1141I").empty()) << server_->output();
  }
  EXPECT_EQ(Rows("FILEPOOL").first, 0);
  EXPECT_EQ(Rows("POOL2"), std::make_pair(bitfiles, 0L));
  size_t listed = 0;
  for (const std::string& v : Volumes("POOL2")) listed += Content(v).size();
  EXPECT_GE(listed, kFirst.size() + kSmall.size());
  ExpectReadBack("/one", kFirst);
  ExpectReadBack("/two", kSmall);
}

// Data moved back and forth between two FILE pools of large volumes: each
// move writes the whole of its source volume onto one fresh scratch
// volume, so the next move empties a volume that a move wrote. Every move
// ends (1141) within its bound, the emptied source volume goes, and every
// file reads back at the end.
TEST_F(MoveData, MovesBackAndForthEndEachTimeAndDeleteTheEmptiedVolume) {
  ASSERT_TRUE(Start()) << server_->output();
  const std::string vols = dir_.file("big");
  std::filesystem::create_directory(vols);
  ASSERT_TRUE(RegisterSqlAdmin() &&
              Type("define devclass bigclass devtype=file directory=" + vols + " maxcapacity=64M mountlimit=8",
                   "BQX2203I") &&
              Type("define stgpool bigone bigclass maxscratch=20 reclaim=100", "BQX2200I") &&
              Type("define stgpool bigtwo bigclass maxscratch=20 reclaim=100", "BQX2200I") && BindNode("bigone"))
      << server_->output();
  std::vector<Obj> objects;
  for (int i = 0; i < 24; ++i) objects.push_back({"/m" + std::to_string(i), static_cast<size_t>((2 << 20) + 1000 * i)});
  Store("/moved", objects, 7);
  const std::string pools[2] = {"BIGONE", "BIGTWO"};
  for (int move = 0; move < 8; ++move) {
    const std::vector<std::string> from = Volumes(pools[move % 2]);
    ASSERT_FALSE(from.empty()) << server_->output();
    for (const std::string& v : from) {
      SCOPED_TRACE("move " + std::to_string(move) + " of " + v);
      const std::string said = Move("move data " + v + " stgpool=" + pools[(move + 1) % 2]);
      ASSERT_NE(said.find("BQX1141I"), std::string::npos) << said << "\n" << server_->output();
    }
    for (const std::string& v : from)
      for (int waited = 0; waited < 600 && std::filesystem::exists(v); ++waited)
        server_->process()->waitForOutput(std::string(1, '\x01'), 100);
    for (const std::string& v : from) EXPECT_FALSE(std::filesystem::exists(v)) << v << "\n" << server_->output();
    EXPECT_TRUE(Volumes(pools[move % 2]).empty()) << server_->output();
  }
  ExpectReadBack("/moved", objects);
}

// A restartable restore pending for the node's file space keeps its data
// where it is: MOVE DATA names the file space once (1171, with the node,
// the file space, the volume and the file-space id), moves nothing of it
// and ends without emptying the volume; once the restore is gone the same
// command moves everything, and every file reads back.
TEST_F(MoveData, APendingRestartableRestoreKeepsItsFileSpacesData) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/two", kSmall, 30, kApart);
  const long bitfiles = Rows("FILEPOOL").first;
  ASSERT_GT(bitfiles, 0) << server_->output();
  const std::vector<std::string> volumes = Volumes("FILEPOOL");
  ASSERT_FALSE(volumes.empty());
  const std::string v = volumes[0];
  const size_t held = Content(v).size();
  ASSERT_GT(held, 0u) << Admin("query content " + v);
  ASSERT_EQ(Ask("pend-restore", "NODE1 " + std::to_string(fsId_), "restore-pended"), "0") << server_->output();

  const size_t from = server_->process()->out().size();
  const std::string said = Move("move data " + v + " stgpool=pool2");
  ASSERT_FALSE(said.empty()) << server_->output();
  EXPECT_TRUE(zoztest::ConsoleHas(said, "BQX1171W Files of node NODE1, file space /fs on volume " + v +
                                            " are not moved: a restartable restore of file space " +
                                            std::to_string(fsId_) + " is pending."))
      << said;
  EXPECT_EQ(zoztest::Occurrences(server_->process()->out().substr(from), "BQX1171W"), 1) << said;
  EXPECT_EQ(said.find("BQX1141I"), std::string::npos) << "the volume is not emptied: " << said;
  EXPECT_EQ(Content(v).size(), held);
  EXPECT_EQ(Rows("POOL2").first, 0);

  ASSERT_EQ(Ask("pend-restore", "NODE1 " + std::to_string(fsId_) + " clear", "restore-pended"), "0");
  EXPECT_NE(Move("move data " + v + " stgpool=pool2").find("BQX1141I"), std::string::npos) << server_->output();
  EXPECT_TRUE(Content(v).empty());
  EXPECT_GT(Rows("POOL2").first, 0);
  ExpectReadBack("/two", kSmall);
}

// The filters of QUERY CONTENT, from the front and from the back of the
// volume, and the CONTENTS view's rows of the same volume.
TEST_F(MoveData, QueryContentFiltersAndTheContentsView) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  const std::vector<Obj> ten = {{"/f01", 100}, {"/f02", 200}, {"/f03", 300}, {"/f04", 400}, {"/f05", 500},
                                {"/f06", 600}, {"/f07", 700}, {"/f08", 800}, {"/f09", 900}, {"/f10", 1000}};
  Store("/agg", ten, 5);
  Store("/big", {{"/m1", 1048575}}, 70, kApart);
  std::vector<std::string> vols = Volumes("FILEPOOL");
  ASSERT_FALSE(vols.empty());
  const std::string v = vols[0];
  std::vector<std::string> all = Content(v);
  ASSERT_GE(all.size(), ten.size()) << Admin("query content " + v);
  EXPECT_NE(all[0].find("NODE1|"), std::string::npos) << all[0];
  EXPECT_NE(all[0].find("/f01"), std::string::npos) << all[0];
  const struct {
    const char* arguments;
    size_t rows;
    const char* firstHas;
  } cases[] = {
      {" count=3", 3, "/f01"},
      {" count=-1", 1, ""},
      {" count=-", 1, ""},
      {" node=NODE1 filespace=/fs", all.size(), "/f01"},
      {" node=OTHER", 0, ""},
      {" filespace=/nofs", 0, ""},
      {" type=backup", all.size(), "Bkup"},
      {" type=archive", 0, ""},
      {" damaged=no", all.size(), ""},
      {" damaged=yes", 0, ""},
      {" copied=no", all.size(), ""},
      {" copied=yes", 0, ""},
      {" copied=yes copied=any", all.size(), ""},
      {" codetype=nonunicode", all.size(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::vector<std::string> rows = Content(v + c.arguments);
    EXPECT_EQ(rows.size(), c.rows);
    if (!rows.empty()) {
      EXPECT_NE(rows[0].find(c.firstHas), std::string::npos) << rows[0];
    }
  }
  // The last file listed from the back is the last one from the front.
  EXPECT_EQ(Content(v + " count=-1"), std::vector<std::string>{all.back()});
  // Three files of the aggregate of ten, detailed: their place in it.
  std::vector<std::string> detailed = Content(v + " count=3 format=detailed", 11);
  ASSERT_EQ(detailed.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(detailed[static_cast<size_t>(i)].find("|" + std::to_string(i + 1) + "/10|"), std::string::npos)
        << detailed[static_cast<size_t>(i)];
  // The view lists every file of the volume that QUERY CONTENT lists.
  std::vector<std::string> view =
      Lines(Values("select node_name, filespace_name, file_name, aggregated from contents where volume_name='" + v +
                   "'"));
  EXPECT_EQ(view.size(), all.size() * 4) << Values("select * from contents");
  EXPECT_EQ(Lines(Values("select count(*) from contents")).at(0),
            std::to_string([&] {
              size_t n = 0;
              for (const std::string& w : vols) n += Content(w).size();
              return n;
            }()));
}

// Commands that cannot run answer with their message and move nothing.
TEST_F(MoveData, CommandsRefuseWhatTheyCannotDo) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1);
  const std::string v = Volumes("FILEPOOL").at(0);
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  const std::string copyVol = Volumes("COPYPOOL").at(0);
  const struct {
    std::string command;
    const char* message;
  } cases[] = {
      {"move data", "BQX2022E"},
      {"move data " + v + " extra", "BQX2023E"},
      {"move data /no/such/volume", "BQX2401E"},
      {"move data " + v + " stgpool=copypool", "BQX2118E"},
      {"move data " + copyVol + " stgpool=filepool", "BQX2118E"},
      {"move data " + v + " stgpool=nopool", "BQX2380E"},
      {"move data " + v + " reconstruct=maybe", "BQX2020E"},
      {"move data " + v + " wait=yes", "BQX2043E"},
      {"query content", "BQX2022E"},
      {"query content " + v + " count=0", "BQX2020E"},
      {"query content " + v + " count=-0", "BQX2020E"},
      {"query content " + v + " nametype=unicode", "BQX2020E"},
      {"query content " + v + " codetype=unicode filespace=/fs", "BQX2020E"},
      {"query content " + copyVol + " copied=yes", "BQX2042E"},
      {"query content " + v + " node=OTHER", "BQX2034E"},
  };
  for (const auto& c : cases) EXPECT_TRUE(Type(c.command, c.message)) << c.command << "\n" << server_->output();
  // The confirmation asked of an administrative client moves nothing.
  zoztest::VerbClient client;
  ASSERT_TRUE(admintest::SignOnAsAdmin(client, server_->port(), "SQLADMIN", "SQLPW"));
  ASSERT_TRUE(client.Send(admintest::AdmCmdVerb("move data " + v, 1, 1)));
  admintest::CommandOutput asked = admintest::Collect(client);
  EXPECT_EQ(asked.rc, 1);
  EXPECT_NE(asked.Text().find("BQX2232W"), std::string::npos) << asked.Text();
  ASSERT_TRUE(client.Send(admintest::AdmCmdVerb("move data " + v + " stgpool=pool2", 1, 1)));
  asked = admintest::Collect(client);
  EXPECT_NE(asked.Text().find("BQX2233W"), std::string::npos) << asked.Text();
  EXPECT_EQ(Rows("POOL2").first, 0);
  EXPECT_EQ(Volumes("FILEPOOL").at(0), v);
  ExpectReadBack("/one", kSmall);
}

// Files deleted from an aggregate leave holes: MOVE DATA with RECONSTRUCT
// rebuilds the aggregate without them, and reclamation of a volume above
// the pool's RECLAIM empties it and deletes it. The remaining files read
// back byte for byte.
TEST_F(MoveData, ReconstructsAggregatesAndReclaimsAVolume) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  const std::vector<Obj> five = {{"/p1", 30000}, {"/p2", 40000}, {"/p3", 50000}, {"/p4", 60000}, {"/p5", 70000}};
  Store("/agg", five, 9);
  std::map<std::string, uint64_t> ids;
  {
    auto node = Node();
    ids = Ids(*node, "/agg");
    node->SignOff();
  }
  ASSERT_EQ(ids.size(), five.size());
  for (const char* gone : {"/p2", "/p4"}) {
    const uint64_t id = ids[gone];
    ASSERT_TRUE(Type("delete object " + std::to_string(id >> 32) + " " + std::to_string(id & 0xffffffffu),
                     "VEK:"))
        << server_->output();
  }
  const std::vector<Obj> kept = {five[0], five[2], five[4]};
  const std::string v = Volumes("FILEPOOL").at(0);
  // The stored size of a detailed row (its ninth value).
  auto stored = [](const std::string& row) {
    size_t at = 0;
    for (int i = 0; i < 8 && at != std::string::npos; ++i) at = row.find('|', at) + 1;
    return std::atol(row.c_str() + at);
  };
  std::vector<std::string> holes = Content(v + " format=detailed", 11);
  ASSERT_EQ(holes.size(), 3u) << Admin("query content " + v);
  EXPECT_NE(holes[0].find("|1/3|"), std::string::npos) << holes[0];
  const long before = stored(holes[0]);
  EXPECT_GT(before, 250000) << holes[0];

  ASSERT_FALSE(Run("move data " + v + " reconstruct=yes", "BQX1141I").empty()) << server_->output();
  const std::string w = Volumes("FILEPOOL").at(0);
  ASSERT_NE(w, v);
  std::vector<std::string> rebuilt = Content(w + " format=detailed", 11);
  ASSERT_EQ(rebuilt.size(), 3u) << Admin("query content " + w);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(rebuilt[static_cast<size_t>(i)].find("|" + std::to_string(i + 1) + "/3|"), std::string::npos)
        << rebuilt[static_cast<size_t>(i)];
    // The rebuilt aggregate holds the live files only.
    EXPECT_LT(stored(rebuilt[static_cast<size_t>(i)]), before - 90000) << rebuilt[static_cast<size_t>(i)];
  }
  ExpectReadBack("/agg", kept);

  // A second aggregate whose files are all deleted but one leaves its
  // volume mostly reclaimable.
  const std::vector<Obj> more = {{"/q1", 200000}, {"/q2", 200000}, {"/q3", 10000}};
  Store("/rcl", more, 40);
  {
    auto node = Node();
    ids = Ids(*node, "/rcl");
    node->SignOff();
  }
  for (const char* gone : {"/q1", "/q2"}) {
    const uint64_t id = ids[gone];
    ASSERT_TRUE(Type("delete object " + std::to_string(id >> 32) + " " + std::to_string(id & 0xffffffffu),
                     "VEK:"))
        << server_->output();
  }
  const size_t volumes = Volumes("FILEPOOL").size();
  size_t from = server_->process()->out().size();
  // The update asks for a reclamation itself; the pass asked for here
  // starts one if the update's has not begun yet.
  ASSERT_TRUE(Type("update stgpool filepool reclaim=20", "BQX2202I")) << server_->output();
  ASSERT_EQ(Ask("reclaim", "1", "reclaimed"), "0");
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1041I", 120000, from)) << server_->output();
  EXPECT_NE(server_->output().find("BQX1040I", from), std::string::npos) << server_->output();
  EXPECT_LT(Volumes("FILEPOOL").size(), volumes + 1) << server_->output();
  ExpectReadBack("/agg", kept);
  ExpectReadBack("/rcl", {more[2]});
  EXPECT_EQ(Rows("FILEPOOL").second, 0);
}

// CANCEL PROCESS ends a move at a batch boundary: the batch in progress
// rolls back whole, the volume keeps the rest, and the same move run again
// finishes; a kill -9 between a batch's copy and its commit leaves the
// files where they were, and after the restart a rerun moves them with no
// bitfile left with two primary copies.
TEST_F(MoveData, ACancelledOrKilledMoveLeavesARerunToFinish) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1, kApart);
  const long bitfiles = Rows("FILEPOOL").first;
  const std::string v = Volumes("FILEPOOL").at(0);

  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("hold-at", "5", "held"), "5");
  std::remove((server_->dir() + "/holding").c_str());
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(server_->process()->writeInput("move data " + v + " stgpool=pool2\n"));
  const int number = zoztest::StartedProcess(*server_->process(), "BQX1140I", from);
  ASSERT_GT(number, 0) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  ASSERT_TRUE(Type("cancel process " + std::to_string(number), "VEK:")) << server_->output();
  std::remove((server_->dir() + "/hold").c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1143W", 120000)) << server_->output();
  // The first batch of three committed; the second was rolled back.
  EXPECT_EQ(Rows("POOL2"), std::make_pair(3L, 0L));
  EXPECT_EQ(Rows("FILEPOOL").first, bitfiles - 3);

  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("hold-at", "2", "held"), "2");
  std::remove((server_->dir() + "/holding").c_str());
  ASSERT_FALSE(Run("move data " + v + " stgpool=pool2", "BQX1140I").empty()) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  std::remove((dir_.path() + "/hold").c_str());

  ASSERT_TRUE(Start()) << server_->output();
  EXPECT_EQ(Rows("POOL2"), std::make_pair(3L, 0L));
  ASSERT_FALSE(Run("move data " + v + " stgpool=pool2", "BQX1141I").empty()) << server_->output();
  EXPECT_EQ(Rows("FILEPOOL").first, 0);
  EXPECT_EQ(Rows("POOL2"), std::make_pair(bitfiles, 0L));
  ExpectReadBack("/one", kSmall);
}

// A node's read that waits for the volume a move is reading loses its
// data to the move: the segment it was to read is gone when the volume
// comes free. The node is answered 14 and the server says why with 566, on
// its console and in its activity log; the file reads back from where the
// move put it.
TEST_F(MoveData, AReadWhoseDataAMoveTookAwayMeanwhileIsReportedWith566) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1, kApart);
  const std::string v = Volumes("FILEPOOL").at(0);
  auto reader = Node();
  const std::map<std::string, uint64_t> ids = Ids(*reader, "/one");
  ASSERT_EQ(ids.count("/s2"), 1u);

  // The move holds after its first copy, the volume its input.
  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("hold-at", "1", "held"), "1");
  std::remove((server_->dir() + "/holding").c_str());
  const size_t from = server_->process()->out().size();
  ASSERT_TRUE(server_->process()->writeInput("move data " + v + " stgpool=pool2\n"));
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();

  std::atomic<int> status{-1};
  std::thread read([&] {
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got =
        reader->Retrieve(zoztest::ObjRtrvVerb(11, {{ids.at("/s2"), 0, 0}}, false), &end, 300000);
    status = got.empty() ? -2 : got[0].status;
  });
  // The read waits for the volume (its session in media wait) before the
  // move goes on.
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting && status == -1; ++i) {
    waiting = Admin("query session").find("MediaW") != std::string::npos;
    if (!waiting) server_->process()->waitForOutput(std::string(1, '\x01'), 100);
  }
  std::remove((server_->dir() + "/hold").c_str());
  read.join();
  ASSERT_TRUE(waiting) << "status " << status << "\n" << server_->output();
  EXPECT_EQ(status, 14) << server_->output();
  const std::string said = "for node NODE1 (Linux86) - the data could not be read: it was moved or deleted while "
                           "it was being read.";
  EXPECT_TRUE(ConsoleHas(from, "BQX0566E Session ", 120000)) << Console(from);
  EXPECT_TRUE(ConsoleHas(from, said, 120000)) << Console(from);
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1141I", 120000, from)) << server_->output();
  std::string logged;
  for (int i = 0; i < 1200 && logged.find("moved or deleted") == std::string::npos; ++i) {
    logged = Values("select message from actlog where msgno=566");
    if (logged.find("moved or deleted") == std::string::npos)
      server_->process()->waitForOutput(std::string(1, '\x01'), 100);
  }
  EXPECT_TRUE(zoztest::ConsoleHas(logged, said)) << logged;
  reader->SignOff();
  EXPECT_TRUE(reader->WaitClosed());
  ExpectReadBack("/one", kSmall);
}

// GENERATE VOLUMELIST over the object range of SET OBJECTRANGE: the
// volumes that hold its objects, as a list on the console or as one
// command per volume in a command file.
TEST_F(MoveData, GenerateVolumeListNamesTheVolumesOfTheObjectRange) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kFirst, 1);
  const std::vector<std::string> vols = Volumes("FILEPOOL");
  ASSERT_GE(vols.size(), 2u);
  EXPECT_TRUE(Type("generate volumelist", "No object range set by SET OBJECTRANGE")) << server_->output();
  ASSERT_TRUE(Type("set objectrange", "SET OBJECTRANGE completed SUCCESSFULLY")) << server_->output();

  std::string list = Run("generate volumelist", "BQX0611I");
  ASSERT_FALSE(list.empty()) << server_->output();
  EXPECT_NE(list.find("The matching volumes are:"), std::string::npos) << list;
  for (const std::string& v : vols) EXPECT_TRUE(zoztest::ConsoleHas(list, v)) << v << "\n" << list;
  std::string one = Run("generate volumelist " + vols[1], "BQX0611I");
  EXPECT_TRUE(zoztest::ConsoleHas(one, vols[1])) << one;
  EXPECT_EQ(one.find(vols[0] + " "), std::string::npos) << one;
  EXPECT_NE(Run("generate volumelist pooltype=copy", "BQX0611I").find("No matching volume found"), std::string::npos);

  const std::string file = dir_.file("checkout.cmds");
  std::string written = Run("generate volumelist format=cmd cmd=\"checkout libvolume lib &VOL &LOC\" cmdfilename=" +
                                file,
                            "BQX0611I");
  EXPECT_NE(written.find("BQX6763I"), std::string::npos) << written;
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), vols.size()) << written;
  for (size_t i = 0; i < vols.size(); ++i) EXPECT_EQ(lines[i], "checkout libvolume lib " + vols[i] + " &LOC");

  const struct {
    const char* command;
    const char* answer;
  } refused[] = {
      {"generate volumelist format=cmd", "BQX6766E"},
      {"generate volumelist format=cmd cmd=x", "No command file name is specified"},
      {"generate volumelist pooltype=maybe", "BQX2020E"},
      {"generate volumelist a b", "BQX2023E"},
  };
  for (const auto& c : refused) EXPECT_TRUE(Type(c.command, c.answer)) << c.command << "\n" << server_->output();
}

// MOVE NODEDATA of one node of two: only that node's files leave the
// pool's volumes; the other node's stay, and both read back byte for byte.
TEST_F(MoveData, MoveNodeDataMovesOnlyTheChosenNode) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_TRUE(Type("register node NODE2 nodepw", "BQX2060I")) << server_->output();
  int fs2 = -1, mc = 0, cg = 0;
  {
    std::istringstream in(Ask("seed-fs", "NODE2", "fs-seeded"));
    ASSERT_TRUE(static_cast<bool>(in >> fs2 >> mc >> cg));
  }
  Store("/one", kSmall, 1, kApart);
  const long first = Rows("FILEPOOL").first;
  const int own = fsId_;
  fsId_ = fs2;
  Store("/two", kFirst, 50, false, "NODE2");
  const long both = Rows("FILEPOOL").first;
  ASSERT_GT(both, first);

  const struct {
    const char* command;
    const char* answer;
  } refused[] = {
      {"move nodedata", "BQX2022E"},
      {"move nodedata NODE2", "BQX2020E"},
      {"move nodedata NOSUCH fromstgpool=filepool", "BQX2146E"},
      {"move nodedata NODE2 fromstgpool=nopool", "BQX2380E"},
      {"move nodedata NODE2 fromstgpool=filepool tostgpool=copypool", "BQX2118E"},
  };
  for (const auto& c : refused) EXPECT_TRUE(Type(c.command, c.answer)) << c.command << "\n" << server_->output();

  std::string moved = Run("move nodedata NODE2 fromstgpool=filepool tostgpool=pool2", "BQX1290I");
  ASSERT_FALSE(moved.empty()) << server_->output();
  EXPECT_NE(moved.find("BQX1284I"), std::string::npos) << moved;
  EXPECT_EQ(Rows("FILEPOOL"), std::make_pair(first, 0L));
  EXPECT_EQ(Rows("POOL2"), std::make_pair(both - first, 0L));
  for (const std::string& v : Volumes("POOL2"))
    for (const std::string& row : Content(v)) EXPECT_EQ(row.rfind("NODE2|", 0), 0u) << row;
  for (const std::string& v : Volumes("FILEPOOL"))
    for (const std::string& row : Content(v)) EXPECT_EQ(row.rfind("NODE1|", 0), 0u) << row;
  ExpectReadBack("/two", kFirst, "NODE2");
  fsId_ = own;
  ExpectReadBack("/one", kSmall);
}

// Offsite copy-pool volumes are never read: their files are copied again
// into the copy pool from the primary copies and the offsite copies go.
// The tests take the offsite volumes' files away, so a read of one fails.
class OffsiteMove : public MoveData {
 protected:
  // The file of a FILE volume (its name is the path with the file name in
  // upper case).
  static std::string FileOf(const std::string& volume) {
    std::filesystem::path p(volume);
    std::string name = p.filename().string();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return (p.parent_path() / name).string();
  }
  // Every copy-pool volume offsite, its file taken away.
  std::vector<std::string> SendCopiesOffsite() {
    std::vector<std::string> vols = Volumes("COPYPOOL");
    EXPECT_TRUE(Type("update volume * access=offsite wherestgpool=copypool", "BQX2207I")) << server_->output();
    for (const std::string& v : vols) {
      std::error_code ec;
      std::filesystem::rename(FileOf(v), FileOf(v) + ".away", ec);
      EXPECT_FALSE(ec) << v << ": " << ec.message();
    }
    return vols;
  }
  std::vector<std::string> WithContent(const std::string& pool, const std::vector<std::string>& except) {
    std::vector<std::string> out;
    for (const std::string& v : Volumes(pool))
      if (std::find(except.begin(), except.end(), v) == except.end() && !Content(v).empty()) out.push_back(v);
    return out;
  }
  // The primary volumes destroyed and restored from the copy pool; every
  // file then reads back byte for byte.
  void RestoreFromCopies(const std::string& pool, const std::vector<std::pair<std::string, std::vector<Obj>>>& all) {
    ASSERT_TRUE(Type("update volume * access=destroyed wherestgpool=" + pool, "BQX2207I")) << server_->output();
    std::string restored = Run("restore stgpool " + pool + " wait=yes", "BQX1238I");
    ASSERT_FALSE(restored.empty()) << server_->output();
    EXPECT_EQ(restored.find("BQX1256W"), std::string::npos) << restored;
    for (const auto& [hl, objects] : all) ExpectReadBack(hl, objects);
  }
};

// MOVE DATA of an offsite volume and reclamation of the copy pool's
// offsite volumes: the files come back on new copy-pool volumes from the
// FILE primary pool, the offsite volumes are left empty, and the copies
// that took their place restore every file.
TEST_F(OffsiteMove, MoveDataAndReclamationOfOffsiteVolumesReadTheOnsiteCopies) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kFirst, 1);
  Store("/two", kSmall, 30, kApart);
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  const long copies = Rows("COPYPOOL").first;
  ASSERT_EQ(copies, Rows("FILEPOOL").first);
  const std::vector<std::string> offsite = SendCopiesOffsite();
  ASSERT_GE(offsite.size(), 2u) << server_->output();

  std::string moved = Run("move data " + offsite[0], "BQX1141I");
  ASSERT_FALSE(moved.empty()) << server_->output();
  EXPECT_NE(moved.find("BQX1140I"), std::string::npos) << moved;
  EXPECT_TRUE(Content(offsite[0]).empty()) << Admin("query content " + offsite[0]);
  EXPECT_EQ(Rows("COPYPOOL").first, copies);
  const std::vector<std::string> fresh = WithContent("COPYPOOL", offsite);
  EXPECT_FALSE(fresh.empty()) << server_->output();
  for (const std::string& v : fresh) EXPECT_TRUE(std::filesystem::exists(FileOf(v))) << v;

  // Deleted files leave reclaimable space on the other offsite volumes;
  // RECLAIM is lowered by UPDATE STGPOOL and the copy pool's reclamation
  // empties them the same way.
  {
    auto node = Node();
    std::map<std::string, uint64_t> ids = Ids(*node, "/two");
    node->SignOff();
    for (const char* gone : {"/s2", "/s4", "/s6"}) {
      const uint64_t id = ids[gone];
      ASSERT_TRUE(Type("delete object " + std::to_string(id >> 32) + " " + std::to_string(id & 0xffffffffu), "VEK:"))
          << server_->output();
    }
  }
  ASSERT_TRUE(Type("update stgpool filepool reclaim=100", "BQX2202I")) << server_->output();
  // The update asks for a reclamation itself, which may start before the
  // update's answer is out: the reclamation's messages are looked for from
  // before the command.
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("update stgpool copypool reclaim=1", "BQX2202I")) << server_->output();
  // A pass that runs before the update's commit has reached the pool's
  // descriptor starts no reclamation of it: another pass follows.
  for (int pass = 0; pass < 60 && !server_->process()->waitForOutput("BQX1040I", pass == 0 ? 0 : 2000, from);
       ++pass)
    ASSERT_EQ(Ask("reclaim", "1", "reclaimed"), "0");
  // The reclamation is over when the volumes are empty and its process
  // has ended: QUERY CONTENT shows a batch's changes before they commit.
  // RECLAIM then goes up again, so that no later pass reclaims a copy-pool
  // volume (the onsite ones hold deleted files' space too) while the restore
  // below reads its copies.
  auto reclaiming = [&] {
    std::string processes = Admin("query process");
    std::transform(processes.begin(), processes.end(), processes.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return processes.find("space reclamation") != std::string::npos;
  };
  std::vector<std::string> left = offsite;
  bool running = true;
  for (int i = 0; i < 600 && (running || !left.empty()); ++i) {
    if (i > 0) server_->process()->waitForOutput(std::string(1, '\x01'), 200);
    running = reclaiming();
    left.clear();
    for (size_t k = 1; k < offsite.size(); ++k)
      if (!Content(offsite[k]).empty()) left.push_back(offsite[k]);
  }
  ASSERT_TRUE(Type("update stgpool copypool reclaim=100", "BQX2202I")) << server_->output();
  for (int i = 0; i < 600 && (running = reclaiming()); ++i)
    server_->process()->waitForOutput(std::string(1, '\x01'), 200);
  EXPECT_FALSE(running) << Admin("query process") << server_->output();
  EXPECT_TRUE(left.empty()) << left.size() << " offsite volumes keep files\n" << server_->output();
  EXPECT_NE(server_->output().find("BQX1040I", from), std::string::npos) << server_->output();
  EXPECT_EQ(Rows("COPYPOOL").first, copies - 3);
  for (const std::string& v : offsite) EXPECT_FALSE(std::filesystem::exists(FileOf(v))) << v;

  const std::vector<Obj> kept = {kSmall[0], kSmall[2], kSmall[4], kSmall[6]};
  RestoreFromCopies("filepool", {{"/one", kFirst}, {"/two", kept}});
}

// CANCEL PROCESS, and a kill -9 between a batch's copy and its commit,
// during the move of an offsite volume leave the batch's files where they
// were; the same move run again (after the restart) finishes with every
// file once in the copy pool.
TEST_F(OffsiteMove, ACancelledOrKilledOffsiteMoveLeavesARerunToFinish) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/two", kSmall, 30, kApart);
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  const long copies = Rows("COPYPOOL").first;
  const std::vector<std::string> offsite = SendCopiesOffsite();
  ASSERT_EQ(offsite.size(), 1u);

  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("hold-at", "5", "held"), "5");
  std::remove((server_->dir() + "/holding").c_str());
  const size_t from = server_->process()->out().size();
  ASSERT_FALSE(Run("move data " + offsite[0], "BQX1140I").empty()) << server_->output();
  // The process number once the message's text is out, not merely its number.
  const int process = zoztest::StartedProcess(*server_->process(), "BQX1140I", from);
  ASSERT_GT(process, 0) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  ASSERT_TRUE(Type("cancel process " + std::to_string(process), "VEK:"));
  std::remove((server_->dir() + "/hold").c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1143W", 120000)) << server_->output();
  EXPECT_EQ(Content(offsite[0]).size(), kSmall.size() - 3) << Admin("query content " + offsite[0]);
  EXPECT_EQ(Rows("COPYPOOL").first, copies);

  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("hold-at", "4", "held"), "4");
  std::remove((server_->dir() + "/holding").c_str());
  ASSERT_FALSE(Run("move data " + offsite[0], "BQX1140I").empty()) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  std::remove((dir_.path() + "/hold").c_str());

  ASSERT_TRUE(Start()) << server_->output();
  EXPECT_EQ(Rows("COPYPOOL").first, copies);
  // The rerun's first batch committed, the second did not.
  EXPECT_EQ(Content(offsite[0]).size(), kSmall.size() - 6) << Admin("query content " + offsite[0]);
  ASSERT_FALSE(Run("move data " + offsite[0], "BQX1141I").empty()) << server_->output();
  EXPECT_TRUE(Content(offsite[0]).empty());
  EXPECT_EQ(Rows("COPYPOOL").first, copies);
  EXPECT_EQ(Rows("FILEPOOL").second, 0);
  RestoreFromCopies("filepool", {{"/two", kSmall}});
}

// With a DISK pool in front, the offsite copies of the disk pool's files
// are written again from disk, in batches of MOVEBATCHSIZE, and restore
// the disk volume's files once it is destroyed.
TEST_F(OffsiteMove, OffsiteCopiesOfDiskFilesAreWrittenAgainFromDisk) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  const std::string disk = dir_.file("disk1.dsm");
  ASSERT_TRUE(Type("define stgpool diskpool disk nextstgpool=filepool highmig=100 lowmig=90", "BQX2200I"));
  // A defined volume is varied online on a thread of its own after its
  // definition commits; until then a backup goes to the next pool.
  const size_t first = server_->process()->out().size();
  ASSERT_TRUE(Type("define volume diskpool " + disk + " formatsize=4", "BQX2206I")) << server_->output();
  ASSERT_TRUE(ConsoleHas(first, disk + " varied online", 120000)) << server_->output();
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=diskpool",
                   "BQX1532I"));
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I"));
  Store("/two", kSmall, 30, kApart);
  Store("/agg", {{"/a1", 3000}, {"/a2", 4000}, {"/a3", 5000}}, 60);
  ASSERT_FALSE(Run("backup stgpool diskpool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  const long copies = Rows("COPYPOOL").first;
  ASSERT_EQ(copies, static_cast<long>(kSmall.size()) + 1)
      << Admin("query occupancy") << Admin("query volume") << server_->output();
  const std::vector<std::string> offsite = SendCopiesOffsite();
  ASSERT_FALSE(offsite.empty());

  for (const std::string& v : offsite) {
    if (Content(v).empty()) continue;
    SCOPED_TRACE(v);
    ASSERT_FALSE(Run("move data " + v, "BQX1141I").empty()) << server_->output();
    EXPECT_TRUE(Content(v).empty()) << Admin("query content " + v);
  }
  EXPECT_EQ(Rows("COPYPOOL").first, copies);
  EXPECT_FALSE(WithContent("COPYPOOL", offsite).empty());

  // The disk volume destroyed: its files are written again into a second
  // volume of the pool from the new copies.
  const size_t defined = server_->process()->out().size();
  ASSERT_TRUE(Type("define volume diskpool " + dir_.file("disk2.dsm") + " formatsize=4", "BQX2206I"));
  ASSERT_TRUE(ConsoleHas(defined, dir_.file("disk2.dsm") + " varied online", 120000)) << server_->output();
  ASSERT_TRUE(Type("vary offline " + disk, "BQX1307I")) << server_->output();
  ASSERT_TRUE(Type("update volume " + disk + " access=destroyed", "BQX2207I")) << server_->output();
  std::string restored = Run("restore volume " + disk + " wait=yes", "BQX1240I");
  ASSERT_FALSE(restored.empty()) << server_->output();
  EXPECT_EQ(restored.find("BQX1256W"), std::string::npos) << restored;
  ExpectReadBack("/two", kSmall);
  ExpectReadBack("/agg", {{"/a1", 3000}, {"/a2", 4000}, {"/a3", 5000}});
}

// Data enters a pool with CRCDATA=YES by every path that writes it there:
// migration, MOVE DATA, MOVE NODEDATA, reclamation (an aggregate with
// deleted files rebuilt), storage-pool backup and restore, each from a
// pool that keeps no CRCs. Every data frame written on the target's volumes
// carries its CRC, everything reads back, and bytes changed inside a frame
// on the target volume are found by AUDIT VOLUME there (2515), and never
// come back from a restore as good data.
class CrcPaths : public MoveData {
 protected:
  static std::string Upper(std::string name) {
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return name;
  }
  // A FILE pool of its own (RECLAIM off until a row wants it).
  bool Pool(const std::string& name, const std::string& extra = "") {
    return Type("define stgpool " + name + " fileclass maxscratch=20 reclaim=100 " + extra, "BQX2200I");
  }
  bool Destination(const std::string& pool) {
    return Type("update copygroup standard standard standard standard type=backup destination=" + pool,
                "BQX1532I") &&
           Type("activate policyset standard standard", "BQX1519I");
  }
  // The file of a FILE volume (the file name may be in lower case).
  static std::string FileOf(const std::string& volume) {
    if (std::filesystem::exists(volume)) return volume;
    std::filesystem::path p(volume);
    std::string name = p.filename().string();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return (p.parent_path() / name).string();
  }
  static zoztest::Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return zoztest::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The frame headers on a volume: 32 bytes each, in the writer's (this
  // machine's) byte order, found by their magic and followed frame by frame.
  struct Frame {
    size_t at;
    uint16_t version;
    uint32_t length;
  };
  static std::vector<Frame> FramesOf(const zoztest::Bytes& b) {
    constexpr uint32_t kMagic = 0x53454652;
    std::vector<Frame> out;
    auto u16 = [&](size_t i) { return static_cast<uint16_t>(b[i] | b[i + 1] << 8); };
    auto u32 = [&](size_t i) { return static_cast<uint32_t>(u16(i) | static_cast<uint32_t>(u16(i + 2)) << 16); };
    size_t i = 0;
    while (i + 32 <= b.size()) {
      const uint16_t version = u16(i + 4);
      if (u32(i) != kMagic || u16(i + 6) != 32 || (version != 2 && version != 3)) {
        ++i;
        continue;
      }
      const uint32_t length = u32(i + 12);
      out.push_back({i, version, length});
      i += 32 + (i + 32 + length <= b.size() ? length : 0);
    }
    return out;
  }
  // Every object under `hl` that comes back with success comes back whole.
  void NoWrongBytes(const std::string& hl, const std::vector<Obj>& objects) {
    auto node = Node();
    zoztest::EndTxnAnswer end;
    std::map<std::string, uint64_t> ids = Ids(*node, hl);
    for (const Obj& o : objects) {
      std::vector<zoztest::RetrievedObject> got =
          node->Retrieve(zoztest::ObjRtrvVerb(11, {{ids[o.ll], 0, 0}}, false), &end, 300000);
      for (const zoztest::RetrievedObject& r : got)
        EXPECT_FALSE(r.status == 0 && r.data != sent_[hl + o.ll]) << hl + o.ll << ": wrong bytes with success";
    }
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  std::vector<std::string> Without(const std::vector<std::string>& all, const std::vector<std::string>& gone) {
    std::vector<std::string> out;
    for (const std::string& v : all)
      if (std::find(gone.begin(), gone.end(), v) == gone.end()) out.push_back(v);
    return out;
  }
};

TEST_F(CrcPaths, DataEnteringACrcPoolByEachPathIsCheckedThere) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineFileClass(dir_.file("vols"))) << server_->output();
  ASSERT_TRUE(Pool("firstpool")) << server_->output();
  ASSERT_TRUE(BindNode("firstpool")) << server_->output();
  const std::vector<Obj> three = {{"/x1", 20000}, {"/x2", 90000}, {"/x3", 45000}};
  // Reclamation's: deleted, the outer two leave half of a volume's capacity
  // reclaimable.
  const std::vector<Obj> holes = {{"/x1", 300000}, {"/x2", 90000}, {"/x3", 250000}};
  struct Row {
    const char* path;
    const char* hl;
    const char* source;       // the pool the node backs up into (no CRCs)
    const char* target;       // the pool with CRCDATA=YES the data enters
    std::function<void()> run;
  };
  std::vector<std::string> before;  // the target's volumes before the path ran
  const std::vector<Row> rows = {
      {"migration", "/mig", "srcmig", "crcmig",
       [&] {
         ASSERT_TRUE(Type("update stgpool srcmig nextstgpool=crcmig highmig=0 lowmig=0", "BQX2202I"));
         for (int i = 0; i < 1200 && Rows("SRCMIG").first != 0; ++i)
           server_->process()->waitForOutput(std::string(1, '\x01'), 100);
         ASSERT_EQ(Rows("SRCMIG").first, 0) << server_->output();
         ASSERT_TRUE(Type("update stgpool srcmig highmig=100", "BQX2202I"));
       }},
      {"MOVE DATA", "/mvd", "srcmvd", "crcmvd",
       [&] {
         for (const std::string& v : Volumes("SRCMVD"))
           ASSERT_NE(Move("move data " + v + " stgpool=crcmvd").find("BQX1141I"), std::string::npos)
               << server_->output();
       }},
      {"MOVE NODEDATA", "/mvn", "srcmvn", "crcmvn",
       [&] {
         ASSERT_FALSE(Run("move nodedata NODE1 fromstgpool=srcmvn tostgpool=crcmvn", "BQX1290I").empty())
             << server_->output();
       }},
      {"reclamation", "/rcl", "crcrcl", "crcrcl",
       [&] {
         // Two of the aggregate's three files deleted: the rest is rebuilt
         // into a new aggregate on another volume of the pool, which now
         // keeps CRCs.
         std::map<std::string, uint64_t> ids = Ids("/rcl");
         for (const char* gone : {"/x1", "/x3"}) {
           const uint64_t id = ids[gone];
           ASSERT_TRUE(Type("delete object " + std::to_string(id >> 32) + " " + std::to_string(id & 0xffffffffu),
                            "VEK:"));
         }
         ASSERT_TRUE(Type("update stgpool crcrcl crcdata=yes", "BQX2202I"));
         size_t from = server_->process()->out().size();
         ASSERT_TRUE(Type("update stgpool crcrcl reclaim=20", "BQX2202I"));
         ASSERT_EQ(Ask("reclaim", "1", "reclaimed"), "0");
         ASSERT_TRUE(server_->process()->waitForOutput("BQX1041I", 120000, from)) << server_->output();
         ASSERT_TRUE(Type("update stgpool crcrcl reclaim=100", "BQX2202I"));
       }},
      {"BACKUP STGPOOL", "/bkp", "srcbkp", "crcbkp",
       [&] { ASSERT_FALSE(Run("backup stgpool srcbkp crcbkp wait=yes", "BQX1214I").empty()) << server_->output(); }},
      {"RESTORE STGPOOL", "/rst", "crcrst", "crcrst",
       [&] {
         ASSERT_TRUE(Pool("copyrst", "pooltype=copy"));
         ASSERT_FALSE(Run("backup stgpool crcrst copyrst wait=yes", "BQX1214I").empty()) << server_->output();
         ASSERT_TRUE(Type("update stgpool crcrst crcdata=yes", "BQX2202I"));
         ASSERT_TRUE(Type("update volume * access=destroyed wherestgpool=crcrst", "BQX2207I"));
         std::string restored = Run("restore stgpool crcrst wait=yes", "BQX1238I");
         ASSERT_FALSE(restored.empty()) << server_->output();
         EXPECT_EQ(restored.find("BQX1256W"), std::string::npos) << restored;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(Pool(row.source)) << server_->output();
    if (std::string(row.target) != row.source) {
      const bool copy = std::string(row.path) == "BACKUP STGPOOL";
      ASSERT_TRUE(Pool(row.target, copy ? "pooltype=copy crcdata=yes" : "crcdata=yes")) << server_->output();
    }
    ASSERT_TRUE(Destination(row.source)) << server_->output();
    const bool reclaim = std::string(row.path) == "reclamation";
    Store(row.hl, reclaim ? holes : three, 7);
    before = Volumes(Upper(row.target));
    if (std::string(row.target) != row.source) {
      ASSERT_TRUE(before.empty());
    }
    row.run();
    if (HasFatalFailure()) return;
    const std::vector<std::string> written = Without(Volumes(Upper(row.target)), before);
    ASSERT_FALSE(written.empty()) << server_->output();
    const std::vector<Obj> live = reclaim ? std::vector<Obj>{holes[1]} : three;
    ExpectReadBack(row.hl, live);

    // Every data frame written on the target carries its CRC; 64 bytes in
    // the middle of one of them changed.
    std::string damaged;
    for (const std::string& v : written) {
      const std::string file = FileOf(v);
      zoztest::Bytes bytes = Read(file);
      int data = 0;
      for (const Frame& f : FramesOf(bytes)) {
        if (f.length == 0) continue;
        ++data;
        EXPECT_EQ(f.version, 3) << v << " frame at " << f.at << " of " << f.length << " bytes";
        if (damaged.empty() && f.length >= 256) {
          for (size_t i = 0; i < 64; ++i) bytes[f.at + 32 + f.length / 2 + i] ^= 0x5A;
          std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
          out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
          ASSERT_TRUE(out.good()) << file;
          damaged = v;
        }
      }
      EXPECT_GT(data, 0) << v;
    }
    ASSERT_FALSE(damaged.empty()) << server_->output();
    const size_t from = server_->process()->out().size();
    std::string audit = RunUntil("audit volume " + damaged, "BQX2517I", 200);
    ASSERT_FALSE(audit.empty()) << server_->output().substr(from);
    ASSERT_TRUE(ConsoleHas(from, "damaged or unreadable")) << Console(from);
    EXPECT_NE(Console(from).find("BQX2515W"), std::string::npos) << Console(from);
    EXPECT_EQ(Console(from).find(", 0 damaged or unreadable"), std::string::npos) << Console(from);
    NoWrongBytes(row.hl, live);
  }
}

}  // namespace

