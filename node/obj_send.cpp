// Sending stored objects to the client: one object of a no-query restore in
// the transactions the server drives (BeginTxn, the object's header, data
// and EndObjData, EndTxn and the client's EndTxnResp), the end of such a
// transaction, the read of an object's data through the bitfile layer with
// the session's data sender as the sink, and the media-mount notices asked
// of the client. See node/README.md ("Sending objects").
#include <atomic>
#include <cstdio>
#include <cstring>

#include "bitfile/bf.h"
#include "bitfile/bf_aux.h"
#include "inventory/im.h"
#include "inventory/im_restore.h"
#include "inventory/im_restsel.h"
#include "inventory/im_restsink.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/nd.h"
#include "storage/ss.h"
#include "contract/sm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

using node::NodeLoop;

namespace {

constexpr int kMediaMountBufSize = 32732;
constexpr int kMediaMountFixed = 36;
// Event records a client may send in place of its EndTxnResp before the
// wait gives up.
constexpr int kMaxEventsBeforeResp = 10000;

std::atomic<SfNqrSendHook> gNqrHook{nullptr};
std::atomic<SfMediaMountHook> gMountHook{nullptr};

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }
bool Cap(const SessionDescriptor* s, int bit) { return (s->clientCaps[bit / 8] & (0x80u >> (bit % 8))) != 0; }
uint64_t To64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// The session has a termination reason (cancelled, aborted, timed out).
bool Ended(const SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  bool ended = s->termReason != SESS_TERM_NONE;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  return ended;
}

bool SendNow(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

// The session's server-driven transaction: the loop keeps it while the
// session runs a no-query restore.
struct DrivenTxn {
  tmTxnDesc** txn;
  int32_t* count;
};
DrivenTxn Driven(SessionDescriptor* s) {
  NodeLoop* loop = node::LoopOf(s);
  static thread_local tmTxnDesc* spareTxn = nullptr;
  static thread_local int32_t spareCount = -1;
  if (loop == nullptr) return DrivenTxn{&spareTxn, &spareCount};
  return DrivenTxn{&loop->nqrTxn, &loop->objCount};
}

void DropDriven(SessionDescriptor* s) {
  DrivenTxn d = Driven(s);
  if (*d.txn != nullptr) tmAbort(*d.txn);
  *d.txn = nullptr;
  *d.count = -1;
  SmClearSessionTxn(s);
}

// The session's reads are a list's made ahead (node::ReadAheadOf).
NodeLoop* AheadLoop(SessionDescriptor* s) {
  NodeLoop* loop = node::LoopOf(s);
  return loop != nullptr && loop->aheadData != nullptr ? loop : nullptr;
}

// The object before a read made ahead ended and what was held of this one
// sent: 0 or -1.
int SettleAhead(SessionDescriptor* s) {
  NodeLoop* loop = AheadLoop(s);
  return loop != nullptr ? loop->aheadSettle(loop->aheadContext) : 0;
}

int ReadSink(void* argument, const unsigned char* bytes, int32_t length) {
  auto* s = static_cast<SessionDescriptor*>(argument);
  if (NodeLoop* loop = AheadLoop(s)) return loop->aheadData(loop->aheadContext, bytes, length);
  return SmSendData(s, bytes, static_cast<uint32_t>(length));
}

void ReportIntegrity(SessionDescriptor* s, tmTxnDesc* txn, uint64_t objId) {
  char fs[1025] = {}, name[IM_OBJ_NAME_SIZE] = {};
  int copyType = 0;
  if (txn != nullptr && imResolveObject(txn, objId, &copyType, nullptr, fs, name, nullptr, 1, nullptr) == 0)
    outMsgf(548, Num(s), s->nodeName, s->platform, fs, name);
  else
    outMsgf(540, Num(s), s->nodeName, s->platform);
}

}  // namespace

SfNqrSendHook ndSetNoQueryRestoreSendHook(SfNqrSendHook hook) { return gNqrHook.exchange(hook); }
SfMediaMountHook ndSetMediaMountHookForTest(SfMediaMountHook hook) { return gMountHook.exchange(hook); }

// ---------------------------------------------------------------------------
// Reading an object's data
// ---------------------------------------------------------------------------

namespace node {

bool ReadAheadOf(SessionDescriptor* session, int (*data)(void* context, const unsigned char* bytes, int32_t length),
                 int (*settle)(void* context), void* context) {
  NodeLoop* loop = LoopOf(session);
  if (loop == nullptr) return false;
  const bool on = data != nullptr && settle != nullptr;
  loop->aheadData = on ? data : nullptr;
  loop->aheadSettle = on ? settle : nullptr;
  loop->aheadContext = on ? context : nullptr;
  return true;
}

void PrepareObjectSend(SessionDescriptor* s) {
  s->confirmByteThreshold = Cap(s, 4) ? SM_CONFIRM_BYTE_THRESHOLD : 0;
  s->newRetrieve = 1;
}

int SettleRetrieve(SessionDescriptor* s, int status) {
  if (SmSettleData(s) == 0) return status;
  // As a read whose data send failed (RetrieveBitfile, BF_SINK_FAILED).
  if (Ended(s)) return -1;
  return Cap(s, 4) ? 3 : -1;
}

int RetrieveBitfile(SessionDescriptor* s, void* bfSession, tmTxnDesc* txn, uint32_t objIdLow, uint32_t objIdHigh,
                    HiLo64 offset, HiLo64 length, uint8_t mountWait, int* outcome) {
  uint64_t objId = (static_cast<uint64_t>(objIdHigh) << 32) | objIdLow;
  *outcome = 4;
  TRACE(TR_SESSIOND, "Session(%u) node(%s) retrieving data for object(%u.%u) length(%u.%u)\n", s->sessNum,
        s->nodeName, objIdHigh, objIdLow, length.hi, length.lo);
  // Where the object before still has its Confirm unanswered, the session
  // is set for this object's data when that one has ended.
  if (AheadLoop(s) == nullptr) PrepareObjectSend(s);
  int mpMode = mountWait == 2 ? 0 : 1;
  bool driven = s->restoreActive != 0;
  // A server-driven restore reads the objects its list locked already.
  int rc = bfRtrv(bfSession, objId, (static_cast<uint64_t>(offset.hi) << 32) | offset.lo,
                  (static_cast<uint64_t>(length.hi) << 32) | length.lo, mpMode, 0, driven ? 1 : 0, ReadSink, s);
  // A read that let the Confirm after the header wait for its answer (the
  // object's transaction ended meanwhile): the answer is read now and the
  // bytes held behind it sent; an answer that stops or skips the object, or
  // a session that failed, is the data sender's failure it was before.
  if (SettleAhead(s) != 0) rc = BF_SINK_FAILED;
  // A list's read that succeeded (`confirmAhead` 2) is settled by the list.
  if ((s->confirmAhead == 1 || (s->confirmAhead == 2 && rc != 0)) && SmSettleData(s) != 0) rc = BF_SINK_FAILED;
  bool deferred = Cap(s, 10) && driven;
  switch (rc) {
    case 0: return 0;
    case BF_NOT_FOUND:
    case BF_INTEGRITY_ERROR:
      if (deferred) {
        *outcome = rc == BF_NOT_FOUND ? 3 : 2;
        return 40;
      }
      bfDisplayBadRtrvVol(txn, bfSession);
      ReportIntegrity(s, txn, objId);
      TRACE(TR_SESSION, "Integrity error %d for object %u %u.\n", rc, objIdHigh, objIdLow);
      return 14;
    case BF_SEG_CANCELLED: outMsgf(566, Num(s), s->nodeName, s->platform); return 14;
    case 5:
    case 6:
      if (deferred) {
        *outcome = rc == 5 ? 0 : 1;
        return 40;
      }
      outMsgf(541, Num(s), s->nodeName, s->platform);
      return 40;
    case BF_DEVICE_ERROR: outMsgf(543, Num(s), s->nodeName, s->platform); return 14;
    case BF_SINK_FAILED:
      // A cancelled or ended session stopped the read part way: the object
      // was not sent, whatever went out of it.
      if (Ended(s)) return -1;
      if (driven && s->objectState == SM_OBJ_SKIP) return 3;
      if (driven && s->objectState == SM_OBJ_HEADER_SENT) return 0;
      return Cap(s, 4) ? 3 : -1;
    case BF_NO_MOUNT_POINT: return 9;
    case BF_UNAVAILABLE:
      if (deferred) {
        *outcome = 1;
        return 40;
      }
      bfDisplayBadRtrvVol(txn, bfSession);
      outMsgf(542, Num(s), s->nodeName, s->platform);
      return 14;
    case BF_NO_MP_NOW:
    case BF_NO_MP_EVER: outMsgf(567, Num(s), s->nodeName, s->platform); return 14;
    case BF_CANCELLED: return 14;
    case BF_OFFSET_BEYOND:
    case BF_RANGE_BEYOND:
      OUT_DIAG("Partial retrieval (offset %u %u: length %u %u)failed (%d) for bitfile %llu.~", offset.hi, offset.lo,
               length.hi, length.lo, rc, static_cast<unsigned long long>(objId));
      return rc == BF_OFFSET_BEYOND ? 33 : 34;
    case BF_NO_MEMORY: outMsgf(545, Num(s), s->nodeName, s->platform); return 18;
    case BF_NO_THREAD: outMsgf(544, Num(s), s->nodeName, s->platform); return 18;
    case BF_TXN_ABORTED: outMsgf(2186, Num(s), s->nodeName, s->platform); return 1;
    case BF_INTERNAL: outMsgf(546, Num(s), s->nodeName, s->platform); return 1;
    default:
      OUT_DIAG("Unknown result code (%d) from bfRtrv.~", rc);
      outMsgf(546, Num(s), s->nodeName, s->platform);
      return 1;
  }
}

}  // namespace node

int NdRetrieveBitfile(SessionDescriptor* s, void* bfSession, tmTxnDesc* txn, uint32_t objIdLow, uint32_t objIdHigh,
                      HiLo64 offset, HiLo64 length, uint8_t mountWait) {
  int outcome = 4;
  int rc = node::RetrieveBitfile(s, bfSession, txn, objIdLow, objIdHigh, offset, length, mountWait, &outcome);
  if (NodeLoop* loop = node::LoopOf(s)) loop->rtrvOutcome = outcome;
  return rc;
}

// ---------------------------------------------------------------------------
// Ending a server-driven transaction
// ---------------------------------------------------------------------------

int NdSendEndTxn(SessionDescriptor* s, tmTxnDesc* txn, int reason) {
  DrivenTxn d = Driven(s);
  auto drop = [&]() {
    if (txn != nullptr) tmAbort(txn);
    if (*d.txn == txn) *d.txn = nullptr;
    *d.count = -1;
    SmClearSessionTxn(s);
  };
  unsigned char verb[6] = {0, 6, VERB_EndTxn, SM_VERB_MAGIC, static_cast<unsigned char>(reason == 0 ? 1 : 2),
                           static_cast<unsigned char>(reason)};
  int rc = SmSendVerb(s, verb);
  if (rc == 0) rc = SmFlushVerb(s);
  if (rc != 0) {
    TRACE(TR_NQR, "smSendEndTxn: rc %d sending endtxn, aborting txn\n", rc);
    drop();
    return rc;
  }
  s->objectState = SM_OBJ_NEW;
  unsigned char* answer = nullptr;
  for (int events = 0;; ++events) {
    answer = SmRecvVerb(s);
    if (answer == nullptr || SmGetVerbCode(answer) != VERB_EventLog || events >= kMaxEventsBeforeResp) break;
    // An event record ahead of the answer goes to event logging; the wait
    // for the answer goes on.
    NodeLoop* loop = node::LoopOf(s);
    if (loop != nullptr) node::NdDoEventLog(loop, answer);
  }
  if (answer == nullptr) {
    TRACE(TR_NQR, "smSendEndTxn: rc %d receivig endtxn response, aborting txn\n", -1);
    drop();
    return -1;
  }
  bool commit = SmGetVerbCode(answer) == VERB_EndTxnResp && SmGetVerbLength(answer) >= 5 && answer[4] == 1;
  bool everyObject = SmGetVerbLength(answer) >= 6 && answer[5] == 1;
  if (!commit) {
    TRACE(TR_NQR, "smSendEndTxn: verb says abort or other verb - aborting transaction\n");
    drop();
    return -1;
  }
  TRACE(TR_NQR, "smSendEndTxn: end txn received, committing txn\n");
  char tsn[TM_TSN_TEXT_SIZE] = {};
  if (txn != nullptr) tmPrtTid(txn, tsn);
  int ended = txn != nullptr ? tmEnd(txn) : 0;
  TRACE(TR_NQR, "smSendEndTxn: rc %d committing txn\n", ended);
  if (*d.txn == txn) *d.txn = nullptr;
  *d.count = -1;
  SmClearSessionTxn(s);
  if (ended == 2) {
    outMsgf(532, __FILE__, __LINE__, tsn, Num(s), s->nodeName, s->platform);
    return -1;
  }
  if (ended != 0) {
    outMsgf(107, __FILE__, __LINE__, tsn);
    return -1;
  }
  s->confirmMode = everyObject ? 0 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Media mounts asked of the client
// ---------------------------------------------------------------------------

int ndSendMediaMount(SessionDescriptor* s, const char* volName, const char* poolName, int32_t wait,
                     int32_t* answer) {
  // The object before this read goes first.
  if (s != nullptr && SettleAhead(s) != 0) return -1;
  if (SfMediaMountHook hook = gMountHook.load()) return hook(s, volName, poolName, wait, answer);
  if (s == nullptr) return -1;
  NodeLoop* loop = node::LoopOf(s);
  unsigned char local[kMediaMountBufSize];
  unsigned char* buf = local;
  if (loop != nullptr) {
    if (loop->mountBuf == nullptr) {
      loop->mountBuf = static_cast<unsigned char*>(PK_ALLOC(kMediaMountBufSize));
      if (loop->mountBuf == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "Media Mount Verb Buffer", kMediaMountBufSize);
        return -1;
      }
    }
    buf = loop->mountBuf;
  }
  std::memset(buf, 0, kMediaMountBufSize);
  const objectDescriptor* current = static_cast<const objectDescriptor*>(s->restoreCtx);
  struct Piece {
    const void* bytes;
    uint32_t length;
  } pieces[4] = {
      {poolName, poolName != nullptr ? static_cast<uint32_t>(strnlen(poolName, 64)) : 0},
      {volName, volName != nullptr ? static_cast<uint32_t>(strnlen(volName, 256)) : 0},
      {nullptr, 0},
      {nullptr, 0},
  };
  if (current != nullptr && current->data != nullptr) {
    if (current->hlOffset + current->hlLen <= current->dataLen)
      pieces[2] = {current->data + current->hlOffset, current->hlLen};
    if (current->llOffset + current->llLen <= current->dataLen)
      pieces[3] = {current->data + current->llOffset, current->llLen};
  }
  uint32_t at = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t n = pieces[i].length;
    if (kMediaMountFixed + at + n > kMediaMountBufSize) n = 0;
    SetTwo(buf + 4 + 4 * i, at);
    SetTwo(buf + 6 + 4 * i, n);
    if (n > 0) std::memcpy(buf + kMediaMountFixed + at, pieces[i].bytes, n);
    at += n;
  }
  if (current != nullptr) {
    SetFour(buf + 20, current->objId.hi);
    SetFour(buf + 24, current->objId.lo);
  }
  SetTwo(buf, kMediaMountFixed + at);
  buf[2] = VERB_MediaMount;
  buf[3] = SM_VERB_MAGIC;
  int rc = SmSendVerb(s, buf);
  if (rc == 0) rc = SmFlushVerb(s);
  if (rc != 0) return rc;
  if (wait != 1) {
    if (answer != nullptr) *answer = 3;
    return 0;
  }
  unsigned char* reply = SmRecvVerb(s);
  if (reply == nullptr || SmGetVerbCode(reply) != VERB_MediaMountResp || SmGetVerbLength(reply) < 5) return -1;
  if (answer != nullptr && reply[4] >= 1 && reply[4] <= 4) *answer = reply[4] - 1;
  return 0;
}

// ---------------------------------------------------------------------------
// One object of a no-query restore
// ---------------------------------------------------------------------------

namespace {

// The header built from the inventory: 0 or the builder's result.
int SendInventoryHeader(SessionDescriptor* s, tmTxnDesc* txn, objectDescriptor* d) {
  return Cap(s, 13) ? NdSendBackInsNormEnhanced(txn, d, s) : NdSendBackInsNorm(txn, d, s);
}

void Notify(SessionDescriptor* s) {
  if (s->restoreCtl != nullptr) imNotifyRestoreObject(static_cast<RestoreCtl*>(s->restoreCtl));
}

void ReportBadHeaderSize(SessionDescriptor* s, tmTxnDesc* txn, const objectDescriptor* d) {
  uint64_t id = To64(d->objId);
  char fs[1025] = {}, name[IM_OBJ_NAME_SIZE] = {}, type[2001] = {};
  int copyType = 0;
  TRACE(TR_NQR, "ndSendNoQueryRestoreObject: pending object header size %d for object %u.%u.\n",
        s->objectHeaderSize, d->objId.hi, d->objId.lo);
  if (imResolveObject(txn, id, &copyType, nullptr, fs, name, type, 1, nullptr) == 0)
    OUT_DIAG(
        "Session %d encountered an invalid object header size retrieving object for node %s, type %s, file space "
        "%s, file name %s, filespace id %dobject id %u.%u, restore continues~",
        Num(s), s->nodeName, type, fs, name, d->fsId, d->objId.hi, d->objId.lo);
  else
    OUT_DIAG("Session %d encountered an invalid object header size retrieving object %u.%u, restore continues~",
             Num(s), d->objId.hi, d->objId.lo);
}

}  // namespace

namespace {

// The objects of a no-query restore weighed together at a time.
constexpr int kPlanWindow = 128;

// Through the storage agent, at the object at the head of the restore's send
// queue: when the last window is used up, the copies of it and the objects
// queued behind it are weighed together (bfPlanRetrieves, as the retrieves
// of an ObjRtrv list are), in the transaction the server drives; each
// object's read then takes its copy from them.
void PlanQueued(SessionDescriptor* s, NodeLoop* loop, objectDescriptor* d, tmTxnDesc* txn) {
  auto* ctl = static_cast<RestoreCtl*>(s->restoreCtl);
  if (pkIsServerRole() || ctl == nullptr || txn == nullptr) return;
  if (loop->nqrPlanLeft > 0) {
    --loop->nqrPlanLeft;
    return;
  }
  uint64_t ids[kPlanWindow];
  int n = 0;
  pkAcquireMutex(&ctl->ctlMutex);
  if (ctl->sendQueue == d)
    for (objectDescriptor* q = d; q != nullptr && n < kPlanWindow; q = q->next)
      if (q->kind != IM_DESC_END_OF_VOLUME) ids[n++] = (static_cast<uint64_t>(q->objId.hi) << 32) | q->objId.lo;
  pkReleaseMutex(&ctl->ctlMutex);
  if (n == 0) return;
  uint64_t aggregates[kPlanWindow];
  bfGetFirstAggregates(txn, ids, n, aggregates);
  bfPlanRetrieves(s->bfSession, txn, ids, aggregates, n);
  loop->nqrPlanLeft = n - 1;
}

}  // namespace

int ndSendNoQueryRestoreObject(SessionDescriptor* s, objectDescriptor* d, int retry) {
  if (SfNqrSendHook hook = gNqrHook.load()) {
    if (s == nullptr) return 2;
    int rc = hook(s, d, retry);
    if (rc == 0 || rc == 1) Notify(s);
    return rc;
  }
  NodeLoop* loop = node::LoopOf(s);
  if (s == nullptr || d == nullptr || loop == nullptr) return 2;
  s->restoreCtx = d;
  loop->rtrvOutcome = 4;
  // An end-of-volume marker is no object: it goes to the sent list without
  // a transaction with the client (one begun for it alone would reach the
  // client without its end when no object follows); the next commit that
  // checkpoints the restore writes it.
  if (d->kind == IM_DESC_END_OF_VOLUME) {
    TRACE(TR_NQR,
          "ndSendNoQueryRestoreObject: endVol marker found - put on sent queue Object=%d.%d, volId=%d, "
          "seqNum=%d.\n",
          static_cast<int>(d->objId.hi), static_cast<int>(d->objId.lo), d->volId, d->seqNum);
    Notify(s);
    return 0;
  }
  DrivenTxn dt = Driven(s);
  if (*dt.count == -1 || *dt.txn == nullptr) {
    unsigned char begin[4] = {0, 4, VERB_BeginTxn, SM_VERB_MAGIC};
    if (!SendNow(s, begin)) return 2;
    tmTxnDesc* txn = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
      OUT_DIAG("Error beginning transaction for session %d.\n", Num(s));
      return 2;
    }
    *dt.txn = txn;
    SmSetSessionTxn(s);
    *dt.count = 0;
    // A pool's attributes are asked afresh in each transaction.
    if (loop->nqrHoldPools != 0) ssHoldPoolAnswers(1);
    s->txnBytes = Make64(0);
    if (s->restoreCtl != nullptr && imInitTxn(txn, s->restoreCtl) != 0) {
      DropDriven(s);
      return 2;
    }
  }
  tmTxnDesc* txn = *dt.txn;
  int status = 0;
  s->objectState = SM_OBJ_IN_PROGRESS;
  const char* owner = s->owner;
  int access = imTestRetrieve(txn, d, s->nodeId, s->nodeName, static_cast<int32_t>(strnlen(s->nodeName, 64)), owner,
                              static_cast<int32_t>(strnlen(owner, 64)), &loop->accessCache);
  if (access == IM_NOT_FOUND || access == IM_NO_RULE) {
    Notify(s);
    return 1;
  }
  if (access != 0) return 2;
  uint64_t size = To64(d->objSize);
  bool headerSent = false;
  if (size == 0) {
    int rc = SendInventoryHeader(s, txn, d);
    status = rc != 0 ? rc : 5;
    s->objectBytes = Make64(0);
    s->objectState = SM_OBJ_HEADER_SENT;
    headerSent = true;
  }
  if (s->confirmMode == 0 || s->confirmMode == 2 || retry == 1 || size >= s->confirmSizeThreshold) {
    if (!headerSent) {
      status = SendInventoryHeader(s, txn, d);
      s->objectState = SM_OBJ_HEADER_AHEAD;
    }
    if (s->confirmMode == 2) s->confirmMode = 1;
    if (SmSendConfirmation(s) != 0 && s->objectState == SM_OBJ_STOP) return 2;
    if (s->objectState == SM_OBJ_SKIP) status = 3;
  }
  if (status == 0) {
    s->objectBytes = Make64(0);
    if (s->objectHeaderSize > 0) ReportBadHeaderSize(s, txn, d);
    s->objectHeaderSize = static_cast<int16_t>(d->hdrLen);
    s->objectSize = d->objSize;
    PlanQueued(s, loop, d, txn);
    int rc = NdRetrieveBitfile(s, s->bfSession, txn, d->objId.lo, d->objId.hi, HiLo64{}, HiLo64{},
                               loop->restoreMountWait);
    // The header length belonged to this object alone, whatever the read
    // gave: the data sender keeps it after taking the header, so left set
    // it would be reported against the next object.
    s->objectHeaderSize = 0;
    if (rc < 0) return 2;
    if (rc != 0) {
      if (loop->rtrvOutcome >= 0 && loop->rtrvOutcome <= 3) {
        status = 40;
      } else if (rc == 9) {
        Notify(s);
        return 1;
      } else {
        status = rc;
      }
    }
  }
  s->txnBytes = Add64(s->txnBytes, s->objectBytes);
  s->backupRestCount += 1;
  s->backupRestBytes = Add64(s->backupRestBytes, s->objectBytes);
  if (s->objectState != SM_OBJ_IN_PROGRESS) {
    unsigned char end[13] = {0, 13, VERB_EndObjData, SM_VERB_MAGIC};
    SetFour(end + 4, d->objId.hi);
    SetFour(end + 8, d->objId.lo);
    end[12] = static_cast<unsigned char>(status);
    if (!SendNow(s, end)) status = 1;
  }
  if (status == 3 && s->objectState == SM_OBJ_SKIP) {
    s->objectState = SM_OBJ_HEADER_SENT;
    Notify(s);
    return 1;
  }
  s->objectState = SM_OBJ_IN_PROGRESS;
  bool failed = status != 0 && status != 5 && status != 40;
  if (failed) loop->nqrReason = status;
  ServerOptions* options = optServerOptions();
  if (options != nullptr && options->reportRetrieve != 0) NdReportRetrieve(txn, s, d->objId.lo, d->objId.hi);
  *dt.count += 1;
  bool full = (s->txnGroupMax > 0 && *dt.count >= s->txnGroupMax) ||
              (To64(s->txnByteLimit) != 0 && To64(s->txnBytes) > To64(s->txnByteLimit));
  if (full) {
    if (status != 40) Notify(s);
    int ended = NdSendEndTxn(s, txn, loop->nqrReason);
    loop->nqrReason = 0;
    s->txnBytes = Make64(0);
    if (ended != 0) return 2;
  }
  if (failed) {
    DropDriven(s);
    return 2;
  }
  if (status == 40 && retry == 1 && *dt.txn != nullptr) {
    Notify(s);
    DropDriven(s);
  }
  s->objectState = SM_OBJ_NEW;
  if (Cap(s, 10) && loop->rtrvOutcome != 4) return 13;
  if (*dt.txn != nullptr) Notify(s);
  return 0;
}
