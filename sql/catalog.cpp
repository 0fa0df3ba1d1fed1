// The catalogue of the tables that SQL reads: declarations and their checks,
// enumerated types, access handles, temporary tables and the conversions
// that every Fetch callback uses.
#include <cstring>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_iter_int.h"
#include "sql/sql_lex_int.h"

namespace {

// Only the letters a to z change, whatever the locale; other bytes stay as they are. Names are
// stored in this form, so later comparisons can be exact.
void UpperStr(char* text) {
  for (; *text != '\0'; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// Length of a name of at most SQL_NAME_MAX characters; SQL_NAME_MAX + 1 for a
// longer one, 0 for none.
int NameLength(const char* name) {
  // The search stops one character past the limit, so an overlong name is recognised without being
  // read to its end.
  return name == nullptr ? 0 : static_cast<int>(strnlen(name, SQL_NAME_MAX + 1));
}

bool ValidName(const char* name) {
  int length = NameLength(name);
  return length >= 1 && length <= SQL_NAME_MAX;
}

// An upper-cased copy of a name checked by ValidName.
void CopyUpper(char* out, const char* name) {
  // The output needs room for SQL_NAME_MAX + 1 characters or, in a shared names block, for the
  // length measured before. Nothing here checks it.
  std::strcpy(out, name);
  UpperStr(out);
}

// The upper-cased copy of a text to resolve, false when its length is not 1
// to 18.
bool ResolveKey(const char* text, int length, char* key) {
  // The text comes with a length and needs no terminator. The key buffer must hold SQL_NAME_MAX +
  // 1 characters, and it isn't written when the length is refused.
  if (text == nullptr || length < 1 || length > SQL_NAME_MAX) return false;
  std::memcpy(key, text, static_cast<size_t>(length));
  key[length] = '\0';
  UpperStr(key);
  return true;
}

// The comparison is exact, so the name has to be in upper case already, as the stored names are.
bool IsEnumTypeName(const SqlDatabase* db, const char* name) {
  for (int t = 0; t < db->enumTypeCount; ++t)
    if (std::strcmp(db->enumTypes[t].name, name) == 0) return true;
  return false;
}

// Searches the values of every type, since a table name may not equal any of them.
bool IsEnumValueName(const SqlDatabase* db, const char* name) {
  for (int t = 0; t < db->enumTypeCount; ++t)
    for (int v = 0; v < db->enumTypes[t].valueCount; ++v)
      if (std::strcmp(db->enumTypes[t].valueNames[v], name) == 0) return true;
  return false;
}

void FreeEnumTypes(SqlDatabase* db) {
  // Works on a half-built catalogue as well: null pointers are passed over, and the count stays 0
  // until the type records have been cleared. The names are freed as one block because the types
  // only point into it.
  if (db->enumTypes != nullptr) {
    for (int t = 0; t < db->enumTypeCount; ++t)
      if (db->enumTypes[t].valueNames != nullptr) PK_FREE(db->enumTypes[t].valueNames);
    PK_FREE(db->enumTypes);
  }
  if (db->enumNames != nullptr) PK_FREE(db->enumNames);
  db->enumTypes = nullptr;
  db->enumNames = nullptr;
  // Resetting the pointers and the count makes a second call harmless, which matters because
  // sqlDatabase_Destroy calls this again after a failed build.
  db->enumTypeCount = 0;
}

// Builds the enumerated types of a new catalogue: 0, -416 after the
// refusal's diagnostic, -200.
int BuildEnumTypes(SqlDatabase* db, const SqlEnumTypeDesc* types, int count) {
  if (types == nullptr) return SQL_ERR_ENUM_TYPES_REFUSED;
  // The first pass checks the descriptions and measures the names, the second copies them. A type
  // COLOR with the values RED and BLUE needs 6 + 4 + 5 = 15 bytes, terminators included.
  size_t namesSize = 0;
  for (int t = 0; t < count; ++t) {
    const SqlEnumTypeDesc& d = types[t];
    if (!ValidName(d.name)) {
      OUT_DIAG("Invalid enumerated type name - %s.~", d.name != nullptr ? d.name : "");
      return SQL_ERR_ENUM_TYPES_REFUSED;
    }
    if (d.valueCount < 1 || d.valueNames == nullptr) {
      OUT_DIAG("Invalid value count (%d) for enumerated type name - %s.~", d.valueCount, d.name);
      return SQL_ERR_ENUM_TYPES_REFUSED;
    }
    namesSize += std::strlen(d.name) + 1;
    for (int v = 0; v < d.valueCount; ++v) {
      if (!ValidName(d.valueNames[v])) {
        OUT_DIAG("Invalid enumerated type name - %s.~", d.name);
        return SQL_ERR_ENUM_TYPES_REFUSED;
      }
      namesSize += std::strlen(d.valueNames[v]) + 1;
    }
  }
  db->enumTypes = static_cast<SqlEnumType*>(PK_ALLOC(sizeof(SqlEnumType) * static_cast<size_t>(count)));
  db->enumNames = static_cast<char*>(PK_ALLOC(namesSize));
  if (db->enumTypes == nullptr || db->enumNames == nullptr) {
    FreeEnumTypes(db);
    return SQL_ERR_NO_MEMORY;
  }
  std::memset(db->enumTypes, 0, sizeof(SqlEnumType) * static_cast<size_t>(count));
  // The count is set only after the records are zeroed, so that from here FreeEnumTypes can walk
  // all of them and skip value lists not yet allocated.
  db->enumTypeCount = count;
  char* next = db->enumNames;
  for (int t = 0; t < count; ++t) {
    const SqlEnumTypeDesc& d = types[t];
    SqlEnumType& e = db->enumTypes[t];
    e.valueNames = static_cast<char**>(PK_ALLOC(sizeof(char*) * static_cast<size_t>(d.valueCount)));
    if (e.valueNames == nullptr) {
      FreeEnumTypes(db);
      return SQL_ERR_NO_MEMORY;
    }
    // Each name starts right after the terminator of the one before it, in the same order as they
    // were measured, so the block is used up exactly.
    e.name = next;
    CopyUpper(next, d.name);
    next += std::strlen(next) + 1;
    e.valueCount = d.valueCount;
    e.remarks = d.remarks;
    for (int v = 0; v < d.valueCount; ++v) {
      e.valueNames[v] = next;
      CopyUpper(next, d.valueNames[v]);
      int length = static_cast<int>(std::strlen(next));
      // The longest value name is kept per type and is what sqlDatabase_GetEnumValueLength
      // answers. It starts at 0 from the memset.
      if (length > e.maxLength) e.maxLength = length;
      next += length + 1;
    }
  }
  // These checks run on the stored copies because they compare upper-cased names: Color and COLOR
  // count as duplicates. A refusal leaves the records in place for the caller, who destroys the
  // database.
  for (int t = 0; t < count; ++t) {
    const char* name = db->enumTypes[t].name;
    if (sqlParser_IsKeyWord(name)) {
      OUT_DIAG("Attempt to declare SQL key word %s as an enumerated type name.~", name);
      return SQL_ERR_ENUM_TYPES_REFUSED;
    }
    for (int u = 0; u < t; ++u)
      if (std::strcmp(db->enumTypes[u].name, name) == 0) {
        OUT_DIAG("Attempt to declare duplicate enumerated type name - %s~", name);
        return SQL_ERR_ENUM_TYPES_REFUSED;
      }
  }
  // A separate loop, run after all type names are known, so a value is also compared with the
  // names of types declared later in the list.
  for (int t = 0; t < count; ++t) {
    const SqlEnumType& e = db->enumTypes[t];
    for (int v = 0; v < e.valueCount; ++v) {
      const char* value = e.valueNames[v];
      if (sqlParser_IsKeyWord(value)) {
        OUT_DIAG("Attempt to declare SQL key word %s as an enumerated value name.~", value);
        return SQL_ERR_ENUM_TYPES_REFUSED;
      }
      if (IsEnumTypeName(db, value)) {
        OUT_DIAG("Enumerated value name %s is already declared as an enumerated type name.~", value);
        return SQL_ERR_ENUM_TYPES_REFUSED;
      }
      // Duplicates are sought only within the same type. Two types may share a value name, and
      // sqlDatabase_ResolveEnumValue reports such a name as ambiguous.
      for (int w = 0; w < v; ++w)
        if (std::strcmp(e.valueNames[w], value) == 0) {
          OUT_DIAG("Duplicate value name %s detected for enumerated type %s.~", value, e.name);
          return SQL_ERR_ENUM_TYPES_REFUSED;
        }
    }
  }
  return 0;
}

void FreeDeclaration(SqlTableDecl* decl) {
  // Accepts a partly built declaration, which is why the record is zeroed straight after its
  // allocation. Column, schema and table names all lie in the one names block.
  if (decl == nullptr) return;
  if (decl->columns != nullptr) PK_FREE(decl->columns);
  if (decl->index != nullptr) PK_FREE(decl->index);
  if (decl->names != nullptr) PK_FREE(decl->names);
  PK_FREE(decl);
}

SqlTableDecl* FindDeclaration(SqlDatabase* db, const char* schema, const char* table, SqlTableDecl** previous) {
  // On a match `previous` is the element before it, or null for the head of the list, which is
  // what unlinking needs. Without a match it ends as the last element.
  if (previous != nullptr) *previous = nullptr;
  if (db == nullptr || schema == nullptr || table == nullptr) return nullptr;
  for (SqlTableDecl* d = db->declarations; d != nullptr; d = d->next) {
    // The comparison is exact against upper-cased names, so callers have to pass schema and table
    // in upper case.
    if (std::strcmp(d->schemaName, schema) == 0 && std::strcmp(d->tableName, table) == 0) return d;
    if (previous != nullptr) *previous = d;
  }
  return nullptr;
}

bool EarlierColumn(const SqlColumnDesc* columns, int count, const char* name) {
  // Looks only at the first `count` columns, those already stored with their upper-cased names.
  for (int c = 0; c < count; ++c)
    if (std::strcmp(columns[c].name, name) == 0) return true;
  return false;
}

// The upper-case name checks of step 4 of a declaration: true when refused.
bool RefusedTableNames(SqlDatabase* db, const char* schema, const char* table) {
  if (sqlParser_IsKeyWord(schema)) {
    OUT_DIAG("Attempt to declare SQL key word %s as a schema name.~", schema);
    return true;
  }
  if (sqlParser_IsKeyWord(table)) {
    OUT_DIAG("Attempt to declare SQL key word %s as a base table name.~", table);
    return true;
  }
  // Table names share one name space with enumerated types and their values, so that a bare name
  // in a query can mean only one of them. The schema name is checked against key words alone.
  if (IsEnumTypeName(db, table)) {
    OUT_DIAG("Attempt to declare enumerated type name %s as a base table name.~", table);
    return true;
  }
  if (IsEnumValueName(db, table)) {
    OUT_DIAG("Attempt to declare enumerated value name %s as a base table name.~", table);
    return true;
  }
  if (FindDeclaration(db, schema, table, nullptr) != nullptr) {
    OUT_DIAG("Attempt to declare duplicate base table name - %s.%s.~", schema, table);
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The catalogue
// ---------------------------------------------------------------------------

SqlDatabase* sqlDatabase_Create(const char* name, GcDate createdDate, GcTime createdTime,
                                const SqlEnumTypeDesc* types, int typeCount) {
  auto* db = static_cast<SqlDatabase*>(PK_ALLOC(sizeof(SqlDatabase)));
  if (db == nullptr) return nullptr;
  // Zeroing makes every list empty and every callback null, so sqlDatabase_Destroy can be called
  // at any later point of the construction.
  std::memset(db, 0, sizeof *db);
  if (name == nullptr || name[0] == '\0') name = "SQLDB";
  // A longer name is cut to SQL_NAME_MAX characters; strncpy then writes no terminator, so it is
  // set by hand.
  std::strncpy(db->name, name, SQL_NAME_MAX);
  db->name[SQL_NAME_MAX] = '\0';
  UpperStr(db->name);
  db->createdDate = createdDate;
  db->createdTime = createdTime;
  // A count of zero or less means no enumerated types and is not an error.
  if (typeCount > 0 && BuildEnumTypes(db, types, typeCount) != 0) {
    sqlDatabase_Destroy(db);
    return nullptr;
  }
  // The catalogue's own tables come after the enumerated types, because declaring a table checks
  // its names against them.
  if (sql::DeclareCatalogTables(db) != 0) {
    sqlDatabase_Destroy(db);
    return nullptr;
  }
  return db;
}

const char* sqlDatabase_GetDatabaseName(SqlDatabase* database) {
  // A null catalogue gives an empty text, so the answer can be printed without a test.
  return database != nullptr ? database->name : "";
}

// Steps 1 to 4 only check, so a refusal there has nothing to undo. Later failures free the new
// declaration, and the list is touched only at the very end, so a failed call leaves the catalogue
// as it was.
int sqlDatabase_DeclareBaseTable(SqlDatabase* database, const char* schema, const char* table, int degree,
                                 const SqlColumnDesc* columns, int indexDegree, const SqlIndexDesc* index,
                                 int unique, uint32_t estSize, int remarks, GcDate createdDate, GcTime createdTime,
                                 void* userData, SqlTableOpen open, SqlTableReset reset, SqlTableFetch fetch,
                                 SqlTableClose close) {
  if (database == nullptr) return SQL_ERR_DECLARATION_CONFLICT;
  // 1: the shape of the declaration.
  if (!ValidName(schema) || !ValidName(table) || degree < 1 || degree > SQL_MAX_DEGREE || indexDegree < 0 ||
      indexDegree > degree || (indexDegree > 0 && index == nullptr) ||
      (indexDegree == 0 && (index != nullptr || unique != 0)) || columns == nullptr)
    return SQL_ERR_DECLARATION_CONFLICT;
  // 2: the column names.
  size_t namesSize = 0;
  for (int c = 0; c < degree; ++c) {
    // Checked before anything is measured or copied: the later CopyUpper relies on each name
    // fitting.
    if (!ValidName(columns[c].name)) return SQL_ERR_DECLARATION_CONFLICT;
    namesSize += std::strlen(columns[c].name) + 1;
  }
  // 3: the index entries.
  for (int j = 0; j < indexDegree; ++j) {
    // An index names columns by position from 0, each at most once: with three columns, 2 and 0
    // are accepted, while 1 and 1 or a 3 are refused.
    if (index[j].column < 0 || index[j].column >= degree) return SQL_ERR_DECLARATION_CONFLICT;
    for (int k = 0; k < j; ++k)
      if (index[k].column == index[j].column) return SQL_ERR_DECLARATION_CONFLICT;
  }
  // 4: the names against the key words, the enumerated types and the tables.
  char schemaName[SQL_NAME_MAX + 1], tableName[SQL_NAME_MAX + 1];
  // The checks need the stored form of the names, so the copies are made in local buffers before
  // any allocation.
  CopyUpper(schemaName, schema);
  CopyUpper(tableName, table);
  if (RefusedTableNames(database, schemaName, tableName)) return SQL_ERR_DECLARATION_CONFLICT;
  // 5: the records.
  namesSize += std::strlen(schemaName) + std::strlen(tableName) + 2;
  auto* decl = static_cast<SqlTableDecl*>(PK_ALLOC(sizeof(SqlTableDecl)));
  if (decl == nullptr) return SQL_ERR_NO_MEMORY;
  // Besides making a partial release possible, the zeroing leaves `conditions` null until
  // sqlDatabase_SetBaseTableConditions supplies it.
  std::memset(decl, 0, sizeof *decl);
  decl->columns = static_cast<SqlColumnDesc*>(PK_ALLOC(sizeof(SqlColumnDesc) * static_cast<size_t>(degree)));
  if (indexDegree > 0)
    decl->index = static_cast<SqlIndexDesc*>(PK_ALLOC(sizeof(SqlIndexDesc) * static_cast<size_t>(indexDegree)));
  decl->names = static_cast<char*>(PK_ALLOC(namesSize));
  if (decl->columns == nullptr || (indexDegree > 0 && decl->index == nullptr) || decl->names == nullptr) {
    FreeDeclaration(decl);
    return SQL_ERR_NO_MEMORY;
  }
  // The block holds the schema name, the table name and then the column names, each with its
  // terminator, which is the sum in namesSize.
  char* next = decl->names;
  decl->schemaName = next;
  std::strcpy(next, schemaName);
  next += std::strlen(next) + 1;
  decl->tableName = next;
  std::strcpy(next, tableName);
  next += std::strlen(next) + 1;
  // 6: the columns.
  for (int c = 0; c < degree; ++c) {
    char* columnName = next;
    CopyUpper(columnName, columns[c].name);
    next += std::strlen(columnName) + 1;
    // Refused is assumed, and only the last branch of the chain clears it, so each diagnostic
    // leads to the common release below.
    bool refused = true;
    if (sqlParser_IsKeyWord(columnName))
      OUT_DIAG("Attempt to declare SQL key word %s as a column name in base table %s.~", columnName, tableName);
    else if (IsEnumTypeName(database, columnName))
      OUT_DIAG("Attempt to declare enumerated type name %s as a column name in base table %s.~", columnName,
               tableName);
    else if (EarlierColumn(decl->columns, c, columnName))
      OUT_DIAG("Attempt to declare duplicate column name %s in base table %s.~", columnName, tableName);
    else
      refused = false;
    if (refused) {
      FreeDeclaration(decl);
      return SQL_ERR_DECLARATION_CONFLICT;
    }
    SqlColumnDesc& column = decl->columns[c];
    // The whole description is copied first, then the name is pointed at the declaration's own
    // block. The caller's name texts aren't needed after the call.
    column = columns[c];
    column.name = columnName;
    // Any non-zero flag is stored as 1, so readers can rely on 0 or 1.
    column.nullable = columns[c].nullable != 0 ? 1 : 0;
  }
  // 7: the index and the place in the list.
  for (int j = 0; j < indexDegree; ++j) decl->index[j] = index[j];
  decl->degree = degree;
  decl->indexDegree = indexDegree;
  decl->unique = unique;
  decl->estSize = estSize;
  decl->remarks = remarks;
  decl->createdDate = createdDate;
  decl->createdTime = createdTime;
  decl->userData = userData;
  decl->open = open;
  decl->reset = reset;
  decl->fetch = fetch;
  decl->close = close;
  // Walking the links rather than the elements lets the head be replaced like any other place. The
  // list stays ordered by schema and then table: APP.B goes between APP.A and SYS.A.
  SqlTableDecl** link = &database->declarations;
  while (*link != nullptr) {
    int bySchema = std::strcmp((*link)->schemaName, decl->schemaName);
    if (bySchema > 0 || (bySchema == 0 && std::strcmp((*link)->tableName, decl->tableName) > 0)) break;
    link = &(*link)->next;
  }
  decl->next = *link;
  *link = decl;
  return 0;
}

int sqlDatabase_DropBaseTable(SqlDatabase* database, const char* schema, const char* table) {
  SqlTableDecl* previous = nullptr;
  SqlTableDecl* decl = FindDeclaration(database, schema, table, &previous);
  // This test also covers a null database, for which FindDeclaration finds nothing, so the
  // unlinking below may use it.
  if (decl == nullptr) return SQL_ERR_UNKNOWN_TABLE_REFERENCE;
  (previous != nullptr ? previous->next : database->declarations) = decl->next;
  // Freed only after it is out of the list. An access handle points to the declaration itself, so
  // the table's handles should be destroyed before it is dropped.
  FreeDeclaration(decl);
  return 0;
}

int sqlDatabase_SetBaseTableConditions(SqlDatabase* database, const char* schema, const char* table,
                                       SqlTableConditions conditions) {
  SqlTableDecl* decl = database != nullptr ? FindDeclaration(database, schema, table, nullptr) : nullptr;
  if (decl == nullptr) return SQL_ERR_UNKNOWN_TABLE_REFERENCE;
  // Replaces any earlier callback; null switches the passing of conditions off again.
  decl->conditions = conditions;
  return 0;
}

SqlDatabase* sqlDatabase_DeclareTempTables(SqlDatabase* database, SqlTempCreate create, SqlTempMakeEmpty makeEmpty,
                                           SqlTempInsert insert, SqlTempFreeze freeze, SqlTempReset reset,
                                           SqlTempFetch fetch, SqlTempDestroy destroy) {
  if (database == nullptr) return nullptr;
  // The callbacks are stored as given, without a test for null. The same catalogue is returned,
  // and a later call replaces the whole set.
  database->tempCreate = create;
  database->tempMakeEmpty = makeEmpty;
  database->tempInsert = insert;
  database->tempFreeze = freeze;
  database->tempReset = reset;
  database->tempFetch = fetch;
  database->tempDestroy = destroy;
  database->tempTablesDeclared = 1;
  return database;
}

int sqlDatabase_AccessBaseTable(SqlDatabase* database, const char* schema, const char* table,
                                SqlBaseTable** handle) {
  // The output is cleared first, so the caller sees null after any failure.
  if (handle != nullptr) *handle = nullptr;
  SqlTableDecl* decl = FindDeclaration(database, schema, table, nullptr);
  if (decl == nullptr) return SQL_ERR_UNKNOWN_TABLE_REFERENCE;
  // The handle refers to the declaration and starts closed, without a cursor. Several handles may
  // exist for one table, each with its own cursor.
  auto* h = static_cast<SqlBaseTable*>(PK_ALLOC(sizeof(SqlBaseTable)));
  if (h == nullptr) return SQL_ERR_NO_MEMORY;
  *h = SqlBaseTable{decl, 0, nullptr, nullptr};
  // With no place to put the handle, the call serves as a test that the table exists, and the new
  // handle is freed again.
  if (handle != nullptr) *handle = h; else PK_FREE(h);
  return 0;
}

int sqlDatabase_CreateTempTable(SqlDatabase* database, int degree, SqlValue** values, int keyCount,
                                const SqlIndexDesc* keys, int unique, SqlTempTable** table) {
  if (table != nullptr) *table = nullptr;
  // Tested before the other arguments so that a row that is too wide gets its own code instead of
  // the general conflict.
  if (degree > SQL_TEMP_MAX_DEGREE) return SQL_ERR_NEW_TABLE_ROW_TOO_WIDE;
  // At least one key column is required, and no more than there are columns.
  if (degree < 1 || keyCount < 1 || keyCount > degree || keys == nullptr || table == nullptr)
    return SQL_ERR_DECLARATION_CONFLICT;
  if (database == nullptr || !database->tempTablesDeclared || database->tempCreate == nullptr)
    return SQL_ERR_NO_TEMP_TABLES;
  auto* t = static_cast<SqlTempTable*>(PK_ALLOC(sizeof(SqlTempTable)));
  if (t == nullptr) return SQL_ERR_NO_MEMORY;
  *t = SqlTempTable{database, nullptr, 0, 0};
  // The handle was set to null beforehand, so on failure sqlTempTable_Destroy can tell whether the
  // callback left something to release.
  int rc = database->tempCreate(degree, values, keyCount, keys, unique, &t->handle);
  if (rc != 0) {
    sqlTempTable_Destroy(t);
    return rc;
  }
  *table = t;
  return 0;
}

void sqlDatabase_Destroy(SqlDatabase* database) {
  if (database == nullptr) return;
  while (database->declarations != nullptr) {
    SqlTableDecl* decl = database->declarations;
    // The list moves on before its element is freed, because the link is inside that element.
    database->declarations = decl->next;
    FreeDeclaration(decl);
  }
  FreeEnumTypes(database);
  PK_FREE(database);
}

// ---------------------------------------------------------------------------
// Enumerated types
// ---------------------------------------------------------------------------

namespace {

const SqlEnumType* EnumType(SqlDatabase* db, int type) {
  // The one place where a type number is checked: null for a null catalogue or a number outside 0
  // to count - 1. The getters turn that into null or 0.
  return db != nullptr && type >= 0 && type < db->enumTypeCount ? &db->enumTypes[type] : nullptr;
}

}  // namespace

int sqlDatabase_GetEnumTypeCount(SqlDatabase* database) { return database != nullptr ? database->enumTypeCount : 0; }

const char* sqlDatabase_GetEnumTypeName(SqlDatabase* database, int type) {
  const SqlEnumType* e = EnumType(database, type);
  return e != nullptr ? e->name : nullptr;
}

int sqlDatabase_GetEnumValueCount(SqlDatabase* database, int type) {
  const SqlEnumType* e = EnumType(database, type);
  return e != nullptr ? e->valueCount : 0;
}

int sqlDatabase_GetEnumValueLength(SqlDatabase* database, int type) {
  const SqlEnumType* e = EnumType(database, type);
  return e != nullptr ? e->maxLength : 0;
}

const char* sqlDatabase_GetEnumValueName(SqlDatabase* database, int type, int ordinal) {
  const SqlEnumType* e = EnumType(database, type);
  // Ordinals start at 0 in the order of declaration; one out of range gives null.
  return e != nullptr && ordinal >= 0 && ordinal < e->valueCount ? e->valueNames[ordinal] : nullptr;
}

int sqlDatabase_ResolveEnumType(SqlDatabase* database, const char* text, int length, const char** name, int* type) {
  char key[SQL_NAME_MAX + 1];
  if (database == nullptr || !ResolveKey(text, length, key)) return -1;
  // The first match is the only one, because duplicate type names are refused when the catalogue
  // is built. The outputs stay untouched when the name isn't found.
  for (int t = 0; t < database->enumTypeCount; ++t)
    if (std::strcmp(database->enumTypes[t].name, key) == 0) {
      if (name != nullptr) *name = database->enumTypes[t].name;
      if (type != nullptr) *type = t;
      return 0;
    }
  return -1;
}

int sqlDatabase_ResolveEnumValue(SqlDatabase* database, const char* text, int length, const char** name, int* type,
                                 int* ordinal) {
  char key[SQL_NAME_MAX + 1];
  if (database == nullptr || !ResolveKey(text, length, key)) return -1;
  // All types are searched even after a match, since the number of matches decides the answer.
  int matches = 0;
  for (int t = 0; t < database->enumTypeCount; ++t) {
    const SqlEnumType& e = database->enumTypes[t];
    for (int v = 0; v < e.valueCount; ++v)
      if (std::strcmp(e.valueNames[v], key) == 0) {
        ++matches;
        if (name != nullptr) *name = e.valueNames[v];
        if (type != nullptr) *type = t;
        if (ordinal != nullptr) *ordinal = v;
      }
  }
  if (matches == 0) return -1;
  // An ambiguous name still answers 0, with the name set but type and ordinal -1. If RED belongs
  // to types 0 and 2 the caller gets -1 for both, and has to settle the type before calling
  // sqlDatabase_ResolveEnumValueOrd.
  if (matches > 1) {
    if (type != nullptr) *type = -1;
    if (ordinal != nullptr) *ordinal = -1;
  }
  return 0;
}

int sqlDatabase_ResolveEnumValueOrd(SqlDatabase* database, int type, const char* text, int length, const char** name,
                                    int* ordinal) {
  char key[SQL_NAME_MAX + 1];
  const SqlEnumType* e = EnumType(database, type);
  if (e == nullptr || !ResolveKey(text, length, key)) return -1;
  // With the type given, a name is unique, so the search can stop at the first match.
  for (int v = 0; v < e->valueCount; ++v)
    if (std::strcmp(e->valueNames[v], key) == 0) {
      if (name != nullptr) *name = e->valueNames[v];
      if (ordinal != nullptr) *ordinal = v;
      return 0;
    }
  return -1;
}

const char* sqlDatabase_TypeName(int typeCode) {
  // The order of the table is the order of the type codes, so a new code needs its name at the
  // same position. Other codes give UNKNOWN.
  static const char* const kNames[27] = {
      "BOOLEAN", "SMALLINT", "INTEGER", "DECIMAL", "NUMERIC", "REAL", "FLOAT", "DOUBLE", "CHAR", "VARCHAR",
      "DATE", "TIME", "TIMESTAMP", "INTERVAL YEAR", "INTERVAL YEAR TO MONTH", "INTERVAL MONTH", "INTERVAL DAY",
      "INTERVAL DAY TO HOUR", "INTERVAL DAY TO MINUTE", "INTERVAL DAY TO SECOND", "INTERVAL HOUR",
      "INTERVAL HOUR TO MINUTE", "INTERVAL HOUR TO SECOND", "INTERVAL MINUTE", "INTERVAL MINUTE TO SECOND",
      "INTERVAL SECOND", "ENUMERATED"};
  return typeCode >= 0 && typeCode <= SQL_TYPE_ENUMERATED ? kNames[typeCode] : "UNKNOWN";
}

// ---------------------------------------------------------------------------
// Access handles
// ---------------------------------------------------------------------------

const char* sqlBaseTable_GetSchemaName(SqlBaseTable* handle) { return handle->declaration->schemaName; }

const char* sqlBaseTable_GetTableName(SqlBaseTable* handle) { return handle->declaration->tableName; }

int sqlBaseTable_GetDegree(SqlBaseTable* handle) { return handle->declaration->degree; }

const char* sqlBaseTable_GetColumnName(SqlBaseTable* handle, int column) {
  const SqlTableDecl* d = handle->declaration;
  // The text belongs to the declaration and lasts as long as it does; a column out of range gives
  // an empty name.
  return column >= 0 && column < d->degree ? d->columns[column].name : "";
}

void sqlBaseTable_GetColumnInfo(SqlBaseTable* handle, int column, int* type, int* length, int* scale,
                                int* nullable) {
  const SqlTableDecl* d = handle->declaration;
  // A column out of range is described as a non-nullable INTEGER with zero length and scale. There
  // is no error code, so a caller in doubt should compare with the degree first.
  SqlColumnDesc c{nullptr, SQL_TYPE_INTEGER, 0, 0, 0, 0};
  if (column >= 0 && column < d->degree) c = d->columns[column];
  if (type != nullptr) *type = c.typeCode;
  if (length != nullptr) *length = c.length;
  if (scale != nullptr) *scale = c.scale;
  if (nullable != nullptr) *nullable = c.nullable;
}

int sqlBaseTable_GetIndexDegree(SqlBaseTable* handle) { return handle->declaration->indexDegree; }

SqlIndexDesc sqlBaseTable_GetIndexColumn(SqlBaseTable* handle, int position) {
  const SqlTableDecl* d = handle->declaration;
  // The position counts within the index, not the table; a column of -1 marks a position beyond
  // it.
  return position >= 0 && position < d->indexDegree ? d->index[position] : SqlIndexDesc{-1, 0};
}

int sqlBaseTable_IsUniqueIndex(SqlBaseTable* handle) { return handle->declaration->unique; }

uint32_t sqlBaseTable_GetEstSize(SqlBaseTable* handle) { return handle->declaration->estSize; }

int sqlBaseTable_IsOpen(SqlBaseTable* handle) { return handle->openFlag; }

int sqlBaseTable_GetRemarks(SqlBaseTable* handle) { return handle->declaration->remarks; }

int sqlBaseTable_Open(SqlBaseTable* handle, void* context) {
  // A handle carries one cursor at a time, so it must be closed before it can be opened again.
  if (handle->openFlag) return SQL_ERR_PROTOCOL_CONFLICT;
  const SqlTableDecl* d = handle->declaration;
  if (d->open == nullptr) return SQL_ERR_PROTOCOL_CONFLICT;
  void* cursor = nullptr;
  int rc = d->open(d->userData, context, &cursor);
  // The callback writes to a local cursor, and the handle changes only on success: after a failure
  // it is still closed and may be opened again.
  if (rc != 0) return rc;
  handle->cursor = cursor;
  handle->context = context;
  handle->openFlag = 1;
  return 0;
}

int sqlBaseTable_Reset(SqlBaseTable* handle, SqlValue** startKey, int startPrefixCount, int startInclusive) {
  // Reset is allowed only between open and close. The cursor and the context kept by the open are
  // handed to the callback along with the start key.
  if (!handle->openFlag || handle->declaration->reset == nullptr) return SQL_ERR_PROTOCOL_CONFLICT;
  return handle->declaration->reset(handle->cursor, handle->context, startKey, startPrefixCount, startInclusive);
}

void sqlBaseTable_GiveConditions(SqlBaseTable* handle, const SqlColumnCondition* const* conditions, int count) {
  const SqlTableDecl* d = handle->declaration;
  // The offer is optional: with a closed handle, no conditions or no callback it does nothing and
  // reports nothing. The callback is given the open cursor, so this belongs after
  // sqlBaseTable_Open.
  if (handle->openFlag && count > 0 && d->conditions != nullptr)
    d->conditions(handle->cursor, handle->context, conditions, count);
}

int sqlBaseTable_Fetch(SqlBaseTable* handle, SqlValue** row) {
  // Once the protocol is respected, the callback's own code is passed on unchanged.
  if (!handle->openFlag || handle->declaration->fetch == nullptr) return SQL_ERR_PROTOCOL_CONFLICT;
  return handle->declaration->fetch(handle->cursor, handle->context, row);
}

void sqlBaseTable_Close(SqlBaseTable* handle) {
  // Closing a null or closed handle does nothing, so cleanup code may call this without knowing
  // how far it got.
  if (handle == nullptr || !handle->openFlag) return;
  if (handle->declaration->close != nullptr) handle->declaration->close(handle->cursor, handle->context);
  // The state is cleared even if the table has no close callback, which lets the same handle be
  // opened again.
  handle->openFlag = 0;
  handle->cursor = nullptr;
  handle->context = nullptr;
}

void sqlBaseTable_Destroy(SqlBaseTable* handle) {
  if (handle == nullptr) return;
  // An open cursor is closed first, because the handle holds the only record of it that the close
  // callback can be given.
  sqlBaseTable_Close(handle);
  PK_FREE(handle);
}

// ---------------------------------------------------------------------------
// Temporary tables
// ---------------------------------------------------------------------------

void sqlTempTable_MakeEmpty(SqlTempTable* table) {
  if (table->handle != nullptr && table->database->tempMakeEmpty != nullptr)
    table->database->tempMakeEmpty(table->handle);
  // Emptying also lifts the freeze, so the table goes back to its filling phase and accepts rows
  // again.
  table->frozen = 0;
  table->rowCount = 0;
}

int sqlTempTable_Insert(SqlTempTable* table, SqlValue** values, int* duplicate) {
  int refused = 0;
  if (duplicate != nullptr) *duplicate = 0;
  // A temporary table is filled first and read afterwards: Insert works until Freeze, Reset and
  // Fetch only after it.
  if (table->frozen) return SQL_ERR_PROTOCOL_CONFLICT;
  int rc = table->database->tempInsert(table->handle, values, &refused);
  // A refused row is not an error: the call answers 0, sets *duplicate and leaves the count as it
  // was. After three rows of which one is refused, the count is 2.
  if (rc == 0 && refused == 0) ++table->rowCount;
  if (duplicate != nullptr) *duplicate = rc == 0 ? refused : 0;
  return rc;
}

int sqlTempTable_Freeze(SqlTempTable* table) {
  if (table->frozen) return SQL_ERR_PROTOCOL_CONFLICT;
  // The flag follows the callback's success, so after a failed freeze the table still counts as
  // being filled.
  int rc = table->database->tempFreeze(table->handle);
  if (rc == 0) table->frozen = 1;
  return rc;
}

int sqlTempTable_IsFrozen(SqlTempTable* table) { return table->frozen; }

int sqlTempTable_GetNumRows(SqlTempTable* table) { return table->rowCount; }

int sqlTempTable_Reset(SqlTempTable* table) {
  if (!table->frozen) return SQL_ERR_PROTOCOL_CONFLICT;
  return table->database->tempReset(table->handle);
}

int sqlTempTable_Fetch(SqlTempTable* table, SqlValue** values) {
  if (!table->frozen) return SQL_ERR_PROTOCOL_CONFLICT;
  return table->database->tempFetch(table->handle, values);
}

void sqlTempTable_Destroy(SqlTempTable* table) {
  if (table == nullptr) return;
  // The handle is null when the create callback never supplied one, and then only the wrapper is
  // freed.
  if (table->handle != nullptr && table->database->tempDestroy != nullptr) table->database->tempDestroy(table->handle);
  PK_FREE(table);
}

// ---------------------------------------------------------------------------
// Conversions of the Fetch callbacks and the query's clock
// ---------------------------------------------------------------------------

SqlTimestamp dt2sql(const PackedDate* date) {
  SqlTimestamp stamp{};
  // A null date gives all zeros, which gcDate_IsValid rejects because year and month are below 1.
  if (date == nullptr) return stamp;
  // The packed year counts from 1900, so 124 becomes 2024. The packed form has no microseconds,
  // hence the 0 in the time.
  stamp.date = GcDate{static_cast<int16_t>(date->year + 1900), date->mon, date->day};
  stamp.time = GcTime{date->hour, date->min, date->sec, 0};
  return stamp;
}

PackedDate sql2dt(GcDate date, GcTime time) {
  PackedDate packed{};
  // The inverse of dt2sql. One byte covers the years 1900 to 2155, so 2024 is stored as 124; years
  // outside that span don't survive the round trip. Microseconds are dropped.
  packed.year = static_cast<uint8_t>((date.year - 1900) & 0xFF);
  packed.mon = static_cast<uint8_t>(date.month);
  packed.day = static_cast<uint8_t>(date.day);
  packed.hour = static_cast<uint8_t>(time.hour);
  packed.min = static_cast<uint8_t>(time.minute);
  packed.sec = static_cast<uint8_t>(time.second);
  return packed;
}

DecInt int642decint(HiLo64 value) {
  // Each word's unsigned value: half the word, doubled, plus its low bit, so
  // that a word with its top bit set stays positive in the 32-bit builder.
  auto wordOf = [](uint32_t word) {
    // For the word 0xFFFFFFFF half is 2147483647; doubled and with the low bit added, it gives
    // 4294967295.
    DecInt half = DecInt_FromLong(static_cast<int32_t>(word >> 1));
    DecInt result = half;
    DecInt_Add(&result, half);
    DecInt_Add(&result, DecInt_FromLong(static_cast<int32_t>(word & 1)));
    return result;
  };
  DecInt result = wordOf(value.hi);
  // The high word has to be multiplied by 2 to the 32nd, which doesn't fit the 32-bit builder, so
  // it is done as 2 to the 30th times 4. A high word of 1 and a low word of 5 give 4294967301.
  DecInt_Multiply(&result, DecInt_FromLong(1 << 30));
  DecInt_Multiply(&result, DecInt_FromLong(4));
  DecInt_Add(&result, wordOf(value.lo));
  return result;
}

namespace sql {

int32_t LocalOffsetMinutes(const PackedDate& local, const PackedDate& gmt) {
  // The clock times alone are off by a day when the two dates differ. Local 00:30 against 23:30 of
  // the day before gives 30 - 1410 = -1380, and adding 1440 gives the true offset of 60.
  int32_t offset = (local.hour * 60 + local.min) - (gmt.hour * 60 + gmt.min);
  // Compares year, month and day, the first three bytes, and then uses only the sign. The year has
  // to decide before the month and the day, or January 1 would seem earlier than December 31 of
  // the year before.
  int byDate = std::memcmp(&local, &gmt, 3) == 0 ? 0
               : (local.year != gmt.year ? local.year - gmt.year
                  : local.mon != gmt.mon ? local.mon - gmt.mon : local.day - gmt.day);
  if (byDate < 0) offset -= 1440;
  if (byDate > 0) offset += 1440;
  return offset;
}

}  // namespace sql

void sqlUtil_GetCurrentTime(GcDate* date, GcTime* time, int32_t* offset) {
  PackedDate local{}, gmt{};
  // Both dates come from one call, so the offset is worked out from a matching pair rather than
  // two separate readings of the clock. Each output may be null.
  LocalAndGmtDate(&local, &gmt);
  if (date != nullptr) *date = GcDate{static_cast<int16_t>(local.year + 1900), local.mon, local.day};
  if (time != nullptr) *time = GcTime{local.hour, local.min, local.sec, 0};
  if (offset != nullptr) *offset = sql::LocalOffsetMinutes(local, gmt);
}
