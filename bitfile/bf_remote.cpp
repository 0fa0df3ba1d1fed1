// Remote bitfile operations: one descriptor per operation in which a data
// mover moves an object's data, the checks of the destination pool and of
// the bitfiles to be moved, one operation per file system at a time, and
// the termination by either party. The moving itself is the sequential
// store's (bitfile/af_remote.cpp). See bitfile/README.md ("Remote
// operations").
#include <cstdio>
#include <cstring>

#include "bitfile/af_remote_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "storage/ss_records.h"
#include "storage/ss_mover.h"

namespace {

// Callers pass an untyped handle. One that BfIsSession doesn't accept becomes null here, and the
// entry points test for that instead of casting directly.
bfSession* Session(void* session) { return BfIsSession(session) ? static_cast<bfSession*>(session) : nullptr; }
// Accepts a null session, so the result of Session can be passed straight in. Null then means
// either no session or a session without a remote operation.
bfRemOpDesc* OpOf(bfSession* s) { return s != nullptr ? static_cast<bfRemOpDesc*>(s->remoteOp) : nullptr; }

// Terminates and passes the result on.
int Fail(bfSession* s, int rc) {
  // This may end the session, so callers return the code at once and don't touch the session or
  // its descriptor afterwards.
  BfTerminateRemoteSession(s);
  return rc;
}

// Steps 2 of both set-ups: the descriptor, its transaction and the
// session's part in it. 0, or 83 (the caller terminates).
int SetUpDescriptor(bfSession* s, int32_t kind, const char* moverName, int32_t moverType, OutputStream* report,
                    bfRemOpDesc** out) {
  // The descriptor is attached to the session as soon as it is allocated. Handing it out even when
  // a later step fails lets SetUp see whether there is one to terminate.
  bfRemOpDesc* op = AllocRemOpDesc(s);
  *out = op;
  if (op == nullptr) return BF_NO_MEMORY;
  op->kind = kind;
  StrCopyCut(op->moverName, sizeof op->moverName, moverName);
  op->moverType = moverType;
  op->report = report;
  // BfTerminateRemoteSession ends the session on the call that finds this flag set. A NAS
  // operation starts with it set and ends on the first call. A server-free one starts at 0 and
  // needs two, one from each party.
  op->terminatedOnce = moverType == BF_MOVER_NAS ? 1 : 0;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return BF_NO_MEMORY;
  }
  op->txnDesc = BfParticipate(t, s);
  if (op->txnDesc == nullptr) {
    // The descriptor doesn't know the transaction yet, so BfFreeRemOpDesc couldn't abort it. It
    // has to be done here.
    tmAbort(t);
    return BF_NO_MEMORY;
  }
  return 0;
}

// The session of an operation's set-up: a new one for NAS, the caller's for
// a server-free mover. 0, 83 or 87 (the caller returns it as it stands).
int SessionFor(int32_t moverType, int mountWaitMode, bool store, void** session, bfSession** out) {
  *out = nullptr;
  // A NAS operation gets a session of its own, and the caller's handle is set only once that
  // session exists. The server-free branch uses the session the caller already has and leaves the
  // handle alone.
  if (moverType == BF_MOVER_NAS) {
    if (mountWaitMode != 1) {
      if (store) OUT_DIAG("Invalid mount wait indicator %d for NAS store.~", mountWaitMode);
      else OUT_DIAG("Invalid mount wait indicator %d.~", mountWaitMode);
      return BF_INTERNAL;
    }
    void* fresh = nullptr;
    if (bfBeginSession(8, &fresh) != 0 || fresh == nullptr) {
      OUT_DIAG("Error beginning bf session.~");
      return BF_NO_MEMORY;
    }
    *out = static_cast<bfSession*>(fresh);
    *session = fresh;
    return 0;
  }
  if (moverType == BF_MOVER_SERVERFREE) {
    if (mountWaitMode != 1) {
      OUT_DIAG("Invalid mount wait indicator %d.~", mountWaitMode);
      return BF_INTERNAL;
    }
    *out = Session(session != nullptr ? *session : nullptr);
    if (*out == nullptr) {
      OUT_DIAG("Error beginning bf session.~");
      return BF_NO_MEMORY;
    }
    return 0;
  }
  OUT_DIAG("Invalid mover type %d.~", moverType);
  return BF_INTERNAL;
}

// The file system an operation works on, as the conflict check compares it.
const char* FileSystemOf(const bfRemOpDesc* op) {
  // A retrieve writes to its destination and a store reads from its source, so these are the names
  // under which two operations can collide. A store of a file system therefore also conflicts with
  // a retrieve into it.
  const bool retrieve =
      op->kind == BF_REMOTE_NAS_RTRV || op->kind == BF_REMOTE_NAS_RTRV_DIFF || op->kind == BF_REMOTE_SF_RTRV;
  return retrieve ? op->destName : op->fsName;
}

// The one-operation-per-file-system check, and the link into the list
// under one hold of the mutex: 0, or 113 after message 1095.
int LinkOperation(bfRemOpDesc* op) {
  // Needs the kind, ck1 and the file system name, which the define calls have set by now.
  // Searching and linking under one hold of the mutex keeps two operations on the same file system
  // from both finding the list free.
  bfVars* v = BfAnchor();
  pkAcquireMutex(&v->mutex);
  const char* mine = FileSystemOf(op);
  for (auto* other = static_cast<bfRemOpDesc*>(v->remoteOpList); other != nullptr; other = other->next) {
    // Only operations with the same ck1 are compared, so equal file system names under different
    // ck1 values don't conflict.
    if (other == op || other->ck1 != op->ck1 || other->kind < 0 || other->kind > 5) continue;
    if (std::strcmp(FileSystemOf(other), mine) != 0) continue;
    // The mutex is released before the name is converted and the message written. The name used
    // from here on belongs to this operation's own descriptor, not to the other one.
    pkReleaseMutex(&v->mutex);
    char local[BF_REMOTE_FS_NAME_SIZE] = {};
    int length = 0;
    // If the conversion to the local code page fails, the message shows the name as it is stored,
    // cut to fit.
    if (outUTF8toLocal(mine, static_cast<int>(std::strlen(mine)), local, sizeof local, &length) != 0)
      StrCopyCut(local, sizeof local, mine);
    if (op->report != nullptr) outTextf(op->report, 1095, op->nodeName, local);
    else outMsgf(1095, op->nodeName, local);
    return 113;
  }
  // The new operation goes to the head of the list. The linked flag tells BfFreeRemOpDesc that it
  // has to be taken out again; after a conflict the flag stays 0.
  op->previous = nullptr;
  op->next = static_cast<bfRemOpDesc*>(v->remoteOpList);
  if (op->next != nullptr) op->next->previous = op;
  v->remoteOpList = op;
  op->linked = 1;
  pkReleaseMutex(&v->mutex);
  return 0;
}

// The common start of a store and a retrieve: the names, the kind and the
// one-operation-per-file-system check. 0 and the session, or the code
// (after terminating when the operation exists).
int Perform(void* session, const char* nodeName, const char* adminName, bool store, bfSession** out) {
  TRACE(TR_BFREMOTE, store ? "Performing remote store operation for nodeName %s, adminame %s.\n"
                           : "Performing remote retrieve operation for nodeName %s, adminame %s.\n",
        nodeName != nullptr ? nodeName : "", adminName != nullptr ? adminName : "");
  bfSession* s = Session(session);
  *out = s;
  // Without a descriptor there is nothing to terminate, so the code is returned directly and not
  // through Fail.
  bfRemOpDesc* op = OpOf(s);
  if (op == nullptr) return BF_INTERNAL;
  StrCopyCut(op->nodeName, sizeof op->nodeName, nodeName);
  StrCopyCut(op->adminName, sizeof op->adminName, adminName);
  const bool storeKind =
      op->kind == BF_REMOTE_NAS_STORE || op->kind == BF_REMOTE_NAS_STORE_DIFF || op->kind == BF_REMOTE_SF_STORE;
  const bool rtrvKind =
      op->kind == BF_REMOTE_NAS_RTRV || op->kind == BF_REMOTE_NAS_RTRV_DIFF || op->kind == BF_REMOTE_SF_RTRV;
  // Refuses an operation set up in the other direction, such as bfStoreRemote on a session from
  // bfInitRtrvRemote. The kinds with a differential image count as their own direction.
  if (store ? !storeKind : !rtrvKind) {
    OUT_DIAG("Invalid remote operation type %d.~", op->kind);
    return Fail(s, BF_INTERNAL);
  }
  int rc = LinkOperation(op);
  return rc != 0 ? Fail(s, rc) : 0;
}

// The common set-up of a store and a retrieve: the session and the
// descriptor with its transaction. 0 with both, or the code (the session
// ended or terminated, *session cleared when it ended).
int SetUp(const char* moverName, int32_t moverType, int mountWaitMode, OutputStream* report, bool store,
          void** session, bfSession** out, bfRemOpDesc** op) {
  *op = nullptr;
  int rc = SessionFor(moverType, mountWaitMode, store, session, out);
  if (rc != 0) return rc;
  // The kind starts as the one for a full image. The define calls change it for NAS when a
  // differential image is named.
  const int32_t kind = moverType == BF_MOVER_NAS ? (store ? BF_REMOTE_NAS_STORE : BF_REMOTE_NAS_RTRV)
                                                 : (store ? BF_REMOTE_SF_STORE : BF_REMOTE_SF_RTRV);
  rc = SetUpDescriptor(*out, kind, moverName, moverType, report, op);
  if (rc == 0) return 0;
  // With no descriptor, BfTerminateRemoteSession would do nothing, so the fresh NAS session is
  // ended directly. A server-free session belongs to the caller: the first termination only marks
  // its descriptor, and the handle stays valid.
  if (*op == nullptr && moverType == BF_MOVER_NAS) {
    bfEndSession(*out);
    *session = nullptr;
  } else if (BfTerminateRemoteSession(*out)) {
    *session = nullptr;
  }
  return rc;
}

}  // namespace

void BfReportPoolUnsuitable(const bfRemOpDesc* op) {
  if (op->report != nullptr) outTextf(op->report, 1094, op->poolName, op->moverName);
  else outMsgf(1094, op->poolName, op->moverName);
}

// Ties the descriptor and the session to each other. It starts out zeroed, so BfFreeRemOpDesc can
// be used on one that is only partly set up: its lists are empty, and it is neither linked nor in
// a transaction.
bfRemOpDesc* AllocRemOpDesc(bfSession* s) {
  auto* op = static_cast<bfRemOpDesc*>(PK_ALLOC(sizeof(bfRemOpDesc)));
  if (op == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfRemOpDesc", static_cast<int>(sizeof(bfRemOpDesc)));
    return nullptr;
  }
  std::memset(op, 0, sizeof *op);
  op->session = s;
  s->remoteOp = op;
  return op;
}

// Takes the operation apart in a fixed order: out of the global list first, so that no conflict
// check can find it, then its bitfiles, the update queue, the transaction and the object chains,
// and the descriptor last. Without an operation it does nothing.
void BfFreeRemOpDesc(bfSession* s) {
  bfRemOpDesc* op = OpOf(s);
  if (op == nullptr) return;
  TRACE(TR_BFREMOTE, "Freeing remote operation descriptor.\n");
  bfVars* v = BfAnchor();
  pkAcquireMutex(&v->mutex);
  // An operation that failed before or during LinkOperation was never in the list, and its null
  // neighbours would otherwise be taken for those of a sole entry and empty the list.
  if (op->linked) {
    if (op->previous != nullptr) op->previous->next = op->next;
    else v->remoteOpList = op->next;
    if (op->next != nullptr) op->next->previous = op->previous;
    op->linked = 0;
  }
  pkReleaseMutex(&v->mutex);
  // A copy still open in the transaction is the operation's own.
  if (op->txnDesc != nullptr && op->txnDesc->afTxn != nullptr) {
    // The bitfiles are freed below, before the transaction is aborted. Clearing the pointer keeps
    // the transaction from holding a freed copy.
    for (afBitfile* b = op->head; b != nullptr; b = b->next)
      if (op->txnDesc->afTxn->openCopy == b) op->txnDesc->afTxn->openCopy = nullptr;
  }
  if (op->strategy == AF_STRATEGY) {
    while (afBitfile* b = op->head) {
      op->head = b->next;
      AfFreeBitfile(b);
    }
    op->tail = nullptr;
  }
  bf::Catalogue().imDestroyUpdateQueue(&op->updateQueue);
  if (op->txnDesc != nullptr) {
    // The transaction is saved and the descriptor's pointer cleared before the abort, so that the
    // operation no longer refers to a participant the abort may do away with.
    tmTxnDesc* t = op->txnDesc->txn;
    op->txnDesc = nullptr;
    tmAbort(t);
  }
  FreeRemoteObjectChain(s->ssSess);
  while (bfRemoteObj* o = op->objects) {
    // The next pointer is taken before the element is freed, and the object it holds is freed
    // separately.
    op->objects = o->next;
    PK_FREE(o->object);
    PK_FREE(o);
  }
  PK_FREE(op);
  s->remoteOp = nullptr;
}

// Returns 1 when this call ended the session, after which `s` must not be used, and 0 when there
// is no operation or the other party has still to terminate. A server-free operation goes from 0
// to 1 on the first call and ends on the second.
int BfTerminateRemoteSession(bfSession* s) {
  bfRemOpDesc* op = OpOf(s);
  if (op == nullptr) return 0;
  pkAcquireMutex(&BfAnchor()->mutex);
  // Test and set happen under one hold of the mutex, so if both parties terminate at the same
  // time, just one of them sees the flag already set and ends the session.
  const bool last = op->terminatedOnce != 0;
  op->terminatedOnce = 1;
  pkReleaseMutex(&BfAnchor()->mutex);
  if (!last) return 0;
  bfEndSession(s);
  return 1;
}

// Clears the caller's handle only if the session has really ended. A handle left unchanged after a
// server-free termination means that the other party is still to come.
void bfTerminateRemote(void** session) {
  if (session == nullptr) return;
  bfSession* s = Session(*session);
  if (s == nullptr) return;
  if (OpOf(s) == nullptr) return;
  if (BfTerminateRemoteSession(s) != 0) *session = nullptr;
}

// Counts as one party's termination of a server-free operation. If none came before, it sets the
// flag and returns -1: the next BfTerminateRemoteSession will end the session. It returns 0 for a
// session without such an operation or with the flag already set.
int bfTestEndSessRemote(void* session) {
  bfSession* s = Session(session);
  bfRemOpDesc* op = OpOf(s);
  if (op == nullptr || op->moverType != BF_MOVER_SERVERFREE) return 0;
  pkAcquireMutex(&BfAnchor()->mutex);
  const bool running = op->terminatedOnce == 0;
  op->terminatedOnce = 1;
  pkReleaseMutex(&BfAnchor()->mutex);
  return running ? -1 : 0;
}

// The first step of a store, followed by bfDefineStoreRemote and bfStoreRemote. It creates the
// descriptor and checks that the pool suits the mover before any bitfile is defined.
int bfInitStoreRemote(const char* moverName, int32_t moverType, const char* poolName, int mountWaitMode,
                      OutputStream* report, void* sfContext, void** session) {
  TRACE(TR_BFREMOTE,
        "Initializing remote store session with moverName %s, moverType %d, poolName %s, mountWaitMode %d.\n",
        moverName != nullptr ? moverName : "", moverType, poolName != nullptr ? poolName : "", mountWaitMode);
  bfSession* s = nullptr;
  bfRemOpDesc* op = nullptr;
  int rc = SetUp(moverName, moverType, mountWaitMode, report, true, session, &s, &op);
  if (rc != 0) return rc;
  StrCopyCut(op->poolName, sizeof op->poolName, poolName);
  auto fail = [&](int code) {
    // Unlike the later calls, this one has the address of the caller's handle and can clear it
    // when the session ends.
    if (BfTerminateRemoteSession(s)) *session = nullptr;
    return code;
  };
  int32_t poolId = 0, strategy = 0, format = 0;
  rc = bf::Neighbours().ssGetPoolInfo(op->txnDesc->txn, op->poolName, &poolId, &strategy, &format);
  if (rc == SS_POOL_NOT_FOUND) {
    BfReportPoolUnsuitable(op);
    return fail(BF_NO_POOL);
  }
  if (rc != 0) {
    OUT_DIAG("Error %d getting information for storage pool %s.~", rc, op->poolName);
    return fail(BF_INTERNAL);
  }
  // A NAS store takes a pool with any nonzero format except the server-free one. A server-free
  // store takes that one format only.
  const bool formatFits = moverType == BF_MOVER_NAS ? format != 0 && format != SS_MOVER_FORMAT_SF
                                                    : format == SS_MOVER_FORMAT_SF;
  if (poolId <= 0 || strategy != AF_STRATEGY || !formatFits) {
    BfReportPoolUnsuitable(op);
    return fail(90);
  }
  // Kept for bfStoreRemote, which opens the pool later and compares both values. The strategy also
  // tells BfFreeRemOpDesc to free the bitfile list.
  op->poolId = poolId;
  op->strategy = strategy;
  op->sfContext = sfContext;
  rc = AfInitStoreRemote(s, mountWaitMode, sfContext);
  if (rc != 0) return fail(rc);
  return 0;
}

int bfDefineStoreRemote(void* session, uint64_t bitfileId, uint64_t estimate, int32_t ck1, int32_t ck2,
                        BfRemoteImage* image) {
  TRACE(TR_BFREMOTE, "Defining bfId %u.%u for remote store, estSize %u.%u, ck1 %d, ck2 %d.\n", af::Hi(bitfileId),
        af::Lo(bitfileId), af::Hi(estimate), af::Lo(estimate), ck1, ck2);
  bfSession* s = Session(session);
  bfRemOpDesc* op = OpOf(s);
  if (op == nullptr || image == nullptr) return BF_INTERNAL;
  // The first bitfile sets the cluster values and later ones must repeat them, as the whole
  // operation is compared and stored under one pair.
  if (op->count == 0) {
    op->ck1 = ck1;
    op->ck2 = ck2;
  } else if (op->ck1 != ck1 || op->ck2 != ck2) {
    OUT_DIAG("Inconsistent cluster information for remote store operation. ck1: %d(%d), ck2: %d(%d).~", ck1, op->ck1,
             ck2, op->ck2);
    return Fail(s, BF_INTERNAL);
  }
  if (op->moverType == BF_MOVER_NAS) {
    // A NAS store moves a single image, so a second definition ends the operation. Server-free
    // stores may define several bitfiles.
    if (op->count > 0) {
      OUT_DIAG("Unexpected bitfile list for NAS store operation.~");
      return Fail(s, BF_INTERNAL);
    }
    if (!image->fullImage) op->kind = BF_REMOTE_NAS_STORE_DIFF;
  } else {
    op->sfValue = image->sfValue;
  }
  // This is the name LinkOperation compares for a store, so it has to be set before bfStoreRemote
  // runs.
  StrCopyCut(op->fsName, sizeof op->fsName, image->fsName);
  // Adds up over all bitfiles defined: estimates of 100 and 200 make 300.
  op->estSize += estimate;
  int rc = AfDefineStoreRemote(s, bitfileId, estimate, ck1, ck2, image);
  return rc != 0 ? Fail(s, rc) : 0;
}

int bfStoreRemote(void* session, const char* nodeName, const char* adminName, int wait, void** updateQueue,
                  int32_t* process, int* thread, PackedDate* start) {
  bfSession* s = nullptr;
  int rc = Perform(session, nodeName, adminName, true, &s);
  if (rc != 0) return rc;
  bfRemOpDesc* op = OpOf(s);
  // The operation takes over the queue and clears the caller's pointer, so the queue is destroyed
  // once, by BfFreeRemOpDesc. This comes after Perform, so if Perform fails the caller still has
  // its queue.
  if (updateQueue != nullptr) {
    op->updateQueue = *updateQueue;
    *updateQueue = nullptr;
  }
  int32_t poolId = 0, strategy = 0;
  // The first call only read the pool's data by name; now the pool is opened. It may have been
  // changed or replaced under the same name since then, hence the comparison of id and strategy
  // below.
  rc = ssOpenPoolByName(op->txnDesc->txn, op->poolName, &poolId, &strategy);
  if (rc == SS_MEMORY) return Fail(s, BF_NO_MEMORY);
  if (rc == SS_POOL_NOT_FOUND) {
    BfReportPoolUnsuitable(op);
    return Fail(s, BF_NO_POOL);
  }
  if (rc != 0) return Fail(s, TranslateSsRc(op, rc, "ssOpenPoolByName"));
  if (poolId != op->poolId || strategy != op->strategy) {
    OUT_DIAG("Inconsistent information for storage pool %s: poolId %u(%u), strategy %u(%u).~", op->poolName,
             static_cast<unsigned>(poolId), static_cast<unsigned>(op->poolId), static_cast<unsigned>(strategy),
             static_cast<unsigned>(op->strategy));
    return Fail(s, BF_INTERNAL);
  }
  rc = AfStoreRemote(s, wait, process, thread, start);
  return rc != 0 ? Fail(s, rc) : 0;
}

int bfInitRtrvRemote(const char* moverName, int32_t moverType, int mountWaitMode, OutputStream* report,
                     void* sfContext, void** session) {
  TRACE(TR_BFREMOTE, "Initializing remote retrieve session with moverName %s, moverType %d, mountWaitMode %d.\n",
        moverName != nullptr ? moverName : "", moverType, mountWaitMode);
  bfSession* s = nullptr;
  bfRemOpDesc* op = nullptr;
  int rc = SetUp(moverName, moverType, mountWaitMode, report, false, session, &s, &op);
  if (rc != 0) return rc;
  // A retrieve has no destination pool to take the strategy from. It must be set all the same,
  // because BfFreeRemOpDesc frees the bitfile list only for this strategy.
  op->strategy = AF_STRATEGY;
  if (moverType == BF_MOVER_SERVERFREE) op->sfContext = sfContext;
  rc = AfInitRtrvRemote(s, mountWaitMode, sfContext);
  // A failed NAS set-up ends the session here and clears the handle. A server-free one is only
  // marked, and the handle stays.
  if (rc != 0 && BfTerminateRemoteSession(s)) *session = nullptr;
  return rc;
}

// Checks each bitfile against those defined before it. NAS takes a full image, optionally followed
// by one differential image of the same file system and destination. Server-free takes any number
// for one node and one destination.
int bfDefineRtrvRemote(void* session, uint64_t bitfileId, BfRemoteImage* image) {
  TRACE(TR_BFREMOTE, "Defining bfId %u.%u for remote retrieve.\n", af::Hi(bitfileId), af::Lo(bitfileId));
  bfSession* s = Session(session);
  bfRemOpDesc* op = OpOf(s);
  if (op == nullptr || image == nullptr) return BF_INTERNAL;
  if (op->moverType == BF_MOVER_NAS) {
    // Counts the bitfiles already defined: 0 lets the base in, 1 the differential image, and 2
    // refuses a third.
    if (op->count >= 2) {
      OUT_DIAG("Extraneous bitfile %u.%u defined for retrieve.~", af::Hi(bitfileId), af::Lo(bitfileId));
      return Fail(s, BF_INTERNAL);
    }
    if (op->count == 0) {
      if (!image->fullImage) {
        OUT_DIAG("NAS base %u.%u must be first retrieved bitfile.~", af::Hi(bitfileId), af::Lo(bitfileId));
        return Fail(s, BF_INTERNAL);
      }
      StrCopyCut(op->fsName, sizeof op->fsName, image->fsName);
      StrCopyCut(op->destName, sizeof op->destName, image->destName);
    } else {
      if (image->fullImage) {
        OUT_DIAG("NAS delta bitfile %u.%u cannot be retrieved before corresponding base bitfile.~",
                 af::Hi(bitfileId), af::Lo(bitfileId));
        return Fail(s, BF_INTERNAL);
      }
      if (std::strcmp(op->fsName, image->fsName) != 0) {
        OUT_DIAG("Inconsistent fsName information for NAS retrieve: %s(%s).~", image->fsName, op->fsName);
        return Fail(s, BF_INTERNAL);
      }
      if (std::strcmp(op->destName, image->destName) != 0) {
        OUT_DIAG("Inconsistent destination information for NAS retrieve: %s(%s).~", image->destName, op->destName);
        return Fail(s, BF_INTERNAL);
      }
      // Only now is it known that a differential image takes part. The new kind still counts as a
      // retrieve in Perform and FileSystemOf.
      op->kind = BF_REMOTE_NAS_RTRV_DIFF;
    }
  } else {
    op->sfValue = image->sfValue;
    // The first bitfile sets the node and the destination for the rest. The file system name
    // further down isn't compared, so it is that of the bitfile defined last.
    if (op->count == 0) {
      StrCopyCut(op->nodeName, sizeof op->nodeName, image->nodeName);
      StrCopyCut(op->destName, sizeof op->destName, image->destName);
    } else if (std::strcmp(op->nodeName, image->nodeName) != 0) {
      OUT_DIAG("Inconsistent node name for Server free retrieve: %s(%s).~", image->nodeName, op->nodeName);
      return Fail(s, BF_INTERNAL);
    } else if (std::strcmp(op->destName, image->destName) != 0) {
      OUT_DIAG("Inconsistent fsName information for Server free retrieve: %s(%s).~", image->destName, op->destName);
      return Fail(s, BF_INTERNAL);
    }
    StrCopyCut(op->fsName, sizeof op->fsName, image->fsName);
  }
  int rc = AfDefineRtrvRemote(s, bitfileId, image);
  if (rc == BF_NOT_FOUND && op->moverType == BF_MOVER_SERVERFREE) {
    TRACE(TR_BFREMOTE, "Wrapping return code for bitfile not found.\n");
    // Only server-free callers get this code for a missing bitfile; NAS callers get BF_NOT_FOUND.
    // The operation is terminated in both cases.
    rc = 7;
  }
  return rc != 0 ? Fail(s, rc) : 0;
}

// The last step of a retrieve. Perform checks the direction and claims the destination file
// system, and the sequential store then starts the movement. There is no pool to open again, as in
// a store.
int bfRtrvRemote(void* session, const char* nodeName, const char* adminName, int wait, int32_t* process, int* thread,
                 PackedDate* start) {
  bfSession* s = nullptr;
  int rc = Perform(session, nodeName, adminName, false, &s);
  if (rc != 0) return rc;
  rc = AfRtrvRemote(s, wait, process, thread, start);
  return rc != 0 ? Fail(s, rc) : 0;
}
