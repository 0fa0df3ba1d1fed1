// The "Triggers" table's row services of the trigger commands and views.
#include "stgadmin/adm_triggers_int.h"

#include <cstring>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "sql/sql.h"
#include "stgadmin/stgadm_int.h"
#include "table/tb.h"

namespace stg {

namespace {

constexpr uint32_t kTriggerLock = 17006;

struct TriggerCursor {
  TableHandle* handle;
  tmTxnDesc* transaction;
};

int OpenScan(TriggerCursor* c, const char* rowName) {
  if (int rc = tbOpenScan(c->transaction, kTriggersTable, &c->handle); rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kTriggersTable);
    c->handle = nullptr;
    return SQL_TABLE_FAILURE;
  }
  ColumnVector key[1] = {tbStringColumn(rowName)};
  ColumnVector high[1] = {tbStringColumn(rowName)};
  if (tbSearchBounds(c->handle, key, 1, 0, high, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kTriggersTable);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

}  // namespace

int TriggerAtEnd(admCmdDesc* command, void (*apply)(void* change, int committed), void* change) {
  if (change != nullptr && admCallAtEnd(command->transaction, apply, change) == 0) return RC_OK;
  Say(command, 2026);
  return RC_NOMEMORY;
}

int TriggerQueryFormat(admCmdDesc* command, int* detailed) {
  *detailed = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (!Is(keyword, "FORMAT", 1) || value == nullptr) {
      Say(command, 2020, keyword);
      return RC_SYNTAX;
    }
    Upper(value);
    if (Is(value, "STANDARD", 1)) {
      *detailed = 0;
    } else if (Is(value, "DETAILED", 1) || Is(value, "GUI", 1)) {
      *detailed = 1;
    } else {
      Say(command, 2020, value);
      return RC_SYNTAX;
    }
  }
  return RC_OK;
}

int TriggerQueryRow(admCmdDesc* command, const char* rowName, ColumnVector* row, unsigned char* buffer, size_t size,
                    int notFoundMessage, int readMessage) {
  TableHandle* h = nullptr;
  if (int rc = TriggerOpen(command, sLock, &h); rc != RC_OK) return rc;
  row[0] = tbStringColumn(rowName);
  int rc = tbFetch(h, row, buffer, size);
  if (rc == TB_NOT_FOUND) {
    Say(command, notFoundMessage);
    return RC_NOTFOUND;
  }
  if (rc != 0) {
    outMsgf(readMessage, __FILE__, __LINE__, rc, kTriggersTable);
    Say(command, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}

void TriggerChangeHeadings(OutputStream* out, int detailed) {
  if (detailed == 0) return;
  outTabColumn(out, 30, 1, 23187);
  outTabColumn(out, 30, 1, 23188);
}

int TriggerQueryEnd(OutputStream* out, const ColumnVector* row, int detailed) {
  if (detailed != 0) {
    char admin[ADM_CMD_NAME_SIZE];
    tbTextColumn(row[14], admin, sizeof admin);
    outTabString(out, 422, admin, static_cast<int>(std::strlen(admin)));
    PackedDate d = row[13].type == TB_COL_STRING && row[13].value == PACKED_DATE_LENGTH
                       ? DateFromBytes(static_cast<const unsigned char*>(row[13].pointer))
                       : DATE_NONE;
    if (d.year == 0) outTabString(out, 423, "", 0);
    else outTabDateTime(out, 423, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
  }
  outEndTable(out);
  return RC_OK;
}

int TriggerRegisterStored(const std::function<int(TableHandle* handle)>& each) {
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != TM_OK || transaction == nullptr) return -1;
  TableHandle* h = nullptr;
  if (tbOpen(transaction, kTriggersTable, &h) != 0) {
    tmAbort(transaction);
    return -1;
  }
  int registered = each(h);
  tmEnd(transaction);
  return registered;
}

bool TriggerNumber(const char* value, int32_t least, int32_t most, int32_t* out) {
  int32_t v = 0;
  if (!Digits(value, &v) || v < least || v > most) return false;
  *out = v;
  return true;
}

int TriggerOpen(admCmdDesc* command, int mode, TableHandle** handle) {
  tmTxnDesc* t = command->transaction;
  if (mode == xLock && AdmParticipate(t) == nullptr) {
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  if (tmLock(t, kTriggerLock, 0, nullptr, 0, mode, 1) != 0) {
    Say(command, 2033);
    return RC_NOLOCK;
  }
  int rc = tbOpen(t, kTriggersTable, handle);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kTriggersTable);
    Say(command, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}

int TriggerInsert(admCmdDesc* command, const char* rowName, ColumnVector* row, int duplicateMessage) {
  TableHandle* h = nullptr;
  if (int rc = TriggerOpen(command, xLock, &h); rc != RC_OK) return rc;
  PackedDate now{};
  LocalDate(&now);
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(now, date);
  row[0] = tbStringColumn(rowName);
  row[13] = tbBytesColumn(date, sizeof date);
  row[14] = tbStringColumn(command->adminName);
  int rc = tbInsert(h, row);
  switch (rc) {
    case 0: return RC_OK;
    case TB_DUPLICATE: Say(command, duplicateMessage); return RC_EXISTS;
    case TB_DB_FULL: Say(command, 2028); return RC_NODB;
    case TB_LOG_FULL: Say(command, 2027); return RC_NOLOG;
    default:
      outMsgf(102, __FILE__, __LINE__, rc, kTriggersTable);
      Say(command, 2032);
      return RC_ERROR;
  }
}

int TriggerDelete(admCmdDesc* command, const char* rowName, ColumnVector* row, unsigned char* buffer, size_t size,
                  int notFoundMessage) {
  TableHandle* h = nullptr;
  if (int rc = TriggerOpen(command, xLock, &h); rc != RC_OK) return rc;
  row[0] = tbStringColumn(rowName);
  int rc = tbDelete(h, row, buffer, size);
  switch (rc) {
    case 0: return RC_OK;
    case TB_NOT_FOUND: Say(command, notFoundMessage); return RC_NOTFOUND;
    case TB_LOG_FULL: Say(command, 2027); return RC_NOLOG;
    default:
      outMsgf(104, __FILE__, __LINE__, rc, kTriggersTable);
      Say(command, 2032);
      return RC_ERROR;
  }
}

int TriggerViewOpen(const char* rowName, const char* viewName, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<TriggerCursor*>(PK_ALLOC(sizeof(TriggerCursor)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, viewName, static_cast<int>(sizeof(TriggerCursor)));
    return SQL_TABLE_FAILURE;
  }
  c->handle = nullptr;
  c->transaction = static_cast<tmTxnDesc*>(context);
  if (int rc = OpenScan(c, rowName); rc != 0) {
    if (c->handle != nullptr) tbCloseScan(c->transaction, c->handle);
    PK_FREE(c);
    return rc;
  }
  *cursor = c;
  return 0;
}

int TriggerViewReset(const char* rowName, const char* viewName, void* cursor) {
  auto* c = static_cast<TriggerCursor*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for Adm%s_Reset.~", viewName);
    return SQL_TABLE_FAILURE;
  }
  if (c->handle != nullptr) tbCloseScan(c->transaction, c->handle);
  c->handle = nullptr;
  return OpenScan(c, rowName);
}

int TriggerViewFetch(const char* viewName, void* cursor, ColumnVector* row, unsigned char* buffer, size_t size,
                     SqlValue* date, SqlValue* admin) {
  auto* c = static_cast<TriggerCursor*>(cursor);
  if (c == nullptr || c->handle == nullptr) {
    OUT_DIAG("Invalid table handle for Adm%s_Fetch.~", viewName);
    return SQL_TABLE_FAILURE;
  }
  int rc = tbFetchNext(c->handle, row, buffer, size);
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  if (date != nullptr) {
    if (row[13].type == TB_COL_STRING && row[13].value == PACKED_DATE_LENGTH) {
      PackedDate d = DateFromBytes(static_cast<const unsigned char*>(row[13].pointer));
      sqlValue_SetTimestamp(date, dt2sql(&d));
    } else {
      SqlNull(date);
    }
  }
  char name[ADM_CMD_NAME_SIZE];
  tbTextColumn(row[14], name, sizeof name);
  SqlText(admin, name);
  return 0;
}

void TriggerViewClose(void* cursor) {
  auto* c = static_cast<TriggerCursor*>(cursor);
  if (c == nullptr) return;
  if (c->handle != nullptr) tbCloseScan(c->transaction, c->handle);
  PK_FREE(c);
}

}  // namespace stg
