// Mount points: grants against the mount limit and the library's usable
// drives, the table of a class, release, priorities, idle volumes and
// QUERY MOUNT.
#include "tests/device/device_test_support.h"
#include "kernel/pk_int.h"
#include "library/mm.h"

namespace {

using pvrtest::DefineTest;

// An in-process double of the library layer's drive check: three usable
// drives and one being polled, counted calls.
struct DriveCheckDoubleForTest {
  // The double keeps its state in statics because its entries are lambdas without captures, which
  // have nowhere else to hold it. The values outlive a test, so SetUp resets the counters and the
  // library type.
  static inline int libType = MMS_LIBTYPE_SCSI;
  static inline int usable = 3, polled = 1, checks = 0, releases = 0;
  static pvr::LibraryVector Vector() {
    // Starts from the vector in force and replaces four entries, so the other library calls stay
    // as they were.
    pvr::LibraryVector v = pvr::Library();
    v.libraryType = [](const char*, int* type) {
      *type = libType;
      return 0;
    };
    v.checkDrives = [](const char*, int, int* u, int* p, const PvrRemoteSource*) {
      ++checks;
      *u = usable;
      *p = polled;
      return 0;
    };
    v.releaseDriveList = [](const char*) { ++releases; };
    v.mountPointCounts = [](const pvrMountDesc*, const char*, int) { return 1; };
    return v;
  }
};

// Mount points granted through Acquire are kept in held_ and released in TearDown. A test that
// releases one itself must also take it out of held_, or it would be released twice.
class MountPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    DriveCheckDoubleForTest::checks = DriveCheckDoubleForTest::releases = 0;
    DriveCheckDoubleForTest::libType = MMS_LIBTYPE_SCSI;
  }
  void TearDown() override {
    // Mount points go back first, while the class they belong to still exists and the test's
    // library vector is still in place.
    for (auto& [cls, mp] : held_) pvrReleaseMountPoint(cls, mp);
    pvr::SetLibraryVectorForTest(nullptr);
    PvrDestroyDevClasses();
  }
  // A grant is all or nothing: the pointers are recorded only when the call returns 0, and then
  // all of them are.
  int Acquire(int32_t cls, int count) {
    std::vector<pvrMountDesc*> mps(static_cast<size_t>(count), nullptr);
    int rc = pvrAcquireMountPoint(cls, count, MPUSE_BITFILE, mps.data(), nullptr);
    if (rc == 0)
      for (pvrMountDesc* mp : mps) held_.push_back({cls, mp});
    return rc;
  }
  // Takes the global lock before the class latch. The latch is dropped by hand, the lock by its
  // destructor afterwards, so the release runs in reverse order.
  static void SetStatus(pvrMountDesc* mp, int status) {
    pvr::VarsLock lock;
    pvr::LatchExclusive(mp->devClass);
    PvrChangeMpStatus(mp, status);
    pvr::Unlatch(mp->devClass);
  }

  // Declaration order matters: device_ is built from the path of dir_, and members are destroyed
  // in reverse, so the directory outlives the device type.
  outtest::OutputService messages_{pvrtest::LayerMessages()};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
  std::vector<std::pair<int32_t, pvrMountDesc*>> held_;
};

TEST_F(MountPoint, GrantsAgainstTheMountLimit) {
  ASSERT_NE(DefineTest(1, "LIM2", "LIB1", 2), nullptr);
  ASSERT_EQ(Acquire(1, 2), 0);
  for (auto& [cls, mp] : held_) {
    EXPECT_EQ(mp->status, MP_RESERVED);
    SetStatus(mp, MP_OPEN);
  }
  // Both points of the limit of 2 are open. A request for 1 or 2 fits the limit but not now, since
  // 2 + 1 and 2 + 2 exceed it; a request for 3 could not be met even with nothing mounted.
  struct Case {
    int count;
    int rc;
  } cases[] = {{1, PVR_MP_LIMIT_NOW}, {3, PVR_MP_NEVER}, {2, PVR_MP_LIMIT_NOW}};
  for (const Case& c : cases) EXPECT_EQ(Acquire(1, c.count), c.rc) << c.count;
  // An idle volume holds no drive for the count.
  SetStatus(held_[0].second, MP_IDLE);
  // One of the two points is idle and not counted, so 1 + 1 stays within the limit of 2.
  EXPECT_EQ(Acquire(1, 1), 0);
  EXPECT_EQ(pvrVars()->anyIdleMps, 1);
  // No class 77 is defined, which is reported as an internal error and not as a limit.
  EXPECT_EQ(pvrAcquireMountPoint(77, 1, MPUSE_BITFILE, &held_[0].second, nullptr), PVR_MP_INTERNAL);
}

TEST_F(MountPoint, DrivesLimitCountsTheUsableDrives) {
  ASSERT_NE(DefineTest(2, "DRV", "LIB1", PVR_MOUNTLIMIT_DRIVES), nullptr);
  pvr::LibraryVector v = DriveCheckDoubleForTest::Vector();
  pvr::SetLibraryVectorForTest(&v);
  // Usable and polled drives together make 3 + 1 = 4, so 5 can never be met. A request for 4 might
  // be met once the polled drive is usable, so it is only refused for now.
  EXPECT_EQ(Acquire(2, 5), PVR_MP_NEVER);
  EXPECT_EQ(Acquire(2, 4), PVR_MP_LIMIT_NOW);  // passes the first check, only three are usable
  EXPECT_EQ(Acquire(2, 3), 0);
  // The three points just granted use up the three usable drives, so 3 + 1 is over.
  EXPECT_EQ(Acquire(2, 1), PVR_MP_LIMIT_NOW);
  EXPECT_EQ(DriveCheckDoubleForTest::checks, 4);
  EXPECT_EQ(DriveCheckDoubleForTest::releases, 4);  // the drive list is always given back
  // The library layer's failure passes through with every lock given back.
  v.checkDrives = [](const char*, int, int*, int*, const PvrRemoteSource*) { return 173; };
  pvr::SetLibraryVectorForTest(&v);
  EXPECT_EQ(Acquire(2, 1), 173);
  EXPECT_EQ(pvrTestActiveDevClass("DRV"), 2);
}

TEST_F(MountPoint, SharedAndExternalLibrariesAreNotChecked) {
  ASSERT_NE(DefineTest(3, "SHR", "LIB1", 3), nullptr);
  // For these library types the limit of 3 alone decides: three points are granted, the fourth is
  // refused, and the drive check is not called.
  for (int type : {MMS_LIBTYPE_SHARED, MMS_LIBTYPE_EXTERNAL, MMS_LIBTYPE_RSM}) {
    DriveCheckDoubleForTest::libType = type;
    pvr::LibraryVector v = DriveCheckDoubleForTest::Vector();
    pvr::SetLibraryVectorForTest(&v);
    EXPECT_EQ(Acquire(3, 3), 0) << type;
    EXPECT_EQ(Acquire(3, 1), PVR_MP_LIMIT_NOW) << type;
    EXPECT_EQ(DriveCheckDoubleForTest::checks, 0) << type;
    for (auto& [cls, mp] : held_) pvrReleaseMountPoint(cls, mp);
    // The next library type needs an empty class, and TearDown must not release these points
    // again.
    held_.clear();
  }
}

TEST_F(MountPoint, TableGrowsAndReusesTheLowestSlot) {
  pvrClassDesc* cls = DefineTest(4, "MANY", "LIB1", 256);
  ASSERT_NE(cls, nullptr);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Acquire(4, 1), 0);
  // Nine points are in use, but the table has grown to 16 slots; mpCount counts the used ones,
  // mpTableSize the slots.
  EXPECT_EQ(cls->mpTableSize, 16);
  EXPECT_EQ(cls->mpCount, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(held_[static_cast<size_t>(i)].second->mpId, i);
  pvrReleaseMountPoint(4, held_[3].second);
  pvrReleaseMountPoint(4, held_[1].second);
  // The higher index is erased first, so that index 1 still names the same entry.
  held_.erase(held_.begin() + 3);
  held_.erase(held_.begin() + 1);
  EXPECT_EQ(cls->mpCount, 7);
  EXPECT_EQ(cls->statusCount[MP_RESERVED], 7);
  ASSERT_EQ(Acquire(4, 1), 0);
  // Slots 1 and 3 are both free, and the new grant takes the lower one.
  EXPECT_EQ(held_.back().second->mpId, 1);
  // A release naming another class changes nothing.
  pvrReleaseMountPoint(5, held_.back().second);
  EXPECT_EQ(cls->mpCount, 8);
}

TEST_F(MountPoint, PriorityIdleAndQueryMount) {
  pvrClassDesc* cls = DefineTest(6, "Q", "LIB1", 8);
  ASSERT_NE(cls, nullptr);
  pvrMountDesc* mps[3] = {};
  ASSERT_EQ(pvrAcquireMountPoint(6, 1, MPUSE_BITFILE, &mps[0], nullptr), 0);
  ASSERT_EQ(pvrAcquireMountPoint(6, 1, MPUSE_OBJECTSET, &mps[1], nullptr), 0);
  ASSERT_EQ(pvrAcquireMountPoint(6, 1, MPUSE_DBBACKUP, &mps[2], nullptr), 0);
  for (pvrMountDesc* mp : mps) held_.push_back({6, mp});
  int priority = 0;
  pvrMountDesc* lowest = nullptr;
  EXPECT_EQ(pvrGetLowestPriorityMp(6, &priority, &lowest), 15);  // none is Open
  SetStatus(mps[0], MP_OPEN);
  SetStatus(mps[1], MP_OPEN);
  // Only open points compete: the database backup in mps[2] is still reserved, so the choice is
  // between the first two, and the object set ranks lower. The priority returned is the use code
  // of the chosen point.
  EXPECT_EQ(pvrGetLowestPriorityMp(6, &priority, &lowest), 0);
  EXPECT_EQ(lowest, mps[1]);
  EXPECT_EQ(priority, MPUSE_OBJECTSET);

  // No volume is really mounted here; the name, its length and the side are set by hand for the
  // idle search and the query to find.
  std::strcpy(mps[2]->volName, "VOL002");
  mps[2]->volNameLen = 6;
  mps[2]->side = 1;
  SetStatus(mps[2], MP_IDLE);
  int cursor = 0, length = 0, side = 0;
  char name[4097];
  EXPECT_EQ(pvrGetIdle(6, &cursor, 1, 0, name, &length, &side), 0);
  EXPECT_STREQ(name, "VOL002");
  // The cursor ends one past the slot found: slot 2 gives 3. The next call passes 0 to continue
  // from there and finds nothing more, which is 10.
  EXPECT_EQ(cursor, 3);
  EXPECT_EQ(pvrGetIdle(6, &cursor, 0, 0, name, &length, &side), 10);
  EXPECT_EQ(pvrGetIdle(66, &cursor, 1, 0, name, &length, &side), 21);

  std::strcpy(mps[0]->volName, "VOL000");
  std::strcpy(mps[1]->volName, "VOL001");
  OutputStream* stream = outtest::Open(0, 1);
  int count = -1;
  EXPECT_EQ(PvrQueryMp(stream, "NOMATCH*", &count), 0);
  // The count starts at -1, so the 0 shows that the query sets it even when no volume matches.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(PvrQueryMp(stream, "VOL00*", &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(PvrQueryMp(stream, nullptr, &count), 0);
  EXPECT_EQ(count, 3);
  outFlush(stream, 0, 0);
  std::string output = outtest::ReadCommandOutput(stream);
  outCloseStream(stream);
  // Two queries list three volumes each, six lines in all: 4 + 2. The query without a match adds
  // none.
  EXPECT_EQ(zoztest::Occurrences(output, "8333"), 4) << output;
  EXPECT_EQ(zoztest::Occurrences(output, "8332"), 2) << output;
  EXPECT_NE(output.find("TESTDEV volume VOL002 is mounted R/O, status: IDLE."), std::string::npos) << output;
}

}  // namespace

namespace {

// A grant for a NAS data mover needs a session descriptor to it; when one
// cannot be made (memory runs out at any of the grant's allocations) the
// grant fails whole and leaves no mount point behind.
TEST_F(MountPoint, FailedMultiPointGrantLeavesNothing) {
  pvrClassDesc* cls = DefineTest(8, "NASSRC", "LIB1", 4);
  ASSERT_NE(cls, nullptr);
  PvrRemoteSource source{};
  std::strcpy(source.sourceName, "MOVER1");
  source.kind = 1;
  pvrMountDesc* mps[2] = {};
  int failures = 0;
  // Each round lets one more allocation succeed before the failure, so every allocation of the
  // grant fails once in turn until a round gets through. The bound of 64 keeps the loop finite.
  for (int n = 0; n < 64; ++n) {
    pk::SetAllocFailAfterForTest(n);
    int rc = pvrAcquireMountPoint(8, 2, MPUSE_BITFILE, mps, &source);
    // Failure injection is switched off right after the call, before the checks and releases run.
    pk::SetAllocFailAfterForTest(-1);
    if (rc == 0) {
      EXPECT_NE(mps[0]->remoteDesc, nullptr);
      for (pvrMountDesc* mp : mps) pvrReleaseMountPoint(8, mp);
      break;
    }
    ++failures;
    EXPECT_NE(rc, 0) << n;
    // Two points were asked for, so a failure at the second must also take back the first.
    EXPECT_EQ(cls->mpCount, 0) << n;
    EXPECT_EQ(cls->statusCount[MP_RESERVED], 0) << n;
  }
  // Without a single failure the loop would have proved nothing about the cleanup.
  EXPECT_GE(failures, 1);
  // For this kind the mount point carries the source's name and kind, which is what is checked
  // here.
  source.kind = 2;  // another storage agent
  ASSERT_EQ(pvrAcquireMountPoint(8, 2, MPUSE_BITFILE, mps, &source), 0);
  EXPECT_STREQ(mps[0]->srcName, "MOVER1");
  EXPECT_EQ(mps[0]->srcType, 2);
  for (pvrMountDesc* mp : mps) held_.push_back({8, mp});
}

}  // namespace
