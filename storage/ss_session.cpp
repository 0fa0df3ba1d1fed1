// Storage-service sessions: their record, beginning, reset and end, and the
// transfer buffer configurations with their choice and allocation. See
// storage/README.md ("Sessions and transfer buffers").
#include <cinttypes>
#include <cstring>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"
#include "storage/ss_mover.h"

namespace {

// Eight bytes with no terminating zero, so the mark is copied and compared with memcpy, memcmp and
// sizeof, not with string functions. ssBeginSession stamps it into the record and ssEndSession
// wipes it.
constexpr char kEye[8] = {'S', 'S', 'S', 'E', 'S', 'I', 'O', 'N'};
constexpr int kPage = 4096;

// Gives the size of one transfer buffer, that is one half of a split block, not of the whole
// allocation. An unknown configuration gives 0. The sizes must agree with those AllocSide
// allocates, because transBufSize and recBufSize are taken from here.
int FrameSizeOf(int config) {
  switch (config) {
    case SS_BUF_SMALL: return 4096;
    case SS_BUF_DEFAULT: return 16384;
    case SS_BUF_MEDIUM: return 32768;
    case SS_BUF_LARGE: return 65536;
    case SS_BUF_XLARGE: return 262144;
    default: return 0;
  }
}

// The size of one simultaneous-write buffer of a configuration.
int SWBufSizeOf(int config) {
  // Differs from FrameSizeOf for the default configuration: 32768 here against 16384 there.
  // Default and medium therefore give buffers of equal size for simultaneous write.
  switch (config) {
    case SS_BUF_SMALL: return 4096;
    case SS_BUF_DEFAULT:
    case SS_BUF_MEDIUM: return 32768;
    case SS_BUF_LARGE: return 65536;
    case SS_BUF_XLARGE: return 262144;
    default: return 0;
  }
}

// Without an options anchor the answer is false, so the size choices then stop at the large
// configuration and do not reach the extra large one.
bool UseLargeBuffers() {
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  return options != nullptr && options->useLargeBuffers != 0;
}

bool Traced() { return TR_ENABLED(TR_SSTRANS) || TR_ENABLED(TR_SSSESS); }

// The arguments are evaluated only when one of the two trace classes is on, so they must have no
// side effects. The do/while form makes the macro a single statement that fits under an unbraced
// if.
#define SS_SESS_TRACE(...)                                        \
  do {                                                            \
    if (Traced()) TrPrintf(__FILE__, __LINE__, __VA_ARGS__);     \
  } while (0)

// A block of the buffers: pages for configuration 1, tracked memory else.
unsigned char* AllocBlock(int config, int size) {
  // The size is ignored here: the caller gets one page whatever it asks for. A small pair must
  // therefore not be split, since twice the size would not fit what is returned.
  if (config == SS_BUF_SMALL) return static_cast<unsigned char*>(pkAllocPage());
  return static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(size)));
}

// The configuration must be the one the block was allocated under, as it selects the matching
// release routine. Null blocks are accepted, which lets the cleanup paths pass unused slots.
void FreeBlock(int config, unsigned char* block) {
  if (block == nullptr) return;
  if (config == SS_BUF_SMALL) pkFreePage(block);
  else PK_FREE(block);
}

// Two buffers of `size` bytes: two blocks, or (split) one block of twice the
// size in halves. True when allocated.
bool AllocPair(int config, int size, bool split, unsigned char** b1, unsigned char** b2, unsigned char** fill,
               unsigned char** drain) {
  *b1 = *b2 = nullptr;
  // In a split pair b2 stays null, and that is how the rest of the code recognises one. Only b1
  // may be freed; drain points into its middle. With size 16384 one block of 32768 is taken and
  // drain is b1 + 16384.
  if (split) {
    *b1 = AllocBlock(config, 2 * size);
    if (*b1 == nullptr) return false;
    *fill = *b1;
    *drain = *b1 + size;
    return true;
  }
  *b1 = AllocBlock(config, size);
  *b2 = *b1 != nullptr ? AllocBlock(config, size) : nullptr;
  // This also covers a failed first block, because the second is then not attempted. Both block
  // pointers are null on return, so a caller can retry or clean up without a double free.
  if (*b2 == nullptr) {
    FreeBlock(config, *b1);
    *b1 = nullptr;
    return false;
  }
  *fill = *b1;
  *drain = *b2;
  return true;
}

void FreeBufConfig(ssSession* s) {
  // Blocks are released by the configuration they were allocated under. bufConfig may be lower
  // after KeepOrReuse, and a large block used as small would otherwise go to the page routine.
  int config = s->allocConfig;
  FreeBlock(config, s->buf1);
  FreeBlock(config, s->buf2);
  for (unsigned char*& b : s->recBlocks) {
    FreeBlock(config, b);
    b = nullptr;
  }
  // Setting allocConfig to 0 is what allows AllocBufConfig to run again; it refuses while the
  // field is not 0. Calling this function on a session without buffers does no harm, as null
  // blocks are skipped.
  s->bufConfig = s->allocConfig = 0;
  s->buf1 = s->buf2 = s->fillBuf = s->drainBuf = nullptr;
  s->transBufSize = 0;
  s->recBufSize = 0;
  s->recFill1 = s->recDrain1 = s->recFill2 = s->recDrain2 = nullptr;
}

// One side's pair for a configuration (`blocks[2]`): true when allocated.
bool AllocSide(int config, unsigned char** blocks, unsigned char** fill, unsigned char** drain) {
  switch (config) {
    case SS_BUF_SMALL: return AllocPair(config, kPage, false, &blocks[0], &blocks[1], fill, drain);
    case SS_BUF_DEFAULT: return AllocPair(config, 16384, true, &blocks[0], &blocks[1], fill, drain);
    case SS_BUF_MEDIUM:
      // Two separate blocks of 32768 are tried first. If either is refused, one block of 65536 is
      // tried and split in halves, which gives the same two usable buffers.
      return AllocPair(config, 32768, false, &blocks[0], &blocks[1], fill, drain) ||
             AllocPair(config, 32768, true, &blocks[0], &blocks[1], fill, drain);
    case SS_BUF_LARGE: return AllocPair(config, 65536, false, &blocks[0], &blocks[1], fill, drain);
    case SS_BUF_XLARGE: return AllocPair(config, 262144, false, &blocks[0], &blocks[1], fill, drain);
    default: return false;
  }
}

// Allocates the main pair and, for SS_XFER_RECON, two further pairs. Everything is collected in
// locals and stored in the session only when complete, so after a failure allocConfig is still 0
// and a smaller configuration can be tried at once.
int AllocBufConfig(ssSession* s, int config, int kind) {
  if (s->allocConfig != 0) {
    OUT_DIAG("Buffer configuration still present.~");
    return SS_MEMORY;
  }
  // An out-of-range configuration returns 0 with nothing allocated. Success is therefore not
  // proved by the return code alone, and SsSetTransferBuffers also compares bufConfig with what it
  // asked for.
  if (config < SS_BUF_SMALL || config > SS_BUF_XLARGE) return 0;
  unsigned char* first[2] = {};
  unsigned char *fill = nullptr, *drain = nullptr;
  if (!AllocSide(config, first, &fill, &drain)) return SS_MEMORY;
  if (kind == SS_XFER_RECON) {
    // Two pairs of block pointers, elements 0 and 1 for the first and 2 and 3 for the second. In a
    // split pair the odd element stays null. A default reconstruction thus takes three blocks of
    // 32768 in all, counting the main pair.
    unsigned char* second[4] = {};
    unsigned char *f1 = nullptr, *d1 = nullptr, *f2 = nullptr, *d2 = nullptr;
    bool ok = AllocSide(config, second, &f1, &d1);
    if (ok && !AllocSide(config, second + 2, &f2, &d2)) {
      // The failed second pair has left its elements null, so freeing all four releases just the
      // first pair.
      for (unsigned char* b : second) FreeBlock(config, b);
      ok = false;
    }
    if (!ok) {
      FreeBlock(config, first[0]);
      FreeBlock(config, first[1]);
      return SS_MEMORY;
    }
    // Ownership passes to the session here. FreeBufConfig later frees these blocks through
    // recBlocks; the fill and drain pointers beside them are only views.
    std::memcpy(s->recBlocks, second, sizeof second);
    s->recFill1 = f1;
    s->recDrain1 = d1;
    s->recFill2 = f2;
    s->recDrain2 = d2;
    s->recBufSize = FrameSizeOf(config);
  }
  s->buf1 = first[0];
  s->buf2 = first[1];
  s->fillBuf = fill;
  s->drainBuf = drain;
  s->bufConfig = s->allocConfig = config;
  s->transBufSize = FrameSizeOf(config);
  return 0;
}

// Keeps or reuses what the session holds for configuration `config`: true
// when nothing needs allocating.
bool KeepOrReuse(ssSession* s, int config, int kind) {
  // A reconstruction needs the extra pairs, and recBufSize of 0 shows that the session has none.
  // Even a large enough main pair is then not reused, and the caller frees and allocates the whole
  // set again.
  bool reconWithoutSide = kind == SS_XFER_RECON && s->recBufSize == 0;
  if (config == s->bufConfig && !reconWithoutSide) return true;
  // A larger allocation serves a smaller request by lowering only the sizes in use. With large
  // buffers allocated and default asked for, transBufSize becomes 16384 while allocConfig stays
  // large, so a later request for medium is also met without allocating.
  if (!reconWithoutSide && s->allocConfig >= config) {
    s->bufConfig = config;
    s->transBufSize = FrameSizeOf(config);
    if (s->recBufSize != 0) s->recBufSize = FrameSizeOf(config);
    return true;
  }
  return false;
}

// Frees at most the first n slots, bounded by the slot count, and clears each one so that a second
// call finds nothing to free. The slot array itself stays.
void FreeSWBuffers(ssSession* s, int n) {
  for (int i = 0; i < n && i < s->bufQNumSlots && s->bufQSlots != nullptr; ++i) {
    FreeBlock(s->swAllocConfig, s->bufQSlots[i]);
    s->bufQSlots[i] = nullptr;
  }
}

int AllocSWBufConfig(ssSession* s, int config) {
  if (s->swAllocConfig != 0) {
    OUT_DIAG("Buffer configuration still present.~");
    return SS_MEMORY;
  }
  // Set before the loop because FreeSWBuffers reads it to choose the release routine if a later
  // slot fails. It goes back to 0 on failure, so that the next smaller configuration is not
  // refused. With no slot array the loop does nothing and the configuration is merely recorded.
  s->swAllocConfig = config;
  for (int i = 0; i < s->bufQNumSlots && s->bufQSlots != nullptr; ++i) {
    s->bufQSlots[i] = AllocBlock(config, SWBufSizeOf(config));
    if (s->bufQSlots[i] == nullptr) {
      FreeSWBuffers(s, s->bufQNumSlots);
      s->swAllocConfig = 0;
      return SS_MEMORY;
    }
  }
  s->swBufConfig = config;
  s->swBufSize = SWBufSizeOf(config);
  return 0;
}

// Makes an auxiliary sink that is not idle idle: end of data with 267 as the
// source's result. Called with the session mutex held.
void IdleAuxSink(ssSession* s) {
  s->wrCount = 0;
  s->wrBufIsFull = 1;
  s->sourceRc = SS_INTERNAL;
  pkSignalCondition(&s->wrBufIsFullCond);
  while (s->auxGo != 0 || s->auxIdle == 0) pkWaitCondition(&s->auxIdleCond, &s->mutex);
}

// Stops one auxiliary thread by handshake: wait until it is idle, set go and terminate, signal it,
// then wait until terminate is cleared again. A thread that was not started is skipped. The three
// texts are the trace messages for these stages.
void EndAux(ssSession* s, ssAuxHandshake& h, const char* notIdle, const char* waiting, const char* acked) {
  if (h.started == 0) return;
  pkAcquireMutex(&s->mutex);
  if (h.idle == 0) {
    SS_SESS_TRACE("%s", notIdle);
    while (h.idle == 0) pkWaitCondition(&h.idleCond, &s->mutex);
  }
  h.go = 1;
  h.terminate = 1;
  pkSignalCondition(&h.goCond);
  SS_SESS_TRACE("%s", waiting);
  while (h.terminate != 0) pkWaitCondition(&h.terminateCond, &s->mutex);
  SS_SESS_TRACE("%s", acked);
  h.started = 0;
  // The number is saved and cleared under the mutex, but the join comes after the release. Joining
  // with the mutex held would deadlock if the thread still needed it on its way out.
  int number = h.threadNumber;
  h.threadNumber = 0;
  pkReleaseMutex(&s->mutex);
  if (number > 0) pkJoinThread(number);
}

// Every condition of a session (the fifteen of its record).
void ForEachCondition(ssSession* s, void (*f)(ConditionHandle*)) {
  // The same list serves creation in ssBeginSession and destruction in ssEndSession. A condition
  // added to the record must be added here, or it will be neither created nor destroyed.
  ConditionHandle* all[] = {&s->wrBufIsEmptyCond, &s->wrBufIsFullCond, &s->auxGoCond,     &s->auxIdleCond,
                            &s->auxTerminateCond, &s->aux1.goCond,     &s->aux1.idleCond, &s->aux1.terminateCond,
                            &s->aux2.goCond,      &s->aux2.idleCond,   &s->aux2.terminateCond, &s->wr2Conds[0],
                            &s->wr2Conds[1],      &s->wr2Conds[2],     &s->mountReqCond};
  for (ConditionHandle* c : all) f(c);
}

}  // namespace

const char* WhichBufConfig(int config) {
  // Indexed directly by the configuration value, so the order must follow the SS_BUF constants.
  // Values outside the range give "?" rather than a read past the table.
  static const char* const kNames[] = {"None", "Small", "Default", "Medium", "Large", "XLarge"};
  return config >= 0 && config <= SS_BUF_XLARGE ? kNames[config] : "?";
}

// Builds the record completely, with its mutex and conditions, before linking it into the global
// list, because the displays can find it from that moment. The caller's pointer is cleared first
// and stays null on failure.
int ssBeginSession(int kind, void* owner, ssSession** session) {
  if (session != nullptr) *session = nullptr;
  if (SsWaitForInitialization() != 0) return SS_INTERNAL;
  auto* s = static_cast<ssSession*>(PK_ALLOC(sizeof(ssSession)));
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssSession", static_cast<int>(sizeof(ssSession)));
    return SS_MEMORY;
  }
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->eye, kEye, sizeof kEye);
  s->threadId = pkGetThreadId();
  s->owner = owner;
  s->kind = kind;
  s->startIndex = -1;
  s->sfNextSeq = 1;
  pkCreateMutex(&s->mutex);
  ForEachCondition(s, pkCreateCondition);
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  // The number is drawn and the record linked at the head of the list under one hold of the global
  // mutex, so concurrent beginnings get different numbers and the links stay consistent.
  s->SessId = ++v->lastSessId;
  s->next = v->sessions;
  if (v->sessions != nullptr) v->sessions->prev = s;
  v->sessions = s;
  pkReleaseMutex(&v->mutex);
  TRACE(TR_SSSESS, "Storage service session %d begun.\n", s->SessId);
  if (session != nullptr) *session = s;
  return 0;
}

// Ends a session in a fixed order: unlink it, stop its threads, give back volumes and neighbour
// state, free the buffers, and last destroy the synchronisation objects and the record. A null
// session is ignored.
void ssEndSession(ssSession* s) {
  if (s == nullptr) return;
  ssVars* v = SsAnchor();
  if (v != nullptr) {
    // Unlinking comes first so that the displays and ssIsMPUsed, which walk the list under this
    // mutex, cannot reach a record that is being taken apart.
    pkAcquireMutex(&v->mutex);
    if (s->prev != nullptr) s->prev->next = s->next;
    else if (v->sessions == s) v->sessions = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->next = s->prev = nullptr;
    pkReleaseMutex(&v->mutex);
  }
  if (s->nextFrameSeq != 0) OUT_DIAG("Unexpected next frame sequence number - aggregate may be open at end of session.~");
  if (s->auxStarted != 0) {
    pkAcquireMutex(&s->mutex);
    // A busy sink must first be brought to idle by an artificial end of data, or it might keep
    // waiting for buffers instead of seeing the termination request. An auxiliary thread that is
    // not a sink goes straight to that request.
    if (s->auxIsSink != 0 && s->auxIdle == 0) {
      SS_SESS_TRACE("ssEndSession: Auxiliary sink thread not in idle state.\n");
      IdleAuxSink(s);
    }
    s->auxGo = 1;
    s->auxTerminate = 1;
    pkSignalCondition(&s->auxGoCond);
    SS_SESS_TRACE("Waiting for auxiliary thread to terminate.\n");
    while (s->auxTerminate != 0) pkWaitCondition(&s->auxTerminateCond, &s->mutex);
    SS_SESS_TRACE("Auxiliary thread ack'd termination.\n");
    s->auxStarted = 0;
    pkReleaseMutex(&s->mutex);
    if (s->auxThreadNumber > 0) pkJoinThread(s->auxThreadNumber);
  }
  EndAux(s, s->aux1, "ssEndSession: auxiliary_1 thread not in idle state.\n",
         "Waiting for auxiliary_1 thread to terminate.\n", "Auxiliary_1 thread ack'd termination.\n");
  EndAux(s, s->aux2, "ssEndSession: auxiliary_2 thread not in idle state.\n",
         "Waiting for auxiliary_2 thread to terminate.\n", "Auxiliary_2 thread ack'd termination.\n");
  // Simultaneous write: the sink threads end before sequential storage
  // gives the destinations' parts back; the rest of the state after it.
  if (s->swEnabled != 0) SsSWTerminateSinkThs(s);
  ssUnleaseVolId(s, 0);
  ss::Neighbours().asEndSession(s);
  if (s->swEnabled != 0 || s->numSinkDescs != 0 || s->bufQList != nullptr) SsSWFreeResources(s);
  s->asSession = nullptr;
  ss::FreeRtrvHold(s);
  s->ending = 1;
  // The auxiliary threads have been joined above, which matters because they may work in these
  // buffers until they end.
  FreeBufConfig(s);
  SsSWFreeBufConfig(s);
  if (s->xferBlock != nullptr) PK_FREE(s->xferBlock);
  SsFreeRemoteState(s);
  if (s->srcVolCount > 1 && s->srcVolList != nullptr) PK_FREE(s->srcVolList);
  if (s->excludeVols != nullptr) PK_FREE(s->excludeVols);
  for (void*& e : s->waitEvents) {
    if (e != nullptr) PK_FREE(e);
    e = nullptr;
  }
  for (auto& slots : s->sinkWaitEvents)
    for (void*& e : slots) {
      if (e != nullptr) PK_FREE(e);
      e = nullptr;
    }
  // Only the array of slots is freed here. The buffers it points to were released by
  // SsSWFreeBufConfig, which needs the array and so has to run earlier.
  if (s->bufQSlots != nullptr) PK_FREE(s->bufQSlots);
  ForEachCondition(s, pkDestroyCondition);
  pkDestroyMutex(&s->mutex);
  std::memset(s->eye, 0, sizeof s->eye);
  PK_FREE(s);
}

void ssRegisterEventFunc(ssSession* s, SsEventFunc function, int32_t procNum, void* userData) {
  if (s == nullptr) return;
  pkAcquireMutex(&s->mutex);
  // All four fields change under one hold of the mutex, so a reader that also takes it sees a
  // function together with its own user data.
  s->eventsRegistered = 1;
  s->eventFunc = function;
  s->eventUserData = userData;
  s->procNum = procNum;
  pkReleaseMutex(&s->mutex);
}

void ssRegisterMountCountFunc(ssSession* s, void* record) {
  // The null test must stand first, as it keeps memcmp from reading through a null pointer. A
  // descriptor without the mark is reported and otherwise ignored; the caller gets no return code.
  if (s == nullptr || std::memcmp(s->eye, kEye, sizeof kEye) != 0) {
    OUT_DIAG("Unknow ss session descriptor detected at address %" PRIXPTR ".~", reinterpret_cast<uintptr_t>(s));
    return;
  }
  pkAcquireMutex(&s->mutex);
  s->mountCount = record;
  pkReleaseMutex(&s->mutex);
}

// Clears the frame position and brings busy sinks to idle so that the session can be used again.
// Threads are not ended and the buffers stay allocated, unlike in ssEndSession.
void ssResetSession(ssSession* s) {
  if (s == nullptr) return;
  pkAcquireMutex(&s->mutex);
  s->curFrameHdr = nullptr;
  s->nextFrameSeq = 0;
  s->bufLeft = 0;
  s->noDataYet = 0;
  if (s->auxStarted != 0 && s->auxIsSink != 0 && s->auxIdle == 0) {
    SS_SESS_TRACE("ssResetSession: Auxiliary sink thread not in idle state.\n");
    IdleAuxSink(s);
  }
  // Decided while the mutex is held, but acted on only after its release, so SsMakeSinkThsIdle is
  // entered without the session mutex.
  bool sinksBusy = s->swEnabled != 0 && s->numSinksStarted > 0 && SsGetNumSinkIdleThs(s) < s->numSinksStarted;
  pkReleaseMutex(&s->mutex);
  if (sinksBusy) SsMakeSinkThsIdle(s, SS_INTERNAL);
}

void ssSetKeepMP(ssSession* s, int flag) {
  if (s == nullptr) return;
  pkAcquireMutex(&s->mutex);
  s->keepMP = flag;
  pkReleaseMutex(&s->mutex);
}

int ssIsMPUsed(ssSession* s, int32_t* outputCount, int32_t* inputCount) {
  if (outputCount != nullptr) *outputCount = 0;
  if (inputCount != nullptr) *inputCount = 0;
  ssVars* v = SsAnchor();
  if (s == nullptr || v == nullptr) return 0;
  bool listed = false;
  pkAcquireMutex(&v->mutex);
  // Only addresses are compared, so s is not read during the search. A pointer that is not in the
  // list gives zero counts and return code 0, the same answer as a session with none in use.
  for (ssSession* e = v->sessions; e != nullptr && !listed; e = e->next) listed = e == s;
  pkReleaseMutex(&v->mutex);
  if (!listed) return 0;
  int32_t out = 0, in = 0;
  ss::Neighbours().asIsMPUsed(s, &out, &in);
  if (outputCount != nullptr) *outputCount = out;
  if (inputCount != nullptr) *inputCount = in;
  return 0;
}

int ssGetMountedDrive(ssSession* s, char* driveName, char* deviceName) {
  // The names are emptied before any check, so they are valid empty strings if there is no
  // sequential session. Every failure of the neighbour is reported as SS_INTERNAL; its own code is
  // not passed on.
  if (driveName != nullptr) driveName[0] = '\0';
  if (deviceName != nullptr) deviceName[0] = '\0';
  if (s == nullptr || s->asSession == nullptr) return SS_INTERNAL;
  return ss::Neighbours().asGetMountedDrive(s->asSession, driveName, deviceName) != 0 ? SS_INTERNAL : 0;
}

// Maps a format code to the configuration it requires. For an unknown code it returns SS_INTERNAL
// and leaves the caller's value untouched, so the return code must be checked before the value is
// used.
int SsDoCalBufConfig(int formatCode, int32_t* config) {
  int32_t c = 0;
  switch (formatCode) {
    case 1: case 2: case 3: case 8: case 9: case 103: c = SS_BUF_XLARGE; break;
    case 4: c = SS_BUF_SMALL; break;
    case 5: c = SS_BUF_DEFAULT; break;
    case 6: c = SS_BUF_MEDIUM; break;
    case 7: case 101: c = SS_BUF_LARGE; break;
    case 100: case 102: c = SS_BUF_NONE; break;
    default:
      OUT_DIAG("Invalid format code - %d.~", formatCode);
      return SS_INTERNAL;
  }
  TRACE(TR_SSTRANS, "SsDoCalBufConfig format is %d and needed buffer is %d \n", formatCode, c);
  if (config != nullptr) *config = c;
  return 0;
}

int SsSetTransferBuffers(ssSession* s, int kind, HiLo64 estimatedSize, int demanded) {
  if (s == nullptr) return SS_INTERNAL;
  SS_SESS_TRACE("SsSetTransferBuffers: Setting buffers for estSize of %u.%u and  needed is %d .\n", estimatedSize.hi,
                estimatedSize.lo, demanded);
  // A demanded configuration is met exactly or the call fails; there is no step down to smaller
  // buffers as there is for an estimated size.
  if (demanded != 0) {
    if (KeepOrReuse(s, demanded, kind)) return 0;
    // The old buffers must go first, since AllocBufConfig refuses while any are recorded. Their
    // contents are lost, and after a failure the session holds none.
    FreeBufConfig(s);
    int rc = AllocBufConfig(s, demanded, kind);
    if (rc != 0) {
      SS_SESS_TRACE("AllocBuffConfig failed with rc %d\n", rc);
      return rc;
    }
    if (s->bufConfig != demanded) {
      SS_SESS_TRACE("SsSetTransferBuffers: No Memory\n");
      return SS_MEMORY;
    }
    return 0;
  }
  uint64_t size = (static_cast<uint64_t>(estimatedSize.hi) << 32) | estimatedSize.lo;
  int chosen = 0;
  if (UseLargeBuffers()) {
    chosen = size <= 16384 ? SS_BUF_DEFAULT : size <= 65536 ? SS_BUF_MEDIUM : size <= 131072 ? SS_BUF_LARGE
                                                                                               : SS_BUF_XLARGE;
  } else {
    // For an estimate of 40000 a copy gets large buffers and other kinds get medium. With the
    // large-buffer option the branch above gives medium for 40000, large for 100000 and extra
    // large for 200000, whatever the kind.
    chosen = size <= 16384 ? SS_BUF_DEFAULT : kind == SS_XFER_COPY && size > 32768 ? SS_BUF_LARGE : SS_BUF_MEDIUM;
  }
  if (KeepOrReuse(s, chosen, kind)) return 0;
  FreeBufConfig(s);
  // Steps down one configuration at a time when memory is short. Starting from large, it tries
  // large, medium, default and small, and reports an error only when even the small one fails.
  for (int c = chosen; c >= SS_BUF_SMALL; --c)
    if (AllocBufConfig(s, c, kind) == 0 && s->bufConfig == c) return 0;
  outMsgf(132, __FILE__, __LINE__, "small transfer buffers", 8192);
  SS_SESS_TRACE("SsSetTransferBuffers: No Memory\n");
  return SS_MEMORY;
}

int SsSWSetBufConfig(ssSession* s, int kind, HiLo64 estimatedSize, int) {
  // Only store operations use these buffers. The last parameter is unnamed and has no influence on
  // the choice.
  if (s == nullptr || kind != SS_XFER_STORE) return SS_INTERNAL;
  TRACE(TR_SSSWINIT, "SsSWBufConfig: Setting buffers for estSize of %u.%u.\n", estimatedSize.hi, estimatedSize.lo);
  uint64_t size = (static_cast<uint64_t>(estimatedSize.hi) << 32) | estimatedSize.lo;
  int chosen = 0;
  if (UseLargeBuffers())
    chosen = size <= 16384 ? SS_BUF_DEFAULT : size <= 65536 ? SS_BUF_MEDIUM : size <= 131072 ? SS_BUF_LARGE
                                                                                               : SS_BUF_XLARGE;
  else
    chosen = size <= 16384 ? SS_BUF_DEFAULT : size <= 32768 ? SS_BUF_MEDIUM : SS_BUF_LARGE;
  if (chosen == s->swBufConfig) return 0;
  // Larger buffers already allocated are kept and only the size in use is lowered. swAllocConfig
  // stays as it was, because the release depends on it.
  if (s->swAllocConfig >= chosen) {
    s->swBufConfig = chosen;
    s->swBufSize = SWBufSizeOf(chosen);
    return 0;
  }
  SsSWFreeBufConfig(s);
  for (int c = chosen; c >= SS_BUF_SMALL; --c)
    if (AllocSWBufConfig(s, c) == 0) {
      s->swKind = kind;
      return 0;
    }
  return SS_MEMORY;
}

unsigned char* SsSWAllocOneBuff(ssSession* s) {
  if (s == nullptr || s->swAllocConfig == 0) return nullptr;
  // Sized by the allocated configuration, not the one in use, so the buffer matches those in the
  // slots and can be freed under the same configuration. The caller receives it unlinked and must
  // place or free it.
  int size = SWBufSizeOf(s->swAllocConfig);
  unsigned char* b = AllocBlock(s->swAllocConfig, size);
  if (b == nullptr) outMsgf(132, __FILE__, __LINE__, "transBuff", size);
  return b;
}

void SsSWFreeBufConfig(ssSession* s) {
  if (s == nullptr) return;
  // Must run before swAllocConfig is cleared, as that field selects how the buffers are released.
  FreeSWBuffers(s, s->bufQNumSlots);
  s->swBufConfig = s->swAllocConfig = 0;
  s->swKind = 0;
  s->swBufSize = 0;
}

void SsSWFreeNBuffs(ssSession* s, int n) {
  if (s != nullptr) FreeSWBuffers(s, n);
}
