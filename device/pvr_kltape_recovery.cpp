// Labels and error recovery of the native tape engine: the header label
// group written at the start of a volume and read back, the trailer written
// at dismount, the error handler that every failed driver request of the
// engine goes through (retries, block-id check, label verification, locate
// back, dynamic drive recovery) and ALLOWDDR's write-error list rule. See
// device/README.md ("Native tape volumes").
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "device/pvr_calls.h"
#include "device/pvr_kltape.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

// Longest volume name taken from UHL1. A buffer that receives such a name needs one more byte for
// the terminator, as in the error handler.
constexpr int kMaxName = 32;
// Resets (result 5) tolerated within one label write or one error handler call; the fifth ends it
// with message 8838 and code 30.
constexpr int kResets = 4;

// Recovery work still pending in one NtpErrorHandler call. A bit is cleared only once its step has
// succeeded, so a step that fails stays pending for the next pass.
enum Steps : unsigned {
  kVerify = 0x02,
  kLocate = 0x04,
  kShow = 0x08,
  kMove = 0x10,
  kCheckId = 0x20,
};

const char* Display(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}
const char* LibraryName(const MmsDriveDesc* d) { return d != nullptr && d->library != nullptr ? d->library->name : ""; }
int DevType(const pvrMountDesc* mp) { return mp->devClass != nullptr ? mp->devClass->devType : -1; }
const char* TypeName(const pvrMountDesc* mp) { return PvrDevTypeString(DevType(mp)); }
bool AllowDdr() {
  const PlatformOptions* p = psPlatformOptions();
  return p != nullptr && p->allowDdr != 0;
}

// Null selects PvrDynamicDriveRecovery.
pvr::NtpDriveRecoveryFunc gRecovery = nullptr;

// The volume of the failure a drive records (its flags are the drive's own).
std::mutex gFailedMutex;
// Callers must hold gFailedMutex, because the map is shared by all drives.
std::map<const MmsDriveDesc*, std::string>& Failed() {
  static std::map<const MmsDriveDesc*, std::string> m;
  return m;
}
// Returns a copy, so the name stays valid after the lock is released. A drive without a record
// gives an empty string.
std::string FailedVolume(const MmsDriveDesc* d) {
  std::lock_guard<std::mutex> g(gFailedMutex);
  auto it = Failed().find(d);
  return it == Failed().end() ? std::string() : it->second;
}
void RecordFailedVolume(const MmsDriveDesc* d, const char* volName) {
  std::lock_guard<std::mutex> g(gFailedMutex);
  Failed()[d] = volName != nullptr ? volName : "";
}

void TakeOffline(MmsDriveDesc* d) {
  d->online = 0;
  LocalDate(&d->offlineDate);
  outMsgf(8792, Display(d));
}

bool AnyPriorFailure(const MmsDriveDesc* d) {
  return d->priorReadFailed != 0 || d->priorWriteFailed != 0 || d->priorLocateFailed != 0;
}

// Writes one label block of 80 bytes: 0, the write's code, or for a short
// write 1 with ALLOWDDR and 30 without.
int WriteLabel(MmsDriveDesc* d, const uint8_t* block) {
  uint32_t done = 0;
  int rc = NtpOpWrite(d, block, kLabelSize, &done);
  // The choice of code decides what follows: 1 lets the error handler set up drive recovery, while
  // 30 makes both label writers give up at once.
  if (rc == 0 && done != static_cast<uint32_t>(kLabelSize)) rc = AllowDdr() ? 1 : 30;
  return rc;
}

// Works on a copy so that the caller's label stays in ASCII. The label must supply kLabelSize
// bytes and needs no terminator.
void Ebcdic(const char* label, uint8_t* out) {
  std::memcpy(out, label, kLabelSize);
  ConvertToEbcdic(out, kLabelSize);
}

}  // namespace

namespace pvr {

// The previous function is returned so that the caller can put it back; passing null restores the
// default recovery.
NtpDriveRecoveryFunc SetNtpDriveRecoveryForTest(NtpDriveRecoveryFunc function) {
  NtpDriveRecoveryFunc before = gRecovery;
  gRecovery = function;
  return before;
}

// Drops only the recorded name. The prior-failure flags in the drive itself stay as they are.
void NtpForgetFailedVolume(const MmsDriveDesc* drive) {
  std::lock_guard<std::mutex> g(gFailedMutex);
  Failed().erase(drive);
}

// ---------------------------------------------------------------------------
// Header labels
// ---------------------------------------------------------------------------

int NtpWriteLabelBlocks(MmsDriveDesc* drive, const char* vol1, const char* hdr1, const char* hdr2, const char* uhl1,
                        uint32_t format, pvrMountDesc* mp) {
  NtpVolDesc* v = NtpVol(mp);
  // A mount without a tape description is handled like no mount, so v is dereferenced only where
  // mp is non-null. Without a mount, errors other than a reset end in 30 with no recovery.
  if (mp != nullptr && v == nullptr) mp = nullptr;
  // "*UHL1*" in place of the volume id in VOL1 says that the real name is in UHL1, so only then is
  // the fourth label written.
  const bool fourth = std::memcmp(vol1 + 4, "*UHL1*", 6) == 0;
  uint8_t blocks[4][kLabelSize];
  Ebcdic(vol1, blocks[0]);
  Ebcdic(hdr1, blocks[1]);
  Ebcdic(hdr2, blocks[2]);
  Ebcdic(uhl1, blocks[3]);
  if (mp != nullptr) {
    v->fourthLabel = fourth ? 1 : 0;
    // Counts the labels plus the tape mark behind them: 3 + 1 = 4, or 4 + 1 = 5 with UHL1.
    // NtpWriteBOT uses it as the block number of the first data block.
    v->labelBlocks = fourth ? 5 : 4;
  }
  int resets = 0;
  for (int round = 0;; ++round) {
    // Fetched anew in each round because the error handler may have moved the volume to another
    // drive. Every round also starts over from the rewind, so a partly written group is replaced
    // as a whole.
    MmsDriveDesc* d = mp != nullptr ? mp->drive : drive;
    int rc = NtpOpREW(d);
    if (rc == 0) rc = NtpOpSetMode(d, format, 0);
    for (int i = 0; i < (fourth ? 4 : 3) && rc == 0; ++i) rc = WriteLabel(d, blocks[i]);
    if (rc == 0) rc = NtpOpWEOF(d, 1);
    if (rc == 0) {
      if (mp != nullptr && v->ddrActive != 0) {
        outMsgf(8795, "WRITE-BOT", TypeName(mp), mp->volName);
        v->ddrActive = 0;
      }
      d->priorWriteFailed = 0;
      return 0;
    }
    if (rc == 30) return 30;
    if (rc == 5) {
      // A reset needs no position recovery here, since the next round rewinds anyway.
      if (++resets <= kResets) continue;
      outMsgf(8838, Display(d));
      return 30;
    }
    if (mp == nullptr) return 30;
    // The label-write kind leads to code 11, a recovery that does not verify the labels: they are
    // just being written and cannot yet be relied on to match.
    rc = NtpErrorHandler(mp, d, rc, kNtpLabelWrite, "WRITE");
    if (rc != 0) {
      if (v->ddrActive != 0) outMsgf(8794, "WRITE-BOT", TypeName(mp), mp->volName);
      return rc;
    }
    // Bounds the rounds even if the handler keeps reporting success, as each success only means
    // that the write may be tried again.
    if (round >= 16) return 30;
  }
}

int NtpWriteBOT(pvrMountDesc* mp) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 30;
  // Unknown while the labels are written, so the error handler has no block to locate back to and
  // a failure leaves no stale position behind.
  v->nextBlock = kNtpUnknown;
  PvrTapeBuildVolumeLabels(mp->volName, v->vol1Label, v->uhl1Label);
  PvrTapeSetLabels(v->vol1Label, v->hdr1Label, v->hdr2Label, v->dsn, v->format, v->blocksize);
  int rc = NtpWriteLabelBlocks(mp->drive, v->vol1Label, v->hdr1Label, v->hdr2Label, v->uhl1Label, v->format, mp);
  if (rc != 0) return rc;
  // With three labels, blocks 0 to 2 hold labels and block 3 the tape mark, so data starts at
  // block 4.
  v->nextBlock = v->labelBlocks;
  return 0;
}

// Takes the name up to the first blank or null: "VOL1ABC   " gives "ABC". If the six characters
// are "*UHL1*", the name comes from offset 4 of the UHL1 label instead and may reach 32
// characters, so out must hold 33 bytes.
void NtpCopyVolId(const char* vol1, const char* uhl1, char* out) {
  size_t n = 0;
  while (n < 6 && vol1[4 + n] != ' ' && vol1[4 + n] != '\0') ++n;
  if (n == 6 && std::memcmp(vol1 + 4, "*UHL1*", 6) == 0) {
    n = 0;
    while (n < static_cast<size_t>(kMaxName) && 4 + n < static_cast<size_t>(kLabelSize) && uhl1[4 + n] != ' ' &&
           uhl1[4 + n] != '\0')
      ++n;
    std::memcpy(out, uhl1 + 4, n);
  } else {
    std::memcpy(out, vol1 + 4, n);
  }
  out[n] = '\0';
}

namespace {

// One label block: 0 with the label in ASCII, 2 at a tape mark, 3 at the end
// of data, 20 for a short block or the wrong signature, or the read's code.
int ReadOne(MmsDriveDesc* d, char* label, const char* signature) {
  uint8_t block[kLabelBlock] = {};
  uint32_t count = 0;
  int rc = NtpOpRead(d, block, sizeof block, &count);
  if (rc != 0) return rc;
  if (count < static_cast<uint32_t>(kLabelSize)) {
    TRACE(TR_PVRNTP, "Read %d bytes, expecting %d\n", static_cast<int>(count), kLabelSize);
    // A successful read of zero bytes counts as a tape mark; a block of 1 byte up to one less than
    // a label is an error.
    return count == 0 ? 2 : 20;
  }
  // Must come before the signature test, because the labels are in EBCDIC on tape and the
  // signatures are ASCII. The caller's buffer is filled only after the signature matches.
  ConvertToAscii(block, kLabelSize);
  if (std::memcmp(block, signature, 4) != 0) {
    TRACE(TR_PVRNTP, "Signature did not match.\n");
    return 20;
  }
  std::memcpy(label, block, kLabelSize);
  return 0;
}

int ReadGroup(MmsDriveDesc* d, char* vol1, char* hdr1, char* hdr2, char* uhl1, int* uhl1Flag) {
  int rc = NtpOpREW(d);
  if (rc != 0) return rc;
  rc = ReadOne(d, vol1, "VOL1");
  // End of data in place of VOL1 is kept apart from a tape mark there: 21 and 20, which the error
  // handler's classification turns into 77 and 51.
  if (rc == 3) return 21;
  if (rc == 2) return 20;
  if (rc != 0) return rc;
  struct Optional {
    char* label;
    const char* signature;
    const char* trace;
  } optional[3] = {
      {hdr1, "HDR1", "Encountered tape mark -- HRD1 and HRD2 are optional; expected behavior.\n"},
      {hdr2, "HDR2", "Encountered tape mark -- HRD2 is optional; expected behavior.\n"},
      {uhl1, "UHL1", "Encountered tape mark -- UHL1 is optional; expected behavior.\n"},
  };
  for (const Optional& o : optional) {
    rc = ReadOne(d, o.label, o.signature);
    // A mark or end of data at this point ends the group successfully. If it follows HDR1, for
    // example, hdr2 and uhl1 keep the blanks set by NtpReadLabelBlocks and the flag stays 0.
    if (rc == 2 || rc == 3) {
      TRACE(TR_PVRNTP, "%s", o.trace);
      d->priorReadFailed = 0;
      return 0;
    }
    if (rc != 0) return rc;
    if (o.label == uhl1) *uhl1Flag = 1;
  }
  uint8_t rest[32];
  uint32_t count = 0;
  // After all four labels the mark is still ahead, so one more read takes the tape past it, as the
  // early return above has already done.
  rc = NtpOpRead(d, rest, sizeof rest, &count);
  if (rc == 2 || rc == 3 || (rc == 0 && count == 0)) {
    TRACE(TR_PVRNTP, "Encountered tape mark -- expected behavior.\n");
    return 0;
  }
  return rc;
}

}  // namespace

int NtpReadLabelBlocks(MmsDriveDesc* drive, char* vol1, char* hdr1, char* hdr2, char* uhl1, int* uhl1Flag) {
  // Blanks stand for labels that are not on the tape. The four buffers hold kLabelSize bytes each
  // and are not null-terminated.
  std::memset(vol1, ' ', kLabelSize);
  std::memset(hdr1, ' ', kLabelSize);
  std::memset(hdr2, ' ', kLabelSize);
  std::memset(uhl1, ' ', kLabelSize);
  *uhl1Flag = 0;
  int rc = ReadGroup(drive, vol1, hdr1, hdr2, uhl1, uhl1Flag);
  // Only drive bookkeeping happens here; the volume is not moved. A first failure sets the read
  // flag, a failure on a drive already flagged takes it offline, and code 12 does so at once. The
  // caller still receives the error.
  if (rc != 0 && AllowDdr() && (rc == 1 || rc == 6 || rc == 12 || rc == 14)) {
    if (AnyPriorFailure(drive) || rc == 12) {
      TakeOffline(drive);
    } else {
      drive->priorReadFailed = 1;
    }
  }
  if (rc == 19) rc = 47;
  return rc;
}

// ---------------------------------------------------------------------------
// Trailer
// ---------------------------------------------------------------------------

int NtpWriteEOT(pvrMountDesc* mp) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || mp->drive == nullptr) return 30;
  // The block number goes into the trailer labels and is also the place to write them, so nothing
  // can be done without it.
  if (v->eotBlock == kNtpUnknown) {
    OUT_DIAG("Undefined EOT position for NTP drive %s.~", Display(mp->drive));
    return 30;
  }
  char labels[3][kLabelSize];
  PvrTapeBuildTrailer(v->hdr1Label, v->hdr2Label, v->uhl1Label, static_cast<uint32_t>(v->eotBlock), labels[0],
                      labels[1], labels[2]);
  uint8_t blocks[3][kLabelSize];
  for (int i = 0; i < 3; ++i) Ebcdic(labels[i], blocks[i]);
  // The third label is needed only for names that do not fit the six characters of VOL1: "A00001"
  // gets two trailer labels, "A000001" three.
  const int count = std::strlen(mp->volName) > 6 ? 3 : 2;
  for (int round = 0;; ++round) {
    MmsDriveDesc* d = mp->drive;
    const char* op = "WRITE";
    int rc = 0;
    // The locate is skipped if the tape already stands at the end of the data.
    if (v->eotBlock != v->nextBlock) {
      op = "LOCATE";
      rc = NtpOpLocateBlock(d, static_cast<uint32_t>(v->eotBlock));
    }
    if (rc == 0) {
      op = "WRITE";
      // From here the position is uncertain. A retry therefore finds a mismatch with eotBlock and
      // locates again before rewriting the whole trailer.
      v->nextBlock = kNtpUnknown;
      rc = NtpOpWEOF(d, 1);
      // On 4 the mark is requested once more, and the labels follow only if that request returns
      // 0.
      if (rc == 4) rc = NtpOpWEOF(d, 1);
      for (int i = 0; i < count && rc == 0; ++i) rc = WriteLabel(d, blocks[i]);
      if (rc == 0) rc = NtpOpWEOF(d, 1);
      if (rc == 4) rc = NtpOpWEOF(d, 1);
      // Goes back over the two marks around the trailer, to the end of the data. That makes it
      // correct to set nextBlock to eotBlock below.
      if (rc == 0) rc = NtpOpRSF(d, 2);
    }
    if (rc == 0) {
      if (v->ddrActive != 0) {
        outMsgf(8795, "WRITE-EOT", TypeName(mp), mp->volName);
        v->ddrActive = 0;
      }
      d->priorWriteFailed = 0;
      v->nextBlock = v->eotBlock;
      v->trailerNeeded = 0;
      return 0;
    }
    if (rc == 30) return 30;
    // op names the request that failed, and the handler uses it to choose which prior-failure flag
    // to set on the drive.
    rc = NtpErrorHandler(mp, d, rc, kNtpReadOrLocate, op);
    if (rc != 0) {
      if (v->ddrActive != 0) outMsgf(8794, op, TypeName(mp), mp->volName);
      return rc;
    }
    if (round >= 16) return 30;
  }
}

// ---------------------------------------------------------------------------
// The write-error list and the error handler
// ---------------------------------------------------------------------------

int NtpWriteErrorRule(pvrMountDesc* mp, int rc) {
  // Only code 30 is changed. The first such error of a volume puts it on the list, asks for a
  // dismount and returns 31; if the volume is already listed, it is removed and 30 stands.
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || rc != 30) return rc;
  MmsDriveDesc* d = mp->drive;
  // With the drive offline the list is neither consulted nor extended, so the error is not counted
  // against the volume.
  const bool online = d != nullptr && d->online != 0;
  if (online && PvrCheckWriteErrVol(mp->volName) != 0) {
    PvrDelWriteErrVol(mp->volName);
    v->writeErrState = -1;
    return 30;
  }
  mp->dismount = 1;
  if (online) {
    PvrAddWriteErrVol(mp->volName);
    v->writeErrState = 1;
  }
  return 31;
}

namespace {

// The classification of a result: a final code (*steps untouched), or -1
// with recovery steps added.
int Classify(pvrMountDesc* mp, MmsDriveDesc* d, int rc, unsigned* steps, int* resets) {
  switch (rc) {
    case 5:
      if (mp == nullptr) return 30;
      // The counter belongs to the handler call, so resets during its recovery steps add up with
      // the one that started it.
      if (++*resets > kResets) {
        outMsgf(8838, Display(d));
        return 30;
      }
      *steps |= kCheckId;
      return -1;
    case 6:
      if (mp != nullptr) outMsgf(8359, TypeName(mp), mp->volName, Display(d), LibraryName(d));
      return 30;
    case 7:
    case 14: return 33;
    case 8:
      if (mp != nullptr) outMsgf(8463, TypeName(mp), mp->volName);
      return 30;
    // 10 and 11 differ only in label verification: 10 checks that the right volume is on the new
    // drive, 11 skips this.
    case 10: *steps |= kMove | kVerify | kLocate | kShow; return -1;
    case 11: *steps |= kMove | kLocate | kShow; return -1;
    case 12:
      TakeOffline(d);
      return 60;
    case 15:
      outMsgf(8914, Display(d), LibraryName(d));
      // A cleanFreq of -1 exempts the drive from being marked for cleaning. In both cases the
      // result is 0, so the request does not count as failed.
      if (d->cleanFreq != -1) {
        d->needsClean = 1;
        if (mp != nullptr) mp->dismount = 1;
      }
      return 0;
    case 20: return 51;
    case 21: return 77;
    default: return 30;
  }
}

}  // namespace

// Classifies the failure, then runs the pending steps in a fixed order: id check, move, label
// check, locate, display. A failing step gives a new code that is classified in turn. 0 tells the
// caller that it may go on or repeat the request; anything else is final. mp->drive may have
// changed on return.
int NtpErrorHandler(pvrMountDesc* mp, MmsDriveDesc* drive, int rc, int kind, const char* op) {
  NtpVolDesc* v = NtpVol(mp);
  if (mp != nullptr && v == nullptr) mp = nullptr;
  if (drive == nullptr) return 30;
  // Saved on entry as the block to return to, since the tape may be rewound or moved before the
  // locate step runs.
  const int32_t remembered = v != nullptr ? v->nextBlock : kNtpUnknown;
  bool badDrive = false;
  bool setUp = false;
  bool lost = false;
  unsigned steps = 0;
  int resets = 0;
  int result = 0;
  for (;;) {
    // Runs at most once per call, and not while an earlier recovery of this volume is still
    // active; the code then goes to Classify unchanged.
    if (!setUp && AllowDdr() && mp != nullptr && v->ddrActive == 0 && (rc == 1 || rc == 6 || rc == 12 || rc == 14)) {
      setUp = true;
      const std::string prior = FailedVolume(drive);
      TRACE(TR_PVRNTP,
            "Setting up DDR for vol %s on drive %s for tapeRc = %d\n      priorReadFailed=%d, priorWriteFailed=%d,\n"
            "      priorLocateFailed=%d, priorFailedVolId=%s\n",
            mp->volName, Display(drive), rc, static_cast<int>(drive->priorReadFailed),
            static_cast<int>(drive->priorWriteFailed), static_cast<int>(drive->priorLocateFailed), prior.c_str());
      // An earlier failure recorded with a different volume points to the drive, which goes
      // offline. A repeated failure with the same volume does not, as the volume may be the cause.
      if ((AnyPriorFailure(drive) && prior != mp->volName) || rc == 12) {
        TakeOffline(drive);
        badDrive = true;
      } else {
        if (std::strcmp(op, "LOCATE") == 0) drive->priorLocateFailed = 1;
        else if (std::strcmp(op, "WRITE") == 0) drive->priorWriteFailed = 1;
        else drive->priorReadFailed = 1;
        RecordFailedVolume(drive, mp->volName);
      }
      // Codes 10 and 11 are what request the move to another drive. Other kinds keep their code,
      // so 14 becomes 33 and 1 becomes 30.
      if (kind == kNtpReadOrLocate) rc = 10;
      else if (kind == kNtpLabelWrite) rc = 11;
    }
    result = Classify(mp, drive, rc, &steps, &resets);
    if (result != -1) break;
    if (mp == nullptr) {
      result = 30;
      break;
    }
    int failed = 0;
    if (steps & kCheckId) {
      uint32_t id = 0;
      failed = NtpOpReadBlockID(drive, &id);
      if (failed == 0) {
        steps &= ~kCheckId;
        // After a reset, a matching block id means that the tape has not moved, and no further
        // step is added. If block 500 was expected and the drive reports 0, the label is verified
        // and the tape located back to 500.
        if (static_cast<int32_t>(id) != remembered) {
          steps |= kVerify | kLocate | kShow;
          // Unflushed data is gone once the position has changed. The tape is still repositioned,
          // but the result becomes 30 because repeating one request cannot bring that data back.
          if (v->unflushed != 0) lost = true;
        }
      }
    }
    if (failed == 0 && (steps & kMove)) {
      // Stays set after a successful return, so that the label and trailer writers can report the
      // outcome once their retry has finished.
      v->ddrActive = 1;
      PvrCloseDrive(drive);
      MmsDriveDesc* replacement = drive;
      NtpDriveRecoveryFunc recover = gRecovery != nullptr ? gRecovery : PvrDynamicDriveRecovery;
      int moved = recover(mp->volName, 0, mp->mountMode, mp, 0, static_cast<int>(v->format), badDrive ? 0 : 1,
                          &replacement);
      if (moved == 15) {
        result = 30;
        break;
      }
      if (moved != 0 || replacement == nullptr) {
        OUT_DIAG("Unknown failure in DDR for NTP volume %s.~", mp->volName);
        result = 21;
        break;
      }
      // Both must change: the remaining steps use the local pointer, the caller's retry uses
      // mp->drive.
      drive = replacement;
      mp->drive = replacement;
      // Starting at 5 enters the loop. Resets already counted reduce the attempts: after three,
      // one try is left; after four, none, and the result is 30.
      int mode = 5;
      while (mode == 5 && resets < kResets) {
        mode = NtpOpSetMode(drive, v->format, 0);
        if (mode == 5) ++resets;
      }
      if (mode != 0) {
        result = 30;
        break;
      }
      steps &= ~kMove;
    }
    if (failed == 0 && (steps & kVerify)) {
      outMsgf(8336, TypeName(mp), mp->volName, Display(drive));
      char name[kMaxName + 1] = "";
      failed = NtpReadLabel(drive, nullptr, name, nullptr);
      if (failed == 0) {
        // A wrong volume is final and skips classification, so that nothing is written to or read
        // from it as if it were the expected one.
        if (std::strcmp(name, mp->volName) != 0) {
          outMsgf(8339, TypeName(mp), mp->volName, Display(drive), name);
          result = 21;
          break;
        }
        steps &= ~kVerify;
      }
    }
    if (failed == 0 && (steps & kLocate)) {
      // Without a known position there is nothing to return to, and the step counts as done.
      if (remembered != kNtpUnknown) {
        failed = NtpOpLocateBlock(drive, static_cast<uint32_t>(remembered));
        if (failed == 0) v->nextBlock = remembered;
      }
      if (failed == 0) steps &= ~kLocate;
    }
    if (failed == 0 && (steps & kShow)) {
      PvrDisplayMessage(drive, mp->volName, 3);
      steps &= ~kShow;
    }
    if (failed == 0 && steps == 0) {
      result = lost ? 30 : 0;
      break;
    }
    // Steps not yet done stay pending. If the locate fails with 5, for example, the id check is
    // added and runs first, and the locate is then tried again.
    rc = failed;
  }
  // With a mount, every final error marks the volume and requests its dismount.
  if (result != 0 && mp != nullptr) {
    v->hardError = 1;
    mp->dismount = 1;
  }
  return result;
}

}  // namespace pvr

int NtpErrorHandlerSlot(pvrMountDesc* mp, void* rcArg, void* operationArg, void* positionArg, void* lengthArg) {
  NtpVolDesc* v = NtpVol(mp);
  if (v == nullptr || rcArg == nullptr || operationArg == nullptr || positionArg == nullptr || lengthArg == nullptr)
    return 30;
  const int rc = *static_cast<int*>(rcArg);
  const int operation = *static_cast<int*>(operationArg);
  const int length = *static_cast<int*>(lengthArg);
  uint32_t block = 0, offset = 0;
  // The position must decode first, because it supplies the block to return to. The decoded offset
  // is not used.
  if (!NtpDecodeTapePos(static_cast<const char*>(positionArg), length, v->hdrFormat, &block, &offset)) {
    v->priorOp = NTP_POS;
    OUT_DIAG("Position value %d not expected size (%d).~", length, v->hdrFormat == 1 ? 12 : 48);
    return 30;
  }
  v->priorOp = operation;
  // Must be set before the handler is called, which reads nextBlock on entry as the block to
  // locate back to.
  v->nextBlock = static_cast<int32_t>(block);
  if (operation == NTP_READ || operation == NTP_WRITE)
    return pvr::NtpErrorHandler(mp, mp->drive, rc, pvr::kNtpOther, operation == NTP_READ ? "READ" : "WRITE");
  OUT_DIAG("Last operation not a READ/WRITE operation for volume %s.~", mp->volName);
  return 30;
}
