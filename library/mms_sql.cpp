// The SQL tables DRIVES, LIBRARIES and LIBVOLUMES: their columns and the
// callbacks that read "MMS.Drives", "MMS.Libraries" and "MMS.Lib.Inventory"
// in the query's transaction (declared by the device layer's SQL start-up).
// See library/README.md ("SQL tables").
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "device/pvr.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "library/mm_int.h"
#include "library/mm_sql.h"
#include "san/na.h"
#include "sql/sql.h"
#include "table/tb.h"

namespace {

// Serves catalogue rows as SQL rows, one per fetch. The table-specific Open, Reset and Close
// callbacks forward to the common functions here, which keep the scan in a heap-allocated Cursor;
// Open must succeed before the rest, and Close frees the cursor. Each Fetch reads one row into
// local storage and writes it out by position through the Set helpers, so the numbering of the
// catalogue row and that of the SQL columns both matter. LIBRARIES has a column list that depends
// on two query settings, and its degree, vector and fetch have to agree on them.
constexpr int kYesNoType = 2;  // YESNO_TYPE of the catalogue
constexpr const char* kLibraries = "MMS.Libraries";
constexpr const char* kDrives = "MMS.Drives";
constexpr const char* kInventory = "MMS.Lib.Inventory";

// The transaction is kept for the path test in the DRIVES fetch. The name is a borrowed pointer
// used in messages, so it must outlive the cursor; the callers here pass constants.
struct Cursor {
  tmTxnDesc* transaction;
  TableHandle* table;
  const char* name;
};

bool Present(const ColumnVector& c) { return c.type != TB_COL_NULL; }
// The length comes from c.value, so no terminator is needed. A NULL column and an empty string
// both give "", so callers that must tell them apart ask Present first.
std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}
// A null v stands for a column without a place for its value; the Set helpers ignore it, so a
// fetch can call them unconditionally.
void SetText(SqlValue* v, const std::string& t) {
  if (v != nullptr) v->vector->FromChar(v, t.data(), static_cast<int>(t.size()));
}
void SetNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
void SetInt(SqlValue* v, int32_t n) {
  if (v != nullptr) v->vector->SetInteger(v, n);
}
void SetEnum(SqlValue* v, int ordinal) {
  if (v != nullptr) v->vector->SetEnum(v, ordinal);
}
// Needs a string column of exactly PACKED_DATE_LENGTH bytes; a column of another type or length
// becomes NULL instead of being decoded.
void SetDate(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type != TB_COL_STRING || c.value != PACKED_DATE_LENGTH || c.pointer == nullptr) {
    v->vector->SetNull(v);
    return;
  }
  PackedDate d = DateFromBytes(static_cast<const unsigned char*>(c.pointer));
  // A zero month or day is no calendar date, so it is shown as NULL and not converted.
  if (d.mon == 0 || d.day == 0) v->vector->SetNull(v);
  else sqlValue_SetTimestamp(v, dt2sql(&d));
}
using mm::MessageText;

// The caller's cursor is cleared first and set last, so after a failure it holds null and there is
// nothing to close.
int Open(const char* table, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<Cursor*>(PK_ALLOC(sizeof(Cursor)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "sqlCursor", static_cast<int>(sizeof(Cursor)));
    return SQL_TABLE_FAILURE;
  }
  c->transaction = static_cast<tmTxnDesc*>(context);
  c->name = table;
  c->table = nullptr;
  int rc = tbOpenScan(c->transaction, table, &c->table);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}
// Lifts the search bounds on the open scan instead of opening a new one. The callbacks drop their
// key arguments, so no key narrows the rows here.
int Reset(void* cursor) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (tbSearchBounds(c->table, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, c->name);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}
// The next row: 0, 100 at the end, or the failure.
int Next(void* cursor, ColumnVector* row, char* buffer, int size) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  int rc = tbFetchNext(c->table, row, buffer, size);
  // Tested ahead of the general failure, or each completed scan would write message 106.
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, c->name);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}
// The scan is closed under the transaction passed as context, not the one stored in the cursor.
// The cursor memory is gone afterwards; a null cursor is accepted.
void Close(void* cursor, void* context) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return;
  if (c->table != nullptr) tbCloseScan(static_cast<tmTxnDesc*>(context), c->table);
  PK_FREE(c);
}

}  // namespace

// ---------------------------------------------------------------------------
// DRIVES
// ---------------------------------------------------------------------------

const SqlColumnDesc mmsDRIVES_ColumnVect[MMS_DRIVES_DEGREE] = {
    {"LIBRARY_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 28482}, {"DRIVE_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 28484},
    {"DEVICE_TYPE", SQL_TYPE_VARCHAR, 16, 0, 0, 28470},  {"ONLINE", SQL_TYPE_VARCHAR, 40, 0, 0, 29309},
    {"ELEMENT", SQL_TYPE_SMALLINT, 0, 0, 1, 28487},      {"ACS_DRIVE_ID", SQL_TYPE_VARCHAR, 15, 0, 1, 28495},
    {"DRIVE_STATE", SQL_TYPE_VARCHAR, 40, 0, 1, 28601},  {"ALLOCATED_TO", SQL_TYPE_VARCHAR, 64, 0, 1, 25185},
    {"LAST_UPDATE_BY", SQL_TYPE_VARCHAR, 64, 0, 0, 23187}, {"LAST_UPDATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
    {"CLEAN_FREQ", SQL_TYPE_VARCHAR, 10, 0, 1, 29313},
};
const SqlIndexDesc mmsDRIVES_IndexVect[2] = {{0, 0}, {1, 0}};

int mmsDRIVES_Open(void*, void* context, void** cursor) { return Open(kDrives, context, cursor); }
int mmsDRIVES_Reset(void* cursor, void*, SqlValue**, int, int) { return Reset(cursor); }
void mmsDRIVES_Close(void* cursor, void* context) { Close(cursor, context); }

// Combines the catalogue row with what mm::DescribeDriveRow reports for the same library and
// drive. The indexes of row and v differ: row[9], for example, fills v[5], ACS_DRIVE_ID.
int mmsDRIVES_Fetch(void* cursor, void*, SqlValue** v) {
  ColumnVector row[MMS_DRIVE_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = Next(cursor, row, buffer, sizeof buffer);
  if (rc != 0) return rc;
  MmsDriveAttrs a{};
  GetDriveAttribs(&a, row);
  std::string library = Text(row[0]), drive = Text(row[1]);
  const mm::DriveRowState known = mm::DescribeDriveRow(library, drive);
  const bool found = known.found, online = known.online;
  const int state = known.state;
  SetText(v[0], library);
  SetText(v[1], drive);
  if (v[2] != nullptr) {
    // Device type 0xFFFF is not given to PvrDevTypeString: a path test in the cursor's transaction
    // decides, 0 giving REMOTE and another result UNKNOWN. The enclosing null check spares this
    // call when the column has no value to fill.
    if (a.devType == 0xFFFF) {
      char source[65] = "";
      int sourceType = 3, destType = NA_DEST_DRIVE, pathOnline = 0;
      int p = mm::Neighbours().testPath(static_cast<Cursor*>(cursor)->transaction, drive.c_str(), source,
                                        library.c_str(), &sourceType, &destType, 0, &pathOnline);
      SetText(v[2], p == 0 ? "REMOTE" : "UNKNOWN");
    } else {
      SetText(v[2], PvrDevTypeString(a.devType));
    }
  }
  // YES needs all three: the catalogue's online flag, a drive that was found, and its own online
  // state. A row marked online whose drive is not found shows NO.
  SetText(v[3], a.online != 0 && found && online ? "YES" : "NO");
  if (v[4] != nullptr) {
    // SetSmallInt is called without a Set helper, hence the separate null check on v[4]. The value
    // is narrowed to 16 bits.
    if (Present(row[5])) v[4]->vector->SetSmallInt(v[4], static_cast<int16_t>(tbIntColumn(row[5], 0)));
    else SetNull(v[4]);
  }
  if (Present(row[9])) SetText(v[5], Text(row[9]));
  else SetNull(v[5]);
  SetText(v[6], found ? MmsGetDriveStateStr(state) : "UNKNOWN");
  std::string allocated;
  if (mm::DriveRowAllocatedTo(known, row[12], &allocated)) SetText(v[7], allocated);
  else SetNull(v[7]);
  SetText(v[8], Text(row[7]));
  SetDate(v[9], row[6]);
  if (!Present(row[10])) SetNull(v[10]);
  else {
    // NULL, 0 and -1 have separate meanings here: no value, ASNEEDED and NONE. Other numbers are
    // shown as digits, so 50 becomes "50".
    int f = tbIntColumn(row[10], 0);
    SetText(v[10], f == 0 ? "ASNEEDED" : f == -1 ? "NONE" : std::to_string(f));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// LIBRARIES
// ---------------------------------------------------------------------------

namespace {

// Couples a column description with the condition under which it is part of the table.
struct LibColumn {
  SqlColumnDesc desc;
  int presence;  // 0 always, 1 with categories, 2 with the media type
};
// The position in this array is the master index that the fetch uses for v[0] to v[13], so
// inserting or moving an entry means renumbering there. The degree also relies on there being two
// entries with presence 1 and one with presence 2.
const LibColumn kLibColumns[14] = {
    {{"LIBRARY_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 28482}, 0},
    {{"LIBRARY_TYPE", SQL_TYPE_VARCHAR, 10, 0, 0, 28483}, 0},
    {{"ACS_ID", SQL_TYPE_INTEGER, 0, 0, 1, 28496}, 0},
    {{"PRIVATE_CATEGORY", SQL_TYPE_INTEGER, 0, 0, 1, 28492}, 1},
    {{"SCRATCH_CATEGORY", SQL_TYPE_INTEGER, 0, 0, 1, 28491}, 1},
    {{"EXTERNAL_MGR", SQL_TYPE_VARCHAR, 4096, 0, 1, 28493}, 0},
    {{"RSM_MEDIATYPE", SQL_TYPE_VARCHAR, 64, 0, 1, 28497}, 2},
    {{"SHARED", SQL_TYPE_ENUMERATED, kYesNoType, 0, 1, 28753}, 0},
    {{"LANFREE", SQL_TYPE_ENUMERATED, kYesNoType, 0, 1, 28760}, 0},
    {{"OBEYMOUNTRETENTION", SQL_TYPE_ENUMERATED, kYesNoType, 0, 1, 28761}, 0},
    {{"PRIMARY_LIB_MGR", SQL_TYPE_VARCHAR, 64, 0, 1, 28758}, 0},
    {{"AUTOLABEL", SQL_TYPE_VARCHAR, 24, 0, 1, 28762}, 0},
    {{"LAST_UPDATE_BY", SQL_TYPE_VARCHAR, 64, 0, 0, 23187}, 0},
    {{"LAST_UPDATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188}, 0},
};
// The settings are asked on each call, not remembered, so a change between building the columns
// and fetching a row would shift the values.
bool Shown(int presence) {
  return presence == 0 || (presence == 1 && MmsShowCategoriesOnLibQuery() != 0) ||
         (presence == 2 && MmsShowMediaTypeOnLibQuery() != 0);
}

}  // namespace

// Ignores the settings, so hidden columns are returned too; an index outside 0 to 13 gives null.
const SqlColumnDesc* mmsLIBRARIES_MasterColumnVect(int index) {
  return index >= 0 && index < 14 ? &kLibColumns[index].desc : nullptr;
}
const SqlIndexDesc mmsLIBRARIES_IndexVect[1] = {{0, 0}};
const SqlIndexDesc mmsLIBVOLUMES_IndexVect[2] = {{0, 0}, {1, 0}};

// With both settings off the result is 14 - 2 - 1 = 11, with categories alone 13, with both 14. It
// must equal the number of entries that Shown accepts, because the vector is allocated from it.
int mmsLIBRARIES_Degree() {
  return 14 - (MmsShowCategoriesOnLibQuery() != 0 ? 0 : 2) - (MmsShowMediaTypeOnLibQuery() != 0 ? 0 : 1);
}

// Builds the visible columns in master order in a PK_ALLOC block that is handed to the caller;
// null means the allocation failed.
SqlColumnDesc* mmsLIBRARIES_ColumnVect() {
  const int degree = mmsLIBRARIES_Degree();
  auto* vect = static_cast<SqlColumnDesc*>(PK_ALLOC(sizeof(SqlColumnDesc) * static_cast<size_t>(degree)));
  if (vect == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "LIBRARIES Vector", static_cast<int>(sizeof(SqlColumnDesc) * degree));
    return nullptr;
  }
  int n = 0;
  for (const LibColumn& c : kLibColumns)
    if (Shown(c.presence)) vect[n++] = c.desc;
  return vect;
}

int mmsLIBRARIES_Open(void*, void* context, void** cursor) { return Open(kLibraries, context, cursor); }
int mmsLIBRARIES_Reset(void* cursor, void*, SqlValue**, int, int) { return Reset(cursor); }
void mmsLIBRARIES_Close(void* cursor, void* context) { Close(cursor, context); }

// Spreads the visible values back to master positions first, so the code after that can use fixed
// indexes whatever the settings are.
int mmsLIBRARIES_Fetch(void* cursor, void*, SqlValue** values) {
  ColumnVector row[MMS_DRIVE_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = Next(cursor, row, buffer, sizeof buffer);
  if (rc != 0) return rc;
  // The values in master order; the columns not shown are skipped.
  SqlValue* v[14] = {};
  int n = 0;
  // With categories hidden and the media type shown, v[3] and v[4] stay null and values[3] lands
  // in v[5], EXTERNAL_MGR.
  for (int i = 0; i < 14; ++i)
    if (Shown(kLibColumns[i].presence)) v[i] = values[n++];
  int type = tbIntColumn(row[1], 0);
  // Both legacy type codes are shown under the same type name.
  if (type == MMS_LIBTYPE_LEGACY_LINE) type = MMS_LIBTYPE_LEGACY;
  auto optionalInt = [&](SqlValue* value, const ColumnVector& c) {
    if (Present(c)) SetInt(value, tbIntColumn(c, 0));
    else SetNull(value);
  };
  // Keeps the low 16 bits as an unsigned number, so a category read as -255 is shown as 65281 and
  // not as a negative value.
  auto optionalUnsigned = [&](SqlValue* value, const ColumnVector& c) {
    if (Present(c)) SetInt(value, static_cast<uint16_t>(tbIntColumn(c, 0)));
    else SetNull(value);
  };
  auto optionalText = [&](SqlValue* value, const ColumnVector& c) {
    if (Present(c)) SetText(value, Text(c));
    else SetNull(value);
  };
  SetText(v[0], Text(row[0]));
  SetText(v[1], MmsLibTypeString(type));
  optionalInt(v[2], row[9]);
  optionalUnsigned(v[3], row[4]);
  optionalUnsigned(v[4], row[20]);
  optionalText(v[5], row[8]);
  optionalText(v[6], row[10]);
  // A missing value counts as 0 here, so SHARED becomes NULL just for a stored number other than 0
  // or 1.
  int shared = Present(row[11]) ? tbIntColumn(row[11], 0) : 0;
  if (shared == 0 || shared == 1) SetEnum(v[7], shared);
  else SetNull(v[7]);
  // LANFREE (8) reads row[14] and OBEYMOUNTRETENTION (9) reads row[15]. Unlike SHARED, a missing
  // value stays NULL.
  for (int k : {8, 9}) {
    const ColumnVector& c = row[k == 8 ? 14 : 15];
    int value = tbIntColumn(c, -1);
    if (Present(c) && (value == 0 || value == 1)) SetEnum(v[k], value);
    else SetNull(v[k]);
  }
  optionalText(v[10], row[12]);
  if (!Present(row[18])) {
    SetNull(v[11]);
  } else {
    // The values 0 to 2 are shown as message texts; another number, such as 5, gives the literal
    // "UNKNOWN".
    int a = tbIntColumn(row[18], 0);
    SetText(v[11], a == 0 ? MessageText(23402) : a == 1 ? MessageText(23401) : a == 2 ? MessageText(28733) : "UNKNOWN");
  }
  SetText(v[12], Text(row[6]));
  SetDate(v[13], row[5]);
  return 0;
}

// ---------------------------------------------------------------------------
// LIBVOLUMES
// ---------------------------------------------------------------------------

const SqlColumnDesc mmsLIBVOLUMES_ColumnVect[MMS_LIBVOLUMES_DEGREE] = {
    {"LIBRARY_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 28482}, {"VOLUME_NAME", SQL_TYPE_VARCHAR, 4096, 0, 0, 28488},
    {"STATUS", SQL_TYPE_VARCHAR, 10, 0, 0, 28489},       {"OWNER", SQL_TYPE_VARCHAR, 64, 0, 1, 25184},
    {"LAST_USE", SQL_TYPE_VARCHAR, 10, 0, 1, 28490},     {"HOME_ELEMENT", SQL_TYPE_INTEGER, 10, 0, 1, 28498},
    {"CLEANINGS_LEFT", SQL_TYPE_INTEGER, 4, 0, 1, 28499},
};

int mmsLIBVOLUMES_Open(void*, void* context, void** cursor) { return Open(kInventory, context, cursor); }
int mmsLIBVOLUMES_Reset(void* cursor, void*, SqlValue**, int, int) { return Reset(cursor); }
void mmsLIBVOLUMES_Close(void* cursor, void* context) { Close(cursor, context); }

// LibVolumeFields interprets the row; the fetch then turns its "shown" flags into a value or NULL.
int mmsLIBVOLUMES_Fetch(void* cursor, void*, SqlValue** v) {
  ColumnVector row[MMS_DRIVE_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = Next(cursor, row, buffer, sizeof buffer);
  if (rc != 0) return rc;
  mm::LibVolumeValues x;
  mm::LibVolumeFields(row, &x);
  SetText(v[0], x.library);
  SetText(v[1], x.volume);
  // statusText is a message number, not a string, so the column shows that message's text.
  SetText(v[2], MessageText(x.statusText));
  if (x.ownerShown) SetText(v[3], x.owner);
  else SetNull(v[3]);
  // Message number 0 means there is no last use to show.
  if (x.useText != 0) SetText(v[4], MessageText(x.useText));
  else SetNull(v[4]);
  if (x.homeShown) SetInt(v[5], static_cast<int32_t>(x.home));
  else SetNull(v[5]);
  if (x.cleaningsShown) SetInt(v[6], x.cleaningsLeft);
  else SetNull(v[6]);
  return 0;
}

// ---------------------------------------------------------------------------
// MEDIA (the columns; the rows are the media commands')
// ---------------------------------------------------------------------------

const SqlColumnDesc mmsMEDIA_ColumnVect[MMS_MEDIA_DEGREE] = {
    {"VOLUME_NAME", SQL_TYPE_VARCHAR, 4097, 0, 1, 25012}, {"STATE", SQL_TYPE_VARCHAR, 18, 0, 1, 26530},
    {"UPD_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 26532},     {"LOCATION", SQL_TYPE_VARCHAR, 256, 0, 1, 26533},
    {"STGPOOL_NAME", SQL_TYPE_VARCHAR, 31, 0, 1, 26536},  {"LIB_NAME", SQL_TYPE_VARCHAR, 31, 0, 1, 26535},
    {"STATUS", SQL_TYPE_VARCHAR, 8, 0, 1, 23184},         {"ACCESS", SQL_TYPE_VARCHAR, 12, 0, 1, 23172},
    {"LRD", SQL_TYPE_TIMESTAMP, 0, 0, 1, 28600},
};
