// Drive selection on libraries built in memory: the order in which drives
// are tried, device types, formats and capabilities, waits for polled
// drives, borrowing, the drive counts of a mount point, and the drive paths
// (in-use marks of this server's, a storage agent's and a data mover's
// paths, FILE drives without any path call). The paths and data movers are
// rows of a real catalogue read by the program's own path layer, its lists
// loaded again after each change; a FILE mount goes through the FILE
// library type.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "san/na.h"
#include "san/na_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/support/path_rows_support.h"
#include "tests/support/fake_storage_plugin.h"
#include "tests/support/test_clock.h"
#include "tests/library/mms_lib_fixture.h"
#include "tests/library/mms_test_support.h"

namespace {

using admtest::Int16;
using localdb::Int32;
using localdb::Str;

// The calls made into the path layer (the layer itself answers them).
std::atomic<int> gPathCalls{0};

mm::MmsNeighbourVector CountedPathLayer() {
  mm::MmsNeighbourVector v = mm::DefaultNeighbours();
  v.testPath = [](tmTxnDesc* t, const char* dest, char* source, const char* library, int* sourceType, int* destType,
                  int onlineOnly, int* online) {
    gPathCalls += 1;
    return naTestPath(t, dest, source, library, sourceType, destType, onlineOnly, online);
  };
  v.getDevice = [](tmTxnDesc* t, const char* source, const char* dest, const char* library, int sourceType,
                   int destType, char* device, size_t size, int markInUse) {
    gPathCalls += 1;
    return naGetDevice(t, source, dest, library, sourceType, destType, device, size, markInUse);
  };
  v.resetInUse = [](const char* source, const char* dest, const char* library, int sourceType, int destType,
                    const char* caller) {
    gPathCalls += 1;
    return naResetInUse(source, dest, library, sourceType, destType, caller);
  };
  v.setPathInUse = [](const char* source, const char* dest, const char* library, int sourceType, int destType,
                      const char* caller) {
    gPathCalls += 1;
    return naSetPathInUse(source, dest, library, sourceType, destType, caller);
  };
  return v;
}

constexpr int k6720 = 8;
constexpr int kLto = 21;

struct DriveSpec {
  const char* name;
  int devType;
  uint32_t read;
  uint32_t write;
};

class DriveSelect : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    if (HasFatalFailure()) return;
    pathtest::Start(&savedSan_);
    if (HasFatalFailure()) return;
    std::snprintf(admGetVars()->serverName, sizeof admGetVars()->serverName, "%s", "SRV1");
    gPathCalls = 0;
    mm::MmsNeighbourVector v = CountedPathLayer();
    mm::SetNeighboursForTest(&v);
    own_ = mm::OwnSourceName();
    ASSERT_FALSE(own_.empty());
    cls_ = mmstest::NewClassDesc();
    mp_ = mmstest::NewLocalMountDesc(cls_.get());
  }
  void TearDown() override {
    zoztest::ClockSpeed(1.0);
    if (MmsGetGlobals() != nullptr) {
      mmstest::DestroyLibraries(libs_);
    }
    pathtest::Stop(savedSan_);
    mm::SetNeighboursForTest(nullptr);
    if (cls_ != nullptr) DestroyLatch(&cls_->latch);
    admtest::AdmDbFixture::TearDown();
  }

  // The source as the path layer stores it: this server's own paths under
  // the local name.
  std::string Stored(const std::string& source) const { return source == own_ ? NA_LOCAL_SERVER : source; }

  // A path row from `source` to `drive` of `library`, the lists reloaded.
  void PathRow(const std::string& name, int sourceType, const char* library, const char* drive) {
    const int handle = ++handles_;
    const std::string source = Stored(name);
    const std::string dest = std::string(library) + ":" + drive;
    const std::string device = "/dev/" + name + "." + drive;
    pathtest::Row(source.c_str(), sourceType, dest.c_str(), NA_DEST_DRIVE, library, device.c_str(), handle);
    pathtest::Reload();
  }

  // A data mover row of `type`, on or off line, the lists reloaded.
  void Mover(const char* name, int type, int online) {
    const int handle = ++handles_;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NA.DataMover", &h), 0);
      ColumnVector row[14] = {};
      row[0] = Str(name);
      row[1] = Int32(type);
      row[2] = Str(type == NA_DM_NAS ? "nas.example" : "1000000000000001");
      row[3] = Int32(type == NA_DM_NAS ? 10000 : 0);
      // The row keeps the password in its stored (enciphered) form.
      char stored[65] = "secret";
      if (type == NA_DM_NAS) {
        ASSERT_EQ(naSealMoverPassword(name, stored, sizeof stored), 0);
        row[4] = Str("ndmp");
        row[5] = Str(stored);
      }
      if (type == NA_DM_SCSI) row[6] = Str("SER1"), row[7] = Int32(2);
      row[8] = Int32(0);
      row[9] = Int16(online);
      row[10] = Int32(handle);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
    pathtest::Reload();
  }

  MmsLibDesc* Library(const char* name, int libType, const std::vector<DriveSpec>& drives, int devType,
                      int mountWait = 0) {
    MmsLibDesc* lib = mmstest::NewOnlineLibrary(name, libType);
    if (lib == nullptr) return nullptr;
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    for (const DriveSpec& s : drives) {
      MmsDriveAttrs attrs{};
      attrs.devType = s.devType;
      attrs.model = s.devType == DEVTYPE_FILE ? 999 : 0;
      attrs.readFormats = s.read;
      attrs.writeFormats = s.write;
      attrs.online = 1;
      mmstest::AddEmptyDrive(lib, name, s.name, attrs);
    }
    MmsUnlockMutex();
    // This server's paths to the drives (a FILE drive has none).
    for (const DriveSpec& s : drives)
      if (s.devType != DEVTYPE_FILE) PathRow(own_, NA_SOURCE_SERVER, name, s.name);
    libs_.push_back(lib);
    std::snprintf(cls_->library, sizeof cls_->library, "%s", name);
    cls_->devType = devType;
    cls_->mountWait = mountWait;
    return lib;
  }

  MmsDriveDesc* Drive(MmsLibDesc* lib, const char* name) {
    MmsLockMutex();
    MmsDriveDesc* d = MmsFindDriveDesc(lib->name, name);
    MmsUnlockMutex();
    return d;
  }

  // Mounts one after another (each drive kept): the drive names, or the
  // code of a failed acquisition.
  std::vector<std::string> Acquire(int times, int format, int mode) {
    std::vector<std::string> got;
    for (int i = 0; i < times; ++i) {
      MmsDriveDesc* d = nullptr;
      int rc = MmsAcquireDrive(mp_.get(), format, mode, &d, nullptr);
      if (rc != 0) {
        got.push_back(std::to_string(rc));
        continue;
      }
      EXPECT_EQ(d->state, MMS_DRIVE_RESERVED);
      EXPECT_EQ(d->inUse, 1);
      got.push_back(d->name);
      held_.push_back(d);
    }
    return got;
  }

  void ReleaseHeld() {
    for (MmsDriveDesc* d : held_) MmsReleaseDrive(d);
    held_.clear();
  }

  // The paths the path layer holds in use.
  static int Marks() {
    naVars* v = NaGetVars();
    if (v == nullptr) return 0;
    int n = 0;
    pkAcquireMutex(&v->mutex);
    for (narTargetInfo* p = v->paths; p != nullptr; p = p->next) n += p->inUse != 0 ? 1 : 0;
    pkReleaseMutex(&v->mutex);
    return n;
  }
  static bool InUse(const std::string& source, int sourceType, const char* library, const char* drive) {
    return naIsPathInUse(source.c_str(), drive, library, sourceType, NA_DEST_DRIVE, nullptr) != 0;
  }
  // The online flag of a path in the path layer's list (-1: not listed).
  int PathOnline(const std::string& name, int sourceType, const char* library, const char* drive) {
    naVars* v = NaGetVars();
    const std::string source = Stored(name);
    const std::string dest = std::string(library) + ":" + drive;
    int online = -1;
    pkAcquireMutex(&v->mutex);
    narTargetInfo* p = nullptr;
    if (NaFindPathNoDb(source.c_str(), dest.c_str(), sourceType, NA_DEST_DRIVE, &p) == 0) online = p->attr.online;
    pkReleaseMutex(&v->mutex);
    return online;
  }

  std::string own_;
  std::unique_ptr<pvrClassDesc> cls_;
  std::unique_ptr<pvrMountDesc> mp_;
  std::vector<MmsLibDesc*> libs_;
  std::vector<MmsDriveDesc*> held_;
  void* savedSan_ = nullptr;
  int handles_ = 0;
};

TEST_F(DriveSelect, TheSortedRangeChoosesDrivesInTheOrderOfTheRequest) {
  struct Case {
    const char* what;
    std::vector<DriveSpec> drives;
    int devType;
    int format;
    int mode;
    int mounts;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"two equal drives alternate", {{"D1", k6720, 1, 1}, {"D2", k6720, 1, 1}}, k6720, 1, 1, 2, {"D1", "D2"}},
      {"LTO request 20 takes only LTO drives",
       {{"A6720", k6720, 1, 1}, {"BLTO", kLto, 1, 1}},
       20,
       1,
       1,
       2,
       {"BLTO", "155"}},
      {"a drive that can do more is tried after the one it contains, the last stays last",
       {{"D1", k6720, 3, 3}, {"D2", k6720, 1, 1}, {"D3", k6720, 3, 3}},
       k6720,
       1,
       1,
       4,
       {"D2", "D1", "D3", "155"}},
      {"format 0 for reading takes every drive of the device type",
       {{"D1", k6720, 1, 1}, {"D2", k6720, 2, 2}, {"D3", k6720, 4, 4}, {"L1", kLto, 7, 7}},
       k6720,
       0,
       0,
       4,
       {"D1", "D2", "D3", "155"}},
      {"a write needs the format in both masks",
       {{"R1", k6720, 3, 1}, {"W1", k6720, 2, 2}},
       k6720,
       2,
       1,
       2,
       {"W1", "155"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "LIB" + std::to_string(n++);
    ASSERT_NE(Library(name.c_str(), MMS_LIBTYPE_SCSI, c.drives, c.devType), nullptr);
    EXPECT_EQ(Acquire(c.mounts, c.format, c.mode), c.expected);
    ReleaseHeld();
    EXPECT_EQ(Marks(), 0);
  }
}

TEST_F(DriveSelect, AReleasedDriveComesBackLastAndTheThirdMountGetsTheFirstChosen) {
  MmsLibDesc* lib = Library("LIBA", MMS_LIBTYPE_SCSI, {{"D1", k6720, 1, 1}, {"D2", k6720, 1, 1}}, k6720);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(Acquire(2, 1, 1), (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(Marks(), 2);
  ReleaseHeld();
  EXPECT_EQ(Marks(), 0);
  EXPECT_EQ(Drive(lib, "D1")->state, MMS_DRIVE_EMPTY);
  EXPECT_EQ(Drive(lib, "D1")->inUse, 0);
  EXPECT_EQ(Acquire(1, 1, 1), (std::vector<std::string>{"D1"}));
  ReleaseHeld();
}

TEST_F(DriveSelect, PolledDrivesMakeTheRequestWaitWithinTheMountWaitOrFailAtOnce) {
  // Timed polls: the request waits up to the mount wait (one minute on a
  // clock that runs 600 times faster), then 8447 and 155.
  MmsLibDesc* lib = Library("LIBP", MMS_LIBTYPE_SCSI, {{"D1", k6720, 1, 1}}, k6720, 1);
  ASSERT_NE(lib, nullptr);
  MmsDriveDesc* d = Drive(lib, "D1");
  MmsLockMutex();
  d->online = 0;
  d->polled = 1;
  d->pollTimedWait = 1;
  MmsUnlockMutex();
  zoztest::ClockSpeed(600.0);
  const int64_t start = zoztest::ClockMs();
  std::vector<std::string> got;
  const std::string text = dbtest::ConsoleDuring([&] { got = Acquire(1, 1, 1); });
  EXPECT_EQ(got, (std::vector<std::string>{"155"}));
  EXPECT_GE(zoztest::ClockMs() - start, 60 * 1000);
  EXPECT_EQ(opttest::MessageNumbers(text), (std::vector<int>{8447}));

  // Polled until available: 241 at once.
  MmsLockMutex();
  d->pollTimedWait = 0;
  MmsUnlockMutex();
  zoztest::ClockSpeed(1.0);
  const int64_t again = zoztest::ClockMs();
  EXPECT_EQ(Acquire(1, 1, 1), (std::vector<std::string>{"241"}));
  EXPECT_LT(zoztest::ClockMs() - again, 30 * 1000);
  MmsLockMutex();
  d->polled = 0;
  MmsUnlockMutex();
}

TEST_F(DriveSelect, ARequestWaitingForABorrowedDriveGetsItWhenItIsReturned) {
  MmsLibDesc* lib = Library("LIBB", MMS_LIBTYPE_SCSI, {{"D1", k6720, 1, 1}}, k6720);
  ASSERT_NE(lib, nullptr);
  MmsDriveDesc* borrowed = nullptr;
  ASSERT_EQ(MmsBorrowDrive(lib, 0, 1000, 0, 0, &borrowed), 0);
  EXPECT_EQ(lib->borrowedDrives, 1);
  int rc = -1;
  MmsDriveDesc* got = nullptr;
  const int callsBefore = gPathCalls.load();
  std::thread mount([&] { rc = MmsAcquireDrive(mp_.get(), 1, 1, &got, nullptr); });
  // The mount waits on the library's drive condition while the drive is out.
  // Once the mount has looked at the drives it finds none and waits (the
  // walk and the wait run under the mutex the return takes).
  for (int i = 0; i < 500; ++i) {
    if (gPathCalls.load() > callsBefore) break;
    pkDelayThread(10);
  }
  MmsReturnDrive(borrowed);
  mount.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, borrowed);
  EXPECT_EQ(lib->borrowedDrives, 0);
  if (got != nullptr) MmsReleaseDrive(got);
  EXPECT_EQ(Marks(), 0);
}

TEST_F(DriveSelect, BorrowingTakesTheElementAskedForAndNeverA661XDriveThroughADataMoverFor998) {
  MmsLibDesc* lib = Library("LIBE", MMS_LIBTYPE_SCSI, {{"D1", k6720, 1, 1}, {"D2", k6720, 1, 1}}, k6720);
  ASSERT_NE(lib, nullptr);
  Drive(lib, "D1")->element = 256;
  Drive(lib, "D2")->element = 257;
  MmsDriveDesc* d = nullptr;
  EXPECT_EQ(MmsBorrowDrive(lib, 0, 998, 1, 300, &d), 155);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(MmsBorrowDrive(lib, 0, 998, 1, 257, &d), 0);
  EXPECT_STREQ(d->name, "D2");
  MmsReturnDrive(d);
  EXPECT_EQ(Marks(), 0);

  // A 661X drive reached only through a data mover.
  MmsLibDesc* flag = Library("LIBF", MMS_LIBTYPE_661X, {}, k6720);
  ASSERT_NE(flag, nullptr);
  MmsLockMutex();
  MmsDriveAttrs attrs{};
  attrs.devType = k6720;
  attrs.online = 1;
  MmsDriveDesc* remote = nullptr;
  ASSERT_EQ(MmsCreateDriveDesc("LIBF", 4, "F1", 2, &attrs, &remote, 1), 0);
  remote->state = MMS_DRIVE_EMPTY;
  MmsInsertIntoDriveList(flag, remote);
  MmsUnlockMutex();
  Mover("DM1", NA_DM_NAS, 1);
  PathRow("DM1", NA_SOURCE_DATAMOVER, "LIBF", "F1");
  EXPECT_EQ(MmsBorrowDrive(flag, 0, 998, 0, 0, &d), 155);
  EXPECT_NE(remote->state, MMS_DRIVE_RESERVED);
  EXPECT_EQ(flag->borrowedDrives, 0);
  EXPECT_EQ(Marks(), 0);
}

TEST_F(DriveSelect, ANasDataMoverTakesEveryDriveItHasAPathTo) {
  MmsLibDesc* lib = Library("LIBN", MMS_LIBTYPE_SCSI,
                            {{"D1", k6720, 1, 1}, {"L1", kLto, 8, 8}, {"NOPATH", k6720, 1, 1}}, k6720);
  ASSERT_NE(lib, nullptr);
  Mover("NAS1", NA_DM_NAS, 1);
  PathRow("NAS1", NA_SOURCE_DATAMOVER, "LIBN", "D1");
  PathRow("NAS1", NA_SOURCE_DATAMOVER, "LIBN", "L1");
  std::snprintf(mp_->srcName, sizeof mp_->srcName, "NAS1");
  mp_->srcType = NA_SOURCE_DATAMOVER;
  mp_->remoteType = 1;
  std::vector<std::string> got = Acquire(3, 1, 1);
  std::vector<std::string> sorted(got.begin(), got.begin() + 2);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"D1", "L1"}));
  EXPECT_EQ(got[2], "155");
  for (MmsDriveDesc* d : held_) {
    EXPECT_EQ(d->pathDevType, 23) << d->name;  // NAS
    EXPECT_EQ(d->remoteDrive, 1) << d->name;
    EXPECT_STREQ(d->pathSrcName, "NAS1");
  }
  ReleaseHeld();
  EXPECT_EQ(Marks(), 0);
}

// A NAS data mover's path obtained with a session: without the storage
// plug-in the session cannot start (253) and nothing stays marked; with the
// plug-in the drive is driven through the session, which the release ends.
TEST_F(DriveSelect, ANasDataMoversPathWithASessionNeedsThePlugin) {
  MmsLibDesc* lib = Library("LIBM", MMS_LIBTYPE_SCSI, {{"D1", k6720, 1, 1}}, k6720);
  ASSERT_NE(lib, nullptr);
  Mover("NAS1", NA_DM_NAS, 1);
  PathRow("NAS1", NA_SOURCE_DATAMOVER, "LIBM", "D1");
  MmsDriveDesc* d = Drive(lib, "D1");
  char source[mm::MMS_SOURCE_NAME_SIZE] = "NAS1";
  int type = NA_SOURCE_DATAMOVER, devType = 0;
  MmsLockMutex();
  EXPECT_EQ(mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 1, 1), 253);
  EXPECT_EQ(d->remoteSession, nullptr);
  MmsUnlockMutex();
  EXPECT_EQ(Marks(), 0);

  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  plugin.SetDrive("/dev/NAS1.D1");
  MmsLockMutex();
  ASSERT_EQ(mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 1, 1), 0);
  EXPECT_EQ(devType, 23);
  EXPECT_EQ(d->remoteDrive, 1);
  EXPECT_NE(d->remoteSession, nullptr);
  EXPECT_STREQ(d->device, "/dev/NAS1.D1");
  MmsUnlockMutex();
  EXPECT_TRUE(InUse("NAS1", NA_SOURCE_DATAMOVER, "LIBM", "D1"));
  MmsLockMutex();
  d->pathSrcType = NA_SOURCE_DATAMOVER;
  mm::MmsReleaseDrivePath(d, "NAS1", NA_SOURCE_DATAMOVER, 1, 1, 0);
  EXPECT_EQ(d->remoteSession, nullptr);
  MmsUnlockMutex();
  EXPECT_EQ(Marks(), 0);
}

TEST_F(DriveSelect, TheCountsOfAMountPointPutTheUsableDrivesFirst) {
  MmsLibDesc* lib = Library("LIBC", MMS_LIBTYPE_SCSI,
                            {{"L1", kLto, 1, 1}, {"D1", k6720, 1, 1}, {"OFF", k6720, 1, 1}, {"D2", k6720, 1, 1},
                             {"POLL", k6720, 1, 1}},
                            k6720);
  ASSERT_NE(lib, nullptr);
  MmsDriveDesc* off = Drive(lib, "OFF");
  MmsDriveDesc* poll = Drive(lib, "POLL");
  MmsDriveDesc* d1 = Drive(lib, "D1");
  MmsLockMutex();
  off->online = 0;
  poll->online = 0;
  poll->polled = 1;
  MmsUnlockMutex();
  int usable = -1, polled = -1;
  EXPECT_EQ(MmsCheckAvailableDrives("LIBC", k6720, &usable, &polled, nullptr), 0);
  EXPECT_EQ(usable, 2);
  EXPECT_EQ(polled, 1);
  EXPECT_EQ(MmsCheckAvailableDrives("NOLIB", k6720, &usable, &polled, nullptr), MMS_RC_NO_LIBRARY);

  ASSERT_EQ(MmsCheckDrivesForMP("LIBC", k6720, &usable, &polled, nullptr), 0);
  EXPECT_EQ(usable, 2);
  EXPECT_EQ(lib->driveListBusy, 1);
  MmsLockMutex();
  std::vector<std::string> order;
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) order.push_back(d->name);
  MmsReleaseDriveList("LIBC");
  MmsUnlockMutex();
  EXPECT_EQ(order, (std::vector<std::string>{"D1", "D2", "L1", "OFF", "POLL"}));

  // A drive being updated: the count waits until its update has ended.
  MmsLockMutex();
  d1->updateCount = 1;
  MmsUnlockMutex();
  // The update ends once the count has been asked; the count must not
  // answer before.
  std::atomic<bool> ended{false}, asked{false};
  std::thread finish([&] {
    for (int i = 0; i < 3000 && !asked.load(); ++i) pkDelayThread(10);
    MmsLockMutex();
    d1->updateCount = 0;
    ended = true;
    pkBroadcastCondition(&lib->driveAvailable);
    MmsUnlockMutex();
  });
  asked = true;
  EXPECT_EQ(MmsCheckAvailableDrives("LIBC", k6720, &usable, &polled, nullptr), 0);
  EXPECT_TRUE(ended.load()) << "the count answered while a drive's update was running";
  finish.join();
  EXPECT_EQ(usable, 2);
}

// Updates that keep coming: each time the drive the count waited for is
// done another one is being updated. After nine rounds the count gives up
// with 172, holding the drive-list mark for its caller to release.
TEST_F(DriveSelect, TheCountGivesUpWith172WhenUpdatesKeepComing) {
  MmsLibDesc* lib = Library("LIBU", MMS_LIBTYPE_SCSI, {{"A", k6720, 1, 1}, {"B", k6720, 1, 1}}, k6720);
  ASSERT_NE(lib, nullptr);
  MmsDriveDesc* a = Drive(lib, "A");
  MmsDriveDesc* b = Drive(lib, "B");
  MmsLockMutex();
  a->updateCount = 1;
  b->updateCount = 1;
  MmsUnlockMutex();
  std::atomic<int> rc{-1};
  int usable = -1, polled = -1;
  std::thread count([&] { rc = MmsCheckDrivesForMP("LIBU", k6720, &usable, &polled, nullptr); });
  // One of the two is always being updated; the other one's update ends.
  bool aDone = false;
  for (int i = 0; i < 2000000 && rc.load() == -1; ++i) {
    MmsLockMutex();
    aDone = !aDone;
    a->updateCount = aDone ? 0 : 1;
    b->updateCount = aDone ? 1 : 0;
    pkBroadcastCondition(&lib->driveAvailable);
    MmsUnlockMutex();
    std::this_thread::yield();
  }
  if (rc.load() == -1) {
    // Not given up within the bound: end the updates so the thread ends.
    MmsLockMutex();
    a->updateCount = b->updateCount = 0;
    pkBroadcastCondition(&lib->driveAvailable);
    MmsUnlockMutex();
  }
  count.join();
  EXPECT_EQ(rc.load(), 172);
  EXPECT_EQ(lib->driveListBusy, 1);
  MmsLockMutex();
  a->updateCount = b->updateCount = 0;
  MmsReleaseDriveList("LIBU");
  MmsUnlockMutex();
  EXPECT_EQ(lib->driveListBusy, 0);
  // Without updates the count answers.
  EXPECT_EQ(MmsCheckDrivesForMP("LIBU", k6720, &usable, &polled, nullptr), 0);
  EXPECT_EQ(usable, 2);
  MmsLockMutex();
  MmsReleaseDriveList("LIBU");
  MmsUnlockMutex();
}

TEST_F(DriveSelect, DrivePathsMarkWhatTheyObtainAndReleaseResetsIt) {
  MmsLibDesc* lib = Library("LIBX", MMS_LIBTYPE_SCSI, {{"D1", k6720, 1, 1}}, k6720);
  ASSERT_NE(lib, nullptr);
  MmsDriveDesc* d = Drive(lib, "D1");
  PathRow("STA1", NA_SOURCE_SERVER, "LIBX", "D1");
  Mover("TDM1", NA_DM_NAS, 0);
  PathRow("TDM1", NA_SOURCE_DATAMOVER, "LIBX", "D1");
  // A storage agent's path marks the agent's and this server's.
  MmsLockMutex();
  char source[mm::MMS_SOURCE_NAME_SIZE] = "STA1";
  int type = NA_SOURCE_SERVER, devType = 0;
  ASSERT_EQ(mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 1, 0), 0);
  EXPECT_EQ(devType, k6720);
  MmsUnlockMutex();
  EXPECT_TRUE(InUse("STA1", NA_SOURCE_SERVER, "LIBX", "D1"));
  EXPECT_TRUE(InUse(own_, NA_SOURCE_SERVER, "LIBX", "D1"));
  EXPECT_EQ(Marks(), 2);
  MmsLockMutex();
  d->pathSrcType = NA_SOURCE_SERVER;
  mm::MmsReleaseDrivePath(d, "STA1", NA_SOURCE_SERVER, 1, 0, 0);
  MmsUnlockMutex();
  EXPECT_EQ(Marks(), 0);

  // A LOADED, online drive keeps its device.
  MmsLockMutex();
  const std::string device = d->device;
  d->state = MMS_DRIVE_LOADED;
  std::snprintf(source, sizeof source, "STA1");
  ASSERT_EQ(mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 0, 0), 0);
  EXPECT_EQ(d->device, device);
  d->state = MMS_DRIVE_EMPTY;

  // A data mover that is off line: 255 and nothing marked.
  std::snprintf(source, sizeof source, "TDM1");
  type = NA_SOURCE_DATAMOVER;
  EXPECT_EQ(mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 1, 0), 255);
  // No path from that source: the translated code.
  std::snprintf(source, sizeof source, "NOSUCH");
  type = NA_SOURCE_SERVER;
  EXPECT_EQ(mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 1, 0), 251);
  // An empty source is filled with the first one found.
  source[0] = '\0';
  type = 0;
  ASSERT_EQ(mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 0, 0), 0);
  EXPECT_STREQ(source, MMS_LOCAL_SERVER);
  EXPECT_EQ(type, NA_SOURCE_SERVER);
  MmsUnlockMutex();
  EXPECT_EQ(Marks(), 0);

  // The timed poll's release marks the path off line (8873).
  MmsLockMutex();
  std::snprintf(source, sizeof source, "%s", MMS_LOCAL_SERVER);
  type = NA_SOURCE_SERVER;
  ASSERT_EQ(mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 1, 0), 0);
  EXPECT_EQ(PathOnline(own_, NA_SOURCE_SERVER, "LIBX", "D1"), 1);
  const std::string text = dbtest::ConsoleDuring([&] { mm::MmsReleaseDrivePath(d, MMS_LOCAL_SERVER, NA_SOURCE_SERVER, 1, 0, 1); });
  MmsUnlockMutex();
  EXPECT_EQ(opttest::MessageNumbers(text), (std::vector<int>{8873}));
  EXPECT_EQ(PathOnline(own_, NA_SOURCE_SERVER, "LIBX", "D1"), 0);
  EXPECT_EQ(PathOnline("STA1", NA_SOURCE_SERVER, "LIBX", "D1"), 1);
  EXPECT_EQ(Marks(), 0);
}

TEST_F(DriveSelect, PathCodesTranslate) {
  const std::pair<int, int> table[] = {{0, 0},     {3, 142},  {4, 140}, {6, 251}, {10, 250},
                                       {18, 257}, {22, 254}, {1, 132}, {7, 132}};
  for (const auto& [na, mms] : table) EXPECT_EQ(MmsTranslateNaRc(na), mms) << na;
}

TEST_F(DriveSelect, OnlyTheClientADriveIsAllocatedToPassesTheOwnerCheck) {
  MmsLibDesc* lib = Library("LIBS", MMS_LIBTYPE_SCSI, {{"D1", k6720, 1, 1}}, k6720);
  ASSERT_NE(lib, nullptr);
  MmsDriveDesc* d = Drive(lib, "D1");
  MmsLockMutex();
  std::snprintf(d->allocatedTo, sizeof d->allocatedTo, "CLIENTA");
  d->missedConfirms = 3;
  d->confirmDate = PackedDate{};
  MmsUnlockMutex();
  MmsDriveDesc* out = nullptr;
  // Not shared: refused.
  EXPECT_EQ(MmsCheckSharedDriveOwner("LIBS", "D1", "CLIENTA", 0, &out), MMS_RC_INTERNAL);
  lib->shared = 1;
  EXPECT_EQ(MmsCheckSharedDriveOwner("LIBS", "D1", "CLIENTB", 1, &out), MMS_RC_INTERNAL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(MmsCheckSharedDriveOwner("LIBS", "D1", "clienta", 1, &out), MMS_RC_INTERNAL);
  EXPECT_EQ(MmsCheckSharedDriveOwner("LIBS", "D1", "", 1, &out), MMS_RC_INTERNAL);
  EXPECT_EQ(MmsCheckSharedDriveOwner("LIBS", "NODRIVE", "CLIENTA", 1, &out), MMS_RC_INTERNAL);
  EXPECT_EQ(d->missedConfirms, 3);
  EXPECT_EQ(MmsCheckSharedDriveOwner("LIBS", "D1", "CLIENTA", 1, &out), 0);
  EXPECT_EQ(out, d);
  EXPECT_EQ(d->missedConfirms, 0);
  EXPECT_NE(d->confirmDate.year, 0);
  EXPECT_EQ(MmsResolveSharedDriveInfo("LIBS"), 0);
  EXPECT_EQ(MmsResolveSharedDriveInfo("NOLIB"), MMS_RC_INTERNAL);
}

// A FILE mount through the FILE library type gets its drive, with no path
// call; the dismount gives it back.
class FileDriveMount : public DriveSelect {
 protected:
  void SetUp() override {
    DriveSelect::SetUp();
    if (HasFatalFailure()) return;
    if (pvrVars() == nullptr) {
      ASSERT_EQ(pvrInitPart1(0), 0);
    }
    stg_ = dir_.file("stg");
    ASSERT_EQ(mkdir(stg_.c_str(), 0700), 0);
    name_ = "FILECLASS";
    cls_->name = name_.data();
    lib_ = Library("FLIB", MMS_LIBTYPE_FILE, {{"FLIB1", DEVTYPE_FILE, 0, 0}}, DEVTYPE_FILE);
    ASSERT_NE(lib_, nullptr);
    std::snprintf(cls_->directory, sizeof cls_->directory, "%s", stg_.c_str());
    pkAcquireMutex(&pvrVars()->mutex);
    cls_->next = pvrVars()->classList;
    pvrVars()->classList = cls_.get();
    pkReleaseMutex(&pvrVars()->mutex);
    ASSERT_EQ(MmsFileLibRow()->BeginDefineLib(nullptr, lib_), 0);
    lib_->online = 1;
    gPathCalls = 0;
  }
  void TearDown() override {
    if (pvrVars() != nullptr && pvrVars()->classList == cls_.get()) {
      pkAcquireMutex(&pvrVars()->mutex);
      pvrVars()->classList = cls_->next;
      pkReleaseMutex(&pvrVars()->mutex);
    }
    if (lib_ != nullptr) MmsFileLibRow()->EndDeleteLib(lib_, 1);
    DriveSelect::TearDown();
  }
  std::string stg_, name_;
  MmsLibDesc* lib_ = nullptr;
};

TEST_F(FileDriveMount, AScratchMountGetsTheFileDriveAndTheDismountReleasesIt) {
  char volume[MMS_VOLNAME_SIZE] = "";
  MmsMountReq request{};
  request.scratch = 1;
  request.mode = 1;
  request.usage = MPUSE_BITFILE;
  ASSERT_EQ(MmsFileLibRow()->MountVolume(volume, "POOL", &request, mp_.get()), 0);
  ASSERT_NE(mp_->drive, nullptr);
  MmsDriveDesc* d = mp_->drive;
  EXPECT_STREQ(d->name, "FLIB1");
  EXPECT_STREQ(d->device, "FILE");
  EXPECT_EQ(d->state, MMS_DRIVE_LOADED);
  EXPECT_EQ(d->inUse, 1);
  EXPECT_EQ(gPathCalls.load(), 0);
  // The only drive is in use: a second mount finds none.
  pvrMountDesc other = *mp_;
  other.drive = nullptr;
  char second[MMS_VOLNAME_SIZE] = "";
  MmsMountReq again = request;
  EXPECT_EQ(MmsFileLibRow()->MountVolume(second, "POOL", &again, &other), 4);
  lib_->referenceCount += 1;  // the dismount gives back the mount's reference
  ASSERT_EQ(MmsFileLibRow()->DismountVolume(d, volume, mp_.get()), 0);
  EXPECT_EQ(d->state, MMS_DRIVE_EMPTY);
  EXPECT_EQ(d->inUse, 0);
  EXPECT_EQ(gPathCalls.load(), 0);
}

}  // namespace
