// The older client protocol: file spaces under ids chosen with the client
// (skipping the byte values that protocol cannot carry), and the full
// object id of a backup version or archive copy from its 32-bit client id.
#include <cstring>

#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tm.h"

using namespace im;

namespace {

// Hands out and stores file space ids whose bytes avoid 0x2A, 0x3F, 0xFA and 0xFE and whose low
// byte is not 0, and finds the 64-bit object id behind a 32-bit client id. imGenerateNextFsIdZelt
// reads the node's counter row, steps the id past the excluded bytes, checks its range and stores
// the successor in the caller's transaction. Both object lookups share one path: take the file
// space's share lock, scan the rows under a name key, compare low words, release the lock. The
// locks taken for the counter and for a new file space are not released here.
constexpr int kAssignCols = 4;

// An id the client chose (or the counter reached) must be a client file
// space id: 1 to 0x3FFFFFFD, never the backup-set file space.
bool ValidFsId(int32_t nodeId, int32_t fsId) {
  if (fsId >= 1 && fsId <= IM_MAX_FS_ID) return true;
  OUT_DIAG("File space id %d of node %d is outside 1 to %d; refused.\n", fsId, nodeId, IM_MAX_FS_ID);
  return false;
}

int OpenAssignment(tmTxnDesc* txn, TableHandle** h) {
  int rc = tbOpen(txn, kNodeIdAssignment, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  return 0;
}

// Steps an excluded byte up by one and a zero low byte to 1, until a pass changes nothing. The
// bytes are handled apart, so no carry reaches the next one: 0x3FFE becomes 0x40FF, 0x100 becomes
// 0x101 and 0 becomes 1.
uint32_t Resolved(uint32_t id) {
  for (bool changed = true; changed;) {
    changed = false;
    for (int shift = 0; shift < 32; shift += 8) {
      uint32_t b = (id >> shift) & 0xFF;
      if (b == 0x2A || b == 0x3F || b == 0xFA || b == 0xFE) {
        id = (id & ~(0xFFu << shift)) | (((b + 1) & 0xFF) << shift);
        changed = true;
      }
    }
    if ((id & 0xFF) == 0) {
      ++id;
      changed = true;
    }
  }
  return id;
}

// The first object id of the scan whose low word is the client's id: 0
// with it, 8 when none, 19.
int FindClientId(TableHandle* h, const char* table, ColumnVector* key, int keyCount, int objIdColumn,
                 uint32_t clientId, uint64_t* objId) {
  // The same prefix is the lower and the upper bound, so the scan stays within the rows of one
  // name.
  if (tbSearchBounds(h, key, keyCount, 0, key, keyCount, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return IM_INTERNAL;
  }
  ColumnVector row[19];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc;
  while ((rc = tbFetchNext(h, row, buffer, sizeof buffer)) == 0) {
    uint64_t id = GetInt64(row[objIdColumn]);
    // The cast keeps the low 32 bits: object id 0x500001234 matches client id 0x1234, and the row
    // supplies the upper half.
    if (static_cast<uint32_t>(id) == clientId) {
      *objId = id;
      return 0;
    }
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, table);
    return IM_INTERNAL;
  }
  return IM_NOT_FOUND;
}

// The key prefix of a name (node, file space, [state,] type, names, copy
// group) into `key`: its column count.
int NameKey(const ImZeltKey& k, int state, ColumnVector* key) {
  // The count is 6 without a state and 7 with one. LookUp passes the same number as the index of
  // the object id column, which follows the prefix, so a change of the key must change both.
  int n = 0;
  Int32(key[n++], k.nodeId);
  Int32(key[n++], k.fsId);
  if (state != 0) Int8(key[n++], static_cast<uint8_t>(state));
  Int8(key[n++], k.objType);
  Text(key[n++], k.hlName, k.hlLength);
  Text(key[n++], k.llName, k.llLength);
  Int32(key[n++], k.cgId);
  return n;
}

// Clears `*objId` first, so a failure leaves 0. Once the share lock is held, each outcome, a
// failed open included, runs down to the unlock; an early return in between would leave the lock
// held.
int LookUp(tmTxnDesc* txn, const ImZeltKey* k, uint32_t clientId, uint64_t* objId, bool backup) {
  *objId = 0;
  if (imCheckFSDeletion(k->nodeId, k->fsId)) return IM_NOT_FOUND;
  if (ImLockFileSpace(txn, k->nodeId, k->fsId, sLock) != 0) return IM_LOCK_REFUSED;
  const char* table = backup ? kBackupObjects : kArchiveObjects;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    rc = IM_INTERNAL;
  } else if (!backup) {
    ColumnVector key[8];
    rc = FindClientId(h, table, key, NameKey(*k, 0, key), 6, clientId, objId);
  } else {
    // The active version first, then the inactive ones.
    rc = IM_NOT_FOUND;
    // Only "not found" moves on to the next state. A read error ends the loop, so the second scan
    // cannot hide it.
    for (int state = 1; state <= 2 && rc == IM_NOT_FOUND; ++state) {
      ColumnVector key[8];
      rc = FindClientId(h, table, key, NameKey(*k, state, key), 7, clientId, objId);
    }
  }
  ImUnlockFileSpace(txn, k->nodeId, k->fsId);
  return rc;
}

}  // namespace

// The result can pass the upper limit (0x3F000001 becomes 0x40000001), so the range has to be
// checked after this call, not before.
void ResolveZeltFsId(int32_t* fsId) { *fsId = static_cast<int32_t>(Resolved(static_cast<uint32_t>(*fsId))); }

int imAddFsZelt(tmTxnDesc* txn, int32_t nodeId, const char* name, int32_t nameLength, const char* type,
                int32_t typeLength, const unsigned char* info, int32_t infoLength, int32_t fsId) {
  if (!ValidFsId(nodeId, fsId)) return IM_INTERNAL;
  if (name == nullptr || nameLength <= 0 || nameLength > IM_FS_NAME_MAX || typeLength < 0 ||
      typeLength > IM_FS_TYPE_MAX || infoLength < 0 || infoLength > IM_FS_INFO_MAX) {
    OUT_DIAG("Error adding filespace name (length %d - fsInfoLen %d - fsTypeLen %d) for nodeId %d.~", nameLength,
             infoLength, typeLength, nodeId);
    return IM_INTERNAL;
  }
  // Taken after the argument checks, so a refused request locks nothing.
  if (ImLockFileSpace(txn, nodeId, fsId, xLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0) return IM_INTERNAL;
  // Zeroed as a whole, because columns 5 and 9 to 12 are not set below and are inserted that way.
  ColumnVector row[IM_FS_COLS]{};
  Int32(row[0], nodeId);
  Int32(row[1], fsId);
  Text(row[2], name, nameLength);
  Text(row[3], type, typeLength);
  Text(row[4], info, infoLength);
  Int16(row[6], 0);
  Int64(row[7], 0);
  Int64(row[8], 0);
  Int16(row[13], psHasUnicodeTag(name, nameLength) ? 0 : 1);
  int rc = tbInsert(h, row);
  if (rc == 0) return 0;
  if (rc == TB_DUPLICATE) return IM_FS_EXISTS;
  return MapChange(__FILE__, __LINE__, 102, rc, kFilespaces);
}

// Reads the counter without advancing it. A node with no row is an error here, like a failed read;
// no row is created.
int imGetNextFsIdZelt(tmTxnDesc* txn, int32_t nodeId, int32_t* fsId) {
  *fsId = 0;
  if (ImLockInventory(txn, ixLock) != 0 || ImLockNodeId(txn, nodeId, xixLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (OpenAssignment(txn, &h) != 0) return IM_INTERNAL;
  ColumnVector row[kAssignCols]{};
  unsigned char buffer[256];
  Int32(row[0], nodeId);
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc != 0) {
    OUT_DIAG("Error fetching next fsid for node id %d from table %s.\n", nodeId, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  *fsId = tbIntColumn(row[1], 1);
  return 0;
}

// Stores the id as given, neither resolved nor range checked; imGenerateNextFsIdZelt resolves it
// beforehand.
int imSetNextFsIdZelt(tmTxnDesc* txn, int32_t nodeId, int32_t fsId) {
  if (ImLockFileSpace(txn, nodeId, fsId, xLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (OpenAssignment(txn, &h) != 0) return IM_INTERNAL;
  ColumnVector row[kAssignCols]{};
  Int32(row[0], nodeId);
  Int32(row[1], fsId);
  int rc = tbUpdate(h, row, 1);
  if (rc == 0) return 0;
  return MapChange(__FILE__, __LINE__, 103, rc, kNodeIdAssignment);
}

int imGenerateNextFsIdZelt(tmTxnDesc* txn, int32_t nodeId, int32_t* fsId) {
  int32_t next = 0;
  int rc = imGetNextFsIdZelt(txn, nodeId, &next);
  if (rc != 0) return rc;
  ResolveZeltFsId(&next);
  // The counter stops where client file space ids end, as the node's own
  // counter does (message 821).
  if (!ValidFsId(nodeId, next)) {
    outMsgf(821, next);
    return IM_INTERNAL;
  }
  // The successor skips excluded values too: after 41 (0x29) comes 43, since 42 is 0x2A. It may
  // lie over the limit: 0x3EFFFFFF is followed by 0x40000001, which is stored and then refused by
  // the range check of the next call.
  int32_t after = static_cast<int32_t>(static_cast<uint32_t>(next) + 1);
  ResolveZeltFsId(&after);
  rc = imSetNextFsIdZelt(txn, nodeId, after);
  // The id is handed out only once the counter has moved on; on failure `*fsId` keeps the caller's
  // value.
  if (rc == 0) *fsId = next;
  return rc;
}

int imGetArchObjIdZelt(tmTxnDesc* txn, const ImZeltKey* key, uint32_t clientId, uint64_t* objId) {
  return LookUp(txn, key, clientId, objId, false);
}

int imGetBackObjIdZelt(tmTxnDesc* txn, const ImZeltKey* key, uint32_t clientId, uint64_t* objId) {
  return LookUp(txn, key, clientId, objId, true);
}
