// The library manager's side of a shared library over a real server-role
// catalogue, with two library clients: the library description, the volume
// list with owners, giving a volume to a client, the owner check, freeing
// the drives a client holds, and the synchronisation of this server's
// ownership after an audit. The owner names are passed as the
// library-sharing handlers pass them: the clients' server names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/library/mms_lib_fixture.h"
#include "tests/library/file_class_support.h"

namespace {

using localdb::Int32;

// What the synchronisation and the freeing of drives asked of the device
// layer.
struct DeviceLog {
  std::vector<std::string> used;       // the volumes this server uses
  std::vector<int32_t> classes{5};     // the library's device classes
  std::vector<std::string> deleted;    // "class:volume"
  std::vector<std::string> dismounts;  // "library:volume:drive:owner"
};
DeviceLog& Log() {
  static DeviceLog log;
  return log;
}

// The device layer's volume lists, deletion and shared dismount are not
// built: in-process doubles. The volume list with owners is the real one.
mm::OwnershipNeighbourVector DeviceLayerDoubleForTest() {
  mm::OwnershipNeighbourVector v = mm::DefaultOwnershipNeighbours();
  v.libraryVolumeList = [](const char*, char*** list) {
    slist l = nullptr;
    for (const std::string& n : Log().used) l = AddString(n.c_str(), l);
    *list = l;
    return 0;
  };
  v.libraryDevClasses = [](const char*, int* count, int32_t** ids) {
    *count = static_cast<int>(Log().classes.size());
    *ids = nullptr;
    if (*count == 0) return 0;
    *ids = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * Log().classes.size()));
    std::memcpy(*ids, Log().classes.data(), sizeof(int32_t) * Log().classes.size());
    return 0;
  };
  v.deleteVolume = [](int32_t classId, const char* volume, int) {
    Log().deleted.push_back(std::to_string(classId) + ":" + volume);
    return MmsUpdateInvEntry("SLIB", volume, 0, 0, nullptr, 0, 0);  // back to scratch, as the library type does
  };
  v.dismountSharedLibVol = [](const char* library, const char* volume, const char* drive, const char* owner) {
    Log().dismounts.push_back(std::string(library) + ":" + volume + ":" + drive + ":" + owner);
    return 0;
  };
  return v;
}

class MmsOwnership : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    if (HasFatalFailure()) return;
    std::snprintf(Vars()->serverName, sizeof Vars()->serverName, "%s", "SERVER1");
    Log() = DeviceLog{};
    mm::OwnershipNeighbourVector v = DeviceLayerDoubleForTest();
    mm::SetOwnershipNeighboursForTest(&v);
    char own[65] = "";
    admGetServerName(own);
    own_ = own;
    ASSERT_FALSE(own_.empty());
  }
  void TearDown() override {
    mm::SetOwnershipNeighboursForTest(nullptr);
    mmstest::DestroyLibrariesWhenRunning();
    admtest::AdmDbFixture::TearDown();
  }

  // The owner column of a row: "-" when absent, "?" when there is no row.
  static std::string OwnerColumn(const char* volume, const char* library = "SLIB") {
    std::string owner = "?";
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Lib.Inventory", &h), 0);
      ColumnVector row[MMS_INV_COLUMNS] = {};
      row[0] = tbStringColumn(library);
      row[1] = tbStringColumn(volume);
      char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) return;
      owner = row[8].type == TB_COL_STRING ? std::string(static_cast<const char*>(row[8].pointer), row[8].value)
                                           : "-";
      owner += "/" + std::to_string(tbIntColumn(row[2], -1));
    });
    return owner;
  }

  static std::vector<std::string> Volumes(const char* library, const char* volume = nullptr, int* rc = nullptr) {
    void* list = nullptr;
    int result = MmsQuerySharedLibVols(library, volume, &list);
    if (rc != nullptr) *rc = result;
    std::vector<std::string> pairs;
    for (slist l = static_cast<slist>(list); l != nullptr && *l != nullptr; ++l) pairs.push_back(*l);
    if (list != nullptr) PK_FREE(list);
    return pairs;
  }

  std::string own_;
};

TEST_F(MmsOwnership, DescriptionsOfSharedLibraries) {
  const struct {
    const char* name;
    int type;
    int shared;
    const char* typeName;  // null: no description
  } cases[] = {{"SLIB", MMS_LIBTYPE_SCSI, 1, "SCSI"},
               {"RSMLIB", MMS_LIBTYPE_RSM, 1, "MANUAL"},
               {"FLAGLIB", MMS_LIBTYPE_661X, 1, "661X"},
               {"PLAIN", MMS_LIBTYPE_SCSI, 0, nullptr}};
  for (const auto& c : cases) {
    ASSERT_NE(AddLibrary(c.name, c.type, c.shared), nullptr);
    void* d = reinterpret_cast<void*>(1);
    ASSERT_EQ(MmsQuerySharedLibrary(c.name, &d), 0) << c.name;
    if (c.typeName == nullptr) {
      EXPECT_EQ(d, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(d, nullptr) << c.name;
    auto* desc = static_cast<SmLibDesc*>(d);
    EXPECT_STREQ(desc->name, c.name);
    EXPECT_STREQ(desc->type, c.typeName);
    EXPECT_EQ(desc->drives, nullptr);
    MmsFreeSharedLibDescription(d);
  }
  void* d = nullptr;
  EXPECT_EQ(MmsQuerySharedLibrary("NOLIB", &d), 145);
  EXPECT_EQ(d, nullptr);
}

TEST_F(MmsOwnership, VolumeListsWithOwners) {
  ASSERT_NE(AddLibrary("SLIB", MMS_LIBTYPE_SCSI, 1), nullptr);
  ASSERT_NE(AddLibrary("PLAIN", MMS_LIBTYPE_SCSI, 0), nullptr);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "V1", 0, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "V2", 1, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "V3", 1, nullptr, 0, nullptr, 0, "CLIENT1"), 0);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "V4", 2, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("PLAIN", "P1", 1, nullptr, 0, nullptr, 0, ""), 0);
  int rc = -1;
  EXPECT_EQ(Volumes("SLIB", nullptr, &rc), (std::vector<std::string>{"V1", " ", "V2", own_, "V3", "CLIENT1"}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Volumes("SLIB", "V3", &rc), (std::vector<std::string>{"V3", "CLIENT1"}));
  EXPECT_EQ(Volumes("SLIB", "V9", &rc), std::vector<std::string>{});
  EXPECT_EQ(rc, 0);
  // A library defined with SHARED=NO: an empty list and no error.
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(Volumes("PLAIN", nullptr, &rc), std::vector<std::string>{}); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("non-shared library (PLAIN)"), std::string::npos) << text;
  Volumes("NOLIB", nullptr, &rc);
  EXPECT_EQ(rc, 145);

  // This server's own volumes of the list.
  void* list = nullptr;
  ASSERT_EQ(MmsQuerySharedLibVols("SLIB", nullptr, &list), 0);
  slist owned = nullptr;
  EXPECT_EQ(MmsCleanMgrVolList(static_cast<slist>(list), &owned), 0);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned[0], "V2");
  EXPECT_EQ(owned[1], nullptr);
  PK_FREE(owned);
  PK_FREE(list);
  EXPECT_EQ(MmsCleanMgrVolList(nullptr, &owned), 0);
}

TEST_F(MmsOwnership, GivingVolumesAndCheckingOwners) {
  ASSERT_NE(AddLibrary("SLIB", MMS_LIBTYPE_SCSI, 1), nullptr);
  ASSERT_NE(AddLibrary("PLAIN", MMS_LIBTYPE_SCSI, 0), nullptr);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "V1", 1, nullptr, 0, nullptr, 0, "CLIENT1"), 0);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "V2", 0, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("PLAIN", "P1", 1, nullptr, 0, nullptr, 0, ""), 0);

  // Another client's volume to a new client: 9791, and it is the new one's.
  std::string text = dbtest::ConsoleDuring([] { EXPECT_EQ(MmsAcquireSharedLibVol("SLIB", "V1", "CLIENT2"), 0); });
  EXPECT_NE(text.find("9791"), std::string::npos) << text;
  EXPECT_NE(text.find("CLIENT1"), std::string::npos) << text;
  EXPECT_EQ(OwnerColumn("V1"), "CLIENT2/1");
  EXPECT_EQ(MmsCheckSharedLibVolOwner("SLIB", "V1", "CLIENT2"), 0);
  EXPECT_EQ(MmsCheckSharedLibVolOwner("SLIB", "V1", "CLIENT1"), 179);
  // The same owner again: no message.
  text = dbtest::ConsoleDuring([] { EXPECT_EQ(MmsAcquireSharedLibVol("SLIB", "V1", "CLIENT2"), 0); });
  EXPECT_EQ(text.find("9791"), std::string::npos) << text;
  // To the library manager itself: the owner column goes.
  EXPECT_EQ(MmsAcquireSharedLibVol("SLIB", "V1", own_.c_str()), 0);
  EXPECT_EQ(OwnerColumn("V1"), "-/1");
  EXPECT_EQ(MmsCheckSharedLibVolOwner("SLIB", "V1", own_.c_str()), 0);
  EXPECT_EQ(MmsCheckSharedLibVolOwner("SLIB", "V1", "CLIENT2"), 179);
  // A scratch volume belongs to nobody until it is given.
  EXPECT_EQ(MmsCheckSharedLibVolOwner("SLIB", "V2", "CLIENT1"), 179);
  EXPECT_EQ(MmsAcquireSharedLibVol("SLIB", "V2", "CLIENT1"), 0);
  EXPECT_EQ(OwnerColumn("V2"), "CLIENT1/1");

  const struct {
    const char* library;
    const char* volume;
    int acquire, check;
  } refused[] = {{"SLIB", "V404", 179, 179}, {"PLAIN", "P1", 145, 145}, {"NOLIB", "V1", 132, 145}};
  for (const auto& c : refused) {
    EXPECT_EQ(MmsAcquireSharedLibVol(c.library, c.volume, "CLIENT1"), c.acquire) << c.library << " " << c.volume;
    EXPECT_EQ(MmsCheckSharedLibVolOwner(c.library, c.volume, "CLIENT1"), c.check) << c.library << " " << c.volume;
  }
  EXPECT_EQ(OwnerColumn("P1", "PLAIN"), "-/1");
}

// A FILE library has rows only of the volumes it handed to clients: the
// first hand-out records the owner, the owner check and the list read it,
// and the volume's deletion through the library type removes it.
TEST_F(MmsOwnership, AFileVolumeIsRecordedWhenItIsFirstHandedOut) {
  // The device layer (its start makes a new media-management block) with
  // the library's FILE class, through which names resolve to paths.
  if (pvrVars() == nullptr) {
    ASSERT_EQ(pvrInitPart1(0), 0);
  }
  ASSERT_NE(AddLibrary("FLIB", MMS_LIBTYPE_FILE, 1), nullptr);
  mmstest::FileClassForTest cls("FCLASS", "FLIB", "/f");
  // In a FILE library without a class a name is no volume.
  ASSERT_NE(AddLibrary("FLIB2", MMS_LIBTYPE_FILE, 1), nullptr);
  EXPECT_EQ(MmsAcquireSharedLibVol("FLIB2", "/f/00000001.BFS", "CLIENT1"), 179);
  EXPECT_EQ(Volumes("FLIB2"), std::vector<std::string>{});
  EXPECT_EQ(MmsCheckSharedLibVolOwner("FLIB", "/f/00000001.BFS", "CLIENT1"), 179);
  std::string text =
      dbtest::ConsoleDuring([] { EXPECT_EQ(MmsAcquireSharedLibVol("FLIB", "/f/00000001.BFS", "CLIENT1"), 0); });
  EXPECT_EQ(text.find("9791"), std::string::npos) << text;
  EXPECT_EQ(OwnerColumn("/f/00000001.BFS", "FLIB"), "CLIENT1/1");
  EXPECT_EQ(MmsAcquireSharedLibVol("FLIB", "/f/00000002.BFS", own_.c_str()), 0);
  EXPECT_EQ(Volumes("FLIB"), (std::vector<std::string>{"/f/00000001.BFS", "CLIENT1", "/f/00000002.BFS", own_}));
  EXPECT_EQ(MmsCheckSharedLibVolOwner("FLIB", "/f/00000001.BFS", "CLIENT1"), 0);
  EXPECT_EQ(MmsCheckSharedLibVolOwner("FLIB", "/f/00000001.BFS", "CLIENT2"), 179);
  // Handed to another client: 9791, as for any shared volume.
  text = dbtest::ConsoleDuring([] { EXPECT_EQ(MmsAcquireSharedLibVol("FLIB", "/f/00000001.BFS", "CLIENT2"), 0); });
  EXPECT_NE(text.find("9791"), std::string::npos) << text;
  EXPECT_EQ(MmsCheckSharedLibVolOwner("FLIB", "/f/00000001.BFS", "CLIENT2"), 0);
  // Deleted: its row goes; a volume without a row is deleted silently.
  EXPECT_EQ(MmsFileLibRow()->DeleteVolume("FLIB", "/f/00000001.BFS"), 0);
  EXPECT_EQ(OwnerColumn("/f/00000001.BFS", "FLIB"), "?");
  EXPECT_EQ(MmsCheckSharedLibVolOwner("FLIB", "/f/00000001.BFS", "CLIENT2"), 179);
  EXPECT_EQ(MmsFileLibRow()->DeleteVolume("FLIB", "/f/00000009.BFS"), 0);
  EXPECT_EQ(Volumes("FLIB"), (std::vector<std::string>{"/f/00000002.BFS", own_}));
  // A name relative to the class's directory is the same volume.
  EXPECT_EQ(MmsCheckSharedLibVolOwner("FLIB", "00000002.BFS", own_.c_str()), 0);
}

TEST_F(MmsOwnership, FreeingTheDrivesAClientHolds) {
  MmsLibDesc* lib = AddLibrary("SLIB", MMS_LIBTYPE_SCSI, 1);
  ASSERT_NE(lib, nullptr);
  PackedDate now{};
  LocalDate(&now);
  const struct {
    const char* drive;
    const char* owner;
    const char* volume;
    int heldSeconds;
  } drives[] = {{"DR1", "CLIENT1", "V1", 10},
                {"DR2", "CLIENT1", "V2", 1},
                {"DR3", "CLIENT1", "", 10},
                {"DR4", "CLIENT2", "V4", 10},
                {"DR5", "CLIENT1", "V5", 3}};
  for (const auto& d : drives) {
    MmsDriveAttrs attrs{};
    MmsDriveDesc* drive = nullptr;
    ASSERT_EQ(MmsCreateDriveDesc("SLIB", 4, d.drive, 3, &attrs, &drive, 1), 0);
    std::snprintf(drive->allocatedTo, sizeof drive->allocatedTo, "%s", d.owner);
    std::snprintf(drive->ownerVolume, sizeof drive->ownerVolume, "%s", d.volume);
    drive->confirmDate = DecrSecs(now, d.heldSeconds);
    MmsLockMutex();
    MmsInsertIntoDriveList(lib, drive);
    MmsUnlockMutex();
  }
  std::string text = dbtest::ConsoleDuring([] { EXPECT_EQ(MmsFreeSharedLibDrives("SLIB", "CLIENT1"), 0); });
  EXPECT_EQ(Log().dismounts, (std::vector<std::string>{"SLIB:V1:DR1:CLIENT1", "SLIB:V5:DR5:CLIENT1"}));
  EXPECT_NE(text.find("Drive DR3 in library SLIB is currently owned by CLIENT1"), std::string::npos) << text;
  EXPECT_EQ(lib->driveListBusy, 0);

  lib->online = 0;
  EXPECT_EQ(MmsFreeSharedLibDrives("SLIB", "CLIENT1"), 173);
  lib->online = 1;
  lib->shared = 0;
  EXPECT_EQ(MmsFreeSharedLibDrives("SLIB", "CLIENT1"), 132);
  EXPECT_EQ(MmsFreeSharedLibDrives("NOLIB", "CLIENT1"), 132);
}

TEST_F(MmsOwnership, SynchronisationAfterAnAudit) {
  ASSERT_NE(AddLibrary("SLIB", MMS_LIBTYPE_SCSI, 1), nullptr);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "BOTH", 1, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "OWNONLY", 1, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "USEDONLY", 1, nullptr, 0, nullptr, 0, "CLIENT1"), 0);
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "CLIENTS", 1, nullptr, 0, nullptr, 0, "CLIENT2"), 0);
  Log().used = {"BOTH", "USEDONLY", "GONE"};  // GONE has no row: ignored
  EXPECT_EQ(MmsSyncThisServerOwnership("SLIB"), 0);
  EXPECT_EQ(Log().deleted, (std::vector<std::string>{"5:OWNONLY"}));
  EXPECT_EQ(OwnerColumn("BOTH"), "-/1");
  EXPECT_EQ(OwnerColumn("OWNONLY"), "-/0");
  EXPECT_EQ(OwnerColumn("USEDONLY"), "-/1");
  EXPECT_EQ(OwnerColumn("CLIENTS"), "CLIENT2/1");
  EXPECT_EQ(OwnerColumn("GONE"), "?");

  // Nothing to give back without a device class: 8922 and 21.
  ASSERT_EQ(MmsCreateInvEntry("SLIB", "STRAY", 1, nullptr, 0, nullptr, 0, ""), 0);
  Log().classes.clear();
  Log().deleted.clear();
  std::string text = dbtest::ConsoleDuring([] { EXPECT_EQ(MmsSyncThisServerOwnership("SLIB"), 21); });
  EXPECT_NE(text.find("8922"), std::string::npos) << text;
  EXPECT_TRUE(Log().deleted.empty());
  EXPECT_EQ(OwnerColumn("STRAY"), "-/1");
}

}  // namespace
