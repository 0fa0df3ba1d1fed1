// The storage-services anchor (slot 12), its start-up in both roles and the
// installation of the seven catalogue tables with their attribute row and
// the DISK class. The look-ups it uses are in ss_lookup.cpp; see
// storage/README.md ("Start-up and tables").
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds_int.h"
#include "storage/ss.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

// These counts size the row arrays as well as the tables, so a new column means changing the count
// here and every place that addresses columns by number. Pool tables with fewer columns are
// widened by UpdateStoragePoolTable.
constexpr int kGlobalsCols = 8;
constexpr int kClassesCols = 44;
constexpr int kPoolsCols = 33;
constexpr int kWorkBlock = SS_ATTRIB_COUNT * SS_ATTRIB_PLACE;  // 131,072 bytes
constexpr int kRowBuffer = 8192;

struct TableDef {
  const char* name;
  int columns;
  int keys;
};

const TableDef kTables[] = {
    {kSsGlobals, kGlobalsCols, 1}, {kSsClasses, kClassesCols, 1}, {kSsPools, kPoolsCols, 1},
    {kSsPoolIds, 2, 1},            {kSsPoolContents, 2, 2},       {kSsVolumeNames, 6, 1},
    {kSsVolumeIds, 2, 1},
};

bool IsNull(const ColumnVector& c) { return c.type == TB_COL_NULL; }

// Begins a transaction named after `file` and `line` and opens `table` in
// it: 0, or SS_INTERNAL after `beginDiagnostic` or message 101 (the
// transaction aborted).
int BeginOnTable(const char* file, int line, const char* beginDiagnostic, const char* table, tmTxnDesc** txn,
                 TableHandle** h) {
  *txn = nullptr;
  if (tmBeginNamed(file, line, txn) != 0) {
    OUT_DIAG("%s", beginDiagnostic);
    return SS_INTERNAL;
  }
  // A failure leaves no transaction open, so callers can return its code at once; after success,
  // ending or aborting the transaction is their job.
  if (ss::OpenTable(*txn, table, h) != 0) {
    tmAbort(*txn);
    return SS_INTERNAL;
  }
  return 0;
}

// Hands every row of the started scan of `table` to `take`, in table order:
// 0 at the end of the table, `take`'s first non-zero return as it stands,
// or SS_INTERNAL after message 106.
template <int kColumns, typename Take>
int TakeEveryRow(TableHandle* h, const char* table, Take take) {
  // One buffer serves all fetches, so `take` must copy whatever it needs after it returns, as
  // BuildAttribs and tb::CopiedRow do.
  std::vector<unsigned char> buffer(kRowBuffer);
  for (;;) {
    ColumnVector row[kColumns]{};
    int rc = tbFetchNext(h, row, buffer.data(), kRowBuffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return SS_INTERNAL;
    }
    // Any non-zero return stops the scan, negative ones included. The transaction is left open for
    // the caller to abort.
    rc = take(row);
    if (rc != 0) return rc;
  }
}

// DsRemovePool is given the descriptor, so it has to run before the descriptor is freed. The
// anchor must not be reachable through SsAnchor any more: InitGlobals calls this before publishing
// it, Term after clearing the slot.
void FreeAnchor(ssVars* v) {
  if (v == nullptr) return;
  for (ssPoolDesc*& p : v->pools) {
    if (p == nullptr) continue;
    if (p->asExt != nullptr) PK_FREE(p->asExt);
    if (p->dsExt != nullptr) DsRemovePool(p);
    PK_FREE(p);
    p = nullptr;
  }
  DestroyXLatch(&v->classIdLatch);
  DestroyXLatch(&v->poolIdLatch);
  DestroyXLatch(&v->volIdLatch);
  pkDestroyCondition(&v->haltCondition);
  pkDestroyMutex(&v->mutex);
  PK_FREE(v);
}

// The marks hold the next id to give out. Class, pool and volume ids rise, so the last used id is
// the mark minus 1; copy-pool ids fall, so it is the mark plus 1. Marks of 1, 1, 2 and -1 give
// last ids of 0, 0, 1 and 0.
int ReadGlobals(ssVars* v) {
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginOnTable(__FILE__, __LINE__, "Unable to begin SS init transaction.\n", kSsGlobals, &txn, &h);
  if (rc != 0) return rc;
  ColumnVector row[kGlobalsCols]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  row[0] = tbStringColumn(kSsGaKey);
  rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc != 0) {
    OUT_DIAG("Error %d fetch from table %s.\n", rc, kSsGlobals);
    tmAbort(txn);
    return SS_INTERNAL;
  }
  int32_t classMark = tbIntColumn(row[1], 1);
  int32_t poolMark = tbIntColumn(row[2], 1);
  int32_t volMark = tbIntColumn(row[3], 2);
  int32_t copyMark = -1;
  if (IsNull(row[4])) {
    // A database from before copy pools: the copy-pool mark starts at -1.
    ColumnVector upd[kGlobalsCols]{};
    upd[0] = tbStringColumn(kSsGaKey);
    upd[1] = tbInt32Column(classMark);
    upd[2] = tbInt32Column(poolMark);
    upd[3] = tbInt32Column(volMark);
    upd[4] = tbInt32Column(-1);
    // The 4 matches the four columns set after the key; the first three are written back with the
    // values just read.
    rc = tbUpdate(h, upd, 4);
    if (rc != 0) {
      tmAbort(txn);
      return ss::ReportChangeFailure(__FILE__, __LINE__, 103, rc, kSsGlobals);
    }
  } else {
    copyMark = tbIntColumn(row[4], -1);
  }
  // The anchor gets its marks only after the transaction has ended successfully, so it never
  // carries a copy-pool mark that the table did not take.
  rc = ss::EndOwnTxn(txn);
  if (rc != 0) return rc;
  v->HwmClassId = classMark;
  v->LastClassId = classMark - 1;
  v->HwmPoolId = poolMark;
  v->LastPoolId = poolMark - 1;
  v->LwmCopyPoolId = copyMark;
  v->LastCopyPoolId = copyMark + 1;
  v->HwmVolId = volMark;
  v->LastVolId = volMark - 1;
  return 0;
}

// The latches, mutex and condition are created before the catalogue is read because FreeAnchor
// destroys them all on failure. In utility mode no table is read and the id marks stay 0.
int InitGlobals(int mode) {
  auto* v = static_cast<ssVars*>(PK_ALLOC(sizeof(ssVars)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssVars", static_cast<int>(sizeof(ssVars)));
    return SS_MEMORY;
  }
  std::memset(v, 0, sizeof *v);
  pkCreateMutex(&v->mutex);
  CreateXLatch(&v->classIdLatch);
  CreateXLatch(&v->poolIdLatch);
  CreateXLatch(&v->volIdLatch);
  pkCreateCondition(&v->haltCondition);
  v->utilityMode = mode;
  if (mode == 0) {
    int rc = ReadGlobals(v);
    if (rc != 0) {
      FreeAnchor(v);
      return rc;
    }
  }
  PackedDate now{};
  LocalDate(&now);
  for (ssVolCacheEntry& e : v->volCache) {
    e.strategy = SS_STRATEGY_SEQ;
    e.filled = now;
  }
  // Published last, so that other threads find either no anchor or one with its marks and cache
  // entries set.
  pkSetAnchor(ANCHOR_STORAGE, v);
  return 0;
}

// The attribute list of one SS.Classes row into the work block: the number
// of items, or -1 after a diagnostic when a value does not fit its place.
int BuildAttribs(const ColumnVector* row, int32_t classId, unsigned char* work, DevClassAttrib* items) {
  int count = 0;
  // Columns 4 to 35 carry the attributes 0 to 31. Null ones are skipped and the items are packed,
  // so the index travels with each item: values in columns 4 and 7 only give two items with
  // indexes 0 and 3, the second one stored at 3 * SS_ATTRIB_PLACE.
  for (int col = 4; col <= 35; ++col) {
    const ColumnVector& c = row[col];
    if (IsNull(c)) continue;
    int index = col - 4;
    unsigned char* place = work + index * SS_ATTRIB_PLACE;
    int32_t length = 0;
    if (c.type == TB_COL_STRING) {
      // A value that fills its place exactly is accepted. No terminator is added; the length in
      // the item is what delimits the value, and bytes behind it may be left over from an earlier
      // row.
      if (c.value > static_cast<uint32_t>(SS_ATTRIB_PLACE)) {
        OUT_DIAG("Attribute %d of device class %d is %u bytes long; its place holds %d.~", index, classId, c.value,
                 SS_ATTRIB_PLACE);
        return -1;
      }
      length = static_cast<int32_t>(c.value);
      if (length > 0) std::memcpy(place, c.pointer, static_cast<size_t>(length));
    } else {
      // A numeric attribute as the four bytes of its value.
      uint32_t value = c.value;
      std::memcpy(place, &value, sizeof value);
      length = sizeof value;
    }
    items[count++] = DevClassAttrib{index, length, place};
  }
  return count;
}

// Defines each class of SS.Classes except DISK to the device layer. The work block is reused for
// each row, so the items of one class are valid only until the next row is built.
int ActivateDevClasses() {
  auto* work = static_cast<unsigned char*>(PK_ALLOC(kWorkBlock));
  if (work == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "device class attributes", kWorkBlock);
    return SS_MEMORY;
  }
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginOnTable(__FILE__, __LINE__, "Error beginning SS search transaction.\n", kSsClasses, &txn, &h);
  if (rc != 0) {
    PK_FREE(work);
    return rc;
  }
  // From here until EndOwnTxn each error exit has to go through this, or the transaction or the
  // work block would be left behind.
  auto fail = [&](int rc) {
    tmAbort(txn);
    PK_FREE(work);
    return rc;
  };
  if (ss::ScanWholeTable(h, kSsClasses) != 0) return fail(SS_INTERNAL);
  const SsNeighbourVector& n = ss::Neighbours();
  rc = TakeEveryRow<kClassesCols>(h, kSsClasses, [&](const ColumnVector* row) -> int {
    int32_t classId = tbIntColumn(row[1], 0);
    if (classId == 0) return 0;  // DISK stays with the storage services
    char name[SS_CLASS_NAME_SIZE];
    tbTextColumn(row[0], name, sizeof name);
    DevClassAttrib items[SS_ATTRIB_COUNT];
    int count = BuildAttribs(row, classId, work, items);
    if (count < 0) return -1;
    // The conversion changes the items in the work block and therefore has to come before
    // pvrDefineDevClass receives them. It applies only outside the server role and when
    // smCanOurEndianGetAlong returns 0.
    if (!pkIsServerRole() && smCanOurEndianGetAlong() == 0 && n.pvrConvDevClassAttribs(items, count) != 0) {
      OUT_DIAG("Error converting attributes of device class %d.~", classId);
      return -1;
    }
    void* descriptor = nullptr;
    if (n.pvrDefineDevClass(classId, name, items, count, &descriptor) != 0) {
      OUT_DIAG("Error activating device class %d.~", classId);
      return -1;
    }
    n.pvrEndDefineDevClass(classId, descriptor, 1);
    return 0;
  });
  if (rc != 0) return fail(rc);
  rc = ss::EndOwnTxn(txn);
  PK_FREE(work);
  return rc == 0 ? 0 : -1;
}

// Brings pool rows of an older layout up to the present one before LoadStoragePools reads them.
// Each row is deleted and inserted again within one transaction, so an abort at any point brings
// the old rows and the old width back together.
int UpdateStoragePoolTable() {
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginOnTable(__FILE__, __LINE__, "Error beginning SS transaction.\n", kSsPools, &txn, &h);
  if (rc != 0) return rc;
  auto fail = [&](int rc) {
    tmAbort(txn);
    return rc;
  };
  int columns = kPoolsCols;
  bool extended = false;
  // A table of 23 columns is widened by 33 - 23 = 10. If the attributes cannot be read, the table
  // is taken as wide enough and only the null check below applies.
  if (tbGetAttr(h, &columns, nullptr, nullptr) == 0 && columns < kPoolsCols) {
    if (tbExtend(h, kPoolsCols - columns) != 0) return fail(-1);
    extended = true;
  }
  if (ss::ScanWholeTable(h, kSsPools) != 0) return fail(SS_INTERNAL);
  // The rows to rewrite are collected first and rewritten after the scan.
  std::vector<tb::CopiedRow> rewrite;
  rc = TakeEveryRow<kPoolsCols>(h, kSsPools, [&](const ColumnVector* row) -> int {
    bool complete = !IsNull(row[16]) && !IsNull(row[17]) && !IsNull(row[20]) && !IsNull(row[21]) &&
                    !IsNull(row[22]);
    // After a widening every row is rewritten, since the new columns need their values; otherwise
    // only rows with a null in one of the five columns are, so a second start finds nothing to do.
    if (complete && !extended) return 0;
    tb::CopiedRow copy(kPoolsCols);
    copy.Take(row);
    rewrite.push_back(std::move(copy));
    return 0;
  });
  if (rc != 0) return fail(rc);
  for (tb::CopiedRow& r : rewrite) {
    ColumnVector key[kPoolsCols]{};
    // The key comes from the copied row, as the scan's buffer is gone by now.
    key[0] = tbBytesColumn(r.texts[0].data(), r.texts[0].size());
    rc = tbDelete(h, key, nullptr, 0);
    if (rc == TB_LOG_FULL) {
      tmAbort(txn);
      outMsgf(130);
      return SS_LOG_FULL;
    }
    if (rc != 0) {
      outMsgf(104, __FILE__, __LINE__, rc, kSsPools);
      return fail(SS_INTERNAL);
    }
    if (r.Null(16)) r.SetInt(16, 1);
    if (r.Null(17)) r.SetInt(17, 0);
    if (r.Null(20)) r.SetInt(20, 0);
    if (r.Null(21)) r.SetShort(21, 1);
    if (r.Null(22)) r.SetShort(22, 0);
    // Applies only to a table widened just now, whose new columns cannot hold anything worth
    // keeping. The 1 in column 26 has to be written out, because FillPool reads a null there as 0.
    if (extended) {
      r.SetNull(23);
      r.SetShort(24, 1);
      r.SetShort(25, 0);
      r.SetShort(26, 1);
      for (int c = 27; c < kPoolsCols; ++c) r.SetNull(c);
    }
    rc = tbInsert(h, r.Cols());
    if (rc != 0) {
      tmAbort(txn);
      return ss::ReportChangeFailure(__FILE__, __LINE__, 102, rc, kSsPools);
    }
  }
  return ss::EndOwnTxn(txn);
}

}  // namespace

namespace ss {

// Fills a descriptor from one SS.Pools row: 0, or -1 after a diagnostic
// when the copy-pool list does not fit its slots or its column.
int FillPool(ssPoolDesc* p, const ColumnVector* row) {
  // The descriptor must arrive zeroed, as ReadPool provides it: the maximum size and the copy-pool
  // list are stored only when their columns hold a value and would otherwise keep what was there.
  tbTextColumn(row[0], p->name, sizeof p->name);
  p->poolId = tbIntColumn(row[1], 0);
  p->strategy = tbIntColumn(row[2], 0);
  p->classId = tbIntColumn(row[3], 0);
  p->nextPoolId = tbIntColumn(row[4], 0);
  p->reclaimPoolId = tbIntColumn(row[19], 0);
  p->highMig = tbIntColumn(row[5], 0);
  p->lowMig = tbIntColumn(row[6], 0);
  p->migProcess = tbIntColumn(row[16], 0);
  p->access = tbIntColumn(row[7], 0);
  if (row[9].type == TB_COL_INT64) p->maxSize = HiLo64{row[9].value, row[9].high};
  p->cache = tbIntColumn(row[10], 0);
  p->collocate = tbIntColumn(row[11], 0);
  p->reclaim = tbIntColumn(row[12], 0);
  p->maxScratch = tbIntColumn(row[13], 0);
  p->reuseDelay = tbIntColumn(row[17], 0);
  p->migDelay = tbIntColumn(row[20], 0);
  p->migContinue = tbIntColumn(row[21], 0);
  p->dataFormat = tbIntColumn(row[22], 0);
  const ColumnVector& list = row[23];
  if (list.type == TB_COL_STRING && list.pointer != nullptr && list.value > 0) {
    const auto* bytes = static_cast<const unsigned char*>(list.pointer);
    // The list is a four-byte count followed by that many four-byte ids, so three ids take 16
    // bytes. A column too short for the count gets the largest value and fails the next test. The
    // count is checked first, which keeps 4 + 4 * count from overflowing.
    uint32_t count = list.value >= 4 ? GetFour(bytes) : 0xFFFFFFFFu;
    if (count > SS_MAX_COPY_POOLS || list.value < 4 + 4 * count) {
      OUT_DIAG("The copy storage pool list of storage pool %s (%u bytes) does not hold its %u pool ids; at most %d "
               "are kept.~",
               p->name, list.value, count, SS_MAX_COPY_POOLS);
      return -1;
    }
    for (uint32_t i = 0; i < count; ++i) p->copyPoolIds[i] = static_cast<int32_t>(GetFour(bytes + 4 + 4 * i));
    p->numCopyPools = static_cast<int32_t>(count);
  }
  p->copyContinue = tbIntColumn(row[24], 1);
  p->crcData = tbIntColumn(row[25], 0);
  p->verifyData = tbIntColumn(row[26], 0);
  return 0;
}

// On success the caller owns the descriptor; on failure *out is null and nothing is left
// allocated. The class name is looked up in the caller's transaction, with the class id that
// FillPool has just read.
int ReadPool(tmTxnDesc* txn, const ColumnVector* row, ssPoolDesc** out) {
  *out = nullptr;
  auto* p = static_cast<ssPoolDesc*>(PK_ALLOC(sizeof(ssPoolDesc)));
  if (p == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssPoolDesc", static_cast<int>(sizeof(ssPoolDesc)));
    return SS_MEMORY;
  }
  std::memset(p, 0, sizeof *p);
  if (FillPool(p, row) != 0) {
    PK_FREE(p);
    return -1;
  }
  if (SsGetClassName(txn, p->classId, p->className) != 0) {
    OUT_DIAG("Error obtaining device class name for storage pool %s, class id %d.~", p->name, p->classId);
    PK_FREE(p);
    return -1;
  }
  *out = p;
  return 0;
}

}  // namespace ss

namespace {

// Gives the pools consecutive slots in table order and announces each to the disk or the
// sequential layer by its strategy. After an error the pools loaded so far stay in the anchor,
// where FreeAnchor finds them.
int LoadStoragePools(ssVars* v) {
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginOnTable(__FILE__, __LINE__, "Error beginning SS search transaction.\n", kSsPools, &txn, &h);
  if (rc != 0) return rc;
  auto fail = [&](int rc) {
    tmAbort(txn);
    return rc;
  };
  if (ss::ScanWholeTable(h, kSsPools) != 0) return fail(SS_INTERNAL);
  const SsNeighbourVector& n = ss::Neighbours();
  int slot = 0;
  rc = TakeEveryRow<kPoolsCols>(h, kSsPools, [&](const ColumnVector* row) -> int {
    // Exactly SS_POOL_SLOTS pools fit; one more row makes the start-up fail rather than write past
    // the array.
    if (slot >= SS_POOL_SLOTS) {
      OUT_DIAG("Table %s holds more than %d storage pools, the limit of the pool slots.~", kSsPools, SS_POOL_SLOTS);
      return -1;
    }
    ssPoolDesc* p = nullptr;
    if (int made = ss::ReadPool(txn, row, &p); made != 0) return made;
    // The descriptor goes into the anchor before the layers see it, so that a failed create does
    // not leave it without an owner.
    p->slot = slot++;
    v->pools[p->slot] = p;
    if (p->strategy == SS_STRATEGY_DISK && n.dsCreatePool(p) != 0) return -1;
    if (p->strategy == SS_STRATEGY_SEQ && n.asCreatePool(p) != 0) return -1;
    return 0;
  });
  if (rc != 0) return fail(rc);
  return ss::EndOwnTxn(txn);
}

// The DISK class row.
int InstallDiskClass(tmTxnDesc* txn, PackedDate date) {
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(txn, kSsClasses, &h);
  if (rc != 0) {
    return SS_INTERNAL;
  }
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  DateToBytes(date, dateBytes);
  ColumnVector row[kClassesCols]{};
  row[0] = tbStringColumn("DISK");
  // Class id 0 is what ActivateDevClasses skips, and the ids of the device classes start at 1 to
  // stay clear of it.
  row[1] = tbInt32Column(0);
  row[2] = tbInt16Column(SS_STRATEGY_DISK);
  row[3] = tbInt32Column(0);
  row[36] = tbInt16Column(0);
  row[37] = tbInt16Column(0);
  row[38] = tbBytesColumn(dateBytes, sizeof dateBytes);
  rc = tbInsert(h, row);
  if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, kSsClasses);
    return -1;
  }
  return 0;
}

// The device layer's predefined classes, with ids 1, 2, ...
int InstallDevClasses(tmTxnDesc* txn, PackedDate date) {
  auto* work = static_cast<unsigned char*>(PK_ALLOC(kWorkBlock));
  if (work == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "device class attributes", kWorkBlock);
    return SS_MEMORY;
  }
  const SsNeighbourVector& n = ss::Neighbours();
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(txn, kSsClasses, &h);
  if (rc != 0) {
    PK_FREE(work);
    return SS_INTERNAL;
  }
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  DateToBytes(date, dateBytes);
  int32_t nextId = 1;
  // The device layer hands out one class per call, starting over when `first` is 1. Any non-zero
  // return ends the list, so an error there looks the same as the end.
  for (int first = 1;; first = 0) {
    DevClassAttrib items[SS_ATTRIB_COUNT];
    // The items are set up anew for each call, so every attribute again points to its own place in
    // the work block with length 0.
    for (int i = 0; i < SS_ATTRIB_COUNT; ++i) items[i] = DevClassAttrib{i, 0, work + i * SS_ATTRIB_PLACE};
    int count = 0;
    int32_t unusedId = 0;
    char name[SS_CLASS_NAME_SIZE] = {};
    if (n.pvrInstallDevClass(first, &unusedId, name, items, &count) != 0) break;
    ColumnVector row[kClassesCols]{};
    row[0] = tbStringColumn(name);
    row[1] = tbInt32Column(nextId);
    row[2] = tbInt16Column(SS_STRATEGY_SEQ);
    row[3] = tbInt32Column(0);
    for (int i = 0; i < count && i < SS_ATTRIB_COUNT; ++i) {
      int index = items[i].index;
      // An item with an index or length out of range is dropped and the class is still installed
      // without it. The index test is what keeps 4 + index within the attribute columns.
      if (index < 0 || index >= SS_ATTRIB_COUNT || items[i].length < 0 || items[i].length > SS_ATTRIB_PLACE) continue;
      row[4 + index] = tbBytesColumn(items[i].value, static_cast<size_t>(items[i].length));
    }
    row[36] = tbInt16Column(1);
    row[37] = tbInt16Column(1);
    row[38] = tbBytesColumn(dateBytes, sizeof dateBytes);
    rc = tbInsert(h, row);
    if (rc != 0) {
      PK_FREE(work);
      return ss::ReportChangeFailure(__FILE__, __LINE__, 102, rc, kSsClasses);
    }
    ++nextId;
  }
  PK_FREE(work);
  // With no class installed the mark of 1 written by ssInstall stands. Otherwise it moves past the
  // ids used: three classes take 1 to 3 and leave the mark at 4.
  if (nextId == 1) return 0;
  TableHandle* g = nullptr;
  rc = ss::OpenTable(txn, kSsGlobals, &g);
  if (rc != 0) {
    return SS_INTERNAL;
  }
  ColumnVector upd[kGlobalsCols]{};
  upd[0] = tbStringColumn(kSsGaKey);
  upd[1] = tbInt32Column(nextId);
  rc = tbUpdate(g, upd, 1);
  if (rc != 0) return ss::ReportChangeFailure(__FILE__, __LINE__, 103, rc, kSsGlobals);
  return 0;
}

}  // namespace

// The order matters: pools name their device class, so the classes are activated first, and the
// pool table is brought up to date before it is loaded. A failure after InitGlobals leaves the
// anchor in place for ss::Term to release. Utility mode stops after the anchor but still counts as
// initialised.
int ssInit(int utility) {
  int mode = utility != 0 ? 1 : 0;
  if (InitGlobals(mode) != 0) return -1;
  ssVars* v = SsAnchor();
  if (mode == 0) {
    const SsNeighbourVector& n = ss::Neighbours();
    if (ActivateDevClasses() != 0) return -1;
    if (n.pvrInitSharedLibMP() != 0) return -1;
    if (UpdateStoragePoolTable() != 0) return -1;
    if (LoadStoragePools(v) != 0) return -1;
    if (n.asInit() != 0) return -1;
  }
  pkAcquireMutex(&v->mutex);
  v->initialised = 1;
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Only signals the halt and frees nothing; that is left to ss::Term. Without an anchor it does
// nothing.
void ssHalt() {
  ssVars* v = SsAnchor();
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  v->halt = 1;
  // The flag is set and the broadcast sent under the same mutex, so a thread that tests the flag
  // under it before waiting cannot miss the wake-up.
  pkBroadcastCondition(&v->haltCondition);
  pkReleaseMutex(&v->mutex);
}

// Before InitGlobals has published the anchor the answer is 0, so this may be called before or
// during ssInit.
int SsInitializationIsComplete() {
  ssVars* v = SsAnchor();
  if (v == nullptr) return 0;
  pkAcquireMutex(&v->mutex);
  int done = v->initialised;
  pkReleaseMutex(&v->mutex);
  return done;
}

int SsWaitForInitialization() {
  for (int i = 0; i < SS_INIT_TRIES; ++i) {
    if (SsInitializationIsComplete() == 1) return 0;
    pkYieldThread();
    pkDelayThread(SS_INIT_DELAY_MS);
  }
  // The loop ends with a delay, so one more look catches a start-up that finished during it.
  if (SsInitializationIsComplete() == 1) return 0;
  OUT_DIAG("SS Failed to Initialize - Time Out.~");
  return SS_INTERNAL;
}

// Everything runs in the caller's transaction, which is neither committed nor aborted here, so
// after -1 the caller has to undo the partial work. The globals row must be inserted before
// InstallDevClasses, which updates it. A non-zero leaveOut omits the class rows but not the
// installation of the disk and sequential layers.
int ssInstall(tmTxnDesc* transaction, PackedDate installDate, int leaveOut) {
  for (const TableDef& t : kTables) {
    int rc = tbCreate(transaction, t.name, t.columns, t.keys, 0);
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, t.name);
      return -1;
    }
  }
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(transaction, kSsGlobals, &h);
  if (rc != 0) {
    return -1;
  }
  ColumnVector row[kGlobalsCols]{};
  row[0] = tbStringColumn(kSsGaKey);
  row[1] = tbInt32Column(1);
  row[2] = tbInt32Column(1);
  row[3] = tbInt32Column(2);
  row[4] = tbInt32Column(-1);
  rc = tbInsert(h, row);
  if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, kSsGlobals);
    return -1;
  }
  if (leaveOut == 0) {
    if (InstallDiskClass(transaction, installDate) != 0) return -1;
    if (InstallDevClasses(transaction, installDate) != 0) return -1;
  }
  const SsNeighbourVector& n = ss::Neighbours();
  if (n.dsInstall(transaction, installDate) != 0) return -1;
  if (n.asInstall(transaction, installDate) != 0) return -1;
  return 0;
}

namespace ss {

// Only reports and maps the code; aborting remains the caller's job. A full database or log has
// its own message, and `number` is used for the other errors.
int ReportChangeFailure(const char* file, int line, int number, int rc, const char* table) {
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return SS_DB_FULL;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return SS_LOG_FULL;
  }
  outMsgf(number, file, line, rc, table);
  return SS_INTERNAL;
}

// The sequential and disk layers shut down while the anchor and its pools still exist. The slot is
// cleared before the memory is freed, so later calls of SsAnchor get null instead of a stale
// pointer, and a second Term returns at once.
void Term() {
  ssVars* v = SsAnchor();
  if (v == nullptr) return;
  AsTerm();
  ds::Term();
  pkSetAnchor(ANCHOR_STORAGE, nullptr);
  FreeAnchor(v);
}

}  // namespace ss
