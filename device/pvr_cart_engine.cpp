// The CARTRIDGE volume engine: open and reopen, positions built on the
// drive's block ids (wrap, segment, format bits and block number), block
// reads and writes with the 16-byte cartridge or the 48-byte common header,
// the end of the volume by segment, the flush, the append position and the
// dismount with its trailer and label check. Every call runs on the mount
// point's I/O agent. Labels and the error handler are
// device/pvr_cart_services.cpp. See device/README.md ("Cartridge volumes").
#include <cstdio>
#include <cstring>

#include "device/pvr_calls.h"
#include "device/pvr_cart.h"
#include "device/pvr_files_int.h"
#include "device/pvr_kltape.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Upper bound of the block size that CheckAttributes passes on with the 48-byte header as lower
// bound; AllocBuffer later allocates a whole block of the accepted size.
constexpr uint32_t kMaxBlock = 16u << 20;
constexpr uint32_t kComHdrSize = 48;
// Repeats of a request that the error handler lets go on (it answers 0): a
// drive that keeps failing the same way ends them with 30.
constexpr int kRepeats = 16;

// Block numbers are signed so that -1 can stand for "not known". Test a block with this before
// casting it to unsigned, or -1 becomes a huge block number.
bool Known(int32_t block) { return block != kCartUnknown; }
// Object-set and MPUSE_BITFILE_NBH volumes carry bare data blocks. For them HdrSize is 0, data
// starts at offset 0 and neither FetchBlock nor DumpBlock touches a header.
bool HasHeaders(const pvrMountDesc* mp) { return mp->mpUse != MPUSE_OBJECTSET && mp->mpUse != MPUSE_BITFILE_NBH; }
bool BitfileUse(int use) { return use == MPUSE_BITFILE || use == MPUSE_BITFILE_NBH; }
// Header format 3 (not known yet) counts as 48 bytes here, so an offset computed before the first
// block is read may be wrong for a 16-byte volume; CartRead corrects it once FetchBlock has
// settled the format.
uint32_t HdrSize(const pvrMountDesc* mp, const CartVolDesc* v) {
  if (!HasHeaders(mp)) return 0;
  return v->hdrFormat == 1 ? kCartHdrSize : kComHdrSize;
}
int FormLength(const CartVolDesc* v) { return v->hdrFormat == 1 ? 8 : PVR_POSITION_SIZE; }
// Answers an empty string for a missing drive or a null name, so that the result can go straight
// into a %s of a message.
const char* Display(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}
const char* TypeName() { return PvrDevTypeString(DEVTYPE_CARTRIDGE); }
// Forgets the buffered block without touching the tape, so data not yet dumped is lost. bufOffset
// stays as it was: CartPos and CartSkipForward set it after the call, and CartWrite sets it when
// it starts a block.
void Drop(CartVolDesc* v) {
  v->bufBlock = kCartUnknown;
  v->bufBytes = 0;
}
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// Uses the wrap and segment the volume was last known to be in, as set by CartMoveToBlock, CartPos
// or DumpBlock.
uint32_t Id(const CartVolDesc* v, uint32_t block) { return CartBuildBlockID(v->wr, v->seg, v->fmt, block); }

// The attributes are read only for a bitfile volume that is not new, so attr may be unset in the
// other cases. CheckAttributes has to run first, because the size found at offset 8 is used here
// as it stands.
uint32_t BlockSize(int mountMode, int use, int empty, const char* attr) {
  if ((use == MPUSE_IMPORTEXPORT || use == MPUSE_OBJECTSET) && mountMode == 1) return kCartBlockSize;
  if (empty != 0 || !BitfileUse(use)) return kCartBlockSize;
  return GetFour(attr + 8);
}

// A bitfile volume that is not new carries version-5 attributes of 56 bytes
// with a block size the engine can buffer and that holds more than a header.
int CheckAttributes(int use, int empty, const char* attr, const int* attrLen) {
  return pvr::CheckVolAttribsBlock(empty, use, attr, attrLen, kComHdrSize, kMaxBlock);
}

// Lays down the fields that a later open reads back: the format at 4 and the header format at 24
// in CartOpen, the block size at 8 in BlockSize. Does nothing when either output is null.
void NewAttributes(uint32_t format, uint32_t blockSize, uint32_t hdrFormat, char* attr, int* attrLen) {
  if (attr == nullptr || attrLen == nullptr) return;
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  SetFour(attr, 5);
  SetFour(attr + 4, format);
  SetFour(attr + 8, blockSize);
  SetFour(attr + 24, hdrFormat);
  *attrLen = PVR_VOLATTR_SIZE;
}

uint8_t* AllocBuffer(uint32_t size) { return pvr::AllocIoBuffer(size, __FILE__, __LINE__); }

// A nonzero estimate of the device class wins over the Device Support Table. The result can still
// be 0, when the class has none and the table does not match the format.
uint64_t Capacity(const pvrMountDesc* mp, const CartVolDesc* v) {
  const pvrClassDesc* c = mp->devClass;
  const uint64_t est = c != nullptr ? (static_cast<uint64_t>(c->estCapacity.hi) << 32) | c->estCapacity.lo : 0;
  return est != 0 ? est : CartDefaultCapacity(v);
}

// The block and offset `bytes` data bytes after (block, offset), each block
// holding its size less the header.
void Advance(uint32_t blockSize, uint32_t hdr, uint32_t block, uint32_t offset, uint64_t bytes, uint32_t* toBlock,
             uint32_t* toOffset) {
  // With blocks of 32760 bytes and a 48-byte header a block holds 32712 data bytes. From block 4,
  // offset 48, 40000 bytes further is one whole block and 7288 bytes more: block 5, offset 7336.
  const uint64_t per = blockSize - hdr;
  uint64_t target = block + bytes / per;
  uint64_t at = offset + bytes % per;
  // The remainder may run over the end of the block, and then the next block's header is stepped
  // over. From offset 30000, 5000 bytes give 35000, which becomes offset 35000 - 32760 + 48 = 2288
  // of the next block. One carry is enough for a starting offset inside the block, since the
  // remainder is less than one block's data.
  if (at >= blockSize) {
    ++target;
    at = at - blockSize + hdr;
  }
  *toBlock = static_cast<uint32_t>(target);
  *toOffset = static_cast<uint32_t>(at);
}

}  // namespace

// ---------------------------------------------------------------------------
// Block ids, positions and headers
// ---------------------------------------------------------------------------

CartVolDesc* CartVol(pvrMountDesc* mp) { return mp != nullptr ? static_cast<CartVolDesc*>(mp->volume) : nullptr; }

// The buffer belongs to the volume and goes first. Clearing mp->volume makes a second call
// harmless and lets CartVol answer null from then on.
void CartFreeVolume(pvrMountDesc* mp) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr) return;
  if (v->ioBuffer != nullptr) PK_FREE(v->ioBuffer);
  PK_FREE(v);
  mp->volume = nullptr;
}

// Packs wrap, segment, format bits and block number. Wrap 1, segment 5, block 100 without format
// bits gives 0x85000064. Values too large for their field are cut off by the masks.
uint32_t CartBuildBlockID(uint32_t wr, uint32_t seg, uint32_t format, uint32_t block) {
  uint32_t bits = 0;
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(DEVTYPE_CARTRIDGE);
  // Format 0 is left out because the mask test would be true for every pair of the table. A
  // missing row also leaves the format bits 0.
  for (int i = 0; row != nullptr && format != 0 && i < row->typePair2Count; ++i)
    if ((row->typePairs2[i].first & format) == format) bits += row->typePairs2[i].second;
  return ((wr & 1u) << 31) | ((seg & 0x7Fu) << 24) | (bits & 0xC00000u) | (block & cart::kBlockMask);
}

// The reverse of CartBuildBlockID, except that the format bits are dropped: 0x85000064 gives wrap
// 1, segment 5, block 100. An output the caller does not need may be null.
uint32_t CartExtractBlockID(uint32_t blockId, uint32_t* wr, uint32_t* seg, uint32_t* block) {
  if (wr != nullptr) *wr = cart::WrapOf(blockId);
  if (seg != nullptr) *seg = cart::SegmentOf(blockId);
  if (block != nullptr) *block = cart::BlockOf(blockId);
  return cart::SegmentOf(blockId);
}

// Works in place on the 16-bit offset at 2 and the 32-bit block id at 4 of an 8-byte position; the
// two version bytes at 0 stay as they are. CartBuildPos and CartDecodePos both go through it, so
// the change must remain its own inverse.
void CartFlipPos(char* position) {
  PvrFlipTwo(position + 2);
  PvrFlipFour(position + 4);
}

// The short form holds the version 1, a 16-bit offset and the block id. The long form holds 5 at
// 0, the block id at 8 and the offset at 12, the rest zero, and also serves a volume whose header
// format is not known yet.
void CartBuildPos(int hdrFormat, uint32_t blockId, uint32_t offset, char* position, int* length) {
  if (hdrFormat == 1) {
    std::memset(position, 0, 8);
    const uint16_t version = 1, at = static_cast<uint16_t>(offset);
    std::memcpy(position, &version, 2);
    std::memcpy(position + 2, &at, 2);
    std::memcpy(position + 4, &blockId, 4);
    // CartDecodePos makes the same test before it reads the fields, so both sides must keep the
    // same condition.
    if (pvr::SameByteOrder() == 0) CartFlipPos(position);
    *length = 8;
    return;
  }
  std::memset(position, 0, PVR_POSITION_SIZE);
  SetFour(position, 5);
  SetFour(position + 8, blockId);
  SetFour(position + 12, offset);
  *length = PVR_POSITION_SIZE;
}

// The length is compared with the one form that the volume's header format allows; a position of
// the other form is refused and the outputs stay untouched.
bool CartDecodePos(int hdrFormat, const char* position, int length, uint32_t* blockId, uint32_t* offset) {
  if (position == nullptr || length != (hdrFormat == 1 ? 8 : PVR_POSITION_SIZE)) return false;
  if (hdrFormat == 1) {
    // Swapping happens in a copy, since the caller's position is const and may be used again.
    char copy[8];
    std::memcpy(copy, position, 8);
    if (pvr::SameByteOrder() == 0) CartFlipPos(copy);
    uint16_t at = 0;
    std::memcpy(&at, copy + 2, 2);
    std::memcpy(blockId, copy + 4, 4);
    *offset = at;
  } else {
    *blockId = GetFour(position + 8);
    *offset = GetFour(position + 12);
  }
  return true;
}

// The data byte count excludes the header: a full block of 32760 bytes records 32744.
// CartHeaderFits checks these same fields at 0, 4, 8 and 10, so writer and reader must change
// together.
void CartBuildBlockHdr(uint8_t* header, uint32_t blockId, uint32_t dataBytes) {
  std::memset(header, 0, kCartHdrSize);
  PvrSetLong(header, kCartHdrMagic);
  PvrSetLong(header + 4, blockId);
  PvrSetShort(header + 8, static_cast<uint16_t>(dataBytes));
  header[10] = 1;
}

// DumpBlock passes the full block id as `block`, with wrap, segment and format bits in it;
// ComHeaderFits therefore reduces the stored value with BlockOf before comparing. The counts and
// versions at 4 and 16 are the ones it checks as well.
void CartBuildComBlockHdr(uint8_t* header, uint32_t block, uint32_t dataBytes, uint32_t homeBlock) {
  std::memset(header, 0, kComHdrSize);
  PvrSetLong(header, kComHdrMagic);
  PvrSetLong(header + 4, 5);
  PvrSetLong(header + 12, block);
  PvrSetLong(header + 16, dataBytes);
  PvrSetShort(header + 20, 1);
  PvrSetShort(header + 22, static_cast<uint16_t>(homeBlock));
}

// Looks the format up from the last capacity entry to the first, then multiplies by the ratio of
// the media type. An entry of 800 megabytes with a ratio of 2 gives 1600 << 20 = 1677721600 bytes.
// 0 means that no capacity could be derived.
uint64_t CartDefaultCapacity(const CartVolDesc* v) {
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(DEVTYPE_CARTRIDGE);
  if (row == nullptr || row->capacity == nullptr || v == nullptr) return 0;
  const DevSupCapacity& c = *row->capacity;
  uint64_t megabytes = 0;
  for (int i = c.capacityCount - 1; i >= 0 && megabytes == 0; --i)
    if (v->fmt != 0 && (c.capacities[i].first & v->fmt) == v->fmt) megabytes = c.capacities[i].second;
  if (megabytes == 0) {
    TRACE(TR_PVRCART, "Could not match %.8X with CART entries in the Device Support Table.\n",
          static_cast<unsigned>(v->fmt));
    return 0;
  }
  for (int i = 0; i < c.ratioCount; ++i)
    if (c.ratios[i].first == static_cast<uint32_t>(v->mtype)) {
      // A ratio of 0 leaves the capacity unmultiplied instead of wiping it out. The first entry of
      // the media type settles the matter, even then.
      if (c.ratios[i].second != 0) megabytes *= c.ratios[i].second;
      break;
    }
  return megabytes << 20;
}

// ---------------------------------------------------------------------------
// Open and reopen
// ---------------------------------------------------------------------------

int CartOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int, int mountMode, int use, int emptyFlag, int,
             int* twoSided, HiLo64* estCapacity, char* volAttr, int* volAttrLen, const char* poolName, int volId,
             int) {
  if (mp == nullptr) return 21;
  // Checked before anything is allocated or mounted: BlockSize and the format choice below read
  // the attributes directly.
  int rc = CheckAttributes(use, emptyFlag, volAttr, volAttrLen);
  if (rc != 0) return rc;
  char name[MMS_VOLNAME_SIZE] = "";
  bool named = false;
  rc = NtpMountName(volName, volNameLen, kCartMaxName, TR_PVRCART, use, mountMode, volId, name, &named);
  if (rc != 0) return rc;

  auto* v = static_cast<CartVolDesc*>(PK_ALLOC(sizeof(CartVolDesc)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "CartVolDesc", static_cast<int>(sizeof(CartVolDesc)));
    return 20;
  }
  std::memset(v, 0, sizeof *v);
  const uint32_t blockSize = BlockSize(mountMode, use, emptyFlag, volAttr);
  v->ioBuffer = AllocBuffer(blockSize);
  if (v->ioBuffer == nullptr) {
    PK_FREE(v);
    return 20;
  }
  // The labels of a new volume are not written here. The first CartPos to the home block writes
  // them.
  v->labelsPending = emptyFlag != 0 ? 1 : 0;
  v->eotBlock = v->nextBlock = kCartUnknown;
  v->homeBlock = kCartHomeBlock;
  v->bufSize = blockSize;
  const pvrClassDesc* cls = mp->devClass;
  // Chooses format and header format. A new volume gets 48-byte headers; an existing one that is
  // not a bitfile starts with 3, so that its first block decides in FetchBlock; a bitfile volume
  // takes both values from its attributes. A format of 0 from here is settled after the mount.
  if (emptyFlag != 0) {
    v->fmt = cls != nullptr ? static_cast<uint32_t>(cls->format) : 0;
    v->hdrFormat = 2;
  } else if (!BitfileUse(use)) {
    v->fmt = cls != nullptr ? static_cast<uint32_t>(cls->format) : 0;
    v->hdrFormat = 3;
  } else {
    v->fmt = GetFour(volAttr + 4);
    v->hdrFormat = static_cast<int32_t>(GetFour(volAttr + 24));
  }
  v->bufBlock = v->bufOffset = kCartUnknown;
  // Wrap 0, segment 1 is the same starting place that CartGetHomePos puts into the home position.
  v->wr = 0;
  v->seg = 1;
  PvrTapeBuildDSN(v->dsn, cls != nullptr ? cls->prefix : "", use, volId);
  // Attached before the mount, which is handed the mount point. From here on the error paths must
  // free through CartFreeVolume, which also clears this pointer.
  mp->volume = v;

  MmsMountReq request{0, named ? 0 : 1, emptyFlag, use, static_cast<int32_t>(v->fmt), mountMode};
  rc = pvrlib::MmsMountVolume(name, poolName, &request, mp);
  // A mount that answers 0 but leaves no drive is turned into 21, because the rest of the open
  // uses the drive without a further test.
  if (rc != 0 || mp->drive == nullptr) {
    CartFreeVolume(mp);
    return rc != 0 ? rc : 21;
  }
  MmsDriveDesc* d = mp->drive;
  // Needs the mounted drive, which is why it waits until now. On failure the volume is dismounted
  // under the local name, as mp->volName is not filled yet, and freed after that.
  if (v->fmt == 0) {
    uint32_t format = 0;
    rc = PvrHighestDensityFormat(d, mountMode, d->devType, &format);
    if (rc != 0) {
      pvrlib::MmsDismountVolume(d, name, mp);
      CartFreeVolume(mp);
      return rc;
    }
    v->fmt = format;
  }
  // Taken from the local buffer after the mount, because the mount receives that buffer as
  // writable and may have put the name in it.
  const size_t length = strnlen(name, sizeof mp->volName - 1);
  std::memcpy(mp->volName, name, length);
  mp->volName[length] = '\0';
  mp->volNameLen = static_cast<int32_t>(length);

  // The display is a courtesy: the loop ends on success, when the error handler gives up, or after
  // 16 tries, and the open goes on in each case.
  for (int i = 0; i < kRepeats; ++i) {
    rc = CartOpLoadDisplay(d, 0x30, "ORVA", mp->volName);
    if (rc == 0 || pvr::CartErrorHandler(mp, rc) != 0) break;
  }
  // A preset for the query below, whose failure does not fail the open. The media type must be
  // settled before the capacity is computed, since it selects the ratio in CartDefaultCapacity.
  v->mtype = 1;
  for (int i = 0; i < kRepeats; ++i) {
    rc = CartOpGetMediaType(d, &v->mtype);
    if (rc == 0 || pvr::CartErrorHandler(mp, rc) != 0) break;
  }
  if (twoSided != nullptr) *twoSided = 0;
  if (estCapacity != nullptr) *estCapacity = H64(Capacity(mp, v));
  // Written last, when the format can no longer be the 0 that stood for "highest density of the
  // drive".
  if (emptyFlag != 0) NewAttributes(v->fmt, v->bufSize, static_cast<uint32_t>(v->hdrFormat), volAttr, volAttrLen);
  v->positionLost = 0;
  // The tape's place is unknown after an open, so CartRead and CartWrite refuse until a CartPos
  // has located a block.
  v->nextBlock = kCartUnknown;
  TRACE(TR_PVRCART, "Opened CART volume %s; physBlockSize=%u, format=%.8X, media type=%d.\n", mp->volName,
        v->bufSize, static_cast<unsigned>(v->fmt), static_cast<int>(v->mtype));
  return 0;
}

// Reuses the mounted volume and its buffer for another use. Whatever was still buffered is
// dropped, so a writer has to call CartFlush before.
int CartReopen(pvrMountDesc* mp, int mountMode, int use, int emptyFlag, int, int* twoSided, HiLo64* estCapacity,
               char* volAttr, int* volAttrLen) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 21;
  TRACE(TR_PVRCART, "Reopening CART volume %s.\n", mp->volName);
  int rc = CheckAttributes(use, emptyFlag, volAttr, volAttrLen);
  if (rc != 0) return rc;
  const uint32_t blockSize = BlockSize(mountMode, use, emptyFlag, volAttr);
  if (v->bufSize < blockSize) {
    TRACE(TR_PVRCART, "Reallocating buffer: old size=%d new size=%d~", static_cast<int>(v->bufSize),
          static_cast<int>(blockSize));
    // The new buffer is obtained before the old one is freed, so that a failure (20) leaves the
    // volume with its old buffer and size.
    uint8_t* buffer = AllocBuffer(blockSize);
    if (buffer == nullptr) return 20;
    PK_FREE(v->ioBuffer);
    v->ioBuffer = buffer;
  }
  // Set even when the block size shrinks and the larger buffer stays: bufSize is the block size
  // that offsets are checked against and that CartWrite fills, not the room allocated.
  v->bufSize = blockSize;
  v->lastOp = CART_NONE;
  Drop(v);
  v->unflushed = 0;
  v->labelsPending = emptyFlag != 0 ? 1 : 0;
  // For a client's mount point the end of volume, the trailer and the tape's place kept here are
  // forgotten, so the next use must position first. Otherwise they stay valid across the reopen.
  if (mp->forClient != 0) {
    v->eovReached = 0;
    v->trailerNeeded = 0;
    v->eotBlock = kCartUnknown;
    v->nextBlock = kCartUnknown;
  }
  if (twoSided != nullptr) *twoSided = 0;
  if (estCapacity != nullptr) *estCapacity = H64(Capacity(mp, v));
  if (emptyFlag != 0) NewAttributes(v->fmt, v->bufSize, 2, volAttr, volAttrLen);
  return 0;
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

int CartGetHomePos(pvrMountDesc* mp, char* position, int* length) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr) return 30;
  // The first data byte of the home block. Block 4 in segment 1 without format bits is id
  // 0x01000004, with offset 48 for header format 2, 16 for format 1 and 0 without headers.
  CartBuildPos(v->hdrFormat, CartBuildBlockID(0, 1, v->fmt, static_cast<uint32_t>(v->homeBlock)), HdrSize(mp, v),
               position, length);
  return 0;
}

int CartGetPos(pvrMountDesc* mp, char* position, int* length) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr || v->positionLost != 0) return 30;
  const uint32_t hdr = HdrSize(mp, v);
  // Three cases: nothing buffered gives the start of the next block; an offset inside the block
  // gives that place; a block used up to its full size gives the start of the one after. With
  // 32760-byte blocks and 48-byte headers, block 7 at offset 32760 is reported as block 8, offset
  // 48.
  if (!Known(v->bufBlock)) {
    if (!Known(v->nextBlock)) {
      TRACE(TR_PVRCART, "For tape volume %s: no buffered data; not at beginning of next block.\n", mp->volName);
      return 30;
    }
    CartBuildPos(v->hdrFormat, Id(v, static_cast<uint32_t>(v->nextBlock)), hdr, position, length);
  } else if (v->bufOffset >= 0 && static_cast<uint32_t>(v->bufOffset) < v->bufSize) {
    CartBuildPos(v->hdrFormat, Id(v, static_cast<uint32_t>(v->bufBlock)), static_cast<uint32_t>(v->bufOffset),
                 position, length);
  } else {
    CartBuildPos(v->hdrFormat, Id(v, static_cast<uint32_t>(v->bufBlock) + 1), hdr, position, length);
  }
  return 0;
}

int CartMoveToBlock(pvrMountDesc* mp, uint32_t blockId) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 30;
  // Made unknown before the request, so that a failed locate cannot leave a block number that no
  // longer matches the tape.
  v->nextBlock = kCartUnknown;
  TRACE(TR_PVRCART, "MoveToBlock:  %x\n", blockId);
  int rc = 30;
  for (int i = 0; i < kRepeats; ++i) {
    rc = CartOpLocateBlock(mp->drive, blockId);
    if (rc == 0) break;
    // The retry pattern of this engine: a nonzero answer of the error handler ends the request
    // with that code, 0 means try again. The 30 set afterwards is what remains when the repeats
    // run out.
    rc = pvr::CartErrorHandler(mp, rc);
    if (rc != 0) return rc;
    rc = 30;
  }
  if (rc != 0) return rc;
  uint32_t wr = 0, seg = 0, block = 0;
  CartExtractBlockID(blockId, &wr, &seg, &block);
  v->wr = static_cast<uint8_t>(wr);
  v->seg = static_cast<uint8_t>(seg);
  v->nextBlock = static_cast<int32_t>(block);
  return 0;
}

int CartPos(pvrMountDesc* mp, const char* position, int length, HiLo64* bytesToSkip) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 30;
  const bool headers = HasHeaders(mp);
  const uint32_t hdr = HdrSize(mp, v);
  uint32_t id = 0, offset = 0;
  if (!CartDecodePos(v->hdrFormat, position, length, &id, &offset)) {
    v->lastOp = CART_POS;
    OUT_DIAG("Position value %d not expected size (%d).~", length, FormLength(v));
    return 30;
  }
  // An offset inside the header is as wrong as one past the block, since a read from there would
  // hand header bytes to the caller.
  if (offset >= v->bufSize || (headers && offset < hdr)) {
    v->lastOp = CART_POS;
    OUT_DIAG("Offset %u not expected value: min = %d, max = %u.~", offset, static_cast<int>(hdr), v->bufSize);
    return 30;
  }
  uint32_t wr = 0, seg = 0, block = 0;
  CartExtractBlockID(id, &wr, &seg, &block);
  const uint64_t skip = bytesToSkip != nullptr ? (static_cast<uint64_t>(bytesToSkip->hi) << 32) | bytesToSkip->lo : 0;
  uint32_t target = block, at = offset;
  // The skip is folded into the target so that one locate covers both; the caller's count is set
  // to zero further down to show that it has been used.
  if (skip != 0) Advance(v->bufSize, hdr, block, offset, skip, &target, &at);
  // eotBlock is the block after the last one written, so standing on it is allowed for appending.
  // With eotBlock 10, block 10 passes and block 11 is refused.
  if (Known(v->eotBlock) && static_cast<uint32_t>(v->eotBlock) < target) {
    v->lastOp = CART_POS;
    OUT_DIAG("Attempt to position past EOT on volume %s: %u.%u.%u, eot block = %lu~", mp->volName, seg, target, at,
             static_cast<unsigned long>(v->eotBlock));
    return 30;
  }
  if (v->labelsPending != 0 && target == static_cast<uint32_t>(v->homeBlock)) {
    int rc = pvr::CartWriteBOT(mp);
    if (rc != 0) {
      v->lastOp = CART_POS;
      return rc;
    }
  }
  // Cleared wherever the target lies, so the pending labels are considered by one positioning
  // only.
  v->labelsPending = 0;
  // After a write the buffer holds a block still being filled, not one read from tape. It is
  // thrown away here, so unwritten data must go out through CartFlush before positioning.
  if (v->lastOp == CART_WRITE) {
    Drop(v);
    v->unflushed = 0;
  }
  // Wrap and segment are those of the given position, even when the skip has moved the block
  // number on.
  const uint32_t targetId = CartBuildBlockID(wr, seg, v->fmt, target);
  int rc = 0;
  // The target is in the block just read, so the tape need not move. An offset equal to bufBytes
  // is accepted: the next read then finds the buffer used up and fetches the following block.
  if (v->lastOp == CART_READ && Known(v->bufBlock) && target == static_cast<uint32_t>(v->bufBlock)) {
    if (at > v->bufBytes) {
      OUT_DIAG("Illegal block offset for CART volume %s: pos=%u.%u.%u, size=%u.~", mp->volName, seg, target, at,
               v->bufBytes);
      return 30;
    }
    v->bufOffset = static_cast<int32_t>(at);
  } else if (v->positionLost == 0 && Known(v->nextBlock) && target == static_cast<uint32_t>(v->nextBlock)) {
    Drop(v);
    v->bufOffset = static_cast<int32_t>(at);
    v->wr = static_cast<uint8_t>(wr);
    v->seg = static_cast<uint8_t>(seg);
  } else {
    Drop(v);
    v->bufOffset = static_cast<int32_t>(at);
    rc = CartMoveToBlock(mp, targetId);
    // The general failure 30 of a locate becomes 31; other codes of the error handler pass through
    // unchanged.
    if (rc == 30) {
      TRACE(TR_PVRCART, "Changing rc to SKIP for positioning error on volume %s.\n", mp->volName);
      rc = 31;
    } else if (rc == 0) {
      v->positionLost = 0;
      // The end-of-volume mark goes only when the target lies before the known end or no end is
      // known. While it is set, the loops of CartRead and CartWrite move no data.
      if (!Known(v->eotBlock) || target < static_cast<uint32_t>(v->eotBlock)) v->eovReached = 0;
    }
  }
  if (bytesToSkip != nullptr) *bytesToSkip = HiLo64{0, 0};
  v->lastOp = CART_POS;
  return rc;
}

int CartSkipForward(pvrMountDesc* mp, uint32_t low, uint32_t high) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 30;
  if (!Known(v->nextBlock) && !Known(v->bufBlock)) {
    v->lastOp = CART_POS;
    OUT_DIAG("Next block is unknown for volume %s.~", mp->volName);
    return 30;
  }
  if (v->lastOp != CART_POS && v->lastOp != CART_READ && v->lastOp != CART_SKIPFORWARD) {
    OUT_DIAG("Last operation not a POS/READ/SKIP FORWARD operation for volume %s.~", mp->volName);
    return 30;
  }
  const uint64_t count = (static_cast<uint64_t>(high) << 32) | low;
  const uint32_t hdr = HdrSize(mp, v);
  // Counts from the buffered block when there is one, since nextBlock is already one further after
  // a fetch.
  const uint32_t start = static_cast<uint32_t>(Known(v->bufBlock) ? v->bufBlock : v->nextBlock);
  const uint32_t from = v->bufOffset >= 0 ? static_cast<uint32_t>(v->bufOffset) : hdr;
  uint32_t target = start, at = from;
  Advance(v->bufSize, hdr, start, from, count, &target, &at);
  if (Known(v->eotBlock) && static_cast<uint32_t>(v->eotBlock) < target) {
    v->lastOp = CART_POS;
    OUT_DIAG("Attempt to position past EOT on volume %s: %u.%u.%u, eot block = %lu~", mp->volName,
             static_cast<unsigned>(v->seg), target, at, static_cast<unsigned long>(v->eotBlock));
    return 30;
  }
  int rc = 0;
  // Served from the buffer only when the skip ends before the last buffered byte has been passed.
  // With 1000 bytes buffered and offset 200, a skip of 799 stays in memory and one of 800 goes to
  // the drive.
  if (Known(v->bufBlock) && v->bufOffset >= 0 && count < v->bufBytes - static_cast<uint32_t>(v->bufOffset)) {
    v->bufOffset += static_cast<int32_t>(count);
  } else {
    Drop(v);
    v->bufOffset = static_cast<int32_t>(at);
    rc = CartMoveToBlock(mp, Id(v, target));
    if (rc == 0) v->positionLost = 0;
  }
  v->lastOp = CART_POS;
  return rc;
}

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

namespace {

// The block number must be the expected one, which catches a tape standing at the wrong place;
// wrap and segment are not compared. The caller must have made sure of at least 16 bytes, or the
// unsigned got - kCartHdrSize wraps round. `quiet` is for trying a format out.
bool CartHeaderFits(const pvrMountDesc* mp, const CartVolDesc* v, uint32_t got, bool quiet) {
  const uint8_t* b = v->ioBuffer;
  const uint32_t magic = PvrGetLong(b), id = PvrGetLong(b + 4), bytes = PvrGetShort(b + 8), ver = b[10];
  if (magic == kCartHdrMagic && ver == 1 && static_cast<int32_t>(cart::BlockOf(id)) == v->nextBlock &&
      bytes <= got - kCartHdrSize)
    return true;
  if (!quiet)
    OUT_DIAG("Invalid block header read from CART drive %s.\n(magic=%.8X, ver=%u, blkID=%.8X <expected %u>, "
             "dbytes=%u <%u>)~",
             Display(mp->drive), magic, ver, id, static_cast<unsigned>(v->nextBlock), bytes, got - kCartHdrSize);
  return false;
}

// Like CartHeaderFits for the 48-byte header, with the block number cut out of the stored id. The
// caller must have at least 48 bytes in the buffer.
bool ComHeaderFits(const pvrMountDesc* mp, const CartVolDesc* v, uint32_t got, bool quiet) {
  const uint8_t* b = v->ioBuffer;
  const uint32_t magic = PvrGetLong(b), ver = PvrGetLong(b + 4), id = PvrGetLong(b + 12),
                 bytes = PvrGetLong(b + 16);
  if (magic == kComHdrMagic && ver == 5 && static_cast<int32_t>(cart::BlockOf(id)) == v->nextBlock &&
      bytes <= got - kComHdrSize)
    return true;
  if (!quiet)
    OUT_DIAG("Invalid block header read from CART drive %s.\n(magic=%.8X, ver=%u, Hdr blk=%u <expected %u>, "
             "dbytes=%u <%u>)~",
             Display(mp->drive), magic, ver, cart::BlockOf(id), static_cast<unsigned>(v->nextBlock), bytes,
             got - kComHdrSize);
  return false;
}

// Reads the block at the tape's position into the buffer.
int FetchBlock(pvrMountDesc* mp, CartVolDesc* v) {
  Drop(v);
  MmsDriveDesc* d = mp->drive;
  uint32_t got = 0;
  int rc = 30;
  bool data = true;
  for (int i = 0; i < kRepeats; ++i) {
    rc = CartOpRead(d, v->ioBuffer, v->bufSize, &got);
    if (rc == 0) break;
    // Codes 2 and 3 are not treated as errors but as the end of the data. The function then
    // answers 0 with no block buffered, so a caller must test bufBlock and not rely on the code
    // alone.
    if (rc == 2 || rc == 3) {
      data = false;
      rc = 0;
      break;
    }
    rc = pvr::CartErrorHandler(mp, rc);
    if (rc != 0) break;
    rc = 30;
  }
  if (rc == 30) {
    TRACE(TR_PVRCART, "Changing rc to SKIP for fetch error on Vol %s.\n", mp->volName);
    rc = 31;
  }
  if (rc != 0) {
    // After a failed read it is not known where the tape stands, so reading goes on only after a
    // new CartPos.
    v->nextBlock = kCartUnknown;
    return rc;
  }
  if (!data) {
    TRACE(TR_PVRCART, "EOV reached reading block %u on CART drive %s.\n", static_cast<unsigned>(v->nextBlock),
          Display(d));
    v->eovReached = 1;
    v->bufBytes = 0;
    v->nextBlock = kCartUnknown;
    return 0;
  }
  uint32_t bytes = got;
  if (HasHeaders(mp)) {
    int format = v->hdrFormat;
    if (format == 1 || format == 2) {
      const uint32_t size = format == 1 ? kCartHdrSize : kComHdrSize;
      if (got < size) {
        OUT_DIAG("Bad block read from CART drive %s; block=%u, size=%u.~", Display(d),
                 static_cast<unsigned>(v->nextBlock), got);
        v->nextBlock = kCartUnknown;
        return 30;
      }
      if (!(format == 1 ? CartHeaderFits(mp, v, got, false) : ComHeaderFits(mp, v, got, false))) {
        v->nextBlock = kCartUnknown;
        return 30;
      }
    } else {
      // Format not known yet: the 48-byte header is tried first, then the 16-byte one, both
      // silently. The one that fits is stored in the volume and holds for the blocks that follow.
      if (got >= kComHdrSize && ComHeaderFits(mp, v, got, true)) {
        v->hdrFormat = 2;
      } else if (got >= kCartHdrSize && CartHeaderFits(mp, v, got, true)) {
        v->hdrFormat = 1;
      } else {
        // Neither fitted, so the checks are repeated aloud just to put the header fields into the
        // diagnostics.
        if (got >= kComHdrSize) ComHeaderFits(mp, v, got, false);
        if (got >= kCartHdrSize) CartHeaderFits(mp, v, got, false);
        else
          OUT_DIAG("Bad block read from CART drive %s; block=%u, size=%u.~", Display(d),
                   static_cast<unsigned>(v->nextBlock), got);
        v->nextBlock = kCartUnknown;
        return 30;
      }
    }
    // The usable length comes from the header, not from the size read: 5000 data bytes after a
    // 48-byte header give 5048, and bytes of the block beyond that are not delivered.
    bytes = v->hdrFormat == 1 ? kCartHdrSize + PvrGetShort(v->ioBuffer + 8)
                              : kComHdrSize + PvrGetLong(v->ioBuffer + 16);
    v->bufOffset = static_cast<int32_t>(v->hdrFormat == 1 ? kCartHdrSize : kComHdrSize);
  } else {
    v->bufOffset = 0;
  }
  // After a fetch nextBlock is one past the buffered block, which is what CartPos relies on when
  // it chooses between buffer, present tape position and locate.
  v->bufBlock = v->nextBlock;
  ++v->nextBlock;
  v->bufBytes = bytes;
  // Whole kilobytes per block, rounded down: a block of 32760 bytes counts as 31. CartPrepareClose
  // reports the sum.
  v->kbytes += got / 1024;
  return 0;
}

// The end-of-volume rule of a format: 1 at segment 64, 2 (or none) on wrap 1
// at segment 5 or below.
int EovRule(uint32_t format) {
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(DEVTYPE_CARTRIDGE);
  // The first pair whose mask contains the format decides. Format 0 would match the first pair
  // whatever it is, so it is kept out and takes the default 2.
  for (int i = 0; row != nullptr && format != 0 && i < row->typePairCount; ++i)
    if ((row->typePairs[i].first & format) == format) return static_cast<int>(row->typePairs[i].second);
  return 2;
}

// Writes the buffered block as block nextBlock.
int DumpBlock(pvrMountDesc* mp, CartVolDesc* v) {
  MmsDriveDesc* d = mp->drive;
  int rc = 0;
  // The labels stand before the home block, so writing that block begins with writing them; if
  // that fails, the data block is not written.
  if (v->nextBlock == v->homeBlock) {
    rc = pvr::CartWriteBOT(mp);
    if (rc != 0) {
      v->nextBlock = kCartUnknown;
      return rc;
    }
  }
  // The drive is asked for its block id only when the count has run out, not before each block. In
  // between, v->wr and v->seg keep the values of the last query.
  if (v->switchCount <= 0) {
    uint32_t id = 0;
    for (int i = 0; i < kRepeats; ++i) {
      rc = CartOpReadBlockID(d, &id);
      if (rc == 0) break;
      rc = pvr::CartErrorHandler(mp, rc);
      if (rc != 0) break;
      rc = 30;
    }
    if (rc != 0) {
      v->nextBlock = kCartUnknown;
      return rc;
    }
    uint32_t wr = 0, seg = 0, block = 0;
    CartExtractBlockID(id, &wr, &seg, &block);
    // The further the segment, the sooner the next query: segment 1 gives 133 blocks, segment 64
    // gives 55, and from segment 108 on the result is 0 or less, so the id is read before every
    // block.
    v->switchCount = static_cast<int32_t>(135.22 - 1.2522 * static_cast<double>(seg));
    // The drive's own block number must agree with the one counted here; going on after a mismatch
    // would write data under a wrong block number.
    if (static_cast<int32_t>(block) != v->nextBlock) {
      OUT_DIAG("Block ID mismatch: %u.%u.%u vs. %.8X.~", static_cast<unsigned>(v->wr), static_cast<unsigned>(v->seg),
               static_cast<unsigned>(v->nextBlock), id);
      v->nextBlock = kCartUnknown;
      return 30;
    }
    v->wr = static_cast<uint8_t>(wr);
    v->seg = static_cast<uint8_t>(seg);
    TRACE(TR_PVRCART, "CART drive %s: wr=%u, seg=%u, blk=%u, switch=%u.\n", Display(d), wr, seg, block,
          static_cast<unsigned>(v->switchCount));
  }
  // bufOffset is the fill level including the header, so a part-filled block is written short:
  // 1000 data bytes after a 48-byte header make a block of 1048, with 1000 recorded in the header.
  const uint32_t size = static_cast<uint32_t>(v->bufOffset);
  if (HasHeaders(mp)) {
    const uint32_t id = Id(v, static_cast<uint32_t>(v->nextBlock));
    if (v->hdrFormat == 1) CartBuildBlockHdr(v->ioBuffer, id, size - kCartHdrSize);
    else CartBuildComBlockHdr(v->ioBuffer, id, size - kComHdrSize, static_cast<uint32_t>(v->homeBlock));
  }
  bool endReported = false;
  uint32_t done = 0;
  rc = 30;
  for (int i = 0; i < kRepeats; ++i) {
    rc = CartOpWrite(d, v->ioBuffer, size, &done);
    if (rc == 0) break;
    // The first code 4 marks the end of the volume and sends the same block again, so that the
    // data already taken still gets onto the tape. A second one for this block is a failure.
    if (rc == 4) {
      if (endReported) {
        rc = 30;
        break;
      }
      TRACE(TR_PVRCART, "During write reached EOV first time on drive %s.\n", Display(d));
      endReported = true;
      v->eovReached = 1;
      continue;
    }
    rc = pvr::CartErrorHandler(mp, rc);
    if (rc != 0) break;
    rc = 30;
  }
  // A block written in part counts as an error even though the request succeeded.
  if (rc == 0 && done != size) rc = 30;
  if (rc != 0) {
    v->nextBlock = kCartUnknown;
    return rc;
  }
  // The block is on tape: the buffer is free and the end of the data moves to the block after it.
  // trailerNeeded makes CartDismount write the closing labels.
  Drop(v);
  ++v->nextBlock;
  --v->switchCount;
  v->lastWr = v->wr;
  v->lastSeg = v->seg;
  v->eotBlock = v->nextBlock;
  v->trailerNeeded = 1;
  v->kbytes += done / 1024;
  const PlatformOptions* p = psPlatformOptions();
  if (p != nullptr && p->eotBlock != 0 && v->nextBlock >= p->eotBlock) {
    TRACE(TR_PVRCART, "Setting EOV flag because undocumented eotBlock option specified: eotBlock = %d.\n",
          static_cast<int>(p->eotBlock));
    v->eovReached = 1;
  }
  // Tested after the block has been written, so the block that crosses the limit is kept and the
  // next turn of CartWrite's loop stops. Under the second rule segments 1 to 5 end the volume on
  // wrap 1 only, as the same segments on wrap 0 are its beginning.
  if (EovRule(v->fmt) == 1) {
    if (v->seg >= 64) {
      TRACE(TR_PVRCART, "Setting EOV flag because reached eov for 6152.\n");
      v->eovReached = 1;
    }
  } else if (v->wr == 1 && v->seg <= 5) {
    TRACE(TR_PVRCART, "Setting EOV flag because reached eov for 6153E or WRAP2.\n");
    v->eovReached = 1;
  }
  return 0;
}

}  // namespace

int CartRead(pvrMountDesc* mp, void* buffer, int wanted, int* bytesRead) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || bytesRead == nullptr || mp->drive == nullptr) return 30;
  *bytesRead = 0;
  if (v->positionLost != 0) return 30;
  if (!Known(v->nextBlock) && !Known(v->bufBlock)) return pvr::NextBlockUnknown(mp->volName);
  if (v->lastOp != CART_POS && v->lastOp != CART_READ) return pvr::NotAfterOps(mp->volName, "POS/READ");
  // Saved before the loop because FetchBlock overwrites bufOffset with the start of the data,
  // while the offset CartPos asked for has still to be applied to the first block fetched.
  bool first = v->lastOp == CART_POS && !Known(v->bufBlock);
  const int32_t positioned = v->bufOffset;
  v->lastOp = CART_READ;
  auto* out = static_cast<uint8_t*>(buffer);
  int got = 0;
  // Stops when the request is filled or the volume ends. An answer of 0 with fewer bytes than
  // wanted therefore means the end of the volume, not an error.
  while (got < wanted && v->eovReached == 0) {
    if (Known(v->bufBlock) && v->bufOffset >= 0 && static_cast<uint32_t>(v->bufOffset) < v->bufBytes) {
      uint32_t n = v->bufBytes - static_cast<uint32_t>(v->bufOffset);
      if (n > static_cast<uint32_t>(wanted - got)) n = static_cast<uint32_t>(wanted - got);
      std::memcpy(out + got, v->ioBuffer + v->bufOffset, n);
      got += static_cast<int>(n);
      v->bufOffset += static_cast<int32_t>(n);
      continue;
    }
    const int32_t formatBefore = v->hdrFormat;
    const int rc = FetchBlock(mp, v);
    if (rc != 0) {
      *bytesRead = got;
      return rc;
    }
    // FetchBlock met the end of the data: it answered 0 without a block.
    if (!Known(v->bufBlock)) break;
    if (first) {
      first = false;
      // The offset POS left; when this block settled the header format, POS
      // counted it after a 48-byte header, so it moves to this block's own.
      uint32_t at = positioned >= 0 ? static_cast<uint32_t>(positioned) : static_cast<uint32_t>(v->bufOffset);
      // Example: offset 148 counted after a 48-byte header is data byte 100; in a block found to
      // have a 16-byte header that is 148 - 48 + 16 = 116.
      if (formatBefore != v->hdrFormat && HasHeaders(mp) && at >= kComHdrSize)
        at = at - kComHdrSize + static_cast<uint32_t>(v->bufOffset);
      // A position at or beyond the end of the block is refused, except at the end of a block that
      // is nothing but a header; there the loop simply fetches the next one.
      if (at >= v->bufBytes && !(at == v->bufBytes && v->bufBytes == HdrSize(mp, v))) {
        OUT_DIAG("Illegal block offset for CART volume %s: pos=%u.%u.%u, size=%u.~", mp->volName,
                 static_cast<unsigned>(v->seg), static_cast<unsigned>(v->bufBlock), at, v->bufBytes);
        v->nextBlock = kCartUnknown;
        *bytesRead = got;
        return 30;
      }
      v->bufOffset = static_cast<int32_t>(at);
    }
  }
  *bytesRead = got;
  return 0;
}

int CartWrite(pvrMountDesc* mp, const void* data, int bytes, int* written) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || written == nullptr || mp->drive == nullptr) return 30;
  *written = 0;
  if (v->positionLost != 0) return 30;
  if (!Known(v->nextBlock) && !Known(v->bufBlock)) return pvr::NextBlockUnknown(mp->volName);
  if (v->lastOp != CART_POS && v->lastOp != CART_WRITE) return pvr::NotAfterOps(mp->volName, "POS/WRITE");
  const uint32_t hdr = HdrSize(mp, v);
  // Runs for the first write after a positioning only; following writes continue in the buffer
  // where the last one stopped.
  if (v->lastOp == CART_POS) {
    if (int rc = pvr::CheckPastHeader(mp->volName, HasHeaders(mp), v->bufOffset, hdr); rc != 0) return rc;
    if (Known(v->bufBlock)) {
      // A POS into a block read before: the tape is past it, so it is
      // located again and written from its start.
      const uint32_t block = static_cast<uint32_t>(v->bufBlock);
      Drop(v);
      int rc = CartMoveToBlock(mp, Id(v, block));
      if (rc != 0) return rc;
    }
  }
  v->lastOp = CART_WRITE;
  const auto* in = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < bytes && v->eovReached == 0) {
    // Starts a block and leaves the header's room free at its front; DumpBlock fills it in when
    // the length is known.
    if (!Known(v->bufBlock)) {
      v->bufBlock = v->nextBlock;
      v->bufOffset = static_cast<int32_t>(hdr);
    }
    uint32_t n = v->bufSize - static_cast<uint32_t>(v->bufOffset);
    if (n > static_cast<uint32_t>(bytes - done)) n = static_cast<uint32_t>(bytes - done);
    std::memcpy(v->ioBuffer + v->bufOffset, in + done, n);
    v->bufOffset += static_cast<int32_t>(n);
    done += static_cast<int>(n);
    // A full block goes out at once. A part-filled one stays in the buffer for the next CartWrite
    // or CartFlush, so *written counts bytes taken over, not bytes on the tape.
    if (static_cast<uint32_t>(v->bufOffset) == v->bufSize) {
      const int rc = DumpBlock(mp, v);
      if (rc != 0) {
        *written = done;
        return rc;
      }
      v->unflushed = 1;
    }
  }
  *written = done;
  // At the end of the volume the caller gets fewer bytes counted than it gave, usually with code
  // 0, and must put the rest elsewhere. The mount point is marked for dismounting and what is
  // still buffered goes out now. A write to a volume already at its end also comes here, with 0
  // bytes taken.
  if (v->eovReached != 0) {
    outMsgf(8341, TypeName(), mp->volName);
    mp->dismount = 1;
    return CartFlush(mp);
  }
  return 0;
}

int CartFlush(pvrMountDesc* mp) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || mp->drive == nullptr || v->positionLost != 0) return 30;
  int rc = 0;
  // Only a block being written may be dumped; after a read the buffer holds a copy of a block
  // already on the tape. A part-filled block is closed short, and the next write starts a new one.
  if (v->lastOp == CART_WRITE && Known(v->bufBlock)) {
    rc = DumpBlock(mp, v);
    if (rc != 0) return rc;
  }
  rc = 30;
  // This is the drive's own flush request; it follows the dump so that it covers that last block
  // too.
  for (int i = 0; i < kRepeats; ++i) {
    rc = CartOpFlush(mp->drive);
    if (rc == 0) break;
    rc = pvr::CartErrorHandler(mp, rc);
    if (rc != 0) return rc;
    rc = 30;
  }
  if (rc == 0) v->unflushed = 0;
  return rc;
}

int CartPrepareClose(pvrMountDesc* mp) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr) return 0;
  TRACE(TR_PVRCART, "Preparing to close volume %s, logging %d kbytes.\n", mp->volName, static_cast<int>(v->kbytes));
  if (mp->drive != nullptr) pvrlib::MmsLogBytesProcessed(mp->drive, static_cast<int>(v->kbytes));
  // Reset so that the same kilobytes are not counted twice against the drive when a volume is
  // reopened and closed again.
  v->kbytes = 0;
  return 0;
}

int CartSeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr || v->positionLost != 0) return 30;
  // Must follow a CartPos directly: that is where the tape stands, and nextBlock then names the
  // block the append begins with.
  if (v->lastOp != CART_POS) return pvr::NotAfterOps(mp->volName, "POS");
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  const uint32_t hdr = HdrSize(mp, v);
  if (int rc = pvr::CheckPastHeader(mp->volName, HasHeaders(mp), v->bufOffset, hdr); rc != 0) return rc;
  v->unflushed = 0;
  if (wasted != nullptr) *wasted = HiLo64{0, 0};
  CartBuildPos(v->hdrFormat, Id(v, static_cast<uint32_t>(v->nextBlock)), hdr, position, length);
  // Makes the append position the end of the volume, so that CartPos and CartSkipForward refuse
  // blocks beyond it.
  v->eotBlock = v->nextBlock;
  return 0;
}

int CartQueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr) return 30;
  // Drops the part-filled block of a write, so data not flushed before this query is lost.
  // nextBlock is kept for the comparison below.
  if (v->lastOp == CART_WRITE) Drop(v);
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  uint32_t id = 0, offset = 0;
  if (!CartDecodePos(v->hdrFormat, position, length, &id, &offset)) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, FormLength(v));
    return 21;
  }
  const uint32_t hdr = HdrSize(mp, v);
  if (int rc = pvr::CheckWasteOffset(HasHeaders(mp), true, offset, hdr); rc != 0) return rc;
  if (int rc = pvr::CheckWasteBlock(cart::BlockOf(id), v->nextBlock); rc != 0) return rc;
  // An accepted position wastes nothing: the count is 0 whenever the call succeeds.
  if (wasted != nullptr) *wasted = HiLo64{0, 0};
  return 0;
}

int CartSetPos(pvrMountDesc* mp, int action, uint32_t low, uint32_t) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr) return 30;
  if (v->lastOp != CART_POS && v->lastOp != CART_WRITE && v->lastOp != CART_READ) {
    OUT_DIAG("Last operation not a POS/WRITE/READ operation for volume %s, last op = %d.~", mp->volName,
             static_cast<int>(v->lastOp));
    return 21;
  }
  // Read as a signed number, so a count can also move the blocks back: 0xFFFFFFFF is -1. The high
  // word is not used.
  const int32_t count = static_cast<int32_t>(low);
  switch (action) {
    // Blocks were written without this engine's buffer: end and next block move together, so 20
    // and 20 with a count of 5 become 25 and 25. With lastOp set to CART_WRITE a CartWrite may
    // follow without a CartPos.
    case 0:
      if (!Known(v->eotBlock) || !Known(v->nextBlock)) {
        OUT_DIAG("Next/EOT block is unknown for volume %s.~", mp->volName);
        return 21;
      }
      v->eotBlock += count;
      v->nextBlock += count;
      v->lastOp = CART_WRITE;
      v->trailerNeeded = 1;
      break;
    // The same for blocks read: the end of the data stays where it was and a CartRead may follow
    // directly.
    case 1:
      if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
      v->nextBlock += count;
      v->lastOp = CART_READ;
      break;
    // The end of the volume was met in writing. The volume is announced as full and marked for
    // dismounting, and the answer is that of the flush; the common tail below is not reached.
    case 2:
      outMsgf(8341, TypeName(), mp->volName);
      mp->dismount = 1;
      v->lastOp = CART_WRITE;
      v->eovReached = 1;
      if (Known(v->eotBlock)) v->eotBlock += count;
      return CartFlush(mp);
    // The end was met in reading. The flag keeps CartRead from fetching more until a CartPos
    // before the end, or with no end known, clears it.
    case 3:
      outMsgf(8341, TypeName(), mp->volName);
      mp->dismount = 1;
      v->lastOp = CART_READ;
      v->eovReached = 1;
      if (Known(v->nextBlock)) v->nextBlock += count;
      return 0;
    // The place is given up: reads and writes answer that the next block is unknown until a
    // CartPos has located one.
    case 4:
      v->eotBlock = kCartUnknown;
      v->nextBlock = kCartUnknown;
      v->unflushed = 1;
      break;
    default:
      OUT_DIAG("Unknown SETPOS action %d for volume %s.~", action, mp->volName);
      v->eotBlock = kCartUnknown;
      v->nextBlock = kCartUnknown;
      break;
  }
  // The buffer no longer matches the new place on the tape, and an unknown offset keeps an old one
  // from being applied to the next block.
  Drop(v);
  v->bufOffset = kCartUnknown;
  return 0;
}

int CartDismount(pvrMountDesc* mp) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr) return 30;
  MmsDriveDesc* d = mp->drive;
  if (d == nullptr) return 30;
  TRACE(TR_PVRCART, "Dismounting CART volume %s.\n", mp->volName);
  // Closing labels are written only when blocks were written, the position can be relied on and
  // the mount point is not a client's. A failure is reported and does not stop the dismount.
  if (v->trailerNeeded != 0 && v->positionLost == 0 && mp->forClient == 0) {
    if (pvr::CartWriteEOT(mp) != 0) OUT_DIAG("Error writing EOT to CART volume %s.~", mp->volName);
  }
  // For mount mode 1 the label is read back while the cartridge is still loaded, which must come
  // before the dismount. An unreadable label or another name leads to a message only.
  if (mp->mountMode == 1 && v->positionLost == 0 && d->state == MMS_DRIVE_LOADED) {
    outMsgf(8336, TypeName(), mp->volName, Display(d));
    char name[kCartMaxName + 1] = "";
    int side = 0;
    if (CartReadLabel(d, mp, name, &side) != 0) outMsgf(8355, mp->volName, Display(d));
    else if (std::strcmp(name, mp->volName) != 0) outMsgf(8339, TypeName(), mp->volName, Display(d), name);
  }
  const int rc = pvrlib::MmsDismountVolume(d, mp->volName, mp);
  // A failed dismount keeps volume and drive, so that the call can be repeated. Once
  // dismountRetries has reached 5 they are given up all the same, and the caller still gets the
  // failing code. The counter is not changed here.
  if (rc != 0 && mp->dismountRetries < 5) return rc;
  CartFreeVolume(mp);
  mp->drive = nullptr;
  return rc;
}
