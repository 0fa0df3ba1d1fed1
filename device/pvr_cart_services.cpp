// The CARTRIDGE device type's labels (VOL1, HDR1 and HDR2 and the trailer),
// its error handler with the recovery from a unit attention, the device
// services of the type and the rows of both vectors. See device/README.md
// ("Cartridge volumes").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/pvr_calls.h"
#include "device/pvr_cart.h"
#include "device/pvr_files_int.h"
#include "device/pvr_int.h"
#include "device/pvr_kltape.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

// Bounds the passes of WithRetries and the trailer attempts of CartWriteEOT, so a drive that keeps
// failing and being recovered cannot hold the caller in an endless loop.
constexpr int kRepeats = 16;
constexpr int kResetTries = 5;  // a sequence and four more after a unit attention
// Recovery rounds in one call of CartErrorHandler. The attention that the caller reports counts as
// the first, so four rounds run and a fifth attention ends in message 8838 and 30.
constexpr int kAttentionRounds = 4;
constexpr int kModeTries = 4;

// Gives "" for a null drive or a missing name, because the result goes straight into message
// arguments.
const char* Display(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}
const char* TypeName() { return PvrDevTypeString(DEVTYPE_CARTRIDGE); }
bool Known(int32_t block) { return block != kCartUnknown; }

void Blank(char* label) { std::memset(label, ' ', kLabelSize); }

// The label is a fixed field of kLabelSize characters without a terminator: a name longer than
// kCartMaxName is cut and a shorter one is followed by blanks.
void Vol1(const char* name, char* vol1) {
  Blank(vol1);
  std::memcpy(vol1, "VOL1", 4);
  std::memcpy(vol1 + 4, name, strnlen(name, kCartMaxName));
}

// Called around operations that move the tape or may follow a change of volume. With nextBlock
// unknown, later code cannot take the tape to be at a block it has left, and with bufBytes at 0
// the buffered block no longer counts as read.
void ForgetPosition(pvrMountDesc* mp) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr) return;
  v->nextBlock = kCartUnknown;
  v->bufBlock = kCartUnknown;
  v->bufBytes = 0;
  v->lastOp = CART_NONE;
}

// Writes one label block: 0, 30 for a short write, or the driver's code.
int WriteBlock(MmsDriveDesc* d, const uint8_t* block) {
  uint32_t done = 0;
  const int rc = CartOpWrite(d, block, kLabelSize, &done);
  if (rc != 0) return rc;
  return done == static_cast<uint32_t>(kLabelSize) ? 0 : 30;
}

// One pass of the label group: rewind, mode, the three labels, a tape mark
// and the mode again.
int LabelPass(MmsDriveDesc* d, uint8_t blocks[3][kLabelSize], uint32_t format) {
  int rc = CartOpREW(d);
  if (rc == 0) rc = CartOpSetMode(d, format, 0);
  for (int i = 0; rc == 0 && i < 3; ++i) rc = WriteBlock(d, blocks[i]);
  if (rc == 0) rc = CartOpWEOF(d, 1);
  if (rc == 0) rc = CartOpSetMode(d, format, 0);
  return rc;
}

// Reads one label into `label` (ASCII): 0, 2 (tape mark or blank check),
// 20 when short, or the driver's code.
int ReadOne(MmsDriveDesc* d, char* label) {
  uint8_t block[kLabelSize] = {};
  uint32_t got = 0;
  const int rc = CartOpRead(d, block, kLabelSize, &got);
  if (rc == 2 || rc == 3) return 2;
  if (rc != 0) return rc;
  if (got < static_cast<uint32_t>(kLabelSize)) return 20;
  ConvertToAscii(block, kLabelSize);
  std::memcpy(label, block, kLabelSize);
  return 0;
}

// Runs `step` again while it answers 5 (at most `tries` times in all), and,
// with a mount point, while the error handler recovers: 0 or its code.
template <typename Step>
int WithRetries(MmsDriveDesc* d, pvrMountDesc* mp, int tries, Step step) {
  int resets = 0;
  for (int i = 0; i < kRepeats; ++i) {
    const int rc = step();
    if (rc == 0) return 0;
    if (rc == 5) {
      // The count includes the first failure: with tries = 5, four answers of 5 lead to another
      // pass and the fifth reports 8838 and returns 30.
      if (++resets >= tries) {
        outMsgf(8838, Display(d));
        return 30;
      }
      continue;
    }
    // A 20 means that the label is missing or foreign. It bypasses the error handler, which would
    // turn it into 51 and mark the volume for dismount. Without a mount point there is nothing to
    // recover with, so other codes become 30.
    if (mp == nullptr || rc == 20) return rc == 20 ? 20 : 30;
    const int handled = pvr::CartErrorHandler(mp, rc);
    if (handled != 0) return handled;
  }
  return 30;
}

}  // namespace

namespace pvr {

// The three labels come in as ASCII fields of kLabelSize bytes and are converted in local copies,
// so the caller's labels, which may be those kept in the volume descriptor, stay ASCII. A null mp
// means that failures are not passed to the error handler.
int CartWriteLabelBlocks(MmsDriveDesc* drive, const char* vol1, const char* hdr1, const char* hdr2, uint32_t format,
                         pvrMountDesc* mp) {
  if (drive == nullptr) return 30;
  uint8_t blocks[3][kLabelSize];
  const char* labels[3] = {vol1, hdr1, hdr2};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(blocks[i], labels[i], kLabelSize);
    ConvertToEbcdic(blocks[i], kLabelSize);
  }
  // Each pass starts with a rewind, so a group that was half written when the drive answered 5 is
  // written again from its first block.
  const int rc = WithRetries(drive, mp, kResetTries, [&] { return LabelPass(drive, blocks, format); });
  return rc == 20 ? 30 : rc;
}

// Answers 0 for a label group of this type, 20 for anything else that could be read, or the
// driver's code. Both headers are blanked first, so a volume that ends its group early gives blank
// headers and not old buffer contents.
int CartReadLabelBlocks(MmsDriveDesc* drive, char* vol1, char* hdr1, char* hdr2) {
  Blank(hdr1);
  Blank(hdr2);
  int rc = CartOpREW(drive);
  if (rc != 0) return rc;
  rc = ReadOne(drive, vol1);
  // No block at all at the start of the tape means an unlabelled volume, which is reported like a
  // wrong signature.
  if (rc == 2) return 20;
  if (rc != 0) return rc;
  if (std::memcmp(vol1, "VOL1", 4) != 0) {
    TRACE(TR_PVRCART, "Signature did not match.\n");
    return 20;
  }
  const char* names[2] = {"HDR1", "HDR2"};
  char* labels[2] = {hdr1, hdr2};
  for (int i = 0; i < 2; ++i) {
    rc = ReadOne(drive, labels[i]);
    // A tape mark in place of a header ends the group and is accepted: VOL1, HDR1, tape mark
    // returns 0 with hdr2 still blank.
    if (rc == 2) return 0;
    if (rc != 0) return rc;
    if (std::memcmp(labels[i], names[i], 4) != 0) {
      TRACE(TR_PVRCART, "Signature did not match.\n");
      return 20;
    }
  }
  // Only the outcome of this read counts: a tape mark must come here. The buffer can therefore be
  // smaller than a label, and its contents are not looked at.
  uint8_t rest[32];
  uint32_t got = 0;
  rc = CartOpRead(drive, rest, sizeof rest, &got);
  if (rc == 2) return 0;
  // A block where the group's tape mark belongs: not a label group of this
  // type, and the tape would not be at the home block.
  return rc == 0 ? 20 : rc;
}

// The name starts after the four characters of "VOL1" and ends at the first blank or null, so
// "VOL1AB" followed by blanks gives "AB". The output needs room for kCartMaxName + 1 bytes, and an
// all-blank name gives "".
void CartCopyVolId(const char* vol1, char* out) {
  size_t n = 0;
  while (n < static_cast<size_t>(kCartMaxName) && vol1[4 + n] != ' ' && vol1[4 + n] != '\0') ++n;
  std::memcpy(out, vol1 + 4, n);
  out[n] = '\0';
}

// Builds the labels from the mount point's volume name and the descriptor's data set name, format
// and buffer size, then writes them at the start of the tape.
int CartWriteBOT(pvrMountDesc* mp) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 30;
  Vol1(mp->volName, v->vol1Label);
  PvrTapeSetLabels(v->vol1Label, v->hdr1Label, v->hdr2Label, v->dsn, v->fmt, v->bufSize);
  const int rc = CartWriteLabelBlocks(mp->drive, v->vol1Label, v->hdr1Label, v->hdr2Label, v->fmt, mp);
  if (rc != 0) return rc;
  // The position fields change only after the whole group is on tape. The tape then stands behind
  // the group's tape mark, which is the home block, and labelsPending is cleared so the labels no
  // longer count as owed.
  v->wr = 0;
  v->seg = 1;
  v->nextBlock = v->homeBlock;
  v->labelsPending = 0;
  return 0;
}

int CartWriteEOT(pvrMountDesc* mp) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 30;
  MmsDriveDesc* d = mp->drive;
  // The trailer belongs at eotBlock and also carries that number, so it can be neither placed nor
  // built while the block is unknown.
  if (!Known(v->eotBlock)) {
    OUT_DIAG("Undefined EOT position for CART drive %s.~", Display(d));
    return 30;
  }
  char blank[kLabelSize], eof1[kLabelSize], eof2[kLabelSize], utl1[kLabelSize];
  Blank(blank);
  PvrTapeBuildTrailer(v->hdr1Label, v->hdr2Label, blank, static_cast<uint32_t>(v->eotBlock), eof1, eof2, utl1);
  uint8_t blocks[2][kLabelSize];
  std::memcpy(blocks[0], eof1, kLabelSize);
  std::memcpy(blocks[1], eof2, kLabelSize);
  ConvertToEbcdic(blocks[0], kLabelSize);
  ConvertToEbcdic(blocks[1], kLabelSize);
  for (int i = 0; i < kRepeats; ++i) {
    int rc = 0;
    // The move is skipped when the tape already stands at the end of the data. After a recovered
    // error nextBlock is usually the home block, so the next pass moves out to eotBlock again.
    if (v->nextBlock != v->eotBlock)
      rc = CartMoveToBlock(mp, CartBuildBlockID(v->lastWr, v->lastSeg, v->fmt, static_cast<uint32_t>(v->eotBlock)));
    if (rc != 0) return rc;
    // From here the tape is moving. If a step fails, the position must not still read as eotBlock,
    // or the next pass would write the trailer wherever the tape had stopped.
    v->nextBlock = kCartUnknown;
    rc = CartOpWEOF(d, 1);
    if (rc == 0) rc = WriteBlock(d, blocks[0]);
    if (rc == 0) rc = WriteBlock(d, blocks[1]);
    if (rc == 0) rc = CartOpWEOF(d, 1);
    // The trailer has a tape mark on each side, and the count of 2 matches them. After this step
    // the tape is taken to be at eotBlock again, in front of the trailer.
    if (rc == 0) rc = CartOpRSF(d, 2);
    if (rc == 0) {
      v->nextBlock = v->eotBlock;
      v->trailerNeeded = 0;
      return 0;
    }
    // A 30 here is WriteBlock's short write or an equally final code, so it is returned without an
    // attempt at recovery.
    if (rc == 30) return 30;
    rc = CartErrorHandler(mp, rc);
    if (rc != 0) return rc;
  }
  return 30;
}

// Turns a driver code into a service result. Only 5 can end in 0, after the volume has been
// checked and the tape put back; 6 and 8 give their message and 30, 20 gives 51, and other codes
// give 30. Callers repeat their operation only on 0.
int CartErrorHandler(pvrMountDesc* mp, int rc) {
  CartVolDesc* v = CartVol(mp);
  MmsDriveDesc* d = mp != nullptr ? mp->drive : nullptr;
  const char* volume = mp != nullptr ? mp->volName : "";
  if (rc == 0) return 0;
  int result = 30;
  bool unflushedCase = false;
  if (rc == 5) {
    if (mp == nullptr || v == nullptr || d == nullptr) return 30;
    // Saved before the label is read, because that read rewinds the tape and nextBlock is
    // overwritten below.
    const int32_t entryBlock = v->nextBlock;
    int code = 5;
    int attentions = 0;
    result = -1;
    while (result < 0) {
      // Reached when the locate or the display load of the round before failed. A new 5 starts
      // another round, 6 and 8 leave the loop to get their messages below, and anything else ends
      // in 30.
      if (code != 5) {
        result = code == 6 || code == 8 ? code : 30;
        break;
      }
      // Once set, this stays set for the call: even if the tape is repositioned, the result is 30,
      // so the caller does not carry on as though the unflushed blocks were on tape.
      if (v->unflushed != 0) unflushedCase = true;
      if (++attentions > kAttentionRounds) {
        outMsgf(8838, Display(d));
        result = 30;
        break;
      }
      outMsgf(8336, TypeName(), volume, Display(d));
      char name[kCartMaxName + 1] = "";
      int side = 0;
      // The null mount point keeps WithRetries from calling this handler again from inside itself,
      // and leaves the descriptor's position and labels as they were.
      const int labelRc = CartReadLabel(d, nullptr, name, &side);
      if (labelRc == 5) continue;
      if (labelRc != 0) {
        result = labelRc;
        break;
      }
      // After a unit attention the drive may hold another volume. Going on without comparing names
      // could read from or write to the wrong one.
      if (std::strcmp(name, volume) != 0) {
        outMsgf(8339, TypeName(), volume, Display(d), name);
        result = 30;
        break;
      }
      // The label read has left the tape at the home block. If the entry position was unknown, as
      // in a failed CartWriteEOT pass, the tape stays there and the caller has to position it.
      v->nextBlock = v->homeBlock;
      if (Known(entryBlock)) {
        code = CartOpLocateBlock(d, CartBuildBlockID(v->wr, v->seg, v->fmt, static_cast<uint32_t>(entryBlock)));
        if (code != 0) continue;
        v->nextBlock = entryBlock;
      }
      code = CartOpLoadDisplay(d, 0x30, "ORVA", volume);
      if (code != 0) continue;
      result = unflushedCase ? 30 : 0;
    }
    if (result == 6 || result == 8) rc = result;
  }
  if (rc == 6) {
    outMsgf(8359, TypeName(), volume, Display(d), d != nullptr && d->library != nullptr ? d->library->name : "");
    result = 30;
  } else if (rc == 8) {
    outMsgf(8463, TypeName(), volume);
    result = 30;
  } else if (rc == 20) {
    result = 51;
  } else if (rc != 5) {
    result = 30;
  }
  // Other failures leave the tape at an uncertain place, so the volume is marked for dismount. A
  // 30 that goes with unflushed data sets neither flag.
  if (result != 0 && !(unflushedCase && result == 30) && v != nullptr) {
    v->positionLost = 1;
    mp->dismount = 1;
  }
  return result;
}

}  // namespace pvr

// ---------------------------------------------------------------------------
// Device services
// ---------------------------------------------------------------------------

int CartResolveVolName(pvrClassDesc* cls, const char* name, char* out, int outSize) {
  if (name != nullptr && strnlen(name, kCartMaxName + 1) > static_cast<size_t>(kCartMaxName)) return 0;
  return NtpResolveVolName(cls, name, out, outSize);
}

int CartMatchVolName(pvrClassDesc*, const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return 0;
  std::string upper(pattern, strnlen(pattern, 4096));
  // Only the pattern is folded to upper case, so "ab1" is compared as "AB1"; the volume name is
  // used as it stands. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return pvr::MatchText(name, upper.c_str()) != 0 ? 1 : 0;
}

namespace {
int CartValidateAttribs(int, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {
  return NtpValidateAttribs(DEVTYPE_CARTRIDGE, existing, items, count, badIndex);
}
}  // namespace

int CartGetDriveName(pvrClassDesc*, char* out) {
  // The service is asked for a class, which names no drive of its own.
  if (out != nullptr) out[0] = '\0';
  return 0;
}

int CartGetModel(void* record) { return CartOpGetModel(static_cast<PvrModelRecord*>(record)); }

int CartTestReady(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (drive == nullptr) return 0;
  if (mp != nullptr) ForgetPosition(mp);
  return CartOpTestReady(drive);
}

int CartEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (drive == nullptr) return 30;
  if (mp != nullptr) ForgetPosition(mp);
  // Starting at 5 lets the first attempt run. Only another 5 leads to a further attempt, four in
  // all, and any other code ends the loop at once.
  int rc = 5;
  for (int i = 0; i < 4 && rc == 5; ++i) rc = CartOpOFFL(drive);
  return rc == 0 ? 0 : 30;
}

int CartReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* volNameOut, void* side) {
  if (drive == nullptr || volNameOut == nullptr) return 30;
  volNameOut[0] = '\0';
  CartVolDesc* v = CartVol(mp);
  uint32_t format = v != nullptr ? v->fmt : 0;
  // Without a format from the mount, as for a drive with no mount point, the drive's highest
  // density format is used to read.
  if (format == 0) PvrHighestDensityFormat(drive, mp != nullptr ? mp->mountMode : 0, drive->devType, &format);
  int rc = WithRetries(drive, mp, kModeTries, [&] { return CartOpSetMode(drive, format, 0); });
  // The label read is about to move the tape, so the old position is dropped first. If the read
  // fails, it stays unknown.
  if (rc == 0 && mp != nullptr) ForgetPosition(mp);
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize];
  if (rc == 0)
    rc = WithRetries(drive, mp, kResetTries, [&] { return pvr::CartReadLabelBlocks(drive, vol1, hdr1, hdr2); });
  if (rc == 0) {
    pvr::CartCopyVolId(vol1, volNameOut);
    if (v != nullptr) {
      v->nextBlock = v->homeBlock;
      v->wr = 0;
      v->seg = 1;
      std::memcpy(v->vol1Label, vol1, kLabelSize);
      std::memcpy(v->hdr1Label, hdr1, kLabelSize);
      std::memcpy(v->hdr2Label, hdr2, kLabelSize);
    }
  }
  // The callers read the second output as the side of the volume read.
  if (side != nullptr) *static_cast<int*>(side) = 0;
  return rc;
}

// Labels a volume that is not mounted through a mount point: the lowest density format and the
// default block size are used, and a name that is too long is refused with 8817 instead of being
// cut.
int CartWriteLabel(MmsDriveDesc* drive, const void* volName, int) {
  const char* name = static_cast<const char*>(volName);
  if (drive == nullptr || name == nullptr) return 30;
  if (std::strlen(name) > static_cast<size_t>(kCartMaxName)) {
    outMsgf(8817, name, kCartMaxName);
    return 30;
  }
  uint32_t format = 0;
  int rc = PvrLowestDensityFormat(drive, 1, drive->devType, &format);
  if (rc != 0) return rc;
  char vol1[kLabelSize], hdr1[kLabelSize] = {}, hdr2[kLabelSize] = {};
  Vol1(name, vol1);
  PvrTapeSetLabels(vol1, hdr1, hdr2, " ", format, kCartBlockSize);
  return pvr::CartWriteLabelBlocks(drive, vol1, hdr1, hdr2, format, nullptr);
}

int CartAutoLoadScratch(MmsDriveDesc* drive) {
  if (drive == nullptr) return 30;
  int rc = PvrOpenDrive(drive, 0, 0);
  if (rc != 0) return rc;
  rc = CartOpQueryACL(drive);
  if (rc == 0) rc = CartOpLoadVolume(drive);
  // The drive is closed whatever the query or the load answered, since it was opened above; the
  // first failing code is the one returned.
  PvrCloseDrive(drive);
  return rc;
}

int CartDisplayMessage(MmsDriveDesc* drive, const char* volName, int kind) {
  if (drive == nullptr) return 30;
  const int rc = kind == 1 ? CartOpLoadDisplay(drive, 0x50, "* ORVA *", volName)
                           : CartOpLoadDisplay(drive, 0x20, "", "");
  return rc == 0 ? 0 : 30;
}

// Rewrites a version 1, 2 or 3 record in place as version 5. The caller's buffer must hold
// PVR_VOLATTR_SIZE bytes even when the record that comes in has only 8 or 20. On 21 the record is
// left unchanged.
int CartConvVolAttr(int, unsigned char* attr, int* attrLen) {
  if (attr == nullptr || attrLen == nullptr) return 21;
  uint16_t version = 0;
  if (*attrLen >= 2) std::memcpy(&version, attr, 2);
  const uint32_t common = *attrLen >= 4 ? GetFour(attr) : 0;
  uint32_t format = 0, blockSize = kCartBlockSize;
  if (*attrLen >= 8) std::memcpy(&format, attr + 4, 4);
  // Version 1 keeps a format code that has to be converted, version 2 keeps it as it is, and
  // version 3 adds its own block size at offset 8. The first two get kCartBlockSize.
  if (version == 1 && *attrLen == 8) {
    uint32_t converted = 0;
    if (PvrConvertFormat(DEVTYPE_CARTRIDGE, format, &converted) != 0) return 21;
    format = converted;
  } else if (version == 2 && *attrLen == 8) {
  } else if (version == 3 && *attrLen == 20) {
    std::memcpy(&blockSize, attr + 8, 4);
  } else {
    OUT_DIAG("Bad volume attributes: ver=%d, comver=%d, len=%d.~", static_cast<int>(version),
             static_cast<int>(common), *attrLen);
    return 21;
  }
  // Clears the old bytes, so whatever is needed from the record must have been copied out before
  // this point.
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  SetFour(attr, 5);
  SetFour(attr + 4, format);
  SetFour(attr + 8, blockSize);
  SetFour(attr + 24, 1);
  *attrLen = PVR_VOLATTR_SIZE;
  return 0;
}

int CartErrorHandlerSlot(pvrMountDesc* mp, void* rc, void* operation, void* position, void* length) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || rc == nullptr || operation == nullptr || length == nullptr) return 30;
  const int n = *static_cast<const int*>(length);
  uint32_t id = 0, offset = 0;
  if (!CartDecodePos(v->hdrFormat, static_cast<const char*>(position), n, &id, &offset)) {
    v->lastOp = CART_POS;
    OUT_DIAG("Position value %d not expected size (%d).~", n, v->hdrFormat == 1 ? 8 : PVR_POSITION_SIZE);
    return 30;
  }
  const int op = *static_cast<const int*>(operation);
  v->lastOp = op;
  // The failing block becomes the current position, so after a unit attention the error handler
  // locates back to exactly this block.
  v->nextBlock = static_cast<int32_t>(cart::BlockOf(id));
  if (op != CART_READ && op != CART_WRITE) {
    OUT_DIAG("Last operation not a READ/WRITE operation for volume %s.~", mp->volName);
    return 30;
  }
  return pvr::CartErrorHandler(mp, *static_cast<const int*>(rc));
}

int CartGetVolInfo(int field, pvrMountDesc* mp, int32_t* out) {
  CartVolDesc* v = CartVol(mp);
  if (v == nullptr || out == nullptr) return 21;
  switch (field) {
    case 0: *out = v->mtype; return 0;
    case 1: *out = static_cast<int32_t>(v->fmt); return 0;
    case 2: *out = static_cast<int32_t>(v->bufSize); return 0;
    case 3: *out = v->hdrFormat; return 0;
    default: return 21;
  }
}

namespace {
int SkipForwardSlot(pvrMountDesc* mp, uint32_t low, uint32_t high) { return CartSkipForward(mp, low, high); }
}  // namespace

// Designated initializers must follow the order in which the members are declared, so a new row
// has to go in its declared place. The null slots are services that this type does not provide.
const PvrCallVectorIO CartVectorIO = {
    .Open = CartOpen,
    .Reopen = CartReopen,
    .GetHomePos = CartGetHomePos,
    .GetPos = CartGetPos,
    .Pos = CartPos,
    .Read = CartRead,
    .Write = CartWrite,
    .Flush = CartFlush,
    .Dismount = CartDismount,
    .SeekAppendPos = CartSeekAppendPos,
    .QueryWaste = CartQueryWaste,
    .AccessSide = nullptr,
    .SkipForward = SkipForwardSlot,
    .PrepareClose = CartPrepareClose,
    .ForceEOD = nullptr,
    .SetPos = CartSetPos,
};

const PvrCallVectorGen CartVectorGen = {
    .ResolveVolName = CartResolveVolName,
    .MatchVolName = CartMatchVolName,
    .ValidateAttribs = CartValidateAttribs,
    .ExtractAttribs = NtpExtractAttribs,
    .DeleteVolume = NtpDeleteVolume,
    .RejectVolume = NtpRejectVolume,
    .GetDriveName = CartGetDriveName,
    .GetModel = CartGetModel,
    .TestReady = CartTestReady,
    .EjectVolume = CartEjectVolume,
    .ReadLabel = CartReadLabel,
    .WriteLabel = CartWriteLabel,
    .AutoLoadScratch = CartAutoLoadScratch,
    .DisplayMessage = CartDisplayMessage,
    .GetVolInfo = nullptr,
    .ConvVolAttr = CartConvVolAttr,
    .DecodeSense = CartDecodeSenseSlot,
    .ErrorHandler = CartErrorHandlerSlot,
};
