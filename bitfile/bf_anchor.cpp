// The bitfile services anchor (slot 9), its start-up and install, and the
// bitfile session through which every caller stores and reads objects. The
// session works through its storage-service session (storage/ss_int.h);
// the sequential store starts from here (bitfile/af_anchor.cpp). See
// bitfile/README.md.
#include <cstring>
#include <mutex>
#include <set>

#include "bitfile/af_int.h"
#include "bitfile/df_int.h"
#include "bitfile/af_remote_int.h"
#include "bitfile/bf_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "table/tb.h"

// Sets up and tears down the bitfile layer's shared variables and issues the sessions callers work
// through. A session handle is an untyped pointer, so it is looked up in a process-wide set of
// live sessions before it is used, and an unknown handle leads to an error or to nothing being
// done. Most session calls then pass on to the storage session held inside. bfInit publishes the
// anchor that bfTerm later releases, and a session can begin only once storage services have their
// own anchor.
int AfInit();
int AfInstall(tmTxnDesc* transaction);
int DfInstall(tmTxnDesc* transaction);

namespace {

constexpr char kEye[8] = {'B', 'F', 'S', 'E', 'S', 'S', 'N', '\0'};

// Guards the set of live sessions only. It is separate from the mutex in bfVars, so a handle can
// be checked even when the anchor is not set.
std::mutex gSessionsMutex;
// A function-local static is built on first use, so the set is ready whatever the order of static
// initialization. Callers hold gSessionsMutex while they use the reference.
std::set<const void*>& Sessions() {
  static std::set<const void*> sessions;
  return sessions;
}

// The table step: in this build it creates nothing and supplies no flags.
int CreateTables() { return 0; }

// The four catalogue tables, created when a database is formatted (no other
// step creates them; bitfile/README.md).
int InstallTables(tmTxnDesc* t) {
  // `keys` counts the leading columns that form the key. A table of 3 columns and 3 keys, such as
  // kBfSuper, is all key: its rows record membership and nothing else.
  struct Def {
    const char* name;
    int columns, keys;
  };
  const Def defs[] = {{kBfAttributes, 9, 1}, {kBfAggregated, 5, 3}, {kBfSuper, 3, 3}, {kBfAggrAttributes, 5, 2}};
  for (const Def& d : defs) {
    int rc = tbCreate(t, d.name, d.columns, d.keys, 0);
    // The first failure ends the loop. Tables already created are not dropped here; undoing them
    // is left to the caller's transaction.
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, d.name);
      return -1;
    }
  }
  return 0;
}

// The set's lock is released before the pointer is returned, so callers must not end a session
// while another call is still using it.
bfSession* Live(void* session) { return BfIsSession(session) ? static_cast<bfSession*>(session) : nullptr; }

}  // namespace

bfVars* BfAnchor() { return static_cast<bfVars*>(pkGetAnchor(ANCHOR_BITFILE)); }

// Compares the address alone and never reads through it, so a stale or foreign pointer can be
// passed and answers 0.
int BfIsSession(const void* session) {
  if (session == nullptr) return 0;
  std::lock_guard<std::mutex> g(gSessionsMutex);
  return Sessions().count(session) != 0 ? 1 : 0;
}

int bfInit() {
  auto* v = static_cast<bfVars*>(PK_ALLOC(sizeof(bfVars)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfVars", static_cast<int>(sizeof(bfVars)));
    return -1;
  }
  std::memset(v, 0, sizeof *v);
  pkSetAnchor(ANCHOR_BITFILE, v);
  pkCreateMutex(&v->mutex);
  if (CreateTables() != 0) return -1;
  pkAcquireMutex(&v->mutex);
  v->copyCtlList = nullptr;
  v->remoteOpList = nullptr;
  v->reconstructionSafe = 0;
  v->auditReclaimActive = 0;
  v->auditReclaimNeeded = 0;
  v->extendedAuditNeeded = 0;
  v->extensionInProgress = 0;
  pkReleaseMutex(&v->mutex);
  pkCreateCondition(&v->extensionCond);
  if (AfInit() != 0) return -1;
  // The reclamation audit's flags of the "BFGAKEY" row of BF.Attributes.
  // Without the row no reconstruction was ever recorded as unsafe (a
  // database this program formatted), so it is safe; a row that cannot be
  // read leaves the audit flags clear and the reconstruction unsafe.
  uint8_t safe = 0, needed = 0, extended = 0;
  // The row is read into locals before the mutex is taken, so the lock covers just three
  // assignments. On failure all three are cleared, whatever the load had already filled in.
  if (bfLoadAuditState(&safe, &needed, &extended) != 0) safe = needed = extended = 0;
  pkAcquireMutex(&v->mutex);
  v->reconstructionSafe = safe;
  v->auditReclaimNeeded = needed;
  v->extendedAuditNeeded = extended;
  pkReleaseMutex(&v->mutex);
  return 0;
}

// The stores end first, while the anchor is still in place. The anchor is cleared before the
// memory is freed, so BfAnchor does not hand out a freed pointer, and a second call stops at the
// null anchor.
void bfTerm() {
  DfTerm();
  AfTerm();
  bfVars* v = BfAnchor();
  if (v == nullptr) return;
  pkDestroyCondition(&v->extensionCond);
  pkDestroyMutex(&v->mutex);
  pkSetAnchor(ANCHOR_BITFILE, nullptr);
  PK_FREE(v);
}

int bfInstall(tmTxnDesc* transaction, PackedDate /*installDate*/) {
  if (CreateTables() != 0 || InstallTables(transaction) != 0) return -1;
  if (DfInstall(transaction) != 0) return -1;
  if (AfInstall(transaction) != 0) return -1;
  return 0;
}

// The handle is set to null first, so every failure leaves the caller with a null session. The
// session enters the live set only after its storage session is open, so no other call accepts a
// half-built one.
int bfBeginSession(int type, void** session) {
  if (session != nullptr) *session = nullptr;
  if (type < 0 || type >= BF_SESSION_TYPES) {
    OUT_DIAG("Unexpected operation (%d).~", type);
    return BF_INTERNAL;
  }
  // Storage services that were never started have no anchor: there is no
  // start-up to wait for, so the session fails at once.
  if (SsAnchor() == nullptr) {
    OUT_DIAG("Storage services are not started: no bitfile session can begin.~");
    return BF_NO_MEMORY;
  }
  auto* s = static_cast<bfSession*>(PK_ALLOC(sizeof(bfSession)));
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfSession", static_cast<int>(sizeof(bfSession)));
    return BF_NO_MEMORY;
  }
  // Zeroing gives null cache pointers and zero counters; bfEndSession relies on this for a session
  // that never cached anything.
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->eye, kEye, sizeof kEye);
  if (ssBeginSession(type, s, &s->ssSess) != 0) {
    PK_FREE(s);
    return BF_NO_MEMORY;
  }
  {
    std::lock_guard<std::mutex> g(gSessionsMutex);
    Sessions().insert(s);
  }
  if (session != nullptr) *session = s;
  return 0;
}

// Null or unknown handles answer 0, so ending a session a second time does nothing. The handle
// leaves the live set before anything is freed, so later calls with it are refused.
int bfEndSession(void* session) {
  if (session == nullptr) return 0;
  bfSession* s = Live(session);
  if (s == nullptr) return 0;
  {
    std::lock_guard<std::mutex> g(gSessionsMutex);
    Sessions().erase(s);
  }
  BfFreeCachedBitfile(s);
  BfFreeRemOpDesc(s);
  for (bfCpListEntry* e = s->cpListCache; e != nullptr;) {
    bfCpListEntry* next = e->next;
    PK_FREE(e);
    e = next;
  }
  s->cpListCache = nullptr;
  ssEndSession(s->ssSess);
  PK_FREE(s);
  return 0;
}

// The key is kept in the session as well as passed to storage services, which take it before the
// owner.
int bfRegisterEventFunc(void* session, void (*callback)(void* owner, int type, void* record), int32_t key,
                        void* owner) {
  bfSession* s = Live(session);
  if (s == nullptr) return BF_INTERNAL;
  s->eventKey = key;
  ssRegisterEventFunc(s->ssSess, callback, key, owner);
  return 0;
}

int bfRegisterEventFunc(void* session, void (*callback)(void* owner, int type, void* record), void* owner) {
  return bfRegisterEventFunc(session, callback, 0, owner);
}

void bfRegisterMountCountFunc(void* session, void* record) {
  bfSession* s = Live(session);
  if (s != nullptr) ssRegisterMountCountFunc(s->ssSess, record);
}

void bfSetSessionId(void* session, uint32_t owner) {
  bfSession* s = Live(session);
  if (s != nullptr) s->owner = owner;
}

int bfSetKeepMP(void* session, int keep) {
  bfSession* s = Live(session);
  if (s == nullptr) return BF_INTERNAL;
  ssSetKeepMP(s->ssSess, keep);
  return 0;
}

int bfSetAggregateSize(void* session, HiLo64 size) {
  bfSession* s = Live(session);
  if (s == nullptr) return BF_INTERNAL;
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. With hi 1
  // and lo 2 the result is 4294967298.
  s->largestAggrSize = (static_cast<uint64_t>(size.hi) << 32) | size.lo;
  return 0;
}

int bfGetMountedDrive(void* session, char* driveName, char* deviceName) {
  bfSession* s = Live(session);
  if (s == nullptr) return BF_INTERNAL;
  return ssGetMountedDrive(s->ssSess, driveName, deviceName);
}

// An unknown session counts as having nothing to cancel and answers 0, where most calls answer
// BF_INTERNAL. All four kinds of wait are cancelled in turn, whichever is pending.
int bfCancelMediaWaits(void* session, const char* adminName) {
  bfSession* s = Live(session);
  if (s == nullptr) return 0;
  const BfNeighbourVector& n = bf::Neighbours();
  n.asCancelMPReq(s->ssSess);
  n.asCancelVolWait(s->ssSess);
  n.asCancelInputMountWait(s->ssSess, adminName);
  n.asCancelOutputMountWait(s->ssSess, adminName);
  return 0;
}

// Each output is optional, and is set to zero for an unknown session, so the caller never reads
// stale counts even when the call fails.
int bfGetBitfileStats(void* session, int32_t* objects, int32_t* bitfiles, uint64_t* bytes) {
  bfSession* s = Live(session);
  if (objects != nullptr) *objects = s != nullptr ? s->objectsStored : 0;
  if (bitfiles != nullptr) *bitfiles = s != nullptr ? s->bitfilesCreated : 0;
  if (bytes != nullptr) *bytes = s != nullptr ? s->bytesStored : 0;
  return s != nullptr ? 0 : BF_INTERNAL;
}

// Only requests 1 to 3 against a holder of 5 or more can preempt. Request 2 against holder 6
// answers 1, but 0 once noPreempt is set; request 1 ignores that option. Without server options,
// preemption is allowed.
int bfTestPreemption(int request, int holder) {
  if (request < 1 || request > 3 || holder < 5) return 0;
  ServerOptions* o = optServerOptions();
  if (o != nullptr && o->noPreempt != 0 && request != 1) return 0;
  return 1;
}

void bfDeletePool(const char* poolName) { AfDeletePool(poolName); }

void bfShowGlobalVars(OutputStream* stream) {
  bfVars* v = BfAnchor();
  if (v == nullptr) return;
  // The values are copied under the mutex and printed after it is released, so slow output does
  // not hold up other users of the variables.
  pkAcquireMutex(&v->mutex);
  int needed = v->auditReclaimNeeded, extended = v->extendedAuditNeeded, active = v->auditReclaimActive,
      safe = v->reconstructionSafe;
  pkReleaseMutex(&v->mutex);
  outPrintf(stream, "Bitfile Services Global Variables:~");
  outPrintf(stream, "     Audit reclaim needed   : %d~", needed);
  outPrintf(stream, "     Extended audit needed  : %d~", extended);
  outPrintf(stream, "     Audit reclaim active   : %d~", active);
  outPrintf(stream, "     Reconstruction safe    : %d~", safe);
}
