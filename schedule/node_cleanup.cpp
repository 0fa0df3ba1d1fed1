// The removal of a node's scheduler rows when the node is deleted or leaves
// its policy domain (its associations in the domain, its pending rows and,
// when asked, its prompt address), and the question whether an
// administrator made the last change of an active administrative schedule.
#include <string>
#include <vector>

#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "table/tb.h"

using namespace cs;

namespace {

// Both functions work in the caller's transaction and neither commits nor aborts it, so after a
// nonzero answer the caller decides what becomes of rows already deleted. The removal locks the
// universe and the node, gathers the association and pending rows into vectors, then deletes them
// one by one; pending rows go through PendingDelete, which keeps the window-end table in step. The
// question gathers the administrator's schedules in the server command domain, then looks up an
// association for each name.
struct Key {
  std::string domain, schedule;
  PackedDate start;
};

// Turns a failed delete into the caller's answer: a full log gives 6 without a message, which
// tells it apart from other errors; those are reported and give 4.
int DeleteCode(int rc, const char* table) {
  if (rc == TB_LOG_FULL) return 6;
  outMsgf(104, __FILE__, __LINE__, rc, table);
  return 4;
}

}  // namespace

// Answers 0, 4 for a null argument or a table error, 6 for a full log and 17 when a lock is
// refused. A node without rows is no error, nor is a row already gone when its deletion comes.
int csDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* domain, int removeAddress) {
  if (transaction == nullptr || domain == nullptr) return 4;
  char node[ADM_NODE_NAME_MAX + 1] = "";
  // The name serves the trace lines alone, so a failed lookup is no error: node id 12 is then
  // traced as "12".
  if (admNodeNameForId(transaction, nodeId, node) != 0 || node[0] == '\0')
    std::snprintf(node, sizeof node, "%d", static_cast<int>(nodeId));
  if (CsLockUniverse(transaction, ixLock) != 0 || CsLockNode(transaction, nodeId, xLock) != 0) return 17;
  TableHandle* associations = nullptr;
  TableHandle* pending = nullptr;
  int rc = tbOpen(transaction, kAssociationTable, &associations);
  if (rc == TB_OK) rc = tbOpen(transaction, kPendingTable, &pending);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kAssociationTable);
    return 4;
  }
  // The rows are gathered first, so that no deletion runs under the scan.
  std::vector<std::string> schedules;
  ColumnVector bound[1];
  SetText(bound[0], domain);
  if (tbSearchBounds(associations, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kAssociationTable);
    return 4;
  }
  for (;;) {
    ColumnVector row[kAssociationColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(associations, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kAssociationTable);
      return 4;
    }
    // Domain and schedule come before the node in the key, so the bound covers the associations of
    // all nodes in the domain and the node is picked out here.
    if (row[2].type == TB_COL_INT32 && tbIntColumn(row[2], -1) == nodeId) schedules.push_back(TextOf(row[1]));
  }
  for (const std::string& s : schedules) {
    TRACE(TR_SCHED, "Deleting association of node %s to schedule %s in domain %s\n", node, s.c_str(), domain);
    ColumnVector row[kAssociationColumns] = {};
    SetScheduleKey(row, domain, s.c_str());
    SetInt(row[2], TB_COL_INT32, nodeId);
    rc = tbDelete(associations, row, nullptr, 0);
    if (rc != TB_OK && rc != TB_NOT_FOUND) return DeleteCode(rc, kAssociationTable);
  }
  std::vector<Key> keys;
  ColumnVector nodeBound[1];
  SetInt(nodeBound[0], TB_COL_INT32, nodeId);
  // The node is the first key column here. The bound leaves the domain open, so pending rows of
  // the node in other domains are gathered too, and Key carries the domain of each row.
  if (tbSearchBounds(pending, nodeBound, 1, 0, nodeBound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kPendingTable);
    return 4;
  }
  for (;;) {
    ColumnVector row[kPendingColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(pending, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kPendingTable);
      return 4;
    }
    // DateOf reads through the column's pointer, so a row whose start is not a well-formed date is
    // left out.
    if (IsDate(row[1])) keys.push_back(Key{TextOf(row[2]), TextOf(row[3]), DateOf(row[1])});
  }
  for (const Key& k : keys) {
    TRACE(TR_SCHED, "Deleting schedule pending record for node %s, schedule %s in domain %s\n", node,
          k.schedule.c_str(), domain);
    ColumnVector key[kPendingColumns] = {};
    unsigned char startBytes[PACKED_DATE_LENGTH];
    SetInt(key[0], TB_COL_INT32, nodeId);
    SetDate(key[1], startBytes, k.start);
    SetText(key[2], k.domain.c_str());
    SetText(key[3], k.schedule.c_str());
    rc = PendingDelete(transaction, pending, key);
    if (rc != TB_OK && rc != TB_NOT_FOUND) return DeleteCode(rc, kPendingTable);
  }
  if (removeAddress == 1 && CsRegisterClientAddress(transaction, nullptr, nodeId, 0, nullptr, nullptr) != 0) return 4;
  return 0;
}

int csCheckForSchedules(tmTxnDesc* transaction, const char* administrator, int* owns) {
  // Cleared before the arguments are checked, so that a caller reads 0 after any failure.
  if (owns != nullptr) *owns = 0;
  if (transaction == nullptr || administrator == nullptr || owns == nullptr) return 4;
  if (CsLockUniverse(transaction, sixLock) != 0) return 9;
  TableHandle* schedules = nullptr;
  TableHandle* associations = nullptr;
  int rc = tbOpen(transaction, kSchedulesTable, &schedules);
  if (rc == 11) return 0;  // a database without the scheduler's tables holds no schedule
  if (rc == TB_OK) rc = tbOpen(transaction, kAssociationTable, &associations);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return 4;
  }
  ColumnVector bound[1];
  SetText(bound[0], kServerCmdDomain);
  if (tbSearchBounds(schedules, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kSchedulesTable);
    return 4;
  }
  std::vector<std::string> names;
  for (;;) {
    ColumnVector row[kScheduleColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(schedules, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kSchedulesTable);
      return 4;
    }
    if (TextOf(row[15]) == administrator) names.push_back(TextOf(row[1]));
  }
  // The schedule is active when its association of node 0 exists.
  for (const std::string& name : names) {
    ColumnVector key[kAssociationColumns] = {};
    SetScheduleKey(key, kServerCmdDomain, name.c_str());
    SetInt(key[2], TB_COL_INT32, 0);
    // No buffer is passed because only the existence of the row matters; the first hit settles the
    // question.
    rc = tbFetch(associations, key, nullptr, 0);
    if (rc == TB_OK) {
      *owns = 1;
      return 0;
    }
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kAssociationTable);
      return 4;
    }
  }
  return 0;
}
