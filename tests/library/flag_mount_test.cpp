// The 661X library type on the simulated library manager: scratch and
// private mounts by category, the dismount and its retry count, the
// initialisation and the drive examination, the category checks of DEFINE
// and UPDATE LIBRARY, and the queue of category changes.
#include "library/mm_int.h"
#include "tests/library/flag_lib_support.h"

namespace flagtest {
namespace {

using dbtest::ConsoleDuring;

// Each test drives the library through the calls of row and then compares four places that must
// agree: the mount point, the drive descriptor, the inventory row and the simulated library
// manager. Mount() fills mp, so checks on mp refer to the latest mount.
class FlagMount : public FlagLibFixture {
 protected:
  void SetUp() override {
    FlagLibFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // next line would go on with a lib that may never have been set.
    if (HasFatalFailure()) return;
    // The mounts are meant to start on a library that is already initialised. The tests of the
    // initialisation set this back to 0 themselves.
    lib->online = 1;
    // The library's reference, as MmsMountVolume holds it for a mount.
    row = MmsFlagLibRow();
  }
  struct Outcome {
    // The start value -1 is none of the return codes expected here, so a call that was never made
    // cannot pass for a success.
    int rc = -1;
    std::string volume;
    std::string console;
  };
  // The defaults are a mount in mode 1 with usage 2. The usage is what the inventory row later
  // shows as last use: the private mounts expect 2 there, and the scratch mount that passes 3
  // expects 3.
  Outcome Mount(const char* volume, bool scratch, int mode = 1, int usage = 2) {
    Outcome out;
    MmsMountReq request{};
    request.scratch = scratch ? 1 : 0;
    request.mode = mode;
    request.usage = usage;
    // The name buffer is both input and output. A scratch mount passes it in empty and finds the
    // name of the chosen volume in it afterwards, so it must be writable and of full size rather
    // than the caller's string.
    char name[MMS_VOLNAME_SIZE] = "";
    std::snprintf(name, sizeof name, "%s", volume);
    mp = MountPoint();
    out.console = ConsoleDuring([&] { out.rc = row->MountVolume(name, "POOL", &request, mp); });
    out.volume = name;
    return out;
  }
  // The count is copied while the mutex is held and returned after it is released, so a caller can
  // compare it without holding the lock and must not hold it when calling.
  int Mounted() {
    MmsLockMutex();
    int n = Config(lib)->mountedVolumes;
    MmsUnlockMutex();
    return n;
  }
  static bool Has(const std::string& console, const char* id) { return console.find(id) != std::string::npos; }

  const MmsLibCallVector* row = nullptr;
  pvrMountDesc* mp = nullptr;
};

// Volumes in the private, insert and scratch categories can all be mounted by name. A volume in
// category 500, or one the library does not hold, is refused with 3 even though its inventory row
// exists in every case.
TEST_F(FlagMount, PrivateMounts) {
  struct Case {
    const char* name;
    bool inLibrary;
    uint16_t category;
    int rc;
    const char* message;
  } cases[] = {
      {"private category", true, kPrivate, 0, "BQX8337I"},
      {"insert category", true, FLAG_CAT_INSERT, 0, "BQX8337I"},
      {"scratch category", true, kScratch, 0, "BQX8337I"},
      {"foreign category", true, 500, 3, "BQX8313E"},
      {"not in the library", false, 0, 3, "BQX8313E"},
  };
  // The counter gives each case its own volume, PRV0 to PRV4, so a row or reservation left by one
  // case cannot influence the next.
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string volume = "PRV" + std::to_string(n++);
    AddRow(volume.c_str(), 1);
    if (k.inLibrary) sim->AddVolume(volume, k.category);
    // The recorded requests are dropped here so that the mount count below belongs to this case
    // alone.
    sim->ClearRequests();
    Outcome o = Mount(volume.c_str(), false);
    EXPECT_EQ(o.rc, k.rc);
    EXPECT_TRUE(Has(o.console, k.message)) << o.console;
    if (k.rc == 0) {
      auto mounts = RecordsOf(Sim661xLibrary::kMount);
      ASSERT_EQ(mounts.size(), 1u);
      uint16_t source = 0;
      // The source category is a two-byte field at offset 18 of the mount block, in host byte
      // order. It is copied out because the record is a plain byte buffer. The request must name
      // the category the volume is really in, for example the insert category, and not simply the
      // private one.
      std::memcpy(&source, mounts[0].data() + 18, 2);
      EXPECT_EQ(source, k.category);
      ASSERT_NE(mp->drive, nullptr);
      EXPECT_STREQ(mp->drive->ownerVolume, volume.c_str());
      EXPECT_EQ(Mounted(), 1);
      EXPECT_EQ(MmsVolumeIsReserved("LIB3", volume.c_str()), 1);
      int use = -1;
      // Status 1 is a private row and 0 a scratch row, the same values that AddRow takes. The last
      // use must equal the usage that Mount() passed by default.
      EXPECT_EQ(RowStatus(volume.c_str(), &use), 1);
      EXPECT_EQ(use, 2);
      // The dismount gives everything back.
      MmsDriveDesc* d = mp->drive;
      int rc = -1;
      // The drive was saved in d beforehand because a successful dismount clears mp->drive, while
      // the check of the simulated drive below still needs its device number.
      std::string console = ConsoleDuring([&] { rc = row->DismountVolume(d, volume.c_str(), mp); });
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(Has(console, "BQX8468I")) << console;
      EXPECT_EQ(sim->InDrive(DrivePart(d)->deviceNumber), "");
      EXPECT_EQ(Mounted(), 0);
      EXPECT_EQ(MmsVolumeIsReserved("LIB3", volume.c_str()), 0);
      EXPECT_EQ(mp->drive, nullptr);
    } else {
      // The refusal must come before any mount request is sent, and it must leave neither a
      // reservation nor a drive behind.
      EXPECT_EQ(sim->Count(Sim661xLibrary::kMount), 0);
      EXPECT_EQ(MmsVolumeIsReserved("LIB3", volume.c_str()), 0);
      EXPECT_EQ(mp->drive, nullptr);
    }
  }
  MmsLockMutex();
  // Five cases have run by now, three with a mount and a dismount and two refused. A path that
  // took a reference to the library without returning it would show here as a count above 0.
  EXPECT_EQ(lib->referenceCount, 0);
  MmsUnlockMutex();
}

// The caller asks for no particular volume, so the name has to come back from the mount and be
// used everywhere afterwards: in the drive, the reservation and the inventory row.
TEST_F(FlagMount, ScratchMountRecordsTheNameMounted) {
  // The volume has to be scratch in both places, by its category in the library and by status 0 in
  // the inventory. The test below this one shows that a scratch category without a row is not
  // enough.
  sim->AddVolume("SCR001", kScratch);
  AddRow("SCR001", 0);
  Outcome o = Mount("", true, 1, 3);
  ASSERT_EQ(o.rc, 0) << o.console;
  EXPECT_EQ(o.volume, "SCR001");
  ASSERT_NE(mp->drive, nullptr);
  EXPECT_STREQ(mp->drive->ownerVolume, "SCR001");
  int use = -1;
  // The row was added with status 0, so finding 1 here shows that the mount turned the volume from
  // scratch into private in the inventory as well as in the library.
  EXPECT_EQ(RowStatus("SCR001", &use), 1);
  EXPECT_EQ(use, 3);
  EXPECT_EQ(RowStatus(""), -1);  // no row under the empty requested name
  EXPECT_EQ(sim->CategoryOf("SCR001"), kPrivate);
  EXPECT_EQ(MmsVolumeIsReserved("LIB3", "SCR001"), 1);
  MmsDriveDesc* d = mp->drive;
  EXPECT_EQ(row->DismountVolume(d, "SCR001", mp), 0);
  EXPECT_EQ(sim->CategoryOf("SCR001"), kPrivate);  // the volume keeps its private category
}

// The return code tells two kinds of failure apart. It is 4 when the mount is read-only or the
// inventory does not know the volumes, which then stay scratch. It is 3 when the labels are wrong
// or unreadable, and those volumes end up private so that later scratch mounts pass them by.
TEST_F(FlagMount, ScratchMountsThatFindNoUsableVolume) {
  struct Case {
    const char* name;
    bool rows;          // the inventory holds the volumes as scratch
    const char* label;  // what the cartridges say ("" their names)
    bool unreadable;
    int autoLabel;
    int mode;
    int rc;
    // This counts requests and not cartridges. Each case supplies three volumes, so an expected
    // count of 4 means that at least one request brings no new cartridge. The read-only case
    // expects 0, because it is refused before the library is asked.
    int mounts;         // mount requests
    const char* message;
    uint16_t afterwards;  // the volumes' category after the mount
  } cases[] = {
      {"read-only", true, "", false, 0, 0, 4, 0, nullptr, kScratch},
      {"unknown to the inventory", false, "", false, 0, 1, 4, 4, "BQX8945E", kScratch},
      {"wrong labels", true, "OTHER", false, 0, 1, 3, 4, "BQX8778W", kPrivate},
      {"unreadable labels", true, "", true, 0, 1, 3, 4, "BQX8355E", kPrivate},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      // The names combine case and index, S0V0 to S3V2, so that rows and cartridge labels kept
      // from an earlier case never match a later volume.
      names.push_back("S" + std::to_string(n) + "V" + std::to_string(i));
      sim->AddVolume(names.back(), kScratch);
      if (k.rows) AddRow(names.back().c_str(), 0);
      std::lock_guard<std::mutex> g(Cartridges().mutex);
      // Only a label that differs from the volume name is entered. A cartridge without an entry
      // answers with its own name.
      if (k.label[0] != '\0') Cartridges().label[names.back()] = k.label;
      if (k.unreadable) Cartridges().unreadable.insert(names.back());
    }
    ++n;
    sim->ClearRequests();
    Outcome o = Mount("", true, k.mode);
    EXPECT_EQ(o.rc, k.rc) << o.console;
    EXPECT_EQ(sim->Count(Sim661xLibrary::kMount), k.mounts);
    if (k.message != nullptr) {
      EXPECT_TRUE(Has(o.console, k.message)) << o.console;
    }
    for (const std::string& v : names) {
      EXPECT_EQ(sim->CategoryOf(v), k.afterwards) << v;
      EXPECT_EQ(MmsVolumeIsReserved("LIB3", v.c_str()), 0) << v;
      // The volumes of the first two cases are still scratch at this point. If they stayed in the
      // library, the next scratch mount could pick one of them and the request counts would no
      // longer fit.
      sim->RemoveVolume(v);
    }
    EXPECT_EQ(mp->drive, nullptr);
    EXPECT_EQ(Mounted(), 0);
  }
}

TEST_F(FlagMount, AutoLabelScratchTapesAcceptsAnUnreadableLabel) {
  // The order matters little but helps: the pass with 0 leaves AUTO0 private, so in the pass with
  // 1 the only volume in the scratch category is AUTO1 and the name that comes back is certain.
  for (int autoLabel : {0, 1}) {
    SCOPED_TRACE(autoLabel);
    psPlatformOptions()->autoLabelScratchTapes = autoLabel;
    const std::string v = "AUTO" + std::to_string(autoLabel);
    sim->AddVolume(v, kScratch);
    AddRow(v.c_str(), 0);
    {
      // The guard has a block of its own so that the mutex is free again before the mount, whose
      // result depends on this set.
      std::lock_guard<std::mutex> g(Cartridges().mutex);
      Cartridges().unreadable.insert(v);
    }
    Outcome o = Mount("", true);
    if (autoLabel == 1) {
      EXPECT_EQ(o.rc, 0) << o.console;
      EXPECT_EQ(o.volume, v);
      MmsDriveDesc* d = mp->drive;
      EXPECT_EQ(row->DismountVolume(d, v.c_str(), mp), 0);
    } else {
      // With the option off, the same cartridge ends the mount with 3 and is moved to the private
      // category, which keeps it from being offered as scratch again.
      EXPECT_EQ(o.rc, 3) << o.console;
      EXPECT_TRUE(Has(o.console, "BQX8778W")) << o.console;
      EXPECT_EQ(sim->CategoryOf(v), kPrivate);
    }
  }
}

// With recovery switched off the mount does not go on to a second drive. It waits for the drive,
// gives up with 4 and takes the cartridge out again.
TEST_F(FlagMount, DriveNeverReadyWithoutDynamicDriveRecovery) {
  psPlatformOptions()->allowDdr = 0;
  sim->AddVolume("NRDY01", kPrivate);
  AddRow("NRDY01", 1);
  {
    std::lock_guard<std::mutex> g(Cartridges().mutex);
    Cartridges().neverReady.insert("NRDY01");
  }
  const int64_t start = zoztest::ClockMs();
  Outcome o = Mount("NRDY01", false);
  EXPECT_EQ(o.rc, 4);
  // The drive must be given at least 60 seconds of program time to become ready. A mount that
  // failed at the first look would return the same code, so the time is checked separately.
  EXPECT_GE(zoztest::ClockMs() - start, 60000) << o.console;
  EXPECT_TRUE(Has(o.console, "BQX8304E")) << o.console;
  EXPECT_TRUE(Has(o.console, "BQX8381E")) << o.console;
  EXPECT_EQ(sim->CategoryOf("NRDY01"), kPrivate);
  // Either drive may have been chosen, so both are checked. A cartridge left in one of them would
  // block it for later mounts.
  EXPECT_EQ(sim->InDrive(kDev0), "");
  EXPECT_EQ(sim->InDrive(kDev1), "");
  EXPECT_EQ(MmsVolumeIsReserved("LIB3", "NRDY01"), 0);
  int use = -1;
  EXPECT_EQ(RowStatus("NRDY01", &use), 1);
  EXPECT_EQ(use, 0);  // no last use
  EXPECT_EQ(mp->drive, nullptr);
}

// Recovery moves the volume to the other drive when the first does not become ready. With two
// drives there is one more try, so the mount either succeeds on the second drive or ends with 3.
TEST_F(FlagMount, DriveNeverReadyWithDynamicDriveRecovery) {
  psPlatformOptions()->allowDdr = 1;
  struct Case {
    const char* name;
    bool never;        // no drive ever loads the volume; else only the first
    int rc;
    std::vector<const char*> messages;
    int mounted;
  } cases[] = {
      {"another drive loads it", false, 0, {"BQX8789I", "BQX8468I", "BQX8790I", "BQX8795I", "BQX8337I"}, 1},
      {"no drive loads it", true, 3, {"BQX8789I", "BQX8791E", "BQX8794E", "BQX8381E"}, 0},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string volume = "DDR00" + std::to_string(n++);
    sim->AddVolume(volume, kPrivate);
    AddRow(volume.c_str(), 1);
    {
      std::lock_guard<std::mutex> g(Cartridges().mutex);
      // A volume in neverReady fails in every drive. An entry of 1 in notReadyMounts spoils only
      // the first mount, so the second drive loads the cartridge.
      if (k.never) Cartridges().neverReady.insert(volume);
      else Cartridges().notReadyMounts[volume] = 1;
    }
    sim->ClearRequests();
    Outcome o = Mount(volume.c_str(), false);
    EXPECT_EQ(o.rc, k.rc) << o.console;
    for (const char* id : k.messages) EXPECT_TRUE(Has(o.console, id)) << id << "\n" << o.console;
    // Both cases send exactly two mount requests, one for each drive. A third would mean that a
    // drive already found not ready was tried again.
    EXPECT_EQ(sim->Count(Sim661xLibrary::kMount), 2);
    EXPECT_EQ(Mounted(), k.mounted);
    // The count of recoveries in progress must return to 0 whether the recovery worked or not.
    EXPECT_EQ(mp->devClass->recoveryCount, 0);
    if (k.rc == 0) {
      ASSERT_NE(mp->drive, nullptr);
      const int32_t device = DrivePart(mp->drive)->deviceNumber;
      EXPECT_EQ(sim->InDrive(device), volume);
      // The drive that failed must have been emptied. The expression picks the drive that does not
      // hold the volume, whichever of the two was tried first.
      EXPECT_EQ(sim->InDrive(device == kDev0 ? kDev1 : kDev0), "");
      EXPECT_STREQ(mp->drive->ownerVolume, volume.c_str());
      MmsDriveDesc* d = mp->drive;
      EXPECT_EQ(row->DismountVolume(d, volume.c_str(), mp), 0);
      EXPECT_EQ(Mounted(), 0);
    } else {
      EXPECT_EQ(mp->drive, nullptr);
      EXPECT_EQ(sim->InDrive(kDev0), "");
      EXPECT_EQ(sim->InDrive(kDev1), "");
      EXPECT_EQ(sim->CategoryOf(volume), kPrivate);
    }
    // This holds for both outcomes: the successful case has dismounted the volume in the branch
    // above, and the failed one must have dropped the reservation itself.
    EXPECT_EQ(MmsVolumeIsReserved("LIB3", volume.c_str()), 0);
    EXPECT_FALSE(drives[0]->state == MMS_DRIVE_UNKNOWN || drives[1]->state == MMS_DRIVE_UNKNOWN);
  }
  MmsLockMutex();
  EXPECT_EQ(lib->referenceCount, 0);
  MmsUnlockMutex();
}

TEST_F(FlagMount, DismountFailuresAreRetriedFourTimes) {
  sim->AddVolume("DSM001", kPrivate);
  AddRow("DSM001", 1);
  Outcome o = Mount("DSM001", false);
  ASSERT_EQ(o.rc, 0) << o.console;
  MmsDriveDesc* d = mp->drive;
  // The device-data query fails: the caller is told to try again four
  // times; the fifth failure gives the drive up.
  sim->Fail({Sim661xLibrary::kQuery, 5, {0, 0, 0, 0x27}, 1, 6});
  // The fault injected above hits five requests, and its last field, 6, is the query code of the
  // device-data query. Attempts 1 to 4 keep the reservation so that the caller can try again, and
  // attempt 5 releases it. Each attempt returns 153, so the caller cannot tell the last one by the
  // return code.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    int rc = -1;
    std::string console = ConsoleDuring([&] { rc = row->DismountVolume(d, "DSM001", mp); });
    EXPECT_EQ(rc, 153);
    EXPECT_EQ(mp->dismountRetries, attempt);
    EXPECT_FALSE(Has(console, "BQX8469E")) << console;
    EXPECT_EQ(MmsVolumeIsReserved("LIB3", "DSM001"), attempt < 5 ? 1 : 0);
  }
  // After the fifth failure nobody knows what the drive holds. It is therefore marked unknown and
  // not empty, while the mount point and the count of mounted volumes are cleared as if the
  // dismount had worked.
  EXPECT_EQ(d->state, MMS_DRIVE_UNKNOWN);
  EXPECT_EQ(Mounted(), 0);
  EXPECT_EQ(mp->drive, nullptr);
}

// When the drive holds a volume other than the one named, trying again cannot help, so the four
// retries are skipped.
TEST_F(FlagMount, DismountOfAnotherVolumeGivesTheDriveUpAtOnce) {
  sim->AddVolume("MIS001", kPrivate);
  AddRow("MIS001", 1);
  Outcome o = Mount("MIS001", false);
  ASSERT_EQ(o.rc, 0) << o.console;
  MmsDriveDesc* d = mp->drive;
  int rc = -1;
  std::string console = ConsoleDuring([&] { rc = row->DismountVolume(d, "OTHER1", mp); });
  EXPECT_EQ(rc, 132);
  // The retry count is raised to at least the limit of 5 in a single call. That tells a caller
  // that goes by the count to stop retrying.
  EXPECT_GE(mp->dismountRetries, 5);
  EXPECT_TRUE(Has(console, "BQX8469E")) << console;
  EXPECT_EQ(d->state, MMS_DRIVE_UNKNOWN);
  // The cartridge really mounted is left where it is, which is why the drive has to be unknown and
  // not empty.
  EXPECT_EQ(sim->InDrive(DrivePart(d)->deviceNumber), "MIS001");
}

TEST_F(FlagMount, InitialisationExaminesTheDrives) {
  lib->online = 0;
  // Drive 0 holds a scratch volume of this server, drive 1 one of a foreign
  // category; both are available.
  sim->AddVolume("INS001", kScratch);
  sim->AddVolume("FOR001", 900);
  sim->AddDrive(kDev0, "INS001");
  sim->AddDrive(kDev1, "FOR001");
  // The simulated library manager and the simulated tape device each keep their own idea of what a
  // drive holds. Both have to be given the same cartridge, or the examination would see a label
  // that contradicts the library.
  libtest::Insert("/sim/f0", libtest::Cartridge{"INS001", "", false});
  libtest::Insert("/sim/f1", libtest::Cartridge{"FOR001", "", false});
  drives[0]->state = MMS_DRIVE_UNKNOWN;
  drives[1]->state = MMS_DRIVE_UNKNOWN;
  ASSERT_EQ(row->Initialize(lib), 0);
  {
    std::lock_guard<std::mutex> g(ThreadsMutex());
    // Initialize only starts a thread, and the test support records its name. The work itself is
    // done when RunInitThreadForTest is called, inside the console capture.
    ASSERT_EQ(Threads(), std::vector<std::string>{"InitThread"});
  }
  std::string console = ConsoleDuring([&] { RunInitThreadForTest(lib); });
  EXPECT_EQ(lib->online, 1);
  EXPECT_TRUE(Has(console, "BQX8451I")) << console;
  EXPECT_EQ(drives[0]->state, MMS_DRIVE_EMPTY);
  EXPECT_EQ(sim->InDrive(kDev0), "");
  // A drive left loaded by a foreign cartridge is not used blindly.
  EXPECT_EQ(drives[1]->state, MMS_DRIVE_UNKNOWN);
  EXPECT_EQ(sim->InDrive(kDev1), "FOR001");
  // The audit of the initialisation found the scratch volume unknown to the
  // inventory: it is made private (8774).
  EXPECT_EQ(sim->CategoryOf("INS001"), kPrivate);
  EXPECT_TRUE(Has(console, "BQX8774W")) << console;
  MmsLockMutex();
  // The initialisation must give up its own reference to the library when it ends, or the count
  // would stay above 0.
  EXPECT_EQ(lib->referenceCount, 0);
  MmsUnlockMutex();
}

TEST_F(FlagMount, InitialisationIsTriedTwice) {
  lib->online = 0;
  // State 0x0200 is one of those that the readiness check refuses, so each attempt fails at the
  // library and not at a drive.
  sim->LibraryState(0x0200);
  ASSERT_EQ(row->Initialize(lib), 0);
  const int64_t start = zoztest::ClockMs();
  std::string console = ConsoleDuring([&] { RunInitThreadForTest(lib); });
  EXPECT_EQ(lib->online, 0);
  // The second attempt must not follow at once: at least 120 seconds of program time pass before
  // the library is given up and stays offline.
  EXPECT_GE(zoztest::ClockMs() - start, 120000);
  EXPECT_TRUE(Has(console, "BQX8452W")) << console;
  EXPECT_TRUE(Has(console, "BQX8453E")) << console;
  EXPECT_EQ(sim->Count(Sim661xLibrary::kQuery), 4);  // two attempts: devices and state each
}

// A category that is not given takes its default, 301 for scratch and 300 for private, and only
// then are the two compared. A request for scratch 300 alone thus collides with the default
// private 300 and fails with 162, although only one value was typed.
TEST_F(FlagMount, LibraryCategoryChecks) {
  struct Case {
    const char* name;
    bool update;
    // Only the bits set here make a value count. The row "update unchanged" has a private category
    // of 0 without its bit, so the 300 already in force is kept.
    uint32_t present;
    uint16_t scratch, priv;
    int rc;
    // This is the keyword reported as the cause. When both categories are given and equal, it is
    // the scratch one.
    int bad;
    uint16_t mergedScratch, mergedPrivate;
  } cases[] = {
      {"defaults", false, 0, 0, 0, 0, 0, 301, 300},
      {"both given", false, MMS_LA_SCRATCHCAT | MMS_LA_PRIVATECAT, 400, 401, 0, 0, 400, 401},
      {"scratch 300 alone", false, MMS_LA_SCRATCHCAT, 300, 0, 162, MMS_LA_SCRATCHCAT, 300, 300},
      {"private 301 alone", false, MMS_LA_PRIVATECAT, 0, 301, 162, MMS_LA_PRIVATECAT, 301, 301},
      {"equal", false, MMS_LA_SCRATCHCAT | MMS_LA_PRIVATECAT, 500, 500, 162, MMS_LA_SCRATCHCAT, 500, 500},
      {"foreign keyword", false, MMS_LA_EXTMANAGER, 0, 0, 162, MMS_LA_EXTMANAGER, 0, 0},
      {"update scratch", true, MMS_LA_SCRATCHCAT, 302, 0, 163, MMS_LA_SCRATCHCAT, 0, 0},
      {"update private", true, MMS_LA_PRIVATECAT, 0, 299, 163, MMS_LA_PRIVATECAT, 0, 0},
      {"update unchanged", true, MMS_LA_SCRATCHCAT | MMS_LA_SHARED, 301, 0, 0, 0, 301, 300},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MmsLibAttribs current{};
    current.libType = MMS_LIBTYPE_661X;
    current.present = MMS_LA_LIBTYPE | MMS_LA_SCRATCHCAT | MMS_LA_PRIVATECAT;
    current.scratchCategory = 301;
    current.privateCategory = 300;
    MmsLibAttribs requested{};
    requested.libType = MMS_LIBTYPE_661X;
    requested.present = MMS_LA_LIBTYPE | k.present;
    requested.scratchCategory = k.scratch;
    requested.privateCategory = k.priv;
    MmsLibAttribs merged{};
    int bad = -1;
    // A null first argument means DEFINE and a current set means UPDATE. An update may repeat the
    // present value, but a different one gives 163.
    EXPECT_EQ(row->ValidateLibAttribs(k.update ? &current : nullptr, &requested, &merged, &bad), k.rc);
    EXPECT_EQ(bad, k.bad);
    // The merged values are compared for every success and for a DEFINE that fails over a
    // category. The failed updates and the foreign keyword are left out, so the zeros in their
    // rows are placeholders and not expectations.
    if (k.rc == 0 || k.bad == MMS_LA_SCRATCHCAT || k.bad == MMS_LA_PRIVATECAT) {
      if (!k.update || k.rc == 0) {
        EXPECT_EQ(merged.scratchCategory, k.mergedScratch);
        EXPECT_EQ(merged.privateCategory, k.mergedPrivate);
      }
    }
  }
  // Drives: the device and ONLINE only.
  MmsDriveAttrs requested{};
  requested.devType = 0xFFFF;
  requested.present = MMS_DA_DEVICE | MMS_DA_ONLINE;
  MmsDriveAttrs merged{};
  int bad = -1;
  EXPECT_EQ(row->ValidateDriveAttribs(lib, nullptr, &requested, &merged, &bad), 0);
  // Each attribute is added on its own to the permitted device, so that the bit reported back can
  // be only the one at fault.
  for (uint32_t bit : {MMS_DA_ELEMENT, MMS_DA_ACSID, MMS_DA_CLEANFREQ, MMS_DA_WWN, MMS_DA_SERIAL}) {
    requested.present = MMS_DA_DEVICE | bit;
    EXPECT_EQ(row->ValidateDriveAttribs(lib, nullptr, &requested, &merged, &bad), 166);
    EXPECT_EQ(bad, static_cast<int>(bit));
  }
}

// DeleteVolume returns 0 in both halves, even when the library never accepts the new category. The
// inventory change stands on its own, and message 8358 is the only sign that the library was not
// brought into line.
TEST_F(FlagMount, CategoryChangesThatFailAreQueuedAndTriedOnce) {
  sim->AddVolume("DEL001", kPrivate);
  AddRow("DEL001", 1);
  // The first change fails; the queued attempt succeeds.
  sim->Fail({Sim661xLibrary::kSetVolCat, 1, {0, 0, 0, 0x27}, 1, 0});
  std::string console = ConsoleDuring([&] { EXPECT_EQ(row->DeleteVolume("LIB3", "DEL001"), 0); });
  EXPECT_EQ(sim->CategoryOf("DEL001"), kScratch);
  EXPECT_EQ(RowStatus("DEL001"), 0);
  EXPECT_FALSE(Has(console, "BQX8358W")) << console;
  // Both fail: message 8358, nothing left queued.
  sim->AddVolume("DEL002", kPrivate);
  AddRow("DEL002", 1);
  // Two failures use up the direct change and the one queued attempt, so the volume stays private
  // in the library. The fault is then spent, and the change queued by hand below can succeed.
  sim->Fail({Sim661xLibrary::kSetVolCat, 2, {0, 0, 0, 0x27}, 1, 0});
  console = ConsoleDuring([&] { EXPECT_EQ(row->DeleteVolume("LIB3", "DEL002"), 0); });
  EXPECT_EQ(sim->CategoryOf("DEL002"), kPrivate);
  EXPECT_TRUE(Has(console, "BQX8358W")) << console;
  EXPECT_EQ(Config(lib)->catHead, nullptr);
  // A change queued by hand is attempted at once.
  ASSERT_EQ(QueueCatChange(lib, "DEL002", kScratch), 0);
  EXPECT_EQ(sim->CategoryOf("DEL002"), kScratch);
}


TEST_F(FlagMount, DefineAndDeleteHooks) {
  // DEFINE LIBRARY of a library whose categories hold volumes already: the
  // scratch ones become private, and each is reported (8774).
  sim->AddVolume("DEF001", kScratch);
  sim->AddVolume("DEF002", kPrivate);
  int rc = -1;
  std::string console;
  InTransaction([&](tmTxnDesc* t) { console = ConsoleDuring([&] { rc = row->BeginDefineLib(t, lib); }); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sim->CategoryOf("DEF001"), kPrivate);
  EXPECT_EQ(sim->CategoryOf("DEF002"), kPrivate);
  size_t first = console.find("BQX8774W");
  // This must stop the test, because the search below starts at first + 1. With npos that sum
  // wraps to 0 and the search would begin at the start of the text again.
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_NE(console.find("BQX8774W", first + 1), std::string::npos) << console;
  // The second argument tells how the transaction ended: 1 keeps the new library and 0 backs out,
  // the same as for EndDeleteLib below.
  row->EndDefineLib(lib, 1);
  ASSERT_NE(Config(lib), nullptr);
  // DELETE LIBRARY removes the library's inventory rows and keeps their names
  // until the end; an abort keeps the library's part.
  AddRow("RES001", 1);
  AddRow("RES002", 0);
  InTransaction([&](tmTxnDesc* t) { rc = row->BeginDeleteLib(t, lib); });
  EXPECT_EQ(rc, 0);
  int names = 0;
  for (FlagResidual* r = Config(lib)->residual; r != nullptr; r = r->next) ++names;
  EXPECT_EQ(names, 2);
  EXPECT_EQ(RowStatus("RES001"), -1);
  EXPECT_EQ(RowStatus("RES002"), -1);
  row->EndDeleteLib(lib, 0);
  ASSERT_NE(Config(lib), nullptr);
  // The abort drops the kept names but leaves the library's part, so a later delete can begin
  // again from a clean list.
  EXPECT_EQ(Config(lib)->residual, nullptr);
  row->EndDeleteLib(lib, 1);
  // From here on the library has no part of its own, so nothing after this point may read through
  // Config(lib).
  EXPECT_EQ(Config(lib), nullptr);
}


// The volume leaves one drive and enters the other within one call, while its mount goes on as far
// as the count of mounted volumes is concerned.
TEST_F(FlagMount, RemountMovesTheVolumeToAnotherDrive) {
  sim->AddVolume("RMT001", kPrivate);
  AddRow("RMT001", 1);
  Outcome o = Mount("RMT001", false);
  ASSERT_EQ(o.rc, 0) << o.console;
  MmsDriveDesc* old = mp->drive;
  // The argument works both ways: it names the drive to leave when the call starts and holds the
  // new drive when it returns. A separate copy in old is needed to compare the two.
  MmsDriveDesc* drive = old;
  int rc = -1;
  std::string console = ConsoleDuring([&] { rc = row->RemountVolume("RMT001", 0, 0, 0, 1, mp, &drive); });
  EXPECT_EQ(rc, 0) << console;
  ASSERT_NE(drive, nullptr);
  EXPECT_NE(drive, old);
  EXPECT_TRUE(Has(console, "BQX8468I")) << console;
  EXPECT_TRUE(Has(console, "BQX8790I")) << console;
  EXPECT_EQ(sim->InDrive(DrivePart(old)->deviceNumber), "");
  EXPECT_EQ(sim->InDrive(DrivePart(drive)->deviceNumber), "RMT001");
  // The move must not be counted as a second mount, nor may the dismount inside it lower the count
  // for good.
  EXPECT_EQ(Mounted(), 1);
  // The mount point is given the new drive by hand before the dismount, so that mp and the drive
  // passed to DismountVolume agree.
  mp->drive = drive;
  EXPECT_EQ(row->DismountVolume(drive, "RMT001", mp), 0);
  EXPECT_EQ(Mounted(), 0);
}

// A remount that asks for a two-sided drive and is given one of the other
// kind fails with 4 and gives that drive back: the caller holds no drive,
// both drives are free again, and a mount of another volume gets one.
TEST_F(FlagMount, ARemountToADriveOfTheWrongSidednessGivesTheDriveBack) {
  sim->AddVolume("RMT002", kPrivate);
  AddRow("RMT002", 1);
  Outcome o = Mount("RMT002", false);
  ASSERT_EQ(o.rc, 0) << o.console;
  MmsDriveDesc* drive = mp->drive;
  int rc = -1;
  // The third argument, 1 here and 0 in the test above, is the request for a two-sided drive.
  std::string console = ConsoleDuring([&] { rc = row->RemountVolume("RMT002", 0, 1, 0, 1, mp, &drive); });
  EXPECT_EQ(rc, FLAG_RC_MOUNT_FAILED) << console;
  EXPECT_EQ(drive, nullptr);
  MmsLockMutex();
  // Both fields are checked on both drives, since a drive that is not in use but still allocated
  // to a name would not be free for the next mount.
  for (MmsDriveDesc* d : drives) {
    EXPECT_EQ(d->inUse, 0) << d->name;
    EXPECT_STREQ(d->allocatedTo, "") << d->name;
  }
  MmsUnlockMutex();
  EXPECT_EQ(Mounted(), 0);
  sim->AddVolume("RMT003", kPrivate);
  AddRow("RMT003", 1);
  o = Mount("RMT003", false);
  ASSERT_EQ(o.rc, 0) << o.console;
  EXPECT_EQ(row->DismountVolume(mp->drive, "RMT003", mp), 0);
}

}  // namespace
}  // namespace flagtest
