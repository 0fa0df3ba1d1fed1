// Internals of the block disk driver (database/block_disk.cpp): the driver
// record, the disk descriptors and the orders of the disk server threads, and
// the link resolution shared with the volume formatter. See
// database/README.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/bd.h"
#include "kernel/pk.h"

// Operation of an order that only forces the disk's data to stable storage
// (queued by bdSync for a disk with a server thread), and of one that does so
// only when a write ended since the file's last sync (bdSyncWrites).
constexpr int32_t BD_ORDER_SYNC = 3;
constexpr int32_t BD_ORDER_SYNC_WRITES = 4;

// A batch queued for a disk's server thread. Orders are never freed: after
// use they go back on the driver's free list.
struct bdOrder {
  bdOrder* next;
  int32_t done;  // stored with release order: its caller may look for it without the mutex
  int32_t error;
  int32_t taken;
  ConditionHandle completion;
  int32_t operation;  // BD_READ, BD_WRITE, BD_ORDER_SYNC or BD_ORDER_SYNC_WRITES
  int32_t count;      // 1 to 64 (0 for a sync)
  bdBatchEntry entries[BD_MAX_BATCH];
};

// One open disk.
struct bdDiskDesc {
  int32_t handle;      // -1 until placed
  int32_t starting;    // the server thread is opening the file
  int32_t openFailed;  // the server thread's open failed
  ConditionHandle started;
  int32_t closing;  // bdClose was called (server thread)
  int32_t keepOrder;
  int32_t serverThread;
  int32_t capacity;  // blocks
  int32_t blockSize;
  int32_t sectorSize;
  bdOrder* queueHead;
  bdOrder* queueTail;
  ConditionHandle work;
  // An order was queued since the server thread last found the queue empty
  // (stored with release order; the server looks for it without the mutex
  // before it sleeps on `work`).
  int32_t posted;
  // Times the server thread slept on `work` and callers slept on an order's
  // completion (test views).
  int64_t serverSleeps;
  int64_t callerSleeps;
  int fd;
  int pseudoFd;  // always -1: raw partitions are refused
  char* name;
  char* pseudoName;  // always null
  BdIo io;           // the file operation table of this disk
  // The file opened (device and inode) and whether this descriptor holds
  // the process's lock on it: one open of a file in the process holds it,
  // and hands it to another open of the same file when it closes.
  uint64_t fileDev;
  uint64_t fileIno;
  int32_t locked;
  // The driver's write sequence (BdVars::writeSeq) when the last write to
  // the file through any of its descriptors ended, and the sequence that
  // the last sync of the file that succeeded covers (the value before that
  // sync began). lastWrite <= syncedTo: nothing written since that sync. A
  // new descriptor counts as written (its file's past is not known).
  uint64_t lastWrite;
  uint64_t syncedTo;
};

// The driver's record, created by bdInit.
struct BdVars {
  MutexHandle mutex;
  int32_t slots;
  bdDiskDesc** table;
  bdOrder* freeOrders;
  // Counts the writes that ended, in the order they ended (mutex held).
  uint64_t writeSeq;
};

extern BdVars* BDV;

namespace bd {

// Outcomes of ResolveLinks.
enum LinkResult {
  LINK_OK = 0,
  LINK_NO_STATUS = 1,  // the name itself has no status (errno kept)
  LINK_TOO_MANY = 2,   // more links than allowed, an unreadable link, a
                       // target without status, or a result too long
};

// Follows the symbolic links of `name` into `result` (`resultSize` bytes):
// a target that begins with "/" replaces the whole result, another replaces
// what follows the last "/". At most `maxLinks` links are followed.
LinkResult ResolveLinks(const char* name, char* result, size_t resultSize, int maxLinks);

// The gathered reads of the real table (bd_ring.cpp): the orders handed to
// the system in one call per ring's worth and waited for together. 0 when
// each order has its result; -1 with errno when the system refuses the ring
// (the orders untouched) or, for a ring it gave, its wait failed. A count of
// 0 only sets up the ring.
int RingRead(BdReadOrder* orders, int count);

// Test views of the driver's state, under its mutex.
int TableSlots();
bool SlotInUse(int32_t handle);
int QueuedOrders(int32_t handle);
int FreeOrders();
// The sleeps of a disk's server thread on its work condition and of its
// callers on their orders' completions (0 for a handle not in use).
int64_t ServerSleeps(int32_t handle);
int64_t CallerSleeps(int32_t handle);

}  // namespace bd
