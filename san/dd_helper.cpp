// The error-recovery helper: the recovery steps that error recovery
// (erp_main.cpp) asks for, run as commands in the device's error-recovery
// mode. See san/README.md, "Device-driver code".
#include <cstring>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

int Command(dev_info* device, int command, void* argument) {
  device->erp_arg = argument;
  int rc = dd_scsi_cmd(device, command, 2);
  device->erp_arg = nullptr;
  return rc == 0 ? 0 : -1;
}

int RequestSense(dev_info* device) {
  last_io_status& s = device->lastIoStatus;
  if (device->autosenseMode == 1 && device->iorb != nullptr && device->iorb->senseValid) {
    std::memcpy(s.sense, device->autosense, 252);
    s.num_sense = device->autosenseLength;
    s.status = 0;
    return 0;
  }
  std::memset(s.sense, 0, sizeof(s.sense));
  int rc = Command(device, DD_REQUEST_SENSE, nullptr);
  if (rc == 0) {
    const DdDevRow* row = dd::DevRow(device);
    s.num_sense = row ? row->senseLength : 0;
  }
  return rc;
}

int Filemark(dev_info* device) {
  const uint8_t* sense = device->lastIoStatus.sense;
  const bool valid = (sense[0] & 0x80) != 0;
  // The failed read's CDB is the one sent: cdb_p (recovery commands are
  // built apart). The iorb's copy of the CDB stays zero on this path.
  if (device->cdb_p[0] == 0x08) {
    uint32_t residual = dd::Be32(sense + 3);
    uint32_t requested = dd::Be24(device->cdb_p + 2);
    if (residual != requested) {
      if (!valid) return -1;
      DdSpaceArg back{1, -1};
      return Command(device, DD_SPACE, &back);
    }
    if (!valid) return -1;
    device->eventFlags |= DD_EVENT_FILEMARK;
    return 0;
  }
  if (device->eventFlags & DD_EVENT_SPACE_FORWARD) {
    DdSpaceArg back{1, -1};
    return Command(device, DD_SPACE, &back);
  }
  if (device->eventFlags & DD_EVENT_SPACE_BACKWARD) {
    DdSpaceArg forward{1, 1};
    return Command(device, DD_SPACE, &forward);
  }
  return 0;
}

int Run(dev_info* device, int request, void* argument) {
  switch (request) {
    case HLP_LOG_ERROR: {
      if (argument == nullptr) return -1;
      const auto* st = static_cast<const DdErpStatus*>(argument);
      const int32_t pair[2] = {st->status, st->compcode};
      dd_log(device, pair);
      return 0;
    }
    case HLP_IO_TUR:
      return Command(device, DD_TEST_UNIT_READY, nullptr);
    case HLP_IO_REQUEST_SENSE:
      return RequestSense(device);
    case HLP_DEVICE_RESET:
      if (rio_ps_device_reset(device) != 0) return -1;
      device->flags &= static_cast<uint8_t>(~DD_FLAG_RESERVED);
      return 0;
    case HLP_RESERVE_UNIT: {
      DdReserveArg reserve{};
      dd_set_reserve_arg(device, &reserve);
      if (Command(device, DD_RESERVE, &reserve) != 0) return -1;
      device->flags |= DD_FLAG_RESERVED;
      return 0;
    }
    case HLP_RETRY_LAST_COMMAND:
      if (argument == nullptr) return -1;
      return Command(device, device->command, argument);
    case HLP_DELAY:
      if (argument == nullptr) return -1;
      rio_ps_delay(*static_cast<const uint16_t*>(argument));
      return 0;
    case HLP_MODESELECT:
      if (!(device->eventFlags & DD_EVENT_ERP_SELECT_DATA)) {
        int rc = Command(device, DD_MODE_SENSE, nullptr);
        if (rc != 0) {
          DD_DETAIL("dd_erp_helper: Mode Sense I/O fail rc = %d", 1, DD_TA(rc));
          return -1;
        }
        device->eventFlags |= DD_EVENT_ERP_SELECT_DATA;
      }
      return Command(device, DD_MODE_SELECT, nullptr);
    case HLP_FILEMARK:
      return Filemark(device);
    case HLP_START_UNIT: {
      DdStartStopArg start{device->model == 204 ? 0x100u : 0x300u};
      return Command(device, DD_START_STOP_UNIT, &start);
    }
    case HLP_READ_CAPACITY:
      return Command(device, DD_READ_CAPACITY, nullptr);
    case HLP_IO_REZERO:
      return Command(device, DD_REWIND, nullptr);
    default:
      DD_DETAIL("dd_erp_helper: Invalid helper request = %d", 1, DD_TA(request));
      return -1;
  }
}

}  // namespace

int dd_erp_helper(dev_info* device, int request, void* argument) {
  if (device == nullptr) return -1;
  const uint8_t wasErp = device->flags & DD_FLAG_ERP_MODE;
  void* const savedErpArg = device->erp_arg;
  device->flags |= DD_FLAG_ERP_MODE;
  int rc = Run(device, request, argument);
  device->erp_arg = savedErpArg;
  if (!wasErp) device->flags &= static_cast<uint8_t>(~DD_FLAG_ERP_MODE);
  return rc;
}
