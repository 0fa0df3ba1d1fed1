// The inventory side of an import of backup groups. A session's first
// imported backup version opens the import's control: the map of the groups
// whose members are arriving (their leader's new id once known, the group's
// size, the members seen) and the key under which members that came before
// their leader wait in "Unresolved.Objects". When the session ends the
// members still waiting are deleted with their data.
//
// The map lives in the session's own memory (it is private to the session
// and never outlives it), so it is served in the storage agent as well,
// whose table calls go to the database server.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "exportimport/ex.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

using im::Anchor;
using im::GetInt64;
using im::kUnresolvedObjects;
using im::Text;

namespace {

constexpr int kDeletesPerTxn = 16;
constexpr int kCleanupWaitSeconds = 30;

struct GroupRow {
  uint64_t newLeaderId = 0;
  int type = 0;
  uint32_t number = 0;
  uint32_t seen = 0;
};

}  // namespace

struct ImImportCtl {
  char text[IM_IMPORT_KEY_SIZE + 1];
  int32_t length;
  std::map<uint64_t, GroupRow> groups;
};

namespace {

bool CleanupRunning() {
  InventoryAnchor* a = Anchor();
  pkAcquireMutex(&a->imMutex);
  bool running = a->unresolvedDeleteActive != 0;
  pkReleaseMutex(&a->imMutex);
  return running;
}

// Deletes up to 16 rows of one scan in a transaction of its own: 0 with the
// rows done in *rows, or a result code.
int DeleteBatch(const ImImportCtl* control, int* deleted, int* done) {
  *done = 0;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK || txn == nullptr) {
    OUT_DIAG("Error beginning transaction for deletion of unresolved objects.~");
    return 19;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kUnresolvedObjects, &h);
  if (rc == 11) {
    // A database of a level without the table holds no such rows.
    tmAbort(txn);
    return 0;
  }
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kUnresolvedObjects);
    tmAbort(txn);
    return 19;
  }
  ColumnVector bound[3] = {};
  int boundCount = 0;
  if (control != nullptr) {
    Text(bound[0], control->text, control->length);
    boundCount = 1;
  }
  if (tbSearchBounds(h, bound, boundCount, 0, bound, boundCount, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kUnresolvedObjects);
    tmAbort(txn);
    return 19;
  }
  // The rows of this batch first, then their objects and the rows.
  // The rows stay in their own buffers (their texts point there) for the
  // deletes that follow the scan.
  ColumnVector rows[kDeletesPerTxn][3] = {};
  unsigned char buffers[kDeletesPerTxn][128];
  int count = 0;
  while (count < kDeletesPerTxn) {
    rc = tbFetchNext(h, rows[count], buffers[count], sizeof buffers[count]);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kUnresolvedObjects);
      tmAbort(txn);
      return 19;
    }
    ++count;
  }
  for (int i = 0; i < count; ++i) {
    uint64_t objId = GetInt64(rows[i][2]);
    int dependents = 0, committed = 0;
    rc = imDeleteObject(&txn, objId, 1, 0, &dependents, 0, &committed);
    if (rc == 0) {
      ++*deleted;
    } else if (rc != 8) {
      tmAbort(txn);
      OUT_DIAG("Error %d deleting unresolved object %u.%u.~", rc, static_cast<unsigned>(objId >> 32),
               static_cast<unsigned>(objId));
      return rc;
    }
    if ((rc = tbOpen(txn, kUnresolvedObjects, &h)) != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kUnresolvedObjects);
      tmAbort(txn);
      return 19;
    }
    unsigned char scratch[128];
    rc = tbDelete(h, rows[i], scratch, sizeof scratch);
    if (rc == TB_LOG_FULL) {
      tmAbort(txn);
      outMsgf(130);
      return 15;
    }
    if (rc != 0 && rc != TB_NOT_FOUND) {
      tmAbort(txn);
      outMsgf(104, __FILE__, __LINE__, rc, kUnresolvedObjects);
      return 19;
    }
  }
  if ((rc = im::CommitTxn(txn)) != 0) return rc;
  *done = count;
  return 0;
}

}  // namespace

int ImDeleteUnresolved(const ImImportCtl* control, int* count) {
  int deleted = 0;
  int64_t start = pkMonotonicMs();
  int rc = 0;
  for (;;) {
    int rows = 0;
    rc = DeleteBatch(control, &deleted, &rows);
    if (rc != 0 || rows < kDeletesPerTxn) break;
  }
  if (count != nullptr) *count = deleted;
  TRACE(TR_XI, "Deleted %d unresolved objects in %.2f minutes\n", deleted,
        static_cast<double>(pkMonotonicMs() - start) / 60000.0);
  if (deleted > 0) outMsgf(595, deleted);
  return rc;
}

int ImDeleteUnresolvedThread(void*) {
  int count = 0;
  int rc = ImDeleteUnresolved(nullptr, &count);
  InventoryAnchor* a = Anchor();
  pkAcquireMutex(&a->imMutex);
  a->unresolvedDeleteActive = 0;
  pkReleaseMutex(&a->imMutex);
  TRACE(TR_XI, "ImDeleteUnresolvedThread deleted %d objects with return code %d.\n", count, rc);
  return 0;
}

int imStartUnresolvedCleanup() {
  InventoryAnchor* a = Anchor();
  pkAcquireMutex(&a->imMutex);
  a->unresolvedDeleteActive = 1;
  pkReleaseMutex(&a->imMutex);
  int number = 0;
  if (pkBeginNamedThread(ImDeleteUnresolvedThread, nullptr, nullptr, &number, "ImDeleteUnresolvedThread") != 0) {
    pkAcquireMutex(&a->imMutex);
    a->unresolvedDeleteActive = 0;
    pkReleaseMutex(&a->imMutex);
    return 1;
  }
  return 0;
}

int imOpenImport(void** map) {
  if (map == nullptr) return 19;
  *map = nullptr;
  auto* control = new (std::nothrow) ImImportCtl();
  if (control == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ImImportCtl", static_cast<int>(sizeof(ImImportCtl)));
    return 14;
  }
  control->length = std::snprintf(control->text, sizeof(control->text), "T%d", pkGetThreadId());
  while (CleanupRunning()) {
    TRACE(TR_XI, "Wait %d seconds for deletion of unresolved objects.\n", kCleanupWaitSeconds);
    for (int i = 0; i < kCleanupWaitSeconds * 10 && CleanupRunning(); ++i) pkDelayThread(100);
  }
  // Rows an earlier import of this thread left behind go first.
  int count = 0;
  int rc = ImDeleteUnresolved(control, &count);
  if (rc != 0) {
    delete control;
    return rc;
  }
  *map = control;
  return 0;
}

void imCloseImport(void* map) {
  auto* control = static_cast<ImImportCtl*>(map);
  if (control == nullptr) return;
  int count = 0;
  ImDeleteUnresolved(control, &count);
  delete control;
}

int imImportKey(void* map, const char** text, int32_t* length) {
  auto* control = static_cast<ImImportCtl*>(map);
  if (control == nullptr) return 19;
  *text = control->text;
  *length = control->length;
  return 0;
}

int imGetImportGroupInfo(void* map, uint64_t leaderId, uint64_t objId, uint32_t numObjects, int groupType,
                         uint64_t* newLeaderId, int* outGroupType, int* pending, int* complete, int* membersFirst) {
  *pending = 0;
  *complete = 0;
  *membersFirst = 0;
  *outGroupType = groupType;
  auto* control = static_cast<ImImportCtl*>(map);
  if (control == nullptr) return 19;
  const bool leader = leaderId == objId;
  auto found = control->groups.find(leaderId);
  if (found == control->groups.end()) {
    GroupRow row;
    row.newLeaderId = leader ? *newLeaderId : 0;
    row.type = groupType;
    row.number = leader ? numObjects : 0;
    row.seen = groupType == 2 ? 1 : 0;
    try {
      control->groups.emplace(leaderId, row);
    } catch (const std::bad_alloc&) {
      outMsgf(2966, "Import");
      return 16;
    }
    if (groupType == 1) {
      if (leader && numObjects != 1) {
        *outGroupType = 0;
      } else {
        *pending = 1;
        *outGroupType = 255;
      }
    } else if (groupType == 2 && !(leader && numObjects < 2)) {
      *pending = 1;
      *outGroupType = 255;
    }
    if (leader) *pending = 0;
    return 0;
  }
  GroupRow& row = found->second;
  if (row.type != groupType) {
    OUT_DIAG("Group type discrepancy: %u, %u.~", static_cast<unsigned>(row.type), static_cast<unsigned>(groupType));
    return 19;
  }
  if (!leader) {
    *newLeaderId = row.newLeaderId;
    if (groupType == 1) {
      if (row.number == 0) {
        *pending = 1;
        *outGroupType = 255;
      } else if (row.number == 1) {
        *complete = 1;
      }
    }
    if (groupType != 2) return 0;
  }
  if (leader) {
    *membersFirst = row.newLeaderId == 0 ? 1 : 0;
    row.newLeaderId = *newLeaderId;
    row.number = numObjects;
  }
  if (groupType == 2) row.seen += 1;
  if (!leader && row.newLeaderId == 0) {
    // The leader has not come yet: the member waits for it.
    *pending = 1;
    *outGroupType = 255;
    return 0;
  }
  if (groupType == 1) {
    *complete = 1;
  } else if (groupType == 2) {
    if (row.number != 0 && row.number <= row.seen + 1)
      *complete = 1;
    else if (!leader) {
      *pending = 0;
    }
  }
  return 0;
}
