// The external library manager process: the program of an EXTERNAL library
// is started as a child joined to the server by two pipes, checked for its
// ready line, and reaped when its exchange is over. See device/README.md
// ("External library manager process").
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/ps_ext.h"
#include "device/pvr_calls.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"

namespace {

constexpr int kReadyBufferSize = 1024;
constexpr int kReadyListLimit = 1003;  // the list grows while the text is at most this long
constexpr int kReapTries = 17;
constexpr int kCloseFailedExit = 255;
constexpr int kDriveNotReady = 46;

// The program may be run only when it is an absolute path to a regular
// executable file that neither group nor others can change: the path is
// outside input, and the program runs with the server's rights.
bool ProgramMayRun(const char* program) {
  if (program == nullptr || program[0] != '/') {
    OUT_DIAG("The external library manager must be named by an absolute path (%s).~",
             program != nullptr ? program : "");
    return false;
  }
  struct stat st {};
  if (stat(program, &st) != 0) {
    OUT_DIAG("The external library manager %s cannot be found, errno=%d.~", program, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || access(program, X_OK) != 0) {
    OUT_DIAG("The external library manager %s is not an executable file.~", program);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    OUT_DIAG("The external library manager %s may be written by group or others; it is not run.~", program);
    return false;
  }
  return true;
}

// A descriptor moved to 3 or above (a server whose standard descriptors
// were closed gets pipe ends of 0 to 2, which the child's set-up would
// close), close-on-exec, so that no other process started meanwhile
// inherits it: the descriptor, or -1 with the original closed.
int AboveStandard(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

bool MakePipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  ends[0] = AboveStandard(ends[0]);
  ends[1] = AboveStandard(ends[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  return false;
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

// The highest descriptor number the child may have open.
int DescriptorLimit() {
  struct rlimit r {};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1048576) return 65536;
  return static_cast<int>(r.rlim_cur);
}

// Appends the decimal digits of `n` and a slash; no library call, as the
// child may make none.
int AppendNumber(char* text, int length, int n) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && count < 11);
  while (count > 0) text[length++] = digits[--count];
  text[length++] = '/';
  return length;
}

// The child between fork and exec: only close, dup2, fcntl, write, execv
// and _exit, on what the parent prepared.
[[noreturn]] void RunChild(const char* program, char* const* argv, char* ready, int readyLength, int toManager[2],
                           int fromManager[2], int statusFd, int limit) {
  if (close(toManager[1]) != 0 || close(fromManager[0]) != 0) _exit(kCloseFailedExit);
  close(0);
  if (dup2(toManager[0], 0) != 0) _exit(PSEXT_RC_DUP_FAILED);
  if (close(toManager[0]) != 0) _exit(kCloseFailedExit);
  close(1);
  if (dup2(fromManager[1], 1) != 1) _exit(PSEXT_RC_DUP_FAILED);
  if (close(fromManager[1]) != 0) _exit(kCloseFailedExit);
  // Every descriptor above 2 is closed; the ready line lists those of 3 to
  // 15 that were open, as its readers expect.
  for (int fd = 3; fd <= 15; ++fd) {
    if (fd == statusFd || fcntl(fd, F_GETFD) == -1) continue;
    close(fd);
    if (readyLength <= kReadyListLimit) readyLength = AppendNumber(ready, readyLength, fd);
  }
  for (int fd = 16; fd < limit; ++fd)
    if (fd != statusFd) close(fd);
  ready[readyLength++] = '\n';
  if (write(1, ready, static_cast<size_t>(readyLength)) != readyLength) _exit(PSEXT_RC_READY_WRITE);
  execv(program, argv);
  int error = errno;
  if (write(statusFd, &error, sizeof error) < 0) _exit(PSEXT_RC_EXEC_FAILED);
  _exit(PSEXT_RC_EXEC_FAILED);
}

// The ready line: read up to its newline, at most 1023 bytes, so that a
// line that comes in pieces is read whole and nothing after it is taken.
int ReadReadyLine(int fd, char* buffer, int size) {
  int count = 0;
  while (count < size - 1) {
    ssize_t n = read(fd, buffer + count, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += 1;
    if (buffer[count - 1] == '\n') break;
  }
  buffer[count] = '\0';
  return count;
}

// 0 when the program replaced the child, else the errno of its exec.
int ExecOutcome(int statusFd) {
  int error = 0;
  for (;;) {
    ssize_t n = read(statusFd, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? (error != 0 ? error : ENOEXEC) : 0;
  }
}

// A child that did not come up is ended and reaped: nothing of it stays.
void EndFailedChild(int pid) {
  kill(pid, SIGKILL);
  psExtTerminate(pid);
}

}  // namespace

int psExtLibProcessInitialize(const char* program, int* ready, int* readFd, int* writeFd, int* pid) {
  int dummyReady = 0, dummyRead = -1, dummyWrite = -1, dummyPid = -1;
  if (ready == nullptr) ready = &dummyReady;
  if (readFd == nullptr) readFd = &dummyRead;
  if (writeFd == nullptr) writeFd = &dummyWrite;
  if (pid == nullptr) pid = &dummyPid;
  *ready = 0;
  *pid = -1;
  *readFd = -1;
  *writeFd = -1;
  TRACE(TR_ELM, "psExtLibProcessInitialize: external program name is (%s).\n", program != nullptr ? program : "");
  if (!ProgramMayRun(program)) return PSEXT_RC_EXEC_FAILED;

  // Everything the child uses is made here, before the fork.
  const std::string path(program);
  const size_t slash = path.rfind('/');
  std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);
  char* argv[2] = {baseName.data(), nullptr};
  char readyText[kReadyBufferSize] = {};
  std::memcpy(readyText, PSEXT_READY_TEXT, std::strlen(PSEXT_READY_TEXT));
  const int readyLength = static_cast<int>(std::strlen(PSEXT_READY_TEXT));
  const int limit = DescriptorLimit();

  TRACE(TR_ELM, "psExtLibProcessInitialize: creating pipe fd1...\n");
  int toManager[2] = {-1, -1};
  if (!MakePipe(toManager)) {
    OUT_DIAG("unable to create a pipe~");
    return PSEXT_RC_PIPE_FAILED;
  }
  TRACE(TR_ELM, "psExtLibProcessInitialize: created pipe fd1 Successfully!\n");
  int fromManager[2] = {-1, -1};
  if (!MakePipe(fromManager)) {
    OUT_DIAG("unable to create a pipe~");
    CloseAll({toManager[0], toManager[1]});
    return PSEXT_RC_PIPE_FAILED;
  }
  TRACE(TR_ELM, "psExtLibProcessInitialize: created pipe fd2 Successfully!\n");
  // A third pipe, closed by a successful exec, tells the parent whether the
  // program runs.
  int status[2] = {-1, -1};
  if (!MakePipe(status)) {
    OUT_DIAG("unable to create a pipe~");
    CloseAll({toManager[0], toManager[1], fromManager[0], fromManager[1]});
    return PSEXT_RC_PIPE_FAILED;
  }

  pid_t child = fork();
  if (child < 0) {
    CloseAll({toManager[0], toManager[1], fromManager[0], fromManager[1], status[0], status[1]});
    outMsgf(7813, "ExternalLibraryManager");
    return PSEXT_RC_FORK_FAILED;
  }
  if (child == 0) {
    close(status[0]);
    RunChild(path.c_str(), argv, readyText, readyLength, toManager, fromManager, status[1], limit);
  }

  *readFd = fromManager[0];
  *writeFd = toManager[1];
  *pid = static_cast<int>(child);
  close(status[1]);
  int rc1 = psExtCloseFD(toManager[0]);
  int rc2 = psExtCloseFD(fromManager[1]);
  if (rc1 != 0 || rc2 != 0) {
    OUT_DIAG("unable to close file, rc = %d.~", -1);
    CloseAll({status[0]});
    psExtCloseFD(*readFd);
    psExtCloseFD(*writeFd);
    *readFd = *writeFd = -1;
    EndFailedChild(*pid);
    *pid = -1;
    return 983;
  }

  char line[kReadyBufferSize];
  const int count = ReadReadyLine(*readFd, line, sizeof line);
  const int execError = ExecOutcome(status[0]);
  close(status[0]);
  if (execError == 0 && count >= 8 && std::strncmp(line, PSEXT_READY_TEXT, 8) == 0) {
    *ready = 1;
    TRACE(TR_MMSLIB, "Synchronize message successful. %s\n", line);
    return 0;
  }
  if (execError != 0) OUT_DIAG("The external library manager %s could not be started, errno=%d.~", program, execError);
  else OUT_DIAG("unable to read from child, count=%d,\n%s\n", count, line);
  psExtCloseFD(*readFd);
  psExtCloseFD(*writeFd);
  *readFd = *writeFd = -1;
  EndFailedChild(*pid);
  *pid = -1;
  return PSEXT_RC_NOT_READY;
}

int psExtReadPipe(int descriptor, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  for (;;) {
    ssize_t n = read(descriptor, buffer, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

int psExtWritePipe(int descriptor, const char* text, int length) {
  if (text == nullptr || length < 0) return -1;
  // A manager that ended closes its end: the write fails with EPIPE, and the
  // signal the system sends with it, which would end the server, is held
  // back for this thread and taken away again.
  sigset_t pipeSignal, before, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  int done = 0;
  bool broken = false;
  while (done < length) {
    ssize_t n = write(descriptor, text + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;
    done += static_cast<int>(n);
  }
  if (broken && !alreadyPending) {
    const struct timespec none {};
    while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (done < length && done == 0) return -1;
  return done;
}

int psExtCloseFD(int descriptor) { return close(descriptor) == 0 ? 0 : -1; }

void psExtTerminate(int pid) {
  if (pid <= 0) return;
  for (int tries = 0; tries < kReapTries; ++tries) {
    int status = 0;
    pid_t rc = waitpid(static_cast<pid_t>(pid), &status, WUNTRACED);
    if (rc < 0) {
      if (errno == ECHILD) {
        TRACE(TR_ELM, "waitpid(%d) no such child.\n", pid);
        return;
      }
      if (errno == EINTR) {
        TRACE(TR_ELM, "waitpid(%d) interrupted.\n", pid);
        continue;
      }
      TRACE(TR_ELM, "waitpid(%d) unexpected errno=%d.\n", pid, errno);
      return;
    }
    if (WIFSTOPPED(status)) {
      TRACE(TR_ELM, "waitpid(%d) stopped %d.\n", pid, WSTOPSIG(status));
      continue;
    }
    return;
  }
  TRACE(TR_ELM, "waitpid(%d) retrycount exhausted.\n", pid);
}

void psExtSendTerminate() {}

int psExtGetProcessId() { return static_cast<int>(getpid()) + pkGetThreadId(); }

void psExtGetUserid(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    std::snprintf(out, size, "%s", found->pw_name);
  else
    std::snprintf(out, size, "%s", "unknown");
}

int psExtDriveNotReadyRC() { return kDriveNotReady; }

int psExtLibThreadEnabled() { return 1; }

int psExtCartOpGetDevNo(int descriptor, int32_t* deviceNumber, int32_t* scsi) {
  return CartOpGetDevNo(descriptor, deviceNumber, scsi);
}

int psExtFlagPrepareDrive(MmsDriveDesc* drive, int mode, pvrMountDesc* mountPoint, const char* volume, int seconds) {
  return pvrlib::FlagPrepareDrive(drive, mode, mountPoint, volume, seconds);
}
