// Opening the files the program is given by name as regular files only: a
// directory, a device, a FIFO or a socket is refused before anything is read
// from it or written to it, no open waits (a FIFO without a writer), a final
// symbolic link is never followed where the program writes, and a whole-file
// read has a bound. See kernel/README.md ("Files the program opens").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/ps.h"

namespace {

bool Writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

}  // namespace

int psOpenRegular(const char* path, int flags, mode_t mode, int* fd) {
  if (fd != nullptr) *fd = -1;
  if (path == nullptr || path[0] == '\0' || fd == nullptr) {
    errno = EINVAL;
    return PS_FILE_OPEN_FAILED;
  }
  const bool writes = Writes(flags);
  // Looked at first, so that a device is not even opened (opening some
  // devices has effects of its own); the descriptor is checked again below,
  // since the name may change in between.
  struct stat named;
  int rc = writes ? lstat(path, &named) : stat(path, &named);
  if (rc == 0) {
    if (writes && S_ISLNK(named.st_mode)) {
      errno = ELOOP;
      return PS_FILE_LINK;
    }
    if (!S_ISREG(named.st_mode)) {
      errno = S_ISDIR(named.st_mode) ? EISDIR : ENXIO;
      return PS_FILE_NOT_REGULAR;
    }
  }
  int openFlags = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (writes) openFlags |= O_NOFOLLOW;
  int opened;
  do {
    opened = ::open(path, openFlags, mode);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    int error = errno;
    struct stat now;
    if (writes && error == ELOOP && lstat(path, &now) == 0 && S_ISLNK(now.st_mode)) {
      errno = ELOOP;
      return PS_FILE_LINK;
    }
    if (error == EISDIR) {
      errno = EISDIR;
      return PS_FILE_NOT_REGULAR;
    }
    errno = error;
    return PS_FILE_OPEN_FAILED;
  }
  struct stat status;
  if (fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)) {
    int error = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
    ::close(opened);
    errno = error;
    return PS_FILE_NOT_REGULAR;
  }
  int current = fcntl(opened, F_GETFL);
  if (current == -1 || fcntl(opened, F_SETFL, current & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(opened);
    errno = error;
    return PS_FILE_OPEN_FAILED;
  }
  *fd = opened;
  return PS_FILE_OK;
}

FILE* psFdopenRegular(const char* path, int flags, const char* mode, int* result) {
  int fd = -1;
  int rc = psOpenRegular(path, flags, 0644, &fd);
  if (result != nullptr) *result = rc;
  if (rc != PS_FILE_OK) return nullptr;
  FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
    if (result != nullptr) *result = PS_FILE_OPEN_FAILED;
  }
  return file;
}

int psReadRegularFile(const char* path, size_t maxBytes, std::string* content) {
  content->clear();
  int fd = -1;
  int rc = psOpenRegular(path, O_RDONLY, 0, &fd);
  if (rc != PS_FILE_OK) return rc;
  struct stat status;
  if (fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) > maxBytes) {
    ::close(fd);
    errno = EFBIG;
    return PS_FILE_TOO_LARGE;
  }
  // One byte more than the bound is asked for, so that a file that grew
  // past it since the check is seen.
  char chunk[8192];
  for (;;) {
    size_t want = sizeof chunk;
    if (content->size() + want > maxBytes + 1) want = maxBytes + 1 - content->size();
    if (want == 0) break;
    ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      content->clear();
      errno = error;
      return PS_FILE_READ_FAILED;
    }
    if (got == 0) break;
    content->append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  if (content->size() > maxBytes) {
    content->clear();
    errno = EFBIG;
    return PS_FILE_TOO_LARGE;
  }
  return PS_FILE_OK;
}

const char* psFileResultText(int result, int error) {
  switch (result) {
    case PS_FILE_OK:
      return "no error";
    case PS_FILE_NOT_REGULAR:
      return error == EISDIR ? "it is a directory, not a regular file" : "it is not a regular file";
    case PS_FILE_LINK:
      return "it is a symbolic link, which is not followed for writing";
    case PS_FILE_TOO_LARGE:
      return "it is larger than the program reads";
    default:
      return std::strerror(error);
  }
}
