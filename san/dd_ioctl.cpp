// The device-driver requests: the entry point dd_ioctl that checks and
// routes every request, and the requests common to every device (IOCINFO,
// the inquiries, device information, reservation control, the sense and log
// requests, medium removal, tape alert and the trace request). Tape requests
// are in dd_tape.cpp, medium-changer requests in dd_changer.cpp, medium
// information in dd_media.cpp; see san/README.md, "Device-driver code".
#include <cstdio>
#include <cstring>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

struct NameRow {
  uint32_t code;
  const char* name;
};

// The request names of the trace (44 rows, the last one for every other
// code).
const NameRow kNames[] = {
    {IOCINFO, "IOCINFO"},
    {ORVA_DDIOC_INQUIRY, "ORVA_DDIOC_INQUIRY"},
    {ORVA_DDIOC_RETURN_ERR, "ORVA_DDIOC_RETURN_ERR"},
    {ORVA_DDIOC_TRACE, "ORVA_DDIOC_TRACE"},
    {ORVA_DDIOC_TRACE32, "ORVA_DDIOC_TRACE32"},
    {ORVA_DDIOC_GET_DEVICE_INFO, "ORVA_DDIOC_GET_DEVICE_INFO"},
    {ORVA_DDIOC_GET_MEDIUM_INFO, "ORVA_DDIOC_GET_MEDIUM_INFO"},
    {ORVA_DDIOC_RESERVE_CONTROL, "ORVA_DDIOC_RESERVE_CONTROL"},
    {ORVA_DDIOC_RETURN_SENSE, "ORVA_DDIOC_RETURN_SENSE"},
    {ORVA_DDIOC_LOG_SENSE, "ORVA_DDIOC_LOG_SENSE"},
    {ORVA_DDIOC_XINQUIRY, "ORVA_DDIOC_XINQUIRY"},
    {ORVA_DDIOC_PREVENT_MEDIUM_REMOVAL, "ORVA_DDIOC_PREVENT_MEDIUM_REMOVAL"},
    {ORVA_DDIOC_ALLOW_MEDIUM_REMOVAL, "ORVA_DDIOC_ALLOW_MEDIUM_REMOVAL"},
    {ORVA_DDIOC_ENABLE_TAPEALERT_CHECKCOND, "ORVA_DDIOC_ENABLE_TAPEALERT_CHECKCOND"},
    {ORVA_DDIOC_DISABLE_TAPEALERT_CHECKCOND, "ORVA_DDIOC_DISABLE_TAPEALERT_CHECKCOND"},
    {ORVA_MTIOC_LOCATE_BLKID, "ORVA_MTIOC_LOCATE_BLKID"},
    {ORVA_MTIOC_READ_BLKID, "ORVA_MTIOC_READ_BLKID"},
    {ORVA_MTIOC_SET_MODE, "ORVA_MTIOC_SET_MODE"},
    {ORVA_MTIOC_LOAD, "ORVA_MTIOC_LOAD"},
    {ORVA_MTIOC_DISPLAY, "ORVA_MTIOC_DISPLAY"},
    {ORVA_MTIOC_DEVICE, "ORVA_MTIOC_DEVICE"},
    {ORVA_MTIOC_MODE_SENSE, "ORVA_MTIOC_MODE_SENSE"},
    {KWIOCTOP, "KWIOCTOP"},
    {KWIOCTOP32, "KWIOCTOP32"},
    {KWIOCTOP64, "KWIOCTOP64"},
    {ORVA_LBIOC_RETURN_ELEMENT_COUNT, "ORVA_LBIOC_RETURN_ELEMENT_COUNT"},
    {ORVA_LBIOC_LIBRARY_INVENTORY, "ORVA_LBIOC_LIBRARY_INVENTORY"},
    {ORVA_LBIOC_LIBRARY_INVENTORY32, "ORVA_LBIOC_LIBRARY_INVENTORY32"},
    {ORVA_LBIOC_MOVE_MEDIUM, "ORVA_LBIOC_MOVE_MEDIUM"},
    {ORVA_LBIOC_LIBRARY_AUDIT, "ORVA_LBIOC_LIBRARY_AUDIT"},
    {ORVA_LBIOC_EXTEND_RETRACT_IO_PT, "ORVA_LBIOC_EXTEND_RETRACT_IO_PT"},
    {ORVA_LBIOC_LIBRARY_INFO, "ORVA_LBIOC_LIBRARY_INFO"},
    {ORVA_LBIOC_POSITION, "ORVA_LBIOC_POSITION"},
    {ORVA_LBIOC_EXCHANGE_MEDIUM, "ORVA_LBIOC_EXCHANGE_MEDIUM"},
    {ORVA_LBIOC_XDRIVE_INVENTORY, "ORVA_LBIOC_XDRIVE_INVENTORY"},
    {ORVA_LBIOC_XDRIVE_INVENTORY32, "ORVA_LBIOC_XDRIVE_INVENTORY32"},
    {ORVA_LBIOC_LIBRARY_INVENTORY_RANGE, "ORVA_LBIOC_LIBRARY_INVENTORY_RANGE"},
    {ORVA_LBIOC_LIBRARY_INVENTORY_RANGE32, "ORVA_LBIOC_LIBRARY_INVENTORY_RANGE32"},
    {ORVA_OPIOC_PREPARE_DRIVE, "ORVA_OPIOC_PREPARE_DRIVE"},
    {ORVA_OPIOC_FORMAT_UNIT, "ORVA_OPIOC_FORMAT_UNIT"},
    {ORVA_OPIOC_TEST_UNIT_READY, "ORVA_OPIOC_TEST_UNIT_READY"},
    {ORVA_OPIOC_EJECT, "ORVA_OPIOC_EJECT"},
    {ORVA_OPIOC_SEEK_APPEND_POS, "ORVA_OPIOC_SEEK_APPEND_POS"},
    {0, "OTHER_IOCTL"},
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 44, "the name table has 44 rows");

constexpr char kDriverLevel[10] = {'5', '.', '1', '.', '8', ' ', ' ', ' ', ' ', ' '};

uint8_t Family(uint32_t code) { return static_cast<uint8_t>(code >> 8); }

bool IsTrace(uint32_t code) { return code == ORVA_DDIOC_TRACE || code == ORVA_DDIOC_TRACE_WIDE; }

bool IsChanger(uint32_t code) {
  return Family(code) == 'l' || code == ORVA_LBIOC_LIBRARY_INVENTORY_WIDE || code == ORVA_LBIOC_XDRIVE_INVENTORY_WIDE ||
         code == ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE;
}

bool IsTape(uint32_t code) { return Family(code) == 'm' || code == KWIOCTOP; }

bool IsOptical(uint32_t code) { return Family(code) == 'O'; }

bool IsCommon(uint32_t code) {
  if (IsTrace(code)) return true;
  switch (code) {
    case IOCINFO:
    case ORVA_DDIOC_INQUIRY:
    case ORVA_DDIOC_RETURN_ERR:
    case ORVA_DDIOC_GET_DEVICE_INFO:
    case ORVA_DDIOC_GET_MEDIUM_INFO:
    case ORVA_DDIOC_RESERVE_CONTROL:
    case ORVA_DDIOC_RETURN_SENSE:
    case ORVA_DDIOC_LOG_SENSE:
    case ORVA_DDIOC_XINQUIRY:
    case ORVA_DDIOC_PREVENT_MEDIUM_REMOVAL:
    case ORVA_DDIOC_ALLOW_MEDIUM_REMOVAL:
    case ORVA_DDIOC_ENABLE_TAPEALERT_CHECKCOND:
    case ORVA_DDIOC_DISABLE_TAPEALERT_CHECKCOND:
      return true;
    default:
      return false;
  }
}

int Invalid(dev_info* device) {
  device->lastIoStatus.status = DD_EINVAL;
  device->lastIoStatus.compcode = DD_CC_INVALID;
  return DD_EINVAL;
}

int Inquiry(dev_info* device, uint8_t page, uint8_t* buffer) {
  DdInquiryArg inquiry{page, 56, buffer};
  return dd::Issue(device, DD_INQUIRY, &inquiry);
}

// The serial number of VPD page 80h into `serial` (36 characters): 1 when
// read, else "NONE". Only the 56 bytes received are read.
int SerialNumber(dev_info* device, char* serial) {
  std::memset(serial, 0, 36);
  std::memset(device->vpdSerial, 0, sizeof(device->vpdSerial));
  if (Inquiry(device, 0x80, device->vpdSerial) == 0) {
    size_t length = device->vpdSerial[3];
    if (length > 36) length = 36;
    if (length > sizeof(device->vpdSerial) - 4) length = sizeof(device->vpdSerial) - 4;
    std::memcpy(serial, device->vpdSerial + 4, length);
    return 1;
  }
  std::memcpy(serial, "NONE", 5);
  return 0;
}

// The world-wide name of VPD page 83h: 1 when found, 0 when the page gives
// none (eight FFh bytes), -1 when the page could not be read (zeros).
int WorldWideName(dev_info* device, uint8_t* wwn) {
  std::memset(wwn, 0, 8);
  std::memset(device->vpdIdent, 0, sizeof(device->vpdIdent));
  if (Inquiry(device, 0x83, device->vpdIdent) != 0) return -1;
  const uint8_t* page = device->vpdIdent;
  const size_t received = sizeof(device->vpdIdent);
  size_t end = 4 + ((static_cast<size_t>(page[2]) << 8) | page[3]);
  if (end > received) end = received;
  auto binaryEight = [&](size_t at) {
    return at + 4 <= end && (page[at] & 0x0F) == 1 && page[at + 3] == 8;
  };
  size_t at = 4;
  if (!binaryEight(at) && at + 4 <= end) at = at + 4 + page[at + 3];
  const bool good = binaryEight(at) && at + 4 + 8 <= end &&
                    ((page[at + 1] & 0x0F) == 2 || (page[at + 1] & 0x0F) == 3);
  if (good) {
    std::memcpy(wwn, page + at + 4, 8);
    return 1;
  }
  std::memset(wwn, 0xFF, 8);
  return 0;
}

int IocInfo(dev_info* device, void* argument) {
  DdIocInfoRecord record{};
  const uint8_t type = device->inquiry[0];
  const uint8_t removable = (device->inquiry[1] & 0x80) ? 0 : 1;
  const bool rapid = (device->flags3 & DD_FLAG3_RAPID_CHANGER) != 0;
  if (type == 1) {
    record.devtype = 'm';
    record.flags = removable;
    record.word4 = 1;
    record.word8 = device->blockSize;
  } else if ((type == 4 || type == 7) && !rapid) {
    record.devtype = 'd';
    record.flags = 6;
    record.word4 = static_cast<uint16_t>((device->capacityData[6] << 8) | device->capacityData[7]);
    record.word8 = static_cast<int32_t>(dd::Be32(device->capacityData) + 1);
    record.word12 = device->maxTransfer;
  } else if (type == 8 || ((type == 4 || type == 7) && rapid)) {
    record.devtype = 'j';
    record.flags = removable;
  } else {
    return DD_EINVAL;
  }
  copyBytes(&record, argument, sizeof(record));
  return 0;
}

int Inquiries(dev_info* device, uint32_t code, void* argument) {
  DdXInquiryRecord record{};
  int rc = Inquiry(device, 0, device->inquiry);
  std::memcpy(record.inquiry, device->inquiry, 56);
  record.compcode = device->lastIoStatus.compcode;
  std::memcpy(record.driverLevel, kDriverLevel, sizeof(kDriverLevel));
  if (code == ORVA_DDIOC_XINQUIRY) {
    if (SerialNumber(device, record.serial)) record.validFlags |= 0x02;
    if (WorldWideName(device, record.wwn) == 1) record.validFlags |= 0x01;
    copyBytes(&record, argument, sizeof(DdXInquiryRecord));
  } else {
    copyBytes(&record, argument, sizeof(DdInquiryRecord));
  }
  return rc;
}

int DeviceInfo(dev_info* device, void* argument) {
  DdDeviceInfoRecord record{};
  if (SerialNumber(device, record.serial)) record.validFlags |= 0x02;
  if (WorldWideName(device, record.wwn) == 1) record.validFlags |= 0x01;
  std::memcpy(record.driverLevel, kDriverLevel, sizeof(kDriverLevel));
  int rc = dd_get_dev_info(device, &record);
  record.compcode = rc == 0 ? 0 : device->lastIoStatus.compcode;
  copyBytes(&record, argument, sizeof(record));
  return rc;
}

int MediumInfo(dev_info* device, void* argument) {
  DdMediumInfoRecord record{};
  int rc = dd_get_media_info(device, &record);
  record.compcode = rc == 0 ? 0 : device->lastIoStatus.compcode;
  copyBytes(&record, argument, sizeof(record));
  return rc;
}

int ReserveControl(dev_info* device, void* argument) {
  DdReserveControlRecord record{};
  copyBytes(argument, &record, sizeof(record));
  int rc = 0;
  if (record.action == 1) {
    record.result = 0;
    device->lastIoStatus.compcode = 0;
    device->flags |= DD_FLAG_RESERVE_CONTROL;
    // The driver's own reservation is dropped.
    rc = dd::Issue(device, DD_RELEASE, nullptr);
    if (rc != 0) record.result = device->lastIoStatus.compcode;
  } else if (record.action == 2) {
    device->flags &= static_cast<uint8_t>(~DD_FLAG_RESERVE_CONTROL);
    record.result = 0;
  } else {
    record.result = DD_CC_INVALID;
    device->lastIoStatus.compcode = DD_CC_INVALID;
    rc = DD_EINVAL;
  }
  copyBytes(&record, argument, sizeof(record));
  return rc;
}

int ReturnError(dev_info* device, void* argument) {
  last_io_status record{};
  record.status = device->lastIoStatus.status;
  record.compcode = device->lastIoStatus.compcode;
  const DdDevRow* row = dd::DevRow(device);
  if (device->lastIoStatus.sense[0] != 0 && row != nullptr) {
    record.num_sense = row->senseLength;
    std::memcpy(record.sense, device->lastIoStatus.sense, row->senseLength);
  }
  copyBytes(&record, argument, sizeof(record));
  return 0;
}

int ReturnSense(dev_info* device, void* argument) {
  last_io_status record{};
  const uint8_t savedMode = device->autosenseMode;
  const int32_t savedCount = device->lastIoStatus.num_sense;
  uint8_t savedSense[255];
  std::memcpy(savedSense, device->lastIoStatus.sense, sizeof(savedSense));
  device->autosenseMode = 0;
  int rc = dd::Issue(device, DD_REQUEST_SENSE, nullptr);
  if (rc != 0) {
    record.compcode = -1;
  } else {
    record.num_sense = device->lastIoStatus.num_sense;
    std::memcpy(record.sense, device->lastIoStatus.sense, sizeof(record.sense));
  }
  record.status = 0;
  device->autosenseMode = savedMode;
  device->lastIoStatus.num_sense = savedCount;
  std::memcpy(device->lastIoStatus.sense, savedSense, sizeof(savedSense));
  copyBytes(&record, argument, sizeof(record));
  return rc;
}

int LogSense(dev_info* device, void* argument) {
  auto* record = new DdLogSenseRecord;
  copyBytes(argument, record, sizeof(*record));
  record->compcode = 0;
  device->lastIoStatus.status = 0;
  device->lastIoStatus.compcode = 0;
  const int32_t control = record->pageControl;
  if ((control != 0 && control != 0x40 && control != 0x80 && control != 0xC0) || record->pageCode < 0 ||
      record->pageCode > 255) {
    record->compcode = DD_CC_INVALID;
    device->lastIoStatus.compcode = DD_CC_INVALID;
    device->lastIoStatus.status = DD_EINVAL;
    copyBytes(record, argument, sizeof(*record));
    delete record;
    return DD_EINVAL;
  }
  read_status buffer{};
  buffer.length = 1024;
  int rc = rio_ps_alloc_read_status(device, &buffer);
  if (rc == 0) {
    DdLogSenseArg log{static_cast<uint8_t>(control), static_cast<uint8_t>(record->pageCode), 1024, buffer.data};
    rc = dd::Issue(device, DD_LOG_SENSE, &log);
    std::memcpy(record->data, buffer.data, 1024);
    rio_ps_free_read_status(device, &buffer);
  }
  copyBytes(record, argument, sizeof(*record));
  delete record;
  return rc;
}

int MediumRemoval(dev_info* device, bool prevent) {
  DdByteArg value{static_cast<uint8_t>(prevent ? 1 : 0)};
  int rc = dd::Issue(device, DD_PREVENT_ALLOW, &value);
  if (rc == 0) device->removalPrevented = prevent ? 1 : 0;
  return rc;
}

int TapeAlert(dev_info* device, bool enable) {
  uint8_t page[16] = {};
  DdModeArg mode{0x08, 0x1C, 16, page};
  int rc = dd::Issue(device, DD_MODE_SENSE_ARG, &mode);
  if (rc != 0) return rc;
  page[0] = 0;
  page[1] = 0;
  page[2] = 0;
  // The page follows the 4-byte header (no block descriptors).
  if (enable) {
    page[4 + 2] &= static_cast<uint8_t>(~0x08);
    page[4 + 3] = 3;
  } else {
    page[4 + 2] |= 0x08;
  }
  return dd::Issue(device, DD_MODE_SELECT_ARG, &mode);
}

int Trace(uint32_t code, void* argument) {
  const bool wide = code == ORVA_DDIOC_TRACE_WIDE;
  uint8_t record[68] = {};
  const size_t size = wide ? 68 : 60;
  copyBytes(argument, record, size);
  int rc = dd_trace_cmd_record(record, wide ? 1 : 0);
  copyBytes(record, argument, size);
  return rc;
}

}  // namespace

int copyBytes(const void* source, void* destination, size_t length) {
  if (length != 0) std::memmove(destination, source, length);
  return 0;
}

const char* dd_ioctl_name(uint32_t code) {
  for (const NameRow& row : kNames)
    if (row.code == code || row.code == 0) return row.name;
  return "OTHER_IOCTL";
}

int dd_get_dev_info(dev_info* device, DdDeviceInfoRecord* record) {
  int rc = dd::Issue(device, DD_MODE_SENSE, nullptr);
  if (rc != 0) return rc;
  record->compcode = 0;
  dd::DeviceInfo(device, record);
  return 0;
}

void dd::DeviceInfo(const dev_info* device, DdDeviceInfoRecord* record) {
  const DdDevRow* row = dd::DevRow(device);
  record->allOnes = 0xFFFFFFFFu;
  record->formatsA = row ? row->formatsA : 0;
  record->formatsB = row ? row->formatsB : 0;
  record->bufferedMode = static_cast<uint8_t>(device->modeData[2] & 0x70);
  record->group = row ? row->group : 0;
}

int dd_ioctl_common(dev_info* device, uint32_t code, void* argument, int /*flag*/) {
  if (IsTrace(code)) return Trace(code, argument);
  switch (code) {
    case ORVA_DDIOC_PREVENT_MEDIUM_REMOVAL:
      return MediumRemoval(device, true);
    case ORVA_DDIOC_ALLOW_MEDIUM_REMOVAL:
      return MediumRemoval(device, false);
    case ORVA_DDIOC_ENABLE_TAPEALERT_CHECKCOND:
      return TapeAlert(device, true);
    case ORVA_DDIOC_DISABLE_TAPEALERT_CHECKCOND:
      return TapeAlert(device, false);
    case ORVA_DDIOC_RESERVE_CONTROL:
      return ReserveControl(device, argument);
    case IOCINFO:
      return IocInfo(device, argument);
    case ORVA_DDIOC_INQUIRY:
    case ORVA_DDIOC_XINQUIRY:
      return Inquiries(device, code, argument);
    case ORVA_DDIOC_GET_DEVICE_INFO:
      return DeviceInfo(device, argument);
    case ORVA_DDIOC_GET_MEDIUM_INFO:
      return MediumInfo(device, argument);
    case ORVA_DDIOC_RETURN_ERR:
      return ReturnError(device, argument);
    case ORVA_DDIOC_RETURN_SENSE:
      return ReturnSense(device, argument);
    case ORVA_DDIOC_LOG_SENSE:
      return LogSense(device, argument);
    default:
      return Invalid(device);
  }
}

int dd_ioctl(uint32_t code, void* argument, int flag, dev_info* device, int traceOnly) {
  if (device == nullptr) return DD_EINVAL;
  if (dd_trace_flags & DD_TRACE_ENTRY)
    dd_start_trace(DD_TRACE_LINE_ENTRY, "dd_ioctl: %s (0x%x) device 0x%x", 3, DD_TP(dd_ioctl_name(code)), DD_TA(code),
                   DD_TP(device));
  device->ilp32_model_convert = 0;
  if (traceOnly) {
    if (!IsTrace(code)) return DD_EINVAL;
    return dd_ioctl_common(device, code, argument, flag);
  }
  if (rio_ps_lock_ndelay(device) != 0) return 4;
  if (code != ORVA_DDIOC_RETURN_ERR && code != ORVA_DDIOC_RETURN_SENSE) {
    device->lastIoStatus.status = 0;
    device->lastIoStatus.compcode = 0;
    std::memset(device->lastIoStatus.sense, 0, sizeof(device->lastIoStatus.sense));
  }
  int rc;
  if (!(device->flags & DD_FLAG_OPEN)) {
    device->lastIoStatus.status = DD_ENOTOPEN;
    device->lastIoStatus.compcode = -1;
    rc = DD_ENOTOPEN;
  } else if (argument == nullptr && code != ORVA_DDIOC_PREVENT_MEDIUM_REMOVAL &&
             code != ORVA_DDIOC_ALLOW_MEDIUM_REMOVAL) {
    device->lastIoStatus.status = DD_EINVAL;
    device->lastIoStatus.compcode = -1;
    rc = DD_EINVAL;
  } else {
    device->lastWriteMark = 0;
    if (IsOptical(code)) {
      rc = rio_ds_op_ioctl(device, code, argument);
    } else if (IsTape(code)) {
      rc = ds_mt_ioctl(device, code, argument, flag);
    } else if (IsChanger(code)) {
      rc = ds_lb_ioctl(device, code, argument, flag);
    } else if (code == ORVA_DDIOC_GET_DEVICE_INFO && dd::DevRow(device) != nullptr &&
               dd::DevRow(device)->group == DD_GROUP_CHANGER) {
      rc = Invalid(device);
    } else if (IsCommon(code)) {
      rc = dd_ioctl_common(device, code, argument, flag);
    } else {
      rc = rio_ps_ioctl_platform(device, code, argument);
      if (rc == 1) rc = Invalid(device);
    }
  }
  rio_ps_unlock(device);
  if (dd_trace_flags & DD_TRACE_EXIT) {
    // The line is formatted here: it carries six values, one more than a
    // trace line takes, and an exit line records its text as given.
    const last_io_status& s = device->lastIoStatus;
    char line[128];
    if (s.compcode != 0)
      std::snprintf(line, sizeof line, "dd_ioctl: status %d compcode %d key %x asc %02x ascq %02x fsc %02x",
                    static_cast<int>(s.status), static_cast<int>(s.compcode), static_cast<unsigned>(s.sense[2] & 0x0F),
                    static_cast<unsigned>(s.sense[12]), static_cast<unsigned>(s.sense[13]),
                    static_cast<unsigned>(s.sense[28]));
    else
      std::snprintf(line, sizeof line, "dd_ioctl: status %d compcode %d", static_cast<int>(s.status),
                    static_cast<int>(s.compcode));
    dd_start_trace(DD_TRACE_LINE_EXIT, line, 0);
  }
  return rc;
}
