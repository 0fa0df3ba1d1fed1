// ss: storage services. Device classes, storage pools and volumes, the device
// configuration file, the result codes. Each part keeps its declarations in a
// section of its own; the transfers (ss_xfer.h), the streams (ss_stream.h),
// the database volumes (ss_dbvol.h) and the records shared with the stores
// (ss_records.h) have headers of their own.
#pragma once

#include <cstdint>
#include <cstdio>

// What the includers of this header have always had with it: the engine's
// storage vector and volume records, and the string lists.
#include "database/dbvec.h"
#include "database/lvm.h"
#include "kernel/strutil.h"
// The sizes, strategies and records that storage services share with their
// stores, kept beneath them by sequential storage.
#include "sequential/as_store.h"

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
// The retrieves of a client verb
// ===========================================================================

// While a retrieve verb of a client reads its objects on this thread
// (between ssHoldPoolAnswers(1) and ssHoldPoolAnswers(0)), the attributes
// of a sequential pool that the storage agent asked of its database server
// for one object serve the verb's next objects, which read in transactions
// of their own, instead of being asked again for each.
void ssHoldPoolAnswers(int hold);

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
// The records that storage services share with their stores (sequential
// storage, disk storage) and with the bitfile layer: results, sizes, pool
// descriptors, the transaction part and the session
// ===========================================================================

#include "kernel/pk.h"

struct tmTxnDesc;
struct OutputStream;
struct ssSession;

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

constexpr int SS_ATTRIB_COUNT = 32;      // device class attributes, columns 4 to 35
constexpr int SS_ATTRIB_PLACE = 4096;    // bytes of one attribute's place
constexpr int SS_CACHE_LIFE_SECONDS = 29;
constexpr int SS_INIT_TRIES = 600;
constexpr int SS_INIT_DELAY_MS = 500;

// ===========================================================================
// Calls up the floors (storage/ss_catalogue_calls.cpp, ss_road_calls.cpp)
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

// Storage services stand beneath the bitfile layer, the database backup and
// the library manager too: the bitfile layer's audit of its tables and its
// look-up of a segment's owner for the disk audit, whether a storage-pool or
// volume restore is restoring a volume, the volume history's look-ups of a
// volume name and of a device class, and the library manager's lines of the
// device configuration file go through this vector, which the start-up
// fills with those components' own calls when the program is loaded. An
// empty slot answers as a component that is not there: bfTestVolRestoreInProg
// 0 (no restore runs), every other slot SS_ROAD_ABSENT, which its caller
// treats as a failure (the audit and the volume's definition stop, the file
// is not written).
constexpr int SS_ROAD_ABSENT = -1;
struct AuditControl;
struct SsRoadCalls {
  int (*bfAuditDB)(const char* auditName, AuditControl* control);
  int (*bfExistsSegment)(tmTxnDesc* transaction, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                         int32_t offset, int* found, uint64_t* bitfileId);
  int (*bfTestVolRestoreInProg)(int32_t volId, int32_t poolId);
  int (*icIsVolumeUsed)(tmTxnDesc* transaction, const char* volName, int* used);
  int (*icDevClassInVolHist)(tmTxnDesc* transaction, const char* className, int* named);
  int (*MmsWriteLibs)(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
  int (*MmsWriteDrives)(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
  int (*MmsWriteLibInventory)(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
};
// Copies the vector (null: every slot empty).
void ssSetRoadCalls(const SsRoadCalls* calls);
