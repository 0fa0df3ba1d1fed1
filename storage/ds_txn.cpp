// Disk storage's part of a transaction: the descriptor, the vote at prepare
// (staged blocks flushed, every written volume synced before the vote) and
// the end. See storage/README.md ("Disk storage").
#include <cstring>

#include "database/bd.h"
#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds_int.h"
#include "storage/ss_int.h"

namespace ds {
int FlushOnly(dsTxnDesc* d);
}

using namespace ds;

namespace {

// Reports why prepare votes abort, then the message with the transaction id. It changes nothing in
// the descriptor, so DsEndTxn still finds all that has to be given back.
void Refuse(ssTxnDesc* s, const char* text) {
  OUT_DIAG("%s", text);
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(s->txn, tid);
  outMsgf(1181, __FILE__, __LINE__, tid);
}

// Frees the written list, giving back the use each entry held.
void FreeWritten(dsTxnDesc* d) {
  while (dsVolUse* w = d->written) {
    // The entry is unlinked before it is freed, so the list head never points at freed memory.
    d->written = w->next;
    pkAcquireMutex(Mutex());
    // At a use count of zero a waiting vary-off may free the volume, so it is not touched after
    // the mutex is released.
    w->volume->UsageCount -= 1;
    pkReleaseMutex(Mutex());
    PK_FREE(w);
  }
}

}  // namespace

namespace ds {

dsTxnDesc* DsAllocTxnDesc() {
  auto* d = static_cast<dsTxnDesc*>(PK_ALLOC(sizeof(dsTxnDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dsTxnDesc", static_cast<int>(sizeof(dsTxnDesc)));
    return nullptr;
  }
  // Zeroed memory is the empty state that the tests in this file rely on: null lists and pointers,
  // no open segment, no staged blocks.
  std::memset(d, 0, sizeof *d);
  return d;
}

// Frees the buffers and the descriptor but not the use entries. The current, reserved and written
// entries must be gone before the call.
void FreeTxnDesc(dsTxnDesc* d) {
  DsFreeStagingBuffer(d);
  if (d->deblock != nullptr) {
    // A capacity of one is a page from the page allocator and anything larger is a heap block, so
    // the matching free has to be chosen.
    if (d->deblockCapacity == 1) pkFreePage(d->deblock);
    else PK_FREE(d->deblock);
  }
  if (d->tailPage != nullptr) pkFreePage(d->tailPage);
  PK_FREE(d);
}

}  // namespace ds

int DsPrepareTxn(ssTxnDesc* s) {
  auto* d = static_cast<dsTxnDesc*>(s->dsTxn);
  if (d == nullptr) return tmVoteReadOnly;
  // The four refusals come before any count is changed, which leaves the whole clean-up to
  // DsEndTxn.
  if (d->reservedList != nullptr) {
    Refuse(s, "Space still reserved at txn prepare.~");
    return tmVoteAbort;
  }
  if (d->segOpen != 0) {
    Refuse(s, "Segment still open for allocation at prepare.~");
    return tmVoteAbort;
  }
  if (d->rtrvOpen != 0) {
    Refuse(s, "Segment still open for retrieval at prepare.~");
    return tmVoteAbort;
  }
  if (d->input != nullptr) {
    Refuse(s, "Input disk volume still assigned at prepare.~");
    return tmVoteAbort;
  }
  if (dsVolUse* u = d->current; u != nullptr) {
    if (d->stagedCount > 0 && FlushOnly(d) != 0) {
      char tid[TM_TSN_TEXT_SIZE] = {};
      tmPrtTid(s->txn, tid);
      outMsgf(1181, __FILE__, __LINE__, tid);
      return tmVoteAbort;
    }
    TRACE(TR_DSTXN, "Subtracting %d blocks in use on disk volume %s(%d)\n", u->counted, u->volume->name,
          u->volume->VolId);
    // The vary-off thread and other transactions use the same counts, so they change only under
    // the mutex.
    pkAcquireMutex(Mutex());
    u->volume->UsageCount -= 1;
    u->volume->BlocksInUse -= u->counted;
    pkReleaseMutex(Mutex());
    if (u->reserved > 0 && u->bitVector != nullptr) bvRelease(u->bitVector);
    PK_FREE(u);
    // Clearing this keeps GiveBackCounts from subtracting the same use and blocks again when the
    // sync below fails and DsEndTxn runs.
    d->current = nullptr;
  }
  DsFreeStagingBuffer(d);
  int failed = 0;
  // The syncs must precede FreeWritten: the use held by each entry keeps a vary-off from closing
  // the handle and freeing the volume. The loop stops at the first failure, since one is enough to
  // abort.
  for (dsVolUse* w = d->written; w != nullptr && failed == 0; w = w->next) {
    if (w->volume == nullptr) {
      OUT_DIAG("Cannot Sync unknown disk volume\n");
      failed = 1;
    } else if (bdSync(w->volume->diskHandle) != 0) {
      failed = 1;
    }
  }
  FreeWritten(d);
  if (failed != 0) return tmVoteAbort;
  FreeTxnDesc(d);
  // With its work finished the transaction has no disk descriptor left, so a later DsEndTxn
  // returns 0 at once.
  s->dsTxn = nullptr;
  return tmVoteReadOnly;
}

// Gives back the use counts and the blocks counted in use that the
// transaction's volumes (output, input, reserved) still hold.
static void GiveBackCounts(dsTxnDesc* d) {
  // Only counts change here. The entries stay linked, because the caller still has to walk and
  // free them. An input volume holds a use but no counted blocks.
  pkAcquireMutex(Mutex());
  if (d->current != nullptr) {
    d->current->volume->UsageCount -= 1;
    d->current->volume->BlocksInUse -= d->current->counted;
  }
  if (d->input != nullptr) d->input->UsageCount -= 1;
  for (dsVolUse* u = d->reservedList; u != nullptr; u = u->next) {
    u->volume->UsageCount -= 1;
    u->volume->BlocksInUse -= u->counted;
  }
  pkReleaseMutex(Mutex());
}

int DsEndTxn(ssTxnDesc* s, int outcome) {
  auto* d = static_cast<dsTxnDesc*>(s->dsTxn);
  if (d == nullptr) return 0;
  if (outcome != TM_OUTCOME_COMMIT) {
    GiveBackCounts(d);
  } else {
    // A successful prepare has already removed the descriptor, so a commit that gets here has
    // leftovers or skipped that step. They are reported, not treated as a failure.
    if (d->reservedList != nullptr) OUT_DIAG("Warning - reserved list not empty on commit.~");
    if (d->current != nullptr) OUT_DIAG("Warning - output volume assigned on commit.~");
    if (d->input != nullptr) OUT_DIAG("Warning - input volume assigned on commit.~");
    if (d->staging != nullptr) OUT_DIAG("Warning - staging buffer present on commit.~");
    // The counts the leftovers hold go back all the same.
    GiveBackCounts(d);
  }
  // The entries can go only after GiveBackCounts, which reads the volume and the block count from
  // them.
  if (d->current != nullptr) PK_FREE(d->current);
  while (dsVolUse* u = d->reservedList) {
    d->reservedList = u->next;
    PK_FREE(u);
  }
  d->current = nullptr;
  d->input = nullptr;
  FreeWritten(d);
  FreeTxnDesc(d);
  s->dsTxn = nullptr;
  return 0;
}
