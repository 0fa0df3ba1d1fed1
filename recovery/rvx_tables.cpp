// The disaster-recovery tables: their install, the component record that the
// server role's start-up fills from "RVX.Attributes", the six locks, the ids
// handed out in blocks of 8, the look-ups between names and ids, the
// association lists, the transaction participant that brings committed
// settings into the record, and the removal of a node's association. See
// recovery/README.md ("Tables, ids and settings").
#include <cstdio>
#include <cstring>
#include <new>

#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"

namespace rvx {

namespace {

constexpr int kIdBlock = 8;
IdTxnHook gIdTxnHook = nullptr;

// The tables in the order of the install, with their counts.
const struct {
  const char* name;
  int columns;
  int keys;
} kTables[] = {
    {kAttributes, 7, 2}, {kMachDef, 14, 5}, {kMachName, 4, 1}, {kMachNode, 4, 2},
    {kRecovMedia, 13, 1}, {kRmMach, 4, 2},  {kMachChar, 5, 2}, {kRecInst, 5, 2},
};

// One row of "RVX.Attributes" as the install writes it.
struct AttrRow {
  const char* name;
  uint32_t type;  // TB_COL_NULL, TB_COL_INT16, TB_COL_INT32, TB_COL_STRING
  int32_t number;
  const char* text;
};
const AttrRow kInstallRows[] = {
    {kHwmMachId, TB_COL_INT32, 1, nullptr},     {kHwmMediaId, TB_COL_INT32, 1, nullptr},
    {kPlanPrefix, TB_COL_NULL, 0, nullptr},     {kInstrPrefix, TB_COL_NULL, 0, nullptr},
    {kVolPostfix, TB_COL_STRING, 0, "@"},       {kPrimPools, TB_COL_NULL, 0, nullptr},
    {kCopyPools, TB_COL_NULL, 0, nullptr},      {kNotMount, TB_COL_STRING, 0, "NOTMOUNTABLE"},
    {kCourier, TB_COL_STRING, 0, "COURIER"},    {kVault, TB_COL_STRING, 0, "VAULT"},
    {kDbBkExpDays, TB_COL_INT32, 60, nullptr},  {kCheckLabel, TB_COL_INT16, 1, nullptr},
    {kFileProcess, TB_COL_INT16, 0, nullptr},   {kCmdFile, TB_COL_NULL, 0, nullptr},
    {kRpfExpDays, TB_COL_INT32, 60, nullptr},
};

void AttrKey(ColumnVector* row, const char* name, int32_t sequence) {
  for (int i = 0; i < kAttrColumns; ++i) row[i] = ColumnVector{};
  row[0] = tbStringColumn(name);
  row[1] = tbInt32Column(sequence);
}

ColumnVector AttrValue(const AttrRow& r) {
  switch (r.type) {
    case TB_COL_INT16: return tbInt16Column(r.number);
    case TB_COL_INT32: return tbInt32Column(r.number);
    case TB_COL_STRING: return tbStringColumn(r.text);
    default: return ColumnVector{};
  }
}

// An install-time insert: 0, or the install's codes 7, 6, 4.
int InsertInstallRow(TableHandle* handle, const AttrRow& r) {
  ColumnVector row[kAttrColumns];
  AttrKey(row, r.name, 1);
  row[2] = AttrValue(r);
  int rc = tbInsert(handle, row);
  if (rc == TB_OK) return 0;
  if (rc == TB_DB_FULL) return 7;
  if (rc == TB_LOG_FULL) return 6;
  outMsgf(102, __FILE__, __LINE__, rc, kAttributes);
  return 4;
}

int TakeLock(tmTxnDesc* transaction, uint32_t type, const char* key, int mode) {
  const uint16_t length = key != nullptr ? static_cast<uint16_t>(std::strlen(key)) : 0;
  return tmLock(transaction, type, 0, key, length, mode, 1) == TM_LOCK_GRANTED ? 0 : -1;
}

// The id fields of one kind.
struct IdKind {
  int32_t rvxVars::*last;
  int32_t rvxVars::*hwm;
  XLatch rvxVars::*latch;
  const char* row;
  int (*lock)(tmTxnDesc*, int);
};
const IdKind kMachIds = {&rvxVars::lastMachId, &rvxVars::hwmMachId, &rvxVars::machIdLatch, kHwmMachId,
                         RvxLockHWMMachId};
const IdKind kMediaIds = {&rvxVars::lastRecovMediaId, &rvxVars::hwmRecovMediaId, &rvxVars::recovMediaIdLatch,
                          kHwmMediaId, RvxLockHWMRecovMediaId};

// Stores the mark `mark` in a transaction of its own: 0, 1, 2, 6, 7.
int StoreMark(const IdKind& k, int32_t mark) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != TM_OK || t == nullptr) {
    OUT_DIAG("Error beginning RVX update transaction.\n");
    return kFailed;
  }
  if (gIdTxnHook != nullptr) gIdTxnHook(t);
  if (k.lock(t, xLock) != 0) {
    tmAbort(t);
    return kFailed;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAttributes, &h);
  if (rc != TB_OK) {
    OUT_DIAG("Error %d opening table %s.\n", rc, kAttributes);
    tmAbort(t);
    return kFailed;
  }
  ColumnVector row[kAttrColumns];
  AttrKey(row, k.row, 1);
  row[2] = tbInt32Column(mark);
  rc = tbUpdate(h, row, 2);
  if (rc != TB_OK) {
    tmAbort(t);
    if (rc == TB_DB_FULL) return kNoDb;
    if (rc == TB_LOG_FULL) return kNoLog;
    OUT_DIAG("Error %d updating table %s.\n", rc, kAttributes);
    return kFailed;
  }
  char tsn[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tsn);
  rc = tmEnd(t);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tsn);
    return kIdAborted;
  }
  outMsgf(107, __FILE__, __LINE__, tsn);
  return kFailed;
}

int AssignId(const IdKind& k, int32_t* id) {
  rvxVars* v = rvxGetVars();
  if (v == nullptr || id == nullptr) return kNotAvailable;
  pkAcquireMutex(&v->mutex);
  AcquireXLatch(&(v->*k.latch), &v->mutex);
  const int32_t next = v->*k.last + 1;
  if (next < v->*k.hwm) {
    v->*k.last = next;
    *id = next;
    ReleaseXLatch(&(v->*k.latch));
    pkReleaseMutex(&v->mutex);
    return 0;
  }
  const int32_t mark = v->*k.hwm;
  pkReleaseMutex(&v->mutex);
  const int rc = StoreMark(k, mark + kIdBlock);
  pkAcquireMutex(&v->mutex);
  if (rc == 0) {
    v->*k.hwm = mark + kIdBlock;
    *id = ++(v->*k.last);
  }
  ReleaseXLatch(&(v->*k.latch));
  pkReleaseMutex(&v->mutex);
  return rc;
}

void FreeOptions(rvxOptionsDesc* o) {
  if (o == nullptr) return;
  if (o->primPools != nullptr) PK_FREE(o->primPools);
  if (o->copyPools != nullptr) PK_FREE(o->copyPools);
  PK_FREE(o);
}

// Puts one stored row into the record: false for an unknown attribute.
bool LoadRow(rvxVars* v, const ColumnVector* row) {
  char name[64];
  tbTextColumn(row[0], name, sizeof name);
  rvxOptionsDesc* o = v->options;
  const ColumnVector& value = row[2];
  auto text = [&](char* target, size_t size) { tbTextColumn(value, target, size); };
  if (std::strcmp(name, kHwmMachId) == 0) {
    v->hwmMachId = tbIntColumn(value, 1);
    v->lastMachId = v->hwmMachId - 1;
  } else if (std::strcmp(name, kHwmMediaId) == 0) {
    v->hwmRecovMediaId = tbIntColumn(value, 1);
    v->lastRecovMediaId = v->hwmRecovMediaId - 1;
  } else if (std::strcmp(name, kPlanPrefix) == 0) {
    text(o->planPrefix, sizeof o->planPrefix);
  } else if (std::strcmp(name, kInstrPrefix) == 0) {
    text(o->instrPrefix, sizeof o->instrPrefix);
  } else if (std::strcmp(name, kCmdFile) == 0) {
    text(o->cmdFileName, sizeof o->cmdFileName);
  } else if (std::strcmp(name, kVolPostfix) == 0) {
    text(o->volPostfix, sizeof o->volPostfix);
  } else if (std::strcmp(name, kNotMount) == 0) {
    text(o->notMountName, sizeof o->notMountName);
  } else if (std::strcmp(name, kCourier) == 0) {
    text(o->courierName, sizeof o->courierName);
  } else if (std::strcmp(name, kVault) == 0) {
    text(o->vaultName, sizeof o->vaultName);
  } else if (std::strcmp(name, kPrimPools) == 0 || std::strcmp(name, kCopyPools) == 0) {
    slist* list = name[4] == 'P' ? &o->primPools : &o->copyPools;
    if (value.type == TB_COL_STRING && value.value > 0) {
      char pool[64];
      text(pool, sizeof pool);
      slist grown = AddString(pool, *list);
      if (grown != nullptr) *list = grown;
    }
  } else if (std::strcmp(name, kDbBkExpDays) == 0) {
    o->dbBkExpDays = tbIntColumn(value, 60);
  } else if (std::strcmp(name, kRpfExpDays) == 0) {
    o->rpfExpDays = tbIntColumn(value, 60);
  } else if (std::strcmp(name, kCheckLabel) == 0) {
    o->checkLabel = static_cast<int16_t>(tbIntColumn(value, 1));
  } else if (std::strcmp(name, kFileProcess) == 0) {
    o->fileProcess = static_cast<int16_t>(tbIntColumn(value, 0));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

ColumnVector TextOrNull(const char* text) {
  if (text == nullptr || text[0] == '\0') return ColumnVector{};
  return tbStringColumn(text);
}

slist CopyList(slist list, bool* failed) {
  *failed = false;
  slist copy = nullptr;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
    slist grown = AddString(list[i], copy);
    if (grown == nullptr) {
      if (copy != nullptr) PK_FREE(copy);
      *failed = true;
      return nullptr;
    }
    copy = grown;
  }
  return copy;
}

int OpenTable(tmTxnDesc* transaction, const char* name, TableHandle** handle, const char* file, int line) {
  int rc = tbOpen(transaction, name, handle);
  if (rc == TB_OK) return 0;
  outMsgf(101, file, line, rc, name);
  return kFailed;
}

int ChangeFailed(int tableCode, int message, const char* name, const char* file, int line) {
  if (tableCode == TB_DB_FULL) return kNoDb;
  if (tableCode == TB_LOG_FULL) return kNoLog;
  outMsgf(message, file, line, tableCode, name);
  return kFailed;
}

int BoundScan(TableHandle* handle, ColumnVector* key, int keys, const char* name, const char* file, int line) {
  if (tbSearchBounds(handle, key, keys, 0, key, keys, 0) == TB_OK) return 0;
  outMsgf(105, file, line, name);
  return kFailed;
}

int NextRow(TableHandle* handle, ColumnVector* row, int columns, char* buffer, size_t size, const char* name,
            const char* file, int line) {
  Clear(row, columns);
  const int rc = tbFetchNext(handle, row, buffer, size);
  if (rc == TB_OK) return 1;
  if (rc == TB_NOT_FOUND) return 0;
  outMsgf(106, file, line, rc, name);
  return -1;
}

int InsertRow(TableHandle* handle, ColumnVector* row, const char* name) {
  const int rc = tbInsert(handle, row);
  return rc == TB_OK ? 0 : RVX_CHANGE_FAILED(rc, 102, name);
}

int DeleteRow(TableHandle* handle, ColumnVector* row, const char* name) {
  const int rc = tbDelete(handle, row, nullptr, 0);
  if (rc == TB_OK) return 0;
  if (rc == TB_LOG_FULL) return kNoLog;
  outMsgf(104, __FILE__, __LINE__, rc, name);
  return kFailed;
}

void Clear(ColumnVector* row, int n) {
  for (int i = 0; i < n; ++i) row[i] = ColumnVector{};
}

std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

int RvxLockGlobalAttr(tmTxnDesc* transaction, int mode) {
  TRACE(TR_RVXSETGA, "Acquiring RVX global attributes lock (%s).\n", tmLockMode(mode));
  if (TakeLock(transaction, kLockGlobalAttr, nullptr, mode) == 0) return 0;
  TRACE(TR_RVXSETGA, "Lock acquisition (%s) failed for RVX global attributes.\n", tmLockMode(mode));
  return -1;
}

int RvxLockUniverse(tmTxnDesc* transaction, int mode) {
  TRACE(TR_RVXMACH, "Acquiring RVX Universe lock (%s).\n", tmLockMode(mode));
  if (TakeLock(transaction, kLockUniverse, nullptr, mode) == 0) return 0;
  TRACE(TR_RVXMACH, "Lock acquisition (%s) failed for RVX Universe.\n", tmLockMode(mode));
  return -1;
}

int RvxLockMachine(tmTxnDesc* transaction, const char* name, int mode) {
  TRACE(TR_RVXMACH, "Acquiring lock (%s) on machine %s.\n", tmLockMode(mode), name);
  if (TakeLock(transaction, kLockMachine, name, mode) == 0) return 0;
  TRACE(TR_RVXMACH, "Lock acquisition (%s) failed for machine name %s.\n", tmLockMode(mode), name);
  return -1;
}

int RvxLockRecovMedia(tmTxnDesc* transaction, const char* name, int mode) {
  TRACE(TR_RVXRECOVMEDIA, "Acquiring lock (%s) on recovery media %s.\n", tmLockMode(mode), name);
  if (TakeLock(transaction, kLockRecovMedia, name, mode) == 0) return 0;
  TRACE(TR_RVXRECOVMEDIA, "Lock acquisition (%s) failed for recovery media name %s.\n", tmLockMode(mode), name);
  return -1;
}

int RvxLockHWMMachId(tmTxnDesc* transaction, int mode) {
  TRACE(TR_RVXMACH, "Acquiring RVX HWM MachId lock (%s).\n", tmLockMode(mode));
  if (TakeLock(transaction, kLockHwmMachId, nullptr, mode) == 0) return 0;
  TRACE(TR_RVXMACH, "Lock acquisition (%s) failed for RVX HWM MachId attribute.\n", tmLockMode(mode));
  return -1;
}

int RvxLockHWMRecovMediaId(tmTxnDesc* transaction, int mode) {
  TRACE(TR_RVXRECOVMEDIA, "Acquiring RVX HWM RecovMediaId lock (%s).\n", tmLockMode(mode));
  if (TakeLock(transaction, kLockHwmMediaId, nullptr, mode) == 0) return 0;
  TRACE(TR_RVXRECOVMEDIA, "Lock acquisition (%s) failed for RVX HWM RecovMediaId attribute.\n", tmLockMode(mode));
  return -1;
}

// ---------------------------------------------------------------------------
// Ids
// ---------------------------------------------------------------------------

int RvxAssignMachId(int32_t* id) { return AssignId(kMachIds, id); }
int RvxAssignRecovMediaId(int32_t* id) { return AssignId(kMediaIds, id); }
void SetIdTxnHookForTest(IdTxnHook hook) { gIdTxnHook = hook; }

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

namespace {

// The id in column `idColumn` of the row that the name keys: 0, `notFound`
// or 7.
template <int Columns>
int IdForName(tmTxnDesc* transaction, const char* table, int idColumn, const char* name, int notFound,
              int32_t* id) {
  TableHandle* h = nullptr;
  if (RVX_OPEN(transaction, table, &h) != 0) return kFailed;
  ColumnVector row[Columns] = {};
  row[0] = tbStringColumn(name);
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return notFound;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  *id = tbIntColumn(row[idColumn], 0);
  return 0;
}

// The name (cut to `size` bytes) of the row whose id column holds `id`,
// found by a scan: 0, or 7 when no row has it.
template <int Columns>
int NameForId(tmTxnDesc* transaction, const char* table, int idColumn, int nameColumn, int32_t id, char* name,
              size_t size) {
  name[0] = '\0';
  TableHandle* h = nullptr;
  if (RVX_OPEN(transaction, table, &h) != 0) return kFailed;
  if (RVX_BOUND(h, nullptr, 0, table) != 0) return kFailed;
  ColumnVector row[Columns];
  char buffer[TB_ROW_BUFFER_SIZE];
  while (RVX_NEXT(h, row, Columns, buffer, table) > 0) {
    if (tbIntColumn(row[idColumn], 0) != id) continue;
    tbTextColumn(row[nameColumn], name, size);
    return 0;
  }
  return kFailed;
}

}  // namespace

int rvxGetMachId(tmTxnDesc* transaction, const char* name, int32_t* id) {
  return IdForName<kMachNameColumns>(transaction, kMachName, 1, name, kNoMachine, id);
}

int RvxGetMachNameForId(tmTxnDesc* transaction, int32_t id, char* name) {
  return NameForId<kMachNameColumns>(transaction, kMachName, 1, 0, id, name, 65);
}

int RvxGetRecovMediaId(tmTxnDesc* transaction, const char* name, int32_t* id) {
  return IdForName<kMediaColumns>(transaction, kRecovMedia, rmId, name, kNoMedia, id);
}

int RvxRecovMediaNameForId(tmTxnDesc* transaction, int32_t id, char* name) {
  return NameForId<kMediaColumns>(transaction, kRecovMedia, rmId, rmName, id, name, 31);
}

int RvxMatchMachines(tmTxnDesc* transaction, char* list, int32_t** ids, int32_t* count) {
  *ids = nullptr;
  *count = 0;
  StrUpper(list);
  EncodePattern(list, static_cast<int>(std::strlen(list)));
  TableHandle* h = nullptr;
  if (RVX_OPEN(transaction, kMachName, &h) != 0) return kFailed;
  if (RVX_BOUND(h, nullptr, 0, kMachName) != 0) return kFailed;
  int32_t capacity = 0;
  ColumnVector row[kMachNameColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    for (ColumnVector& c : row) c = ColumnVector{};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kMachName);
      if (*ids != nullptr) PK_FREE(*ids);
      *ids = nullptr;
      *count = 0;
      return kFailed;
    }
    const char* name = static_cast<const char*>(row[0].pointer);
    const int length = row[0].type == TB_COL_STRING ? static_cast<int>(row[0].value) : 0;
    bool matched = false;
    for (const char* item = list; !matched && item != nullptr && *item != '\0';) {
      const char* comma = std::strchr(item, ',');
      int itemLength = comma != nullptr ? static_cast<int>(comma - item) : static_cast<int>(std::strlen(item));
      const char* start = item;
      while (itemLength > 0 && *start == ' ') ++start, --itemLength;
      while (itemLength > 0 && start[itemLength - 1] == ' ') --itemLength;
      if (itemLength > 0 && Match(name != nullptr ? name : "", length, start, itemLength)) matched = true;
      item = comma != nullptr ? comma + 1 : nullptr;
    }
    if (!matched) continue;
    if (*count == capacity) {
      auto* grown = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(capacity + 100)));
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "machine id array", static_cast<int>(sizeof(int32_t) * (capacity + 100)));
        if (*ids != nullptr) PK_FREE(*ids);
        *ids = nullptr;
        *count = 0;
        return kFailed;
      }
      if (*ids != nullptr) {
        std::memcpy(grown, *ids, sizeof(int32_t) * static_cast<size_t>(*count));
        PK_FREE(*ids);
      }
      *ids = grown;
      capacity += 100;
    }
    (*ids)[(*count)++] = tbIntColumn(row[1], 0);
  }
}

namespace {

// Adds the names that `name` gives for column `idColumn` of each row of
// `table` whose column `keyColumn` holds `key` (`bounded`: the rows of the
// key's prefix only).
int AddAssociated(tmTxnDesc* transaction, slist* list, int32_t* count, const char* table, int32_t key,
                  int keyColumn, int idColumn, bool bounded, const char* failure,
                  int (*name)(tmTxnDesc*, int32_t, char*)) {
  TableHandle* h = nullptr;
  if (RVX_OPEN(transaction, table, &h) != 0) return kFailed;
  ColumnVector bound = tbInt32Column(key);
  if (RVX_BOUND(h, bounded ? &bound : nullptr, bounded ? 1 : 0, table) != 0) return kFailed;
  ColumnVector row[kPairColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(h, row, kColumnsOf(row), buffer, table);
    if (next == 0) return 0;
    if (next < 0) return kFailed;
    if (tbIntColumn(row[keyColumn], 0) != key) continue;
    const int32_t id = tbIntColumn(row[idColumn], 0);
    char text[ADM_NODE_NAME_MAX + 1] = {};
    if (name(transaction, id, text) != 0 || text[0] == '\0') {
      OUT_DIAG(failure, static_cast<int>(id));
      return kFailed;
    }
    slist grown = AddString(text, *list);
    if (grown == nullptr) return kNoMemory;
    *list = grown;
    ++*count;
  }
}

int NodeName(tmTxnDesc* transaction, int32_t id, char* name) { return admNodeNameForId(transaction, id, name); }

}  // namespace

int RvxGetAssociatedNodes(tmTxnDesc* transaction, slist* list, int32_t* count, const ColumnVector* machRow) {
  return AddAssociated(transaction, list, count, kMachNode, tbIntColumn(machRow[mdId], 0), 0, 1, true,
                       "Unable to get node name for nodeid %d\n", NodeName);
}

int RvxGetAssociatedRecovMedia(tmTxnDesc* transaction, slist* list, int32_t* count, const ColumnVector* machRow) {
  return AddAssociated(transaction, list, count, kRmMach, tbIntColumn(machRow[mdId], 0), 0, 1, true,
                       "Unable to get recovery media name for recmediaid %d\n", RvxRecovMediaNameForId);
}

int RvxGetAssociatedMachines(tmTxnDesc* transaction, slist* list, int32_t* count, const ColumnVector* mediaRow) {
  return AddAssociated(transaction, list, count, kRmMach, tbIntColumn(mediaRow[rmId], 0), 1, 0, false,
                       "Unable to get machine name for machineid %d\n", RvxGetMachNameForId);
}

int RvxCmpStrPtrs(const void* a, const void* b) {
  return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

namespace {

int DelLines(tmTxnDesc* transaction, const char* table, const char* name, int32_t id, int none, int trace,
             const char* deleted, const char* notFound) {
  TableHandle* h = nullptr;
  if (RVX_OPEN(transaction, table, &h) != 0) return kFailed;
  ColumnVector key = tbInt32Column(id);
  if (RVX_BOUND(h, &key, 1, table) != 0) return kFailed;
  int count = 0;
  ColumnVector row[kLineColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(h, row, kColumnsOf(row), buffer, table);
    if (next == 0) break;
    if (next < 0) return kFailed;
    ColumnVector del[kLineColumns] = {row[0], row[1]};
    int rc = tbDelete(h, del, nullptr, 0);
    if (rc == TB_LOG_FULL) return kNoLog;
    if (rc != TB_OK) {
      outMsgf(104, __FILE__, __LINE__, rc, table);
      return kFailed;
    }
    ++count;
  }
  if (count > 0) {
    TRACE(trace, deleted, name);
    return 0;
  }
  TRACE(trace, notFound, name);
  return none;
}

int LineExists(tmTxnDesc* transaction, const char* table, int32_t id) {
  TableHandle* h = nullptr;
  if (RVX_OPEN(transaction, table, &h) != 0) return kFailed;
  ColumnVector row[kLineColumns] = {tbInt32Column(id)};
  char buffer[TB_ROW_BUFFER_SIZE];
  return tbAbbrev(h, row, 1, buffer, sizeof buffer) == TB_OK ? 1 : 0;
}

}  // namespace

int RvxDelMachChars(tmTxnDesc* transaction, const char* name, int32_t id) {
  return DelLines(transaction, kMachChar, name, id, kNoChars, TR_RVXMACHCHAR,
                  "Machine characteristics records deleted for machine %s\n",
                  "Machine characteristics not found for machine %s\n");
}

int RvxDelMachRecovInsts(tmTxnDesc* transaction, const char* name, int32_t id) {
  return DelLines(transaction, kRecInst, name, id, kNoRecInst, TR_RVXRECOVINST,
                  "Machine recovery instructions records deleted for machine %s\n",
                  "Machine recovery instructions records not found for machine %s\n");
}

int RvxMachCharExist(tmTxnDesc* transaction, int32_t id) { return LineExists(transaction, kMachChar, id); }
int RvxMachRecovInstExist(tmTxnDesc* transaction, int32_t id) { return LineExists(transaction, kRecInst, id); }

// ---------------------------------------------------------------------------
// Transaction participant
// ---------------------------------------------------------------------------

namespace {

void FreeTxnData(rvxTxnData* d) {
  if (d->primPools != nullptr) PK_FREE(d->primPools);
  if (d->copyPools != nullptr) PK_FREE(d->copyPools);
  PK_FREE(d);
}

int rvxPrepareTxn(tmTxnDesc*, void*, int) { return tmVoteCommit; }

// Replaces a cached list by a copy of the pending one (an empty one leaves
// the cached list empty).
void ReplaceList(slist* cached, slist pending) {
  if (*cached != nullptr) PK_FREE(*cached);
  *cached = nullptr;
  bool failed = false;
  *cached = CopyList(pending, &failed);
  if (failed) OUT_DIAG("Insufficient memory to copy an RVX storage pool list.~");
}

int rvxEndTxn(tmTxnDesc*, void* data, int outcome) {
  auto* d = static_cast<rvxTxnData*>(data);
  if (d == nullptr) return 0;
  rvxVars* v = rvxGetVars();
  if (outcome == TM_OUTCOME_COMMIT && v != nullptr && v->options != nullptr) {
    pkAcquireMutex(&v->mutex);
    rvxOptionsDesc* o = v->options;
    if (d->planPrefixChanged) StrCopyCut(o->planPrefix, sizeof o->planPrefix, d->planPrefix);
    if (d->instrPrefixChanged) StrCopyCut(o->instrPrefix, sizeof o->instrPrefix, d->instrPrefix);
    if (d->volPostfixChanged) StrCopyCut(o->volPostfix, sizeof o->volPostfix, d->volPostfix);
    if (d->primPoolsChanged) ReplaceList(&o->primPools, d->primPools);
    if (d->copyPoolsChanged) ReplaceList(&o->copyPools, d->copyPools);
    if (d->notMountChanged) StrCopyCut(o->notMountName, sizeof o->notMountName, d->notMountName);
    if (d->courierChanged) StrCopyCut(o->courierName, sizeof o->courierName, d->courierName);
    if (d->vaultChanged) StrCopyCut(o->vaultName, sizeof o->vaultName, d->vaultName);
    if (d->dbBkExpDaysChanged) o->dbBkExpDays = d->dbBkExpDays;
    if (d->checkLabelChanged) o->checkLabel = d->checkLabel;
    if (d->fileProcessChanged) o->fileProcess = d->fileProcess;
    if (d->cmdFileChanged) StrCopyCut(o->cmdFileName, sizeof o->cmdFileName, d->cmdFileName);
    if (d->rpfExpDaysChanged) o->rpfExpDays = d->rpfExpDays;
    pkReleaseMutex(&v->mutex);
  }
  FreeTxnData(d);
  return 0;
}

}  // namespace

rvxTxnData* RvxParticipate(tmTxnDesc* transaction) {
  if (transaction == nullptr) return nullptr;
  if (void* known = tmGetAnchor(TM_PARTICIPANT_RVX, transaction)) return static_cast<rvxTxnData*>(known);
  auto* d = static_cast<rvxTxnData*>(PK_ALLOC(sizeof(rvxTxnData)));
  if (d == nullptr) return nullptr;
  std::memset(d, 0, sizeof *d);
  if (tmParticipate(TM_PARTICIPANT_RVX, transaction, d, rvxPrepareTxn, rvxEndTxn) != TM_OK) {
    PK_FREE(d);
    return nullptr;
  }
  return d;
}

void DropVarsForTest() {
  auto* v = static_cast<rvxVars*>(pkGetAnchor(ANCHOR_DRP));
  if (v == nullptr) return;
  pkSetAnchor(ANCHOR_DRP, nullptr);
  FreeOptions(v->options);
  DestroyXLatch(&v->machIdLatch);
  DestroyXLatch(&v->recovMediaIdLatch);
  pkDestroyMutex(&v->mutex);
  PK_FREE(v);
}

}  // namespace rvx

using namespace rvx;

// ---------------------------------------------------------------------------
// Install and start-up
// ---------------------------------------------------------------------------

int rvxInstall(tmTxnDesc* transaction, int noRows) {
  for (size_t i = 0; i < sizeof kTables / sizeof kTables[0]; ++i) {
    int rc = tbCreate(transaction, kTables[i].name, kTables[i].columns, kTables[i].keys, 0);
    if (rc != TB_OK) {
      outMsgf(100, __FILE__, __LINE__, rc, kTables[i].name);
      return -1;
    }
    if (i != 0 || noRows != 0) continue;
    TableHandle* h = nullptr;
    if ((rc = tbOpen(transaction, kAttributes, &h)) != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
      return -1;
    }
    for (const AttrRow& r : kInstallRows)
      if ((rc = InsertInstallRow(h, r)) != 0) return rc;
  }
  return 0;
}

rvxVars* rvxGetVars() { return static_cast<rvxVars*>(pkGetAnchor(ANCHOR_DRP)); }

int rvxInit() {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != TM_OK || t == nullptr) {
    OUT_DIAG("Unable to begin RVX transaction.\n");
    return -1;
  }
  TableHandle* h = nullptr;
  if (tbOpen(t, kAttributes, &h) != TB_OK && rvxInstall(t, 0) != 0) {
    tmAbort(t);
    return -1;
  }
  if (rvxGetVars() == nullptr) {
    auto* v = static_cast<rvxVars*>(PK_ALLOC(sizeof(rvxVars)));
    if (v == nullptr) {
      OUT_DIAG("Insufficient memory to initialize rvx component.~");
      tmAbort(t);
      return -1;
    }
    std::memset(v, 0, sizeof *v);
    pkCreateMutex(&v->mutex);
    CreateXLatch(&v->machIdLatch);
    CreateXLatch(&v->recovMediaIdLatch);
    v->options = static_cast<rvxOptionsDesc*>(PK_ALLOC(sizeof(rvxOptionsDesc)));
    if (v->options == nullptr) {
      OUT_DIAG("Insufficient memory to initialize RVX options descriptor.~");
      DestroyXLatch(&v->machIdLatch);
      DestroyXLatch(&v->recovMediaIdLatch);
      pkDestroyMutex(&v->mutex);
      PK_FREE(v);
      tmAbort(t);
      return -1;
    }
    std::memset(v->options, 0, sizeof *v->options);
    pkSetAnchor(ANCHOR_DRP, v);
  }
  rvxVars* v = rvxGetVars();
  int rc = tbOpen(t, kAttributes, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
    tmAbort(t);
    return -1;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kAttributes);
    tmAbort(t);
    return -1;
  }
  bool sawCmdFile = false, sawNotMount = false, sawRpfExp = false;
  ColumnVector row[kAttrColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  pkAcquireMutex(&v->mutex);
  for (;;) {
    for (ColumnVector& c : row) c = ColumnVector{};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc != TB_OK) break;
    if (!LoadRow(v, row)) {
      OUT_DIAG("Invalid row in RVX Global Attribute Table encountered.  Run ZOZUZAR AUDITDB RVX command.\n");
      continue;
    }
    char name[64];
    tbTextColumn(row[0], name, sizeof name);
    sawCmdFile = sawCmdFile || std::strcmp(name, kCmdFile) == 0;
    sawNotMount = sawNotMount || std::strcmp(name, kNotMount) == 0;
    sawRpfExp = sawRpfExp || std::strcmp(name, kRpfExpDays) == 0;
  }
  pkReleaseMutex(&v->mutex);
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAttributes);
    tmAbort(t);
    return -1;
  }
  // Rows that the tables of earlier levels lack.
  const AttrRow added[] = {{kCmdFile, TB_COL_NULL, 0, nullptr},
                           {kNotMount, TB_COL_STRING, 0, "NOTMOUNTABLE"},
                           {kRpfExpDays, TB_COL_INT32, 60, nullptr}};
  const bool seen[] = {sawCmdFile, sawNotMount, sawRpfExp};
  for (int i = 0; i < 3; ++i) {
    if (seen[i]) continue;
    if (InsertInstallRow(h, added[i]) != 0) {
      tmAbort(t);
      return -1;
    }
    pkAcquireMutex(&v->mutex);
    if (i == 0) v->options->cmdFileName[0] = '\0';
    if (i == 1) StrCopyCut(v->options->notMountName, sizeof v->options->notMountName, "NOTMOUNTABLE");
    if (i == 2) v->options->rpfExpDays = 60;
    pkReleaseMutex(&v->mutex);
  }
  char tsn[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tsn);
  rc = tmEnd(t);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) outMsgf(2183, tsn);
  else outMsgf(107, __FILE__, __LINE__, tsn);
  return -1;
}

int32_t rvxGetRPFexpDays() {
  rvxVars* v = rvxGetVars();
  if (v == nullptr || v->options == nullptr) return 60;
  pkAcquireMutex(&v->mutex);
  const int32_t days = v->options->rpfExpDays;
  pkReleaseMutex(&v->mutex);
  return days;
}

int rvxDayOfYear(int year, int month, int day) {
  static const int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int result = day;
  for (int m = 1; m < month && m <= 12; ++m) result += kLengths[m - 1] + (m == 2 && leap ? 1 : 0);
  return result;
}

// ---------------------------------------------------------------------------
// Removing a node
// ---------------------------------------------------------------------------

int rvxDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* nodeName) {
  if (RvxLockUniverse(transaction, ixLock) != 0) return 17;
  TableHandle* h = nullptr;
  int rc = tbOpen(transaction, kMachNode, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kMachNode);
    return 4;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kMachNode);
    return 4;
  }
  ColumnVector row[kPairColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(h, row, kColumnsOf(row), buffer, kMachNode);
    if (next == 0) return 0;
    if (next < 0) return 4;
    if (tbIntColumn(row[1], 0) != nodeId) continue;
    const int32_t machId = tbIntColumn(row[0], 0);
    char machine[65] = {};
    if (RvxGetMachNameForId(transaction, machId, machine) != 0) {
      OUT_DIAG("Unable to get machine name for machine id %d\n", static_cast<int>(machId));
      return 4;
    }
    if (RvxLockMachine(transaction, machine, xLock) != 0) return 17;
    ColumnVector del[kPairColumns] = {tbInt32Column(machId), tbInt32Column(nodeId)};
    rc = tbDelete(h, del, nullptr, 0);
    if (rc == TB_LOG_FULL) return 6;
    if (rc != TB_OK) {
      outMsgf(104, __FILE__, __LINE__, rc, kMachNode);
      return 4;
    }
    TRACE(TR_RVXMACH, "Deleting association of node %s to machine %s.\n", nodeName != nullptr ? nodeName : "",
          machine);
    return 0;
  }
}
