// The native tape volume engine of the Kltape drives (6720, 6730, 6742 and
// LTO on Kltape): open and reopen, positions by the drive's block ids, block
// reads and writes with the 20-byte native or the 48-byte common header,
// the flush, the append position and the dismount with its trailer and
// label check. Every call runs on the mount point's I/O agent. Labels and
// error recovery are device/pvr_kltape_recovery.cpp. See device/README.md
// ("Native tape volumes").
#include <cstdio>
#include <cstring>

#include "device/pvr_calls.h"
#include "device/pvr_files_int.h"
#include "device/pvr_kltape.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

constexpr int kMaxName = 32;
constexpr uint32_t kExportBlock = 32760;
// Besides sizing buffers, this is the one block size for which ReadForwardLimit allows reading
// forward instead of locating, so changing it also changes how MoveToBlock moves the tape.
constexpr uint32_t kLargeBlock = 262144;
// Upper bound handed to the attribute check. The block size of an existing bitfile volume comes
// from its attributes and goes straight into a buffer allocation, so it has to be bounded first.
constexpr uint32_t kMaxBlock = 16u << 20;
// Repeats of a request that the error handler lets go on (it answers 0): a
// drive that keeps failing the same way ends them with 30.
constexpr int kRepeats = 16;

// Block numbers are kept in int32_t with -1 as "unknown". NtpPos and NtpSkipForward refuse blocks
// above 0x7FFFFFFF, so a real block cannot turn into the marker.
bool Known(int32_t block) { return block != kNtpUnknown; }
int DevType(const pvrMountDesc* mp) { return mp->devClass != nullptr ? mp->devClass->devType : -1; }
bool LtoClass(int devType) {
  return devType == DEVTYPE_LTO_NATIVE || devType == DEVTYPE_LTO || devType == DEVTYPE_LTO_OTHER;
}
// For these two uses a block is pure data: HdrSize is 0, offsets start at 0, and FetchBlock takes
// the valid length from the drive's byte count instead of from a header.
bool HasHeaders(const pvrMountDesc* mp) { return mp->mpUse != MPUSE_OBJECTSET && mp->mpUse != MPUSE_BITFILE_NBH; }
bool BitfileUse(int use) { return use == MPUSE_BITFILE || use == MPUSE_BITFILE_NBH; }
// Header format 3, set by NtpOpen when the format is still undetermined, counts as 48 here until
// FetchBlock has seen a block. NtpRead corrects a start offset of 48 if the volume then proves to
// have 20-byte headers.
uint32_t HdrSize(const pvrMountDesc* mp, const NtpVolDesc* v) {
  if (!HasHeaders(mp)) return 0;
  return v->hdrFormat == 1 ? kNtpHdrSize : 48u;
}
uint32_t FormLength(const NtpVolDesc* v) { return v->hdrFormat == 1 ? 12u : 48u; }
const char* Display(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}
const char* TypeName(const pvrMountDesc* mp) { return PvrDevTypeString(DevType(mp)); }
// Leaves bufCursor alone. After a positioning call it holds the start offset inside a block that
// has not been read yet, and NtpRead, NtpWrite and NtpSeekAppendPos still need it.
void Drop(NtpVolDesc* v) {
  v->bufBlock = kNtpUnknown;
  v->bufBytes = 0;
}
bool AllowDdr() {
  const PlatformOptions* p = psPlatformOptions();
  return p != nullptr && p->allowDdr != 0;
}
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// The block size of an open volume.
uint32_t BlockSize(int mountMode, int use, int empty, const char* attr) {
  // This case comes first, so import/export and object set volumes in mount mode 1 get 32760 even
  // when the volume is empty.
  if ((use == MPUSE_IMPORTEXPORT || use == MPUSE_OBJECTSET) && mountMode == 1) return kExportBlock;
  if (empty != 0 || !BitfileUse(use)) return kLargeBlock;
  // Reached for bitfile uses on a volume that is not empty. The attributes must have passed
  // CheckAttributes before this read, which is why open and reopen call that first.
  return GetFour(attr + 8);
}

// Open step 1: a bitfile volume that is not new carries version-5
// attributes of 56 bytes with a block size the engine can buffer.
int CheckAttributes(int use, int empty, const char* attr, const int* attrLen) {
  return pvr::CheckVolAttribsBlock(empty, use, attr, attrLen, 0, kMaxBlock);
}

// Writes the attributes that a later NtpOpen of the same volume reads back: format at 4, block
// size at 8 and header format at 24. Without a buffer or a length pointer nothing is returned.
void NewAttributes(const NtpVolDesc* v, char* attr, int* attrLen) {
  if (attr == nullptr || attrLen == nullptr) return;
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  SetFour(attr, 5);
  SetFour(attr + 4, v->format);
  SetFour(attr + 8, v->blocksize);
  SetFour(attr + 24, 2);
  *attrLen = PVR_VOLATTR_SIZE;
}

uint8_t* AllocBuffer(uint32_t size) { return pvr::AllocIoBuffer(size, __FILE__, __LINE__); }

// Undoes an open that fails once a drive is attached. The dismount's own result is dropped, so
// NtpOpen returns the code that made it give up.
void Dismount(pvrMountDesc* mp) {
  if (mp->drive != nullptr) pvrlib::MmsDismountVolume(mp->drive, mp->volName, mp);
  NtpFreeVolume(mp);
}

// These flags belong to the drive and not to the volume, so open and reopen clear them; otherwise
// an end-of-tape state from earlier use would carry over.
void ClearEndOfTape(MmsDriveDesc* d) {
  if (d == nullptr) return;
  pvr::EotWarning(d) = 0;
  pvr::PlatformFlag2(d) = 0;
}

// The position string of a block and offset in the volume's form.
void BuildPos(const NtpVolDesc* v, uint32_t block, uint32_t offset, char* position, int* length) {
  NtpBuildTapePos(position, length, block, offset, v->hdrFormat);
}

// The capacity estimate of an open volume.
uint64_t Capacity(pvrMountDesc* mp, NtpVolDesc* v) {
  const pvrClassDesc* c = mp->devClass;
  // A nonzero estimate in the device class wins over the computed default. The result is kept in
  // the descriptor, and NtpReopen reuses it without asking again.
  const uint64_t est = c != nullptr ? (static_cast<uint64_t>(c->estCapacity.hi) << 32) | c->estCapacity.lo : 0;
  v->capacity = est != 0 ? est : NtpDefaultCapacity(mp->drive, v, DevType(mp));
  return v->capacity;
}

// Open step 7 and reopen's last step: 0, or 4 after message 8939.
int CheckBlockLimit(pvrMountDesc* mp, NtpVolDesc* v) {
  // The query's return code is not looked at. If it fails without storing a value, the limit stays
  // -1 and the check is skipped. A limit equal to the block size passes; a limit of 131072 against
  // blocks of 262144 gives 4.
  int32_t limit = -1;
  NtpOpGetMaxBlockSize(mp->drive, &limit);
  v->maxblocksize = limit;
  if (limit >= 0 && static_cast<uint32_t>(limit) < v->blocksize) {
    outMsgf(8939, Display(mp->drive));
    return 4;
  }
  return 0;
}

// Open step 9, LTO classes: the format of the loaded cartridge.
int SettleLtoFormat(pvrMountDesc* mp, NtpVolDesc* v) {
  MmsDriveDesc* d = mp->drive;
  uint8_t density = 0;
  int rc = NtpOpReportDensity(d, nullptr, &density);
  // With writeFormats 15 the density must be known: result 5 is tried up to four more times, any
  // other failure ends the loop at once, and a remaining error fails the open. Other drives go on
  // with density 0, which leaves the chosen format unchanged.
  if (rc != 0 && d->writeFormats == 15) {
    for (int retry = 0; retry < 4 && rc == 5; ++retry) rc = NtpOpReportDensity(d, nullptr, &density);
    if (rc != 0) {
      OUT_DIAG("Could not determine media type, rc = %d~", rc);
      return rc;
    }
  } else if (rc != 0) {
    density = 0;
  }
  // Formats come in pairs, 1 and 2 for density 0x40, 4 and 8 for 0x42. The cartridge decides the
  // pair and the format chosen earlier decides the member: format 8 on a 0x40 cartridge becomes 2,
  // format 1 on a 0x42 cartridge becomes 4.
  const bool compressed = v->format == 2 || v->format == 8;
  if (density == 0x40) v->format = compressed ? 2 : 1;
  else if (density == 0x42) v->format = compressed ? 8 : 4;
  else if (density != 0) TRACE(TR_PVRNTP, "Unknown media type, media density = %x.\n", density);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Positions and headers
// ---------------------------------------------------------------------------

NtpVolDesc* NtpVol(pvrMountDesc* mp) { return mp != nullptr ? static_cast<NtpVolDesc*>(mp->volume) : nullptr; }

// Clears mp->volume after freeing, so a second call finds null and returns, and later calls on the
// mount point see no volume instead of a dangling pointer.
void NtpFreeVolume(pvrMountDesc* mp) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr) return;
  if (v->ioBuffer != nullptr) PK_FREE(v->ioBuffer);
  PK_FREE(v);
  mp->volume = nullptr;
}

// Swaps the offset and block words of the 12-byte form in place. Building and decoding both use
// it, since swapping twice restores the value. The first four bytes hold a single-byte marker and
// need no swap.
void NtpFlipPos(char* position) {
  PvrFlipFour(position + 4);
  PvrFlipFour(position + 8);
}

void NtpBuildTapePos(char* position, int* length, uint32_t block, uint32_t offset, int hdrFormat) {
  // The short form stores the offset at 4 before the block at 8, while the long form has the block
  // at 8 and the offset at 12. Header formats 2 and 3 both use the long form, so settling 3 to 2
  // keeps earlier position strings readable, whereas settling to 1 changes the expected length.
  if (hdrFormat == 1) {
    std::memset(position, 0, 12);
    position[0] = 1;
    std::memcpy(position + 4, &offset, 4);
    std::memcpy(position + 8, &block, 4);
    if (pvr::SameByteOrder() == 0) NtpFlipPos(position);
    *length = 12;
    return;
  }
  std::memset(position, 0, PVR_POSITION_SIZE);
  SetFour(position, 5);
  SetFour(position + 8, block);
  SetFour(position + 12, offset);
  *length = PVR_POSITION_SIZE;
}

bool NtpDecodeTapePos(const char* position, int length, int hdrFormat, uint32_t* block, uint32_t* offset) {
  // The header format, not the string, decides the form, so the same string can be accepted or
  // refused depending on the volume. On false the outputs are left untouched, which is why callers
  // preset them.
  if (position == nullptr || length != (hdrFormat == 1 ? 12 : 48)) return false;
  if (hdrFormat == 1) {
    char copy[12];
    // The byte swap works on a copy because the caller's string is const and may be used again.
    std::memcpy(copy, position, 12);
    if (pvr::SameByteOrder() == 0) NtpFlipPos(copy);
    std::memcpy(offset, copy + 4, 4);
    std::memcpy(block, copy + 8, 4);
  } else {
    *block = GetFour(position + 8);
    *offset = GetFour(position + 12);
  }
  return true;
}

// Fills the 20-byte header at the front of the buffer. The byte count covers the data without the
// header, and NtpValidateBlockHdr expects the same offsets, including the single version byte at
// 12.
void NtpBuildBlockHdr(uint8_t* header, uint32_t block, uint32_t dataBytes) {
  TRACE(TR_PVRNTP, "Building NTP Block Header - block ID = %d and data bytes = %d.\n", static_cast<int>(block),
        static_cast<int>(dataBytes));
  std::memset(header, 0, kNtpHdrSize);
  PvrSetLong(header, kNtpHdrMagic);
  PvrSetLong(header + 4, block);
  PvrSetLong(header + 8, dataBytes);
  header[12] = 1;
}

// Fills the 48-byte header. Block and data byte count sit at 12 and 16, where
// NtpValidateComBlockHdr reads them. The home block is cut to 16 bits and is not compared when the
// block is read back.
void NtpBuildComBlockHdr(uint8_t* header, uint32_t block, uint32_t dataBytes, uint32_t homeBlock) {
  std::memset(header, 0, 48);
  PvrSetLong(header, kComHdrMagic);
  PvrSetLong(header + 4, 5);
  PvrSetLong(header + 12, block);
  PvrSetLong(header + 16, dataBytes);
  PvrSetShort(header + 22, static_cast<uint16_t>(homeBlock));
}

namespace {
// Shared test for both header layouts, returning 1 for a match and 0 otherwise. The caller passes
// the layout's offsets; versionByte says whether the version is one byte or a four-byte value.
// With quiet set a mismatch is not reported, which FetchBlock needs when it tries one layout after
// the other.
int CheckHeader(const char* drive, const uint8_t* header, uint32_t expected, uint32_t available, int quiet,
                uint32_t size, uint32_t magic, uint32_t version, uint32_t versionAt, bool versionByte,
                uint32_t blockAt, uint32_t bytesAt) {
  // This must come before any header field is read, and it also keeps `available - size` below
  // from wrapping around.
  if (header == nullptr || available < size) {
    if (quiet == 0)
      OUT_DIAG("Bad (short) block read from NTP drive %s; block=%u, size=%u.~", drive != nullptr ? drive : "",
               expected, available);
    return 0;
  }
  const uint32_t m = PvrGetLong(header);
  const uint32_t ver = versionByte ? header[versionAt] : PvrGetLong(header + versionAt);
  const uint32_t block = PvrGetLong(header + blockAt);
  const uint32_t bytes = PvrGetLong(header + bytesAt);
  // The data may be shorter than the block but not longer: for a 262144-byte read with the 48-byte
  // header, at most 262096 data bytes are accepted. The block number must match too, which catches
  // a tape standing at the wrong place.
  if (m == magic && ver == version && block == expected && bytes <= available - size) return 1;
  if (quiet == 0)
    OUT_DIAG("Invalid block header read from NTP drive %s.\n(magic=%.8X, ver=%u, Hdr blk=%u <expected %u>, "
             "dbytes=%u <%u>)~",
             drive != nullptr ? drive : "", m, ver, block, expected, bytes, available - size);
  return 0;
}
}  // namespace

int NtpValidateBlockHdr(const char* drive, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                        int quiet) {
  return CheckHeader(drive, header, expectedBlock, available, quiet, kNtpHdrSize, kNtpHdrMagic, 1, 12, true, 4, 8);
}

int NtpValidateComBlockHdr(const char* drive, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                           int quiet) {
  return CheckHeader(drive, header, expectedBlock, available, quiet, 48, kComHdrMagic, 5, 4, false, 12, 16);
}

void NtpDefaultName(int use, int mountMode, int32_t volId, char* out) {
  pvr::DefaultVolName(use, mountMode, volId, out, kMaxName + 1);
}

int NtpMountName(const char* volName, int volNameLen, int maxName, int traceClass, int use, int mountMode,
                 int32_t volId, char* name, bool* named) {
  if (volNameLen > maxName || volNameLen < 0) {
    TRACE(traceClass, "Volume name length (%d) longer than expected (%d).\n", volNameLen, maxName);
    return 21;
  }
  *named = volNameLen > 0 && volName != nullptr;
  // No terminator is added, so the caller must pass a zeroed buffer longer than maxName, as
  // NtpOpen does.
  if (*named) std::memcpy(name, volName, static_cast<size_t>(volNameLen));
  else NtpDefaultName(use, mountMode, volId, name);
  return 0;
}

// ---------------------------------------------------------------------------
// Open and reopen
// ---------------------------------------------------------------------------

int NtpOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int, int mountMode, int use, int emptyFlag, int,
            int*, HiLo64* estCapacity, char* volAttr, int* volAttrLen, const char* poolName, int volId, int) {
  if (mp == nullptr) return 21;
  // Must precede BlockSize and the GetFour reads below, which use the attributes without testing
  // them again.
  int rc = CheckAttributes(use, emptyFlag, volAttr, volAttrLen);
  if (rc != 0) return rc;
  const uint32_t blocksize = BlockSize(mountMode, use, emptyFlag, volAttr);
  char name[MMS_VOLNAME_SIZE] = "";
  bool named = false;
  rc = NtpMountName(volName, volNameLen, kMaxName, TR_PVRNTP, use, mountMode, volId, name, &named);
  if (rc != 0) return rc;

  auto* v = static_cast<NtpVolDesc*>(PK_ALLOC(sizeof(NtpVolDesc)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "NtpVolDesc", static_cast<int>(sizeof(NtpVolDesc)));
    return 20;
  }
  // Zeroing leaves priorOp at NTP_NONE, so NtpRead and NtpWrite refuse to run until NtpPos has set
  // a position.
  std::memset(v, 0, sizeof *v);
  v->ioBuffer = AllocBuffer(blocksize);
  if (v->ioBuffer == nullptr) {
    PK_FREE(v);
    return 20;
  }
  v->bufSize = blocksize;
  v->blocksize = blocksize;
  // Open does not write labels on an empty volume. It notes that they are due, and NtpGetHomePos
  // or NtpPos writes them when first called.
  v->needBOT = emptyFlag != 0 ? 1 : 0;
  v->newVolume = v->needBOT;
  v->eotBlock = v->nextBlock = v->bufBlock = v->bufCursor = kNtpUnknown;
  // Data starts at this block, right after the labels. NtpGetHomePos returns it, and DumpBlock
  // recognises the first data block by it.
  v->labelBlocks = 4;
  v->writeErrState = -1;
  v->maxblocksize = -1;
  const pvrClassDesc* cls = mp->devClass;
  // Three sources for format and header layout: a new volume takes the class format and the
  // 48-byte header (2), an existing bitfile volume takes both from its attributes, and any other
  // existing volume gets 3, meaning that FetchBlock finds the layout from the first block read.
  if (emptyFlag != 0) {
    v->format = cls != nullptr ? static_cast<uint32_t>(cls->format) : 0;
    v->hdrFormat = 2;
  } else if (BitfileUse(use)) {
    v->format = GetFour(volAttr + 4);
    v->hdrFormat = static_cast<int32_t>(GetFour(volAttr + 24));
  } else {
    v->format = cls != nullptr ? static_cast<uint32_t>(cls->format) : 0;
    v->hdrFormat = 3;
  }
  PvrTapeBuildDSN(v->dsn, cls != nullptr ? cls->prefix : "", use, volId);
  // Attached before the mount so that the failure paths below can release everything through
  // NtpFreeVolume.
  mp->volume = v;

  const int devType = DevType(mp);
  // LTO classes are not mounted here. Their drive must already be attached to the mount point, or
  // the test below ends the open with 21.
  if (!LtoClass(devType)) {
    MmsMountReq request{0, named ? 0 : 1, emptyFlag, use, static_cast<int32_t>(v->format), mountMode};
    rc = pvrlib::MmsMountVolume(name, poolName, &request, mp);
    if (rc != 0) {
      NtpFreeVolume(mp);
      return rc;
    }
  }
  if (mp->drive == nullptr) {
    NtpFreeVolume(mp);
    return 21;
  }
  MmsDriveDesc* d = mp->drive;
  rc = CheckBlockLimit(mp, v);
  // Format 0 leaves the choice to the drive. It has to be resolved before SettleLtoFormat, which
  // uses the chosen format to pick between the two members of a density's pair.
  if (rc == 0 && v->format == 0) {
    uint32_t format = 0;
    rc = PvrHighestDensityFormat(d, mountMode, d->devType, &format);
    if (rc == 0) v->format = format;
  }
  if (rc == 0 && LtoClass(devType)) rc = SettleLtoFormat(mp, v);
  if (rc != 0) {
    Dismount(mp);
    return rc;
  }
  const size_t length = strnlen(name, kMaxName);
  std::memcpy(mp->volName, name, length);
  mp->volName[length] = '\0';
  mp->volNameLen = static_cast<int32_t>(length);
  // Starting at 5 lets the loop run once. Result 5 from either request repeats the pair, up to
  // four attempts, and the volume id is also set when the display itself answered 5. The final
  // result is not passed on: a display problem does not fail the open.
  int shown = 5;
  for (int attempt = 0; attempt < 4 && shown == 5; ++attempt) {
    shown = PvrDisplayMessage(d, mp->volName, 3);
    if (shown == 0 || shown == 5) shown = NtpOpSetVolId(d, mp->volName);
  }
  // Capacity and attributes come after the format has been settled, so both the estimate and the
  // attributes handed back reflect the format really in use and not the class's setting.
  const uint64_t capacity = Capacity(mp, v);
  if (estCapacity != nullptr) *estCapacity = H64(capacity);
  if (emptyFlag != 0) NewAttributes(v, volAttr, volAttrLen);
  ClearEndOfTape(d);
  v->hardError = 0;
  v->nextBlock = kNtpUnknown;
  TRACE(TR_PVRNTP, "Opened NTP volume %s; blocksize=%u, format=%.8X.\n", mp->volName, v->blocksize,
        static_cast<unsigned>(v->format));
  return 0;
}

// Apart from the cartridge engine's reopen: another descriptor, and a buffer large enough keeps its recorded size.
int NtpReopen(pvrMountDesc* mp, int mountMode, int use, int emptyFlag, int, int*, HiLo64* estCapacity, char* volAttr,
              int* volAttrLen) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 21;
  int rc = CheckAttributes(use, emptyFlag, volAttr, volAttrLen);
  if (rc != 0) return rc;
  const uint32_t blocksize = BlockSize(mountMode, use, emptyFlag, volAttr);
  // The buffer grows but does not shrink: going from 32760 to 262144 reallocates, the other way
  // keeps the larger one. The new buffer is obtained before the old one is freed, so a failed
  // allocation leaves the volume as it was.
  if (v->bufSize < blocksize) {
    TRACE(TR_PVRNTP, "Reallocating buffer: old size=%d new size=%d~", static_cast<int>(v->bufSize),
          static_cast<int>(blocksize));
    uint8_t* buffer = AllocBuffer(blocksize);
    if (buffer == nullptr) return 20;
    PK_FREE(v->ioBuffer);
    v->ioBuffer = buffer;
    v->bufSize = blocksize;
  }
  // As after an open, the caller has to position again before reading or writing. Data still in
  // the buffer is discarded, so it must have been flushed before.
  v->priorOp = NTP_NONE;
  Drop(v);
  v->unflushed = 0;
  v->needBOT = emptyFlag != 0 ? 1 : 0;
  // Set here but not cleared, so a volume once opened empty keeps counting as new until its
  // descriptor is freed. NtpDismount tests this before its lost-VCR handling.
  if (emptyFlag != 0) v->newVolume = 1;
  v->blocksize = blocksize;
  ClearEndOfTape(mp->drive);
  // For a client the knowledge about the tape is discarded. In the other case it survives the
  // reopen, so a trailer still owed is written at dismount and a tape already at the wanted block
  // need not move.
  if (mp->forClient != 0) {
    v->vcrDegraded = 0;
    v->eovReached = 0;
    v->trailerNeeded = 0;
    v->eotBlock = kNtpUnknown;
    v->nextBlock = kNtpUnknown;
  }
  if (emptyFlag != 0) v->hdrFormat = 2;
  const uint64_t capacity = v->capacity != 0 ? v->capacity : Capacity(mp, v);
  if (estCapacity != nullptr) *estCapacity = H64(capacity);
  if (emptyFlag != 0) NewAttributes(v, volAttr, volAttrLen);
  return CheckBlockLimit(mp, v);
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

int NtpGetHomePos(pvrMountDesc* mp, char* position, int* length) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr) return 30;
  // needBOT is cleared after the labels were written successfully, so a failed attempt is made
  // again by the next call. The position returned for a new volume with headers is block 4, offset
  // 48.
  if (v->needBOT != 0) {
    int rc = pvr::NtpWriteBOT(mp);
    if (rc != 0) return rc;
    v->needBOT = 0;
  }
  BuildPos(v, static_cast<uint32_t>(v->labelBlocks), HdrSize(mp, v), position, length);
  return 0;
}

int NtpGetPos(pvrMountDesc* mp, char* position, int* length) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr || v->hardError != 0) return 30;
  uint32_t block, offset;
  // Three cases, shown for blocks of 262144 with 48-byte headers. Nothing buffered gives the start
  // of nextBlock; block 10 with cursor 1000 gives 10.1000; block 10 with the cursor at 262144 is
  // used up and gives 11.48.
  if (!Known(v->bufBlock)) {
    if (!Known(v->nextBlock)) {
      TRACE(TR_PVRNTP, "For tape volume %s: no buffered data; not at beginning of next block.\n", mp->volName);
      return 30;
    }
    block = static_cast<uint32_t>(v->nextBlock);
    offset = HdrSize(mp, v);
  } else if (v->bufCursor >= 0 && static_cast<uint32_t>(v->bufCursor) < v->blocksize) {
    block = static_cast<uint32_t>(v->bufBlock);
    offset = static_cast<uint32_t>(v->bufCursor);
  } else {
    block = static_cast<uint32_t>(v->bufBlock) + 1;
    offset = HdrSize(mp, v);
  }
  BuildPos(v, block, offset, position, length);
  return 0;
}

namespace {

// MoveToBlock's read-forward limit in blocks (64-bit, so that thresholds
// above 4,194,303 KB do not wrap).
uint64_t ReadForwardLimit(const MmsDriveDesc* d, const NtpVolDesc* v) {
  const ServerOptions* o = optServerOptions();
  uint64_t threshold = 0;
  // Any other block size or drive leaves the threshold at 0, so MoveToBlock locates every time. A
  // threshold of 81920 KB gives 81920 * 1024 / 262144 = 320 blocks.
  if (o != nullptr && v->blocksize == kLargeBlock) {
    if (d->devType == DEVTYPE_LTO_NATIVE && d->writeFormats == 3) threshold = static_cast<uint32_t>(o->ltoLocateThreshold);
    else if (d->devType == DEVTYPE_6720) threshold = static_cast<uint32_t>(o->locate6720Threshold);
  }
  TRACE(TR_PVRNTP, "Locate theshold= %d KB\n", static_cast<int>(threshold));
  return v->blocksize != 0 ? threshold * 1024u / v->blocksize : 0;
}

// Brings the tape to `block` by locating or by reading over the blocks between, then has the drive
// confirm the block id. When NtpErrorHandler answers 0 the whole round is repeated, and the drive
// is fetched from the mount point again because recovery can replace it. The I/O buffer may be
// overwritten, so callers drop its contents first.
int MoveToBlock(pvrMountDesc* mp, NtpVolDesc* v, int32_t block) {
  MmsDriveDesc* d = mp->drive;
  const bool bitfile = BitfileUse(mp->mpUse);
  for (int round = 0;; ++round) {
    d = mp->drive;
    const int32_t saved = d->diagSwitches[pvr::kReportEndOfData];
    if (bitfile) d->diagSwitches[pvr::kReportEndOfData] = 1;
    // Has to run before NtpErrorHandler and before leaving the round. The saved value belongs to
    // this drive, and the mount point may refer to another one after recovery.
    auto restore = [&] {
      if (bitfile) d->diagSwitches[pvr::kReportEndOfData] = saved;
    };
    const int32_t old = v->nextBlock;
    // Unknown for the duration of the move. An early return then leaves later reads and writes
    // refused, and a repeated round finds `old` unknown and so uses locate instead of reading
    // forward again.
    v->nextBlock = kNtpUnknown;
    const uint64_t limit = ReadForwardLimit(d, v);
    int rc = 0;
    // Reading forward is possible when the target lies ahead and within the limit. With limit 320
    // and the tape at block 100, block 420 is reached by 320 reads, while 421, or any block at or
    // before 100, is located.
    if (!Known(old) || block <= old || static_cast<uint64_t>(block - old) > limit) {
      rc = NtpOpLocateBlock(d, static_cast<uint32_t>(block));
      if (rc != 0) {
        restore();
        rc = pvr::NtpErrorHandler(mp, d, rc, pvr::kNtpReadOrLocate, "LOCATE");
        // A failed positioning is handed up as 31 instead of 30. Other codes from the error
        // handler pass unchanged.
        if (rc == 30) {
          TRACE(TR_PVRNTP, "Changing rc to SKIP for positioning error on volume %s.\n", mp->volName);
          rc = 31;
        }
        if (rc != 0) {
          if (v->ddrActive != 0) outMsgf(8794, "LOCATE", TypeName(mp), mp->volName);
          return rc;
        }
        if (round >= kRepeats) return 30;
        continue;
      }
    } else {
      for (int32_t at = old; at < block && rc == 0; ++at) {
        uint32_t count = 0;
        rc = NtpOpRead(d, v->ioBuffer, v->blocksize, &count);
        // A successful read of no bytes means the tape has no further block here, so the target
        // cannot be reached this way. The made-up code 1 sends it through error handling.
        if (rc == 0 && count == 0) {
          TRACE(TR_PVRNTP, "Error 0 bytes read trying to move to block\n");
          rc = 1;
        }
      }
      if (rc != 0) {
        restore();
        rc = pvr::NtpErrorHandler(mp, d, rc, pvr::kNtpReadOrLocate, "READ");
        TRACE(TR_PVRNTP, "Error rc=%d positioning on volume %s using read. Retrying using locate\n", rc, mp->volName);
        if (rc != 0) return rc == 30 ? 31 : rc;
        if (round >= kRepeats) return 30;
        continue;
      }
    }
    restore();
    uint32_t id = 0;
    rc = NtpOpReadBlockID(d, &id);
    if (rc != 0) {
      rc = pvr::NtpErrorHandler(mp, d, rc, pvr::kNtpOther, "RDBLKID");
      if (rc != 0) return rc;
      if (round >= kRepeats) return 30;
      continue;
    }
    // A wrong block id could mean reading or overwriting the wrong data. The hard error blocks
    // reads, writes and flushes until a later move succeeds, and the volume is marked for
    // dismount.
    if (id != static_cast<uint32_t>(block)) {
      OUT_DIAG("BLOCK LOCATE ERROR, VOL=%s, DRIVE=%s: Expected BlockID %d; actual locate %d.~", mp->volName,
               Display(d), static_cast<int>(block), static_cast<int>(id));
      v->hardError = 1;
      mp->dismount = 1;
      return 30;
    }
    // Recorded after the drive has confirmed the block, so a known nextBlock matches where the
    // tape really stands.
    v->nextBlock = block;
    if (v->ddrActive != 0) {
      outMsgf(8795, "LOCATE", TypeName(mp), mp->volName);
      v->ddrActive = 0;
    }
    d->priorLocateFailed = 0;
    return 0;
  }
}

// Blocks and offset of a byte count from a block and offset.
void Advance(const pvrMountDesc* mp, const NtpVolDesc* v, uint64_t bytes, uint64_t* block, uint64_t* offset) {
  // Counts in data bytes, leaving out headers: 262144 - 48 = 262096 per block. From 4.48, 300000
  // bytes lead to 5.37952. From 4.262000, 200 bytes reach 262200, which carries to 5.104. One
  // carry is enough, as the remainder is smaller than one block's data.
  const uint32_t hdr = HdrSize(mp, v);
  const uint64_t payload = v->blocksize > hdr ? v->blocksize - hdr : 1;
  *block += bytes / payload;
  *offset += bytes % payload;
  if (*offset >= v->blocksize) {
    *block += 1;
    *offset = *offset - v->blocksize + hdr;
  }
}

bool PastEot(const pvrMountDesc* mp, NtpVolDesc* v, uint64_t block) {
  // The end-of-tape block itself is allowed, since that is where appending starts. With no known
  // end, nothing is refused. A refusal still sets priorOp to NTP_POS.
  if (!Known(v->eotBlock) || block <= static_cast<uint64_t>(v->eotBlock)) return false;
  v->priorOp = NTP_POS;
  OUT_DIAG("Attempt to position past EOT on volume %s: block %lu, eot block = %lu~", mp->volName,
           static_cast<unsigned long>(block), static_cast<unsigned long>(v->eotBlock));
  return true;
}

}  // namespace

int NtpPos(pvrMountDesc* mp, const char* position, int length, HiLo64* displacement) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || position == nullptr) return 30;
  uint32_t b = 0, o = 0;
  const bool decoded = NtpDecodeTapePos(position, length, v->hdrFormat, &b, &o);
  const uint64_t given = b;
  uint64_t block = b, offset = o;
  const uint64_t bytes =
      displacement != nullptr ? (static_cast<uint64_t>(displacement->hi) << 32) | displacement->lo : 0;
  if (decoded && bytes != 0) {
    Advance(mp, v, bytes, &block, &offset);
    TRACE(TR_PVRNTP, "Calculating position %lu block(s) and offset %lu (physBlockSize = %lu) from block %u.%u.\n",
          static_cast<unsigned long>(block), static_cast<unsigned long>(offset),
          static_cast<unsigned long>(v->blocksize), b, o);
  }
  // Tested before the labels are written, so a request beyond the known end fails without touching
  // the tape.
  if (decoded && PastEot(mp, v, block)) return 30;
  if (v->needBOT != 0) {
    int rc = pvr::NtpWriteBOT(mp);
    if (rc != 0) {
      v->priorOp = NTP_POS;
      return rc;
    }
    v->needBOT = 0;
  }
  // Written data still in the buffer is thrown away here, not written. Callers must run NtpFlush
  // before positioning if they want to keep it.
  if (v->priorOp == NTP_WRITE) {
    Drop(v);
    v->unflushed = 0;
  }
  const uint32_t hdr = HdrSize(mp, v);
  if (!decoded) {
    v->priorOp = NTP_POS;
    OUT_DIAG("Position value %d not expected size (%d).~", length, static_cast<int>(FormLength(v)));
    return 30;
  }
  // The offset may point neither into the header nor past the block, and the block must fit the
  // signed 32-bit fields used for positions.
  if (offset >= v->blocksize || offset < hdr || block > 0x7FFFFFFFull) {
    v->priorOp = NTP_POS;
    OUT_DIAG("Offset %u not expected value: min = %d, max = %u.~", static_cast<unsigned>(offset),
             static_cast<int>(hdr), v->blocksize);
    return 30;
  }
  if (PastEot(mp, v, block)) return 30;
  const int32_t target = static_cast<int32_t>(block);
  int rc = 0;
  // Three ways to get there, cheapest first: move the cursor inside the block still buffered, keep
  // the tape where it is when the target is the next block, or move the tape. In the last two the
  // cursor keeps the offset until NtpRead has fetched the block.
  if (v->priorOp == NTP_READ && Known(v->bufBlock) && target == v->bufBlock) {
    if (offset >= v->bufBytes) {
      v->priorOp = NTP_POS;
      OUT_DIAG("Illegal block offset for NTP volume %s: pos=%u.%u, size=%u.~", mp->volName,
               static_cast<unsigned>(block), static_cast<unsigned>(offset), v->bufBytes);
      return 30;
    }
    v->bufCursor = static_cast<int32_t>(offset);
  } else if (target == v->nextBlock) {
    Drop(v);
    v->bufCursor = static_cast<int32_t>(offset);
  } else {
    Drop(v);
    v->bufCursor = static_cast<int32_t>(offset);
    rc = MoveToBlock(mp, v, target);
    if (rc == 0) {
      v->hardError = 0;
      // The test uses the block given by the caller, before the displacement. With the end at
      // block 50, positioning from block 49 clears the end-of-volume state, while from block 50 it
      // stays set and writes take nothing.
      if (!Known(v->eotBlock) || given < static_cast<uint64_t>(v->eotBlock)) v->eovReached = 0;
    }
  }
  // The displacement has been worked into the position, so it is set to zero and the caller does
  // not apply it twice. This happens even when the move failed.
  if (displacement != nullptr) *displacement = HiLo64{0, 0};
  v->priorOp = NTP_POS;
  if (TR_ENABLED(TR_6720POS) && mp->drive != nullptr) NtpOpTracePosition(mp->drive);
  return rc;
}

int NtpSkipForward(pvrMountDesc* mp, uint32_t low, uint32_t high) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr) return 30;
  // Kept because priorOp is overwritten before the tests. Even a refused skip leaves the volume in
  // the positioned state.
  const int prior = v->priorOp;
  v->priorOp = NTP_POS;
  if (!Known(v->nextBlock)) {
    OUT_DIAG("Next block is unknown for volume %s.~", mp->volName);
    return 30;
  }
  if (prior != NTP_READ && prior != NTP_POS) {
    OUT_DIAG("Last operation not a POS/READ/SKIP FORWARD operation for volume %s.~", mp->volName);
    return 30;
  }
  const uint64_t bytes = (static_cast<uint64_t>(high) << 32) | low;
  const bool buffered = Known(v->bufBlock);
  // Counting starts at the cursor in the buffered block if there is one, otherwise at the offset
  // kept for the next block.
  uint64_t block = buffered ? static_cast<uint64_t>(v->bufBlock) : static_cast<uint64_t>(v->nextBlock);
  uint64_t offset = v->bufCursor >= 0 ? static_cast<uint64_t>(v->bufCursor) : HdrSize(mp, v);
  Advance(mp, v, bytes, &block, &offset);
  if (PastEot(mp, v, block)) return 30;
  // Stays in memory when at least one buffered byte remains after the skip. With 1000 bytes left,
  // skipping 999 just moves the cursor, and skipping 1000 goes on to move the tape.
  if (buffered && v->bufCursor >= 0 && bytes < static_cast<uint64_t>(v->bufBytes) - v->bufCursor) {
    v->bufCursor += static_cast<int32_t>(bytes);
    return 0;
  }
  if (block > 0x7FFFFFFFull) return 30;
  Drop(v);
  v->bufCursor = static_cast<int32_t>(offset);
  int rc = MoveToBlock(mp, v, static_cast<int32_t>(block));
  if (rc == 0) v->hardError = 0;
  v->priorOp = NTP_POS;
  return rc;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

// Reads the block at nextBlock into the buffer: 0 (at the end of the volume
// with eovReached set and nothing buffered), or the code.
int FetchBlock(pvrMountDesc* mp, NtpVolDesc* v) {
  Drop(v);
  const bool bitfile = BitfileUse(mp->mpUse);
  uint32_t count = 0;
  for (int round = 0;; ++round) {
    MmsDriveDesc* d = mp->drive;
    const int32_t saved = d->diagSwitches[pvr::kReportEndOfData];
    if (bitfile) d->diagSwitches[pvr::kReportEndOfData] = 1;
    int rc = NtpOpRead(d, v->ioBuffer, v->blocksize, &count);
    if (bitfile) d->diagSwitches[pvr::kReportEndOfData] = saved;
    // Codes 2 and 3 are the end of data, not errors. Forcing the count to 0 sends them the same
    // way as an empty read.
    if (rc == 0 || rc == 2 || rc == 3) {
      if (rc != 0) count = 0;
      break;
    }
    rc = pvr::NtpErrorHandler(mp, d, rc, pvr::kNtpReadOrLocate, "READ");
    // The handler answering 0 means try again, but a drive that keeps failing the same way has to
    // end. The resulting 30 becomes 31 below, as in MoveToBlock.
    if (rc == 0 && round >= kRepeats) rc = 30;
    if (rc == 30) {
      TRACE(TR_PVRNTP, "Changing rc to SKIP for fetch error on Vol %s.\n", mp->volName);
      rc = 31;
    }
    if (rc != 0) {
      if (v->ddrActive != 0) outMsgf(8794, "READ", TypeName(mp), mp->volName);
      v->nextBlock = kNtpUnknown;
      return rc;
    }
  }
  MmsDriveDesc* d = mp->drive;
  if (v->ddrActive != 0) {
    outMsgf(8795, "READ", TypeName(mp), mp->volName);
    v->ddrActive = 0;
  }
  d->priorReadFailed = 0;
  if (count == 0) {
    TRACE(TR_PVRNTP, "EOV reached reading block %u on NTP drive %s.\n", static_cast<unsigned>(v->nextBlock),
          Display(d));
    // Returns 0 with no block buffered; NtpRead recognises the end by that. With nextBlock
    // unknown, further reads are refused until the caller positions again.
    v->eovReached = 1;
    v->bufBytes = 0;
    v->bufBlock = kNtpUnknown;
    v->nextBlock = kNtpUnknown;
    return 0;
  }
  if (HasHeaders(mp)) {
    const uint32_t expected = static_cast<uint32_t>(v->nextBlock);
    const char* name = Display(d);
    bool valid = false;
    if (v->hdrFormat == 1) {
      valid = NtpValidateBlockHdr(name, v->ioBuffer, expected, count, 0) != 0;
    } else if (v->hdrFormat == 2) {
      // Below this, format 3 is settled: both layouts are tried quietly, and the one that fits is
      // kept for the rest of the volume's use. When neither fits, both checks run again with
      // reporting on, so the messages show why each was refused.
      valid = NtpValidateComBlockHdr(name, v->ioBuffer, expected, count, 0) != 0;
    } else if (NtpValidateComBlockHdr(name, v->ioBuffer, expected, count, 1) != 0) {
      v->hdrFormat = 2;
      v->bufCursor = 48;
      valid = true;
    } else if (NtpValidateBlockHdr(name, v->ioBuffer, expected, count, 1) != 0) {
      v->hdrFormat = 1;
      v->bufCursor = kNtpHdrSize;
      valid = true;
    } else {
      NtpValidateComBlockHdr(name, v->ioBuffer, expected, count, 0);
      NtpValidateBlockHdr(name, v->ioBuffer, expected, count, 0);
    }
    // A block with a bad header is not handed out, and the position is forgotten, since the tape
    // may not be where the engine believes.
    if (!valid) {
      v->nextBlock = kNtpUnknown;
      v->bufBlock = kNtpUnknown;
      return 30;
    }
  }
  // Volumes other than bitfiles have no recorded block size when opened again, so a shorter first
  // data block sets it. With 262144 assumed and 32760 read, later offsets and displacements are
  // worked out with 32760. The buffer keeps its size.
  if (v->nextBlock == v->labelBlocks && !BitfileUse(mp->mpUse) && count < v->blocksize) {
    TRACE(TR_PVRNTP, "Set blocksize to %u.\n", count);
    v->blocksize = count;
  }
  v->bufBlock = v->nextBlock;
  if (HasHeaders(mp)) {
    const uint32_t hdr = HdrSize(mp, v);
    // The end of valid data comes from the header, not from the bytes read: 1000 data bytes behind
    // a 48-byte header give 1048, and anything after that in the block is ignored. The header
    // check has already made sure this fits what was read.
    v->bufBytes = hdr + PvrGetLong(v->ioBuffer + (v->hdrFormat == 1 ? 8 : 16));
  } else {
    v->bufBytes = count;
  }
  // The drive now stands behind the block just read, so nextBlock is one ahead of bufBlock while
  // the buffer is in use.
  v->nextBlock += 1;
  v->kbytes += count / 1024;
  return 0;
}

}  // namespace

// Apart from the cartridge engine's read: the offset after the first block comes from the cursor POS left.
int NtpRead(pvrMountDesc* mp, void* buffer, int wanted, int* bytesRead) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || bytesRead == nullptr || (buffer == nullptr && wanted > 0)) return 30;
  *bytesRead = 0;
  if (v->hardError != 0) return 30;
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  if (v->priorOp != NTP_READ && v->priorOp != NTP_POS) return pvr::NotAfterOps(mp->volName, "POS/READ");
  // True when a positioning call left an offset for a block not yet fetched. Only the first block
  // read starts at that offset; the following ones start right after their headers.
  bool first = v->priorOp == NTP_POS && !Known(v->bufBlock);
  v->priorOp = NTP_READ;
  auto* out = static_cast<uint8_t*>(buffer);
  int got = 0;
  while (got < wanted && v->eovReached == 0) {
    if (Known(v->bufBlock) && v->bufCursor >= 0 && static_cast<uint32_t>(v->bufCursor) < v->bufBytes) {
      uint32_t left = v->bufBytes - static_cast<uint32_t>(v->bufCursor);
      const uint32_t copy = left < static_cast<uint32_t>(wanted - got) ? left : static_cast<uint32_t>(wanted - got);
      std::memcpy(out + got, v->ioBuffer + v->bufCursor, copy);
      got += static_cast<int>(copy);
      v->bufCursor += static_cast<int32_t>(copy);
      continue;
    }
    const int32_t formatBefore = v->hdrFormat;
    // Saved before the fetch, because FetchBlock sets the cursor itself when it settles the header
    // layout.
    const int32_t positioned = v->bufCursor;
    int rc = FetchBlock(mp, v);
    if (rc != 0) {
      *bytesRead = got;
      return rc;
    }
    // End of the volume: the call succeeds with fewer bytes than wanted, possibly none.
    if (!Known(v->bufBlock)) break;
    if (first) {
      first = false;
      int32_t at = positioned;
      // An offset of 48 was built while the layout was still undetermined and meant "first data
      // byte". If the blocks turn out to have 20-byte headers, that byte is at 20.
      if (formatBefore != v->hdrFormat && positioned == 48) at = static_cast<int32_t>(HdrSize(mp, v));
      if (at < 0 || static_cast<uint32_t>(at) >= v->bufBytes) {
        OUT_DIAG("Illegal block offset for NTP volume %s: pos=%u.%u, size=%u.~", mp->volName,
                 static_cast<unsigned>(v->bufBlock), static_cast<unsigned>(at), v->bufBytes);
        *bytesRead = got;
        return 30;
      }
      v->bufCursor = at;
    } else {
      v->bufCursor = static_cast<int32_t>(HdrSize(mp, v));
    }
  }
  *bytesRead = got;
  return 0;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

// Writes the buffered block up to the cursor, putting the header in the space kept free at its
// front. On success the buffer is empty and the tape's end moves behind the block. On failure
// nextBlock becomes unknown, so further writes are refused until a new position is set.
int DumpBlock(pvrMountDesc* mp, NtpVolDesc* v) {
  // The first data block directly follows the labels, so they are written again before it.
  if (v->bufBlock == v->labelBlocks) {
    int rc = pvr::NtpWriteBOT(mp);
    if (rc != 0) {
      v->nextBlock = kNtpUnknown;
      return rc;
    }
  }
  const uint32_t block = static_cast<uint32_t>(v->bufBlock);
  const uint32_t used = static_cast<uint32_t>(v->bufCursor);
  if (HasHeaders(mp)) {
    if (v->hdrFormat == 1) NtpBuildBlockHdr(v->ioBuffer, block, used - kNtpHdrSize);
    else NtpBuildComBlockHdr(v->ioBuffer, block, used - 48, static_cast<uint32_t>(v->labelBlocks));
  }
  for (int round = 0;; ++round) {
    MmsDriveDesc* d = mp->drive;
    uint32_t written = 0;
    int rc = NtpOpWrite(d, v->ioBuffer, used, &written);
    if (rc == 0 && written == used) break;
    if (rc == 0) {
      OUT_DIAG("DumpBlock error on drive %s; amtWritten %d, bufCursor %d.~", Display(d), static_cast<int>(written),
               static_cast<int>(used));
      rc = 30;
    } else if (rc == 4) {
      // The first end-of-volume result only sets the flag, and the same block is written once
      // more. A second such result means that the block does not fit, and the write fails with 30.
      if (v->eovReached == 0) {
        TRACE(TR_PVRNTP, "During write reached EOV first time on drive %s.\n", Display(d));
        v->eovReached = 1;
        continue;
      }
      OUT_DIAG("DumpBlock error on drive %s; already reached EOV once.~", Display(d));
      rc = 30;
    } else {
      rc = pvr::NtpErrorHandler(mp, d, rc, pvr::kNtpOther, "WRITE");
      if (rc == 0 && round < kRepeats) continue;
      if (rc == 0) rc = 30;
      if (rc == 30 && AllowDdr()) rc = pvr::NtpWriteErrorRule(mp, rc);
    }
    v->nextBlock = kNtpUnknown;
    return rc;
  }
  Drop(v);
  v->nextBlock += 1;
  // Writing makes this the last block on the tape: after block 10, both nextBlock and eotBlock are
  // 11. trailerNeeded makes NtpDismount write the trailer behind it.
  v->eotBlock = v->nextBlock;
  v->trailerNeeded = 1;
  v->kbytes += used / 1024;
  const PlatformOptions* p = psPlatformOptions();
  // Treats the volume as full from a configured block number on, even though the drive has not
  // reported its end.
  if (p != nullptr && p->eotBlock != 0 && v->nextBlock >= p->eotBlock) {
    TRACE(TR_PVRNTP, "Setting EOV flag because undocumented eotBlock option specified: eotBlock = %d.\n",
          static_cast<int>(p->eotBlock));
    v->eovReached = 1;
  }
  return 0;
}

}  // namespace

int NtpWrite(pvrMountDesc* mp, const void* data, int bytes, int* taken) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || taken == nullptr || (data == nullptr && bytes > 0)) return 30;
  *taken = 0;
  if (v->hardError != 0) {
    OUT_DIAG("HardError found in NtpWrite on drive %s; priorOp was %d.~", Display(mp->drive),
             static_cast<int>(v->priorOp));
    return 30;
  }
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  if (v->priorOp != NTP_WRITE && v->priorOp != NTP_POS) return pvr::NotAfterOps(mp->volName, "POS/WRITE");
  const uint32_t hdr = HdrSize(mp, v);
  if (v->priorOp == NTP_POS) {
    if (int rc = pvr::CheckPastHeader(mp->volName, HasHeaders(mp), v->bufCursor, hdr); rc != 0) return rc;
  }
  v->priorOp = NTP_WRITE;
  const auto* in = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < bytes && v->eovReached == 0) {
    // Starts a new block with the cursor behind the header space; DumpBlock fills in the header
    // when the size of the data is known.
    if (!Known(v->bufBlock)) {
      v->bufBlock = v->nextBlock;
      v->bufCursor = static_cast<int32_t>(hdr);
    }
    const uint32_t room = v->blocksize - static_cast<uint32_t>(v->bufCursor);
    const uint32_t copy = room < static_cast<uint32_t>(bytes - done) ? room : static_cast<uint32_t>(bytes - done);
    std::memcpy(v->ioBuffer + v->bufCursor, in + done, copy);
    v->bufCursor += static_cast<int32_t>(copy);
    done += static_cast<int>(copy);
    if (static_cast<uint32_t>(v->bufCursor) >= v->blocksize) {
      int rc = DumpBlock(mp, v);
      if (rc != 0) {
        *taken = done;
        return rc;
      }
      // Set when a block has gone to the drive; a partly filled buffer does not set it. A
      // successful NtpFlush resets it.
      v->unflushed = 1;
    }
  }
  *taken = done;
  // The volume is full. The data accepted so far is flushed, and the caller learns from `*taken`
  // being below `bytes` that the rest belongs on another volume. A call made with the flag already
  // set takes nothing and ends here as well.
  if (v->eovReached != 0) {
    outMsgf(8341, TypeName(mp), mp->volName);
    mp->dismount = 1;
    return NtpFlush(mp);
  }
  return 0;
}

int NtpFlush(pvrMountDesc* mp) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || mp->drive == nullptr || v->hardError != 0) return 30;
  // Writes a partly filled block, but not one that holds just the header space. It ends the block:
  // the next write starts a new one, so frequent flushes leave short blocks on the tape.
  if (v->priorOp == NTP_WRITE && Known(v->bufBlock) && v->bufCursor > static_cast<int32_t>(HdrSize(mp, v))) {
    int rc = DumpBlock(mp, v);
    if (rc != 0) return rc;
  }
  bool eov = false;
  for (int round = 0;; ++round) {
    MmsDriveDesc* d = mp->drive;
    int rc = NtpOpFlush(d);
    if (rc == 0) {
      v->unflushed = 0;
      d->priorWriteFailed = 0;
      // NtpDismount takes 0 as the sign that writing worked and then removes the volume's
      // write-error record. NtpOpen starts with -1, so a volume that was never flushed leaves the
      // record alone.
      v->writeErrState = 0;
      return 0;
    }
    if (rc == 4) {
      // End of volume is accepted once and the flush repeated. If a write has already set
      // eovReached, the first such result here fails at once.
      if (!eov && v->eovReached == 0) {
        TRACE(TR_PVRNTP, "NtpOpFlush reached EOV first time on drive %s.\n", Display(d));
        v->eovReached = 1;
        eov = true;
        continue;
      }
      OUT_DIAG("NtpOpFlush error on drive %s; already reached EOV once.~", Display(d));
      return 30;
    }
    rc = pvr::NtpErrorHandler(mp, d, rc, pvr::kNtpOther, "WRITE");
    if (rc == 0 && round < kRepeats) continue;
    if (rc == 0) rc = 30;
    if (rc == 30 && AllowDdr()) rc = pvr::NtpWriteErrorRule(mp, rc);
    return rc;
  }
}

int NtpPrepareClose(pvrMountDesc* mp) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr) return 30;
  TRACE(TR_PVRNTP, "Preparing to close volume %s, logging %d kbytes.\n", mp->volName, static_cast<int>(v->kbytes));
  int rc = pvrlib::MmsLogBytesProcessed(mp->drive, static_cast<int>(v->kbytes));
  // Reset even if the logging failed, so the same kilobytes are not reported twice.
  v->kbytes = 0;
  return rc;
}

// Apart from the cartridge engine's: a null `wasted` is refused here, and the position is built in the Kltape form.
int NtpSeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr || wasted == nullptr || v->hardError != 0) return 30;
  // Has to follow NtpPos directly: a read or write in between changes priorOp and is refused. It
  // stays NTP_POS afterwards, so NtpWrite can start right away.
  if (v->priorOp != NTP_POS) return pvr::NotAfterOps(mp->volName, "POS");
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  const uint32_t hdr = HdrSize(mp, v);
  if (int rc = pvr::CheckPastHeader(mp->volName, HasHeaders(mp), v->bufCursor, hdr); rc != 0) return rc;
  *wasted = HiLo64{0, 0};
  BuildPos(v, static_cast<uint32_t>(v->nextBlock), hdr, position, length);
  v->unflushed = 0;
  // The append point becomes the known end, so PastEot from now on refuses positions behind it,
  // even if older data is still on the tape there.
  v->eotBlock = v->nextBlock;
  return 0;
}

int NtpQueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || position == nullptr || wasted == nullptr) return 30;
  uint32_t block = 0, offset = 0;
  if (!NtpDecodeTapePos(position, length, v->hdrFormat, &block, &offset)) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, static_cast<int>(FormLength(v)));
    return 21;
  }
  TRACE(TR_PVRNTP, "Querying wasted space for NTP volume %s from %u. (Always zero for NTP.)\n", mp->volName, block);
  const uint32_t hdr = HdrSize(mp, v);
  if (int rc = pvr::CheckWasteOffset(HasHeaders(mp), true, offset, hdr); rc != 0) return rc;
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  if (int rc = pvr::CheckWasteBlock(block, v->nextBlock); rc != 0) return rc;
  // After writing, this empties the buffer without writing it, so the data must have been flushed
  // before the query.
  if (v->priorOp == NTP_WRITE) Drop(v);
  *wasted = HiLo64{0, 0};
  return 0;
}

// ---------------------------------------------------------------------------
// Data-mover updates and dismount
// ---------------------------------------------------------------------------

int NtpSetPos(pvrMountDesc* mp, int action, uint32_t low, uint32_t) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 30;
  if (v->priorOp != NTP_READ && v->priorOp != NTP_WRITE && v->priorOp != NTP_POS) {
    OUT_DIAG("Last operation not a POS/WRITE/READ operation for volume %s, last op = %d.~", mp->volName,
             static_cast<int>(v->priorOp));
    return 21;
  }
  // Number of blocks that were moved past this engine; the high half is not used. The state is
  // brought up to date below without any tape movement.
  const int32_t n = static_cast<int32_t>(low);
  auto dropAll = [&] {
    v->bufBlock = kNtpUnknown;
    v->bufBytes = 0;
    v->bufCursor = kNtpUnknown;
  };
  // Compares the drive's real position with the expected one before the state is changed. With
  // nextBlock at 100 and 20 blocks moved, the drive must report 120; otherwise the result is 21
  // and the counters stay as they were.
  auto checkId = [&](const char* what) {
    uint32_t id = 0;
    int rc = NtpOpReadBlockID(mp->drive, &id);
    if (rc != 0) return rc;
    const uint32_t expected = static_cast<uint32_t>(v->nextBlock + n);
    if (id != expected) {
      OUT_DIAG("%s for Volume %s failed, expected blockid %d,actual blockid %d.~", what, mp->volName,
               static_cast<int>(expected), static_cast<int>(id));
      return 21;
    }
    return 0;
  };
  switch (action) {
    // Blocks were written: the end moves along with nextBlock, and a trailer is now owed at
    // dismount.
    case 0: {
      if (!Known(v->nextBlock) || !Known(v->eotBlock)) {
        OUT_DIAG("Next/EOT block is unknown for volume %s.~", mp->volName);
        return 21;
      }
      int rc = checkId("Write");
      if (rc != 0) return rc;
      v->priorOp = NTP_WRITE;
      v->eotBlock += n;
      v->nextBlock += n;
      v->trailerNeeded = 1;
      dropAll();
      return 0;
    }
    case 1: {
      if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
      int rc = checkId("Read");
      if (rc != 0) return rc;
      v->priorOp = NTP_READ;
      v->nextBlock += n;
      dropAll();
      return 0;
    }
    // Blocks were written and the volume is full. The ending matches that of NtpWrite: message,
    // dismount request and a flush whose result is returned.
    case 2: {
      outMsgf(8341, TypeName(mp), mp->volName);
      int rc = checkId("Write");
      if (rc != 0) return rc;
      v->priorOp = NTP_WRITE;
      mp->dismount = 1;
      v->eovReached = 1;
      v->eotBlock += n;
      v->nextBlock += n;
      return NtpFlush(mp);
    }
    // Reading reached the end of the volume. The drive's block id is not compared here, and an
    // unknown nextBlock stays unknown.
    case 3:
      outMsgf(8341, TypeName(mp), mp->volName);
      mp->dismount = 1;
      v->priorOp = NTP_READ;
      v->eovReached = 1;
      if (Known(v->nextBlock)) v->nextBlock += n;
      return 0;
    // How far a failed write got is not known, so the position is given up. NtpRead and NtpWrite
    // refuse to continue until NtpPos has found a block again.
    case 4:
      TRACE(TR_PVRNTP, "Remote write failed, setting volume %s nextBlock %d to UNKNOWN.\n", mp->volName,
            static_cast<int>(v->nextBlock));
      v->nextBlock = kNtpUnknown;
      v->unflushed = 1;
      dropAll();
      return 0;
    default:
      OUT_DIAG("Last operation not a POS/WRITE/READ operation for volume %s, last op = %d.~", mp->volName,
               static_cast<int>(v->priorOp));
      return 21;
  }
}

int NtpDismount(pvrMountDesc* mp) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr) return 30;
  MmsDriveDesc* d = mp->drive;
  TRACE(TR_PVRNTP, "Dismounting NTP volume %s.\n", mp->volName);
  bool trailer = false;
  // The trailer is due after writes, unless a hard error makes the position unreliable or the
  // mount serves a client. A failure is reported but does not stop the dismount. The drive is read
  // again afterwards because error recovery may have changed it.
  if (d != nullptr && v->trailerNeeded != 0 && v->hardError == 0 && mp->forClient == 0) {
    if (pvr::NtpWriteEOT(mp) != 0) OUT_DIAG("Error writing EOT to NTP volume %s.~", mp->volName);
    else trailer = true;
    d = mp->drive;
  }
  // The exit is called for a volume that was filled and whose trailer is on tape. Its failure is
  // only traced.
  if (trailer && v->eovReached != 0) {
    NtpTapeFullExit exit = nullptr;
    if (NtpOpLoadTapeFullExit(&exit) == 0 && exit != nullptr && exit(d->fd, mp->volName, d->device) != 0)
      TRACE(TR_PVRNTP, "Tape Full Exit call failed\n");
  }
  const PlatformOptions* p = psPlatformOptions();
  // The conditions run left to right, so the drive is queried only for a degraded volume with the
  // option on, and NtpOpHandleLostVCR runs only after result 9 on a volume not opened empty. The
  // message appears when that handling fails.
  if (d != nullptr && p != nullptr && p->dismount6720Switch != 0 && v->vcrDegraded != 0 && v->ddrActive == 0 &&
      NtpOpCheckVCR(d) == 9 && v->newVolume == 0 && NtpOpHandleLostVCR(d, mp->volName) != 0)
    outMsgf(8831, mp->volName);
  // Reads the label back while the volume is still loaded, so it must come before the dismount. A
  // wrong or unreadable label leads to a message and does not change the result.
  if (d != nullptr && mp->mountMode == 1 && v->hardError == 0 && d->state == MMS_DRIVE_LOADED) {
    outMsgf(8336, TypeName(mp), mp->volName, Display(d));
    char name[kMaxName + 1] = "";
    if (PvrReadLabel(d, mp, name, nullptr) != 0) outMsgf(8355, mp->volName, Display(d));
    else if (std::strcmp(name, mp->volName) != 0) outMsgf(8339, TypeName(mp), mp->volName, Display(d), name);
  }
  if (v->writeErrState == 0) PvrDelWriteErrVol(mp->volName);
  int rc = 0;
  if (d != nullptr) rc = pvrlib::MmsDismountVolume(d, mp->volName, mp);
  else TRACE(TR_PVRNTP, "NTP volume %s was dismounted during DDR failure.\n", mp->volName);
  // Below five retries the descriptor and drive are kept so that the caller can dismount again.
  // After that they are released even though the dismount failed, and the code is still returned.
  if (rc != 0 && mp->dismountRetries < 5) return rc;
  NtpFreeVolume(mp);
  mp->drive = nullptr;
  return rc;
}
