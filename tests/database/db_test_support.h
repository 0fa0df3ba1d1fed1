// Helpers of the database tests: the kernel services and the disk driver
// brought up once per process, the output service on the program's own
// message repository with its console written to a file (so that tests can
// look for the numbered messages and diagnostics an operation issued),
// standard error captured around a call, and files of a given size.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "database/bd.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "tests/kernel/thread_test_util.h"
#include "tests/support/process.h"

namespace dbtest {

// The console of the process: the output service started once on the
// program's repository, writing the console to a file of its own.
class Console {
 public:
  static Console& Get() {
    static Console console;
    return console;
  }
  // The console text written so far. The output service writes a message
  // a line at a time under its mutex, and the file's buffer may reach the
  // file part way through one; flushed under that mutex, the file ends
  // where a whole message ends.
  std::string text() {
    OUTV* outv = out::Outv();
    if (outv != nullptr) pkAcquireMutex(&outv->mutex);
    std::fflush(file_);
    std::string all = dir_.read("console.txt");
    if (outv != nullptr) pkReleaseMutex(&outv->mutex);
    return all;
  }
  // A mark for since(): the length of the console text now. A test of
  // another fixture in the same process may have ended the output service
  // or sent the console elsewhere: the service and the console file are
  // taken up again first.
  size_t mark() {
    Attach();
    return text().size();
  }
  std::string since(size_t mark) {
    std::string all = text();
    return mark < all.size() ? all.substr(mark) : std::string();
  }

 private:
  Console() {
    zoztest::EnsureThreadPackage();
    file_ = std::fopen(dir_.file("console.txt").c_str(), "w+");
    Attach();
  }
  void Attach() {
    if (out::Outv() == nullptr) {
      setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
      outInit("AMENG", 3000);
    }
    OUTV* outv = out::Outv();
    if (outv == nullptr) return;
    pkAcquireMutex(&outv->mutex);
    bool elsewhere = outv->consoleFile != file_;
    pkReleaseMutex(&outv->mutex);
    if (elsewhere) outChangeStdOut(file_, dir_.file("console.txt").c_str());
  }
  zoztest::TempDir dir_;
  FILE* file_ = nullptr;
};

// The child halves of the crash tests. The parent starts one with
// zoztest::StartTestChild (fork and exec of the test binary) and these
// options: the child works in the parent test's directory (ZOZ_CRASH_DIR)
// and makes its own scratch files under it (TMPDIR), so that they go with
// the parent's even when the child is killed. Past `timeoutMs` the child is
// killed and the run reports it.
inline zoztest::ProcOptions CrashChildOptions(const std::string& directory,
                                              const std::map<std::string, std::string>& settings = {},
                                              int timeoutMs = 60000) {
  zoztest::ProcOptions options;
  options.setEnv = settings;
  options.setEnv["ZOZ_CRASH_DIR"] = directory;
  options.setEnv["TMPDIR"] = directory;
  options.timeoutMs = timeoutMs;
  return options;
}

// In a child half, after its fixture's set-up: true, in the parent test's
// directory, when this process runs as a crash test's child; false in an
// ordinary run of the tests (the child half then skips).
inline bool EnterCrashChild() {
  const char* directory = std::getenv("ZOZ_CRASH_DIR");
  return directory != nullptr && chdir(directory) == 0;
}

// A number the parent passed to its child half (0 when absent).
inline long CrashSetting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

// A pipe from a child half to its parent: the child writes to the end it
// keeps (ProcOptions::keepFds, its number in ZOZ_CRASH_FD); every other
// descriptor of the pipe closes on exec.
class ChildPipe {
 public:
  ChildPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~ChildPipe() {
    closeWriteEnd();
    if (read_ >= 0) close(read_);
  }
  ChildPipe(const ChildPipe&) = delete;
  ChildPipe& operator=(const ChildPipe&) = delete;
  // Lets the child keep the write end.
  void passTo(zoztest::ProcOptions* options) const {
    options->keepFds.push_back(write_);
    options->setEnv["ZOZ_CRASH_FD"] = std::to_string(write_);
  }
  // Once the child runs: the parent's copy of the write end goes, so that the
  // read end sees the end of the pipe when the child ends.
  void closeWriteEnd() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }
  int readFd() const { return read_; }
  // Up to `size` bytes that came within `ms` milliseconds: their number, 0
  // at the end of the pipe, -1 when nothing came.
  int readWithin(void* buffer, size_t size, int ms) const {
    pollfd p{read_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    ssize_t n = ::read(read_, buffer, size);
    return n < 0 ? -1 : static_cast<int>(n);
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// In a child half: the descriptor of the pipe to the parent (-1 when none).
inline int CrashPipeFd() {
  const char* text = std::getenv("ZOZ_CRASH_FD");
  return text != nullptr ? std::atoi(text) : -1;
}

// The kernel, the output service and the disk driver.
inline void InitServices() {
  Console::Get();
  ASSERT_EQ(bdInit(), 0);
}

// The console text written while `body` runs, with the lines that the
// console wrapped joined again (each line end becomes the blank the wrap
// took), for finding message identifiers such as "BQX7805E" and texts.
inline std::string ConsoleDuring(const std::function<void()>& body) {
  size_t mark = Console::Get().mark();
  body();
  std::string text = Console::Get().since(mark);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Standard error of the process while `body` runs.
inline std::string CaptureStderr(const std::function<void()>& body) {
  std::fflush(stderr);
  char path[] = "/tmp/dbtest_stderr_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  int saved = dup(2);
  dup2(fd, 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return text;
}

// A file of `size` bytes (sparse) filled with nothing.
inline void MakeFile(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

inline off_t FileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

inline std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

}  // namespace dbtest

namespace dbtest {

// A thread of the thread package running a function; joined at destruction.
class TestThread {
 public:
  explicit TestThread(std::function<void()> body) : body_(std::move(body)) {
    EXPECT_EQ(pkBeginNamedThread(&TestThread::Entry, this, nullptr, &number_, "DbTestThread"), 0);
  }
  ~TestThread() { join(); }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  void join() {
    if (!joined_ && number_ >= 0) pkJoinThread(number_);
    joined_ = true;
  }
  bool done() const { return __atomic_load_n(&done_, __ATOMIC_ACQUIRE); }

 private:
  static int Entry(void* argument) {
    auto* self = static_cast<TestThread*>(argument);
    self->body_();
    __atomic_store_n(&self->done_, true, __ATOMIC_RELEASE);
    return 0;
  }
  std::function<void()> body_;
  int number_ = -1;
  bool joined_ = false;
  bool done_ = false;
};

}  // namespace dbtest
