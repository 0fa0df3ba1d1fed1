// ss: storage services. Device classes, storage pools and volumes, the device
// configuration file, storage-service sessions with their frames and buffer
// queues. Each part keeps its declarations in a section of its own.
#pragma once

#include <cstdint>

// ===========================================================================
// Start-up of storage services
// ===========================================================================

// Reads the device configuration files that the DEVCONFIG options name, in
// order, until one is read without error (storage/devconfig.cpp).
// `callerName` names the caller (not used); `deviceClass` the device class
// sought (empty at server start-up), whose id goes to *classId. 0; 263 memory
// short; 267 another error (a class sought cannot be defined in this build);
// 269 no DEVCONFIG option (message 1437); 270 no file could be opened
// (message 1437); 272 the last file tried could not be processed; 273 it
// holds an error. Only the file that succeeds leaves its identity, server
// definitions and kept lines behind. The server start-up returns the code.
int ssProcessDevconfig(const char* callerName, const char* deviceClass, int32_t* classId);
// The first file of the DEVCONFIG list when the list names files and not
// one of them exists yet (a new server's), else null. The server role then
// starts without reading one (its catalogue holds the definitions) and the
// files are written at the first change that rewrites them.
const char* ssDevconfigNotYetWritten();

struct tmTxnDesc;

// Writes one device configuration file (`mode` "w" replaces it atomically,
// "a" appends; a new file has mode 0600): 0; 262 a catalogue lock refused;
// 263 memory short; 267 another error (a bad mode); 270 the file cannot be
// opened or is no regular file (message 1436); 271 a write error or a value
// that would read back otherwise (after a diagnostic). *bytes grows by the
// bytes written.
int ssWriteDevconfig(tmTxnDesc* transaction, const char* fileName, const char* mode, uint64_t* bytes);
// Rewrites every file of the DEVCONFIG list in mode "w": 0; 269 without the
// option (message 1434); else the code of the last file that failed (message
// 1435 for each; the others are still written).
int ssRefreshDevconfigFiles(tmTxnDesc* transaction);
// Starts storage services (storage/ss_init.cpp): the anchor in slot 12 and,
// at server start-up (`utility` 0), the device classes, the upgrade of the
// SS.Pools rows, one pool descriptor per row and sequential storage; the
// stand-alone modes (`utility` 1) read no table. 0, or -1 after the failing
// step's message.
int ssInit(int utility);
// Marks the storage services as halting (the server halts): nothing when
// they have not started.
void ssHalt();

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of storage services with their column counts, for the database's
// column registry: the number of tables (7), with the list in *list.
int ssGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Device classes (storage/ss_class.cpp)
// ===========================================================================

struct tmTxnDesc;
struct TableHandle;

// A device class attribute as the device layer parses it (DevClassAttrib):
// its index (its SS.Classes column minus 4, 0 to 31), its length and its
// value bytes.
#include "device/pvr.h"

constexpr int SS_CLASS_ATTRIBS = 32;
constexpr int SS_CLASS_ATTRIB_BYTES = 4096;   // the longest attribute value
constexpr int SS_QUERY_NAME_SIZE = 30 + 1;     // class and pool names
constexpr int SS_QUERY_ADMIN_SIZE = 64 + 1;

// One device class query: set `pattern` (null: every class), open, then
// each next call fills the fields from the next matching SS.Classes row.
struct DevClassQuery {
  const char* pattern;
  char name[SS_QUERY_NAME_SIZE];
  int32_t classId;
  int32_t strategy;
  int32_t numPools;
  char admin[SS_QUERY_ADMIN_SIZE];
  unsigned char date[6];
  DevClassAttrib items[SS_CLASS_ATTRIBS];
  int32_t numItems;
  unsigned char values[SS_CLASS_ATTRIBS][SS_CLASS_ATTRIB_BYTES];
  tmTxnDesc* transaction;
  TableHandle* handle;
};

// Defines a class whose id came from ssAssignClassId; the device layer's
// descriptor goes to *descriptor and is committed or dropped with the
// transaction. 0; 100 a class of that name exists; 262 lock; 263 memory;
// 264 log full; 265 database full; 267 internal error (an attribute value
// longer than 4,096 bytes or an index outside 0 to 31 among them).
int ssDefineDevClass(tmTxnDesc* transaction, const char* administrator, const char* className, int32_t classId,
                     DevClassAttrib* items, int count, void** descriptor);
// 0; 101 no such class; 102 not deletable (DISK); 104 storage pools use it;
// 107 the volume history names it; 262; 263; 264; 267.
int ssDeleteDevClass(tmTxnDesc* transaction, const char* className);
// The given attributes replace those of the row: 0; 101; 103 not updatable
// (DISK); 262; 263; 264; 265; 267.
int ssUpdateDevClass(tmTxnDesc* transaction, const char* administrator, const char* className,
                     DevClassAttrib* items, int count, void** descriptor);
// Queries: 0, 262 or 267; the next: 0, 260 at the end, 267 for a row whose
// value does not fit its place.
int ssOpenQueryDevClass(tmTxnDesc* transaction, DevClassQuery* query);
int ssGetNextDevClass(DevClassQuery* query);
void ssCloseQueryDevClass(DevClassQuery* query);
// A new class id (ids are never reused): 0; 264; 265; 267; 268 when the
// transaction that raises the mark was aborted. In a utility mode the ids
// are counted in memory only.
int ssAssignClassId(int32_t* classId);
// The last class id handed out: 0.
int ssGetMaxClassId(int32_t* classId);
// The mount limit of the class from the device layer: 0, or 267.
int ssGetMountLimit(int32_t classId, int32_t* limit, const PvrRemoteSource* remoteSource);
// Wakes the mount-point agent of sequential storage.
void ssNotifyMPAgent();

// ===========================================================================
// Storage pools (storage/ss_pool.cpp)
// ===========================================================================

#include "kernel/date.h"

// The bits of the attributes, in the given-mask and the error detail.
enum SsPoolAttribBit : uint32_t {
  SS_PA_NEXTSTGPOOL = 0x1,
  SS_PA_HIGHMIG = 0x2,
  SS_PA_LOWMIG = 0x4,
  SS_PA_ACCESS = 0x8,
  SS_PA_MAXSIZE = 0x10,
  SS_PA_DESCRIPTION = 0x20,
  SS_PA_CACHE = 0x40,
  SS_PA_COLLOCATE = 0x80,
  SS_PA_RECLAIM = 0x100,
  SS_PA_MAXSCRATCH = 0x200,
  SS_PA_MIGPROCESS = 0x400,
  SS_PA_REUSEDELAY = 0x1000,
  SS_PA_OVFLOCATION = 0x2000,
  SS_PA_RECLAIMSTGPOOL = 0x4000,
  SS_PA_MIGDELAY = 0x8000,
  SS_PA_MIGCONTINUE = 0x10000,
  SS_PA_DATAFORMAT = 0x20000,
  SS_PA_FORMAT_CLASS = 0x40000,  // detail only: the data format does not fit the class
  SS_PA_COPYSTGPOOLS = 0x80000,
  SS_PA_COPYCONTINUE = 0x100000,
  SS_PA_CRCDATA = 0x200000,
  SS_PA_VERIFYDATA = 0x400000,
};

// The attributes of DEFINE and UPDATE STGPOOL; every field zero unless set.
// A refusal sets `errorDetail` to the offending attribute's bit and, for a
// pool named in a list, `errorName` to that name.
struct PoolAttribs {
  uint32_t givenMask;
  uint32_t errorDetail;
  const char* nextPool;      // null or empty: no next pool
  const char* reclaimPool;
  int32_t highMig;
  int32_t lowMig;
  int32_t migProcess;
  int32_t access;
  HiLo64 maxSize;
  const char* description;
  int32_t cache;
  int32_t collocate;
  int32_t reclaim;
  int32_t maxScratch;
  int32_t reuseDelay;
  const char* ovfLocation;
  int32_t migDelay;
  int32_t migContinue;
  int32_t dataFormat;
  const char* const* copyPools;  // ended by an empty entry (or a null one)
  char errorName[31];
  int32_t copyContinue;
  int32_t crcData;
  int32_t verifyData;
};

// Defines a pool of type 0 (primary) or 1 (copy); null `attributes`: the
// defaults. 0, or the codes of storage/README.md ("Storage pools").
int ssDefinePool(tmTxnDesc* transaction, const char* administrator, const char* poolName, const char* deviceClass,
                 int poolType, PoolAttribs* attributes);
// Updates the given attributes; *poolType 1 copy or 0 primary, `className`
// (32 bytes) the class name or its id in parentheses.
int ssUpdatePool(tmTxnDesc* transaction, const char* administrator, const char* poolName, PoolAttribs* attributes,
                 int32_t* poolType, char* className);
int ssRenamePool(tmTxnDesc* transaction, const char* administrator, const char* oldName, const char* newName);
int ssDeletePool(tmTxnDesc* transaction, const char* poolName);
// Look-ups; each output may be null.
int ssGetPoolInfo(tmTxnDesc* transaction, const char* name, int32_t* id, int32_t* strategy, int32_t* dataFormat);
// The name (32 bytes), or "(id)" for an unknown pool: 0.
int ssGetPoolName(tmTxnDesc* transaction, int32_t id, char* buffer);
int ssGetPoolStrategy(const char* name, int32_t* strategy);
int ssGetDevClassForPool(int32_t id, char* buffer);
int ssGetPoolCollocation(int32_t id, int32_t* value);
int ssGetPoolAccess(int32_t id, int32_t* access, int32_t expectedStrategy);
int ssPoolHasMultiDest(const char* name);
int ssPoolAllowCopyContinue(int32_t id);
// The copy-pool ids (10 entries): 0, or 321.
int ssPoolGetCpStgList(const char* name, int32_t* ids, int32_t* count);
// Whether the storage plug-in's server-free path leads to the pool's class.
int ssSrvFreePathtoPool(tmTxnDesc* transaction, const char* poolName, int* hasPath, int32_t poolId);

// One pool query: set `pattern` (null: every pool) and `detail`, open, then
// each next call fills the fields from the next matching SS.Pools row.
struct PoolQuery {
  const char* pattern;
  int32_t detail;
  int32_t lockHeld;
  int32_t poolId;
  char poolName[SS_QUERY_NAME_SIZE];
  char className[32];
  int32_t poolType;
  char nextPool[32];
  char reclaimPool[32];
  int32_t highMig;
  int32_t lowMig;
  int32_t migDelay;
  int32_t migContinue;
  int32_t migProcess;
  int32_t access;
  char description[256];
  double status[3];
  HiLo64 maxSize;
  char admin[SS_QUERY_ADMIN_SIZE];
  unsigned char date[6];
  int32_t strategy;
  int32_t dataFormat;
  char copyPools[10][32];
  int32_t numCopyPools;
  int32_t copyContinue;
  int32_t cache;
  int32_t collocate;
  int32_t reclaim;
  int32_t maxScratch;
  int32_t reuseDelay;
  int32_t crcData;
  int32_t verifyData;
  char ovfLocation[256];
  TableHandle* handle;
  tmTxnDesc* transaction;
};
int ssOpenQueryPool(tmTxnDesc* transaction, PoolQuery* query);
int ssGetNextPool(PoolQuery* query);
void ssCloseQueryPool(PoolQuery* query);

// ===========================================================================
// Storage pool volumes (storage/ss_volume.cpp)
// ===========================================================================

struct OutputStream;

constexpr int SS_QUERY_VOL_NAME_SIZE = 4096 + 1;

// One volume query: set the patterns (each may be null), open, then each
// next call fills the fields from the next SS.Volume.Names row that passes
// all three.
struct VolumeQuery {
  const char* volPattern;
  const char* poolPattern;
  const char* classPattern;
  int32_t volId;
  int32_t poolId;
  char volName[SS_QUERY_VOL_NAME_SIZE];
  char poolName[32];
  char className[32];
  char location[256];
  double capacity;
  double pctUsed;
  int32_t access;
  char admin[SS_QUERY_ADMIN_SIZE];
  unsigned char date[6];
  int32_t strategy;
  int32_t dsValue;
  int32_t status;
  double pctReclaim;
  // A sequential volume's further status, as sequential storage gives it.
  int32_t scratch, errorState, numSides, timesMounted, writePass, writeErrors, readErrors, moveState;
  PackedDate lastWriteDate, lastReadDate, pendingDate, moveDate;
  tmTxnDesc* transaction;
  TableHandle* handle;
};

// Defines a volume of the pool (access 0 read/write, 1 read-only, 2
// unavailable, 3 offsite, 4 destroyed); `fullName` (4,097 bytes) takes the
// name the pool's class makes of it, `className` (32 bytes) the class.
int ssDefineVolume(tmTxnDesc* transaction, const char* administrator, const char* poolName, const char* volName,
                   int32_t access, const char* storeText, char* fullName, char* className);
int ssDeleteVolume(tmTxnDesc* transaction, const char* volName);
// After a deletion of the sequential volume `volId` was refused because a
// session holds it (154): the volume is checked for deletion when that
// session releases it. 154 when so marked, 0 when no session holds it.
int ssMarkHeldVolForDelete(int32_t volId);
int ssUpdateVolAccess(tmTxnDesc* transaction, const char* administrator, const char* volName, int32_t access,
                      const char* location, const char* storeData, int32_t state);
// Look-ups by name and by id.
int ssResolveVolName(tmTxnDesc* transaction, const char* volName, char* fullName);
int ssGetVolId(tmTxnDesc* transaction, const char* volName, int32_t* volId);
int ssGetVolPoolName(tmTxnDesc* transaction, const char* volName, char* buffer);
int ssGetVolName(tmTxnDesc* transaction, int32_t volId, char* buffer);
int ssGetVolStrategy(tmTxnDesc* transaction, int32_t volId, int32_t* strategy);
int ssGetVolAccess(tmTxnDesc* transaction, int32_t volId, int32_t* access, int32_t* value, int32_t* status);
int ssIsVolReadAllowed(tmTxnDesc* transaction, int32_t poolId, int32_t volId);
// The names of the volumes of every pool of the classes (freed with PK_FREE;
// null when none): 0, 263, 267.
int ssGetVolListForDevClass(tmTxnDesc* transaction, const int32_t* classIds, int count, char*** volNames);
int ssOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query);
int ssGetNextVolume(VolumeQuery* query);
void ssCloseQueryVolume(VolumeQuery* query);
// VARY ONLINE and OFFLINE of a database, recovery-log or disk pool volume;
// *kind 0 disk pool volume, 1 database, 2 recovery log.
int ssVaryOnline(const char* volName, char* fullName, int32_t* kind, int32_t* flag, OutputStream* stream);
int ssVaryOffline(const char* volName, char* fullName, int32_t* kind, OutputStream* stream);

// ===========================================================================
// Displays (storage/ss_show.cpp)
// ===========================================================================

// SHOW SSSESSION, SHOW SSVARS, and the displays of the pool slots, leased
// volumes and open segments; each writes to the stream (null: the console).
void ssShowSessions(OutputStream* stream);
void ssShowVars(OutputStream* stream);
void ssShowPools(OutputStream* stream);
void ssShowLeasedVols(OutputStream* stream);
void ssShowOpenSegs(OutputStream* stream);
// SHOW VOLINUSE: whether sequential storage holds the volume in use, and
// with `remove` its release from the in-use list.
void ssShowVolumeInUse(OutputStream* stream, tmTxnDesc* transaction, const char* volName, int remove);
// The context report of the thread whose number `context` points at: 0, or
// -1 without the anchor or when its mutex stays busy.
int ssReportContext(const int32_t* context);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;
struct AuditControl;    // contract/admstart.h
struct PoolAttribs;

// Creates the seven storage-service tables and the SSGAKEY row in the
// installation transaction and, unless `loadFormat` (the leave-out flag of
// LOADFORMAT) is set, the DISK class and the device layer's predefined
// classes; then the tables of disk and sequential storage: 0, or -1.
int ssInstall(tmTxnDesc* transaction, PackedDate installDate, int loadFormat);
// The id of a device class, under the SS universe lock in `lockKind` (0:
// shared): 0; 101 when no such class is defined; 262; 267; 272 in a utility
// mode (no database).
int ssGetClassId(tmTxnDesc* transaction, const char* deviceClass, int32_t* classId, int lockKind);
// The storage part of the database audit (`reserved` 0): the storage
// tables (ssAuditDB), then the bitfile layer's audit; the first failure.
int ssAudit(const char* auditName, int reserved, AuditControl* control);
// The audit of the storage tables, each finding reported and, with FIX,
// repaired: 0, 263, 264, 265, 267, 268.
int ssAuditDB(const char* auditName, AuditControl* control);

// ===========================================================================
// Database volume queries
// ===========================================================================

#include "database/dbvec.h"
#include "database/lvm.h"

// The query record and its copy states (SS_LVM_QUERY_COPIES, SS_COPY_...,
// ssLvmQueryDesc) are the engine's, which asks for these queries through
// its storage vector (database/dbvec.h).

// Starts a query over the database volumes: 0, or 1 when the volume manager
// cannot be queried.
int ssOpenQueryDbVolume(tmTxnDesc* transaction, ssLvmQueryDesc* query);
// The next volume one of whose copies matches the pattern: 0, or 260 when
// there are no more.
int ssGetNextDbVolume(ssLvmQueryDesc* query);
// Nothing to release: 0.
int ssCloseQueryDbVolume(ssLvmQueryDesc* query);

// ===========================================================================
// Database and recovery log volumes (ss_dbvolume.cpp)
// ===========================================================================

// Results of the entries below (besides 0).
enum SsDbVolumeResult {
  SS_RC_BAD_NAME = 140,
  SS_RC_IS_DB_VOLUME = 143,
  SS_RC_IS_LOG_VOLUME = 144,
  SS_RC_NOT_DB_VOLUME = 146,
  SS_RC_NOT_LOG_VOLUME = 147,
  SS_RC_NO_MEMORY = 263,
  SS_RC_NO_THREAD = 266,
  SS_RC_INTERNAL = 267,
  SS_RC_ROLLFORWARD = 196,
};

struct OutputStream;

// Defines a volume of the database or the log: 0 with the full name in
// `fullName` (SS_LVM_NAME_SIZE bytes, or null), or a result above.
int ssDefineDbVolume(tmTxnDesc* transaction, const char* name, char* fullName);
int ssDefineLogVolume(tmTxnDesc* transaction, const char* name, char* fullName);
// Defines `copy` as a mirror copy of `volume`; `fullNames` takes both names
// (2 x SS_LVM_NAME_SIZE bytes, or null), `values` the synchronisation's
// process and the size difference in MB (2 entries, or null).
int ssDefineDbCopy(tmTxnDesc* transaction, const char* volume, const char* copy, int acceptLarger, char* fullNames,
                   int32_t* values);
int ssDefineLogCopy(tmTxnDesc* transaction, const char* volume, const char* copy, int acceptLarger,
                    char* fullNames, int32_t* values);
// Extends the database or the log by `megabytes`; *value the background
// process (0 when none). The log's extend runs in the background when a
// stream is given.
int ssExtendDb(tmTxnDesc* transaction, int megabytes, int32_t* value);
int ssExtendLog(tmTxnDesc* transaction, int megabytes, int32_t* value, OutputStream* stream);
// The queries over the log volumes, as those over the database volumes.
int ssOpenQueryLogVolume(tmTxnDesc* transaction, ssLvmQueryDesc* query);
int ssGetNextLogVolume(ssLvmQueryDesc* query);
int ssCloseQueryLogVolume(ssLvmQueryDesc* query);

// SsQueryDb (the QUERY DB figures) is declared in database/dbvec.h.
int ssQueryDb(tmTxnDesc* transaction, SsQueryDb* out);

// Deletes a volume of the database or the log: 0, 140, 146 or 147 (not a
// volume of that kind), 189, 191 to 193, 262, 266, 267; *value the volume
// manager's process.
int ssDeleteDbVolume(tmTxnDesc* transaction, const char* name, char* fullName, int32_t* value);
int ssDeleteLogVolume(tmTxnDesc* transaction, const char* name, char* fullName, int32_t* value);
// Reduces the database or the log by `megabytes`: 0, 196 while the recovery
// log is in roll-forward mode (the engine is not asked), or the mapped
// engine result.
int ssReduceDb(tmTxnDesc* transaction, int megabytes, int32_t* value);
int ssReduceLog(tmTxnDesc* transaction, int megabytes, int32_t* value);

// The QUERY LOG figures.
struct SsQueryLog {
  int32_t availableMb;
  int32_t assignedMb;
  int32_t maxExtendMb;
  int32_t maxReduceMb;
  int32_t pageSize;
  int32_t usablePages;
  int32_t usedPages;
  int32_t volumes;
  double pctUtilized;
  double maxPctUtilized;
  int32_t poolPages;
  double poolUtil;
  double poolWait;
  double consumedMb;
  uint32_t consumedReset;
};
int ssQueryLog(tmTxnDesc* transaction, SsQueryLog* out);

// ===========================================================================
// Storage services a storage agent asks of its database server
// ===========================================================================

// The next volume id for a storage agent (server role): taken after the last
// one handed out, the volume-id mark of SS.Globals raised past it first in a
// committed transaction of its own, so no id is handed out twice, across
// restarts too. 0, or a storage-service code (267, 262, 264, 265, 268).
int ssNetAssignVolId(uint32_t* volumeId);
// A storage pool's attributes and volume counts (the answer of a storage
// agent's StgPoolInfoQry): 0, 321 no such pool, 267 not sequential, or
// another failure code.
int ssNetGetStgPoolInfo(int32_t poolId, int32_t* collocation, int32_t* maxScratch, int32_t* definedVolumes,
                        int32_t* emptyVolumes, int32_t* scratchVolumes, int32_t* reservedScratch,
                        int32_t* devClassId, uint16_t* access, uint16_t* dataFormat);
// Volume accounting of a sequential pool done by a storage agent: 0 or a
// failure code.
int ssNetUpdateStgPoolInfo(int32_t poolId, uint32_t action);
// The volume-history component rewrites its files: 0 or a failure code.
int icRefreshHistoryFiles();

// ===========================================================================
// Storage-pool look-ups of the policy commands
// ===========================================================================

struct tmTxnDesc;

// The id of the pool named `name` (a copy storage pool has a negative id):
// 0 with the id; 321 no such pool; 262 the pool lock could not be had;
// another value on failure.
int ssGetPoolId(tmTxnDesc* transaction, const char* name, int32_t* id);
// The names of the defined pools that match the pattern into *pools (null:
// none; freed with PK_FREE): 0, 321 none matches, another value on failure.
int ssMatchPools(tmTxnDesc* transaction, const char* pattern, char*** pools);

// ===========================================================================
// LAN-free paths (the storage agent's retrieve decision calls these)
// ===========================================================================

// The storage pool of a volume: 0 and the pool id, or a code.
int ssGetVolPoolId(int32_t volumeId, int32_t* poolId);
// Whether the storage agent `agentName` has a LAN-free path to the device
// class of the pool: 0 and *hasPath (1 yes, 0 no), or a code.
int ssLANFreePathtoPool(const char* agentName, int32_t poolId, int* hasPath);

// ===========================================================================
// The client's size of a stored object (inventory/im_arqry.cpp calls this)
// ===========================================================================

// The size the client sent: the stored size less its frame headers and the
// object's header length. 0, or 267 for an unknown data-format code.
int ssComputeObjSize(tmTxnDesc* transaction, uint32_t idLow, uint32_t idHigh, uint64_t storedSize, int32_t dataFormat,
                     uint64_t headerLength, uint64_t* size);

// ===========================================================================
// Object data transfers (storage/ss_store.cpp, ss_rtrv.cpp, ss_copy.cpp)
// ===========================================================================

struct ssSession;
struct SegmentDesc;

// Results of the transfers besides 0 and the catalogue's codes.
enum SsTransferResult {
  SS_SEG_CANCELLED = 20,    // the source segment was cancelled
  SS_NO_DATA = 21,          // no data at all for the object
  SS_UNAVAILABLE = 25,      // pool or source volume unavailable
  SS_SOURCE_FAILED = 27,    // the data source failed
  SS_SINK_FAILED = 28,      // the data sink failed
  SS_STOP = 32,             // the reader has what it wanted (internal)
  SS_OFFSET_BEYOND = 36,    // partial retrieve: offset at or past the end
  SS_RANGE_BEYOND = 37,     // partial retrieve: range past the end
  SS_VOLUME_CONFLICT = 159, // an output volume of the transaction is a source
};

// Transfer types of ssStore.
enum SsStoreType { SS_STORE_WHOLE = 0, SS_STORE_FIRST = 1, SS_STORE_NEXT = 2, SS_STORE_CLOSE = 3 };

// The data source of a store: up to `room` bytes at `buffer`, the count in
// *received (0: the data of this object or portion ended). 0 or a failure.
typedef int (*SsDataSource)(void* context, unsigned char* buffer, int32_t room, int32_t* received);
// The data sink of a retrieve: 0, or a failure (13: the data is damaged).
typedef int (*SsDataSink)(void* context, const unsigned char* data, int32_t length);

// Stores one object, or one portion of an aggregate (`transferType`, an
// SsStoreType), from the data source into the pool as frames. On success the
// written segments: with fewer than 2 the one segment in *inlineSlot and
// *segs null, else *segs (the caller frees it with PK_FREE); the count, the
// bytes stored by this call, the two totals of the writing storage and the
// data format code of the frame size. 0, 21, 27, 263, 266, 267, 268, 336,
// or the result of the segment calls.
int ssStore(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 segGroupId, int32_t poolId,
            int32_t priority, int32_t mountWaitMode, HiLo64 estimatedSize, SsDataSource source, void* sourceContext,
            int transferType, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot, HiLo64* bytesStored,
            HiLo64* total1, HiLo64* total2, int32_t* dataFormat);
// ===========================================================================
// Simultaneous write (storage/ss_swrite.cpp)
// ===========================================================================

// One destination of a simultaneous-write store: the primary pool first
// (positive id), then its copy storage pools (negative ids, descending).
// The store fills its result, segments and sizes.
struct ssSWStoreInfo {
  ssSWStoreInfo* next;
  int32_t poolId;
  char poolName[32];
  int32_t strategy;
  int32_t storeRc;
  SegmentDesc* segs;
  int32_t numSegs;
  SegmentDesc* inlineSlot;
  HiLo64 storedSize;
  HiLo64 occupiedSize;
};
// A new list with its primary entry (null after message 132).
ssSWStoreInfo* ssSWCreateStoreInfoList(int32_t poolId, const char* poolName, int32_t strategy);
// A copy-pool entry after `entry`: 0, 263, 267.
int ssSWAddCpStoreInfo(ssSWStoreInfo* entry, int32_t poolId, const char* poolName);
// Frees the entries (not their segment lists).
void ssSWDestroyStoreInfoList(ssSWStoreInfo* list);
// Prepares the session and the transaction for a store to the listed
// destinations (at most 11 take part): 0, 263, 267.
int ssSWInit(ssSession* session, tmTxnDesc* transaction, ssSWStoreInfo* list);
// One store action (SsStoreType) to every destination at once; the bytes
// the source delivered and, after actions 0 and 3, the frame format code.
// 0, 21, 27, 28 (the failed destinations carry their codes), 263, 266,
// 267, 268, 336, or the set-up's result.
int ssSWStore(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 segGroupId,
              ssSWStoreInfo* list, int32_t priority, int32_t mountWaitMode, HiLo64 estimatedSize,
              SsDataSource source, void* sourceContext, int action, HiLo64* bytesStored, int32_t* formatCode);

// While a retrieve verb of a client reads its objects on this thread
// (between ssHoldPoolAnswers(1) and ssHoldPoolAnswers(0)), the attributes
// of a sequential pool that the storage agent asked of its database server
// for one object serve the verb's next objects, which read in transactions
// of their own, instead of being asked again for each.
void ssHoldPoolAnswers(int hold);

// Reads a stored object (offset and length 0), or the range from `offset`
// of `length` bytes (0: to the end), into the sink. 0, 20, 25, 28, 35, 36,
// 37, 263, 266, 267, or the result of the segment calls.
int ssRtrv(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 bitfileId, HiLo64 offset,
           HiLo64 length, int32_t poolId, const SegmentDesc* segs, int32_t numSegs, int32_t dataFormat,
           int32_t priority, int32_t mountWaitMode, int allowUnavailable, int32_t callerValue, HiLo64 estimatedSize,
           SsDataSink sink, void* sinkContext);
// Copies the stored segments of a bitfile byte for byte into the target
// pool; *total the second total; *volId the source volume that could not be
// opened (25). Segments handed over as by ssStore.
int ssCopy(ssSession* session, tmTxnDesc* transaction, int32_t srcPoolId, const SegmentDesc* srcSegs,
           int32_t numSegs, int32_t targetPoolId, int32_t dataFormat, HiLo64 segGroupId, int32_t priority,
           HiLo64 bitfileSize, SegmentDesc** segs, int32_t* outNumSegs, SegmentDesc* inlineSlot, HiLo64* total,
           int32_t* volId);
// Makes a new bitfile (new server id and id) of the data of a stored one, in
// new frames; *dataFormat becomes 1 on success.
int ssClone(ssSession* session, tmTxnDesc* transaction, int32_t srcServerId, HiLo64 srcBitfileId,
            int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t numSegs, int32_t newServerId,
            HiLo64 newBitfileId, int32_t targetPoolId, int32_t priority, int32_t mountWaitMode,
            HiLo64 estimatedSize, SegmentDesc** segs, int32_t* outNumSegs, SegmentDesc* inlineSlot,
            HiLo64* total1, HiLo64* total2, int32_t* dataFormat);
// Writes a new bitfile `newAggrId` into the target pool from the regions
// (byte ranges of the stored data, in order) of aggregate `oldAggrId`, in
// new frames of the source's frame size. The target pool must be open in
// the transaction with space reserved. Segments handed over as by ssStore;
// the stored and occupied sizes and the data format code. 0, 20, 25 (the
// source pool unavailable, message 1430 once per session, or a source
// volume excluded), 35 a source frame failed its check, 36 and 37 a region
// outside the data, 159 a source volume is written in the transaction,
// 263, 266, 267, or the results of the segment calls.
int ssReconstruct(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 oldAggrId, int32_t priority,
                  int32_t srcPoolId, int32_t srcFormat, const HiLo64* regionOffsets, const HiLo64* regionLengths,
                  int32_t regionCount, const SegmentDesc* srcSegs, int32_t srcCount, HiLo64 newAggrId,
                  int32_t targetPoolId, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot,
                  HiLo64* storedSize, HiLo64* occupiedSize, int32_t* dataFormat);
// The regions of a reconstruction as the bitfile layer passes them on.
struct SsReconRegions {
  const HiLo64* offsets;
  const HiLo64* lengths;
  int32_t count;
};
// The volumes the session's output-volume choice must avoid (copied; a null
// session is ignored).
void ssSetExcludeVols(ssSession* session, const int32_t* volIds, int32_t count);

// ===========================================================================
// Sequential data streams over whole volumes of a device class
// (storage/ss_stream.cpp, storage/ss_stream_header.cpp)
// ===========================================================================

#include "kernel/strutil.h"

struct asSdStream;

// Stream uses: 0 export and import, 1 database dump and load, 2 database
// backup, 3 (no caller), 4 recovery-plan file, 5 database snapshot, 6
// recovery-plan file snapshot, 7 backup set.
constexpr int SS_SD_USES = 8;
// Results of the streams besides those of sequential storage.
enum SsSdResult {
  SS_SD_NO_MP_NOW = 23,
  SS_SD_NO_DRIVES = 24,
  SS_SD_READ_ERROR = 29,
  SS_SD_WRITE_ERROR = 31,
  SS_SD_DEVICE = 32,
  SS_SD_NO_OUTPUT_VOL = 33,
  SS_SD_NO_CLASS = 101,
  SS_SD_DISK_CLASS = 105,
  SS_SD_NO_NAMED_VOL = 167,
  SS_SD_BAD_HEADER = 240,
  SS_SD_OTHER_EXPORT = 241,
  SS_SD_OUT_OF_SEQUENCE = 242,
  SS_SD_LIBRARY = 280,
};
// The longest stream header a volume may announce; a longer one makes the
// volume's header invalid.
constexpr int32_t SS_SD_MAX_HEADER_LENGTH = 32768;

// `volNames` is a list ended by a null or empty entry (or null); it must
// stay valid while the stream is open. The header bytes are copied.
int ssOpenOutputSdStream(ssSession* session, const char* className, const char* const* volNames, int scratch,
                         int streamUse, int priority, const unsigned char* header, int32_t headerLength,
                         asSdStream** stream);
int ssWriteSdData(asSdStream* stream, const void* data, int32_t length);
// Closes the stream (null does nothing) and hands the names of the volumes
// written to *volumesUsed (an slist the caller frees, or null).
int ssCloseOutputSdStream(asSdStream* stream, int abort, slist* volumesUsed);
// 1 when the stream has already used a volume of that name (it wrote or read
// it to the end), else 0; sequential storage refuses such a volume again.
int ssSdStreamUsedVol(const asSdStream* stream, const char* volName);
int ssOpenInputSdStream(ssSession* session, const char* className, const char* const* volNames, int streamUse,
                        int namedOnly, int priority, int seqCheck, asSdStream** stream);
int ssReadSdData(asSdStream* stream, void* buffer, int32_t length);
int ssReadSdDataX(asSdStream* stream, void* buffer, int32_t length, int32_t* count);
int ssCloseInputSdStream(asSdStream* stream);
int ssGetSdHeader(asSdStream* stream, unsigned char** header, int32_t* headerLength, int32_t* volsProcessed);
void ssCancelSdMediaWaits(ssSession* session, const char* text);

// ===========================================================================
// The records that storage services share with their stores (sequential
// storage, disk storage) and with the bitfile layer: results, sizes, pool
// descriptors, the transaction part and the session
// ===========================================================================

#include "kernel/pk.h"

struct tmTxnDesc;
struct OutputStream;
struct ssSession;
struct ssTxnDesc;

enum SsResult {
  SS_OK = 0,
  SS_TOO_LARGE = 1,
  SS_NOT_READ_WRITE = 3,
  SS_FRAME_ERROR = 35,
  SS_NOT_FOUND = 101,
  SS_VOL_NOT_FOUND = 145,
  SS_LOCK_REFUSED = 262,
  SS_MEMORY = 263,
  SS_LOG_FULL = 264,
  SS_DB_FULL = 265,
  SS_NO_THREAD = 266,
  SS_INTERNAL = 267,
  SS_TXN_ABORTED = 268,
  SS_ID_REQUEST_FAILED = 274,
  SS_SEG_NOT_FOUND = 275,
  SS_POOL_NOT_FOUND = 321,
  SS_NO_NEXT_POOL = 322,
};

// Results of the catalogue operations (device classes, pools, volumes).
enum SsCatalogueResult {
  SS_CLASS_EXISTS = 100,
  SS_NOT_DELETABLE = 102,
  SS_NOT_UPDATABLE = 103,
  SS_IN_USE = 104,
  SS_BAD_FOR_STRATEGY = 105,
  SS_COPY_OF_DISK = 106,
  SS_IN_VOLHIST = 107,
  SS_BAD_VOL_NAME = 140,
  SS_AMBIGUOUS_VOL = 141,
  SS_VOL_EXISTS = 142,
  SS_VOL_IN_USE = 154,
  SS_VOL_LEASED = 155,
  SS_VOL_NOT_LEASED = 156,
  SS_OFFSITE_PRIMARY = 160,
  SS_DESTROYED_COPY = 161,
  SS_VOL_RESTORING = 165,
  SS_END_OF_QUERY = 260,
  SS_NO_DATABASE = 272,
  SS_POOL_EXISTS = 320,
  SS_NEXT_CYCLE = 323,
  SS_PRIMARY_REFERENCED = 324,
  SS_POOL_HAS_VOLS = 325,
  SS_POOL_IN_USE = 326,
  SS_HIGH_BELOW_LOW = 327,
  SS_BAD_FOR_COPY = 328,
  SS_NEXT_IS_COPY = 329,
  SS_NO_RECLAIM_POOL = 330,
  SS_RECLAIM_IS_COPY = 331,
  SS_RECLAIM_NOT_SEQ = 332,
  SS_NO_MAXSCRATCH = 333,
  SS_NEXT_NOT_SEQ = 334,
  SS_RECLAIM_IS_SELF = 335,
  SS_BAD_FOR_FORMAT = 336,
  SS_NEXT_NAS_FORMAT = 337,
  SS_COPY_LIST_UNKNOWN = 338,
  SS_COPY_LIST_PRIMARY = 339,
  SS_COPY_LIST_SELF = 340,
  SS_COPY_REFERENCED = 341,
  SS_RECLAIM_NAS_FORMAT = 342,
  SS_COPYCONTINUE_ALONE = 343,
};

// Kinds of the catalogue actions recorded in a transaction.
enum SsActionKind {
  SS_ACT_DEFINE_POOL = 1,
  SS_ACT_DELETE_POOL = 2,
  SS_ACT_UPDATE_POOL = 3,
  SS_ACT_DEFINE_VOL = 4,
  SS_ACT_DELETE_VOL = 5,
  SS_ACT_UPDATE_VOL_ACCESS = 6,
  SS_ACT_DEFINE_CLASS = 7,
  SS_ACT_DELETE_CLASS = 8,
  SS_ACT_UPDATE_CLASS = 9,
  SS_ACT_RENAME_POOL = 10,
};

constexpr int SS_POOL_SLOTS = 999;
constexpr int SS_VOL_CACHE_ENTRIES = 5;
constexpr int SS_VOL_NAME_SIZE = 4097;
constexpr int SS_POOL_NAME_SIZE = 32;
constexpr int SS_CLASS_NAME_SIZE = 32;
constexpr int SS_MAX_COPY_POOLS = 10;
constexpr int SS_ATTRIB_COUNT = 32;      // device class attributes, columns 4 to 35
constexpr int SS_ATTRIB_PLACE = 4096;    // bytes of one attribute's place
constexpr int SS_STRATEGY_DISK = 10;
constexpr int SS_STRATEGY_SEQ = 30;
constexpr int SS_CACHE_LIFE_SECONDS = 29;
constexpr int SS_INIT_TRIES = 600;
constexpr int SS_INIT_DELAY_MS = 500;

// ===========================================================================
// Records
// ===========================================================================

// The sequential extension of a pool descriptor (sequential storage's own
// record; the storage services refresh its counters in the storage agent).
struct asPoolDesc {
  struct ssPoolDesc* pool;
  int32_t definedVols;
  int32_t emptyVols;
  int32_t scratchVols;
  int32_t reservedScratchVols;
};

struct ssPoolDesc {
  char name[SS_POOL_NAME_SIZE];
  int32_t poolId;
  int32_t strategy;
  int32_t classId;
  char className[SS_CLASS_NAME_SIZE];
  int32_t dataFormat;
  int32_t nextPoolId;
  int32_t reclaimPoolId;
  int32_t highMig;
  int32_t lowMig;
  int32_t migProcess;
  int32_t access;
  HiLo64 maxSize;
  int32_t cache;
  int32_t collocate;
  int32_t reclaim;
  int32_t maxScratch;
  int32_t reuseDelay;
  int32_t migDelay;
  int32_t migContinue;
  int32_t copyPoolIds[SS_MAX_COPY_POOLS];
  int32_t numCopyPools;
  int32_t copyContinue;
  int32_t crcData;
  int32_t verifyData;
  int32_t slot;       // -1 while the descriptor has none
  int32_t openCount;  // transactions that have the pool open
  int32_t pending;    // defined in a transaction not yet committed
  int32_t deleting;   // a deletion runs
  void* dsExt;        // disk storage's extension
  asPoolDesc* asExt;  // sequential storage's extension
};

struct ssVolCacheEntry {
  int32_t inUse;
  int32_t volId;
  int32_t poolId;
  int16_t strategy;
  char volName[SS_VOL_NAME_SIZE];
  PackedDate filled;
};

struct ssOpenSeg;
struct ssLeasedVol;

struct ssVars {
  MutexHandle mutex;
  int32_t LastClassId;
  int32_t HwmClassId;
  XLatch classIdLatch;
  int32_t LastPoolId;
  int32_t LastCopyPoolId;
  int32_t HwmPoolId;
  int32_t LwmCopyPoolId;
  XLatch poolIdLatch;
  int32_t LastVolId;
  int32_t HwmVolId;
  XLatch volIdLatch;
  ssPoolDesc* pools[SS_POOL_SLOTS];
  ssSession* sessions;
  ssLeasedVol* leasedVols;
  ssOpenSeg* openSegs;
  int32_t lastSessId;
  int32_t halt;
  ConditionHandle haltCondition;
  void* dsAnchor;
  void* asAnchor;
  int32_t utilityMode;
  int32_t initialised;
  ssVolCacheEntry volCache[SS_VOL_CACHE_ENTRIES];
};


// A written segment of a bitfile.
struct SegmentDesc {
  int32_t volId;
  int32_t start;
  int32_t offset;
  HiLo64 size;
};

struct ssOpenPool {
  ssOpenPool* next;
  ssPoolDesc* pool;
};

struct ssAllocPool {
  ssAllocPool* next;
  ssPoolDesc* pool;
};

// A catalogue action recorded in a transaction; the payload belongs to the
// recording operation.
struct ssAction {
  ssAction* next;
  ssAction* prev;
  int32_t kind;
  void* payload;
};

constexpr int SS_MAX_SINKS = 11;
// Sequential pools whose attributes one transaction remembers having
// refreshed from the database server (storage agent).
constexpr int SS_TXN_REFRESHED_POOLS = 8;

struct ssTxnDesc {
  tmTxnDesc* txn;
  int32_t failed;
  ssSession* session;
  // Identity of the current transfer.
  int32_t transferType;
  int32_t serverId;
  HiLo64 segGroupId;
  int32_t mpPriority;
  int32_t mountWaitMode;
  int32_t callerValue;
  int32_t firstPoolId;
  ssOpenPool* openPools;
  ssPoolDesc* reservation;
  ssAllocPool* cpReservations;
  // Source and sink sides.
  int32_t srcPoolId;
  int32_t srcStrategy;
  int32_t sinkPoolId;
  int32_t sinkStrategy;
  // The primary destination's written segments.
  SegmentDesc* segs;
  int32_t numSegs;
  int32_t maxSegs;
  HiLo64 total1;
  HiLo64 total2;
  // Simultaneous write: transfer sink attribute descriptors (index 0 the
  // primary pool, 1 to 10 copy pools), each naming its pool.
  int32_t numSinkAttrs;
  void* sinkAttrs[SS_MAX_SINKS];
  int32_t sinkAttrPoolIds[SS_MAX_SINKS];
  // ... and sequential storage's transaction part (asTxnDesc) of each copy
  // destination (the primary's is asTxn below).
  void* sinkAttrAsTxn[SS_MAX_SINKS];
  ssAction* firstAction;
  ssAction* lastAction;
  void* dsTxn;
  void* asTxn;
  // Reading side of the current transfer (retrieve, copy, clone): the
  // source pool's name and further value, its segments, and where reading
  // starts and ends (storage/README.md, "Transfers").
  char srcPoolName[SS_POOL_NAME_SIZE];
  int32_t srcPoolValue;
  char sinkPoolName[SS_POOL_NAME_SIZE];
  SegmentDesc* srcSegs;
  int32_t srcNumSegs;
  HiLo64 bytesToSkip;
  int32_t bytesToSkipInFrame;
  HiLo64 lastByte;
  int32_t lastByteVolId;
  int32_t twoSidedSegs;
  // Whether the client may be asked to mount a volume of a retrieve.
  int32_t mediaMountAllowed;
  // The pools this transaction has looked up through SsFindPoolOfTxn since
  // it began: in the storage agent each is refreshed once a transaction.
  int32_t refreshedPools[SS_TXN_REFRESHED_POOLS];
  int32_t numRefreshedPools;
};

// A segment that a transfer has open.
struct ssOpenSeg {
  char eye[8];  // "SSOPNSEG"
  ssOpenSeg* next;
  ssOpenSeg* prev;
  int32_t sessId;
  int32_t volId;
  int32_t start;
  int32_t offset;
  int32_t locked;
  int32_t deallocated;
  int32_t threadId;
};

// The lease of a volume to a storage-service session: in the anchor's list
// and in its session's list, at most one per volume.
struct ssLeasedVol {
  ssLeasedVol* next;
  ssLeasedVol* prev;
  ssLeasedVol* sessNext;
  ssLeasedVol* sessPrev;
  int32_t mode;  // 1 delete, otherwise access
  char volName[SS_VOL_NAME_SIZE];
  int32_t volId;
  int32_t poolId;
  int32_t strategy;
  int32_t sessId;
  int32_t tag;
};

// An in-use volume of sequential storage, as SHOW VOLINUSE reports it.
struct SsAcquiredVol {
  int32_t open;
  void* mpHandle;
  int32_t intendedUse;
  int32_t acquireMode;
  int32_t removalPending;
};

// What a volume's store reports of it for a query.
struct SsVolStatus {
  int32_t access;
  int32_t status;
  double capacity;
  double pctUsed;
  double pctReclaim;
  char location[256];
  int32_t value;  // disk storage's further value
  // Sequential storage's further fields, as its status query gives them.
  int32_t scratch, errorState, numSides, timesMounted, writePass, writeErrors, readErrors, moveState;
  PackedDate lastWriteDate, lastReadDate, pendingDate, moveDate;
};

// The repair thread's control record.
struct SsOrphanSegCtl {
  OutputStream* stream;
  char volName[SS_VOL_NAME_SIZE];
};

// Buffer configurations.
enum SsBufConfig { SS_BUF_NONE = 0, SS_BUF_SMALL = 1, SS_BUF_DEFAULT = 2, SS_BUF_MEDIUM = 3, SS_BUF_LARGE = 4,
                   SS_BUF_XLARGE = 5 };
// Transfer kinds of the buffer choice.
enum SsTransferKind { SS_XFER_STORE = 1, SS_XFER_RETRIEVE = 2, SS_XFER_COPY = 3, SS_XFER_RECON = 4 };

// The handshake of one auxiliary thread of reconstruction.
struct ssAuxHandshake {
  int32_t started;
  int32_t go;
  ConditionHandle goCond;
  int32_t idle;
  ConditionHandle idleCond;
  int32_t terminate;
  ConditionHandle terminateCond;
  int32_t threadNumber;  // joined at the session's end
};

constexpr int SS_WAIT_EVENT_SLOTS = 5;

typedef void (*SsEventFunc)(void* userData, int eventCode, void* record);

// Where a session's partial retrieves of one stored object in a sequential
// pool read on from (storage/ss_rtrv_held.cpp): the object's identity, the
// next object byte, the frame read last and the stream position after it.
constexpr int32_t SS_HOLD_SEGS = 8;
struct ssRtrvHold {
  int32_t active;  // the next piece of the same object may read on
  int32_t serverId;
  HiLo64 bitfileId;
  int32_t poolId;
  int32_t dataFormat;
  int32_t numSegs;
  SegmentDesc segs[SS_HOLD_SEGS];
  uint64_t nextOffset;  // the object byte where the next piece starts
  uint64_t readAt;      // the stored-stream byte the input reads next
  int32_t segIndex;     // the segment sequential storage holds open, or -1
  unsigned char* frame; // `frameSize` bytes of the stream from a frame's start
  int32_t frameSize;
  int32_t have;         // stream bytes in `frame`
  int32_t frameLen;     // 0, or the checked frame at its start (header + data)
  uint64_t frameObjAt;  // the object byte of that frame's first data byte
  uint32_t nextSeq;     // the sequence number of the frame after it
};

struct ssSession {
  char eye[8];  // "SSSESION"
  ssSession* next;
  ssSession* prev;
  MutexHandle mutex;
  int32_t SessId;
  int32_t procNum;
  int32_t threadId;
  void* owner;
  int32_t kind;
  ssLeasedVol* leasedVols;
  int32_t* srcVolList;
  int32_t srcVolCount;
  int32_t srcVolInline;
  int32_t msg1430Issued;
  int32_t* excludeDiskVols;
  int32_t excludeDiskCount;
  unsigned char lastFrameHdr[32];
  int32_t* excludeVols;
  int32_t excludeVolCount;
  void* mountCount;
  // Buffer configuration group.
  int32_t bufConfig;
  int32_t allocConfig;
  unsigned char* buf1;
  unsigned char* buf2;
  int32_t transBufSize;
  unsigned char* fillBuf;
  unsigned char* drainBuf;
  // Write handshake.
  int32_t wrCount;
  int32_t wrBufIsEmpty;
  ConditionHandle wrBufIsEmptyCond;
  int32_t wrBufIsFull;
  ConditionHandle wrBufIsFullCond;
  // A store's full fill buffer left for a sink still draining the other
  // (HandOverFull): its byte count, taken by the sink when it is done.
  int32_t handOffReady;
  int32_t handOffCount;
  // Frame state.
  unsigned char* curFrameHdr;
  int32_t nextFrameSeq;
  unsigned char* bufPtr;
  int32_t bufLeft;
  int32_t noDataYet;
  void* xferBlock;
  int32_t ending;
  // Second transfer side (reconstruction).
  unsigned char* recBlocks[4];
  int32_t recBufSize;
  unsigned char* recFill1;
  unsigned char* recDrain1;
  int32_t wr2Count;
  ConditionHandle wr2Conds[3];
  unsigned char* recFill2;
  unsigned char* recDrain2;
  int32_t keepMP;
  int32_t sourceRc;
  int32_t sinkRc;
  ssTxnDesc* curTxnDesc;
  // Auxiliary thread handshake.
  int32_t auxStarted;
  int32_t auxGo;
  ConditionHandle auxGoCond;
  int32_t auxIsSink;
  int32_t auxIdle;
  ConditionHandle auxIdleCond;
  int32_t auxTerminate;
  ConditionHandle auxTerminateCond;
  ssAuxHandshake aux1;
  ssAuxHandshake aux2;
  void* asSession;
  // Event registration.
  int32_t eventsRegistered;
  SsEventFunc eventFunc;
  void* eventUserData;
  void* waitEvents[SS_WAIT_EVENT_SLOTS];
  // Media-mount relay.
  int32_t mountReqPending;
  ConditionHandle mountReqCond;
  int32_t mountVolId;
  int32_t mountReq1;
  int32_t mountReq2;
  int32_t mountReply;
  int32_t mountRc;
  // The client's media-mount state (0 never asked, 1 asked, 2 asked not to
  // be asked again) and the volume it agreed to wait for.
  int32_t mediaMountState;
  int32_t mediaMountVolId;
  // Storage plug-in.
  int32_t spiType;
  void* spiHandle;
  void* remoteBlocks;
  // The path source of a session whose data move over a remote path (a data
  // mover or another storage agent reaches the drive): with `remoteAccess`
  // set, the source's name, its remote type and its source type go with the
  // session's mount-point requests. 0: native access.
  int32_t remoteAccess;
  char remoteSrcName[65];
  int32_t remoteType;
  int32_t remoteSrcType;
  // Simultaneous write.
  int32_t swEnabled;
  unsigned char** bufQSlots;
  int32_t bufQNumSlots;
  int32_t swBufConfig;
  int32_t swAllocConfig;
  int32_t swBufSize;
  int32_t swKind;
  int32_t numSinkDescs;
  void* sinkDescs[SS_MAX_SINKS];
  // Of each sink (index 0 the primary pool): the result with which it was
  // dropped from the current store (0: not dropped) and sequential
  // storage's session part (asSession; the primary's is asSession below).
  int32_t sinkResults[SS_MAX_SINKS];
  void* sinkAsSessions[SS_MAX_SINKS];
  // The device classes of a simultaneous-write store (ssSWClass records,
  // filled and owned by sequential storage).
  void* swClasses[SS_MAX_SINKS];
  int32_t startIndex;
  int32_t numSinksStarted;
  int32_t sfNextSeq;
  // The client session that media-mount requests go to (null: none).
  struct SessionDescriptor* clientSession;
  // The auxiliary thread's number (joined at its end).
  int32_t auxThreadNumber;
  // The wait-event slots of the simultaneous-write destinations 1 to 10:
  // mount-point wait, output volume mount wait, output volume access wait.
  void* sinkWaitEvents[SS_MAX_SINKS][3];
  // Simultaneous write: the buffer queue's slot list and counters, the
  // end-of-data mark, the acknowledgements still pending and the three
  // conditions (storage/ss_swrite_queue.cpp, storage/ss_swrite.cpp).
  struct ssBuffDesc* bufQList;
  int32_t BufQFront;
  int32_t BufQRear;
  int32_t BufQNumUsedSlots;
  int32_t SourceBufCounter;
  int32_t bufQEodSignalled;
  int32_t swPendingAcks;
  ConditionHandle bufQSlotFreeCond;
  ConditionHandle bufQBufAvailCond;
  ConditionHandle swSinkDoneCond;
  // Serialises the sinks' segment calls: sequential storage's calls of one
  // transaction (volume choice, catalogue rows) run one at a time.
  MutexHandle swSegMutex;
  // The running reconstruction's shared state (storage/ss_reconstruct.cpp).
  void* reconCtl;
  // The held place of the session's partial retrieves, and whether the
  // calling thread reads the source itself now (a media-mount request is
  // then sent from it, not relayed to it).
  ssRtrvHold rtrvHold;
  int32_t callerReads;
};

// ===========================================================================
// Entries of storage services that their stores and the bitfile layer call
// (leases, audits by id, look-ups, sessions, allocation, segments, wait
// events)
// ===========================================================================

// Leases and the volume rows the stores keep (storage/ss_volume.cpp).
int ssLeaseVolId(ssSession* session, tmTxnDesc* transaction, int32_t volId, int32_t mode, int32_t tag,
                 int32_t* holderTag);
void ssUnleaseVolId(ssSession* session, int32_t volId);
int SsInsertVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId, int32_t strategy,
                   const char* administrator);
int SsRemoveVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId);
// The tests by id and the re-creation of a lost volume for the stores'
// audits (storage/ss_audit.cpp).
int ssTestPoolId(tmTxnDesc* transaction, const char* auditName, int32_t poolId, int* found, char* poolName,
                 int32_t* strategy, int32_t* classId);
int ssTestVolId(tmTxnDesc* transaction, const char* auditName, int32_t volId, int* found, char* volName);
int SsTestClassId(tmTxnDesc* transaction, const char* auditName, int32_t classId, int* found, int32_t* strategy);
int SsReCreateVolume(tmTxnDesc* transaction, const char* auditName, const char* volName, int32_t volId,
                     int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator);
// The anchor, look-ups, locks and pools opened in a transaction.
ssVars* SsAnchor();
ssPoolDesc* SsFindPool(int32_t poolId);
// SsFindPool for a transaction's store, retrieve or deallocation (mutex
// held): the first look-up of a pool in the transaction refreshes it as
// SsFindPool does, later ones return the descriptor so refreshed.
ssPoolDesc* SsFindPoolOfTxn(ssTxnDesc* descriptor, int32_t poolId);
int SsGetClassName(tmTxnDesc* transaction, int32_t classId, char* name);
int SsTestVol(tmTxnDesc* transaction, const char* volName, int32_t* volId, int32_t* poolId, int32_t* strategy);
int SsTestVolInList(int32_t volId, const int32_t* list, int count);
ssLeasedVol* SsFindLeasedVol(int32_t volId);
int SsLockVolName(tmTxnDesc* transaction, const char* volName, int mode);
int ssOpenPoolByName(tmTxnDesc* transaction, const char* name, int32_t* poolId, int32_t* strategy);
int ssOpenPoolById(tmTxnDesc* transaction, int32_t poolId, int32_t* strategy);
int ssOpenNextPoolById(tmTxnDesc* transaction, int32_t poolId, int32_t* nextPoolId, int32_t* strategy);
int SsAssignVolId(uint32_t* volumeId);
ssTxnDesc* SsParticipate(tmTxnDesc* transaction);
// Sessions.
int ssBeginSession(int kind, void* owner, ssSession** session);
void ssEndSession(ssSession* session);
void ssRegisterEventFunc(ssSession* session, SsEventFunc function, int32_t procNum, void* userData);
void ssRegisterMountCountFunc(ssSession* session, void* record);
void ssResetSession(ssSession* session);
void ssSetKeepMP(ssSession* session, int flag);
int ssGetMountedDrive(ssSession* session, char* driveName, char* deviceName);
// Space allocation and open segments.
int ssAlloc(ssSession* session, tmTxnDesc* transaction, int32_t poolId, int purpose, HiLo64 size,
            const int32_t* include, int count);
int ssSWAlloc(ssSession* session, tmTxnDesc* transaction, int32_t poolId, int purpose, HiLo64 size,
              const int32_t* include, int count);
ssPoolDesc* SsSWGetAllocCpDesc(ssTxnDesc* descriptor, int32_t poolId);
int ssDealloc(tmTxnDesc* transaction, int32_t poolId, const SegmentDesc* segment, HiLo64 logicalSize);
int ssLockSeg(tmTxnDesc* transaction, int32_t volId, int32_t start, int32_t offset);
int SsAddSegment(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size);
int SsSWAddSegment(ssTxnDesc* descriptor, int destination, int32_t volId, int32_t start, int32_t offset,
                   HiLo64 size);
int SsDoRepairSegmentsThread(void* control);
int ssRepairVolSegInfo(OutputStream* stream, const char* volName);
// The segment list of a simultaneous-write destination (the sink attribute
// descriptor's list).
struct SsSegList {
  SegmentDesc* segs;
  int32_t numSegs;
  int32_t maxSegs;
  // The bytes written to the destination (sequential storage adds them as
  // it writes; equal on sequential volumes).
  HiLo64 total1;
  HiLo64 total2;
};
// Sent by sequential storage on the auxiliary thread while it opens a
// segment for reading: the calling thread asks the client to mount the
// volume. 0 with *reply; 28 at once when the sink has failed; 267 when the
// request could not be sent.
int SsSendMediaMount(ssSession* session, int32_t volId, int32_t request1, int32_t request2, int32_t* reply);
// Wait events (codes 1 and 2; 3 to 6; 7 to 10 and 20 to 23) for the
// session's registered event function; `destination` 0, or a
// simultaneous-write destination.
void SsSendMpEvent(ssSession* session, int code, int32_t waitKind, const char* inputName, const char* outputName,
                   int destination);
void SsSendMountEvent(ssSession* session, int code, const char* volName, int destination);
void SsSendVolEvent(ssSession* session, int code, const char* volName, int destination);
// Wait-event records as the event function receives them.
constexpr int SS_EVENT_POOL_NAME = 31;
struct ssMpWaitEvent {
  int32_t waitKind;  // 1 input mount point, 2 output, 3 both
  int32_t poolId;
  char poolName[SS_EVENT_POOL_NAME];
  char inputName[31];
  char outputName[34];
};
struct ssVolEventRecord {  // ssMountWaitEvent, ssVolWaitEvent, ssSetVolEvent
  int32_t poolId;
  char poolName[SS_EVENT_POOL_NAME];
  char volName[SS_VOL_NAME_SIZE];
};
// Ends the session's simultaneous write: its sink threads, the sinks'
// sequential sessions and its buffers.
void SsSWCleanupEnv(ssSession* session);

// ===========================================================================
// Calls up the floors (storage/ss_catalogue_calls.cpp)
// ===========================================================================

// Storage services stand beneath the catalogue: the deletion of an
// inventory object (the disk audit's repair of a damaged object) and the
// media-mount verb to a client node go through this vector, which the
// start-up fills with the inventory's and the node sessions' own calls
// when the program is loaded. An empty slot answers as a component that is
// not there: imDeleteObject 19, ndSendMediaMount -1.
struct SessionDescriptor;
struct SsCatalogueCalls {
  int (*imDeleteObject)(tmTxnDesc** txn, uint64_t objId, int force, int withDependents, int* count, int expireMode,
                        int* committed);
  int (*ndSendMediaMount)(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                          int32_t* reply);
};
// Copies the vector (null: every slot empty).
void ssSetCatalogueCalls(const SsCatalogueCalls* calls);
