// B-tree log records (actions 16 to 25): the writers of update and
// compensation records, the redo handlers, the undo handlers (logical for
// leaf records, physical for the structure changes of an interrupted split
// or merge) and the trace formatters. A node of a temporary table is never
// logged. Every index, count and length read from a record is checked
// against the record's length and the node's room before it is used.
#include <cstdio>
#include <cstring>
#include <vector>

#include "database/tbcol.h"
#include "database/tbtree_int.h"
#include "database/icbits.h"
#include "kernel/out.h"
#include "kernel/pk.h"

using tbtree::InRecovery;
using tbtree::IsTemp;

namespace {

// Body offsets of an External record. The name field takes bytes 56 to 85, the index 86 and 87,
// the root 88 to 91, then come three 16-bit lengths and the column count at 98. Writers, redo,
// undo and the formatter share these offsets, so moving one makes records already in the log
// unreadable.
constexpr int kOffName = 56;
constexpr int kOffIndex = 86;
constexpr int kOffRoot = 88;
constexpr int kOffPartLen = 92;
constexpr int kOffKeyLen = 94;
constexpr int kOffDataLen = 96;
constexpr int kOffNumCols = 98;
// Internal records use the same bytes for other fields, so the action has to be known before the
// body is read.
constexpr int kOffIntIndex = 56;
constexpr int kOffIntNumCols = 58;

// Action and page come from the record header, so they are printed as -1 when the record is too
// short to hold one.
void Corrupt(const unsigned char* record, int length, const char* what) {
  OUT_DIAG("Corrupt B-tree log record (action %d, page %d, length %d): %s.~",
           length >= DB_LOGREC_HDR_SIZE ? DbRecAction(record) : -1,
           length >= DB_LOGREC_HDR_SIZE ? DbRecPage(record) : -1, length, what);
  pkAbort("TBREDO300");
}

// Callers carry on straight after this without testing a result, so a failed check has to end in
// the abort.
void Need(bool ok, const unsigned char* record, int length, const char* what) {
  if (!ok) Corrupt(record, length, what);
}

// A compensation record is redo-only whatever `flags` says, and carries the LSN where the undo
// goes on; an update record gets a zero LSN there. The node's page LSN is copied in, so the record
// must be built before the page is stamped with the new LSN. `count` depends on the action:
// records, partition key bytes, added columns, or zero.
void Header(unsigned char* hdr, bool comp, int action, uint32_t page, const void* node, Lsn undoNext,
            uint32_t count, int flags = DBLOGREC_REDO | DBLOGREC_UNDO) {
  DbBuildLogRecHdr(hdr, comp ? DBLOGREC_COMPENSATION : DBLOGREC_UPDATE, comp ? DBLOGREC_REDO : flags, action,
                   static_cast<int32_t>(page), DbPageGetPageLsn(node), comp ? undoNext : Lsn{0, 0}, count);
}

// The fixed part of an External record.
void ExternalFixed(unsigned char* f, bool comp, uint32_t root, int action, uint32_t page, const void* leaf,
                   int index, Lsn undoNext, int* pkLen, int* keyLen, int* dataLen) {
  // The count is fixed at 1, which TbRedoExternal insists on.
  Header(f, comp, action, page, leaf, undoNext, 1);
  // Clearing all 30 bytes first pads the name with zeros; the copy below leaves out the
  // terminator.
  std::memset(f + kOffName, 0, 30);
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(leaf, name);
  std::memcpy(f + kOffName, name, std::strlen(name));
  DbPut16(f + kOffIndex, static_cast<uint16_t>(index));
  DbPut32(f + kOffRoot, root);
  // These three calls are made for the lengths; the writers fetch the pointers themselves
  // afterwards.
  TbNodePartKey(leaf, pkLen);
  TbNodeKey(leaf, index, keyLen);
  TbNodeData(leaf, index, dataLen);
  DbPut16(f + kOffPartLen, static_cast<uint16_t>(*pkLen));
  DbPut16(f + kOffKeyLen, static_cast<uint16_t>(*keyLen));
  DbPut16(f + kOffDataLen, static_cast<uint16_t>(*dataLen));
  f[kOffNumCols] = static_cast<unsigned char>(TbNodeNumCols(leaf));
  f[99] = 0;
}

// An Internal record in one buffer.
int BuildInternal(std::vector<unsigned char>& r, bool comp, int action, uint32_t page, const void* node, int first,
                  int count, Lsn undoNext) {
  // The buffer starts at the largest record size, and the returned length says how much of it is
  // the record.
  r.assign(DB_LOGREC_MAX, 0);
  Header(r.data(), comp, action, page, node, undoNext, static_cast<uint32_t>(count));
  DbPut16(r.data() + kOffIntIndex, static_cast<uint16_t>(first));
  r[kOffIntNumCols] = static_cast<unsigned char>(TbNodeNumCols(node));
  r[59] = 0;
  unsigned char* end = DumpRecords(r.data() + TB_INTERNAL_FIXED, node, first, count);
  return static_cast<int>(end - r.data());
}

void Write(tmTxnDesc* tid, const unsigned char* record, int length, Lsn* lsn, const char* identifier) {
  if (dbLogWrite(tid, record, length, lsn) != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, identifier);
}

// Latches the page of a record for the physical undo.
void* LatchForUndo(const unsigned char* record) {
  // The caller gets the page latched exclusively and must unlatch it after changing the node,
  // writing the compensation record and setting the page LSN.
  return bufLatch(static_cast<uint32_t>(DbRecPage(record)), BUF_LATCH_EXCLUSIVE);
}

// Insert room check for one record of a redo or undo.
void NeedRoom(const void* node, int keyLen, int dataLen, const unsigned char* record, int length) {
  // Counts the record header and the directory entry along with key and data: one word each in the
  // word format, four bytes each in the byte format. In the byte format a 10-byte key with 6 bytes
  // of data needs 10 + 6 + 8 = 24. TbInsertInNode demands the same sum but would abort without
  // naming the log record.
  int size = TbNodeIsWord(node) ? TbLenW(keyLen) + TbLenW(dataLen) + 2 : keyLen + dataLen + 8;
  Need(size <= TbNodeFree(node), record, length, "no room in the node for the record");
}

// The node must be empty because TbNodeSetPartKey resets the free space and the next slot to those
// of a node without records; existing records would be overwritten by later inserts.
void TakePartKey(void* node, const unsigned char* key, int len, const unsigned char* record, int length) {
  Need(TbNodeNumRecs(node) == 0, record, length, "partition key change on a node with records");
  Need(len >= 0 && len <= TB_MAX_KEY_AND_DATA, record, length, "partition key length");
  TbNodeSetPartKey(node, key, len);
}

}  // namespace

// ===========================================================================
// Body helpers
// ===========================================================================

unsigned char* DumpRecords(unsigned char* buffer, const void* node, int first, int count) {
  // The body is a table of 16-bit key and data lengths, four bytes a record, followed by the bytes
  // of each key and its data. Two records with lengths 3/4 and 5/0 give 8 bytes of table and 12 of
  // content, so the returned end is 20 bytes on. The buffer's size is not checked here.
  unsigned char* bytes = buffer + 4 * count;
  for (int i = 0; i < count; ++i) {
    int kl = 0, dl = 0;
    const unsigned char* k = TbNodeKey(node, first + i, &kl);
    const unsigned char* d = TbNodeData(node, first + i, &dl);
    DbPut16(buffer + 4 * i, static_cast<uint16_t>(kl));
    DbPut16(buffer + 4 * i + 2, static_cast<uint16_t>(dl));
    std::memcpy(bytes, k, static_cast<size_t>(kl));
    bytes += kl;
    if (dl > 0) {
      std::memcpy(bytes, d, static_cast<size_t>(dl));
      bytes += dl;
    }
  }
  return bytes;
}

// Works in two passes: the first adds up the bytes the body must hold and the room the node must
// have, the second inserts. A bad length in the last record is thus found before the first one has
// changed the node.
void tbtree::LoadRecords(const unsigned char* lengths, int bodyLength, void* node, int first, int count) {
  // Checks first: every length lies in the body and every record has room.
  Need(count >= 0 && 4LL * count <= bodyLength, lengths, bodyLength, "record count beyond the body");
  // An index equal to the number of records is allowed and appends.
  Need(first >= 0 && first <= TbNodeNumRecs(node), lengths, bodyLength, "record index beyond the node");
  long long at = 4LL * count;
  int needed = 0;
  for (int i = 0; i < count; ++i) {
    int kl = DbGet16(lengths + 4 * i), dl = DbGet16(lengths + 4 * i + 2);
    at += kl + dl;
    // Room in the node differs from bytes in the body. In the byte format, records of 3/4 and 5/0
    // take 20 bytes of body but 15 + 13 = 28 bytes of node.
    needed += TbNodeIsWord(node) ? TbLenW(kl) + TbLenW(dl) + 2 : kl + dl + 8;
  }
  Need(at <= bodyLength, lengths, bodyLength, "record bytes beyond the body");
  Need(needed <= TbNodeFree(node), lengths, bodyLength, "no room in the node for the records");
  const unsigned char* bytes = lengths + 4 * count;
  for (int i = 0; i < count; ++i) {
    int kl = DbGet16(lengths + 4 * i), dl = DbGet16(lengths + 4 * i + 2);
    // Each insert pushes the later entries up by one, so placing record i at first + i keeps the
    // logged order.
    TbInsertInNode(node, first + i, bytes, kl, bytes + kl, dl);
    bytes += kl + dl;
  }
}

// ===========================================================================
// Writers
// ===========================================================================

int TbLogExternal(tmTxnDesc* tid, uint32_t root, int action, uint32_t page, void* leaf, int index, Lsn* lsn) {
  // Nothing is written for a temporary node, yet the LSN is still filled in, so a caller that
  // stamps the page with it has a defined value.
  if (IsTemp(leaf)) {
    *lsn = logHeadLsn();
    return 0;
  }
  icSetBit(tid, page, leaf);
  if (TbNodeLevel(leaf) != 0) pkLogicAbort("leafP->info.level == 0", __FILE__, __LINE__, "TBLOG061");
  unsigned char fixed[TB_EXTERNAL_FIXED];
  int pkLen = 0, keyLen = 0, dataLen = 0;
  // Key and data are read from the leaf itself, so the record must be there at this moment: an
  // insert is logged after the row is placed, a delete before it is removed.
  ExternalFixed(fixed, false, root, action, page, leaf, index, Lsn{0, 0}, &pkLen, &keyLen, &dataLen);
  const void* pieces[4];
  int lengths[4];
  int n = 0;
  // The order of the pieces is the layout the readers expect: fixed part, partition key, rest of
  // the key, data. Empty partition keys and data are left out, which changes no byte of the
  // record. The pieces point into the leaf, so it must not change until the write returns.
  pieces[n] = fixed;
  lengths[n++] = TB_EXTERNAL_FIXED;
  int l = 0;
  if (pkLen > 0) {
    pieces[n] = TbNodePartKey(leaf, &l);
    lengths[n++] = pkLen;
  }
  pieces[n] = TbNodeKey(leaf, index, &l);
  lengths[n++] = keyLen;
  if (dataLen > 0) {
    pieces[n] = TbNodeData(leaf, index, &l);
    lengths[n++] = dataLen;
  }
  // A failed write goes back to the caller here, whereas TbCompExternal aborts on it.
  return dbLogWriteV(tid, pieces, lengths, n, lsn);
}

// Writes the same layout as TbLogExternal, but gathered in one buffer. The row must be in the leaf
// when this runs, and `undoNext` lets a later rollback step past the change already undone.
void TbCompExternal(tmTxnDesc* tid, uint32_t root, int action, uint32_t page, void* leaf, int index, Lsn undoNext,
                    Lsn* lsn) {
  if (IsTemp(leaf)) {
    *lsn = logHeadLsn();
    return;
  }
  icSetBit(tid, page, leaf);
  if (TbNodeLevel(leaf) != 0) pkLogicAbort("leafP->info.level == 0", __FILE__, __LINE__, "TBLOG061");
  std::vector<unsigned char> r(DB_LOGREC_MAX, 0);
  int pkLen = 0, keyLen = 0, dataLen = 0;
  ExternalFixed(r.data(), true, root, action, page, leaf, index, undoNext, &pkLen, &keyLen, &dataLen);
  int at = TB_EXTERNAL_FIXED, l = 0;
  std::memcpy(r.data() + at, TbNodePartKey(leaf, &l), static_cast<size_t>(pkLen));
  at += pkLen;
  std::memcpy(r.data() + at, TbNodeKey(leaf, index, &l), static_cast<size_t>(keyLen));
  at += keyLen;
  std::memcpy(r.data() + at, TbNodeData(leaf, index, &l), static_cast<size_t>(dataLen));
  at += dataLen;
  Write(tid, r.data(), at, lsn, "TBLOG017");
}

void TbLogInternal(tmTxnDesc* tid, int action, uint32_t page, void* node, int first, int count, Lsn* lsn) {
  if (IsTemp(node)) {
    *lsn = logHeadLsn();
    return;
  }
  icSetBit(tid, page, node);
  // Long runs are copied into one buffer; shorter ones are written from pieces that point into the
  // node. Both ways produce the same record bytes.
  if (count > TB_INTERNAL_VECTOR_MAX) {
    std::vector<unsigned char> r;
    int length = BuildInternal(r, false, action, page, node, first, count, Lsn{0, 0});
    if (dbLogWrite(tid, r.data(), length, lsn) != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBLOG045");
    return;
  }
  unsigned char fixed[TB_INTERNAL_FIXED];
  Header(fixed, false, action, page, node, Lsn{0, 0}, static_cast<uint32_t>(count));
  DbPut16(fixed + kOffIntIndex, static_cast<uint16_t>(first));
  fixed[kOffIntNumCols] = static_cast<unsigned char>(TbNodeNumCols(node));
  fixed[59] = 0;
  std::vector<unsigned char> lens(static_cast<size_t>(4 * count));
  std::vector<const void*> pieces;
  std::vector<int> lengths;
  // At most one piece for the fixed part, one for the length table and two for each record: 3
  // records need up to 8.
  pieces.reserve(static_cast<size_t>(2 + 2 * count));
  lengths.reserve(static_cast<size_t>(2 + 2 * count));
  pieces.push_back(fixed);
  lengths.push_back(TB_INTERNAL_FIXED);
  // The length table is listed before it is filled. That works because the vector already has its
  // final size, so its address holds while the loop below writes the lengths.
  pieces.push_back(lens.data());
  lengths.push_back(4 * count);
  for (int i = 0; i < count; ++i) {
    int kl = 0, dl = 0;
    const unsigned char* k = TbNodeKey(node, first + i, &kl);
    const unsigned char* d = TbNodeData(node, first + i, &dl);
    DbPut16(lens.data() + 4 * i, static_cast<uint16_t>(kl));
    DbPut16(lens.data() + 4 * i + 2, static_cast<uint16_t>(dl));
    pieces.push_back(k);
    lengths.push_back(kl);
    if (dl > 0) {
      pieces.push_back(d);
      lengths.push_back(dl);
    }
  }
  if (dbLogWriteV(tid, pieces.data(), lengths.data(), static_cast<int>(pieces.size()), lsn) != 0)
    pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBLOG7045");
}

// Copies records first to first + count - 1 out of the node, so they must be present: call it
// before deleting them or after loading them.
void TbCompInternal(tmTxnDesc* tid, int action, uint32_t page, void* node, int first, int count, Lsn undoNext,
                    Lsn* lsn) {
  if (IsTemp(node)) {
    *lsn = logHeadLsn();
    return;
  }
  icSetBit(tid, page, node);
  std::vector<unsigned char> r;
  int length = BuildInternal(r, true, action, page, node, first, count, undoNext);
  Write(tid, r.data(), length, lsn, "TBLOG019");
}

namespace {

// The record is the header followed by the partition key, with the key's length in the header's
// count. The key is read from the node, so a deletion must be logged before the key is cleared and
// an insertion after it is set.
void PartitionKeyRecord(tmTxnDesc* tid, bool comp, int action, uint32_t page, void* node, Lsn undoNext, Lsn* lsn) {
  if (IsTemp(node)) {
    *lsn = logHeadLsn();
    return;
  }
  icSetBit(tid, page, node);
  if (TbNodeLevel(node) != 0)
    pkLogicAbort("nodeP->info.level == 0", __FILE__, __LINE__, comp ? "TBLOG014" : "TBLOG016");
  if (TbNodeNumRecs(node) != 0)
    pkLogicAbort("nodeP->info.numRecs == 0", __FILE__, __LINE__, comp ? "TBLOG013" : "TBLOG015");
  int len = 0;
  const unsigned char* pk = TbNodePartKey(node, &len);
  std::vector<unsigned char> r(static_cast<size_t>(DB_LOGREC_HDR_SIZE + len));
  Header(r.data(), comp, action, page, node, undoNext, static_cast<uint32_t>(len));
  std::memcpy(r.data() + DB_LOGREC_HDR_SIZE, pk, static_cast<size_t>(len));
  Write(tid, r.data(), static_cast<int>(r.size()), lsn, comp ? "TBLOG043" : "TBLOG044");
}

// The new value is stored at 56 and the old one at 60, the reverse of the parameter order. Redo
// reads the first, undo the second.
void SibRecord(tmTxnDesc* tid, bool comp, int action, uint32_t page, void* node, int32_t before, int32_t after,
               Lsn undoNext, Lsn* lsn) {
  if (IsTemp(node)) {
    *lsn = logHeadLsn();
    return;
  }
  icSetBit(tid, page, node);
  unsigned char r[TB_SIB_RECORD];
  Header(r, comp, action, page, node, undoNext, 0);
  DbPut32(r + 56, static_cast<uint32_t>(after));
  DbPut32(r + 60, static_cast<uint32_t>(before));
  Write(tid, r, TB_SIB_RECORD, lsn, comp ? "TBLOG011" : "TBLOG012");
}

// Each level is stored in a single byte, the new one at 56 and the old one at 57.
void LevelRecord(tmTxnDesc* tid, bool comp, uint32_t page, void* node, int before, int after, Lsn undoNext,
                 Lsn* lsn) {
  if (IsTemp(node)) {
    *lsn = logHeadLsn();
    return;
  }
  icSetBit(tid, page, node);
  unsigned char r[TB_LEVEL_RECORD];
  Header(r, comp, TB_ACTION_UPD_LEVEL, page, node, undoNext, 0);
  r[56] = static_cast<unsigned char>(after);
  r[57] = static_cast<unsigned char>(before);
  r[58] = 0;
  r[59] = 0;
  Write(tid, r, TB_LEVEL_RECORD, lsn, comp ? "TBLOG094" : "TBLOG097");
}

}  // namespace

void TbLogPartitionKey(tmTxnDesc* tid, int action, uint32_t page, void* node, Lsn* lsn) {
  PartitionKeyRecord(tid, false, action, page, node, Lsn{0, 0}, lsn);
}
void TbCompPartitionKey(tmTxnDesc* tid, int action, uint32_t page, void* node, Lsn undoNext, Lsn* lsn) {
  PartitionKeyRecord(tid, true, action, page, node, undoNext, lsn);
}
void TbLogSibUpdate(tmTxnDesc* tid, int action, uint32_t page, void* node, int32_t before, int32_t after,
                    Lsn* lsn) {
  SibRecord(tid, false, action, page, node, before, after, Lsn{0, 0}, lsn);
}
// The restored value fills both fields. Redo applies the "after" field, so replaying this record
// sets the sibling back again.
void TbCompSibUpdate(tmTxnDesc* tid, int action, uint32_t page, void* node, int32_t value, Lsn undoNext, Lsn* lsn) {
  SibRecord(tid, true, action, page, node, value, value, undoNext, lsn);
}
void TbLogLevelUpdate(tmTxnDesc* tid, uint32_t page, void* node, int before, int after, Lsn* lsn) {
  LevelRecord(tid, false, page, node, before, after, Lsn{0, 0}, lsn);
}
void TbCompLevelUpdate(tmTxnDesc* tid, uint32_t page, void* node, int value, Lsn undoNext, Lsn* lsn) {
  LevelRecord(tid, true, page, node, value, value, undoNext, lsn);
}

// Unlike the other writers, this one aborts on a temporary node instead of skipping the log. A
// failed write is returned as 5.
int TbLogExtendCols(tmTxnDesc* tid, uint32_t page, void* node, int added, Lsn* lsn) {
  if (IsTemp(node))
    pkLogicAbort("(nodeP->info.nodeAttr & TB_NODEATTR_TEMP) == 0", __FILE__, __LINE__, "TBLOG942");
  icSetBit(tid, page, node);
  unsigned char r[DB_LOGREC_HDR_SIZE];
  // Marked redo-only: rolling back the transaction does not take the added columns away.
  Header(r, false, TB_ACTION_EXTEND_COLS, page, node, Lsn{0, 0}, static_cast<uint32_t>(added), DBLOGREC_REDO);
  return dbLogWrite(tid, r, DB_LOGREC_HDR_SIZE, lsn) != 0 ? 5 : 0;
}

// ===========================================================================
// Redo
// ===========================================================================

void TbRedoExternal(const unsigned char* r, int length, unsigned char* page) {
  Need(length >= TB_EXTERNAL_FIXED, r, length, "External record shorter than its fixed part");
  if (DbRecCount(r) != 1) pkLogicAbort("logRecP->h.count == 1", __FILE__, __LINE__, "TBREDO091");
  if (TbNodeLevel(page) != 0) pkLogicAbort("leafP->info.level == 0", __FILE__, __LINE__, "TBREDO092");
  // Reading the index as signed makes a stored 0xFFFF into -1, which the range checks below
  // reject.
  int index = static_cast<int16_t>(DbGet16(r + kOffIndex));
  int pkLen = DbGet16(r + kOffPartLen), keyLen = DbGet16(r + kOffKeyLen), dataLen = DbGet16(r + kOffDataLen);
  Need(TB_EXTERNAL_FIXED + pkLen + keyLen + dataLen <= length, r, length, "External lengths beyond the record");
  if (DbRecAction(r) == TB_ACTION_EXT_INSERT) {
    // An insert may go one past the last record; the delete branch needs an index that exists.
    Need(index >= 0 && index <= TbNodeNumRecs(page), r, length, "External index beyond the node");
    NeedRoom(page, keyLen, dataLen, r, length);
    // The column count is raised when the logged leaf had more columns, and is never lowered.
    if (r[kOffNumCols] > TbNodeNumCols(page)) TbNodeSetNumCols(page, r[kOffNumCols]);
    // The partition key is skipped because the leaf stores it once for all its rows; the row
    // itself holds just the rest of the key.
    const unsigned char* key = r + TB_EXTERNAL_FIXED + pkLen;
    TbInsertInNode(page, index, key, keyLen, key + keyLen, dataLen);
  } else {
    Need(index >= 0 && index < TbNodeNumRecs(page), r, length, "External index beyond the node");
    TbDeleteFromNode(page, index);
  }
}

void TbRedoInternal(const unsigned char* r, int length, unsigned char* page) {
  Need(length >= TB_INTERNAL_FIXED, r, length, "Internal record shorter than its fixed part");
  int first = static_cast<int16_t>(DbGet16(r + kOffIntIndex));
  uint32_t count = DbRecCount(r);
  // Bounding the unsigned count first makes the conversion to int below exact and keeps 4 * n and
  // first + n from overflowing.
  Need(count <= static_cast<uint32_t>(TB_NODE_MAX_BYTES / 4), r, length, "Internal record count");
  int n = static_cast<int>(count);
  if (DbRecAction(r) == TB_ACTION_INT_INSERT) {
    // Only a leaf has its column count raised here; a higher node keeps its own.
    if (TbNodeLevel(page) == 0 && r[kOffIntNumCols] > TbNodeNumCols(page))
      TbNodeSetNumCols(page, r[kOffIntNumCols]);
    tbtree::LoadRecords(r + TB_INTERNAL_FIXED, length - TB_INTERNAL_FIXED, page, first, n);
  } else {
    Need(first >= 0 && first + n <= TbNodeNumRecs(page), r, length, "Internal index range beyond the node");
    // Deleting at the same index n times removes the whole run, since the entries above move down
    // after each delete. With first = 2 and n = 3 the original records 2, 3 and 4 go.
    for (int i = 0; i < n; ++i) TbDeleteFromNode(page, first);
  }
}

void TbRedoPartitionKey(const unsigned char* r, int length, unsigned char* page) {
  if (TbNodeNumRecs(page) != 0) pkLogicAbort("nodeP->info.numRecs == 0", __FILE__, __LINE__, "TBREDO074");
  uint32_t count = DbRecCount(r);
  if (DbRecAction(r) == TB_ACTION_PART_INSERT) {
    // The unsigned comparison comes first, so a huge count cannot turn negative in the cast and
    // pass the length test.
    Need(count <= static_cast<uint32_t>(TB_MAX_KEY_AND_DATA) &&
             DB_LOGREC_HDR_SIZE + static_cast<int>(count) <= length,
         r, length, "partition key beyond the record");
    TakePartKey(page, r + DB_LOGREC_HDR_SIZE, static_cast<int>(count), r, length);
  } else {
    // Clearing the key also gives its space back, as TbNodeSetPartKey recomputes the free space of
    // the empty node.
    TbNodeSetPartKey(page, nullptr, 0);
  }
}

void TbRedoSibUpdate(const unsigned char* r, int length, unsigned char* page) {
  Need(length >= TB_SIB_RECORD, r, length, "SibUpdate record too short");
  int32_t after = static_cast<int32_t>(DbGet32(r + 56));
  // Any action other than the right-sibling one is taken as a change of the left sibling.
  if (DbRecAction(r) == TB_ACTION_UPD_RIGHTSIB)
    TbNodeSetRightSib(page, after);
  else
    TbNodeSetLeftSib(page, after);
}

void TbRedoLevelUpdate(const unsigned char* r, int length, unsigned char* page) {
  Need(length >= TB_LEVEL_RECORD, r, length, "LevelUpdate record too short");
  TbNodeSetLevel(page, r[56]);
}

void TbRedoExtendCols(const unsigned char* r, int, unsigned char* page) {
  if (DbPageGetPageType(page) != DB_TBROOT_PAGE)
    pkLogicAbort("nodeP->db.pageType == DB_TBROOT_PAGE", __FILE__, __LINE__, "TBREDO267");
  // The record holds an increment, not the new total, so it must be applied once to a page: 5
  // columns plus 2 give 7, while a second pass would give 9.
  TbNodeSetNumCols(page, static_cast<unsigned char>(TbNodeNumCols(page) + static_cast<int>(DbRecCount(r))));
}

// ===========================================================================
// Undo
// ===========================================================================

void TbUndoExternal(tmTxnDesc* tid, Lsn, const unsigned char* r, int length) {
  Need(length >= TB_EXTERNAL_FIXED, r, length, "External record shorter than its fixed part");
  char name[DB_PAGE_OBJNAME_SIZE];
  // The name field is 30 bytes; 29 are taken and the terminator is set by hand, so a damaged name
  // still ends.
  std::memcpy(name, r + kOffName, 29);
  name[29] = '\0';
  int pkLen = DbGet16(r + kOffPartLen), keyLen = DbGet16(r + kOffKeyLen), dataLen = DbGet16(r + kOffDataLen);
  Need(TB_EXTERNAL_FIXED + pkLen + keyLen + dataLen <= length, r, length, "External lengths beyond the record");
  // The undo starts at the root and searches by key. The page and index in the record are not
  // used, because splits or merges since then may have moved the row.
  uint32_t root = DbGet32(r + kOffRoot);
  const unsigned char* key = r + TB_EXTERNAL_FIXED;
  // Partition key and the rest of the key lie next to each other in the record, so together they
  // form the full key the tree search needs without a copy.
  int fullLen = pkLen + keyLen;
  const unsigned char* data = key + fullLen;
  // The compensation record points to the transaction's record before this one, so an interrupted
  // rollback does not undo this change a second time.
  Lsn undoNext = DbRecPrevLsn(r);
  DbOpenInstance* inst = nullptr;
  dbObjDesc* destroyed = nullptr;
  // During recovery the table is neither opened nor latched; otherwise it is latched exclusively
  // for the whole change to the tree.
  if (!InRecovery()) {
    int rc = dbOpenObject(tid, name, 0, &inst);
    // A table this transaction destroyed after changing it: its changes are
    // undone before the destruction is (the descriptor is settled after the
    // log's undo), and nobody else can have it open.
    if (rc == DB_OBJ_NOT_FOUND && (destroyed = DbPendingDestroy(tid, name)) != nullptr) rc = 0;
    if (rc != 0 && rc != 13) {
      OUT_DIAG("Error %d opening table %s for external undo.\n", rc, name);
      pkLogicAbort("rc == 0 || rc == 13", __FILE__, __LINE__, "TBUNDO089");
      return;
    }
    // A destroyed table has no open instance, so its descriptor is latched directly. The two
    // releases at the end mirror this choice.
    if (destroyed != nullptr)
      DbObjDescXLatch(destroyed);
    else
      dbObjXLatch(inst);
  }
  if (DbRecAction(r) == TB_ACTION_EXT_INSERT) {
    int rc = TbDirectDelete(tid, root, TB_MODE_COMPENSATION, undoNext, key, fullLen, nullptr, 0, nullptr);
    // The merge's result replaces the delete's, so the check below judges whichever ran last.
    if (rc == TB_TREE_MERGE) rc = TbMergeTree(tid, root, key, fullLen);
    if (rc != 0) {
      OUT_DIAG("Error %d on delete from table %s for undo.\n", rc, name);
      // A row that is not found is reported and the undo goes on; any other error aborts.
      if (rc != TB_TREE_NOT_FOUND) pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBUNDO096");
    }
  } else {
    int numCols = r[kOffNumCols];
    int rc = TbDirectInsert(tid, root, TB_MODE_COMPENSATION, undoNext, key, fullLen, data, dataLen, numCols, nullptr);
    // One split need not leave enough room on the leaf the key leads to, so the insert is retried
    // until it stops asking for a split.
    while (rc == TB_TREE_SPLIT) {
      if (TbSplitTree(tid, nullptr, root, key, fullLen, dataLen, nullptr) != 0)
        pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBUNDO019");
      rc = TbDirectInsert(tid, root, TB_MODE_COMPENSATION, undoNext, key, fullLen, data, dataLen, numCols, nullptr);
    }
    if (rc != 0) {
      OUT_DIAG("Error %d on insert from table %s for undo.\n", rc, name);
      pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBUNDO012");
    }
  }
  if (destroyed != nullptr) DbObjDescUnlatch(destroyed);
  if (inst != nullptr) dbObjUnlatch(inst);
}

void TbUndoInternal(tmTxnDesc* tid, Lsn, const unsigned char* r, int length) {
  // Putting entries back by position is sound only while the page is as the log describes it, so
  // this undo is limited to recovery.
  if (!InRecovery()) pkLogicAbort("dbInRecovery()", __FILE__, __LINE__, "TBUNDO016");
  Need(length >= TB_INTERNAL_FIXED, r, length, "Internal record shorter than its fixed part");
  uint32_t page = static_cast<uint32_t>(DbRecPage(r));
  void* n = LatchForUndo(r);
  int first = static_cast<int16_t>(DbGet16(r + kOffIntIndex));
  uint32_t count = DbRecCount(r);
  Need(count <= static_cast<uint32_t>(TB_NODE_MAX_BYTES / 4), r, length, "Internal record count");
  int c = static_cast<int>(count);
  Lsn lsn;
  if (DbRecAction(r) == TB_ACTION_INT_INSERT) {
    Need(first >= 0 && first + c <= TbNodeNumRecs(n), r, length, "Internal index range beyond the node");
    // The compensation record copies the entries from the node, so it is written before they are
    // deleted. In the other branch they are loaded first and logged afterwards.
    TbCompInternal(tid, TB_ACTION_INT_DELETE, page, n, first, c, DbRecPrevLsn(r), &lsn);
    for (int i = 0; i < c; ++i) TbDeleteFromNode(n, first);
  } else {
    tbtree::LoadRecords(r + TB_INTERNAL_FIXED, length - TB_INTERNAL_FIXED, n, first, c);
    TbCompInternal(tid, TB_ACTION_INT_INSERT, page, n, first, c, DbRecPrevLsn(r), &lsn);
  }
  // Stamped last, because the compensation record's header takes the page LSN as it was before.
  DbPageSetPageLsn(n, lsn);
  bufUnlatch(page, 1);
}

void TbUndoPartitionKey(tmTxnDesc* tid, Lsn, const unsigned char* r, int length) {
  if (!InRecovery()) pkLogicAbort("dbInRecovery()", __FILE__, __LINE__, "TBUNDO021");
  uint32_t page = static_cast<uint32_t>(DbRecPage(r));
  void* n = LatchForUndo(r);
  if (TbNodeNumRecs(n) != 0) pkLogicAbort("nodeP->info.numRecs == 0", __FILE__, __LINE__, "TBUNDO074");
  Lsn lsn;
  if (DbRecAction(r) == TB_ACTION_PART_INSERT) {
    // Logged while the key is still in the node, since the writer reads it from there; the other
    // branch sets the key first for the same reason.
    TbCompPartitionKey(tid, TB_ACTION_PART_DELETE, page, n, DbRecPrevLsn(r), &lsn);
    TbNodeSetPartKey(n, nullptr, 0);
  } else {
    uint32_t count = DbRecCount(r);
    Need(count <= static_cast<uint32_t>(TB_MAX_KEY_AND_DATA) &&
             DB_LOGREC_HDR_SIZE + static_cast<int>(count) <= length,
         r, length, "partition key beyond the record");
    TakePartKey(n, r + DB_LOGREC_HDR_SIZE, static_cast<int>(count), r, length);
    TbCompPartitionKey(tid, TB_ACTION_PART_INSERT, page, n, DbRecPrevLsn(r), &lsn);
  }
  DbPageSetPageLsn(n, lsn);
  bufUnlatch(page, 1);
}

void TbUndoSibUpdate(tmTxnDesc* tid, Lsn, const unsigned char* r, int length) {
  Need(length >= TB_SIB_RECORD, r, length, "SibUpdate record too short");
  uint32_t page = static_cast<uint32_t>(DbRecPage(r));
  void* n = LatchForUndo(r);
  // Takes the old value. If a sibling went from 40 to 57, undo sets 40 and logs 40 in both fields
  // of the compensation record.
  int32_t before = static_cast<int32_t>(DbGet32(r + 60));
  int action = DbRecAction(r);
  if (action == TB_ACTION_UPD_RIGHTSIB)
    TbNodeSetRightSib(n, before);
  else
    TbNodeSetLeftSib(n, before);
  Lsn lsn;
  // The action stays the same, unlike the undo of inserts and deletes, because setting a pointer
  // is reversed by setting it again.
  TbCompSibUpdate(tid, action, page, n, before, DbRecPrevLsn(r), &lsn);
  DbPageSetPageLsn(n, lsn);
  bufUnlatch(page, 1);
}

void TbUndoLevelUpdate(tmTxnDesc* tid, Lsn, const unsigned char* r, int length) {
  Need(length >= TB_LEVEL_RECORD, r, length, "LevelUpdate record too short");
  uint32_t page = static_cast<uint32_t>(DbRecPage(r));
  void* n = LatchForUndo(r);
  TbNodeSetLevel(n, r[57]);
  Lsn lsn;
  // Byte 57, the old level, becomes the value that a redo of the compensation record applies.
  TbCompLevelUpdate(tid, page, n, r[57], DbRecPrevLsn(r), &lsn);
  DbPageSetPageLsn(n, lsn);
  bufUnlatch(page, 1);
}

// ===========================================================================
// Formatters
// ===========================================================================

char* TbFmtExternal(const unsigned char* r, int length, char* text) {
  // The formatters write at most 128 bytes, terminator included, so `text` must have that much
  // room; longer output is cut. A record too short for its fields gives a message in place of the
  // values.
  if (length < TB_EXTERNAL_FIXED) {
    std::snprintf(text, 128, "Short record (%d bytes)", length);
    return text;
  }
  char name[DB_PAGE_OBJNAME_SIZE];
  std::memcpy(name, r + kOffName, 29);
  name[29] = '\0';
  std::snprintf(text, 128, "ObjName=%s, Index=%d, RootAddr=%ld, PartKeyLen=%d, NonPartKeyLen=%d, DataLen=%d", name,
                static_cast<int16_t>(DbGet16(r + kOffIndex)), static_cast<long>(static_cast<int32_t>(DbGet32(r + kOffRoot))),
                DbGet16(r + kOffPartLen), DbGet16(r + kOffKeyLen), DbGet16(r + kOffDataLen));
  return text;
}

char* TbFmtInternal(const unsigned char* r, int length, char* text) {
  if (length < TB_INTERNAL_FIXED) {
    std::snprintf(text, 128, "Short record (%d bytes)", length);
    return text;
  }
  std::snprintf(text, 128, "StartIndex=%d, RecordCount=%d", static_cast<int16_t>(DbGet16(r + kOffIntIndex)),
                static_cast<int>(DbRecCount(r)));
  return text;
}

char* TbFmtPartitionKey(const unsigned char* r, int, char* text) {
  std::snprintf(text, 128, "PartKeyLen=%d", static_cast<int>(DbRecCount(r)));
  return text;
}

char* TbFmtLevelUpdate(const unsigned char* r, int length, char* text) {
  if (length < TB_LEVEL_RECORD) {
    std::snprintf(text, 128, "Short record (%d bytes)", length);
    return text;
  }
  // The old level is printed first although it is stored second.
  std::snprintf(text, 128, "BeforeLevel=%d, AfterLevel=%d", r[57], r[56]);
  return text;
}

char* TbFmtSibUpdate(const unsigned char* r, int length, char* text) {
  if (length < TB_SIB_RECORD) {
    std::snprintf(text, 128, "Short record (%d bytes)", length);
    return text;
  }
  // The cast to signed shows a page address of 0xFFFFFFFF as -1 instead of 4294967295.
  std::snprintf(text, 128, "BeforeAddr=%ld, AfterAddr=%ld", static_cast<long>(static_cast<int32_t>(DbGet32(r + 60))),
                static_cast<long>(static_cast<int32_t>(DbGet32(r + 56))));
  return text;
}

char* TbFmtExtendCols(const unsigned char* r, int, char* text) {
  std::snprintf(text, 128, "IncrCols=%d", static_cast<int>(DbRecCount(r)));
  return text;
}
