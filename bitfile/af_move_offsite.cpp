// Offsite moves: a copy-pool volume that is offsite is emptied without
// being read. Its queue thread finds, for every bitfile on the offsite
// volumes, a copy that can be read: a disk copy goes to the disk store's
// transfer (deferred and flushed in batches), the first volume of a
// sequential copy is queued for the worker, which moves, through the move
// engine, the bitfiles whose copy lies on the offsite volumes back into
// their copy pool and deletes the offsite copies. Files that can be read
// nowhere are named (bitfile/README.md, "Offsite moves").
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/af_move.h"
#include "bitfile/af_remote_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

constexpr int kIntentShared = 1;
constexpr int kShared = 3;
// Rows read from one volume between two looks at the worker counts, which saves taking the mutex
// for each row.
constexpr int kWorkerCheck = 500;

// The high half counts in units of 2 to the power 32: hi 1 and lo 5 give 4294967301.
uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }
// The low half comes first in the initialiser; 4294967301 becomes low 5 and high 1.
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// A plain read, add and write; HandleOffsiteFile holds the copy mutex around it because other
// threads read the totals.
void Add(HiLo64* to, uint64_t v) { *to = H64(U64(*to) + v); }
// Read without a mutex, so it can be asked for every bitfile.
bool Cancelled(afMoveCtl* m) { return __atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0; }
bfCopyCtl* Ctl(afMoveCtl* m) { return static_cast<bfCopyCtl*>(m->copyCtl); }
// The two controls point at each other. moveHandle is set before the queue thread starts, copyCtl
// only in AfMoveOffsiteVolume, so the queue thread must take this direction.
afMoveCtl* MoveOf(bfCopyCtl* c) { return static_cast<afMoveCtl*>(c->moveHandle); }
unsigned Hi(uint64_t v) { return static_cast<unsigned>(v >> 32); }
unsigned Lo(uint64_t v) { return static_cast<unsigned>(v); }

// The array's size is deduced, so a longer text is cut to N - 1 characters and stays terminated.
// Null gives an empty string.
template <size_t N>
void CopyText(char (&target)[N], const char* text) {
  std::snprintf(target, N, "%s", text != nullptr ? text : "");
}

// The move control's offsite volume names.
int32_t NameCount(const afMoveCtl* m) {
  // The list ends with a null pointer; a move control without a list counts 0 names.
  int32_t n = 0;
  if (m->volList != nullptr)
    while (m->volList[n] != nullptr) ++n;
  return n;
}
// The name used in the messages about the whole move; without a list it is the current source
// volume's.
const char* FirstName(const afMoveCtl* m) {
  return m->volList != nullptr && m->volList[0] != nullptr ? m->volList[0] : m->srcVolName;
}

// Any count above 0 keeps the process from ending as successful and makes BfEndOffsiteMoveThread
// look for volumes that still hold files.
void CountUnreadable(afMoveCtl* m, int32_t files) {
  pkAcquireMutex(BfCopyMutex());
  m->unreadFiles += files;
  pkReleaseMutex(BfCopyMutex());
}

// The logical files of a bitfile that no onsite copy can give, each named
// in message 1172 (move data) or 1173 (reclamation): 0 or 87.
int ReportUnavailableBitfile(afMoveCtl* m, int32_t srvId, uint64_t bitfileId, const char* pool) {
  uint64_t* files = nullptr;
  int32_t count = 0;
  // Stands in as a list of one when the bitfile resolves to no others. It lives on the stack,
  // hence the tests against &self before each free.
  uint64_t self = bitfileId;
  // A failed lookup is treated like a bitfile without members: the bitfile itself is then looked
  // up in the catalogue.
  if (bfResolveSuperBitfile(m->transaction, srvId, bitfileId, &files, &count) != 0 || count == 0) {
    if (files != nullptr) PK_FREE(files);
    files = &self;
    count = 1;
  }
  auto* names = static_cast<ImResolvedObject*>(PK_ALLOC(sizeof(ImResolvedObject)));
  if (names == nullptr) {
    if (files != &self) PK_FREE(files);
    outMsgf(132, __FILE__, __LINE__, "ImResolvedObject", static_cast<int>(sizeof(ImResolvedObject)));
    return BF_NO_MEMORY;
  }
  int rc = 0;
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    // One buffer serves the whole loop and is cleared each time, so no text of the previous file
    // can appear in the next message.
    std::memset(static_cast<void*>(names), 0, sizeof *names);
    int irc = bf::Catalogue().imResolveObjectAll(m->transaction, files[i], 1, names);
    // Such a file gets no message, and the others of the bitfile are still named.
    if (irc == 8) continue;
    if (irc != 0) {
      OUT_DIAG("Unexpected result code %d getting object information.~", irc);
      rc = BF_INTERNAL;
      break;
    }
    switch (m->processClass) {
      case AF_MOVE_CLASS_DATA:
        outRptf(m->report, 1172, pool, names->nodeName, names->copyTypeText, names->fsName, names->objName,
                names->versionText);
        break;
      case AF_MOVE_CLASS_RECLAIM:
        outRptf(m->report, 1173, pool, names->nodeName, names->copyTypeText, names->fsName, names->objName,
                names->versionText);
        break;
      default: OUT_DIAG("Unexpected moveType %d.~", m->processClass); break;
    }
  }
  PK_FREE(names);
  if (files != &self) PK_FREE(files);
  return rc;
}

// The queue thread's step for one bitfile of an offsite volume (bitfile
// id 0: the disk transfer's last flush).
int HandleOffsiteFile(int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, bfVolList* queued) {
  // Order of attempts: transfer from disk, then queue a sequential volume, then count the bitfile
  // as unreadable and find out why. Returning 0 lets the walk go on without a message.
  afMoveCtl* m = MoveOf(c);
  tmTxnDesc* t = c->seekTxnId;
  if (Cancelled(m)) return 18;
  // A reclamation always asks for reconstruction, move data only when its move control says so.
  const int32_t reconstruct =
      m->processClass == AF_MOVE_CLASS_RECLAIM || (m->processClass == AF_MOVE_CLASS_DATA && m->reconstruct != 0);
  if (bitfileId != 0) {
    // A bitfile whose offsite copy is already gone (moved with an earlier
    // row of it) is not offered again.
    int must = 0;
    uint64_t alias = 0;
    int rc = BfTestOffsiteMoveFileEx(t, srvId, bitfileId, c, &must, &alias);
    if (rc == BF_LOCK_REFUSED) return rc;
    if (rc != 0 && rc != BF_NOT_FOUND) return rc;
    // Covers a bitfile that was not found as well as one with no segment on the listed offsite
    // volumes.
    if (must == 0) return 0;
  }
  TRACE(TR_AFMOVE, "HandleOffsiteFile: Transferring bitfile=%d.%d.\n", Hi(bitfileId), Lo(bitfileId));
  int32_t files = 0;
  uint64_t bytes = 0;
  // The list fields in the copy control carry the deferred disk bitfiles from one call to the
  // next, so one call's files and bytes need not belong to its own bitfile.
  int rc = BfTransferBitFile(t, m->session, srvId, bitfileId, c->sourcePoolId, c->targetPoolId, reconstruct, &files,
                             &bytes, &c->transferHead, &c->transferTail, &c->transferCount, &c->transferBytes);
  bool locked = false;
  switch (rc) {
    case 0: {
      pkAcquireMutex(BfCopyMutex());
      m->logFiles += files;
      Add(&m->logBytes, bytes);
      Add(&m->physBytes, bytes);
      // The totals are copied while the mutex is held, so the traces below show a matching pair.
      const int32_t total = m->logFiles;
      const uint64_t totalBytes = U64(m->logBytes);
      pkReleaseMutex(BfCopyMutex());
      TRACE(TR_AFMOVE, "HandleOffsiteFile: Transferred %d files,  total files %d.\n", files, total);
      TRACE(TR_AFMOVE, "HandleOffsiteFile: Transferred %d.%d bytes,  total bytes %d.%d.\n", Hi(bytes), Lo(bytes),
            Hi(totalBytes), Lo(totalBytes));
      return 0;
    }
    case 13:
    // Both results are returned as 13, on which QueueOffsiteVolumes reports message 1170 and ends
    // the walk.
    case 21: CountUnreadable(m, 1); return 13;
    case 18: return 18;
    case BF_LOCK_REFUSED:
      TRACE(TR_AFMOVE, "Disk file locked, bfId=%d.%d.\n", Hi(bitfileId), Lo(bitfileId));
      // A locked disk copy is not final: a sequential copy may still serve. The flag matters only
      // if none is found.
      locked = true;
      break;
    default: break;
  }
  // The last flush has no bitfile for which another copy could be sought, and having found nothing
  // is no error for it.
  if (bitfileId == 0) return rc == BF_NOT_FOUND ? 0 : rc;
  // Kept because rc is used again below, while result 15 of the transfer still decides the outcome
  // at the end.
  const int transferRc = rc;
  int32_t pool = 0, count = 0;
  int32_t* vols = nullptr;
  rc = BfGetBestMoveDataVols(t, srvId, bitfileId, &pool, &vols, &count);
  if (rc == 0 && count > 0 && vols != nullptr) {
    const int32_t volId = vols[0];
    PK_FREE(vols);
    // The list queued belongs to this thread alone and needs no mutex. It remembers the volumes
    // already queued, so many bitfiles on one volume queue it once.
    if (bfFindElement(volId, queued, bfFindEqual) != nullptr) return 0;
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    if (ssGetVolName(t, volId, name) != 0) std::snprintf(name, sizeof name, "(%d)", volId);
    bfVolElement* a = BfNewVolElement(volId, name, pool, AF_STRATEGY, 0, 0);
    // Each list needs its own element: one goes to the shared process list, the other to the
    // private list that the queue thread destroys at its end.
    bfVolElement* b = a != nullptr ? BfNewVolElement(volId, name, pool, AF_STRATEGY, 0, 0) : nullptr;
    if (b == nullptr) {
      if (a != nullptr) PK_FREE(a);
      return BF_NO_MEMORY;
    }
    bfVolListAdd(b, queued);
    pkAcquireMutex(BfCopyMutex());
    bfVolListAdd(a, &c->processVols);
    pkReleaseMutex(BfCopyMutex());
    TRACE(TR_AFMOVE, "Queuing volume %s(%d) for move data of offsite data.\n", name, volId);
    return 0;
  }
  // An array may have been returned even with an error or a count of 0.
  if (vols != nullptr) PK_FREE(vols);
  if (rc != 0 && rc != BF_NOT_FOUND) return rc;
  TRACE(TR_AFMOVE, "File not found in archive pool, bfId=%d.%d.\n", Hi(bitfileId), Lo(bitfileId));
  // Counted before the cause is known, so a locked, damaged or missing copy alike keeps the move
  // from ending as successful.
  CountUnreadable(m, 1);
  // The bitfile may be readable later, so its files are not named as unavailable; the caller
  // reports message 1169 and goes on.
  if (locked) return BF_LOCK_REFUSED;
  uint64_t primaryId = 0;
  int32_t primaryPool = 0, strategy = 0;
  rc = BfGetPrimaryPool(t, srvId, bitfileId, &primaryId, &primaryPool, &strategy);
  if (rc != 0) {
    OUT_DIAG("Unable to get name of primary pool.~");
    return rc;
  }
  char poolName[SS_QUERY_VOL_NAME_SIZE] = "";
  if (ssGetPoolName(t, primaryPool, poolName) != 0) std::snprintf(poolName, sizeof poolName, "(%d)", primaryPool);
  int damaged = 0;
  // The test takes the id under which the primary pool holds the bitfile, which can be an alias,
  // while the reports below use the id from the offsite volume.
  rc = bfIsBitfileDamaged(t, srvId, primaryId, primaryPool, strategy, &damaged);
  if (rc != 0) {
    TRACE(TR_AFMOVE, "Error from bfIsBitfileDamaged, bfId=%d.%d, rc=%d.\n", Hi(bitfileId), Lo(bitfileId), rc);
    return rc;
  }
  if (damaged != 0) {
    rc = AfReportDamagedBitfile(m, srvId, bitfileId, poolName);
    if (rc != 0)
      TRACE(TR_AFMOVE, "Error from ReportDamagedBitfile, bfId=%d.%d, rc=%d.\n", Hi(bitfileId), Lo(bitfileId), rc);
    return rc;
  }
  // The walk passes over 15 without a message; the bitfile has been counted above.
  if (transferRc == 15) return 15;
  return ReportUnavailableBitfile(m, srvId, bitfileId, poolName);
}

// Pending counts too: a worker that has not started yet will still need the queued volumes.
bool WorkersLeft(bfCopyCtl* c) {
  pkAcquireMutex(BfCopyMutex());
  const bool left = c->procPending != 0 || c->procActive != 0;
  pkReleaseMutex(BfCopyMutex());
  return left;
}

void QueueInternal() {
  OUT_DIAG("Error queuing volumes for offsite move data. Move data processing may be incomplete.~");
}

// The walk of the offsite volumes: true when it reached the last one.
bool QueueOffsiteVolumes(bfCopyCtl* c, bfVolList* queued) {
  afMoveCtl* m = MoveOf(c);
  tmTxnDesc* t = c->seekTxnId;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAfVolSegments, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfVolSegments);
    QueueInternal();
    return false;
  }
  // The position is a volume id and not an element, because the mutex is released while a volume
  // is examined.
  int32_t last = INT_MIN, checked = 0;
  for (;;) {
    pkAcquireMutex(BfCopyMutex());
    const bool left = c->procPending != 0 || c->procActive != 0;
    bfVolElement* e = left ? bfFindElement(last, &c->checkVols, bfFindGreater) : nullptr;
    const int32_t volId = e != nullptr ? e->volId : 0;
    // Id and name are copied under the mutex; the element itself is not touched after the release.
    std::string name = e != nullptr ? e->volName : "";
    pkReleaseMutex(BfCopyMutex());
    if (!left) {
      TRACE(TR_AFMOVE, "Queue thread ending prematurely.\n");
      return false;
    }
    if (e == nullptr) break;
    last = volId;
    ++checked;
    TRACE(TR_AFMOVE, "Checking offsite volume %s(%d).\n", name.c_str(), volId);
    // The same one-column key is the lower and the upper bound, so the fetches give the rows of
    // this volume alone.
    ColumnVector key[1] = {tbInt32Column(volId)};
    if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfVolSegments);
      QueueInternal();
      return false;
    }
    int counter = 0;
    for (;;) {
      // The check comes at the 501st row. If no worker is left, the walk ends as incomplete.
      if (++counter > kWorkerCheck) {
        counter = 0;
        if (!WorkersLeft(c)) return false;
      }
      // The root lock covers a single fetch and is given up before the bitfile is handled, so it
      // is not held during a transfer.
      if (AfLockBfRoot(t, kShared) != 0) {
        OUT_DIAG("Lock conflict queuing volumes for offsite move data.  Move data processing may be incomplete.~");
        return false;
      }
      ColumnVector row[7]{};
      rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      AfUnlockBfRoot(t);
      if (rc == TB_NOT_FOUND) {
        rc = 0;
        break;
      }
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, kAfVolSegments);
        QueueInternal();
        return false;
      }
      const int32_t srvId = tbIntColumn(row[4], 0);
      const uint64_t bitfileId = af::Get64(row[5]);
      rc = HandleOffsiteFile(srvId, bitfileId, c, queued);
      // Results 13 and 18 end the whole walk. The others, including a refused lock and unexpected
      // errors, cost just this bitfile, and the next row follows.
      switch (rc) {
        case 0:
        case 15: break;
        case 1: TRACE(TR_AFMOVE, "Bitfile not found %d.%d.\n", Hi(bitfileId), Lo(bitfileId)); break;
        case BF_LOCK_REFUSED:
          outRptf(m->report, 1169);
          TRACE(TR_AFMOVE, "Bitfile not locked %d.%d.\n", Hi(bitfileId), Lo(bitfileId));
          break;
        case 13: outRptf(m->report, 1170, c->targetPool); return false;
        case 18: return false;
        default:
          OUT_DIAG("Error %d queuing storage pool volumes for offsite move data.  Move Data processing may be "
                   "incomplete.~",
                   rc);
          break;
      }
    }
    TRACE(TR_AFMOVE, "Done fetching from offsite volume %d, rc=%d.\n", volId, rc);
  }
  TRACE(TR_AFMOVE, "Finished checking offsite volumes, count=%d.\n", checked);
  return true;
}

int AfMoveOffsiteQueueThread(void* argument) {
  auto* c = static_cast<bfCopyCtl*>(argument);
  bfVolList queued{};
  if (bfVolListInit(&queued) == 0) {
    if (QueueOffsiteVolumes(c, &queued)) {
      TRACE(TR_AFMOVE, "Queue thread ending for offsite move data.\n");
      // Only a completed walk flushes the deferred disk bitfiles. After an early end they stay on
      // the transfer list, which is freed with the copy control. Result 18 is a cancel and not
      // logged as an error.
      int rc = HandleOffsiteFile(0, 0, c, &queued);
      if (rc != 0 && rc != 18)
        OUT_DIAG("Error %d queuing storage pool volumes for offsite move data.  Move Data processing may be "
                 "incomplete.~",
                 rc);
    }
    bfDestroyVolList(&queued);
  } else {
    QueueInternal();
  }
  // Must be the thread's last use of c: if no worker is pending or active, this call frees it.
  BfEndOffsiteMoveThread(c, 0);
  return 0;
}

// Waits, under the mutex, for the queue thread to examine every offsite
// volume (a cancelled move's queue thread ends at its next bitfile; it
// uses the move control until then): false when the move was cancelled.
bool WaitForQueue(afMoveCtl* m, bfCopyCtl* c) {
  // The flag is tested again after each wake-up, and a queue thread that has already ended causes
  // no wait at all.
  pkAcquireMutex(BfCopyMutex());
  while (c->queueThread != 0) pkWaitCondition(&c->queueCond, BfCopyMutex());
  pkReleaseMutex(BfCopyMutex());
  return !Cancelled(m);
}

// The volumes that the move of a process volume needs besides it.
void ReportNeededVols(afMoveCtl* m, bfCopyCtl* c) {
  int32_t* ids = nullptr;
  int32_t count = 0;
  // This is advance notice only, so a failure here is passed over and the volume is moved all the
  // same.
  if (AfGetVolList(m->transaction, m->srcVolId, c, &ids, &count) != 0) {
    if (ids != nullptr) PK_FREE(ids);
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    // The process volume itself and empty entries are not worth a message.
    if (ids[i] == m->srcVolId || ids[i] == 0) continue;
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    if (ssGetVolName(m->transaction, ids[i], name) != 0) continue;
    outRptf(m->report, m->processClass == AF_MOVE_CLASS_DATA ? 1157 : 1044, name);
  }
  if (count > 0) bf::Neighbours().asExpectedUse(m->transaction, ids, count);
  if (ids != nullptr) PK_FREE(ids);
}

// Moves every queued process volume: 0 or the move's result.
int MoveProcessVolumes(afMoveCtl* m, bfCopyCtl* c, bool reclamation) {
  // The callers wait for the queue thread first, so finding no volume means that the work is done
  // and not that more may come.
  for (;;) {
    int found = 0;
    int rc = AfSelectProcessVol(m, &found);
    if (rc != 0) return rc;
    if (found == 0) {
      if (reclamation)
        TRACE(TR_AFMOVE, "Offsite reclamation process %d ending - no volumes available.\n", m->processNumber);
      else
        TRACE(TR_AFMOVE, "Offsite move data process %d ending - no volumes available.\n", m->processNumber);
      return 0;
    }
    ReportNeededVols(m, c);
    rc = AfMoveVolume(m);
    const char* poolName = m->pool != nullptr ? m->pool->name : "";
    if (reclamation)
      TRACE(TR_AFMOVE, "Process %d done copying data from volume %s(%d), pool %s(%d).\n", m->processNumber,
            m->srcVolName, m->srcVolId, poolName, m->srcPoolId);
    else
      TRACE(TR_AFMOVE, "Process %d done moving data from offsite volume %s(%d), copy pool %s(%d).\n",
            m->processNumber, m->srcVolName, m->srcVolId, poolName, m->srcPoolId);
    // The first failure ends the loop; volumes still on the process list are not tried.
    if (rc != 0) return rc;
  }
}

// A move data's move control that no worker took over (a reclamation's
// belongs to the reclamation).
void DropMoveData(afMoveCtl* m) {
  // For exits before a worker thread owns the move control. It aborts the transaction and frees
  // the name list and m, but does not touch the session.
  if (m->processClass != AF_MOVE_CLASS_DATA) return;
  if (m->transaction != nullptr) tmAbort(m->transaction);
  if (m->volList != nullptr) PK_FREE(m->volList);
  PK_FREE(m);
}

bool Unreadable(afMoveCtl* m) {
  pkAcquireMutex(BfCopyMutex());
  const bool any = m->unreadFiles > 0;
  pkReleaseMutex(BfCopyMutex());
  return any;
}

// The worker thread of an offsite move data. It owns m and frees it in finish, so every way out
// has to go through there.
int AfMoveOffsiteVolumeThread(void* argument) {
  auto* m = static_cast<afMoveCtl*>(argument);
  bfCopyCtl* c = Ctl(m);
  auto finish = [&](int rc, bool success) {
    if (m->processNumber != 0) procEndProcess(m->processNumber, success ? 1 : 0);
    // This may be the last thread of the move, and then the call reads m's unreadable count and
    // volume list and frees c. Hence m is freed after it, and c is not used again.
    BfEndOffsiteMoveThread(c, 1);
    if (m->transaction != nullptr) tmAbort(m->transaction);
    m->transaction = nullptr;
    // With a waiting caller and a failure, the caller ends the session.
    if (rc == 0 || m->report == nullptr) bfEndSession(m->session);
    m->session = nullptr;
    if (m->volList != nullptr) PK_FREE(m->volList);
    PK_FREE(m);
    return rc;
  };
  // Nothing has been moved by this thread yet, so a cancel is reported and returned as 18.
  if (!WaitForQueue(m, c)) {
    outRptf(m->report, 1143, FirstName(m));
    return finish(18, false);
  }
  TRACE(TR_AFMOVE, "Beginning offsite move data thread.\n");
  const int rc = MoveProcessVolumes(m, c, false);
  // A negative number means that the result has no message of its own; it is logged and reported
  // with 1156.
  int message = AfMoveDataEndMessage(rc);
  if (message < 0) {
    OUT_DIAG("Unexpected result code (%d) for Move Data.~", rc);
    message = 1156;
  }
  outRptf(m->report, message, FirstName(m));
  // A move that ran through still ends as unsuccessful if a bitfile could not be read. The count
  // is taken before finish frees m.
  return finish(rc, rc == 0 && !Unreadable(m));
}

// Frees what is left on the copy control's transfer list.
void FreeTransferList(bfCopyCtl* c) {
  // Holds entries when the walk ended before the last flush. The successor is read before its
  // element is freed, and the fields are reset so that no freed element stays reachable.
  for (dfBitfile* b = c->transferHead; b != nullptr;) {
    dfBitfile* next = b->next;
    DfFreeBitfile(b);
    b = next;
  }
  c->transferHead = c->transferTail = nullptr;
  c->transferCount = 0;
  c->transferBytes = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The copy control of an offsite move
// ---------------------------------------------------------------------------

int bfBeginOffsiteVolumeMove(int32_t sourcePoolId, int32_t targetPoolId, const char* sourcePool,
                             const char* targetPool, const int32_t* volIds, const char* const* volNames,
                             int32_t volCount, afMoveCtl* moveControl, bfCopyCtl** control, OutputStream* stream) {
  *control = nullptr;
  auto* c = static_cast<bfCopyCtl*>(PK_ALLOC(sizeof(bfCopyCtl)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfCopyCtl", static_cast<int>(sizeof(bfCopyCtl)));
    return BF_NO_MEMORY;
  }
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  std::memcpy(c->eyeCatcher, "BFCOPYCT", 8);
  c->operation = BF_COPY_KIND_OFFSITE;
  c->strategy = AF_STRATEGY;
  c->preview = BF_COPY_RUN;
  // The worker is counted before the queue thread starts; with 0 pending and 0 active that thread
  // would stop at once. It also keeps the copy control alive until bfOffsiteMoveVolume takes over.
  c->procPending = 1;
  c->stream = stream;
  c->ownerThread = pkGetThreadId();
  c->sourcePoolId = sourcePoolId;
  c->targetPoolId = targetPoolId;
  CopyText(c->sourcePool, sourcePool);
  CopyText(c->targetPool, targetPool);
  c->moveHandle = moveControl;
  // Reads through moveControl, so it must not be null.
  c->reconstruct = moveControl->reconstruct;
  LocalDate(&c->startDate);
  pkGetTime(&c->startClock);
  if (!BfInitCopyCtlVolLists(c)) {
    // The lists are not set up at this point, so the block is freed directly; the later failures
    // use BfFreeCopyControl.
    PK_FREE(c);
    outMsgf(132, __FILE__, __LINE__, "bfVolElement", static_cast<int>(sizeof(bfVolElement)));
    return BF_NO_MEMORY;
  }
  pkCreateCondition(&c->queueCond);
  // The queue thread works in a transaction of its own, apart from the move control's, which the
  // worker uses.
  if (tmBegin(&c->seekTxnId) != 0) {
    c->seekTxnId = nullptr;
    OUT_DIAG("Error beginning transaction.~");
    BfFreeCopyControl(c);
    return BF_INTERNAL;
  }
  for (int32_t i = 0; i < volCount; ++i) {
    // An id of 0 marks a name that AfMoveOffsiteData could not resolve.
    if (volIds[i] == 0) continue;
    bfVolElement* e = BfNewVolElement(volIds[i], volNames[i], sourcePoolId, AF_STRATEGY, 0, 0);
    if (e == nullptr) {
      BfFreeCopyControl(c);
      return BF_NO_MEMORY;
    }
    // A volume named twice is examined once; the spare element is freed.
    if (bfFindElement(volIds[i], &c->checkVols, bfFindEqual) != nullptr) {
      PK_FREE(e);
      continue;
    }
    bfVolListAdd(e, &c->checkVols);
  }
  // Set before the thread exists. If it were set afterwards, a thread that had already ended would
  // have its 0 overwritten, and WaitForQueue would wait forever.
  c->queueThread = 1;
  int thread = 0;
  if (pkBeginNamedThread(AfMoveOffsiteQueueThread, c, nullptr, &thread, "AfMoveOffsiteQueueThread") != 0) {
    OUT_DIAG("Unable to create queue thread for offsite move data.~");
    // The control pointer is still null for the caller, and the move control remains the caller's
    // to drop.
    BfFreeCopyControl(c);
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  *control = c;
  return 0;
}

int bfOffsiteMoveVolume(bfCopyCtl* c, int32_t* processNumber, OutputStream* stream) {
  // The worker goes from pending to active under one hold of the mutex. If both counts could be
  // seen as 0 in between, the queue thread would stop or free the copy control.
  pkAcquireMutex(BfCopyMutex());
  if (c->procPending > 0) --c->procPending;
  ++c->procActive;
  pkReleaseMutex(BfCopyMutex());
  return AfMoveOffsiteVolume(c, processNumber, stream);
}

// Called once by the queue thread (flag 0) and once for the worker (flag 1). Whoever finds nothing
// running or pending frees the copy control: if the queue thread ends first, procActive is still 1
// and the worker's call does it.
void BfEndOffsiteMoveThread(bfCopyCtl* c, int workerFlag) {
  pkAcquireMutex(BfCopyMutex());
  if (workerFlag == 1) {
    if (c->procActive > 0) --c->procActive;
  } else {
    c->queueThread = 0;
    pkBroadcastCondition(&c->queueCond);
  }
  // Decided under the same hold of the mutex as the change above, so two threads ending together
  // cannot both take themselves for the last.
  const bool over = c->queueThread == 0 && c->procActive == 0 && c->procPending == 0;
  pkReleaseMutex(BfCopyMutex());
  if (!over) return;
  afMoveCtl* m = MoveOf(c);
  if (m != nullptr && Unreadable(m) && m->volList != nullptr) {
    // The offsite volumes that keep files.
    tmTxnDesc* t = nullptr;
    // A short transaction just for these lookups; it changes nothing and is aborted. If it cannot
    // begin, the messages are left out and the cleanup still follows.
    if (tmBegin(&t) == 0) {
      for (int32_t i = 0; m->volList[i] != nullptr; ++i) {
        int32_t volId = 0;
        int has = 0;
        if (ssGetVolId(t, m->volList[i], &volId) == 0 && AfVolumeHasContents(t, volId, &has) == 0 && has != 0)
          outRptf(c->stream, 1163, m->volList[i]);
      }
      tmAbort(t);
    }
  }
  // The transfer list hangs on the copy control, so it has to go first.
  FreeTransferList(c);
  BfFreeCopyControl(c);
}

// ---------------------------------------------------------------------------
// The start of an offsite move and its workers
// ---------------------------------------------------------------------------

int AfMoveOffsiteData(afMoveCtl* m, int32_t* processNumber) {
  if (processNumber != nullptr) *processNumber = 0;
  const int32_t count = NameCount(m);
  // Room for at least one id, so an empty name list does not ask for 0 bytes.
  auto* ids = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(count > 0 ? count : 1)));
  if (ids == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Volume Id List", static_cast<int>(sizeof(int32_t) * count));
    DropMoveData(m);
    return BF_NO_MEMORY;
  }
  for (int32_t i = 0; i < count; ++i) {
    ids[i] = 0;
    if (ssGetVolId(m->transaction, m->volList[i], &ids[i]) != 0 || ids[i] == 0) {
      OUT_DIAG("Offsite volume %s not found, skipped.~", m->volList[i]);
      // A name that cannot be resolved keeps its place with id 0, so ids and volList stay parallel
      // for the call below.
      ids[i] = 0;
    }
  }
  bfCopyCtl* c = nullptr;
  int rc = bfBeginOffsiteVolumeMove(m->srcPoolId, m->targetPoolId, m->poolName, m->targetPoolName, ids, m->volList,
                                    count, m, &c, m->report);
  PK_FREE(ids);
  if (rc != 0) {
    // No copy control exists after this failure. Once it does, AfMoveOffsiteVolume and the worker
    // take care of m, and nothing is dropped here.
    DropMoveData(m);
    return rc;
  }
  int32_t number = 0;
  rc = bfOffsiteMoveVolume(c, &number, m->report);
  if (processNumber != nullptr) *processNumber = number;
  return rc;
}

int AfMoveOffsiteVolume(bfCopyCtl* c, int32_t* processNumber, OutputStream* stream) {
  *processNumber = 0;
  afMoveCtl* m = MoveOf(c);
  m->copyCtl = c;
  pkAcquireMutex(BfCopyMutex());
  // True only if the queue thread has already ended without queuing a volume, transferring a file
  // or counting one as unreadable. While it still runs, the process is started even if it may find
  // nothing.
  const bool nothing = c->queueThread == 0 && c->processVols.count == 0 && m->logFiles == 0 && m->unreadFiles == 0;
  pkReleaseMutex(BfCopyMutex());
  if (nothing) {
    TRACE(TR_AFMOVE, "Offsite Move Data process not started.\n");
    // The copy control is ended first because that call still reads the move control.
    BfEndOffsiteMoveThread(c, 1);
    DropMoveData(m);
    return 1;
  }
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1] = "";
  int32_t number = 0;
  const bool reclamation = m->processClass != AF_MOVE_CLASS_DATA;
  if (reclamation) {
    bf::ProcessNames(1050, true, name, upper);
    if (procBeginProcess(name, m, AfRclmQuery, AfRclmCancel, AfRclmQueryCounts, &number, upper, nullptr) != 0) {
      outMsgf(1061, c->sourcePool);
      // A reclamation's move control belongs to its caller, so nothing is dropped here, unlike in
      // the move data branch.
      BfEndOffsiteMoveThread(c, 1);
      return BF_NO_MEMORY;
    }
    for (int32_t i = 0; m->volList != nullptr && m->volList[i] != nullptr; ++i)
      outMsgf(1040, m->volList[i], c->sourcePool, number);
  } else {
    bf::ProcessNames(1158, true, name, upper);
    if (procBeginProcess(name, m, AfMoveDataQuery, AfMoveDataCancel, AfMoveDataQueryCounts, &number, upper, stream) !=
        0) {
      OUT_DIAG("Insuffient memory to begin offsite move data process.~");
      BfEndOffsiteMoveThread(c, 1);
      DropMoveData(m);
      return BF_NO_MEMORY;
    }
    outRptf(stream, 1140, FirstName(m), number);
  }
  // The copy control is shared with the queue thread, which may still be running.
  pkAcquireMutex(BfCopyMutex());
  c->procStarted = 1;
  c->procNum = number;
  pkReleaseMutex(BfCopyMutex());
  m->processNumber = number;
  *processNumber = stream != nullptr ? 0 : number;
  // Registered before any volume is moved, so the first media wait is recorded too.
  bfRegisterEventFunc(m->session, AfMoveEvent, m);
  // A reclamation moves its volumes in the calling thread and starts none of its own.
  if (reclamation) return ReclaimOffsiteVolume(m);
  int thread = 0;
  if (pkBeginNamedThread(AfMoveOffsiteVolumeThread, m, nullptr, &thread, "AfMoveOffsiteVolumeThread") != 0) {
    OUT_DIAG("Unable to create offsite move data thread.~");
    // The process was begun above and no thread will end it, so it is ended here as unsuccessful.
    procEndProcess(number, 0);
    m->processNumber = 0;
    BfEndOffsiteMoveThread(c, 1);
    DropMoveData(m);
    return BF_NO_THREAD;
  }
  // Without a stream the move runs in the background and 0 says only that it started. With one,
  // the call waits and returns the worker's result; m has been freed by then.
  if (stream == nullptr) {
    pkDetachThread(thread);
    return 0;
  }
  return static_cast<int>(pkJoinThread(thread));
}

int ReclaimOffsiteVolume(afMoveCtl* m) {
  bfCopyCtl* c = Ctl(m);
  // The pool pointer is saved before the moves and put back after them, as the reclamation goes on
  // using the move control.
  afPoolDesc* pool = m->pool;
  if (!WaitForQueue(m, c)) {
    procEndProcess(m->processNumber, 0);
    BfEndOffsiteMoveThread(c, 1);
    return 18;
  }
  int rc = MoveProcessVolumes(m, c, true);
  m->pool = pool;
  // As with move data, a single unreadable bitfile makes the process end as unsuccessful.
  procEndProcess(m->processNumber, rc == 0 && !Unreadable(m) ? 1 : 0);
  BfEndOffsiteMoveThread(c, 1);
  // The copy control may have been freed by the call above, so the pointer must not outlive it.
  m->copyCtl = nullptr;
  return rc;
}

// ---------------------------------------------------------------------------
// The per-bitfile test and the dispatchers
// ---------------------------------------------------------------------------

int AfTestOffsiteMoveFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustMove) {
  *mustMove = 0;
  return af::UnderReadLocks(t, srvId, bitfileId, [&]() -> int {
    TableHandle* h = nullptr;
    int rc = tbOpen(t, kAfSegments, &h);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kAfSegments);
      return BF_INTERNAL;
    }
    // Pool, server and bitfile id form both bounds, so just this bitfile's segments in the source
    // pool are read.
    ColumnVector key[3] = {tbInt32Column(c->sourcePoolId), tbInt32Column(srvId), af::I64(bitfileId)};
    if (tbSearchBounds(h, key, 3, 0, key, 3, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfSegments);
      return BF_INTERNAL;
    }
    bool any = false;
    for (;;) {
      ColumnVector row[8]{};
      rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, kAfSegments);
        return BF_INTERNAL;
      }
      any = true;
      const int32_t volId = tbIntColumn(row[4], 0);
      // The mutex is taken for each lookup and not across the fetches, which keeps the other
      // threads' waits short.
      pkAcquireMutex(BfCopyMutex());
      const bool offsite = bfFindElement(volId, &c->checkVols, bfFindEqual) != nullptr;
      pkReleaseMutex(BfCopyMutex());
      // One segment on a listed volume is enough to move the whole bitfile.
      if (offsite) {
        *mustMove = 1;
        return 0;
      }
    }
    // Tells two cases apart: segments exist but none is on a listed volume (0, with mustMove 0),
    // or the pool does not hold the bitfile under this id.
    return any ? 0 : static_cast<int>(BF_NOT_FOUND);
  });
}

int BfTestOffsiteMoveFileEx(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustMove,
                            uint64_t* aliasId) {
  *mustMove = 0;
  *aliasId = 0;
  uint64_t* aliases = nullptr;
  int32_t count = 0;
  int rc = BfGetAliases(t, srvId, bitfileId, 0, &aliases, &count);
  uint64_t self = bitfileId;
  // A bitfile without aliases is tested under its own id, through a list of one on the stack that
  // must not be freed.
  if (rc == BF_NOT_FOUND) {
    aliases = &self;
    count = 1;
  } else if (rc != 0) {
    OUT_DIAG("Error %d getting alias information.~", rc);
    return rc;
  }
  rc = BF_NOT_FOUND;
  for (int32_t i = 0; i < count; ++i) {
    int flag = 0;
    rc = AfTestOffsiteMoveFile(t, srvId, aliases[i], c, &flag);
    if (flag != 0) {
      *mustMove = 1;
      *aliasId = aliases[i];
    }
    // The search goes on only while an id is not found. With two aliases, the first unknown to the
    // pool and the second on an offsite volume, mustMove is 1, aliasId is the second and the
    // result is 0.
    if (rc != BF_NOT_FOUND) break;
  }
  if (aliases != &self) PK_FREE(aliases);
  return rc;
}

int BfGetBestMoveDataVols(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t* poolId, int32_t** volIds,
                          int32_t* count) {
  *volIds = nullptr;
  *count = 0;
  uint64_t* aliases = nullptr;
  int32_t n = 0;
  int rc = BfGetAliases(t, srvId, bitfileId, 0, &aliases, &n);
  // Without aliases the bitfile's own id is passed as a list of one. The array returned in volIds
  // is the caller's to free.
  if (rc == BF_NOT_FOUND) return AfGetBestMoveDataVols(t, srvId, &bitfileId, 1, poolId, volIds, count);
  if (rc != 0) {
    OUT_DIAG("Error %d getting alias information.~", rc);
    return rc;
  }
  rc = AfGetBestMoveDataVols(t, srvId, aliases, n, poolId, volIds, count);
  PK_FREE(aliases);
  return rc;
}

int BfGetPrimaryPool(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, uint64_t* outBitfileId, int32_t* poolId,
                     int32_t* strategy) {
  *outBitfileId = 0;
  *poolId = 0;
  *strategy = 0;
  uint64_t* aliases = nullptr;
  int32_t n = 0;
  uint64_t self = bitfileId;
  int rc = BfGetAliases(t, srvId, bitfileId, 0, &aliases, &n);
  if (rc == BF_NOT_FOUND) {
    aliases = &self;
    n = 1;
  } else if (rc != 0) {
    OUT_DIAG("Error %d getting alias information.~", rc);
    return rc;
  }
  // Disk is asked first, and the sequential pools only if no disk pool is found; another error
  // ends the search. The strategy is set only together with result 0, so on failure it stays 0.
  rc = DfGetPrimaryPool(t, srvId, aliases, n, outBitfileId, poolId);
  if (rc == 0) {
    *strategy = BF_STRATEGY_DISK;
  } else if (rc == BF_NOT_FOUND) {
    rc = AfGetPrimaryPool(t, srvId, aliases, n, outBitfileId, poolId);
    if (rc == 0) *strategy = BF_STRATEGY_SEQUENTIAL;
  }
  if (aliases != &self) PK_FREE(aliases);
  return rc;
}
