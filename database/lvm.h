// lvm: the logical volume manager of the database engine (server role): the
// database and recovery log volumes, their mirrors and their restart areas.
// See database/README.md. Each part of the volume manager keeps its
// declarations in a section of its own.
#pragma once

// ===========================================================================
// Restart records
// ===========================================================================

// Restart record slots of other components.
enum LvmRestartSlot {
  LVM_RESTART_TM = 4,       // the transaction manager's restart record
  LVM_RESTART_INSTALL = 5,  // the server install record
};

// Stores at most 510 bytes as restart record `slot` (2 to 8) and writes a
// checkpoint of the restart page, durable on every copy when it returns: 0,
// or 20 when the volume manager is not started.
int lvmWriteRestartRecord(int slot, const void* buffer, int length);
// Several restart records stored together and written in one checkpoint of
// the restart page: on every copy either all of them are there or none (a
// copy's restart page is written whole). Each record as above; a slot out
// of range stores nothing at all. 0, or as lvmWriteRestartRecord.
struct LvmRestartRecordPut {
  int slot;
  const void* buffer;
  int length;
};
int lvmWriteRestartRecords(const LvmRestartRecordPut* records, int count);
// The eight restart slots (bytes 8 to 4087 of the restart page, 4080 bytes):
// 0, 7 when `size` is below 4080, 20 without a volume manager. The restore
// writes a checkpoint and gives its result.
constexpr int LVM_RESTART_AREA_BYTES = 4080;
int lvmDumpRestartArea(void* buffer, int size);
int lvmRestoreRestartArea(const void* buffer, int size);

// ===========================================================================
// Logical volume records: ids, layout, anchor and tables
// ===========================================================================

#include <cstdint>

#include "kernel/pk.h"
#include "kernel/strutil.h"

struct bdBatchEntry;

// Logical volumes.
enum LvmLvId {
  LVM_DB = 1,
  LVM_LOG = 2,
  LVM_LOG2 = 3,
};
constexpr int LVM_LV_COUNT = 3;

// Geometry of a volume copy: 4096-byte pages, the fixed area of pages 0 to
// 255, then physical partitions of 1024 pages. Logical page L lies in
// logical partition L >> 10 at offset L & 1023.
constexpr int LVM_PAGE_SIZE = 4096;
constexpr int LVM_FIXED_PAGES = 256;
constexpr int LVM_PARTITION_PAGES = 1024;
constexpr int LVM_PARTITION_SHIFT = 10;

// Copy states (copyState).
constexpr uint8_t LVM_COPY_SYNCD = 0x20;
constexpr uint8_t LVM_COPY_STALE = 0x40;
constexpr uint8_t LVM_COPY_OFFLINE = 0x80;
// opStatus of a copy set.
constexpr uint8_t LVM_COPY_SYNC_INPROG = 0x80;
// opStatus of a logical volume.
constexpr uint8_t LVM_EXTEND_IN_PROGRESS = 0x80;
constexpr uint8_t LVM_REDUCE_IN_PROGRESS = 0x40;
constexpr uint8_t LVM_DELMOVE_IN_PROGRESS = 0x20;
// Status byte of a logical partition entry.
constexpr uint8_t LVM_LP_ALLOCATED = 0x80;
constexpr uint8_t LVM_LP_MOVE_INPROG = 0x40;  // memory only
// Server flags of a volume copy.
constexpr uint8_t LVM_SERVER_STARTED = 0x10;
constexpr uint8_t LVM_SERVER_DISK_OPEN = 0x20;
constexpr uint8_t LVM_SERVER_BUSY = 0x40;
constexpr uint8_t LVM_SERVER_TERMINATING = 0x80;

// Open modes of a logical volume at start-up.
enum LvmOpenMode { LVM_OPEN_NORMAL = 0, LVM_OPEN_FORMAT = 2, LVM_OPEN_NOT_VALIDATED = 3 };
// Read modes and write modes of a logical volume.
enum LvmReadMode { LVM_READ_VERIFY = 0, LVM_READ_NORMAL = 1, LVM_READ_NOSWAP = 2 };
enum LvmWriteMode { LVM_WRITE_PARALLEL = 0, LVM_WRITE_SEQUENTIAL = 1 };

// Result codes of the volume manager.
enum LvmResult {
  LVM_OK = 0,
  LVM_BAD_ARGUMENT = 1,
  LVM_WRITE_FAILED = 2,
  LVM_READ_FAILED = 3,
  LVM_INVALID_DATA = 4,
  LVM_INSTALL_FAILED = 10,
  LVM_START_FAILED = 11,
  LVM_NOT_FOUND = 20,
  LVM_VOLUME_NOT_AVAILABLE = 31,
  LVM_VOLUME_TOO_SMALL = 33,
  LVM_TABLE_LIMIT = 34,
  LVM_LPT_LIMIT = 35,
  LVM_DELMOVE_ACTIVE = 42,
  LVM_EXTEND_ACTIVE = 43,
  LVM_REDUCE_ACTIVE = 44,
  LVM_NO_MORE = 50,
  LVM_NO_THREAD = 60,
  LVM_NO_MEMORY = 61,
  LVM_LOWER_LEVEL = 70,
  LVM_HIGHER_LEVEL = 71,
  LVM_BAD_STATUS = 72,
};

// Limits of the tables.
constexpr int LVM_TABLE_GROWTH = 10;
constexpr int LVM_COPY_TABLE_LIMIT = 870;
constexpr int LVM_DB_LPT_LIMIT = 135796;
constexpr int LVM_LOG_LPT_LIMIT = 3391;
constexpr int LVM_LOG2_LPT_LIMIT = 1354;
constexpr int LVM_MAX_COPIES = 3;
constexpr int LVM_STAT_SLOTS = 100;
constexpr int LVM_LATCH_BUCKETS = 521;
constexpr int LVM_LATCH_KEEP = 500;
constexpr int LVM_VOLUME_LIST_MAX = 500;
constexpr int LVM_SHADOW_TOKEN_LENGTH = 13;

// The request block of a volume copy's disk server.
struct LvmDiskRequest {
  int32_t bdHandle;
  int32_t operation;
  bdBatchEntry* orders;  // 64 pages' worth, allocated when the disk opens
  int32_t count;
  int32_t posted;
  ConditionHandle postedCondition;
  int32_t done;
  ConditionHandle doneCondition;
  int32_t result;
};

// One volume copy.
struct LvmDiskDesc {
  char* name;
  int32_t capacity;    // blocks
  int32_t partitions;  // 4 MB physical partitions
  int32_t blockSize;
  int32_t sectorSize;
  int16_t blocksPerPage;
  int16_t sectorsPerPage;
  int16_t residual;    // blocks outside whole partitions
  int16_t diskIndex;   // -1 until placed
  int16_t copyIndex;   // -1 until placed
  uint8_t lvId;
  uint8_t copyState;
  XLatch diskLatch;
  LvmDiskRequest request;
  uint8_t serverFlags;
  int32_t readErrors;
  PkTime lastUse;
};

// One copy set: up to three copies that hold the same pages.
struct LvmCopyEntry {
  Latch latch;
  int16_t index;
  int16_t mirrorCount;
  int16_t disks[LVM_MAX_COPIES];  // disk table slots, -1 for none
  uint8_t lvId;
  uint8_t opStatus;
};

// A logical partition; the same 6 bytes in memory and on disk.
struct LvmLPEntry {
  int16_t copyIndex;
  uint16_t physPartition;
  uint8_t status;
  uint8_t spare;
};

// The latch of one logical partition, kept in its logical volume's hash
// while somebody holds or waits for it.
struct lvmLPLatch {
  Latch latch;
  uint32_t partitionNum;
  lvmLPLatch* nextFree;
  lvmLPLatch* hashNext;
  lvmLPLatch* hashPrev;
  int32_t latchUsers;
};

struct LvmLVStats {
  Statistic batchReadTime;
  Statistic batchWriteTime;
  Statistic readBatchSize;
  Statistic writeBatchSize;
  uint64_t pagesRead;
  uint64_t pagesWritten;
};

// One logical volume.
struct LvmLVDesc {
  LvmLPEntry* lpTable;       // definedEntries entries
  int32_t definedEntries;
  int32_t allocatedEntries;  // the first entries of the table
  int32_t latchCount;        // lvmLPLatch records allocated
  int32_t latchLimit;
  lvmLPLatch** latchHash;    // LVM_LATCH_BUCKETS rings
  lvmLPLatch* freeLatches;
  uint8_t opStatus;
  uint8_t lvId;
  int32_t openMode;
  int32_t readMode;
  int32_t writeMode;
  int16_t syncOpCount;
  LvmLVStats stats;
};

struct LvmDiskTable {
  LvmDiskDesc** disks;
  uint16_t slots;
  uint16_t entries;
};

struct LvmCopyTable {
  LvmCopyEntry** copies;
  uint16_t slots;
  uint16_t entries;
};

struct LvmDiskStats {
  Statistic readTime;
  uint32_t readCount;
  Statistic writeTime;
  uint32_t writeCount;
};

// The copy control blocks of the mirror synchronisation, kept for reuse.
struct LvmCcbPool {
  void* freeList;
  int32_t count;
  int32_t keep;
};

// The page shadow state.
struct LvmShadowState {
  char tokenRead[LVM_SHADOW_TOKEN_LENGTH + 1];
  char tokenWritten[LVM_SHADOW_TOKEN_LENGTH + 1];
  void* state;
};

// The volume manager's anchor (anchor slot 4). Every field and table is
// used under `mutex`.
struct LvmVars {
  MutexHandle mutex;
  XLatch configLatch;
  XLatch tableLatch;
  int32_t updateAllowed;
  int32_t halting;
  ConditionHandle haltCondition;
  LvmDiskTable* diskTable;
  LvmCopyTable* copyTable;
  LvmLVDesc* lv[LVM_LV_COUNT];  // LVM_DB, LVM_LOG, LVM_LOG2
  unsigned char* restartPage;   // image of physical page 1
  unsigned char* ckptRecord;    // restartPage + 8
  int32_t checkBit;
  unsigned char* ckptPage;
  int32_t ckptInProg;
  ConditionHandle ckptDone;
  LvmCcbPool ccbPool;
  LvmShadowState shadow;
  LvmDiskStats diskStats[LVM_STAT_SLOTS];
};

// The anchor, or null while no volume manager runs.
extern LvmVars* LVMV;

// ===========================================================================
// Logical volume table operations and latches
// ===========================================================================
// All of them are called with the LVMV mutex held, except the volume
// numbering calls at the end, which take it themselves.

// Creates LVMV in anchor slot 4: 0, or 61 with nothing kept. A second call
// keeps the anchor in place and gives 0.
int LvmAllocLVMVars();
// Create the disk or the copy table with n empty slots: 0 or 61 (message 132).
int LvmDiskTblInit(int n);
int LvmCopyTblInit(int n);
// Creates the three logical volume descriptors with their open modes: 0 or
// 61 (message 132).
int LvmLPTblInit(int logMode, int log2Mode, int dbMode);

// Adds a volume copy in the lowest empty disk slot and starts its disk
// server: 0 with the slot in *diskIndex; 34 table limit, 33 no room for a
// partition, 31 or 60 from the disk server, 61 no memory, 1 for a name too
// long for the disk table.
int LvmAddDiskEntry(const char* name, int16_t* diskIndex);
LvmDiskDesc* LvmAllocDiskDesc(const char* name);
void LvmDelDiskDesc(LvmDiskDesc* disk);
LvmDiskDesc* LvmFindDisk(const char* name);

// A new copy set holding the disk: 0 with its slot in *copyIndex; 1 bad
// disk, 34 or 61.
int LvmAddCopyEntry(int16_t diskIndex, int16_t* copyIndex);
// Takes the disk out of its copy set, freeing the set with its last copy: 0,
// or 1 for an empty copy slot. A disk that is not in the set stops the process.
int LvmDelCopyEntry(int16_t copyIndex, int16_t diskIndex);
// 1 when another copy of the set than the disk is synchronised.
int LvmAltCopyAvailable(int16_t copyIndex, int16_t diskIndex);

// Appends one unallocated entry per partition of the disk to the logical
// volume's partition table: 0, 1 bad argument, 35 limit, 61 no memory.
int LvmAddLPTEntries(int lvId, int16_t diskIndex, int16_t copyIndex);
// Removes the entries of the disk's copy set.
void LvmDelLPTEntries(LvmLVDesc* lvDesc, LvmDiskDesc* disk);

int LvmComputeCTLimit();
int LvmComputeLPTLimit(int lvId);
// The disk table limit for the names of the table now; the average name
// length for SHOW output in *averageNameLength when it is given.
int LvmComputeDTLimit(int* averageNameLength);
int IncreaseDiskTableSize();
int IncreaseCopyTableSize();

const char* LvmGetLVName(int lvId);
LvmLVDesc* LvmGetLVPtr(int lvId);
int LvmSetInProgressRc(uint8_t opStatus);
void LvmISort(uint32_t* pages, int n);
int LvmDelDups(uint32_t* pages, int n);
void LvmResetIOStats();
// 1 when every database copy set has at least two started, synchronised
// copies.
int GetDBMirrorStatus(LvmVars* lvmv);

// Partition latches: 0 once held, -1 without memory for the latch record.
int LvmLPXLatch(LvmLVDesc* lvDesc, uint32_t partition);
int LvmLPSLatch(LvmLVDesc* lvDesc, uint32_t partition);
// 0, or -1 when the partition has no latch record.
int LvmLPUnlatch(LvmLVDesc* lvDesc, uint32_t partition);
// Copy set and disk latches; an empty slot stops the process.
void LvmCTXLatch(int16_t copyIndex);
void LvmCTSLatch(int16_t copyIndex);
void LvmCTUnlatch(int16_t copyIndex);
void LvmDTXLatch(int16_t diskIndex);
void LvmDTUnlatch(int16_t diskIndex);

// Volume numbering: the runs of allocated partitions on one copy set,
// counted from 1 in table order.
int lvmDiskNumFromName(const char* name, int32_t* lvId, int32_t* number);
int lvmPageRangeForDisk(int32_t lvId, int32_t number, int32_t* firstPage, int32_t* lastPage);
// Appends the names of the copies of run `number` to the empty list *names.
int lvmDiskNamesFromNum(int32_t lvId, int32_t number, slist* names);

// The disk server of a volume copy (started when a copy is added): 0, 60 no
// thread, 31 the disk did not open; and its stop.
int LvmStartDiskServer(LvmDiskDesc* disk);
int LvmKillDiskServer(LvmDiskDesc* disk);

// ===========================================================================
// The volume list file "zozuzar.dsk"
// ===========================================================================

constexpr const char* LVM_VOLUME_LIST_FILE = "zozuzar.dsk";
// The most of the volume list file that is read (far more than its names).
constexpr size_t LVM_VOLUME_LIST_MAX_BYTES = 16u * 1024 * 1024;
// The page-shadow token of a local date and time: year minus 1900, month,
// day, hour, minute, second, two digits each (13 characters from 2000 on).
void LvmFormatShadowToken(const struct tm* local, char token[LVM_SHADOW_TOKEN_LENGTH + 1]);

// ===========================================================================
// Volume manager calls of the stand-alone utility modes
// ===========================================================================

// Starts the volume manager from the volume list file. Each mode is 0 normal,
// 2 format mode (the data is going to be rewritten), any other value read
// only; `upgrade` accepts a checkpoint record of a lower version. 0; 11 when
// it cannot start; 61 out of memory; 70 when only volumes of a lower format
// level were found; 71 when a volume of a higher format level was found.
int lvmInit(int logMode, int log2Mode, int dbMode, int upgrade);
// Formats the volumes of the two lists (full path names, each list ended by
// its null entry) as the recovery log and the database: 0, 10 on failure, 33
// when a volume is too small.
int lvmInstall(slist logNames, slist dbNames);
// Adds a volume (full name) to the logical volume `lvId` (LVM_DB or LVM_LOG):
// 0, or non-zero on failure.
int lvmAddVol(int lvId, const char* volumeName);
// Removes a volume; the process number of a removal that runs in the
// background goes to *processId. 0, or non-zero on failure.
int lvmDelVol(const char* volumeName, int32_t* processId);
// Waits for a running checkpoint and stops the disk threads: 0.
int lvmHalt();
// Reads the fixed area of every volume in use as the next start will read
// it (the restart area with its checkpoint record, the disk table): 0 when
// each is whole, else 4 with the first volume that is not in `volume`.
int lvmCheckFixedAreas(char* volume, size_t size);
// Copies restart record `slot` into `buffer` (at most `length` bytes): 0, or
// non-zero when it cannot be read.
int lvmReadRestartRecord(int slot, void* buffer, int length);
// Off-line diagnostic scans: the pages of the log sequence number given as
// text (null for all), and one page of a logical volume (shown when
// `display` is 1; copied into `buffer` when one is given). 0 or 4.
int lvmMapLsn(const char* lsnText);
int lvmOfflineReadPage(int lvId, uint32_t page, void* buffer, int display);

// SHOW displays of the volume manager, each printed under the LVMV mutex to
// the stream (null: the console); nothing without a volume manager.
// lvmShowLvm prints all of them but the I/O statistics; lvmShowReset sets
// every I/O sample and total to zero.
struct OutputStream;
void lvmShowLvm(OutputStream* out);
void lvmShowFixedArea(OutputStream* out);
void lvmShowVols(OutputStream* out);
void lvmShowDisk(OutputStream* out);
void lvmShowCopy(OutputStream* out);
void lvmShowLP(OutputStream* out);
void lvmShowCkpt(OutputStream* out);
void lvmShowIOStats(OutputStream* out);
void lvmShowReset(OutputStream* out);

// ===========================================================================
// Start-up, install, halt and the queries about the logical volumes
// ===========================================================================
// (lvmInit, lvmInstall and lvmHalt are declared with the utility mode calls.)

// The copy sets of one logical volume, one after the other.
constexpr int LVM_VOL_NAME_SIZE = 4097;
struct LvmVolQuery {
  int32_t lvId;            // given by the caller
  int32_t volumePages;     // partitions of the first copy x 1024
  int32_t assignedPages;   // allocated partitions on the copy set x 1024
  uint8_t copies;
  uint8_t status[LVM_MAX_COPIES];  // 0 synchronised, 0x20 stale, 0x40 offline
  char names[LVM_MAX_COPIES][LVM_VOL_NAME_SIZE];
  int16_t cursor;          // next copy table slot to look at
};
constexpr uint8_t LVM_QUERY_STALE = 0x20;
constexpr uint8_t LVM_QUERY_OFFLINE = 0x40;

// allocatedEntries or definedEntries of the logical volume times 1024 (0
// without a volume manager or for a bad id).
int32_t lvmQueryAssigned(int lvId);
int32_t lvmQueryAvailable(int lvId);
// Volume copies of the disk table on the logical volume.
int lvmQueryVolCount(int lvId);
// Open sets the cursor to 0; Next fills the record for the next copy set:
// 0, 50 when none is left, 1 for a bad cursor or id (or no volume manager).
int lvmQueryVolOpen(LvmVolQuery* query);
int lvmQueryVolNext(LvmVolQuery* query);
int lvmQueryVolClose(LvmVolQuery* query);
// 0 with the logical volume of the copy of that name in *lvId, else 20.
int lvmIsVolDefined(const char* name, int32_t* lvId);

// ===========================================================================
// The database page shadow file
// ===========================================================================

constexpr int LVM_SHADOW_FILE_BYTES = 0x42000;
constexpr int LVM_SHADOW_VERSION = 2;
constexpr int LVM_SHADOW_MAX_PAGES = 64;
constexpr int LVM_SHADOW_TRAILER = 0x41000;
constexpr const char* LVM_SHADOW_DEFAULT_FILE = "dbpgshdw.bdt";

// Validates the last batch of the shadow file, repairs the database pages it
// holds that are older or unreadable, and makes the keys those of this run:
// 0. Called once by the database start-up before any database page is
// written.
int lvmValidateDBPageShadowFile(uint32_t key1, uint32_t key2);
struct LvmBatchEntry;  // database/lvm_io.h
// Writes a batch of database pages to the shadow file and forces it to
// stable storage: 0 when the batch is in the file, 1 when it was not
// written. Called without the LVMV mutex.
int DoPageShadow(const LvmBatchEntry* entries, int count);
// First-use set-up (buffer, file, reservation of its size); LVMV mutex held.
int LvmCheckDBPageShadowOp();
// Reads and validates the file and repairs the database: 0 validated, 3 no
// file, 61 no memory, 1 not a valid batch of this configuration, or the
// result of a database read that failed otherwise than with 3 or 4.
int ValidateLastDbBatch(const char* fileName, uint32_t key1, uint32_t key2, const char* token);
// The hook of the database batch writer, before it takes the LVMV mutex:
// shadows the batch when shadowing is on, the validation is not running and
// the shadow has not failed; after a failure issues message 291 once. 0 when
// the batch may go to the volumes (shadowed or not shadowed by design).
int LvmShadowDbBatch(const LvmBatchEntry* entries, int count);
// Closes the shadow file and clears the enabled and in-error flags (halt).
void LvmCloseDBPageShadow();
// Frees the shadow state of LVMV (its buffer and file), before LVMV itself
// is released.
void LvmReleaseDBPageShadow();

// ===========================================================================
// Reconfiguration: volumes, mirror copies, extend and reduce, vary on and off
// ===========================================================================
// Results: 0 done; 1 bad id, unknown volume or inconsistent tables; 2 the
// fixed area cannot be written; 20 the volume to mirror is unknown; 21 the
// name is defined already; 22 vary off of the only copy; 23 three copies
// already; 24 new copy too small or of another sector size; 25 new copy
// larger and not accepted; 26 not enough free partitions for a delete; 27
// mirrors out of step; 29 vary on of a copy that is not offline; 30 no other
// synchronised copy; 31 the volume changed or cannot be opened; 32 already
// offline; 33, 34, 35 limits; 36 not enough partitions; 37 below one
// partition or nothing to extend; 42, 43, 44 delete-move, extend, reduce
// under way; 45 synchronisation under way; 60 no thread; 61 no memory.

struct OutputStream;

constexpr int LVM_NOT_MIRRORED = 20;
constexpr int LVM_NAME_DEFINED = 21;
constexpr int LVM_ONLY_COPY = 22;
constexpr int LVM_TOO_MANY_COPIES = 23;
constexpr int LVM_COPY_TOO_SMALL = 24;
constexpr int LVM_COPY_TOO_LARGE = 25;
constexpr int LVM_NO_ROOM_TO_MOVE = 26;
constexpr int LVM_MIRRORS_NOT_SYNCD = 27;
constexpr int LVM_ALREADY_ONLINE = 29;
constexpr int LVM_NO_SYNCD_COPY = 30;
constexpr int LVM_ALREADY_OFFLINE = 32;
constexpr int LVM_NOT_ENOUGH_PARTITIONS = 36;
constexpr int LVM_CAPACITY_TOO_SMALL = 37;
constexpr int LVM_SYNC_ACTIVE = 45;

// Adds a mirror copy `newName` of the volume `mirrorName` of logical volume
// lvId. *processId is 0, or the synchronisation's process when the copy must
// be brought up to date; *sizeDiffMb the new copy's usable megabytes minus
// the mirrored volume's.
int lvmAddCopy(int lvId, const char* newName, const char* mirrorName, int acceptLarger, int32_t* processId,
               int32_t* sizeDiffMb);
// Two-phase extend and reduce of the allocated partitions of a logical
// volume; capacities in partitions.
int lvmBeginExtend(int lvId, int32_t capacity);
int lvmCommitExtend(int lvId);
int lvmAbortExtend(int lvId, int32_t capacity);
int lvmBeginReduce(int lvId, int32_t capacity);
int lvmCommitReduce(int lvId, int32_t capacity);
void lvmAbortReduce(int lvId);
// Brings an offline copy back: with `out` the synchronisation runs in the
// foreground and its result is returned (a cancelled one is a failure);
// without, *processId names the background synchronisation (0 for none).
int lvmVaryOn(const char* volumeName, int32_t* processId, OutputStream* out);
// Takes a copy offline; `out` is not used.
int lvmVaryOff(const char* volumeName, OutputStream* out);
// Starts "LvmStaleSyncThread", which starts a background synchronisation of
// every stale copy: 0, or 60.
int lvmSyncMirrors();
// Forces every page written to the copies of logical volume `lvId` that are
// not offline to stable storage: 0, or -1 when a copy could not be forced.
int lvmSyncVolume(int lvId);
// lvmSyncVolume for pages written through the volume manager only: a copy
// to which no write ended since its last successful sync is not synced
// again (bdSyncWrites). For a caller that needs exactly the pages it or the
// buffer pool wrote (the checkpoint); one that wrote a copy's file by other
// means uses lvmSyncVolume.
int lvmSyncVolumeWrites(int lvId);
