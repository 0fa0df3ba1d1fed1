// Stand-ins for the SCSI library type's check-in, labelling and audit
// workers and the optical type's disk information, until they are
// built. The workers answer that the operation is not available (150); the
// audit extension is made and freed as the audit needs it, and an audit
// worker takes no slot, so that an audit with slots left for the workers
// ends with 183; the disk information cannot be read (4).
#include <cstring>

#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "library/scsi_int.h"

namespace mm::scsi {

ZOZ_NOT_BUILT int AutoLabelVolume(MmsLabelReq*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int EELabelVolume(MmsLabelReq*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int ManualLabelVolume(MmsLabelReq*) { return MMS_RC_NOT_SUPPORTED; }

ZOZ_NOT_BUILT int CreateAuditExt(MmsAuditReq* request) {
  ScsiLibConfig* c = Config(request->library);
  const int slots = c != nullptr ? c->slotCount : 0;
  auto* ext = static_cast<AuditExt*>(PK_ALLOC(sizeof(AuditExt)));
  auto* entries = static_cast<AuditEntry*>(PK_ALLOC(sizeof(AuditEntry) * static_cast<size_t>(slots > 0 ? slots : 1)));
  if (ext == nullptr || entries == nullptr) {
    if (ext != nullptr) PK_FREE(ext);
    if (entries != nullptr) PK_FREE(entries);
    return MMS_RC_NO_MEMORY;
  }
  std::memset(ext, 0, sizeof *ext);
  std::memset(entries, 0, sizeof(AuditEntry) * static_cast<size_t>(slots > 0 ? slots : 1));
  pkCreateMutex(&ext->mutex);
  pkCreateCondition(&ext->condition);
  ext->slotCount = slots;
  ext->entries = entries;
  request->kept = ext;
  return 0;
}

ZOZ_NOT_BUILT void DestroyAuditExt(MmsAuditReq* request) {
  AuditExt* ext = AuditExtOf(request);
  if (ext == nullptr) return;
  pkDestroyCondition(&ext->condition);
  pkDestroyMutex(&ext->mutex);
  PK_FREE(ext->entries);
  PK_FREE(ext);
  request->kept = nullptr;
}

ZOZ_NOT_BUILT int AuditWorkerThread(void* argument) {
  AuditExt* ext = AuditExtOf(static_cast<MmsAuditReq*>(argument));
  pkAcquireMutex(&ext->mutex);
  ext->running -= 1;
  if (ext->running == 0) pkSignalCondition(&ext->condition);
  pkReleaseMutex(&ext->mutex);
  return 0;
}

ZOZ_NOT_BUILT int ODskGetInfo(MmsDriveDesc*, OpticalDiskInfo*) { return SCSI_RC_MOUNT_FAILED; }
ZOZ_NOT_BUILT uint32_t ODskDefaultCapacity(int, const OpticalDiskInfo*) { return 0; }

}  // namespace mm::scsi
