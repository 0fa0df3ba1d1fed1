// The SQL front end of the command processor (command/sql_front.cpp) and the
// SQL catalogue with its temporary tables (dispatch/sql_catalog.cpp): server
// role only.
#pragma once

#include <cstddef>
#include <string>

#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "sql/sql.h"


// The STATUS table (dispatch/status_table.cpp): one row.
constexpr int ADM_STATUS_DEGREE = 38;
extern const SqlColumnDesc AdmSTATUS_ColumnVect[ADM_STATUS_DEGREE];
int AdmSTATUS_Open(void* userData, void* context, void** cursor);
int AdmSTATUS_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int AdmSTATUS_Fetch(void* cursor, void* context, SqlValue** row);
void AdmSTATUS_Close(void* cursor, void* context);

// The script tables (command/script_tables.cpp): SCRIPTS, one row per
// stored line, and SCRIPT_NAMES, one row per script.
constexpr int ADM_SCRIPTS_DEGREE = 5;
constexpr int ADM_SCRIPT_NAMES_DEGREE = 5;
extern const SqlColumnDesc AdmSCRIPTS_ColumnVect[ADM_SCRIPTS_DEGREE];
extern const SqlIndexDesc AdmSCRIPTS_IndexVect[2];
int AdmSCRIPTS_Open(void* userData, void* context, void** cursor);
int AdmSCRIPTS_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int AdmSCRIPTS_Fetch(void* cursor, void* context, SqlValue** row);
void AdmSCRIPTS_Close(void* cursor, void* context);
extern const SqlColumnDesc AdmSCRIPTNAMES_ColumnVect[ADM_SCRIPT_NAMES_DEGREE];
extern const SqlIndexDesc AdmSCRIPTNAMES_IndexVect[1];
int AdmSCRIPTNAMES_Open(void* userData, void* context, void** cursor);
int AdmSCRIPTNAMES_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount,
                         int startInclusive);
int AdmSCRIPTNAMES_Fetch(void* cursor, void* context, SqlValue** row);
void AdmSCRIPTNAMES_Close(void* cursor, void* context);

// The ACTLOG and SUMMARY tables (command/actlog_tables.cpp).
constexpr int ADM_ACTLOG_DEGREE = 11;
constexpr int ADM_SUMMARY_DEGREE = 21;
extern const SqlColumnDesc AdmACTLOG_ColumnVect[ADM_ACTLOG_DEGREE];
extern const SqlColumnDesc AdmSUMMARY_ColumnVect[ADM_SUMMARY_DEGREE];
int AdmACTLOG_Open(void* userData, void* context, void** cursor);
int AdmACTLOG_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int AdmACTLOG_Fetch(void* cursor, void* context, SqlValue** row);
void AdmACTLOG_Close(void* cursor, void* context);
int AdmSUMMARY_Open(void* userData, void* context, void** cursor);
int AdmSUMMARY_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int AdmSUMMARY_Fetch(void* cursor, void* context, SqlValue** row);
void AdmSUMMARY_Close(void* cursor, void* context);



// The command return code of a short SQL result.
int admTranslateSqlRc(int sqlResult);
// Translates the ODBC escape clauses of `length` bytes of `text` into
// `buffer` of `size` bytes (ended by a zero): the buffer, or null when the
// text or the buffer is absent or the translation does not fit.
char* PreProcessQuery(const char* text, int length, char* buffer, int size);

// The handlers of SELECT and the SQL settings.
int AdmSQLExecute(admCmdDesc* command);
int AdmSQLSetDateTimeFmt(admCmdDesc* command);
int AdmSQLSetDisplayFmt(admCmdDesc* command);
int AdmSQLSetMathMode(admCmdDesc* command);
int AdmSQLQuerySession(admCmdDesc* command);
// The cursor commands.
int AdmSQLDefineCursor(admCmdDesc* command);
int AdmSQLOpenCursor(admCmdDesc* command);
int AdmSQLFetchNext(admCmdDesc* command);
int AdmSQLCloseCursor(admCmdDesc* command);
int AdmSQLDeleteCursor(admCmdDesc* command);
int AdmSQLDisplayCursor(admCmdDesc* command);
int AdmSQLQueryCursor(admCmdDesc* command);
// CREATE and DROP SQLTABLE (command/sql_tables.cpp).
int AdmCreateTable(admCmdDesc* command);
int AdmDropTable(admCmdDesc* command);

// The period of the time check of unconfirmed statements in milliseconds
// (5,000; tests make it shorter); returns the period in force before.
int admSQLSetTimeCheckPeriod(int milliseconds);
