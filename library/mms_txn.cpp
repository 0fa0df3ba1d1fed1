// Media management as a participant of transactions: the descriptor of a
// transaction with its list of action items, the vote at prepare, the end
// routines run oldest first at commit and youngest first at abort, and the
// universe lock that every media-management catalogue read and change
// takes. See library/README.md, "Media-management transactions".
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "table/tb.h"

namespace {

// Ties media-management changes to the outcome of their transaction. MmsParticipate attaches one
// descriptor to a transaction, MmsAllocAction appends items to its doubly linked list, and the
// transaction manager calls back PrepareTxn and EndTxn, which hands each item to the end routine
// for its code. The lock functions share one lock name, and MmsStartInvAccess takes that lock
// before it opens the inventory.
constexpr uint32_t UNIVERSE_LOCK = 23000;

// Indexed by action code, so the order must follow the codes; slot 0 is empty because codes start
// at 1.
MmsEndRoutine gEndRoutines[MMS_ACTION_CODES + 1] = {
    nullptr,           MmsEndDefineLib,  MmsEndUpdateLib,  MmsEndDeleteLib,
    MmsEndDefineDrive, MmsEndUpdateDrive, MmsEndDeleteDrive, MmsEndUpdateLibVolume,
};

// Releases the items without running their end routines.
void FreeDesc(mmsTxnDesc* desc) {
  for (mmsAction* a = desc->first; a != nullptr;) {
    mmsAction* next = a->next;
    PK_FREE(a);
    a = next;
  }
  PK_FREE(desc);
}

// Votes 1 to refuse, 2 when there is nothing to finish and 0 to go on. With 2 the descriptor is
// freed here and must not be used again.
int PrepareTxn(tmTxnDesc*, void* data, int) {
  auto* desc = static_cast<mmsTxnDesc*>(data);
  // Comes before the empty-list test, so a failed transaction without items still refuses.
  if (desc->failed != 0) {
    OUT_DIAG("MMS commit prohibited - transaction failed.~");
    return 1;
  }
  if (desc->first == nullptr) {
    FreeDesc(desc);
    return 2;
  }
  return 0;
}

// The range check guards the table index; an item with an undefined code is reported and the
// remaining items still run.
void RunItem(mmsAction* item, int abort) {
  MmsEndRoutine routine = item->code >= 1 && item->code <= MMS_ACTION_CODES ? gEndRoutines[item->code] : nullptr;
  if (routine == nullptr) OUT_DIAG("Undefined MMS action code encountered.~");
  else routine(item, abort);
}

int EndTxn(tmTxnDesc*, void* data, int outcome) {
  auto* desc = static_cast<mmsTxnDesc*>(data);
  const int abort = outcome != 0 ? 1 : 0;
  TRACE(TR_MMSTXN, "Media-management transaction ends (%s).\n", abort != 0 ? "abort" : "commit");
  if (abort == 0) {
    while (mmsAction* item = desc->first) {
      // The item leaves the head of the list before its routine runs and is freed after it.
      desc->first = item->next;
      RunItem(item, 0);
      PK_FREE(item);
    }
  } else {
    while (mmsAction* item = desc->last) {
      desc->last = item->prev;
      // Keeps both ends consistent while the list shrinks from the tail: when the last item goes,
      // first is cleared too.
      if (desc->last == nullptr) desc->first = nullptr;
      else desc->last->next = nullptr;
      RunItem(item, 1);
      PK_FREE(item);
    }
  }
  desc->first = desc->last = nullptr;
  PK_FREE(desc);
  return 0;
}

}  // namespace

// Repeated calls for one transaction return the same descriptor, so its items share one list. Null
// means that allocation or registration failed.
mmsTxnDesc* MmsParticipate(tmTxnDesc* transaction) {
  if (void* known = tmGetAnchor(TM_PARTICIPANT_MMS, transaction)) return static_cast<mmsTxnDesc*>(known);
  auto* desc = static_cast<mmsTxnDesc*>(PK_ALLOC(sizeof(mmsTxnDesc)));
  if (desc == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "mmsTxnDesc", static_cast<int>(sizeof(mmsTxnDesc)));
    return nullptr;
  }
  // Zeroing gives an empty list and a clear failed flag, which PrepareTxn relies on.
  std::memset(desc, 0, sizeof(*desc));
  desc->transaction = transaction;
  if (tmParticipate(TM_PARTICIPANT_MMS, transaction, desc, PrepareTxn, EndTxn) != 0) {
    PK_FREE(desc);
    return nullptr;
  }
  return desc;
}

// The list owns the returned item: the caller fills it in but must not free it. A null desc gives
// null.
mmsAction* MmsAllocAction(mmsTxnDesc* desc, int code) {
  if (desc == nullptr) return nullptr;
  auto* item = static_cast<mmsAction*>(PK_ALLOC(sizeof(mmsAction)));
  if (item == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "mmsAction", static_cast<int>(sizeof(mmsAction)));
    return nullptr;
  }
  std::memset(item, 0, sizeof(*item));
  item->code = code;
  if (desc->last != nullptr) {
    desc->last->next = item;
    item->prev = desc->last;
  } else {
    desc->first = item;
  }
  desc->last = item;
  return item;
}

int MmsLockUniverse(tmTxnDesc* transaction, int mode) {
  int rc = tmLock(transaction, UNIVERSE_LOCK, 0, nullptr, 0, mode, 1);
  if (rc != TM_LOCK_GRANTED) {
    TRACE(TR_MMSTXN, "Universe lock in mode %d refused (%d).\n", mode, rc);
    return -1;
  }
  return 0;
}

// A result of 0 does not prove that the lock is held: it also covers a null transaction and an
// unreachable server.
int mm::LockUniverseOrServerGone(tmTxnDesc* transaction, int mode) {
  // Without a transaction nothing can be locked, nor read or changed: the
  // catalogue call that follows fails and says so.
  if (transaction == nullptr) return 0;
  int rc = tmLock(transaction, UNIVERSE_LOCK, 0, nullptr, 0, mode, 1);
  if (rc == TM_LOCK_GRANTED) return 0;
  if (rc == TM_LOCK_NO_SERVER) {
    // Every catalogue call that follows fails for the same reason and says so.
    TRACE(TR_MMSTXN, "Universe lock in mode %d: the database server cannot be reached.\n", mode);
    return 0;
  }
  TRACE(TR_MMSTXN, "Universe lock in mode %d refused (%d).\n", mode, rc);
  return -1;
}

void MmsUnlockUniverse(tmTxnDesc* transaction) { tmUnlock(transaction, UNIVERSE_LOCK, 0, nullptr, 0); }

// On success the caller takes over an open transaction, the lock and the table. A refused lock
// gives 142, other failures 132, with both outputs null if they were supplied.
int MmsStartInvAccess(int lockMode, tmTxnDesc** transaction, TableHandle** table) {
  if (transaction == nullptr || table == nullptr) return 132;
  *transaction = nullptr;
  *table = nullptr;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return 132;
  if (MmsLockUniverse(t, lockMode) != 0) {
    tmAbort(t);
    return 142;
  }
  int rc = tbOpen(t, "MMS.Lib.Inventory", table);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, "MMS.Lib.Inventory");
    tmAbort(t);
    *table = nullptr;
    return 132;
  }
  *transaction = t;
  return 0;
}

// Returns the previous routine so that it can be put back; null also answers a code out of range.
MmsEndRoutine MmsSetEndRoutineForTest(int code, MmsEndRoutine routine) {
  if (code < 1 || code > MMS_ACTION_CODES) return nullptr;
  MmsEndRoutine before = gEndRoutines[code];
  gEndRoutines[code] = routine;
  return before;
}
