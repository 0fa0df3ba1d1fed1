// The volumes the storage-pool processes of the server role work on next:
// the on-site and off-site reclamation candidates and the least recently
// referenced volume for migration, read from a pool's assignment rows
// (backwards, from the most written volume) and judged by their status rows,
// under the volume latch and a share lock on the volume root.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"
#include "sequential/as_admin.h"

namespace {

// Three searches pick storage volumes for background work, and they share one path. Each begins a
// Search, lets ScanBackwards hand it one volume at a time, filters the volumes in a lambda that
// keeps its findings in captured variables, and finishes with End, or with Abort on failure. The
// two reclamation searches first ask PoolThreshold whether there is anything to do and rank or
// filter by AsReclaimablePct; the migration search compares dates instead. The volume latch is
// held for the whole scan, while the mutex is taken only briefly, around single look-ups in
// memory.
constexpr int kLockRefused = 262;
constexpr int kNoMemory = 263;
constexpr int kFailed = 267;
// A threshold of 100 or more switches reclamation off. The check has to be explicit, because a
// written volume with nothing left in use reaches exactly 100 percent and would otherwise still
// qualify.
constexpr uint32_t kReclaimOff = 100;

// One search: its transaction, latch and tables.
struct Search {
  tmTxnDesc* txn = nullptr;
  TableHandle* assign = nullptr;
  TableHandle* status = nullptr;
  // Records whether this search holds the latch, so that Abort and End release it once at most.
  bool latched = false;

  // Begins the transaction, takes the latch and the root lock, opens both
  // tables: 0, 267 or 262.
  int Begin() {
    // A failed begin leaves txn null and the latch untaken, so the caller can return at once
    // without cleaning up.
    if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
      txn = nullptr;
      OUT_DIAG("Error beginning transaction.~");
      return kFailed;
    }
    // The latch is taken before the root lock, and the flag is set straight after it, so that the
    // failure exits below give both back through Abort.
    AsAcquireVolLatch();
    latched = true;
    if (AsLockVolRoot(txn, AS_S) != 0) {
      Abort();
      return kLockRefused;
    }
    if (as::Open(txn, kAsVolAssign, &assign) != 0 || as::Open(txn, kAsVolStatus, &status) != 0) {
      Abort();
      return kFailed;
    }
    return 0;
  }
  // May be called repeatedly: the flag and the null txn turn a second call into a no-op. The
  // searches rely on this, since they abort after a failed scan whether or not ScanBackwards or
  // the visitor has already done so.
  void Abort() {
    if (latched) AsReleaseVolLatch();
    latched = false;
    if (txn != nullptr) tmAbort(txn);
    txn = nullptr;
  }
  // Clears txn before ending the transaction, so a later Abort cannot touch it again. The result
  // is that of the ending, which means a search can still fail after its scan succeeded.
  int End() {
    if (latched) AsReleaseVolLatch();
    latched = false;
    tmTxnDesc* t = txn;
    txn = nullptr;
    return t != nullptr ? as::EndOwnTxn(__FILE__, __LINE__, t) : 0;
  }
};

// What a visit of one volume answers.
enum Visit { kGoOn, kStop };

// Reads the pool's assignment rows of one full state backwards (all states
// with `state` < -1), each volume's status row handed to `visit` with its
// id and name. Stops at the first volume with nothing written. 0, 263 (the
// bounds), 267 (a missing status row, the search aborted) or the visit's
// failure.
template <typename Body>
int ScanBackwards(Search& s, int32_t poolId, int state, Body visit) {
  // Low and high bounds are equal, so the range is exactly one group: pool 7 with state 1 gives
  // the full volumes of pool 7. For a state below -1 the count drops to 1, the state column is
  // ignored and the range covers the whole pool.
  ColumnVector low[2] = {tbInt32Column(poolId), tbInt16Column(state)};
  ColumnVector high[2] = {tbInt32Column(poolId), tbInt16Column(state)};
  const int count = state < -1 ? 1 : 2;
  // This exit leaves the transaction open, so the caller has to abort on a nonzero result.
  if (tbSearchBounds(s.assign, low, count, 0, high, count, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsVolAssign);
    return kNoMemory;
  }
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[ASSIGN_COLUMNS]{};
    int rc = tbFetchPrev(s.assign, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAsVolAssign);
      s.Abort();
      return kFailed;
    }
    if (as::Get64(row[2]) == 0) return 0;  // the rest of the group is empty
    const int32_t volId = tbIntColumn(row[4], 0);
    // The assignment row only supplies the order and the volume id; what the visitor judges comes
    // from the status row read here.
    as::StatusRow st;
    rc = st.Read(s.status, volId, false);
    if (rc != 0) {
      s.Abort();
      OUT_DIAG("Missing row for volume %d.~", static_cast<int>(volId));
      return kFailed;
    }
    const std::string name = st.row.Text(ST_VOLNAME);
    // The visitor's answer shares its number space with the error codes: 0 goes on, 1 stops,
    // anything else is passed up as a failure. A stop comes back as 0, just like the end of the
    // range, so a visitor that must also end the caller's outer loop needs a flag of its own, as
    // the offsite search has.
    rc = visit(volId, name, st);
    if (rc == kStop) return 0;
    if (rc != kGoOn) return rc;
  }
}

// The pool's reclamation threshold: 0 with it; 0 with `*found` false for an
// unknown pool; 267 for a pool that is not sequential.
int PoolThreshold(int32_t poolId, bool* found, uint32_t* threshold) {
  *found = false;
  MutexHandle* m = as::Mutex();
  // The descriptor is used only while the mutex is held; strategy and threshold are copied out so
  // that the checks below can run without it.
  pkAcquireMutex(m);
  ssPoolDesc* p = AsStoreFindPool(poolId);
  if (p == nullptr) {
    pkReleaseMutex(m);
    TRACE(TR_ASVOL, "Archival storage pool %d not found.\n", static_cast<int>(poolId));
    return 0;
  }
  const int strategy = p->strategy;
  *threshold = static_cast<uint32_t>(p->reclaim);
  pkReleaseMutex(m);
  if (strategy != SS_STRATEGY_SEQ) {
    OUT_DIAG("Pool %d is not sequential-archival.~", static_cast<int>(poolId));
    return kFailed;
  }
  *found = true;
  return 0;
}

// Tests the state in the status row, not the one the scan selected the assignment row by.
bool Pending(const as::StatusRow& st) { return st.Int(ST_FULLSTATE) == -1; }
bool Unusable(int access) { return access == VOL_UNAVAILABLE || access == VOL_OFFSITE || access == VOL_DESTROYED; }

// True for a volume acquired in any mode, whereas InUseByStore counts only output within this
// process.
bool Acquired(int32_t volId) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  bool held = AsFindVol(volId) != nullptr;
  pkReleaseMutex(m);
  return held;
}
// A volume a store is filling: acquired for output in this process, or on
// the in-use list for another server (a storage agent writing or reading
// it). Migration cannot empty such a volume while the store adds to it,
// and its reads would wait on the store's writes.
int InUseByStore(tmTxnDesc* txn, int32_t volId, bool* inUse) {
  *inUse = false;
  // The table in memory is asked first; the look-up for other servers, which can fail, runs only
  // when that gives no answer, and after the mutex has been released.
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  const asVolDesc* d = AsFindVol(volId);
  const bool writing = d != nullptr && d->mode == 1;
  pkReleaseMutex(m);
  if (writing) {
    *inUse = true;
    return 0;
  }
  int elsewhere = 0;
  if (AsFindVolRemote(txn, volId, &elsewhere) != 0) return kFailed;
  *inUse = elsewhere != 0;
  return 0;
}
bool Leased(int32_t volId) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  bool leased = AsStoreFindLeasedVol(volId) != nullptr;
  pkReleaseMutex(m);
  return leased;
}

// A date column: false when it is absent.
bool DateOf(const as::StatusRow& st, int column, PackedDate* out) {
  // The length is checked before the bytes are unpacked, so an absent or odd-sized column is never
  // read as a date.
  if (st.row.Null(column) || st.row.Length(column) != PACKED_DATE_LENGTH) return false;
  *out = DateFromBytes(reinterpret_cast<const unsigned char*>(st.row.texts[static_cast<size_t>(column)].data()));
  // A zero month or day also counts as no date. The output has been written by then, so callers
  // must go by the result and not by the value.
  return out->mon != 0 && out->day != 0;
}

}  // namespace

// Percentage of a volume that reclamation would win back. With 1000 written, 400 physical and 300
// logical, 300 count as used: a full volume gives 700 * 100 / 1000 = 70, while one still filling
// with an estimated capacity of 2000 gives 700 * 100 / 2000 = 35.
uint32_t AsReclaimablePct(uint64_t written, uint64_t physical, const uint64_t* logical, int fullState,
                          uint64_t estCapacity) {
  uint64_t used = physical;
  if (logical != nullptr && *logical < used) used = *logical;
  // Occupancy above the amount written is capped, since the unsigned subtraction below would
  // otherwise wrap to a huge number.
  if (used > written) used = written;
  // A filling volume is measured against its estimated capacity, or against the amount written
  // once that exceeds the estimate.
  const uint64_t base = fullState == 1 ? written : (written > estCapacity ? written : estCapacity);
  // Nothing written and no capacity known: 0 avoids a division by zero.
  if (base == 0) return 0;
  return static_cast<uint32_t>((written - used) * 100 / base);
}

namespace {

// An absent logical occupancy is passed as null and not as 0, because 0 would count the whole
// volume as reclaimable.
uint32_t PctOf(const as::StatusRow& st) {
  uint64_t logical = 0;
  const bool hasLogical = !st.row.Null(ST_LOGOCC);
  if (hasLogical) logical = st.U64(ST_LOGOCC);
  return AsReclaimablePct(st.U64(ST_BYTESWRITTEN), st.U64(ST_PHYSOCC), hasLogical ? &logical : nullptr,
                          st.Int(ST_FULLSTATE), st.U64(ST_ESTCAP));
}

}  // namespace

// Finds the volume with the highest reclaimable percentage at or above the pool's threshold. A
// result of 0 with *volId still 0 means no candidate, which includes an unknown pool and
// reclamation switched off. volName may be null; otherwise it must hold AS_VOL_NAME_SIZE bytes.
int asGetReclaimableVol(int32_t poolId, int32_t* volId, char* volName) {
  TRACE(TR_ASVOL, "Searching for reclaimable volume in pool %d.\n", static_cast<int>(poolId));
  if (volId == nullptr) return kFailed;
  *volId = 0;
  if (volName != nullptr) volName[0] = '\0';
  bool found = false;
  uint32_t threshold = 0;
  int rc = PoolThreshold(poolId, &found, &threshold);
  if (rc != 0 || !found || threshold >= kReclaimOff) return rc;
  Search s;
  if ((rc = s.Begin()) != 0) return rc;
  uint32_t best = 0;
  bool have = false;
  std::string bestName;
  // Full volumes are scanned first, and filling ones only if no full one qualified. With a
  // threshold of 60, a full volume at 62 percent wins over a filling one at 90.
  for (int state : {1, 0}) {
    rc = ScanBackwards(s, poolId, state, [&](int32_t id, const std::string& name, const as::StatusRow& st) {
      const int access = st.Int(ST_ACCESS);
      if (Unusable(access)) {
        TRACE(TR_ASVOL, "Volume id %d skipped reclaim check; Access=Unavailable, Offsite or Destroyed.\n",
              static_cast<int>(id));
        return static_cast<int>(kGoOn);
      }
      if (Pending(st)) {
        TRACE(TR_ASVOL, "Volume id %d skipped reclaim check; pending due to being in use.\n", static_cast<int>(id));
        return static_cast<int>(kGoOn);
      }
      if (Acquired(id)) {
        TRACE(TR_ASVOL, "Volume id %d skipped reclaim check; in-use by another session.\n", static_cast<int>(id));
        return static_cast<int>(kGoOn);
      }
      if (Leased(id)) {
        TRACE(TR_ASVOL, "Volume id %d skipped reclaim check; leased to session.\n", static_cast<int>(id));
        return static_cast<int>(kGoOn);
      }
      const uint32_t pct = PctOf(st);
      // The test on have lets a first volume at 0 percent qualify when the threshold is 0. On a
      // tie the earlier volume stays: 65, 80, 80 selects the second.
      if (pct >= threshold && (!have || pct > best)) {
        have = true;
        best = pct;
        *volId = id;
        // The name is copied because the visitor's argument lives only for one visit.
        bestName = name;
      }
      return static_cast<int>(kGoOn);
    });
    if (rc != 0) {
      s.Abort();
      return rc;
    }
    if (have) break;  // a FULL candidate hides every filling volume
  }
  if (have) {
    if (volName != nullptr) std::snprintf(volName, AS_VOL_NAME_SIZE, "%s", bestName.c_str());
    TRACE(TR_ASVOL, "Volume %s(%d) is a reclamation candidate (Pool %d), PctRclm=%d, Threshold=%d.\n",
          bestName.c_str(), static_cast<int>(*volId), static_cast<int>(poolId), static_cast<int>(best),
          static_cast<int>(threshold));
  } else {
    TRACE(TR_ASVOL, "No reclaimable volumes found in pool %d.\n", static_cast<int>(poolId));
  }
  return s.End();
}

// Collects every qualifying volume up to the limit instead of the best one, so the list follows
// scan order, full volumes before filling ones, and is not sorted by percentage.
int asGetReclaimableOffsiteVols(int32_t poolId, slist* names, int32_t* count) {
  TRACE(TR_ASVOL, "Searching for reclaimable offsite volume in pool %d.\n", static_cast<int>(poolId));
  if (names == nullptr || count == nullptr) return kFailed;
  *names = nullptr;
  *count = 0;
  bool found = false;
  uint32_t threshold = 0;
  int rc = PoolThreshold(poolId, &found, &threshold);
  if (rc != 0 || !found || threshold >= kReclaimOff) return rc;
  const ServerOptions* o = optServerOptions();
  // A limit of 0, also used when there are no options, means unlimited.
  const int32_t limit = o != nullptr ? o->offsiteReclLimit : 0;
  Search s;
  if ((rc = s.Begin()) != 0) return rc;
  // The device class answer is remembered across visits and across both states, so the device
  // layer is asked again only when the class changes from one volume to the next.
  int32_t lastClass = -1;
  int isServer = 0;
  bool full = false;
  for (int state : {1, 0}) {
    rc = ScanBackwards(s, poolId, state, [&](int32_t id, const std::string& name, const as::StatusRow& st) {
      const int32_t classId = st.Int(ST_CLASSID);
      if (classId != lastClass) {
        if (as::Device().getServerName(nullptr, classId, &isServer, nullptr) != 0) {
          s.Abort();
          OUT_DIAG("Error deterining volume device type.~");
          return kFailed;
        }
        lastClass = classId;
      }
      const int access = st.Int(ST_ACCESS);
      // Volumes of a server device class qualify when read-write or read-only as well as offsite;
      // those of other classes only when offsite.
      const bool candidate = isServer != 0 ? (access == VOL_READWRITE || access == VOL_READONLY ||
                                              access == VOL_OFFSITE)
                                           : access == VOL_OFFSITE;
      if (!candidate) return static_cast<int>(kGoOn);
      if (Pending(st)) {
        TRACE(TR_ASVOL, "Volume id %d skipped reclaim check; pending due to being in use.\n", static_cast<int>(id));
        return static_cast<int>(kGoOn);
      }
      const uint32_t pct = PctOf(st);
      if (pct < threshold) {
        TRACE(TR_ASVOL, "Volume id %d skipped reclaim check; PctRclm=%d, Threshold=%d.\n", static_cast<int>(id),
              static_cast<int>(pct), static_cast<int>(threshold));
        return static_cast<int>(kGoOn);
      }
      // The grown list goes through a separate variable, so that after a failure *names still
      // holds the earlier list for the cleanup below to free.
      slist grown = AddString(name.c_str(), *names);
      if (grown == nullptr) {
        s.Abort();
        return kNoMemory;
      }
      *names = grown;
      ++*count;
      TRACE(TR_ASVOL, "Volume %s(%d) is a reclamation candidate (Pool %d), PctRclm=%d, Threshold=%d.\n",
            name.c_str(), static_cast<int>(id), static_cast<int>(poolId), static_cast<int>(pct),
            static_cast<int>(threshold));
      if (limit > 0 && *count >= limit) {
        full = true;
        return static_cast<int>(kStop);
      }
      return static_cast<int>(kGoOn);
    });
    // A failed scan hands back no partial list: the names gathered so far are freed and the count
    // returns to 0.
    if (rc != 0) {
      s.Abort();
      if (*names != nullptr) PK_FREE(*names);
      *names = nullptr;
      *count = 0;
      return rc;
    }
    // Reaching the limit among the full volumes also skips the filling ones.
    if (full) break;
  }
  return s.End();
}

// Picks the volume whose latest use lies furthest back. The two skip outputs are flags, not
// counts, and tell the caller that volumes were passed over because of the delay or a store;
// inUseSkipped may be null.
int asGetLRRMigrVol(int32_t poolId, int32_t migDelayDays, int32_t* volId, char* volName, int* delaySkipped,
                    int* inUseSkipped) {
  TRACE(TR_ASVOL, "Searching for LRR volume in pool %d.\n", static_cast<int>(poolId));
  if (volId == nullptr || delaySkipped == nullptr) return kFailed;
  *volId = 0;
  *delaySkipped = 0;
  if (inUseSkipped != nullptr) *inUseSkipped = 0;
  if (volName != nullptr) volName[0] = '\0';
  Search s;
  int rc = s.Begin();
  if (rc != 0) return rc;
  PackedDate today{};
  LocalDate(&today);
  bool have = false;
  PackedDate best{};
  std::string bestName;
  // The state of -2 makes the scan cover the whole pool, so pending volumes can turn up and are
  // filtered out here.
  rc = ScanBackwards(s, poolId, -2, [&](int32_t id, const std::string& name, const as::StatusRow& st) {
    if (Unusable(st.Int(ST_ACCESS))) {
      TRACE(TR_ASVOL, "Volume id %d skipped LRR search; Access=Unavailable.\n", static_cast<int>(id));
      return static_cast<int>(kGoOn);
    }
    if (Pending(st)) {
      TRACE(TR_ASVOL, "Volume id %d skipped reclaim check; pending due to being in use.\n", static_cast<int>(id));
      return static_cast<int>(kGoOn);
    }
    if (Leased(id)) {
      TRACE(TR_ASVOL, "Volume id %d skipped LRR search; leased to session.\n", static_cast<int>(id));
      return static_cast<int>(kGoOn);
    }
    bool inUse = false;
    // A failed look-up ends the search, because treating it as not in use could select a volume
    // that a store is filling.
    if (InUseByStore(s.txn, id, &inUse) != 0) return static_cast<int>(kFailed);
    if (inUse) {
      TRACE(TR_ASVOL, "Volume id %d skipped LRR search; in use by a store.\n", static_cast<int>(id));
      if (inUseSkipped != nullptr) *inUseSkipped = 1;
      return static_cast<int>(kGoOn);
    }
    PackedDate written{}, read{};
    const bool hasWrite = DateOf(st, ST_LASTWRITE, &written);
    const bool hasRead = DateOf(st, ST_LASTREAD, &read);
    // The delay runs from the last write alone; reads do not extend it, and a volume without a
    // write date is not held back. Written on 10 June with a delay of 5, a volume is skipped while
    // today sorts before 15 June.
    if (hasWrite && CmpDate(today, IncrDate(written, migDelayDays)) < 0) {
      TRACE(TR_ASVOL, "Volume id %d skipped LRR search; failed migration days check.\n", static_cast<int>(id));
      *delaySkipped = 1;
      return static_cast<int>(kGoOn);
    }
    PackedDate reference{};
    // The reference is the later of the two dates: written on 1 March and read on 20 March counts
    // as 20 March. With only one date that one is used, and with neither the reference stays all
    // zero.
    if (hasWrite && hasRead) reference = CmpDate(written, read) >= 0 ? written : read;
    else if (hasWrite) reference = written;
    else if (hasRead) reference = read;
    // The strict comparison keeps the volume met first when dates are equal.
    if (!have || CmpDate(reference, best) < 0) {
      have = true;
      best = reference;
      *volId = id;
      bestName = name;
      TRACE(TR_ASVOL, "Volume %s(%d) is now LRR in search; Date: %d.%d.%d Time: %d:%d:%d\n", name.c_str(),
            static_cast<int>(id), best.year + 1900, best.mon, best.day, best.hour, best.min, best.sec);
    }
    return static_cast<int>(kGoOn);
  });
  if (rc != 0) {
    s.Abort();
    return rc;
  }
  if (have) {
    if (volName != nullptr) std::snprintf(volName, AS_VOL_NAME_SIZE, "%s", bestName.c_str());
    TRACE(TR_ASVOL, "Volume %s(%d) selected as LRR volume for pool %d.\n", bestName.c_str(),
          static_cast<int>(*volId), static_cast<int>(poolId));
  } else {
    TRACE(TR_ASVOL, "No LRR volume found for pool %d.\n", static_cast<int>(poolId));
  }
  return s.End();
}

// Offers the migration search's in-use test to other callers, within their own transaction and
// without taking the volume latch. After a failure *inUse is 0, so the result code has to be
// checked before the answer is used.
int asTestVolInUseByStore(tmTxnDesc* transaction, int32_t volId, int* inUse) {
  if (inUse == nullptr) return kFailed;
  *inUse = 0;
  bool held = false;
  int rc = InUseByStore(transaction, volId, &held);
  if (rc == 0) *inUse = held ? 1 : 0;
  return rc;
}
