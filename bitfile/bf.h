// bf: bitfile services. Client objects and aggregates stored as bitfiles in
// storage pools, with their sessions, transactions and locks. Each part keeps
// its declarations in a section of its own.
#pragma once

// ===========================================================================
// Results of bitfile services
// ===========================================================================

// The codes that bitfile services return, among them those of a store
// (bfCreate, bfEndObject) that the client sessions tell apart. The transfer
// results of storage services that become them are in brackets.
enum BfResult {
  BF_OK = 0,
  BF_NOT_FOUND = 1,
  // The pool chain ended without a pool that took the object: some pool had
  // no space or was not writable (BF_NO_SPACE), or it was too large for
  // every pool (BF_TOO_LARGE).
  BF_NO_SPACE = 2,
  BF_TOO_LARGE = 3,
  BF_SEG_CANCELLED = 4,      // a source segment was cancelled (20)
  BF_WRITE_ERROR = 7,        // (31)
  BF_DEVICE_ERROR = 8,       // (32)
  BF_SOURCE_FAILED = 9,      // the data source failed (27)
  BF_SINK_FAILED = 10,       // a destination of a simultaneous write failed
  BF_INTEGRITY_ERROR = 11,   // the source failed its checks (22, 35)
  BF_NO_DATA = 12,           // (21)
  BF_NO_OUTPUT_VOLUME = 13,  // (33)
  BF_NO_MOUNT_POINT = 14,    // (26)
  BF_UNAVAILABLE = 15,       // pool or volume unavailable (25)
  BF_NO_MP_NOW = 16,         // no mount point at this time (23)
  BF_NO_MP_EVER = 17,        // no mount point the pool could ever get (24)
  BF_CANCELLED = 18,         // (34)
  BF_ESTIMATE_TOO_SMALL = 23,   // the estimate was too small (4)
  BF_AGGREGATE_TOO_LARGE = 24,  // the open aggregate grew past 4 GiB
  BF_OFFSET_BEYOND = 25,     // a retrieve's offset at or past the end (36)
  BF_RANGE_BEYOND = 26,      // a retrieve's range past the end (37)
  BF_NO_POOL = 40,
  BF_LOCK_REFUSED = 82,
  BF_NO_MEMORY = 83,
  BF_NO_THREAD = 84,
  BF_LOG_FULL = 85,
  BF_DB_FULL = 86,
  BF_INTERNAL = 87,
  BF_TXN_ABORTED = 88,
  BF_BAD_FORMAT = 90,        // the pool's data format does not allow it (336)
  // A simultaneous write: a copy pool refused the object, or its space could
  // not be allocated.
  BF_COPY_REFUSED = 130,
  BF_COPY_ALLOC_FAILED = 131,
};

// ===========================================================================
// Start-up of bitfile services
// ===========================================================================

// Creates the bitfile services anchor (slot 9) and starts the sequential
// store. 0, or non-zero on failure.
int bfInit();

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of bitfile services with their column counts, for the database's
// column registry: the number of tables (4), with the list in *list.
int bfGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;

// Creates the bitfile tables in the installation transaction: 0, or non-zero.
int bfInstall(tmTxnDesc* transaction, PackedDate installDate);

// Cancels the media waits of a bitfile session in the name of `adminName`
// (its queued mount-point request, its wait for a volume, its pending input
// and output mounts): 0; a null session or one that is not a live bitfile
// session does nothing.
int bfCancelMediaWaits(void* bfSession, const char* adminName);

// ===========================================================================
// Where a logical file is stored (the no-query restore's list builder)
// ===========================================================================

#include <cstdint>

// A retrieve-order record ("RestoreOrder") is 32 bytes, each field in the
// machine's order: the volume id of the object's first segment (4 bytes, 0
// on disk or unknown), its 64-bit position on that volume, the 64-bit
// offset of the logical file inside its aggregate, the cache tag (4 bytes,
// BF_ORDER_CACHE_TAG when the next field is valid) and the 64-bit id of the
// aggregate whose volume and position the record holds. Only the bitfile
// layer writes it; others read it through the accessors.
constexpr int BF_RTRV_ORDER_SIZE = 32;
constexpr uint32_t BF_ORDER_CACHE_TAG = 0x414F4F40;
int32_t bfOrderVolume(const uint8_t* order);
uint64_t bfOrderPosition(const uint8_t* order);
uint64_t bfOrderOffset(const uint8_t* order);
uint32_t bfOrderTag(const uint8_t* order);
uint64_t bfOrderAggregate(const uint8_t* order);
// Sets every field (the tag when `aggregate` is not 0).
void bfSetOrder(uint8_t* order, int32_t volume, uint64_t position, uint64_t offset, uint64_t aggregate);
// Sets volume, position and offset; the tag and the aggregate stay.
void bfSetOrderPlace(uint8_t* order, int32_t volume, uint64_t position, uint64_t offset);

// Where the logical file `objId` lies: the aggregate holding it (0 when it
// is not aggregated; in: the aggregate of the previous call), its length (0
// when no store holds it), its retrieve order and 1 in *onDisk when it is in
// a random-access pool: 0, or a code.
int bfGetRtrvInfo(tmTxnDesc* transaction, int32_t serverId, uint64_t objId, int lockFlag, uint64_t* aggId,
                  uint64_t* length, uint8_t* rtrvOrder, int* onDisk);

// The retrieve order of `objId` into the record (whose tag and aggregate say
// what the previous call of a restore found): `strategyHint` 30 asks the
// sequential store only. 0, 1 no copy (the order preset), or a code.
int bfGetRtrvOrder(tmTxnDesc* transaction, uint64_t objId, int32_t strategyHint, uint8_t* order);
// The 16-bit sort key of an object's retrieve order as two words.
void bfCompressRestoreOrder(const uint8_t* order, uint64_t objId, uint32_t* word1, uint32_t* word2);
// Whether the object lies on sequential media: 0 and *flag 1 when it is in
// the sequential store (*lastAggr the aggregate looked at), or a code.
int bfIsAuxFile(tmTxnDesc* transaction, uint64_t objId, uint64_t* lastAggr, int* flag);

// The data sink of a retrieve: 0, or a failure (13: the data is damaged).
using BfDataSink = int (*)(void* context, const unsigned char* data, int32_t length);
// Reads `length` bytes (0: to the end) from `offset` of logical file `objId`
// into the sink: 0, 25 offset at or past the end, 26 range past the end, 88
// the retrieve's transaction aborted at its end, or a store's code.
int bfRtrv(void* session, uint64_t objId, uint64_t offset, uint64_t length, int mountWait, int processFlag,
           int noLock, BfDataSink sink, void* context);
// After a failed retrieve, names the volume that could not be read.
void bfDisplayBadRtrvVol(tmTxnDesc* transaction, void* session);

// ===========================================================================
// Bitfile sessions and retrieve order (table/smbf*.cpp call these)
// ===========================================================================

#include <cstdint>

#include "kernel/pk.h"

constexpr int BF_SESSION_RETRIEVE = 6;  // operation type of a retrieve

// Opens a bitfile session for operation `type`: 0 and the session in
// *session, or a code.
int bfBeginSession(int type, void** session);
// Closes a bitfile session (null does nothing): 0.
int bfEndSession(void* session);
// The expected aggregate size, the keep-mount-point flag and the media-event
// callback of a bitfile session: 0 or a code.
int bfSetAggregateSize(void* session, HiLo64 size);
int bfSetKeepMP(void* session, int keep);
int bfRegisterEventFunc(void* session, void (*callback)(void* owner, int type, void* record), void* owner);
// The same with the key the session records for the callback.
int bfRegisterEventFunc(void* session, void (*callback)(void* owner, int type, void* record), int32_t key,
                        void* owner);
// ===========================================================================
// Object creation and the end of a client's stored data (the client node
// session's calls; bitfile/bf_create.cpp)
// ===========================================================================

struct tmTxnDesc;

// The data source of a store: up to `wanted` bytes into `buffer`, their
// count in *got (0 at the end of the data). 0, or non-zero when the source
// failed.
using BfDataSource = int (*)(void* context, unsigned char* buffer, uint32_t wanted, uint32_t* got);

// Creates the bitfile of object `objId` in the hierarchy of `poolName`
// (gathering small objects into an aggregate when `aggregate` is 1) and
// pulls its data from `source` until the end: 0 or a bitfile result code (2
// and 3 no pool could take it, 9 the source failed, 14 no mount point, 83,
// 87, ...). `mountMode` 0 waits for a mount point, 1 tries once, 2 takes
// none.
int bfCreate(void* session, tmTxnDesc* transaction, uint64_t objId, uint64_t estimate, uint64_t size, int32_t nodeId,
             int32_t clusterKey, const char* poolName, int mountMode, BfDataSource source, void* context,
             int32_t aggregate);
// Ends the open aggregate of the session: 0 and the largest aggregate size
// seen in *size, or a bitfile result code (23 the estimate was too small).
int bfEndObject(void* session, uint64_t* size);
// Not 0 while a remote operation of the session still runs (the session
// must then not be ended).
int bfTestEndSessRemote(void* session);
// A group of retrieves of the session has ended.
void bfEndRetrieveGroup(void* session);

// The first volume of the object's retrieve order, looked up in a
// transaction of its own: 0 and the volume id, 1 no copy, or a code.
int bfGetRtrvOrder(void* session, uint32_t objIdHigh, uint32_t objIdLow, int32_t* firstVolumeId);
// The same for the objects of one retrieve, one after the other: the order
// record of the previous call is in `order` (BF_RTRV_ORDER_SIZE bytes,
// cleared before the first call), and an object of the aggregate it found
// takes its volume; the look-ups' own transaction is in *transaction (null
// before the first call, which begins it), left open for the next call. A
// call that finds no order clears the record and ends the transaction (the
// next call begins another). bfEndRtrvOrderTxn ends it after the last.
int bfGetRtrvOrderKept(void* session, uint32_t objIdHigh, uint32_t objIdLow, uint8_t* order,
                       tmTxnDesc** transaction, int32_t* firstVolumeId);
void bfEndRtrvOrderTxn(tmTxnDesc** transaction);

// ===========================================================================
// Volume element lists (the volumes a process has to visit or avoid)
// ===========================================================================

constexpr int BF_VOL_LIST_BUCKETS = 256;  // hashed by the low 8 bits of the volume id
constexpr int BF_VOL_LIST_NAME_MAX = 4096;

// The search modes of bfFindElement.
enum BfFindMode { bfFindEqual = 0, bfFindGreater = 1 };

// One volume of a list: the volume id and the fields its users keep. The
// list links it into its bucket's circular list.
struct bfVolElement {
  bfVolElement* next;  // bucket list
  int32_t volId;
  int32_t volOffset;   // no-query restore: position from which the volume's next row starts
  int32_t seqNum;      // no-query restore: sequence number of its row still pending, 0 when none
  bfVolElement* previous;
  int32_t strategy;    // 10 disk, other values sequential
  int32_t poolId;
  int32_t start;       // position of interest on the volume
  int32_t offset;
  char volName[BF_VOL_LIST_NAME_MAX + 1];
};

struct bfVolList {
  bfVolElement** buckets;  // BF_VOL_LIST_BUCKETS heads; null before the init
  int32_t count;           // elements in the list
};

// Initialises an empty list: 0, or 83 when no memory is left (the list then
// has no table and can only be destroyed).
int bfVolListInit(bfVolList* list);
// Adds `element` (allocated with PK_ALLOC) as the new head of its bucket;
// the list owns it from then on. 0, or 87 for a list not initialised or a
// null element. Duplicate volume ids are not refused.
int bfVolListAdd(bfVolElement* element, bfVolList* list);
// Takes a listed element out of the list (it stays allocated, the caller's
// again). An element whose volume id is not listed stops the process.
void bfVolListRemove(bfVolElement* element, bfVolList* list);
// bfFindEqual: the first element of `volId`, or null. Any other mode: the
// element with the smallest volume id above `volId`, or null.
bfVolElement* bfFindElement(int32_t volId, bfVolList* list, int mode);
// Takes out and returns the head of the lowest-numbered bucket that holds
// elements (the latest added of the lowest low byte), or null.
bfVolElement* bfFindAndRemoveLowestItem(bfVolList* list);
// Frees every element and the hash table; the list is empty (and may be
// initialised again). A list never initialised is left alone.
void bfDestroyVolList(bfVolList* list);
// Diagnostic displays on the console.
void bfShowVolList(bfVolList* list, const char* prefix);
void ShowElement(const bfVolElement* element, int number, const char* prefix);

// An entry of the cluster list of a storage-pool process.
struct bfProcClusterEntry {
  bfProcClusterEntry* next;
  int32_t srvId;
  int32_t ck1;
  int32_t ck2;
  int32_t damaged;
  int32_t underAge;
  int32_t damMigDelay;
  int32_t migContMode;
  int32_t inUse;
};
void BfShowClusterList(const bfProcClusterEntry* first, const char* prefix);

// ===========================================================================
// Include lists, inaccessible volumes and transfers (bitfile/bf_transfer.cpp)
// ===========================================================================

struct tmTxnDesc;
struct SegmentDesc;
struct dfBitfile;

// The collocation include list of the copy the transaction writes in
// `poolId` (a simultaneous-write copy destination of that pool, else the
// primary copy): the volume ids in a block the caller frees (none for a
// count of 0). 87 when the transaction has no bitfile part or no open copy;
// otherwise the sequential store's result.
int bfRefreshIncludeList(tmTxnDesc* transaction, int32_t** list, int32_t* count, int32_t poolId);
// The volumes of the pool that hold the collocation group's data, and for
// file-space collocation those holding the node's other file spaces in the
// alternate list (each a block the caller frees, none when empty). While
// the transaction writes copy pools, extensions of all sessions are
// serialised. Results as bfRefreshIncludeList.
int bfExtendIncludeList(tmTxnDesc* transaction, int32_t** list, int32_t* count, int32_t** altList,
                        int32_t* altCount, int32_t poolId);
// Adds a volume to a storage-pool process's inaccessible-volume list (its
// name looked up, message `msgNum` issued with it, a volume already listed
// kept once): 0, or 83 when no memory is left.
int BfAddInaccessVol(tmTxnDesc* transaction, int32_t volId, bfVolList* list, int msgNum);
// 15 when any of the segments lies on a listed volume, else 0.
int BfSegmentsOnInaccessVols(const SegmentDesc* segs, int32_t count, bfVolList* list);
// Offers a bitfile (or, with id 0, the end of the batch) to the disk
// store's transfer; a batch that the disk store hands back has the moved
// bitfiles' copies deleted from their source pool (through an alias when
// the bitfile is there under one) and is committed. The moved-bitfile list
// (head, tail, count, pending bytes) is emptied either way. 0; 1 when the
// bitfile has no copy to transfer; 88 when the batch aborted at its end;
// another code. A batch whose deletions found nothing is aborted and
// reports 0 files and 0 bytes. `processCtx` is the process's bitfile
// session; with `reconstruct` aggregates holding deleted space are rebuilt.
int BfTransferBitFile(tmTxnDesc* transaction, void* processCtx, int32_t srvId, uint64_t bitfileId,
                      int32_t srcPoolId, int32_t target, int32_t reconstruct, int32_t* files, uint64_t* bytes, dfBitfile** head,
                      dfBitfile** tail, int32_t* count, uint64_t* pendingBytes);

// ===========================================================================
// Contents of a volume (the no-query restore's sink reads volumes in
// position order)
// ===========================================================================

struct tmTxnDesc;

constexpr int32_t BF_STRATEGY_DISK = 10;
constexpr int32_t BF_STRATEGY_SEQUENTIAL = 30;
constexpr int BF_CONTENTS_END = 80;
constexpr int BF_CONTENTS_FAILED = 87;

// A query of the bitfiles stored on a volume. The caller sets the first five
// fields; each bfGetNextContents fills the next six.
struct bfContentsQuery {
  int32_t volId;
  int32_t strategy;   // BF_STRATEGY_DISK or BF_STRATEGY_SEQUENTIAL
  int32_t direction;  // 0 forwards
  int32_t damagedCheck;
  int32_t copiesCheck;
  int32_t serverId;
  uint64_t bitfileId;
  int32_t nodeId;
  int32_t fsId;
  int32_t segment;   // the segment's number within its bitfile (0 the first)
  int32_t position;  // the segment's position on the volume
  int damaged;       // with damagedCheck: the copy is marked damaged
  int hasCopies;     // with copiesCheck: the bitfile has copy-pool copies
  void* store;       // the store's query, from the open to the end
  uint64_t size;        // the stored bitfile's size in bytes
  int32_t numSegments;  // its number of segments
  int cached;           // 1: a cached copy (disk store)
};

// Opens the query in the volume's store: 0, 83, 87 (also for another
// strategy code, "Invalid strategy code.").
int bfOpenQueryContents(tmTxnDesc* transaction, bfContentsQuery* query);
// The next bitfile on the volume in position order (once for each run of its
// segments): 0, 80 at the end, 82, 87. A result other than 0 ends the query.
int bfGetNextContents(bfContentsQuery* query);
// Ends a query before its end (a second call does nothing).
void bfCloseQueryContents(bfContentsQuery* query);
// Whether the volume of the store (BF_STRATEGY_DISK or
// BF_STRATEGY_SEQUENTIAL) holds a bitfile, by a query of its contents: 0 it
// does, 80 it holds none, else the query's failure (82, 83, 87).
int bfVolumeHoldsBitfiles(tmTxnDesc* transaction, int32_t volId, int32_t strategy);
// Repositions a sequential-store query at `position` (the next call gives
// the first bitfile at or after it): 0, or 87 (message 105).
int bfResetNextContents(bfContentsQuery* query, int32_t position);
// The ids of the logical files held in aggregate `bitfileId`, in an array
// the caller frees (PK_FREE): 0, 1 when the bitfile is no aggregate, 83 no
// memory (message 132), 87.
int bfResolveSuperBitfile(tmTxnDesc* transaction, int32_t serverId, uint64_t bitfileId, uint64_t** list,
                          int32_t* count);


// ===========================================================================
// Destruction (bitfile/bf_destroy.cpp)
// ===========================================================================

// Destroys the stored data of an object in the caller's transaction: 0, 1
// when no store holds it, or a code (82, 83, 85, 87, a store's). `tolerant`
// accepts missing rows and stores (the stores then delete the rows a scan
// finds without releasing space).
int bfDestroy(tmTxnDesc* transaction, uint64_t bitfileId, int tolerant);
// Copies a stored bitfile into `targetPoolId` (or the pools after it; the
// source pool is passed over) under the same id: 0, 2 or 3 when no pool took
// it, 21, 40, 83, 87 (also a copy within one pool, which fails the
// transaction's bitfile part), a store's result.
struct bfTxnDesc;
struct SegmentDesc;
int BfCopy(bfTxnDesc* descriptor, int32_t targetPoolId, int32_t srvId, HiLo64 bitfileId, int32_t ck1, int32_t ck2,
           HiLo64 size, PackedDate created, int32_t srcPoolId, const SegmentDesc* segments, int32_t count,
           int32_t dataFormat, int32_t priority, int aggregate, int32_t* volId);
// A new bitfile `newId` from the stored data of `sourceId`, in the pool
// named (or the pools after it): as BfCopy; an open aggregate of the
// transaction is closed first.
int bfClone(void* session, tmTxnDesc* transaction, HiLo64 sourceId, HiLo64 newId, int32_t ck1, int32_t ck2,
            const char* poolName, int wait);
// The disk store's deletion of a cached copy.
int bfDeleteCachedCopy(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId, int tolerant);

// ===========================================================================
// Pool, occupancy, export and volume-usage queries (bitfile/bf_query.cpp)
// ===========================================================================

struct PoolQuery;

// The status figures of a pool as its store computes them.
struct bfPoolStatus {
  double estCapacityMb;
  double pctUtilized;
  double pctMigratable;
  double pctLogical;
  int32_t migrationRunning;
  double mbMigrated;
  int32_t migrationSeconds;
  int32_t reclamationRunning;
  char activeVolume[65];
};
// The storage services' pool query (its pattern, detail and lock flags set
// by the caller): 0, 82 lock refused, 83 memory short, 87.
int bfOpenQueryPool(tmTxnDesc* transaction, PoolQuery* pool);
// The next pool and its status: 0, 80 at the end, 87.
int bfGetNextPool(PoolQuery* pool, bfPoolStatus* status);
void bfCloseQueryPool(PoolQuery* pool);

struct bfPoolInfo {
  bfPoolInfo* next;
  char poolName[32];
  char className[32];
  int32_t poolId;
  int32_t strategy;
};
// The occupancy of a cluster (node id and file-space id) pool by pool. The
// caller sets the two keys and the patterns (encoded pool-name pattern for
// the pool query, a wildcard name pattern, either none).
struct bfOccupancyQuery {
  int32_t ck1;
  int32_t ck2;
  const char* poolPattern;
  const char* namePattern;
  // Results.
  char poolName[32];
  char className[32];
  int32_t poolId;
  int32_t files;
  double physicalMB;
  double logicalMB;
  // The pools with data.
  tmTxnDesc* txn;
  bfPoolInfo* pools;
  bfPoolInfo* cursor;
};
// 0, 82, 83, 87.
int bfOpenQueryOccupancy(tmTxnDesc* transaction, bfOccupancyQuery* query);
// The next pool where the cluster has files: 0, 80 at the end (the next call
// starts again from the first pool), 87.
int bfGetNextOccupancy(bfOccupancyQuery* query);
void bfCloseQueryOccupancy(bfOccupancyQuery* query);

// Every bitfile of the primary pools, the disk store's first.
struct bfExportQuery {
  tmTxnDesc* txn;
  int32_t serverId;
  uint64_t bitfileId;
  int32_t poolId;
  int32_t ck1;
  int32_t ck2;
  int32_t onDisk;
  void* stores;
};
int bfOpenQueryExportBitfiles(bfExportQuery* query);
// 0, 80 at the end, 87.
int bfGetNextExportBitfile(bfExportQuery* query);
void bfCloseQueryExportBitfiles(bfExportQuery* query);

struct bfVolInfo {
  bfVolInfo* next;
  int32_t volId;
  int32_t poolId;
  int32_t serverId;
  int32_t ck1;
  int32_t ck2;
  char volName[4097];
  char poolName[32];
};
// The sequential volumes that hold a node's space-managed data and a segment
// of a given bitfile: the caller sets the node id and the bitfile id.
struct bfVolUsageQuery {
  int32_t nodeId;
  uint64_t bitfileId;
  // Results.
  char volName[4097];
  char poolName[32];
  int32_t volId;
  tmTxnDesc* txn;
  bfVolInfo* vols;
  bfVolInfo* cursor;
};
int bfOpenQueryVolumeUsage(tmTxnDesc* transaction, bfVolUsageQuery* query);
// 0, 80 at the end (the next call starts again), 87.
int bfGetNextVolumeUsage(bfVolUsageQuery* query);
void bfCloseQueryVolumeUsage(bfVolUsageQuery* query);
// Whether a sequential volume holds data of a cluster: 0 or 87.
int bfVolHasNodeData(tmTxnDesc* transaction, int32_t volId, int32_t ck1, int32_t ck2, int* hasData);

// ===========================================================================
// Logical attributes of a stored object (inventory/im_arqry.cpp calls this)
// ===========================================================================

// The stored size, data-format code and further attribute word of a
// bitfile; *found 0 (and the size 0) when no store knows it. 0 or the
// failing store's code.
int bfGetLogicalAttr(tmTxnDesc* transaction, uint32_t idLow, uint32_t idHigh, int reserved, uint64_t* storedSize,
                     int32_t* dataFormat, uint32_t* attribute, int* found);

// ===========================================================================
// Backup-set stream (the generation of a backup set writes through these)
// ===========================================================================

#include "kernel/strutil.h"

struct OutputStream;

// Actions of bfWriteObjectSet.
constexpr int BF_OBJSET_NO_BITFILE = 0;  // a verb of an object without stored data
constexpr int BF_OBJSET_BITFILE = 1;     // the stored data of the object whose id is the value
constexpr int BF_OBJSET_FLUSH = 2;       // what remains at the end
constexpr int BF_OBJSET_TOC = 3;         // a table-of-contents record
constexpr int BF_SESSION_OBJSET = 11;    // bitfile session of a backup-set generation

// Opens the self-describing output stream of a backup set in the device
// class on the given volumes (and scratch volumes when allowed) and writes
// the header verb as its first record: 0 and the set context, or the
// stream's code after its message.
int bfInitObjSet(int32_t processNumber, const unsigned char* headerVerb, int32_t headerLength,
                 const char* deviceClass, slist volumes, int scratch, void* bfSession, void** setContext);
// Writes one entry of the stream (see BF_OBJSET_*). For action 1 the writer
// reads the stored data of the object and calls back imIncludeObjInSet and
// imRecordObjInTOC with `callerRecord` for each logical file it meets:
// 0 and the bytes written, 87 for inconsistent arguments, 18 when a cancel
// interrupted the stream, 24 passed back from imIncludeObjInSet, or another
// code.
int bfWriteObjectSet(void* setContext, int action, const unsigned char* verb, const unsigned char* tocRecord,
                     int32_t length, uint32_t valueLow, uint32_t valueHigh, uint64_t* bytesWritten,
                     void* callerRecord);
// The objects asked for so far that the set leaves out because no copy of
// their stored data can be read (0 for a null context): a generation that
// left any out is not complete.
int32_t bfObjSetLeftOut(void* setContext);
// Closes the stream and frees the context (null does nothing): 0 or the
// stream's code; the names of the volumes written are returned either way.
int bfCloseObjectSet(void* setContext, slist* volumesWritten);
// Whether stored data exists for the object: 0 and a non-zero value, 0 and
// the value 0 when there is none, 82 (lock), 87 (table).
int bfExistsBitfile(tmTxnDesc* transaction, const char* caller, OutputStream* stream, uint32_t objIdLow,
                    uint32_t objIdHigh, uint64_t* value);

// ===========================================================================
// Bitfile services anchor and sessions (bitfile/bf_anchor.cpp)
// ===========================================================================

struct OutputStream;

// Session types 0 to 12 (BF_SESSION_RETRIEVE, BF_SESSION_OBJSET above).
constexpr int BF_SESSION_TYPES = 13;

void bfSetSessionId(void* session, uint32_t owner);
void bfRegisterMountCountFunc(void* session, void* record);
int bfGetMountedDrive(void* session, char* driveName, char* deviceName);
// The committed statistics of the session: 0.
int bfGetBitfileStats(void* session, int32_t* objects, int32_t* bitfiles, uint64_t* bytes);
// 1 when a mount request of priority `request` may preempt a holder of
// priority `holder` (NOPREEMPT: only priority 1 preempts).
int bfTestPreemption(int request, int holder);
// Drops a deleted pool's descriptors from the stores.
void bfDeletePool(const char* poolName);
// The anchor's flags (SHOW output of the server role).
void bfShowGlobalVars(OutputStream* stream);
// Frees the anchor and the sequential store's anchor (tests, between starts).
void bfTerm();

// ===========================================================================
// Aggregate tables and object locks (bitfile/bf_aggregate.cpp)
// ===========================================================================

struct bfTxnDesc;
struct admCmdDesc;

// One aggregate membership: aggregate (or logical file) id, offset, length.
struct SubBitfileInfo {
  uint64_t id;
  uint64_t offset;
  uint64_t length;
};

int BfLockObject(tmTxnDesc* transaction, int32_t srvId, uint64_t logBfId, int mode);
void BfUnlockObject(tmTxnDesc* transaction, int32_t srvId, uint64_t logBfId);
int BfLockAggregate(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int mode);
void BfUnlockAggregate(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId);
int bfGetSubBitfileInfo(tmTxnDesc* transaction, int32_t srvId, uint64_t logBfId, int mode, SubBitfileInfo** list,
                        int32_t* count);
int bfGetSuperBitfileInfo(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, SubBitfileInfo** list,
                          int32_t* count);
int bfGetAggrNumFiles(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int32_t* count);
struct TableHandle;
int bfGetOneSubBfId(tmTxnDesc* transaction, TableHandle** handle, int32_t srvId, uint64_t aggrId, uint64_t* id);
int BfGetAggrAttributes(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int mode, uint64_t* aggrSize,
                        uint64_t* logSize, int32_t* numFiles);
int BfUpdateAggrAttributes(bfTxnDesc* descriptor);
int BfGetAliases(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int mode, uint64_t** list,
                 int32_t* count);
int BfListDeletedAggregate(bfTxnDesc* descriptor, int32_t srvId, uint64_t aggrId);
int BfCleanupDeletedAggregates(bfTxnDesc* descriptor);
int bfShowAggregate(admCmdDesc* command);

// ===========================================================================
// Aggregate reconstruction (bitfile/bf_reconstruct.cpp; the storage-pool
// processes of the server role call it)
// ===========================================================================

// Writes the live logical files of aggregate `aggrId` (of `fileCount`
// files, stored in `srcPoolId` in the given segments and data format),
// packed together, as a new aggregate in the sequential pool
// `targetPoolId`; its rows are written at commit. 0 with the new stored size
// and the number of regions read; 1 the aggregate has no logical files; 40
// the target pool cannot be opened; 83; 87 (also a disk target pool, and an
// aggregate holding more files than `fileCount`); a code above 1 of the
// attributes of the aggregate whose id is reused; the sequential store's.
int BfReconstruct(bfTxnDesc* descriptor, int32_t targetPoolId, int32_t srvId, uint64_t aggrId, int32_t ck1,
                  int32_t ck2, uint64_t storedSize, int32_t fileCount, PackedDate insertDate, int32_t srcPoolId,
                  const SegmentDesc* srcSegs, int32_t srcCount, int32_t srcFormat, int32_t priority, int32_t value,
                  uint64_t* newSize, int32_t* regionCount);

// ===========================================================================
// Volume audit (bitfile/bf_audit.cpp; AUDIT VOLUME of the server role)
// ===========================================================================

struct SmAuditVolDesc;
struct bfSession;

// What the audit found of one logical file.
enum BfAuditState {
  BF_AUDIT_GOOD = 0,
  BF_AUDIT_INTEG_ERR = 1,
  BF_AUDIT_IO_ERR = 2,
  BF_AUDIT_HDR_SIZE = 3,
  BF_AUDIT_NO_INV = 4,
};
struct bfAuditResult {
  uint64_t id;
  int32_t state;        // BfAuditState
  uint16_t headerSize;  // the object header size found when it differs from the inventory's, else 0
};

// One audited volume ("bfAuditVolCtl"); the arrays are kept across its
// bitfiles.
struct bfAuditVolCtl {
  bfSession* session;  // the audit's bitfile session (type 3)
  int32_t volId;
  char volName[4097];
  int32_t poolId;
  int32_t strategy;
  int32_t volumeScope;
  int32_t report;
  int32_t perFile;
  int32_t reconCheck;
  SmAuditVolDesc* verbAudit;
  int32_t skipData;
  int32_t srvId;
  uint64_t bitfileId;
  tmTxnDesc* txn;
  int32_t fileCount;
  int32_t index;
  int32_t failure;     // 87 or 111 when the data callback failed
  int32_t pieceState;  // 0 waiting for the file's first byte, 2 more header bytes, 3 header read, 1 not fed
  uint64_t streamPos;
  uint64_t lastGoodHdrByte;
  SubBitfileInfo* files;
  SubBitfileInfo inlineFile;
  bfAuditResult* results;
  bfAuditResult inlineResult;
  int32_t capacity;
};

// Begins the audit of a volume: 0 with the session and the control; 42
// volume unknown, 49 to 53 leased by another user (by its tag), 82, 83 (the
// transaction given is then aborted when the verb check cannot begin), 87,
// or the volume's store's refusal (its volume's name in `outVolName`).
int bfBeginAuditVol(tmTxnDesc* transaction, const char* volName, int volumeScope, int report, int perFile,
                    int reconstructionCheck, void** session, bfAuditVolCtl** control, char* outVolName,
                    int skipData);
// Audits one physical bitfile in a transaction of its own: 0, 5 (read
// error), 11 (damaged or not in the inventory), 111 (a verb stream without
// header), with the classification of its logical files in *results (the
// control's array) and *fixNeeded when a header size must be fixed; 82,
// 83, 87, 88, or a store's code.
int bfAuditBitfile(bfAuditVolCtl* control, int32_t srvId, uint64_t bitfileId, bfAuditResult** results,
                   int32_t* count, int* fixNeeded);
void bfEndAuditVol(bfAuditVolCtl* control);
int bfCancelAuditVol(bfAuditVolCtl* control, const char* name);
// The reconstruction check of a bitfile the control holds (the aggregate's
// id above its first file's): every file ending after AggrSize - 16,384 is
// marked IntegErr; 11 when one was, 0, or 87.
int CheckFixedIoBufSize(bfAuditVolCtl* control, tmTxnDesc* transaction);

// ===========================================================================
// Cluster search queue (bitfile/bf_search_queue.cpp; SHOW VOLUMEUSAGE of the
// server role)
// ===========================================================================

// The states of a queue.
enum BfQueueState { BF_QUEUE_NEW = 0, BF_QUEUE_EMPTY = 1, BF_QUEUE_FULL = 2, BF_QUEUE_TERMINATE = 3, BF_QUEUE_END = 4 };

// A cluster key of the search (ck2 a file-space id or 0); in its bucket's
// circular list.
struct bfClusterKey {
  bfClusterKey* next;
  bfClusterKey* prev;
  int32_t ck1;
  int32_t ck2;
};
// A bitfile found: its id, cluster keys and volume (0 for the disk store).
struct bfSearchElement {
  bfSearchElement* next;
  uint32_t bitfileIdHigh;
  uint32_t bitfileIdLow;
  int32_t ck1;
  int32_t ck2;
  int32_t volId;
};
struct TableHandle;
struct bfClSrchQueue {
  MutexHandle mutex;
  ConditionHandle emptyCond;
  ConditionHandle fullCond;
  ConditionHandle terminateCond;
  ConditionHandle endCond;
  int32_t criteria;  // 1 to 6
  int32_t state;     // BfQueueState
  int32_t count;
  bfSearchElement* head;
  bfSearchElement* tail;
  bfClusterKey** hash;  // 256 buckets, or null before the first insert
  tmTxnDesc* txn;       // holds the scans of the cluster tables
  // The disk store's search.
  int32_t diskSearch;
  TableHandle* dfClusters;
  int32_t dfPoolId;
  tmTxnDesc* dfScanTxn;
  TableHandle* dfMigr;
  int32_t dfScanActive;
  // The sequential store's search.
  TableHandle* afVolClusters;
  int32_t afVolId;
  tmTxnDesc* afScanTxn;
  TableHandle* afVolSegments;
  TableHandle* afBitfiles;
  int32_t afScanActive;
  // The last bitfile found.
  uint64_t bitfileId;
  int32_t ck1;
  int32_t ck2;
  int32_t volId;
  int32_t threadNumber;
};

// A new queue of the criteria (1 to 6) with its scans open, or null after a
// message. The caller may switch diskSearch off before the start.
bfClSrchQueue* bfInitClSrchQueue(int criteria);
// 0, or 83 when no memory is left.
int bfHashInsert(int32_t ck1, int32_t ck2, bfClSrchQueue* queue);
// Starts the search thread: 0, or 87.
int bfStartSearchQueue(bfClSrchQueue* queue);
// Appends an element (PK_ALLOC'd, the queue's from then on); the queue is
// full at 300.
void bfQueueElement(bfClSrchQueue* queue, bfSearchElement* element);
// The oldest element (the caller frees it with PK_FREE), or null when the
// queue is empty; taking the last signals the queue empty.
bfSearchElement* bfDequeueElement(bfClSrchQueue* queue);
void bfSignalQueueEmpty(bfClSrchQueue* queue);
void bfSignalQueueFull(bfClSrchQueue* queue);
void bfSignalQueueTerminate(bfClSrchQueue* queue);
void bfSignalQueueEnd(bfClSrchQueue* queue);
void bfWaitQueueFull(bfClSrchQueue* queue);
void bfWaitQueueEmpty(bfClSrchQueue* queue);
void bfWaitQueueEnd(bfClSrchQueue* queue);
int bfSearchQueueStatus(bfClSrchQueue* queue);
// Whether a bitfile of the cluster keys is one the queue looks for: 1 or 0.
int bfIsCandidate(bfClSrchQueue* queue, int32_t ck1, int32_t ck2);
// Frees the queue once its search thread has ended (joined here): 0.
int bfTerminateClSrchQueue(bfClSrchQueue* queue);

// ===========================================================================
// Damaged bitfiles, copy-pool lists and diagnostic commands
// (bitfile/bf_damaged.cpp)
// ===========================================================================

struct PackedDate;

int bfIsBitfileDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t strategy,
                       int* damaged);
int bfSetBitfileDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId,
                        int32_t strategy);
int bfSetBitfileUnDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId,
                          int32_t strategy);
// Marks the copy of an aggregate damaged, as bfSetBitfileDamaged does, and
// records `files` (the logical files whose bytes failed their check) as the
// copy's damaged files in place of any recorded before. The disk store
// keeps the mark alone. 0, or the store's code.
int bfSetFilesDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int32_t poolId, int32_t strategy,
                      const uint64_t* files, int32_t count);
// The recorded damaged files of a copy marked damaged, in id order, into
// *files (freed by the caller with PK_FREE; null when none) and *count. A
// count of 0: no file is recorded, and every file of the copy counts as
// damaged. 0, or the store's code.
int bfGetDamagedFiles(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int32_t poolId, int32_t strategy,
                      uint64_t** files, int32_t* count);
void BfUnlockBfRoot(tmTxnDesc* transaction, int32_t strategy);
void BfUnlockBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t strategy);
void BfFreeCachedBitfile(void* session);
int bfExistsSegment(tmTxnDesc* transaction, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                    int32_t offset, int* found, uint64_t* bitfileId);
const int32_t* BfFindCpListFromCache(void* session, const char* poolName, int32_t* count);
int BfUpdateCacheCpList(void* session, const char* poolName, const int32_t* ids, int32_t count);
int bfGetNewMPCount(void* session, const char* poolName, int32_t* count);
int BfCompareCpList(void* session, const char* poolA, const char* poolB);
int bfBitfileHasCopies(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int* hasCopies);
void BfShowDate(OutputStream* stream, PackedDate date, char* text);
// The hidden commands and the SHOW outputs.
int bfIsDamaged(admCmdDesc* command);
int bfMakeDamaged(admCmdDesc* command);
int bfMakeUnDamaged(admCmdDesc* command);
int bfShowTransferStats(admCmdDesc* command);
int bfShowDamaged(admCmdDesc* command);
int bfShowBitfileObject(admCmdDesc* command);

// ===========================================================================
// Backup optimisation of the storage-pool processes (bitfile/bf_copyctl.cpp)
// ===========================================================================

// Deletes the backup-optimisation records that refer to the volume (copy
// pool 0: every pool): 0; 85 no recovery-log space; 87 another failure.
int bfResetBackupOptimization(tmTxnDesc* transaction, int32_t volId, int32_t copyPoolId);

// ===========================================================================
// Self-describing streams (bitfile/bf_sdstream.cpp): the bitfile layer's
// front of the sequential data streams
// ===========================================================================

#include "kernel/strutil.h"

struct asSdStream;

// Intended uses: 0 export and import, 1 database dump and load, 2 database
// backup (types 1 and 2), 3 database backup (type 3), 4 (no caller), 5 and
// 6 recovery-plan files, 7 backup set.
constexpr int BF_SD_INTENDED_USES = 8;
// Bitfile results of the streams.
enum BfSdResult {
  BF_SD_NO_VOLUMES = 2,
  BF_SD_READ_ERROR = 5,
  BF_SD_WRITE_ERROR = 7,
  BF_SD_DEVICE = 8,
  BF_SD_UNAVAILABLE = 15,
  BF_SD_NO_MOUNT_POINT = 16,
  BF_SD_CANCELLED = 18,
  BF_SD_BAD_VOLNAME = 41,
  BF_SD_VOL_IN_USE = 43,
  BF_SD_NO_CLASS = 60,
  BF_SD_DISK_CLASS = 61,
  BF_SD_NO_NAMED_VOL = 62,
  BF_SD_BAD_HEADER = 70,
  BF_SD_OTHER_EXPORT = 71,
  BF_SD_OUT_OF_SEQUENCE = 72,
};

int bfOpenOutputSdStream(void* bfSession, const char* className, const char* const* volNames, int scratch,
                         int intendedUse, const unsigned char* header, int32_t headerLength, asSdStream** stream);
int bfWriteSdData(asSdStream* stream, const void* data, int32_t length);
int bfCloseOutputSdStream(asSdStream* stream, int abort, slist* volumesUsed);
int bfOpenInputSdStream(void* bfSession, const char* className, const char* const* volNames, int intendedUse,
                        int namedOnly, int seqCheck, asSdStream** stream);
int bfReadSdData(asSdStream* stream, void* buffer, int32_t length);
int bfReadSdDataX(asSdStream* stream, void* buffer, int32_t length, int32_t* count);
int bfCloseInputSdStream(asSdStream* stream);
int bfCancelSdMediaWaits(void* bfSession, const char* text);
int bfGetSdHeader(asSdStream* stream, unsigned char** header, int32_t* headerLength, int32_t* volsProcessed);

// ===========================================================================
// Backup-set sender (bitfile/bf_objset_send.cpp)
// ===========================================================================

struct admCmdDesc;

// Reads a backup set from its volumes (named ones when the list is given)
// and hands its verbs to the sink: send mode 0 every verb, 2 only the
// object headers and the end verb. The sink answers 0 to go on, 91 to stop
// without error, anything else to stop with 10. The context is handed out
// as soon as it exists, also when the open fails; bfCloseSendObjSet frees
// it. 0, 10, 83, 87, 110 (protocol level too high), or the stream's code.
int bfOpenSendObjSet(int32_t eventKey, int sendMode, const char* devClass, slist volumes,
                     int (*sink)(void* sinkData, const unsigned char* verb, int32_t length), void* bfSession,
                     void* sinkData, unsigned char** header, int32_t* headerLength, void** context);
int bfSendObjSet(void* context);
void bfCloseSendObjSet(void* context);
// SHOW BACKUPSET node set request class 'volumes': the verbs of a set.
int bfShowBackupSet(admCmdDesc* command);

// ===========================================================================
// Database audit of the bitfile tables (bitfile/bf_audit_db.cpp)
// ===========================================================================

struct AuditControl;

// The audit of the aggregate tables, then of the disk and sequential
// stores' tables side by side (the area 4 or 5 runs one store's alone):
// 0, -1 when a thread cannot be started, or the failing pass's result.
int bfAuditDB(const char* auditName, AuditControl* control);
// The stores' table audits: 0 or a failing pass's result.
int DfAuditDB(const char* auditName, AuditControl* control);
int AfAuditDB(const char* auditName, AuditControl* control);

// ===========================================================================
// Reclamation audit (bitfile/bf_reclaim_audit.cpp, bf_reclaim_analysis.cpp;
// server role)
// ===========================================================================

// AUDIT RECLAIM [FORCEREANALYSIS=YES|NO|RESET] [LASTONLY=YES|NO|EXAMINELAST]
// [EXAMINECOPIES=YES|NO] [MODE=COMPLETE|ABBREV] and SHOW RECLAIM id: a
// CommandRC code.
int bfAuditReclaim(admCmdDesc* command);
int bfShowReclaim(admCmdDesc* command);
// The audit threads and the process's status and cancel callbacks.
int bfAuditReclaimThread(void* control);
int bfAuditReclaimAbbrThread(void* control);
int bfQueryAuditReclaim(int32_t number, void* control, char* status);
int bfCancelAuditReclaim(int32_t number, void* control);
// 1 while an audit runs.
int bfIsAuditActive();
// *flag 1 when an audit has been started ("BFGAKEY" holds a start date):
// 0, or 87.
int bfHasAuditRun(int* flag);
// Updates the given columns of "BFGAKEY" (a null pointer leaves its column;
// the highest aggregate id is written only while empty) and after the
// commit the anchor's flags: 0, or 87. 0 without doing anything when
// bitfile services are not started.
int bfSetBFV(const uint8_t* reconSafe, const uint64_t* highestAggrId, const uint64_t* completeRestartId,
             const uint64_t* abbrRestartId, const PackedDate* startDate, const uint8_t* auditNeeded,
             const uint8_t* extendedAuditNeeded);
// The reconstruction-safe, audit-needed and extended-audit-needed flags as
// stored (safe, none needed without the row): 0, or 87.
int bfLoadAuditState(uint8_t* reconSafe, uint8_t* auditNeeded, uint8_t* extendedAuditNeeded);
// Whether the primary copy of a logical file is recorded damaged: 0 and
// *damaged, 1 when no primary copy is found, 87.
int bfIsLogicalFileDamaged(tmTxnDesc* transaction, uint64_t logBfId, int* damaged);
// System authority of the command's administrator: RC_OK, or the refusal's
// code after message 2035 (RC_NOAUTH) or 2032 (RC_ERROR).
int bfSystemAuthority(admCmdDesc* command);
