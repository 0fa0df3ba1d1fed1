// Declarations shared by the files of the device layer (device/README.md).
#pragma once

#include <cstddef>
#include <string>

#include "device/pvr.h"
#include "device/pvr_calls.h"
#include "device/pvr_drivepath.h"
#include "device/pvr_locks.h"
#include "device/pvr_sharedlib.h"
#include "kernel/sqltab.h"
#include "contract/sm_outbound.h"

struct SqlDatabase;

namespace pvr {

// The library layer's answers that the mount-point grants and the mount
// limit use. The defaults call media management; unit tests install doubles
// of the drive check. The setter copies the vector (null: the defaults) and
// returns the one in force before.
struct LibraryVector {
  // 0 with the library's type; non-zero when no such library is loaded.
  int (*libraryType)(const char* library, int* libType);
  // Keeps the library's drive list for this thread; usable and polled
  // drives of the device type for the path source. 0 or the library code.
  int (*checkDrives)(const char* library, int devType, int* usable, int* polled,
                     const PvrRemoteSource* remoteSource);
  void (*releaseDriveList)(const char* library);
  // 1 when mount point `mp` counts for a requester of this path source
  // while the library's drive list is held.
  int (*mountPointCounts)(const pvrMountDesc* mp, const char* sourceName, int sourceType);
  // The drive of idle mount point `idle` taken over for the source of `mp`
  // (another source than the idle one's): 1 when the new source's path is
  // marked in use and the drive records it, 0 when it cannot reach the drive.
  int (*takeOverDrive)(const pvrMountDesc* mp, const pvrMountDesc* idle);
  // Usable drives of the device type for the mount limit: 0 or the code.
  int (*availableDrives)(const char* library, int devType, int* count, const PvrRemoteSource* remoteSource);
  // After a dismount that failed for good: whether the volume is a volume
  // of a storage pool, and whether the volume history records it (0 or an
  // error, each in a transaction of its own), and the storage services'
  // volume id of a storage-pool volume (0 or an error).
  int (*stgVolumeExists)(const char* volName, int* yes);
  int (*volumeHistoryExists)(const char* volName, int* yes);
  int (*volumeId)(const char* volName, int32_t* volId);
  // Tells the library manager of a SHARED library that the volume of the
  // mount point became idle (4) or is being dismounted (7).
  int (*changeMpStatus)(int status, pvrMountDesc* mp);
};
const LibraryVector& Library();
LibraryVector SetLibraryVectorForTest(const LibraryVector* vector);

// The PVRV mutex for a scope and the latches of a class: device/pvr_locks.h.

// Waits until the class has no mount point (latch held exclusively; the
// wait releases it and takes it again).
void DrainClass(pvrClassDesc* cls);

// Destroys a mount point (class latch and PVRV mutex held).
void DestroyMp(pvrMountDesc* mp);

// The end of an open volume on a mount point that is being released: the
// close path (PvrRecycleMp) with the locks the caller holds.
void RecycleVolume(pvrMountDesc* mp, int reuse);

// A new mount point of the class (PVRV mutex and class latch held): 0, 20
// or 21.
int CreateMp(pvrClassDesc* cls, pvrMountDesc** out, int status, int mpUse, int requested);

// The busy mount points (waiting for dismount, open, opening, idle, idle
// dismount failed, dismounting) of the class alone or of its whole ring,
// counted for a requester of this path source (`checked`: only those it
// reaches while the library's drive list is held).
int BusyCount(const pvrClassDesc* cls, bool ring, bool checked, const char* sourceName, int sourceType);

// The library type of the class's library (-1 when it has none or it is
// not loaded); takes the media-management mutex, so never called under the
// PVRV mutex.
int ClassLibraryType(const char* library);

// What the dismounts of this thread left to do once it holds no lock of
// the device layer (wake the mount-point agent, make volumes whose
// dismount failed for good unavailable); called after the locks are given
// up by every path that may dismount.
void RunPendingDismountWork();

// Starts the idle-dismount thread once / ends it and waits for its end.
int StartIdleThread();
void StopIdleThread();

// Match of a name against a pattern in text form ("*" and "?"), or one
// already encoded: a copy is encoded, which leaves an encoded one as it is.
// 0 for a pattern over 4,096 bytes.
int MatchText(const char* name, const char* pattern);
// A class attribute's 4-byte integer (0 when it has another length), and
// its text cut to `size` - 1 bytes and ended.
int32_t AttribInt(const DevClassAttrib& item);
void AttribText(char* out, size_t size, const DevClassAttrib& item);
// The ExtractAttribs service of a device type that keeps the common
// fields: with `defaults`, FORMAT 0, MOUNTWAIT 60, MOUNTLIMIT DRIVES,
// MOUNTRETENTION 60, the prefix `prefix` (none: left empty) and no library,
// with `defaultMask` as the attribute mask; then each item whose bit is in
// `accepted` is stored (DEVTYPE, FORMAT, MOUNTWAIT, MOUNTLIMIT,
// MOUNTRETENTION, ESTCAPACITY, PREFIX, LIBRARY), index 0 is passed over
// and any other gives "Unknown attribute index - %d~". 0, or 21.
int ExtractClassAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* record, int defaults,
                        uint32_t defaultMask, uint32_t accepted, const char* prefix);
// How a device type's ExtractAttribs stores an attribute item: a four-byte
// integer (AttribInt), a text cut to its field (AttribText), eight bytes
// (the field kept as it was when the item is not eight bytes long, or
// zeroed), or not at all (and not marked).
enum class AttribStore { Int, Text, Eight, EightOrZero, Skip };
// One attribute a device type keeps: its index, how it is stored, the
// offset of its field in DevClassAttrRecord and, for a text, the field's
// size.
struct AttribPlace {
  int index;
  AttribStore store;
  size_t offset;
  size_t size;
};
// The rows that several device types keep alike.
inline constexpr AttribPlace kDevTypePlace{PVR_ATTR_DEVTYPE, AttribStore::Int,
                                           offsetof(DevClassAttrRecord, devType), 0};
inline constexpr AttribPlace kMountWaitPlace{PVR_ATTR_MOUNTWAIT, AttribStore::Int,
                                             offsetof(DevClassAttrRecord, mountWait), 0};
inline constexpr AttribPlace kMountLimitPlace{PVR_ATTR_MOUNTLIMIT, AttribStore::Int,
                                              offsetof(DevClassAttrRecord, mountLimit), 0};
inline constexpr AttribPlace kMountRetentionPlace{PVR_ATTR_MOUNTRETENTION, AttribStore::Int,
                                                  offsetof(DevClassAttrRecord, mountRetention), 0};
// MAXCAPACITY of the FILE and SERVER classes: 0 when not eight bytes long.
inline constexpr AttribPlace kZeroedCapacityPlace{PVR_ATTR_MAXCAPACITY, AttribStore::EightOrZero,
                                                  offsetof(DevClassAttrRecord, maxCapacity), 0};
inline constexpr AttribPlace kPrefixPlace{PVR_ATTR_PREFIX, AttribStore::Text, offsetof(DevClassAttrRecord, prefix),
                                          sizeof(DevClassAttrRecord::prefix)};
inline constexpr AttribPlace kLibraryPlace{PVR_ATTR_LIBRARY, AttribStore::Text, offsetof(DevClassAttrRecord, library),
                                           sizeof(DevClassAttrRecord::library)};
// Stores each item (index 0 passed over) into the place that `places` gives
// its index and marks the index in the record's mask; an index without a
// place is the diagnostic "Unknown attribute index - %d" followed by
// `ending`.
void StoreClassAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* record, const AttribPlace* places,
                       size_t placeCount, const char* ending);
template <size_t N>
void StoreClassAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* record,
                       const AttribPlace (&places)[N], const char* ending) {
  StoreClassAttribs(items, count, record, places, N, ending);
}
// The places of the fields the tape and optical types share: DEVTYPE,
// FORMAT, MOUNTWAIT, MOUNTLIMIT, MOUNTRETENTION, ESTCAPACITY, PREFIX,
// LIBRARY (ESTCAPACITY kept when not eight bytes).
extern const AttribPlace kCommonAttribPlaces[8];
// The ValidateAttribs service of a tape or optical type: an index above
// LIBRARY or one of the `refused` bits is 42, a FORMAT of another device
// type 41, DEFINE without LIBRARY 40 (index LIBRARY). 0, or those codes
// with the index in *badIndex.
int ValidateClassAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex,
                         uint32_t refused);
// The volume attributes a storage-pool volume (use BITFILE or BITFILE_NBH)
// that is not empty must have: 56 bytes of version 5. 0, or 21 after
// "Bad volume attributes: ver=%d, len=%d." and `ending`.
int CheckVolAttribs(int empty, int use, const char* attr, const int* attrLen, const char* ending);
// CheckVolAttribs with the ending "~", and then a block size (bytes 8 to 11
// of the attributes) above `floor` and at most `ceiling`: 0, or 21 after the
// same message.
int CheckVolAttribsBlock(int empty, int use, const char* attr, const int* attrLen, uint32_t floor,
                         uint32_t ceiling);
// A zeroed I/O buffer of a volume engine, or null after message 132 naming
// `file` and `line` (the engine's).
uint8_t* AllocIoBuffer(uint32_t size, const char* file, int line);
// Releases the class latch and the PVRV mutex that pvrDelete and pvrReject
// hold when they call a device type's DeleteVolume or RejectVolume.
void ReleaseCallerLocks(pvrClassDesc* cls);
// A DeleteVolume or RejectVolume that the class's library does: the library
// name taken from the class, the caller's locks released, then the call.
int CallClassLibrary(pvrClassDesc* cls, const char* volName, int (*call)(const char*, const char*));
// The name a tape or optical volume engine asks the library for when the
// caller names none: by the mount point's use DBBK, EXP or IMP (by the
// mount mode), DUMP, DBS or OST with ".<volId>", else SCRTCH; cut to `size`.
void DefaultVolName(int use, int mountMode, int32_t volId, char* out, size_t size);
// Where a sequential volume engine stands before an operation
// (device/pvr_engine_checks.cpp). Each answers 21 after its diagnostic:
// the next block unknown; the last operation not one of `operations` (as
// the diagnostic names them, "POS/WRITE"); CheckPastHeader answers 0 when
// the buffer cursor stands just past the block header of `hdr` bytes (with
// `headers`) or at offset 0 (without).
int NextBlockUnknown(const char* volName);
int NotAfterOps(const char* volName, const char* operations);
int CheckPastHeader(const char* volName, bool headers, int32_t cursor, uint32_t hdr);
// A QueryWaste's checks of the position it was given, each 0 or 21 after
// the diagnostic: its offset just past the block header of `hdr` bytes
// (with `headers`) or, with `zeroWithout`, at 0 (without); its block not
// past the next one.
int CheckWasteOffset(bool headers, bool zeroWithout, uint32_t offset, uint32_t hdr);
int CheckWasteBlock(uint32_t block, int32_t nextBlock);

// The mount point of a class of the library that holds the volume (the
// first in class order), found under the PVRV mutex and each class's shared
// latch; with its class and its status as read there. Null when none does.
pvrMountDesc* FindLibVolMp(PVRV* v, const char* library, const char* volName, pvrClassDesc** cls, int* status);

// The drive-path vector: device/pvr_drivepath.h.

}  // namespace pvr

// The idle-dismount thread's entry.
int PvrIdleThread(void* unused);

// The rows of the device types that keep their volumes as files
// (device/pvr_file.cpp, device/pvr_removable.cpp, device/pvr_server.cpp).
extern const PvrCallVectorIO FileVectorIO;
extern const PvrCallVectorGen FileVectorGen;
extern const PvrCallVectorIO RfileVectorIO;
extern const PvrCallVectorGen RfileVectorGen;
extern const PvrCallVectorIO ServVectorIO;
extern const PvrCallVectorGen ServVectorGen;

// ==== shared libraries
// The shared-library vector: device/pvr_sharedlib.h.

// A library client's path to a drive: its device and directory (pvr_sharedlib.cpp).
int PvrObtainClientPath(const char* client, const char* library, const char* drive, char* device,
                        size_t deviceSize, char* directory, size_t directorySize);
// Every path to a FILE drive deleted (pvr_filelib.cpp), and whether a
// library client's session has ended (pvr_sharedlib.cpp).
int PvrDeleteDrivePaths(tmTxnDesc* txn, const char* library, const char* drive);
int PvrClientSessionEnded(void* session);

// The device driver's identity requests (record sizes 28, 92 and 92).
namespace pvr {
constexpr unsigned long IOCINFO = 0x801C6404ul;
constexpr unsigned long ORVA_DDIOC_INQUIRY = 0x805C6401ul;
constexpr unsigned long ORVA_DDIOC_GET_DEVICE_INFO = 0x805C6405ul;
constexpr int kDriverBusy = 210;  // completion code of a busy driver
}  // namespace pvr
// Each issues its request on the probe record's open descriptor and keeps
// the answer in the record: 0; 5 while the driver is busy (retry); 1
// otherwise.
int PvrTapeIssueIOCINFO(PvrModelRecord* probe);
int PvrTapeGetDevInfo(PvrModelRecord* probe);
int PvrTapeGetInquiryInfo(PvrModelRecord* probe);
// The maker's own device types tried on a probe record: 0 recognised, 46
// recognised without read/write capabilities or the requested maker's type
// did not match, 30 not one of them. `devType` in/out as for PvrGetModel.
int PvrDetermineIfHMZDevice(PvrModelRecord* probe, int32_t* devType);

// The volume operation vector and the I/O agent threads

// Operation codes (slots of PvrCallVectorIO).
enum PvrAgentOp {
  AGENT_OPEN = 0,
  AGENT_REOPEN = 1,
  AGENT_GETHOMEPOS = 2,
  AGENT_GETPOS = 3,
  AGENT_POS = 4,
  AGENT_READ = 5,
  AGENT_WRITE = 6,
  AGENT_FLUSH = 7,
  AGENT_DISMOUNT = 8,
  AGENT_SEEKAPPENDPOS = 9,
  AGENT_QUERYWASTE = 10,
  AGENT_ACCESSSIDE = 11,
  AGENT_SKIPFORWARD = 12,
  AGENT_PREPARECLOSE = 13,
  AGENT_FORCEEOD = 14,
  AGENT_SETPOS = 15,
};

// One device type's volume operations, run on the mount point's I/O agent.
// Each takes the mount point first and returns its code; an empty slot is
// answered by the agent (21, or 0 for PREPARECLOSE and FORCEEOD). READ and
// WRITE report the bytes moved; the device type's codes for end of data
// and end of volume are passed to the caller unchanged.
struct PvrCallVectorIO {
  int (*Open)(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int mountMode, int usageFlag,
              int emptyFlag, int firstUse, int* twoSided, HiLo64* estCapacity, char* volAttr, int* volAttrLen,
              const char* poolName, int volId, int serverId);
  int (*Reopen)(pvrMountDesc* mp, int mountMode, int usageFlag, int emptyFlag, int firstUse, int* twoSided,
                HiLo64* estCapacity, char* volAttr, int* volAttrLen);
  int (*GetHomePos)(pvrMountDesc* mp, char* position, int* positionLen);
  int (*GetPos)(pvrMountDesc* mp, char* position, int* positionLen);
  int (*Pos)(pvrMountDesc* mp, const char* position, int positionLen, HiLo64* bytesToSkip);
  int (*Read)(pvrMountDesc* mp, void* buffer, int numBytes, int* bytesRead);
  int (*Write)(pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten);
  int (*Flush)(pvrMountDesc* mp);
  int (*Dismount)(pvrMountDesc* mp);
  int (*SeekAppendPos)(pvrMountDesc* mp, char* position, int* positionLen, HiLo64* amtWasted);
  int (*QueryWaste)(pvrMountDesc* mp, const char* position, int positionLen, HiLo64* amtWasted);
  int (*AccessSide)(pvrMountDesc* mp, int whichSide);
  int (*SkipForward)(pvrMountDesc* mp, uint32_t low, uint32_t high);
  int (*PrepareClose)(pvrMountDesc* mp);
  int (*ForceEOD)(pvrMountDesc* mp);
  int (*SetPos)(pvrMountDesc* mp, int action, uint32_t low, uint32_t high);
};

// The request area of an agent; which fields a request uses depends on op.
struct PvrAgentRequest {
  char volName[4096];
  int32_t volNameLen, whichSide, mountMode, usageFlag, emptyFlag, firstUse;
  int32_t twoSided;
  HiLo64 estCapacity;
  char volAttr[PVR_VOLATTR_SIZE];
  int32_t volAttrLen;
  char poolName[32];
  int32_t volId, serverId;
  char position[PVR_POSITION_SIZE];
  int32_t positionLen;
  HiLo64 bytesToSkip;
  void* buffer;
  int32_t numBytes;
  int32_t bytesMoved;  // bytesRead or bytesWritten
  HiLo64 amtWasted;
  int32_t devClassId;
  HiLo64 blocksWritten;
  int32_t action;
};

struct PvrAgent {
  int32_t threadId;
  int32_t terminate;
  int32_t devType;
  MutexHandle mutex;
  int32_t ready;
  ConditionHandle readyCond;
  int32_t posted;
  ConditionHandle requestCond;
  int32_t done;
  ConditionHandle doneCond;
  int32_t quick;  // the last request ended within the caller's look for it
  int32_t rc;
  int32_t op;
  pvrMountDesc* mp;
  PvrAgentRequest req;
};

int PvrCreateAgent(int devType, PvrAgent** agent);
void PvrDestroyAgent(PvrAgent* agent);
// The hand-over steps; the caller holds the agent mutex around them.
void WaitAgentReady(PvrAgent* agent);
void InvokeAgent(PvrAgent* agent);
void SignalAgentReady(PvrAgent* agent);
int AgentThread(void* agent);
const char* AgentOpString(int op);
// One whole hand-over: takes the agent mutex, waits until the agent is
// free, lets `fill` store the request (op and mp are set here), runs it and
// lets `take` read the outputs, then frees the agent. The request's rc.
int PvrRunAgentRequest(PvrAgent* agent, int op, pvrMountDesc* mp, void (*fill)(PvrAgentRequest*, void*),
                       void (*take)(const PvrAgentRequest*, void*), void* context);
