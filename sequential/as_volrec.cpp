// Sequential volume records: the start-up pass over AS.Volume.Status, access
// changes with the deletions they cause, lease checks, write errors, read
// dates, mount counts, the first mount of an empty volume and the status
// query. See sequential/README.md ("Volume records").
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

// AsUpdateMountCount turns a move state of 9 into 8; other move states pass through it unchanged.
constexpr int kMoveMountableInLib = 8;
constexpr int kMoveMountableNotInLib = 9;
// Compared in AsSetVolReadDate with the error count as it stood before the current error, not
// after it.
constexpr int kReadErrorsBeforeReadOnly = 5;

// Stores the date as its raw packed bytes in a text column. The length is given explicitly because
// the bytes may include zeros, which would end a C string early.
void SetToday(as::StatusRow& s, int column) {
  unsigned char today[PACKED_DATE_LENGTH];
  as::Today(today);
  s.row.SetText(column, std::string(reinterpret_cast<char*>(today), sizeof today));
}

// A null column and one too short to hold a whole packed date both give DATE_NONE. The length test
// has to come first, since DateFromBytes gets only a pointer and cannot tell where the bytes end.
PackedDate DateOf(const as::StatusRow& s, int column) {
  if (s.row.Null(column) || s.row.Length(column) < PACKED_DATE_LENGTH) return DATE_NONE;
  std::string t = s.row.Text(column);
  return DateFromBytes(reinterpret_cast<const unsigned char*>(t.data()));
}

// An own-transaction change of one status row under the exclusive volume
// locks: `change` edits the row (false: leave it); the row is rewritten
// (and its assignment row when the key columns changed) and the
// transaction committed. 0; 262 (after aborting); 267/268 for a failed
// commit; other failures abort with their code.
template <typename Change>
int OwnChange(int32_t volId, Change change, std::string* volName) {
  // The transaction belongs to this function alone: each return after this point has either
  // aborted it or handed it to EndOwnTxn, so callers have nothing to clean up.
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return AS_INTERNAL;
  // Locks are taken from the root down, intent exclusive on the root and then exclusive on the
  // volume. The row is read only afterwards, so the counters that callers raise from their old
  // value cannot lose an update made by another holder of the same lock.
  if (AsLockVolRoot(txn, AS_IX) != 0 || AsLockVolId(txn, volId, AS_X) != 0) {
    tmAbort(txn);
    return AS_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  if (as::Open(txn, kAsVolStatus, &h) != 0) {
    tmAbort(txn);
    return AS_INTERNAL;
  }
  as::StatusRow s;
  // The last argument is true where the row is about to be rewritten; the reads in this file that
  // only look at a row pass false.
  int rc = s.Read(h, volId, true);
  if (rc != 0) {
    tmAbort(txn);
    return rc == TB_NOT_FOUND ? AS_VOL_NOT_FOUND : as::RecordFailure(__FILE__, __LINE__, 104, rc, kAsVolStatus);
  }
  // Handed out before the commit so that a caller can name the volume in a message afterwards. The
  // string is filled even if the rewrite or the commit then fails, so the return code decides
  // whether it means anything.
  if (volName != nullptr) *volName = s.row.Text(ST_VOLNAME);
  // Runs once, on the row as read under the lock. Whatever the callable notes in its captures
  // holds only if this function returns 0, because the rewrite and the commit are still to come.
  change(s);
  rc = s.Insert(h);
  if (rc != 0) {
    tmAbort(txn);
    return as::RecordFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus);
  }
  return as::EndOwnTxn(__FILE__, __LINE__, txn);
}

// HiLo64 is built with the low half first, the reverse of tbInt64Column, which takes the high half
// first. Swapping the halves would compile without complaint and give wildly wrong sizes.
double Mb(uint64_t bytes) {
  return I64toMB(HiLo64{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)});
}

// The volume counts of every pool, rebuilt from the status rows: the
// server role keeps them in memory only, so that at start-up they are what
// the catalogue holds (volumes defined, those without data or pending,
// those taken from scratch; none reserved by a store yet), and a deletion
// after the start lowers counts that include its volume. The storage agent
// has its counts from its database server.
int RebuildPoolCounts(const std::vector<as::StatusRow>& rows) {
  struct Counts {
    int32_t defined = 0, empty = 0, scratch = 0;
  };
  // A pool gets an entry only through a volume row, so a pool without volumes keeps the counts it
  // already has. Totals are gathered here first and stored in the pool descriptors in one pass
  // under the mutex.
  std::map<int32_t, Counts> pools;
  MutexHandle* m = as::Mutex();
  for (const as::StatusRow& s : rows) {
    Counts& c = pools[s.Int(ST_POOLID)];
    c.defined += 1;
    // Counted empty as the volume's changes count it: no bytes written, or
    // pending, or (a class that cannot reclaim) full with nothing left.
    bool empty = s.U64(ST_BYTESWRITTEN) == 0 || s.Int(ST_FULLSTATE) == -1;
    // Only a volume that is full, has bytes written and has no physical occupancy left needs the
    // device class. With 500 bytes written, state 1 and occupancy 0 it counts as empty if the
    // class cannot reclaim, and as not empty if it can.
    if (!empty && s.Int(ST_FULLSTATE) == 1 && s.U64(ST_PHYSOCC) == 0) {
      char className[AS_CLASS_NAME_SIZE] = "";
      // The mutex covers only the copying of the class name out of the pool descriptor. The device
      // layer is asked after its release, so that call does not hold up other users of the pools.
      pkAcquireMutex(m);
      bool found = as::PoolClassName(s.Int(ST_POOLID), className, nullptr, nullptr);
      pkReleaseMutex(m);
      empty = found && as::Device().testDevClassReclaim(className) == 0;
    }
    if (empty) c.empty += 1;
    if (s.Int(ST_SCRATCH) != 0) c.scratch += 1;
  }
  pkAcquireMutex(m);
  for (const auto& [poolId, c] : pools) {
    ssPoolDesc* p = AsStoreFindPool(poolId);
    // Volumes that refer to a pool without a descriptor make the whole start-up pass fail. Pools
    // earlier in the map have their new counts by then, and the mutex must be released before
    // returning.
    if (p == nullptr || p->asExt == nullptr) {
      pkReleaseMutex(m);
      OUT_DIAG("Error locating storage pool id %d.", poolId);
      return AS_INTERNAL;
    }
    p->asExt->definedVols = c.defined;
    p->asExt->emptyVols = c.empty;
    p->asExt->scratchVols = c.scratch;
    p->asExt->reservedScratchVols = 0;
    TRACE(TR_ASVOL, "Pool %d counts at start-up: %d defined, %d empty, %d scratch.\n", poolId, c.defined, c.empty,
          c.scratch);
  }
  pkReleaseMutex(m);
  return 0;
}

}  // namespace

// Reads every status row, sets the pool counts in the server role, then goes through the rows
// again to report restricted access and delete empty scratch volumes. An unknown pool ends the
// pass with AS_INTERNAL, whereas a failed deletion of one volume does not stop it.
int AsVolRestart() {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return AS_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (as::Open(txn, kAsVolStatus, &h) != 0) {
    tmAbort(txn);
    return AS_INTERNAL;
  }
  // Null bounds with zero columns on both sides select the whole table.
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsVolStatus);
    tmAbort(txn);
    return AS_NO_MEMORY;
  }
  // The rows are collected before anything is done with them, so the deletions below do not change
  // the table under a running scan.
  std::vector<as::StatusRow> rows;
  std::vector<unsigned char> buffer(8192);
  for (;;) {
    ColumnVector cols[ST_COLUMNS]{};
    if (tbFetchNext(h, cols, buffer.data(), static_cast<int>(buffer.size())) != 0) break;
    rows.emplace_back();
    rows.back().row.Take(cols);
  }
  MutexHandle* m = as::Mutex();
  // Has to come before the loop below, whose deletions are meant to start from counts that still
  // include the deleted volumes.
  if (pkIsServerRole() != 0 && RebuildPoolCounts(rows) != 0) {
    tmAbort(txn);
    return AS_INTERNAL;
  }
  for (as::StatusRow& s : rows) {
    std::string name = s.row.Text(ST_VOLNAME);
    switch (s.Int(ST_ACCESS)) {
      case VOL_UNAVAILABLE: outMsgf(1412, name.c_str()); break;
      case VOL_DESTROYED: outMsgf(1415, name.c_str()); break;
      // A read-only volume gets message 1414 if its error state is set and 1413 if not. Read/write
      // and offsite volumes are passed over in silence.
      case VOL_READONLY: outMsgf(s.Int(ST_ERRORSTATE) != 0 ? 1414 : 1413, name.c_str()); break;
      default: break;
    }
    char className[AS_CLASS_NAME_SIZE] = "";
    pkAcquireMutex(m);
    bool found = as::PoolClassName(s.Int(ST_POOLID), className, nullptr, nullptr);
    pkReleaseMutex(m);
    if (!found) {
      tmAbort(txn);
      OUT_DIAG("Error locating storage pool id %d.", s.Int(ST_POOLID));
      return AS_INTERNAL;
    }
    const bool reclaim = as::Device().testDevClassReclaim(className) != 0;
    const uint64_t phys = s.U64(ST_PHYSOCC);
    // All four conditions are needed: the volume came from scratch, is neither full nor pending
    // (state 0), occupies nothing, and its class can reclaim. Bytes written are not looked at, so
    // a volume that was written and then emptied qualifies too.
    if (s.Int(ST_SCRATCH) != 0 && s.Int(ST_FULLSTATE) == 0 && phys == 0 && reclaim) {
      // Each deletion gets its own transaction, so one that fails is rolled back alone and those
      // already committed stand.
      tmTxnDesc* t2 = nullptr;
      if (tmBeginNamed(__FILE__, __LINE__, &t2) != 0) {
        tmAbort(txn);
        OUT_DIAG("Error beginning transaction.~");
        return AS_INTERNAL;
      }
      int32_t volId = 0;
      // The id comes back through the last argument and starts at 0, the value AsEndDeleteVol gets
      // if DeleteScratch fails before setting it. AsEndDeleteVol is called on every outcome, after
      // the transaction has ended, with 0 for a commit and 1 for a failure.
      if (DeleteScratch(t2, name.c_str(), &volId) != 0) {
        tmAbort(t2);
        AsEndDeleteVol(volId, 1);
      } else if (as::EndOwnTxn(__FILE__, __LINE__, t2) == 0) {
        AsEndDeleteVol(volId, 0);
      } else {
        AsEndDeleteVol(volId, 1);
      }
    }
    if (s.Int(ST_FULLSTATE) == 1 && phys == 0 && !reclaim) outMsgf(1344, name.c_str());
  }
  tmEnd(txn);
  return 0;
}

// Changes access on request, refusing with AS_VOL_IN_USE while the volume is acquired or leased.
// It works in the caller's transaction and neither commits nor aborts it; once that has ended, the
// caller passes the outcome to AsEndUpdateVolAccess.
int AsUpdateVolAccess(tmTxnDesc* transaction, int32_t volId, int32_t access, const char* location,
                      const PackedDate* moveDate, int32_t moveState) {
  MutexHandle* m = as::Mutex();
  if (m == nullptr) return AS_INTERNAL;
  // Both lookups are made under one hold of the mutex so that they describe the same moment. It is
  // released before the volume locks are requested, because those may have to wait.
  pkAcquireMutex(m);
  bool acquired = AsFindVol(volId) != nullptr;
  bool leased = AsStoreFindLeasedVol(volId) != nullptr;
  pkReleaseMutex(m);
  if (acquired) {
    TRACE(TR_ASVOL, "Volid %d in use:\n", volId);
    return AS_VOL_IN_USE;
  }
  if (leased) {
    TRACE(TR_ASVOL, "Volid %d leased\n", volId);
    return AS_VOL_IN_USE;
  }
  if (AsLockVolRoot(transaction, AS_IX) != 0 || AsLockVolId(transaction, volId, AS_X) != 0) return AS_LOCK_REFUSED;
  // Returning a volume to read/write also clears its error state (0); any other access leaves the
  // error state as it is (-1).
  return AsSetVolAccess(transaction, volId, access, location, access == VOL_READWRITE ? 0 : -1, moveDate, moveState);
}

// Expects the exclusive volume lock to be held already. The arguments have their own values for
// "leave alone": -999 for access and moveState, -1 for errorFlag, null for location and moveDate.
// A result of AS_VOL_DELETED means that the change led to the volume's deletion in this same
// transaction, so callers must not treat every nonzero code as a failure.
int AsSetVolAccess(tmTxnDesc* transaction, int32_t volId, int32_t access, const char* location, int32_t errorFlag,
                   const PackedDate* moveDate, int32_t moveState) {
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsVolStatus, &h) != 0) return AS_INTERNAL;
  as::StatusRow s;
  int rc = s.Read(h, volId, true);
  if (rc == TB_NOT_FOUND) return AS_VOL_NOT_FOUND;
  if (rc != 0) return as::RecordFailure(__FILE__, __LINE__, 104, rc, kAsVolStatus);
  const int oldAccess = s.Int(ST_ACCESS);
  const int oldError = s.Int(ST_ERRORSTATE);
  // A volume that is already offsite skips the device query. For others, a class that the device
  // layer reports as a server cannot be given offsite access.
  if (oldAccess != VOL_OFFSITE) {
    int isServer = 0;
    if (as::Device().getServerName(nullptr, s.Int(ST_CLASSID), &isServer, nullptr) != 0) {
      OUT_DIAG("Error deterining volume device type.~");
      return AS_INTERNAL;
    }
    if (isServer != 0 && access == VOL_OFFSITE) return AS_OFFSITE_SERVER;
  }
  if (access != -999) s.row.SetShort(ST_ACCESS, access);
  if (errorFlag != -1) s.row.SetShort(ST_ERRORSTATE, errorFlag);
  if (location != nullptr) s.row.SetText(ST_LOCATION, location);
  // Only a flag of 1 counts as a write error; setting the state to 0 leaves the running total as
  // it was.
  if (errorFlag == 1) s.row.SetInt(ST_WRITEERRORS, s.Int(ST_WRITEERRORS) + 1);
  if (moveState != -999) s.row.SetShort(ST_MOVESTATE, moveState);
  if (moveDate != nullptr) {
    unsigned char bytes[PACKED_DATE_LENGTH];
    DateToBytes(*moveDate, bytes);
    s.row.SetText(ST_MOVEDATE, std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
  }
  rc = s.Insert(h);
  if (rc != 0) return as::RecordFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus);

  // Read back from the edited row rather than taken from the argument, which may be -999. With
  // -999 the new access is simply the old one.
  const int newAccess = s.Int(ST_ACCESS);
  const bool scratchNotFull = s.Int(ST_SCRATCH) != 0 && s.Int(ST_FULLSTATE) == 0;
  // Three changes can lead to deletion: the volume ends up destroyed; a scratch volume in state 0
  // comes back from offsite; or such a volume goes from read-only with an error to read/write. In
  // each case nothing may be written on it: a destroyed volume with 1 byte written stays.
  bool candidate = newAccess == VOL_DESTROYED;
  if (oldAccess == VOL_OFFSITE && scratchNotFull &&
      (newAccess == VOL_READWRITE || newAccess == VOL_READONLY || newAccess == VOL_UNAVAILABLE))
    candidate = true;
  if (oldAccess == VOL_READONLY && oldError != 0 && newAccess == VOL_READWRITE && scratchNotFull) candidate = true;
  if (!candidate || s.U64(ST_BYTESWRITTEN) != 0) return 0;
  std::string name = s.row.Text(ST_VOLNAME);
  int32_t id = 0;
  // Scratch volumes are deleted by the name in the status row. Others go through the store, which
  // is asked for its own name for the volume first.
  if (s.Int(ST_SCRATCH) != 0) {
    rc = DeleteScratch(transaction, name.c_str(), &id);
  } else {
    char full[SS_VOL_NAME_SIZE] = "";
    rc = AsStoreGetVolName(transaction, volId, full);
    if (rc == 0) rc = AsStoreDeleteVolume(transaction, full);
  }
  switch (rc) {
    case 0: case AS_VOL_DELETED: return AS_VOL_DELETED;
    // The volume could not be deleted because it is in use, but the access change already written
    // to the row still stands, so this is reported as success.
    case AS_VOL_IN_USE: return 0;
    case AS_VOL_HAS_DATA: case AS_VOL_OFFSITE: case AS_DELETE_REFUSED: case AS_LOCK_REFUSED: case AS_NO_MEMORY:
    case AS_NO_LOG_SPACE: case AS_NO_DB_SPACE: case AS_INTERNAL:
      return rc;
    default: OUT_DIAG("Unknown result code (%d) while deleting a volume.~", rc); return rc;
  }
}

// To be called after the access transaction has ended. A rolled-back change affects nobody, so it
// returns at once. Otherwise it finishes a possible deletion, marks the current holder for
// preemption if the new access forbids its mode, and ends the waiting requests that can no longer
// be met.
void AsEndUpdateVolAccess(int32_t volId, int32_t access, int aborted) {
  if (aborted != 0) return;
  AsEndDeleteVol(volId, aborted);
  MutexHandle* m = as::Mutex();
  if (m == nullptr || AsAnchor() == nullptr) return;
  // Mode 1 requests need read/write access, while mode 0 requests also work on a read-only volume.
  // Making a volume read-only therefore ends only the mode 1 requests.
  const bool noInput = access == VOL_UNAVAILABLE || access == VOL_OFFSITE || access == VOL_DESTROYED;
  const bool noOutput = access != VOL_READWRITE;
  pkAcquireMutex(m);
  asVolDesc* d = AsFindVol(volId);
  if (d != nullptr) {
    if ((d->mode == 1 && noOutput) || (d->mode == 0 && noInput)) d->preemptAccess = 1;
    asVolReq* prev = nullptr;
    for (asVolReq* w = d->waitHead; w != nullptr;) {
      // Saved before the request is unlinked, because its next pointer is cleared below.
      asVolReq* next = w->next;
      bool end = (w->mode == 1 && noOutput) || (w->mode == 0 && noInput);
      if (end) {
        if (prev != nullptr) prev->next = next;
        else d->waitHead = next;
        // Keeps head, tail and count in step. With waiters A (mode 1), B (mode 0) and C (mode 1)
        // and a change to read-only, A and C go: head and tail both end at B and waiters falls
        // from 3 to 1. When the last one goes, prev is null and so is the tail.
        if (d->waitTail == w) d->waitTail = prev;
        --d->waiters;
        w->next = nullptr;
        w->result = w->mode == 1 ? AS_NO_VOLUME : AS_VOL_UNAVAILABLE;
        // The result and the done flag are set before the signal, all under the mutex, so the
        // woken thread finds its answer complete.
        w->done = 1;
        pkSignalCondition(&w->cond);
      } else {
        prev = w;
      }
      w = next;
    }
  }
  pkReleaseMutex(m);
}

// Checks whether a lease may be given, without recording anything itself. Modes other than 1 and
// 2, and a null lease, need no check and succeed. The volume must not be acquired here or, by
// AsFindVolRemote, elsewhere; the share locks last only as long as the check's own transaction.
int AsLeaseVol(ssLeasedVol* lease) {
  if (lease == nullptr || (lease->mode != 1 && lease->mode != 2)) return 0;
  MutexHandle* m = as::Mutex();
  if (m == nullptr) return AS_INTERNAL;
  pkAcquireMutex(m);
  bool acquired = AsFindVol(lease->volId) != nullptr;
  pkReleaseMutex(m);
  if (acquired) return AS_VOL_IN_USE;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return AS_INTERNAL;
  }
  if (AsLockVolRoot(txn, AS_IS) != 0 || AsLockVolId(txn, lease->volId, AS_S) != 0) {
    tmAbort(txn);
    return AS_LOCK_REFUSED;
  }
  int elsewhere = 0;
  int rc = AsFindVolRemote(txn, lease->volId, &elsewhere);
  if (rc != 0 || elsewhere != 0) {
    tmAbort(txn);
    return rc != 0 ? rc : AS_VOL_IN_USE;
  }
  return as::EndOwnTxn(__FILE__, __LINE__, txn);
}

// AsLeaseVol leaves nothing behind once its transaction has ended, so there is nothing to undo.
void AsUnleaseVol(ssLeasedVol*) {}

// Returns nothing: a failure at any step rolls back and leaves the row as it was, without the
// message that the volume was marked.
void AsSetVolWriteError(int32_t volId) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return;
  if (AsLockVolRoot(txn, AS_IX) != 0 || AsLockVolId(txn, volId, AS_X) != 0) {
    tmAbort(txn);
    return;
  }
  TableHandle* h = nullptr;
  as::StatusRow s;
  if (as::Open(txn, kAsVolStatus, &h) != 0 || s.Read(h, volId, false) != 0) {
    tmAbort(txn);
    return;
  }
  // Only a read/write volume is turned read-only. One with another access, such as offsite, keeps
  // it through -999 and just gets the error state and one more write error.
  int access = s.Int(ST_ACCESS) == VOL_READWRITE ? VOL_READONLY : -999;
  if (AsSetVolAccess(txn, volId, access, nullptr, 1, nullptr, -999) != 0) {
    tmAbort(txn);
    return;
  }
  if (as::EndOwnTxn(__FILE__, __LINE__, txn) == 0) outMsgf(1411, s.row.Text(ST_VOLNAME).c_str());
}

void AsSetVolReadDate(int32_t volId, int readError) {
  bool madeReadOnly = false;
  std::string name;
  int rc = OwnChange(
      volId,
      [&](as::StatusRow& s) {
        SetToday(s, ST_LASTREAD);
        if (readError == 0) return;
        int before = s.Int(ST_READERRORS);
        s.row.SetInt(ST_READERRORS, before + 1);
        // The test uses the count before this error. A read/write volume with 5 earlier errors
        // goes to 6 and keeps its access; with 6 it goes to 7 and becomes read-only. The read date
        // is set with or without an error.
        if (before > kReadErrorsBeforeReadOnly && s.Int(ST_ACCESS) == VOL_READWRITE) {
          s.row.SetShort(ST_ACCESS, VOL_READONLY);
          madeReadOnly = true;
        }
      },
      &name);
  // Reported only after a successful commit, since the flag was set before the outcome was known.
  if (rc == 0 && madeReadOnly) outMsgf(1417, name.c_str());
}

int AsUpdateMountCount(int32_t volId) {
  return OwnChange(
      volId,
      [](as::StatusRow& s) {
        s.row.SetInt(ST_TIMESMOUNTED, s.Int(ST_TIMESMOUNTED) + 1);
        // A mount shows that the volume is back in the library, so state 9 becomes 8, the stored
        // location is cleared and the move date is set to today. The null test keeps a row without
        // a move state from being read as a number.
        if (!s.row.Null(ST_MOVESTATE) && s.Int(ST_MOVESTATE) == kMoveMountableNotInLib) {
          s.row.SetShort(ST_MOVESTATE, kMoveMountableInLib);
          s.row.SetNull(ST_LOCATION);
          SetToday(s, ST_MOVEDATE);
        }
      },
      nullptr);
}

int AsUpdateEmptyVol(int32_t volId, const char* homePos, int homePosLen, const unsigned char* attribs, int attribLen,
                     uint32_t estCapLow, uint32_t estCapHigh, int twoSided) {
  // Lengths are checked before a transaction is begun, so out-of-range values change nothing. A
  // null pointer or a length of 0 is accepted and clears the column instead.
  if (homePosLen < 0 || homePosLen > AS_POSITION_SIZE || attribLen < 0 || attribLen > AS_VOLATTR_SIZE)
    return AS_INTERNAL;
  return OwnChange(
      volId,
      [&](as::StatusRow& s) {
        if (homePos != nullptr && homePosLen > 0)
          s.row.SetText(ST_APPENDPOS, std::string(homePos, static_cast<size_t>(homePosLen)));
        else s.row.SetNull(ST_APPENDPOS);
        if (attribs != nullptr && attribLen > 0)
          s.row.SetText(ST_VOLATTR, std::string(reinterpret_cast<const char*>(attribs), static_cast<size_t>(attribLen)));
        else s.row.SetNull(ST_VOLATTR);
        s.row.Set(ST_ESTCAP, tbInt64Column(estCapHigh, estCapLow));
        s.row.SetShort(ST_TWOSIDED, twoSided != 0 ? 1 : 0);
      },
      nullptr);
}

// Fills the status under share locks that it releases itself on every path. A volume without a row
// is no error: the result is 0 and the structure keeps its initial values, zeros with one side.
int AsGetVolStatus(tmTxnDesc* transaction, int32_t volId, AsVolStatus* status) {
  if (status == nullptr) return AS_INTERNAL;
  std::memset(status, 0, sizeof *status);
  status->numSides = 1;
  int rc = AsLockVolRoot(transaction, AS_IS);
  if (rc != 0) return rc;
  rc = AsLockVolId(transaction, volId, AS_S);
  if (rc != 0) {
    AsUnlockVolRoot(transaction);
    return rc;
  }
  // Releases the volume before the root, the reverse of the order of locking, and passes the
  // result through so that each return can be a single statement.
  auto unlock = [&](int result) {
    AsUnlockVolId(transaction, volId);
    AsUnlockVolRoot(transaction);
    return result;
  };
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsVolStatus, &h) != 0) return unlock(AS_INTERNAL);
  as::StatusRow s;
  rc = s.Read(h, volId, false);
  if (rc == TB_NOT_FOUND) return unlock(0);
  if (rc != 0) return unlock(as::RecordFailure(__FILE__, __LINE__, 106, rc, kAsVolStatus));
  status->access = s.Int(ST_ACCESS);
  status->scratch = s.Int(ST_SCRATCH) != 0 ? 1 : 0;
  status->errorState = s.Int(ST_ERRORSTATE) != 0 ? 1 : 0;
  status->numSides = s.Int(ST_TWOSIDED) != 0 ? 2 : 1;
  status->timesMounted = s.Int(ST_TIMESMOUNTED);
  status->writePass = s.Int(ST_WRITEPASS);
  status->writeErrors = s.Int(ST_WRITEERRORS);
  status->readErrors = s.Int(ST_READERRORS);
  status->lastWriteDate = DateOf(s, ST_LASTWRITE);
  status->lastReadDate = DateOf(s, ST_LASTREAD);
  status->pendingDate = DateOf(s, ST_PENDINGDATE);
  status->moveDate = DateOf(s, ST_MOVEDATE);
  std::snprintf(status->location, sizeof status->location, "%s", s.row.Text(ST_LOCATION).c_str());
  status->moveState = s.row.Null(ST_MOVESTATE) ? 0 : s.Int(ST_MOVESTATE);
  const uint64_t w = s.U64(ST_BYTESWRITTEN), a = s.U64(ST_PHYSOCC);
  // Logical occupancy is used for the reclaim figures only if it is present and below the physical
  // one; otherwise the physical value stands in, so it cannot exceed what is occupied.
  uint64_t l = a;
  if (!s.row.Null(ST_LOGOCC) && s.U64(ST_LOGOCC) < a) l = s.U64(ST_LOGOCC);
  const int full = s.Int(ST_FULLSTATE);
  if (full == 1) {
    status->status = 2;
    // A full volume's capacity is what was written to it. With 1000 MB written, 600 occupied and
    // 500 logical, it is 60 percent used and 50 percent reclaimable. The test on the capacity
    // avoids a division by zero.
    status->estCapMB = Mb(w);
    if (status->estCapMB > 0) {
      status->pctUtil = Mb(a) * 100.0 / Mb(w);
      status->pctReclaim = (Mb(w) - Mb(l)) * 100.0 / Mb(w);
    }
  } else if (full == -1) {
    status->status = 3;
  } else if (w != 0) {
    // A filling volume is measured against the larger of its estimate and the bytes written. With
    // 400 MB written, an estimate of 1000, 300 occupied and 200 logical, it is 30 percent used and
    // 20 percent reclaimable. Offsite, the unwritten part counts as reclaimable too, which gives
    // 80 percent.
    uint64_t k = w > s.U64(ST_ESTCAP) ? w : s.U64(ST_ESTCAP);
    status->estCapMB = Mb(k);
    if (status->estCapMB > 0) {
      status->pctUtil = Mb(a) * 100.0 / Mb(k);
      status->pctReclaim = ((status->access == VOL_OFFSITE ? Mb(k) : Mb(w)) - Mb(l)) * 100.0 / Mb(k);
    }
    status->status = 1;
  }
  return unlock(0);
}

// Answers 0 for every kind of failure, including a refused lock and a missing row, so a caller
// cannot tell these from an access that forbids reading.
int AsIsVolReadAllowed(tmTxnDesc* transaction, int32_t volId) {
  if (AsLockVolRoot(transaction, AS_IS) != 0) return 0;
  if (AsLockVolId(transaction, volId, AS_S) != 0) {
    AsUnlockVolRoot(transaction);
    return 0;
  }
  TableHandle* h = nullptr;
  as::StatusRow s;
  int allowed = 0;
  if (tbOpen(transaction, kAsVolStatus, &h) == 0 && s.Read(h, volId, false) == 0)
    allowed = s.Int(ST_ACCESS) == VOL_READWRITE || s.Int(ST_ACCESS) == VOL_READONLY ? 1 : 0;
  AsUnlockVolId(transaction, volId);
  AsUnlockVolRoot(transaction);
  return allowed;
}
