// The resource waiter (kernel/res.h): the list of waiters in anchor slot 28,
// guarded by a flag lock held across whole operations; the time-out check of
// the server monitor, the removals by session, condition and TSN, and SHOW
// RESQUEUE. See kernel/README.md ("Resource waiter").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/op_vector.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/res_int.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

namespace {

// Holds the cancel entry that CancelSession calls; admResSetSessionVector replaces it at run time.
pk::OpVector<AdmResSessionVector> gSessionVector;

// The session manager's cancel; 0 for an empty slot.
int CancelSession(SessionDescriptor* session) {
  // The vector is fetched once into a local, so the null test and the call use the same pointer
  // even if another thread sets a new vector in between.
  AdmResSessionVector v = gSessionVector.Get();
  return v.cancelSession != nullptr ? v.cancelSession(session) : 0;
}

constexpr int kDefaultTimeout = 60;  // RESOURCETIMEOUT without a server options record

// The list record. The mutex guards `locked` and `holder`; whoever set
// `locked` owns the list until it clears it.
struct ResVars {
  MutexHandle mutex;
  admResourceObject* head;  // newest first
  ConditionHandle condition;
  // 0 or 1. It is set and cleared under the mutex but outlives it, so a thread can own the list
  // for a long walk while the mutex is held only for moments.
  int32_t locked;
  int32_t holderThread;  // the holder's thread and the line it locked at, while locked
  int32_t holderLine;
};

ResVars* Vars() { return static_cast<ResVars*>(pkGetAnchor(ANCHOR_RESOURCE)); }

// The option is looked up on each call. AddWaiter copies the result into the waiter, so a later
// change of the option affects new waiters and leaves the queued ones as they are.
int DefaultTimeout() {
  ServerOptions* options = optServerOptions();
  return options != nullptr ? options->resourceTimeout : kDefaultTimeout;
}

// Only the list operations below use the flag lock; line is the caller's.
void LockResListA(ResVars* vars, int line) {
  // The wait sits in a loop because a woken thread may find that another has already taken the
  // flag. The lock does not nest: a thread that locks the list twice waits for itself for ever.
  pkAcquireMutex(&vars->mutex);
  while (vars->locked) pkWaitCondition(&vars->condition, &vars->mutex);
  vars->locked = 1;
  // Kept as numbers: the list is locked around every exchange, and the
  // holder is written out only when the list is shown.
  vars->holderThread = pkGetThreadId();
  vars->holderLine = line;
  pkReleaseMutex(&vars->mutex);
}

void UnlockResListA(ResVars* vars, int /*line*/) {
  pkAcquireMutex(&vars->mutex);
  // The holder fields keep their old values here, so they mean something only while `locked` is
  // set.
  vars->locked = 0;
  // Waking one thread is enough: only one can take the flag, and its own unlock signals the next.
  pkSignalCondition(&vars->condition);
  pkReleaseMutex(&vars->mutex);
}

// Macros rather than functions, so that __LINE__ is the line of the list operation that locks and
// not a line in here.
#define LockResList(vars) LockResListA((vars), __LINE__)
#define UnlockResList(vars) UnlockResListA((vars), __LINE__)

// The list's answer when it does not exist.
ResVars* ListOrTrace() {
  ResVars* vars = Vars();
  if (vars == nullptr) TRACE(TR_ADMRES, "Resource Waiter is not initialized.\n");
  return vars;
}

std::string TsnText(const Tsn& tsn) {
  char buffer[TM_TSN_TEXT_SIZE];
  tmPrtTsn(tsn.node, tsn.high, tsn.low, buffer);
  return buffer;
}

// High and low both 0 stand for no transaction, which is what AddWaiter stores when it is given
// none. The node is not looked at.
bool HasTsn(const admResourceObject* w) { return w->txnSeqNo.high != 0 || w->txnSeqNo.low != 0; }

// The node is left out of the comparison, so the lookups by TSN go by high and low alone.
bool SameTsn(const admResourceObject* w, uint32_t high, uint32_t low) {
  return w->txnSeqNo.high == high && w->txnSeqNo.low == low;
}

// The lengths are compared before the bytes, so memcmp stays inside both names. Two waiters
// without a name count as the same resource when their lock type and name space agree.
bool SameResource(const admResourceObject* a, const admResourceObject* b) {
  if (a->lockType != b->lockType || a->nameSpace != b->nameSpace || a->nameLength != b->nameLength) return false;
  if (a->resourceName == nullptr || b->resourceName == nullptr) return a->resourceName == b->resourceName;
  return std::memcmp(a->resourceName, b->resourceName, a->nameLength) == 0;
}

// The waiter must be off the list already. Only the name copy belongs to it; the condition, mutex,
// session and registrant data are the caller's and are left alone.
void FreeWaiter(admResourceObject* w) {
  if (w->resourceName != nullptr) PK_FREE(w->resourceName);
  PK_FREE(w);
}

void Unlink(ResVars* vars, admResourceObject* w) {
  // Walks the links rather than the waiters, so removing the head needs no case of its own: the
  // link then is vars->head itself. A waiter that is not on the list leaves the list unchanged.
  admResourceObject** link = &vars->head;
  while (*link != nullptr && *link != w) link = &(*link)->next;
  if (*link == w) *link = w->next;
  w->next = nullptr;
}

// Allocates and fills a waiter and puts it at the head; the list is locked.
admResourceObject* AddWaiter(ResVars* vars, int32_t sessionNumber, const void* condition, const void* mutex,
                             admResAbortFunc abortFunc, int type, tmTxnDesc* transaction) {
  auto* w = static_cast<admResourceObject*>(PK_ALLOC(sizeof(admResourceObject)));
  if (w == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "admResourceObject", static_cast<int>(sizeof(admResourceObject)));
    return nullptr;
  }
  // Zeroing matters beyond the fields set below: a null resourceName tells FreeWaiter and
  // admResUpdate that there is no name to free, and session and registrantData start out null.
  std::memset(w, 0, sizeof(*w));
  w->sessionNumber = sessionNumber;
  w->condition = condition;
  w->mutex = mutex;
  w->abortFunc = abortFunc;
  w->type = type;
  w->txnSeqNo = transaction != nullptr ? tmGetTsn(transaction) : Tsn{0, 0, 0};
  // A starting value; admResAddServer overwrites it when its caller gives a positive time-out.
  w->timeout = DefaultTimeout();
  pkGetTime(&w->startTime);
  w->state = resWaiting;
  w->thread = pkGetThreadId();
  // Since new waiters go in at the head, the Find functions return the most recently added match
  // when several would fit.
  w->next = vars->head;
  vars->head = w;
  if (TR_ENABLED(TR_ADMRES)) {
    std::string tsn = TsnText(w->txnSeqNo);
    TrPrintf(__FILE__, __LINE__, "AddWaiter: Waiter condition=%lu txnSeqNo=%s has been added.\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(condition)), tsn.c_str());
  }
  return w;
}

// The first waiter on a non-null condition or for the transaction's TSN.
admResourceObject* FindResObject(ResVars* vars, tmTxnDesc* transaction, const void* condition) {
  if (condition == nullptr && transaction == nullptr) return nullptr;
  Tsn tsn = transaction != nullptr ? tmGetTsn(transaction) : Tsn{0, 0, 0};
  for (admResourceObject* w = vars->head; w != nullptr; w = w->next) {
    // Both tests are made on one waiter before the next is looked at. If the head matches by TSN
    // and the second waiter by condition, the head is returned: list order decides, not the kind
    // of match.
    if (condition != nullptr && w->condition == condition) return w;
    if (transaction != nullptr && SameTsn(w, tsn.high, tsn.low)) return w;
  }
  return nullptr;
}

// Goes by the number alone, whatever the waiter's type. Local waiters all carry -1, so that number
// does not tell them apart.
admResourceObject* FindResSessObject(ResVars* vars, int32_t sessionNumber) {
  for (admResourceObject* w = vars->head; w != nullptr; w = w->next)
    if (w->sessionNumber == sessionNumber) return w;
  return nullptr;
}

admResourceObject* FindByTsn(ResVars* vars, uint32_t high, uint32_t low) {
  for (admResourceObject* w = vars->head; w != nullptr; w = w->next)
    if (SameTsn(w, high, low)) return w;
  return nullptr;
}

const char* StateName(int state) {
  switch (state) {
    case resWaiting: return "resWaiting";
    case resAborted: return "resAborted";
    case resClosed: return "resClosed";
    default: return "unknown";
  }
}

// resWaitNone, which admResUpdate gives to the waiters it creates, has no case here and is shown
// as "unknown".
const char* TypeName(int type) {
  switch (type) {
    case resWaitLock: return "resWaitLock";
    case resWaitSession: return "resWaitSession";
    case resWaitCondition: return "resWaitCondition";
    default: return "unknown";
  }
}

// Whole minutes, rounded down: 119999 ms gives 1 and 120000 ms gives 2. A start time later than
// `now` gives 0, so a clock set back does not time a waiter out.
int32_t ElapsedMinutes(const admResourceObject* w, const PkTime& now) {
  int32_t ms = pkSubTime(&now, &w->startTime);
  return ms > 0 ? ms / 60000 : 0;
}

// A lock key shown as text: printable characters as they are, others as ".".
std::string NameText(const admResourceObject* w) {
  if (w->resourceName == nullptr) return "*NULL*";
  std::string text;
  // The name is a byte string with a length and no terminating zero, hence the counted loop. Its
  // bytes are unsigned, as std::isprint requires; 'A', 0, 'B' comes out as "A.B".
  for (int i = 0; i < w->nameLength; ++i)
    text += std::isprint(w->resourceName[i]) ? static_cast<char>(w->resourceName[i]) : '.';
  return text;
}

}  // namespace

// Takes no lock, so no other thread may be using the list when it is called.
void res::DropListForTest() {
  ResVars* vars = Vars();
  if (vars == nullptr) return;
  // The anchor is emptied before anything is freed, so that a lookup from here on finds no list
  // rather than one half taken down.
  pkSetAnchor(ANCHOR_RESOURCE, nullptr);
  while (vars->head != nullptr) {
    admResourceObject* w = vars->head;
    vars->head = w->next;
    FreeWaiter(w);
  }
  pkDestroyCondition(&vars->condition);
  pkDestroyMutex(&vars->mutex);
  PK_FREE(vars);
}

AdmResSessionVector admResSetSessionVector(const AdmResSessionVector* vector) { return gSessionVector.Set(vector); }

// A second call finds the anchor filled and changes nothing. The test is not locked, so the first
// call has to finish before other threads come here.
int admResInit() {
  if (Vars() != nullptr) return RES_OK;
  auto* vars = static_cast<ResVars*>(PK_ALLOC(sizeof(ResVars)));
  if (vars == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "resVars", static_cast<int>(sizeof(ResVars)));
    return RES_NO_MEMORY;
  }
  std::memset(vars, 0, sizeof(*vars));
  pkCreateMutex(&vars->mutex);
  pkCreateCondition(&vars->condition);
  // The record goes into the anchor last, when its mutex and condition exist; whoever finds it
  // there can lock it at once.
  pkSetAnchor(ANCHOR_RESOURCE, vars);
  return RES_OK;
}

int admResAddSess(int32_t sessionNumber, const void* condition, const void* mutex, SessionDescriptor* session) {
  ResVars* vars = ListOrTrace();
  if (vars == nullptr) return RES_NO_LIST;
  LockResList(vars);
  admResourceObject* w = AddWaiter(vars, sessionNumber, condition, mutex, nullptr, resWaitSession, nullptr);
  // Set before the list is unlocked, so that admResCheckStatus cannot meet the new waiter without
  // its session.
  if (w != nullptr) w->session = session;
  UnlockResList(vars);
  TRACE(TR_ADMRES, "admResAddSess: session %d %s.\n", sessionNumber, w != nullptr ? "added" : "not added");
  return w != nullptr ? RES_OK : RES_NO_MEMORY;
}

int admResRemoveSess(int32_t sessionNumber) {
  ResVars* vars = ListOrTrace();
  if (vars == nullptr) return RES_NO_LIST;
  LockResList(vars);
  admResourceObject* w = FindResSessObject(vars, sessionNumber);
  // Once unlinked, the waiter can be reached by this thread alone, which is why it can be freed
  // after the unlock.
  if (w != nullptr) Unlink(vars, w);
  UnlockResList(vars);
  TRACE(TR_ADMRES, "admResRemoveSess: session %d %s.\n", sessionNumber, w != nullptr ? "removed" : "not found");
  if (w == nullptr) return RES_NOT_FOUND;
  FreeWaiter(w);
  return RES_OK;
}

int admResAddServer(int type, const void* condition, const void* mutex, void* registrantData, int timeout,
                    admResAbortFunc abortFunc) {
  ResVars* vars = ListOrTrace();
  if (vars == nullptr) return RES_NO_LIST;
  if (timeout <= 0)
    TRACE(TR_ADMRES,
          "An incorrect timeout value of %d was passed in.  The default value will be used instead.\n", timeout);
  LockResList(vars);
  // Session number -1 marks a local waiter, and admResShow prints it as one.
  admResourceObject* w = AddWaiter(vars, -1, condition, mutex, abortFunc, type, nullptr);
  if (w != nullptr) {
    w->registrantData = registrantData;
    // With a time-out of 5 the waiter gets 5 minutes; with 0 or less it keeps the default from
    // AddWaiter, 60 when there is no server options record.
    if (timeout > 0) w->timeout = timeout;
  }
  UnlockResList(vars);
  return w != nullptr ? RES_OK : RES_NO_MEMORY;
}

int admResAddStaSess(int type, tmTxnDesc* transaction, int32_t sessionNumber) {
  ResVars* vars = ListOrTrace();
  // A missing list counts as success here, unlike in admResAddSess and admResAddServer.
  if (vars == nullptr) return RES_OK;
  LockResList(vars);
  admResourceObject* w = AddWaiter(vars, sessionNumber, nullptr, nullptr, nullptr, type, transaction);
  UnlockResList(vars);
  return w != nullptr ? RES_OK : RES_NO_MEMORY;
}

int admResRemove(tmTxnDesc* transaction, const void* condition) {
  ResVars* vars = ListOrTrace();
  // A call that names neither a transaction nor a condition gets the same answer as a missing
  // list.
  if (vars == nullptr || (transaction == nullptr && condition == nullptr)) return RES_NO_LIST;
  LockResList(vars);
  admResourceObject* removed = FindResObject(vars, transaction, condition);
  if (removed == nullptr) {
    UnlockResList(vars);
    TRACE(TR_ADMRES, "admResRemove: no waiter found.\n");
    return RES_NOT_FOUND;
  }
  // Unlinked before the walk, so that the walk does not meet it, but freed only afterwards because
  // its resource is compared with each remaining waiter's.
  Unlink(vars, removed);
  // The lock moves on to its next holder: those still queued for it start
  // their time-out again.
  for (admResourceObject* w = vars->head; w != nullptr; w = w->next) {
    // Waiters without a TSN keep their start time. For example, when one of three transactions
    // queued for a lock is removed, another that has waited 50 of its 60 minutes gets the full 60
    // again.
    if (!HasTsn(w) || !SameResource(w, removed)) continue;
    pkGetTime(&w->startTime);
    if (TR_ENABLED(TR_ADMRES)) {
      std::string tsn = TsnText(w->txnSeqNo);
      TrPrintf(__FILE__, __LINE__,
               "admResRemove: Lock list is on the move.  Updating txnSeqNo %s start time to now.\n", tsn.c_str());
    }
  }
  UnlockResList(vars);
  FreeWaiter(removed);
  return RES_OK;
}

int admResUpdate(tmTxnDesc* transaction, const void* condition, const void* mutex, admResAbortFunc abortFunc,
                 uint32_t lockType, uint32_t nameSpace, const void* name, int length) {
  ResVars* vars = ListOrTrace();
  if (vars == nullptr) return RES_NO_LIST;
  // The name is copied before the list is locked, so a failed allocation returns with the list
  // untouched.
  unsigned char* copy = nullptr;
  if (name != nullptr && length > 0) {
    copy = static_cast<unsigned char*>(PK_ALLOC(length));
    if (copy == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "resourceName", length);
      return RES_NO_MEMORY;
    }
    std::memcpy(copy, name, length);
  }
  LockResList(vars);
  admResourceObject* w = FindResObject(vars, transaction, condition);
  if (w == nullptr) w = AddWaiter(vars, -1, condition, mutex, abortFunc, resWaitNone, transaction);
  if (w == nullptr) {
    UnlockResList(vars);
    if (copy != nullptr) PK_FREE(copy);
    return RES_NO_MEMORY;
  }
  // A waiter found by its TSN takes the new condition, and one found by its condition takes the
  // new TSN below. Its type, time-out and session number stay as they were.
  w->condition = condition;
  w->mutex = mutex;
  w->abortFunc = abortFunc;
  // A null name keeps the resource noted earlier. A name with length 0 or less leaves `copy` null
  // and so clears the old name.
  if (name != nullptr) {
    w->lockType = lockType;
    w->nameSpace = nameSpace;
    if (w->resourceName != nullptr) PK_FREE(w->resourceName);
    w->resourceName = copy;
    w->nameLength = copy != nullptr ? length : 0;
    // The waiter owns the copy now; clearing the pointer keeps the end of the function from
    // freeing it.
    copy = nullptr;
  }
  w->txnSeqNo = transaction != nullptr ? tmGetTsn(transaction) : Tsn{0, 0, 0};
  pkGetTime(&w->startTime);
  // Puts a waiter that had timed out back into the check: admResCheckStatus passes over every
  // state but resWaiting.
  w->state = resWaiting;
  UnlockResList(vars);
  if (copy != nullptr) PK_FREE(copy);
  return RES_OK;
}

namespace {

// The waiter of the transaction, taken off the list under its lock; null
// when none waits for it.
admResourceObject* TakeByTsn(ResVars* vars, uint32_t high, uint32_t low) {
  // On return the list no longer holds the waiter, and the caller must free it.
  LockResList(vars);
  admResourceObject* w = FindByTsn(vars, high, low);
  if (w != nullptr) Unlink(vars, w);
  UnlockResList(vars);
  return w;
}

}  // namespace

int admResRemoveByTsn(uint32_t node, uint32_t high, uint32_t low) {
  ResVars* vars = ListOrTrace();
  if (vars == nullptr) return RES_NO_LIST;
  // The node serves only the trace text; it plays no part in finding the waiter.
  admResourceObject* w = TakeByTsn(vars, high, low);
  if (TR_ENABLED(TR_ADMRES)) {
    std::string tsn = TsnText(Tsn{node, high, low});
    TrPrintf(__FILE__, __LINE__, "admResRemoveByTsn: txnSeqNo %s %s.\n", tsn.c_str(),
             w != nullptr ? "removed" : "not found");
  }
  if (w == nullptr) return RES_NOT_FOUND;
  FreeWaiter(w);
  return RES_OK;
}

int admResAbortByTsn(uint32_t node, uint32_t high, uint32_t low) {
  ResVars* vars = ListOrTrace();
  if (vars == nullptr) return RES_NO_LIST;
  // The waiter leaves the list before anything is cancelled, so the cancel and the callback run
  // with the list unlocked and may call the list operations themselves.
  admResourceObject* w = TakeByTsn(vars, high, low);
  if (w == nullptr) {
    if (TR_ENABLED(TR_ADMRES)) {
      std::string tsn = TsnText(Tsn{node, high, low});
      TrPrintf(__FILE__, __LINE__, "admResAbortByTsn: txnSeqNo %s not found.\n", tsn.c_str());
    }
    return RES_NOT_FOUND;
  }
  if (w->type == resWaitSession) {
    TRACE(TR_ADMRES, "admResAbortByTsn: Aborting via session desc, sessId=%d.\n", w->sessionNumber);
    CancelSession(w->session);
  } else {
    TRACE(TR_ADMRES, "admResAbortByTsn: Abort CB is %s.\n", w->abortFunc != nullptr ? "not null" : "null");
    // The callback's result is not used: the waiter is freed in any case, so the callback must not
    // keep the pointer. In admResCheckStatus the result decides.
    if (w->abortFunc != nullptr) w->abortFunc(w);
  }
  FreeWaiter(w);
  return RES_OK;
}

Tsn admResGetTxnSeqNo(const admResourceObject* waiter) {
  return waiter != nullptr ? waiter->txnSeqNo : Tsn{0, 0, 0};
}

int admResCheckStatus() {
  ResVars* vars = ListOrTrace();
  if (vars == nullptr) return RES_NO_LIST;
  LockResList(vars);
  if (vars->head == nullptr) {
    UnlockResList(vars);
    TRACE(TR_ADMRES, "admResCheckStatus: Check Complete - No Work\n");
    return RES_OK;
  }
  PkTime now;
  pkGetTime(&now);
  admResourceObject* w = vars->head;
  while (w != nullptr) {
    // Noted first, because the waiter may be freed further down.
    admResourceObject* next = w->next;
    // A time-out of 60 is reached when 60 full minutes have passed; at 59 minutes and 59 seconds
    // the waiter is still skipped.
    if (w->state != resWaiting || ElapsedMinutes(w, now) < w->timeout) {
      w = next;
      continue;
    }
    // Set before the cancel or callback, so each time-out is acted on once. It also makes the
    // restarted walk end: a session waiter still on the list is now passed over.
    w->state = resAborted;
    outMsgf(538);
    if (w->type == resWaitSession) {
      // The cancel takes the session manager's mutex and removes the
      // session's waiter itself, so it runs with the list unlocked; the list
      // may have changed meanwhile and the walk starts again.
      SessionDescriptor* session = w->session;
      TRACE(TR_ADMRES, "admResCheckStatus: Cancelling session %d.\n", w->sessionNumber);
      UnlockResList(vars);
      CancelSession(session);
      LockResList(vars);
      // The cancel may have taken a while, so the waiters are measured against a fresh time.
      pkGetTime(&now);
      w = vars->head;
      continue;
    }
    // The callback runs with the list locked, so it must not call a function that locks it: the
    // thread would wait for itself. Any result but 1 leaves the waiter on the list as resAborted.
    if (w->abortFunc != nullptr && w->abortFunc(w) == 1) {
      if (TR_ENABLED(TR_ADMRES)) {
        std::string tsn = TsnText(w->txnSeqNo);
        TrPrintf(__FILE__, __LINE__,
                 "admResCheckStatus: Callback function indicated that resource waiter of type %d "
                 "condition=%lu txnSeqNo=%s should be removed.\n",
                 w->type, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->condition)), tsn.c_str());
      }
      Unlink(vars, w);
      FreeWaiter(w);
    }
    w = next;
  }
  UnlockResList(vars);
  return RES_OK;
}

void admResShow(OutputStream* stream) {
  ResVars* vars = Vars();
  if (vars == nullptr) {
    outPrintf(stream, "Resource Waiter is not initalized.\n");
    return;
  }
  int timeout = DefaultTimeout();
  // The holder is read under the mutex alone, before LockResList below, which would wait for that
  // holder and then put this thread in its place.
  pkAcquireMutex(&vars->mutex);
  std::string holder =
      vars->locked ? std::to_string(vars->holderThread) + ":" + std::to_string(vars->holderLine) : std::string();
  bool locked = vars->locked != 0;
  pkReleaseMutex(&vars->mutex);

  // The waiters are read with the list locked (a holder of the list may be
  // changing it) and printed after it is unlocked.
  struct Line {
    int32_t sessionNumber;
    int32_t type;
    SessionDescriptor* session;
    int32_t state;
    int32_t waited;
    int32_t timeout;
    std::string tsn;
    std::string name;
    int32_t nameLength;
    uint32_t lockType;
    uint32_t nameSpace;
    int32_t thread;
    unsigned long condition;
    unsigned long mutex;
    unsigned long abortFunc;
  };
  std::vector<Line> lines;
  // If another thread holds the list, this waits. The lock state printed below is therefore the
  // one noted earlier, while the waiters are those found after the wait.
  LockResList(vars);
  PkTime now;
  pkGetTime(&now);
  for (admResourceObject* w = vars->head; w != nullptr; w = w->next)
    lines.push_back(Line{w->sessionNumber, w->type, w->session, w->state, ElapsedMinutes(w, now), w->timeout,
                         TsnText(w->txnSeqNo), NameText(w), w->nameLength, w->lockType, w->nameSpace, w->thread,
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->condition)),
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->mutex)),
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->abortFunc))});
  UnlockResList(vars);

  outPrintf(stream, "RESOURCETimeout is %d minutes.~", timeout);
  if (locked)
    outPrintf(stream, "Resource list is locked by %s.~", holder.c_str());
  else
    outPrintf(stream, "Resource list is unlocked.~");
  if (lines.empty()) {
    outPrintf(stream, "There are current no waiters.~");
    return;
  }
  const std::string rule(58, '=');
  outPrintf(stream, "%s~", rule.c_str());
  for (const Line& l : lines) {
    // Tested before the type, so a waiter numbered -1 is shown as local whatever it waits for.
    if (l.sessionNumber == -1) {
      outPrintf(stream, "This is a local waiter.~");
    } else if (l.type == resWaitSession) {
      outPrintf(stream, "Local Session Num is %d ", l.sessionNumber);
      if (l.session != nullptr)
        outPrintf(stream, "session desciptor=%lu.~",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(l.session)));
      else
        outPrintf(stream, "session descriptor is null.~");
    } else {
      outPrintf(stream, "Storage Agent Session Num is %d~", l.sessionNumber);
    }
    outPrintf(stream, "status=%s waitTime=%d minutes~", StateName(l.state), l.waited);
    outPrintf(stream, "waiter Type=%s timeout value=%d minutes~", TypeName(l.type), l.timeout);
    outPrintf(stream, "txnSeqNo=%s resourceName=(%s) lengthLen=%d~", l.tsn.c_str(), l.name.c_str(), l.nameLength);
    outPrintf(stream, "type=%u and nameSpace=%u~", l.lockType, l.nameSpace);
    outPrintf(stream, "waiter thead id is %d", l.thread);
    outPrintf(stream, " condition=%lu ~ mutex=%2lu abortFunc=%lx~", l.condition, l.mutex, l.abortFunc);
    outPrintf(stream, "%s~", rule.c_str());
  }
}

void admResTest(OutputStream* stream) { outPrintf(stream, "This command can only be run on a debug server~"); }
