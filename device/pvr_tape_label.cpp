// Standard tape labels: VOL1, HDR1, HDR2 and UHL1 at the beginning of a
// tape, EOF1, EOF2 and UTL1 after its data, built in ASCII and written in
// EBCDIC, one label a block; the data set name of a volume; the label-group
// writer and reader of the generic tape engine and the WriteLabel and
// ReadLabel services of its device types. The layouts are in
// device/README.md ("Tape labels").
#include <cstdio>
#include <cstring>

#include "device/pvr_calls.h"
#include "device/pvr_tape.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

// The limit is applied in two ways: WriteLabelBlocks accepts four results of 5 and gives up on the
// fifth, while PvrGtsReadLabel makes four attempts in total.
constexpr int kResetRetries = 4;

void Blank(char* label) { std::memset(label, ' ', kLabelSize); }
// Copies the text without its terminator, so the blanks around a field survive. The caller must
// make sure that offset plus length stays inside the label.
void Put(char* label, int offset, const char* text) { std::memcpy(label + offset, text, std::strlen(text)); }

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Gives the ordinal day, with January 1 as day 1. For March 1, 2024 it is 59 + 1, plus 1 for the
// leap day, so 61. A month outside 1 to 12 is treated as January, which keeps the table index in
// range.
int DayOfYear(const PackedDate& d) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int year = 1900 + d.year;
  const int month = d.mon >= 1 && d.mon <= 12 ? d.mon : 1;
  int day = kBefore[month - 1] + d.day;
  if (month > 2 && IsLeap(year)) ++day;
  return day;
}

const char* Display(const MmsDriveDesc* d) {
  const char* s = pvrlib::MmsGetDriveString(d);
  return s != nullptr ? s : "";
}
const char* LibraryName(const MmsDriveDesc* d) { return d->library != nullptr ? d->library->name : ""; }

}  // namespace

// Six characters and a terminator: a century mark, two year digits and three day digits. A blank
// marks years up to 1999, and the leading digit of year minus 2000 marks later ones. December 31,
// 1999 becomes " 99365" and March 1, 2024 becomes "024061".
void PvrTapeCreationDate(const PackedDate& date, char out[7]) {
  const int year = 1900 + date.year;
  const unsigned day = static_cast<unsigned>(DayOfYear(date));
  if (year <= 1999) std::snprintf(out, 7, " %.2u%.3u", static_cast<unsigned>(year - 1900) % 100u, day);
  else std::snprintf(out, 7, "%.3u%.3u", static_cast<unsigned>(year - 2000) % 1000u, day);
}

// hdr1 is input as well as output: its old date, security and count fields are handed to
// CopyField, so the caller must have filled or blanked it beforehand. hdr2 is simply replaced, and
// in vol1 just two bytes are blanked.
void PvrTapeSetLabels(char* vol1, char* hdr1, char* hdr2, const char* dsn, uint32_t format, uint32_t blockSize) {
  vol1[34] = ' ';
  vol1[35] = ' ';
  PackedDate today{};
  LocalDate(&today);
  char created[7];
  PvrTapeCreationDate(today, created);

  char fresh[kLabelSize];
  Blank(fresh);
  Put(fresh, 0, "HDR1");
  // The field holds 17 characters; longer names are cut, and a null or empty name leaves it blank.
  const size_t dsnLength = dsn != nullptr ? strnlen(dsn, 17) : 0;
  if (dsnLength > 0) std::memcpy(fresh + 4, dsn, dsnLength);
  Put(fresh, 31, "0001");
  Put(fresh, 60, "ORVA");
  char expire[6];
  std::memcpy(expire, " 99365", 6);
  if (const PlatformOptions* p = psPlatformOptions())
    if (p->tapeExpire[0] != '\0') std::memcpy(expire, p->tapeExpire, 6);
  // The new label is assembled in fresh because these calls still need the old fields of hdr1.
  // Copying fresh over hdr1 before the last of them would lose those fields.
  pvr::CopyField(fresh + 47, hdr1 + 47, expire, 6);
  pvr::CopyField(fresh + 53, hdr1 + 53, "0", 1);
  pvr::CopyField(fresh + 54, hdr1 + 54, "000000", 6);
  pvr::CopyField(fresh + 41, hdr1 + 41, created, 6);
  std::memcpy(hdr1, fresh, kLabelSize);

  Blank(fresh);
  Put(fresh, 0, "HDR2");
  Put(fresh, 4, "U");
  char length[16];
  // The precision pads with zeros, so 80 becomes "00080", and the terminator is left out of the
  // label by the five-byte copy.
  std::snprintf(length, sizeof length, "%.5u", blockSize);
  std::memcpy(fresh + 5, length, 5);
  Put(fresh, 10, "00000");
  Put(fresh, 16, "0");
  if (format == 0x1000000u || format == 0x4000000u) Put(fresh, 34, "P ");
  std::memcpy(hdr2, fresh, kLabelSize);
}

// The buffer out needs 45 bytes; a long prefix is cut to fit. Volume 26 with use MPUSE_BITFILE and
// no prefix gives "ORVA.BFS.V000001A", which is exactly the 17 characters that PvrTapeSetLabels
// takes. Import/export names carry no volume number.
void PvrTapeBuildDSN(char* out, const char* prefix, int use, int32_t volId) {
  const char* p = prefix != nullptr && prefix[0] != '\0' ? prefix : "ORVA";
  const char* q;
  switch (use) {
    case MPUSE_BITFILE:
    case MPUSE_BITFILE_NBH: q = "BFS"; break;
    case MPUSE_DBBACKUP: q = "DBB"; break;
    case MPUSE_LOGARCHIVE: q = "LGA"; break;
    case MPUSE_IMPORTEXPORT: q = "EXP"; break;
    case MPUSE_DUMPLOADDB: q = "DMP"; break;
    case MPUSE_DBSNAPSHOT: q = "DBS"; break;
    case MPUSE_OBJECTSET: q = "OST"; break;
    default: q = "OTHER"; break;
  }
  if (use == MPUSE_IMPORTEXPORT) std::snprintf(out, 45, "%s.%s", p, q);
  else std::snprintf(out, 45, "%s.%s.V%.7X", p, q, static_cast<unsigned>(volId) & 0x0FFFFFFFu);
}

// Each trailer starts as a copy of its header label, and just the first three letters change. The
// digit in the fourth place stays, turning HDR1 into EOF1, HDR2 into EOF2 and UHL1 into UTL1.
void PvrTapeBuildTrailer(const char* hdr1, const char* hdr2, const char* uhl1, uint32_t eotBlock, char* eof1,
                         char* eof2, char* utl1) {
  std::memcpy(eof1, hdr1, kLabelSize);
  std::memcpy(eof1, "EOF", 3);
  // The block count field holds the first five digits of the end-of-data
  // block; offset 59 keeps what HDR1 had there.
  char count[16];
  std::snprintf(count, sizeof count, "%.5u", eotBlock);
  std::memcpy(eof1 + 54, count, 5);
  std::memcpy(eof2, hdr2, kLabelSize);
  std::memcpy(eof2, "EOF", 3);
  std::memcpy(utl1, uhl1, kLabelSize);
  std::memcpy(utl1, "UTL", 3);
}

namespace pvr {

// Each round rewinds and writes the whole group again, so a round that broke off halfway is
// overwritten from the start of the tape. Success is 0; a short write ends the call at once with
// 30, without another round.
int WriteLabelBlocks(MmsDriveDesc* drive, const char* volName, const char* vol1, const char* hdr1, const char* hdr2,
                     const char* uhl1, uint32_t format, uint32_t deviceBlockSize, pvrMountDesc* mp) {
  // The block size is also the transfer length, so this limit keeps PvrTapeWrite inside one row of
  // blocks.
  if (deviceBlockSize > static_cast<uint32_t>(kLabelBlock)) {
    OUT_DIAG("Invalid device block size: %u.~", deviceBlockSize);
    return 30;
  }
  static_assert(kLabelSize <= kLabelBlock);
  uint8_t blocks[4][kLabelBlock] = {};
  const char* labels[4] = {vol1, hdr1, hdr2, uhl1};
  for (int i = 0; i < 4; ++i) {
    std::memcpy(blocks[i], labels[i], kLabelSize);
    // Conversion works on the copies and happens once, before the loop. The caller's labels stay
    // in ASCII, and a retry does not convert them twice.
    ConvertToEbcdic(blocks[i], kLabelSize);
  }
  const uint32_t length = deviceBlockSize != 0 ? deviceBlockSize : kLabelSize;
  // BuildVolumeLabels moves a name of more than six characters into UHL1, so the fourth block is
  // written for those names alone. Both places must use the same limit.
  const int count = std::strlen(volName) > 6 ? 4 : 3;
  int resets = 0;
  for (int round = 0;; ++round) {
    int rc = PvrTapeREW(drive);
    if (rc == 0) rc = PvrTapeSetMode(drive, format, deviceBlockSize);
    bool shortWrite = false;
    for (int i = 0; i < count && rc == 0; ++i) {
      uint32_t done = 0;
      rc = PvrTapeWrite(drive, blocks[i], length, &done);
      if (rc == 0 && done != length) shortWrite = true;
      if (shortWrite) break;
    }
    if (shortWrite) return 30;
    if (rc == 0) rc = PvrTapeWEOF(drive, 1);
    if (rc == 0) return 0;
    if (rc == 5) {
      // The count covers the whole call and is not cleared when other errors come in between.
      if (++resets > kResetRetries) {
        outMsgf(8838, Display(drive));
        return 30;
      }
      continue;
    }
    if (mp != nullptr) {
      // A zero from the handler means the round may be repeated; anything else goes back to the
      // caller as it is.
      int handled = GtsErrorHandler(mp, drive, rc);
      if (handled != 0) return handled;
      // A drive that keeps asking for the same recovery: the rounds are
      // bounded.
      if (round >= 16) return 30;
      continue;
    }
    if (rc == 18) {
      outMsgf(8914, Display(drive), LibraryName(drive));
      return 60;
    }
    return 30;
  }
}

// Reads forward from the start of the tape until a tape mark or the fourth label. VOL1 is
// required, the others are optional. labelBlocks counts the labels plus the tape mark that ends
// them: VOL1, HDR1, HDR2 and a mark make 4, and with UHL1 it is 5. A block that is too short or
// has the wrong signature gives 20; most other codes come straight from the drive calls.
int ReadLabelBlocks(MmsDriveDesc* drive, uint32_t deviceBlockSize, char* vol1, char* hdr1, char* hdr2, char* uhl1,
                    int* fourthLabel, int* labelBlocks) {
  if (deviceBlockSize > static_cast<uint32_t>(kLabelBlock)) {
    OUT_DIAG("Invalid device block size: %u.~", deviceBlockSize);
    TRACE(TR_PVRGTS, "Invalid device block size: %u.\n", deviceBlockSize);
    return 30;
  }
  *fourthLabel = 0;
  *labelBlocks = 0;
  int rc = PvrTapeREW(drive);
  if (rc != 0) return rc;
  const uint32_t length = deviceBlockSize != 0 ? deviceBlockSize : kLabelSize;
  uint8_t block[kLabelBlock];
  uint32_t got = 0;
  // One block, checked within what was read: at least a label's length and
  // the signature.
  auto readBlock = [&]() {
    // Clearing the buffer keeps bytes of the previous label from showing up behind a shorter read.
    std::memset(block, 0, sizeof block);
    got = 0;
    int r = PvrTapeRead(drive, block, length, &got);
    // The clamp keeps the later length tests within what the buffer can hold, whatever count the
    // drive call reports.
    if (r == 0 && got > length) got = length;
    if (r == 0) ConvertToAscii(block, static_cast<int>(got < kLabelSize ? got : kLabelSize));
    return r;
  };
  auto shortBlock = [&]() {
    if (got >= static_cast<uint32_t>(kLabelSize)) return false;
    TRACE(TR_PVRGTS, "Read %d bytes, expecting %d.\n", static_cast<int>(got), kLabelSize);
    return true;
  };
  auto signature = [&](const char* sig) {
    if (std::memcmp(block, sig, 4) == 0) return true;
    TRACE(TR_PVRGTS, "Signature did not match.\n");
    return false;
  };

  rc = readBlock();
  // Code 3 on the very first read becomes 21, separate from the 20 for an unsuitable label. On the
  // HDR1 and HDR2 reads the same code ends the group successfully.
  if (rc == 3) return 21;
  if (rc != 0) return rc;
  // The length is tested first, so the signature is compared against a full label.
  if (shortBlock() || !signature("VOL1")) return 20;
  std::memcpy(vol1, block, kLabelSize);
  TRACE(TR_PVRGTS, "Read VOL1 block from drive %s; sig=%.*s, volSer=%.*s.\n", Display(drive), 4, vol1, 6, vol1 + 4);
  *labelBlocks = 1;
  // Blanks stand for labels that turn out to be absent, so a successful early exit leaves all the
  // buffers filled. CopyVolId relies on this when it looks at uhl1.
  Blank(hdr1);
  Blank(hdr2);
  Blank(uhl1);

  rc = readBlock();
  if (rc == 2) {
    TRACE(TR_PVRGTS, "Encountered tape mark -- HRD1 and HRD2 are optional; expected behavior.\n");
    // The tape mark takes up a block position too, so it belongs in the count that
    // BlockHomePosition uses.
    ++*labelBlocks;
    return 0;
  }
  if (rc == 3) return 0;
  if (rc != 0) return rc;
  if (shortBlock() || !signature("HDR1")) return 20;
  std::memcpy(hdr1, block, kLabelSize);
  TRACE(TR_PVRGTS, "Read HDR1 block from drive %s; sig=%.*s.\n", Display(drive), 4, hdr1);
  ++*labelBlocks;

  rc = readBlock();
  if (rc == 2) {
    TRACE(TR_PVRGTS, "Encountered tape mark -- HRD2 is optional; expected behavior.\n");
    ++*labelBlocks;
    return 0;
  }
  if (rc == 3) return 0;
  if (rc != 0) return rc;
  if (shortBlock() || !signature("HDR2")) return 20;
  std::memcpy(hdr2, block, kLabelSize);
  TRACE(TR_PVRGTS, "Read HDR2 block from drive %s; sig=%.*s.\n", Display(drive), 4, hdr2);
  ++*labelBlocks;

  rc = readBlock();
  if (rc == 2) {
    TRACE(TR_PVRGTS, "Encountered tape mark -- UHL1 is optional; expected behavior.\n");
    ++*labelBlocks;
    return 0;
  }
  if (rc != 0) return rc;
  if (shortBlock()) return 20;
  *fourthLabel = 1;
  // fourthLabel is already 1 at this point, even if the signature is wrong. PvrGtsReadLabel stores
  // the flag after a result of 0, so a rejected label does not reach the volume descriptor.
  if (!signature("UHL1")) return 20;
  std::memcpy(uhl1, block, kLabelSize);
  TRACE(TR_PVRGTS, "Read UHL1 block from drive %s; sig=%.*s, label=%.*s.\n", Display(drive), 4, uhl1, 32, uhl1 + 4);
  ++*labelBlocks;
  // One more read moves past the tape mark behind UHL1 and counts it.
  if (readBlock() == 2) {
    TRACE(TR_PVRGTS, "Encountered tape mark -- expected behavior.\n");
    ++*labelBlocks;
  }
  return 0;
}

// Reverses BuildVolumeLabels. A name ends at the first blank or zero byte, or at the field width,
// so out needs up to 33 bytes including the terminator. If VOL1 holds the marker but uhl1 is
// blank, the result is an empty name.
void CopyVolId(const char* vol1, const char* uhl1, char* out) {
  int n = 0;
  while (n < 6 && vol1[4 + n] != ' ' && vol1[4 + n] != '\0') {
    out[n] = vol1[4 + n];
    ++n;
  }
  out[n] = '\0';
  if (std::strcmp(out, "*UHL1*") != 0) return;
  n = 0;
  while (n < 32 && uhl1[4 + n] != ' ' && uhl1[4 + n] != '\0') {
    out[n] = uhl1[4 + n];
    ++n;
  }
  out[n] = '\0';
}

}  // namespace pvr

namespace {

// VOL1 (and UHL1 for a long name) of a volume name of 1 to 32 characters.
void BuildVolumeLabels(const char* name, char* vol1, char* uhl1) {
  Blank(vol1);
  Blank(uhl1);
  Put(vol1, 0, "VOL1");
  const size_t length = std::strlen(name);
  // Up to six characters fit in VOL1 itself. From seven on, VOL1 carries the marker that CopyVolId
  // looks for, and the name goes to UHL1. The length is not checked here, so callers must keep to
  // 32.
  if (length <= 6) {
    std::memcpy(vol1 + 4, name, length);
    return;
  }
  Put(vol1, 4, "*UHL1*");
  Put(uhl1, 0, "UHL1");
  std::memcpy(uhl1 + 4, name, length);
}

}  // namespace

void PvrTapeBuildVolumeLabels(const char* name, char* vol1, char* uhl1) { BuildVolumeLabels(name, vol1, uhl1); }

// blockSize is merely recorded in HDR2. The labels themselves are written with a device block size
// of 0, which makes WriteLabelBlocks use kLabelSize as the length.
int PvrGtsWriteLabel(MmsDriveDesc* drive, int /*ignored*/, uint32_t blockSize, uint32_t format, const char* volName) {
  // Looking at 33 characters is enough to tell a name of 32 from one that is too long.
  const size_t length = volName != nullptr ? strnlen(volName, 33) : 0;
  if (length < 1 || length > 32) {
    outMsgf(8817, volName != nullptr ? volName : "", 32);
    return 30;
  }
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
  BuildVolumeLabels(volName, vol1, uhl1);
  // PvrTapeSetLabels passes old HDR1 fields on, so the buffer must not be left uninitialized.
  Blank(hdr1);
  Blank(hdr2);
  PvrTapeSetLabels(vol1, hdr1, hdr2, " ", format, blockSize);
  return pvr::WriteLabelBlocks(drive, volName, vol1, hdr1, hdr2, uhl1, format, 0, nullptr);
}

// Sets the drive mode, reads the label group and puts the name into volName, which must hold 33
// bytes. The volume descriptor may be missing; its updates are then skipped and the name is still
// delivered. If reading fails, volName and the stored labels keep their old contents.
int PvrGtsReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, uint32_t deviceBlockSize, char* volName, int* flag) {
  if (drive == nullptr || volName == nullptr) return 30;
  GtsVolDesc* v = PvrGtsVol(mp);
  uint32_t format = 0;
  if (v != nullptr && v->fmt != 0) format = v->fmt;
  else PvrHighestDensityFormat(drive, mp != nullptr ? mp->mountMode : 0, drive->pathDevType, &format);

  // Starting with 5, the retry code, lets the loop run the first time. An error that the handler
  // clears is turned back into 5 and so uses up one of the same four attempts.
  int rc = 5;
  for (int attempt = 0; attempt < kResetRetries && rc == 5; ++attempt) {
    rc = PvrTapeSetMode(drive, format, deviceBlockSize);
    if (rc != 0 && rc != 5) {
      int handled = pvr::GtsErrorHandler(nullptr, drive, rc);
      if (handled != 0) return handled;
      rc = 5;
    }
  }
  if (rc == 5) {
    outMsgf(8838, Display(drive));
    return 30;
  }
  // The read below rewinds and moves the tape, so the remembered position and buffered block are
  // dropped beforehand. They stay unknown if the read fails.
  if (v != nullptr) {
    v->nextBlock = pvr::kUnknownBlock;
    v->bufBlock = pvr::kUnknownBlock;
    v->lastOp = GTS_NONE;
  }
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
  int fourth = 0, blocks = 0;
  rc = 5;
  // ReadLabelBlocks rewinds first, so each attempt starts again at VOL1.
  for (int attempt = 0; attempt < kResetRetries && rc == 5; ++attempt)
    rc = pvr::ReadLabelBlocks(drive, deviceBlockSize, vol1, hdr1, hdr2, uhl1, &fourth, &blocks);
  if (rc == 5) {
    outMsgf(8838, Display(drive));
    return 30;
  }
  if (rc != 0) return rc;
  if (v != nullptr) {
    v->fourthLabel = fourth;
    v->labelBlocks = blocks;
  }
  pvr::CopyVolId(vol1, uhl1, volName);
  if (flag != nullptr) *flag = 0;
  if (v != nullptr) {
    // labelBlocks has to be stored before this call, because BlockHomePosition reads it on LTO
    // types: 4 label blocks make block 4 the next one.
    v->nextBlock = BlockHomePosition(mp);
    uint32_t id = 0;
    if (drive->pathDevType != DEVTYPE_GENERICTAPE) {
      int idRc = PvrTapeReadBlkId(drive, &id);
      if (idRc == 0) {
        v->firstBlockId = static_cast<int32_t>(id);
      } else {
        // A failed query does not fail the label read; -1 records that the id is not known.
        // Generic tape drives are not asked, and firstBlockId keeps its value.
        v->firstBlockId = -1;
        TRACE(TR_PVRNTP, "PvrTapeReadBlkId failed, rc=%d\n", idRc);
      }
    }
    std::memcpy(v->vol1Label, vol1, kLabelSize);
    std::memcpy(v->hdr1Label, hdr1, kLabelSize);
    std::memcpy(v->hdr2Label, hdr2, kLabelSize);
    std::memcpy(v->uhl1Label, uhl1, kLabelSize);
  }
  return 0;
}
