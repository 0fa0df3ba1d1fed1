// What the option-set commands (identity/option_sets.cpp), the sessions'
// query (identity/option_query.cpp) and the configuration services
// (identity/option_config.cpp) share. See identity/README.md, "Client
// option sets".
#pragma once

#include "identity/ident.h"
#include "table/tb.h"

namespace adm {

constexpr const char* kSets = "Client.Optionset";
constexpr const char* kMembers = "Clientopt.Members";

// Opens `table`: the table call's answer, after diagnostic 101 when it
// failed (`line` is the caller's).
int OpenOptionTable(tmTxnDesc* transaction, const char* table, TableHandle** handle, int line);

// How clearing the nodes of a set failed.
struct NodeClearFailure {
  int diagnostic;  // 105 scan, 106 read, 103 update; 0 for a node lock refused
  int code;        // the table call's answer
};
// Clears the option-set column of every node that names `set` (exactly),
// each under its exclusive lock, after all of them were collected: true,
// or false with `*failure`.
bool ClearNodesNamingSet(tmTxnDesc* transaction, TableHandle* nodes, const char* set, NodeClearFailure* failure);

}  // namespace adm
