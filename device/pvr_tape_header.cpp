// Block headers of the generic tape engine: the 48-byte common header of
// new volumes and the older 16-byte header, built in place at the start of
// every data block and checked when a block is read; a volume whose format
// is not known yet takes the format of the first block that validates. The
// layouts are in device/README.md ("Tape block headers").
#include <cstring>

#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

bool IsLto(int devType) {
  return devType == DEVTYPE_LTO_NATIVE || devType == DEVTYPE_LTO || devType == DEVTYPE_LTO_OTHER;
}
// A missing mount or device class gives -1, so callers can pass the result on without a null test
// of their own.
int DevTypeOf(const pvrMountDesc* mp) {
  return mp != nullptr && mp->devClass != nullptr ? mp->devClass->devType : -1;
}
const char* NameOf(const pvrMountDesc* mp) { return mp != nullptr ? mp->volName : ""; }
// A null mount counts as having headers. For the two excluded uses, ValidateBlockHdr still settles
// the format but leaves bufOffset alone.
bool HasHeaders(const pvrMountDesc* mp) {
  return mp == nullptr || (mp->mpUse != MPUSE_OBJECTSET && mp->mpUse != MPUSE_BITFILE_NBH);
}

void Invalid(const char* volName, uint32_t magic, uint32_t version, uint32_t block, uint32_t expected,
             uint32_t dataBytes, uint32_t available, uint32_t lbs, uint32_t dbs) {
  OUT_DIAG("Invalid block header read from volume %s.~(magic=%.4X, ver=%u, Hdr blk=%u <expected %u>, db=%u <%u,%u,%u>)~",
           volName, magic, version, block, expected, dataBytes, available, lbs, dbs);
}

}  // namespace

// The size depends on the volume's recorded format as well as the device: format 1 gives 20 on the
// LTO types and 16 elsewhere. Every other case gives 48, including a missing volume descriptor and
// format 3, the still undecided one. Call it again after hdrFormat changes, since an earlier
// result may no longer hold.
int BlockHdrSize(pvrMountDesc* mp, int devType) {
  const GtsVolDesc* v = PvrGtsVol(mp);
  if (v != nullptr && v->hdrFormat == 1) return IsLto(devType) ? 20 : 16;
  return 48;
}

// On the LTO types block numbers include the label group, so the first data block comes after the
// labelBlocks counted by ReadLabelBlocks; four blocks read there give home position 4. Other types
// start at 0.
int32_t BlockHomePosition(pvrMountDesc* mp) {
  const GtsVolDesc* v = PvrGtsVol(mp);
  return v != nullptr && IsLto(DevTypeOf(mp)) ? v->labelBlocks : 0;
}

// The count sits at offset 8 in format 1 and at offset 16 in the common header. Nothing is
// validated here, so the header should have passed ValidateBlockHdr first.
uint32_t DataBytesInBlockHdr(pvrMountDesc* mp, int /*devType*/, const uint8_t* header) {
  const GtsVolDesc* v = PvrGtsVol(mp);
  return v != nullptr && v->hdrFormat == 1 ? PvrGetLong(header + 8) : PvrGetLong(header + 16);
}

// The header buffer must have room for BlockHdrSize bytes of the same mount and device type,
// because both choose the layout by the same test. A volume without a descriptor, or with any
// format but 1, gets the common header.
void BuildBlockHdr(pvrMountDesc* mp, int devType, uint8_t* header, uint32_t block, uint32_t dataBytes) {
  const GtsVolDesc* v = PvrGtsVol(mp);
  if (v != nullptr && v->hdrFormat == 1) {
    if (IsLto(devType)) {
      NtpBuildBlockHdr(header, block, dataBytes);
      return;
    }
    TRACE(TR_PVRGTS, "Building GTS Block Header - block ID = %d and data bytes = %d.\n", static_cast<int>(block),
          static_cast<int>(dataBytes));
    PvrSetShort(header, kGtsHdrMagic);
    PvrSetShort(header + 2, 1);
    PvrSetLong(header + 4, block);
    PvrSetLong(header + 8, dataBytes);
    PvrSetLong(header + 12, 0);
    return;
  }
  TRACE(TR_PVRGTS, "Building Common Block Header - block ID = %d and data bytes = %d.\n", static_cast<int>(block),
        static_cast<int>(dataBytes));
  // Clearing all 48 bytes first gives the offsets not set below, such as 8 to 11, a defined zero
  // instead of old buffer contents.
  std::memset(header, 0, 48);
  SetFour(header, kComHdrMagic);
  SetFour(header + 4, 5);
  SetFour(header + 12, block);
  SetFour(header + 16, dataBytes);
  SetTwo(header + 20, 0);
  // Two bytes are available, so the low 16 bits of the home position are stored.
  SetTwo(header + 22, static_cast<uint32_t>(BlockHomePosition(mp)) & 0xFFFFu);
}

int ComBlockHeaderValid(const char* volName, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                        uint32_t logicalBlockSize, uint32_t deviceBlockSize, int quiet) {
  // This test has to come before the fields are read and before available - 48 is computed, which
  // would wrap around to a huge unsigned value. The short-block message ignores quiet, so a caller
  // that is probing must check the length itself.
  if (available < 48) {
    TRACE(TR_PVRGTS, "Bad (short) block read from volume %s; block=%u, size=%u.\n", volName, expectedBlock,
          available);
    OUT_DIAG("Bad (short) block read from volume %s; block=%u, size=%u.~", volName, expectedBlock, available);
    return 0;
  }
  const uint32_t magic = GetFour(header), version = GetFour(header + 4), block = GetFour(header + 12),
                 dataBytes = GetFour(header + 16);
  // All four conditions must hold. The data count may be smaller than the space behind the header
  // but not larger: with 1000 bytes available, 952 passes and 953 fails.
  if (magic == kComHdrMagic && version == 5 && block == expectedBlock && dataBytes <= available - 48) return 1;
  if (quiet == 0)
    Invalid(volName, magic, version, block, expectedBlock, dataBytes, available, logicalBlockSize, deviceBlockSize);
  return 0;
}

int BlockHeaderValid(const char* volName, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                     uint32_t logicalBlockSize, uint32_t deviceBlockSize, int quiet) {
  TRACE(TR_PVRGTS, "Validate GTS Block Header - expected block ID = %d and expected data bytes = %d.\n",
        static_cast<int>(expectedBlock), static_cast<int>(available));
  // Unlike in the common check, quiet also silences the short-block message here. The test again
  // protects the subtraction below from wrapping; a block of exactly 16 bytes passes with a data
  // count of 0.
  if (available < 16) {
    if (quiet == 0)
      OUT_DIAG("Bad (short) block read from volume %s; block=%u, size=%u.~", volName, expectedBlock, available);
    return 0;
  }
  const uint32_t magic = PvrGetShort(header), version = PvrGetShort(header + 2), block = PvrGetLong(header + 4),
                 dataBytes = PvrGetLong(header + 8);
  if (magic == kGtsHdrMagic && version == 1 && block == expectedBlock && dataBytes <= available - 16) return 1;
  if (quiet == 0)
    Invalid(volName, magic, version, block, expectedBlock, dataBytes, available, logicalBlockSize, deviceBlockSize);
  return 0;
}

// A volume of known format is held to that format, and a mismatch is an error rather than a reason
// to try the other layout. Format 3 is tried against both layouts, and the first match is stored
// in the volume descriptor, so later blocks take the direct path. The result is 1 for valid and 0
// otherwise.
int ValidateBlockHdr(pvrMountDesc* mp, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                     uint32_t logicalBlockSize, uint32_t deviceBlockSize) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr) return 0;
  const char* name = NameOf(mp);
  const bool lto = IsLto(DevTypeOf(mp));
  // Format 1 has two layouts, and the device type picks between them, matching the choice made in
  // BuildBlockHdr.
  auto formatOne = [&](int quiet) {
    return lto ? NtpValidateBlockHdr(name, header, expectedBlock, available, quiet)
               : BlockHeaderValid(name, header, expectedBlock, available, logicalBlockSize, deviceBlockSize, quiet);
  };
  switch (v->hdrFormat) {
    case 2: return ComBlockHeaderValid(name, header, expectedBlock, available, logicalBlockSize, deviceBlockSize, 0);
    case 1: return formatOne(0);
    case 3: break;
    default: return 0;
  }
  int settled = 0;
  // The length is tested here because ComBlockHeaderValid reports short blocks even when quiet. A
  // block of 16 to 47 bytes thus goes straight to the format 1 check without a misleading message.
  if (available >= 48 &&
      ComBlockHeaderValid(name, header, expectedBlock, available, logicalBlockSize, deviceBlockSize, 1) != 0)
    settled = 2;
  else if (formatOne(1) != 0)
    settled = 1;
  if (settled != 0) {
    // The format must be stored before BlockHdrSize is called, as that function reads it back.
    // Settling on format 1 on a non-LTO drive, for instance, sets bufOffset to 16; with 3 still
    // stored it would be 48.
    v->hdrFormat = settled;
    if (HasHeaders(mp)) v->bufOffset = BlockHdrSize(mp, DevTypeOf(mp));
    return 1;
  }
  // Neither layout matched, so both checks run once more with messages enabled to log why.
  // hdrFormat stays 3, and the next block is tried against both again.
  ComBlockHeaderValid(name, header, expectedBlock, available, logicalBlockSize, deviceBlockSize, 0);
  formatOne(0);
  return 0;
}
