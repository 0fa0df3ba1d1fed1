// Drive selection with the program's own path layer: paths rows of a real
// catalogue loaded into its lists, the drives of a library in memory. A
// drive without a path from the source is passed over; a storage agent's
// request marks its path and this server's in use, and the release resets
// both; a source without a path gets the translated code.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "san/na.h"
#include "san/na_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/support/path_rows_support.h"
#include "tests/library/mms_lib_fixture.h"
#include "tests/library/mms_test_support.h"

namespace {

using admtest::Int16;
using localdb::Int32;
using localdb::Str;

constexpr int k6720 = 8;

class DrivesOnPaths : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    if (HasFatalFailure()) return;
    mm::SetNeighboursForTest(nullptr);  // the program's path layer
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    pkSetAnchor(ANCHOR_SAN, nullptr);
    ASSERT_EQ(naInit(0), 0);
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, DATE_NONE), 0); });
    std::snprintf(admGetVars()->serverName, sizeof admGetVars()->serverName, "%s", "SRV1");
    own_ = mm::OwnSourceName();
    ASSERT_FALSE(own_.empty());
    cls_ = mmstest::NewClassDesc();
    mp_ = mmstest::NewMountDesc(cls_.get());
  }
  void TearDown() override {
    for (MmsDriveDesc* d : held_) MmsReleaseDrive(d);
    mmstest::DestroyLibrariesWhenRunning();
    if (naVars* v = NaGetVars()) {
      pathtest::ClearLists(v);
      pkSetAnchor(ANCHOR_SAN, nullptr);
      PK_FREE(v);
    }
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    if (cls_ != nullptr) DestroyLatch(&cls_->latch);
    admtest::AdmDbFixture::TearDown();
  }

  // A path row from `name` (a server) to a drive of LIB1, stored as the path
  // layer stores it (this server's own paths under the local name).
  void PathRow(const std::string& name, const char* drive, int handle, int online = 1) {
    const std::string source = name == own_ ? NA_LOCAL_SERVER : name;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, NA_TBL_PATH, &h), 0);
      ColumnVector row[NA_PATH_COLUMNS] = {};
      const std::string dest = std::string("LIB1:") + drive;
      row[0] = Str(source.c_str());
      row[1] = Int16(NA_SOURCE_SERVER);
      row[2] = Str(dest.c_str());
      row[3] = Int16(NA_DEST_DRIVE);
      row[4] = Int32(handle);
      row[5] = Str("LIB1");
      const std::string device = "/dev/" + name + "." + drive;
      row[6] = Str(device.c_str());
      row[11] = Int16(online);
      row[14] = Int16(0);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }

  // A SCSI library LIB1 in memory with 6720 drives of these names.
  void Library(const std::vector<const char*>& drives) {
    MmsLibAttribs a{};
    a.libType = MMS_LIBTYPE_SCSI;
    a.present = MMS_LA_LIBTYPE;
    MmsLibDesc* lib = nullptr;
    ASSERT_EQ(MmsCreateLibDesc("LIB1", 4, &a, 1, &lib), 0);
    lib->online = 1;
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    for (const char* name : drives) {
      MmsDriveAttrs attrs{};
      attrs.devType = k6720;
      attrs.readFormats = attrs.writeFormats = 1;
      attrs.online = 1;
      MmsDriveDesc* d = nullptr;
      EXPECT_EQ(MmsCreateDriveDesc("LIB1", 4, name, static_cast<int>(std::strlen(name)), &attrs, &d, 1), 0);
      if (d == nullptr) continue;
      d->state = MMS_DRIVE_EMPTY;
      MmsInsertIntoDriveList(lib, d);
      lib->noDrives = 0;
    }
    MmsUnlockMutex();
    std::snprintf(cls_->library, sizeof cls_->library, "LIB1");
    cls_->devType = k6720;
  }
  static bool InUse(const std::string& source, const char* drive) {
    const std::string dest = std::string("LIB1:") + drive;
    return naIsPathInUse(source.c_str(), dest.c_str(), "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, nullptr) != 0 ||
           naIsPathInUse(source.c_str(), drive, "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, nullptr) != 0;
  }

  std::string own_;
  std::unique_ptr<pvrClassDesc> cls_;
  std::unique_ptr<pvrMountDesc> mp_;
  std::vector<MmsDriveDesc*> held_;
  void* savedSan_ = nullptr;
};

TEST_F(DrivesOnPaths, AStorageAgentsDriveIsOneItHasAPathToAndItsPathsAreMarkedUntilTheRelease) {
  PathRow(own_, "D1", 1);
  PathRow(own_, "D2", 2);
  PathRow("AGENT1", "D2", 3);
  ASSERT_EQ(naLoadLists(), 0);
  Library({"D1", "D2"});
  ASSERT_FALSE(HasFatalFailure());

  // The agent has a path to D2 only.
  std::snprintf(mp_->srcName, sizeof mp_->srcName, "%s", "AGENT1");
  mp_->srcType = NA_SOURCE_SERVER;
  MmsDriveDesc* d = nullptr;
  ASSERT_EQ(MmsAcquireDrive(mp_.get(), 0, 1, &d, nullptr), 0);
  ASSERT_NE(d, nullptr);
  held_.push_back(d);
  EXPECT_STREQ(d->name, "D2");
  // A second agent request finds no other drive it has a path to.
  MmsDriveDesc* second = nullptr;
  EXPECT_NE(MmsAcquireDrive(mp_.get(), 0, 1, &second, nullptr), 0);
  held_.clear();
  MmsReleaseDrive(d);

  // The agent's path to the drive marks its own and this server's path in
  // use; the release resets both.
  MmsLockMutex();
  char agent[mm::MMS_SOURCE_NAME_SIZE] = "AGENT1";
  int agentType = NA_SOURCE_SERVER, agentDevType = 0;
  ASSERT_EQ(mm::MmsAcquireDrivePath(nullptr, d, agent, &agentType, &agentDevType, 1, 0), 0);
  // The drive's device is the one of this server's own path.
  EXPECT_EQ(std::string(d->device), "/dev/" + own_ + ".D2");
  MmsUnlockMutex();
  EXPECT_TRUE(InUse("AGENT1", "D2"));
  EXPECT_TRUE(InUse(own_, "D2"));
  EXPECT_FALSE(InUse(own_, "D1"));
  MmsLockMutex();
  d->pathSrcType = NA_SOURCE_SERVER;
  mm::MmsReleaseDrivePath(d, "AGENT1", NA_SOURCE_SERVER, 1, 0, 0);
  MmsUnlockMutex();
  EXPECT_FALSE(InUse("AGENT1", "D2"));
  EXPECT_FALSE(InUse(own_, "D2"));

  // A source without any path: the path layer's "no path" translated.
  MmsLockMutex();
  MmsDriveDesc* d1 = MmsFindDriveDesc("LIB1", "D1");
  ASSERT_NE(d1, nullptr);
  char source[mm::MMS_SOURCE_NAME_SIZE] = "NOSUCH";
  int type = NA_SOURCE_SERVER, devType = 0;
  EXPECT_EQ(mm::MmsAcquireDrivePath(nullptr, d1, source, &type, &devType, 1, 0), 251);
  MmsUnlockMutex();
}

// An idle volume's drive taken over by another agent: the new agent's path
// and this server's are in use, the old agent's mark is gone, and the drive
// names the new agent as its source. A source without a path changes nothing.
TEST_F(DrivesOnPaths, ATakeOverMovesThePathMarksToTheNewSource) {
  PathRow(own_, "D2", 2);
  PathRow("AGENT1", "D2", 3);
  PathRow("AGENT2", "D2", 4);
  ASSERT_EQ(naLoadLists(), 0);
  Library({"D2"});
  ASSERT_FALSE(HasFatalFailure());
  MmsLockMutex();
  MmsDriveDesc* d = MmsFindDriveDesc("LIB1", "D2");
  ASSERT_NE(d, nullptr);
  char agent[mm::MMS_SOURCE_NAME_SIZE] = "AGENT1";
  int agentType = NA_SOURCE_SERVER, agentDevType = 0;
  ASSERT_EQ(mm::MmsAcquireDrivePath(nullptr, d, agent, &agentType, &agentDevType, 1, 0), 0);
  std::snprintf(d->pathSrcName, sizeof d->pathSrcName, "%s", "AGENT1");
  d->pathSrcType = NA_SOURCE_SERVER;
  MmsUnlockMutex();
  ASSERT_TRUE(InUse("AGENT1", "D2"));

  EXPECT_NE(MmsTakeOverDrive(d, "NOSUCH", NA_SOURCE_SERVER, 0, "AGENT1", NA_SOURCE_SERVER), 0);
  EXPECT_TRUE(InUse("AGENT1", "D2"));
  EXPECT_STREQ(d->pathSrcName, "AGENT1");

  ASSERT_EQ(MmsTakeOverDrive(d, "AGENT2", NA_SOURCE_SERVER, 1, "AGENT1", NA_SOURCE_SERVER), 0);
  EXPECT_FALSE(InUse("AGENT1", "D2"));
  EXPECT_TRUE(InUse("AGENT2", "D2"));
  EXPECT_TRUE(InUse(own_, "D2"));
  EXPECT_STREQ(d->pathSrcName, "AGENT2");
  EXPECT_EQ(d->reqSrcType, 1);

  // Back to this server: the agent's mark goes, none is set for the server.
  ASSERT_EQ(MmsTakeOverDrive(d, MMS_LOCAL_SERVER, NA_SOURCE_SERVER, 0, "AGENT2", NA_SOURCE_SERVER), 0);
  EXPECT_FALSE(InUse("AGENT2", "D2"));
  EXPECT_STREQ(d->pathSrcName, MMS_LOCAL_SERVER);
}

}  // namespace
