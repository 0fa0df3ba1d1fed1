// The database load (LOADDB): a reader thread reads the dump stream in blocks,
// a loader thread cuts the blocks into records, checks each before it is
// used and sorts them into one queue per object, and four to ten picker
// threads insert all records of one object at a time, with recovery logging
// off for the whole load.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/buf.h"
#include "database/bv.h"
#include "database/db.h"
#include "database/log.h"
#include "database/tbcol.h"
#include "dbbackup/dl_int.h"
#include "dbbackup/ic_copy.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

// Restores a whole database, or one table of it, from a dump stream. dlLoad prepares the control
// record, the queue and the input; RunLoad then switches logging off, starts the threads, waits
// for the end of the data and switches logging back on. Blocks go from reader to loader by
// swapping the record's two buffers, with request and bufferReady as hand-over flags under
// parm->mutex. Cutter splits the blocks, HandleRecord checks and routes each record, and
// QueueRecord copies it for the pickers. Failures travel in streamRc and workerRc, which RunLoad
// turns into the result once the threads are joined.
int DlStartDeviceClass(DlDumpParm* parm, int failMessage, int failResult);
// A non-null result means failure: dlLoad puts it into message 599 and does not start the load.
const char* DlResolveVolumes(DlDumpParm* parm);
slist DlCopyList(slist list);

namespace {

// Bounds the distinct objects that can have records waiting or a picker at work at the same time.
// With all 200 slots named, QueueRecord waits until a picker gives one up.
constexpr int kQueues = 200;
// Size of the element pool, which bounds the memory of the load: 1000 records of up to 4131 bytes
// come to about 4 MB. When the pool is empty the loader waits, and the reader then waits for the
// loader's next request.
constexpr int kElements = 1000;
constexpr int kFirstPickers = 4;
constexpr int kMostPickers = 10;
// A threshold, not a limit: InsertRecordChain commits only between records. With 40 rows in each
// record the commit comes after the second record, at 80 rows.
constexpr int kRowsPerTxn = 64;
constexpr int kRunsPerTxn = 500;
constexpr int kPagesPerTxn = 32;
// Longest key of a row with the record's prefix included. DlCheckTableRecord enforces it before a
// record is queued, and InsertRecordChain relies on it for its key buffer.
constexpr int kMaxKey = 1996;
constexpr int kMaxData = 2000;

// One queued record. Elements are allocated once and then move between the free list, an object's
// queue and the picker that works on them.
struct Element {
  Element* next;
  int length;
  // A copy of the record, because the block it was cut from goes back to the reader for a later
  // read.
  unsigned char record[DL_MAX_STREAM_RECORD + 1];
};

struct ObjectQueue {
  // An empty name marks a free slot, so a queued object's name must never be empty; PrintableName
  // sees to that.
  char name[32];
  // Set while a picker holds the object. Other pickers pass over such a queue, so two of them
  // never insert into the same object at once.
  int inUse;
  int count;
  Element* head;
  Element* tail;
};

// The state shared by the loader, the pickers and RunLoad's wait loop, guarded by its own mutex.
// Nowhere in this file is that mutex held together with parm->mutex: each path releases one before
// it takes the other, so the two cannot deadlock. Keep it that way.
struct InsertQueue {
  MutexHandle mutex;
  // Records waiting in all the queues together. Chains a picker has already taken are no longer
  // counted.
  int queued;
  int waiting;
  // Says that a scan for a free queue is worth making. QueueRecord raises it and a picker whose
  // scan finds nothing clears it, so that idle pickers sleep while the waiting records all belong
  // to held objects.
  int workAvailable;
  ConditionHandle cond;
  ConditionHandle endCond;  // the monitor's wake at the end of the data
  ObjectQueue queues[kQueues];
  Element* freeList;
  int endOfData;
  // Pickers alive, counted by the threads themselves at their start and end. QueueRecord uses it
  // to tell a full queue from one that nobody will empty any more.
  int running;
};

// Passed to the loader and the pickers alike. The pickers read just parm and queue; the other
// members belong to the loader thread, which keeps its place and its decisions in them from one
// record to the next.
struct LoaderParms {
  DlDumpParm* parm;
  InsertQueue* queue;
  int trailerSeen;
  // Name of the table refused last, so that a run of records of one unknown table gives message
  // 4020 once and not for each record.
  std::string refusedTable;
  // Set once the existing table has been dealt with in a load of one table, so that later records
  // of it do not delete the rows just loaded.
  int deletedSelected;
  // The version of the stream's first record (-1 before it), and where
  // the next record begins in the stream.
  int version = -1;
  // Counts whole records, check values included, so it is a true position in the stream.
  // HandleRecord moves it on only after a record has passed its checks, which lets Damaged report
  // where the bad record begins.
  int64_t offset = 0;
};

// Builds the queue with its pool of elements. Too little memory for all 1000 is accepted and only
// makes the loader wait more often; null comes back when the queue itself or even one element
// cannot be had.
InsertQueue* AllocObjectInsertQueue() {
  auto* q = static_cast<InsertQueue*>(PK_ALLOC(sizeof(InsertQueue)));
  if (q == nullptr) {
    outMsgf(132, "dlload.c", __LINE__, "ObjectInsertionQueue", static_cast<int>(sizeof(InsertQueue)));
    return nullptr;
  }
  // Zeroing makes every slot name empty, every list null and every count 0, which is the valid
  // empty state. It has to come before the mutex and the conditions are created.
  std::memset(q, 0, sizeof *q);
  int got = 0;
  for (int i = 0; i < kElements; ++i) {
    auto* e = static_cast<Element*>(PK_ALLOC(sizeof(Element)));
    if (e == nullptr) {
      outMsgf(132, "dlload.c", __LINE__, "RecordQueueElement", static_cast<int>(sizeof(Element)));
      break;
    }
    e->next = q->freeList;
    q->freeList = e;
    ++got;
  }
  if (got == 0) {
    PK_FREE(q);
    return nullptr;
  }
  if (got < kElements) TRACE(TR_DBDUMP, "Using less than the best nuber of records queue elements\n");
  pkCreateMutex(&q->mutex);
  pkCreateCondition(&q->cond);
  pkCreateCondition(&q->endCond);
  return q;
}

void FreeChain(Element* e) {
  while (e != nullptr) {
    Element* next = e->next;
    PK_FREE(e);
    e = next;
  }
}

// Frees elements wherever a stopped load left them, in the queues as well as on the free list. No
// thread may still use the queue, so RunLoad joins them all before dlLoad comes here.
void DestroyObjectInsertQueue(InsertQueue* q) {
  if (q == nullptr) return;
  for (ObjectQueue& o : q->queues) FreeChain(o.head);
  FreeChain(q->freeList);
  pkDestroyCondition(&q->endCond);
  pkDestroyCondition(&q->cond);
  pkDestroyMutex(&q->mutex);
  PK_FREE(q);
}

int Commit(DlDumpParm* parm, tmTxnDesc* t) {
  char tid[TM_TSN_TEXT_SIZE] = {};
  // The transaction's text is taken before tmEnd, since the messages below need it after the
  // descriptor has been given up.
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED)
    outMsgf(2184, tid, parm->commandName);
  else
    outMsgf(107, "dlload.c", __LINE__, tid);
  // Callers return at once on this code and do not abort: the transaction was ended by tmEnd
  // either way.
  return DL_TXN_FAILED;
}

int Begin(tmTxnDesc** t, const char* text) {
  *t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, t) != TM_OK || *t == nullptr) {
    OUT_DIAG("%s", text);
    return DL_TXN_FAILED;
  }
  return 0;
}

// A load's transaction in which the database takes part: 0, DL_TXN_FAILED
// when it could not begin, or DL_NO_MEMORY after message 4010.
int BeginLoadTxn(tmTxnDesc** t) {
  if (Begin(t, "LOADDB: Unable to begin a database transaction.~") != 0) return DL_TXN_FAILED;
  if (dbParticipate(*t) != 0) {
    tmAbort(*t);
    outMsgf(4010, "");
    return DL_NO_MEMORY;
  }
  return 0;
}

// Reads the name from the place its record type gives it: a 16-bit length and offset 28 for a
// table, a 32-bit length and offset 36 for a bit vector. Tracing calls this before the record's
// contents are checked, which is why the length is cut to DL_MAX_NAME.
std::string RecordName(const unsigned char* rec, int type) {
  if (type == DL_REC_TABLE) {
    int l = DlGet16(rec + DL_TB_NAMELEN);
    if (l > DL_MAX_NAME) l = DL_MAX_NAME;
    return std::string(reinterpret_cast<const char*>(rec + DL_TB_NAME), static_cast<size_t>(l));
  }
  uint32_t l = DlGet32(rec + DL_BV_NAMELEN);
  if (l > DL_MAX_NAME) l = DL_MAX_NAME;
  return std::string(reinterpret_cast<const char*>(rec + DL_BV_NAME), l);
}

// Accepts 1 to 29 printable ASCII characters. The queues and table calls use names as C strings
// and take an empty name for a free slot, so a zero byte or a zero length must not get through.
bool PrintableName(const unsigned char* name, int length) {
  if (length < 1 || length > DL_MAX_NAME) return false;
  for (int i = 0; i < length; ++i)
    if (name[i] < 0x20 || name[i] > 0x7E) return false;
  return true;
}

// ===========================================================================
// Table creation and the table calls of the load
// ===========================================================================

// A call's code for a full database (`dbFull`) or log (`logFull`):
// DL_NO_DB_SPACE after message 4019 or DL_NO_LOG_SPACE after message 4018;
// 0 for any other code.
int SpaceShortage(int rc, int dbFull, int logFull) {
  if (rc == dbFull) {
    outMsgf(4019, "");
    return DL_NO_DB_SPACE;
  }
  if (rc == logFull) {
    outMsgf(4018, "");
    return DL_NO_LOG_SPACE;
  }
  return 0;
}

// Creates the table with the column counts the stream's record carries. Each failure gives its
// message here; ending the transaction is left to the caller.
int DlCreateTable(tmTxnDesc* t, const char* name, int cols, int keyCols, int partCols) {
  int rc = tbCreate(t, name, cols, keyCols, partCols);
  if (rc == 0) return 0;
  if (rc == TB_NO_MEMORY) {
    outMsgf(4010, "");
    return DL_NO_MEMORY;
  }
  if (int full = SpaceShortage(rc, TB_DB_FULL, TB_LOG_FULL); full != 0) return full;
  outMsgf(100, "dlutil.c", __LINE__, rc, name);
  return DL_FAILED;
}

int DlOpenTable(tmTxnDesc* t, const char* name, TableHandle** h) {
  int rc = tbOpen(t, name, h);
  if (rc == 0) return 0;
  if (rc == TB_NO_MEMORY) {
    outMsgf(4010, "");
    return DL_NO_MEMORY;
  }
  // No message here, as a missing table is an ordinary case: InsertRecordChain creates it and
  // opens it again.
  if (rc == TB_NO_TABLE) return DL_NOT_FOUND;
  outMsgf(101, "dlutil.c", __LINE__, rc, name);
  return DL_FAILED;
}

// ===========================================================================
// Table removal (a load of one table)
// ===========================================================================

int DeleteTable(DlDumpParm* parm) {
  const char* name = parm->tableName;
  // The object directory lists the other objects, so it is refused before anything is touched.
  if (std::strcmp(name, "$Object_Directory$") == 0) {
    outMsgf(4009, parm->commandName, name);
    return DL_DIRECTORY;
  }
  const int32_t smps = dbGetSmpCount();
  tmTxnDesc* t = nullptr;
  if (int rc = BeginLoadTxn(&t); rc != 0) return rc;
  int freed = 0;
  int total = 0;
  for (int32_t s = 0; s < smps; ++s) {
    // Each space map covers 1024 pages and is itself the first of them, so map s lies at page s *
    // 1024.
    const auto smpAddr = static_cast<uint32_t>(s) * 1024;
    auto* smp = static_cast<unsigned char*>(bufLatch(smpAddr, BUF_LATCH_SHARED));
    const auto seq = static_cast<int32_t>(DlGet32(smp + 40));
    // The map carries its own number. A mismatch means the page is not the map expected, and its
    // bits must not be used to choose pages to free.
    if (seq != s) {
      OUT_DIAG("Sequence number mismatch for SMP page addr %d; HeaderSmpNum = %d, Expected = %d.~",
               static_cast<int>(smpAddr), seq, s);
      bufUnlatch(smpAddr, 0);
      tmAbort(t);
      return DL_FAILED;
    }
    unsigned char map[128];
    // Working from a copy lets the map be unlatched before the pages are latched and freed, so its
    // latch is not held across dbFreePage.
    std::memcpy(map, smp + 72, sizeof map);
    bufUnlatch(smpAddr, 0);
    // Bit 0 is the map page itself and is left out. Bits count from the high end of each byte:
    // page 2053 belongs to the map at 2048 as bit 5, tested as map[0] & 0x04.
    for (int bit = 1; bit < 1024; ++bit) {
      if ((map[bit / 8] & (0x80 >> (bit % 8))) == 0) continue;
      const uint32_t pageAddr = smpAddr + static_cast<uint32_t>(bit);
      auto* page = static_cast<unsigned char*>(bufLatch(pageAddr, BUF_LATCH_EXCLUSIVE));
      const int type = page[DB_PAGE_PAGETYPE_OFFSET];
      char owner[DB_PAGE_OBJNAME_SIZE];
      DbPageGetObjName(page, owner);
      // Page type, object type and owner name must all match, and they are read under the
      // exclusive latch that dbFreePage then works under. Pages of other objects are released
      // unchanged.
      if ((type == DB_TBLEAF_PAGE || type == DB_TBINTERNAL_PAGE || type == DB_TBROOT_PAGE) &&
          page[DB_PAGE_OBJTYPE_OFFSET] == DB_OBJ_TABLE && std::strcmp(owner, name) == 0) {
        int rc = dbFreePage(t, pageAddr, page);
        bufUnlatch(pageAddr, rc == 0 ? 1 : 0);
        if (rc != 0) {
          tmAbort(t);
          if (rc == 2) {
            outMsgf(4018, "");
            return DL_NO_LOG_SPACE;
          }
          OUT_DIAG("Unexpected error (%d) freeing database page %d~", rc, static_cast<int>(pageAddr));
          return DL_FAILED;
        }
        ++total;
        // Keeps each transaction small. A table of 70 pages is committed after pages 32 and 64,
        // and the last 6 go into the transaction that destroys the object.
        if (++freed == kPagesPerTxn) {
          TRACE(TR_DBDUMP, "Deleted %d entries for %s.\n", total, name);
          if (Commit(parm, t) != 0) return DL_TXN_FAILED;
          if (int rc = BeginLoadTxn(&t); rc != 0) return rc;
          freed = 0;
        }
      } else {
        bufUnlatch(pageAddr, 0);
      }
    }
  }
  // The object is destroyed last, in the transaction that still holds the last pages freed, so the
  // two are committed or undone together.
  dbObjDesc* desc = nullptr;
  int rc = dbDestroyObject(t, name, &desc);
  switch (rc) {
    case DB_OBJ_OK:
      TRACE(TR_DBDUMP, "Deleted object %s (%d entries) - ready for re-load.\n", name, total);
      return Commit(parm, t);
    case DB_OBJ_NO_LOG_SPACE:
      tmAbort(t);
      outMsgf(4018, "");
      return DL_NO_LOG_SPACE;
    case DB_OBJ_NO_MEMORY:
      tmAbort(t);
      outMsgf(4010, "");
      return DL_NO_MEMORY;
    case DB_OBJ_NOT_FOUND:
      // Nothing of the table was there: it is created from the stream.
      if (total == 0) {
        tmAbort(t);
        return 0;
      }
      // Pages were found under this name but no object: the database contradicts itself, so the
      // load of this table is given up and not treated as a new table.
      tmAbort(t);
      outMsgf(4008, parm->commandName, name);
      return DL_NOT_FOUND;
    case DB_OBJ_IN_USE:
      tmAbort(t);
      outMsgf(4009, parm->commandName, name);
      return DL_DIRECTORY;
    default:
      tmAbort(t);
      OUT_DIAG("Unexpected error (%d) deleting object %s~", rc, name);
      return DL_FAILED;
  }
}

// ===========================================================================
// Inserts of the pickers
// ===========================================================================

void AddCounts(DlDumpParm* parm, int64_t rows, int64_t tables, int64_t skipped, int64_t bad, int64_t bv) {
  pkAcquireMutex(&parm->mutex);
  parm->rows += rows;
  parm->tablePages += tables;
  parm->skippedRows += skipped;
  parm->badRecords += bad;
  parm->bvPages += bv;
  pkReleaseMutex(&parm->mutex);
}

// Inserts a chain of records that all belong to one table, creating or widening the table if
// needed. The records were checked by DlCheckTableRecord before they were queued, so lengths are
// used here without further tests. On failure the open transaction is aborted, while those already
// committed stay. The chain remains the caller's, which returns its elements to the pool.
int InsertRecordChain(DlDumpParm* parm, const char* table, Element* chain) {
  tmTxnDesc* t = nullptr;
  if (Begin(&t, "LOADDB: Unable to begin a database transaction.~") != 0) return DL_TXN_FAILED;
  TableHandle* h = nullptr;
  int tableCols = 0, tableKeys = 0, tableParts = 0;
  int inTxn = 0;
  std::vector<unsigned char> key(static_cast<size_t>(kMaxKey) * 2 + 16);
  TRACE(TR_DBDUMP, "%s: Table %s\n", parm->commandName, table);
  for (Element* e = chain; e != nullptr; e = e->next) {
    const unsigned char* rec = e->record;
    const int n = DlGet16(rec + DL_TB_ENTRIES);
    const int cols = rec[DL_TB_COLS], keyCols = rec[DL_TB_KEYCOLS], partCols = rec[DL_TB_PARTCOLS];
    const int nameLength = DlGet16(rec + DL_TB_NAMELEN);
    const int prefixLength = DlGet16(rec + DL_TB_PREFIXLEN);
    AddCounts(parm, 0, 1, 0, 0, 0);
    // True for the first record and again after each commit, because the table is opened anew in
    // every transaction.
    if (h == nullptr) {
      int rc = DlOpenTable(t, table, &h);
      if (rc == DL_NOT_FOUND) {
        TRACE(TR_DBDUMP, "%s: Table %s does not exists; It will be created.\n", parm->commandName, table);
        rc = DlCreateTable(t, table, cols, keyCols, partCols);
        if (rc == 0) rc = DlOpenTable(t, table, &h);
      }
      if (rc != 0) {
        tmAbort(t);
        return rc;
      }
      tbGetAttr(h, &tableCols, &tableKeys, &tableParts);
      TRACE(TR_DBDUMP, "%s: nCol=%d, curNCols=%d, keyColsInTable=%d, partColsInTable=%d\n", parm->commandName, cols,
            tableCols, tableKeys, tableParts);
      // The dump may come from a table with more columns than the one here. With 10 columns in the
      // record and 8 in the table, two are added before the first insert.
      if (tableCols < cols) {
        rc = tbExtend(h, cols - tableCols);
        if (rc != 0) {
          tmAbort(t);
          return rc == TB_LOG_FULL ? DL_NO_LOG_SPACE : DL_FAILED;
        }
        tableCols = cols;
      }
    }
    // Key and partitioning columns cannot be adapted as the others can. The record is counted as
    // skipped, which keeps the summary comparison in RunLoad right, and the load goes on with the
    // next one.
    if (keyCols != tableKeys || partCols != tableParts) {
      OUT_DIAG("Group %d (objName %s) corrupted (numRecs=%d).\n", static_cast<int>(DlGet32(rec + DL_OFF_SEQ)), table,
               n);
      OUT_DIAG("Bad column counts:  numCols=%d, keyCols=%d, partCols=%d, colsInTable=%d, keyColsInTable=%d, "
               "partColsInTable=%d\n",
               cols, keyCols, partCols, tableCols, tableKeys, tableParts);
      AddCounts(parm, 0, 0, n, 0, 0);
      continue;
    }
    // After the fixed part come the name, the common key prefix, n descriptors of 4 bytes (key
    // length, data length) and the rows. With a 10-byte name, a 6-byte prefix and 2 rows, the
    // prefix is at 38, the descriptors at 44 and the first key at 52.
    const unsigned char* prefix = rec + DL_TB_NAME + nameLength;
    const unsigned char* descriptors = prefix + prefixLength;
    const unsigned char* at = descriptors + 4 * n;
    for (int i = 0; i < n; ++i) {
      const int k = DlGet16(descriptors + 4 * i);
      const int d = DlGet16(descriptors + 4 * i + 2);
      // An entry with key length 0 holds no row. The check made sure that its data length is 0
      // too, so there are no bytes to step over.
      if (k == 0) continue;
      // The dump stores the shared start of the keys once for each record, so the full key is put
      // together here: a 6-byte prefix and a 20-byte rest go in as one key of 26 bytes.
      if (prefixLength > 0) std::memcpy(key.data(), prefix, static_cast<size_t>(prefixLength));
      std::memcpy(key.data() + prefixLength, at, static_cast<size_t>(k));
      const unsigned char* data = at + k;
      at += k + d;
      int rc = tbInsertDirect(h, key.data(), prefixLength + k, data, d);
      if (rc == TB_DUPLICATE) {
        // The dumped row replaces the one the table holds.
        rc = tbDeleteDirect(h, key.data(), prefixLength + k);
        if (rc == 0) rc = tbInsertDirect(h, key.data(), prefixLength + k, data, d);
      }
      if (rc != 0) {
        outMsgf(102, "dlload.c", __LINE__, rc, table);
        AddCounts(parm, 0, 0, 0, 1, 0);
        tmAbort(t);
        // A table call's positive code is passed on as it is and others become DL_FAILED. The sign
        // matters: the other pickers stop early just for a positive workerRc.
        return rc > 0 ? rc : DL_FAILED;
      }
    }
    AddCounts(parm, n, 0, 0, 0, 0);
    inTxn += n;
    // Checked after a whole record, so a record's rows are never split between two transactions.
    if (inTxn >= kRowsPerTxn) {
      if (Commit(parm, t) != 0) return DL_TXN_FAILED;
      if (Begin(&t, "LOADDB: Unable to begin a database transaction.~") != 0) return DL_TXN_FAILED;
      h = nullptr;
      inTxn = 0;
    }
  }
  return Commit(parm, t);
}

// Makes sure that the bit vector exists before bits are set in it, in a transaction of its own.
// The new object is thus committed even if the dumped range has no bit set.
int ExistsBVObject(DlDumpParm* parm, const char* name, int32_t bits) {
  tmTxnDesc* t = nullptr;
  if (Begin(&t, "Unable to begin database transaction.~") != 0) return DL_TXN_FAILED;
  DbOpenInstance* inst = nullptr;
  if (bvOpen(t, name, &inst) == 0) return Commit(parm, t);
  int rc = bvCreate(t, name, bits);
  switch (rc) {
    case BV_OK: return Commit(parm, t);
    // The name being taken is no failure here: the bvOpen in SetbvRanges settles whether the
    // object can be used.
    case BV_NAME_IN_USE: tmAbort(t); return 0;
    case BV_NO_MEMORY: tmAbort(t); outMsgf(4010, ""); return DL_NO_MEMORY;
    case BV_NO_DB_SPACE: tmAbort(t); outMsgf(4019, ""); return DL_NO_DB_SPACE;
    case BV_NO_LOG_SPACE: tmAbort(t); outMsgf(4018, ""); return DL_NO_LOG_SPACE;
    default:
      tmAbort(t);
      OUT_DIAG("Error %d creating bit vector %s.~", rc, name);
      return DL_FAILED;
  }
}

// Sets the bits of one record, run by run rather than bit by bit. If first is 1000 and the map
// begins 0x1F 0x00, the run is bits 3 to 7 and the call is bvSet(inst, 1003, 5).
int SetbvRanges(DlDumpParm* parm, const unsigned char* rec) {
  const std::string name = RecordName(rec, DL_REC_BITVECTOR);
  const auto bits = static_cast<int32_t>(DlGet32(rec + DL_BV_CAPACITY));
  const auto first = static_cast<int32_t>(DlGet32(rec + DL_BV_FIRSTBIT));
  const auto count = static_cast<int32_t>(DlGet32(rec + DL_BV_BITCOUNT));
  int rc = ExistsBVObject(parm, name.c_str(), bits);
  if (rc != 0) return rc;
  const unsigned char* map = rec + DL_BV_NAME + DlGet32(rec + DL_BV_NAMELEN);
  auto isSet = [&](int32_t j) { return (map[j / 8] & (0x80 >> (j % 8))) != 0; };
  tmTxnDesc* t = nullptr;
  DbOpenInstance* inst = nullptr;
  int runs = 0;
  for (int32_t j = 0; j < count;) {
    if (!isSet(j)) {
      ++j;
      continue;
    }
    int32_t end = j;
    while (end < count && isSet(end)) ++end;
    // The transaction begins only when a run is found, so a map without set bits costs nothing
    // more. It also reopens the object after each commit below.
    if (t == nullptr) {
      if (Begin(&t, "Unable to begin database transaction.~") != 0) return DL_TXN_FAILED;
      rc = bvOpen(t, name.c_str(), &inst);
      if (rc != 0) {
        tmAbort(t);
        if (rc == BV_NO_LOG_SPACE) {
          outMsgf(4018, "");
          return DL_NO_LOG_SPACE;
        }
        OUT_DIAG("Error %d opening bit vector object map %s~", rc, name.c_str());
        return DL_FAILED;
      }
    }
    rc = bvSet(inst, first + j, end - j);
    if (rc != 0) {
      tmAbort(t);
      if (int full = SpaceShortage(rc, BV_NO_DB_SPACE, BV_NO_LOG_SPACE); full != 0) return full;
      OUT_DIAG("Error %d setting bits in bit vector object %s.~", rc, name.c_str());
      return DL_FAILED;
    }
    j = end;
    if (++runs == kRunsPerTxn) {
      rc = Commit(parm, t);
      // Null tells the next run to begin a new transaction, and the return at the end that nothing
      // is left to commit. Without it the ended transaction would be used again.
      t = nullptr;
      runs = 0;
      if (rc != 0) return rc;
    }
  }
  return t != nullptr ? Commit(parm, t) : 0;
}

// ===========================================================================
// Queues
// ===========================================================================

// The chain at *last given back to the queue's free list (its mutex held);
// *last ends null.
void ReturnElements(InsertQueue* q, Element** last) {
  while (*last != nullptr) {
    Element* next = (*last)->next;
    (*last)->next = q->freeList;
    q->freeList = *last;
    *last = next;
  }
}

// Puts a copy of the record at the end of its object's queue. It needs a free element and a slot,
// and waits while either is lacking. It returns 0, the workers' failure code, or DL_LEFT_QUEUED
// when no picker runs. Neither mutex may be held by the caller.
int QueueRecord(DlDumpParm* parm, InsertQueue* q, const std::string& name, const unsigned char* rec, int length) {
  pkAcquireMutex(&q->mutex);
  for (;;) {
    if (q->freeList != nullptr) {
      int slot = -1;
      // The whole table is searched for the name before a free slot is taken. Taking the first
      // free slot at once could give an object two queues, and then two pickers.
      for (int i = 0; i < kQueues; ++i)
        if (q->queues[i].name[0] != '\0' && name == q->queues[i].name) {
          slot = i;
          break;
        }
      if (slot < 0)
        for (int i = 0; i < kQueues; ++i)
          if (q->queues[i].name[0] == '\0') {
            slot = i;
            std::snprintf(q->queues[i].name, sizeof q->queues[i].name, "%s", name.c_str());
            break;
          }
      if (slot >= 0) {
        Element* e = q->freeList;
        q->freeList = e->next;
        e->next = nullptr;
        e->length = length;
        std::memcpy(e->record, rec, static_cast<size_t>(length));
        ObjectQueue& o = q->queues[slot];
        // Taken before the count goes up: it tells whether the queues were all empty.
        const int before = q->queued;
        if (o.tail != nullptr)
          o.tail->next = e;
        else
          o.head = e;
        o.tail = e;
        o.count += 1;
        q->queued += 1;
        // A record for a held object does not wake anyone while others are queued, because its
        // picker looks at that queue again by itself. A record for a free object, or the first
        // into empty queues, does raise the flag.
        if (o.inUse == 0 || before == 0) q->workAvailable = 1;
        if (q->waiting > 0 && q->workAvailable != 0) pkBroadcastCondition(&q->cond);
        pkReleaseMutex(&q->mutex);
        return 0;
      }
    }
    // No room: the pickers must catch up, unless none runs any more.
    if (q->running == 0) {
      // With no picker left, neither an element nor a slot would ever come back and the wait would
      // not end.
      pkReleaseMutex(&q->mutex);
      return DL_LEFT_QUEUED;
    }
    // Wakes sleeping pickers, then lets go of the queue so that they can return elements. The loop
    // starts over after the delay, because slots may have changed hands in the meantime.
    pkBroadcastCondition(&q->cond);
    pkReleaseMutex(&q->mutex);
    pkAcquireMutex(&parm->mutex);
    const int failed = parm->workerRc;
    pkReleaseMutex(&parm->mutex);
    if (failed != 0) return failed;
    pkDelayThread(500);
    pkAcquireMutex(&q->mutex);
  }
}

// Takes one object's waiting records as a chain, inserts them with no mutex held, and stays with
// that object as long as more records arrive for it. A picker leaves when the data has ended and
// nothing is left for it, on its own failure, or on a positive code from another picker.
int dlQueuePickerThread(void* arg) {
  auto* lp = static_cast<LoaderParms*>(arg);
  DlDumpParm* parm = lp->parm;
  InsertQueue* q = lp->queue;
  pkAcquireMutex(&q->mutex);
  q->running += 1;
  pkReleaseMutex(&q->mutex);
  // The slot this picker holds, or -1. It stays held across rounds so that records queued during
  // an insert come back to the same picker.
  int held = -1;
  Element* last = nullptr;
  int rc = 0;
  int termCount = 1000;
  for (;;) {
    pkYieldThread();
    pkAcquireMutex(&parm->mutex);
    const int worker = parm->workerRc;
    pkReleaseMutex(&parm->mutex);
    if (worker >= 1) {
      TRACE(TR_DBDUMP, "dlQueuePickerThread:  Encountered summaryRC %d - ending.\n", worker);
      break;
    }
    pkAcquireMutex(&q->mutex);
    // The elements of the last chain go back here, under the mutex that is needed anyway, and
    // before any wait. Holding on to them while asleep could leave the loader without elements.
    ReturnElements(q, &last);
    // A picker that holds an object does not sleep here: it must first see whether new records
    // came for that object, as QueueRecord may not have signalled them.
    while ((q->queued == 0 || q->workAvailable == 0) && held < 0 && q->endOfData == 0) {
      q->waiting += 1;
      pkWaitCondition(&q->cond, &q->mutex);
      q->waiting -= 1;
    }
    if (q->endOfData != 0 && q->queued == 0) {
      pkReleaseMutex(&q->mutex);
      break;
    }
    int chosen = -1;
    if (held >= 0) {
      if (q->queues[held].count > 0) {
        chosen = held;
      } else {
        // The held object has no more records, so its slot is given up. The name is cleared as
        // well, which lets QueueRecord give the slot to another object.
        q->queues[held].name[0] = '\0';
        q->queues[held].inUse = 0;
        held = -1;
      }
    }
    if (chosen < 0)
      for (int i = 0; i < kQueues; ++i)
        if (q->queues[i].name[0] != '\0' && q->queues[i].inUse == 0 && q->queues[i].count > 0) {
          chosen = i;
          break;
        }
    if (chosen < 0) {
      q->workAvailable = 0;
      if (q->endOfData != 0) {
        // This is the last picker, so a queue still marked in use has no owner left. Clearing the
        // marks lets the next round pick those records up.
        if (q->running == 1 && q->queued > 0) {
          for (int i = 0; i < kQueues; ++i)
            if (q->queues[i].inUse != 0) {
              TRACE(TR_DBDUMP, "Queue %d for %s still shows in use - resetting?\n", i, q->queues[i].name);
              q->queues[i].inUse = 0;
            }
          // Bounds the retries: after 1000 fruitless rounds the picker gives up with
          // DL_LEFT_QUEUED, so the load ends as a failure and does not spin forever.
          if (--termCount == 0) {
            TRACE(TR_DBDUMP, "Setting endOfData on termCount == 0.\n");
            pkReleaseMutex(&q->mutex);
            rc = DL_LEFT_QUEUED;
            break;
          }
        } else {
          TRACE(TR_DBDUMP, "Setting endOfData for %d - nothing selected (queued %d)?\n", pkGetThreadId(), q->queued);
          pkReleaseMutex(&q->mutex);
          // Other pickers are still running and hold the objects that have records left, so this
          // one can leave.
          break;
        }
      }
      pkReleaseMutex(&q->mutex);
      continue;
    }
    ObjectQueue& o = q->queues[chosen];
    // The whole chain is unlinked at once and the queue left empty but in use. The loader can go
    // on appending to it while this chain is being inserted.
    Element* chain = o.head;
    o.head = o.tail = nullptr;
    q->queued -= o.count;
    o.count = 0;
    o.inUse = 1;
    held = chosen;
    char name[32];
    std::snprintf(name, sizeof name, "%s", o.name);
    pkReleaseMutex(&q->mutex);

    const int type = chain->record[DL_OFF_TYPE];
    if (type == DL_REC_TABLE) {
      rc = InsertRecordChain(parm, name, chain);
    } else if (type == DL_REC_BITVECTOR) {
      for (Element* e = chain; e != nullptr && rc == 0; e = e->next) {
        rc = SetbvRanges(parm, e->record);
        if (rc == 0) AddCounts(parm, 0, 0, 0, 0, 1);
      }
    } else {
      OUT_DIAG("Invalid record type~");
      rc = DL_FAILED;
    }
    last = chain;
    if (rc != 0) break;
  }
  pkAcquireMutex(&q->mutex);
  ReturnElements(q, &last);
  // After a failure the object may still have records waiting. The name is then kept, so another
  // picker can find the queue and finish it.
  if (held >= 0) {
    q->queues[held].inUse = 0;
    if (q->queues[held].count == 0) q->queues[held].name[0] = '\0';
  }
  q->running -= 1;
  TRACE(TR_DBDUMP,
        "Queue picker thread %d exiting (thread waiting %d  reqsQueued %d - freeChain %s) threadsRunning %d.\n",
        pkGetThreadId(), q->waiting, q->queued, q->freeList != nullptr ? "not empty" : "EMPTY", q->running);
  // The number of running pickers has changed, and sleeping pickers must look at the state again.
  pkBroadcastCondition(&q->cond);
  pkBroadcastCondition(&q->endCond);
  pkReleaseMutex(&q->mutex);
  // Every failure of a picker fails the load, whatever its sign.
  pkAcquireMutex(&parm->mutex);
  // Only the first failure is kept, as later ones are often its consequence. The loader sees it
  // before its next block or while it waits for room, and stops.
  if (rc != 0 && parm->workerRc == 0) parm->workerRc = rc;
  pkReleaseMutex(&parm->mutex);
  return rc;
}

// ===========================================================================
// Reader and loader
// ===========================================================================

int dlTapeReaderThread(void* arg) {
  auto* parm = static_cast<DlDumpParm*>(arg);
  int rc = parm->device != 0 ? DlOpenInputSdStream(parm) : DlOpenInputStream(parm);
  pkAcquireMutex(&parm->mutex);
  if (rc != 0 || parm->cancel != 0) {
    // An input with no data at all is as bad as one that does not open.
    parm->streamRc = parm->cancel != 0 ? DL_CANCELLED : parm->inputUnreadable != 0 ? DL_FAILED : DL_NOT_STARTED;
    // An empty block is handed over as ready even on failure. The loader may already be waiting on
    // readyCond and would otherwise sleep forever.
    parm->xferCount = 0;
    parm->bufferReady = 1;
    pkBroadcastCondition(&parm->readyCond);
    pkReleaseMutex(&parm->mutex);
    if (rc == 0) parm->device != 0 ? DlCloseInputSdStream(parm) : DlCloseInputStream(parm);
    return parm->streamRc;
  }
  for (;;) {
    while (parm->request == 0) pkWaitCondition(&parm->requestCond, &parm->mutex);
    // Each request is used up by one read. With it left set, the next read could overwrite xfer
    // before the loader has swapped it out.
    parm->request = 0;
    if (parm->cancel != 0 || parm->done != 0 || parm->streamRc != 0) {
      if (parm->cancel != 0) parm->streamRc = DL_CANCELLED;
      parm->bufferReady = 1;
      pkBroadcastCondition(&parm->readyCond);
      break;
    }
    pkReleaseMutex(&parm->mutex);
    int count = 0;
    rc = parm->device != 0 ? DlReadSdData(parm, parm->xfer, DL_BLOCK_SIZE, &count)
                           : DlReadInputData(parm, parm->xfer, DL_BLOCK_SIZE, &count);
    pkAcquireMutex(&parm->mutex);
    // The true count of the block: a short last block never shows stale bytes.
    parm->xferCount = rc == 0 || rc == DL_END_OF_DATA ? count : 0;
    if (parm->done != 0) {
      // The loader has stopped (at the trailer, or failed): a read beyond
      // the stream's end changes nothing.
    } else if (rc != 0 && rc != DL_END_OF_DATA) {
      parm->streamRc = rc;
    } else if (parm->cancel != 0) {
      parm->streamRc = DL_CANCELLED;
    } else if (parm->streamRc == 0) {
      parm->streamRc = rc;
    }
    parm->bufferReady = 1;
    pkBroadcastCondition(&parm->readyCond);
    // The end of the data is also a non-zero streamRc, so the reader leaves without another
    // request. The loader does not send one after the last block.
    if (parm->streamRc != 0 || parm->done != 0) break;
  }
  rc = parm->streamRc;
  pkReleaseMutex(&parm->mutex);
  parm->device != 0 ? DlCloseInputSdStream(parm) : DlCloseInputStream(parm);
  return rc;
}

// Cuts blocks into records; a record that crosses a block boundary, its
// header included, is put together in the side buffer.
class Cutter {
 public:
  // Calls `record(bytes, length)` for each whole record (false stops) and
  // `bad(header)` for a header whose length cannot be a record's: false when
  // parsing stopped.
  template <typename Record, typename Bad>
  bool Feed(const unsigned char* block, int count, Record record, Bad bad) {
    // Example: a record of 4020 bytes starts 4 bytes before the end of a block. Those 4 bytes go
    // to the side buffer; the next call takes 12 to complete the header, learns the length, takes
    // 4004 more, and goes on cutting at position 4016.
    int pos = 0;
    if (carried_ > 0) {
      // The length field lies inside the header, so the header must be complete before the length
      // can be read. A very small block may not even complete it, and then the call returns for
      // more.
      if (carried_ < DL_HEADER_SIZE) {
        int take = std::min(DL_HEADER_SIZE - carried_, count);
        std::memcpy(side_ + carried_, block, static_cast<size_t>(take));
        carried_ += take;
        pos += take;
        if (carried_ < DL_HEADER_SIZE) return true;
      }
      const auto length = static_cast<int>(DlGet32(side_ + DL_OFF_LENGTH));
      if (DlGet32(side_) != DL_MAGIC) {
        carried_ = 0;
        record(side_, DL_HEADER_SIZE);  // the record check names the wrong magic
        return false;
      }
      // The length comes from the stream and is tested before it governs a copy into the side
      // buffer. A value above the int range turns negative and is caught by the lower bound.
      if (length < DL_HEADER_SIZE || length > DL_MAX_STREAM_RECORD) {
        carried_ = 0;
        bad(side_);
        return false;
      }
      int take = std::min(length - carried_, count - pos);
      std::memcpy(side_ + carried_, block + pos, static_cast<size_t>(take));
      carried_ += take;
      pos += take;
      if (carried_ < length) return true;
      // Cleared before the callback, so carried() counts only bytes of an unfinished record, also
      // when the callback stops the parsing.
      carried_ = 0;
      if (!record(side_, length)) return false;
    }
    while (pos < count) {
      const int remaining = count - pos;
      if (remaining < DL_HEADER_SIZE) {
        std::memcpy(side_, block + pos, static_cast<size_t>(remaining));
        carried_ = remaining;
        return true;
      }
      const auto length = static_cast<int>(DlGet32(block + pos + DL_OFF_LENGTH));
      if (DlGet32(block + pos) == DL_MAGIC && (length < DL_HEADER_SIZE || length > DL_MAX_STREAM_RECORD)) {
        bad(block + pos);
        return false;
      }
      if (DlGet32(block + pos) != DL_MAGIC) {
        record(block + pos, DL_HEADER_SIZE);  // the record check names the wrong magic
        return false;
      }
      if (length > remaining) {
        std::memcpy(side_, block + pos, static_cast<size_t>(remaining));
        carried_ = remaining;
        return true;
      }
      // A record wholly inside the block is passed on in place, without a copy. The pointer is
      // good just for the call, so whoever keeps the record must copy it, as QueueRecord does.
      if (!record(block + pos, length)) return false;
      pos += length;
    }
    return true;
  }
  int carried() const { return carried_; }

 private:
  unsigned char side_[DL_MAX_STREAM_RECORD + 1] = {};
  int carried_ = 0;
};

// Reports a record whose contents are wrong although the stream checks passed, and marks the load
// as failed. The caller holds parm->mutex and stops the parsing.
void BadRecord(DlDumpParm* parm, const char* why, uint32_t seq) {
  parm->badRecords += 1;
  outMsgf(4014, parm->commandName, static_cast<int>(seq), why);
  parm->streamRc = DL_FAILED;
}

}  // namespace

// Proves that each length in the record stays within it, so that InsertRecordChain can follow them
// blindly. It runs on the record without its check value. A position moves along the rows as the
// insert does, and 3 bytes must remain after the last row.
int DlCheckTableRecord(const unsigned char* rec, int length) {
  if (length < DL_TB_NAME + 3 || length > DL_MAX_RECORD) return -1;
  const int n = DlGet16(rec + DL_TB_ENTRIES);
  const int cols = rec[DL_TB_COLS], keyCols = rec[DL_TB_KEYCOLS], partCols = rec[DL_TB_PARTCOLS];
  const int nameLength = DlGet16(rec + DL_TB_NAMELEN);
  const int prefixLength = DlGet16(rec + DL_TB_PREFIXLEN);
  if (!PrintableName(rec + DL_TB_NAME, nameLength)) return -1;
  if (cols < 1 || cols > DL_MAX_COLUMNS || keyCols < 1 || keyCols > cols || partCols > keyCols) return -1;
  // Where the first row starts. The fields are 16 bits wide at most, so the sum cannot overflow an
  // int, and it is compared with the length before the prefix or a descriptor is read.
  int at = DL_TB_NAME + nameLength + prefixLength + 4 * n;
  if (prefixLength > kMaxKey || at + 3 > length) return -1;
  const unsigned char* prefix = rec + DL_TB_NAME + nameLength;
  // The prefix must hold exactly the partitioning columns. With 6 columns, 3 of them key and 1
  // partitioning, the prefix has 1 column, each key the other 2, and the data at most 3.
  if (prefixLength > 0 ? TbTestCols(prefix, prefixLength) != partCols : false) return -1;
  if (partCols == 0 && prefixLength != 0) return -1;
  // Without a prefix each row carries its complete key, partitioning columns included.
  const int keyPart = prefixLength > 0 ? keyCols - partCols : keyCols;
  const unsigned char* descriptors = prefix + prefixLength;
  for (int i = 0; i < n; ++i) {
    const int k = DlGet16(descriptors + 4 * i);
    const int d = DlGet16(descriptors + 4 * i + 2);
    if (k == 0) {
      if (d != 0) return -1;
      continue;
    }
    // The bounds come first, as the column tests below read k and d bytes from the record.
    if (k + prefixLength > kMaxKey || d > kMaxData || at + k + d + 3 > length) return -1;
    if (TbTestCols(rec + at, k) != keyPart) return -1;
    const int dataCols = TbTestCols(rec + at + k, d);
    // Fewer data columns than the table has are accepted, more are not.
    if (dataCols < 0 || dataCols > cols - keyCols) return -1;
    at += k + d;
  }
  return at + 3 <= length ? 0 : -1;
}

// Checks the sizes and the range before SetbvRanges reads the map. The length must be exactly 36 +
// name + 4016 + 3: a 10-byte name gives 4065.
int DlCheckBvRecord(const unsigned char* rec, int length) {
  if (length < DL_BV_NAME + DL_BV_BITMAP_BYTES + 3 || length > DL_MAX_RECORD) return -1;
  const uint32_t nameLength = DlGet32(rec + DL_BV_NAMELEN);
  if (nameLength < 1 || nameLength > DL_MAX_NAME || !PrintableName(rec + DL_BV_NAME, static_cast<int>(nameLength)))
    return -1;
  if (length != DL_BV_NAME + static_cast<int>(nameLength) + DL_BV_BITMAP_BYTES + 3) return -1;
  if (DlGet32(rec + DL_BV_MAPBYTES) != DL_BV_BITMAP_BYTES) return -1;
  // The fields are read as signed 32-bit, so values above that range turn negative and are
  // refused. Widening to 64 bits keeps first + count from overflowing in the last comparison.
  const auto capacity = static_cast<int64_t>(static_cast<int32_t>(DlGet32(rec + DL_BV_CAPACITY)));
  const auto first = static_cast<int64_t>(static_cast<int32_t>(DlGet32(rec + DL_BV_FIRSTBIT)));
  const auto count = static_cast<int64_t>(static_cast<int32_t>(DlGet32(rec + DL_BV_BITCOUNT)));
  if (capacity < 1 || capacity > BV_MAX_CAPACITY || first < 0 || count < 0 || count > DL_BV_MAX_BITS ||
      first + count > capacity)
    return -1;
  return 0;
}

namespace {

// Names the volume and the place in the stream of damage found in the
// record that begins at lp->offset (mutex held).
void Damaged(LoaderParms* lp, uint32_t seq, const char* why) {
  DlDumpParm* parm = lp->parm;
  char at[32];
  std::snprintf(at, sizeof at, "%lld", static_cast<long long>(lp->offset));
  outMsgf(29102, parm->commandName, DlInputName(parm), at, static_cast<int>(seq), why);
  parm->badRecords += 1;
  parm->streamRc = DL_FAILED;
}

bool KnownVersion(int version) {
  return version == DL_VERSION_OLD_CONSISTENT || version == DL_VERSION_PLAIN || version == DL_VERSION_CONSISTENT ||
         version == DL_VERSION_PLAIN_CHECKED || version == DL_VERSION_CONSISTENT_CHECKED;
}

bool CheckedVersion(int version) {
  return version == DL_VERSION_PLAIN_CHECKED || version == DL_VERSION_CONSISTENT_CHECKED;
}

// Hands a record to the inserting workers: true, or false with the first
// worker code kept when the queue refused it.
bool QueueOrStop(DlDumpParm* parm, InsertQueue* q, const std::string& name, const unsigned char* rec, int length) {
  int rc = QueueRecord(parm, q, name, rec, length);
  if (rc == 0) return true;
  pkAcquireMutex(&parm->mutex);
  if (parm->workerRc == 0) parm->workerRc = rc;
  pkReleaseMutex(&parm->mutex);
  return false;
}

bool HandleRecordBody(LoaderParms* lp, const unsigned char* rec, int length);

// One record of the stream (mutex not held): false stops the parsing. The
// checks of the stream come first: the magic, the sequence, the version
// (every record of a stream has its first record's) and, in a checked
// stream, the check value, which is then taken off the record's length.
bool HandleRecord(LoaderParms* lp, const unsigned char* rec, int length) {
  DlDumpParm* parm = lp->parm;
  pkAcquireMutex(&parm->mutex);
  // The magic is tested before anything else is trusted. For a wrong magic, Cutter passes just the
  // 16 header bytes, so nothing beyond them may be read on this path.
  const uint32_t magic = DlGet32(rec + DL_OFF_MAGIC);
  const int type = rec[DL_OFF_TYPE];
  const uint32_t seq = DlGet32(rec + DL_OFF_SEQ);
  if (magic != DL_MAGIC) {
    OUT_DIAG("Record type is %s\n", WhichRecType(type));
    outMsgf(4015, parm->commandName, magic);
    Damaged(lp, parm->seq + 1, "the record header is not valid");
    pkReleaseMutex(&parm->mutex);
    return false;
  }
  // The expected number goes up by one for each record, so a lost, repeated or swapped record
  // shows at the first number that differs.
  parm->seq += 1;
  if (seq != parm->seq) {
    OUT_DIAG("Record type is %d\n", type);
    outMsgf(4016, parm->commandName, static_cast<int>(parm->seq), static_cast<int>(seq));
    Damaged(lp, parm->seq, "the record is out of sequence");
    pkReleaseMutex(&parm->mutex);
    return false;
  }
  const int version = rec[DL_OFF_VERSION];
  if (lp->version < 0) lp->version = version;
  if (!KnownVersion(version) || version != lp->version ||
      (CheckedVersion(version) &&
       (length < DL_HEADER_SIZE + DL_CHECK_SIZE ||
        DlGet32(rec + length - DL_CHECK_SIZE) != ic::StreamCheck(rec, length - DL_CHECK_SIZE)))) {
    Damaged(lp, seq, KnownVersion(version) && version == lp->version ? "the record does not match its check value"
                                                                      : "the record's version is not the stream's");
    pkReleaseMutex(&parm->mutex);
    return false;
  }
  // The offset moves on by the full length, while the contents are handled without the check
  // value, as the fixed sizes and DL_MAX_RECORD do not include it.
  const int whole = length;
  if (CheckedVersion(version)) length -= DL_CHECK_SIZE;
  lp->offset += whole;
  pkReleaseMutex(&parm->mutex);
  return HandleRecordBody(lp, rec, length);
}

// The record's contents, once its checks passed.
bool HandleRecordBody(LoaderParms* lp, const unsigned char* rec, int length) {
  DlDumpParm* parm = lp->parm;
  pkAcquireMutex(&parm->mutex);
  const int type = rec[DL_OFF_TYPE];
  const uint32_t seq = DlGet32(rec + DL_OFF_SEQ);
  if (TR_ENABLED(TR_DBDUMP)) {
    if (type == DL_REC_TABLE || type == DL_REC_BITVECTOR) {
      std::string name = RecordName(rec, type);
      TRACE(TR_DBDUMP, "%s: Dump Record: Type=%s(%.*s), Length=%d, SeqNum=%d \n", parm->commandName,
            WhichRecType(type), static_cast<int>(name.size()), name.c_str(), length, static_cast<int>(seq));
    } else {
      TRACE(TR_DBDUMP, "%s: Dump Record: Type=%s, Length=%d, SeqNum=%d \n", parm->commandName, WhichRecType(type),
            length, static_cast<int>(seq));
    }
  }
  switch (type) {
    case DL_REC_HEADER: {
      if (length != DL_DATE_RECORD_SIZE) break;
      PackedDate d = DateFromBytes(rec + DL_HEADER_SIZE);
      char date[64] = {}, time[64] = {};
      outFmtDate(nullptr, date, d.year + 1900, d.mon, d.day);
      outFmtTime(nullptr, time, d.hour, d.min, d.sec);
      outMsgf(4038, parm->commandName, date, time);
      const int version = rec[DL_OFF_VERSION];
      if (version == DL_VERSION_CONSISTENT || version == DL_VERSION_OLD_CONSISTENT ||
          version == DL_VERSION_CONSISTENT_CHECKED) {
        parm->consistent = 1;
        outMsgf(4403, parm->commandName);
      }
      pkReleaseMutex(&parm->mutex);
      return true;
    }
    case DL_REC_TRAILER:
      if (length != DL_DATE_RECORD_SIZE) break;
      TRACE(TR_DBDUMP, "%s: Dump trailer record read.\n", parm->commandName);
      // Parsing stops here on purpose. Without this mark the loader would take the stop for a
      // premature end and fail the load.
      lp->trailerSeen = 1;
      pkReleaseMutex(&parm->mutex);
      return false;
    case DL_REC_SUMMARY:
      if (length != DL_SUMMARY_RECORD_SIZE) break;
      // The totals are only stored here; RunLoad compares them after the pickers have finished,
      // when its own counts are complete.
      parm->summaryRows.hi = DlGet32(rec + 16);
      parm->summaryRows.lo = DlGet32(rec + 20);
      parm->summaryBv.hi = DlGet32(rec + 24);
      parm->summaryBv.lo = DlGet32(rec + 28);
      parm->summaryRead = 1;
      pkReleaseMutex(&parm->mutex);
      return true;
    case DL_REC_TABLE: {
      // The check comes before the test of the table's name, so a damaged record stops even a load
      // of one table that would have passed it over.
      if (DlCheckTableRecord(rec, length) != 0) {
        BadRecord(parm, "table record", seq);
        pkReleaseMutex(&parm->mutex);
        return false;
      }
      const std::string name = RecordName(rec, type);
      const int entries = DlGet16(rec + DL_TB_ENTRIES);
      if (parm->allTables == 0 && name != parm->tableName) {
        pkReleaseMutex(&parm->mutex);
        return true;
      }
      if (TbGetTableCols(name.c_str()) <= 0) {
        // Only the tables this program keeps are created from a stream.
        if (lp->refusedTable != name) outMsgf(4020, parm->commandName, name.c_str());
        lp->refusedTable = name;
        parm->badRecords += 1;
        // The rows of a refused table count as skipped, so the summary can still match. Refusing a
        // table does not by itself fail the load.
        parm->skippedRows += entries;
        pkReleaseMutex(&parm->mutex);
        return true;
      }
      // Deletion waits for the table's first record in the stream. If the stream does not hold the
      // table, its existing rows are left alone.
      if (parm->allTables == 0 && lp->deletedSelected == 0) {
        lp->deletedSelected = 1;
        TRACE(TR_DBDUMP, "%s: Load entry found for table %s; Existing data now being deleted.\n", parm->commandName,
              name.c_str());
        // Released for the long deletion and creation. Nothing of this table is queued yet, so no
        // picker can be inserting into it at that moment.
        pkReleaseMutex(&parm->mutex);
        int rc = DeleteTable(parm);
        if (rc == 0) {
          tmTxnDesc* t = nullptr;
          rc = Begin(&t, "LOADDB: Unable to begin a database transaction.~");
          if (rc == 0) {
            // The empty table is committed before the first record is queued, so the pickers find
            // it and do not have to create it.
            rc = DlCreateTable(t, name.c_str(), rec[DL_TB_COLS], rec[DL_TB_KEYCOLS], rec[DL_TB_PARTCOLS]);
            if (rc == 0)
              rc = Commit(parm, t);
            else
              tmAbort(t);
          }
        }
        pkAcquireMutex(&parm->mutex);
        if (rc != 0) {
          outMsgf(4005, parm->commandName, rc);
          parm->streamRc = DL_FAILED;
          pkReleaseMutex(&parm->mutex);
          return false;
        }
      }
      pkReleaseMutex(&parm->mutex);
      return QueueOrStop(parm, lp->queue, name, rec, length);
    }
    case DL_REC_BITVECTOR: {
      // Bit vectors are loaded only with the whole database; a load of one table passes over them
      // unchecked.
      if (parm->allTables == 0) {
        pkReleaseMutex(&parm->mutex);
        return true;
      }
      if (DlCheckBvRecord(rec, length) != 0) {
        BadRecord(parm, "bit vector record", seq);
        pkReleaseMutex(&parm->mutex);
        return false;
      }
      pkReleaseMutex(&parm->mutex);
      return QueueOrStop(parm, lp->queue, RecordName(rec, type), rec, length);
    }
    default:
      parm->badRecords += 1;
      outMsgf(4017, parm->commandName, type);
      parm->streamRc = DL_FAILED;
      pkReleaseMutex(&parm->mutex);
      return false;
  }
  // A header, trailer or summary record of the wrong length.
  BadRecord(parm, WhichRecType(type), seq);
  pkReleaseMutex(&parm->mutex);
  return false;
}

// Swaps buffers with the reader, asks for the next block and parses the one it got. On every way
// out it releases the reader and tells the pickers that no more records will come.
int dlQueueLoaderThread(void* arg) {
  auto* lp = static_cast<LoaderParms*>(arg);
  DlDumpParm* parm = lp->parm;
  auto* cutter = new Cutter();
  bool stop = false;
  while (!stop) {
    pkAcquireMutex(&parm->mutex);
    if (parm->done != 0 || parm->workerRc != 0) {
      pkReleaseMutex(&parm->mutex);
      break;
    }
    while (parm->bufferReady == 0) pkWaitCondition(&parm->readyCond, &parm->mutex);
    // Taken back under the same mutex hold as the swap, so one finished read is parsed exactly
    // once.
    parm->bufferReady = 0;
    if (parm->streamRc != 0 && parm->streamRc != DL_END_OF_DATA) {
      pkReleaseMutex(&parm->mutex);
      break;
    }
    // Noted before the mutex is released: the block that comes with the end of the data may still
    // hold records and has to be parsed before the loop stops.
    const bool last = parm->streamRc == DL_END_OF_DATA;
    unsigned char* block = parm->xfer;
    // The reader gets the empty buffer for its next read while this thread parses the full one.
    // The swap must come before the request, or the reader would overwrite the block being parsed.
    parm->xfer = parm->fill;
    parm->fill = block;
    const int count = parm->xferCount;
    parm->xferCount = 0;
    if (!last) {
      parm->request = 1;
      pkSignalCondition(&parm->requestCond);
    }
    pkReleaseMutex(&parm->mutex);
    bool more = cutter->Feed(
        block, count, [&](const unsigned char* rec, int length) { return HandleRecord(lp, rec, length); },
        [&](const unsigned char* header) {
          pkAcquireMutex(&parm->mutex);
          outMsgf(4015, parm->commandName, DlGet32(header + DL_OFF_LENGTH));
          Damaged(lp, DlGet32(header + DL_OFF_SEQ), "the record length is not valid");
          pkReleaseMutex(&parm->mutex);
        });
    if (!more || last) stop = true;
  }
  const int carried = cutter->carried();
  delete cutter;
  pkAcquireMutex(&parm->mutex);
  parm->done = 1;
  // The reader may be waiting for a request. This one makes it see done, close the input and end,
  // so that RunLoad can join it.
  parm->request = 1;
  pkSignalCondition(&parm->requestCond);
  if (lp->trailerSeen == 0) {
    if (parm->workerRc != 0) {
      OUT_DIAG("Error %d encountered during load processing.\n", parm->workerRc);
    } else {
      OUT_DIAG("Premature End of Dump.\n");
      if (parm->streamRc == 0 || parm->streamRc == DL_END_OF_DATA) {
        // The input ended before the trailer: the volume is cut short.
        char at[32];
        // The place is where the data stopped: the whole records plus the part of one still in the
        // cutter. An offset of 524000 with 288 bytes carried gives 524288.
        std::snprintf(at, sizeof at, "%lld", static_cast<long long>(lp->offset + carried));
        outMsgf(29103, parm->commandName, DlInputName(parm), at);
      }
    }
    if (parm->streamRc == 0 || parm->streamRc == DL_END_OF_DATA) parm->streamRc = DL_FAILED;
  }
  pkReleaseMutex(&parm->mutex);
  InsertQueue* q = lp->queue;
  pkAcquireMutex(&q->mutex);
  // Set last, once nothing more can be queued. Pickers then finish what is waiting, and RunLoad
  // leaves its wait loop.
  q->endOfData = 1;
  pkBroadcastCondition(&q->cond);
  pkBroadcastCondition(&q->endCond);
  pkReleaseMutex(&q->mutex);
  return 0;
}

void ShowLoadStats(DlDumpParm* parm) {
  pkAcquireMutex(&parm->mutex);
  char size[OUT_MAX_MESSAGE + 1];
  DlFormatSize(size, DlTo64(parm->bytes));
  outMsgf(4031, parm->commandName, static_cast<int>(parm->tablePages));
  outMsgf(4033, parm->commandName, static_cast<int>(parm->bvPages));
  outMsgf(4036, parm->commandName, static_cast<int>(parm->rows));
  outMsgf(4032, parm->commandName, static_cast<int>(parm->badRecords));
  outMsgf(4035, parm->commandName, static_cast<int>(parm->skippedRows));
  outMsgf(4037, parm->commandName, size);
  pkReleaseMutex(&parm->mutex);
}

// The whole load once the record, the queue and the input are set.
int RunLoad(DlDumpParm* parm, LoaderParms* lp, int32_t* consistent) {
  InsertQueue* q = lp->queue;
  const char* c = parm->commandName;
  // Everything changed so far goes to disk before logging stops, as later changes leave no log
  // records to recover them from.
  dbForceFlush();
  logTurnOffLogging();
  bufSetNoLogMode();
  int64_t interval = dbExchangeCkptInterval(2097152);
  parm->streamRc = 0;
  // Set before the reader starts, so it reads the first block without waiting for the loader.
  parm->request = 1;

  int reader = -1, loader = -1;
  std::vector<int> pickers;
  int rc = pkBeginNamedThread(dlTapeReaderThread, parm, nullptr, &reader, "dlTapeReaderThread");
  if (rc != 0) {
    OUT_DIAG("Error starting database load thread - insufficient memory~");
    reader = -1;
  } else {
    rc = pkBeginNamedThread(dlQueueLoaderThread, lp, nullptr, &loader, "dlQueueLoaderThread");
    if (rc != 0) {
      OUT_DIAG("Error starting database queue loader thread - insufficient memory~");
      loader = -1;
    }
  }
  for (int i = 0; rc == 0 && i < kFirstPickers; ++i) {
    int number = -1;
    rc = pkBeginNamedThread(dlQueuePickerThread, lp, nullptr, &number, "dlQueuePickerThread");
    if (rc != 0)
      OUT_DIAG("Error starting database queue picker thread - insufficient memory~");
    else
      pickers.push_back(number);
  }
  int result = 0;
  if (rc != 0) {
    outMsgf(4005, c, rc);
    // Some threads may already be running. Both flags and both conditions are set so that reader
    // and loader wake wherever they wait, see done or cancel, and end; the joins below would hang
    // otherwise.
    pkAcquireMutex(&parm->mutex);
    parm->cancel = 1;
    parm->done = 1;
    parm->request = 1;
    parm->bufferReady = 1;
    pkBroadcastCondition(&parm->requestCond);
    pkBroadcastCondition(&parm->readyCond);
    pkReleaseMutex(&parm->mutex);
    pkAcquireMutex(&q->mutex);
    q->endOfData = 1;
    pkBroadcastCondition(&q->cond);
    pkReleaseMutex(&q->mutex);
    result = DL_NOT_STARTED;
  } else {
    pkAcquireMutex(&q->mutex);
    PkTime start{};
    pkGetTime(&start);
    // Waits for the end of the data. Each time 10000 has passed on pkSubTime's scale counts as one
    // wake, and every third wake reports progress and may add a picker, so the number can grow
    // from 4 to 10 over six such rounds.
    for (int wake = 0; q->endOfData == 0;) {
      pkTimedWaitCondition(&q->endCond, &q->mutex, 1000);
      PkTime now{};
      pkGetTime(&now);
      if (pkSubTime(&now, &start) < 10000) continue;
      pkGetTime(&start);
      if (++wake % 3 != 0) continue;
      pkReleaseMutex(&q->mutex);
      pkAcquireMutex(&parm->mutex);
      outMsgf(4039, c, static_cast<int>(parm->rows));
      pkReleaseMutex(&parm->mutex);
      pkAcquireMutex(&q->mutex);
      TRACE(TR_DBDUMP, "Threads waiting: %d Records Queued: %d \n", q->waiting, q->queued);
      TRACE(TR_DBDUMP, "Free list is %s\n", q->freeList != nullptr ? "not empty" : "EMPTY");
      // A waiting picker means that the present ones keep up. One is added only if all are busy.
      if (q->waiting == 0 && static_cast<int>(pickers.size()) < kMostPickers) {
        int number = -1;
        TRACE(TR_DBDUMP, "Starting another picker thread (%d total)\n", static_cast<int>(pickers.size()) + 1);
        int started = pkBeginNamedThread(dlQueuePickerThread, lp, nullptr, &number, "dlQueuePickerThread");
        if (started == 0)
          pickers.push_back(number);
        else
          TRACE(TR_DBDUMP, "Cannot start another picker thread, rc=%d\n", started);
      }
    }
    pkReleaseMutex(&q->mutex);
  }
  pkAcquireMutex(&parm->mutex);
  *consistent = parm->consistent;
  pkReleaseMutex(&parm->mutex);
  // After these joins no other thread touches the record or the queue, so most of what follows
  // reads them without a mutex.
  for (int number : pickers) pkJoinThread(number);
  if (loader >= 0) pkJoinThread(loader);
  if (reader >= 0) pkJoinThread(reader);

  if (result == 0 && parm->summaryRead != 0) {
    if (parm->allTables == 0) {
      // The summary counts the whole stream; one table's load cannot match it.
      TRACE(TR_DBDUMP, "%s: Summary comparison skipped for the load of table %s.\n", c, parm->tableName);
    } else {
      // Skipped rows are added because the summary counts them too: 950 loaded and 50 skipped
      // match a summary of 1000. Totals that need the high word are treated as a mismatch.
      const HiLo64 loaded = DlTo64(static_cast<uint64_t>(parm->rows + parm->skippedRows));
      const HiLo64 bv = DlTo64(static_cast<uint64_t>(parm->bvPages));
      if (parm->summaryRows.hi != 0 || parm->summaryBv.hi != 0 || parm->summaryRows.lo != loaded.lo ||
          loaded.hi != 0 || parm->summaryBv.lo != bv.lo) {
        outMsgf(3999, parm->summaryRows.lo, parm->summaryBv.lo, static_cast<uint32_t>(parm->rows),
                static_cast<uint32_t>(parm->bvPages));
        if (parm->workerRc == 0) parm->workerRc = DL_FAILED;
      }
    }
  }

  // The pages changed without logging are written out before logging resumes. These four calls
  // come before any return, so a load that could not start also restores logging and the old
  // interval.
  dbForceFlush();
  bufSetLogingMode();
  dbExchangeCkptInterval(interval);
  logTurnOnLogging();
  if (result != 0) return result;

  int streamRc = parm->streamRc == DL_END_OF_DATA ? 0 : parm->streamRc;
  ShowLoadStats(parm);
  int missed = 0;
  pkAcquireMutex(&q->mutex);
  missed = q->queued;
  pkReleaseMutex(&q->mutex);
  if (missed != 0) OUT_DIAG("Missed %d queued records for load.\n", missed);
  // Success needs all three: nothing left in the queues, no failure of the stream and none of the
  // workers. Otherwise records left behind outrank a stream failure, and that outranks a worker's
  // code.
  if (missed == 0 && streamRc == 0 && parm->workerRc == 0) {
    outMsgf(4004, c);
    outMsgf(parm->consistent != 0 ? 4404 : 4405, c);
    return 0;
  }
  result = missed != 0 ? 100 : streamRc != 0 ? streamRc : parm->workerRc;
  outMsgf(4005, c, result);
  return result;
}

}  // namespace

// Entry point of the load. A null consistent is allowed and its value then dropped. An empty or
// null device class means plain files as input. A null table name or "*" loads everything. The
// result is 0, DL_NOT_STARTED when preparation failed, or RunLoad's code.
int dlLoad(const char* commandName, int, const char* deviceClass, slist volumes, const char* tableName,
           int32_t* consistent) {
  int32_t ignored = 0;
  if (consistent == nullptr) consistent = &ignored;
  *consistent = 0;
  outMsgf(4003, commandName);
  DlDumpParm* parm = DlCreateRecord();
  if (parm == nullptr) {
    outMsgf(4010, "");
    return DL_NOT_STARTED;
  }
  std::snprintf(parm->commandName, sizeof parm->commandName, "%s", commandName);
  parm->online = 0;
  parm->consistent = 0;
  auto* lp = new LoaderParms();
  lp->parm = parm;
  lp->queue = AllocObjectInsertQueue();
  if (lp->queue == nullptr) {
    outMsgf(4010, "");
    delete lp;
    DlFreeRecord(parm);
    return DL_NOT_STARTED;
  }
  parm->volumes = DlCopyList(volumes);
  int rc = 0;
  if (deviceClass != nullptr && deviceClass[0] != '\0') {
    parm->device = 1;
    std::snprintf(parm->devClass, sizeof parm->devClass, "%s", deviceClass);
    rc = DlStartDeviceClass(parm, 4005, DL_NOT_STARTED);
    // Named volumes are resolved first. Without any, the load works only if the class can ask for
    // an input volume by itself, which the branch below finds out.
    if (rc == 0 && parm->volumes != nullptr && parm->volumes[0] != nullptr) {
      if (const char* bad = DlResolveVolumes(parm)) {
        outMsgf(599, commandName, bad, parm->devClass);
        outMsgf(4005, commandName, 1);
        rc = DL_NOT_STARTED;
      }
    } else if (rc == 0) {
      int yes = 0;
      int asked = pvrClassSupportsInputScratch(parm->classId, &yes);
      if (asked != 0)
        OUT_DIAG("Internal Server Error detected in Physical Volume Repository routines.~");
      else if (yes == 0)
        outMsgf(2474, "LOADDB");
      if (asked != 0 || yes == 0) {
        outMsgf(4005, commandName, 1);
        rc = DL_NOT_STARTED;
      }
    }
  } else {
    std::strcpy(parm->devClass, "DUMPFILE");
  }
  if (rc == 0 && tableName != nullptr && std::strcmp(tableName, "*") != 0) {
    parm->allTables = 0;
    std::snprintf(parm->tableName, sizeof parm->tableName, "%s", tableName);
  }
  if (rc == 0) rc = RunLoad(parm, lp, consistent);
  // RunLoad has joined its threads by now, or was never called, so nothing uses the queue any
  // more. It goes before lp, which holds the pointer to it.
  DestroyObjectInsertQueue(lp->queue);
  delete lp;
  DlFreeRecord(parm);
  return rc;
}

// Runs the same Cutter and content checks as the load, but without threads, queues or database. A
// small blockSize forces records and headers across block borders. The result is DL_FAILED at the
// first bad record; a stream that ends, at a trailer or by running out, gives 0.
int DlParseStreamForTest(const unsigned char* data, size_t size, int blockSize, int* records) {
  *records = 0;
  if (blockSize < 1) blockSize = DL_BLOCK_SIZE;
  Cutter cutter;
  uint32_t expected = 0;
  int result = 0;
  auto record = [&](const unsigned char* rec, int length) {
    // Numbers must run 1, 2, 3 and so on, since expected starts at 0 and is raised before the
    // comparison.
    if (DlGet32(rec) != DL_MAGIC || DlGet32(rec + DL_OFF_SEQ) != ++expected) {
      result = DL_FAILED;
      return false;
    }
    const int type = rec[DL_OFF_TYPE];
    int rc = 0;
    if (type == DL_REC_TABLE) rc = DlCheckTableRecord(rec, length);
    if (type == DL_REC_BITVECTOR) rc = DlCheckBvRecord(rec, length);
    if (type < DL_REC_HEADER || type > DL_REC_SUMMARY) rc = DL_FAILED;
    if (rc != 0) {
      result = DL_FAILED;
      return false;
    }
    *records += 1;
    // The trailer is counted as a record and then stops the parsing, with the result still 0.
    return type != DL_REC_TRAILER;
  };
  auto bad = [&](const unsigned char*) { result = DL_FAILED; };
  std::vector<unsigned char> block(static_cast<size_t>(blockSize));
  for (size_t at = 0; at < size; at += static_cast<size_t>(blockSize)) {
    const size_t n = std::min(size - at, static_cast<size_t>(blockSize));
    std::memcpy(block.data(), data + at, n);
    if (!cutter.Feed(block.data(), static_cast<int>(n), record, bad)) break;
  }
  return result;
}
