// The platform device seam: a registered name receives all six calls with
// the caller's bytes on a descriptor reserved for it; other names go to the
// system.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "device/ps_dev.h"
#include "tests/device/device_test_support.h"

namespace {

// Checks the seam by registering a handler that notes its calls here and returns recognisable
// results, then calling the psDev functions as a driver would. The handler reaches this record
// through its context pointer, so the record must outlive every descriptor opened on the name.
// Names without a handler are tried on a missing device and a real file, and the last test mixes
// reserved and real descriptors to show that their numbers stay distinct.
struct Recorder {
  std::vector<std::string> calls;
  std::string written;
  int openFlags = 0;
};

// Builds the handler from lambdas without captures, which convert to function pointers; all state
// travels through the context argument.
PsDevHandler HandlerFor(Recorder* r) {
  PsDevHandler h{};
  h.context = r;
  // Returning 0 only accepts the open. The descriptor the caller gets is chosen by the seam, which
  // is why the test sees 3 or more.
  h.open = [](void* c, const char* name, int flags, int) {
    static_cast<Recorder*>(c)->calls.push_back(std::string("open ") + name);
    static_cast<Recorder*>(c)->openFlags = flags;
    return 0;
  };
  h.close = [](void* c, int) {
    static_cast<Recorder*>(c)->calls.push_back("close");
    return 0;
  };
  // Gives at most five bytes and no terminator: a request for 16 returns 5, and the caller's
  // zeroed buffer ends the string.
  h.read = [](void* c, int, void* buffer, size_t count) -> ssize_t {
    static_cast<Recorder*>(c)->calls.push_back("read " + std::to_string(count));
    std::memcpy(buffer, "sense", std::min<size_t>(count, 5));
    return static_cast<ssize_t>(std::min<size_t>(count, 5));
  };
  // Appends by length, so control or zero bytes in the data are kept.
  h.write = [](void* c, int, const void* buffer, size_t count) -> ssize_t {
    static_cast<Recorder*>(c)->calls.push_back("write");
    static_cast<Recorder*>(c)->written.append(static_cast<const char*>(buffer), count);
    return static_cast<ssize_t>(count);
  };
  h.ioctl = [](void* c, int, unsigned long request, void* argument) {
    static_cast<Recorder*>(c)->calls.push_back("ioctl " + std::to_string(request));
    *static_cast<int*>(argument) = 42;
    return 0;
  };
  // Doubling the offset marks the answer as the handler's: 21 comes back as 42, which no plain
  // seek would give.
  h.lseek = [](void* c, int, off_t offset, int whence) -> off_t {
    static_cast<Recorder*>(c)->calls.push_back("lseek " + std::to_string(whence));
    return offset * 2;
  };
  return h;
}

TEST(DeviceSeam, RegisteredNameReceivesEveryCall) {
  Recorder r;
  PsDevHandler h = HandlerFor(&r);
  ASSERT_EQ(psDevSetHandlerForTest("/dev/zoz-tape0", &h), 0);
  int fd = psDevOpen("/dev/zoz-tape0", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(r.openFlags, O_RDWR | O_NONBLOCK);
  // Seven bytes: two control bytes and the five letters of the label.
  EXPECT_EQ(psDevWrite(fd, "\x01\x02label", 7), 7);
  char buffer[16] = {};
  EXPECT_EQ(psDevRead(fd, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "sense");
  int argument = 0;
  EXPECT_EQ(psDevIoctl(fd, 0x1234, &argument), 0);
  EXPECT_EQ(argument, 42);
  EXPECT_EQ(psDevLseek(fd, 21, SEEK_CUR), 42);
  EXPECT_EQ(psDevClose(fd), 0);
  EXPECT_EQ(r.written, std::string("\x01\x02label", 7));
  // The request 0x1234 appears as decimal 4660, and SEEK_CUR as 1.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"open /dev/zoz-tape0", "write", "read 16", "ioctl 4660",
                                               "lseek 1", "close"}));
  // After the close the descriptor is the system's again.
  EXPECT_EQ(psDevWrite(fd, "x", 1), -1);
  // A null handler removes the registration, so the name is not simulated for later tests.
  EXPECT_EQ(psDevSetHandlerForTest("/dev/zoz-tape0", nullptr), 0);
  EXPECT_EQ(psDevSetHandlerForTest("", &h), -1);
}

TEST(DeviceSeam, OtherNamesGoToTheSystem) {
  // Cleared first, so that ENOENT can only come from the open below.
  errno = 0;
  EXPECT_EQ(psDevOpen("/dev/zoz-no-such-device", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  zoztest::TempDir dir;
  dir.write("f", "hello");
  int fd = psDevOpen(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  EXPECT_EQ(psDevRead(fd, buffer, sizeof buffer), 5);
  // The file's own offset comes back, not the doubled one of the recording handler.
  EXPECT_EQ(psDevLseek(fd, 1, SEEK_SET), 1);
  EXPECT_EQ(psDevClose(fd), 0);
}

TEST(DeviceSeam, ReservedDescriptorsNeverCollide) {
  Recorder r;
  PsDevHandler h = HandlerFor(&r);
  ASSERT_EQ(psDevSetHandlerForTest("/dev/zoz-a", &h), 0);
  ASSERT_EQ(psDevSetHandlerForTest("/dev/zoz-b", &h), 0);
  // Holds the descriptors open at the moment; a failed insert means a number was handed out twice.
  std::set<int> seen;
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int a = psDevOpen("/dev/zoz-a", O_RDWR);
    int b = psDevOpen("/dev/zoz-b", O_RDWR);
    // A real open between the reserved ones: the system must not give out a number the seam still
    // holds.
    int real = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : {a, b, real}) {
      EXPECT_GE(fd, 3);
      EXPECT_TRUE(seen.insert(fd).second) << fd;
    }
    fds.push_back(a);
    fds.push_back(b);
    ::close(real);
    // The real descriptor is closed, so the system may reuse its number in the next round; a and b
    // stay open and stay in the set.
    seen.erase(real);
  }
  for (int fd : fds) EXPECT_EQ(psDevClose(fd), 0);
  // A handler refusing the open gives its errno and keeps no descriptor.
  PsDevHandler refusing = h;
  refusing.open = [](void*, const char*, int, int) {
    errno = EACCES;
    return -1;
  };
  // Registering the same name again replaces its handler, so this open meets the refusal.
  ASSERT_EQ(psDevSetHandlerForTest("/dev/zoz-a", &refusing), 0);
  errno = 0;
  EXPECT_EQ(psDevOpen("/dev/zoz-a", O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
  psDevSetHandlerForTest("/dev/zoz-a", nullptr);
  psDevSetHandlerForTest("/dev/zoz-b", nullptr);
}

}  // namespace
