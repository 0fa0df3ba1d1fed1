// CREATE SQLTABLE's mapping of a server table into the SQL catalogue: the
// table's columns become C0, C1, ... typed from its first row, with the
// column PAGE (the database page of the row) last, read through four
// generic callbacks; the list of mapped tables lives until the server ends
// or DROP SQLTABLE drops one. See stgadmin/README.md ("Mapped SQL tables").
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "sql/sql.h"
#include "contract/admstart.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "table/tb.h"

using namespace stg;

namespace {

constexpr int kMaxColumns = 50;
constexpr int kVarcharWidth = 1024;
constexpr int kDisplayTimestamp = 2;

// The description of one mapped table, shared by its cursors.
struct MappedTable {
  std::string sqlName;
  std::string table;
  int tableColumns = 0;
  int keyColumns = 0;
  std::vector<std::string> names;
  std::vector<SqlColumnDesc> columns;  // the table's, then PAGE
  std::vector<SqlIndexDesc> index;
  std::vector<int> display;            // per table column: 0 as stored, 2 timestamp
  std::vector<uint32_t> firstTypes;    // the first row's value types
};

std::mutex gMapMutex;
std::vector<std::shared_ptr<MappedTable>> gMapped;  // newest first

bool IsDate(const ColumnVector& c) {
  if ((c.type != TB_COL_STRING && c.type != TB_COL_EXTENDED) || c.value != PACKED_DATE_LENGTH ||
      c.pointer == nullptr)
    return false;
  const auto* b = static_cast<const unsigned char*>(c.pointer);
  PackedDate d = DateFromBytes(b);
  return d.mon <= 12 && d.day <= 31 && d.hour <= 23 && d.min <= 59 && d.sec <= 59;
}

// The description from the table's attributes and first row, or null after
// its diagnostic.
std::unique_ptr<MappedTable> Describe(tmTxnDesc* t, const char* table) {
  auto m = std::unique_ptr<MappedTable>(new (std::nothrow) MappedTable);
  if (m == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "admSqlTblDescriptor", 6752);
    return nullptr;
  }
  TableHandle* h = nullptr;
  if (int rc = tbOpenScan(t, table, &h); rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return nullptr;
  }
  int columns = 0, keys = 0, partitions = 0;
  if (tbGetAttr(h, &columns, &keys, &partitions) != 0) {
    OUT_DIAG("could not obtain attributes for table %s.~", table);
    tbCloseScan(t, h);
    return nullptr;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    tbCloseScan(t, h);
    return nullptr;
  }
  ColumnVector row[kMaxColumns + 14]{};
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  if (tbFetchNext(h, row, buffer.data(), TB_ROW_BUFFER_SIZE) != 0) {
    OUT_DIAG("No rows found for table %s.~", table);
    tbCloseScan(t, h);
    return nullptr;
  }
  if (columns > kMaxColumns) columns = kMaxColumns;
  m->table = table;
  m->tableColumns = columns;
  m->keyColumns = keys < columns ? keys : columns;
  m->names.reserve(columns + 1);
  for (int i = 0; i < columns; ++i) m->names.push_back("C" + std::to_string(i));
  m->names.push_back("PAGE");
  for (int i = 0; i < columns; ++i) {
    const ColumnVector& c = row[i];
    const int nullable = i < m->keyColumns ? 0 : 1;
    SqlColumnDesc d{m->names[i].c_str(), SQL_TYPE_VARCHAR, kVarcharWidth, 0, nullable, 25048};
    int display = 0;
    switch (c.type) {
      case TB_COL_NULL: d.nullable = 1; break;
      case TB_COL_INT8:
      case TB_COL_INT16:
      case TB_COL_INT32: d.typeCode = SQL_TYPE_INTEGER, d.length = 0; break;
      case TB_COL_INT64: d.typeCode = SQL_TYPE_DECIMAL, d.length = 18; break;
      default:
        if (IsDate(c)) d.typeCode = SQL_TYPE_TIMESTAMP, d.length = 0, display = kDisplayTimestamp;
        break;
    }
    m->columns.push_back(d);
    m->display.push_back(display);
    m->firstTypes.push_back(c.type);
    if (i < m->keyColumns) m->index.push_back(SqlIndexDesc{i, 0});
  }
  m->columns.push_back(SqlColumnDesc{m->names[columns].c_str(), SQL_TYPE_INTEGER, 0, 0, 1, 25186});
  tbCloseScan(t, h);
  return m;
}

struct Cursor {
  std::shared_ptr<const MappedTable> owner;  // kept while the cursor lives, even past a DROP
  const MappedTable* table;
  tmTxnDesc* transaction;
  TableHandle* handle;
  ColumnVector row[kMaxColumns + 14];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  std::string keyTexts[kMaxColumns];  // the texts of a bound
};

void SetText(SqlValue* v, const char* text, size_t length) {
  if (length > static_cast<size_t>(kVarcharWidth)) length = kVarcharWidth;
  v->vector->FromChar(v, text, static_cast<int>(length));
}

}  // namespace

int AdmSQLTable_Open(void* userData, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = new (std::nothrow) Cursor{};
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Table Descriptor", 6752);
    return SQL_TABLE_FAILURE;
  }
  {
    std::lock_guard<std::mutex> hold(gMapMutex);
    for (const auto& m : gMapped)
      if (m.get() == userData) c->owner = m;
  }
  if (c->owner == nullptr) {
    OUT_DIAG("Invalid table handle for AdmSQLTable_Open.~");
    delete c;
    return SQL_TABLE_FAILURE;
  }
  c->table = c->owner.get();
  c->transaction = static_cast<tmTxnDesc*>(context);
  if (int rc = tbOpenScan(c->transaction, c->table->table.c_str(), &c->handle); rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, c->table->table.c_str());
    delete c;
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

int AdmSQLTable_Reset(void* cursor, void*, SqlValue** startKey, int startPrefixCount, int startInclusive) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for AdmSQLTable_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  const MappedTable& m = *c->table;
  // The given key values in the stored types of their columns; a column
  // this cannot convert leaves the bound where it is (the engine tests
  // every row it gets against its restrictions).
  ColumnVector low[kMaxColumns]{};
  int count = 0;
  for (int i = 0; i < startPrefixCount && i < m.keyColumns && startKey != nullptr; ++i) {
    SqlValue* v = startKey[i];
    if (v == nullptr || m.display[i] != 0) break;
    const uint32_t type = m.firstTypes[i];
    if (type == TB_COL_INT8 || type == TB_COL_INT16 || type == TB_COL_INT32) {
      int32_t n = 0;
      if (sqlValue_CastAsInteger(v, &n) != 0) n = 0;
      low[i] = type == TB_COL_INT8 ? tbInt8Column(n) : type == TB_COL_INT16 ? tbInt16Column(n) : tbInt32Column(n);
    } else if (type == TB_COL_STRING && m.columns[i].typeCode == SQL_TYPE_VARCHAR) {
      char text[kVarcharWidth + 1];
      int n = v->vector->ToChar(v, text, sizeof text);
      c->keyTexts[i].assign(text, n > 0 ? static_cast<size_t>(n) : 0);
      low[i] = tbBytesColumn(c->keyTexts[i].data(), c->keyTexts[i].size());
    } else {
      break;
    }
    ++count;
  }
  // A partial key is always taken inclusive: the rows past it follow.
  int flag = count == startPrefixCount && startInclusive == 0 ? 1 : 0;
  if (tbSearchBounds(c->handle, count > 0 ? low : nullptr, count, flag, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, m.table.c_str());
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

int AdmSQLTable_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for AdmSQLTable_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  const MappedTable& m = *c->table;
  std::memset(static_cast<void*>(c->row), 0, sizeof c->row);
  int rc = tbFetchNext(c->handle, c->row, c->buffer, sizeof c->buffer);
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  for (int i = 0; i < m.tableColumns; ++i) {
    SqlValue* value = v[i];
    if (value == nullptr) continue;
    const ColumnVector& col = c->row[i];
    const bool asText = m.columns[i].typeCode == SQL_TYPE_VARCHAR;
    char text[32];
    switch (col.type) {
      case TB_COL_NULL: value->vector->SetNull(value); break;
      case TB_COL_INT8:
      case TB_COL_INT16:
      case TB_COL_INT32:
        if (asText) {
          int n = std::snprintf(text, sizeof text, "%d", tbIntColumn(col, 0));
          SetText(value, text, static_cast<size_t>(n));
        } else {
          value->vector->SetInteger(value, tbIntColumn(col, 0));
        }
        break;
      case TB_COL_INT64:
        if (asText) {
          int n = std::snprintf(text, sizeof text, "%d,%d", static_cast<int>(col.high), static_cast<int>(col.value));
          SetText(value, text, static_cast<size_t>(n));
        } else {
          sqlValue_SetDecimal(value, int642decint(HiLo64{col.value, col.high}));
        }
        break;
      default:
        if (m.display[i] == kDisplayTimestamp && IsDate(col)) {
          PackedDate d = DateFromBytes(static_cast<const unsigned char*>(col.pointer));
          sqlValue_SetTimestamp(value, dt2sql(&d));
        } else if (m.display[i] == kDisplayTimestamp) {
          value->vector->SetNull(value);
        } else {
          SetText(value, col.pointer != nullptr ? static_cast<const char*>(col.pointer) : "", col.value);
        }
        break;
    }
  }
  if (SqlValue* page = v[m.tableColumns]; page != nullptr) page->vector->SetInteger(page, tbGetScanPage(c->handle));
  return 0;
}

void AdmSQLTable_Close(void* cursor, void*) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return;
  if (c->handle != nullptr) tbCloseScan(c->transaction, c->handle);
  delete c;
}

int AdmCreateTableSQLIterator(const char* tableName, const char* sqlName) {
  std::string name = Upper(std::string(sqlName));
  SqlDatabase* db = admSQLGetDbPointer();
  if (db == nullptr) return 14;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK || t == nullptr) {
    OUT_DIAG("Error beginning search transaction.~");
    return 14;
  }
  TableHandle* probe = nullptr;
  if (int rc = tbOpen(t, tableName, &probe); rc != 0) {
    tmEnd(t);
    outMsgf(101, __FILE__, __LINE__, rc, tableName);
    return 27;
  }
  std::unique_ptr<MappedTable> m = Describe(t, tableName);
  tmEnd(t);
  if (m == nullptr) return 13;
  m->sqlName = name;
  // The catalogue's own creation date: the installation's.
  GcDate date{2000, 1, 1};
  GcTime time{0, 0, 0, 0};
  if (admVars* vars = admGetVars(); vars != nullptr && vars->installDate.year != DATE_NONE_YEAR) {
    const PackedDate& d = vars->installDate;
    date = GcDate{static_cast<int16_t>(d.year + 1900), static_cast<int16_t>(d.mon), static_cast<int16_t>(d.day)};
    time = GcTime{static_cast<int16_t>(d.hour), static_cast<int16_t>(d.min), static_cast<int16_t>(d.sec), 0};
  }
  int rc = sqlDatabase_DeclareBaseTable(db, "ORVA", m->sqlName.c_str(), static_cast<int>(m->columns.size()),
                                        m->columns.data(), m->keyColumns, m->index.empty() ? nullptr : m->index.data(),
                                        1, 1, 25042, date, time, m.get(), AdmSQLTable_Open, AdmSQLTable_Reset,
                                        AdmSQLTable_Fetch, AdmSQLTable_Close);
  if (rc != 0) {
    OUT_DIAG("SQL Error %d initializing table %s.~", rc, tableName);
    return 14;
  }
  std::lock_guard<std::mutex> hold(gMapMutex);
  gMapped.insert(gMapped.begin(), std::shared_ptr<MappedTable>(std::move(m)));
  return 0;
}

int AdmDropMappedTable(const char* sqlName) {
  std::string name = Upper(std::string(sqlName));
  std::lock_guard<std::mutex> hold(gMapMutex);
  for (auto it = gMapped.begin(); it != gMapped.end(); ++it) {
    if ((*it)->sqlName != name) continue;
    SqlDatabase* db = admSQLGetDbPointer();
    int rc = db != nullptr ? sqlDatabase_DropBaseTable(db, "ORVA", name.c_str()) : -343;
    if (rc != 0) return rc;
    gMapped.erase(it);
    return 0;
  }
  return -343;
}
