// Reconciliation between two dates: for a client that holds a file space
// as of an earlier date and wants it as of a later one, the versions to
// restore and the objects to delete. The inactive versions are walked name
// by name, then the active ones, each scan bounded to the file space, the
// state and the object type.
#include <cstring>

#include "inventory/im_access.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"

using namespace im;

namespace {

constexpr int kBackupCols = 19;

// String columns of `col` point into `buffer`, so a byte copy of the struct still refers to the
// source's buffer until its pointers are rebased, as imGetNextPITRecon does.
struct BkRow {
  ColumnVector col[kBackupCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
static_assert(sizeof(BkRow) <= sizeof(PITReconQuery::heldRow), "a query record holds a backup row");

BkRow* RowOf(unsigned char* space) { return reinterpret_cast<BkRow*>(space); }

// A null or non-string column yields an empty string of length 0, never a null pointer, so callers
// can compare or copy the result without a check. They go by the length.
const char* Bytes(const ColumnVector& c, int32_t* length) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) {
    *length = 0;
    return "";
  }
  *length = static_cast<int32_t>(c.value);
  return static_cast<const char*>(c.pointer);
}

// Both comparisons are strict: a date equal to the bound is neither before nor after it.
bool Before(const ColumnVector& date, PackedDate than) { return CmpDate(GetDate(date), than) < 0; }
bool After(const ColumnVector& date, PackedDate than) { return CmpDate(GetDate(date), than) > 0; }

// Current at D: inserted before D and deactivated after it.
bool CurrentAt(const BkRow& row, PackedDate d) { return Before(row.col[8], d) && After(row.col[9], d); }

int GroupType(const BkRow& row) { return IsNull(row.col[16]) ? 0 : tbIntColumn(row.col[16], 0); }

// Whether the node grants the requester a rule that opens every backup
// version of the file space: 0, 13, or a look-up's code.
int EverythingRule(tmTxnDesc* txn, const PITReconQuery* q) {
  uint8_t delimiter = 0;
  int rc = ImGetFsDirDelimiter(txn, q->nodeId, q->fsId, &delimiter);
  if (rc != 0) {
    OUT_DIAG("Error %d getting directory delimiter for fsId %d, nodeId %d.~", rc, q->fsId, q->nodeId);
    return rc;
  }
  // The pattern is built at run time because the delimiter belongs to the file space. A rule
  // qualifies only if its high-level pattern is exactly these three bytes; a narrower pattern
  // would not cover every name.
  const char everyHl[3] = {static_cast<char>(delimiter), 24, static_cast<char>(delimiter)};
  ImAuthQuery rules{};
  rules.nodeId = q->nodeId;
  rules.owner = "";
  rules.ownerLength = 0;
  rc = imOpenAuthQuery(txn, &rules);
  if (rc != 0) {
    OUT_DIAG("Error %d opening authorization query.~", rc);
    return rc;
  }
  // Refusal is the default. Whatever nonzero code ends the loop, the answer stays IM_NO_RULE
  // unless a rule has passed every test below.
  int result = IM_NO_RULE;
  while (imGetNextAuth(&rules) == 0) {
    const ImAuthRule& r = rules.rule;
    // A rule with file space 0 counts for whichever file space is queried; otherwise the ids must
    // be equal.
    if (r.nodeId != q->nodeId || r.ownerLength != 0 || r.ruleType != 1 || (r.fsId != 0 && r.fsId != q->fsId))
      continue;
    if (r.hlLength != 3 || std::memcmp(r.hlPattern, everyHl, 3) != 0) continue;
    if (r.llLength != 1 || r.llPattern[0] != 24) continue;
    if (r.nodePatternLength != q->sessNodeNameLength ||
        std::memcmp(r.nodePattern, q->sessNodeName, static_cast<size_t>(r.nodePatternLength)) != 0)
      continue;
    // The user pattern may be empty or the single byte 24; a rule for particular users is not
    // enough.
    if (r.userPatternLength != 0 && !(r.userPatternLength == 1 && r.userPattern[0] == 24)) continue;
    result = 0;
    break;
  }
  imCloseAuthQuery(&rules);
  return result;
}

// On a failed open *h is null, but after a failed bounds call it still holds the open scan, which
// the caller must release through CloseScans.
int OpenScan(tmTxnDesc* txn, const PITReconQuery* q, int state, TableHandle** h) {
  int rc = tbOpenScan(txn, kBackupObjects, h);
  if (rc != 0) {
    *h = nullptr;
    outMsgf(101, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  ColumnVector key[4];
  Int32(key[0], q->nodeId);
  Int32(key[1], q->fsId);
  Int8(key[2], static_cast<uint8_t>(state));
  Int8(key[3], q->objType);
  // The same four-column key is both the lower and the upper bound, so the scan sees just the rows
  // of this node, file space, state and object type. Within it rows differ by name first, which
  // keeps the versions of one name adjacent.
  if (tbSearchBounds(*h, key, 4, 0, key, 4, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  return 0;
}

// Nulling the pointers makes a second call harmless, and null ones are skipped, so this also
// serves an open that got only one scan.
void CloseScans(PITReconQuery* q) {
  if (q->inactiveScan != nullptr) tbCloseScan(q->transaction, q->inactiveScan);
  if (q->activeScan != nullptr) tbCloseScan(q->transaction, q->activeScan);
  q->inactiveScan = q->activeScan = nullptr;
}

// A fetch of the scan that skips unresolved groups: 0, 2 at the end, 19.
int FetchRow(TableHandle* h, BkRow* row) {
  int rc;
  while ((rc = tbFetchNext(h, row->col, row->buffer, sizeof row->buffer)) == 0)
    if (GroupType(*row) != 255) return 0;
  if (rc == TB_NOT_FOUND) return rc;
  outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
  return IM_INTERNAL;
}

// Lengths are compared first, so memcmp never reads past either name. The type needs no comparison
// because the scan is bounded to one.
bool SameName(const PITReconQuery* q, const BkRow& row) {
  int32_t hl = 0, ll = 0;
  const char* h = Bytes(row.col[4], &hl);
  const char* l = Bytes(row.col[5], &ll);
  return hl == q->nameHlLength && ll == q->nameLlLength && std::memcmp(h, q->nameHl, static_cast<size_t>(hl)) == 0 &&
         std::memcmp(l, q->nameLl, static_cast<size_t>(ll)) == 0;
}

// The name is copied into the query because the next fetch overwrites the row it came from. The
// flags describe one name and must start clear, or an earlier name's versions would decide this
// one's outcome.
void StartName(PITReconQuery* q, const BkRow& row) {
  int32_t hl = 0, ll = 0;
  const char* h = Bytes(row.col[4], &hl);
  const char* l = Bytes(row.col[5], &ll);
  q->nameHlLength = hl < static_cast<int32_t>(sizeof q->nameHl) ? hl : static_cast<int32_t>(sizeof q->nameHl);
  q->nameLlLength = ll < static_cast<int32_t>(sizeof q->nameLl) ? ll : static_cast<int32_t>(sizeof q->nameLl);
  std::memcpy(q->nameHl, h, static_cast<size_t>(q->nameHlLength));
  std::memcpy(q->nameLl, l, static_cast<size_t>(q->nameLlLength));
  q->nameType = static_cast<uint8_t>(tbIntColumn(row.col[3], 0));
  q->haveName = 1;
  q->reported = 0;
  q->currentAtFrom = q->currentAtTo = 0;
}

// The end of a name's inactive versions: 1 with a kind-1 response when the
// object existed at the earlier date and not at the later one, 0 when not,
// or 19.
int EndOfName(PITReconQuery* q) {
  if (!q->haveName) return 0;
  // Cleared before any return, so a name is settled once and the caller's next step is StartName.
  q->haveName = 0;
  if (!q->reportDeleted || q->reported || !q->currentAtFrom || q->currentAtTo) return 0;
  // A new active version inserted before the later date means the object
  // exists then.
  BkRow active;
  std::memset(active.col, 0, sizeof active.col);
  Int32(active.col[0], q->nodeId);
  Int32(active.col[1], q->fsId);
  Int8(active.col[2], 1);
  Int8(active.col[3], q->nameType);
  Text(active.col[4], q->nameHl, q->nameHlLength);
  Text(active.col[5], q->nameLl, q->nameLlLength);
  TableHandle* h = nullptr;
  int rc = tbOpen(q->transaction, kBackupObjects, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  rc = tbAbbrev(h, active.col, 6, active.buffer, sizeof active.buffer);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  // Example with dates 3 and 8: a version inserted on 1 and deactivated on 5 was current at 3 but
  // not at 8. An active version inserted on 6 means the object exists at 8, so nothing is
  // reported; with none, or one inserted on 9, the deletion is.
  if (rc == 0 && Before(active.col[8], q->toDate)) return 0;
  PITReconResponse& r = q->response;
  std::memset(&r, 0, sizeof r);
  r.kind = 1;
  r.objType = q->nameType;
  // The names point into the query's own copy, which the next StartName overwrites, so the
  // response holds only until the next call.
  r.hlName = q->nameHl;
  r.hlLength = q->nameHlLength;
  r.llName = q->nameLl;
  r.llLength = q->nameLlLength;
  r.objInfo = r.baseObjInfo = "";
  return 1;
}

// Fills the response with pointers into `row`, and into baseSpace for a base object, so both must
// stay unchanged while the caller uses it.
int Restore(PITReconQuery* q, const BkRow& row) {
  PITReconResponse& r = q->response;
  std::memset(&r, 0, sizeof r);
  r.kind = 2;
  r.objType = static_cast<uint8_t>(tbIntColumn(row.col[3], 0));
  r.hlName = Bytes(row.col[4], &r.hlLength);
  r.llName = Bytes(row.col[5], &r.llLength);
  r.objId = GetInt64(row.col[7]);
  r.objInfo = Bytes(row.col[10], &r.objInfoLength);
  r.baseObjInfo = "";
  if (RetrieveOrder(q->transaction, r.objId, &r.rtrvOrder, false) != 0) return IM_INTERNAL;
  r.groupType = static_cast<uint8_t>(GroupType(row));
  uint64_t base = IsNull(row.col[17]) ? 0 : GetInt64(row.col[17]);
  // A group type of 1 alone does not make a delta; the row must also name a nonzero base object.
  r.isDelta = r.groupType == 1 && base != 0 ? 1 : 0;
  if (q->wantBase && r.isDelta) {
    r.groupId = base;
    BkRow* b = RowOf(q->baseSpace);
    int rc = ImGetBackupRow(q->transaction, base, b->col, b->buffer, sizeof b->buffer, nullptr, nullptr);
    // A missing base is not a failure: the restore is still returned, with groupId set and the
    // base information left empty.
    if (rc == IM_NOT_FOUND) {
      OUT_DIAG("No entry found for object %u.%u, which is base object for %u.%u.~",
               static_cast<unsigned>(base >> 32), static_cast<unsigned>(base), static_cast<unsigned>(r.objId >> 32),
               static_cast<unsigned>(r.objId));
    } else if (rc != 0) {
      OUT_DIAG("Error %d getting backup row for object %u.%u.~", rc, static_cast<unsigned>(base >> 32),
               static_cast<unsigned>(base));
      return IM_INTERNAL;
    } else {
      r.baseObjInfo = Bytes(b->col[10], &r.baseObjInfoLength);
      if (RetrieveOrder(q->transaction, base, &r.baseRtrvOrder, false) != 0) return IM_INTERNAL;
    }
  }
  return 0;
}

}  // namespace

int imOpenPITReconQuery(tmTxnDesc* txn, PITReconQuery* q) {
  // The scans are nulled before any return, so imClosePITReconQuery can follow a refused open.
  q->inactiveScan = q->activeScan = nullptr;
  q->transaction = txn;
  if (q->sessOwnerLength != 0) return IM_NO_RULE;
  if (q->sessNodeId != q->nodeId) {
    int rc = EverythingRule(txn, q);
    if (rc != 0) return rc;
  }
  q->empty = 0;
  if (imCheckFSDeletion(q->nodeId, q->fsId)) {
    // A file space under deletion opens successfully but without lock or scans; imGetNextPITRecon
    // tests `empty` first and reports the end at once.
    q->empty = 1;
    return 0;
  }
  if (ImLockFileSpace(txn, q->nodeId, q->fsId, sLock) != 0) return IM_LOCK_REFUSED;
  // The phase follows the state being scanned: 2 for inactive versions, 1 for active ones, 0 when
  // finished.
  q->phase = 2;
  q->held = q->haveName = q->reported = 0;
  q->currentAtFrom = q->currentAtTo = 0;
  if (OpenScan(txn, q, 2, &q->inactiveScan) != 0 || OpenScan(txn, q, 1, &q->activeScan) != 0) {
    CloseScans(q);
    return IM_INTERNAL;
  }
  return 0;
}

// Returns 0 with a response, 1 at the end, or a failure code. Each call resumes from the phase,
// the held row and the name flags kept in the query.
int imGetNextPITRecon(PITReconQuery* q) {
  if (q->empty) return 1;
  while (q->phase == 2) {
    BkRow* row = RowOf(q->heldRow);
    if (!q->held) {
      int rc = FetchRow(q->inactiveScan, row);
      if (rc == TB_NOT_FOUND) {
        // The phase moves on before the last name is settled, so if that yields a deletion the
        // next call goes straight to the active scan.
        q->phase = 1;
        rc = EndOfName(q);
        if (rc == 1) return 0;
        if (rc != 0) return rc;
        break;
      }
      if (rc != 0) return rc;
      q->held = 1;
    }
    if (q->haveName && !SameName(q, *row)) {
      // A name boundary: the row stays held for the next name.
      int rc = EndOfName(q);
      // `held` is still 1 here, so the next call takes this row up again instead of fetching past
      // it.
      if (rc == 1) return 0;
      if (rc != 0) return rc;
    }
    if (!q->haveName) StartName(q, *row);
    q->held = 0;
    // This version arrived between the dates and was still current at the later one, so it is the
    // one to restore.
    if (q->reportChanged && After(row->col[8], q->fromDate) && Before(row->col[8], q->toDate) &&
        After(row->col[9], q->toDate)) {
      // The response points into the row space, which the next fetch
      // leaves alone.
      std::memcpy(q->rowSpace, q->heldRow, sizeof(BkRow));
      BkRow* kept = RowOf(q->rowSpace);
      // The copied pointers still address heldRow's buffer; each is moved to the same offset in
      // the copy, so one 40 bytes into the old buffer ends up 40 bytes into the new.
      for (ColumnVector& c : kept->col)
        if (c.type == TB_COL_STRING && c.pointer != nullptr)
          c.pointer = kept->buffer + (static_cast<unsigned char*>(c.pointer) - row->buffer);
      // Stops EndOfName from also reporting this name as deleted.
      q->reported = 1;
      return Restore(q, *kept);
    }
    // The flags accumulate over all versions of the name: one may be current at the earlier date
    // and another at the later, and then the object was not deleted.
    if (q->reportDeleted && !q->reported) {
      if (CurrentAt(*row, q->fromDate)) q->currentAtFrom = 1;
      if (CurrentAt(*row, q->toDate)) q->currentAtTo = 1;
    }
  }
  if (q->phase != 1 || !q->reportChanged) return 1;
  BkRow* row = RowOf(q->rowSpace);
  int rc;
  while ((rc = FetchRow(q->activeScan, row)) == 0) {
    // An active version has no deactivation to test. With dates 3 and 8, one inserted on 6 is
    // returned, while those of 2 and 9 are passed over.
    if (After(row->col[8], q->fromDate) && Before(row->col[8], q->toDate)) return Restore(q, *row);
  }
  if (rc != TB_NOT_FOUND) return rc;
  q->phase = 0;
  return 1;
}

int imClosePITReconQuery(PITReconQuery* q) {
  CloseScans(q);
  return 0;
}
