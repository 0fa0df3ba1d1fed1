// The volume history's services on a local catalogue: the two codings of
// an entry type, the in-use test with its STGDELETE and STGNEW rules, the
// query over the whole table with long texts, the volumes of device
// classes, the deletion rules of DELETE VOLHISTORY (the newest full series,
// snapshot and plan file kept, backup sets never, batches of 16), the
// conversion of the older 9-column table, the repair of an interrupted
// backup in restart record 7 and the volume-list log record.
#include <string>
#include <vector>

#include "database/db_int.h"
#include "database/ic_engine_int.h"
#include "database/lvm.h"
#include "dbbackup/ic.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"

namespace {

constexpr const char* kVolHist = "Seq.Volume.History";

struct Entry {
  int32_t seconds;
  int stored;
  int32_t series, operation, volumeSeq;
  std::string volume, devClass;
};

class VolHistServices : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(icInstall(t), 0); });
  }

  // Rows as a producer outside these tests would leave them (the backup
  // types need a device class that this catalogue does not define).
  static void Seed(const std::vector<Entry>& entries) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kVolHist, &h), 0);
      for (const Entry& e : entries) {
        ColumnVector c[15]{};
        c[0] = tbInt32Column(e.seconds);
        c[1] = tbInt16Column(e.stored);
        c[2] = tbInt32Column(e.series);
        c[3] = tbInt32Column(e.operation);
        c[4] = tbInt32Column(0);
        c[5] = tbInt32Column(e.volumeSeq);
        c[6] = tbInt16Column(0);
        c[7] = tbStringColumn(e.volume.c_str());
        c[8] = tbStringColumn(e.devClass.c_str());
        c[12] = tbInt16Column(0);
        ASSERT_EQ(tbInsert(h, c), 0) << e.volume;
      }
    });
  }

  static std::vector<std::string> Volumes() {
    std::vector<std::string> names;
    InTransaction([&](tmTxnDesc* t) {
      icvhQueryDesc q{};
      q.start = DATE_NONE;
      q.end = DATE_LATEST;
      ASSERT_EQ(icOpenQueryVolHist(t, 0, &q, 0), 0);
      while (icGetNextHistoryVolume(&q) == 0) names.push_back(q.volumeName);
      icCloseQueryVolHist(&q);
    });
    return names;
  }

  static int Used(const char* volume) {
    int used = -1;
    InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(icIsVolumeUsed(t, volume, &used), 0); });
    return used;
  }
};

PackedDate At(int32_t seconds) { return ConvertFromTimeT(static_cast<time_t>(seconds)); }
constexpr int32_t kDay = 86400;
constexpr int32_t kBase = 1780000000;

TEST(VolHistCodings, RequestStoredKeywordAndUse) {
  struct Row {
    int request, stored;
    const char* keyword;
    int use;
  };
  const Row rows[] = {{1, 0, "DBDUMP", 5},      {2, 6, "EXPORT", 4},      {3, 2, "STGREUSE", 0},
                      {4, 3, "STGDELETE", 0},   {5, 1, "STGNEW", 0},      {7, 4, "BACKUPFULL", 2},
                      {8, 5, "BACKUPINCR", 2},  {10, 7, "DBSNAPSHOT", 8}, {12, 8, "RPFILE", 7},
                      {13, 9, "RPFSNAPSHOT", 9}, {15, 10, "BACKUPSET", 10}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.keyword);
    EXPECT_EQ(IcvhStoredType(r.request), r.stored);
    EXPECT_EQ(IcvhRequestType(r.stored), r.request);
    EXPECT_STREQ(IcvhStoredKeyword(r.stored), r.keyword);
    EXPECT_EQ(IcvhMpUse(r.request), r.use);
  }
  for (int group : {0, 6, 9, 11, 14, 16, 17, 18, 19}) EXPECT_EQ(IcvhStoredType(group), -1) << group;
  EXPECT_STREQ(IcvhStoredKeyword(11), "<UNKNOWN>");
}

TEST_F(VolHistServices, TheNewestEntryOtherThanADeletionDecidesWhetherAVolumeIsInUse) {
  Seed({{kBase, 4, 1, 0, 1, "FULLDEL", "C"},     // backup, then a deletion: still in use
        {kBase, 4, 1, 0, 2, "FULLNEW", "C"},     // backup, then new to a pool: free
        {kBase + 1, 0, 0, 0, 1, "DUMP1", "C"}});
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(icAddDeletedStgVol(t, "FULLDEL", "C", At(kBase + 10)), 0);
    ASSERT_EQ(icAddNewStgVol(t, "FULLNEW", "C", At(kBase + 10)), 0);
    ASSERT_EQ(icAddExportVolume(t, "EXP1", "C", 1, "export node *", At(kBase + 10)), 0);
    ASSERT_EQ(icAddReusedStgVol(t, "POOL1", "C", At(kBase + 10)), 0);
    ASSERT_EQ(icAddDeletedStgVol(t, "ONLYDEL", "C", At(kBase + 10)), 0);
  });
  struct Case {
    const char* volume;
    int used;
  } cases[] = {{"FULLDEL", 1}, {"FULLNEW", 0}, {"DUMP1", 1}, {"EXP1", 1},
               {"POOL1", 0},   {"ONLYDEL", 0}, {"NONE", 0},  {"EXP", 0}};
  for (const Case& c : cases) EXPECT_EQ(Used(c.volume), c.used) << c.volume;
}

TEST_F(VolHistServices, SameKeyInsertsTakeUniqueZeroAndOne) {
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(icAddNewStgVol(t, "A", "C", At(kBase)), 0);
    ASSERT_EQ(icAddNewStgVol(t, "B", "C", At(kBase)), 0);
    icvhQueryDesc q{};
    q.start = DATE_NONE;
    q.end = DATE_LATEST;
    q.requestCode = ICVH_STGNEW;
    ASSERT_EQ(icOpenQueryVolHist(t, 0, &q, 0), 0);
    ASSERT_EQ(icGetNextHistoryVolume(&q), 0);
    EXPECT_EQ(q.unique, 0);
    EXPECT_STREQ(q.volumeName, "A");
    ASSERT_EQ(icGetNextHistoryVolume(&q), 0);
    EXPECT_EQ(q.unique, 1);
    EXPECT_EQ(icGetNextHistoryVolume(&q), 26);
    icCloseQueryVolHist(&q);
    // The database-backup types read their device class: an unknown one
    // is refused before any row is written.
    EXPECT_EQ(IcvhAddVolume(t, "B1", ICVH_BACKUPFULL, "NOCLASS", 0, 1, 0, 1, 1, nullptr, At(kBase)), 32);
    EXPECT_EQ(IcvhAddVolume(t, "G", ICVH_DBBACKUP, "C", 0, 1, 0, 1, 1, nullptr, At(kBase)), 6);
  });
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(VolHistServices, QueryOfTheWholeTableWithLongTextsAndFilters) {
  const std::string n99(99, 'v'), n100(100, 'w'), cls(40, 'K');
  Seed({{kBase, 0, 0, 0, 1, n99, "C"}, {kBase + 1, 0, 0, 0, 1, n100, cls}, {kBase + 2, 8, 3, 0, 1, "PLAN", "C"}});
  EXPECT_EQ(Volumes(), (std::vector<std::string>{n99, n100, "PLAN"}));
  InTransaction([&](tmTxnDesc* t) {
    icvhQueryDesc q{};
    q.start = DATE_NONE;
    q.end = DATE_LATEST;
    ASSERT_EQ(icOpenQueryVolHist(t, 1, &q, 0), 0);  // newest first
    ASSERT_EQ(icGetNextHistoryVolume(&q), 0);
    EXPECT_EQ(q.type, ICVH_RPFILE);
    ASSERT_EQ(icGetNextHistoryVolume(&q), 0);
    EXPECT_NE(q.volumeName, q.volumeBuf);
    EXPECT_EQ(q.volumeName, n100);
    EXPECT_EQ(q.devClass, cls);
    ASSERT_EQ(icGetNextHistoryVolume(&q), 0);
    EXPECT_EQ(q.volumeName, q.volumeBuf);
    EXPECT_EQ(q.volumeName, n99);
    icCloseQueryVolHist(&q);
    // A filter of plan files and a date range.
    q = icvhQueryDesc{};
    q.start = At(kBase + 1);
    q.end = DATE_LATEST;
    q.requestCode = ICVH_PLANFILES;
    ASSERT_EQ(icOpenQueryVolHist(t, 0, &q, 0), 0);
    ASSERT_EQ(icGetNextHistoryVolume(&q), 0);
    EXPECT_STREQ(q.volumeName, "PLAN");
    EXPECT_EQ(icGetNextHistoryVolume(&q), 26);
    icCloseQueryVolHist(&q);
    char* names[] = {const_cast<char*>("C"), const_cast<char*>("OTHER")};
    char** list = nullptr;
    ASSERT_EQ(icGetVolListForDevClass(t, names, 2, &list), 0);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (int i = 0; list[i] != nullptr; ++i) got.emplace_back(list[i]);
    PK_FREE(list);
    EXPECT_EQ(got, (std::vector<std::string>{n99}));  // plan files are not listed
  });
}

// DELETE VOLHISTORY: series 1 (full at day 0, incremental day 1), series 2
// (full day 2, incremental day 3), series 1's second full dated after series
// 2's full; a snapshot pair; plan files; a backup set; 40 storage-pool rows.
TEST_F(VolHistServices, DeletionKeepsTheNewestSeriesSnapshotAndPlanFile) {
  std::vector<Entry> rows = {
      {kBase, 4, 1, 0, 1, "S1FULL", "C"},          {kBase + kDay, 5, 1, 1, 1, "S1INCR", "C"},
      {kBase + 2 * kDay, 4, 2, 0, 1, "S2FULL", "C"}, {kBase + 3 * kDay, 5, 2, 1, 1, "S2INCR", "C"},
      {kBase + 3 * kDay, 5, 1, 2, 1, "S1LATE", "C"},  // older series, dated after the newest full
      {kBase, 7, 5, 0, 1, "SNAP5", "C"},            {kBase + kDay, 7, 6, 0, 1, "SNAP6", "C"},
      {kBase, 8, 0, 0, 1, "PLAN1", "C"},            {kBase + kDay, 8, 0, 0, 1, "PLAN2", "C"},
      {kBase, 10, 0, 9, 1, "SET1", "C"},
  };
  for (int i = 0; i < 40; ++i) rows.push_back({kBase + 10 + i, 1, 0, 0, 0, "P" + std::to_string(i), "C"});
  Seed(rows);
  int32_t count = -1;
  // Storage-pool rows: 40 deleted (three batches of 16, 16 and 8).
  ASSERT_EQ(icDeleteVolumeHistory(DATE_LATEST, ICVH_STGNEW, 0, 0, nullptr, &count), 0);
  EXPECT_EQ(count, 40);
  ASSERT_EQ(icDeleteVolumeHistory(DATE_LATEST, ICVH_DBBACKUP, 0, 0, nullptr, &count), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(icDeleteVolumeHistory(DATE_LATEST, ICVH_RPFILE, 0, 0, nullptr, &count), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(icDeleteVolumeHistory(DATE_LATEST, ICVH_ALL, 0, 0, nullptr, &count), 0);
  EXPECT_EQ(count, 1);  // the older snapshot
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"SET1", "SNAP6", "PLAN2", "S2FULL", "S1LATE", "S2INCR"}));
  // The newest plan file goes only with deleteLatest and a date that reaches it.
  ASSERT_EQ(icDeleteVolumeHistory(At(kBase), ICVH_RPFILE, 1, 0, nullptr, &count), 0);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(icDeleteVolumeHistory(At(kBase + kDay), ICVH_RPFILE, 1, 0, nullptr, &count), 0);
  EXPECT_EQ(count, 1);
  // Forced, a device class's backups all go.
  ASSERT_EQ(icDeleteVolumeHistory(DATE_LATEST, ICVH_DBBACKUP, 0, 1, "OTHER", &count), 0);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(icDeleteVolumeHistory(DATE_LATEST, ICVH_DBBACKUP, 0, 1, "C", &count), 0);
  EXPECT_EQ(count, 3);
  // Refused codes.
  for (int code : {7, 8, 9, 11, 14, 17, 18}) EXPECT_EQ(icDeleteVolumeHistory(DATE_LATEST, code, 0, 0, nullptr, &count), 6);
  EXPECT_EQ(icDeleteVolumeHistory(DATE_LATEST, ICVH_BACKUPSET, 0, 0, nullptr, &count), 6);
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"SET1", "SNAP6"}));
}

// The older table: 20 rows (8, 8 and 4 a transaction), one of them with a
// key that the new table holds already.
TEST_F(VolHistServices, TheOlderTableIsConvertedAndRemoved) {
  CreateTable("Sequential.Volume.History", 9, 5);
  Seed({{static_cast<int32_t>(ConvertToTimeT(PackedDate{120, 5, 6, 7, 8, 9})), 0, 0, 0, 1, "HAD", "C"}});
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Sequential.Volume.History", &h), 0);
    for (int i = 0; i < 20; ++i) {
      PackedDate d{120, 5, 6, 7, 8, static_cast<uint8_t>(9 + (i == 0 ? 0 : i))};
      unsigned char date[6] = {d.year, d.mon, d.day, d.hour, d.min, d.sec};
      std::string volume = "OLD" + std::to_string(i);
      ColumnVector c[9]{};
      c[0] = tbBytesColumn(date, 6);
      c[1] = tbStringColumn(volume.c_str());
      c[2] = tbInt16Column(i % 3);
      c[3] = tbInt32Column(i == 0 ? 1 : 0);
      c[4] = tbStringColumn("OLDCLASS");
      ASSERT_EQ(tbInsert(h, c), 0);
    }
  });
  ASSERT_EQ(IcConvertOldTable(), 0);
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpen(t, "Sequential.Volume.History", &h), 11);
  });
  std::vector<std::string> names = Volumes();
  EXPECT_EQ(names.size(), 21u);
  InTransaction([](tmTxnDesc* t) {
    icvhQueryDesc q{};
    q.start = DATE_NONE;
    q.end = DATE_LATEST;
    ASSERT_EQ(icOpenQueryVolHist(t, 0, &q, 0), 0);
    int dumps = 0, reuses = 0, deletes = 0;
    while (icGetNextHistoryVolume(&q) == 0) {
      if (std::string(q.volumeName) == "OLD0") {
        EXPECT_EQ(q.unique, 1);  // the key of HAD was taken
        EXPECT_EQ(q.type, ICVH_DBDUMP);
      }
      dumps += q.type == ICVH_DBDUMP;
      reuses += q.type == ICVH_STGREUSE;
      deletes += q.type == ICVH_STGDELETE;
    }
    icCloseQueryVolHist(&q);
    EXPECT_EQ(dumps, 1 + 7);
    EXPECT_EQ(reuses, 7);
    EXPECT_EQ(deletes, 6);
  });
}

TEST_F(VolHistServices, ABackupStoppedInPhaseOneIsRepairedInTheRestartRecord) {
  unsigned char r[IC_RESTART_RECORD_LENGTH];
  ASSERT_EQ(lvmReadRestartRecord(IC_RESTART_SLOT, r, sizeof r), 0);
  EXPECT_EQ(icRepairRestartRecord(), 0);  // nothing to repair
  DbPut32(r + IC_RESTART_BACKUP_PHASE, 1);
  DbPutLsn(r + IC_RESTART_DUMP_TAIL_LSN, Lsn{77, 0});
  ASSERT_EQ(lvmWriteRestartRecord(IC_RESTART_SLOT, r, sizeof r), 0);
  EXPECT_EQ(icRepairRestartRecord(), 1);
  ASSERT_EQ(lvmReadRestartRecord(IC_RESTART_SLOT, r, sizeof r), 0);
  EXPECT_EQ(DbGet32(r + IC_RESTART_BACKUP_PHASE), 0u);
  // The header page's position (none yet) replaced the one of the stopped backup.
  EXPECT_EQ(DbGetLsn(r + IC_RESTART_DUMP_TAIL_LSN).lo, 0u);
  EXPECT_EQ(icRepairRestartRecord(), 0);
}

TEST_F(VolHistServices, TheVolumeListLogRecordSplitsIntoAListRecord) {
  // 600 names of 40 characters over two streams: more than one record.
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) names.push_back(std::string(36, 'n') + std::to_string(1000 + i));
  std::vector<char*> s1, s2;
  for (int i = 0; i < 600; ++i) (i < 300 ? s1 : s2).push_back(names[static_cast<size_t>(i)].data());
  s1.push_back(nullptr);
  s2.push_back(nullptr);
  opVolList one{};
  one.numStreams = 1;
  one.count[0] = 300;
  one.names[0] = s1.data();
  one.total = 300;
  Lsn lsn{};
  ASSERT_EQ(IcWriteVolHistLogRec(&one, "TAPECLASS", &lsn), 0);
  unsigned char body[8192];
  int owner = 0, length = 0;
  ASSERT_EQ(logRead(lsn, body, sizeof body, &owner, &length), 0);
  EXPECT_EQ(owner, 2);
  EXPECT_EQ(body[0], 13);
  EXPECT_EQ(body[1], 2);  // a list record: 300 entries of 52 bytes need three records
  EXPECT_EQ(DbGet32(body + 20), 3u);
  EXPECT_EQ(length, 24 + 9 + 3 * 8);
  Lsn first{DbGet32(body + 24 + 9), DbGet32(body + 24 + 9 + 4)};
  ASSERT_EQ(logRead(first, body, sizeof body, &owner, &length), 0);
  EXPECT_EQ(body[1], 0);
  EXPECT_LE(length, 6144);
  EXPECT_EQ(DbGet32(body + 12), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body) + 24, 9), "TAPECLASS");
  EXPECT_EQ(body[24 + 9], 40);  // the first entry's name length, then stream 1
  EXPECT_EQ(body[24 + 9 + 2], 1);
  opVolList small{};
  small.numStreams = 1;
  const char* few[] = {"V1", "V2", nullptr};
  small.count[0] = 2;
  small.names[0] = const_cast<char**>(few);
  small.total = 2;
  ASSERT_EQ(IcWriteVolHistLogRec(&small, "C", &lsn), 0);
  ASSERT_EQ(logRead(lsn, body, sizeof body, &owner, &length), 0);
  EXPECT_EQ(body[1], 0);
  EXPECT_EQ(DbGet32(body + 20), 2u);
  EXPECT_EQ(length, 24 + 1 + 2 * (12 + 2));
}

}  // namespace
