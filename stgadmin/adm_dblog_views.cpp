// The figures of QUERY DB (the storage services' space figures, the buffer
// pool's and what database backup has recorded) and the SQL views DB,
// DBVOLUMES, LOG and LOGVOLUMES. See stgadmin/README.md.
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "contract/adm.h"
#include "database/db.h"
#include "database/icbits.h"
#include "dbbackup/ic.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "sql/sql.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"

using namespace stg;

namespace {

// The last complete backup and the incrementals taken since the last full
// backup, from the volume history's database backup entries, newest first.
void BackupHistory(tmTxnDesc* transaction, PackedDate* last, int32_t* incrementals) {
  *last = DATE_NONE;
  *incrementals = 0;
  if (transaction == nullptr) return;
  icvhQueryDesc q{};
  q.start = DATE_NONE;
  q.end = DATE_LATEST;
  q.requestCode = ICVH_DBBACKUPS;
  if (icOpenQueryVolHist(transaction, 1, &q, 0) != 0) return;
  std::set<std::pair<int32_t, int32_t>> operations;
  while (icGetNextHistoryVolume(&q) == 0) {
    if (last->year == 0) *last = q.date;
    if (q.type == ICVH_BACKUPFULL) break;
    if (q.type == ICVH_BACKUPINCR) operations.insert({q.series, q.operation});
  }
  icCloseQueryVolHist(&q);
  *incrementals = static_cast<int32_t>(operations.size());
}

}  // namespace

int stg::AdmQueryDbUsage(tmTxnDesc* transaction, AdmDbUsage* u) {
  std::memset(static_cast<void*>(u), 0, sizeof *u);
  SsQueryDb space{};
  if (ssQueryDb(transaction, &space) != 0) return -1;
  u->availableMb = space.availableMb;
  u->assignedMb = space.assignedMb;
  u->maxExtendMb = space.maxExtendMb;
  u->maxReduceMb = space.maxReduceMb;
  u->pageSize = space.pageSize;
  u->usablePages = space.usablePages;
  u->usedPages = space.usedPages;
  u->volumes = space.volumes;
  u->pctUtilized = space.pctUtilized;
  u->maxPctUtilized = space.maxPctUtilized;
  int32_t used = 0, maxUsed = 0, reducible = 0;
  dbQueryUsage(&used, &maxUsed, &reducible, &u->bufferPages, &u->bufferRequests, &u->cacheHitPct,
               &u->cacheWaitPct);
  u->backupRunning = icIsBackupRunning();
  int32_t changed = 0;
  icQueryBackupFigures(&changed, &u->backupType);
  u->changedMb = changed / 256.0;
  u->changedPct = space.usedPages > 0 ? changed * 100.0 / space.usedPages : 0;
  BackupHistory(transaction, &u->lastBackup, &u->incrementals);
  return 0;
}

int stg::AdmBackupTypeMessage(int type) { return type == 1 ? 23416 : type == 3 ? 26594 : 23420; }

// ---------------------------------------------------------------------------
// DB and LOG: one row each
// ---------------------------------------------------------------------------

const SqlColumnDesc AdmDB_ColumnVect[ADM_DB_DEGREE] = {
    {"AVAIL_SPACE_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23145},    {"CAPACITY_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23148},
    {"MAX_EXTENSION_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23149},  {"MAX_REDUCTION_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23150},
    {"PAGE_SIZE", SQL_TYPE_SMALLINT, 0, 0, 0, 23151},        {"USABLE_PAGES", SQL_TYPE_INTEGER, 0, 0, 0, 23152},
    {"USED_PAGES", SQL_TYPE_INTEGER, 0, 0, 0, 23153},        {"PCT_UTILIZED", SQL_TYPE_DECIMAL, 4, 1, 0, 23000},
    {"MAX_PCT_UTILIZED", SQL_TYPE_DECIMAL, 4, 1, 0, 23001},  {"PHYSICAL_VOLUMES", SQL_TYPE_INTEGER, 0, 0, 0, 23161},
    {"BUFF_POOL_PAGES", SQL_TYPE_DECIMAL, 12, 0, 0, 23154},  {"TOTAL_BUFFER_REQ", SQL_TYPE_DECIMAL, 12, 0, 0, 23155},
    {"CACHE_HIT_PCT", SQL_TYPE_DECIMAL, 4, 1, 0, 23156},     {"CACHE_WAIT_PCT", SQL_TYPE_DECIMAL, 4, 1, 0, 23157},
    {"BACKUP_RUNNING", SQL_TYPE_VARCHAR, 10, 0, 0, 24972},   {"BACKUP_TYPE", SQL_TYPE_VARCHAR, 20, 0, 1, 24973},
    {"NUM_BACKUP_INCR", SQL_TYPE_SMALLINT, 0, 0, 0, 24974},  {"BACKUP_CHG_MB", SQL_TYPE_DECIMAL, 18, 1, 0, 24975},
    {"BACKUP_CHG_PCT", SQL_TYPE_DECIMAL, 4, 1, 0, 24976},    {"LAST_BACKUP_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 24977},
};

const SqlColumnDesc AdmLOG_ColumnVect[ADM_LOG_DEGREE] = {
    {"AVAIL_SPACE_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23145},    {"CAPACITY_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23148},
    {"MAX_EXTENSION_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23149},  {"MAX_REDUCTION_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23150},
    {"PAGE_SIZE", SQL_TYPE_SMALLINT, 0, 0, 0, 23151},        {"USABLE_PAGES", SQL_TYPE_INTEGER, 0, 0, 0, 23152},
    {"USED_PAGES", SQL_TYPE_INTEGER, 0, 0, 0, 23153},        {"PCT_UTILIZED", SQL_TYPE_DECIMAL, 4, 1, 0, 23000},
    {"MAX_PCT_UTILIZED", SQL_TYPE_DECIMAL, 4, 1, 0, 23001},  {"PHYSICAL_VOLUMES", SQL_TYPE_INTEGER, 0, 0, 0, 23161},
    {"LOG_POOL_PAGES", SQL_TYPE_INTEGER, 0, 0, 0, 23158},    {"LOG_POOL_PCT_UTIL", SQL_TYPE_DECIMAL, 5, 2, 0, 23159},
    {"LOG_POOL_PCT_WAIT", SQL_TYPE_DECIMAL, 5, 2, 0, 23160}, {"CONSUMPTION_MB", SQL_TYPE_DECIMAL, 18, 2, 0, 23162},
    {"CONSUMPTION_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23163},
};

namespace {

void SetInt(SqlValue* v, int32_t n) {
  if (v != nullptr) v->vector->SetInteger(v, n);
}
void SetSmall(SqlValue* v, int32_t n) {
  if (v != nullptr) v->vector->SetSmallInt(v, static_cast<int16_t>(n));
}
void SetDouble(SqlValue* v, double d) {
  if (v != nullptr) sqlValue_FromDouble(v, d);
}
void SetUnsigned(SqlValue* v, uint32_t n) {
  if (v != nullptr) sqlValue_SetDecimal(v, DecInt_FromUnsignedLong(n));
}
void SetDate(SqlValue* v, PackedDate d) {
  if (v == nullptr) return;
  if (d.year == 0) SqlNull(v);
  else sqlValue_SetTimestamp(v, dt2sql(&d));
}

// The cursor of a one-row view: whether the row was delivered.
int OpenOneRow(void** cursor) {
  *cursor = PK_ALLOC(4);
  if (*cursor == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Boolean", 4);
    return SQL_TABLE_FAILURE;
  }
  std::memset(*cursor, 0, 4);
  return 0;
}

// 1 when the row is still to come (and marks it delivered), 0 at the end,
// -1 without a cursor.
int NextOneRow(void* cursor, const char* view) {
  if (cursor == nullptr) {
    OUT_DIAG("Invalid table handle for Adm%s_Reset.~", view);
    return -1;
  }
  auto* delivered = static_cast<int32_t*>(cursor);
  if (*delivered != 0) return 0;
  *delivered = 1;
  return 1;
}

// The space columns that the DB and LOG views begin with.
template <typename Usage>
void SetSpaceColumns(const Usage& u, SqlValue** v) {
  SetInt(v[0], u.availableMb);
  SetInt(v[1], u.assignedMb);
  SetInt(v[2], u.maxExtendMb);
  SetInt(v[3], u.maxReduceMb);
  SetSmall(v[4], u.pageSize);
  SetInt(v[5], u.usablePages);
  SetInt(v[6], u.usedPages);
  SetDouble(v[7], u.pctUtilized);
  SetDouble(v[8], u.maxPctUtilized);
  SetInt(v[9], u.volumes);
}

int ResetOneRow(void* cursor, const char* function) {
  if (cursor == nullptr) {
    OUT_DIAG("Invalid table handle for %s.~", function);
    return SQL_TABLE_FAILURE;
  }
  *static_cast<int32_t*>(cursor) = 0;
  return 0;
}

}  // namespace

int AdmDB_Open(void*, void*, void** cursor) { return OpenOneRow(cursor); }
int AdmDB_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetOneRow(cursor, "AdmDB_Reset"); }
int AdmDB_Fetch(void* cursor, void* context, SqlValue** v) {
  int next = NextOneRow(cursor, "DB");
  if (next < 0) return SQL_TABLE_FAILURE;
  if (next == 0) return SQL_NO_MORE_ROWS;
  AdmDbUsage u{};
  if (AdmQueryDbUsage(static_cast<tmTxnDesc*>(context), &u) != 0) {
    OUT_DIAG("Cannnot obtain DB usage for SQL DB query.~");
    return SQL_TABLE_FAILURE;
  }
  SetSpaceColumns(u, v);
  SetUnsigned(v[10], u.bufferPages);
  SetUnsigned(v[11], u.bufferRequests);
  SetDouble(v[12], u.cacheHitPct);
  SetDouble(v[13], u.cacheWaitPct);
  SqlText(v[14], MessageText(u.backupRunning != 0 ? 23401 : 23402));
  if (u.backupRunning != 0) SqlText(v[15], MessageText(AdmBackupTypeMessage(u.backupType)));
  else SqlNull(v[15]);
  SetSmall(v[16], u.incrementals);
  SetDouble(v[17], u.changedMb);
  SetDouble(v[18], u.changedPct);
  SetDate(v[19], u.lastBackup);
  return 0;
}
void AdmDB_Close(void* cursor, void*) {
  if (cursor != nullptr) PK_FREE(cursor);
}

int AdmLOG_Open(void*, void*, void** cursor) { return OpenOneRow(cursor); }
int AdmLOG_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetOneRow(cursor, "AdmLOG_Reset"); }
int AdmLOG_Fetch(void* cursor, void* context, SqlValue** v) {
  int next = NextOneRow(cursor, "LOG");
  if (next < 0) return SQL_TABLE_FAILURE;
  if (next == 0) return SQL_NO_MORE_ROWS;
  SsQueryLog u{};
  if (ssQueryLog(static_cast<tmTxnDesc*>(context), &u) != 0) {
    OUT_DIAG("Cannnot obtain LOG usage for SQL LOG query.~");
    return SQL_TABLE_FAILURE;
  }
  SetSpaceColumns(u, v);
  SetInt(v[10], u.poolPages);
  SetDouble(v[11], u.poolUtil);
  SetDouble(v[12], u.poolWait);
  SetDouble(v[13], u.consumedMb);
  SetDate(v[14], u.consumedReset != 0 ? ConvertFromTimeT(static_cast<time_t>(u.consumedReset)) : DATE_NONE);
  return 0;
}
void AdmLOG_Close(void* cursor, void*) {
  if (cursor != nullptr) PK_FREE(cursor);
}

// ---------------------------------------------------------------------------
// DBVOLUMES and LOGVOLUMES: one row per volume
// ---------------------------------------------------------------------------

const SqlColumnDesc AdmDBVOLUMES_ColumnVect[ADM_DBVOLUMES_DEGREE] = {
    {"COPY1_NAME", SQL_TYPE_VARCHAR, 4097, 0, 0, 23140},   {"COPY1_STATUS", SQL_TYPE_VARCHAR, 20, 0, 1, 23143},
    {"COPY2_NAME", SQL_TYPE_VARCHAR, 4097, 0, 1, 23141},   {"COPY2_STATUS", SQL_TYPE_VARCHAR, 20, 0, 1, 23143},
    {"COPY3_NAME", SQL_TYPE_VARCHAR, 4097, 0, 1, 23142},   {"COPY3_STATUS", SQL_TYPE_VARCHAR, 20, 0, 1, 23143},
    {"AVAIL_SPACE_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23145},  {"ALLOC_SPACE_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23146},
    {"FREE_SPACE_MB", SQL_TYPE_INTEGER, 0, 0, 0, 23147},
};

namespace {

struct VolumesKind {
  const char* view;
  const char* openFailure;
  int (*open)(tmTxnDesc*, ssLvmQueryDesc*);
  int (*next)(ssLvmQueryDesc*);
  int (*close)(ssLvmQueryDesc*);
};
const VolumesKind kDbVolumes{"DBVOLUMES", "Error opening ss lvm query for VOLUMES table.~", ssOpenQueryDbVolume,
                             ssGetNextDbVolume, ssCloseQueryDbVolume};
const VolumesKind kLogVolumes{"LOGVOLUMES", "Error opening ss lvm query for LOGVOLUMES table.~",
                              ssOpenQueryLogVolume, ssGetNextLogVolume, ssCloseQueryLogVolume};

int OpenVolumes(const VolumesKind& k, void* context, void** cursor) {
  *cursor = nullptr;
  auto* q = static_cast<ssLvmQueryDesc*>(PK_ALLOC(sizeof(ssLvmQueryDesc)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssLvmQueryDesc", static_cast<int>(sizeof(ssLvmQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  if (k.open(static_cast<tmTxnDesc*>(context), q) != 0) {
    OUT_DIAG("%s", k.openFailure);
    PK_FREE(q);
    return SQL_TABLE_FAILURE;
  }
  *cursor = q;
  return 0;
}

int ResetVolumes(const VolumesKind& k, void* cursor, void* context) {
  auto* q = static_cast<ssLvmQueryDesc*>(cursor);
  if (q == nullptr) {
    OUT_DIAG("Invalid table handle for Adm%s_Reset.~", k.view);
    return SQL_TABLE_FAILURE;
  }
  k.close(q);
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  if (k.open(static_cast<tmTxnDesc*>(context), q) != 0) {
    OUT_DIAG("Error opening ss lvm query for VOLUMES table.~");
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

// A copy's status text in the views.
std::string StatusText(int32_t status) {
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, WhichStatus(status, 1));
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '~')) --n;
  return std::string(text, static_cast<size_t>(n > 0 ? n : 0)).substr(0, 79);
}

int FetchVolumes(const VolumesKind& k, void* cursor, SqlValue** v) {
  auto* q = static_cast<ssLvmQueryDesc*>(cursor);
  if (q == nullptr) {
    OUT_DIAG("Invalid table handle for Adm%s_Fetch.~", k.view);
    return SQL_TABLE_FAILURE;
  }
  if (k.next(q) != 0) return SQL_NO_MORE_ROWS;
  SqlText(v[0], q->names[0]);
  SqlText(v[1], StatusText(q->status[0]));
  for (int c = 1; c < SS_LVM_QUERY_COPIES; ++c) {
    if (q->names[c][0] != '\0') SqlText(v[2 * c], q->names[c]);
    else SqlNull(v[2 * c]);
    if (WhichStatus(q->status[c], 1) != 23419) SqlText(v[2 * c + 1], StatusText(q->status[c]));
    else SqlNull(v[2 * c + 1]);
  }
  SetInt(v[6], q->availableMb);
  SetInt(v[7], q->allocatedMb);
  SetInt(v[8], q->freeMb);
  return 0;
}

void CloseVolumes(const VolumesKind& k, void* cursor) {
  auto* q = static_cast<ssLvmQueryDesc*>(cursor);
  if (q == nullptr) return;
  k.close(q);
  PK_FREE(q);
}

}  // namespace

int AdmDBVOLUMES_Open(void*, void* context, void** cursor) { return OpenVolumes(kDbVolumes, context, cursor); }
int AdmDBVOLUMES_Reset(void* cursor, void* context, SqlValue**, int, int) {
  return ResetVolumes(kDbVolumes, cursor, context);
}
int AdmDBVOLUMES_Fetch(void* cursor, void*, SqlValue** v) { return FetchVolumes(kDbVolumes, cursor, v); }
void AdmDBVOLUMES_Close(void* cursor, void*) { CloseVolumes(kDbVolumes, cursor); }

int AdmLOGVOLUMES_Open(void*, void* context, void** cursor) { return OpenVolumes(kLogVolumes, context, cursor); }
int AdmLOGVOLUMES_Reset(void* cursor, void* context, SqlValue**, int, int) {
  return ResetVolumes(kLogVolumes, cursor, context);
}
int AdmLOGVOLUMES_Fetch(void* cursor, void*, SqlValue** v) { return FetchVolumes(kLogVolumes, cursor, v); }
void AdmLOGVOLUMES_Close(void* cursor, void*) { CloseVolumes(kLogVolumes, cursor); }
