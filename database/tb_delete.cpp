// B-tree delete: the in-place delete from the key's leaf, which reports an
// under-occupied leaf, and the merge pass along the key's path, a nested
// top action. Merges stay under one parent and keep the right node of a
// pair; a non-leaf root left with one entry pulls its child up.
#include <cstring>

#include "database/tbcol.h"
#include "database/tbtree_int.h"
#include "kernel/pk.h"

namespace {

// Deletes records from B-tree leaves and later folds under-filled nodes together. TbDirectDelete
// and TbDeleteRangeInLeaf remove records from one leaf and return TB_TREE_MERGE when that leaf
// calls for a merge pass. TbMergeTree runs that pass: LongMerge follows the key down, MergeNode
// joins neighbours on the way back up, and each parent drops the entry of a node that vanished.
// MergeCtx carries the transaction and the root page through the recursion. Record changes are
// logged and the resulting Lsn is stored in the page while it is latched exclusively.
struct MergeCtx {
  tmTxnDesc* tid;
  uint32_t root;
};

void SetLsn(void* node, Lsn lsn) { DbPageSetPageLsn(node, lsn); }

// The space the records of `s` need in `d`, in d's units.
int SpaceNeeded(const void* s, const void* d) {
  bool sw = TbNodeIsWord(s) != 0, dw = TbNodeIsWord(d) != 0;
  if (sw == dw) return TbNodeOccupancy(s);
  // From words to bytes: the words in use, less the partition key, times 4, plus 8 bytes for each
  // record. With 100 such words and 10 records that is 400 + 80 = 480.
  if (sw) return 4 * (TB_NODE_MAX_WORDS - TbNodeFree(s) - TbLenW(TbNodePartKeyLen(s))) + 8 * TbNodeNumRecs(s);
  int sum = 0;
  for (int i = 0; i < TbNodeNumRecs(s); ++i) {
    int kl = 0, dl = 0;
    TbNodeKey(s, i, &kl);
    TbNodeData(s, i, &dl);
    // The other direction has to add up record by record, since each key and each data part is
    // turned into words on its own, with 2 more words per record.
    sum += TbLenW(kl) + TbLenW(dl) + 2;
  }
  return sum;
}

bool SamePartition(const void* a, const void* b) {
  // Nodes above the leaves and unpartitioned leaves have no partition to keep apart, so they
  // match.
  if (TbNodeLevel(a) != 0 || TbNodePartCols(a) == 0) return true;
  int la = 0, lb = 0;
  const unsigned char* ka = TbNodePartKey(a, &la);
  const unsigned char* kb = TbNodePartKey(b, &lb);
  // An empty partition key matches only another empty one, and must not reach the column compare.
  if (la == 0 || lb == 0) return la == lb;
  return TbCmpKeyCols(ka, kb, TbNodePartCols(b), nullptr) == 0;
}

void MoveNodeContents(MergeCtx& c, uint32_t sPage, void* s, uint32_t dPage, void* d) {
  int count = TbNodeNumRecs(s);
  if (count <= 0) pkLogicAbort("moveCount > 0", __FILE__, __LINE__, "TBDEL054");
  Lsn lsn;
  // The delete is logged while records 0 to count - 1 are still in `s`; the matching insert is
  // logged after the loop, when they exist in `d`.
  TbLogInternal(c.tid, TB_ACTION_INT_DELETE, sPage, s, 0, count, &lsn);
  SetLsn(s, lsn);
  for (int i = 0; i < count; ++i) {
    int kl = 0, dl = 0;
    // Record 0 is taken each time because the delete moves the next one down. Inserting at `i`
    // keeps the order and puts the records ahead of those already in `d`, so `s` must be the left
    // neighbour of `d`.
    const unsigned char* k = TbNodeKey(s, 0, &kl);
    const unsigned char* dd = TbNodeData(s, 0, &dl);
    TbInsertInNode(d, i, k, kl, dd, dl);
    TbDeleteFromNode(s, 0);
  }
  TbLogInternal(c.tid, TB_ACTION_INT_INSERT, dPage, d, 0, count, &lsn);
  SetLsn(d, lsn);
}

void DeleteNode(MergeCtx& c, uint32_t page, void* n) {
  if (TbNodeNumRecs(n) != 0) pkLogicAbort("nodeP->info.numRecs == 0", __FILE__, __LINE__, "TBDEL029");
  Lsn lsn;
  // Unlinks the node from its level: in A, B, C, removing B makes C the right sibling of A and A
  // the left sibling of C. The caller holds the latch on `n` but must not hold one on either
  // sibling, as both are latched here. It also still has to unlatch `n` afterwards.
  int32_t left = TbNodeLeftSib(n), right = TbNodeRightSib(n);
  if (left != LVM_NULL_PAGE_ADDR) {
    void* l = bufLatch(static_cast<uint32_t>(left), BUF_LATCH_EXCLUSIVE);
    TbLogSibUpdate(c.tid, TB_ACTION_UPD_RIGHTSIB, static_cast<uint32_t>(left), l, TbNodeRightSib(l), right, &lsn);
    TbNodeSetRightSib(l, right);
    SetLsn(l, lsn);
    bufUnlatch(static_cast<uint32_t>(left), 1);
  }
  if (right != LVM_NULL_PAGE_ADDR) {
    void* r = bufLatch(static_cast<uint32_t>(right), BUF_LATCH_EXCLUSIVE);
    TbLogSibUpdate(c.tid, TB_ACTION_UPD_LEFTSIB, static_cast<uint32_t>(right), r, TbNodeLeftSib(r), left, &lsn);
    TbNodeSetLeftSib(r, left);
    SetLsn(r, lsn);
    bufUnlatch(static_cast<uint32_t>(right), 1);
  }
  if (dbFreePage(c.tid, page, n) != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBDEL051");
}

void MergeRoot(MergeCtx& c, uint32_t rootPage, void* root) {
  if (TbNodeNumRecs(root) != 1) pkLogicAbort("rootP->info.numRecs == 1", __FILE__, __LINE__, "TBDEL067");
  // The child's contents move up and the root keeps its page number, so whatever refers to the
  // tree by its root page stays valid.
  uint32_t childPage = static_cast<uint32_t>(TbNodeChild(root, 0));
  void* child = bufLatch(childPage, BUF_LATCH_EXCLUSIVE);
  Lsn lsn;
  TbLogInternal(c.tid, TB_ACTION_INT_DELETE, rootPage, root, 0, 1, &lsn);
  TbDeleteFromNode(root, 0);
  SetLsn(root, lsn);
  if (TbNodeNumRecs(root) != 0) pkLogicAbort("rootP->info.numRecs == 0", __FILE__, __LINE__, "TBDEL016");
  int level = TbNodeLevel(root);
  // The level drops once the root is empty and before the child's records arrive: a level 1 root
  // above a leaf becomes a leaf itself.
  TbLogLevelUpdate(c.tid, rootPage, root, level, level - 1, &lsn);
  TbNodeSetLevel(root, level - 1);
  SetLsn(root, lsn);
  // A root that turns into a partitioned leaf needs the child's partition key, as its records hold
  // only the rest of the key.
  if (TbNodeLevel(child) == 0 && TbNodePartCols(child) > 0) {
    int len = 0;
    const unsigned char* pk = TbNodePartKey(child, &len);
    if (len <= 0) pkLogicAbort("childP->info.partKeyLen > 0", __FILE__, __LINE__, "TBDEL017");
    TbNodeSetPartKey(root, pk, len);
    TbLogPartitionKey(c.tid, TB_ACTION_PART_INSERT, rootPage, root, &lsn);
    SetLsn(root, lsn);
  }
  if (TbNodeNumCols(child) > TbNodeNumCols(root)) TbNodeSetNumCols(root, TbNodeNumCols(child));
  // MoveNodeContents aborts on a count of zero, so an empty child is only freed.
  if (TbNodeNumRecs(child) > 0) MoveNodeContents(c, childPage, child, rootPage, root);
  DeleteNode(c, childPage, child);
  bufUnlatch(childPage, 1);
}

int MergeNode(MergeCtx& c, uint32_t page, void* n, bool firstChild, bool lastChild) {
  bool leaf = TbNodeLevel(n) == 0;
  // The first child's left sibling hangs under another parent, whose entry this pass could not
  // remove; the same holds for the last child's right sibling.
  if (!firstChild) {
    int32_t leftSib = TbNodeLeftSib(n);
    if (leftSib == LVM_NULL_PAGE_ADDR)
      pkLogicAbort("nodeP->info.leftSib != LVM_NULL_PAGE_ADDR", __FILE__, __LINE__, "TBDEL083");
    uint32_t lp = static_cast<uint32_t>(leftSib);
    void* l = bufLatch(lp, BUF_LATCH_EXCLUSIVE);
    if (SpaceNeeded(l, n) <= TbNodeFree(n) && SamePartition(l, n)) {
      if (TbNodeNumRecs(l) > 0) {
        if (leaf && TbNodeNumCols(l) > TbNodeNumCols(n)) TbNodeSetNumCols(n, TbNodeNumCols(l));
        MoveNodeContents(c, lp, l, page, n);
      }
      // DeleteNode latches the right sibling of `lp`, which is this page, so the latch is given up
      // first. It is taken again below because LongMerge unlatches the page after the return.
      bufUnlatch(page, 1);
      DeleteNode(c, lp, l);
      bufUnlatch(lp, 1);
      void* again = bufLatch(page, BUF_LATCH_EXCLUSIVE);
      (void)again;
      return TB_TREE_MERGED_LEFT;
    }
    bufUnlatch(lp, 0);
  }
  if (lastChild) return 0;
  int32_t rightSib = TbNodeRightSib(n);
  if (rightSib == LVM_NULL_PAGE_ADDR)
    pkLogicAbort("nodeP->info.rightSib != LVM_NULL_PAGE_ADDR", __FILE__, __LINE__, "TBDEL084");
  uint32_t rp = static_cast<uint32_t>(rightSib);
  void* r = bufLatch(rp, BUF_LATCH_EXCLUSIVE);
  // Here this node is the left one of the pair: its records go to the right sibling and the node
  // itself is freed.
  if (SpaceNeeded(n, r) <= TbNodeFree(r) && SamePartition(n, r)) {
    if (TbNodeNumRecs(n) > 0) {
      if (leaf && TbNodeNumCols(n) > TbNodeNumCols(r)) TbNodeSetNumCols(r, TbNodeNumCols(n));
      MoveNodeContents(c, page, n, rp, r);
    }
    bufUnlatch(rp, 1);
    DeleteNode(c, page, n);
    return TB_TREE_MERGED_RIGHT;
  }
  bufUnlatch(rp, 0);
  // Neither neighbour could join. A node that still has records just stays under-filled; an empty
  // one must be a partitioned leaf, which is freed with nothing to move.
  if (TbNodeNumRecs(n) > 0) return 0;
  if (TbNodePartCols(n) <= 0) pkLogicAbort("nodeP->info.partCols > 0", __FILE__, __LINE__, "TBDEL040");
  if (!leaf) pkLogicAbort("nodeP->info.level == 0", __FILE__, __LINE__, "TBDEL041");
  DeleteNode(c, page, n);
  return TB_TREE_MERGED_RIGHT;
}

int LongMerge(MergeCtx& c, uint32_t page, const unsigned char* key, int keyLen, bool firstChild, bool lastChild) {
  void* n = bufLatch(page, BUF_LATCH_EXCLUSIVE);
  bool changed = false;
  bool isRoot = page == c.root;
  if (TbNodeLevel(n) > 0) {
    int index = 0;
    TbSearchInNode(n, key, keyLen, nullptr, &index);
    int numRecs = TbNodeNumRecs(n);
    if (index < 0 || index > numRecs || numRecs == 0)
      TbNodeDamaged(n, "index >= 0 && index <= nodeP->info.numRecs", "TBUTIL045");
    // A key beyond the last entry belongs to the last child: with 4 entries, index 4 becomes 3.
    if (index == numRecs) index = numRecs - 1;
    uint32_t child = static_cast<uint32_t>(TbNodeChild(n, index));
    bool first = index == 0, last = index == numRecs - 1;
    // The latch is not held during the descent, yet `index` is used again afterwards. The entries
    // of this node must therefore not be changed by anyone else meanwhile.
    bufUnlatch(page, 0);
    int r = LongMerge(c, child, key, keyLen, first, last);
    if (r == 0) return 0;
    // The right node of a pair survives with its own entry. For child 3, a merge with its left
    // sibling removes entry 2, while a merge to the right removes entry 3.
    if (r == TB_TREE_MERGED_LEFT) {
      if (index <= 0) pkLogicAbort("searchIndex > 0", __FILE__, __LINE__, "TBDEL043");
      --index;
    }
    n = bufLatch(page, BUF_LATCH_EXCLUSIVE);
    Lsn lsn;
    TbLogInternal(c.tid, TB_ACTION_INT_DELETE, page, n, index, 1, &lsn);
    TbDeleteFromNode(n, index);
    SetLsn(n, lsn);
    if (isRoot && TbNodeNumRecs(n) == 1) {
      MergeRoot(c, page, n);
      bufUnlatch(page, 1);
      return 0;
    }
    changed = true;
  }
  bool under = TbNodeOccupancy(n) <= TbNodeLowOccupancy(n);
  if (!under) {
    bufUnlatch(page, changed ? 1 : 0);
    return 0;
  }
  // The result tells the parent which entry to drop, and 0 stops the pass there. The page is
  // marked changed if either the merge or the removal of an entry touched it.
  if (!isRoot) {
    int r = MergeNode(c, page, n, firstChild, lastChild);
    bufUnlatch(page, (r != 0 || changed) ? 1 : 0);
    return r;
  }
  // An empty root leaf has no sibling to join; it gives up its partition key instead, which is
  // logged while still in the page.
  if (TbNodeNumRecs(n) == 0 && TbNodePartCols(n) > 0 && TbNodePartKeyLen(n) > 0) {
    if (TbNodeLevel(n) != 0) pkLogicAbort("nodeP->info.level == 0", __FILE__, __LINE__, "TBDEL091");
    Lsn lsn;
    TbLogPartitionKey(c.tid, TB_ACTION_PART_DELETE, page, n, &lsn);
    TbNodeSetPartKey(n, nullptr, 0);
    SetLsn(n, lsn);
    bufUnlatch(page, 1);
    return 0;
  }
  bufUnlatch(page, changed ? 1 : 0);
  return 0;
}

}  // namespace

int TbDirectDelete(tmTxnDesc* tid, uint32_t rootPage, int mode, Lsn undoNextLsn, const unsigned char* key,
                   int keyLen, void* buffer, int bufferLen, int* dataLen) {
  if (dataLen != nullptr) *dataLen = 0;
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(rootPage, key, keyLen, nullptr, BUF_LATCH_EXCLUSIVE, &page, &leaf);
  if (leaf == nullptr) return TB_TREE_DAMAGED;
  if (tbtree::IsTemp(leaf)) {
    // A temporary table's pages are latched in the temporary mode.
    bufUnlatch(page, 0);
    TbDescendTree(rootPage, key, keyLen, nullptr, BUF_LATCH_TEMP_EXCLUSIVE, &page, &leaf);
    if (leaf == nullptr) return TB_TREE_DAMAGED;
  }
  int index = 0;
  if (TbSearchInNode(leaf, key, keyLen, nullptr, &index) != 1) {
    bufUnlatch(page, 0);
    return TB_TREE_NOT_FOUND;
  }
  if (buffer != nullptr) {
    int dl = 0;
    const unsigned char* d = TbNodeData(leaf, index, &dl);
    // Checked before anything is logged or removed, so the record is still there for another try
    // with a larger buffer; `*dataLen` stays 0.
    if (bufferLen < dl) {
      bufUnlatch(page, 0);
      return TB_TREE_SHORT_BUFFER;
    }
    std::memcpy(buffer, d, static_cast<size_t>(dl));
    if (dataLen != nullptr) *dataLen = dl;
  }
  Lsn lsn{0, 0};
  // Undo work writes a compensation record that carries `undoNextLsn`; the normal path ignores
  // that argument and may be refused log space, in which case the record stays.
  if (mode == TB_MODE_COMPENSATION) {
    TbCompExternal(tid, rootPage, TB_ACTION_EXT_DELETE, page, leaf, index, undoNextLsn, &lsn);
  } else if (TbLogExternal(tid, rootPage, TB_ACTION_EXT_DELETE, page, leaf, index, &lsn) != 0) {
    bufUnlatch(page, 0);
    if (dataLen != nullptr) *dataLen = 0;
    return TB_TREE_NO_LOG;
  }
  TbDeleteFromNode(leaf, index);
  DbPageSetPageLsn(leaf, lsn);
  int rc = 0;
  // The root has no siblings, so low occupancy does not matter there; only an empty partitioned
  // root needs the pass, to clear its partition key.
  if (page == rootPage)
    rc = TbNodePartCols(leaf) > 0 && TbNodeNumRecs(leaf) == 0 ? TB_TREE_MERGE : 0;
  else
    rc = TbNodeOccupancy(leaf) < TbNodeLowOccupancy(leaf) ? TB_TREE_MERGE : 0;
  bufUnlatch(page, 1);
  return rc;
}

int TbMergeTree(tmTxnDesc* tid, uint32_t rootPage, const unsigned char* key, int keyLen) {
  // The reservation comes before any page change, so a refusal leaves the tree as it was.
  if (dbLogReserve(tid) != 0) return TB_TREE_NO_LOG;
  dbBeginNestedTopAction(tid);
  MergeCtx c{tid, rootPage};
  // The nested top action keeps the merges even if the transaction is rolled back later. The root
  // has no parent, so it counts as both first and last child and the result is not needed.
  LongMerge(c, rootPage, key, keyLen, true, true);
  dbEndNestedTopAction(tid);
  dbLogRelease(tid);
  return TB_TREE_OK;
}

namespace {

// The full key of record `index` (the partition key of a partitioned leaf
// first) into `out`: its length.
int LeafFullKey(const void* leaf, int index, unsigned char* out) {
  // `out` must have room for both parts: a partition key of 4 bytes and a record key of 10 give
  // 14.
  int pkLen = 0, keyLen = 0;
  const unsigned char* pk = TbNodePartKey(leaf, &pkLen);
  const unsigned char* k = TbNodeKey(leaf, index, &keyLen);
  if (pkLen > 0) std::memcpy(out, pk, static_cast<size_t>(pkLen));
  std::memcpy(out + pkLen, k, static_cast<size_t>(keyLen));
  return pkLen + keyLen;
}

}  // namespace

int TbDeleteRangeInLeaf(tmTxnDesc* tid, uint32_t rootPage, int keyCols, const unsigned char* fromKey, int fromLen,
                        const unsigned char* toKey, int max, int* deleted, unsigned char* lastKey, int* lastLen,
                        int* more) {
  *deleted = 0;
  *lastLen = 0;
  *more = 0;
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(rootPage, fromKey, fromLen, nullptr, BUF_LATCH_EXCLUSIVE, &page, &leaf);
  if (leaf == nullptr) return TB_TREE_DAMAGED;
  if (tbtree::IsTemp(leaf)) pkLogicAbort("!IsTemp(leaf)", __FILE__, __LINE__, "TBDEL101");
  int index = 0;
  TbSearchInNode(leaf, fromKey, fromLen, nullptr, &index);
  // A partitioned leaf of a higher partition holds only greater keys.
  if (index < 0) index = 0;
  // Past the leaf's last record: the range goes on in the leaves to the
  // right (structure changes wait for the table's latch, which the caller
  // holds, so the sibling links stay as they are).
  while (index >= TbNodeNumRecs(leaf)) {
    // The link is read before the latch on its page is given up.
    int32_t right = TbNodeRightSib(leaf);
    bufUnlatch(page, 0);
    if (right == LVM_NULL_PAGE_ADDR) return TB_TREE_OK;
    page = static_cast<uint32_t>(right);
    leaf = TbLatchNode(page, BUF_LATCH_EXCLUSIVE);
    if (leaf == nullptr) return TB_TREE_DAMAGED;
    index = 0;
  }
  unsigned char key[TB_MAX_KEY_AND_DATA];
  int rc = TB_TREE_OK;
  bool ended = false;
  while (index < TbNodeNumRecs(leaf)) {
    // A `max` of zero or less sets no limit.
    if (max > 0 && *deleted >= max) {
      ended = true;
      break;
    }
    int keyLen = LeafFullKey(leaf, index, key);
    // The upper bound is included, and only `keyCols` columns count, so records that agree with
    // `toKey` in those columns are deleted too.
    if (TbCmpKeyCols(toKey, key, keyCols, nullptr) < 0) {
      ended = true;
      break;
    }
    Lsn lsn{0, 0};
    if (TbLogExternal(tid, rootPage, TB_ACTION_EXT_DELETE, page, leaf, index, &lsn) != 0) {
      rc = TB_TREE_NO_LOG;
      ended = true;
      break;
    }
    // `index` stays put because the next record moves into its place. With keys 5, 7, 9, 12 and a
    // range from 7 to 9, index 1 sees 7, 9 and then 12, which ends the loop.
    TbDeleteFromNode(leaf, index);
    DbPageSetPageLsn(leaf, lsn);
    // Copied from the local buffer, since the record has left the page. If logging fails later,
    // `lastKey` and `*deleted` still describe what was removed.
    std::memcpy(lastKey, key, static_cast<size_t>(keyLen));
    *lastLen = keyLen;
    ++*deleted;
  }
  // Set when the leaf ran out before the range did; it says that a right sibling exists, not that
  // it holds keys in the range.
  if (!ended) *more = TbNodeRightSib(leaf) != LVM_NULL_PAGE_ADDR ? 1 : 0;
  bool changed = *deleted > 0;
  if (rc == TB_TREE_OK && changed) {
    if (page == rootPage)
      rc = TbNodePartCols(leaf) > 0 && TbNodeNumRecs(leaf) == 0 ? TB_TREE_MERGE : TB_TREE_OK;
    else
      rc = TbNodeOccupancy(leaf) < TbNodeLowOccupancy(leaf) ? TB_TREE_MERGE : TB_TREE_OK;
  }
  bufUnlatch(page, changed ? 1 : 0);
  return rc;
}
