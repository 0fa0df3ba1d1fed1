// mm: libraries, drives and media. Each part keeps its declarations in a
// section of its own.
#pragma once

// ===========================================================================
// Library client sessions (the session-type handlers call this)
// ===========================================================================

struct SessionDescriptor;

// The session loop of a library client server (type 16) until it ends.
void SmLibraryServerSession(SessionDescriptor* session);

// ===========================================================================
// Media-management records (those the device layer reads: device/pvr_media.h)
// ===========================================================================

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "device/pvr_media.h"

struct tmTxnDesc;
struct pvrMountDesc;
struct OutputStream;
struct PvrRemoteSource;

// The library types (MmsLibTypeCode), the rows of MmsLibCallVector.
constexpr int MMS_LIB_TYPES = 9;
// The code of the legacy library type as old inventory lines carry it.
constexpr int MMS_LIBTYPE_LEGACY_LINE = 100;

// The records of the definition and process operations whose first field is
// the library (or the drive); the code of those operations adds the rest.
struct MmsLibUpdate {
  MmsLibDesc* library;
  // The update of a library (library/mms_lib_define.cpp): the merged
  // attributes and the autochanger list their device names give, whose
  // entries already name the library.
  MmsLibAttribs attribs;
  MmsAutoDesc* autoHead;
  MmsAutoDesc* autoTail;
};
struct MmsDriveUpdate {
  MmsDriveDesc* drive;
  // The update of a drive (library/mms_drive_define.cpp): the validated
  // attributes and the library type's own data about the update.
  MmsDriveAttrs attribs;
  void* libTypeData;
};
// The records of the check-in, check-out, label and audit processes; the
// library types read their parameters and keep their counters there, the
// cancel flag and the counters under `mutex`.
struct VolRange;
namespace mm {
struct LibActivityWaiter;
}
namespace mm::scsi {
using ActivityWaiter = mm::LibActivityWaiter;
}
namespace mm::flag {
using FlagWaiter = mm::LibActivityWaiter;
}
struct MmsCheckinReq {
  MmsLibDesc* library;
  int32_t mountWait;         // minutes; 0 for a search that is not BULK
  int32_t cleanings;
  int32_t status;            // 0 scratch, 1 private, 2 cleaner
  int32_t devType;           // 998 not given
  int32_t search;            // 1 SEARCH=YES or BULK
  int32_t checkedIn;
  int32_t process;
  int32_t cancel;
  char volume[4097];
  int32_t swap;
  int32_t checkLabel;
  int32_t barcode;           // CHECKLABEL=BARCODE
  int32_t bulk;
  VolRange* range;
  char owner[65];
  MutexHandle mutex;
};
struct MmsCheckoutReq {
  MmsLibDesc* library;
  int32_t status;
  int32_t lastUse;
  int32_t process;
  int32_t cancel;
  int32_t force;
  int32_t checkLabel;
  int32_t remove;            // 1 YES, 0 NO
  int32_t removeBulk;
  int32_t kept[2];
  char volume[4097];
  VolRange* range;
  int32_t capGiven;
  uint16_t capLsm;
  uint8_t capNumber;
  MutexHandle mutex;
  int32_t portCheck;         // a free entry/exit port is needed before anything moves
  // A batch of an ACSLS library (MOVE MEDIA): the names, one status word
  // each (1 checked out, 0 failed, 2 after the last) and their count.
  char** volumeList;
  int32_t* volumeStatus;
  int32_t volumeCount;
};
struct MmsLabelReq {
  MmsLibDesc* library;
  int32_t mountWait;
  int32_t devType;
  int32_t process;
  int32_t cancel;            // set when the operator cancels the request
  char volume[4097];
  int32_t barcode;           // LABELSOURCE=BARCODE
  int32_t overwrite;
  int32_t checkinGiven;
  int32_t labelSourceGiven;
  int32_t search;
  int32_t checkinStatus;
  int32_t labelled;
  int32_t handled;
  int32_t bulk;
  VolRange* range;
  MutexHandle mutex;
};
struct MmsAuditReq {
  MmsLibDesc* library;
  int32_t process;
  int32_t cancel;
  void* kept;                // the library type's audit extension
  int32_t checkLabel;        // 1 YES, 0 BARCODE
  mm::scsi::ActivityWaiter* wait;
  MutexHandle mutex;
  mm::flag::FlagWaiter* flagWait;  // the waiting audit of a 661X library
};

// ===========================================================================
// Volume mount, remount, dismount, access side, delete and reject
// ===========================================================================

// 0; 4 when the class's library cannot be used (message 8369); 21 when the
// library type cannot mount; else the library type's code. On success the
// library reference stays held until the library type's dismount.
int MmsMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint);
// 0; 4 (message 8369); 150 when the library type cannot remount; else the
// library type's code. `*drive` is the failed drive, replaced on success.
int MmsRemountVolume(const char* volumeName, int side, int twoSided, int format, int mode,
                     pvrMountDesc* mountPoint, MmsDriveDesc** drive);
// 0; 21 when the library type cannot dismount; else the library type's code.
// Nothing of `drive` is read after the library type's call.
int MmsDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint);
// 21 when the library type has no side operation, else its code.
int MmsAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                  pvrMountDesc* mountPoint);
// 0, or 145/242 when the library cannot be used.
int MmsDeleteVolume(const char* libraryName, const char* volumeName);
// 0, or 145/242; message 8448 in every case.
int MmsRejectVolume(const char* libraryName, const char* volumeName);

// What media management reads and writes of the device layer's mount point
// and device class (library/mms_mount_point.cpp holds the only accesses).
const char* MmsMpLibraryName(const pvrMountDesc* mountPoint);
int32_t MmsMpMountWait(const pvrMountDesc* mountPoint);
MmsDriveDesc* MmsMpDrive(const pvrMountDesc* mountPoint);

// ===========================================================================
// Library-type operation vector and its dispatchers
// ===========================================================================

// One row per library type; a null slot: the type lacks the operation. Only
// the dispatchers below and the volume operations above index it.
struct MmsLibCallVector {
  int (*Initialize)(MmsLibDesc* library);                                                     // 0
  int (*MountVolume)(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mp);  // 1
  int (*DismountVolume)(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mp);      // 2
  int (*AccessSide)(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                    pvrMountDesc* mp);                                                        // 3
  int (*DeleteVolume)(const char* libraryName, const char* volumeName);                       // 4
  int (*RejectVolume)(const char* libraryName, const char* volumeName);                       // 5
  int (*ValidateLibAttribs)(MmsLibAttribs* oldAttribs, MmsLibAttribs* newAttribs, void* result,
                            int* offending);                                                  // 6
  int (*ValidateDriveAttribs)(MmsLibDesc* library, MmsDriveDesc* oldDrive, MmsDriveAttrs* newAttribs,
                              void* result, int* offending);                                  // 7
  int (*BeginDefineLib)(tmTxnDesc* transaction, MmsLibDesc* library);                         // 8
  void (*EndDefineLib)(MmsLibDesc* library, int commit);                                      // 9
  int (*BeginUpdateLib)(tmTxnDesc* transaction, MmsLibUpdate* update);                        // 10
  void (*EndUpdateLib)(MmsLibUpdate* update, int commit);                                     // 11
  int (*BeginDeleteLib)(tmTxnDesc* transaction, MmsLibDesc* library);                         // 12
  void (*EndDeleteLib)(MmsLibDesc* library, int commit);                                      // 13
  int (*BeginDefineDrive)(tmTxnDesc* transaction, MmsDriveDesc* drive);                       // 14
  void (*EndDefineDrive)(MmsDriveDesc* drive, int commit);                                    // 15
  int (*BeginUpdateDrive)(tmTxnDesc* transaction, MmsDriveUpdate* update);                    // 16
  void (*EndUpdateDrive)(MmsDriveUpdate* update, int commit);                                 // 17
  int (*BeginDeleteDrive)(tmTxnDesc* transaction, MmsDriveDesc* drive);                       // 18
  void (*EndDeleteDrive)(MmsDriveDesc* drive, int commit);                                    // 19
  int (*CheckinVolume)(MmsCheckinReq* request);                                               // 20
  int (*CheckoutVolume)(MmsCheckoutReq* request);                                             // 21
  int (*LabelVolume)(MmsLabelReq* request);                                                   // 22
  int (*BeginUpdateLibVol)(void* value1, void* value2);                                       // 23
  void (*EndUpdateLibVol)(MmsLibDesc* library, void* value1, void* value2, void* value3, void* value4);  // 24
  int (*Audit)(MmsAuditReq* request);                                                         // 25
  int (*WriteLibInventory)(int libType, const char* libraryName, void* value1, void* value2,
                           void* value3);                                                     // 26
  int (*ReadLibInventory)(const char* line, int libType);                                     // 27
  int (*SetLibDevice)(MmsDriveDesc* drive, int32_t* result);                                  // 28
  int (*RemountVolume)(const char* volumeName, int side, int twoSided, int format, int mode, pvrMountDesc* mp,
                       MmsDriveDesc** drive);                                                 // 29
  int (*BatchStart)(const char* libraryName, void** batch);                                   // 30
  int (*BatchEnd)(const char* libraryName, void* batch);                                      // 31
  int (*EjectVolume)(const char* libraryName, const char* volumeName, char* message, void* batch);  // 32
  int (*QueryVolume)(const char* libraryName, const char* volumeName, void* batch, int* result);    // 33
  int (*ReleaseVolume)(const char* libraryName, const char* volumeName, void* batch, void* none);   // 34
};
constexpr int MMS_LIB_SLOTS = 35;

int MmsLtsInitialize(MmsLibDesc* library);
int MmsLtsValidateLibAttribs(MmsLibAttribs* oldAttribs, MmsLibAttribs* newAttribs, void* result, int* offending);
int MmsLtsValidateDriveAttribs(MmsLibDesc* library, MmsDriveDesc* oldDrive, MmsDriveAttrs* newAttribs,
                               void* result, int* offending);
int MmsLtsBeginDefineLib(tmTxnDesc* transaction, MmsLibDesc* library);
void MmsLtsEndDefineLib(MmsLibDesc* library, int commit);
int MmsLtsBeginUpdateLib(tmTxnDesc* transaction, MmsLibUpdate* update);
void MmsLtsEndUpdateLib(MmsLibUpdate* update, int commit);
int MmsLtsBeginDeleteLib(tmTxnDesc* transaction, MmsLibDesc* library);
void MmsLtsEndDeleteLib(MmsLibDesc* library, int commit);
int MmsLtsBeginDefineDrive(tmTxnDesc* transaction, MmsDriveDesc* drive);
void MmsLtsEndDefineDrive(MmsDriveDesc* drive, int commit);
int MmsLtsBeginUpdateDrive(tmTxnDesc* transaction, MmsDriveUpdate* update);
void MmsLtsEndUpdateDrive(MmsDriveUpdate* update, int commit);
int MmsLtsBeginDeleteDrive(tmTxnDesc* transaction, MmsDriveDesc* drive);
void MmsLtsEndDeleteDrive(MmsDriveDesc* drive, int commit);
int MmsLtsCheckinVolume(MmsCheckinReq* request);
int MmsLtsCheckoutVolume(MmsCheckoutReq* request);
int MmsLtsLabelVolume(MmsLabelReq* request);
int MmsLtsBeginUpdateLibVol(MmsLibDesc* library, void* value1, void* value2);
void MmsLtsEndUpdateLibVol(MmsLibDesc* library, void* value1, void* value2, void* value3, void* value4);
int MmsLtsAudit(MmsAuditReq* request);
int MmsLtsWriteLibInventory(int libType, const char* libraryName, void* value1, void* value2, void* value3);
int MmsLtsReadLibInventory(const char* line, int libType);
int MmsLtsSetLibDevice(int libType, MmsDriveDesc* drive, int32_t* result);

// The row of a library type (null outside 0 to 8), for the volume operations.
const MmsLibCallVector* MmsLibRow(int libType);
// Whether slot `slot` (0 to 34) of a row is filled.
bool MmsLibSlotFilled(const MmsLibCallVector* row, int slot);
struct SmServSess;
struct TableHandle;
struct pvrClassDesc;
// The row of the FILE library type (library/mms_file_lib.cpp).
const MmsLibCallVector* MmsFileLibRow();
// The rows of the MANUAL (library/manual_lib.cpp) and EXTERNAL
// (library/ext_lib.cpp) library types; the ACSLS and RSM rows hold only the
// MANUAL type's initialisation.
const MmsLibCallVector* MmsManualLibRow();
const MmsLibCallVector* MmsExtLibRow();
int ManInitialize(MmsLibDesc* library);
// Deletes the inventory rows whose library matches `pattern` (every row when
// null) from the open table: 0, 140, 141 or 132.
int DeleteLibInventory(const char* pattern, TableHandle* table);
// The first device class whose library is `library`, with its latch held
// shared (PvrReleaseDevClassP gives it back); null when there is none.
pvrClassDesc* PvrFindDevClassP(const char* library);
// Gives back the shared latch PvrFindDevClassP took, under the device
// layer's mutex that guards every class latch's count.
void PvrReleaseDevClassP(pvrClassDesc* cls, const char* requestor);
// A transaction of its own with the universe lock in `lockMode` and the
// library inventory open: 0, 132 (transaction or table) or 142 (lock).
int MmsStartInvAccess(int lockMode, tmTxnDesc** transaction, TableHandle** table);
// Selects and reserves a drive of the mount point's library: 0 with the
// drive, 241 when none is usable in time, or another failure.
int MmsAcquireDrive(pvrMountDesc* mountPoint, int preference, int mode, MmsDriveDesc** drive,
                    MmsDriveDesc* excluded);
// Closes the drive, gives its path back, clears its owner, sets a RESERVED
// drive EMPTY and wakes the waiters for drives.
void MmsReleaseDrive(MmsDriveDesc* drive);
// A drive for a library operation without a mount point (labelling,
// check-in, audit, cleaning): 0 with the drive RESERVED, 155 none, 173 the
// library is not on line. With `specific` only the drive at `element`.
int MmsBorrowDrive(MmsLibDesc* library, int wait, int devType, int specific, uint16_t element,
                   MmsDriveDesc** drive);
// Gives a borrowed drive back and wakes the waiters for drives.
void MmsReturnDrive(MmsDriveDesc* drive);
// The kilobytes read and written at a volume close, counted in the drive's
// row against its cleaning frequency: 0 or a code.
int MmsLogBytesProcessed(MmsDriveDesc* drive, int kilobytes);
// Clears the cleaning bookkeeping after a cleaning.
void MmsClearCleaningReq(MmsDriveDesc* drive);
// Adds the kilobytes to the drive row's count (0 resets it) in a transaction
// of its own: 0 with the new total (may be null), 132, 140, 141, 142.
int UpdateBytesProcessed(const char* drive, const char* library, int kilobytes, int* total);
// One CLEAN DRIVE: the library (a reference held), the drive, the process
// and its cancel flag, which `mutex` guards.
struct MmsCleanReq {
  MmsLibDesc* library;
  char drive[31];
  int32_t process;
  int32_t cancel;
  uint16_t element;
  MutexHandle mutex;
};
// CLEAN DRIVE as a background process (`processName`, issued by its upper
// case): 0 with message 8904 and the process number, 142, 145, 146, 150 (not
// a SCSI library; `*libType` handed back), 131, 132, 177.
int MmsCleanDrive(tmTxnDesc* transaction, const char* processName, const char* library, int* libType,
                  const char* drive, int32_t* process);
// The SCSI library type's cleaning of the drive of a request: 0 or a code.
int ScsiCleanDrive(MmsCleanReq* request);
// The cleaning process's thread entry ("CleaningThread") and its query
// (message 8906, or 8909 once cancelled) and cancel callbacks.
int CleaningThread(void* request);
int QueryCleanProc(int32_t number, void* request, char* status);
int CancelCleanProc(int32_t number, void* request, const char* administrator);
// The thread entry of a drive's poll ("DrivePollThread").
int DrivePollThread(void* pollRecord);
// Library manager side: 0 with the drive when it is allocated to `client`
// (the library client's authenticated server name), else 132 and no drive;
// with `confirm` the confirmation time is stamped.
int MmsCheckSharedDriveOwner(const char* library, const char* drive, const char* client, int confirm,
                             MmsDriveDesc** driveOut);
// 0 when the shared library has drives, 146 none, 132 not found or not
// shared.
int MmsResolveSharedDriveInfo(const char* library);
// Library manager side: appends an entry per drive row of the library to the
// drive list of `*description` (an SmLibDesc) in a transaction of its own:
// 0, 131, 132, 142.
int MmsQuerySharedLibDrives(const char* library, void** description);
// One more mount in the volume's inventory row: 0, or 179 without a row.
int MmsIncrMountCount(const char* library, const char* volume);
// The row of the SHARED library type (library/mms_shared_lib.cpp).
const MmsLibCallVector* MmsSharedLibRow();
// Opens a session to the library manager of a SHARED library (primary,
// then secondary) for the path test: 0, or 132 after message 9778.
int ShareOpenLibraryManagerSession(SmServSess** out, const char* libraryName);
// SHOW PATHQ: asks the library manager server `server` over a
// library-sharing session of its own whether it knows a path from `source`
// to a drive of `library`: 0 with *found; 1 (NA_MANAGER_NO_SESSION) when no
// session opened; else the failed question's code.
int MmsAskManagerForPath(const char* server, const char* source, const char* library, int* found);
// Tests and the device types not built yet: the row of `libType` becomes
// `row` (copied; null empties it). Returns the row in force before.
MmsLibCallVector MmsSetLibRowForTest(int libType, const MmsLibCallVector* row);

// ===========================================================================
// Media-management core: install, start-up, halt, library lookup
// ===========================================================================

// Creates "MMS.Libraries", "MMS.Drives" and "MMS.Lib.Inventory": 0, or -1
// after message 100 at the first failure.
int MmsInstall(tmTxnDesc* transaction);
// The media-management block with its two reference tables (anchor slot 121
// once both are built): 0, 130, or a table builder's code.
int MmsInitPart1(int unused);
// Start-up phase 2. `withoutCatalogue` 1 (storage agent and the stand-alone
// modes but UNLOADDB) opens no media-management table; 0 (server role) widens
// and converts the tables and loads the catalogue's libraries and drives.
// 0, -1, 130, 131, 132 or a loader's code.
int MmsInitPart2(int withoutCatalogue);
// Frees both reference tables.
void MmsHalt();
// The server role's load of libraries and drives from its catalogue: 0, 132
// or a loader's code. Commits only when the loads succeeded.
int LoadConfiguration();
// The library named, with a reference taken: 0, 145 (none) or 242 (being
// deleted); `*libType` is -1 and `*library` null on failure.
int FindLibType(const char* name, int32_t* libType, MmsLibDesc** library);
// Gives back a reference taken by FindLibType.
void MmsReleaseLibRef(MmsLibDesc* library);
// Converts the rows of the old drive-mapping table into path definitions:
// 0, 132 or a path definition's code.
int ConvertDriveMap(tmTxnDesc* transaction);

// ===========================================================================
// Device Support Information Table and External Library Information Table
// ===========================================================================
//
// The records of the Device Support Information Table: device/pvr_media.h.

struct ExtLibMediaType {
  uint32_t readFormats;
  uint32_t writeFormats;
  char name[20];
};
struct ExtLibInfoTable {
  int32_t devType;
  int32_t count;
  ExtLibMediaType* mediaTypes;
};

// Builders and their release (MmsInitPart1, MmsHalt): 0 or 130 (nothing left
// allocated and the pointer null).
int InitializeDevSupInfoTable(DevSupInfoTable** table);
int InitializeExtLibInfoTable(ExtLibInfoTable** table);
void MmsFreeDevSupInfoTable(DevSupInfoTable* table);
void MmsFreeExtLibInfoTable(ExtLibInfoTable* table);
// Tests: the table of the media-management block becomes `table` (not
// copied; the caller keeps it alive while it is in force). Returns the table
// in force before, or null, changing nothing, before MmsInitPart1.
DevSupInfoTable* MmsSetDevSupInfoTableForTest(DevSupInfoTable* table);

// Readers (the LTO driver variants 20 and 22 read as 21). The table is the
// one of the media-management block, or `table` when given.
const DevSupInfoTable* MmsDevSupFindEntry(int devType, const DevSupInfoTable* table = nullptr);
// The device type whose name a DEVTYPE value abbreviates (at least the
// entry's minimum), in table order: 1 with `*devType`, else 0.
int MmsDevSupMatchDevType(const char* value, int* devType, const DevSupInfoTable* table = nullptr);
// The model whose product identification begins the inquiry's, scanning from
// the last model to the first; null when none.
const DevSupModel* MmsDevSupFindModel(int devType, const char* productId, const DevSupInfoTable* table = nullptr);
// The names of the device type's formats whose bits are all in `mask`, from
// the last format to the first, joined by commas, into `buffer`.
void MmsDevSupFormatList(int devType, uint32_t mask, char* buffer, size_t bufferLength,
                         const DevSupInfoTable* table = nullptr);
// The media-type names of an EXTERNAL request for a device type, a format and
// a use (0 read, 1 write), joined by commas: 1, or 0 with an empty list after
// the diagnostic for an unknown device type or an empty result.
int MmsExtLibDevTypeList(int devType, uint32_t format, int use, char* buffer, size_t bufferLength,
                         const ExtLibInfoTable* table = nullptr);

// ===========================================================================
// Operator mount requests
// ===========================================================================

struct OpRequest;

// Starts the reminder and polling agents: 0 or 130.
int OpReqInit();
// Under the media-management mutex (MmsLockMutex): raises a request and
// sends its first message: 0 or 131. `text` is the volume name.
int OpReqStart(int type, int devType, int side, const char* text, int textLength, int mode, int mountWait,
               uint16_t element, MmsDriveDesc* drive, MmsLibDesc* library, void* waiter, OpRequest** request);
// Under the mutex: removes and frees the request.
void OpReqStop(OpRequest* request);
// Under the mutex: the reminder now, and the next after the full interval.
void OpReqRemind(OpRequest* request);
// Cancels every cancellable request of `waiter`.
void OpReqCancelMount(void* waiter, const char* administrator);
// CANCEL REQUEST (number 1000: all): 0, 4 none could be cancelled, 11 none found.
int OpReqCancel(int number, int permanent, const char* administrator, const char* command, int fromCommand,
                OutputStream* output);
// REPLY: 0 or 11.
int OpReqReply(int number, OutputStream* output, const char* command, const char* label);
// QUERY REQUEST (number 1000: all): 0 or 11.
int OpReqQuery(int number, OutputStream* output, const char* command);

// The media-management mutex (guards libraries, drives and requests).
void MmsLockMutex();
void MmsUnlockMutex();

// ===========================================================================
// Library and drive services of the device layer
// ===========================================================================

// 0 with the library's drive list held and the usable drives of the device
// type reachable from the source at its front (usable and polled counted).
int MmsCheckDrivesForMP(const char* library, int devType, int* usable, int* polled,
                        const PvrRemoteSource* remoteSource);
// 0 when the source reaches the drive by a path (FILE drives always).
int MmsAcquireDrivePath(void* unused, MmsDriveDesc* drive, const char* sourceName, int* sourceType, int* out,
                        int a, int b);
// An idle volume's drive taken over by another path source: the new
// source's path to the drive is marked in use (not for this server's own
// source), the old source's mark is cleared (likewise) and the drive records
// the new source, its type and remote type as its current one. 0, or the
// path code when the new source's path cannot be marked; nothing changes
// then.
int MmsTakeOverDrive(MmsDriveDesc* drive, const char* newSource, int newType, int newRemoteType,
                     const char* oldSource, int oldType);
// 0 with the number of online drives of the device type usable from the source.
int MmsCheckAvailableDrives(const char* library, int devType, int* count, int* second,
                            const PvrRemoteSource* remoteSource);

// ===========================================================================
// Library descriptors and the library list (library/mms_library.cpp)
// ===========================================================================
//
// Unless said otherwise the caller holds the media-management mutex.

// Media-management codes of the libraries, drives and their rows.
enum MmsRowResult {
  MMS_RC_LOG_FULL = 140,
  MMS_RC_DB_FULL = 141,
  MMS_RC_NO_UNIVERSE = 142,
  MMS_RC_NO_DRIVE = 146,
  MMS_RC_NO_MATCH = 147,
  MMS_RC_WRITE_FAILED = 186,
};

// A zeroed descriptor with the name (`nameLength` bytes), the attributes
// and the mode, not yet on the list: 0 or 131.
int MmsCreateLibDesc(const char* name, int nameLength, const MmsLibAttribs* attribs, int mode, MmsLibDesc** out);
// Frees a descriptor that is off the list, with its autochangers.
void DestroyLibDesc(MmsLibDesc* library);
void MmsInsertIntoLibList(MmsLibDesc* library);
void RemoveFromLibList(MmsLibDesc* library);
// The library of that name; with `notChanging` one being deleted is not found.
MmsLibDesc* MmsFindLibDesc(const char* name, int notChanging);
// 1 for 1 to 30 of A-Z, 0-9, "_", ".", "-", "+", "&".
int MmsIsValidLibName(const char* name);
// The row of the library in the caller's transaction: 0 with `*exists` (and
// the type); 132 after message 101.
int MmsTestLib(tmTxnDesc* transaction, const char* name, int* exists, int* libType);
// The same from the list, without the mutex (start-up only).
int MmsTestLibtype(const char* name, int* exists, int* libType);
// Take the mutex themselves.
int MmsTestLibtypeLanfree(const char* library, int* exists, int* libType, int* lanFree, int* cachedLanFree);
int MmsUpdateLibtypeSharedCache(const char* library);
int MmsTestLibraryAutomated(const char* library);
int MmsTestLibraryShared(const char* library);
int MmsServerInUse(const char* server);
// In a read-only transaction of its own: 0 with the shared flag and the
// primary manager (65 bytes); 145; 132.
int MmsIsLibraryTypeShared(const char* library, int* shared, char* manager);
const char* MmsLibTypeString(int libType);
int ReturnLibTypeValue(int libType);
// The loads at start-up: the server role's from its catalogue, the storage
// agent's of SHARED libraries whose manager has paths for it.
int MmsLoadLibs(tmTxnDesc* transaction);
int MmsLoadSharedLibrary(tmTxnDesc* transaction);
// The library type's initialisation of each library, in list order.
int MmsInitLibs();
// At halt: every library and drive, head first.
void MmsDestroyLibs();
// Autochangers.
int CreateAutoDesc(const char* device, const MmsLibAttribs* attribs, MmsAutoDesc** out);
int CreateAutoList(const MmsLibAttribs* attribs, MmsAutoDesc** head, MmsAutoDesc** tail);
void DestroyAutoList(MmsAutoDesc* head);
int MmsInitAuto(MmsLibDesc* library);
typedef int (*MmsAutoOpenFunc)(MmsAutoDesc* autochanger);
typedef void (*MmsAutoCloseFunc)(MmsAutoDesc* autochanger);
// Hands one autochanger to the caller, opened by `open` (takes the mutex):
// 0, 132 or the failure.
int MmsAcquireAuto(MmsLibDesc* library, int wait, MmsAutoOpenFunc open, MmsAutoDesc** out);
void MmsReleaseAuto(MmsAutoDesc* autochanger, MmsAutoCloseFunc close);
// Path marks of a control device; the mutex is dropped while they work.
int MmsAcquireLibPath(MmsLibDesc* library, MmsAutoDesc* autochanger, int markInUse, int startRemote);
void MmsReleaseLibPath(MmsAutoDesc* autochanger);
// An update of the library begins and ends: waiters of MmsAcquireAuto
// continue when the count returns to 0, or at once when the update is
// abandoned.
void MmsBeginLibUpdate(MmsLibDesc* library);
void MmsEndLibUpdate(MmsLibDesc* library, int abandoned);

// ===========================================================================
// Drive descriptors and the drive list (library/mms_drive.cpp)
// ===========================================================================

// A descriptor in the library (not being deleted), not yet on its list:
// 0, 131, 132.
int MmsCreateDriveDesc(const char* library, int libraryLength, const char* drive, int driveLength,
                       const MmsDriveAttrs* attribs, MmsDriveDesc** out, int mode);
void MmsDestroyDriveDesc(MmsDriveDesc* drive);
void MmsInsertIntoDriveList(MmsLibDesc* library, MmsDriveDesc* drive);
void MmsRemoveFromDriveList(MmsLibDesc* library, MmsDriveDesc* drive);
MmsDriveDesc* MmsFindDriveDesc(const char* library, const char* drive);
// Exclusive use of a library's drive list: 0 or 145.
int MmsAcquireDriveList(const char* library);
void MmsReleaseDriveList(const char* library);
void MmsDestroyDrives();
const char* MmsGetDriveString(const MmsDriveDesc* drive);
const char* MmsGetDriveStateStr(int state);
int MmsIsValidDriveName(const char* name);
int MmsLoadDrives(tmTxnDesc* transaction);
int MmsLoadDriveMaps(tmTxnDesc* transaction);

// ===========================================================================
// Library and drive rows, queries and device configuration lines
// (library/mms_rows.cpp, library/mms_query.cpp)
// ===========================================================================

constexpr int MMS_LIB_COLUMNS = 23;
constexpr int MMS_DRIVE_COLUMNS = 25;
constexpr int MMS_INV_COLUMNS = 12;

struct ColumnVector;
void GetLibAttribs(MmsLibAttribs* attribs, const ColumnVector* row);
struct TableHandle;
int InsertLibRow(TableHandle* table, const char* library, const MmsLibAttribs* attribs, const char* administrator);
void GetDriveAttribs(MmsDriveAttrs* attribs, const ColumnVector* row);
int InsertDriveRow(TableHandle* table, const char* library, const char* drive, const MmsDriveAttrs* attribs,
                   const char* administrator);
// The drive's row read in the transaction: 0, or 132 after the diagnostic.
int MmsFetchCurrentDriveAttribs(tmTxnDesc* transaction, const char* library, const char* drive,
                                MmsDriveAttrs* attribs);
// QUERY LIBRARY, QUERY DRIVE, QUERY LIBVOLUME (format 1 standard, else
// detailed; patterns encoded, null for all): 0, 142, 132, or 147.
int MmsQueryLib(tmTxnDesc* transaction, OutputStream* output, int format, const char* pattern);
int MmsQueryDrive(tmTxnDesc* transaction, OutputStream* output, int format, const char* libraryPattern,
                  const char* drivePattern);
// QUERY DRIVE from the rows of MMS.Drives rather than the descriptors: the
// rows' last-update columns, and in the detailed format (12 columns) the
// world-wide name and serial number. 0, 147 when nothing matched, 132, 142.
int MmsQueryDriveDb(tmTxnDesc* transaction, OutputStream* output, int format, const char* libraryPattern,
                    const char* drivePattern);
int MmsQueryLibVolume(tmTxnDesc* transaction, OutputStream* output, int format, const char* libraryPattern,
                      const char* volumePattern);
// The lines of the device configuration file; each complete line adds its
// length to `*byteCount` (may be null): 0, 142, 132 or 186.
int MmsWriteLibs(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int MmsWriteDrives(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int MmsWriteLibInventory(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
// Hands one inventory line of the device configuration file to the library
// type its type word names (upper-cased, by abbreviation): 0, 3 for a type
// unknown or not accepted here, or the library type's failure.
int MmsReadLibInventory(const char* line, const char* libTypeWord);
// The longest line the device configuration reader takes.
constexpr size_t MMS_DEVCONFIG_LINE_MAX = 1500;

// ===========================================================================
// Library sharing: the client requests and the manager's side of a
// library-sharing session (library/mms_share_client.cpp,
// library/mms_share_manager.cpp)
// ===========================================================================

struct SmServSess;

// One drive of a shared library as the manager describes it.
struct SmDriveDesc {
  SmDriveDesc* next;
  char name[31];
  char attr1[65];            // first attribute text (up to 64 bytes kept)
  int32_t online;
  uint16_t element;
  char attr2[126];           // second attribute text (up to 125 bytes kept)
  char attr3[64];            // third attribute text (up to 63 bytes kept)
};
// A shared library as the manager describes it (tracked memory; the drives
// in arrival order). Freed with smFreeLibDesc.
struct SmLibDesc {
  char name[31];
  char type[31];
  SmDriveDesc* drives;
};
void smFreeLibDesc(SmLibDesc* description);

// Client requests. Each takes an open library-sharing session and returns
// 0 success, 2 refused or protocol error, 3 out of memory, 4 refused with
// reason 8 or 9, 8 communication failure.
// Opens a library-sharing session to a library manager: 0 or the open's code.
int smLibraryServOpen(SmServSess** session, const char* manager);
int smQuerySharedLibrary(SmServSess* session, const char* library, SmLibDesc** description);
// The manager's path-test code; `*exists` is set only when that code is 0.
int smQueryLibraryPath(SmServSess* session, const char* library, int32_t* exists, const char* sourceName);
// `*list`: volume name, then owner (" " when none), per volume; null when
// the manager listed none.
int smQuerySharedLibVols(SmServSess* session, const char* library, const char* volume, slist* list);
int smAcquireSharedLibVol(SmServSess* session, const char* library, const char* volume);
int smReleaseSharedLibVol(SmServSess* session, const char* library, const char* volume);
// `volume` (MMS_VOLNAME_SIZE bytes): in the requested name (empty for a
// scratch mount), out the mounted one; `driveName` 31 bytes, `deviceFile`
// PVR_FULL_NAME_SIZE.
int smMountSharedLibVol(SmServSess* session, const char* library, char* volume, int twoSided, int side, int mode,
                        int32_t classAttr, int use, const char* driveList, uint32_t lowWord, uint32_t highWord,
                        uint32_t savedAttr, char* driveName, uint32_t mpValue, int devType, char* deviceFile,
                        const char* className);
int smDismountSharedLibVol(SmServSess* session, const char* library, const char* volume, const char* drive,
                           int scratch);
int smChangeSharedMpStatus(SmServSess* session, const char* library, const char* drive, const char* volume,
                           int32_t retention, int reuse, int status);
int smReleaseAllDrives(SmServSess* session, const char* library);
int smConfirmDrive(SmServSess* session, const char* library, const char* drive);
int smCheckoutSharedVol(SmServSess* session, const char* library, const char* volume, int option1, int option2,
                        int option3, int option4, int option5);

// Manager side: each handler takes the session and the received request
// and returns 0 when its answer was sent, 2 when sending failed, 3 (mount)
// without memory for the drive list, 8 (path query) when no transaction can
// be begun or the answer cannot be sent.
int DoLibraryQuery(SessionDescriptor* session, const unsigned char* verb);
int DoLibraryPathQuery(SessionDescriptor* session, const unsigned char* verb);
int DoLibraryVolumeQuery(SessionDescriptor* session, const unsigned char* verb);
int DoAcquireVolume(SessionDescriptor* session, const unsigned char* verb);
int DoReleaseVolume(SessionDescriptor* session, const unsigned char* verb);
int DoMountVolume(SessionDescriptor* session, const unsigned char* verb);
int DoDismountVolume(SessionDescriptor* session, const unsigned char* verb);
int DoReleaseAllDrives(SessionDescriptor* session, const unsigned char* verb);
int DoConfirmDrive(SessionDescriptor* session, const unsigned char* verb);
int DoCheckoutVolume(SessionDescriptor* session, const unsigned char* verb);
int DoChangeMpStatus(SessionDescriptor* session, const unsigned char* verb);
// The keep-alive of a mount that waits, on an inbound library-sharing
// session; nothing when the session has ended.
void smPollSharedMount(SessionDescriptor* session);

// ===========================================================================
// SHOW of media management (the device layer's SHOW hands other objects on)
// ===========================================================================

struct admCmdDesc;
// 0 for a SHOW object of media management (`*rc` its code), -1 when the
// command has fewer than two words or the object is unknown.
int MmsShow(admCmdDesc* command, int* rc);
// The names of the device type's recording formats whose bits are all in
// `mask`, last format first, joined by commas ("" for an unknown type).
void MmsGenerateFormatList(int devType, uint32_t mask, char* text, size_t size);
// The pending-change state of a drive descriptor.
const char* getDriveDescStateStr(int state);

// ===========================================================================
// Media-management transactions and the universe lock (library/mms_txn.cpp)
// ===========================================================================

// One change to carry out (or undo) when the transaction ends; `data` is
// what the end routine needs, filled by the caller.
struct mmsAction {
  mmsAction* next;           // younger
  mmsAction* prev;           // older
  int32_t code;              // MmsActionCode
  void* data[2];
  int32_t spare;             // 0
};
// Media management's part of one transaction.
struct mmsTxnDesc {
  tmTxnDesc* transaction;
  int32_t failed;            // a change failed: the transaction must not commit
  mmsAction* first;          // oldest
  mmsAction* last;           // youngest
};
enum MmsActionCode {
  MMS_ACTION_DEFINE_LIB = 1,
  MMS_ACTION_UPDATE_LIB = 2,
  MMS_ACTION_DELETE_LIB = 3,
  MMS_ACTION_DEFINE_DRIVE = 4,
  MMS_ACTION_UPDATE_DRIVE = 5,
  MMS_ACTION_DELETE_DRIVE = 6,
  MMS_ACTION_UPDATE_LIBVOLUME = 7,
};
constexpr int MMS_ACTION_CODES = 7;
// The end routine of an action code, called with the item and the abort flag.
typedef void (*MmsEndRoutine)(mmsAction* item, int abort);
void MmsEndDefineLib(mmsAction* item, int abort);
void MmsEndUpdateLib(mmsAction* item, int abort);
void MmsEndDeleteLib(mmsAction* item, int abort);
void MmsEndDefineDrive(mmsAction* item, int abort);
void MmsEndUpdateDrive(mmsAction* item, int abort);
void MmsEndDeleteDrive(mmsAction* item, int abort);
void MmsEndUpdateLibVolume(mmsAction* item, int abort);
// Tests: the routine of a code becomes `routine`; returns the one before.
MmsEndRoutine MmsSetEndRoutineForTest(int code, MmsEndRoutine routine);

// The transaction's descriptor, created and registered (participant 6) on
// first use; null after message 132 or a refused registration.
mmsTxnDesc* MmsParticipate(tmTxnDesc* transaction);
// A new item at the young end of the list, for the caller to fill; null
// after message 132.
mmsAction* MmsAllocAction(mmsTxnDesc* desc, int code);
// Takes the universe lock in the transaction (mode 3 shared, 6 exclusive):
// 0, or -1 when it cannot be had.
int MmsLockUniverse(tmTxnDesc* transaction, int mode);
// Releases it before the transaction ends.
void MmsUnlockUniverse(tmTxnDesc* transaction);

// ===========================================================================
// Library volumes and shared-library records the device layer asks for
// ===========================================================================

// Reserves a library volume for an activity (2: deletion): 0; 180 reserved
// by another activity; 131 no memory. The release removes the reservation.
int MmsReserveLibVolume(const char* libraryName, const char* volumeName, int activity);
void MmsReleaseLibVolume(const char* libraryName, const char* volumeName);
// Whether a storage pool or the volume history knows the volume: 0 with
// *yes, or an error; each in a transaction of its own.
int MmsStgVolumeExists(const char* volumeName, int* yes);
int MmsVolumeHistoryExists(const char* volumeName, int* yes);
// Stores the drive's owner, mounted volume and owner time in its catalogue
// row: 0, or an error code.
int MmsRecordSharedDriveOwner(MmsDriveDesc* drive);
// Library client side: tells the library manager that the volume of the
// mount point became idle (4) or is being dismounted (7). 0 or a code.
int ShareChangeMpStatus(int status, pvrMountDesc* mountPoint);

// ==== paths
// What the device layer's drive and path services ask of media management.
struct PvrRemoteSource;
// The drive's catalogue row in the transaction: 0 with *exists.
int MmsTestDrive(tmTxnDesc* transaction, const char* library, const char* drive, int* exists);
// The drive's recorded serial number or world-wide name (65 bytes): 0, 146.
int MmsGetDriveSerial(tmTxnDesc* transaction, const char* library, const char* drive, char* out);
int MmsGetDriveWWN(tmTxnDesc* transaction, const char* library, const char* drive, char* out);
// Whether the storage agent has a path to any drive of the library.
int MmsTestAnyDriveMap(tmTxnDesc* transaction, const char* agentName, const char* library, int* found);
// A change of the library's control devices through a path source; of a
// drive's device special file (device type 65535: unchanged).
int MmsUpdateLib(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                 const char* const* devices, int count, const PvrRemoteSource* source, int moverType);
int MmsUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                   const char* drive, const char* device, int devType);
// The administrator's message and the command's return code of a failure.
int PvrTranslateResult(admCmdDesc* command, int rc, const char* library, const char* drive, int libType);
// A path layer's code as a media-management code (library/mms_drive_path.cpp).
int MmsTranslateNaRc(int rc);
// ==== end of paths

// ===========================================================================
// Check-in, check-out, label and audit processes (library/mms_proc.cpp)
// ===========================================================================
//
// Each checks the library and the parameters against the library type,
// reserves a named volume, and starts a background process whose thread
// ("CheckinThread", "CheckoutThread", "LabelThread", "AuditThread") runs the
// library type's slot. 0 with the process number; otherwise a
// media-management code (3 after message 8773), `*libType` set whenever the
// library's row was read. `command` names the process (upper-cased). Named
// volumes are those of the library type's inventory (a FILE library's
// volumes are resolved to their paths).
int MmsManualCheckinVolume(tmTxnDesc* transaction, const char* command, const char* library, const char* volume,
                           int status, int devType, int mountWait, int cleanings, int swap, int checkLabel,
                           const char* owner, int* libType, int32_t* process);
int MmsAutoCheckinVolume(tmTxnDesc* transaction, const char* command, const char* library, int status,
                         int devType, int mountWait, int cleanings, int checkLabel, int barcode, int bulk,
                         int* libType, int32_t* process, const VolRange* range, const char* owner);
// The CAP of a check-out: ACS, LSM and CAP numbers of one byte each; the
// descriptor keeps ACS and LSM as its 16-bit LSM id (ACS in the high byte).
struct MmsCapId {
  uint8_t acs;
  uint8_t lsm;
  uint8_t cap;
};
// `volume` null for a range or list; `cap` null when no CAP was given.
int MmsCheckoutVolume(tmTxnDesc* transaction, const char* command, const char* library, const char* volume,
                      int force, int checkLabel, int remove, int bulk, int* libType, int* process,
                      const VolRange* range, const MmsCapId* cap);
int MmsLabelVolume(tmTxnDesc* transaction, const char* command, const char* library, const char* volume,
                   int overwrite, int labelSourceGiven, int barcode, int search, int checkinGiven, int bulk,
                   int checkinStatus, int devType, int* libType, int32_t* process, const VolRange* range);
// The threads and the callbacks registered with each process.
int CheckinThread(void* request);
int CheckoutThread(void* request);
int LabelThread(void* request);
int AuditThread(void* request);
int QueryCheckinProc(int32_t number, void* request, char* status);
int QueryCheckoutProc(int32_t number, void* request, char* status);
int QueryLabelProc(int32_t number, void* request, char* status);
int QueryAuditProc(int32_t number, void* request, char* status);
int CancelCheckinProc(int32_t number, void* request, const char* administrator);
int CancelCheckoutProc(int32_t number, void* request, const char* administrator);
int CancelLabelProc(int32_t number, void* request, const char* administrator);
int CancelAuditProc(int32_t number, void* request, const char* administrator);
// A copy of a range or list (tracked memory; the list copied too, the
// position 0), freed by MmsFreeVolRange; null for null or after message 132.
VolRange* MmsCopyVolRange(const VolRange* range);
void MmsFreeVolRange(VolRange* range);

// ===========================================================================
// Shared-library queries and volume ownership: the library manager's side
// (library/mms_shared_query.cpp). The description is an SmLibDesc, the
// volume list a string list of (volume, owner) pairs. Owner names are
// those the callers pass: the library client's authenticated server name
// or this server's, never a name read from a request.
// ===========================================================================

int MmsQuerySharedLibrary(const char* library, void** description);
void MmsFreeSharedLibDescription(void* description);
// `volume` null or empty: every volume of the library.
int MmsQuerySharedLibVols(const char* library, const char* volume, void** list);
int MmsAcquireSharedLibVol(const char* library, const char* volume, const char* newOwner);
int MmsCheckSharedLibVolOwner(const char* library, const char* volume, const char* requester);
int MmsFreeSharedLibDrives(const char* library, const char* owner);
// A library client (a storage agent) announced a new start: every drive it
// holds in any shared library of this server, with its volume, is given
// back at once, also one given in the last seconds (its earlier life's
// mounts). 0 or the highest dismount result.
int MmsFreeRestartedClientDrives(const char* owner);
// Appends to `*owned` the volumes of `list` whose owner is this server: 0 or 20.
int MmsCleanMgrVolList(slist list, slist* owned);
// After an audit of a shared library: 0, a failing step's code, or 21.
int MmsSyncThisServerOwnership(const char* library);

// Library definition, update, deletion and parameter parsing
// (library/mms_lib_define.cpp); drive definition, update and deletion
// (library/mms_drive_define.cpp)
// ===========================================================================
//
// Mode 0 changes the catalogue rows in the caller's transaction and the
// descriptors at its end (the End routines above); mode 1 changes the
// descriptors at once, without a transaction. `*badAttribute` receives the
// presence bit of an attribute that was refused.

// The parameters of DEFINE LIBRARY, UPDATE LIBRARY and the device
// configuration's DEFINE LIBRARY line: 0, or 3 after one message to the
// command's output.
int MmsParseLib(admCmdDesc* command, MmsLibAttribs* attribs);
int MmsDefineLib(tmTxnDesc* txn, const char* administrator, const char* library, const MmsLibAttribs* attribs,
                 int mode, int* badAttribute);
// `*libType` receives the library's type.
int MmsUpdateLib(tmTxnDesc* transaction, const char* administrator, const char* library,
                 const MmsLibAttribs* attribs, int* badAttribute, int* libType);
int MmsDeleteLib(tmTxnDesc* transaction, const char* library);
// Whether the library has any drive row: 0 with *any, or 132.
int MmsTestAnyDrive(tmTxnDesc* transaction, const char* library, int* any);

// The parameters of DEFINE DRIVE, UPDATE DRIVE and the device
// configuration's DEFINE DRIVE line: 0, or 3 after one message.
int MmsParseDrive(admCmdDesc* command, MmsDriveAttrs* attribs);
// `*libType`: an output in mode 0 (from the library's row), given in mode 1.
int MmsDefineDrive(tmTxnDesc* txn, const char* administrator, const char* library, const char* drive,
                   const MmsDriveAttrs* attribs, int mode, int* badAttribute, int* libType);
int MmsUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, const char* administrator, const char* library,
                   const char* drive, const MmsDriveAttrs* attribs, int* badAttribute, int* libType);
int MmsDeleteDrive(tmTxnDesc* txn, const char* library, const char* drive);
// Whether another drive of the library has the element address, from the
// rows or from the descriptors (145 without a library descriptor).
int MmsTestDriveElement(tmTxnDesc* transaction, const char* library, const char* drive, int element, int* taken);
int MmsTestDriveElementNoDb(const char* library, const char* drive, int element, int* taken);
