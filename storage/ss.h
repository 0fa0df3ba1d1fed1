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
int asOpenOutputSdStream(ssSession* session, const char* className, const char* const* volNames, int scratch,
                         int streamUse, int priority, const unsigned char* header, int32_t headerLength,
                         asSdStream** stream);
int asWriteSdData(asSdStream* stream, const void* data, int32_t length);
// Closes the stream (null does nothing) and hands the names of the volumes
// written to *volumesUsed (an slist the caller frees, or null).
int asCloseOutputSdStream(asSdStream* stream, int abort, slist* volumesUsed);
// 1 when the stream has already used a volume of that name (it wrote or read
// it to the end), else 0; sequential storage refuses such a volume again.
int ssSdStreamUsedVol(const asSdStream* stream, const char* volName);
int asOpenInputSdStream(ssSession* session, const char* className, const char* const* volNames, int streamUse,
                        int namedOnly, int priority, int seqCheck, asSdStream** stream);
int asReadSdData(asSdStream* stream, void* buffer, int32_t length);
int asReadSdDataX(asSdStream* stream, void* buffer, int32_t length, int32_t* count);
int asCloseInputSdStream(asSdStream* stream);
int asGetSdHeader(asSdStream* stream, unsigned char** header, int32_t* headerLength, int32_t* volsProcessed);
void asCancelSdMediaWaits(ssSession* session, const char* text);
