// The audits of the disk and sequential stores' bitfile tables over what a
// real server stored: a node backs up into a FILE pool and into a DISK
// pool; AUDIT DB on the running server and the stand-alone AUDITDB after it
// halted find nothing. Rows broken in the server's own process are then
// reported by AUDITDB without FIX and changed by nothing, repaired with
// FIX=YES, found clean by the next run, and the node's files read back byte
// for byte from the server started again. A catalogue of data stored in
// both stores and a copy pool audits clean in every one of these ways, and
// one row made wrong in it is the one finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "table/tb_row.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/node_files.h"

namespace {

using af::Get64;
using af::I64;
using Row = tb::CopiedRow;

// The first row of `table` in the transaction, into `row`: false when the
// table is empty.
bool FirstRow(tmTxnDesc* t, const char* table, int columns, Row* row) {
  TableHandle* h = nullptr;
  if (tbOpen(t, table, &h) != 0 || tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) return false;
  std::vector<ColumnVector> c(static_cast<size_t>(columns));
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetchNext(h, c.data(), buffer, sizeof buffer) != 0) return false;
  *row = Row(columns);
  row->Take(c.data());
  tbCloseScan(t, h);
  return true;
}

bool Replace(tmTxnDesc* t, const char* table, Row before, Row after) {
  TableHandle* h = nullptr;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  return tbOpen(t, table, &h) == 0 && tbDelete(h, before.Cols(), buffer, sizeof buffer) == 0 &&
         tbInsert(h, after.Cols()) == 0;
}

// The first sequential bitfile's recorded size one byte off, in `t`: "ok"
// or what could not be done.
std::string SizeOneByteOff(tmTxnDesc* t) {
  Row r;
  if (!FirstRow(t, kAfBitfiles, 9, &r)) return "no-sequential-bitfile";
  Row changed = r;
  changed.Set(6, I64(Get64(r.cols[6]) + 1));
  return Replace(t, kAfBitfiles, r, changed) ? "ok" : "AF.Bitfiles-not-changed";
}

// In the server's process: one fault of each kind the audits repair. The
// answer file "rows-broken" says "ok" or what could not be done.
void BreakRows() {
  std::remove("break-rows");
  std::string outcome = "ok";
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    zoztest::TellFile("rows-broken", "no-transaction\n");
    return;
  }
  Row r;
  outcome = SizeOneByteOff(t);
  // A disk bitfile without its migratable row.
  TableHandle* h = nullptr;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (FirstRow(t, kDfMigrBitfiles, 5, &r)) {
    if (tbOpen(t, kDfMigrBitfiles, &h) != 0 || tbDelete(h, r.Cols(), buffer, sizeof buffer) != 0)
      outcome = "DF.MigrBitfiles-not-changed";
  } else {
    outcome = "no-disk-bitfile";
  }
  // A disk cluster whose file count is one too high.
  if (FirstRow(t, kDfClusters, 7, &r)) {
    Row changed = r;
    changed.SetInt(4, r.Int(4) + 1);
    if (!Replace(t, kDfClusters, r, changed)) outcome = "DF.Clusters-not-changed";
  } else {
    outcome = "no-disk-cluster";
  }
  // A volume's share of a sequential cluster gone.
  if (FirstRow(t, kAfVolClusters, 6, &r)) {
    if (tbOpen(t, kAfVolClusters, &h) != 0 || tbDelete(h, r.Cols(), buffer, sizeof buffer) != 0)
      outcome = "AF.Vol.Clusters-not-changed";
  } else {
    outcome = "no-volume-cluster";
  }
  // A damaged mark of a bitfile that does not exist.
  ColumnVector damaged[3] = {tbInt32Column(0), I64(987654321), tbInt32Column(1)};
  TableHandle* dh = nullptr;
  int rc = tbOpen(t, kAfDamaged, &dh);
  if (rc == 0) rc = tbInsert(dh, damaged);
  if (rc != 0) outcome = "AF.Damaged-not-changed-" + std::to_string(rc);
  if (outcome == "ok") {
    if (tmEnd(t) != 0) outcome = "not-committed";
  } else {
    tmAbort(t);
  }
  zoztest::TellFile("rows-broken", outcome + "\n");
}

// In the server's process: the first sequential bitfile's recorded size
// one byte off, and nothing else. The answer file "size-broken" says "ok"
// or what could not be done.
void BreakSize() {
  std::remove("break-size");
  std::string outcome = "ok";
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    zoztest::TellFile("size-broken", "no-transaction\n");
    return;
  }
  outcome = SizeOneByteOff(t);
  if (outcome == "ok") {
    if (tmEnd(t) != 0) outcome = "not-committed";
  } else {
    tmAbort(t);
  }
  zoztest::TellFile("size-broken", outcome + "\n");
}

// Each row of `table` in the transaction handed to `each`: the number of
// rows, -1 when the table cannot be read.
int EachRow(tmTxnDesc* t, const char* table, int columns, const std::function<void(const Row&)>& each) {
  TableHandle* h = nullptr;
  if (tbOpen(t, table, &h) != 0 || tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) return -1;
  std::vector<ColumnVector> c(16);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int n = 0;
  while (tbFetchNext(h, c.data(), buffer, sizeof buffer) == 0) {
    ++n;
    Row row(columns);
    row.Take(c.data());
    each(row);
  }
  tbCloseScan(t, h);
  return n;
}

// In the server's process: what the stores' catalogue holds, into the
// answer file "rows-counted": the sequential bitfiles, those of them that
// are aggregates of more than one file, those of more than one segment,
// the sequential segments, the disk bitfiles, the disk aggregates of more
// than one file, and the cached disk copies.
void CountCatalogue() {
  std::remove("count-rows");
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    zoztest::TellFile("rows-counted", "no-transaction\n");
    return;
  }
  std::set<uint64_t> aggregates;
  EachRow(t, kBfAggrAttributes, 5, [&](const Row& r) {
    if (r.Int(4) > 1) aggregates.insert(Get64(r.cols[1]));
  });
  int seqAggregates = 0, spanning = 0, diskAggregates = 0;
  const int bitfiles = EachRow(t, kAfBitfiles, 9, [&](const Row& r) {
    seqAggregates += aggregates.count(Get64(r.cols[1])) != 0 ? 1 : 0;
    spanning += r.Int(7) > 1 ? 1 : 0;
  });
  const int segments = EachRow(t, kAfSegments, 8, [](const Row&) {});
  const int disk = EachRow(t, kDfBitfiles, 11, [&](const Row& r) {
    diskAggregates += aggregates.count(Get64(r.cols[1])) != 0 ? 1 : 0;
  });
  const int cached = EachRow(t, kDfCachedBitfiles, 2, [](const Row&) {});
  tmAbort(t);
  std::string counts;
  for (int n : {bitfiles, seqAggregates, spanning, segments, disk, diskAggregates, cached})
    counts += std::to_string(n) + " ";
  zoztest::TellFile("rows-counted", counts + "\n");
}

TEST(BfStoreAuditChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_STORE_AUDIT") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10), {{"break-rows", BreakRows, "BreakRows"},
                                                               {"break-size", BreakSize, "BreakSize"},
                                                               {"count-rows", CountCatalogue, "CountCatalogue"}});
}

bool Says(const std::string& text, int number) {
  char code[16];
  std::snprintf(code, sizeof code, "BQX%04d", number);
  return text.find(code) != std::string::npos;
}

// The numbered warnings and errors in `text`, each with a blank after it.
std::string Complaints(const std::string& text) {
  std::string found;
  for (size_t at = text.find("BQX"); at != std::string::npos; at = text.find("BQX", at + 3)) {
    size_t end = at + 3;
    while (end < text.size() && end < at + 8 && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end - at >= 7 && end < text.size() && (text[end] == 'W' || text[end] == 'E'))
      found += text.substr(at, end + 1 - at) + " ";
  }
  return found;
}

// The records an online audit's end message counts as examined, -1 when it
// did not end as completed.
int Examined(const std::string& text) {
  const size_t at = text.find("completed, ");
  if (at == std::string::npos) return -1;
  int n = -1;
  return std::sscanf(text.c_str() + at, "completed, %d database records examined", &n) == 1 ? n : -1;
}

// The finding messages of the stores' audits (reported and repaired).
const int kFindings[] = {4267, 4268, 4269, 4270, 4271, 4272, 4273, 4274, 4275,
                         4276, 4277, 4278, 4285, 4303, 4304, 4305, 4367, 4423};

class BfStoreAudit : public ::testing::Test {
 protected:
  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::ServerRole> server_;
  std::map<std::string, zoztest::Bytes> files_;  // low-level name to data

  void Start() {
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=BfStoreAuditChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_STORE_AUDIT"] = "1";
    ASSERT_TRUE(server_->Start(config)) << server_->output();
  }
  bool Type(const std::string& command, const std::string& expected, int timeoutMs = 60000) {
    return zoztest::TypeAndWait(*server_, command, expected, timeoutMs);
  }
  std::string Output() const { return server_ != nullptr ? server_->output() : std::string(); }

  // NODE1 connected and signed on.
  void SignOn(zoztest::NodeClient& node) {
    ASSERT_TRUE(node.Connect(server_->port()));
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    ASSERT_TRUE(node.SignOn(o, &outcome)) << Output();
  }
  // NODE1 backs up `names` (of `size` bytes each) under /dir.
  void BackUp(const std::vector<std::string>& names, size_t size) {
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(SignOn(node));
    int64_t fs = Fs(node);
    ASSERT_GT(fs, 0) << Output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
    ASSERT_TRUE(policy.found) << Output();
    ASSERT_TRUE(node.BeginTxn());
    uint8_t seed = static_cast<uint8_t>(files_.size() + 1);
    for (const std::string& ll : names) {
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs);
      f.mcId = policy.mcId;
      f.cgId = policy.cgId;
      f.hl = "/dir";
      f.ll = ll;
      f.owner = "owner";
      f.objInfo = zoztest::ToBytes("attrs");
      files_[ll] = zoztest::Pattern(size, seed++);
      ASSERT_TRUE(node.BackIns(f, files_[ll], false, false)) << ll << Output();
    }
    auto end = node.EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << "reason " << (end ? end->reason : -1) << "\n" << Output();
    // Ended before the next backup: until the server has ended it, the
    // session holds its mount point, which NODE1's next session would count
    // against its MAXNUMMP.
    node.SignOff();
    EXPECT_TRUE(node.WaitClosed());
  }
  int64_t Fs(zoztest::NodeClient& node) {
    if (fs_ < 0) fs_ = zoztest::AddHomeFileSpace(node);
    return fs_;
  }
  // Every file reads back as it was stored.
  void ReadBack() {
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(SignOn(node));
    std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", static_cast<uint32_t>(fs_), "/dir");
    ASSERT_EQ(ids.size(), files_.size()) << Output();
    zoztest::EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(node, ids, &end);
    for (const auto& [ll, id] : ids) {
      ASSERT_EQ(got.count(id), 1u) << ll << Output();
      EXPECT_TRUE(got[id].data == files_[ll]) << ll;
    }
    node.SignOff();
    EXPECT_TRUE(node.WaitClosed());
  }
  std::string AuditDb(const std::vector<std::string>& words, int* status) {
    zoztest::ProcOptions options;
    options.dir = dir_.path();
    options.setEnv["ZOZUZAR_DIR"] = ZOZ_BINARY_DIR;
    options.timeoutMs = 120000;
    std::vector<std::string> args = {"auditdb", "storage"};
    args.insert(args.end(), words.begin(), words.end());
    zoztest::ProcResult r = zoztest::RunProgram(args, options);
    *status = r.status;
    return zoztest::Flat(r.out + r.err);
  }

  // The server's helper asked through the file `asked`: its answer (the
  // first word of the file `answer`), empty when none came.
  std::string AskChild(const std::string& asked, const std::string& answer) {
    std::remove((dir_.path() + "/" + answer).c_str());
    std::ofstream(dir_.path() + "/" + asked) << "1\n";
    std::string got;
    for (int i = 0; i < 1200 && got.empty(); ++i) {
      std::ifstream(dir_.path() + "/" + answer) >> got;
      if (got.empty()) server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    std::remove((dir_.path() + "/" + asked).c_str());
    return got;
  }
  // The whole answer of the server's helper (see AskChild).
  std::string AnswerOf(const std::string& answer) {
    std::string text;
    std::getline(std::ifstream(dir_.path() + "/" + answer), text);
    return text;
  }
  // AUDIT DB PARTITION=STORAGE on the running server, with `words` after
  // it: its console output up to the message of its process's end.
  std::string OnlineAudit(const std::string& words = "") {
    size_t from = server_->process()->out().size();
    // To the end of its process: the next audit is refused until then.
    if (!Type("audit db partition=storage" + words, "(AUDIT DB) with its output going to the server",
              120000))
      return "";
    return zoztest::Flat(server_->process()->out().substr(from));
  }

  // The server started with a FILE pool "seqpool" (its device class's
  // `fileClass` settings), a disk pool "diskpool" of one 8 MB volume (with
  // `diskPool` settings), backups going to seqpool, and NODE1 registered.
  void StartWithStores(const std::string& fileClass, const std::string& diskPool) {
    Start();
    if (HasFatalFailure()) return;
    const std::string volumes = dir_.path() + "/volumes";
    std::filesystem::create_directories(volumes);
    ASSERT_TRUE(Type("define devclass seqfile devtype=file " + fileClass + " directory=" + volumes, "BQX2203I"))
        << Output();
    ASSERT_TRUE(Type("define stgpool seqpool seqfile maxscratch=10", "BQX2200I")) << Output();
    ASSERT_TRUE(Type("define stgpool diskpool disk" + diskPool, "BQX2200I")) << Output();
    ASSERT_TRUE(zoztest::DefineDiskVolume(*server_, "define volume diskpool " + dir_.path() + "/disk1.dsm formatsize=8",
                                          60000, 120000))
        << Output();
    ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=seqpool",
                     "BQX1532I"))
        << Output();
    ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
    ASSERT_TRUE(Type("register node node1 nodepw", "BQX2060I")) << Output();
  }

  int64_t fs_ = -1;
};

TEST_F(BfStoreAudit, FindingsInBothStoresAreReportedThenRepairedAndTheFilesStayWhole) {
  ASSERT_NO_FATAL_FAILURE(StartWithStores("mountlimit=2 maxcapacity=64M", ""));
  BackUp({"/seq-a", "/seq-b"}, 70000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=diskpool",
                   "BQX1532I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  BackUp({"/disk-a", "/disk-b"}, 5000);
  if (HasFatalFailure()) return;

  // Online: the audit of the running server's stores finds nothing.
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("audit db partition=storage", "examined.", 120000)) << Output();
  std::string online = zoztest::Flat(server_->process()->out().substr(from));
  EXPECT_TRUE(Says(online, 4265) && Says(online, 4266)) << online;
  for (int n : kFindings) EXPECT_FALSE(Says(online, n)) << n << "\n" << online;

  std::remove((dir_.path() + "/rows-broken").c_str());
  std::ofstream(dir_.path() + "/break-rows") << "1\n";
  std::string broken;
  for (int i = 0; i < 1200 && broken.empty(); ++i) {
    std::ifstream(dir_.path() + "/rows-broken") >> broken;
    if (broken.empty()) server_->process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  std::remove((dir_.path() + "/break-rows").c_str());
  ASSERT_EQ(broken, "ok") << Output();
  zoztest::ProcResult halted = server_->Halt();
  ASSERT_EQ(halted.status, 0) << Output();
  server_.reset();

  int status = -1;
  std::string report = AuditDb({}, &status);
  EXPECT_EQ(status, 0) << report;
  for (int n : {4277, 4274, 4271, 4269}) EXPECT_TRUE(Says(report, n)) << n << "\n" << report;
  for (int n : {4278, 4275, 4272, 4270, 4273, 4285, 4267, 4268, 4367, 4303}) EXPECT_FALSE(Says(report, n)) << n;
  // The report changed nothing: a second one finds the same.
  std::string again = AuditDb({}, &status);
  for (int n : kFindings) EXPECT_EQ(Says(again, n), Says(report, n)) << n << "\n" << again;

  std::string repair = AuditDb({"fix=yes"}, &status);
  EXPECT_EQ(status, 0) << repair;
  for (int n : {4278, 4275, 4272, 4270}) EXPECT_TRUE(Says(repair, n)) << n << "\n" << repair;
  EXPECT_FALSE(Says(repair, 4303)) << "no sound file lost its object: " << repair;

  std::string after = AuditDb({}, &status);
  EXPECT_EQ(status, 0) << after;
  for (int n : kFindings) EXPECT_FALSE(Says(after, n)) << n << "\n" << after;

  Start();
  if (HasFatalFailure()) return;
  ReadBack();
}

// A catalogue of data really stored, in both stores and a copy pool, with
// aggregates that lost a file, bitfiles on two volumes and a migrated
// aggregate whose disk copy is cached: the audit of the running server and
// the stand-alone AUDITDB, without and with FIX, end as completed, with
// every table read, no finding and nothing changed. One row then made
// wrong is found by both, and nothing else.
TEST_F(BfStoreAudit, ACleanCatalogueAuditsCleanAndOneWrongRowIsFound) {
  ASSERT_NO_FATAL_FAILURE(
      StartWithStores("mountlimit=4 maxcapacity=1M", " nextstgpool=seqpool highmig=100 lowmig=0 cache=yes"));
  BackUp({"/seq-a", "/seq-b", "/seq-c"}, 400000);
  if (HasFatalFailure()) return;
  BackUp({"/seq-big"}, 1500000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=diskpool",
                   "BQX1532I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  // Two files migrated to the sequential pool, their disk copies cached.
  BackUp({"/mig-a", "/mig-b"}, 100000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Type("update stgpool diskpool highmig=0", "BQX2202I")) << Output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1107I", 180000)) << Output();
  ASSERT_TRUE(Type("update stgpool diskpool highmig=100", "BQX2202I")) << Output();
  BackUp({"/disk-a", "/disk-b", "/disk-c"}, 5000);
  if (HasFatalFailure()) return;
  BackUp({"/disk-big"}, 200000);
  if (HasFatalFailure()) return;
  // A file of each aggregate deleted: the aggregates keep its space.
  {
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(SignOn(node));
    std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", static_cast<uint32_t>(fs_), "/dir");
    node.SignOff();
    for (const char* gone : {"/seq-b", "/disk-b"}) {
      ASSERT_EQ(ids.count(gone), 1u) << gone << Output();
      const uint64_t id = ids[gone];
      ASSERT_TRUE(Type("delete object " + std::to_string(id >> 32) + " " + std::to_string(id & 0xffffffffu), "VEK:"))
          << Output();
      files_.erase(gone);
    }
  }
  // Both primary pools backed up to a copy pool.
  ASSERT_TRUE(Type("define stgpool copypool seqfile pooltype=copy maxscratch=10", "BQX2200I")) << Output();
  for (const std::string pool : {"SEQPOOL", "DISKPOOL"})
    ASSERT_TRUE(zoztest::TypeAndCount(*server_, "backup stgpool " + pool + " copypool wait=yes",
                                      "Backup of primary storage pool " + pool + " to copy storage pool COPYPOOL ended",
                                      1200))
        << Output();

  // What was stored: in each primary pool an aggregate of more than one
  // file and a bitfile of one, and in the sequential pool the migrated
  // aggregate, each with its copy in the copy pool; the sequential pool's
  // first two bitfiles and their copies span two volumes; the migrated
  // aggregate's disk copy is cached.
  ASSERT_NE(AskChild("count-rows", "rows-counted"), "") << Output();
  const std::string stored = AnswerOf("rows-counted");
  int bitfiles = -1, seqAggregates = -1, spanning = -1, segments = -1, disk = -1, diskAggregates = -1, cached = -1;
  ASSERT_EQ(std::sscanf(stored.c_str(), "%d %d %d %d %d %d %d", &bitfiles, &seqAggregates, &spanning, &segments,
                        &disk, &diskAggregates, &cached),
            7)
      << stored;
  EXPECT_EQ(bitfiles, 8) << stored;
  EXPECT_EQ(seqAggregates, 5) << stored;
  EXPECT_GE(spanning, 4) << stored;
  EXPECT_GE(segments, bitfiles + spanning) << stored;
  EXPECT_EQ(disk, 3) << stored;
  EXPECT_EQ(diskAggregates, 2) << stored;
  EXPECT_EQ(cached, 1) << stored;

  // The running server's audit, without and with FIX, goes through every
  // table and ends as completed; it says nothing of a warning or an error.
  int examined = -1;
  for (const char* words : {"", " fix=yes"}) {
    const std::string clean = OnlineAudit(words);
    ASSERT_FALSE(clean.empty()) << words << Output();
    EXPECT_TRUE(Says(clean, 4264) && Says(clean, 4265) && Says(clean, 4266)) << clean;
    EXPECT_EQ(clean.find("terminated in error"), std::string::npos) << clean;
    for (int n : kFindings) EXPECT_FALSE(Says(clean, n)) << n << "\n" << clean;
    EXPECT_EQ(Complaints(clean), "") << clean;
    if (examined < 0) examined = Examined(clean);
    EXPECT_EQ(Examined(clean), examined) << clean;
  }
  EXPECT_GE(examined, bitfiles + segments + disk);

  // The stand-alone audit of the halted server's database, without and
  // with FIX: the same, and the fix changes nothing.
  zoztest::ProcResult halted = server_->Halt();
  ASSERT_EQ(halted.status, 0) << Output();
  server_.reset();
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, std::vector<std::string>{"fix=yes"}}) {
    int status = -1;
    const std::string offline = AuditDb(words, &status);
    const std::string audit = offline.substr(std::min(offline.find("BQX4140I"), offline.size()));
    EXPECT_EQ(status, 0) << offline;
    EXPECT_TRUE(Says(audit, 4264) && Says(audit, 4265) && Says(audit, 4266) && Says(audit, 4141)) << offline;
    EXPECT_FALSE(Says(audit, 4142)) << offline;
    for (int n : kFindings) EXPECT_FALSE(Says(audit, n)) << n << "\n" << offline;
    EXPECT_EQ(Complaints(audit), "") << offline;
  }
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NE(AskChild("count-rows", "rows-counted"), "") << Output();
  EXPECT_EQ(AnswerOf("rows-counted"), stored);
  ReadBack();
  if (HasFatalFailure()) return;

  // One sequential bitfile's recorded size one byte off: both audits say
  // so, and nothing else; the running server's audit still reads every
  // table.
  ASSERT_EQ(AskChild("break-size", "size-broken"), "ok") << Output();
  const std::string found = OnlineAudit();
  ASSERT_FALSE(found.empty()) << Output();
  for (int n : kFindings) EXPECT_EQ(Says(found, n), n == 4277) << n << "\n" << found;
  EXPECT_EQ(Examined(found), examined) << found;
  halted = server_->Halt();
  ASSERT_EQ(halted.status, 0) << Output();
  server_.reset();
  int status = -1;
  const std::string report = AuditDb({}, &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_TRUE(Says(report, 4141)) << report;
  for (int n : kFindings) EXPECT_EQ(Says(report, n), n == 4277) << n << "\n" << report;
}

}  // namespace
