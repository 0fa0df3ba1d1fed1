// The SCSI library type's element model, shared by its files: the
// configuration record of a library (elements, slot and port tables, the
// changer's capabilities, the activity counts and wait queue), the drive
// state kept for each drive, the inventory row's binary columns, and the
// operations from which every SCSI library operation is built. See
// library/README.md, "SCSI libraries".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/pk.h"
#include "library/mm.h"
#include "library/mm_int.h"

struct tmTxnDesc;
struct TableHandle;
struct ColumnVector;

namespace mm::scsi {

// Slot and port states (`useCode`), with the words SHOW SLOTS prints.
enum UseCode {
  USE_EMPTY = 0,
  USE_FULL = 1,
  USE_UNKNOWN = 2,
  USE_UNAVAILABLE = 3,
  USE_ALLOCATED = 4,
  USE_CLEANER = 5,
};
const char* UseCodeName(int useCode);

// Return codes of the SCSI library type beyond the core's.
enum ScsiResult {
  SCSI_RC_VOLUME_UNUSABLE = 3,   // this volume cannot be used for the mount
  SCSI_RC_MOUNT_FAILED = 4,
  SCSI_RC_NO_DRIVE = 50,
  SCSI_RC_DRIVE_FAILED = 60,
  SCSI_RC_WRITE_PROTECTED = 188,
  SCSI_RC_NOT_READY = 154,
  SCSI_RC_DEVICE_ERROR = 153,
  SCSI_RC_NO_SLOT = 171,
  SCSI_RC_NOT_INITIALISED = 173,
  SCSI_RC_VOLUME_NOT_IN_LIB = 179,
  SCSI_RC_AUDIT_INCOMPLETE = 183,
  SCSI_RC_AUDIT_CANCELLED = 196,
  SCSI_RC_AUDIT_NOT_READY = 230,
  SCSI_RC_AUDIT_OPTION = 234,
  SCSI_RC_NO_RETRY = 251,
};

// Completion codes of changer requests that the library type acts on.
enum ChangerCompletion {
  CC_UNKNOWN_DEVICE = 201,
  CC_NOT_READY = 203,
  CC_INVALID = 207,
  CC_RETRY_A = 210,
  CC_RETRY_B = 300,
  CC_PORT_OPEN = 307,
  CC_RETRY_C = 309,
  CC_SOURCE_EMPTY = 314,
  CC_DESTINATION_FULL = 315,
  CC_DRIVE_UNLOAD = 317,   // the server's own: the drive could not be opened, unloaded or emptied
  CC_AUDIT_OPEN = 320,
};

// The element records of the changer's inventory requests (56 bytes for
// slots, ports and transports, 60 for drives).
constexpr size_t SCSI_ELEMENT_RECORD = 56;
constexpr size_t SCSI_DRIVE_RECORD = 60;
// The error record of a failed request.
constexpr size_t SCSI_ERROR_RECORD = 276;
// The barcode of a slot or port: at most 32 characters and the terminator.
constexpr size_t SCSI_BARCODE_SIZE = 33;
constexpr int SCSI_ACTIVITIES = 7;

enum Activity {
  ACT_INIT = 0,
  ACT_AUDIT = 1,
  ACT_MANUAL_CHECKIN = 2,
  ACT_AUTO_CHECKIN = 3,
  ACT_CHECKOUT = 4,
  ACT_MOUNT = 5,
  ACT_DISMOUNT = 6,
};

struct ScsiDriveElem {
  uint16_t elem;
  int32_t state;    // 0 empty, 1 full, 2 unknown
};

struct ScsiSlotInfo {
  int32_t useCode;
  uint16_t elem;
  int32_t barcodeState;
  char barcode[SCSI_BARCODE_SIZE];
};

struct ScsiPortInfo {
  int32_t useCode;
  uint16_t elem;
  int32_t barcodeState;
  char barcode[SCSI_BARCODE_SIZE];
  int32_t operatorInserted;
  int32_t accessible;
};

struct ScsiLibInfo {
  char* product;           // 16 characters of the inquiry data, terminated
  int32_t robotEject;
  int32_t invUnreliable;
  int32_t skipAudits;
  int32_t posToElem;
  int32_t slotToSlot;
  int32_t magazine;
  int32_t robotInitiate;
  int32_t robotInvert;
  int32_t stackableMagazine;
};

// The library-type part of a SCSI library's descriptor (`libraryExtension`).
struct ScsiLibConfig {
  int32_t driveCount;
  int32_t slotCount;
  int32_t transportCount;
  int32_t portCount;
  ScsiDriveElem* drives;
  ScsiSlotInfo* slotInfo;
  uint16_t* transports;    // null without transports
  ScsiPortInfo* ports;     // null without ports
  ScsiLibInfo* libInfo;
  int32_t mountCount;
  ActivityWaiter* waitHead;
  ActivityWaiter* waitTail;
  int32_t activityCount[SCSI_ACTIVITIES];
  int32_t barcodePresent;
  MutexHandle mutex;       // slot and port tables, mount count, barcode flag
};

// The library-type part of a drive descriptor (`libTypeData`).
struct ScsiDriveState {
  int32_t whichSide;
  int32_t isTwoSided;
  char loadedVolume[MMS_VOLNAME_SIZE];
  uint16_t loadedHome;     // 0xFFFF: no volume loaded
};
constexpr uint16_t SCSI_NO_HOME = 0xFFFF;

// The 12-byte element column of an inventory row (machine order, as the
// library types write it); rows of an earlier level hold only 8 bytes.
struct LibVolElementData {
  uint16_t homeElement;
  uint16_t driveElement;
  int32_t inDrive;
  int16_t mediaKind;       // 101 not optical, 102 rewritable optical, 103 write-once optical
  uint16_t pad;
};
static_assert(sizeof(LibVolElementData) == 12);
constexpr int MEDIA_NOT_OPTICAL = 101;
constexpr int MEDIA_OPTICAL = 102;
constexpr int MEDIA_WORM = 103;
// The 36-byte use column.
struct LibVolUseData {
  int32_t useCounter;
  int32_t cleaningsLeft;
  unsigned char carried[28];
};
static_assert(sizeof(LibVolUseData) == 36);

// The configuration record of a library and its drive states.
ScsiLibConfig* Config(const MmsLibDesc* library);
// A zeroed configuration record with its mutex for the library: 0 or 131.
int CreateConfigRecord(MmsLibDesc* library);
// Frees the configuration record (its tables first) and every drive state.
void FreeConfigRecord(MmsLibDesc* library);
// The drive's state record, created when missing (null without memory).
ScsiDriveState* DriveState(MmsDriveDesc* drive);
void ClearDriveState(MmsDriveDesc* drive);

// Changer access.
int OpenAutoDevice(MmsAutoDesc* autochanger);
void CloseAutoDevice(MmsAutoDesc* autochanger);
int ExecuteAutoOp(MmsAutoDesc* autochanger, uint32_t request, void* record, int recordLength, int waitAllowed,
                  unsigned char* errorRecord, int* errorPresent);
void ShowDiagMessage(MmsAutoDesc* autochanger, uint32_t request, const unsigned char* errorRecord);
// The `count` drive records of the changer's wide inventory, read under the
// library's autochanger (library/scsi_drive.cpp): 0 with the autochanger
// held in *autochanger and the records in *records (the caller frees them,
// then releases it); otherwise the autochanger released and the failure,
// after the diagnostic message of the inventory request.
int ReadDriveRecords(MmsLibDesc* lib, int count, MmsAutoDesc** autochanger, unsigned char** records);
uint16_t GetChangerElement(const ScsiLibConfig* config);
const char* LibIoctlString(uint32_t request);
// The completion code of an error record (-1 without one).
int32_t ErrorCompletion(const unsigned char* errorRecord);

// Configuration.
int BuildConfig(MmsLibDesc* library);
void DestroyConfig(MmsLibDesc* library);

// Slot and port inventory.
int ValidateSlotInfo(MmsLibDesc* library, int force, int auditOption);
int RefreshSlotInfo(MmsLibDesc* library);
int AnySlotsUnknown(MmsLibDesc* library);
int AuditSlots(MmsLibDesc* library, int auditKind, int quiet);
int ValidateEEInfo(MmsLibDesc* library, int withBarcodes);
int RefreshEEInfo(MmsLibDesc* library);
int TestSlotFull(MmsLibDesc* library, uint16_t slot, int* full);
int CopyValidBarcode(const char* text, int length, int element, char* destination, size_t size);
// The useCode an element record gives (and whether it is accessible).
int UseCodeOf(const unsigned char* record, int* accessible);

// Drive helpers.
int OpenDriveWithWait(MmsDriveDesc* drive, int mode, pvrMountDesc* mountPoint);
void PreventReserveDrive(MmsDriveDesc* drive);
int RefreshDriveInfo(MmsLibDesc* library);
int TestDriveFull(MmsLibDesc* library, MmsDriveDesc* drive, int* empty);

// Slots.
int AllocateSlot(MmsLibDesc* library, int useCode, uint16_t* element);
void ReleaseSlot(MmsLibDesc* library, uint16_t element, int useCode);

// Volume use in the inventory.
int BeginVolumeUse(MmsLibDesc* library, const char* volume, int status, int lastUse, MmsDriveDesc* drive,
                   int count, uint16_t* home);
int EndVolumeUse(MmsLibDesc* library, const char* volume, int count);
int GetVolumeHomeSlot(MmsLibDesc* library, const char* volume, uint16_t* home, int* isCleaner);
int PrepareScratchVolume(const char* library, int devType, char* volume);
int PreparePrivateVolume(const char* library, const char* volume);

// Moves.
int MoveVolume(MmsLibDesc* library, uint16_t source, uint16_t destination, int invert, int* completion, int quiet,
               MmsDriveDesc* drive, pvrMountDesc* mountPoint);
int FlipVolume(MmsDriveDesc* drive, const char* volume, int side, pvrMountDesc* mountPoint);
void HandleMoveErrorWithDrive(const char* volume, const char* library, MmsDriveDesc* drive, uint16_t source,
                              uint16_t destination, int completion);
void HandleMoveError(const char* volume, uint16_t source, uint16_t destination);
int ExtendPort(MmsLibDesc* library, uint16_t port);
int RetractPort(MmsLibDesc* library, uint16_t port);
int LoadMagazine(MmsLibDesc* library);

// Activities.
// The library type's activity gate (mm_int.h).
const LibActivityGate& ActivityGate();
int BeginActivity(const char* library, int activity, ActivityWaiter** waiterSlot);
void EndActivity(const char* library, int activity);
int ActivityCanBegin(MmsLibDesc* library, int activity, int checkWaiters);
void RemoveFromWaitList(ScsiLibConfig* config, ActivityWaiter* waiter);
const char* ActivityName(int activity);
// Cancels an AUDIT that waits in the queue (its BeginActivity answers 196);
// the media-management mutex is held.
void CancelWaitingAudit(MmsLibDesc* library, ActivityWaiter* waiter);
static_assert(SCSI_ACTIVITIES == LIB_ACTIVITIES);
extern const int32_t (&ActivitiesCompatible)[SCSI_ACTIVITIES][SCSI_ACTIVITIES];

// Initialisation.
int InitThread(void* library);
int PerformInit(MmsLibDesc* library);
int NoReadDbInitLib(MmsLibDesc* library);
// Whether a library is used without the database (no-read-database mode).
int NoReadDb(const MmsLibDesc* library);
void SetNoReadDbForTest(int on);

// One inventory line of the device configuration file kept for a library
// used without the database.
struct DevconfigInvEntry {
  DevconfigInvEntry* next;
  char library[32];
  char volume[MMS_VOLNAME_SIZE];
  uint16_t home;
  int16_t mediaKind;       // 0 when the line did not give it
  int32_t libType;
};
// The kept inventory line of the volume in the library, or null (mutex held).
const DevconfigInvEntry* FindDevconfigInv(const char* library, const char* volume);
// Adds one kept line (tests and the device configuration reader): 0 or 131.
int AddDevconfigInv(const char* library, const char* volume, uint16_t home);
// Appends a filled entry (tracked memory, freed on failure): 0 or 132.
int AppendDevconfigInv(DevconfigInvEntry* entry);
void ClearDevconfigInv();

// Mounts.
int NoReadDbMount(MmsLibDesc* library, const char* volume, int side, int preference, int mode,
                  pvrMountDesc* mountPoint, MmsDriveDesc** driveOut);
int MountScratchVolume(MmsLibDesc* library, MmsDriveDesc* drive, int devType, int mode, char* volume, int lastUse,
                       int twoSided, int side, int flip, pvrMountDesc* mountPoint, int* mounted);
int MountPrivateVolume(MmsLibDesc* library, MmsDriveDesc* drive, int devType, int mode, const char* volume,
                       int lastUse, int relabel, int twoSided, int side, int flip, pvrMountDesc* mountPoint,
                       int* mounted);
int LabelRcOk(int readResult, int scratch, int overwriteAllowed);
int WriteVolumeLabel(MmsDriveDesc* drive, const char* newLabel, const char* labelFound, int side, int noLabelFound,
                     int scratch);
int GetLoadedBarcode(MmsLibDesc* library, MmsDriveDesc* drive, int* hasBarcode, char* barcode, size_t size);
int TestVolumeKnown(MmsLibDesc* library, MmsDriveDesc* drive, const char* name, const char* newLabel);

}  // namespace mm::scsi

namespace mm::scsi {

// The audit extension of an AUDIT LIBRARY (the request's `kept`): one entry
// per storage slot in slot-table order, shared by the audit's workers under
// `mutex`.
enum AuditState {
  AUDIT_TO_CHECK = 0,
  AUDIT_DONE = 1,
  AUDIT_MATCHED = 2,
  AUDIT_TAKEN = 3,
};
struct AuditEntry {
  int32_t state;           // AuditState
  int32_t useCode;
  uint16_t elem;
  char volume[MMS_VOLNAME_SIZE];
};
struct AuditExt {
  MutexHandle mutex;
  int32_t firstError;
  int32_t running;
  ConditionHandle condition;  // signalled when running falls to 0
  int32_t nextSlot;
  int32_t slotCount;
  AuditEntry* entries;
  // Workers out of entries to check while another worker still holds one
  // (it hands it back when its drive fails); woken by `settled` whenever a
  // held entry is settled.
  int32_t waiting;
  ConditionHandle settled;
};
inline AuditExt* AuditExtOf(MmsAuditReq* request) { return static_cast<AuditExt*>(request->kept); }
int CreateAuditExt(MmsAuditReq* request);
void DestroyAuditExt(MmsAuditReq* request);
int AuditWorkerThread(void* request);
// Copies a label read from a cartridge into `label` when it is a volume
// name: terminated within `rawSize`, shorter than `size` and the volume
// name limit, printable characters without blanks. False (and an empty
// `label`) otherwise.
bool BoundedLabel(const char* raw, size_t rawSize, char* label, size_t size);

// The check-in, label and check-out workers of the library type.
int AutoCheckinVolume(MmsCheckinReq* request);
int EECheckinVolume(MmsCheckinReq* request);
int ManualCheckinVolume(MmsCheckinReq* request);
int AutoLabelVolume(MmsLabelReq* request);
int EELabelVolume(MmsLabelReq* request);
int ManualLabelVolume(MmsLabelReq* request);
// Labelling one cartridge: the label read (diagnostics off) and, when
// allowed, the new label written on each side (`flip` set when the medium
// was turned over); 0 also when nothing was written (`written` 0).
int ReadWriteLabel(MmsDriveDesc* drive, MmsLabelReq* request, const char* newLabel, int* flip, int* written,
                   int* mediaKind);
// One cartridge of a bulk label in the drive, from the port of `portIndex`,
// and of a single label, from its port or `slot`.
int SingleEEVolumeLabel(MmsLabelReq* request, int portIndex, uint16_t slot, MmsDriveDesc* drive, int* written);
int SingleVolumeLabel(MmsLabelReq* request, int fromPort, int portIndex, uint16_t slot);

int VerifyLabelCheckoutVolume(MmsCheckoutReq* request);
int SkipLabelCheckoutVolume(MmsCheckoutReq* request, uint16_t home);

// What a check-in or label worker hands to CheckInVolume.
struct CheckInArgs {
  int32_t kind;            // 0 check-in, 3 label (the command named in message 8432)
  const char* volume;
  uint16_t homeElement;
  int16_t mediaKind;       // 101, 102 or 103
  const char* library;
  const char* owner;       // empty or null: none
  int32_t cleanings;
  int32_t status;          // 0 scratch, 1 private, 2 cleaner
  int32_t search;
  int32_t bulk;
  int32_t slotIndex;       // in slotInfo; with search and not bulk its useCode is set
  ScsiLibConfig* config;
};
// The volume's inventory row: 1 checked in, 0 not (8432 when it is there).
int CheckInVolume(CheckInArgs* args);

// An operator request of a check-in (kind 0, MmsCheckinReq) or label (kind
// 3, MmsLabelReq) worker.
struct UserActionArgs {
  void* request;
  int32_t kind;
  int32_t type;            // the type of OpReqStart
  uint16_t element;
  int32_t requestNumber;   // out
};
// Asks the operator and waits for the reply or the cancel: the start's code.
int RequestUserAction(UserActionArgs* args, int* cancelled);
// Extends the port, asks the operator, retracts the port; an operator's
// cancel sets the request's cancel flag. The first failure.
int StartEERequest(UserActionArgs* args);
// The medium kind of the cartridge in the drive: 0 or 175.
int ObtainMediaType(MmsDriveDesc* drive, int* mediaKind);
// Asks the operator for the label of the cartridge in `slot` (REPLY with a
// label; MMS_VOLNAME_SIZE bytes); a cancel sets the request's cancel flag.
int PromptForLabel(char* label, MmsLabelReq* request, uint16_t slot);
// The steps of a check-in: one port of the bulk check-in, and the last step
// of a check-in of one volume (from the port of `portIndex`, or the slot).
int VerifyLabelEECheckin(MmsCheckinReq* request, int portIndex, uint16_t slot, int* checkedIn, int* found,
                         int* labelError);
int SkipLabelCheckin(MmsCheckinReq* request, int fromPort, int portIndex, uint16_t slot);
int VerifyLabelCheckin(MmsCheckinReq* request, int fromPort, int portIndex, uint16_t slot, int requestNumber);

// Cleaning: the drive with the cleaner chosen by FindCleaningVolume (its
// name into `cleaner`, MMS_VOLNAME_SIZE bytes): 0 or 212; 0 or 3.
int DoDriveCleaning(MmsDriveDesc* drive, MmsCleanReq* request);
int FindCleaningVolume(const char* library, char* cleaner);

// The text of a fetched column ("" when it holds none).
std::string InvText(const ColumnVector& column);
// Calls `visit` with each row of the library from the open inventory
// table until it answers false: 0, or 132 after message 105.
int ForEachInvRow(TableHandle* table, const char* library, const std::function<bool(const ColumnVector* row)>& visit);

// Rewrites the row's element column in the open table: the home element
// `home`, out of any drive: 0, 140, 141 or 132 (messages 104 and 103).
int ReplaceInvElement(TableHandle* table, const char* library, const char* volume, uint16_t home);

// One more or one fewer volume mounted through the library type.
void CountMounted(MmsLibDesc* library, int delta);

}  // namespace mm::scsi

// The SETLIBDEVICE result record.
struct ScsiSetLibResult {
  int32_t empty;
  int32_t available;
  int32_t homeKnown;
  int32_t fourth;
};

// The SCSI library type's row of MmsLibCallVector and its entry points.
const MmsLibCallVector* MmsScsiLibRow();
int ScsiInitialize(MmsLibDesc* library);
int ScsiMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint);
int ScsiDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint);
int ScsiAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                   pvrMountDesc* mountPoint);
int ScsiDeleteVolume(const char* library, const char* volume);
int ScsiRejectVolume(const char* library, const char* volume);
int ScsiValidateLibAttribs(MmsLibAttribs* oldAttribs, MmsLibAttribs* newAttribs, void* result, int* offending);
int ScsiValidateDriveAttribs(MmsLibDesc* library, MmsDriveDesc* oldDrive, MmsDriveAttrs* newAttribs, void* result,
                             int* offending);
int ScsiBeginDefineLib(tmTxnDesc* transaction, MmsLibDesc* library);
void ScsiEndDefineLib(MmsLibDesc* library, int commit);
int ScsiBeginUpdateLib(tmTxnDesc* transaction, MmsLibUpdate* update);
int ScsiBeginDeleteLib(tmTxnDesc* transaction, MmsLibDesc* library);
void ScsiEndDeleteLib(MmsLibDesc* library, int commit);
int ScsiBeginDefineDrive(tmTxnDesc* transaction, MmsDriveDesc* drive);
void ScsiEndDefineDrive(MmsDriveDesc* drive, int commit);
int ScsiBeginUpdateDrive(tmTxnDesc* transaction, MmsDriveUpdate* update);
void ScsiEndUpdateDrive(MmsDriveUpdate* update, int commit);
void ScsiEndDeleteDrive(MmsDriveDesc* drive, int commit);
int ScsiCheckinVolume(MmsCheckinReq* request);
int ScsiCheckoutVolume(MmsCheckoutReq* request);
int ScsiLabelVolume(MmsLabelReq* request);
int ScsiAudit(MmsAuditReq* request);
int ScsiWriteLibInventory(int libType, const char* library, void* transaction, void* file, void* byteCount);
int ScsiReadLibInventory(const char* line, int libType);
// Called with the media-management mutex held; releases it while it works.
int ScsiSetLibDevice(MmsDriveDesc* drive, int32_t* result);
int ScsiWaitUntilReady(MmsDriveDesc* drive, pvrMountDesc* mountPoint);

// One volume of the optical-information repair.
struct ScsiOpticalFixEntry {
  char volume[MMS_VOLNAME_SIZE];
  int32_t found;
  uint16_t home;
  uint32_t format;
  int32_t changed;
};
void ScsiFixOpticalInfo(OutputStream* output, const char* deviceClass, ScsiOpticalFixEntry* list, int count);
