// The volume operations through a recording row of the library-type vector:
// library lookup and reference, the drive's mount stamps, the library
// type's arguments, the summary row of a finished tape mount and the
// empty-slot answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/library/mms_test_support.h"

namespace {

// What the recording row was asked, and what it answers.
struct RowLog {
  std::vector<std::string> calls;
  int mountResult = 0;
  int dismountResult = 0;
  MmsDriveDesc* assign = nullptr;     // the drive MountVolume puts into the mount point
  bool freeOnDismount = false;        // DismountVolume frees the drive (a per-mount drive)
  // -1 means no dismount reached the row, which keeps that case apart from a recorded count of 0.
  int referenceAtDismount = -1;
};
// The row's lambdas capture nothing, so everything they record or answer passes through this
// object. SetUp resets it, otherwise one test's calls and results would leak into the next.
RowLog gRow;

MmsLibCallVector RecordingRowDoubleForTest() {
  MmsLibCallVector row{};
  row.MountVolume = [](char* volumeName, const char* pool, MmsMountReq* req, pvrMountDesc* mp) -> int {
    gRow.calls.push_back(std::string("mount ") + volumeName + " " + (pool != nullptr ? pool : "-") + " scratch=" +
                         std::to_string(req->scratch));
    // The name goes into the caller's buffer after the call was logged. A scratch request with an
    // empty name is therefore logged as "mount  POOL scratch=1", with two spaces.
    if (req->scratch) std::strcpy(volumeName, "SCR001");
    // The drive is handed over even when mountResult is a failure, so a test can check the stamps
    // of a failed mount.
    mp->drive = gRow.assign;
    return gRow.mountResult;
  };
  row.DismountVolume = [](MmsDriveDesc* drive, const char* volumeName, pvrMountDesc*) -> int {
    gRow.calls.push_back(std::string("dismount ") + volumeName);
    // The count is read before the drive may be freed below, because the drive is the only way to
    // the library here.
    gRow.referenceAtDismount = drive->library->referenceCount;
    if (gRow.freeOnDismount) {
      // A drive that is freed here takes its library reference with it, so the count must drop
      // before the pointer is gone.
      drive->library->referenceCount -= 1;
      PK_FREE(drive);
    }
    return gRow.dismountResult;
  };
  row.DeleteVolume = [](const char* lib, const char* vol) -> int {
    gRow.calls.push_back(std::string("delete ") + lib + " " + vol);
    return 99;  // not used
  };
  row.RejectVolume = [](const char* lib, const char* vol) -> int {
    gRow.calls.push_back(std::string("reject ") + lib + " " + vol);
    // The 99 does not reach the caller: DeleteAndReject expects 0 from MmsRejectVolume although
    // this row was called.
    return 99;
  };
  return row;
}

class MmsVolume : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    if (HasFatalFailure()) return;
    InitPart1();
    gRow = RowLog{};
    MmsLibCallVector row = RecordingRowDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_SHARED, &row);
    // The name must match class_.library below, since the mount finds its library through the
    // device class.
    lib_ = AddLibrary("LIB1", MMS_LIBTYPE_SHARED);
    std::strcpy(class_.library, "LIB1");
    class_.mountWait = 60;
    mp_.devClass = &class_;
  }

  // The drive comes from PK_ALLOC because the recording row may release it with PK_FREE; when it
  // does not, the test has to free it. Mode 0 stands for a drive of this server's catalogue, mode
  // 1 for one that gets no summary row.
  MmsDriveDesc* NewDrive(int mode) {
    auto* d = static_cast<MmsDriveDesc*>(PK_ALLOC(sizeof(MmsDriveDesc)));
    std::memset(d, 0, sizeof *d);
    d->library = lib_;
    d->mode = mode;
    std::strcpy(d->displayName, "DRIVE1");
    d->fd = -1;
    return d;
  }

  MmsLibDesc* lib_ = nullptr;
  pvrClassDesc class_{};
  pvrMountDesc mp_{};
};

TEST_F(MmsVolume, ScratchMountNamesTheVolumeAndStampsTheDrive) {
  MmsDriveDesc* drive = NewDrive(1);
  gRow.assign = drive;
  char name[MMS_VOLNAME_SIZE] = "";
  // The fourth value is the one that ends up in drive->mountUse: 2 here, 1 in the failed mount
  // below.
  MmsMountReq req{0, 1, 0, 2, 0, 1};
  ASSERT_EQ(MmsMountVolume(name, "POOL", &req, &mp_), 0);
  EXPECT_STREQ(name, "SCR001");
  EXPECT_EQ(gRow.calls, std::vector<std::string>({"mount  POOL scratch=1"}));
  EXPECT_EQ(lib_->referenceCount, 1);  // held while mounted
  EXPECT_EQ(drive->mountUse, 2);
  EXPECT_NE(drive->mountDate.year, 0);
  PK_FREE(drive);
}

TEST_F(MmsVolume, AFailedMountStampsTheDriveAndGivesTheReferenceBack) {
  MmsDriveDesc* drive = NewDrive(1);
  gRow.assign = drive;
  gRow.mountResult = 33;
  char name[MMS_VOLNAME_SIZE] = "VOL1";
  MmsMountReq req{0, 0, 0, 1, 0, 0};
  EXPECT_EQ(MmsMountVolume(name, nullptr, &req, &mp_), 33);
  EXPECT_EQ(drive->mountUse, 1);
  EXPECT_NE(drive->mountDate.year, 0);
  // Unlike a successful mount, which keeps the count at 1, a failure leaves no reference behind.
  EXPECT_EQ(lib_->referenceCount, 0);
  PK_FREE(drive);
}

TEST_F(MmsVolume, MountOfAnUnusableLibraryIs4With8369) {
  char name[MMS_VOLNAME_SIZE] = "VOL1";
  MmsMountReq req{};
  std::strcpy(class_.library, "NOSUCH");
  EXPECT_EQ(MmsMountVolume(name, nullptr, &req, &mp_), 4);
  // The library exists this time but is being deleted. Both cases end before the row is called,
  // and neither leaves a reference.
  lib_->changeState = MMS_LIB_BEING_DELETED;
  std::strcpy(class_.library, "LIB1");
  EXPECT_EQ(MmsMountVolume(name, nullptr, &req, &mp_), 4);
  EXPECT_EQ(opttest::MessageNumbers(Console()), std::vector<int>({8369, 8369}));
  EXPECT_TRUE(gRow.calls.empty());
  EXPECT_EQ(lib_->referenceCount, 0);
}

TEST_F(MmsVolume, EmptySlotsAnswerTheirCodes) {
  // A null row empties the slots of this library type, so each operation has to answer by itself:
  // 21 for mount, dismount and side access, 150 for remount, 0 for delete.
  MmsSetLibRowForTest(MMS_LIBTYPE_SHARED, nullptr);
  char name[MMS_VOLNAME_SIZE] = "VOL1";
  MmsMountReq req{};
  EXPECT_EQ(MmsMountVolume(name, nullptr, &req, &mp_), 21);
  EXPECT_EQ(lib_->referenceCount, 0);
  MmsDriveDesc* drive = NewDrive(1);
  MmsDriveDesc* inOut = drive;
  EXPECT_EQ(MmsRemountVolume("VOL1", 0, 0, 0, 1, &mp_, &inOut), 150);
  EXPECT_EQ(lib_->referenceCount, 0);
  EXPECT_EQ(MmsDismountVolume(drive, "VOL1", &mp_), 21);
  EXPECT_EQ(MmsAccessSide(drive, "VOL1", 1, 1, 5, &mp_), 21);
  EXPECT_EQ(MmsDeleteVolume("LIB1", "VOL1"), 0);
  EXPECT_EQ(lib_->referenceCount, 0);
  PK_FREE(drive);
}

TEST_F(MmsVolume, DismountReadsTheDriveFirstAndSummarisesOnlyCatalogueDrives) {
  // A drive made for one mount is freed by the library type's dismount.
  MmsDriveDesc* shared = NewDrive(1);
  // No mount came before, so the reference it would hold is set by hand; the row's dismount takes
  // it from 1 back to 0.
  lib_->referenceCount = 1;
  gRow.freeOnDismount = true;
  // The drive is freed during this call and must not be touched afterwards.
  EXPECT_EQ(MmsDismountVolume(shared, "VOL1", nullptr), 0);
  EXPECT_EQ(gRow.referenceAtDismount, 1);
  EXPECT_EQ(lib_->referenceCount, 0);

  EXPECT_TRUE(mmstest::Log().summaries.empty());

  // A drive of this server's catalogue: a summary row after a successful
  // dismount only.
  gRow.freeOnDismount = false;
  MmsDriveDesc* own = NewDrive(0);
  // The stamps a mount would have left are filled in by hand, since this drive never went through
  // MmsMountVolume.
  own->mountUse = 10;
  LocalDate(&own->mountDate);
  gRow.dismountResult = 12;
  EXPECT_EQ(MmsDismountVolume(own, "VOL2", nullptr), 12);
  EXPECT_TRUE(mmstest::Log().summaries.empty());
  gRow.dismountResult = 0;
  EXPECT_EQ(MmsDismountVolume(own, "VOL2", nullptr), 0);
  EXPECT_EQ(mmstest::Log().summaries,
            std::vector<std::string>({"TAPE MOUNT|VOL2|Backupset|LIB1|DRIVE1|start|end"}));
  // The failed dismount of VOL2 is logged as well, so VOL2 appears twice although only one summary
  // row was written.
  EXPECT_EQ(gRow.calls, std::vector<std::string>({"dismount VOL1", "dismount VOL2", "dismount VOL2"}));
  PK_FREE(own);
}

TEST_F(MmsVolume, DeleteAndReject) {
  EXPECT_EQ(MmsDeleteVolume("LIB1", "VOL1"), 0);
  EXPECT_EQ(MmsRejectVolume("LIB1", "VOL2"), 0);
  EXPECT_EQ(gRow.calls, std::vector<std::string>({"delete LIB1 VOL1", "reject LIB1 VOL2"}));
  EXPECT_EQ(lib_->referenceCount, 0);
  EXPECT_EQ(MmsDeleteVolume("NOSUCH", "VOL1"), 145);
  // The rejection is announced even for an unknown library.
  EXPECT_EQ(MmsRejectVolume("NOSUCH", "VOL3"), 145);
  lib_->changeState = MMS_LIB_BEING_DELETED;
  EXPECT_EQ(MmsRejectVolume("LIB1", "VOL4"), 242);
  // One message for each of the three rejections, VOL2, VOL3 and VOL4; the deletions add none, not
  // even the one with the unknown library.
  EXPECT_EQ(opttest::MessageNumbers(Console()), std::vector<int>({8448, 8448, 8448}));
  // Still only the first delete and the first reject: the refused calls never reached the row.
  EXPECT_EQ(gRow.calls.size(), 2u);
}

}  // namespace
