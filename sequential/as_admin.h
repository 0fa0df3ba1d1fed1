// as_admin: what the administration asks of sequential storage: its SHOW
// output, the reclamation and migration candidates, the audit of its tables
// and the repairs of recorded volume formats.
#pragma once

#include "sequential/as.h"

// ===========================================================================
// SHOW output of sequential storage (as_show.cpp)
// ===========================================================================

struct OutputStream;
struct ssPoolDesc;

// Each handler walks its list under the storage-services mutex; a null
// stream writes to the console.
void asShowAcquiredVols(OutputStream* out);
void asShowMountedVols(OutputStream* out);
void asShowMountQueues(OutputStream* out);
// Lists the scratch-volume error list after removing the entry of `volId`
// (0: none).
void asShowScratchVolError(OutputStream* out, int32_t volId);
void AsShowSession(OutputStream* out, void* part, const char* prefix);
void AsShowPool(OutputStream* out, ssPoolDesc* pool);
// The open volumes of the thread *context for the error-context report;
// never waits for the storage-services mutex: 0, or -1.
int asVolReportContext(const int32_t* context);
void ShowVol(OutputStream* out, const asVolDesc* volume, const char* prefix);
void ShowMpReq(OutputStream* out, const asMpReq* request);
const char* WhichUse(int use);
const char* WhichReuse(int reuse);

// ===========================================================================
// Reclamation and migration candidates (as_candidates.cpp)
// ===========================================================================

#include "kernel/strutil.h"

// The reclaimable percentage of a volume: (W - L) x 100 / W for a FULL
// volume, / max(W, estimated capacity) for any other, L the smaller of the
// logical occupancy (null: none) and the physical one, held to W.
uint32_t AsReclaimablePct(uint64_t written, uint64_t physical, const uint64_t* logical, int fullState,
                          uint64_t estCapacity);
// The best on-site candidate of the pool (`volId` 0 for none; `volName`
// AS_VOL_NAME_SIZE bytes): 0, 262, 263, 267.
int asGetReclaimableVol(int32_t poolId, int32_t* volId, char* volName);
// Every off-site candidate (at most OFFSITERECLLIMIT when set), a list the
// caller frees with PK_FREE: 0, 262, 263, 267.
int asGetReclaimableOffsiteVols(int32_t poolId, slist* names, int32_t* count);
// The least recently referenced volume for migration, and whether a volume
// was passed over only because of the migration delay: 0, 262, 263, 267.
// A volume a store is filling (acquired for output in this process, or
// held by another server on the in-use list) is passed over, and
// `*inUseSkipped` (when given) says whether one was.
int asGetLRRMigrVol(int32_t poolId, int32_t migDelayDays, int32_t* volId, char* volName, int* delaySkipped,
                    int* inUseSkipped = nullptr);
// Whether a store holds the volume: acquired for output in this process,
// or on the in-use list for another server. 0 with *inUse, or 267.
int asTestVolInUseByStore(tmTxnDesc* transaction, int32_t volId, int* inUse);

// ===========================================================================
// Audit of sequential storage (as_audit.cpp)
// ===========================================================================

struct AuditControl;  // contract/admstart.h

// The sequential audit (the segments unless concurrent, then the volumes
// without content): 0, or the failure.
int asAuditDB(const char* auditName, AuditControl* control);
// The status rows and the assignment rows: 0, or the failure.
int AsAuditVolStat(const char* auditName, AuditControl* control);
int AsAuditVolAssignments(const char* auditName, AuditControl* control);
// One volume of the storage service's catalogue: 0, or the failure.
int AsAuditVolume(tmTxnDesc* transaction, const char* auditName, AuditControl* control, int32_t poolId,
                  int32_t volId, const char* volName, int32_t classId);
// 0 when the volume's rows describe an empty volume, 152 when they did
// not (with `fix` they do now): 262, 267, 264, 265.
int AsAuditEmptyVol(tmTxnDesc* transaction, int fix, int32_t volId);
// One bitfile segment's row (`missing` 1 when there is none): 0, 262, 267.
int asAuditSegment(tmTxnDesc* transaction, const char* auditName, AuditControl* control, const char* volName,
                   int32_t volId, int32_t start, int32_t offset, uint32_t lengthLow, uint32_t lengthHigh,
                   int* missing);

// ===========================================================================
// Repairs of recorded volume formats (as_repair_format.cpp)
// ===========================================================================

// One volume of an optical or WORM class as the library layer examines it:
// it sets the corrected attribute bytes and the two flags.
struct asOpticalVolEntry {
  asOpticalVolEntry* next;
  char volName[AS_VOL_NAME_SIZE];
  int32_t volId;
  unsigned char volAttr[AS_VOLATTR_SIZE];
  int32_t volAttrLen;
  int32_t inLibrary;
  int32_t modified;
};
// The library layer's examination of the volumes of an optical or WORM
// class in their library (library/scsi_optical_list.cpp; sequential storage
// calls it through AsRoadCalls).
int ScsiFixOpticalInfo(OutputStream* output, const char* className, asOpticalVolEntry* list);

// The repairs (reports through internal diagnostics, the optical one on the
// stream): 0, also for a volume or class not found; 157, 262, 263, 267.
int asUpdateVolAttribs(const char* volName);
int asUpdateDevClassVol(const char* className, int change);
int AsUpdateFormatDLT1(const char* className, int change);
int AsUpdateBlockSizeCart(const char* className, int change);
int asUpdateOpticalInfo(OutputStream* output, const char* className);
// The entry points a tool calls.
int asShowFormat(const char* volName);
int asShowFormatDevClass(const char* className, int change);
int asShowFormatDLT1(const char* className, int change);
int asShowBlockSizeCart(const char* className, int change);
int asShowFixOpticalInfo(OutputStream* output, const char* className);

namespace as {
// The device layer's class look-up of the repairs (class id and device-type
// name): 0, or non-zero for an unknown class. Tests put their classes in;
// null puts the device layer's back. The one in force before is returned.
using ClassTypeFunc = int (*)(const char* className, int32_t* classId, std::string* typeName);
ClassTypeFunc SetClassTypeForTest(ClassTypeFunc function);
}  // namespace as
