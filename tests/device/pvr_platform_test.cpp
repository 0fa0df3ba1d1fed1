// The platform answers and device calls of the device layer: device and
// library types offered, names and paths, and a device file's open, read,
// write and driver requests through the platform device seam (a test's
// handler stands for a device the machine lacks or a failure).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "device/pvr_platform.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "tests/support/process.h"

namespace {

// Runs the platform calls of the device layer against a simulated device registered under one
// fixed path, or against real files in a temporary folder. SetUp brings up the process-wide state
// that the calls rely on and empties the record of closed descriptors; TearDown withdraws the
// simulated device. A test registers its handlers, opens the device, issues reads, writes or
// driver requests on the descriptor and closes it. The handlers capture nothing, so a test steers
// them through static variables that it changes between calls.
class PvrPlatform : public testing::Test {
 protected:
  void SetUp() override {
    PkShmInit();
    // SetUp runs before each test of the process, while the anchors outlive a test. A null anchor
    // means that part is not up yet, so the checks keep later tests from initialising it twice.
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    if (pkGetAnchor(ANCHOR_MEDIA) == nullptr) {
      ASSERT_EQ(MmsInitPart1(1), 0);
    }
    // The list is static and keeps its content from test to test; a descriptor left by an earlier
    // one would break the check that failed opens close nothing.
    Closed().clear();
  }
  // googletest runs this even when an ASSERT ended the test early, so the handler never stays
  // registered for the next test.
  void TearDown() override { psDevSetHandlerForTest(kDevice, nullptr); }

  static constexpr const char* kDevice = "/dev/zoz-rmt0";

  static std::vector<int>& Closed() {
    static std::vector<int> closed;
    return closed;
  }
  // A simulated device `kDevice` whose open fails with `error` (0: opens)
  // and whose close only records; `extra` gives it further calls.
  static void FakeOpen(int error, PsDevHandler extra = {}) {
    // Static because the open handler captures nothing. The handler reads it at the time of the
    // call, so the latest FakeOpen decides how the next open ends.
    static int sError;
    sError = error;
    // Starts from the caller's handlers and then replaces open and close, so whatever `extra`
    // holds for those two is lost.
    PsDevHandler h = extra;
    h.open = [](void*, const char*, int, int) -> int {
      if (sError != 0) {
        errno = sError;
        return -1;
      }
      // 0 reports success and is not the descriptor: the tests see a value above 2 after a
      // successful open.
      return 0;
    };
    h.close = [](void*, int fd) -> int {
      Closed().push_back(fd);
      return 0;
    };
    // An ASSERT needs a void function and leaves this function alone; the caller goes on after a
    // failure here.
    ASSERT_EQ(psDevSetHandlerForTest(kDevice, &h), 0);
  }
  // The simulated device opened: its descriptor.
  static int OpenFake(PsDevHandler extra) {
    FakeOpen(0, extra);
    // Stays -1 if the open delivers nothing. This function returns a value and so cannot ASSERT;
    // its callers check for a descriptor above 2 instead.
    int value = -1;
    EXPECT_EQ(PvrOpenDevice(kDevice, 1, 0, &value), 0);
    return value;
  }
};

TEST_F(PvrPlatform, DeviceAndLibraryTypesOfThisPlatform) {
  for (int type : {0, 6, 9, 19, 8, 25, 20, 21, 22, 23, 12, 2}) EXPECT_EQ(PvrPlatformSupportsDevClass(type), 1) << type;
  for (int type : {3, 16, 7, 4, 10, 11, 15, 13, 14, 17, 99}) EXPECT_EQ(PvrPlatformSupportsDevClass(type), 0) << type;
  // Indexed by library type: 0, 1, 2, 7 and 8 are offered, 3 to 6 are not. A number beyond the
  // table, such as 100, gets 0 as well.
  const int offered[] = {1, 1, 1, 0, 0, 0, 0, 1, 1};
  for (int type = 0; type < 9; ++type) EXPECT_EQ(PvrPlatformSupportsLibType(type), offered[type]) << type;
  EXPECT_EQ(PvrPlatformSupportsLibType(100), 0);
  EXPECT_EQ(pvrNewDevicesEnabled(), 1);
  EXPECT_EQ(PvrShowDriveOnClassQuery(), 0);
  EXPECT_EQ(PvrShowTwoSidedOnClassQuery(), 0);
  EXPECT_EQ(MmsShowCategoriesOnLibQuery(), 1);
  EXPECT_EQ(MmsShowMediaTypeOnLibQuery(), 0);
  EXPECT_EQ(PvrIgnoreFileCase(), 0);
  // Set directly before the call, because the function hands back the current errno and a library
  // call in between could change it.
  errno = EBUSY;
  EXPECT_EQ(PvrReturnErrorCode(), EBUSY);
}

TEST_F(PvrPlatform, NamesAndPaths) {
  EXPECT_EQ(PvrIsAbsolutePath("/a"), 1);
  EXPECT_EQ(PvrIsAbsolutePath("a/b"), 0);
  EXPECT_EQ(PvrIsSimpleFileName("vol0001"), 1);
  EXPECT_EQ(PvrIsSimpleFileName("dir/vol"), 0);

  zoztest::TempDir dir;
  // A plain file exists but is no directory, so existence alone must not be enough for a valid
  // directory name.
  dir.write("plain", "x");
  EXPECT_EQ(PvrIsValidDirName("/"), 1);
  EXPECT_EQ(PvrIsValidDirName(dir.path().c_str()), 1);
  EXPECT_EQ(PvrIsValidDirName(dir.file("plain").c_str()), 0);
  EXPECT_EQ(PvrIsValidDirName(dir.file("missing").c_str()), 0);
  EXPECT_EQ(PvrIsValidDirName(""), 0);

  struct BuildCase {
    const char* directory;
    const char* name;
    // Size of the buffer with the terminator. "/dir" and "f" give "/dir/f", 6 characters, so 7
    // bytes are enough and 6 are refused. "/dir/" and "f" give the same text but need 8: a
    // separator is counted even when the directory already ends in one.
    size_t length;
    const char* expected;  // null: refused
  };
  for (const BuildCase& c : std::vector<BuildCase>{{"/dir/", "f", 64, "/dir/f"},
                                                  {"", "f", 64, "/f"},
                                                  {"/dir", "f", 6, nullptr},
                                                  {"/dir", "f", 7, "/dir/f"},
                                                  {"/dir/", "f", 7, nullptr},
                                                  {"/dir/", "f", 8, "/dir/f"}}) {
    char buffer[64];
    // A known fill shows that a refused build leaves the start of the buffer untouched.
    std::memset(buffer, 'z', sizeof buffer);
    int rc = PvrBuildPath(c.directory, c.name, buffer, c.length);
    if (c.expected == nullptr) {
      EXPECT_EQ(rc, 0) << c.directory;
      EXPECT_EQ(buffer[0], 'z');
    } else {
      EXPECT_EQ(rc, 1) << c.directory;
      EXPECT_STREQ(buffer, c.expected);
    }
  }

  // Expansion under a current directory of the test's own.
  char saved[4097];
  // Relative paths are expanded from the current directory, which belongs to the whole process; it
  // is saved here and set back at the end of the test.
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(mkdir(dir.file("x").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("x/y").c_str(), 0700), 0);
  ASSERT_EQ(chdir(dir.file("x/y").c_str()), 0);
  char cwd[4097];
  // Asked from the system instead of built from the folder's name, since a symbolic link in that
  // name would make the two texts differ.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Forty components from "/c0" to "/c39" make 10 * 3 + 30 * 4 = 150 characters. The 4097-byte
  // buffer has ample room, so the refusal comes from the number of components and not from the
  // length.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "/c" + std::to_string(i);
  struct ExpandCase {
    std::string path;
    std::string expected;  // empty: refused
  };
  for (const ExpandCase& c : std::vector<ExpandCase>{{"a/./b/../c", std::string(cwd) + "/a/c"},
                                                    {"/..", "/"},
                                                    {"///", "/"},
                                                    {"/a//b/", "/a/b"},
                                                    {forty, ""}}) {
    char buffer[4097];
    int rc = PvrExpandPath(c.path.c_str(), buffer, sizeof buffer);
    if (c.expected.empty()) {
      EXPECT_EQ(rc, 0) << c.path;
    } else {
      EXPECT_EQ(rc, 1) << c.path;
      EXPECT_EQ(std::string(buffer), c.expected) << c.path;
    }
  }
  // "/a/b/c" takes 6 characters and the terminator, exactly 7 bytes; one more character is
  // refused.
  char tight[7];
  EXPECT_EQ(PvrExpandPath("/a/b/c", tight, sizeof tight), 1);
  EXPECT_EQ(PvrExpandPath("/a/b/cd", tight, sizeof tight), 0);
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(PvrPlatform, OpenMapsSystemErrorsToResults) {
  struct OpenCase {
    int error;
    int expected;
  };
  for (const OpenCase& c : std::vector<OpenCase>{{ENOENT, 30}, {ENXIO, 60}, {EACCES, 188}, {EIO, 30}}) {
    FakeOpen(c.error);
    // One output serves both outcomes: the errno after a failed open, the descriptor after a
    // successful one. ENOENT and EIO share result 30, so this value alone tells them apart.
    int value = 0;
    EXPECT_EQ(PvrOpenDevice(kDevice, 1, 0, &value), c.expected) << c.error;
    EXPECT_EQ(value, c.error);
  }
  EXPECT_TRUE(Closed().empty());
  FakeOpen(0);
  int value = 0;
  EXPECT_EQ(PvrOpenDevice(kDevice, 1, 1, &value), 0);
  EXPECT_GT(value, 2);  // the seam never hands a device a standard descriptor
  EXPECT_EQ(PvrCloseDevice(value), 0);
  EXPECT_EQ(Closed(), std::vector<int>({value}));
}

TEST_F(PvrPlatform, OpenOfRealFiles) {
  zoztest::TempDir dir;
  dir.write("dev", "data");
  int value = -5;
  ASSERT_EQ(PvrOpenDevice(dir.file("dev").c_str(), 0, 0, &value), 0);
  EXPECT_GT(value, 2);
  EXPECT_EQ(PvrCloseDevice(value), 0);
  EXPECT_EQ(PvrOpenDevice(dir.file("missing").c_str(), 0, 0, &value), 30);
  EXPECT_EQ(value, ENOENT);
  // The superuser passes permission checks, so mode 0 would not stop the open and the check is
  // left out for it.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.file("dev").c_str(), 0), 0);
    EXPECT_EQ(PvrOpenDevice(dir.file("dev").c_str(), 1, 0, &value), 188);
    EXPECT_EQ(value, EACCES);
  }
}

// A real open that takes the place of a closed standard descriptor is
// closed again and refused (a simulated device never gets one).
TEST_F(PvrPlatform, AChildWithStandardInputClosedIsRefused) {
  zoztest::TempDir dir;
  dir.write("dev", "data");
  const std::string device = dir.file("dev");
  {
    // Runs in a child because closing descriptor 0 would otherwise take standard input from the
    // test process itself. open() returns the lowest free number, so the device file gets 0.
    zoztest::StepResult r = zoztest::RunStepInChild([&] {
      close(0);
      int value = 0;
      int rc = PvrOpenDevice(device.c_str(), 0, 0, &value);
      // fcntl gives -1 for a descriptor that is not open, which proves that the refused 0 was
      // closed again.
      std::printf("rc=%d value=%d fd0=%d\n", rc, value, fcntl(0, F_GETFD));
      std::fflush(stdout);
      return rc;
    });
    ASSERT_TRUE(r.reached) << r.output;
    EXPECT_EQ(r.status, 30) << r.output;
    EXPECT_NE(r.output.find("rc=30 value=-1 fd0=-1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("attempted to assign STDIN's file handle"), std::string::npos) << r.output;
  }
}

TEST_F(PvrPlatform, AChildWithStandardErrorClosedIsRefused) {
  zoztest::TempDir dir;
  dir.write("dev", "data");
  const std::string device = dir.file("dev");
  {
    // Standard input held, standard error closed: the open takes 2.
    zoztest::StepResult r = zoztest::RunStepInChild([&] {
      // Descriptors 0 and 1 are still open, so 2 is the lowest free number.
      close(2);
      int value = 0;
      int rc = PvrOpenDevice(device.c_str(), 0, 0, &value);
      std::printf("rc=%d value=%d fd2=%d\n", rc, value, fcntl(2, F_GETFD));
      std::fflush(stdout);
      return rc;
    });
    ASSERT_TRUE(r.reached) << r.output;
    EXPECT_EQ(r.status, 30) << r.output;
    EXPECT_NE(r.output.find("rc=30 value=-1 fd2=-1"), std::string::npos) << r.output;
  }
}

TEST_F(PvrPlatform, ReadAndWriteOfOneBlock) {
  static ssize_t sResult;
  static int sError;
  PsDevHandler calls{};
  calls.read = [](void*, int, void*, size_t) -> ssize_t {
    // Set on each call, also to 0, so that no errno from an earlier step survives into the result.
    errno = sError;
    return sResult;
  };
  calls.write = [](void*, int, const void*, size_t) -> ssize_t {
    errno = sError;
    return sResult;
  };
  MmsDriveDesc drive{};
  drive.fd = OpenFake(calls);
  ASSERT_GT(drive.fd, 2);
  std::vector<char> block(262144);
  size_t done = 99;

  // A write that takes 0 bytes counts as a full medium: the handler leaves errno at 0, so the
  // ENOSPC found in errno and in the drive comes from PvrDevWrite.
  sResult = 0;
  sError = 0;
  EXPECT_EQ(PvrDevWrite(&drive, block.data(), block.size(), &done), 30);
  EXPECT_EQ(drive.lastErrno, ENOSPC);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(done, 0u);

  // Cleared because the write left ENOSPC here. For a read, 0 bytes is a success with nothing
  // delivered and sets no error.
  drive.lastErrno = 0;
  EXPECT_EQ(PvrDevRead(&drive, block.data(), block.size(), &done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(drive.lastErrno, 0);

  sResult = -1;
  sError = EIO;
  EXPECT_EQ(PvrDevRead(&drive, block.data(), block.size(), &done), 30);
  EXPECT_EQ(drive.lastErrno, EIO);
  EXPECT_EQ(PvrDevWrite(&drive, block.data(), block.size(), &done), 30);
  EXPECT_EQ(done, 0u);

  // A block shorter than the buffer is a good read: 32768 of 262144 bytes give result 0, and
  // `done` carries the real length.
  sResult = 32768;
  sError = 0;
  EXPECT_EQ(PvrDevRead(&drive, block.data(), block.size(), &done), 0);
  EXPECT_EQ(done, 32768u);
  EXPECT_EQ(PvrDevWrite(&drive, block.data(), 32768, &done), 0);
  EXPECT_EQ(done, 32768u);
  EXPECT_EQ(PvrCloseDevice(drive.fd), 0);
}

TEST_F(PvrPlatform, DriverRequests) {
  static int sResult;
  static unsigned long sRequest;
  PsDevHandler calls{};
  calls.ioctl = [](void*, int, unsigned long request, void*) -> int {
    sRequest = request;
    return sResult;
  };
  const int fd = OpenFake(calls);
  ASSERT_GT(fd, 2);
  int record = 0;
  sResult = 0;
  EXPECT_EQ(PvrTapeIoctl(fd, 0x1234, &record, sizeof record), 0);
  EXPECT_EQ(sRequest, 0x1234u);
  sResult = -1;
  EXPECT_EQ(PvrTapeIoctl(fd, 0x1234, &record, sizeof record), 30);
  EXPECT_EQ(PvrAutoIoctl(fd, 0x99, &record), 30);
  EXPECT_EQ(sRequest, 0x99u);
  sResult = 3;  // only -1 is a failure
  EXPECT_EQ(PvrAutoIoctl(fd, 0x99, &record), 0);
  EXPECT_EQ(PvrCloseDevice(fd), 0);

  zoztest::TempDir dir;
  // The commit works on a stream that is still open, so it must come before fclose, after which
  // the pointer may not be used.
  FILE* stream = std::fopen(dir.file("f").c_str(), "w");
  ASSERT_NE(stream, nullptr);
  std::fputs("data", stream);
  EXPECT_EQ(PvrCommitFileData(stream), 0);
  std::fclose(stream);
  EXPECT_EQ(dir.read("f"), "data");
}

}  // namespace
