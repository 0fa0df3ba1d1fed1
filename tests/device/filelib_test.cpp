// The FILE library and drives that DEFINE and UPDATE DEVCLASS of a shared
// FILE class keep in step with its MOUNTLIMIT, the names of FILE drives, and
// the drive-mapping directory of a SHARED library. The library layer's
// definitions are in-process doubles that keep the descriptors in memory.
#include <sys/stat.h>

#include <set>

#include "devadmin/devadmin.h"
#include "device/pvr_file.h"
#include "tests/device/device_test_support.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/library/mms_test_support.h"

namespace {

using pvrtest::Items;

// Shared by the library doubles and the tests. The doubles append to calls only when they go
// ahead, so the order of the entries can be checked, and SetUp replaces the whole object so that
// nothing carries over between tests.
struct DefinitionLog {
  std::vector<std::string> calls;
  std::set<std::string> busy;  // drives that cannot be deleted now
  int enabled = 1;
};
DefinitionLog gDefs;

// Builds a real descriptor from the attributes and links it into the library list, so the code
// under test finds it by name as usual. The entry in calls comes before the creation, so a
// creation that fails still leaves one.
int DefineLibDoubleForTest(tmTxnDesc*, const char*, const char* library, const MmsLibAttribs* attribs, int, int*) {
  gDefs.calls.push_back(std::string("library ") + library);
  MmsLibDesc* lib = nullptr;
  int rc = MmsCreateLibDesc(library, static_cast<int>(std::strlen(library)), attribs, 1, &lib);
  if (rc != 0) return rc;
  MmsLockMutex();
  MmsInsertIntoLibList(lib);
  MmsUnlockMutex();
  return 0;
}
int DefineDriveDoubleForTest(tmTxnDesc*, const char*, const char* library, const char* drive,
                             const MmsDriveAttrs* attribs, int, int*, int*) {
  MmsLockMutex();
  // A taken name returns 144 before anything is logged or created, so calls holds only names that
  // were free. The mutex is given up before the descriptor is built and taken again to link it.
  bool taken = MmsFindDriveDesc(library, drive) != nullptr;
  MmsUnlockMutex();
  if (taken) return 144;
  gDefs.calls.push_back(std::string("drive ") + drive);
  MmsDriveDesc* d = nullptr;
  int rc = MmsCreateDriveDesc(library, static_cast<int>(std::strlen(library)), drive,
                              static_cast<int>(std::strlen(drive)), attribs, &d, 1);
  if (rc != 0) return rc;
  MmsLockMutex();
  // The library is looked up while the mutex is held and its result goes straight to the
  // insertion, so the library has to be defined before its drives.
  MmsInsertIntoDriveList(MmsFindLibDesc(library, 1), d);
  MmsUnlockMutex();
  return 0;
}
int DeleteDriveDoubleForTest(tmTxnDesc*, const char* library, const char* drive) {
  // A busy drive is refused before the log entry, so a "delete" entry means the drive was not in
  // use.
  if (gDefs.busy.count(drive) != 0) return 238;
  gDefs.calls.push_back(std::string("delete ") + drive);
  MmsLockMutex();
  MmsDriveDesc* d = MmsFindDriveDesc(library, drive);
  // The drive is unlinked under the mutex and destroyed only after it is released, when the list
  // no longer leads to it. A name that is not found still returns 0.
  if (d != nullptr) MmsRemoveFromDriveList(MmsFindLibDesc(library, 1), d);
  MmsUnlockMutex();
  if (d != nullptr) MmsDestroyDriveDesc(d);
  return 0;
}

class FileLibrary : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be tested
    // here before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(pvrInitPart1(1), 0);
    gDefs = DefinitionLog{};
    // Starts from a copy of the current table, so the slots not replaced below keep their
    // functions.
    pvr::SharedLibVector v = pvr::SharedLib();
    v.defineLib = DefineLibDoubleForTest;
    v.defineDrive = DefineDriveDoubleForTest;
    v.deleteDrive = DeleteDriveDoubleForTest;
    v.deleteDrivePaths = [](tmTxnDesc*, const char*, const char*) { return 251; };  // no path: success
    // Turns every failure code into 3: 238 from a busy drive comes out as 3, and 0 stays 0.
    v.translateResult = [](admCmdDesc*, int rc, const char*, const char*) { return rc == 0 ? 0 : 3; };
    // Reads the log object at each call, so a test can switch FILE libraries off after SetUp.
    v.fileLibrariesEnabled = [] { return gDefs.enabled; };
    saved_ = pvr::SetSharedLibVectorForTest(&v);
  }
  void TearDown() override {
    // Classes and libraries are destroyed while the doubles are still installed; the saved table
    // goes back after that.
    PvrDestroyDevClasses();
    MmsDestroyLibs();
    pvr::SetSharedLibVectorForTest(&saved_);
    mmstest::MmsFixture::TearDown();
  }
  // Defines only the class; the tests call pvrDoAdditionalDefines themselves for the library and
  // drives. Without a library argument the attribute is left out, and the library then takes the
  // class name, as FC does below.
  pvrClassDesc* SharedFileClass(int32_t id, const std::string& name, int mountLimit, const std::string& library = "") {
    Items items;
    items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Int(PVR_ATTR_MOUNTLIMIT, mountLimit);
    items.Int(PVR_ATTR_SHARED, 1).Text(PVR_ATTR_DIRECTORY, dir_.path());
    if (!library.empty()) items.Text(PVR_ATTR_LIBRARY, library);
    return pvrtest::Define(id, name, items);
  }
  // Copies the names in list order while the mutex is held, so the result stays valid after later
  // deletes. A library that is not found gives an empty vector.
  std::vector<std::string> Drives(const char* library) {
    std::vector<std::string> names;
    MmsLockMutex();
    if (MmsLibDesc* lib = MmsFindLibDesc(library, 1))
      for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) names.emplace_back(d->name);
    MmsUnlockMutex();
    return names;
  }
  static std::vector<int> Numbers(const std::string& output) { return opttest::MessageNumbers(output); }
  static int Count(const std::vector<int>& numbers, int n) {
    return static_cast<int>(std::count(numbers.begin(), numbers.end(), n));
  }

  pvr::SharedLibVector saved_{};
};

// The steps depend on each other, as each starts from the drives the one before left. In the last,
// two of three drives are surplus: FC3 is refused, FC2 goes, and FC1 is kept although the limit of
// 1 is still exceeded.
TEST_F(FileLibrary, DrivesFollowTheMountLimitNewestDeletedFirstAndDrivesInUseSkipped) {
  pvrClassDesc* cls = SharedFileClass(3, "FC", 3);
  ASSERT_NE(cls, nullptr);
  {
    pvrtest::Command cmd("DEFINE DEVCLASS FC DEVTYPE=FILE SHARED=YES MOUNTLIMIT=3");
    EXPECT_EQ(pvrDoAdditionalDefines(cmd.get(), nullptr, "FC", cls), 0);
    const std::vector<int> said = Numbers(cmd.Output());
    EXPECT_EQ(Count(said, 8400), 1);
    EXPECT_EQ(Count(said, 8404), 3);
    EXPECT_EQ(cmd.get()->refreshDevconfig, 1);
  }
  EXPECT_EQ(Drives("FC"), (std::vector<std::string>{"FC1", "FC2", "FC3"}));

  struct Step {
    int mountLimit;
    std::set<std::string> busy;
    std::vector<std::string> drives;
    int deleted, defined, shortDeleted;
  };
  const Step steps[] = {
      {1, {}, {"FC1"}, 2, 0, 0},
      {3, {}, {"FC1", "FC2", "FC3"}, 0, 2, 0},
      {1, {"FC3"}, {"FC1", "FC3"}, 1, 0, 1},  // the drive in use stays; the shortfall is told
  };
  for (const Step& s : steps) {
    gDefs.busy = s.busy;
    pvrtest::Command cmd("UPDATE DEVCLASS FC MOUNTLIMIT=" + std::to_string(s.mountLimit));
    DevClassAttrRecord update{};
    // Marks the mount limit as the one attribute given; the rest of the record stays zero.
    update.attrMask = PvrAttrBit(PVR_ATTR_MOUNTLIMIT);
    update.mountLimit = s.mountLimit;
    EXPECT_EQ(pvrDoAdditionalUpdates(cmd.get(), 3, "FC", &update), 0) << s.mountLimit;
    const std::vector<int> said = Numbers(cmd.Output());
    EXPECT_EQ(Count(said, 8412), s.deleted) << s.mountLimit;
    EXPECT_EQ(Count(said, 8404), s.defined) << s.mountLimit;
    EXPECT_EQ(Count(said, 8931), s.shortDeleted) << s.mountLimit;
    EXPECT_EQ(Drives("FC"), s.drives) << s.mountLimit;
  }
  // Newest first.
  const std::vector<std::string> deletes = {"delete FC3", "delete FC2"};
  // The search wants the two entries next to each other, which only the first step can supply: in
  // the last step the refused FC3 leaves no entry.
  EXPECT_TRUE(std::search(gDefs.calls.begin(), gDefs.calls.end(), deletes.begin(), deletes.end()) !=
              gDefs.calls.end());
}

TEST_F(FileLibrary, LibrariesThatCannotServeAndDisabledFileLibraries) {
  // A library of another type named by the class: 8929 and 3.
  MmsLibAttribs manual{};
  manual.libType = MMS_LIBTYPE_MANUAL;
  manual.present = MMS_LA_LIBTYPE;
  // Calls the double directly, so the library is already there when the class names it.
  DefineLibDoubleForTest(nullptr, "", "MANLIB", &manual, 0, nullptr);
  pvrClassDesc* a = SharedFileClass(4, "FA", 2, "MANLIB");
  ASSERT_NE(a, nullptr);
  {
    pvrtest::Command cmd("DEFINE DEVCLASS FA");
    EXPECT_EQ(pvrDoAdditionalDefines(cmd.get(), nullptr, "FA", a), 3);
    EXPECT_EQ(Numbers(cmd.Output()), std::vector<int>{8929});
  }
  // A FILE library that is not shared: 8928, and the drives are made.
  MmsLibAttribs file{};
  file.libType = MMS_LIBTYPE_FILE;
  file.present = MMS_LA_LIBTYPE;
  DefineLibDoubleForTest(nullptr, "", "FLIB", &file, 0, nullptr);
  pvrClassDesc* b = SharedFileClass(5, "FB", 1, "FLIB");
  ASSERT_NE(b, nullptr);
  {
    pvrtest::Command cmd("DEFINE DEVCLASS FB");
    EXPECT_EQ(pvrDoAdditionalDefines(cmd.get(), nullptr, "FB", b), 0);
    // The whole list is compared, so the order counts, and no 8400 may appear because the library
    // already exists.
    EXPECT_EQ(Numbers(cmd.Output()), (std::vector<int>{8928, 8404}));
  }
  // ENABLEFILELIBRARIES NO: no library, 8924.
  gDefs.enabled = 0;
  pvrClassDesc* c = SharedFileClass(6, "FD", 2);
  ASSERT_NE(c, nullptr);
  {
    pvrtest::Command cmd("DEFINE DEVCLASS FD");
    pvrDoAdditionalDefines(cmd.get(), nullptr, "FD", c);
    EXPECT_EQ(Numbers(cmd.Output()), std::vector<int>{8924});
  }
  MmsLockMutex();
  EXPECT_EQ(MmsFindLibDesc("FD", 1), nullptr);
  MmsUnlockMutex();
  // A class that is not shared is left alone.
  Items items;
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Int(PVR_ATTR_MOUNTLIMIT, 2);
  items.Text(PVR_ATTR_DIRECTORY, dir_.path());
  pvrClassDesc* plain = pvrtest::Define(7, "FP", items);
  ASSERT_NE(plain, nullptr);
  pvrtest::Command cmd("DEFINE DEVCLASS FP");
  // FILE libraries are still disabled here, so the empty output also shows that a class that is
  // not shared does not draw 8924.
  EXPECT_EQ(pvrDoAdditionalDefines(cmd.get(), nullptr, "FP", plain), 0);
  EXPECT_TRUE(Numbers(cmd.Output()).empty());
}

// The cases follow one rule: name and number stay whole up to 30 characters together, and beyond
// that the name is cut so that both make 29. So 28 + 2 fits as it is, while 29 + 2 is 31 and keeps
// only 27 letters.
TEST(FileDriveNames, LongLibraryNamesAreCutToTwentyNineCharacters) {
  struct Case {
    std::string library;
    int number;
    std::string name;
  };
  const std::string l29(29, 'L'), l28(28, 'K'), l30(30, 'M');
  const Case cases[] = {
      {"FC", 1, "FC1"},
      {l29, 10, std::string(27, 'L') + "10"},
      {l28, 10, l28 + "10"},
      {l29, 1, l29 + "1"},
      {l30, 1, std::string(28, 'M') + "1"},
      {l30, 256, std::string(26, 'M') + "256"},
  };
  for (const Case& c : cases) {
    // Room for 30 characters and the terminating null.
    char out[31];
    PvrFileDriveName(c.library.c_str(), c.number, out);
    EXPECT_EQ(std::string(out), c.name) << c.library << " " << c.number;
  }
}

TEST_F(FileLibrary, TheDriveMappingOfASharedLibraryReplacesTheDirectory) {
  MmsLibAttribs shared{};
  shared.libType = MMS_LIBTYPE_SHARED;
  shared.present = MMS_LA_LIBTYPE;
  DefineLibDoubleForTest(nullptr, "", "SLIB", &shared, 0, nullptr);
  MmsDriveAttrs drive{};
  // The drives come after SLIB because the double links each one to an existing library. Their
  // zeroed attributes give no mapping directory.
  for (const char* name : {"D1", "D2", "D3"}) DefineDriveDoubleForTest(nullptr, "", "SLIB", name, &drive, 0, nullptr, nullptr);
  pvrClassDesc* cls = SharedFileClass(8, "FS", 1, "SLIB");
  ASSERT_NE(cls, nullptr);
  char out[PVR_FULL_NAME_SIZE];
  EXPECT_EQ(PvrGetDriveMappingDir(cls, out, sizeof out), 0);  // no drive has a directory
  MmsLockMutex();
  MmsDriveDesc* d1 = MmsFindDriveDesc("SLIB", "D1");
  MmsDriveDesc* d3 = MmsFindDriveDesc("SLIB", "D3");
  std::snprintf(d1->mappingDir, sizeof d1->mappingDir, "/mnt/a");
  std::snprintf(d3->mappingDir, sizeof d3->mappingDir, "/mnt/a");
  MmsUnlockMutex();
  // D2 still has no directory and is passed over; D1 and D3 agree, so one is found and 8932 is not
  // issued.
  EXPECT_EQ(PvrGetDriveMappingDir(cls, out, sizeof out), 1);
  EXPECT_EQ(std::string(out), "/mnt/a");
  EXPECT_FALSE(opttest::Issued(Console(), 8932));
  MmsLockMutex();
  std::snprintf(d3->mappingDir, sizeof d3->mappingDir, "/mnt/b");
  MmsUnlockMutex();
  EXPECT_EQ(PvrGetDriveMappingDir(cls, out, sizeof out), 1);
  EXPECT_EQ(std::string(out), "/mnt/b");  // the last drive's
  EXPECT_TRUE(opttest::Issued(Console(), 8932));
  // A class whose library is not SHARED has none.
  pvrClassDesc* own = SharedFileClass(9, "FO", 1);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(PvrGetDriveMappingDir(own, out, sizeof out), 0);
}

}  // namespace
