// mm internals shared by the files of media management: the global block
// MMSV (anchor slot 121), the operator request record, and the neighbour
// calls of the start-up, which tests replace. See library/README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kernel/pk.h"
#include "library/mm.h"
#include "library/mm_offsite.h"
#include "san/na.h"
#include "contract/sm_outbound.h"

struct SmServSess;
struct ColumnVector;
struct PvrModelQuery;

// One outstanding operator request (tracked memory: the record, then its text).
struct OpRequest {
  OpRequest* prev;
  OpRequest* next;
  OpRequest* remPrev;
  OpRequest* remNext;
  OpRequest* pollPrev;
  OpRequest* pollNext;
  int32_t type;
  PkTime startTime;
  PkTime remTime;
  PkTime pollTime;
  int32_t wakeUp;               // set with every signal; the waiter clears it
  ConditionHandle wakeCondition;
  void* waiter;
  int32_t replied;
  int32_t cancelled;
  int32_t complete;
  int32_t inProgress;
  int32_t rc;                   // 2 cancelled, 3 cancelled permanently or timed out
  int32_t reqNum;               // 1 to 999
  int32_t mountWait;            // minutes; 10000 no limit
  char* volume;                 // the copy of the text at the end of the record
  int32_t side;
  int32_t devType;              // 998 none
  uint16_t element;
  int32_t mode;
  char labelPrompt[4100];
  MmsLibDesc* library;
  MmsDriveDesc* drive;
  int32_t turnOver;             // a two-sided cartridge is to be turned and put back
};

// Mount wait that means no limit (the request cannot be cancelled).
constexpr int OPREQ_NO_LIMIT = 10000;
// Request number that means every request.
constexpr int OPREQ_ALL = 1000;

struct MmsListHead {
  void* head;
  void* tail;
};

// The media-management global block.
struct MmsGlobals {
  MutexHandle mutex;
  int32_t remInterval;          // seconds between reminders (MSGINTERVAL x 60)
  ConditionHandle remWakeup;
  int32_t pollInterval;         // seconds between polls of one request: 8
  ConditionHandle pollWakeup;
  int32_t nextReqNum;
  OpRequest* opReqHead;
  OpRequest* opReqTail;
  OpRequest* opRemHead;
  OpRequest* opRemTail;
  OpRequest* opPollHead;
  OpRequest* opPollTail;
  MmsLibDesc* libHead;
  MmsLibDesc* libTail;
  MmsListHead activeVolList;
  MmsListHead devconfigInvList;
  int32_t reserved;
  ExtLibInfoTable* extLibInfoTable;
  DevSupInfoTable* devSupInfoTable;
  MutexHandle extMutex;
};

// The block, or null before MmsInitPart1 has set the anchor slot.
inline MmsGlobals* MmsGetGlobals() { return static_cast<MmsGlobals*>(pkGetAnchor(ANCHOR_MEDIA)); }

struct ActivitySummary;

namespace mm {

std::string Upper(std::string text);
// The text of a message in the default language, without its line end.
std::string MessageText(int number);
// Scans a table of the catalogue (at most MMS_DRIVE_COLUMNS columns) under
// the shared universe lock (unless `lockUniverse` is false), handing each
// row to `each`: an answer below 0 ends the scan with its negation; else
// the last answer at the end (0 for no rows). MMS_RC_NO_UNIVERSE, or
// MMS_RC_INTERNAL after message 101 or 105 (library/mms_rows.cpp).
int ScanTable(tmTxnDesc* t, const char* table, const std::function<int(const ColumnVector* row)>& each,
              bool lockUniverse = true);
// Walks the keyword tokens of a DEFINE or UPDATE command in order, from the
// first keyword, passing each given keyword and its value to `each`; the
// first answer other than 0 ends the walk and is the answer. A keyword with
// no value is message 2004 and the answer 3.
int ForEachKeywordValue(admCmdDesc* cmd, const std::function<int(const char* keyword, const char* value)>& each);
// A decimal number of at most 9 digits in [low, high] into *out.
bool Decimal(const std::string& v, long low, long high, long* out);
// A new action of `code` in the transaction's media-management part: null
// with *rc MMS_RC_INTERNAL after a diagnostic when it cannot take part, or
// MMS_RC_NO_MEMORY.
mmsAction* JoinTransaction(tmTxnDesc* t, int code, int* rc);

// The calls of the start-up into neighbours not built yet, and the thread
// start, through one vector that tests may fill with doubles. Each slot
// answers as its neighbour does; the defaults are the program's functions.
struct MmsNeighbourVector {
  int (*loadLibs)(tmTxnDesc* transaction);
  int (*loadDrives)(tmTxnDesc* transaction);
  int (*loadDriveMaps)(tmTxnDesc* transaction);
  int (*loadSharedLibrary)(tmTxnDesc* transaction);
  int (*initLibs)();
  int (*lockUniverse)(tmTxnDesc* transaction, int mode);
  // The path definition of the drive-mapping conversion: source (a server),
  // destination library and drive, device name and the further attributes.
  int (*definePath)(tmTxnDesc* transaction, const char* deviceName, const char* sourceName,
                    const char* libraryName, const char* driveName, const char* attribute4,
                    const char* attribute10, int32_t attribute7);
  int (*beginThread)(PkThreadEntry entry, void* argument, const char* name);
  // The activity summary row of a finished tape mount.
  void (*logSummary)(ActivitySummary summary);
  // The path layer (san/na.h) as the loads and the autochanger marks use it.
  int (*openQueryPath)(tmTxnDesc* transaction, const char* sourceName, int sourceType, int destType,
                       naPathQuery** query);
  int (*getNextPath)(naPathQuery* query, naPathEntry* entry);
  void (*closeQueryPath)(naPathQuery* query);
  int (*testPath)(tmTxnDesc* transaction, const char* destName, char* sourceName, const char* library,
                  int* sourceType, int* destType, int onlineRequired, int* online);
  int (*getDevice)(tmTxnDesc* transaction, const char* sourceName, const char* destName, const char* library,
                   int sourceType, int destType, char* device, size_t deviceSize, int markInUse);
  int (*resetInUse)(const char* sourceName, const char* destName, const char* library, int sourceType,
                    int destType, const char* device);
  // The drive paths' further calls of the path layer.
  int (*setPathInUse)(const char* sourceName, const char* destName, const char* library, int sourceType,
                      int destType, const char* unused);
  int (*markPathOffline)(tmTxnDesc* transaction, const char* sourceName, const char* destName, int sourceType,
                         int destType, const char* library);
  int (*testDatamover)(tmTxnDesc* transaction, const char* name, int* online);
  int (*getDMType)(const char* name, int* type);
  int (*defineServerPath)(tmTxnDesc* transaction, const char* administrator, int destType, const char* destName,
                          const char* library, const char* deviceList);
  int (*defineExtMgrPath)(tmTxnDesc* transaction, const char* administrator, int destType, const char* library,
                          const char* unused, const char* externalManager);
  // The library manager of a SHARED library, through a library-sharing
  // session.
  int (*libraryServOpen)(SmServSess** session, const char* manager);
  int (*queryLibraryPath)(SmServSess* session, const char* library, int32_t* count, const char* agentName);
  int (*servClose)(SmServSess* session);
  // The device identification of a drive (the old-layout conversion).
  int (*getModel)(PvrModelQuery* query);
  // The server list (the library managers of SHARED libraries).
  int (*addToServerList)(const char* serverName);
};
// The vector in force.
const MmsNeighbourVector& Neighbours();
// Installs `vector` (copied; null puts back the defaults); returns the one before.
MmsNeighbourVector SetNeighboursForTest(const MmsNeighbourVector* vector);
// The defaults, for a test that replaces a few slots.
MmsNeighbourVector DefaultNeighbours();

// The universe lock as the start-up's loads and the commands take it through
// Neighbours(): as MmsLockUniverse, but 0 without a transaction or when the
// storage agent's database server cannot be reached at all (the catalogue calls that follow fail and
// report it themselves, so nothing changes without the lock).
int LockUniverseOrServerGone(tmTxnDesc* transaction, int mode);

namespace file {
// A new scratch volume of the FILE library for a mount of `use`: its file
// created empty, its full name in `volumeName` (MMS_VOLNAME_SIZE bytes): 0,
// 155 when no device class uses the library, 4 when none can be made.
int CreateScratchVolume(MmsLibDesc* library, int use, char* volumeName);
// Frees the FILE type's record of a library (none: nothing).
void FreeExtension(MmsLibDesc* library);
}  // namespace file

// One round of the library polling thread for a SHARED library: initialises
// it when it is not, else confirms its drives in use with the manager.
void SharedLibraryPoll(MmsLibDesc* library);

// The operator-request agents' entries (started by OpReqInit).
int RemAgent(void* unused);
int PollAgent(void* unused);

// What the descriptors know of a drive's row (the mutex is taken here): a
// descriptor exists, is on line, its state, and whether its library is
// shared. QUERY DRIVE from the rows and the DRIVES table read it.
struct DriveRowState {
  bool found = false, online = false, shared = false;
  int state = MMS_DRIVE_UNKNOWN;
};
DriveRowState DescribeDriveRow(const std::string& library, const std::string& drive);
// The ALLOCATED_TO value of a drive's row (column 12 given): only for a
// shared library; the recorded client, else this server's name for a drive
// in use. False when there is none to show.
bool DriveRowAllocatedTo(const DriveRowState& state, const ColumnVector& allocated, std::string* out);

// The attribute records in and out of the descriptors.
namespace lib {
// `head`/`tail`: the autochanger list that a device list of `attribs` gives.
void ApplyAttribs(MmsLibDesc* library, const MmsLibAttribs* attribs, MmsAutoDesc* head, MmsAutoDesc* tail);
void RetrieveAttribs(const MmsLibDesc* library, MmsLibAttribs* attribs);
// The library's row in the transaction, into `row` (pointing into
// `buffer`): -1 after message 101 when the table cannot be opened; else the
// fetch's code (library/mms_library.cpp).
int FetchRow(tmTxnDesc* t, const char* name, ColumnVector* row, char* buffer, size_t size);
}  // namespace lib
// The values a library volume's inventory row shows in QUERY LIBVOLUME and
// LIBVOLUMES.
struct LibVolumeValues {
  std::string library, volume, owner;
  int statusText = 0;   // message number
  int useText = 0;      // message number; 0 none
  bool ownerShown = false;
  bool homeShown = false;
  uint32_t home = 0;
  bool cleaner = false;
  bool cleaningsShown = false;
  int32_t cleaningsLeft = 0;
};
int LibVolumeFields(const ColumnVector* row, LibVolumeValues* values);
// The shared library's descriptor with the media-management mutex taken;
// null (the mutex released) after a diagnostic when the library is not a
// shared one (library/mms_shared_query.cpp).
MmsLibDesc* LockSharedLibrary(const char* library);
// The inventory scan positioned on the rows of the library: 0, or
// MMS_RC_INTERNAL after message 105 (library/mms_libvol.cpp).
int InvLibraryBounds(TableHandle* h, const std::string& library);
// Gives `visit` each inventory row of the library, in key order, until it
// answers false: 0, or MMS_RC_INTERNAL after message 105.
int EachInvRow(TableHandle* h, const std::string& library, const std::function<bool(const ColumnVector* row)>& visit);
namespace drive {
void ApplyAttribs(MmsDriveDesc* drive, const MmsDriveAttrs* attribs);
void RetrieveAttribs(const MmsDriveDesc* drive, MmsDriveAttrs* attribs);
// What a library type's validation of drive attributes starts from: a
// zeroed record with the current drive's attributes, or for a new drive the
// requested device type, model, read and write formats and online state.
void StartAttribs(const MmsDriveDesc* current, const MmsDriveAttrs* requested, MmsDriveAttrs* out);
// The drive's row taken out of MMS.Drives in the transaction, its columns
// into `row` (pointing into `buffer`) and the table open in *h: 0; -1 after
// message 101 when the table cannot be opened; else the delete's code. The
// transaction stays open either way.
int TakeRow(tmTxnDesc* t, const char* library, const char* drive, TableHandle** h, ColumnVector* row, char* buffer,
            size_t size);
}  // namespace drive

// What the ownership operations of a shared library ask of the device
// layer; tests fill it with doubles. The defaults are the program's.
struct OwnershipNeighbourVector {
  int (*queryLibVols)(const char* library, const char* volume, void** list);
  int (*libraryVolumeList)(const char* library, char*** list);
  int (*libraryDevClasses)(const char* library, int* count, int32_t** ids);
  int (*deleteVolume)(int32_t classId, const char* volume, int length);
  int (*dismountSharedLibVol)(const char* library, const char* volume, const char* drive, const char* owner);
};
const OwnershipNeighbourVector& OwnershipNeighbours();
// Installs `vector` (copied; null puts back the defaults); returns the one before.
OwnershipNeighbourVector SetOwnershipNeighboursForTest(const OwnershipNeighbourVector* vector);
OwnershipNeighbourVector DefaultOwnershipNeighbours();

// The activity gate of a library type that keeps a table of which
// activities may run together (SCSI and 661X libraries,
// library/mms_activity.cpp): the waiters queue in arrival order in the
// library type's part of the descriptor; every call below is made under the
// media-management mutex.
struct LibActivityWaiter {
  LibActivityWaiter* prev;
  LibActivityWaiter* next;
  int32_t activity;
  int32_t rc;
  int32_t woken;
  ConditionHandle condition;
};

// The activities of such a gate: INIT, AUDIT, MANUAL CHECKIN, AUTO CHECKIN,
// CHECKOUT, MOUNT, DISMOUNT; row a, column b: activity a may start while
// activity b runs.
constexpr int LIB_ACTIVITIES = 7;
extern const int32_t LibActivitiesCompatible[LIB_ACTIVITIES][LIB_ACTIVITIES];

// The queue and the counts of one library's running activities.
struct LibActivityQueue {
  LibActivityWaiter** head;
  LibActivityWaiter** tail;
  int32_t* activityCount;
};

// What one library type's gate is made of.
struct LibActivityGate {
  int traceClass;
  int activities;
  const int32_t* compatible;    // activities x activities: row a may start while column b runs
  int initActivity;
  int auditActivity;
  int onlineMessage;            // the library is on line after its initialisation
  int initFailedMessage;
  int notInitialisedRc;         // the waiters' answer when the initialisation failed
  bool traceWake;               // a trace line when a waiter wakes
  int (*canBegin)(MmsLibDesc* library, int activity, int checkWaiters);
  int (*performInit)(MmsLibDesc* library);
  void (*endActivity)(const char* library, int activity);
  // The initialisation thread's retry: its message, the answer of
  // PerformInit that ends the tries, the pause between the two tries, and
  // the library's running-activity counts (null: not this type's library).
  int retryMessage;
  int noRetryRc;
  int retryPauseMs;
  int32_t* (*activityCounts)(MmsLibDesc* library);
};

// The activities' names, the same for every such library type: INIT,
// AUDIT, MANUAL CHECKIN, AUTO CHECKIN, CHECKOUT, MOUNT, DISMOUNT ("?" else).
const char* LibActivityName(int activity);
void UnlinkActivityWaiter(const LibActivityQueue& queue, LibActivityWaiter* waiter);
// Whether `activity` may start beside the running ones (and, with
// `checkWaiters`, beside every waiter queued before it).
bool ActivityCompatible(const LibActivityGate& gate, const LibActivityQueue& queue, int activity, int checkWaiters);
// Counts the library in, then starts `activity` at once where the library is
// on line (or being initialised) and the gate lets it; otherwise queues it,
// runs the initialisation itself when the library is off line and none runs,
// and waits for its turn. Entered under the mutex, returns without it: 0
// started, else the waiter's answer (the library counted out again).
int EnterActivityGate(const LibActivityGate& gate, const char* name, MmsLibDesc* library, const LibActivityQueue& queue,
                      int activity, LibActivityWaiter** waiterOut);
// Counts `activity` out; starts the waiters that may begin, or, after an
// initialisation that left the library off line, wakes every waiter with
// the gate's not-initialised answer.
// The body of a library's initialisation thread: two tries at most, a
// pause between them, each as the INIT activity unless a first activity
// initialises the library already (then it looks again after the pause);
// the library counted out at the end, the init-failed message where it is
// still off line. Answers 0.
int InitLibraryWithRetry(const LibActivityGate& gate, MmsLibDesc* library);
void LeaveActivityGate(const LibActivityGate& gate, MmsLibDesc* library, const LibActivityQueue& queue, int activity);
// Takes a waiting audit out of the queue at once (so that no later walk
// starts it), wakes it with `rc` and starts the waiters that may now begin.
void CancelAtActivityGate(const LibActivityGate& gate, MmsLibDesc* library, const LibActivityQueue& queue,
                          LibActivityWaiter* waiter, int rc);

// Drive paths (library/mms_drive_path.cpp). Both are called with the
// media-management mutex held and release it around the path layer's calls;
// the caller holds the library's drive-list mark meanwhile. `sourceName`
// holds MMS_SOURCE_NAME_SIZE bytes: an empty name asks for the first
// suitable source, which is handed back.
constexpr int MMS_SOURCE_NAME_SIZE = 68;
int MmsAcquireDrivePath(tmTxnDesc* transaction, MmsDriveDesc* drive, char* sourceName, int* sourceType,
                        int* devType, int markInUse, int startSession);
void MmsReleaseDrivePath(MmsDriveDesc* drive, const char* sourceName, int sourceType, int resetInUse,
                         int endSession, int markOffline);
// 1 when MmsAcquireDrivePath succeeds with a copy of the source type.
int PathIsAvailable(MmsDriveDesc* drive, char* sourceName, int sourceType, int* devType, int markInUse,
                    int startSession);
// The drive's data-mover session: 0, 131, 253. Mutex held.
int StartRemoteSession(tmTxnDesc* transaction, MmsDriveDesc* drive, const char* moverName, int moverType);
// Calls `visit` with the library, volume and activity of each reservation
// of activeVolList, oldest first; the mutex is held.
void MmsListReservations(const std::function<void(const char* library, const char* volume, int activity)>& visit);

// This server's name as a path source (the text for MMS_LOCAL_SERVER).
std::string OwnSourceName();

// Drive availability and the drive poll (library/mms_drive_poll.cpp). Mutex
// held: 1 when the drive can be used now, else 0 (the drive may have been
// set off line and a poll started).
int DriveIsAvailable(MmsDriveDesc* drive, int allowNewSession, int* timedWait);
// Poll threads that have not ended yet (the tests wait for 0).
int RunningDrivePolls();
}  // namespace mm

// Forgets the volume the SCSI library type records in a drive that stays
// off line after its poll (the mutex held).
void ScsiClearDriveInfo(MmsDriveDesc* drive);

// The universe lock and the threads of media management.
int MmsLockUniverse(tmTxnDesc* transaction, int mode);
int MmsLibraryPollingThread(void* unused);
int MmsAgeSwapPriorityThread(void* unused);
// The path from the server of an old drive-mapping row to its drive, defined
// through the path layer in the caller's transaction (library/mms_core.cpp):
// the path layer's code (7: the path exists already). The row's fourth,
// seventh and tenth columns are the path's directory, initiator id and LUN.
int MmsDefineConvertedPath(tmTxnDesc* transaction, const char* deviceName, const char* sourceName,
                           const char* libraryName, const char* driveName, const char* attribute4,
                           const char* attribute10, int32_t attribute7);

// Library volumes: inventory entries, reservations, presence, mount counts
// and swap choice (library/mms_libvol.cpp)

// Inventory entries, each in a transaction of its own.
// 0; 178 the row exists; 132; 142.
int MmsCreateInvEntry(const char* library, const char* volume, int status, const void* data, int dataLength,
                      const void* data2, int data2Length, const char* owner);
// New status and use (and data record when `data` is given); scratch drops
// the owner: 0, 140, 141, 132, 142.
int MmsUpdateInvEntry(const char* library, const char* volume, int status, int use, const void* data,
                      int dataLength, int quiet);
// 0, 140, 141, 132, 142.
int MmsDeleteInvEntry(const char* library, const char* volume);
// The row in the caller's transaction: 0 with *exists (and status and use
// when it exists; any out pointer may be null), or 132.
int MmsTestLibVolume(tmTxnDesc* transaction, const char* library, const char* volume, int* exists, int* status,
                     int* use);
// The volume to swap out of a full library (MMS_VOLNAME_SIZE bytes; empty
// when none): 0, 132, 142.
int MmsFindSwapVolume(const char* library, char* volume);
// Every swap priority p of the library becomes p x 8 / 10: 0, 132, 142.
int AgeSwapPriorities(const char* library);

// UPDATE LIBVOLUME in the command's transaction; the End half runs at its
// end (action code 7). Status 0 scratch, 1 private, 2 cleaner; `owner`
// empty or null: unchanged.
int MmsUpdateLibVolume(tmTxnDesc* transaction, const char* library, const char* volume, int newStatus,
                       int cleanings, const char* owner, int* libType);

// Reservations: activity 0 check-in, 1 check-out, 2 status change, 3 label,
// 4 mount, 5 cleaning. 1 when reserved, 0 after message 8442, 8833 or 2026.
int MmsReservedVolume(const char* volume, const char* library, int activity);
int MmsVolumeIsReserved(const char* library, const char* volume);
int MmsIsReservedCheckInOut(const char* library, const char* volume);

// Whether a volume is used elsewhere in the server.
int TestStgVolume(tmTxnDesc* transaction, const char* volume, int* exists);
// Whether a storage pool or the volume history uses the volume, in the
// command's transaction: 0 with *used, or the failing test's code after a
// diagnostic naming the volume and `library`.
int UsedElsewhere(tmTxnDesc* t, const char* volume, const char* library, bool* used);
// 1 when the volume is in the library's inventory (mount message 8432) or
// when that cannot be told; 0 when it is not.
int MmsLibVolumeExists(const char* volume, const char* library, const char* command);
// 1 when a check-in (mode 0) or label (mode 3) loop skips the volume.
int MmsSkipVolume(const char* volume, const char* library, int mode);
// 0 for an empty or known server name; 140, 141, 131; 231 unknown.
int validateOwner(const char* server);

// 0 when the volume is in the inventory or comes in within the mount wait
// (an operator request of type 9 asks for it); 179, 145, 242, 131, 132.
int MmsEnsureVolPresent(const char* library, const char* volume, int devType, int mountWait, void* mountPoint);

// The full path of a FILE library's volume into `out` (MMS_VOLNAME_SIZE
// bytes), which is returned; null for other libraries or when it cannot be
// resolved.
char* MmsResolveFileName(tmTxnDesc* transaction, const char* library, const char* volume, char* out);

// The volume range or list of CHECKIN, CHECKOUT and LABEL LIBVOLUME.
struct VolRange {
  char prefix[MMS_VOLNAME_SIZE];
  char suffix[MMS_VOLNAME_SIZE];
  int32_t nameLength;
  int32_t low;
  int32_t high;
  slist list;        // a list's names (null for a range)
  int32_t listCount;
  int32_t position;  // the library types' own
};
// 1 when no range is given or the name is in it.
int MmsIsValidVolumeRange(const char* volume, const VolRange* range);
// The first name (no current name) or the one after `current`, written to
// `buffer` (MMS_VOLNAME_SIZE bytes) and returned; null when there is none.
const char* MmsGetNextVolumeInRange(const char* current, const VolRange* range, char* buffer);

// The calls up the floors through the vector of mmSetOffsiteCalls
// (library/mms_offsite_calls.cpp), answering as mm.h says for an empty
// slot.
int MmsOrmChkFullNameSpec(const char* pattern, int* full);
int MmsOrmOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query, const char* volPattern,
                          const char* poolPattern);
int MmsOrmGetCurCpVolState(tmTxnDesc* transaction, const VolumeQuery* volume, PvrDevLibDesc* devLib,
                           PvrExtLibEntry** batchList, int* state, PackedDate* date);
int MmsOrmAddVolToSingleStgVolList(OrmStgVolList* list, const char* volName);
int MmsOrmAddVolToMultiStgVolList(OrmStgVolList* list, const VolumeQuery* volume, const char* library);
void MmsOrmFreeSingleStgVolList(OrmStgVolList* list);
void MmsOrmFreeMultiStgVolList(OrmStgVolList* list);
void MmsOrmInitCmdInfo(CommandFileDescriptor* info, int maxLineLen, int append);
int MmsOrmOpenCmdFile(const char* defaultSetting, const char* given, CommandFileDescriptor* info,
                      const char* defaultName, const char* command);
void MmsOrmCloseCmdFile(CommandFileDescriptor* info);
int MmsOrmWriteCmd(const char* templateText, const char* volume, const char* location, CommandFileDescriptor* info,
                   const PvrDevLibDesc* devLib, const char* suffix, OutputStream* output);
