// The device class catalogue: SS.Classes rows, class ids across the mark,
// define, update and delete with the device layer's commit or drop at the
// end of the transaction, queries, and the helpers that the pool and volume
// catalogue share (table failures, the marks' own transactions, patterns).
// See storage/README.md ("Device classes").
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

constexpr int kClassCols = 44;
constexpr int kRowBuffer = 8192;

// The payload of the class actions (kinds 7, 8 and 9).
struct ClassAction {
  char name[SS_CLASS_NAME_SIZE];
  int32_t classId;
  int32_t built;  // the device layer built `descriptor`
  void* descriptor;
};

ClassAction* NewClassAction(ssTxnDesc* d, int kind, const char* name, int32_t classId) {
  ssAction* a = SsGetAction(d, kind);
  if (a == nullptr) return nullptr;
  auto* p = static_cast<ClassAction*>(PK_ALLOC(sizeof(ClassAction)));
  if (p == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssAction", static_cast<int>(sizeof(ClassAction)));
    return nullptr;
  }
  std::memset(p, 0, sizeof *p);
  std::snprintf(p->name, sizeof p->name, "%s", name);
  p->classId = classId;
  a->payload = p;
  return p;
}

// Puts the attribute items into columns 4 to 35 of `row`: 0, or 267 after
// the diagnostic for an item whose index or length does not fit its place.
int PlaceItems(ColumnVector* row, DevClassAttrib* items, int count) {
  for (int i = 0; i < count; ++i) {
    const DevClassAttrib& a = items[i];
    if (a.index < 0 || a.index >= SS_CLASS_ATTRIBS || a.length < 0 || a.length > SS_CLASS_ATTRIB_BYTES ||
        (a.length > 0 && a.value == nullptr)) {
      OUT_DIAG("Invalid device class attribute string; Index=%d, DataLen=%d MaxLength=%d (index %d).~", a.index,
               a.length, SS_CLASS_ATTRIB_BYTES, i);
      return SS_INTERNAL;
    }
    row[4 + a.index] = tbBytesColumn(a.value, static_cast<size_t>(a.length));
  }
  return 0;
}

bool ConvertNeeded() { return !pkIsServerRole() && smCanOurEndianGetAlong() == 0; }

int LockFailed() { return SS_LOCK_REFUSED; }

// Joins the transaction with a class action of the kind (define or update)
// and has the device layer build the class from the items; the descriptor
// built stays with the action and goes to *built. Where this agent's byte
// order differs from the server's, the items are converted after. 0,
// SS_MEMORY or SS_INTERNAL.
int BuildClass(tmTxnDesc* transaction, int kind, const char* className, int32_t classId, DevClassAttrib* items,
               int count, void** built) {
  ssTxnDesc* d = ss::Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  ClassAction* action = NewClassAction(d, kind, className, classId);
  if (action == nullptr) return SS_MEMORY;
  const SsNeighbourVector& n = ss::Neighbours();
  *built = nullptr;
  int rc = kind == SS_ACT_DEFINE_CLASS ? n.pvrDefineDevClass(classId, className, items, count, built)
                                       : n.pvrUpdateDevClass(classId, items, count, built);
  if (rc != 0) return rc == 20 ? SS_MEMORY : SS_INTERNAL;
  action->built = 1;
  action->descriptor = *built;
  if (ConvertNeeded() && n.pvrConvDevClassAttribs(items, count) != 0) {
    OUT_DIAG("Error converting attributes of device class %d.~", classId);
    return SS_INTERNAL;
  }
  return 0;
}

void EndDefineDevClass(ssAction* a, int outcome) {
  auto* p = static_cast<ClassAction*>(a->payload);
  if (p == nullptr) return;
  if (p->built != 0) ss::Neighbours().pvrEndDefineDevClass(p->classId, p->descriptor, outcome == TM_OUTCOME_COMMIT);
  PK_FREE(p);
}

void EndDeleteDevClass(ssAction* a, int outcome) {
  auto* p = static_cast<ClassAction*>(a->payload);
  if (p == nullptr) return;
  if (outcome == TM_OUTCOME_COMMIT) ss::Neighbours().pvrCommitDeleteDevClass(p->classId);
  PK_FREE(p);
}

void EndUpdateDevClass(ssAction* a, int outcome) {
  auto* p = static_cast<ClassAction*>(a->payload);
  if (p == nullptr) return;
  const SsNeighbourVector& n = ss::Neighbours();
  if (outcome == TM_OUTCOME_COMMIT) n.asUpdateDevClass(p->classId);
  if (p->built != 0) n.pvrEndUpdateDevClass(p->classId, p->descriptor, outcome == TM_OUTCOME_COMMIT);
  PK_FREE(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the catalogue operations
// ---------------------------------------------------------------------------

namespace ss {

int TableFailure(const char* file, int line, int number, int rc, const char* table) {
  if (rc == TB_DB_FULL) return SS_DB_FULL;
  if (rc == TB_LOG_FULL) return SS_LOG_FULL;
  outMsgf(number, file, line, rc, table);
  return SS_INTERNAL;
}

int EndOwnTxn(tmTxnDesc* txn) {
  char tid[TM_TSN_TEXT_SIZE];
  tid[0] = '\0';
  tmPrtTid(txn, tid);
  int rc = tmEnd(txn);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return SS_TXN_ABORTED;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return SS_INTERNAL;
}

int RaiseMark(int column, int32_t mark, const char* file, int line) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(file, line, &txn) != 0) {
    OUT_DIAG("Error beginning SS update transaction.\n");
    return SS_INTERNAL;
  }
  if (SsLockGlobalAttr(txn, sixLock) != 0) {
    tmAbort(txn);
    return SS_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (OpenTable(txn, kSsGlobals, &h) != 0) {
    tmAbort(txn);
    return SS_INTERNAL;
  }
  ColumnVector row[8]{};
  row[0] = tbStringColumn(kSsGaKey);
  row[column] = tbInt32Column(mark);
  int rc = tbUpdate(h, row, column);
  if (rc != 0) {
    tmAbort(txn);
    return TableFailure(__FILE__, __LINE__, 103, rc, kSsGlobals);
  }
  return EndOwnTxn(txn);
}

void Today(unsigned char* bytes) {
  PackedDate now{};
  LocalDate(&now);
  DateToBytes(now, bytes);
}

bool NameMatches(const char* name, const char* pattern) {
  if (pattern == nullptr || pattern[0] == '\0') return true;
  std::string encoded(pattern);
  if (EncodePattern(encoded.data(), static_cast<int>(encoded.size())) != 0) return false;
  return Match(name, static_cast<int>(std::strlen(name)), encoded.data(), static_cast<int>(encoded.size())) == 1;
}

ssTxnDesc* Join(tmTxnDesc* txn) {
  ssTxnDesc* d = SsParticipate(txn);
  if (d == nullptr) OUT_DIAG("SS not able to participate in transaction.\n");
  return d;
}

int FetchClassRow(tmTxnDesc* txn, const char* name, tb::CopiedRow* out) {
  TableHandle* h = nullptr;
  if (OpenTable(txn, kSsClasses, &h) != 0) return SS_INTERNAL;
  ColumnVector row[kClassCols]{};
  std::vector<unsigned char> buffer(static_cast<size_t>(SS_CLASS_ATTRIBS) * (SS_CLASS_ATTRIB_BYTES + 16) + kRowBuffer);
  row[0] = tbStringColumn(name);
  int rc = tbFetch(h, row, buffer.data(), static_cast<int>(buffer.size()));
  if (rc == TB_NOT_FOUND) return SS_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSsClasses);
    return SS_INTERNAL;
  }
  if (out != nullptr) out->Take(row);
  return 0;
}

int ChangeClassPoolCount(tmTxnDesc* txn, int32_t classId, int delta) {
  char name[SS_CLASS_NAME_SIZE];
  if (SsGetClassName(txn, classId, name) != 0) {
    OUT_DIAG("Error getting name for device class %d.~", classId);
    return SS_INTERNAL;
  }
  tb::CopiedRow row(kClassCols);
  int rc = FetchClassRow(txn, name, &row);
  if (rc != 0) {
    if (rc == SS_NOT_FOUND) OUT_DIAG("Error getting name for device class %d.~", classId);
    return SS_INTERNAL;
  }
  int32_t count = row.Int(3) + delta;
  if (count < 0) {
    OUT_DIAG("Device class %s pool count went negative.~", name);
    return SS_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (OpenTable(txn, kSsClasses, &h) != 0) return SS_INTERNAL;
  ColumnVector key[kClassCols]{};
  key[0] = tbStringColumn(name);
  rc = tbDelete(h, key, nullptr, 0);
  if (rc != 0) return TableFailure(__FILE__, __LINE__, 104, rc, kSsClasses);
  row.SetInt(3, count);
  rc = tbInsert(h, row.Cols());
  if (rc != 0) return TableFailure(__FILE__, __LINE__, 102, rc, kSsClasses);
  return 0;
}

void ClassActionEnd(ssAction* action, int outcome) {
  switch (action->kind) {
    case SS_ACT_DEFINE_CLASS: EndDefineDevClass(action, outcome); break;
    case SS_ACT_DELETE_CLASS: EndDeleteDevClass(action, outcome); break;
    case SS_ACT_UPDATE_CLASS: EndUpdateDevClass(action, outcome); break;
    default: break;
  }
}

}  // namespace ss

// ---------------------------------------------------------------------------
// Define, delete, update
// ---------------------------------------------------------------------------

int ssDefineDevClass(tmTxnDesc* transaction, const char* administrator, const char* className, int32_t classId,
                     DevClassAttrib* items, int count, void** descriptor) {
  if (descriptor != nullptr) *descriptor = nullptr;
  if (className == nullptr || count < 0 || count > SS_CLASS_ATTRIBS || (count > 0 && items == nullptr)) {
    OUT_DIAG("Invalid device class definition request.~");
    return SS_INTERNAL;
  }
  if (SsLockUniverse(transaction, sixLock) != 0) return LockFailed();
  int rc = ss::FetchClassRow(transaction, className, nullptr);
  if (rc == 0) return SS_CLASS_EXISTS;
  if (rc != SS_NOT_FOUND) return SS_INTERNAL;
  ColumnVector row[kClassCols]{};
  // Every value is checked before anything is handed on.
  rc = PlaceItems(row, items, count);
  if (rc != 0) return rc;
  void* built = nullptr;
  rc = BuildClass(transaction, SS_ACT_DEFINE_CLASS, className, classId, items, count, &built);
  if (rc != 0) return rc;
  unsigned char date[PACKED_DATE_LENGTH];
  ss::Today(date);
  row[0] = tbStringColumn(className);
  row[1] = tbInt32Column(classId);
  row[2] = tbInt16Column(SS_STRATEGY_SEQ);
  row[3] = tbInt32Column(0);
  row[36] = tbInt16Column(1);
  row[37] = tbInt16Column(1);
  row[38] = tbBytesColumn(date, sizeof date);
  row[39] = tbStringColumn(administrator != nullptr ? administrator : "");
  TableHandle* h = nullptr;
  if (ss::OpenTable(transaction, kSsClasses, &h) != 0) return SS_INTERNAL;
  rc = tbInsert(h, row);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsClasses);
  if (descriptor != nullptr) *descriptor = built;
  return 0;
}

namespace {

// Whether an entry of the volume history names the class: 0, 107, 262, 267.
int TestVolHist(tmTxnDesc* transaction, const char* className) {
  int named = 0;
  const int rc = SsRoadDevClassInVolHist(transaction, className, &named);
  if (rc == 5) return SS_LOCK_REFUSED;
  if (rc != 0) return SS_INTERNAL;
  return named != 0 ? SS_IN_VOLHIST : 0;
}

}  // namespace

int ssDeleteDevClass(tmTxnDesc* transaction, const char* className) {
  if (className == nullptr) return SS_NOT_FOUND;
  if (SsLockUniverse(transaction, sixLock) != 0) return LockFailed();
  tb::CopiedRow row(kClassCols);
  int rc = ss::FetchClassRow(transaction, className, &row);
  if (rc != 0) return rc;
  if (row.Int(36) != 1) return SS_NOT_DELETABLE;
  if (row.Int(3) != 0) return SS_IN_USE;
  rc = TestVolHist(transaction, className);
  if (rc != 0) return rc;
  ssTxnDesc* d = ss::Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  ClassAction* action = NewClassAction(d, SS_ACT_DELETE_CLASS, className, row.Int(1));
  if (action == nullptr) return SS_MEMORY;
  action->built = 1;
  TableHandle* h = nullptr;
  if (ss::OpenTable(transaction, kSsClasses, &h) != 0) return SS_INTERNAL;
  ColumnVector key[kClassCols]{};
  key[0] = tbStringColumn(className);
  rc = tbDelete(h, key, nullptr, 0);
  if (rc == TB_LOG_FULL) return SS_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kSsClasses);
    return SS_INTERNAL;
  }
  return 0;
}

int ssUpdateDevClass(tmTxnDesc* transaction, const char* administrator, const char* className,
                     DevClassAttrib* items, int count, void** descriptor) {
  if (descriptor != nullptr) *descriptor = nullptr;
  if (className == nullptr || count < 0 || count > SS_CLASS_ATTRIBS || (count > 0 && items == nullptr)) {
    OUT_DIAG("Invalid device class update request.~");
    return SS_INTERNAL;
  }
  if (SsLockUniverse(transaction, sixLock) != 0) return LockFailed();
  // The row is read and judged before it is taken out, so that a refusal
  // changes nothing.
  tb::CopiedRow row(kClassCols);
  int rc = ss::FetchClassRow(transaction, className, &row);
  if (rc != 0) return rc;
  if (row.Int(37) != 1) return SS_NOT_UPDATABLE;
  ColumnVector placed[kClassCols]{};
  rc = PlaceItems(placed, items, count);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  if (ss::OpenTable(transaction, kSsClasses, &h) != 0) return SS_INTERNAL;
  ColumnVector key[kClassCols]{};
  key[0] = tbStringColumn(className);
  rc = tbDelete(h, key, nullptr, 0);
  if (rc == TB_NOT_FOUND) return SS_NOT_FOUND;
  if (rc == TB_LOG_FULL) return SS_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kSsClasses);
    return SS_INTERNAL;
  }
  int32_t classId = row.Int(1);
  void* built = nullptr;
  rc = BuildClass(transaction, SS_ACT_UPDATE_CLASS, className, classId, items, count, &built);
  if (rc != 0) return rc;
  ColumnVector* out = row.Cols();
  for (int i = 0; i < count; ++i) out[4 + items[i].index] = placed[4 + items[i].index];
  unsigned char date[PACKED_DATE_LENGTH];
  ss::Today(date);
  out[38] = tbBytesColumn(date, sizeof date);
  out[39] = tbStringColumn(administrator != nullptr ? administrator : "");
  rc = tbInsert(h, out);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsClasses);
  if (descriptor != nullptr) *descriptor = built;
  return 0;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

int ssOpenQueryDevClass(tmTxnDesc* transaction, DevClassQuery* query) {
  if (query == nullptr) return SS_INTERNAL;
  query->transaction = transaction;
  query->handle = nullptr;
  if (SsLockUniverse(transaction, sLock) != 0) return SS_LOCK_REFUSED;
  if (ss::OpenTable(transaction, kSsClasses, &query->handle) != 0) return SS_INTERNAL;
  if (ss::ScanWholeTable(query->handle, kSsClasses) != 0) return SS_INTERNAL;
  return 0;
}

int ssGetNextDevClass(DevClassQuery* query) {
  if (query == nullptr || query->handle == nullptr) return SS_END_OF_QUERY;
  std::vector<unsigned char> buffer(static_cast<size_t>(SS_CLASS_ATTRIBS) * (SS_CLASS_ATTRIB_BYTES + 16) + kRowBuffer);
  for (;;) {
    ColumnVector row[kClassCols]{};
    int rc = tbFetchNext(query->handle, row, buffer.data(), static_cast<int>(buffer.size()));
    if (rc == TB_NOT_FOUND) return SS_END_OF_QUERY;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kSsClasses);
      return SS_INTERNAL;
    }
    char name[SS_QUERY_NAME_SIZE];
    tbTextColumn(row[0], name, sizeof name);
    if (!ss::NameMatches(name, query->pattern)) continue;
    std::memcpy(query->name, name, sizeof name);
    query->classId = tbIntColumn(row[1], 0);
    query->strategy = tbIntColumn(row[2], 0);
    query->numPools = tbIntColumn(row[3], 0);
    tbTextColumn(row[39], query->admin, sizeof query->admin);
    std::memset(query->date, 0, sizeof query->date);
    if (row[38].type == TB_COL_STRING && row[38].pointer != nullptr)
      std::memcpy(query->date, row[38].pointer, row[38].value < sizeof query->date ? row[38].value : sizeof query->date);
    int n = 0;
    for (int col = 4; col <= 35; ++col) {
      const ColumnVector& c = row[col];
      if (c.type != TB_COL_STRING || c.value == 0) continue;
      int index = col - 4;
      if (c.value > static_cast<uint32_t>(SS_CLASS_ATTRIB_BYTES)) {
        OUT_DIAG("Invalid device class attribute string; Index=%d, DataLen=%u MaxLength=%d (index %d).~", index,
                 c.value, SS_CLASS_ATTRIB_BYTES, n);
        return SS_INTERNAL;
      }
      std::memcpy(query->values[n], c.pointer, c.value);
      query->items[n] = DevClassAttrib{index, static_cast<int32_t>(c.value), query->values[n]};
      ++n;
    }
    query->numItems = n;
    if (ConvertNeeded() && ss::Neighbours().pvrConvDevClassAttribs(query->items, n) != 0)
      OUT_DIAG("Error converting attributes of device class %d.~", query->classId);
    return 0;
  }
}

void ssCloseQueryDevClass(DevClassQuery* query) {
  if (query != nullptr) query->handle = nullptr;
}

// ---------------------------------------------------------------------------
// Class ids and look-ups
// ---------------------------------------------------------------------------

int ssAssignClassId(int32_t* classId) {
  ssVars* v = SsAnchor();
  if (v == nullptr || classId == nullptr) {
    OUT_DIAG("Storage services are not initialised; no device class id can be assigned.~");
    return SS_INTERNAL;
  }
  pkAcquireMutex(&v->mutex);
  AcquireXLatch(&v->classIdLatch, &v->mutex);
  int rc = 0;
  int32_t id = v->LastClassId + 1;
  if (id <= 0) {
    OUT_DIAG("The device class ids are exhausted (last id %d).~", v->LastClassId);
    rc = SS_INTERNAL;
  } else if (v->utilityMode == 0 && id >= v->HwmClassId) {
    int32_t mark = v->HwmClassId + 1;
    pkReleaseMutex(&v->mutex);
    rc = ss::RaiseMark(1, mark, "ssclass.c", __LINE__);
    pkAcquireMutex(&v->mutex);
    if (rc == 0) v->HwmClassId = mark;
  }
  if (rc == 0) {
    v->LastClassId = id;
    *classId = id;
  }
  ReleaseXLatch(&v->classIdLatch);
  pkReleaseMutex(&v->mutex);
  return rc;
}

int ssGetMaxClassId(int32_t* classId) {
  ssVars* v = SsAnchor();
  int32_t id = 0;
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    id = v->LastClassId;
    pkReleaseMutex(&v->mutex);
  }
  if (classId != nullptr) *classId = id;
  return 0;
}

int ssGetClassId(tmTxnDesc* transaction, const char* deviceClass, int32_t* classId, int lockKind) {
  if (classId != nullptr) *classId = 0;
  ssVars* v = SsAnchor();
  if (v != nullptr && v->utilityMode != 0) return SS_NO_DATABASE;
  if (deviceClass == nullptr) return SS_NOT_FOUND;
  if (SsLockUniverse(transaction, lockKind > 0 ? lockKind : sLock) != 0) return SS_LOCK_REFUSED;
  tb::CopiedRow row(kClassCols);
  int rc = ss::FetchClassRow(transaction, deviceClass, &row);
  if (rc != 0) return rc;
  if (classId != nullptr) *classId = row.Int(1);
  return 0;
}

int ssGetMountLimit(int32_t classId, int32_t* limit, const PvrRemoteSource* remoteSource) {
  if (ss::Neighbours().pvrGetMountLimit(classId, limit, remoteSource) != 0) {
    OUT_DIAG("Error obtaining the mount limit of device class %d.~", static_cast<int>(classId));
    return SS_INTERNAL;
  }
  return 0;
}

void ssNotifyMPAgent() { ss::Neighbours().asNotifyMPAgent(); }
