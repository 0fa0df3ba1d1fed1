// The block disk driver: the disk table, opening and locking volume files,
// sorted vector transfers of block batches in the caller's thread or through
// a disk server thread, close with cancel of queued orders, and sync. The
// file calls go through the operation table of database/bd_ops.cpp. See
// database/README.md ("Block disk driver").
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/bd_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"

BdVars* BDV = nullptr;

namespace {

constexpr int kInitialSlots = 10;
constexpr int kSlotGrowth = 10;
constexpr size_t kLinkBufferSize = 40960;
constexpr int kDriverMaxLinks = 8;
constexpr int kLinkTargetMax = 255;

// A transfer through a disk's server thread is a run of orders, each asked
// within microseconds of the last one's end, and a read of pages the system
// holds takes about ten: a sleep and a wake-up on both sides put two waits
// for a processor (tens of microseconds each) around every order. So the
// server thread looks for the next order for up to kNextOrderLookUs before
// it sleeps, and a caller looks for its order's end for up to
// kOrderDoneLookUs, as long as its orders end within that (a sync or a read
// from the device is waited for asleep).
constexpr int64_t kNextOrderLookUs = 100;
constexpr int64_t kOrderDoneLookUs = 250;

// Whether this thread's last order through a server thread ended within
// kOrderDoneLookUs.
thread_local bool tOrdersQuick = true;

// ---------------------------------------------------------------------------
// Descriptors and orders (driver mutex held)
// ---------------------------------------------------------------------------

int ExtendDiskTable() {
  int32_t newSize = BDV->slots + kSlotGrowth;
  auto** table = static_cast<bdDiskDesc**>(PK_ALLOC(sizeof(bdDiskDesc*) * static_cast<size_t>(newSize)));
  if (table == nullptr) {
    OUT_DIAG("Insufficient memory to build %d entry disk descriptor table.~", newSize);
    OUT_DIAG("Maximum number of disks (%d) already open.~", BDV->slots);
    return -1;
  }
  for (int32_t i = 0; i < newSize; ++i) table[i] = i < BDV->slots ? BDV->table[i] : nullptr;
  PK_FREE(BDV->table);
  BDV->table = table;
  BDV->slots = newSize;
  return 0;
}

bdDiskDesc* AllocDiskDesc(const char* name) {
  auto* desc = static_cast<bdDiskDesc*>(PK_ALLOC(sizeof(bdDiskDesc)));
  if (desc == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bdDiskDesc", static_cast<int>(sizeof(bdDiskDesc)));
    OUT_DIAG("Insufficient memory to open disk %s.~", name);
    return nullptr;
  }
  std::memset(desc, 0, sizeof(*desc));
  size_t length = std::strlen(name) + 1;
  desc->name = static_cast<char*>(PK_ALLOC(length));
  if (desc->name == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk name buffer", static_cast<int>(length));
    OUT_DIAG("Insufficient memory to open disk %s.~", name);
    PK_FREE(desc);
    return nullptr;
  }
  std::memcpy(desc->name, name, length);
  desc->handle = -1;
  desc->fd = -1;
  desc->pseudoFd = -1;
  desc->pseudoName = nullptr;
  desc->io = bdGetIo();
  pkCreateCondition(&desc->started);
  pkCreateCondition(&desc->work);
  return desc;
}

void FreeDiskDesc(bdDiskDesc* desc) {
  pkDestroyCondition(&desc->started);
  pkDestroyCondition(&desc->work);
  PK_FREE(desc->name);
  PK_FREE(desc);
}

void EmptySlot(bdDiskDesc* desc) {
  if (desc->handle >= 0 && desc->handle < BDV->slots && BDV->table[desc->handle] == desc)
    BDV->table[desc->handle] = nullptr;
}

bdOrder* AllocOrder() {
  bdOrder* order = BDV->freeOrders;
  if (order != nullptr) {
    BDV->freeOrders = order->next;
  } else {
    order = static_cast<bdOrder*>(PK_ALLOC(sizeof(bdOrder)));
    if (order == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "bdOrder", static_cast<int>(sizeof(bdOrder)));
      return nullptr;
    }
    std::memset(order, 0, sizeof(*order));
    pkCreateCondition(&order->completion);
  }
  order->next = nullptr;
  __atomic_store_n(&order->done, 0, __ATOMIC_RELAXED);
  order->error = 0;
  order->taken = 0;
  order->count = 0;
  return order;
}

void FreeOrder(bdOrder* order) {
  order->next = BDV->freeOrders;
  BDV->freeOrders = order;
}

// Completes every queued order with its error flag set.
void CancelOrders(bdDiskDesc* desc) {
  while (desc->queueHead != nullptr) {
    bdOrder* order = desc->queueHead;
    desc->queueHead = order->next;
    order->next = nullptr;
    order->error = 1;
    order->taken = 0;
    __atomic_store_n(&order->done, 1, __ATOMIC_RELEASE);
    pkSignalCondition(&order->completion);
  }
  desc->queueTail = nullptr;
}

// The descriptor of a handle for bdBatch, or null after the diagnostic.
bdDiskDesc* BatchDesc(int32_t handle) {
  if (handle < 0 || handle >= BDV->slots || BDV->table[handle] == nullptr || BDV->table[handle]->handle != handle ||
      BDV->table[handle]->starting) {
    OUT_DIAG("Bad handle passed to disk driver - %d.~", handle);
    return nullptr;
  }
  return BDV->table[handle];
}

// The descriptor of a handle for bdClose and bdSync, or null after the
// diagnostic.
bdDiskDesc* CloseDesc(int32_t handle) {
  if (handle < 0 || handle >= BDV->slots) {
    OUT_DIAG("Bad handle passed to disk driver - %d.~", handle);
    return nullptr;
  }
  bdDiskDesc* desc = BDV->table[handle];
  if (desc == nullptr || desc->handle != handle || desc->starting) {
    OUT_DIAG("Close failed - invalid handle - %d~", handle);
    return nullptr;
  }
  return desc;
}

// Stable exchange sort by block number; equal blocks keep their order.
void SortBatch(bdBatchEntry** list, int count) {
  for (int pass = 0; pass < count - 1; ++pass) {
    bool swapped = false;
    for (int i = 0; i < count - 1 - pass; ++i) {
      if (list[i]->blockNum > list[i + 1]->blockNum) {
        bdBatchEntry* keep = list[i];
        list[i] = list[i + 1];
        list[i + 1] = keep;
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

// ---------------------------------------------------------------------------
// Opening the file
// ---------------------------------------------------------------------------

// Another open descriptor of the same file than `desc` (driver mutex held):
// one that holds the lock when `locked`, else one that does not.
bdDiskDesc* SameFile(const bdDiskDesc* desc, bool locked) {
  for (int32_t i = 0; i < BDV->slots; ++i) {
    bdDiskDesc* other = BDV->table[i];
    if (other == nullptr || other == desc || other->fd < 0) continue;
    if (other->fileDev == desc->fileDev && other->fileIno == desc->fileIno && (other->locked != 0) == locked)
      return other;
  }
  return nullptr;
}

void CloseFile(bdDiskDesc* desc) {
  if (desc->fd >= 0) {
    desc->io.vector->close(desc->io.context, desc->fd);
    desc->fd = -1;
    if (desc->locked != 0) {
      // The lock goes to an open of the same file that stays.
      desc->locked = 0;
      bdDiskDesc* heir = SameFile(desc, false);
      if (heir != nullptr && heir->io.vector->lock(heir->io.context, heir->fd) == 0) heir->locked = 1;
    }
  }
}

// The end of a disk that no order can reach any more: its orders cancelled,
// its file closed, its slot emptied and its descriptor freed (the driver's
// mutex held).
void DisposeDesc(bdDiskDesc* desc) {
  CancelOrders(desc);
  CloseFile(desc);
  EmptySlot(desc);
  FreeDiskDesc(desc);
}

int OpenDisk(bdDiskDesc* desc) {
  const BdIoVector* io = desc->io.vector;
  void* context = desc->io.context;
  // Without waiting in the open (a FIFO); the type is checked below and the
  // descriptor made blocking again once it is known to be a regular file.
  desc->fd = io->open(context, desc->name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0);
  if (desc->fd < 0) {
    int error = errno;
    outMsgf(7806, desc->name);
    std::fprintf(stderr, "Explanation (open error): %s\n", std::strerror(error));
    return -1;
  }
  // The link chain is checked for its length; the type and size are taken
  // from the descriptor, so they are those of the file actually opened.
  char* resolved = static_cast<char*>(PK_ALLOC(kLinkBufferSize));
  if (resolved == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk link name buffer", static_cast<int>(kLinkBufferSize));
    CloseFile(desc);
    return -1;
  }
  struct stat linkStatus;
  bool named = psGetLinkName(desc->name, resolved, kLinkBufferSize) == 0 && lstat(resolved, &linkStatus) == 0;
  PK_FREE(resolved);
  struct stat status;
  if (!named || io->fstat(context, desc->fd, &status) != 0) {
    outMsgf(7807, desc->name);
    CloseFile(desc);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    OUT_DIAG("Disk %s is an unsupported file type - mode flags = %X.~", desc->name,
             static_cast<unsigned>(status.st_mode));
    CloseFile(desc);
    return -1;
  }
  int flags = fcntl(desc->fd, F_GETFL);
  if (flags != -1) fcntl(desc->fd, F_SETFL, flags & ~O_NONBLOCK);
  if (status.st_size <= 0) {
    OUT_DIAG("File %s can not be opened because its size is zero.~", desc->name);
    CloseFile(desc);
    return -1;
  }
  int64_t blocks = static_cast<int64_t>(status.st_size) / BD_BLOCK_SIZE;
  if (blocks > INT32_MAX) {
    OUT_DIAG("File %s can not be opened because its size (%lld bytes) exceeds what the driver addresses.~", desc->name,
             static_cast<long long>(status.st_size));
    CloseFile(desc);
    return -1;
  }
  // A volume is one server's: the lock (on the open file, so no other
  // close of the process releases it) refuses a second server on it, also
  // one whose volume list names the file from a copied directory. An open
  // of a file this process holds already shares that lock.
  desc->fileDev = static_cast<uint64_t>(status.st_dev);
  desc->fileIno = static_cast<uint64_t>(status.st_ino);
  if (SameFile(desc, true) == nullptr) {
    if (io->lock(context, desc->fd) != 0) {
      outMsgf(7805, desc->name);
      CloseFile(desc);
      return -1;
    }
    desc->locked = 1;
  }
  desc->capacity = static_cast<int32_t>(blocks);
  desc->blockSize = BD_BLOCK_SIZE;
  desc->sectorSize = io->sectorSize(context, desc->fd);
  if (status.st_size % BD_BLOCK_SIZE != 0) {
    TRACE(TR_BLKDISK, "Size of file %s (%lld) not a multiple of the disk block size (%d).~", desc->name,
          static_cast<long long>(status.st_size), BD_BLOCK_SIZE);
    TRACE(TR_BLKDISK, "Rounding to nearest smaller block multiple (%lld).~",
          static_cast<long long>(blocks) * BD_BLOCK_SIZE);
  }
  TRACE(TR_BLKDISK, "Disk %s is a regular file - capacity=%d, blocksize=%d, sectorsize=%d.\n", desc->name,
        desc->capacity, desc->blockSize, desc->sectorSize);
  return 0;
}

// ---------------------------------------------------------------------------
// Transfers (without the driver mutex)
// ---------------------------------------------------------------------------

// Moves every byte of the segments, continuing short transfers: 0 or -1.
int TransferAll(bdDiskDesc* desc, int operation, struct iovec* segments, int count, int64_t offset) {
  const BdIoVector* io = desc->io.vector;
  int first = 0;
  int64_t at = offset;
  while (first < count) {
    ssize_t moved = operation == BD_READ ? io->readv(desc->io.context, desc->fd, segments + first, count - first, at)
                                         : io->writev(desc->io.context, desc->fd, segments + first, count - first, at);
    if (moved < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (operation == BD_READ) {
        outMsgf(8555, error, std::strerror(error), desc->name);
        std::fprintf(stderr, "Explanation (readv error-Write): %s\n", std::strerror(error));
      } else {
        outMsgf(8556, error, std::strerror(error), desc->name);
        std::fprintf(stderr, "Explanation (writev error): %s\n", std::strerror(error));
      }
      return -1;
    }
    if (moved == 0) {
      if (operation == BD_READ)
        OUT_DIAG("Read of disk %s ended at the end of the file, offset %lld.~", desc->name, static_cast<long long>(at));
      else
        OUT_DIAG("Write of disk %s made no progress at offset %lld.~", desc->name, static_cast<long long>(at));
      return -1;
    }
    at += moved;
    size_t left = static_cast<size_t>(moved);
    while (first < count && left >= segments[first].iov_len) {
      left -= segments[first].iov_len;
      ++first;
    }
    if (first < count && left > 0) {
      segments[first].iov_base = static_cast<char*>(segments[first].iov_base) + left;
      segments[first].iov_len -= left;
    }
  }
  return 0;
}

// A read of several runs announces every run before the first transfer:
// the runs of one batch (the first page of every log segment at the log's
// mount, pages scattered over a database volume) are then fetched from the
// disk together rather than one wait after another.
void AnnounceReadRuns(bdDiskDesc* desc, bdBatchEntry** list, int count) {
  if (desc->io.vector->willNeed == nullptr) return;
  int runs = 1;
  for (int i = 1; i < count && runs < 2; ++i)
    if (list[i]->blockNum != list[i - 1]->blockNum + 1) ++runs;
  if (runs < 2) return;
  for (int start = 0; start < count;) {
    int end = start + 1;
    while (end < count && list[end]->blockNum == list[end - 1]->blockNum + 1) ++end;
    desc->io.vector->willNeed(desc->io.context, desc->fd, static_cast<int64_t>(list[start]->blockNum) * desc->blockSize,
                              static_cast<int64_t>(end - start) * desc->blockSize);
    start = end;
  }
}

// The transfers of one list of entries, in runs of consecutive blocks of at
// most 16 memory segments each. The first failure ends the batch.
int TransferRuns(bdDiskDesc* desc, int operation, bdBatchEntry** list, int count) {
  if (operation == BD_READ) AnnounceReadRuns(desc, list, count);
  int next = 0;
  while (next < count) {
    struct iovec segments[BD_MAX_SEGMENTS];
    int used = 0;
    int32_t firstBlock = list[next]->blockNum;
    int32_t previousBlock = 0;
    char* previousEnd = nullptr;
    while (next < count) {
      bdBatchEntry* entry = list[next];
      char* buffer = static_cast<char*>(entry->buffer);
      if (used > 0) {
        if (entry->blockNum != previousBlock + 1) break;
        if (buffer == previousEnd) {
          segments[used - 1].iov_len += static_cast<size_t>(desc->blockSize);
        } else {
          if (used == BD_MAX_SEGMENTS) break;
          segments[used].iov_base = buffer;
          segments[used].iov_len = static_cast<size_t>(desc->blockSize);
          ++used;
        }
      } else {
        segments[0].iov_base = buffer;
        segments[0].iov_len = static_cast<size_t>(desc->blockSize);
        used = 1;
      }
      entry->status = 0;
      previousBlock = entry->blockNum;
      previousEnd = buffer + desc->blockSize;
      ++next;
    }
    int64_t offset = static_cast<int64_t>(firstBlock) * desc->blockSize;
    if (TransferAll(desc, operation, segments, used, offset) != 0) return -1;
  }
  return 0;
}

// A write to the file `dev`/`ino` ended (driver mutex not held): every
// open of the file takes the new sequence, since a sync through any of them
// makes the write durable. The file is named by its identity, taken before
// the transfer: a disk closed meanwhile is no longer in the table, and its
// descriptor is not touched.
void NoteWriteEnded(uint64_t dev, uint64_t ino) {
  pkAcquireMutex(&BDV->mutex);
  uint64_t seq = ++BDV->writeSeq;
  for (int32_t i = 0; i < BDV->slots; ++i) {
    bdDiskDesc* other = BDV->table[i];
    if (other != nullptr && other->fileDev == dev && other->fileIno == ino) other->lastWrite = seq;
  }
  pkReleaseMutex(&BDV->mutex);
}

// The sync of the disk's file (driver mutex not held): with `ifWritten`,
// none when no write ended since the file's last successful sync. The
// sequence is read before the sync begins, so a write that ends meanwhile
// is not counted as covered.
int DoSync(bdDiskDesc* desc, bool ifWritten) {
  pkAcquireMutex(&BDV->mutex);
  uint64_t covers = BDV->writeSeq;
  bool clean = desc->lastWrite <= desc->syncedTo;
  const uint64_t dev = desc->fileDev, ino = desc->fileIno;
  pkReleaseMutex(&BDV->mutex);
  if (ifWritten && clean) return 0;
  // What the sync and its message need, taken before it: a close may free
  // the descriptor while the sync runs.
  const BdIo io = desc->io;
  const int fd = desc->fd;
  const std::string name = desc->name != nullptr ? desc->name : "";
  if (io.vector->sync(io.context, fd) != 0) {
    int error = errno;
    OUT_DIAG("FSYNC failed on disk '%s', desc = %d, errno = %d\n", name.c_str(), fd, error);
    return -1;
  }
  // The opens of the file still in the table, this one among them unless a
  // close took it away during the sync.
  pkAcquireMutex(&BDV->mutex);
  for (int32_t i = 0; i < BDV->slots; ++i) {
    bdDiskDesc* other = BDV->table[i];
    if (other != nullptr && other->fileDev == dev && other->fileIno == ino && other->syncedTo < covers)
      other->syncedTo = covers;
  }
  pkReleaseMutex(&BDV->mutex);
  return 0;
}

// A batch of transfers; a write batch counts as written whether it
// succeeded or not (a failed one may have changed part of the file).
int DoBatch(bdDiskDesc* desc, int operation, bdBatchEntry** list, int count) {
  const uint64_t dev = desc->fileDev, ino = desc->fileIno;
  int result = TransferRuns(desc, operation, list, count);
  if (operation == BD_WRITE) NoteWriteEnded(dev, ino);
  return result;
}

// ---------------------------------------------------------------------------
// The disk's server thread
// ---------------------------------------------------------------------------

int DiskServerThread(void* argument) {
  auto* desc = static_cast<bdDiskDesc*>(argument);
  pkAcquireMutex(&BDV->mutex);
  int opened = OpenDisk(desc);
  desc->starting = 0;
  desc->openFailed = opened != 0 ? 1 : 0;
  pkSignalCondition(&desc->started);
  if (opened != 0) {
    pkReleaseMutex(&BDV->mutex);
    return 0;
  }
  for (;;) {
    if (desc->queueHead == nullptr && !desc->closing) {
      // The next order of a transfer comes within microseconds of the last
      // one's end: looked for before the thread sleeps.
      __atomic_store_n(&desc->posted, 0, __ATOMIC_RELAXED);
      pkReleaseMutex(&BDV->mutex);
      pkLookFor(&desc->posted, kNextOrderLookUs);
      pkAcquireMutex(&BDV->mutex);
    }
    while (desc->queueHead == nullptr && !desc->closing) {
      ++desc->serverSleeps;
      pkWaitCondition(&desc->work, &BDV->mutex);
    }
    if (desc->closing) break;

    bdBatchEntry* list[BD_MAX_BATCH];
    int gathered = 0;
    int32_t operation = desc->queueHead->operation;
    for (bdOrder* order = desc->queueHead;
         order != nullptr && order->operation == operation && gathered + order->count <= BD_MAX_BATCH;
         order = order->next) {
      for (int32_t i = 0; i < order->count; ++i) list[gathered++] = &order->entries[i];
      order->taken = 1;
    }
    if (!desc->keepOrder && gathered > 1) SortBatch(list, gathered);

    pkReleaseMutex(&BDV->mutex);
    int result = operation == BD_ORDER_SYNC || operation == BD_ORDER_SYNC_WRITES
                     ? DoSync(desc, operation == BD_ORDER_SYNC_WRITES)
                     : DoBatch(desc, operation, list, gathered);
    pkAcquireMutex(&BDV->mutex);

    while (desc->queueHead != nullptr && desc->queueHead->taken) {
      bdOrder* order = desc->queueHead;
      desc->queueHead = order->next;
      if (desc->queueHead == nullptr) desc->queueTail = nullptr;
      order->next = nullptr;
      order->error = result != 0 ? 1 : 0;
      order->taken = 0;
      __atomic_store_n(&order->done, 1, __ATOMIC_RELEASE);
      pkSignalCondition(&order->completion);
    }
  }
  DisposeDesc(desc);
  pkReleaseMutex(&BDV->mutex);
  return 0;
}

// Queues an order for the disk's server thread and waits until it is done
// (driver mutex held): 0, or -1 when it failed or was cancelled.
int RunOrder(bdDiskDesc* desc, bdOrder* order) {
  if (desc->queueTail != nullptr)
    desc->queueTail->next = order;
  else
    desc->queueHead = order;
  desc->queueTail = order;
  __atomic_store_n(&desc->posted, 1, __ATOMIC_RELEASE);
  pkSignalCondition(&desc->work);
  const PkLook look = pkLookBeforeWait(&order->done, kOrderDoneLookUs, tOrdersQuick, &BDV->mutex);
  // The descriptor lives while an order of it is not done (a close cancels
  // the queued orders before the thread frees it); once this one is done it
  // may be gone, so nothing of it is touched after the wait.
  while (__atomic_load_n(&order->done, __ATOMIC_ACQUIRE) == 0) {
    ++desc->callerSleeps;
    pkWaitCondition(&order->completion, &BDV->mutex);
  }
  tOrdersQuick = pkLookedQuickly(look, kOrderDoneLookUs);
  return order->error ? -1 : 0;
}

bool DriverReady() {
  if (BDV != nullptr) return true;
  OUT_DIAG("The disk driver is not initialized.~");
  return false;
}

}  // namespace

// ===========================================================================
// Set-up
// ===========================================================================

int bdInit() {
  if (BDV != nullptr) return 0;
  auto* vars = static_cast<BdVars*>(PK_ALLOC(sizeof(BdVars)));
  if (vars == nullptr) {
    pkShowMsg(9999, 'D', 1, "Insufficient memory to initialize disk driver.\n");
    return -1;
  }
  std::memset(vars, 0, sizeof(*vars));
  vars->table = static_cast<bdDiskDesc**>(PK_ALLOC(sizeof(bdDiskDesc*) * kInitialSlots));
  if (vars->table == nullptr) {
    pkShowMsg(9999, 'D', 1, "Insufficient memory to build disk descriptor table.\n");
    PK_FREE(vars);
    return -1;
  }
  for (int i = 0; i < kInitialSlots; ++i) vars->table[i] = nullptr;
  vars->slots = kInitialSlots;
  vars->freeOrders = nullptr;
  pkCreateMutex(&vars->mutex);
  BDV = vars;
  return 0;
}

// ===========================================================================
// Open, batch, close, sync
// ===========================================================================

int bdOpen(const char* name, int32_t keepOrder, int32_t serverThread, BdResetFunc /*reset*/, void* /*resetArgument*/,
           int32_t* capacity, int32_t* blockSize, int32_t* sectorSize, int32_t* handle) {
  if (!DriverReady()) return -1;
  if (name == nullptr || name[0] == '\0') {
    OUT_DIAG("Invalid (NULL) Argument");
    return -1;
  }
  pkAcquireMutex(&BDV->mutex);
  int32_t slot = -1;
  for (int32_t i = 0; i < BDV->slots && slot < 0; ++i)
    if (BDV->table[i] == nullptr) slot = i;
  if (slot < 0) {
    if (ExtendDiskTable() != 0) {
      pkReleaseMutex(&BDV->mutex);
      return -1;
    }
    for (int32_t i = 0; i < BDV->slots && slot < 0; ++i)
      if (BDV->table[i] == nullptr) slot = i;
  }
  bdDiskDesc* desc = AllocDiskDesc(name);
  if (desc == nullptr) {
    pkReleaseMutex(&BDV->mutex);
    return -1;
  }
  desc->handle = slot;
  desc->keepOrder = keepOrder != 0 ? 1 : 0;
  desc->serverThread = serverThread == 1 ? 1 : 0;
  // What was written to the file before this open is not known: its first
  // bdSyncWrites syncs.
  desc->lastWrite = ++BDV->writeSeq;
  BDV->table[slot] = desc;

  if (desc->serverThread) {
    desc->starting = 1;
    int threadNumber = -1;
    if (pkBeginNamedThread(DiskServerThread, desc, nullptr, &threadNumber, "DiskServerThread") != 0) {
      OUT_DIAG("Error starting server thread for disk %s.~", name);
      EmptySlot(desc);
      FreeDiskDesc(desc);
      pkReleaseMutex(&BDV->mutex);
      return -1;
    }
    pkDetachThread(threadNumber);
    while (desc->starting) pkWaitCondition(&desc->started, &BDV->mutex);
    if (desc->openFailed) {
      EmptySlot(desc);
      FreeDiskDesc(desc);
      pkReleaseMutex(&BDV->mutex);
      return -1;
    }
  } else if (OpenDisk(desc) != 0) {
    EmptySlot(desc);
    FreeDiskDesc(desc);
    pkReleaseMutex(&BDV->mutex);
    return -1;
  }
  if (capacity != nullptr) *capacity = desc->capacity;
  if (blockSize != nullptr) *blockSize = desc->blockSize;
  if (sectorSize != nullptr) *sectorSize = desc->sectorSize;
  if (handle != nullptr) *handle = desc->handle;
  pkReleaseMutex(&BDV->mutex);
  return 0;
}

namespace {

// An order of `operation` on `count` entries for the disk's server thread
// (the driver's mutex held): null, with the mutex released, after the
// diagnostic when there is no room for it.
bdOrder* NewOrder(bdDiskDesc* desc, int operation, int32_t count) {
  bdOrder* order = AllocOrder();
  if (order == nullptr) {
    OUT_DIAG("Insufficient memory to initiate transfer to disk %s.~", desc->name);
    pkReleaseMutex(&BDV->mutex);
    return nullptr;
  }
  order->operation = operation;
  order->count = count;
  return order;
}

// BatchDesc with the driver's mutex taken, for bdBatch and bdDontNeed: the
// descriptor with the mutex held, or null (the mutex not held) when the
// driver is not started or the handle is bad.
bdDiskDesc* LockBatchDesc(int32_t handle) {
  if (!DriverReady()) return nullptr;
  pkAcquireMutex(&BDV->mutex);
  bdDiskDesc* desc = BatchDesc(handle);
  if (desc == nullptr) pkReleaseMutex(&BDV->mutex);
  return desc;
}

// Whether every entry names a block of the disk and has a buffer (the
// driver's mutex held): false, with the entry reported and the mutex
// released, when one does not.
bool EntriesFit(bdDiskDesc* desc, const bdBatchEntry* entries, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (entries[i].blockNum < 0 || entries[i].blockNum >= desc->capacity || entries[i].buffer == nullptr) {
      OUT_DIAG("Block %d of batch entry %d is outside disk %s of %d blocks, or has no buffer.~", entries[i].blockNum, i,
               desc->name, desc->capacity);
      pkReleaseMutex(&BDV->mutex);
      return false;
    }
  }
  return true;
}

}  // namespace

int bdBatch(int32_t handle, int32_t operation, bdBatchEntry* entries, int32_t count, int32_t* statusWord) {
  bdDiskDesc* desc = LockBatchDesc(handle);
  if (desc == nullptr) return -1;
  if (count < 1 || count > BD_MAX_BATCH) {
    OUT_DIAG("Bad batch count passed to disk driver - %d.~", count);
    pkReleaseMutex(&BDV->mutex);
    return -1;
  }
  if (operation != BD_READ && operation != BD_WRITE) {
    OUT_DIAG("Bad operation passed to disk driver - %d.~", operation);
    pkReleaseMutex(&BDV->mutex);
    return -1;
  }
  if (entries == nullptr) {
    OUT_DIAG("Invalid (NULL) Argument");
    pkReleaseMutex(&BDV->mutex);
    return -1;
  }
  if (!EntriesFit(desc, entries, count)) return -1;

  if (!desc->serverThread) {
    bdBatchEntry* list[BD_MAX_BATCH];
    for (int32_t i = 0; i < count; ++i) list[i] = &entries[i];
    if (!desc->keepOrder && count > 1) SortBatch(list, count);
    pkReleaseMutex(&BDV->mutex);
    int result = DoBatch(desc, operation, list, count);
    int32_t status = result == 0 ? 0 : -1;
    for (int32_t i = 0; i < count && status == 0; ++i)
      if (entries[i].status != 0) status = -1;
    if (statusWord != nullptr) *statusWord = status;
    return result;
  }

  bdOrder* order = NewOrder(desc, operation, count);
  if (order == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i) order->entries[i] = entries[i];
  int result = RunOrder(desc, order);
  int32_t status = -1;
  if (result == 0) {
    status = 0;
    for (int32_t i = 0; i < count; ++i) {
      entries[i].status = order->entries[i].status;
      if (entries[i].status != 0) status = -1;
    }
  }
  if (statusWord != nullptr) *statusWord = status;
  FreeOrder(order);
  pkReleaseMutex(&BDV->mutex);
  return result;
}

namespace {

// The advice of bdWillNeed and bdDontNeed: the table's `willNeed` or
// `dontNeed` once per run of consecutive blocks.
int Advise(int32_t handle, const bdBatchEntry* entries, int32_t count, bool willNeed) {
  bdDiskDesc* desc = LockBatchDesc(handle);
  if (desc == nullptr) return -1;
  if (count < 1 || count > BD_MAX_BATCH || entries == nullptr) {
    OUT_DIAG("Bad batch count passed to disk driver - %d.~", count);
    pkReleaseMutex(&BDV->mutex);
    return -1;
  }
  int32_t blocks[BD_MAX_BATCH];
  for (int32_t i = 0; i < count; ++i) {
    if (entries[i].blockNum < 0 || entries[i].blockNum >= desc->capacity) {
      OUT_DIAG("Block %d of batch entry %d is outside disk %s of %d blocks.~", entries[i].blockNum, i, desc->name,
               desc->capacity);
      pkReleaseMutex(&BDV->mutex);
      return -1;
    }
    blocks[i] = entries[i].blockNum;
  }
  // Under the driver's mutex: a disk with a server thread is closed and
  // freed by that thread, which takes the mutex to do it.
  void (*advise)(void*, int, int64_t, int64_t) = willNeed ? desc->io.vector->willNeed : desc->io.vector->dontNeed;
  if (desc->closing || advise == nullptr) {
    pkReleaseMutex(&BDV->mutex);
    return 0;
  }
  std::sort(blocks, blocks + count);
  for (int32_t start = 0; start < count;) {
    int32_t end = start + 1;
    while (end < count && blocks[end] <= blocks[end - 1] + 1) ++end;
    advise(desc->io.context, desc->fd, static_cast<int64_t>(blocks[start]) * desc->blockSize,
           static_cast<int64_t>(blocks[end - 1] - blocks[start] + 1) * desc->blockSize);
    start = end;
  }
  pkReleaseMutex(&BDV->mutex);
  return 0;
}

}  // namespace

int bdWillNeed(int32_t handle, const bdBatchEntry* entries, int32_t count) {
  return Advise(handle, entries, count, true);
}

int bdDontNeed(int32_t handle, const bdBatchEntry* entries, int32_t count) {
  return Advise(handle, entries, count, false);
}

int bdReadTogether(int32_t handle, bdBatchEntry* entries, int32_t count) {
  bdDiskDesc* desc = LockBatchDesc(handle);
  if (desc == nullptr) return -1;
  if (count < 1 || entries == nullptr) {
    OUT_DIAG("Bad batch count passed to disk driver - %d.~", count);
    pkReleaseMutex(&BDV->mutex);
    return -1;
  }
  if (!EntriesFit(desc, entries, count)) return -1;
  bool aligned = true;
  for (int32_t i = 0; i < count; ++i)
    if (reinterpret_cast<uintptr_t>(entries[i].buffer) % BD_BLOCK_SIZE != 0) aligned = false;
  const BdIo io = desc->io;
  const std::string name = desc->name;
  const int64_t blockSize = desc->blockSize;
  const bool closing = desc->closing != 0;
  pkReleaseMutex(&BDV->mutex);
  // Whether the system offers the call, asked outside the driver's mutex
  // (the first ask sets up this thread's ring).
  if (!aligned || closing || io.vector->readGather == nullptr || io.vector->readGather(io.context, nullptr, 0) != 0)
    return 1;
  // A descriptor of its own: direct transfers on the disk's descriptor
  // would also change its other reads and writes. Closing it leaves the
  // disk's lock alone (the lock belongs to the disk's own open).
  int fd = io.vector->open(io.context, name.c_str(), O_RDONLY | O_DIRECT, 0);
  if (fd < 0) return 1;
  std::vector<struct iovec> segments(static_cast<size_t>(count));
  std::vector<BdReadOrder> orders(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    segments[static_cast<size_t>(i)] = iovec{entries[i].buffer, static_cast<size_t>(blockSize)};
    orders[static_cast<size_t>(i)] =
        BdReadOrder{fd, static_cast<int64_t>(entries[i].blockNum) * blockSize, &segments[static_cast<size_t>(i)], 1, 0};
  }
  int rc = io.vector->readGather(io.context, orders.data(), count);
  io.vector->close(io.context, fd);
  if (rc != 0) return -1;
  for (int32_t i = 0; i < count; ++i) {
    if (orders[static_cast<size_t>(i)].moved != blockSize) return -1;
    entries[i].status = 0;
  }
  return 0;
}

int bdRead(int32_t handle, int32_t blockNum, void* buffer) {
  bdBatchEntry entry{blockNum, buffer, 0, -1};
  int32_t status = -1;
  if (bdBatch(handle, BD_READ, &entry, 1, &status) != 0) return -1;
  return entry.status;
}

int bdWrite(int32_t handle, int32_t blockNum, void* buffer) {
  bdBatchEntry entry{blockNum, buffer, 0, -1};
  int32_t status = -1;
  if (bdBatch(handle, BD_WRITE, &entry, 1, &status) != 0) return -1;
  return entry.status;
}

namespace {

// The disk of `handle`, the driver's mutex taken: null, with the mutex
// released and *rc -1 (no such disk) or 0 (a close is under way), when
// there is nothing to do.
bdDiskDesc* LockOpenDesc(int32_t handle, int* rc) {
  pkAcquireMutex(&BDV->mutex);
  bdDiskDesc* desc = CloseDesc(handle);
  if (desc == nullptr || desc->closing) {
    *rc = desc == nullptr ? -1 : 0;
    pkReleaseMutex(&BDV->mutex);
    return nullptr;
  }
  return desc;
}

}  // namespace

int bdClose(int32_t handle) {
  if (!DriverReady()) return -1;
  int rc = 0;
  bdDiskDesc* desc = LockOpenDesc(handle, &rc);
  if (desc == nullptr) return rc;
  if (desc->serverThread) {
    desc->closing = 1;
    pkSignalCondition(&desc->work);
  } else {
    DisposeDesc(desc);
  }
  pkReleaseMutex(&BDV->mutex);
  return 0;
}

namespace {

int SyncDisk(int32_t handle, bool ifWritten) {
  if (!DriverReady()) return -1;
  int rc = 0;
  bdDiskDesc* desc = LockOpenDesc(handle, &rc);
  if (desc == nullptr) return rc;
  if (!desc->serverThread) {
    pkReleaseMutex(&BDV->mutex);
    return DoSync(desc, ifWritten);
  }
  bdOrder* order = NewOrder(desc, ifWritten ? BD_ORDER_SYNC_WRITES : BD_ORDER_SYNC, 0);
  if (order == nullptr) return -1;
  int result = RunOrder(desc, order);
  FreeOrder(order);
  pkReleaseMutex(&BDV->mutex);
  return result;
}

}  // namespace

int bdSync(int32_t handle) { return SyncDisk(handle, false); }

int bdSyncWrites(int32_t handle) { return SyncDisk(handle, true); }

// ===========================================================================
// Symbolic links
// ===========================================================================

bd::LinkResult bd::ResolveLinks(const char* name, char* result, size_t resultSize, int maxLinks) {
  struct stat status;
  if (name == nullptr || result == nullptr || resultSize == 0) return LINK_NO_STATUS;
  if (lstat(name, &status) != 0) return LINK_NO_STATUS;
  size_t length = std::strlen(name);
  if (length >= resultSize) return LINK_TOO_MANY;
  std::memcpy(result, name, length + 1);
  int links = 0;
  while (S_ISLNK(status.st_mode)) {
    if (++links > maxLinks) return LINK_TOO_MANY;
    char target[kLinkTargetMax + 2];
    ssize_t n = readlink(result, target, kLinkTargetMax + 1);
    // A target longer than the limit would be read cut short: refused.
    if (n <= 0 || n > kLinkTargetMax) return LINK_TOO_MANY;
    target[n] = '\0';
    size_t keep = 0;
    if (target[0] != '/') {
      const char* slash = std::strrchr(result, '/');
      keep = slash != nullptr ? static_cast<size_t>(slash - result) + 1 : 0;
    }
    if (keep + static_cast<size_t>(n) >= resultSize) return LINK_TOO_MANY;
    std::memcpy(result + keep, target, static_cast<size_t>(n) + 1);
    if (lstat(result, &status) != 0) return LINK_TOO_MANY;
  }
  return LINK_OK;
}

int psGetLinkName(const char* name, char* result, size_t resultSize) {
  switch (bd::ResolveLinks(name, result, resultSize, kDriverMaxLinks)) {
    case bd::LINK_OK:
      return 0;
    case bd::LINK_NO_STATUS:
      outMsgf(7807, name != nullptr ? name : "");
      return -1;
    case bd::LINK_TOO_MANY:
      break;
  }
  outMsgf(7833, name);
  return -1;
}

// ===========================================================================
// Test views
// ===========================================================================

int bd::TableSlots() {
  if (BDV == nullptr) return 0;
  pkAcquireMutex(&BDV->mutex);
  int slots = BDV->slots;
  pkReleaseMutex(&BDV->mutex);
  return slots;
}

bool bd::SlotInUse(int32_t handle) {
  if (BDV == nullptr) return false;
  pkAcquireMutex(&BDV->mutex);
  bool used = handle >= 0 && handle < BDV->slots && BDV->table[handle] != nullptr;
  pkReleaseMutex(&BDV->mutex);
  return used;
}

int bd::QueuedOrders(int32_t handle) {
  if (BDV == nullptr) return 0;
  pkAcquireMutex(&BDV->mutex);
  int count = 0;
  if (handle >= 0 && handle < BDV->slots && BDV->table[handle] != nullptr)
    for (bdOrder* o = BDV->table[handle]->queueHead; o != nullptr; o = o->next) ++count;
  pkReleaseMutex(&BDV->mutex);
  return count;
}

namespace {

int64_t SleepsOf(int32_t handle, bool server) {
  if (BDV == nullptr) return 0;
  pkAcquireMutex(&BDV->mutex);
  int64_t sleeps = 0;
  if (handle >= 0 && handle < BDV->slots && BDV->table[handle] != nullptr)
    sleeps = server ? BDV->table[handle]->serverSleeps : BDV->table[handle]->callerSleeps;
  pkReleaseMutex(&BDV->mutex);
  return sleeps;
}

}  // namespace

int64_t bd::ServerSleeps(int32_t handle) { return SleepsOf(handle, true); }
int64_t bd::CallerSleeps(int32_t handle) { return SleepsOf(handle, false); }

int bd::FreeOrders() {
  if (BDV == nullptr) return 0;
  pkAcquireMutex(&BDV->mutex);
  int count = 0;
  for (bdOrder* o = BDV->freeOrders; o != nullptr; o = o->next) ++count;
  pkReleaseMutex(&BDV->mutex);
  return count;
}
