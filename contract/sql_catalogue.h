// The SQL catalogue as the components see it: the components declare their
// tables in it, fill temporary tables and read the start keys of a scan.
// The catalogue is built and kept by dispatch/sql_catalog.cpp, the start keys
// and the current statement's stream by the SQL front end of the command
// processor (command/adm_sql.h holds the rest of the front end). Server role
// only.
#pragma once

#include <cstddef>
#include <string>

#include "kernel/sqltab.h"

struct GcDate;
struct GcTime;
struct OutputStream;
struct SqlDatabase;

// Builds the catalogue of the schema ORVA: 0, or -1 after a diagnostic.
int AdmInitSQL();
// The catalogue (admSQLGetDbPointer) and its creation date and time
// (AdmSQLCatalogueTime), handed at start-up.
#include "contract/dispatch_tables.h"
// Declares `table` (remarks message `remarks`) as a table whose owner is not
// built: one column, and an Open that answers the not-available message.
// The engine's code.
int AdmSQLDeclareNotAvailable(SqlDatabase* db, const char* table, int remarks);
// The declared tables in declaration order, and whether each one's owner is
// built (1) or its Open answers the not-available message (0).
int AdmSQLDeclaredTableCount();
const char* AdmSQLDeclaredTableName(int index);
int AdmSQLTableIsAvailable(int index);

// The temporary tables of the engine, over the table interface's.
int AdmSqlTempTable_Create(int degree, SqlValue** values, int keyCount, const SqlIndexDesc* keys, int unique,
                           void** handle);
void AdmSqlTempTable_MakeEmpty(void* handle);
int AdmSqlTempTable_Insert(void* handle, SqlValue** values, int* duplicate);
int AdmSqlTempTable_Freeze(void* handle);
int AdmSqlTempTable_Reset(void* handle);
int AdmSqlTempTable_Fetch(void* handle, SqlValue** values);
void AdmSqlTempTable_Destroy(void* handle);
// The text of a name key's first start value for a declared table's Reset
// (trailing blanks dropped): false when there is none (no start key, NULL,
// or not a character value), and the scan starts at the table's first row.
bool AdmSQLStartKeyText(SqlValue** startKey, int startPrefixCount, std::string* text);
// Tests: the bytes of rows a temporary table that keeps duplicates holds in
// memory before it moves them to its B-tree (16 MB); returns the bound before.
size_t AdmSqlTempTableSetMemoryBoundForTest(size_t bytes);

// The output stream of the statement this thread runs (null when none): a
// table callback writes its messages to the issuer there.
OutputStream* admSQLCurrentStream();
