// The 661X library manager daemon client against a daemon of the tests on a
// socket in a temporary directory: the request header of opens (partitions
// included), closes and library requests, the records exchanged, and every
// way an exchange can fail (no daemon, a refusal, a record failed by the
// daemon, a daemon that closes after the header, an unknown request code, a
// name that does not fit).
#include "san/hmzatl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_hmz_daemon.h"
#include "tests/support/process.h"

namespace {

int32_t Word(const std::vector<uint8_t>& record, int at) {
  int32_t v;
  std::memcpy(&v, record.data() + at, 4);
  return v;
}
int32_t Word(const uint8_t* record, int at) {
  int32_t v;
  std::memcpy(&v, record + at, 4);
  return v;
}

// With the daemon gone or closing: a request fails with EIO and return
// code 43 in its record, and an open fails with EIO.
void ExpectRequestAndOpenFail(uint8_t* record) {
  errno = 0;
  EXPECT_EQ(ioctl_hmzatl(3, 0x00506D34u, record), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(Word(record, 28), 43);
  errno = 0;
  EXPECT_EQ(open_hmzatl("lib1"), -1);
  EXPECT_EQ(errno, 5);
}

class HmzClient : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("s");
    HmzSetSocketPathForTest(path_.c_str());
    daemon_ = std::make_unique<zoztest::FakeHmzDaemon>(path_);
    ASSERT_TRUE(daemon_->ok()) << path_;
  }
  void TearDown() override {
    daemon_.reset();
    HmzSetSocketPathForTest(nullptr);
  }
  zoztest::TempDir dir_;
  std::string path_;
  std::unique_ptr<zoztest::FakeHmzDaemon> daemon_;
};

TEST_F(HmzClient, OpensLibrariesAndPartitionsAndClosesThem) {
  daemon_->Descriptor("lib1", 7);
  daemon_->Descriptor("lib1/qvr2", 9);
  EXPECT_EQ(open_hmzatl("lib1"), 7);
  EXPECT_EQ(open_hmzatl("lib1/qvr2"), 9);
  EXPECT_EQ(close_hmzatl(9), 0);
  errno = 0;
  EXPECT_EQ(open_hmzatl("other"), -1);  // the daemon answers -1
  EXPECT_EQ(errno, 19);

  std::vector<zoztest::FakeHmzDaemon::Seen> seen = daemon_->Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, 0x20);
  EXPECT_EQ(seen[0].name, "lib1");
  EXPECT_EQ(seen[1].type, 0x32);
  EXPECT_EQ(seen[1].name, "lib1");
  EXPECT_EQ(seen[1].word, 2);
  EXPECT_EQ(seen[2].type, 0x26);
  EXPECT_EQ(seen[2].word, 9);
  EXPECT_EQ(seen[2].name, "");
  for (const auto& s : seen) EXPECT_EQ(s.pid, static_cast<int32_t>(getpid()));

  daemon_->Status(16);
  errno = 0;
  EXPECT_EQ(close_hmzatl(7), -1);
  EXPECT_EQ(errno, 16);
}

TEST_F(HmzClient, RequestsCarryTheRecordAndItsReturnCode) {
  struct Case {
    uint32_t code;
    uint8_t type;
    int length;
    int returnCodeAt;
  } const cases[] = {{0x004C6D31u, 0x01, 76, 28}, {0x00586D38u, 0x21, 88, 16}, {0x045C6D37u, 0x18, 1116, 40},
                     {0x006A6D47u, 0x34, 106, -1}, {0xB4006D48u, 0x35, 0xB400, -1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> record(static_cast<size_t>(c.length), 0xA5);
    ASSERT_EQ(ioctl_hmzatl(3, c.code, record.data()), 0) << std::hex << c.code;
    std::vector<zoztest::FakeHmzDaemon::Seen> seen = daemon_->Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().type, c.type);
    EXPECT_EQ(seen.back().word, 3);
    ASSERT_EQ(seen.back().record.size(), static_cast<size_t>(c.length));
    // The return-code field was cleared before the record was sent.
    if (c.returnCodeAt >= 0) {
      EXPECT_EQ(Word(seen.back().record, c.returnCodeAt), 0);
    }
    EXPECT_EQ(seen.back().record[static_cast<size_t>(c.length) - 1], 0xA5);
  }

  // A record the daemon failed keeps the daemon's code.
  daemon_->ReturnCode(77);
  uint8_t mount[76] = {};
  errno = 0;
  EXPECT_EQ(ioctl_hmzatl(3, 0x004C6D31u, mount), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(Word(mount, 28), 77);
  // Without a return-code field the daemon's code is not seen.
  std::vector<uint8_t> plain(106, 0);
  EXPECT_EQ(ioctl_hmzatl(3, 0x006A6D47u, plain.data()), 0);

  // A refusal: the status becomes the error number, 38 the return code.
  daemon_->Status(22);
  const size_t before = daemon_->Requests().size();
  errno = 0;
  EXPECT_EQ(ioctl_hmzatl(3, 0x004C6D31u, mount), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(Word(mount, 28), 38);
  std::vector<zoztest::FakeHmzDaemon::Seen> seen = daemon_->Requests();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_TRUE(seen.back().record.empty());  // no record after a refusal
}

TEST_F(HmzClient, BrokenExchangesAndBadArgumentsFailWithoutSuccess) {
  uint8_t record[80] = {};
  // An unknown code: nothing is sent.
  errno = 0;
  EXPECT_EQ(ioctl_hmzatl(3, 0x00446D34u, record), -1);
  EXPECT_EQ(errno, 14);
  // A name that does not fit the header: nothing is sent.
  errno = 0;
  EXPECT_EQ(open_hmzatl(std::string(35, 'L').c_str()), -1);
  EXPECT_EQ(errno, 5);
  daemon_->Descriptor(std::string(34, 'L'), 4);
  EXPECT_EQ(open_hmzatl(std::string(34, 'L').c_str()), 4);
  EXPECT_EQ(daemon_->Requests().size(), 1u);

  // The daemon closes after the header.
  daemon_->CloseAfterHeader(true);
  ExpectRequestAndOpenFail(record);
  errno = 0;
  EXPECT_EQ(close_hmzatl(4), -1);
  EXPECT_EQ(errno, 5);

  // No daemon at all.
  daemon_.reset();
  ASSERT_NE(access(path_.c_str(), F_OK), 0);
  std::memset(record, 0, sizeof record);
  ExpectRequestAndOpenFail(record);
}

}  // namespace
