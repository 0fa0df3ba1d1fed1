// Volume manager install, start-up and halt on real volume files: the
// restart areas read back, the copy chosen by checkpoint and write sequence,
// down-level and newer volumes, the volume list file surviving a crash while
// it is rewritten, and the queries.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <map>

#include "tests/database/lvm_init_test_support.h"
#include "database/lvm_io.h"
#include "database/lvm_disk.h"

namespace {

using lvminit::LvmStartFixture;

class LvmInitTest : public LvmStartFixture {
 protected:
  void InstallThree() {
    log_ = Volume("log1.dsm", 9, true);
    db1_ = Volume("db1.dsm", 5, false);
    db2_ = Volume("db2.dsm", 5, false);
    ASSERT_EQ(Install({log_}, {db1_, db2_}), LVM_OK);
    ASSERT_EQ(lvmHalt(), LVM_OK);
  }
  static LvmCkptRecord Record(const std::string& path) {
    LvmCkptRecord record{};
    std::vector<unsigned char> page = FilePage(path, LVM_RESTART_PAGE);
    EXPECT_EQ(LvmDecodeCkptRecord(page.data(), &record), LVM_OK) << path;
    return record;
  }
  static void SetVersion(const std::string& path, uint32_t version) {
    std::vector<unsigned char> page = FilePage(path, LVM_RESTART_PAGE);
    LvmCkptRecord record{};
    ASSERT_EQ(LvmDecodeCkptRecord(page.data(), &record), LVM_OK);
    record.version = version;
    LvmEncodeCkptRecord(page.data(), &record);
    PutFilePage(path, LVM_RESTART_PAGE, page);
  }
  std::string log_, db1_, db2_;
};

TEST_F(LvmInitTest, InstallHaltStartAndQueries) {
  std::string text = dbtest::ConsoleDuring([&] { InstallThree(); });
  std::string list = dir_.read(LVM_VOLUME_LIST_FILE);
  EXPECT_TRUE(Has(list, log_ + "\n") && Has(list, db1_ + "\n") && Has(list, db2_ + "\n")) << list;
  EXPECT_TRUE(Has(list, "#dsk_comment#page_shadow_token:")) << list;
  // Install writes checkpoint 1 on every copy, each with its own write sequence.
  EXPECT_EQ(Record(log_).ckptNum, 1u);
  EXPECT_EQ(Record(db2_).ckptNum, 1u);
  EXPECT_EQ(Record(db2_).version, 90u);

  text = dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK); });
  EXPECT_TRUE(Has(text, "BQX0200I")) << text;
  EXPECT_TRUE(Has(text, "BQX0201I")) << text;
  EXPECT_EQ(Record(db1_).ckptNum, 2u);  // the start-up checkpoints
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG), 2 * LVM_PARTITION_PAGES);
  EXPECT_EQ(lvmQueryAvailable(LVM_DB), 2 * LVM_PARTITION_PAGES);
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG2), 0);
  EXPECT_EQ(lvmQueryVolCount(LVM_DB), 2);
  int32_t lvId = 0;
  EXPECT_EQ(lvmIsVolDefined(db2_.c_str(), &lvId), LVM_OK);
  EXPECT_EQ(lvId, LVM_DB);
  EXPECT_EQ(lvmIsVolDefined("nosuch", &lvId), LVM_NOT_FOUND);

  LvmVolQuery query{};
  query.lvId = LVM_DB;
  ASSERT_EQ(lvmQueryVolOpen(&query), LVM_OK);
  std::vector<std::string> names;
  while (lvmQueryVolNext(&query) == LVM_OK) {
    ASSERT_EQ(query.copies, 1);
    EXPECT_EQ(query.status[0], 0);
    EXPECT_EQ(query.volumePages, LVM_PARTITION_PAGES);
    EXPECT_EQ(query.assignedPages, LVM_PARTITION_PAGES);
    names.emplace_back(query.names[0]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{db1_, db2_}));
  EXPECT_EQ(lvmQueryVolNext(&query), LVM_NO_MORE);
  query.cursor = -1;
  EXPECT_EQ(lvmQueryVolNext(&query), LVM_BAD_ARGUMENT);
  query.lvId = 4;
  EXPECT_EQ(lvmQueryVolNext(&query), LVM_BAD_ARGUMENT);
  lvmQueryVolClose(&query);

  // Data written before the halt is there after the next start.
  std::vector<unsigned char> page(LVM_PAGE_SIZE, 0x5A), back(LVM_PAGE_SIZE, 0);
  ASSERT_EQ(lvmWrite(LVM_DB, 1500, page.data(), 1), LVM_OK);
  EXPECT_EQ(lvmHalt(), LVM_OK);
  EXPECT_EQ(lvmHalt(), LVM_OK);
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  uint16_t checkBit = 0;
  ASSERT_EQ(lvmRead(LVM_DB, 1500, back.data(), &checkBit), LVM_OK);
  EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 4000),
            std::vector<unsigned char>(page.begin(), page.begin() + 4000));
}

TEST_F(LvmInitTest, NoVolumeManager) {
  int32_t lvId = 0;
  EXPECT_EQ(lvmIsVolDefined("x", &lvId), LVM_NOT_FOUND);
  EXPECT_EQ(lvmHalt(), LVM_OK);
  EXPECT_EQ(lvmQueryAssigned(LVM_DB), 0);
}

TEST_F(LvmInitTest, InstallFailures) {
  std::string log = Volume("log1.dsm", 9, true);
  std::string db = Volume("db1.dsm", 5, false);
  // 1279 pages hold no partition behind the fixed area.
  std::string small = dir_.file("small.dsm");
  dbtest::MakeFile(small, 1279L * LVM_PAGE_SIZE);
  struct Case {
    const char* what;
    std::vector<std::string> logs, dbs;
    int rc;
    const char* message;
  } cases[] = {
      {"log too small", {small}, {db}, LVM_VOLUME_TOO_SMALL, "BQX0219E"},
      {"db too small", {log}, {small}, LVM_VOLUME_TOO_SMALL, "BQX0218E"},
      {"duplicate", {log}, {log}, LVM_INSTALL_FAILED, "BQX0224E"},
      {"missing", {dir_.file("none.dsm")}, {db}, LVM_INSTALL_FAILED, "BQX0267E"},
  };
  for (const Case& c : cases) {
    int rc = -1;
    std::string text = dbtest::ConsoleDuring([&] { rc = Install(c.logs, c.dbs); });
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_TRUE(Has(text, c.message)) << c.what << ": " << text;
    // A failed install leaves nothing running: the next one may start over.
    EXPECT_EQ(lvmQueryVolCount(LVM_LOG), 0) << c.what;
  }
  EXPECT_FALSE(dir_.exists(LVM_VOLUME_LIST_FILE));
}

TEST_F(LvmInitTest, StartFailures) {
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_START_FAILED); });
  EXPECT_TRUE(Has(text, "BQX0212E")) << text;

  InstallThree();
  // Every copy down-level: 70; with upgrade the start goes on and raises it.
  for (const std::string& v : {log_, db1_, db2_}) SetVersion(v, 89);
  EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_LOWER_LEVEL);
  ASSERT_EQ(lvmInit(0, 0, 0, 1), LVM_OK);
  EXPECT_EQ(Record(db1_).version, 90u);
  ASSERT_EQ(lvmHalt(), LVM_OK);
  // One copy of a newer level stops the start.
  SetVersion(db2_, 91);
  EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_HIGHER_LEVEL);
}

// The files beside the volume list file that a rewrite makes first.
int FilesBesideTheList() {
  int n = 0;
  const std::string prefix = std::string(LVM_VOLUME_LIST_FILE) + ".";
  if (DIR* dir = opendir(".")) {
    while (dirent* e = readdir(dir)) n += std::string(e->d_name).rfind(prefix, 0) == 0 ? 1 : 0;
    closedir(dir);
  }
  return n;
}

// A start writes its new volume list beside the old one while its
// checkpoint is forced, and puts it in place only after the checkpoint: the
// list then holds the new token and every volume, and nothing is left
// beside it. A checkpoint that fails stops the start and leaves the list
// that was there.
TEST_F(LvmInitTest, StartPutsTheNewVolumeListInPlaceOnlyAfterItsCheckpoint) {
  InstallThree();
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  std::string text = dbtest::ReadFile(LVM_VOLUME_LIST_FILE);
  EXPECT_TRUE(Has(text, std::string("page_shadow_token:") + LVMV->shadow.tokenWritten + "\n")) << text;
  for (const std::string& v : {log_, db1_, db2_}) EXPECT_TRUE(Has(text, v + "\n")) << text;
  EXPECT_EQ(FilesBesideTheList(), 0);
  ASSERT_EQ(lvmHalt(), LVM_OK);

  // Every write of the checkpoint fails: no copy can be written, the start
  // fails, and the list keeps its old token.
  std::string token = std::string("page_shadow_token:") + LVMV->shadow.tokenWritten;
  text.replace(text.find(token), token.size(), "page_shadow_token:1201010101010");
  ASSERT_EQ(lvm::WriteVolumeListFile(LVM_VOLUME_LIST_FILE, text), 0);
  {
    BdTestIo io;
    BdFaultPlan plan;
    plan.failWriteAt = 1;
    plan.failPersistent = true;
    io.setPlan(plan);
    BdIoScope scope(io.io());
    std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_START_FAILED); });
    EXPECT_TRUE(Has(console, "BQX0258E")) << console;
    lvmHalt();
    lvm::ReleaseForTest();
  }
  EXPECT_EQ(dbtest::ReadFile(LVM_VOLUME_LIST_FILE), text);
  EXPECT_EQ(FilesBesideTheList(), 0);

}

// Each copy's restart page gets a checkpoint number, a write sequence and a
// marker in restart slot 2; the marker that the started volume manager holds
// tells which copy its tables were built from.
struct CopyRecord {
  uint64_t ckptNum;
  uint32_t writeSeq;
};

class LvmChoiceTest : public LvmInitTest {
 protected:
  void SetRecords(const CopyRecord (&records)[3]) {
    const std::string* names[3] = {&log_, &db1_, &db2_};
    for (int i = 0; i < 3; ++i) {
      std::vector<unsigned char> page = FilePage(*names[i], LVM_RESTART_PAGE);
      LvmCkptRecord record{};
      ASSERT_EQ(LvmDecodeCkptRecord(page.data(), &record), LVM_OK);
      record.ckptNum = records[i].ckptNum;
      record.writeSeq = records[i].writeSeq;
      LvmEncodeCkptRecord(page.data(), &record);
      uint32_t marker = 100 + static_cast<uint32_t>(i);
      LvmPutRestartSlot(page.data(), 2, &marker, sizeof(marker));
      PutFilePage(*names[i], LVM_RESTART_PAGE, page);
    }
  }
  // Index of the copy the running volume manager started from.
  static int Chosen() {
    uint32_t marker = 0;
    EXPECT_EQ(lvmReadRestartRecord(2, &marker, sizeof(marker)), LVM_OK);
    return static_cast<int>(marker) - 100;
  }
  void Tear(const std::string& path, long page) {
    PutFilePage(path, page, std::vector<unsigned char>(LVM_PAGE_SIZE, 0x33));
  }
};

// Only the highest checkpoint number counts; among its copies the greatest
// write sequence wins, the first of equal ones, never a sequence of 0.
TEST_F(LvmChoiceTest, ChoosesHighestCheckpointThenWriteSequence) {
  InstallThree();
  struct Case {
    const char* what;
    CopyRecord records[3];
    int chosen;
  } cases[] = {
      {"7/8/8, sequences 1/1/2", {{7, 1}, {8, 1}, {8, 2}}, 2},
      {"older checkpoint with a greater sequence", {{7, 9}, {8, 2}, {8, 1}}, 1},
      {"equal sequences: the first", {{8, 2}, {8, 2}, {8, 1}}, 0},
      {"sequence 0 is never chosen", {{9, 0}, {9, 1}, {8, 5}}, 1},
      {"checkpoint above 32 bits", {{0x100000001ULL, 1}, {1, 3}, {0x100000001ULL, 2}}, 2},
  };
  for (const Case& c : cases) {
    SetRecords(c.records);
    ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK) << c.what;
    EXPECT_EQ(Chosen(), c.chosen) << c.what;
    ASSERT_EQ(lvmHalt(), LVM_OK);
  }
  // Every checkpoint of 9 has a sequence of 0: nothing to start from.
  CopyRecord none[3] = {{9, 0}, {9, 0}, {8, 5}};
  SetRecords(none);
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_START_FAILED); });
  EXPECT_TRUE(Has(text, "BQX0259E")) << text;
}

// 7/8/8 with the chosen copy's copy table torn. A copy that cannot be used
// is offline in the tables of the next one; since every volume here is its
// own copy set, that copy set has no synchronised copy left and a normal
// start fails (259), never falling back to checkpoint 7. In format mode the
// invalid copy is opened again and the next copy of checkpoint 8 is used.
TEST_F(LvmChoiceTest, FallsBackToNextCopyOfTheHighestCheckpoint) {
  InstallThree();
  CopyRecord records[3] = {{7, 1}, {8, 1}, {8, 2}};
  SetRecords(records);
  Tear(db2_, LVM_COPY_TABLE_PAGE);
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_START_FAILED); });
  EXPECT_TRUE(Has(text, "BQX0259E")) << text;

  ASSERT_EQ(lvmInit(LVM_OPEN_FORMAT, LVM_OPEN_FORMAT, LVM_OPEN_FORMAT, 0), LVM_OK);
  EXPECT_EQ(Chosen(), 1);
  EXPECT_EQ(lvmQueryVolCount(LVM_DB), 2);
  ASSERT_NE(LvmFindDisk(db2_.c_str()), nullptr);
  EXPECT_NE(LvmFindDisk(db2_.c_str())->copyState, LVM_COPY_OFFLINE);
  ASSERT_EQ(lvmHalt(), LVM_OK);
  // The format-mode start checkpointed every copy again: db2 is whole.
  EXPECT_EQ(Record(db2_).ckptNum, Record(db1_).ckptNum);
}

// A copy with a torn restart page stays in the chosen tables offline and is
// reported; a database opened without the validity tests still starts.
TEST_F(LvmChoiceTest, TornRestartPageLeavesCopyOffline) {
  InstallThree();
  CopyRecord records[3] = {{8, 1}, {8, 2}, {8, 3}};
  SetRecords(records);
  Tear(db2_, LVM_RESTART_PAGE);
  std::string text;
  text = dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_START_FAILED); });
  EXPECT_TRUE(Has(text, "BQX0259E")) << text;
  text = dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, LVM_OPEN_NOT_VALIDATED, 0), LVM_OK); });
  EXPECT_EQ(Chosen(), 1);
  EXPECT_TRUE(Has(text, "BQX0214W")) << text;
  LvmDiskDesc* bad = LvmFindDisk(db2_.c_str());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->copyState, LVM_COPY_OFFLINE);
}

// The writes and syncs of one start-up by volume file, in order: "T" a
// table page, "R" the restart page, "S" a sync; and whether it started.
struct StartWrites {
  int rc = -1;
  std::map<std::string, std::string> byFile;
};

StartWrites StartRecorded(const BdFaultPlan& plan = BdFaultPlan{}) {
  StartWrites out;
  BdTestIo io;
  io.setPlan(plan);
  BdIoScope scope(io.io());
  dbtest::ConsoleDuring([&] { out.rc = lvmInit(0, 0, 0, 0); });
  for (const BdTransferRecord& t : io.history()) {
    if (t.operation == BD_READ) continue;
    std::string& seen = out.byFile[t.path.substr(t.path.rfind('/') + 1)];
    if (t.operation == BD_TEST_SYNC) {
      seen += "S";
      continue;
    }
    for (int64_t at = t.offset; at < t.offset + t.bytes; at += LVM_PAGE_SIZE)
      seen += at == static_cast<int64_t>(LVM_RESTART_PAGE) * LVM_PAGE_SIZE ? "R" : "T";
  }
  lvmHalt();
  lvm::ReleaseForTest();
  return out;
}

// A start over tables that every copy holds already writes and syncs only
// each copy's restart page, with the next checkpoint number; the table pages
// keep the number of the checkpoint that wrote them. A copy whose table page
// differs (here torn) gets every table written again before its restart
// page, and is whole afterwards.
TEST_F(LvmInitTest, StartWritesOnlyTheRestartPageOfACopyThatHoldsItsTables) {
  InstallThree();
  const uint64_t installed = Record(db1_).ckptNum;
  StartWrites first = StartRecorded();
  ASSERT_EQ(first.rc, LVM_OK);
  for (const std::string& v : {log_, db1_, db2_}) {
    const std::string file = v.substr(v.rfind('/') + 1);
    EXPECT_EQ(first.byFile[file], "RS") << file;
    EXPECT_EQ(Record(v).ckptNum, installed + 1) << file;
    for (int page : {LVM_DISK_TABLE_PAGE, LVM_COPY_TABLE_PAGE, LVM_LOG_LPT_PAGE, LVM_LOG2_LPT_PAGE, LVM_DB_LPT_PAGE})
      EXPECT_EQ(LvmGetPageCkptNum(FilePage(v, page).data()), installed) << file << " page " << page;
  }

  // db1 is not the copy the tables are read from (db2 has the greatest
  // write sequence), so its torn page is seen only by the read-back.
  PutFilePage(db1_, LVM_LOG2_LPT_PAGE, std::vector<unsigned char>(LVM_PAGE_SIZE, 0x33));
  StartWrites second = StartRecorded();
  ASSERT_EQ(second.rc, LVM_OK);
  EXPECT_EQ(second.byFile["log1.dsm"], "RS");
  EXPECT_EQ(second.byFile["db1.dsm"], "TTTTTSRS");
  EXPECT_EQ(second.byFile["db2.dsm"], "RS");
  EXPECT_EQ(LvmGetPageCkptNum(FilePage(db1_, LVM_LOG2_LPT_PAGE).data()), installed + 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(FilePage(db1_, LVM_LOG2_LPT_PAGE).data()) + 8),
            "LVM LOG2 LP Table");
}

// The start makes every read and forced write of the volumes' fixed areas
// in its own thread: the chosen copy's tables, each copy's read-back and
// restart page, and the tables of a copy that needs them again (db1, torn)
// with their forces. None is handed to a copy's disk server and back.
TEST_F(LvmInitTest, StartReadsAndForcesTheFixedAreasInItsOwnThread) {
  InstallThree();
  PutFilePage(db1_, LVM_LOG2_LPT_PAGE, std::vector<unsigned char>(LVM_PAGE_SIZE, 0x33));
  char self[32] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), self, sizeof(self)), 0);
  BdTestIo io;
  BdIoScope scope(io.io());
  dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK); });
  std::map<std::string, std::map<std::string, int>> seen;  // volume: kind of transfer: count
  for (const BdTransferRecord& t : io.history()) {
    const std::string file = t.path.substr(t.path.rfind('/') + 1);
    if (t.path != log_ && t.path != db1_ && t.path != db2_) continue;
    const char* kind = t.operation == BD_TEST_SYNC ? "sync" : t.operation == BD_READ ? "read" : "write";
    EXPECT_EQ(t.thread, self) << kind << " of " << file << " at " << t.offset;
    ++seen[file][kind];
  }
  for (const char* file : {"log1.dsm", "db1.dsm", "db2.dsm"}) {
    EXPECT_GE(seen[file]["read"], 1) << file;
    EXPECT_GE(seen[file]["write"], 1) << file;
    EXPECT_GE(seen[file]["sync"], 1) << file;
  }
  EXPECT_EQ(seen["db1.dsm"]["sync"], 2);
  ASSERT_EQ(lvmHalt(), LVM_OK);
  lvm::ReleaseForTest();
  dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK); });
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(FilePage(db1_, LVM_LOG2_LPT_PAGE).data()) + 8),
            "LVM LOG2 LP Table");
  ASSERT_EQ(lvmHalt(), LVM_OK);
}

// The start reads each table page of the copy it builds its tables from
// once for them, the first page of a table included (it tells how many
// pages follow), and once more for the start-up checkpoint's read-back;
// a torn page of any of those tables still keeps the start from that copy.
TEST_F(LvmInitTest, StartReadsEachTablePageOfTheChosenCopyOnce) {
  InstallThree();
  const int tables[] = {LVM_COPY_TABLE_PAGE, LVM_LOG_LPT_PAGE, LVM_LOG2_LPT_PAGE, LVM_DB_LPT_PAGE};
  {
    BdTestIo io;
    BdIoScope scope(io.io());
    dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK); });
    // db2, the install's last copy, has the greatest write sequence.
    std::map<int64_t, int> reads;
    for (const BdTransferRecord& t : io.history())
      if (t.operation == BD_READ && t.path == db2_)
        for (int64_t at = t.offset; at < t.offset + t.bytes; at += LVM_PAGE_SIZE) ++reads[at / LVM_PAGE_SIZE];
    for (int page : tables) EXPECT_EQ(reads[page], 2) << "page " << page;
    lvmHalt();
    lvm::ReleaseForTest();
  }
  const std::vector<unsigned char> garbage(LVM_PAGE_SIZE, 0x33);
  for (int page : tables) {
    const std::vector<unsigned char> kept = FilePage(db2_, page);
    PutFilePage(db2_, page, garbage);
    std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_START_FAILED) << page; });
    EXPECT_TRUE(Has(text, "BQX0259E")) << page << text;
    lvm::ReleaseForTest();
    PutFilePage(db2_, page, kept);
  }
  dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK); });
  ASSERT_EQ(lvmHalt(), LVM_OK);
}

// Before the start reads a volume, it has announced the fixed-area pages it
// reads of every volume the list names (the restart area, the disk table,
// the copy table, the first page of each partition table), so that the
// system fetches them from all volumes together; the tables are built as
// before.
TEST_F(LvmInitTest, StartAnnouncesTheTablePagesOfEveryListedVolumeBeforeItReadsOne) {
  InstallThree();
  BdTestIo io;
  BdIoScope scope(io.io());
  dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK); });
  const std::vector<BdTransferRecord> transfers = io.transfers();
  size_t firstRead = transfers.size();
  for (size_t t = 0; t < transfers.size() && firstRead == transfers.size(); ++t)
    if (transfers[t].operation == BD_READ) firstRead = t;
  ASSERT_LT(firstRead, transfers.size()) << "the start read nothing";
  const std::vector<BdAnnouncement> announced = io.announcements();
  const int pages[] = {LVM_RESTART_PAGE,  LVM_DISK_TABLE_PAGE, LVM_DISK_TABLE_PAGE + LVM_DISK_TABLE_PAGES - 1,
                       LVM_COPY_TABLE_PAGE, LVM_LOG_LPT_PAGE,    LVM_LOG2_LPT_PAGE,
                       LVM_DB_LPT_PAGE};
  for (const std::string& volume : {log_, db1_, db2_}) {
    for (int page : pages) {
      const int64_t at = static_cast<int64_t>(page) * LVM_PAGE_SIZE;
      bool before = false;
      for (const BdAnnouncement& a : announced)
        before = before || (a.path == volume && a.offset <= at && at < a.offset + a.length && a.transfersBefore <= firstRead);
      EXPECT_TRUE(before) << volume << " page " << page << " not announced before the first read";
    }
  }
  EXPECT_EQ(lvmQueryVolCount(LVM_DB), 2);
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG), 2 * LVM_PARTITION_PAGES);
  ASSERT_EQ(lvmHalt(), LVM_OK);
}

// A crash after any write of a start-up (the writes after it lost), over
// unchanged tables and over a copy whose tables are written again, leaves
// volumes from which the next start builds the same tables.
TEST_F(LvmInitTest, CrashAfterAnyWriteOfTheStartLeavesVolumesThatStart) {
  InstallThree();
  for (bool tornCopy : {false, true}) {
    for (int at = 1;; ++at) {
      if (tornCopy) PutFilePage(db1_, LVM_LOG2_LPT_PAGE, std::vector<unsigned char>(LVM_PAGE_SIZE, 0x33));
      BdFaultPlan plan;
      plan.crashAtWrite = at;
      plan.crashSectors = 0;
      BdTestIo io;
      io.setPlan(plan);
      bool crashed = false;
      {
        BdIoScope scope(io.io());
        dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_OK) << at; });
        crashed = io.crashed();
        lvmHalt();
        lvm::ReleaseForTest();
      }
      dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK) << at; });
      EXPECT_EQ(lvmQueryVolCount(LVM_DB), 2) << at;
      EXPECT_EQ(lvmQueryVolCount(LVM_LOG), 1) << at;
      for (const std::string& v : {log_, db1_, db2_}) {
        const LvmDiskDesc* disk = LvmFindDisk(v.c_str());
        ASSERT_NE(disk, nullptr) << at;
        EXPECT_EQ(disk->copyState, LVM_COPY_SYNCD) << at << " " << v;
      }
      ASSERT_EQ(lvmHalt(), LVM_OK);
      lvm::ReleaseForTest();
      if (!crashed) break;
      ASSERT_LT(at, 20) << "the start never ended its writes";
    }
  }
}

TEST_F(LvmInitTest, NoCopyWithValidTablesFails) {
  InstallThree();
  // Every copy's disk table torn: no copy yields tables.
  std::vector<unsigned char> garbage(LVM_PAGE_SIZE, 0x33);
  for (const std::string& v : {log_, db1_, db2_}) PutFilePage(v, LVM_DISK_TABLE_PAGE, garbage);
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_START_FAILED); });
  EXPECT_TRUE(Has(text, "BQX0259E")) << text;
}

// The child half: rewrites the volume list file of the parent's directory
// (with a long comment, so that each rewrite takes many writes) until it is
// killed, telling the parent after the fourth rewrite.
TEST_F(LvmInitTest, VolumeListRewriteChild) {
  if (!dbtest::EnterCrashChild()) GTEST_SKIP() << "runs only as the rewrite crash test's child";
  std::string padding;
  for (int i = 0; i < 20000; ++i) padding += "#dsk_comment# padding line of the rewrite\n";
  std::string text = padding + dbtest::ReadFile(LVM_VOLUME_LIST_FILE);
  for (int n = 0; n < 100000; ++n) {
    lvm::WriteVolumeListFile(LVM_VOLUME_LIST_FILE, text);
    if (n == 3) {
      char c = 'x';
      ASSERT_EQ(write(dbtest::CrashPipeFd(), &c, 1), 1);
    }
  }
  ADD_FAILURE() << "never killed";
}

// A process killed while it rewrites the volume list file leaves the old or
// the new list, never a part: the next start finds every volume.
TEST_F(LvmInitTest, KilledDuringVolumeListRewrite) {
  InstallThree();
  dbtest::ChildPipe ready;
  zoztest::ProcOptions options = dbtest::CrashChildOptions(dir_.path());
  ready.passTo(&options);
  std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("LvmInitTest.VolumeListRewriteChild", options);
  ready.closeWriteEnd();
  char c = 0;
  int got = ready.readWithin(&c, 1, 30000);
  child->signal(SIGKILL);
  zoztest::ProcResult result = child->wait(10000);
  ASSERT_EQ(got, 1) << "the child never rewrote the list: " << zoztest::Describe(result);
  ASSERT_EQ(result.signal, SIGKILL) << zoztest::Describe(result);
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  EXPECT_EQ(lvmQueryVolCount(LVM_DB), 2);
  EXPECT_EQ(lvmQueryVolCount(LVM_LOG), 1);
}

}  // namespace
