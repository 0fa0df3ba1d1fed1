// The SQL tables CLOPTSETS (one row per client option set) and CLIENTOPTS
// (one row per option of every set), read in the query's transaction, and
// the matching of set-name patterns for the profile associations. See
// identity/README.md, "Client option sets".
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "identity/option_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "server/cc.h"
#include "sql/sql.h"
#include "table/tb.h"

using namespace adm;

namespace {

// Object kind under which SetProfiles asks ccGetObjectProfile for the profiles of a set.
constexpr int kOptSetObject = 4;
// Serves both as the declared width of the PROFILE column and as the length SetProfiles cuts to,
// so the two cannot drift apart.
constexpr int kProfileMax = 500;

// State of one scan of CLOPTSETS. The transaction is kept because Fetch needs it for the profile
// look-up and Close ends the scan with it.
struct SetsCursor {
  TableHandle* sets;
  tmTxnDesc* transaction;
};

// State of a nested scan: `sets` is the outer loop, and `members` is narrowed to the options of
// the set whose id is in `id`.
struct OptionsCursor {
  TableHandle* sets;
  TableHandle* members;
  int32_t nextSet;  // 1: the next set is read before the next member
  // Copied from the set's row, because the member fetches that follow reuse the same row buffer
  // and the output needs the name for each option.
  char name[ADM_OPTSET_NAME_MAX + 1];
  int32_t id;
  tmTxnDesc* transaction;
};

// A null slot is skipped, so Fetch can fill its columns without testing each one.
void SetText(SqlValue* v, const std::string& text) {
  if (v != nullptr) v->vector->FromChar(v, text.data(), static_cast<int>(text.size()));
}
void SetNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}

// The profiles that manage the set, joined with commas and cut to fit, or
// NULL when there is none or they cannot be told.
void SetProfiles(SqlValue* v, tmTxnDesc* transaction, const std::string& name) {
  // Leaves before the profile look-up, which is then not made for a row whose PROFILE slot is
  // null.
  if (v == nullptr) return;
  slist profiles = nullptr;
  std::string joined;
  if (ccGetObjectProfile(transaction, kOptSetObject, name.c_str(), &profiles) == 0 && profiles != nullptr) {
    // The list is an array of names ended by a null pointer; names A and B give "A,B".
    for (char** p = profiles; *p != nullptr; ++p) {
      if (!joined.empty()) joined += ',';
      joined += *p;
    }
    PK_FREE(profiles);
  }
  // The cut counts bytes, not names: a joined text of 503 bytes keeps its first 500, so the last
  // name shown may be shortened.
  if (joined.empty()) SetNull(v);
  else SetText(v, joined.substr(0, kProfileMax));
}

// Sets bounds with no key columns on either side, which puts the scan at the start of the whole
// table. `text` is the diagnostic that tells the callers apart.
int Bounds(TableHandle* handle, const char* table, const char* text) {
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) == TB_OK) return 0;
  outMsgf(105, __FILE__, __LINE__, table);
  OUT_DIAG("%s", text);
  return SQL_TABLE_FAILURE;
}

}  // namespace

// The order here is the order of the value slots in AdmCLOPTSET_Fetch, so a column moved here must
// move there too. The fifth value is 1 for DESCRIPTION and PROFILE, the two columns Fetch may set
// to NULL.
const SqlColumnDesc AdmCLOPTSET_ColumnVect[ADM_CLOPTSET_DEGREE] = {
    {"OPTIONSET_NAME", SQL_TYPE_VARCHAR, 65, 0, 0, 23014},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 256, 0, 1, 23236},
    {"LAST_UPDATE_BY", SQL_TYPE_VARCHAR, 65, 0, 0, 23187},
    {"PROFILE", SQL_TYPE_VARCHAR, kProfileMax, 0, 1, 25173},
};
const SqlIndexDesc AdmCLOPTSET_IndexVect[1] = {{0, 0}};

// `*cursor` is set only on success. On a failure it stays null and whatever was opened is released
// here, so the caller has nothing to close.
int AdmCLOPTSET_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<SetsCursor*>(PK_ALLOC(sizeof(SetsCursor)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "tbHandle", static_cast<int>(sizeof(SetsCursor)));
    return SQL_TABLE_FAILURE;
  }
  c->transaction = static_cast<tmTxnDesc*>(context);
  c->sets = nullptr;
  int rc = tbOpenScan(c->transaction, kSets, &c->sets);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSets);
    OUT_DIAG("Error opening ADCO table for the CLOPTSET table.~");
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  if (Bounds(c->sets, kSets, "Error opening ADCO table for the CLOPTSET table.~") != 0) {
    // The scan is open by now, so Close must end it; the failure above had only the record to
    // free.
    AdmCLOPTSET_Close(c, context);
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

// The key values passed in are not used: the scan starts again over all sets, whatever the query
// asks for.
int AdmCLOPTSET_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* c = static_cast<SetsCursor*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for AdmCLOPTSET_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  return Bounds(c->sets, kSets, "Error setting bounds ADCO for the CLOPTSET table.~");
}

int AdmCLOPTSET_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<SetsCursor*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for AdmCLOPTSET_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  ColumnVector row[ADM_OPTSET_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetchNext(c->sets, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kSets);
    return SQL_TABLE_FAILURE;
  }
  std::string name = ColumnText(row[0]);
  SetText(v[0], name);
  std::string description = ColumnText(row[2]);
  // An empty description is delivered as NULL, not as a text of length 0.
  if (description.empty()) SetNull(v[1]);
  else SetText(v[1], description);
  SetText(v[2], ColumnText(row[3]));
  SetProfiles(v[3], c->transaction, name);
  return 0;
}

// Accepts a null cursor and one whose scan was never opened.
void AdmCLOPTSET_Close(void* cursor, void*) {
  auto* c = static_cast<SetsCursor*>(cursor);
  if (c == nullptr) return;
  if (c->sets != nullptr) tbCloseScan(c->transaction, c->sets);
  PK_FREE(c);
}

// The order matches the slots v[0] to v[4] that AdmCLIENTOPT_Fetch fills.
const SqlColumnDesc AdmCLIENTOPT_ColumnVect[ADM_CLIENTOPT_DEGREE] = {
    {"OPTIONSET_NAME", SQL_TYPE_VARCHAR, 65, 0, 0, 23014}, {"OPTION_NAME", SQL_TYPE_VARCHAR, 65, 0, 0, 23010},
    {"SEQNUMBER", SQL_TYPE_INTEGER, 0, 0, 0, 23011},       {"OPTION_VALUE", SQL_TYPE_VARCHAR, 1025, 0, 0, 23013},
    {"FORCE", SQL_TYPE_VARCHAR, 3, 0, 0, 23012},
};
const SqlIndexDesc AdmCLIENTOPT_IndexVect[3] = {{0, 0}, {1, 0}, {2, 0}};

int AdmCLIENTOPT_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<OptionsCursor*>(PK_ALLOC(sizeof(OptionsCursor)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ClientoptHandle", static_cast<int>(sizeof(OptionsCursor)));
    return SQL_TABLE_FAILURE;
  }
  // Clears both handles, so that Close can tell which scans were opened when Open gives up half
  // way.
  std::memset(c, 0, sizeof *c);
  c->transaction = static_cast<tmTxnDesc*>(context);
  c->nextSet = 1;
  int rc = tbOpenScan(c->transaction, kSets, &c->sets);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSets);
    OUT_DIAG("Error opening ADCO table for the CLIENTOPT table.~");
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  if ((rc = tbOpenScan(c->transaction, kMembers, &c->members)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kMembers);
    OUT_DIAG("Error opening ADCM table for the CLIENTOPT table.~");
    c->members = nullptr;
    AdmCLIENTOPT_Close(c, context);
    return SQL_TABLE_FAILURE;
  }
  // Only the sets get bounds here; the members get theirs in Fetch, once a set's id is known.
  if (Bounds(c->sets, kSets, "Error setting bounds ADCO for the CLIENTOPT table.~") != 0) {
    AdmCLIENTOPT_Close(c, context);
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

int AdmCLIENTOPT_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* c = static_cast<OptionsCursor*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for AdmCLIENTOPT_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  // Makes the next Fetch read a set first, and that step gives `members` new bounds, so the member
  // scan needs no reset here.
  c->nextSet = 1;
  c->id = 0;
  c->name[0] = '\0';
  return Bounds(c->sets, kSets, "Error setting bounds ADCO for the CLIENTOPT table.~");
}

// Joins each set with its options, one row per call. With set A holding two options, B none and C
// one, the first two calls give A's options; the third meets the end of A, passes over B and gives
// C's option. A set without options therefore yields no row.
int AdmCLIENTOPT_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<OptionsCursor*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for AdmCLIENTOPT_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  ColumnVector row[ADM_OPTION_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    if (c->nextSet) {
      ColumnVector set[ADM_OPTSET_COLUMNS] = {};
      int rc = tbFetchNext(c->sets, set, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
      if (rc != TB_OK) {
        outMsgf(106, __FILE__, __LINE__, rc, kSets);
        return SQL_TABLE_FAILURE;
      }
      c->nextSet = 0;
      tbTextColumn(set[0], c->name, sizeof c->name);
      c->id = tbIntColumn(set[1], 0);
      // The same one-column key is both lower and upper bound, which limits the member scan to the
      // options of this set id.
      ColumnVector bound[1] = {Int32(c->id)};
      if (tbSearchBounds(c->members, bound, 1, 0, bound, 1, 0) != TB_OK) {
        outMsgf(105, __FILE__, __LINE__, kMembers);
        return SQL_TABLE_FAILURE;
      }
    }
    // Cleared on each pass, so no column keeps a value from an earlier fetch.
    for (ColumnVector& col : row) col = ColumnVector{};
    int rc = tbFetchNext(c->members, row, buffer, sizeof buffer);
    // The end of one set's options is not the end of the table; only running out of sets ends the
    // query.
    if (rc == TB_NOT_FOUND) {
      c->nextSet = 1;
      continue;
    }
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kMembers);
      return SQL_TABLE_FAILURE;
    }
    break;
  }
  SetText(v[0], c->name);
  SetText(v[1], ColumnText(row[1]));
  if (v[2] != nullptr) v[2]->vector->SetInteger(v[2], tbIntColumn(row[2], 0));
  SetText(v[3], ColumnText(row[3]));
  // A null or zero flag reads "No", any other value "Yes"; both fit the declared width of 3.
  SetText(v[4], !IsNull(row[4]) && tbIntColumn(row[4], 0) != 0 ? "Yes" : "No");
  return 0;
}

void AdmCLIENTOPT_Close(void* cursor, void*) {
  auto* c = static_cast<OptionsCursor*>(cursor);
  if (c == nullptr) return;
  if (c->sets != nullptr) tbCloseScan(c->transaction, c->sets);
  if (c->members != nullptr) tbCloseScan(c->transaction, c->members);
  PK_FREE(c);
}

// Gives 4 when the copy cannot be allocated and 14 for any failure of the match. `patterns` must
// not be null, since its length is taken at once.
int admMatchClOptSets(tmTxnDesc* transaction, const char* patterns, slist* names) {
  *names = nullptr;
  size_t length = std::strlen(patterns);
  auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
  if (copy == nullptr) {
    OUT_DIAG("Insufficient memory allocating namelist~");
    return 4;
  }
  std::memcpy(copy, patterns, length + 1);
  // The match runs on an upper-cased copy because the caller's text is const; "web*" is looked up
  // as "WEB*".
  StrUpper(copy);
  int rc = tuMatchStrCol(transaction, copy, kSets, 0, names);
  PK_FREE(copy);
  return rc == 0 ? 0 : 14;
}
