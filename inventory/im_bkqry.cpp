// Backup queries: the active versions of a file space, the general query
// over names, states, types, classes and owners (with an optional point in
// time, one version per object) in a fixed order of passes, and the checks
// of a single version: may it be restored, is it the only or the last one.
// Every scan is bounded to the node, file space, state, type and literal
// name prefixes, so its cost follows the rows it returns.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_aux.h"
#include "identity/ident.h"
#include "inventory/im_access.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"

using namespace im;

namespace {

constexpr int kBackupCols = 19;
constexpr int kHlLimit = 1024;
constexpr int kLlLimit = 512;

struct BkRow {
  ColumnVector col[kBackupCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
static_assert(sizeof(BkRow) <= sizeof(BackupQuery::rowSpace) && sizeof(BkRow) <= sizeof(BackupQuery::baseSpace) &&
                  sizeof(BkRow) <= sizeof(ActiveBackupQuery::rowSpace),
              "a query record holds a backup row");

BkRow* RowOf(unsigned char* space) { return reinterpret_cast<BkRow*>(space); }

// The rows of a backup query's scan read at once, and their columns,
// decoded only for a row the query looks at beyond its stored key, since
// a point-in-time query passes over the rest of each name it answered by
// that key alone. All 19 are left for later: the four the query does not
// read (13, 14, 15, 18) cost a row it decodes little, and one it passes
// over nothing.
constexpr int kBatchRows = 32;
constexpr uint64_t kQueryColumns = (1ull << kBackupCols) - 1;
// The key columns that tell the versions of one name and copy group
// (node, file space, state, type, names, copy group).
constexpr int kNameKeyColumns = 7;
constexpr uint64_t kNameKeyMask = 0x7Full;
// The columns of the early point-in-time test: node, type, insertion date
// and owner.
constexpr uint64_t kEarlyDataColumns = 1ull << 8 | 1ull << 11;
constexpr uint64_t kEarlyColumns = 1ull << 0 | 1ull << 3 | kEarlyDataColumns;
static_assert(sizeof(BackupQuery::batchRows[0]) >= sizeof(ColumnVector) * kBatchRows * kBackupCols &&
                  sizeof(BackupQuery::batchTexts[0]) >= TB_ROW_BUFFER_SIZE &&
                  sizeof(BackupQuery::batchRests[0]) / sizeof(TbRowRest) >= kBatchRows,
              "a query record holds its rows read at once");

// The scan was bounded anew: the rows read ahead are dropped.
void DropRows(BackupQuery* q) { q->batchCount = q->batchAt = 0; }

// A row of the scan where it was read: its columns, its stored key and
// what is left to decode, and the columns decoded so far.
struct RowRef {
  ColumnVector* col;
  TbRowRest* rest;
  uint64_t decoded;
};

// The next row of the scan, as tbFetchNext (tbFetchPrev backward) gives
// it, from the rows read at once, not decoded yet. The row and its texts
// stay where they were read (the query's area, or through the storage
// agent the handle's copy of the answer they came in), which the next read
// but one may reuse: a response (the row fetched last, or the one before it
// when a row was fetched ahead) keeps its texts until the next call of the
// query, and no read of rows comes between (a bounds call with its first
// rows is one) while a row is looked at with the one fetched after it.
int FetchRow(BackupQuery* q, RowRef* into) {
  // Without a point in time every row is decoded whole (a row of a name
  // already answered too, for its own tests): at the read, in the pass
  // that checks it.
  uint64_t atRead = q->pitDate.year == DATE_NONE_YEAR ? kQueryColumns : 0;
  if (q->batchAt >= q->batchCount) {
    DropRows(q);
    q->batchSide = q->batchSide == 0 ? 1 : 0;
    int count = 0;
    int rc = tbFetchRowsInPlace(q->table, q->backward ? -1 : 1,
                              reinterpret_cast<ColumnVector*>(q->batchRows[q->batchSide]), kBackupCols, atRead,
                              kQueryColumns & ~atRead, kBatchRows, q->batchTexts[q->batchSide],
                              sizeof q->batchTexts[q->batchSide], q->batchRests[q->batchSide], &count);
    if (rc != 0) return rc;
    if (count < 1) return TB_NOT_FOUND;
    q->batchCount = count;
  }
  auto* rows = reinterpret_cast<ColumnVector*>(q->batchRows[q->batchSide]);
  into->col = rows + static_cast<size_t>(q->batchAt) * kBackupCols;
  into->rest = &q->batchRests[q->batchSide][q->batchAt];
  into->decoded = atRead;
  ++q->batchAt;
  return 0;
}

// Decodes the columns of `columns` of a row not decoded yet (all the query
// reads by default): 0 or 10. The table's columns hold no packed decimal,
// so no buffer is needed.
int FinishRow(RowRef& row, uint64_t columns = kQueryColumns) {
  uint64_t more = columns & ~row.decoded;
  if (more == 0) return 0;
  row.decoded |= more;
  return tbDecodeRest(row.rest, more, row.col, nullptr, 0);
}

// Whether the stored key of `row` begins with the very bytes of the name
// key of the row fetched before it in this pass: then it holds the same
// node, file space, state, type, names and copy group (SameAsLast gives 2),
// told without decoding it.
bool SameKeyBytes(const BackupQuery* q, const RowRef& row) {
  if (!q->lastValid || q->lastKeyLength <= 0 || row.rest->key == nullptr || row.rest->keyLength < q->lastKeyLength)
    return false;
  // A few dozen bytes, compared here by words rather than through a call.
  const unsigned char* a = row.rest->key;
  const unsigned char* b = q->lastKey;
  int n = q->lastKeyLength;
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n)
    if (*a++ != *b++) return false;
  return true;
}

const char* Bytes(const ColumnVector& c, int32_t* length) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) {
    *length = 0;
    return "";
  }
  *length = static_cast<int32_t>(c.value);
  return static_cast<const char*>(c.pointer);
}

bool Marked(const ColumnVector& deactDate) {
  return deactDate.type == TB_COL_STRING && deactDate.value >= 1 && deactDate.pointer != nullptr &&
         static_cast<const unsigned char*>(deactDate.pointer)[0] == 0;
}

// A date as one number that orders as CmpDate orders dates; a column that
// holds no date (GetDate's DATE_NONE) is 0.
uint64_t DateOrder(const unsigned char* b) {
  return static_cast<uint64_t>(b[0]) << 40 | static_cast<uint64_t>(b[1]) << 32 | static_cast<uint64_t>(b[2]) << 24 |
         static_cast<uint64_t>(b[3]) << 16 | static_cast<uint64_t>(b[4]) << 8 | b[5];
}
uint64_t DateOrder(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value != PACKED_DATE_LENGTH) return 0;
  return DateOrder(static_cast<const unsigned char*>(c.pointer));
}
uint64_t DateOrder(PackedDate d) {
  const unsigned char b[6] = {d.year, d.mon, d.day, d.hour, d.min, d.sec};
  return DateOrder(b);
}

bool Later(const ColumnVector& date, PackedDate than) { return DateOrder(date) > DateOrder(than); }

bool SharedDataOn() {
  ServerOptions* o = optServerOptions();
  return o != nullptr && o->rbs != 0;
}

// Whether the session's node and owner read a version of the node `node`,
// of type `type` and owner column `ownerColumn` by right of ownership (its
// node, and a directory, any owner or the same owner), without a look at
// the access rules.
bool OwnAccess(int32_t node, int type, const ColumnVector& ownerColumn, int32_t sessNodeId, const char* sessOwner,
               int32_t sessOwnerLength) {
  if (node != sessNodeId) return false;
  if (type == 1 || sessOwnerLength == 0) return true;
  int32_t ownerLength = 0;
  const char* owner = Bytes(ownerColumn, &ownerLength);
  return ownerLength == sessOwnerLength && std::memcmp(owner, sessOwner, static_cast<size_t>(ownerLength)) == 0;
}
bool OwnAccess(const ColumnVector* col, int32_t sessNodeId, const char* sessOwner, int32_t sessOwnerLength) {
  return OwnAccess(tbIntColumn(col[0], 0), tbIntColumn(col[3], 0), col[11], sessNodeId, sessOwner,
                   sessOwnerLength);
}

// May the session's node and owner read this version: 0, 13, 17, 19.
int Access(tmTxnDesc* txn, const ColumnVector* col, int32_t sessNodeId, const char* sessNodeName, const char* sessOwner,
           int32_t sessOwnerLength, AccessRuleCache** cache) {
  if (OwnAccess(col, sessNodeId, sessOwner, sessOwnerLength)) return 0;
  int32_t node = tbIntColumn(col[0], 0);
  int32_t ownerLength = 0;
  const char* owner = Bytes(col[11], &ownerLength);
  ImAuthObject o{};
  o.nodeId = node;
  o.fsId = tbIntColumn(col[1], 0);
  o.hlName = Bytes(col[4], &o.hlLength);
  o.llName = Bytes(col[5], &o.llLength);
  return ImTestAuth(txn, &o, owner, ownerLength, 1, sessNodeName, static_cast<int32_t>(std::strlen(sessNodeName)),
                    sessOwner, sessOwnerLength, cache);
}

int OpenBackup(tmTxnDesc* txn, TableHandle** h) {
  int rc = tbOpen(txn, kBackupObjects, h);
  if (rc != 0) {
    *h = nullptr;
    outMsgf(101, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  return 0;
}

int OrderOf(tmTxnDesc* txn, uint64_t objId, RestoreOrder* order) { return im::RetrieveOrder(txn, objId, order, true); }

}  // namespace

// The caller's record is kept between the rows of one query: it is filled
// with where the object's data lie, and an object of the aggregate the
// record names already is placed without asking for the aggregate again.
int im::RetrieveOrder(tmTxnDesc* txn, uint64_t objId, RestoreOrder* order, bool shared) {
  if (bfOrderTag(order->bytes) != BF_ORDER_CACHE_TAG) std::memset(order, 0, sizeof *order);
  uint64_t id = objId;
  if (shared && SharedDataOn()) {
    uint64_t shared = 0;
    int rc = imGetSharedObjId(txn, objId, &shared);
    if (rc != 0) {
      std::memset(order, 0, sizeof *order);
      OUT_DIAG("Unknown result code (%d) from imGetSharedObjId.~", rc);
      return IM_INTERNAL;
    }
    if (shared != 0) id = shared;
  }
  int rc = bfGetRtrvOrder(txn, id, 0, order->bytes);
  if (rc == 0) return 0;
  // 1: no stored data the bitfile layer can place; the order stays zeros.
  std::memset(order, 0, sizeof *order);
  if (rc != 1) {
    OUT_DIAG("Error %d getting retrieve order for object %u.%u.~", rc, static_cast<unsigned>(id >> 32),
             static_cast<unsigned>(id));
    return IM_INTERNAL;
  }
  return 0;
}

namespace {

// ---------------------------------------------------------------------------
// Passes of the backup query
// ---------------------------------------------------------------------------

using Pass = std::pair<uint8_t, uint8_t>;  // state, type; 0: not bound

bool WholeFileSpace(const BackupQuery* q) { return q->objType == 99 && q->hlPrefixLength == 0; }

std::vector<Pass> Passes(const BackupQuery* q) {
  std::vector<uint8_t> states, types;
  bool back = q->backward != 0;
  if (q->objState == 0)
    states = back ? std::vector<uint8_t>{2, 1} : std::vector<uint8_t>{1, 2};
  else
    states = {q->objState};
  if (WholeFileSpace(q)) {
    // One pass over the file space, or over the state asked for.
    return {Pass{q->objState, 0}};
  }
  switch (q->objType) {
    case 0: types = {1, 2}; break;
    case 98: types = {11, 12}; break;
    case 99: types = {1, 2, 5, 11, 12, 13, 14, 15, 16}; break;
    default: types = {q->objType}; break;
  }
  if (back) std::reverse(types.begin(), types.end());
  std::vector<Pass> passes;
  for (uint8_t s : states)
    for (uint8_t t : types) passes.push_back({s, t});
  return passes;
}

// The lower name bounds of a pass: every directory above the pattern is
// seen in a directory pass of a query with a top-directory mode.
void SetNameBounds(BackupQuery* q) {
  bool fromEmpty = q->typePass == 1 && q->objType != 1 && q->topDirMode != 0;
  int32_t hl = q->hlPrefixLength < 0 ? q->hlLength : q->hlPrefixLength;
  int32_t ll = q->llPrefixLength < 0 ? q->llLength : q->llPrefixLength;
  if (q->boundCount >= 5) Text(q->low[4], q->hlPattern, fromEmpty ? 0 : hl);
  if (q->boundCount >= 6) Text(q->low[5], q->llPattern, fromEmpty ? 0 : ll);
}

void NameNextPass(BackupQuery* q);

int Bound(BackupQuery* q) {
  DropRows(q);
  if (tbSearchBounds(q->table, q->low, q->boundCount, 0, q->high, q->boundCount, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  NameNextPass(q);
  return 0;
}

// Builds the bounds of the first pass.
void SetSearchPrefix(BackupQuery* q) {
  std::vector<Pass> passes = Passes(q);
  q->statePass = passes.front().first;
  q->typePass = passes.front().second;
  Int32(q->low[0], q->nodeId);
  Int32(q->low[1], q->fsId);
  q->high[0] = q->low[0];
  q->high[1] = q->low[1];
  q->boundCount = 2;
  if (q->statePass == 0) return;
  Int8(q->low[2], q->statePass);
  q->high[2] = q->low[2];
  q->boundCount = 3;
  if (q->typePass == 0) return;
  Int8(q->low[3], q->typePass);
  q->high[3] = q->low[3];
  q->boundCount = 4;
  if (q->hlPrefixLength == 0) return;
  Text(q->high[4], q->hlUpper, q->hlPrefixLength < 0 ? q->hlLength : kHlLimit);
  q->boundCount = 5;
  if (q->llPrefixLength != 0) {
    Text(q->high[5], q->llUpper, q->llPrefixLength < 0 ? q->llLength : kLlLimit);
    q->boundCount = 6;
    if (q->cgId != 0) {
      Int32(q->low[6], q->cgId);
      q->high[6] = q->low[6];
      q->boundCount = 7;
    }
  }
  SetNameBounds(q);
}

// The literal prefix of a pattern: its length (-1 for a plain name, which
// is then its own upper bound), 0 for none; the upper bound in `upper`.
int32_t Prefix(const char* pattern, int32_t length, int limit, char* upper) {
  if (pattern == nullptr || length <= 0) return 0;
  int prefix = 0;
  int kind = TestPrefix(pattern, length, limit, &prefix, upper);
  if (kind == WILDCARD_EXACT_KEY) return length <= limit ? -1 : 0;
  if (kind == WILDCARD_PREFIX) return prefix;
  return 0;
}

// The pass after the current one: false when there is none.
bool NextPass(const BackupQuery* q, Pass* next) {
  std::vector<Pass> passes = Passes(q);
  size_t i = 0;
  while (i < passes.size() && passes[i] != Pass{q->statePass, q->typePass}) ++i;
  if (i + 1 >= passes.size()) return false;
  *next = passes[i + 1];
  return true;
}

void SetPassBounds(BackupQuery* q, Pass pass) {
  q->statePass = pass.first;
  q->typePass = pass.second;
  Int8(q->low[2], q->statePass);
  q->high[2] = q->low[2];
  Int8(q->low[3], q->typePass);
  q->high[3] = q->low[3];
  SetNameBounds(q);
}

// Moves to the next pass: false when there is none.
bool ResetSearch(BackupQuery* q) {
  Pass next;
  if (!NextPass(q, &next)) return false;
  TRACE(TR_BACK, "(%x:%x) changing back search: old state(%x) type(%x); new state(%x) type(%x)\n", q->nodeId,
        q->fsId, q->statePass, q->typePass, next.first, next.second);
  SetPassBounds(q, next);
  return true;
}

// The bounds of the next pass, which the query sets once the rows of the
// current bounds end (their end is the pass's: a name passed over by new
// bounds keeps the pass's other bound), named to the table so that they
// can travel before they are set.
void NameNextPass(BackupQuery* q) {
  Pass next;
  if (!NextPass(q, &next)) return;
  const uint8_t state = q->statePass, type = q->typePass;
  ColumnVector low[4] = {q->low[2], q->low[3], q->low[4], q->low[5]};
  ColumnVector high[2] = {q->high[2], q->high[3]};
  SetPassBounds(q, next);
  tbNextBounds(q->table, q->low, q->boundCount, 0, q->high, q->boundCount, 0);
  q->statePass = state;
  q->typePass = type;
  for (int i = 0; i < 4; ++i) q->low[2 + i] = low[i];
  q->high[2] = high[0];
  q->high[3] = high[1];
}

// The rows of one name, and of one copy group under it, are adjacent in the
// scan. Compares the key of `row` with the row fetched before it in this
// pass: 0 another name, 1 the same name (node, file space, state, type,
// names), 2 the same name and copy group.
int SameAsLast(const BackupQuery* q, const ColumnVector* col) {
  if (!q->lastValid) return 0;
  int32_t hlLength = 0, llLength = 0;
  const char* hl = Bytes(col[4], &hlLength);
  const char* ll = Bytes(col[5], &llLength);
  if (tbIntColumn(col[0], 0) != q->lastNode || tbIntColumn(col[1], 0) != q->lastFs ||
      tbIntColumn(col[2], 0) != q->lastState || tbIntColumn(col[3], 0) != q->lastType ||
      hlLength != q->lastHlLength || llLength != q->lastLlLength ||
      std::memcmp(hl, q->lastNames, static_cast<size_t>(hlLength)) != 0 ||
      std::memcmp(ll, q->lastNames + hlLength, static_cast<size_t>(llLength)) != 0)
    return 0;
  return tbIntColumn(col[6], 0) == q->lastCg ? 2 : 1;
}

// Keeps the key of `row` (its stored form `rest`) as the last one (`same`
// as SameAsLast gave it).
void RememberLast(BackupQuery* q, const ColumnVector* col, const TbRowRest* rest, int same) {
  q->lastCg = tbIntColumn(col[6], 0);
  int keyLength = 0;
  const unsigned char* key = tbRestKey(rest, kNameKeyColumns, &keyLength);
  q->lastKeyLength = key != nullptr && static_cast<size_t>(keyLength) <= sizeof q->lastKey ? keyLength : 0;
  if (q->lastKeyLength > 0) std::memcpy(q->lastKey, key, static_cast<size_t>(keyLength));
  if (same != 0) return;
  int32_t hlLength = 0, llLength = 0;
  const char* hl = Bytes(col[4], &hlLength);
  const char* ll = Bytes(col[5], &llLength);
  q->lastValid = 0;
  if (static_cast<size_t>(hlLength) + static_cast<size_t>(llLength) > sizeof q->lastNames) return;
  q->lastNode = tbIntColumn(col[0], 0);
  q->lastFs = tbIntColumn(col[1], 0);
  q->lastState = static_cast<uint8_t>(tbIntColumn(col[2], 0));
  q->lastType = static_cast<uint8_t>(tbIntColumn(col[3], 0));
  q->lastHlLength = hlLength;
  q->lastLlLength = llLength;
  std::memcpy(q->lastNames, hl, static_cast<size_t>(hlLength));
  std::memcpy(q->lastNames + hlLength, ll, static_cast<size_t>(llLength));
  q->lastValid = 1;
}

// The scan was bounded anew: the next row is not adjacent to the last.
void ForgetLast(BackupQuery* q) {
  q->lastValid = 0;
  q->skipLastName = 0;
  q->aheadHeld = 0;
}

// The query's second transaction, for the look-ups beside the scan: begun
// at its first use (most queries answer every version from the scan alone
// and never need it), or null after the diagnostic.
tmTxnDesc* ReadTxn(BackupQuery* q) {
  if (q->readTransaction == nullptr && tmBeginNamed(__FILE__, __LINE__, &q->readTransaction) != 0) {
    q->readTransaction = nullptr;
    OUT_DIAG("Error starting sub-query transaction in OpenBackupQuery.~");
  }
  return q->readTransaction;
}

// The session's node name, read by its id at the query's first need of it
// (a rule's test, a message), in `txn`: 0, or IM_INTERNAL after message 883
// (no node has the id). A query of the session's own files answers most
// versions by ownership, by id, and never needs it: through the storage
// agent the read is an open and a fetch at the database server. It is read
// anew in each query, so a node renamed or removed at the server is seen.
int SessionNodeName(BackupQuery* q, tmTxnDesc* txn) {
  if (q->sessNodeName[0] != '\0') return 0;
  if (txn == nullptr || admNodeNameForId(txn, q->sessNodeId, q->sessNodeName) != 0 ||
      q->sessNodeName[0] == '\0') {
    q->sessNodeName[0] = '\0';
    outMsgf(883, q->sessNodeId);
    return IM_INTERNAL;
  }
  return 0;
}

// The first steps of opening a query: an empty query when its file space is
// being deleted (*deleting); else the session's node name cleared, and read
// at once when the query asks of another node's files (*own false): a node
// asking of its own files has its name read only where a version or a
// message needs it (SessionNodeName). 0, or IM_INTERNAL after message 883.
int QueryNames(BackupQuery* q, tmTxnDesc* txn, bool* own, bool* deleting) {
  *deleting = imCheckFSDeletion(q->nodeId, q->fsId);
  if (*deleting) {
    q->empty = 1;
    return 0;
  }
  *own = q->nodeId == q->sessNodeId;
  q->sessNodeName[0] = '\0';
  return !*own && SessionNodeName(q, txn) != 0 ? IM_INTERNAL : 0;
}

// The name of node `nodeId` for a message, read in a transaction of its own
// (the query's may hold a refused lock chain, which is ended before anything
// else is done in it); empty when it cannot be read.
void NodeNameForMessage(int32_t nodeId, char* name) {
  name[0] = '\0';
  tmTxnDesc* own = nullptr;
  if (tmBegin(&own) != 0 || own == nullptr) return;
  if (admNodeNameForId(own, nodeId, name) != 0) name[0] = '\0';
  tmAbort(own);
}

// May the session read this version: by ownership, else through the rules
// under the session's node name (Access).
int QueryAccess(BackupQuery* q, tmTxnDesc* txn, const ColumnVector* col) {
  if (OwnAccess(col, q->sessNodeId, q->sessOwner, q->sessOwnerLength)) return 0;
  if (SessionNodeName(q, txn) != 0) return IM_INTERNAL;
  return Access(txn, col, q->sessNodeId, q->sessNodeName, q->sessOwner, q->sessOwnerLength, &q->accessCache);
}

// What the scan tells of the other inactive versions of a version's key.
enum Siblings { kSiblingsUnknown, kSiblingSeen, kNoSibling };

// Whether the key (names and copy group) of the inactive `row` has an
// active version: 0 with *active, or 19.
int HasActive(BackupQuery* q, const ColumnVector* col, bool* active) {
  if (q->readTable == nullptr && (ReadTxn(q) == nullptr || OpenBackup(q->readTransaction, &q->readTable) != 0))
    return IM_INTERNAL;
  BkRow probe;
  for (int i = 0; i < 7; ++i) probe.col[i] = col[i];
  Int8(probe.col[2], 1);
  int rc = tbAbbrev(q->readTable, probe.col, 7, probe.buffer, sizeof probe.buffer);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  *active = rc == 0;
  return 0;
}

// Bounds the scan below (backward) the object's name of `row`, so the next
// row is another object's: 0 or 19.
int SkipObject(BackupQuery* q, const ColumnVector* col) {
  ColumnVector past[6];
  for (int i = 0; i < 6; ++i) past[i] = col[i];
  DropRows(q);
  if (tbSearchBounds(q->table, q->low, q->boundCount, 0, past, 6, 1) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  NameNextPass(q);
  return 0;
}

// Passes over the other versions of the name of `row` (the row fetched
// last), in the scan or, when its key could not be kept, by new bounds.
int SkipName(BackupQuery* q, const ColumnVector* col) {
  if (q->lastValid) {
    q->skipLastName = 1;
    return 0;
  }
  return SkipObject(q, col);
}

// Match, with the answer for a pattern of one match-any (every name but a
// Unicode one) and for a name of the pattern's very bytes given without
// the general matcher (while it writes no trace): most queries ask for
// every low-level name, or for one directory.
int NameMatches(const char* name, int32_t nameLength, const char* pattern, int32_t patternLength) {
  if (!TR_ENABLED(TR_UNICODE) && !TR_ENABLED(TR_UNICODEDETAIL)) {
    if (patternLength == 1 && pattern[0] == WILDCARD_MATCH_ANY) return psHasUnicodeTag(name, nameLength) ? 0 : 1;
    // A name matches a pattern of its very bytes (both tagged or neither,
    // each wildcard matching itself): a plain name asked for, which the
    // scan's bounds already hold every row to.
    if (nameLength == patternLength && nameLength > 0 &&
        std::memcmp(name, pattern, static_cast<size_t>(nameLength)) == 0)
      return 1;
  }
  return Match(name, nameLength, pattern, patternLength);
}

bool NamesMatch(const BackupQuery* q, const ColumnVector* col) {
  int32_t hlLength = 0, llLength = 0;
  const char* hl = Bytes(col[4], &hlLength);
  const char* ll = Bytes(col[5], &llLength);
  if (tbIntColumn(col[3], 0) == 1) {
    if (q->topDirMode == 1 && MatchTopDir(hl, hlLength, ll, llLength, q->hlPattern, q->hlLength)) return true;
    if (q->topDirMode == 2 &&
        MatchPath(hl, hlLength, ll, llLength, q->hlPattern, q->hlLength, static_cast<char>(q->dirDelim)))
      return true;
  }
  return NameMatches(hl, hlLength, q->hlPattern != nullptr ? q->hlPattern : "", q->hlLength) &&
         NameMatches(ll, llLength, q->llPattern != nullptr ? q->llPattern : "", q->llLength);
}

// The expiration date of an inactive version of the response; `siblings`:
// whether the scan met another inactive version of its key (then it is
// not the only one), or saw that none is next to it (then it is the only
// one unless its key has an active version).
PackedDate ExpiresOn(BackupQuery* q, const ColumnVector* col, Siblings siblings) {
  PackedDate none{};
  if (tbIntColumn(col[2], 0) != 2) return none;
  int32_t mcId = tbIntColumn(col[12], 0), cgId = tbIntColumn(col[6], 0);
  int16_t retExtra = -1, retOnly = -1;
  if (pmGetBackupRetention(q->domain, mcId, cgId, &retExtra, &retOnly) != 0 &&
      pmGetBackupRetention(q->domain, PM_DEFAULT_MC_ID, cgId, &retExtra, &retOnly) != 0 &&
      pmGetBackupRetention(q->domain, PM_GRACE_MC_ID, cgId, &retExtra, &retOnly) != 0) {
    outMsgf(881, q->domain);
    retExtra = retOnly = -1;
  }
  if (retExtra < 0) return none;
  uint64_t objId = GetInt64(col[7]);
  int only = 0;
  bool active = false;
  int rc = 0;
  if (siblings == kNoSibling) {
    rc = HasActive(q, col, &active);
    only = active ? 0 : 1;
  } else if (siblings == kSiblingsUnknown) {
    rc = ReadTxn(q) == nullptr ? IM_INTERNAL : ImIsOnlyBackupVersion(q->readTransaction, objId, &only);
  }
  if (rc != 0) {
    OUT_DIAG("Number of backup versions could not be obtained for object %d.%d - processing will continue assuming "
             "no expiration.~",
             static_cast<int>(objId >> 32), static_cast<int>(objId));
    return none;
  }
  return imBackupExpiresOn(GetDate(col[9]), only ? retOnly : retExtra);
}

// The node's policy domain, opened at the first inactive version answered
// (only its expiration date reads the domain) unless the query's open
// opened it (EarlyDomain): 0, or IM_INTERNAL after message 882. An open
// that failed at the query's open is reported here, not tried again.
int OpenDomain(BackupQuery* q) {
  if (q->domain != 0) return 0;
  const bool refused = q->domainRefused != 0;
  q->domainRefused = 0;
  if (!refused && pmOpenDomain(q->nodeId, &q->domain) == 0) return 0;
  q->domain = 0;
  char nodeName[65];
  if (admNodeNameForId(q->transaction, q->nodeId, nodeName) != 0) nodeName[0] = '\0';
  outMsgf(882, nodeName);
  return IM_INTERNAL;
}

// A query at a point in time that may answer inactive versions opens its
// node's policy domain at the query's open, behind its locks and before
// its scan, rather than at its first inactive version answered: through
// the storage agent the domain's own transaction then goes to the database
// server before the scan's rows are asked for ahead, instead of in the
// middle of them, where its exchanges waited about twice as long, and its
// begin goes behind the query's locks and open, in their round trip.
bool WantsEarlyDomain(const BackupQuery* q) { return q->pitDate.year != DATE_NONE_YEAR && q->objState != 1; }

// The early open, right after the locks with the open (begun behind them).
// A failure here is not the query's: the first inactive version answered
// reports it with 882 (OpenDomain), so the active versions before it are
// answered as before.
void EarlyDomain(BackupQuery* q) {
  const int rc = pmOpenDomain(q->nodeId, &q->domain);
  tbBeginBehindNextLocks(0);
  if (rc == 0) return;
  q->domain = 0;
  q->domainRefused = 1;
}

void CloseDomain(BackupQuery* q) {
  if (q->domain != 0) pmCloseDomain(q->domain);
  q->domain = 0;
  q->domainRefused = 0;
}

int SetBackupQueryResponse(BackupQuery* q, const ColumnVector* col, Siblings siblings) {
  BackupQueryResponse& r = q->response;
  if (tbIntColumn(col[2], 0) == 2 && OpenDomain(q) != 0) return IM_INTERNAL;
  r.expiresOn = ExpiresOn(q, col, siblings);
  r.nodeId = tbIntColumn(col[0], 0);
  r.fsId = tbIntColumn(col[1], 0);
  r.state = static_cast<uint8_t>(tbIntColumn(col[2], 0));
  r.objType = static_cast<uint8_t>(tbIntColumn(col[3], 0));
  r.hlName = Bytes(col[4], &r.hlLength);
  r.llName = Bytes(col[5], &r.llLength);
  r.cgId = tbIntColumn(col[6], 0);
  r.objId = GetInt64(col[7]);
  r.insDate = GetDate(col[8]);
  r.objInfo = Bytes(col[10], &r.objInfoLength);
  r.owner = Bytes(col[11], &r.ownerLength);
  r.mcId = tbIntColumn(col[12], 0);
  r.groupType = IsNull(col[16]) ? 0 : static_cast<uint8_t>(tbIntColumn(col[16], 0));
  r.groupId = IsNull(col[17]) ? 0 : GetInt64(col[17]);
  const bool subFileBase = r.groupType == 1 && r.groupId == 0;
  r.orderPending = 0;
  if (q->restoreOrder && r.objId == q->cachedOrderId && r.objId != 0) {
    r.rtrvOrder = q->cachedOrder;
  } else if (q->restoreOrder && q->orderLater && !subFileBase) {
    std::memset(&r.rtrvOrder, 0, sizeof r.rtrvOrder);
    r.orderPending = 1;
  } else if (q->restoreOrder) {
    if (ReadTxn(q) == nullptr || OrderOf(q->readTransaction, r.objId, &r.rtrvOrder) != 0) return IM_INTERNAL;
  } else {
    std::memset(&r.rtrvOrder, 0, sizeof r.rtrvOrder);
  }
  r.isDelta = (r.groupType == 1 || r.groupType == 3) && r.groupId != 0 ? 1 : 0;
  r.baseObjInfo = "";
  r.baseObjInfoLength = 0;
  std::memset(&r.baseRtrvOrder, 0, sizeof r.baseRtrvOrder);
  if (q->wantBase && r.isDelta) {
    BkRow* base = RowOf(q->baseSpace);
    int rc = ReadTxn(q) == nullptr ? IM_INTERNAL
                                   : ImGetBackupRow(q->readTransaction, r.groupId, base->col, base->buffer,
                                                    sizeof base->buffer, nullptr, nullptr);
    if (rc == IM_NOT_FOUND) {
      OUT_DIAG("No entry found for object %u.%u, which is base object for %u.%u.~",
               static_cast<unsigned>(r.groupId >> 32), static_cast<unsigned>(r.groupId),
               static_cast<unsigned>(r.objId >> 32), static_cast<unsigned>(r.objId));
    } else if (rc != 0) {
      OUT_DIAG("Error %d getting backup row for object %u.%u.~", rc, static_cast<unsigned>(r.groupId >> 32),
               static_cast<unsigned>(r.groupId));
      return IM_INTERNAL;
    } else {
      r.baseObjInfo = Bytes(base->col[10], &r.baseObjInfoLength);
      int baseGroup = IsNull(base->col[16]) ? 0 : tbIntColumn(base->col[16], 0);
      if (baseGroup != 3 && q->restoreOrder) {
        if (r.groupId == q->cachedOrderId) {
          r.baseRtrvOrder = q->cachedOrder;
        } else {
          if (ReadTxn(q) == nullptr || OrderOf(q->readTransaction, r.groupId, &r.baseRtrvOrder) != 0)
            return IM_INTERNAL;
          q->cachedOrderId = r.groupId;
          q->cachedOrder = r.baseRtrvOrder;
        }
      }
    }
  }
  if (subFileBase) {
    // A sub-file base: its deltas follow it and reuse its order.
    q->cachedOrderId = r.objId;
    q->cachedOrder = r.rtrvOrder;
  }
  return 0;
}

}  // namespace

PackedDate imBackupExpiresOn(PackedDate deactDate, int32_t days) {
  PackedDate none{};
  // NOLIMIT keeps the version: it does not expire.
  if (days < 0 || days == 10000 || deactDate.year == DATE_NONE_YEAR) return none;
  return IncrDate(deactDate, days);
}

int imGetSharedObjId(tmTxnDesc* txn, uint64_t objId, uint64_t* sharedId) {
  *sharedId = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kObjectIds, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  ColumnVector row[12]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  Int64(row[0], objId);
  if (tbFetch(h, row, buffer, sizeof buffer) != 0) return IM_INTERNAL;
  if (!IsNull(row[10])) *sharedId = GetInt64(row[10]);
  return 0;
}

// ---------------------------------------------------------------------------
// The active backup query
// ---------------------------------------------------------------------------

int imOpenActiveBackupQuery(tmTxnDesc* txn, ActiveBackupQuery* q) {
  q->empty = 0;
  q->table = nullptr;
  if (imCheckFSDeletion(q->nodeId, q->fsId)) {
    q->empty = 1;
    return 0;
  }
  if (ImLockFileSpace(txn, q->nodeId, q->fsId, sLock) != 0) return IM_LOCK_REFUSED;
  if (OpenBackup(txn, &q->table) != 0) return IM_INTERNAL;
  ColumnVector key[4];
  Int32(key[0], q->nodeId);
  Int32(key[1], q->fsId);
  Int8(key[2], 1);
  Int8(key[3], q->objType);
  if (tbSearchBounds(q->table, key, 4, 0, key, 4, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  return 0;
}

int imGetNextActiveBackup(ActiveBackupQuery* q) {
  if (q->empty || q->table == nullptr) return 1;
  BkRow* row = RowOf(q->rowSpace);
  int rc;
  while ((rc = tbFetchNext(q->table, row->col, row->buffer, sizeof row->buffer)) == 0) {
    if (tbIntColumn(row->col[16], 0) == 255 && !IsNull(row->col[16])) continue;
    if (q->upToDate.year != DATE_NONE_YEAR && Later(row->col[8], q->upToDate)) continue;
    q->rNodeId = tbIntColumn(row->col[0], 0);
    q->rFsId = tbIntColumn(row->col[1], 0);
    q->rObjType = static_cast<uint8_t>(tbIntColumn(row->col[3], 0));
    q->hlName = Bytes(row->col[4], &q->hlLength);
    q->llName = Bytes(row->col[5], &q->llLength);
    q->cgId = tbIntColumn(row->col[6], 0);
    q->objId = GetInt64(row->col[7]);
    q->insDate = GetDate(row->col[8]);
    q->objInfo = Bytes(row->col[10], &q->objInfoLength);
    q->owner = Bytes(row->col[11], &q->ownerLength);
    q->mcId = tbIntColumn(row->col[12], 0);
    return 0;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  return 1;
}

int imCloseActiveBackupQuery(ActiveBackupQuery* /*query*/) { return 0; }

// ---------------------------------------------------------------------------
// The backup query
// ---------------------------------------------------------------------------

int imOpenBackupQuery(tmTxnDesc* txn, BackupQuery* q) {
  q->transaction = txn;
  q->accessCache = nullptr;
  q->empty = 0;
  q->readTransaction = nullptr;
  q->domain = 0;
  q->domainRefused = 0;
  q->table = nullptr;
  q->readTable = nullptr;
  bool own = false, deleting = false;
  if (QueryNames(q, txn, &own, &deleting) != 0) return IM_INTERNAL;
  if (deleting) return 0;
  TRACE(TR_BACK, "sess: node(%s), nodeId(%x), owner(%.*s), restoreOrder(%x)\n", q->sessNodeName, q->sessNodeId,
        static_cast<int>(q->sessOwnerLength), q->sessOwner != nullptr ? q->sessOwner : "", q->restoreOrder);
  q->examinedDirs = q->examinedFiles = 0;
  // A query of another node's files refuses a node that has no name.
  char nodeName[65] = {};
  if (!own && (admNodeNameForId(txn, q->nodeId, nodeName) != 0 || nodeName[0] == '\0')) {
    outMsgf(883, q->nodeId);
    return IM_INTERNAL;
  }
  // Every caller ends the transaction when the open fails; none closes the
  // query then, so a failure after the domain's open closes it here.
  const bool earlyDomain = WantsEarlyDomain(q);
  q->backward = q->pitDate.year != DATE_NONE_YEAR ? 1 : 0;
  q->cachedOrderId = 0;
  q->hlPrefixLength = Prefix(q->hlPattern, q->hlLength, kHlLimit, q->hlUpper);
  q->llPrefixLength = Prefix(q->llPattern, q->llLength, kLlLimit, q->llUpper);
  if (q->hlPrefixLength < 0) std::memcpy(q->hlUpper, q->hlPattern, static_cast<size_t>(q->hlLength));
  if (q->llPrefixLength < 0) std::memcpy(q->llUpper, q->llPattern, static_cast<size_t>(q->llLength));
  SetSearchPrefix(q);
  ForgetLast(q);
  q->readTable = nullptr;
  if (earlyDomain) tbBeginBehindNextLocks(1);
  // The first pass's bounds, known before the open, go behind the locks
  // with the open where they can (the scan reads every pass to its end).
  tbScanOpenedBehindLocks(q->backward ? -1 : 1, 1, q->low, q->boundCount, 0, q->high, q->boundCount, 0);
  int opened = 0;
  const int locked = ImLockFileSpaceAndOpen(txn, q->nodeId, q->fsId, sLock, kBackupObjects, &q->table, &opened);
  tbScanOpenedBehindLocks(0, 0, nullptr, 0, 0, nullptr, 0, 0);
  if (locked != 0) {
    q->table = nullptr;
    tbBeginBehindNextLocks(0);
    if (own) NodeNameForMessage(q->nodeId, nodeName);
    outMsgf(918, "Query Backup", nodeName);
    return IM_LOCK_REFUSED;
  }
  if (opened != 0) {
    q->table = nullptr;
    tbBeginBehindNextLocks(0);
    outMsgf(101, __FILE__, __LINE__, opened, kBackupObjects);
    return IM_INTERNAL;
  }
  if (earlyDomain) EarlyDomain(q);
  tbScanDirection(q->table, q->backward ? -1 : 1);
  // Every query reads each pass's bounds to their end: one at a point in
  // time passes over the older versions of a name in the scan, and sets
  // bounds past a name only where its key could not be kept.
  tbScanWholeRange(q->table);
  TRACE(TR_BACK, " (%x:%x) objState(%x), objType(%x), hl(%d), ll(%d), columns(%d)\n", q->nodeId, q->fsId,
        q->objState, q->objType, q->hlPrefixLength, q->llPrefixLength, q->boundCount);
  int rc = Bound(q);
  if (rc != 0) CloseDomain(q);
  return rc;
}

int imGetNextBackup(BackupQuery* q) {
  if (q->empty || q->table == nullptr) return 1;
  bool pit = q->pitDate.year != DATE_NONE_YEAR;
  for (;;) {
    int rc;
    RowRef at{};
    if (q->aheadHeld) {
      // The row fetched ahead by the call before.
      q->aheadHeld = 0;
      at = RowRef{q->aheadCols, q->aheadRest, q->aheadDecoded};
      rc = q->aheadRc;
    } else {
      rc = FetchRow(q, &at);
    }
    if (rc == TB_NOT_FOUND) {
      if (!ResetSearch(q)) return 1;
      ForgetLast(q);
      if (Bound(q) != 0) return IM_INTERNAL;
      continue;
    }
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
      return IM_INTERNAL;
    }
    const ColumnVector* row = at.col;
    // The rest of a name already answered (or not there at the point in
    // time) is passed over in the scan, as one ordered range, by its
    // stored key where it can. Without a date only inactive versions need
    // the key kept (for the sibling that follows them).
    bool inactive;
    int same;
    bool sameBytes = SameKeyBytes(q, at);
    if (sameBytes) {
      inactive = q->lastState == 2;
      same = pit || inactive ? 2 : 0;
      if (same == 0) q->lastValid = 0;
    } else {
      rc = FinishRow(at, pit ? kNameKeyMask | kEarlyColumns : kQueryColumns);
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
        return IM_INTERNAL;
      }
      inactive = tbIntColumn(row[2], 0) == 2;
      same = pit || inactive ? SameAsLast(q, row) : 0;
      if (pit || inactive)
        RememberLast(q, row, at.rest, same);
      else
        q->lastValid = 0;
    }
    bool sibling = same == 2 && inactive;
    if (same == 0) q->skipLastName = 0;
    if (q->skipLastName) continue;
    // A key of the last row's very bytes has its node and type.
    rc = FinishRow(at, !pit ? kQueryColumns : sameBytes ? kEarlyDataColumns : kEarlyColumns);
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
      return IM_INTERNAL;
    }
    int type = sameBytes ? q->lastType : tbIntColumn(row[3], 0);
    if (type == 1)
      ++q->examinedDirs;
    else
      ++q->examinedFiles;
    // A version inserted after the point in time is passed over before its
    // other columns are decoded. Every test below but the access one only
    // passes over a version, so their order does not change the answer
    // where the access is by ownership (no rule read, no error possible)
    // and the matcher writes no trace.
    if (pit && Later(row[8], q->pitDate) &&
        OwnAccess(sameBytes ? q->lastNode : tbIntColumn(row[0], 0), type, row[11], q->sessNodeId, q->sessOwner,
                  q->sessOwnerLength) &&
        !TR_ENABLED(TR_UNICODE) && !TR_ENABLED(TR_UNICODEDETAIL))
      continue;
    rc = FinishRow(at);
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
      return IM_INTERNAL;
    }
    if (!IsNull(row[16]) && tbIntColumn(row[16], 0) == 255) continue;
    if (Marked(row[9])) continue;
    rc = OwnAccess(row, q->sessNodeId, q->sessOwner, q->sessOwnerLength) ? 0
         : ReadTxn(q) == nullptr ? IM_INTERNAL
                                 : QueryAccess(q, q->readTransaction, row);
    if (rc == IM_NO_RULE) continue;
    if (rc != 0) return rc;
    if (q->objType != 0 && q->objType != 98 && q->objType != 99 && type != q->objType) continue;
    if (q->cgId != 0 && tbIntColumn(row[6], 0) != q->cgId) continue;
    if (!NamesMatch(q, row)) continue;
    if (q->mcId != 0 && tbIntColumn(row[12], 0) != q->mcId) continue;
    int32_t ownerLength = 0;
    const char* owner = Bytes(row[11], &ownerLength);
    if (q->ownerPattern != nullptr && !NameMatches(owner, ownerLength, q->ownerPattern, q->ownerPatternLength))
      continue;
    int state = tbIntColumn(row[2], 0);
    if (pit) {
      if (Later(row[8], q->pitDate)) continue;
      if (state == 2 && !Later(row[9], q->pitDate)) {
        // The object did not exist at that time.
        if (SkipName(q, row) != 0) return IM_INTERNAL;
        continue;
      }
    }
    Siblings siblings = sibling ? kSiblingSeen : kSiblingsUnknown;
    if (!sibling && inactive && q->lastValid) {
      // The first version of its key in the scan: the next row tells
      // whether another follows (its key's rows are all within the bounds).
      RowRef next{};
      q->aheadRc = FetchRow(q, &next);
      if (q->aheadRc == 0 && SameKeyBytes(q, next)) {
        siblings = kSiblingSeen;
      } else if (q->aheadRc == 0 && (q->aheadRc = FinishRow(next)) == 0) {
        siblings = SameAsLast(q, next.col) == 2 ? kSiblingSeen : kNoSibling;
      } else if (q->aheadRc == TB_NOT_FOUND) {
        siblings = kNoSibling;
      }
      q->aheadCols = next.col;
      q->aheadRest = next.rest;
      q->aheadDecoded = next.decoded;
      q->aheadHeld = 1;
    }
    rc = SetBackupQueryResponse(q, row, siblings);
    if (rc != 0) return rc;
    if (pit && SkipName(q, row) != 0) return IM_INTERNAL;
    return 0;
  }
}

int imGetRestoreOrders(BackupQuery* q, const uint64_t* objIds, int count, RestoreOrder* orders, int* failed,
                       BfFirstAggregates* read) {
  *failed = -1;
  if (count <= 0) return 0;
  tmTxnDesc* txn = ReadTxn(q);
  if (txn == nullptr) {
    *failed = 0;
    return IM_INTERNAL;
  }
  // The object whose data each row's object shares, as RetrieveOrder maps
  // it; the rows before one that cannot be mapped are still placed.
  std::vector<uint64_t> ids(objIds, objIds + count);
  int mapped = count;
  if (SharedDataOn()) {
    for (int i = 0; i < count; ++i) {
      uint64_t shared = 0;
      int rc = imGetSharedObjId(txn, objIds[i], &shared);
      if (rc != 0) {
        OUT_DIAG("Unknown result code (%d) from imGetSharedObjId.~", rc);
        mapped = i;
        break;
      }
      if (shared != 0) ids[static_cast<size_t>(i)] = shared;
    }
  }
  std::vector<uint8_t> records(static_cast<size_t>(count) * BF_RTRV_ORDER_SIZE);
  std::vector<int> codes(static_cast<size_t>(count), 0);
  int bad = -1;
  // The rows read are the rows' own only where no object shares another's
  // data: a row mapped to another object keeps nothing for the caller.
  const size_t before = read != nullptr ? read->rows.size() : 0;
  int rc = bfGetRtrvOrders(txn, ids.data(), mapped, q->keptOrder.bytes, records.data(), codes.data(), &bad, read);
  if (read != nullptr) {
    std::vector<BfFirstAggregates::Row> own;
    for (size_t i = before; i < read->rows.size(); ++i)
      if (read->rows[i].objId == objIds[i - before]) own.push_back(read->rows[i]);
    read->rows.resize(before);
    read->rows.insert(read->rows.end(), own.begin(), own.end());
  }
  int filled = mapped;
  if (rc != 0) {
    filled = bad >= 0 && bad < mapped ? bad : 0;
    const uint64_t id = ids[static_cast<size_t>(filled)];
    OUT_DIAG("Error %d getting retrieve order for object %u.%u.~", rc, static_cast<unsigned>(id >> 32),
             static_cast<unsigned>(id));
    std::memset(&q->keptOrder, 0, sizeof q->keptOrder);
  }
  for (int i = 0; i < filled; ++i)
    std::memcpy(orders[i].bytes, records.data() + static_cast<size_t>(i) * BF_RTRV_ORDER_SIZE, BF_RTRV_ORDER_SIZE);
  if (filled == count) return 0;
  *failed = filled;
  return IM_INTERNAL;
}

int imResetNextBackup(BackupQuery* q, uint8_t statePass) {
  if (q->empty || q->table == nullptr) return 0;
  q->statePass = statePass;
  q->typePass = q->response.objType;
  const BackupQueryResponse& r = q->response;
  ColumnVector key[kBackupCols]{};
  Int32(key[0], r.nodeId);
  Int32(key[1], r.fsId);
  Int8(key[2], r.state);
  Int8(key[3], r.objType);
  Text(key[4], r.hlName, r.hlLength);
  Text(key[5], r.llName, r.llLength);
  int rc;
  if (q->boundCount >= 3) {
    Int8(q->low[2], q->statePass);
    q->high[2] = q->low[2];
  }
  if (q->boundCount >= 4) {
    Int8(q->low[3], q->typePass);
    q->high[3] = q->low[3];
  }
  DropRows(q);
  if (q->backward)
    rc = tbSearchBounds(q->table, q->low, q->boundCount, 0, key, 6, 1);
  else
    rc = tbSearchBounds(q->table, key, 6, 0, q->high, q->boundCount, 0);
  ForgetLast(q);
  BkRow probe;
  std::memcpy(probe.col, key, sizeof probe.col);
  int found = rc == 0 ? tbAbbrev(q->table, probe.col, 6, probe.buffer, sizeof probe.buffer) : rc;
  TRACE(TR_BACK, "imResetNextBackup: rc %d from tbAbbrev on Retrieve of last entry\n", found);
  TRACE(TR_BACK, "imResetNextBackup:   objStatePass(%x), objTypePass(%x), columns(%d)\n", q->statePass,
        q->typePass, q->boundCount);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  return 0;
}

int imCloseBackupQuery(BackupQuery* q) {
  TRACE(TR_BACK, "(%x:%x) examined directories(%d), files(%d)\n", q->nodeId, q->fsId, q->examinedDirs,
        q->examinedFiles);
  if (q->empty) return 0;
  ImDestroyAuthCache(&q->accessCache);
  CloseDomain(q);
  if (q->readTransaction != nullptr) tmAbort(q->readTransaction);
  q->readTransaction = nullptr;
  q->readTable = nullptr;
  q->table = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// Single versions
// ---------------------------------------------------------------------------

int imRetrieveBackup(tmTxnDesc* txn, uint64_t objId, int32_t nodeId, const char* nodeName, int32_t nodeNameLength,
                     const char* owner, int32_t ownerLength, AccessRuleCache** cache, HiLo64* sizeOut,
                     int32_t* headerOut) {
  BkRow row;
  uint64_t size = 0;
  int16_t header = 0;
  int rc = ImGetBackupRow(txn, objId, row.col, row.buffer, sizeof row.buffer, &size, &header);
  if (rc != 0) return rc;
  if (sizeOut != nullptr) *sizeOut = HiLo64{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
  if (headerOut != nullptr) *headerOut = header;
  int32_t node = tbIntColumn(row.col[0], 0), fs = tbIntColumn(row.col[1], 0);
  if (ImLockFileSpace(txn, node, fs, sLock) != 0) return IM_LOCK_REFUSED;
  char name[65];
  int n = nodeNameLength < 64 ? (nodeNameLength > 0 ? nodeNameLength : 0) : 64;
  std::memcpy(name, nodeName != nullptr ? nodeName : "", static_cast<size_t>(n));
  name[n] = '\0';
  rc = Access(txn, row.col, nodeId, name, owner, ownerLength, cache);
  ImUnlockFileSpace(txn, node, fs);
  if (rc != 0) return rc;
  int groupType = IsNull(row.col[16]) ? 0 : tbIntColumn(row.col[16], 0);
  bool base = (groupType == 1 || groupType == 3) && IsNull(row.col[17]);
  if (Marked(row.col[9]) && !base) return IM_NOT_FOUND;
  if (size != 0) return 0;
  if (!SharedDataOn()) return IM_NO_DATA;
  uint64_t shared = 0;
  rc = imGetSharedObjId(txn, objId, &shared);
  if (rc != 0) {
    OUT_DIAG("Unknown result code (%d) from imGetSharedObjId.~", rc);
    return 1;
  }
  if (shared == 0) return IM_NO_DATA;
  TableHandle* ids = nullptr;
  if (tbOpen(txn, kObjectIds, &ids) != 0) return 1;
  ColumnVector idsRow[12]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  Int64(idsRow[0], shared);
  if (tbFetch(ids, idsRow, buffer, sizeof buffer) != 0) return 1;
  return GetInt64(idsRow[8]) != 0 ? 0 : IM_NO_DATA;
}

void imRetrieveBackups(tmTxnDesc* txn, const uint64_t* objIds, int count, int32_t nodeId, const char* nodeName,
                       int32_t nodeNameLength, const char* owner, int32_t ownerLength, AccessRuleCache** cache,
                       int* codes, HiLo64* sizes, int32_t* headers, ImRowsSpace* space) {
  if (count <= 0) return;
  ImRowsSpace own;
  if (space == nullptr) space = &own;
  // A row is read only where its code says it was written (the others are
  // asked alone below).
  std::vector<ColumnVector>& rows = space->rows;
  rows.resize(static_cast<size_t>(count) * kBackupCols);
  unsigned char* buffers = space->buffers.Reserve(static_cast<size_t>(count) * TB_ROW_BUFFER_SIZE);
  std::vector<uint64_t> objSizes(static_cast<size_t>(count));
  std::vector<int16_t> hdrSizes(static_cast<size_t>(count));
  std::vector<int> read(static_cast<size_t>(count), IM_INTERNAL);
  if (ImGetBackupRows(txn, objIds, count, rows.data(), buffers, TB_ROW_BUFFER_SIZE, objSizes.data(),
                      hdrSizes.data(), read.data(), space) != 0)
    std::fill(read.begin(), read.end(), IM_INTERNAL);
  char name[65];
  int n = nodeNameLength < 64 ? (nodeNameLength > 0 ? nodeNameLength : 0) : 64;
  std::memcpy(name, nodeName != nullptr ? nodeName : "", static_cast<size_t>(n));
  name[n] = '\0';
  // The file space whose share lock is held, for the objects of it that
  // follow one another.
  bool locked = false;
  int32_t lockedNode = 0, lockedFs = 0;
  auto unlock = [&]() {
    if (locked) ImUnlockFileSpace(txn, lockedNode, lockedFs);
    locked = false;
  };
  std::vector<bool> alone(static_cast<size_t>(count), false);
  for (int i = 0; i < count; ++i) {
    const ColumnVector* col = &rows[static_cast<size_t>(i) * kBackupCols];
    const uint64_t size = objSizes[static_cast<size_t>(i)];
    // A version without size may share another's data: asked alone.
    if (read[static_cast<size_t>(i)] != 0 || size == 0) {
      alone[static_cast<size_t>(i)] = true;
      continue;
    }
    sizes[i] = HiLo64{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
    headers[i] = hdrSizes[static_cast<size_t>(i)];
    int32_t node = tbIntColumn(col[0], 0), fs = tbIntColumn(col[1], 0);
    if (locked && (node != lockedNode || fs != lockedFs)) unlock();
    if (!locked) {
      if (ImLockFileSpace(txn, node, fs, sLock) != 0) {
        codes[i] = IM_LOCK_REFUSED;
        continue;
      }
      locked = true;
      lockedNode = node;
      lockedFs = fs;
    }
    int rc = Access(txn, col, nodeId, name, owner, ownerLength, cache);
    if (rc != 0) {
      codes[i] = rc;
      continue;
    }
    int groupType = IsNull(col[16]) ? 0 : tbIntColumn(col[16], 0);
    bool base = (groupType == 1 || groupType == 3) && IsNull(col[17]);
    codes[i] = Marked(col[9]) && !base ? IM_NOT_FOUND : 0;
  }
  unlock();
  for (int i = 0; i < count; ++i)
    if (alone[static_cast<size_t>(i)])
      codes[i] = imRetrieveBackup(txn, objIds[i], nodeId, nodeName, nodeNameLength, owner, ownerLength, cache,
                                  &sizes[i], &headers[i]);
}

namespace {

// The version's name key (node, file space, state, type, names, copy
// group) from its own row.
int VersionKey(const BkRow& row, int state, ColumnVector* key) {
  for (int i = 0; i < 7; ++i) key[i] = row.col[i];
  Int8(key[2], static_cast<uint8_t>(state));
  return 7;
}

// The version's row and whether its name has an active version: 0, 8 after
// message 874, 19.
int NameHasActive(tmTxnDesc* txn, uint64_t objId, BkRow* row, TableHandle** h, bool* active) {
  int rc = ImGetBackupRow(txn, objId, row->col, row->buffer, sizeof row->buffer, nullptr, nullptr);
  if (rc == IM_NOT_FOUND) {
    outMsgf(874, static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId));
    return IM_NOT_FOUND;
  }
  if (rc != 0) return IM_INTERNAL;
  if (OpenBackup(txn, h) != 0) return IM_INTERNAL;
  ColumnVector key[kBackupCols]{};
  VersionKey(*row, 1, key);
  BkRow probe;
  std::memcpy(probe.col, key, sizeof probe.col);
  rc = tbAbbrev(*h, probe.col, 7, probe.buffer, sizeof probe.buffer);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  *active = rc == 0;
  return 0;
}

// An object's name read to learn whether it has an active version; when it
// has none, `key` holds the key of its inactive versions (its texts in
// `row`) and `h` its open table.
struct InactiveName {
  BkRow row;
  TableHandle* h = nullptr;
  ColumnVector key[kBackupCols]{};
  bool active = false;
};

// Fills `n`: NameHasActive's answer.
int ReadInactiveName(tmTxnDesc* txn, uint64_t objId, InactiveName* n) {
  int rc = NameHasActive(txn, objId, &n->row, &n->h, &n->active);
  if (rc != 0 || n->active) return rc;
  VersionKey(n->row, 2, n->key);
  return 0;
}

}  // namespace

int ImIsOnlyBackupVersion(tmTxnDesc* txn, uint64_t objId, int* only) {
  *only = 0;
  InactiveName n;
  int rc = ReadInactiveName(txn, objId, &n);
  if (rc != 0 || n.active) return rc;
  if (tbSearchBounds(n.h, n.key, 7, 0, n.key, 7, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  BkRow scan;
  int count = 0;
  while (count < 2 && (rc = tbFetchNext(n.h, scan.col, scan.buffer, sizeof scan.buffer)) == 0) ++count;
  if (count == 0) return IM_INTERNAL;
  *only = count == 1 ? 1 : 0;
  return 0;
}

int ImIsLastBackupVersion(tmTxnDesc* txn, uint64_t objId, int* last) {
  *last = 0;
  InactiveName n;
  int rc = ReadInactiveName(txn, objId, &n);
  if (rc != 0 || n.active) return rc;
  BkRow floor, ceil;
  std::memcpy(floor.col, n.key, sizeof floor.col);
  std::memcpy(ceil.col, n.key, sizeof ceil.col);
  // The last and the first inactive rows of the name.
  Int64(floor.col[7], ~0ull);
  rc = tbFloor(n.h, floor.col, 8, floor.buffer, sizeof floor.buffer);
  int rc2 = rc == 0 ? tbCeil(n.h, ceil.col, 7, ceil.buffer, sizeof ceil.buffer) : rc;
  if (rc != 0 || rc2 != 0) {
    outMsgf(106, __FILE__, __LINE__, rc != 0 ? rc : rc2, kBackupObjects);
    return IM_INTERNAL;
  }
  uint64_t high = GetInt64(floor.col[7]), low = GetInt64(ceil.col[7]);
  if (high != objId) {
    TRACE(TR_IMEXP, "ImIsLastBackupVersion: Checked obj %u %u against floor %u %u - not last version.\n",
          static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId), static_cast<unsigned>(high >> 32),
          static_cast<unsigned>(high));
    return 0;
  }
  if (low != objId) {
    TRACE(TR_IMEXP, "ImIsLastBackupVersion: Checked obj %u %u against ceiling %u %u - not last version.\n",
          static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId), static_cast<unsigned>(low >> 32),
          static_cast<unsigned>(low));
    return 0;
  }
  TRACE(TR_IMEXP, "ImIsLastBackupVersion: Checked obj %u %u is last version with ceiling %u %u and floor %u %u.\n",
        static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId), static_cast<unsigned>(low >> 32),
        static_cast<unsigned>(low), static_cast<unsigned>(high >> 32), static_cast<unsigned>(high));
  *last = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// The group member query
// ---------------------------------------------------------------------------

namespace {

struct GroupRow {
  ColumnVector col[4];
  unsigned char buffer[64];
};
static_assert(sizeof(GroupRow) <= sizeof(BackupQuery::groupRow), "a query record holds a group row");

// Bounds the group rows to the query's prefix, or past one group (the
// lower bound excludes its rows).
int BoundGroups(BackupQuery* q, const ColumnVector* past) {
  ColumnVector prefix[3];
  Int32(prefix[0], q->secondPass ? 0 : q->nodeId);
  Int32(prefix[1], q->secondPass ? 0 : q->fsId);
  Int64(prefix[2], q->leaderId);
  int n = q->secondPass ? 3 : q->groupColumns;
  int rc = past != nullptr
               ? tbSearchBounds(q->groupsTable, const_cast<ColumnVector*>(past), 3, 1, prefix, n, 0)
               : tbSearchBounds(q->groupsTable, prefix, n, 0, prefix, n, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupGroups);
    return IM_INTERNAL;
  }
  return 0;
}

bool GroupMarked(BackupQuery* q, int32_t node, int32_t fs, uint64_t groupId) {
  GroupRow marker;
  Int32(marker.col[0], 0);
  Int32(marker.col[1], 0);
  Int64(marker.col[2], (static_cast<uint64_t>(static_cast<uint32_t>(node)) << 32) | static_cast<uint32_t>(fs));
  Int64(marker.col[3], groupId);
  return tbFetch(q->groupsTable, marker.col, nullptr, 0) == 0;
}

}  // namespace

int imOpenGroupMemberQuery(tmTxnDesc* txn, BackupQuery* q) {
  q->transaction = txn;
  q->readTransaction = txn;
  q->accessCache = nullptr;
  q->lastLeader = 0;
  q->secondPass = 0;
  q->empty = 0;
  q->domain = 0;
  q->groupsTable = q->table = q->idsTable = nullptr;
  // The names as in imOpenBackupQuery: a node's own groups need them only
  // for a rule's test or a message.
  bool own = false, deleting = false;
  if (QueryNames(q, txn, &own, &deleting) != 0) return IM_INTERNAL;
  if (deleting) return 0;
  if (ImLockFileSpace(txn, q->nodeId, q->fsId, sLock) != 0) return IM_LOCK_REFUSED;
  const char* names[3] = {kBackupGroups, kBackupObjects, kObjectIds};
  TableHandle** handles[3] = {&q->groupsTable, &q->table, &q->idsTable};
  for (int i = 0; i < 3; ++i) {
    int rc = tbOpen(txn, names[i], handles[i]);
    if (rc != 0) {
      *handles[i] = nullptr;
      outMsgf(101, __FILE__, __LINE__, rc, names[i]);
      return IM_INTERNAL;
    }
  }
  char nodeName[65] = {};
  if (!own && (admNodeNameForId(txn, q->nodeId, nodeName) != 0 || nodeName[0] == '\0')) {
    outMsgf(883, q->nodeId);
    return IM_INTERNAL;
  }
  if (pmOpenDomain(q->nodeId, &q->domain) != 0) {
    q->domain = 0;
    if (own && admNodeNameForId(txn, q->nodeId, nodeName) != 0) nodeName[0] = '\0';
    outMsgf(882, nodeName);
    return IM_INTERNAL;
  }
  q->groupColumns = q->nodeId == 0 ? 0 : q->fsId == 0 ? 1 : q->leaderId == 0 ? 2 : 3;
  return BoundGroups(q, nullptr);
}

int imGetNextGroupMember(BackupQuery* q) {
  if (q->empty || q->groupsTable == nullptr) return 1;
  auto* g = reinterpret_cast<GroupRow*>(q->groupRow);
  BkRow* row = RowOf(q->rowSpace);
  for (;;) {
    int rc = tbFetchNext(q->groupsTable, g->col, g->buffer, sizeof g->buffer);
    if (rc == TB_NOT_FOUND) {
      if (q->groupColumns == 3 && !q->secondPass) {
        q->secondPass = 1;
        if (BoundGroups(q, nullptr) != 0) return IM_INTERNAL;
        continue;
      }
      return 1;
    }
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kBackupGroups);
      return IM_INTERNAL;
    }
    int32_t node = tbIntColumn(g->col[0], 0), fs = tbIntColumn(g->col[1], 0);
    uint64_t groupId = GetInt64(g->col[2]), memberId = GetInt64(g->col[3]);
    if (GroupMarked(q, node, fs, groupId)) continue;
    ColumnVector past[3] = {g->col[0], g->col[1], g->col[2]};
    uint64_t wanted = 0;
    if (q->leaderId != 0) {
      if (groupId != q->lastLeader) {
        q->lastLeader = groupId;
        BkRow leader;
        if (ImGetBackupRow(q->transaction, groupId, leader.col, leader.buffer, sizeof leader.buffer, nullptr,
                           nullptr) != 0) {
          OUT_DIAG("Error locating backup row for group leader %d.%d\n", static_cast<int>(groupId >> 32),
                   static_cast<int>(groupId));
          return 1;
        }
        if (Marked(leader.col[9])) {
          if (BoundGroups(q, past) != 0) return IM_INTERNAL;
          continue;
        }
      }
      if (memberId == groupId) continue;
      wanted = memberId;
    } else {
      wanted = groupId;
      ColumnVector ids[12]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      Int64(ids[0], groupId);
      if (tbFetch(q->idsTable, ids, buffer, sizeof buffer) != 0) continue;
      if ((q->nodeId != 0 && tbIntColumn(ids[2], 0) != q->nodeId) ||
          (q->fsId != 0 && tbIntColumn(ids[3], 0) != q->fsId))
        continue;
    }
    if (ImGetBackupRow(q->transaction, wanted, row->col, row->buffer, sizeof row->buffer, nullptr, nullptr) != 0)
      return 1;
    bool skip = (q->nodeId != 0 && tbIntColumn(row->col[0], 0) != q->nodeId) ||
                (q->fsId != 0 && tbIntColumn(row->col[1], 0) != q->fsId) || Marked(row->col[9]);
    int type = tbIntColumn(row->col[3], 0);
    if (q->objType != 0 && q->objType != 98 && q->objType != 99 && type != q->objType) skip = true;
    if (!skip) {
      rc = QueryAccess(q, q->transaction, row->col);
      if (rc == IM_NO_RULE) skip = true;
      else if (rc != 0) return rc;
    }
    if (skip) continue;
    rc = SetBackupQueryResponse(q, row->col, kSiblingsUnknown);
    if (rc != 0) return rc;
    // Without a leader the next response is the next group's leader.
    if (q->leaderId == 0 && BoundGroups(q, past) != 0) return IM_INTERNAL;
    return 0;
  }
}

int imCloseGroupMemberQuery(BackupQuery* q) {
  if (q->empty) return 0;
  ImDestroyAuthCache(&q->accessCache);
  if (q->domain != 0) pmCloseDomain(q->domain);
  q->domain = 0;
  return 0;
}
