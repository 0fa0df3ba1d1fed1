// The external library manager process, started for real from the tests'
// manager program: the ready line with the list of descriptors closed in
// the child, the descriptors the program finds open, its argument, a
// program that exits silently or cannot be run, the paths refused before
// any process is made, and the reaping. The 661X control point against the
// tests' library manager daemon: open, request, close, and the failures.
#include "device/ps_ext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "kernel/tr.h"
#include "san/hmzatl.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/support/ext_manager.h"
#include "tests/support/fake_hmz_daemon.h"
#include "tests/support/process.h"

namespace {

class ExtProcess : public opttest::OptionFixture {
 protected:
  void SetUp() override {
    opttest::OptionFixture::SetUp();
    if (HasFatalFailure()) return;
    PkThreadInit(nullptr);
    program_ = dir_.file("extmgr");
    std::filesystem::copy_file(zoztest::ExtManagerProgramPath(), program_);
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
    setenv("ZOZ_EXTMGR_SCRIPT", dir_.file("script").c_str(), 1);
    setenv("ZOZ_EXTMGR_LOG", dir_.file("log").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZOZ_EXTMGR_SCRIPT");
    unsetenv("ZOZ_EXTMGR_LOG");
    opttest::OptionFixture::TearDown();
  }
  void Script(const std::string& text) {
    dir_.write("script", text);
    std::filesystem::remove(dir_.file("script.pos"));
  }
  // One request line and the answer line, read up to its newline.
  std::string Exchange(int readFd, int writeFd, const std::string& request) {
    std::string line = request + "\n";
    EXPECT_EQ(psExtWritePipe(writeFd, line.c_str(), static_cast<int>(line.size())), static_cast<int>(line.size()));
    std::string answer;
    char c;
    while (psExtReadPipe(readFd, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }
  // A start that fails leaves nothing: no ready flag, descriptors or child.
  void ExpectRefused(const char* path, int rc) {
    int ready = 3, readFd = 3, writeFd = 3, pid = 3;
    EXPECT_EQ(psExtLibProcessInitialize(path, &ready, &readFd, &writeFd, &pid), rc) << (path ? path : "null");
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(readFd, -1);
    EXPECT_EQ(writeFd, -1);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  void End(int readFd, int writeFd, int pid) {
    psExtSendTerminate();
    EXPECT_EQ(psExtCloseFD(writeFd), 0);
    EXPECT_EQ(psExtCloseFD(readFd), 0);
    psExtTerminate(pid);
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped already
    EXPECT_EQ(errno, ECHILD);
  }

  zoztest::TempDir dir_;
  std::string program_;
};

TEST_F(ExtProcess, ReadyLineListsTheDescriptorsClosedAndNoneAbove2StaysOpen) {
  Script("@fds\n");
  // Descriptor 9 and 20 open in the server: 9 is listed in the ready line
  // (3 to 15), neither is open in the program.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 9), 9);
  ASSERT_EQ(dup2(fd, 20), 20);
  close(fd);
  ASSERT_EQ(TrInitMem(), TR_RC_OK);
  ASSERT_EQ(TrInitThrd(), TR_RC_OK);
  ASSERT_EQ(TrEnable(nullptr, "MMSLIB"), TR_RC_OK);
  const std::string trace = dir_.file("trace");
  ASSERT_EQ(TrBegin(nullptr, trace.c_str(), 0, 0), TR_RC_OK);
  int ready = -5, readFd = -1, writeFd = -1, pid = 0;
  ASSERT_EQ(psExtLibProcessInitialize(program_.c_str(), &ready, &readFd, &writeFd, &pid), 0);
  TrEnd(nullptr);
  TrDisable(nullptr, "MMSLIB");
  close(9);
  close(20);
  EXPECT_EQ(ready, 1);
  EXPECT_GT(pid, 0);
  EXPECT_GT(readFd, 2);
  EXPECT_GT(writeFd, 2);
  const std::string traced = dbtest::ReadFile(trace);
  const size_t at = traced.find("Synchronize message successful. READY!!!");
  ASSERT_NE(at, std::string::npos) << traced;
  const std::string list = traced.substr(at + 40, traced.find('\n', at) - at - 40);
  EXPECT_NE(list.find("9/"), std::string::npos) << list;
  EXPECT_EQ(list.find("20/"), std::string::npos) << list;
  EXPECT_EQ(Exchange(readFd, writeFd, "WHICH"), "FDS 0 1 2");
  EXPECT_EQ(dir_.read("log"), "WHICH\n");
  // The server's own descriptors are untouched.
  EXPECT_NE(fcntl(readFd, F_GETFD), -1);
  End(readFd, writeFd, pid);
}

TEST_F(ExtProcess, RepliesFollowTheReadyLineOnTheSamePipe) {
  Script("INITIALIZE LIB1 COMPLETE, RESULT=SUCCESS\n@quit\n");
  int ready = 0, readFd = -1, writeFd = -1, pid = -1;
  ASSERT_EQ(psExtLibProcessInitialize(program_.c_str(), &ready, &readFd, &writeFd, &pid), 0);
  EXPECT_EQ(Exchange(readFd, writeFd, "INITIALIZE LIB1"), "INITIALIZE LIB1 COMPLETE, RESULT=SUCCESS");
  // The program exits on its script's @quit; the next read finds the end.
  EXPECT_EQ(Exchange(readFd, writeFd, "INITIALIZE LIB1"), "");
  End(readFd, writeFd, pid);
}

TEST_F(ExtProcess, ProgramThatCannotRunGives987AndLeavesNothing) {
  // An executable file that is no program: the exec fails in the child,
  // which exits with 982; the parent answers 987 and reaps it.
  const std::string bogus = dir_.file("bogus");
  dir_.write("bogus", "not a program\n");
  ASSERT_EQ(chmod(bogus.c_str(), 0700), 0);
  ExpectRefused(bogus.c_str(), 987);
}

TEST_F(ExtProcess, SilentProgramStartsAndItsRequestsFindNothing) {
  Script("@silent\n");
  int ready = 0, readFd = -1, writeFd = -1, pid = -1;
  ASSERT_EQ(psExtLibProcessInitialize(program_.c_str(), &ready, &readFd, &writeFd, &pid), 0);
  char buffer[16];
  EXPECT_EQ(psExtReadPipe(readFd, buffer, sizeof buffer), 0);
  // The program is gone (reaped, so nothing of it holds a pipe): a request
  // to it fails, and the server lives on.
  psExtTerminate(pid);
  EXPECT_EQ(psExtWritePipe(writeFd, "INITIALIZE LIB1\n", 16), -1);
  End(readFd, writeFd, pid);
}

TEST_F(ExtProcess, PathsThatMayNotRunAreRefusedBeforeAnyProcess) {
  const std::string writable = dir_.file("groupw");
  std::filesystem::copy_file(program_, writable);
  ASSERT_EQ(chmod(writable.c_str(), 0775), 0);
  const std::string otherw = dir_.file("otherw");
  std::filesystem::copy_file(program_, otherw);
  ASSERT_EQ(chmod(otherw.c_str(), 0757), 0);
  const std::string plain = dir_.file("plain");
  dir_.write("plain", "x");
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  const std::string missing = dir_.file("missing");
  const std::string directory = dir_.path();
  const char* cases[] = {"extmgr", "./extmgr", "", writable.c_str(), otherw.c_str(), plain.c_str(),
                         missing.c_str(), directory.c_str(), nullptr};
  for (const char* path : cases) ExpectRefused(path, 982);
}

TEST_F(ExtProcess, PlatformValues) {
  EXPECT_EQ(psExtDriveNotReadyRC(), 46);
  EXPECT_EQ(psExtLibThreadEnabled(), 1);
  EXPECT_EQ(psExtGetProcessId(), static_cast<int>(getpid()) + pkGetThreadId());
  char user[64] = {};
  psExtGetUserid(user, sizeof user);
  EXPECT_NE(user[0], '\0');
  psExtTerminate(-1);          // nothing to reap
  psExtTerminate(getpid());    // not a child: no such child, no wait
  EXPECT_EQ(psExtCloseFD(-1), -1);
}

class ControlPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("s");
    HmzSetSocketPathForTest(path_.c_str());
    daemon_ = std::make_unique<zoztest::FakeHmzDaemon>(path_);
    ASSERT_TRUE(daemon_->ok());
    std::snprintf(ext_.vtrkName, sizeof ext_.vtrkName, "%s", "vtrk1");
    ext_.vtrkFd = -1;
  }
  void TearDown() override {
    daemon_.reset();
    HmzSetSocketPathForTest(nullptr);
  }
  zoztest::TempDir dir_;
  std::string path_;
  std::unique_ptr<zoztest::FakeHmzDaemon> daemon_;
  FlagLibExtension ext_{};
};

TEST_F(ControlPoint, OpenRequestClose) {
  daemon_->Descriptor("vtrk1", 12);
  ASSERT_EQ(FlagOpenVtrk(&ext_), 0);
  EXPECT_EQ(ext_.vtrkFd, 12);
  std::vector<uint8_t> record(76, 0);
  EXPECT_EQ(FlagIoctl(&ext_, 0x004C6D31u, record.data()), 0);
  FlagCloseVtrk(&ext_);
  EXPECT_EQ(ext_.vtrkFd, -1);
  auto seen = daemon_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, HMZ_REQ_OPEN);
  EXPECT_EQ(seen[0].name, "vtrk1");
  EXPECT_EQ(seen[1].word, 12);
  EXPECT_EQ(seen[2].type, HMZ_REQ_CLOSE);
  EXPECT_EQ(seen[2].word, 12);
}

TEST_F(ControlPoint, FailuresGive153AndACloseAlwaysForgetsTheHandle) {
  EXPECT_EQ(FlagOpenVtrk(&ext_), 153);  // the daemon refuses an unknown name
  EXPECT_EQ(ext_.vtrkFd, -1);
  daemon_->Descriptor("vtrk1", 4);
  ASSERT_EQ(FlagOpenVtrk(&ext_), 0);
  std::vector<uint8_t> record(76, 0);
  daemon_->ReturnCode(77);
  EXPECT_EQ(FlagIoctl(&ext_, 0x004C6D31u, record.data()), 153);
  daemon_->ReturnCode(0);
  EXPECT_EQ(FlagIoctl(&ext_, 0x7FFF0000u, record.data()), 153);  // no such request
  daemon_->Status(16);
  FlagCloseVtrk(&ext_);  // refused by the daemon
  EXPECT_EQ(ext_.vtrkFd, -1);
  daemon_.reset();  // no daemon at all
  ext_.vtrkFd = 4;
  EXPECT_EQ(FlagIoctl(&ext_, 0x004C6D31u, record.data()), 153);
  FlagCloseVtrk(&ext_);
  EXPECT_EQ(ext_.vtrkFd, -1);
  EXPECT_EQ(FlagOpenVtrk(&ext_), 153);
}

}  // namespace
