// Inventory locks, the per-transaction descriptor and the column helpers.
#include <cstdio>
#include <cstring>

#include "inventory/im_archive.h"
#include "inventory/im_int.h"
#include "inventory/im_restsink.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

namespace im {

InventoryAnchor* Anchor() { return static_cast<InventoryAnchor*>(pkGetAnchor(ANCHOR_INVENTORY)); }

// The column borrows the text, so the caller must keep it alive while the column is in use. A
// length of zero or less gives an empty string column with a null pointer, which still has the
// string type and so differs from Null.
void Text(ColumnVector& c, const void* text, int length) {
  c = ColumnVector{};
  c.type = TB_COL_STRING;
  c.value = length > 0 ? static_cast<uint32_t>(length) : 0;
  c.pointer = length > 0 ? const_cast<void*>(text) : nullptr;
}
void Text(ColumnVector& c, const char* text) { Text(c, text, static_cast<int>(std::strlen(text))); }
void Int8(ColumnVector& c, uint8_t value) {
  c = ColumnVector{};
  c.type = TB_COL_INT8;
  c.value = value;
}
void Int16(ColumnVector& c, int16_t value) {
  c = ColumnVector{};
  c.type = TB_COL_INT16;
  // Going through uint16_t keeps a negative value within 16 bits: -1 is stored as 0x0000FFFF, not
  // as 0xFFFFFFFF.
  c.value = static_cast<uint16_t>(value);
}
void Int32(ColumnVector& c, int32_t value) {
  c = ColumnVector{};
  c.type = TB_COL_INT32;
  c.value = static_cast<uint32_t>(value);
}
void Int64(ColumnVector& c, uint64_t value) {
  c = ColumnVector{};
  c.type = TB_COL_INT64;
  // The value is split into two 32-bit halves that GetInt64 joins again: 0x200000005 gives high 2
  // and value 5.
  c.high = static_cast<uint32_t>(value >> 32);
  c.value = static_cast<uint32_t>(value);
}
void Null(ColumnVector& c) { c = ColumnVector{}; }
// `bytes` is the caller's storage for the packed form, PACKED_DATE_LENGTH bytes long. The column
// points into it, so it must live as long as the column does.
void Date(ColumnVector& c, unsigned char* bytes, PackedDate date) {
  DateToBytes(date, bytes);
  Text(c, bytes, PACKED_DATE_LENGTH);
}
// Reads an integer column of any width as unsigned; the narrower types are not sign-extended into
// the high half. A null or text column gives 0, which the caller cannot tell from a stored 0.
uint64_t GetInt64(const ColumnVector& c) {
  if (c.type == TB_COL_INT64) return (static_cast<uint64_t>(c.high) << 32) | c.value;
  if (c.type == TB_COL_INT8 || c.type == TB_COL_INT16 || c.type == TB_COL_INT32)
    return static_cast<uint32_t>(tbIntColumn(c, 0));
  return 0;
}
bool IsNull(const ColumnVector& c) { return c.type == TB_COL_NULL; }
PackedDate GetDate(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value != PACKED_DATE_LENGTH) return DATE_NONE;
  return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
}

// Ends the transaction and maps the outcome: 0 when committed, IM_TXN_ABORTED when it was rolled
// back, IM_INTERNAL for anything else. The id text is taken before tmEnd because both messages
// need it afterwards.
int CommitTxn(tmTxnDesc* t) {
  char tsn[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(t, tsn);
  int rc = tmEnd(t);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tsn);
    return IM_TXN_ABORTED;
  }
  outMsgf(107, __FILE__, __LINE__, tsn);
  return IM_INTERNAL;
}

// For failed changes only: any code but the two "full" ones, even a success code, is reported and
// becomes IM_INTERNAL. A full database or log is passed on without a message here. `file` and
// `line` are the caller's, so the message points at the failed change.
int MapChange(const char* file, int line, int number, int code, const char* table) {
  if (code == TB_DB_FULL) return IM_DB_FULL;
  if (code == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(number, file, line, code, table);
  return IM_INTERNAL;
}

}  // namespace im

using namespace im;

namespace {

// A null key has length 0 and names the one lock of its type, as for the inventory or the global
// attributes. Any answer but TM_LOCK_GRANTED becomes -1.
int Lock(tmTxnDesc* txn, uint32_t type, const char* key, int mode, const char* what) {
  TRACE(TR_IMLOCK, "Acquiring %s lock (%s).\n", what, tmLockMode(mode));
  int rc = tmLock(txn, type, 0, key, static_cast<uint16_t>(key != nullptr ? std::strlen(key) : 0), mode, 1);
  if (rc != TM_LOCK_GRANTED) {
    TRACE(TR_IMLOCK, "Lock acquisition (%s) failed for %s.\n", tmLockMode(mode), what);
    return -1;
  }
  return 0;
}

// The mode for the levels above a file space: share modes need only isLock there, all others
// ixLock. Transactions working in different file spaces can then hold the upper locks together.
int FsIntent(int mode) { return (mode == isLock || mode == sLock) ? isLock : ixLock; }

// The intent mode of the archive lock and of the memo: 0 when none.
int ArchiveIntent(int mode) {
  // Narrower than FsIntent: isLock and ixLock fall through to noLock here, which ImLockArchive
  // answers with a refusal before it takes any lock.
  if (mode == sLock) return isLock;
  if (mode == xixLock || mode == xLock) return ixLock;
  return noLock;
}

void NodeKey(char* key, int32_t nodeId) { std::snprintf(key, 16, "%d", nodeId); }
// The dot keeps pairs apart: node 1 with file space 23 gives "1.23", node 12 with file space 3
// gives "12.3". Two int32 values need at most 24 bytes with the dot and the ending null, so 32 are
// enough.
void FsKey(char* key, int32_t nodeId, int32_t fsId) { std::snprintf(key, 32, "%d.%d", nodeId, fsId); }

void FreeTxnDesc(imTxnDesc* d) {
  ImFreeVersionGaps(d);
  while (d->fsToStamp != nullptr) {
    imFsPair* next = d->fsToStamp->next;
    PK_FREE(d->fsToStamp);
    d->fsToStamp = next;
  }
  while (d->fsLocked != nullptr) {
    imFsLock* next = d->fsLocked->next;
    PK_FREE(d->fsLocked);
    d->fsLocked = next;
  }
  PK_FREE(d);
}

imTxnDesc* AllocTxnDesc(tmTxnDesc* txn) {
  auto* d = static_cast<imTxnDesc*>(PK_ALLOC(sizeof(imTxnDesc)));
  if (d == nullptr) return nullptr;
  // Zeroing leaves both lists empty and lockedNode 0, meaning that no lock has been noted yet.
  std::memset(d, 0, sizeof(*d));
  d->transaction = txn;
  d->codePage = 0xF0F0;
  // Stamping is on by default: imPrepareTxn marks the file spaces listed in fsToStamp unless
  // imNoMarkFsDeletes has cleared this.
  d->markFsDeletes = 1;
  return d;
}

}  // namespace

int ImLockGlobalAttr(tmTxnDesc* txn, int mode) {
  return Lock(txn, LOCK_GLOBAL_ATTR, nullptr, mode, "IM global attributes");
}
int ImLockInventory(tmTxnDesc* txn, int mode) { return Lock(txn, LOCK_UNIVERSE, nullptr, mode, "Inventory Universe"); }
void ImUnlockInventory(tmTxnDesc* txn) { tmUnlock(txn, LOCK_UNIVERSE, 0, nullptr, 0); }
int ImLockNodeId(tmTxnDesc* txn, int32_t nodeId, int mode) {
  char key[16];
  NodeKey(key, nodeId);
  return Lock(txn, LOCK_NODE, key, mode, "Inventory Node");
}
// Releases the node's lock alone; ImUnlockNode releases the inventory's with it.
void ImUnlockNodeId(tmTxnDesc* txn, int32_t nodeId) {
  char key[16];
  NodeKey(key, nodeId);
  tmUnlock(txn, LOCK_NODE, 0, key, static_cast<uint16_t>(std::strlen(key)));
}
// names[0] points into `key`, so the caller's buffer must hold 16 bytes and outlive the use of
// `names`.
void ImNodeUnlocks(int32_t nodeId, char* key, TmLockAsk* names) {
  NodeKey(key, nodeId);
  // The node's, then the inventory's, as they were always released.
  names[0] = TmLockAsk{LOCK_NODE, 0, key, static_cast<uint16_t>(std::strlen(key)), isLock};
  names[1] = TmLockAsk{LOCK_UNIVERSE, 0, nullptr, 0, isLock};
}

void ImUnlockNode(tmTxnDesc* txn, int32_t nodeId) {
  char key[16];
  TmLockAsk names[2];
  ImNodeUnlocks(nodeId, key, names);
  tmUnlockInOrder(txn, names, 2);
}
void ImUnlockNodeBehindNextFetch(tmTxnDesc* txn, int32_t nodeId) {
  char key[16];
  TmLockAsk names[2];
  ImNodeUnlocks(nodeId, key, names);
  // The offer keeps copies of the names.
  tbUnlockBehindNextFetch(txn, names, 2);
}
// Takes the file space's lock only. The intent locks on the inventory and the node must come
// first, as ImLockArchive and FsLocks arrange.
int ImLockFsId(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int mode) {
  char key[32];
  FsKey(key, nodeId, fsId);
  return Lock(txn, LOCK_FILESPACE, key, mode, "Inventory Filespace");
}

namespace {

// A file space's three locks in the order they are taken (the inventory,
// the node and the file space), their keys held here: not to be copied.
struct FsLocks {
  char node[16];
  char fs[32];
  TmLockAsk asks[3];
  FsLocks(int32_t nodeId, int32_t fsId, int mode) {
    NodeKey(node, nodeId);
    FsKey(fs, nodeId, fsId);
    // With xLock on node 12, file space 3, the asks are ixLock on the inventory, ixLock on "12"
    // and xLock on "12.3".
    int intent = FsIntent(mode);
    asks[0] = {LOCK_UNIVERSE, 0, nullptr, 0, intent};
    asks[1] = {LOCK_NODE, 0, node, static_cast<uint16_t>(std::strlen(node)), intent};
    asks[2] = {LOCK_FILESPACE, 0, fs, static_cast<uint16_t>(std::strlen(fs)), mode};
  }
  // The asks of a copy would still point at the key arrays of the original.
  FsLocks(const FsLocks&) = delete;
  FsLocks& operator=(const FsLocks&) = delete;
  static constexpr const char* kWhat[3] = {"Inventory Universe", "Inventory Node", "Inventory Filespace"};
  void TraceAsked() const {
    for (int i = 0; i < 3; ++i) TRACE(TR_IMLOCK, "Acquiring %s lock (%s).\n", kWhat[i], tmLockMode(asks[i].mode));
  }
  void TraceRefused(int refused) const {
    if (refused >= 0 && refused < 3)
      TRACE(TR_IMLOCK, "Lock acquisition (%s) failed for %s.\n", tmLockMode(asks[refused].mode), kWhat[refused]);
  }
};

}  // namespace

int ImLockFileSpace(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int mode) {
  // A mode outside this range takes no lock and still answers 0, so 0 alone does not prove that a
  // lock is held.
  if (mode < isLock || mode > xLock) return 0;
  // Asked together (one round trip through the storage agent).
  FsLocks f(nodeId, fsId, mode);
  f.TraceAsked();
  // 3 means that no single lock was named: TraceRefused then stays silent and the release loop
  // does not run. If ask 0 is refused, the loop releases asks 1 and 2; if ask 1 is, only ask 2; if
  // ask 2 is, none.
  int refused = 3;
  if (tmLockInOrder(txn, f.asks, 3, 1, &refused) == TM_LOCK_GRANTED) return 0;
  f.TraceRefused(refused);
  // A lock behind the refused one may have been granted: the transaction is
  // left holding only those before it, as when the locks were asked one by one.
  for (int i = refused + 1; i >= 1 && i < 3; ++i)
    tmUnlock(txn, f.asks[i].type, f.asks[i].nameSpace, f.asks[i].key, f.asks[i].keyLength);
  return -1;
}

// Gives two results: the return value speaks only of the locks, while `*opened` carries the table
// code of the open. After a 0 the caller must still check `*opened` before using the handle.
int ImLockFileSpaceAndOpen(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int mode, const char* table,
                           TableHandle** handle, int* opened) {
  if (mode < isLock || mode > xLock) {
    *opened = tbOpen(txn, table, handle);  // no locks, as ImLockFileSpace takes none
    return 0;
  }
  FsLocks f(nodeId, fsId, mode);
  f.TraceAsked();
  int refused = 3;
  if (tbLockAndOpen(txn, f.asks, 3, 1, &refused, table, handle, opened) == TM_LOCK_GRANTED) return 0;
  f.TraceRefused(refused);
  return -1;
}

void ImUnlockFileSpace(tmTxnDesc* txn, int32_t nodeId, int32_t fsId) {
  // Released together, in the order they always were: the file space, the
  // node, the inventory.
  FsLocks f(nodeId, fsId, isLock);
  const TmLockAsk names[3] = {f.asks[2], f.asks[1], f.asks[0]};
  tmUnlockInOrder(txn, names, 3);
}

int ImLockArchive(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int archConverted, int mode) {
  int intent = ArchiveIntent(mode);
  if (intent == noLock) return IM_LOCK_REFUSED;
  if (ImLockInventory(txn, intent) != 0) return IM_LOCK_REFUSED;
  // A converted node is locked in the full mode itself, with no file space lock. Otherwise the
  // node gets the intent and the file space the full mode. A refusal part way leaves the locks
  // taken before it in place.
  if (archConverted) return ImLockNodeId(txn, nodeId, mode) != 0 ? IM_LOCK_REFUSED : 0;
  if (ImLockNodeId(txn, nodeId, intent) != 0) return IM_LOCK_REFUSED;
  return ImLockFsId(txn, nodeId, fsId, mode) != 0 ? IM_LOCK_REFUSED : 0;
}

// Finds the transaction's one descriptor, or creates and registers it on first use, so later calls
// share its lists and modes. Null means no memory or a refused registration.
imTxnDesc* ImParticipate(tmTxnDesc* txn) {
  auto* d = static_cast<imTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_IM, txn));
  if (d != nullptr) return d;
  d = AllocTxnDesc(txn);
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "imTxnDesc", static_cast<int>(sizeof(imTxnDesc)));
    return nullptr;
  }
  // Once registered, the descriptor belongs to the transaction callbacks, which free it. If
  // registration fails, no callback will come and it is freed here.
  if (tmParticipate(TM_PARTICIPANT_IM, txn, d, imPrepareTxn, imEndTxn) != 0) {
    FreeTxnDesc(d);
    return nullptr;
  }
  return d;
}

imTxnDesc* imNoMarkFsDeletes(tmTxnDesc* txn) {
  imTxnDesc* d = ImParticipate(txn);
  if (d != nullptr) d->markFsDeletes = 0;
  return d;
}

int imInitTxn(tmTxnDesc* txn, void* restoreCtl) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) {
    OUT_DIAG("IM not able to participate in transaction.\n");
    return IM_INTERNAL;
  }
  // A non-null value changes the vote: imPrepareTxn then leaves it to ImNQRPrepareTxn instead of
  // voting read-only.
  d->restoreCtl = restoreCtl;
  return 0;
}

int imPrepareTxn(tmTxnDesc* txn, void* descriptor, int /*distributed*/) {
  auto* d = static_cast<imTxnDesc*>(descriptor);
  if (d->markFsDeletes == 1) {
    for (imFsPair* p = d->fsToStamp; p != nullptr; p = p->next) {
      int rc = ImMarkFsDelete(txn, p->nodeId, p->fsId);
      // A file space that is no longer defined needs no stamp and is passed over; any other error
      // aborts the whole transaction.
      if (rc != 0 && rc != IM_FS_NOT_DEFINED) return tmVoteAbort;
    }
  }
  // A no-query restore's sink checkpoints what it sent (the end call then
  // frees the descriptor).
  if (d->restoreCtl != nullptr) return im::ImNQRPrepareTxn(d);
  // A read-only participant hears no end call: the descriptor goes now.
  FreeTxnDesc(d);
  return tmVoteReadOnly;
}

int imEndTxn(tmTxnDesc* /*txn*/, void* descriptor, int /*outcome*/) {
  if (descriptor != nullptr) FreeTxnDesc(static_cast<imTxnDesc*>(descriptor));
  return 0;
}

int ImLockCopyType(tmTxnDesc* txn, imTxnDesc** descriptor, int copyType, int32_t nodeId, int32_t fsId,
                   uint64_t objId, int mode, const char* file, int line) {
  if (descriptor != nullptr) *descriptor = nullptr;
  if (txn == nullptr) {
    outDiagf(file, line, "The transaction is null\n");
    return IM_INTERNAL;
  }
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) {
    outMsgf(132, file, line, "imTxnDesc", static_cast<int>(sizeof(imTxnDesc)));
    return IM_NO_MEMORY;
  }
  // Set before the remaining checks, so a caller can receive an error together with a valid
  // descriptor.
  if (descriptor != nullptr) *descriptor = d;
  // If either id is missing, both are looked up from the object id and replace what was passed.
  if (nodeId == 0 || fsId == 0) {
    int rc = ImGetNodeAndFsId(d, objId, &nodeId, &fsId);
    if (rc != 0) {
      TRACE(TR_IMLOCK, "Invalid filespace %d or node %d or object id %u.%u, error %d.\n", fsId, nodeId,
            static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId), rc);
      return rc;
    }
  }
  // Compares with the last lock noted only, and the modes must be equal. When archConverted is set
  // the file space is not compared, because the node's lock covers all of them.
  if (d->lockedNode == nodeId &&
      ((!d->archConverted && d->lockedFs == fsId && d->fsMode == mode) || (d->archConverted && d->nodeMode == mode))) {
    TRACE(TR_IMLOCK, "Proper locks for filespace %d.\n", fsId);
    return 0;
  }
  // A file space this transaction holds already is neither tested again nor
  // locked again: the test's short lock would let go of the lock held.
  if (copyType == 1 || copyType == 4) {
    for (imFsLock* l = d->fsLocked; l != nullptr; l = l->next) {
      // A held xLock covers any mode asked for; a weaker one must match exactly.
      if (l->nodeId == nodeId && l->fsId == fsId && (l->mode == mode || l->mode == xLock)) {
        d->lockedNode = nodeId;
        d->lockedFs = fsId;
        // The held mode is noted, not the one asked for. Asking sLock under a held xLock notes
        // xLock, so the next sLock request misses the quick test above and is answered from this
        // list again.
        d->fsMode = static_cast<uint8_t>(l->mode);
        return 0;
      }
    }
  }
  if (!ImIsFsDefined(txn, nodeId, fsId)) {
    TRACE(TR_IMLOCK, "Filespace %d for node %d not defined.\n", fsId, nodeId);
    return IM_FS_NOT_DEFINED;
  }
  int rc = 0;
  if (copyType == 2) {
    // The archive copies of a converted node are locked as a whole node:
    // its description index spans every file space.
    int converted = 0;
    // The open handle is kept in the descriptor, so later archive calls of the transaction can use
    // it again.
    if (ImIsArchConverted(txn, nodeId, 1, &d->descriptionsHandle, &converted) != 0) return IM_INTERNAL;
    d->archConverted = static_cast<uint32_t>(converted);
    rc = ImLockArchive(txn, nodeId, fsId, converted, mode) != 0 ? -1 : 0;
  } else if (copyType == 1 || copyType == 4) {
    rc = ImLockFileSpace(txn, nodeId, fsId, mode);
  }
  if (rc != 0) {
    TRACE(TR_IMLOCK, "Unable to lock filespace %d for node %d.\n", fsId, nodeId);
    return IM_LOCK_REFUSED;
  }
  if (copyType == 1 || copyType == 4) {
    auto* held = static_cast<imFsLock*>(PK_ALLOC(sizeof(imFsLock)));
    // Without memory the call still succeeds, since the lock itself was granted. Only the note is
    // missing, so after another file space has been locked, a return to this one tests and locks
    // again.
    if (held != nullptr) {
      *held = imFsLock{nodeId, fsId, mode, d->fsLocked};
      d->fsLocked = held;
    }
  }
  // For xLock on a file space, intentMode and nodeMode become ixLock and fsMode xLock. For a
  // converted node, nodeMode becomes xLock and fsMode 0, which is what the quick test compares on
  // the next call.
  int intent = mode == sLock ? isLock : ((mode == xixLock || mode == xLock) ? ixLock : noLock);
  d->intentMode = static_cast<uint8_t>(intent);
  if (d->archConverted) {
    d->nodeMode = static_cast<uint8_t>(mode);
    d->fsMode = 0;
  } else {
    d->nodeMode = static_cast<uint8_t>(intent);
    d->fsMode = static_cast<uint8_t>(mode);
  }
  d->lockedNode = nodeId;
  d->lockedFs = fsId;
  return 0;
}
