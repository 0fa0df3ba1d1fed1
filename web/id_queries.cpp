// The data layer over the interface-definition tables: readers into the
// fixed records the pages use, the authority filter of a class's
// operations, sequence numbers and the row writers of the definition
// commands. Every call works in the caller's transaction and commits
// nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "server/cc.h"
#include "table/tb.h"
#include "table/tb_row.h"
#include "web/id.h"
#include "web/id_int.h"

namespace {

using Row = tb::CopiedRow;

// Copies at most size - 1 bytes and always terminates, so longer text is cut silently: "ABCDE"
// into a 4-byte field leaves "ABC". `size` must be at least 1, since the subtraction is unsigned.
void Copy(char* out, size_t size, const std::string& text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}
// Takes the size from the array type, so it only binds to real arrays such as the record fields; a
// plain pointer needs the three-argument form.
template <size_t N>
void Copy(char (&out)[N], const std::string& text) {
  Copy(out, N, text);
}

// Folds every table-layer code into 2 after message 101, so callers can pass the result on or test
// it against 0 without writing a message of their own.
int Open(tmTxnDesc* txn, const char* table, TableHandle** handle) {
  int rc = tbOpen(txn, table, handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return 2;
  }
  return 0;
}

// Looks the table up by exact name in the shared column-count list. A table that isn't listed
// gives 0, so a new table needs an entry there before Insert can size its rows.
int ColumnsOf(const char* table) {
  const DbTableCols* list = nullptr;
  int n = idGetColumnCounts(&list);
  for (int i = 0; i < n; ++i)
    if (std::strcmp(list[i].tableName, table) == 0) return list[i].numCols;
  return 0;
}

ColumnVector Text(const char* text) { return tbStringColumn(text); }

// The rows whose leading key columns equal `bound` (all rows with none), in
// key order: 0 or 2 after message 101 or 105.
int Rows(tmTxnDesc* txn, const char* table, std::vector<ColumnVector> bound, std::vector<Row>* rows) {
  // A fetch that fails midway also returns 2, after message 106, and the rows read so far stay in
  // `rows`. The vector is appended to and never cleared here, so callers pass an empty one unless
  // they want to accumulate.
  TableHandle* handle = nullptr;
  if (int rc = Open(txn, table, &handle); rc != 0) return rc;
  int keys = static_cast<int>(bound.size());
  // The same columns serve as lower and upper bound, which limits the scan to rows that share this
  // key prefix. With no columns both bounds are null and the whole table is read.
  ColumnVector* b = keys > 0 ? bound.data() : nullptr;
  if (tbSearchBounds(handle, b, keys, 0, b, keys, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    return 2;
  }
  // Four slots more than the listed count; Fetch sizes its rows the same way, while Insert uses
  // the exact count.
  const int columns = ColumnsOf(table) + 4;
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    // Clears the descriptors of the previous row, so that nothing from it can show through in the
    // next one.
    std::fill(row.begin(), row.end(), ColumnVector{});
    int rc = tbFetchNext(handle, row.data(), buffer, sizeof buffer);
    // The normal way out of the loop: a search that matches nothing is a success with no rows
    // added, which callers such as IdClassHasOps rely on.
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return 2;
    }
    rows->emplace_back(columns);
    // `buffer` is used again by the next fetch and is gone when the function returns, so the row
    // has to be taken over before the loop goes round.
    rows->back().Take(row.data());
  }
}

// One row by its full key: 0, 4 absent, 2 failure.
int Fetch(tmTxnDesc* txn, const char* table, std::vector<ColumnVector> key, Row* out) {
  TableHandle* handle = nullptr;
  if (int rc = Open(txn, table, &handle); rc != 0) return rc;
  const int columns = ColumnsOf(table) + 4;
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  // The key values go into the leading slots, in key column order, and tbFetch is handed the same
  // array to return the row in. The key can't have more entries than the row has slots.
  for (size_t i = 0; i < key.size(); ++i) row[i] = key[i];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(handle, row.data(), buffer, sizeof buffer);
  // Absence has its own code and no message, because for many callers it is an ordinary answer:
  // idClassExists turns it into 0, IdGroupAddMember into a warning.
  if (rc == TB_NOT_FOUND) return 4;
  if (rc != TB_OK) return 2;
  *out = Row(columns);
  out->Take(row.data());
  return 0;
}

// Decides by markers found anywhere in the name: "_CM" names show only on a configuration manager,
// "_MS" names only elsewhere. A name that holds both is hidden on either kind of server.
bool Hidden(const std::string& name) {
  if (name.find("_CM") != std::string::npos && !ccIsConfigMgr()) return true;
  if (name.find("_MS") != std::string::npos && ccIsConfigMgr()) return true;
  return false;
}

// Inserts a row of `count` columns: the writer result after its message.
int Insert(TableHandle* handle, const char* table, OutputStream* stream, std::vector<ColumnVector> row,
           const std::string& duplicate, bool spaceMessages) {
  // Callers list only the columns they set. The resize pads the rest with empty ColumnVector
  // values, the same value TextOrNull uses for null, so the list must follow the table's column
  // order from column 0.
  int columns = ColumnsOf(table);
  row.resize(static_cast<size_t>(columns));
  int rc = tbInsert(handle, row.data());
  if (rc == TB_OK) return 0;
  if (rc == TB_DUPLICATE) {
    // The finished text goes through "%s", so a percent sign in an object name is printed and not
    // read as a format.
    outPrintf(stream, "%s", duplicate.c_str());
    return 3;
  }
  // The two space shortages keep separate results, 6 for the database and 5 for the recovery log.
  // `spaceMessages` changes only the wording, numbered message or fixed text, never the result.
  if (rc == TB_DB_FULL) {
    if (spaceMessages) outTextf(stream, 131);
    else outPrintf(stream, "Insufficient database space.~");
    return 6;
  }
  if (rc == TB_LOG_FULL) {
    if (spaceMessages) outTextf(stream, 130);
    else outPrintf(stream, "Insufficient recovery log space.~");
    return 5;
  }
  outTextf(stream, 102, __FILE__, __LINE__, rc, table);
  return 2;
}

// Formats with up to three strings; arguments the format doesn't use are ignored. The result is
// cut at 511 characters, so it suits messages but not data.
std::string Fmt(const char* format, const std::string& a, const std::string& b = "", const std::string& c = "") {
  char text[512];
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str(), c.c_str());
  return text;
}

// Null and "" are both stored as a null column. Where the difference matters, as for the parameter
// values in IdClassCreateParm, callers test the pointer themselves.
ColumnVector TextOrNull(const char* text) {
  return text != nullptr && text[0] != '\0' ? Text(text) : ColumnVector{};
}

// Despite the name, returns the next number to use. It looks at the last row only, so the rows
// must be in key order with all key columns before `column` bound. Sequence numbers 1, 2 and 5
// give 6; no rows give 0.
int32_t HighestPlusOne(const std::vector<Row>& rows, int column) {
  return rows.empty() ? 0 : rows.back().Int(column) + 1;
}

// `name` needs no terminator, as its length is passed in. Comparing the lengths first keeps memcmp
// within both texts and stops a prefix from matching.
bool SameName(const Row& row, int column, const char* name, int length) {
  return row.Length(column) == length && std::memcmp(row.Text(column).data(), name, static_cast<size_t>(length)) == 0;
}

// Stored operation types and their API codes.
int OpApiType(int stored) {
  // The reverse of kStored in IdClassCreateOp: stored 10 becomes API type 3 and is written back as
  // 10. A new type has to be added in both places; any other stored value gives -1, which
  // idClassQueryOps treats as a bad row.
  switch (stored) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 10: return 3;
    case 11: return 4;
    default: return -1;
  }
}
// Expects the stored code, not the API type: 10 and 11 count here, while their API counterparts 3
// and 4 would not.
bool ObjectType(int stored) { return stored == 1 || stored == 10 || stored == 11; }

// The column numbers follow the order in which IdClassCreate builds its row, so a change there has
// to be made here as well. Clearing the record first also leaves `next` null, which the list built
// by idClassQueryClasses needs at its end.
void FillClass(const Row& r, ClassDescriptor* c) {
  std::memset(c, 0, sizeof *c);
  Copy(c->name, r.Text(0));
  // The flag is turned round: the table stores 1 for a class that contains others, the record
  // holds 1 for one that doesn't.
  c->notComplex = r.Int(1) == 0 ? 1 : 0;
  c->title = r.Int(2);
  Copy(c->classIcon, r.Text(9));
  Copy(c->objectIcon, r.Text(10));
  // A null column counts as 0, so only a stored 1 sets the flag; the next field works the same
  // way.
  c->singleObject = !r.Null(11) && r.Int(11) == 1 ? 1 : 0;
  c->singleOperation = !r.Null(12) && r.Int(12) == 1 ? 1 : 0;
  Copy(c->openAction, r.Text(13));
  Copy(c->classHelp, r.Text(16));
  Copy(c->objectHelp, r.Text(17));
}

}  // namespace

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

int idGroupQuery(tmTxnDesc* txn, const char* name, GroupDescriptor* record) {
  // Cleared before the lookup, so a caller gets an empty record, not stale data, when the group is
  // absent or the read fails.
  std::memset(record, 0, sizeof *record);
  // A missing or empty name selects the group MAIN; idGroupQueryMembers applies the same default,
  // so both calls agree on the starting group.
  const char* group = name != nullptr && name[0] != '\0' ? name : "MAIN";
  Row r;
  int rc = Fetch(txn, ID_GROUPS, {Text(group)}, &r);
  if (rc != 0) return rc;
  Copy(record->name, r.Text(0));
  record->title = r.Int(1);
  Copy(record->icon, r.Text(2));
  Copy(record->help, r.Text(3));
  return 0;
}

// Reads `next` before the item is freed. A null list is fine, so the error paths can call it
// before anything has been linked.
void FreeGroupMembers(idGroupMember* list) {
  while (list != nullptr) {
    idGroupMember* next = list->next;
    PK_FREE(list);
    list = next;
  }
}

// Builds the list in key order, reading each visible member's own row for its title and icon. The
// caller's pointer is set only once the whole list is complete; on failure the partial list is
// freed and the pointer stays null. On success the caller owns the list.
int idGroupQueryMembers(tmTxnDesc* txn, const char* group, idGroupMember** list) {
  *list = nullptr;
  const char* name = group != nullptr && group[0] != '\0' ? group : "MAIN";
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_GROUP_MEMBERS, {Text(name)}, &rows); rc != 0) return rc;
  idGroupMember* head = nullptr;
  idGroupMember** tail = &head;
  for (const Row& m : rows) {
    std::string member = m.Text(2);
    // Filtered names are dropped before their type or their own row is looked at, so a hidden
    // member can't make the listing fail.
    if (Hidden(member) || member.find("-$HIDE") != std::string::npos) continue;
    int kind = m.Int(3);
    // The member type picks the table that describes the member: 0 group, 1 class, 2 task.
    // IdGroupAddMember uses the same mapping when it stores the row.
    const char* table = kind == 0 ? ID_GROUPS : kind == 1 ? ID_CLASSES : kind == 2 ? ID_TASKS : nullptr;
    if (table == nullptr) {
      OUT_DIAG("Invalid Group Member Type for %s: %d~", member.c_str(), kind);
      FreeGroupMembers(head);
      return 2;
    }
    Row own;
    int rc = Fetch(txn, table, {Text(member.c_str())}, &own);
    // An absent member (4) is treated like a read failure here: the whole query ends with 2.
    // IdGroupAddMember lets such a row in with a warning, so the definition has to follow before
    // the group is listed.
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      FreeGroupMembers(head);
      return 2;
    }
    auto* item = static_cast<idGroupMember*>(PK_ALLOC(sizeof(idGroupMember)));
    if (item == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "idGroupMember", static_cast<int>(sizeof(idGroupMember)));
      FreeGroupMembers(head);
      return 1;
    }
    // Leaves `next` null, which ends the list if this turns out to be the last item.
    std::memset(item, 0, sizeof *item);
    Copy(item->name, member);
    item->kind = kind;
    // The three tables lay out their columns differently: the title is column 2 for classes and 1
    // for the others, the icon is column 9 for classes, 2 for groups and 3 for tasks.
    item->title = own.Int(kind == 1 ? 2 : 1);
    Copy(item->icon, own.Text(kind == 1 ? 9 : kind == 0 ? 2 : 3));
    *tail = item;
    tail = &item->next;
  }
  *list = head;
  return 0;
}

// Gives the sequence number for the next member, one past the highest in use. The group name is
// taken as given, without the MAIN default of the queries.
int IdGroupHighestSeq(tmTxnDesc* txn, const char* group, int32_t* seq) {
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_GROUP_MEMBERS, {Text(group)}, &rows); rc != 0) return rc;
  *seq = HighestPlusOne(rows, 1);
  return 0;
}

// Looks through the members of all groups, not one group. A match needs both name and type,
// because a class and a task may share a name; a row of another valid type is passed over and the
// scan goes on.
int IdGroupIsAMember(tmTxnDesc* txn, OutputStream* stream, const char* name, int length, int kind, int* found) {
  *found = 0;
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_GROUP_MEMBERS, {}, &rows); rc != 0) return rc;
  for (const Row& m : rows) {
    if (!SameName(m, 2, name, length)) continue;
    int stored = m.Int(3);
    // Checked only on rows that bear the name, and only up to the first match, so a bad type on an
    // unrelated row goes unreported.
    if (stored < 0 || stored > 2) {
      std::string g = m.Text(0), n = m.Text(2);
      outPrintf(stream, "The member type for group %.*s member %.*s is NOT valid.~", static_cast<int>(g.size()),
                g.c_str(), static_cast<int>(n.size()), n.c_str());
      return 2;
    }
    if (stored == kind) {
      *found = 1;
      return 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

int idClassQuery(tmTxnDesc* txn, const char* name, ClassDescriptor* record) {
  std::memset(record, 0, sizeof *record);
  Row r;
  int rc = Fetch(txn, ID_CLASSES, {Text(name)}, &r);
  if (rc != 0) return rc;
  int complex = r.Int(1);
  // Tested before FillClass, because that would turn any nonzero value into "complex". The record
  // is still all zero when this returns 2.
  if (complex != 0 && complex != 1) {
    OUT_DIAG("Invalid Class Type %d.~", complex);
    return 2;
  }
  FillClass(r, record);
  return 0;
}

// Absence is an answer here, not an error: code 4 becomes 0 with *exists at 0, while a failed read
// still returns 2. Check the result before trusting *exists.
int idClassExists(tmTxnDesc* txn, const char* name, int* exists) {
  Row r;
  int rc = Fetch(txn, ID_CLASSES, {Text(name)}, &r);
  *exists = rc == 0 ? 1 : 0;
  return rc == 4 ? 0 : rc;
}

// Also sets the caller's pointer to null, so a second call on the same list does nothing.
void idClassFreeClassList(ClassDescriptor** list) {
  ClassDescriptor* item = *list;
  while (item != nullptr) {
    ClassDescriptor* next = item->next;
    PK_FREE(item);
    item = next;
  }
  *list = nullptr;
}

int idClassQueryClasses(tmTxnDesc* txn, const char* className, ClassDescriptor** list) {
  *list = nullptr;
  ClassDescriptor complex;
  if (int rc = idClassQuery(txn, className, &complex); rc != 0) return rc;
  // Asking for the contents of a class that has none is only noted in the diagnostics; the caller
  // gets 0 and an empty list.
  if (complex.notComplex != 0) {
    OUT_DIAG("Class contents query issued for class %s which is NOT a complex class.~", className);
    return 0;
  }
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_CLASS_CONTENTS, {Text(className)}, &rows); rc != 0) return rc;
  ClassDescriptor* head = nullptr;
  ClassDescriptor** tail = &head;
  for (const Row& c : rows) {
    std::string name = c.Text(2);
    if (Hidden(name)) continue;
    auto* item = static_cast<ClassDescriptor*>(PK_ALLOC(sizeof(ClassDescriptor)));
    if (item == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Class Descriptor", static_cast<int>(sizeof(ClassDescriptor)));
      idClassFreeClassList(&head);
      return 1;
    }
    // The item isn't linked yet at this point, so on failure it is freed apart from the list. The
    // code is passed on unchanged: 4 can mean that a contained class is absent as well as the
    // class asked for.
    int rc = idClassQuery(txn, name.c_str(), item);
    if (rc != 0) {
      PK_FREE(item);
      idClassFreeClassList(&head);
      return rc;
    }
    *tail = item;
    tail = &item->next;
  }
  *list = head;
  return 0;
}

void idClassFreeOpList(OpDescriptor** list) {
  OpDescriptor* item = *list;
  while (item != nullptr) {
    OpDescriptor* next = item->next;
    PK_FREE(item);
    item = next;
  }
  *list = nullptr;
}

namespace {

// The outcome of all authority checks for one administrator, gathered once per query so that Admit
// can test every operation without further calls.
struct Rights {
  bool all = false, policy = false, storage = false, analyst = false, op = false, owner = false;
};

// No administrator name counts the same as system authority: `all` is set and the rest stay false,
// so readers of the result must test `all` before the single rights.
Rights RightsOf(tmTxnDesc* txn, const char* admin, const char* owner) {
  Rights r;
  if (admin == nullptr || admin[0] == '\0' || admAuthSystem(txn, admin) == ADM_AUTH_OK) {
    r.all = true;
    return r;
  }
  r.policy = admAuthANYPolicy(txn, admin) == ADM_AUTH_OK;
  r.storage = admAuthANYStorage(txn, admin) == ADM_AUTH_OK;
  r.analyst = admAuthAnalyst(txn, admin) == ADM_AUTH_OK;
  r.op = admAuthOperator(txn, admin) == ADM_AUTH_OK;
  if (owner != nullptr && owner[0] != '\0') {
    int32_t nodeId = 0;
    // The owner right needs the node name resolved to its id first; with no owner, or a name that
    // doesn't resolve, it stays false.
    if (admGetNodeIdForNodeName(txn, owner, &nodeId) == 0)
      r.owner = admAuthClient(txn, admin, nodeId, 1) == ADM_AUTH_OK;
  }
  return r;
}

// The level at which an operation of authority set `a` is admitted, or -1.
int Admit(int a, const Rights& r, const char* admin, const char* objectName) {
  // Must come before the loop: 255 has every bit set and would otherwise be judged by bit 1, which
  // only `all` satisfies.
  if (a == 255) return 0;
  struct Bit {
    int bit;
    int level;
    bool Rights::*right;
  };
  // The order of the entries matters, because the first bit found in `a` settles the result. The
  // level isn't tied to the bit's position: bit 2 gives level 3, bit 4 gives level 2. A null right
  // means that only `all` will do.
  static const Bit kOrder[] = {{1, 1, nullptr},          {2, 3, &Rights::policy}, {4, 2, &Rights::storage},
                               {8, 4, &Rights::analyst}, {16, 5, &Rights::op},    {64, 6, &Rights::owner}};
  for (const Bit& b : kOrder) {
    if ((a & b.bit) == 0) continue;
    bool held = r.all || (b.right != nullptr && r.*(b.right));
    if (held) return b.level;
    // Bit 32 is a fallback for administrators acting on the object that bears their own name. With
    // a = 36 (4 + 32), storage authority gives level 2; without it, admin "ANN" on object "ANN"
    // still gets level 7, and on any other object -1.
    if ((a & 32) != 0 && admin != nullptr && admin[0] != '\0' && objectName != nullptr &&
        std::strcmp(admin, objectName) == 0)
      return 7;
    return -1;
  }
  // Reached when none of the listed bits is set, as with 0: the operation is open to everyone at
  // level 0.
  return 0;
}

}  // namespace

// Lists the operations the administrator may use, in key order, each with the level that admitted
// it. Operations refused by Admit are left out without a trace, so an empty list with result 0 can
// mean either no operations or no authority.
int idClassQueryOps(tmTxnDesc* txn, const char* admin, const char* className, const char* objectName,
                    const char* owner, OpDescriptor** list) {
  *list = nullptr;
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_CLASS_OPS, {Text(className)}, &rows); rc != 0) return rc;
  Rights rights = RightsOf(txn, admin, owner);
  OpDescriptor* head = nullptr;
  OpDescriptor** tail = &head;
  for (const Row& o : rows) {
    std::string name = o.Text(2);
    if (Hidden(name)) continue;
    int type = OpApiType(o.Int(3));
    // Comes before the authority test, so a bad type ends the query even if the administrator
    // would never have seen that operation.
    if (type < 0) {
      OUT_DIAG("Invalid operation type: %d for class %s.~", o.Int(3), className);
      idClassFreeOpList(&head);
      return 2;
    }
    int level = Admit(o.Int(5), rights, admin, objectName);
    if (level < 0) continue;
    auto* item = static_cast<OpDescriptor*>(PK_ALLOC(sizeof(OpDescriptor)));
    if (item == nullptr) {
      OUT_DIAG("Out of memory.~");
      idClassFreeOpList(&head);
      return 1;
    }
    std::memset(item, 0, sizeof *item);
    Copy(item->name, name);
    item->type = type;
    item->title = o.Int(4);
    item->authorityLevel = level;
    // Icon and help are copied only when 1 to 255 bytes long; otherwise the field keeps the empty
    // string from the memset.
    if (o.Length(6) >= 1 && o.Length(6) <= 255) Copy(item->icon, o.Text(6));
    if (o.Length(7) >= 1 && o.Length(7) <= 255) Copy(item->help, o.Text(7));
    *tail = item;
    tail = &item->next;
  }
  *list = head;
  return 0;
}

// An unknown operation returns 4 with *isObject left at 1, so the flag means something only when
// the result is 0.
int idIsObjectOp(tmTxnDesc* txn, const char* className, const char* operation, int* isObject) {
  *isObject = 1;
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_CLASS_OPS, {Text(className)}, &rows); rc != 0) return rc;
  int length = static_cast<int>(std::strlen(operation));
  for (const Row& o : rows)
    if (SameName(o, 2, operation, length)) {
      *isObject = ObjectType(o.Int(3)) ? 1 : 0;
      return 0;
    }
  return 4;
}

// Unlike idIsObjectOp, an unknown operation returns 0 here and shows only in *exists. `isObject`
// may be null, and is written only when the operation is found.
int IdClassOpExists(tmTxnDesc* txn, const char* className, const char* operation, int* exists, int* isObject) {
  *exists = 0;
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_CLASS_OPS, {Text(className)}, &rows); rc != 0) return rc;
  int length = static_cast<int>(std::strlen(operation));
  for (const Row& o : rows)
    if (SameName(o, 2, operation, length)) {
      *exists = 1;
      if (isObject != nullptr) *isObject = ObjectType(o.Int(3)) ? 1 : 0;
      return 0;
    }
  return 0;
}

// *has is written only on success; after a failed read it keeps whatever the caller had in it.
int IdClassHasOps(tmTxnDesc* txn, const char* className, int* has) {
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_CLASS_OPS, {Text(className)}, &rows); rc != 0) return rc;
  *has = rows.empty() ? 0 : 1;
  return 0;
}

int IdClassHighestOpSeq(tmTxnDesc* txn, const char* className, int32_t* seq) {
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_CLASS_OPS, {Text(className)}, &rows); rc != 0) return rc;
  *seq = HighestPlusOne(rows, 1);
  return 0;
}

// Two key columns are bound, class and operation, so the sequence number sits in column 2 and not
// in column 1 as in the other tables.
int IdClassHighestParmSeq(tmTxnDesc* txn, const char* className, const char* operation, int32_t* seq) {
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_CLASS_OP_PARMS, {Text(className), Text(operation)}, &rows); rc != 0) return rc;
  *seq = HighestPlusOne(rows, 2);
  return 0;
}

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------

int idTaskQuery(tmTxnDesc* txn, const char* name, TaskDescriptor* record) {
  std::memset(record, 0, sizeof *record);
  Row r;
  int rc = Fetch(txn, ID_TASKS, {Text(name)}, &r);
  if (rc != 0) return rc;
  Copy(record->name, r.Text(0));
  record->title = r.Int(1);
  Copy(record->className, r.Text(2));
  Copy(record->icon, r.Text(3));
  // A null intro reads as 0, so callers can't tell it from a stored 0.
  record->intro = r.Null(4) ? 0 : r.Int(4);
  Copy(record->help, r.Text(5));
  return 0;
}

void FreeTaskMembers(idTaskMember* list) {
  while (list != nullptr) {
    idTaskMember* next = list->next;
    PK_FREE(list);
    list = next;
  }
}

// Checks every member against its definition while building the list, and one bad member fails the
// whole query. `taskClass` is the class whose operations the members name; without it, any
// operation member is invalid. No names are filtered out here, in contrast to group members.
int idTaskQueryMembers(tmTxnDesc* txn, const char* task, const char* taskClass, idTaskMember** list) {
  *list = nullptr;
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_TASK_MEMBERS, {Text(task)}, &rows); rc != 0) return rc;
  idTaskMember* head = nullptr;
  idTaskMember** tail = &head;
  for (const Row& m : rows) {
    std::string member = m.Text(2);
    int kind = m.Int(3);
    if (kind == 0) {
      int exists = 0;
      // The order of the tests matters: the lookup runs only once there is a class name to look
      // in. A failed lookup is reported the same way as a missing operation.
      if (taskClass == nullptr || taskClass[0] == '\0' ||
          IdClassOpExists(txn, taskClass, member.c_str(), &exists, nullptr) != 0 || !exists) {
        OUT_DIAG("Invalid task member %s for task %s.~", member.c_str(), task);
        FreeTaskMembers(head);
        return 2;
      }
    } else if (kind == 1) {
      Row own;
      int rc = Fetch(txn, ID_TASKS, {Text(member.c_str())}, &own);
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, ID_TASKS);
        FreeTaskMembers(head);
        return 2;
      }
    } else {
      OUT_DIAG("Invalid Task Member Type for %s: %d~", member.c_str(), kind);
      FreeTaskMembers(head);
      return 2;
    }
    auto* item = static_cast<idTaskMember*>(PK_ALLOC(sizeof(idTaskMember)));
    if (item == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "idTaskMember", static_cast<int>(sizeof(idTaskMember)));
      FreeTaskMembers(head);
      return 1;
    }
    std::memset(item, 0, sizeof *item);
    Copy(item->name, member);
    // The table stores 0 for an operation and 1 for a task; callers see 13 and 14. IdTaskIsAMember
    // and IdTaskAddMember translate the same way.
    item->kind = kind == 0 ? 13 : 14;
    *tail = item;
    tail = &item->next;
  }
  *list = head;
  return 0;
}

// Starts from "allowed" and looks for one operation that forbids it, going down into member tasks.
// Since *allowed is set first, it reads 1 after an error too, so the result has to be checked.
int idTaskAllowsManagedObjects(tmTxnDesc* txn, const char* task, int* allowed) {
  *allowed = 1;
  idVarsRecord* vars = idGetVars();
  // The question matters only on a managed server with profile tables; elsewhere the answer is yes
  // without reading any table.
  if (!ccIsManagedServer() || vars == nullptr || vars->profileTables == nullptr) return 0;
  TaskDescriptor self;
  if (int rc = idTaskQuery(txn, task, &self); rc != 0) return rc;
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_TASK_MEMBERS, {Text(task)}, &rows); rc != 0) return rc;
  for (const Row& m : rows) {
    std::string member = m.Text(2);
    int kind = m.Int(3);
    if (kind == 0) {
      if (self.className[0] == '\0') {
        OUT_DIAG("Invalid task member %s for task %s.~", member.c_str(), task);
        return 2;
      }
      std::vector<Row> ops;
      if (int rc = Rows(txn, ID_CLASS_OPS, {Text(self.className)}, &ops); rc != 0) return rc;
      for (const Row& o : ops)
        if (o.Text(2) == member) {
          // Stored type 11, API type 4, is the one that rules managed objects out; a single such
          // member decides for the whole task.
          if (o.Int(3) == 11) {
            *allowed = 0;
            return 0;
          }
          // The first operation with the member's name decides. A member that matches no operation
          // changes nothing.
          break;
        }
    } else if (kind == 1) {
      int rc = idTaskAllowsManagedObjects(txn, member.c_str(), allowed);
      // The inner call sets *allowed to 1 again, so a 0 must end the loop at once or the next
      // member task would overwrite it.
      if (rc != 0 || *allowed == 0) return rc;
    } else {
      OUT_DIAG("Invalid Task Member Type for %s: %d~", member.c_str(), kind);
      return 2;
    }
  }
  return 0;
}

int IdTaskHighestSeq(tmTxnDesc* txn, const char* task, int32_t* seq) {
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_TASK_MEMBERS, {Text(task)}, &rows); rc != 0) return rc;
  *seq = HighestPlusOne(rows, 1);
  return 0;
}

// `kind` is the API code, 13 or 14, whereas IdGroupIsAMember takes the stored value directly. As
// there, the search covers the members of every task.
int IdTaskIsAMember(tmTxnDesc* txn, OutputStream* stream, const char* name, int length, int kind, int* found) {
  *found = 0;
  std::vector<Row> rows;
  if (int rc = Rows(txn, ID_TASK_MEMBERS, {}, &rows); rc != 0) return rc;
  for (const Row& m : rows) {
    if (!SameName(m, 2, name, length)) continue;
    int stored = m.Int(3);
    if (stored != 0 && stored != 1) {
      std::string t = m.Text(0), n = m.Text(2);
      outPrintf(stream, "The member type for task %.*s member %.*s is NOT valid.~", static_cast<int>(t.size()),
                t.c_str(), static_cast<int>(n.size()), n.c_str());
      return 2;
    }
    if ((stored == 0 ? 13 : 14) == kind) {
      *found = 1;
      return 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Row writers
// ---------------------------------------------------------------------------

int IdGroupCreate(tmTxnDesc* txn, OutputStream* stream, const char* name, int32_t title, const char* icon,
                  const char* help) {
  TableHandle* handle = nullptr;
  if (Open(txn, ID_GROUPS, &handle) != 0) return 2;
  return Insert(handle, ID_GROUPS, stream, {Text(name), tbInt32Column(title), TextOrNull(icon), TextOrNull(help)},
                Fmt("Group %s already Exists.~", name), false);
}

int IdGroupAddMember(tmTxnDesc* txn, OutputStream* stream, const char* group, const char* member, int32_t sequence,
                     int kind) {
  const char* table = kind == 0 ? ID_GROUPS : kind == 1 ? ID_CLASSES : kind == 2 ? ID_TASKS : nullptr;
  if (table == nullptr) {
    outPrintf(stream, "Invalid member type.~");
    return 2;
  }
  Row own;
  // A missing member only earns a warning and the row is still inserted, so groups can be defined
  // before the things they hold.
  if (Fetch(txn, table, {Text(member)}, &own) == 4) {
    const char* warning = kind == 0   ? "WARNING - Group %s does not exist.~"
                          : kind == 1 ? "WARNING - Class %s does not exist.~"
                                      : "WARNING - Task %s does not exist.~";
    outPrintf(stream, warning, member);
  }
  TableHandle* handle = nullptr;
  if (Open(txn, ID_GROUP_MEMBERS, &handle) != 0) return 2;
  return Insert(handle, ID_GROUP_MEMBERS, stream,
                {Text(group), tbInt32Column(sequence), Text(member), tbInt8Column(kind)},
                Fmt("Group member %s already Exists.~", member), false);
}

namespace {

// Joins a list with ","; false (after the message) when it grows too long.
bool Join(slist list, OutputStream* stream, const char* tooLong, std::string* out) {
  out->clear();
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
    // Counts the comma in front of every item but the first: "A" and "BC" need 1 + 3 = 4 bytes for
    // "A,BC". A text of exactly ID_LIST_MAX bytes still fits.
    size_t add = std::strlen(list[i]) + (i > 0 ? 1 : 0);
    if (out->size() + add > ID_LIST_MAX) {
      outPrintf(stream, "%s", tooLong);
      return false;
    }
    if (i > 0) out->push_back(',');
    *out += list[i];
  }
  return true;
}

// An empty list is stored as null. Others go in as bytes with an explicit length, so no terminator
// is involved.
ColumnVector ListColumn(const std::string& text) {
  return text.empty() ? ColumnVector{} : tbBytesColumn(text.data(), text.size());
}

}  // namespace

int IdClassCreate(tmTxnDesc* txn, OutputStream* stream, const char* name, int32_t title, const char* table,
                  slist keyColumns, slist attributeColumns, const char* where, slist parentClasses,
                  slist parentColumns, const char* classIcon, const char* objectIcon, slist contains,
                  int singleObject, int singleOperation, const char* openAction, const char* textLines,
                  slist descriptionColumns, const char* linkColumn, const char* classHelp, const char* objectHelp) {
  std::string keys, parents, parentCols, attributes, descriptions;
  // All five lists are joined before any table is opened, so a list that is too long is refused
  // with nothing written. Evaluation stops at the first failure, which gives one message.
  if (!Join(keyColumns, stream, "key column list too long.~", &keys) ||
      !Join(parentClasses, stream, "column list too long.~", &parents) ||
      !Join(parentColumns, stream, "column list too long.~", &parentCols) ||
      !Join(attributeColumns, stream, "column list too long.~", &attributes) ||
      !Join(descriptionColumns, stream, "description column list too long.~", &descriptions))
    return 2;
  // A null name and the word "$NONE" both mean a class without a table, stored as a null column.
  bool hasTable = table != nullptr && std::strcmp(table, "$NONE") != 0;
  TableHandle* handle = nullptr;
  if (Open(txn, ID_CLASSES, &handle) != 0) return 2;
  // Position is meaning here: entry n is column n, and FillClass and the member queries read by
  // these numbers, such as 9 for the class icon. Column 1 is 1 when `contains` names at least one
  // class.
  std::vector<ColumnVector> row = {Text(name),
                                   tbInt8Column(contains != nullptr && contains[0] != nullptr ? 1 : 0),
                                   tbInt32Column(title),
                                   hasTable ? Text(table) : ColumnVector{},
                                   ListColumn(keys),
                                   ListColumn(parents),
                                   ListColumn(parentCols),
                                   ListColumn(attributes),
                                   TextOrNull(where),
                                   TextOrNull(classIcon),
                                   TextOrNull(objectIcon),
                                   tbInt8Column(singleObject != 0 ? 1 : 0),
                                   tbInt8Column(singleOperation != 0 ? 1 : 0),
                                   TextOrNull(openAction),
                                   TextOrNull(textLines),
                                   ListColumn(descriptions),
                                   TextOrNull(classHelp),
                                   TextOrNull(objectHelp),
                                   TextOrNull(linkColumn)};
  int rc = Insert(handle, ID_CLASSES, stream, row, Fmt("Class %s already Exists.~", name), true);
  if (rc != 0) return rc;
  if (contains == nullptr) return 0;
  TableHandle* contents = nullptr;
  if (Open(txn, ID_CLASS_CONTENTS, &contents) != 0) return 2;
  for (int i = 0; contains[i] != nullptr; ++i) {
    // Contained classes are numbered from 1 in list order: "A" and "B" get 1 and 2. The number is
    // part of the row, so idClassQueryClasses returns them in that order.
    rc = Insert(contents, ID_CLASS_CONTENTS, stream, {Text(name), tbInt32Column(i + 1), Text(contains[i])},
                Fmt("Contained class %s already Exists.~", contains[i]), true);
    // The class row and the contents inserted so far remain in the caller's transaction, so the
    // caller has to roll it back to be rid of a half-defined class.
    if (rc != 0) return rc;
  }
  return 0;
}

int IdClassCreateOp(tmTxnDesc* txn, OutputStream* stream, const char* className, const char* operation,
                    int32_t sequence, int type, int32_t title, int authority, const char* icon, const char* help) {
  static const int kStored[] = {0, 1, 2, 10, 11};
  // Has to come before kStored[type] is read, since the array has just five entries. API type 3,
  // for example, is stored as 10.
  if (type < 0 || type > 4) {
    outPrintf(stream, "Invalid optype value.~");
    return 2;
  }
  TableHandle* handle = nullptr;
  if (Open(txn, ID_CLASS_OPS, &handle) != 0) return 2;
  return Insert(handle, ID_CLASS_OPS, stream,
                {Text(className), tbInt32Column(sequence), Text(operation), tbInt8Column(kStored[type]),
                 tbInt32Column(title), tbInt8Column(authority), TextOrNull(icon), TextOrNull(help)},
                Fmt("Class operation %s already Exists.~", operation), true);
}

int IdClassCreateParm(tmTxnDesc* txn, OutputStream* stream, const char* className, const char* operation,
                      const char* name, int type, const char* value, int32_t length, const char* defaultText,
                      int format, int32_t sequence, int32_t title) {
  // Maps the API type to the stored one. The values 0 to 9 each occur once, so the mapping can be
  // reversed: type 2 is stored as 5, and only type 2.
  static const int kStored[] = {0, 1, 5, 2, 6, 3, 4, 8, 7, 9};
  if (type < 0 || type > 9) {
    outPrintf(stream, "Invalid parameter type value.~");
    return 2;
  }
  if (format != 0 && format != 1) {
    outPrintf(stream, "Invalid parameter format value.~");
    return 2;
  }
  TableHandle* handle = nullptr;
  if (Open(txn, ID_CLASS_OP_PARMS, &handle) != 0) return 2;
  // For the value and the default text only a null pointer gives a null column; an empty string is
  // stored as text, so "no default" and "empty default" stay distinct.
  return Insert(handle, ID_CLASS_OP_PARMS, stream,
                {Text(className), Text(operation), tbInt32Column(sequence), Text(name), tbInt8Column(kStored[type]),
                 value != nullptr ? Text(value) : ColumnVector{}, tbInt32Column(length),
                 defaultText != nullptr ? Text(defaultText) : ColumnVector{}, tbInt8Column(format),
                 tbInt32Column(title)},
                Fmt("Class operation %s already Exists.~", operation), true);
}

int IdTaskCreate(tmTxnDesc* txn, OutputStream* stream, const char* name, const char* className, int32_t title,
                 int32_t intro, const char* icon, const char* help) {
  TableHandle* handle = nullptr;
  if (Open(txn, ID_TASKS, &handle) != 0) return 2;
  // The class column is null only for a null pointer, and IdTaskAddMember uses that null to tell
  // that a task has no class.
  return Insert(handle, ID_TASKS, stream,
                {Text(name), tbInt32Column(title), className != nullptr ? Text(className) : ColumnVector{},
                 TextOrNull(icon), tbInt32Column(intro), TextOrNull(help)},
                Fmt("Task %s already Exists.~", name), true);
}

int IdTaskAddMember(tmTxnDesc* txn, OutputStream* stream, const char* task, const char* member, int32_t sequence,
                    int kind) {
  if (kind != 13 && kind != 14) {
    outPrintf(stream, "Invalid member type.~");
    return 2;
  }
  // From here to the insert there are only checks that print: an unknown task, a task without a
  // class or an unknown operation is pointed out, and the member is added all the same.
  Row owner;
  int found = Fetch(txn, ID_TASKS, {Text(task)}, &owner);
  if (found == 4) {
    outPrintf(stream, "WARNING - Task %s does not exist.~", task);
  } else if (found == 0 && kind == 13) {
    std::string cls = owner.Text(2);
    if (owner.Null(2)) {
      outPrintf(stream,
                "Task member %s for task %s is an operation type member, but task %s is not associated with a "
                "class.~",
                member, task, task);
    } else {
      int exists = 0;
      IdClassOpExists(txn, cls.c_str(), member, &exists, nullptr);
      if (!exists)
        outPrintf(stream, "WARNING - operation %s does not exist for class %.*s.~", member,
                  static_cast<int>(cls.size()), cls.c_str());
    }
  }
  TableHandle* handle = nullptr;
  if (Open(txn, ID_TASK_MEMBERS, &handle) != 0) return 2;
  // Built by hand because Fmt takes strings only and this message needs the sequence number.
  // Longer text is cut to 159 characters.
  char duplicate[160];
  std::snprintf(duplicate, sizeof duplicate, "A task member for %s with sequence number %d already Exists.~", member,
                sequence);
  return Insert(handle, ID_TASK_MEMBERS, stream,
                {Text(task), tbInt32Column(sequence), Text(member), tbInt8Column(kind == 13 ? 0 : 1)}, duplicate,
                true);
}

// Gives other sources the file-local reader with no bound, so every row of the table is appended
// to `rows` in key order.
int IdScanRows(tmTxnDesc* transaction, const char* table, std::vector<tb::CopiedRow>* rows) {
  return Rows(transaction, table, {}, rows);
}

// Returns the raw row, including columns that ClassDescriptor has no place for, such as the table
// name and the key list. Results are those of Fetch: 0, 4 when absent, 2 on failure.
int IdClassRow(tmTxnDesc* transaction, const char* name, tb::CopiedRow* row) {
  return Fetch(transaction, ID_CLASSES, {Text(name)}, row);
}

// Binds class and operation, so just that operation's parameters come back, in sequence order.
// None at all is still a 0.
int IdOpParmRows(tmTxnDesc* transaction, const char* className, const char* operation,
                 std::vector<tb::CopiedRow>* rows) {
  return Rows(transaction, ID_CLASS_OP_PARMS, {Text(className), Text(operation)}, rows);
}
