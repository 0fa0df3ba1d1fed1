// Devices behind a data mover: the table of 128 device records behind the
// handles of VekRemoteOpen, and the requests passed to them. A mutex guards
// the table: opens and closes take it alone, requests share it, so requests
// on different devices still run together. See san/README.md,
// "Device-driver code".
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

struct RemoteTable {
  std::shared_mutex mutex;
  dev_info remoteDeviceObject[VEK_REMOTE_SLOTS];
  int remoteDeviceCount = 0;
  bool initialized = false;
};

RemoteTable& Table() {
  static RemoteTable* table = new RemoteTable();  // lives to the end of the process
  return *table;
}

bool SameIdentifier(const char* a, const char* b) { return std::strncmp(a, b, 32) == 0; }

}  // namespace

void VekRemoteResetForTest() {
  RemoteTable& t = Table();
  std::unique_lock<std::shared_mutex> lock(t.mutex);
  for (dev_info& d : t.remoteDeviceObject) dd_clear_device(&d);
  t.remoteDeviceCount = 0;
  t.initialized = false;
}

int VekRemoteOpen(VekRemoteOpenRecord open) {
  RemoteTable& t = Table();
  std::unique_lock<std::shared_mutex> lock(t.mutex);
  if (!t.initialized) {
    for (dev_info& d : t.remoteDeviceObject) dd_clear_device(&d);
    t.initialized = true;
  }
  DD_DETAIL("VekRemoteOpen: type %d id %d lun %d", 3, DD_TA(open.deviceType), DD_TA(open.scsiId), DD_TA(open.lun));
  if (t.remoteDeviceCount >= VEK_REMOTE_SLOTS) return 1;
  if (open.deviceType != 1 && open.deviceType != 8) return 1;

  uint8_t inquiry[56] = {};
  uint8_t cdb[6] = {0x12, static_cast<uint8_t>(open.deviceType == 1 ? (open.lun << 5) : 0), 0, 0, 0x38, 0};
  DdExecRequest request{1, cdb, 6, 300, 56, inquiry};
  DdExecReply reply{};
  reply.scsiReplyLength = 56;
  reply.scsiReplyAddress = inquiry;
  if (open.executor == nullptr) return 1;
  int rc = open.executor(open.session, &request, &reply);
  if (rc != 0) return rc;
  const int model = dd_dev_model_stoe(inquiry);
  if (model < 0) return 1;
  const int index = dd_set_index(model);
  // A model without a device-table row cannot be driven.
  if (index < 0) {
    DD_DETAIL("VekRemoteOpen: model %d has no device-table row", 1, DD_TA(model));
    return 1;
  }
  char identifier[32] = {};
  std::snprintf(identifier, sizeof(identifier), "%.31s", open.identifier);

  for (int i = 0; i < VEK_REMOTE_SLOTS; ++i) {
    dev_info& d = t.remoteDeviceObject[i];
    if (d.slotInUse == 1 && std::memcmp(d.inquiry + 16, inquiry + 16, 40) == 0 && d.scsiId == open.scsiId &&
        d.lun == open.lun && SameIdentifier(d.identifier, identifier)) {
      if (open.handle) *open.handle = i;
      return 4;
    }
  }
  int slot = -1;
  for (int i = 0; i < VEK_REMOTE_SLOTS; ++i)
    if (t.remoteDeviceObject[i].slotInUse != 1) {
      slot = i;
      break;
    }
  if (slot < 0) return 1;
  dev_info& d = t.remoteDeviceObject[slot];
  dd_clear_device(&d);
  d.slotInUse = 1;
  d.model = model;
  dd_initialize_device_info(&d);
  d.tableIndex = index;
  d.scsiId = open.scsiId;
  d.lun = open.lun;
  d.executor = open.executor;
  d.executorContext = open.session;
  d.iorbFree = 3;
  d.remoteDevice = 1;
  d.autosenseMode = 1;
  std::memcpy(d.inquiry, inquiry, sizeof(inquiry));
  std::memcpy(d.identifier, identifier, sizeof(identifier));
  if (open.deviceType == 8) {
    rc = ds_lb_open(&d);
  } else {
    // The open record carries no access mode: a drive behind a data mover
    // is opened for writing.
    d.flags3 |= DD_FLAG3_WRITE;
    rc = rio_ds_mt_open(&d);
  }
  if (rc != 0) {
    dd_clear_device(&d);
    return rc;
  }
  d.flags |= DD_FLAG_OPEN;
  if (open.handle) *open.handle = slot;
  ++t.remoteDeviceCount;
  return 0;
}

int VekRemoteClose(int handle) {
  if (handle < 0 || handle >= VEK_REMOTE_SLOTS) return 1;
  RemoteTable& t = Table();
  std::unique_lock<std::shared_mutex> lock(t.mutex);
  dev_info& d = t.remoteDeviceObject[handle];
  if (d.slotInUse != 1) return 0;
  dd_clear_device(&d);
  --t.remoteDeviceCount;
  return 0;
}

int VekRemoteIoctl(void* session, int handle, uint32_t code, void* argument, DdExecutor executor) {
  if (handle < 0 || handle >= VEK_REMOTE_SLOTS) return 1;
  RemoteTable& t = Table();
  std::shared_lock<std::shared_mutex> lock(t.mutex);
  dev_info& d = t.remoteDeviceObject[handle];
  const bool trace = code == ORVA_DDIOC_TRACE || code == ORVA_DDIOC_TRACE_WIDE;
  if (d.slotInUse != 1) {
    if (!trace) return 1;
    // The driver trace can be set and read before any device is open.
    d.flags |= DD_FLAG_OPEN;
    int rc = dd_ioctl(code, argument, 0, &d, 0);
    d.flags &= static_cast<uint8_t>(~DD_FLAG_OPEN);
    return rc;
  }
  d.executor = executor;
  d.executorContext = session;
  return dd_ioctl(code, argument, 0, &d, 0);
}
