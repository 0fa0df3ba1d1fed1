// The volume history's backup-set entries on a local catalogue: recorded
// with icAddObjectSetVolume in the caller's transaction (the command text
// with the first volume only, a repeated key taking the next unique
// number), listed with icGetObjectSetVols in volume order with the device
// class of the first volume, and 26 for a set without entries; the locks a
// request code takes.
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"

namespace {

constexpr const char* kVolHist = "Seq.Volume.History";

PackedDate Date(int day, int hour) {
  PackedDate d{};
  d.year = 126;
  d.mon = 3;
  d.day = static_cast<uint8_t>(day);
  d.hour = static_cast<uint8_t>(hour);
  d.min = 10;
  d.sec = 20;
  return d;
}

struct Row {
  int32_t type, series, operation, seq, unique;
  std::string volume, devClass, command;
};

class VolumeHistory : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(icInstall(t), 0); });
  }

  static std::vector<Row> Rows() {
    std::vector<Row> rows;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kVolHist, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector c[15]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, c, buffer, sizeof buffer) == 0) {
        char text[3][256];
        tbTextColumn(c[7], text[0], sizeof text[0]);
        tbTextColumn(c[8], text[1], sizeof text[1]);
        tbTextColumn(c[9], text[2], sizeof text[2]);
        rows.push_back({tbIntColumn(c[1], -1), tbIntColumn(c[2], -1), tbIntColumn(c[3], -1), tbIntColumn(c[5], -1),
                        tbIntColumn(c[6], -1), text[0], text[1], text[2]});
      }
      tbCloseScan(t, h);
    });
    return rows;
  }

  static int List(PackedDate date, uint32_t high, uint32_t low, std::vector<std::string>* names, std::string* cls) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      slist list = reinterpret_cast<slist>(1);
      char deviceClass[32] = "";
      rc = icGetObjectSetVols(t, date, high, low, &list, deviceClass);
      names->clear();
      for (int i = 0; list != nullptr && list[i] != nullptr; ++i) names->emplace_back(list[i]);
      if (list != nullptr) PK_FREE(list);
      *cls = deviceClass;
    });
    return rc;
  }
};

TEST_F(VolumeHistory, BackupSetVolumesAreRecordedAndListedInVolumeOrder) {
  const PackedDate date = Date(14, 9), other = Date(15, 9);
  InTransaction([&](tmTxnDesc* t) {
    // Out of order on purpose: the list follows the volume sequence.
    ASSERT_EQ(icAddObjectSetVolume(t, "VOL2", "FILECLASS", 0x777, 1, 2, "generate backupset n s", date), 0);
    ASSERT_EQ(icAddObjectSetVolume(t, "VOL1", "FILECLASS", 0x777, 1, 1, "generate backupset n s", date), 0);
    ASSERT_EQ(icAddObjectSetVolume(t, "VOL3", "OTHERCLASS", 0x777, 1, 3, "generate backupset n s", date), 0);
    // Another set of the same date, and the same set's id on another date.
    ASSERT_EQ(icAddObjectSetVolume(t, "VOL9", "FILECLASS", 0x778, 1, 1, "", date), 0);
    ASSERT_EQ(icAddObjectSetVolume(t, "VOL8", "FILECLASS", 0x777, 1, 1, "x", other), 0);
  });
  std::vector<std::string> names;
  std::string cls;
  ASSERT_EQ(List(date, 1, 0x777, &names, &cls), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"VOL1", "VOL2", "VOL3"}));
  EXPECT_EQ(cls, "FILECLASS");
  ASSERT_EQ(List(other, 1, 0x777, &names, &cls), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"VOL8"}));
  // A set without entries: 26 and no list.
  EXPECT_EQ(List(date, 2, 0x777, &names, &cls), 26);
  EXPECT_TRUE(names.empty());

  // Stored type 10, the id's high word as the series and its low word as
  // the operation; the command text only with the first volume.
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.volume);
    EXPECT_EQ(r.type, 10);
    EXPECT_EQ(r.series, 1);
    EXPECT_EQ(r.unique, 0);
    if (r.volume == "VOL1") {
      EXPECT_EQ(r.command, "generate backupset n s");
    }
    if (r.volume == "VOL2" || r.volume == "VOL3" || r.volume == "VOL9") {
      EXPECT_EQ(r.command, "");
    }
  }
}

TEST_F(VolumeHistory, ARepeatedKeyTakesTheNextUniqueNumber) {
  const PackedDate date = Date(20, 23);
  InTransaction([&](tmTxnDesc* t) {
    for (const char* v : {"VOLA", "VOLB", "VOLC"}) ASSERT_EQ(icAddObjectSetVolume(t, v, "C", 5, 0, 1, "cmd", date), 0);
  });
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)].unique, i);
  std::vector<std::string> names;
  std::string cls;
  ASSERT_EQ(List(date, 0, 5, &names, &cls), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"VOLA", "VOLB", "VOLC"}));
}

// The locks: a shared reader of backup sets lets another reader in; a mode
// outside 1 to 6 is refused with nothing locked; a group code locks its
// types and gives them back.
TEST_F(VolumeHistory, LocksOfRequestCodes) {
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(IcLockVolumeHistory(t, 15, 0), 5);
    EXPECT_EQ(IcLockVolumeHistory(t, 15, 7), 5);
    for (int code : {0, 6, 11, 14, 16, 17, 18, 15}) {
      SCOPED_TRACE(code);
      ASSERT_EQ(IcLockVolumeHistory(t, code, sLock), 0);
      IcUnlockVolumeHistory(t, code);
    }
    ASSERT_EQ(IcLockVolumeHistory(t, 15, xLock), 0);
    IcUnlockVolumeHistory(t, 15);
  });
}

}  // namespace
