// The device configuration files as a whole: choosing the file of the
// DEVCONFIG list that is read at start-up (the reader of one file is
// devadmin/devconfig_reader.cpp), keeping the lines of components not in this
// build, and writing the files in the order of their kinds: replaced
// atomically through a temporary file beside the target, or appended to.
// See storage/README.md, "Device configuration files".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "device/pvr_devconfig.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "san/na.h"
#include "contract/sm_srvdef.h"
#include "storage/ss.h"
#include "storage/ss_int.h"

namespace {

// The lines of components not built, from the file that was read last with
// success; the writer puts them back.
std::mutex keptMutex;
PvrDevconfigKept keptLines;

std::atomic<ss::DevconfigRewriteHook> rewriteHook{nullptr};

// The reader's results and the results of ssProcessDevconfig.
constexpr int kReaderCannotProcess = 1;
constexpr int kReaderFileError = 12;
constexpr int kReaderNoMemory = 20;
constexpr int kNoMemory = 263;
constexpr int kOtherError = 267;
constexpr int kNoOption = 269;
constexpr int kCannotOpen = 270;
constexpr int kWriteError = 271;
constexpr int kLockConflict = 262;
constexpr int kCannotProcess = 272;
constexpr int kFileError = 273;

// A relative name is taken from the server directory, as pkFopen does.
std::string ResolvePath(const char* name) {
  if (name[0] == '.' || name[0] == '/') return name;
  char dir[8192] = "";
  pkGetDirVar(dir);
  return std::string(dir) + name;
}

// Opens a file of the list for reading: regular files only, the last link
// not followed. Null when it cannot be used (message 1445 for a file of
// another kind); *othersMayRead is set when group or others can read it.
FILE* OpenForReading(const char* name, bool* othersMayRead) {
  std::string path = ResolvePath(name);
  int fd = -1;
  int result = psOpenRegular(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, &fd);
  if (result != PS_FILE_OK) {
    if (result == PS_FILE_NOT_REGULAR || errno == ELOOP) outMsgf(1445, name);
    return nullptr;
  }
  struct stat st;
  *othersMayRead = fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Checks and appends one line (ended by one "\n") to the contents: 0, or 271
// with a diagnostic for a line that the reader would read otherwise (a zero
// byte, a line end inside it, a last character "-" or "\", too long).
int WriteLine(const std::string& text, std::string* contents, uint64_t* bytes) {
  if (text.empty() || text.back() != '\n' || text.find('\0') != std::string::npos ||
      text.find('\n') != text.size() - 1) {
    OUT_DIAG("A device configuration line holds a character that cannot be written.~");
    return kWriteError;
  }
  size_t end = text.size() - 1;
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  if (end > 0 && (text[end - 1] == '-' || text[end - 1] == '\\')) {
    OUT_DIAG("A device configuration line cannot end with a continuation character.~");
    return kWriteError;
  }
  if (end > 1500) {
    OUT_DIAG("Command length too long to process.~");
    return kWriteError;
  }
  contents->append(text);
  *bytes += text.size();
  return 0;
}

// Each line of `text` through WriteLine: 0, or the first line's failure.
int WriteLines(const std::string& text, std::string* contents, uint64_t* bytes) {
  int result = 0;
  for (size_t at = 0; result == 0 && at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    result = WriteLine(text.substr(at, end - at), contents, bytes);
    at = end;
  }
  return result;
}

// Kept lines are written back as they were read (their continuation
// included): they passed the reader already.
void AppendRead(PvrKeptKind kind, std::string* contents, uint64_t* bytes) {
  std::lock_guard<std::mutex> guard(keptMutex);
  for (const std::string& line : keptLines.lines[kind]) {
    contents->append(line);
    *bytes += line.size();
  }
}

// The DEFINE LIBRARY and DEFINE DRIVE lines. The server role writes them
// from its catalogue's rows, each through WriteLine; a storage agent, which
// has no rows of its own, writes back the lines its file defined.
int WriteLibraryRows(tmTxnDesc* transaction, int (*writer)(tmTxnDesc*, FILE*, uint64_t*), std::string* contents,
                     uint64_t* bytes) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) return kNoMemory;
  uint64_t ignored = 0;
  int rc = writer(transaction, memory, &ignored);
  std::fclose(memory);
  std::string text(buffer != nullptr ? buffer : "", size);
  std::free(buffer);
  if (rc == 142) return kLockConflict;
  if (rc != 0) {
    OUT_DIAG("Library and drive lines for the device configuration file failed, rc=%d.~", rc);
    return kOtherError;
  }
  return WriteLines(text, contents, bytes);
}

int WriteLibrariesAndDrives(tmTxnDesc* transaction, std::string* contents, uint64_t* bytes) {
  if (pkIsServerRole() == 0) {
    AppendRead(PVR_KEPT_LIBRARY, contents, bytes);
    AppendRead(PVR_KEPT_DRIVE, contents, bytes);
    return 0;
  }
  // Before media management starts there is no catalogue of libraries.
  if (pkGetAnchor(ANCHOR_MEDIA) == nullptr) return 0;
  int rc = WriteLibraryRows(transaction, SsRoadWriteLibs, contents, bytes);
  if (rc == 0) rc = WriteLibraryRows(transaction, SsRoadWriteDrives, contents, bytes);
  return rc;
}

// The DEFINE PATH lines: the server role writes them from its path rows,
// each checked by WriteLine; a storage agent, whose paths are its database
// server's rows, writes back the lines its file held (its drives need them
// when the file is read again).
int WritePaths(tmTxnDesc* transaction, std::string* contents, uint64_t* bytes) {
  if (pkIsServerRole() == 0) {
    AppendRead(PVR_KEPT_PATH, contents, bytes);
    return 0;
  }
  if (pkGetAnchor(ANCHOR_SAN) == nullptr) return 0;
  char* buffer = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) return kNoMemory;
  uint64_t ignored = 0;
  int rc = naWritePath(transaction, memory, &ignored);
  std::fclose(memory);
  std::string text(buffer != nullptr ? buffer : "", size);
  std::free(buffer);
  if (rc == 3) return kLockConflict;
  if (rc == 13) return kWriteError;
  if (rc != 0) {
    OUT_DIAG("Path lines for the device configuration file failed, rc=%d.~", rc);
    return kOtherError;
  }
  return WriteLines(text, contents, bytes);
}

// The library-inventory lines: the server role writes them from its
// catalogue's rows through the library types; a process without a
// catalogue writes back the lines its file gave.
int WriteLibraryInventory(tmTxnDesc* transaction, std::string* contents, uint64_t* bytes) {
  if (pkIsServerRole() == 0) {
    AppendRead(PVR_KEPT_LIBINVENTORY, contents, bytes);
    return 0;
  }
  if (pkGetAnchor(ANCHOR_MEDIA) == nullptr) return 0;
  return WriteLibraryRows(transaction, SsRoadWriteLibInventory, contents, bytes);
}

// The server and identity lines of the session core and the command
// processor, line by line through WriteLine.
int WriteServers(tmTxnDesc* transaction, std::string* contents, uint64_t* bytes) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) return kNoMemory;
  uint64_t ignored = 0;
  int rc = admWriteServers(transaction, memory, &ignored);
  std::fclose(memory);
  std::string text(buffer != nullptr ? buffer : "", size);
  if (buffer != nullptr) {
    volatile char* p = buffer;
    for (size_t i = 0; i < size; ++i) p[i] = 0;
    std::free(buffer);
  }
  int result = 0;
  if (rc == 3) result = kWriteError;
  else if (rc == 10) result = kLockConflict;
  else if (rc != 0) result = kOtherError;
  for (size_t at = 0; result == 0 && at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    result = WriteLine(text.substr(at, end - at), contents, bytes);
    at = end;
  }
  volatile char* t = text.data();
  for (size_t i = 0; i < text.size(); ++i) t[i] = 0;
  return result;
}

// The DEFINE DEVCLASS line of every class of the catalogue but class 0,
// each written by the device layer and checked by WriteLine.
int WriteDevClasses(tmTxnDesc* transaction, std::string* contents, uint64_t* bytes) {
  // Before the storage services start there is no catalogue of classes.
  if (pkGetAnchor(ANCHOR_STORAGE) == nullptr) return 0;
  auto* query = static_cast<DevClassQuery*>(PK_ALLOC(sizeof(DevClassQuery)));
  if (query == nullptr) return kNoMemory;
  std::memset(query, 0, sizeof *query);
  int rc = ssOpenQueryDevClass(transaction, query);
  if (rc != 0) {
    OUT_DIAG("Device class query for the device configuration file failed, rc=%d.~", rc);
    PK_FREE(query);
    return rc == kLockConflict ? kLockConflict : kOtherError;
  }
  int result = 0;
  while (result == 0) {
    rc = ssGetNextDevClass(query);
    if (rc == SS_END_OF_QUERY) break;
    if (rc != 0) {
      result = kOtherError;
      break;
    }
    if (query->classId == 0) continue;
    char* buffer = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&buffer, &size);
    if (memory == nullptr) {
      result = kNoMemory;
      break;
    }
    HiLo64 written{0, 0};
    rc = pvrcfg::pvrWriteDevClass(transaction, query, memory, &written);
    std::fclose(memory);
    std::string line(buffer != nullptr ? buffer : "", size);
    std::free(buffer);
    if (rc == 44) {
      result = kWriteError;
    } else if (rc != 0) {
      OUT_DIAG("Device class %s could not be written to the device configuration file, rc=%d.~", query->name, rc);
      result = kOtherError;
    }
    else if (!line.empty()) result = WriteLine(line, contents, bytes);
  }
  ssCloseQueryDevClass(query);
  PK_FREE(query);
  return result;
}

// The whole contents, its kinds of lines in the file's order.
int BuildContents(tmTxnDesc* transaction, std::string* contents, uint64_t* bytes) {
  char header[OUT_MAX_MESSAGE + 1];
  if (outFmtMsgf(header, 24940) <= 0) header[0] = '\0';
  std::string first = std::string("/* ") + header + " */\n";
  for (char& c : first)
    if (c == '~') c = ' ';
  int rc = WriteLine(first, contents, bytes);
  if (rc != 0) return rc;
  rc = WriteDevClasses(transaction, contents, bytes);
  if (rc != 0) return rc;
  rc = WriteServers(transaction, contents, bytes);
  if (rc != 0) return rc;
  rc = WriteLibrariesAndDrives(transaction, contents, bytes);
  if (rc != 0) return rc;
  rc = WriteLibraryInventory(transaction, contents, bytes);
  if (rc != 0) return rc;
  return WritePaths(transaction, contents, bytes);
}

bool WriteAll(int fd, const std::string& contents) {
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes all of `contents`, synchronises and closes `fd`: false after the
// diagnostic of a write error.
bool WriteSyncClose(int fd, const std::string& contents) {
  bool ok = WriteAll(fd, contents) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) OUT_DIAG("Error Writing to output File.~");
  return ok;
}

void CallHook(int stage, const char* fileName) {
  ss::DevconfigRewriteHook hook = rewriteHook.load();
  if (hook != nullptr) hook(stage, fileName);
}

// Replaces `path` by a file of `contents`: a temporary file beside it
// (created exclusively, mode 0600) is written, synchronised and renamed over
// it, and the directory is synchronised. On any failure the old file stays
// whole and the temporary file is removed.
int ReplaceFile(const char* fileName, const std::string& path, const std::string& contents) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    outMsgf(1436, fileName);
    return kCannotOpen;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = dir + "/." + base + ".tmp" + std::to_string(getpid()) + "." + std::to_string(counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    outMsgf(1436, fileName);
    return kCannotOpen;
  }
  if (!WriteSyncClose(fd, contents)) {
    unlink(temp.c_str());
    return kWriteError;
  }
  CallHook(0, fileName);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    outMsgf(1436, fileName);
    return kCannotOpen;
  }
  CallHook(1, fileName);
  bool ok = true;
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    if (fsync(dirFd) != 0) ok = false;
    close(dirFd);
  }
  if (!ok) {
    OUT_DIAG("Error Writing to output File.~");
    return kWriteError;
  }
  return 0;
}

// Appends `contents` to `path` (a new file gets mode 0600).
int AppendFile(const char* fileName, const std::string& path, const std::string& contents) {
  int fd = -1;
  if (psOpenRegular(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600, &fd) != PS_FILE_OK) {
    outMsgf(1436, fileName);
    return kCannotOpen;
  }
  return WriteSyncClose(fd, contents) ? 0 : kWriteError;
}

// The DEVCONFIG list, or null when it is empty.
slist DevconfigList() {
  const ServerOptions* options = optServerOptions();
  slist files = options != nullptr ? options->devConfig : nullptr;
  return files != nullptr && files[0] != nullptr ? files : nullptr;
}

}  // namespace

namespace ss {

DevconfigRewriteHook SetDevconfigRewriteHook(DevconfigRewriteHook hook) { return rewriteHook.exchange(hook); }

void ClearKeptDevconfigLines() {
  std::lock_guard<std::mutex> guard(keptMutex);
  keptLines = PvrDevconfigKept{};
}

}  // namespace ss

int ssProcessDevconfig(const char*, const char* deviceClass, int32_t* classId) {
  if (classId != nullptr) *classId = 0;
  slist files = DevconfigList();
  if (files == nullptr) {
    outMsgf(1437);
    return kNoOption;
  }
  int noted = 0;
  for (int i = 0; files[i] != nullptr; ++i) {
    if (i > 0) outMsgf(1438, files[i - 1]);
    bool othersMayRead = false;
    FILE* file = OpenForReading(files[i], &othersMayRead);
    if (file == nullptr) continue;
    // What a file defines stays only when the whole file succeeds.
    AdmServerIdentity identity;
    admup::admSaveServerIdentity(&identity);
    const admServerAttributes* mark = admServerListHead();
    PvrDevconfigKept kept;
    int rc = pvrcfg::pvrProcessDevconfig(&file, files[i], deviceClass != nullptr ? deviceClass : "", classId, &kept);
    std::fclose(file);
    if (rc == 0) {
      admup::admWipeServerIdentity(&identity);
      if (othersMayRead && kept.holdsPassword) outMsgf(1443, files[i]);
      std::lock_guard<std::mutex> guard(keptMutex);
      keptLines = std::move(kept);
      return 0;
    }
    admup::admRestoreServerIdentity(&identity);
    admServerListTruncate(mark);
    if (rc == kReaderCannotProcess) {
      noted = kCannotProcess;
    } else if (rc == kReaderFileError) {
      noted = kFileError;
    } else {
      return rc == kReaderNoMemory ? kNoMemory : kOtherError;
    }
  }
  if (noted == 0) {
    outMsgf(1437);
    return kCannotOpen;
  }
  return noted;
}

const char* ssDevconfigNotYetWritten() {
  slist files = DevconfigList();
  if (files == nullptr) return nullptr;
  for (int i = 0; files[i] != nullptr; ++i) {
    struct stat st;
    if (lstat(ResolvePath(files[i]).c_str(), &st) == 0 || errno != ENOENT) return nullptr;
  }
  return files[0];
}

int ssWriteDevconfig(tmTxnDesc* transaction, const char* fileName, const char* mode, uint64_t* bytes) {
  if (fileName == nullptr || mode == nullptr || (std::strcmp(mode, "w") != 0 && std::strcmp(mode, "a") != 0)) {
    OUT_DIAG("Invalid mode access used to open file '%s'.~", fileName != nullptr ? fileName : "");
    return kOtherError;
  }
  std::string contents;
  uint64_t count = 0;
  int rc = BuildContents(transaction, &contents, &count);
  if (rc == 0) {
    std::string path = ResolvePath(fileName);
    rc = mode[0] == 'w' ? ReplaceFile(fileName, path, contents) : AppendFile(fileName, path, contents);
  }
  if (rc == 0 && bytes != nullptr) *bytes += count;
  volatile char* p = contents.data();
  for (size_t i = 0; i < contents.size(); ++i) p[i] = 0;
  return rc;
}

int ssRefreshDevconfigFiles(tmTxnDesc* transaction) {
  slist files = DevconfigList();
  if (files == nullptr) {
    outMsgf(1434);
    return kNoOption;
  }
  int result = 0;
  for (int i = 0; files[i] != nullptr; ++i) {
    uint64_t bytes = 0;
    int rc = ssWriteDevconfig(transaction, files[i], "w", &bytes);
    if (rc != 0) {
      outMsgf(1435, files[i]);
      result = rc;
    }
  }
  return result;
}
