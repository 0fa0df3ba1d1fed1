// Disk volumes: the label page, the in-memory descriptors and each pool's
// volume list, definition, deletion, vary-on and vary-off threads, leases,
// access changes, status and the restart of every volume when disk storage
// starts. See storage/README.md ("Disk storage").
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds_int.h"
#include "storage/ss_int.h"
#include "table/tb.h"

namespace {

// Counts vary-on and vary-off threads that are started and not yet finished. Term waits for it to
// reach zero before it frees the descriptors those threads use.
std::atomic<int> gVaryThreads{0};
// The times a vary-off found its volume still in use and waited.
std::atomic<int> gVaryOffWaits{0};

// The four helpers copy bytes instead of casting the pointer, so a label field needs no alignment.
// Values are stored in the byte order of the machine.
void SetFour(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void SetTwo(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint32_t GetFour(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t GetTwo(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// With a 4096-byte page, only powers of two up to 4096 pass: 512 does, while 520 leaves a
// remainder and 8192 is too large. The positive test comes first and prevents a division by zero.
bool ValidBlockSize(int32_t size) { return size > 0 && size <= DS_PAGE && DS_PAGE % size == 0; }

// Gives the shift between blocks and pages: 512 doubles to 1024, 2048 and 4096, so the result is
// 3. The size must have passed ValidBlockSize, as zero would never leave the loop.
int32_t ShiftOf(int32_t blockSize) {
  int32_t shift = 0;
  for (int32_t s = blockSize; s < DS_PAGE; s *= 2) ++shift;
  return shift;
}

// Opens a volume with a driver thread of its own: 0 with the handle, the
// physical block count and the block size the device reports.
int OpenDisk(const char* name, int32_t* handle, int32_t* blockCount, int32_t* blockSize) {
  // The capacity comes back in 4 KB pages and is turned into device blocks: 1000 pages with
  // 512-byte sectors are 8000 blocks. The product is formed in 64 bits because 524288 pages
  // already exceed a 32-bit byte count.
  int32_t capacity = 0, bs = 0, sector = 0;
  if (bdOpen(name, 0, 1, nullptr, nullptr, &capacity, &bs, &sector, handle) != 0) return -1;
  // The device's physical block is the sector the driver reports; the
  // driver itself moves whole 4 KB pages.
  *blockSize = sector;
  *blockCount = sector > 0 ? static_cast<int32_t>(static_cast<int64_t>(capacity) * DS_PAGE / sector) : 0;
  return 0;
}

// The DS.Volume.Status row of a volume: 0, 2 (missing), or a table code.
struct VolRow {
  // The capacity is in 4 KB pages while blockCount is in units of blockSize, so 8000 blocks of 512
  // bytes go with a capacity of 1000.
  int32_t volId = 0, poolId = 0, access = 0, capacity = 0, blockCount = 0, blockSize = 0;
  char name[SS_VOL_NAME_SIZE] = {};
};

int FetchRow(tmTxnDesc* t, int32_t volId, VolRow* out) {
  TableHandle* h = nullptr;
  if (ds::OpenTable(t, ds::kVolumeStatus, &h) != 0) return DS_INTERNAL;
  ColumnVector row[7]{};
  // The row is looked up by its first column, the volume id. The column order here must match the
  // row that DsDefineVol inserts.
  row[0] = tbInt32Column(volId);
  unsigned char buffer[SS_VOL_NAME_SIZE + 512];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc != 0) return rc;
  out->volId = volId;
  // The fetch buffer lives only as long as this call, so the name is copied out to the caller's
  // row.
  tbTextColumn(row[1], out->name, sizeof out->name);
  out->poolId = tbIntColumn(row[2], 0);
  out->access = tbIntColumn(row[3], 0);
  out->capacity = tbIntColumn(row[4], 0);
  out->blockCount = tbIntColumn(row[5], 0);
  out->blockSize = tbIntColumn(row[6], 0);
  return 0;
}

dsVolDesc* AllocVolDesc(int32_t volId, const char* name) {
  auto* v = static_cast<dsVolDesc*>(PK_ALLOC(sizeof(dsVolDesc)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dsVolDesc", static_cast<int>(sizeof(dsVolDesc)));
    return nullptr;
  }
  // The descriptor starts zeroed, which also gives it no use count, no lease and no pending
  // vary-off.
  std::memset(v, 0, sizeof *v);
  size_t length = std::strlen(name);
  // A short name is kept inside the descriptor, and name then points into the same block.
  // FreeVolDesc compares the two pointers to tell this from a heap name, and a plain struct copy
  // would still refer to the original.
  if (length < sizeof v->shortName) {
    std::memcpy(v->shortName, name, length + 1);
    v->name = v->shortName;
  } else {
    v->name = static_cast<char*>(PK_ALLOC(length + 1));
    if (v->name == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "vol name buffer", static_cast<int>(length + 1));
      PK_FREE(v);
      return nullptr;
    }
    std::memcpy(v->name, name, length + 1);
  }
  // An index of -1 means that the descriptor is in no list, which RemoveDiskLocked checks.
  v->Index = -1;
  v->VolId = volId;
  // Zero counts as an open handle in CloseDisk, so the zeroed field has to be set to -1.
  v->diskHandle = -1;
  // The same format is used wherever the bit vector is created, opened or destroyed by volume id,
  // and all of these must agree. Ten digits hold any positive 32-bit id, and the result fits in 16
  // bytes.
  std::snprintf(v->BvObjName, sizeof v->BvObjName, "DSKV%.10ld", static_cast<long>(volId));
  return v;
}

// Adds the descriptor to the pool's list; the caller holds the mutex.
int InsertDisk(dsPoolDesc* p, dsVolDesc* v) {
  // Equal counts mean that no slot is free. The list starts at 16 slots and grows by half, to 24
  // and then 36. The array is replaced, so no one may keep a pointer to it without the mutex.
  if (p->VolCount == p->VolListSize) {
    int32_t size = p->VolListSize == 0 ? 16 : p->VolListSize + p->VolListSize / 2;
    auto* list = static_cast<dsVolDesc**>(PK_ALLOC(sizeof(dsVolDesc*) * static_cast<size_t>(size)));
    if (list == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Extend Disk Volume Table", static_cast<int>(sizeof(dsVolDesc*) * size));
      // The old list and the count are still untouched here, so the caller only has to free its
      // own descriptor.
      return DS_MEMORY;
    }
    std::memset(list, 0, sizeof(dsVolDesc*) * static_cast<size_t>(size));
    if (p->VolList != nullptr) {
      std::memcpy(list, p->VolList, sizeof(dsVolDesc*) * static_cast<size_t>(p->VolListSize));
      PK_FREE(p->VolList);
    }
    p->VolList = list;
    // All old slots are occupied, so the first new slot is at the old count, for example 16 after
    // growing from 16 to 24.
    v->Index = p->VolCount;
    p->VolListSize = size;
  } else {
    // Removals leave holes, so the first empty slot is reused. One must exist because the count is
    // below the list size.
    for (int32_t i = 0; i < p->VolListSize; ++i)
      if (p->VolList[i] == nullptr) {
        v->Index = i;
        break;
      }
  }
  p->VolList[v->Index] = v;
  p->VolCount += 1;
  return 0;
}

// Takes the descriptor out of its pool's list; the caller holds the mutex.
void RemoveDiskLocked(dsVolDesc* v) {
  dsPoolDesc* p = v->poolExt;
  // A descriptor that is not in the list, or was already removed, is left alone, so a repeated
  // call does not lower the count twice.
  if (p == nullptr || v->Index < 0 || v->Index >= p->VolListSize || p->VolList[v->Index] != v) return;
  // The slot is emptied and the others are not moved up, because each descriptor remembers its own
  // index.
  p->VolList[v->Index] = nullptr;
  v->Index = -1;
  p->VolCount -= 1;
  // The last removal frees the array and resets the size, so the next InsertDisk starts again with
  // 16 slots.
  if (p->VolCount == 0) {
    PK_FREE(p->VolList);
    p->VolList = nullptr;
    p->VolListSize = 0;
    p->VolLast = 0;
  }
}

void RemoveDisk(dsVolDesc* v) {
  pkAcquireMutex(ds::Mutex());
  RemoveDiskLocked(v);
  pkReleaseMutex(ds::Mutex());
}

void CloseDisk(dsVolDesc* v) {
  if (v->diskHandle >= 0) bdClose(v->diskHandle);
  // Resetting the handle makes a second call do nothing, so an error path may close without
  // knowing whether it was done before.
  v->diskHandle = -1;
}

void Emit(OutputStream* out, int number, const char* name) {
  // With a stream the text goes to whoever asked for the vary. Without one, as at restart, it
  // becomes a message.
  if (out != nullptr) outTextf(out, number, name);
  else outMsgf(number, name);
}

// ---------------------------------------------------------------------------
// Vary-on
// ---------------------------------------------------------------------------

struct VaryArgs {
  // One heap block carries both values into the thread. Once the thread has started it belongs to
  // the thread; if the start fails, the starter frees it.
  dsVolDesc* volume;
  OutputStream* out;
};

// Checks the label page against the descriptor: 0, or 267 after the message.
int ValidateDisk(dsVolDesc* v) {
  // Proves that the opened device is the disk described by the table row. The capacity, block
  // count and block size in the descriptor must already come from that row, and the handle must be
  // open.
  auto* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk vol label page buffer", DS_PAGE);
    outMsgf(1310, v->name);
    return DS_INTERNAL;
  }
  ds::HaltGate();
  int rc = 0;
  if (bdRead(v->diskHandle, 0, page) != 0) {
    outMsgf(1312, v->name);
    rc = DS_INTERNAL;
  } else {
    // The lengths have to be equal as well as the bytes, so a label for "disk1" does not match a
    // volume named "disk10".
    size_t length = std::strlen(v->name);
    uint16_t strings = GetTwo(page + 6);
    uint16_t nameOffset = GetTwo(page + 24);
    uint16_t nameLength = GetTwo(page + 26);
    // The name is compared only when it lies wholly inside the page.
    bool inPage = static_cast<size_t>(strings) + nameOffset + nameLength <= DS_PAGE;
    if (GetFour(page) != DS_LABEL_MAGIC || static_cast<int32_t>(GetFour(page + 20)) != v->Capacity ||
        static_cast<int32_t>(GetFour(page + 12)) != v->BlockCount ||
        static_cast<int32_t>(GetFour(page + 16)) != v->BlockSize || nameLength != length || !inPage ||
        std::memcmp(page + DS_LABEL_STRINGS + nameOffset, v->name, length) != 0) {
      outMsgf(1315, v->name);
      rc = DS_INTERNAL;
    }
  }
  pkFreePage(page);
  return rc;
}

// Checks that the free map belongs to a disk of this size, in a short transaction that is finished
// before the result is judged.
int ValidateBitVector(dsVolDesc* v) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    outMsgf(1316, v->name);
    return DS_INTERNAL;
  }
  DbOpenInstance* bv = nullptr;
  int rc = bvOpen(t, v->BvObjName, &bv);
  if (rc != 0) {
    OUT_DIAG("Error %d opening bit vector object for volume %s (volId %d).~", rc, v->name, v->VolId);
    outMsgf(1310, v->name);
    tmAbort(t);
    return DS_INTERNAL;
  }
  int32_t cap = 0, alloc = 0, rsvd = 0;
  bvGetStatus(bv, &cap, &alloc, &rsvd);
  tmEnd(t);
  // Page 0 holds the label and has no bit, so the map is one smaller than the disk: a capacity of
  // 1000 goes with 999 bits.
  if (cap + 1 != v->Capacity) {
    OUT_DIAG("Free map capacity mismatch for disk %s; Free Map Capacity = %d, Disk Capacity = %d.~", v->name,
             cap + 1, v->Capacity);
    outMsgf(1316, v->name);
    return DS_INTERNAL;
  }
  return 0;
}

// Brings a pending volume online from its table row: open the device, compare label, size and free
// map, then publish the state. Every failure after the open closes the disk, while unlinking and
// freeing the descriptor is left to DsVaryOnThread.
int VaryOnSteps(dsVolDesc* v, OutputStream* out) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    outMsgf(1316, v->name);
    return DS_INTERNAL;
  }
  VolRow row;
  int rc = FetchRow(t, v->VolId, &row);
  // The row has been copied, so the transaction ends before the slower device work starts.
  tmEnd(t);
  if (rc == DS_INTERNAL) {
    outMsgf(1316, v->name);
    return DS_INTERNAL;
  }
  if (rc != 0) {
    OUT_DIAG("Status tabel row not found for volume id %d.~", v->VolId);
    outMsgf(1316, v->name);
    return DS_ROW_MISSING;
  }
  // This has to come before the arithmetic below: a zero size would divide by zero in the factor
  // and loop forever in ShiftOf.
  if (!ValidBlockSize(row.blockSize)) {
    outMsgf(1313, v->name, row.blockSize);
    return DS_INTERNAL;
  }
  // The capacity is worked out from the row's block count, not from the device. The label and the
  // free map are then both measured against this value.
  int32_t capacity = LogicalCapacity(row.blockCount, row.blockSize);
  int32_t factor = DS_PAGE / row.blockSize;
  int32_t handle = -1, blocks = 0, blockSize = 0;
  if (OpenDisk(v->name, &handle, &blocks, &blockSize) != 0) {
    Emit(out, 1311, v->name);
    return DS_NOT_AVAILABLE;
  }
  // The fields are set as one group under the mutex, so a copy made by dsShowOnlineVols does not
  // mix old and new values.
  pkAcquireMutex(ds::Mutex());
  v->Capacity = capacity;
  v->BlockCount = row.blockCount;
  v->BlockSize = row.blockSize;
  // For 512-byte blocks the factor is 8 and the shift is 3. The largest transfer is the driver's
  // batch limit divided by that factor.
  v->BlockingFactor = factor;
  v->BlockShift = ShiftOf(row.blockSize);
  v->MaxTransfer = BD_MAX_BATCH / factor;
  // The handle is stored before validation because ValidateDisk and CloseDisk both work through
  // the descriptor.
  v->diskHandle = handle;
  pkReleaseMutex(ds::Mutex());
  if (!ValidBlockSize(blockSize) || blockSize != row.blockSize) {
    CloseDisk(v);
    outMsgf(1313, v->name, blockSize);
    return DS_INTERNAL;
  }
  if (ValidateDisk(v) != 0) {
    CloseDisk(v);
    return DS_INTERNAL;
  }
  // A device may have grown since the volume was defined but must not have shrunk: with 8000
  // blocks in the row, 9000 pass and 7999 fail.
  if (blocks < row.blockCount) {
    CloseDisk(v);
    outMsgf(1314, v->name, row.blockCount, blocks);
    return DS_INTERNAL;
  }
  if (ValidateBitVector(v) != 0) {
    CloseDisk(v);
    return DS_INTERNAL;
  }
  pkAcquireMutex(ds::Mutex());
  // The capacity is added in the same mutex section that sets the state, and only after every
  // check has passed. The vary-off thread takes the same amount away again.
  if (v->poolExt != nullptr) v->poolExt->onlineCapacity += v->Capacity;
  v->State = DS_ONLINE;
  int32_t access = v->Access;
  pkReleaseMutex(ds::Mutex());
  Emit(out, access == DS_ACCESS_READONLY ? 1306 : 1305, v->name);
  return 0;
}

int DsVaryOnThread(void* argument) {
  auto* a = static_cast<VaryArgs*>(argument);
  dsVolDesc* v = a->volume;
  OutputStream* out = a->out;
  // The values are in locals now, so the block can go before the steps that may fail.
  PK_FREE(a);
  int rc = VaryOnSteps(v, out);
  // A failed vary-on leaves no descriptor behind, so the volume can be tried again. The starter
  // must therefore not use its pointer once the thread runs.
  if (rc != 0) {
    RemoveDisk(v);
    ds::FreeVolDesc(v);
  }
  // This comes last because Term takes a zero count as a sign that no thread needs a descriptor
  // any longer.
  gVaryThreads.fetch_sub(1);
  return rc;
}

// Starts the vary-on of a volume; the caller holds the mutex, which is
// released (and not taken again) when the caller waits for the thread.
int InitiateVaryOnLocked(const char* name, int32_t volId, int32_t poolId, int32_t access, OutputStream* out,
                         bool* released) {
  *released = false;
  dsVolDesc* v = ds::DsFindVol(volId);
  if (v != nullptr) {
    // A vary-off that is still waiting is cancelled by setting the state back. Its thread sees the
    // volume online at its next look and ends, and the disk was never closed.
    if (v->State == DS_PENDING_OFFLINE) {
      v->State = DS_ONLINE;
      return 0;
    }
    // Also returned while another vary-on is pending, since any other state in the list means that
    // the volume is taken.
    return DS_ALREADY_ONLINE;
  }
  dsPoolDesc* p = ds::PoolExt(poolId);
  if (p == nullptr) {
    OUT_DIAG("Error locating descriptor for pool id %d.~", poolId);
    return DS_INTERNAL;
  }
  v = AllocVolDesc(volId, name);
  if (v == nullptr) return DS_MEMORY;
  v->PoolId = poolId;
  v->poolExt = p;
  // The descriptor enters the list before the disk is opened, so a second request for the same id
  // finds it and starts no second thread.
  v->State = DS_PENDING_ONLINE;
  v->Access = access;
  if (InsertDisk(p, v) != 0) {
    ds::FreeVolDesc(v);
    return DS_MEMORY;
  }
  // DsLeaseVol can mark only volumes that have a descriptor. A lease taken while the volume was
  // offline is picked up here.
  if (ssLeasedVol* l = SsFindLeasedVol(volId); l != nullptr) {
    v->IsLeased = 1;
    v->LeaseSessid = l->sessId;
  }
  auto* a = static_cast<VaryArgs*>(PK_ALLOC(sizeof(VaryArgs)));
  if (a == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "thread arguments", static_cast<int>(sizeof(VaryArgs)));
    RemoveDiskLocked(v);
    ds::FreeVolDesc(v);
    return DS_MEMORY;
  }
  a->volume = v;
  a->out = out;
  int thread = -1;
  // Counted before the start, so the thread cannot subtract itself first and Term cannot see zero
  // in between.
  gVaryThreads.fetch_add(1);
  if (pkBeginNamedThread(DsVaryOnThread, a, nullptr, &thread, "DsVaryOnThread") != 0) {
    gVaryThreads.fetch_sub(1);
    OUT_DIAG("Unable to create thread for vary-on of disk %s.~", name);
    PK_FREE(a);
    // The mutex is still held here, so the variant that does not take it is needed.
    RemoveDiskLocked(v);
    ds::FreeVolDesc(v);
    return DS_THREAD;
  }
  // Without a stream no one waits. The thread is detached and reports its outcome through
  // messages.
  if (out == nullptr) {
    pkDetachThread(thread);
    return 0;
  }
  // The new thread needs the mutex to fill in the descriptor, so joining with it held would block
  // both forever.
  pkReleaseMutex(ds::Mutex());
  *released = true;
  auto rc = static_cast<int>(pkJoinThread(thread));
  if (rc == 0) return 0;
  if (rc == DS_NOT_AVAILABLE) TRACE(TR_DSVOL, "Volume not available for vary on of %s.\n", name);
  else if (rc == DS_ROW_MISSING) TRACE(TR_DSVOL, "Error on database selection for vary on of volume %s.\n", name);
  else if (rc == DS_INTERNAL) TRACE(TR_DSVOL, "Internal error detected varying volume %s online.\n", name);
  else TRACE(TR_DSVOL, "Unknown error for vary on of volume %s.\n", name);
  // From here on only the caller's name is used, because the thread has already freed the
  // descriptor on failure. All failure codes of the thread become one for the caller.
  outTextf(out, 1316, name);
  return DS_INTERNAL;
}

int InitiateVaryOn(const char* name, int32_t volId, int32_t poolId, int32_t access, OutputStream* out) {
  pkAcquireMutex(ds::Mutex());
  bool released = false;
  int rc = InitiateVaryOnLocked(name, volId, poolId, access, out, &released);
  // The flag keeps the mutex from being released twice when the locked part has waited for the
  // thread.
  if (!released) pkReleaseMutex(ds::Mutex());
  return rc;
}

// ---------------------------------------------------------------------------
// Vary-off
// ---------------------------------------------------------------------------

int DsVaryOffThread(void* argument) {
  auto* v = static_cast<dsVolDesc*>(argument);
  // The first look is delayed, which leaves a moment for a vary-on to cancel the request.
  pkDelayThread(250);
  int rc = DS_INTERNAL;
  for (;;) {
    pkAcquireMutex(ds::Mutex());
    // A vary-on or a new request may change the state between looks, so it is tested again under
    // the mutex every time.
    if (v->State == DS_ONLINE) {
      // Cleared under the mutex, so that the next vary-off starts a thread of its own.
      v->varyOffPending = 0;
      pkReleaseMutex(ds::Mutex());
      TRACE(TR_DSVOL, "Vary offline aborted for volume %d - state set online.\n", v->VolId);
      break;
    }
    if (v->UsageCount <= 0) {
      if (v->poolExt != nullptr) v->poolExt->onlineCapacity -= v->Capacity;
      v->State = DS_OFFLINE_STATE;
      // Testing the use count and unlinking happen in one mutex section. No one can find the
      // volume and raise its count in between, and the closing can then be done without the mutex.
      RemoveDiskLocked(v);
      pkReleaseMutex(ds::Mutex());
      CloseDisk(v);
      outMsgf(1307, v->name);
      ds::FreeVolDesc(v);
      rc = 0;
      break;
    }
    // The mutex is released before the wait, because the users of the volume need it to give back
    // their counts.
    pkReleaseMutex(ds::Mutex());
    gVaryOffWaits.fetch_add(1);
    pkDelayThread(5000);
  }
  gVaryThreads.fetch_sub(1);
  return rc;
}

}  // namespace

namespace ds {

// Searches all disk pools, so the id is enough. The caller holds the mutex, and may use the result
// after releasing it only if something, such as a raised use count, keeps the volume from being
// freed.
dsVolDesc* DsFindVol(int32_t volId) {
  ssVars* s = SsAnchor();
  if (s == nullptr) return nullptr;
  for (ssPoolDesc* p : s->pools) {
    if (p == nullptr || p->strategy != SS_STRATEGY_DISK || p->dsExt == nullptr) continue;
    auto* e = static_cast<dsPoolDesc*>(p->dsExt);
    for (int32_t i = 0; i < e->VolListSize; ++i)
      if (e->VolList[i] != nullptr && e->VolList[i]->VolId == volId) return e->VolList[i];
  }
  return nullptr;
}

void FreeVolDesc(dsVolDesc* v) {
  if (v == nullptr) return;
  // Only a name with a block of its own is freed; a short one goes with the descriptor.
  if (v->name != nullptr && v->name != v->shortName) PK_FREE(v->name);
  PK_FREE(v);
}

// Closes and frees everything without looking at states or use counts and without the mutex, so it
// belongs to shutdown, after Term has waited for the threads.
void FreeAllVolumes(dsPoolDesc* p) {
  for (int32_t i = 0; i < p->VolListSize; ++i) {
    dsVolDesc* v = p->VolList[i];
    if (v == nullptr) continue;
    CloseDisk(v);
    FreeVolDesc(v);
  }
  if (p->VolList != nullptr) PK_FREE(p->VolList);
  p->VolList = nullptr;
  p->VolListSize = p->VolCount = p->VolLast = 0;
}

int VaryThreadsRunning() { return gVaryThreads.load(); }
int VaryOffWaits() { return gVaryOffWaits.load(); }

void Term() {
  // Running vary threads still use descriptors that are freed below. The wait ends as soon as the
  // count is zero, or after 60000 rounds at the latest.
  for (int i = 0; i < 60000 && gVaryThreads.load() > 0; ++i) pkDelayThread(1);
  ssVars* s = SsAnchor();
  if (s == nullptr) return;
  for (ssPoolDesc* p : s->pools)
    if (p != nullptr && p->dsExt != nullptr) FreeAllVolumes(static_cast<dsPoolDesc*>(p->dsExt));
  if (s->dsAnchor != nullptr) PK_FREE(s->dsAnchor);
  s->dsAnchor = nullptr;
}

}  // namespace ds

using namespace ds;

// Halves the block count once for each doubling of the block size up to a page, dropping any
// partial page: 1001 blocks of 512 bytes give 500, 250 and then 125 pages. A size of zero leaves
// the count unchanged.
int32_t LogicalCapacity(int32_t blocks, int32_t blockSize) {
  int32_t capacity = blocks;
  for (int32_t s = blockSize; s > 0 && s < DS_PAGE; s *= 2) capacity /= 2;
  return capacity;
}

// ---------------------------------------------------------------------------
// Definition and deletion
// ---------------------------------------------------------------------------

namespace {

// Whether a label page names a volume that DS.Volume.Status still holds.
bool HoldsLiveLabel(tmTxnDesc* t, const unsigned char* page, int32_t* liveId) {
  // A label alone does not make a disk taken. DsDeleteVol removes the row but leaves the label
  // page as it is, so the id in the label has to be looked up in the table.
  if (GetFour(page) != DS_LABEL_MAGIC || GetTwo(page + 4) != DS_LABEL_VERSION) return false;
  VolRow row;
  *liveId = static_cast<int32_t>(GetFour(page + 8));
  return FetchRow(t, *liveId, &row) == 0;
}

// Takes the volume root lock (intent shared) and the volume's own lock
// (shared) for reading its row: 0, or DS_LOCK with neither held.
int LockVolShared(tmTxnDesc* t, int32_t volId) {
  if (DsLockVolRoot(t, isLock) != 0) return DS_LOCK;
  // When the second lock fails the first is given back, so the caller has nothing to undo.
  if (DsLockVolId(t, volId, sLock) != 0) {
    DsUnlockVolRoot(t);
    return DS_LOCK;
  }
  return 0;
}

void UnlockVolShared(tmTxnDesc* t, int32_t volId) {
  // Released in the reverse order, so the volume lock is not held without the root lock above it.
  DsUnlockVolId(t, volId);
  DsUnlockVolRoot(t);
}

}  // namespace

// Prepares a new volume in two parts: the label goes straight to the disk, then the bit vector and
// the status row are made in the caller's transaction. The volume is brought online only by
// DsEndDefineVol. After an abort a label may remain, but with no row behind it the disk can be
// defined again.
int DsDefineVol(tmTxnDesc* transaction, int32_t volId, int32_t poolId, const char* name, int32_t access,
                const char* adminName) {
  if (int rc = NotStarted("DsDefineVol"); rc != 0) return rc;
  if (name == nullptr || adminName == nullptr) return DS_INTERNAL;
  size_t nameLength = std::strlen(name), adminLength = std::strlen(adminName);
  // Both strings must fit behind the fixed part of the label page. This also keeps their lengths
  // within the 16-bit fields they are stored in.
  if (DS_LABEL_STRINGS + nameLength + adminLength > DS_PAGE) {
    OUT_DIAG("Disk %s: name too long for the volume label.~", name);
    return DS_INTERNAL;
  }
  auto* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk vol prep page buffer", DS_PAGE);
    return DS_MEMORY;
  }
  int32_t handle = -1, blocks = 0, blockSize = 0;
  HaltGate();
  if (OpenDisk(name, &handle, &blocks, &blockSize) != 0) {
    pkFreePage(page);
    return DS_NOT_AVAILABLE;
  }
  // Closes the device, frees the page and hands the code through, so every exit after the open
  // should go by way of it.
  auto finish = [&](int rc) {
    bdClose(handle);
    pkFreePage(page);
    return rc;
  };
  if (!ValidBlockSize(blockSize)) {
    OUT_DIAG("Disk %s: unsupported block size - %d.~", name, blockSize);
    return finish(DS_INTERNAL);
  }
  int32_t liveId = 0;
  // A disk whose label names an id that still has a row is refused, because writing a new label
  // would destroy that volume's identity.
  if (bdRead(handle, 0, page) == 0 && HoldsLiveLabel(transaction, page, &liveId)) {
    outMsgf(1317, name, liveId);
    return finish(DS_IN_USE);
  }
  int32_t capacity = LogicalCapacity(blocks, blockSize);
  // One page is taken by the label, so at least two are needed to leave one for data.
  if (capacity < 2) {
    OUT_DIAG("Disk %s: too small for a disk volume (%d blocks).~", name, capacity);
    return finish(DS_NOT_AVAILABLE);
  }
  // The page still holds what was read from the disk, so it is cleared before the new label is
  // built.
  std::memset(page, 0, DS_PAGE);
  SetFour(page, DS_LABEL_MAGIC);
  SetTwo(page + 4, DS_LABEL_VERSION);
  SetTwo(page + 6, DS_LABEL_STRINGS);
  SetFour(page + 8, static_cast<uint32_t>(volId));
  SetFour(page + 12, static_cast<uint32_t>(blocks));
  SetFour(page + 16, static_cast<uint32_t>(blockSize));
  SetFour(page + 20, static_cast<uint32_t>(capacity));
  // String offsets count from the start of the string area: the name is at 0 and the
  // administrator's name follows it directly. With a name of 9 bytes the second offset is 9.
  SetTwo(page + 24, 0);
  SetTwo(page + 26, static_cast<uint16_t>(nameLength));
  SetTwo(page + 28, static_cast<uint16_t>(nameLength));
  SetTwo(page + 30, static_cast<uint16_t>(adminLength));
  std::memcpy(page + DS_LABEL_STRINGS, name, nameLength);
  std::memcpy(page + DS_LABEL_STRINGS + nameLength, adminName, adminLength);
  HaltGate();
  // The label must be synced before the row is inserted, as a committed row without its label
  // would fail every later vary-on.
  if (bdWrite(handle, 0, page) != 0 || bdSync(handle) != 0) {
    OUT_DIAG("Error %d writing label of disk \"%s\".~", -1, name);
    return finish(DS_NOT_AVAILABLE);
  }
  // The device is closed here, and the vary-on opens it again with a handle of its own.
  finish(0);
  // These locks are not released in this function, even on a later failure.
  if (DsLockVolRoot(transaction, ixLock) != 0 || DsLockVolId(transaction, volId, xLock) != 0) return DS_LOCK;
  char bvName[16];
  std::snprintf(bvName, sizeof bvName, "DSKV%.10ld", static_cast<long>(volId));
  // One bit for each page except the label page, which is the relation ValidateBitVector checks.
  int rc = bvCreate(transaction, bvName, capacity - 1);
  if (rc != 0) {
    // Running out of memory, database space or log space keeps its own code, so the caller can
    // tell it from an internal error.
    if (rc == BV_NO_MEMORY) return DS_MEMORY;
    if (rc == BV_NO_DB_SPACE) return DS_DB_FULL;
    if (rc == BV_NO_LOG_SPACE) return DS_LOG_FULL;
    OUT_DIAG("Error %d creating bit vector %s for disk %s.~", rc, bvName, name);
    return DS_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (OpenTable(transaction, kVolumeStatus, &h) != 0) return DS_INTERNAL;
  ColumnVector row[7] = {tbInt32Column(volId),    tbStringColumn(name),    tbInt32Column(poolId),
                         tbInt16Column(access),   tbInt32Column(capacity), tbInt32Column(blocks),
                         tbInt32Column(blockSize)};
  rc = tbInsert(h, row);
  if (rc == TB_DB_FULL) return DS_DB_FULL;
  if (rc == TB_LOG_FULL) return DS_LOG_FULL;
  if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, kVolumeStatus);
    return DS_INTERNAL;
  }
  return 0;
}

// Does nothing after an abort or for a volume defined as unavailable. The vary-on is not waited
// for, so the codes seen here are failures to start it, and the pool is notified in either case.
void DsEndDefineVol(const char* name, int32_t volId, int32_t poolId, int32_t access, int outcome) {
  if (Anchor() == nullptr || outcome == TM_OUTCOME_ABORT || access == DS_ACCESS_UNAVAILABLE) return;
  int rc = InitiateVaryOn(name, volId, poolId, access, nullptr);
  if (rc == DS_MEMORY) outMsgf(1310, name);
  else if (rc != 0) outMsgf(1316, name);
  CallPoolNotify(poolId);
}

// Removes the bit vector and the row in the caller's transaction. The descriptor stays in memory
// until DsEndDeleteVol learns the outcome, so an abort has nothing to restore there.
int DsDeleteVol(tmTxnDesc* transaction, const char* name, int32_t volId) {
  if (int rc = NotStarted("DsDeleteVol"); rc != 0) return rc;
  if (DsLockVolRoot(transaction, ixLock) != 0 || DsLockVolId(transaction, volId, xLock) != 0) return DS_LOCK;
  pkAcquireMutex(Mutex());
  dsVolDesc* v = DsFindVol(volId);
  // The count is read under the mutex and only the answer is kept, as the descriptor may be gone
  // after the release.
  bool used = v != nullptr && v->UsageCount > 0;
  pkReleaseMutex(Mutex());
  if (used) return DS_IN_USE_DATA;
  char bvName[16];
  std::snprintf(bvName, sizeof bvName, "DSKV%.10ld", static_cast<long>(volId));
  DbOpenInstance* bv = nullptr;
  if (bvOpen(transaction, bvName, &bv) != 0) return DS_INTERNAL;
  int32_t cap = 0, alloc = 0, rsvd = 0;
  bvGetStatus(bv, &cap, &alloc, &rsvd);
  // Reserved blocks count as data too, because the transaction that holds them may still write
  // there.
  if (alloc > 0 || rsvd > 0) return DS_IN_USE_DATA;
  // The instance opened for the look goes before the vector is destroyed.
  dbCloseObject(transaction, bv);
  int rc = bvDestroy(transaction, bvName);
  if (rc == BV_NO_LOG_SPACE) return DS_LOG_FULL;
  if (rc == BV_IN_USE) return DS_IN_USE;
  if (rc != 0) {
    OUT_DIAG("Error %d received from bvDestroy for object %s.~", rc, bvName);
    return DS_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (OpenTable(transaction, kVolumeStatus, &h) != 0) return DS_INTERNAL;
  ColumnVector row[7]{};
  row[0] = tbInt32Column(volId);
  unsigned char buffer[SS_VOL_NAME_SIZE + 512];
  rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc == TB_LOG_FULL) return DS_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kVolumeStatus);
    return DS_INTERNAL;
  }
  (void)name;
  return 0;
}

void DsEndDeleteVol(const char*, int32_t volId, int32_t poolId, int outcome) {
  // After an abort the row is still there, so the volume stays as it was.
  if (Anchor() == nullptr || outcome == TM_OUTCOME_ABORT) return;
  pkAcquireMutex(Mutex());
  dsVolDesc* v = DsFindVol(volId);
  // A volume that was offline has no descriptor, and there is nothing to take down.
  if (v == nullptr) {
    pkReleaseMutex(Mutex());
    return;
  }
  if (v->poolExt != nullptr && v->State == DS_ONLINE) v->poolExt->onlineCapacity -= v->Capacity;
  v->State = DS_OFFLINE_STATE;
  // Once it is out of the list no search can return it, so closing and freeing follow without the
  // mutex.
  RemoveDiskLocked(v);
  pkReleaseMutex(Mutex());
  CloseDisk(v);
  outMsgf(1307, v->name);
  FreeVolDesc(v);
  CallPoolNotify(poolId);
}

// ---------------------------------------------------------------------------
// Access, write errors, leases
// ---------------------------------------------------------------------------

int DsUpdateVolAccess(tmTxnDesc* transaction, int32_t volId, int32_t access) {
  if (int rc = NotStarted("DsUpdateVolAccess"); rc != 0) return rc;
  if (DsLockVolRoot(transaction, ixLock) != 0 || DsLockVolId(transaction, volId, xLock) != 0) return DS_LOCK;
  // These two values are refused while a descriptor exists in any state, so the disk has to be
  // varied off first.
  if (access == DS_ACCESS_UNAVAILABLE || access == DS_ACCESS_DESTROYED) {
    pkAcquireMutex(Mutex());
    bool known = DsFindVol(volId) != nullptr;
    pkReleaseMutex(Mutex());
    if (known) return DS_VARY_OFF_FIRST;
  }
  TableHandle* h = nullptr;
  if (OpenTable(transaction, kVolumeStatus, &h) != 0) return DS_INTERNAL;
  ColumnVector row[7]{};
  row[0] = tbInt32Column(volId);
  row[3] = tbInt16Column(access);
  int rc = tbUpdate(h, row, 3);
  if (rc == TB_DB_FULL) return DS_DB_FULL;
  if (rc == TB_LOG_FULL) return DS_LOG_FULL;
  if (rc != 0) {
    outMsgf(103, __FILE__, __LINE__, rc, kVolumeStatus);
    return DS_INTERNAL;
  }
  // The access change already stands at this point. A destroyed volume with no allocated or
  // reserved blocks is also deleted, and trouble while finding that out still returns 0.
  if (access != DS_ACCESS_DESTROYED) return 0;
  VolRow r;
  if (FetchRow(transaction, volId, &r) != 0) return 0;
  char bvName[16];
  std::snprintf(bvName, sizeof bvName, "DSKV%.10ld", static_cast<long>(volId));
  DbOpenInstance* bv = nullptr;
  if (bvOpen(transaction, bvName, &bv) != 0) return 0;
  int32_t cap = 0, alloc = 0, rsvd = 0;
  bvGetStatus(bv, &cap, &alloc, &rsvd);
  dbCloseObject(transaction, bv);
  if (alloc == 0 && rsvd == 0 && r.poolId > 0) {
    char volName[SS_VOL_NAME_SIZE] = {};
    int32_t poolId = 0, strategy = 0;
    if (SsGetVolAttr(transaction, volId, volName, &poolId, &strategy) != 0) return 0;
    // The separate code tells the caller that the volume itself is gone, not just changed.
    if (ssDeleteVolume(transaction, volName) == 0) return DS_DELETED;
  }
  return 0;
}

void DsEndUpdateVolAccess(int32_t volId, int32_t access, int outcome) {
  if (Anchor() == nullptr || outcome == TM_OUTCOME_ABORT) return;
  pkAcquireMutex(Mutex());
  // Only a volume in memory needs the new value; an offline one reads it from its row at the next
  // vary-on.
  if (dsVolDesc* v = DsFindVol(volId); v != nullptr) v->Access = access;
  pkReleaseMutex(Mutex());
}

namespace ds {

// Sets a volume READONLY after a write error, in a transaction of its own.
void DsSetVolWriteError(dsVolDesc* volume) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return;
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  if (DsUpdateVolAccess(t, volume->VolId, DS_ACCESS_READONLY) != 0) {
    tmAbort(t);
    return;
  }
  int rc = tmEnd(t);
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return;
  }
  if (rc != 0) {
    outMsgf(107, __FILE__, __LINE__, tid);
    return;
  }
  // The descriptor follows only after the commit succeeded, so memory does not claim READONLY when
  // the table still holds the old value.
  pkAcquireMutex(Mutex());
  volume->Access = DS_ACCESS_READONLY;
  pkReleaseMutex(Mutex());
  outMsgf(1411, volume->name);
}

}  // namespace ds

int DsLeaseVol(ssLeasedVol* lease) {
  if (Anchor() == nullptr) return 0;
  pkAcquireMutex(Mutex());
  int rc = 0;
  // Without a descriptor there is nothing to mark and the lease succeeds; a later vary-on looks it
  // up.
  if (dsVolDesc* v = DsFindVol(lease->volId); v != nullptr) {
    // Mode 1 demands a volume that no one is using, while other modes may share it with current
    // users.
    if (lease->mode == 1 && v->UsageCount > 0) {
      rc = DS_IN_USE;
    } else if (v->IsLeased != 0) {
      OUT_DIAG("Disk %s already leased.~", v->name);
      rc = DS_INTERNAL;
    } else {
      v->IsLeased = 1;
      v->LeaseSessid = lease->sessId;
    }
  }
  pkReleaseMutex(Mutex());
  return rc;
}

void DsUnleaseVol(ssLeasedVol* lease) {
  if (Anchor() == nullptr) return;
  pkAcquireMutex(Mutex());
  if (dsVolDesc* v = DsFindVol(lease->volId); v != nullptr) {
    v->IsLeased = 0;
    v->LeaseSessid = 0;
  }
  pkReleaseMutex(Mutex());
}

// ---------------------------------------------------------------------------
// Vary, status, restart
// ---------------------------------------------------------------------------

int DsVaryOnDisk(tmTxnDesc* transaction, int32_t volId, OutputStream* outStream) {
  if (int rc = NotStarted("DsVaryOnDisk"); rc != 0) return rc;
  // The shared lock keeps the row from being changed or deleted by a holder of the exclusive lock
  // until the vary-on has been started, or finished when there is a stream.
  if (int rc = LockVolShared(transaction, volId); rc != 0) return rc;
  VolRow row;
  int rc = FetchRow(transaction, volId, &row);
  if (rc != 0) {
    if (rc != DS_INTERNAL) OUT_DIAG("Missing row for volume id %d.~", volId);
    rc = DS_INTERNAL;
  } else if (row.access == DS_ACCESS_UNAVAILABLE) {
    rc = DS_UNAVAILABLE;
  } else if (row.access == DS_ACCESS_DESTROYED) {
    rc = DS_DESTROYED;
  } else {
    rc = InitiateVaryOn(row.name, volId, row.poolId, row.access, outStream);
  }
  UnlockVolShared(transaction, volId);
  return rc;
}

int DsVaryOffDisk(int32_t volId, OutputStream* outStream) {
  if (int rc = NotStarted("DsVaryOffDisk"); rc != 0) return rc;
  pkAcquireMutex(Mutex());
  dsVolDesc* v = DsFindVol(volId);
  // Only an online volume qualifies, so a second request during a vary-off gets DS_NOT_ONLINE as
  // well.
  if (v == nullptr || v->State != DS_ONLINE) {
    pkReleaseMutex(Mutex());
    return DS_NOT_ONLINE;
  }
  v->State = DS_PENDING_OFFLINE;
  // The thread of an earlier vary-off that has not looked yet carries this
  // one too: two threads never watch one descriptor.
  if (v->varyOffPending != 0) {
    pkReleaseMutex(Mutex());
    return 0;
  }
  v->varyOffPending = 1;
  int thread = -1;
  gVaryThreads.fetch_add(1);
  if (pkBeginNamedThread(DsVaryOffThread, v, nullptr, &thread, "DsVaryOffThread") != 0) {
    gVaryThreads.fetch_sub(1);
    // Without a thread the request could never complete, so both fields return to their earlier
    // values under the same mutex section.
    v->State = DS_ONLINE;
    v->varyOffPending = 0;
    OUT_DIAG("Unable to create thread for vary-off of disk %s.~", v->name);
    pkReleaseMutex(Mutex());
    return DS_THREAD;
  }
  pkReleaseMutex(Mutex());
  // The stream only decides whether to wait; nothing is written to it. A caller that waits stays
  // until the last user has gone or a vary-on cancels the request.
  if (outStream == nullptr) {
    pkDetachThread(thread);
    return 0;
  }
  auto rc = static_cast<int>(pkJoinThread(thread));
  if (rc == 0) return 0;
  if (rc != DS_INTERNAL) TRACE(TR_DSVOL, "Unknown error for vary offline of volume %d.\n", volId);
  // The thread returns this code when it found the volume online again. The descriptor may be
  // freed by now, so only the id is used after the join.
  return DS_INTERNAL;
}

int DsGetVolStatus(tmTxnDesc* transaction, int32_t volId, double* capacityMB, double* pctUtil, int32_t* notOnline,
                   int32_t* access) {
  // The results get their offline values first, so each early return leaves them defined. For an
  // offline volume the call still returns 0, with notOnline at 1 and the access taken from the
  // row.
  if (capacityMB != nullptr) *capacityMB = 0.0;
  if (pctUtil != nullptr) *pctUtil = 0.0;
  if (notOnline != nullptr) *notOnline = 1;
  if (access != nullptr) *access = 0;
  if (int rc = NotStarted("DsGetVolStatus"); rc != 0) return rc;
  if (int rc = LockVolShared(transaction, volId); rc != 0) return rc;
  VolRow row;
  int rc = FetchRow(transaction, volId, &row);
  UnlockVolShared(transaction, volId);
  if (rc != 0) return rc == TB_NOT_FOUND ? DS_ROW_MISSING : DS_INTERNAL;
  if (access != nullptr) *access = row.access;
  pkAcquireMutex(Mutex());
  dsVolDesc* v = DsFindVol(volId);
  if (v == nullptr || v->State != DS_ONLINE) {
    pkReleaseMutex(Mutex());
    return 0;
  }
  // The bit vector is opened without the mutex. The raised use count makes a vary-off wait and so
  // keeps the descriptor valid meanwhile.
  v->UsageCount += 1;
  pkReleaseMutex(Mutex());
  DbOpenInstance* bv = nullptr;
  if (bvOpen(transaction, v->BvObjName, &bv) == 0) {
    int32_t cap = 0, alloc = 0, rsvd = 0;
    bvGetStatus(bv, &cap, &alloc, &rsvd);
    // The label page is added to both figures. With 99 bits and 24 allocated, the capacity is 100
    // pages and 25 are used, giving 25 percent and about 0.39 MB.
    double capacity = static_cast<double>(cap) + 1.0;
    double used = static_cast<double>(alloc) + rsvd + 1.0;
    if (capacityMB != nullptr) *capacityMB = capacity * DS_PAGE / 1048576.0;
    if (pctUtil != nullptr) *pctUtil = used >= capacity ? 100.0 : used * 100.0 / capacity;
    if (notOnline != nullptr) *notOnline = 0;
  }
  pkAcquireMutex(Mutex());
  v->UsageCount -= 1;
  pkReleaseMutex(Mutex());
  return 0;
}

int DsIsVolReadAllowed(tmTxnDesc*, int32_t volId) {
  if (Anchor() == nullptr) return 0;
  pkAcquireMutex(Mutex());
  dsVolDesc* v = DsFindVol(volId);
  // A pending volume does not qualify, even though its disk may still be open.
  int allowed = v != nullptr && v->State == DS_ONLINE &&
                (v->Access == DS_ACCESS_READWRITE || v->Access == DS_ACCESS_READONLY);
  pkReleaseMutex(Mutex());
  return allowed ? 1 : 0;
}

int DsVolRestart() {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning SS search transaction.\n");
    return DS_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (OpenVolumeStatusScan(t, &h) != 0) {
    tmAbort(t);
    return DS_INTERNAL;
  }
  struct Entry {
    int32_t volId;
    int32_t access;
    std::string name;
  };
  std::vector<Entry> rows;
  ColumnVector row[7]{};
  unsigned char buffer[SS_VOL_NAME_SIZE + 512];
  // All rows are collected before the first vary-on, because DsVaryOnDisk opens the same table in
  // the same transaction.
  while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
    char name[SS_VOL_NAME_SIZE] = {};
    tbTextColumn(row[1], name, sizeof name);
    rows.push_back({tbIntColumn(row[0], 0), tbIntColumn(row[3], 0), name});
  }
  for (const Entry& e : rows) {
    // A READONLY volume is announced and still brought online. The other two are refused by
    // DsVaryOnDisk, and their codes add a second message.
    if (e.access == DS_ACCESS_UNAVAILABLE) outMsgf(1412, e.name.c_str());
    else if (e.access == DS_ACCESS_DESTROYED) outMsgf(1415, e.name.c_str());
    else if (e.access == DS_ACCESS_READONLY) outMsgf(1413, e.name.c_str());
    // The null stream lets the threads run side by side without holding up the start. One failing
    // volume is reported and the loop goes on, so the result is 0 even if none comes online.
    int rc = DsVaryOnDisk(t, e.volId, nullptr);
    if (rc == DS_UNAVAILABLE) outMsgf(1320, e.name.c_str());
    else if (rc == DS_DESTROYED) outMsgf(1321, e.name.c_str());
    else if (rc == DS_MEMORY) outMsgf(1310, e.name.c_str());
    else if (rc != 0) outMsgf(1316, e.name.c_str());
  }
  tmEnd(t);
  return 0;
}

int dsVaryThreadsRunning() { return ds::VaryThreadsRunning(); }
