// option_sets: client option sets, their options and the SQL table of them.
#pragma once

#include "identity/ident.h"

// ===========================================================================
// Client option sets (identity/option_sets.cpp, identity/option_table.cpp,
// identity/option_query.cpp). See identity/README.md, "Client option sets".
// ===========================================================================

#include "contract/sm_desc.h"
#include "table/tb.h"

constexpr int ADM_OPTSET_COLUMNS = 8;   // Client.Optionset, key column 0 (name)
constexpr int ADM_OPTION_COLUMNS = 9;   // Clientopt.Members, key (set id, option name, sequence)
constexpr int ADM_OPTSET_NAME_MAX = 64;
constexpr int ADM_OPTSET_DESCR_MAX = 255;
constexpr int ADM_OPTION_NAME_MAX = 64;
constexpr int ADM_OPTION_VALUE_MAX = 1024;

// One client option the server knows. Rows are searched in table order and
// the first row whose name the text abbreviates decides.
struct OptSharedOption {
  const char* name;
  int16_t minimum;       // fewest leading characters a user may type
  int16_t number;        // the number sessions receive
  int16_t inOptionSet;   // 1: may be placed in a client option set
  int16_t reserved;      // 0
};
constexpr int ADM_SHARED_OPTIONS = 243;
extern const OptSharedOption optSharedOptionTable[ADM_SHARED_OPTIONS];
extern const int optOptTableEntries;

// The first row that `*option` abbreviates: when it may stand in an option
// set `*valid` is 1 and `*option` points at the row's full name, else
// `*valid` is 0. Returns 0.
int AdmValidateClientOption(const char** option, int* valid);
// As AdmValidateClientOption: the row's number and 1, or 0 and 0 for a row
// refused in option sets; no row leaves `*number` and sets `*valid` to 0.
int GetOptionType(const char* option, int16_t* number, int* valid);

int AdmDefineOptionSet(admCmdDesc* command);
int AdmUpdateOptionSet(admCmdDesc* command);
int AdmDeleteOptionSet(admCmdDesc* command);
int AdmCopyOptionSet(admCmdDesc* command);
int AdmDefineClientOption(admCmdDesc* command);
int AdmDeleteClientOption(admCmdDesc* command);
int AdmUpdateClientOption(admCmdDesc* command);
int AdmQueryClientOptSet(admCmdDesc* command);
int AdmQryClientOptionSet(admCmdDesc* command);
int AdmQryClientOptions(admCmdDesc* command);

// The reading of a node's option set by its sessions. The caller owns the
// record, sets `nodeId` and passes it to every call.
struct OptSetQuery {
  int32_t nodeId;
  int16_t optionNumber;   // out
  const char* value;      // out: inside `buffer`, valid until the next fetch
  int32_t valueLength;    // out
  int16_t force;          // out
  tmTxnDesc* transaction;
  TableHandle* members;
  int32_t empty;          // 1: the query delivers nothing
  ColumnVector row[ADM_OPTION_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
// Results of admOpenOptSetQuery and admGetNextOption besides 0 and 14.
enum AdmOptionResult {
  ADM_OPTSET_NONE = 2,           // the node names no set, or the set is missing
  ADM_OPTSET_LOCK_REFUSED = 10,
  ADM_OPTION_END = 28,           // no more options
  ADM_OPTION_RETIRED = 34,       // an option no longer accepted (message 119)
  ADM_OPTION_INCLEXCL = 35,      // an INCLUDE or EXCLUDE option (message 118)
};
// 0 positioned (also for a node id that no node has: the query is empty);
// 2 the node names no set or the set is missing; 10 lock refused; 14.
int admOpenOptSetQuery(tmTxnDesc* transaction, OptSetQuery* query);
// 0 with the option; 28 no more; 35 an INCLUDE or EXCLUDE option (message
// 118); 34 an option no longer accepted (119; value and force filled in).
int admGetNextOption(OptSetQuery* query);
int admCloseOptSetQuery(OptSetQuery* query);
// The option set that the first node (in name order) matching `pattern`
// names, or an empty text, into `result` (ADM_OPTSET_NAME_MAX + 1 bytes):
// 0, or 4 on a failure.
int admOptionSetForNode(tmTxnDesc* transaction, const char* pattern, char* result);

// Option sets in enterprise configuration (identity/option_config.cpp).
// Sends set `name` and its options over `session` in a transaction of its
// own: 0; 10 lock refused; 13 no transaction; 14 any other failure.
struct SessionDescriptor;
int admSendClientOptSetObject(const char* name, SessionDescriptor* session);
// On a managed server, in the caller's transaction: deletes set `name`
// before a received set replaces it (mode 0 a local set, 1 a managed one) or
// when it is withdrawn (2 with message 3368, 3 silently; both clear the
// nodes that name it); `*oldId` (may be null) is its id, or 0 when there was
// none. 0; 10; 11 log full; 12 database full; 14.
int admDelClientOptSetObject(tmTxnDesc* transaction, const char* name, int mode, int32_t* oldId);
// Stores a received set under `id` (0: a new id): 0; 10; 11; 12; 14.
int admAddClientOptSet(tmTxnDesc* transaction, const char* name, const char* description, int32_t id);
// Stores a received option of set `set` as it came: 0; 10; 11; 12; 14.
int admAddClientOption(tmTxnDesc* transaction, const char* set, const char* option, int32_t sequence,
                       const char* value, int16_t force);
