// The device layer's drive and path services against an in-process double
// of the library layer: the LAN-free path test, the device lists of a
// library path, dynamic drive recovery, and the block size of a volume's
// attributes.
#include <cstring>
#include <string>
#include <vector>

#include "devadmin/devadmin.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "library/mm.h"
#include "san/na.h"
#include "contract/sm_outbound.h"
#include "tests/device/device_test_support.h"
#include "tests/kernel/opt_test_support.h"

namespace {

using pvrtest::DefineTest;

// The library layer as the drive and path services see it: one library
// with its type, flags and drives, a library manager with a path count,
// and counted calls.
struct LibraryDoubleForTest {
  // Static, so that the vector's lambdas can use these without captures. The first group steers
  // the answers, the counters record calls, and recoveryDuringRemount stays -1 until a remount has
  // run.
  static inline int exists = 1, libType = MMS_LIBTYPE_SCSI, lanFree = 0, cached = 0;
  static inline int anyDriveMap = 0, managerUp = 1, managerCount = 0;
  static inline int drives = 1, stealRc = 0, remountRc = 0, recoveryDuringRemount = -1;
  static inline int mapCalls = 0, cacheUpdates = 0, remounts = 0;
  static inline std::vector<std::string> devices;
  // Repeats the initial values above; a field added there must be added here too, or its value
  // leaks from one case into the next.
  static void Reset() {
    exists = 1, libType = MMS_LIBTYPE_SCSI, lanFree = 0, cached = 0;
    anyDriveMap = 0, managerUp = 1, managerCount = 0;
    drives = 1, stealRc = 0, remountRc = 0, recoveryDuringRemount = -1;
    mapCalls = cacheUpdates = remounts = 0;
    devices.clear();
  }
  // Begins with the default vector and replaces the calls these tests reach; entries not set here
  // keep their default.
  static pvr::DrivePathVector Vector() {
    pvr::DrivePathVector v = pvr::DefaultDrivePathVector();
    v.testLibtypeLanfree = [](const char*, int* e, int* t, int* l, int* c) {
      *e = exists, *t = libType, *l = lanFree, *c = cached;
      return 0;
    };
    // Fails with 2 when no transaction is passed, so the path test gets its expected 0 only if it
    // has begun one before asking for drive maps.
    v.testAnyDriveMap = [](tmTxnDesc* t, const char*, const char*, int* found) {
      ++mapCalls;
      *found = anyDriveMap;
      return t != nullptr ? 0 : 2;
    };
    // The address of a static serves as an opaque session, which the other doubles ignore. An
    // unreachable manager gives 26, which the path test turns into 21.
    v.openManagerSession = [](SmServSess** s, const char*) {
      static int token;
      if (managerUp == 0) return 26;
      *s = reinterpret_cast<SmServSess*>(&token);
      return 0;
    };
    v.queryLibraryPath = [](SmServSess*, const char*, int32_t* count, const char*) {
      *count = managerCount;
      return 0;
    };
    v.closeSession = [](SmServSess*) { return 0; };
    v.updateSharedCache = [](const char*) {
      ++cacheUpdates;
      return 0;
    };
    // Unlike testLibtypeLanfree, which reports a missing library through its output, this call
    // reports it through the return code.
    v.libraryType = [](const char*, int* t) {
      *t = libType;
      return exists != 0 ? 0 : 1;
    };
    v.availableDrives = [](const char*, int, int* count, const PvrRemoteSource*) {
      *count = drives;
      return 0;
    };
    // The real steal takes the device layer's mutex itself: it must not be
    // held by the caller (the mutex is not recursive).
    v.stealIdleMp = [](pvrMountDesc*) {
      pkAcquireMutex(&pvrVars()->mutex);
      pkReleaseMutex(&pvrVars()->mutex);
      return stealRc;
    };
    // Notes the class's recovery count while the remount is running, since it is back at 0 by the
    // time the caller can look.
    v.remountVolume = [](const char*, int, int, int, int, pvrMountDesc* mp, MmsDriveDesc**) {
      ++remounts;
      recoveryDuringRemount = mp->devClass->recoveryCount;
      return remountRc;
    };
    v.updateLib = [](admCmdDesc*, tmTxnDesc*, void*, const char*, const char* const* names, int count,
                     const PvrRemoteSource*, int) {
      // Copies the names, so they can still be checked after the command has ended.
      devices.assign(names, names + count);
      return 0;
    };
    return v;
  }
};

// Answers the drive checks made when a mount point is acquired, so that the recovery test gets a
// real mount point without a real library.
struct DriveCheckDoubleForTest {
  static pvr::LibraryVector Vector() {
    pvr::LibraryVector v = pvr::Library();
    v.libraryType = [](const char*, int* type) {
      *type = MMS_LIBTYPE_661X;
      return 0;
    };
    v.checkDrives = [](const char*, int, int* u, int* p, const PvrRemoteSource*) {
      *u = 4;
      *p = 0;
      return 0;
    };
    v.releaseDriveList = [](const char*) {};
    v.mountPointCounts = [](const pvrMountDesc*, const char*, int) { return 1; };
    return v;
  }
};

class DrivePath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    // The transaction manager may already be running in this process. The fixture starts it only
    // if it is absent, and remembers that, so TearDown stops no manager it did not start.
    if (pkGetAnchor(ANCHOR_TXN) == nullptr) {
      pkSetServerRole(1);
      ASSERT_EQ(tmInit(8, 0), 0);
      ownTm_ = true;
    }
    LibraryDoubleForTest::Reset();
    pvr::DrivePathVector v = LibraryDoubleForTest::Vector();
    pvr::SetDrivePathVectorForTest(&v);
    // The class the tests use, as LFCLS by name and as 1 by id.
    ASSERT_NE(DefineTest(1, "LFCLS", "LIB1", 4), nullptr);
  }
  void TearDown() override {
    // Mount points go back first, while their class and the doubled library calls still exist.
    for (auto& [cls, mp] : held_) pvrReleaseMountPoint(cls, mp);
    pvr::SetLibraryVectorForTest(nullptr);
    pvr::SetDrivePathVectorForTest(nullptr);
    PvrDestroyDevClasses();
    if (ownTm_) {
      txnmgr::TmTerm();
      pkSetServerRole(0);
    }
  }
  // Takes a console position noted earlier, so a case sees just the messages written since then.
  std::vector<int> Messages(size_t from) { return opttest::MessageNumbers(messages_.console().substr(from)); }

  outtest::OutputService messages_{srcmsg::WithSourceMessages({8366, 8789, 8793, 9778, 4797})};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
  std::vector<std::pair<int32_t, pvrMountDesc*>> held_;
  bool ownTm_ = false;
};

TEST_F(DrivePath, LanFreePathAnswers) {
  using L = LibraryDoubleForTest;
  // The cases follow the order of the decision. A LANFREE external library or the cached flag
  // answers yes with no drive map look-up. Otherwise the drive maps are asked, and one found is
  // enough. Only a SHARED library without one goes on to its manager: a count of 2 means yes and
  // updates the cache once, a count of 0 means no and leaves the cache alone.
  struct Case {
    const char* what;
    int libType, lanFree, cached, anyDriveMap, managerUp, managerCount;
    int rc, exists, mapCalls, cacheUpdates;
    std::vector<int> messages;
  } const cases[] = {
      {"EXTERNAL and LANFREE, no transaction", MMS_LIBTYPE_EXTERNAL, 1, 0, 0, 1, 0, 0, 1, 0, 0, {}},
      {"cached flag", MMS_LIBTYPE_SHARED, 0, 1, 0, 1, 0, 0, 1, 0, 0, {}},
      {"a drive map of the agent", MMS_LIBTYPE_SCSI, 0, 0, 1, 1, 0, 0, 1, 1, 0, {}},
      {"no drive map, not SHARED", MMS_LIBTYPE_SCSI, 0, 0, 0, 1, 0, 0, 0, 1, 0, {}},
      {"SHARED, manager unreachable", MMS_LIBTYPE_SHARED, 0, 0, 0, 0, 0, 21, 0, 1, 0, {9778}},
      {"SHARED, manager confirms", MMS_LIBTYPE_SHARED, 0, 0, 0, 1, 2, 0, 1, 1, 1, {}},
      {"SHARED, manager has none", MMS_LIBTYPE_SHARED, 0, 0, 0, 1, 0, 0, 0, 1, 0, {}},
  };
  for (const Case& c : cases) {
    L::Reset();
    L::libType = c.libType, L::lanFree = c.lanFree, L::cached = c.cached;
    L::anyDriveMap = c.anyDriveMap, L::managerUp = c.managerUp, L::managerCount = c.managerCount;
    const size_t mark = messages_.console().size();
    int exists = -1;
    EXPECT_EQ(pvrTestLanFreePath("STA1", "LFCLS", &exists), c.rc) << c.what;
    EXPECT_EQ(exists, c.exists) << c.what;
    EXPECT_EQ(L::mapCalls, c.mapCalls) << c.what;
    EXPECT_EQ(L::cacheUpdates, c.cacheUpdates) << c.what;
    EXPECT_EQ(Messages(mark), c.messages) << c.what;
  }
  int exists = -1;
  // The class is looked up by name, and an unknown one gives 21 rather than a plain no.
  EXPECT_EQ(pvrTestLanFreePath("STA1", "NOCLASS", &exists), 21);
}

TEST_F(DrivePath, LibraryDeviceLists) {
  std::string eight, nine;
  // Builds the two lists on either side of the limit: eight names are accepted, nine are refused.
  for (int i = 0; i < 9; ++i) {
    std::string name = "/dev/smc" + std::to_string(i);
    if (i < 8) eight += (i > 0 ? "," : "") + name;
    nine += (i > 0 ? "," : "") + name;
  }
  struct Case {
    std::string list;
    int rc;
    size_t devices;
  } const cases[] = {{eight, 0, 8},
                     {nine, 3, 0},
                     {"/dev/a,,/dev/b", 3, 0},
                     {"", 3, 0},
                     {std::string(65, 'd'), 3, 0},
                     {std::string(64, 'd'), 0, 1}};
  for (const Case& c : cases) {
    // Cleared for each case, so a size of 0 proves that a refused list never reached the library
    // update. A list is taken whole or not at all: nine names pass on none, not the first eight. A
    // single name may have 64 characters but not 65.
    LibraryDoubleForTest::devices.clear();
    pvrtest::Command cmd("UPDATE PATH");
    EXPECT_EQ(pvrUpdateLibrary(cmd.get(), nullptr, nullptr, "LIB1", "SRV1", 0, 0, c.list.c_str()), c.rc) << c.list;
    EXPECT_EQ(LibraryDoubleForTest::devices.size(), c.devices) << c.list;
    // Message 8366 must appear exactly when the list is refused with 3.
    EXPECT_EQ(cmd.Output().find("8366") != std::string::npos, c.rc == 3) << c.list;
  }
}

TEST_F(DrivePath, DynamicDriveRecovery) {
  using L = LibraryDoubleForTest;
  pvr::LibraryVector lv = DriveCheckDoubleForTest::Vector();
  pvr::SetLibraryVectorForTest(&lv);
  pvrMountDesc* mp = nullptr;
  ASSERT_EQ(pvrAcquireMountPoint(1, 1, MPUSE_BITFILE, &mp, nullptr), 0);
  // Recorded straight after the acquire, so TearDown returns the mount point even if a later check
  // ends the test.
  held_.push_back({1, mp});
  {
    // Marks the mount point as requested by the local server. The lock ends with the block, before
    // the recovery runs.
    pvr::VarsLock lock;
    mp->requested = 1;
    std::snprintf(mp->srcName, sizeof mp->srcName, "%s", NA_LOCAL_SERVER);
    mp->srcType = NA_SOURCE_SERVER;
  }
  // Recovery needs the right library type and a drive to move to. SCSI is refused even with three
  // drives. One usable drive is too few, unless countFlag adds the failed one; two are enough
  // without it. When the remount itself fails, both messages appear, 8789 for the attempt and 8793
  // for its failure.
  struct Case {
    const char* what;
    int libType, drives, countFlag, remountRc;
    int rc, remounts;
    std::vector<int> messages;
  } const cases[] = {
      {"SCSI library", MMS_LIBTYPE_SCSI, 3, 0, 0, 15, 0, {}},
      {"one usable drive", MMS_LIBTYPE_661X, 1, 0, 0, 15, 0, {8793}},
      {"one usable drive and the failed one", MMS_LIBTYPE_661X, 1, 1, 0, 0, 1, {8789}},
      {"the remount finds no drive", MMS_LIBTYPE_661X, 2, 0, 15, 15, 1, {8789, 8793}},
  };
  for (const Case& c : cases) {
    L::Reset();
    L::libType = c.libType, L::drives = c.drives, L::remountRc = c.remountRc;
    const size_t mark = messages_.console().size();
    MmsDriveDesc* drive = nullptr;
    EXPECT_EQ(PvrDynamicDriveRecovery("VOL001", 0, 1, mp, 0, 0, c.countFlag, &drive), c.rc) << c.what;
    EXPECT_EQ(L::remounts, c.remounts) << c.what;
    // Without a remount the value is still the -1 of the reset, so it is checked only where one
    // ran.
    if (c.remounts > 0) {
      EXPECT_EQ(L::recoveryDuringRemount, 1) << c.what;
    }
    // The count is raised around the remount and must be back at 0 on every outcome, including a
    // failed remount.
    EXPECT_EQ(mp->devClass->recoveryCount, 0) << c.what;
    EXPECT_EQ(Messages(mark), c.messages) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(mp->status, MP_OPEN) << c.what;
    }
  }
}

TEST_F(DrivePath, BlockSizeAndMissingMountPoint) {
  unsigned char attr[56] = {};
  // Bytes 8 to 11 hold the block size with the highest byte first: 0x00040000 is 4 times 65536, or
  // 262144.
  attr[8] = 0x00, attr[9] = 0x04, attr[10] = 0x00, attr[11] = 0x00;
  EXPECT_EQ(pvrGetBlockSize(attr), 262144);
  // Without a mount point, reserving and releasing a drive both fail with 21, while the question
  // about remote support is simply answered no.
  EXPECT_EQ(pvrReserveDrive(nullptr), 21);
  EXPECT_EQ(pvrReleaseDrive(nullptr), 21);
  EXPECT_EQ(pvrDoesRemoteSupportLib(nullptr, "LIB1", 7), 0);
}

}  // namespace
