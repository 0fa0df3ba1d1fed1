// The ACTLOG and SUMMARY tables of SQL over "Activity.Log" and
// "Activity.Summary": a scan in a transaction of the cursor's own, one row
// of the table a fetch. See command/README.md, "Activity log".
#include <cstring>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "sql/sql.h"
#include "table/tb.h"

namespace {

constexpr int kYesNo = 2;     // enumerated type YESNO_TYPE: NO, YES, UNCERTAIN
constexpr int kSeverity = 6;  // enumerated type SEVERITY_TYPE: I, W, E, S, D
// Sizes Cursor::row, so it must not drop below the larger of the two column counts given to Open,
// 19 and 22; Next clears that many entries before each fetch.
constexpr int kMaxColumns = 22;

// State shared by the calls of one scan: Open fills it, Reset positions it, each fetch overwrites
// row and buffer, and Close gives it all back. A row pointer from NextRow is therefore good only
// until the next fetch, and the Fetch functions pass its values on before they return.
struct Cursor {
  const char* table;
  int columns;
  tmTxnDesc* txn;
  TableHandle* handle;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kMaxColumns];
};

// Ownership moves to the caller only at the end. *out stays null on every failure, and each
// failure path undoes what came before it: the cursor is freed, and the transaction is aborted if
// it had begun. `columns` is the width of the stored row, not of the SQL table.
int Open(const char* table, int columns, void** out) {
  *out = nullptr;
  auto* c = static_cast<Cursor*>(PK_ALLOC(sizeof(Cursor)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "SQL table cursor", static_cast<int>(sizeof(Cursor)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->table = table;
  c->columns = columns;
  if (tmBegin(&c->txn) != TM_OK || c->txn == nullptr) {
    PK_FREE(c);
    outMsgf(2015);
    return SQL_TABLE_FAILURE;
  }
  int rc = tbOpenScan(c->txn, table, &c->handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    tmAbort(c->txn);
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  *out = c;
  return 0;
}

// From the first row; the engine applies the query's own bounds.
int Reset(void* cursor) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (tbSearchBounds(c->handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, c->table);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

// The next row: 0, 100 at the end, or a failure.
int Next(Cursor* c) {
  // Entries of the previous row are cleared first, so that none of them can pass for a value of
  // this one.
  for (int i = 0; i < c->columns; ++i) c->row[i] = ColumnVector{};
  int rc = tbFetchNext(c->handle, c->row, c->buffer, sizeof c->buffer);
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  return rc == TB_OK ? 0 : SQL_TABLE_FAILURE;
}

// The cursor's next row for a fetch: 0 with *r at it, or the fetch's code.
int NextRow(void* cursor, const ColumnVector** r) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  int rc = Next(c);
  if (rc != 0) return rc;
  *r = c->row;
  return 0;
}

void Close(void* cursor) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return;
  // The scan goes first because closing it takes the transaction, and the cursor goes last because
  // both handles are read from it.
  tbCloseScan(c->txn, c->handle);
  tmEnd(c->txn);
  PK_FREE(c);
}

bool Absent(const ColumnVector& v) { return v.type == TB_COL_NULL; }

// A null `v` is skipped, here and in the three helpers below, so the Fetch functions can pass row
// entries untested. The length of a string column comes from its `value`, not from a search for an
// ending zero.
void Text(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type != TB_COL_STRING || c.pointer == nullptr) {
    v->vector->SetNull(v);
    return;
  }
  v->vector->FromChar(v, static_cast<const char*>(c.pointer), static_cast<int>(c.value));
}
void Integer(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  // The null test comes first so that an absent number becomes SQL NULL and not a number such as
  // 0.
  if (Absent(c)) v->vector->SetNull(v);
  else v->vector->SetInteger(v, tbIntColumn(c, 0));
}
void Wide(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  // Any type but the two integers, a null column included, becomes SQL NULL.
  if (c.type != TB_COL_INT64 && c.type != TB_COL_INT32) {
    v->vector->SetNull(v);
    return;
  }
  HiLo64 number{};
  number.hi = c.type == TB_COL_INT64 ? c.high : 0;
  number.lo = c.value;
  sqlValue_SetDecimal(v, int642decint(number));
}
void Stamp(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  // DateFromBytes gets a bare pointer and no length, so a string too short for a packed date is
  // turned into SQL NULL before the call.
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value < PACKED_DATE_LENGTH) {
    v->vector->SetNull(v);
    return;
  }
  PackedDate date = DateFromBytes(static_cast<const unsigned char*>(c.pointer));
  sqlValue_SetTimestamp(v, dt2sql(&date));
}

}  // namespace

// Entry i describes what AdmACTLOG_Fetch puts in row[i]; an entry that moves needs its index moved
// there as well.
const SqlColumnDesc AdmACTLOG_ColumnVect[ADM_ACTLOG_DEGREE] = {
    {"DATE_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 0},  {"MSGNO", SQL_TYPE_INTEGER, 0, 0, 0, 0},
    {"SEVERITY", SQL_TYPE_ENUMERATED, kSeverity, 0, 1, 0}, {"MESSAGE", SQL_TYPE_VARCHAR, 1600, 0, 0, 0},
    {"ORIGINATOR", SQL_TYPE_CHAR, 20, 0, 0, 0},     {"NODENAME", SQL_TYPE_VARCHAR, 64, 0, 1, 0},
    {"OWNERNAME", SQL_TYPE_VARCHAR, 64, 0, 1, 0},   {"SCHEDNAME", SQL_TYPE_VARCHAR, 30, 0, 1, 0},
    {"DOMAINNAME", SQL_TYPE_VARCHAR, 30, 0, 1, 0},  {"SESSID", SQL_TYPE_INTEGER, 0, 0, 1, 0},
    {"SERVERNAME", SQL_TYPE_VARCHAR, 64, 0, 1, 0},
};
const SqlColumnDesc AdmSUMMARY_ColumnVect[ADM_SUMMARY_DEGREE] = {
    {"START_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 0},   {"END_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 0},
    {"ACTIVITY", SQL_TYPE_VARCHAR, 64, 0, 0, 0},      {"NUMBER", SQL_TYPE_INTEGER, 0, 0, 1, 0},
    {"ENTITY", SQL_TYPE_VARCHAR, 64, 0, 1, 0},        {"COMMMETH", SQL_TYPE_VARCHAR, 8, 0, 1, 0},
    {"ADDRESS", SQL_TYPE_VARCHAR, 64, 0, 1, 0},       {"SCHEDULE_NAME", SQL_TYPE_VARCHAR, 30, 0, 1, 0},
    {"EXAMINED", SQL_TYPE_DECIMAL, 18, 0, 1, 0},      {"AFFECTED", SQL_TYPE_DECIMAL, 18, 0, 1, 0},
    {"FAILED", SQL_TYPE_DECIMAL, 18, 0, 1, 0},        {"BYTES", SQL_TYPE_DECIMAL, 18, 0, 1, 0},
    {"IDLE", SQL_TYPE_INTEGER, 0, 0, 1, 0},           {"MEDIAW", SQL_TYPE_INTEGER, 0, 0, 1, 0},
    {"PROCESSES", SQL_TYPE_INTEGER, 0, 0, 1, 0},      {"SUCCESSFUL", SQL_TYPE_ENUMERATED, kYesNo, 0, 1, 0},
    {"VOLUME_NAME", SQL_TYPE_VARCHAR, 64, 0, 1, 0},   {"DRIVE_NAME", SQL_TYPE_VARCHAR, 64, 0, 1, 0},
    {"LIBRARY_NAME", SQL_TYPE_VARCHAR, 64, 0, 1, 0},  {"LAST_USE", SQL_TYPE_VARCHAR, 64, 0, 1, 0},
    {"COMM_WAIT", SQL_TYPE_INTEGER, 0, 0, 1, 0},
};
// 19 is the number of stored columns, while the SQL table shows 11 of its own.
int AdmACTLOG_Open(void*, void*, void** cursor) { return Open("Activity.Log", 19, cursor); }
// The start key is not used: the scan begins at the first row whatever the caller passes.
int AdmACTLOG_Reset(void* cursor, void*, SqlValue**, int, int) { return Reset(cursor); }
int AdmACTLOG_Fetch(void* cursor, void*, SqlValue** row) {
  const ColumnVector* r = nullptr;
  if (int rc = NextRow(cursor, &r); rc != 0) return rc;
  Stamp(row[0], r[0]);
  Integer(row[1], r[2]);
  if (row[2] != nullptr) {
    // The severity is the identifier's eighth character (BQX2017I).
    const char* text = r[3].type == TB_COL_STRING ? static_cast<const char*>(r[3].pointer) : nullptr;
    const char* letters = "IWESD";
    // The length is tested before text[7] is read. The position in `letters` is the enumerated
    // value, so BQX2017I gives 0 and an identifier ending in E gives 2; the order of the letters
    // must stay that of the SEVERITY type.
    const char* at = text != nullptr && r[3].value >= 8 ? std::strchr(letters, text[7]) : nullptr;
    // strchr also finds the ending zero of `letters`, so a zero byte at text[7] would otherwise
    // give the value 5.
    if (at != nullptr && *at != '\0') row[2]->vector->SetEnum(row[2], static_cast<int32_t>(at - letters));
    else row[2]->vector->SetNull(row[2]);
  }
  Text(row[3], r[3]);
  if (row[4] != nullptr) {
    const char* origin = tbIntColumn(r[4], 0) != 0 ? "CLIENT" : "SERVER";
    row[4]->vector->FromChar(row[4], origin, static_cast<int>(std::strlen(origin)));
  }
  Text(row[5], r[7]);
  Text(row[6], r[8]);
  Text(row[7], r[9]);
  Text(row[8], r[10]);
  Integer(row[9], r[5]);
  Text(row[10], r[12]);
  return 0;
}
void AdmACTLOG_Close(void* cursor, void*) { Close(cursor); }

int AdmSUMMARY_Open(void*, void*, void** cursor) { return Open("Activity.Summary", 22, cursor); }
int AdmSUMMARY_Reset(void* cursor, void*, SqlValue**, int, int) { return Reset(cursor); }
int AdmSUMMARY_Fetch(void* cursor, void*, SqlValue** row) {
  const ColumnVector* r = nullptr;
  if (int rc = NextRow(cursor, &r); rc != 0) return rc;
  Stamp(row[0], r[0]);
  Stamp(row[1], r[2]);
  Text(row[2], r[4]);
  Integer(row[3], r[3]);
  Text(row[4], r[5]);
  Text(row[5], r[14]);
  Text(row[6], r[15]);
  Text(row[7], r[16]);
  // Fills row[8] to row[11] from r[6] to r[9]: EXAMINED, AFFECTED, FAILED and BYTES.
  for (int i = 0; i < 4; ++i) Wide(row[8 + i], r[6 + i]);
  Integer(row[12], r[10]);
  Integer(row[13], r[11]);
  Integer(row[14], r[12]);
  if (row[15] != nullptr) {
    // YES for a successful end, NO for a failed one, UNCERTAIN when absent.
    int32_t value = Absent(r[13]) ? 2 : tbIntColumn(r[13], 0) != 0 ? 1 : 0;
    row[15]->vector->SetEnum(row[15], value);
  }
  Text(row[16], r[17]);
  // Stored order and SQL order cross here: DRIVE_NAME comes from column 19 and LIBRARY_NAME from
  // column 18.
  Text(row[17], r[19]);
  Text(row[18], r[18]);
  Text(row[19], r[20]);
  Integer(row[20], r[21]);
  return 0;
}
void AdmSUMMARY_Close(void* cursor, void*) { Close(cursor); }
