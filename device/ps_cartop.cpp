// Driver operations of the cartridge drives: one request per operation on
// the drive's open handle, the decoding of the drive's sense data into the
// device layer's return codes after a failure and the operator message that
// reports it; the display, the automatic cartridge loader, the media type,
// the compression of a format, the recognition of a drive and its device
// number. Everything reaches the device through the platform device seam.
// See device/README.md ("Cartridge volumes").
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/ps_ext.h"
#include "device/pvr_calls.h"
#include "device/pvr_cart.h"
#include "device/pvr_kltape.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/tr.h"

using pvr::CartSense;

namespace {

// Sense data shorter than this is not decoded: CartDetermineResult then answers 1 and marks the
// record invalid.
constexpr uint32_t kMinSense = 26;
constexpr size_t kSenseTextSize = 766;
constexpr int kInquiryTries = 4;

// Gives the trace and message calls a string they can print with %s even when the drive or its
// name is null.
const char* Display(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}
// Returns a reference, so the word can be set as well as read. CartOpSetMode clears it and sets it
// to 1 after SET_MODE succeeds; CartShowDiagMessage reads it before it sends message 8302.
int32_t& ScsiAttached(MmsDriveDesc* d) { return d->deviceWords[0]; }

// Asks the drive's sense data: 0 with the record filled, 1 when the request
// fails.
int RequestSense(int fd, CartSense* sense) {
  uint8_t record[cart::kSenseRecordSize] = {};
  if (PvrTapeIoctl(fd, cart::REQUEST_SENSE, record, sizeof record) != 0) return 1;
  uint32_t length = 0;
  std::memcpy(&length, record + cart::kSenseLength, 4);
  // The length comes from the device. Capping it at kSenseMax keeps it within the bytes copied
  // below, which later readers rely on.
  if (length > cart::kSenseMax) length = cart::kSenseMax;
  std::memcpy(sense->bytes, record, cart::kSenseMax);
  sense->length = length;
  return 0;
}

// Selects when Failed sends the operator message. kShowOnlineNot7 sends it only for a drive marked
// online and a code other than 7, the decoder's answer for a drive that is not ready or has no
// medium.
enum Show { kShow, kShowNever, kShowOnlineNot7 };

// A failed request decoded and, by the rule, shown: its code.
int Failed(MmsDriveDesc* d, const char* op, Show show) {
  // valid goes in as 1 because CartDetermineResult also reads it: its end-of-tape shortcut is
  // taken only when it is nonzero.
  int error = 0, valid = 1;
  CartSense sense{};
  const int rc = pvr::CartDetermineResult(d, op, &error, &sense, &valid);
  const bool shown = show == kShow || (show == kShowOnlineNot7 && d->online != 0 && rc != 7);
  if (shown) pvr::CartShowDiagMessage(d, op, error, rc, valid != 0 ? &sense : nullptr);
  return rc;
}

// Common path of the single-request operations: 21 for a null drive, 0 on success, otherwise the
// decoded code from Failed.
int Request(MmsDriveDesc* d, const char* op, unsigned long code, void* record, size_t length, Show show = kShow) {
  if (d == nullptr) return 21;
  errno = 0;
  d->lastErrno = 0;
  if (PvrTapeIoctl(d->fd, code, record, length) == 0) return 0;
  // Saved before anything else runs, because the sense request made inside Failed is another
  // device call and may change errno. CartDetermineResult prefers this saved value.
  d->lastErrno = errno;
  return Failed(d, op, show);
}

void TapeOpRecord(uint8_t* record, int op, uint32_t count) {
  // Clears the whole record first, so bytes 2 and 3, between the 2-byte operation and the 4-byte
  // count at offset 4, go out as zero.
  std::memset(record, 0, 8);
  const uint16_t code = static_cast<uint16_t>(op);
  std::memcpy(record, &code, 2);
  std::memcpy(record + 4, &count, 4);
}

int TapeOp(MmsDriveDesc* d, const char* name, int op, uint32_t count, Show show = kShow) {
  uint8_t record[8];
  TapeOpRecord(record, op, count);
  return Request(d, name, cart::TAPE_OP, record, sizeof record, show);
}

// Null when the table has no entry for the type; callers must check before they use the row.
const DevSupInfoTable* Row(int devType) {
  const DevSupInfoTable* row = pvrlib::MmsDevSupFindEntry(devType);
  if (row == nullptr)
    TRACE(TR_PVRCART, "Could not find entry for %s in the Device Support Table.\n", PvrDevTypeString(devType));
  return row;
}

// A display field: blanks, the text cut to 8 characters and centred.
void Field(uint8_t* at, const char* text) {
  std::memset(at, ' ', 8);
  const size_t n = text != nullptr ? strnlen(text, 8) : 0;
  // With an odd remainder the extra blank goes to the right: a 3-character text starts at offset
  // (8 - 3) / 2 = 2 and leaves three blanks after it. No terminator is written.
  std::memcpy(at + (8 - n) / 2, text, n);
}

}  // namespace

namespace pvr {

void CartBuildSenseString(const uint8_t* sense, uint32_t length, char* text, size_t room) {
  NtpBuildSenseString(sense, length, text, room);
}

// Turns a failed request into a return code. None of its paths gives 0, so a failure cannot turn
// into success here. On return, valid tells whether the record holds usable sense data.
int CartDetermineResult(MmsDriveDesc* drive, const char* op, int* errorNumber, CartSense* record, int* valid) {
  *errorNumber = drive->lastErrno != 0 ? drive->lastErrno : errno;
  TRACE(TR_PVRCART, "Drive %s is SCSI attached.\n", Display(drive));
  // ENOSPC is taken as end of tape without asking the drive. The 4 is the same code the decoder
  // gives for sense key 0x0D, volume overflow.
  if (*valid != 0 && *errorNumber == ENOSPC) {
    TRACE(TR_PVRCART, "Drive %s reached end of tape\n", Display(drive));
    *valid = 0;
    return 4;
  }
  TRACE(TR_PVRCART, "Error performing %s operation on drive %s\n", op, Display(drive));
  if (RequestSense(drive->fd, record) != 0) {
    *valid = 0;
    return 1;
  }
  // Passing this check also guarantees that bytes 2, 12 and 13, used by the decoder and by message
  // 8302, lie within the reported length.
  if (record->length < kMinSense) {
    TRACE(TR_PVRNTP, "Invalid sense data length:%u, expected: %u.\n", record->length, kMinSense);
    *valid = 0;
    return 1;
  }
  *valid = 1;
  char text[kSenseTextSize];
  CartBuildSenseString(record->bytes, record->length, text, sizeof text);
  TRACE(TR_PVRCART, "Drive %s: sense=%s\n", Display(drive), text);
  return CartOpDecodeSense(drive, record->bytes, static_cast<int>(record->length));
}

// Sends at most one message: 8311 with the error number when there is no sense record, 8302 with
// the decoded bytes when there is one. DiagReported can suppress both.
void CartShowDiagMessage(MmsDriveDesc* drive, const char* op, int errorNumber, int rc, const CartSense* record) {
  if (rc == 0) return;
  bool report = DiagReported(drive, op, rc);
  if (!report) return;
  if (record == nullptr) {
    outMsgf(8311, Display(drive), op, errorNumber);
    return;
  }
  // While this word is 0, a failure that has a sense record ends here without a message; 8311
  // above does not depend on it.
  if (ScsiAttached(drive) == 0) return;
  char description[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(description, 29000);
  char text[kSenseTextSize];
  CartBuildSenseString(record->bytes, record->length, text, sizeof text);
  outMsgf(8302, Display(drive), op, 0, static_cast<int>(record->bytes[2]), static_cast<int>(record->bytes[12]),
          static_cast<int>(record->bytes[13]), text, description, errorNumber);
}

// Writes compression only on a match, as 0 or 1. Without a table row or a matching format it
// reports the failure under SETMODE and returns 1.
int CartDeviceSupportsCompression(MmsDriveDesc* drive, uint32_t format, int* compression) {
  const DevSupInfoTable* row = Row(drive->devType);
  bool found = false;
  // An entry matches when its code contains all bits of the requested format: code 6 matches
  // format 2, code 1 does not. Format 0 matches nothing. The loop runs to the end, so the last
  // matching entry decides.
  for (int i = 0; row != nullptr && i < row->formatCount; ++i)
    if (format != 0 && (row->formats[i].code & format) == format) {
      *compression = row->formats[i].compression != 0 ? 1 : 0;
      found = true;
    }
  if (found) return 0;
  if (row != nullptr) TRACE(TR_PVRCART, "Could not find match for format %.8X.\n", static_cast<unsigned>(format));
  CartShowDiagMessage(drive, "SETMODE", 0, 1, nullptr);
  return 1;
}

}  // namespace pvr

// Maps fixed-format SCSI sense data to a return code: byte 2 holds the sense key and flag bits,
// bytes 12 and 13 the additional code and its qualifier. Fewer than 14 bytes would not reach the
// qualifier, so they give 1.
int CartOpDecodeSense(MmsDriveDesc*, const uint8_t* sense, int length) {
  if (sense == nullptr || length < 14) return 1;
  const uint8_t asc = sense[12], ascq = sense[13];
  // The whole byte is compared, flag bits included. That is how 0x80, the filemark bit with key 0,
  // gives 2, and 0x20, the incorrect-length bit with key 0, gives 13.
  switch (sense[2]) {
    // Additional code 0x3A means no medium is present and 0x04 that the unit is not ready; both
    // become 7.
    case 0x02: return asc == 0x3A || asc == 0x04 ? 7 : 1;
    case 0x03:
      if (asc == 0x31 && ascq == 0) return 14;
      if (asc == 0x30 && ascq == 2) return 19;
      return 6;
    case 0x06: return asc == 0x3A ? 7 : 5;
    case 0x07: return 8;
    case 0x08: return 3;
    case 0x0D: return 4;
    case 0x20: return 13;
    case 0x80: return 2;
    default: return 1;
  }
}

// Adapter for callers that hold untyped pointers. length must point to an int; a null one counts
// as 0, which the decoder answers with 1.
int CartDecodeSenseSlot(MmsDriveDesc* drive, void* sense, void* length) {
  const int n = length != nullptr ? *static_cast<int*>(length) : 0;
  return CartOpDecodeSense(drive, static_cast<const uint8_t*>(sense), n);
}

// ---------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------

int CartOpREW(MmsDriveDesc* d) { return TapeOp(d, "REW", cart::OP_REWIND, 1); }
// Unloading an empty or not ready drive gives 7, which is returned but not shown to the operator;
// neither are failures on a drive that is not online.
int CartOpOFFL(MmsDriveDesc* d) { return TapeOp(d, "OFFL", cart::OP_UNLOAD, 1, kShowOnlineNot7); }
int CartOpDismount(MmsDriveDesc* d) { return CartOpOFFL(d); }
int CartOpWEOF(MmsDriveDesc* d, uint32_t n) { return TapeOp(d, "WEOF", cart::OP_WEOF, n); }
int CartOpFSF(MmsDriveDesc* d, uint32_t n) { return TapeOp(d, "FSF", cart::OP_FSF, n); }
int CartOpRSF(MmsDriveDesc* d, uint32_t n) { return TapeOp(d, "RSF", cart::OP_RSF, n); }

// Reverses the usual convention: 1 means ready, 0 means not ready, including for a null drive. The
// test is a real rewind, so the tape position is lost. Failures are not shown.
int CartOpTestReady(MmsDriveDesc* d) {
  return TapeOp(d, "TESTREADY", cart::OP_REWIND, 1, kShowNever) == 0 ? 1 : 0;
}

// The caller's block number is left unchanged when the request fails.
int CartOpReadBlockID(MmsDriveDesc* d, uint32_t* blockId) {
  uint32_t id = 0;
  const int rc = Request(d, "RDBLKID", cart::READ_BLKID, &id, sizeof id);
  if (rc == 0 && blockId != nullptr) *blockId = id;
  return rc;
}

int CartOpLocateBlock(MmsDriveDesc* d, uint32_t blockId) {
  uint32_t id = blockId;
  return Request(d, "LOCATE", cart::LOCATE, &id, sizeof id);
}

int CartOpSetMode(MmsDriveDesc* d, uint32_t format, uint32_t blockSize) {
  if (d == nullptr) return 21;
  // Cleared up front, so the drive counts as attached again only if SET_MODE succeeds below.
  d->deviceWords[0] = 0;
  d->deviceWords[1] = 0;
  TRACE(TR_PVRCART, "Setting mode for drive %s: blocksize = %u, formatCode = %.8X.\n", Display(d), blockSize,
        static_cast<unsigned>(format));
  int compression = 0;
  if (pvr::CartDeviceSupportsCompression(d, format, &compression) == 0) {
    uint8_t record[cart::kModeSize] = {};
    errno = 0;
    // The current mode is read first so that the fields not changed below go back to the drive as
    // it reported them.
    if (PvrTapeIoctl(d->fd, cart::QUERY_MODE, record, sizeof record) != 0) {
      // A drive without this mode interface: nothing to set.
      return 0;
    }
    std::memcpy(record + cart::kModeBlockSize, &blockSize, 4);
    record[cart::kModeByte16] = 0;
    record[cart::kModeCompression] = static_cast<uint8_t>(compression);
    record[cart::kModeByte19] = 1;
    errno = 0;
    d->lastErrno = 0;
    if (PvrTapeIoctl(d->fd, cart::SET_MODE, record, sizeof record) == 0) {
      TRACE(TR_PVRCART, "Drive %s is SCSI attached.\n", Display(d));
      ScsiAttached(d) = 1;
      return 0;
    }
    d->lastErrno = errno;
  }
  // Reached both when the format is not supported and when SET_MODE fails.
  return Failed(d, "SETMODE", kShow);
}

int CartOpFlush(MmsDriveDesc* d) { return Request(d, "FLUSH", cart::FLUSH, nullptr, 0); }

int CartOpRead(MmsDriveDesc* d, void* buffer, uint32_t size, uint32_t* count) {
  *count = 0;
  size_t done = 0;
  errno = 0;
  // With this cleared and no errno stored after a failure, CartDetermineResult falls back to errno
  // unless PvrDevRead itself has set the field.
  d->lastErrno = 0;
  if (PvrDevRead(d, buffer, size, &done) == 0) {
    // A successful read of zero bytes is how a tape driver reports a filemark, so it gives the
    // same code 2 as the filemark bit in the sense data.
    if (done == 0) return 2;
    *count = static_cast<uint32_t>(done);
    return 0;
  }
  return Failed(d, "READ", kShow);
}

int CartOpWrite(MmsDriveDesc* d, const void* data, uint32_t size, uint32_t* count) {
  *count = 0;
  size_t done = 0;
  errno = 0;
  d->lastErrno = 0;
  if (PvrDevWrite(d, data, size, &done) == 0) {
    *count = static_cast<uint32_t>(done);
    return 0;
  }
  // A write that fails with ENOSPC comes back as 4, end of tape; the count stays 0 on any failure.
  return Failed(d, "WRITE", kShow);
}

// The record is the function byte followed by two 8-character fields at offsets 1 and 9. A failure
// is returned but not shown.
int CartOpLoadDisplay(MmsDriveDesc* d, uint8_t function, const char* first, const char* second) {
  uint8_t record[cart::kDisplaySize];
  record[0] = function;
  Field(record + 1, first);
  Field(record + 9, second);
  return Request(d, "LOADDISPLAY", cart::LOAD_DISPLAY, record, sizeof record, kShowNever);
}

int CartOpQueryACL(MmsDriveDesc* d) {
  uint8_t record[8];
  TapeOpRecord(record, cart::OP_REWIND, 1);
  // The rewind serves as a probe: if it succeeds the answer is 1, and only after a failure is the
  // sense data consulted. This also moves a loaded tape to its beginning.
  if (PvrTapeIoctl(d->fd, cart::TAPE_OP, record, sizeof record) == 0) return 1;
  CartSense sense{};
  // Byte 3 is needed below, so at least four bytes must have been reported; otherwise the answer
  // is 1.
  if (RequestSense(d->fd, &sense) != 0 || sense.length <= 3) return 1;
  TRACE(TR_PVRCART, "Querying ACL status for drive %s: %.2X.\n", Display(d), static_cast<unsigned>(sense.bytes[3]));
  // The only path to 0: the rewind failed and bit 0x04 of sense byte 3 is set.
  return (sense.bytes[3] & 0x04) != 0 ? 0 : 1;
}

int CartOpGetMediaType(MmsDriveDesc* d, int32_t* mediaType) {
  uint8_t record[cart::kModeSize] = {};
  const int rc = Request(d, "GETMEDIUMINFO", cart::QUERY_MODE, record, sizeof record);
  if (rc != 0) return rc;
  uint32_t density = 0;
  std::memcpy(&density, record + cart::kModeDensity, 4);
  // Three density codes give type 2 and every other value gives 1; 0x1B0 gives 2, for example, and
  // 0x1C0 gives 1.
  if (mediaType != nullptr) *mediaType = density == 0x190 || density == 0x1B0 || density == 0x1D0 ? 2 : 1;
  return 0;
}

int CartOpLoadVolume(MmsDriveDesc* d) {
  uint8_t info[cart::kIocInfoSize] = {};
  // The device information decides how the load is requested, so without it the call ends with 30
  // and no message.
  if (PvrTapeIoctl(d->fd, cart::IOCINFO, info, sizeof info) != 0) return 30;
  errno = 0;
  d->lastErrno = 0;
  int failed = 0;
  // A device of type 'm' takes the tape operation OP_LOAD; others are loaded through a display
  // record whose function byte is '!'.
  if (info[0] == 'm') {
    uint8_t record[8];
    TapeOpRecord(record, cart::OP_LOAD, 1);
    failed = PvrTapeIoctl(d->fd, cart::TAPE_OP, record, sizeof record);
  } else {
    uint8_t record[cart::kDisplaySize];
    record[0] = '!';
    Field(record + 1, "");
    Field(record + 9, "");
    failed = PvrTapeIoctl(d->fd, cart::LOAD_DISPLAY, record, sizeof record);
  }
  if (failed == 0) return 0;
  // Must precede CartDetermineResult, whose sense request could overwrite errno.
  d->lastErrno = errno;
  int error = 0, valid = 1;
  CartSense sense{};
  const int rc = pvr::CartDetermineResult(d, "LOADVOLUME", &error, &sense, &valid);
  if (rc != 0) pvr::CartShowDiagMessage(d, "LOADVOLUME", error, rc, valid != 0 ? &sense : nullptr);
  return rc;
}

int CartOpGetDevNo(int descriptor, int32_t* deviceNumber, int32_t* flag) {
  int32_t number = 0;
  if (PvrTapeIoctl(descriptor, cart::DEVICE_NUMBER, &number, sizeof number) != 0) return 1;
  if (deviceNumber != nullptr) *deviceNumber = number;
  uint8_t probe[cart::kProbeSize] = {};
  // A failed probe does not fail the call; it only sets the flag to 0.
  const bool probed = PvrTapeIoctl(descriptor, cart::DEVICE_PROBE, probe, sizeof probe) == 0;
  if (flag != nullptr) *flag = probed ? 1 : 0;
  return 0;
}

int CartOpGetModel(PvrModelRecord* record) {
  if (record == nullptr) return 30;
  uint8_t inquiry[cart::kInquirySize] = {};
  // Here 5 means "try again". Starting with it lets the loop run, and only ECONNRESET sets it
  // again.
  int rc = 5, tries = 0;
  for (; tries < kInquiryTries && rc == 5; ++tries) {
    errno = 0;
    std::memset(inquiry, 0, sizeof inquiry);
    if (PvrTapeIoctl(record->handle, cart::INQUIRY, inquiry, sizeof inquiry) == 0) {
      rc = 0;
    } else if (errno == ECONNRESET) {
      rc = 5;
    } else {
      // 1 and 4 both end the loop and lead to the same result, 30.
      rc = errno != 0 ? 1 : 4;
    }
  }
  // Still 5 means that all four tries ended in ECONNRESET; only this case sends the operator
  // message.
  if (rc == 5) {
    TRACE(TR_PVRCART, "IOCTL (IOC_INQUIRY) failed on drive %s. Retried for %d times.\n", record->deviceName,
          kInquiryTries);
    outMsgf(8838, record->deviceName);
    return 30;
  }
  if (rc != 0) {
    TRACE(TR_PVRCART, "IOCTL (IOC_INQUIRY) failed on drive %s.\n", record->deviceName);
    return 30;
  }
  const char* vendor = reinterpret_cast<const char*>(inquiry + cart::kInquiryVendor);
  const char* product = reinterpret_cast<const char*>(inquiry + cart::kInquiryProduct);
  // The inquiry fields are fixed-width and not terminated, so the precisions 8 and 16 bound what
  // is printed.
  TRACE(TR_PVRCART, "vendor=<%.*s>, product=<%.*s>\n", 8, vendor, 16, product);
  const DevSupInfoTable* row = Row(DEVTYPE_CARTRIDGE);
  if (row == nullptr) return 30;
  // Runs from the last model to the first, so the later entry wins when several match.
  for (int i = row->modelCount - 1; i >= 0; --i) {
    const DevSupModel& model = row->models[i];
    const size_t n = strnlen(model.productId, sizeof model.productId);
    // The last character of the table's product id is left out of the comparison: "ABC4" has n = 4
    // and matches any product that starts with "ABC". Ids shorter than 2 would compare nothing,
    // and n - 1 above 16 would read past the product field.
    if (n < 2 || n - 1 > 16 || std::memcmp(product, model.productId, n - 1) != 0) continue;
    record->model = 0;
    record->readFormats = model.readFormats;
    record->writeFormats = model.writeFormats;
    return 0;
  }
  TRACE(TR_PVRCART, "CartOpGetModel: drive %s is not a CART drive.\n", record->deviceName);
  return 30;
}
