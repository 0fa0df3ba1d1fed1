// The SQL views of the inventory: FILESPACES, BACKUPS, ARCHIVES, SPACEMGFILES
// and BACKUPSETS. Each walks the nodes in name order and, but BACKUPSETS, the
// node's file spaces in name order, reading the rows of each file space in
// the query's transaction.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "identity/ident.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "inventory/im_views.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "policy/pm.h"
#include "contract/sm_srvdef.h"
#include "sql/sql.h"

namespace {

constexpr int kMaxColumns = 20;
constexpr int kBatchRows = 64;
constexpr int kBatchBuffer = 16 * TB_ROW_BUFFER_SIZE;
constexpr int kFsColumns = 16;
constexpr int32_t kBackupSetFsId = 0x3FFFFFFF;
constexpr int kBackupSetType = 6;
constexpr uint16_t kUnicodeCodePage = 0x7000;
constexpr int kBackupStateType = 1;  // enumerated types of the catalogue
constexpr int kObjectTypeType = 0;
constexpr int kYesNoType = 2;

// One file space of a node as the walk lists it.
struct FsEntry {
  std::string name;  // as shown: a Unicode name converted to the local code page
  int32_t fsId;
};

enum class View { Filespaces, Backups, Archives, SpaceMg, BackupSets };

constexpr int kMaxTests = 4;

// A condition of the engine on a SQL column that a stored text shows as it
// stands (NameColumn, which cuts it to the SQL column's width, as the value
// would): the stored column.
struct TextTest {
  const SqlColumnCondition* condition;
  int stored;
};

struct Walk {
  View view;
  const char* label;  // the view's name in diagnostics
  const char* table;
  int columns;
  tmTxnDesc* t = nullptr;
  TableHandle* scan = nullptr;
  std::vector<std::string> nodes;
  size_t node = 0;
  int32_t nodeId = 0;
  std::vector<FsEntry> spaces;
  size_t space = 0;
  FsEntry current{};
  int state = 0;  // 0 next node, 1 next file space, 2 rows of a file space
  ColumnVector row[kMaxColumns];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  const ColumnVector* rowShown = row;  // the row the Fill functions read
  // The rows of the scan read at once (tbFetchRows), handed out one by one;
  // their texts live in batchBuffer until the next read.
  int batchCount = 0;
  int batchAt = 0;
  ColumnVector batch[kBatchRows][kMaxColumns];
  unsigned char batchBuffer[kBatchBuffer];
  // The stored columns that the SQL columns asked for need, found when the
  // rows of a file space begin (the engine's row does not change between).
  uint64_t wanted = ~0ull;
  // The engine's conditions on the view's stored texts (Conditions), which
  // the scan tests before building a row.
  TextTest tests[kMaxTests];
  int testCount = 0;
};

bool ByteOrder(const std::string& a, const std::string& b) {
  return CompareNstr(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())) < 0;
}

std::string TextOf(const ColumnVector& c) {
  return c.type == TB_COL_STRING && c.pointer != nullptr ? std::string(static_cast<const char*>(c.pointer), c.value)
                                                         : std::string();
}

// A stored name as shown: a Unicode name converted to the local code page.
std::string Shown(const std::string& stored) {
  if (!psHasUnicodeTag(stored.data(), static_cast<int>(stored.size()))) return stored;
  char converted[IM_FS_NAME_MAX + 1];
  int n = 0;
  if (psConvertStr(stored.data(), static_cast<int>(stored.size()) - UNICODE_TAG_LENGTH, PS_CP_UTF8, converted,
                   sizeof converted, &n, PS_CP_LOCAL) != PS_OK &&
      n <= 0)
    return std::string();
  return std::string(converted, static_cast<size_t>(n));
}

// The node's file spaces, sorted by shown name: 0, or a table code.
int ListSpaces(Walk& w) {
  w.spaces.clear();
  w.space = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(w.t, im::kFilespaces, &h);
  if (rc != TB_OK) return rc;
  ColumnVector bound[1] = {tbInt32Column(w.nodeId)};
  if ((rc = tbSearchBounds(h, bound, 1, 0, bound, 1, 0)) != TB_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kFsColumns] = {};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return rc;
    w.spaces.push_back(FsEntry{Shown(TextOf(row[2])), tbIntColumn(row[1], 0)});
  }
  std::sort(w.spaces.begin(), w.spaces.end(), [](const FsEntry& a, const FsEntry& b) { return ByteOrder(a.name, b.name); });
  return 0;
}

// Moves to the node at w.node, taking its id: false when the list is done.
bool TakeNode(Walk& w) {
  while (w.node < w.nodes.size()) {
    if (admGetNodeIdForNodeName(w.t, w.nodes[w.node].c_str(), &w.nodeId) == 0) return true;
    ++w.node;  // a node that disappeared is passed over
  }
  return false;
}

bool BoundText(SqlValue* v, std::string* text) {
  text->clear();
  if (v == nullptr || v->nullFlag || v->typeClass != SQL_CLASS_CHAR) return true;
  text->assign(v->vector->GetChar_Ptr(v), static_cast<size_t>(v->vector->GetChar_Len(v)));
  while (!text->empty() && text->back() == ' ') text->pop_back();
  return true;
}

bool Below(const std::string& name, const std::string& bound, int inclusive) {
  int c = CompareNstr(name.data(), static_cast<int>(name.size()), bound.data(), static_cast<int>(bound.size()));
  return c < 0 || (c == 0 && !inclusive);
}

int Open(void* context, void** cursor, View view, const char* label, const char* table, int columns) {
  *cursor = nullptr;
  auto* t = static_cast<tmTxnDesc*>(context);
  if (t == nullptr) return SQL_TABLE_FAILURE;
  Walk* w = new (std::nothrow) Walk();
  if (w == nullptr) {
    outMsgf(132, __FILE__, __LINE__, label, static_cast<int>(sizeof(Walk)));
    return SQL_TABLE_FAILURE;
  }
  w->view = view;
  w->label = label;
  w->table = table;
  w->columns = columns;
  w->t = t;
  int rc = tbOpenScan(t, table, &w->scan);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    delete w;
    return SQL_TABLE_FAILURE;
  }
  *cursor = w;
  return 0;
}

// Positions the walk by the NODE_NAME and FILESPACE_NAME bounds only; the
// engine applies every other condition to the rows itself.
int Reset(void* cursor, SqlValue** startKey, int count, int inclusive) {
  auto* w = static_cast<Walk*>(cursor);
  if (w == nullptr) return SQL_TABLE_FAILURE;
  w->nodes.clear();
  w->spaces.clear();
  w->node = w->space = 0;
  w->state = 0;
  slist names = nullptr;
  if (admMatchNodeNames(w->t, "*", &names) != 0) {
    if (names != nullptr) PK_FREE(names);
    OUT_DIAG("Could not match nodes in %s Reset iterator.~", w->label);
    return SQL_TABLE_FAILURE;
  }
  for (char** p = names; p != nullptr && *p != nullptr; ++p) w->nodes.emplace_back(*p);
  if (names != nullptr) PK_FREE(names);
  std::sort(w->nodes.begin(), w->nodes.end(), ByteOrder);
  if (startKey == nullptr || count < 1 || w->nodes.empty()) return 0;
  std::string bound;
  BoundText(startKey[0], &bound);
  while (w->node < w->nodes.size() && Below(w->nodes[w->node], bound, inclusive || count > 1)) ++w->node;
  if (count < 2 || w->view == View::BackupSets) return 0;
  const std::string nodeBound = bound;
  BoundText(startKey[1], &bound);
  while (TakeNode(*w)) {
    int rc = ListSpaces(*w);
    if (rc != 0) {
      OUT_DIAG("Error %d returned from filespace list resetting %s query.~", rc, w->label);
      return SQL_TABLE_FAILURE;
    }
    // Only the bound's own node has file spaces below the bound.
    if (w->nodes[w->node] == nodeBound)
      while (w->space < w->spaces.size() && Below(w->spaces[w->space].name, bound, inclusive)) ++w->space;
    if (w->space < w->spaces.size()) {
      w->state = 1;
      return 0;
    }
    ++w->node;
  }
  return 0;
}

void Close(void* cursor) {
  auto* w = static_cast<Walk*>(cursor);
  if (w == nullptr) return;
  if (w->scan != nullptr) tbCloseScan(w->t, w->scan);
  delete w;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

void Null(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
void Text(SqlValue* v, const std::string& text, int width) {
  if (v == nullptr) return;
  size_t n = text.size() > static_cast<size_t>(width) ? static_cast<size_t>(width) : text.size();
  v->vector->FromChar(v, text.data(), static_cast<int>(n));
}
// A stored text: null when empty, a Unicode text converted.
void NameColumn(SqlValue* v, const ColumnVector& c, int width) {
  if (v == nullptr) return;
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value == 0) return Null(v);
  const char* stored = static_cast<const char*>(c.pointer);
  const int length = static_cast<int>(c.value);
  if (!psHasUnicodeTag(stored, length)) {
    // The stored text is the shown one: no copy on the way.
    v->vector->FromChar(v, stored, length > width ? width : length);
    return;
  }
  Text(v, Shown(TextOf(c)), width);
}
void Date(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type != TB_COL_STRING || c.value != PACKED_DATE_LENGTH) return Null(v);
  PackedDate d = DateFromBytes(static_cast<const unsigned char*>(c.pointer));
  if (d.year == DATE_NONE_YEAR) return Null(v);
  sqlValue_SetTimestamp(v, dt2sql(&d));
}
void Int(SqlValue* v, int32_t n) {
  if (v != nullptr) v->vector->SetInteger(v, n);
}
void ObjectId(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type == TB_COL_NULL) return Null(v);
  HiLo64 id{c.value, c.type == TB_COL_INT64 ? c.high : 0};
  sqlValue_SetDecimal(v, int642decint(id));
}
void Enum(SqlValue* v, int ordinal) {
  if (v != nullptr) v->vector->SetEnum(v, ordinal);
}
int StateOrdinal(int state) { return state == 1 ? 0 : state == 2 ? 1 : 2; }
int BackupTypeOrdinal(int type) {
  if (type == 1) return 0;
  if (type == 2) return 1;
  if (type == 5) return 2;
  if (type >= 11 && type <= 16) return type - 7;
  return 10;
}
int ArchiveTypeOrdinal(int type) {
  if (type == 1) return 0;
  if (type == 2) return 1;
  if (type == 5) return 2;
  if (type == 6) return 3;
  return 10;
}
// Kept out of line: its name buffer would cost every row, asked for or not.
[[gnu::noinline]] void ShowClassName(SqlValue* v, tmTxnDesc* t, const ColumnVector& c) {
  char name[PM_NAME_SIZE];
  if (c.type == TB_COL_NULL || pmGetMcName(t, tbIntColumn(c, 0), name) != 0) return Null(v);
  Text(v, name, 30);
}
void ClassName(SqlValue* v, tmTxnDesc* t, const ColumnVector& c) {
  if (v != nullptr) ShowClassName(v, t, c);
}
double Megabytes(const ColumnVector& c) {
  uint32_t high = c.type == TB_COL_INT64 ? c.high : 0;
  return static_cast<double>(high) * 4096.0 + static_cast<double>(c.value) / 1048576.0;
}

void FillFilespace(Walk& w, SqlValue** v) {
  const ColumnVector* r = w.row;
  Text(v[0], w.nodes[w.node], 64);
  Text(v[1], w.current.name, 1024);
  Int(v[2], w.current.fsId);
  if (v[3] != nullptr) {
    if (r[3].type == TB_COL_NULL) Null(v[3]);
    else Text(v[3], TextOf(r[3]), 32);
  }
  if (v[4] != nullptr) {
    if (r[7].type == TB_COL_NULL) Null(v[4]);
    else sqlValue_FromDouble(v[4], Megabytes(r[7]));
  }
  if (v[5] != nullptr) {
    double capacity = r[7].type == TB_COL_NULL ? 0 : Megabytes(r[7]);
    if (r[8].type == TB_COL_NULL) Null(v[5]);
    else sqlValue_FromDouble(v[5], capacity == 0 ? 0.0 : Megabytes(r[8]) * 100.0 / capacity);
  }
  Date(v[6], r[9]);
  Date(v[7], r[10]);
  Date(v[8], r[14]);
  const bool unicode = static_cast<uint16_t>(tbIntColumn(r[6], 0)) == kUnicodeCodePage;
  if (v[9] != nullptr) Enum(v[9], unicode ? 1 : 0);
  if (v[10] != nullptr) {
    if (!unicode) {
      Null(v[10]);
    } else {
      std::string stored = TextOf(r[2]);
      std::vector<char> hex(stored.size() * 2 + 1);
      int n = 0;
      ConvertToHex(reinterpret_cast<const unsigned char*>(stored.data()), static_cast<int>(stored.size()),
                   hex.data(), &n);
      Text(v[10], std::string(hex.data(), static_cast<size_t>(n)), 1024);
    }
  }
}

// The date an inactive version was deactivated on when its row no longer
// holds it: a version past the copy group's version limit is marked for
// expiration (its deactivation date zeroed). It was deactivated when the
// next newer version of its name was stored (the one with the next higher
// object id, active or inactive), at that version's insert date. False when
// there is none.
bool DeactivatedAt(Walk& w, const ColumnVector* r, PackedDate* out) {
  const uint64_t own = im::GetInt64(r[7]);
  TableHandle* h = nullptr;
  if (tbOpen(w.t, im::kBackupObjects, &h) != TB_OK) return false;
  bool found = false;
  uint64_t nearest = 0;
  for (int state : {1, 2}) {
    ColumnVector key[6] = {tbInt32Column(w.nodeId), tbInt32Column(w.current.fsId), r[2], r[3], r[4], r[5]};
    key[2].value = static_cast<uint32_t>(state);
    if (tbSearchBounds(h, key, 6, 0, key, 6, 0) != TB_OK) continue;
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    for (;;) {
      ColumnVector row[kMaxColumns] = {};
      if (tbFetchNext(h, row, buffer, sizeof buffer) != TB_OK) break;
      const uint64_t id = im::GetInt64(row[7]);
      if (id <= own || (found && id >= nearest)) continue;
      if (row[8].type != TB_COL_STRING || row[8].value != PACKED_DATE_LENGTH) continue;
      *out = DateFromBytes(static_cast<const unsigned char*>(row[8].pointer));
      nearest = id;
      found = true;
    }
  }
  return found;
}

void FillBackup(Walk& w, SqlValue** v) {
  const ColumnVector* r = w.rowShown;
  Text(v[0], w.nodes[w.node], 64);
  Text(v[1], w.current.name, 1024);
  Int(v[2], w.current.fsId);
  Enum(v[3], StateOrdinal(tbIntColumn(r[2], 0)));
  Enum(v[4], BackupTypeOrdinal(tbIntColumn(r[3], 0)));
  NameColumn(v[5], r[4], 1024);
  NameColumn(v[6], r[5], 512);
  ObjectId(v[7], r[7]);
  Date(v[8], r[8]);
  // Null while active. A version marked for expiration (its six zero bytes
  // are no date) shows the date it was deactivated on.
  PackedDate deactivated{};
  if (v[9] != nullptr && tbIntColumn(r[2], 0) == 2 && im::IsMarked(r[9]) && DeactivatedAt(w, r, &deactivated))
    sqlValue_SetTimestamp(v[9], dt2sql(&deactivated));
  else
    Date(v[9], r[9]);
  NameColumn(v[10], r[11], 64);
  ClassName(v[11], w.t, r[12]);
}

void FillArchive(Walk& w, SqlValue** v) {
  const ColumnVector* r = w.rowShown;
  Text(v[0], w.nodes[w.node], 64);
  Text(v[1], w.current.name, 1024);
  Int(v[2], w.current.fsId);
  Enum(v[3], ArchiveTypeOrdinal(tbIntColumn(r[2], 0)));
  NameColumn(v[4], r[3], 1024);
  NameColumn(v[5], r[4], 512);
  ObjectId(v[6], r[6]);
  Date(v[7], r[7]);
  NameColumn(v[8], r[9], 64);
  NameColumn(v[9], r[10], 255);
  ClassName(v[10], w.t, r[11]);
}

void FillSpaceMg(Walk& w, SqlValue** v) {
  const ColumnVector* r = w.rowShown;
  Text(v[0], w.nodes[w.node], 64);
  Text(v[1], w.current.name, 64);
  Enum(v[2], StateOrdinal(tbIntColumn(r[2], 0)));
  if (v[3] != nullptr) {
    std::string ext = TextOf(r[3]);
    std::string hex;
    char two[3];
    for (unsigned char c : ext) {
      std::snprintf(two, sizeof two, "%.2X", c);
      hex += two;
    }
    Text(v[3], hex, 128);
  }
  ObjectId(v[4], r[4]);
  NameColumn(v[5], r[8], 1024);
  Date(v[6], r[5]);
  Date(v[7], r[6]);
  ClassName(v[8], w.t, r[9]);
}

int FillBackupSet(Walk& w, SqlValue** v) {
  const ColumnVector* r = w.rowShown;
  if (v[6] != nullptr) {
    // The device class of the set's first volume, from the volume history;
    // null for a set without volumes there.
    PackedDate created{};
    if (r[7].type == TB_COL_STRING && r[7].value == PACKED_DATE_LENGTH)
      created = DateFromBytes(static_cast<const unsigned char*>(r[7].pointer));
    const uint32_t high = r[6].type == TB_COL_INT64 ? r[6].high : 0;
    slist volumes = nullptr;
    char devClass[32] = "";
    int rc = icGetObjectSetVols(w.t, created, high, r[6].value, &volumes, devClass);
    if (volumes != nullptr) PK_FREE(volumes);
    if (rc != 0 && rc != 26) {
      OUT_DIAG("Error %d reading the volumes of backup set %s in the volume history.~", rc, TextOf(r[3]).c_str());
      return SQL_TABLE_FAILURE;
    }
    if (rc == 0 && devClass[0] != '\0') Text(v[6], devClass, 30);
    else Null(v[6]);
  }
  Text(v[0], w.nodes[w.node], 64);
  NameColumn(v[1], r[3], 1024);
  ObjectId(v[2], r[6]);
  Date(v[3], r[7]);
  if (v[4] != nullptr) {
    if (r[13].type == TB_COL_NULL) {
      Null(v[4]);
    } else {
      int32_t days = tbIntColumn(r[13], 0);
      char text[12];
      if (days == 10000) std::snprintf(text, sizeof text, "NOLIMIT");
      else std::snprintf(text, sizeof text, "%d", static_cast<int>(days));
      Text(v[4], text, 7);
    }
  }
  NameColumn(v[5], r[10], 255);
  return 0;
}

// The scan was bounded anew: the rows read ahead are dropped.
void DropBatch(Walk& w) { w.batchCount = w.batchAt = 0; }

// The stored columns that the SQL columns asked for (`v`) need: every one
// but for BACKUPS, whose callers often ask a few (a COUNT with one
// condition reads one column of 19).
uint64_t Wanted(const Walk& w, SqlValue** v) {
  if (w.view != View::Backups) return ~0ull;
  static const int kStored[IM_BACKUPS_DEGREE] = {-1, -1, -1, 2, 3, 4, 5, 7, 8, 9, 11, 12};
  uint64_t wanted = 0;
  for (int c = 0; c < IM_BACKUPS_DEGREE; ++c)
    if (v[c] != nullptr && kStored[c] >= 0) wanted |= 1ull << kStored[c];
  // The deactivation date of a version marked for expiration is found from
  // its key and its object id.
  if (v[9] != nullptr) wanted |= 0xBFull;
  return wanted;
}

// The stored column behind a SQL column that NameColumn shows: false for
// any other column.
bool StoredText(View view, int column, int* stored) {
  struct Entry {
    int column, stored;
  };
  static const Entry kBackups[] = {{5, 4}, {6, 5}, {10, 11}};
  static const Entry kArchives[] = {{4, 3}, {5, 4}, {8, 9}, {9, 10}};
  static const Entry kSpaceMg[] = {{5, 8}};
  const Entry* entries = nullptr;
  size_t count = 0;
  if (view == View::Backups) entries = kBackups, count = sizeof kBackups / sizeof kBackups[0];
  else if (view == View::Archives) entries = kArchives, count = sizeof kArchives / sizeof kArchives[0];
  else if (view == View::SpaceMg) entries = kSpaceMg, count = sizeof kSpaceMg / sizeof kSpaceMg[0];
  for (size_t i = 0; i < count; ++i)
    if (entries[i].column == column) {
      *stored = entries[i].stored;
      return true;
    }
  return false;
}

void Conditions(void* cursor, const SqlColumnCondition* const* conditions, int count) {
  auto* w = static_cast<Walk*>(cursor);
  if (w == nullptr) return;
  w->testCount = 0;
  for (int i = 0; i < count && w->testCount < kMaxTests; ++i) {
    int stored = 0;
    if (StoredText(w->view, sqlColumnCondition_GetColumn(conditions[i]), &stored))
      w->tests[w->testCount++] = TextTest{conditions[i], stored};
  }
}

// Whether the current row surely fails one of the engine's conditions, as
// NameColumn would show its text: an empty text (null) is left to the
// engine. The whole stored text is given: a Unicode one is left to the
// engine too, and the rest is cut to the width as NameColumn cuts it.
bool FailsTests(const Walk& w) {
  const ColumnVector* r = w.rowShown;
  for (int i = 0; i < w.testCount; ++i) {
    const TextTest& t = w.tests[i];
    const ColumnVector& c = r[t.stored];
    if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value == 0) continue;
    if (sqlColumnCondition_FailsText(t.condition, static_cast<const char*>(c.pointer), static_cast<int>(c.value)) != 0)
      return true;
  }
  return false;
}

// The next row of the scan (w.rowShown), from the rows read at once.
int NextRow(Walk& w, uint64_t wanted) {
  if (w.batchAt >= w.batchCount) {
    w.batchCount = w.batchAt = 0;
    int count = 0;
    int rc = tbFetchRows(w.scan, 1, &w.batch[0][0], kMaxColumns, wanted, kBatchRows, w.batchBuffer,
                         sizeof w.batchBuffer, &count);
    if (rc != TB_OK || count < 1) return rc != TB_OK ? rc : TB_NOT_FOUND;
    w.batchCount = count;
  }
  w.rowShown = w.batch[w.batchAt++];
  return TB_OK;
}

int FetchBackupSets(Walk& w, SqlValue** v) {
  for (;;) {
    if (w.state == 0) {
      if (!TakeNode(w)) return SQL_NO_MORE_ROWS;
      ColumnVector low[3] = {tbInt32Column(w.nodeId), tbInt32Column(kBackupSetFsId), tbInt8Column(kBackupSetType)};
      DropBatch(w);
      if (tbSearchBounds(w.scan, low, 3, 0, low, 3, 0) != TB_OK) {
        ++w.node;
        continue;
      }
      w.state = 1;
    }
    if (w.state != 1) {
      OUT_DIAG("Invalid archive query state in BACKUPSETS query.~");
      return SQL_TABLE_FAILURE;
    }
    int rc = NextRow(w, ~0ull);
    if (rc == TB_NOT_FOUND) {
      ++w.node;
      w.state = 0;
      continue;
    }
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, w.table);
      return SQL_TABLE_FAILURE;
    }
    return FillBackupSet(w, v);
  }
}

int Fetch(void* cursor, SqlValue** v) {
  auto* w = static_cast<Walk*>(cursor);
  if (w == nullptr) return SQL_TABLE_FAILURE;
  if (w->view == View::BackupSets) return FetchBackupSets(*w, v);
  for (;;) {
    switch (w->state) {
      case 0: {
        if (!TakeNode(*w)) return SQL_NO_MORE_ROWS;
        int rc = ListSpaces(*w);
        if (rc != 0) {
          OUT_DIAG("Error %d returned from filespace list fetching %s query.~", rc, w->label);
          return SQL_TABLE_FAILURE;
        }
        if (w->spaces.empty()) ++w->node;
        else w->state = 1;
        break;
      }
      case 1: {
        if (w->space >= w->spaces.size()) {
          ++w->node;
          w->state = 0;
          break;
        }
        w->current = w->spaces[w->space++];
        if (w->view == View::Filespaces) {
          for (int i = 0; i < w->columns; ++i) w->row[i] = ColumnVector{};
          w->row[0] = tbInt32Column(w->nodeId);
          w->row[1] = tbInt32Column(w->current.fsId);
          TableHandle* h = nullptr;
          if (tbOpen(w->t, im::kFilespaces, &h) != TB_OK ||
              tbFetch(h, w->row, w->buffer, sizeof w->buffer) != TB_OK)
            break;  // deleted since the list was read
          FillFilespace(*w, v);
          return 0;
        }
        // The rows of the file space by the id its list entry carries.
        ColumnVector bound[2] = {tbInt32Column(w->nodeId), tbInt32Column(w->current.fsId)};
        DropBatch(*w);
        w->wanted = Wanted(*w, v);
        if (tbSearchBounds(w->scan, bound, 2, 0, bound, 2, 0) == TB_OK) w->state = 2;
        break;
      }
      case 2: {
        int rc = NextRow(*w, w->wanted);
        if (rc == TB_NOT_FOUND) {
          w->state = 1;
          break;
        }
        if (rc != TB_OK) {
          outMsgf(106, __FILE__, __LINE__, rc, w->table);
          return SQL_TABLE_FAILURE;
        }
        if (w->testCount > 0 && FailsTests(*w)) break;  // the next row
        if (w->view == View::Backups) FillBackup(*w, v);
        else if (w->view == View::Archives) FillArchive(*w, v);
        else FillSpaceMg(*w, v);
        return 0;
      }
      default:
        OUT_DIAG("Invalid query state in %s query.~", w->label);
        return SQL_TABLE_FAILURE;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The declarations
// ---------------------------------------------------------------------------

const SqlColumnDesc imFILESPACES_ColumnVect[IM_FILESPACES_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 1024, 0, 0, 23131},
    {"FILESPACE_ID", SQL_TYPE_INTEGER, 0, 0, 0, 25264},
    {"FILESPACE_TYPE", SQL_TYPE_VARCHAR, 32, 0, 1, 23132},
    {"CAPACITY", SQL_TYPE_DECIMAL, 18, 1, 1, 23182},
    {"PCT_UTIL", SQL_TYPE_DECIMAL, 18, 1, 1, 23000},
    {"BACKUP_START", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23133},
    {"BACKUP_END", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23135},
    {"DELETE_OCCURRED", SQL_TYPE_TIMESTAMP, 0, 0, 1, 25288},
    {"UNICODE_FILESPACE", SQL_TYPE_ENUMERATED, kYesNoType, 0, 1, 25267},
    {"FILESPACE_HEXNAME", SQL_TYPE_VARCHAR, 1024, 0, 1, 25266},
};
const SqlIndexDesc imFILESPACES_IndexVect[3] = {{0, 0}, {1, 0}, {2, 0}};

const SqlColumnDesc imBACKUPS_ColumnVect[IM_BACKUPS_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 1024, 0, 0, 23131},
    {"FILESPACE_ID", SQL_TYPE_INTEGER, 0, 0, 0, 25264},
    {"STATE", SQL_TYPE_ENUMERATED, kBackupStateType, 0, 0, 25066},
    {"TYPE", SQL_TYPE_ENUMERATED, kObjectTypeType, 0, 0, 25067},
    {"HL_NAME", SQL_TYPE_VARCHAR, 1024, 0, 1, 25068},
    {"LL_NAME", SQL_TYPE_VARCHAR, 512, 0, 1, 25069},
    {"OBJECT_ID", SQL_TYPE_DECIMAL, 18, 0, 0, 25070},
    {"BACKUP_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 25071},
    {"DEACTIVATE_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 25072},
    {"OWNER", SQL_TYPE_VARCHAR, 64, 0, 1, 25073},
    {"CLASS_NAME", SQL_TYPE_VARCHAR, 30, 0, 1, 23242},
};
const SqlIndexDesc imBACKUPS_IndexVect[5] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};

const SqlColumnDesc imARCHIVES_ColumnVect[IM_ARCHIVES_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 1024, 0, 0, 23131},
    {"FILESPACE_ID", SQL_TYPE_INTEGER, 0, 0, 0, 25264},
    {"TYPE", SQL_TYPE_ENUMERATED, kObjectTypeType, 0, 0, 25067},
    {"HL_NAME", SQL_TYPE_VARCHAR, 1024, 0, 1, 25068},
    {"LL_NAME", SQL_TYPE_VARCHAR, 512, 0, 1, 25069},
    {"OBJECT_ID", SQL_TYPE_DECIMAL, 18, 0, 0, 25070},
    {"ARCHIVE_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 25074},
    {"OWNER", SQL_TYPE_VARCHAR, 64, 0, 1, 25073},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, 23236},
    {"CLASS_NAME", SQL_TYPE_VARCHAR, 30, 0, 1, 23242},
};
const SqlIndexDesc imARCHIVES_IndexVect[4] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};

const SqlColumnDesc imSPACEMG_ColumnVect[IM_SPACEMG_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23131},
    {"STATE", SQL_TYPE_ENUMERATED, kBackupStateType, 0, 0, 25066},
    {"EXTOBJID", SQL_TYPE_VARCHAR, 128, 0, 0, 25075},
    {"OBJID", SQL_TYPE_DECIMAL, 18, 0, 0, 25070},
    {"FILE_NAME", SQL_TYPE_VARCHAR, 1024, 0, 1, 23375},
    {"INSERT_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 25076},
    {"DELETE_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 25077},
    {"CLASS_NAME", SQL_TYPE_VARCHAR, 30, 0, 1, 23242},
};
const SqlIndexDesc imSPACEMG_IndexVect[4] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};

const SqlColumnDesc imBACKUPSETS_ColumnVect[IM_BACKUPSETS_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"BACKUPSET_NAME", SQL_TYPE_VARCHAR, 1024, 0, 1, 25190},
    {"OBJECT_ID", SQL_TYPE_DECIMAL, 18, 0, 0, 25070},
    {"DATE_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 25191},
    {"RETENTION", SQL_TYPE_VARCHAR, 7, 0, 1, 25192},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, 23236},
    {"DEVCLASS", SQL_TYPE_VARCHAR, 30, 0, 0, 23173},
};
const SqlIndexDesc imBACKUPSETS_IndexVect[2] = {{0, 0}, {1, 0}};

// ---------------------------------------------------------------------------
// The callbacks
// ---------------------------------------------------------------------------

#define IM_VIEW(view, kind, label, table, columns)                                                               \
  int im##view##_Open(void*, void* context, void** cursor) {                                                     \
    return Open(context, cursor, View::kind, label, table, columns);                                             \
  }                                                                                                              \
  int im##view##_Reset(void* cursor, void*, SqlValue** startKey, int count, int inclusive) {                     \
    return Reset(cursor, startKey, count, inclusive);                                                            \
  }                                                                                                              \
  int im##view##_Fetch(void* cursor, void*, SqlValue** row) { return Fetch(cursor, row); }                       \
  void im##view##_Close(void* cursor, void*) { Close(cursor); }

namespace {
void TakeConditions(void* cursor, void*, const SqlColumnCondition* const* conditions, int count) {
  Conditions(cursor, conditions, count);
}
}  // namespace

int imSetViewConditions(SqlDatabase* database, const char* schema) {
  for (const char* table : {"BACKUPS", "ARCHIVES", "SPACEMGFILES"}) {
    int rc = sqlDatabase_SetBaseTableConditions(database, schema, table, TakeConditions);
    if (rc != 0) return rc;
  }
  return 0;
}

IM_VIEW(FILESPACES, Filespaces, "FILESPACES", im::kFilespaces, kFsColumns)
IM_VIEW(BACKUPS, Backups, "BACKUPS", im::kBackupObjects, 19)
IM_VIEW(ARCHIVES, Archives, "ARCHIVES", im::kArchiveObjects, 15)
IM_VIEW(SPACEMG, SpaceMg, "SPACEMG", im::kSpaceManObjects, 12)
IM_VIEW(BACKUPSETS, BackupSets, "BACKUPSETS", im::kArchiveObjects, 15)
#undef IM_VIEW
