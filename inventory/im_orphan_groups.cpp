// CLEANUP BACKUPGROUPS: a background process that walks "Backup.Groups"
// group by group, deletes the members of every group whose leader is gone,
// files rows of unknown node and file space under their leader, and keeps a
// restart row so that a stopped run resumes after the last group examined.
// The deletion of a group's members is im_delete.cpp's; see README.md
// ("Orphan groups").
#include <cstring>

#include "contract/adm.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "inventory/im_delete.h"

using namespace im;

namespace {

constexpr const char* kCleanKey = "IMGA_CLEANBKGROUP_KEY";
constexpr const char* kProcessName = "CLEANUP BACKUPGROUP";
constexpr int kAttributeCols = 6;

// "Cleanup Orphan Group Control": one per run, allocated by the command and
// freed by the run's thread; every field under `mutex`.
struct OrphanGroupControl {
  MutexHandle mutex;
  uint32_t deletedCount;  // members deleted
  uint32_t orphanCount;   // orphan groups cleaned
  uint32_t groupCount;    // group examinations
  uint32_t cancelled;
  int32_t processNo;
  char commandName[ADM_COMMAND_NAME_SIZE];
};

void FreeControl(OrphanGroupControl* r) {
  pkDestroyMutex(&r->mutex);
  PK_FREE(r);
}

int ImQueryCleanOrphanGroup(int32_t /*number*/, void* userData, char* status) {
  auto* r = static_cast<OrphanGroupControl*>(userData);
  pkAcquireMutex(&r->mutex);
  if (r->cancelled)
    std::snprintf(status, PROC_STATUS_SIZE, "CLEANUP BACKUPGROUPS cancelled");
  else
    std::snprintf(status, PROC_STATUS_SIZE,
                  "CLEANUP BACKUPGROUPS processed %u groups with %u orphans and %u deleted objects", r->groupCount,
                  r->orphanCount, r->deletedCount);
  pkReleaseMutex(&r->mutex);
  return 0;
}

int ImQueryCleanOrphanGroupCounts(int32_t /*number*/, void* userData, int32_t* items, HiLo64* bytes) {
  auto* r = static_cast<OrphanGroupControl*>(userData);
  pkAcquireMutex(&r->mutex);
  if (items != nullptr) *items = static_cast<int32_t>(r->groupCount);
  pkReleaseMutex(&r->mutex);
  if (bytes != nullptr) *bytes = Make64(0);
  return 0;
}

int ImCancelCleanOrphanGroup(int32_t /*number*/, void* userData, const char* /*administrator*/) {
  auto* r = static_cast<OrphanGroupControl*>(userData);
  pkAcquireMutex(&r->mutex);
  r->cancelled = 1;
  pkReleaseMutex(&r->mutex);
  return 0;
}

bool Cancelled(OrphanGroupControl* r) {
  pkAcquireMutex(&r->mutex);
  bool cancelled = r->cancelled != 0;
  pkReleaseMutex(&r->mutex);
  return cancelled;
}

void GroupKey(ColumnVector* key, int32_t nodeId, int32_t fsId, uint64_t groupId, uint64_t memberId) {
  Int32(key[0], nodeId);
  Int32(key[1], fsId);
  Int64(key[2], groupId);
  Int64(key[3], memberId);
}

unsigned Hi(uint64_t id) { return static_cast<unsigned>(id >> 32); }
unsigned Lo(uint64_t id) { return static_cast<unsigned>(id); }

// The state of one run between its steps.
struct Run {
  OrphanGroupControl* control;
  tmTxnDesc* scanTxn = nullptr;
  TableHandle* groups = nullptr;      // the scan's, in the scan transaction
  TableHandle* attributes = nullptr;  // the scan transaction's
  int commitCounter = 0;              // ImDeleteDependents' commits of the run
  int committed = 0;
};

// The scan's next row at or after `low` (its first `count` columns; `flag`
// 1 leaves out rows equal to them; 0 columns: the start): 0, 2 at the end,
// 19 after message 105 or 106.
int NextRow(Run& run, ColumnVector* low, int count, int flag, ColumnVector* row) {
  int rc = tbSearchBounds(run.groups, low, count, flag, nullptr, 0, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupGroups);
    return IM_INTERNAL;
  }
  unsigned char buffer[64];
  rc = tbFetchNext(run.groups, row, buffer, sizeof buffer);
  if (rc == 0 || rc == TB_NOT_FOUND) return rc;
  outMsgf(106, __FILE__, __LINE__, rc, kBackupGroups);
  return IM_INTERNAL;
}

// The leader id of the restart row (0 when there is none): 0, or 19.
int ReadRestartPoint(Run& run, uint64_t* leaderId) {
  *leaderId = 0;
  ColumnVector row[kAttributeCols] = {};
  Text(row[0], kCleanKey);
  unsigned char buffer[128];
  int rc = tbFetch(run.attributes, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAttributes);
    return IM_INTERNAL;
  }
  *leaderId = GetInt64(row[1]);
  return 0;
}

// The checkpoint of a group in the group transaction: the restart row names
// `leaderId`. 0, or a failure of the run after its message.
int Checkpoint(tmTxnDesc* txn, uint64_t leaderId) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAttributes, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
    return IM_INTERNAL;
  }
  ColumnVector row[kAttributeCols] = {};
  Text(row[0], kCleanKey);
  rc = tbDelete(h, row, nullptr, 0);
  if (rc != 0 && rc != TB_NOT_FOUND) return MapChange(__FILE__, __LINE__, 104, rc, kAttributes);
  for (ColumnVector& c : row) Null(c);
  Text(row[0], kCleanKey);
  Int64(row[1], leaderId);
  rc = tbInsert(h, row);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kAttributes);
  return 0;
}

// The restart row's column 1 back to 0 in the scan transaction at the end
// of a complete run (a missing row is inserted): 0, or 19 after 103 or 102.
int ResetRestartPoint(Run& run) {
  ColumnVector row[kAttributeCols] = {};
  Text(row[0], kCleanKey);
  Int64(row[1], 0);
  int rc = tbUpdate(run.attributes, row, 1);
  if (rc == TB_NOT_FOUND) {
    rc = tbInsert(run.attributes, row);
    if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kAttributes);
    return 0;
  }
  if (rc != 0) return MapChange(__FILE__, __LINE__, 103, rc, kAttributes);
  return 0;
}

// A row of node 0 and file space 0: when its group id is a backup version,
// filed again under that version's node and file space in the scan
// transaction. 0 (also when it stays), or a failure of the run.
int Refile(Run& run, const ColumnVector* row) {
  uint64_t groupId = GetInt64(row[2]), memberId = GetInt64(row[3]);
  TRACE(TR_GROUP, "found nodeId=0, fsId=0, leaderId=%u:%u, memberId=%u:%u\n", Hi(groupId), Lo(groupId), Hi(memberId),
        Lo(memberId));
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("Error beginning IM lock transaction.\n");
    return IM_INTERNAL;
  }
  BackupRow leader;
  int rc = ImGetBackupRow(txn, groupId, leader.col, leader.buffer, sizeof leader.buffer, nullptr, nullptr);
  if (rc != 0 && rc != IM_NOT_FOUND) {
    OUT_DIAG("ImGetBackupRow for objId=%u:%u failed, rc=%d\n", Hi(groupId), Lo(groupId), rc);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  if (rc == 0) {
    TRACE(TR_GROUP, "found bkRow for nodeId=0, fsId=0 entry\n");
    int32_t nodeId = tbIntColumn(leader.col[0], 0), fsId = tbIntColumn(leader.col[1], 0);
    TRACE(TR_GROUP, "re-inserting with nodeId=%u, fsId=%u\n", static_cast<unsigned>(nodeId),
          static_cast<unsigned>(fsId));
    ColumnVector key[kGroupsCols];
    GroupKey(key, 0, 0, groupId, memberId);
    unsigned char scratch[64];
    rc = tbDelete(run.groups, key, scratch, sizeof scratch);
    if (rc == 0 || rc == TB_NOT_FOUND) {
      GroupKey(key, nodeId, fsId, groupId, memberId);
      rc = tbInsert(run.groups, key);
      if (rc == TB_DUPLICATE) {
        TRACE(TR_GROUP, "bgRow for nodeId=0, fsId=0 entry exists\n");
        rc = 0;
      } else if (rc != 0) {
        rc = MapChange(__FILE__, __LINE__, 102, rc, kBackupGroups);
      }
    } else {
      rc = MapChange(__FILE__, __LINE__, 104, rc, kBackupGroups);
    }
    if (rc == IM_LOG_FULL) outMsgf(130);
    if (rc == IM_DB_FULL) outMsgf(131);
    if (rc != 0) {
      tmAbort(txn);
      return rc;
    }
  }
  if (tmEnd(txn) != 0) {
    OUT_DIAG("Error ending lockTxn.\n");
    return IM_INTERNAL;
  }
  return 0;
}

enum GroupOutcome { GROUP_DONE, GROUP_SKIPPED_ROW, GROUP_SKIPPED };

// One group (node, file space, leader) in a group transaction of its own:
// its file space locked, its members deleted when the leader is gone, the
// checkpoint committed with them. 0 and how the scan goes on, or a failure
// of the run.
int ExamineGroup(Run& run, int32_t nodeId, int32_t fsId, uint64_t leaderId, GroupOutcome* outcome) {
  OrphanGroupControl* r = run.control;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("Error beginning IM lock transaction.\n");
    return IM_INTERNAL;
  }
  pkAcquireMutex(&r->mutex);
  r->groupCount++;
  pkReleaseMutex(&r->mutex);
  if (ImLockFileSpace(txn, nodeId, fsId, xLock) != 0) {
    OUT_DIAG("Error %d locking nodeId %d and filespaceId %d.\n", IM_LOCK_REFUSED, nodeId, fsId);
    tmAbort(txn);
    *outcome = GROUP_SKIPPED_ROW;
    return 0;
  }
  BackupRow leader;
  int rc = ImGetBackupRow(txn, leaderId, leader.col, leader.buffer, sizeof leader.buffer, nullptr, nullptr);
  if (rc == IM_NOT_FOUND) {
    int deleted = 0;
    rc = ImDeleteDependents(&txn, nodeId, fsId, leaderId, 0, &deleted, nullptr, nullptr, 1, &run.commitCounter,
                            &run.committed);
    if (rc != 0) {
      OUT_DIAG("Error %d deleting dependents for node %d fs %d and leader %u %u. CLEANUP BACKUPGROUPS continues\n", rc,
               nodeId, fsId, Hi(leaderId), Lo(leaderId));
      if (txn != nullptr) tmAbort(txn);
      if (rc == IM_NO_NEW_TXN) return IM_INTERNAL;
      *outcome = GROUP_SKIPPED;
      return 0;
    }
    TRACE(TR_GROUP, "Orphan group %u:%u of node %d fs %d: %d members deleted\n", Hi(leaderId), Lo(leaderId), nodeId,
          fsId, deleted);
    pkAcquireMutex(&r->mutex);
    r->orphanCount++;
    r->deletedCount += static_cast<uint32_t>(deleted);
    pkReleaseMutex(&r->mutex);
  } else if (rc != 0) {
    OUT_DIAG("Error %d processing for group leader node %u fs %u objId %u:%u.\n", rc, static_cast<unsigned>(nodeId),
             static_cast<unsigned>(fsId), Hi(leaderId), Lo(leaderId));
    tmAbort(txn);
    return IM_INTERNAL;
  }
  if ((rc = Checkpoint(txn, leaderId)) != 0) {
    tmAbort(txn);
    return rc;
  }
  if (tmEnd(txn) != 0) {
    OUT_DIAG("Error ending deletion transaction.\n");
    return IM_INTERNAL;
  }
  TRACE(TR_GROUP, "Checkpoint after group leader %u:%u committed\n", Hi(leaderId), Lo(leaderId));
  *outcome = GROUP_DONE;
  return 0;
}

// The scan from the restart point to the end or the cancel (*cancelled
// set): 0, or a failure of the run (its transactions aborted but the scan
// transaction).
int Scan(Run& run, bool* cancelled) {
  ColumnVector low[kGroupsCols] = {};
  int lowCount = 0, lowFlag = 0;
  uint64_t restart = 0;
  int rc = ReadRestartPoint(run, &restart);
  if (rc != 0) return rc;
  if (restart != 0) {
    BackupRow leader;
    rc = ImGetBackupRow(run.scanTxn, restart, leader.col, leader.buffer, sizeof leader.buffer, nullptr, nullptr);
    if (rc == 0) {
      GroupKey(low, tbIntColumn(leader.col[0], 0), tbIntColumn(leader.col[1], 0), restart, 0);
      lowCount = 3;
      lowFlag = 1;
      TRACE(TR_GROUP, "Restarting after group leader %u:%u\n", Hi(restart), Lo(restart));
    } else if (rc != IM_NOT_FOUND) {
      return IM_INTERNAL;
    }
  }
  for (;;) {
    if ((*cancelled = Cancelled(run.control))) return 0;
    ColumnVector row[kGroupsCols] = {};
    rc = NextRow(run, low, lowCount, lowFlag, row);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    int32_t nodeId = tbIntColumn(row[0], 0), fsId = tbIntColumn(row[1], 0);
    uint64_t groupId = GetInt64(row[2]), memberId = GetInt64(row[3]);
    if (nodeId == 0 && fsId == 0) {
      if ((rc = Refile(run, row)) != 0) return rc;
      GroupKey(low, 0, 0, groupId, memberId);
      lowCount = 4;
      lowFlag = 1;
      continue;
    }
    GroupOutcome outcome = GROUP_DONE;
    if ((rc = ExamineGroup(run, nodeId, fsId, groupId, &outcome)) != 0) return rc;
    GroupKey(low, nodeId, fsId, groupId, memberId);
    lowCount = outcome == GROUP_SKIPPED_ROW ? 4 : 3;
    lowFlag = 1;
  }
}

int CheckOrphanGroupThread(void* argument) {
  auto* r = static_cast<OrphanGroupControl*>(argument);
  // The command holds the mutex until it has finished with the record.
  pkAcquireMutex(&r->mutex);
  int32_t processNo = r->processNo;
  pkReleaseMutex(&r->mutex);
  Run run{r};
  int rc = 0;
  bool cancelled = Cancelled(r);
  if (!cancelled) {
    if (tmBegin(&run.scanTxn) != 0) {
      OUT_DIAG("Error beginning IM scan transaction.\n");
      run.scanTxn = nullptr;
      rc = IM_INTERNAL;
    } else if ((rc = tbOpen(run.scanTxn, kBackupGroups, &run.groups)) != 0 ||
               (rc = tbOpen(run.scanTxn, kAttributes, &run.attributes)) != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, run.groups == nullptr ? kBackupGroups : kAttributes);
      rc = IM_INTERNAL;
    } else {
      rc = Scan(run, &cancelled);
    }
    if (rc == 0 && !cancelled) {
      if ((rc = ResetRestartPoint(run)) == 0) {
        tmTxnDesc* txn = run.scanTxn;
        run.scanTxn = nullptr;
        if (tmEnd(txn) != 0) {
          OUT_DIAG("Error ending IM scan transaction.\n");
          rc = IM_INTERNAL;
        }
      }
    }
    if (run.scanTxn != nullptr) tmAbort(run.scanTxn);
  }
  if (rc != 0) {
    procEndProcess(processNo, 0);
    FreeControl(r);
    return 4;
  }
  pkAcquireMutex(&r->mutex);
  uint32_t groups = r->groupCount, orphans = r->orphanCount, deleted = r->deletedCount;
  pkReleaseMutex(&r->mutex);
  outMsgf(4802, groups, orphans, deleted, cancelled ? "'CANCELLED'" : "'FINISHED'");
  procEndProcess(processNo, 1);
  FreeControl(r);
  return 0;
}

}  // namespace

int imCleanOrphanGroups(admCmdDesc* cmd) {
  const char* name = cmd->commandName;
  int rc = admAuthSystem(cmd);
  if (rc != 0) return AuthorityAnswer(rc, name, cmd->adminName);
  // The command words are the first two tokens; it takes no parameter.
  if (cmd->tokenCount > 2) {
    outMsgf(2023, name, cmd->tokens[2]);
    return RC_SYNTAX;
  }
  auto* r = static_cast<OrphanGroupControl*>(PK_ALLOC(sizeof(OrphanGroupControl)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Cleanup Orphan Group Control", static_cast<int>(sizeof(OrphanGroupControl)));
    return RC_NOMEMORY;
  }
  std::memset(r, 0, sizeof(*r));
  std::snprintf(r->commandName, sizeof r->commandName, "%s", name);
  pkCreateMutex(&r->mutex);
  pkAcquireMutex(&r->mutex);
  if (procBeginProcess(kProcessName, r, ImQueryCleanOrphanGroup, ImCancelCleanOrphanGroup,
                       ImQueryCleanOrphanGroupCounts, &r->processNo, r->commandName, nullptr) != 0) {
    OUT_DIAG("Error beginning process.\n");
    pkReleaseMutex(&r->mutex);
    FreeControl(r);
    return RC_NOMEMORY;
  }
  int thread = 0;
  if (pkBeginNamedThread(CheckOrphanGroupThread, r, nullptr, &thread, "CheckOrphanGroupThread") != 0) {
    OUT_DIAG("Error beginning thread.\n");
    int32_t processNo = r->processNo;
    pkReleaseMutex(&r->mutex);
    procEndProcess(processNo, 0);
    FreeControl(r);
    return RC_NOTHREAD;
  }
  pkDetachThread(thread);
  pkReleaseMutex(&r->mutex);
  return RC_OK;
}
