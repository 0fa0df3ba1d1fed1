// B-tree verification and record lookup: the walk that checks every node of
// a tree against its parent's bounds and its neighbours and fills the tree
// statistics, the node display, the lookup of a leaf record's table and key,
// the scan position and the context report of a thread's database
// transactions.
#include <cstring>
#include <vector>

#include "database/lvm.h"
#include "database/tbcol.h"
#include "database/tbtree_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

// Checks a stored B-tree from its root down and reports on pages, records and transactions without
// changing any of them. TbVerifyRoot and tbVerify clear the statistics, bundle the settings of the
// run in a Walk and enter VerifyTree, which recurses child by child and passes each one the key
// range its parent allows. Pages are read under a shared buffer latch, and each path that obtained
// a latch releases it before it returns. The record lookup and the verifier lean on the column
// functions for comparing, testing and decoding keys. The context report works under the database
// mutex instead, and the scan position lives in eight bytes of the open instance's state.
constexpr int kMaxKey = 4096;

// What stays the same for a whole run, so that the recursion passes one reference. sortOrder may
// be null, which compares every column ascending; stats is shared by all levels and only added to,
// apart from the height.
struct Walk {
  const char* name;
  const int* sortOrder;
  int verbose;
  TbVerifyStats* stats;
};

// Prints to the null stream with rendering 1. A zero length prints a placeholder, and a malformed
// column ends the print with a message, so this can be used on keys that have just failed a test.
void PrintKey(const unsigned char* key, int len) {
  TbPrintCols(nullptr, key, len, 1);
}

// The full key of record i: the partition key first in a partitioned leaf.
int FullKey(const void* n, int i, unsigned char* out) {
  // Stays 0 for a nonleaf node or an unpartitioned leaf, so the record's key then lands at the
  // start of out. With a partition key of 5 bytes and a record key of 7, the result is 12 bytes.
  // out must have room for both; the callers pass kMaxKey bytes.
  int at = 0;
  if (TbNodeLevel(n) == 0 && TbNodePartCols(n) > 0) {
    const unsigned char* pk = TbNodePartKey(n, &at);
    std::memcpy(out, pk, static_cast<size_t>(at));
  }
  int kl = 0;
  const unsigned char* k = TbNodeKey(n, i, &kl);
  std::memcpy(out + at, k, static_cast<size_t>(kl));
  return at + kl;
}

// A failed bound test of a node: the title and both keys.
int BoundFault(const Walk& w, uint32_t page, const char* test, const char* boundLabel, const unsigned char* bound,
               int boundLen, const char* nodeLabel, const unsigned char* key, int keyLen) {
  outPrintf(nullptr, "Verify tree %s - Node %u failed %s bound test.~", w.name, page, test);
  outPrintf(nullptr, "%s", boundLabel);
  PrintKey(bound, boundLen);
  outPrintf(nullptr, "<-~");
  outPrintf(nullptr, "%s", nodeLabel);
  PrintKey(key, keyLen);
  outPrintf(nullptr, "<-~");
  // Releases the latch VerifyTree took, so its caller can return this result directly. It comes
  // after the printing because nothing of the node may be read once the latch is gone.
  bufUnlatch(page, 0);
  return 14;
}

// Verifies the node at page and everything below it: 0, or 14 on a fault. Keys must be above low
// and not above high; a length of 0 means no bound on that side, as at the root. The out pointers
// may be null. The node's latch is held while its children are walked, so one latch per level is
// held on the way down.
int VerifyTree(Walk& w, uint32_t page, const unsigned char* low, int lowLen, const unsigned char* high, int highLen,
               int32_t* outLeft, int32_t* outRight, int32_t* runningRight) {
  // A page that failed its read check (message 7870) is reported, never
  // walked: its counts and offsets cannot be trusted.
  void* n = bufLatchChecked(page, BUF_LATCH_SHARED);
  if (n == nullptr) {
    outPrintf(nullptr, "Verify tree %s - Page %u is damaged.\n", w.name, page);
    return 14;
  }
  // The page type is tested before any node field is read, since those fields mean something only
  // on a B-tree page.
  int type = DbPageGetPageType(n);
  if (type != DB_TBLEAF_PAGE && type != DB_TBINTERNAL_PAGE && type != DB_TBROOT_PAGE) {
    outPrintf(nullptr, "Verify tree %s - Page %u is not a B-tree node.\n", w.name, page);
    bufUnlatch(page, 0);
    return 14;
  }
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(n, name);
  // A child pointer can lead to a sound node that belongs to another tree; only the name stored in
  // the page shows this.
  if (std::strcmp(name, w.name) != 0) {
    outPrintf(nullptr, "Verify tree %s - Page %u is part of table %s.~", w.name, page, name);
    bufUnlatch(page, 0);
    return 14;
  }
  TbVerifyStats* s = w.stats;
  // Levels count up from 0 at the leaves, so a root at level 2 gives a height of 3. A walk started
  // on a page that is not a root leaves the height at 0.
  if (type == DB_TBROOT_PAGE) s->height = TbNodeLevel(n) + 1;
  bool leaf = TbNodeIsLeaf(n) != 0;
  int numRecs = TbNodeNumRecs(n);
  // The used share of the node: with a capacity of 4000 and 1000 free it is 0.75, printed below as
  // 75%.
  double fill = static_cast<double>(TbNodeMaxCapacity(n) - TbNodeFree(n)) / TbNodeMaxCapacity(n);
  if (leaf) {
    s->leafNodes += 1;
    s->leafRecords += numRecs;
    Sample(numRecs, &s->recordsPerLeaf);
    Sample(fill, &s->leafFill);
    if (TbNodePartKeyLen(n) > 0) Sample(TbNodePartKeyLen(n), &s->partKeyLength);
  } else {
    s->nonLeafNodes += 1;
    s->nonLeafRecords += numRecs;
    Sample(numRecs, &s->recordsPerNonLeaf);
    Sample(fill, &s->nonLeafFill);
  }
  int32_t left = TbNodeLeftSib(n), right = TbNodeRightSib(n);
  // An empty node has no first or last key to test, so it is counted and accepted. Its siblings
  // are still handed back, because the parent compares them with its neighbouring entries.
  if (numRecs == 0) {
    if (leaf)
      s->emptyLeafNodes += 1;
    else
      s->emptyNonLeafNodes += 1;
    if (outLeft != nullptr) *outLeft = left;
    if (outRight != nullptr) *outRight = right;
    bufUnlatch(page, 0);
    return 0;
  }
  int keyCols = TbNodeKeyCols(n);
  int cols = keyCols;
  const int* order = w.sortOrder;
  bool part = leaf && TbNodePartCols(n) > 0;
  // Records of a partitioned leaf are stored without the partition columns, so both the column
  // count and the sort order skip them. With 3 key columns of which 1 is a partition column, 2
  // columns are compared, starting at the second sort flag.
  if (part) {
    cols -= TbNodePartCols(n);
    if (order != nullptr) order += TbNodePartCols(n);
  }
  for (int i = 1; i < numRecs; ++i) {
    int al = 0, bl = 0;
    const unsigned char* a = TbNodeKey(n, i - 1, &al);
    const unsigned char* b = TbNodeKey(n, i, &bl);
    // Equality fails too: keys within a node must be strictly ascending in the sort order, so a
    // duplicate is reported as out of order.
    if (TbCmpKeyCols(a, b, cols, order) >= 0) {
      outPrintf(nullptr, "Verify tree %s - Node %u (level %d): record %d is out of order.~", w.name, page,
                TbNodeLevel(n), i);
      if (part) {
        int pl = 0;
        const unsigned char* pk = TbNodePartKey(n, &pl);
        outPrintf(nullptr, "Partition key ->");
        PrintKey(pk, pl);
        outPrintf(nullptr, "<-~");
      }
      outPrintf(nullptr, "Record %d key ->", i - 1);
      PrintKey(a, al);
      outPrintf(nullptr, "<-~");
      outPrintf(nullptr, "Record %d key ->", i);
      PrintKey(b, bl);
      outPrintf(nullptr, "<-~");
      bufUnlatch(page, 0);
      return 14;
    }
  }
  std::vector<unsigned char> nodeKey(kMaxKey);
  // Bounds from the parent cover all key columns, hence the full key and the unshifted sort order
  // here. The low bound is exclusive: if the entry to the left ends at 10, key 10 belongs there
  // and a node starting with it fails.
  if (lowLen > 0) {
    int len = FullKey(n, 0, nodeKey.data());
    if (TbCmpKeyCols(nodeKey.data(), low, keyCols, w.sortOrder) <= 0)
      return BoundFault(w, page, "lower", "Low bound key ->", low, lowLen, "Node low key  ->", nodeKey.data(), len);
  }
  // The high bound is inclusive: under a parent key of 20, a last key of 20 passes and 21 fails.
  // As the records are known to be in order by now, testing the first and last key covers all
  // between them.
  if (highLen > 0) {
    int len = FullKey(n, numRecs - 1, nodeKey.data());
    if (TbCmpKeyCols(nodeKey.data(), high, keyCols, w.sortOrder) > 0)
      return BoundFault(w, page, "upper", "Upper bound key ->", high, highLen, "Node high key   ->", nodeKey.data(),
                        len);
  }
  // Lengths are sampled only once order and bounds hold, so a node that failed those tests is in
  // the node and record counts but not in the length statistics.
  for (int i = 0; i < numRecs; ++i) {
    int kl = 0, dl = 0;
    TbNodeKey(n, i, &kl);
    TbNodeData(n, i, &dl);
    Sample(kl + dl, leaf ? &s->leafRecordLength : &s->nonLeafRecordLength);
    Sample(kl, leaf ? &s->leafKeyLength : &s->nonLeafKeyLength);
  }
  if (leaf) {
    if (w.verbose)
      outPrintf(nullptr, "Verify tree %s - Leaf node %u looks fine - %3.0f%% full.~", w.name, page, fill * 100);
    if (outLeft != nullptr) *outLeft = left;
    if (outRight != nullptr) *outRight = right;
    if (runningRight != nullptr) *runningRight = right;
    bufUnlatch(page, 0);
    return 0;
  }
  // Printed before the children are visited, so it speaks for this node alone and not for its
  // subtree.
  if (w.verbose)
    outPrintf(nullptr, "Verify tree %s - Nonleaf node %u looks fine - %3.0f%% full.~", w.name, page, fill * 100);
  int errors = 0;
  // The first child inherits this node's own low bound. In a node bounded by 10 and 40 with keys
  // 20 and 40, the children get the ranges above 10 up to 20, and above 20 up to 40.
  std::vector<unsigned char> lowKey(low, low + lowLen);
  int curLowLen = lowLen;
  for (int i = 0; i < numRecs; ++i) {
    // Adjacent entries must point at pages that are each other's siblings. For children 5, 9 and
    // 12, page 9 must have 5 on its left and 12 on its right. The outer side of the first and last
    // child is not compared, as that neighbour hangs under another parent.
    int32_t expLeft = i > 0 ? TbNodeChild(n, i - 1) : LVM_NULL_PAGE_ADDR;
    int32_t expRight = i + 1 < numRecs ? TbNodeChild(n, i + 1) : LVM_NULL_PAGE_ADDR;
    int32_t child = TbNodeChild(n, i);
    int kl = 0;
    const unsigned char* k = TbNodeKey(n, i, &kl);
    std::vector<unsigned char> highKey(k, k + kl);
    // These keep the null address if the child is refused before it hands back its siblings.
    int32_t cl = LVM_NULL_PAGE_ADDR, cr = LVM_NULL_PAGE_ADDR, run = LVM_NULL_PAGE_ADDR;
    // A failing child does not stop the loop, so one run can report faults in several subtrees.
    // Each child adds at most 1, however many faults lie below it.
    errors += VerifyTree(w, static_cast<uint32_t>(child), lowKey.data(), curLowLen, highKey.data(), kl, &cl, &cr,
                         &run) != 0
                  ? 1
                  : 0;
    if ((expLeft != LVM_NULL_PAGE_ADDR && expLeft != cl) || (expRight != LVM_NULL_PAGE_ADDR && expRight != cr)) {
      const char* kind = type == DB_TBROOT_PAGE ? "Root" : (type == DB_TBINTERNAL_PAGE ? "Navigation" : "Leaf");
      outPrintf(nullptr, "%s node %u index %d: leftSubTree=%d, rightSubTree=%d~", kind, page, i, expLeft, expRight);
      outPrintf(nullptr, "  Subtree node %d: leftSib=%d, rightSib=%d~", child, cl, cr);
    }
    lowKey = highKey;
    curLowLen = kl;
  }
  if (outLeft != nullptr) *outLeft = left;
  if (outRight != nullptr) *outRight = right;
  bufUnlatch(page, 0);
  return errors > 0 ? 14 : 0;
}

// Must run before a walk, because VerifyTree adds to the counters and samples it finds.
void ClearStats(TbVerifyStats* s) {
  s->height = s->leafNodes = s->nonLeafNodes = s->emptyLeafNodes = s->emptyNonLeafNodes = 0;
  s->leafRecords = s->nonLeafRecords = 0;
  for (Statistic* st : {&s->recordsPerLeaf, &s->recordsPerNonLeaf, &s->leafFill, &s->nonLeafFill,
                        &s->leafRecordLength, &s->nonLeafRecordLength, &s->leafKeyLength, &s->nonLeafKeyLength,
                        &s->partKeyLength})
    st->count = 0;
}

}  // namespace

// Verifies from a bare root page and table name, with no open instance. It takes no object latch
// of its own, unlike tbVerify.
int TbVerifyRoot(const char* tableName, uint32_t rootPage, const int* sortOrder, int verbose,
                 TbVerifyStats* stats) {
  ClearStats(stats);
  Walk w{tableName, sortOrder, verbose, stats};
  return VerifyTree(w, rootPage, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
}

int tbVerify(DbOpenInstance* instance, int verbose, TbVerifyStats* stats) {
  ClearStats(stats);
  dbObjDesc* d = instance->objP;
  // The shared object latch is held until the whole tree has been walked, and d is read under it.
  dbObjSLatch(instance);
  Walk w{d->name, d->sortOrder, verbose, stats};
  int rc = VerifyTree(w, static_cast<uint32_t>(d->homePage), nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
  dbObjUnlatch(instance);
  return rc;
}

// Prints the node's header fields and, unless headerOnly is set, its records. The page stays
// latched throughout, since the keys and data printed are pointers into it.
void tbShowNode(OutputStream* stream, uint32_t page, int printMode, int headerOnly) {
  void* n = bufLatchChecked(page, BUF_LATCH_SHARED);
  if (n == nullptr) {
    outPrintf(stream, "Page %u is damaged: it is not shown.\n", page);
    return;
  }
  int type = DbPageGetPageType(n);
  // Any other type also gets ROOT here, but the test that follows returns before kind is printed.
  const char* kind = type == DB_TBLEAF_PAGE ? "LEAF" : type == DB_TBINTERNAL_PAGE ? "NONLEAF" : "ROOT";
  if (type != DB_TBLEAF_PAGE && type != DB_TBINTERNAL_PAGE && type != DB_TBROOT_PAGE) {
    outPrintf(stream, "Page %u doesn't appear to be a B-tree node.\n", page);
    bufUnlatch(page, 0);
    return;
  }
  char lsnText[32];
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(n, name);
  outPrintf(stream, "B-Tree %s node: PageAddr=%u, Lsn=%s, ObjName=%s~", kind, page,
            logPrtLsn(DbPageGetPageLsn(n), lsnText), name);
  outPrintf(stream, "LeftSib=%d, RightSib=%d, Continuation=%d~", TbNodeLeftSib(n), TbNodeRightSib(n),
            static_cast<int32_t>(DbGet32(static_cast<unsigned char*>(n) + TB_NODE_OFF_CONTINUATION)));
  outPrintf(stream, "NumRecs=%d, Free=%d, NextSlot=%d, DirOff=%d, PartKeyLen=%d~", TbNodeNumRecs(n), TbNodeFree(n),
            TbNodeNextSlot(n), TbNodeDirOff(n), TbNodePartKeyLen(n));
  outPrintf(stream, "Level=%d, NumCols=%d, KeyCols=%d, PartCols=%d, NodeAttr=%.2X~", TbNodeLevel(n),
            TbNodeNumCols(n), TbNodeKeyCols(n), TbNodePartCols(n), TbNodeAttr(n));
  outPrintf(stream, "MaxCapacity=%d, Capacity=%d, Occupancy=%d, LowOccupancy=%d~", TbNodeMaxCapacity(n),
            TbNodeCapacity(n), TbNodeOccupancy(n), TbNodeLowOccupancy(n));
  if (TbNodePartKeyLen(n) > 0) {
    int pl = 0;
    const unsigned char* pk = TbNodePartKey(n, &pl);
    outPrintf(stream, "Partition Key ->");
    TbPrintCols(stream, pk, pl, printMode);
    outPrintf(stream, "<-~");
  }
  if (!headerOnly) {
    for (int i = 0; i < TbNodeNumRecs(n); ++i) {
      int kl = 0, dl = 0;
      const unsigned char* k = TbNodeKey(n, i, &kl);
      const unsigned char* d = TbNodeData(n, i, &dl);
      outPrintf(stream, "  Record %d (KeyLen=%d, DataLen=%d):\n", i, kl, dl);
      outPrintf(stream, "    Key:  ->");
      TbPrintCols(stream, k, kl, printMode);
      outPrintf(stream, "<-~");
      // Above the leaf level a record's data is the page number of a child, so it is shown as a
      // number and not as bytes.
      if (TbNodeLevel(n) > 0) {
        outPrintf(stream, "    Subtree=<%ld>~", static_cast<long>(TbNodeChild(n, i)));
      } else {
        outPrintf(stream, "    Data: ->");
        PrintStr(stream, d, dl, printMode);
        outPrintf(stream, "<-~");
      }
    }
  }
  bufUnlatch(page, 0);
}

int tbGetRecordInfo(uint32_t page, int index, char* tableName, ColumnVector* vector, void* buffer, int bufferLen) {
  int32_t assigned = lvmQueryAssigned(LVM_DB);
  // The sign is tested first because a negative count cast to unsigned would become a huge limit.
  // With 100 pages assigned, page 99 is accepted and page 100 gives 9.
  if (assigned <= 0 || page >= static_cast<uint32_t>(assigned)) return 9;
  void* n = bufLatchChecked(page, BUF_LATCH_SHARED);
  if (n == nullptr) return TB_DAMAGED;
  int type = DbPageGetPageType(n);
  // In a tree of a single node the root is at level 0 and holds the records itself, so it is
  // accepted beside ordinary leaves.
  if (!(type == DB_TBLEAF_PAGE || (type == DB_TBROOT_PAGE && TbNodeLevel(n) == 0))) {
    bufUnlatch(page, 0);
    return 9;
  }
  if (index < 0 || index >= TbNodeNumRecs(n)) {
    bufUnlatch(page, 0);
    return 7;
  }
  // Filled before the key is tested, so the caller has the table name even when the result below
  // is 9 for a bad key or a short buffer.
  DbPageGetObjName(n, tableName);
  int keyCols = TbNodeKeyCols(n);
  int partCols = TbNodePartCols(n);
  auto* buf = static_cast<unsigned char*>(buffer);
  int used = 0;
  int rc = 0;
  int kl = 0;
  const unsigned char* k = TbNodeKey(n, index, &kl);
  int pkl = 0;
  const unsigned char* pkey = TbNodePartKey(n, &pkl);
  // A key that is not a well-formed record of its columns is damaged.
  if (TbTestCols(k, kl) < keyCols - partCols || (partCols > 0 && TbTestCols(pkey, pkl) < partCols)) {
    bufUnlatch(page, 0);
    return 9;
  }
  if (partCols > 0) {
    int pl = 0;
    const unsigned char* pk = TbNodePartKey(n, &pl);
    // Partition columns fill the front of the vector and the buffer, and the record's own columns
    // follow. If they use 12 of 100 bytes, the second decode gets the remaining 88. As the columns
    // were tested above, a failure here is reported as a short buffer.
    used = TbDecodeCols(pk, pl, partCols, buf, bufferLen, vector);
    if (used < 0) rc = TB_RECINFO_SHORT_BUFFER;
  }
  if (rc == 0) {
    int more = TbDecodeCols(k, kl, keyCols - partCols, buf + used, bufferLen - used, vector + partCols);
    if (more < 0) rc = TB_RECINFO_SHORT_BUFFER;
  }
  // Strings and decimals were copied into the caller's buffer, so no vector element points into
  // the page after this.
  bufUnlatch(page, 0);
  return rc;
}

// ===========================================================================
// Context report
// ===========================================================================

int dbReportContext(const int32_t* context) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || context == nullptr) return -1;
  int thread = context[0];
  char id[32];
  pkPrtThreadId(thread, id);
  int attempt = 0;
  // The mutex is tried rather than waited for, so the report cannot hang on a holder that never
  // lets go. After the fifth failure it returns -1, having paused four times.
  while (pkTryMutex(&dbv->mutex) == 0) {
    ++attempt;
    outPrintf(nullptr, "(%s) Failed attempt #%d to get DBV->mutex~", id, attempt);
    if (attempt >= 5) return -1;
    pkDelayThread(500);
  }
  outPrintf(nullptr, "(%s) Generating Database Transaction Table Context:~", id);
  bool found = false;
  for (int b = 0; b < DB_TXN_HASH_BUCKETS; ++b) {
    dbTxnDesc* head = dbv->txnHash[b];
    // A hash chain may end in null or lead back to its head; the test at the bottom of the loop
    // stops the second kind after one round.
    for (dbTxnDesc* t = head; t != nullptr;) {
      if (t->creatorThread == thread) {
        found = true;
        // Each LSN has its own buffer because all four texts are needed at once by the single
        // print call.
        char tsn[TM_TSN_TEXT_SIZE], l1[32], l2[32], l3[32], l4[32];
        tmPrtTsn(t->tsn.node, t->tsn.high, t->tsn.low, tsn);
        outPrintf(nullptr,
                  "(%s) Tsn=%s --> Valid=%d, inRollback=%d, endNTA=%d, State=%d, Index=%d, LatchCount=%d, "
                  "SavePoint=%d, TotLogRecs=%d, TotLogBytes=%d, UndoLogRecs=%d, UndoLogBytes=%d, LogReserve=%d, "
                  "PageReserve=%d, Elapsed=%d (secs), MinLsn=%s, MaxLsn=%s, LastLsn=%s, UndoNextLsn=%s, "
                  "logWriter=%s, backupTxn=%s~~",
                  id, tsn, t->valid, t->inRollback, t->endNTA, t->state, t->index, t->latchCount, t->savePointNum,
                  t->totLogRecs, t->totLogBytes, t->undoLogRecs, t->undoLogBytes, t->logReserve, t->pageReserve,
                  static_cast<int>(pkNow() - t->startSeconds), logPrtLsn(t->minLsn, l1), logPrtLsn(t->maxLsn, l2),
                  logPrtLsn(t->lastLsn, l3), logPrtLsn(t->undoNextLsn, l4), t->logWriter ? "True" : "False",
                  t->backupTxn ? "True" : "False");
        if (t->deallocList != nullptr) {
          outPrintf(nullptr, "(%s)  Deallocated pages:", id);
          for (dbDealloc* d = t->deallocList; d != nullptr; d = d->next)
            outPrintf(nullptr, " Page=%u (sp=%d),", d->pageAddr, d->savePoint);
          outPrintf(nullptr, "~");
        }
        if (t->objList != nullptr) {
          outPrintf(nullptr, "(%s)  Created/destroyed objects:~", id);
          for (auto* o = static_cast<dbObjDesc*>(t->objList); o != nullptr; o = o->txnNext)
            outPrintf(nullptr, "    name ->%s<- (sp=%d)~", o->name, o->savePoint);
        }
        if (t->openList != nullptr) {
          outPrintf(nullptr, "(%s)  Open objects:~", id);
          for (auto* i = static_cast<DbOpenInstance*>(t->openList); i != nullptr; i = i->txnNext)
            outPrintf(nullptr, "(%s)    name ->%s<- (sp=%d)~", id, i->objP->name, i->savePoint);
        }
      }
      t = t->hashNext;
      if (t == head) break;
    }
  }
  pkReleaseMutex(&dbv->mutex);
  // Finding no transaction is not an error: the message is printed and the result is still 0.
  if (!found) outPrintf(nullptr, "(%s)  *** no transactions found ***~", id);
  return 0;
}

// ===========================================================================
// Scan position
// ===========================================================================

void TbSetScanPos(DbOpenInstance* instance, int32_t page, int32_t index) {
  // Page in the first four bytes, index in the next four, the layout tbGetScanInfo reads back. A
  // page of -1 means there is no position.
  DbPut32(instance->typeState, static_cast<uint32_t>(page));
  DbPut32(instance->typeState + 4, static_cast<uint32_t>(index));
}

// Gives the scan's page and index with that page's siblings. All four outputs are -1 without a
// position; if the page is damaged, page and index are still given and only the siblings stay -1.
void tbGetScanInfo(DbOpenInstance* instance, int32_t* page, int32_t* index, int32_t* leftSib, int32_t* rightSib) {
  *page = *index = *leftSib = *rightSib = -1;
  dbObjSLatch(instance);
  int32_t scanPage = static_cast<int32_t>(DbGet32(instance->typeState));
  if (scanPage != -1) {
    *page = scanPage;
    *index = static_cast<int32_t>(DbGet32(instance->typeState + 4));
    void* n = bufLatchChecked(static_cast<uint32_t>(scanPage), BUF_LATCH_SHARED);
    if (n != nullptr) {
      *leftSib = TbNodeLeftSib(n);
      *rightSib = TbNodeRightSib(n);
      bufUnlatch(static_cast<uint32_t>(scanPage), 0);
    }
  }
  dbObjUnlatch(instance);
}
