// Archive queries. A query by name scans "Archive.Objects" within the node,
// file space, type and the literal name prefixes; a query by a literal
// description on a converted node walks the description index instead, so
// it visits only that description's index rows.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "bitfile/bf.h"
#include "identity/ident.h"
#include "inventory/im_access.h"
#include "inventory/im_archive.h"
#include "inventory/im_arqry.h"
#include "inventory/im_backup.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "storage/ss.h"

using namespace im;

namespace {

constexpr int kHlLimit = 1024;
constexpr int kLlLimit = 512;
constexpr int kDescrLimit = 255;
constexpr int kOwnerLimit = 64;
constexpr int32_t kNoLimit = 10000;

ArchiveRow* RowOf(ArchiveQuery* q) { return reinterpret_cast<ArchiveRow*>(q->rowSpace); }
static_assert(sizeof(ArchiveRow) <= sizeof(ArchiveQuery::rowSpace), "a query holds an archive row");

struct DescrRow {
  ColumnVector col[kDescrCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
DescrRow* DescrOf(ArchiveQuery* q) { return reinterpret_cast<DescrRow*>(q->descrSpace); }
static_assert(sizeof(DescrRow) <= sizeof(ArchiveQuery::descrSpace), "a query holds a description row");

const char* Bytes(const ColumnVector& c, int32_t* length) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) {
    *length = 0;
    return "";
  }
  *length = static_cast<int32_t>(c.value);
  return static_cast<const char*>(c.pointer);
}

// How a pattern matches, told once at the open, so that the common ones
// (every name, a literal prefix, one exact name) are answered from their
// bytes, as Match answers them, without the general matcher.
constexpr uint8_t kMatchGeneral = 0;  // Match itself (also a pattern with the Unicode tag)
constexpr uint8_t kMatchEvery = 1;    // no pattern: every text
constexpr uint8_t kMatchAny = 2;      // match-any bytes alone: every text without the Unicode tag
constexpr uint8_t kMatchPrefix = 3;   // literal bytes, then match-any alone: a text without the tag that begins with them
constexpr uint8_t kMatchExact = 4;    // no wildcard and no tag: the text of these very bytes

uint8_t MatchKind(const char* pattern, int32_t length, int32_t* fixed) {
  *fixed = 0;
  if (pattern == nullptr || length <= 0) return kMatchEvery;
  if (psHasUnicodeTag(pattern, length)) return kMatchGeneral;
  int32_t literal = 0;
  while (literal < length && pattern[literal] != WILDCARD_MATCH_ANY && pattern[literal] != WILDCARD_MATCH_ONE)
    ++literal;
  int32_t end = literal;
  while (end < length && pattern[end] == WILDCARD_MATCH_ANY) ++end;
  if (end < length) return kMatchGeneral;
  *fixed = literal;
  if (literal == length) return kMatchExact;
  return literal == 0 ? kMatchAny : kMatchPrefix;
}

// Match's answer for the text of `c` (an empty text when it holds none)
// against a pattern of kind `kind`; the general matcher also while it
// traces its decisions.
bool Matches(const ColumnVector& c, const char* pattern, int32_t length, uint8_t kind, int32_t fixed) {
  if (kind == kMatchEvery) return true;
  int32_t n = 0;
  const char* text = Bytes(c, &n);
  if (kind == kMatchGeneral || TR_ENABLED(TR_UNICODE) || TR_ENABLED(TR_UNICODEDETAIL))
    return Match(text, n, pattern, length) != 0;
  auto begins = [&] { return n >= fixed && std::memcmp(text, pattern, static_cast<size_t>(fixed)) == 0; };
  switch (kind) {
    case kMatchAny: return !psHasUnicodeTag(text, n);
    case kMatchPrefix: return begins() && !psHasUnicodeTag(text, n);
    default: return n == fixed && begins();
  }
}

void SetMatchKinds(ArchiveQuery* q) {
  q->hlMatch = MatchKind(q->hlPattern, q->hlLength, &q->hlFixed);
  q->llMatch = MatchKind(q->llPattern, q->llLength, &q->llFixed);
  q->ownerMatch = MatchKind(q->ownerPattern, q->ownerLength, &q->ownerFixed);
  q->descrMatch = MatchKind(q->descrPattern, q->descrLength, &q->descrFixed);
}

// Bounds one text column from its pattern: 2 exact, 1 a prefix, 0 nothing.
int BoundText(const char* pattern, int32_t length, int limit, char* upper, ColumnVector* low, ColumnVector* high) {
  if (pattern == nullptr || length <= 0) return 0;
  int prefix = 0;
  int kind = TestPrefix(pattern, length, limit, &prefix, upper);
  if (kind == WILDCARD_EXACT_KEY && length <= limit) {
    Text(*low, pattern, length);
    *high = *low;
    return 2;
  }
  if (kind == WILDCARD_PREFIX && prefix > 0) {
    Text(*low, pattern, prefix);
    Text(*high, upper, limit);
    return 1;
  }
  return 0;
}

bool Literal(const char* pattern, int32_t length) {
  if (pattern == nullptr || length <= 0) return false;
  for (int32_t i = 0; i < length; ++i)
    if (pattern[i] == WILDCARD_MATCH_ANY || pattern[i] == WILDCARD_MATCH_ONE) return false;
  return true;
}

bool Sets(const ArchiveQuery* q) { return q->objType == 6; }
uint8_t FirstType(const ArchiveQuery* q) { return q->objType == 0 || q->objType == 99 ? 1 : q->objType; }

// The type after `type` in a scan by type: 0 when none.
uint8_t NextType(const ArchiveQuery* q, uint8_t type) {
  if (type == 1 && (q->objType == 0 || q->objType == 99)) return 2;
  if (q->objType == 99 && type == 2) return 5;
  if (q->objType == 99 && type == 5) return 6;
  return 0;
}

// The name columns from `first` (hl, ll, cg) after node, file space, type.
int BoundNames(ArchiveQuery* q, ColumnVector* low, ColumnVector* high, int first) {
  int n = first;
  int hl = BoundText(q->hlPattern, q->hlLength, kHlLimit, q->hlUpper, &low[n], &high[n]);
  if (hl == 0) return n;
  ++n;
  if (hl == 1) return n;
  int ll = BoundText(q->llPattern, q->llLength, kLlLimit, q->llUpper, &low[n], &high[n]);
  if (ll == 0) return n;
  ++n;
  if (ll == 2 && q->cgId != 0) {
    Int32(low[n], q->cgId);
    high[n] = low[n];
    ++n;
  }
  return n;
}

// The rows of the scan by name read in one call, decoded where they were
// read (the query holds the file space's lock, so no other transaction
// changes them in between).
constexpr int kBatchRows = 32;
static_assert(sizeof(ArchiveQuery::batchRows) >= sizeof(ColumnVector) * kBatchRows * kArchiveCols &&
                  kDescrObjCols <= kArchiveCols &&
                  sizeof(ArchiveQuery::batchTexts) >= TB_ROW_BUFFER_SIZE,
              "a query holds its rows read at once");

// The next row of the scan of `handle` (rows of `columns` columns), as
// tbFetchNext gives it, from the rows read at once: 0 with *row, 2 at the
// end, another code.
int BatchedRow(ArchiveQuery* q, TableHandle* handle, int columns, ColumnVector** row) {
  auto* rows = reinterpret_cast<ColumnVector*>(q->batchRows);
  if (q->batchAt >= q->batchCount) {
    q->batchAt = q->batchCount = 0;
    int count = 0;
    int rc = tbFetchRows(handle, 1, rows, columns, ~0ull, kBatchRows, q->batchTexts, sizeof q->batchTexts, &count);
    if (rc != 0) return rc;
    if (count < 1) return TB_NOT_FOUND;
    q->batchCount = count;
  }
  *row = rows + static_cast<size_t>(q->batchAt) * columns;
  ++q->batchAt;
  return 0;
}

// The bounds of the scan by name of type `type`: their columns.
int TypeBounds(ArchiveQuery* q, uint8_t type, ColumnVector* low, ColumnVector* high) {
  std::memset(low, 0, sizeof q->low);
  std::memset(high, 0, sizeof q->high);
  Int32(low[0], q->nodeId);
  Int32(low[1], q->fsId);
  Int8(low[2], type);
  for (int i = 0; i < 3; ++i) high[i] = low[i];
  return BoundNames(q, low, high, 3);
}

// The bounds of the scan by name of the current type.
void ArchiveBounds(ArchiveQuery* q) { q->boundCount = TypeBounds(q, q->curType, q->low, q->high); }

// Names the bounds of the type after the current one as the scan's next
// (tbNextBounds): through the storage agent they go as soon as the rows of
// the current type are known to end.
void NameNextTypeBounds(ArchiveQuery* q) {
  const uint8_t next = NextType(q, q->curType);
  if (next == 0 || q->archive == nullptr) return;
  ColumnVector low[8], high[8];
  static_assert(sizeof low == sizeof ArchiveQuery::low, "the bounds of a type");
  const int n = TypeBounds(q, next, low, high);
  tbNextBounds(q->archive, low, n, 0, high, n, 0);
}

int StartArchiveScan(ArchiveQuery* q) {
  q->batchAt = q->batchCount = 0;
  ArchiveBounds(q);
  if (tbSearchBounds(q->archive, q->low, q->boundCount, 0, q->high, q->boundCount, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kArchiveObjects);
    return IM_INTERNAL;
  }
  NameNextTypeBounds(q);
  return 0;
}

// The session's node name, read by its id at the query's first need of it
// (a rule's test), in the query's transaction: 0, or IM_INTERNAL after
// message 883 (no node has the id; said once, and every later need of the
// query refused too). A query of the node's own copies answers most of them
// by ownership and never needs it: through the storage agent the read is an
// open and a fetch at the database server. It is read anew in each query,
// so a node renamed or removed at the server is seen.
int SessionNodeName(ArchiveQuery* q) {
  if (q->nodeName[0] != '\0') return 0;
  if (q->nodeNameMissing) return IM_INTERNAL;
  if (admNodeNameForId(q->transaction, q->sessNodeId, q->nodeName) != 0 || q->nodeName[0] == '\0') {
    q->nodeName[0] = '\0';
    q->nodeNameMissing = 1;
    outMsgf(883, q->sessNodeId);
    return IM_INTERNAL;
  }
  q->nodeNameLen = static_cast<int32_t>(std::strlen(q->nodeName));
  return 0;
}

// May the session see the row (step of every query and of the retrieve
// check): 0, or the access rules' refusal. A query's (`q`) session node
// name is read where a rule must be tested (SessionNodeName); without a
// query, `sessNodeName` is the session's.
int Access(tmTxnDesc* txn, ArchiveQuery* q, const ColumnVector* row, bool sets, AccessRuleCache** cache,
           int32_t sessNodeId, const char* sessNodeName, const char* sessOwner, int32_t sessOwnerLength) {
  int32_t node = tbIntColumn(row[0], 0);
  if (sets) return node == sessNodeId ? 0 : IM_NO_RULE;
  int32_t ownerLength = 0;
  const char* owner = Bytes(row[9], &ownerLength);
  if (node == sessNodeId) {
    if (tbIntColumn(row[2], 0) == 1) return 0;
    if (sessOwnerLength == 0 ||
        (ownerLength == sessOwnerLength && std::memcmp(owner, sessOwner, static_cast<size_t>(ownerLength)) == 0))
      return 0;
  }
  if (q != nullptr) {
    if (SessionNodeName(q) != 0) return IM_INTERNAL;
    sessNodeName = q->nodeName;
  }
  ImAuthObject o{};
  o.nodeId = node;
  o.fsId = tbIntColumn(row[1], 0);
  o.hlName = Bytes(row[3], &o.hlLength);
  o.llName = Bytes(row[4], &o.llLength);
  return ImTestAuth(txn, &o, owner, ownerLength, 2, sessNodeName, static_cast<int32_t>(std::strlen(sessNodeName)),
                    sessOwner, sessOwnerLength, cache);
}

bool Within(PackedDate date, PackedDate lower, PackedDate upper) {
  if (lower.year != DATE_NONE_YEAR && CmpDate(date, lower) < 0) return false;
  if (upper.year != DATE_LATEST_YEAR && upper.year != DATE_NONE_YEAR && CmpDate(date, upper) > 0) return false;
  return true;
}

// The retention of the row's class and group: the open domain's groups do
// not change while it is open, so the answer for the class and group of
// the row before, when its own group answered, is taken again.
int32_t Retention(ArchiveQuery* q, const ColumnVector* row) {
  if (tbIntColumn(row[2], 0) == 6 && tbIntColumn(row[14], 0) == 1) return tbIntColumn(row[13], -1);
  int32_t mcId = tbIntColumn(row[11], 0), cgId = tbIntColumn(row[5], 0);
  if (q->retentionKept && mcId == q->keptMcId && cgId == q->keptCgId) return q->keptRetention;
  int16_t days = -1;
  if (pmGetArchiveRetention(q->domain, mcId, cgId, &days) == 0) {
    q->keptMcId = mcId;
    q->keptCgId = cgId;
    q->keptRetention = days;
    q->retentionKept = 1;
    return days;
  }
  if (pmGetArchiveRetention(q->domain, PM_DEFAULT_MC_ID, cgId, &days) != 0 &&
      pmGetArchiveRetention(q->domain, PM_GRACE_MC_ID, cgId, &days) != 0) {
    outMsgf(881, q->domain);
    return -1;
  }
  return days;
}

// The insertion date `ins` plus `days`, worked out again only when either
// differs from the row before (the copies of one run share their date).
PackedDate Expiration(ArchiveQuery* q, PackedDate ins, int32_t days) {
  if (!q->expKept || q->keptDays != days || std::memcmp(&q->keptIns, &ins, sizeof ins) != 0) {
    q->keptIns = ins;
    q->keptDays = days;
    q->keptExp = IncrDate(ins, days);
    q->expKept = 1;
  }
  return q->keptExp;
}

// Accepts or skips a row: 0 accepted (the result filled), -1 skipped, 1
// when the retrieve order cannot be had.
int SkipThisArchObj(ArchiveQuery* q, ColumnVector* row, bool checksOff) {
  int type = tbIntColumn(row[2], 0);
  if (type == 1) ++q->examinedDirs;
  else ++q->examinedFiles;
  if (IsZeroDate(row[7])) return -1;
  if (Access(q->transaction, q, row, Sets(q), &q->accessCache, q->sessNodeId, nullptr, q->sessOwner,
             q->sessOwnerLength) != 0)
    return -1;
  PackedDate ins = GetDate(row[7]);
  PackedDate exp{};
  int32_t retention = -1;
  if (!checksOff) {
    if (q->objType != 0 && q->objType != 99 && type != q->objType) return -1;
    if (!Matches(row[3], q->hlPattern, q->hlLength, q->hlMatch, q->hlFixed) ||
        !Matches(row[4], q->llPattern, q->llLength, q->llMatch, q->llFixed))
      return -1;
    if (q->cgId != 0 && tbIntColumn(row[5], 0) != q->cgId) return -1;
    if (q->mcId != 0 && tbIntColumn(row[11], 0) != q->mcId) return -1;
    if (!Matches(row[9], q->ownerPattern, q->ownerLength, q->ownerMatch, q->ownerFixed)) return -1;
    if (!Matches(row[10], q->descrPattern, q->descrLength, q->descrMatch, q->descrFixed)) return -1;
    if (!Within(ins, q->insLower, q->insUpper)) return -1;
  }
  if (q->qryKind == 0 || Sets(q)) {
    retention = Retention(q, row);
    if (retention >= 0 && retention < kNoLimit) {
      exp = Expiration(q, ins, retention);
      if (!checksOff && !Within(exp, q->expLower, q->expUpper)) return -1;
    } else if (retention >= kNoLimit) {
      std::memset(&exp, 255, sizeof exp);
    }
  }
  q->curNodeId = tbIntColumn(row[0], 0);
  q->curFsId = tbIntColumn(row[1], 0);
  q->curObjType = static_cast<uint8_t>(type);
  q->curHlName = Bytes(row[3], &q->curHlLength);
  q->curLlName = Bytes(row[4], &q->curLlLength);
  q->curCgId = tbIntColumn(row[5], 0);
  q->curObjId = GetInt64(row[6]);
  q->curMcId = tbIntColumn(row[11], 0);
  q->curInsDate = ins;
  q->curExpDate = exp;
  q->curObjInfo = Bytes(row[8], &q->curObjInfoLength);
  if (q->qryKind == 0) {
    q->curOwner = Bytes(row[9], &q->curOwnerLength);
    q->curDescription = Bytes(row[10], &q->curDescriptionLength);
  }
  q->curRetention = retention;
  q->curArFlag = static_cast<uint8_t>(tbIntColumn(row[12], 0));
  std::memset(&q->rtrvOrder, 0, sizeof q->rtrvOrder);
  if (q->ordering && RetrieveOrder(q->transaction, q->curObjId, &q->rtrvOrder, true) != 0) return 1;
  return 0;
}

// The "Archive.Objects" row whose key the index row (and for the object-id
// form its "Object.Ids" row) gives: 0 or 19.
// The key of the "Archive.Objects" row of an index row of the reorganised
// form, or of the "Object.Ids" row `ids` of the object-id form, into `col`.
void IndexedKey(const ColumnVector* idx, const ColumnVector* ids, ColumnVector* col) {
  if (ids == nullptr) {
    for (int i = 0; i < 7; ++i) col[i] = idx[i == 0 ? 0 : i + 1];
    return;
  }
  col[0] = ids[2];
  col[1] = ids[3];
  Int8(col[2], static_cast<uint8_t>(tbIntColumn(ids[4], 0)));
  col[3] = ids[5];
  col[4] = ids[6];
  col[5] = ids[7];
  col[6] = idx[3];
}

int FetchIndexed(ArchiveQuery* q, const ColumnVector* idx) {
  ArchiveRow* r = RowOf(q);
  std::memset(r->col, 0, sizeof r->col);
  unsigned char keyText[TB_ROW_BUFFER_SIZE];
  if (q->kind == IDX_REORGED) {
    IndexedKey(idx, nullptr, r->col);
  } else {
    ColumnVector ids[kObjIdsCols] = {};
    ids[0] = idx[3];
    int rc = tbFetch(q->objIds, ids, keyText, sizeof keyText);
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
      return IM_INTERNAL;
    }
    IndexedKey(idx, ids, r->col);
  }
  int rc = tbFetch(q->archive, r->col, r->buffer, sizeof r->buffer);
  if (rc == 0) rc = KeepKeyTexts(r->col, 7, kArchiveCols, r->buffer, sizeof r->buffer, kArchiveObjects);
  else outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
  return rc == 0 ? 0 : IM_INTERNAL;
}

// The next index row of the current description: 0 with *row (in `one`
// and `buffer`, or among the rows read at once), 2 at the end, another
// code. The rows are read at once under the file space's lock, which keeps
// other transactions from changing them; without it one a call.
int NextIndexRow(ArchiveQuery* q, ColumnVector** row, ColumnVector* one, unsigned char* buffer, int size) {
  if (!q->heldFsLock) {
    *row = one;
    return tbFetchNext(q->index, one, buffer, size);
  }
  return BatchedRow(q, q->index, kDescrObjCols, row);
}

// A step reads up to 255 index rows ahead (a scan answer's rows at most).
// The copies of a step are read by a scan of their range where it is dense
// (see ReadByScan), else fetched by key: tbFetchKeys sends up to 128 a
// trip, and 120 fetches of a copy's key with names of a usual length stay
// within the 16 KB of requests a trip.
constexpr int kAhead = 255;
// A slot is an int16_t.
static_assert(kAhead <= 255 && sizeof(ArchiveQuery::aheadSlot) >= kAhead * sizeof(int16_t) &&
                  sizeof(ArchiveQuery::aheadIdx) >= sizeof(ColumnVector) * kAhead * kDescrObjCols &&
                  sizeof(ArchiveQuery::aheadIds) >= sizeof(ColumnVector) * kAhead * kObjIdsCols &&
                  sizeof(ArchiveQuery::aheadRows) >= sizeof(ColumnVector) * kAhead * kArchiveCols &&
                  sizeof(ArchiveQuery::scanRows) >= sizeof(ColumnVector) * kAhead * kArchiveCols &&
                  kObjIdsCols <= kArchiveCols &&
                  sizeof(ArchiveQuery::aheadTexts) >= static_cast<size_t>(kAhead) * TB_ROW_BUFFER_SIZE &&
                  sizeof(ArchiveQuery::aheadIdsTexts) >= static_cast<size_t>(kAhead) * TB_ROW_BUFFER_SIZE &&
                  sizeof(ArchiveQuery::aheadIdxTexts) >= static_cast<size_t>(kAhead) * TB_ROW_BUFFER_SIZE &&
                  sizeof(ArchiveQuery::nextIdx) >= sizeof(ColumnVector) * kAhead * kDescrObjCols &&
                  sizeof(ArchiveQuery::nextIdxTexts) >= TB_ROW_BUFFER_SIZE &&
                  sizeof(ArchiveQuery::guessRows) >= sizeof(ColumnVector) * kAhead * kArchiveCols &&
                  sizeof(ArchiveQuery::guessKey) >= sizeof(ColumnVector) * 7 &&
                  sizeof(ArchiveQuery::guessKeyTexts) >= TB_ROW_BUFFER_SIZE &&
                  sizeof(ArchiveQuery::guessTexts) >= TB_ROW_BUFFER_SIZE,
              "a query holds the rows it reads ahead");

// The rule between a scan of a step's range and fetches by key (measured:
// inventory/README.md). The ids of a step are scanned from the first over
// at most kAhead ids when at least kScanLeast of them lie there and the
// window holds at most kRangePerWanted ids for each one wanted; the copies' rows are
// scanned from the first key of the step to its last when their ids were
// dense so, at most kRangePerWanted rows for each one wanted. A scan that
// serves fewer than half of its step's rows ends the scans of that table
// for the rest of the query.
constexpr int kScanLeast = 16;
constexpr int kRangePerWanted = 2;

ColumnVector* AheadIdx(ArchiveQuery* q) {
  return reinterpret_cast<ColumnVector*>(q->idxBank == 0 ? q->aheadIdx : q->nextIdx);
}
ColumnVector* AheadRows(ArchiveQuery* q) { return reinterpret_cast<ColumnVector*>(q->aheadRows); }
ColumnVector* ScanRows(ArchiveQuery* q) { return reinterpret_cast<ColumnVector*>(q->scanRows); }

bool SameColumn(const ColumnVector& a, const ColumnVector& b) {
  bool aText = a.type == TB_COL_STRING, bText = b.type == TB_COL_STRING;
  if (aText != bText) return false;
  if (!aText) return IsNull(a) == IsNull(b) && GetInt64(a) == GetInt64(b);
  int32_t an = 0, bn = 0;
  const char* at = Bytes(a, &an);
  const char* bt = Bytes(b, &bn);
  return an == bn && std::memcmp(at, bt, static_cast<size_t>(an)) == 0;
}

// Serves the rows of `keys` (`count` rows of `columns` columns, their first
// `keyCount` key columns set; the key column `idColumn` an object id,
// unique among the table's rows) from the `got` rows of a scan (`rows`):
// each row of the scan whose key is one of theirs is copied over that key,
// its code 0 in codes[i]; codes[i] is left for a key the scan did not give
// (not in the range, or past the rows the answer held). The number of keys
// served.
int ServeByScan(const ColumnVector* rows, int got, ColumnVector* keys, int columns, int keyCount, int idColumn,
                int count, int* codes) {
  // The scan's rows by their ids, for a look-up of each key's.
  std::pair<uint64_t, int> byId[kAhead];
  if (got > kAhead) got = kAhead;
  for (int j = 0; j < got; ++j) byId[j] = {GetInt64(rows[static_cast<size_t>(j) * columns + idColumn]), j};
  std::sort(byId, byId + got);
  int served = 0;
  for (int i = 0; i < count; ++i) {
    if (codes[i] == 0) continue;
    ColumnVector* key = keys + static_cast<size_t>(i) * columns;
    uint64_t id = GetInt64(key[idColumn]);
    auto* at = std::lower_bound(byId, byId + got, std::make_pair(id, -1));
    if (at == byId + got || at->first != id) continue;
    const ColumnVector* row = rows + static_cast<size_t>(at->second) * columns;
    bool same = true;
    for (int c = 0; c < keyCount && same; ++c) same = SameColumn(key[c], row[c]);
    if (!same) continue;
    std::memcpy(key, row, sizeof(ColumnVector) * static_cast<size_t>(columns));
    codes[i] = 0;
    ++served;
  }
  return served;
}

// Reads the rows of `keys` by one scan of the range from `low` to `high`
// (`lowCount` and `highCount` key columns) of at most `maxRows` rows, served
// as ServeByScan serves them (codes[i] -1 for a key not served). The number
// of keys served; 0 when the scan failed.
int ReadByScan(ArchiveQuery* q, TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high,
               int highCount, int maxRows, ColumnVector* keys, int columns, int keyCount, int idColumn, int count,
               unsigned char* texts, int size, int* codes) {
  for (int i = 0; i < count; ++i) codes[i] = -1;
  ColumnVector* rows = ScanRows(q);
  std::memset(rows, 0, sizeof(ColumnVector) * static_cast<size_t>(maxRows) * columns);
  int got = 0;
  if (tbBoundsAndRows(handle, low, lowCount, high, highCount, maxRows, rows, columns, texts, size, &got) != 0)
    return 0;
  return ServeByScan(rows, got, keys, columns, keyCount, idColumn, count, codes);
}

// The rows of `keys` that a scan did not serve (codes[i] -1) fetched by
// key, together (tbFetchKeys), their texts in `texts` (a row's buffer
// each): each code as the single fetch answers it.
void FetchRest(ArchiveQuery* q, TableHandle* handle, ColumnVector* keys, int columns, int count, unsigned char* texts,
               int* codes) {
  ColumnVector* rest = ScanRows(q);
  int at[kAhead];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (codes[i] != -1) continue;
    std::memcpy(rest + static_cast<size_t>(n) * columns, keys + static_cast<size_t>(i) * columns,
                sizeof(ColumnVector) * static_cast<size_t>(columns));
    at[n++] = i;
  }
  if (n == 0) return;
  int got[kAhead];
  tbFetchKeys(handle, rest, columns, n, texts, TB_ROW_BUFFER_SIZE, got);
  for (int k = 0; k < n; ++k) {
    std::memcpy(keys + static_cast<size_t>(at[k]) * columns, rest + static_cast<size_t>(k) * columns,
                sizeof(ColumnVector) * static_cast<size_t>(columns));
    codes[at[k]] = got[k];
  }
}

// The scan of a step's ids where they are dense: from the first over a
// window of at most kAhead ids (one answer's rows; the ids past it are
// fetched by key) when at least kScanLeast of the step's ids lie there and
// the window holds at most kRangePerWanted ids for each of them.
struct IdsScan {
  bool use = false;
  ColumnVector low{}, high{};
  int range = 0, inWindow = 0;
};

IdsScan PlanIds(const ArchiveQuery* q, const ColumnVector* ids, int wanted) {
  IdsScan p;
  if (wanted < 1) return p;
  uint64_t first = ~0ull, last = 0;
  for (int i = 0; i < wanted; ++i) {
    uint64_t id = GetInt64(ids[static_cast<size_t>(i) * kObjIdsCols]);
    if (id < first) first = id;
    if (id > last) last = id;
  }
  uint64_t range = last - first + 1;
  if (range > static_cast<uint64_t>(kAhead)) range = static_cast<uint64_t>(kAhead);
  const uint64_t end = first + range - 1;
  for (int i = 0; i < wanted; ++i)
    if (GetInt64(ids[static_cast<size_t>(i) * kObjIdsCols]) <= end) ++p.inWindow;
  p.use = !q->aheadNoIdScan && p.inWindow >= kScanLeast &&
          range <= static_cast<uint64_t>(kRangePerWanted) * static_cast<uint64_t>(p.inWindow);
  Int64(p.low, first);
  Int64(p.high, end);
  p.range = static_cast<int>(range);
  return p;
}

// The "Object.Ids" rows of the step's `wanted` ids (set in column 0 of
// `ids`): by the scan of `plan` where it is one (`sent`: its answer, the
// scan sent with the step's other reads, its rows in ScanRows), the others
// by key.
void ReadIds(ArchiveQuery* q, ColumnVector* ids, int wanted, const IdsScan& plan, const TbScanAsk* sent, int* codes) {
  for (int i = 0; i < wanted; ++i) codes[i] = -1;
  if (plan.use) {
    int served = sent != nullptr && sent->bounded && sent->code == 0
                     ? ServeByScan(ScanRows(q), sent->count, ids, kObjIdsCols, 1, 0, wanted, codes)
                     : 0;
    if (served * 2 < plan.inWindow) q->aheadNoIdScan = 1;
  }
  FetchRest(q, q->objIds, ids, kObjIdsCols, wanted, q->aheadIdsTexts, codes);
}

// The "Archive.Objects" rows of the step's `wanted` keys (in `rows`): by a
// scan from the first key to the last where the step's ids were dense
// (`dense`), the others by key; a row fetched by key has its key's texts
// kept in its own buffer. `served`: the rows of codes[i] 0 were served
// already (by the scan after the step before's copies), the others are
// fetched by key.
void ReadCopies(ArchiveQuery* q, ColumnVector* rows, int wanted, bool dense, bool served, int* codes) {
  if (!served) {
    for (int i = 0; i < wanted; ++i) codes[i] = -1;
  }
  if (!served && !q->aheadNoRowScan && dense && wanted >= kScanLeast) {
    int most = kRangePerWanted * wanted;
    int served = ReadByScan(q, q->archive, rows, 7, rows + static_cast<size_t>(wanted - 1) * kArchiveCols, 7,
                            most < kAhead ? most : kAhead, rows, kArchiveCols, 7, 6, wanted, q->scanTexts,
                            sizeof q->scanTexts, codes);
    if (served * 2 < wanted) q->aheadNoRowScan = 1;
  }
  int scanned[kAhead];
  for (int i = 0; i < wanted; ++i) scanned[i] = codes[i] == 0;
  FetchRest(q, q->archive, rows, kArchiveCols, wanted, q->aheadTexts, codes);
  // The rows fetched by key: their key's texts are the caller's.
  int k = 0;
  for (int i = 0; i < wanted; ++i) {
    if (scanned[i]) continue;
    unsigned char* texts = q->aheadTexts + static_cast<size_t>(k++) * TB_ROW_BUFFER_SIZE;
    if (codes[i] == 0)
      codes[i] = KeepKeyTexts(rows + static_cast<size_t>(i) * kArchiveCols, 7, kArchiveCols, texts,
                              TB_ROW_BUFFER_SIZE, kArchiveObjects);
  }
}

// The banks of index rows: a step's rows in one, the next step's read
// into the other meanwhile.
ColumnVector* IdxBank(ArchiveQuery* q, int bank) {
  return reinterpret_cast<ColumnVector*>(bank == 0 ? q->aheadIdx : q->nextIdx);
}
unsigned char* IdxBankTexts(ArchiveQuery* q, int bank, int* size) {
  *size = bank == 0 ? static_cast<int>(sizeof q->aheadIdxTexts) : static_cast<int>(sizeof q->nextIdxTexts);
  return bank == 0 ? q->aheadIdxTexts : q->nextIdxTexts;
}
ColumnVector* GuessRows(ArchiveQuery* q) { return reinterpret_cast<ColumnVector*>(q->guessRows); }
ColumnVector* GuessKey(ArchiveQuery* q) { return reinterpret_cast<ColumnVector*>(q->guessKey); }

// The ask for up to kAhead index rows into the bank that is not the step's:
// from `low` (`lowCount` columns, `lowFlag`) to the description's high
// bound.
TbScanAsk IndexAsk(ArchiveQuery* q, ColumnVector* low, int lowCount, int lowFlag) {
  const int bank = 1 - q->idxBank;
  ColumnVector* rows = IdxBank(q, bank);
  std::memset(rows, 0, sizeof(ColumnVector) * kAhead * kDescrObjCols);
  TbScanAsk a{};
  a.handle = q->index;
  a.low = low;
  a.lowCount = lowCount;
  a.lowFlag = lowFlag;
  a.high = q->innerHigh;
  a.highCount = q->innerCount;
  a.maxRows = kAhead;
  a.rows = rows;
  a.rowColumns = kDescrObjCols;
  a.buffer = IdxBankTexts(q, bank, &a.size);
  return a;
}

// What an index ask answered, for the step that takes its bank.
void KeepIndexAnswer(ArchiveQuery* q, const TbScanAsk& a) {
  q->idxNext = 1;
  q->nextIdxCount = a.code == 0 ? a.count : 0;
  q->nextIdxCode = a.code == 0 && a.count < 1 ? TB_NOT_FOUND : a.code;
}

// Keeps the key of the step's last copy read (row `row`, 7 key columns),
// with its texts, for the next step's scan; none when it does not fit.
void KeepGuessKey(ArchiveQuery* q, const ColumnVector* row) {
  q->guessKept = 0;
  ColumnVector* key = GuessKey(q);
  int used = 0;
  for (int c = 0; c < 7; ++c) {
    key[c] = row[c];
    if (row[c].type != TB_COL_STRING || row[c].pointer == nullptr) continue;
    const int n = static_cast<int>(row[c].value);
    if (n < 0 || n > static_cast<int>(sizeof q->guessKeyTexts) - used) return;
    std::memcpy(q->guessKeyTexts + used, row[c].pointer, static_cast<size_t>(n));
    key[c].pointer = q->guessKeyTexts + used;
    used += n;
  }
  q->guessKept = 1;
}

// A step of the walk (under the file space's lock, which keeps other
// transactions from changing the index rows or the copies' rows): its
// index rows (read with the step before, or with the bounds), then the
// copies' rows of those the query will look at, all of a step together.
// Through the storage agent one round trip carries the step's reads that
// need nothing of its answers, read together (tbBoundsAndRowsTogether):
// the scan of its ids' window, the scan of its copies from the key of the
// step before's last copy (a run archived in one walk of a directory has
// its copies' keys in the order of their ids) and the next step's index
// rows after its last. Each row is answered as a single fetch answers it;
// a row of such a scan is kept only when its key is one asked for.
void FillAhead(ArchiveQuery* q) {
  q->aheadAt = q->aheadCount = 0;
  q->aheadFinal = 0;
  if (!q->idxNext) {
    // Not read since the bounds (or read before them): nothing more.
    q->aheadFinal = TB_NOT_FOUND;
    return;
  }
  q->idxBank = 1 - q->idxBank;
  q->idxNext = 0;
  const int n = q->nextIdxCount;
  q->aheadCount = n;
  if (n == 0) {
    q->aheadFinal = q->nextIdxCode != 0 ? q->nextIdxCode : TB_NOT_FOUND;
    return;
  }
  ColumnVector* idx = AheadIdx(q);
  // The rows the query looks at: of its kind (copies or sets).
  ColumnVector* rows = AheadRows(q);
  std::memset(rows, 0, sizeof(ColumnVector) * static_cast<size_t>(n) * kArchiveCols);
  auto* ids = reinterpret_cast<ColumnVector*>(q->aheadIds);
  int wanted = 0;
  int16_t idsSlot[kAhead];
  for (int i = 0; i < n; ++i) {
    const ColumnVector* r = idx + static_cast<size_t>(i) * kDescrObjCols;
    bool set = q->kind == IDX_REORGED ? tbIntColumn(r[3], 0) == 6 : tbIntColumn(r[4], 0) == 6;
    q->aheadSlot[i] = -1;
    q->aheadIdsCode[i] = q->aheadCode[i] = 0;
    if (set != Sets(q)) continue;
    idsSlot[i] = static_cast<int16_t>(wanted);
    q->aheadSlot[i] = static_cast<int16_t>(wanted++);
  }
  // The reads sent together: the next step's index rows (after this
  // step's last), the ids' window, the copies after the last copy of the
  // step before.
  TbScanAsk asks[3];
  int count = 0;
  asks[count++] = IndexAsk(q, idx + static_cast<size_t>(n - 1) * kDescrObjCols, q->idxKeyColumns, 1);
  IdsScan plan;
  int idsAsk = -1, guessAsk = -1;
  if (q->kind != IDX_REORGED && wanted > 0) {
    std::memset(ids, 0, sizeof(ColumnVector) * static_cast<size_t>(n) * kObjIdsCols);
    for (int i = 0; i < n; ++i)
      if (q->aheadSlot[i] >= 0) ids[static_cast<size_t>(idsSlot[i]) * kObjIdsCols] = idx[static_cast<size_t>(i) * kDescrObjCols + 3];
    plan = PlanIds(q, ids, wanted);
    if (plan.use) {
      std::memset(ScanRows(q), 0, sizeof(ColumnVector) * static_cast<size_t>(plan.range) * kObjIdsCols);
      TbScanAsk& a = asks[idsAsk = count++];
      a = TbScanAsk{};
      a.handle = q->objIds;
      a.low = &plan.low;
      a.lowCount = 1;
      a.high = &plan.high;
      a.highCount = 1;
      a.maxRows = plan.range;
      a.rows = ScanRows(q);
      a.rowColumns = kObjIdsCols;
      a.buffer = q->scanIdsTexts;
      a.size = static_cast<int>(sizeof q->scanIdsTexts);
    }
  }
  // The reorganised form gives the copies' keys in its rows: their range
  // is known now, from the step's first to its last. The object-id form
  // gives them with the ids: the scan starts after the step before's last.
  const bool keyed = q->kind == IDX_REORGED;
  if (keyed) {
    for (int i = 0; i < n; ++i)
      if (q->aheadSlot[i] >= 0)
        IndexedKey(idx + static_cast<size_t>(i) * kDescrObjCols, nullptr,
                   rows + static_cast<size_t>(q->aheadSlot[i]) * kArchiveCols);
  }
  if (!q->aheadNoRowScan && wanted >= kScanLeast && (keyed || (q->guessKept && !q->aheadNoGuess))) {
    int most = kRangePerWanted * wanted;
    if (most > kAhead) most = kAhead;
    std::memset(GuessRows(q), 0, sizeof(ColumnVector) * static_cast<size_t>(most) * kArchiveCols);
    TbScanAsk& a = asks[guessAsk = count++];
    a = TbScanAsk{};
    a.handle = q->archive;
    if (keyed) {
      // As ReadCopies bounds it.
      a.low = rows;
      a.lowCount = 7;
      a.high = rows + static_cast<size_t>(wanted - 1) * kArchiveCols;
      a.highCount = 7;
    } else {
      a.low = GuessKey(q);
      a.lowCount = 7;
      a.lowFlag = 1;
      a.high = GuessKey(q);
      a.highCount = 3;  // node, file space, type
    }
    a.maxRows = most;
    a.rows = GuessRows(q);
    a.rowColumns = kArchiveCols;
    a.buffer = q->guessTexts;
    a.size = static_cast<int>(sizeof q->guessTexts);
  }
  q->guessKept = 0;
  if (tbBoundsAndRowsTogether(asks, count) != 0) {
    for (int i = 0; i < count; ++i) {
      asks[i].bounded = 0;
      asks[i].code = TB_NOT_AVAILABLE;
    }
  }
  KeepIndexAnswer(q, asks[0]);
  if (wanted == 0) return;
  bool dense = true;
  if (q->kind != IDX_REORGED) {
    int codes[kAhead];
    ReadIds(q, ids, wanted, plan, idsAsk >= 0 ? &asks[idsAsk] : nullptr, codes);
    // Only the ids found give a copy's key.
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      if (q->aheadSlot[i] < 0) continue;
      q->aheadIdsCode[i] = codes[idsSlot[i]];
      if (q->aheadIdsCode[i] != 0) {
        q->aheadSlot[i] = -1;
        continue;
      }
      IndexedKey(idx + static_cast<size_t>(i) * kDescrObjCols, ids + static_cast<size_t>(idsSlot[i]) * kObjIdsCols,
                 rows + static_cast<size_t>(kept) * kArchiveCols);
      q->aheadSlot[i] = static_cast<int16_t>(kept++);
    }
    wanted = kept;
    if (wanted == 0) return;
    uint64_t first = GetInt64(rows[6]), last = GetInt64(rows[static_cast<size_t>(wanted - 1) * kArchiveCols + 6]);
    dense = last >= first && last - first + 1 <= static_cast<uint64_t>(kRangePerWanted) * static_cast<uint64_t>(wanted);
  }
  int codes[kAhead];
  for (int i = 0; i < wanted; ++i) codes[i] = -1;
  bool served = false;
  if (guessAsk >= 0) {
    // The copies after the step before's: kept where they served at least
    // half of the step's; else the step reads its range as below, and the
    // later steps no longer guess.
    const TbScanAsk& a = asks[guessAsk];
    int got = a.bounded && a.code == 0 ? ServeByScan(GuessRows(q), a.count, rows, kArchiveCols, 7, 6, wanted, codes) : 0;
    if (got * 2 >= wanted) {
      served = true;
    } else if (keyed) {
      // As ReadCopies's scan of the range: the later steps fetch by key.
      q->aheadNoRowScan = 1;
      served = true;
    } else {
      q->aheadNoGuess = 1;
      for (int i = 0; i < wanted; ++i) codes[i] = -1;
      // The rows it served were copied over their keys: the keys again.
      int k = 0;
      for (int i = 0; i < n; ++i) {
        if (q->aheadSlot[i] < 0) continue;
        std::memset(rows + static_cast<size_t>(k) * kArchiveCols, 0, sizeof(ColumnVector) * kArchiveCols);
        IndexedKey(idx + static_cast<size_t>(i) * kDescrObjCols,
                   q->kind == IDX_REORGED ? nullptr : ids + static_cast<size_t>(idsSlot[i]) * kObjIdsCols,
                   rows + static_cast<size_t>(k) * kArchiveCols);
        ++k;
      }
    }
  }
  ReadCopies(q, rows, wanted, dense, served, codes);
  for (int i = 0; i < n; ++i) {
    int slot = q->aheadSlot[i];
    if (slot >= 0) q->aheadCode[i] = codes[slot];
  }
  // The next step's scan of its copies starts after this step's last,
  // where the step's ids were dense.
  if (dense && codes[wanted - 1] == 0) KeepGuessKey(q, rows + static_cast<size_t>(wanted - 1) * kArchiveCols);
}

// The next index row read ahead, as NextIndexRow gives it, with its
// copy's fetch (its place `at`, for TakeAhead): 0 with *row, 2 at the end,
// another code.
int NextAhead(ArchiveQuery* q, ColumnVector** row, int* at) {
  if (q->aheadAt >= q->aheadCount) {
    if (q->aheadFinal != 0) {  // the scan's code after the rows given
      int rc = q->aheadFinal;
      q->aheadAt = q->aheadCount = 0;
      q->aheadFinal = 0;
      return rc;
    }
    FillAhead(q);
    if (q->aheadCount == 0) {
      int rc = q->aheadFinal != 0 ? q->aheadFinal : TB_NOT_FOUND;
      q->aheadFinal = 0;
      return rc;
    }
  }
  *at = q->aheadAt++;
  *row = AheadIdx(q) + static_cast<size_t>(*at) * kDescrObjCols;
  return 0;
}

// The copy's row of index row `at` read ahead, into the query's row as
// FetchIndexed leaves it: 0 or 19, with the same messages.
int TakeAhead(ArchiveQuery* q, int at) {
  if (q->aheadIdsCode[at] != 0) {
    outMsgf(106, __FILE__, __LINE__, q->aheadIdsCode[at], kObjectIds);
    return IM_INTERNAL;
  }
  int rc = q->aheadCode[at];
  if (rc != 0 || q->aheadSlot[at] < 0) {
    outMsgf(106, __FILE__, __LINE__, rc != 0 ? rc : TB_NOT_FOUND, kArchiveObjects);
    return IM_INTERNAL;
  }
  std::memcpy(RowOf(q)->col, AheadRows(q) + static_cast<size_t>(q->aheadSlot[at]) * kArchiveCols,
              sizeof(ColumnVector) * kArchiveCols);
  return 0;
}

int StartInner(ArchiveQuery* q, const ColumnVector* afterFs) {
  q->batchAt = q->batchCount = 0;
  q->aheadAt = q->aheadCount = 0;
  q->aheadFinal = 0;
  std::memset(q->innerLow, 0, sizeof q->innerLow);
  std::memset(q->innerHigh, 0, sizeof q->innerHigh);
  Int32(q->innerLow[0], q->nodeId);
  Int32(q->innerLow[1], q->descrId);
  int n = 2;
  bool perFs = q->qryKind == 0 || Sets(q);
  if (perFs) {
    Int32(q->innerLow[2], q->fsId);
    n = 3;
    if (q->kind == IDX_REORGED) {
      Int8(q->innerLow[3], q->curType);
      n = 4;
    }
  }
  for (int i = 0; i < n; ++i) q->innerHigh[i] = q->innerLow[i];
  if (q->kind == IDX_REORGED && q->qryKind == 0) n = BoundNames(q, q->innerLow, q->innerHigh, 4);
  q->innerCount = n;
  q->idxNext = 0;
  q->guessKept = 0;
  int rc = 0;
  if (q->heldFsLock && afterFs == nullptr) {
    // The walk's steps (FillAhead): the bounds go with the first step's
    // index rows.
    int keys = 0;
    if (tbGetAttr(q->index, nullptr, &keys, nullptr) != 0 || keys < 1 || keys > kDescrObjCols) keys = kDescrObjCols;
    q->idxKeyColumns = keys;
    TbScanAsk a = IndexAsk(q, q->innerLow, n, 0);
    if (tbBoundsAndRowsTogether(&a, 1) != 0 || !a.bounded) {
      outMsgf(105, __FILE__, __LINE__, q->indexName);
      return IM_INTERNAL;
    }
    KeepIndexAnswer(q, a);
    return 0;
  }
  tbScanDirection(q->index, 1);
  if (afterFs != nullptr) {
    ColumnVector past[3] = {q->innerLow[0], q->innerLow[1], *afterFs};
    rc = tbSearchBounds(q->index, past, 3, 1, q->innerHigh, 2, 0);
  } else {
    rc = tbSearchBounds(q->index, q->innerLow, n, 0, q->innerHigh, n, 0);
  }
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, q->indexName);
    return IM_INTERNAL;
  }
  return 0;
}

// The next object of the current description: 0 with the result, 1 at the
// end of the description, 19.
int NextInner(ArchiveQuery* q) {
  ColumnVector one[kDescrObjCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  bool checksOff = q->qryKind != 0;
  for (;;) {
    ColumnVector* idx = nullptr;
    int at = -1;
    int rc = q->heldFsLock ? NextAhead(q, &idx, &at) : NextIndexRow(q, &idx, one, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) {
      // The reorganised form holds each type apart: a copy query goes on
      // with the next type of the same description.
      uint8_t next = q->kind == IDX_REORGED && q->qryKind == 0 ? NextType(q, q->curType) : 0;
      if (next == 0) return 1;
      q->curType = next;
      if ((rc = StartInner(q, nullptr)) != 0) return rc;
      continue;
    }
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, q->indexName);
      return IM_INTERNAL;
    }
    int32_t fs = tbIntColumn(idx[2], 0);
    if (fs != q->innerFs) {
      q->innerFs = fs;
      q->fsDone = !Sets(q) && imCheckFSDeletion(q->nodeId, fs) ? 1 : 0;
    }
    if (q->fsDone) continue;
    bool set = q->kind == IDX_REORGED ? tbIntColumn(idx[3], 0) == 6 : tbIntColumn(idx[4], 0) == 6;
    if (set != Sets(q)) continue;
    if ((rc = at >= 0 ? TakeAhead(q, at) : FetchIndexed(q, idx)) != 0) return rc;
    int accept = SkipThisArchObj(q, RowOf(q)->col, checksOff);
    if (accept < 0) continue;
    if (set) q->curObjType = 6;
    if (q->qryKind == 2) {
      q->curFsId = fs;
      ColumnVector past = idx[2];
      if ((rc = StartInner(q, &past)) != 0) return rc;
    }
    return accept;
  }
}

int StartDescriptions(ArchiveQuery* q) {
  std::memset(q->low, 0, sizeof q->low);
  std::memset(q->high, 0, sizeof q->high);
  Int32(q->low[0], q->nodeId);
  q->high[0] = q->low[0];
  int n = 1;
  q->matchDescr = q->matchOwner = 1;
  int d = BoundText(q->descrPattern, q->descrLength, kDescrLimit, q->descrUpper, &q->low[1], &q->high[1]);
  if (d != 0) {
    ++n;
    if (d == 2) {
      q->matchDescr = 0;
      int o = BoundText(q->ownerPattern, q->ownerLength, kOwnerLimit, q->ownerUpper, &q->low[2], &q->high[2]);
      if (o != 0) ++n;
      if (o == 2) q->matchOwner = 0;
    }
  }
  q->boundCount = n;
  // The first rows go with the bounds (through the storage agent in their
  // round trip).
  tbScanDirection(q->descriptions, 1);
  if (tbSearchBounds(q->descriptions, q->low, n, 0, q->high, n, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDescriptions);
    return IM_INTERNAL;
  }
  return 0;
}

// The tables of a walk by description under the file space's lock (which
// needs no lock of the node to read its index form), opened together: its
// descriptions, the object ids and both index tables, the reorganised one
// last (a database may not hold it yet: the node is then not reorganised),
// and the node's index form read from that one. Through the storage agent
// one round trip for the opens and one for the read, where the opens one
// by one and the read took five. Where an open failed, what it opened is
// kept and the caller opens the rest one by one, as before, with their
// messages.
void OpenWalkTables(tmTxnDesc* txn, ArchiveQuery* q) {
  if (!q->heldFsLock || q->kind != 0 || q->descriptions != nullptr || q->index != nullptr || q->objIds != nullptr)
    return;
  const char* names[4] = {kDescriptions, kObjectIds, kObjsByDescription, kDescrObjects};
  TableHandle* handles[4] = {};
  int codes[4] = {TB_NOT_AVAILABLE, TB_NOT_AVAILABLE, TB_NOT_AVAILABLE, TB_NOT_AVAILABLE};
  if (tbOpenMany(txn, names, 4, handles, codes) != 0) return;
  if (codes[0] == 0) q->descriptions = handles[0];
  if (codes[1] == 0) q->objIds = handles[1];
  if (codes[0] != 0 || codes[1] != 0 || codes[2] != 0) return;
  bool reorged = codes[3] == 0 && ImNodeIsReorgedIn(handles[3], q->nodeId) != 0;
  q->index = reorged ? handles[3] : handles[2];
  q->kind = reorged ? IDX_REORGED : IDX_BY_OBJID;
  std::strcpy(q->indexName, reorged ? kDescrObjects : kObjsByDescription);
}

// The file space's locks, with "Archive.Objects" opened behind them: 0,
// IM_LOCK_REFUSED (the transaction then holds no lock after the one
// refused), IM_INTERNAL when the table does not open.
// A check of the node's index left to the open (`checkPending`) goes in
// front of them: its read and its releases, then these locks.
int ArchiveLock(ArchiveQuery* q) {
  ImLockAsks locks;
  ImFileSpaceAsks(q->nodeId, q->fsId, sLock, &locks);
  int refused = 0;
  int checked = 0;
  int rc = 0;
  if (q->checkPending) {
    q->checkPending = 0;
    int converted = 0;
    rc = ImConvertedCheckThenLockChainAndOpen(q->transaction, q->nodeId, q->checkDescriptions, &converted, &checked,
                                              locks, kArchiveObjects, &q->archive, &refused);
    q->isConverted = converted;
  } else {
    rc = ImLockChainAndOpen(q->transaction, locks, kArchiveObjects, &q->archive, &refused);
  }
  if (rc != IM_LOCK_REFUSED) q->heldFsLock = 1;
  return checked != 0 && rc == 0 ? checked : rc;
}

// The check left to the open, read now with its releases: 0, IM_INTERNAL.
int FinishCheck(ArchiveQuery* q) {
  if (!q->checkPending) return 0;
  q->checkPending = 0;
  int converted = 0;
  int rc = ImFinishConvertedCheck(q->transaction, q->nodeId, q->checkDescriptions, &converted);
  q->isConverted = converted;
  return rc;
}

int InitQuery(tmTxnDesc* txn, ArchiveQuery* q, int32_t sessNodeId, const char* sessNodeName,
              int32_t sessNodeNameLength, const char* sessOwner, int32_t sessOwnerLength, const char* nodeName,
              int32_t nodeNameLength, const char* ownerPattern, int32_t ownerLength, const char* descrPattern,
              int32_t descrLength, bool checkInOpen) {
  // The rows read ahead are set where they are read: the clearing stops
  // before them (they are most of the query's bytes).
  std::memset(static_cast<void*>(q), 0, offsetof(ArchiveQuery, aheadIdx));
  q->sessNodeId = sessNodeId;
  q->sessOwner = sessOwner;
  q->sessOwnerLength = sessOwnerLength > 0 ? sessOwnerLength : 0;
  q->ownerPattern = ownerPattern;
  q->ownerLength = ownerLength;
  q->descrPattern = descrPattern;
  q->descrLength = descrLength;
  q->insUpper.year = q->expUpper.year = DATE_LATEST_YEAR;
  q->nodeId = sessNodeId;
  if (nodeName != nullptr && nodeNameLength > 0 &&
      (nodeNameLength != sessNodeNameLength || sessNodeName == nullptr ||
       std::memcmp(nodeName, sessNodeName, static_cast<size_t>(nodeNameLength)) != 0)) {
    char name[65];
    if (nodeNameLength > 64) return 4;
    std::memcpy(name, nodeName, static_cast<size_t>(nodeNameLength));
    name[nodeNameLength] = '\0';
    int rc = admGetNodeIdForNodeName(txn, name, &q->nodeId);
    if (rc == 1 || rc == 4 || rc == 8) return 4;  // 1: no such node
    if (rc != 0) {
      OUT_DIAG("Error occurred getting nodeId for %s.~", name);
      return IM_INTERNAL;
    }
  }
  q->qryByObject = 1;
  if (checkInOpen) {
    int rc = ImLockForConvertedCheck(txn, q->nodeId, &q->checkDescriptions);
    q->transaction = txn;
    q->checkPending = rc == 0 ? 1 : 0;
    return rc;
  }
  int converted = 0;
  int rc = ImIsArchConverted(txn, q->nodeId, 0, nullptr, &converted);
  q->isConverted = converted;
  return rc;
}

}  // namespace

int imInitArchiveQuery(tmTxnDesc* txn, ArchiveQuery* q, int32_t sessNodeId, const char* sessNodeName,
                       int32_t sessNodeNameLength, const char* sessOwner, int32_t sessOwnerLength,
                       const char* nodeName, int32_t nodeNameLength, const char* ownerPattern, int32_t ownerLength,
                       const char* descrPattern, int32_t descrLength) {
  return InitQuery(txn, q, sessNodeId, sessNodeName, sessNodeNameLength, sessOwner, sessOwnerLength, nodeName,
                   nodeNameLength, ownerPattern, ownerLength, descrPattern, descrLength, false);
}

int imInitArchiveQueryOpenedNext(tmTxnDesc* txn, ArchiveQuery* q, int32_t sessNodeId, const char* sessNodeName,
                                 int32_t sessNodeNameLength, const char* sessOwner, int32_t sessOwnerLength,
                                 const char* nodeName, int32_t nodeNameLength, const char* ownerPattern,
                                 int32_t ownerLength, const char* descrPattern, int32_t descrLength) {
  return InitQuery(txn, q, sessNodeId, sessNodeName, sessNodeNameLength, sessOwner, sessOwnerLength, nodeName,
                   nodeNameLength, ownerPattern, ownerLength, descrPattern, descrLength, true);
}

int imOpenArchiveQuery(tmTxnDesc* txn, ArchiveQuery* q) {
  q->transaction = txn;
  // The check left to the open goes in front of the file space's locks
  // where they come next (a query by name or description of the node's
  // own file space); else it is read first.
  if (q->checkPending && !(q->qryKind == 0 && !Sets(q) && q->nodeId == q->sessNodeId &&
                           !imCheckFSDeletion(q->nodeId, q->fsId))) {
    int rc = FinishCheck(q);
    if (rc != 0) return rc;
  }
  // A query of another node's copies reads the session's node name at once
  // (883 refuses a session whose node is gone); one of the node's own only
  // where a copy needs it (Access).
  q->nodeName[0] = '\0';
  q->nodeNameLen = 0;
  q->nodeNameMissing = 0;
  if (q->nodeId != q->sessNodeId && SessionNodeName(q) != 0) return IM_INTERNAL;
  if (Sets(q)) q->isConverted = 1;
  q->qryByObject = q->qryKind == 0 && !Literal(q->descrPattern, q->descrLength) ? 1 : 0;
  TRACE(TR_ARCH, "sess: node(%s), nodeId(%x), owner(%.*s)\n isConverted(%x), qryByObject(%x), type(%x), "
                 "ordering(%x)\n qry: nodeId(%x), fsId(%x), objType(%x)\n",
        q->nodeName, q->sessNodeId, static_cast<int>(q->sessOwnerLength), q->sessOwner ? q->sessOwner : "",
        q->isConverted, q->qryByObject, q->objType, q->ordering, q->nodeId, q->fsId, q->objType);
  q->examinedDirs = q->examinedFiles = q->examinedDescrs = 0;
  SetMatchKinds(q);
  if (q->qryKind == 0 && !Sets(q)) {
    if (imCheckFSDeletion(q->nodeId, q->fsId)) {
      q->fsDeleting = 1;
      return FinishCheck(q);
    }
    // The policy domain's own transaction, begun next, begins behind the
    // file space's locks and their open.
    tbBeginBehindNextLocks(1);
    int rc = ArchiveLock(q);
    if (rc != 0) {
      tbBeginBehindNextLocks(0);
      return rc;
    }
  }
  q->curType = FirstType(q);
  const bool byName = !q->isConverted || q->qryByObject;
  if (byName && q->archive != nullptr) {
    // The scan reads on from its first bounds, which go with their first
    // rows behind the domain's first locks and open: through the storage
    // agent in their round trip, taken by the scan's own bounds below.
    tbScanDirection(q->archive, 1);
    // Each type's range is read to its end (imGetNextArchive goes on to
    // the next type only at the end of one).
    tbScanWholeRange(q->archive);
    ArchiveBounds(q);
    tbScanBehindNextLocks(q->archive, q->low, q->boundCount, 0, q->high, q->boundCount, 0);
    // The next type's bounds go behind the domain's end where those first
    // rows end their range.
    NameNextTypeBounds(q);
  }
  const int opened = pmOpenDomain(q->nodeId, &q->domain);
  tbBeginBehindNextLocks(0);
  tbScanBehindNextLocks(nullptr, nullptr, 0, 0, nullptr, 0, 0);
  if (opened != 0) {
    q->domain = 0;
    char name[65] = "";
    if (admNodeNameForId(txn, q->nodeId, name) == 0 && name[0] != '\0') outMsgf(882, name);
    else outMsgf(883, q->nodeId);
    return IM_INTERNAL;
  }
  if (OpenHandle(txn, &q->archive, kArchiveObjects) != 0) return IM_INTERNAL;
  if (byName) {
    // Through the storage agent the first rows go behind the first bounds.
    tbScanDirection(q->archive, 1);
    tbScanWholeRange(q->archive);
    int rc = StartArchiveScan(q);
    if (rc != 0) return rc;
    q->nextFn = imGetNextArchive;
    return 0;
  }
  OpenWalkTables(txn, q);
  if (OpenHandle(txn, &q->descriptions, kDescriptions) != 0) return IM_INTERNAL;
  int rc = ImGetDescrObjInfo(txn, q->nodeId, q->heldFsLock, DESCR_LOOKUP, q->objType, nullptr, 0,
                             &q->descriptions, &q->index, &q->kind, q->indexName);
  if (rc != 0) return rc;
  if (OpenHandle(txn, &q->objIds, kObjectIds) != 0) return IM_INTERNAL;
  if ((rc = StartDescriptions(q)) != 0) return rc;
  q->innerActive = 0;
  q->nextFn = imGetNextArchConverted;
  return 0;
}

int imGetNextArchive(ArchiveQuery* q) {
  if (q->fsDeleting) return 1;
  for (;;) {
    ColumnVector* row = nullptr;
    int rc = BatchedRow(q, q->archive, kArchiveCols, &row);
    if (rc == TB_NOT_FOUND) {
      uint8_t next = NextType(q, q->curType);
      if (next == 0) return 1;
      TRACE(TR_ARCH, "(%x:%x) changing arch search from objType (%x) to (%x)\n", q->nodeId, q->fsId, q->curType,
            next);
      q->curType = next;
      if (StartArchiveScan(q) != 0) return IM_INTERNAL;
      continue;
    }
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
      return IM_INTERNAL;
    }
    int accept = SkipThisArchObj(q, row, false);
    if (accept >= 0) return accept;
  }
}

int imGetNextArchConverted(ArchiveQuery* q) {
  DescrRow* d = DescrOf(q);
  for (;;) {
    if (q->innerActive) {
      int rc = NextInner(q);
      if (rc == 0) {
        if (q->qryKind == 1) q->innerActive = 0;
        return 0;
      }
      if (rc != 1) return IM_INTERNAL;
      q->innerActive = 0;
    }
    int rc = tbFetchNext(q->descriptions, d->col, d->buffer, sizeof d->buffer);
    if (rc == TB_NOT_FOUND) return 1;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kDescriptions);
      return IM_INTERNAL;
    }
    ++q->examinedDescrs;
    int32_t objs = tbIntColumn(d->col[4], 0), sets = tbIntColumn(d->col[7], 0);
    if (Sets(q) ? sets < 1 : (!IsNull(d->col[7]) && objs <= sets)) continue;
    if (q->matchDescr && !Matches(d->col[1], q->descrPattern, q->descrLength, q->descrMatch, q->descrFixed)) continue;
    if (q->matchOwner && !Matches(d->col[2], q->ownerPattern, q->ownerLength, q->ownerMatch, q->ownerFixed)) continue;
    PackedDate first = GetDate(d->col[6]);
    if (q->qryKind != 0 && !Within(first, q->insLower, q->insUpper)) continue;
    q->descrId = tbIntColumn(d->col[3], 0);
    q->curType = FirstType(q);
    if ((rc = StartInner(q, nullptr)) != 0) return rc;
    if (q->qryKind != 0) {
      q->curNodeId = q->nodeId;
      q->curInsDate = first;
      q->curNoDirs = tbIntColumn(d->col[5], 0) == 0 ? 1 : 0;
      q->curCodePage = static_cast<uint16_t>(tbIntColumn(d->col[8], kCodePageUnknown));
    }
    q->curOwner = Bytes(d->col[2], &q->curOwnerLength);
    q->curDescription = Bytes(d->col[1], &q->curDescriptionLength);
    q->innerFs = 0;
    q->fsDone = 0;
    q->innerActive = 1;
  }
}

int imCloseArchiveQuery(ArchiveQuery* q) {
  // A query closed without its open: its check is read and its locks
  // released.
  FinishCheck(q);
  TRACE(TR_ARCH, "(%x:%x) examined directories(%d), files(%d), descriptions(%d)\n", q->nodeId, q->fsId,
        q->examinedDirs, q->examinedFiles, q->examinedDescrs);
  if (q->accessCache != nullptr) {
    ImDestroyAuthCache(&q->accessCache);
  }
  if (q->domain != 0) {
    pmCloseDomain(q->domain);
    q->domain = 0;
  }
  return 0;
}

int imRetrieveArchive(tmTxnDesc* txn, uint64_t objId, int32_t sessNodeId, const char* sessNodeName,
                      const char* sessOwner, int32_t sessOwnerLength, AccessRuleCache** cache, HiLo64* sizeOut,
                      int32_t* headerOut) {
  ArchiveRow row;
  uint64_t size = 0;
  int16_t header = 0;
  int rc = ImGetArchiveRow(txn, objId, row.col, row.buffer, sizeof row.buffer, &size, &header);
  if (rc != 0) return rc;
  if (sizeOut != nullptr) *sizeOut = HiLo64{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
  if (headerOut != nullptr) *headerOut = header;
  int32_t node = tbIntColumn(row.col[0], 0), fs = tbIntColumn(row.col[1], 0);
  if (ImLockFileSpace(txn, node, fs, sLock) != 0) return IM_LOCK_REFUSED;
  rc = Access(txn, nullptr, row.col, false, cache, sessNodeId, sessNodeName != nullptr ? sessNodeName : "", sessOwner,
              sessOwnerLength);
  ImUnlockFileSpace(txn, node, fs);
  if (rc != 0) return rc;
  if (IsZeroDate(row.col[7])) return IM_NOT_FOUND;
  if (size != 0) return 0;
  ServerOptions* o = optServerOptions();
  if (o == nullptr || o->rbs == 0) return IM_NO_DATA;
  uint64_t shared = 0;
  if ((rc = imGetSharedObjId(txn, objId, &shared)) != 0) {
    OUT_DIAG("Unknown result code (%d) from imGetSharedObjId.~", rc);
    return 1;
  }
  if (shared == 0) return IM_NO_DATA;
  // The shared data's own size, from its id row.
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr || OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return 1;
  ColumnVector ids[kObjIdsCols] = {};
  Int64(ids[0], shared);
  if (tbFetch(d->objIdsHandle, ids, row.buffer, sizeof row.buffer) != 0) return 1;
  return GetInt64(ids[8]) != 0 ? 0 : IM_NO_DATA;
}

int imIsDuplicateArchive(tmTxnDesc* txn, const ImImportObject* object, int* duplicate) {
  if (duplicate == nullptr) return IM_INTERNAL;
  *duplicate = 0;
  if (object == nullptr || object->insertDate == nullptr) return IM_INTERNAL;
  // The query of the object's own node, asked as the node itself: the
  // owner and description of the import are its patterns, the archive date
  // both of its bounds.
  auto* q = static_cast<ArchiveQuery*>(PK_ALLOC(sizeof(ArchiveQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Archive Query Descriptor", static_cast<int>(sizeof(ArchiveQuery)));
    return IM_NO_MEMORY;
  }
  int rc = imInitArchiveQuery(txn, q, object->nodeId, nullptr, 0, nullptr, 0, nullptr, 0, object->texts[0],
                              object->textLengths[0], object->texts[1], object->textLengths[1]);
  if (rc == 0) {
    q->fsId = object->fsId;
    q->objType = object->objType;
    q->hlPattern = object->hlName;
    q->hlLength = object->hlLength;
    q->llPattern = object->llName;
    q->llLength = object->llLength;
    q->cgId = object->cgId;
    q->mcId = object->mcId;
    q->insLower = q->insUpper = *object->insertDate;
    q->expLower = PackedDate{};
    q->expUpper = PackedDate{};
    q->expUpper.year = DATE_LATEST_YEAR;
    q->qryKind = 0;
    rc = imOpenArchiveQuery(txn, q);
    // The texts serve the query as patterns: an empty one or one with a
    // wildcard byte matches other copies too, so only a copy whose every
    // text is the import's own counts.
    auto same = [](const char* a, int32_t aLength, const char* b, int32_t bLength) {
      return aLength == bLength && (aLength == 0 || std::memcmp(a, b, static_cast<size_t>(aLength)) == 0);
    };
    while (rc == 0 && q->nextFn != nullptr && *duplicate == 0 && q->nextFn(q) == 0) {
      if (same(q->curHlName, q->curHlLength, object->hlName, object->hlLength) &&
          same(q->curLlName, q->curLlLength, object->llName, object->llLength) &&
          same(q->curOwner, q->curOwnerLength, object->texts[0], object->textLengths[0]) &&
          same(q->curDescription, q->curDescriptionLength, object->texts[1], object->textLengths[1]))
        *duplicate = 1;
    }
  }
  imCloseArchiveQuery(q);
  PK_FREE(q);
  return rc;
}

int imComputeObjSize(tmTxnDesc* txn, uint64_t objId, uint64_t* size, uint32_t* flags) {
  uint32_t low = static_cast<uint32_t>(objId), high = static_cast<uint32_t>(objId >> 32);
  uint64_t stored = 0;
  int32_t format = 0;
  uint32_t attribute = 0;
  int found = 0;
  HiLo64 ignored{};
  int32_t header = 0;
  if (bfGetLogicalAttr(txn, low, high, 0, &stored, &format, &attribute, &found) != 0 ||
      imGetObjectSize(nullptr, HiLo64{low, high}, &ignored, &header) != 0) {
    OUT_DIAG("Unable to get bitfile attributes.~");
    return IM_INTERNAL;
  }
  if (!found) {
    OUT_DIAG("Unable to find bitfile.~");
    return IM_INTERNAL;
  }
  uint64_t computed = 0;
  if (ssComputeObjSize(txn, low, high, stored, format, static_cast<uint64_t>(header), &computed) != 0)
    return IM_INTERNAL;
  if (size != nullptr) *size = computed;
  if (flags != nullptr) *flags = attribute;
  return 0;
}
