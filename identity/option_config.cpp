// Client option sets in enterprise configuration: the configuration
// manager sends a set with its options; a managed server deletes the set it
// held under that name (keeping its id for the replacement) and stores the
// received set and options. The receiving calls work in the caller's
// transaction, which the caller rolls back on any non-zero answer. See
// identity/README.md, "Client option sets".
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "identity/config_send.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "identity/option_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm_desc.h"
#include "table/tb.h"

using namespace adm;

int adm::OpenOptionTable(tmTxnDesc* transaction, const char* table, TableHandle** handle, int line) {
  int rc = tbOpen(transaction, table, handle);
  if (rc != TB_OK) outMsgf(101, __FILE__, line, rc, table);
  return rc;
}

bool adm::ClearNodesNamingSet(tmTxnDesc* transaction, TableHandle* nodes, const char* set, NodeClearFailure* failure) {
  *failure = NodeClearFailure{0, 0};
  int rc = tbSearchBounds(nodes, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != TB_OK) {
    *failure = NodeClearFailure{105, rc};
    return false;
  }
  std::vector<std::string> named;
  ColumnVector row[ADM_NODE_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(nodes, row, buffer, sizeof buffer)) == TB_OK)
    if (!IsNull(row[NC_OPTSET]) && ColumnText(row[NC_OPTSET]) == set) named.push_back(ColumnText(row[0]));
  if (rc != TB_NOT_FOUND) {
    *failure = NodeClearFailure{106, rc};
    return false;
  }
  for (const std::string& node : named) {
    if (AdmLockNode(transaction, node.c_str(), xLock) != 0) return false;
    ColumnVector key[ADM_NODE_COLUMNS] = {};
    key[0] = Text(node.c_str());
    if ((rc = tbUpdate(nodes, key, NC_OPTSET)) != TB_OK) {
      *failure = NodeClearFailure{103, rc};
      return false;
    }
  }
  return true;
}

namespace {

int Open(tmTxnDesc* transaction, const char* table, TableHandle** handle, int line) {
  return OpenOptionTable(transaction, table, handle, line) == TB_OK ? 0 : 14;
}

// A changing table call's failure: 12 database full, 11 log full, 14 other.
int Failed(int number, int code, const char* table, int line) {
  if (code == TB_DB_FULL) {
    outMsgf(131);
    return 12;
  }
  if (code == TB_LOG_FULL) {
    outMsgf(130);
    return 11;
  }
  outMsgf(number, __FILE__, line, code, table);
  return 14;
}

// The set row of `name` into `row` (texts in `buffer`): 0, 2 none, or code.
int FetchSet(TableHandle* sets, const char* name, ColumnVector* row, char* buffer) {
  KeyRow(row, ADM_OPTSET_COLUMNS, name);
  return tbFetch(sets, row, buffer, TB_ROW_BUFFER_SIZE);
}

}  // namespace

int admSendClientOptSetObject(const char* name, SessionDescriptor* session) {
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return 13;
  }
  auto done = [&](int rc) {
    tmAbort(transaction);
    return rc;
  };
  if (AdmLockOptSet(transaction, name, sLock) != 0) {
    OUT_DIAG("Unable to send client option set %s to managed server--lock conflict detected.~", name);
    return done(10);
  }
  TableHandle* sets = nullptr;
  TableHandle* members = nullptr;
  if (Open(transaction, kSets, &sets, __LINE__) != 0 || Open(transaction, kMembers, &members, __LINE__) != 0)
    return done(14);
  ColumnVector set[ADM_OPTSET_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  if (FetchSet(sets, name, set, buffer) != TB_OK) {
    OUT_DIAG("Client option set %s not found.~", name);
    return done(14);
  }
  TRACE(TR_CC, "Sending information for client option set %s.\n", name);
  std::string description = ColumnText(set[2]);
  if (smSendClientOptSet(session, name, description.c_str()) != 0) {
    OUT_DIAG("Error sending information for client option set %s to managed server.~", name);
    return done(14);
  }
  ColumnVector bound[1] = {Int32(tbIntColumn(set[1], 0))};
  if (tbSearchBounds(members, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kMembers);
    return done(14);
  }
  ColumnVector row[ADM_OPTION_COLUMNS];
  char memberBuffer[TB_ROW_BUFFER_SIZE];
  while (tbFetchNext(members, row, memberBuffer, sizeof memberBuffer) == TB_OK) {
    std::string option = ColumnText(row[1]);
    std::string value = ColumnText(row[3]);
    if (smSendClientOption(session, name, option.c_str(), tbIntColumn(row[2], 0), value.c_str(),
                           static_cast<int16_t>(tbIntColumn(row[4], 0))) != 0) {
      OUT_DIAG("Error sending information for client option %s, option set %s to managed server.~", option.c_str(),
               name);
      return done(14);
    }
  }
  return done(0);
}

int admDelClientOptSetObject(tmTxnDesc* transaction, const char* name, int mode, int32_t* oldId) {
  if (oldId != nullptr) *oldId = 0;
  if (mode < 0 || mode > 3) {
    OUT_DIAG("Invalid object deletion mode %d.~", mode);
    return 14;
  }
  if (AdmLockOptSet(transaction, name, xLock) != 0) {
    OUT_DIAG("Unable to delete client option set on managed server--lock conflict detected.~");
    return 10;
  }
  TableHandle* sets = nullptr;
  TableHandle* members = nullptr;
  TableHandle* nodes = nullptr;
  if (Open(transaction, kSets, &sets, __LINE__) != 0 || Open(transaction, kMembers, &members, __LINE__) != 0 ||
      Open(transaction, kNodes, &nodes, __LINE__) != 0)
    return 14;
  ColumnVector set[ADM_OPTSET_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  if (FetchSet(sets, name, set, buffer) != TB_OK) return 0;
  int32_t id = tbIntColumn(set[1], 0);
  TRACE(TR_CC, "Deleting client option set %s in mode %d.\n", name, mode);
  int rc;
  NodeClearFailure failure;
  if (mode >= 2 && !ClearNodesNamingSet(transaction, nodes, name, &failure)) {
    // Withdrawn: no node keeps naming a set that is gone.
    if (failure.diagnostic == 0) {
      OUT_DIAG("Unable to delete client option set on managed server--lock conflict detected.~");
      return 10;
    }
    if (failure.diagnostic == 105) {
      outMsgf(105, __FILE__, __LINE__, kNodes);
      return 14;
    }
    return Failed(failure.diagnostic, failure.code, kNodes, __LINE__);
  }
  if (oldId != nullptr) *oldId = id;
  std::vector<std::pair<std::string, int32_t>> keys;
  ColumnVector bound[1] = {Int32(id)};
  if (tbSearchBounds(members, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kMembers);
    return 14;
  }
  {
    ColumnVector row[ADM_OPTION_COLUMNS];
    char memberBuffer[TB_ROW_BUFFER_SIZE];
    while (tbFetchNext(members, row, memberBuffer, sizeof memberBuffer) == TB_OK)
      keys.emplace_back(ColumnText(row[1]), tbIntColumn(row[2], 0));
  }
  for (const auto& k : keys) {
    ColumnVector row[ADM_OPTION_COLUMNS] = {};
    row[0] = Int32(id);
    row[1] = Text(k.first.c_str());
    row[2] = Int32(k.second);
    rc = tbDelete(members, row, nullptr, 0);
    if (rc != TB_OK && rc != TB_NOT_FOUND) return Failed(104, rc, kMembers, __LINE__);
  }
  ColumnVector key[ADM_OPTSET_COLUMNS] = {};
  key[0] = Text(name);
  if ((rc = tbDelete(sets, key, nullptr, 0)) != TB_OK) return Failed(104, rc, kSets, __LINE__);
  if (mode == 0) outMsgf(3367, name);
  else if (mode == 2) outMsgf(3368, name);
  return 0;
}

int admAddClientOptSet(tmTxnDesc* transaction, const char* name, const char* description, int32_t id) {
  if (AdmLockOptSet(transaction, name, xLock) != 0) {
    OUT_DIAG("Unable to add client option set--lock conflict detected.~");
    return 10;
  }
  TableHandle* sets = nullptr;
  if (Open(transaction, kSets, &sets, __LINE__) != 0) return 14;
  TRACE(TR_CC, "Adding client option set %s.\n", name);
  int rc;
  if (id == 0 && (rc = AdmAssignOptSetId(&id)) != 0) return rc;
  ColumnVector row[ADM_OPTSET_COLUMNS] = {};
  row[0] = Text(name);
  row[1] = Int32(id);
  if (description != nullptr && description[0] != '\0') row[2] = Text(description);
  row[3] = Text(ADM_CONFIG_MANAGER);
  if ((rc = tbInsert(sets, row)) != TB_OK) return Failed(102, rc, kSets, __LINE__);
  return 0;
}

int admAddClientOption(tmTxnDesc* transaction, const char* set, const char* option, int32_t sequence,
                       const char* value, int16_t force) {
  if (AdmLockOptSet(transaction, set, xLock) != 0) {
    OUT_DIAG("Unable to add client option set--lock conflict detected.~");
    return 10;
  }
  TableHandle* sets = nullptr;
  TableHandle* members = nullptr;
  if (Open(transaction, kSets, &sets, __LINE__) != 0 || Open(transaction, kMembers, &members, __LINE__) != 0)
    return 14;
  ColumnVector row[ADM_OPTSET_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  if (FetchSet(sets, set, row, buffer) != TB_OK) {
    OUT_DIAG("Missing row for client option set %s.~", set);
    return 14;
  }
  TRACE(TR_CC, "Adding client option %s, option set %s.\n", option, set);
  ColumnVector member[ADM_OPTION_COLUMNS] = {};
  member[0] = Int32(tbIntColumn(row[1], 0));
  member[1] = Text(option);
  member[2] = Int32(sequence);
  member[3] = Text(value);
  member[4] = Int16(force);
  int rc = tbInsert(members, member);
  if (rc != TB_OK) return Failed(102, rc, kMembers, __LINE__);
  return 0;
}
