// The activity gate of a SCSI library, its slots, the volume use recorded
// in the library inventory, the scratch choice, moves with the fetch-back
// of a cartridge stuck in a drive, and the initialisation of a library from
// the changer and the inventory (also by its thread after two minutes).
#include <atomic>
#include <chrono>
#include <thread>

#include "device/ps_dev.h"
#include "library/mm_int.h"
#include "tests/database/db_test_support.h"
#include "tests/library/scsi_lib_support.h"
#include "tests/support/test_clock.h"

namespace scsitest {
namespace {

using dbtest::ConsoleDuring;

// Polls in real time (the program's clock may run fast), for at most 30 seconds.
bool PollReal(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

int Running(MmsLibDesc* lib, int activity) {
  MmsLockMutex();
  int n = Config(lib)->activityCount[activity];
  MmsUnlockMutex();
  return n;
}
int Waiting(MmsLibDesc* lib) {
  MmsLockMutex();
  int n = 0;
  for (ActivityWaiter* w = Config(lib)->waitHead; w != nullptr; w = w->next) ++n;
  MmsUnlockMutex();
  return n;
}

class ScsiGate : public ScsiLibFixture {
 protected:
  void SetUp() override {
    ScsiLibFixture::SetUp();
    if (HasFatalFailure()) return;
    lib->online = 1;
  }
  // A BeginActivity on a thread of its own; its result when it returns.
  struct Arrival {
    std::thread thread;
    std::atomic<int> rc{-1};
    ActivityWaiter* slot = nullptr;
  };
  void Arrive(Arrival* a, int activity) {
    a->thread = std::thread([a, activity] { a->rc = BeginActivity("LIB1", activity, &a->slot); });
  }
};

TEST_F(ScsiGate, ActivitiesStartOrWaitAsTheTableSays) {
  // Running activities, the one that arrives, whether it starts at once.
  struct Case {
    std::vector<int> running;
    int arriving;
    bool starts;
  } cases[] = {
      {{}, ACT_AUDIT, true},
      {{ACT_MOUNT}, ACT_MOUNT, true},
      {{ACT_MOUNT, ACT_DISMOUNT}, ACT_CHECKOUT, true},
      {{ACT_CHECKOUT}, ACT_MOUNT, true},
      {{ACT_CHECKOUT}, ACT_AUTO_CHECKIN, false},
      {{ACT_MANUAL_CHECKIN}, ACT_MANUAL_CHECKIN, false},
      {{ACT_DISMOUNT}, ACT_AUDIT, true},
      {{ACT_MOUNT}, ACT_AUDIT, false},
      {{ACT_AUDIT}, ACT_DISMOUNT, true},
      {{ACT_AUDIT}, ACT_MOUNT, false},
      {{ACT_INIT}, ACT_DISMOUNT, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(ActivityName(k.arriving));
    MmsLockMutex();
    for (int r : k.running) Config(lib)->activityCount[r] += 1;
    EXPECT_EQ(ActivityCanBegin(lib, k.arriving, 1) != 0, k.starts);
    for (int r : k.running) Config(lib)->activityCount[r] -= 1;
    MmsUnlockMutex();
  }
  // The table is symmetric.
  for (int a = 0; a < SCSI_ACTIVITIES; ++a)
    for (int b = 0; b < SCSI_ACTIVITIES; ++b) EXPECT_EQ(ActivitiesCompatible[a][b], ActivitiesCompatible[b][a]);
  // An audit waits while a volume is mounted.
  Config(lib)->mountCount = 1;
  EXPECT_EQ(ActivityCanBegin(lib, ACT_AUDIT, 1), 0);
  Config(lib)->mountCount = 0;
  EXPECT_STREQ(ActivityName(7), "?");
  EXPECT_STREQ(ActivityName(ACT_MANUAL_CHECKIN), "MANUAL CHECKIN");
}

TEST_F(ScsiGate, WaitersQueueInOrderAndACancelledAuditLeavesTheCountsAlone) {
  ASSERT_EQ(BeginActivity("LIB1", ACT_CHECKOUT, nullptr), 0);
  EXPECT_EQ(lib->referenceCount, 1);
  Arrival audit, mount;
  Arrive(&audit, ACT_AUDIT);
  ASSERT_TRUE(PollReal([&] { return Waiting(lib) == 1; }));
  // A mount could run beside the check-out, but not overtake the audit.
  Arrive(&mount, ACT_MOUNT);
  ASSERT_TRUE(PollReal([&] { return Waiting(lib) == 2; }));
  EXPECT_EQ(mount.rc.load(), -1);
  EXPECT_EQ(Running(lib, ACT_MOUNT), 0);

  // The audit's process is cancelled: 196 for it, the mount starts.
  MmsLockMutex();
  ActivityWaiter* w = audit.slot;
  ASSERT_NE(w, nullptr);
  CancelWaitingAudit(lib, w);
  MmsUnlockMutex();
  audit.thread.join();
  mount.thread.join();
  EXPECT_EQ(audit.rc.load(), 196);
  EXPECT_EQ(audit.slot, nullptr);
  EXPECT_EQ(mount.rc.load(), 0);
  EXPECT_EQ(Running(lib, ACT_AUDIT), 0);
  EXPECT_EQ(Running(lib, ACT_MOUNT), 1);
  EXPECT_EQ(Running(lib, ACT_CHECKOUT), 1);
  EXPECT_EQ(lib->referenceCount, 2);

  // A second audit waits for both to end.
  Arrival second;
  Arrive(&second, ACT_AUDIT);
  ASSERT_TRUE(PollReal([&] { return Waiting(lib) == 1; }));
  EndActivity("LIB1", ACT_CHECKOUT);
  EXPECT_EQ(Waiting(lib), 1);
  EndActivity("LIB1", ACT_MOUNT);
  second.thread.join();
  EXPECT_EQ(second.rc.load(), 0);
  EXPECT_EQ(Running(lib, ACT_AUDIT), 1);
  EndActivity("LIB1", ACT_AUDIT);
  EXPECT_EQ(lib->referenceCount, 0);
  EXPECT_EQ(BeginActivity("NOSUCH", ACT_MOUNT, nullptr), 145);
  lib->changeState = MMS_LIB_BEING_DELETED;
  EXPECT_EQ(BeginActivity("LIB1", ACT_MOUNT, nullptr), 242);
  lib->changeState = MMS_LIB_STABLE;
}

TEST_F(ScsiGate, TheFirstActivityInitialisesAndAFailedInitFailsEveryWaiter) {
  lib->online = 0;
  // The changer cannot be opened: the activity's own initialisation fails.
  zoztest::ClockSpeed(20000);
  changer->FailOpens(4);
  std::string console = ConsoleDuring([&] { EXPECT_EQ(BeginActivity("LIB1", ACT_MOUNT, nullptr), 173); });
  EXPECT_NE(console.find("BQX8441E"), std::string::npos);
  EXPECT_EQ(lib->referenceCount, 0);
  EXPECT_EQ(Running(lib, ACT_INIT), 0);
  EXPECT_EQ(Waiting(lib), 0);
  // Next time it works: the activity runs once the library is on line.
  console = ConsoleDuring([&] { EXPECT_EQ(BeginActivity("LIB1", ACT_MOUNT, nullptr), 0); });
  EXPECT_NE(console.find("BQX8439I"), std::string::npos);
  EXPECT_EQ(lib->online, 1);
  EXPECT_EQ(lib->libInfoBuild, 1);
  EXPECT_EQ(Running(lib, ACT_MOUNT), 1);
  EndActivity("LIB1", ACT_MOUNT);
}

// ---------------------------------------------------------------------------
// Slots and volume use
// ---------------------------------------------------------------------------

TEST_F(ScsiLibFixture, AllocateSlotProbesUnknownSlotsAndReleaseSetsTheState) {
  ASSERT_EQ(BuildConfig(lib), 0);
  config()->libInfo->skipAudits = 1;  // the Unknown slots stay for the probe
  // The changer does not know slots 1000 and 1009.
  changer->Rewrite(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, [](void* record) {
    auto* r = static_cast<DdInventoryRecordWide*>(record);
    if (r->slots != 10) return;
    auto* s = static_cast<DdSlotEntry*>(r->slotEntries);
    s[0].state = DD_ELEMENT_EXCEPT;
    s[9].state = DD_ELEMENT_EXCEPT;
  });
  // The changer answers a probe of the empty slot with 314.
  changer->FailMoveFrom(1009, 10, 314);
  uint16_t element = 0;
  ASSERT_EQ(AllocateSlot(lib, USE_ALLOCATED, &element), 0);
  EXPECT_EQ(element, 1009);
  EXPECT_EQ(UseOfSlot(1000), USE_FULL);  // probed: full
  EXPECT_EQ(UseOfSlot(1009), USE_ALLOCATED);
  // No slot left: 171.
  EXPECT_EQ(AllocateSlot(lib, USE_ALLOCATED, &element), 171);
  ReleaseSlot(lib, 1009, USE_EMPTY);
  std::string console = ConsoleDuring([&] { ReleaseSlot(lib, 9999, USE_EMPTY); });
  EXPECT_NE(console.find("Illegal slot element address (9999)"), std::string::npos);
  changer->Clear();
  EXPECT_EQ(AllocateSlot(lib, USE_FULL, &element), 0);
  EXPECT_EQ(element, 1009);
  // A probe the changer fails otherwise ends the search with 153.
  changer->Rewrite(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, [](void* record) {
    auto* r = static_cast<DdInventoryRecordWide*>(record);
    if (r->slots == 10) static_cast<DdSlotEntry*>(r->slotEntries)[9].state = DD_ELEMENT_EXCEPT;
  });
  ReleaseSlot(lib, 1009, USE_UNKNOWN);
  changer->FailMoveFrom(1009, 1, 412);
  EXPECT_EQ(AllocateSlot(lib, USE_FULL, &element), 153);
}

TEST_F(ScsiLibFixture, VolumeUseRewritesTheRowAndCompletesOldRows) {
  // Old 8-byte rows: the media kind from the drive's device type.
  struct Case {
    int devType;
    int kind;
  } cases[] = {{DEVTYPE_LTO, MEDIA_NOT_OPTICAL},
               {DEVTYPE_OPTICAL, MEDIA_OPTICAL},
               {DEVTYPE_WORM, MEDIA_WORM},
               {DEVTYPE_WORM12, MEDIA_WORM},
               {DEVTYPE_WORM14, MEDIA_WORM}};
  int n = 0;
  for (const Case& k : cases) {
    const std::string volume = "OLD" + std::to_string(n++);
    AddVolume(volume.c_str(), 0, 1004, 0, 0, 0, 3, 8);
    drives[0]->devType = k.devType;
    uint16_t home = 0;
    ASSERT_EQ(BeginVolumeUse(lib, volume.c_str(), 1, 5, drives[0], 1, &home), 0);
    EXPECT_EQ(home, 1004);
    VolumeRow r = ReadVolume(volume.c_str());
    EXPECT_EQ(r.elementBytes, 12u);
    EXPECT_EQ(r.element.mediaKind, k.kind) << k.devType;
    EXPECT_EQ(r.element.inDrive, 1);
    EXPECT_EQ(r.element.driveElement, kDrive0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.use.useCounter, 4);
  }
  // A cleaner's use ends: the cleanings left go down, never below 0.
  LibVolElementData e{1008, 0, 0, MEDIA_NOT_OPTICAL, 0};
  LibVolUseData u{};
  u.cleaningsLeft = 1;
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "CLN001", 2, &e, sizeof e, &u, sizeof u, nullptr), 0);
  ASSERT_EQ(BeginVolumeUse(lib, "CLN001", 2, 0, drives[1], 0, nullptr), 0);
  ASSERT_EQ(EndVolumeUse(lib, "CLN001", 1), 0);
  ASSERT_EQ(EndVolumeUse(lib, "CLN001", 1), 0);
  VolumeRow r = ReadVolume("CLN001");
  EXPECT_EQ(r.use.cleaningsLeft, 0);
  EXPECT_EQ(r.element.inDrive, 0);
  EXPECT_EQ(r.element.homeElement, 1008);
  EXPECT_EQ(r.element.driveElement, kDrive1);
  uint16_t home = 0;
  int cleaner = -1;
  EXPECT_EQ(GetVolumeHomeSlot(lib, "CLN001", &home, &cleaner), 0);
  EXPECT_EQ(home, 1008);
  EXPECT_EQ(cleaner, 1);
  EXPECT_EQ(GetVolumeHomeSlot(lib, "NONE", &home, &cleaner), 179);
  EXPECT_EQ(home, SCSI_NO_HOME);
  // A row that is not there: 104 and 4.
  std::string console = ConsoleDuring([&] { EXPECT_EQ(BeginVolumeUse(lib, "NONE", 1, 0, drives[0], 1, &home), 4); });
  EXPECT_NE(console.find("BQX0104E"), std::string::npos) << console;
}

TEST_F(ScsiLibFixture, ScratchChoiceTakesTheLowestUseCounterOfTheRightMedium) {
  AddVolume("S1", 0, 1000, 0, 0, MEDIA_NOT_OPTICAL, 5);
  AddVolume("S2", 0, 1001, 0, 0, MEDIA_NOT_OPTICAL, 2);
  AddVolume("S3", 0, 1002, 0, 0, MEDIA_NOT_OPTICAL, 2);  // equal: the first found stays
  AddVolume("P1", 1, 1003, 0, 0, MEDIA_NOT_OPTICAL, 0);  // private
  AddVolume("O1", 0, 1004, 0, 0, MEDIA_OPTICAL, 9);
  AddVolume("O2", 0, 1005, 0, 0, 0, 8, 8);               // old row: any optical
  AddVolume("W1", 0, 1006, 0, 0, MEDIA_WORM, 1);
  char volume[MMS_VOLNAME_SIZE];
  ASSERT_EQ(PrepareScratchVolume("LIB1", DEVTYPE_LTO, volume), 0);
  EXPECT_STREQ(volume, "W1");
  EXPECT_EQ(MmsVolumeIsReserved("LIB1", "W1"), 1);
  EXPECT_EQ(MmsVolumeIsReserved("LIB1", "S2"), 0);  // released when a lower one came
  // Reserved volumes are passed over.
  ASSERT_EQ(PrepareScratchVolume("LIB1", DEVTYPE_LTO, volume), 0);
  EXPECT_STREQ(volume, "S2");
  ASSERT_EQ(PrepareScratchVolume("LIB1", DEVTYPE_OPTICAL, volume), 0);
  EXPECT_STREQ(volume, "O2");
  ASSERT_EQ(PrepareScratchVolume("LIB1", DEVTYPE_OPTICAL, volume), 0);
  EXPECT_STREQ(volume, "O1");
  EXPECT_EQ(PrepareScratchVolume("LIB1", DEVTYPE_OPTICAL, volume), 3);
  EXPECT_EQ(PrepareScratchVolume("LIB1", DEVTYPE_WORM, volume), 3);  // W1 is reserved
  EXPECT_EQ(PreparePrivateVolume("LIB1", "P1"), 0);
  EXPECT_EQ(PreparePrivateVolume("LIB1", "P1"), 4);
  for (const char* v : {"W1", "S2", "O1", "O2", "P1"}) MmsReleaseLibVolume("LIB1", v);
}

// ---------------------------------------------------------------------------
// Moves
// ---------------------------------------------------------------------------

TEST_F(ScsiLibFixture, MovesSetDriveStatesAndReportChangerCodes) {
  ASSERT_EQ(BuildConfig(lib), 0);
  config()->libInfo->posToElem = 1;
  int cc = 0;
  ASSERT_EQ(MoveVolume(lib, 1001, kDrive0, 0, &cc, 0, drives[0], nullptr), 0);
  EXPECT_EQ(cc, -1);
  EXPECT_EQ(drives[0]->state, MMS_DRIVE_LOADED);
  EXPECT_EQ(target->ElementVolume("lib", kDrive0), "C1");
  // From an empty slot: the changer's 314, no fetch-back.
  std::string console = ConsoleDuring([&] { EXPECT_NE(MoveVolume(lib, 1009, kDrive1, 0, &cc, 0, drives[1], nullptr), 0); });
  EXPECT_EQ(cc, 314);
  EXPECT_EQ(changer->Count(ORVA_LBIOC_MOVE_MEDIUM), 2);
  // The drive unloaded already: no eject, the move takes the cartridge out.
  {
    const int fd = psDevOpen("/sim/drv0", 2);
    ASSERT_GE(fd, 3);
    DdTapeOpRecord unload{5, {}, 0};
    int urc = -1;
    for (int i = 0; i < 3 && urc != 0; ++i) urc = psDevIoctl(fd, KWIOCTOP, &unload);
    psDevClose(fd);
    ASSERT_EQ(urc, 0);
  }
  drives[0]->state = MMS_DRIVE_UNLOADED;
  ASSERT_EQ(MoveVolume(lib, kDrive0, 1001, 0, &cc, 0, drives[0], nullptr), 0);
  EXPECT_EQ(drives[0]->state, MMS_DRIVE_RESERVED);
  EXPECT_GE(changer->Count(ORVA_LBIOC_POSITION), 6);  // both elements before every move
  EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");

  // A move into a drive that fails otherwise: the drive is tested and a
  // move back to the slot tried; here the cartridge never left its slot, so
  // the move back fails too (317) and the first failure is returned.
  changer->Clear();
  changer->Fail(ORVA_LBIOC_MOVE_MEDIUM, 1, 412);
  console = ConsoleDuring([&] { EXPECT_EQ(MoveVolume(lib, 1002, kDrive1, 0, &cc, 1, drives[1], nullptr), 153); });
  EXPECT_EQ(cc, 317);
  EXPECT_EQ(changer->Count(ORVA_LBIOC_MOVE_MEDIUM), 2);
  EXPECT_EQ(target->ElementVolume("lib", 1002), "C2");
  EXPECT_EQ(changer->Count(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE), 1);
  EXPECT_EQ(console.find("BQX8300E"), std::string::npos);  // quiet

  HandleMoveErrorWithDrive(nullptr, "LIB1", drives[1], 1002, kDrive1, 412);
  EXPECT_EQ(drives[1]->state, MMS_DRIVE_UNKNOWN);
  // The port.
  EXPECT_EQ(ExtendPort(lib, kPort), 0);
  EXPECT_EQ(RetractPort(lib, kPort), 0);
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

TEST_F(ScsiLibFixture, PerformInitReservesHomeSlotsAndRestoresDrives) {
  AddVolume("VOL000", 1, 1000);
  AddVolume("CLN001", 2, 1008);
  AddVolume("VOL001", 1, 1001, 1, kDrive0);  // recorded in drive 0
  AddVolume("VOL002", 1, 1002, 1, kDrive1);  // in drive 1, whose path is gone
  AddVolume("LOST01", 1, 1234);              // no such slot
  RemovePath("LIB1:DRIVE1", NA_DEST_DRIVE, 3);
  lib->mode = 0;  // a library of the catalogue
  std::string console = ConsoleDuring([&] { ASSERT_EQ(PerformInit(lib), 0); });
  EXPECT_EQ(lib->libInfoBuild, 1);
  EXPECT_EQ(UseOfSlot(1000), USE_ALLOCATED);
  EXPECT_EQ(UseOfSlot(1001), USE_ALLOCATED);
  EXPECT_EQ(UseOfSlot(1008), USE_CLEANER);
  EXPECT_EQ(UseOfSlot(1009), USE_EMPTY);
  EXPECT_NE(console.find("BQX8478W"), std::string::npos);
  EXPECT_NE(console.find("BQX8358W"), std::string::npos);
  EXPECT_NE(console.find("BQX8872W"), std::string::npos);
  EXPECT_NE(console.find("BQX8470W"), std::string::npos);
  // Drive 0's volume was restored to it; the changer finds the drive empty
  // (the cartridge is in its slot): the drive is left empty, the volume no
  // longer in a drive.
  auto* s0 = static_cast<ScsiDriveState*>(drives[0]->libTypeData);
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(s0->loadedHome, SCSI_NO_HOME);
  EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
  EXPECT_EQ(drives[0]->state, MMS_DRIVE_EMPTY);
  auto* s1 = static_cast<ScsiDriveState*>(drives[1]->libTypeData);
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(s1->loadedHome, SCSI_NO_HOME);
  // The row of the drive without a path says it is no longer in a drive.
  EXPECT_EQ(ReadVolume("VOL002").element.inDrive, 0);
  EXPECT_EQ(ReadVolume("VOL001").element.inDrive, 0);
}

TEST_F(ScsiLibFixture, InitThreadTriesAgainAfterTwoMinutes) {
  zoztest::ClockSpeed(2000);
  changer->FailOpens(4);  // the whole first attempt
  MmsLockMutex();
  lib->referenceCount += 1;  // as the library type's initialisation raises it
  MmsUnlockMutex();
  std::string console = ConsoleDuring([&] {
    ASSERT_EQ(pkBeginNamedThread(InitThread, lib, nullptr, nullptr, "InitThread"), 0);
    ASSERT_TRUE(PollReal([&] {
      MmsLockMutex();
      bool done = lib->online != 0 && lib->referenceCount == 0;
      MmsUnlockMutex();
      return done;
    }));
  });
  EXPECT_NE(console.find("BQX8440W"), std::string::npos);
  EXPECT_NE(console.find("BQX8439I"), std::string::npos);
  EXPECT_EQ(console.find("BQX8441E"), std::string::npos);
  const std::vector<int64_t> opens = changer->OpenTimesMs();
  ASSERT_GE(opens.size(), 5u);
  EXPECT_GE(opens[4] - opens[3], 120000);
  EXPECT_EQ(Running(lib, ACT_INIT), 0);
}

TEST_F(ScsiLibFixture, InitThreadGivesUpAfterTheSecondAttempt) {
  zoztest::ClockSpeed(4000);
  changer->FailOpens(8);
  MmsLockMutex();
  lib->referenceCount += 1;
  MmsUnlockMutex();
  std::string console = ConsoleDuring([&] {
    ASSERT_EQ(pkBeginNamedThread(InitThread, lib, nullptr, nullptr, "InitThread"), 0);
    ASSERT_TRUE(PollReal([&] {
      MmsLockMutex();
      bool done = lib->referenceCount == 0;
      MmsUnlockMutex();
      return done;
    }));
  });
  EXPECT_EQ(lib->online, 0);
  EXPECT_NE(console.find("BQX8441E"), std::string::npos);
  EXPECT_EQ(changer->OpenTimesMs().size(), 8u);
  EXPECT_EQ(config()->slotInfo, nullptr);
}

}  // namespace
}  // namespace scsitest
