// The thirteen disaster-recovery settings: the SET operations that write
// their rows of "RVX.Attributes" in the caller's transaction and leave the
// new value with the participant until commit, QUERY RVXSTATUS over the
// cached settings, and the rows of RVXSTATUS, RVXPSTGPOOLS and RVXCSTGPOOLS.
// See recovery/README.md ("Tables, ids and settings").
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"

using namespace rvx;

namespace {

// Steps 1 to 3 of every SET: the pending record, the lock and the table.
int Begin(tmTxnDesc* t, rvxTxnData** data, TableHandle** h) {
  // The order matters: the pending record must exist before anything is locked, and the table is
  // opened under the lock. The setters pass these return codes on unchanged.
  if (rvxGetVars() == nullptr) return kNotAvailable;
  *data = RvxParticipate(t);
  if (*data == nullptr) return kNoMemory;
  if (RvxLockGlobalAttr(t, sixLock) != 0) return kLocked;
  return RVX_OPEN(t, kAttributes, h);
}

int UpdtRVXgaTableCol(TableHandle* h, ColumnVector* row) {
  int rc = tbUpdate(h, row, 2);
  return rc == TB_OK ? 0 : RVX_CHANGE_FAILED(rc, 103, kAttributes);
}

int InsertRVXgaTableRow(TableHandle* h, ColumnVector* row) {
  int rc = tbInsert(h, row);
  return rc == TB_OK ? 0 : RVX_CHANGE_FAILED(rc, 102, kAttributes);
}

// All columns are cleared first, so a row array used for several inserts does not carry an old
// value over. name and sequence together identify a row; settings with a single value use sequence
// 1.
void Key(ColumnVector* row, const char* name, int32_t sequence) {
  for (int i = 0; i < kAttrColumns; ++i) row[i] = ColumnVector{};
  row[0] = tbStringColumn(name);
  row[1] = tbInt32Column(sequence);
}

// A SET of one value: the row written, then `record` keeps it pending.
template <typename Record>
int SetOne(tmTxnDesc* t, const char* name, const ColumnVector& value, Record record) {
  // The row is updated and not inserted, so it must already be in the table. record runs last: if
  // the lock, the open or the update fails, the pending values stay as they were.
  rvxTxnData* d = nullptr;
  TableHandle* h = nullptr;
  if (int rc = Begin(t, &d, &h); rc != 0) return rc;
  ColumnVector row[kAttrColumns];
  Key(row, name, 1);
  row[2] = value;
  if (int rc = UpdtRVXgaTableCol(h, row); rc != 0) return rc;
  record(d);
  return 0;
}

int SetText(tmTxnDesc* t, const char* name, const char* text, bool emptyIsNull, int32_t rvxTxnData::*changed,
            char* (*field)(rvxTxnData*), size_t size) {
  // Null text counts as empty. With emptyIsNull the column value comes from TextOrNull, otherwise
  // an empty string is stored as such; the pending copy is made from the same text either way.
  // changed and field select the flag and the buffer, so one function serves the seven text
  // settings.
  if (text == nullptr) text = "";
  const ColumnVector value = emptyIsNull ? TextOrNull(text) : tbStringColumn(text);
  return SetOne(t, name, value, [&](rvxTxnData* d) {
    StrCopyCut(field(d), size, text);
    d->*changed = 1;
  });
}

// Replaces the whole list: the old rows of the setting are deleted, then the pools are inserted
// with sequence numbers from 1. The pending list is built alongside, so it matches the table when
// 0 is returned.
int SetPools(tmTxnDesc* t, const char* name, const char* list, bool primary) {
  rvxTxnData* d = nullptr;
  TableHandle* h = nullptr;
  if (int rc = Begin(t, &d, &h); rc != 0) return rc;
  ColumnVector key[kAttrColumns];
  Key(key, name, 1);
  // The same key serves as lower and upper bound, which confines the scan to the rows of this
  // setting.
  if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kAttributes);
    return kFailed;
  }
  ColumnVector row[kAttrColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(h, row, kColumnsOf(row), buffer, kAttributes);
    if (next == 0) break;
    if (next < 0) return kFailed;
    ColumnVector del[kAttrColumns] = {row[0], row[1]};
    int rc = tbDelete(h, del, nullptr, 0);
    // A full log has its own return code and is reported without message 104.
    if (rc == TB_LOG_FULL) return kNoLog;
    if (rc != TB_OK) {
      outMsgf(104, __FILE__, __LINE__, rc, kAttributes);
      return kFailed;
    }
  }
  TRACE(TR_RVXSETGA, primary ? "primary storage pools deleted from RVX Global Attributes table.\n"
                             : "copy storage pools deleted from RVX Global Attributes table.\n");
  slist* pending = primary ? &d->primPools : &d->copyPools;
  int32_t* changed = primary ? &d->primPoolsChanged : &d->copyPoolsChanged;
  // An earlier SET in the same transaction may have left a list here. It is freed and the pointer
  // cleared, so the new pools replace the old ones and are not appended to them.
  if (*pending != nullptr) PK_FREE(*pending);
  *pending = nullptr;
  // GetListItem advances through a writable buffer, so it works on a copy and the caller's list
  // stays intact. item is as long as the whole list plus a zero, enough for a list that is one
  // single name.
  std::string copy = list != nullptr ? list : "";
  char* cursor = copy.data();
  std::string item(copy.size() + 1, '\0');
  int32_t sequence = 0;
  while (GetListItem(&cursor, item.data()) != nullptr) {
    const char* pool = item.c_str();
    // Empty items take no sequence number: of three items with an empty one in the middle, the
    // other two become rows 1 and 2.
    if (pool[0] == '\0') continue;
    Key(row, name, ++sequence);
    row[2] = tbStringColumn(pool);
    if (int rc = InsertRVXgaTableRow(h, row); rc != 0) return rc;
    // The result goes into its own variable, so a failed allocation does not overwrite the pointer
    // to the list already held by the pending record.
    slist grown = AddString(pool, *pending);
    if (grown == nullptr) return kNoMemory;
    *pending = grown;
    *changed = 1;
  }
  // An empty list still writes one row, with sequence 1 and no pool name, so the setting keeps a
  // row in the table. The pending list stays null, and the changed flag is what distinguishes an
  // emptied list from one that was not touched.
  if (sequence == 0) {
    Key(row, name, 1);
    if (int rc = InsertRVXgaTableRow(h, row); rc != 0) return rc;
    *changed = 1;
  }
  return 0;
}

}  // namespace

// The flag, the lambda's buffer and the sizeof must name the same setting, since the size limits
// the copy into that buffer. The lambda captures nothing, which lets it convert to the plain
// function pointer that SetText takes.
int rvxSetRVXplanPrefix(tmTxnDesc* t, const char* text) {
  return SetText(t, kPlanPrefix, text, true, &rvxTxnData::planPrefixChanged,
                 [](rvxTxnData* d) { return d->planPrefix; }, sizeof(rvxTxnData::planPrefix));
}
int rvxSetRVXinstrPrefix(tmTxnDesc* t, const char* text) {
  return SetText(t, kInstrPrefix, text, true, &rvxTxnData::instrPrefixChanged,
                 [](rvxTxnData* d) { return d->instrPrefix; }, sizeof(rvxTxnData::instrPrefix));
}
int rvxSetRVXcmdFileName(tmTxnDesc* t, const char* text) {
  return SetText(t, kCmdFile, text, true, &rvxTxnData::cmdFileChanged,
                 [](rvxTxnData* d) { return d->cmdFileName; }, sizeof(rvxTxnData::cmdFileName));
}
// false keeps an empty postfix as an empty string in the row, as for the three name settings that
// follow.
int rvxSetRVXplanVolPostfix(tmTxnDesc* t, const char* text) {
  return SetText(t, kVolPostfix, text, false, &rvxTxnData::volPostfixChanged,
                 [](rvxTxnData* d) { return d->volPostfix; }, sizeof(rvxTxnData::volPostfix));
}
int rvxSetRVXnotMountName(tmTxnDesc* t, const char* text) {
  return SetText(t, kNotMount, text, false, &rvxTxnData::notMountChanged,
                 [](rvxTxnData* d) { return d->notMountName; }, sizeof(rvxTxnData::notMountName));
}
int rvxSetRVXcourierName(tmTxnDesc* t, const char* text) {
  return SetText(t, kCourier, text, false, &rvxTxnData::courierChanged,
                 [](rvxTxnData* d) { return d->courierName; }, sizeof(rvxTxnData::courierName));
}
int rvxSetRVXvaultName(tmTxnDesc* t, const char* text) {
  return SetText(t, kVault, text, false, &rvxTxnData::vaultChanged,
                 [](rvxTxnData* d) { return d->vaultName; }, sizeof(rvxTxnData::vaultName));
}
// The value is captured by reference, which holds because SetOne runs the lambda before it
// returns.
int rvxSetRVXdbBkExpDays(tmTxnDesc* t, int32_t days) {
  return SetOne(t, kDbBkExpDays, tbInt32Column(days), [&](rvxTxnData* d) {
    d->dbBkExpDays = days;
    d->dbBkExpDaysChanged = 1;
  });
}
int rvxSetRVXrpfExpDays(tmTxnDesc* t, int32_t days) {
  return SetOne(t, kRpfExpDays, tbInt32Column(days), [&](rvxTxnData* d) {
    d->rpfExpDays = days;
    d->rpfExpDaysChanged = 1;
  });
}
// The readers below compare the setting with 1, so any other value is shown in the same way as 0.
int rvxSetRVXcheckLabel(tmTxnDesc* t, int setting) {
  return SetOne(t, kCheckLabel, tbInt16Column(setting), [&](rvxTxnData* d) {
    d->checkLabel = static_cast<int16_t>(setting);
    d->checkLabelChanged = 1;
  });
}
int rvxSetRVXfileProcess(tmTxnDesc* t, int setting) {
  return SetOne(t, kFileProcess, tbInt16Column(setting), [&](rvxTxnData* d) {
    d->fileProcess = static_cast<int16_t>(setting);
    d->fileProcessChanged = 1;
  });
}
// The last argument selects the pending list and its flag; it has to agree with the setting name
// passed beside it.
int rvxSetRVXprimStgPool(tmTxnDesc* t, const char* list) { return SetPools(t, kPrimPools, list, true); }
int rvxSetRVXcopyStgPool(tmTxnDesc* t, const char* list) { return SetPools(t, kCopyPools, list, false); }

// ---------------------------------------------------------------------------
// QUERY RVXSTATUS
// ---------------------------------------------------------------------------

namespace {

// The number and message 23466 are put out as one aggregate and so fill a single column of the
// table.
void DaysValue(OutputStream* s, int id, int32_t days) {
  outTabBeginAggr(s);
  outTabInt(s, id, days);
  outTabText(s, id, 23466);
  outTabEndAggr(s);
}

}  // namespace

int rvxQueryRVXstatus(void*, OutputStream* s, int detailed) {
  rvxVars* v = rvxGetVars();
  if (v == nullptr || v->options == nullptr) return kNotAvailable;
  // The headings stand in the order in which the values are written below. Of the 17 entries 4 are
  // marked detail, which leaves 13, the two counts given to outBeginTable. A new setting needs its
  // heading, its value at the same position and new counts.
  struct Column {
    int width;
    int heading;
    bool detail;
  } const columns[] = {{30, 26565, false}, {30, 26566, false}, {10, 26567, false}, {30, 26568, false},
                       {30, 26569, false}, {30, 26579, false}, {30, 26570, false}, {30, 26571, false},
                       {15, 26572, false}, {15, 26573, true},  {15, 26580, false}, {15, 26581, true},
                       {10, 26574, false}, {10, 26575, true},  {10, 26576, false}, {10, 26577, true},
                       {30, 26578, false}};
  // Held until the table is complete, so the columns show one consistent state of the settings.
  // There is no return before the release; one added in between would leave the mutex locked.
  pkAcquireMutex(&v->mutex);
  const rvxOptionsDesc& o = *v->options;
  outBeginTable(s, detailed ? 17 : 13);
  for (const Column& c : columns)
    if (!c.detail || detailed) outTabColumn(s, c.width, 0, c.heading);
  TextValue(s, 1140, o.planPrefix);
  TextValue(s, 1141, o.instrPrefix);
  TextValue(s, 1142, o.volPostfix);
  ListValue(s, 1143, o.primPools);
  ListValue(s, 1144, o.copyPools);
  TextValue(s, 1154, o.notMountName);
  TextValue(s, 1145, o.courierName);
  TextValue(s, 1146, o.vaultName);
  DaysValue(s, 1147, o.dbBkExpDays);
  if (detailed) outTabInt(s, 1148, o.dbBkExpDays);
  DaysValue(s, 1157, o.rpfExpDays);
  if (detailed) outTabInt(s, 1158, o.rpfExpDays);
  outTabText(s, 1149, o.checkLabel == 1 ? 26552 : 26553);
  if (detailed) outTabInt(s, 1150, o.checkLabel == 1 ? 1 : 0);
  outTabText(s, 1151, o.fileProcess == 1 ? 26552 : 26553);
  if (detailed) outTabInt(s, 1152, o.fileProcess == 1 ? 1 : 0);
  TextValue(s, 1153, o.cmdFileName);
  outEndTable(s);
  pkReleaseMutex(&v->mutex);
  return 0;
}

// ---------------------------------------------------------------------------
// The views of the settings
// ---------------------------------------------------------------------------

namespace {

// The cursor of these three views is a single integer that starts at 0. RVXSTATUS uses it as a
// flag that its row was delivered, the pool views as the index of the next pool.
int OpenHandle(void** cursor, const char* what) {
  auto* h = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t)));
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, 4);
    return SQL_TABLE_FAILURE;
  }
  *h = 0;
  *cursor = h;
  return 0;
}

// Null or empty text is replaced by empty, and if that is null as well the column becomes SQL
// null. With "?" passed, an empty value shows as a question mark.
void SetViewText(SqlValue* v, const char* text, const char* empty = nullptr) {
  if (v == nullptr) return;
  if (text == nullptr || text[0] == '\0') text = empty;
  if (text == nullptr) v->vector->SetNull(v);
  else v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}

void SetViewMessage(SqlValue* v, int number) {
  if (v == nullptr) return;
  char text[OUT_MAX_MESSAGE] = {};
  outFmtMsgf(text, number);
  v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}

int PoolFetch(void* cursor, SqlValue** row, bool primary, const char* name) {
  auto* h = static_cast<int32_t*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for %s.~", name);
    return SQL_TABLE_FAILURE;
  }
  rvxVars* v = rvxGetVars();
  if (v == nullptr || v->options == nullptr) return SQL_NO_MORE_ROWS;
  pkAcquireMutex(&v->mutex);
  slist list = primary ? v->options->primPools : v->options->copyPools;
  // The list is counted again in each call, because the cursor keeps an index and no pointer into
  // a list that is protected by the mutex just in this call. With two pools, indexes 0 and 1 give
  // rows; the third call finds 2 < 2 false and ends the table.
  int count = 0;
  while (list != nullptr && list[count] != nullptr) ++count;
  int rc = SQL_NO_MORE_ROWS;
  if (*h < count) {
    SetViewText(row[0], list[*h]);
    ++*h;
    rc = 0;
  }
  pkReleaseMutex(&v->mutex);
  return rc;
}

// Going back to 0 serves both uses: the status row is delivered again and the pool views restart
// at the first pool.
int ResetHandle(void* cursor, const char* name) {
  auto* h = static_cast<int32_t*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for %s.~", name);
    return SQL_TABLE_FAILURE;
  }
  *h = 0;
  return 0;
}

void CloseHandle(void* cursor) {
  if (cursor != nullptr) PK_FREE(cursor);
}

}  // namespace

int rvxRVXSTATUS_Open(void*, void*, void** cursor) { return OpenHandle(cursor, "Boolean"); }
int rvxRVXSTATUS_Reset(void* cursor, void*, SqlValue**, int, int) {
  return ResetHandle(cursor, "rvxRVXSTATUS_Reset");
}
int rvxRVXSTATUS_Fetch(void* cursor, void*, SqlValue** row) {
  auto* h = static_cast<int32_t*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXSTATUS_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  // The view has one row. The flag is set before the settings are looked up, so a call that finds
  // none also ends the scan until Reset.
  if (*h != 0) return SQL_NO_MORE_ROWS;
  *h = 1;
  rvxVars* v = rvxGetVars();
  if (v == nullptr || v->options == nullptr) return SQL_NO_MORE_ROWS;
  pkAcquireMutex(&v->mutex);
  const rvxOptionsDesc& o = *v->options;
  SetViewText(row[0], o.planPrefix);
  SetViewText(row[1], o.instrPrefix, "?");
  SetViewText(row[2], o.volPostfix);
  SetViewText(row[3], o.notMountName);
  SetViewText(row[4], o.courierName);
  SetViewText(row[5], o.vaultName);
  if (row[6] != nullptr) row[6]->vector->SetInteger(row[6], o.dbBkExpDays);
  SetViewMessage(row[7], o.checkLabel == 1 ? 23401 : 23402);
  SetViewMessage(row[8], o.fileProcess == 1 ? 23401 : 23402);
  if (row[9] != nullptr) {
    // The length is limited to 500, so the column gets at most that many characters, and the scan
    // for the terminating zero stops there too.
    const size_t n = strnlen(o.cmdFileName, 500);
    if (n == 0) row[9]->vector->SetNull(row[9]);
    else row[9]->vector->FromChar(row[9], o.cmdFileName, static_cast<int>(n));
  }
  if (row[10] != nullptr) row[10]->vector->SetInteger(row[10], o.rpfExpDays);
  pkReleaseMutex(&v->mutex);
  return 0;
}
void rvxRVXSTATUS_Close(void* cursor, void*) { CloseHandle(cursor); }

int rvxRVXPSTGPOOLS_Open(void*, void*, void** cursor) { return OpenHandle(cursor, "int"); }
int rvxRVXPSTGPOOLS_Reset(void* cursor, void*, SqlValue**, int, int) {
  return ResetHandle(cursor, "rvxRVXPSTGPOOLS_Reset");
}
int rvxRVXPSTGPOOLS_Fetch(void* cursor, void*, SqlValue** row) {
  return PoolFetch(cursor, row, true, "rvxRVXPSTGPOOLS_Fetch");
}
void rvxRVXPSTGPOOLS_Close(void* cursor, void*) { CloseHandle(cursor); }

int rvxRVXCSTGPOOLS_Open(void*, void*, void** cursor) { return OpenHandle(cursor, "int"); }
int rvxRVXCSTGPOOLS_Reset(void* cursor, void*, SqlValue**, int, int) {
  return ResetHandle(cursor, "rvxRVXCSTGPOOLS_Reset");
}
// The false makes PoolFetch read the copy pools; otherwise this view works like RVXPSTGPOOLS.
int rvxRVXCSTGPOOLS_Fetch(void* cursor, void*, SqlValue** row) {
  return PoolFetch(cursor, row, false, "rvxRVXCSTGPOOLS_Fetch");
}
void rvxRVXCSTGPOOLS_Close(void* cursor, void*) { CloseHandle(cursor); }
