// B-tree insert: the in-place insert into the key's leaf and the split that
// makes room, a nested top action of the inserting transaction (nothing
// logged and no action for a temporary table). The root keeps its page: a
// root that splits moves its records to a new node and rises one level.
#include <cstring>

#include "database/db_int.h"
#include "database/tbcol.h"
#include "database/tbtree_int.h"
#include "kernel/pk.h"

using tbtree::IsTemp;
using tbtree::XMode;

namespace {

// Separators, high keys and copied partition keys are built in stack buffers of this size, so it
// must not drop below the longest of them, including the +Infinite markers that HighKey appends.
constexpr int kMaxSeparator = 2000;

// What stays the same through one run of LongSplit. A non-null tempBlocks picks temporary page
// allocation in AllocPage and the temporary latch mode in LongSplit; root is compared with the
// page at hand, because the root is split by moving its records out and not by adding a sibling.
struct SplitCtx {
  tmTxnDesc* tid;
  DbTempBlock** tempBlocks;  // null: a permanent table
  uint32_t root;
  const int* sortOrder;
};

// The split code stamps a page with the Lsn of the record just logged for it. HintedLeaf compares
// that Lsn later to tell whether a remembered leaf has changed.
void SetLsn(void* node, Lsn lsn) { DbPageSetPageLsn(node, lsn); }

// A new node next to `node` (page `page`), latched exclusively.
void AllocPage(SplitCtx& c, void* node, uint32_t page, bool left, bool fromRoot, void** out, uint32_t* outPage) {
  uint32_t newPage = 0;
  void* n = nullptr;
  bool temp = c.tempBlocks != nullptr;
  // Temporary pages are handed out from the chain of blocks. The walk stops at the first block
  // with pages left or at the last block; if that one is used up too, the chain is extended by one
  // block and the walk starts again.
  if (temp) {
    for (;;) {
      DbTempBlock* b = *c.tempBlocks;
      int blocks = b == nullptr ? 0 : 1;
      while (b != nullptr && b->remaining == 0 && b->next != nullptr) {
        b = b->next;
        ++blocks;
      }
      if (b != nullptr && b->remaining > 0) {
        // Pages of a block go out in ascending order: with firstPage 100, size 8 and remaining 3,
        // five pages are gone and the next is 105, after which remaining is 2.
        newPage = b->firstPage + static_cast<uint32_t>(b->size - b->remaining);
        b->remaining -= 1;
        break;
      }
      DbTempBlock* last = b;
      uint32_t first = 0;
      int rc = dbAllocTemp(blocks + 1, &first, &last);
      if (rc != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBINS033");
      // The first allocation for this table also has to fill the caller's head pointer; otherwise
      // the next round would see an empty chain again.
      if (*c.tempBlocks == nullptr) *c.tempBlocks = last;
    }
    n = bufLatch(newPage, BUF_LATCH_TEMP_NEW);
  } else {
    if (dbAllocPage(c.tid, &newPage) != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBINS038");
    n = bufLatch(newPage, BUF_LATCH_NEW);
    if (DbPageGetPageType(n) != DB_UNUSED_PAGE)
      pkLogicAbort("newP->db.pageType == DB_UNUSED_PAGE", __FILE__, __LINE__, "TBINS032");
  }
  int level = TbNodeLevel(node);
  // A node that takes over a permanent root's records keeps the root's record format, so they take
  // the same space as before. A new sibling is always in the word format, even beside a node that
  // is not, which is why SplitNode may have to recompute record sizes.
  int word = fromRoot ? (temp ? 0 : TbNodeIsWord(node)) : 1;
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(node, name);
  // The level is the one `node` has now. SplitRoot and PartitionRoot therefore allocate before
  // they raise the root's level.
  TbInitNode(n, level > 0 ? DB_TBINTERNAL_PAGE : DB_TBLEAF_PAGE, name, level, word, temp ? 1 : 0);
  TbNodeSetCols(n, TbNodeNumCols(node), TbNodeKeyCols(node), TbNodePartCols(node));
  // Only the new node's own links are set here; the caller still has to redirect the neighbours. A
  // node made from the root gets no siblings at this point.
  if (!fromRoot) {
    if (left) {
      TbNodeSetRightSib(n, static_cast<int32_t>(page));
      TbNodeSetLeftSib(n, TbNodeLeftSib(node));
    } else {
      TbNodeSetLeftSib(n, static_cast<int32_t>(page));
      TbNodeSetRightSib(n, TbNodeRightSib(node));
    }
  }
  // Done last, when the format, columns and sibling links are in place in the node that is passed
  // on.
  if (!temp) {
    if (dbInitPage(c.tid, newPage, n) != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "TBINS092");
  }
  *out = n;
  *outPage = newPage;
}

// A copy of the partition key of `from` into the empty node `to`, logged.
void CopyPartKey(SplitCtx& c, const void* from, void* to, uint32_t toPage) {
  int len = 0;
  const unsigned char* pk = TbNodePartKey(from, &len);
  unsigned char copy[kMaxSeparator];
  std::memcpy(copy, pk, static_cast<size_t>(len));
  TbNodeSetPartKey(to, copy, len);
  Lsn lsn;
  TbLogPartitionKey(c.tid, TB_ACTION_PART_INSERT, toPage, to, &lsn);
  SetLsn(to, lsn);
}

// The log call takes the node as its source, so it comes before the key is removed. CopyPartKey
// does the reverse: it sets the key first and then logs it.
void ClearPartKey(SplitCtx& c, void* node, uint32_t page) {
  Lsn lsn;
  TbLogPartitionKey(c.tid, TB_ACTION_PART_DELETE, page, node, &lsn);
  TbNodeSetPartKey(node, nullptr, 0);
  SetLsn(node, lsn);
}

// Moves records 0..count-1 of `from` to the end of `to`, logging both.
void MoveLeading(SplitCtx& c, void* from, uint32_t fromPage, void* to, uint32_t toPage, int count, bool logTo) {
  if (count <= 0) return;
  Lsn lsn;
  // Logged while the records are still in `from`; the loop below takes them away. The insert into
  // `to` is logged after the loop for the same reason, once the records are there.
  TbLogInternal(c.tid, TB_ACTION_INT_DELETE, fromPage, from, 0, count, &lsn);
  SetLsn(from, lsn);
  int base = TbNodeNumRecs(to);
  for (int i = 0; i < count; ++i) {
    int kl = 0, dl = 0;
    // Index 0 each time, because deleting the record shifts the next one down. The pointers lead
    // into `from`, so the insert must come before the delete.
    const unsigned char* k = TbNodeKey(from, 0, &kl);
    const unsigned char* d = TbNodeData(from, 0, &dl);
    TbInsertInNode(to, base + i, k, kl, d, dl);
    TbDeleteFromNode(from, 0);
  }
  // SplitNode passes false: it may still add the pending entry to the new node and then logs all
  // of the node's records at once.
  if (logTo) {
    TbLogInternal(c.tid, TB_ACTION_INT_INSERT, toPage, to, base, count, &lsn);
    SetLsn(to, lsn);
  }
}

// The high key of a node that holds the upper part: partition key and
// +Infinite markers for a partitioned leaf, else +Infinite markers.
int HighKey(const void* n, unsigned char* out) {
  int keyCols = TbNodeKeyCols(n);
  if (TbNodeLevel(n) == 0 && TbNodePartCols(n) > 0) {
    int len = 0;
    const unsigned char* pk = TbNodePartKey(n, &len);
    std::memcpy(out, pk, static_cast<size_t>(len));
    return len + TbMakePlusInfinite(out + len, keyCols - TbNodePartCols(n));
  }
  return TbMakePlusInfinite(out, keyCols);
}

// The data of an internal entry is the child's page number, four bytes. Nothing is logged here:
// the root's two entries are logged together by the callers.
void InsertEntry(void* n, int index, const unsigned char* key, int keyLen, uint32_t child) {
  unsigned char d[4];
  DbPut32(d, child);
  TbInsertInNode(n, index, key, keyLen, d, 4);
}

// The place where `key` is or would go. The found flag of the search is dropped, so an equal key
// gives the index of the existing record.
int SearchIndex(const void* n, const unsigned char* key, int keyLen, const int* sortOrder) {
  int index = 0;
  TbSearchInNode(n, key, keyLen, sortOrder, &index);
  return index;
}

// The size of a record in a node's units.
int RecSize(const void* n, int keyLen, int dataLen) {
  // The fixed part is the record's overhead in the node: a 30-byte key with 50 bytes of data takes
  // 30 + 50 + 8 = 88 in the byte format. LeafHasRoom counts the same way.
  return TbNodeIsWord(n) ? TbLenW(keyLen) + TbLenW(dataLen) + 2 : keyLen + dataLen + 8;
}

void SplitNode(SplitCtx& c, uint32_t page, void* node, const unsigned char* key, int keyLen,
               const unsigned char* pendData, int pendLen, int dataLen, unsigned char* sep, int* sepLen,
               uint32_t* newPage);

// Empties the root into a new node of the same level, raises the root, then splits the new node
// like any other. The root ends with two entries: the left page p2 under the separator, and p
// under a high key that no key exceeds. The root stays latched by the caller throughout.
void SplitRoot(SplitCtx& c, uint32_t rootPage, void* root, const unsigned char* key, int keyLen,
               const unsigned char* pendData, int pendLen, int dataLen) {
  void* n = nullptr;
  uint32_t p = 0;
  AllocPage(c, root, rootPage, false, true, &n, &p);
  bool partLeaf = TbNodeLevel(root) == 0 && TbNodePartCols(root) > 0;
  if (partLeaf) CopyPartKey(c, root, n, p);
  MoveLeading(c, root, rootPage, n, p, TbNodeNumRecs(root), true);
  // Once raised, the root is an internal node and has no partition key. It also has to go before
  // the check that the root's free space equals its full capacity.
  if (partLeaf) ClearPartKey(c, root, rootPage);
  if (TbNodeNumRecs(root) != 0) pkLogicAbort("rootP->info.numRecs == 0", __FILE__, __LINE__, "TBINS061");
  if (TbNodeFree(root) != TbNodeCapacity(root))
    pkLogicAbort("rootP->info.free == (int16)TbNodeCapacity( rootP )", __FILE__, __LINE__, "TBINS062");
  Lsn lsn;
  int level = TbNodeLevel(root);
  TbLogLevelUpdate(c.tid, rootPage, root, level, level + 1, &lsn);
  TbNodeSetLevel(root, level + 1);
  SetLsn(root, lsn);
  unsigned char s[kMaxSeparator];
  int sLen = 0;
  uint32_t p2 = 0;
  SplitNode(c, p, n, key, keyLen, pendData, pendLen, dataLen, s, &sLen, &p2);
  unsigned char h[kMaxSeparator];
  // SplitNode keeps the upper records in the old node and moves the lower ones to the new page, so
  // `n` is the right-hand child and gets the high key.
  int hLen = HighKey(n, h);
  InsertEntry(root, 0, h, hLen, p);
  // Also at index 0, which pushes the high key entry to 1: the left child must come first.
  InsertEntry(root, 0, s, sLen, p2);
  if (TbNodeNumRecs(root) != 2) pkLogicAbort("rootP->info.numRecs == 2", __FILE__, __LINE__, "TBINS082");
  TbLogInternal(c.tid, TB_ACTION_INT_INSERT, rootPage, root, 0, 2, &lsn);
  SetLsn(root, lsn);
  bufUnlatch(p, 1);
}

// Links the new left node PL in front of `node`.
void LinkLeft(SplitCtx& c, uint32_t page, void* node, uint32_t pl, int mode) {
  Lsn lsn;
  int32_t leftSib = TbNodeLeftSib(node);
  // `pl` already points both ways from AllocPage. Here the old left neighbour's right link and the
  // node's left link are turned to it; with no left neighbour, the new node becomes the leftmost
  // on its level.
  if (leftSib != LVM_NULL_PAGE_ADDR) {
    void* l = bufLatch(static_cast<uint32_t>(leftSib), mode);
    TbLogSibUpdate(c.tid, TB_ACTION_UPD_RIGHTSIB, static_cast<uint32_t>(leftSib), l, TbNodeRightSib(l),
                   static_cast<int32_t>(pl), &lsn);
    TbNodeSetRightSib(l, static_cast<int32_t>(pl));
    SetLsn(l, lsn);
    bufUnlatch(static_cast<uint32_t>(leftSib), 1);
  }
  TbLogSibUpdate(c.tid, TB_ACTION_UPD_LEFTSIB, page, node, leftSib, static_cast<int32_t>(pl), &lsn);
  TbNodeSetLeftSib(node, static_cast<int32_t>(pl));
  SetLsn(node, lsn);
}

// Moves the lower records of `node` to a new left sibling and returns its page and separator, the
// highest key that belongs there. For an internal node the pending entry (key, pendData) is
// inserted as part of the split. For a leaf, dataLen only weighs in the choice of the split point:
// the record itself goes in later, when the caller of TbSplitTree tries again.
void SplitNode(SplitCtx& c, uint32_t page, void* node, const unsigned char* key, int keyLen,
               const unsigned char* pendData, int pendLen, int dataLen, unsigned char* sep, int* sepLen,
               uint32_t* newPage) {
  void* l = nullptr;
  uint32_t pl = 0;
  AllocPage(c, node, page, true, false, &l, &pl);
  bool leaf = TbNodeLevel(node) == 0;
  bool partLeaf = leaf && TbNodePartCols(node) > 0;
  if (partLeaf) CopyPartKey(c, node, l, pl);
  // After AllocPage, since the new node's left link was copied from the node's link as it was
  // before this change.
  LinkLeft(c, page, node, pl, XMode(node));
  DbKillPoint("split");
  int pending = 0;
  TbSearchInNode(node, key, keyLen, c.sortOrder, &pending);
  if (pending < 0) pkLogicAbort("pendingIndex >= 0", __FILE__, __LINE__, "TBINS077");
  int numRecs = TbNodeNumRecs(node);
  // A leaf's pending record is known only by its length; an internal node's pending data is the
  // child entry itself.
  int pdLen = leaf ? dataLen : pendLen;
  int count = 0;
  bool pendingLeft = false;
  bool word = TbNodeIsWord(node) != 0;
  // The key goes behind the last record, and the leaf is the last on its level or belongs to a
  // partition. All records move left and the right leaf is left empty for the new key, so
  // ascending inserts leave full leaves behind instead of half-full ones.
  if (leaf && pending == numRecs && (TbNodePartCols(node) > 0 || TbNodeRightSib(node) == LVM_NULL_PAGE_ADDR)) {
    count = numRecs;
    // The records grow when they move from the byte to the word format, so their sizes are added
    // up in the new format and the move stops before the left node would be full. Even if all
    // would fit, the last record stays on the right.
    if (!word && TbNodeIsWord(l)) {
      int sum = 0;
      for (int i = 0; i < numRecs; ++i) {
        int kl = 0, dl = 0;
        TbNodeKey(node, i, &kl);
        TbNodeData(node, i, &dl);
        sum += TbLenW(kl) + TbLenW(dl) + 2;
        if (sum >= TbNodeFree(l) || i == numRecs - 1) {
          count = i;
          break;
        }
      }
    }
  } else {
    // Half of the space used by the records, the pending one included and the partition key left
    // out. Example in bytes: records of 1000 in total, key 40, data 52: (1000 + 40 + 52 + 8) / 2 =
    // 550.
    int target = word ? (TB_NODE_MAX_WORDS - TbNodeFree(node) - TbLenW(TbNodePartKeyLen(node)) + TbLenW(keyLen) +
                         TbLenW(pdLen) + 2) / 2
                      : (TB_NODE_MAX_BYTES - TbNodeFree(node) - TbNodePartKeyLen(node) + keyLen + pdLen + 8) / 2;
    int total = 0;
    bool added = false;
    while (total < target && count < numRecs) {
      // The pending record is counted once, at its place in the order, without advancing `count`.
      // With a target of 550, records of 100 and the pending record of 100 at index 3, three
      // records, the pending one and two more give 600: count is 5 and pendingLeft is true. With
      // the pending record at index 8, six records move and it goes right.
      if (!added && count == pending) {
        total += RecSize(node, keyLen, pdLen);
        pendingLeft = true;
        added = true;
        continue;
      }
      int kl = 0, dl = 0;
      TbNodeKey(node, count, &kl);
      TbNodeData(node, count, &dl);
      total += RecSize(node, kl, dl);
      ++count;
    }
  }
  MoveLeading(c, node, page, l, pl, count, false);
  if (!leaf) {
    Lsn lsn;
    // The entry has to be in place before the separator is read, because it may become the last
    // key of the left node. On the left it is covered by the log record for the whole node below;
    // on the right it needs its own.
    if (pendingLeft) {
      TbInsertInNode(l, SearchIndex(l, key, keyLen, c.sortOrder), key, keyLen, pendData, pendLen);
    } else {
      int at = SearchIndex(node, key, keyLen, c.sortOrder);
      TbInsertInNode(node, at, key, keyLen, pendData, pendLen);
      TbLogInternal(c.tid, TB_ACTION_INT_INSERT, page, node, at, 1, &lsn);
      SetLsn(node, lsn);
    }
    int kl = 0;
    const unsigned char* k = TbNodeKey(l, TbNodeNumRecs(l) - 1, &kl);
    std::memcpy(sep, k, static_cast<size_t>(kl));
    *sepLen = kl;
  } else if (pending == count && pendingLeft) {
    std::memcpy(sep, key, static_cast<size_t>(keyLen));
    *sepLen = keyLen;
  } else {
    int at = 0;
    // Records of a partitioned leaf are stored without the partition key, while separators hold
    // full keys, so the two are joined again.
    if (partLeaf) {
      int len = 0;
      const unsigned char* pk = TbNodePartKey(l, &len);
      std::memcpy(sep, pk, static_cast<size_t>(len));
      at = len;
    }
    int kl = 0;
    const unsigned char* k = TbNodeKey(l, TbNodeNumRecs(l) - 1, &kl);
    std::memcpy(sep + at, k, static_cast<size_t>(kl));
    *sepLen = at + kl;
  }
  // One record for everything now in the left node. A leaf whose only content is yet to be
  // inserted has nothing to log.
  if (TbNodeNumRecs(l) > 0) {
    Lsn lsn;
    TbLogInternal(c.tid, TB_ACTION_INT_INSERT, pl, l, 0, TbNodeNumRecs(l), &lsn);
    SetLsn(l, lsn);
  }
  *newPage = pl;
  bufUnlatch(pl, 1);
}

// Gives a key of another partition an empty leaf of its own beside `leaf`, left or right of it
// depending on how the partition keys compare. No records move, as a leaf holds records of one
// partition only. The separator is the new partition key followed by +Infinite markers, so it
// bounds every key of that partition.
void PartitionLeaf(SplitCtx& c, uint32_t page, void* leaf, const unsigned char* key, unsigned char* sep,
                   int* sepLen, uint32_t* newPage) {
  if (TbNodeLevel(leaf) != 0) pkLogicAbort("leafP->info.level == 0", __FILE__, __LINE__, "TBINS071");
  int partCols = TbNodePartCols(leaf);
  if (partCols <= 0) pkLogicAbort("leafP->info.partCols > 0", __FILE__, __LINE__, "TBINS072");
  int len = 0;
  const unsigned char* pk = TbNodePartKey(leaf, &len);
  int cmp = TbCmpKeyCols(key, pk, partCols, c.sortOrder);
  bool left = cmp < 0;
  void* l = nullptr;
  uint32_t pl = 0;
  AllocPage(c, leaf, page, left, false, &l, &pl);
  int newLen = TbPrefixLen(key, partCols);
  TbNodeSetPartKey(l, key, newLen);
  Lsn lsn;
  TbLogPartitionKey(c.tid, TB_ACTION_PART_INSERT, pl, l, &lsn);
  SetLsn(l, lsn);
  if (left) {
    LinkLeft(c, page, leaf, pl, BUF_LATCH_EXCLUSIVE);
  } else {
    // The mirror image of LinkLeft: the right neighbour's left link and the leaf's right link are
    // turned to the new leaf.
    int32_t rightSib = TbNodeRightSib(leaf);
    if (rightSib != LVM_NULL_PAGE_ADDR) {
      void* r = bufLatch(static_cast<uint32_t>(rightSib), BUF_LATCH_EXCLUSIVE);
      TbLogSibUpdate(c.tid, TB_ACTION_UPD_LEFTSIB, static_cast<uint32_t>(rightSib), r, TbNodeLeftSib(r),
                     static_cast<int32_t>(pl), &lsn);
      TbNodeSetLeftSib(r, static_cast<int32_t>(pl));
      SetLsn(r, lsn);
      bufUnlatch(static_cast<uint32_t>(rightSib), 1);
    }
    TbLogSibUpdate(c.tid, TB_ACTION_UPD_RIGHTSIB, page, leaf, rightSib, static_cast<int32_t>(pl), &lsn);
    TbNodeSetRightSib(leaf, static_cast<int32_t>(pl));
    SetLsn(leaf, lsn);
  }
  *sepLen = HighKey(l, sep);
  *newPage = pl;
  bufUnlatch(pl, 1);
}

// The counterpart of SplitRoot for a root leaf that meets a second partition. The old partition
// moves whole to a new leaf, the root rises to level 1, and PartitionLeaf adds the leaf for the
// key. That leaf can lie on either side of the old one, so its entry cannot simply go to index 0.
void PartitionRoot(SplitCtx& c, uint32_t rootPage, void* root, const unsigned char* key) {
  if (TbNodeLevel(root) != 0) pkLogicAbort("rootP->info.level == 0", __FILE__, __LINE__, "TBINS091");
  if (TbNodePartCols(root) <= 0) pkLogicAbort("rootP->info.partCols > 0", __FILE__, __LINE__, "TBINS019");
  void* n = nullptr;
  uint32_t p = 0;
  AllocPage(c, root, rootPage, false, true, &n, &p);
  CopyPartKey(c, root, n, p);
  MoveLeading(c, root, rootPage, n, p, TbNodeNumRecs(root), true);
  ClearPartKey(c, root, rootPage);
  if (TbNodeNumRecs(root) != 0) pkLogicAbort("rootP->info.numRecs == 0", __FILE__, __LINE__, "TBINS061");
  if (TbNodeFree(root) != TbNodeCapacity(root))
    pkLogicAbort("rootP->info.free == (int16)TbNodeCapacity( rootP )", __FILE__, __LINE__, "TBINS062");
  Lsn lsn;
  TbLogLevelUpdate(c.tid, rootPage, root, 0, 1, &lsn);
  TbNodeSetLevel(root, 1);
  SetLsn(root, lsn);
  unsigned char s[kMaxSeparator];
  int sLen = 0;
  uint32_t p2 = 0;
  PartitionLeaf(c, p, n, key, s, &sLen, &p2);
  unsigned char h[kMaxSeparator];
  int hLen = HighKey(n, h);
  InsertEntry(root, 0, h, hLen, p);
  InsertEntry(root, SearchIndex(root, s, sLen, nullptr), s, sLen, p2);
  if (TbNodeNumRecs(root) != 2) pkLogicAbort("rootP->info.numRecs == 2", __FILE__, __LINE__, "TBINS082");
  TbLogInternal(c.tid, TB_ACTION_INT_INSERT, rootPage, root, 0, 2, &lsn);
  SetLsn(root, lsn);
  bufUnlatch(p, 1);
}

// keyLen is the length as stored: for a partitioned leaf, the caller takes the partition prefix
// off first.
bool LeafHasRoom(const void* leaf, int keyLen, int dataLen) {
  if (TbNodeIsWord(leaf)) return TbLenW(dataLen) + TbLenW(keyLen) + 2 <= TbNodeFree(leaf);
  return dataLen + keyLen + 8 <= TbNodeFree(leaf);
}

// Descends to the key's leaf and splits on the way back up. Returns 0 when nothing is left to do
// above, or 22 when the page got a new sibling whose page and separator (newPage, sep, sepLen) the
// parent must take in. For the root it returns 0 on each path.
int LongSplit(SplitCtx& c, uint32_t page, const unsigned char* key, int keyLen, int dataLen, unsigned char* sep,
              int* sepLen, uint32_t* newPage) {
  int xmode = c.tempBlocks != nullptr ? BUF_LATCH_TEMP_EXCLUSIVE : BUF_LATCH_EXCLUSIVE;
  void* n = bufLatch(page, xmode);
  bool isRoot = page == c.root;
  if (TbNodeLevel(n) > 0) {
    int index = SearchIndex(n, key, keyLen, c.sortOrder);
    int numRecs = TbNodeNumRecs(n);
    if (index < 0 || index > numRecs || numRecs == 0)
      TbNodeDamaged(n, "index >= 0 && index <= nodeP->info.numRecs", "TBUTIL045");
    // A key above the last separator belongs to the last child: with 3 entries, index 3 becomes 2.
    if (index == numRecs) index = numRecs - 1;
    uint32_t child = static_cast<uint32_t>(TbNodeChild(n, index));
    // The page is not held during the recursion. It is latched again afterwards, and the place of
    // the new entry is searched for afresh, never taken from `index`.
    bufUnlatch(page, 0);
    unsigned char childSep[kMaxSeparator];
    int childSepLen = 0;
    uint32_t childPage = 0;
    int rc = LongSplit(c, child, key, keyLen, dataLen, childSep, &childSepLen, &childPage);
    if (rc == 0) return 0;
    n = bufLatch(page, xmode);
    // The new entry is the separator plus a 4-byte child page: 4 + 8 = 12 bytes on top of the key,
    // so a 30-byte separator needs 42.
    bool room = TbNodeIsWord(n) ? TbLenW(childSepLen) + 3 <= TbNodeFree(n) : childSepLen + 12 <= TbNodeFree(n);
    unsigned char d[4];
    DbPut32(d, childPage);
    // Adding one entry is enough: the split child kept its page and its upper records, so its old
    // entry still holds.
    if (room) {
      int at = SearchIndex(n, childSep, childSepLen, c.sortOrder);
      TbInsertInNode(n, at, childSep, childSepLen, d, 4);
      Lsn lsn;
      TbLogInternal(c.tid, TB_ACTION_INT_INSERT, page, n, at, 1, &lsn);
      DbPageSetPageLsn(n, lsn);
      bufUnlatch(page, 1);
      return 0;
    }
    if (isRoot) {
      SplitRoot(c, page, n, childSep, childSepLen, d, 4, 4);
      bufUnlatch(page, 1);
      return 0;
    }
    SplitNode(c, page, n, childSep, childSepLen, d, 4, 4, sep, sepLen, newPage);
    bufUnlatch(page, 1);
    return 22;
  }
  int partCols = TbNodePartCols(n);
  if (partCols > 0) {
    int pkLen = TbNodePartKeyLen(n);
    if (pkLen == 0) {
      // Only the root leaf of an empty partitioned table has none.
      if (TbNodeNumRecs(n) != 0) pkLogicAbort("nodeP->info.numRecs == 0", __FILE__, __LINE__, "TBINS087");
      // The first key gives the leaf its partition. TbDirectInsert asks for a split when a
      // partitioned leaf has no partition key, and its next try finds the key set here.
      TbNodeSetPartKey(n, key, TbPrefixLen(key, partCols));
      Lsn lsn;
      TbLogPartitionKey(c.tid, TB_ACTION_PART_INSERT, page, n, &lsn);
      DbPageSetPageLsn(n, lsn);
      bufUnlatch(page, 1);
      return 0;
    }
    int len = 0;
    const unsigned char* pk = TbNodePartKey(n, &len);
    if (TbCmpKeyCols(key, pk, partCols, c.sortOrder) != 0) {
      if (isRoot) {
        PartitionRoot(c, page, n, key);
        bufUnlatch(page, 1);
        return 0;
      }
      PartitionLeaf(c, page, n, key, sep, sepLen, newPage);
      bufUnlatch(page, 1);
      return 22;
    }
  }
  int p = partCols > 0 ? TbPrefixLen(key, partCols) : 0;
  // TbDirectInsert released the leaf before it reported that a split was needed, so room may have
  // appeared since. Then nothing is done and the insert can simply be tried again.
  if (LeafHasRoom(n, keyLen - p, dataLen)) {
    bufUnlatch(page, 0);
    return 0;
  }
  if (isRoot) {
    SplitRoot(c, page, n, key, keyLen, nullptr, 0, dataLen);
    bufUnlatch(page, 1);
    return 0;
  }
  SplitNode(c, page, n, key, keyLen, nullptr, 0, dataLen, sep, sepLen, newPage);
  bufUnlatch(page, 1);
  return 22;
}

// Inserts between two tries of a hint after misses in a row: 1, 3, 7, ...
// up to 63.
constexpr int kHintMaxMisses = 6;

// Whether `key` belongs to the partition of leaf `n` (always, for a leaf of
// an unpartitioned tree), with the length of the leaf's partition key in
// *prefix (0 when unpartitioned).
bool KeyInLeafPartition(const void* n, const unsigned char* key, const int* sortOrder, int* prefix) {
  *prefix = 0;
  int partCols = TbNodePartCols(n);
  if (partCols == 0) return true;
  int len = 0;
  const unsigned char* pk = TbNodePartKey(n, &len);
  // A partitioned leaf without a partition key matches no key, which sends the insert through
  // TbSplitTree to have one set.
  if (len == 0 || TbCmpKeyCols(key, pk, partCols, sortOrder) != 0) return false;
  *prefix = len;
  return true;
}

// `key` against record `i` of leaf `n` over its key columns, as the leaf's
// search compares them (the partition key, equal to the key's, left out).
int CmpLeafRecord(const void* n, const unsigned char* key, int prefix, int i, const int* sortOrder) {
  int cols = TbNodeKeyCols(n);
  int partCols = TbNodePartCols(n);
  if (partCols > 0) {
    cols -= partCols;
    if (sortOrder != nullptr) sortOrder += partCols;
  }
  int kl = 0;
  const unsigned char* k = TbNodeKey(n, i, &kl);
  return TbCmpKeyCols(key + prefix, k, cols, sortOrder);
}

// The hinted leaf when it is provably the key's leaf (see TbInsertHint):
// latched exclusively, with the key's place in *index and 1 when the key
// is one of its records. -1 (nothing latched) otherwise.
int HintedLeaf(TbInsertHint* hint, const unsigned char* key, int keyLen, const int* sortOrder, uint32_t* page,
               void** leaf, int* index) {
  uint32_t p = static_cast<uint32_t>(hint->page);
  // Latched without TbLatchNode's message: the page may since have been
  // freed and taken for something else, which the Lsn then tells.
  void* n = bufLatchChecked(p, BUF_LATCH_EXCLUSIVE);
  if (n == nullptr) return -1;
  Lsn lsn = DbPageGetPageLsn(n);
  int type = DbPageGetPageType(n);
  int numRecs = 0;
  // An unchanged Lsn means that the page is still as it was remembered. The record count is read
  // last, only for a page known to be a permanent leaf; an empty leaf is refused because the tests
  // below need a first and a last record.
  if (lsn.lo != hint->lsn.lo || lsn.hi != hint->lsn.hi || (type != DB_TBLEAF_PAGE && type != DB_TBROOT_PAGE) ||
      !TbNodeIsLeaf(n) || IsTemp(n) || (numRecs = TbNodeNumRecs(n)) == 0) {
    bufUnlatch(p, 0);
    return -1;
  }
  int prefix = 0;
  if (!KeyInLeafPartition(n, key, sortOrder, &prefix)) {
    bufUnlatch(p, 0);
    return -1;
  }
  // Above the first record: no leaf to the left can take the key.
  if (CmpLeafRecord(n, key, prefix, 0, sortOrder) <= 0) {
    bufUnlatch(p, 0);
    return -1;
  }
  int c = CmpLeafRecord(n, key, prefix, numRecs - 1, sortOrder);
  if (c == 0) {
    *index = numRecs - 1;
  } else if (c > 0) {
    // Past the last record: below the separator above the leaf, or the
    // leaf is the last one on every level.
    if (hint->boundLen < -1 ||
        (hint->boundLen >= 0 && TbCmpKeyCols(key, hint->bound, TbNodeKeyCols(n), sortOrder) >= 0)) {
      bufUnlatch(p, 0);
      return -1;
    }
    *index = numRecs;
  } else if (TbSearchInNode(n, key, keyLen, sortOrder, index) == 1) {
    c = 0;
  }
  *page = p;
  *leaf = n;
  return c == 0 ? 1 : 0;
}

// Forgets the leaf and sets how many inserts will pass before the next try. The third miss in a
// row gives misses 3 and skip 7: seven inserts descend from the root, the eighth tries the hint. A
// hit sets misses back to 0.
void HintMissed(TbInsertHint* hint) {
  hint->page = -1;
  if (hint->misses < kHintMaxMisses) ++hint->misses;
  hint->skip = static_cast<uint8_t>((1 << hint->misses) - 1);
}

// Must be called while the leaf is latched, so that page and Lsn belong together.
void HintRemember(TbInsertHint* hint, uint32_t page, const void* leaf) {
  hint->page = static_cast<int32_t>(page);
  hint->lsn = DbPageGetPageLsn(leaf);
}

}  // namespace

// Inserts into the leaf if that needs no change to the tree's structure. TB_TREE_SPLIT means that
// nothing was changed and that the caller has to run TbSplitTree and then insert again. The leaf
// is found by the hint or by a descent, and stays latched exclusively from the search to the log
// record, which keeps `index` valid.
int TbDirectInsert(tmTxnDesc* tid, uint32_t rootPage, int mode, Lsn undoNextLsn, const unsigned char* key,
                   int keyLen, const unsigned char* data, int dataLen, int numCols, const int* sortOrder,
                   TbInsertHint* hint) {
  uint32_t page = 0;
  void* leaf = nullptr;
  int index = 0;
  int found = -1;
  // Temporary pages carry no Lsn; undo's compensating inserts have no handle.
  if (mode != TB_MODE_UPDATE) hint = nullptr;
  if (hint != nullptr) {
    hint->used = 0;
    if (hint->page >= 0) {
      if (hint->skip > 0) {
        // A skipped try still descends below and remembers the leaf found, so the hint is fresh
        // when its turn comes.
        --hint->skip;
      } else {
        found = HintedLeaf(hint, key, keyLen, sortOrder, &page, &leaf, &index);
        if (found >= 0) {
          hint->used = 1;
          hint->misses = 0;
        } else {
          HintMissed(hint);
        }
      }
    }
  }
  if (found < 0) {
    int leafMode = mode == TB_MODE_TEMP ? BUF_LATCH_TEMP_EXCLUSIVE : BUF_LATCH_EXCLUSIVE;
    if (hint != nullptr) {
      int tooLong = TbDescendTreeBound(rootPage, key, keyLen, sortOrder, leafMode, &page, &leaf, hint->bound,
                                       &hint->boundLen);
      // The leaf is remembered only together with a usable bound, which HintedLeaf needs for keys
      // past the last record.
      if (leaf != nullptr && tooLong == 0) HintRemember(hint, page, leaf);
      if (leaf == nullptr || tooLong != 0) hint->page = -1;
    } else {
      TbDescendTree(rootPage, key, keyLen, sortOrder, leafMode, &page, &leaf);
    }
    if (leaf == nullptr) return TB_TREE_DAMAGED;
    int prefix = 0;
    if (!KeyInLeafPartition(leaf, key, sortOrder, &prefix)) {
      bufUnlatch(page, 0);
      if (hint != nullptr) hint->page = -1;
      return TB_TREE_SPLIT;
    }
    found = TbSearchInNode(leaf, key, keyLen, sortOrder, &index);
  }
  // Tested before the room, so that a duplicate never causes a split.
  if (found == 1) {
    bufUnlatch(page, 0);
    return TB_TREE_DUPLICATE;
  }
  int partCols = TbNodePartCols(leaf);
  int p = partCols > 0 ? TbPrefixLen(key, partCols) : 0;
  if (!LeafHasRoom(leaf, keyLen - p, dataLen)) {
    bufUnlatch(page, 0);
    // The split changes the leaf: the insert after it descends again, and
    // that is no miss of the hint.
    if (hint != nullptr) hint->page = -1;
    return TB_TREE_SPLIT;
  }
  int oldCols = TbNodeNumCols(leaf);
  // The leaf's column count only grows. The old value is kept because a failed log call has to
  // restore it.
  if (oldCols < numCols) TbNodeSetNumCols(leaf, numCols);
  TbInsertInNode(leaf, index, key + p, keyLen - p, data, dataLen);
  Lsn lsn{0, 0};
  if (mode == TB_MODE_COMPENSATION) {
    TbCompExternal(tid, rootPage, TB_ACTION_EXT_INSERT, page, leaf, index, undoNextLsn, &lsn);
  } else if (TbLogExternal(tid, rootPage, TB_ACTION_EXT_INSERT, page, leaf, index, &lsn) != 0) {
    // The record went in before it was logged, so a refused log record means taking it out again.
    // The leaf is then as before and is released as unchanged.
    TbDeleteFromNode(leaf, index);
    TbNodeSetNumCols(leaf, oldCols);
    bufUnlatch(page, 0);
    if (hint != nullptr) hint->page = -1;
    return TB_TREE_NO_LOG;
  }
  DbPageSetPageLsn(leaf, lsn);
  // This insert changed the page's Lsn itself. Without the update, the next insert would take the
  // leaf for a changed one and miss.
  if (hint != nullptr && hint->page >= 0) hint->lsn = lsn;
  bufUnlatch(page, 1);
  return TB_TREE_OK;
}

// Replaces a record in its leaf by a delete and an insert under one latch. If the new record does
// not fit, TB_TREE_SPLIT is returned before anything is changed.
int TbDirectReplace(tmTxnDesc* tid, uint32_t rootPage, const unsigned char* key, int keyLen,
                    const unsigned char* data, int dataLen, int numCols) {
  // Both records are written while the leaf is latched: the insert must not
  // find the log full once the delete is in it.
  if (dbLogReserve(tid) != 0) return TB_TREE_NO_LOG;
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(rootPage, key, keyLen, nullptr, BUF_LATCH_EXCLUSIVE, &page, &leaf);
  int rc = TB_TREE_OK;
  int index = 0;
  int prefix = 0;
  if (leaf == nullptr) {
    rc = TB_TREE_DAMAGED;
  } else if (IsTemp(leaf)) {
    pkLogicAbort("!IsTemp(leaf)", __FILE__, __LINE__, "TBINS101");
  } else if (TbSearchInNode(leaf, key, keyLen, nullptr, &index) != 1) {
    rc = TB_TREE_NOT_FOUND;
  } else {
    int oldKeyLen = 0, oldDataLen = 0;
    TbNodeKey(leaf, index, &oldKeyLen);
    TbNodeData(leaf, index, &oldDataLen);
    int partCols = TbNodePartCols(leaf);
    prefix = partCols > 0 ? TbPrefixLen(key, partCols) : 0;
    // The delete frees exactly the old record's size.
    int room = TbNodeFree(leaf) + RecSize(leaf, oldKeyLen, oldDataLen);
    // In the byte format, with 20 bytes free and an old record of 30 + 50 + 8 = 88, there is room
    // for 108: a 30-byte key can come with up to 70 bytes of data.
    if (RecSize(leaf, keyLen - prefix, dataLen) > room) rc = TB_TREE_SPLIT;
  }
  Lsn lsn{0, 0};
  // The delete is logged while the old record is still at `index`. If that fails, the leaf has not
  // been touched and is released as unchanged.
  if (rc == TB_TREE_OK && TbLogExternal(tid, rootPage, TB_ACTION_EXT_DELETE, page, leaf, index, &lsn) != 0)
    rc = TB_TREE_NO_LOG;
  if (rc != TB_TREE_OK) {
    if (leaf != nullptr) bufUnlatch(page, 0);
    dbLogRelease(tid);
    return rc;
  }
  TbDeleteFromNode(leaf, index);
  DbPageSetPageLsn(leaf, lsn);
  int oldCols = TbNodeNumCols(leaf);
  if (oldCols < numCols) TbNodeSetNumCols(leaf, numCols);
  // The key is the same, so the new record goes to the index the old one had.
  TbInsertInNode(leaf, index, key + prefix, keyLen - prefix, data, dataLen);
  if (TbLogExternal(tid, rootPage, TB_ACTION_EXT_INSERT, page, leaf, index, &lsn) != 0) {
    // Only the new record is taken out. The delete remains, with its Lsn on the page, so the page
    // is released as changed.
    TbDeleteFromNode(leaf, index);
    TbNodeSetNumCols(leaf, oldCols);
    rc = TB_TREE_NO_LOG;
  } else {
    DbPageSetPageLsn(leaf, lsn);
  }
  bufUnlatch(page, 1);
  dbLogRelease(tid);
  return rc;
}

// Makes room for the key but does not insert it. TB_TREE_OK is also returned when LongSplit found
// that no split was needed; either way the caller tries the insert again. Log space and pages are
// reserved first, because a failed allocation during the split aborts instead of returning an
// error.
int TbSplitTree(tmTxnDesc* tid, DbTempBlock** tempBlocks, uint32_t rootPage, const unsigned char* key, int keyLen,
                int dataLen, const int* sortOrder) {
  SplitCtx c{tid, tempBlocks, rootPage, sortOrder};
  unsigned char sep[kMaxSeparator];
  int sepLen = 0;
  uint32_t newPage = 0;
  if (tempBlocks != nullptr) {
    if (dbTempPageReserve() != 0) return TB_TREE_NO_PAGE;
    LongSplit(c, rootPage, key, keyLen, dataLen, sep, &sepLen, &newPage);
    dbTempPageRelease();
    return TB_TREE_OK;
  }
  if (dbLogReserve(tid) != 0) return TB_TREE_NO_LOG;
  if (dbPageReserve(tid) != 0) {
    dbLogRelease(tid);
    return TB_TREE_NO_PAGE;
  }
  dbBeginNestedTopAction(tid);
  // The result and the separator are not used: at the root LongSplit returns 0, since a root that
  // splits takes in both children itself.
  LongSplit(c, rootPage, key, keyLen, dataLen, sep, &sepLen, &newPage);
  dbEndNestedTopAction(tid);
  dbPageRelease(tid);
  dbLogRelease(tid);
  return TB_TREE_OK;
}
