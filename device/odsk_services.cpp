// Optical volumes: the platform operations, the disk information and the
// capacity table, the header, the driver's results and the error handler,
// labels, and the device-type services of the four optical rows. See
// device/odsk.h and device/README.md ("Optical volumes").
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/odsk.h"
#include "device/ps_dev.h"
#include "device/pvr_calls.h"
#include "device/pvr_files_int.h"
#include "device/pvr_platform.h"
#include "device/pvr_road_calls.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"
#include "san/dd.h"

using namespace odsk;

// ---------------------------------------------------------------------------
// Platform operations
// ---------------------------------------------------------------------------

int PvrODskLseek(int handle, uint64_t offset) {
  // The driver's answer is compared with the offset asked for, so a seek that ends anywhere else
  // counts as a failure just like a refused one.
  const off_t to = static_cast<off_t>(offset);
  return psDevLseek(handle, to, SEEK_SET) == to ? 0 : -1;
}

int PvrODskIoctl(int handle, unsigned long request, void* record) {
  return psDevIoctl(handle, request, record) == 0 ? 0 : 30;
}

// ---------------------------------------------------------------------------
// Disk information and capacity
// ---------------------------------------------------------------------------

int ODskGetInfo(MmsDriveDesc* drive, ODskInfo* info) {
  // Two driver requests supply the data, and `info` is written only after both succeed and the
  // device letter is known. A failed request is reported through DetermineResult, but the caller
  // gets a plain 30 and not the result code.
  if (drive == nullptr || info == nullptr) return 30;
  DdIocInfoRecord ioc{};
  if (PvrODskIoctl(drive->fd, IOCINFO, &ioc) != 0) {
    DetermineResult(drive, "IOCTL", nullptr);
    return 30;
  }
  DdMediumInfoRecord medium{};
  if (PvrODskIoctl(drive->fd, ORVA_DDIOC_GET_MEDIUM_INFO, &medium) != 0) {
    DetermineResult(drive, "IOCTL", nullptr);
    return 30;
  }
  uint8_t kind = 0;
  switch (ioc.devtype) {
    case 'd': kind = 0; break;
    case 'm': kind = 1; break;
    case 'j': kind = 2; break;
    default:
      TRACE(TR_PVRODSK, "Unexpected device letter %d for optical drive %s.\n", static_cast<int>(ioc.devtype),
            DriveString(drive));
      return 30;
  }
  const auto* raw = reinterpret_cast<const uint8_t*>(&medium);
  info->sectorSize = ioc.word4;
  info->sectors = static_cast<uint32_t>(ioc.word8);
  info->lba = 0;
  info->byte20 = raw[20];
  // Any non-zero byte becomes 1, because pvrCheckVolMediaType compares this field with exactly 0
  // and 1.
  info->worm = raw[21] != 0 ? 1 : 0;
  info->mediumKind = kind;
  // A sector size of 0 is refused because WriteLabel divides by it. ReadLabel also takes 0 to mean
  // that the information has not been fetched yet.
  if (info->sectorSize == 0) return 30;
  TRACE(TR_PVRODSK, "Drive %s: sector size %u, %u sectors, worm %d.\n", DriveString(drive),
        static_cast<unsigned>(info->sectorSize), info->sectors, static_cast<int>(info->worm));
  return 0;
}

int ODskDefaultCapacity(int devType, const ODskInfo* info, uint32_t* format, uint64_t* estCapacity) {
  *format = 0;
  *estCapacity = 0;
  const DevSupInfoTable* e = pvrlib::MmsDevSupFindEntry(devType);
  if (e == nullptr || info == nullptr) return 0;
  // The product is formed in 64 bits: 2048-byte sectors times 4,000,000 is 8,192,000,000, which
  // does not fit in 32. The loop below takes the first pair whose size in units of 1048576 bytes
  // holds the side, so the order of the pairs matters. A side of 614,400,000 bytes fits a pair of
  // 586 (614,465,536 bytes).
  const uint64_t bytes = static_cast<uint64_t>(info->sectorSize) * info->sectors;
  // The table keeps the capacity of a side and its format as the first list
  // of type-specific pairs of the optical entries.
  for (int i = 0; i < e->typePairCount; ++i)
    if (static_cast<uint64_t>(e->typePairs[i].first) * 1048576u >= bytes) {
      *format = e->typePairs[i].second;
      break;
    }
  // A format of 0 must stop here: in the search below a mask of 0 would match whichever entry is
  // looked at first.
  if (*format == 0 || e->capacity == nullptr) {
    *format = 0;
    TRACE(TR_PVRODSK, "No capacity entry of %s matches %llu bytes.\n", e->name, static_cast<unsigned long long>(bytes));
    return 0;
  }
  const DevSupCapacity& c = *e->capacity;
  // The search runs from the last entry to the first and wants every bit of the format present.
  // The entry's second value multiplies the raw size, so 2 doubles the estimate. Without a match
  // the format goes back to 0, so a format is never returned without its capacity entry.
  for (int i = c.capacityCount - 1; i >= 0; --i)
    if ((c.capacities[i].first & *format) == *format) {
      *estCapacity = bytes * c.capacities[i].second;
      return 0;
    }
  *format = 0;
  return 0;
}

int ODskConvVolAttr(int devType, unsigned char* attr, int* attrLen) {
  // A missing or too short attribute area gives version 0, which no branch accepts, so it ends in
  // the diagnostic and 21.
  const int length = attrLen != nullptr ? *attrLen : 0;
  const int version = attr != nullptr && length >= 4 ? static_cast<int>(GetFour(attr)) : 0;
  uint32_t format = 0, buffer = kDefaultBuffer;
  // Attributes already in the current form are left untouched, which makes a repeated conversion
  // harmless.
  if (version == 5 && length == PVR_VOLATTR_SIZE) return 0;
  if ((version == 1 || version == 2) && length == 8) {
    std::memcpy(&format, attr + 4, 4);
    if (version == 1) {
      // A version 1 format that cannot be converted becomes 0 and the conversion still succeeds.
      // Version 2 has the same length of 8, but its format is taken as it is.
      uint32_t converted = 0;
      if (PvrConvertFormat(devType, format, &converted) != 0) converted = 0;
      format = converted;
    }
  } else if (version == 3 && length == 20) {
    std::memcpy(&format, attr + 4, 4);
    std::memcpy(&buffer, attr + 8, 4);
  } else {
    OUT_DIAG("Bad volume attributes: ver=%d, len=%d.~", version, length);
    return 21;
  }
  // The conversion is done in place: the old values are in locals by now, since WriteAttributes
  // clears the area first. The caller's area must therefore hold PVR_VOLATTR_SIZE bytes even when
  // the old form had only 8 or 20.
  WriteAttributes(reinterpret_cast<char*>(attr), attrLen, format, buffer);
  return 0;
}

namespace odsk {

ODskVolDesc* Vol(pvrMountDesc* mp) { return mp != nullptr ? static_cast<ODskVolDesc*>(mp->volume) : nullptr; }

const char* DriveString(const MmsDriveDesc* drive) {
  const char* s = drive != nullptr ? pvrlib::MmsGetDriveString(drive) : nullptr;
  return s != nullptr ? s : "";
}

const char* TypeName(const pvrMountDesc* mp) {
  return PvrDevTypeString(mp != nullptr && mp->devClass != nullptr ? mp->devClass->devType : DEVTYPE_OPTICAL);
}

void WriteAttributes(char* attr, int* attrLen, uint32_t format, uint32_t bufSize) {
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  SetFour(attr, 5);
  SetFour(attr + 4, format);
  SetFour(attr + 8, bufSize);
  SetFour(attr + 24, 1);
  *attrLen = PVR_VOLATTR_SIZE;
}

void BuildPos(char* position, int* length, uint32_t sector, uint32_t offset) {
  // Layout of the 12 bytes: the format number 1 at 0, two zero bytes, the sector at 4 and the
  // offset within the sector at 8. Clearing first keeps the two unused bytes the same in every
  // position built. DecodePos must undo the same flips under the same test.
  std::memset(position, 0, kPositionLength);
  const uint16_t format = 1;
  std::memcpy(position, &format, 2);
  std::memcpy(position + 4, &sector, 4);
  std::memcpy(position + 8, &offset, 4);
  if (pvr::SameByteOrder() == 0) {
    PvrFlipTwo(position);
    PvrFlipFour(position + 4);
    PvrFlipFour(position + 8);
  }
  *length = kPositionLength;
}

void DecodePos(const char* position, uint32_t* sector, uint32_t* offset) {
  // The flips work on a copy, so the caller's position string stays valid for later use. The
  // format number at the start is not looked at.
  char copy[kPositionLength];
  std::memcpy(copy, position, sizeof copy);
  if (pvr::SameByteOrder() == 0) {
    PvrFlipFour(copy + 4);
    PvrFlipFour(copy + 8);
  }
  std::memcpy(sector, copy + 4, 4);
  std::memcpy(offset, copy + 8, 4);
}

int EnsureBuffer(ODskVolDesc* v, uint32_t size) {
  // An unknown sector size counts as 1, which avoids a division by zero and leaves the size
  // unrounded. With 1024-byte sectors a request for 33000 bytes becomes 33 sectors, or 33792
  // bytes.
  const uint32_t sector = v->info.sectorSize != 0 ? v->info.sectorSize : 1;
  const uint32_t needed = (size + sector - 1) / sector * sector;
  if (v->buffer != nullptr && v->bufAllocated >= needed) return 0;
  // The new buffer is obtained before the old one is released, so after a failure the volume still
  // has its old buffer and contents. On success the old bytes are not carried over, and `bufBlock`
  // and `valid` are not changed here.
  auto* buffer = static_cast<uint8_t*>(PK_ALLOC(needed));
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "I/O Buffer", static_cast<int>(needed));
    return 20;
  }
  std::memset(buffer, 0, needed);
  if (v->buffer != nullptr) PK_FREE(v->buffer);
  v->buffer = buffer;
  v->bufAllocated = needed;
  return 0;
}

void DropBuffer(ODskVolDesc* v) {
  // Both fields go together: `bufBlock` says which sector the buffer starts with and `valid` how
  // much of it counts. The memory stays allocated for the next use.
  v->bufBlock = kUnknown;
  v->valid = 0;
}

void HeaderName(const HeaderImage& h, char* out) {
  // The copy stops at the first blank or zero byte, so a name field of "VOL001" padded with blanks
  // gives "VOL001". With all 32 characters in use the terminator lands in byte 33, which `out`
  // must have.
  size_t n = 0;
  while (n < static_cast<size_t>(kNameSize) && h.name[n] != '\0' && h.name[n] != ' ') ++n;
  std::memcpy(out, h.name, n);
  out[n] = '\0';
}

// ---------------------------------------------------------------------------
// Results of the driver
// ---------------------------------------------------------------------------

int DecodeCompCode(int compcode) {
  // Many driver codes fold into few results because callers act on the result alone. Of these,
  // ErrorHandler recovers from kRecoverable and kReallocFailed and gives the volume up for the
  // rest. An unlisted code, such as the -1 that DecodeSense starts with, becomes kFatal.
  switch (compcode) {
    case 411: return kFull;
    case 401: return kBlank;
    case 210: return kRecoverable;
    case 412: return kNoMedium;
    case 306:
    case 402:
    case 404: return kFatal6;
    case 207:
    case 406: return kFatal7;
    case 403: return kShort;
    case 407: return kWriteProtected;
    case 423: return kReallocFailed;
    default: return kFatal;
  }
}

int DetermineResult(MmsDriveDesc* drive, const char* op, uint8_t* recordOut) {
  // errno is saved before anything else, since the request for the error record can change it.
  // Callers set errno to 0 before their own request so that an old value is not reported here.
  const int error = errno;
  uint8_t raw[kErrRecordSize] = {};
  uint8_t* record = recordOut != nullptr ? recordOut : raw;
  // When even the error record cannot be fetched, the result is kFatal. A caller that passed its
  // own record gets no message, here or further down.
  if (drive == nullptr || PvrODskIoctl(drive->fd, ORVA_DDIOC_RETURN_ERR, record) != 0) {
    if (recordOut == nullptr) outMsgf(8311, DriveString(drive), op, error);
    return kFatal;
  }
  int32_t compcode = 0, senseLength = 0;
  std::memcpy(&compcode, record + 4, 4);
  std::memcpy(&senseLength, record + kErrSenseLength, 4);
  const int rc = DecodeCompCode(compcode);
  TRACE(TR_PVRODSK, "Error performing %s operation on drive %s: compcode=%d, rc=%d.\n", op, DriveString(drive),
        static_cast<int>(compcode), rc);
  // A recoverable error is returned without a message, because ErrorHandler issues its own when it
  // starts the recovery.
  if (rc == kRecoverable || recordOut != nullptr) return rc;
  // The length comes from the driver and is forced into range before it is used as an index: a
  // negative length becomes 0 and 300 becomes 255. The record itself has room for 276 - 20 = 256
  // sense bytes.
  if (senseLength < 0) senseLength = 0;
  if (senseLength > 255) senseLength = 255;
  if (senseLength > kErrRecordSize - kErrSense) senseLength = kErrRecordSize - kErrSense;
  const uint8_t* sense = record + kErrSense;
  // These are the usual places of the key and the two additional codes in fixed-format SCSI sense
  // data. A value beyond the sense received is shown as 255.
  const int key = senseLength > 2 ? sense[2] : 255;
  const int asc = senseLength > 12 ? sense[12] : 255;
  const int ascq = senseLength > 13 ? sense[13] : 255;
  std::string text;
  // Two hex digits, the dot and the terminator fill the four bytes exactly, so sense bytes 0x70
  // and 0x00 add "70.00." to the text.
  char hex[4];
  for (int i = 0; i < senseLength; ++i) {
    std::snprintf(hex, sizeof hex, "%02X.", sense[i]);
    text += hex;
  }
  if (text.empty()) text = "**NONE**";
  char description[OUT_MAX_MESSAGE + 1] = "";
  pvrDiagCc(compcode, description);
  // The sense key is the low half of the byte. Keys 3 (medium error) and 4 (hardware error) have
  // their own message. A missing key, 255, gives 15 and so takes the general one.
  const int low = key & 0x0F;
  outMsgf(low == 3 || low == 4 ? 8944 : 8302, DriveString(drive), op, static_cast<int>(compcode), key, asc, ascq,
          text.c_str(), description, error);
  return rc;
}

int SeekPos(MmsDriveDesc* drive, uint64_t offset) {
  errno = 0;
  if (PvrODskLseek(drive->fd, offset) == 0) return 0;
  return DetermineResult(drive, "SEEK", nullptr);
}

int ReadBlock(MmsDriveDesc* drive, ODskInfo* info, uint8_t* buffer, uint32_t size, uint32_t* got) {
  *got = 0;
  // The caller must have set `info->lba` to the sector where this read starts, as the blank-sector
  // arithmetic below counts from it. `*got` stays 0 on every failure.
  size_t done = 0;
  errno = 0;
  if (PvrDevRead(drive, buffer, size, &done) == 0) {
    if (done != size) {
      OUT_DIAG("ReadBlock error on drive %s; bytes requested = %d, bytes read = %d.~", DriveString(drive),
               static_cast<int>(size), static_cast<int>(done));
      return kShort;
    }
    *got = size;
    return 0;
  }
  uint8_t record[kErrRecordSize] = {};
  // The first query passes a record and so stays silent, since running into blank sectors can be
  // normal. For other results the second query, without a record, issues the message.
  const int rc = DetermineResult(drive, "READ", record);
  int32_t flag = 0, blank = 0;
  std::memcpy(&flag, record + kErrBlankFlag, 4);
  std::memcpy(&blank, record + kErrBlankAddress, 4);
  if (rc != kBlank) return DetermineResult(drive, "READ", nullptr);
  if (flag == 0 || info == nullptr) return kBlank;
  // The sectors before the first blank one are read again.
  const int64_t before = static_cast<int64_t>(static_cast<uint32_t>(blank)) - info->lba;
  const uint64_t length = before > 0 ? static_cast<uint64_t>(before) * info->sectorSize : 0;
  // A blank sector before the start or beyond the requested range contradicts the failed read, so
  // nothing is taken from it. If the very first sector is blank, the call succeeds with 0 bytes.
  if (before < 0 || length > size) return kShort;
  if (length == 0) return 0;
  // Where the failed read left the drive is not known, so the good sectors are read from an
  // explicit position. Afterwards the drive stands at the first blank sector.
  if (SeekPos(drive, static_cast<uint64_t>(info->lba) * info->sectorSize) != 0) return kShort;
  done = 0;
  if (PvrDevRead(drive, buffer, length, &done) != 0 || done != length) return kShort;
  *got = static_cast<uint32_t>(length);
  return 0;
}

int WriteBlock(MmsDriveDesc* drive, const uint8_t* data, uint32_t size) {
  size_t done = 0;
  errno = 0;
  if (PvrDevWrite(drive, data, size, &done) != 0) return DetermineResult(drive, "WRITE", nullptr);
  // A short write is a result of its own, and ErrorHandler does not retry it: kShort falls into
  // its default case and ends with 21.
  if (done != size) {
    OUT_DIAG("WriteBlock error on drive %s; bytes requested = %d, bytes written = %d.~", DriveString(drive),
             static_cast<int>(size), static_cast<int>(done));
    return kShort;
  }
  return 0;
}

int ReadHeader(MmsDriveDesc* drive, ODskInfo* info, HeaderImage* out) {
  // The transfer covers whole sectors: 4096 bytes with 512-byte sectors, but 8192 with 8192-byte
  // ones. 512 is assumed while the sector size is unknown.
  const uint32_t sector = info != nullptr && info->sectorSize != 0 ? info->sectorSize : 512;
  const uint32_t size = (kHeaderSize + sector - 1) / sector * sector;
  std::string raw(size, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(raw.data());
  int rc = SeekPos(drive, 0);
  // ReadBlock counts blank sectors from `lba`, so it must be 0 before the read at offset 0.
  if (info != nullptr) info->lba = 0;
  uint32_t got = 0;
  if (rc == 0) rc = ReadBlock(drive, info, bytes, size, &got);
  // ReadBlock can succeed with fewer bytes when it meets a blank sector. A side that is blank from
  // sector 0 can thus arrive as 0 bytes and is answered with kShort, not 51.
  if (rc == 0 && got < static_cast<uint32_t>(kHeaderSize)) rc = kShort;
  if (rc != 0) return rc;
  // 51 means that the sectors were readable but carry no header of this module. `out` is written
  // only after this test, so a failed call leaves the caller's image as it was.
  if (std::memcmp(bytes, "$ORVA$00", 8) != 0) {
    TRACE(TR_PVRODSK, "No optical volume header on drive %s.\n", DriveString(drive));
    return 51;
  }
  // Each text field of the image is one byte longer than its copy, and this clearing supplies the
  // terminators. The start position lies at the odd offset 81, so it is fetched byte-wise by
  // PvrGetLong and not through a pointer cast.
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->signature, bytes, 8);
  std::memcpy(out->version, bytes + 8, 8);
  std::memcpy(out->name, bytes + 16, 64);
  out->side = bytes[80];
  out->start = PvrGetLong(bytes + 81);
  return 0;
}

// ---------------------------------------------------------------------------
// The error handler and positioning
// ---------------------------------------------------------------------------

namespace {

// Giving a volume up always sets both marks: the error on the volume and the dismount request on
// the mount point.
int Fail(pvrMountDesc* mp, ODskVolDesc* v, int rc) {
  v->error = 1;
  mp->dismount = 1;
  return rc;
}

// Reads the header once more after preparing a drive that is not ready.
int RecoverReadHeader(MmsDriveDesc* drive, ODskVolDesc* v, HeaderImage* h) {
  int rc = ReadHeader(drive, &v->info, h);
  if (rc == 0) return 0;
  // TestReady answers 1 for ready and 0 for not ready, so the drive is prepared again only when it
  // is not ready. The null mount point keeps TestReady from resetting the volume's positions
  // during a recovery.
  if (TestReady(drive, nullptr) == 0) PrepDrive(drive);
  return ReadHeader(drive, &v->info, h);
}

}  // namespace

int ErrorHandler(pvrMountDesc* mp, int rc, int* fours) {
  ODskVolDesc* v = Vol(mp);
  MmsDriveDesc* drive = mp != nullptr ? mp->drive : nullptr;
  if (v == nullptr || drive == nullptr) return 21;
  // The sector to return to is noted before the recovery starts, and the drive is put back there
  // at the end.
  const int32_t noted = v->nextBlock;
  for (;;) {
    switch (rc) {
      case kFatal:
      case kFull:
      case kBlank:
      case kNoMedium:
      case kFatal6:
      case kFatal7:
        return Fail(mp, v, 30);
      case kReallocFailed:
        // After a failed sector reallocation the volume is made read-only, and the request is
        // repeated whether or not that worked. This path does not count in `fours`, so a caller
        // that loops needs a limit of its own.
        if (PvrRoadMakeVolReadOnly(mp->volName) != 0)
          OUT_DIAG("Could not set access mode for volume %s to \"read-only\" after sector reallocation failures.~",
                   mp->volName);
        else
          outMsgf(8842, TypeName(mp), mp->volName);
        outMsgf(8831, mp->volName);
        return 0;
      case kRecoverable:
        break;
      default:
        return Fail(mp, v, 21);
    }
    // The caller owns the counter and starts it at 0 for each recovery. Four recoverable results
    // are worked on, and the fifth gives up with 30.
    if (++*fours >= 5) {
      outMsgf(8838, DriveString(drive));
      return Fail(mp, v, 30);
    }
    // Reverify the volume, then reposition.
    outMsgf(8336, PvrDevTypeString(drive->devType), mp->volName, DriveString(drive));
    HeaderImage h{};
    rc = RecoverReadHeader(drive, v, &h);
    // A failed header read goes through the switch again with its own code. Another result 4
    // counts towards the limit, while 51 (no header) reaches the default case and ends with 21.
    if (rc != 0) continue;
    char name[kNameSize + 1];
    HeaderName(h, name);
    // The disk may have been exchanged or turned over, so both the name and the side must match
    // before the request is repeated. Otherwise it would run against the wrong data.
    if (std::strncmp(name, mp->volName, kNameSize) != 0 || h.side != v->header.side) {
      outMsgf(8339, PvrDevTypeString(drive->devType), mp->volName, DriveString(drive), name);
      return Fail(mp, v, 30);
    }
    // Without a known sector there is nothing to return to, and the caller has to position the
    // drive itself.
    if (noted == kUnknown) return 0;
    rc = SeekPos(drive, static_cast<uint64_t>(noted) * v->info.sectorSize);
    if (rc != 0) continue;
    v->nextBlock = noted;
    return 0;
  }
}

int MoveToBlock(pvrMountDesc* mp, int32_t sector) {
  ODskVolDesc* v = Vol(mp);
  // The last usable sector itself may be reached. While `eovSector` is still kUnknown (-15) every
  // sector is refused. The mount point must have an open volume, because `v` is not tested.
  if (sector < 0 || sector > v->eovSector) return 30;
  int fours = 0;
  for (int round = 0;; ++round) {
    int rc = SeekPos(mp->drive, static_cast<uint64_t>(sector) * v->info.sectorSize);
    if (rc == 0) break;
    rc = ErrorHandler(mp, rc, &fours);
    // A 30 from the error handler becomes 31 here, which keeps a failed move apart from the 30 for
    // a sector out of range.
    if (rc != 0) return rc == 30 ? 31 : rc;
    // This bounds the loop where ErrorHandler keeps answering 0 without raising `fours`, as it
    // does for reallocation failures.
    if (round >= 16) return 31;
  }
  // The new position is recorded only once the seek has succeeded. Until then ErrorHandler returns
  // to the earlier one.
  v->nextBlock = sector;
  return 0;
}

// ---------------------------------------------------------------------------
// Labels, readiness and eject
// ---------------------------------------------------------------------------

int ReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* nameOut, void* sideOut) {
  if (drive == nullptr) return 30;
  ODskVolDesc* v = Vol(mp);
  uint32_t highest = 0;
  // A medium without a known format is refused, unless the open volume already has a format to
  // work with.
  if (PvrHighestDensityFormat(drive, 0, drive->devType, &highest) != 0 && (v == nullptr || v->format == 0)) {
    TRACE(TR_PVRODSK, "No format for the medium in drive %s.\n", DriveString(drive));
    return 30;
  }
  ODskInfo local{};
  ODskInfo* info = v != nullptr ? &v->info : &local;
  if (v != nullptr) {
    // Reading the header moves the drive, so the old position and the buffered sector no longer
    // hold, even if the read then fails.
    v->nextBlock = v->bufBlock = kUnknown;
    v->lastOp = kNone;
  }
  if (info->sectorSize == 0 && ODskGetInfo(drive, info) != 0) return 30;
  HeaderImage h{};
  int rc = ReadHeader(drive, info, &h);
  if (rc != 0) return rc;
  if (h.side > 1) {
    OUT_DIAG("ODskReadLabel: Invalid side %hu~", static_cast<unsigned short>(h.side));
    return 31;
  }
  // Name, side and the volume's header are handed out only after every check has passed, so a
  // failed call changes none of them.
  if (nameOut != nullptr) HeaderName(h, nameOut);
  if (sideOut != nullptr) *static_cast<int*>(sideOut) = h.side;
  if (v != nullptr) v->header = h;
  return 0;
}

int WriteLabel(MmsDriveDesc* drive, const void* label, int side) {
  const char* name = static_cast<const char*>(label);
  // The scan stops at 33 characters, enough to tell a name that is too long from one of exactly
  // 32.
  const size_t n = name != nullptr ? strnlen(name, kNameSize + 1) : 0;
  if (n < 1 || n > static_cast<size_t>(kNameSize)) {
    outMsgf(8817, name != nullptr ? name : "", kNameSize);
    return 30;
  }
  ODskInfo info{};
  if (drive == nullptr || ODskGetInfo(drive, &info) != 0) return 30;
  // ODskGetInfo has refused a sector size of 0, so the division holds. The image is a whole number
  // of sectors because the drive is addressed in sectors.
  const uint32_t size = (kHeaderSize + info.sectorSize - 1) / info.sectorSize * info.sectorSize;
  std::string raw(size, '\0');
  // The offsets must agree with ReadHeader. The bytes not set here stay zero, and the zero after a
  // short name is where HeaderName stops.
  std::memcpy(raw.data(), "$ORVA$00", 8);
  std::memcpy(raw.data() + 8, "1.0", 3);
  std::memcpy(raw.data() + 16, name, n);
  raw[80] = static_cast<char>(side != 0 ? 1 : 0);
  PvrSetLong(raw.data() + 81, kStartPosition);
  if (SeekPos(drive, 0) != 0) return 30;
  return WriteBlock(drive, reinterpret_cast<const uint8_t*>(raw.data()), size) == 0 ? 0 : 30;
}

namespace {

// The readiness test: 0 ready, else a result code.
int TestUnitReady(MmsDriveDesc* drive) {
  uint8_t record[4] = {};
  errno = 0;
  if (PvrODskIoctl(drive->fd, ORVA_OPIOC_TEST_UNIT_READY, record) == 0) return 0;
  return DetermineResult(drive, "TEST_READY", nullptr);
}

// The marker is the first device word of the drive: OfflMedia sets it and PrepDrive clears it.
int32_t& EjectMarker(MmsDriveDesc* drive) { return drive->deviceWords[0]; }

void ResetPositions(pvrMountDesc* mp) {
  if (ODskVolDesc* v = Vol(mp)) {
    v->nextBlock = v->bufBlock = kUnknown;
    v->lastOp = kNone;
  }
}

int OfflMedia(MmsDriveDesc* drive) {
  // The first test can fail merely because a SCSI drive reports a pending condition once, so it is
  // repeated. The eject is tried whatever the second test says.
  if (TestUnitReady(drive) != 0) TestUnitReady(drive);
  uint8_t record[4] = {};
  errno = 0;
  // The marker is set before the request, so it stands even when the eject fails.
  EjectMarker(drive) = 1;
  if (PvrODskIoctl(drive->fd, ORVA_OPIOC_EJECT, record) == 0) return 0;
  return DetermineResult(drive, "EJECT", nullptr);
}

}  // namespace

int PrepDrive(MmsDriveDesc* drive) {
  // The long wait applies only after an eject in a manual library, and only to a drive that
  // reports group 10. The marker is cleared only when the preparation succeeds, so a failed
  // attempt waits again next time.
  if (EjectMarker(drive) != 0 && drive->library != nullptr && drive->library->libType == MMS_LIBTYPE_MANUAL) {
    DdDeviceInfoRecord info{};
    if (PvrODskIoctl(drive->fd, ORVA_DDIOC_GET_DEVICE_INFO, &info) == 0 && info.group == 10) pkDelayThread(90000);
  }
  uint8_t record[4] = {};
  errno = 0;
  if (PvrODskIoctl(drive->fd, ORVA_OPIOC_PREPARE_DRIVE, record) != 0) return DetermineResult(drive, "IOCTL", nullptr);
  EjectMarker(drive) = 0;
  return 0;
}

int TestReady(MmsDriveDesc* drive, pvrMountDesc* mp) {
  ResetPositions(mp);
  if (drive == nullptr) return 0;
  // Unlike most functions here, this one answers 1 for success. The drive is prepared first, and a
  // failed preparation skips the test.
  return PrepDrive(drive) == 0 && TestUnitReady(drive) == 0 ? 1 : 0;
}

int EjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp) {
  ResetPositions(mp);
  if (drive == nullptr) return 30;
  int rc = OfflMedia(drive);
  // An eject is tried twice at most. A drive without a medium counts as success, since there is
  // nothing left to remove.
  if (rc != 0 && rc != kNoMedium) rc = OfflMedia(drive);
  return rc == 0 || rc == kNoMedium ? 0 : rc;
}

}  // namespace odsk

// ---------------------------------------------------------------------------
// Fields of an open volume
// ---------------------------------------------------------------------------

int ODskGetVolInfo(int field, pvrMountDesc* mp, void* out) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || out == nullptr) return 30;
  // Most fields are one 4-byte word, copied byte-wise so that `out` needs no alignment. Fields 7,
  // 8, 9 and 21 copy more, so the caller's buffer must fit the field it asks for.
  auto word = [&](int32_t value) {
    std::memcpy(out, &value, 4);
    return 0;
  };
  switch (field) {
    case 3: return word(v->remoteWriteFailed);
    case 5: return word(v->eov);
    case 6: return word(v->error);
    case 7: std::memcpy(out, &v->info, sizeof v->info); return 0;
    case 8: std::memcpy(out, &v->header, sizeof v->header); return 0;
    case 9: {
      const int32_t words[3] = {0, v->eovSector, 0};
      std::memcpy(out, words, sizeof words);
      return 0;
    }
    case 15: return word(static_cast<int32_t>(v->format));
    case 18: return word(v->lastOp);
    // Field 20 succeeds without writing to `out`.
    case 20: return 0;
    case 21: std::memcpy(out, v->dsn, sizeof v->dsn); return 0;
    case 28: return word(static_cast<int32_t>(v->bufSize));
    case 29: return word(v->bufBlock);
    case 30: return word(v->cursor);
    case 31: return word(static_cast<int32_t>(v->valid));
    case 34: return word(0);
    case 39: return word(v->nextBlock);
    default:
      OUT_DIAG("ODskGetVolInfo:  Unexpected field %d\n", field);
      return 30;
  }
}

// ---------------------------------------------------------------------------
// Device-type services
// ---------------------------------------------------------------------------

namespace {

int ValidateAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {
  return pvr::ValidateClassAttribs(devType, existing, items, count, badIndex,
                                   PvrAttrBit(PVR_ATTR_MAXCAPACITY) | PvrAttrBit(PVR_ATTR_PREFIX) |
                                       PvrAttrBit(PVR_ATTR_DRIVELETTER));
}

int ExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults) {
  const uint32_t defaultMask = PvrAttrBit(PVR_ATTR_FORMAT) | PvrAttrBit(PVR_ATTR_MOUNTWAIT) |
                               PvrAttrBit(PVR_ATTR_MOUNTLIMIT) | PvrAttrBit(PVR_ATTR_MOUNTRETENTION) |
                               PvrAttrBit(PVR_ATTR_LIBRARY);
  // The accepted set contains the default set, so an attribute added to `defaultMask` is accepted
  // as well.
  const uint32_t accepted = PvrAttrBit(PVR_ATTR_DEVTYPE) | defaultMask | PvrAttrBit(PVR_ATTR_ESTCAPACITY);
  return pvr::ExtractClassAttribs(items, count, r, defaults, defaultMask, accepted, nullptr);
}

int GetModel(void* probe) {
  auto* p = static_cast<PvrModelRecord*>(probe);
  if (p == nullptr) return 30;
  uint32_t group = 0;
  std::memcpy(&group, p->deviceInfo + 20, 4);
  // Only the letter 'd' passes here, although ODskGetInfo also knows 'm' and 'j', and the group
  // must be 8, 9 or 10. The record is filled in only after this test.
  if (p->iocInfo[0] != 'd' || group < 8 || group > 10) {
    TRACE(TR_PVRODSK, "Drive %s is not an optical drive (letter %d, group %u).\n", p->deviceName,
          static_cast<int>(p->iocInfo[0]), group);
    return 30;
  }
  std::memcpy(&p->readFormats, p->deviceInfo + 8, 4);
  std::memcpy(&p->writeFormats, p->deviceInfo + 12, 4);
  p->model = 0;
  return 0;
}

int GetDriveName(pvrClassDesc*, char* out) {
  if (out != nullptr) out[0] = '\0';
  return 0;
}

int DecodeSense(MmsDriveDesc* drive, void* sense, void* length) {
  const int n = length != nullptr ? *static_cast<const int*>(length) : 0;
  VekDecodeSense request{};
  request.productId = drive != nullptr ? drive->inquiryString : "";
  request.deviceType = drive != nullptr ? drive->inquiryDevType : 127;
  request.sense = static_cast<const uint8_t*>(sense);
  request.senseLength = sense != nullptr && n > 0 ? n : 0;
  // The condition starts at -1, so sense data that leaves it unchanged decodes to kFatal.
  request.condition = -1;
  InterpretSenseData(&request);
  return DecodeCompCode(request.condition);
}

int ErrorHandlerSlot(pvrMountDesc* mp, void* rcArg, void* opArg, void* position, void* lengthArg) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || rcArg == nullptr || opArg == nullptr || position == nullptr || lengthArg == nullptr) return 30;
  const int length = *static_cast<const int*>(lengthArg);
  uint32_t sector = 0, offset = 0;
  if (length != kPositionLength) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, kPositionLength);
    return 30;
  }
  DecodePos(static_cast<const char*>(position), &sector, &offset);
  // The position must lie before the end of the volume or exactly on it. With `eovSector` 1000 and
  // 512-byte sectors, 999.511 and 1000.0 pass, while 1000.1 and 999.512 are refused.
  if (offset >= v->info.sectorSize || static_cast<int64_t>(sector) > v->eovSector ||
      (static_cast<int64_t>(sector) == v->eovSector && offset != 0)) {
    OUT_DIAG("Illegal position or length for ODSK volume %s: %lu.%lu., blksize = %lu, EOV = %lu.~", mp->volName,
             static_cast<unsigned long>(sector), static_cast<unsigned long>(offset),
             static_cast<unsigned long>(v->info.sectorSize), static_cast<unsigned long>(v->eovSector));
    return 30;
  }
  // ErrorHandler picks this sector up as the place to return to. The offset within the sector was
  // only checked, so the repeated request starts at the sector boundary.
  v->nextBlock = static_cast<int32_t>(sector);
  const int operation = *static_cast<const int*>(opArg);
  if (operation != kRead && operation != kWrite) {
    OUT_DIAG("Last operation not a READ/WRITE operation for volume %s.~", mp->volName);
    return 30;
  }
  // The count starts anew on each call, so the limit of five covers one recovery and does not add
  // up over several calls.
  int fours = 0;
  return ErrorHandler(mp, *static_cast<const int*>(rcArg), &fours);
}

}  // namespace

// The medium in the drive must suit the volume's class: an OPTICAL class
// takes rewritable media only and a WORM class write-once media only. A
// medium that does not suit is marked for dismount and answers 1.
int pvrCheckVolMediaType(pvrMountDesc* mp) {
  if (mp == nullptr) {
    TRACE(TR_PVRODSK, "Invalid Mount Point Descriptor.\n");
    return 0;
  }
  if (mp->volume == nullptr) {
    TRACE(TR_PVRODSK, "Invalid Volume Descriptor.\n");
    return 0;
  }
  // A mount point without a class gets -1, which is no optical type, so it passes the check with
  // 0.
  const int devType = mp->devClass != nullptr ? mp->devClass->devType : -1;
  const bool optical = devType == DEVTYPE_OPTICAL || devType == DEVTYPE_WORM || devType == DEVTYPE_WORM12 ||
                       devType == DEVTYPE_WORM14;
  if (!optical) {
    TRACE(TR_PVRODSK, "Testing mediatype for volume with devType %d\n", devType);
    return 0;
  }
  const int mediaType = odsk::Vol(mp)->info.worm;
  TRACE(TR_PVRODSK, "Testing mediatype attributes for volume %s, devType = %d, optical mediatype = %d \n",
        mp->volName, devType, mediaType);
  // Only OPTICAL and WORM are compared with the medium. For WORM12 and WORM14 the medium is traced
  // and the answer is 0.
  if ((devType == DEVTYPE_OPTICAL && mediaType == 1) || (devType == DEVTYPE_WORM && mediaType == 0)) {
    mp->dismount = 1;
    TRACE(TR_PVRODSK, "Optical volume %s mediatype %d did not match devType = %d \n", mp->volName, mediaType,
          devType);
    return 1;
  }
  return 0;
}

// C++ requires these initialisers in the order in which the members are declared. ErrorHandlerSlot
// stands in the ErrorHandler row because it first checks and decodes the position string, which
// odsk::ErrorHandler does not take.
const PvrCallVectorGen ODskVectorGen = {
    .ResolveVolName = PvrGtsResolveVolName,
    .MatchVolName = PvrGtsMatchVolName,
    .ValidateAttribs = ValidateAttribs,
    .ExtractAttribs = ExtractAttribs,
    .DeleteVolume = PvrGtsDeleteVolume,
    .RejectVolume = PvrGtsRejectVolume,
    .GetDriveName = GetDriveName,
    .GetModel = GetModel,
    .TestReady = odsk::TestReady,
    .EjectVolume = odsk::EjectVolume,
    .ReadLabel = odsk::ReadLabel,
    .WriteLabel = odsk::WriteLabel,
    .AutoLoadScratch = nullptr,
    .DisplayMessage = nullptr,
    .GetVolInfo = nullptr,
    .ConvVolAttr = nullptr,
    .DecodeSense = DecodeSense,
    .ErrorHandler = ErrorHandlerSlot,
};
