// pvr: the sequential device layer. Device classes, mount points, the
// device-type modules with their operation vectors, labels and block headers,
// and the threads that serve the drives. Each part of the layer keeps its
// declarations in a section of its own. Parts that few callers use have
// headers of their own: device/pvr_devconfig.h (the device configuration
// file), device/pvr_file.h (FILE volumes), device/pvr_stream.h (the dump and
// load file streams), device/ps_dev.h (the platform device seam); the volume
// operation vector and its agent threads are the layer's own (pvr_int.h).
#pragma once

// ===========================================================================
// Start-up of the device layer
// ===========================================================================

// Part 1 of the start-up: the device layer's global block (anchor slot 122)
// and the media-management globals (slot 121). `flag` is 1 at server start.
// 0, or non-zero on failure.
int pvrInitPart1(int flag);
// Part 2: libraries and drives (in the storage agent SHARED libraries built
// from the agent's paths), the operator-request agents, the library polling
// and idle-dismount threads. `withoutCatalogue` 1 (the storage agent and
// the stand-alone modes but UNLOADDB) reads no media-management table; 0
// loads the libraries and drives of this server's catalogue. 0, or non-zero
// on failure.
int pvrInitPart2(int withoutCatalogue);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the library and drive catalogue with their column counts, for
// the database's column registry: the number of tables (4), with the list in
// *list.
int pvrGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel/date.h"

struct tmTxnDesc;
struct AuditControl;  // contract/admstart.h

// The size of a resolved volume name, terminator included.
constexpr int PVR_FULL_NAME_SIZE = 4096 + 1;

// pvrInitPart1, then pvrInitPart2, for the stand-alone modes (`utility`
// is the without-catalogue flag of pvrInitPart2): 0, or non-zero.
int pvrInit(int utility);
// Creates the media-management tables: 0, or -1.
int pvrInstall(tmTxnDesc* transaction, PackedDate installDate);
// Resolves a volume name for device class `classId` (0: no class, as for
// database and log volumes) into `fullName` (PVR_FULL_NAME_SIZE bytes): for a
// FILE class or no class a full path. Non-zero when resolved; 0 when the name
// is not valid for the class (the name itself is then copied to `fullName`).
// Class 0: the name expanded by PvrExpandPath; no device class exists in this
// build, so any other class answers 0.
int pvrResolveVolName(int32_t classId, const char* volumeName, char* fullName);
// 1 when the path begins with "/".
int PvrIsAbsolutePath(const char* path);
// The absolute, normalised form of `path` (a relative path under the current
// directory; "." and ".." resolved; at most 32 components (more: 0) and
// 4096 characters): 1, or 0 when it cannot be formed or does not fit the buffer
// (nothing written then).
int PvrExpandPath(const char* path, char* buffer, size_t bufferLength);
// Non-zero when the device type of the class is NAS.
int pvrTestNasDevType(const char* deviceClass);
// At the end of a stand-alone mode: every device class's mount retention
// becomes 0; returns when no mount point is allocated any more.
void pvrStandaloneHalt();

// ===========================================================================
// Volume deletion (the backup-set generation deletes the volumes of a failed
// run; declared with the volume interface below)
// ===========================================================================

// ===========================================================================
// Device-class attribute lists (the storage services keep them in the
// catalogue and hand them to the device layer)
// ===========================================================================

#include "kernel/pk.h"
#include "contract/sm_outbound.h"

// One attribute of a class: its index (1 DEVTYPE .. 16 SHARED), its length
// and its value. The command layer and the storage services give each item a
// value place of PVR_ATTRIB_VALUE_SIZE bytes; numbers are 4-byte ints in the
// machine's order, capacities 8-byte HiLo64, texts without their terminator.
struct DevClassAttrib {
  int32_t index;
  int32_t length;
  unsigned char* value;
};
constexpr int PVR_ATTRIB_VALUE_SIZE = 4096;
constexpr int PVR_ATTRIB_ITEMS = 32;

// Attribute indexes; the attribute's bit in attrMask is 1 << index.
enum PvrAttribIndex {
  PVR_ATTR_NONE = 0,
  PVR_ATTR_DEVTYPE = 1,
  PVR_ATTR_FORMAT = 2,
  PVR_ATTR_MOUNTWAIT = 3,
  PVR_ATTR_MOUNTLIMIT = 4,
  PVR_ATTR_MOUNTRETENTION = 5,
  PVR_ATTR_ESTCAPACITY = 6,
  PVR_ATTR_MAXCAPACITY = 7,
  PVR_ATTR_PREFIX = 8,
  PVR_ATTR_DRIVELETTER = 9,
  PVR_ATTR_LIBRARY = 10,
  PVR_ATTR_DIRECTORY = 11,
  PVR_ATTR_TWOSIDED = 12,
  PVR_ATTR_SERVERNAME = 13,
  PVR_ATTR_RETRYPERIOD = 14,
  PVR_ATTR_RETRYINTERVAL = 15,
  PVR_ATTR_SHARED = 16,
};
constexpr uint32_t PvrAttrBit(int index) { return 1u << index; }
constexpr int32_t PVR_MOUNTLIMIT_DRIVES = 9999;

// Device-type codes (devType). 26 ends the Device Support Table; 100 is a
// retired code reported as 18.
enum PvrDevType {
  DEVTYPE_8MM = 0,
  DEVTYPE_FILE = 2,
  DEVTYPE_CARTRIDGE = 3,
  DEVTYPE_OPTICAL = 4,
  DEVTYPE_4MM = 6,
  DEVTYPE_QIC = 7,
  DEVTYPE_6720 = 8,
  DEVTYPE_DLT = 9,
  DEVTYPE_WORM = 10,
  DEVTYPE_WORM12 = 11,
  DEVTYPE_REMOVABLEFILE = 12,
  DEVTYPE_GENERICTAPE = 13,
  DEVTYPE_DTF = 14,
  DEVTYPE_WORM14 = 15,
  DEVTYPE_6730 = 16,
  DEVTYPE_SERVER = 17,
  DEVTYPE_RETIRED = 18,
  DEVTYPE_ECARTRIDGE = 19,
  DEVTYPE_LTO_NATIVE = 20,
  DEVTYPE_LTO = 21,
  DEVTYPE_LTO_OTHER = 22,
  DEVTYPE_NAS = 23,
  DEVTYPE_6742 = 25,
  DEVTYPE_END = 26,
  DEVTYPE_RETIRED_OLD = 100,
};
constexpr int PVR_DEVTYPE_ROWS = 26;

// The values of one class in fixed fields, filled from an attribute list by
// the device type's ExtractAttribs service.
struct DevClassAttrRecord {
  int32_t devType;
  int32_t mountLimit;
  int32_t mountWait;
  int32_t mountRetention;
  int32_t retryInterval;
  int32_t retryPeriod;
  uint32_t attrMask;
  int32_t format;
  HiLo64 maxCapacity;
  HiLo64 estCapacity;
  int32_t twoSided;
  char prefix[9];
  char library[31];
  char directory[4097];
  char serverName[65];
  char driveLetter[3];
  int32_t shared;
  char className[31];
};

// ===========================================================================
// The device layer's global block (anchor slot 122), start and halt
// ===========================================================================

struct pvrClassDesc;
struct PvrWriteErrEntry {
  PvrWriteErrEntry* prev;
  PvrWriteErrEntry* next;
  char volName[4100];
};
struct PVRV {
  MutexHandle mutex;           // outer lock of the layer; class latches are used under it
  int32_t anyIdleMps;          // a mount point became Idle since the idle thread looked
  ConditionHandle idleCond;    // wakes the idle-dismount thread
  pvrClassDesc* classList;     // newest class first
  int32_t halting;             // 1 once pvrHalt has run
  PvrWriteErrEntry* writeErrHead;
  PvrWriteErrEntry* writeErrTail;
};
// The block, or null before pvrInitPart1.
PVRV* pvrVars();

// Install step of the server role's database formatting: passes the
// arguments to the media-management install; -1 when that fails, else 0.
// (Declared above.)
// The install loop of the storage services asks for default classes: none
// is installed; `*out` 1 on the first call; always 11.
int pvrInstallDevClass(int first, int32_t* out, char* name, DevClassAttrib* items, int* count);
// Sets halting under the PVRV mutex.
void pvrHalt();
// 1 once pvrHalt ran (read without the mutex).
int PvrHalting();
// Returns at once unless the layer is halting; then the calling thread waits
// for the rest of the process's life and never returns.
void TestServerHalting();
// The write-error volume list (under the PVRV mutex).
int PvrCheckWriteErrVol(const char* volumeName);
void PvrAddWriteErrVol(const char* volumeName);
void PvrDelWriteErrVol(const char* volumeName);

// ===========================================================================
// Device classes
// ===========================================================================

struct pvrMountDesc;
struct pvrClassDesc {
  pvrClassDesc* prev;
  pvrClassDesc* next;
  pvrClassDesc* compatNext;  // ring of compatible classes; alone: itself
  int32_t classId;
  char* name;                // stored right after the record
  uint32_t attrMask;
  int32_t devType;
  int32_t mountLimit;
  int32_t mountWait;
  int32_t mountRetention;    // minutes
  int32_t retryInterval;
  int32_t retryPeriod;
  int32_t format;
  HiLo64 maxCapacity;
  HiLo64 estCapacity;
  int32_t twoSided;
  int32_t shared;
  char prefix[9];
  char library[31];
  char driveLetter[3];
  char directory[4097];
  char serverName[65];
  int32_t mpCount;
  int32_t syncDismounts;
  int32_t statusCount[6];
  int32_t dismountingCount;
  int32_t dismountedCount;
  int32_t recoveryCount;
  Latch latch;
  int32_t mpFreeWait;
  ConditionHandle mpFreed;
  int32_t mpTableSize;
  pvrMountDesc** mpTable;
};

struct admCmdDesc;

// Parses the keyword parameters of DEFINE DEVCLASS (UPDATE DEVCLASS of class
// `classId`) into `items` (`capacity` items with value places), `*count`
// items; `*out` 2 when a DEVTYPE was given. 0; 12 after a message to the
// command's output; 21 an internal error.
int pvrParseDefineDevClass(admCmdDesc* cmd, int32_t classId, DevClassAttrib* items, int capacity, int* count,
                           int* out);
int pvrParseUpdateDevClass(admCmdDesc* cmd, int32_t classId, DevClassAttrib* items, int capacity, int* count,
                           int* out);
// Two-phase changes: the first phase builds, the second (at the end of the
// transaction) links in or drops.
int pvrDefineDevClass(int32_t classId, const char* name, DevClassAttrib* items, int count, void** desc);
void pvrEndDefineDevClass(int32_t classId, void* desc, int committed);
int pvrUpdateDevClass(int32_t classId, DevClassAttrib* items, int count, void** attrRecord);
void pvrEndUpdateDevClass(int32_t classId, void* attrRecord, int committed);
void pvrCommitDeleteDevClass(int32_t classId);
void pvrWaitForDevClassMps(int32_t classId);
void PvrDestroyDevClasses();
// Look-ups; FindDevClass and PvrFindActiveDevClass need the PVRV mutex.
pvrClassDesc* FindDevClass(int32_t classId);
pvrClassDesc* PvrFindActiveDevClass(int32_t classId);
int32_t pvrTestActiveDevClass(const char* name);
int pvrGetDevClassAttribs(const char* name, int32_t* classId, int32_t* devType, char* libraryOut, char* prefixOut,
                          char* serverNameOut, int32_t* twoSided);
// The capacity of one volume of the class: its estimated capacity, or its
// maximum capacity where none is estimated (FILE). 0, or 21 for no class.
int pvrGetDevClassVolCapacity(const char* name, HiLo64* capacity);
// The path source of a caller whose data move through a data mover or
// another storage agent.
struct PvrRemoteSource {
  void* sessionHandle;
  char sourceName[65];
  int32_t kind;  // 1 NAS data mover, 3 another data mover, else a storage agent
};
int pvrGetMountLimit(int32_t classId, int32_t* limit, const PvrRemoteSource* remoteSource);
int pvrGetServerName(const char* name, int32_t classId, int* isServer, char* serverNameOut);
int pvrClassSupportsInputScratch(int32_t classId, int* yes);
int pvrTestServerDevType(const char* name);
int pvrSERVERClassDefined(void* unused, int* yes);
int pvrIsServerInUse(void* ctx, int* yes, const char* serverName);
int pvrTestDevClassReclaim(const char* name);
int pvrIs6720DevClass(const char* name);
int pvrIsOpticalWormDevClass(const char* name);
int PvrCompatibleDevclass(const pvrClassDesc* a, const pvrClassDesc* b);
// The library manager's own class for a library client's mount request: 0
// with the class, 21, or 46 when no class of the library fits.
int PvrShareFindDevClass(pvrClassDesc** out, const char* className, const char* library, int devType, int format);
// Device-type names and codes.
const char* PvrDevTypeString(int devType);
int PvrDevTypeCode(const char* text, int32_t* devType);
int PvrDevTypeSupported(int devType);
int32_t PvrFindDevTypeAttrib(const DevClassAttrib* items, int count);
const char* AttribString(int index);
int pvrConvDevClassAttribs(DevClassAttrib* items, int count);
// The latches of a class (thisClassOnly) or of its whole ring, in ascending
// class-id order; the caller holds the PVRV mutex.
void PvrGetDevClassLatches(pvrClassDesc* cls, int thisClassOnly, int exclusive, const char* file, int line);
void PvrReleaseDevClassLatches(pvrClassDesc* cls, int thisClassOnly, const char* file, int line);

// ===========================================================================
// Recording formats and device-type support
// ===========================================================================

struct MmsDriveDesc;
int PvrConvertIfOpenFormat(int devType);
int PvrHighestDensityFormat(const MmsDriveDesc* drive, int mode, int devType, uint32_t* format);
int PvrLowestDensityFormat(const MmsDriveDesc* drive, int mode, int devType, uint32_t* format);
int PvrDensityFormatMatch(int devType, uint32_t formatCode);
int PvrConvertFormat(int devType, uint32_t value, uint32_t* newFormat);
int PvrIsTwoSidedOptical(const MmsDriveDesc* drive);
int PvrLibrarySupportsDevType(int devType, uint32_t libraryTypeBit);
int PvrSupportsIdleMPs(int devType);
// 1 when the Device Support Table entry of the device type is enabled on
// this platform; new devices are enabled.
int PvrPlatformSupportsDevClass(int devType);
int pvrNewDevicesEnabled();

// ===========================================================================
// Mount points
// ===========================================================================

enum MpStatus {
  MP_RESERVED = 0,
  MP_WAITING_FOR_DISMOUNT = 1,
  MP_OPEN = 2,
  MP_OPENING = 3,
  MP_IDLE = 4,
  MP_IDLE_DISMOUNT_FAILED = 5,
  MP_DISMOUNTED = 6,
  MP_DISMOUNTING = 7,
};
enum MpUse {
  MPUSE_BITFILE = 1,
  MPUSE_DBBACKUP = 2,
  MPUSE_LOGARCHIVE = 3,
  MPUSE_IMPORTEXPORT = 4,
  MPUSE_DUMPLOADDB = 5,
  MPUSE_RPF = 7,
  MPUSE_DBSNAPSHOT = 8,
  MPUSE_RPFS = 9,
  MPUSE_OBJECTSET = 10,
  MPUSE_BITFILE_NBH = 11,
};
// Results of the grants.
enum PvrMpResult {
  PVR_MP_LIMIT_NOW = 14,
  PVR_MP_NEVER = 15,
  PVR_MP_NO_MEMORY = 20,
  PVR_MP_INTERNAL = 21,
  PVR_MP_NO_DRIVE_FREED = 50,
};

struct PvrAgent;
struct pvrMountDesc {
  int32_t mpId;
  PkTime lastUsed;
  pvrClassDesc* devClass;
  void* volume;          // the device type's open-volume record
  MmsDriveDesc* drive;
  PvrAgent* agent;
  int32_t useFlag;
  int32_t status;
  int32_t mountMode;
  int32_t mpUse;
  int32_t reuse;
  int32_t side;
  int32_t requested;
  int32_t clientRetention;
  int32_t forceDismount;
  int32_t dismount;
  int32_t waiters;
  int32_t dismountPending;
  ConditionHandle dismountDone;
  int32_t dismountRetries;
  int32_t dismountRc;
  int32_t syncDismount;
  int32_t volNameLen;
  int32_t retry;
  char volName[4097];
  char ownerText[259];
  void* clientRequest;
  int32_t forClient;
  char srcName[65];
  int32_t srcType;
  int32_t remoteType;
  void* remoteDesc;
  int32_t remoteAccess;
  int32_t sharedLibDrive;
  int32_t libType;       // type of the library the volume is mounted from; -1 none
  // The session that read the volume and closed it to be kept mounted for
  // its next objects (pvrCloseInput), on the idle mount point that keeps it
  // on a device type that otherwise keeps no idle volumes; null otherwise.
  void* inputKeeper;
};

int pvrAcquireMountPoint(int32_t classId, int count, int mpUse, pvrMountDesc** handles,
                         const PvrRemoteSource* remoteSource);
void pvrReleaseMountPoint(int32_t classId, pvrMountDesc* mp);
// Caller holds the PVRV mutex and the class latch.
void PvrChangeMpStatus(pvrMountDesc* mp, int status);
void PvrChangeMpRetry(pvrMountDesc* mp, int value);
int pvrGetPriority(const pvrMountDesc* mp, int* priority);
int pvrGetLowestPriorityMp(int32_t classId, int* priority, pvrMountDesc** mp);
int pvrGetIdle(int32_t classId, int* cursor, int restart, int ignored, char* nameOut, int* nameLen, int* side);
int PvrQueryMp(OutputStream* stream, const char* pattern, int* count);
const char* PvrMpModeString(int mode);
void AcquireCompatibleDCs(pvrClassDesc* cls, const char* file, int line);
void ReleaseCompatibleDCs(pvrClassDesc* cls, const char* file, int line);

// ===========================================================================
// Volume positions and attributes (the volume operations and their agent
// threads are in device/pvr_int.h)
// ===========================================================================

constexpr int PVR_POSITION_SIZE = 48;
constexpr int PVR_VOLATTR_SIZE = 56;
// ===========================================================================
// Device-type services
// ===========================================================================

// One device type's services run on the caller's thread (rows by device
// type, LTO codes each with their own row). Empty slots are answered by the
// wrappers below.
struct PvrCallVectorGen {
  int (*ResolveVolName)(pvrClassDesc* cls, const char* volName, char* out, int outSize);
  int (*MatchVolName)(pvrClassDesc* cls, const char* volName, const char* pattern);
  int (*ValidateAttribs)(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex);
  int (*ExtractAttribs)(const DevClassAttrib* items, int count, DevClassAttrRecord* record, int defaults);
  int (*DeleteVolume)(pvrClassDesc* cls, const char* volName);
  int (*RejectVolume)(pvrClassDesc* cls, const char* volName);
  int (*GetDriveName)(pvrClassDesc* cls, char* out);
  int (*GetModel)(void* probe);
  int (*TestReady)(MmsDriveDesc* drive, pvrMountDesc* mp);
  int (*EjectVolume)(MmsDriveDesc* drive, pvrMountDesc* mp);
  int (*ReadLabel)(MmsDriveDesc* drive, pvrMountDesc* mp, char* volNameOut, void* second);
  int (*WriteLabel)(MmsDriveDesc* drive, const void* label, int flag);
  int (*AutoLoadScratch)(MmsDriveDesc* drive);
  int (*DisplayMessage)(MmsDriveDesc* drive, const char* text, int flag);
  int (*GetVolInfo)(int field, void* first, void* second);
  int (*ConvVolAttr)(int devType, unsigned char* volAttr, int* volAttrLen);
  int (*DecodeSense)(MmsDriveDesc* drive, void* first, void* second);
  int (*ErrorHandler)(pvrMountDesc* mp, void* a, void* b, void* c, void* d);
};

// The rows of both tables; a row is null while its device type is not in
// this build. Only the device layer's own functions index them. The test
// hooks put a row in (null takes it out) and return the one before.
struct PvrCallVectorIO;  // device/pvr_int.h
const PvrCallVectorIO* PvrIORow(int row);
const PvrCallVectorGen* PvrGenRow(int row);
const PvrCallVectorIO* PvrSetIORowForTest(int row, const PvrCallVectorIO* vector);
const PvrCallVectorGen* PvrSetGenRowForTest(int row, const PvrCallVectorGen* vector);

int pvrMatchVolName(int32_t classId, const char* volName, const char* pattern);
int PvrMatchRelativePattern(const char* name, const char* pattern);
int PvrValidateAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex);
void PvrExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* record, int defaults);
int PvrGetDriveName(pvrClassDesc* cls, char* out);
int PvrTestReady(MmsDriveDesc* drive, pvrMountDesc* mp);
int PvrEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp);
int PvrReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* volNameOut, void* second);
int PvrWriteLabel(MmsDriveDesc* drive, const void* label, int flag);
int PvrAutoLoadScratch(MmsDriveDesc* drive);
int PvrDisplayMessage(MmsDriveDesc* drive, const char* text, int flag);
int PvrGetVolInfo(MmsDriveDesc* drive, int field, void* first, void* second);
int PvrDecodeSense(MmsDriveDesc* drive, void* first, void* second);
int PvrErrorRecovery(pvrMountDesc* mp, void* a, void* b, void* c, void* d);
int pvrConvVolAttr(const char* className, unsigned char* volAttr, int* volAttrLen, int* converted);
void PvrFlipVolAttr(unsigned char* volAttr);
int pvrGetMountedDrive(const pvrMountDesc* mp, char* libraryOut, char* driveOut);
int PvrOpenTapeDrive(MmsDriveDesc* drive, int accessMode, int flag, int* descriptor);
int PvrOpenDrive(MmsDriveDesc* drive, int accessMode, int flag);
int PvrCloseDrive(MmsDriveDesc* drive);
int PvrCancelRetry(pvrMountDesc* mp);
int pvrErrorHandler(const MmsDriveDesc* record);
int pvrGetVolCapacity(const pvrMountDesc* mp, HiLo64* capacity, int* openEnded);
int pvrCheckAttribs(pvrMountDesc* mp, int* fullAtClose, int* serverA, int* serverB, int* serverC,
                    unsigned char* volAttr, int* volAttrLen);
int pvrGetVolAttribs(int32_t classId, const unsigned char* volAttr, int volAttrLen, HiLo64* value);
int pvrGetMountMechanism(void* unusedA, void* unusedB, int32_t classId);
int pvrTestVolumeMounted(const char* volName, void* unused, int32_t classId);
int pvrCheckVolMediaType(pvrMountDesc* mp);
int pvrGetLibraryDevClasses(const char* library, int* count, int32_t** ids);
int pvrWriteLibs(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int pvrWriteDrives(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int pvrWriteLibInventory(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
// The mount point holding the volume in class `cls`, or null; the caller
// holds the PVRV mutex and the class latch.
// Statuses Open, Opening, Idle, IdleDismountFailed and Dismounting count;
// the first in table order whose name has these bytes.
pvrMountDesc* PvrFindVolumeMp(pvrClassDesc* cls, const char* volName);
pvrMountDesc* PvrFindVolumeMp(pvrClassDesc* cls, const char* volName, int nameLen);

// Platform services of the device layer that this part calls.
int PvrOpenDevice(const char* deviceName, int readWrite, int nonBlocking, int* descriptorOrError);
int PvrCloseDevice(int descriptor);
int PvrRemoteOpenDrive(MmsDriveDesc* drive, int accessMode, int* result);
int PvrRemoteCloseDrive(MmsDriveDesc* drive);
// A session descriptor to a data mover (kind 1 NAS), or null; the free
// accepts null and returns null.
void* pvrRemoteInitDesc(void* moverHandle, const char* moverName, int kind);
void* pvrRemoteFreeDesc(void* descriptor);
int PvrIgnoreFileCase();
int PvrIsValidDirName(const char* path);
int ValidServerName(const char* name);
int ServCancelRetry(pvrMountDesc* mp);
int ServCheckAttribs(pvrMountDesc* mp, unsigned char* volAttr, int* volAttrLen);
int ServGetVolAttribs(const unsigned char* volAttr, int volAttrLen, HiLo64* value);

// ===========================================================================
// Mount points of shared libraries (library manager side)
// ===========================================================================

// 1 when an Idle mount point of the class holds the volume, else 0 (also
// for a class that does not exist, after a diagnostic).
int pvrIsSharedVolInUse(int32_t classId, const char* volName);


// The record of a device-model query as the FILE and REMOVABLEFILE GetModel
// services read and fill it (the slot's argument).
struct PvrModelRecord {
  char deviceName[PVR_FULL_NAME_SIZE];  // the device special file, or "FILE"
  int32_t handle;                       // -1 when not open
  int32_t model;                        // 0, 26 removable file, 27 generic tape, 999 FILE
  int32_t modelA;
  int32_t modelB;
  // What the identification of a drive adds for the other device types'
  // GetModel services: the recording formats the drive reads and writes
  // (both non-zero for a recognised drive) and the identity data of the
  // device driver's IOCINFO, GET_DEVICE_INFO and INQUIRY requests.
  uint32_t readFormats;
  uint32_t writeFormats;
  unsigned char iocInfo[28];
  unsigned char deviceInfo[92];
  unsigned char inquiry[92];
};
// PvrDismountVolume is declared with the idle mount points below.


// ===========================================================================
// Drive identification
// ===========================================================================

// What a drive's device answers when it is identified. `devType` is the
// type to start from (0xFFFF: find out) and the type found.
struct PvrModelQuery {
  const char* device;       // device special file name
  int32_t fd;               // -1 when not open
  int32_t devType;
  int32_t model;            // 0, 26 removable file, 27 generic tape, 999 FILE
  uint32_t readFormats;
  uint32_t writeFormats;
  char inquiry[4097];
  uint8_t inquiryDevType;   // 127 unknown
};
// 0 with the device identified; 30 when it cannot be identified.
int PvrGetModel(PvrModelQuery* query);

// ===========================================================================
// The volume interface (device/pvr_volio.cpp): every read and write of a
// sequential volume goes through it, on the mount point's I/O agent
// ===========================================================================

// Return codes of the volume interface.
enum PvrVolResult {
  PVR_VOL_OPEN_FAILED = 4,
  PVR_VOL_NO_MEMORY = 20,
  PVR_VOL_INTERNAL = 21,
  PVR_VOL_INVALID = 30,
  PVR_VOL_NO_DRIVE_FREED = 50,
  PVR_VOL_UNSUPPORTED = 52,
  PVR_VOL_RESERVED = 53,
};
constexpr int PVR_MAX_VOLNAME = 4096;

int pvrOpen(int32_t classId, pvrMountDesc* mp, char* volName, int* volNameLen, int whichSide, int mountMode,
            int usageFlag, int emptyFlag, int firstUse, int* twoSided, HiLo64* estCapacity, char* volAttr,
            int* volAttrLen, const char* poolName, int poolId, int volId, int serverId, const char* location);
void pvrClose(int32_t classId, pvrMountDesc* mp, int reuse);
// Closes a volume read for bitfiles by the session `keeper`: the volume
// stays mounted idle for the session's next objects, also on a device type
// that keeps no idle volumes otherwise (FILE); there it stays until
// pvrDismountKeptInput(keeper), unless the idle rules take it first.
void pvrCloseInput(int32_t classId, pvrMountDesc* mp, int reuse, void* keeper);
// Dismounts, in this thread, the volumes still kept idle for `keeper` on
// device types that keep no idle volumes otherwise; the name of each is
// given to `dismounted` after its dismount.
void pvrDismountKeptInput(void* keeper, void (*dismounted)(const char* volName));
int pvrGetHomePos(int32_t classId, pvrMountDesc* mp, char* position, int* positionLen);
int pvrGetPos(int32_t classId, pvrMountDesc* mp, char* position, int* positionLen);
int pvrPos(int32_t classId, pvrMountDesc* mp, const char* position, int positionLen, HiLo64* bytesToSkip);
int pvrRemotePos(int32_t classId, pvrMountDesc* mp, const char* position, int positionLen, uint32_t* byteOffset);
int pvrRead(int32_t classId, pvrMountDesc* mp, void* buffer, int numBytes, int* bytesRead);
int pvrWrite(int32_t classId, pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten);
int pvrFlush(int32_t classId, pvrMountDesc* mp);
int pvrDismount(int32_t classId, pvrMountDesc* mp);
int pvrSeekAppendPos(int32_t classId, pvrMountDesc* mp, char* position, int* positionLen, HiLo64* amtWasted);
int pvrQueryWaste(int32_t classId, pvrMountDesc* mp, const char* position, int positionLen, HiLo64* amtWasted);
int pvrAccessSide(int32_t classId, pvrMountDesc* mp, int whichSide);
int pvrSkipForward(int32_t classId, pvrMountDesc* mp, void* buffer, int bufferSize, HiLo64 bytesToSkip);
int PvrPrepareClose(int32_t classId, pvrMountDesc* mp);
int PvrForceEOD(int32_t classId, pvrMountDesc* mp);
int pvrSetPos(int32_t classId, pvrMountDesc* mp, unsigned action, HiLo64 blocksWritten);
int pvrIntention(int32_t classId, pvrMountDesc* mp);
// Removes a volume from the device type's keeping (returned to scratch or
// deleted); the seven middle arguments are not read. `doIt` 0 answers 0.
// 0, 21, 52, 53 (reserved by another activity) or 20.
int pvrDelete(int32_t classId, const char* volName, int nameLen, void* a1, void* a2, void* a3, void* a4, void* a5,
              void* a6, void* a7, int doIt);
// The short form the backup-set generation uses.
inline int pvrDelete(int32_t classId, const char* volName, int32_t nameLen, int doIt) {
  return pvrDelete(classId, volName, nameLen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, doIt);
}
int pvrReject(int32_t classId, pvrMountDesc* mp);
int pvrCancelMountWait(void* waiter, const char* text);
void pvrExpectedUse(int32_t classId, int mountMode, int count, const char* const* volNames);

// ===========================================================================
// Idle mount points and dismounts (device/pvr_idle.cpp)
// ===========================================================================

// The close path and the take-over of idle volumes; the first two take the
// PVRV mutex and the latches themselves, the others are called with the
// PVRV mutex and the class latch held exclusively.
int PvrFindIdleMp(pvrClassDesc* cls, const char* volName, int nameLen, int mountMode, pvrMountDesc* mp);
int PvrStealIdleMp(pvrMountDesc* mp);
void PvrRecycleMp(pvrMountDesc* mp, int reuse);
void PvrCloseMp(pvrMountDesc* mp);
int PerformDismount(pvrMountDesc* mp);
int PerformDismountNow(pvrMountDesc* mp);
int PerformAsyncDismount(pvrMountDesc* mp);
// Dismount requests: 0 (a background dismount started), 13 (mounted, not
// idle), 10 (not mounted), or a retry cancel's code.
int PvrDismountVolume(const char* volName, char* resolvedOut);
int pvrForceDismount(const char* volName);
void PvrSetDismountMp(const char* library, const char* drive);
int PvrSyncDismountVolume(const char* volName);
int DismountThread(void* mp);


// ==== shared libraries
// The library manager's side of shared libraries (device/pvr_sharedlib.cpp,
// device/pvr_sharedmp.cpp), the FILE libraries of shared FILE classes
// (device/pvr_filelib.cpp) and the identification of a drive's device type
// (device/pvr_devtype_detect.cpp). The owner and client names these calls
// take are those the library-sharing session has from the client's
// authenticated sign-on.

// Library-layer answers turned into the device layer's codes.
int TranslateMmsRc(int rc);
int pvrQuerySharedLibrary(const char* library, void** description);
int pvrQuerySharedLibVols(const char* library, const char* owner, void** list);
int pvrAcquireSharedLibVol(const char* library, const char* volName, const char* owner);
int pvrCheckSharedLibVolOwner(const char* library, const char* volName, const char* owner);
// Mounts a volume (an empty `volName`: a scratch volume, whose name is
// written back; the buffer holds PVR_FULL_NAME_SIZE bytes) for library
// client `clientName` on one of the library's drives. 0 with `driveOut`
// (31 bytes) and `deviceOut` (PVR_FULL_NAME_SIZE bytes) filled; 4 when no
// class, mount point or mount could be had (after a message); 21; or the
// code of the ownership steps.
int pvrMountSharedLibVol(const char* library, char* volName, const char* clientName, int unusedFlag, int whichSide,
                         int mountMode, int unusedValue, int mpUse, const void* driveList, char* driveOut,
                         const char* owner, int format, int unusedValue2, int blockSize, int priority,
                         int devType, void* clientSession, char* deviceOut, const char* clientClassName);
int pvrDismountSharedLibVol(const char* library, const char* volName, const char* drive, const char* owner);
int pvrFreeSharedLibDrives(const char* library, const char* owner);
int pvrConfirmSharedDriveOwner(const char* library, const char* drive, const char* owner);
int pvrCheckoutSharedLibVol(const char* library, const char* volName, int option1, int option2, int option3,
                            int option4);

// A library client's report that its mount of `volName` in `drive` became
// idle (statusCode 0) or is being dismounted (1).
int pvrChangeSharedMpStatus(const char* library, const char* drive, const char* volName, int retention, int reuse,
                            int statusCode, const char* client);
// Placeholder mount points for the volumes that the drives of shared
// libraries still hold at start-up: 0.
int pvrInitSharedLibMP();
int PvrCreateSharedMp(const char* library, const char* volName, const char* drive);
// The mount point holding the volume in a class of the library, or null.
pvrMountDesc* PvrFindLibVolMP(const char* library, const char* volName);

// The name of FILE drive `number` of `library` into `out` (31 bytes): the
// library name cut so that the whole name has 29 characters when the two
// together are longer than 30.
void PvrFileDriveName(const char* library, int number, char* out);

// ==== paths
// Drive and path services: LAN-free and server-free path tests, the device
// steps of a path definition, drive handles, reserve and release, the
// autochanger device and dynamic drive recovery (device/pvr_drivepath.cpp).
struct MmsAutoDesc;
struct SmServSess;
// The data-mover sessions of the remote drives: start and end a session
// of a descriptor from pvrRemoteInitDesc; ask the mover to validate a
// device name (75: it knows it as `newName`, 65 bytes); the 661X device
// number of a drive; the autochanger of a library reached through a mover.
int PvrRemoteStartSession(void* descriptor);
void PvrRemoteEndSession(void* descriptor);
int PvrRemoteValidateDevice(void* descriptor, const char* device, char* newName);
// Data-mover sessions (device/pvr_datamover.cpp). The start in a caller's
// transaction (or one of its own): 0; 21; 45 lock; 70 no such data mover;
// 74 refused by the data mover (messages 4728, 4729); 21 with message 8845
// when the storage plug-in is not loaded (always so in the storage agent).
int PvrRemoteStartSession(tmTxnDesc* transaction, void* descriptor);
int PvrRemoteTermSession(void* descriptor);
// The tape operations of a drive reached through its data mover: 0 or the
// device-layer code of the plug-in's code (1 and 9 give 4, 8 gives 2, 12
// gives 76, 16 gives 7, 17 gives 8, others 1); 21 without a session.
int PvrRemoteTapeREW(MmsDriveDesc* drive);
int PvrRemoteTapeFSF(MmsDriveDesc* drive, int count);
int PvrRemoteTapeBSF(MmsDriveDesc* drive, int count);
int PvrRemoteTapeWEOF(MmsDriveDesc* drive);
int PvrRemoteTapeOFF(MmsDriveDesc* drive);
int PvrRemoteTapeWriteLabel(MmsDriveDesc* drive, const char* buffer, int length, int* written);
int PvrRemoteTapeReadLabel(MmsDriveDesc* drive, char* buffer, int length, int* got);
// 1 when the drive rewinds.
int PvrRemoteTapeTestReady(MmsDriveDesc* drive);
// `kind` NA_DEST_LIBRARY or a drive; a drive's corrected name (65 bytes)
// into `information`: 0, 21, 75 renamed, 76 unknown.
int PvrRemoteValidateDevice(void* descriptor, const char* device, int kind, char* information);
// The drive's device number on the data mover: 0 with *found 1, 21, 30.
int PvrRemoteGetDevNo(MmsDriveDesc* drive, int* number, int* found);
// Without work on this platform: zeroes 108 bytes and gives 0; 33; nothing.
int psInitSrvFree(void* record);
int psFindDatamoverAddr(const char* moverName, char* address);
void psGetDeviceName(const char* device, char* name);
namespace pvr {
// Tests: `observer` sees the data mover's attribute record as a session
// start leaves it (null: none).
void SetSessionRecordObserverForTest(void (*observer)(const void* record, size_t size));
}  // namespace pvr
int FlagGetRemoteDevNo(void* descriptor, MmsDriveDesc* drive, const char* device);
int PvrRemoteOpenAuto(MmsAutoDesc* autochanger, int accessMode, int flag, int* descriptor);
void PvrRemoteCloseAuto(MmsAutoDesc* autochanger);
int PvrRemoteAutoIoctl(MmsAutoDesc* autochanger, unsigned long request, void* record, int recordSize);
// 0 with *exists 0 or 1; 21.
int pvrTestLanFreePath(const char* agentName, const char* className, int* exists);
int pvrTestSrvFreePath(const char* className, int* result);
int pvrGetDriveHandle(pvrMountDesc* mp, uint32_t moverHandle);
int pvrGetBlockSize(const unsigned char* volAttr);
int pvrReleaseDrive(pvrMountDesc* mp);
int pvrReserveDrive(pvrMountDesc* mp);
int PvrOpenAutoDevice(MmsAutoDesc* autochanger, int accessMode, int flag, int* descriptor);
void PvrCloseAutoDevice(MmsAutoDesc* autochanger);
int PvrLibAutoIoctl(MmsAutoDesc* autochanger, unsigned long request, void* record, int recordSize);
// 0 with the volume mounted in another drive (*drive), 15, or the failure.
int PvrDynamicDriveRecovery(const char* volumeName, int side, int mode, pvrMountDesc* mp, int twoSided,
                            int format, int countThisDrive, MmsDriveDesc** drive);
// ==== end of paths

// The storage-pool and volume-history volumes of the library's device
// classes (a string list, null when none): 0 or a code.
int pvrGetLibraryVolumeList(const char* library, char*** list);

// The calls of the device layer up the floors: device/pvr_calls.h.
