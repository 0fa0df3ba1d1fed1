// The volume interface and idle mounts on volumes of the test device type,
// on the program's sped-up clock: open, position, read, write and close;
// the take-over of an idle volume; room made for a new mount within the
// mount limit; retention in a SHARED library; retried dismounts; skipping;
// deletion.
#include <map>

#include "device/pvr_int.h"
#include "kernel/opt.h"
#include "sequential/as.h"
#include "tests/device/device_test_support.h"
#include "tests/support/test_clock.h"

namespace {

using pvrtest::Items;

// The library layer's answers for the tests (an in-process double): the
// library "SLIB" is SHARED, others are not loaded; every volume belongs to
// a storage pool with id 77.
int LibraryTypeDoubleForTest(const char* library, int* libType) {
  if (std::strcmp(library, "SLIB") != 0) return 1;
  *libType = MMS_LIBTYPE_SHARED;
  return 0;
}
int StgVolumeDoubleForTest(const char*, int* yes) {
  *yes = 1;
  return 0;
}
int VolumeIdDoubleForTest(const char*, int32_t* volId) {
  *volId = 77;
  return 0;
}

struct Opened {
  int rc = -1;
  std::string name;
  int twoSided = -1;
  uint64_t capacity = 0;
};

class VolumeIo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    messages_.options()->mountRetention = 60;
    pvr::LibraryVector doubles{};
    doubles.libraryType = LibraryTypeDoubleForTest;
    doubles.stgVolumeExists = StgVolumeDoubleForTest;
    doubles.volumeId = VolumeIdDoubleForTest;
    saved_ = pvr::SetLibraryVectorForTest(&doubles);
    zoztest::ClockAtMs(1'800'000'000'000LL, 1.0);
    ASSERT_EQ(pvr::StartIdleThread(), 0);
  }
  void TearDown() override {
    device_.Release();
    // Every volume still mounted is dismounted by the idle thread.
    {
      pvr::VarsLock lock;
      for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) c->mountRetention = 0;
      pvrVars()->anyIdleMps = 1;
      pkBroadcastCondition(&pvrVars()->idleCond);
    }
    for (pvrMountDesc* mp : held_) pvrReleaseMountPoint(mp->devClass->classId, mp);
    EXPECT_TRUE(pvrtest::MountPointsReleased());
    pvr::StopIdleThread();
    PvrDestroyDevClasses();
    pvr::SetLibraryVectorForTest(&saved_);
    pkSetClockForTest(1, 0);
  }

  pvrClassDesc* Class(int32_t id, const char* library, int mountLimit, int retention = 60) {
    Items items;
    items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, testdev::kRow).Text(PVR_ATTR_LIBRARY, library);
    items.Int(PVR_ATTR_MOUNTLIMIT, mountLimit).Int(PVR_ATTR_MOUNTRETENTION, retention);
    return pvrtest::Define(id, std::string("C") + std::to_string(id), items);
  }
  pvrMountDesc* Acquire(int32_t id) {
    pvrMountDesc* mp = nullptr;
    EXPECT_EQ(pvrAcquireMountPoint(id, 1, MPUSE_BITFILE, &mp, nullptr), 0);
    if (mp != nullptr) held_.push_back(mp);
    return mp;
  }
  void Release(pvrMountDesc* mp) {
    held_.erase(std::remove(held_.begin(), held_.end(), mp), held_.end());
    pvrReleaseMountPoint(mp->devClass->classId, mp);
  }
  Opened Open(int32_t id, pvrMountDesc* mp, const std::string& volume, int mode = 1, int nameLength = -1) {
    Opened o;
    std::vector<char> name(PVR_MAX_VOLNAME + 2, 0);
    std::memcpy(name.data(), volume.data(), std::min(volume.size(), name.size() - 1));
    int length = nameLength >= 0 ? nameLength : static_cast<int>(volume.size());
    HiLo64 capacity{0, 0};
    char attr[PVR_VOLATTR_SIZE] = {};
    int attrLen = 0;
    o.rc = pvrOpen(id, mp, name.data(), &length, 1, mode, MPUSE_BITFILE, 0, 0, &o.twoSided, &capacity, attr,
                   &attrLen, "POOL", 0, 5, 0, "");
    o.name.assign(name.data(), static_cast<size_t>(std::max(length, 0)));
    o.capacity = static_cast<uint64_t>(capacity.hi) << 32 | capacity.lo;
    return o;
  }
  // The statuses of the class's mount points with their volumes.
  std::multimap<int, std::string> Mounts(pvrClassDesc* cls) {
    std::multimap<int, std::string> m;
    pvr::VarsLock lock;
    for (int i = 0; i < cls->mpTableSize; ++i)
      if (const pvrMountDesc* mp = cls->mpTable[i]) m.emplace(mp->status, mp->volName);
    return m;
  }
  bool IdleHolds(pvrClassDesc* cls, const std::string& volume) {
    for (auto& [status, name] : Mounts(cls))
      if (status == MP_IDLE && name == volume) return true;
    return false;
  }
  // Opens, writes and closes a volume on a new mount point that is released.
  void UseAndClose(int32_t id, const std::string& volume, int reuse, int mode = 1) {
    pvrMountDesc* mp = Acquire(id);
    ASSERT_NE(mp, nullptr);
    ASSERT_EQ(Open(id, mp, volume, mode).rc, 0);
    pvrClose(id, mp, reuse);
    Release(mp);
  }

  outtest::OutputService messages_{
      srcmsg::WithSourceMessages({132, 8324, 8325, 8475, 8329, 8330, 9999})};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
  pvr::LibraryVector saved_{};
  std::vector<pvrMountDesc*> held_;
};

TEST_F(VolumeIo, OpenWriteReadCloseAndTakeOverTheIdleVolume) {
  pvrClassDesc* cls = Class(1, "LIB1", 4);
  ASSERT_NE(cls, nullptr);
  pvrMountDesc* mp = Acquire(1);
  Opened o = Open(1, mp, "VOL1");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.capacity, 1u << 20);
  EXPECT_EQ(mp->status, MP_OPEN);
  const char data[] = "sequential data";
  int written = 0;
  ASSERT_EQ(pvrWrite(1, mp, data, sizeof data, &written), 0);
  EXPECT_EQ(written, static_cast<int>(sizeof data));
  char position[PVR_POSITION_SIZE];
  int positionLen = 0;
  ASSERT_EQ(pvrGetPos(1, mp, position, &positionLen), 0);
  EXPECT_EQ(position[7], static_cast<char>(sizeof data));
  ASSERT_EQ(pvrGetHomePos(1, mp, position, &positionLen), 0);
  ASSERT_EQ(pvrPos(1, mp, position, positionLen, nullptr), 0);
  char back[64] = {};
  int got = 0;
  ASSERT_EQ(pvrRead(1, mp, back, sizeof back, &got), 0);
  EXPECT_EQ(got, static_cast<int>(sizeof data));
  EXPECT_STREQ(back, data);
  PvrAgent* agent = mp->agent;

  pvrClose(1, mp, 1);
  EXPECT_EQ(mp->status, MP_RESERVED);
  EXPECT_EQ(mp->agent, nullptr);
  EXPECT_TRUE(IdleHolds(cls, "VOL1"));
  Release(mp);

  // A later open takes the idle mount over: no mount, no new agent.
  pvrMountDesc* again = Acquire(1);
  ASSERT_EQ(Open(1, again, "VOL1").rc, 0);
  EXPECT_EQ(again->agent, agent);
  EXPECT_EQ(again->status, MP_OPEN);
  EXPECT_EQ(device_.Started(AGENT_OPEN), 1);
  EXPECT_EQ(device_.Started(AGENT_REOPEN), 1);
  EXPECT_EQ(device_.Started(AGENT_DISMOUNT), 0);
  EXPECT_FALSE(IdleHolds(cls, "VOL1"));
  pvrClose(1, again, 0);
}

TEST_F(VolumeIo, OpenRefusals) {
  ASSERT_NE(Class(1, "LIB1", 4), nullptr);
  pvrMountDesc* mp = Acquire(1);
  EXPECT_EQ(Open(1, mp, std::string(4097, 'V')).rc, PVR_VOL_INTERNAL);
  mp->forceDismount = 1;
  EXPECT_EQ(Open(1, mp, "VOL1").rc, PVR_VOL_OPEN_FAILED);
  mp->forceDismount = 0;
  EXPECT_EQ(mp->status, MP_RESERVED);
  EXPECT_EQ(device_.Started(AGENT_OPEN), 0);
  // Every operation on a mount point without agent is refused with 30.
  int n = 0;
  char buffer[8];
  EXPECT_EQ(pvrRead(1, mp, buffer, 8, &n), PVR_VOL_INVALID);
  EXPECT_EQ(pvrWrite(1, nullptr, buffer, 8, &n), PVR_VOL_INVALID);
  // A failed open leaves the mount point Reserved without agent.
  device_.InjectFault(AGENT_OPEN, 0, 41, false);
  EXPECT_EQ(Open(1, mp, "VOL1").rc, 41);
  EXPECT_EQ(mp->status, MP_RESERVED);
  EXPECT_EQ(mp->agent, nullptr);
  // A name of 4,096 bytes is opened; an open mount point is unclean.
  Opened o = Open(1, mp, std::string(4096, 'L'));
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(Open(1, mp, "VOL2").rc, PVR_VOL_INTERNAL);
  pvrClose(1, mp, 1);
}

TEST_F(VolumeIo, ScratchOpenNamesTheVolume) {
  ASSERT_NE(Class(1, "LIB1", 4), nullptr);
  pvrMountDesc* mp = Acquire(1);
  Opened o = Open(1, mp, "", 1, 0);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.name, "SCR0001");
  EXPECT_STREQ(mp->volName, "SCR0001");
  // A scratch open on a mount point that holds a volume answers at once.
  {
    pvr::VarsLock lock;
    pvr::LatchExclusive(mp->devClass);
    PvrChangeMpStatus(mp, MP_RESERVED);
    pvr::Unlatch(mp->devClass);
  }
  EXPECT_EQ(Open(1, mp, "", 1, 0).rc, 0);
  EXPECT_EQ(device_.Started(AGENT_OPEN), 1);
  {
    pvr::VarsLock lock;
    pvr::LatchExclusive(mp->devClass);
    PvrChangeMpStatus(mp, MP_OPEN);
    pvr::Unlatch(mp->devClass);
  }
  pvrClose(1, mp, 1);
}

// With MOUNTLIMIT 1 an idle volume is dismounted for another volume.
TEST_F(VolumeIo, MountLimitOneDismountsTheIdleVolume) {
  pvrClassDesc* cls = Class(1, "LIB1", 1);
  UseAndClose(1, "VOL1", 1);
  ASSERT_TRUE(IdleHolds(cls, "VOL1"));
  pvrMountDesc* mp = Acquire(1);
  ASSERT_EQ(Open(1, mp, "VOL2").rc, 0);
  EXPECT_EQ(device_.Started(AGENT_DISMOUNT), 1);
  EXPECT_FALSE(IdleHolds(cls, "VOL1"));
  EXPECT_EQ(Mounts(cls).count(MP_OPEN), 1u);
  pvrClose(1, mp, 1);
}

// Of two idle volumes the one closed with reuse 1 goes before the reuse-0
// one; of two reuse-1 volumes, the one idle longer.
TEST_F(VolumeIo, IdleVictimOrder) {
  struct Case {
    int firstReuse, secondReuse;
    const char* stays;
  } cases[] = {{0, 1, "FIRST"}, {1, 0, "SECOND"}, {1, 1, "SECOND"}};
  int32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstReuse) + "/" + std::to_string(c.secondReuse));
    pvrClassDesc* cls = Class(id, "", 2);
    UseAndClose(id, "FIRST", c.firstReuse);
    zoztest::ClockAtMs(zoztest::ClockMs() + 5000);
    UseAndClose(id, "SECOND", c.secondReuse);
    pvrMountDesc* mp = Acquire(id);
    ASSERT_EQ(Open(id, mp, "THIRD").rc, 0);
    EXPECT_TRUE(IdleHolds(cls, c.stays));
    EXPECT_EQ(Mounts(cls).count(MP_IDLE), 1u);
    pvrClose(id, mp, 1);
    Release(mp);
    ++id;
  }
}

// An idle read-only volume opened read/write is dismounted and mounted again.
TEST_F(VolumeIo, IdleReadOnlyVolumeOpenedReadWriteIsMountedAgain) {
  pvrClassDesc* cls = Class(1, "LIB1", 4);
  UseAndClose(1, "VOL1", 1, 0);
  ASSERT_TRUE(IdleHolds(cls, "VOL1"));
  pvrMountDesc* mp = Acquire(1);
  ASSERT_EQ(Open(1, mp, "VOL1", 1).rc, 0);
  EXPECT_EQ(device_.Started(AGENT_DISMOUNT), 1);
  EXPECT_EQ(device_.Started(AGENT_OPEN), 2);
  EXPECT_EQ(device_.Started(AGENT_REOPEN), 0);
  EXPECT_EQ(mp->mountMode, 1);
  pvrClose(1, mp, 1);
}

// Retention 0 and the uses that are never kept idle dismount at once; an
// Import/Export volume is kept idle read-only only.
TEST_F(VolumeIo, VolumesDismountedAtClose) {
  struct Case {
    int retention, use, mode;
    bool idle;
  } cases[] = {{0, MPUSE_BITFILE, 1, false}, {60, MPUSE_DBBACKUP, 1, false}, {60, MPUSE_IMPORTEXPORT, 0, true},
               {60, MPUSE_IMPORTEXPORT, 1, false}, {60, MPUSE_BITFILE, 1, true}};
  int32_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(id);
    pvrClassDesc* cls = Class(id, "LIB1", 4, c.retention);
    pvrMountDesc* mp = Acquire(id);
    std::string volume = "V" + std::to_string(id);
    int length = static_cast<int>(volume.size()), two = 0, attrLen = 0;
    HiLo64 cap{};
    char attr[PVR_VOLATTR_SIZE];
    ASSERT_EQ(pvrOpen(id, mp, volume.data(), &length, 1, c.mode, c.use, 0, 0, &two, &cap, attr, &attrLen, nullptr, 0,
                      0, 0, ""),
              0);
    pvrClose(id, mp, 1);
    EXPECT_EQ(mp->status, MP_RESERVED);
    if (c.idle) {
      EXPECT_TRUE(IdleHolds(cls, volume));
    } else {
      EXPECT_TRUE(outtest::PollUntil([&] { return Mounts(cls).size() == 1; }));
    }
    Release(mp);
    ++id;
  }
}

// In a SHARED library the class's retention of 60 minutes is capped by the
// server's MOUNTRETENTION of 60 seconds; message 8325 shows 1 minute.
TEST_F(VolumeIo, SharedLibraryRetentionInSeconds) {
  pvrClassDesc* cls = Class(1, "SLIB", 4, 60);
  zoztest::ClockSpeed(30.0);
  const int64_t closed = zoztest::ClockMs();
  UseAndClose(1, "SVOL", 1);
  ASSERT_TRUE(outtest::PollUntil([&] { return device_.Started(AGENT_DISMOUNT) == 1; }, 20000));
  const int64_t after = zoztest::ClockMs() - closed;
  EXPECT_GE(after, 60000);
  EXPECT_LT(after, 3600000);
  EXPECT_TRUE(outtest::PollUntil([&] { return Mounts(cls).empty(); }));
  std::string console = outtest::Unwrap(messages_.console());
  EXPECT_NE(console.find("SVOL - 1 minute"), std::string::npos) << console;
}

// A dismount that fails six times is retried five times and then given up;
// the volume's access change belongs to sequential storage, which this
// fixture does not start, so 8475 is not issued.
TEST_F(VolumeIo, FailingDismountRetriedFiveTimesThenGivenUp) {
  pvrClassDesc* cls = Class(1, "SLIB", 4, 0);
  device_.InjectFault(AGENT_DISMOUNT, 0, 30, true);
  UseAndClose(1, "BADVOL", 1);
  ASSERT_TRUE(outtest::PollUntil([&] { return device_.Started(AGENT_DISMOUNT) == 6; }, 20000));
  // Once the mount point is gone nothing is left to dismount: the count is
  // final.
  ASSERT_TRUE(outtest::PollUntil([&] { return Mounts(cls).empty(); }));
  EXPECT_EQ(device_.Started(AGENT_DISMOUNT), 6);
  std::string console = outtest::Unwrap(messages_.console());
  EXPECT_EQ(console.find("BADVOL could not be dismounted"), std::string::npos) << console;
}

// Without a SKIPFORWARD slot the volume is skipped over by reading.
TEST_F(VolumeIo, SkipForwardByReading) {
  ASSERT_NE(Class(1, "LIB1", 4), nullptr);
  pvrMountDesc* mp = Acquire(1);
  ASSERT_EQ(Open(1, mp, "VOL1").rc, 0);
  std::vector<char> data(1000, 'x');
  int n = 0;
  ASSERT_EQ(pvrWrite(1, mp, data.data(), 1000, &n), 0);
  device_.SetSkipForwardSlot(false);
  char home[PVR_POSITION_SIZE];
  int homeLen = 0;
  ASSERT_EQ(pvrGetHomePos(1, mp, home, &homeLen), 0);
  struct Case {
    uint32_t skip;
    int reads;
    int rc;
    bool fault;
  } cases[] = {{100, 1, 0, false}, {40, 1, 0, false}, {250, 1, 0, true}, {900, 1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    ASSERT_EQ(pvrPos(1, mp, home, homeLen, nullptr), 0);
    if (c.fault) device_.InjectFault(AGENT_READ, 0, 33, false);
    const int reads = device_.Started(AGENT_READ);
    char buffer[1000];
    int rc = pvrSkipForward(1, mp, buffer, c.skip == 900 ? 1000 : 100, HiLo64{c.skip, 0});
    EXPECT_EQ(rc, c.fault ? 33 : 0);
    EXPECT_EQ(device_.Started(AGENT_READ) - reads, c.reads);
    if (!c.fault) {
      char position[PVR_POSITION_SIZE];
      int length = 0;
      ASSERT_EQ(pvrGetPos(1, mp, position, &length), 0);
      EXPECT_EQ(static_cast<unsigned char>(position[6]) << 8 | static_cast<unsigned char>(position[7]),
                static_cast<int>(c.skip));
    }
  }
  // The end of the volume met while skipping is 21.
  ASSERT_EQ(pvrPos(1, mp, home, homeLen, nullptr), 0);
  char buffer[500];
  EXPECT_EQ(pvrSkipForward(1, mp, buffer, 500, HiLo64{1500, 0}), PVR_VOL_INTERNAL);
  device_.SetSkipForwardSlot(true);
  const int reads = device_.Started(AGENT_READ);
  EXPECT_EQ(pvrSkipForward(1, mp, buffer, 500, HiLo64{10, 0}), 0);
  EXPECT_EQ(device_.Started(AGENT_READ), reads);
  EXPECT_EQ(device_.Started(AGENT_SKIPFORWARD), 1);
  pvrClose(1, mp, 1);
}

TEST_F(VolumeIo, SetPosActionsAndRemotePosition) {
  ASSERT_NE(Class(1, "LIB1", 4), nullptr);
  pvrMountDesc* mp = Acquire(1);
  ASSERT_EQ(Open(1, mp, "VOL1").rc, 0);
  EXPECT_EQ(pvrSetPos(1, mp, 5, HiLo64{0, 0}), PVR_VOL_INVALID);
  EXPECT_EQ(device_.Started(AGENT_SETPOS), 0);
  EXPECT_EQ(pvrSetPos(1, mp, 0, HiLo64{3, 0}), 0);
  EXPECT_EQ(device_.Started(AGENT_SETPOS), 1);
  std::vector<char> data(600, 'y');
  int n = 0;
  ASSERT_EQ(pvrWrite(1, mp, data.data(), 600, &n), 0);
  // Bytes 12 to 15 carry the big-endian offset within the block; the
  // position handed on has them zero.
  char position[PVR_POSITION_SIZE] = {};
  position[7] = 100;
  position[12] = 0;
  position[13] = 0;
  position[14] = 1;
  position[15] = 2;
  uint32_t offset = 0;
  ASSERT_EQ(pvrRemotePos(1, mp, position, 16, &offset), 0);
  EXPECT_EQ(offset, 258u);
  char now[PVR_POSITION_SIZE];
  int length = 0;
  ASSERT_EQ(pvrGetPos(1, mp, now, &length), 0);
  EXPECT_EQ(now[7], 100);
  // Side: the current side answers at once.
  EXPECT_EQ(pvrAccessSide(1, mp, 1), 0);
  EXPECT_EQ(device_.Started(AGENT_ACCESSSIDE), 0);
  // A forced dismount refuses further I/O with 30.
  ASSERT_EQ(pvrForceDismount("VOL1"), 0);
  EXPECT_EQ(pvrWrite(1, mp, data.data(), 10, &n), PVR_VOL_INVALID);
  pvrClose(1, mp, 1);
}

TEST_F(VolumeIo, DeleteDismountsTheIdleVolumeAndRejectGivesItBack) {
  pvrClassDesc* cls = Class(1, "LIB1", 4);
  EXPECT_EQ(pvrDelete(1, "VOL1", 4, 0), 0);
  EXPECT_TRUE(device_.Deleted().empty());
  UseAndClose(1, "VOL1", 1);
  ASSERT_TRUE(IdleHolds(cls, "VOL1"));
  EXPECT_EQ(pvrDelete(1, "VOL1", 4, 1), 0);
  EXPECT_EQ(device_.Deleted(), std::vector<std::string>{"VOL1"});
  EXPECT_TRUE(outtest::PollUntil([&] { return Mounts(cls).empty(); }));
  EXPECT_EQ(pvrDelete(99, "VOL1", 4, 1), PVR_VOL_INTERNAL);
  EXPECT_EQ(PvrDismountVolume("VOL1", nullptr), 10);

  pvrMountDesc* mp = Acquire(1);
  ASSERT_EQ(Open(1, mp, "", 1, 0).rc, 0);
  EXPECT_EQ(PvrDismountVolume("SCR0001", nullptr), 13);
  EXPECT_EQ(pvrReject(1, mp), 0);
  EXPECT_EQ(device_.Rejected(), std::vector<std::string>{"SCR0001"});
  EXPECT_EQ(mp->status, MP_RESERVED);
  EXPECT_TRUE(outtest::PollUntil([&] { return Mounts(cls).size() == 1; }));
}

}  // namespace
