// The SCSI library audit, SETLIBDEVICE, the ready wait and drive cleaning
// on the simulated changer with its two drives, on the program's clock.
#include "library/mm_int.h"
#include "tests/library/scsi_row_support.h"

namespace scsitest {
namespace {

// Fixture for the audit, drive and cleaner tests. Its helpers turn a library call into a return
// code plus the console text written during it, and they build the cartridge's place, the drive's
// record and the inventory row separately, so a test can make the three disagree.
class ScsiAuditRow : public ScsiLibType {
 protected:
  // The request lives on this stack frame and its mutex is destroyed right after the call, so
  // nothing may still be using it once ScsiAudit has returned. The -1 start value shows up if the
  // call never sets a code.
  int Audit(int checkLabel, std::string* console) {
    MmsAuditReq request{};
    request.library = lib;
    request.checkLabel = checkLabel;
    pkCreateMutex(&request.mutex);
    int rc = -1;
    *console = ConsoleDuring([&] { rc = ScsiAudit(&request); });
    pkDestroyMutex(&request.mutex);
    return rc;
  }
  // The changer reports slots 1006 to 1008 empty: every full slot has a
  // valid barcode.
  void OnlyBarcodedSlots() {
    changer->Rewrite(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, [](void* record) {
      auto* r = static_cast<DdInventoryRecordWide*>(record);
      // Inventory records of another size pass unchanged, which also keeps indexes 6 to 8 inside
      // the entry array. Index i stands for element 1000 + i, so 6 is slot 1006.
      if (r->slots != 10) return;
      auto* s = static_cast<DdSlotEntry*>(r->slotEntries);
      for (int i = 6; i <= 8; ++i) {
        s[i].full = 0;
        s[i].tagValid = 0;
      }
    });
  }
  // Moves the cartridge with the library's own MoveVolume. What the drive is noted to hold is
  // written by Record, so a test can load a cartridge that the drive's record does not name. A
  // failed ASSERT leaves just this helper, not the test that called it.
  void Load(uint16_t slot, MmsDriveDesc* drive) {
    int cc = 0;
    ASSERT_EQ(MoveVolume(lib, slot, drive->element, 0, &cc, 0, nullptr, nullptr), 0);
  }
  // Writes the drive's record directly and moves nothing; the name is cut to the size of the
  // field.
  void Record(MmsDriveDesc* drive, const char* volume, uint16_t home) {
    auto* s = static_cast<ScsiDriveState*>(drive->libTypeData);
    std::snprintf(s->loadedVolume, sizeof s->loadedVolume, "%s", volume);
    s->loadedHome = home;
  }
  // The call runs between MmsLockMutex and MmsUnlockMutex, and the caller must pass room for the
  // four result values the tests look at.
  int SetLibDevice(MmsDriveDesc* drive, int32_t* result, std::string* console) {
    int rc = -1;
    *console = ConsoleDuring([&] {
      MmsLockMutex();
      rc = ScsiSetLibDevice(drive, result);
      MmsUnlockMutex();
    });
    return rc;
  }
  // Status 2 marks the row as a cleaner. The cases that use this helper delete their rows again,
  // so that the next case can add the same names with other numbers of cleanings.
  void AddCleaner(const char* volume, uint16_t home, int cleaningsLeft) {
    LibVolElementData e{home, 0, 0, MEDIA_NOT_OPTICAL, 0};
    LibVolUseData u{};
    u.cleaningsLeft = cleaningsLeft;
    ASSERT_EQ(MmsCreateInvEntry("LIB1", volume, 2, &e, sizeof e, &u, sizeof u, nullptr), 0);
  }
};

// Walks through three early ends: no rows gives 0, two busy drives give 183 and two offline drives
// give 208. The first two must come before the changer is even asked for its inventory.
TEST_F(ScsiAuditRow, AnAuditWithoutRowsOrWithADriveInUseMovesNothing) {
  std::string console;
  changer->Clear();
  EXPECT_EQ(Audit(0, &console), 0);
  EXPECT_EQ(changer->Count(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE), 0);
  EXPECT_EQ(changer->Count(ORVA_LBIOC_MOVE_MEDIUM), 0);
  AddVolume("VOL001", 1, 1001);
  drives[0]->state = MMS_DRIVE_RESERVED;
  drives[1]->state = MMS_DRIVE_LOADED;
  EXPECT_EQ(Audit(0, &console), 183);
  EXPECT_EQ(changer->Count(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE), 0);
  // A refused audit has to leave its activity count at 0, or the library would go on counting an
  // audit that is not running.
  EXPECT_EQ(Config(lib)->activityCount[ACT_AUDIT], 0);
  // Without a usable drive: 208.
  for (MmsDriveDesc* d : drives) {
    // The state goes back to empty so that being offline is the one reason left for the refusal.
    d->state = MMS_DRIVE_EMPTY;
    d->online = 0;
  }
  EXPECT_EQ(Audit(0, &console), 208);
}

TEST_F(ScsiAuditRow, ABarcodeAuditRewritesHomesAndDeletesRowsWithoutASlotInBatches) {
  // With slots 1006 to 1008 reported empty, no slot has to be read in a drive. The zero move count
  // further down depends on this.
  OnlyBarcodedSlots();
  AddVolume("VOL001", 1, 1005);        // home wrong
  AddVolume("VOL002", 1, 1002, 1, kDrive0);  // recorded in a drive
  // Twelve rows whose volumes are in no slot: more than one batch.
  for (int i = 0; i < 12; ++i) AddVolume(("GONE" + std::to_string(i + 10)).c_str(), 0, 1003);
  std::string console;
  EXPECT_EQ(Audit(0, &console), 0) << console;
  EXPECT_EQ(ReadVolume("VOL001").element.homeElement, 1001);
  EXPECT_EQ(ReadVolume("VOL002").element.inDrive, 0);
  EXPECT_EQ(ReadVolume("VOL002").element.homeElement, 1002);
  // The names run from GONE10 to GONE21; adding 10 keeps the number at two digits. All twelve are
  // looked up, so a row missed where one batch ends and the next begins would be noticed.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(ReadVolume(("GONE" + std::to_string(i + 10)).c_str()).found);
  EXPECT_NE(console.find("BQX8455W"), std::string::npos) << console;
  // The three use codes follow from the rows left after the audit: 1001 is now the home of VOL001,
  // 1003 holds a cartridge but lost its GONE rows, and 1006 was reported empty.
  EXPECT_EQ(UseOfSlot(1001), USE_ALLOCATED);
  EXPECT_EQ(UseOfSlot(1003), USE_FULL);  // a cartridge without a row
  EXPECT_EQ(UseOfSlot(1006), USE_EMPTY);
  // No cartridge was moved: every slot was settled by its barcode.
  EXPECT_EQ(changer->Count(ORVA_LBIOC_MOVE_MEDIUM), 0);
  for (MmsDriveDesc* d : drives) EXPECT_EQ(d->state, MMS_DRIVE_EMPTY);
  EXPECT_EQ(Config(lib)->activityCount[ACT_AUDIT], 0);
  // Reading labels, the workers read the slots without a barcode too.
  EXPECT_EQ(Audit(1, &console), 0) << console;
  EXPECT_GT(changer->Count(ORVA_LBIOC_MOVE_MEDIUM), 0);
  EXPECT_EQ(ReadVolume("VOL001").element.homeElement, 1001);
}

TEST_F(ScsiAuditRow, ADriveThatCannotBeEmptiedStopsTheAudit) {
  AddVolume("VOL001", 1, 1001, 1, kDrive0);
  Load(1001, drives[0]);
  Record(drives[0], "VOL001", 1001);
  // The failure is set for 100 moves, so it also meets retries made inside the audit. It applies
  // to moves out of the drive and is set after Load, which has to succeed.
  changer->FailMoveFrom(kDrive0, 100, 412);
  std::string console;
  EXPECT_EQ(Audit(0, &console), 183);
  EXPECT_NE(console.find("BQX8834E"), std::string::npos) << console;
  EXPECT_NE(console.find("VOL001"), std::string::npos);
  // The cartridge is still in the drive, and the message named its volume, so an operator can tell
  // what has to be taken out.
  EXPECT_EQ(target->ElementVolume("lib", kDrive0), "C1");
}

// Each case builds on the end of the one before: the cartridge is back in slot 1001 and the
// drive's record is cleared. For 317 the first move out of the drive fails, the second one
// succeeds and C1 is home again.
TEST_F(ScsiAuditRow, SetLibDeviceEmptiesTheDriveByTheChangersAnswer) {
  struct Case {
    const char* name;
    bool inDrive;      // the cartridge really is in the drive
    bool recorded;     // the drive's record names the volume
    int32_t compcode;  // the first move's failure (0 none)
    bool audit;        // 8358
  } cases[] = {
      {"recorded, moved home", true, true, 0, false},
      {"found by its label, moved home", true, false, 0, false},
      {"317 retried once", true, true, 317, false},
      {"another code retried with reporting", true, true, 412, false},
      {"314: no volume in the drive", false, true, 314, true},
  };
  AddVolume("VOL001", 1, 1001);
  MmsDriveDesc* drive = drives[0];
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    changer->Clear();
    if (k.inDrive) Load(1001, drive);
    if (k.recorded) Record(drive, "VOL001", 1001);
    // One failure is set, so a retry goes through. Load moves from the slot and not from the
    // drive, so it could not use the failure up.
    if (k.compcode != 0) changer->FailMoveFrom(kDrive0, 1, k.compcode);
    drive->state = MMS_DRIVE_EMPTY;
    // Filled with -1 so that an entry the call leaves unwritten fails the checks below.
    int32_t result[4] = {-1, -1, -1, -1};
    std::string console;
    EXPECT_EQ(SetLibDevice(drive, result, &console), 0);
    EXPECT_EQ(result[0], 1);
    EXPECT_EQ(result[1], 1);
    EXPECT_EQ(result[2], 0);
    EXPECT_EQ(result[3], 1);
    EXPECT_EQ(console.find("BQX8358W") != std::string::npos, k.audit) << console;
    EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
    EXPECT_EQ(target->ElementVolume("lib", kDrive0), "");
    EXPECT_EQ(drive->state, MMS_DRIVE_EMPTY);
    EXPECT_EQ(static_cast<ScsiDriveState*>(drive->libTypeData)->loadedHome, SCSI_NO_HOME);
  }
  // A drive owned by a library client is left alone, LOADED.
  changer->Clear();
  std::snprintf(drive->allocatedTo, sizeof drive->allocatedTo, "CLIENT1");
  std::snprintf(drive->ownerVolume, sizeof drive->ownerVolume, "VOL001");
  int32_t result[4];
  std::string console;
  EXPECT_EQ(SetLibDevice(drive, result, &console), 0);
  EXPECT_EQ(drive->state, MMS_DRIVE_LOADED);
  // The mount is counted although no cartridge moves, because the drive is taken to be in use by
  // its owner.
  EXPECT_EQ(Config(lib)->mountCount, 1);
  EXPECT_EQ(changer->Count(ORVA_LBIOC_MOVE_MEDIUM), 0);
}

TEST_F(ScsiAuditRow, TheReadyWaitEndsAtTheDeviceTypesLimit) {
  struct Case {
    int devType;
    bool withMountPoint;
    // The limits are 6, 25, 150 and 6 minutes in milliseconds. The first case passes no mount
    // point and still gets a limit.
    int64_t limitMs;
  } cases[] = {{kRow, false, 360000}, {DEVTYPE_WORM, true, 1500000}, {DEVTYPE_WORM12, true, 9000000},
               {DEVTYPE_LTO, true, 360000}};
  // Faster time keeps limits of up to 150 minutes bearable. The waits are measured with ClockMs,
  // on the same clock, and not in real time.
  zoztest::ClockSpeed(1000);
  // The drive is not open: every test answers at once that it is not ready.
  MmsDriveDesc* drive = drives[0];
  int descriptor = -1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.devType);
    cls_->devType = k.devType;
    const int64_t start = zoztest::ClockMs();
    int rc = -1;
    std::string console =
        ConsoleDuring([&] { rc = ScsiWaitUntilReady(drive, k.withMountPoint ? mp_.get() : nullptr); });
    const int64_t waited = zoztest::ClockMs() - start;
    EXPECT_EQ(rc, 154);
    EXPECT_NE(console.find("BQX8304E"), std::string::npos);
    EXPECT_GE(waited, k.limitMs);
    // Half a limit is left for the wait to overrun. The ranges of the different limits stay apart
    // (360000 to 540000, 1500000 to 2250000, 9000000 to 13500000), so a wait that used another
    // type's limit cannot pass.
    EXPECT_LT(waited, k.limitMs + k.limitMs / 2);
  }
  // A drive with a cartridge answers at once.
  PvrCloseDrive(drive);
  Load(1001, drive);
  ASSERT_EQ(PvrOpenTapeDrive(drive, 0, 0, &descriptor), 0);
  // ScsiWaitUntilReady is given just the drive, so the open descriptor has to be stored there
  // first.
  drive->fd = descriptor;
  EXPECT_EQ(ScsiWaitUntilReady(drive, nullptr), 0);
}

// Covers the choice and the warning together: 4 and 2 left picks CLN1, a tie keeps the first in
// key order, and the warning comes at 5 left but no longer at 6.
TEST_F(ScsiAuditRow, TheCleanerWithTheFewestCleaningsLeftIsChosen) {
  struct Case {
    const char* name;
    std::vector<int> left;  // cleaners CLN0, CLN1, ... in key order
    int rc;
    const char* chosen;
    bool fewLeft;  // 8915
  } cases[] = {
      {"3 and 3: the first", {3, 3}, 0, "CLN0", true},
      {"4 and 2: the one with 2", {4, 2}, 0, "CLN1", true},
      {"0 is never chosen", {0, 7}, 0, "CLN1", false},
      {"5 left warns", {5}, 0, "CLN0", true},
      {"6 left does not", {6}, 0, "CLN0", false},
      {"none left", {0}, 3, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t i = 0; i < k.left.size(); ++i)
      AddCleaner(("CLN" + std::to_string(i)).c_str(), static_cast<uint16_t>(1004 + i), k.left[i]);
    // Left unset on purpose of the comparison below: with no usable cleaner the call must still
    // write an empty name, since the buffer is compared with "" in that case as well.
    char cleaner[MMS_VOLNAME_SIZE];
    int rc = -1;
    std::string console = ConsoleDuring([&] { rc = FindCleaningVolume("LIB1", cleaner); });
    EXPECT_EQ(rc, k.rc);
    EXPECT_STREQ(cleaner, k.chosen);
    EXPECT_EQ(console.find("BQX8915W") != std::string::npos, k.fewLeft) << console;
    if (rc != 0) {
      EXPECT_NE(console.find("BQX8910E"), std::string::npos);
    }
    // Only the chosen one stays reserved.
    for (size_t i = 0; i < k.left.size(); ++i) {
      const std::string name = "CLN" + std::to_string(i);
      // When nothing was chosen the expected name is empty and matches no cleaner, so each of them
      // must be unreserved.
      EXPECT_EQ(MmsVolumeIsReserved("LIB1", name.c_str()), name == k.chosen ? 1 : 0) << name;
      MmsReleaseLibVolume("LIB1", name.c_str());
      ASSERT_EQ(MmsDeleteInvEntry("LIB1", name.c_str()), 0);
    }
  }
}

// The row of CLN1 points at slot 1001, where C1 lies, so the cleaning loads C1. Whether C1 then
// acts as a cleaner or as a data cartridge is decided by the set of cleaners, not by the
// inventory.
TEST_F(ScsiAuditRow, CleaningByTheCartridgesBehaviourInTheDrive) {
  struct Case {
    const char* name;
    bool cleaner;    // the cartridge behaves as a cleaner (never ready)
    bool stuck;      // the changer cannot take it out of the drive
    int rc;
    int state;
    const char* message;
    int leftAfter;
  } cases[] = {
      {"cleaned", true, false, 0, MMS_DRIVE_RESERVED, "BQX8908I", 2},
      {"cleaner stuck in the drive", true, true, 212, MMS_DRIVE_UNKNOWN, "BQX8469E", 3},
      {"a data cartridge", false, false, 212, MMS_DRIVE_RESERVED, "BQX8911E", -1},
  };
  MmsDriveDesc* drive = drives[0];
  drive->mode = 0;
  AddVolume("VOL001", 1, 1005);  // C1's label names a volume of the library
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    changer->Clear();
    AddCleaner("CLN1", 1001, 3);
    {
      std::lock_guard<std::mutex> g(TheLabels().mutex);
      TheLabels().cleaners.clear();
      if (k.cleaner) TheLabels().cleaners.insert("C1");
    }
    // The count is large enough to outlast the retries made over 300 seconds; a small one would
    // run out and let the cartridge go home.
    if (k.stuck) changer->FailMoveFrom(kDrive0, 100000, 412);
    drive->state = MMS_DRIVE_RESERVED;
    const int64_t start = zoztest::ClockMs();
    int rc = -1;
    std::string console = ConsoleDuring([&] { rc = DoDriveCleaning(drive, nullptr); });
    EXPECT_EQ(rc, k.rc) << console;
    EXPECT_EQ(drive->state, k.state);
    EXPECT_NE(console.find(k.message), std::string::npos) << console;
    // The reservation must be given back on success and on both failures, or the cleaner could not
    // be picked again.
    EXPECT_EQ(MmsVolumeIsReserved("LIB1", "CLN1"), 0);
    if (k.stuck) {
      // Given up only after 300 seconds since the load.
      EXPECT_GE(zoztest::ClockMs() - start, 300000);
      // The failure that was set has to be dropped before the cartridge can be moved home by hand,
      // otherwise the next case would start with a full drive.
      changer->Clear();
      {
        std::lock_guard<std::mutex> g(TheLabels().mutex);
        TheLabels().cleaners.clear();
      }
      int cc = 0;
      ASSERT_EQ(MoveVolume(lib, kDrive0, 1001, 0, &cc, 0, nullptr, nullptr), 0);
    }
    if (!k.cleaner) {
      // Audit asked for, since the label names a library volume.
      EXPECT_NE(console.find("BQX8358W"), std::string::npos) << console;
    }
    EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
    VolumeRow row = ReadVolume("CLN1");
    // A value of -1 skips these checks. A finished cleaning takes one off, 3 to 2, while a cleaner
    // stuck in the drive keeps its 3.
    if (k.leftAfter >= 0) {
      EXPECT_EQ(row.use.cleaningsLeft, k.leftAfter);
      EXPECT_EQ(row.element.inDrive, k.stuck ? 1 : 0);  // a stuck cleaner is still in the drive
    }
    // The row is removed if it is still there, so the next AddCleaner starts without one.
    if (row.found) {
      MmsReleaseLibVolume("LIB1", "CLN1");
      ASSERT_EQ(MmsDeleteInvEntry("LIB1", "CLN1"), 0);
    }
    ClearDriveState(drive);
  }
}

}  // namespace
}  // namespace scsitest
