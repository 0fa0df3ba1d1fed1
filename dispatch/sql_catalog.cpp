// The SQL catalogue of the server role: the schema ORVA with its enumerated
// types and every server table that SELECT reads, and the temporary tables
// through which the engine sorts, groups and removes duplicate rows, kept in
// the table interface's temporary tables.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "contract/adm.h"
#include "dispatch/dispatch.h"
#include "command/adm_sql.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "identity/ident.h"
#include "inventory/im_restqry.h"
#include "inventory/im_views.h"
#include "invmaint/im_maint.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "policy/pm.h"
#include "san/na.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/srvroute.h"
#include "contract/sm.h"
#include "sql/sql.h"
#include "contract/admstart.h"
#include "stgadmin/adm_bkset.h"
#include "stgadmin/stgadm.h"
#include "table/tb.h"

namespace {

// SQL codes of the temporary tables.
constexpr int kSqlNoMemory = -200;
// InsertCode gives this for a table-layer insert result it has no closer code for.
constexpr int kSqlInsertFailed = -412;
constexpr int kSqlStorageExhausted = -413;
// Reached by two routes: result 8 from tbCreateTemp, when the column layout is refused, and result
// 10 from tbInsert, when a single row is refused.
constexpr int kSqlRowTooWide = -414;
// Given for a null handle or value vector, and by TempCreate for a column count or key list that
// does not fit together.
constexpr int kSqlBadArguments = -415;
// Mostly a call out of order, such as an insert after Freeze or a fetch before it, but also a row
// that overflows the buffer or a held record that does not decode.
constexpr int kSqlProtocol = -417;

// The table not available message.
constexpr int kMsgTableNotAvailable = 2488;

// Null until AdmInitSQL has created the catalogue. AdmInitSQL also reads it to tell whether it has
// already run.
std::atomic<SqlDatabase*> gDatabase{nullptr};

// ---------------------------------------------------------------------------
// Enumerated types
// ---------------------------------------------------------------------------

const char* const kObjectType[] = {"DIR", "FILE", "IMAGE", "BACKUPSET", "IMAGE BASE", "IMAGE DELTA",
                                   "IMAGE VOL EXTENT", "IMAGE VOL DATA", "IMAGE OBF EXTENT", "IMAGE OBG DATA",
                                   "UNKNOWN"};
const char* const kBackupState[] = {"ACTIVE_VERSION", "INACTIVE_VERSION", "UNKNOWN"};
const char* const kYesNo[] = {"NO", "YES", "UNCERTAIN"};
const char* const kCompress[] = {"NO", "YES", "CLIENT"};
const char* const kOpenClosed[] = {"CLOSED", "OPEN"};
const char* const kLoggingMode[] = {"NORMAL", "ROLLFORWARD"};
const char* const kSeverity[] = {"I", "W", "E", "S", "D"};
const char* const kCopyType[] = {"Archive", "Backup", "Space Managed"};
const char* const kCType[] = {"Backup", "Archive"};
const char* const kCfgType[] = {"ADMINISTRATOR", "DOMAIN", "ADMIN_SCHEDULE", "SCRIPT", "OPTIONSET", "SERVER",
                                "SERVERGROUP"};
const char* const kFsRename[] = {"NO", "YES", "CLIENT"};

// The count comes from sizeof, so `values` must be a real array. A pointer would compile and give
// a wrong count.
#define ENUM_ROW(name, values, remarks) {name, static_cast<int32_t>(sizeof(values) / sizeof(values[0])), values, remarks}
const SqlEnumTypeDesc kEnumTypes[] = {
    ENUM_ROW("OBJECT_TYPE", kObjectType, 25106), ENUM_ROW("BACKUPSTATE", kBackupState, 25107),
    ENUM_ROW("YESNO_TYPE", kYesNo, 25108),       ENUM_ROW("COMPRESSTYPE", kCompress, 25109),
    ENUM_ROW("OPENCLOSED", kOpenClosed, 25110),  ENUM_ROW("LOGGINGMODE", kLoggingMode, 25111),
    ENUM_ROW("SEVERITY_TYPE", kSeverity, 25112), ENUM_ROW("COPYTYPE", kCopyType, 25113),
    ENUM_ROW("CTYPE", kCType, 25123),            ENUM_ROW("CFGTYPE", kCfgType, 25139),
    ENUM_ROW("FSRENAMETYPE", kFsRename, 25187),
};
#undef ENUM_ROW

// ---------------------------------------------------------------------------
// Tables whose owner is not built
// ---------------------------------------------------------------------------

// Until its owner declares the columns, a table shows one column; its Open
// says that the table is not available and fails.
const SqlColumnDesc kNotAvailableColumns[1] = {{"NOT_AVAILABLE", SQL_TYPE_VARCHAR, 1, 0, 1, 0}};
// One ascending key on column 0, shared by ACTLOG, SUMMARY, SESSIONS and PROCESSES, which name no
// index vector of their own here.
const SqlIndexDesc kFirstColumnIndex[1] = {{0, 0}};

// The declaration passes the table's name as userData, which is how one function serves every
// unavailable table. The cursor is cleared first, so the caller holds no stale pointer after the
// failure.
int NotAvailable_Open(void* userData, void*, void** cursor) {
  *cursor = nullptr;
  const char* table = static_cast<const char*>(userData);
  OutputStream* stream = admSQLCurrentStream();
  // The message goes to the stream of the current SELECT when there is one, and otherwise out by
  // the general message call.
  if (stream != nullptr) outTextf(stream, kMsgTableNotAvailable, table);
  else outMsgf(kMsgTableNotAvailable, table);
  return SQL_TABLE_FAILURE;
}
// Open never hands out a cursor, so Reset and Fetch have nothing to work on and can only fail.
int NotAvailable_Reset(void*, void*, SqlValue**, int, int) { return SQL_TABLE_FAILURE; }
int NotAvailable_Fetch(void*, void*, SqlValue**) { return SQL_TABLE_FAILURE; }
// Nothing was allocated by Open, so there is nothing to release.
void NotAvailable_Close(void*, void*) {}

// ---------------------------------------------------------------------------
// The declarations, in order
// ---------------------------------------------------------------------------

struct TableDecl {
  const char* name;
  int32_t columns;  // as the owner declares them
  // Number of entries in indexVect. The rows of kTables pair 0 with a null vector.
  int32_t indexColumns;
  int32_t unique;
  uint32_t estSize;
  // Passed on unchanged to the declaration, as are the third fields of the enumerated types above.
  int32_t remarks;
  // The owner's declaration; null columns: the owner is not built.
  const SqlColumnDesc* columnVect;
  const SqlIndexDesc* indexVect;
  // The five functions belong together: the cursor that open returns is the one the others get, so
  // they must come from the same owner.
  SqlTableOpen open;
  SqlTableReset reset;
  SqlTableFetch fetch;
  SqlTableClose close;
};

// The position of a row is the index that AdmSQLDeclaredTableName and AdmSQLTableIsAvailable take,
// and AdmInitSQL declares the tables in this order. LOGVOLUMES uses the column vector and degree
// of DBVOLUMES with its own cursor functions, so a change to those columns alters both tables.
const TableDecl kTables[] = {
    {"ACTLOG", ADM_ACTLOG_DEGREE, 1, 0, 1, 25002, AdmACTLOG_ColumnVect, kFirstColumnIndex, AdmACTLOG_Open,
     AdmACTLOG_Reset, AdmACTLOG_Fetch, AdmACTLOG_Close},
    {"SUMMARY", ADM_SUMMARY_DEGREE, 1, 0, 1, 25207, AdmSUMMARY_ColumnVect, kFirstColumnIndex, AdmSUMMARY_Open,
     AdmSUMMARY_Reset, AdmSUMMARY_Fetch, AdmSUMMARY_Close},
    {"ADMINS", ADM_ADMINS_DEGREE, 1, 1, 0, 25003, AdmADMINS_ColumnVect, AdmADMINS_IndexVect, AdmADMINS_Open,
     AdmADMINS_Reset, AdmADMINS_Fetch, AdmADMINS_Close},
    {"NODES", ADM_NODES_DEGREE, 1, 1, 0, 25004, AdmNODES_ColumnVect, AdmNODES_IndexVect, AdmNODES_Open,
     AdmNODES_Reset, AdmNODES_Fetch, AdmNODES_Close},
    {"SCRIPTS", ADM_SCRIPTS_DEGREE, 2, 1, 0, 25114, AdmSCRIPTS_ColumnVect, AdmSCRIPTS_IndexVect, AdmSCRIPTS_Open,
     AdmSCRIPTS_Reset, AdmSCRIPTS_Fetch, AdmSCRIPTS_Close},
    {"SCRIPT_NAMES", ADM_SCRIPT_NAMES_DEGREE, 1, 1, 0, 25117, AdmSCRIPTNAMES_ColumnVect, AdmSCRIPTNAMES_IndexVect,
     AdmSCRIPTNAMES_Open, AdmSCRIPTNAMES_Reset, AdmSCRIPTNAMES_Fetch, AdmSCRIPTNAMES_Close},
    {"SERVERS", SG_SERVERS_DEGREE, 1, 1, 0, 25101, AdmSERVERS_ColumnVect, AdmSERVERS_IndexVect, AdmSERVERS_Open,
     AdmSERVERS_Reset, AdmSERVERS_Fetch, AdmSERVERS_Close},
    {"STATUS", ADM_STATUS_DEGREE, 0, 0, 0, 25005, AdmSTATUS_ColumnVect, nullptr, AdmSTATUS_Open, AdmSTATUS_Reset,
     AdmSTATUS_Fetch, AdmSTATUS_Close},
    {"DB", ADM_DB_DEGREE, 0, 0, 0, 25006, AdmDB_ColumnVect, nullptr, AdmDB_Open, AdmDB_Reset, AdmDB_Fetch,
     AdmDB_Close},
    {"DBVOLUMES", ADM_DBVOLUMES_DEGREE, 0, 0, 0, 25007, AdmDBVOLUMES_ColumnVect, nullptr, AdmDBVOLUMES_Open,
     AdmDBVOLUMES_Reset, AdmDBVOLUMES_Fetch, AdmDBVOLUMES_Close},
    {"LOG", ADM_LOG_DEGREE, 0, 0, 0, 25008, AdmLOG_ColumnVect, nullptr, AdmLOG_Open, AdmLOG_Reset, AdmLOG_Fetch,
     AdmLOG_Close},
    {"LOGVOLUMES", ADM_DBVOLUMES_DEGREE, 0, 0, 0, 25009, AdmDBVOLUMES_ColumnVect, nullptr, AdmLOGVOLUMES_Open,
     AdmLOGVOLUMES_Reset, AdmLOGVOLUMES_Fetch, AdmLOGVOLUMES_Close},
    {"DBBACKUPTRIGGER", ADM_DBBACKUPTRIGGER_DEGREE, 0, 0, 0, 25015, AdmDBBACKUPTRIGGER_ColumnVect, nullptr,
     AdmDBBACKUPTRIGGER_Open, AdmDBBACKUPTRIGGER_Reset, AdmDBBACKUPTRIGGER_Fetch, AdmDBBACKUPTRIGGER_Close},
    {"DBSPACETRIGGER", ADM_SPACETRIGGER_DEGREE, 0, 0, 0, 24028, AdmDBSPACETRIGGER_ColumnVect, nullptr,
     AdmDBSPACETRIGGER_Open, AdmDBSPACETRIGGER_Reset, AdmDBSPACETRIGGER_Fetch, AdmDBSPACETRIGGER_Close},
    {"LOGSPACETRIGGER", ADM_SPACETRIGGER_DEGREE, 0, 0, 0, 24029, AdmLOGSPACETRIGGER_ColumnVect, nullptr,
     AdmLOGSPACETRIGGER_Open, AdmLOGSPACETRIGGER_Reset, AdmLOGSPACETRIGGER_Fetch, AdmLOGSPACETRIGGER_Close},
    {"VOLHISTORY", ADM_VOLHISTORY_DEGREE, 2, 1, 0, 25010, AdmVOLHISTORY_ColumnVect, AdmVOLHISTORY_IndexVect,
     AdmVOLHISTORY_Open, AdmVOLHISTORY_Reset, AdmVOLHISTORY_Fetch, AdmVOLHISTORY_Close},
    {"STGPOOLS", ADM_STGPOOLS_DEGREE, 1, 1, 0, 25011, AdmSTGPOOLS_ColumnVect, AdmSTGPOOLS_IndexVect, AdmSTGPOOLS_Open,
     AdmSTGPOOLS_Reset, AdmSTGPOOLS_Fetch, AdmSTGPOOLS_Close},
    {"VOLUMES", ADM_VOLUMES_DEGREE, 1, 1, 1, 25012, AdmVOLUMES_ColumnVect, AdmVOLUMES_IndexVect, AdmVOLUMES_Open,
     AdmVOLUMES_Reset, AdmVOLUMES_Fetch, AdmVOLUMES_Close},
    {"CONTENTS", ADM_CONTENTS_DEGREE, 1, 0, 1, 25013, AdmCONTENTS_ColumnVect, AdmCONTENTS_IndexVect, AdmCONTENTS_Open,
     AdmCONTENTS_Reset, AdmCONTENTS_Fetch, AdmCONTENTS_Close},
    {"OCCUPANCY", ADM_OCCUPANCY_DEGREE, 1, 0, 1, 25014, AdmOCCUPANCY_ColumnVect, AdmOCCUPANCY_IndexVect,
     AdmOCCUPANCY_Open, AdmOCCUPANCY_Reset, AdmOCCUPANCY_Fetch, AdmOCCUPANCY_Close},
    {"VOLUMEUSAGE", ADM_VOLUMEUSAGE_DEGREE, 4, 0, 1, 25105, AdmVOLUSAGE_ColumnVect, AdmVOLUSAGE_IndexVect,
     AdmVOLUSAGE_Open, AdmVOLUSAGE_Reset, AdmVOLUSAGE_Fetch, AdmVOLUSAGE_Close},
    {"SESSIONS", SM_SESSIONS_COLUMNS, 1, 0, 0, 25016, smSessionsColumns, kFirstColumnIndex, smSESSIONS_Open,
     smSESSIONS_Reset, smSESSIONS_Fetch, smSESSIONS_Close},
    {"PROCESSES", PROCESSES_DEGREE, 1, 0, 0, 25019, procPROCESS_ColumnVect, kFirstColumnIndex, procPROCESS_Open,
     procPROCESS_Reset, procPROCESS_Fetch, procPROCESS_Close},
#define INVENTORY_VIEW(name, view, degree, idx, uniq, est, remarks)                                         \
  {name, degree, idx, uniq, est, remarks, im##view##_ColumnVect, im##view##_IndexVect, im##view##_Open,           \
   im##view##_Reset, im##view##_Fetch, im##view##_Close}
    INVENTORY_VIEW("FILESPACES", FILESPACES, IM_FILESPACES_DEGREE, 3, 0, 1, 25023),
    INVENTORY_VIEW("ARCHIVES", ARCHIVES, IM_ARCHIVES_DEGREE, 4, 1, 2, 25024),
    INVENTORY_VIEW("BACKUPS", BACKUPS, IM_BACKUPS_DEGREE, 5, 1, 2, 25025),
    INVENTORY_VIEW("SPACEMGFILES", SPACEMG, IM_SPACEMG_DEGREE, 4, 1, 2, 25065),
    INVENTORY_VIEW("BACKUPSETS", BACKUPSETS, IM_BACKUPSETS_DEGREE, 2, 0, 0, 25193),
#undef INVENTORY_VIEW
    {"RESTORES", IM_RESTORES_DEGREE, 0, 0, 0, 25102, imRESTORES_ColumnVect, nullptr, imRESTORES_Open,
     imRESTORES_Reset, imRESTORES_Fetch, imRESTORES_Close},
#define POLICY_VIEW(name, view, degree, idx, remarks)                                                       \
  {name, degree, idx, 1, 0, remarks, pm##view##_ColumnVect, pm##view##_IndexVect, pm##view##_Open, pm##view##_Reset, \
   pm##view##_Fetch, pm##view##_Close}
    POLICY_VIEW("DOMAINS", DOMAINS, PM_DOMAINS_DEGREE, 1, 25026),
    POLICY_VIEW("POLICYSETS", SETS, PM_SETS_DEGREE, 2, 25027),
    POLICY_VIEW("MGMTCLASSES", CLASSES, PM_CLASSES_DEGREE, 3, 25028),
    POLICY_VIEW("BU_COPYGROUPS", BACKUPCG, PM_BACKUPCG_DEGREE, 4, 25029),
    POLICY_VIEW("AR_COPYGROUPS", ARCHIVECG, PM_ARCHIVECG_DEGREE, 4, 25030),
#undef POLICY_VIEW
    {"CLIENT_SCHEDULES", CS_CLIENT_SCHEDULES_COLUMNS, 2, 1, 0, 25017, csClientSchedulesColumns,
     csClientSchedulesIndex, csCLIENT_SCHEDULES_Open, csCLIENT_SCHEDULES_Reset, csCLIENT_SCHEDULES_Fetch,
     csCLIENT_SCHEDULES_Close},
    {"ADMIN_SCHEDULES", CS_ADMIN_SCHEDULES_COLUMNS, 1, 1, 0, 25018, csAdminSchedulesColumns, csAdminSchedulesIndex,
     csADMIN_SCHEDULES_Open, csADMIN_SCHEDULES_Reset, csADMIN_SCHEDULES_Fetch, csADMIN_SCHEDULES_Close},
    {"ASSOCIATIONS", CS_ASSOCIATIONS_COLUMNS, 2, 0, 0, 25019, csAssociationsColumns, csAssociationsIndex,
     csASSOCIATIONS_Open, csASSOCIATIONS_Reset, csASSOCIATIONS_Fetch, csASSOCIATIONS_Close},
    {"EVENTS", CS_EVENTS_COLUMNS, 1, 0, 1, 25183, csEventsColumns, csEventsIndex, csEVENTS_Open, csEVENTS_Reset,
     csEVENTS_Fetch, csEVENTS_Close},
    {"CLOPTSETS", ADM_CLOPTSET_DEGREE, 1, 1, 0, 25084, AdmCLOPTSET_ColumnVect, AdmCLOPTSET_IndexVect,
     AdmCLOPTSET_Open, AdmCLOPTSET_Reset, AdmCLOPTSET_Fetch, AdmCLOPTSET_Close},
    {"CLIENTOPTS", ADM_CLIENTOPT_DEGREE, 3, 1, 0, 25085, AdmCLIENTOPT_ColumnVect, AdmCLIENTOPT_IndexVect,
     AdmCLIENTOPT_Open, AdmCLIENTOPT_Reset, AdmCLIENTOPT_Fetch, AdmCLIENTOPT_Close},
    {"OPTIONS", OPTIONS_DEGREE, 0, 0, 0, OPTIONS_REMARKS, OPTIONS_ColumnVect, nullptr, OPTIONS_Open, OPTIONS_Reset,
     OPTIONS_Fetch, OPTIONS_Close},
    {"RECLAIM_ANALYSIS", IM_RECLANALYSIS_DEGREE, 3, 0, 0, 25118, imRECLANALYSIS_ColumnVect,
     imRECLANALYSIS_IndexVect, imRECLANALYSIS_Open, imRECLANALYSIS_Reset, imRECLANALYSIS_Fetch,
     imRECLANALYSIS_Close},
    {"SERVER_GROUP", SG_SERVERGROUP_DEGREE, 1, 1, 0, 25128, AdmSERVERGROUP_ColumnVect, AdmSERVERGROUP_IndexVect,
     AdmSERVERGROUP_Open, AdmSERVERGROUP_Reset, AdmSERVERGROUP_Fetch, AdmSERVERGROUP_Close},
    {"GROUP_MEMBER", SG_GROUPMEMBER_DEGREE, 2, 1, 0, 25129, AdmGROUPMEMBER_ColumnVect, AdmGROUPMEMBER_IndexVect,
     AdmGROUPMEMBER_Open, AdmGROUPMEMBER_Reset, AdmGROUPMEMBER_Fetch, AdmGROUPMEMBER_Close},
    {"PROFILES", CC_PROFILES_DEGREE, 2, 0, 0, 25141, ccPROFILES_ColumnVect, ccPROFILES_IndexVect, ccPROFILES_Open,
     ccPROFILES_Reset, ccPROFILES_Fetch, ccPROFILES_Close},
    {"PROF_ASSOCIATIONS", CC_PROFASSOC_DEGREE, 4, 0, 0, 25142, ccPROFASSOCIATIONS_ColumnVect,
     ccPROFASSOCIATIONS_IndexVect, ccPROFASSOCIATIONS_Open, ccPROFASSOCIATIONS_Reset, ccPROFASSOCIATIONS_Fetch,
     ccPROFASSOCIATIONS_Close},
    {"SUBSCRIPTIONS", CC_SUBSCRIPTIONS_DEGREE, 3, 0, 0, 25143, ccSUBSCRIPTIONS_ColumnVect, ccSUBSCRIPTIONS_IndexVect,
     ccSUBSCRIPTIONS_Open, ccSUBSCRIPTIONS_Reset, ccSUBSCRIPTIONS_Fetch, ccSUBSCRIPTIONS_Close},
};

// A row added to or removed from kTables must change this number too, or the build stops here.
static_assert(sizeof(kTables) / sizeof(kTables[0]) == 47, "the catalogue declares 47 tables");

// ---------------------------------------------------------------------------
// Temporary tables
// ---------------------------------------------------------------------------

constexpr int kRowBufferSize = 1950;
// Largest binary form taken from one value. It is also the slack added to the row buffers beyond
// their nominal size.
constexpr int kBinaryMax = 100;
// Longest text kept for an enumerated value that has no type number; the local buffer adds one
// byte for the terminator.
constexpr int kEnumTextMax = 19;

// One byte of sign class and one byte for each digit pair.
constexpr int kOrderPrefix = 1 + DECINT_PAIRS;
constexpr int kFloatSize = 8;

// A prefix whose byte order is the order of the exact decimals of one
// scale: the sign class, then the digit pairs (inverted below zero).
void OrderPrefix(const DecInt& d, unsigned char* out) {
  // The classes 0, 1 and 2 put negative numbers before zero and zero before positive ones,
  // whatever the digits are.
  out[0] = static_cast<unsigned char>(d.sign < 0 ? 0 : d.sign == 0 ? 1 : 2);
  // Inverting the pairs reverses the order of magnitudes below zero: a leading pair of 12 is
  // stored as 243 and 13 as 242, so -13 sorts before -12.
  for (int i = 0; i < DECINT_PAIRS; ++i)
    out[1 + i] = static_cast<unsigned char>(d.sign < 0 ? 255 - d.digits[i] : d.digits[i]);
}

// A double as eight bytes whose byte order is the numbers' order.
void FloatToOrdered(double number, unsigned char* out) {
  // The bits of an IEEE double already rise with the number above zero, so setting the sign bit is
  // enough there. Below zero they rise with the magnitude, so all bits are flipped. For example
  // 1.0 (3FF0...) becomes BFF0..., -1.0 (BFF0...) becomes 400F FF... and -2.0 (C000...) becomes
  // 3FFF FF..., which gives -2.0, -1.0, 1.0 in byte order.
  uint64_t bits = 0;
  std::memcpy(&bits, &number, sizeof(bits));
  bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  // The highest byte goes first, so that comparing bytes from the left compares the numbers on any
  // platform.
  for (int i = 0; i < kFloatSize; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * (kFloatSize - 1 - i)));
}
// Exact inverse of FloatToOrdered; the two must change together.
double OrderedToFloat(const unsigned char* in) {
  uint64_t bits = 0;
  for (int i = 0; i < kFloatSize; ++i) bits = (bits << 8) | in[i];
  // In the ordered form a set top bit marks a number that was not negative, the opposite of the
  // double's own sign bit.
  bits = (bits >> 63) != 0 ? bits & ~(uint64_t{1} << 63) : ~bits;
  double number = 0;
  std::memcpy(&number, &bits, sizeof(number));
  return number;
}

// The rows of a temporary table that keeps duplicates, held in memory in
// their record form (key length, data length, key, data) until they pass
// the memory bound (16 MB); they are sorted once at Freeze with the table layer's own
// key comparison, so they come out in the order the table's B-tree gives
// them. Past the bound every row goes to the B-tree (spilled) until the
// table is emptied.
std::atomic<size_t> gMemoryRunBytes{16u << 20};
// Two 16-bit lengths, key then data, low byte first, as HoldRow writes them and Get16 reads them.
constexpr int kRunHeader = 4;

// Records lie end to end in `bytes`, and sorting moves only the offsets in `rows`. A record with a
// 10-byte key and 30 bytes of data takes 44 bytes, so if it starts at offset 0 the next one starts
// at 44.
struct MemoryRun {
  std::vector<unsigned char> bytes;
  // The offsets have 32 bits, so the memory bound must stay below 4 GB.
  std::vector<uint32_t> rows;  // offsets into bytes: insertion order, key order after Freeze
  // Position in `rows` of the next row to fetch, not a byte offset.
  size_t next = 0;
  // Set by Spill and cleared only by TempMakeEmpty. While it is set the vectors are empty and the
  // B-tree holds the rows.
  bool spilled = false;
};

// The block comes from PK_ALLOC and is zeroed, with no constructor run. Members must therefore be
// plain data that is valid as zero bytes, and this is why the run with its vectors hangs on a
// pointer.
struct TempTable {
  // Columns the SQL engine sees. tableColumns is the stored count, which can be larger, because a
  // table that keeps duplicates has an added sequence column.
  int32_t sqlColumns;
  int32_t tableColumns;
  int32_t keyColumns;
  // One flag for each key column, 1 for descending. The B-tree and the in-memory sort both use it,
  // so they agree on the order.
  int32_t* keyOrder;
  int32_t sequenceColumn;  // -1: duplicates eliminated
  // For each SQL column, its place among the stored columns. Keys are stored first, so the two
  // orders usually differ.
  int32_t* columnMap;
  int32_t created;
  int32_t frozen;
  int32_t rowsInserted;
  // Not set back when the table is emptied; it need only rise from one row to the next.
  int32_t nextSequence;
  TableHandle* handle;
  // Scratch row shared by insert and fetch. Its string columns point into `buffer`, so its
  // contents last only until the next call of either.
  ColumnVector* row;
  MemoryRun* run;  // null: every row goes to the B-tree
  unsigned char buffer[kRowBufferSize + kBinaryMax];
};

// True while rows are held in the run. It implies that the table keeps duplicates, since
// TempCreate makes a run only for those, and TempFreeze relies on that.
bool InMemory(const TempTable* t) { return t->run != nullptr && !t->run->spilled; }

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Appends the row in t->row to the memory run: false when it cannot be held
// there (the bound, no memory, or an encoding the table layer refuses, which
// tbInsert then reports).
bool HoldRow(TempTable* t) {
  unsigned char key[TB_MAX_KEY_AND_DATA], data[TB_MAX_KEY_AND_DATA];
  // The key is encoded by the table layer itself, so TbCmpKeyCols can later compare the held bytes
  // directly.
  int kl = TbEncodeCols(t->row, t->keyColumns, key, sizeof key);
  // A refused encoding is not reported here. TempInsert spills and passes the same row to
  // tbInsert, whose result becomes the SQL code.
  if (kl < 0) return false;
  int dl = TbEncodeCols(t->row + t->keyColumns, t->tableColumns - t->keyColumns, data, sizeof data);
  if (dl < 0 || kl + dl > TB_MAX_KEY_AND_DATA) return false;
  MemoryRun* run = t->run;
  size_t at = run->bytes.size();
  // The bound counts the headers as well as the encoded rows, but not the offsets in `rows`.
  if (at + kRunHeader + static_cast<size_t>(kl + dl) > gMemoryRunBytes.load(std::memory_order_relaxed)) return false;
  try {
    run->bytes.resize(at + kRunHeader + static_cast<size_t>(kl + dl));
    run->rows.push_back(static_cast<uint32_t>(at));
  } catch (const std::bad_alloc&) {
    // If the offset could not be added, the bytes are cut back to the old end. Otherwise they
    // would hold a record that no offset names. Shrinking does not allocate, so it cannot fail in
    // turn.
    run->bytes.resize(at);
    return false;
  }
  // Taken only after the resize, which may have moved the whole block.
  unsigned char* p = run->bytes.data() + at;
  p[0] = static_cast<unsigned char>(kl);
  p[1] = static_cast<unsigned char>(kl >> 8);
  p[2] = static_cast<unsigned char>(dl);
  p[3] = static_cast<unsigned char>(dl >> 8);
  std::memcpy(p + kRunHeader, key, static_cast<size_t>(kl));
  std::memcpy(p + kRunHeader + kl, data, static_cast<size_t>(dl));
  return true;
}

// The held row at `offset` decoded into `row` (strings in `buffer`): false
// for a record the decoder refuses.
bool DecodeHeld(const TempTable* t, uint32_t offset, ColumnVector* row, unsigned char* buffer, int size) {
  const unsigned char* p = t->run->bytes.data() + offset;
  int kl = Get16(p), dl = Get16(p + 2);
  // Each column starts as null, so nothing of an earlier row shows through.
  for (int c = 0; c < t->tableColumns; ++c) row[c] = ColumnVector{TB_COL_NULL, 0, {nullptr}, 0, 0};
  // The first call returns how much of `buffer` the key strings took, and the data strings are
  // placed after them. Both parts of the row then stay valid together.
  int used = TbDecodeCols(p + kRunHeader, kl, t->keyColumns, buffer, size, row);
  return used >= 0 && TbDecodeCols(p + kRunHeader + kl, dl, t->tableColumns - t->keyColumns, buffer + used,
                                   size - used, row + t->keyColumns) >= 0;
}

// Declared ahead because Spill needs it before its definition below.
int InsertCode(int rc);

// Moves the held rows into the B-tree, in the order they came: 0 or the
// insert's SQL code.
int Spill(TempTable* t) {
  MemoryRun* run = t->run;
  // Set before the first insert, so that even after a failure the table counts as being in the
  // B-tree and no further row is put in the run.
  run->spilled = true;
  // A row and buffer of its own are needed: t->row and t->buffer still hold the new row that did
  // not fit, which TempInsert inserts once this returns.
  std::vector<ColumnVector> row(static_cast<size_t>(t->tableColumns));
  unsigned char buffer[TB_MAX_KEY_AND_DATA + kBinaryMax];
  int rc = 0;
  // The sequence numbers are part of the stored keys, so the rows keep the numbers they got on
  // insert and sort before those that come later.
  for (uint32_t offset : run->rows) {
    if (!DecodeHeld(t, offset, row.data(), buffer, sizeof buffer)) {
      rc = kSqlProtocol;
      break;
    }
    if ((rc = InsertCode(tbInsert(t->handle, row.data()))) != 0) break;
  }
  // Assigning empty vectors gives the memory back, while clear() would keep up to the full bound
  // allocated beside the B-tree.
  run->bytes = std::vector<unsigned char>();
  run->rows = std::vector<uint32_t>();
  return rc;
}

// Also takes a table that TempCreate has only partly built. This works because the structure was
// zeroed, so parts not yet made are null.
void FreeTemp(TempTable* t) {
  if (t == nullptr) return;
  delete t->run;
  // Only a handle from a successful tbCreateTemp is destroyed; `created` is set after that call.
  if (t->created && t->handle != nullptr) tbDestroyTemp(t->handle);
  if (t->keyOrder != nullptr) PK_FREE(t->keyOrder);
  if (t->columnMap != nullptr) PK_FREE(t->columnMap);
  if (t->row != nullptr) PK_FREE(t->row);
  PK_FREE(t);
}

// Lays the stored row out as keys, then the sequence number if duplicates are kept, then the other
// columns. With 3 columns, a key on column 2 and duplicates kept, there are 4 stored columns, 2 of
// them key columns. Column 2 goes to place 0, the sequence number to place 1, and columns 0 and 1
// to places 2 and 3.
int TempCreate(int degree, SqlValue** /*values*/, int keyCount, const SqlIndexDesc* keys, int unique,
               void** handle) {
  if (handle == nullptr) return kSqlBadArguments;
  *handle = nullptr;
  // At least one key column is required, even for a table that only collects rows.
  if (degree <= 0 || keyCount <= 0 || keyCount > degree || keys == nullptr) return kSqlBadArguments;
  for (int k = 0; k < keyCount; ++k)
    if (keys[k].column < 0 || keys[k].column >= degree) return kSqlBadArguments;
  auto* t = static_cast<TempTable*>(PK_ALLOC(sizeof(TempTable)));
  if (t == nullptr) return kSqlNoMemory;
  // FreeTemp depends on this when a later allocation fails.
  std::memset(t, 0, sizeof(TempTable));
  t->sqlColumns = degree;
  const bool duplicatesAllowed = unique == 0;
  t->tableColumns = degree + (duplicatesAllowed ? 1 : 0);
  t->keyColumns = keyCount + (duplicatesAllowed ? 1 : 0);
  // Directly after the caller's keys, so that it decides only between rows whose keys are all
  // equal.
  t->sequenceColumn = duplicatesAllowed ? keyCount : -1;
  t->keyOrder = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(t->keyColumns)));
  t->columnMap = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(degree)));
  t->row = static_cast<ColumnVector*>(PK_ALLOC(sizeof(ColumnVector) * static_cast<size_t>(t->tableColumns)));
  if (t->keyOrder == nullptr || t->columnMap == nullptr || t->row == nullptr) {
    FreeTemp(t);
    return kSqlNoMemory;
  }
  // -1 marks a column without a place. The key loop fills in the key columns and the loop after it
  // gives the rest the next free places.
  for (int c = 0; c < degree; ++c) t->columnMap[c] = -1;
  for (int k = 0; k < keyCount; ++k) {
    // Any nonzero flag is taken as descending and stored as 1.
    t->keyOrder[k] = keys[k].descending != 0 ? 1 : 0;
    // A column named twice as a key is stored once, at its first place.
    if (t->columnMap[keys[k].column] < 0) t->columnMap[keys[k].column] = k;
  }
  // The sequence rises even when the other keys are descending, so equal rows come out in the
  // order they went in.
  if (duplicatesAllowed) t->keyOrder[keyCount] = 0;
  int next = t->keyColumns;
  for (int c = 0; c < degree; ++c)
    if (t->columnMap[c] < 0) t->columnMap[c] = next++;
  // Key positions a repeated key column left empty stay null columns.
  t->tableColumns = next > t->tableColumns ? next : t->tableColumns;
  int rc = tbCreateTemp(t->tableColumns, t->keyColumns, 0, t->keyOrder, &t->handle);
  if (rc != 0) {
    // FreeTemp must not be left with a handle from a failed create.
    t->handle = nullptr;
    FreeTemp(t);
    if (rc == 3) return kSqlNoMemory;
    if (rc == 8) return kSqlRowTooWide;
    OUT_DIAG("Error (%d) creating temporary table.~", rc);
    return kSqlProtocol;
  }
  t->created = 1;
  // Rows that may repeat can wait in memory for the sort; a table that
  // removes duplicates must answer each insert at once.
  if (duplicatesAllowed) t->run = new (std::nothrow) MemoryRun();
  *handle = t;
  // Failing to allocate the run is not an error: `run` stays null, InMemory is false and each row
  // goes straight to the B-tree.
  return 0;
}

// Returns the table to its state before the first insert, with the same columns and keys, so that
// it can be filled again without a new create.
void TempMakeEmpty(void* handle) {
  auto* t = static_cast<TempTable*>(handle);
  if (t == nullptr) return;
  if (t->created) tbMakeEmptyTemp(t->handle);
  if (t->run != nullptr) {
    // clear() keeps the capacity for the next filling, unlike Spill, which releases it.
    t->run->bytes.clear();
    t->run->rows.clear();
    t->run->next = 0;
    t->run->spilled = false;
  }
  // This is the only way back from frozen; until then TempInsert refuses rows.
  t->frozen = 0;
  t->rowsInserted = 0;
}

// Stores `length` bytes in the row buffer as column `c`'s string: false when
// the buffer would reach its limit.
bool PutBytes(TempTable* t, int* used, ColumnVector* c, const void* bytes, int length) {
  if (length < 0) length = 0;
  // The total must stay below the limit, not reach it: with 1900 bytes used, 49 more fit and 50
  // are refused.
  if (*used + length >= kRowBufferSize) return false;
  std::memcpy(t->buffer + *used, bytes, static_cast<size_t>(length));
  c->type = TB_COL_STRING;
  // An empty string has a null pointer but the string type and length 0, which keeps it apart from
  // an SQL null, whose type is TB_COL_NULL.
  c->pointer = length > 0 ? t->buffer + *used : nullptr;
  c->value = static_cast<uint32_t>(length);
  *used += length;
  return true;
}

// Converts the SQL values to stored columns, adds the sequence number, then tries the memory run
// and falls back to the B-tree. A row removed as a duplicate still returns 0 and is reported only
// through `duplicate`.
int TempInsert(void* handle, SqlValue** values, int* duplicate) {
  auto* t = static_cast<TempTable*>(handle);
  if (duplicate != nullptr) *duplicate = 0;
  if (t == nullptr || values == nullptr) return kSqlBadArguments;
  if (t->frozen) return kSqlProtocol;
  // Columns that the loop below leaves alone are stored as null, not with what the previous row
  // had.
  for (int c = 0; c < t->tableColumns; ++c) t->row[c] = ColumnVector{TB_COL_NULL, 0, {nullptr}, 0, 0};
  int used = 0;
  bool overflow = false;
  for (int s = 0; s < t->sqlColumns && !overflow; ++s) {
    SqlValue* v = values[s];
    ColumnVector* c = &t->row[t->columnMap[s]];
    // An SQL null needs no work, since its column is already null.
    if (v == nullptr || v->nullFlag) continue;
    unsigned char binary[kBinaryMax];
    switch (v->typeClass) {
      case SQL_CLASS_BOOLEAN:
        c->type = TB_COL_INT16;
        // Anything other than SQL_TRUE is stored as 0 and is fetched as SQL_FALSE.
        c->value = v->vector->GetBoolean(v) == SQL_TRUE ? 1 : 0;
        break;
      case SQL_CLASS_SMALLINT:
        c->type = TB_COL_INT16;
        // Widened through a signed 32-bit value to keep the sign: -1 is stored as FFFFFFFF, not
        // 0000FFFF.
        c->value = static_cast<uint32_t>(static_cast<int32_t>(v->vector->GetSmallInt(v)));
        break;
      case SQL_CLASS_INTEGER:
        c->type = TB_COL_INT32;
        c->value = static_cast<uint32_t>(v->vector->GetInteger(v));
        break;
      case SQL_CLASS_DECIMAL:
      case SQL_CLASS_INTERVAL: {
        // The packed form carries its sign in its last half-byte, so the
        // key order comes from an order prefix of the digits (one scale per
        // column) before it.
        const DecInt& d = v->typeClass == SQL_CLASS_DECIMAL ? v->part.decimal.digits : v->part.interval.digits;
        unsigned char form[kOrderPrefix + kBinaryMax];
        OrderPrefix(d, form);
        int n = v->vector->ToBinary(v, form + kOrderPrefix, kBinaryMax);
        if (n < 0) n = 0;
        // The length is capped because ToBinary's result can be a length above the space it was
        // given; no more than the space in `form` may be copied.
        overflow = !PutBytes(t, &used, c, form, kOrderPrefix + (n > kBinaryMax ? kBinaryMax : n));
        break;
      }
      case SQL_CLASS_DATE:
      case SQL_CLASS_TIME:
      case SQL_CLASS_TIMESTAMP: {
        int n = v->vector->ToBinary(v, binary, kBinaryMax);
        overflow = !PutBytes(t, &used, c, binary, n > kBinaryMax ? kBinaryMax : n);
        break;
      }
      case SQL_CLASS_FLOAT: {
        unsigned char form[kFloatSize];
        // Stored as a string of ordered bytes, so the key comparison needs to know nothing about
        // floating point.
        FloatToOrdered(v->vector->GetFloat(v), form);
        overflow = !PutBytes(t, &used, c, form, kFloatSize);
        break;
      }
      case SQL_CLASS_CHAR:
        overflow = !PutBytes(t, &used, c, v->vector->GetChar_Ptr(v), v->vector->GetChar_Len(v));
        break;
      case SQL_CLASS_ENUMERATED:
        // With a type number the value is stored as its code, so the rows sort by code. Without
        // one there is only the text, and they sort by that. TempFetch tells the two apart by the
        // stored column type.
        if (v->enumType >= 0) {
          c->type = TB_COL_INT32;
          c->value = static_cast<uint32_t>(v->vector->GetEnum(v));
        } else {
          char text[kEnumTextMax + 1];
          int n = v->vector->ToChar(v, text, sizeof(text));
          if (n < 0) n = 0;
          if (n > kEnumTextMax) n = kEnumTextMax;
          overflow = !PutBytes(t, &used, c, text, n);
        }
        break;
      // An unknown class is logged and its column stays null; the row is still inserted.
      default:
        OUT_DIAG("Unknown data type code (%d) on temp. table insert.~", static_cast<int>(v->typeClass));
        break;
    }
  }
  if (overflow) {
    OUT_DIAG("Error overflowing row buffer (%d).~", used);
    return kSqlProtocol;
  }
  // The rising number makes each key different, so rows that are equal in every SQL column can all
  // be stored.
  if (t->sequenceColumn >= 0) {
    ColumnVector* c = &t->row[t->sequenceColumn];
    c->type = TB_COL_INT32;
    c->value = static_cast<uint32_t>(t->nextSequence++);
  }
  if (InMemory(t)) {
    if (HoldRow(t)) {
      ++t->rowsInserted;
      return 0;
    }
    // The held rows go to the B-tree first, then the new one below. From then on InMemory is false
    // and later rows go there directly.
    int rc = Spill(t);
    if (rc != 0) return rc;
  }
  int rc = tbInsert(t->handle, t->row);
  // Result 1 is the table layer's duplicate key. It counts as a removed duplicate only where no
  // sequence column exists; elsewhere it falls through to InsertCode as an error.
  if (rc == 1 && t->sequenceColumn < 0) {
    if (duplicate != nullptr) *duplicate = 1;
    return 0;
  }
  rc = InsertCode(rc);
  if (rc == 0) ++t->rowsInserted;
  return rc;
}

// The SQL code of a temporary table's insert result (a duplicate of a
// table that keeps duplicates cannot happen: the sequence column differs).
int InsertCode(int rc) {
  switch (rc) {
    case 0: return 0;
    case 3: return kSqlNoMemory;
    case 4: return kSqlStorageExhausted;
    case 10: return kSqlRowTooWide;
    default: break;
  }
  OUT_DIAG("Error (%d) inserting row in temporary table.~", rc);
  return kSqlInsertFailed;
}

// Ends the insert phase. Rows can be fetched only after this, and no row can be added until the
// table is emptied.
int TempFreeze(void* handle) {
  auto* t = static_cast<TempTable*>(handle);
  if (t == nullptr) return kSqlBadArguments;
  if (t->frozen) return kSqlProtocol;
  if (InMemory(t)) {
    // The last key column is the sequence number, rising in the order the
    // rows came: a stable sort on the key columns before it gives the
    // B-tree's order without comparing it.
    const unsigned char* base = t->run->bytes.data();
    // Leaves out the sequence column, which is last because InMemory implies that duplicates are
    // kept.
    const int keys = t->keyColumns - 1;
    const int* order = t->keyOrder;
    // Only the offsets are moved, so `base` stays valid throughout. Keys 5, 3, 5 at offsets 0, 44
    // and 88 give the order 44, 0, 88, with the two fives still in order of arrival.
    std::stable_sort(t->run->rows.begin(), t->run->rows.end(), [base, keys, order](uint32_t a, uint32_t b) {
      return TbCmpKeyCols(base + a + kRunHeader, base + b + kRunHeader, keys, order) < 0;
    });
    t->run->next = 0;
  }
  // Done even when the rows are in memory and the B-tree is empty.
  tbFreezeTemp(t->handle);
  t->frozen = 1;
  return 0;
}

// Goes back to the first row. It can be called repeatedly, so the engine can read the same sorted
// rows more than once.
int TempReset(void* handle) {
  auto* t = static_cast<TempTable*>(handle);
  if (t == nullptr) return kSqlBadArguments;
  if (!t->frozen) return kSqlProtocol;
  if (InMemory(t)) {
    t->run->next = 0;
    return 0;
  }
  // No lower or upper bound is given, so the search covers the whole table.
  return tbSearchBounds(t->handle, nullptr, 0, 0, nullptr, 0, 0) == 0 ? 0 : kSqlNoMemory;
}

int TempFetch(void* handle, SqlValue** values) {
  auto* t = static_cast<TempTable*>(handle);
  if (t == nullptr || values == nullptr) return kSqlBadArguments;
  if (!t->frozen) return kSqlProtocol;
  if (InMemory(t)) {
    MemoryRun* run = t->run;
    // `next` stays at the end, so further fetches give the same answer until a reset.
    if (run->next >= run->rows.size()) return SQL_NO_MORE_ROWS;
    if (!DecodeHeld(t, run->rows[run->next++], t->row, t->buffer, sizeof t->buffer)) return kSqlProtocol;
  } else {
    int rc = tbFetchNext(t->handle, t->row, t->buffer, kRowBufferSize);
    // Result 2 is the end of the rows and the only nonzero result that is not an error.
    if (rc == 2) return SQL_NO_MORE_ROWS;
    if (rc != 0) return kSqlProtocol;
  }
  for (int s = 0; s < t->sqlColumns; ++s) {
    SqlValue* v = values[s];
    // A null entry means that the caller does not want this column.
    if (v == nullptr) continue;
    const ColumnVector& c = t->row[t->columnMap[s]];
    if (c.type == TB_COL_NULL) {
      v->vector->SetNull(v);
      continue;
    }
    // The class of the receiving value decides how the column is read, so it must match the class
    // used on insert.
    switch (v->typeClass) {
      case SQL_CLASS_BOOLEAN: v->vector->SetBoolean(v, tbIntColumn(c, 0) == 1 ? SQL_TRUE : SQL_FALSE); break;
      case SQL_CLASS_SMALLINT: v->vector->SetSmallInt(v, static_cast<int16_t>(tbIntColumn(c, 0))); break;
      case SQL_CLASS_INTEGER: v->vector->SetInteger(v, tbIntColumn(c, 0)); break;
      case SQL_CLASS_FLOAT:
        // A column that does not have exactly the eight bytes written on insert gives null, not a
        // number made of wrong bytes.
        if (c.type == TB_COL_STRING && c.value == kFloatSize)
          v->vector->SetFloat(v, OrderedToFloat(static_cast<const unsigned char*>(c.pointer)));
        else v->vector->SetNull(v);
        break;
      case SQL_CLASS_DECIMAL:
      case SQL_CLASS_INTERVAL:
        // The order prefix serves only the sort and is skipped; the value is rebuilt from the
        // packed form behind it. There must be at least one byte after the prefix, or the result
        // is null.
        if (c.type == TB_COL_STRING && c.value > static_cast<uint32_t>(kOrderPrefix))
          v->vector->FromBinary(v, static_cast<const unsigned char*>(c.pointer) + kOrderPrefix,
                                static_cast<int>(c.value) - kOrderPrefix);
        else v->vector->SetNull(v);
        break;
      case SQL_CLASS_CHAR:
        v->vector->FromChar(v, static_cast<const char*>(c.pointer), static_cast<int>(c.value));
        break;
      case SQL_CLASS_ENUMERATED:
        if (c.type == TB_COL_STRING) v->vector->FromChar(v, static_cast<const char*>(c.pointer), static_cast<int>(c.value));
        else v->vector->SetEnum(v, tbIntColumn(c, 0));
        break;
      // Dates, times and timestamps arrive here, since they were stored in their binary form with
      // no prefix.
      default:
        if (c.type == TB_COL_STRING) v->vector->FromBinary(v, c.pointer, static_cast<int>(c.value));
        else v->vector->SetNull(v);
        break;
    }
  }
  return 0;
}

void TempDestroy(void* handle) { FreeTemp(static_cast<TempTable*>(handle)); }

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------

SqlDatabase* dispatch::admSQLGetDbPointer() { return gDatabase.load(); }

// Gives the date and time under which the schema and its tables are declared: the installation
// date when one is recorded, and otherwise midnight on 1 January 2000.
void dispatch::AdmSQLCatalogueTime(GcDate* date, GcTime* time) {
  *date = GcDate{2000, 1, 1};
  *time = GcTime{0, 0, 0, 0};
  admVars* vars = admGetVars();
  if (vars != nullptr && vars->installDate.year != DATE_NONE_YEAR) {
    // The packed year counts from 1900, so 101 gives 2001.
    const PackedDate& d = vars->installDate;
    *date = GcDate{static_cast<int16_t>(d.year + 1900), static_cast<int16_t>(d.mon), static_cast<int16_t>(d.day)};
    *time = GcTime{static_cast<int16_t>(d.hour), static_cast<int16_t>(d.min), static_cast<int16_t>(d.sec), 0};
  }
}

int AdmSQLDeclareNotAvailable(SqlDatabase* db, const char* table, int remarks) {
  GcDate date{};
  GcTime time{};
  dispatch::AdmSQLCatalogueTime(&date, &time);
  return sqlDatabase_DeclareBaseTable(db, "ORVA", table, 1, kNotAvailableColumns, 0, nullptr, 0, 0, remarks, date,
                                      time, const_cast<char*>(table), NotAvailable_Open, NotAvailable_Reset,
                                      NotAvailable_Fetch, NotAvailable_Close);
}

int AdmInitSQL() {
  // A second call finds the catalogue and returns 0 without declaring anything again.
  if (gDatabase.load() != nullptr) return 0;
  GcDate date{};
  GcTime time{};
  dispatch::AdmSQLCatalogueTime(&date, &time);
  SqlDatabase* db = sqlDatabase_Create("ORVA", date, time, kEnumTypes,
                                       static_cast<int>(sizeof(kEnumTypes) / sizeof(kEnumTypes[0])));
  if (db == nullptr) {
    OUT_DIAG("SQL Error %d initializing the SQL catalogue.~", -1);
    return -1;
  }
  // Stored before any table is declared, because PvrInitSQL and naInitSQL below take no database
  // argument; admSQLGetDbPointer returns the catalogue from here on.
  gDatabase.store(db);
  sqlDatabase_DeclareTempTables(db, AdmSqlTempTable_Create, AdmSqlTempTable_MakeEmpty, AdmSqlTempTable_Insert,
                                AdmSqlTempTable_Freeze, AdmSqlTempTable_Reset, AdmSqlTempTable_Fetch,
                                AdmSqlTempTable_Destroy);
  for (const TableDecl& t : kTables) {
    // A row without columns is declared all the same, with the one-column form and the
    // NotAvailable functions, so that a SELECT on it gets the message that the table is not
    // available. Its name is then the userData; a built table gets null.
    const bool built = t.columnVect != nullptr;
    int rc = sqlDatabase_DeclareBaseTable(
        db, "ORVA", t.name, built ? t.columns : 1, built ? t.columnVect : kNotAvailableColumns,
        built ? t.indexColumns : 0, built ? t.indexVect : nullptr, built ? t.unique : 0, t.estSize, t.remarks, date,
        time, built ? nullptr : const_cast<char*>(t.name), built ? t.open : NotAvailable_Open,
        built ? t.reset : NotAvailable_Reset, built ? t.fetch : NotAvailable_Fetch,
        built ? t.close : NotAvailable_Close);
    if (rc != 0) {
      OUT_DIAG("SQL Error %d initializing table %s.~", rc, t.name);
      return -1;
    }
  }
  // Follows the loop because the conditions belong to views that must already be declared.
  if (int rc = imSetViewConditions(db, "ORVA"); rc != 0) {
    OUT_DIAG("SQL Error %d initializing the inventory views' conditions.~", rc);
    return -1;
  }
  // The device layer's tables, then the SAN layer's.
  if (PvrInitSQL() != 0) return -1;
  if (naInitSQL() != 0) return -1;
  return 0;
}

int AdmSQLDeclaredTableCount() { return static_cast<int>(sizeof(kTables) / sizeof(kTables[0])); }
// Null for an index out of range, so a caller can also walk the names until null.
const char* AdmSQLDeclaredTableName(int index) {
  return index >= 0 && index < AdmSQLDeclaredTableCount() ? kTables[index].name : nullptr;
}
// 0 means either an index out of range or a table declared without its owner's columns.
int AdmSQLTableIsAvailable(int index) {
  return index >= 0 && index < AdmSQLDeclaredTableCount() && kTables[index].columnVect != nullptr ? 1 : 0;
}

// These functions give the temporary table code above, which is local to this file, the outside
// names that AdmInitSQL hands to the engine.
int AdmSqlTempTable_Create(int degree, SqlValue** values, int keyCount, const SqlIndexDesc* keys, int unique,
                           void** handle) {
  return TempCreate(degree, values, keyCount, keys, unique, handle);
}
void AdmSqlTempTable_MakeEmpty(void* handle) { TempMakeEmpty(handle); }
int AdmSqlTempTable_Insert(void* handle, SqlValue** values, int* duplicate) {
  return TempInsert(handle, values, duplicate);
}
int AdmSqlTempTable_Freeze(void* handle) { return TempFreeze(handle); }
int AdmSqlTempTable_Reset(void* handle) { return TempReset(handle); }
int AdmSqlTempTable_Fetch(void* handle, SqlValue** values) { return TempFetch(handle, values); }
void AdmSqlTempTable_Destroy(void* handle) { TempDestroy(handle); }
// Returns the old bound so that a test can put it back. The new one takes effect at the next
// insert into any table still in memory; 0 makes the first row spill.
size_t AdmSqlTempTableSetMemoryBoundForTest(size_t bytes) { return gMemoryRunBytes.exchange(bytes); }
