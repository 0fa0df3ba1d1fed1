// Services the stores and the storage-pool processes ask of the bitfile
// layer: the collocation include lists of the copy being written (with the
// extensions of all sessions serialised while any writes copy pools), the
// list of volumes found inaccessible during a storage-pool process, and the
// transfer of disk bitfiles with the deletion of their moved sequential
// copies. See bitfile/README.md ("Include lists, inaccessible volumes and
// transfers").
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }

// The bitfile part of the transaction and the sequential store's part of
// the copy written in `poolId`: a simultaneous-write destination of that
// pool, else the primary copy (null extension). 87 without a bitfile part.
int CopyOf(tmTxnDesc* t, int32_t poolId, bfTxnDesc** d, afTxnDesc** extension) {
  *d = t != nullptr ? static_cast<bfTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_BF, t)) : nullptr;
  *extension = nullptr;
  if (*d == nullptr) {
    OUT_DIAG("No bitfile transaction descriptor for the include list of pool %d.~", poolId);
    return BF_INTERNAL;
  }
  if (bfMultiDestDesc* m = FindMDByStgPoolId(*d, poolId)) *extension = m->afTxn;
  return 0;
}

// An element of the inaccessible-volume list: the list's element first (the
// list frees the whole block), then the volume's name and four fields kept
// cleared.
struct bfInaccessVol {
  bfVolElement element;
  char volName[SS_QUERY_VOL_NAME_SIZE];
  int32_t unused[4];
};

// Frees the moved descriptors and clears the caller's list.
void FreeMoved(dfBitfile** head, dfBitfile** tail, int32_t* count, uint64_t* pending) {
  dfBitfile* b = head != nullptr ? *head : nullptr;
  while (b != nullptr) {
    dfBitfile* next = b->next;
    DfFreeBitfile(b);
    b = next;
  }
  if (head != nullptr) *head = nullptr;
  if (tail != nullptr) *tail = nullptr;
  if (count != nullptr) *count = 0;
  if (pending != nullptr) *pending = 0;
}

// Deletes the moved copy of one bitfile from its source pool in the batch,
// through an alias when the bitfile is no longer there under its own id:
// 0 or the failure that fails the batch.
int DeleteMoved(tmTxnDesc* batch, int32_t srcPoolId, const dfBitfile* b) {
  const BfNeighbourVector& n = bf::Neighbours();
  TRACE(TR_DFMOVE, "BfTransferBitfile: Deleting bitfile %u.%u\n.", Hi(b->bitfileId), Lo(b->bitfileId));
  int rc = n.afDeleteMovedBitfile(batch, srcPoolId, b->srvId, b->bitfileId);
  if (rc == 0) return 0;
  TRACE(TR_DFMOVE, "BfTransferBitfile: Delete failed for bitfile %u.%u, rc = %d\n.", Hi(b->bitfileId),
        Lo(b->bitfileId), rc);
  if (rc != BF_NOT_FOUND) return rc;
  uint64_t* aliases = nullptr;
  int32_t count = 0;
  int arc = BfGetAliases(batch, b->srvId, b->bitfileId, 0, &aliases, &count);
  if (arc != 0) {
    if (arc != BF_NOT_FOUND) OUT_DIAG("Error %d getting alias information.~", arc);
    return rc;
  }
  for (int32_t k = 0; k < count && rc != 0; ++k) {
    if (aliases[k] == b->bitfileId) continue;
    TRACE(TR_DFMOVE, "BfTransferBitfile: Deleting alias bitfile %u.%u\n.", Hi(aliases[k]), Lo(aliases[k]));
    rc = n.afDeleteMovedBitfile(batch, srcPoolId, b->srvId, aliases[k]);
    TRACE(TR_DFMOVE, "BfTransferBitfile: Deleted alias bitfile %u.%u, rc %d\n.", Hi(aliases[k]), Lo(aliases[k]),
          rc);
  }
  PK_FREE(aliases);
  return rc;
}

}  // namespace

int bfRefreshIncludeList(tmTxnDesc* t, int32_t** list, int32_t* count, int32_t poolId) {
  if (list != nullptr) *list = nullptr;
  if (count != nullptr) *count = 0;
  if (list == nullptr || count == nullptr) return BF_INTERNAL;
  bfTxnDesc* d = nullptr;
  afTxnDesc* x = nullptr;
  int rc = CopyOf(t, poolId, &d, &x);
  if (rc != 0) return rc;
  return AfRefreshIncludeList(d, list, count, x);
}

int bfExtendIncludeList(tmTxnDesc* t, int32_t** list, int32_t* count, int32_t** altList, int32_t* altCount,
                        int32_t poolId) {
  if (list != nullptr) *list = nullptr;
  if (count != nullptr) *count = 0;
  if (altList != nullptr) *altList = nullptr;
  if (altCount != nullptr) *altCount = 0;
  if (list == nullptr || count == nullptr) return BF_INTERNAL;
  bfTxnDesc* d = nullptr;
  afTxnDesc* x = nullptr;
  int rc = CopyOf(t, poolId, &d, &x);
  if (rc != 0) return rc;
  bfVars* v = BfAnchor();
  // While the transaction writes copy pools, extensions of all sessions go
  // one at a time.
  const bool serialise = d->cpStoreList != nullptr && v != nullptr;
  if (serialise) {
    pkAcquireMutex(&v->mutex);
    while (v->extensionInProgress != 0) pkWaitCondition(&v->extensionCond, &v->mutex);
    v->extensionInProgress = 1;
    pkReleaseMutex(&v->mutex);
  }
  rc = AfExtendIncludeList(d, list, count, altList, altCount, x);
  if (serialise) {
    pkAcquireMutex(&v->mutex);
    v->extensionInProgress = 0;
    pkSignalCondition(&v->extensionCond);
    pkReleaseMutex(&v->mutex);
  }
  return rc;
}

int BfAddInaccessVol(tmTxnDesc* t, int32_t volId, bfVolList* list, int msgNum) {
  bfVars* v = BfAnchor();
  if (list == nullptr || v == nullptr) return BF_INTERNAL;
  auto* e = static_cast<bfInaccessVol*>(PK_ALLOC(sizeof(bfInaccessVol)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfVolElement", static_cast<int>(sizeof(bfInaccessVol)));
    return BF_NO_MEMORY;
  }
  std::memset(e, 0, sizeof *e);
  char name[SS_QUERY_VOL_NAME_SIZE] = "";
  if (bf::Neighbours().ssGetVolName(t, volId, name) != 0) name[0] = '\0';
  name[sizeof name - 1] = '\0';
  outMsgf(msgNum, name);
  e->element.volId = volId;
  std::snprintf(e->volName, sizeof e->volName, "%s", name);
  pkAcquireMutex(&v->mutex);
  int rc = 0;
  if (bfFindElement(volId, list, 0) != nullptr) {
    PK_FREE(e);
  } else if ((rc = bfVolListAdd(&e->element, list)) != 0) {
    PK_FREE(e);
  }
  pkReleaseMutex(&v->mutex);
  return rc;
}

int BfSegmentsOnInaccessVols(const SegmentDesc* segs, int32_t count, bfVolList* list) {
  bfVars* v = BfAnchor();
  if (list == nullptr || v == nullptr) return 0;
  int rc = 0;
  pkAcquireMutex(&v->mutex);
  if (list->count > 0 && segs != nullptr)
    for (int32_t k = 0; k < count && rc == 0; ++k)
      if (bfFindElement(segs[k].volId, list, 0) != nullptr) rc = 15;
  pkReleaseMutex(&v->mutex);
  return rc;
}

int BfTransferBitFile(tmTxnDesc* t, void* processCtx, int32_t srvId, uint64_t bitfileId, int32_t srcPoolId,
                      int32_t target, int32_t reconstruct, int32_t* files, uint64_t* bytes, dfBitfile** head, dfBitfile** tail,
                      int32_t* count, uint64_t* pending) {
  if (files == nullptr || bytes == nullptr) return BF_INTERNAL;
  const BfNeighbourVector& n = bf::Neighbours();
  tmTxnDesc* batch = nullptr;
  int rc = 0;
  if (bitfileId == 0) {
    rc = n.dfTransferBitFile(t, processCtx, srvId, 0, srcPoolId, target, reconstruct, files, bytes, &batch, head, tail, count,
                             pending);
    TRACE(TR_DFMOVE, "DfTransferBitfile transferred %d files, bytes %u.%u.\n", *files, Hi(*bytes), Lo(*bytes));
  } else {
    uint64_t* aliases = nullptr;
    int32_t aliasCount = 0;
    rc = BfGetAliases(t, srvId, bitfileId, 0, &aliases, &aliasCount);
    if (rc != 0 && rc != BF_NOT_FOUND) {
      OUT_DIAG("Error %d getting alias information.~", rc);
      return rc;
    }
    uint64_t first = bitfileId;
    if (rc == 0) {
      if (aliasCount == 0) {
        if (aliases != nullptr) PK_FREE(aliases);
        return BF_NOT_FOUND;
      }
      first = aliases[0];
    }
    if (aliases != nullptr) PK_FREE(aliases);
    rc = n.dfTransferBitFile(t, processCtx, srvId, first, srcPoolId, target, reconstruct, files, bytes, &batch, head, tail,
                             count, pending);
    TRACE(TR_DFMOVE, "BfTransferBitfile: transferred %d files, bytes %u.%u.\n", *files, Hi(*bytes), Lo(*bytes));
  }
  if (rc != 0) {
    // The bitfiles listed as moved were moved in the batch: with it aborted
    // they stay where they were, so their source copies must not be
    // deleted by a later batch.
    if (batch != nullptr) {
      tmAbort(batch);
      FreeMoved(head, tail, count, pending);
    }
    return rc;
  }
  if (batch == nullptr) return 0;
  TRACE(TR_DFMOVE, "BfTransferBitfile: Deleting moved bitfiles.\n");
  int failure = 0;
  for (dfBitfile* b = head != nullptr ? *head : nullptr; b != nullptr && failure == 0; b = b->next)
    failure = DeleteMoved(batch, srcPoolId, b);
  FreeMoved(head, tail, count, pending);
  if (failure != 0) {
    tmAbort(batch);
    if (failure != BF_NOT_FOUND) return failure;
    *files = 0;
    *bytes = 0;
    return 0;
  }
  return BfCommitOwnTxn(batch);
}
