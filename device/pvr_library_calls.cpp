// The drive engines' calls of the library manager, through the vector the
// start-up fills (device/pvr_calls.h, device/README.md "Calls up the
// floors").
#include <cstddef>

#include "device/pvr_calls.h"
#include "kernel/op_vector.h"

namespace {

// Constant-initialised, so the start-up may fill it from a load-time
// initialiser of its own.
constinit pk::OpVector<PvrLibraryCalls> gCalls;

// The answers of a library manager that is not there.
constexpr int kCannot = 21;
// The usual refusal when a slot is empty. The calls that mount, dismount, remount or switch the
// side of a volume answer kCannot instead, and some others answer 0, so a caller has to know which
// group its call belongs to.
constexpr int kLibraryUnusable = 145;

// The slot alone, read without copying the rest of the vector.
#define PVR_LIBRARY_SLOT(name) gCalls.GetSlot<decltype(PvrLibraryCalls::name)>(offsetof(PvrLibraryCalls, name))

}  // namespace

// Individual slots may be left null: every wrapper below tests its own slot before calling through
// it.
void pvrSetLibraryCalls(const PvrLibraryCalls* calls) { gCalls.Set(calls); }

namespace pvrlib {

// The vector is copied first, and both the test and the call use that copy. Reading the shared
// vector twice would allow a change in between to turn a tested pointer into a null one. The
// wrappers below follow the same pattern.
int MmsMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsMountVolume != nullptr ? calls.MmsMountVolume(volumeName, poolName, request, mountPoint) : kCannot;
}

int MmsDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsDismountVolume != nullptr ? calls.MmsDismountVolume(drive, volumeName, mountPoint) : kCannot;
}

int MmsAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                  pvrMountDesc* mountPoint) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsAccessSide == nullptr) return kCannot;
  return calls.MmsAccessSide(drive, volumeName, side, mountMode, mountWait, mountPoint);
}

// An empty slot answers 145 here, not the 21 of the mount calls. NtpDeleteVolume hands this
// function to the class helper, so the code can travel up from there.
int MmsDeleteVolume(const char* libraryName, const char* volumeName) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsDeleteVolume != nullptr ? calls.MmsDeleteVolume(libraryName, volumeName) : kLibraryUnusable;
}

int MmsRejectVolume(const char* libraryName, const char* volumeName) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsRejectVolume != nullptr ? calls.MmsRejectVolume(libraryName, volumeName) : kLibraryUnusable;
}

// With no manager the count is simply dropped and the answer is 0, so data transfer does not fail
// over bookkeeping.
int MmsLogBytesProcessed(MmsDriveDesc* drive, int kilobytes) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsLogBytesProcessed != nullptr ? calls.MmsLogBytesProcessed(drive, kilobytes) : 0;
}

// An empty slot gives an empty string, not null. What a filled slot returns is passed on
// unchecked, which is why Display in the tape services tests for null as well.
const char* MmsGetDriveString(const MmsDriveDesc* drive) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsGetDriveString != nullptr ? calls.MmsGetDriveString(drive) : "";
}

// Null when the slot is empty. The capacity estimate copes with that: it uses ratio 1 for a figure
// from the drive and answers 0 when it depends on the table.
const DevSupInfoTable* MmsDevSupFindEntry(int devType, const DevSupInfoTable* table) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsDevSupFindEntry != nullptr ? calls.MmsDevSupFindEntry(devType, table) : nullptr;
}

// The 0 of an empty slot leaves devType unwritten, so the caller must look at the answer before
// using it.
int MmsDevSupMatchDevType(const char* value, int* devType, const DevSupInfoTable* table) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsDevSupMatchDevType != nullptr ? calls.MmsDevSupMatchDevType(value, devType, table) : 0;
}

// An empty slot answers 0, as do the second part and the installation below. The result alone
// therefore doesn't tell the caller that nothing was initialised.
int MmsInitPart1(int unused) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsInitPart1 != nullptr ? calls.MmsInitPart1(unused) : 0;
}

int MmsInitPart2(int withoutCatalogue) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsInitPart2 != nullptr ? calls.MmsInitPart2(withoutCatalogue) : 0;
}

int MmsInstall(tmTxnDesc* transaction) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsInstall != nullptr ? calls.MmsInstall(transaction) : 0;
}

// When the slot is empty, nothing goes to the file and byteCount is not touched, yet the answer is
// 0. A caller that adds up or prints the count must have set it beforehand. The same holds for the
// drive and inventory writers below.
int MmsWriteLibs(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsWriteLibs != nullptr ? calls.MmsWriteLibs(transaction, file, byteCount) : 0;
}

int MmsWriteDrives(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsWriteDrives != nullptr ? calls.MmsWriteDrives(transaction, file, byteCount) : 0;
}

int MmsWriteLibInventory(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsWriteLibInventory != nullptr ? calls.MmsWriteLibInventory(transaction, file, byteCount) : 0;
}

// Without a manager, a library is reported as not automated.
int MmsTestLibraryAutomated(const char* library) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsTestLibraryAutomated != nullptr ? calls.MmsTestLibraryAutomated(library) : 0;
}

// An empty slot answers 0, that is, the server is not in use; the answer cannot be told apart from
// a real one.
int MmsServerInUse(const char* server) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsServerInUse != nullptr ? calls.MmsServerInUse(server) : 0;
}

// Reserving fails with 145 when there is no manager, while releasing below silently does nothing.
// A clean-up path may therefore call the release without knowing whether a manager is present.
int MmsReserveLibVolume(const char* libraryName, const char* volumeName, int activity) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsReserveLibVolume == nullptr) return kLibraryUnusable;
  return calls.MmsReserveLibVolume(libraryName, volumeName, activity);
}

void MmsReleaseLibVolume(const char* libraryName, const char* volumeName) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsReleaseLibVolume != nullptr) calls.MmsReleaseLibVolume(libraryName, volumeName);
}

// An empty slot answers 0, so the missing record of the owner does not show in the result.
int MmsRecordSharedDriveOwner(MmsDriveDesc* drive) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsRecordSharedDriveOwner != nullptr ? calls.MmsRecordSharedDriveOwner(drive) : 0;
}

// With 145 from an empty slot none of the four outputs is written. The result has to be checked
// before any of them is read.
int MmsTestLibtypeLanfree(const char* library, int* exists, int* libType, int* lanFree, int* cachedLanFree) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsTestLibtypeLanfree == nullptr) return kLibraryUnusable;
  return calls.MmsTestLibtypeLanfree(library, exists, libType, lanFree, cachedLanFree);
}

// The two counts stay unwritten when the slot is empty; 145 must not be read as "no drives".
int MmsCheckDrivesForMP(const char* library, int devType, int* usable, int* polled,
                        const PvrRemoteSource* remoteSource) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsCheckDrivesForMP == nullptr) return kLibraryUnusable;
  return calls.MmsCheckDrivesForMP(library, devType, usable, polled, remoteSource);
}

// As with the mount point check above, 145 comes back without a count.
int MmsCheckAvailableDrives(const char* library, int devType, int* count, int* second,
                            const PvrRemoteSource* remoteSource) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsCheckAvailableDrives == nullptr) return kLibraryUnusable;
  return calls.MmsCheckAvailableDrives(library, devType, count, second, remoteSource);
}

// The arguments pass through unchanged, and sourceType and out are not written when the slot is
// empty.
int MmsAcquireDrivePath(void* unused, MmsDriveDesc* drive, const char* sourceName, int* sourceType, int* out, int a,
                        int b) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsAcquireDrivePath == nullptr) return kLibraryUnusable;
  return calls.MmsAcquireDrivePath(unused, drive, sourceName, sourceType, out, a, b);
}

// An empty slot answers 145 before anything is changed, so the drive stays with its old source.
int MmsTakeOverDrive(MmsDriveDesc* drive, const char* newSource, int newType, int newRemoteType,
                     const char* oldSource, int oldType) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsTakeOverDrive == nullptr) return kLibraryUnusable;
  return calls.MmsTakeOverDrive(drive, newSource, newType, newRemoteType, oldSource, oldType);
}

// With an empty slot this returns without holding any lock. The vector therefore has to be in
// place before locking starts: if it were filled between this call and MmsUnlockMutex, the unlock
// would reach a mutex that was not locked through here.
void MmsLockMutex() {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsLockMutex != nullptr) calls.MmsLockMutex();
}

void MmsUnlockMutex() {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsUnlockMutex != nullptr) calls.MmsUnlockMutex();
}

// Counterpart of MmsAcquireDriveList. It gives no result, so a release with an empty slot passes
// unnoticed.
void MmsReleaseDriveList(const char* library) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsReleaseDriveList != nullptr) calls.MmsReleaseDriveList(library);
}

// The existence answer is in yes, not in the return value. With an empty slot yes is left
// unwritten, and a caller that ignores the 145 would act on whatever it held before.
int MmsStgVolumeExists(const char* volumeName, int* yes) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsStgVolumeExists != nullptr ? calls.MmsStgVolumeExists(volumeName, yes) : kLibraryUnusable;
}

// Same contract as the storage pool query above: the 145 must be checked before yes is used.
int MmsVolumeHistoryExists(const char* volumeName, int* yes) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsVolumeHistoryExists != nullptr ? calls.MmsVolumeHistoryExists(volumeName, yes) : kLibraryUnusable;
}

// From here on the wrappers fetch just their own slot instead of copying the vector. The pointer
// is still read once into a local, so test and call agree. A null answer can mean that the slot is
// empty, not only that the search failed.
MmsLibDesc* MmsFindLibDesc(const char* name, int notChanging) {
  const auto slot = PVR_LIBRARY_SLOT(MmsFindLibDesc);
  return slot != nullptr ? slot(name, notChanging) : nullptr;
}

// Null also stands for an empty slot, so it does not prove that the drive is undefined.
MmsDriveDesc* MmsFindDriveDesc(const char* library, const char* drive) {
  const auto slot = PVR_LIBRARY_SLOT(MmsFindDriveDesc);
  return slot != nullptr ? slot(library, drive) : nullptr;
}

// A caller that gets 145 from an empty slot has acquired no list and has nothing to give back
// through MmsReleaseDriveList.
int MmsAcquireDriveList(const char* library) {
  const auto slot = PVR_LIBRARY_SLOT(MmsAcquireDriveList);
  return slot != nullptr ? slot(library) : kLibraryUnusable;
}

// An empty slot answers 0, so without a manager every name counts as invalid.
int MmsIsValidLibName(const char* name) {
  const auto slot = PVR_LIBRARY_SLOT(MmsIsValidLibName);
  return slot != nullptr ? slot(name) : 0;
}

// The verdict is in shared, which an empty slot leaves unwritten along with manager. A nonzero
// result therefore says nothing about whether the library is shared.
int MmsIsLibraryTypeShared(const char* library, int* shared, char* manager) {
  const auto slot = PVR_LIBRARY_SLOT(MmsIsLibraryTypeShared);
  return slot != nullptr ? slot(library, shared, manager) : kLibraryUnusable;
}

// found is written by the manager alone; initialise it or check for 145 first.
int MmsTestAnyDriveMap(tmTxnDesc* transaction, const char* agentName, const char* library, int* found) {
  const auto slot = PVR_LIBRARY_SLOT(MmsTestAnyDriveMap);
  return slot != nullptr ? slot(transaction, agentName, library, found) : kLibraryUnusable;
}

int MmsUpdateLibtypeSharedCache(const char* library) {
  const auto slot = PVR_LIBRARY_SLOT(MmsUpdateLibtypeSharedCache);
  return slot != nullptr ? slot(library) : kLibraryUnusable;
}

// On 145 no session has been opened and the session pointer is not set, so it must not be passed
// to smQueryLibraryPath.
int smLibraryServOpen(SmServSess** session, const char* manager) {
  const auto slot = PVR_LIBRARY_SLOT(smLibraryServOpen);
  return slot != nullptr ? slot(session, manager) : kLibraryUnusable;
}

// Whether the path exists is in exists; 145 means that the question was not asked.
int smQueryLibraryPath(SmServSess* session, const char* library, int32_t* exists, const char* sourceName) {
  const auto slot = PVR_LIBRARY_SLOT(smQueryLibraryPath);
  return slot != nullptr ? slot(session, library, exists, sourceName) : kLibraryUnusable;
}

// Grouped with the mount calls: an empty slot answers 21, not 145, and drive is not set.
int MmsRemountVolume(const char* volumeName, int side, int twoSided, int format, int mode, pvrMountDesc* mountPoint,
                     MmsDriveDesc** drive) {
  const auto slot = PVR_LIBRARY_SLOT(MmsRemountVolume);
  return slot != nullptr ? slot(volumeName, side, twoSided, format, mode, mountPoint, drive) : kCannot;
}





// An empty slot returns before the transaction or the catalogue arguments are used, so there is
// nothing from this call to undo.
int MmsUpdateLib(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                 const char* const* devices, int count, const PvrRemoteSource* source, int moverType) {
  const auto slot = PVR_LIBRARY_SLOT(MmsUpdateLib);
  if (slot == nullptr) return kLibraryUnusable;
  return slot(command, transaction, catalogueArgs, library, devices, count, source, moverType);
}

int MmsUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                   const char* drive, const char* device, int devType) {
  const auto slot = PVR_LIBRARY_SLOT(MmsUpdateDrive);
  if (slot == nullptr) return kLibraryUnusable;
  return slot(command, transaction, catalogueArgs, library, drive, device, devType);
}

// Without a manager the caller's own code comes back, so the original failure is not hidden: 30 in
// gives 30 out.
int PvrTranslateResult(admCmdDesc* command, int rc, const char* library, const char* drive, int libType) {
  const auto slot = PVR_LIBRARY_SLOT(PvrTranslateResult);
  return slot != nullptr ? slot(command, rc, library, drive, libType) : rc;
}


int FlagPrepareDrive(MmsDriveDesc* drive, int mode, pvrMountDesc* mountPoint, const char* volume, int seconds) {
  const auto slot = PVR_LIBRARY_SLOT(FlagPrepareDrive);
  return slot != nullptr ? slot(drive, mode, mountPoint, volume, seconds) : kLibraryUnusable;
}

// Unlike PvrTranslateResult, an empty slot does not return the code it was given. Every input, 0
// included, becomes 145.
int MmsTranslateNaRc(int rc) {
  const auto slot = PVR_LIBRARY_SLOT(MmsTranslateNaRc);
  return slot != nullptr ? slot(rc) : kLibraryUnusable;
}

// An empty slot leaves the mount point's status as it was and answers 145.
int ShareChangeMpStatus(int status, pvrMountDesc* mountPoint) {
  const auto slot = PVR_LIBRARY_SLOT(ShareChangeMpStatus);
  return slot != nullptr ? slot(status, mountPoint) : kLibraryUnusable;
}

// The manager hands out the description as an untyped pointer. On 145 the pointer is not written,
// so start it at null if a common exit path is going to free it.
int MmsQuerySharedLibrary(const char* library, void** description) {
  const auto slot = PVR_LIBRARY_SLOT(MmsQuerySharedLibrary);
  return slot != nullptr ? slot(library, description) : kLibraryUnusable;
}

int MmsQuerySharedLibDrives(const char* library, void** description) {
  const auto slot = PVR_LIBRARY_SLOT(MmsQuerySharedLibDrives);
  return slot != nullptr ? slot(library, description) : kLibraryUnusable;
}

// With an empty slot the description is dropped without being freed. It has to be released while
// the vector that supplied it is still in place.
void MmsFreeSharedLibDescription(void* description) {
  const auto slot = PVR_LIBRARY_SLOT(MmsFreeSharedLibDescription);
  if (slot != nullptr) slot(description);
}

// list is set by the manager alone, so it holds nothing usable after a 145.
int MmsQuerySharedLibVols(const char* library, const char* volume, void** list) {
  const auto slot = PVR_LIBRARY_SLOT(MmsQuerySharedLibVols);
  return slot != nullptr ? slot(library, volume, list) : kLibraryUnusable;
}

// On 145 from an empty slot the volume has not changed hands, and the new owner must not start
// using it.
int MmsAcquireSharedLibVol(const char* library, const char* volume, const char* newOwner) {
  const auto slot = PVR_LIBRARY_SLOT(MmsAcquireSharedLibVol);
  return slot != nullptr ? slot(library, volume, newOwner) : kLibraryUnusable;
}

// 145 from an empty slot means that ownership could not be checked, which is different from a
// check that found another owner.
int MmsCheckSharedLibVolOwner(const char* library, const char* volume, const char* requester) {
  const auto slot = PVR_LIBRARY_SLOT(MmsCheckSharedLibVolOwner);
  return slot != nullptr ? slot(library, volume, requester) : kLibraryUnusable;
}

// driveOut is not written on an empty slot, so it may be followed only after the result has been
// checked.
int MmsCheckSharedDriveOwner(const char* library, const char* drive, const char* client, int confirm,
                             MmsDriveDesc** driveOut) {
  const auto slot = PVR_LIBRARY_SLOT(MmsCheckSharedDriveOwner);
  return slot != nullptr ? slot(library, drive, client, confirm, driveOut) : kLibraryUnusable;
}

// With 145 no drive of the owner has been freed.
int MmsFreeSharedLibDrives(const char* library, const char* owner) {
  const auto slot = PVR_LIBRARY_SLOT(MmsFreeSharedLibDrives);
  return slot != nullptr ? slot(library, owner) : kLibraryUnusable;
}

// The slot takes its arguments in exactly this order, and force, checkLabel, remove and bulk are
// all plain ints, so swapping two of them would compile without complaint. On an empty slot
// libType and process are not written.
int MmsCheckoutVolume(tmTxnDesc* transaction, const char* command, const char* library, const char* volume, int force,
                      int checkLabel, int remove, int bulk, int* libType, int* process, const VolRange* range,
                      const MmsCapId* cap) {
  const auto slot = PVR_LIBRARY_SLOT(MmsCheckoutVolume);
  if (slot == nullptr) return kLibraryUnusable;
  return slot(transaction, command, library, volume, force, checkLabel, remove, bulk, libType, process, range, cap);
}

// badAttribute is meaningful only if the manager set it. After a 145 from an empty slot it still
// holds the caller's value, so no attribute should be blamed.
int MmsDefineLib(tmTxnDesc* txn, const char* administrator, const char* library, const MmsLibAttribs* attribs,
                 int mode, int* badAttribute) {
  const auto slot = PVR_LIBRARY_SLOT(MmsDefineLib);
  return slot != nullptr ? slot(txn, administrator, library, attribs, mode, badAttribute) : kLibraryUnusable;
}

// As for a library, badAttribute stays unwritten on an empty slot, and so does libType.
int MmsDefineDrive(tmTxnDesc* txn, const char* administrator, const char* library, const char* drive,
                   const MmsDriveAttrs* attribs, int mode, int* badAttribute, int* libType) {
  const auto slot = PVR_LIBRARY_SLOT(MmsDefineDrive);
  if (slot == nullptr) return kLibraryUnusable;
  return slot(txn, administrator, library, drive, attribs, mode, badAttribute, libType);
}

int MmsDeleteDrive(tmTxnDesc* txn, const char* library, const char* drive) {
  const auto slot = PVR_LIBRARY_SLOT(MmsDeleteDrive);
  return slot != nullptr ? slot(txn, library, drive) : kLibraryUnusable;
}

// There is no result, so with an empty slot the request stays as it was and the caller is not
// told.
void OpReqCancelMount(void* waiter, const char* administrator) {
  const auto slot = PVR_LIBRARY_SLOT(OpReqCancelMount);
  if (slot != nullptr) slot(waiter, administrator);
}

}  // namespace pvrlib
