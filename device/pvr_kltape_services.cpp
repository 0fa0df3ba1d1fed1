// Device services of the native tape device types (6720, 6730, 6742 and LTO
// on Kltape): volume names, device-class attributes, drive identification,
// readiness, unloading with the drive's message log, labels outside a
// mount, the display, old volume attributes and the capacity estimate; and
// the rows of both vectors for these types. See device/README.md ("Native
// tape volumes").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/pvr_calls.h"
#include "device/pvr_int.h"
#include "device/pvr_kltape.h"
#include "device/pvr_road_calls.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Longest volume name accepted, in characters without the terminator. NtpResolveVolName and
// NtpWriteLabel scan one character further than this, so a name of 33 or more measures 33 and is
// refused without being read to its end.
constexpr int kMaxName = 32;
// 256 KiB. NtpWriteLabel puts it in new labels, and NtpConvVolAttr assumes it for version 1 and 2
// attributes, from which it takes no block size.
constexpr uint32_t kLargeBlock = 262144;

// Turns both a null drive and a null string from the library manager into an empty text, so the
// result can go straight to a %s.
const char* Display(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}
const char* LibraryName(const MmsDriveDesc* d) { return d != nullptr && d->library != nullptr ? d->library->name : ""; }

// Marks the cached tape position as unknown. The callers do this before operations that can move
// the tape or find another one loaded; a stale nextBlock would let later positioning start from
// the wrong block. A mount without a volume descriptor has nothing to forget.
void ForgetPosition(pvrMountDesc* mp) {
  if (NtpVol(mp) == nullptr) return;
  NtpVolDesc* v = NtpVol(mp);
  v->nextBlock = kNtpUnknown;
  v->bufBlock = kNtpUnknown;
  v->priorOp = NTP_NONE;
}

// The table entry's capacity (megabytes) for a format, 0 when no row of
// the capacity list holds it; and the ratio for exactly that format.
uint32_t TableCapacity(const DevSupInfoTable* row, uint32_t format, uint32_t* ratio) {
  *ratio = 0;
  // This return also guards the trace further down, which reads row->name.
  if (row == nullptr || row->capacity == nullptr) return 0;
  const DevSupCapacity& c = *row->capacity;
  uint32_t megabytes = 0;
  // The list is searched from its end, so the last matching row wins. A row matches when it
  // contains every bit of the format: format 0x4 matches a row for 0x6, because 0x6 & 0x4 is 0x4.
  // Format 0 is excluded because it would otherwise match whatever row came first.
  for (int i = c.capacityCount - 1; i >= 0; --i)
    if (format != 0 && (c.capacities[i].first & format) == format) {
      megabytes = c.capacities[i].second;
      TRACE(TR_PVRNTP, "Found estimated capacity of %d for format %.8X.\n", static_cast<int>(megabytes),
            static_cast<unsigned>(format));
      break;
    }
  // A matching row that holds 0 megabytes ends here too, so it counts as no match and its ratio is
  // not looked up.
  if (megabytes == 0) {
    TRACE(TR_PVRNTP, "Could not match %.8X with %s entries in the Device Support Table.\n",
          static_cast<unsigned>(format), row->name);
    return 0;
  }
  // Here the format must be equal, not merely contained. Format 0x4 can take its capacity from a
  // row for 0x6 and still find no ratio; the ratio then stays 0, which the callers treat as 1.
  for (int i = c.ratioCount - 1; i >= 0; --i)
    if (c.ratios[i].first == format) {
      *ratio = c.ratios[i].second;
      TRACE(TR_PVRNTP, "Found compression ratio of %d for format %.8X.\n", static_cast<int>(*ratio),
            static_cast<unsigned>(format));
      break;
    }
  return megabytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and attributes
// ---------------------------------------------------------------------------

int NtpResolveVolName(pvrClassDesc*, const char* name, char* out, int outSize) {
  // A null name counts as empty and resolves to an empty string with answer 1. The output needs
  // room for the terminator as well: a six-character name is refused with outSize 6 and accepted
  // with 7. On refusal the output is left untouched.
  const size_t n = name != nullptr ? strnlen(name, kMaxName + 1) : 0;
  if (n > static_cast<size_t>(kMaxName) || out == nullptr || outSize <= static_cast<int>(n)) return 0;
  // The cast to unsigned char is required: toupper is undefined for a negative char, which a byte
  // above 0x7F can be.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  out[n] = '\0';
  return 1;
}

// Works on an upper-cased copy of the name, cut at 4096 characters, while the pattern goes to the
// matcher exactly as given. Any nonzero answer of the matcher becomes 1, and a null name or
// pattern matches nothing.
int NtpMatchVolName(pvrClassDesc*, const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return 0;
  std::string upper(name, strnlen(name, 4096));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return pvr::MatchText(upper.c_str(), pattern) != 0 ? 1 : 0;
}

// The shared class check does the work and fills count and badIndex. What is particular to these
// types is the mask, which names the maximum capacity and drive letter attributes.
int NtpValidateAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {
  return pvr::ValidateClassAttribs(devType, existing, items, count, badIndex,
                                   PvrAttrBit(PVR_ATTR_MAXCAPACITY) | PvrAttrBit(PVR_ATTR_DRIVELETTER));
}

// Fills the class record from the attribute items. For a definition the defaults go in first and
// the items are stored afterwards; the other order would overwrite what the administrator gave.
// For an update (definition 0) no defaults are applied, so values already in the record are not
// reset.
int NtpExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int definition) {
  if (r == nullptr) return 21;
  if (definition != 0) {
    r->mountLimit = PVR_MOUNTLIMIT_DRIVES;
    r->mountWait = 60;
    r->mountRetention = 60;
    r->format = 0;
    std::snprintf(r->prefix, sizeof r->prefix, "ORVA");
    r->library[0] = '\0';
    // The defaulted fields are marked as present. The bits are ORed in, so marks already in the
    // record survive.
    r->attrMask |= PvrAttrBit(PVR_ATTR_FORMAT) | PvrAttrBit(PVR_ATTR_MOUNTWAIT) | PvrAttrBit(PVR_ATTR_MOUNTLIMIT) |
                   PvrAttrBit(PVR_ATTR_MOUNTRETENTION) | PvrAttrBit(PVR_ATTR_PREFIX) | PvrAttrBit(PVR_ATTR_LIBRARY);
  }
  pvr::StoreClassAttribs(items, count, r, pvr::kCommonAttribPlaces, "~");
  return 0;
}

// The shared helper works out the library and calls the function passed to it. If the library
// manager has no such slot, the wrapper in pvrlib answers 145.
int NtpDeleteVolume(pvrClassDesc* cls, const char* volName) {
  return pvr::CallClassLibrary(cls, volName, pvrlib::MmsDeleteVolume);
}
int NtpRejectVolume(pvrClassDesc* cls, const char* volName) {
  return pvr::CallClassLibrary(cls, volName, pvrlib::MmsRejectVolume);
}

// A null buffer is accepted and the answer is still 0.
int NtpGetDriveName(pvrClassDesc*, char* out) {
  // A tape class names no drive of its own.
  if (out != nullptr) out[0] = '\0';
  return 0;
}

// ---------------------------------------------------------------------------
// Drives
// ---------------------------------------------------------------------------

int Ntp6720GetModel(void* record) { return NtpOpGetModel(static_cast<PvrModelRecord*>(record), DEVTYPE_6720); }
// The GetModel functions share one operation and differ in the device type they pass. The untyped
// record must point to a PvrModelRecord, since the cast checks nothing.
int Ntp6730GetModel(void* record) { return NtpOpGetModel(static_cast<PvrModelRecord*>(record), DEVTYPE_6730); }
int Ntp6742GetModel(void* record) { return NtpOpGetModel(static_cast<PvrModelRecord*>(record), DEVTYPE_6742); }
int NtpLTOGetModel(void* record) { return NtpOpGetModel(static_cast<PvrModelRecord*>(record), DEVTYPE_LTO); }

// Answers 1 for ready and 0 for not ready or no drive, the reverse of the neighbouring services,
// where 0 is success. The position is forgotten before the drive is asked, so it is lost even when
// the drive turns out not to be ready.
int NtpTestReady(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (drive == nullptr) return 0;
  TRACE(TR_PVRNTP, "Testing readiness of drive %s.\n", Display(drive));
  ForgetPosition(mp);
  int rc = NtpOpTestReady(drive);
  if (rc == 0) return 1;
  // Code 9 is also recorded on the volume, where NtpGetVolInfo reports it as item 6. Other
  // failures leave no trace on the mount.
  if (rc == 9 && NtpVol(mp) != nullptr) NtpVol(mp)->hardError = 1;
  return 0;
}

// Unloads the tape, then reads the messages the drive has logged. The unload alone decides the
// answer, 0 or 30; the log pages can change the drive's state and issue messages but not the
// result.
int NtpEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (drive == nullptr) return 30;
  TRACE(TR_PVRNTP, "Ejecting volume from drive %s.\n", Display(drive));
  ForgetPosition(mp);
  int rc = 5;
  // Code 5 is worth another try, up to four in total; rc starts at 5 so that the loop is entered.
  // With answers 5, 5, 0 the operation is called three times and the result is 0, while any other
  // code stops the loop at once.
  for (int attempt = 0; attempt < 4 && rc == 5; ++attempt) rc = NtpOpOFFL(drive);
  const int result = rc == 0 ? 0 : 30;
  // Drives of this type skip the message log and return the unload result directly.
  if (drive->devType == DEVTYPE_LTO_NATIVE) return result;
  // A drive that keeps reporting a message cannot hold the unload: at most
  // kNtpEjectLogPages pages are read.
  for (int page = 0; page < kNtpEjectLogPages; ++page) {
    // The buffer is cleared for every page, so nothing from the previous page can be taken for
    // part of a shorter one.
    uint8_t log[kltape::kLogSenseSize] = {};
    size_t length = 0;
    // A failed log read just ends the loop; the result of the unload stands.
    if (NtpOpGetLogPage(drive, log, sizeof log, &length) != 0) break;
    // Kind and code are taken only if the returned length covers them. A page too short for its
    // kind counts as kind 0 and ends the loop; one too short for both code characters gets an
    // empty code, which matches none of the comparisons.
    const uint8_t kind = length > kltape::kPageKind ? log[kltape::kPageKind] : 0;
    const char code[3] = {length > kltape::kPageCode + 1 ? static_cast<char>(log[kltape::kPageCode]) : '\0',
                          length > kltape::kPageCode + 1 ? static_cast<char>(log[kltape::kPageCode + 1]) : '\0', '\0'};
    if (kind == 1) {
      // Once the drive is offline, further pages of this kind are read but ignored. So code 42
      // takes the drive offline and issues message 8792 at most once per call, and a 55 arriving
      // after it has no effect.
      if (drive->online == 0) continue;
      if (std::strcmp(code, "42") == 0) {
        drive->online = 0;
        LocalDate(&drive->offlineDate);
        outMsgf(8792, Display(drive));
      } else if (std::strcmp(code, "55") == 0) {
        outMsgf(8914, Display(drive), LibraryName(drive));
        // A cleaning frequency of -1 keeps the drive from being marked for cleaning, though the
        // message goes out anyway.
        if (drive->cleanFreq != -1) drive->needsClean = 1;
      }
    } else if (kind == 2) {
      // Without a mount there is no volume name to act on, but later pages may still concern the
      // drive, so reading goes on.
      if (mp == nullptr) continue;
      if (std::strcmp(code, "60") == 0 || std::strcmp(code, "61") == 0 || std::strcmp(code, "64") == 0) {
        // The code is read as hexadecimal, so "60" becomes 96 and the trace's %.2X prints it as 60
        // again.
        const int mim = static_cast<int>(std::strtol(code, nullptr, 16));
        // Message 8830 is issued only when the volume was really made read-only; message 8831
        // follows in either case.
        if (PvrRoadMakeVolReadOnly(mp->volName) == 0) outMsgf(8830, PvrDevTypeString(drive->devType), mp->volName, mim);
        TRACE(TR_PVRNTP, "For volume %s received notification of excessive media failures (MIM %.2X).~", mp->volName,
              static_cast<unsigned>(mim));
        outMsgf(8831, mp->volName);
      }
    } else {
      // Any other kind, including 0, is taken as the end of the messages.
      break;
    }
  }
  return result;
}

// Reads the labels of the loaded tape and returns the volume name. The recording format has to be
// set before the blocks are read, and the volume descriptor, if there is one, is updated only
// after the whole read has succeeded. A mount is not required; the name comes back without one.
int NtpReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* volNameOut, void* flag) {
  if (drive == nullptr || volNameOut == nullptr) return 30;
  TRACE(TR_PVRNTP, "Reading label from volume in drive %s.\n", Display(drive));
  NtpVolDesc* v = NtpVol(mp);
  uint32_t format = 0;
  // A format already known for the volume is used as it is. Otherwise the drive's highest density
  // format for the mount mode is taken, with mode 0 when there is no mount.
  if (v != nullptr && v->format != 0) {
    format = v->format;
  } else {
    int rc = PvrHighestDensityFormat(drive, mp != nullptr ? mp->mountMode : 0, drive->devType, &format);
    if (rc != 0) return rc;
  }
  int rc = 5;
  for (int attempt = 0; attempt < 4 && rc == 5; ++attempt) rc = NtpOpSetMode(drive, format, 0);
  // Still 5 after four tries: the operator gets message 8838 and the caller 30. Other failures go
  // through the error handler, whose answer is returned instead.
  if (rc == 5) {
    outMsgf(8838, Display(drive));
    return 30;
  }
  if (rc != 0) return pvr::NtpErrorHandler(nullptr, drive, rc, pvr::kNtpOther, "READ");
  // From here until the labels are in, the position counts as unknown, so a failed read leaves no
  // false block number behind.
  ForgetPosition(mp);
  // Local buffers keep a partial read from overwriting the labels stored in the volume descriptor.
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
  int fourth = 0;
  rc = 5;
  for (int attempt = 0; attempt < 4 && rc == 5; ++attempt)
    rc = pvr::NtpReadLabelBlocks(drive, vol1, hdr1, hdr2, uhl1, &fourth);
  if (rc == 5) {
    outMsgf(8838, Display(drive));
    return 30;
  }
  if (rc != 0) return pvr::NtpErrorHandler(nullptr, drive, rc, pvr::kNtpOther, "READ");
  if (v != nullptr) {
    v->fourthLabel = fourth;
    // Blocks are counted from 0, so the next block to read has the same number as the count of
    // label blocks: 4 when fourth is 0, 5 when it is 1.
    v->labelBlocks = 4 + fourth;
    v->nextBlock = v->labelBlocks;
    std::memcpy(v->vol1Label, vol1, kLabelSize);
    std::memcpy(v->hdr1Label, hdr1, kLabelSize);
    std::memcpy(v->hdr2Label, hdr2, kLabelSize);
    std::memcpy(v->uhl1Label, uhl1, kLabelSize);
    // The drive is asked before newVolume is looked at, so the check runs for new volumes as well,
    // but their answer is not recorded. The degraded mark is set here and not cleared on a good
    // answer.
    if (drive->devType != DEVTYPE_LTO_NATIVE && NtpOpCheckVCR(drive) == 9 && v->newVolume == 0) {
      TRACE(TR_PVRNTP, "Degraded VCR found on this volume.\n");
      v->vcrDegraded = 1;
    }
  }
  pvr::NtpCopyVolId(vol1, uhl1, volNameOut);
  // The flag must point to an int. It is written on success only.
  if (flag != nullptr) *static_cast<int*>(flag) = 0;
  return 0;
}

// Writes a fresh set of labels for the name that label points to; the last argument is ignored.
// Unlike NtpReadLabel, which falls back to the highest density, this starts the volume at the
// lowest density format the drive offers.
int NtpWriteLabel(MmsDriveDesc* drive, const void* label, int) {
  const char* name = static_cast<const char*>(label);
  if (drive == nullptr) return 30;
  TRACE(TR_PVRNTP, "Writing Label to NTP drive %s\n", Display(drive));
  const size_t n = name != nullptr ? strnlen(name, kMaxName + 1) : 0;
  // Length 0 covers both a null and an empty name, and 33 stands for anything too long. The check
  // comes before the tape is touched.
  if (n == 0 || n > static_cast<size_t>(kMaxName)) {
    outMsgf(8817, name != nullptr ? name : "", kMaxName);
    return 30;
  }
  uint32_t format = 0;
  int rc = PvrLowestDensityFormat(drive, 1, drive->devType, &format);
  if (rc != 0) return rc;
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
  PvrTapeBuildVolumeLabels(name, vol1, uhl1);
  // These two labels are filled with blanks over their whole length, without a terminator, before
  // PvrTapeSetLabels receives them. VOL1 and UHL1 are already built from the name at this point.
  std::memset(hdr1, ' ', kLabelSize);
  std::memset(hdr2, ' ', kLabelSize);
  PvrTapeSetLabels(vol1, hdr1, hdr2, " ", format, kLargeBlock);
  return pvr::NtpWriteLabelBlocks(drive, vol1, hdr1, hdr2, uhl1, format, nullptr);
}

// Kinds 1 and 3 show the caller's text beside a fixed one; any other kind drops the text. Every
// drive error is reduced to 30.
int NtpDisplayMessage(MmsDriveDesc* drive, const char* text, int kind) {
  if (drive == nullptr) return 30;
  int rc;
  if (kind == 1) rc = NtpOpLoadDisplay(drive, 0x50, "* ORVA *", text);
  else if (kind == 3) rc = NtpOpLoadDisplay(drive, 0x30, "ORVA", text);
  else rc = NtpOpLoadDisplay(drive, 0x20, "", "");
  return rc == 0 ? 0 : 30;
}

// Converts volume attributes in place to the layout marked 5. The buffer must hold
// PVR_VOLATTR_SIZE bytes whatever length comes in, because that much is cleared and reported back.
// Only the pairs version 1 or 2 with 8 bytes and version 3 with 20 are accepted; otherwise the
// answer is 21 and the buffer is unchanged.
int NtpConvVolAttr(int devType, unsigned char* attr, int* length) {
  if (attr == nullptr || length == nullptr) return 21;
  uint16_t version = 0;
  // Fewer than two bytes leave the version at 0, which no branch accepts.
  if (*length >= 2) std::memcpy(&version, attr, 2);
  uint32_t format = 0, block = kLargeBlock;
  bool ok = false;
  if ((version == 1 || version == 2) && *length == 8) {
    std::memcpy(&format, attr + 4, 4);
    ok = true;
    // Only version 1 carries a format that needs translating; version 2 and 3 formats are kept as
    // they are.
    if (version == 1) {
      uint32_t converted = 0;
      if (PvrConvertFormat(devType, format, &converted) != 0) return 21;
      format = converted;
    }
  } else if (version == 3 && *length == 20) {
    std::memcpy(&format, attr + 4, 4);
    std::memcpy(&block, attr + 8, 4);
    ok = true;
  }
  if (!ok) {
    OUT_DIAG("Bad volume attributes: ver=%d, comver=%d, len=%d.~", static_cast<int>(version),
             *length >= 4 ? static_cast<int>(GetFour(attr)) : 0, *length);
    return 21;
  }
  // Format and block size must have been copied out by now, since this clears the bytes they came
  // from. A version 3 record with block size 65536 keeps it at offset 8, while a version 2 record
  // gets 262144 there.
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  SetFour(attr, 5);
  SetFour(attr + 4, format);
  SetFour(attr + 8, block);
  SetFour(attr + 24, 1);
  *length = PVR_VOLATTR_SIZE;
  return 0;
}

// Estimates the capacity in bytes. The drive's own density report is preferred, and the Device
// Support Table is the fallback; either figure is multiplied by the table's compression ratio for
// the format. An answer of 0 means that no estimate was found.
uint64_t NtpDefaultCapacity(MmsDriveDesc* drive, const NtpVolDesc* v, int devType) {
  const int type = PvrConvertIfOpenFormat(devType);
  const uint32_t format = v != nullptr ? v->format : 0;
  uint32_t megabytes = 0;
  // A report of 0 megabytes is treated like a failed one and leads to the table.
  if (drive != nullptr && NtpOpReportDensity(drive, &megabytes, nullptr) == 0 && megabytes != 0) {
    TRACE(TR_PVRNTP, "NtpOpReportDensity returned capacity = %d \n", static_cast<int>(megabytes));
    uint32_t ratio = 0;
    const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(type);
    // The table is needed here for the ratio alone, so a missing row is no obstacle: the ratio
    // counts as 1.
    if (row != nullptr && row->capacity != nullptr)
      for (int i = row->capacity->ratioCount - 1; i >= 0; --i)
        if (row->capacity->ratios[i].first == format) {
          ratio = row->capacity->ratios[i].second;
          break;
        }
    // The cast makes the whole product 64 bits wide; 4096 megabytes in bytes would already
    // overflow 32. For 100 megabytes and ratio 2 the result is 209715200.
    const uint64_t mb = static_cast<uint64_t>(megabytes) * (ratio != 0 ? ratio : 1);
    return mb * 1048576ull;
  }
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(type);
  if (row == nullptr) {
    TRACE(TR_PVRNTP, "Could not find entry for %s in the Device Support Table.\n", PvrDevTypeString(devType));
    return 0;
  }
  uint32_t ratio = 0;
  megabytes = TableCapacity(row, format, &ratio);
  return static_cast<uint64_t>(megabytes) * (ratio != 0 ? ratio : 1) * 1048576ull;
}

// The same estimate from the table alone, for a caller with a format but no drive. An LTO row that
// is missing or does not match gives 0.
uint64_t OLtoDefaultCapacity(uint32_t format) {
  uint32_t ratio = 0;
  const uint32_t megabytes = TableCapacity(pvrlib::MmsDevSupFindEntry(DEVTYPE_LTO), format, &ratio);
  return static_cast<uint64_t>(megabytes) * (ratio != 0 ? ratio : 1) * 1048576ull;
}

// Copies one field of the volume descriptor, chosen by number, to the caller's buffer. No size is
// passed, so the caller must provide 4 bytes for a number, kLabelSize for a label and the size of
// dsn for item 21. An unknown item is reported by a diagnostic but still answers 0 and leaves the
// buffer as it was.
int NtpGetVolInfo(int item, void* mpArg, void* out) {
  auto* mp = static_cast<pvrMountDesc*>(mpArg);
  NtpVolDesc* v = NtpVol(mp);
  if (mp == nullptr || v == nullptr || out == nullptr) {
    TRACE(TR_PVRNTP, "NtpGetVolInfo:  Eithe mp, volP, or buffer is NULL\n");
    return 30;
  }
  // memcpy places no alignment demand on the caller's buffer.
  auto word = [&](int32_t value) { std::memcpy(out, &value, 4); };
  switch (item) {
    case 0: word(v->needBOT); break;
    case 1: word(v->ddrActive); break;
    case 2: word(v->writeErrState); break;
    case 3: word(v->unflushed); break;
    case 4: word(v->trailerNeeded); break;
    case 5: word(v->eovReached); break;
    case 6: word(v->hardError); break;
    case 10: std::memcpy(out, v->hdr1Label, kLabelSize); break;
    case 11: std::memcpy(out, v->hdr2Label, kLabelSize); break;
    case 12: std::memcpy(out, v->vol1Label, kLabelSize); break;
    case 15: word(static_cast<int32_t>(v->format)); break;
    case 16: word(0); break;
    case 18: word(v->priorOp); break;
    // Accepted without a diagnostic, but nothing is written.
    case 20: break;
    case 21: std::memcpy(out, v->dsn, sizeof v->dsn); break;
    case 28: word(static_cast<int32_t>(v->blocksize)); break;
    case 29: word(v->bufBlock); break;
    case 30: word(v->bufCursor); break;
    case 31: word(static_cast<int32_t>(v->bufBytes)); break;
    case 36: word(v->eotBlock); break;
    case 37: word(v->labelBlocks); break;
    case 39: word(v->nextBlock); break;
    default: OUT_DIAG("NtpGetVolInfo:  Invalid field value %d to access~", item); break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

namespace {
int SkipSlot(pvrMountDesc* mp, uint32_t low, uint32_t high) { return NtpSkipForward(mp, low, high); }
int ReadLabelSlot(MmsDriveDesc* d, pvrMountDesc* mp, char* out, void* flag) { return NtpReadLabel(d, mp, out, flag); }
}  // namespace

// The positioning and data calls of these types. Designated initialisers must follow the order in
// which the struct declares its members, so a new slot has to be added at the matching place.
const PvrCallVectorIO NtpVectorIO = {
    .Open = NtpOpen,
    .Reopen = NtpReopen,
    .GetHomePos = NtpGetHomePos,
    .GetPos = NtpGetPos,
    .Pos = NtpPos,
    .Read = NtpRead,
    .Write = NtpWrite,
    .Flush = NtpFlush,
    .Dismount = NtpDismount,
    .SeekAppendPos = NtpSeekAppendPos,
    .QueryWaste = NtpQueryWaste,
    .AccessSide = nullptr,
    .SkipForward = SkipSlot,
    .PrepareClose = NtpPrepareClose,
    .ForceEOD = nullptr,
    .SetPos = NtpSetPos,
};

// Builds one row of the general vector. Parameters cover the slots that can differ between types;
// the ones written out in the body are common to every row made here, so changing one of them
// changes all the types.
#define NTP_GEN_ROW(Name, GetModelFn, DisplayFn, Resolve, MatchFn, Validate, Extract, Delete, Reject, DriveName) \
  const PvrCallVectorGen Name = {                                                                              \
      .ResolveVolName = Resolve,                                                                               \
      .MatchVolName = MatchFn,                                                                                 \
      .ValidateAttribs = Validate,                                                                             \
      .ExtractAttribs = Extract,                                                                               \
      .DeleteVolume = Delete,                                                                                  \
      .RejectVolume = Reject,                                                                                  \
      .GetDriveName = DriveName,                                                                               \
      .GetModel = GetModelFn,                                                                                  \
      .TestReady = NtpTestReady,                                                                               \
      .EjectVolume = NtpEjectVolume,                                                                           \
      .ReadLabel = ReadLabelSlot,                                                                              \
      .WriteLabel = NtpWriteLabel,                                                                             \
      .AutoLoadScratch = nullptr,                                                                              \
      .DisplayMessage = DisplayFn,                                                                             \
      .GetVolInfo = nullptr,                                                                                   \
      .ConvVolAttr = NtpConvVolAttr,                                                                           \
      .DecodeSense = NtpDecodeSenseSlot,                                                                       \
      .ErrorHandler = NtpErrorHandlerSlot,                                                                     \
  };

// The rows for 6720, 6730 and 6742 differ only in their GetModel function.
NTP_GEN_ROW(Ntp6720VectorGen, Ntp6720GetModel, NtpDisplayMessage, NtpResolveVolName, NtpMatchVolName,
            NtpValidateAttribs, NtpExtractAttribs, NtpDeleteVolume, NtpRejectVolume, NtpGetDriveName)
NTP_GEN_ROW(Ntp6730VectorGen, Ntp6730GetModel, NtpDisplayMessage, NtpResolveVolName, NtpMatchVolName,
            NtpValidateAttribs, NtpExtractAttribs, NtpDeleteVolume, NtpRejectVolume, NtpGetDriveName)
NTP_GEN_ROW(Ntp6742VectorGen, Ntp6742GetModel, NtpDisplayMessage, NtpResolveVolName, NtpMatchVolName,
            NtpValidateAttribs, NtpExtractAttribs, NtpDeleteVolume, NtpRejectVolume, NtpGetDriveName)
// LTO on Kltape: names from the generic engine, the class services from the
// LTO front's row, no display.
NTP_GEN_ROW(NtpLtoVectorGen, NtpLTOGetModel, nullptr, PvrGtsResolveVolName, PvrGtsMatchVolName, NtpValidateAttribs,
            NtpExtractAttribs, NtpDeleteVolume, NtpRejectVolume, NtpGetDriveName)
