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
// Media-management records shared with the device layer
// ===========================================================================

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kernel/date.h"

struct tmTxnDesc;
struct pvrMountDesc;
struct OutputStream;
struct PvrRemoteSource;

// Library type codes (`libType`), the rows of MmsLibCallVector.
enum MmsLibTypeCode {
  MMS_LIBTYPE_MANUAL = 0,
  MMS_LIBTYPE_SCSI = 1,
  MMS_LIBTYPE_661X = 2,
  MMS_LIBTYPE_EXTERNAL = 3,
  MMS_LIBTYPE_ACSLS = 4,
  MMS_LIBTYPE_LEGACY = 5,
  MMS_LIBTYPE_RSM = 6,
  MMS_LIBTYPE_FILE = 7,
  MMS_LIBTYPE_SHARED = 8,
};
constexpr int MMS_LIB_TYPES = 9;
// The code of the legacy library type as old inventory lines carry it.
constexpr int MMS_LIBTYPE_LEGACY_LINE = 100;

// Media-management return codes used by the core.
enum MmsResult {
  MMS_RC_NO_MEMORY_INIT = 130,   // start-up without memory
  MMS_RC_NO_MEMORY = 131,
  MMS_RC_INTERNAL = 132,         // internal or catalogue failure
  MMS_RC_NO_LIBRARY = 145,
  MMS_RC_NOT_SUPPORTED = 150,    // the library type has no such operation
  MMS_RC_LIB_DELETING = 242,
};

// Change states of a library descriptor.
constexpr int MMS_LIB_BEING_DELETED = 2;

// A library. The fields here are those the volume operations, the dispatchers
// and the start-up read; the descriptor code adds what it keeps. A library
// lives on the libList of the media-management block.
struct MmsLibDesc {
  MmsLibDesc* next;
  MmsLibDesc* prev;
  char name[31];             // library name, at most 30 characters
  int32_t libType;           // MmsLibTypeCode
  int32_t mode;              // 0 from the catalogue, 1 in memory only
  int32_t changeState;       // 0, or MMS_LIB_BEING_DELETED
  int32_t referenceCount;    // under the media-management mutex
  tmTxnDesc* txnContext;     // the transaction of a define, update or delete in progress
};

// A drive, one per drive of a library, on the drive list of its library.
// The fields here are those the volume operations, the operator requests,
// the platform device calls and the device layer use, in declaration order;
// the drive descriptor code adds what it keeps.
struct MmsDriveDesc {
  MmsDriveDesc* prev;
  MmsDriveDesc* next;
  int32_t mode;              // 0 from this server's catalogue, 1 in memory only
  char name[32];             // drive name, 1 to 30 characters, upper case
  char device[68];           // device special file through the current path; "FILE" for a FILE drive
  char displayName[100];     // "name (device)", used in messages
  MmsLibDesc* library;       // the owning library
  int32_t devType;           // device type code; 0xFFFF while not yet determined
  uint32_t readFormats;      // recording formats the drive can read
  uint32_t writeFormats;     // recording formats the drive can write
  int32_t fd;                // the open device, -1 when closed
  int32_t lastErrno;         // the system error of the last failed read or write
  PackedDate mountDate;      // when the volume in the drive was mounted
  int32_t mountUse;          // MpUse of that mount
  void* remoteSession;       // the data mover session of a remote drive, else null
};

// The records of the definition and process operations whose first field is
// the library (or the drive); the code of those operations adds the rest.
struct MmsLibAttribs {
  int32_t libType;
};
struct MmsDriveAttrs;
struct MmsLibUpdate {
  MmsLibDesc* library;
};
struct MmsDriveUpdate {
  MmsDriveDesc* drive;
};
struct MmsCheckinReq {
  MmsLibDesc* library;
};
struct MmsCheckoutReq {
  MmsLibDesc* library;
};
struct MmsLabelReq {
  MmsLibDesc* library;
};
struct MmsAuditReq {
  MmsLibDesc* library;
};

// ===========================================================================
// Volume mount, remount, dismount, access side, delete and reject
// ===========================================================================

// The mount request a device type hands to the library type, unchanged.
struct MmsMountReq {
  int32_t side;     // 0 side A, else side B
  int32_t scratch;  // 1: a scratch volume; its name is written to the buffer
  int32_t empty;    // the caller's empty flag
  int32_t usage;    // MpUse
  int32_t format;   // recording format the drive must support; 0 for FILE
  int32_t mode;     // 0 read-only, else read/write
};

// The volume name buffer holds at least MMS_VOLNAME_SIZE bytes.
constexpr int MMS_VOLNAME_SIZE = 4096 + 1;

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

struct DevSupPair {
  uint32_t first;
  uint32_t second;
};
struct DevSupFormat {
  uint32_t code;       // bit in the drives' capability masks
  uint32_t oldCode;    // number in version-1 volume attributes; 0 for newer formats
  char name[20];       // FORMAT keyword value; empty when it cannot be named
  int32_t twoSidedA;
  int32_t twoSidedB;
  int32_t compression;
};
struct DevSupCapacity {
  uint32_t defaultCapacity;  // megabytes
  uint32_t reserved;
  int32_t capacityCount;
  int32_t ratioCount;
  DevSupPair* capacities;    // key -> megabytes (sides for the optical types)
  DevSupPair* ratios;        // format mask -> compression ratio
};
struct DevSupLabelFormats {
  int32_t count;
  DevSupPair* pairs;         // media type -> format bit to write
};
struct DevSupModel {
  uint32_t readFormats;
  uint32_t writeFormats;
  char productId[20];
};
// One device type of the table; the block ends with devType 26.
struct DevSupInfoTable {
  int32_t devType;
  char name[20];
  int32_t outputCode;
  int32_t minAbbrev;
  uint32_t libKinds;         // 1 SCSI, 2 661X, 4 a third kind
  uint32_t platforms;        // this platform tests the value 4
  int32_t formatCount;
  int32_t modelCount;
  int32_t ejectPairCount;
  int32_t typePairCount;
  int32_t typePair2Count;
  DevSupFormat* formats;
  DevSupCapacity* capacity;
  DevSupLabelFormats* labelFormats;
  DevSupModel* models;
  DevSupPair* ejectPairs;
  DevSupPair* typePairs;
  DevSupPair* typePairs2;
  int32_t idleMounts;
};
constexpr int DEVSUP_END = 26;
constexpr int DEVSUP_PLATFORM_HERE = 4;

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

// 1 for an automated library, 0 for MANUAL, EXTERNAL, RSM and unknown ones.
int MmsTestLibraryAutomated(const char* library);
// 0 for a loaded library with its type and LAN-free flags, else non-zero.
int MmsTestLibtypeLanfree(const char* library, int* exists, int* libType, int* lanFree, int* cachedLanFree);
// 0 with the library's drive list held and the usable drives of the device
// type reachable from the source at its front (usable and polled counted).
int MmsCheckDrivesForMP(const char* library, int devType, int* usable, int* polled,
                        const PvrRemoteSource* remoteSource);
// Exclusive use of a library's drive list: 0 or 145; the caller holds the
// media-management mutex.
int MmsAcquireDriveList(const char* library);
void MmsReleaseDriveList(const char* library);
// 0 when the source reaches the drive by a path (FILE drives always).
int MmsAcquireDrivePath(void* unused, MmsDriveDesc* drive, const char* sourceName, int* sourceType, int* out,
                        int a, int b);
// 0 with the number of online drives of the device type usable from the source.
int MmsCheckAvailableDrives(const char* library, int devType, int* count, int* second,
                            const PvrRemoteSource* remoteSource);
// 1 for an alphanumeric name of 1 to 30 characters.
int MmsIsValidLibName(const char* name);
// 1 when a SHARED library names the server as its manager.
int MmsServerInUse(const char* server);
// The display name of a drive.
const char* MmsGetDriveString(const MmsDriveDesc* drive);
// The library, drive and inventory lines of the device configuration file:
// 0; 142 and 186 for write failures.
int MmsWriteLibs(tmTxnDesc* transaction, FILE* file, int options);
int MmsWriteDrives(tmTxnDesc* transaction, FILE* file, int options);
int MmsWriteLibInventory(tmTxnDesc* transaction, FILE* file, int options);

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
