// lvm_io: the volume manager's checkpoints, disk servers, page writes and page
// reads.
#pragma once

#include "database/lvm.h"

// ===========================================================================
// Checkpoints, disk servers, page writes and page reads
// ===========================================================================
// Logical volume ids 1 DB, 2 LOG, 3 LOG2; another gives a diagnostic and 1.

// One page of a batch read or write (16 bytes in the callers' arrays).
struct LvmBatchEntry {
  uint32_t page;        // logical page within the logical volume
  void* buffer;         // 4096 bytes
  uint16_t unused;      // not used by the volume manager
  uint16_t checkBit;    // bit 0: stamped into the trailer on a write, returned on a read
  uint32_t driverWord;  // for 4096-byte blocks the driver's untouched word (0)
};
constexpr int LVM_MAX_BATCH = 64;

// Disk server operations.
enum LvmDiskOperation {
  LVM_DISK_PROBE = 0,
  LVM_DISK_READ = 1,
  LVM_DISK_WRITE = 2,
  LVM_DISK_CKPT_WRITE = 3,  // carried out also while the volume manager halts
  LVM_DISK_TERMINATE = 4,
};

// Checkpoint types.
enum LvmCkptType {
  LVM_CKPT_RESTART = 0,  // the restart page only
  LVM_CKPT_DISK = 1,     // the disk table
  LVM_CKPT_COPY = 2,     // the disk and the copy table
  LVM_CKPT_LP = 3,       // one logical volume's partition table
  LVM_CKPT_ALL = 4,      // every table
};

// Writes a checkpoint of `type` (lvId names the logical volume of type 3) to
// every copy that is not offline, each copy's writes synced and ended by its
// restart page: 0, or 2 when a copy could neither be written nor taken
// offline. Called with the LVMV mutex held.
int LvmCheckpoint(int type, int lvId);
// 1 when the disk, copy and partition tables are consistent, else 0 (every
// inconsistency is traced).
int LvmTablesValid();
// Prepares a copy that has just joined: a zero restart page, then every
// table: 0, or 2 at the first failed write. Called with the LVMV mutex held.
int LvmInitCkptData(LvmDiskDesc* disk);
// Rewrites the volume list file in the working directory: 0, or 2 after
// message 222. Called with the LVMV mutex held.
int LvmWriteDefFile();

// The disk server thread of a copy ("LvmDiskServer"), its start and stop
// (LvmStartDiskServer and LvmKillDiskServer are declared with the tables).
int LvmDiskServer(void* disk);

// One page of a logical volume, its check bit given or returned.
int lvmWrite(int lvId, uint32_t page, void* buffer, uint16_t checkBit);
int lvmRead(int lvId, uint32_t page, void* buffer, uint16_t* checkBit);
// 1 to 64 pages: 0; 1 bad argument, page beyond the allocated partitions or
// no partition latch; 2 (write) when a run failed on its last synchronised
// copy; 3 (read) when no copy delivered a run; 61 (read) out of page buffers.
int lvmBatchWrite(int lvId, LvmBatchEntry* entries, int count);
int lvmBatchReadPages(int lvId, LvmBatchEntry* entries, int count, int raw);
// Reads `count` pages (any number from 1) with the checks of a normal read
// (page address, torn-write stamp, content check, the check bit returned),
// every read of each copy set handed to the system at once past its cache
// (bdReadTogether) and waited for once. LVM_OK with every page read and
// sound; LVM_READ_FAILED when the pages are to be read the usual way by
// lvmBatchReadPages, which reports what it finds: a page on a copy set of
// more than one synchronised copy (a read there chooses among them or
// compares them), a disk or system that offers no such read, a read
// that failed or a page that fails a check. Nothing is reported, and a
// failed call leaves the buffers' contents undefined.
int lvmReadPagesTogether(int lvId, LvmBatchEntry* entries, int count);
// Advises the system that 1 to 64 pages just read will not be read again
// soon: every synchronised copy that holds them gives up the system's cached
// pages of them (bdDontNeed). Advice only: the copies, their data and their
// states stay as they are, and nothing is reported back.
void lvmDontNeedPages(int lvId, const LvmBatchEntry* entries, int count);
// Advises the system that 1 to 64 pages will be read soon, so that it reads
// them into its cache meanwhile (bdWillNeed on the copy that holds them;
// nothing for a mirrored copy set, whose read takes one copy chosen as it is
// made). Advice only, as lvmDontNeedPages.
void lvmWillNeedPages(int lvId, const LvmBatchEntry* entries, int count);
// One page read without the checks of a normal read, for a caller that
// judges a partly written page itself (the recovery log's head search): the
// page as its first synchronised copy holds it, the saved bits put back with
// the save words it carries. 0 with *torn 1 when its torn-write stamp is
// broken (sectors of two writes), 0 with *torn 0 when intact; 3 when it
// cannot be read or holds another page; 1 bad argument.
int lvmReadPageUnchecked(int lvId, uint32_t page, void* buffer, int* torn);
// Write mode 0 PARALLEL, 1 SEQUENTIAL; read mode 0 VERIFY, 1 NORMAL, 2
// NO-SWAP (only from NORMAL), 3 NORMAL (only from NO-SWAP). 0, or 1.
int lvmSetWriteMode(int lvId, int mode);
int lvmSetReadMode(int lvId, int mode);
// The content check of the pages of logical volume `lvId` (null: none),
// run on every page a normal read finds whole: null for a sound page, else
// the check that failed. A copy whose page fails it gets message 7872, and
// the page is taken from another synchronised copy that passes (the
// verifying read then writes it over the damaged copy, message 260); when
// no copy passes, the page is read as the copies hold it.
void lvmSetPageCheck(int lvId, const char* (*check)(const void* page));

// A run of pages of one copy set (physical pages in a parallel array),
// written to every copy that is not offline: 0, or 2 when the last
// synchronised copy failed. Called with the LVMV mutex held and the copy set
// latched exclusively.
int LvmNormalWrite(int16_t copyIndex, LvmBatchEntry* entries, int count, const uint32_t* physPages, int raw);
// The same run to one copy only: 0, or 2 when it is offline or failed.
int LvmSpecificWrite(LvmDiskDesc* disk, LvmBatchEntry* entries, int count, const uint32_t* physPages, int raw);
// A run read from one synchronised copy, failing over to the others: 0 or 3.
// Called with the LVMV mutex held and the copy set latched.
int LvmNormalRead(int16_t copyIndex, LvmBatchEntry* entries, int count, const uint32_t* physPages, int raw);
// A run read from every synchronised copy, keeping the newest version and
// rewriting the copies that differ: 0, 3 or 61. Copy set latched exclusively.
int ResyncRead(int16_t copyIndex, LvmBatchEntry* entries, int count, const uint32_t* physPages, int raw);
