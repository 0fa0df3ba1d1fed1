// Storage services as participant 3 of every transaction that opens a pool,
// reserves space, moves data or changes their catalogue: the transaction
// part, its vote and its end, and the catalogue actions applied in order at
// commit and newest first at abort. See storage/README.md ("Transactions").
#include <atomic>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

std::atomic<SsActionEndFunc> gEndFuncs[ss::SS_ACTION_KINDS];

ssTxnDesc* AllocTxnDesc(tmTxnDesc* transaction) {
  auto* d = static_cast<ssTxnDesc*>(PK_ALLOC(sizeof(ssTxnDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssTxnDesc", static_cast<int>(sizeof(ssTxnDesc)));
    return nullptr;
  }
  std::memset(d, 0, sizeof *d);
  d->txn = transaction;
  d->srcPoolId = -1;
  d->srcStrategy = -1;
  d->sinkPoolId = -1;
  d->sinkStrategy = -1;
  return d;
}

void FreeTxnDesc(ssTxnDesc* d) {
  if (d->segs != nullptr) PK_FREE(d->segs);
  SsSWFreeTrSinkAttrList(d);
  if (d->session != nullptr && d->session->curTxnDesc == d) d->session->curTxnDesc = nullptr;
  PK_FREE(d);
}

void ClosePools(ssTxnDesc* d) {
  SsSWFreeAllocCpList(d);
  ssVars* v = SsAnchor();
  if (v != nullptr) pkAcquireMutex(&v->mutex);
  while (ssOpenPool* e = d->openPools) {
    d->openPools = e->next;
    --e->pool->openCount;
    PK_FREE(e);
  }
  if (v != nullptr) pkReleaseMutex(&v->mutex);
}

// The catalogue's own end function of an action kind.
SsActionEndFunc CatalogueEnd(int kind) {
  switch (kind) {
    case SS_ACT_DEFINE_CLASS:
    case SS_ACT_DELETE_CLASS:
    case SS_ACT_UPDATE_CLASS: return ss::ClassActionEnd;
    case SS_ACT_DEFINE_POOL:
    case SS_ACT_DELETE_POOL:
    case SS_ACT_UPDATE_POOL:
    case SS_ACT_RENAME_POOL: return ss::PoolActionEnd;
    case SS_ACT_DEFINE_VOL:
    case SS_ACT_DELETE_VOL:
    case SS_ACT_UPDATE_VOL_ACCESS: return ss::VolumeActionEnd;
    default: return nullptr;
  }
}

void DoActions(ssTxnDesc* d, int outcome) {
  ssAction* a = outcome == TM_OUTCOME_COMMIT ? d->firstAction : d->lastAction;
  while (a != nullptr) {
    ssAction* following = outcome == TM_OUTCOME_COMMIT ? a->next : a->prev;
    SsActionEndFunc f = a->kind > 0 && a->kind < ss::SS_ACTION_KINDS ? gEndFuncs[a->kind].load() : nullptr;
    if (f == nullptr) f = CatalogueEnd(a->kind);
    if (f != nullptr) f(a, outcome);
    PK_FREE(a);
    a = following;
  }
  d->firstAction = d->lastAction = nullptr;
}

}  // namespace

namespace ss {

SsActionEndFunc SetActionEndFunc(int kind, SsActionEndFunc function) {
  if (kind <= 0 || kind >= SS_ACTION_KINDS) return nullptr;
  return gEndFuncs[kind].exchange(function);
}

}  // namespace ss

ssTxnDesc* SsParticipate(tmTxnDesc* transaction) {
  if (transaction == nullptr) return nullptr;
  if (auto* d = static_cast<ssTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_SS, transaction))) return d;
  ssTxnDesc* d = AllocTxnDesc(transaction);
  if (d == nullptr) return nullptr;
  if (tmParticipate(TM_PARTICIPANT_SS, transaction, d, ssPrepareTxn, ssEndTxn) != 0) {
    PK_FREE(d);
    return nullptr;
  }
  return d;
}

asXferDesc* SsParticipateXfer(tmTxnDesc* transaction) { return SsParticipate(transaction); }

ssTxnDesc* SsSWParticipate(tmTxnDesc* transaction, int* newlyJoined) {
  if (newlyJoined != nullptr) *newlyJoined = 0;
  if (transaction == nullptr) return nullptr;
  if (auto* d = static_cast<ssTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_SS, transaction))) return d;
  ssTxnDesc* d = SsParticipate(transaction);
  if (d != nullptr && newlyJoined != nullptr) *newlyJoined = 1;
  return d;
}

ssAction* SsGetAction(ssTxnDesc* descriptor, int kind) {
  auto* a = static_cast<ssAction*>(PK_ALLOC(sizeof(ssAction)));
  if (a == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssAction", static_cast<int>(sizeof(ssAction)));
    return nullptr;
  }
  std::memset(a, 0, sizeof *a);
  a->kind = kind;
  a->prev = descriptor->lastAction;
  if (descriptor->lastAction != nullptr) descriptor->lastAction->next = a;
  else descriptor->firstAction = a;
  descriptor->lastAction = a;
  return a;
}

int ssPrepareTxn(tmTxnDesc* transaction, void* data, int) {
  auto* d = static_cast<ssTxnDesc*>(data);
  if (d->failed != 0) {
    char tid[TM_TSN_TEXT_SIZE];
    tid[0] = '\0';
    tmPrtTid(transaction, tid);
    OUT_DIAG("SS commit prohibited - transaction failed.~");
    outMsgf(1181, __FILE__, __LINE__, tid);
    return tmVoteAbort;
  }
  const SsNeighbourVector& n = ss::Neighbours();
  int vote = tmVoteReadOnly;
  if (d->dsTxn != nullptr) {
    TRACE(TR_SSSWTHR, "Get disk storage service's vote.\n");
    int v = n.dsPrepareTxn(d);
    TRACE(TR_SSSWTHR, "Disk storage service vote: %d.\n", v);
    if (v == tmVoteAbort) return tmVoteAbort;
    if (v == tmVoteCommit) vote = tmVoteCommit;
  }
  if (d->asTxn != nullptr || d->numSinkAttrs > 0) {
    TRACE(TR_SSSWTHR, "Get archival storage service's vote.\n");
    int v = n.asPrepareTxn(d);
    TRACE(TR_SSSWTHR, "Archival storage service vote: %d.\n", v);
    if (v == tmVoteAbort) return tmVoteAbort;
    if (v == tmVoteCommit) vote = tmVoteCommit;
  }
  if (d->firstAction != nullptr) vote = tmVoteCommit;
  TRACE(TR_SSSWTHR, "Final vote: %d.\n", vote);
  if (vote == tmVoteReadOnly) {
    // No end callback follows a read-only vote.
    ClosePools(d);
    FreeTxnDesc(d);
  }
  return vote;
}

int ssEndTxn(tmTxnDesc*, void* data, int outcome) {
  auto* d = static_cast<ssTxnDesc*>(data);
  // A sink of the session still at work in this transaction (an aggregate
  // left open) is stopped and waited for before the descriptor goes: it
  // applies nothing, and nothing reads the descriptor afterwards.
  if (ssSession* s = d->session; s != nullptr && s->curTxnDesc == d) {
    ss::MakeAuxIdle(s, SS_INTERNAL);
    s->curTxnDesc = nullptr;
  }
  // So are the sinks of a simultaneous write still inside their transfer:
  // they allocate and write in this transaction's parts.
  // The request that stopped them leaves no result for the next store.
  if (ssSession* s = d->session; s != nullptr && s->swEnabled != 0 && s->numSinksStarted > 0 &&
                                 SsSWAreSinkThsIdle(s) == 0) {
    SsMakeSinkThsIdle(s, SS_INTERNAL);
    pkAcquireMutex(&s->mutex);
    s->sourceRc = 0;
    pkReleaseMutex(&s->mutex);
  }
  ClosePools(d);
  DoActions(d, outcome);
  const SsNeighbourVector& n = ss::Neighbours();
  if (d->dsTxn != nullptr) n.dsEndTxn(d, outcome);
  n.asEndTxn(d, outcome);
  FreeTxnDesc(d);
  return 0;
}
