// Client access rules: who may read a node's backup versions or archive
// copies. Rules are defined, deleted and listed (also for export), and
// ImTestAuth decides whether a requester may read an object of another
// owner, remembering the last rule that allowed it.
#include <cstring>

#include "inventory/im_access.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"

using namespace im;

namespace {

// The functions here share this column order: 0 node, 1 owner, 2 rule number, 3 rule type, 4 file
// space, 5 and 6 the high-level and low-level patterns, 7 and 8 the node and user patterns, 9
// flags. The first three identify a rule; imDeleteAuth fills just these.
constexpr int kRuleCols = 12;
// Column 0 is the node id and column 2 its next rule number. AssignRuleNum writes the other
// columns back as it found them.
constexpr int kAssignCols = 4;
// The widths of the texts of a rule.
constexpr int kOwnerMax = 64;
constexpr int kHlMax = 1024;
constexpr int kLlMax = 512;
constexpr int kNamePatternMax = 64;

// One fetched rule with the buffer its texts may point into. The next fetch into the same row
// overwrites both, so a text taken from it must be used or copied before then.
struct RuleRow {
  ColumnVector col[kRuleCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
// imGetNextAuth and imGetNextExportAuth cast the record's rowSpace to a RuleRow. If the row
// outgrows that space, the build stops here instead of a fetch writing past the record.
static_assert(sizeof(RuleRow) <= sizeof(ImAuthQuery::rowSpace) && sizeof(RuleRow) <= sizeof(ImAuthExportQuery::rowSpace),
              "a query record holds a rule row");

// A column that is null or not a string reads as an empty text, so callers get a usable pointer
// either way. They must go by *length and not look for a terminator.
const char* Bytes(const ColumnVector& c, int32_t* length) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) {
    *length = 0;
    return "";
  }
  *length = static_cast<int32_t>(c.value);
  return static_cast<const char*>(c.pointer);
}

// Lengths are compared first: a stored "ab" differs from "abc" because 2 is not 3. A length of 0
// skips memcmp, so `text` may then be null, and a null column equals an empty text.
bool SameText(const ColumnVector& c, const char* text, int32_t length) {
  int32_t n = 0;
  const char* stored = Bytes(c, &n);
  return n == length && (length == 0 || std::memcmp(stored, text, static_cast<size_t>(length)) == 0);
}

bool Matches(const char* name, int32_t nameLength, const char* pattern, int32_t patternLength) {
  return Match(name != nullptr ? name : "", nameLength, pattern != nullptr ? pattern : "", patternLength) != 0;
}

// A text longer than its column is refused before anything is written.
bool Fits(const char* what, int32_t length, int32_t maximum) {
  // With a maximum of 64, a text of 64 bytes passes and one of 65 is refused. Negative lengths are
  // refused too, because later code casts lengths to size_t, where -1 would become a huge count.
  if (length >= 0 && length <= maximum) return true;
  OUT_DIAG("Access rule %s of %d bytes refused (at most %d).\n", what, length, maximum);
  return false;
}

int OpenRules(tmTxnDesc* txn, TableHandle** h) {
  int rc = tbOpen(txn, kAuthRules, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAuthRules);
    return IM_INTERNAL;
  }
  return 0;
}

// Bounds the scan to the node's rules, or to those of (node, owner).
int BoundRules(TableHandle* h, int32_t nodeId, const char* owner, int32_t ownerLength, bool withOwner) {
  ColumnVector key[2];
  Int32(key[0], nodeId);
  Text(key[1], owner, ownerLength);
  // An empty owner with `withOwner` set is a real key value and selects the rules stored with an
  // empty owner. Without `withOwner` the owner is ignored and the rules of every owner of the node
  // are in range.
  int n = withOwner ? 2 : 1;
  // The same key serves as lower and upper bound, which narrows the scan to rows that equal it in
  // the first n columns.
  if (tbSearchBounds(h, key, n, 0, key, n, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAuthRules);
    return IM_INTERNAL;
  }
  return 0;
}

// Takes the inventory lock before the node lock, the order imDeleteAuth also uses. Keep that order
// in new code, since two transactions taking the same locks in opposite orders can deadlock.
int LockShared(tmTxnDesc* txn, int32_t nodeId) {
  if (ImLockInventory(txn, isLock) != 0 || ImLockNodeId(txn, nodeId, isLock) != 0) return IM_LOCK_REFUSED;
  return 0;
}

// The fields of a rule row into a query record (the texts point into the
// record's own row buffer).
void FillRule(const RuleRow& row, ImAuthRule* rule, bool withNumber) {
  rule->nodeId = tbIntColumn(row.col[0], 0);
  rule->owner = Bytes(row.col[1], &rule->ownerLength);
  // Without `withNumber` the rule number is reported as 0, as in the export listing, where the
  // receiver cannot take it for a number of its own.
  rule->ruleNum = withNumber ? tbIntColumn(row.col[2], 0) : 0;
  rule->ruleType = static_cast<int16_t>(tbIntColumn(row.col[3], 0));
  rule->fsId = tbIntColumn(row.col[4], 0);
  rule->hlPattern = Bytes(row.col[5], &rule->hlLength);
  rule->llPattern = Bytes(row.col[6], &rule->llLength);
  rule->nodePattern = Bytes(row.col[7], &rule->nodePatternLength);
  rule->userPattern = Bytes(row.col[8], &rule->userPatternLength);
  rule->flags = static_cast<uint16_t>(tbIntColumn(row.col[9], 0));
}

bool SameTsn(const Tsn& a, const Tsn& b) { return a.node == b.node && a.high == b.high && a.low == b.low; }

// Whether the rule (its type, file space and four patterns) lets the
// requester read the object.
bool Allows(int16_t ruleType, int32_t fsId, const char* hl, int32_t hlLength, const char* ll, int32_t llLength,
            const char* nodePattern, int32_t nodeLength, const char* userPattern, int32_t userLength,
            const ImAuthObject& object, int requestedType, const char* node, int32_t nodeNameLength,
            const char* user, int32_t userNameLength) {
  // The type must be equal and every pattern must match; one mismatch refuses the rule. File space
  // 0 in a rule stands for any file space, so a rule with 0 covers an object in file space 3,
  // while a rule with 4 does not.
  return ruleType == requestedType && (fsId == 0 || fsId == object.fsId) &&
         Matches(object.hlName, object.hlLength, hl, hlLength) &&
         Matches(object.llName, object.llLength, ll, llLength) &&
         Matches(node, nodeNameLength, nodePattern, nodeLength) &&
         Matches(user, userNameLength, userPattern, userLength);
}

// The node's next rule number from its counter row.
int AssignRuleNum(tmTxnDesc* txn, int32_t nodeId, int32_t* ruleNum) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kNodeIdAssignment, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  ColumnVector row[kAssignCols]{};
  unsigned char buffer[256];
  Int32(row[0], nodeId);
  // The counter is advanced by deleting its row, which also reads it into `row`, and inserting it
  // again with the next value. A node without a counter row is an error here: none is created.
  rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  int32_t next = tbIntColumn(row[2], 1);
  // With 7 in the counter, the new rule gets 7 and the row goes back with 8. A null counter column
  // counts as 1. The other columns may point into `buffer`, so it has to live until the insert is
  // done.
  Int32(row[0], nodeId);
  Int32(row[2], next + 1);
  rc = tbInsert(h, row);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kNodeIdAssignment);
  *ruleNum = next;
  return 0;
}

}  // namespace

int imDefineAuth(tmTxnDesc* txn, const ImAuthRuleDef* def, const char* owner, int32_t ownerLength, int ruleType,
                 const char* nodePattern, int32_t nodeLength, const char* userPattern, int32_t userLength) {
  if (!Fits("owner", ownerLength, kOwnerMax) || !Fits("high-level pattern", def->hlLength, kHlMax) ||
      !Fits("low-level pattern", def->llLength, kLlMax) || !Fits("node pattern", nodeLength, kNamePatternMax) ||
      !Fits("user pattern", userLength, kNamePatternMax))
    return IM_INTERNAL;
  // File space 0 means any file space, so there is nothing to look up for it.
  if (def->fsId != 0 && !ImIsFsDefined(txn, def->nodeId, def->fsId)) return IM_FS_NOT_DEFINED;
  // The exclusive lock is taken before the duplicate scan and is not released here. Two
  // transactions defining the same rule name the same file space, so the second cannot scan
  // between the first one's scan and insert.
  if (ImLockFileSpace(txn, def->nodeId, def->fsId, xLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (OpenRules(txn, &h) != 0 || BoundRules(h, def->nodeId, owner, ownerLength, true) != 0) return IM_INTERNAL;
  RuleRow row;
  int rc;
  // Looks for a rule of the same node and owner that agrees in type, file space and all four
  // patterns. Flags are not compared, so a rule that differs from a stored one in its flags alone
  // is still a duplicate.
  while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof row.buffer)) == 0) {
    if (tbIntColumn(row.col[3], 0) == ruleType && tbIntColumn(row.col[4], 0) == def->fsId &&
        SameText(row.col[5], def->hlPattern, def->hlLength) && SameText(row.col[6], def->llPattern, def->llLength) &&
        SameText(row.col[7], nodePattern, nodeLength) && SameText(row.col[8], userPattern, userLength))
      return IM_DUPLICATE_RULE;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAuthRules);
    return IM_INTERNAL;
  }
  // The number is drawn after the duplicate scan, so a refused definition does not use one up.
  int32_t number = 0;
  rc = AssignRuleNum(txn, def->nodeId, &number);
  if (rc != 0) return rc;
  ColumnVector out[kRuleCols]{};
  Int32(out[0], def->nodeId);
  Text(out[1], owner, ownerLength);
  Int32(out[2], number);
  Int16(out[3], static_cast<int16_t>(ruleType));
  Int32(out[4], def->fsId);
  Text(out[5], def->hlPattern, def->hlLength);
  Text(out[6], def->llPattern, def->llLength);
  Text(out[7], nodePattern, nodeLength);
  Text(out[8], userPattern, userLength);
  Int16(out[9], static_cast<int16_t>(def->flags));
  rc = tbInsert(h, out);
  if (rc == 0) return 0;
  return MapChange(__FILE__, __LINE__, 102, rc, kAuthRules);
}

int imDeleteAuth(tmTxnDesc* txn, int32_t nodeId, const char* owner, int32_t ownerLength, int32_t ruleNum) {
  if (!Fits("owner", ownerLength, kOwnerMax)) return IM_INTERNAL;
  // Intent locks, unlike the exclusive file-space lock of imDefineAuth: the caller names the rule
  // by number, so its file space is not known here.
  if (ImLockInventory(txn, ixLock) != 0 || ImLockNodeId(txn, nodeId, ixLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (OpenRules(txn, &h) != 0) return IM_INTERNAL;
  ColumnVector key[kRuleCols]{};
  Int32(key[0], nodeId);
  Text(key[1], owner, ownerLength);
  Int32(key[2], ruleNum);
  // The row is not wanted back, hence no buffer. A missing rule is an ordinary answer, IM_NO_RULE,
  // and is returned without a message.
  int rc = tbDelete(h, key, nullptr, 0);
  if (rc == 0) return 0;
  if (rc == TB_NOT_FOUND) return IM_NO_RULE;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kAuthRules);
  return IM_INTERNAL;
}

int imOpenAuthQuery(tmTxnDesc* txn, ImAuthQuery* query) {
  if (!Fits("owner", query->ownerLength, kOwnerMax)) return IM_INTERNAL;
  // Cleared before the locks are tried, so that after a refused lock imGetNextAuth finds no table
  // and reports the end.
  query->table = nullptr;
  query->transaction = txn;
  if (LockShared(txn, query->nodeId) != 0) return IM_LOCK_REFUSED;
  if (OpenRules(txn, &query->table) != 0) return IM_INTERNAL;
  return BoundRules(query->table, query->nodeId, query->owner, query->ownerLength, true);
}

// Returns 0 with a rule, 1 at the end, or IM_INTERNAL after a message. The rule's texts point into
// the query record and hold until the next call with that record.
int imGetNextAuth(ImAuthQuery* query) {
  if (query->table == nullptr) return 1;
  auto* row = reinterpret_cast<RuleRow*>(query->rowSpace);
  int rc;
  while ((rc = tbFetchNext(query->table, row->col, row->buffer, sizeof row->buffer)) == 0) {
    // Rules whose file space imCheckFSDeletion reports are passed over, so the listing can be
    // shorter than the table.
    if (imCheckFSDeletion(query->nodeId, tbIntColumn(row->col[4], 0))) continue;
    FillRule(*row, &query->rule, true);
    return 0;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAuthRules);
    return IM_INTERNAL;
  }
  return 1;
}

int imCloseAuthQuery(ImAuthQuery* /*query*/) { return 0; }

int imOpenExportAuthQry(tmTxnDesc* txn, ImAuthExportQuery* query) {
  query->table = nullptr;
  if (LockShared(txn, query->nodeId) != 0) return IM_LOCK_REFUSED;
  if (OpenRules(txn, &query->table) != 0) return IM_INTERNAL;
  return BoundRules(query->table, query->nodeId, nullptr, 0, false);
}

int imGetNextExportAuth(ImAuthExportQuery* query) {
  if (query->table == nullptr) return 1;
  auto* row = reinterpret_cast<RuleRow*>(query->rowSpace);
  int rc;
  while ((rc = tbFetchNext(query->table, row->col, row->buffer, sizeof row->buffer)) == 0) {
    int32_t fsId = tbIntColumn(row->col[4], 0);
    if (imCheckFSDeletion(query->nodeId, fsId)) continue;
    // The file space must be equal: a filter of 0 lists the rules stored with file space 0, not
    // those of all file spaces. The type filter differs, since 0 there lets every type through.
    if (fsId != query->fsFilter) continue;
    if (query->typeFilter != 0 && tbIntColumn(row->col[3], 0) != query->typeFilter) continue;
    FillRule(*row, &query->rule, false);
    return 0;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAuthRules);
    return IM_INTERNAL;
  }
  return 1;
}

int imCloseExportAuthQry(ImAuthExportQuery* /*query*/) { return 0; }

// Copies a rule into `cache`, or into a new block when `cache` is null, packing the five texts one
// after another into its text area. Returns null when a length is negative, the texts do not fit
// or memory runs out. A block allocated here is freed through ImDestroyAuthCache.
AccessRuleCache* ImCreateAuthCache(int32_t nodeId, const char* owner, int32_t ownerLength, int16_t ruleType,
                                   int32_t fsId, const char* hl, int32_t hlLength, const char* ll, int32_t llLength,
                                   const char* nodePattern, int32_t nodeLength, const char* userPattern,
                                   int32_t userLength, uint16_t flags, AccessRuleCache* cache) {
  int32_t lengths[5] = {ownerLength, hlLength, llLength, nodeLength, userLength};
  const char* texts[5] = {owner, hl, ll, nodePattern, userPattern};
  int64_t total = 0;
  for (int32_t n : lengths) {
    if (n < 0) return nullptr;
    total += n;
  }
  // Tested before the block is touched, so a rule too long to keep leaves the earlier entry
  // intact. The sum is 64 bits wide so that five large lengths cannot wrap. sizeof does not
  // evaluate its operand, so `cache` may be null here.
  if (total > static_cast<int64_t>(sizeof cache->text)) return nullptr;
  if (cache == nullptr) {
    cache = static_cast<AccessRuleCache*>(PK_ALLOC(sizeof(AccessRuleCache)));
    if (cache == nullptr) return nullptr;
  }
  cache->nodeId = nodeId;
  cache->ruleType = ruleType;
  cache->fsId = fsId;
  cache->flags = flags;
  // The entry stays invalid until ImTestAuth has stamped it with its transaction.
  cache->valid = 0;
  char* at = cache->text;
  const char** pointers[5] = {&cache->owner, &cache->hlPattern, &cache->llPattern, &cache->nodePattern,
                              &cache->userPattern};
  int32_t* sizes[5] = {&cache->ownerLength, &cache->hlLength, &cache->llLength, &cache->nodePatternLength,
                       &cache->userPatternLength};
  for (int i = 0; i < 5; ++i) {
    // Owner "ab" and high-level pattern "/x" land at offsets 0 and 2, and the next text starts at
    // 4. Empty texts are not copied, so their source may be null; their pointer still points into
    // the area.
    if (lengths[i] > 0) std::memcpy(at, texts[i], static_cast<size_t>(lengths[i]));
    *pointers[i] = at;
    *sizes[i] = lengths[i];
    at += lengths[i];
  }
  return cache;
}

void ImDestroyAuthCache(AccessRuleCache** cache) {
  if (cache == nullptr || *cache == nullptr) return;
  PK_FREE(*cache);
  *cache = nullptr;
}

// A coarse test: 0 means that some rule of the node, whatever its owner, type or name patterns,
// lets this requester into the file space. It does not say that a particular object may be read;
// ImTestAuth decides that.
int ImTestFsAuth(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* node, int32_t nodeLength,
                 const char* user, int32_t userLength) {
  if (LockShared(txn, nodeId) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (OpenRules(txn, &h) != 0 || BoundRules(h, nodeId, "", 0, false) != 0) return IM_INTERNAL;
  RuleRow row;
  int rc;
  while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof row.buffer)) == 0) {
    ImAuthRule r{};
    FillRule(row, &r, false);
    if ((r.fsId == 0 || r.fsId == fsId) && Matches(node, nodeLength, r.nodePattern, r.nodePatternLength) &&
        Matches(user, userLength, r.userPattern, r.userPatternLength))
      return 0;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAuthRules);
    return IM_INTERNAL;
  }
  return IM_NO_RULE;
}

int ImTestAuth(tmTxnDesc* txn, const ImAuthObject* object, const char* objectOwner, int32_t ownerLength,
               int ruleType, const char* node, int32_t nodeLength, const char* user, int32_t userLength,
               AccessRuleCache** cache) {
  if (!Fits("owner", ownerLength, kOwnerMax)) return IM_INTERNAL;
  Tsn tsn = tmGetTsn(txn);
  // A cached grant counts only in the transaction that read its rule: in a
  // later one the rules are read again, so a deleted rule stops granting.
  if (cache != nullptr && *cache != nullptr) {
    const AccessRuleCache& c = **cache;
    // An entry with an empty owner came from the first pass below and holds for objects of any
    // owner; otherwise the owner must be equal. A miss is no refusal, it just leads to reading the
    // rules.
    if (c.valid && SameTsn(c.tsn, tsn) && c.nodeId == object->nodeId &&
        (c.ownerLength == 0 ||
         (c.ownerLength == ownerLength && std::memcmp(c.owner, objectOwner, static_cast<size_t>(ownerLength)) == 0)) &&
        Allows(c.ruleType, c.fsId, c.hlPattern, c.hlLength, c.llPattern, c.llLength, c.nodePattern,
               c.nodePatternLength, c.userPattern, c.userPatternLength, *object, ruleType, node, nodeLength, user,
               userLength))
      return 0;
  }
  if (LockShared(txn, object->nodeId) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (OpenRules(txn, &h) != 0) return IM_INTERNAL;
  // The first pass reads the rules stored with an empty owner, which apply to objects of any
  // owner, the second those of the object's own owner. One handle serves both, bounded anew each
  // time.
  for (int pass = 0; pass < 2; ++pass) {
    const char* owner = pass == 0 ? "" : objectOwner;
    int32_t length = pass == 0 ? 0 : ownerLength;
    if (pass == 1 && length == 0) break;  // the first pass read these
    if (BoundRules(h, object->nodeId, owner, length, true) != 0) return IM_INTERNAL;
    RuleRow row;
    int rc;
    while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof row.buffer)) == 0) {
      ImAuthRule r{};
      FillRule(row, &r, true);
      if (!Allows(r.ruleType, r.fsId, r.hlPattern, r.hlLength, r.llPattern, r.llLength, r.nodePattern,
                  r.nodePatternLength, r.userPattern, r.userPatternLength, *object, ruleType, node, nodeLength, user,
                  userLength))
        continue;
      if (cache != nullptr) {
        AccessRuleCache* filled =
            ImCreateAuthCache(object->nodeId, owner, length, r.ruleType, r.fsId, r.hlPattern, r.hlLength, r.llPattern,
                              r.llLength, r.nodePattern, r.nodePatternLength, r.userPattern, r.userPatternLength,
                              r.flags, *cache);
        // Failing to remember the rule does not change the answer. An earlier entry then stays in
        // place, and the next test reads the rules again unless that entry matches.
        if (filled != nullptr) {
          filled->tsn = tsn;
          filled->valid = 1;
          *cache = filled;
        }
      }
      return 0;
    }
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kAuthRules);
      return IM_INTERNAL;
    }
  }
  return IM_NO_RULE;
}
