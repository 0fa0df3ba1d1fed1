// Remote store and retrieve through data movers: the storage plug-in's
// session for a transfer, the objects described to it, and sequential
// storage following the mover segment by segment. In the storage agent the
// plug-in is not loaded, so every opening ends with "Unable to get global
// handle of type %d.  Server plug-in is not loaded.~" and 267. See
// storage/README.md ("Remote transfers").
#include <cstring>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "san/na.h"
#include "san/spi.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"
#include "storage/ss_mover.h"

namespace {

// One object of a remote retrieve.
struct RemoteObject {
  RemoteObject* next;
  int32_t poolId;
  // May be 0, in which case segs is null and the retrieve opens no segment.
  int32_t numSegs;
  // The object's own PK_ALLOC copy of the caller's segment array, freed together with the object.
  SegmentDesc* segs;
};

// The session's remote state (ssSession::remoteBlocks).
struct RemoteState {
  // Holds 66 characters and the terminator; both init entries fill it with snprintf, which cuts a
  // longer name short.
  char moverName[67];
  int32_t moverType;
  int32_t moverFormat;
  // A first-in, first-out queue: ssDefineRtrvRemote appends at tail and ssRtrvRemote takes from
  // head, so objects are retrieved in the order they were defined. When the queue is empty, both
  // pointers are null.
  RemoteObject* head;
  RemoteObject* tail;
  // A server-free retrieve sets it too. It is the caller's pointer, and nothing here frees it.
  ssRemoteObjDesc* sfDescriptor;  // a server-free store's descriptor
};

// Only the two init entries pass create as true. The others pass false and read a null result as a
// session that was never initialised for a remote transfer; with create true, null means that
// memory ran out and message 132 is already written.
RemoteState* State(ssSession* s, bool create) {
  if (s->remoteBlocks == nullptr && create) {
    auto* r = static_cast<RemoteState*>(PK_ALLOC(sizeof(RemoteState)));
    if (r == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "RemoteState", static_cast<int>(sizeof(RemoteState)));
      return nullptr;
    }
    // Zeroing makes the queue empty and its pointers null, which the init entries rely on when
    // they clear the chain straight after creating the state.
    std::memset(r, 0, sizeof *r);
    s->remoteBlocks = r;
  }
  return static_cast<RemoteState*>(s->remoteBlocks);
}

// Marks the transaction failed and hands the code back, so an error exit is one expression. A null
// descriptor is accepted because ssDefineStoreRemote can reach its error exits without a current
// transaction.
int Failed(ssTxnDesc* d, int rc) {
  if (d != nullptr) d->failed = 1;
  return rc;
}

// A mover's definition and handle for one transfer; the password of the
// definition is wiped when the entry that read it returns.
struct MoverRead {
  NaMoverAttr attr{};
  uint32_t handle = 0;
  // Runs on every way out of the init entries, and only after OpenPlugin has returned, since the
  // plug-in needs the password while its session is being opened.
  ~MoverRead() { pkWipe(attr.password, sizeof attr.password); }
};

// The mover's definition and handle: 0, or 267 after the diagnostic.
int ReadMover(tmTxnDesc* transaction, const char* name, MoverRead* mover) {
  NaMoverAttr* attr = &mover->attr;
  uint32_t* handle = &mover->handle;
  int rc = naObtainDmAttr(transaction, name, attr);
  if (rc != 0) {
    OUT_DIAG("Error %d retrieving attributes for data mover %s.~", rc, name);
    return SS_INTERNAL;
  }
  // The handle is fetched second because the definition must exist first. OpenPlugin uses it only
  // for a server-free mover.
  rc = naGetDMHandle(name, handle);
  if (rc != 0) {
    // The definition was read successfully by this point, so the password is cleared at once
    // instead of waiting for the caller's MoverRead to go out of scope.
    pkWipe(attr->password, sizeof attr->password);
    OUT_DIAG("Error %d retrieving handle for data mover %s.~", rc, name);
    return SS_INTERNAL;
  }
  return 0;
}

// Finds the plug-in of the session and opens its session: 0, 267 or 275.
int OpenPlugin(ssSession* s, ssTxnDesc* d, const NaMoverAttr& attr, uint32_t moverHandle, void* sfContext) {
  uint32_t handle = spiGetHandle(s->spiType);
  if (handle == 0) {
    OUT_DIAG("Unable to get global handle of type %d.  Server plug-in is not loaded.~", s->spiType);
    return Failed(d, SS_INTERNAL);
  }
  SpiFuncs* f = spiGetFuncs(s->spiType);
  if (f == nullptr || f->spiSessInit == nullptr) {
    OUT_DIAG("Unable to get vector routines for type %d.~", s->spiType);
    return Failed(d, SS_INTERNAL);
  }
  const bool serverFree = s->spiType == SPI_TYPE_SERVERFREE;
  SpiConnection conn{attr.hlAddress, attr.userId, attr.password, attr.llAddress};
  void* session = nullptr;
  // A server-free session is opened for the mover's handle with the
  // server-free context; a NAS session with the mover's address.
  (void)sfContext;  // the server-free context stays with the caller's request
  int rc = serverFree ? f->spiSessInit(handle, &session, static_cast<int>(moverHandle), nullptr)
                      : f->spiSessInit(handle, &session, 0, &conn);
  // The plug-in's codes become storage results here. Code 22, for example, gives message 4735 and
  // 275 for a server-free mover, but message 4728 with the mover's address and 267 for NAS. Every
  // outcome except 0 marks the transaction failed.
  switch (rc) {
    // The session is kept only on success; the define and begin calls pass it back to the plug-in.
    case 0: s->spiHandle = session; return 0;
    case 22:
      d->failed = 1;
      if (serverFree) {
        outMsgf(4735);
        return SS_SEG_NOT_FOUND;
      }
      outMsgf(4728, attr.hlAddress);
      return SS_INTERNAL;
    case 24: outMsgf(4729, attr.hlAddress); return Failed(d, SS_INTERNAL);
    case 25:
      // For a server-free mover this is a plain 275 without a message; for NAS it drops into the
      // general diagnostic and 267.
      if (serverFree) return Failed(d, SS_SEG_NOT_FOUND);
      [[fallthrough]];
    default: OUT_DIAG("Unable to open remote session of type %d.~", s->spiType); return Failed(d, SS_INTERNAL);
  }
}

void FreeRemoteObjectChainOf(RemoteState* r) {
  while (RemoteObject* o = r->head) {
    // The head moves on before the node is freed, because the link lies inside the node.
    r->head = o->next;
    if (o->segs != nullptr) PK_FREE(o->segs);
    PK_FREE(o);
  }
  // Without this, the next define would append through a pointer to a freed node.
  r->tail = nullptr;
}

}  // namespace

// Mover format 1 gives 100 and format 3 gives 101. The server-free format has no descriptor code
// and gives -1, so callers ask only for NAS movers.
int SsRemoteDescriptorCode(int32_t moverFormat) {
  switch (moverFormat) {
    case SS_MOVER_FORMAT_NAS1: return SS_OBJDESC_NAS_1;
    case SS_MOVER_FORMAT_NAS3: return SS_OBJDESC_NAS_3;
    default: return -1;
  }
}

// The numbers cross over against the descriptor codes: a NAS mover of format 1 is described with
// 100 but stored as 101, and format 3 is described with 101 but stored as 100. Format 3 is tested
// first and wins whatever the mover type; the type matters only for the rest.
int32_t SsRemoteStoredFormat(int32_t moverType, int32_t moverFormat) {
  if (moverFormat == SS_MOVER_FORMAT_NAS3) return SS_FORMAT_MOVER_100;
  return moverType == SS_MOVER_SERVERFREE ? SS_FORMAT_MOVER_103 : SS_FORMAT_MOVER_101;
}

// Takes the stored code, not the mover's format: 101 means 65536 and 100 means 32768. The
// server-free code 103 gives 0, which ssDefineRtrvRemote treats as an error for a NAS mover.
int32_t SsRemoteFrameSize(int32_t storedFormat) {
  switch (storedFormat) {
    case SS_FORMAT_MOVER_101: return 65536;
    case SS_FORMAT_MOVER_100: return 32768;
    default: return 0;
  }
}

// Drops the queued objects but keeps the state with its mover name, type and format, so further
// objects can be defined on the same session.
void FreeRemoteObjectChain(ssSession* s) {
  if (s == nullptr) return;
  if (RemoteState* r = State(s, false)) FreeRemoteObjectChainOf(r);
}

void SsFreeRemoteState(ssSession* s) {
  if (s == nullptr || s->remoteBlocks == nullptr) return;
  // The chain goes first, because its nodes can be reached only through the state freed next.
  FreeRemoteObjectChain(s);
  PK_FREE(s->remoteBlocks);
  // Makes a second call harmless and lets later define or transfer calls see an uninitialised
  // session.
  s->remoteBlocks = nullptr;
}

// The first of three calls for a store: this one sets the plug-in type, remote state, current
// transaction and plug-in session that ssDefineStoreRemote and ssStoreRemote then depend on. The
// plug-in is opened last, after all the checks of pool, mover and transaction have passed.
int ssInitStoreRemote(ssSession* s, tmTxnDesc* transaction, int32_t poolId, const char* moverName, int32_t moverType,
                      int32_t, void* sfContext) {
  if (s == nullptr || moverName == nullptr) return SS_INTERNAL;
  TRACE(TR_SSTRANS, "Initiating Remote Store. mover name: %s, moverType: %d\n", moverName, moverType);
  ssTxnDesc* d = SsParticipate(transaction);
  if (d == nullptr) {
    OUT_DIAG("SS not able to participate in transaction.\n");
    return SS_INTERNAL;
  }
  d->session = s;
  MoverRead mover;
  int rc = ReadMover(transaction, moverName, &mover);
  if (rc != 0) return rc;
  const NaMoverAttr& attr = mover.attr;
  d->sinkPoolId = poolId;
  int32_t dataFormat = 0;
  ssVars* v = SsAnchor();
  // The mutex covers only the pool lookup; the format comes back in a local, so the later checks
  // and the plug-in call run without it.
  pkAcquireMutex(&v->mutex);
  rc = SsGetPoolAttr(transaction, poolId, nullptr, nullptr, nullptr, nullptr, &dataFormat);
  pkReleaseMutex(&v->mutex);
  if (rc != 0) {
    OUT_DIAG("Unable to get storage pool attributes for pool %d, rc: %d\n", poolId, rc);
    return Failed(d, SS_INTERNAL);
  }
  // Pool and mover must agree exactly: a mover of format 3 cannot store into a pool of format 1,
  // and this is refused before the plug-in is touched.
  if (dataFormat != attr.dataFormat) return Failed(d, SS_BAD_FOR_FORMAT);
  if (moverType == SS_MOVER_NAS) {
    s->spiType = SPI_TYPE_NAS;
  } else if (moverType == SS_MOVER_SERVERFREE) {
    TRACE(TR_SSTRANS, "Setting up for Server Free data mover %s.\n", moverName);
    s->spiType = SPI_TYPE_SERVERFREE;
  } else {
    OUT_DIAG("Invalid mover type %d.~", moverType);
    return Failed(d, SS_INTERNAL);
  }
  // The first transfer claims the transaction for its kind. Further remote stores then pass the
  // check below, while a transaction already used for a remote retrieve (6) is refused.
  if (d->transferType == 0) d->transferType = SS_TRANSFER_REMOTE_STORE;
  if (d->transferType != SS_TRANSFER_REMOTE_STORE) {
    OUT_DIAG("Mixed transfer types not permitted within txn.~");
    return Failed(d, SS_INTERNAL);
  }
  RemoteState* r = State(s, true);
  if (r == nullptr) return Failed(d, SS_MEMORY);
  // The state may be left over from an earlier retrieve on this session, with objects still
  // queued.
  FreeRemoteObjectChainOf(r);
  std::snprintf(r->moverName, sizeof r->moverName, "%s", moverName);
  r->moverType = moverType;
  r->moverFormat = attr.dataFormat;
  r->sfDescriptor = nullptr;
  d->mountWaitMode = 0;
  // The list is freed only when it names more than one volume; for a count of one or less the
  // pointer is just dropped.
  if (s->srcVolCount > 1 && s->srcVolList != nullptr) PK_FREE(s->srcVolList);
  s->srcVolList = nullptr;
  s->srcVolCount = 0;
  // The define and store calls receive only the session, so the transaction is remembered here.
  // ssStoreRemote clears it after a successful store.
  s->curTxnDesc = d;
  return OpenPlugin(s, d, attr, mover.handle, sfContext);
}

// Needs a successful ssInitStoreRemote. For a NAS mover it fills in the descriptor code and frame
// size, overwriting what the caller put there, before the plug-in sees the object; a server-free
// descriptor is passed on as the caller built it.
int ssDefineStoreRemote(ssSession* s, ssRemoteObjDesc* object) {
  RemoteState* r = s != nullptr ? State(s, false) : nullptr;
  ssTxnDesc* d = s != nullptr ? SsCurTxn(s) : nullptr;
  if (r == nullptr || object == nullptr) {
    OUT_DIAG("Invalid data mover type: %d\n", r != nullptr ? r->moverType : 0);
    return Failed(d, SS_INTERNAL);
  }
  TRACE(TR_SSTRANS, "Defining remote storage object, mover type: %d\n", r->moverType);
  if (r->moverType == SS_MOVER_NAS) {
    int code = SsRemoteDescriptorCode(r->moverFormat);
    if (code < 0) {
      OUT_DIAG("Invalid data mover format: %d\n", r->moverFormat);
      return Failed(d, SS_INTERNAL);
    }
    object->descriptorCode = code;
    // These match what SsRemoteFrameSize later derives from the stored code: format 1 is stored as
    // 101 and read with 65536, format 3 is stored as 100 and read with 32768.
    object->frameSize = r->moverFormat == SS_MOVER_FORMAT_NAS1 ? 65536 : 32768;
  } else if (r->moverType == SS_MOVER_SERVERFREE) {
    r->sfDescriptor = object;
  } else {
    OUT_DIAG("Invalid data mover type: %d\n", r->moverType);
    return Failed(d, SS_INTERNAL);
  }
  SpiFuncs* f = spiGetFuncs(s->spiType);
  if (f == nullptr || f->spiDefineStore == nullptr) {
    OUT_DIAG("Unable to get vector routines for type %d.~", s->spiType);
    return Failed(d, SS_INTERNAL);
  }
  int rc = f->spiDefineStore(s->spiHandle, object);
  if (rc != 0) {
    OUT_DIAG("Error %d calling spiDefineStore.~", rc);
    return Failed(d, SS_INTERNAL);
  }
  return 0;
}

int ssStoreRemote(ssSession* s, int32_t priority, SpiReader progress, void* progressContext, int numObjects,
                  SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot, HiLo64* total, int32_t* formatCode,
                  void* moverArg) {
  // The outputs are cleared before the first check, so a failed store reports no segments and no
  // bytes. The format code is written only on success.
  if (total != nullptr) *total = HiLo64{0, 0};
  if (segs != nullptr) *segs = nullptr;
  if (numSegs != nullptr) *numSegs = 0;
  RemoteState* r = s != nullptr ? State(s, false) : nullptr;
  ssTxnDesc* d = s != nullptr ? SsCurTxn(s) : nullptr;
  if (r == nullptr || d == nullptr) {
    OUT_DIAG("Remote store not initialised.~");
    return SS_INTERNAL;
  }
  TRACE(TR_SSTRANS, "ssStoreRemote: mover name: %s, mover type: %d, data format: %d, poolid: %d\n", r->moverName,
        r->moverType, r->moverFormat, d->sinkPoolId);
  // Opening the pool and reserving space are the caller's work. Both are checked here, and the
  // reservation must be for the very pool named at the init call, since its strategy and name are
  // taken over below.
  if (ss::OpenPoolOfTxn(d, d->sinkPoolId) == nullptr) {
    OUT_DIAG("Storage pool %d not open by txn.~", d->sinkPoolId);
    return Failed(d, SS_INTERNAL);
  }
  if (d->reservation == nullptr || d->reservation->poolId != d->sinkPoolId) {
    OUT_DIAG("Space not preallocated in pool %d.~", d->sinkPoolId);
    return Failed(d, SS_INTERNAL);
  }
  d->mpPriority = priority;
  d->sinkStrategy = d->reservation->strategy;
  std::memcpy(d->sinkPoolName, d->reservation->name, SS_POOL_NAME_SIZE);
  ss::ResetWrittenSegs(d);
  int rc = AsSetupStore(d);
  if (rc != 0) return Failed(d, rc);
  SpiFuncs* f = spiGetFuncs(s->spiType);
  if (f == nullptr || f->spiBeginStore == nullptr) {
    OUT_DIAG("Unable to get vector routines for type %d.~", s->spiType);
    return Failed(d, SS_INTERNAL);
  }
  // The first segment is allocated before the plug-in starts, so a lack of space is found before
  // any remote work begins.
  rc = AsAllocSeg(d, 0);
  if (rc != 0) {
    TRACE(TR_SSTRANS, "Error %d allocating remote storage segment\n", rc);
    return Failed(d, rc);
  }
  rc = f->spiBeginStore(s->spiHandle, numObjects);
  if (rc != 0) {
    d->failed = 1;
    if (s->spiType == SPI_TYPE_SERVERFREE) {
      // For a server-free mover these two codes become 275 without a diagnostic; other codes, and
      // the same codes for NAS, are reported as 267.
      if (rc == 25 || rc == 28) return SS_SEG_NOT_FOUND;
      OUT_DIAG("Error %d from beginStore, pluginType %d.~", rc, s->spiType);
      return SS_INTERNAL;
    }
    OUT_DIAG("Error %d from beginStore, pluginType %d.~", rc, s->spiType);
    return SS_INTERNAL;
  }
  // Each pass writes into the segment already allocated. Result 33 asks for another segment, 0
  // ends the store, and anything else fails it. A store answering 33, 33, 0 therefore applies
  // three segments and allocates three, counting the one made before the loop.
  for (;;) {
    rc = AsWriteSegRemote(d, progress, progressContext, moverArg);
    if (rc == 0) {
      // The last segment must be applied as well, even though no other follows it.
      rc = AsApplySeg(d, 0);
      if (rc != 0) return Failed(d, rc);
      break;
    }
    if (rc != 33) return Failed(d, rc);
    rc = AsApplySeg(d, 0);
    // The next segment is allocated only if the finished one was applied; otherwise the error of
    // the apply is kept.
    if (rc == 0) rc = AsAllocSeg(d, 0);
    if (rc != 0) return Failed(d, rc);
  }
  s->curTxnDesc = nullptr;
  ss::DoReleaseSpace(d);
  // A further store on this transaction must reserve space again, or the check above refuses it.
  d->reservation = nullptr;
  // A server-free session handle serves one transfer only; a NAS handle stays with the session.
  if (s->spiType == SPI_TYPE_SERVERFREE) s->spiHandle = nullptr;
  // Saved before the transaction's totals are zeroed below.
  const HiLo64 first = d->total1;
  ss::HandOverSegments(d, segs, numSegs, inlineSlot);
  if (total != nullptr) *total = first;
  // The caller has to keep this code with the bitfile, because ssDefineRtrvRemote needs it as
  // storedFormat to find the frame size.
  if (formatCode != nullptr) *formatCode = SsRemoteStoredFormat(r->moverType, r->moverFormat);
  d->total1 = d->total2 = HiLo64{0, 0};
  return 0;
}

// The counterpart of ssInitStoreRemote. No pool is named yet, so the format is checked against the
// mover type here and against each object's pool in ssDefineRtrvRemote. Refusals made here return
// without marking the transaction failed; those from OpenPlugin do mark it.
int ssInitRtrvRemote(ssSession* s, tmTxnDesc* transaction, const char* moverName, int32_t moverType,
                     int32_t mountWaitMode, void* sfContext) {
  if (s == nullptr || moverName == nullptr) return SS_INTERNAL;
  TRACE(TR_SSTRANS,
        "Initializing remote retrieval, handle %p, txnId %s, moverName %s, moveType %d, mountWaitMode %d\n",
        static_cast<void*>(s), "", moverName, moverType, mountWaitMode);
  MoverRead mover;
  int rc = ReadMover(transaction, moverName, &mover);
  if (rc != 0) return rc;
  const NaMoverAttr& attr = mover.attr;
  // The caller's type selects the plug-in, so it has to agree with the mover's stored definition.
  if (attr.type != moverType) {
    OUT_DIAG("Data mover type mismatch (%d and %d)", moverType, attr.type);
    return SS_INTERNAL;
  }
  ssTxnDesc* d = SsParticipate(transaction);
  if (d == nullptr) {
    OUT_DIAG("SS not able to participate in transaction.\n");
    return SS_INTERNAL;
  }
  d->session = s;
  if (moverType == SS_MOVER_NAS) {
    TRACE(TR_SSTRANS, "Setting up for NAS data mover at %s:%d\n", attr.hlAddress, attr.llAddress);
    if (attr.dataFormat != SS_MOVER_FORMAT_NAS1 && attr.dataFormat != SS_MOVER_FORMAT_NAS3) {
      OUT_DIAG("Invalid mover data format %d.~", attr.dataFormat);
      return SS_INTERNAL;
    }
    s->spiType = SPI_TYPE_NAS;
  } else if (moverType == SS_MOVER_SERVERFREE) {
    if (attr.dataFormat != SS_MOVER_FORMAT_SF) {
      OUT_DIAG("Invalid mover data format %d for Server Free.~", attr.dataFormat);
      return SS_INTERNAL;
    }
    s->spiType = SPI_TYPE_SERVERFREE;
  } else {
    OUT_DIAG("Invalid mover type %d.~", moverType);
    return SS_INTERNAL;
  }
  if (d->transferType == 0) d->transferType = SS_TRANSFER_REMOTE_RTRV;
  if (d->transferType != SS_TRANSFER_REMOTE_RTRV) {
    OUT_DIAG("Mixed transfer types not permitted within txn.~");
    return SS_INTERNAL;
  }
  RemoteState* r = State(s, true);
  if (r == nullptr) return SS_MEMORY;
  // Objects left from an earlier retrieve must not be delivered as part of this one.
  FreeRemoteObjectChainOf(r);
  std::snprintf(r->moverName, sizeof r->moverName, "%s", moverName);
  r->moverType = moverType;
  r->moverFormat = attr.dataFormat;
  d->mountWaitMode = 0;
  s->curTxnDesc = d;
  TRACE(TR_SSTRANS, "Calling sessInit for remote retrieval\n");
  return OpenPlugin(s, d, attr, mover.handle, sfContext);
}

// Called once for each object after ssInitRtrvRemote. It queues the segments for ssRtrvRemote and
// describes the object to the plug-in. Once the object is being queued, any refusal empties the
// whole queue, so the caller must then define all its objects again.
int ssDefineRtrvRemote(ssSession* s, int32_t poolId, HiLo64 bitfileId, const SegmentDesc* segs, int32_t numSegs,
                       int32_t storedFormat, ssRemoteObjDesc* object) {
  RemoteState* r = s != nullptr ? State(s, false) : nullptr;
  ssTxnDesc* d = s != nullptr ? SsCurTxn(s) : nullptr;
  // An object without segments is valid and may come with a null array; a positive count needs
  // one.
  if (r == nullptr || d == nullptr || object == nullptr || numSegs < 0 || (numSegs > 0 && segs == nullptr)) {
    OUT_DIAG("Remote retrieve not initialised.~");
    return SS_INTERNAL;
  }
  TRACE(TR_SSTRANS, "Defining object for remote retrieval.  handle %p, pool %d, format %d\n", static_cast<void*>(s),
        poolId, storedFormat);
  int32_t dataFormat = 0;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  int rc = SsGetPoolAttr(d->txn, poolId, nullptr, nullptr, nullptr, nullptr, &dataFormat);
  pkReleaseMutex(&v->mutex);
  if (rc != 0) return Failed(d, SS_INTERNAL);
  if (dataFormat != r->moverFormat) {
    TRACE(TR_SSTRANS, "Storage pool data format (%d) incompatible with data mover format (%d)\n", dataFormat,
          r->moverFormat);
    return Failed(d, SS_BAD_FOR_FORMAT);
  }
  object->bitfileId = bitfileId;
  auto* o = static_cast<RemoteObject*>(PK_ALLOC(sizeof(RemoteObject)));
  SegmentDesc* copy = numSegs > 0 ? static_cast<SegmentDesc*>(PK_ALLOC(sizeof(SegmentDesc) * numSegs)) : nullptr;
  // Both allocations are tried before either is checked, so whichever succeeded is released here.
  // The new object is not yet queued and would not be freed with the chain.
  if (o == nullptr || (numSegs > 0 && copy == nullptr)) {
    if (o != nullptr) PK_FREE(o);
    if (copy != nullptr) PK_FREE(copy);
    OUT_DIAG("Error allocating remote seglist descriptor~");
    FreeRemoteObjectChainOf(r);
    return SS_MEMORY;
  }
  // A copy, so the caller may release its array once this returns.
  if (numSegs > 0) std::memcpy(copy, segs, sizeof(SegmentDesc) * numSegs);
  *o = RemoteObject{nullptr, poolId, numSegs, copy};
  // Frees the queue including the new object, so it may be used only once that object is linked in
  // or has been freed separately.
  auto refuse = [&](int result) {
    FreeRemoteObjectChainOf(r);
    return result;
  };
  // A head without a tail would make the append below overwrite the head and lose the queued
  // objects.
  if (r->head != nullptr && r->tail == nullptr) {
    PK_FREE(o);
    if (copy != nullptr) PK_FREE(copy);
    OUT_DIAG("Chain manipulation error\n");
    return refuse(SS_INTERNAL);
  }
  if (r->tail != nullptr) r->tail->next = o;
  else r->head = o;
  r->tail = o;
  TRACE(TR_SSTRANS, "Remote mover type %d, data format %d\n", r->moverType, r->moverFormat);
  if (r->moverType == SS_MOVER_NAS) {
    int code = SsRemoteDescriptorCode(r->moverFormat);
    if (code < 0) {
      OUT_DIAG("Invalid data mover format encountered: %d\n", r->moverFormat);
      return refuse(SS_INTERNAL);
    }
    // The frame size follows the format the bitfile was stored with. Stored format 101 gives
    // 65536; 103 gives 0 and is refused, since a server-free bitfile cannot be read through a NAS
    // mover.
    int32_t frame = SsRemoteFrameSize(storedFormat);
    if (frame == 0) {
      OUT_DIAG("Invalid format specified: %d\n", storedFormat);
      return refuse(SS_INTERNAL);
    }
    object->descriptorCode = code;
    object->frameSize = frame;
  } else if (r->moverType == SS_MOVER_SERVERFREE) {
    if (r->moverFormat != SS_MOVER_FORMAT_SF) {
      OUT_DIAG("Invalid data mover format encountered: %d\n", r->moverFormat);
      return refuse(SS_INTERNAL);
    }
    // These three formats get their own result, 50, without a diagnostic, so the caller can tell
    // them from an unknown format. Only 103 and 9 go on.
    if (storedFormat == 6 || storedFormat == 7 || storedFormat == 8) return refuse(SS_SF_BAD_FORMAT);
    if (storedFormat != SS_FORMAT_MOVER_103 && storedFormat != 9) {
      OUT_DIAG("Invalid format specified: %d\n", storedFormat);
      return refuse(SS_INTERNAL);
    }
    // A descriptor may be used again for another object, so its earlier array is released. On
    // entry segLengths must therefore be null or come from PK_ALLOC.
    if (object->segLengths != nullptr) PK_FREE(object->segLengths);
    object->segLengths = nullptr;
    // Pointer and count are emptied together, so an object without segments, or a failed
    // allocation, leaves a consistent descriptor.
    object->numSegLengths = 0;
    if (numSegs > 0) {
      object->segLengths = static_cast<HiLo64*>(PK_ALLOC(sizeof(HiLo64) * numSegs));
      if (object->segLengths == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "Segment Length", static_cast<int>(sizeof(HiLo64) * numSegs));
        return refuse(SS_MEMORY);
      }
      for (int i = 0; i < numSegs; ++i) object->segLengths[i] = segs[i].size;
      object->numSegLengths = numSegs;
    }
    r->sfDescriptor = object;
  } else {
    OUT_DIAG("Unexpected mover type: %d\n", r->moverType);
    return refuse(SS_INTERNAL);
  }
  TRACE(TR_SSTRANS, "Calling plug-in routine defineRtrv\n");
  SpiFuncs* f = spiGetFuncs(s->spiType);
  // A missing function table or routine becomes -1 and takes the same error path as a refusal by
  // the plug-in.
  rc = f != nullptr && f->spiDefineRtrv != nullptr ? f->spiDefineRtrv(s->spiHandle, object) : -1;
  if (rc != 0) {
    TRACE(TR_SSTRANS, "Error %d calling plug-in routine defineRtrv.\n", rc);
    OUT_DIAG("Error %d calling plug-in routine defineRtrv.\n", rc);
    return refuse(SS_INTERNAL);
  }
  return 0;
}

// Retrieves one object per call, the oldest in the queue; numObjects is only traced. The order of
// calls must therefore match the order of the defines.
int ssRtrvRemote(ssSession* s, int32_t priority, int allowUnavailable, SpiWriter progress, void* progressContext,
                 int numObjects) {
  RemoteState* r = s != nullptr ? State(s, false) : nullptr;
  ssTxnDesc* d = s != nullptr ? SsCurTxn(s) : nullptr;
  if (r == nullptr || d == nullptr) {
    OUT_DIAG("Remote retrieve not initialised.~");
    return SS_INTERNAL;
  }
  TRACE(TR_SSTRANS, "Retrieving %d remote object(s) for handle %p\n", numObjects, static_cast<void*>(s));
  RemoteObject* o = r->head;
  if (o == nullptr) {
    OUT_DIAG("Source pool id %d not found.~", 0);
    return Failed(d, SS_INTERNAL);
  }
  // Unlinked before anything can fail. From here the object belongs to own below, and clearing the
  // chain on an error cannot free it a second time.
  r->head = o->next;
  if (r->head == nullptr) r->tail = nullptr;
  struct Own {
    RemoteObject* o;
    ~Own() {
      if (o->segs != nullptr) PK_FREE(o->segs);
      PK_FREE(o);
    }
  } own{o};
  // One failed object also discards those still queued, so later calls find an empty queue instead
  // of continuing with the next object.
  auto fail = [&](int rc) {
    FreeRemoteObjectChainOf(r);
    return Failed(d, rc);
  };
  TRACE(TR_SSTRANS, "Retrieving remote object with %d segments from pool %d\n", o->numSegs, o->poolId);
  d->mpPriority = priority;
  ssVars* v = SsAnchor();
  // The pool's fields are copied while the mutex is held. After the release p is only compared
  // with null and no longer followed.
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPool(o->poolId);
  int32_t access = p != nullptr ? p->access : 0;
  int32_t strategy = p != nullptr ? p->strategy : 0;
  char name[SS_POOL_NAME_SIZE] = "";
  if (p != nullptr) std::memcpy(name, p->name, SS_POOL_NAME_SIZE);
  pkReleaseMutex(&v->mutex);
  if (p == nullptr) {
    OUT_DIAG("Source pool id %d not found.~", o->poolId);
    return fail(SS_INTERNAL);
  }
  // Access 2 stops the retrieve unless the caller allows it. The message appears once per session,
  // and 25 is returned without marking the transaction failed, though the remaining objects are
  // dropped.
  if (access == 2 && allowUnavailable == 0) {
    if (s->msg1430Issued == 0) outMsgf(1430, __FILE__, __LINE__, name);
    s->msg1430Issued = 1;
    FreeRemoteObjectChainOf(r);
    return 25;
  }
  d->srcPoolId = o->poolId;
  d->srcStrategy = strategy;
  std::memcpy(d->srcPoolName, name, SS_POOL_NAME_SIZE);
  d->srcSegs = o->segs;
  d->srcNumSegs = o->numSegs;
  d->bytesToSkip = HiLo64{0, 0};
  // No storage pool is written to in a retrieve; -1 replaces values a previous transfer may have
  // left.
  d->sinkPoolId = -1;
  d->sinkStrategy = -1;
  ss::ResetWrittenSegs(d);
  TRACE(TR_SSTRANS, "Calling AsSetupRtrv for transaction\n");
  int rc = AsSetupRtrv(d);
  if (rc != 0) return fail(rc);
  // The first segment is opened before the plug-in starts, so a volume that cannot be opened ends
  // the retrieve early. With no segments, the plug-in is still started and the loop below does
  // nothing.
  if (o->numSegs > 0) {
    const SegmentDesc& g = o->segs[0];
    rc = AsOpenSeg(d, g.volId, g.start, g.offset, g.size, nullptr);
    if (rc != 0) {
      TRACE(TR_SSTRANS, "Error %d opening segment for remote retrieval\n", rc);
      return fail(rc);
    }
  }
  SpiFuncs* f = spiGetFuncs(s->spiType);
  if (f == nullptr || f->spiBeginRtrv == nullptr) {
    OUT_DIAG("Unable to get vector routines for type %d.~", s->spiType);
    return fail(SS_INTERNAL);
  }
  TRACE(TR_SSTRANS, "Calling plugin routine beginRtrv\n");
  rc = f->spiBeginRtrv(s->spiHandle, 1);
  if (rc != 0) {
    if (s->spiType == SPI_TYPE_SERVERFREE && (rc == 25 || rc == 28)) return fail(SS_SEG_NOT_FOUND);
    OUT_DIAG("Error %d from beginRtrv, pluginType %d.~", rc, s->spiType);
    return fail(SS_INTERNAL);
  }
  rc = 0;
  // Each pass reads and closes the segment already open, then opens the next. With three segments,
  // 0 was opened above, the first two passes open 1 and 2, and the third leaves before opening
  // another.
  for (int i = 0; i < o->numSegs && rc == 0; ++i) {
    rc = AsReadSegRemote(d, progress, progressContext);
    // Closed before the result is looked at, so a failed read does not leave the segment open.
    AsCloseSeg(d);
    if (rc != 0 || i + 1 >= o->numSegs) break;
    TRACE(TR_SSTRANS, "Opening next segment for retrieval\n");
    const SegmentDesc& g = o->segs[i + 1];
    rc = AsOpenSeg(d, g.volId, g.start, g.offset, g.size, nullptr);
    if (rc != 0) d->failed = 1;
  }
  // The array belongs to the object that own frees on return, so the transaction must not keep
  // pointing to it.
  d->srcSegs = nullptr;
  d->srcNumSegs = 0;
  if (s->spiType == SPI_TYPE_SERVERFREE) s->spiHandle = nullptr;
  TRACE(TR_SSTRANS, "Done retrieving remote segment, rc %d\n", rc);
  if (rc != 0) return fail(rc);
  return 0;
}

// The caller must replace its pointer with the result each time, as the list may have moved; after
// a null result the old pointer is no longer valid.
SsExtentList* ssAddSFExtent(SsExtentList* list, const void* extent) {
  if (extent == nullptr) {
    TRACE(TR_SSTRANS, "Received NULL \n");
    return list;
  }
  // A null list counts as full, so the first extent creates it.
  if (list == nullptr || list->used >= list->capacity) {
    const int32_t capacity = (list != nullptr ? list->capacity : 0) + 10;
    // The first list takes 10 * 36 + 52 = 412 bytes; the eleventh extent moves it to one of 20 *
    // 36 + 52 = 772 bytes.
    const size_t bytes = static_cast<size_t>(capacity) * SS_SF_EXTENT_SIZE + SS_SF_EXTENT_HEADER;
    auto* grown = static_cast<SsExtentList*>(PK_ALLOC(bytes));
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Extent List", static_cast<int>(bytes));
      if (list != nullptr) PK_FREE(list);
      return nullptr;
    }
    // Leaves used at 0 for a new list; a grown one takes its count from the old list below.
    std::memset(grown, 0, bytes);
    grown->capacity = capacity;
    if (list != nullptr) {
      grown->used = list->used;
      // Only the records in use are copied, and the old list is freed only afterwards.
      std::memcpy(SsExtentAt(grown, 0), SsExtentAt(list, 0), static_cast<size_t>(list->used) * SS_SF_EXTENT_SIZE);
      PK_FREE(list);
    }
    list = grown;
  }
  // The count is also the index of the first free record, and the growth above guarantees that it
  // is below capacity here.
  std::memcpy(SsExtentAt(list, list->used), extent, SS_SF_EXTENT_SIZE);
  ++list->used;
  return list;
}
