// The FILE device type: a sequential volume kept as one ordinary file, its
// position a byte offset. Fills row 2 of both operation vectors; offers the
// scratch names, file spellings and name resolution that the FILE library
// type uses, and the platform file I/O (PvrFio*) that REMOVABLEFILE shares.
// See device/README.md ("Volumes as files").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "device/pvr_calls.h"
#include "device/pvr_file.h"
#include "device/pvr_files_int.h"
#include "device/pvr_int.h"
#include "device/pvr_platform.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "device/pvr_media.h"
#include "table/tb.h"

namespace {

constexpr uint64_t kFileMaxSize = 68589453312ULL;  // 65,412 MiB
constexpr int kNameSize = PVR_FULL_NAME_SIZE;
constexpr int kPositionLength = 8;

// One open FILE volume, the mount point's device-type volume record.
struct FileVolDesc {
  HiLo64 maxSize;         // no write goes past it
  int32_t handle;         // 0 while no file is open
  int32_t nullVolume;     // data are counted, not stored
  uint64_t nullPosition;  // the simulated offset of a null volume
  int32_t mountMode;      // 0 read-only, 1 read/write
  int32_t writeBack;      // 1 while write-back is started as data are written
  uint64_t pendingFrom;   // written since the last write-back start: from here
  uint64_t pendingBytes;  // ... this many bytes
  uint64_t writes;        // writes begun so far: a sync begun after the n-th covers the first n
  struct WriteBackStarter* starter;  // its thread, from the first start on
  uint64_t sizeAtOpen;    // the file's length when it was opened for writing
  uint64_t foreignEnd;    // the end of bytes that another writer put there (0: none)
  int32_t locked;         // 1 while this open holds the file's write lock
  dev_t fileDev;          // the file, while locked
  ino_t fileIno;
};

// ---------------------------------------------------------------------------
// Ownership of FILE volume files between processes
// ---------------------------------------------------------------------------
//
// A FILE volume open for writing holds a write lock on the whole file (a
// lock of the open file description, which every other process sees): a
// second server whose catalogue names the same file (a copy of this one's
// database restored beside it) neither writes nor deletes it meanwhile.
// This process's own locked files are listed, so that its other opens of
// them (a delete right after the dismount, a second mount point) are not
// taken for another process's.

std::mutex gOwnedMutex;
std::set<std::pair<dev_t, ino_t>> gOwned;
// How long each volume file was, and when it was last modified, when this
// process last closed it after writing: a file unchanged since holds only
// this run's own bytes (a transaction that was rolled back leaves its
// bytes after the recorded end); a file changed since (another writer
// appended, or a new file took the number of a removed one) holds
// another's.
struct WrittenFile {
  uint64_t size;
  int64_t modifiedSec;
  int64_t modifiedNsec;
};
std::map<std::pair<dev_t, ino_t>, WrittenFile> gWrittenTo;

void NoteClosed(const struct stat& st) {
  gWrittenTo[{st.st_dev, st.st_ino}] =
      WrittenFile{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Whether every byte of the file is this run's own.
bool AllWrittenHere(const struct stat& st) {
  std::lock_guard<std::mutex> guard(gOwnedMutex);
  auto it = gWrittenTo.find({st.st_dev, st.st_ino});
  return it != gWrittenTo.end() && it->second.size >= static_cast<uint64_t>(st.st_size) &&
         it->second.modifiedSec == static_cast<int64_t>(st.st_mtim.tv_sec) &&
         it->second.modifiedNsec == static_cast<int64_t>(st.st_mtim.tv_nsec);
}

bool OwnedHere(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> guard(gOwnedMutex);
  return gOwned.count({dev, ino}) != 0;
}

// 0 locked; 1 another process holds the file; -1 the lock could not be
// asked for (a file system without locks: the file is used as before).
int LockWhole(int fd) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? 1 : -1;
}

// Whether another process holds the file open for writing as a volume.
bool HeldElsewhere(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  if (fstat(fd, &st) == 0 && !OwnedHere(st.st_dev, st.st_ino)) held = LockWhole(fd) == 1;
  close(fd);
  return held;
}

std::string Decimal(uint64_t v) { return std::to_string(v); }

// A write shorter than one transfer buffer of a large object ends a
// transfer (the flush of the transaction usually follows).
constexpr uint64_t kTransferBuffer = 256 * 1024;
// Write-back of a volume's data is started once this many written bytes
// have gathered, so that the flush at the end of a transaction finds little
// left to write. A start every transfer buffer slowed the writes of a fast
// disk by about half (the system's own write-back competing with each
// small start); a few MiB at a time keep the disk busy without it.
constexpr uint64_t kWriteBackChunk = 8 * 1024 * 1024;

int WriteBackDefault(int handle, uint64_t offset, uint64_t length) {
  return sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}
pvr::WriteBackFunc gWriteBack = nullptr;
pvr::VolumeSyncFunc gVolumeSync = nullptr;

// A FILE volume's sync: 0, or -1 with errno.
int VolumeSync(int handle) { return gVolumeSync != nullptr ? gVolumeSync(handle) : fsync(handle); }

uint64_t U64(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

FileVolDesc* Desc(pvrMountDesc* mp) { return mp != nullptr ? static_cast<FileVolDesc*>(mp->volume) : nullptr; }
const char* VolName(const pvrMountDesc* mp) { return mp != nullptr ? mp->volName : ""; }

int ByteOrderDefault() { return smCanOurEndianGetAlong(); }
pvr::ByteOrderFunc gByteOrder = nullptr;
pvr::DriveMappingFunc gDriveMapping = nullptr;

// A FILE position: the offset's 8-byte image in this platform's order (low
// word first, little-endian), all 8 bytes reversed when the database
// server's order differs.
void EncodePosition(uint64_t offset, char* position) {
  unsigned char b[kPositionLength];
  for (int i = 0; i < kPositionLength; ++i) b[i] = static_cast<unsigned char>(offset >> (8 * i));
  if (pvr::SameByteOrder() == 0)
    for (int i = 0; i < kPositionLength / 2; ++i) std::swap(b[i], b[kPositionLength - 1 - i]);
  std::memcpy(position, b, kPositionLength);
}
// Converts a copy, so the caller's position stays as it was given.
uint64_t DecodePosition(const char* position) {
  unsigned char b[kPositionLength];
  std::memcpy(b, position, kPositionLength);
  if (pvr::SameByteOrder() == 0)
    for (int i = 0; i < kPositionLength / 2; ++i) std::swap(b[i], b[kPositionLength - 1 - i]);
  uint64_t offset = 0;
  for (int i = kPositionLength - 1; i >= 0; --i) offset = offset << 8 | b[i];
  return offset;
}

// The last component (after the last "/") changed to lower or upper case.
std::string WithLastComponent(const std::string& path, bool upper) {
  std::string out = path;
  size_t slash = out.rfind('/');
  for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) out[i] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// The null-volume options: NULLPOOLNAME (any of them) equal to the pool
// name, or NULLFILEDEVCLASS YES.
bool IsNullVolume(const char* poolName) {
  const ServerOptions* o = optServerOptions();
  if (o == nullptr) return false;
  if (o->nullFileDevClass != 0) return true;
  if (poolName == nullptr || poolName[0] == '\0') return false;
  for (int i = 0; i < OPT_NULL_POOLS; ++i)
    if (o->nullPoolNames[i][0] != '\0' && std::strcmp(o->nullPoolNames[i], poolName) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The volume operations (row 2 of PvrCallVectorIO)
// ---------------------------------------------------------------------------

int FileFlush(pvrMountDesc* mp);

// OPEN after the mount: steps 4 to 11 (the name is the mounted or
// generated one). Nothing is left allocated or open when it fails.
int OpenVolume(pvrMountDesc* mp, pvrClassDesc* cls, char* name, int mountMode, int use, int empty,
               bool viaLibrary, int* twoSided, HiLo64* estCapacity, int* volAttrLen, const char* poolName) {
  char found[kNameSize];
  int exists = viaLibrary ? 0 : FileDoesVolExist(name, found);
  if (exists != 0 && use == MPUSE_OBJECTSET) StrCopyCut(name, kNameSize, found);
  {
    // Other sessions' volume look-ups read the mount point's name under the
    // PVRV mutex and the class latch (whatever its state): it changes under
    // both. The caller of the open holds neither while this agent runs.
    pvr::VarsLock lock;
    pvr::LatchExclusive(cls);
    StrCopyCut(mp->volName, sizeof mp->volName, name);
    mp->volNameLen = static_cast<int32_t>(std::strlen(mp->volName));
    pvr::Unlatch(cls);
  }
  if (exists != 0 && mountMode == 1) {
    int message = use == MPUSE_IMPORTEXPORT                               ? 8338
                  : use == MPUSE_DUMPLOADDB                               ? 8553
                  : use == MPUSE_DBBACKUP || use == MPUSE_DBSNAPSHOT       ? 8495
                  : use == MPUSE_OBJECTSET                                ? 8375
                                                                          : 0;
    if (message != 0) {
      outMsgf(message, "FILE", name);
      return 4;
    }
  }

  auto* d = static_cast<FileVolDesc*>(PK_ALLOC(sizeof(FileVolDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "FileVolDesc", static_cast<int>(sizeof(FileVolDesc)));
    return 20;
  }
  std::memset(d, 0, sizeof *d);
  d->maxSize = H64(std::min<uint64_t>(U64(cls->maxCapacity), kFileMaxSize));
  d->mountMode = mountMode;
  d->writeBack = mountMode == 1 ? 1 : 0;

  if (IsNullVolume(poolName)) {
    d->nullVolume = 1;
  } else if (mp->forClient == 0) {
    char mapped[kNameSize];
    if (pvr::FileApplyDriveDir(mapped, sizeof mapped, name, cls) == 0) {
      TRACE(TR_PVRFILE, "FILE volume %s is not reached through this server's directory.\n", name);
      PK_FREE(d);
      return 4;
    }
    char spelled[kNameSize];
    FileDoesVolExist(mapped, spelled);
    int fd = 0;
    // A new volume's file is made here and nowhere truncated: a file of
    // the name that exists already is opened as it is.
    bool created = false;
    if (mountMode == 1 && empty != 0 && !viaLibrary) {
      int made = open(spelled, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (made >= 0) {
        close(made);
        created = true;
      }
    }
    if (PvrFioOpen(spelled, mountMode, 0, &fd) != 0) {
      TRACE(TR_PVRFILE, "Open of FILE volume %s (%s) failed, errno=%d.\n", name, spelled, errno);
      PK_FREE(d);
      return 4;
    }
    d->handle = fd;
    if (mountMode == 1) {
      struct stat st {};
      if (fstat(fd, &st) != 0) {
        TRACE(TR_PVRFILE, "Status of FILE volume %s (%s) unknown, errno=%d.\n", name, spelled, errno);
        close(fd);
        PK_FREE(d);
        return 4;
      }
      d->sizeAtOpen = static_cast<uint64_t>(st.st_size);
      // A library's new scratch volume holds what the library put there
      // for this mount to write over.
      if (!created && !(empty != 0 && viaLibrary) && d->sizeAtOpen > 0 && !AllWrittenHere(st))
        d->foreignEnd = d->sizeAtOpen;
      const bool ownOpen = OwnedHere(st.st_dev, st.st_ino);
      int lock = ownOpen ? -1 : LockWhole(fd);
      if (lock == 1) {
        outMsgf(29056, name);
        close(fd);
        PK_FREE(d);
        return 4;
      }
      // A volume that holds nothing in the catalogue, whose file another
      // writer filled, is not written over.
      if (empty != 0 && d->foreignEnd > 0) {
        outMsgf(29057, name, Decimal(d->sizeAtOpen).c_str(), Decimal(0).c_str());
        close(fd);
        PK_FREE(d);
        return 4;
      }
      // An empty volume starts empty: what this run wrote there before is
      // no volume's data any more.
      if (empty != 0 && !viaLibrary && d->sizeAtOpen > 0 && lock == 0 && ftruncate(fd, 0) == 0) d->sizeAtOpen = 0;
      if (lock == 0) {
        std::lock_guard<std::mutex> guard(gOwnedMutex);
        gOwned.insert({st.st_dev, st.st_ino});
        d->locked = 1;
        d->fileDev = st.st_dev;
        d->fileIno = st.st_ino;
      }
    }
  }
  *twoSided = 0;
  *estCapacity = cls->maxCapacity;
  if (empty != 0) *volAttrLen = 0;
  mp->volume = d;
  outMsgf(8340, "FILE", mp->volName);
  if (d->nullVolume != 0) outMsgf(8371, mp->volName);
  return 0;
}

int FileOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int mountMode, int usageFlag,
             int emptyFlag, int, int* twoSided, HiLo64* estCapacity, char*, int* volAttrLen, const char* poolName,
             int volId, int) {
  if (mp == nullptr || mp->devClass == nullptr || twoSided == nullptr || estCapacity == nullptr ||
      volAttrLen == nullptr || volNameLen < 0 || volNameLen >= kNameSize || (volNameLen > 0 && volName == nullptr))
    return 4;
  pvrClassDesc* cls = mp->devClass;
  char name[kNameSize] = "";
  if (volNameLen > 0) {
    std::memcpy(name, volName, static_cast<size_t>(volNameLen));
    name[volNameLen] = '\0';
  }
  TRACE(TR_PVRFILE, "FileOpen: volume %s, mode %d, use %d, empty %d.\n", name, mountMode, usageFlag, emptyFlag);
  MmsMountReq request{whichSide, volNameLen == 0 ? 1 : 0, emptyFlag, usageFlag, 0, mountMode};
  bool viaLibrary = false;
  if (cls->library[0] != '\0') {
    int rc = pvrlib::MmsMountVolume(name, poolName, &request, mp);
    if (rc != 0) {
      TRACE(TR_PVRFILE, "FileOpen: mount of %s through library %s failed, rc=%d.\n", name, cls->library, rc);
      return 4;
    }
    viaLibrary = true;
  } else if (volNameLen == 0) {
    int length = 0;
    if (FileGenerateScratchName(cls, FileScratchExtension(usageFlag), static_cast<uint32_t>(volId), name,
                                &length) != 0)
      return 4;
  }
  int rc = OpenVolume(mp, cls, name, mountMode, usageFlag, emptyFlag, viaLibrary, twoSided, estCapacity,
                      volAttrLen, poolName);
  if (rc != 0 && viaLibrary) pvrlib::MmsDismountVolume(mp->drive, name, nullptr);
  return rc;
}

int FileReopen(pvrMountDesc* mp, int, int, int emptyFlag, int, int* twoSided, HiLo64* estCapacity, char*,
               int* volAttrLen) {
  if (mp == nullptr || mp->devClass == nullptr || twoSided == nullptr || estCapacity == nullptr) return 4;
  *twoSided = 0;
  *estCapacity = mp->devClass->maxCapacity;
  if (emptyFlag != 0 && volAttrLen != nullptr) *volAttrLen = 0;
  return 0;
}

int FileGetHomePos(pvrMountDesc*, char* position, int* positionLen) {
  if (position == nullptr || positionLen == nullptr) return 21;
  std::memset(position, 0, kPositionLength);
  *positionLen = kPositionLength;
  return 0;
}

// The current offset: the simulated one of a null volume or the file's.
int CurrentOffset(FileVolDesc* d, uint64_t* offset) {
  if (d->nullVolume != 0) {
    *offset = d->nullPosition;
    return 0;
  }
  HiLo64 at{};
  if (PvrFioTell(d->handle, &at) != 0) return 30;
  *offset = U64(at);
  return 0;
}

int FileGetPos(pvrMountDesc* mp, char* position, int* positionLen) {
  FileVolDesc* d = Desc(mp);
  if (d == nullptr || position == nullptr || positionLen == nullptr) return 30;
  uint64_t offset = 0;
  if (CurrentOffset(d, &offset) != 0) {
    OUT_DIAG("Error getting position of FILE volume %s.", VolName(mp));
    return 30;
  }
  EncodePosition(offset, position);
  *positionLen = kPositionLength;
  return 0;
}

int FilePos(pvrMountDesc* mp, const char* position, int positionLen, HiLo64* bytesToSkip) {
  FileVolDesc* d = Desc(mp);
  if (d == nullptr || position == nullptr || bytesToSkip == nullptr) return 30;
  if (positionLen != kPositionLength) {
    OUT_DIAG("Invalid position length %d for FILE volume %s.", positionLen, VolName(mp));
    return 21;
  }
  uint64_t target = DecodePosition(position) + U64(*bytesToSkip);
  if (d->nullVolume != 0) {
    d->nullPosition = target;
  } else if (PvrFioSeek(d->handle, H64(target)) != 0) {
    OUT_DIAG("Error positioning FILE volume %s to %llu.", VolName(mp), static_cast<unsigned long long>(target));
    return 30;
  }
  *bytesToSkip = HiLo64{0, 0};
  return 0;
}

int FileRead(pvrMountDesc* mp, void* buffer, int numBytes, int* bytesRead) {
  FileVolDesc* d = Desc(mp);
  if (d == nullptr || bytesRead == nullptr || numBytes < 0 || (buffer == nullptr && numBytes > 0)) return 30;
  if (d->nullVolume != 0) {
    *bytesRead = numBytes;
    d->nullPosition += static_cast<uint64_t>(numBytes);
    return 0;
  }
  if (PvrFioRead(d->handle, buffer, numBytes, bytesRead) != 0) {
    OUT_DIAG("Error reading FILE volume %s.", VolName(mp));
    return 30;
  }
  return 0;
}

// The thread that starts a volume's write-back, so that a start that waits
// (for the file system's journal, or a full request queue of the disk)
// never holds up the volume's writes. The agent's thread hands it ranges;
// ranges handed while one waits are joined into one (a start over bytes not
// dirty writes nothing). After a write shorter than a write-back chunk (the
// end of a transfer) it also syncs the volume ahead of the flush, so that
// the sync runs while the transaction's catalogue work goes on; the flush
// then waits for it and syncs again only when a write came after it began.
// The flush and the dismount wait until no start or sync runs, so the
// thread never uses the file after its close.
struct WriteBackStarter {
  MutexHandle mutex;
  ConditionHandle wake;  // a range queued, or the end asked for
  ConditionHandle idle;  // a start ended
  int thread;
  int handle;
  uint64_t from, to;  // the range queued: [from, to), empty when equal
  int running;        // a start is under way
  int stop;           // the thread is to end
  int error;          // errno of a failed start not yet reported
  int failed;         // a start failed: no more starts
  int syncQueued;     // a sync ahead of the flush is asked for, not begun
  uint64_t syncFor;   // ... covering the volume's first syncFor writes
  uint64_t syncedTo;  // the writes covered by the last sync ahead that succeeded
  int syncError;      // errno of a failed sync ahead, not yet given to a flush
};

int WriteBackThread(void* argument) {
  auto* w = static_cast<WriteBackStarter*>(argument);
  pkAcquireMutex(&w->mutex);
  for (;;) {
    while (w->from == w->to && w->syncQueued == 0 && w->stop == 0) pkWaitCondition(&w->wake, &w->mutex);
    if (w->stop != 0) break;
    if (w->from == w->to) {
      // The sync ahead of the flush: it covers every write that returned
      // before it was asked for.
      const uint64_t writes = w->syncFor;
      w->syncQueued = 0;
      w->running = 1;
      pkReleaseMutex(&w->mutex);
      int rc = VolumeSync(w->handle);
      int error = rc != 0 ? errno : 0;
      pkAcquireMutex(&w->mutex);
      w->running = 0;
      if (rc != 0) w->syncError = error != 0 ? error : EIO;
      else if (writes > w->syncedTo) w->syncedTo = writes;
      pkBroadcastCondition(&w->idle);
      continue;
    }
    const uint64_t from = w->from, length = w->to - w->from;
    w->from = w->to = 0;
    w->running = 1;
    pkReleaseMutex(&w->mutex);
    int rc = gWriteBack != nullptr ? gWriteBack(w->handle, from, length) : WriteBackDefault(w->handle, from, length);
    int error = rc != 0 ? errno : 0;
    pkAcquireMutex(&w->mutex);
    w->running = 0;
    if (rc != 0) {
      w->failed = 1;
      w->error = error != 0 ? error : EIO;
      w->from = w->to = 0;
    }
    pkBroadcastCondition(&w->idle);
  }
  pkReleaseMutex(&w->mutex);
  return 0;
}

// Reports a failed start once (held: the starter's mutex); the volume's
// data then wait for its flush.
void ReportWriteBackFailure(pvrMountDesc* mp, FileVolDesc* d, WriteBackStarter* w) {
  if (w->error == 0) return;
  d->writeBack = 0;
  if (w->error == EINVAL || w->error == ESPIPE || w->error == ENOSYS || w->error == EOPNOTSUPP)
    TRACE(TR_PVRFILE, "FILE volume %s: write-back cannot be started here, errno=%d.\n", VolName(mp), w->error);
  else
    OUT_DIAG("Write-back of FILE volume %s could not be started, errno=%d; its data are written at its flush.",
             VolName(mp), w->error);
  w->error = 0;
}

// Waits until no start or sync runs and drops the range and the sync
// queued (a flush writes and syncs them itself); with `end`, ends the thread
// too. *synced tells whether a sync ahead covered every write of the
// volume, *syncError the errno of a failed one (0 when none failed).
void QuiesceWriteBack(pvrMountDesc* mp, FileVolDesc* d, bool end, bool* synced = nullptr,
                      int* syncError = nullptr) {
  if (synced != nullptr) *synced = false;
  if (syncError != nullptr) *syncError = 0;
  WriteBackStarter* w = d->starter;
  if (w == nullptr) return;
  pkAcquireMutex(&w->mutex);
  w->from = w->to = 0;
  w->syncQueued = 0;
  while (w->running != 0) pkWaitCondition(&w->idle, &w->mutex);
  ReportWriteBackFailure(mp, d, w);
  if (synced != nullptr) *synced = d->writes > 0 && w->syncedTo == d->writes;
  if (syncError != nullptr) *syncError = w->syncError;
  w->syncError = 0;
  if (end) {
    w->stop = 1;
    pkSignalCondition(&w->wake);
  }
  pkReleaseMutex(&w->mutex);
  if (!end) return;
  pkJoinThread(w->thread);
  pkDestroyCondition(&w->idle);
  pkDestroyCondition(&w->wake);
  pkDestroyMutex(&w->mutex);
  delete w;
  d->starter = nullptr;
}

// Hands what was written since the last start to the starter, once a chunk
// has gathered or (`all`) whatever there is. Only a start: the flush stays
// the one that makes the data durable, and its sync still sees any error of
// this write-back.
// With `sync`, the starter then syncs the volume ahead of its flush.
void StartWriteBack(pvrMountDesc* mp, FileVolDesc* d, bool all, bool sync = false) {
  if (d->writeBack == 0 || (d->pendingBytes == 0 && !sync) || (!all && d->pendingBytes < kWriteBackChunk)) return;
  const uint64_t from = d->pendingFrom, to = d->pendingFrom + d->pendingBytes;
  d->pendingFrom = to;
  d->pendingBytes = 0;
  WriteBackStarter* w = d->starter;
  if (w == nullptr) {
    w = new (std::nothrow) WriteBackStarter{};
    if (w == nullptr) {
      d->writeBack = 0;
      return;
    }
    w->handle = d->handle;
    pkCreateMutex(&w->mutex);
    pkCreateCondition(&w->wake);
    pkCreateCondition(&w->idle);
    if (pkBeginNamedThread(WriteBackThread, w, nullptr, &w->thread, "WriteBackThread") != 0) {
      TRACE(TR_PVRFILE, "FILE volume %s: no thread to start its write-back.\n", VolName(mp));
      pkDestroyCondition(&w->idle);
      pkDestroyCondition(&w->wake);
      pkDestroyMutex(&w->mutex);
      delete w;
      d->writeBack = 0;
      return;
    }
    d->starter = w;
  }
  pkAcquireMutex(&w->mutex);
  ReportWriteBackFailure(mp, d, w);
  if (w->failed == 0) {
    if (from != to && w->from == w->to) {
      w->from = from;
      w->to = to;
    } else if (from != to) {
      w->from = std::min(w->from, from);
      w->to = std::max(w->to, to);
    }
    if (sync) {
      w->syncQueued = 1;
      w->syncFor = d->writes;
    }
    pkSignalCondition(&w->wake);
  }
  pkReleaseMutex(&w->mutex);
}

// Counts `written` bytes at `offset` towards the next write-back start.
// A write shorter than a chunk ends a transfer (the flush of the
// transaction usually follows): what is pending is started at once, and
// the volume synced ahead of the flush.
void NoteWritten(pvrMountDesc* mp, FileVolDesc* d, uint64_t offset, int written) {
  if (d->writeBack == 0 || written <= 0) return;
  if (offset != d->pendingFrom + d->pendingBytes) {
    StartWriteBack(mp, d, true);
    d->pendingFrom = offset;
  }
  d->pendingBytes += static_cast<uint64_t>(written);
  const bool ends = static_cast<uint64_t>(written) < kTransferBuffer;
  StartWriteBack(mp, d, ends, ends);
}

int FileWrite(pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten) {
  FileVolDesc* d = Desc(mp);
  if (d == nullptr || bytesWritten == nullptr || numBytes < 0 || (buffer == nullptr && numBytes > 0)) return 30;
  *bytesWritten = 0;
  uint64_t offset = 0;
  if (CurrentOffset(d, &offset) != 0) {
    OUT_DIAG("Error finding position of FILE volume %s.", VolName(mp));
    return 30;
  }
  uint64_t maxSize = U64(d->maxSize);
  uint64_t room = offset < maxSize ? maxSize - offset : 0;
  int allowed = room < static_cast<uint64_t>(numBytes) ? static_cast<int>(room) : numBytes;
  int written = 0;
  if (d->nullVolume != 0) {
    written = allowed;
    d->nullPosition += static_cast<uint64_t>(allowed);
  } else if (allowed > 0 && (++d->writes, PvrFioWrite(d->handle, buffer, allowed, &written) != 0)) {
    OUT_DIAG("Error writing FILE volume %s.", VolName(mp));
    return 30;
  } else {
    NoteWritten(mp, d, offset, written);
  }
  *bytesWritten = written;
  if (written == numBytes) return 0;
  if (written == allowed) {
    outMsgf(8341, "FILE", VolName(mp));
    return FileFlush(mp);
  }
  outMsgf(8785, "FILE", VolName(mp));
  FileFlush(mp);
  return 30;
}

int FileFlush(pvrMountDesc* mp) {
  FileVolDesc* d = Desc(mp);
  if (d == nullptr) return 30;
  if (d->nullVolume != 0 || d->mountMode != 1 || d->handle == 0) return 0;
  bool synced = false;
  int syncError = 0;
  QuiesceWriteBack(mp, d, false, &synced, &syncError);
  int rc = 0;
  if (syncError != 0) {
    // The sync ahead failed: what it covered may not be on the disk, and a
    // second sync need not say so again.
    OUT_DIAG("Error %d syncing FILE volume %s ahead of its flush.", syncError, VolName(mp));
    rc = 30;
  } else if (!synced) {
    rc = VolumeSync(d->handle) == 0 ? 0 : 30;
  }
  if (rc != 0) OUT_DIAG("Error %d flushing FILE volume %s.", rc, VolName(mp));
  // The sync wrote everything out: nothing is pending for write-back.
  d->pendingFrom += d->pendingBytes;
  d->pendingBytes = 0;
  return rc;
}

int FileDismount(pvrMountDesc* mp) {
  if (mp == nullptr) return 30;
  FileVolDesc* d = Desc(mp);
  int closeRc = 0;
  if (d != nullptr && d->handle != 0) {
    FileFlush(mp);
    QuiesceWriteBack(mp, d, true);
    struct stat st {};
    const bool known = d->mountMode == 1 && d->locked != 0 && fstat(d->handle, &st) == 0;
    closeRc = PvrFioClose(d->handle);
    d->handle = 0;
    if (d->locked != 0) {
      std::lock_guard<std::mutex> guard(gOwnedMutex);
      gOwned.erase({d->fileDev, d->fileIno});
      if (known) NoteClosed(st);
      d->locked = 0;
    }
  }
  int rc = 0;
  if (mp->devClass != nullptr && mp->devClass->library[0] != '\0')
    rc = pvrlib::MmsDismountVolume(mp->drive, mp->volName, mp);
  if (closeRc != 0) {
    OUT_DIAG("Error closing FILE volume %s.", VolName(mp));
    rc = 30;
  }
  if (d != nullptr) PK_FREE(d);
  mp->volume = nullptr;
  return rc;
}

int FileSeekAppendPos(pvrMountDesc* mp, char* position, int* positionLen, HiLo64* amtWasted) {
  FileVolDesc* d = Desc(mp);
  if (d == nullptr || position == nullptr || positionLen == nullptr || amtWasted == nullptr) return 30;
  uint64_t offset = 0;
  if (CurrentOffset(d, &offset) != 0) {
    OUT_DIAG("Error finding position of FILE volume %s.", VolName(mp));
    return 30;
  }
  // Appended at a place before the file's end when it was opened, this
  // server would overwrite bytes that it did not write: another server
  // wrote past the end this one recorded.
  if (d->nullVolume == 0 && d->mountMode == 1 && offset < d->foreignEnd) {
    outMsgf(29057, VolName(mp), Decimal(d->foreignEnd).c_str(), Decimal(offset).c_str());
    return 30;
  }
  EncodePosition(offset, position);
  *positionLen = kPositionLength;
  *amtWasted = HiLo64{0, 0};
  return 0;
}

int FileQueryWaste(pvrMountDesc*, const char*, int, HiLo64* amtWasted) {
  if (amtWasted != nullptr) *amtWasted = HiLo64{0, 0};
  return 0;
}

// ---------------------------------------------------------------------------
// The services (row 2 of PvrCallVectorGen)
// ---------------------------------------------------------------------------

int FileMatchVolName(pvrClassDesc* cls, const char* volName, const char* pattern) {
  if (volName == nullptr || pattern == nullptr) return 0;
  if (pvr::MatchText(volName, pattern) != 0) return 1;
  if (PvrIsAbsolutePath(volName) != 0) return 0;
  if (PvrIsSimpleFileName(volName) == 0) return PvrMatchRelativePattern(volName, pattern) == 1 ? 1 : 0;
  if (cls == nullptr || cls->directory[0] == '\0') return 0;
  char full[kNameSize];
  if (PvrBuildPath(cls->directory, volName, full, sizeof full) == 0) return 0;
  return pvr::MatchText(full, pattern);
}

uint64_t CapacityValue(const DevClassAttrib& item) {
  HiLo64 v{};
  if (item.value != nullptr && item.length == 8) std::memcpy(&v, item.value, 8);
  return U64(v);
}

void Append(DevClassAttrib* items, int* count, int index, const char* text) {
  DevClassAttrib& item = items[*count];
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(PVR_ATTRIB_VALUE_SIZE)) n = PVR_ATTRIB_VALUE_SIZE;
  item.index = index;
  item.length = static_cast<int32_t>(n);
  if (n > 0) std::memcpy(item.value, text, n);
  ++*count;
}

int FileValidateAttribs(int, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {
  if (items == nullptr || count == nullptr || badIndex == nullptr) return 21;
  bool libraryInList = false, directoryInList = false, shared = false;
  for (int i = 0; i < *count; ++i) {
    if (items[i].index == PVR_ATTR_LIBRARY) libraryInList = true;
  }
  for (int i = 0; i < *count; ++i) {
    const DevClassAttrib& item = items[i];
    int rc = 0;
    switch (item.index) {
      case PVR_ATTR_NONE:
      case PVR_ATTR_DEVTYPE:
        break;
      case PVR_ATTR_FORMAT:
        if (pvr::AttribInt(item) != 0) rc = 41;
        break;
      case PVR_ATTR_MOUNTLIMIT: {
        int32_t limit = pvr::AttribInt(item);
        bool library = existing != nullptr ? existing->library[0] != '\0' : libraryInList;
        if (limit > 256 && !(limit == PVR_MOUNTLIMIT_DRIVES && library)) rc = 41;
        break;
      }
      case PVR_ATTR_MAXCAPACITY:
        if (CapacityValue(item) > kFileMaxSize) rc = 41;
        break;
      case PVR_ATTR_LIBRARY:
        break;
      case PVR_ATTR_DIRECTORY:
        directoryInList = true;
        break;
      case PVR_ATTR_SHARED:
        shared = pvr::AttribInt(item) == 1;
        break;
      default:
        rc = 42;
    }
    if (rc != 0) {
      *badIndex = item.index;
      return rc;
    }
  }
  bool existingDirectory = existing != nullptr && existing->directory[0] != '\0';
  bool needDirectory = (existing == nullptr && !directoryInList) || (shared && !directoryInList && !existingDirectory);
  if (needDirectory) {
    char here[kNameSize];
    if (PvrExpandPath(".", here, sizeof here - 1) != 1 || *count >= PVR_ATTRIB_ITEMS) {
      *badIndex = PVR_ATTR_DIRECTORY;
      return 41;
    }
    Append(items, count, PVR_ATTR_DIRECTORY, here);
  }
  bool existingLibrary = existing != nullptr && existing->library[0] != '\0';
  if (shared && !libraryInList && !existingLibrary) {
    if (*count >= PVR_ATTRIB_ITEMS) {
      *badIndex = PVR_ATTR_LIBRARY;
      return 41;
    }
    Append(items, count, PVR_ATTR_LIBRARY, existing != nullptr ? existing->name : "");
  }
  return 0;
}

// The attributes a FILE class keeps; FORMAT is passed over.
const pvr::AttribPlace kFileAttribPlaces[] = {
    {PVR_ATTR_FORMAT, pvr::AttribStore::Skip, 0, 0},
    pvr::kDevTypePlace,
    pvr::kMountLimitPlace,
    pvr::kZeroedCapacityPlace,
    pvr::kLibraryPlace,
    {PVR_ATTR_DIRECTORY, pvr::AttribStore::Text, offsetof(DevClassAttrRecord, directory),
     sizeof(DevClassAttrRecord::directory)},
    {PVR_ATTR_SHARED, pvr::AttribStore::Int, offsetof(DevClassAttrRecord, shared), 0},
};

int FileExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults) {
  if (r == nullptr) return 21;
  if (defaults != 0) {
    r->mountLimit = 1;
    r->maxCapacity = H64(4194304);
    r->format = 0;
    r->library[0] = '\0';
    r->directory[0] = '\0';
    r->shared = 0;
    r->attrMask = PvrAttrBit(PVR_ATTR_FORMAT) | PvrAttrBit(PVR_ATTR_MOUNTLIMIT) | PvrAttrBit(PVR_ATTR_MAXCAPACITY) |
                  PvrAttrBit(PVR_ATTR_DIRECTORY);
  }
  pvr::StoreClassAttribs(items, count, r, kFileAttribPlaces, "");
  if (r->shared == 1 && r->library[0] == '\0') {
    StrCopyCut(r->library, sizeof r->library, r->className);
    r->attrMask |= PvrAttrBit(PVR_ATTR_LIBRARY);
    // The list is the caller's own (its value places are writable): its
    // empty LIBRARY entry receives the name too.
    for (int i = 0; items != nullptr && i < count; ++i) {
      if (items[i].index == PVR_ATTR_LIBRARY && items[i].length == 0 && items[i].value != nullptr) {
        size_t n = std::strlen(r->library);
        std::memcpy(items[i].value, r->library, n);
        const_cast<DevClassAttrib&>(items[i]).length = static_cast<int32_t>(n);
      }
    }
  }
  return 0;
}

int FileDeleteVolume(pvrClassDesc* cls, const char* volName) {
  if (cls == nullptr || volName == nullptr) return 21;
  char library[sizeof cls->library];
  StrCopyCut(library, sizeof library, cls->library);
  char mapped[kNameSize];
  int ok = pvr::FileApplyDriveDir(mapped, sizeof mapped, volName, cls);
  pvr::ReleaseCallerLocks(cls);
  char found[kNameSize];
  if (ok != 0 && FileDoesVolExist(mapped, found) == 1 && HeldElsewhere(found)) {
    // Another process writes it as its volume: its file stays.
    outMsgf(29056, volName);
  } else if (ok == 0 || (FileDoesVolExist(mapped, found) == 1 && unlink(found) != 0)) {
    OUT_DIAG("Unable to delete FILE volume %s.", volName);
  }
  if (library[0] != '\0') return pvrlib::MmsDeleteVolume(library, volName);
  return 0;
}

int FileRejectVolume(pvrClassDesc* cls, const char* volName) {
  pvr::ReleaseCallerLocks(cls);
  outMsgf(8449, volName != nullptr ? volName : "");
  return 0;
}

int FileGetModel(void* probe) {
  auto* m = static_cast<PvrModelRecord*>(probe);
  if (m == nullptr) return 30;
  char upper[sizeof m->deviceName];
  StrCopyCut(upper, sizeof upper, m->deviceName);
  for (char* c = upper; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  if (std::strcmp(upper, "FILE") != 0) return 30;
  std::strcpy(m->deviceName, upper);
  m->model = 999;
  m->modelA = 0;
  m->modelB = 0;
  return 0;
}

int FileTestReady(MmsDriveDesc*, pvrMountDesc*) { return 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Byte order and drive mapping
// ---------------------------------------------------------------------------

namespace pvr {

int SameByteOrder() { return gByteOrder != nullptr ? gByteOrder() : ByteOrderDefault(); }

ByteOrderFunc SetByteOrderForTest(ByteOrderFunc function) {
  ByteOrderFunc before = gByteOrder;
  gByteOrder = function;
  return before;
}

DriveMappingFunc SetDriveMappingForTest(DriveMappingFunc function) {
  DriveMappingFunc before = gDriveMapping;
  gDriveMapping = function;
  return before;
}

WriteBackFunc SetWriteBackForTest(WriteBackFunc function) {
  WriteBackFunc before = gWriteBack;
  gWriteBack = function;
  return before;
}

VolumeSyncFunc SetVolumeSyncForTest(VolumeSyncFunc function) {
  VolumeSyncFunc before = gVolumeSync;
  gVolumeSync = function;
  return before;
}

int FileApplyDriveDir(char* out, size_t outSize, const char* volName, pvrClassDesc* cls) {
  if (out == nullptr || volName == nullptr) return 0;
  char map[kNameSize];
  int mapped = cls == nullptr                ? 0
               : gDriveMapping != nullptr    ? gDriveMapping(cls, map, sizeof map)
                                             : PvrGetDriveMappingDir(cls, map, sizeof map);
  size_t dirLength = cls != nullptr ? std::strlen(cls->directory) : 0;
  if (mapped == 1 && dirLength > 0 && std::strncmp(volName, cls->directory, dirLength) == 0) {
    const char* rest = volName + dirLength;
    if (*rest == '/' || *rest == '\\') ++rest;
    char joined[kNameSize];
    if (PvrBuildPath(map, rest, joined, sizeof joined) == 1) {
      char base[kNameSize];
      if (PvrExpandPath(map, base, sizeof base) != 1 || PvrExpandPath(joined, out, outSize) != 1) return 0;
      size_t n = std::strlen(base);
      bool inside = std::strncmp(out, base, n) == 0 &&
                    (n == 1 ? out[1] != '\0' : out[n] == '/' && out[n + 1] != '\0');
      if (!inside) {
        TRACE(TR_PVRFILE, "FILE volume %s leaves the directory %s.\n", volName, base);
        return 0;
      }
      return 1;
    }
  }
  return PvrExpandPath(volName, out, outSize) == 1 ? 1 : 0;
}

}  // namespace pvr

// ---------------------------------------------------------------------------
// Names and spellings
// ---------------------------------------------------------------------------

const char* FileScratchExtension(int use) {
  switch (use) {
    case MPUSE_BITFILE:
    case MPUSE_BITFILE_NBH:
      return ".BFS";
    case MPUSE_DBBACKUP:
      return ".DBB";
    case MPUSE_LOGARCHIVE:
      return ".LGA";
    case MPUSE_IMPORTEXPORT:
      return ".EXP";
    case MPUSE_DUMPLOADDB:
      return ".DMP";
    case MPUSE_DBSNAPSHOT:
      return ".DBS";
    case MPUSE_OBJECTSET:
      return ".OST";
    default:
      return "";
  }
}

int FileResolveVolName(pvrClassDesc* cls, const char* name, char* out, int outSize) {
  if (name == nullptr || out == nullptr || outSize <= 0) return 0;
  char joined[kNameSize];
  const char* source = name;
  if (PvrIsSimpleFileName(name) != 0 && cls != nullptr && cls->directory[0] != '\0') {
    if (PvrBuildPath(cls->directory, name, joined, sizeof joined) == 0) return 0;
    source = joined;
  }
  return PvrExpandPath(source, out, static_cast<size_t>(outSize));
}

int FileDoesVolExist(const char* name, char* pathOut) {
  if (pathOut != nullptr) pathOut[0] = '\0';
  if (name == nullptr || name[0] == '\0' || pathOut == nullptr) return 0;
  if (strnlen(name, kNameSize) >= static_cast<size_t>(kNameSize)) return 0;
  const std::string given = name;
  const std::string lower = WithLastComponent(given, false);
  for (const std::string& spelling : {lower, WithLastComponent(given, true), given}) {
    struct stat st {};
    if (stat(spelling.c_str(), &st) == 0) {
      StrCopyCut(pathOut, kNameSize, spelling.c_str());
      return 1;
    }
  }
  StrCopyCut(pathOut, kNameSize, lower.c_str());
  return 0;
}

int FileGenerateScratchName(pvrClassDesc* cls, const char* extension, uint32_t start, char* nameOut,
                            int* nameLength) {
  if (extension == nullptr || nameOut == nullptr || nameLength == nullptr) return 4;
  char full[kNameSize];
  char found[kNameSize];
  char name[64];
  // A new volume is named as its file is made (FileDoesVolExist spells a
  // file that does not exist yet in lower case), so that the volume's name
  // and the file's agree; names of the other spelling are still found.
  const std::string suffix = WithLastComponent(extension, false);
  if (suffix == ".bfs") {
    // Counting up from the volume id; the counter runs at most once round.
    uint32_t counter = 0;
    do {
      std::snprintf(name, sizeof name, "%08lx%s", static_cast<unsigned long>(start + counter), suffix.c_str());
      if (FileResolveVolName(cls, name, full, kNameSize) == 0) return 4;
      if (FileDoesVolExist(full, found) == 0) {
        StrCopyCut(nameOut, kNameSize, full);
        *nameLength = static_cast<int>(std::strlen(nameOut));
        return 0;
      }
      TRACE(TR_PVRFILE, "Scratch name %s is in use.\n", full);
    } while (++counter != 0);
    return 4;
  }
  // By the time, 500 ms apart (the time moves on between tries).
  constexpr int kMostTries = 1000;
  for (int tries = 0; tries < kMostTries; ++tries) {
    if (tries > 0) pkDelayThread(500);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(pkNow()));
    size_t n = std::strlen(seconds);
    std::snprintf(name, sizeof name, "%s%s", n > 8 ? seconds + n - 8 : seconds, suffix.c_str());
    if (FileResolveVolName(cls, name, full, kNameSize) == 0) return 4;
    if (FileDoesVolExist(full, found) == 0) {
      StrCopyCut(nameOut, kNameSize, full);
      *nameLength = static_cast<int>(std::strlen(nameOut));
      return 0;
    }
  }
  return 4;
}

int FileGetVolInfo(int field, pvrMountDesc* mp, void* buffer) {
  FileVolDesc* d = Desc(mp);
  if (d == nullptr || buffer == nullptr) return 30;
  if (field == 13) {
    std::memcpy(buffer, &d->handle, sizeof d->handle);
    return 0;
  }
  if (field == 17) {
    std::memcpy(buffer, &d->maxSize, sizeof d->maxSize);
    return 0;
  }
  OUT_DIAG("Error in accessing field (%d) of FileVolDesc", field);
  return 30;
}

// ---------------------------------------------------------------------------
// Platform file I/O
// ---------------------------------------------------------------------------

int PvrFioOpen(const char* path, int mountMode, int create, int* handle) {
  if (path == nullptr || handle == nullptr) return 30;
  int flags = (mountMode == 1 ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (create != 0) flags |= O_CREAT | O_TRUNC;
  int fd = open(path, flags, 0600);
  if (fd < 0 && create == 0) {
    // Another spelling of the same file, never of its directories; a
    // create is never retried, so it cannot truncate another file.
    std::string lower = WithLastComponent(path, false);
    if (lower != path) fd = open(lower.c_str(), flags);
  }
  if (fd < 0) {
    TRACE(TR_PVRFILE, "PvrFioOpen: open of %s failed, errno=%d.\n", path, errno);
    return 30;
  }
  if (fd < 3) {
    // A standard descriptor was closed: keep it free, and never hand out 0
    // (it means "no file" to the FILE volume record).
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    if (moved < 0) {
      errno = saved;
      return 30;
    }
    fd = moved;
  }
  // A volume is read front to back from where it is positioned: the
  // system reads ahead in its larger sequential window.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *handle = fd;
  return 0;
}

int PvrFioClose(int handle) { return close(handle) == 0 ? 0 : 30; }

int PvrFioSeek(int handle, HiLo64 offset) {
  off_t wanted = static_cast<off_t>(U64(offset));
  if (wanted < 0) return 30;
  return lseek(handle, wanted, SEEK_SET) == wanted ? 0 : 30;
}

int PvrFioTell(int handle, HiLo64* offset) {
  if (offset == nullptr) return 30;
  off_t at = lseek(handle, 0, SEEK_CUR);
  if (at < 0) return 30;
  *offset = H64(static_cast<uint64_t>(at));
  return 0;
}

int PvrFioRead(int handle, void* buffer, int size, int* bytesRead) {
  if (bytesRead == nullptr || size < 0) return 30;
  ssize_t n;
  do {
    n = read(handle, buffer, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *bytesRead = 0;
    return 30;
  }
  *bytesRead = static_cast<int>(n);
  return 0;
}

int PvrFioWrite(int handle, const void* data, int size, int* bytesWritten) {
  if (bytesWritten == nullptr || size < 0) return 30;
  ssize_t n;
  do {
    n = write(handle, data, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *bytesWritten = 0;
    return errno == ENOSPC || errno == EFBIG ? 0 : 30;
  }
  *bytesWritten = static_cast<int>(n);
  return 0;
}

int PvrFioSync(int handle) { return fsync(handle) == 0 ? 0 : 30; }

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

const PvrCallVectorIO FileVectorIO = {
    .Open = FileOpen,
    .Reopen = FileReopen,
    .GetHomePos = FileGetHomePos,
    .GetPos = FileGetPos,
    .Pos = FilePos,
    .Read = FileRead,
    .Write = FileWrite,
    .Flush = FileFlush,
    .Dismount = FileDismount,
    .SeekAppendPos = FileSeekAppendPos,
    .QueryWaste = FileQueryWaste,
    .AccessSide = nullptr,
    .SkipForward = nullptr,
    .PrepareClose = nullptr,
    .ForceEOD = nullptr,
    .SetPos = nullptr,
};

const PvrCallVectorGen FileVectorGen = {
    .ResolveVolName = FileResolveVolName,
    .MatchVolName = FileMatchVolName,
    .ValidateAttribs = FileValidateAttribs,
    .ExtractAttribs = FileExtractAttribs,
    .DeleteVolume = FileDeleteVolume,
    .RejectVolume = FileRejectVolume,
    .GetDriveName = nullptr,
    .GetModel = FileGetModel,
    .TestReady = FileTestReady,
    .EjectVolume = nullptr,
    .ReadLabel = nullptr,
    .WriteLabel = nullptr,
    .AutoLoadScratch = nullptr,
    .DisplayMessage = nullptr,
    .GetVolInfo = nullptr,
    .ConvVolAttr = nullptr,
    .DecodeSense = nullptr,
    .ErrorHandler = nullptr,
};
