// The reading of a node's client option set by the node's sessions (open,
// next, close, in the key order of Clientopt.Members), and the option set a
// node names for the export of node definitions. Every table call goes
// through the table interface, so in the storage agent to the database
// server. See identity/README.md, "Client option sets".
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "identity/option_int.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "table/tb.h"

using namespace adm;

int admOpenOptSetQuery(tmTxnDesc* transaction, OptSetQuery* query) {
  query->transaction = transaction;
  query->members = nullptr;
  query->empty = 1;
  TableHandle* sets = nullptr;
  TableHandle* nodes = nullptr;
  if (OpenOptionTable(transaction, kSets, &sets, __LINE__) != TB_OK ||
      OpenOptionTable(transaction, kMembers, &query->members, __LINE__) != TB_OK ||
      OpenOptionTable(transaction, kNodes, &nodes, __LINE__) != TB_OK)
    return 14;
  if (tbSearchBounds(nodes, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    return 14;
  }
  ColumnVector row[ADM_NODE_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc;
  while ((rc = tbFetchNext(nodes, row, buffer, sizeof buffer)) == TB_OK) {
    if (tbIntColumn(row[NC_ID], -1) != query->nodeId) continue;
    if (IsNull(row[NC_OPTSET])) return ADM_OPTSET_NONE;
    std::string name = ColumnText(row[NC_OPTSET]);
    if (AdmLockOptSet(transaction, name.c_str(), xLock) != 0) return ADM_OPTSET_LOCK_REFUSED;
    ColumnVector set[ADM_OPTSET_COLUMNS];
    char setBuffer[TB_ROW_BUFFER_SIZE];
    KeyRow(set, ADM_OPTSET_COLUMNS, name.c_str());
    if (tbFetch(sets, set, setBuffer, sizeof setBuffer) != TB_OK) return ADM_OPTSET_NONE;
    ColumnVector bound[1] = {Int32(tbIntColumn(set[1], 0))};
    if (tbSearchBounds(query->members, bound, 1, 0, bound, 1, 0) != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, kMembers);
      return 14;
    }
    query->empty = 0;
    return 0;
  }
  // No node has the id: the query stays empty, so that its first fetch
  // answers 28 and never delivers another node's options.
  return 0;
}

int admGetNextOption(OptSetQuery* query) {
  query->optionNumber = 0;
  query->value = nullptr;
  query->valueLength = 0;
  query->force = 0;
  if (query->empty || query->members == nullptr) return ADM_OPTION_END;
  if (tbFetchNext(query->members, query->row, query->buffer, sizeof query->buffer) != TB_OK) return ADM_OPTION_END;
  char option[ADM_OPTION_NAME_MAX + 1];
  tbTextColumn(query->row[1], option, sizeof option);
  if (std::strncmp(option, "INCLUDE", 7) == 0 || std::strncmp(option, "EXCLUDE", 7) == 0) {
    outMsgf(118, option);
    return ADM_OPTION_INCLEXCL;
  }
  int16_t number = 0;
  int valid = 0;
  GetOptionType(option, &number, &valid);
  int rc = 0;
  if (!valid || number == -1) {
    outMsgf(119, option);
    rc = ADM_OPTION_RETIRED;
  } else {
    query->optionNumber = number;
  }
  const ColumnVector& value = query->row[3];
  if (value.type == TB_COL_STRING && value.pointer != nullptr) {
    query->value = static_cast<const char*>(value.pointer);
    query->valueLength = static_cast<int32_t>(value.value);
  } else {
    query->value = "";
  }
  query->force = static_cast<int16_t>(tbIntColumn(query->row[4], 0) != 0 ? 1 : 0);
  return rc;
}

int admCloseOptSetQuery(OptSetQuery*) { return 0; }

int admOptionSetForNode(tmTxnDesc* transaction, const char* pattern, char* result) {
  result[0] = '\0';
  std::string encoded = pattern;
  StrUpper(&encoded[0]);
  EncodePattern(&encoded[0], static_cast<int>(encoded.size()));
  TableHandle* nodes = nullptr;
  if (OpenOptionTable(transaction, kNodes, &nodes, __LINE__) != TB_OK) return 4;
  if (tbSearchBounds(nodes, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    return 4;
  }
  ColumnVector row[ADM_NODE_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  while (tbFetchNext(nodes, row, buffer, sizeof buffer) == TB_OK) {
    std::string name = ColumnText(row[0]);
    if (!Match(name.c_str(), static_cast<int>(name.size()), encoded.c_str(), static_cast<int>(encoded.size())))
      continue;
    if (!IsNull(row[NC_OPTSET])) tbTextColumn(row[NC_OPTSET], result, ADM_OPTSET_NAME_MAX + 1);
    break;
  }
  return 0;
}
