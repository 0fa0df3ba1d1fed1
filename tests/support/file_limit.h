// A file whose next write fails: the file is made as large as the process's
// file-size limit, which this guard lowers to that size (with SIGXFSZ
// ignored) for its lifetime, so that a write past it fails with EFBIG. It
// stands in for a full device now that the program writes only regular
// files. Other files keep working while they stay below the limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace zoztest {

class FileSizeLimit {
 public:
  static constexpr off_t kLimit = 1 << 20;

  // Each path is created (or grown) to the limit before the limit is set.
  explicit FileSizeLimit(std::initializer_list<std::string> paths) {
    for (const std::string& path : paths) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ftruncate(fd, kLimit) != 0) ok_ = false;
      if (fd >= 0) close(fd);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &savedAction_);
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
      ok_ = false;
      return;
    }
    struct rlimit capped = saved_;
    capped.rlim_cur = static_cast<rlim_t>(kLimit);
    if (setrlimit(RLIMIT_FSIZE, &capped) != 0) ok_ = false;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  struct sigaction savedAction_ {};
  bool ok_ = true;
};

}  // namespace zoztest
