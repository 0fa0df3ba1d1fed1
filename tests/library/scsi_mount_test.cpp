// Scratch and private mounts of a SCSI library on the simulated changer:
// real moves between slots and drives, real drive opens through the device
// seam, and a device type whose label reads answer as each case scripts
// (label found, another standard, no label, a failed drive), with the
// AUTOLABEL setting, the access mode and the relabel flag; the scratch
// mount's skip of unusable volumes and the barcode check of a label write.
#include <map>

#include "device/ps_dev.h"
#include "library/mm_int.h"
#include "storage/ss_int.h"
#include "tests/database/db_test_support.h"
#include "tests/library/scsi_lib_support.h"
#include "tests/support/test_clock.h"

namespace scsitest {
namespace {

using dbtest::ConsoleDuring;

constexpr int kRow = 24;  // an unused row of the device vectors

// What the label read of each cartridge answers, and the labels written.
struct LabelScript {
  std::mutex mutex;
  zoztest::SimScsiTarget* target = nullptr;
  std::map<std::string, std::pair<int, std::string>> reads;  // cartridge -> (rc, label)
  std::vector<std::string> written;
};
LabelScript& Script() {
  static LabelScript script;
  return script;
}

int KwOp(int fd, int16_t operation) {
  DdTapeOpRecord op{operation, {}, 0};
  return psDevIoctl(fd, KWIOCTOP, &op);
}

std::string CartridgeIn(MmsDriveDesc* drive) {
  return Script().target->ElementVolume("lib", drive->element);
}

PvrCallVectorGen LabelDeviceDoubleForTest() {
  PvrCallVectorGen row{};
  row.TestReady = [](MmsDriveDesc* drive, pvrMountDesc*) -> int {
    for (int i = 0; i < 3; ++i)
      if (KwOp(drive->fd, 6) == 0) return 1;
    return 0;
  };
  row.EjectVolume = [](MmsDriveDesc* drive, pvrMountDesc*) -> int {
    for (int i = 0; i < 3; ++i)
      if (KwOp(drive->fd, 5) == 0) return 0;
    return 30;
  };
  row.ReadLabel = [](MmsDriveDesc* drive, pvrMountDesc*, char* label, void* side) -> int {
    std::lock_guard<std::mutex> g(Script().mutex);
    auto it = Script().reads.find(CartridgeIn(drive));
    if (side != nullptr) *static_cast<int*>(side) = 0;
    if (it == Script().reads.end()) return 77;
    std::snprintf(label, MMS_VOLNAME_SIZE, "%s", it->second.second.c_str());
    return it->second.first;
  };
  row.WriteLabel = [](MmsDriveDesc* drive, const void* label, int) -> int {
    std::lock_guard<std::mutex> g(Script().mutex);
    Script().written.push_back(CartridgeIn(drive) + "=" + static_cast<const char*>(label));
    return 0;
  };
  return row;
}

class ScsiMount : public ScsiLibFixture {
 protected:
  void SetUp() override {
    ScsiLibFixture::SetUp();
    if (HasFatalFailure()) return;
    zoztest::ClockSpeed(20000);
    row_ = LabelDeviceDoubleForTest();
    saved_ = PvrSetGenRowForTest(kRow, &row_);
    {
      std::lock_guard<std::mutex> g(Script().mutex);
      Script().target = target.get();
      Script().reads.clear();
      Script().written.clear();
    }
    ASSERT_EQ(BuildConfig(lib), 0);
    lib->online = 1;
    lib->libInfoBuild = 1;
    config()->libInfo->robotEject = 0;
    drive = drives[0];
    drive->devType = kRow;
    drive->model = 0;
    drive->fd = -1;
    std::snprintf(drive->device, sizeof drive->device, "/sim/drv0");
    drive->state = MMS_DRIVE_EMPTY;
  }
  void TearDown() override {
    if (drive != nullptr) PvrCloseDrive(drive);
    PvrSetGenRowForTest(kRow, saved_);
    ScsiLibFixture::TearDown();
  }
  void Read(const std::string& cartridge, int rc, const std::string& label) {
    std::lock_guard<std::mutex> g(Script().mutex);
    Script().reads[cartridge] = {rc, label};
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> g(Script().mutex);
    return Script().written;
  }
  // After a mount: the cartridge back in the slot, the drive empty.
  void Dismount(uint16_t home) {
    PvrCloseDrive(drive);
    int cc = 0;
    drive->state = MMS_DRIVE_LOADED;
    ASSERT_EQ(MoveVolume(lib, drive->element, home, 0, &cc, 0, drive, nullptr), 0);
  }

  PvrCallVectorGen row_{};
  const PvrCallVectorGen* saved_ = nullptr;
  MmsDriveDesc* drive = nullptr;
};

TEST_F(ScsiMount, PrivateMountsByAutolabelModeAndLabelRead) {
  struct Case {
    const char* name;
    int autoLabel;  // 0 NO, 1 YES, 2 OVERWRITE
    int mode;       // 1 read-write
    int relabel;
    int readRc;
    const char* label;
    int rc;
    bool written;
    const char* message;
  } cases[] = {
      {"label read", 0, 1, 0, 0, "VOL001", 0, false, nullptr},
      {"another label", 0, 1, 0, 0, "OTHER", 3, false, "BQX8356E"},
      {"no label, YES", 1, 1, 0, 77, "", 0, true, "BQX8810I"},
      {"no label, YES, read-only", 1, 0, 0, 77, "", 3, false, "BQX8355E"},
      {"no label, NO", 0, 1, 0, 77, "", 3, false, "BQX8355E"},
      {"other standard, YES", 1, 1, 1, 51, "", 3, false, "BQX8355E"},
      {"other standard, OVERWRITE", 2, 1, 1, 51, "", 0, true, "BQX8810I"},
      {"another label, OVERWRITE, no relabel", 2, 1, 0, 0, "OTHER", 3, false, "BQX8356E"},
      {"another label, OVERWRITE, relabel", 2, 1, 1, 0, "OTHER", 0, true, "BQX8810I"},
      {"unreadable, YES", 1, 1, 1, 47, "", 3, false, "BQX8355E"},
      {"failed drive", 1, 1, 0, 60, "", 60, false, "BQX8355E"},
  };
  AddVolume("VOL001", 1, 1001);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lib->autoLabel = k.autoLabel != 0 ? 1 : 0;
    lib->autoLabelOverwrite = k.autoLabel == 2 ? 1 : 0;
    Read("C1", k.readRc, k.label);
    const size_t before = Written().size();
    ASSERT_EQ(PreparePrivateVolume("LIB1", "VOL001"), 0);
    int mounted = -1;
    int rc = -1;
    std::string console = ConsoleDuring([&] {
      rc = MountPrivateVolume(lib, drive, kRow, k.mode, "VOL001", 1, k.relabel, 0, 0, 0, nullptr, &mounted);
    });
    EXPECT_EQ(rc, k.rc);
    EXPECT_EQ(mounted, rc == 0 ? 1 : 0);
    EXPECT_EQ(Written().size() > before, k.written);
    if (k.message != nullptr) {
      EXPECT_NE(console.find(k.message), std::string::npos) << console;
    }
    VolumeRow row = ReadVolume("VOL001");
    EXPECT_EQ(row.status, 1);  // a private mount never changes the status
    if (rc == 0) {
      EXPECT_EQ(target->ElementVolume("lib", kDrive0), "C1");
      EXPECT_EQ(row.element.inDrive, 1);
      EXPECT_STREQ(static_cast<ScsiDriveState*>(drive->libTypeData)->loadedVolume, "VOL001");
      EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL001"), 1);
      MmsReleaseLibVolume("LIB1", "VOL001");
      Dismount(1001);
      ASSERT_EQ(EndVolumeUse(lib, "VOL001", 0), 0);
    } else {
      // Everything undone: the cartridge home, the row out of the drive,
      // the reservation given back.
      EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
      EXPECT_EQ(row.element.inDrive, 0);
      EXPECT_EQ(static_cast<ScsiDriveState*>(drive->libTypeData)->loadedHome, SCSI_NO_HOME);
      EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL001"), 0);
    }
  }
  // A two-sided medium is never labelled.
  lib->autoLabel = 1;
  Read("C1", 77, "");
  ASSERT_EQ(PreparePrivateVolume("LIB1", "VOL001"), 0);
  int mounted = 0;
  EXPECT_EQ(MountPrivateVolume(lib, drive, kRow, 1, "VOL001", 1, 1, 1, 0, 0, nullptr, &mounted), 3);
  EXPECT_EQ(Written().size(), 3u);
}

TEST_F(ScsiMount, ScratchMountSkipsUnusableVolumesAndMakesThemPrivate) {
  lib->autoLabel = 1;
  // Lowest counters first: the missing one, then a wrong label, then one
  // whose cartridge's barcode differs from its name, then a good one.
  AddVolume("MISSING", 0, 1009, 0, 0, MEDIA_NOT_OPTICAL, 0);
  AddVolume("WRONG", 0, 1002, 0, 0, MEDIA_NOT_OPTICAL, 1);
  AddVolume("NOTTAG", 0, 1003, 0, 0, MEDIA_NOT_OPTICAL, 2);
  AddVolume("VOL004", 0, 1004, 0, 0, MEDIA_NOT_OPTICAL, 3);
  Read("C2", 0, "SOMEONE");
  Read("C3", 77, "");
  Read("C4", 77, "");
  char volume[MMS_VOLNAME_SIZE] = "";
  int mounted = 0;
  int rc = -1;
  std::string console = ConsoleDuring(
      [&] { rc = MountScratchVolume(lib, drive, kRow, 1, volume, 1, 0, 0, 0, nullptr, &mounted); });
  ASSERT_EQ(rc, 0) << console;
  EXPECT_EQ(mounted, 1);
  EXPECT_STREQ(volume, "VOL004");
  for (const char* m : {"BQX8312E", "BQX8358W", "BQX8778W", "BQX8356E", "BQX8810I"})
    EXPECT_NE(console.find(m), std::string::npos) << m << ": " << console;
  // The label written is the cartridge's barcode, which is the volume's name.
  EXPECT_EQ(Written(), (std::vector<std::string>{"C4=VOL004"}));
  EXPECT_EQ(ReadVolume("MISSING").status, 1);
  EXPECT_EQ(ReadVolume("WRONG").status, 1);
  EXPECT_EQ(ReadVolume("NOTTAG").status, 1);
  VolumeRow chosen = ReadVolume("VOL004");
  EXPECT_EQ(chosen.status, 1);
  EXPECT_EQ(chosen.use.useCounter, 4);
  EXPECT_EQ(chosen.element.inDrive, 1);
  EXPECT_EQ(target->ElementVolume("lib", 1002), "C2");
  EXPECT_EQ(target->ElementVolume("lib", 1003), "C3");
  EXPECT_EQ(target->ElementVolume("lib", kDrive0), "C4");
  for (const char* v : {"MISSING", "WRONG", "NOTTAG"}) EXPECT_EQ(MmsVolumeIsReserved("LIB1", v), 0) << v;
  MmsReleaseLibVolume("LIB1", "VOL004");
  Dismount(1004);
  // No scratch volume left.
  EXPECT_EQ(MountScratchVolume(lib, drive, kRow, 1, volume, 1, 0, 0, 0, nullptr, &mounted), 3);
}

TEST_F(ScsiMount, LabelRcOkTable) {
  struct Case {
    int read, scratch, overwrite, ok;
  } cases[] = {{0, 1, 0, 1},  {47, 1, 0, 1}, {51, 1, 0, 0}, {51, 1, 1, 1}, {77, 1, 0, 1}, {60, 1, 0, 1},
               {77, 0, 0, 1}, {51, 0, 0, 0}, {51, 0, 1, 1}, {47, 0, 1, 0}, {60, 0, 1, 0}};
  for (const Case& k : cases)
    EXPECT_EQ(LabelRcOk(k.read, k.scratch, k.overwrite), k.ok) << k.read << " " << k.scratch << " " << k.overwrite;
}

TEST_F(ScsiMount, ScratchOverwriteNeverLabelsOverAKnownVolume) {
  lib->autoLabel = 1;
  lib->autoLabelOverwrite = 1;
  // The first scratch volume's cartridge carries the label of a storage
  // pool's volume; the second one's a label nothing knows.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kSsVolumeNames, &h), 0);
    ColumnVector row[6] = {};
    row[0] = tbStringColumn("OLDPOOL");
    row[1] = admtest::Int32(77);
    row[2] = admtest::Int32(1);
    row[3] = admtest::Int32(SS_STRATEGY_SEQ);
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  AddVolume("VOL002", 0, 1002, 0, 0, MEDIA_NOT_OPTICAL, 0);
  AddVolume("VOL003", 0, 1003, 0, 0, MEDIA_NOT_OPTICAL, 1);
  Read("C2", 0, "OLDPOOL");
  Read("C3", 0, "NOBODY");
  char volume[MMS_VOLNAME_SIZE] = "";
  int mounted = 0;
  int rc = -1;
  std::string console = ConsoleDuring(
      [&] { rc = MountScratchVolume(lib, drive, kRow, 1, volume, 1, 0, 0, 0, nullptr, &mounted); });
  ASSERT_EQ(rc, 0) << console;
  EXPECT_STREQ(volume, "VOL003");
  EXPECT_NE(console.find("BQX8808E"), std::string::npos) << console;
  EXPECT_EQ(Written(), (std::vector<std::string>{"C3=VOL003"}));
  EXPECT_EQ(ReadVolume("VOL002").status, 1);
  EXPECT_EQ(target->ElementVolume("lib", 1002), "C2");
  MmsReleaseLibVolume("LIB1", "VOL003");
  Dismount(1003);
}

// Without the database: every cartridge found in a drive goes back to a
// slot, its home from the device configuration's inventory lines when its
// label is there, else the first empty slot.
TEST_F(ScsiMount, InitialisationWithoutTheDatabaseEmptiesTheDrives) {
  MmsDriveDesc* other = drives[1];
  other->devType = kRow;
  other->model = 0;
  other->fd = -1;
  std::snprintf(other->device, sizeof other->device, "/sim/drv1");
  int cc = 0;
  ASSERT_EQ(MoveVolume(lib, 1001, kDrive0, 0, &cc, 0, nullptr, nullptr), 0);
  ASSERT_EQ(MoveVolume(lib, 1005, kDrive1, 0, &cc, 0, nullptr, nullptr), 0);
  drive->state = MMS_DRIVE_LOADED;
  other->state = MMS_DRIVE_LOADED;
  Read("C1", 0, "VOL001");
  Read("C5", 0, "STRAY");
  ASSERT_EQ(AddDevconfigInv("LIB1", "VOL001", 1001), 0);
  SetNoReadDbForTest(1);
  lib->online = 0;
  std::string console;
  console = ConsoleDuring([&] { ASSERT_EQ(NoReadDbInitLib(lib), 0); });
  EXPECT_EQ(lib->online, 1);
  EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
  EXPECT_EQ(target->ElementVolume("lib", 1005), "C5");  // the first empty slot then
  EXPECT_EQ(target->ElementVolume("lib", kDrive0), "");
  EXPECT_EQ(target->ElementVolume("lib", kDrive1), "");
  EXPECT_NE(console.find("BQX8772I"), std::string::npos) << console;
  EXPECT_EQ(drive->state, MMS_DRIVE_EMPTY);
  EXPECT_EQ(other->state, MMS_DRIVE_EMPTY);
}

}  // namespace
}  // namespace scsitest
