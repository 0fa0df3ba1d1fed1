// Backup groups: the member rows of "Backup.Groups" and the deletion
// markers, the link of a delta's base, and the search for a delta's base.
#include <algorithm>
#include <cstring>
#include <vector>

#include "inventory/im_backup.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb_keys.h"

using namespace im;

namespace {

// Two kinds of row share this four-column key. A member row holds node, file space, leader and
// member. A deletion marker holds 0, 0, the packed node and file space, and then the leader in the
// member column. Look-ups by prefix rely on this column order.
void GroupKey(ColumnVector* key, int32_t nodeId, int32_t fsId, uint64_t leaderId, uint64_t memberId) {
  Int32(key[0], nodeId);
  Int32(key[1], fsId);
  Int64(key[2], leaderId);
  Int64(key[3], memberId);
}

// Packs node and file space into one 64-bit value, so that a marker fits the leader column. Node 5
// and file space 3 give 0x0000000500000003. The casts through uint32_t stop a negative file space
// id from sign-extending over the node half.
uint64_t MarkerGroup(int32_t nodeId, int32_t fsId) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(nodeId)) << 32) | static_cast<uint32_t>(fsId);
}

}  // namespace

namespace im {

// Adds one member row unless the group is marked for deletion. The member comes before the leader
// in the parameters, the reverse of the key order. A marked group answers IM_NOT_FOUND.
int ImSetGroupMembers(imTxnDesc* d, int32_t nodeId, int32_t fsId, uint64_t memberId, uint64_t leaderId) {
  if (OpenHandle(d->transaction, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
  unsigned mh = static_cast<unsigned>(memberId >> 32), ml = static_cast<unsigned>(memberId);
  unsigned lh = static_cast<unsigned>(leaderId >> 32), ll = static_cast<unsigned>(leaderId);
  ColumnVector key[kGroupsCols];
  GroupKey(key, 0, 0, MarkerGroup(nodeId, fsId), leaderId);
  // The marker is looked up before the insert. Only its existence matters, so no row buffer is
  // passed.
  int rc = tbFetch(d->groupsHandle, key, nullptr, 0);
  if (rc == 0) {
    TRACE(TR_GROUP, "Unable to insert group member %u %u for group %u %u - registered for group deletion.\n", mh,
          ml, lh, ll);
    return IM_NOT_FOUND;
  }
  // Only a definite "not found" lets the insert go ahead. A marker that could not be read must not
  // count as absent.
  if (rc != TB_NOT_FOUND) {
    TRACE(TR_GROUP, "Unable to insert group member %u %u for group %u %u - rc %d.\n", mh, ml, lh, ll, rc);
    return IM_INTERNAL;
  }
  GroupKey(key, nodeId, fsId, leaderId, memberId);
  TRACE(TR_GROUP, "Inserting group member, objid=%u:%u, groupid=%u:%u\n", mh, ml, lh, ll);
  rc = tbInsert(d->groupsHandle, key);
  if (rc == 0) return 0;
  // A member that is already there is reported as an error, not taken as success, so a caller
  // cannot simply repeat the call.
  if (rc == TB_DUPLICATE) {
    outMsgf(102, __FILE__, __LINE__, rc, kBackupGroups);
    return IM_INTERNAL;
  }
  return MapChange(__FILE__, __LINE__, 102, rc, kBackupGroups);
}

// Removes one member row, found by its full key. Full database and full log keep their own codes;
// any other result, a missing row included, is reported and becomes IM_INTERNAL.
int ImDeleteGroupMember(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint64_t memberId, uint64_t leaderId) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  if (OpenHandle(txn, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
  TRACE(TR_GROUP, "Removing group member, objid=%u:%u, groupid=%u:%u\n", static_cast<unsigned>(memberId >> 32),
        static_cast<unsigned>(memberId), static_cast<unsigned>(leaderId >> 32), static_cast<unsigned>(leaderId));
  ColumnVector key[kGroupsCols];
  GroupKey(key, nodeId, fsId, leaderId, memberId);
  unsigned char scratch[64];
  int rc = tbDelete(d->groupsHandle, key, scratch, sizeof scratch);
  if (rc == 0) return 0;
  if (rc == TB_DB_FULL) return IM_DB_FULL;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kBackupGroups);
  return IM_INTERNAL;
}

// Sets the group type on the base's backup row when a delta is linked to it. Any failure to load
// that row answers IM_NO_BASE, not just a missing one.
int ImLinkDeltaBasePair(imTxnDesc* d, uint64_t baseId, int groupType) {
  BackupRow base;
  int rc = LoadBackupRow(d->transaction, baseId, &base);
  if (rc != 0) {
    TRACE(TR_GROUP, "Unable to retrieve backup row for groupObjId=%u:%u, rc=%d\n",
          static_cast<unsigned>(baseId >> 32), static_cast<unsigned>(baseId), rc);
    return IM_NO_BASE;
  }
  // Only a null or 255 group type is replaced. With groupType 2, a stored 255 becomes 2, while a
  // stored 1 stays and the call still answers 0. Linking further deltas to the same base therefore
  // changes nothing.
  if (!IsNull(base.col[16]) && tbIntColumn(base.col[16], 0) != 255) return 0;
  TRACE(TR_GROUP, "Updating group type to %d for groupObjId=%u:%u\n", groupType, static_cast<unsigned>(baseId >> 32),
        static_cast<unsigned>(baseId));
  if (OpenHandle(d->transaction, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  Int8(base.col[16], static_cast<uint8_t>(groupType));
  rc = tbUpdate(d->backupHandle, base.col, 16);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 103, rc, kBackupObjects);
}

}  // namespace im

// Answers 1 when the leader has at least one member row and its Object.Ids row names the same
// node, otherwise 0. Failure codes come back through the same int, so a nonzero result alone does
// not prove a group.
int imGroupExists(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint64_t leaderId) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  // A table that cannot be read answers a failure, never "no group".
  if (OpenHandle(txn, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
  if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  ColumnVector key[kGroupsCols];
  GroupKey(key, nodeId, fsId, leaderId, 0);
  unsigned char buffer[64];
  // Three key columns are compared, so the member id of 0 set above plays no part and any member
  // of the group will do.
  int rc = tbAbbrev(d->groupsHandle, key, 3, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupGroups);
    return IM_INTERNAL;
  }
  ColumnVector ids[kObjIdsCols] = {};
  unsigned char idsBuffer[TB_ROW_BUFFER_SIZE];
  Int64(ids[0], leaderId);
  rc = tbFetch(d->objIdsHandle, ids, idsBuffer, sizeof idsBuffer);
  // Member rows whose leader has no Object.Ids row do not count as a group.
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  return tbIntColumn(ids[2], 0) == nodeId ? 1 : 0;
}

// Batch form of imGroupExists; the arrays run in parallel and need count entries. A failed row
// gets IM_INTERNAL in its own exists entry while the others go on. An early error return leaves
// exists unwritten.
int imGroupsExist(tmTxnDesc* txn, const int32_t* nodeIds, const int32_t* fsIds, const uint64_t* leaderIds, int count,
                  int* exists) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  if (OpenHandle(txn, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
  if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  constexpr int kChunk = TB_FETCH_KEYS_BATCH;
  constexpr int kGroupRowBytes = 64;
  std::vector<ColumnVector> keys(static_cast<size_t>(kChunk) * kGroupsCols);
  std::vector<ColumnVector> ids(static_cast<size_t>(kChunk) * kObjIdsCols);
  std::vector<unsigned char> groupTexts(static_cast<size_t>(kChunk) * kGroupRowBytes);
  std::vector<unsigned char> idsTexts(static_cast<size_t>(kChunk) * TB_ROW_BUFFER_SIZE);
  int codes[kChunk], idsCodes[kChunk], found[kChunk];
  for (int first = 0; first < count; first += kChunk) {
    // The last chunk may be short: were the batch size 100, 250 objects would run as 100, 100 and
    // 50.
    const int n = count - first < kChunk ? count - first : kChunk;
    // A file space without any group answers 0 for all its objects: one
    // look-up of its prefix instead of one a row (the usual case).
    bool anyGroups = false;
    int32_t lastNode = 0, lastFs = 0;
    bool lastHas = false, known = false;
    bool has[kChunk];
    for (int i = 0; i < n; ++i) {
      // The last answer is reused while node and file space stay the same. Pairs A, A, B, A cost
      // three look-ups, so input grouped by file space is cheapest, though order never changes the
      // result. The known flag forces a look-up for the first row, whose ids could equal the
      // initial zeros.
      if (!known || nodeIds[first + i] != lastNode || fsIds[first + i] != lastFs) {
        ColumnVector prefix[kGroupsCols] = {};
        GroupKey(prefix, nodeIds[first + i], fsIds[first + i], 0, 0);
        unsigned char buffer[kGroupRowBytes];
        int rc = tbAbbrev(d->groupsHandle, prefix, 2, buffer, sizeof buffer);
        lastNode = nodeIds[first + i];
        lastFs = fsIds[first + i];
        lastHas = rc != TB_NOT_FOUND;  // a failure is asked again row by row
        known = true;
      }
      has[i] = lastHas;
      anyGroups = anyGroups || lastHas;
    }
    if (!anyGroups) {
      for (int i = 0; i < n; ++i) exists[first + i] = 0;
      continue;
    }
    // The columns are reused from chunk to chunk, so what the last fetch left in them is cleared
    // first.
    std::fill(keys.begin(), keys.end(), ColumnVector{});
    for (int i = 0; i < n; ++i)
      GroupKey(&keys[static_cast<size_t>(i) * kGroupsCols], nodeIds[first + i], fsIds[first + i], leaderIds[first + i],
               0);
    // All rows of the chunk are asked for, even those of empty file spaces, which keeps row i at
    // codes[i]. The next loop then overrides the codes of those empty spaces.
    tbAbbrevKeys(d->groupsHandle, keys.data(), kGroupsCols, 3, n, groupTexts.data(), kGroupRowBytes, codes);
    for (int i = 0; i < n; ++i)
      if (!has[i]) codes[i] = TB_NOT_FOUND;
    // Only a leader with a group is looked up in Object.Ids.
    int m = 0;
    std::fill(ids.begin(), ids.end(), ColumnVector{});
    for (int i = 0; i < n; ++i) {
      // 0 is the default that the later "not found" branches leave standing.
      exists[first + i] = 0;
      if (codes[i] == TB_NOT_FOUND) continue;
      if (codes[i] != 0) {
        outMsgf(106, __FILE__, __LINE__, codes[i], kBackupGroups);
        exists[first + i] = IM_INTERNAL;
        continue;
      }
      Int64(ids[static_cast<size_t>(m) * kObjIdsCols], leaderIds[first + i]);
      // Leaders are packed without gaps for the second fetch, and found maps each slot back to its
      // row. If rows 0, 3 and 4 have groups, found holds 0, 3, 4, and the answer of slot 1 goes to
      // row 3.
      found[m++] = i;
    }
    if (m == 0) continue;
    tbFetchKeys(d->objIdsHandle, ids.data(), kObjIdsCols, m, idsTexts.data(), TB_ROW_BUFFER_SIZE, idsCodes);
    for (int j = 0; j < m; ++j) {
      const int i = found[j];
      if (idsCodes[j] == TB_NOT_FOUND) continue;
      if (idsCodes[j] != 0) {
        outMsgf(106, __FILE__, __LINE__, idsCodes[j], kObjectIds);
        exists[first + i] = IM_INTERNAL;
        continue;
      }
      // Slot j selects the fetched row, while i selects the caller's entry; the two differ as soon
      // as one row was skipped.
      exists[first + i] = tbIntColumn(ids[static_cast<size_t>(j) * kObjIdsCols + 2], 0) == nodeIds[first + i] ? 1 : 0;
    }
  }
  // 0 says only that the batch ran; each exists entry must still be checked for IM_INTERNAL.
  return 0;
}

// Finds the backup version whose token equals the given one, trying the active version before the
// inactive ones. baseId is zeroed first and set only on a match.
int imGetBaseObjectId(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* hl, int32_t hlLength, const char* ll,
                      int32_t llLength, int32_t cgId, const unsigned char* token, int32_t tokenLength,
                      uint64_t* baseId) {
  *baseId = 0;
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  TRACE(TR_GROUP, "Base search for nodeid=%u, fsid=%u, hl=%.*s, ll=%.*s, cgId=%u\n", nodeId, fsId, hlLength, hl,
        llLength, ll, cgId);
  InvObjDesc o{};
  o.nodeId = nodeId;
  o.fsId = fsId;
  o.objType = 2;
  o.hlName = hl;
  o.hlLength = hlLength;
  o.llName = ll;
  o.llLength = llLength;
  o.cgId = cgId;
  // The column's value field carries the string length. Lengths are compared first, so memcmp
  // stays within both tokens, and it is skipped for an empty token, whose pointer may be null.
  auto matches = [&](const BackupRow& r) {
    const ColumnVector& t = r.col[18];
    return t.type == TB_COL_STRING && static_cast<int32_t>(t.value) == tokenLength &&
           (tokenLength == 0 || std::memcmp(t.pointer, token, tokenLength) == 0);
  };
  BackupRow row;
  int rc = GetVersion(d, o, 1, &row);
  // An active version that has a token settles the search: if it differs, the result is IM_NO_BASE
  // and no inactive version is read. The scan below runs only when there is no active version or
  // its token is null.
  if (rc == 0 && !IsNull(row.col[18])) {
    if (matches(row)) {
      *baseId = GetInt64(row.col[7]);
      TRACE(TR_GROUP, "Found active base, baseObjId=%u:%u\n", static_cast<unsigned>(*baseId >> 32),
            static_cast<unsigned>(*baseId));
      return 0;
    }
  } else if (rc == 0 || rc == IM_NOT_FOUND) {
    // The inactive versions from the highest id down: the first with a
    // token decides.
    if (OpenHandle(txn, &d->backupScanHandle, kBackupObjects) != 0) return IM_INTERNAL;
    ColumnVector key[kBackupCols] = {};
    Int32(key[0], nodeId);
    Int32(key[1], fsId);
    Int8(key[2], 2);
    Int8(key[3], 2);
    Text(key[4], hl, hlLength);
    Text(key[5], ll, llLength);
    Int32(key[6], cgId);
    // The same seven columns serve as lower and upper bound, which limits the scan to the inactive
    // versions of this one object.
    if (tbSearchBounds(d->backupScanHandle, key, 7, 0, key, 7, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kBackupObjects);
      return IM_INTERNAL;
    }
    while ((rc = tbFetchPrev(d->backupScanHandle, row.col, row.buffer, sizeof row.buffer)) == 0) {
      // Versions without a token are passed over. Given ids 90 (no token), 80 (token B) and 70
      // (token A), a search for A skips 90, stops at 80 and answers IM_NO_BASE; 70 is not reached.
      if (IsNull(row.col[18])) continue;
      if (matches(row)) {
        *baseId = GetInt64(row.col[7]);
        TRACE(TR_GROUP, "Found inactive base, baseObjId=%u:%u\n", static_cast<unsigned>(*baseId >> 32),
              static_cast<unsigned>(*baseId));
        return 0;
      }
      break;
    }
    // The break above leaves rc at 0 and the end of the scan leaves TB_NOT_FOUND; both fall
    // through to IM_NO_BASE.
    if (rc != 0 && rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
      return IM_INTERNAL;
    }
  } else {
    // Other GetVersion failures are passed on unchanged, so they stay distinct from a missing
    // base.
    return rc;
  }
  TRACE(TR_GROUP, "imGetBaseObjectid failed for node=%d fs=%d hl=%.*s ll=%.*s\n", nodeId, fsId, hlLength, hl,
        llLength, ll);
  return IM_NO_BASE;
}

// Takes the active version as the base without comparing tokens, and hands its token back. No
// inactive version is tried.
int imGetImageBaseObjectId(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* hl, int32_t hlLength,
                           const char* ll, int32_t llLength, int objType, int32_t cgId, uint64_t* baseId,
                           int32_t* tokenLength, unsigned char* token) {
  *baseId = 0;
  // tokenLength is the buffer's room on entry and the token's length on return, so the room must
  // be read before it is zeroed.
  int32_t room = tokenLength != nullptr ? *tokenLength : 0;
  if (tokenLength != nullptr) *tokenLength = 0;
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  InvObjDesc o{};
  o.nodeId = nodeId;
  o.fsId = fsId;
  o.objType = static_cast<uint8_t>(objType);
  o.hlName = hl;
  o.hlLength = hlLength;
  o.llName = ll;
  o.llLength = llLength;
  o.cgId = cgId;
  BackupRow row;
  int rc = GetVersion(d, o, 1, &row);
  if (rc == IM_NOT_FOUND) {
    TRACE(TR_GROUP, "No base image for node=%d fs=%d hl=%.*s ll=%.*s\n", nodeId, fsId, hlLength, hl, llLength, ll);
    return IM_NO_BASE;
  }
  if (rc != 0) return rc;
  *baseId = GetInt64(row.col[7]);
  const ColumnVector& t = row.col[18];
  // A base without a token is still a success, with tokenLength left at 0.
  if (!IsNull(t) && t.type == TB_COL_STRING && tokenLength != nullptr) {
    int32_t length = static_cast<int32_t>(t.value);
    // The token is cut to the room: 40 bytes into a room of 32 copies 32 and reports 32. With a
    // null token pointer only the length is returned.
    if (length > room) length = room;
    if (length > 0 && token != nullptr) std::memcpy(token, t.pointer, static_cast<size_t>(length));
    *tokenLength = length;
  }
  TRACE(TR_GROUP, "Found base image, baseObjId=%u:%u\n", static_cast<unsigned>(*baseId >> 32),
        static_cast<unsigned>(*baseId));
  return 0;
}
