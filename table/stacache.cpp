// The agent transaction cache. In the server role it maps each storage
// agent's transaction index to the local transaction and keeps the table
// handles the agent opened in it, with the count of serving threads using the
// transaction and its must-abort flag. In the storage agent the same records
// watch the transactions begun on the database server and the handle blocks
// opened in them. See table/README.md ("Agent transaction cache").
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm_desc.h"
#include "table/tb.h"
#include "table/tb_int.h"

using namespace tb;

namespace {

constexpr char kCacheEye[] = "STATXNCH";
constexpr char kEntryEye[] = "SMTXNCSH";
constexpr char kWatchName[] = "STA";

// Holds a mutex for a scope (given as the address of its handle).
class Hold {
 public:
  explicit Hold(MutexHandle* mutex) : mutex_(mutex) { pkAcquireMutex(mutex_); }
  ~Hold() { pkReleaseMutex(mutex_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  MutexHandle* mutex_;
};

bool NameFits(const char* name) {
  return name != nullptr && std::strlen(name) <= static_cast<size_t>(STA_AGENT_NAME_MAX);
}

bool SameName(const staTxnCache* cache, const char* name) {
  return name == nullptr || std::strcmp(cache->agentName, name) == 0;
}

// The live cache of an agent (the first live cache without a name); the
// caller holds the session manager's mutex.
staTxnCache* FindStaCache(SmAnchor* smv, const char* name) {
  for (staTxnCache* c = smv->staCaches; c != nullptr; c = c->next)
    if (c->removed == 0 && SameName(c, name)) return c;
  return nullptr;
}

// The in-use entry of an index in the agent's caches, returned with its
// cache's mutex held (in *cacheOut); the caller holds the session manager's
// mutex, which keeps every cache in place.
txnCache* FindTxnCache(SmAnchor* smv, const char* name, uint32_t low, uint32_t high, staTxnCache** cacheOut) {
  for (staTxnCache* c = smv->staCaches; c != nullptr; c = c->next) {
    if (!SameName(c, name)) continue;
    pkAcquireMutex(&c->mutex);
    for (txnCache* e = c->inUseList; e != nullptr; e = e->next) {
      if (e->indexLow == low && e->indexHigh == high) {
        *cacheOut = c;
        return e;
      }
    }
    pkReleaseMutex(&c->mutex);
  }
  return nullptr;
}

// An entry found under both mutexes, released at the end of the scope.
class FoundEntry {
 public:
  FoundEntry(const char* name, uint32_t low, uint32_t high) : smv_(smGetAnchor()) {
    if (smv_ == nullptr || (name != nullptr && !NameFits(name))) {
      smv_ = nullptr;
      return;
    }
    pkAcquireMutex(&smv_->mutex);
    entry_ = FindTxnCache(smv_, name, low, high, &cache_);
  }
  ~FoundEntry() {
    if (entry_ != nullptr) pkReleaseMutex(&cache_->mutex);
    if (smv_ != nullptr) pkReleaseMutex(&smv_->mutex);
  }
  FoundEntry(const FoundEntry&) = delete;
  FoundEntry& operator=(const FoundEntry&) = delete;
  txnCache* entry() const { return entry_; }
  staTxnCache* cache() const { return cache_; }
  // Whether the session manager's mutex is held.
  bool held() const { return smv_ != nullptr; }

 private:
  SmAnchor* smv_;
  staTxnCache* cache_ = nullptr;
  txnCache* entry_ = nullptr;
};

txnCache* AllocEntry(int stamp) {
  auto* e = static_cast<txnCache*>(pkAllocTracked(__FILE__, __LINE__, sizeof(txnCache)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "txnCache", static_cast<int>(sizeof(txnCache)));
    return nullptr;
  }
  std::memset(static_cast<void*>(e), 0, sizeof(txnCache));
  if (stamp) std::memcpy(e->eyeCatcher, kEntryEye, 8);
  pkCreateMutex(&e->handleMutex);
  return e;
}

void FreeEntry(txnCache* e) {
  if (e->handles != nullptr) pkFreeTracked(__FILE__, __LINE__, e->handles);
  pkDestroyMutex(&e->handleMutex);
  pkFreeTracked(__FILE__, __LINE__, e);
}

// Clears an entry that leaves the in-use list (its handle array stays).
void ClearEntry(txnCache* e) {
  e->txn = nullptr;
  e->handleCount = 0;
  e->opensBuilt = 0;
  e->indexLow = 0;
  e->indexHigh = 0;
  e->inUse = 0;
  e->trail[0] = '\0';
  e->next = nullptr;
  if (e->handles != nullptr)
    std::memset(static_cast<void*>(e->handles), 0, sizeof(TableHandle*) * static_cast<size_t>(e->handleCapacity));
}

bool Unlink(txnCache** list, txnCache* e) {
  for (txnCache** at = list; *at != nullptr; at = &(*at)->next) {
    if (*at == e) {
      *at = e->next;
      e->next = nullptr;
      return true;
    }
  }
  return false;
}

// Frees a cache's free-list entries, its mutex and the cache.
void CleanStaTxnCache(staTxnCache* cache) {
  while (txnCache* e = cache->freeList) {
    cache->freeList = e->next;
    FreeEntry(e);
  }
  pkDestroyMutex(&cache->mutex);
  pkFreeTracked(__FILE__, __LINE__, cache);
}

// Unlinks a removed cache whose last in-flight transaction is gone; the
// caller holds the session manager's mutex but not the cache's.
void DropIfDone(SmAnchor* smv, staTxnCache* cache) {
  if (cache->removed == 0 || cache->inUseList != nullptr) return;
  for (staTxnCache** at = &smv->staCaches; *at != nullptr; at = &(*at)->next) {
    if (*at == cache) {
      *at = cache->next;
      CleanStaTxnCache(cache);
      return;
    }
  }
}

// Creates a cache (with the pool of 15 entries on the server side) and
// links it; an agent's live cache made meanwhile by another thread is used
// instead. Null when there is no memory or no session manager.
staTxnCache* CreateStaTxnCache(const char* name, int withPool) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || !NameFits(name)) return nullptr;
  auto* cache = static_cast<staTxnCache*>(pkAllocTracked(__FILE__, __LINE__, sizeof(staTxnCache)));
  if (cache == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "staTxnCache", static_cast<int>(sizeof(staTxnCache)));
    return nullptr;
  }
  std::memset(static_cast<void*>(cache), 0, sizeof(staTxnCache));
  std::memcpy(cache->eyeCatcher, kCacheEye, 8);
  pkCreateMutex(&cache->mutex);
  std::snprintf(cache->agentName, sizeof(cache->agentName), "%s", name);
  if (withPool) {
    for (int i = 0; i < STA_POOL_ENTRIES; ++i) {
      txnCache* e = AllocEntry(0);
      if (e == nullptr) {
        CleanStaTxnCache(cache);
        outMsgf(132, __FILE__, __LINE__, "staTxnCache", static_cast<int>(sizeof(staTxnCache)));
        return nullptr;
      }
      e->next = cache->freeList;
      cache->freeList = e;
    }
  }
  Hold smvHold(&smv->mutex);
  if (staTxnCache* existing = FindStaCache(smv, withPool ? name : nullptr)) {
    CleanStaTxnCache(cache);
    return existing;
  }
  cache->next = smv->staCaches;
  smv->staCaches = cache;
  return cache;
}

// "[file(line)<thread>]" after the marks of the trail. Every table request
// of an agent adds one, so it is put together by hand rather than formatted.
void AppendMark(txnCache* e, const char* file, int line) {
  const char* name = file != nullptr ? file : "?";
  size_t nameLength = std::strlen(name);
  char numbers[2][16];
  auto* lineEnd = std::to_chars(numbers[0], numbers[0] + sizeof numbers[0], line).ptr;
  auto* threadEnd = std::to_chars(numbers[1], numbers[1] + sizeof numbers[1], pkGetThreadId()).ptr;
  size_t lineLength = static_cast<size_t>(lineEnd - numbers[0]);
  size_t threadLength = static_cast<size_t>(threadEnd - numbers[1]);
  size_t n = nameLength + lineLength + threadLength + 5;
  size_t used = std::strlen(e->trail);
  // A mark that does not fit is dropped; the trail empties when the count
  // goes back to 0.
  if (used + n > static_cast<size_t>(STA_TRAIL_SIZE)) return;
  char* out = e->trail + used;
  *out++ = '[';
  std::memcpy(out, name, nameLength);
  out += nameLength;
  *out++ = '(';
  std::memcpy(out, numbers[0], lineLength);
  out += lineLength;
  *out++ = ')';
  *out++ = '<';
  std::memcpy(out, numbers[1], threadLength);
  out += threadLength;
  *out++ = '>';
  *out++ = ']';
  *out = '\0';
}

void OverLimit(const staTxnCache* cache, const txnCache* e, const char* file, int line) {
  OUT_DIAG("Inuse counter has gone over the limit for txn %u %u for agent %s, who is %s we are %s(%d)<%d>~",
           e->indexHigh, e->indexLow, cache->agentName, e->trail, file != nullptr ? file : "?", line,
           pkGetThreadId());
}

// Whether the entry's transaction still is the one the index names (the
// live transaction of that sequence number); a stale descriptor is never
// read.
bool StillValid(const char* agentName, const txnCache* e) {
  if (e->txn != nullptr && tmGetTransId(0, e->indexHigh, e->indexLow) == e->txn) return true;
  TRACE(TR_STATXN, "TxnSeqNo does not match for agent %s - txnCshP=%u %u - thisSeqNo %u %u.\n",
        agentName != nullptr ? agentName : "", e->indexHigh, e->indexLow, e->indexHigh, e->indexLow);
  return false;
}

// A transaction to abort once the cache's mutexes are released.
struct PendingAbort {
  tmTxnDesc* txn;
  uint32_t low;
  uint32_t high;
};

void AbortPending(const std::vector<PendingAbort>& pending) {
  for (const PendingAbort& p : pending) {
    // Only a transaction that is still live under its index: one that ended
    // meanwhile has nothing left to abort.
    if (p.txn != nullptr && tmGetTransId(0, p.high, p.low) == p.txn) tmAbort(p.txn);
  }
}

// Grows a handle array to at least `slots` slots in steps of 5 (new slots
// cleared); the caller holds the cache's mutex and the entry's handle
// mutex. 0 or 3.
int GrowHandles(txnCache* e, int64_t slots) {
  if (slots <= e->handleCapacity) return STA_OK;
  int64_t capacity = (slots + STA_HANDLE_STEP - 1) / STA_HANDLE_STEP * STA_HANDLE_STEP;
  int64_t bytes = capacity * static_cast<int64_t>(sizeof(TableHandle*));
  auto* grown = bytes <= 0x7FFFFFFF ? static_cast<TableHandle**>(pkAllocTracked(__FILE__, __LINE__, bytes)) : nullptr;
  if (grown == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "tbHandle", static_cast<int>(bytes > 0x7FFFFFFF ? 0x7FFFFFFF : bytes));
    return STA_NO_MEMORY;
  }
  std::memset(static_cast<void*>(grown), 0, static_cast<size_t>(bytes));
  if (e->handles != nullptr) {
    std::memcpy(static_cast<void*>(grown), e->handles, sizeof(TableHandle*) * static_cast<size_t>(e->handleCapacity));
    pkFreeTracked(__FILE__, __LINE__, e->handles);
  }
  e->handles = grown;
  e->handleCapacity = static_cast<int32_t>(capacity);
  return STA_OK;
}

// The entry of an index outside the cache's mutex (for the handle reads,
// which take the entry's handle mutex alone).
txnCache* EntryFor(const char* name, uint32_t low, uint32_t high) {
  FoundEntry found(name, low, high);
  return found.entry();
}

}  // namespace

namespace tb {

// ===========================================================================
// Server side
// ===========================================================================

int SmStaCacheAddTxn(const char* agentName, tmTxnDesc* transaction, tmidx* index) {
  if (index != nullptr) *index = tmidx{0, 0};
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || transaction == nullptr || !NameFits(agentName)) return STA_NO_MEMORY;
  {
    Hold smvHold(&smv->mutex);
    if (FindStaCache(smv, agentName) == nullptr) {
      pkReleaseMutex(&smv->mutex);
      staTxnCache* made = CreateStaTxnCache(agentName, 1);
      pkAcquireMutex(&smv->mutex);
      if (made == nullptr) return STA_NO_MEMORY;
    }
    staTxnCache* cache = FindStaCache(smv, agentName);
    if (cache == nullptr) return STA_NO_MEMORY;  // removed meanwhile
    Hold cacheHold(&cache->mutex);
    txnCache* e = cache->freeList;
    if (e != nullptr) {
      cache->freeList = e->next;
    } else if ((e = AllocEntry(1)) == nullptr) {
      return STA_NO_MEMORY;
    }
    Tsn tsn = tmGetTsn(transaction);
    e->txn = transaction;
    e->indexHigh = tsn.high;
    e->indexLow = tsn.low;
    e->handleCount = 0;
    LocalDate(&e->dateAdded);
    e->mustAbort = 0;
    e->inUse = 0;
    e->trail[0] = '\0';
    if (e->handleCapacity != STA_HANDLE_STEP) {
      if (e->handles != nullptr) pkFreeTracked(__FILE__, __LINE__, e->handles);
      e->handles = nullptr;
      e->handleCapacity = 0;
      size_t bytes = sizeof(TableHandle*) * STA_HANDLE_STEP;
      e->handles = static_cast<TableHandle**>(pkAllocTracked(__FILE__, __LINE__, bytes));
      if (e->handles == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "tbHandle", static_cast<int>(bytes));
      } else {
        std::memset(static_cast<void*>(e->handles), 0, bytes);
        e->handleCapacity = STA_HANDLE_STEP;
      }
    }
    e->next = cache->inUseList;
    cache->inUseList = e;
    if (index != nullptr) *index = tmidx{tsn.low, tsn.high};
    TRACE(TR_STATXN, "SmStaCacheAddTxn: agent %s txn %u %u added.\n", agentName, tsn.high, tsn.low);
  }
  return STA_OK;
}

namespace {

// The found entry's transaction when it is under the user limit and still
// valid, its use counted when `markInUse`; null otherwise.
tmTxnDesc* TakeTxnUse(const FoundEntry& found, const char* agentName, bool markInUse, const char* file, int line) {
  txnCache* e = found.entry();
  if (e == nullptr) return nullptr;
  if (e->inUse >= STA_MAX_USERS) {
    OverLimit(found.cache(), e, file, line);
    return nullptr;
  }
  if (!StillValid(agentName, e)) return nullptr;
  if (markInUse) {
    e->inUse += 1;
    AppendMark(e, file, line);
  }
  return e->txn;
}

// One use of the entry given back; the last clears its trail.
void GiveBackUse(txnCache* e) {
  if (e->inUse > 1) {
    e->inUse -= 1;
  } else {
    e->inUse = 0;
    e->trail[0] = '\0';
  }
}

// Handle `number` of the entry, read under either of the mutexes that its
// writers hold both of (the cache's or the entry's handle mutex).
TableHandle* HandleHeld(const txnCache* e, int number) {
  if (number <= 0 || number > e->handleCount || number > e->handleCapacity) return nullptr;
  return e->handles[number - 1];
}

// Handle `number` of the entry, under the entry's handle mutex alone.
TableHandle* HandleAt(txnCache* e, int number) {
  if (number <= 0) return nullptr;
  Hold handleHold(&e->handleMutex);
  return HandleHeld(e, number);
}

}  // namespace

tmTxnDesc* SmStaCacheGetTxnFL(const char* agentName, uint32_t low, uint32_t high, int markInUse, const char* file,
                              int line) {
  FoundEntry found(agentName, low, high);
  return TakeTxnUse(found, agentName, markInUse != 0, file, line);
}

tmTxnDesc* SmStaCacheGetTxnAndHandleFL(const char* agentName, uint32_t low, uint32_t high, int number,
                                       TableHandle** handle, const char* file, int line) {
  *handle = nullptr;
  // The handle is read under the cache's mutex already held: those who add
  // handles hold it too.
  FoundEntry found(agentName, low, high);
  tmTxnDesc* txn = TakeTxnUse(found, agentName, true, file, line);
  if (txn != nullptr) *handle = HandleHeld(found.entry(), number);
  return txn;
}

int SmStaGiveBackTxnUse(const char* agentName, uint32_t low, uint32_t high) {
  FoundEntry found(agentName, low, high);
  txnCache* e = found.entry();
  if (e == nullptr) return STA_NOT_FOUND;
  if (e->mustAbort != 0) return STA_MUST_ABORT_USE;
  GiveBackUse(e);
  return STA_OK;
}

namespace {

// The entry whose use session `s` holds, found under the look-up's lock:
// STA_OK with it in *e, or why its use cannot be given back or kept.
int EntryInUse(SessionDescriptor* s, const FoundEntry& found, txnCache** e) {
  if (!found.held()) return STA_NOT_FOUND;
  if (s->termReason != 0) return STA_MUST_ABORT_USE;
  *e = found.entry();
  if (*e == nullptr) return STA_NOT_FOUND;
  if ((*e)->mustAbort != 0) return STA_MUST_ABORT_USE;
  return STA_OK;
}

}  // namespace

int SmStaGiveBackSessionUse(SessionDescriptor* s, const char* agentName, uint32_t low, uint32_t high) {
  if (agentName != nullptr && !NameFits(agentName)) return SessionEnding(s) ? STA_MUST_ABORT_USE : STA_NOT_FOUND;
  // The session's end is looked at under the session manager's mutex that
  // the look-up holds: one lock pair for both.
  FoundEntry found(agentName, low, high);
  txnCache* e = nullptr;
  if (int rc = EntryInUse(s, found, &e); rc != STA_OK) return rc;
  GiveBackUse(e);
  return STA_OK;
}

int SmStaKeepSessionUse(SessionDescriptor* s, const char* agentName, uint32_t low, uint32_t high, int number,
                        tmTxnDesc** txn, TableHandle** handle) {
  *txn = nullptr;
  *handle = nullptr;
  if (agentName != nullptr && !NameFits(agentName)) return SessionEnding(s) ? STA_MUST_ABORT_USE : STA_NOT_FOUND;
  FoundEntry found(agentName, low, high);
  txnCache* e = nullptr;
  if (int rc = EntryInUse(s, found, &e); rc != STA_OK) return rc;
  // What the give-back and the take would leave: the use kept, unless the
  // take would refuse the entry.
  if (!StillValid(agentName, e)) {
    GiveBackUse(e);
    return STA_OK;
  }
  *txn = e->txn;
  *handle = HandleHeld(e, number);
  return STA_OK;
}

int SmStaSetTxnUseFL(const char* agentName, uint32_t low, uint32_t high, int inUse, const char* file, int line) {
  FoundEntry found(agentName, low, high);
  txnCache* e = found.entry();
  if (e == nullptr) return STA_NOT_FOUND;
  if (inUse) {
    if (e->inUse >= STA_MAX_USERS) {
      OverLimit(found.cache(), e, file, line);
      return STA_NOT_FOUND;
    }
    e->inUse += 1;
    AppendMark(e, file, line);
  } else {
    GiveBackUse(e);
  }
  return STA_OK;
}

int SmStaSetTxnAbort(const char* agentName, uint32_t low, uint32_t high) {
  FoundEntry found(agentName, low, high);
  txnCache* e = found.entry();
  if (e == nullptr) return STA_NO_ENTRY;
  if (e->mustAbort != 0) return STA_ALREADY_MARKED;
  e->mustAbort = 1;
  return STA_OK;
}

int SmStaMustAbortTxn(const char* agentName, uint32_t low, uint32_t high) {
  FoundEntry found(agentName, low, high);
  return found.entry() != nullptr ? found.entry()->mustAbort : 0;
}

int SmStaCacheAddHandle(const char* agentName, uint32_t low, uint32_t high, TableHandle* handle, int* number) {
  if (number != nullptr) *number = 0;
  // The cache's mutex and the entry's handle mutex both held, so that
  // either lets a reader see the handles.
  FoundEntry found(agentName, low, high);
  txnCache* e = found.entry();
  if (e == nullptr) return -1;
  Hold handleHold(&e->handleMutex);
  if (e->handleCount >= e->handleCapacity && GrowHandles(e, static_cast<int64_t>(e->handleCapacity) + 1) != 0)
    return STA_NO_MEMORY;
  e->handles[e->handleCount] = handle;
  e->handleCount += 1;
  if (number != nullptr) *number = e->handleCount;
  return STA_OK;
}

TableHandle* SmStaCacheGetHandle(const char* agentName, uint32_t low, uint32_t high, int number) {
  if (number <= 0) return nullptr;
  txnCache* e = EntryFor(agentName, low, high);
  if (e == nullptr) return nullptr;
  return HandleAt(e, number);
}

void SmStaCacheDeleteTxn(const char* agentName, uint32_t low, uint32_t high) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || (agentName != nullptr && !NameFits(agentName))) return;
  Hold smvHold(&smv->mutex);
  staTxnCache* cache = nullptr;
  txnCache* e = FindTxnCache(smv, agentName, low, high, &cache);
  if (e == nullptr) return;
  Unlink(&cache->inUseList, e);
  ClearEntry(e);
  e->next = cache->freeList;
  cache->freeList = e;
  pkReleaseMutex(&cache->mutex);
  DropIfDone(smv, cache);
}

void SmStaCacheReset(const char* agentName, PackedDate time) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || !NameFits(agentName)) return;
  std::vector<PendingAbort> pending;
  {
    Hold smvHold(&smv->mutex);
    for (staTxnCache* cache = smv->staCaches; cache != nullptr;) {
      staTxnCache* next = cache->next;
      if (SameName(cache, agentName)) {
        pkAcquireMutex(&cache->mutex);
        for (txnCache** at = &cache->inUseList; *at != nullptr;) {
          txnCache* e = *at;
          // Dates have whole seconds: one added in the second of `time` is
          // taken as older too.
          if (CmpDate(e->dateAdded, time) == 1) {
            at = &e->next;
          } else if (e->inUse > 0) {
            // A serving thread is using it: that thread aborts it after its verb.
            e->mustAbort = 1;
            at = &e->next;
          } else {
            *at = e->next;
            pending.push_back(PendingAbort{e->txn, e->indexLow, e->indexHigh});
            TRACE(TR_STATXN, "SmStaCacheReset: agent %s txn %u %u reset.\n", agentName, e->indexHigh, e->indexLow);
            ClearEntry(e);
            e->next = cache->freeList;
            cache->freeList = e;
          }
        }
        pkReleaseMutex(&cache->mutex);
        DropIfDone(smv, cache);
      }
      cache = next;
    }
  }
  // Aborted with no cache mutex held: a batch that holds work on one of these
  // transactions needs the cache to finish, and the abort waits for it.
  AbortPending(pending);
}

int RemoveStaTxnCache(const char* agentName) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || (agentName != nullptr && !NameFits(agentName))) return STA_NOT_FOUND;
  std::vector<PendingAbort> pending;
  std::vector<txnCache*> unlinked;
  staTxnCache* freed = nullptr;
  {
    Hold smvHold(&smv->mutex);
    staTxnCache* cache = FindStaCache(smv, agentName);
    if (cache == nullptr) return STA_NOT_FOUND;
    cache->removed = 1;
    pkAcquireMutex(&cache->mutex);
    for (txnCache** at = &cache->inUseList; *at != nullptr;) {
      txnCache* e = *at;
      if (e->inUse > 0) {
        e->mustAbort = 1;  // its serving thread aborts it after its verb
        at = &e->next;
      } else {
        *at = e->next;
        pending.push_back(PendingAbort{e->txn, e->indexLow, e->indexHigh});
        unlinked.push_back(e);
      }
    }
    if (cache->inUseList == nullptr) {
      for (staTxnCache** at = &smv->staCaches; *at != nullptr; at = &(*at)->next) {
        if (*at == cache) {
          *at = cache->next;
          break;
        }
      }
      freed = cache;
    }
    pkReleaseMutex(&cache->mutex);
  }
  AbortPending(pending);
  for (txnCache* e : unlinked) FreeEntry(e);
  if (freed != nullptr) CleanStaTxnCache(freed);
  return STA_OK;
}

// ===========================================================================
// Storage-agent side: the watch
// ===========================================================================

void SmStaCacheAddTxnWatch(uint32_t low, uint32_t high) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return;
  bool exists;
  {
    Hold smvHold(&smv->mutex);
    exists = FindStaCache(smv, nullptr) != nullptr;
  }
  if (!exists && CreateStaTxnCache(kWatchName, 0) == nullptr) return;
  Hold smvHold(&smv->mutex);
  staTxnCache* cache = FindStaCache(smv, nullptr);
  if (cache == nullptr) return;
  Hold cacheHold(&cache->mutex);
  // An entry that an ended transaction gave back is taken again (with its
  // mutex and handle slots, cleared), as the server side's pool is.
  txnCache* e = cache->freeList;
  if (e != nullptr) cache->freeList = e->next;
  else if ((e = AllocEntry(1)) == nullptr) return;  // the transaction is simply not watched
  e->indexLow = low;
  e->indexHigh = high;
  e->mustAbort = 0;
  e->opensBuilt = 0;
  LocalDate(&e->dateAdded);
  e->next = cache->inUseList;
  cache->inUseList = e;
}

int SmStaCacheAddHandleWatch(const char* agentName, uint32_t low, uint32_t high, void* handleBlock, int number) {
  FoundEntry found(agentName, low, high);
  txnCache* e = found.entry();
  if (e == nullptr) return -1;
  if (number <= 0) return STA_NO_MEMORY;
  Hold handleHold(&e->handleMutex);
  if (GrowHandles(e, number) != 0) return STA_NO_MEMORY;
  TableHandle*& slot = e->handles[number - 1];
  if (slot != nullptr && slot != handleBlock) pkFreeTracked(__FILE__, __LINE__, slot);
  slot = static_cast<TableHandle*>(handleBlock);
  e->handleCount += 1;
  return STA_OK;
}

void SmStaCacheNoteOpenWatch(uint32_t low, uint32_t high) {
  FoundEntry found(nullptr, low, high);
  if (found.entry() != nullptr) found.entry()->opensBuilt += 1;
}

bool SmStaCacheNoOpenWatched(uint32_t low, uint32_t high) {
  FoundEntry found(nullptr, low, high);
  return found.entry() != nullptr && found.entry()->opensBuilt == 0;
}

void SmStaCacheDeleteTxnWatch(uint32_t low, uint32_t high) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return;
  txnCache* e = nullptr;
  {
    Hold smvHold(&smv->mutex);
    staTxnCache* cache = nullptr;
    e = FindTxnCache(smv, nullptr, low, high, &cache);
    if (e == nullptr) return;
    Unlink(&cache->inUseList, e);
    if (e->handleCount > 0) {
      for (int i = 0; i < e->handleCapacity; ++i)
        if (e->handles[i] != nullptr) pkFreeTracked(__FILE__, __LINE__, e->handles[i]);
    }
    // Kept for the next transaction: a transaction's begin then allocates
    // no entry and creates no mutex. The list is freed with the cache.
    if (cache->removed == 0) {
      ClearEntry(e);
      e->next = cache->freeList;
      cache->freeList = e;
      e = nullptr;
    }
    pkReleaseMutex(&cache->mutex);
  }
  if (e != nullptr) FreeEntry(e);
}

}  // namespace tb

// ===========================================================================
// Offered to other components
// ===========================================================================

int smStaIsTxnInUse(const char* agentName, uint32_t low, uint32_t high) {
  FoundEntry found(agentName, low, high);
  return found.entry() != nullptr ? found.entry()->inUse : 1;
}

void smStaCacheHalt() {
  while (RemoveStaTxnCache(nullptr) == STA_OK) {
  }
}

int smStaCacheFind(tmTxnDesc* transaction, char* agentName, Tsn* index) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || transaction == nullptr) return 0;
  Hold smvHold(&smv->mutex);
  for (staTxnCache* c = smv->staCaches; c != nullptr; c = c->next) {
    Hold cacheHold(&c->mutex);
    for (txnCache* e = c->inUseList; e != nullptr; e = e->next) {
      if (e->txn != transaction) continue;
      if (agentName != nullptr) std::snprintf(agentName, STA_AGENT_NAME_MAX + 1, "%s", c->agentName);
      if (index != nullptr) *index = Tsn{0, e->indexHigh, e->indexLow};
      return 1;
    }
  }
  return 0;
}

void smStaCacheShow(OutputStream* stream) {
  SmAnchor* smv = smGetAnchor();
  std::vector<std::string> lines;
  const char* rule = "==========================================================";
  if (smv != nullptr) {
    // Collected under the mutexes, printed after them: a full stream makes
    // its writer wait, and no cache may wait with it.
    Hold smvHold(&smv->mutex);
    if (smv->staCaches != nullptr) {
      lines.push_back(rule);
      for (staTxnCache* c = smv->staCaches; c != nullptr; c = c->next) {
        Hold cacheHold(&c->mutex);
        lines.push_back("The following txns are inflight:");
        if (c->inUseList == nullptr) lines.push_back("\tNone.");
        for (txnCache* e = c->inUseList; e != nullptr; e = e->next) {
          char date[DATE_TEXT_SIZE];
          char time[DATE_TEXT_SIZE];
          char line[160];
          std::snprintf(line, sizeof(line), "\tIndex=%d Date Added is %s Time Added is %s",
                        static_cast<int>(e->indexLow), FmtDate(e->dateAdded, date), FmtTime(e->dateAdded, time));
          lines.push_back(line);
        }
      }
      lines.push_back(rule);
    }
  }
  if (lines.empty()) lines.push_back("Storage Agent Cache is currently empty.");
  for (const std::string& line : lines) outPrintf(stream, "%s~", line.c_str());
}
