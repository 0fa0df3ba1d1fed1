// The revoke services: removing an administrator's rows of one authority
// class, with the guard that keeps the last system authority. The checks
// that read these rows are the command processor's (command/
// admin_utility.cpp); see identity/README.md, "Administrators".
#include <cstring>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/admin_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "table/tb.h"

using namespace adm;

namespace {

void NullRow(ColumnVector* row) {
  for (int c = 0; c < kAuthColumns; ++c) row[c] = ColumnVector{};
}

int DeleteResult(int rc, const char* table) {
  switch (rc) {
    case TB_OK: return 0;
    case TB_NOT_FOUND: return ADM_ADMIN_NOT_FOUND;
    case TB_DB_FULL: return ADM_ADMIN_NO_DB;
    case TB_LOG_FULL: return ADM_ADMIN_NO_LOG;
    default: outMsgf(104, __FILE__, __LINE__, rc, table); return ADM_ADMIN_FAILURE;
  }
}

// Deletes the one row keyed by the id alone.
int RevokeIdRow(tmTxnDesc* transaction, int32_t id, const char* table) {
  TableHandle* handle = nullptr;
  if (OpenAdminTable(transaction, table, &handle) != 0) return ADM_ADMIN_FAILURE;
  ColumnVector row[kAuthColumns] = {};
  row[0] = Int32(id);
  char buffer[TB_ROW_BUFFER_SIZE];
  return DeleteResult(tbDelete(handle, row, buffer, sizeof buffer), table);
}

// Deletes the row (id, name), or with a null name every row of the id.
int RevokeScoped(tmTxnDesc* transaction, int32_t id, const char* name, const char* table) {
  TableHandle* handle = nullptr;
  if (OpenAdminTable(transaction, table, &handle) != 0) return ADM_ADMIN_FAILURE;
  ColumnVector row[kAuthColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  if (name != nullptr) {
    NullRow(row);
    row[0] = Int32(id);
    row[1] = Text(name);
    return DeleteResult(tbDelete(handle, row, buffer, sizeof buffer), table);
  }
  bool removed = false;
  for (;;) {
    NullRow(row);
    row[0] = Int32(id);
    int rc = tbAbbrev(handle, row, 1, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return rc == TB_DB_FULL ? ADM_ADMIN_NO_DB : rc == TB_LOG_FULL ? ADM_ADMIN_NO_LOG : ADM_ADMIN_FAILURE;
    // The key of the row found (the second column may be null).
    ColumnVector key[kAuthColumns] = {};
    key[0] = row[0];
    key[1] = row[1];
    rc = DeleteResult(tbDelete(handle, key, buffer, sizeof buffer), table);
    if (rc != 0) return rc == ADM_ADMIN_NOT_FOUND ? ADM_ADMIN_FAILURE : rc;
    removed = true;
  }
  return removed ? 0 : ADM_ADMIN_NOT_FOUND;
}

}  // namespace

int RevokeSystemAuthority(tmTxnDesc* transaction, int32_t id) {
  TableHandle* system = nullptr;
  if (OpenAdminTable(transaction, kSystemAdmins, &system) != 0) return ADM_ADMIN_FAILURE;
  // Every decision about the last system authority runs under this lock,
  // taken before the row goes so that two removals never both see the other
  // one's row.
  ColumnVector row[kAuthColumns] = {};
  row[0] = Int32(id);
  char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetch(system, row, buffer, sizeof buffer) != TB_OK) return ADM_ADMIN_NOT_FOUND;
  if (AdmLockAdmin(transaction, ADM_LAST_SYSTEM_LOCK, xLock) != 0) return ADM_ADMIN_LOCK_REFUSED;
  NullRow(row);
  row[0] = Int32(id);
  int rc = DeleteResult(tbDelete(system, row, buffer, sizeof buffer), kSystemAdmins);
  if (rc != 0) return rc;
  if (tbSearchBounds(system, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kSystemAdmins);
    return ADM_ADMIN_FAILURE;
  }
  NullRow(row);
  rc = tbFetchNext(system, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return ADM_ADMIN_LAST_SYSTEM;
  return rc == TB_OK ? 0 : ADM_ADMIN_FAILURE;
}

int RevokePolicyAuthority(tmTxnDesc* transaction, int32_t id, const char* domain) {
  return RevokeScoped(transaction, id, domain, kPolicyAdmins);
}

int RevokeStorageAuthority(tmTxnDesc* transaction, int32_t id, const char* pool) {
  return RevokeScoped(transaction, id, pool, kStorageAdmins);
}

int RevokeAnalystAuthority(tmTxnDesc* transaction, int32_t id) {
  return RevokeIdRow(transaction, id, kAnalystAdmins);
}

int RevokeOperatorAuthority(tmTxnDesc* transaction, int32_t id) {
  return RevokeIdRow(transaction, id, kOperatorAdmins);
}

int RevokeClientAdminAuthority(tmTxnDesc* transaction, int32_t id, int32_t nodeId, int owner) {
  TableHandle* clients = nullptr;
  if (OpenAdminTable(transaction, kClientAdmins, &clients) != 0) return ADM_ADMIN_FAILURE;
  ColumnVector bound[kAuthColumns] = {};
  bound[0] = Int32(id);
  bound[1] = Int32(nodeId);
  int keys = nodeId != 0 ? 2 : 1;
  if (tbSearchBounds(clients, bound, keys, 0, bound, keys, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kClientAdmins);
    return ADM_ADMIN_FAILURE;
  }
  // The rows are gathered first and deleted after the scan.
  std::vector<int32_t> nodes;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kAuthColumns];
  for (;;) {
    NullRow(row);
    int rc = tbFetchNext(clients, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kClientAdmins);
      return ADM_ADMIN_FAILURE;
    }
    bool ownerRow = tbIntColumn(row[4], 0) == 1;
    if (nodeId != 0 && ownerRow != (owner == 1)) continue;
    nodes.push_back(tbIntColumn(row[1], 0));
  }
  for (int32_t node : nodes) {
    NullRow(row);
    row[0] = Int32(id);
    row[1] = Int32(node);
    int rc = DeleteResult(tbDelete(clients, row, buffer, sizeof buffer), kClientAdmins);
    if (rc != 0) return rc;
  }
  return nodes.empty() ? ADM_ADMIN_NOT_FOUND : 0;
}
