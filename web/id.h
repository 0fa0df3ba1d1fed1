// id: the interface definitions of web administration: groups, classes,
// operations and tasks. Each part keeps its declarations in a section of its
// own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of web administration's interface definitions with their column
// counts, for the database's column registry: the number of tables (9), with
// the list in *list.
int idGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;

// Creates the web-interface definition tables: 0, or non-zero.
int idInstall(tmTxnDesc* transaction);

// ===========================================================================
// Component record and start-up (web/id_tables.cpp)
// ===========================================================================

#include <cstdint>

#include "kernel/pk.h"
#include "kernel/strutil.h"

struct OutputStream;
struct admCmdDesc;
struct TableHandle;

// The component's record in anchor slot 26 (server role only).
struct idVarsRecord {
  MutexHandle mutex;
  int32_t quiet;        // 1: the definition commands omit their confirmations
  slist profileTables;  // server tables that have a column named PROFILE
};

// Builds the record, creates missing tables, widens narrower ones and reads
// the PROFILE tables, in a transaction of its own: 0 or -1.
int idInit();
// Widens the seven original tables to their registered widths and creates the
// task tables when missing: 0 or -1.
int CheckTableSizes(tmTxnDesc* transaction);
// The record, or null (the storage agent, before idInit).
idVarsRecord* idGetVars();
// Quiet mode of the definition commands (IDSETQUIETMODE): message 4693.
int idSetQuietMode(admCmdDesc* command);
int idIsQuiet();

// ===========================================================================
// Panel SQL and name substitution (web/id_sql.cpp)
// ===========================================================================

// Runs one SELECT; every value of the result as text ("<NULL>" for nulls) in
// *result (null when no row). 0, 1 memory or SQL code -200, 6 code -413,
// 2 any other failure.
int IdExecSQL(tmTxnDesc* transaction, const char* text, slist* result);
// Substitutes $OBJECTNAME[n] and $PARENTd of `source` into `out` (2,000
// bytes); a value enters only as data. Returns `out`.
char* IdResolveObjects(const char* source, const char* objectName, char** parents, char* out);
// 0 when the table (upper-cased in place) exists, -1 otherwise.
int IdCheckTableName(tmTxnDesc* transaction, char* table);
// 0 when every listed column (names, or numbers when the first item begins
// with a digit) exists in the table, -1 otherwise.
int IdCheckTableColumns(tmTxnDesc* transaction, char* table, slist columns);
// 1 when the column's type is a character type, 0 otherwise.
int IdIsCharacterColumn(tmTxnDesc* transaction, char* table, char* column);
// Whether `text` is an SQL name (1 to 18 of letters, digits, $ # @ _), or
// with `schema` a name optionally preceded by one "schema." part.
bool IdIsSqlName(const char* text, bool schema);
// The ID universe lock of lock type 200000: 0 held, -1 not.
int IdLockUniverse(tmTxnDesc* transaction, int mode);

// ===========================================================================
// Definition queries and row writers (web/id_queries.cpp)
// ===========================================================================

struct GroupDescriptor {
  char name[31];
  int32_t title;
  char icon[257];
  char help[257];
};
struct idGroupMember {
  char name[31];
  int32_t title;
  int32_t kind;  // 0 group, 1 class, 2 task
  char icon[257];
  idGroupMember* next;
};
struct ClassDescriptor {
  char name[31];
  int32_t notComplex;
  int32_t title;
  char classIcon[257];
  char objectIcon[257];
  int32_t singleObject;
  int32_t singleOperation;
  char openAction[257];
  char classHelp[257];
  char objectHelp[257];
  ClassDescriptor* next;
};
struct OpDescriptor {
  char name[31];
  int32_t type;            // 0 class, 1 object, 2 constructor, 3 managed, 4 non-managed
  int32_t title;
  int32_t authorityLevel;  // 0 general, 1 system, 2 storage, 3 policy, 4 analyst, 5 operator, 6 owner, 7 self
  char icon[257];
  char help[257];
  OpDescriptor* next;
};
struct TaskDescriptor {
  char name[31];
  int32_t title;
  int32_t intro;
  char className[31];
  char icon[257];
  char help[257];
};
struct idTaskMember {
  char name[31];
  int32_t kind;  // 13 operation, 14 task
  idTaskMember* next;
};

// Readers: 0, 1 memory, 2 table failure or inconsistent row, 4 absent.
int idGroupQuery(tmTxnDesc* txn, const char* name, GroupDescriptor* record);
int idGroupQueryMembers(tmTxnDesc* txn, const char* group, idGroupMember** list);
int IdGroupHighestSeq(tmTxnDesc* txn, const char* group, int32_t* seq);
int IdGroupIsAMember(tmTxnDesc* txn, OutputStream* stream, const char* name, int length, int kind, int* found);
void FreeGroupMembers(idGroupMember* list);
int idClassQuery(tmTxnDesc* txn, const char* name, ClassDescriptor* record);
int idClassExists(tmTxnDesc* txn, const char* name, int* exists);
int idClassQueryClasses(tmTxnDesc* txn, const char* className, ClassDescriptor** list);
int idClassQueryOps(tmTxnDesc* txn, const char* admin, const char* className, const char* objectName,
                    const char* owner, OpDescriptor** list);
int idIsObjectOp(tmTxnDesc* txn, const char* className, const char* operation, int* isObject);
int IdClassOpExists(tmTxnDesc* txn, const char* className, const char* operation, int* exists, int* isObject);
int IdClassHasOps(tmTxnDesc* txn, const char* className, int* has);
int IdClassHighestOpSeq(tmTxnDesc* txn, const char* className, int32_t* seq);
int IdClassHighestParmSeq(tmTxnDesc* txn, const char* className, const char* operation, int32_t* seq);
void idClassFreeClassList(ClassDescriptor** list);
void idClassFreeOpList(OpDescriptor** list);
int idTaskQuery(tmTxnDesc* txn, const char* name, TaskDescriptor* record);
int idTaskQueryMembers(tmTxnDesc* txn, const char* task, const char* taskClass, idTaskMember** list);
int idTaskAllowsManagedObjects(tmTxnDesc* txn, const char* task, int* allowed);
int IdTaskHighestSeq(tmTxnDesc* txn, const char* task, int32_t* seq);
int IdTaskIsAMember(tmTxnDesc* txn, OutputStream* stream, const char* name, int length, int kind, int* found);
void FreeTaskMembers(idTaskMember* list);

// Writers: 0 written, 3 the key exists, 6 database space, 5 log space, 2
// another failure; each reports to `stream`.
int IdGroupCreate(tmTxnDesc* txn, OutputStream* stream, const char* name, int32_t title, const char* icon,
                  const char* help);
int IdGroupAddMember(tmTxnDesc* txn, OutputStream* stream, const char* group, const char* member, int32_t sequence,
                     int kind);
int IdClassCreate(tmTxnDesc* txn, OutputStream* stream, const char* name, int32_t title, const char* table,
                  slist keyColumns, slist attributeColumns, const char* where, slist parentClasses,
                  slist parentColumns, const char* classIcon, const char* objectIcon, slist contains,
                  int singleObject, int singleOperation, const char* openAction, const char* textLines,
                  slist descriptionColumns, const char* linkColumn, const char* classHelp, const char* objectHelp);
int IdClassCreateOp(tmTxnDesc* txn, OutputStream* stream, const char* className, const char* operation,
                    int32_t sequence, int type, int32_t title, int authority, const char* icon, const char* help);
int IdClassCreateParm(tmTxnDesc* txn, OutputStream* stream, const char* className, const char* operation,
                      const char* name, int type, const char* value, int32_t length, const char* defaultText,
                      int format, int32_t sequence, int32_t title);
int IdTaskCreate(tmTxnDesc* txn, OutputStream* stream, const char* name, const char* className, int32_t title,
                 int32_t intro, const char* icon, const char* help);
int IdTaskAddMember(tmTxnDesc* txn, OutputStream* stream, const char* task, const char* member, int32_t sequence,
                    int kind);

// ===========================================================================
// Definition commands and audit (web/id_commands.cpp, web/id_audit.cpp)
// ===========================================================================

int idDefineGroup(admCmdDesc* command);
int idDefineGroupMember(admCmdDesc* command);
int idDefineClass(admCmdDesc* command);
int idDefineClassOp(admCmdDesc* command);
int idDefineOpParm(admCmdDesc* command);
int idDefineTask(admCmdDesc* command);
int idDefineTaskMember(admCmdDesc* command);
int idDeleteAll(admCmdDesc* command);
// DAUDIT: 0 without findings, 4 with.
int idAudit(admCmdDesc* command);
// 0 when the SELECT (its "=$..." placeholders compared with 0) runs, else
// the code of IdExecSQL.
int TestSelect(tmTxnDesc* transaction, const char* text);

// ===========================================================================
// Object and parameter queries (web/id_objects.cpp)
// ===========================================================================

// Parameter types of an operation (as the pages know them).
enum IdParmType {
  ID_PARM_LITERAL = 0,
  ID_PARM_INPUT = 1,
  ID_PARM_PASSWORD = 2,
  ID_PARM_SELLIST = 3,
  ID_PARM_MULTISELLIST = 4,
  ID_PARM_RADIO = 5,
  ID_PARM_ONOFF = 6,
  ID_PARM_TEXTEDIT = 7,
  ID_PARM_COMMAND = 8,
  ID_PARM_INFORMATIONAL = 9,
};

constexpr int ID_DEFAULT_INLINE = 100;  // a default of at most 98 characters stays inline
constexpr int ID_SELECT_SIZE = 1952;    // the SELECT texts of the pages (at most 1,951 characters)

struct OpParmDescriptor {
  char name[32];
  int32_t title;
  int32_t type;    // IdParmType
  int32_t format;  // 0 keyword, 1 positional
  int32_t length;
  slist values;    // or null
  char* defaultText;  // inlineDefault, an allocation of its own, or null
  char inlineDefault[ID_DEFAULT_INLINE];
  OpParmDescriptor* next;
};

// The last n entries of `parents` (n the class's parent columns), the list
// itself when it has n or fewer, null without a list, a class or parent
// columns.
char** IdClassTrimParentList(tmTxnDesc* txn, const char* className, char** parents);
// The objects of a class (parent values, then the key, per object); the
// optional outputs may be null. 0, 1 memory, 2 inconsistent, 4 no class, 7
// no table, or the code of IdExecSQL.
int idClassQueryObjects(tmTxnDesc* txn, const char* className, char** parents, slist* parentClasses,
                        int includeManaged, slist* objects, int* descriptionCount, slist* descriptions,
                        slist* links, slist* profiles, slist* remarks);
int IdClassQueryAttrs(tmTxnDesc* txn, const char* className, slist* columns, slist* names);
int idObjectQueryAttrs(tmTxnDesc* txn, const char* className, const char* objectName, int* managed,
                       char** parents, slist* names, slist* values, slist* textLines);
int idOpQueryParms(tmTxnDesc* txn, const char* className, const char* objectName, const char* operation,
                   char** parents, OpParmDescriptor** list);
int ResolveValue(tmTxnDesc* txn, const char* className, const char* objectName, const char* operation,
                 char** parents, const char* text, slist* list);
int ResolveDefault(tmTxnDesc* txn, const char* className, const char* objectName, const char* operation,
                   char** parents, const char* text, OpParmDescriptor* parm);
OpParmDescriptor* AllocOpParm();
void idOpParmListFree(OpParmDescriptor** list);
// Sets a parameter's default text (inline or allocated): 0, or 1 memory.
int IdSetParmDefault(OpParmDescriptor* parm, const char* text);
