// The database dump by page (DUMPDB), the unload by key (UNLOADDB), their
// writer and status threads and the control record's setters. The dump reads
// the database volume straight through the volume manager, checks every page
// before it trusts it, and builds the records of the dump stream in the fill
// buffer, which the writer thread exchanges against its transfer buffer and
// writes while the next one fills.
#include <cstring>
#include <vector>

#include "database/buf.h"
#include "database/db.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/tbcol.h"
#include "database/tbtree.h"
#include "dbbackup/dl_int.h"
#include "dbbackup/ic.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/na.h"
#include "contract/sm.h"
#include "storage/ss.h"

namespace {

constexpr int kBatch = 64;
// Bounds the readers started over a whole unload, not those running at one time: the count in
// readersStarted does not go down when a reader leaves.
constexpr int kMaxReaders = 16;
// The largest bit-vector record: the fixed fields, the longest name, the bitmap, the 3 bytes added
// to the length on sealing, and the check. DumpBVData asks for this much room whatever the real
// name length.
constexpr int kBvRecordRoom = DL_BV_NAME + DL_MAX_NAME + DL_BV_BITMAP_BYTES + 3 + DL_CHECK_SIZE;
// The object name on the directory's own pages, which DumpPageContents leaves out of the dump.
constexpr const char* kDirectoryName = "$Object_Directory$";

// 64 page buffers and the batch that names them.
struct PageBatch {
  LvmBatchEntry entries[kBatch];
  unsigned char* pages = nullptr;
  int count = 0;
};

// One allocation holds all 64 pages, and entry i points at page i of it. No message is put out on
// failure; that is left to the caller. BatchFree gives the memory back.
int BatchInit(PageBatch* b) {
  b->pages = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(kBatch) * DB_PAGE_SIZE));
  if (b->pages == nullptr) return DL_NO_MEMORY;
  std::memset(b->entries, 0, sizeof b->entries);
  for (int i = 0; i < kBatch; ++i) b->entries[i].buffer = b->pages + static_cast<size_t>(i) * DB_PAGE_SIZE;
  b->count = 0;
  return 0;
}

void BatchFree(PageBatch* b) {
  if (b->pages != nullptr) PK_FREE(b->pages);
  b->pages = nullptr;
}

unsigned char* PageOf(PageBatch* b, int i) { return static_cast<unsigned char*>(b->entries[i].buffer); }

// The check value that lvmRead hands back is dropped; callers that need to know whether the
// content is sound ask ValidPage or IntactSMP.
int ReadOne(uint32_t page, void* buffer) {
  uint16_t check = 0;
  return lvmRead(LVM_DB, page, buffer, &check);
}

// Takes the mutex itself, so it is for callers that do not hold it. BuildObjList runs with the
// mutex held and raises the count directly.
void CountDamaged(DlDumpParm* parm) {
  pkAcquireMutex(&parm->mutex);
  parm->damaged += 1;
  pkReleaseMutex(&parm->mutex);
}

// ===========================================================================
// The hand-over between record builders and the writer (mutex held)
// ===========================================================================

int QueueOutput(DlDumpParm* parm) {
  // A stream result stays once it is set: after an error, a cancel or the end, nothing more is
  // handed over and the builder gets that result back.
  if (parm->streamRc != 0) return parm->streamRc;
  if (parm->fillCount > 0) {
    // Several builders may wait here at once: each waits for the writer's
    // next exchange (or its end), not for a flag another builder may clear.
    const uint32_t swaps = parm->swaps;
    // The wait lets go of the mutex, so the writer can exchange the buffers and other builders can
    // add records before this one wakes. The caller must look at fillCount again afterwards.
    parm->request = 1;
    pkSignalCondition(&parm->requestCond);
    while (parm->swaps == swaps && parm->streamRc == 0) pkWaitCondition(&parm->readyCond, &parm->mutex);
    parm->bufferReady = 0;
  } else {
    // A request with an empty fill buffer is the signal for the end of the data. There is no
    // exchange to wait for, so the call returns at once; FinishWriter waits by joining the thread.
    parm->request = 1;
    pkSignalCondition(&parm->requestCond);
  }
  return parm->streamRc;
}

// Makes room for `need` bytes in the fill buffer: 0 or the writer's result.
int Room(DlDumpParm* parm, int need) {
  // The mutex is held on entry and on return. It loops because another builder may have filled the
  // new buffer before this one woke. `need` must not exceed DL_BLOCK_SIZE: an empty buffer that
  // was still too small would send the writer the signal for the end of the data.
  while (DL_BLOCK_SIZE - parm->fillCount < need) {
    int rc = QueueOutput(parm);
    if (rc != 0) {
      TRACE(TR_DBDUMP, "%s: Error %d queueing dump records.\n", parm->commandName, rc);
      return rc;
    }
  }
  return 0;
}

// The start of a page's record: the mutex taken, the page counted in
// *pages and `room` zeroed bytes made in the fill buffer at *rec. 0, or
// the code of the output (the mutex then released).
int BeginPageRecord(DlDumpParm* parm, int64_t* pages, int room, unsigned char** rec) {
  // On success the mutex stays held, and the caller has to finish the record, add its size to
  // fillCount and release the mutex. Until fillCount moves, the bytes at *rec are not part of the
  // stream.
  pkAcquireMutex(&parm->mutex);
  *pages += 1;
  int rc = Room(parm, room);
  if (rc != 0) {
    pkReleaseMutex(&parm->mutex);
    return rc;
  }
  *rec = parm->fill + parm->fillCount;
  // The buffers are used in turn and still hold an earlier block, so fields a builder does not set
  // would otherwise carry old bytes. DumpTableData relies on the zeros for entries with an empty
  // key.
  std::memset(*rec, 0, static_cast<size_t>(room));
  return 0;
}

// Writes the first and the last record of the stream, which differ only in type: both carry the
// current local date right after the record header.
int WriteDateRecord(DlDumpParm* parm, int type) {
  pkAcquireMutex(&parm->mutex);
  int rc = Room(parm, DL_DATE_RECORD_SIZE + DL_CHECK_SIZE);
  if (rc == 0) {
    unsigned char* r = parm->fill + parm->fillCount;
    std::memset(r, 0, DL_DATE_RECORD_SIZE + DL_CHECK_SIZE);
    PackedDate now{};
    LocalDate(&now);
    DateToBytes(now, r + DL_HEADER_SIZE);
    // DlSealRecord returns the number of bytes to add to the buffer. fillCount moves only after
    // the record is complete, and under the same hold of the mutex that made the room.
    parm->fillCount += DlSealRecord(parm, r, DL_DATE_RECORD_SIZE, type);
  }
  pkReleaseMutex(&parm->mutex);
  if (rc != 0)
    TRACE(TR_DBDUMP, type == DL_REC_HEADER ? "%s: Error %d writing dump header record.\n"
                                           : "%s: Error %d writing dump trailer record.\n",
          parm->commandName, rc);
  return rc;
}

// Runs after the dump itself has succeeded, when no builder is left, so the counts it stores are
// final. The trailer goes out only if the summary did.
int WriteSummaryAndTrailer(DlDumpParm* parm) {
  pkAcquireMutex(&parm->mutex);
  int rc = Room(parm, DL_SUMMARY_RECORD_SIZE + DL_CHECK_SIZE);
  if (rc == 0) {
    unsigned char* r = parm->fill + parm->fillCount;
    std::memset(r, 0, DL_SUMMARY_RECORD_SIZE + DL_CHECK_SIZE);
    // The 64-bit counts are stored as two 32-bit halves, high half first: 5,000,000,000 rows
    // become 1 and 705,032,704.
    HiLo64 rows = DlTo64(static_cast<uint64_t>(parm->rows));
    HiLo64 bv = DlTo64(static_cast<uint64_t>(parm->bvPages));
    DlPut32(r + 16, rows.hi);
    DlPut32(r + 20, rows.lo);
    DlPut32(r + 24, bv.hi);
    DlPut32(r + 28, bv.lo);
    parm->fillCount += DlSealRecord(parm, r, DL_SUMMARY_RECORD_SIZE, DL_REC_SUMMARY);
  }
  pkReleaseMutex(&parm->mutex);
  if (rc != 0) {
    TRACE(TR_DBDUMP, "%s: Error %d writing dump trailer record.\n", parm->commandName, rc);
    return rc;
  }
  return WriteDateRecord(parm, DL_REC_TRAILER);
}

// ===========================================================================
// Records of pages
// ===========================================================================

bool Selected(DlDumpParm* parm, const char* name) {
  // The match is exact, upper and lower case included; there are no patterns at this level.
  return parm->allTables != 0 || std::strcmp(parm->tableName, name) == 0;
}

// Turns one leaf into one record: fixed fields, name, common prefix, a 4-byte descriptor for each
// entry, then the keys and data in entry order. The page must have passed ValidPage, since the
// lengths are used as they stand. An empty leaf gives no record and is not counted.
int DumpTableData(DlDumpParm* parm, const unsigned char* page) {
  const int entries = TbNodeNumRecs(page);
  if (entries <= 0) return 0;
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(page, name);
  const int nameLength = static_cast<int>(std::strlen(name));
  int prefixLength = 0;
  const unsigned char* prefix = TbNodePartKey(page, &prefixLength);
  std::vector<TbRecordRef> refs(static_cast<size_t>(entries));
  TbNodeRecordRun(page, 0, 1, entries, refs.data());
  // Works out the size before any room is taken. With a name of 8, a prefix of 10 and two entries
  // of key 4 and data 20, it is DL_TB_NAME + 8 + 10 + 8 + 48 + 3, the same length that is sealed
  // at the end.
  int length = DL_TB_NAME + nameLength + prefixLength + 4 * entries + 3;
  for (const TbRecordRef& r : refs)
    if (r.keyLen > 0) length += r.keyLen + r.dataLen;
  if (length > DL_MAX_RECORD) {
    // No sound leaf holds more; the page is not what it claims.
    OUT_DIAG("%s: Page %d of %s does not fit a dump record (%d bytes).\n", parm->commandName,
             static_cast<int>(DlGet32(page + DB_PAGE_TRAILER_OFFSET)), name, length);
    // This has to happen before BeginPageRecord, because CountDamaged takes the mutex. The page is
    // skipped and the dump goes on.
    CountDamaged(parm);
    return 0;
  }

  unsigned char* rec = nullptr;
  // From here to the release at the end the mutex is held, so records of several readers cannot
  // mix in the buffer. The room asked for is the largest a stream record can take, not the length
  // worked out above.
  if (int rc = BeginPageRecord(parm, &parm->tablePages, DL_MAX_STREAM_RECORD, &rec); rc != 0) return rc;
  DlPut16(rec + DL_TB_ENTRIES, static_cast<uint32_t>(entries));
  rec[DL_TB_COLS] = page[TB_NODE_OFF_NUMCOLS];
  rec[DL_TB_KEYCOLS] = page[TB_NODE_OFF_KEYCOLS];
  rec[DL_TB_PARTCOLS] = page[TB_NODE_OFF_PARTCOLS];
  DlPut16(rec + DL_TB_NAMELEN, static_cast<uint32_t>(nameLength));
  DlPut16(rec + DL_TB_PREFIXLEN, static_cast<uint32_t>(prefixLength));
  std::memcpy(rec + DL_TB_NAME, name, static_cast<size_t>(nameLength));
  int at = DL_TB_NAME + nameLength;
  if (prefixLength > 0) std::memcpy(rec + at, prefix, static_cast<size_t>(prefixLength));
  at += prefixLength;
  // Descriptors and contents are filled in step from two places: with 3 entries the first key
  // starts 12 bytes after the first descriptor.
  unsigned char* descriptors = rec + at;
  at += 4 * entries;
  for (int i = 0; i < entries; ++i) {
    const TbRecordRef& r = refs[static_cast<size_t>(i)];
    // An entry with an empty key keeps its zeroed descriptor and adds no bytes, but it still
    // counts in the number of entries and in the rows.
    if (r.keyLen > 0) {
      DlPut16(descriptors + 4 * i, static_cast<uint32_t>(r.keyLen));
      DlPut16(descriptors + 4 * i + 2, static_cast<uint32_t>(r.dataLen));
      std::memcpy(rec + at, r.key, static_cast<size_t>(r.keyLen));
      at += r.keyLen;
      if (r.dataLen > 0) std::memcpy(rec + at, r.data, static_cast<size_t>(r.dataLen));
      at += r.dataLen;
    }
    // Leaving here drops the half-built record, because fillCount has not moved yet. The mutex
    // must be released on this way out too.
    if (parm->cancel != 0) {
      TRACE(TR_DBDUMP, "%s: Database Dump Cancelled.\n", parm->commandName);
      pkReleaseMutex(&parm->mutex);
      return DL_CANCELLED;
    }
  }
  parm->rows += entries;
  parm->fillCount += DlSealRecord(parm, rec, at + 3, DL_REC_TABLE);
  pkReleaseMutex(&parm->mutex);
  return 0;
}

// Copies one page of a bit vector: three numbers from its header and the whole bitmap. The name
// has passed the length test of ValidPage, which keeps the record within kBvRecordRoom.
int DumpBVData(DlDumpParm* parm, const unsigned char* page) {
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(page, name);
  const int nameLength = static_cast<int>(std::strlen(name));
  unsigned char* rec = nullptr;
  if (int rc = BeginPageRecord(parm, &parm->bvPages, kBvRecordRoom, &rec); rc != 0) return rc;
  DlPut32(rec + DL_BV_NAMELEN, static_cast<uint32_t>(nameLength));
  DlPut32(rec + DL_BV_MAPBYTES, DL_BV_BITMAP_BYTES);
  DlPut32(rec + DL_BV_CAPACITY, DlGet32(page + 52));
  DlPut32(rec + DL_BV_FIRSTBIT, DlGet32(page + 60));
  DlPut32(rec + DL_BV_BITCOUNT, DlGet32(page + 64));
  std::memcpy(rec + DL_BV_NAME, name, static_cast<size_t>(nameLength));
  // The bitmap follows the name directly, with no terminator or padding, so its place in the
  // record depends on the stored name length: a name of 12 puts it at DL_BV_NAME + 12.
  std::memcpy(rec + DL_BV_NAME + nameLength, page + 72, DL_BV_BITMAP_BYTES);
  const int length = DL_BV_NAME + nameLength + DL_BV_BITMAP_BYTES + 3;
  parm->fillCount += DlSealRecord(parm, rec, length, DL_REC_BITVECTOR);
  pkReleaseMutex(&parm->mutex);
  return 0;
}

// Decides by page type what a sound page adds to the dump. A result other than 0 comes from the
// output or a cancel and ends the dump; a page with nothing to dump answers 0.
int DumpPageContents(DlDumpParm* parm, const unsigned char* page, uint32_t pageNumber) {
  const int type = page[DB_PAGE_PAGETYPE_OFFSET];
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(page, name);
  switch (type) {
    // These pages carry no rows. Inner tree nodes only lead to the leaves, and the leaves are
    // dumped as pages of their own.
    case DB_UNUSED_PAGE:
    case DB_SMP_PAGE:
    case DB_IMAGE_COPY_HEADER_PAGE:
    case DB_TBINTERNAL_PAGE:
      return 0;
    case DB_TBROOT_PAGE:
      // A root above level 0 is an inner node. At level 0 it holds the rows itself and falls
      // through to be treated as a leaf.
      if (page[TB_NODE_OFF_LEVEL] != 0) return 0;
      [[fallthrough]];
    case DB_TBLEAF_PAGE:
      if (std::strcmp(name, kDirectoryName) == 0 || !Selected(parm, name)) return 0;
      return DumpTableData(parm, page);
    case DB_BITVECTOR_PAGE:
      // Bit vectors belong to a dump of the whole database; a dump of one table leaves them out.
      if (parm->allTables == 0) return 0;
      return DumpBVData(parm, page);
    default:
      OUT_DIAG("Page %ld: Unknown page type '%.2X'\n", static_cast<long>(pageNumber), static_cast<unsigned>(type));
      return 0;
  }
}

// Checks and dumps every page of the batch.
int ProcessBatch(DlDumpParm* parm, PageBatch* b, int first) {
  // Entries below `first` are left alone. DumpTableObject passes 1 because entry 0 holds the node
  // whose children it is reading; the dump by page passes 0.
  if (b->count <= first) return 0;
  if (lvmBatchReadPages(LVM_DB, b->entries + first, b->count - first, 0) != 0) {
    OUT_DIAG("%s: Error %d doing batch read from db volume - Now attempting to read each page individually.~",
             parm->commandName, 1);
    // After a failed batch read the pages are read again one by one, so that a bad page costs only
    // itself and not the other pages of its batch.
    for (int i = first; i < b->count; ++i) {
      if (ReadOne(b->entries[i].page, b->entries[i].buffer) != 0) {
        CountDamaged(parm);
        b->entries[i].unused = 1;  // unreadable
      } else {
        b->entries[i].unused = 0;
      }
    }
  } else {
    // The entries are used again for batch after batch, so a mark left from an earlier unreadable
    // page must be cleared.
    for (int i = first; i < b->count; ++i) b->entries[i].unused = 0;
  }
  for (int i = first; i < b->count; ++i) {
    if (b->entries[i].unused != 0) continue;
    const unsigned char* page = PageOf(b, i);
    const uint32_t number = b->entries[i].page;
    // A page that fails its check is counted, named in a message and skipped. Only a failure to
    // put out a record stops the batch.
    if (ValidPage(parm, page, number) == 1) {
      int rc = DumpPageContents(parm, page, number);
      if (rc != 0) {
        TRACE(TR_DBDUMP, "%s: Error %d dumping page contents.\n", parm->commandName, rc);
        return rc;
      }
    } else {
      CountDamaged(parm);
      outMsgf(4011, parm->commandName, static_cast<int>(number));
    }
  }
  return 0;
}

// ===========================================================================
// Dump by page
// ===========================================================================

int GetAllocInfo(DlDumpParm* parm, PageBatch* b) {
  // Finds the size of the database and builds the list of space maps that DumpDatabase follows.
  // The list hangs on the control record from its first entry on, so DumpDatabase frees it even
  // when this fails halfway.
  unsigned char restart[72] = {};
  int32_t capacity = 0;
  if (lvmReadRestartRecord(2, restart, sizeof restart) != 0) {
    OUT_DIAG("Unable to read DB bootstrap record.\n");
    // Without the restart record the dump goes on with the size the volume manager reports. The
    // version test is then not made.
    capacity = lvmQueryAssigned(LVM_DB);
    CountDamaged(parm);
  } else {
    const uint32_t version = DlGet32(restart + 8);
    // Version 13 is the one accepted. The test comes before any database page is read, as the page
    // layouts used here are taken from that version.
    if (version <= 12) {
      outError("Server's database is down-level with respect to this version of the program.~");
      outError("Server re-installation is required.~");
      return DL_VERSION;
    }
    if (version > 13) {
      outError("Program version is down-level with respect to this server's database.~");
      outError("A newer server program version should be used.~");
      return DL_VERSION;
    }
    capacity = static_cast<int32_t>(DlGet32(restart + 16));
  }
  // The volume is laid out in groups of 1024 pages with one map each. 4096 pages give 4 maps,
  // while 4100, or anything below 1024, is refused.
  if (capacity < 1024 || capacity % 1024 != 0) {
    OUT_DIAG("Database capacity (%d pages) is not a multiple of the SMP capacity (%d pages).~", capacity, 1024);
    return DL_FAILED;
  }
  parm->capacity = capacity;
  const int smps = capacity / 1024;
  TRACE(TR_DBDUMP, "%s: Database capacity is %d; There are %d SMP's to process.\n", parm->commandName, capacity,
        smps);
  // Adding at the tail keeps the maps in rising page order, so the dump moves forward through the
  // volume.
  DlSmpEntry** tail = &parm->smpList;
  // Borrows the first page buffer of the batch; b->count stays 0, so nothing is queued by this.
  unsigned char* page = PageOf(b, 0);
  for (int i = 0; i < smps; ++i) {
    auto* e = static_cast<DlSmpEntry*>(PK_ALLOC(sizeof(DlSmpEntry)));
    if (e == nullptr) {
      outMsgf(4010, "");
      return DL_NO_MEMORY;
    }
    std::memset(e, 0, sizeof *e);
    // The map is the first page of the group it describes: map 3 is page 3072 and covers pages
    // 3072 to 4095.
    e->firstPage = static_cast<uint32_t>(i) * 1024;
    *tail = e;
    tail = &e->next;
    // An entry whose map cannot be read or fails its checks stays in the list with `intact` 0 and
    // a zeroed bitmap. DumpDatabase then tries all 1024 pages of that group rather than losing
    // them.
    if (ReadOne(e->firstPage, page) != 0) {
      OUT_DIAG("%s: Error reading space map page %d from disk.~", parm->commandName, static_cast<int>(e->firstPage));
      CountDamaged(parm);
    } else if (ValidPage(parm, page, e->firstPage) == 1 && IntactSMP(page, i) == 1) {
      e->intact = 1;
      std::memcpy(e->map, page + 72, sizeof e->map);
    } else {
      CountDamaged(parm);
      outMsgf(4011, parm->commandName, static_cast<int>(e->firstPage));
    }
  }
  return 0;
}

// Dumps by page: walks the space maps and sends the allocated pages through ProcessBatch, 64 at a
// time. The cleanup at the end runs on success and failure alike.
int DumpDatabase(DlDumpParm* parm) {
  PageBatch b;
  if (BatchInit(&b) != 0) {
    outMsgf(4010, "");
    return DL_NO_MEMORY;
  }
  int rc = GetAllocInfo(parm, &b);
  for (DlSmpEntry* e = parm->smpList; rc == 0 && e != nullptr; e = e->next) {
    for (int bit = 0; bit < 1024 && rc == 0; ++bit) {
      // The high-order bit of a byte stands for the lowest page: page 10 of a group is bit 0x20 of
      // byte 1.
      const bool allocated = (e->map[bit / 8] & (0x80 >> (bit % 8))) != 0;
      // A clear bit is believed only when the map passed its checks. Under a damaged map free
      // pages are read as well, and the page checks sort them out.
      if (!allocated && e->intact) continue;
      b.entries[b.count++].page = e->firstPage + static_cast<uint32_t>(bit);
      if (b.count == kBatch) {
        rc = ProcessBatch(parm, &b, 0);
        b.count = 0;
      }
    }
  }
  // The last batch is rarely full. Up to 63 pages may still be waiting, and they would be missing
  // from the dump without this call.
  if (rc == 0 && b.count > 0) rc = ProcessBatch(parm, &b, 0);
  b.count = 0;
  pkAcquireMutex(&parm->mutex);
  while (parm->smpList != nullptr) {
    DlSmpEntry* next = parm->smpList->next;
    PK_FREE(parm->smpList);
    parm->smpList = next;
  }
  pkReleaseMutex(&parm->mutex);
  BatchFree(&b);
  return rc;
}

// ===========================================================================
// Unload by key
// ===========================================================================

int32_t Link(const unsigned char* page) { return static_cast<int32_t>(DlGet32(page + TB_NODE_OFF_RIGHTSIB)); }

// The page below a non-leaf node: its first entry's child, or its link field
// when it has no entries.
int32_t FirstChild(const unsigned char* page) {
  if (TbNodeNumRecs(page) == 0) return Link(page);
  return TbNodeChild(page, 0);
}

// For callers that hold the mutex, since the readers take entries off the head of the same list.
void FreeObjList(DlDumpParm* parm) {
  while (parm->objList != nullptr) {
    DlObjEntry* next = parm->objList->next;
    PK_FREE(parm->objList);
    parm->objList = next;
  }
}

// The object list from the directory's leaf pages (mutex held).
int BuildObjList(DlDumpParm* parm) {
  PageBatch b;
  if (BatchInit(&b) != 0) {
    OUT_DIAG("No memory.~");
    outMsgf(132, "dldump.c", __LINE__, "Object List", 8192);
    return DL_NO_MEMORY;
  }
  unsigned char* page = PageOf(&b, 0);
  int rc = 0;
  uint32_t number = DB_OBJ_DIRECTORY_ROOT;
  if (ReadOne(number, page) != 0) {
    OUT_DIAG("Error reading object directory.~");
    rc = DL_FAILED;
  } else if (ValidPage(parm, page, number) != 1) {
    OUT_DIAG("%s: Object Directory homepage %d is not valid.\n", parm->commandName, static_cast<int>(number));
    parm->damaged += 1;
    rc = DL_FAILED;
  }
  // Goes down the left edge of the directory tree until it reaches level 0, the first leaf.
  while (rc == 0 && page[TB_NODE_OFF_LEVEL] != 0) {
    int32_t child = FirstChild(page);
    if (child < 0) {
      OUT_DIAG("Cannot find data in the object directory.~");
      rc = DL_FAILED;
      break;
    }
    number = static_cast<uint32_t>(child);
    if (ReadOne(number, page) != 0 || ValidPage(parm, page, number) != 1) {
      OUT_DIAG("%s: Object Directory page %d is not valid.\n", parm->commandName, static_cast<int>(number));
      rc = DL_FAILED;
    }
  }
  int objects = 0;
  // Moves along the leaves by their right-sibling links. A page that cannot be read or fails its
  // check ends the walk, and the list built so far is then freed instead of being used in part.
  while (rc == 0) {
    const int entries = TbNodeNumRecs(page);
    for (int i = 0; i < entries && rc == 0; ++i) {
      TbRecordRef r{};
      TbNodeRecordRun(page, i, 1, 1, &r);
      ColumnVector key[1] = {};
      ColumnVector data[2] = {};
      unsigned char keyBuffer[256];
      unsigned char dataBuffer[64];
      // A directory row has the object's name as its key; the second data column is the object's
      // home page.
      int keyRc = TbDecodeCols(r.key, r.keyLen, 1, keyBuffer, sizeof keyBuffer, key);
      int dataRc = TbDecodeCols(r.data, r.dataLen, 2, dataBuffer, sizeof dataBuffer, data);
      if (keyRc < 0 || dataRc < 0) {
        // A directory row that does not decode cannot name an object.
        OUT_DIAG("%s: Object Directory page %d is not valid.\n", parm->commandName, static_cast<int>(number));
        parm->damaged += 1;
        continue;
      }
      auto* e = static_cast<DlObjEntry*>(PK_ALLOC(sizeof(DlObjEntry)));
      if (e == nullptr) {
        outMsgf(132, "dldump.c", __LINE__, "List Element", static_cast<int>(sizeof(DlObjEntry)));
        FreeObjList(parm);
        rc = DL_NO_MEMORY;
        break;
      }
      std::memset(e, 0, sizeof *e);
      tbTextColumn(key[0], e->name, sizeof e->name);
      // A home page of -1 stands for a missing value. The entry stays in the list, and DumpObject
      // refuses it by name.
      e->homePage = tbIntColumn(data[1], -1);
      // Adding at the head means that the readers meet the objects in the reverse of the
      // directory's order. Within a table the rows still come out in key order.
      e->next = parm->objList;
      parm->objList = e;
      ++objects;
    }
    if (rc != 0) break;
    int32_t next = Link(page);
    if (next < 0) break;
    number = static_cast<uint32_t>(next);
    if (ReadOne(number, page) != 0 || ValidPage(parm, page, number) != 1) {
      OUT_DIAG("%s: Object Directory page %d is not valid.\n", parm->commandName, static_cast<int>(number));
      rc = DL_FAILED;
    }
  }
  BatchFree(&b);
  // A list without any object counts as a failure too.
  if (rc != 0 || objects == 0) {
    FreeObjList(parm);
    outMsgf(132, "dldump.c", __LINE__, "Object List", 8192);
    return DL_NO_MEMORY;
  }
  return 0;
}

// Unloads one table in key order: down the left edge to level 1, then across the level-1 nodes,
// dumping the children of each. Leaves are reached through their parents rather than their own
// links, so they can be read in batches.
int DumpTableObject(DlDumpParm* parm, PageBatch* b, const DlObjEntry* obj) {
  unsigned char* node = PageOf(b, 0);  // the home page, read by the caller
  uint32_t number = static_cast<uint32_t>(obj->homePage);
  // A table small enough for one node has its rows in the home page, which is already in the
  // buffer and checked.
  if (node[TB_NODE_OFF_LEVEL] == 0) {
    if (!Selected(parm, obj->name)) return 0;
    return DumpTableData(parm, node);
  }
  while (node[TB_NODE_OFF_LEVEL] > 1) {
    int32_t child = FirstChild(node);
    if (child < 0) return 0;
    number = static_cast<uint32_t>(child);
    if (ReadOne(number, node) != 0) return DL_FAILED;
    if (ValidPage(parm, node, number) != 1) {
      CountDamaged(parm);
      return DL_FAILED;
    }
  }
  // Level 1: its children are the leaves, in key order.
  for (;;) {
    const int entries = TbNodeNumRecs(node);
    // Entry 0 keeps the level-1 node while its children are read into entries 1 to 63. A node with
    // 150 children is handled as batches of 63, 63 and 24.
    b->count = 1;
    for (int i = 0; i < entries; ++i) {
      b->entries[b->count++].page = static_cast<uint32_t>(TbNodeChild(node, i));
      if (b->count == kBatch) {
        if (ProcessBatch(parm, b, 1) != 0) return DL_FAILED;
        b->count = 1;
      }
    }
    if (b->count > 1 && ProcessBatch(parm, b, 1) != 0) return DL_FAILED;
    // The sibling is read over the current node in entry 0, so all children of this node must have
    // been processed first.
    int32_t next = Link(node);
    if (next < 0) return 0;
    number = static_cast<uint32_t>(next);
    if (ReadOne(number, node) != 0) return DL_FAILED;
    if (ValidPage(parm, node, number) != 1) {
      CountDamaged(parm);
      return DL_FAILED;
    }
  }
}

// Follows a bit vector's chain of pages from the home page the caller has read and checked. The
// next page number is at byte 40, and a negative one ends the chain.
int DumpBVObject(DlDumpParm* parm, PageBatch* b) {
  unsigned char* page = PageOf(b, 0);
  if (parm->allTables == 0) return 0;
  for (;;) {
    int rc = DumpBVData(parm, page);
    if (rc != 0) return rc;
    const auto next = static_cast<int32_t>(DlGet32(page + 40));
    if (next < 0) return 0;
    if (ReadOne(static_cast<uint32_t>(next), page) != 0) return DL_FAILED;
    // A chain page is checked like any other before its bits are trusted.
    if (ValidPage(parm, page, static_cast<uint32_t>(next)) != 1 || page[DB_PAGE_PAGETYPE_OFFSET] != DB_BITVECTOR_PAGE) {
      CountDamaged(parm);
      outMsgf(4011, parm->commandName, next);
      // A broken chain ends this object but answers 0, so the reader goes on with the next object;
      // the pages already written stay in the dump.
      return 0;
    }
  }
}

// A result other than 0 does more than give up this object: the reader that gets it sets the done
// flag through ReaderFinished, and the other readers stop after the object they are on.
int DumpObject(DlDumpParm* parm, PageBatch* b, const DlObjEntry* obj) {
  unsigned char* page = PageOf(b, 0);
  const auto home = static_cast<uint32_t>(obj->homePage);
  int rc = ReadOne(home, page);
  if (obj->homePage < 0 || rc != 0) {
    OUT_DIAG("%s: Error %d reading home page (%d) for object %s\n", parm->commandName, rc, obj->homePage, obj->name);
    return DL_FAILED;
  }
  if (ValidPage(parm, page, home) != 1) {
    OUT_DIAG("%s: Home page (%d) for object %s is not valid.\n", parm->commandName, obj->homePage, obj->name);
    CountDamaged(parm);
    return DL_FAILED;
  }
  // The kind of object is taken from its home page, not from the directory row.
  const int objType = page[DB_PAGE_OBJTYPE_OFFSET];
  if (objType == DB_OBJ_TABLE) return DumpTableObject(parm, b, obj);
  if (objType == DB_OBJ_BIT_VECTOR) return DumpBVObject(parm, b);
  OUT_DIAG("%s: Home page (%d) for object %s has invalid type (%d).\n", parm->commandName, obj->homePage, obj->name,
           objType);
  CountDamaged(parm);
  return DL_FAILED;
}

// The end of a reader, mutex held.
void ReaderFinished(DlDumpParm* parm, int rc) {
  // The first reader to find the list empty, or to fail, sets the flag for all; the others finish
  // their current object and then leave.
  parm->done = 1;
  parm->killThread = 0;
  // numThreads starts at 2 in StartWriter and each reader adds 1, so a value below 3 means that no
  // reader is running.
  if (parm->numThreads < 3)
    OUT_DIAG("numThreads is not > 2\n");
  else
    parm->numThreads -= 1;
  // Keeps the first error; later ones are often only its consequence.
  if (rc != 0 && parm->workerRc == 0) parm->workerRc = rc;
  pkBroadcastCondition(&parm->readyCond);
}

// The life of a reader: take an object off the shared list, dump it, and look for the next. It
// leaves when the list is empty, on a cancel or error, or when asked to go through killThread.
int DlDumpByKeyThread(void* arg) {
  auto* parm = static_cast<DlDumpParm*>(arg);
  PageBatch b;
  if (BatchInit(&b) != 0) {
    pkAcquireMutex(&parm->mutex);
    // This reader has not been counted in numThreads yet, so it must not go through
    // ReaderFinished.
    if (parm->workerRc == 0) parm->workerRc = DL_NO_MEMORY;
    pkReleaseMutex(&parm->mutex);
    return DL_NO_MEMORY;
  }
  pkAcquireMutex(&parm->mutex);
  parm->numThreads += 1;
  int rc = 0;
  for (;;) {
    // The flags are looked at between objects only. Within a table, a cancel is noticed in
    // DumpTableData.
    if (parm->cancel != 0 || parm->done != 0 || parm->objList == nullptr) break;
    DlObjEntry* obj = parm->objList;
    // Once it is off the list the entry belongs to this reader, which frees it after the dump.
    parm->objList = obj->next;
    // The object is dumped without the mutex, as the record builders take it for each record.
    // Holding it here would also keep the other readers idle.
    pkReleaseMutex(&parm->mutex);
    rc = DumpObject(parm, &b, obj);
    PK_FREE(obj);
    pkAcquireMutex(&parm->mutex);
    if (rc != 0) break;
    // The request to go is meant for any one reader. The first to end an object clears it and
    // leaves without setting the done flag, so the rest carry on.
    if (parm->killThread != 0) {
      parm->killThread = 0;
      parm->numThreads -= 1;
      pkReleaseMutex(&parm->mutex);
      BatchFree(&b);
      return 0;
    }
  }
  ReaderFinished(parm, rc);
  pkReleaseMutex(&parm->mutex);
  BatchFree(&b);
  return rc;
}

// Called with the mutex held, so the new thread waits at its first lock until the caller lets go.
// Thread numbers are kept because DumpDatabaseByKey joins every reader it started, including those
// that left early.
int StartReader(DlDumpParm* parm) {
  int number = -1;
  if (pkBeginNamedThread(DlDumpByKeyThread, parm, nullptr, &number, "DlDumpByKeyThread") != 0) return -1;
  parm->readerThreads[parm->readersStarted++] = number;
  return 0;
}

// Waits up to `ms` for the done or cancel flag (mutex held).
void MonitorWait(DlDumpParm* parm, int ms) {
  PkTime start{};
  pkGetTime(&start);
  // The condition is also signalled when buffers are exchanged, so waking up proves nothing and
  // the flags and the time are looked at again.
  for (;;) {
    if (parm->done != 0 || parm->cancel != 0) return;
    PkTime now{};
    pkGetTime(&now);
    int32_t elapsed = pkSubTime(&now, &start);
    if (elapsed >= ms) return;
    // Waits in slices of at most a second, because dlCancelDump sets its flag without signalling.
    // With `ms` 10000 and 9400 gone, the last slice is 600.
    pkTimedWaitCondition(&parm->readyCond, &parm->mutex, ms - elapsed < 1000 ? ms - elapsed : 1000);
  }
}

// Runs the unload by key: builds the object list, starts two readers and then adjusts their number
// to the throughput until one of them reports the end. The mutex is held except while waiting and
// joining.
int DumpDatabaseByKey(DlDumpParm* parm) {
  pkAcquireMutex(&parm->mutex);
  int rc = BuildObjList(parm);
  if (rc != 0) {
    pkReleaseMutex(&parm->mutex);
    return rc;
  }
  for (int i = 0; i < 2; ++i)
    if (StartReader(parm) != 0)
      pkLogicAbort("0 == 1", __FILE__, __LINE__, "Unable to begin initial set of reader threads");
  int64_t lastRows = parm->rows;
  // -1 means there is no earlier figure, so the first measurement cannot count as a drop.
  int64_t lastDelta = -1;
  for (int wake = 1; parm->cancel == 0 && parm->done == 0; ++wake) {
    MonitorWait(parm, 10000);
    if (parm->cancel != 0) {
      TRACE(TR_DBDUMP, "Exiting DumpDatabaseByKey loop, CANCELLED!\n");
      break;
    }
    if (parm->done != 0) break;
    // Measures on every third wake-up, about every 30 seconds.
    if (wake % 3 != 0) continue;
    const int64_t delta = parm->rows - lastRows;
    lastRows = parm->rows;
    const int running = parm->numThreads - 2;
    // Compares the rows of this period with the last one. After 90,000 rows and then 70,000, one
    // reader is asked to leave, though two are kept; with equal or rising figures another may be
    // started.
    if (lastDelta >= 0 && delta < lastDelta) {
      if (running > 2 && parm->killThread == 0) {
        TRACE(TR_DBDUMP, "Setting KillThread\n");
        parm->killThread = 1;
      }
    } else if (parm->readersStarted < kMaxReaders && parm->streamRc == 0 && running == parm->readersStarted) {
      if (parm->killThread != 0) {
        parm->killThread = 0;
      } else {
        TRACE(TR_DBDUMP, "Starting another reader thread\n");
        StartReader(parm);
      }
    }
    lastDelta = delta;
  }
  TRACE(TR_DBDUMP, "Exiting DumpDatabaseByKey loop, DONE! Threads=%d\n", parm->numThreads);
  const int started = parm->readersStarted;
  // The readers need the mutex to finish, so joining them while holding it would block both sides.
  pkReleaseMutex(&parm->mutex);
  for (int i = 0; i < started; ++i) pkJoinThread(parm->readerThreads[i]);
  pkAcquireMutex(&parm->mutex);
  TRACE(TR_DBDUMP, "All reader threads done - max of %d were used\n", started);
  // After a cancel or an error, objects nobody took are still in the list.
  FreeObjList(parm);
  rc = parm->workerRc;
  pkReleaseMutex(&parm->mutex);
  return rc;
}

// ===========================================================================
// The dump's run, writer and status threads
// ===========================================================================

int DlDumpDB(DlDumpParm* parm) {
  DbInitColumnCounts();
  // The dump reads the volume, not the buffer pool: what the engine's start
  // (restart recovery) or anything before it changed must be on the volume.
  if (dbIsStarted() != 0) dbForceFlush();
  // Updates are held off only for a consistent dump of a running server. A cancel is noticed
  // between two tries.
  if (parm->consistent != 0 && parm->online != 0) {
    outMsgf(4400);
    while (dbQuiesceUpdateTxns() != 0) {
      if (parm->cancel != 0) return DL_CANCELLED;
      outMsgf(4024);
    }
    outMsgf(4401);
    outMsgf(4029);
    // Changes made by transactions that finished during the wait may still be in the buffer pool,
    // so the first flush is not enough. RunDumpProcess lets updates go on again after the dump.
    dbForceFlush();
    outMsgf(4030);
  }
  // The stream has a fixed order: date header, page records, summary, date trailer. Each part is
  // written only if the one before it succeeded, so a failed dump has no trailer.
  int rc = WriteDateRecord(parm, DL_REC_HEADER);
  if (rc == 0) rc = parm->byKey != 0 ? DumpDatabaseByKey(parm) : DumpDatabase(parm);
  if (rc == 0) rc = WriteSummaryAndTrailer(parm);
  pkAcquireMutex(&parm->mutex);
  // Set on failure as well, since the status thread waits for it.
  parm->done = 1;
  pkReleaseMutex(&parm->mutex);
  return rc;
}

// Only a device stream reports volumes in *used. For the dump file the close result is ignored
// when the output is being given up.
int CloseOutput(DlDumpParm* parm, int abort, slist* used) {
  if (parm->device != 0) return DlCloseOutputSdStream(parm, abort, used);
  int rc = DlCloseOutputStream(parm);
  return abort != 0 ? 0 : rc;
}

void KeepVolumesUsed(DlDumpParm* parm, slist used) {
  // The record takes over the list. A second list for the same dump is a logic error and stops the
  // process.
  if (used == nullptr) return;
  if (parm->volumesUsed != nullptr)
    pkLogicAbort("parms->device.volumesUsed == NULL", __FILE__, __LINE__, "DUMPDB101");
  parm->volumesUsed = used;
}

// The writer's end on a cancelled dump (the mutex held, and let go while
// the output closes): the volumes used kept and the buffer handed back.
void EndCancelledOutput(DlDumpParm* parm) {
  // The result is set before the mutex is let go, so a builder that comes along during the close
  // gets DL_CANCELLED at once instead of waiting for an exchange that will not come.
  parm->streamRc = DL_CANCELLED;
  pkReleaseMutex(&parm->mutex);
  slist used = nullptr;
  CloseOutput(parm, 1, &used);
  pkAcquireMutex(&parm->mutex);
  KeepVolumesUsed(parm, used);
  parm->bufferReady = 1;
  pkBroadcastCondition(&parm->readyCond);
}

// The consumer of the stream: opens the output, then on each request exchanges the buffers and
// writes the full one, until a request comes with nothing to write. Each way out leaves a result
// in streamRc and wakes the waiting threads.
int dlTapeWriterThread(void* arg) {
  auto* parm = static_cast<DlDumpParm*>(arg);
  // Opens without the mutex, because a volume mount can take long and the status and cancel calls
  // need the mutex meanwhile.
  int rc = parm->device != 0 ? DlOpenOutputSdStream(parm) : DlOpenOutputStream(parm);
  pkAcquireMutex(&parm->mutex);
  if (rc != 0) {
    parm->streamRc = DL_NOT_STARTED;
    parm->bufferReady = 1;
    pkBroadcastCondition(&parm->readyCond);
    pkReleaseMutex(&parm->mutex);
    return DL_NOT_STARTED;
  }
  // A cancel may have come while the output was being opened.
  if (parm->cancel != 0) {
    EndCancelledOutput(parm);
    pkReleaseMutex(&parm->mutex);
    return DL_CANCELLED;
  }
  // Releases StartWriter, which waits for the flag to learn how the open went.
  parm->bufferReady = 1;
  pkBroadcastCondition(&parm->readyCond);
  for (;;) {
    while (parm->request == 0) pkWaitCondition(&parm->requestCond, &parm->mutex);
    // Cleared before the exchange, so a request made while the block is being written is kept and
    // found on the next round.
    parm->request = 0;
    if (parm->cancel != 0) {
      EndCancelledOutput(parm);
      break;
    }
    if (parm->fillCount > 0) {
      // Only the two pointers change places; no data is copied. Builders go on in the empty buffer
      // while this thread writes the full one.
      unsigned char* full = parm->fill;
      parm->fill = parm->xfer;
      parm->xfer = full;
      parm->xferCount = parm->fillCount;
      parm->fillCount = 0;
      // Builders wait for this count to change. It is compared only for being different, so
      // wrapping round to 0 does no harm.
      parm->swaps += 1;
      parm->bufferReady = 1;
      pkBroadcastCondition(&parm->readyCond);
      // The write goes on without the mutex. The transfer buffer is this thread's alone until its
      // next exchange.
      pkReleaseMutex(&parm->mutex);
      rc = parm->device != 0 ? DlWriteSdData(parm, parm->xfer, parm->xferCount)
                             : DlWriteOutputData(parm, parm->xfer, parm->xferCount);
      if (rc != 0) {
        slist used = nullptr;
        CloseOutput(parm, 1, &used);
        pkAcquireMutex(&parm->mutex);
        // Builders waiting in QueueOutput see the result and give up.
        parm->streamRc = DL_FAILED;
        KeepVolumesUsed(parm, used);
        parm->bufferReady = 1;
        pkBroadcastCondition(&parm->readyCond);
        break;
      }
      pkAcquireMutex(&parm->mutex);
      continue;
    }
    // End of data: the final flush and close decide the stream's result.
    pkReleaseMutex(&parm->mutex);
    slist used = nullptr;
    rc = CloseOutput(parm, 0, &used);
    pkAcquireMutex(&parm->mutex);
    parm->streamRc = rc;
    KeepVolumesUsed(parm, used);
    parm->bufferReady = 1;
    pkBroadcastCondition(&parm->readyCond);
    break;
  }
  rc = parm->streamRc;
  pkReleaseMutex(&parm->mutex);
  return rc;
}

int DlDumpStatusThread(void* arg) {
  auto* parm = static_cast<DlDumpParm*>(arg);
  TRACE(TR_DBDUMP, "DlDumpStatusThread starting\n");
  pkAcquireMutex(&parm->mutex);
  for (int wake = 1;; ++wake) {
    PkTime start{};
    pkGetTime(&start);
    for (;;) {
      // The done flag alone is not enough: in an unload by key other readers may still be at work,
      // so the thread count must be back to its base of 2 as well.
      if (parm->cancel != 0 || parm->streamRc != 0 || (parm->done != 0 && parm->numThreads < 3)) break;
      PkTime now{};
      pkGetTime(&now);
      int32_t elapsed = pkSubTime(&now, &start);
      if (elapsed >= 10000) break;
      // A wait of at most a second, for the same reason as in MonitorWait: a cancel does not
      // signal the condition.
      pkTimedWaitCondition(&parm->readyCond, &parm->mutex, 1000);
    }
    if (parm->cancel != 0) {
      TRACE(TR_DBDUMP, "Exiting Dump status thread, CANCELLED!\n");
      break;
    }
    if (parm->streamRc != 0) {
      TRACE(TR_DBDUMP, "Exiting Dump status thread, BAD tapeRC!\n");
      break;
    }
    if (parm->done != 0 && parm->numThreads < 3) {
      TRACE(TR_DBDUMP, "Exiting Dump status thread, DONE! Threads=%d\n", parm->numThreads);
      break;
    }
    // The progress message comes on every third round of ten seconds, about twice a minute.
    if (wake % 3 == 0) outMsgf(4013, parm->commandName, static_cast<int>(parm->rows));
  }
  pkReleaseMutex(&parm->mutex);
  return 0;
}

// Starts the writer and waits until it has opened its stream: 0, or the
// result to end with (after its messages). *writer holds its thread.
int StartWriter(DlDumpParm* parm, int* writer) {
  *writer = -1;
  int rc = pkBeginNamedThread(dlTapeWriterThread, parm, nullptr, writer, "dlTapeWriterThread");
  if (rc != 0) {
    OUT_DIAG("Error starting database dump tape writer thread - insufficient memory\n");
    outMsgf(4005, parm->commandName, rc);
    *writer = -1;
    return DL_NOT_STARTED;
  }
  // The writer sets bufferReady whether the open succeeded or failed, so the wait ends in both
  // cases and streamRc tells them apart.
  pkAcquireMutex(&parm->mutex);
  while (parm->bufferReady == 0) pkWaitCondition(&parm->readyCond, &parm->mutex);
  parm->bufferReady = 0;
  // The base that the reader and status code counts from. It must be set before any reader starts.
  parm->numThreads = 2;
  rc = parm->streamRc;
  pkReleaseMutex(&parm->mutex);
  if (rc != 0) {
    outMsgf(4005, parm->commandName, rc);
    // After a failed open the thread has nothing more to do, so it is joined here and the caller
    // must not go on to FinishWriter.
    pkJoinThread(*writer);
    *writer = -1;
  }
  return rc;
}

// Hands the last data and the end to the writer and waits for it.
void FinishWriter(DlDumpParm* parm, int writer, int status) {
  pkAcquireMutex(&parm->mutex);
  // Two calls on purpose. The first hands over what is left in the buffer and waits for the
  // exchange; the second finds the buffer empty and so signals the end. If the stream has already
  // ended, both return at once.
  QueueOutput(parm);
  QueueOutput(parm);
  pkReleaseMutex(&parm->mutex);
  if (writer >= 0) pkJoinThread(writer);
  if (status >= 0) pkJoinThread(status);
}

void DlShowDumpStats(DlDumpParm* parm) {
  // The byte count goes out as formatted text, the others as plain numbers.
  pkAcquireMutex(&parm->mutex);
  char size[OUT_MAX_MESSAGE + 1];
  DlFormatSize(size, DlTo64(parm->bytes));
  outMsgf(4031, parm->commandName, static_cast<int>(parm->tablePages));
  outMsgf(4033, parm->commandName, static_cast<int>(parm->bvPages));
  outMsgf(4034, parm->commandName, static_cast<int>(parm->damaged));
  outMsgf(4036, parm->commandName, static_cast<int>(parm->rows));
  outMsgf(4037, parm->commandName, size);
  pkReleaseMutex(&parm->mutex);
}

// The device layer's services of a stand-alone mode and the device class.
int StartDeviceClass(DlDumpParm* parm, int failMessage, int failResult) {
  // A failResult other than 0 replaces the specific code on every failure here. dlDump passes 0
  // and so gets DL_NO_MEMORY, DL_DEVICE or DL_FAILED as they arise.
  const char* c = parm->commandName;
  // The services are started in this order, and the first failure keeps the later ones from being
  // started.
  if (naInit(1) != 0 || pvrInit(1) != 0 || ssInit(1) != 0 || smInit(0, 0, 1) != 0) {
    outMsgf(failMessage, c, -1);
    return failResult != 0 ? failResult : DL_FAILED;
  }
  int32_t classId = -1;
  int rc = ssProcessDevconfig(c, parm->devClass, &classId);
  if (rc == SS_MEMORY) {
    outMsgf(4010, "");
    return failResult != 0 ? failResult : DL_NO_MEMORY;
  }
  // This case gets a message of its own and then the general one below.
  if (rc == 273) outMsgf(2398, c);
  if (rc == 269 || rc == 270 || rc == 272 || rc == 273) {
    outMsgf(failMessage, c, DL_DEVICE);
    return failResult != 0 ? failResult : DL_DEVICE;
  }
  if (rc != 0) {
    outMsgf(failMessage, c, -1);
    return failResult != 0 ? failResult : DL_FAILED;
  }
  parm->classId = classId;
  // Classes of this type are refused even though the device configuration knows them.
  if (pvrTestNasDevType(parm->devClass) != 0) {
    outMsgf(2537, c, parm->devClass);
    return failResult != 0 ? failResult : DL_DEVICE;
  }
  return 0;
}

}  // namespace

// Makes the function of the unnamed namespace callable from other sources.
int DlStartDeviceClass(DlDumpParm* parm, int failMessage, int failResult) {
  return StartDeviceClass(parm, failMessage, failResult);
}

// Resolves the volume names for the class: 0, or the name that failed.
const char* DlResolveVolumes(DlDumpParm* parm) {
  // All or nothing: the record's list is replaced only after every name has been resolved. On
  // failure the old list stays, and the name returned points into it, so it must be used before
  // the record is freed.
  slist resolved = nullptr;
  std::vector<char> full(PVR_FULL_NAME_SIZE);
  for (int i = 0; parm->volumes != nullptr && parm->volumes[i] != nullptr; ++i) {
    if (pvrResolveVolName(parm->classId, parm->volumes[i], full.data()) == 0) {
      if (resolved != nullptr) PK_FREE(resolved);
      return parm->volumes[i];
    }
    resolved = AddString(full.data(), resolved);
  }
  if (parm->volumes != nullptr) PK_FREE(parm->volumes);
  parm->volumes = resolved;
  return nullptr;
}

// AddString returns the list to go on with, so its result must be kept each time. A null or empty
// list gives null.
slist DlCopyList(slist list) {
  slist copy = nullptr;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) copy = AddString(list[i], copy);
  return copy;
}

// Runs the whole dump in the caller's thread, with the writer and, for a dump by page, the status
// thread beside it. The order is fixed: device class, writer, dump, end of the writer, and the
// record is freed only after all threads have been joined.
int dlDump(const char* commandName, int, const char* deviceClass, slist volumes, int scratch, const char* tableName,
           int byKey) {
  outMsgf(4000, commandName);
  DlDumpParm* parm = DlCreateRecord();
  if (parm == nullptr) {
    outMsgf(4010, "");
    return DL_NO_MEMORY;
  }
  std::snprintf(parm->commandName, sizeof parm->commandName, "%s", commandName);
  parm->byKey = byKey != 0 ? 1 : 0;
  // The record gets a copy of its own, so the caller still owns the list passed in.
  parm->volumes = DlCopyList(volumes);
  if (deviceClass != nullptr && deviceClass[0] != '\0') {
    parm->device = 1;
    std::snprintf(parm->devClass, sizeof parm->devClass, "%s", deviceClass);
    parm->scratch = scratch;
    int rc = StartDeviceClass(parm, 4002, 0);
    if (rc == 0) {
      if (const char* bad = DlResolveVolumes(parm)) {
        outMsgf(599, commandName, bad, parm->devClass);
        outMsgf(4002, commandName, 1);
        rc = DL_NO_VOLUME;
      }
    }
    if (rc != 0) {
      DlFreeRecord(parm);
      return rc;
    }
  } else {
    // Without a device class the dump goes to a file, and `device` staying 0 selects the file
    // stream in the writer.
    std::strcpy(parm->devClass, "DUMPFILE");
  }
  // A null name means the whole database, just as "*" does.
  if (tableName != nullptr && std::strcmp(tableName, "*") != 0) {
    parm->allTables = 0;
    std::snprintf(parm->tableName, sizeof parm->tableName, "%s", tableName);
  }

  int writer = -1;
  int rc = StartWriter(parm, &writer);
  if (rc != 0) {
    DlFreeRecord(parm);
    return rc;
  }
  int status = -1;
  if (parm->byKey == 0) {
    int started = pkBeginNamedThread(DlDumpStatusThread, parm, nullptr, &status, "DlDumpStatusThread");
    if (started != 0) {
      OUT_DIAG("Error starting database dump status thread - insufficient memory\n");
      outMsgf(4005, commandName, started);
      pkAcquireMutex(&parm->mutex);
      // The writer already has its output open. With the cancel flag set, the request sent by
      // FinishWriter makes it close the output as cancelled instead of as a finished dump.
      parm->cancel = 1;
      pkReleaseMutex(&parm->mutex);
      FinishWriter(parm, writer, -1);
      DlFreeRecord(parm);
      return DL_NOT_STARTED;
    }
  }
  int dumpRc = DlDumpDB(parm);
  FinishWriter(parm, writer, status);
  if (parm->device != 0) pvrWaitForDevClassMps(parm->classId);
  DlShowDumpStats(parm);
  pkAcquireMutex(&parm->mutex);
  // The first result that is not 0 decides, the dump's own before the stream's and the readers'.
  // Damaged pages show in the statistics but do not make this form of the dump fail.
  int failure = dumpRc != 0 ? dumpRc : parm->streamRc != 0 ? parm->streamRc : parm->workerRc;
  pkReleaseMutex(&parm->mutex);
  if (failure == 0)
    outMsgf(4001, commandName);
  else
    outMsgf(4002, commandName, failure);
  DlFreeRecord(parm);
  return failure;
}

// ===========================================================================
// The consistent unload's control record and thread
// ===========================================================================

int dlCreateDumpParm(DlDumpParm** parm) {
  *parm = DlCreateRecord();
  if (*parm == nullptr) {
    outMsgf(4010, "");
    return DL_NO_MEMORY;
  }
  return 0;
}

void dlDestroyDumpParm(DlDumpParm* parm) { DlFreeRecord(parm); }

// A null text is stored as an empty one, and a text too long for its field is cut off.
void dlSetDumpCommandName(DlDumpParm* parm, const char* commandName, const char* issuer) {
  pkAcquireMutex(&parm->mutex);
  std::snprintf(parm->commandName, sizeof parm->commandName, "%s", commandName != nullptr ? commandName : "");
  std::snprintf(parm->issuer, sizeof parm->issuer, "%s", issuer != nullptr ? issuer : "");
  pkReleaseMutex(&parm->mutex);
}

void dlSetDumpProcessId(DlDumpParm* parm, int32_t processNumber) {
  pkAcquireMutex(&parm->mutex);
  parm->processNum = processNumber;
  pkReleaseMutex(&parm->mutex);
}

void dlSetDumpConsistency(DlDumpParm* parm, int consistent) {
  pkAcquireMutex(&parm->mutex);
  parm->consistent = consistent != 0 ? 1 : 0;
  pkReleaseMutex(&parm->mutex);
}

void dlSetDumpVolumeList(DlDumpParm* parm, slist volumes, int scratch) {
  pkAcquireMutex(&parm->mutex);
  // The list held so far is freed first, so the list handed in must not be the same one.
  if (parm->volumes != nullptr) PK_FREE(parm->volumes);
  parm->volumes = volumes;
  parm->scratch = scratch;
  pkReleaseMutex(&parm->mutex);
}

void dlSetDumpDevClass(DlDumpParm* parm, const char* deviceClass, int32_t classId) {
  pkAcquireMutex(&parm->mutex);
  std::snprintf(parm->devClass, sizeof parm->devClass, "%s", deviceClass != nullptr ? deviceClass : "");
  if (classId != -1) parm->classId = classId;
  pkReleaseMutex(&parm->mutex);
}

namespace {

// The dump's volumes recorded in the volume history. The stand-alone
// unload writes the history files in the same transaction; the server's
// dump asks for them to be rewritten once it commits (the refresh thread
// writes them).
void RecordVolumes(DlDumpParm* parm, bool serverDump) {
  // The volumes go into the history in one transaction. A volume that cannot be added gets message
  // 4007, and the others are still tried.
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK || t == nullptr) {
    outMsgf(4007, parm->commandName);
    return;
  }
  PackedDate now{};
  LocalDate(&now);
  for (int i = 0; parm->volumesUsed[i] != nullptr; ++i) {
    outMsgf(4006, parm->commandName, i + 1, parm->volumesUsed[i]);
    // Sequence numbers start at 1 and follow the order in which the volumes were used.
    if (icAddDumpVolume(t, parm->volumesUsed[i], parm->devClass, i + 1, now) != 0) outMsgf(4007, parm->commandName);
  }
  if (!serverDump) {
    ServerOptions* o = optServerOptions();
    slist files = o != nullptr ? o->volHistory : nullptr;
    if (files == nullptr || files[0] == nullptr) outMsgf(4502);
    HiLo64 bytes{};
    for (int i = 0; files != nullptr && files[i] != nullptr; ++i)
      if (icWriteVolumeHistory(t, files[i], "w", &bytes) != 0) outMsgf(4510, files[i]);
  }
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == TM_OK) {
    // The refresh waits for the commit, because the new rows count only from then on.
    if (serverDump) icRefreshHistoryFiles();
    return;
  }
  if (rc == TM_ABORTED)
    outMsgf(2183, tid);
  else
    outMsgf(107, "dldump.c", __LINE__, tid);
  outMsgf(4007, parm->commandName);
}

}  // namespace

namespace {

// The background dump of a record: the unload by key of the stand-alone
// UNLOADDB (`serverDump` false), or the server's online dump by page.
int RunDumpProcess(DlDumpParm* parm, bool serverDump) {
  // Owns the record from here and frees it on both ways out, so whoever started the thread must
  // not use it after the process has ended.
  outMsgf(610, parm->commandName, parm->issuer, static_cast<int>(parm->processNum));
  pkAcquireMutex(&parm->mutex);
  parm->online = serverDump ? 1 : 0;
  // An empty class and the name DUMPFILE both mean the dump file.
  parm->device = parm->devClass[0] != '\0' && std::strcmp(parm->devClass, "DUMPFILE") != 0 ? 1 : 0;
  if (parm->devClass[0] == '\0') std::strcpy(parm->devClass, "DUMPFILE");
  parm->byKey = serverDump ? 0 : 1;
  const int32_t process = parm->processNum;
  pkReleaseMutex(&parm->mutex);

  int writer = -1;
  int result = StartWriter(parm, &writer);
  if (result != 0) {
    if (process != 0) procEndProcess(process, 0);
    // The database must learn of the end of a server dump on this early way out too, as it does at
    // the bottom of the function.
    if (serverDump) dbIndicateDumpComplete();
    DlFreeRecord(parm);
    return result;
  }
  int status = -1;
  int started = pkBeginNamedThread(DlDumpStatusThread, parm, nullptr, &status, "DlDumpStatusThread");
  int dumpRc = 0;
  if (started != 0) {
    if (serverDump)
      OUT_DIAG("Error starting database dump thread - insufficient memory~");
    else
      OUT_DIAG("Error starting database dump status thread - insufficient memory\n");
    outMsgf(4005, parm->commandName, started);
    // The stand-alone unload carries on and only lacks its progress messages; -1 tells
    // FinishWriter that there is no thread to join.
    status = -1;
    // The server's dump does not run without its status thread.
    if (serverDump) dumpRc = DL_NOT_STARTED;
  }
  if (dumpRc == 0) dumpRc = DlDumpDB(parm);
  // Updates are let go as soon as the pages have been read, whatever the result, without waiting
  // for the last output to be written.
  if (parm->consistent != 0) {
    outMsgf(4402, parm->commandName);
    dbReleaseUpdateTxns();
  }
  TRACE(TR_DBDUMP, "Signalling complete to the sink thread.\n");
  FinishWriter(parm, writer, status);
  DlShowDumpStats(parm);

  pkAcquireMutex(&parm->mutex);
  const int streamRc = parm->streamRc;
  // In order of weight: the dump, the stream, the readers, and last the damaged pages. A dump that
  // completed but had to skip pages therefore ends with DL_PAGES_SKIPPED, not 0.
  result = dumpRc != 0     ? dumpRc
           : streamRc != 0 ? streamRc
           : parm->workerRc != 0 ? parm->workerRc
           : parm->damaged != 0  ? DL_PAGES_SKIPPED
                                 : 0;
  const int cancelled = parm->cancel;
  pkReleaseMutex(&parm->mutex);
  if (result == 0)
    outMsgf(4026, parm->commandName, static_cast<int>(process));
  else if (result == DL_CANCELLED || cancelled != 0)
    outMsgf(4027, parm->commandName, static_cast<int>(process));
  else
    outMsgf(4028, parm->commandName, static_cast<int>(process), result);

  // Volumes are recorded when the stream was closed properly, even if pages were skipped. After a
  // stream error or a cancel in the writer they are not.
  if (parm->volumesUsed != nullptr && parm->volumesUsed[0] != nullptr && streamRc == 0) {
    RecordVolumes(parm, serverDump);
  }
  if (parm->device != 0 && !serverDump) pvrWaitForDevClassMps(parm->classId);
  if (parm->online != 0) dbIndicateDumpComplete();
  // A background dump ends its process whatever its result.
  if (process != 0) procEndProcess(process, result == 0 ? 1 : 0);
  // Freed after the process has ended, because the process callbacks for cancel and status work on
  // this record.
  DlFreeRecord(parm);
  return result;
}

}  // namespace

int dlUnloadThread(void* arg) { return RunDumpProcess(static_cast<DlDumpParm*>(arg), false); }

int dlDumpThread(void* arg) { return RunDumpProcess(static_cast<DlDumpParm*>(arg), true); }

// Sets the flag and returns without waiting for the dump to stop. The threads find the flag at
// their next look: the readers between rows or objects, the writer at its next request.
int dlCancelDump(DlDumpParm* parm, const char* text) {
  if (parm == nullptr) return 0;
  pkAcquireMutex(&parm->mutex);
  parm->cancel = 1;
  pkReleaseMutex(&parm->mutex);
  // The writer may be waiting for a volume and would not look at the flag until that wait ends.
  // This is done after the mutex is released.
  DlCancelMediaWaits(parm, text != nullptr ? text : "");
  return 0;
}

int dlGetDumpStatus(DlDumpParm* parm, char* buffer) {
  if (parm == nullptr || buffer == nullptr) return 0;
  // The figures are copied under the mutex so that they belong to the same moment, and formatted
  // after it so that the record builders are not held up.
  pkAcquireMutex(&parm->mutex);
  const int tablePages = static_cast<int>(parm->tablePages), bvPages = static_cast<int>(parm->bvPages);
  const int rows = static_cast<int>(parm->rows), damaged = static_cast<int>(parm->damaged);
  const HiLo64 bytes = DlTo64(parm->bytes);
  pkReleaseMutex(&parm->mutex);
  char size[OUT_MAX_MESSAGE + 1];
  DlFormatSize(size, bytes);
  outFmtMsgf(buffer, 4025, tablePages, bvPages, rows, damaged, size);
  return 0;
}
