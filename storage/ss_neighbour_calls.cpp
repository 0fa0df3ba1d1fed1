// The calls of storage services into sequential storage, the device layer
// and disk storage (storage/ss_int.h): each entry is the component's own
// call, adapted where the arguments differ (storage/README.md,
// "Neighbours").
#include <atomic>
#include <cstring>
#include <mutex>

#include "database/lvm.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "sequential/as.h"
#include "sequential/as_admin.h"
#include "san/spi.h"
#include "storage/ds.h"
#include "storage/ss_int.h"

namespace ds {
// Fills a table of function pointers through which storage services reach their neighbours: a
// caller takes the table from Neighbours() and calls an entry, which is either the component's own
// function or a small adapter. The adapters drop arguments the component does not take, turn an
// outcome into an abort flag, or copy fields between two status structures. One live table serves
// the whole process, and tests swap it as a whole and put it back afterwards. The four ds
// functions are declared here by hand, so a change of their parameters has to be repeated here or
// the program no longer links.
int DeleteVolCall(tmTxnDesc* transaction, int32_t volId, const char* name);
void EndVolumeCall(int kind, const char* name, int32_t volId, int32_t poolId, int32_t access, int outcome);
int GetVolStatusCall(tmTxnDesc* transaction, int32_t volId, SsVolStatus* status);
int VaryOnCall(int32_t volId, OutputStream* stream);
}  // namespace ds

namespace {

// Sequential storage's own start, install and pool extension, and its
// volume records (definition, deletion, access changes with their ends,
// leases, status, reads, the in-use look-ups of SHOW VOLINUSE).
int SsInstallEntry(tmTxnDesc* transaction, PackedDate) { return AsInstall(transaction); }
// The device class id is dropped, because the call behind it takes no argument.
void SsUpdateDevClassEntry(int32_t) { AsUpdateDevClass(); }
int SsDefineVolEntry(tmTxnDesc* transaction, int32_t volId, int32_t poolId, const char* name, int32_t access,
                     const char*, const char* text) {
  // The unnamed parameter before the text is not passed on; sequential storage gets a null pointer
  // in its place.
  return AsDefineVol(transaction, volId, poolId, name, access, nullptr, text);
}
int SsDeleteVolEntry(tmTxnDesc* transaction, int32_t volId, const char* name) {
  int32_t id = 0, poolId = 0, strategy = 0;
  // The component wants the pool id, which the caller does not supply, so it is looked up by
  // volume name first. The id found is not used: the deletion goes by the caller's volId. A failed
  // look-up becomes 267 whatever its own code was.
  if (SsTestVol(transaction, name, &id, &poolId, &strategy) != 0) return 267;
  return AsDeleteVol(transaction, name, volId, poolId);
}
// The store data is the 6-byte date of an offsite-movement state change,
// given with the state (-999: none).
int SsUpdateVolAccessEntry(tmTxnDesc* transaction, int32_t volId, int32_t access, const char* location,
                           const char* storeData, int32_t state) {
  PackedDate moveDate{};
  // Both conditions are needed before the bytes are read as a date. With state -999 a non-null
  // storeData is ignored and a null date is passed, while the state itself still goes through as
  // -999.
  const bool dated = storeData != nullptr && state != -999;
  if (dated) moveDate = DateFromBytes(reinterpret_cast<const unsigned char*>(storeData));
  return AsUpdateVolAccess(transaction, volId, access, location, dated ? &moveDate : nullptr, state);
}
void SsEndVolumeEntry(int kind, const char* name, int32_t volId, int32_t poolId, int32_t access, int outcome) {
  // The component's end functions take a flag, not the transaction outcome: 0 gives 0, and any
  // other outcome counts as aborted and gives 1.
  const int aborted = outcome != 0 ? 1 : 0;
  // The kind picks which end function hears of the outcome, and a kind outside these three is
  // ignored. The definition's fourth argument is passed as null.
  if (kind == SS_ACT_DEFINE_VOL) AsEndDefineVol(name, volId, poolId, nullptr, aborted);
  else if (kind == SS_ACT_DELETE_VOL) AsEndDeleteVol(volId, aborted);
  else if (kind == SS_ACT_UPDATE_VOL_ACCESS) AsEndUpdateVolAccess(volId, access, aborted);
}
int SsLeaseVolEntry(ssSession*, ssLeasedVol* lease) { return AsLeaseVol(lease); }
// The session is not passed on, and the component's call gets a null pointer.
void SsUnleaseVolEntry(ssSession*) { AsUnleaseVol(nullptr); }
// The session travels through the table as an untyped pointer, so the caller must hand in a real
// asSession; the cast cannot check it.
int SsGetMountedDriveEntry(void* asSess, char* first, char* second) {
  return AsGetMountedDrive(static_cast<asSession*>(asSess), first, second);
}
int SsGetVolStatusEntry(tmTxnDesc* transaction, int32_t volId, SsVolStatus* status) {
  // Zeroed first, so that fields the call does not fill reach the caller as zero, also when it
  // fails.
  AsVolStatus s{};
  int rc = AsGetVolStatus(transaction, volId, &s);
  // The copy is made whatever rc says, so a caller has to test rc before using the fields. A null
  // status is allowed and leaves just the return code.
  if (status != nullptr) {
    std::memset(status, 0, sizeof *status);
    status->access = s.access;
    status->status = s.status;
    status->capacity = s.estCapMB;
    status->pctUsed = s.pctUtil;
    status->pctReclaim = s.pctReclaim;
    std::snprintf(status->location, sizeof status->location, "%s", s.location);
    status->scratch = s.scratch;
    status->errorState = s.errorState;
    status->numSides = s.numSides;
    status->timesMounted = s.timesMounted;
    status->writePass = s.writePass;
    status->writeErrors = s.writeErrors;
    status->readErrors = s.readErrors;
    status->moveState = s.moveState;
    status->lastWriteDate = s.lastWriteDate;
    status->lastReadDate = s.lastReadDate;
    status->pendingDate = s.pendingDate;
    status->moveDate = s.moveDate;
  }
  return rc;
}
// The caller holds the storage-services mutex.
int SsFindAcquiredVolEntry(const char* volName, SsAcquiredVol* entry) {
  asVolDesc* d = AsFindVolByName(volName);
  if (d == nullptr) return 0;
  if (entry != nullptr) {
    entry->open = d->open;
    entry->mpHandle = d->mpHandle;
    entry->intendedUse = d->use;
    entry->acquireMode = d->mode;
    // There is no source for this field in the descriptor, so it is reported as 0.
    entry->removalPending = 0;
  }
  return 1;
}
int SsFindVolByNameRemoteEntry(const char* volName, int* inUse) {
  // Cleared before anything can fail, so a return of 267 leaves a defined value behind.
  if (inUse != nullptr) *inUse = 0;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return 267;
  int rc = AsFindVolByNameRemote(txn, volName, inUse);
  // The transaction exists for this look-up alone and is ended by an abort on success and on
  // failure alike, so nothing done under it is kept.
  tmAbort(txn);
  return rc;
}
// The table wants a return code here, so success is reported whatever the outcome was.
int SsEndTxnEntry(ssTxnDesc* descriptor, int outcome) {
  AsEndTxn(descriptor, outcome);
  return 0;
}
// Sequential storage's transaction calls take its own part of the
// descriptor.
int SsPrepareTxnEntry(ssTxnDesc* descriptor) { return AsPrepareTxn(descriptor); }
int SsReserveSpaceEntry(ssTxnDesc* descriptor, int destination, int purpose, HiLo64 size, const int32_t* include,
                        int count) {
  return AsReserveSpace(descriptor, destination, purpose, size, include, count);
}
int SsDeallocSegEntry(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                      HiLo64 logicalSize) {
  return AsDeallocSeg(descriptor, volId, start, offset, size, logicalSize);
}
// Whether a storage-pool or volume restore of the pool is restoring the
// volume.
int BfTestVolRestoreInProgEntry(tmTxnDesc*, int32_t volId, int32_t poolId) {
  // The transaction plays no part in the answer; the parameter is there to fit the table's
  // signature.
  return SsRoadTestVolRestoreInProg(volId, poolId);
}

// Designated initialisers have to follow the order in which the struct declares its members, so a
// new entry goes in at the matching place. An entry left out compiles without complaint, and
// unless the struct gives it a default it is a null pointer that fails when it is first called.
const SsNeighbourVector kDefaults = {
    .asInit = AsInit,
    .asInstall = SsInstallEntry,
    .asCreatePool = AsCreatePool,
    .asPrepareTxn = SsPrepareTxnEntry,
    .asEndTxn = SsEndTxnEntry,
    .asReserveSpace = SsReserveSpaceEntry,
    .asDeallocSeg = SsDeallocSegEntry,
    .asEndSession = AsEndSession,
    .asRepairOrphanSegments = AsRepairOrphanSegments,
    .asIsMPUsed = AsIsMPUsed,
    .asGetMountedDrive = SsGetMountedDriveEntry,
    .pvrDefineDevClass = pvrDefineDevClass,
    .pvrEndDefineDevClass = pvrEndDefineDevClass,
    .pvrConvDevClassAttribs = pvrConvDevClassAttribs,
    .pvrInitSharedLibMP = pvrInitSharedLibMP,
    .pvrInstallDevClass = pvrInstallDevClass,
    .pvrTestDevClassReclaim = pvrTestDevClassReclaim,
    .dsCreatePool = DsCreatePool,
    .dsInstall = DsInstall,
    .dsPrepareTxn = DsPrepareTxn,
    .dsEndTxn = DsEndTxn,
    .dsDeallocSeg = DsDeallocSeg,
    .dsReserveSpace = DsReserveSpace,
    .pvrUpdateDevClass = pvrUpdateDevClass,
    .pvrEndUpdateDevClass = pvrEndUpdateDevClass,
    .pvrCommitDeleteDevClass = pvrCommitDeleteDevClass,
    .pvrGetMountLimit = pvrGetMountLimit,
    .pvrTestLanFreePath = pvrTestLanFreePath,
    .pvrTestSrvFreePath = pvrTestSrvFreePath,
    .pvrTestNasDevType = pvrTestNasDevType,
    .pvrResolveVolName = pvrResolveVolName,
    .pvrMatchVolName = pvrMatchVolName,
    .asNotifyMPAgent = asNotifyMPAgent,
    .asUpdateDevClass = SsUpdateDevClassEntry,
    .asDeletePool = AsRemovePool,
    .asUpdatePool = AsUpdatePool,
    .dsDeletePool = DsRemovePool,
    .dsUpdatePool = DsUpdatePool,
    .spiAvailable = spiIsAvailable,
    .asDefineVol = SsDefineVolEntry,
    .dsDefineVol = DsDefineVol,
    .asCloseVolForDelete = AsCloseVolForDelete,
    .asMarkHeldVolForDelete = AsMarkHeldVolForDelete,
    .asDeleteVol = SsDeleteVolEntry,
    .dsDeleteVol = ds::DeleteVolCall,
    .asUpdateVolAccess = SsUpdateVolAccessEntry,
    .dsUpdateVolAccess = DsUpdateVolAccess,
    .asEndVolume = SsEndVolumeEntry,
    .dsEndVolume = ds::EndVolumeCall,
    .asLeaseVol = SsLeaseVolEntry,
    .asUnleaseVol = SsUnleaseVolEntry,
    .dsLeaseVol = DsLeaseVol,
    .dsUnleaseVol = DsUnleaseVol,
    .asGetVolStatus = SsGetVolStatusEntry,
    .dsGetVolStatus = ds::GetVolStatusCall,
    .asIsVolReadAllowed = AsIsVolReadAllowed,
    .dsIsVolReadAllowed = DsIsVolReadAllowed,
    .dsVaryOnDisk = ds::VaryOnCall,
    .dsVaryOffDisk = DsVaryOffDisk,
    .lvmVaryOn = lvmVaryOn,
    .lvmVaryOff = lvmVaryOff,
    .bfTestVolRestoreInProg = BfTestVolRestoreInProgEntry,
    .asFindAcquiredVol = SsFindAcquiredVolEntry,
    .asReleaseVol = AsReleaseVolByName,
    .asFindVolByNameRemote = SsFindVolByNameRemoteEntry,
    .asShowSession = AsShowSession,
    .asShowPool = AsShowPool,
    .dsShowPool = DsShowPool,
    .asAuditEmptyVol = AsAuditEmptyVol,
    .dsAuditEmptyVol = DsAuditEmptyVol,
    .asAuditDB = asAuditDB,
    .asAuditVolStat = AsAuditVolStat,
    .asAuditVolAssignments = AsAuditVolAssignments,
    .asAuditVolume = AsAuditVolume,
};

// Starts as a copy, so replacing entries leaves kDefaults intact for the way back.
SsNeighbourVector gCurrent = kDefaults;
// Serialises the swaps in SetNeighboursForTest, so that the copy handed back is the table that was
// in force just before the new one.
std::mutex gMutex;

}  // namespace

namespace ss {

// Returns a reference to the live table and not a copy, so a reference kept across a swap shows
// the new entries.
const SsNeighbourVector& Neighbours() { return gCurrent; }

// Takes a whole table, not single entries: a test copies the current one, changes what it needs
// and passes that. Passing the returned table later restores the earlier state, and null restores
// the defaults.
SsNeighbourVector SetNeighboursForTest(const SsNeighbourVector* vector) {
  std::lock_guard<std::mutex> g(gMutex);
  SsNeighbourVector before = gCurrent;
  gCurrent = vector != nullptr ? *vector : kDefaults;
  return before;
}

}  // namespace ss
