// The library manager's side of shared libraries, in process: mounts of
// the test device type's volumes for library clients, their idle and
// dismount reports on the sped-up clock, the refusals, the retry when no
// drive could be freed, placeholder mount points at start-up, and the
// translations of the library layer's answers. The library layer's
// shared-library calls are in-process doubles.
#include <strings.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>

#include "device/pvr_int.h"
#include "kernel/opt.h"
#include "contract/sm_desc.h"
#include "tests/device/device_test_support.h"
#include "tests/support/test_clock.h"

namespace {

using pvrtest::Items;

// The library layer as the library-sharing calls see it (in-process
// doubles): the drives' owners are those in their descriptors.
struct SharedLog {
  int waits = 0;
  int records = 0;
  int recordRc = 0;
  int acquireRc = 0;
  std::string directory = "/agent1/files";
  std::vector<std::string> dismounts;
  std::vector<std::string> acquired;
  MmsDriveDesc* drive = nullptr;  // the drive a mount point of the test type is given
};
SharedLog gShared;

int WaitMountPointDoubleForTest(const char*, int, pvrMountDesc** inMp, int32_t inClassId, pvrMountDesc** outMp,
                                int32_t outClassId, const PvrRemoteSource* remote) {
  ++gShared.waits;
  pvrMountDesc** out = inMp != nullptr ? inMp : outMp;
  const int32_t classId = inMp != nullptr ? inClassId : outClassId;
  int rc = pvrAcquireMountPoint(classId, 1, MPUSE_BITFILE, out, remote);
  if (rc == 0) (*out)->drive = gShared.drive;
  return rc;
}
int CheckOwnerDoubleForTest(const char* library, const char* drive, const char* owner, int, MmsDriveDesc** out) {
  MmsLockMutex();
  MmsDriveDesc* d = MmsFindDriveDesc(library, drive);
  int rc = d != nullptr && owner[0] != '\0' && strcasecmp(d->allocatedTo, owner) == 0 ? 0 : 145;
  if (out != nullptr) *out = rc == 0 ? d : nullptr;
  MmsUnlockMutex();
  return rc;
}
pvr::SharedLibVector SharedDoublesForTest() {
  pvr::SharedLibVector v = pvr::SharedLib();
  v.waitMountPoint = WaitMountPointDoubleForTest;
  v.checkSharedDriveOwner = CheckOwnerDoubleForTest;
  v.recordSharedDriveOwner = [](MmsDriveDesc*) {
    ++gShared.records;
    return gShared.recordRc;
  };
  v.acquireSharedLibVol = [](const char*, const char* volName, const char* owner) {
    gShared.acquired.push_back(std::string(owner) + ":" + volName);
    return gShared.acquireRc;
  };
  v.dismountVolume = [](MmsDriveDesc*, const char* volName, pvrMountDesc*) {
    gShared.dismounts.push_back(volName);
    return 0;
  };
  v.clientPath = [](const char*, const char*, const char*, char* device, size_t deviceSize, char* directory,
                    size_t directorySize) {
    std::snprintf(device, deviceSize, "/dev/none");
    std::snprintf(directory, directorySize, "%s", gShared.directory.c_str());
    return 0;
  };
  v.clientSessionEnded = [](void*) { return 0; };
  return v;
}
// Grants are not checked against the drives of the library.
int LibraryTypeDoubleForTest(const char*, int* libType) {
  *libType = MMS_LIBTYPE_SHARED;
  return 0;
}

class SharedLib : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    messages_.options()->mountRetention = 600;
    gShared = SharedLog{};
    pvr::LibraryVector doubles = pvr::Library();
    doubles.libraryType = LibraryTypeDoubleForTest;
    savedLibrary_ = pvr::SetLibraryVectorForTest(&doubles);
    pvr::SharedLibVector shared = SharedDoublesForTest();
    savedShared_ = pvr::SetSharedLibVectorForTest(&shared);
    zoztest::ClockAtMs(1'800'000'000'000LL, 1.0);
    ASSERT_EQ(pvr::StartIdleThread(), 0);
    lib_ = AddLibrary("SHLIB", 1);
    ASSERT_NE(lib_, nullptr);
    gShared.drive = AddDrive(lib_, "SHLIB1", DEVTYPE_FILE);
    cls_ = pvrtest::DefineTest(1, "TESTCLASS", "SHLIB", 2);
    ASSERT_NE(cls_, nullptr);
  }
  void TearDown() override {
    // Volumes a test left mounted for a client are dismounted.
    std::vector<std::string> open;
    {
      pvr::VarsLock lock;
      for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next)
        for (int i = 0; i < c->mpTableSize; ++i)
          if (pvrMountDesc* mp = c->mpTable[i]; mp != nullptr && mp->status == MP_OPEN && mp->volName[0] != '\0')
            open.emplace_back(mp->volName);
    }
    for (const std::string& v : open) PvrSyncDismountVolume(v.c_str());
    {
      pvr::VarsLock lock;
      for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) {
        c->mountRetention = 0;
        for (int i = 0; i < c->mpTableSize; ++i)
          if (pvrMountDesc* mp = c->mpTable[i]) mp->clientRetention = 0;
      }
    }
    EXPECT_TRUE(pvrtest::MountPointsReleased());
    pvr::StopIdleThread();
    PvrDestroyDevClasses();
    MmsDestroyLibs();
    pvr::SetSharedLibVectorForTest(&savedShared_);
    pvr::SetLibraryVectorForTest(&savedLibrary_);
    pkSetClockForTest(1, 0);
  }

  static MmsLibDesc* AddLibrary(const char* name, int shared) {
    MmsLibAttribs a{};
    a.libType = MMS_LIBTYPE_MANUAL;
    a.present = MMS_LA_LIBTYPE | MMS_LA_SHARED;
    a.shared = shared;
    MmsLibDesc* lib = nullptr;
    if (MmsCreateLibDesc(name, static_cast<int>(std::strlen(name)), &a, 1, &lib) != 0) return nullptr;
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    MmsUnlockMutex();
    return lib;
  }
  static MmsDriveDesc* AddDrive(MmsLibDesc* lib, const char* name, int devType, const char* volume = "") {
    MmsDriveAttrs a{};
    a.present = MMS_DA_DEVICE;
    std::snprintf(a.device, sizeof a.device, "FILE");
    a.devType = devType;
    a.inquiryDevType = 127;
    MmsDriveDesc* d = nullptr;
    if (MmsCreateDriveDesc(lib->name, static_cast<int>(std::strlen(lib->name)), name,
                           static_cast<int>(std::strlen(name)), &a, &d, 1) != 0)
      return nullptr;
    d->devType = devType;
    std::snprintf(d->ownerVolume, sizeof d->ownerVolume, "%s", volume);
    MmsLockMutex();
    MmsInsertIntoDriveList(lib, d);
    MmsUnlockMutex();
    return d;
  }

  struct Mounted {
    int rc = -1;
    std::string volume, drive, device;
  };
  Mounted Mount(const std::string& volume, const char* client, int devType = testdev::kRow,
                const char* library = "SHLIB", const char* className = "TESTCLASS") {
    Mounted m;
    std::vector<char> name(PVR_FULL_NAME_SIZE, '\0');
    std::snprintf(name.data(), name.size(), "%s", volume.c_str());
    char drive[31] = "x";
    std::vector<char> device(PVR_FULL_NAME_SIZE, 'x');
    m.rc = pvrMountSharedLibVol(library, name.data(), client, 0, 0, 1, 0, MPUSE_BITFILE, nullptr, drive, client, 0,
                                0, 0, 10, devType, nullptr, device.data(), className);
    m.volume = name.data();
    m.drive = drive;
    m.device = device.data();
    return m;
  }
  std::string Console() { return outtest::Unwrap(messages_.console()); }
  bool Said(const std::string& text) { return Console().find(text) != std::string::npos; }
  int StatusOf(const std::string& volume) {
    pvr::VarsLock lock;
    for (int i = 0; i < cls_->mpTableSize; ++i)
      if (pvrMountDesc* mp = cls_->mpTable[i]; mp != nullptr && volume == mp->volName) return mp->status;
    return -1;
  }

  outtest::OutputService messages_{srcmsg::WithSourceMessages(
      {132, 8325, 8336, 8339, 8355, 8779, 8922, 8923, 8935, 8940, 9790, 9999})};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
  pvr::LibraryVector savedLibrary_{};
  pvr::SharedLibVector savedShared_{};
  MmsLibDesc* lib_ = nullptr;
  pvrClassDesc* cls_ = nullptr;
};

TEST_F(SharedLib, AScratchMountForAClientIsOwnedUntilItsIdleReportAndDismountedAfterItsRetention) {
  Mounted m = Mount("", "AGENT1");
  ASSERT_EQ(m.rc, 0) << Console();
  EXPECT_EQ(m.drive, "SHLIB1");
  EXPECT_EQ(m.device, "/agent1/files");  // the directory of the client's path to a FILE drive
  ASSERT_FALSE(m.volume.empty());
  EXPECT_EQ(std::string(gShared.drive->allocatedTo), "AGENT1");
  EXPECT_EQ(std::string(gShared.drive->ownerVolume), m.volume);
  EXPECT_EQ(gShared.records, 1);
  EXPECT_EQ(gShared.acquired, std::vector<std::string>{"AGENT1:" + m.volume});
  pvrMountDesc* mp = PvrFindLibVolMP("SHLIB", m.volume.c_str());
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->forClient, 1);
  EXPECT_EQ(mp->clientRequest, nullptr);
  EXPECT_EQ(StatusOf(m.volume), MP_OPEN);

  // Another client may neither dismount nor idle the drive.
  EXPECT_EQ(pvrDismountSharedLibVol("SHLIB", m.volume.c_str(), "SHLIB1", "AGENT2"), 0);
  EXPECT_TRUE(Said("not owned by library client AGENT2")) << Console();
  EXPECT_EQ(pvrChangeSharedMpStatus("SHLIB", "SHLIB1", m.volume.c_str(), 1, 1, 0, "AGENT2"), 4);
  EXPECT_EQ(StatusOf(m.volume), MP_OPEN);
  EXPECT_EQ(pvrConfirmSharedDriveOwner("SHLIB", "SHLIB1", "AGENT2"), 46);
  EXPECT_EQ(pvrConfirmSharedDriveOwner("SHLIB", "SHLIB1", "AGENT1"), 0);

  // The owner's idle report: the volume stays mounted idle under this
  // server, for the client's retention of one minute.
  const int64_t reported = zoztest::ClockMs();
  ASSERT_EQ(pvrChangeSharedMpStatus("SHLIB", "SHLIB1", m.volume.c_str(), 1, 1, 0, "AGENT1"), 0) << Console();
  EXPECT_EQ(StatusOf(m.volume), MP_IDLE);
  EXPECT_EQ(std::string(gShared.drive->allocatedTo), "");
  EXPECT_EQ(pvrIsSharedVolInUse(1, m.volume.c_str()), 1);
  EXPECT_EQ(pvrIsSharedVolInUse(1, "OTHER"), 0);
  EXPECT_EQ(pvrIsSharedVolInUse(99, m.volume.c_str()), 0);
  zoztest::ClockAtMs(zoztest::ClockMs(), 600.0);
  {
    pvr::VarsLock lock;
    pkBroadcastCondition(&pvrVars()->idleCond);
  }
  ASSERT_TRUE(outtest::PollUntil([&] { return PvrFindLibVolMP("SHLIB", m.volume.c_str()) == nullptr; }, 30000));
  EXPECT_GE(zoztest::ClockMs() - reported, 60000);
  EXPECT_EQ(device_.Started(AGENT_DISMOUNT), 1);
}

TEST_F(SharedLib, TheOwnersDismountDismountsAtOnceAndAVolumeWithoutMountPointGoesToTheDrive) {
  Mounted m = Mount("VOL1", "AGENT1");
  ASSERT_EQ(m.rc, 0) << Console();
  EXPECT_EQ(m.volume, "VOL1");
  EXPECT_EQ(pvrDismountSharedLibVol("SHLIB", "VOL1", "SHLIB1", "AGENT1"), 0);
  EXPECT_EQ(PvrFindLibVolMP("SHLIB", "VOL1"), nullptr);
  EXPECT_EQ(device_.Started(AGENT_DISMOUNT), 1);
  EXPECT_EQ(std::string(gShared.drive->allocatedTo), "");
  EXPECT_TRUE(gShared.dismounts.empty());

  // No mount point holds the volume: the drive is told directly.
  std::snprintf(gShared.drive->allocatedTo, sizeof gShared.drive->allocatedTo, "AGENT1");
  EXPECT_EQ(pvrDismountSharedLibVol("SHLIB", "VOL9", "SHLIB1", "AGENT1"), 0);
  EXPECT_EQ(gShared.dismounts, std::vector<std::string>{"VOL9"});
  // An idle report for a volume that no mount point holds.
  std::snprintf(gShared.drive->allocatedTo, sizeof gShared.drive->allocatedTo, "AGENT1");
  EXPECT_EQ(pvrChangeSharedMpStatus("SHLIB", "SHLIB1", "VOL9", 1, 1, 0, "AGENT1"), 21);
}

TEST_F(SharedLib, AMountThatFindsNoDriveIsRetriedOnANewMountPoint) {
  device_.InjectFault(AGENT_OPEN, 0, PVR_VOL_NO_DRIVE_FREED, false);
  Mounted m = Mount("VOL2", "AGENT1");
  ASSERT_EQ(m.rc, 0) << Console();
  EXPECT_EQ(gShared.waits, 2);
  EXPECT_EQ(device_.FaultsInjected(), 1);
  EXPECT_EQ(cls_->mpCount, 1);  // the first mount point was given back
  EXPECT_EQ(pvrDismountSharedLibVol("SHLIB", "VOL2", "SHLIB1", "AGENT1"), 0);
  EXPECT_EQ(cls_->mpCount, 0);
}

TEST_F(SharedLib, FailuresAfterTheMountDismountAndTellTheOperator) {
  struct Case {
    const char* name;
    int recordRc, acquireRc;
    const char* directory;
    int rc;
  };
  const Case cases[] = {
      {"owner not recorded", 5, 0, "/d", 21},
      {"volume owned by another", 0, 140, "/d", 22},
      {"empty directory of a FILE drive", 0, 0, "", 21},
  };
  for (const Case& c : cases) {
    gShared.recordRc = c.recordRc;
    gShared.acquireRc = c.acquireRc;
    gShared.directory = c.directory;
    const int dismounts = device_.Started(AGENT_DISMOUNT);
    Mounted m = Mount("VOL3", "AGENT1");
    EXPECT_EQ(m.rc, c.rc) << c.name;
    EXPECT_EQ(m.device, "") << c.name;
    EXPECT_EQ(PvrFindLibVolMP("SHLIB", "VOL3"), nullptr) << c.name;
    EXPECT_EQ(device_.Started(AGENT_DISMOUNT), dismounts + 1) << c.name;
    EXPECT_EQ(std::string(gShared.drive->allocatedTo), "") << c.name;
  }
  EXPECT_TRUE(Said("The mount of volume VOL3 for library client AGENT1 failed.")) << Console();
  EXPECT_TRUE(Said("has no directory")) << Console();
}

TEST_F(SharedLib, RequestsRefusedBeforeAnythingIsOpened) {
  const std::string stg = dir_.file("stg");
  ASSERT_EQ(mkdir(stg.c_str(), 0700), 0);
  Items items;
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Text(PVR_ATTR_LIBRARY, "FLIB");
  items.Text(PVR_ATTR_DIRECTORY, stg).Int(PVR_ATTR_MOUNTLIMIT, 2);
  ASSERT_NE(pvrtest::Define(2, "FILECLASS", items), nullptr);
  struct Case {
    const char* volume;
    int devType;
    const char* library;
    const char* className;
    const char* said;
  };
  const std::string outside = dir_.file("elsewhere.bfs");
  const Case cases[] = {
      {"", testdev::kRow, "NOLIB", "TESTCLASS", "No device class of library NOLIB"},
      {"", DEVTYPE_DLT, "SHLIB", "NOCLASS", "No device class of library SHLIB has the device type"},
      {"../x", DEVTYPE_FILE, "FLIB", "FILECLASS", "The mount of volume ../x for library client AGENT1 failed."},
      {outside.c_str(), DEVTYPE_FILE, "FLIB", "FILECLASS", "failed."},
      {"/etc/passwd", DEVTYPE_FILE, "FLIB", "FILECLASS", "The mount of volume /etc/passwd"},
  };
  for (const Case& c : cases) {
    Mounted m = Mount(c.volume, "AGENT1", c.devType, c.library, c.className);
    EXPECT_EQ(m.rc, 4) << c.volume;
    EXPECT_EQ(m.drive, "") << c.volume;
    EXPECT_TRUE(Said(c.said)) << c.volume << Console();
  }
  EXPECT_EQ(gShared.waits, 0);
  EXPECT_EQ(device_.Started(AGENT_OPEN), 0);
}

TEST_F(SharedLib, StartUpMakesPlaceholdersOnlyForVolumesWithoutMountPoint) {
  lib_->shared = 1;
  MmsDriveDesc* first = AddDrive(lib_, "SHLIB2", testdev::kRow, "HELD1");
  MmsDriveDesc* second = AddDrive(lib_, "SHLIB3", testdev::kRow, "HELD2");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  pvrMountDesc* existing = nullptr;
  ASSERT_EQ(pvrAcquireMountPoint(1, 1, MPUSE_BITFILE, &existing, nullptr), 0);
  {
    pvr::VarsLock lock;
    pvr::LatchExclusive(cls_);
    std::snprintf(existing->volName, sizeof existing->volName, "HELD1");
    existing->volNameLen = 5;
    PvrChangeMpStatus(existing, MP_OPEN);
    pvr::Unlatch(cls_);
  }
  EXPECT_EQ(pvrInitSharedLibMP(), 0);
  EXPECT_EQ(cls_->mpCount, 2);
  pvrMountDesc* placeholder = PvrFindLibVolMP("SHLIB", "HELD2");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->drive, second);
  EXPECT_EQ(placeholder->forceDismount, 1);
  EXPECT_EQ(placeholder->status, MP_OPEN);
  EXPECT_EQ(PvrFindLibVolMP("SHLIB", "HELD1"), existing);
  // A recovery mount point for a volume that has one is not made again.
  EXPECT_EQ(PvrCreateSharedMp("SHLIB", "HELD2", "SHLIB3"), 0);
  EXPECT_EQ(cls_->mpCount, 2);
  // A library that is not lent to clients gets none.
  lib_->shared = 0;
  std::snprintf(first->ownerVolume, sizeof first->ownerVolume, "HELD3");
  EXPECT_EQ(pvrInitSharedLibMP(), 0);
  EXPECT_EQ(PvrFindLibVolMP("SHLIB", "HELD3"), nullptr);
  // Neither mount point has a volume open: both go without a dismount.
  {
    pvr::VarsLock lock;
    pvr::LatchExclusive(cls_);
    pvr::DestroyMp(placeholder);
    pvr::DestroyMp(existing);
    pvr::Unlatch(cls_);
  }
}

// The retry of a mount ends once the client's session has a reason to end
// or is ending.
TEST(SharedLibSession, ASessionHasEndedOnceItHasAReasonToEndOrIsEnding) {
  EXPECT_EQ(PvrClientSessionEnded(nullptr), 0);
  struct Case {
    int32_t state, reason, ended;
  };
  const Case cases[] = {{SESS_STATE_RUNNING, SESS_TERM_NONE, 0},      {SESS_STATE_RECV_WAIT, SESS_TERM_NONE, 0},
                        {SESS_STATE_RUNNING, SESS_TERM_CANCELLED, 1}, {SESS_STATE_RECV_WAIT, SESS_TERM_COMM_FAILURE, 1},
                        {SESS_STATE_ENDING, SESS_TERM_NONE, 1}};
  for (const Case& c : cases) {
    auto session = std::make_unique<SessionDescriptor>();
    session->state = c.state;
    session->termReason = c.reason;
    EXPECT_EQ(PvrClientSessionEnded(session.get()), c.ended) << c.state << " " << c.reason;
  }
}

TEST(SharedLibCodes, TheLibraryLayersAnswersAreTranslated) {
  struct Case {
    int mms, tr, acquire, checkOwner, queryVols;
  };
  const Case cases[] = {{0, 21, 0, 0, 0},       {131, 20, 20, 20, 20}, {140, 21, 22, 22, 21},
                        {141, 21, 22, 22, 21},  {145, 71, 46, 46, 71}, {153, 72, 21, 21, 21},
                        {179, 21, 46, 46, 21},  {181, 21, 46, 21, 21}, {185, 73, 21, 21, 21},
                        {253, 74, 21, 21, 21},  {999, 21, 21, 21, 21}};
  static int answer = 0;
  pvr::SharedLibVector v = pvr::SharedLib();
  v.acquireSharedLibVol = [](const char*, const char*, const char*) { return answer; };
  v.checkSharedLibVolOwner = [](const char*, const char*, const char*) { return answer; };
  v.querySharedLibVols = [](const char*, const char*, void**) { return answer; };
  pvr::SharedLibVector saved = pvr::SetSharedLibVectorForTest(&v);
  for (const Case& c : cases) {
    answer = c.mms;
    if (c.mms != 0) {
      EXPECT_EQ(TranslateMmsRc(c.mms), c.tr) << c.mms;
    }
    EXPECT_EQ(pvrAcquireSharedLibVol("L", "V", "O"), c.acquire) << c.mms;
    EXPECT_EQ(pvrCheckSharedLibVolOwner("L", "V", "O"), c.checkOwner) << c.mms;
    void* list = nullptr;
    EXPECT_EQ(pvrQuerySharedLibVols("L", "O", &list), c.queryVols) << c.mms;
  }
  pvr::SetSharedLibVectorForTest(&saved);
}

}  // namespace
