// Inside the inventory audit: the state of one run shared by its threads and
// the walks that the threads run (invmaint/im_audit_walks.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel/pk.h"
#include "table/tb_row.h"

struct AuditControl;
struct TableHandle;
struct tmTxnDesc;

namespace imaudit {

// Results of the walks.
constexpr int kOk = 0;
constexpr int kFailed = 4;
constexpr int kDbFull = 7;   // a repair met table code 4 (message 2028)
constexpr int kLogFull = 6;  // a repair met table code 5 (message 2027)
constexpr int kLookup = 19;

constexpr int kThreads = 7;

// One run of the inventory audit.
struct State {
  MutexHandle mutex;  // the seen-object table
  struct Slot {
    int thread;
    int result;
  } slot[kThreads];
  TableHandle* seen;  // ids met by the walks of the primary tables
  int insertFailed;   // an insert into `seen` failed: no more are tried
};

// The ids of one batch into the seen-object table.
void InsertObjIds(State* state, const std::vector<uint64_t>& ids);
// Whether the id was recorded.
bool Seen(State* state, uint64_t objId);

// The repair transaction of one walk and the tables opened in it, on which
// the walks of both audit files make their repairs
// (invmaint/im_audit_repair.cpp).
struct Repair {
  const char* name;  // the audit's name in messages 2027 and 2028
  tmTxnDesc* repair = nullptr;
  std::vector<std::pair<std::string, TableHandle*>> handles;  // opened in `repair`

  explicit Repair(const char* n) : name(n) {}
};

// A table of the repair transaction, opened on first use: null after
// message 101.
TableHandle* Open(Repair& w, const char* table);
// A refused repair by the audit `name`: 7 after message 2028, 6 after 2027,
// else 4 after the table diagnostic `number`, which names `file` and `line`.
int Refused(const char* name, int rc, int number, const char* table, const char* file, int line);
// Ends a transaction of the audit `name`: 0, or 4 after message 2184
// (rolled back) or 107.
int CommitTxn(tmTxnDesc* t, const char* name);
// Fetches the row whose key `row` carries into `row`: 0, 2, or 4 after
// message 101 or 106.
int FetchRow(Repair& w, const char* table, tb::CopiedRow* row);
// Inserts `row`: 0, or a refusal. With `duplicate`, a row already there
// sets it to 1 and counts as inserted.
int InsertRow(Repair& w, const char* table, tb::CopiedRow* row, int* duplicate = nullptr);
// Deletes the row that the key of `row` names; a row already gone counts
// as deleted.
int DeleteRow(Repair& w, const char* table, tb::CopiedRow row);

// The walks: 0, 4, 6, 7 or a check's own code. The node and file-space
// limits are 0 (everything).
int AuditBackups(int32_t node, int32_t fs, const char* name, AuditControl* control, State* state);
int AuditArchives(int32_t node, int32_t fs, const char* name, AuditControl* control, State* state);
int AuditSpaceManObjects(int32_t node, int32_t fs, const char* name, AuditControl* control, State* state);
int imAuditExtSpaceMan(const char* name, AuditControl* control);
int AuditObjectIds(int32_t node, int32_t fs, const char* name, AuditControl* control, State* state);
int AuditExpiringObjects(int32_t node, int32_t fs, const char* name, AuditControl* control, State* state);
int AuditGroupMembers(const char* name, AuditControl* control);
int imAuditFilespace(int32_t node, int32_t fs, const char* name, AuditControl* control);
int imAuditAuthRules(int32_t node, const char* name, AuditControl* control);
int imAuditNodeAssignments(int32_t node, const char* name, AuditControl* control);

// The walks over the archive description index (node 0: every node),
// started by no audit yet (invmaint/im_audit_archconv.cpp): the index rows
// of each node in the table of its index's form; the conversion
// indicators and description rows; the archive copies of converted nodes.
// 0 (also when stopped), 4, 6 or 7.
int AuditArchConvObjects(int32_t node, const char* name, AuditControl* control);
int AuditArchDescriptions(int32_t node, const char* name, AuditControl* control);
int AuditArchConversion(int32_t node, const char* name, AuditControl* control);

}  // namespace imaudit
