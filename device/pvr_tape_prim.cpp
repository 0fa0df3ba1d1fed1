// Tape drive primitives: one request per tape operation, on the product's
// tape driver (KWIOCTOP and the ORVA_ requests) or, for a drive of model 27,
// on the operating system's tape interface (MTIOCTOP, MTIOCGET); the
// decoding of failures into the device layer's return codes, the operator
// messages that describe them, the drive's error counters, and the
// big-endian field helpers of the tape formats. Everything reaches the
// device only through the platform device seam. See device/README.md
// ("Tape volumes").
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/ps_dev.h"
#include "device/pvr_calls.h"
#include "device/pvr_int.h"
#include "device/pvr_platform.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "san/dd.h"

using pvr::TapeErrRecord;

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

uint16_t PvrGetShort(const void* p) {
  // The value is built byte by byte, so the result is the same on every host byte order and p need
  // not be aligned: bytes 12 34 (hex) give 0x1234.
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
uint32_t PvrGetLong(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // Each byte is widened to uint32_t before its shift, because a first byte of 0x80 or more moved
  // up 24 bits would not fit in a signed int.
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}
void PvrSetShort(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
void PvrSetLong(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}
// Reverses the two bytes in place on every host, whatever its own byte order, so a second call
// undoes the first. PvrGetShort and PvrSetShort convert between tape order and host order instead.
void PvrFlipTwo(void* p) {
  auto* b = static_cast<uint8_t*>(p);
  std::swap(b[0], b[1]);
}
void PvrFlipFour(void* p) {
  auto* b = static_cast<uint8_t*>(p);
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
}

namespace pvr {

// Keeps the existing field unless all its bytes are blanks, all are the character '0', or all are
// NUL; then fresh is copied instead. "0000" is replaced, but a mixture such as "00 0" counts as
// content and stays. Both sources must have length readable bytes, and no terminator is added to
// dest.
void CopyField(char* dest, const char* existing, const char* fresh, size_t length) {
  bool blanks = true, zeros = true, nuls = true;
  for (size_t i = 0; i < length; ++i) {
    if (existing[i] != ' ') blanks = false;
    if (existing[i] != '0') zeros = false;
    if (existing[i] != '\0') nuls = false;
  }
  std::memcpy(dest, blanks || zeros || nuls ? fresh : existing, length);
}

// ---------------------------------------------------------------------------
// Completion codes
// ---------------------------------------------------------------------------

int DecodeCompCode(int /*devType*/, int compcode, uint8_t sense2, uint8_t sense12, uint8_t sense13) {
  switch (compcode) {
    case 202:
    case 209: return 12;
    case 210: return 5;
    case 305: return sense12 == 0x52 && sense13 == 0 ? 6 : 12;
    case 306: return sense2 == 4 ? 12 : 6;
    case 316: return 16;
    case 401: return 3;
    case 402:
    case 403:
    case 404:
    case 409: return 6;
    case 407: return 8;
    case 408: return 15;
    case 411: return 4;
    case 412: return 7;
    case 416: return 13;
    case 419: return 14;
    case 422: return 18;
    default: return 1;
  }
}

// Pairs of completion code and message number. The numbers can't be computed from the codes, since
// codes such as 401, 411, 419 and 422 have no entry although DecodeCompCode knows them. The count
// below follows the initializer, so a new pair needs no other change.
const ScsiCcEntry ScsiCcDescr[] = {
    {200, 29001}, {201, 29002}, {202, 29003}, {203, 29004}, {204, 29005}, {205, 29006}, {206, 29007},
    {207, 29008}, {208, 29009}, {209, 29010}, {210, 29011}, {211, 29012}, {300, 29025}, {301, 29026},
    {302, 29027}, {303, 29028}, {304, 29029}, {305, 29030}, {306, 29031}, {307, 29032}, {308, 29033},
    {309, 29034}, {310, 29035}, {311, 29036}, {312, 29037}, {313, 29038}, {314, 29039}, {315, 29040},
    {316, 29041}, {317, 29042}, {318, 29043}, {319, 29044}, {400, 29060}, {402, 29061}, {403, 29062},
    {404, 29063}, {406, 29064}, {407, 29065}, {408, 29066}, {409, 29067}, {410, 29068}, {412, 29069},
    {414, 29070}, {415, 29071}, {416, 29072}, {417, 29073}, {418, 29074}};
const int ScsiCcDescrCount = static_cast<int>(sizeof ScsiCcDescr / sizeof ScsiCcDescr[0]);

}  // namespace pvr

// Searches the table from the start and formats the matching message into text. A code without an
// entry gets 29000: 412 selects 29069, while 411 falls back to 29000. The caller provides the
// buffer; ShowDiagMessage passes one of OUT_MAX_MESSAGE + 1 bytes.
void pvrDiagCc(int compcode, char* text) {
  int message = 29000;
  for (int i = 0; i < pvr::ScsiCcDescrCount; ++i)
    if (pvr::ScsiCcDescr[i].compcode == compcode) {
      message = pvr::ScsiCcDescr[i].message;
      break;
    }
  outFmtMsgf(text, message);
}

namespace {

bool Generic(const MmsDriveDesc* d) { return d->model == pvr::kGenericTapeModel; }
const char* Display(const MmsDriveDesc* d) {
  const char* s = pvrlib::MmsGetDriveString(d);
  return s != nullptr ? s : "";
}

// The separator follows every byte, the last one too: 70 00 03 with "." becomes "70.00.03.". At
// most 255 bytes are rendered, and a length of zero or less gives an empty string.
std::string SenseHex(const uint8_t* sense, int length, const char* separator) {
  std::string s;
  char b[4];
  if (length > 255) length = 255;
  for (int i = 0; i < length; ++i) {
    std::snprintf(b, sizeof b, "%02X", sense[i]);
    s += b;
    s += separator;
  }
  return s;
}

// Reads the driver's last-error record into `record`: true when it answered.
bool ReturnErr(MmsDriveDesc* d, TapeErrRecord* record) {
  uint8_t raw[pvr::kErrRecordSize] = {};
  // The fields are picked out of the raw answer by offset and in host byte order. On failure the
  // record is left as the caller set it.
  if (PvrTapeIoctl(d->fd, pvr::ORVA_DDIOC_RETURN_ERR, raw, sizeof raw) != 0) return false;
  std::memcpy(&record->status, raw, 4);
  std::memcpy(&record->compcode, raw + 4, 4);
  std::memcpy(&record->word2, raw + 8, 4);
  std::memcpy(&record->word3, raw + 12, 4);
  std::memcpy(&record->senseLength, raw + 16, 4);
  // The length comes from the driver and later bounds loops and indexes over record->sense, so it
  // is held between 0 and kErrSenseMax before anyone uses it.
  if (record->senseLength < 0) record->senseLength = 0;
  if (record->senseLength > pvr::kErrSenseMax) record->senseLength = pvr::kErrSenseMax;
  std::memcpy(record->sense, raw + pvr::kErrSenseOffset, pvr::kErrSenseMax);
  return true;
}

// When DriverRequest shows a failure to the operator. kShowNot7 and kShowNot0 test the decoded
// return code, and kShowTestReady asks the drive's own switch. ShowDiagMessage may still drop a
// message that passes here.
enum Show { kShowAlways, kShowNever, kShowNot7, kShowNot0, kShowTestReady };

// One driver request with the failure decoded and shown.
int DriverRequest(MmsDriveDesc* d, const char* op, unsigned long code, void* record, size_t length, Show show) {
  // Cleared so that the number DetermineResult picks up belongs to this request and not to an
  // earlier call.
  errno = 0;
  if (PvrTapeIoctl(d->fd, code, record, length) == 0) return 0;
  int error = 0, valid = 0;
  TapeErrRecord err{};
  int rc = pvr::DetermineResult(d, op, &error, &err, &valid);
  bool shown = show == kShowAlways || (show == kShowNot7 && rc != 7) || (show == kShowNot0 && rc != 0) ||
               (show == kShowTestReady && d->diagSwitches[pvr::kReportTestReady] != 0);
  // Without a valid last-error record a null pointer is passed on, which makes ShowDiagMessage use
  // the short message 8311 with just the error number.
  if (shown) pvr::ShowDiagMessage(d, op, error, rc, valid ? &err : nullptr);
  return rc;
}

// Packs the driver's eight-byte request: the operation code in bytes 0 to 3 and the count in bytes
// 4 to 7, both in host order, unlike the block IDs, which travel in big-endian order.
int KwOp(MmsDriveDesc* d, const char* op, int code, uint32_t count, Show show = kShowAlways) {
  uint8_t record[8];
  int32_t c = code;
  std::memcpy(record, &c, 4);
  std::memcpy(record + 4, &count, 4);
  return DriverRequest(d, op, pvr::KWIOCTOP, record, sizeof record, show);
}

// One platform operation with its failure shown (8311, or 8302 for the
// spacing of records).
int PsOp(MmsDriveDesc* d, const char* op, int psOp, uint32_t count, bool records = false) {
  TapeErrRecord err{};
  int flag = 0;
  int rc = PvrPsTape(d->fd, psOp, count, 0, &err, &flag);
  if (rc != 0) {
    // Reading errno here works because PvrPsTape hands it back unchanged, even after its own
    // status query and traces.
    if (records) pvr::ShowDiagMessage(d, op, errno, rc, &err);
    else pvr::ShowDiagMessage(d, op, err.status, rc, nullptr);
  }
  return rc;
}

// Spacing of records in chunks.
int SpaceRecords(MmsDriveDesc* d, const char* op, int kwCode, int psOp, uint32_t count) {
  while (count > 0) {
    uint32_t chunk = count > pvr::kMaxSpaceCount ? pvr::kMaxSpaceCount : count;
    int rc = Generic(d) ? PsOp(d, op, psOp, chunk, true) : KwOp(d, op, kwCode, chunk);
    if (rc != 0) return rc;
    count -= chunk;
  }
  return 0;
}

const char* const kCounterNames[7] = {"corrected errors (no delay)", "corrected errors (delay)", "total errors",
                                      "corrected errors", "correction algorithm applied", "total groups processed",
                                      "uncorrected errors"};

// A log page into the drive's counters (failures are ignored).
void ReadCounters(MmsDriveDesc* d, int page, int32_t* counters, const char* what) {
  // The request holds a 12-byte header followed by room for 1024 bytes of page data, which is why
  // ParseErrorCounters starts at offset 12.
  uint8_t record[1036] = {};
  int32_t sixtyFour = 64, code = page;
  std::memcpy(record + 4, &sixtyFour, 4);
  std::memcpy(record + 8, &code, 4);
  if (PvrTapeIoctl(d->fd, pvr::ORVA_DDIOC_LOG_SENSE, record, sizeof record) != 0) return;
  // Parsing goes into a local array first, so a failed request or a page of another kind leaves
  // the drive's earlier counters untouched.
  int32_t parsed[7];
  if (pvr::ParseErrorCounters(record, sizeof record, parsed) != 0) return;
  std::memcpy(counters, parsed, sizeof parsed);
  for (int i = 0; i < 7; ++i)
    if (parsed[i] > 0) TRACE(TR_PVRTAPE, "%s %s %s = %d \n", Display(d), what, kCounterNames[i], parsed[i]);
}

}  // namespace

namespace pvr {

// Walks the parameters of a log page. Each has a two-byte number, a control byte, a length byte n
// and then n value bytes, highest first. For example 00 03 00 02 01 2C sets counters[3] to 300 and
// moves on by 6 bytes. Numbers above 6 are stepped over, and counters the page doesn't mention end
// up 0.
int ParseErrorCounters(const uint8_t* record, size_t recordLength, int32_t counters[7]) {
  if (record == nullptr || recordLength < 16) return -1;
  const uint8_t* page = record + 12;
  const size_t room = recordLength - 12;
  // Only page codes 2 and 3 are accepted; the mask removes the two upper bits, which are not part
  // of the code. The counters are cleared after this test, so a result of -1 leaves them as they
  // were.
  if ((page[0] & 0x3F) != 2 && (page[0] & 0x3F) != 3) return -1;
  for (int i = 0; i < 7; ++i) counters[i] = 0;
  size_t length = PvrGetShort(page + 2);
  if (length > 1024) length = 1024;
  size_t at = 4;
  // Every parameter lies inside the page and inside the record.
  while (at - 4 < length && at + 4 <= room) {
    const uint16_t parameter = PvrGetShort(page + at);
    const size_t n = page[at + 3];
    if (at + 4 + n > room) break;
    if (parameter <= 6) {
      uint32_t value = 0;
      for (size_t i = 0; i < n; ++i) value = (value << 8) | page[at + 4 + i];
      counters[parameter] = static_cast<int32_t>(value);
    }
    at += n + 4;
  }
  return 0;
}

// Turns the failure that just happened into a return code. It must run before any other call can
// change errno, and errno is saved first because the trace and the driver query below may alter
// it. If the driver doesn't answer the query, the result is 1 and *valid stays 0, so the record
// must not be used.
int DetermineResult(MmsDriveDesc* drive, const char* op, int* errorNumber, TapeErrRecord* record, int* valid) {
  *errorNumber = errno;
  *valid = 0;
  TRACE(TR_PVRTAPE, "Error performing %s operation on drive %s\n", op, Display(drive));
  if (!ReturnErr(drive, record)) return 1;
  *valid = 1;
  TRACE(TR_PVRTAPE, "Drive %s: compcode=%d, status=%d, sense data (%u): %s\n", Display(drive),
        static_cast<int>(record->compcode), static_cast<int>(record->status),
        static_cast<unsigned>(record->senseLength), SenseHex(record->sense, record->senseLength, "").c_str());
  const int n = record->senseLength;
  // Sense bytes the drive didn't deliver are passed as 0, so a short answer never causes stale
  // bytes to be decoded.
  return DecodeCompCode(drive->pathDevType, record->compcode, n > 2 ? record->sense[2] : 0,
                        n > 12 ? record->sense[12] : 0, n > 13 ? record->sense[13] : 0);
}

// Kept apart from DiagReported (the cartridge and native drives): on this
// driver result 2 is no end of data and result 15 is never shown.
void ShowDiagMessage(MmsDriveDesc* drive, const char* op, int errorNumber, int rc, const TapeErrRecord* record) {
  switch (rc) {
    case 0: return;
    case 3:
    case 4:
    case 13:
      if (drive->diagSwitches[kReportEndOfData] == 0) return;
      break;
    case 5:
      if (std::strcmp(op, "WRITE") != 0 && std::strcmp(op, "FLUSH") != 0 && std::strcmp(op, "RDBLKID") != 0) return;
      break;
    case 6:
      if (drive->diagSwitches[kReportMediumErrors] == 0) return;
      break;
    case 15: return;
    default: break;
  }
  if (record == nullptr) {
    outMsgf(8311, Display(drive), op, errorNumber);
    return;
  }
  const int n = record->senseLength;
  // Bytes missing from the sense data are shown as 255 here, which sets them apart from a reported
  // 0.
  const int key = n > 2 ? record->sense[2] : 255;
  const int asc = n > 12 ? record->sense[12] : 255;
  const int ascq = n > 13 ? record->sense[13] : 255;
  std::string text = n > 0 ? SenseHex(record->sense, n, ".") : "**NONE**";
  char description[OUT_MAX_MESSAGE + 1] = "";
  pvrDiagCc(record->compcode, description);
  // The low four bits hold the SCSI sense key; 3 (medium error) and 4 (hardware error) select
  // message 8944. A byte of 0x83 thus counts as key 3, while the 255 used for a missing byte gives
  // 15 and leads to 8302.
  const int low = key & 0x0F;
  outMsgf(low == 3 || low == 4 ? 8944 : 8302, Display(drive), op, static_cast<int>(record->compcode), key, asc, ascq,
          text.c_str(), description, errorNumber);
}

// The platform path's answer of a request: this system's error numbers. A
// drive without a medium is not ready (412, 7): ENOMEDIUM, or EIO while the
// drive reports its door open; a write-protected medium answers EACCES or
// EROFS (407, 8).
int DecodePsResult(int handle, int result, TapeErrRecord* record) {
  const int error = errno;
  record->status = error;
  record->word2 = 0;
  record->word3 = 0;
  record->senseLength = 0;
  int rc;
  if (result == 0) {
    record->compcode = 0;
    rc = 0;
  } else {
    bool noMedium = error == ENOMEDIUM;
    // EIO alone is ambiguous, so the drive is asked for its status. Only an open door turns the
    // result into 7; otherwise, or when the query fails, EIO ends as completion code -1 and result
    // 1.
    if (error == EIO && handle >= 0) {
      struct mtget status {};
      if (psDevIoctl(handle, MTIOCGET, &status) == 0 && GMT_DR_OPEN(status.mt_gstat)) noMedium = true;
    }
    if (error == 0) {
      record->compcode = 0;
      rc = 0;
    } else if (noMedium) {
      record->compcode = 412;
      rc = 7;
    } else if (error == EACCES || error == EROFS) {
      record->compcode = 407;
      rc = 8;
    } else {
      record->compcode = -1;
      rc = 1;
    }
  }
  TRACE(TR_PVRTAPIBASE, "DecodePsReturnCode SUN rc = %d, errno = %d, server rc = %d, compcode = %d \n", result,
        error, rc, static_cast<int>(record->compcode));
  errno = error;
  return rc;
}

// With no handle the door can't be queried, so EIO gives 1 here even when the drive is open.
int DecodePsReturnCode(int result, TapeErrRecord* record) { return DecodePsResult(-1, result, record); }

}  // namespace pvr

// ---------------------------------------------------------------------------
// The platform path
// ---------------------------------------------------------------------------

int PvrPsTape(int handle, int op, uint32_t count, uint32_t /*block*/, TapeErrRecord* record, int* flag) {
  TapeErrRecord local{};
  // DecodePsResult writes through this pointer without a check, so a caller that wants no details
  // gets a local record.
  if (record == nullptr) record = &local;
  if (flag != nullptr) *flag = 1;
  errno = 0;
  struct mtop request {};
  switch (op) {
    case 10:
    case 12: request.mt_op = MTREW; request.mt_count = 0; break;
    case 11: request.mt_op = MTOFFL; request.mt_count = 0; break;
    case 13: return 0;
    case 14: request.mt_op = MTWEOF; request.mt_count = static_cast<int>(count); break;
    case 15: request.mt_op = MTFSF; request.mt_count = static_cast<int>(count); break;
    case 16: request.mt_op = MTBSF; request.mt_count = static_cast<int>(count); break;
    case 17: request.mt_op = MTFSR; request.mt_count = static_cast<int>(count); break;
    case 18: request.mt_op = MTBSR; request.mt_count = static_cast<int>(count); break;
    case 19: return 1;
    // Writing zero filemarks puts no mark on the tape; the Linux tape driver uses it to flush its
    // buffered data.
    case 20: request.mt_op = MTWEOF; request.mt_count = 0; break;
    default:
      TRACE(TR_PVRTAPIBASE, "PvrPsTape unknown tape operation! \n");
      return 1;
  }
  int result = psDevIoctl(handle, MTIOCTOP, &request);
  int rc = pvr::DecodePsResult(handle, result, record);
  // The position is queried only when tracing is on. The query may change errno, which PsOp reads
  // after this function returns, so it is put back.
  if (op >= 15 && op <= 18 && TR_ENABLED(TR_PVRTAPIBASE)) {
    const int saved = errno;
    struct mtget status {};
    if (psDevIoctl(handle, MTIOCGET, &status) == 0)
      TRACE(TR_PVRTAPIBASE, "PvrPsTape op %d: file %d, block %d.\n", op, static_cast<int>(status.mt_fileno),
            static_cast<int>(status.mt_blkno));
    errno = saved;
  }
  return rc;
}

// Classifies a failed or short transfer from drive->lastErrno, not from errno. With no error
// number, a read that moved nothing returns 2, and a write returns 4 the first time and 0 after
// that, because the end-of-tape flag is then set. A caller must be ready for 0 here.
int PvrPsErr(MmsDriveDesc* drive, const char* op, uint32_t requested, uint32_t done) {
  const bool write = std::strcmp(op, "WRITE") == 0;
  const int saved = drive->lastErrno;
  if (saved == 0) {
    if (!write) return done == 0 ? 2 : 0;
    if (requested > 0 && pvr::EotWarning(drive) == 0) {
      pvr::EotWarning(drive) = 1;
      return 4;
    }
    return 0;
  }
  if (saved == ENXIO || saved == ENOSPC) {
    if (write) {
      // Setting the flag keeps a later write without an error number from reporting the end of
      // tape a second time.
      pvr::EotWarning(drive) = 1;
      TRACE(TR_PVRTAPIBASE, "PvrPsErr setting LEOT \n");
    }
    return 4;
  }
  if (saved == ENOMEDIUM) return 7;
  if (saved == EIO && drive->fd >= 0) {
    struct mtget status {};
    if (psDevIoctl(drive->fd, MTIOCGET, &status) == 0 && GMT_DR_OPEN(status.mt_gstat)) return 7;
  }
  if (saved == EACCES || saved == EROFS) return 8;
  return 1;
}

// Accepts a device path for the operating system's tape interface. It returns 46 for a null record
// or device, a name outside /dev/ or one that doesn't exist, and 30 when links can't be resolved
// or the final name belongs to another driver. The record is filled only on success.
int PvrPsTapeGetModel(PvrPsModelRecord* record) {
  if (record == nullptr || record->device == nullptr) return 46;
  std::string path = record->device;
  struct stat st {};
  if (path.size() <= 5 || path.compare(0, 5, "/dev/") != 0 || lstat(path.c_str(), &st) != 0) return 46;
  int links = 0;
  while (S_ISLNK(st.st_mode)) {
    char target[4097];
    // Up to four links are followed; a fifth, or a failing readlink, ends with 30. One byte of the
    // buffer is held back because readlink doesn't terminate its result.
    ssize_t n = ++links > 4 ? -1 : readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
      OUT_DIAG("Too many links followed for '%s'.~", record->device);
      return 30;
    }
    target[n] = '\0';
    if (target[0] == '/') path = target;
    else path = path.substr(0, path.rfind('/') + 1) + target;
    if (lstat(path.c_str(), &st) != 0) {
      OUT_DIAG("Too many links followed for '%s'.~", record->device);
      return 30;
    }
  }
  const std::string file = path.substr(path.rfind('/') + 1);
  for (const char* marker : {"HMZtape", "HMZchanger", "mt", "op", "lb"})
    if (file.find(marker) != std::string::npos) {
      TRACE(TR_PVRTAPIBASE, "HMZtape/ORVA device driver on %s detected, not allowed as Generic Tape.\n",
            path.c_str());
      return 30;
    }
  record->model = pvr::kGenericTapeModel;
  record->readFormats = 0;
  record->writeFormats = 0;
  return 0;
}

int PvrPsTapeGetBlockSizes(int, uint32_t* maximum, uint32_t* preferred, uint32_t* minimum) {
  if (maximum != nullptr) *maximum = 64512;
  if (preferred != nullptr) *preferred = 32768;
  if (minimum != nullptr) *minimum = 0;
  return 0;
}

int PvrPsSeekAppendPos(int, HiLo64* wasted) {
  if (wasted != nullptr) *wasted = HiLo64{0, 0};
  return 0;
}

// Steps back over one record and forward again, which leaves the tape where it was when both moves
// succeed. The outcome of the backward step is dropped; the returned code is that of the forward
// step alone.
int PvrPsBackHitch(int handle) {
  TapeErrRecord record{};
  struct mtop request {MTBSR, 1};
  pvr::DecodePsResult(handle, psDevIoctl(handle, MTIOCTOP, &request), &record);
  request = {MTFSR, 1};
  return pvr::DecodePsResult(handle, psDevIoctl(handle, MTIOCTOP, &request), &record);
}

// ---------------------------------------------------------------------------
// The primitives
// ---------------------------------------------------------------------------

int PvrTapeREW(MmsDriveDesc* d) { return Generic(d) ? PsOp(d, "REW", 10, 1) : KwOp(d, "REW", pvr::KW_REWIND, 1); }

int PvrTapeOFFL(MmsDriveDesc* d) {
  if (Generic(d)) return PsOp(d, "OFFL", 11, 1);
  // The counters must be fetched before the unload request below, while the cartridge is still in
  // place. Page 3 fills the read counters and page 2 the write counters, the two pages
  // ParseErrorCounters accepts.
  ReadCounters(d, 3, d->readLogSense, "read log sense: ");
  ReadCounters(d, 2, d->writeLogSense, "write log sense:");
  // Result 7 means there is no medium, so unloading an empty drive returns that code without a
  // message.
  return KwOp(d, "OFFL", pvr::KW_UNLOAD, 1, kShowNot7);
}

int PvrTapeDismount(MmsDriveDesc* d) { return PvrTapeOFFL(d); }

int PvrTapeWEOF(MmsDriveDesc* d, uint32_t n) { return Generic(d) ? PsOp(d, "WEOF", 14, n) : KwOp(d, "WEOF", pvr::KW_WEOF, n); }
int PvrTapeFSF(MmsDriveDesc* d, uint32_t n) { return Generic(d) ? PsOp(d, "FSF", 15, n) : KwOp(d, "FSF", pvr::KW_FSF, n); }
int PvrTapeRSF(MmsDriveDesc* d, uint32_t n) { return Generic(d) ? PsOp(d, "RSF", 16, n) : KwOp(d, "RSF", pvr::KW_BSF, n); }
int PvrTapeFSR(MmsDriveDesc* d, uint32_t n) { return SpaceRecords(d, "FSR", pvr::KW_FSR, 17, n); }
int PvrTapeRSR(MmsDriveDesc* d, uint32_t n) { return SpaceRecords(d, "RSR", pvr::KW_BSR, 18, n); }

int PvrTapeEOD(MmsDriveDesc* d) {
  // The operating system's interface offers no such operation here.
  if (Generic(d)) return 1;
  return KwOp(d, "SPACEEOD", pvr::KW_EOD, 1, kShowNever);
}

int PvrTapeReadBlkId(MmsDriveDesc* d, uint32_t* blockId) {
  if (Generic(d)) return 1;
  uint8_t record[12] = {};
  int rc = DriverRequest(d, "RDBLKID", pvr::ORVA_MTIOC_READ_BLKID, record, sizeof record, kShowNever);
  // The driver returns the block ID in big-endian order at offset 4: 00 01 02 03 gives 66051.
  // After a failure *blockId keeps its old value.
  if (rc == 0 && blockId != nullptr) *blockId = PvrGetLong(record + 4);
  return rc;
}

int PvrTapeLocate(MmsDriveDesc* d, uint32_t blockId) {
  // PvrPsTape answers operation 19 with 1 and sends nothing, so on a generic drive every locate
  // fails and is shown with error number 0.
  if (Generic(d)) return PsOp(d, "LOCATE", 19, 0);
  uint8_t record[12] = {};
  PvrSetLong(record + 4, blockId);
  return DriverRequest(d, "LOCATE", pvr::ORVA_MTIOC_LOCATE_BLKID, record, sizeof record, kShowAlways);
}

int PvrTapeSetMode(MmsDriveDesc* d, uint32_t format, uint32_t blockSize) {
  TRACE(TR_PVRTAPE, "Setting mode for drive %s; format=%x, blockSize=%u.\n", Display(d), format, blockSize);
  // Operation 13 does nothing and succeeds, so for a generic drive the format and block size have
  // no effect.
  if (Generic(d)) return PsOp(d, "SETMODE", 13, 0);
  uint8_t record[16] = {};
  int32_t selector = 2;
  std::memcpy(record + 4, &selector, 4);
  std::memcpy(record + 8, &format, 4);
  std::memcpy(record + 12, &blockSize, 4);
  return DriverRequest(d, "SETMODE", pvr::ORVA_MTIOC_SET_MODE, record, sizeof record, kShowNot0);
}

// Returns 1 for ready and 0 for not ready, the reverse of the usual return codes.
// PvrNtpTapeTestReady passes the plain code on, so there 0 means ready. Both paths test by
// rewinding, so the tape's position is lost.
int PvrTapeTestReady(MmsDriveDesc* d) {
  int rc;
  if (Generic(d)) {
    TapeErrRecord err{};
    int flag = 0;
    rc = PvrPsTape(d->fd, 12, 1, 0, &err, &flag);
    if (rc != 0 && d->diagSwitches[pvr::kReportTestReady] != 0)
      pvr::ShowDiagMessage(d, "TESTREADY", err.status, rc, nullptr);
  } else {
    rc = KwOp(d, "TESTREADY", pvr::KW_REWIND, 1, kShowTestReady);
  }
  return rc == 0 ? 1 : 0;
}

int PvrNtpTapeTestReady(MmsDriveDesc* d) { return KwOp(d, "TESTREADY", pvr::KW_REWIND, 1, kShowTestReady); }

int PvrTapeFlush(MmsDriveDesc* d) {
  return Generic(d) ? PsOp(d, "FLUSH", 20, 1) : KwOp(d, "FLUSH", pvr::KW_FLUSH, 1);
}

int PvrTapeRead(MmsDriveDesc* d, void* buffer, uint32_t size, uint32_t* count) {
  *count = 0;
  size_t done = 0;
  errno = 0;
  if (PvrDevRead(d, buffer, size, &done) == 0) {
    *count = static_cast<uint32_t>(done);
    // A read that succeeds with no bytes is what a filemark looks like, so it is reported as 2 and
    // not as an empty record.
    return done == 0 ? 2 : 0;
  }
  int rc;
  if (Generic(d)) {
    rc = PvrPsErr(d, "READ", size, 0);
    pvr::ShowDiagMessage(d, "READ", d->lastErrno, rc, nullptr);
  } else {
    // DetermineResult takes the error number from errno, so the one stored by the failed transfer
    // is put back first.
    errno = d->lastErrno;
    int error = 0, valid = 0;
    TapeErrRecord err{};
    rc = pvr::DetermineResult(d, "READ", &error, &err, &valid);
    pvr::ShowDiagMessage(d, "READ", error, rc, valid ? &err : nullptr);
  }
  return rc;
}

int PvrTapeWrite(MmsDriveDesc* d, const void* data, uint32_t size, uint32_t* count) {
  *count = 0;
  size_t done = 0;
  errno = 0;
  if (PvrDevWrite(d, data, size, &done) == 0) {
    *count = static_cast<uint32_t>(done);
    return 0;
  }
  int rc;
  if (Generic(d)) {
    rc = PvrPsErr(d, "WRITE", size, 0);
    pvr::ShowDiagMessage(d, "WRITE", d->lastErrno, rc, nullptr);
  } else {
    errno = d->lastErrno;
    int error = 0, valid = 0;
    TapeErrRecord err{};
    rc = pvr::DetermineResult(d, "WRITE", &error, &err, &valid);
    pvr::ShowDiagMessage(d, "WRITE", error, rc, valid ? &err : nullptr);
  }
  return rc;
}

// A generic drive isn't asked: it reports the fixed pair 100 and 0. For other drives the type is a
// four-byte value in host order at offset 8 and the density a single byte at offset 21. Either
// pointer may be null.
int PvrTapeGetMediaType(MmsDriveDesc* d, int32_t* type, int32_t* density) {
  if (Generic(d)) {
    if (type != nullptr) *type = 100;
    if (density != nullptr) *density = 0;
    return 0;
  }
  uint8_t record[92] = {};
  int rc = DriverRequest(d, "GET_MEDIUM_INFO", pvr::ORVA_DDIOC_GET_MEDIUM_INFO, record, sizeof record, kShowAlways);
  if (rc != 0) return rc;
  if (type != nullptr) std::memcpy(type, record + 8, 4);
  if (density != nullptr) *density = record[21];
  return 0;
}

// The page isn't passed with a size, so the caller's buffer must hold up to 1024 bytes. It is
// written only when the request succeeds.
int PvrNtpTapeGetLogPage(MmsDriveDesc* d, uint8_t* page) {
  uint8_t record[1036] = {};
  int32_t sixtyFour = 64, code = 0x31;
  std::memcpy(record + 4, &sixtyFour, 4);
  std::memcpy(record + 8, &code, 4);
  int rc = DriverRequest(d, "GETLOGSENSE", pvr::ORVA_DDIOC_LOG_SENSE, record, sizeof record, kShowAlways);
  if (rc != 0) return rc;
  size_t length = static_cast<size_t>(PvrGetShort(record + 12 + 2)) + 5;
  if (length > 1024) length = 1024;
  std::memcpy(page, record + 12, length);
  return 0;
}

int PvrTapeDecodeCompCode(MmsDriveDesc* d, const uint8_t* sense, int length) {
  // A null pointer or negative length is treated as no sense data, which keeps the indexing below
  // from touching sense. If the condition then stays at -1, DecodeCompCode returns 1.
  if (sense == nullptr || length < 0) length = 0;
  // The driver code's error-recovery tables turn the sense bytes into a
  // completion code (-1 when they cannot).
  VekDecodeSense request{};
  request.productId = d->inquiryString;
  request.deviceType = d->inquiryDevType;
  request.sense = sense;
  request.senseLength = length;
  request.condition = -1;
  InterpretSenseData(&request);
  int compcode = request.condition;
  return pvr::DecodeCompCode(d->pathDevType, compcode, length > 2 ? sense[2] : 0, length > 12 ? sense[12] : 0,
                             length > 13 ? sense[13] : 0);
}

// ---------------------------------------------------------------------------
// Model detection
// ---------------------------------------------------------------------------

namespace {

// One identity request on the probe's descriptor: 0; 5 while the driver is
// busy (completion code 210 in its last-error record, or EBUSY); 1.
int IdentityRequest(int handle, unsigned long code, unsigned char* record, size_t length) {
  // Cleared before the request so that nothing from an earlier probe can be taken for this one's
  // answer.
  std::memset(record, 0, length);
  errno = 0;
  if (PvrTapeIoctl(handle, code, record, length) == 0) return 0;
  // Saved now because the query of the last-error record can overwrite errno, and EBUSY is still
  // needed if that query fails or names another code.
  const int error = errno;
  uint8_t raw[pvr::kErrRecordSize] = {};
  if (PvrTapeIoctl(handle, pvr::ORVA_DDIOC_RETURN_ERR, raw, sizeof raw) == 0) {
    int32_t compcode = 0;
    std::memcpy(&compcode, raw + 4, 4);
    if (compcode == pvr::kDriverBusy) return 5;
  }
  return error == EBUSY ? 5 : 1;
}

}  // namespace

// Like the two requests below, returns 1 for a null record and otherwise passes on
// IdentityRequest's result, where 5 tells the caller that the driver was busy and not that the
// device is unsuitable.
int PvrTapeIssueIOCINFO(PvrModelRecord* p) {
  return p == nullptr ? 1 : IdentityRequest(p->handle, pvr::IOCINFO, p->iocInfo, sizeof p->iocInfo);
}
int PvrTapeGetDevInfo(PvrModelRecord* p) {
  return p == nullptr ? 1
                      : IdentityRequest(p->handle, pvr::ORVA_DDIOC_GET_DEVICE_INFO, p->deviceInfo, sizeof p->deviceInfo);
}
int PvrTapeGetInquiryInfo(PvrModelRecord* p) {
  return p == nullptr ? 1 : IdentityRequest(p->handle, pvr::ORVA_DDIOC_INQUIRY, p->inquiry, sizeof p->inquiry);
}
