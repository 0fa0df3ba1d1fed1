// DELETE VOLUME volume [DISCARDDATA=NO|YES]: a storage-pool volume leaves
// its pool. Without DISCARDDATA the volume must be empty and is deleted at
// once; with DISCARDDATA=YES a background process first deletes what the
// volume holds (stgadmin/README.md, "Deleting a volume").
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_copyctl.h"
#include "contract/adm.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

// Deletes a storage-pool volume, either inside the command's transaction or through a background
// thread that empties it first. AdmDeleteVolume checks the operands, opens the deletion handle
// and, when data is to be discarded, puts it in a DeleteVolumeRun that the thread later frees.
// DeleteVolumeThread repeats query and discard in batches until nothing is left to try, then ends
// the deletion or aborts it. The process callbacks read the run's counters under its mutex and ask
// for a stop through its cancel flag.
constexpr int kNotAggregate = 1;
constexpr int kNotInInventory = 8;
constexpr size_t kBatch = 32;

// One bitfile found on the volume.
struct Held {
  int32_t serverId;
  uint64_t bitfileId;
  uint64_t size;
  bool cached;
};

// A DISCARDDATA=YES deletion under way.
struct DeleteVolumeRun {
  // Guards files, failed and bytes, which the thread changes while QueryRun and CountRun read
  // them. cancel is outside it and is accessed atomically.
  MutexHandle mutex;
  int cancel;
  int32_t process;
  bfDeleteVolCtl* handle;
  char volName[4097];
  char pool[32];
  int32_t files;
  int32_t failed;
  uint64_t bytes;
};

// The message and code of a bitfile-layer result of the deletion.
int DeleteResult(admCmdDesc* command, OutputStream* out, const char* volume, int rc) {
  int code = RC_OK;
  if (VolumeRefusal(command, rc, volume, &code)) return code;
  switch (rc) {
    case 45: Say(command, 2406, volume); return RC_ISREFERENCED;
    case 82: outTextf(out, 2033, command->commandName); return RC_NOLOCK;
    case 83: outTextf(out, 2026, command->commandName); return RC_NOMEMORY;
    case 85: outTextf(out, 2027, command->commandName); return RC_NOLOG;
    default: outTextf(out, 2032, command->commandName); return RC_ERROR;
  }
}

// Up to kBatch bitfiles of the volume that no earlier step failed on: 0, or
// the contents query's failure.
int NextBatch(tmTxnDesc* t, const bfDeleteVolCtl* h, const std::unordered_set<uint64_t>& skip,
              std::vector<Held>* batch) {
  batch->clear();
  bfContentsQuery q{};
  q.volId = h->volId;
  q.strategy = h->strategy == BF_STRATEGY_DISK ? BF_STRATEGY_DISK : BF_STRATEGY_SEQUENTIAL;
  int rc = bfOpenQueryContents(t, &q);
  if (rc != 0) return rc;
  while (batch->size() < kBatch) {
    rc = bfGetNextContents(&q);
    if (rc == BF_CONTENTS_END) return 0;
    if (rc != 0) return rc;
    // A bitfile that could not be deleted is still on the volume and would come back in each
    // batch; leaving it out lets the thread reach an empty batch and stop.
    if (skip.count(q.bitfileId) != 0) continue;
    bool seen = false;
    // A bitfile listed more than once enters the batch once, so it is neither deleted nor counted
    // twice there.
    for (const Held& e : *batch) seen = seen || e.bitfileId == q.bitfileId;
    if (!seen) batch->push_back(Held{q.serverId, q.bitfileId, q.size, q.cached != 0});
  }
  bfCloseQueryContents(&q);
  return 0;
}

// Deletes what one bitfile of the volume stands for, in `*t`: a copy-pool
// copy; a cached disk copy; or, in a primary pool, the client objects whose
// data it holds (each logical file of an aggregate), with every copy of
// them. 0 or the failing call's code.
int Discard(tmTxnDesc** t, const bfDeleteVolCtl* h, const Held& e) {
  if (h->poolId < 0) {
    int rc = bfDeleteBitfileCopy(*t, h->poolId, e.serverId, e.bitfileId, 0);
    return rc == 1 ? 0 : rc;
  }
  if (e.cached) {
    int rc = bfDeleteCachedCopy(*t, h->poolId, e.serverId, e.bitfileId);
    return rc == 1 ? 0 : rc;
  }
  uint64_t* list = nullptr;
  int32_t count = 0;
  // Gives a plain bitfile a list of one, so the loop below serves both kinds. list may then point
  // at this local variable, which is why it is compared with &self before PK_FREE.
  uint64_t self = e.bitfileId;
  int rc = bfResolveSuperBitfile(*t, e.serverId, e.bitfileId, &list, &count);
  bool plain = rc == kNotAggregate || (rc == 0 && count == 0);
  if (plain) {
    if (list != nullptr) PK_FREE(list);
    list = &self;
    count = 1;
  } else if (rc != 0) {
    return rc;
  }
  int result = 0;
  bool anyObject = false;
  for (int32_t i = 0; i < count && result == 0; ++i) {
    int deleted = 0;
    // Result 8 is passed over, so an entry missing from the inventory does not stop the others;
    // another nonzero result ends the loop and is returned.
    rc = imDeleteObject(t, list[i], 1, 1, &deleted, 0, nullptr);
    if (rc == 0) anyObject = true;
    else if (rc != kNotInInventory) result = rc;
  }
  if (list != &self) PK_FREE(list);
  // A plain bitfile that no object names any more goes by itself.
  if (result == 0 && plain && !anyObject) {
    rc = bfDestroy(*t, e.bitfileId, 1);
    if (rc != 0 && rc != 1) result = rc;
  }
  return result;
}

bool Cancelled(DeleteVolumeRun* r) { return __atomic_load_n(&r->cancel, __ATOMIC_ACQUIRE) != 0; }

void Count(DeleteVolumeRun* r, const Held& e, bool done) {
  pkAcquireMutex(&r->mutex);
  if (done) {
    ++r->files;
    r->bytes += e.size;
  } else {
    ++r->failed;
  }
  pkReleaseMutex(&r->mutex);
}

// One batch in one transaction; when that fails, one bitfile per
// transaction, so that a bitfile that cannot go costs only itself.
void DiscardBatch(DeleteVolumeRun* r, const std::vector<Held>& batch, std::unordered_set<uint64_t>* skip) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) == 0) {
    bool sound = true;
    for (const Held& e : batch)
      if (sound && Discard(&t, r->handle, e) != 0) sound = false;
    // The batch is counted only after tmEnd succeeds. A failed Discard leads to an abort, while
    // after a failed tmEnd the transaction is not touched again; both cases go on to the single
    // tries.
    if (sound && tmEnd(t) == 0) {
      for (const Held& e : batch) Count(r, e, true);
      return;
    }
    if (!sound) tmAbort(t);
  }
  for (const Held& e : batch) {
    // A cancel stops between bitfiles; those already committed stay deleted.
    if (Cancelled(r)) return;
    bool done = false;
    if (tmBegin(&t) == 0) {
      int rc = Discard(&t, r->handle, e);
      if (rc == 0) done = tmEnd(t) == 0;
      else tmAbort(t);
      if (rc != 0)
        TRACE(58, "DELETE VOLUME: bitfile %u.%u of volume %s not deleted (%d).\n",
              static_cast<unsigned>(e.bitfileId >> 32), static_cast<unsigned>(e.bitfileId), r->volName, rc);
    }
    // A failed tmBegin or tmEnd also lands here, not just a failed Discard.
    if (!done) skip->insert(e.bitfileId);
    Count(r, e, done);
  }
}

void FreeRun(DeleteVolumeRun* r) {
  pkDestroyMutex(&r->mutex);
  PK_FREE(r);
}

int DeleteVolumeThread(void* arg) {
  auto* r = static_cast<DeleteVolumeRun*>(arg);
  std::unordered_set<uint64_t> skip;
  std::vector<Held> batch;
  bool failed = false;
  while (!Cancelled(r)) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      failed = true;
      break;
    }
    int rc = NextBatch(t, r->handle, skip, &batch);
    // The query changes nothing, and its transaction is closed before DiscardBatch opens its own.
    tmAbort(t);
    if (rc != 0) {
      OUT_DIAG("Error %d reading the contents of volume %s for its deletion.~", rc, r->volName);
      failed = true;
      break;
    }
    if (batch.empty()) break;
    DiscardBatch(r, batch, &skip);
  }
  bool deleted = false;
  if (Cancelled(r) || failed) {
    bfAbortDeleteVol(r->handle);
  } else {
    tmTxnDesc* t = nullptr;
    // This value stays in the diagnostic below when no transaction can be begun.
    int rc = 87;
    if (tmBegin(&t) != 0) {
      bfAbortDeleteVol(r->handle);
    } else if ((rc = bfEndDeleteVol(r->handle, t)) == 0) {
      deleted = tmEnd(t) == 0;
    } else {
      tmAbort(t);
    }
    // The stream is null because the command that started this thread may have returned, so its
    // stream must not be used here.
    if (deleted) outTextf(nullptr, 2208, r->volName, r->pool);
    else if (rc == 45) outTextf(nullptr, 2406, "DELETE VOLUME", r->volName);
    else OUT_DIAG("Error %d deleting volume %s after its data was discarded.~", rc, r->volName);
  }
  r->handle = nullptr;
  outTextf(nullptr, 2465, r->volName, static_cast<int>(r->files), static_cast<int>(r->failed));
  // The process ends before the run is freed: the process callbacks get r as their data and would
  // otherwise lock and read freed memory.
  procEndProcess(r->process, deleted ? 1 : 0);
  FreeRun(r);
  return 0;
}

int QueryRun(int32_t, void* data, char* status) {
  auto* r = static_cast<DeleteVolumeRun*>(data);
  pkAcquireMutex(&r->mutex);
  std::string bytes = std::to_string(r->bytes);
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, 2458, r->volName, r->pool, static_cast<int>(r->files), bytes.c_str(),
             static_cast<int>(r->failed));
  pkReleaseMutex(&r->mutex);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

int CountRun(int32_t, void* data, int32_t* items, HiLo64* bytes) {
  auto* r = static_cast<DeleteVolumeRun*>(data);
  pkAcquireMutex(&r->mutex);
  *items = r->files;
  HiLo64 total{};
  // Splits the total into two 32-bit halves: 5368709120 bytes give hi 1 and lo 1073741824.
  total.lo = static_cast<uint32_t>(r->bytes);
  total.hi = static_cast<uint32_t>(r->bytes >> 32);
  pkReleaseMutex(&r->mutex);
  *bytes = total;
  return 0;
}

int CancelRun(int32_t, void* data, const char*) {
  auto* r = static_cast<DeleteVolumeRun*>(data);
  // Only asks for the stop; the thread sees it before its next batch, or between bitfiles when it
  // deletes them singly, and then aborts the deletion. The release store pairs with the acquire
  // load in Cancelled.
  __atomic_store_n(&r->cancel, 1, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

int AdmDeleteVolume(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  char volume[SS_QUERY_VOL_NAME_SIZE] = "";
  char pool[32] = "";
  int rc = PoolVolumeOperand(command, volume, pool);
  if (rc != RC_OK) return rc;
  bool discard = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (value == nullptr || !Is(keyword, "DISCARDDATA", 1)) return BadParameter(command, keyword);
    Upper(value);
    if (Is(value, "YES", 1)) discard = true;
    else if (Is(value, "NO", 1)) discard = false;
    else return BadParameter(command, value);
  }
  // Asked before bfBeginDeleteVol, so an unconfirmed command leaves no handle to undo. Without
  // DISCARDDATA=YES there is no prompt.
  if (discard && command->prompt != 0) {
    outTextf(out, 2457, volume);
    return RC_PROMPTED;
  }
  bfDeleteVolCtl* handle = nullptr;
  rc = bfBeginDeleteVol(command->transaction, discard ? 1 : 0, volume, &handle);
  if (rc != 0) return DeleteResult(command, out, volume, rc);
  if (!discard) {
    rc = bfEndDeleteVol(handle, command->transaction);
    if (rc != 0) return DeleteResult(command, out, volume, rc);
    outTextf(out, 2208, volume, pool);
    return RC_OK;
  }
  auto* r = static_cast<DeleteVolumeRun*>(PK_ALLOC(sizeof(DeleteVolumeRun)));
  if (r == nullptr) {
    bfAbortDeleteVol(handle);
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  // Created before procBeginProcess, since the callbacks registered there lock it. The memset has
  // already set cancel and the counters to 0.
  pkCreateMutex(&r->mutex);
  r->handle = handle;
  std::snprintf(r->volName, sizeof r->volName, "%s", volume);
  std::snprintf(r->pool, sizeof r->pool, "%s", pool);
  if (procBeginProcess("DELETE VOLUME", r, QueryRun, CancelRun, CountRun, &r->process, "DELETE VOLUME", nullptr) !=
      0) {
    bfAbortDeleteVol(handle);
    FreeRun(r);
    Say(command, 2025);
    return RC_NOTHREAD;
  }
  // Copied while r is certain to exist: once the thread runs it may finish and free r before the
  // message below is printed.
  const int32_t number = r->process;
  int thread = 0;
  if (pkBeginNamedThread(DeleteVolumeThread, r, nullptr, &thread, "DeleteVolumeThread") != 0) {
    // Without a thread nothing else will clean up, so the process, the handle and the run are
    // released here, the run last because the process refers to it.
    procEndProcess(number, 0);
    bfAbortDeleteVol(handle);
    FreeRun(r);
    Say(command, 2025);
    return RC_NOTHREAD;
  }
  pkDetachThread(thread);
  outTextf(out, 2464, volume, static_cast<int>(number));
  return RC_OK;
}
