// RECREATE BITVECTORS: a background process that creates the free-space bit
// vector of every disk volume that has none, from the volume's DS.Segments
// and DS.Overflow rows. See storage/README.md ("Disk storage").
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "storage/ds_int.h"
#include "storage/ss_int.h"
#include "table/tb.h"

using namespace ds;

namespace {

// Rebuilds missing free-space bit vectors in the background, driven by an administrator's command.
// dsRecreateBitVectors checks the command, registers a process and starts a thread; the thread
// scans the volume table in one transaction and repairs each volume that lacks a vector in a
// transaction of its own, so finished volumes stay repaired if a later one fails. This control
// block is shared by the thread and the process's query and cancel callbacks, with its mutex
// guarding the progress shown to the query. Once the thread runs it owns the block, and
// EndRecBitvProc frees it.
struct RecBitvCtl {
  MutexHandle mutex;
  int32_t process;
  tmTxnDesc* search;
  // Null except while a volume is being repaired; a value still here at the end is an unfinished
  // repair to be rolled back.
  tmTxnDesc* fix;
  uint32_t checked;
  uint32_t fixed;
  int32_t fixing;
  char fixingName[SS_VOL_NAME_SIZE];
  int32_t cancel;
};

RecBitvCtl* AllocRecBitvCtl() {
  auto* c = static_cast<RecBitvCtl*>(PK_ALLOC(sizeof(RecBitvCtl)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "RecBitvCtl", static_cast<int>(sizeof(RecBitvCtl)));
    return nullptr;
  }
  std::memset(c, 0, sizeof *c);
  // Begun before the mutex is created, so a failure here has only the memory to give back.
  if (tmBegin(&c->search) != 0) {
    OUT_DIAG("Error beginning search transaction.~");
    PK_FREE(c);
    return nullptr;
  }
  pkCreateMutex(&c->mutex);
  return c;
}

// Aborts whatever transaction is still open. For search that is the normal end too, since the scan
// changes nothing; for fix it discards a half-built vector.
void FreeRecBitvCtl(RecBitvCtl* c) {
  if (c->fix != nullptr) tmAbort(c->fix);
  if (c->search != nullptr) tmAbort(c->search);
  pkDestroyMutex(&c->mutex);
  PK_FREE(c);
}

int DsQueryRecreateBitVectors(int32_t, void* userData, char* status) {
  auto* c = static_cast<RecBitvCtl*>(userData);
  // Answered before the mutex is taken, so once a cancel is requested the counts are no longer
  // shown.
  if (c->cancel != 0) {
    std::snprintf(status, PROC_STATUS_SIZE, "Cancel in progress");
    return 0;
  }
  pkAcquireMutex(&c->mutex);
  if (c->fixing != 0)
    std::snprintf(status, PROC_STATUS_SIZE,
                  "Recreate bitvectors in progress.  %u bit vectors checked, %u bit vectors fixed.  Now fixing bit "
                  "vector for volume %.100s.~",
                  c->checked, c->fixed, c->fixingName);
  else
    std::snprintf(status, PROC_STATUS_SIZE, "Recreate bitvectors in progress.  %u bit vectors checked, %u bit vectors fixed.~",
                  c->checked, c->fixed);
  pkReleaseMutex(&c->mutex);
  return 0;
}

// Only raises the flag. The thread sees it at the next volume or, inside FillVector, at the next
// row, and cleans up itself.
int DsCancelRecreateBitVectors(int32_t, void* userData, const char*) {
  static_cast<RecBitvCtl*>(userData)->cancel = 1;
  return 0;
}

enum End { kCompleted, kCancelled, kFailed };

int EndRecBitvProc(RecBitvCtl* c, End how) {
  // A cancel that comes after the last volume was handled still ends the process as cancelled.
  if (how == kCompleted && c->cancel != 0) how = kCancelled;
  const char* format = how == kCompleted ? "Recreate Bitvectors process %d completed.  %u bit vectors checked, %u bit vectors fixed.~"
                       : how == kCancelled ? "Recreate Bitvectors process %d cancelled.  %u bit vectors checked, %u bit vectors fixed.~"
                                           : "Recreate Bitvectors process %d failed.  %u bit vectors checked, %u bit vectors fixed.~";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  outPrintf(nullptr, format, c->process, c->checked, c->fixed);
#pragma GCC diagnostic pop
  // Ends the process before the block is freed, because the process was registered with c as its
  // callbacks' data. The caller must not touch c after this function returns.
  procEndProcess(c->process, how == kCompleted ? 1 : 0);
  FreeRecBitvCtl(c);
  return how == kCompleted ? 0 : 1;
}

// Sets the bits of every range of the volume's segments: 0, 1 cancelled,
// -1 failed (after its diagnostic).
int FillVector(RecBitvCtl* c, DbOpenInstance* bv, int32_t volId) {
  struct Source {
    const char* table;
    int columns, startCol, countCol;
  };
  // Gives the places of the start and count columns: 1 and 3 for primary ranges in DS.Segments, 3
  // and 4 in DS.Overflow, where column 1 holds the segment's start and not the range's.
  const Source sources[] = {{kSegments, 6, 1, 3}, {kOverflow, 5, 3, 4}};
  for (const Source& src : sources) {
    TableHandle* h = nullptr;
    int rc = tbOpen(c->fix, src.table, &h);
    if (rc != 0) {
      OUT_DIAG("Error %d opening %s table.~", rc, src.table);
      return -1;
    }
    ColumnVector low[6]{};
    low[0] = tbInt32Column(volId);
    // The same one-column key serves as lower and upper bound, which limits the scan to this
    // volume's rows.
    if ((rc = tbSearchBounds(h, low, 1, 0, low, 1, 0)) != 0) {
      OUT_DIAG("Error %d setting search bounds.~", rc);
      return -1;
    }
    ColumnVector row[6]{};
    unsigned char buffer[256];
    for (;;) {
      if (c->cancel != 0) return 1;
      if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
      int32_t start = tbIntColumn(row[src.startCol], 0), count = tbIntColumn(row[src.countCol], 0);
      // Segments in the older format store their primary count negated; a row with start 100 and
      // count -8 occupies 8 blocks from 100 like any other.
      if (count < 0) count = -count;
      if (count == 0) continue;
      if ((rc = bvSet(bv, start, count)) != 0) {
        OUT_DIAG("Error %d setting range in bit vector object for volId %d.~", rc, volId);
        return -1;
      }
    }
  }
  return 0;
}

// Every way out goes through EndRecBitvProc, which reports, ends the process and frees c.
int DsRecreateBitVectorsThread(void* argument) {
  auto* c = static_cast<RecBitvCtl*>(argument);
  TableHandle* h = nullptr;
  int rc = tbOpen(c->search, kVolumeStatus, &h);
  if (rc != 0) {
    OUT_DIAG("Error %d opening Volume status table.~", rc);
    return EndRecBitvProc(c, kFailed);
  }
  if ((rc = tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0)) != 0) {
    OUT_DIAG("Error %d setting search bounds.~", rc);
    return EndRecBitvProc(c, kFailed);
  }
  ColumnVector row[7]{};
  unsigned char buffer[SS_VOL_NAME_SIZE + 512];
  while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
    pkAcquireMutex(&c->mutex);
    c->fixing = 0;
    pkReleaseMutex(&c->mutex);
    if (c->cancel != 0) return EndRecBitvProc(c, kCancelled);
    int32_t volId = tbIntColumn(row[0], 0), capacity = tbIntColumn(row[4], 0);
    char name[16];
    // The object name is the volume number padded to ten digits: volume 12 gives DSKV0000000012.
    std::snprintf(name, sizeof name, "DSKV%.10ld", static_cast<long>(volId));
    DbOpenInstance* bv = nullptr;
    if (bvOpen(c->search, name, &bv) == BV_NOT_FOUND) {
      pkAcquireMutex(&c->mutex);
      // Name and flag change under one mutex hold, so a query that sees fixing set also sees the
      // right volume name.
      tbTextColumn(row[1], c->fixingName, sizeof c->fixingName);
      c->fixing = 1;
      pkReleaseMutex(&c->mutex);
      if (tmBegin(&c->fix) != 0) {
        // Keeps FreeRecBitvCtl from aborting a transaction that never began.
        c->fix = nullptr;
        OUT_DIAG("Error beginning transaction.~");
        return EndRecBitvProc(c, kFailed);
      }
      // The intent lock on the root comes first, then the exclusive lock on the one volume, both
      // taken in the transaction that creates the vector and before it does so.
      if (DsLockVolRoot(c->fix, ixLock) != 0 || DsLockVolId(c->fix, volId, xLock) != 0) {
        OUT_DIAG("Error locking volume.~");
        return EndRecBitvProc(c, kFailed);
      }
      if ((rc = bvCreate(c->fix, name, capacity - 1)) != 0) {
        OUT_DIAG("Error %d creating bit vector %s.~", rc, name);
        return EndRecBitvProc(c, kFailed);
      }
      if (bvOpen(c->fix, name, &bv) != 0) {
        OUT_DIAG("Error opening bit vector %s.~", name);
        return EndRecBitvProc(c, kFailed);
      }
      int filled = FillVector(c, bv, volId);
      // Whether cancelled or failed, fix is still set here, so the end of the process rolls back
      // the new vector with the bits set so far.
      if (filled != 0) return EndRecBitvProc(c, filled > 0 ? kCancelled : kFailed);
      // Cleared before tmEnd, so that a failed commit is not followed by an abort of the same
      // transaction.
      tmTxnDesc* fix = c->fix;
      c->fix = nullptr;
      if (tmEnd(fix) != 0) {
        OUT_DIAG("Error commiting transaction.~");
        return EndRecBitvProc(c, kFailed);
      }
      pkAcquireMutex(&c->mutex);
      c->fixed += 1;
      c->fixing = 0;
      pkReleaseMutex(&c->mutex);
    }
    pkAcquireMutex(&c->mutex);
    // Counts volumes that had a vector as well as repaired ones: 10 volumes with 2 vectors missing
    // end as 10 checked, 2 fixed.
    c->checked += 1;
    pkReleaseMutex(&c->mutex);
  }
  return EndRecBitvProc(c, kCompleted);
}

}  // namespace

// Runs in the administrator's session and returns once the thread is started; a result of 0 means
// started, not finished. The other results are 9 for missing authority, 3 for an extra token, 5
// when the control block or process cannot be set up, and 4 for the remaining failures.
int dsRecreateBitVectors(admCmdDesc* command) {
  int auth = admup::admAuthSystem(command);
  if (auth == 15) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return 9;
  }
  if (auth != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return 4;
  }
  if (command->tokenCount > 2) {
    outTextf(command->outputStream, 2023, command->commandName, command->tokens[2]);
    return 3;
  }
  if (NotStarted("dsRecreateBitVectors") != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return 4;
  }
  RecBitvCtl* c = AllocRecBitvCtl();
  if (c == nullptr) {
    outTextf(command->outputStream, 2026, command->commandName);
    return 5;
  }
  if (procBeginProcess("RECREATE BITVECTORS", c, DsQueryRecreateBitVectors, DsCancelRecreateBitVectors, nullptr,
                       &c->process, command->adminName, command->outputStream) != 0) {
    outTextf(command->outputStream, 2026, command->commandName);
    FreeRecBitvCtl(c);
    return 5;
  }
  // Copied out now, because the thread may finish and free c before the closing message is
  // printed.
  int32_t process = c->process;
  int thread = -1;
  if (pkBeginNamedThread(DsRecreateBitVectorsThread, c, nullptr, &thread, "DsRecreateBitVectorsThread") != 0) {
    outTextf(command->outputStream, 2025, command->commandName);
    // No thread took over the block, so the process entry and the block are both released here, in
    // that order.
    procEndProcess(c->process, 0);
    FreeRecBitvCtl(c);
    return 4;
  }
  pkDetachThread(thread);
  outPrintf(command->outputStream, "%s: Recreate Bitvectors started as process %d.~", command->commandName,
            process);
  return 0;
}
