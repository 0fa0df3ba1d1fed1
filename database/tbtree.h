// tbtree: the B-tree tables of the database engine (server role). Every
// catalogue table is a B-tree whose nodes are database pages; keys and data
// arrive in the record form of the table interface (table/tb.h) and are
// compared with TbCmpKeyCols, never interpreted here. The table layer drives
// the insert and delete pairs, the descent and the node search; the object
// directory names the trees (database/db.h, "Objects"). See
// database/README.md ("B-tree tables").
#pragma once

#include <cstdint>

#include "database/log.h"
#include "kernel/strutil.h"

struct tmTxnDesc;
struct OutputStream;
struct ColumnVector;
struct DbTempBlock;
struct DbOpenInstance;

// ===========================================================================
// Node page layout
// ===========================================================================
// A node is a database page of objType 2. Bytes 40 to 67 are the node info,
// all little-endian; the data area is bytes 68 to 4083.

constexpr int TB_NODE_OFF_LEFTSIB = 40;       // int32, -1 none
constexpr int TB_NODE_OFF_RIGHTSIB = 44;      // int32, -1 none
constexpr int TB_NODE_OFF_CONTINUATION = 48;  // int32, always -1
constexpr int TB_NODE_OFF_NUMRECS = 52;       // int16
constexpr int TB_NODE_OFF_FREE = 54;          // int16, in units of the format
constexpr int TB_NODE_OFF_NEXTSLOT = 56;      // int16
constexpr int TB_NODE_OFF_PARTKEYLEN = 58;    // int16, bytes
constexpr int TB_NODE_OFF_LEVEL = 60;         // uint8
constexpr int TB_NODE_OFF_NUMCOLS = 61;       // uint8
constexpr int TB_NODE_OFF_KEYCOLS = 62;       // uint8
constexpr int TB_NODE_OFF_PARTCOLS = 63;      // uint8
constexpr int TB_NODE_OFF_DIROFF = 64;        // int16
constexpr int TB_NODE_OFF_NODEATTR = 66;      // uint8
constexpr int TB_NODE_DATA_OFFSET = 68;
constexpr int TB_NODE_MAX_WORDS = 1004;  // word format: 1004 words of 4 bytes
constexpr int TB_NODE_MAX_BYTES = 4016;  // byte format

constexpr uint8_t TB_NODEATTR_WORD = 0x80;
constexpr uint8_t TB_NODEATTR_TEMP = 0x40;

constexpr int32_t LVM_NULL_PAGE_ADDR = -1;

// Bytes of a string in whole words.
inline int TbLenW(int length) { return (length + 3) / 4; }

// The node info fields of a page frame.
int32_t TbNodeLeftSib(const void* node);
int32_t TbNodeRightSib(const void* node);
void TbNodeSetLeftSib(void* node, int32_t page);
void TbNodeSetRightSib(void* node, int32_t page);
int TbNodeNumRecs(const void* node);
int TbNodeFree(const void* node);
int TbNodeNextSlot(const void* node);
int TbNodePartKeyLen(const void* node);
int TbNodeLevel(const void* node);
void TbNodeSetLevel(void* node, int level);
int TbNodeNumCols(const void* node);
int TbNodeKeyCols(const void* node);
int TbNodePartCols(const void* node);
// Sets numCols, keyCols and partCols (after TbInitNode).
void TbNodeSetCols(void* node, int numCols, int keyCols, int partCols);
void TbNodeSetNumCols(void* node, int numCols);
int TbNodeDirOff(const void* node);
int TbNodeAttr(const void* node);
// 1 for a node in the word format.
int TbNodeIsWord(const void* node);
// 1 for a leaf: page type 8, or a root at level 0.
int TbNodeIsLeaf(const void* node);

// The capacities in the node's units.
int TbNodeMaxCapacity(const void* node);
int TbNodeCapacity(const void* node);
int TbNodeOccupancy(const void* node);
int TbNodeLowOccupancy(const void* node);

// Record i of the node: its key (as stored: without the partition key in a
// partitioned leaf) and data. Every offset and length is checked against the
// data area first; a damaged node is reported and stops the server.
const unsigned char* TbNodeKey(const void* node, int index, int* keyLen);
const unsigned char* TbNodeData(const void* node, int index, int* dataLen);
// Record `index`: its key (the result, with *keyLen) and its data, located
// and checked once.
const unsigned char* TbNodeRecord(const void* node, int index, int* keyLen, const unsigned char** data, int* dataLen);
// One record of a node as TbNodeRecord gives it.
struct TbRecordRef {
  const unsigned char* key;
  const unsigned char* data;
  int keyLen;
  int dataLen;
};
// Records `first`, first + step, ... (step 1 or -1) while inside the node,
// at most `max` of them, into `out`, each checked as TbNodeRecord checks it
// and the node's header once: the number given.
int TbNodeRecordRun(const void* node, int first, int step, int max, TbRecordRef* out);
// The partition key at the top of the data area (length 0: none).
const unsigned char* TbNodePartKey(const void* node, int* length);
// Sets (length > 0) or clears (0) the partition key of an empty node, with
// free and nextSlot for it.
void TbNodeSetPartKey(void* node, const unsigned char* key, int length);
// The child page of entry i of a non-leaf node.
int32_t TbNodeChild(const void* node, int index);

// ===========================================================================
// Node operations (none of them logs)
// ===========================================================================

// Formats an empty node in a page buffer; the caller sets the column counts.
void TbInitNode(void* page, int pageType, const char* tableName, int level, int wordFlag, int tempFlag);
// Places a record at `index` (the caller checked the room): its size in
// units.
int TbInsertInNode(void* node, int index, const unsigned char* key, int keyLen, const unsigned char* data,
                   int dataLen);
// Removes record `index`: the space freed in units.
int TbDeleteFromNode(void* node, int index);
// 1 when a record with an equal key exists (*index its position), else 0
// (*index where the key belongs; -1 in a partitioned leaf of a higher
// partition). `sortOrder`: one entry per key column, nonzero descending, or
// null.
int TbSearchInNode(const void* node, const unsigned char* key, int keyLen, const int* sortOrder, int* index);
// The structural check of a node page read from the volume (the buffer
// pool's read check): null when sound or not a node page, else the check
// that failed.
const char* TbCheckNodePage(const void* page);
// A node latched through bufLatchChecked: null (after a message) for a page
// that failed its read check or is not a node page.
void* TbLatchNode(uint32_t page, int latchMode);
// The leaf on the key's path, latched in `leafMode` (0 shared, 1 exclusive,
// 3 exclusive on a temporary page). A damaged page on the path gives a null
// *node (nothing left latched) and its number in *page.
void TbDescendTree(uint32_t rootPage, const unsigned char* key, int keyLen, const int* sortOrder, int leafMode,
                   uint32_t* page, void** node);
// TbDescendTree, and the tightest separator above the leaf on the path:
// the smallest key of the entries followed that were not the last of their
// node (`bound`, room for TB_HINT_BOUND_MAX bytes; *boundLen -1 when every
// entry followed was the last one). A key above the leaf's first record and
// below that separator takes the same path. 1 when a separator is too long
// to keep (*boundLen -2), else 0.
int TbDescendTreeBound(uint32_t rootPage, const unsigned char* key, int keyLen, const int* sortOrder, int leafMode,
                       uint32_t* page, void** node, unsigned char* bound, int* boundLen);
// The level-1 node on the key's path latched in `latchMode` with the search
// index; page 0, node null and index 0 when the root is a leaf or a page on
// the path is damaged.
void TbGetParent(uint32_t rootPage, const unsigned char* key, int keyLen, const int* sortOrder, int latchMode,
                 uint32_t pageHint, uint32_t* page, void** node, int* childIndex);
// Writes the node's damage report (TABLE ERROR 045 form) and stops the
// server with `identifier`.
void TbNodeDamaged(const void* node, const char* check, const char* identifier);
// Traces columns first..last of a column vector.
void TbDisplayCols(const char* tableName, const ColumnVector* vector, int first, int last, const char* label);

// ===========================================================================
// Insert and split, delete and merge
// ===========================================================================

enum TbTreeResult {
  TB_TREE_OK = 0,
  TB_TREE_DUPLICATE = 1,
  TB_TREE_NOT_FOUND = 2,
  TB_TREE_NO_PAGE = 4,
  TB_TREE_NO_LOG = 5,
  TB_TREE_SPLIT = 20,
  TB_TREE_SPLIT_UP = 22,
  TB_TREE_MERGE = 23,
  TB_TREE_MERGED_LEFT = 24,
  TB_TREE_MERGED_RIGHT = 25,
  TB_TREE_SHORT_BUFFER = 27,
  TB_TREE_DAMAGED = 28,  // a page on the path failed its read check
};

// Modes of TbDirectInsert and TbDirectDelete.
enum TbDirectMode { TB_MODE_UPDATE = 0, TB_MODE_COMPENSATION = 1, TB_MODE_TEMP = 2 };

constexpr int TB_HINT_BOUND_MAX = 2000;

// The leaf of a handle's last insert into a catalogue tree, tried first by
// its next insert: the page, its page Lsn when it was last seen (after that
// insert), and the separator above it on the path the descent took. The
// leaf is used only while its page Lsn is unchanged (no insert, delete,
// split, merge or free has touched it, so it still holds the same records
// and no other leaf took part of its key range) and the new key lies above
// its first record and below its last record or that separator, where the
// descent would find the same leaf. page -1: none (the initial state).
struct TbInsertHint {
  int32_t page;
  Lsn lsn;
  int boundLen;  // -1: no separator above the leaf
  uint8_t misses, skip;  // tries that failed in a row; inserts to go before the next try
  uint8_t used;          // 1 when the last insert went to the leaf without the descent
  unsigned char bound[TB_HINT_BOUND_MAX];
};
inline void TbInsertHintReset(TbInsertHint* hint) {
  hint->page = -1;
  hint->boundLen = -1;
  hint->misses = hint->skip = hint->used = 0;
}

// `hint` (null: none) is used only in TB_MODE_UPDATE; the tree's latching
// and log records are the same with it and without.
int TbDirectInsert(tmTxnDesc* tid, uint32_t rootPage, int mode, Lsn undoNextLsn, const unsigned char* key,
                   int keyLen, const unsigned char* data, int dataLen, int numCols, const int* sortOrder,
                   TbInsertHint* hint = nullptr);
// The record of `key` given new data in its leaf under one exclusive latch
// of the leaf: logged as the delete of the old record and the insert of the
// new one (so the usual undo and redo take and replay them as a pair), and
// no reader or writer of the tree ever finds the key without a record. The
// log room of both records is reserved first. 0; TB_TREE_NOT_FOUND;
// TB_TREE_SPLIT when the new record does not fit the leaf in the old one's
// place; TB_TREE_NO_LOG (no log room: nothing changed; a failed write of
// the insert leaves the key deleted, for the caller's rollback);
// TB_TREE_DAMAGED. The caller holds the table's shared latch; the tree must
// not be a temporary one.
int TbDirectReplace(tmTxnDesc* tid, uint32_t rootPage, const unsigned char* key, int keyLen,
                    const unsigned char* data, int dataLen, int numCols);
// `tempBlocks`: the list head of a temporary table's page blocks, null for a
// permanent table.
int TbSplitTree(tmTxnDesc* tid, DbTempBlock** tempBlocks, uint32_t rootPage, const unsigned char* key, int keyLen,
                int dataLen, const int* sortOrder);
int TbDirectDelete(tmTxnDesc* tid, uint32_t rootPage, int mode, Lsn undoNextLsn, const unsigned char* key,
                   int keyLen, void* buffer, int bufferLen, int* dataLen);
int TbMergeTree(tmTxnDesc* tid, uint32_t rootPage, const unsigned char* key, int keyLen);
// The records of one leaf that lie between two full keys of `keyCols`
// columns (`fromKey` at most the first, `toKey` at least the last, compared
// as the leaf's search compares them), at most `max` of them: the leaf where
// `fromKey` belongs, or the first leaf to its right that holds a record, is
// latched exclusively and its records from there deleted in order, each
// logged as a single delete (so the usual undo and redo restore and replay
// every one). *deleted: the records deleted; `lastKey` (room for
// TB_MAX_KEY_AND_DATA bytes) and *lastLen: the full key of the last one;
// *more 1 when the range may go on in the next leaf. 0, TB_TREE_MERGE (the
// leaf was left under-occupied: a merge along lastKey is due), TB_TREE_NO_LOG
// (the records deleted before it stand), TB_TREE_DAMAGED. The caller holds
// the table's shared latch; the tree must not be a temporary one.
int TbDeleteRangeInLeaf(tmTxnDesc* tid, uint32_t rootPage, int keyCols, const unsigned char* fromKey, int fromLen,
                        const unsigned char* toKey, int max, int* deleted, unsigned char* lastKey, int* lastLen,
                        int* more);

// ===========================================================================
// Log records (actions 16 to 25)
// ===========================================================================

enum TbLogAction {
  TB_ACTION_EXT_INSERT = 16,
  TB_ACTION_INT_INSERT = 17,
  TB_ACTION_EXT_DELETE = 18,
  TB_ACTION_INT_DELETE = 19,
  TB_ACTION_PART_INSERT = 20,
  TB_ACTION_PART_DELETE = 21,
  TB_ACTION_UPD_LEVEL = 22,
  TB_ACTION_UPD_LEFTSIB = 23,
  TB_ACTION_UPD_RIGHTSIB = 24,
  TB_ACTION_EXTEND_COLS = 25,
};
constexpr int TB_EXTERNAL_FIXED = 100;
constexpr int TB_INTERNAL_FIXED = 60;
constexpr int TB_LEVEL_RECORD = 60;
constexpr int TB_SIB_RECORD = 64;
// More records than this in one Internal record are assembled in one piece.
constexpr int TB_INTERNAL_VECTOR_MAX = 250;

int TbLogExternal(tmTxnDesc* tid, uint32_t root, int action, uint32_t page, void* leaf, int index, Lsn* lsn);
void TbCompExternal(tmTxnDesc* tid, uint32_t root, int action, uint32_t page, void* leaf, int index, Lsn undoNext,
                    Lsn* lsn);
void TbLogInternal(tmTxnDesc* tid, int action, uint32_t page, void* node, int first, int count, Lsn* lsn);
void TbCompInternal(tmTxnDesc* tid, int action, uint32_t page, void* node, int first, int count, Lsn undoNext,
                    Lsn* lsn);
void TbLogPartitionKey(tmTxnDesc* tid, int action, uint32_t page, void* node, Lsn* lsn);
void TbCompPartitionKey(tmTxnDesc* tid, int action, uint32_t page, void* node, Lsn undoNext, Lsn* lsn);
void TbLogSibUpdate(tmTxnDesc* tid, int action, uint32_t page, void* node, int32_t before, int32_t after,
                    Lsn* lsn);
void TbCompSibUpdate(tmTxnDesc* tid, int action, uint32_t page, void* node, int32_t value, Lsn undoNext, Lsn* lsn);
void TbLogLevelUpdate(tmTxnDesc* tid, uint32_t page, void* node, int before, int after, Lsn* lsn);
void TbCompLevelUpdate(tmTxnDesc* tid, uint32_t page, void* node, int value, Lsn undoNext, Lsn* lsn);
int TbLogExtendCols(tmTxnDesc* tid, uint32_t page, void* node, int added, Lsn* lsn);
// The Internal body from offset 60 for records first..first+count-1 into
// `buffer`: the end of what was written.
unsigned char* DumpRecords(unsigned char* buffer, const void* node, int first, int count);

// Redo handlers (the page latched exclusively; the caller sets pageLsn) and
// undo handlers of the record-action table. A record whose index, counts or
// lengths do not fit the record or the node stops the server.
void TbRedoExternal(const unsigned char* record, int length, unsigned char* page);
void TbRedoInternal(const unsigned char* record, int length, unsigned char* page);
void TbRedoPartitionKey(const unsigned char* record, int length, unsigned char* page);
void TbRedoSibUpdate(const unsigned char* record, int length, unsigned char* page);
void TbRedoLevelUpdate(const unsigned char* record, int length, unsigned char* page);
void TbRedoExtendCols(const unsigned char* record, int length, unsigned char* page);
void TbUndoExternal(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
void TbUndoInternal(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
void TbUndoPartitionKey(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
void TbUndoSibUpdate(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
void TbUndoLevelUpdate(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
// Trace summaries of the bodies into `text` (at least 128 bytes).
char* TbFmtExternal(const unsigned char* record, int length, char* text);
char* TbFmtInternal(const unsigned char* record, int length, char* text);
char* TbFmtPartitionKey(const unsigned char* record, int length, char* text);
char* TbFmtLevelUpdate(const unsigned char* record, int length, char* text);
char* TbFmtSibUpdate(const unsigned char* record, int length, char* text);
char* TbFmtExtendCols(const unsigned char* record, int length, char* text);

// ===========================================================================
// Verification and record lookup
// ===========================================================================

// The running statistics are the kernel's Sample records.
struct TbVerifyStats {
  int32_t height;
  int32_t leafNodes;
  int32_t nonLeafNodes;
  int32_t emptyLeafNodes;
  int32_t emptyNonLeafNodes;
  int32_t leafRecords;
  int32_t nonLeafRecords;
  Statistic recordsPerLeaf;
  Statistic recordsPerNonLeaf;
  Statistic leafFill;
  Statistic nonLeafFill;
  Statistic leafRecordLength;
  Statistic nonLeafRecordLength;
  Statistic leafKeyLength;
  Statistic nonLeafKeyLength;
  Statistic partKeyLength;
};

// 0 when the tree of the open table is sound, 14 when a fault was found.
int tbVerify(DbOpenInstance* instance, int verbose, TbVerifyStats* stats);
// The same walk from a root page with the table's name and sort order.
int TbVerifyRoot(const char* tableName, uint32_t rootPage, const int* sortOrder, int verbose,
                 TbVerifyStats* stats);
// Print modes 0 EBCDIC, 1 ASCII, 2 hexadecimal.
void tbShowNode(OutputStream* stream, uint32_t page, int printMode, int headerOnly);
// The table name (30 bytes) and key columns of record `index` of leaf
// `page`: 0; 7 bad index; 9 not a readable leaf; TB_DAMAGED (18) the page
// failed its read check when it was read; 28 the buffer or the vector
// is too short for the key columns.
constexpr int TB_RECINFO_SHORT_BUFFER = 28;
// The vector holds at least the table's key column count of elements.
int tbGetRecordInfo(uint32_t page, int index, char* tableName, ColumnVector* vector, void* buffer, int bufferLen);
// The database transactions of the thread whose number is the first field of
// the context record, for the diagnostic context report: 0, or -1 without a
// database or when its mutex stays busy.
int dbReportContext(const int32_t* context);
// The scan position of an open table: the table layer keeps its scan's
// current leaf page (-1 for none) and index in the instance's type state
// through TbSetScanPos. tbGetScanInfo gives them and the leaf's siblings (all
// four -1 when the instance has no scan page).
void TbSetScanPos(DbOpenInstance* instance, int32_t page, int32_t index);
void tbGetScanInfo(DbOpenInstance* instance, int32_t* page, int32_t* index, int32_t* leftSib, int32_t* rightSib);

// ===========================================================================
// Table pre-fetch (tb_prefetch.cpp)
// ===========================================================================

// The table layer's start-up: the request queue (anchor slot 23) and the
// thread "TbPrefetchThread": 0, or -1 after a diagnostic. Nothing with
// NOBUFPREFETCH set; a second call keeps what the first built.
int TbInit();
// Queues a look-ahead of `pageCount` leaf positions from `key` (direction 0
// right, 1 left) in the tree of `rootPage`, for trees of four or more
// levels. Advisory: nothing is reported.
void TbPrefetch(uint32_t rootPage, const unsigned char* key, int keyLength, uint32_t pageHint, int pageCount,
                int direction, int sortCount, const int* sortOrder);
// Drops the queued requests of `rootPage` after the thread has finished the
// request it walks.
void TbKillPrefetch(uint32_t rootPage);
// The root entries of the request hash (under the queue's mutex).
struct TbPrefetchRoot;
TbPrefetchRoot* HashFindPrefetch(uint32_t rootPage);
void HashInsertPrefetch(TbPrefetchRoot* entry);
// Tests: the requests of a root still queued, and a wait until the thread
// has walked every queued request.
int TbPrefetchQueued(uint32_t rootPage);
void TbPrefetchWaitIdle();
