// Helpers of the database tests: the kernel services and the disk driver
// brought up once per process, the output service on the program's own
// message repository with its console written to a file (so that tests can
// look for the numbered messages and diagnostics an operation issued),
// standard error captured around a call, and files of a given size.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "database/bd.h"
#include "kernel/out.h"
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
  // The console text written so far.
  std::string text() {
    std::fflush(file_);
    return dir_.read("console.txt");
  }
  // A mark for since(): the length of the console text now.
  size_t mark() { return text().size(); }
  std::string since(size_t mark) {
    std::string all = text();
    return mark < all.size() ? all.substr(mark) : std::string();
  }

 private:
  Console() {
    zoztest::EnsureThreadPackage();
    setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
    outInit("AMENG", 3000);
    file_ = std::fopen(dir_.file("console.txt").c_str(), "w+");
    outChangeStdOut(file_, dir_.file("console.txt").c_str());
  }
  zoztest::TempDir dir_;
  FILE* file_ = nullptr;
};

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
