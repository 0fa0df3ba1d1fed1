// The FILE device type through its rows: scratch names and spellings, the
// uses that may not write over an existing file, the size limit and a full
// file system, positions in both byte orders, null volumes, the attribute
// rules, names that would leave the drive-mapping directory, volumes
// mounted through a library type, and the write-back started as a volume is
// written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/pvr_file.h"
#include "device/pvr_int.h"
#include "tests/device/device_test_support.h"
#include "tests/device/volfile_support.h"
#include "tests/support/file_limit.h"

namespace {

using volfile::Cap;
using volfile::Contents;
using volfile::Exists;
using volfile::Put;
using volfile::SizeOf;

class FileType : public volfile::Fixture {
 protected:
  FileType() : volfile::Fixture(DEVTYPE_FILE) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    stg_ = dir_.file("stg");
    ASSERT_EQ(mkdir(stg_.c_str(), 0700), 0);
    std::strcpy(cls_.directory, stg_.c_str());
    cls_.maxCapacity = Cap(4194304);
  }
  void TearDown() override {
    if (mp_.volume != nullptr) io_->Dismount(&mp_);
    pvr::SetWriteBackForTest(nullptr);
    pvr::SetVolumeSyncForTest(nullptr);
    volfile::Fixture::TearDown();
  }
  std::string stg_;
};

// The write-back starts a volume asks for (on its starter's thread); each
// answered by the system, or failed with `failWith` when that is not 0.
struct WriteBackRecord {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  int failWith = 0;
  void Reset(int fail) {
    std::lock_guard<std::mutex> lock(mutex);
    ranges.clear();
    failWith = fail;
  }
  std::vector<std::pair<uint64_t, uint64_t>> Ranges() {
    std::lock_guard<std::mutex> lock(mutex);
    return ranges;
  }
  // Polls until `count` starts were asked for, within a generous bound.
  bool AwaitStarts(size_t count) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Ranges().size() < count) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::yield();
    }
    return true;
  }
};
WriteBackRecord gWriteBack;
int RecordWriteBackDoubleForTest(int handle, uint64_t offset, uint64_t length) {
  int fail = 0;
  {
    std::lock_guard<std::mutex> lock(gWriteBack.mutex);
    gWriteBack.ranges.emplace_back(offset, length);
    fail = gWriteBack.failWith;
  }
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  return sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

// The syncs of a volume (its flush's and the one ahead of it): each done by
// the system after `holdFirst` is let go, or failed with `failFirst` when
// that is not 0 (the first sync only).
struct SyncRecord {
  std::mutex mutex;
  int calls = 0;
  int finished = 0;
  int failFirst = 0;
  bool holdFirst = false;
  bool released = true;
  void Reset(int fail, bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    calls = finished = 0;
    failFirst = fail;
    holdFirst = hold;
    released = !hold;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  int Finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  bool AwaitCalls(int count) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Calls() < count) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::yield();
    }
    return true;
  }
};
SyncRecord gSync;
int RecordSyncDoubleForTest(int handle) {
  int call = 0, fail = 0;
  bool hold = false;
  {
    std::lock_guard<std::mutex> lock(gSync.mutex);
    call = ++gSync.calls;
    fail = call == 1 ? gSync.failFirst : 0;
    hold = call == 1 && gSync.holdFirst;
  }
  // Let go by the test (bounded: a test that forgets it fails on its own).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (hold && std::chrono::steady_clock::now() < bound) {
    {
      std::lock_guard<std::mutex> lock(gSync.mutex);
      if (gSync.released) break;
    }
    std::this_thread::yield();
  }
  int rc = fail != 0 ? -1 : fsync(handle);
  std::lock_guard<std::mutex> lock(gSync.mutex);
  ++gSync.finished;
  if (fail != 0) errno = fail;
  return rc;
}

// The bytes from the volume's home position to its end, read through the row.
std::string ReadBack(const PvrCallVectorIO* io, pvrMountDesc* mp) {
  char home[8];
  int length = 0;
  HiLo64 skip{};
  if (io->GetHomePos(mp, home, &length) != 0 || io->Pos(mp, home, length, &skip) != 0) return "";
  std::string out;
  std::string buffer(100000, '\0');
  int got = 0;
  while (io->Read(mp, buffer.data(), static_cast<int>(buffer.size()), &got) == 0 && got > 0) out.append(buffer, 0, got);
  return out;
}

TEST_F(FileType, ScratchNamesCountFromTheVolumeIdAndFilesAreCreatedInLowerCase) {
  ASSERT_EQ(Open("", 1, MPUSE_BITFILE, 1, nullptr, 298), 0);
  // The volume is named as its file: in lower case.
  EXPECT_EQ(std::string(mp_.volName), stg_ + "/0000012a.bfs");
  EXPECT_EQ(mp_.volNameLen, static_cast<int>(std::strlen(mp_.volName)));
  EXPECT_TRUE(Exists(stg_ + "/0000012a.bfs"));
  EXPECT_FALSE(Exists(stg_ + "/0000012A.BFS"));
  EXPECT_TRUE(Issued(8340));
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(mp_.volume, nullptr);

  // A spelling of the name in use (any of the three) moves on to the next.
  for (const char* taken : {"0000012a.bfs", "0000012A.BFS"}) {
    unlink((stg_ + "/0000012a.bfs").c_str());
    Put(stg_ + "/" + taken, "x");
    char name[PVR_FULL_NAME_SIZE];
    int length = 0;
    ASSERT_EQ(FileGenerateScratchName(&cls_, ".BFS", 298, name, &length), 0);
    EXPECT_EQ(std::string(name), stg_ + "/0000012b.bfs") << taken;
    unlink((stg_ + "/" + taken).c_str());
  }
  // Other uses are named by the time with their extension.
  char name[PVR_FULL_NAME_SIZE];
  int length = 0;
  ASSERT_EQ(FileGenerateScratchName(&cls_, FileScratchExtension(MPUSE_DBBACKUP), 0, name, &length), 0);
  std::string base = std::string(name).substr(stg_.size() + 1);
  EXPECT_EQ(base.size(), 12u) << base;
  EXPECT_EQ(base.substr(8), ".dbb");
  EXPECT_STREQ(FileScratchExtension(MPUSE_RPF), "");
}

TEST_F(FileType, AnExistingFileIsFoundInItsOtherSpelling) {
  Put(stg_ + "/VOL1.DBB", "upper");
  char found[PVR_FULL_NAME_SIZE];
  EXPECT_EQ(FileDoesVolExist((stg_ + "/vol1.dbb").c_str(), found), 1);
  EXPECT_EQ(std::string(found), stg_ + "/VOL1.DBB");
  EXPECT_EQ(FileDoesVolExist((stg_ + "/New.DBB").c_str(), found), 0);
  EXPECT_EQ(std::string(found), stg_ + "/new.dbb");

  ASSERT_EQ(Open(stg_ + "/vol1.dbb", 0, MPUSE_DBBACKUP, 0), 0);
  char data[16] = {};
  int got = 0;
  ASSERT_EQ(io_->Read(&mp_, data, sizeof data, &got), 0);
  EXPECT_EQ(std::string(data, static_cast<size_t>(got)), "upper");
  ASSERT_EQ(io_->Read(&mp_, data, sizeof data, &got), 0);
  EXPECT_EQ(got, 0);  // the end of the file
}

// Read/write OPEN of an existing file, by use.
TEST_F(FileType, UsesThatMayNotWriteOverAnExistingFile) {
  struct Case {
    int use;
    int mode;
    int rc;
    int message;
  };
  const Case cases[] = {
      {MPUSE_IMPORTEXPORT, 1, 4, 8338}, {MPUSE_IMPORTEXPORT, 0, 0, 0}, {MPUSE_DUMPLOADDB, 1, 4, 8553},
      {MPUSE_DBBACKUP, 1, 4, 8495},     {MPUSE_DBSNAPSHOT, 1, 4, 8495}, {MPUSE_OBJECTSET, 1, 4, 8375},
      {MPUSE_BITFILE, 1, 0, 0},         {MPUSE_BITFILE_NBH, 1, 0, 0},   {MPUSE_LOGARCHIVE, 1, 0, 0},
  };
  const std::string path = stg_ + "/exists.vol";
  for (const Case& c : cases) {
    Put(path, "kept");
    size_t before = Console().size();
    EXPECT_EQ(Open(path, c.mode, c.use, 0), c.rc) << c.use << "/" << c.mode;
    std::vector<int> issued = opttest::MessageNumbers(Console().substr(before));
    if (c.message != 0) {
      EXPECT_EQ(issued, std::vector<int>({c.message})) << c.use;
      EXPECT_EQ(mp_.volume, nullptr);
    } else {
      EXPECT_EQ(issued, std::vector<int>({8340})) << c.use;
      EXPECT_EQ(io_->Dismount(&mp_), 0);
    }
    EXPECT_EQ(Contents(path), "kept") << c.use;
  }
}

TEST_F(FileType, WritesStopAtTheMaximumSize) {
  ASSERT_EQ(Open(stg_ + "/full.bfs", 1, MPUSE_BITFILE, 1), 0);
  char home[8];
  int length = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &length), 0);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(std::string(home, 8), std::string(8, '\0'));
  // Position at 4,063,232 (the home position plus bytes to skip).
  HiLo64 skip = Cap(4063232);
  ASSERT_EQ(io_->Pos(&mp_, home, 8, &skip), 0);
  EXPECT_EQ(volfile::U64(skip), 0u);
  int written = -1;
  ASSERT_EQ(Write(std::string(262144, 'a'), &written), 0);
  EXPECT_EQ(written, 131072);
  EXPECT_TRUE(Issued(8341));
  ASSERT_EQ(Write(std::string(1000, 'b'), &written), 0);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(SizeOf(stg_ + "/full.bfs"), 4194304);
}

// A volume file that another writer holds or filled: two servers whose
// catalogues name the same file (a restored copy beside its original).
TEST_F(FileType, AFileThatAnotherWriterHoldsOrFilledIsNeitherWrittenNorDeleted) {
  const std::string path = stg_ + "/shared.bfs";
  Put(path, "the other server's bytes");
  // Empty in this catalogue, full of another's bytes: not written over.
  EXPECT_EQ(Open(path, 1, MPUSE_BITFILE, 1), 4);
  EXPECT_NE(Console().find("BQX7181W"), std::string::npos);  // 29057
  EXPECT_EQ(Contents(path), "the other server's bytes");

  // Locked by another open file description (another process's mount).
  int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(Open(path, 1, MPUSE_BITFILE, 0), 4);
  EXPECT_NE(Console().find("BQX7180W"), std::string::npos);  // 29056
  EXPECT_EQ(Open(path, 0, MPUSE_BITFILE, 0), 0);  // reading goes on
  EXPECT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(WithCallerLocks(gen_->DeleteVolume, path.c_str()), 0);
  EXPECT_TRUE(Exists(path));
  close(other);

  // Not held, but longer than the end this server appends at: refused at
  // the append position, and read as it is.
  ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 0), 0);
  char home[8] = {};
  HiLo64 skip = Cap(4);
  ASSERT_EQ(io_->Pos(&mp_, home, 8, &skip), 0);
  char position[8] = {};
  int length = 0;
  HiLo64 wasted{};
  EXPECT_EQ(io_->SeekAppendPos(&mp_, position, &length, &wasted), 30);
  EXPECT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(Contents(path), "the other server's bytes");

  // A new volume never takes an existing file: its own file, appended.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 1), 0);
  int written = 0;
  ASSERT_EQ(Write("mine", &written), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 0), 0);
  skip = Cap(4);
  ASSERT_EQ(io_->Pos(&mp_, home, 8, &skip), 0);
  EXPECT_EQ(io_->SeekAppendPos(&mp_, position, &length, &wasted), 0);
  EXPECT_EQ(io_->Dismount(&mp_), 0);
  // Deleted once nobody else holds it.
  EXPECT_EQ(WithCallerLocks(gen_->DeleteVolume, path.c_str()), 0);
  EXPECT_FALSE(Exists(path));
}

TEST_F(FileType, AFullFileSystemIs8785And30) {
  cls_.maxCapacity = Cap(64u << 20);
  const std::string path = stg_ + "/limit.bfs";
  zoztest::FileSizeLimit limit({path});
  ASSERT_TRUE(limit.ok());
  // OPEN makes a new volume's file itself (it never writes over one that
  // holds bytes); the limit stays for the new file.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 1), 0);
  const std::string piece(300000, 'p');
  int written = 0, total = 0, rc = 0;
  for (int i = 0; i < 8 && rc == 0; ++i) {
    rc = Write(piece, &written);
    total += written;
  }
  EXPECT_EQ(rc, 30);
  EXPECT_EQ(total, zoztest::FileSizeLimit::kLimit);
  EXPECT_TRUE(Issued(8785));
  EXPECT_FALSE(Issued(8341));
}

TEST_F(FileType, PositionsAreReversedForADatabaseServerOfTheOtherByteOrder) {
  ASSERT_EQ(Open(stg_ + "/pos.bfs", 1, MPUSE_BITFILE, 1), 0);
  int written = 0;
  ASSERT_EQ(Write(std::string(0x0102, 'x'), &written), 0);
  char same[8], other[8];
  int length = 0;
  ASSERT_EQ(io_->GetPos(&mp_, same, &length), 0);
  EXPECT_EQ(std::vector<unsigned char>(same, same + 8), (std::vector<unsigned char>{2, 1, 0, 0, 0, 0, 0, 0}));
  pvr::SetByteOrderForTest([] { return 0; });
  ASSERT_EQ(io_->SeekAppendPos(&mp_, other, &length, nullptr), 30);  // no place for the waste
  HiLo64 wasted{1, 1};
  ASSERT_EQ(io_->SeekAppendPos(&mp_, other, &length, &wasted), 0);
  EXPECT_EQ(volfile::U64(wasted), 0u);
  EXPECT_EQ(std::vector<unsigned char>(other, other + 8), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 1, 2}));
  // POS reads a copy: the same buffer positions to the same place twice.
  for (int i = 0; i < 2; ++i) {
    HiLo64 skip = Cap(0x10);
    ASSERT_EQ(io_->Pos(&mp_, other, 8, &skip), 0);
    EXPECT_EQ(std::vector<unsigned char>(other, other + 8), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 1, 2}));
    char at[8];
    ASSERT_EQ(io_->GetPos(&mp_, at, &length), 0);
    EXPECT_EQ(std::vector<unsigned char>(at, at + 8), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 1, 0x12}));
  }
  HiLo64 skip{};
  EXPECT_EQ(io_->Pos(&mp_, other, 12, &skip), 21);
}

TEST_F(FileType, NullVolumesCountWithoutAFile) {
  server_->nullFileDevClass = 1;
  const std::string path = stg_ + "/null.bfs";
  ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 1), 0);
  EXPECT_TRUE(Issued(8340));
  EXPECT_TRUE(Issued(8371));
  int written = 0;
  ASSERT_EQ(Write(std::string(1 << 20, 'n'), &written), 0);
  EXPECT_EQ(written, 1 << 20);
  char at[8];
  int length = 0;
  ASSERT_EQ(io_->GetPos(&mp_, at, &length), 0);
  EXPECT_EQ(std::vector<unsigned char>(at, at + 8), (std::vector<unsigned char>{0, 0, 0x10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(io_->Flush(&mp_), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_FALSE(Exists(path));

  // NULLPOOLNAME names the pool exactly.
  server_->nullFileDevClass = 0;
  std::strcpy(server_->nullPoolNames[3], "NULLPOOL");
  ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 1, "NULLPOOL2"), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_TRUE(Exists(path));
  unlink(path.c_str());
  ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 1, "NULLPOOL"), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_FALSE(Exists(path));
}

TEST_F(FileType, AMountPointOfALibraryClientOpensNothing) {
  mp_.forClient = 1;
  ASSERT_EQ(Open(stg_ + "/client.bfs", 1, MPUSE_BITFILE, 1), 0);
  EXPECT_FALSE(Exists(stg_ + "/client.bfs"));
  EXPECT_EQ(io_->Dismount(&mp_), 0);
}

TEST_F(FileType, AttributeRules) {
  using pvrtest::Items;
  auto capacity = [](Items& i, uint64_t v) {
    i.Int(PVR_ATTR_MAXCAPACITY, 0);
    DevClassAttrib& a = i.data()[i.count() - 1];
    HiLo64 h = Cap(v);
    a.length = 8;
    std::memcpy(a.value, &h, 8);
  };
  struct Case {
    const char* what;
    std::function<void(Items&)> fill;
    int rc;
    int bad;
  };
  const Case cases[] = {
      {"DRIVES without library", [](Items& i) { i.Int(PVR_ATTR_MOUNTLIMIT, 9999); }, 41, PVR_ATTR_MOUNTLIMIT},
      {"DRIVES with library", [](Items& i) { i.Int(PVR_ATTR_MOUNTLIMIT, 9999).Text(PVR_ATTR_LIBRARY, "L"); }, 0, 0},
      {"limit 256", [](Items& i) { i.Int(PVR_ATTR_MOUNTLIMIT, 256); }, 0, 0},
      {"limit 257", [](Items& i) { i.Int(PVR_ATTR_MOUNTLIMIT, 257); }, 41, PVR_ATTR_MOUNTLIMIT},
      {"largest capacity", [&](Items& i) { capacity(i, 68589453312ULL); }, 0, 0},
      {"capacity too large", [&](Items& i) { capacity(i, 68589453313ULL); }, 41, PVR_ATTR_MAXCAPACITY},
      {"MOUNTRETENTION", [](Items& i) { i.Int(PVR_ATTR_MOUNTRETENTION, 5); }, 42, PVR_ATTR_MOUNTRETENTION},
      {"FORMAT", [](Items& i) { i.Int(PVR_ATTR_FORMAT, 1); }, 41, PVR_ATTR_FORMAT},
  };
  for (const Case& c : cases) {
    Items items;
    items.Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE);
    c.fill(items);
    int bad = 0;
    EXPECT_EQ(gen_->ValidateAttribs(DEVTYPE_FILE, nullptr, items.data(), items.countAddress(), &bad), c.rc)
        << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(bad, c.bad) << c.what;
    }
  }

  // DEFINE gets the current directory; SHARED=YES an empty LIBRARY, which
  // the extraction fills with the class's own name.
  Items shared;
  shared.Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Int(PVR_ATTR_SHARED, 1);
  int bad = 0;
  ASSERT_EQ(gen_->ValidateAttribs(DEVTYPE_FILE, nullptr, shared.data(), shared.countAddress(), &bad), 0);
  char here[PVR_FULL_NAME_SIZE];
  ASSERT_EQ(PvrExpandPath(".", here, sizeof here), 1);
  EXPECT_EQ(shared.TextOf(PVR_ATTR_DIRECTORY), here);
  EXPECT_EQ(shared.TextOf(PVR_ATTR_LIBRARY), "");
  DevClassAttrRecord r{};
  std::strcpy(r.className, "SHAREDFILE");
  ASSERT_EQ(gen_->ExtractAttribs(shared.data(), shared.count(), &r, 1), 0);
  EXPECT_STREQ(r.library, "SHAREDFILE");
  EXPECT_EQ(shared.TextOf(PVR_ATTR_LIBRARY), "SHAREDFILE");
  EXPECT_STREQ(r.directory, here);
  EXPECT_EQ(r.mountLimit, 1);
  EXPECT_EQ(volfile::U64(r.maxCapacity), 4194304u);
  EXPECT_EQ(r.attrMask, PvrAttrBit(PVR_ATTR_FORMAT) | PvrAttrBit(PVR_ATTR_MOUNTLIMIT) |
                            PvrAttrBit(PVR_ATTR_MAXCAPACITY) | PvrAttrBit(PVR_ATTR_DIRECTORY) |
                            PvrAttrBit(PVR_ATTR_DEVTYPE) | PvrAttrBit(PVR_ATTR_SHARED) |
                            PvrAttrBit(PVR_ATTR_LIBRARY));
  // UPDATE of a class with a directory adds nothing.
  Items update;
  update.Int(PVR_ATTR_MOUNTLIMIT, 3);
  ASSERT_EQ(gen_->ValidateAttribs(DEVTYPE_FILE, &cls_, update.data(), update.countAddress(), &bad), 0);
  EXPECT_EQ(update.count(), 1);
}

TEST_F(FileType, NamesMatchAndResolveUnderTheDirectory) {
  char out[PVR_FULL_NAME_SIZE];
  ASSERT_NE(gen_->ResolveVolName(&cls_, "A.BFS", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), stg_ + "/A.BFS");
  ASSERT_NE(gen_->ResolveVolName(&cls_, "/x/./y/../z", out, sizeof out), 0);
  EXPECT_STREQ(out, "/x/z");
  EXPECT_EQ(gen_->MatchVolName(&cls_, "A.BFS", (stg_ + "/*.BFS").c_str()), 1);
  EXPECT_EQ(gen_->MatchVolName(&cls_, "/other/A.BFS", (stg_ + "/*.BFS").c_str()), 0);
  EXPECT_EQ(gen_->MatchVolName(&cls_, "A.BFS", "A.*"), 1);
  PvrModelRecord model{};
  std::strcpy(model.deviceName, "file");
  EXPECT_EQ(gen_->GetModel(&model), 0);
  EXPECT_STREQ(model.deviceName, "FILE");
  EXPECT_EQ(model.model, 999);
  std::strcpy(model.deviceName, "/dev/tape0");
  EXPECT_EQ(gen_->GetModel(&model), 30);
}

// The agent reaches the files of a SHARED library through its own drive
// directory: a name that would leave it opens, creates and removes nothing.
TEST_F(FileType, NamesThatLeaveTheDriveDirectoryOpenNothing) {
  static std::string map;
  map = dir_.file("map");
  ASSERT_EQ(mkdir(map.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((map + "/data").c_str(), 0700), 0);
  std::strcpy(cls_.directory, "/stg");
  pvr::SetDriveMappingForTest([](pvrClassDesc*, char* out, size_t size) -> int {
    std::snprintf(out, size, "%s", map.c_str());
    return 1;
  });
  const std::string victim = dir_.file("victim");
  Put(victim, "precious");
  Put(map + "/data/vol1", "kept");
  struct Case {
    const char* name;
    int mode;
    int empty;
    int rc;
  };
  const Case cases[] = {
      {"/stg/../victim", 1, 1, 4},       {"/stg/data/../../victim", 1, 1, 4}, {"/stg/", 1, 1, 4},
      {"/stg/DATA/VOL1", 1, 1, 4},       // the directory is not another spelling
      {"/stg/data/../inside.bfs", 1, 1, 0},
      {"/stg/data/VOL1", 0, 0, 0},       // the file's own other spelling
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(c.name, c.mode, MPUSE_BITFILE, c.empty), c.rc) << c.name;
    if (mp_.volume != nullptr) {
      EXPECT_EQ(io_->Dismount(&mp_), 0);
    }
    EXPECT_EQ(Contents(victim), "precious") << c.name;
    EXPECT_EQ(Contents(map + "/data/vol1"), "kept") << c.name;
  }
  EXPECT_TRUE(Exists(map + "/inside.bfs"));
  EXPECT_FALSE(Exists(dir_.file("inside.bfs")));

  // Deletion removes only the file under the drive directory.
  EXPECT_EQ(WithCallerLocks(gen_->DeleteVolume, "/stg/../victim"), 0);
  EXPECT_EQ(Contents(victim), "precious");
  EXPECT_EQ(WithCallerLocks(gen_->DeleteVolume, "/stg/inside.bfs"), 0);
  EXPECT_FALSE(Exists(map + "/inside.bfs"));
  EXPECT_EQ(pkTryMutex(&pvrVars()->mutex), 1);  // the slot gave the mutex back
  pkReleaseMutex(&pvrVars()->mutex);
}

TEST_F(FileType, PlatformOpenRetriesOnlyTheLastComponentAndNeverACreate) {
  const std::string sub = dir_.file("Sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  Put(sub + "/vol", "lower");
  int fd = -1;
  ASSERT_EQ(PvrFioOpen((sub + "/VOL").c_str(), 0, 0, &fd), 0);
  EXPECT_GE(fd, 3);
  PvrFioClose(fd);
  EXPECT_EQ(PvrFioOpen((dir_.file("sub") + "/vol").c_str(), 0, 0, &fd), 30);  // not the directory
  // A create with a spelling that does not exist creates that spelling and
  // truncates nothing else.
  ASSERT_EQ(PvrFioOpen((sub + "/VOL").c_str(), 1, 1, &fd), 0);
  PvrFioClose(fd);
  EXPECT_EQ(Contents(sub + "/vol"), "lower");
  EXPECT_TRUE(Exists(sub + "/VOL"));
  EXPECT_EQ(PvrFioOpen((dir_.file("SUB") + "/vol").c_str(), 1, 1, &fd), 30);
  EXPECT_EQ(Contents(sub + "/vol"), "lower");
}

// A library type that creates the files of its scratch volumes, as the FILE
// library type does, and records its dismounts.
struct LibLog {
  std::vector<std::string> calls;
  int mountResult = 0;
  MmsDriveDesc* drive = nullptr;
  pvrClassDesc* cls = nullptr;
};
LibLog gLib;

MmsLibCallVector FileLibraryDoubleForTest() {
  MmsLibCallVector row{};
  row.MountVolume = [](char* volumeName, const char*, MmsMountReq* req, pvrMountDesc* mp) -> int {
    gLib.calls.push_back(std::string("mount ") + (req->scratch ? "scratch" : volumeName));
    if (gLib.mountResult != 0) return gLib.mountResult;
    if (req->scratch) {
      int length = 0;
      if (FileGenerateScratchName(gLib.cls, FileScratchExtension(req->usage), 0, volumeName, &length) != 0) return 4;
      char spelled[PVR_FULL_NAME_SIZE];
      FileDoesVolExist(volumeName, spelled);
      int fd = -1;
      if (PvrFioOpen(spelled, 1, 1, &fd) != 0) return 4;
      (void)!write(fd, "LIBRARYMARK", 11);  // the library's mark: OPEN must not cut it
      PvrFioClose(fd);
    }
    mp->drive = gLib.drive;
    return 0;
  };
  row.DismountVolume = [](MmsDriveDesc*, const char* volumeName, pvrMountDesc*) -> int {
    gLib.calls.push_back(std::string("dismount ") + volumeName);
    return 0;
  };
  return row;
}

TEST_F(FileType, VolumesOfALibraryAreCreatedByTheLibraryAndDismountedOnFailure) {
  gLib = LibLog{};
  MmsLibCallVector row = FileLibraryDoubleForTest();
  MmsSetLibRowForTest(MMS_LIBTYPE_FILE, &row);
  MmsLibDesc* lib = AddLibrary("FILELIB", MMS_LIBTYPE_FILE);
  MmsDriveDesc drive{};
  drive.library = lib;
  drive.devType = DEVTYPE_FILE;
  drive.fd = -1;
  std::strcpy(drive.name, "FILE1");
  std::strcpy(drive.device, "FILE");
  gLib.drive = &drive;
  gLib.cls = &cls_;
  std::strcpy(cls_.library, "FILELIB");

  ASSERT_EQ(Open("", 1, MPUSE_BITFILE, 1), 0);
  const std::string name = stg_ + "/00000000.bfs";
  EXPECT_EQ(std::string(mp_.volName), name);
  int written = 0;
  ASSERT_EQ(Write("data", &written), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(Contents(stg_ + "/00000000.bfs"), "dataARYMARK");  // opened without create
  EXPECT_EQ(gLib.calls, std::vector<std::string>({"mount scratch", "dismount " + name}));

  // A named volume whose file the library did not make: OPEN fails after
  // the mount and dismounts it again.
  gLib.calls.clear();
  EXPECT_EQ(Open(stg_ + "/missing.bfs", 1, MPUSE_BITFILE, 1), 4);
  EXPECT_EQ(gLib.calls, std::vector<std::string>({"mount " + stg_ + "/missing.bfs", "dismount " + stg_ + "/missing.bfs"}));
  EXPECT_FALSE(Exists(stg_ + "/missing.bfs"));
  EXPECT_EQ(mp_.volume, nullptr);

  // A refused mount ends OPEN with 4 and nothing to undo.
  gLib.calls.clear();
  gLib.mountResult = 155;
  const int references = lib->referenceCount;
  EXPECT_EQ(Open(stg_ + "/other.bfs", 1, MPUSE_BITFILE, 1), 4);
  EXPECT_EQ(gLib.calls, std::vector<std::string>({"mount " + stg_ + "/other.bfs"}));
  EXPECT_EQ(lib->referenceCount, references);  // given back at once
}

TEST_F(FileType, WriteBackIsStartedForTheBytesWrittenAndTheVolumeReadsBackIdentical) {
  cls_.maxCapacity = Cap(16u << 20);
  gWriteBack.Reset(0);
  pvr::SetWriteBackForTest(RecordWriteBackDoubleForTest);
  ASSERT_EQ(Open(stg_ + "/wb.bfs", 1, MPUSE_BITFILE, 1), 0);
  // Pieces of many sizes, and a part written over again after a position
  // back (as the volume's append position is taken up again).
  std::string expected;
  size_t at = 0;
  uint32_t seed = 7;
  auto write = [&](size_t size) {
    std::string p(size, '\0');
    for (char& c : p) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    int written = -1;
    ASSERT_EQ(Write(p, &written), 0);
    ASSERT_EQ(written, static_cast<int>(size));
    if (expected.size() < at + size) expected.resize(at + size);
    expected.replace(at, size, p);
    at += size;
  };
  for (size_t size : {100u, 262144u, 4096u, 70000u, 300000u, 1u, 262144u, 524288u, 12345u}) write(size);
  ASSERT_TRUE(gWriteBack.AwaitStarts(1));
  char home[8];
  int length = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &length), 0);
  HiLo64 skip = Cap(500000);
  ASSERT_EQ(io_->Pos(&mp_, home, length, &skip), 0);
  at = 500000;
  for (size_t size : {262144u, 3000u, 262144u}) write(size);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  for (size_t size : {262144u, 5u}) write(size);
  ASSERT_EQ(io_->Flush(&mp_), 0);

  // Started on the way, for bytes written (ranges queued while a start
  // waited are joined; the flush drops one not begun yet).
  for (const auto& [offset, bytes] : gWriteBack.Ranges()) {
    EXPECT_GT(bytes, 0u) << offset;
    EXPECT_LE(offset + bytes, expected.size()) << offset;
  }
  EXPECT_EQ(SizeOf(stg_ + "/wb.bfs"), static_cast<off_t>(expected.size()));
  EXPECT_EQ(ReadBack(io_, &mp_), expected);
  ASSERT_EQ(io_->Dismount(&mp_), 0);

  // A volume read only starts none.
  gWriteBack.Reset(0);
  ASSERT_EQ(Open(stg_ + "/wb.bfs", 0, MPUSE_BITFILE, 0), 0);
  EXPECT_EQ(ReadBack(io_, &mp_), expected);
  EXPECT_TRUE(gWriteBack.Ranges().empty());
}

TEST_F(FileType, ALargeObjectsWholeBuffersStartWriteBackEightMiBAtATime) {
  // A large object comes in whole transfer buffers of 256 KiB: the first
  // start covers the first 8 MiB, none is asked for a buffer alone, and the
  // transfer's last short write starts what gathered after them.
  constexpr size_t kBuffer = 256 * 1024, kChunk = 8u << 20;
  cls_.maxCapacity = Cap(16u << 20);
  gWriteBack.Reset(0);
  pvr::SetWriteBackForTest(RecordWriteBackDoubleForTest);
  ASSERT_EQ(Open(stg_ + "/large.bfs", 1, MPUSE_BITFILE, 1), 0);
  std::string expected;
  auto write = [&](size_t size) {
    std::string p(size, static_cast<char>('a' + expected.size() / kBuffer % 26));
    int written = -1;
    ASSERT_EQ(Write(p, &written), 0);
    ASSERT_EQ(written, static_cast<int>(size));
    expected += p;
  };
  for (size_t i = 0; i < kChunk / kBuffer; ++i) write(kBuffer);
  ASSERT_TRUE(gWriteBack.AwaitStarts(1));
  EXPECT_EQ(gWriteBack.Ranges().front(), std::make_pair(uint64_t{0}, uint64_t{kChunk}));
  for (int i = 0; i < 8; ++i) write(kBuffer);
  write(1000);
  ASSERT_TRUE(gWriteBack.AwaitStarts(2));
  ASSERT_EQ(io_->Flush(&mp_), 0);
  const auto ranges = gWriteBack.Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], std::make_pair(uint64_t{kChunk}, uint64_t{8 * kBuffer + 1000}));
  EXPECT_EQ(ReadBack(io_, &mp_), expected);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
}

TEST_F(FileType, AFailedWriteBackStartIsReportedAndTheFlushStillWritesEverything) {
  struct Case {
    int error;
    bool reported;  // a diagnostic; else only traced (not offered here)
  };
  const Case cases[] = {{EIO, true}, {ENOSPC, true}, {EINVAL, false}, {EOPNOTSUPP, false}};
  pvr::SetWriteBackForTest(RecordWriteBackDoubleForTest);
  for (const Case& c : cases) {
    gWriteBack.Reset(c.error);
    const std::string path = stg_ + "/fail" + std::to_string(c.error) + ".bfs";
    ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 1), 0);
    const size_t before = Console().size();
    std::string expected;
    for (int i = 0; i < 6; ++i) {
      std::string p(200000, static_cast<char>('a' + i));
      int written = -1;
      ASSERT_EQ(Write(p, &written), 0) << c.error;
      EXPECT_EQ(written, 200000) << c.error;
      expected += p;
    }
    // Asked once: the volume's data then wait for its flush, which reports
    // the failure.
    ASSERT_TRUE(gWriteBack.AwaitStarts(1)) << c.error;
    EXPECT_EQ(io_->Flush(&mp_), 0) << c.error;
    EXPECT_EQ(gWriteBack.Ranges().size(), 1u) << c.error;
    const std::string said = Console().substr(before);
    EXPECT_EQ(said.find("could not be started") != std::string::npos, c.reported) << c.error << said;
    EXPECT_EQ(ReadBack(io_, &mp_), expected) << c.error;
    ASSERT_EQ(io_->Dismount(&mp_), 0);
    EXPECT_EQ(Contents(path), expected) << c.error;
  }
  // The next volume starts its write-back again (a write shorter than a
  // transfer buffer starts what gathered at once).
  gWriteBack.Reset(0);
  ASSERT_EQ(Open(stg_ + "/again.bfs", 1, MPUSE_BITFILE, 1), 0);
  int written = 0;
  ASSERT_EQ(Write(std::string(200000, 'z'), &written), 0);
  EXPECT_TRUE(gWriteBack.AwaitStarts(1));
}

TEST_F(FileType, ATransfersLastWriteSyncsTheVolumeAheadAndTheFlushSyncsOnlyWhatCameAfter) {
  struct Case {
    const char* name;
    std::vector<size_t> before;  // written, then the sync ahead awaited when one is due
    std::vector<size_t> after;   // written after it
    int failFirst;               // errno of the first sync
    int syncsAhead;              // syncs before the flush
    int syncs;                   // syncs in all once the flush returned
    int flush;                   // the flush's result
  };
  const Case cases[] = {
      {"ends in a short write", {262144, 262144, 1000}, {}, 0, 1, 1, 0},
      {"whole chunks only", {262144, 262144}, {}, 0, 0, 1, 0},
      {"a write after the sync ahead", {262144, 5000}, {262144}, 0, 1, 2, 0},
      {"a short write after the sync ahead", {3000}, {4000}, 0, 2, 2, 0},
      {"the sync ahead fails", {262144, 1000}, {}, EIO, 1, 1, 30},
  };
  cls_.maxCapacity = Cap(16u << 20);
  pvr::SetVolumeSyncForTest(RecordSyncDoubleForTest);
  int n = 0;
  for (const Case& c : cases) {
    gSync.Reset(c.failFirst, false);
    const std::string path = stg_ + "/ahead" + std::to_string(n++) + ".bfs";
    ASSERT_EQ(Open(path, 1, MPUSE_BITFILE, 1), 0) << c.name;
    std::string expected;
    auto write = [&](const std::vector<size_t>& sizes) {
      for (size_t size : sizes) {
        std::string p(size, static_cast<char>('a' + expected.size() % 23));
        int written = -1;
        ASSERT_EQ(Write(p, &written), 0) << c.name;
        expected += p;
      }
    };
    write(c.before);
    if (c.syncsAhead > 0) {
      ASSERT_TRUE(gSync.AwaitCalls(1)) << c.name;
    }
    write(c.after);
    if (c.syncsAhead > 1) {
      ASSERT_TRUE(gSync.AwaitCalls(c.syncsAhead)) << c.name;
    }
    const size_t said = Console().size();
    EXPECT_EQ(io_->Flush(&mp_), c.flush) << c.name;
    EXPECT_EQ(gSync.Calls(), c.syncs) << c.name;
    EXPECT_EQ(gSync.Finished(), c.syncs) << c.name;
    EXPECT_EQ(Console().find("ahead of its flush", said) != std::string::npos, c.flush != 0) << c.name;
    EXPECT_EQ(ReadBack(io_, &mp_), expected) << c.name;
    ASSERT_EQ(io_->Dismount(&mp_), 0) << c.name;
    EXPECT_EQ(Contents(path), expected) << c.name;
  }
}

TEST_F(FileType, TheFlushReturnsOnlyAfterTheSyncAheadItReliesOnHasEnded) {
  pvr::SetVolumeSyncForTest(RecordSyncDoubleForTest);
  gSync.Reset(0, true);
  ASSERT_EQ(Open(stg_ + "/held.bfs", 1, MPUSE_BITFILE, 1), 0);
  int written = 0;
  ASSERT_EQ(Write(std::string(70000, 'h'), &written), 0);
  ASSERT_TRUE(gSync.AwaitCalls(1));  // the sync ahead, held
  int flush = -1, finishedAtReturn = -1;
  std::thread flusher([&] {
    flush = io_->Flush(&mp_);
    finishedAtReturn = gSync.Finished();
  });
  gSync.Release();
  flusher.join();
  EXPECT_EQ(flush, 0);
  EXPECT_EQ(finishedAtReturn, 1);  // the held sync had ended, and it was the only one
  EXPECT_EQ(gSync.Calls(), 1);
}

TEST_F(FileType, RejectAndGetVolInfo) {
  EXPECT_EQ(WithCallerLocks(gen_->RejectVolume, "VOLR"), 0);
  EXPECT_TRUE(Issued(8449));
  ASSERT_EQ(Open(stg_ + "/info.bfs", 1, MPUSE_BITFILE, 1), 0);
  HiLo64 max{};
  EXPECT_EQ(FileGetVolInfo(17, &mp_, &max), 0);
  EXPECT_EQ(volfile::U64(max), 4194304u);
  int fd = 0;
  EXPECT_EQ(FileGetVolInfo(13, &mp_, &fd), 0);
  EXPECT_GE(fd, 3);
  EXPECT_EQ(FileGetVolInfo(12, &mp_, &fd), 30);
  EXPECT_EQ(FileGetVolInfo(13, nullptr, &fd), 30);
}

}  // namespace
