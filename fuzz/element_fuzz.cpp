// Fuzz target of the medium-changer and sense code: each input is what a
// changer behind a data mover answers. The device record of a changer model
// is bound to an executor that answers READ ELEMENT STATUS and MODE SENSE
// with the input's data and, when the input says so, a command with CHECK
// CONDITION and the input's sense bytes; one request (element count,
// inventory, drive inventory, range inventory) then runs through dd_ioctl.
// The same sense bytes are decoded by InterpretSenseData.
//
// Input: byte 0 the request, byte 1 the model, byte 2 the commands answered
// with CHECK CONDITION (bit 0 Read Element Status, bit 1 Mode Sense, bit 2
// the others), bytes 3-34 the sense bytes, the rest the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kernel/pk.h"
#include "san/dd.h"

namespace {

struct Answer {
  uint8_t checks;
  const uint8_t* sense;
  const uint8_t* data;
  size_t size;
};

const int kModels[] = {81, 78, 87, 92, 124, 125, 135, 164, 75, 94, 89, 100, 207};

int Execute(void* context, DdExecRequest* request, DdExecReply* reply) {
  const auto* a = static_cast<const Answer*>(context);
  const uint8_t opcode = request->cdb[0];
  const uint8_t bit = opcode == 0xB8 ? 1 : opcode == 0x1A ? 2 : 4;
  if (opcode == 0x03) {  // REQUEST SENSE
    if (request->scsi_data_address && request->scsi_data_length > 0)
      std::memcpy(request->scsi_data_address, a->sense,
                  static_cast<size_t>(request->scsi_data_length < 32 ? request->scsi_data_length : 32));
    return 0;
  }
  if (a->checks & bit) {
    reply->scsiStatus = DD_SCSI_CHECK_CONDITION;
    if (reply->senseAddress) {
      std::memcpy(reply->senseAddress, a->sense, 32);
      reply->senseLength = 32;
    }
    return 0;
  }
  if ((opcode == 0xB8 || opcode == 0x1A) && request->scsi_data_address && request->scsi_data_length > 0) {
    const size_t room = static_cast<size_t>(request->scsi_data_length);
    std::memcpy(request->scsi_data_address, a->data, a->size < room ? a->size : room);
  }
  return 0;
}

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  // Error recovery waits run on the program's clock: fast here.
  pkSetClockForTest(1000000.0, 0);
  dd_trace_flags = 0;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) std::abort();
  if (size < 35) return 0;
  Answer answer{data[2], data + 3, data + 35, size - 35};
  const int model = kModels[data[1] % (sizeof(kModels) / sizeof(kModels[0]))];

  static dev_info device;
  dd_clear_device(&device);
  device.model = model;
  dd_initialize_device_info(&device);
  if (device.tableIndex < 0) return 0;
  device.inquiry[0] = 8;
  device.executor = &Execute;
  device.executorContext = &answer;
  device.iorbFree = 3;
  device.autosenseMode = 1;
  device.remoteDevice = 1;
  device.flags = DD_FLAG_OPEN;
  if (data[0] & 0x80) {
    device.lb.valid = 1;
    device.lb.driveCount = 4;
    device.lb.slotCount = 40;
    device.lb.ieCount = 2;
    device.lb.transportCount = 1;
  }

  std::vector<DdDriveEntry> drives(4);
  std::vector<DdSlotEntry> slots(40), transports(1);
  std::vector<DdIeEntry> ports(2);
  std::vector<DdXDriveEntry> xdrives(4);
  switch (data[0] & 0x07) {
    case 0: {
      DdElementCountRecord r{};
      dd_ioctl(ORVA_LBIOC_RETURN_ELEMENT_COUNT, &r, 0, &device, 0);
      break;
    }
    case 1: {
      DdInventoryRecordWide r{-1, 4, 40, 2, 1, drives.data(), slots.data(), ports.data(), transports.data()};
      dd_ioctl(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &r, 0, &device, 0);
      break;
    }
    case 2: {
      DdInventoryRecordWide r{-1, 0, 40, 0, 0, nullptr, slots.data(), nullptr, nullptr};
      dd_ioctl(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &r, 0, &device, 0);
      break;
    }
    case 3: {
      DdXDriveRecordWide r{-1, 0, 0, 4, xdrives.data(), {}};
      dd_ioctl(ORVA_LBIOC_XDRIVE_INVENTORY_WIDE, &r, 0, &device, 0);
      break;
    }
    case 4: {
      DdRangeRecordWide r{-1, 1 + (data[0] >> 3) % 4, 0, 40, nullptr, {}};
      void* arrays[5] = {nullptr, transports.data(), slots.data(), ports.data(), drives.data()};
      r.entries = arrays[r.elementType];
      const int32_t caps[5] = {0, 1, 40, 2, 4};
      r.count = caps[r.elementType];
      dd_ioctl(ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE, &r, 0, &device, 0);
      break;
    }
    case 5: {
      DdMoveRecord r{-1, 0, static_cast<uint16_t>(data[3]), static_cast<uint16_t>(data[4]), 0, 0};
      dd_ioctl(ORVA_LBIOC_MOVE_MEDIUM, &r, 0, &device, 0);
      break;
    }
    default:
      ds_lb_open(&device);
      break;
  }
  // The element status data handed to the parser directly, whole.
  DdInventoryRecordWide r{-1, 4, 40, 2, 1, drives.data(), slots.data(), ports.data(), transports.data()};
  ds_lb_find_res_case(&device);
  ds_lb_return_user_inventory_info(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &device, answer.data,
                                   static_cast<int32_t>(answer.size), &r);

  static const char* const products[] = {"Ultrium 2", "SDX-700C", "Scalar 24", "UNKNOWN", "HP35470A"};
  VekDecodeSense decode{products[data[1] % 5], static_cast<uint8_t>(data[2] >> 3), data + 3, 32, -1};
  InterpretSenseData(&decode);
  return 0;
}
