// Stand-in for the removal of a node's scheduler rows until it is built: a
// node without associations in the domain and without pending rows has
// nothing to remove (0, true); any such row cannot be removed yet, so the
// answer is a failure (4), never a success that leaves the rows behind. No
// client address can be registered yet, so none is left either.
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "table/tb.h"

ZOZ_NOT_BUILT int csDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* domain, int removeAddress) {
  (void)removeAddress;
  if (transaction == nullptr || domain == nullptr) return 4;
  TableHandle* associations = nullptr;
  TableHandle* pending = nullptr;
  int rc = tbOpen(transaction, cs::kAssociationTable, &associations);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, cs::kAssociationTable);
    return 4;
  }
  if ((rc = tbOpen(transaction, cs::kPendingTable, &pending)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, cs::kPendingTable);
    return 4;
  }
  ColumnVector bound[1] = {tbStringColumn(domain)};
  if (tbSearchBounds(associations, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, cs::kAssociationTable);
    return 4;
  }
  bool held = false;
  for (;;) {
    ColumnVector row[cs::kAssociationColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(associations, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, cs::kAssociationTable);
      return 4;
    }
    if (tbIntColumn(row[2], -1) == nodeId) held = true;
  }
  ColumnVector row[cs::kPendingColumns] = {};
  row[0] = tbInt32Column(nodeId);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbAbbrev(pending, row, 1, buffer, sizeof buffer);
  if (rc == TB_OK) held = true;
  else if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, cs::kPendingTable);
    return 4;
  }
  if (!held) return 0;
  OUT_DIAG("The schedule associations of node id %d in domain %s cannot be removed yet.~", static_cast<int>(nodeId),
           domain);
  return 4;
}
