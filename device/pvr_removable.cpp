// The REMOVABLEFILE device type: a sequential volume kept as one file on a
// removable medium with a file system of its own (ISO 9660 or ext2) that
// the system mounted on the drive's directory; the medium's label is the
// volume name. Fills row 12 of both operation vectors, with the platform
// part that reads labels, checks file systems, unmounts media and keeps the
// mount table. See device/README.md ("Volumes as files").
#include <fcntl.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/ps_dev.h"
#include "device/pvr_calls.h"
#include "device/pvr_file.h"
#include "device/pvr_files_int.h"
#include "device/pvr_int.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "device/pvr_media.h"

namespace {

// Runs a removable medium as a sequential volume: the library mounts it, its label gives or
// confirms the volume name, and the data lies in one file under the drive's directory. RfileOpen
// hangs an RfileVolDesc on mp->volume; the read, write and position calls find it through Desc and
// work on its file handle until RfileDismount closes the file and frees the record. Positions are
// plain file offsets stored as eight bytes. The label, mount-table and unmount helpers reach the
// system through gPlatform, which a test may swap.
constexpr int kLabelLength = 11;
constexpr int kNameMax = 4096;
// This is 2^31 - 1. RfileWrite measures the file position against it and cuts a write that would
// pass it.
constexpr uint32_t kRemovableMaxSize = 2147483647u;
// Bounds the loop in RfileOpen, so a library that keeps offering unusable scratch media ends in
// answer 4 and not in an endless round of mounts.
constexpr int kMostScratchMounts = 20;
constexpr int kPositionLength = 8;
// Stands in mp->volName as long as the real name is unknown. RfileOpen compares against it to
// decide whether the label must be read.
constexpr const char* kScratch = "SCRTCH";

// One open REMOVABLEFILE volume.
struct RfileVolDesc {
  // Zero until RfileOpen has opened the file; a zero here would leave RfileWrite no room at all.
  HiLo64 maxSize;
  int32_t handle;        // -1: no file open
  int32_t reserved[4];   // the third is the failed flag of REOPEN
  char volName[12];      // the name as given
  char path[sizeof(MmsDriveDesc::device) + 1 + kLabelLength + 1];  // device, "/", name
};

// Gives null both for a null mount point and for one with no open volume, so callers need a single
// test.
RfileVolDesc* Desc(pvrMountDesc* mp) { return mp != nullptr ? static_cast<RfileVolDesc*>(mp->volume) : nullptr; }
const char* VolName(const pvrMountDesc* mp) { return mp != nullptr ? mp->volName : ""; }
uint64_t U64(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }
// The braces take the low half first: 4294967298 becomes lo 2, hi 1, and U64 joins them back to
// the same number.
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
const char* DriveText(const MmsDriveDesc* d) { return d != nullptr ? pvrlib::MmsGetDriveString(d) : ""; }

int SystemStatfs(const char* directory, long* type) {
  struct statfs s {};
  if (statfs(directory, &s) != 0) return -1;
  *type = static_cast<long>(s.f_type);
  return 0;
}
int SystemUnmount(const char* directory) { return umount(directory); }
pvr::RfilePlatform DefaultPlatform() {
  return pvr::RfilePlatform{.statfsType = SystemStatfs, .unmount = SystemUnmount, .mountTable = "/etc/mtab"};
}
// The helpers read it without a lock, so it may be swapped only while none of them is running.
pvr::RfilePlatform gPlatform = DefaultPlatform();

// ---------------------------------------------------------------------------
// The platform part: labels, file systems, unmount and the mount table
// ---------------------------------------------------------------------------

// The device of the mount-table entry for `directory`: 0, or 30.
int GetMP(const char* directory, std::string* device) {
  // The first entry with exactly this directory text wins. The comparison is by characters, so
  // "/mnt/cd/" does not find an entry for "/mnt/cd".
  FILE* table = setmntent(gPlatform.mountTable, "r");
  if (table == nullptr) return 30;
  struct mntent entry {};
  // The strings of the entry point into this buffer and the next getmntent_r overwrites them,
  // which is why the device name is copied into a std::string.
  char buffer[4 * 4096];
  int rc = 30;
  while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
    if (std::strcmp(entry.mnt_dir, directory) == 0) {
      *device = entry.mnt_fsname;
      rc = 0;
      break;
    }
  }
  endmntent(table);
  return rc;
}

// Every entry but that of `directory` on `device`, through a temporary file
// made afresh and renamed over the table. A table that is a symbolic link
// (the kernel's own list) is left alone: the kernel updates it.
int DelMP(const char* directory, const std::string& device) {
  const std::string table = gPlatform.mountTable;
  struct stat st {};
  // A link counts as success: the medium is already unmounted and there is nothing to rewrite.
  if (lstat(table.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    TRACE(TR_PVRFILE, "DelMP: %s is a link; the system keeps it.\n", table.c_str());
    return 0;
  }
  const std::string temporary = table + ".tmp";
  // O_EXCL makes the open fail when the temporary file already exists, so two callers never write
  // the same one; the second gets 30.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    TRACE(TR_PVRFILE, "DelMP: could not open mtab.tmp, errno=%d\n", errno);
    return 30;
  }
  FILE* out = fdopen(fd, "w");
  FILE* in = setmntent(table.c_str(), "r");
  if (out == nullptr || in == nullptr) {
    // Once fdopen has succeeded the stream owns fd and fclose closes it. Only when fdopen failed
    // must fd be closed by hand, or it would be closed twice.
    if (in != nullptr) endmntent(in);
    if (out != nullptr) std::fclose(out);
    else close(fd);
    unlink(temporary.c_str());
    return 30;
  }
  struct mntent entry {};
  char buffer[4 * 4096];
  bool failed = false;
  while (getmntent_r(in, &entry, buffer, sizeof buffer) != nullptr) {
    // Both directory and device have to match, so an entry for another device on the same
    // directory survives.
    if (std::strcmp(entry.mnt_dir, directory) == 0 && device == entry.mnt_fsname) continue;
    if (std::fprintf(out, "%s %s %s %s %d %d\n", entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts,
                     entry.mnt_freq, entry.mnt_passno) < 0)
      failed = true;
  }
  endmntent(in);
  // The data has to reach the disk before the rename; otherwise a crash could leave an empty or
  // partial table under the real name.
  if (std::fflush(out) != 0 || fsync(fileno(out)) != 0) failed = true;
  if (std::fclose(out) != 0) failed = true;
  // Until the rename succeeds the old table is untouched, so a failure at any step before it only
  // costs the temporary file.
  if (failed || rename(temporary.c_str(), table.c_str()) != 0) {
    unlink(temporary.c_str());
    return 30;
  }
  return 0;
}

// The gate for every label read and unmount here: a directory on any other file system type is
// refused, which keeps an ordinary system disk from being unmounted by an eject.
bool RemovableType(long type) { return type == pvr::RFILE_FS_ISO9660 || type == pvr::RFILE_FS_EXT2; }

// Reads `length` bytes at `offset` of the device: 0, or 30.
int ReadAt(const char* device, off_t offset, unsigned char* out, size_t length) {
  int fd = psDevOpen(device, O_RDONLY);
  if (fd < 0) return 30;
  int rc = 30;
  if (psDevLseek(fd, offset, SEEK_SET) == offset) {
    size_t got = 0;
    // A device read may deliver less than asked, so the parts are gathered. End of data or an
    // error before `length` bytes leaves the answer at 30.
    while (got < length) {
      ssize_t n = psDevRead(fd, out + got, length - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == length) rc = 0;
  }
  psDevClose(fd);
  return rc;
}

// The label as read: 11 bytes terminated, blanks at its end removed (at
// least one character kept).
void TrimLabel(unsigned char* raw, char* label) {
  // `label` must hold 12 bytes. strlen stops at a zero byte inside the field, so "VOL1" followed
  // by zeros or by blanks gives "VOL1" either way, while eleven blanks end as a single blank.
  std::memcpy(label, raw, kLabelLength);
  label[kLabelLength] = '\0';
  size_t n = std::strlen(label);
  while (n > 1 && label[n - 1] == ' ') label[--n] = '\0';
}

int ReadISOLabel(const char* device, char* label) {
  unsigned char raw[kLabelLength];
  // In ISO 9660 the primary volume descriptor starts at sector 16, and its volume identifier lies
  // 40 bytes in: 16 * 2048 + 40 = 32808. Only the first 11 of its 32 characters are used.
  if (ReadAt(device, 32808, raw, sizeof raw) != 0) return 30;
  TrimLabel(raw, label);
  return 0;
}

int ReadEXT2Label(const char* device, char* label) {
  unsigned char block[1024];
  // The ext2 superblock starts 1024 bytes into the device and keeps the volume name at its byte
  // 120, hence the offset in the next step.
  if (ReadAt(device, 1024, block, sizeof block) != 0) return 30;
  TrimLabel(block + 120, label);
  return 0;
}

int psQValidFileSystem(const char* directory) {
  long type = 0;
  // Answers 1 only when the directory is on a removable file system and the mount table also names
  // its device; every failure along the way is a plain 0.
  if (directory == nullptr || gPlatform.statfsType(directory, &type) != 0 || !RemovableType(type)) return 0;
  std::string device;
  return GetMP(directory, &device) == 0 ? 1 : 0;
}

// The label of the medium mounted on the drive's directory (`label` holds
// 12 bytes): 0, or 30.
int psRfileReadLabel(MmsDriveDesc* drive, pvrMountDesc*, char* label, void*) {
  if (drive == nullptr || label == nullptr) return 30;
  long type = 0;
  // The type is settled first because it also chooses, at the end, where on the device the label
  // is looked for.
  if (gPlatform.statfsType(drive->device, &type) != 0 || !RemovableType(type)) {
    TRACE(TR_PVRFILE, "psRfileReadLabel: file system %s is not removable\n", drive->device);
    return 30;
  }
  std::string device;
  if (GetMP(drive->device, &device) != 0) return 30;
  return type == pvr::RFILE_FS_ISO9660 ? ReadISOLabel(device.c_str(), label) : ReadEXT2Label(device.c_str(), label);
}

// Unmounts the medium on `directory` and takes its line out of the mount
// table. Only a removable file system that the table lists is unmounted.
int psRfileEjectVolume(const char* directory) {
  long type = 0;
  // A directory whose file system cannot be queried counts as already empty, so the eject
  // succeeds.
  if (gPlatform.statfsType(directory, &type) != 0) return 0;
  std::string device;
  if (!RemovableType(type) || GetMP(directory, &device) != 0) {
    TRACE(TR_PVRFILE, "psRfileEjectVolume: %s holds no removable medium.\n", directory);
    return 30;
  }
  // Only a refusal for lack of privilege gets a message of its own; a busy file system, for
  // example, just answers 30.
  if (gPlatform.unmount(directory) != 0) {
    if (errno == EPERM) outMsgf(8374, directory);
    return 30;
  }
  // By now the medium is unmounted, so a 30 from here means only that its line is still in the
  // table.
  return DelMP(directory, device);
}

// The label through the core's ReadLabel, its first 11 characters.
int RfileReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* label) {
  RfileVolDesc* d = Desc(mp);
  if (d != nullptr) d->reserved[0] = 0;
  char read[kLabelLength + 1] = "";
  // Clears all 12 bytes first: on failure the caller holds an empty label, and a shorter label is
  // terminated without further care.
  std::memset(label, 0, kLabelLength + 1);
  int rc = PvrReadLabel(drive, mp, read, nullptr);
  if (rc != 0) return rc;
  read[kLabelLength] = '\0';
  std::memcpy(label, read, std::strlen(read));
  return 0;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

int RfileResolveVolName(pvrClassDesc*, const char* name, char* out, int outSize) {
  if (name == nullptr) return 0;
  size_t n = strnlen(name, kNameMax + 1);
  // Returns 1 for a valid name and 0 otherwise; `out` may be null when only the check is wanted.
  // The test of outSize below leaves room for the terminator, so "ABC" needs at least 4 bytes.
  if (n > static_cast<size_t>(kNameMax) || IsAlphaNumericStr(name) == 0) return 0;
  if (out != nullptr) {
    if (outSize <= static_cast<int>(n)) return 0;
    std::memcpy(out, name, n + 1);
    StrUpper(out);
  }
  return 1;
}

int RfileMatchVolName(pvrClassDesc*, const char* volName, const char* pattern) {
  if (volName == nullptr || pattern == nullptr) return 0;
  // The whole name is tried against the pattern first. Only a name that is neither absolute nor a
  // simple file name gets the second try, as a relative pattern.
  if (pvr::MatchText(volName, pattern) != 0) return 1;
  if (PvrIsAbsolutePath(volName) != 0 || PvrIsSimpleFileName(volName) != 0) return 0;
  return PvrMatchRelativePattern(volName, pattern) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The volume operations (row 12 of PvrCallVectorIO)
// ---------------------------------------------------------------------------

void Discard(pvrMountDesc* mp, RfileVolDesc* d) {
  // Undoes a failed open on the descriptor side only. It does not dismount the medium, so
  // RfileOpen has to do that first where one is mounted.
  if (d->handle >= 0) PvrFioClose(d->handle);
  PK_FREE(d);
  mp->volume = nullptr;
}

void SetName(pvrMountDesc* mp, const char* name) {
  // Cuts a name that is too long for the field and keeps volNameLen equal to what was really
  // stored.
  const size_t length = strnlen(name, sizeof mp->volName - 1);
  std::memcpy(mp->volName, name, length);
  mp->volName[length] = '\0';
  mp->volNameLen = static_cast<int32_t>(length);
}

int RfileOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int mountMode, int usageFlag,
              int emptyFlag, int firstUse, int* twoSided, HiLo64* estCapacity, char*, int* volAttrLen,
              const char* poolName, int, int) {
  if (mp == nullptr || mp->devClass == nullptr || twoSided == nullptr || estCapacity == nullptr ||
      volAttrLen == nullptr)
    return 21;
  // A length of zero or less asks for a scratch volume, whatever volName holds.
  const bool scratch = volNameLen <= 0;
  // At most 11 characters fit: that is the length of a label, and the descriptor's volName has 12
  // bytes with the terminator.
  if (!scratch && (volName == nullptr || volNameLen >= 12)) return 21;
  std::string given = scratch ? kScratch : std::string(volName, static_cast<size_t>(volNameLen));
  SetName(mp, given.c_str());

  auto* d = static_cast<RfileVolDesc*>(PK_ALLOC(sizeof(RfileVolDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "RfileVolDesc", static_cast<int>(sizeof(RfileVolDesc)));
    return 20;
  }
  std::memset(d, 0, sizeof *d);
  // Zero is a valid file descriptor, so after the memset the handle must be set to -1; otherwise
  // Discard would close a descriptor this volume never opened.
  d->handle = -1;
  std::strcpy(d->volName, given.c_str());
  *twoSided = 0;
  *estCapacity = mp->devClass->maxCapacity;
  if (emptyFlag != 0) *volAttrLen = 0;
  // Set before the mount because RfileReadLabel looks the descriptor up through mp. Each failure
  // path below clears it again through Discard.
  mp->volume = d;

  for (int mounts = 0; mounts < kMostScratchMounts; ++mounts) {
    MmsMountReq request{whichSide, scratch ? 1 : 0, firstUse, usageFlag, 0, mountMode};
    if (pvrlib::MmsMountVolume(mp->volName, poolName, &request, mp) != 0) {
      Discard(mp, d);
      return 4;
    }
    bool again = false;
    // The name is still the scratch word when the mount did not put a real one in its place; then
    // the label names the volume. An unreadable or invalid label sends this medium back and asks
    // for another.
    if (std::strcmp(mp->volName, kScratch) == 0) {
      char label[kLabelLength + 1];
      char upper[kNameMax + 1];
      if (RfileReadLabel(mp->drive, mp, label) != 0) {
        outMountMsgf(8783, DriveText(mp->drive));
        again = true;
      } else if (RfileResolveVolName(mp->devClass, label, upper, sizeof upper) == 0) {
        outMountMsgf(8781, DriveText(mp->drive), label);
        again = true;
      } else {
        SetName(mp, upper);
      }
    }
    if (!again) {
      const char* device = mp->drive != nullptr ? mp->drive->device : "";
      // Device "/mnt/cd" and volume VOL1 give "/mnt/cd/VOL1". A device that does not start with a
      // slash is joined without a separator.
      std::snprintf(d->path, sizeof d->path, "%s%s%.11s", device, device[0] == '/' ? "/" : "", mp->volName);
      int fd = -1;
      if (PvrFioOpen(d->path, mountMode, emptyFlag, &fd) == 0) {
        d->handle = fd;
        d->maxSize = Make64(kRemovableMaxSize);  // the remaining-space query answers on this platform
        outMsgf(8340, "REMOVABLEFILE", mp->volName);
        return 0;
      }
      outMountMsgf(mountMode == 1 ? 8784 : 8768, d->path, DriveText(mp->drive));
    }
    // The medium did not serve, so it leaves the drive before another is asked for. A failure here
    // ends the open with the library's own code.
    int rc = pvrlib::MmsDismountVolume(mp->drive, mp->volName, nullptr);
    if (rc != 0) {
      Discard(mp, d);
      return rc;
    }
    // A named volume gets one attempt, since mounting the same medium again would bring the same
    // result. Only a scratch request goes round.
    if (!scratch) {
      Discard(mp, d);
      return 4;
    }
    // A label may have replaced the name in the last round; without this reset the next round
    // would ask for that rejected volume.
    SetName(mp, kScratch);
  }
  Discard(mp, d);
  return 4;
}

int RfileReopen(pvrMountDesc* mp, int, int, int emptyFlag, int, int* twoSided, HiLo64* estCapacity, char*,
                int* volAttrLen) {
  RfileVolDesc* d = Desc(mp);
  if (d == nullptr || mp->devClass == nullptr || twoSided == nullptr || estCapacity == nullptr) return 30;
  *twoSided = 0;
  *estCapacity = mp->devClass->maxCapacity;
  if (emptyFlag != 0 && volAttrLen != nullptr) *volAttrLen = 0;
  // Does not touch the file or its position: a reopen only proves that the medium in the drive
  // still carries the expected label. Clearing the record also drops a failed flag left by an
  // earlier reopen.
  std::memset(d->reserved, 0, sizeof d->reserved);
  char label[kLabelLength + 1] = "";
  if (PvrReadLabel(mp->drive, mp, label, nullptr) != 0) {
    outMountMsgf(8355, mp->volName, DriveText(mp->drive));
    d->reserved[2] = 1;
    return 30;
  }
  label[kLabelLength] = '\0';
  // Compares at most 11 characters, all that a label can hold.
  if (std::strncmp(label, mp->volName, kLabelLength) != 0) {
    outMountMsgf(8339, PvrDevTypeString(mp->drive != nullptr ? mp->drive->devType : DEVTYPE_REMOVABLEFILE),
                 mp->volName, DriveText(mp->drive), label);
    d->reserved[2] = 1;
    return 30;
  }
  return 0;
}

void EncodePosition(uint64_t offset, char* position) {
  // Lowest byte first whatever the host's order, so 258 is stored as 2, 1 and six zeros.
  // DecodePosition is the exact reverse.
  for (int i = 0; i < kPositionLength; ++i) position[i] = static_cast<char>(offset >> (8 * i));
}
uint64_t DecodePosition(const char* position) {
  uint64_t offset = 0;
  // The cast to unsigned char keeps a byte of 128 or more from being sign-extended over the bytes
  // already gathered.
  for (int i = kPositionLength - 1; i >= 0; --i) offset = offset << 8 | static_cast<unsigned char>(position[i]);
  return offset;
}

int RfileGetHomePos(pvrMountDesc*, char* position, int* positionLen) {
  if (position == nullptr || positionLen == nullptr) return 21;
  std::memset(position, 0, kPositionLength);
  *positionLen = kPositionLength;
  return 0;
}

int RfileGetPos(pvrMountDesc* mp, char* position, int* positionLen) {
  RfileVolDesc* d = Desc(mp);
  HiLo64 at{};
  if (d == nullptr || position == nullptr || positionLen == nullptr || PvrFioTell(d->handle, &at) != 0) {
    OUT_DIAG("Error getting position of FILE volume %s.", VolName(mp));
    return 30;
  }
  EncodePosition(U64(at), position);
  *positionLen = kPositionLength;
  return 0;
}

int RfilePos(pvrMountDesc* mp, const char* position, int positionLen, HiLo64* bytesToSkip) {
  RfileVolDesc* d = Desc(mp);
  if (d == nullptr || position == nullptr || bytesToSkip == nullptr || positionLen != kPositionLength) return 30;
  // Position and skip are added into one absolute seek: position 100 with 28 bytes to skip seeks
  // to 128. On success the skip is set to zero, telling the caller nothing is left to skip; on
  // failure it keeps its value.
  uint64_t target = DecodePosition(position) + U64(*bytesToSkip);
  if (PvrFioSeek(d->handle, H64(target)) != 0) {
    OUT_DIAG("Error positioning FILE volume %s to %llu.", VolName(mp), static_cast<unsigned long long>(target));
    return 30;
  }
  *bytesToSkip = HiLo64{0, 0};
  return 0;
}

int RfileRead(pvrMountDesc* mp, void* buffer, int numBytes, int* bytesRead) {
  RfileVolDesc* d = Desc(mp);
  if (d == nullptr || bytesRead == nullptr || PvrFioRead(d->handle, buffer, numBytes, bytesRead) != 0) return 30;
  return 0;
}

int RfileWrite(pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten) {
  RfileVolDesc* d = Desc(mp);
  if (d == nullptr || bytesWritten == nullptr || numBytes < 0) return 30;
  *bytesWritten = 0;
  HiLo64 at{};
  if (PvrFioTell(d->handle, &at) != 0) {
    OUT_DIAG("Error finding position of FILE volume %s.", VolName(mp));
    return 30;
  }
  uint64_t maxSize = U64(d->maxSize);
  // With the file at 2147483000 the room is 647, so a write of 1000 bytes is cut to 647. At or
  // past the limit the room is 0, which also avoids an unsigned underflow.
  uint64_t room = U64(at) < maxSize ? maxSize - U64(at) : 0;
  int allowed = room < static_cast<uint64_t>(numBytes) ? static_cast<int>(room) : numBytes;
  int written = 0;
  if (allowed > 0 && PvrFioWrite(d->handle, buffer, allowed, &written) != 0) {
    OUT_DIAG("Error writing FILE volume %s.", VolName(mp));
    return 30;
  }
  *bytesWritten = written;
  // A short write is the end of the volume, not an error: the answer stays 0 and the caller must
  // compare bytesWritten with what it sent.
  if (written < numBytes) outMsgf(8341, "REMOVABLEFILE", VolName(mp));
  return 0;
}

int RfileFlush(pvrMountDesc*) { return 0; }

int RfileDismount(pvrMountDesc* mp) {
  if (mp == nullptr) return 30;
  RfileVolDesc* d = Desc(mp);
  if (d != nullptr && d->handle != -1) {
    // A failed close is only noted. The dismount goes on, as the medium has to leave the drive in
    // any case.
    if (PvrFioClose(d->handle) != 0) OUT_DIAG("Error closing FILE volume %s.", VolName(mp));
    d->handle = -1;
  }
  // The file must be closed first, because a file system with an open file cannot be unmounted.
  // The descriptor is freed afterwards whatever the library answers.
  int rc = pvrlib::MmsDismountVolume(mp->drive, mp->volName, mp);
  if (d != nullptr) PK_FREE(d);
  mp->volume = nullptr;
  return rc;
}

int RfileSeekAppendPos(pvrMountDesc* mp, char* position, int* positionLen, HiLo64* amtWasted) {
  RfileVolDesc* d = Desc(mp);
  HiLo64 at{};
  // Reports the current offset and does not seek to the end of the file, so the caller has to be
  // positioned already.
  if (d == nullptr || position == nullptr || positionLen == nullptr || amtWasted == nullptr ||
      PvrFioTell(d->handle, &at) != 0) {
    OUT_DIAG("Error finding position of FILE volume %s.", VolName(mp));
    return 30;
  }
  EncodePosition(U64(at), position);
  *positionLen = kPositionLength;
  *amtWasted = HiLo64{0, 0};
  return 0;
}

int RfileQueryWaste(pvrMountDesc*, const char*, int, HiLo64* amtWasted) {
  if (amtWasted != nullptr) *amtWasted = HiLo64{0, 0};
  return 0;
}

// ---------------------------------------------------------------------------
// The services (row 12 of PvrCallVectorGen)
// ---------------------------------------------------------------------------

int RfileValidateAttribs(int, pvrClassDesc*, DevClassAttrib* items, int* count, int* badIndex) {
  if (items == nullptr || count == nullptr || badIndex == nullptr) return 21;
  for (int i = 0; i < *count; ++i) {
    int index = items[i].index;
    // The last test refuses every attribute numbered above PVR_ATTR_TWOSIDED, so a new attribute
    // with a higher number is refused until it is allowed here. The first offender ends the check.
    if (index == PVR_ATTR_FORMAT || index == PVR_ATTR_ESTCAPACITY || index == PVR_ATTR_PREFIX ||
        index == PVR_ATTR_DRIVELETTER || index == PVR_ATTR_DIRECTORY || index > PVR_ATTR_TWOSIDED) {
      *badIndex = index;
      return 42;
    }
  }
  return 0;
}


// Each device type keeps its own extraction: the attributes it accepts and
// where it stores them differ (compare SERVER in device/pvr_server.cpp).
// The attributes a removable-file class keeps.
const pvr::AttribPlace kRfileAttribPlaces[] = {
    pvr::kDevTypePlace,
    pvr::kMountWaitPlace,
    pvr::kMountLimitPlace,
    pvr::kMountRetentionPlace,
    {PVR_ATTR_MAXCAPACITY, pvr::AttribStore::Eight, offsetof(DevClassAttrRecord, maxCapacity), 0},
    pvr::kLibraryPlace,
    {PVR_ATTR_TWOSIDED, pvr::AttribStore::Int, offsetof(DevClassAttrRecord, twoSided), 0},
};

int RfileExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults) {
  if (r == nullptr) return 21;
  // Defaults go in before the given items, so an item replaces its default. With `defaults` zero
  // the fields not named by an item are left alone.
  if (defaults != 0) {
    r->mountLimit = PVR_MOUNTLIMIT_DRIVES;
    r->mountWait = 60;
    r->mountRetention = 60;
    r->maxCapacity = Make64(4194304);
    r->format = 0;
    r->directory[0] = '\0';
    r->twoSided = 0;
    r->attrMask = PvrAttrBit(PVR_ATTR_FORMAT) | PvrAttrBit(PVR_ATTR_MOUNTWAIT) | PvrAttrBit(PVR_ATTR_MOUNTLIMIT) |
                  PvrAttrBit(PVR_ATTR_MOUNTRETENTION) | PvrAttrBit(PVR_ATTR_MAXCAPACITY) |
                  PvrAttrBit(PVR_ATTR_DIRECTORY) | PvrAttrBit(PVR_ATTR_TWOSIDED);
  }
  pvr::StoreClassAttribs(items, count, r, kRfileAttribPlaces, "");
  return 0;
}

int RfileDeleteVolume(pvrClassDesc* cls, const char* volName) {
  if (cls == nullptr || volName == nullptr) return 21;
  // The lookup and the copy of the library name come before the locks are released; after that the
  // class may change under the caller. The dismount waits until the locks are gone.
  bool held = PvrFindVolumeMp(cls, volName) != nullptr;
  char library[sizeof cls->library];
  std::memcpy(library, cls->library, sizeof library);
  pvr::ReleaseCallerLocks(cls);
  if (held) PvrDismountVolume(volName, nullptr);
  return pvrlib::MmsDeleteVolume(library, volName);
}

int RfileRejectVolume(pvrClassDesc* cls, const char* volName) {
  if (cls == nullptr || volName == nullptr) return 21;
  // Copied while the caller's locks still hold, as in RfileDeleteVolume.
  char library[sizeof cls->library];
  std::memcpy(library, cls->library, sizeof library);
  pvr::ReleaseCallerLocks(cls);
  outMsgf(8449, volName);
  return pvrlib::MmsRejectVolume(library, volName);
}

int RfileGetModel(void* probe) {
  auto* m = static_cast<PvrModelRecord*>(probe);
  if (m == nullptr || psQValidFileSystem(m->deviceName) == 0) return 30;
  m->model = 26;
  m->modelA = 0;
  m->modelB = 0;
  return 0;
}

int RfileTestReady(MmsDriveDesc* drive, pvrMountDesc* mp) {
  char label[kLabelLength + 1];
  // Answers 1 for ready and 0 for not ready, so a failed label read is no error here, just a drive
  // without a usable medium.
  if (RfileReadLabel(drive, mp, label) != 0) return 0;
  size_t n = std::strlen(label);
  if (n == 0) {
    outMountMsgf(8780, DriveText(drive));
    return 0;
  }
  if (n >= 12) {
    outMountMsgf(8781, DriveText(drive), label);
    return 0;
  }
  return 1;
}

int RfileEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (drive == nullptr) return 30;
  if (drive->device[0] == '/') {
    // An open descriptor could keep the file system busy and make the unmount fail. Setting fd to
    // -1 keeps it from being closed a second time.
    if (drive->fd >= 0) PvrCloseDevice(drive->fd);
    drive->fd = -1;
    return psRfileEjectVolume(drive->device);
  }
  // Without a directory to unmount, the operator is asked to take the medium out. The thread then
  // looks every seven seconds and returns once the label is unreadable or different.
  char first[kLabelLength + 1];
  if (RfileReadLabel(drive, mp, first) != 0) return 0;
  outMountMsgf(8317, PvrDevTypeString(drive->devType), DriveText(drive));
  for (;;) {
    pkDelayThread(7000);
    char now[kLabelLength + 1];
    if (RfileReadLabel(drive, mp, now) != 0 || std::strcmp(now, first) != 0) return 0;
  }
}

}  // namespace

namespace pvr {

const RfilePlatform& Rfile() { return gPlatform; }

RfilePlatform SetRfilePlatformForTest(const RfilePlatform* platform) {
  // Hands back the platform that was in force so a test can restore it; null brings the system's
  // own calls back.
  RfilePlatform before = gPlatform;
  gPlatform = platform != nullptr ? *platform : DefaultPlatform();
  return before;
}

}  // namespace pvr

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

const PvrCallVectorIO RfileVectorIO = {
    .Open = RfileOpen,
    .Reopen = RfileReopen,
    .GetHomePos = RfileGetHomePos,
    .GetPos = RfileGetPos,
    .Pos = RfilePos,
    .Read = RfileRead,
    .Write = RfileWrite,
    .Flush = RfileFlush,
    .Dismount = RfileDismount,
    .SeekAppendPos = RfileSeekAppendPos,
    .QueryWaste = RfileQueryWaste,
    .AccessSide = nullptr,
    .SkipForward = nullptr,
    .PrepareClose = nullptr,
    .ForceEOD = nullptr,
    .SetPos = nullptr,
};

const PvrCallVectorGen RfileVectorGen = {
    .ResolveVolName = RfileResolveVolName,
    .MatchVolName = RfileMatchVolName,
    .ValidateAttribs = RfileValidateAttribs,
    .ExtractAttribs = RfileExtractAttribs,
    .DeleteVolume = RfileDeleteVolume,
    .RejectVolume = RfileRejectVolume,
    .GetDriveName = nullptr,
    .GetModel = RfileGetModel,
    .TestReady = RfileTestReady,
    .EjectVolume = RfileEjectVolume,
    .ReadLabel = psRfileReadLabel,
    .WriteLabel = nullptr,
    .AutoLoadScratch = nullptr,
    .DisplayMessage = nullptr,
    .GetVolInfo = nullptr,
    .ConvVolAttr = nullptr,
    .DecodeSense = nullptr,
    .ErrorHandler = nullptr,
};
