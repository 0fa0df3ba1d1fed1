// Creation and formatting of volume files: the minimum-size check of the
// FORMAT and LOADFORMAT modes, the foreground formatter and the background
// format request that ends with the definition of the new volume. A file is
// created once (exclusive, not through a link, mode 0600) and its free space
// is taken from its own descriptor. See database/README.md ("Volume files").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "database/bd.h"
#include "database/bd_int.h"
#include "database/dbvec_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tr.h"

namespace {

// Creates a file, fills it with 0x45 bytes up to a size rounded for its kind, and for background
// requests hands it on to be defined as a volume. Both formatters take the same path: CreateFile
// opens the file, FreeBytes measures the room through its descriptor, ParseSize reads the size
// text, and FillFile writes and syncs. The foreground formatter reports on standard error, the
// background one through trace lines and the shared FormatVolumeRequest, which also carries the
// cancel. NewFile holds the descriptor and identity between steps, so CreateFile must succeed
// before the others use it. psLessMinSize stands apart and only inspects an existing file.
constexpr int64_t kMegabyte = 1048576;
constexpr int64_t kPartitionBytes = 4 * kMegabyte;
constexpr int kFormatterMaxLinks = 4;
constexpr size_t kMaxPathLength = 1023;
constexpr size_t kResolvedSize = 512;  // resolved names up to 511 characters
constexpr unsigned char kFillByte = 0x45;
constexpr unsigned char kFillPattern[4] = {0x45, 0x45, 0x45, 0x45};

// Resolves the links of a volume name with the formatter's limits and lines
// on standard error: 0 or -1.
int GetLinkName(const char* name, char* result, size_t resultSize) {
  switch (bd::ResolveLinks(name, result, resultSize, kFormatterMaxLinks)) {
    case bd::LINK_OK:
      return 0;
    case bd::LINK_NO_STATUS: {
      // Saved first, because the first fprintf may itself change errno before the explanation is
      // printed.
      int error = errno;
      std::fprintf(stderr, "Can't stat %s\n", name);
      std::fprintf(stderr, "Explanation (lstat error): %s\n", std::strerror(error));
      return -1;
    }
    case bd::LINK_TOO_MANY:
      break;
  }
  // Reached for LINK_TOO_MANY and for any result the switch doesn't name, so those share this one
  // message.
  std::fprintf(stderr, "Error in obtaining real filename for link %s.  Too many links\n", name);
  return -1;
}

// A size text of decimal digits as a number of units, saturating at
// UINT64_MAX; false when it holds anything else. An empty text is 0 when
// `emptyIsZero`, else refused.
bool ParseSize(const char* text, bool emptyIsZero, uint64_t* value) {
  *value = 0;
  // The background formatter passes emptyIsZero and then raises the 0 to the smallest size of the
  // file type; the foreground formatter refuses a missing size.
  if (text == nullptr || text[0] == '\0') return emptyIsZero;
  // Signs, blanks and unit letters are refused, not skipped. On a false result *value may hold the
  // digits read so far, so callers must test the result first.
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    uint64_t next = 0;
    // Once the value is UINT64_MAX, each further digit overflows again and keeps it there. For
    // 18446744073709551616 the last step is 1844674407370955161 * 10 + 6, which overflows and
    // gives UINT64_MAX. The scan still runs to the end, so a later letter is refused even after
    // saturation.
    if (__builtin_mul_overflow(*value, 10u, &next) ||
        __builtin_add_overflow(next, static_cast<uint64_t>(*p - '0'), &next))
      next = UINT64_MAX;
    *value = next;
  }
  return true;
}

std::string Decimal(uint64_t value) {
  // The largest uint64_t has 20 digits, so the text and its terminator fit.
  char text[32];
  std::snprintf(text, sizeof(text), "%" PRIu64, value);
  return text;
}

// Writes `length` bytes at `offset`, continuing short writes: 0, or -1 with
// errno set.
int WriteFully(const BdIo& io, int fd, const void* bytes, size_t length, int64_t offset) {
  // The three positions move together after each write: the pointer and offset go up and the
  // remaining length goes down by what was written. A short write of 100 out of 512 bytes thus
  // continues at byte 100 with 412 left.
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    struct iovec segment = {const_cast<char*>(at), length};
    ssize_t moved = io.vector->writev(io.context, fd, &segment, 1, offset);
    if (moved < 0) {
      // An interrupted call wrote nothing, so the same segment is tried again at the same offset.
      if (errno == EINTR) continue;
      return -1;
    }
    // A write of zero bytes makes no progress and would loop forever; it becomes an error, with
    // errno set here because the call itself set none.
    if (moved == 0) {
      errno = EIO;
      return -1;
    }
    at += moved;
    length -= static_cast<size_t>(moved);
    offset += moved;
  }
  return 0;
}

// The volume file this formatter created, open for writing.
struct NewFile {
  // Filled in by CreateFile and used for each later operation on the file, so one formatting run
  // keeps to one I/O vector and context.
  BdIo io;
  int fd = -1;
  // Device and inode of the created file, by which RemoveNewFile recognises it again under its
  // path.
  struct stat identity {};
};

// Creates the file once: 0, or the errno of the failure.
int CreateFile(const char* path, NewFile* file) {
  file->io = bdGetIo();
  // O_EXCL makes the creation itself the test for an existing name, so a file that appears after a
  // caller's lstat gives EEXIST instead of being overwritten.
  file->fd = file->io.vector->open(file->io.context, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The result 0 means success, so a failure that left errno at 0 is turned into EIO.
  if (file->fd < 0) return errno != 0 ? errno : EIO;
  // Losing the identity does not fail the creation. The zeroed fields then serve as an identity
  // that is not expected to match a real file, and RemoveNewFile leaves a path alone when the
  // identity differs.
  if (file->io.vector->fstat(file->io.context, file->fd, &file->identity) != 0)
    std::memset(&file->identity, 0, sizeof(file->identity));
  return 0;
}

void CloseNewFile(NewFile* file) {
  // Resetting fd to -1 makes a second call harmless; without that, a descriptor number reused
  // elsewhere in the process could be closed.
  if (file->fd >= 0) file->io.vector->close(file->io.context, file->fd);
  file->fd = -1;
}

// Closes and removes the file, when the path still names the file that was
// created here: true when it is gone (or was never this formatter's).
bool RemoveNewFile(const char* path, NewFile* file) {
  CloseNewFile(file);
  struct stat now;
  if (lstat(path, &now) != 0) return true;
  // Both numbers are needed, since an inode number is unique only within one device. A mismatch
  // means the name now belongs to another file, which must not be unlinked.
  if (now.st_dev != file->identity.st_dev || now.st_ino != file->identity.st_ino) return true;
  return unlink(path) == 0;
}

// Free bytes of the new file's file system: 0, 1 too large, -1 failure.
int FreeBytes(NewFile* file, uint64_t* bytes) { return file->io.vector->freeSpace(file->io.context, file->fd, bytes); }

bool CancelRequested(FormatVolumeRequest* request) {
  if (request == nullptr) return false;
  // A cancel can arrive in two ways, as a value of state or as the separate flag, and either one
  // counts. The acquire loads pair with the release store in SetState.
  return __atomic_load_n(&request->state, __ATOMIC_ACQUIRE) == PS_FMT_CANCEL ||
         __atomic_load_n(&request->cancelRequested, __ATOMIC_ACQUIRE) != 0;
}

void SetState(FormatVolumeRequest* request, int32_t state) {
  // Progress states are not written over a cancel that is already visible, because state may
  // itself be what carries the cancel. A null request, as in the foreground formatter, makes this
  // a no-op.
  if (request != nullptr && !CancelRequested(request)) __atomic_store_n(&request->state, state, __ATOMIC_RELEASE);
}

// Fills the file: whole blocks of the fill pattern, then the rest as the fill
// byte, four at a time and then singly. `request` (or null) is tested for a
// cancel before every block. 0, PS_FMT_CANCELLED, or -1 after a failed write
// (errno kept).
int FillFile(NewFile* file, uint64_t bytes, const unsigned char* block, FormatVolumeRequest* request, HiLo64* written) {
  // With a size of two blocks plus 10 bytes, two block writes are followed by two writes of four
  // bytes and two single ones. The division rounds down, so no block write passes the requested
  // size.
  uint64_t blocks = bytes / BD_BLOCK_SIZE;
  uint64_t done = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    if (CancelRequested(request)) return PS_FMT_CANCELLED;
    if (WriteFully(file->io, file->fd, block, BD_BLOCK_SIZE, static_cast<int64_t>(done)) != 0) return -1;
    done += BD_BLOCK_SIZE;
    // Updated only after the whole block is written, so the progress shown never runs ahead of the
    // file.
    if (written != nullptr) *written = LLtoI64(static_cast<int64_t>(done));
  }
  uint64_t rest = bytes - done;
  while (rest >= 4) {
    if (WriteFully(file->io, file->fd, kFillPattern, 4, static_cast<int64_t>(done)) != 0) return -1;
    done += 4;
    rest -= 4;
  }
  // Set even when nothing is left over, so the state goes through this step for each size. Cancels
  // are no longer tested from the block loop's end on.
  SetState(request, PS_FMT_LAST_BYTES);
  if (request != nullptr)
    TRACE(TR_FORMAT, "formatExtent: Status changing to writing last byte for %s.\n", request->volumeName);
  while (rest > 0) {
    if (WriteFully(file->io, file->fd, &kFillByte, 1, static_cast<int64_t>(done)) != 0) return -1;
    ++done;
    --rest;
  }
  if (written != nullptr) *written = LLtoI64(static_cast<int64_t>(done));
  // A formatted volume keeps its size across a crash.
  if (file->io.vector->sync(file->io.context, file->fd) != 0) return -1;
  return 0;
}

unsigned char* FillBlock() {
  // The caller owns the block and gives it back with PK_FREE; null means there was no memory. One
  // block is filled once and written repeatedly.
  auto* block = static_cast<unsigned char*>(PK_ALLOC(BD_BLOCK_SIZE));
  if (block != nullptr)
    for (int i = 0; i < BD_BLOCK_SIZE; ++i) block[i] = kFillPattern[i % 4];
  return block;
}

bool IsDevice(const struct stat& status) { return S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode); }

// The size in megabytes of a background request, by file type.
uint64_t AdjustMegabytes(uint64_t megabytes, int fileType) {
  // A pool volume needs no partition rounding; it only has to be at least 1 MB.
  if (fileType == PS_FILE_POOLVOL) return megabytes < 1 ? 1 : megabytes;
  // Other types take the form 4n + 1 with n at least 1, so 1 is rounded as well. For 6, quarters
  // is (6 + 3) / 4 = 2 and the result 9; for 4 it is 1 and the result 5; 13 is already of that
  // form and stays.
  if (megabytes % 4 != 1 || megabytes == 1) {
    uint64_t quarters = megabytes > UINT64_MAX - 3 ? UINT64_MAX / 4 : (megabytes + 3) / 4;
    megabytes = quarters > (UINT64_MAX - 1) / 4 ? UINT64_MAX : 4 * quarters + 1;
  }
  bool isLog = fileType == PS_FILE_LOGVOL || fileType == PS_FILE_LOG;
  // Both minimums are themselves of the form 4n + 1, so raising a size to them keeps the rounding.
  // An empty size text arrives as 0, becomes 1 above and ends as 5, or 9 for a log.
  uint64_t minimum = isLog ? 9 : 5;
  return megabytes < minimum ? minimum : megabytes;
}

}  // namespace

// ===========================================================================
// Minimum size
// ===========================================================================

int psLessMinSize(const char* fileName, int logFlag) {
  const int minimumMb = logFlag ? 9 : 5;
  if (fileName == nullptr || std::strlen(fileName) > kMaxPathLength) {
    std::fprintf(stderr, "Error opening file %s, errno = %d\n", fileName != nullptr ? fileName : "", ENAMETOOLONG);
    return 1;
  }
  // Without waiting: a FIFO without a writer opens at once (and is refused
  // below as no regular file).
  int fd = ::open(fileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "Error opening file %s, errno = %d\n", fileName, errno);
    return 1;
  }
  char resolved[kResolvedSize];
  struct stat linkStatus;
  // The resolved name is used only to prove that the link chain ends at something that exists. The
  // type and size below come from the descriptor, so they describe the file that was opened. This
  // is the one failure that gives -1 instead of 1.
  if (GetLinkName(fileName, resolved, sizeof(resolved)) != 0 || lstat(resolved, &linkStatus) != 0) {
    ::close(fd);
    return -1;
  }
  struct stat status;
  bool known = fstat(fd, &status) == 0;
  if (!known || !S_ISREG(status.st_mode)) {
    // A failed fstat keeps its own errno; a file of the wrong type has none, so one is chosen for
    // the message: EISDIR for a directory, ENXIO for the rest.
    int error = !known ? errno : S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
    std::fprintf(stderr, "Error opening logical volume %s, errno = %d\n", fileName, error);
    if (known) outMsgf(7834, fileName);
    ::close(fd);
    return 1;
  }
  if (::close(fd) != 0) {
    std::fprintf(stderr, "Error closing file %s,errno = %d\n", fileName, errno);
    return 1;
  }
  if (static_cast<int64_t>(status.st_size) < static_cast<int64_t>(minimumMb) * kMegabyte) {
    std::fprintf(stderr, "File %s must be at least %d MB.\n", fileName, minimumMb);
    return 1;
  }
  return 0;
}

// ===========================================================================
// Foreground formatter
// ===========================================================================

int psFormatFile(const char* path, const char* sizeText, int unit, int kind) {
  if (path == nullptr || path[0] == '\0' || std::strlen(path) > kMaxPathLength) {
    std::fprintf(stderr, "Error opening file %s, errno = %d\n", path != nullptr ? path : "", ENAMETOOLONG);
    return PS_FMT_FG_CREATE_FAILED;
  }
  struct stat existing;
  if (lstat(path, &existing) == 0) {
    // Devices and ordinary files get different advice but the same result, and neither is touched.
    if (IsDevice(existing))
      std::fprintf(stderr, "You do not need to format RAW partitions.\n");
    else
      std::fprintf(stderr, "File %s must not already exist.\n", path);
    return PS_FMT_EXISTS;
  }

  NewFile file;
  int error = CreateFile(path, &file);
  if (error == EEXIST) {
    std::fprintf(stderr, "File %s must not already exist.\n", path);
    return PS_FMT_EXISTS;
  }
  if (error != 0) {
    std::fprintf(stderr, "Error opening file %s, errno = %d\n", path, error);
    return PS_FMT_FG_CREATE_FAILED;
  }

  int rc = PS_FMT_OK;
  uint64_t freeBytes = 0;
  uint64_t size = 0;
  // From here on the file exists, so no check may return directly: each sets rc and falls through
  // to the common removal below. The chain stops at the first failure, which gives one message per
  // run.
  int space = FreeBytes(&file, &freeBytes);
  if (space < 0) {
    std::fprintf(stderr, "Could not get file system statistics, errno = %d\n", errno);
    rc = PS_FMT_FG_STATFS_FAILED;
  } else if (space > 0) {
    std::fprintf(stderr, "Available space too big for ORVA ");
    std::fprintf(stderr, "to handle.\n");
    rc = PS_FMT_FG_SPACE_TOO_LARGE;
  } else if (!ParseSize(sizeText, false, &size)) {
    std::fprintf(stderr, "Illegal Size Specification %s\n", sizeText != nullptr ? sizeText : "");
    rc = PS_FMT_BAD_SIZE;
  } else if (size == 0) {
    std::fprintf(stderr, "File size for %s must be at least 1\n", path);
    rc = PS_FMT_BAD_SIZE;
  } else if (unit != PS_UNIT_KB && unit != PS_UNIT_MB && unit != PS_UNIT_GB) {
    std::fprintf(stderr, "Unknown size type; must be k|m\n");
    rc = PS_FMT_BAD_SIZE;
  }

  uint64_t bytes = 0;
  if (rc == PS_FMT_OK) {
    // Kilobytes round up to whole megabytes: 1500 KB is 1 with 476 left over, hence 2 MB. An
    // overflowing gigabyte count is saturated so that the limit test below refuses it.
    uint64_t megabytes = unit == PS_UNIT_KB ? size / 1024 + (size % 1024 != 0 ? 1 : 0) : size;
    if (unit == PS_UNIT_GB && __builtin_mul_overflow(megabytes, 1024u, &megabytes)) megabytes = UINT64_MAX;
    if (__builtin_mul_overflow(megabytes, static_cast<uint64_t>(kMegabyte), &bytes) ||
        bytes > static_cast<uint64_t>(PS_MAX_FORMAT_BYTES)) {
      std::fprintf(stderr, "File size for %s must be less than 68,589,453,312 bytes\n", path);
      rc = PS_FMT_BAD_SIZE;
    }
  }
  if (rc == PS_FMT_OK) {
    if (kind != PS_KIND_POOL) {
      // One megabyte is set aside and the rest rounded up to whole 4 MB partitions. For 6 MB,
      // beyond is 5 MB, rounds to 8 MB, and the file becomes 9 MB; 1 MB leaves beyond at 0 and
      // stays 1 MB.
      uint64_t beyond = bytes > static_cast<uint64_t>(kMegabyte) ? bytes - kMegabyte : 0;
      beyond = (beyond + kPartitionBytes - 1) / kPartitionBytes * kPartitionBytes;
      bytes = beyond + kMegabyte;
      if (kind == PS_KIND_LOG && bytes < static_cast<uint64_t>(9 * kMegabyte)) bytes = 9 * kMegabyte;
      // The limit was tested before rounding, and rounding up can pass it again.
      if (bytes > static_cast<uint64_t>(PS_MAX_FORMAT_BYTES)) bytes = PS_MAX_FORMAT_BYTES;
    }
    // Compared after rounding, because the adjusted size is what will be written.
    if (bytes > freeBytes) {
      std::fprintf(stderr, "Insufficient Space Available for file %s.\n", path);
      rc = PS_FMT_NO_SPACE;
    }
  }
  if (rc == PS_FMT_OK) {
    unsigned char* block = FillBlock();
    if (block == nullptr) {
      std::fprintf(stderr, "Insufficient memory to format file %s.\n", path);
      rc = PS_FMT_NO_SPACE;
    } else {
      if (FillFile(&file, bytes, block, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "Error writing file %s, errno = %d\n", path, errno);
        rc = PS_FMT_OPEN_WRITE_FAILED;
      }
      PK_FREE(block);
    }
  }
  if (rc != PS_FMT_OK) {
    if (!RemoveNewFile(path, &file)) std::fprintf(stderr, "Could not delete file %s \n", path);
    return rc;
  }
  std::printf("Allocated space for %s: %llu bytes\n", path, static_cast<unsigned long long>(bytes));
  std::fflush(stdout);
  CloseNewFile(&file);
  return PS_FMT_OK;
}

int psFmtVolCreateAllowed() { return 1; }

// ===========================================================================
// Background formatter
// ===========================================================================

int sunDoFormatFile(const char* path, const char* sizeText, int fileType, HiLo64* sizeOut,
                    FormatVolumeRequest* request) {
  // Cleared at once, so that every failure leaves a size of zero; only the successful end stores
  // the real one.
  if (sizeOut != nullptr) *sizeOut = HiLo64{0, 0};
  if (path == nullptr || path[0] == '\0') return PS_FMT_CREATE_FAILED;

  // getDiskFreeBytes: the file must not exist; it is created here once.
  struct stat existing;
  int rc = PS_FMT_OK;
  NewFile file;
  uint64_t freeBytes = 0;
  if (lstat(path, &existing) == 0) {
    // A device is never formatted nor defined: the driver opens only files.
    TRACE(TR_FORMAT, "getFreeDiskBytes:  File '%s' already exists.\n", path);
    rc = PS_FMT_EXISTS;
  } else {
    int error = CreateFile(path, &file);
    if (error == EEXIST) {
      TRACE(TR_FORMAT, "getFreeDiskBytes:  File '%s' already exists.\n", path);
      rc = PS_FMT_EXISTS;
    } else if (error != 0) {
      TRACE(TR_FORMAT, "getFreeDiskBytes Error creating file %s, errno = %d\n", path, error);
      rc = PS_FMT_CREATE_FAILED;
    } else {
      int space = FreeBytes(&file, &freeBytes);
      if (space < 0) {
        TRACE(TR_FORMAT, "Could not get file system statistics, errno = %d\n", errno);
        rc = PS_FMT_STATFS_FAILED;
      } else if (space > 0) {
        TRACE(TR_FORMAT, "Available space too big for ORVA to handle\n");
        rc = PS_FMT_SPACE_TOO_LARGE;
      }
    }
  }
  TRACE(TR_FORMAT, "sunDoFormatFile: return code %d from getDiskFreeBytes of %s.\n", rc, path);
  // In these two cases this call created no file, so there is nothing to close or remove. The
  // other failures come after the creation and must clean up.
  if (rc == PS_FMT_EXISTS || rc == PS_FMT_CREATE_FAILED) return rc;
  if (rc != PS_FMT_OK) {
    RemoveNewFile(path, &file);
    return rc;
  }
  TRACE(TR_FORMAT, "sunDoFormatFile: Free bytes on drive %s is %s.\n", path, Decimal(freeBytes).c_str());

  uint64_t megabytes = 0;
  uint64_t bytes = 0;
  if (!ParseSize(sizeText, true, &megabytes)) {
    rc = PS_FMT_BAD_SIZE;
  } else if (fileType < 0 || fileType > PS_FILE_LOG) {
    TRACE(TR_FORMAT, "sunDoFormatFile: Filetype not data, db, or log value is %d\n ", fileType);
    rc = PS_FMT_BAD_TYPE;
  } else {
    megabytes = AdjustMegabytes(megabytes, fileType);
    // The size must also fit a signed 64-bit number, since write offsets and the HiLo64 conversion
    // are signed. A size text that saturated in ParseSize fails here and is reported as lack of
    // space, not as a bad size.
    bool fits = !__builtin_mul_overflow(megabytes, static_cast<uint64_t>(kMegabyte), &bytes) &&
                bytes <= static_cast<uint64_t>(INT64_MAX);
    TRACE(TR_FORMAT, "sunDoFormatFile: adjusted size is %s\n", fits ? Decimal(bytes).c_str() : "too large");
    if (!fits || bytes > freeBytes) {
      TRACE(TR_FORMAT, "sunDoFormatFile: insufficient space on Drive.Needed space is %s, Amount available is %s\n",
            fits ? Decimal(bytes).c_str() : "too large", Decimal(freeBytes).c_str());
      rc = PS_FMT_NO_SPACE;
    }
  }
  if (rc == PS_FMT_OK && CancelRequested(request)) {
    TRACE(TR_FORMAT, "formatExtent: Cancel request detected for format of of %s.\n", path);
    rc = PS_FMT_CANCELLED;
  }
  if (rc != PS_FMT_OK) {
    RemoveNewFile(path, &file);
    return rc;
  }

  // formatExtent.
  unsigned char* block = FillBlock();
  if (block == nullptr) {
    TRACE(TR_FORMAT, "formatExtent: Insufficient memory to format file %s.\n", path);
    RemoveNewFile(path, &file);
    return PS_FMT_NO_SPACE;
  }
  SetState(request, PS_FMT_WRITING);
  TRACE(TR_FORMAT, "formatExtent: Changing status file allocated for %s.\n", path);
  HiLo64 written{0, 0};
  // With a request, progress goes straight into its bytesFormatted while the fill runs; the local
  // only stands in when there is none.
  int filled = FillFile(&file, bytes, block, request, request != nullptr ? &request->bytesFormatted : &written);
  // Kept before the block is freed and the file closed, as both may change errno ahead of the
  // trace below.
  int error = errno;
  PK_FREE(block);
  CloseNewFile(&file);
  // Tested before the general failure, so that a cancel is not reported as a write error.
  if (filled == PS_FMT_CANCELLED) {
    TRACE(TR_FORMAT, "formatExtent: Cancel request detected after creation of %s.\n", path);
    return PS_FMT_CANCELLED;
  }
  if (filled != 0) {
    TRACE(TR_FORMAT, "formatExtent: Error writing file %s, errno = %d\n", path, error);
    return PS_FMT_WRITE_FAILED;
  }
  if (sizeOut != nullptr) *sizeOut = LLtoI64(static_cast<int64_t>(bytes));
  return PS_FMT_OK;
}

int psFormatVolumeThread(void* argument) {
  auto* request = static_cast<FormatVolumeRequest*>(argument);
  if (request == nullptr) return PS_FMT_CREATE_FAILED;
  const char* path = request->volumeName;
  TRACE(TR_FORMAT, "psFormatVolumeThread: call to sunDoFormatFile for file %s filetype is %d  fileSizeIn is %s .\n",
        path, request->fileType, request->formatSize);
  HiLo64 sizeOut{0, 0};
  int rc = sunDoFormatFile(path, request->formatSize, request->fileType, &sizeOut, request);
  TRACE(TR_FORMAT, "psFormatVolumeThread: return from sunDoFormatFile for file %s, rc=%d\n", path, rc);
  // Starts as the format's result and is replaced by the definition's result once formatting
  // succeeded, so the return value tells how the last step reached ended.
  int result = rc;
  if (rc != PS_FMT_OK) {
    request->formatResult = rc;
    switch (rc) {
      case PS_FMT_EXISTS:
        outTextf(request->stream, 7862, path);
        break;
      case PS_FMT_NO_SPACE:
        outTextf(request->stream, 7860, path);
        break;
      case PS_FMT_OPEN_WRITE_FAILED:
        outTextf(request->stream, 7861, path);
        break;
      case PS_FMT_WRITE_FAILED:
        outTextf(request->stream, 7864, path);
        break;
      case PS_FMT_CREATE_FAILED:
        outTextf(request->stream, 7863, path);
        break;
      case PS_FMT_CANCELLED:
        outTextf(request->stream, 7866, path);
        break;
      // Results without a message of their own, such as a bad size or type, share this one, which
      // also shows the code.
      default:
        outTextf(request->stream, 7865, path, rc);
        break;
    }
  } else {
    request->bytesFormatted = sizeOut;
    char sizeText[32];
    TRACE(TR_FORMAT,
          "psFormatVolumeThread: return from sunDoFormatFile for file %s, filetype is %d , fileSizeIn is %s, "
          "fileSizeOut is %s\n",
          path, request->fileType, request->formatSize, I64toCh(sizeOut, sizeText, 10));
    SetState(request, PS_FMT_DEFINING);
    TRACE(TR_FORMAT, "psFormatVolumeThread: state is now defining volume for file %s.\n", path);
    // The file type picks which definition is made. Any other type that passed the formatter's
    // range check is only formatted, and counts as a success.
    switch (request->fileType) {
      case PS_FILE_DBVOL:
        result = db::VolumeAdmin().defineDbVolume(request);
        TRACE(TR_FORMAT, "psFormatVolumeThread: return code %d from defining db volume %s.\n", result, path);
        break;
      case PS_FILE_LOGVOL:
        result = db::VolumeAdmin().defineLogVolume(request);
        TRACE(TR_FORMAT, "psFormatVolumeThread: return code %d from defining log volume %s.\n", result, path);
        break;
      case PS_FILE_POOLVOL:
        result = db::VolumeAdmin().defineVolume(request);
        TRACE(TR_FORMAT, "psFormatVolumeThread: return code %d from definingvolume %s.\n", result, path);
        break;
      default:
        result = 0;
        break;
    }
  }
  // A background request belongs to this thread and is freed here, so its creator must not use it
  // afterwards. Otherwise the caller keeps it. The path comes from the request, which is why the
  // trace comes before the free and the return uses only a local.
  if (request->background) {
    TRACE(TR_FORMAT, "psFormatVolumeThread: background process ending for file %s. rc=%d.\n", path, result);
    // The end status is inverted from the result: 1 for success, 0 for any failure of the format
    // or the definition.
    procEndProcess(request->processNumber, result == 0 ? 1 : 0);
    PK_FREE(request);
  }
  return result;
}
