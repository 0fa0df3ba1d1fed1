// The FILE library type's scratch volumes in a real directory: names by the
// mount's use, files created empty and never over a file that exists, two
// mounts at once never given the same file; and the attributes the type
// accepts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr.h"
#include "device/pvr_file.h"
#include "kernel/out.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"
#include "tests/library/mms_test_support.h"
#include "tests/support/process.h"

namespace {

// Runs the FILE library type's scratch mounts, record handling and attribute checks against a real
// temporary directory. SetUp makes the directory, links a FILE device class that points at it into
// the global class list, and creates a library whose name, FLIB, matches the class's library
// field. The tests then call the type's row of functions or CreateScratchVolume directly and look
// at the directory to see what was made. TearDown undoes this in an order that matters: the class
// leaves the shared list before its latch is destroyed, and the library's record is released
// before its descriptor.
class FileLibrary : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    if (HasFatalFailure()) return;
    if (pvrVars() == nullptr) {
      ASSERT_EQ(pvrInitPart1(0), 0);
    }
    ASSERT_NE(InitPart1(), nullptr);
    stg_ = tmp_.file("stg");
    ASSERT_EQ(mkdir(stg_.c_str(), 0700), 0);
    cls_ = std::make_unique<pvrClassDesc>();
    // Clearing comes before CreateLatch, since a later memset would wipe the latch. Fields not set
    // below stay zero.
    std::memset(cls_.get(), 0, sizeof(pvrClassDesc));
    name_ = "FILECLASS";
    // The class borrows name_'s buffer, so name_ must not be changed while the class is linked. It
    // is declared before cls_ and therefore outlives it.
    cls_->name = name_.data();
    cls_->devType = DEVTYPE_FILE;
    std::snprintf(cls_->library, sizeof(cls_->library), "FLIB");
    std::snprintf(cls_->directory, sizeof(cls_->directory), "%s", stg_.c_str());
    CreateLatch(&cls_->latch);
    // The class goes in at the head of the list. TearDown unlinks it by setting the head to
    // cls_->next, which is right only while nothing has been linked in front of it.
    pkAcquireMutex(&pvrVars()->mutex);
    cls_->next = pvrVars()->classList;
    pvrVars()->classList = cls_.get();
    pkReleaseMutex(&pvrVars()->mutex);
    MmsLibAttribs attribs{};
    attribs.libType = MMS_LIBTYPE_FILE;
    attribs.present = MMS_LA_LIBTYPE;
    ASSERT_EQ(MmsCreateLibDesc("FLIB", 4, &attribs, 1, &lib_), 0);
    ASSERT_EQ(MmsFileLibRow()->BeginDefineLib(nullptr, lib_), 0);
  }
  void TearDown() override {
    pkAcquireMutex(&pvrVars()->mutex);
    pvrVars()->classList = cls_->next;
    pkReleaseMutex(&pvrVars()->mutex);
    DestroyLatch(&cls_->latch);
    if (lib_ != nullptr) {
      MmsFileLibRow()->EndDeleteLib(lib_, 1);
      EXPECT_EQ(lib_->libraryExtension, nullptr);
      DestroyLibDesc(lib_);
    }
    mmstest::MmsFixture::TearDown();
  }
  // A file that cannot be opened also reads as "", so an empty result proves an empty file only
  // once its existence has been checked.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  static std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  zoztest::TempDir tmp_;
  std::string stg_, name_;
  std::unique_ptr<pvrClassDesc> cls_;
  MmsLibDesc* lib_ = nullptr;
};

// The blocks of tracked memory allocated in the FILE library type's file.
int FileTypeBlocks() {
  OutputStream* stream = outtest::Open(0, 1);
  pkShowAllocMem(stream);
  outFlush(stream, 0, 0);
  std::string text = cmdtest::ReadOutput(stream);
  outCloseStream(stream);
  int blocks = 0;
  size_t at = 0;
  // The search text is 10 characters long, and the three numbers are read right behind it. A line
  // with "mms_file_l 120 64 2" adds 2 blocks; if more letters followed the match, sscanf would
  // fail and the line would add nothing.
  while ((at = text.find("mms_file_l", at)) != std::string::npos) {
    size_t end = text.find('\n', at);
    int line = 0, count = 0;
    long long size = 0;
    if (std::sscanf(text.c_str() + at + 10, "%d %lld %d", &line, &size, &count) == 3) blocks += count;
    // Continuing at the line's end counts a line at most once. Without a final newline the search
    // resumes at the end of the text and the loop stops.
    at = end == std::string::npos ? text.size() : end;
  }
  return blocks;
}

// The type's record of a library goes with an aborted definition, and with
// the descriptor when that is destroyed.
TEST_F(FileLibrary, TheTypesRecordGoesWithAnAbortedDefinitionAndWithTheDescriptor) {
  // The fixture's own library already holds a record, so the counts are compared with this
  // baseline and not with zero.
  const int before = FileTypeBlocks();
  MmsLibAttribs attribs{};
  attribs.libType = MMS_LIBTYPE_FILE;
  attribs.present = MMS_LA_LIBTYPE;
  MmsLibDesc* other = nullptr;
  ASSERT_EQ(MmsCreateLibDesc("FLIB2", 5, &attribs, 0, &other), 0);
  ASSERT_EQ(MmsFileLibRow()->BeginDefineLib(nullptr, other), 0);
  EXPECT_EQ(FileTypeBlocks(), before + 1);
  // The last argument decides the outcome: 0 drops the record and clears the pointer, so the same
  // descriptor can begin again; 1 keeps it until DestroyLibDesc.
  MmsFileLibRow()->EndDefineLib(other, 0);
  EXPECT_EQ(other->libraryExtension, nullptr);
  EXPECT_EQ(FileTypeBlocks(), before);
  ASSERT_EQ(MmsFileLibRow()->BeginDefineLib(nullptr, other), 0);
  MmsFileLibRow()->EndDefineLib(other, 1);
  EXPECT_NE(other->libraryExtension, nullptr);
  DestroyLibDesc(other);
  EXPECT_EQ(FileTypeBlocks(), before);
}

TEST_F(FileLibrary, ScratchNamesFollowTheUseAndTheFilesAreMadeEmpty) {
  struct Case {
    int use;
    const char* extension;
  };
  // Two uses share .BFS, so the set of names also shows that a repeated extension still gets a new
  // name. With the empty extension the base is exactly 8 characters and substr(8) yields "".
  const Case cases[] = {{MPUSE_BITFILE, ".BFS"}, {MPUSE_BITFILE_NBH, ".BFS"}, {MPUSE_DBBACKUP, ".DBB"},
                        {MPUSE_RPF, ""}};
  std::set<std::string> names;
  for (const Case& c : cases) {
    char volume[MMS_VOLNAME_SIZE] = "";
    ASSERT_EQ(mm::file::CreateScratchVolume(lib_, c.use, volume), 0) << c.use;
    std::string name = volume;
    EXPECT_EQ(name.rfind(stg_ + "/", 0), 0u) << name;
    std::string base = name.substr(stg_.size() + 1);
    EXPECT_EQ(base.size(), 8 + std::strlen(c.extension)) << base;
    // Named as the file is made: in lower case.
    EXPECT_EQ(base, Lower(base)) << base;
    EXPECT_EQ(base.substr(8), Lower(c.extension)) << base;
    EXPECT_TRUE(names.insert(name).second);
    char found[PVR_FULL_NAME_SIZE];
    ASSERT_NE(FileDoesVolExist(volume, found), 0) << name;
    EXPECT_EQ(Read(found), "");
  }
}

TEST_F(FileLibrary, AFileThatExistsIsNeverTruncatedAndConcurrentMountsGetFilesOfTheirOwn) {
  // The first counter name is taken (in the spelling files are made in).
  const std::string taken = stg_ + "/" + Lower("00000000.BFS");
  { std::ofstream(taken) << "stored data"; }
  constexpr int kMounts = 8;
  // Both vectors are sized before the threads start and each thread writes only its own slot, so
  // no lock is needed. A return code still at -1 would mean its slot was never written.
  std::vector<std::string> got(kMounts);
  std::vector<int> rcs(kMounts, -1);
  std::vector<std::thread> mounts;
  for (int i = 0; i < kMounts; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    mounts.emplace_back([&, i] {
      char volume[MMS_VOLNAME_SIZE] = "";
      rcs[i] = mm::file::CreateScratchVolume(lib_, MPUSE_BITFILE, volume);
      got[i] = volume;
    });
  }
  for (std::thread& t : mounts) t.join();
  std::set<std::string> distinct;
  for (int i = 0; i < kMounts; ++i) {
    EXPECT_EQ(rcs[i], 0);
    // Lower-casing makes names that differ only in case count as one.
    distinct.insert(Lower(got[i]));
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kMounts));
  EXPECT_EQ(distinct.count(taken), 0u);
  EXPECT_EQ(Read(taken), "stored data");
}

// A scratch mount that gets no drive (the library has none) leaves no file
// behind and names no volume.
TEST_F(FileLibrary, AScratchMountWithoutADriveRemovesTheFileItMade) {
  MmsLockMutex();
  MmsInsertIntoLibList(lib_);
  MmsUnlockMutex();
  pvrMountDesc mp{};
  mp.devClass = cls_.get();
  MmsMountReq request{};
  request.scratch = 1;
  request.usage = MPUSE_BITFILE;
  request.mode = 1;
  char volume[MMS_VOLNAME_SIZE] = "";
  EXPECT_EQ(MmsFileLibRow()->MountVolume(volume, "POOL", &request, &mp), 4);
  EXPECT_STREQ(volume, "");
  EXPECT_EQ(mp.drive, nullptr);
  // The directory was created empty for this test, so any entry here would be the scratch file
  // left behind.
  EXPECT_TRUE(std::filesystem::is_empty(stg_));
  // A named volume's file is not the mount's to remove.
  const std::string named = stg_ + "/" + Lower("00000007.BFS");
  { std::ofstream(named) << "stored data"; }
  // The request still says scratch; the volume name already filled in is what makes this a mount
  // of an existing file.
  std::snprintf(volume, sizeof volume, "%s", named.c_str());
  EXPECT_EQ(MmsFileLibRow()->MountVolume(volume, "POOL", &request, &mp), 4);
  EXPECT_EQ(Read(named), "stored data");
  // The library must leave the list before TearDown destroys its descriptor, or the list would
  // keep a dangling pointer. The checks above are EXPECTs, so a failed one still reaches this.
  MmsLockMutex();
  RemoveFromLibList(lib_);
  MmsUnlockMutex();
}

TEST_F(FileLibrary, ALibraryWithoutDeviceClassHasNoScratchVolumes) {
  // The class stays linked but now names another library, so FLIB has no class to supply a
  // directory.
  std::snprintf(cls_->library, sizeof(cls_->library), "OTHER");
  char volume[MMS_VOLNAME_SIZE] = "";
  EXPECT_EQ(mm::file::CreateScratchVolume(lib_, MPUSE_BITFILE, volume), 155);
  EXPECT_STREQ(volume, "");
}

TEST_F(FileLibrary, OnlyTheTypesOwnAttributesAreAccepted) {
  MmsLibAttribs in{}, out{};
  int bad = 0;
  in.present = MMS_LA_LIBTYPE | MMS_LA_SHARED;
  in.shared = 1;
  EXPECT_EQ(MmsFileLibRow()->ValidateLibAttribs(nullptr, &in, &out, &bad), 0);
  EXPECT_EQ(out.shared, 1);
  // Setting the present bit is enough to be refused, whatever the field holds. The accepted bits
  // stay set, yet bad reports just the offending one.
  in.present |= MMS_LA_PRIMARY;
  EXPECT_EQ(MmsFileLibRow()->ValidateLibAttribs(nullptr, &in, &out, &bad), 162);
  EXPECT_EQ(bad, static_cast<int>(MMS_LA_PRIMARY));
  MmsDriveAttrs drive{}, driveOut{};
  drive.present = MMS_DA_DEVICE | MMS_DA_ONLINE;
  drive.online = 1;
  EXPECT_EQ(MmsFileLibRow()->ValidateDriveAttribs(lib_, nullptr, &drive, &driveOut, &bad), 0);
  // Drives follow the same pattern with their own return code, 166 where library attributes give
  // 162.
  drive.present |= MMS_DA_CLEANFREQ;
  EXPECT_EQ(MmsFileLibRow()->ValidateDriveAttribs(lib_, nullptr, &drive, &driveOut, &bad), 166);
  EXPECT_EQ(bad, static_cast<int>(MMS_DA_CLEANFREQ));
}

}  // namespace
