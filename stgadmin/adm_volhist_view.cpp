// The VOLHISTORY view of SELECT: one row per volume history entry, oldest
// first, up to the moment the cursor was opened or last reset.
#include <cstring>

#include "dbbackup/ic.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/tm.h"
#include "sql/sql.h"
#include "stgadmin/adm_bkset.h"
#include "stgadmin/stgadm_int.h"

using namespace stg;

// A cursor is one allocated icvhQueryDesc that serves both as the running history query and as the
// buffer of the current entry. Open allocates it and starts the query, Fetch advances it by one
// entry and copies the fields into v[0] to v[9], Reset starts the query again in the same memory,
// and Close ends the query and frees it. The cells are filled by position, so the order of this
// array and the indexes in Fetch must change together.
const SqlColumnDesc AdmVOLHISTORY_ColumnVect[ADM_VOLHISTORY_DEGREE] = {
    {"DATE_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 24950},   {"UNIQUE", SQL_TYPE_INTEGER, 0, 0, 0, 0},
    {"TYPE", SQL_TYPE_VARCHAR, 20, 0, 0, 24951},         {"BACKUP_SERIES", SQL_TYPE_SMALLINT, 0, 0, 1, 24955},
    {"BACKUP_OPERATION", SQL_TYPE_SMALLINT, 0, 0, 1, 24956}, {"VOLUME_SEQ", SQL_TYPE_SMALLINT, 0, 0, 1, 24952},
    {"DEVCLASS", SQL_TYPE_VARCHAR, 31, 0, 0, 24953},     {"VOLUME_NAME", SQL_TYPE_VARCHAR, 4097, 0, 0, 24954},
    {"LOCATION", SQL_TYPE_VARCHAR, 256, 0, 1, 24957},    {"COMMAND", SQL_TYPE_VARCHAR, 1501, 0, 1, 23352},
};
const SqlIndexDesc AdmVOLHISTORY_IndexVect[2] = {{0, 0}, {1, 0}};

namespace {

// Shared by Open and Reset. The descriptor is cleared first because after a Reset it still holds
// the state of the previous scan. No type or start date narrows the query.
int OpenQuery(icvhQueryDesc* q, void* context) {
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  q->start = DATE_NONE;
  LocalDate(&q->end);
  q->requestCode = ICVH_ALL;
  if (icOpenQueryVolHist(static_cast<tmTxnDesc*>(context), 0, q, 0) != 0) {
    OUT_DIAG("Error opening icvh query for VOLHISTORY table.~");
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

// A null cell pointer is passed over.
void Small(SqlValue* v, int32_t n) {
  if (v != nullptr) sqlValue_SetSmallInt(v, static_cast<int16_t>(n));
}

}  // namespace

int AdmVOLHISTORY_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* q = static_cast<icvhQueryDesc*>(PK_ALLOC(sizeof(icvhQueryDesc)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "icvhQueryDesc", static_cast<int>(sizeof(icvhQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  if (OpenQuery(q, context) != 0) {
    // After a failed start the memory is released here and *cursor stays null, which leaves the
    // caller nothing to close.
    PK_FREE(q);
    return SQL_TABLE_FAILURE;
  }
  *cursor = q;
  return 0;
}

int AdmVOLHISTORY_Reset(void* cursor, void* context, SqlValue**, int, int) {
  auto* q = static_cast<icvhQueryDesc*>(cursor);
  if (q == nullptr) {
    OUT_DIAG("Invalid table handle for AdmVOLHISTORY_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  // The old query must end before its descriptor is cleared for the next. The key arguments are
  // ignored, so each reset begins a full scan.
  icCloseQueryVolHist(q);
  return OpenQuery(q, context);
}

int AdmVOLHISTORY_Fetch(void* cursor, void*, SqlValue** v) {
  auto* q = static_cast<icvhQueryDesc*>(cursor);
  if (q == nullptr) {
    OUT_DIAG("Invalid table handle for AdmVOLHISTORY_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  int rc = icGetNextHistoryVolume(q);
  // Only 26 is the regular end. Other codes are reported as a failure, so that a broken scan does
  // not pass for a complete one.
  if (rc == 26) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  if (v[0] != nullptr) sqlValue_SetTimestamp(v[0], dt2sql(&q->date));
  if (v[1] != nullptr) v[1]->vector->SetInteger(v[1], q->unique);
  const char* type = VolHistTypeName(q->type);
  SqlText(v[2], type != nullptr ? type : "?");
  // The cells that can become NULL here are the ones with 1 in the fifth field of the column
  // table. TYPE is not among them and falls back to "?".
  if (VolHistHasSeries(q->type)) Small(v[3], q->series); else SqlNull(v[3]);
  if (VolHistHasOperation(q->type)) Small(v[4], q->operation); else SqlNull(v[4]);
  if (VolHistHasSequence(q->type)) Small(v[5], q->volumeSeq); else SqlNull(v[5]);
  SqlText(v[6], q->devClass != nullptr ? q->devClass : "");
  SqlText(v[7], q->volumeName != nullptr ? q->volumeName : "");
  if (q->location != nullptr && q->location[0] != '\0') SqlText(v[8], q->location); else SqlNull(v[8]);
  if (q->command != nullptr && q->command[0] != '\0') SqlText(v[9], q->command); else SqlNull(v[9]);
  return 0;
}

void AdmVOLHISTORY_Close(void* cursor, void*) {
  auto* q = static_cast<icvhQueryDesc*>(cursor);
  if (q == nullptr) return;
  icCloseQueryVolHist(q);
  PK_FREE(q);
}
