// Driver operations of the drives served by the Kltape driver: one request
// per operation on the drive's open handle, the decoding of the drive's
// sense data into the device layer's return codes after a failure, and the
// operator messages that report it; the display, the message log page, the
// density report and the identification of a drive's model. Everything
// reaches the device through the platform device seam. See device/README.md
// ("Native tape volumes").
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/pvr_calls.h"
#include "device/pvr_kltape.h"
#include "device/pvr_platform.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"

using pvr::NtpSense;

namespace {

// Sense data shorter than this is not decoded. 26 bytes reach index 25, the highest byte this code
// reads (in NtpOpTracePosition).
constexpr uint32_t kMinSense = 26;
// Room for 255 sense bytes as text: the first takes 2 characters and each later one 3, so 2 + 254
// * 3 = 764, plus the terminator. A 256th byte would be dropped by NtpBuildSenseString.
constexpr size_t kSenseTextSize = 766;

// Turns a null descriptor or a missing name into an empty string, so the result can go straight to
// a %s in traces and messages.
const char* Display(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}

// Asks the drive's sense data: 0 with the record filled, 1 when the request
// fails.
int RequestSense(int fd, uint8_t kind, NtpSense* sense) {
  // One record serves both ways: its first byte selects the kind of sense wanted, and the driver's
  // answer is read back from the same buffer. On failure the caller's sense is left untouched, so
  // callers zero it first.
  uint8_t record[kltape::kSenseRecordSize] = {};
  record[0] = kind;
  if (PvrTapeIoctl(fd, kltape::REQUEST_SENSE, record, sizeof record) != 0) return 1;
  uint32_t length = 0;
  std::memcpy(&length, record + kltape::kSenseLength, 4);
  // The length comes from the driver, and later code loops up to it over the sense bytes, so it is
  // capped at what is copied. The copy itself takes kSenseMax bytes whatever the length.
  if (length > kltape::kSenseMax) length = kltape::kSenseMax;
  std::memcpy(sense->bytes, record + kltape::kSenseBytes, kltape::kSenseMax);
  sense->length = length;
  return 0;
}

// Decides whether a failed request reaches NtpShowDiagMessage at all; DiagReported may still hold
// the message back there. kShowOnlineNot7 stays quiet for result 7 or when the online flag is 0,
// and kShowEverything shows only while the kReportTestReady switch is on.
enum Show { kShow, kShowNever, kShowOnlineNot7, kShowEverything };

// One request with the failure decoded and, by the rule, shown.
int Request(MmsDriveDesc* d, const char* op, unsigned long code, void* record, size_t length, Show show) {
  // Cleared so that a value read after a failure belongs to this request. It is saved in lastErrno
  // at once, because the traces and the sense request that follow may change errno.
  errno = 0;
  if (PvrTapeIoctl(d->fd, code, record, length) == 0) return 0;
  d->lastErrno = errno;
  // valid works in both directions. Nonzero on entry lets NtpDetermineResult settle ENOSPC without
  // asking for sense data; on return it tells whether the sense record may be shown.
  int error = 0, valid = 1;
  NtpSense sense{};
  int rc = pvr::NtpDetermineResult(d, op, &error, &sense, &valid);
  bool shown = show == kShow || (show == kShowOnlineNot7 && d->online != 0 && rc != 7) ||
               (show == kShowEverything && d->diagSwitches[pvr::kReportTestReady] != 0);
  if (shown) pvr::NtpShowDiagMessage(d, op, error, rc, valid ? &sense : nullptr);
  return rc;
}

// Builds the 8-byte argument of KWIOCTOP: the operation code in bytes 0 to 3 and the count in
// bytes 4 to 7, both in host byte order. The op name is more than text for messages, since
// DiagReported compares it.
int KwOp(MmsDriveDesc* d, const char* op, int code, uint32_t count, Show show = kShow) {
  uint8_t record[8] = {};
  int32_t c = code;
  std::memcpy(record, &c, 4);
  std::memcpy(record + 4, &count, 4);
  return Request(d, op, pvr::KWIOCTOP, record, sizeof record, show);
}

// The Device Support Table entry of the drive's type, or null after the
// trace.
const DevSupInfoTable* Entry(int devType) {
  // The type passes through PvrConvertIfOpenFormat before the lookup, while the trace names the
  // type as the caller gave it.
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(PvrConvertIfOpenFormat(devType));
  if (row == nullptr)
    TRACE(TR_PVRNTP, "Could not find entry for %s in the Device Support Table.\n", PvrDevTypeString(devType));
  return row;
}

}  // namespace

namespace pvr {

// Writes the bytes as hex pairs joined by dots, so 70 00 03 becomes "70.00.03". Empty input gives
// "**NONE**".
void NtpBuildSenseString(const uint8_t* sense, uint32_t length, char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  text[0] = '\0';
  if (sense == nullptr || length == 0) {
    std::snprintf(text, size, "**NONE**");
    return;
  }
  size_t at = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const size_t need = i == 0 ? 2 : 3;
    // Stops before a byte that would not fit together with the terminator, so a short buffer cuts
    // the text between bytes and never inside a pair.
    if (at + need >= size) break;
    std::snprintf(text + at, size - at, i == 0 ? "%.2X" : ".%.2X", sense[i]);
    at += need;
  }
}

// Turns a failed operation into a device layer return code. The errno saved in the descriptor wins
// over the current one, so callers that do not save it must clear lastErrno before the operation.
// A usable sense record is left in *record for the message that follows.
int NtpDetermineResult(MmsDriveDesc* drive, const char* op, int* errorNumber, NtpSense* record, int* valid) {
  *errorNumber = drive->lastErrno != 0 ? drive->lastErrno : errno;
  // End of tape is settled from errno alone as 4, the code NtpOpDecodeSense also gives for sense
  // byte 2 of 0x0D. No sense is requested, so valid goes to 0 and a message would carry only the
  // errno.
  if (*valid != 0 && *errorNumber == ENOSPC) {
    TRACE(TR_PVRNTP, "Drive %s reached end of tape\n", Display(drive));
    *valid = 0;
    return 4;
  }
  TRACE(TR_PVRNTP, "Error performing %s operation on drive %s; errno = %d\n", op, Display(drive), *errorNumber);
  if (RequestSense(drive->fd, kltape::kSenseAfterFailure, record) != 0) {
    *valid = 0;
    return 1;
  }
  *valid = 1;
  // A short record gives the general failure 1, and clearing valid makes callers pass a null
  // record, so no half-filled bytes are printed.
  if (record->length < kMinSense) {
    TRACE(TR_PVRNTP, "Invalid sense data length:%u, expected: %u.\n", record->length, kMinSense);
    *valid = 0;
    return 1;
  }
  char text[kSenseTextSize];
  NtpBuildSenseString(record->bytes, record->length, text, sizeof text);
  TRACE(TR_PVRNTP, "Drive %s: sense=%s\n", Display(drive), text);
  return NtpOpDecodeSense(drive, record->bytes, static_cast<int>(record->length));
}

// Filters messages by result. Codes 2, 3, 4 and 13 depend on one switch and 6 on another; 5 is
// reported just for the three named operations, so a 5 from "REW" is silent while one from "FLUSH"
// is not. Renaming an op string changes this choice.
bool DiagReported(const MmsDriveDesc* drive, const char* op, int rc) {
  switch (rc) {
    case 2:
    case 3:
    case 4:
    case 13: return drive->diagSwitches[kReportEndOfData] != 0;
    case 5: return std::strcmp(op, "WRITE") == 0 || std::strcmp(op, "FLUSH") == 0 || std::strcmp(op, "RDBLKID") == 0;
    case 6: return drive->diagSwitches[kReportMediumErrors] != 0;
    default: return true;
  }
}

void NtpShowDiagMessage(MmsDriveDesc* drive, const char* op, int errorNumber, int rc, const NtpSense* record) {
  if (rc == 0) return;
  bool report = DiagReported(drive, op, rc);
  // This switch overrides the filter above: while it is on, every nonzero result that gets here is
  // reported.
  if (drive->diagSwitches[kReportTestReady] != 0) report = true;
  if (!report) return;
  // Without usable sense data the message can give only the operation and the errno.
  if (record == nullptr) {
    outMsgf(8311, Display(drive), op, errorNumber);
    return;
  }
  char description[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(description, 29000);
  char text[kSenseTextSize];
  NtpBuildSenseString(record->bytes, record->length, text, sizeof text);
  const uint8_t key = record->bytes[2];
  // Only the low four bits choose the message, whereas NtpOpDecodeSense matches the whole byte. A
  // byte of 0x43 therefore selects message 8944 although it decodes to 1.
  const int low = key & 0x0F;
  outMsgf(low == 3 || low == 4 ? 8944 : 8302, Display(drive), op, 0, static_cast<int>(key),
          static_cast<int>(record->bytes[12]), static_cast<int>(record->bytes[13]), text, description, errorNumber);
}

}  // namespace pvr

// Classes a failure by sense byte 2, refined by bytes 12 and 13, hence the minimum of 14 bytes.
// Byte 2 is matched with all eight bits, so any combination not listed ends as 1. A null drive is
// decoded by the rules for drives that are not LTO.
int NtpOpDecodeSense(MmsDriveDesc* drive, const uint8_t* sense, int length) {
  if (sense == nullptr || length < 14) return 1;
  const bool lto = drive != nullptr && drive->devType == DEVTYPE_LTO_NATIVE;
  const uint8_t asc = sense[12], ascq = sense[13];
  switch (sense[2]) {
    case 0x00:
      if (lto) return asc == 0x82 && ascq == 0x82 ? 15 : 1;
      return asc == 0x30 ? 6 : 1;
    // On LTO this makes a failed request return 0, which NtpShowDiagMessage leaves unreported;
    // other drives get 9.
    case 0x01: return lto ? 0 : 9;
    case 0x02:
      if (asc == 0x3A || asc == 0x04) return 7;
      if (!lto && asc == 0x53 && ascq == 0) return 7;
      return 1;
    case 0x03:
      // The two exact pairs must be tested before the general 6: 0x31 with 0 gives 14 and 0x30
      // with 2 gives 19, but 0x30 with 1 falls through to 6.
      if (asc == 0x31 && ascq == 0) return 14;
      if (asc == 0x30 && ascq == 2) return 19;
      return 6;
    case 0x04: return 12;
    case 0x06: return asc == 0x3A ? 7 : 5;
    case 0x07: return 8;
    case 0x08: return 3;
    case 0x0D: return 4;
    case 0x20: return 13;
    case 0x40:
    case 0x4D: return lto && asc == 0 && ascq == 2 ? 4 : 1;
    case 0x80: return 2;
    default: return 1;
  }
}

// Adapts the decoder to untyped pointers. A null length counts as 0, which the decoder answers
// with 1.
int NtpDecodeSenseSlot(MmsDriveDesc* drive, void* sense, void* length) {
  const int n = length != nullptr ? *static_cast<int*>(length) : 0;
  return NtpOpDecodeSense(drive, static_cast<const uint8_t*>(sense), n);
}

// ---------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------

int NtpOpREW(MmsDriveDesc* d) { return KwOp(d, "REW", kltape::KW_REWIND, 1); }
int NtpOpOFFL(MmsDriveDesc* d) { return KwOp(d, "OFFL", kltape::KW_UNLOAD, 1, kShowOnlineNot7); }
int NtpOpDismount(MmsDriveDesc* d) { return NtpOpOFFL(d); }
int NtpOpWEOF(MmsDriveDesc* d, uint32_t n) { return KwOp(d, "WEOF", kltape::KW_WEOF, n); }
int NtpOpFSF(MmsDriveDesc* d, uint32_t n) { return KwOp(d, "FSF", kltape::KW_FSF, n); }
int NtpOpRSF(MmsDriveDesc* d, uint32_t n) { return KwOp(d, "RSF", kltape::KW_RSF, n); }
// Sends the same rewind request as NtpOpREW, under another name and display rule.
int NtpOpTestReady(MmsDriveDesc* d) { return KwOp(d, "TESTREADY", kltape::KW_REWIND, 1, kShowEverything); }

int NtpOpReadBlockID(MmsDriveDesc* d, uint32_t* blockId) {
  uint8_t record[kltape::kBlockIdSize] = {};
  int rc = Request(d, "RDBLKID", kltape::READ_BLKID, record, sizeof record, kShow);
  // The block number sits at offset 4, where NtpOpLocateBlock also puts it. The caller's value is
  // unchanged on failure.
  if (rc == 0 && blockId != nullptr) std::memcpy(blockId, record + 4, 4);
  return rc;
}

int NtpOpLocateBlock(MmsDriveDesc* d, uint32_t blockId) {
  TRACE(TR_PVRNTP, "Locating to block %u.\n", blockId);
  uint8_t record[kltape::kBlockIdSize] = {};
  std::memcpy(record + 4, &blockId, 4);
  return Request(d, "LOCATE", kltape::LOCATE, record, sizeof record, kShow);
}

int NtpOpSetMode(MmsDriveDesc* d, uint32_t format, uint32_t blockSize) {
  TRACE(TR_PVRNTP, "Setting mode for drive %s: blocksize = %u.\n", Display(d), blockSize);
  uint8_t record[kltape::kParmsSize] = {};
  // The current parameters are read first, so that fields not overwritten below go back to the
  // drive as they were.
  int rc = Request(d, "SETMODE", kltape::QUERY_PARMS, record, sizeof record, kShow);
  if (rc != 0) return rc;
  const DevSupInfoTable* row = Entry(d->devType);
  const DevSupFormat* match = nullptr;
  // Searches from the last format to the first, and the first hit wins. An entry matches when it
  // has every requested bit: format 0x3 matches code 0x7 but not 0x5, where the AND gives 0x1. A
  // missing table row starts the loop at -1, so it does not run.
  for (int i = row != nullptr ? row->formatCount - 1 : -1; i >= 0 && match == nullptr; --i)
    if ((row->formats[i].code & format) == format) match = &row->formats[i];
  if (row != nullptr && match == nullptr)
    TRACE(TR_PVRNTP, "Could not find match for format %.8X.\n", static_cast<unsigned>(format));
  if (match == nullptr) {
    // No request failed here, so there is no errno or sense to report; the null record selects the
    // short message.
    pvr::NtpShowDiagMessage(d, "SETMODE", 0, 1, nullptr);
    return 1;
  }
  const uint8_t compression = match->compression != 0 ? 1 : 0;
  TRACE(TR_PVRNTP, "Compression setting for drive %s (format = %.8X) is %s.\n", Display(d),
        static_cast<unsigned>(format), compression != 0 ? "on" : "off");
  std::memcpy(record + kltape::kParmsBlockSize, &blockSize, 4);
  const uint8_t fixed[5] = {0, 1, compression, 1, 0};
  std::memcpy(record + kltape::kParmsFixed, fixed, sizeof fixed);
  record[kltape::kParmsByte58] = 0;
  record[kltape::kParmsByte61] = 1;
  record[kltape::kParmsByte62] = 1;
  return Request(d, "SETMODE", kltape::SET_PARMS, record, sizeof record, kShow);
}

int NtpOpFlush(MmsDriveDesc* d) { return Request(d, "FLUSH", kltape::FLUSH, nullptr, 0, kShow); }

int NtpOpRead(MmsDriveDesc* d, void* buffer, uint32_t size, uint32_t* count) {
  *count = 0;
  size_t done = 0;
  errno = 0;
  // A value left by an earlier operation would otherwise be preferred over the errno of this read.
  d->lastErrno = 0;
  const int rc = PvrDevRead(d, buffer, size, &done);
  if (rc == 0 && done > 0) {
    *count = static_cast<uint32_t>(done);
    return 0;
  }
  // A read of no bytes is judged by the sense data alone.
  int error = 0, valid = rc == 0 ? 0 : 1;
  // valid starts at 0 on this path, which makes NtpDetermineResult skip its ENOSPC shortcut and
  // ask the drive. A sense byte 2 of 0x80, for example, then returns 2 with *count still 0.
  if (rc == 0) d->lastErrno = 0;
  NtpSense sense{};
  int result = pvr::NtpDetermineResult(d, "READ", &error, &sense, &valid);
  pvr::NtpShowDiagMessage(d, "READ", error, result, valid ? &sense : nullptr);
  return result;
}

// Apart from the cartridge's write: a failure is classed from the Kltape sense, with its own diagnosis.
int NtpOpWrite(MmsDriveDesc* d, const void* data, uint32_t size, uint32_t* count) {
  *count = 0;
  size_t done = 0;
  errno = 0;
  d->lastErrno = 0;
  // Success is judged by the return code alone, so the caller must compare *count with size to
  // notice a short write.
  if (PvrDevWrite(d, data, size, &done) == 0) {
    *count = static_cast<uint32_t>(done);
    return 0;
  }
  int error = 0, valid = 1;
  NtpSense sense{};
  int result = pvr::NtpDetermineResult(d, "WRITE", &error, &sense, &valid);
  pvr::NtpShowDiagMessage(d, "WRITE", error, result, valid ? &sense : nullptr);
  return result;
}

int NtpOpLoadDisplay(MmsDriveDesc* d, uint8_t control, const char* first, const char* second) {
  uint8_t inquiry[kltape::kInquirySize] = {};
  int rc = Request(d, "QRYINQUIRY", kltape::KWIOCQRYINQUIRY, inquiry, sizeof inquiry, kShow);
  if (rc != 0) {
    TRACE(TR_PVRNTP, "KWIOCQRYINQUIRY failed on NTP drive %s.\n", d->device);
    return rc;
  }
  // A drive whose inquiry shows no display is a success with nothing sent.
  if (inquiry[kltape::kInquiryDisplay] == 0) return 0;
  uint8_t record[kltape::kDisplaySize];
  std::memset(record, ' ', sizeof record);
  record[0] = control;
  const char* texts[2] = {first != nullptr ? first : "", second != nullptr ? second : ""};
  for (int i = 0; i < 2; ++i) {
    size_t n = strnlen(texts[i], 8);
    // Centres each text in its blank-filled 8-byte field, cutting longer ones. "MOUNT" has n = 5
    // and an indent of (8 - 5) / 2 = 1, so it fills bytes 2 to 6 as the first text, or 10 to 14 as
    // the second.
    std::memcpy(record + 1 + 8 * i + (8 - n) / 2, texts[i], n);
  }
  return Request(d, "LOADDISPLAY", kltape::LOAD_DISPLAY, record, sizeof record, kShow);
}

int NtpOpSetVolId(MmsDriveDesc* d, const char* volName) {
  TRACE(TR_PVRNTP, "Setting volId for drive %s, volume %s.\n", Display(d), volName);
  uint8_t record[kltape::kParmsSize] = {};
  (void)PvrTapeIoctl(d->fd, kltape::QUERY_PARMS, record, sizeof record);
  // Clears one byte more than the copy can fill, so no tail of a longer earlier name remains and
  // the field stays terminated.
  std::memset(record + kltape::kParmsVolId, 0, kltape::kParmsVolIdMax + 1);
  std::memcpy(record + kltape::kParmsVolId, volName, strnlen(volName, kltape::kParmsVolIdMax));
  return Request(d, "SETVOLID", kltape::SET_PARMS, record, sizeof record, kShow);
}

int NtpOpGetLogPage(MmsDriveDesc* d, uint8_t* page, size_t pageSize, size_t* length) {
  TRACE(TR_PVRNTP, "Getting log page for drive %s.\n", Display(d));
  *length = 0;
  uint8_t record[kltape::kLogSenseSize] = {};
  record[0] = kltape::kMessageLogPage;
  int rc = Request(d, "GETLOGSENSE", kltape::LOG_SENSE, record, sizeof record, kShow);
  if (rc != 0) return rc;
  uint16_t n = 0;
  std::memcpy(&n, record + kltape::kLogPageLength, 2);
  // The page is copied within the record and within the caller's buffer.
  size_t copy = n;
  if (copy > sizeof record - kltape::kLogPage) copy = sizeof record - kltape::kLogPage;
  if (copy > pageSize) copy = pageSize;
  std::memcpy(page, record + kltape::kLogPage, copy);
  *length = copy;
  return 0;
}

// A failure is returned without an operator message, leaving the report to the caller. Either
// output may be null, and both are untouched on failure.
int NtpOpReportDensity(MmsDriveDesc* d, uint32_t* capacityMb, uint8_t* density) {
  TRACE(TR_PVRNTP, "Getting capacity of cartridge loaded in drive %s.\n", Display(d));
  uint8_t record[kltape::kDensitySize] = {};
  record[0] = 1;
  int rc = Request(d, "GETREPORTDENSITY", kltape::REPORT_DENSITY, record, sizeof record, kShowNever);
  if (rc != 0) return rc;
  if (capacityMb != nullptr) std::memcpy(capacityMb, record + kltape::kDensityCapacity, 4);
  if (density != nullptr) *density = record[kltape::kDensityCode];
  return 0;
}

int NtpOpHandleLostVCR(MmsDriveDesc* d, const char* volName) {
  outMsgf(8820, volName, Display(d));
  return KwOp(d, "HANDLELOSTVCR", kltape::KW_LOSTVCR, 0);
}

int NtpOpCheckVCR(MmsDriveDesc* d) {
  NtpSense sense{};
  (void)RequestSense(d->fd, kltape::kSenseDriveState, &sense);
  // A failed sense request leaves the record zeroed and so gives 0 too.
  return (sense.bytes[18] & 0x10) != 0 ? 9 : 0;
}

void NtpOpTracePosition(MmsDriveDesc* d) {
  NtpSense sense{};
  if (RequestSense(d->fd, kltape::kSenseDriveState, &sense) != 0) {
    TRACE(TR_6720POS, "Error reading Sense Data\n");
    return;
  }
  TRACE(TR_6720POS, "   SECTOR POSITION:");
  TRACE(TR_6720POS, ">> %d\n", static_cast<int>(sense.bytes[25]));
}

// Answers -1 with success and sends no request to the drive, so callers must not use the value as
// a size.
int NtpOpGetMaxBlockSize(MmsDriveDesc*, int32_t* size) {
  if (size != nullptr) *size = -1;
  return 0;
}

int NtpOpLoadTapeFullExit(NtpTapeFullExit* exit) {
  // This platform has no tape-full exit.
  if (exit != nullptr) *exit = nullptr;
  return -1;
}

int NtpOpGetDevNo(int handle, int32_t* number) {
  int32_t value = 0;
  if (PvrTapeIoctl(handle, kltape::DEVICE_NUMBER, &value, sizeof value) != 0) return 1;
  if (number != nullptr) *number = value;
  return 0;
}

// Works from a bare handle without a drive descriptor, so it classes failures itself instead of
// going through Request. It returns 21 for a null record or a type without a table entry, and 30
// when the drive cannot be queried, matches no model or is to be treated as generic.
int NtpOpGetModel(PvrModelRecord* record, int devType) {
  if (record == nullptr) return 21;
  uint8_t inquiry[kltape::kInquirySize] = {};
  int rc = 5;
  int attempts = 0;
  // Only result 5 is tried again, at once and up to four attempts in all; any other outcome ends
  // the loop.
  for (; attempts < 4 && rc == 5; ++attempts) {
    errno = 0;
    std::memset(inquiry, 0, sizeof inquiry);
    if (PvrTapeIoctl(record->handle, kltape::KWIOCQRYINQUIRY, inquiry, sizeof inquiry) == 0) {
      rc = 0;
      break;
    }
    // Tested before RequestSense, whose own request may change errno.
    if (errno == ENOSPC) {
      rc = 4;
      break;
    }
    NtpSense sense{};
    if (RequestSense(record->handle, kltape::kSenseAfterFailure, &sense) != 0 || sense.length < kMinSense) {
      rc = 1;
    } else if ((sense.bytes[2] & 0x0F) == 6) {
      rc = sense.bytes[12] == 0x3A ? 7 : 5;
    } else {
      rc = 1;
    }
  }
  if (rc == 1 || rc == 4 || rc == 7) {
    TRACE(TR_PVRNTP, "IOCTL (KWIOCQRYINQUIRY) failed on drive %s.\n", record->deviceName);
    return 30;
  }
  if (rc == 5) {
    TRACE(TR_PVRNTP, "IOCTL (KWIOCQRYINQUIRY) failed on drive %s - retried for %d times.\n", record->deviceName, 4);
    outMsgf(8838, record->deviceName);
    return 30;
  }
  const char* product = reinterpret_cast<const char*>(inquiry + kltape::kInquiryProduct);
  TRACE(TR_PVRNTP, "product_id is %.*s \n", 7, product);
  const DevSupInfoTable* row = Entry(devType);
  if (row == nullptr) return 21;
  const DevSupModel* model = nullptr;
  for (int i = row->modelCount - 1; i >= 0 && model == nullptr; --i) {
    // The table's id is compared as a prefix: "AB12" matches a product field beginning "AB12-X".
    // Empty ids are skipped because a comparison of zero bytes would match every drive. The search
    // runs from the end, so where one id is a prefix of another the longer must stand later in the
    // table.
    const size_t n = strnlen(row->models[i].productId, sizeof row->models[i].productId);
    if (n > 0 && n <= 16 && std::memcmp(product, row->models[i].productId, n) == 0) model = &row->models[i];
  }
  if (model == nullptr) {
    TRACE(TR_PVRNTP, "NtpOpGetModel: drive %s is not a %s drive.\n", record->deviceName, row->name);
    return 30;
  }
  record->model = 0;
  // The formats are stored before the generic check, so the record carries them even when that
  // check returns 30.
  record->readFormats = model->readFormats;
  record->writeFormats = model->writeFormats;
  const PlatformOptions* p = psPlatformOptions();
  if (p != nullptr && p->klTapeDriverGeneric != 0) {
    TRACE(TR_PVRNTP, "NtpOpGetModel: drive %s is a %s drive.\n", record->deviceName, row->name);
    TRACE(TR_PVRNTP, "KltapeDriverGeneri is enabled.  Treating drive as GENERIC TAPE.\n");
    return 30;
  }
  TRACE(TR_PVRNTP, "NtpOpGetModel: for drive %s in device class %s, RF=%.8X, WF=%.8X\n", record->deviceName,
        row->name, static_cast<unsigned>(model->readFormats), static_cast<unsigned>(model->writeFormats));
  return 0;
}
