// The generic tape volume engine: the volume I/O of the tape device types
// without an engine of their own. It buffers one logical block, writes it
// with its block header, keeps the next block and the end of data, moves by
// block number and byte offset, reads blocks back with their headers
// checked, writes the trailer labels of a written volume at dismount and
// recovers from drive errors by verifying the label and repositioning.
// Every call runs on the mount point's I/O agent. See device/README.md
// ("Tape volumes").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/pvr_calls.h"
#include "device/pvr_files_int.h"
#include "device/pvr_tape.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

using pvr::kUnknownBlock;

// Longest volume name the engine accepts. The local buffers that receive a name from
// PvrGtsReadLabel hold one byte more for the terminator, so they follow a change of this value by
// themselves.
constexpr int kMaxNameLength = 32;
// Bounds the reset loop in GtsErrorHandler: a drive that answers 5 in four recovery rounds in a
// row is given up with message 8838 and 30.
constexpr int kResetRounds = 4;
// Rounds of a request that the error handler lets repeat (it answers 0);
// a drive that keeps failing the same way ends them with 30.
constexpr int kRepeats = 16;

// Decides two things in this engine: LTO positions are built and decoded by the Ntp functions, and
// PvrGtsOpen does not request a mount for these types but expects mp->drive to be set already.
bool IsLto(int devType) {
  return devType == DEVTYPE_LTO_NATIVE || devType == DEVTYPE_LTO || devType == DEVTYPE_LTO_OTHER;
}
int DevType(const pvrMountDesc* mp) { return mp->devClass != nullptr ? mp->devClass->devType : -1; }
// Object sets and the bitfile use without block headers store bare data. For them the header size
// becomes 0, and every offset computed with HdrSize starts at the first byte of the block.
bool HasHeaders(const pvrMountDesc* mp) { return mp->mpUse != MPUSE_OBJECTSET && mp->mpUse != MPUSE_BITFILE_NBH; }
// The size may change while a volume is read, because ValidateBlockHdr can switch hdrFormat.
// Callers ask again after validating a header instead of keeping the earlier value.
uint32_t HdrSize(pvrMountDesc* mp) {
  return HasHeaders(mp) ? static_cast<uint32_t>(BlockHdrSize(mp, DevType(mp))) : 0u;
}
const char* Display(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}
const char* LibraryName(const MmsDriveDesc* d) {
  return d != nullptr && d->library != nullptr ? d->library->name : "";
}
const char* TypeName(const pvrMountDesc* mp) { return PvrDevTypeString(DevType(mp)); }
void MarkDismount(pvrMountDesc* mp) { mp->dismount = 1; }
// Invalidates the buffer by its block number and leaves bufOffset alone. PvrGtsPos depends on
// that: it stores the wanted offset next to an unknown bufBlock, and the next read, write or skip
// picks it up from there.
void Forget(GtsVolDesc* v) { v->bufBlock = kUnknownBlock; }
bool Known(int32_t block) { return block != kUnknownBlock; }
uint32_t ExpectedPosLength(const GtsVolDesc* v) { return v->hdrFormat == 1 ? 12u : 48u; }

// Sizes the buffer for whole transfers. With lbs 1000 and dbs 512 the block is rounded up to 1024;
// with lbs 8192 and dbs 1024 four blocks share 32768 bytes; with lbs 65536 and dbs 1024 the
// quotient is 0, so one block is used. lbs must not be 0, which open and reopen check beforehand.
uint32_t BufferSize(uint32_t lbs, uint32_t dbs) {
  if (dbs == 0) return lbs;
  if (lbs % dbs != 0) return (lbs / dbs + 1) * dbs;
  return lbs * (32768 / lbs > 0 ? 32768 / lbs : 1);
}

}  // namespace

// Answers null both for a missing mount and for a mount without a volume, so one test of the
// result covers the two cases in the callers.
GtsVolDesc* PvrGtsVol(pvrMountDesc* mp) { return mp != nullptr ? static_cast<GtsVolDesc*>(mp->volume) : nullptr; }

// Releases the buffer before the descriptor that points to it and clears mp->volume, so a second
// call finds nothing to free.
void PvrGtsFreeVolume(pvrMountDesc* mp) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr) return;
  if (v->ioBuffer != nullptr) PK_FREE(v->ioBuffer);
  PK_FREE(v);
  mp->volume = nullptr;
}

// Swaps the two-byte version and the four-byte block and offset in place; bytes 2 and 3 stay as
// they are. Building and decoding share this function, since swapping twice restores the fields.
void PvrGtsFlipPos(char* position) {
  PvrFlipTwo(position);
  PvrFlipFour(position + 4);
  PvrFlipFour(position + 8);
}

// Makes the position string that DecodePos takes apart again. Except for LTO types, the whole
// PVR_POSITION_SIZE is cleared, so the caller's buffer must be that large although the length
// reported is just 12 or 48.
void PvrGtsBuildPos(const GtsVolDesc* v, int devType, uint32_t block, uint32_t offset, char* position, int* length) {
  if (IsLto(devType)) {
    NtpBuildTapePos(position, length, block, offset, v->hdrFormat);
    return;
  }
  std::memset(position, 0, PVR_POSITION_SIZE);
  // The 12-byte form holds the version at 0, the block at 4 and the offset at 8. The values are
  // copied in native order and swapped afterwards where SameByteOrder answers 0.
  if (v->hdrFormat == 1) {
    uint16_t version = 1;
    std::memcpy(position, &version, 2);
    std::memcpy(position + 4, &block, 4);
    std::memcpy(position + 8, &offset, 4);
    if (pvr::SameByteOrder() == 0) PvrGtsFlipPos(position);
    *length = 12;
    return;
  }
  // The 48-byte form keeps the block at 8 and the offset at 12; the bytes that are not set here
  // remain zero from the clearing above.
  SetFour(position, 5);
  SetFour(position + 8, block);
  SetFour(position + 12, offset);
  *length = 48;
}

namespace {

// Block and offset of a position string of the volume's form: false when
// its length is not the expected one.
bool DecodePos(const GtsVolDesc* v, int devType, const char* position, int length, uint32_t* block,
               uint32_t* offset) {
  // The length is tested against the volume's present hdrFormat, so a position saved in the
  // 12-byte form is refused while the volume is in the 48-byte form, and the reverse.
  if (length != static_cast<int>(ExpectedPosLength(v))) return false;
  // LTO volumes carry the native engine's positions on either driver.
  if (IsLto(devType)) return NtpDecodeTapePos(position, length, v->hdrFormat, block, offset);
  if (v->hdrFormat == 1) {
    TRACE(TR_PVRGTS, "GTS tape pos.\n");
    char copy[12];
    // The fields are swapped in a copy because the caller's string is const and may be used again.
    std::memcpy(copy, position, 12);
    if (pvr::SameByteOrder() == 0) PvrGtsFlipPos(copy);
    std::memcpy(block, copy + 4, 4);
    std::memcpy(offset, copy + 8, 4);
  } else {
    TRACE(TR_PVRGTS, "Common tape pos.\n");
    *block = GetFour(position + 8);
    *offset = GetFour(position + 12);
  }
  return true;
}

// Writes the header label group at the beginning of the tape.
int WriteBOT(pvrMountDesc* mp, GtsVolDesc* v) {
  // The position counts as unknown until the label group is on tape, so a failing label write
  // leaves no stale block number behind.
  v->nextBlock = kUnknownBlock;
  PvrTapeBuildVolumeLabels(mp->volName, v->vol1Label, v->uhl1Label);
  PvrTapeSetLabels(v->vol1Label, v->hdr1Label, v->hdr2Label, v->dsn, v->fmt, v->logBlockSize);
  int rc = pvr::WriteLabelBlocks(mp->drive, mp->volName, v->vol1Label, v->hdr1Label, v->hdr2Label, v->uhl1Label,
                                 v->fmt, v->dbs, mp);
  if (rc != 0) return rc;
  // A volume name of seven or more characters takes one more label block. MoveToBlock adds this
  // count to the block number for drives that locate by physical block, so it must agree with what
  // was written.
  v->labelBlocks = std::strlen(mp->volName) >= 7 ? 5 : 4;
  v->nextBlock = BlockHomePosition(mp);
  if (mp->drive->pathDevType != DEVTYPE_GENERICTAPE) {
    // Remembers the drive's own block id behind the labels. PvrGtsSetPos later adds it to the
    // engine's block number to check where the drive stands. A failing read is traced and leaves
    // -1, but the labels still count as written.
    uint32_t id = 0;
    int idRc = PvrTapeReadBlkId(mp->drive, &id);
    v->firstBlockId = idRc == 0 ? static_cast<int32_t>(id) : -1;
    if (idRc != 0) TRACE(TR_PVRNTP, "PvrTapeReadBlkId failed, rc=%d\n", idRc);
  }
  return 0;
}

// Tells whether the drive can go to an absolute block in one command. MoveToBlock then needs no
// known starting point; the other drives space records relative to nextBlock.
bool FastLocate(const MmsDriveDesc* d) {
  // The operating system's tape interface has no locate: its drives space.
  if (d->model == pvr::kGenericTapeModel) return false;
  if (d->pathDevType == DEVTYPE_LTO_OTHER || d->pathDevType == DEVTYPE_DLT) return true;
  const PlatformOptions* p = psPlatformOptions();
  return d->pathDevType == DEVTYPE_GENERICTAPE && p != nullptr && p->klTapeDriverGeneric != 0;
}

// Brings the tape before the given block and makes it nextBlock. A failed motion goes to the error
// handler, and the answer 0 starts another round, up to 17 tries in all. If the tape is already at
// the block, no command is sent.
int MoveToBlock(pvrMountDesc* mp, GtsVolDesc* v, int32_t block) {
  MmsDriveDesc* d = mp->drive;
  const bool fast = FastLocate(d);
  if (fast) TRACE(TR_PVRGTS, "MoveToBlock: Fast Locate home pos = %d.\n", static_cast<int>(v->labelBlocks));
  for (int round = 0;; ++round) {
    int rc = 0;
    // Without locate, a lost position is regained by rewinding and spacing over one file mark,
    // which passes the label group and leaves the tape at the home block. Spacing from there is
    // relative again.
    if (!Known(v->nextBlock) && !fast) {
      TRACE(TR_PVRGTS, "Recovering from lost position on drive %s.\n", Display(d));
      rc = PvrTapeREW(d);
      if (rc == 0) rc = PvrTapeFSF(d, 1);
      if (rc == 0) v->nextBlock = BlockHomePosition(mp);
    }
    if (rc == 0) {
      TRACE(TR_PVRGTS, "Positioning from block %d to block %d.\n", static_cast<int>(v->nextBlock),
            static_cast<int>(block));
      if (fast && (!Known(v->nextBlock) || block != v->nextBlock)) {
        // DEVTYPE_LTO_OTHER takes the block number as it is. The others count the label blocks
        // too: block 10 on a volume with 4 label blocks is located as 14.
        const uint32_t target = d->pathDevType == DEVTYPE_LTO_OTHER ? static_cast<uint32_t>(block)
                                                                     : static_cast<uint32_t>(block + v->labelBlocks);
        rc = PvrTapeLocate(d, target);
      } else if (block > v->nextBlock) {
        rc = PvrTapeFSR(d, static_cast<uint32_t>(block - v->nextBlock));
      } else if (block < v->nextBlock) {
        rc = PvrTapeRSR(d, static_cast<uint32_t>(v->nextBlock - block));
      }
    }
    if (rc == 0) {
      v->nextBlock = block;
      return 0;
    }
    // Must precede the handler. With the position unknown, a reset recovery verifies the label and
    // does no positioning of its own; the next round of this loop then does the whole movement
    // afresh.
    v->nextBlock = kUnknownBlock;
    int handled = pvr::GtsErrorHandler(mp, d, rc);
    if (handled != 0) return handled;
    if (round >= kRepeats) return 30;
  }
}

// Writes the buffered block(s).
int DumpBuffer(pvrMountDesc* mp, GtsVolDesc* v) {
  // Pads the used part of the buffer to a length the drive accepts, builds the block headers and
  // writes it as one transfer. On success the buffer is empty and nextBlock and eotBlock lie
  // behind the data; once the write itself fails, nextBlock is unknown.
  MmsDriveDesc* d = mp->drive;
  const uint32_t lbs = v->logBlockSize;
  const uint32_t used = static_cast<uint32_t>(v->bufOffset);
  // Rounds up, so a started block counts: with lbs 8192 and 20000 bytes used there are 3 blocks.
  // If dbs is 1024 the transfer length becomes 24576 and 4576 zero bytes follow the data.
  uint32_t blocks = (used + lbs - 1) / lbs;
  uint32_t length = used;
  if (v->dbs != 0) length = lbs % v->dbs != 0 ? (lbs / v->dbs + 1) * v->dbs : lbs * blocks;
  // An odd length is made even, for instance 1001 becomes 1002, except when it is exactly the
  // logical block size.
  if ((length & 1u) != 0 && length != lbs) {
    TRACE(TR_PVRGTS, "Drive %s odd byte block %d, %d bytes, adding 1 byte.\n", Display(d),
          static_cast<int>(v->bufBlock), static_cast<int>(length));
    ++length;
  }
  // The padding above may exceed the buffer, so the length is tested before the clearing writes
  // behind the used part.
  if (length > v->bufSize) return 30;
  // Clears what earlier blocks left behind the used part; otherwise old data would go to tape as
  // padding.
  std::memset(v->ioBuffer + used, 0, length - used);
  TRACE(TR_PVRGTS, "Dumping buffered block(s) %u-%u to drive %s; %u+%u bytes.\n",
        static_cast<unsigned>(v->bufBlock), static_cast<unsigned>(v->bufBlock) + blocks - 1, Display(d), used,
        length - used);
  // A write at the home block starts the volume anew, so the header labels are written first. On
  // success WriteBOT sets nextBlock to the home block again, which the counting below relies on.
  if (v->nextBlock == BlockHomePosition(mp)) {
    int rc = WriteBOT(mp, v);
    if (rc != 0) {
      v->nextBlock = kUnknownBlock;
      return rc;
    }
  }
  if (HasHeaders(mp)) {
    const uint32_t hdr = HdrSize(mp);
    for (uint32_t i = 0; i < blocks; ++i) {
      // The header records the data bytes without padding. With 20000 bytes used and lbs 8192, the
      // first two blocks count 8192 and the last one 3616, each less the header. The last block is
      // also full when used is a multiple of lbs.
      uint32_t inBlock = i + 1 < blocks || used % lbs == 0 ? lbs : used % lbs;
      BuildBlockHdr(mp, DevType(mp), v->ioBuffer + i * lbs, static_cast<uint32_t>(v->bufBlock) + i,
                    inBlock > hdr ? inBlock - hdr : 0);
    }
  }
  int eovs = 0;
  for (int round = 0;; ++round) {
    uint32_t done = 0;
    int rc = PvrTapeWrite(d, v->ioBuffer, length, &done);
    if (rc == 0 && done != length) rc = 30;
    if (rc == 0) break;
    // Code 4 reports the end of the volume. The first one sets eovReached and the same transfer is
    // tried again, so the buffered data still gets onto this volume; a second one ends the write
    // with 30.
    if (rc == 4) {
      if (++eovs == 1) {
        TRACE(TR_PVRGTS, "During write EOV reached first time on drive %s.\n", Display(d));
        v->eovReached = 1;
        continue;
      }
      TRACE(TR_PVRGTS, "During write EOV reached twice on drive %s.\n", Display(d));
      rc = 30;
    } else if (rc != 30) {
      // nextBlock still names the block being written here, so a reset recovery can return to it
      // before the write is repeated. Code 30 bypasses the handler and goes straight to the
      // caller.
      rc = pvr::GtsErrorHandler(mp, d, rc);
      if (rc == 0 && round < kRepeats) continue;
      if (rc == 0) rc = 30;
    }
    v->nextBlock = kUnknownBlock;
    return rc;
  }
  TRACE(TR_PVRGTS, "Finished dumping buffered block(s) to drive %s; \n", Display(d));
  Forget(v);
  // Writing on tape ends the data at that place, so the end of data moves to the new nextBlock
  // even if more blocks lay behind it before.
  v->nextBlock += static_cast<int32_t>(blocks);
  v->eotBlock = v->nextBlock;
  v->trailerNeeded = 1;
  const PlatformOptions* p = psPlatformOptions();
  // The eotBlock option ends a volume early: once nextBlock reaches it, eovReached is set as if
  // the drive had reported the end, and PvrGtsWrite stops taking data.
  if (p != nullptr && p->eotBlock != 0 && v->nextBlock >= p->eotBlock) {
    TRACE(TR_PVRGTS, "Setting EOV flag because undocumented eotBlock option specified: eotBlock = %d.\n",
          static_cast<int>(p->eotBlock));
    v->eovReached = 1;
  }
  v->kbytes += length / 1024;
  return 0;
}

// Reads the next block(s) into the buffer.
int FetchBuffer(pvrMountDesc* mp, GtsVolDesc* v) {
  // Fills the buffer from the current tape position. There are two good outcomes with 0: bufBlock
  // is known and bufBytes holds the data, or bufBlock is unknown because the volume has nothing
  // more. bufOffset is left to the caller.
  MmsDriveDesc* d = mp->drive;
  TRACE(TR_PVRGTS, "Fetching block(s) %u-%u from drive %s.\n", static_cast<unsigned>(v->nextBlock),
        static_cast<unsigned>(v->nextBlock), Display(d));
  Forget(v);
  const bool bitfile = mp->mpUse == MPUSE_BITFILE || mp->mpUse == MPUSE_BITFILE_NBH;
  const int32_t savedSwitch = d->diagSwitches[pvr::kReportEndOfData];
  // End-of-data reporting is switched on for storage pool volumes during the read. The old value
  // is put back on the failing exit and after the loop, since the switch belongs to the drive and
  // outlives this call.
  if (bitfile) d->diagSwitches[pvr::kReportEndOfData] = 1;
  uint32_t count = 0;
  for (int round = 0;; ++round) {
    int rc = PvrTapeRead(d, v->ioBuffer, v->bufSize, &count);
    // Codes 2 and 3 leave the loop like success; the byte count tested below then decides whether
    // the end was reached.
    if (rc == 0 || rc == 2 || rc == 3) break;
    // A recovered drive (0) stands at the block again: it is read again.
    rc = pvr::GtsErrorHandler(mp, d, rc);
    if (rc == 0 && round >= kRepeats) rc = 30;
    // A read that failed for good is returned as 31 instead of 30, as PvrGtsPos does for
    // positioning errors. The other codes of the handler pass unchanged.
    if (rc == 30) {
      TRACE(TR_PVRGTS, "Changing rc to SKIP for fetch error on Vol %s.\n", mp->volName);
      rc = 31;
    }
    if (rc != 0) {
      if (bitfile) d->diagSwitches[pvr::kReportEndOfData] = savedSwitch;
      v->nextBlock = kUnknownBlock;
      return rc;
    }
  }
  if (bitfile) d->diagSwitches[pvr::kReportEndOfData] = savedSwitch;
  // With a fixed device block, a read shorter than the buffer must still be a number of whole
  // device blocks. With dbs 1024 a count of 3072 passes and 3000 is refused.
  if (count > v->bufSize || (v->dbs != 0 && count < v->bufSize && count % v->dbs != 0)) {
    OUT_DIAG("Invalid read count from drive %s; block=%u, bytes=%u, lbs=%u, dbs=%u.~", Display(d),
             static_cast<unsigned>(v->nextBlock), count, v->logBlockSize, v->dbs);
    return 30;
  }
  // With a fixed device block a short read means the end follows, so eovReached is set although
  // the bytes just read are still delivered. Without one a short block is normal and a count of 0
  // marks the end.
  if (count == 0 || (v->dbs != 0 && count < v->bufSize)) {
    v->eovReached = 1;
    TRACE(TR_PVRGTS, "EOV reached at block %u on drive %s.\n", static_cast<unsigned>(v->nextBlock), Display(d));
  }
  if (count == 0) {
    v->nextBlock = kUnknownBlock;
    v->bufBlock = kUnknownBlock;
    v->bufBlocks = 0;
    v->bufBytes = 0;
    return 0;
  }
  uint32_t blocks = 1;
  if (v->dbs == 0 || v->logBlockSize % v->dbs != 0) v->bufBytes = count;
  else blocks = count / v->dbs, v->bufBytes = count;
  // The first data block of a volume that is not a storage pool volume may be smaller than
  // assumed. Its length then becomes the logical block size and buffer size, so later offsets and
  // fetches use the size on tape.
  if (!bitfile && v->nextBlock == BlockHomePosition(mp) && count < v->logBlockSize) {
    v->logBlockSize = count;
    v->bufSize = count;
    TRACE(TR_PVRGTS, "Set logBlockSize and bufSize to %d.\n", static_cast<int>(count));
  }
  v->bufBlocks = blocks;
  v->bufBlock = v->nextBlock;
  // After the end the next block is unknown, so a later fetch or write cannot go on from here
  // without positioning again.
  v->nextBlock = v->eovReached != 0 ? kUnknownBlock : v->nextBlock + static_cast<int32_t>(blocks);
  v->kbytes += count / 1024;
  return 0;
}

// Writes a tape mark, the trailer labels and another tape mark behind the data, then spaces back
// over both marks. The tape stands at eotBlock again, so appending overwrites the trailer.
int WriteEOT(pvrMountDesc* mp, GtsVolDesc* v) {
  MmsDriveDesc* d = mp->drive;
  if (!Known(v->eotBlock)) {
    OUT_DIAG("Undefined EOT position for drive %s.~", Display(d));
    return 30;
  }
  char labels[3][kLabelSize];
  // The trailer repeats the header labels and carries the end-of-data block number, so the labels
  // in the descriptor must be those of this volume.
  PvrTapeBuildTrailer(v->hdr1Label, v->hdr2Label, v->uhl1Label, static_cast<uint32_t>(v->eotBlock), labels[0],
                      labels[1], labels[2]);
  // Cleared blocks, because with a fixed device block a write takes dbs bytes and the part behind
  // the label must be zero. kLabelBlock has to be at least 1024, the largest dbs that open and
  // reopen accept.
  uint8_t blocks[3][kLabelBlock] = {};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(blocks[i], labels[i], kLabelSize);
    ConvertToEbcdic(blocks[i], kLabelSize);
  }
  // The third label goes with names of seven or more characters, the same limit that adds a label
  // block at the beginning of the tape.
  const int count = std::strlen(mp->volName) > 6 ? 3 : 2;
  const uint32_t length = v->dbs != 0 ? v->dbs : kLabelSize;
  for (int round = 0;; ++round) {
    int rc = MoveToBlock(mp, v, v->eotBlock);
    if (rc != 0) return rc;
    rc = PvrTapeWEOF(d, 1);
    for (int i = 0; i < count && rc == 0; ++i) {
      uint32_t done = 0;
      rc = PvrTapeWrite(d, blocks[i], length, &done);
      if (rc == 0 && done != length) return 30;
    }
    if (rc == 0) rc = PvrTapeWEOF(d, 1);
    // Back over the closing mark and the mark before the labels: two marks, which ends directly
    // behind the last data block.
    if (rc == 0) rc = PvrTapeRSF(d, 2);
    if (rc == 0) {
      v->nextBlock = v->eotBlock;
      v->trailerNeeded = 0;
      return 0;
    }
    // A failure may have left some of the marks or labels on tape. Making the position unknown
    // forces MoveToBlock in the next round to go to eotBlock anew, and the group is written from
    // its start.
    v->nextBlock = kUnknownBlock;
    int handled = pvr::GtsErrorHandler(mp, d, rc);
    if (handled != 0) return handled;
    if (round >= kRepeats) return 30;
  }
}

// One recovery round after a drive reset: the label verified, the position
// restored. 0, or the code of the failing step.
int RecoverReset(pvrMountDesc* mp, GtsVolDesc* v, MmsDriveDesc* d, int32_t saved) {
  // After a reset the tape may stand anywhere, and the cartridge in the drive is checked by its
  // label before it is moved to a block. Codes of failing steps are returned unhandled; the
  // caller's loop deals with them.
  outMsgf(8336, TypeName(mp), mp->volName, Display(d));
  char name[kMaxNameLength + 1] = "";
  int flag = 0;
  int rc = PvrGtsReadLabel(d, nullptr, v->dbs, name, &flag);
  if (rc != 0) return rc;
  // Another volume in the drive is a final failure: with 30 the caller ends its rounds, and
  // nothing is read or written on the wrong tape.
  if (std::strcmp(name, mp->volName) != 0) {
    outMsgf(8339, TypeName(mp), mp->volName, Display(d), name);
    return 30;
  }
  v->nextBlock = kUnknownBlock;
  // Without a saved block there is nothing to restore. The label is verified, the position stays
  // unknown, and the caller's next round must position by itself.
  if (!Known(saved)) return 0;
  // The label was just read: the tape stands after the label group.
  if (d->pathDevType == DEVTYPE_LTO_OTHER && FastLocate(d)) {
    rc = PvrTapeLocate(d, static_cast<uint32_t>(saved));
  } else if (d->pathDevType == DEVTYPE_DLT && FastLocate(d)) {
    rc = PvrTapeLocate(d, static_cast<uint32_t>(saved + v->labelBlocks));
  } else {
    const int32_t home = BlockHomePosition(mp);
    // Spaces forward from the home block: saved 25 with home 0 passes 25 records. A saved block at
    // or before home needs no movement.
    rc = saved > home ? PvrTapeFSR(d, static_cast<uint32_t>(saved - home)) : 0;
  }
  if (rc == 0) v->nextBlock = saved;
  return rc;
}

}  // namespace

namespace pvr {

// Turns a drive code into the engine's decision. 0 means the drive is usable and the request may
// be repeated; another value ends it and, with a mount, normally marks the position lost and the
// volume for dismount. The mount's nextBlock must still be set if a reset is to restore the
// position.
int GtsErrorHandler(pvrMountDesc* mp, MmsDriveDesc* drive, int rc) {
  GtsVolDesc* v = PvrGtsVol(mp);
  // A mount without this engine's volume is treated as no mount, so below a non-null mp guarantees
  // a non-null v.
  if (mp != nullptr && v == nullptr) mp = nullptr;
  const int32_t saved = v != nullptr ? v->nextBlock : kUnknownBlock;
  int result = 30;
  bool keepPosition = false;
  switch (rc) {
    case 5: {
      if (mp == nullptr) {
        result = 30;
        break;
      }
      // Data that the drive had accepted but not confirmed by a flush may be gone after a reset.
      // The flag is taken before recovery starts and decides below whether a repeat is allowed.
      const bool unflushed = v->unflushed != 0;
      int code = 5;
      int rounds = 0;
      // The reset and every failure of a round is handled again, up to the
      // rounds allowed for resets.
      while (code == 5 && rounds < kResetRounds) {
        ++rounds;
        code = RecoverReset(mp, v, drive, saved);
        if (code != 0 && code != 5) {
          // The code passed on is not 5, so this inner call cannot enter the reset case again and
          // the recursion is one level deep.
          code = GtsErrorHandler(mp, drive, code);
          break;
        }
      }
      if (code == 5) {
        outMsgf(8838, Display(drive));
        result = 30;
      } else if (code == 0 && unflushed) {
        // The drive is recovered and positioned, but repeating the request could leave a gap where
        // the unflushed data was. The request fails with 30, while the position remains valid and
        // no dismount is marked.
        result = 30;
        keepPosition = true;
      } else {
        result = code;
      }
      break;
    }
    case 6:
      // Medium errors are reported through a switch, which PvrGtsForceEOD turns off around its own
      // tape movements.
      if (mp != nullptr && drive->diagSwitches[kReportMediumErrors] != 0)
        outMsgf(8359, TypeName(mp), mp->volName, Display(drive), LibraryName(drive));
      result = 30;
      break;
    case 8:
      if (mp != nullptr) outMsgf(8463, TypeName(mp), mp->volName);
      result = 30;
      break;
    case 12:
      outMsgf(8792, Display(drive));
      // The drive is taken out of use with the date noted, and 60 tells the caller that the drive,
      // not the volume, failed.
      drive->online = 0;
      LocalDate(&drive->offlineDate);
      result = 60;
      break;
    case 15:
    case 18:
      outMsgf(8914, Display(drive), LibraryName(drive));
      // A cleanFreq of -1 excludes the drive from being flagged for cleaning. Code 18 ends the
      // request with 60 in either case; code 15 lets a mounted volume go on with 0 and marks it
      // for dismount if the drive is to be cleaned.
      if (drive->cleanFreq != -1) drive->needsClean = 1;
      if (mp != nullptr && (rc == 18 || drive->cleanFreq != -1)) MarkDismount(mp);
      result = rc == 18 ? 60 : (mp != nullptr ? 0 : 30);
      break;
    case 17: result = mp != nullptr ? 0 : 30; break;
    case 20: result = 51; break;
    case 21: result = 77; break;
    default: result = 30; break;
  }
  // From here on the get-position, read, write and flush calls refuse the volume with 30, because
  // positionLost stays set until a successful positioning or a new open.
  if (result != 0 && mp != nullptr && !keepPosition) {
    v->positionLost = 1;
    MarkDismount(mp);
  }
  return result;
}

}  // namespace pvr

// ---------------------------------------------------------------------------
// Open and reopen
// ---------------------------------------------------------------------------

namespace {

// The drive's device information (not on the operating system's driver):
// 0, 4 after message 8939 when its largest block is smaller than the
// volume's, or the error handler's code.
int CheckDeviceInfo(pvrMountDesc* mp, GtsVolDesc* v) {
  // Returns through one exit after the allocation, so the probe record is freed whatever the
  // result.
  MmsDriveDesc* d = mp->drive;
  if (d->model == pvr::kGenericTapeModel) return 0;
  auto* probe = static_cast<PvrModelRecord*>(PK_ALLOC(sizeof(PvrModelRecord)));
  if (probe == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "PvrModelRecord", static_cast<int>(sizeof(PvrModelRecord)));
    return 20;
  }
  std::memset(probe, 0, sizeof *probe);
  int rc = 0;
  for (int round = 0;; ++round) {
    probe->handle = d->fd;
    rc = PvrTapeGetDevInfo(probe);
    if (rc == 0) break;
    rc = pvr::GtsErrorHandler(mp, d, rc);
    if (rc != 0) break;
    if (round >= kRepeats) {
      rc = 30;
      break;
    }
  }
  if (rc == 0) {
    int32_t maximum = -1;
    std::memcpy(&maximum, probe->deviceInfo + 4, 4);
    // A maximum of -1 is taken as no limit. If the drive reports 32768 and the volume uses blocks
    // of 65536, the answer is 4 and the volume cannot be used in this drive.
    if (maximum != -1 && static_cast<uint32_t>(maximum) < v->logBlockSize) {
      outMsgf(8939, Display(d));
      rc = 4;
    }
  }
  PK_FREE(probe);
  return rc;
}

}  // namespace

// Creates the descriptor, mounts the volume except for LTO types, checks the drive and publishes
// the name. A nameLen of 0 or less asks for a scratch volume; its name then comes back in volName,
// which needs 33 bytes. Failures after the allocation free the descriptor, and those after the
// mount also dismount.
int PvrGtsOpen(pvrMountDesc* mp, char* volName, int* nameLen, int mountMode, int use, int empty, const char* poolName,
               int32_t volId, uint32_t format, uint32_t logicalBlockSize, uint32_t deviceBlockSize) {
  // Cleared before the first check, so a caller that frees the volume after a refused open does
  // not reach an old descriptor.
  mp->volume = nullptr;
  if (*nameLen > kMaxNameLength) {
    TRACE(TR_PVRGTS, "Volume name length (%d) longer than expected (%d).\n", *nameLen, kMaxNameLength);
    return 21;
  }
  char name[MMS_VOLNAME_SIZE] = "";
  const bool named = *nameLen > 0;
  if (named) std::memcpy(name, volName, static_cast<size_t>(*nameLen));
  else pvr::DefaultVolName(use, mountMode, volId, name, sizeof name);
  if (deviceBlockSize > 1024) {
    TRACE(TR_PVRGTS, "Device Block Size (%d) larger than expected (%d).\n", static_cast<int>(deviceBlockSize), 1024);
    return 21;
  }
  // Zero must be stopped here, since BufferSize and the offset arithmetic divide by the logical
  // block size.
  if (logicalBlockSize == 0) return 21;
  const uint32_t bufSize = BufferSize(logicalBlockSize, deviceBlockSize);
  auto* v = static_cast<GtsVolDesc*>(PK_ALLOC(sizeof(GtsVolDesc)));
  if (v == nullptr) {
    outMsgf(132, "pvrgts.c", __LINE__, "GtsVolDesc", static_cast<int>(sizeof(GtsVolDesc)));
    return 20;
  }
  std::memset(v, 0, sizeof *v);
  v->ioBuffer = static_cast<uint8_t*>(PK_ALLOC(bufSize));
  if (v->ioBuffer == nullptr) {
    outMsgf(132, "pvrgts.c", __LINE__, "I/O Buffer", static_cast<int>(bufSize));
    PK_FREE(v);
    return 20;
  }
  std::memset(v->ioBuffer, 0, bufSize);
  v->fmt = format;
  v->eotBlock = kUnknownBlock;
  v->nextBlock = kUnknownBlock;
  v->bufBlock = kUnknownBlock;
  // A negative offset means that no position was set, which the read, skip and get-position
  // functions test for.
  v->bufOffset = -1;
  v->logBlockSize = logicalBlockSize;
  v->dbs = deviceBlockSize;
  v->bufSize = bufSize;
  v->firstBlockId = -1;
  // Starts with the 48-byte position form and its headers. A block header validated during reading
  // can settle on the other format.
  v->hdrFormat = 2;
  // Labels are fixed fields filled with blanks and have no terminator, so they must be handled
  // with kLabelSize and not as strings.
  std::memset(v->vol1Label, ' ', kLabelSize);
  std::memset(v->hdr1Label, ' ', kLabelSize);
  std::memset(v->hdr2Label, ' ', kLabelSize);
  std::memset(v->uhl1Label, ' ', kLabelSize);
  PvrTapeBuildDSN(v->dsn, mp->devClass != nullptr ? mp->devClass->prefix : "", use, volId);
  // Attached before the mount, because the error handler and the cleanup find the descriptor
  // through mp->volume.
  mp->volume = v;

  if (!IsLto(DevType(mp))) {
    // The second value tells the library whether the name was given (0) or a scratch volume is
    // wanted (1).
    MmsMountReq request{0, named ? 0 : 1, empty, use, static_cast<int32_t>(format), mountMode};
    int rc = pvrlib::MmsMountVolume(name, poolName, &request, mp);
    if (rc != 0) {
      PvrGtsFreeVolume(mp);
      return rc;
    }
  }
  if (mp->drive == nullptr) {
    PvrGtsFreeVolume(mp);
    return 21;
  }
  int rc = CheckDeviceInfo(mp, v);
  for (int round = 0; rc == 0; ++round) {
    int32_t type = 0;
    rc = PvrTapeGetMediaType(mp->drive, &type, nullptr);
    if (rc == 0) {
      v->mtype = type;
      break;
    }
    rc = pvr::GtsErrorHandler(mp, mp->drive, rc);
    if (rc == 0 && round >= kRepeats) rc = 30;
  }
  if (rc != 0) {
    // The local name is passed because mp->volName is filled in only after these checks have
    // succeeded.
    pvrlib::MmsDismountVolume(mp->drive, name, mp);
    PvrGtsFreeVolume(mp);
    return rc;
  }
  const size_t length = strnlen(name, kMaxNameLength);
  std::memcpy(mp->volName, name, length);
  mp->volName[length] = '\0';
  mp->volNameLen = static_cast<int32_t>(length);
  v->labelBlocks = length >= 7 ? 5 : 4;
  if (!named) {
    std::memcpy(volName, name, length + 1);
    *nameLen = static_cast<int>(length);
  }
  pvr::EotWarning(mp->drive) = 0;
  pvr::PlatformFlag2(mp->drive) = 0;
  v->unflushed = 0;
  v->positionLost = 0;
  v->nextBlock = kUnknownBlock;
  TRACE(TR_PVRGTS, "Opened tape volume %s; bufsz=%u, mtype=%u.\n", mp->volName, v->bufSize,
        static_cast<unsigned>(v->mtype));
  return 0;
}

// Changes the block sizes of a volume that stays mounted. Buffered data is dropped without being
// written, so it must be flushed before. Unless the mount serves a client, nextBlock, eotBlock and
// the trailer flag survive.
int PvrGtsReopen(pvrMountDesc* mp, uint32_t logicalBlockSize, uint32_t deviceBlockSize) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || logicalBlockSize == 0 || deviceBlockSize > 1024) return 21;
  const uint32_t bufSize = BufferSize(logicalBlockSize, deviceBlockSize);
  if (v->bufSize < bufSize) {
    // The new buffer is obtained before the old one is released, so a failed allocation leaves the
    // volume as it was. A buffer that is already large enough is kept.
    auto* buffer = static_cast<uint8_t*>(PK_ALLOC(bufSize));
    if (buffer == nullptr) {
      outMsgf(132, "pvrgts.c", __LINE__, "I/O Buffer", static_cast<int>(bufSize));
      return 20;
    }
    std::memset(buffer, 0, bufSize);
    PK_FREE(v->ioBuffer);
    v->ioBuffer = buffer;
  }
  v->lastOp = GTS_NONE;
  Forget(v);
  v->unflushed = 0;
  v->reserved = 0;
  v->bufSize = bufSize;
  v->logBlockSize = logicalBlockSize;
  v->dbs = deviceBlockSize;
  pvr::EotWarning(mp->drive) = 0;
  pvr::PlatformFlag2(mp->drive) = 0;
  // For a client, the end of data, the position and the need for a trailer are forgotten, so the
  // next use must position first.
  if (mp->forClient != 0) {
    v->eovReached = 0;
    v->trailerNeeded = 0;
    v->eotBlock = kUnknownBlock;
    v->nextBlock = kUnknownBlock;
  }
  return CheckDeviceInfo(mp, v);
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

int PvrGtsGetHomePos(pvrMountDesc* mp, char* position, int* length) {
  // Offset 0 would point at the block header, so the home position names the first data byte
  // behind it.
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr) return 30;
  PvrGtsBuildPos(v, DevType(mp), static_cast<uint32_t>(BlockHomePosition(mp)), HdrSize(mp), position, length);
  return 0;
}

// Answers where the next byte will be read or written, taken from the buffer if it is in use and
// otherwise from the tape. It moves nothing.
int PvrGtsGetPos(pvrMountDesc* mp, char* position, int* length) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr || v->positionLost != 0) return 30;
  const uint32_t lbs = v->logBlockSize;
  uint32_t block, offset;
  if (Known(v->bufBlock) && v->bufOffset >= 0) {
    // A buffer may hold several blocks: with bufBlock 10, lbs 8192 and bufOffset 20000 the
    // position is block 12, offset 3616.
    block = static_cast<uint32_t>(v->bufBlock) + static_cast<uint32_t>(v->bufOffset) / lbs;
    offset = static_cast<uint32_t>(v->bufOffset) % lbs;
    // On a block boundary the next byte lies behind the header of the following block. PvrGtsPos
    // refuses offsets inside a header, so such a position must not be handed out.
    if (offset == 0) offset = HdrSize(mp);
  } else {
    if (!Known(v->nextBlock)) {
      TRACE(TR_PVRGTS, "For tape volume %s: no buffered data; not at beginning of next block.\n", mp->volName);
      return 30;
    }
    block = static_cast<uint32_t>(v->nextBlock);
    offset = HdrSize(mp);
  }
  PvrGtsBuildPos(v, DevType(mp), block, offset, position, length);
  TRACE(TR_PVRGTS, "%s is positioned at %u.%u %s.\n", mp->volName, block, offset,
        v->hdrFormat == 1 ? "(GTS tape pos)" : "(Common tape pos)");
  return 0;
}

namespace {

// Whole blocks and the remainder of a byte count to skip.
void SkipUnits(pvrMountDesc* mp, GtsVolDesc* v, uint64_t bytes, uint64_t* blocks, uint64_t* remainder,
               uint32_t* unit) {
  *unit = v->dbs != 0 ? v->dbs : v->logBlockSize;
  // The bytes to skip are data bytes, so a block passes its size less the header. Without headers
  // and with blocks of 8192, skipping 20000 gives 2 blocks and a remainder of 3616. A result of 0
  // per block is caught before the division.
  const uint64_t per = HasHeaders(mp) ? *unit - HdrSize(mp) : *unit;
  *blocks = per != 0 ? bytes / per : 0;
  *remainder = per != 0 ? bytes % per : 0;
}

}  // namespace

// Moves to a saved position, optionally some data bytes further on. If the last read left the
// block in the buffer, setting the offset is enough; otherwise the tape is moved and the offset
// waits in bufOffset for the next read or write.
int PvrGtsPos(pvrMountDesc* mp, const char* position, int length, HiLo64* bytesToSkip) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr) return 30;
  const uint32_t hdr = HdrSize(mp);
  uint32_t block = 0, offset = 0;
  const bool decoded = DecodePos(v, DevType(mp), position, length, &block, &offset);
  const int previousOp = v->lastOp;
  // Set before the checks, so the earlier operation is kept aside: it decides whether the buffer
  // holds written or read data.
  v->lastOp = GTS_POS;
  if (decoded && bytesToSkip != nullptr && (bytesToSkip->lo != 0 || bytesToSkip->hi != 0)) {
    const uint64_t bytes = (static_cast<uint64_t>(bytesToSkip->hi) << 32) | bytesToSkip->lo;
    uint64_t blocks = 0, remainder = 0;
    uint32_t unit = 0;
    SkipUnits(mp, v, bytes, &blocks, &remainder, &unit);
    TRACE(TR_PVRGTS, "From %u.%u, calculating %lu block(s) and offset %lu to skip (physBlockSize = %lu).\n", block,
          offset, static_cast<unsigned long>(blocks), static_cast<unsigned long>(remainder),
          static_cast<unsigned long>(unit));
    uint64_t target = block + blocks;
    uint64_t newOffset = offset + remainder;
    // From 10.6000, skipping 20000 bytes without headers in blocks of 8192 first gives 12.9616,
    // which becomes 13.1424. With headers the excess is counted from behind the next block's
    // header.
    if (newOffset >= unit) {
      ++target;
      newOffset = newOffset - unit + (HasHeaders(mp) ? hdr : 0);
    }
    if (Known(v->eotBlock) && static_cast<uint64_t>(v->eotBlock) < target) {
      OUT_DIAG("Attempt to position past EOT on volume %s: block %lu, eot block = %lu~", mp->volName,
               static_cast<unsigned long>(target), static_cast<unsigned long>(v->eotBlock));
      return 30;
    }
    // The sum is tested in 64 bits before it is cut to 32; otherwise a large skip would wrap to a
    // low block number.
    if (target > 0xFFFFFFF0ull) {
      OUT_DIAG("Block %u not expected value: max = %d, EOT = %u.~", static_cast<unsigned>(target & 0xFFFFFFFFu), -16,
               static_cast<unsigned>(v->eotBlock));
      return 30;
    }
    block = static_cast<uint32_t>(target);
    offset = static_cast<uint32_t>(newOffset);
  }
  // Data still in the buffer after a write is discarded here, even if the position proves invalid
  // below. The caller must flush before positioning.
  if (previousOp == GTS_WRITE) {
    Forget(v);
    v->unflushed = 0;
  }
  if (!decoded) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, static_cast<int>(ExpectedPosLength(v)));
    return 30;
  }
  // The offset must lie inside the block and behind its header; with lbs 8192 the largest accepted
  // value is 8191.
  if (offset >= v->logBlockSize || (HasHeaders(mp) && offset < hdr)) {
    OUT_DIAG("Offset %u not expected value: min = %d, max = %u.~", offset, static_cast<int>(hdr), v->logBlockSize);
    return 30;
  }
  if (block > 0xFFFFFFF0u || (Known(v->eotBlock) && block > static_cast<uint32_t>(v->eotBlock))) {
    OUT_DIAG("Block %u not expected value: max = %d, EOT = %u.~", block, -16, static_cast<unsigned>(v->eotBlock));
    return 30;
  }
  int rc = 0;
  const bool buffered = Known(v->bufBlock) && v->bufBlocks > 0 && block >= static_cast<uint32_t>(v->bufBlock) &&
                        block < static_cast<uint32_t>(v->bufBlock) + v->bufBlocks;
  // The buffer is reused only after a read. With bufBlock 10 and 4 blocks in it, block 12 is found
  // at 2 times the logical block size.
  if (previousOp == GTS_READ && buffered) {
    const uint32_t in = block - static_cast<uint32_t>(v->bufBlock);
    if (HasHeaders(mp)) {
      const uint8_t* header = v->ioBuffer + in * v->logBlockSize;
      // The header tells how much data the block really holds. An offset behind it would deliver
      // padding, so it is refused.
      if (offset >= hdr + DataBytesInBlockHdr(mp, DevType(mp), header)) {
        OUT_DIAG("Illegal block offset for tape volume %s: pos=%u.%u, size=%u.~", mp->volName, block, offset,
                 v->bufBytes);
        return 30;
      }
    }
    v->bufOffset = static_cast<int32_t>(offset + v->logBlockSize * in);
  } else {
    Forget(v);
    // Kept although the buffer is now empty: the first read checks and applies it once the block
    // has been fetched.
    v->bufOffset = static_cast<int32_t>(offset);
    rc = MoveToBlock(mp, v, static_cast<int32_t>(block));
    if (rc == 30) {
      TRACE(TR_PVRGTS, "Changing rc to SKIP for positioning error on tape volume %s.\n", mp->volName);
      return 31;
    }
    v->positionLost = 0;
    // Before the known end of data, or with the end unknown, reading may go on, so the end flag is
    // dropped. At the end itself it stays as it was.
    if (!Known(v->eotBlock) || static_cast<uint32_t>(v->eotBlock) > block) v->eovReached = 0;
  }
  // The skip is now part of the position, so the request is cleared and the caller does not apply
  // it twice.
  if (bytesToSkip != nullptr) *bytesToSkip = HiLo64{0, 0};
  return rc;
}

// Advances by data bytes from the current place, within the buffer if the target is still there
// and otherwise by moving the tape. It must follow a positioning, a read or another skip.
int PvrGtsSkipForward(pvrMountDesc* mp, uint64_t bytes) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr) return 30;
  const int previousOp = v->lastOp;
  v->lastOp = GTS_POS;
  if (!Known(v->nextBlock)) return 30;
  if (previousOp != GTS_POS && previousOp != GTS_READ) {
    OUT_DIAG("Last operation not a POS/READ/SKIP FORWARD operation for volume %s.~", mp->volName);
    return 30;
  }
  uint64_t blocks = 0, remainder = 0;
  uint32_t unit = 0;
  SkipUnits(mp, v, bytes, &blocks, &remainder, &unit);
  TRACE(TR_PVRGTS, "Skipping forward %lu blocks and offset %lu (physBlockSize = %lu)\n",
        static_cast<unsigned long>(blocks), static_cast<unsigned long>(remainder), static_cast<unsigned long>(unit));
  const bool buffered = Known(v->bufBlock) && v->bufOffset >= 0;
  const uint64_t from = buffered ? static_cast<uint64_t>(v->bufBlock) : static_cast<uint64_t>(v->nextBlock);
  // After a positioning the buffer is empty but bufOffset holds the wanted offset, so the skip
  // starts there. From 10.3000 without headers and with blocks of 8192, 20000 bytes lead to
  // 12.6616.
  const uint64_t startOffset = v->bufOffset >= 0 ? static_cast<uint64_t>(v->bufOffset) : HdrSize(mp);
  uint64_t target = from + startOffset / v->logBlockSize + blocks;
  uint64_t offset = startOffset % v->logBlockSize + remainder;
  if (offset >= unit) {
    ++target;
    offset = offset - unit + HdrSize(mp);
  }
  if (Known(v->eotBlock) && target > static_cast<uint64_t>(v->eotBlock)) {
    OUT_DIAG("Attempt to position past EOT on volume %s: block %lu, eot block = %lu~", mp->volName,
             static_cast<unsigned long>(target), static_cast<unsigned long>(v->eotBlock));
    return 30;
  }
  // Enough bytes remain in the buffer, so moving the offset is all that is needed and the tape
  // stays where it is.
  if (buffered && bytes < static_cast<uint64_t>(v->bufBytes) - static_cast<uint64_t>(v->bufOffset)) {
    v->bufOffset += static_cast<int32_t>(bytes);
    return 0;
  }
  Forget(v);
  v->bufOffset = static_cast<int32_t>(offset);
  int rc = MoveToBlock(mp, v, static_cast<int32_t>(target));
  if (rc == 0) v->positionLost = 0;
  return rc;
}

// ---------------------------------------------------------------------------
// Reading and writing
// ---------------------------------------------------------------------------

int PvrGtsRead(pvrMountDesc* mp, void* buffer, int wanted, int* bytesRead) {
  // Copies block by block until the request is filled or the volume ends. Reaching the end gives 0
  // with fewer bytes than wanted, so callers must look at bytesRead. It is also set on errors, to
  // what was copied before.
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || bytesRead == nullptr || v->positionLost != 0) return 30;
  *bytesRead = 0;
  if (!Known(v->nextBlock) && !Known(v->bufBlock)) return pvr::NextBlockUnknown(mp->volName);
  if (v->lastOp != GTS_POS && v->lastOp != GTS_READ) return pvr::NotAfterOps(mp->volName, "POS/READ");
  // After a positioning bufOffset is the requested offset in a block not yet read. The first fetch
  // applies it; later fetches start at the beginning of their block.
  bool first = v->lastOp == GTS_POS && !Known(v->bufBlock);
  v->lastOp = GTS_READ;
  const uint32_t hdr = HdrSize(mp);
  auto* out = static_cast<uint8_t*>(buffer);
  int got = 0;
  while (got < wanted) {
    // Fetches when the buffer is empty or used up. Once the end was seen nothing more is fetched,
    // but data still in the buffer has been delivered before this point.
    if (!Known(v->bufBlock) || v->bufOffset < 0 || static_cast<uint32_t>(v->bufOffset) >= v->bufBytes) {
      if (v->eovReached != 0) break;
      const int32_t positioned = first ? v->bufOffset : 0;
      int rc = FetchBuffer(mp, v);
      if (rc != 0) {
        *bytesRead = got;
        return rc;
      }
      if (!Known(v->bufBlock)) break;  // nothing more on the volume
      if (first) {
        first = false;
        if (HasHeaders(mp)) {
          v->bufOffset = positioned;
          const int32_t formatBefore = v->hdrFormat;
          if (ValidateBlockHdr(mp, v->ioBuffer, static_cast<uint32_t>(v->bufBlock), v->bufBytes, v->logBlockSize,
                               v->dbs) == 0) {
            v->nextBlock = kUnknownBlock;
            *bytesRead = got;
            return 30;
          }
          // Asked again because validating the first header may have changed hdrFormat and with it
          // the header size.
          const uint32_t h = HdrSize(mp);
          const uint32_t data = DataBytesInBlockHdr(mp, DevType(mp), v->ioBuffer);
          // A format settled by this block puts the offset after its header.
          uint32_t at = positioned >= 0 ? static_cast<uint32_t>(positioned) : h;
          if (formatBefore != v->hdrFormat) at = static_cast<uint32_t>(v->bufOffset);
          if (at < h) at = h;
          // The start must lie within the block's data. An empty block is accepted when the offset
          // is directly behind its header; the read then goes on with the next block.
          if (at >= h + data && !(at == h && data == 0)) {
            OUT_DIAG("Illegal block offset for tape volume %s: pos=%u.%u, block size=%u.~", mp->volName,
                     static_cast<unsigned>(v->bufBlock), at, v->bufBytes);
            v->nextBlock = kUnknownBlock;
            *bytesRead = got;
            return 30;
          }
          v->bufOffset = static_cast<int32_t>(at);
          v->bufBytes = h + data;
        } else {
          v->bufOffset = positioned >= 0 ? positioned : 0;
        }
      } else {
        v->bufOffset = 0;
      }
    }
    const uint32_t lbs = v->logBlockSize;
    const uint32_t at = static_cast<uint32_t>(v->bufOffset);
    uint32_t blockStart = at - at % lbs;
    uint32_t blockEnd = v->bufBytes;
    if (HasHeaders(mp)) {
      const uint8_t* header = v->ioBuffer + blockStart;
      // On a block boundary with headers the header is checked first, then the offset steps over
      // it and the loop starts again to copy data.
      if (at % lbs == 0) {
        const uint32_t available = v->bufBytes - at;
        if (ValidateBlockHdr(mp, header, static_cast<uint32_t>(v->bufBlock) + at / lbs, available, lbs, v->dbs) ==
            0) {
          v->nextBlock = kUnknownBlock;
          *bytesRead = got;
          return 30;
        }
        const uint32_t h = HdrSize(mp);
        v->bufOffset = static_cast<int32_t>(at + h);
        v->bufBytes = at + h + DataBytesInBlockHdr(mp, DevType(mp), header);
        continue;
      }
      const uint32_t h = HdrSize(mp);
      const uint32_t data = DataBytesInBlockHdr(mp, DevType(mp), header);
      // The data bytes never reach beyond the bytes read.
      blockEnd = blockStart + h + data;
      if (blockEnd > v->bufBytes) blockEnd = v->bufBytes;
      (void)hdr;
    } else if (blockStart + lbs < blockEnd) {
      // Without headers a copy also stops at the end of a logical block. From offset 3000 in a
      // block of 8192, a request for 10000 bytes copies 5192 and then 4808 from the next block.
      blockEnd = blockStart + lbs;
    }
    const uint32_t left = blockEnd > at ? blockEnd - at : 0;
    const uint32_t copy = left < static_cast<uint32_t>(wanted - got) ? left : static_cast<uint32_t>(wanted - got);
    if (copy == 0) {
      // The block is used up while the buffer holds more: go to the start of the next block, where
      // the header, if there is one, is checked.
      if (blockEnd == at && blockEnd < v->bufBytes) {
        v->bufOffset = static_cast<int32_t>(blockStart + lbs);
        continue;
      }
      if (blockEnd == at) {
        // Moving the offset to the end of the valid bytes makes the next round fetch the following
        // block.
        v->bufOffset = static_cast<int32_t>(v->bufBytes);
        continue;
      }
      OUT_DIAG("Internal buffer management error.~");
      v->nextBlock = kUnknownBlock;
      *bytesRead = got;
      return 30;
    }
    TRACE(TR_PVRGTS, "Copying %d bytes from buffer for tape volume %s.\n", static_cast<int>(copy), mp->volName);
    std::memcpy(out + got, v->ioBuffer + at, copy);
    got += static_cast<int>(copy);
    v->bufOffset = static_cast<int32_t>(at + copy);
  }
  *bytesRead = got;
  TRACE(TR_PVRGTS, "Read %d bytes from tape volume %s.\n", got, mp->volName);
  return 0;
}

// Collects data in the buffer and writes it when a further byte no longer fits, so the last blocks
// stay in memory until PvrGtsFlush. It must follow a positioning or another write. At the end of
// the volume fewer bytes than offered may be taken, and the rest is left to the caller.
int PvrGtsWrite(pvrMountDesc* mp, const void* data, int bytes, int* taken) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || taken == nullptr || v->positionLost != 0) return 30;
  *taken = 0;
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  if (v->lastOp != GTS_POS && v->lastOp != GTS_WRITE) return pvr::NotAfterOps(mp->volName, "POS/WRITE");
  const uint32_t hdr = HdrSize(mp);
  if (v->lastOp == GTS_POS) {
    // A write begins a new block, so the positioned offset is checked against the header size
    // before the buffer is started over.
    if (int rc = pvr::CheckPastHeader(mp->volName, HasHeaders(mp), v->bufOffset, hdr); rc != 0) return rc;
    Forget(v);
  }
  v->lastOp = GTS_WRITE;
  const uint32_t lbs = v->logBlockSize;
  const auto* in = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < bytes && v->eovReached == 0) {
    if (!Known(v->bufBlock)) {
      v->bufBlock = v->nextBlock;
      // Leaves room for the header, which DumpBuffer fills in when the amount of data is known.
      v->bufOffset = static_cast<int32_t>(hdr);
    } else if (static_cast<uint32_t>(v->bufOffset) % lbs == 0) {
      // With a buffer of 32768 and blocks of 8192, offset 32768 is full and dumped, while 16384
      // starts the third block and skips its header space. A full buffer waits for the next byte,
      // so a write ending on the boundary does not dump.
      if (static_cast<uint32_t>(v->bufOffset) / lbs >= v->bufSize / lbs) {
        int rc = DumpBuffer(mp, v);
        if (rc != 0) {
          *taken = done;
          return rc;
        }
        // The drive has taken the data but may still hold it in its own memory. Until a flush
        // succeeds, a reset is therefore reported as a failed write.
        v->unflushed = 1;
        continue;
      }
      v->bufOffset += static_cast<int32_t>(hdr);
    }
    const uint32_t at = static_cast<uint32_t>(v->bufOffset);
    const uint32_t room = lbs - at % lbs;
    const uint32_t copy = room < static_cast<uint32_t>(bytes - done) ? room : static_cast<uint32_t>(bytes - done);
    TRACE(TR_PVRGTS, "Copying %d bytes into buffer for tape volume %s.\n", static_cast<int>(copy), mp->volName);
    std::memcpy(v->ioBuffer + at, in + done, copy);
    v->bufOffset = static_cast<int32_t>(at + copy);
    done += static_cast<int>(copy);
  }
  *taken = done;
  TRACE(TR_PVRGTS, "%d bytes written to tape volume %s.\n", done, mp->volName);
  // The accepted bytes are flushed onto this volume before returning, and the volume is marked for
  // dismount. taken was set before, so it counts those bytes whatever the flush returns.
  if (v->eovReached != 0) {
    outMsgf(8341, TypeName(mp), mp->volName);
    MarkDismount(mp);
    return PvrGtsFlush(mp);
  }
  return 0;
}

// Writes a partly filled buffer and then has the drive empty its own. Since a dumped block is
// closed with its header, data written later starts in a new block.
int PvrGtsFlush(pvrMountDesc* mp) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || v->positionLost != 0) return 30;
  if (v->lastOp == GTS_WRITE && Known(v->bufBlock) && v->bufOffset > 0) {
    int rc = DumpBuffer(mp, v);
    if (rc != 0) return rc;
  }
  const char* className = mp->devClass != nullptr && mp->devClass->name != nullptr ? mp->devClass->name : "";
  const size_t n = std::strlen(className);
  // A device class whose name ends in NOFLUSH skips the drive's flush, though the engine's buffer
  // has been written. Clearing unflushed means a later reset is no longer treated as a loss of
  // data.
  if (n >= 7 && std::strcmp(className + n - 7, "NOFLUSH") == 0) {
    TRACE(TR_PVRGTS, "NOFLUSH enabled for devclass.\n");
    v->unflushed = 0;
    return 0;
  }
  int eovs = 0;
  for (int round = 0;; ++round) {
    int rc = PvrTapeFlush(mp->drive);
    if (rc == 0) {
      v->unflushed = 0;
      return 0;
    }
    if (rc == 4) {
      // As with a write, the first end-of-volume code sets the flag and the flush is repeated; a
      // second one is a failure.
      if (++eovs == 1) {
        TRACE(TR_PVRGTS, "During flush EOV reached first time on drive %s.\n", Display(mp->drive));
        v->eovReached = 1;
        continue;
      }
      TRACE(TR_PVRGTS, "During flush EOV reached twice on drive %s.\n", Display(mp->drive));
      return 30;
    }
    rc = pvr::GtsErrorHandler(mp, mp->drive, rc);
    if (rc != 0) return rc;
    if (round >= kRepeats) return 30;
  }
}

// Passes the kilobytes counted since the last call to the library. The counter is cleared even if
// that fails, so the same amount is not logged twice.
int PvrGtsPrepareClose(pvrMountDesc* mp) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr) return 30;
  TRACE(TR_PVRGTS, "Preparing to close volume %s; logging %d kbytes.\n", mp->volName, static_cast<int>(v->kbytes));
  int rc = pvrlib::MmsLogBytesProcessed(mp->drive, static_cast<int>(v->kbytes));
  v->kbytes = 0;
  return rc;
}

// Spaces one record back and one forward, which leaves the tape where it was. An unknown position
// and the home block are answered with 0 without any movement.
int PvrGtsForceEOD(pvrMountDesc* mp) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr) return 30;
  TRACE(TR_PVRGTS, "Forcing EOD on volume %s mounted in drive %s.\n", mp->volName, Display(mp->drive));
  if (v->positionLost != 0) return 30;
  if (!Known(v->nextBlock) || v->nextBlock == BlockHomePosition(mp)) return 0;
  MmsDriveDesc* d = mp->drive;
  for (int round = 0;; ++round) {
    const int32_t saved = d->diagSwitches[pvr::kReportMediumErrors];
    d->diagSwitches[pvr::kReportMediumErrors] = 0;
    int rc = PvrTapeRSR(d, 1);
    if (rc == 0) rc = PvrTapeFSR(d, 1);
    // Restored before the error handler runs, because the handler tests the same switch to decide
    // on its message.
    d->diagSwitches[pvr::kReportMediumErrors] = saved;
    if (rc == 0) return 0;
    rc = pvr::GtsErrorHandler(mp, d, rc);
    if (rc != 0) return rc;
    if (round >= kRepeats) return 30;
  }
}

// Finds the end of data, leaves the tape there ready for writing and reports the bytes passed
// over. It must directly follow a positioning. The end is the home block, the known eotBlock, or
// the place found by reading forward, tried in this order.
int PvrGtsSeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr || length == nullptr || wasted == nullptr) return 30;
  TRACE(TR_PVRGTS, "Seeking append position for tape volume %s from %u.%u.\n", mp->volName,
        static_cast<unsigned>(v->nextBlock), static_cast<unsigned>(v->bufOffset));
  if (v->positionLost != 0) return 30;
  if (v->lastOp != GTS_POS) return pvr::NotAfterOps(mp->volName, "POS");
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  const uint32_t hdr = HdrSize(mp);
  if (int rc = pvr::CheckPastHeader(mp->volName, HasHeaders(mp), v->bufOffset, hdr); rc != 0) return rc;
  *wasted = HiLo64{0, 0};
  v->unflushed = 0;
  const int32_t start = v->nextBlock;
  MmsDriveDesc* d = mp->drive;
  if (v->nextBlock == BlockHomePosition(mp)) {
    v->eotBlock = v->nextBlock;
  } else if (Known(v->eotBlock)) {
    int rc = MoveToBlock(mp, v, v->eotBlock);
    if (rc != 0) return rc;
  } else {
    const uint32_t readLength = v->dbs != 0 && v->logBlockSize % v->dbs != 0
                                    ? (v->logBlockSize / v->dbs + 1) * v->dbs
                                    : v->logBlockSize;
    for (int round = 0;; ++round) {
      uint32_t count = 0;
      int rc = PvrTapeRead(d, v->ioBuffer, readLength <= v->bufSize ? readLength : v->bufSize, &count);
      if (rc == 2) {
        // Reading the tape mark has moved the tape behind it. Going back over it puts new data
        // directly after the last block.
        rc = PvrTapeRSF(d, 1);
        if (rc != 0) {
          rc = pvr::GtsErrorHandler(mp, d, rc);
          if (rc != 0) return rc;
        }
        break;
      }
      if (rc == 3) break;
      if (rc != 0) {
        rc = pvr::GtsErrorHandler(mp, d, rc);
        if (rc != 0) return rc;
        if (round >= kRepeats) return 30;
        continue;
      }
      if (count > readLength || (v->dbs != 0 && count < readLength && count % v->dbs != 0)) {
        OUT_DIAG("Invalid read count from drive %s; block=%u, bytes=%u, lbs=%u, dbs=%u.~", Display(d),
                 static_cast<unsigned>(v->nextBlock), count, v->logBlockSize, v->dbs);
        return 30;
      }
      if (count == 0 || (v->dbs != 0 && count < readLength)) break;
      uint32_t blocks = 1;
      if (v->dbs != 0 && v->logBlockSize % v->dbs == 0) blocks = count / v->dbs;
      // The blocks are checked while passing, so a block that does not belong here stops the
      // search instead of being counted as data.
      if (HasHeaders(mp) &&
          ValidateBlockHdr(mp, v->ioBuffer, static_cast<uint32_t>(v->nextBlock), count, v->logBlockSize, v->dbs) ==
              0)
        return 30;
      v->nextBlock += static_cast<int32_t>(blocks);
    }
    TRACE(TR_PVRGTS, "Reached the end-of-volume.\n");
    v->eotBlock = v->nextBlock;
  }
  Forget(v);
  // The search may have settled the header format, so the size is taken again and not from the
  // start of the function.
  const uint32_t appendHdr = HdrSize(mp);
  v->bufOffset = static_cast<int32_t>(appendHdr);
  PvrGtsBuildPos(v, DevType(mp), static_cast<uint32_t>(v->eotBlock), appendHdr, position, length);
  // Going from block 10 to an end at 15 with blocks of 8192 wastes 5 blocks, or 40960 bytes, which
  // are returned split into two 32-bit halves.
  const uint64_t blocks = v->eotBlock > start ? static_cast<uint64_t>(v->eotBlock - start) : 0;
  const uint64_t bytes = blocks * v->logBlockSize;
  *wasted = HiLo64{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)};
  TRACE(TR_PVRGTS, "Found append position for tape volume %s;\nblock=%u, wasted %u blocks.\n", mp->volName,
        static_cast<unsigned>(v->eotBlock), static_cast<unsigned>(blocks));
  return 0;
}

// Computes the space between a position and the next block without moving the tape. After a write
// the buffer is dropped, so the data must have been flushed before.
int PvrGtsQueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr || wasted == nullptr) return 30;
  TRACE(TR_PVRGTS, "Querying wasted space for tape volume %s from %u.%u.\n", mp->volName,
        static_cast<unsigned>(v->nextBlock), static_cast<unsigned>(v->bufOffset));
  if (!Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
  uint32_t block = 0, offset = 0;
  if (!DecodePos(v, DevType(mp), position, length, &block, &offset)) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, static_cast<int>(ExpectedPosLength(v)));
    return 21;
  }
  if (int rc = pvr::CheckWasteOffset(HasHeaders(mp), true, offset, HdrSize(mp)); rc != 0) return rc;
  if (int rc = pvr::CheckWasteBlock(block, v->nextBlock); rc != 0) return rc;
  if (v->lastOp == GTS_WRITE) Forget(v);
  // A position at the home block counts as no waste. Otherwise position 100 with nextBlock 120 and
  // blocks of 8192 gives 163840 bytes.
  uint64_t blocks = block == static_cast<uint32_t>(BlockHomePosition(mp))
                        ? 0
                        : static_cast<uint64_t>(static_cast<uint32_t>(v->nextBlock) - block);
  const uint64_t bytes = blocks * v->logBlockSize;
  *wasted = HiLo64{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)};
  TRACE(TR_PVRGTS, "Found %u wasted blocks on tape volume %s;\n", static_cast<unsigned>(blocks), mp->volName);
  return 0;
}

// Brings the engine's counters up to date after the caller moved the given number of blocks
// itself. Actions 0 and 2 follow writing, 1 and 3 reading, 2 and 3 with the end of the volume
// reached; 4 forgets the position.
int PvrGtsSetPos(pvrMountDesc* mp, int action, uint32_t blocks) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr) return 30;
  if (v->lastOp != GTS_READ && v->lastOp != GTS_WRITE && v->lastOp != GTS_POS) {
    OUT_DIAG("Last operation not a POS/WRITE/READ operation for volume %s, last op = %d.~", mp->volName,
             static_cast<int>(v->lastOp));
    return 21;
  }
  auto checkId = [&]() {
    if (!Known(v->nextBlock) || !Known(v->eotBlock)) {
      OUT_DIAG("Next/EOT block is unknown for volume %s.~", mp->volName);
      return 21;
    }
    uint32_t id = 0;
    int rc = PvrTapeReadBlkId(mp->drive, &id);
    if (rc != 0) return rc;
    // Evaluated before nextBlock is advanced, so blocks is added here: 20 blocks from nextBlock
    // 100 with a first id of 5 must give 125. Another id means the drive does not stand where the
    // count says.
    const uint32_t expected = blocks + static_cast<uint32_t>(v->nextBlock) + static_cast<uint32_t>(v->firstBlockId);
    if (id != expected) {
      OUT_DIAG("Write for Volume %s failed, expected blockid %d,actual blockid %d.~", mp->volName,
               static_cast<int>(expected), static_cast<int>(id));
      return 21;
    }
    return 0;
  };
  switch (action) {
    case 0:
    case 2: {
      if (action == 2) outMsgf(8341, TypeName(mp), mp->volName);
      int rc = checkId();
      if (rc != 0) return rc;
      v->lastOp = GTS_WRITE;
      v->nextBlock += static_cast<int32_t>(blocks);
      v->eotBlock += static_cast<int32_t>(blocks);
      v->trailerNeeded = 1;
      Forget(v);
      if (action == 0) return 0;
      MarkDismount(mp);
      v->eovReached = 1;
      // The buffer was forgotten above, so this flush writes no block of the engine and concerns
      // the drive's own buffer.
      return PvrGtsFlush(mp);
    }
    case 1:
    case 3:
      if (action == 1 && !Known(v->nextBlock)) return pvr::NextBlockUnknown(mp->volName);
      if (action == 3) {
        outMsgf(8341, TypeName(mp), mp->volName);
        MarkDismount(mp);
        v->eovReached = 1;
      }
      v->lastOp = GTS_READ;
      // At the end of the volume the position may already be unknown; it then stays so, while
      // action 1 refuses that case.
      if (Known(v->nextBlock)) v->nextBlock += static_cast<int32_t>(blocks);
      Forget(v);
      return 0;
    case 4:
      v->eotBlock = kUnknownBlock;
      v->nextBlock = kUnknownBlock;
      // Marks data as possibly outstanding in the drive, so a reset before the next flush is not
      // answered with a repeat.
      v->unflushed = 1;
      Forget(v);
      return 0;
    default:
      OUT_DIAG("GtsSetPos: Unknown action %d", action);
      v->eotBlock = kUnknownBlock;
      v->nextBlock = kUnknownBlock;
      Forget(v);
      return 0;
  }
}

// Writes the trailer if needed, checks the label for some mounts and gives the volume back to the
// library. When the dismount succeeds, or the retries are used up, the descriptor is gone and
// mp->drive is null.
int PvrGtsDismount(pvrMountDesc* mp) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr) return 30;
  TRACE(TR_PVRGTS, "Dismounting tape volume %s.\n", mp->volName);
  MmsDriveDesc* d = mp->drive;
  if (d == nullptr) return 30;
  const bool storagePool = mp->mpUse == MPUSE_BITFILE || mp->mpUse == MPUSE_BITFILE_NBH;
  const bool noTrailerDrive =
      d->pathDevType == DEVTYPE_QIC || d->pathDevType == DEVTYPE_GENERICTAPE || d->pathDevType == DEVTYPE_DTF;
  // No trailer is written when the position is lost, since it could land in the data, nor for
  // client mounts, nor for storage pool volumes on the three drive types above.
  if (v->trailerNeeded != 0 && v->positionLost == 0 && mp->forClient == 0 && !(storagePool && noTrailerDrive)) {
    // A failing trailer is reported but does not stop the dismount. After success trailerNeeded is
    // 0, so a repeated dismount does not write it again.
    if (WriteEOT(mp, v) != 0) OUT_DIAG("Error writing EOT to tape volume %s.~", mp->volName);
  }
  if (mp->mountMode == 1 && v->positionLost == 0 && d->state == 1) {
    outMsgf(8336, TypeName(mp), mp->volName, Display(d));
    char name[kMaxNameLength + 1] = "";
    int flag = 0;
    // The label check produces messages only; a wrong or unreadable label does not change the
    // result.
    if (PvrGtsReadLabel(d, mp, v->dbs, name, &flag) != 0) outMsgf(8355, mp->volName, Display(d));
    else if (std::strcmp(name, mp->volName) != 0) outMsgf(8339, TypeName(mp), mp->volName, Display(d), name);
  }
  int rc = pvrlib::MmsDismountVolume(d, mp->volName, mp);
  // With fewer than 5 retries counted, the descriptor and drive are kept so that the dismount can
  // be tried again. After that they are released although the error code is still returned.
  if (rc != 0 && mp->dismountRetries < 5) return rc;
  PvrGtsFreeVolume(mp);
  mp->drive = nullptr;
  return rc;
}

// ---------------------------------------------------------------------------
// Device-type services
// ---------------------------------------------------------------------------

int PvrGtsResolveVolName(pvrClassDesc*, const char* name, char* out, int outSize) {
  // The scan stops at 33 characters, enough to see that a name is too long. A name of 6 characters
  // needs an outSize of at least 7; 1 means resolved and 0 refused.
  const size_t n = name != nullptr ? strnlen(name, kMaxNameLength + 1) : 0;
  if (n < 1 || n > static_cast<size_t>(kMaxNameLength) || out == nullptr || outSize <= static_cast<int>(n)) return 0;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  out[n] = '\0';
  return 1;
}

int PvrGtsMatchVolName(pvrClassDesc*, const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr || std::strlen(pattern) > 4096) return 0;
  // Only the pattern is put in upper case, in a copy. The name is compared as given, so it should
  // be in the form PvrGtsResolveVolName produces.
  std::string upper = pattern;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return pvr::MatchText(name, upper.c_str());
}

int PvrGtsDeleteVolume(pvrClassDesc* cls, const char* volName) {
  return pvr::CallClassLibrary(cls, volName, pvrlib::MmsDeleteVolume);
}
int PvrGtsRejectVolume(pvrClassDesc* cls, const char* volName) {
  return pvr::CallClassLibrary(cls, volName, pvrlib::MmsRejectVolume);
}

int PvrGtsGetDriveName(pvrClassDesc*, char* out) {
  // A tape class names no drive of its own (no drive letter): 0.
  if (out != nullptr) out[0] = '\0';
  return 0;
}

// Forgets the position, the buffer and the last operation before asking the drive, so the next
// read or write must be preceded by a positioning. A null mount is accepted.
int PvrGtsTestReady(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (GtsVolDesc* v = PvrGtsVol(mp)) {
    v->nextBlock = kUnknownBlock;
    v->bufBlock = kUnknownBlock;
    v->lastOp = GTS_NONE;
  }
  return PvrTapeTestReady(drive);
}

int PvrGtsEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (GtsVolDesc* v = PvrGtsVol(mp)) {
    v->nextBlock = kUnknownBlock;
    v->bufBlock = kUnknownBlock;
    v->lastOp = GTS_NONE;
  }
  int rc = 5;
  // Code 5, a reset, is answered by sending the unload again, up to four times in all. Of the
  // codes left at the end, 7 becomes 64 and the others 30.
  for (int attempt = 0; attempt < 4 && rc == 5; ++attempt) rc = PvrTapeOFFL(drive);
  if (rc == 0) return 0;
  return rc == 7 ? 64 : 30;
}

// Copies one field by number. The caller's area must fit it: 4 bytes for numbers, kLabelSize for
// labels, which are not terminated, and 45 bytes for field 21.
int PvrGtsGetVolInfo(int field, const GtsVolDesc* v, void* out) {
  if (v == nullptr || out == nullptr) return 30;
  auto word = [&](int32_t value) {
    std::memcpy(out, &value, 4);
    return 0;
  };
  auto label = [&](const char* l) {
    std::memcpy(out, l, kLabelSize);
    return 0;
  };
  switch (field) {
    case 3: return word(v->unflushed);
    case 4: return word(v->trailerNeeded);
    case 5: return word(v->eovReached);
    case 6: return word(v->positionLost);
    case 10: return label(v->hdr1Label);
    case 11: return label(v->hdr2Label);
    case 12: return label(v->vol1Label);
    case 15: return word(static_cast<int32_t>(v->fmt));
    case 16: return word(v->mtype);
    case 18: return word(v->lastOp);
    // Accepted without writing anything, so the caller's area keeps its previous content.
    case 20: return 0;
    case 21: std::memcpy(out, v->dsn, 45); return 0;
    case 29: return word(v->bufBlock);
    case 30: return word(v->bufOffset);
    case 31: return word(static_cast<int32_t>(v->bufBytes));
    case 32: return word(static_cast<int32_t>(v->bufBlocks));
    case 33: return word(static_cast<int32_t>(v->bufSize));
    case 35: return word(static_cast<int32_t>(v->dbs));
    case 36: return word(v->eotBlock);
    case 38: return word(static_cast<int32_t>(v->logBlockSize));
    case 39: return word(v->nextBlock);
    case 40: return word(v->fourthLabel);
    case 41: return label(v->uhl1Label);
    default:
      OUT_DIAG("Error:  Invalid field access %d for GtsVolDesc~", field);
      return 30;
  }
}

// Entry for errors of transfers that the caller ran itself. The position names the block
// concerned, and 0 means the transfer may be repeated.
int PvrGtsErrorHandler(pvrMountDesc* mp, int rc, int operation, const char* position, int length) {
  GtsVolDesc* v = PvrGtsVol(mp);
  if (v == nullptr || position == nullptr) return 30;
  uint32_t block = 0, offset = 0;
  if (!DecodePos(v, DevType(mp), position, length, &block, &offset)) {
    v->lastOp = GTS_POS;
    OUT_DIAG("Position value %d not expected size (%d).~", length, static_cast<int>(ExpectedPosLength(v)));
    return 30;
  }
  v->lastOp = operation;
  // Must be set before the handler runs, which takes nextBlock as the block to return to after a
  // reset. The offset is not needed, since a repeat covers whole blocks.
  v->nextBlock = static_cast<int32_t>(block);
  if (operation == GTS_READ || operation == GTS_WRITE) return pvr::GtsErrorHandler(mp, mp->drive, rc);
  OUT_DIAG("Last operation not a READ/WRITE operation for volume %s.~", mp->volName);
  return 30;
}
