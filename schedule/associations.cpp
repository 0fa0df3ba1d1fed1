// Schedule associations: DEFINE, DELETE and QUERY ASSOCIATION and the SQL
// table ASSOCIATIONS. The rows themselves are written and removed by
// CsDefAssoc and CsDelAssoc (definitions.cpp). See schedule/README.md
// ("Associations").
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "sql/sql.h"
#include "table/tb.h"

using namespace cs;

namespace {

// Turns association commands and SQL reads into work on the schedule and association tables.
// DEFINE and DELETE share ReadAssocRequest, which checks the words, takes the scheduler lock and
// yields node ids; the row change follows, and AssocOutcome turns its code into a message and
// result. QUERY walks the schedules and, for each one that matches, reads its associations through
// a second handle. The SQL entry points read the association table alone through a SqlScan that
// lives from open to close. Rows hold node ids, so both readers look up the names.
constexpr int kNasNodeKind = 4;

// The items of a comma-separated node list.
std::vector<std::string> ListItems(const std::string& list) {
  // Empty items are dropped: "A,,B" gives A and B, and an empty list gives no items.
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

bool HasWildcard(const std::string& item) { return item.find_first_of("*?") != std::string::npos; }

// Steps shared by DEFINE and DELETE ASSOCIATION up to the matched node ids:
// RC_OK with the upper-cased names and the ids (tracked memory) of the
// domain's nodes that match the list; NAS nodes are refused when named
// (`refuseNas`) and left out of a match.
struct AssocRequest {
  std::string domain, schedule;
  // The structure does not release these ids itself. After a successful ReadAssocRequest the
  // caller owns them and must call FreeIds on every way out.
  AdmNodeIdList ids{0, nullptr};
};

void FreeIds(AdmNodeIdList* list) {
  if (list->ids != nullptr) PK_FREE(list->ids);
  // Resetting the pointer and count makes a second call do nothing.
  list->ids = nullptr;
  list->count = 0;
}

// Checks run from cheap to costly: word count, authority, name syntax, lock, domain, then nodes.
// On any result other than RC_OK the caller has no ids to free.
int ReadAssocRequest(admCmdDesc* command, bool refuseNas, AssocRequest* request) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  // Words 2, 3 and 4 are the domain, the schedule and the node list, so at least five positional
  // words must be present before they are read.
  if (command->positionalCount <= 4) {
    outTextf(out, 2022, cmdName);
    return RC_SYNTAX;
  }
  if (command->tokenCount > 5) {
    outTextf(out, 2023, cmdName, command->tokens[5]);
    return RC_SYNTAX;
  }
  request->domain = Upper(command->tokens[2]);
  request->schedule = Upper(command->tokens[3]);
  // Authority is asked for the upper-cased domain before the name's syntax is checked, so a
  // refusal here comes ahead of any message about a malformed name.
  int auth = admAuthPolicy(txn, command->adminName, request->domain.c_str());
  if (int rc = AuthOutcome(command, auth); rc != RC_OK) return rc;
  if (!ValidName(request->domain.c_str())) {
    outTextf(out, 1560, cmdName, request->domain.c_str());
    return RC_SYNTAX;
  }
  // A generated schedule name may skip the ValidName check only when the command comes from a
  // client action; typed in any other command it has to pass like other names.
  bool generated = command->descType == ADM_ORIGIN_CLIENT_ACTION && IsGeneratedName(request->schedule.c_str());
  if (!generated && !ValidName(request->schedule.c_str())) {
    outTextf(out, 2600, cmdName, request->schedule.c_str());
    return RC_SYNTAX;
  }
  // Taken before the domain and nodes are read, so the checks and the later row change run under
  // the same lock request.
  if (CsLockUniverse(txn, sixLock) != 0) {
    outTextf(out, 2033, cmdName);
    return RC_NOLOCK;
  }
  if (int rc = CheckDomain(command, request->domain.c_str()); rc != RC_OK) return rc;

  std::string list = Upper(command->tokens[4]);
  // This pass looks only at nodes named in full, to report on them one by one. Items with a
  // wildcard are left to admMatchNodes below.
  for (const std::string& item : ListItems(list)) {
    if (HasWildcard(item)) continue;
    NodeAttributes attributes{};
    // A name that is too long cannot belong to a node, so it counts as unknown (1) without a
    // look-up.
    int rc = item.size() > static_cast<size_t>(ADM_NODE_NAME_MAX) ? 1 : admGetNodeAttrs(txn, item.c_str(), &attributes);
    // An unknown node, or one of another domain, gets a message but does not end the command; the
    // other items still go ahead.
    if (rc == 1 || (rc == 0 && request->domain != attributes.domainName)) {
      outTextf(out, 2653, cmdName, item.c_str());
      continue;
    }
    if (rc != 0) {
      outTextf(out, 2032, cmdName);
      return RC_ERROR;
    }
    // Naming a NAS node refuses the whole command, while one found through a wildcard is dropped
    // quietly further down.
    if (refuseNas && attributes.nodeKind == kNasNodeKind) {
      outTextf(out, 1641, cmdName, item.c_str());
      return RC_SYNTAX;
    }
  }

  int rc = admMatchNodes(command, request->domain.c_str(), list.c_str(), &request->ids);
  if (rc != 0) {
    if (rc != 4) outTextf(out, 2032, cmdName);  // 4 has its message already
    FreeIds(&request->ids);
    return RC_ERROR;
  }
  // The match returns bare ids, so each one is turned back into a name and its attributes to find
  // the NAS nodes.
  if (refuseNas) {
    int kept = 0;
    for (int i = 0; i < request->ids.count; ++i) {
      int32_t id = request->ids.ids[i];
      char name[ADM_NODE_NAME_MAX + 1] = "";
      rc = admNodeNameForId(txn, id, name);
      // An empty name counts as a failure even with code 0, since the attributes are looked up by
      // name.
      if (rc != 0 || name[0] == '\0') {
        TRACE(TR_SCHED, "admNodeNameForId failed, nodeId=%u, rc=%d\n", static_cast<unsigned>(id), rc);
        outTextf(out, 2032, cmdName);
        FreeIds(&request->ids);
        return RC_ERROR;
      }
      NodeAttributes attributes{};
      if ((rc = admGetNodeAttrs(txn, name, &attributes)) != 0) {
        TRACE(TR_SCHED, "admGetNodeAttrs failed, nodeName=%s, rc=%d\n", name, rc);
        outTextf(out, 2032, cmdName);
        FreeIds(&request->ids);
        return RC_ERROR;
      }
      if (attributes.nodeKind == kNasNodeKind) {
        TRACE(TR_SCHED, "skipping NAS node, nodeName=%s\n", name);
        continue;
      }
      // Compacts the array in place; `kept` never passes `i`, so no unread id is overwritten. With
      // ids 7, 8, 9 and 8 a NAS node, 7 stays in slot 0, 9 moves to slot 1 and the count becomes
      // 2.
      request->ids.ids[kept++] = id;
    }
    request->ids.count = kept;
  }
  // Reached both when nothing matched and when the filter above removed every match.
  if (request->ids.count == 0) {
    outTextf(out, 2625, cmdName, request->domain.c_str());
    FreeIds(&request->ids);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// The command's answer to CsDefAssoc or CsDelAssoc.
int AssocOutcome(admCmdDesc* command, int rc, const AssocRequest& request) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  switch (rc) {
    case 0: return RC_OK;
    case 1: outTextf(out, 2027, cmdName); return RC_NOLOG;
    case 2: outTextf(out, 2028, cmdName); return RC_NODB;
    case 3: outTextf(out, 2032, cmdName); return RC_NOMEMORY;
    case 9: outTextf(out, 2033, cmdName); return RC_NOLOCK;
    case 11:
      outTextf(out, 2617, cmdName, request.schedule.c_str(), request.domain.c_str());
      return RC_NOTFOUND;
    case 12: outTextf(out, 2622, cmdName); return RC_EXISTS;
    // Gives the same result code as 11 but another message, so the two cases differ only in the
    // text.
    case -10: outTextf(out, 2623, cmdName); return RC_NOTFOUND;
    // An unexpected code is reported with its value and the table name before the general failure
    // message.
    default:
      outTextf(out, 102, __FILE__, __LINE__, rc, kAssociationTable);
      outTextf(out, 2032, cmdName);
      return RC_ERROR;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// DEFINE and DELETE ASSOCIATION
// ---------------------------------------------------------------------------

int csDefineAssoc(admCmdDesc* command) {
  AssocRequest request;
  if (int rc = ReadAssocRequest(command, true, &request); rc != RC_OK) return rc;
  // Every node is locked before the first row is written, so a refused lock ends the command with
  // no association added. Locks already obtained are not given back here.
  for (int i = 0; i < request.ids.count; ++i)
    if (CsLockNode(command->transaction, request.ids.ids[i], xLock) != 0) {
      FreeIds(&request.ids);
      outTextf(command->outputStream, 2033, command->commandName);
      return RC_NOLOCK;
    }
  int rc = CsDefAssoc(command->transaction, &request.ids, request.schedule.c_str(), request.domain.c_str(),
                      command->adminName, command->outputStream);
  // The ids can go before the outcome is reported, because AssocOutcome uses only the two names
  // and the code.
  FreeIds(&request.ids);
  return AssocOutcome(command, rc, request);
}

int csDeleteAssoc(admCmdDesc* command) {
  AssocRequest request;
  // With `false`, NAS nodes are neither refused nor filtered out, so an association that includes
  // one can still be deleted.
  if (int rc = ReadAssocRequest(command, false, &request); rc != RC_OK) return rc;
  // The request has passed every check but nothing has been deleted. The ids are dropped, so the
  // next call has to build the list again.
  if (command->prompt) {
    FreeIds(&request.ids);
    return 1;
  }
  int rc = CsDelAssoc(command->transaction, &request.ids, request.schedule.c_str(), request.domain.c_str(),
                      command->outputStream);
  FreeIds(&request.ids);
  return AssocOutcome(command, rc, request);
}

// ---------------------------------------------------------------------------
// QUERY ASSOCIATION
// ---------------------------------------------------------------------------

namespace cs {

bool ReadPattern(admCmdDesc* command, int index, int message, std::string* pattern) {
  // A word that was not given means everything: the pattern stays "*".
  pattern->assign(1, '*');
  if (command->positionalCount > index) {
    const char* word = command->tokens[index];
    if (std::strlen(word) > static_cast<size_t>(kMaxName)) {
      outTextf(command->outputStream, message, command->commandName, word);
      return false;
    }
    *pattern = Upper(word);
  }
  // Encodes the pattern in its own buffer. Matches expects this form, so a raw word must not be
  // passed to it.
  if (EncodePattern(pattern->data(), static_cast<int>(pattern->size())) != 0) {
    outTextf(command->outputStream, message, command->commandName, command->tokens[index]);
    return false;
  }
  return true;
}

int EndQueryOutput(admCmdDesc* command, bool shown, bool endTable) {
  // `shown` tells whether a row was written; without one the answer is message 2034 and
  // RC_NOTFOUND, and no table is ended.
  if (!shown) {
    outTextf(command->outputStream, 2034, command->commandName);
    return RC_NOTFOUND;
  }
  if (endTable) outEndTable(command->outputStream);
  return RC_OK;
}

int OpenQueryTables(admCmdDesc* command, TableHandle** schedules, TableHandle** associations) {
  tmTxnDesc* txn = command->transaction;
  if (CsLockUniverse(txn, sLock) != 0) {
    outTextf(command->outputStream, 2033, command->commandName);
    return RC_NOLOCK;
  }
  int rc = tbOpen(txn, kSchedulesTable, schedules);
  if (rc == TB_OK) rc = tbOpen(txn, kAssociationTable, associations);
  // Without bounds the scan covers every schedule. The association handle gets its bounds later,
  // once for each schedule shown.
  if (rc == TB_OK) rc = tbSearchBounds(*schedules, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != TB_OK) {
    outTextf(command->outputStream, 101, __FILE__, __LINE__, rc, kSchedulesTable);
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  return RC_OK;
}

bool Matches(const std::string& name, const std::string& pattern) {
  return Match(name.c_str(), static_cast<int>(name.size()), pattern.c_str(), static_cast<int>(pattern.size())) == 1;
}

}  // namespace cs

int csQueryAssoc(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  if (command->tokenCount > 4) {
    outTextf(out, 2023, cmdName, command->tokens[4]);
    return RC_SYNTAX;
  }
  // The command takes no keywords, so the first one found ends it.
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    outTextf(out, 2020, cmdName, Upper(command->tokens[i]).c_str());
    return RC_SYNTAX;
  }
  std::string domainPattern, schedulePattern;
  if (!ReadPattern(command, 2, 1560, &domainPattern) || !ReadPattern(command, 3, 2600, &schedulePattern))
    return RC_SYNTAX;
  TableHandle *schedules = nullptr, *associations = nullptr;
  int rc = OpenQueryTables(command, &schedules, &associations);
  if (rc != RC_OK) return rc;
  // The table heading waits for the first matching schedule. The flag also tells the failure path
  // whether a table must be closed, and the end whether anything was shown.
  bool begun = false;
  // Every failure inside the scan leaves through here, so an open table is always ended.
  // Diagnostic 0 leaves out the table message.
  auto fail = [&](int diagnostic, const char* table) {
    if (diagnostic != 0) outTextf(out, diagnostic, __FILE__, __LINE__, table);
    outTextf(out, 2032, cmdName);
    if (begun) outEndTable(out);
    return RC_ERROR;
  };
  for (;;) {
    ColumnVector row[kScheduleColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(schedules, row, buffer, static_cast<int>(sizeof buffer));
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return fail(105, kSchedulesTable);
    std::string domain = TextOf(row[0]), name = TextOf(row[1]);
    // Administrative command schedules are left out. The type is tested first, so a row without an
    // integer in this column is kept.
    if (row[11].type == TB_COL_INT32 && tbIntColumn(row[11], 0) == kActionAdminCommand) continue;
    if (domain == kServerCmdDomain || !Matches(domain, domainPattern) || !Matches(name, schedulePattern)) continue;
    if (!begun) {
      outBeginTable(out, 3);
      outTabColumn(out, 30, 0, 23230);
      outTabColumn(out, 30, 0, 23330);
      outTabColumn(out, 64, 0, 23344);
      begun = true;
    }
    ColumnVector bound[kAssociationColumns] = {};
    SetScheduleKey(bound, domain.c_str(), name.c_str());
    // The same two-column key serves as lower and upper bound, which limits the fetches to this
    // one domain and schedule whatever the node id.
    if (tbSearchBounds(associations, bound, 2, 0, bound, 2, 0) != TB_OK) return fail(105, kAssociationTable);
    std::vector<std::string> nodes;
    for (;;) {
      ColumnVector a[kAssociationColumns] = {};
      char abuffer[TB_ROW_BUFFER_SIZE];
      rc = tbFetchNext(associations, a, abuffer, static_cast<int>(sizeof abuffer));
      if (rc == TB_NOT_FOUND) break;
      if (rc != TB_OK) return fail(105, kAssociationTable);
      char node[ADM_NODE_NAME_MAX + 1] = "";
      // A node id that gives no name ends the query. The schedule's row is completed with an empty
      // node list first, so the output shows where it stopped.
      if (a[2].type != TB_COL_INT32 || !NodeName(txn, tbIntColumn(a[2], 0), node) || node[0] == '\0') {
        outTabString(out, 500, domain.c_str(), static_cast<int>(domain.size()));
        outTabString(out, 800, name.c_str(), static_cast<int>(name.size()));
        outTabBeginAggr(out);
        outTabEndAggr(out);
        return fail(0, nullptr);
      }
      nodes.emplace_back(node);
    }
    // The rows carry ids, so name order has to be made here once all names are known; strcmp
    // compares by byte value.
    std::sort(nodes.begin(), nodes.end(), [](const std::string& x, const std::string& y) {
      return std::strcmp(x.c_str(), y.c_str()) < 0;
    });
    outTabString(out, 500, domain.c_str(), static_cast<int>(domain.size()));
    outTabString(out, 800, name.c_str(), static_cast<int>(name.size()));
    outTabBeginAggr(out);
    // A schedule without associations still gets its row, with an empty list.
    for (const std::string& node : nodes) outTabString(out, 814, node.c_str(), static_cast<int>(node.size()));
    outTabEndAggr(out);
  }
  return EndQueryOutput(command, begun, true);
}

// ---------------------------------------------------------------------------
// The SQL tables over the scheduler's rows
// ---------------------------------------------------------------------------

namespace cs {

// The context is the transaction the scan runs under. The cursor is set only on success, so after
// a failure it is null and nothing needs closing.
int OpenSqlScan(void* context, const char* table, void** cursor) {
  *cursor = nullptr;
  auto* scan = static_cast<SqlScan*>(PK_ALLOC(sizeof(SqlScan)));
  if (scan == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "SqlScan", static_cast<int>(sizeof(SqlScan)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(static_cast<void*>(scan), 0, sizeof(SqlScan));
  scan->transaction = static_cast<tmTxnDesc*>(context);
  int rc = tbOpenScan(scan->transaction, table, &scan->table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    PK_FREE(scan);
    return SQL_TABLE_FAILURE;
  }
  // Keeps the pointer, not a copy, so the table name must outlive the scan; ResetSqlScan uses it
  // in its message.
  scan->name = table;
  *cursor = scan;
  return 0;
}

int ResetSqlScan(void* cursor) {
  auto* scan = static_cast<SqlScan*>(cursor);
  // Clears the bounds so that fetching covers the whole table again. A null cursor is reported as
  // a failure, with "?" for the name.
  if (scan == nullptr || tbSearchBounds(scan->table, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, scan != nullptr ? scan->name : "?");
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

void CloseSqlScan(void* cursor) {
  auto* scan = static_cast<SqlScan*>(cursor);
  if (scan == nullptr) return;
  // The table is closed first because its handle and the transaction are read from the block freed
  // next.
  tbCloseScan(scan->transaction, scan->table);
  PK_FREE(scan);
}

void SqlText(SqlValue* value, const std::string& text) {
  // A null value is passed over, so callers can hand on row slots without testing them.
  if (value != nullptr && value->vector != nullptr)
    value->vector->FromChar(value, text.c_str(), static_cast<int>(text.size()));
}

void SqlNull(SqlValue* value) {
  if (value != nullptr && value->vector != nullptr) value->vector->SetNull(value);
}

void SqlTimestampOf(SqlValue* value, const ColumnVector& column) {
  if (value == nullptr) return;
  // The type is tested before the pointer is read as a packed date. A column that is no date or
  // holds an invalid one becomes NULL instead of failing the row.
  if (!IsDate(column) ||
      IsValidDateTime(static_cast<const unsigned char*>(column.pointer), PACKED_DATE_LENGTH, 0, 0) != 1) {
    SqlNull(value);
    return;
  }
  PackedDate date = DateOf(column);
  sqlValue_SetTimestamp(value, dt2sql(&date));
}

}  // namespace cs

// The order is fixed by csASSOCIATIONS_Fetch, which fills row[0] to row[4] by position; a new or
// moved column needs the same change there.
const SqlColumnDesc csAssociationsColumns[CS_ASSOCIATIONS_COLUMNS] = {
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23230}, {"SCHEDULE_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23330},
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23344},   {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 0, 23187},
};
const SqlIndexDesc csAssociationsIndex[2] = {{0, 0}, {1, 0}};

int csASSOCIATIONS_Open(void*, void* context, void** cursor) { return OpenSqlScan(context, kAssociationTable, cursor); }
// The search values are ignored: each reset starts again over the full table.
int csASSOCIATIONS_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetSqlScan(cursor); }

int csASSOCIATIONS_Fetch(void* cursor, void*, SqlValue** row) {
  auto* scan = static_cast<SqlScan*>(cursor);
  if (scan == nullptr) return SQL_TABLE_FAILURE;
  // Loops only to pass over rows of the server command domain, which QUERY ASSOCIATION hides too.
  for (;;) {
    ColumnVector a[kAssociationColumns] = {};
    int rc = tbFetchNext(scan->table, a, scan->buffer, static_cast<int>(sizeof scan->buffer));
    if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kAssociationTable);
      return SQL_TABLE_FAILURE;
    }
    std::string domain = TextOf(a[0]);
    if (domain == kServerCmdDomain) continue;
    // Without a row to fill, the call still moves on by one row and reports that it exists.
    if (row == nullptr) return 0;
    SqlText(row[0], domain);
    SqlText(row[1], TextOf(a[1]));
    // The name look-up is skipped when this column has no slot.
    if (row[2] != nullptr) {
      char node[ADM_NODE_NAME_MAX + 1] = "";
      bool known = a[2].type == TB_COL_INT32 && admNodeNameForId(scan->transaction, tbIntColumn(a[2], 0), node) == 0 &&
                   node[0] != '\0';
      // Unlike QUERY ASSOCIATION, a node id without a name does not stop the scan; the column
      // shows "?" and the row is still returned.
      SqlText(row[2], known ? node : "?");
    }
    SqlTimestampOf(row[3], a[3]);
    SqlText(row[4], TextOf(a[4]));
    return 0;
  }
}

void csASSOCIATIONS_Close(void* cursor, void*) { CloseSqlScan(cursor); }
