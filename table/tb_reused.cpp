// Table handles handed out again within one transaction: a look-up done for
// every object of a long list opens its tables once a transaction instead of
// once an object (each open is an open instance and a handle record kept
// until the transaction's end).
#include "table/tb_reused.h"

#include <cstring>

#include "database/db.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "table/tb_local_int.h"

namespace {

// The handles of the thread's current transaction that tbOpenReused opened.
// They are forgotten (never touched again) as soon as the thread opens for
// another transaction, so nothing is kept from one transaction to the next.
// A descriptor and its TSN name one transaction only while the transaction
// manager that began it lives: one started again in the same process (and
// its backend installed again) counts TSNs from the start and may hand out
// the same descriptor, so the backend's generation is part of the key.
struct ReusedHandle {
  char name[64];
  TableHandle* handle;
  bool busy;
};
constexpr int kReusedHandles = 8;
struct ReusedHandles {
  tmTxnDesc* transaction = nullptr;
  Tsn tsn{};
  uint64_t generation = 0;
  int next = 0;
  ReusedHandle entries[kReusedHandles]{};
};
thread_local ReusedHandles tReused;

ReusedHandles& ReusedOf(tmTxnDesc* t) {
  ReusedHandles& r = tReused;
  Tsn tsn = tmGetTsn(t);
  uint64_t generation = tb::TbBackendGeneration();
  if (r.transaction != t || r.tsn.node != tsn.node || r.tsn.high != tsn.high || r.tsn.low != tsn.low ||
      r.generation != generation) {
    r = ReusedHandles{};
    r.transaction = t;
    r.tsn = tsn;
    r.generation = generation;
  }
  return r;
}

// A handle opened inside a savepoint goes with the savepoint's rollback:
// it is never handed out again.
bool Keepable(TableHandle* h) {
  const tb::TbLocalTable* t = tb::LocalOf(h);
  return t == nullptr || t->instance == nullptr || t->instance->savePoint == 0;
}

// Whether a handle of `name` in `t` can be kept for its next open.
bool Reusable(tmTxnDesc* t, const char* name) {
  return t != nullptr && name != nullptr && std::strlen(name) < sizeof(ReusedHandle{}.name);
}

// The slot of a handle of `name` given back in the transaction (not busy),
// or null.
ReusedHandle* GivenBack(ReusedHandles& r, const char* name) {
  for (ReusedHandle& e : r.entries)
    if (e.handle != nullptr && !e.busy && std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

// Kept in a slot of `r` for the transaction's next open of `name`, unless
// it goes with a savepoint's rollback.
void Keep(ReusedHandles& r, const char* name, TableHandle* handle);

}  // namespace

int tbOpenReused(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  if (!Reusable(transaction, name)) return tbOpen(transaction, name, handle);
  ReusedHandles& r = ReusedOf(transaction);
  if (ReusedHandle* e = GivenBack(r, name); e != nullptr) {
    e->busy = true;
    *handle = e->handle;
    return 0;
  }
  int rc = tbOpen(transaction, name, handle);
  if (rc != 0) return rc;
  Keep(r, name, *handle);
  return 0;
}

int tbLockAndOpenReused(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused,
                        const char* name, TableHandle** handle, int* opened) {
  if (!Reusable(transaction, name))
    return tbLockAndOpen(transaction, asks, count, wait, refused, name, handle, opened);
  *opened = TB_NOT_AVAILABLE;
  if (ReusedHandle* e = GivenBack(ReusedOf(transaction), name); e != nullptr) {
    // The handle given back stands for the open: only the locks go.
    int rc = tmLockInOrder(transaction, asks, count, wait, refused);
    if (rc != TM_LOCK_GRANTED) return rc;
    e->busy = true;
    *handle = e->handle;
    *opened = 0;
    return rc;
  }
  int rc = tbLockAndOpen(transaction, asks, count, wait, refused, name, handle, opened);
  if (rc == TM_LOCK_GRANTED && *opened == 0) Keep(ReusedOf(transaction), name, *handle);
  return rc;
}

namespace {

void Keep(ReusedHandles& r, const char* name, TableHandle* handle) {
  if (!Keepable(handle)) return;
  // A free slot, else the next in turn (its handle, busy, is forgotten and
  // stays with its caller).
  ReusedHandle* slot = nullptr;
  for (ReusedHandle& e : r.entries)
    if (e.handle == nullptr) {
      slot = &e;
      break;
    }
  if (slot == nullptr) {
    slot = &r.entries[r.next];
    r.next = (r.next + 1) % kReusedHandles;
  }
  std::strcpy(slot->name, name);
  slot->handle = handle;
  slot->busy = true;
}

}  // namespace

int tbOpenReusedMany(tmTxnDesc* transaction, const char* const* names, int n, TableHandle** handles, int* failedAt) {
  *failedAt = -1;
  if (n < 1 || n > 8) return TB_BAD_COUNTS;
  for (int i = 0; i < n; ++i) handles[i] = nullptr;
  const char* left[8];
  int slot[8], m = 0;
  for (int i = 0; i < n; ++i) {
    ReusedHandle* e = Reusable(transaction, names[i]) ? GivenBack(ReusedOf(transaction), names[i]) : nullptr;
    if (e != nullptr) {
      e->busy = true;
      handles[i] = e->handle;
    } else {
      slot[m] = i;
      left[m++] = names[i];
    }
  }
  int rc = 0;
  if (m == 1) {
    rc = tbOpenReused(transaction, left[0], &handles[slot[0]]);
    if (rc != 0) *failedAt = slot[0];
  } else if (m > 1) {
    TableHandle* opened[8];
    int codes[8];
    rc = tbOpenMany(transaction, left, m, opened, codes);
    for (int j = 0; j < m && rc == 0; ++j) {
      rc = codes[j];
      if (rc != 0) {
        *failedAt = slot[j];
        break;
      }
      handles[slot[j]] = opened[j];
      if (Reusable(transaction, left[j])) Keep(ReusedOf(transaction), left[j], opened[j]);
    }
  }
  if (rc == 0) return 0;
  for (int i = 0; i < n; ++i) {
    tbRelease(transaction, handles[i]);
    handles[i] = nullptr;
  }
  return rc;
}

void tbRelease(tmTxnDesc* transaction, TableHandle* handle) {
  if (transaction == nullptr || handle == nullptr) return;
  ReusedHandles& r = ReusedOf(transaction);
  for (ReusedHandle& e : r.entries)
    if (e.handle == handle) e.busy = false;
}
