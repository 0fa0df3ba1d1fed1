// The catalogue's own tables SYSCAT.TABLES, SYSCAT.COLUMNS and
// SYSCAT.ENUMTYPES, declared in every catalogue and read like any table.
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "sql/sql_int.h"

namespace {

constexpr const char* kSchema = "SYSCAT";

const SqlColumnDesc kTablesColumns[] = {
    {"TABSCHEMA", SQL_TYPE_VARCHAR, 8, 0, 0, 25041},     {"TABNAME", SQL_TYPE_VARCHAR, 18, 0, 0, 25042},
    {"CREATE_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 25043}, {"COLCOUNT", SQL_TYPE_SMALLINT, 0, 0, 0, 25044},
    {"INDEX_COLCOUNT", SQL_TYPE_SMALLINT, 0, 0, 0, 25045}, {"UNIQUE_INDEX", SQL_TYPE_BOOLEAN, 0, 0, 0, 25046},
    {"REMARKS", SQL_TYPE_VARCHAR, 250, 0, 1, 25047},
};
const SqlIndexDesc kTablesIndex[] = {{0, 0}, {1, 0}};

const SqlColumnDesc kColumnsColumns[] = {
    {"TABSCHEMA", SQL_TYPE_VARCHAR, 8, 0, 0, 25041},    {"TABNAME", SQL_TYPE_VARCHAR, 18, 0, 0, 25042},
    {"COLNAME", SQL_TYPE_VARCHAR, 18, 0, 0, 25048},     {"COLNO", SQL_TYPE_SMALLINT, 0, 0, 0, 25049},
    {"INDEX_KEYSEQ", SQL_TYPE_SMALLINT, 0, 0, 1, 25050}, {"INDEX_ORDER", SQL_TYPE_CHAR, 1, 0, 1, 25051},
    {"TYPENAME", SQL_TYPE_VARCHAR, 40, 0, 0, 25052},    {"LENGTH", SQL_TYPE_INTEGER, 0, 0, 0, 25053},
    {"SCALE", SQL_TYPE_SMALLINT, 0, 0, 0, 25054},       {"NULLS", SQL_TYPE_BOOLEAN, 0, 0, 0, 25055},
    {"REMARKS", SQL_TYPE_VARCHAR, 250, 0, 1, 25047},
};
const SqlIndexDesc kColumnsIndex[] = {{0, 0}, {1, 0}, {3, 0}};

const SqlColumnDesc kEnumColumns[] = {
    {"TYPEINDEX", SQL_TYPE_INTEGER, 0, 0, 0, 25057}, {"TYPENAME", SQL_TYPE_VARCHAR, 18, 0, 0, 25058},
    {"VALUECOUNT", SQL_TYPE_INTEGER, 0, 0, 0, 25059}, {"VALUES", SQL_TYPE_VARCHAR, 250, 0, 0, 25060},
    {"REMARKS", SQL_TYPE_VARCHAR, 250, 0, 1, 25047},
};
const SqlIndexDesc kEnumIndex[] = {{0, 0}};

struct SqlCatalogCursor {
  SqlDatabase* database;
  SqlTableDecl* declaration;
  int32_t column;
  int32_t type;
};

void Position(SqlCatalogCursor* cursor) {
  cursor->declaration = cursor->database->declarations;
  cursor->column = 0;
  cursor->type = 0;
}

int CatalogOpen(void* userData, void*, void** cursor) {
  auto* c = static_cast<SqlCatalogCursor*>(PK_ALLOC(sizeof(SqlCatalogCursor)));
  if (c == nullptr) return SQL_ERR_NO_MEMORY;
  c->database = static_cast<SqlDatabase*>(userData);
  Position(c);
  *cursor = c;
  return 0;
}

int CatalogReset(void* cursor, void*, SqlValue**, int, int) {
  Position(static_cast<SqlCatalogCursor*>(cursor));
  return 0;
}

void CatalogClose(void* cursor, void*) { PK_FREE(cursor); }

void SetText(SqlValue* v, const char* text) {
  if (v != nullptr) v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}
void SetSmall(SqlValue* v, int number) {
  if (v != nullptr) v->vector->SetSmallInt(v, static_cast<int16_t>(number));
}
void SetInt(SqlValue* v, int32_t number) {
  if (v != nullptr) v->vector->SetInteger(v, number);
}
void SetFlag(SqlValue* v, int flag) {
  if (v != nullptr) v->vector->SetBoolean(v, flag != 0 ? SQL_TRUE : SQL_FALSE);
}
void SetNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
void SetRemarks(SqlValue* v, int number) {
  if (v == nullptr) return;
  char text[SQL_REMARKS_SIZE];
  if (sql::RemarksText(number, text) < 0) SetNull(v); else SetText(v, text);
}

int CatalogFetch_TABLES(void* cursor, void*, SqlValue** row) {
  auto* c = static_cast<SqlCatalogCursor*>(cursor);
  const SqlTableDecl* d = c->declaration;
  if (d == nullptr) return SQL_NO_MORE_ROWS;
  SetText(row[0], d->schemaName);
  SetText(row[1], d->tableName);
  if (row[2] != nullptr) row[2]->vector->SetTimestamp(row[2], SqlTimestamp{d->createdDate, d->createdTime});
  SetSmall(row[3], d->degree);
  SetSmall(row[4], d->indexDegree);
  SetFlag(row[5], d->unique);
  SetRemarks(row[6], d->remarks);
  c->declaration = d->next;
  return 0;
}

int CatalogFetch_COLUMNS(void* cursor, void*, SqlValue** row) {
  auto* c = static_cast<SqlCatalogCursor*>(cursor);
  const SqlTableDecl* d = c->declaration;
  if (d == nullptr) return SQL_NO_MORE_ROWS;
  const SqlColumnDesc& column = d->columns[c->column];
  int position = -1;
  for (int j = 0; j < d->indexDegree && position < 0; ++j)
    if (d->index[j].column == c->column) position = j;
  SetText(row[0], d->schemaName);
  SetText(row[1], d->tableName);
  SetText(row[2], column.name);
  SetSmall(row[3], c->column + 1);
  if (position < 0) {
    SetNull(row[4]);
    SetNull(row[5]);
  } else {
    SetSmall(row[4], position + 1);
    SetText(row[5], d->index[position].descending != 0 ? "D" : "A");
  }
  int length = column.length;
  if (row[6] != nullptr) {
    char typeName[SQL_REMARKS_SIZE];
    if (column.typeCode == SQL_TYPE_ENUMERATED) {
      const char* enumName = sqlDatabase_GetEnumTypeName(c->database, column.length);
      std::snprintf(typeName, sizeof typeName, "%s(%s)", sqlDatabase_TypeName(column.typeCode),
                    enumName != nullptr ? enumName : "");
    } else {
      std::snprintf(typeName, sizeof typeName, "%s", sqlDatabase_TypeName(column.typeCode));
    }
    SetText(row[6], typeName);
  }
  if (column.typeCode == SQL_TYPE_ENUMERATED) length = sqlDatabase_GetEnumValueLength(c->database, column.length);
  SetInt(row[7], length);
  SetSmall(row[8], column.scale);
  SetFlag(row[9], column.nullable);
  SetRemarks(row[10], column.remarks);
  if (++c->column >= d->degree) {
    c->declaration = d->next;
    c->column = 0;
  }
  return 0;
}

int CatalogFetch_ENUMTYPES(void* cursor, void*, SqlValue** row) {
  auto* c = static_cast<SqlCatalogCursor*>(cursor);
  SqlDatabase* db = c->database;
  if (c->type >= db->enumTypeCount) return SQL_NO_MORE_ROWS;
  const SqlEnumType& e = db->enumTypes[c->type];
  SetInt(row[0], c->type);
  SetText(row[1], e.name);
  SetInt(row[2], e.valueCount);
  if (row[3] != nullptr) {
    // The list stops at the buffer's end.
    char values[SQL_REMARKS_SIZE];
    int used = 0;
    values[0] = '\0';
    for (int v = 0; v < e.valueCount && used < SQL_REMARKS_SIZE - 1; ++v) {
      int n = std::snprintf(values + used, sizeof values - static_cast<size_t>(used), "%s%s(%d)", v > 0 ? ", " : "",
                            e.valueNames[v], v);
      if (n < 0) break;
      used += n;
    }
    SetText(row[3], values);
  }
  SetRemarks(row[4], e.remarks);
  ++c->type;
  return 0;
}

}  // namespace

namespace sql {

int RemarksText(int number, char* buffer) {
  buffer[0] = '\0';
  if (number < 1) return -1;
  char message[OUT_MAX_MESSAGE + 1];
  message[0] = '\0';
  outFmtMsgf(message, number);
  size_t length = strnlen(message, SQL_REMARKS_SIZE - 1);
  std::memcpy(buffer, message, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

int DeclareCatalogTables(SqlDatabase* database) {
  struct Table {
    const char* name;
    const SqlColumnDesc* columns;
    int degree;
    const SqlIndexDesc* index;
    int indexDegree;
    int remarks;
    SqlTableFetch fetch;
  };
  const Table tables[] = {
      {"TABLES", kTablesColumns, 7, kTablesIndex, 2, 25000, CatalogFetch_TABLES},
      {"COLUMNS", kColumnsColumns, 11, kColumnsIndex, 3, 25001, CatalogFetch_COLUMNS},
      {"ENUMTYPES", kEnumColumns, 5, kEnumIndex, 1, 25056, CatalogFetch_ENUMTYPES},
  };
  for (const Table& t : tables) {
    int rc = sqlDatabase_DeclareBaseTable(database, kSchema, t.name, t.degree, t.columns, t.indexDegree, t.index, 1,
                                          0, t.remarks, database->createdDate, database->createdTime, database,
                                          CatalogOpen, CatalogReset, t.fetch, CatalogClose);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace sql
