// The SQL tables DATAMOVERS, PATHS, SAN and DISKS of the server role: their
// declaration and the callbacks of DATAMOVERS, PATHS and DISKS, which read
// the data-mover, path and disk queries in the query's transaction (SAN's
// are the discovery's). No column shows a data mover's password.
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "san/na_int.h"
#include "sql/sql.h"
#include "contract/admstart.h"
#include "table/tb.h"

// ---------------------------------------------------------------------------
// Columns
// ---------------------------------------------------------------------------

const SqlColumnDesc naDATAMOVERS_ColumnVect[NA_DATAMOVERS_DEGREE] = {
    {"MOVER_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23736},    {"TYPE", SQL_TYPE_VARCHAR, 15, 0, 0, 23737},
    {"HL_ADDRESS", SQL_TYPE_VARCHAR, 1024, 0, 1, 23741},  {"LL_ADDRESS", SQL_TYPE_VARCHAR, 1024, 0, 1, 23742},
    {"USER_NAME", SQL_TYPE_VARCHAR, 64, 0, 1, 23286},     {"WWN", SQL_TYPE_VARCHAR, 16, 0, 1, 23738},
    {"SERIAL", SQL_TYPE_VARCHAR, 64, 0, 1, 23739},        {"COPYTHREADS", SQL_TYPE_INTEGER, 0, 0, 1, 23740},
    {"DATA_FORMAT", SQL_TYPE_VARCHAR, 15, 0, 0, 23698},   {"ONLINE", SQL_TYPE_VARCHAR, 40, 0, 0, 29309},
    {"LAST_UPDATE_BY", SQL_TYPE_VARCHAR, 64, 0, 0, 23187}, {"LAST_UPDATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
};

// The order is a contract with naPATHS_Fetch, which fills the row by position: v[0] is SOURCE_NAME
// and v[13] is LAST_UPDATE. A column added or moved here needs the same change there and in
// NA_PATHS_DEGREE. Columns 4, 5, 6, 8 and 10 carry 1 in the fifth field; they are the text columns
// the fetch may set to null.
const SqlColumnDesc naPATHS_ColumnVect[NA_PATHS_DEGREE] = {
    {"SOURCE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23726},
    {"SOURCE_TYPE", SQL_TYPE_VARCHAR, 15, 0, 0, 23727},
    {"DESTINATION_NAME", SQL_TYPE_VARCHAR, 129, 0, 0, 23728},
    {"DESTINATION_TYPE", SQL_TYPE_VARCHAR, 15, 0, 0, 23729},
    {"LIBRARY_NAME", SQL_TYPE_VARCHAR, 64, 0, 1, 23730},
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 1, 23290},
    {"DEVICE", SQL_TYPE_VARCHAR, 64, 0, 1, 23731},
    {"EXTERNAL_MANAGER", SQL_TYPE_VARCHAR, 1024, 0, 0, 23732},
    {"LUN", SQL_TYPE_VARCHAR, 24, 0, 1, 23733},
    {"INITIATOR_ID", SQL_TYPE_INTEGER, 0, 0, 0, 23734},
    {"DIRECTORY", SQL_TYPE_VARCHAR, 128, 0, 1, 23735},
    {"ONLINE", SQL_TYPE_VARCHAR, 40, 0, 0, 29309},
    {"LAST_UPDATE_BY", SQL_TYPE_VARCHAR, 64, 0, 0, 23187},
    {"LAST_UPDATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
};

// Filled by position in naDISKS_Fetch, v[0] to v[6]. The text columns are written even when empty,
// so a disk without a serial shows "" and not null.
const SqlColumnDesc naDISKS_ColumnVect[NA_DISKS_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},      {"DISK_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23743},
    {"WWN", SQL_TYPE_VARCHAR, 16, 0, 0, 23738},            {"SERIAL", SQL_TYPE_VARCHAR, 64, 0, 0, 23739},
    {"ONLINE", SQL_TYPE_VARCHAR, 40, 0, 0, 29309},         {"LAST_UPDATE_BY", SQL_TYPE_VARCHAR, 64, 0, 0, 23187},
    {"LAST_UPDATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
};

namespace {

// Index columns by position in the column vectors: the mover's name; a path's source name and type
// with its destination name and type; a disk's node and name. The array lengths must agree with
// the index degrees 1, 4 and 2 given in naInitSQL, and reordering columns means changing these
// too.
const SqlIndexDesc kMoverIndex[1] = {{0, 0}};
const SqlIndexDesc kPathIndex[4] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
const SqlIndexDesc kDiskIndex[2] = {{0, 0}, {1, 0}};

// A null slot in the row is passed over, so the fetches need no test of their own for each column.
// The text itself must not be null, as its length is taken with strlen; the terminator is not
// counted.
void SetText(SqlValue* v, const char* t) {
  if (v != nullptr) v->vector->FromChar(v, t, static_cast<int>(std::strlen(t)));
}
void SetNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
// Turns an empty string into an SQL null, for fields where empty stands for "has none".
void SetTextOrNull(SqlValue* v, const char* t) {
  if (t[0] == '\0') SetNull(v);
  else SetText(v, t);
}
void SetInt(SqlValue* v, int32_t n) {
  if (v != nullptr) v->vector->SetInteger(v, n);
}
// A date with no year, or with month or day 0, becomes null instead of reaching the conversion, so
// a record without an update date does not show an invented one.
void SetDate(SqlValue* v, const PackedDate& d) {
  if (v == nullptr) return;
  if (d.year == DATE_NONE_YEAR || d.mon == 0 || d.day == 0) v->vector->SetNull(v);
  else sqlValue_SetTimestamp(v, dt2sql(&d));
}

// The cursor of one table: its query record.
template <typename Query>
struct Cursor {
  // Set by OpenCursor to the name of the table that is read.
  const char* table;
  Query query;
};

// Shared by the three Open callbacks. It only allocates the record; the query starts in
// ResetCursor, so the order is open, reset, fetch until the end, close. The output pointer is
// cleared first, and a failed allocation leaves it null.
template <typename Query>
int OpenCursor(const char* table, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<Cursor<Query>*>(PK_ALLOC(sizeof(Cursor<Query>)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "sqlCursor", static_cast<int>(sizeof(Cursor<Query>)));
    return SQL_TABLE_FAILURE;
  }
  // Zeroing leaves query.handle null, which is how a fetch made before the first reset is
  // recognised and refused.
  std::memset(c, 0, sizeof *c);
  c->table = table;
  *cursor = c;
  return 0;
}

// Opens the scan for a reset (again from the first row).
template <typename Query, typename Opener>
int ResetCursor(void* cursor, void* context, Opener open) {
  // The context handed to a reset is the transaction of the SQL query, and the scan reads inside
  // it.
  auto* c = static_cast<Cursor<Query>*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  Query fresh{};
  // A clean record goes in before the opener runs, so no position or row values of an earlier scan
  // carry over. The opener has to set the handle, or the fetches will refuse the cursor.
  c->query = fresh;
  if (open(static_cast<tmTxnDesc*>(context), &c->query) != 0) return SQL_TABLE_FAILURE;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// DATAMOVERS
// ---------------------------------------------------------------------------

int naDATAMOVERS_Open(void*, void*, void** cursor) { return OpenCursor<NaMoverQuery>(NA_TBL_MOVER, cursor); }
// The value array and the two integers are ignored, so they do not narrow the scan: it runs over
// what naOpenQueryMover selects from a cleared query.
int naDATAMOVERS_Reset(void* cursor, void* context, SqlValue**, int, int) {
  return ResetCursor<NaMoverQuery>(cursor, context, naOpenQueryMover);
}
// Delivers one row per call: naGetNextMover moves the query on and leaves the row's fields in the
// query record, from which the columns are filled.
int naDATAMOVERS_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<Cursor<NaMoverQuery>*>(cursor);
  if (c == nullptr || c->query.handle == nullptr) return SQL_TABLE_FAILURE;
  NaMoverQuery& q = c->query;
  int rc = naGetNextMover(&q);
  // The end of the data is a non-zero code as well, so it must be sorted out before the general
  // test, or each full scan would finish as a failure.
  if (rc == NA_RC_QUERY_END) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  SetText(v[0], q.name);
  SetText(v[1], q.type == NA_DM_NAS ? "NAS" : q.type == NA_DM_SCSI ? "SCSI" : "UNKNOWN");
  // Address and user columns belong to NAS movers; WWN, serial and copy threads to SCSI movers.
  // The other group is set to null explicitly, so a row shows nothing from another type. A mover
  // of neither type has "UNKNOWN" and nulls in both groups.
  if (q.type == NA_DM_NAS) {
    SetText(v[2], q.hlAddress);
    SetText(v[3], q.llAddress);
    SetText(v[4], q.userId);
  } else {
    SetNull(v[2]);
    SetNull(v[3]);
    SetNull(v[4]);
  }
  if (q.type == NA_DM_SCSI) {
    SetText(v[5], q.wwn);
    SetText(v[6], q.serial);
    SetInt(v[7], q.copyThreads);
  } else {
    SetNull(v[5]);
    SetNull(v[6]);
    SetNull(v[7]);
  }
  // The string returned by FormatText is a temporary that lives until the end of this statement,
  // long enough for the call that reads it.
  SetText(v[8], na::FormatText(q.dataFormat).c_str());
  SetText(v[9], q.online != 0 ? "YES" : "NO");
  SetText(v[10], q.updatedBy);
  SetDate(v[11], q.updated);
  return 0;
}
// Ends the query before freeing, because the query record lies inside the cursor. A cursor that
// was opened but never reset also comes here, with a null handle.
void naDATAMOVERS_Close(void* cursor, void*) {
  auto* c = static_cast<Cursor<NaMoverQuery>*>(cursor);
  if (c == nullptr) return;
  naCloseQueryMover(&c->query);
  PK_FREE(c);
}

// ---------------------------------------------------------------------------
// PATHS
// ---------------------------------------------------------------------------

int naPATHS_Open(void*, void*, void** cursor) { return OpenCursor<NaPathQuery>(NA_TBL_PATH, cursor); }
// The lambda presents naOpenQueryPath as the two-argument opener that ResetCursor calls.
int naPATHS_Reset(void* cursor, void* context, SqlValue**, int, int) {
  return ResetCursor<NaPathQuery>(cursor, context,
                                  [](tmTxnDesc* t, NaPathQuery* q) { return naOpenQueryPath(t, q); });
}
// Works like naDATAMOVERS_Fetch, but reads the query's out fields, where types are already text.
int naPATHS_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<Cursor<NaPathQuery>*>(cursor);
  if (c == nullptr || c->query.handle == nullptr) return SQL_TABLE_FAILURE;
  NaPathQuery& q = c->query;
  int rc = naGetNextPath(&q);
  if (rc == NA_RC_QUERY_END) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  SetText(v[0], q.outSource);
  SetText(v[1], q.outSourceType);
  SetText(v[2], q.outDest);
  SetText(v[3], q.outDestType);
  // A library is shown just for a path to a drive and a node just for a path to a disk. For a path
  // to a library both columns are null; its name is in DESTINATION_NAME.
  if (std::strcmp(q.outDestType, "DRIVE") == 0 && q.outLibrary[0] != '\0') SetText(v[4], q.outLibrary);
  else SetNull(v[4]);
  if (std::strcmp(q.outDestType, "DISK") == 0 && q.outNode[0] != '\0') SetText(v[5], q.outNode);
  else SetNull(v[5]);
  SetTextOrNull(v[6], q.outDevice);
  SetText(v[7], q.outExternalManager);
  SetTextOrNull(v[8], q.outLun);
  SetInt(v[9], q.outInitiatorId);
  SetTextOrNull(v[10], q.outDirectory);
  SetText(v[11], q.outOnline != 0 ? "YES" : "NO");
  SetText(v[12], q.outUpdatedBy);
  SetDate(v[13], q.outUpdated);
  return 0;
}
void naPATHS_Close(void* cursor, void*) {
  auto* c = static_cast<Cursor<NaPathQuery>*>(cursor);
  if (c == nullptr) return;
  naCloseQueryPath(&c->query);
  PK_FREE(c);
}

// ---------------------------------------------------------------------------
// DISKS
// ---------------------------------------------------------------------------

int naDISKS_Open(void*, void*, void** cursor) { return OpenCursor<NaDiskQuery>(NA_TBL_DISK, cursor); }
int naDISKS_Reset(void* cursor, void* context, SqlValue**, int, int) {
  return ResetCursor<NaDiskQuery>(cursor, context, naOpenQueryDisk);
}
// The same protocol as the other fetches: one row per call, SQL_NO_MORE_ROWS at the end, and a
// failure for a cursor that was not reset.
int naDISKS_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<Cursor<NaDiskQuery>*>(cursor);
  if (c == nullptr || c->query.handle == nullptr) return SQL_TABLE_FAILURE;
  NaDiskQuery& q = c->query;
  int rc = naGetNextDisk(&q);
  if (rc == NA_RC_QUERY_END) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  SetText(v[0], q.nodeName);
  SetText(v[1], q.diskName);
  SetText(v[2], q.wwn);
  SetText(v[3], q.serial);
  SetText(v[4], q.online != 0 ? "YES" : "NO");
  SetText(v[5], q.updatedBy);
  SetDate(v[6], q.updated);
  return 0;
}
void naDISKS_Close(void* cursor, void*) {
  auto* c = static_cast<Cursor<NaDiskQuery>*>(cursor);
  if (c == nullptr) return;
  naCloseQueryDisk(&c->query);
  PK_FREE(c);
}

// ---------------------------------------------------------------------------
// Declaration
// ---------------------------------------------------------------------------

int naInitSQL() {
  SqlDatabase* db = admSQLGetDbPointer();
  // Midnight of 1 January 2000 is the fallback creation date of the tables, used when the server's
  // variables or its installation date are not there.
  GcDate date{2000, 1, 1};
  GcTime time{0, 0, 0, 0};
  admVars* vars = admGetVars();
  if (vars != nullptr && vars->installDate.year != DATE_NONE_YEAR) {
    const PackedDate& d = vars->installDate;
    // The packed year counts from 1900, so 124 becomes 2024. Month and day are taken as they are;
    // the fraction of a second is set to 0.
    date = GcDate{static_cast<int16_t>(d.year + 1900), static_cast<int16_t>(d.mon), static_cast<int16_t>(d.day)};
    time = GcTime{static_cast<int16_t>(d.hour), static_cast<int16_t>(d.min), static_cast<int16_t>(d.sec), 0};
  }
  // One row holds all that differs between the tables, so the loop below declares them with a
  // single call.
  struct Table {
    const char* name;
    int degree;
    const SqlColumnDesc* columns;
    int indexDegree;
    const SqlIndexDesc* index;
    int remarks;
    SqlTableOpen open;
    SqlTableReset reset;
    SqlTableFetch fetch;
    SqlTableClose close;
  };
  // SAN has no index: degree 0 and a null vector, which also makes the flag after the index
  // argument 0 in the call. Its columns and callbacks are defined with the discovery.
  const Table tables[] = {
      {"DATAMOVERS", NA_DATAMOVERS_DEGREE, naDATAMOVERS_ColumnVect, 1, kMoverIndex, 25273, naDATAMOVERS_Open,
       naDATAMOVERS_Reset, naDATAMOVERS_Fetch, naDATAMOVERS_Close},
      {"PATHS", NA_PATHS_DEGREE, naPATHS_ColumnVect, 4, kPathIndex, 25274, naPATHS_Open, naPATHS_Reset,
       naPATHS_Fetch, naPATHS_Close},
      {"SAN", NA_SAN_COLUMNS, naSAN_ColumnVect, 0, nullptr, 23756, naSAN_Open, naSAN_Reset, naSAN_Fetch,
       naSAN_Close},
      {"DISKS", NA_DISKS_DEGREE, naDISKS_ColumnVect, 2, kDiskIndex, 25275, naDISKS_Open, naDISKS_Reset,
       naDISKS_Fetch, naDISKS_Close},
  };
  for (const Table& t : tables) {
    int rc = sqlDatabase_DeclareBaseTable(db, "ORVA", t.name, t.degree, t.columns, t.indexDegree, t.index,
                                          t.indexDegree > 0 ? 1 : 0, 0, t.remarks, date, time, nullptr, t.open,
                                          t.reset, t.fetch, t.close);
    // The first failure ends the declaration with -1. Tables declared before it are not withdrawn
    // here, and the later ones are not tried.
    if (rc != 0) {
      OUT_DIAG("SQL Error %d initializing table %s.~", rc, t.name);
      return -1;
    }
  }
  return 0;
}
