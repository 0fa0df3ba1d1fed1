// The calls of the device layer up the floors. The device layer stands at
// the foot of the storage road, beneath the components whose services it
// uses; each such call goes through a vector of this header, which the
// start-up fills with the upper components' own functions when the program
// is loaded (startup/component_links.cpp). See device/README.md ("Calls up
// the floors").
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/pk.h"

struct tmTxnDesc;
struct SmServSess;

// Disaster recovery (device/pvr_recovery_calls.cpp): the number format of
// the recovery plan (a device class's estimated capacity in megabytes), the
// declaration of the disaster-recovery SQL tables at the end of the device
// layer's own and the recovery setting that SET RVXCHECKLABEL changes. An
// empty slot answers as a component that is not there: rvxPrFormatFloat
// leaves the buffer as it was, RvxInitSQL -1, rvxSetRVXcheckLabel 7 (a
// failure).
struct PvrRecoveryCalls {
  void (*rvxPrFormatFloat)(double value, char* buffer, int decimals);
  int (*RvxInitSQL)();
  int (*rvxSetRVXcheckLabel)(tmTxnDesc* transaction, int setting);
};
// Copies the vector (null: every slot empty).
void pvrSetRecoveryCalls(const PvrRecoveryCalls* calls);
// The calls through the vector (device/pvr_recovery_calls.cpp), answering
// as above for an empty slot.
void PvrRecoveryFormatFloat(double value, char* buffer, int decimals);
int PvrRecoveryInitSQL();
int PvrRecoverySetCheckLabel(tmTxnDesc* transaction, int setting);

// The virtual-volume sessions of the SERVER device type
// (device/pvr_server.cpp), kept by the server role. An empty slot answers
// as a server role that is not there: no session opens (a null session),
// a call on a session answers 7 (a lost session), a position or an object
// count is 0, and closing answers 0.
struct PvrServerCalls {
  SmServSess* (*smServOpenVolume)(const char* volName, const char* server, int openMode, uint32_t capLow,
                                  uint32_t capHigh, int32_t volId, const char* useWord, const char* className,
                                  const char* prefix, int retryPeriod, int retryInterval);
  int (*smServReopen)(SmServSess* s, int openMode, uint32_t capLow, uint32_t capHigh, const char* useWord,
                      const char* prefix);
  void (*smServGetPos)(SmServSess* s, HiLo64* object, HiLo64* offset);
  int (*smServSetPos)(SmServSess* s, HiLo64 object, HiLo64 offset, HiLo64* bytesToSkip);
  int (*smServRead)(SmServSess* s, void* buffer, int size, int* bytesRead);
  int (*smServWrite)(SmServSess* s, const void* data, int size, int* bytesTaken);
  int (*smServFlush)(SmServSess* s);
  void (*smServVolumeObjects)(SmServSess* s, HiLo64* count);
  int (*smServDeleteVolume)(const char* volName, const char* server, const char* prefix, int retryPeriod,
                            int retryInterval);
  int (*smServCancelRetry)(SmServSess* s);
  int (*smServClose)(SmServSess* s);
};
// Copies the vector (null: every slot empty).
void pvrSetServerCalls(const PvrServerCalls* calls);

// The library manager's media calls of the drive engines
// (device/pvr_library_calls.cpp): the mount, dismount, side, deletion and
// rejection of a library volume, the kilobytes counted against a drive's
// cleaning, the drive's name in messages and the rows of the Device Support
// Table. The drive engines reach the library manager only through the calls
// of namespace `pvrlib`, each named for the library manager's function it
// stands for (library/mm.h describes them). An empty slot answers as a
// library manager that is not there: a mount, a change of side or a
// dismount 21 (the library type cannot), a deletion or rejection 145 (the
// library cannot be used), the kilobytes 0 (nothing counted), an empty
// drive name, no row of the table (null) and no device type matched (0).
//
// The rest of the device layer reaches the library manager through the same
// vector: its start-up and installation, the libraries' and drives' lines of
// the device configuration file, the reservation of a library volume, the
// drive checks and hand-overs of the mount points and the owner of a shared
// drive. Empty, these answer as a library manager that is not there: the
// start-up, the installation, the writers of the file's lines (nothing
// written), the owner's record 0; the reservation, the library's type, the
// drive checks and hand-overs and the volume look-ups 145 (the library
// cannot be used); a library is not automated (0) and no library names a
// server (0); the release and the media-management mutex do nothing.
//
// The rest of the library manager's calls of the device layer go through
// the same vector: the look-ups of library and drive records and the
// exclusive use of a drive list, the library name check, the paths of a
// storage agent and of a SHARED library's manager, dynamic drive recovery's
// remount, the library manager's side of a path's and drive's definition
// and of a SHARED library's drives and volumes, the 661X library's drive
// preparation, the cancel of a mount request and the path layer's codes.
// Empty, these answer as a library manager that is not there: no record
// (null) and no valid library name (0); the remount 21 (the library type
// cannot); the translation of a result the code as given; the cancel and
// the release of a description do nothing; every other slot 145 (the
// library cannot be used).
struct MmsDriveDesc;
struct MmsMountReq;
struct MmsLibDesc;
struct MmsLibAttribs;
struct MmsDriveAttrs;
struct MmsCapId;
struct VolRange;
struct DevSupInfoTable;
struct admCmdDesc;
struct pvrMountDesc;
struct PvrRemoteSource;

struct PvrLibraryCalls {
  int (*MmsMountVolume)(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint);
  int (*MmsDismountVolume)(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint);
  int (*MmsAccessSide)(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                       pvrMountDesc* mountPoint);
  int (*MmsDeleteVolume)(const char* libraryName, const char* volumeName);
  int (*MmsRejectVolume)(const char* libraryName, const char* volumeName);
  int (*MmsLogBytesProcessed)(MmsDriveDesc* drive, int kilobytes);
  const char* (*MmsGetDriveString)(const MmsDriveDesc* drive);
  const DevSupInfoTable* (*MmsDevSupFindEntry)(int devType, const DevSupInfoTable* table);
  int (*MmsDevSupMatchDevType)(const char* value, int* devType, const DevSupInfoTable* table);
  int (*MmsInitPart1)(int unused);
  int (*MmsInitPart2)(int withoutCatalogue);
  int (*MmsInstall)(tmTxnDesc* transaction);
  int (*MmsWriteLibs)(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
  int (*MmsWriteDrives)(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
  int (*MmsWriteLibInventory)(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
  int (*MmsTestLibraryAutomated)(const char* library);
  int (*MmsServerInUse)(const char* server);
  int (*MmsReserveLibVolume)(const char* libraryName, const char* volumeName, int activity);
  void (*MmsReleaseLibVolume)(const char* libraryName, const char* volumeName);
  int (*MmsRecordSharedDriveOwner)(MmsDriveDesc* drive);
  int (*MmsTestLibtypeLanfree)(const char* library, int* exists, int* libType, int* lanFree, int* cachedLanFree);
  int (*MmsCheckDrivesForMP)(const char* library, int devType, int* usable, int* polled,
                             const PvrRemoteSource* remoteSource);
  int (*MmsCheckAvailableDrives)(const char* library, int devType, int* count, int* second,
                                 const PvrRemoteSource* remoteSource);
  int (*MmsAcquireDrivePath)(void* unused, MmsDriveDesc* drive, const char* sourceName, int* sourceType, int* out,
                             int a, int b);
  int (*MmsTakeOverDrive)(MmsDriveDesc* drive, const char* newSource, int newType, int newRemoteType,
                          const char* oldSource, int oldType);
  void (*MmsLockMutex)();
  void (*MmsUnlockMutex)();
  void (*MmsReleaseDriveList)(const char* library);
  int (*MmsStgVolumeExists)(const char* volumeName, int* yes);
  int (*MmsVolumeHistoryExists)(const char* volumeName, int* yes);
  MmsLibDesc* (*MmsFindLibDesc)(const char* name, int notChanging);
  MmsDriveDesc* (*MmsFindDriveDesc)(const char* library, const char* drive);
  int (*MmsAcquireDriveList)(const char* library);
  int (*MmsIsValidLibName)(const char* name);
  int (*MmsIsLibraryTypeShared)(const char* library, int* shared, char* manager);
  int (*MmsTestAnyDriveMap)(tmTxnDesc* transaction, const char* agentName, const char* library, int* found);
  int (*MmsUpdateLibtypeSharedCache)(const char* library);
  int (*smLibraryServOpen)(SmServSess** session, const char* manager);
  int (*smQueryLibraryPath)(SmServSess* session, const char* library, int32_t* exists, const char* sourceName);
  int (*MmsRemountVolume)(const char* volumeName, int side, int twoSided, int format, int mode,
                          pvrMountDesc* mountPoint, MmsDriveDesc** drive);
  int (*MmsUpdateLib)(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                      const char* const* devices, int count, const PvrRemoteSource* source, int moverType);
  int (*MmsUpdateDrive)(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                        const char* drive, const char* device, int devType);
  int (*PvrTranslateResult)(admCmdDesc* command, int rc, const char* library, const char* drive, int libType);
  int (*FlagPrepareDrive)(MmsDriveDesc* drive, int mode, pvrMountDesc* mountPoint, const char* volume, int seconds);
  int (*MmsTranslateNaRc)(int rc);
  int (*ShareChangeMpStatus)(int status, pvrMountDesc* mountPoint);
  int (*MmsQuerySharedLibrary)(const char* library, void** description);
  int (*MmsQuerySharedLibDrives)(const char* library, void** description);
  void (*MmsFreeSharedLibDescription)(void* description);
  int (*MmsQuerySharedLibVols)(const char* library, const char* volume, void** list);
  int (*MmsAcquireSharedLibVol)(const char* library, const char* volume, const char* newOwner);
  int (*MmsCheckSharedLibVolOwner)(const char* library, const char* volume, const char* requester);
  int (*MmsCheckSharedDriveOwner)(const char* library, const char* drive, const char* client, int confirm,
                                  MmsDriveDesc** driveOut);
  int (*MmsFreeSharedLibDrives)(const char* library, const char* owner);
  int (*MmsCheckoutVolume)(tmTxnDesc* transaction, const char* command, const char* library, const char* volume,
                           int force, int checkLabel, int remove, int bulk, int* libType, int* process,
                           const VolRange* range, const MmsCapId* cap);
  int (*MmsDefineLib)(tmTxnDesc* txn, const char* administrator, const char* library, const MmsLibAttribs* attribs,
                      int mode, int* badAttribute);
  int (*MmsDefineDrive)(tmTxnDesc* txn, const char* administrator, const char* library, const char* drive,
                        const MmsDriveAttrs* attribs, int mode, int* badAttribute, int* libType);
  int (*MmsDeleteDrive)(tmTxnDesc* txn, const char* library, const char* drive);
  void (*OpReqCancelMount)(void* waiter, const char* administrator);
};
// Copies the vector (null: every slot empty).
void pvrSetLibraryCalls(const PvrLibraryCalls* calls);

namespace pvrlib {
int MmsMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint);
int MmsDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint);
int MmsAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                  pvrMountDesc* mountPoint);
int MmsDeleteVolume(const char* libraryName, const char* volumeName);
int MmsRejectVolume(const char* libraryName, const char* volumeName);
int MmsLogBytesProcessed(MmsDriveDesc* drive, int kilobytes);
const char* MmsGetDriveString(const MmsDriveDesc* drive);
const DevSupInfoTable* MmsDevSupFindEntry(int devType, const DevSupInfoTable* table = nullptr);
int MmsDevSupMatchDevType(const char* value, int* devType, const DevSupInfoTable* table = nullptr);
int MmsInitPart1(int unused);
int MmsInitPart2(int withoutCatalogue);
int MmsInstall(tmTxnDesc* transaction);
int MmsWriteLibs(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int MmsWriteDrives(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int MmsWriteLibInventory(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int MmsTestLibraryAutomated(const char* library);
int MmsServerInUse(const char* server);
int MmsReserveLibVolume(const char* libraryName, const char* volumeName, int activity);
void MmsReleaseLibVolume(const char* libraryName, const char* volumeName);
int MmsRecordSharedDriveOwner(MmsDriveDesc* drive);
int MmsTestLibtypeLanfree(const char* library, int* exists, int* libType, int* lanFree, int* cachedLanFree);
int MmsCheckDrivesForMP(const char* library, int devType, int* usable, int* polled,
                        const PvrRemoteSource* remoteSource);
int MmsCheckAvailableDrives(const char* library, int devType, int* count, int* second,
                            const PvrRemoteSource* remoteSource);
int MmsAcquireDrivePath(void* unused, MmsDriveDesc* drive, const char* sourceName, int* sourceType, int* out, int a,
                        int b);
int MmsTakeOverDrive(MmsDriveDesc* drive, const char* newSource, int newType, int newRemoteType,
                     const char* oldSource, int oldType);
void MmsLockMutex();
void MmsUnlockMutex();
void MmsReleaseDriveList(const char* library);
int MmsStgVolumeExists(const char* volumeName, int* yes);
int MmsVolumeHistoryExists(const char* volumeName, int* yes);
MmsLibDesc* MmsFindLibDesc(const char* name, int notChanging);
MmsDriveDesc* MmsFindDriveDesc(const char* library, const char* drive);
int MmsAcquireDriveList(const char* library);
int MmsIsValidLibName(const char* name);
int MmsIsLibraryTypeShared(const char* library, int* shared, char* manager);
int MmsTestAnyDriveMap(tmTxnDesc* transaction, const char* agentName, const char* library, int* found);
int MmsUpdateLibtypeSharedCache(const char* library);
int smLibraryServOpen(SmServSess** session, const char* manager);
int smQueryLibraryPath(SmServSess* session, const char* library, int32_t* exists, const char* sourceName);
int MmsRemountVolume(const char* volumeName, int side, int twoSided, int format, int mode, pvrMountDesc* mountPoint,
                     MmsDriveDesc** drive);
int MmsUpdateLib(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                 const char* const* devices, int count, const PvrRemoteSource* source, int moverType);
int MmsUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                   const char* drive, const char* device, int devType);
int PvrTranslateResult(admCmdDesc* command, int rc, const char* library, const char* drive, int libType);
int FlagPrepareDrive(MmsDriveDesc* drive, int mode, pvrMountDesc* mountPoint, const char* volume, int seconds);
int MmsTranslateNaRc(int rc);
int ShareChangeMpStatus(int status, pvrMountDesc* mountPoint);
int MmsQuerySharedLibrary(const char* library, void** description);
int MmsQuerySharedLibDrives(const char* library, void** description);
void MmsFreeSharedLibDescription(void* description);
int MmsQuerySharedLibVols(const char* library, const char* volume, void** list);
int MmsAcquireSharedLibVol(const char* library, const char* volume, const char* newOwner);
int MmsCheckSharedLibVolOwner(const char* library, const char* volume, const char* requester);
int MmsCheckSharedDriveOwner(const char* library, const char* drive, const char* client, int confirm,
                             MmsDriveDesc** driveOut);
int MmsFreeSharedLibDrives(const char* library, const char* owner);
int MmsCheckoutVolume(tmTxnDesc* transaction, const char* command, const char* library, const char* volume, int force,
                      int checkLabel, int remove, int bulk, int* libType, int* process, const VolRange* range,
                      const MmsCapId* cap);
int MmsDefineLib(tmTxnDesc* txn, const char* administrator, const char* library, const MmsLibAttribs* attribs,
                 int mode, int* badAttribute);
int MmsDefineDrive(tmTxnDesc* txn, const char* administrator, const char* library, const char* drive,
                   const MmsDriveAttrs* attribs, int mode, int* badAttribute, int* libType);
int MmsDeleteDrive(tmTxnDesc* txn, const char* library, const char* drive);
void OpReqCancelMount(void* waiter, const char* administrator);
}  // namespace pvrlib
