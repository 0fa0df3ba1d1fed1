// The SQL views of policy: DOMAINS, POLICYSETS, MGMTCLASSES, BU_COPYGROUPS
// and AR_COPYGROUPS, each a scan of its policy table in the query's
// transaction.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "policy/pm_int.h"
#include "server/cc.h"
#include "sql/sql.h"

namespace {

// Serves rows of the policy tables to SQL queries through four callbacks per view, generated by
// PM_VIEW. Open allocates a ViewCursor and starts a scan, Reset puts the scan back to the
// beginning, Fetch reads the next row and hands it to the view's fill function, and Close ends the
// scan and frees the cursor. A fill function moves table columns into the value slots in the order
// of the view's column list, turning codes and limits into words on the way.
constexpr int kMaxColumns = 22;
constexpr int kProfileMax = 500;
constexpr int16_t kNoLimit = 10000;

// Column titles.
constexpr int kTitleDomain = 23230, kTitleSet = 23240, kTitleClass = 23242, kTitleGroup = 23267;
constexpr int kTitleDescription = 23236, kTitleChanged = 23188, kTitleChangedBy = 23187, kTitleProfile = 25173;

// Lives from Open to Close. `buffer` sits beside `row` because the fill functions read the columns
// after the fetch has returned; a row is valid until the next fetch clears it.
struct ViewCursor {
  tmTxnDesc* transaction;
  TableHandle* table;
  const char* tableName;
  int32_t columns;
  int16_t copyType;  // the copy-group views: the rows of this type; else 0
  // Sized for the widest table, the copy groups with 22 columns; a larger column count in PM_VIEW
  // would write past the end.
  ColumnVector row[kMaxColumns];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};

int OpenView(void* context, void** cursor, const char* table, int columns, int16_t copyType) {
  *cursor = nullptr;
  auto* transaction = static_cast<tmTxnDesc*>(context);
  if (transaction == nullptr) return SQL_TABLE_FAILURE;
  auto* c = static_cast<ViewCursor*>(PK_ALLOC(sizeof(ViewCursor)));
  if (c == nullptr) return SQL_TABLE_FAILURE;
  std::memset(c, 0, sizeof(ViewCursor));
  c->transaction = transaction;
  c->tableName = table;
  c->columns = columns;
  c->copyType = copyType;
  int rc = tbOpenScan(transaction, table, &c->table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    // A failed open leaves `*cursor` null and frees the block here, so nothing is left for Close
    // to release.
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

// Null bounds make the scan start over on the whole table. The Reset callbacks ignore their other
// arguments, so no narrowing of rows happens here.
int ResetView(void* cursor) {
  auto* c = static_cast<ViewCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (tbSearchBounds(c->table, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, c->tableName);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

// The next row of the view: 0, SQL_NO_MORE_ROWS, or -411.
int NextRow(ViewCursor* c) {
  for (;;) {
    for (int i = 0; i < c->columns; ++i) c->row[i] = ColumnVector{};
    int rc = tbFetchNext(c->table, c->row, c->buffer, sizeof c->buffer);
    if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, c->tableName);
      return SQL_TABLE_FAILURE;
    }
    // Backup and archive groups share one table, told apart by column 3. Rows of the other type
    // are passed over here, so a single Fetch may read several table rows.
    if (c->copyType == 0 || tbIntColumn(c->row[3], 0) == c->copyType) return 0;
  }
}

void CloseView(void* cursor) {
  auto* c = static_cast<ViewCursor*>(cursor);
  if (c == nullptr) return;
  if (c->table != nullptr) tbCloseScan(c->transaction, c->table);
  PK_FREE(c);
}

// Value setters; a slot the query does not use is null.
void Null(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
void Text(SqlValue* v, const char* text, size_t length) {
  if (v != nullptr) v->vector->FromChar(v, text, static_cast<int>(length));
}
void Text(SqlValue* v, const char* text) { Text(v, text, std::strlen(text)); }
// A column that isn't a string becomes SQL null, while a string of length 0 stays an empty text.
void TextColumn(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type != TB_COL_STRING) Null(v);
  else Text(v, c.pointer != nullptr ? static_cast<const char*>(c.pointer) : "", c.value);
}
void SmallColumn(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type == TB_COL_NULL) Null(v);
  else sqlValue_SetSmallInt(v, static_cast<int16_t>(tbIntColumn(c, 0)));
}
void DateColumn(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  PackedDate date = pm::TakeDate(c);
  if (date.year == DATE_NONE_YEAR) Null(v);
  else sqlValue_SetTimestamp(v, dt2sql(&date));
}
// A count of versions or days: "NOLIMIT" for 10000, else the number.
void LimitColumn(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type == TB_COL_NULL) {
    Null(v);
    return;
  }
  int16_t n = static_cast<int16_t>(tbIntColumn(c, 0));
  // Eight bytes fit "NOLIMIT" with its terminator exactly, and the longest 16-bit number, -32768,
  // takes seven.
  char text[8];
  if (n == kNoLimit) std::snprintf(text, sizeof text, "NOLIMIT");
  else std::snprintf(text, sizeof text, "%d", n);
  Text(v, text);
}
// A coded column as its word; "?" for a code outside the list.
void CodeColumn(SqlValue* v, const ColumnVector& c, std::initializer_list<const char*> words) {
  if (v == nullptr) return;
  int code = tbIntColumn(c, 0);
  int i = 1;
  for (const char* w : words) {
    if (i++ == code) {
      Text(v, w);
      return;
    }
  }
  Text(v, "?");
}
void MessageColumn(SqlValue* v, int number) {
  if (v == nullptr) return;
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, number);
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  Text(v, text, static_cast<size_t>(n));
}
// The profiles that manage the row's domain, comma-separated; null when none.
void ProfileColumn(SqlValue* v, tmTxnDesc* transaction, const ColumnVector& domain) {
  // Leaving early saves the profile lookup for each row when the query doesn't use the column.
  if (v == nullptr) return;
  char name[PM_NAME_SIZE];
  slist profiles = nullptr;
  std::string joined;
  if (pm::TakeText(domain, name, sizeof name) == 0 &&
      ccGetObjectProfile(transaction, CC_OBJECT_DOMAIN, name, &profiles) == 0 && profiles != nullptr) {
    for (char** p = profiles; *p != nullptr; ++p) {
      if (!joined.empty()) joined += ',';
      joined += *p;
    }
    PK_FREE(profiles);
  }
  // The cut is by length, so the last profile name may be incomplete. An empty list and a failed
  // lookup both end as null.
  if (joined.size() > static_cast<size_t>(kProfileMax)) joined.resize(kProfileMax);
  if (joined.empty()) Null(v);
  else Text(v, joined.data(), joined.size());
}

// DEFAULTMC: whether the class is its set's default class.
int DefaultClassColumn(SqlValue* v, ViewCursor* c) {
  if (v == nullptr) return 0;
  TableHandle* sets = nullptr;
  int rc = tbOpen(c->transaction, pm::kSets, &sets);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, pm::kSets);
    return SQL_TABLE_FAILURE;
  }
  ColumnVector set[11] = {};
  // The class row starts with the same domain and set names that form the key of the set table, so
  // the two columns are reused as they are.
  set[0] = c->row[0];
  set[1] = c->row[1];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(sets, set, buffer, sizeof buffer);
  // A class whose set row can't be read, even because it is absent, fails the fetch rather than
  // showing a null.
  if (rc != TB_OK) {
    const ColumnVector& d = c->row[0];
    const ColumnVector& s = c->row[1];
    OUT_DIAG("Policy Set %.*s %.*s Not found, internal error in QUERY MGMTCLAS.~", static_cast<int>(d.value),
             static_cast<const char*>(d.pointer), static_cast<int>(s.value), static_cast<const char*>(s.pointer));
    return SQL_TABLE_FAILURE;
  }
  const ColumnVector& def = set[3];
  const ColumnVector& name = c->row[2];
  // Names are compared by length and then by bytes, with no terminator assumed: STANDARD (8) and
  // STAND (5) differ at once. The test for 0 keeps memcmp away from a null pointer. A default
  // class column that is null doesn't match.
  bool isDefault = def.type == TB_COL_STRING && name.type == TB_COL_STRING && def.value == name.value &&
                   (def.value == 0 || std::memcmp(def.pointer, name.pointer, def.value) == 0);
  MessageColumn(v, isDefault ? 23401 : 23402);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The declarations
// ---------------------------------------------------------------------------

const SqlColumnDesc pmDOMAINS_ColumnVect[PM_DOMAINS_DEGREE] = {
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleDomain},
    {"SET_LAST_ACTIVATED", SQL_TYPE_VARCHAR, 30, 0, 1, 23231},
    {"ACTIVATE_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23237},
    {"DEFMGMTCLASS", SQL_TYPE_VARCHAR, 30, 0, 1, 23232},
    {"NUM_NODES", SQL_TYPE_INTEGER, 0, 0, 1, 23235},
    {"BACKRETENTION", SQL_TYPE_SMALLINT, 0, 0, 1, 23233},
    {"ARCHRETENTION", SQL_TYPE_SMALLINT, 0, 0, 1, 23234},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, kTitleDescription},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, kTitleChanged},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 1, kTitleChangedBy},
    {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, kTitleProfile},
};
const SqlIndexDesc pmDOMAINS_IndexVect[1] = {{0, 0}};

// The order is a contract with FillSet: entry i describes what it puts in v[i]. Moving or adding a
// column means changing both.
const SqlColumnDesc pmSETS_ColumnVect[PM_SETS_DEGREE] = {
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleDomain},
    {"SET_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleSet},
    {"DEFMGMTCLASS", SQL_TYPE_VARCHAR, 30, 0, 1, 29220},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, kTitleDescription},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, kTitleChanged},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 1, kTitleChangedBy},
    {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, kTitleProfile},
};
const SqlIndexDesc pmSETS_IndexVect[2] = {{0, 0}, {1, 0}};

// DEFAULTMC isn't taken from the class row; FillClass has it worked out from the set row.
const SqlColumnDesc pmCLASSES_ColumnVect[PM_CLASSES_DEGREE] = {
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleDomain},
    {"SET_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleSet},
    {"CLASS_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleClass},
    {"DEFAULTMC", SQL_TYPE_VARCHAR, 20, 0, 1, 23243},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, kTitleDescription},
    {"SPACEMGTECHNIQUE", SQL_TYPE_VARCHAR, 80, 0, 1, 23224},
    {"AUTOMIGNONUSE", SQL_TYPE_SMALLINT, 0, 0, 1, 23226},
    {"MIGREQUIRESBKUP", SQL_TYPE_VARCHAR, 40, 0, 1, 23227},
    {"MIGDESTINATION", SQL_TYPE_VARCHAR, 30, 0, 1, 23229},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, kTitleChanged},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 1, kTitleChangedBy},
    {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, kTitleProfile},
};
const SqlIndexDesc pmCLASSES_IndexVect[3] = {{0, 0}, {1, 0}, {2, 0}};

// The four version and day limits are text of width 8 because they may read "NOLIMIT".
const SqlColumnDesc pmBACKUPCG_ColumnVect[PM_BACKUPCG_DEGREE] = {
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleDomain},
    {"SET_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleSet},
    {"CLASS_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleClass},
    {"COPYGROUP_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleGroup},
    {"VEREXISTS", SQL_TYPE_VARCHAR, 8, 0, 1, 23255},
    {"VERDELETED", SQL_TYPE_VARCHAR, 8, 0, 1, 23257},
    {"RETEXTRA", SQL_TYPE_VARCHAR, 8, 0, 1, 23259},
    {"RETONLY", SQL_TYPE_VARCHAR, 8, 0, 1, 23261},
    {"MODE", SQL_TYPE_VARCHAR, 30, 0, 1, 23250},
    {"SERIALIZATION", SQL_TYPE_VARCHAR, 30, 0, 1, 23252},
    {"FREQUENCY", SQL_TYPE_SMALLINT, 30, 0, 1, 23268},
    {"DESTINATION", SQL_TYPE_VARCHAR, 30, 0, 1, 23269},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, kTitleChanged},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 1, kTitleChangedBy},
    {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, kTitleProfile},
};
const SqlIndexDesc pmBACKUPCG_IndexVect[4] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};

// The five columns from SERIALIZATION on stand together in the order of GroupTail, which lets
// FillArchiveGroup pass them as one block.
const SqlColumnDesc pmARCHIVECG_ColumnVect[PM_ARCHIVECG_DEGREE] = {
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleDomain},
    {"SET_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleSet},
    {"CLASS_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleClass},
    {"COPYGROUP_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, kTitleGroup},
    {"RETVER", SQL_TYPE_VARCHAR, 8, 0, 1, 23263},
    {"SERIALIZATION", SQL_TYPE_VARCHAR, 30, 0, 1, 23252},
    {"DESTINATION", SQL_TYPE_VARCHAR, 30, 0, 1, 23269},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, kTitleChanged},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 1, kTitleChangedBy},
    {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, kTitleProfile},
};
const SqlIndexDesc pmARCHIVECG_IndexVect[4] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};

// ---------------------------------------------------------------------------
// The callbacks
// ---------------------------------------------------------------------------

namespace {

// Position gives the code, starting at 1 for STATIC. At namespace scope the backing array lives as
// long as the list, so it can be used by later calls.
const std::initializer_list<const char*> kSerializations = {"STATIC", "SHRSTATIC", "SHRDYNAMIC", "DYNAMIC"};

// The key names of a row: domain, set, class and (for a copy group) group.
void KeyNames(SqlValue** v, const ColumnVector* r, int count) {
  for (int i = 0; i < count && i < 3; ++i) TextColumn(v[i], r[i]);
  // The group name is column 4 of the row, since column 3 holds the copy type.
  if (count == 4) TextColumn(v[3], r[4]);
}

// Indexes of `v` follow the view's column list, those of `r` the table, and the two orders differ:
// DESCRIPTION is v[7] but r[1].
int FillDomain(ViewCursor* c, SqlValue** v) {
  const ColumnVector* r = c->row;
  KeyNames(v, r, 1);
  TextColumn(v[1], r[3]);
  DateColumn(v[2], r[8]);
  TextColumn(v[3], r[4]);
  if (v[4] != nullptr) v[4]->vector->SetInteger(v[4], tbIntColumn(r[2], 0));
  SmallColumn(v[5], r[9]);
  SmallColumn(v[6], r[10]);
  TextColumn(v[7], r[1]);
  DateColumn(v[8], r[11]);
  TextColumn(v[9], r[12]);
  ProfileColumn(v[10], c->transaction, r[0]);
  return 0;
}

int FillSet(ViewCursor* c, SqlValue** v) {
  const ColumnVector* r = c->row;
  KeyNames(v, r, 2);
  TextColumn(v[2], r[3]);
  TextColumn(v[3], r[2]);
  DateColumn(v[4], r[5]);
  TextColumn(v[5], r[6]);
  ProfileColumn(v[6], c->transaction, r[0]);
  return 0;
}

int FillClass(ViewCursor* c, SqlValue** v) {
  const ColumnVector* r = c->row;
  KeyNames(v, r, 3);
  // Of the steps here this is the one that can return an error; the columns after it are then left
  // unset.
  int rc = DefaultClassColumn(v[3], c);
  if (rc != 0) return rc;
  TextColumn(v[4], r[4]);
  CodeColumn(v[5], r[7], {"AUTOMATIC", "SELECTIVE", "NONE"});
  SmallColumn(v[6], r[8]);
  CodeColumn(v[7], r[9], {"YES", "NO"});
  TextColumn(v[8], r[10]);
  DateColumn(v[9], r[5]);
  TextColumn(v[10], r[6]);
  ProfileColumn(v[11], c->transaction, r[0]);
  return 0;
}

// The columns both copy-group views end with: serialization, destination,
// change date and administrator, profile.
void GroupTail(ViewCursor* c, SqlValue** v) {
  const ColumnVector* r = c->row;
  CodeColumn(v[0], r[9], kSerializations);
  TextColumn(v[1], r[15]);
  DateColumn(v[2], r[16]);
  TextColumn(v[3], r[17]);
  ProfileColumn(v[4], c->transaction, r[0]);
}

int FillBackupGroup(ViewCursor* c, SqlValue** v) {
  const ColumnVector* r = c->row;
  KeyNames(v, r, 4);
  // v[4] to v[7] come from r[10] to r[13]: VEREXISTS, VERDELETED, RETEXTRA and RETONLY.
  for (int i = 0; i < 4; ++i) LimitColumn(v[4 + i], r[10 + i]);
  CodeColumn(v[8], r[8], {"MODIFIED", "ABSOLUTE"});
  // FREQUENCY at v[10] stands between serialization and destination, so the five slots are
  // gathered into a list that leaves it out.
  SqlValue* tail[5] = {v[9], v[11], v[12], v[13], v[14]};
  GroupTail(c, tail);
  SmallColumn(v[10], r[7]);
  return 0;
}

int FillArchiveGroup(ViewCursor* c, SqlValue** v) {
  KeyNames(v, c->row, 4);
  LimitColumn(v[4], c->row[14]);
  // Here v + 5 serves as the list because v[5] to v[9] are already in GroupTail's order.
  GroupTail(c, v + 5);
  return 0;
}

int FetchView(void* cursor, SqlValue** v, int (*fill)(ViewCursor*, SqlValue**)) {
  auto* c = static_cast<ViewCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  // A non-zero code, the end of the rows included, goes straight back, so `fill` runs just when a
  // row was read.
  int rc = NextRow(c);
  return rc != 0 ? rc : fill(c, v);
}

}  // namespace

// Generates the Open, Reset, Fetch and Close callbacks of one view; SETS gives pmSETS_Open and so
// on. `columns` is the number of columns in the table row, not in the view: 11 against 7 for
// policy sets.
#define PM_VIEW(view, table, columns, copyType, fill)                                                             \
  int pm##view##_Open(void*, void* context, void** cursor) {                                                      \
    return OpenView(context, cursor, table, columns, copyType);                                                   \
  }                                                                                                               \
  int pm##view##_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetView(cursor); }                   \
  int pm##view##_Fetch(void* cursor, void*, SqlValue** v) { return FetchView(cursor, v, fill); }                  \
  void pm##view##_Close(void* cursor, void*) { CloseView(cursor); }

// A copy type of 0 takes the whole table. The last two views both read pm::kGroups and differ in
// copy type and fill function.
PM_VIEW(DOMAINS, pm::kDomains, 17, 0, FillDomain)
PM_VIEW(SETS, pm::kSets, 11, 0, FillSet)
PM_VIEW(CLASSES, pm::kClasses, 15, 0, FillClass)
PM_VIEW(BACKUPCG, pm::kGroups, 22, PM_COPY_BACKUP, FillBackupGroup)
PM_VIEW(ARCHIVECG, pm::kGroups, 22, PM_COPY_ARCHIVE, FillArchiveGroup)
#undef PM_VIEW
