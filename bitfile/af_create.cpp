// New copies of bitfiles in sequential pools: space reserved for them (with
// the include volume lists of collocated pools), the storage-service
// transfer that writes them, and what their commit must record: the copy's
// descriptor, the cluster's and the volumes' increases (bitfile/README.md,
// "New copies"). The rows themselves are written by af_txn.cpp.
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

using af::Hi;
using af::I64;
using af::Lo;

// HiLo64 lists its low half first, so the initialiser order matters; U puts the halves back
// together.
HiLo64 H(uint64_t v) { return HiLo64{Lo(v), Hi(v)}; }
// The high half is widened before the shift, because a 32-bit value cannot be shifted by 32. For
// example hi=1, lo=5 gives 4294967301.
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// The transfers' codes and the bitfile codes they become, per entry
// (-1: not expected, reported and given as 87).
enum Entry { kCreate = 0, kCopy = 1, kRecon = 2, kClone = 3 };
// One storage-service code and its bitfile code for each entry; bf is indexed by Entry, so its
// four columns must keep the order of that enum.
struct Translation {
  int ss;
  int bf[4];
};
// Each ss code may have one row only, since Translate takes the first usable match. Code 20
// becomes 4 for a copy, a reconstruction or a clone, but is unexpected for a create.
constexpr Translation kTranslations[] = {
    {2, {21, -1, -1, -1}},   {20, {-1, 4, 4, 4}},     {21, {12, 12, 12, 12}}, {22, {-1, 11, 11, 11}},
    {23, {16, 16, 16, 16}},  {24, {17, 17, 17, 17}},  {25, {15, 15, 15, 15}}, {26, {14, -1, -1, 14}},
    {27, {9, -1, -1, -1}},   {29, {-1, 5, 5, 5}},     {30, {-1, 6, 6, 6}},    {31, {7, 7, 7, 7}},
    {32, {8, 8, 8, 8}},      {33, {13, 13, 13, 13}},  {34, {18, 18, 18, 18}}, {35, {-1, 11, 11, 11}},
    {36, {-1, -1, 25, -1}},  {37, {-1, -1, 26, -1}},  {159, {-1, -1, 54, -1}}, {262, {82, 82, 82, 82}},
    {263, {83, 83, 83, 83}}, {264, {85, 85, 85, 85}}, {265, {86, 86, 86, 86}}, {266, {84, 84, 84, 84}},
    {267, {87, 87, 87, 87}}, {268, {88, -1, -1, -1}}, {280, {88, -1, -1, -1}}, {336, {90, -1, -1, 90}},
};
// Indexed by Entry as well, for the diagnostic in Translate.
constexpr const char* kTransferName[4] = {"ssStore", "ssCopy", "ssReconstruct", "ssClone"};

// Meant for failures only: 0 has no row, so a successful code passed here would be reported and
// turned into BF_INTERNAL. Callers test rc first.
int Translate(Entry entry, int rc) {
  for (const Translation& t : kTranslations)
    if (t.ss == rc && t.bf[entry] >= 0) return t.bf[entry];
  OUT_DIAG("Unexpected result code (%d) from %s.~", rc, kTransferName[entry]);
  return BF_INTERNAL;
}

// Gives null when there is no transaction or no session; AfAllocSpace turns that into an error
// before a copy is opened.
ssSession* SessionOf(bfTxnDesc* bfTxn) {
  return bfTxn != nullptr && bfTxn->session != nullptr ? bfTxn->session->ssSess : nullptr;
}

// The segments a transfer wrote: one in place, or a list of `count`.
struct NewSegments {
  // Both forms start empty, so an error path can tell by list alone whether the transfer left a
  // buffer to be freed.
  SegmentDesc one{};
  SegmentDesc* list = nullptr;
  int32_t count = 0;
};

// The written segments of a transfer into the descriptor: one stays inside
// it, a longer list is the descriptor's from then on.
void TakeSegments(afBitfile* b, const NewSegments& s) {
  SegmentDesc* list = s.list;
  const int32_t count = s.count;
  const SegmentDesc& one = s.one;
  // The old list goes first, while numWrSegs still holds the old count: wrSegs counts as a list
  // only when that is above 1. This lets a descriptor be filled repeatedly, as
  // AfSwApplyStoreResults does for each part.
  if (b->numWrSegs > 1 && b->wrSegs != nullptr) PK_FREE(b->wrSegs);
  b->wrSegs = nullptr;
  b->numWrSegs = count;
  if (count > 1) {
    b->wrSegs = list;
  } else {
    if (list != nullptr) PK_FREE(list);
    b->wrSeg = one;
  }
}

// Drops a copy that failed. The transaction's pointer is cleared before the memory goes, so that
// openCopy never refers to a freed descriptor.
void ReleaseOpen(afTxnDesc* x, afBitfile* b) {
  if (x->openCopy == b) x->openCopy = nullptr;
  AfFreeBitfile(b);
}

// Closes a stored copy: it joins the new-copy list and the cluster and its
// volumes are raised by what it holds.
int CloseCopy(bfTxnDesc* bfTxn, afTxnDesc* x, afBitfile* b, uint64_t physical, uint64_t logical, int32_t files) {
  if (x->openCopy == b) x->openCopy = nullptr;
  afBitfile** tail = &x->newCopies;
  int guard = 0;
  while (*tail != nullptr) {
    // Stops on a descriptor that is already linked, which would close the list into a ring, and on
    // a list too long to be sound.
    if (*tail == b || ++guard > 1000000) {
      OUT_DIAG("Invalid transaction descriptor list.~");
      // A b found in the list still belongs to it and must survive; otherwise nothing else holds b
      // and it is freed here.
      if (*tail != b) AfFreeBitfile(b);
      return BF_INTERNAL;
    }
    tail = &(*tail)->next;
  }
  b->next = nullptr;
  *tail = b;
  // A copy without segments stays in the list but raises nothing, as there is no last volume to
  // record. Code 12 tells the caller; AfSwApplyStoreResults accepts it as success.
  if (b->numWrSegs == 0 || (b->numWrSegs > 1 && b->wrSegs == nullptr)) return 12;
  const SegmentDesc* segs = AfWrSegs(b);
  // The volume of the last segment becomes the cluster's last volume, which ClusterIncludeList
  // later offers first for the same cluster.
  int32_t lastVol = segs[b->numWrSegs - 1].volId;
  if (AfUpdateCluster(bfTxn, b->poolId, b->srvId, b->ck1, b->ck2, AF_CHANGE_INCREASE, physical, logical, files,
                      lastVol, x) != 0)
    return BF_NO_MEMORY;
  // One increase per segment, so a volume holding two segments of the copy is raised twice, by
  // each one's own size.
  for (int32_t i = 0; i < b->numWrSegs; ++i)
    if (AfUpdateDistribution(bfTxn, b->poolId, b->srvId, b->ck1, b->ck2, segs[i].volId, AF_CHANGE_INCREASE,
                             U(segs[i].size), x) != 0)
      return BF_NO_MEMORY;
  return 0;
}

// Prints the open descriptor first and then the values it was compared with: the caller's
// arguments in AfCreate, the transaction's aggregate fields in AfSwValidateBitfile.
void ConflictDiagnostics(const afBitfile* b, int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t ck1,
                         int32_t ck2) {
  OUT_DIAG("Conflicting state information for open aggregate.~");
  OUT_DIAG("Bitfile summary:  srvId=%d, bfId=%d.%d, poolId=%d, ck1=%d, ck2=%d.~", b->srvId, Hi(b->bitfileId),
           Lo(b->bitfileId), b->poolId, b->ck1, b->ck2);
  OUT_DIAG("Txn descriptor:  srvId=%d, bfId=%d.%d, poolId=%d, ck1=%d, ck2=%d.~", srvId, Hi(bitfileId),
           Lo(bitfileId), poolId, ck1, ck2);
}

// All five keys must agree; the bitfile id alone does not identify the open copy, as the pool and
// the cluster keys count too.
bool Same(const afBitfile* b, int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t ck1, int32_t ck2) {
  return b->srvId == srvId && b->bitfileId == bitfileId && b->poolId == poolId && b->ck1 == ck1 && b->ck2 == ck2;
}

// A list of volume ids that grows by half when full.
struct VolList {
  int32_t* ids = nullptr;
  int32_t count = 0;
  int32_t room = 0;
  int Init(const char* name) {
    room = 8;
    ids = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * 8));
    if (ids == nullptr) {
      outMsgf(132, __FILE__, __LINE__, name, static_cast<int>(sizeof(int32_t) * 8));
      return BF_NO_MEMORY;
    }
    return 0;
  }
  bool Has(int32_t v) const {
    for (int32_t i = 0; i < count; ++i)
      if (ids[i] == v) return true;
    return false;
  }
  // A duplicate is dropped and counts as success. On failure the list is unchanged and still has
  // to be freed by the caller.
  int Add(int32_t v) {
    if (Has(v)) return 0;
    if (count == room) {
      // Room goes 8, 12, 18, 27 and so on.
      int32_t more = room + room / 2;
      auto* grown = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(more)));
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "Extend Volume List Buffer", static_cast<int>(sizeof(int32_t) * more));
        return BF_NO_MEMORY;
      }
      // The ids move before the old buffer is released, and ids changes only once the larger
      // buffer is complete.
      std::memcpy(grown, ids, sizeof(int32_t) * static_cast<size_t>(count));
      PK_FREE(ids);
      ids = grown;
      room = more;
    }
    ids[count++] = v;
    return 0;
  }
  // Leaves an empty list, so a second call, or a call on a list that never had Init, does nothing.
  void Free() {
    if (ids != nullptr) PK_FREE(ids);
    ids = nullptr;
    count = room = 0;
  }
};

// The include volume list of a cluster: its own last volume first, then the
// last volumes of the node's clusters in the pool (collocation by node) or
// none further (by file space).
int ClusterIncludeList(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t collocate,
                       VolList* list) {
  int rc = list->Init("Include Volume List Buffer");
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  if (tbOpen(t, kAfClusters, &h) != 0) {
    outMsgf(101, __FILE__, __LINE__, 0, kAfClusters);
    list->Free();
    return BF_INTERNAL;
  }
  ColumnVector own[8] = {tbInt32Column(poolId), tbInt32Column(srvId), tbInt32Column(ck1), tbInt32Column(ck2)};
  // Column 6 holds the cluster's last volume; null or 0 means none. A cluster without a row is no
  // error, it just adds nothing here.
  if (tbFetch(h, own, af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0 && own[6].type != TB_COL_NULL &&
      tbIntColumn(own[6], 0) != 0) {
    if ((rc = list->Add(tbIntColumn(own[6], 0))) != 0) {
      list->Free();
      return rc;
    }
  }
  // Equal low and high bounds on the first three key columns select the clusters of this node in
  // the pool, whatever their ck2.
  ColumnVector low[3] = {tbInt32Column(poolId), tbInt32Column(srvId), tbInt32Column(ck1)};
  ColumnVector high[3] = {tbInt32Column(poolId), tbInt32Column(srvId), tbInt32Column(ck1)};
  if (tbSearchBounds(h, low, 3, 0, high, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfClusters);
    list->Free();
    return BF_NO_MEMORY;
  }
  for (;;) {
    ColumnVector row[8]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc != 0) break;
    // By file space only the cluster's own row passes, and Add drops its volume as a duplicate.
    // With own volume 7 and a sibling cluster on 9, collocate 1 gives 7, 9 and collocate 2 gives
    // 7.
    if (collocate == 2 && tbIntColumn(row[3], 0) != ck2) continue;
    if (row[6].type == TB_COL_NULL || tbIntColumn(row[6], 0) == 0) continue;
    if ((rc = list->Add(tbIntColumn(row[6], 0))) != 0) {
      tbCloseScan(t, h);
      list->Free();
      return rc;
    }
  }
  tbCloseScan(t, h);
  return 0;
}

// A null x falls back to the transaction's own extension. *copy stays owned by the transaction, so
// the caller may read it but not free it.
int OpenCopyOf(bfTxnDesc* bfTxn, afTxnDesc* x, afBitfile** copy, int32_t* collocate) {
  if (x == nullptr && bfTxn != nullptr) x = bfTxn->afTxn;
  if (x == nullptr || x->openCopy == nullptr) return BF_INTERNAL;
  afPoolDesc* p = nullptr;
  int rc = AfGetPool(x->openCopy->poolId, &p);
  if (rc != 0) return rc;
  *copy = x->openCopy;
  *collocate = p->collocate;
  return 0;
}

// The data source of the storage services over a caller's source.
// A new copy descriptor of bitfile `bitfileId` of server `srvId` in pool
// `poolId` with its cluster keys, for the copy the transaction's part opens:
// 0 with *b, 87 (after the diagnostic) when a copy is open already, or 83.
int NewOpenCopy(afTxnDesc* x, int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t ck1, int32_t ck2,
                afBitfile** b) {
  // A transaction extension has one open copy at a time. The new descriptor is not put into
  // openCopy here; each caller does that, and until then must release it with AfFreeBitfile.
  if (x->openCopy != nullptr) {
    OUT_DIAG("Bitfile cannot be created - bitfile already open for create.~");
    return BF_INTERNAL;
  }
  *b = AfAllocBitfile();
  if (*b == nullptr) return BF_NO_MEMORY;
  (*b)->srvId = srvId;
  (*b)->bitfileId = bitfileId;
  (*b)->poolId = poolId;
  (*b)->ck1 = ck1;
  (*b)->ck2 = ck2;
  return 0;
}

}  // namespace

// Reservation codes have their own mapping, apart from kTranslations: 1 and 3 are known only here,
// and 0 is accepted. Codes without a case are reported and become BF_INTERNAL.
int TranslateAllocRc(int rc) {
  switch (rc) {
    case 0: return 0;
    case 1: return 20;
    case 2: return 21;
    case 3: return 22;
    case 25: return 15;
    case 263: return BF_NO_MEMORY;
    case 267: return BF_INTERNAL;
    default:
      OUT_DIAG("Unexpected result code (%d) from ssAlloc.~", rc);
      return BF_INTERNAL;
  }
}

// Reserves space before a transfer runs. `kind` is passed through: stores use 0, copies and clones
// 2, and a reconstruction uses 1 when it stays within its pool.
int AfAllocSpace(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int kind,
                 uint64_t estimate, int simultaneousWrite) {
  afPoolDesc* p = nullptr;
  int rc = AfGetPool(poolId, &p);
  if (rc != 0) return rc;
  ssSession* ss = SessionOf(bfTxn);
  if (ss == nullptr) {
    OUT_DIAG("No storage-service session for space in pool %d.~", poolId);
    return BF_INTERNAL;
  }
  VolList include;
  if (p->collocate == 1 || p->collocate == 2) {
    rc = ClusterIncludeList(bfTxn->txn, poolId, srvId, ck1, ck2, p->collocate, &include);
    // ClusterIncludeList has freed its buffer by now, so there is nothing to release.
    if (rc != 0) return rc;
    for (int32_t i = 0; i < include.count; ++i)
      TRACE(TR_AFCREATE, "Volume id %d is in include list for cluster SrvId=%d, Ck1=%d, Ck2=%d in pool %d.\n",
            include.ids[i], srvId, ck1, ck2, poolId);
    if (include.count == 0)
      TRACE(TR_AFCREATE, "Cluster SrvId=%d, Ck1=%d, Ck2=%d is new to pool %d.\n", srvId, ck1, ck2, poolId);
  }
  // An empty list is passed as null with count 0. ids points into include, which is why include is
  // freed only after the allocation call.
  const int32_t* ids = include.count > 0 ? include.ids : nullptr;
  rc = simultaneousWrite != 0 ? ssSWAlloc(ss, bfTxn->txn, poolId, kind, H(estimate), ids, include.count)
                              : ssAlloc(ss, bfTxn->txn, poolId, kind, H(estimate), ids, include.count);
  include.Free();
  return TranslateAllocRc(rc);
}

// WHOLE opens and closes a copy in one call; otherwise FIRST opens it, NEXT goes on and CLOSE
// finishes it, with openCopy carrying the descriptor between calls. Space is reserved only by the
// opening call, and only WHOLE and CLOSE reach CloseCopy.
int AfCreate(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
             uint64_t estimate, int mountWaitMode, SsDataSource source, void* sourceArg, int part,
             uint64_t* bytesStored) {
  if (bytesStored != nullptr) *bytesStored = 0;
  if (part < SS_STORE_WHOLE || part > SS_STORE_CLOSE) {
    OUT_DIAG("Invalid storage action requested - %d.~", part);
    return BF_INTERNAL;
  }
  afTxnDesc* x = AfGetTxnExtension(bfTxn);
  if (x == nullptr) return BF_NO_MEMORY;
  afBitfile* b = nullptr;
  bool opened = part == SS_STORE_WHOLE || part == SS_STORE_FIRST;
  if (opened) {
    if (int rc = NewOpenCopy(x, srvId, bitfileId, poolId, ck1, ck2, &b); rc != 0) return rc;
    LocalDate(&b->insertDate);
    int rc = AfAllocSpace(bfTxn, poolId, srvId, ck1, ck2, 0, estimate, 0);
    if (rc != 0) {
      // b is not in openCopy yet, so a plain free is enough.
      AfFreeBitfile(b);
      return rc;
    }
    x->openCopy = b;
  } else {
    b = x->openCopy;
    if (b == nullptr) {
      OUT_DIAG("Invalid storage action requested - aggregate not open.~");
      return BF_INTERNAL;
    }
    // A later part must name the same copy as the opening one, or its data would be added to
    // another bitfile.
    if (!Same(b, srvId, bitfileId, poolId, ck1, ck2)) {
      ConflictDiagnostics(b, srvId, bitfileId, poolId, ck1, ck2);
      return BF_INTERNAL;
    }
  }
  NewSegments s;
  HiLo64 stored{}, total1{}, total2{};
  int32_t format = 0;
  // Modes 0 and 1 pass unchanged, anything else becomes 2.
  int wait = mountWaitMode == 0 || mountWaitMode == 1 ? mountWaitMode : 2;
  int rc = ssStore(SessionOf(bfTxn), bfTxn->txn, srvId, H(bitfileId), poolId, 8, wait, H(estimate), source,
                   sourceArg, part, &s.list, &s.count, &s.one, &stored, &total1, &total2, &format);
  if (rc != 0) {
    if (s.list != nullptr) PK_FREE(s.list);
    // Only the opening call discards the copy. After a later part fails, openCopy stays set, and
    // NewOpenCopy refuses another copy in this transaction.
    if (opened) ReleaseOpen(x, b);
    return rc == SS_INTERNAL ? BF_INTERNAL : Translate(kCreate, rc);
  }
  if (bytesStored != nullptr) *bytesStored = U(stored);
  // Segments reported before the end are dropped; the descriptor gets its segments, size and
  // format from the WHOLE or CLOSE call alone.
  if (part == SS_STORE_FIRST || part == SS_STORE_NEXT) {
    if (s.list != nullptr) PK_FREE(s.list);
    return 0;
  }
  TakeSegments(b, s);
  b->size = U(total1);
  b->dataFormat = format;
  // An aggregate counts with its number of files: aggrFiles 12 raises the cluster by 12, while 0
  // or 1 raises it by one.
  int32_t files = bfTxn->aggrFiles > 1 ? bfTxn->aggrFiles : 1;
  return CloseCopy(bfTxn, x, b, b->size, b->size, files);
}

// Writes a copy of known size and format from the source segments, keeping the insert date given.
// On success the descriptor is in the new-copy list.
int AfCopy(bfTxnDesc* bfTxn, int32_t targetPoolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
           uint64_t size, PackedDate insertDate, int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t srcCount,
           int32_t dataFormat, int32_t priority, int aggregate, int32_t* volId) {
  if (volId != nullptr) *volId = 0;
  afTxnDesc* x = AfGetTxnExtension(bfTxn);
  if (x == nullptr) return BF_NO_MEMORY;
  afBitfile* b = AfAllocBitfile();
  if (b == nullptr) return BF_NO_MEMORY;
  b->srvId = srvId;
  b->bitfileId = bitfileId;
  b->poolId = targetPoolId;
  b->ck1 = ck1;
  b->ck2 = ck2;
  b->size = size;
  b->dataFormat = dataFormat;
  b->insertDate = insertDate;
  // The new descriptor is freed without touching openCopy, which still belongs to the copy already
  // open.
  if (x->openCopy != nullptr) {
    OUT_DIAG("Bitfile cannot be created - bitfile already open for create.~");
    AfFreeBitfile(b);
    return BF_INTERNAL;
  }
  x->openCopy = b;
  int rc = AfAllocSpace(bfTxn, targetPoolId, srvId, ck1, ck2, 2, size, 0);
  if (rc != 0) {
    ReleaseOpen(x, b);
    return rc;
  }
  NewSegments s;
  HiLo64 total{};
  rc = ssCopy(SessionOf(bfTxn), bfTxn->txn, srcPoolId, srcSegs, srcCount, targetPoolId, dataFormat, H(bitfileId),
              priority, H(size), &s.list, &s.count, &s.one, &total, volId);
  if (rc != 0) {
    if (s.list != nullptr) PK_FREE(s.list);
    ReleaseOpen(x, b);
    return Translate(kCopy, rc);
  }
  TakeSegments(b, s);
  // An aggregate raises the cluster by its physical size only; logical size and file count are
  // passed as 0, and sizeIsLogical is cleared to match.
  if (aggregate != 0) {
    b->sizeIsLogical = 0;
    return CloseCopy(bfTxn, x, b, size, 0, 0);
  }
  return CloseCopy(bfTxn, x, b, size, size, 1);
}

// Writes aggregate aggrId anew under newBitfileId, guided by `regions`. The resulting size is
// known only after the transfer, so space is reserved with an estimate of 0 and the descriptor's
// size is set afterwards.
int AfReconstruct(bfTxnDesc* bfTxn, int32_t targetPoolId, int32_t srvId, uint64_t aggrId, uint64_t newBitfileId,
                  int32_t ck1, int32_t ck2, PackedDate insertDate, int32_t srcPoolId, const SegmentDesc* srcSegs,
                  int32_t srcCount, const void* regions, int32_t srcDataFormat, int32_t priority,
                  uint64_t* newSize) {
  if (newSize != nullptr) *newSize = 0;
  afTxnDesc* x = AfGetTxnExtension(bfTxn);
  if (x == nullptr) return BF_NO_MEMORY;
  afBitfile* b = nullptr;
  if (int rc = NewOpenCopy(x, srvId, newBitfileId, targetPoolId, ck1, ck2, &b); rc != 0) return rc;
  b->insertDate = insertDate;
  x->openCopy = b;
  int rc = AfAllocSpace(bfTxn, targetPoolId, srvId, ck1, ck2, targetPoolId == srcPoolId ? 1 : 2, 0, 0);
  if (rc != 0) {
    ReleaseOpen(x, b);
    return rc;
  }
  NewSegments s;
  HiLo64 size{};
  int32_t format = 0;
  rc = bf::Neighbours().ssReconstruct(SessionOf(bfTxn), bfTxn->txn, srvId, H(aggrId), H(newBitfileId), srcPoolId,
                                      srcSegs, srcCount, targetPoolId, regions, srcDataFormat, priority, &s.list,
                                      &s.count, &s.one, &size, &format);
  if (rc != 0) {
    if (s.list != nullptr) PK_FREE(s.list);
    ReleaseOpen(x, b);
    return Translate(kRecon, rc);
  }
  TakeSegments(b, s);
  b->size = U(size);
  b->dataFormat = format;
  b->sizeIsLogical = 0;
  // Set before CloseCopy, so the caller sees the size even when recording the increases fails.
  if (newSize != nullptr) *newSize = b->size;
  return CloseCopy(bfTxn, x, b, b->size, 0, 0);
}

// Writes the source segments as a new bitfile under the target's server, id and pool. The copy
// gets today's date, and the caller's size is what the cluster is raised by, not the totals
// ssClone returns.
int AfClone(bfTxnDesc* bfTxn, int32_t srcSrvId, uint64_t srcBitfileId, int32_t srcPoolId, int32_t srcStrategy,
            const SegmentDesc* srcSegs, int32_t srcCount, uint64_t size, int32_t dataFormat, int32_t ck1, int32_t ck2,
            int32_t targetPoolId, int32_t targetSrvId, uint64_t targetBitfileId, int wait) {
  afTxnDesc* x = AfGetTxnExtension(bfTxn);
  if (x == nullptr) return BF_NO_MEMORY;
  afBitfile* b = nullptr;
  if (int rc = NewOpenCopy(x, targetSrvId, targetBitfileId, targetPoolId, ck1, ck2, &b); rc != 0) return rc;
  b->size = size;
  b->dataFormat = dataFormat;
  LocalDate(&b->insertDate);
  x->openCopy = b;
  int rc = AfAllocSpace(bfTxn, targetPoolId, targetSrvId, ck1, ck2, 2, size, 0);
  if (rc != 0) {
    ReleaseOpen(x, b);
    return rc;
  }
  NewSegments s;
  HiLo64 total1{}, total2{};
  // Starts with the source's format, which stands unless ssClone stores another.
  int32_t format = dataFormat;
  rc = ssClone(SessionOf(bfTxn), bfTxn->txn, srcSrvId, H(srcBitfileId), srcPoolId, srcSegs, srcCount, targetSrvId,
               H(targetBitfileId), targetPoolId, 8, wait != 0 ? 1 : 0, H(size), &s.list, &s.count, &s.one, &total1,
               &total2, &format);
  if (rc != 0) {
    if (s.list != nullptr) PK_FREE(s.list);
    ReleaseOpen(x, b);
    // A frame error concerns the source data, so the source bitfile is marked damaged by the
    // routine of its storage strategy. The result is 11 for every strategy, including an unknown
    // one.
    if (rc == SS_FRAME_ERROR) {
      if (srcStrategy == BF_STRATEGY_DISK)
        bfSetBitfileDamaged(bfTxn->txn, srcSrvId, srcBitfileId, srcPoolId, BF_STRATEGY_DISK);
      else if (srcStrategy == AF_STRATEGY)
        AfSetDamaged(srcSrvId, srcBitfileId, srcBitfileId, srcPoolId, 0);
      else
        OUT_DIAG("Invalid strategy specified for bitfile %d %d  in pool %d.~", Hi(srcBitfileId), Lo(srcBitfileId),
                 srcPoolId);
      return 11;
    }
    return Translate(kClone, rc);
  }
  TakeSegments(b, s);
  b->dataFormat = format;
  return CloseCopy(bfTxn, x, b, size, size, 1);
}

// Success with a null list means the pool is not collocated or no volume is known yet. Otherwise
// the buffer passes to the caller, who has to free it.
int AfRefreshIncludeList(bfTxnDesc* bfTxn, int32_t** volIds, int32_t* count, afTxnDesc* x) {
  *volIds = nullptr;
  *count = 0;
  afBitfile* b = nullptr;
  int32_t collocate = 0;
  int rc = OpenCopyOf(bfTxn, x, &b, &collocate);
  if (rc != 0) return rc;
  if (collocate != 1 && collocate != 2) return 0;
  VolList list;
  rc = ClusterIncludeList(bfTxn->txn, b->poolId, b->srvId, b->ck1, b->ck2, collocate, &list);
  if (rc != 0) return rc;
  if (list.count == 0) {
    list.Free();
    return 0;
  }
  *volIds = list.ids;
  *count = list.count;
  return 0;
}

// Finds the usable volumes that hold data of the open copy's node in its pool. By node they all go
// to the main list; by file space the main list takes those with the copy's ck2 and the alternate
// list the others. With ck2 5, a row of ck2 5 on volume 7 goes to main, one of ck2 6 on volume 8
// to alt.
int AfExtendIncludeList(bfTxnDesc* bfTxn, int32_t** volIds, int32_t* count, int32_t** altIds, int32_t* altCount,
                        afTxnDesc* x) {
  *volIds = nullptr;
  *count = 0;
  if (altIds != nullptr) *altIds = nullptr;
  if (altCount != nullptr) *altCount = 0;
  afBitfile* b = nullptr;
  int32_t collocate = 0;
  int rc = OpenCopyOf(bfTxn, x, &b, &collocate);
  if (rc != 0) return rc;
  if (collocate != 1 && collocate != 2) return 0;
  VolList main, alt;
  if ((rc = main.Init("Include Volume List Buffer")) != 0) return rc;
  TableHandle* h = nullptr;
  if (tbOpen(bfTxn->txn, kAfVolClusters, &h) != 0) {
    outMsgf(101, __FILE__, __LINE__, 0, kAfVolClusters);
    main.Free();
    return BF_INTERNAL;
  }
  // No bounds: the whole table is read, and the loop picks the rows by server, ck1 and pool.
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfVolClusters);
    main.Free();
    return BF_INTERNAL;
  }
  // alt is set up only for collocate 2, the one case in which the loop adds to it.
  if (collocate == 2 && (rc = alt.Init("Alternate Include Volume List Buffer")) != 0) {
    tbCloseScan(bfTxn->txn, h);
    main.Free();
    return rc;
  }
  for (;;) {
    ColumnVector row[6]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    int32_t vol = tbIntColumn(row[0], 0);
    if (tbIntColumn(row[1], 0) != b->srvId || tbIntColumn(row[2], 0) != b->ck1 || tbIntColumn(row[4], 0) != b->poolId)
      continue;
    int32_t access = -1, value = 0, status = 0;
    // A volume whose access state cannot be read is left out, and the scan goes on.
    if (ssGetVolAccess(bfTxn->txn, vol, &access, &value, &status) != 0) continue;
    if (access != 0 || status == 2 || status == 3) continue;
    // Duplicates are checked per list, so a volume holding both this and another file space of the
    // node can appear in both.
    VolList& to = collocate == 2 && tbIntColumn(row[3], 0) != b->ck2 ? alt : main;
    if ((rc = to.Add(vol)) != 0) {
      tbCloseScan(bfTxn->txn, h);
      main.Free();
      alt.Free();
      return rc;
    }
  }
  tbCloseScan(bfTxn->txn, h);
  // An empty list is freed so that the caller gets null and has no buffer to release.
  if (main.count == 0) main.Free();
  // Also freed when the caller gave no place for it. Free resets the count, so *altCount then
  // becomes 0 as well.
  if (alt.count == 0 || altIds == nullptr) alt.Free();
  *volIds = main.ids;
  *count = main.count;
  if (altIds != nullptr) *altIds = alt.ids;
  if (altCount != nullptr) *altCount = alt.count;
  return 0;
}

// Opens a copy for a simultaneous write in the descriptor kept in *slot, not in the transaction's
// own extension. A descriptor allocated here stays in *slot even when a later step fails, and is
// used again by the next call.
int AfSwAlloc(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
              uint64_t estimate, afTxnDesc** slot) {
  if (slot == nullptr) return BF_INTERNAL;
  if (*slot == nullptr && (*slot = AfAllocTxnDesc()) == nullptr) return BF_NO_MEMORY;
  afTxnDesc* x = *slot;
  afBitfile* b = nullptr;
  if (int rc = NewOpenCopy(x, srvId, bitfileId, poolId, ck1, ck2, &b); rc != 0) return rc;
  LocalDate(&b->insertDate);
  int rc = AfAllocSpace(bfTxn, poolId, srvId, ck1, ck2, 0, estimate, 1);
  if (rc != 0) {
    AfFreeBitfile(b);
    return rc;
  }
  // Set only once space is reserved, so a failed reservation leaves no open copy behind.
  x->openCopy = b;
  return 0;
}

// Checks that x's open copy is the aggregate the transaction is now writing, in the given pool. It
// changes nothing, and a mismatch leaves the copy open.
int AfSwValidateBitfile(bfTxnDesc* bfTxn, afTxnDesc* x, int32_t poolId) {
  if (x == nullptr) {
    OUT_DIAG("Invalid AF Transaction detected.~");
    return BF_INTERNAL;
  }
  afBitfile* b = x->openCopy;
  if (b == nullptr) {
    OUT_DIAG("Invalid AF Bitfile descriptor detected.~");
    return BF_INTERNAL;
  }
  if (!Same(b, bfTxn->aggrSrvId, bfTxn->aggrId, poolId, bfTxn->aggrCk1, bfTxn->aggrCk2)) {
    ConflictDiagnostics(b, bfTxn->aggrSrvId, bfTxn->aggrId, poolId, bfTxn->aggrCk1, bfTxn->aggrCk2);
    return BF_INTERNAL;
  }
  return 0;
}

// Records in x what a simultaneous write stored, in place of the ssStore call and bookkeeping of
// AfCreate. segs stays the caller's.
int AfSwApplyStoreResults(bfTxnDesc* bfTxn, afTxnDesc* x, int destinationRc, const SegmentDesc* segs, int32_t count,
                          uint64_t size, int32_t dataFormat, int part, const char* poolName) {
  if (x == nullptr || x->openCopy == nullptr) {
    TRACE(TR_AFCREATE, "AfSwApplyStoreResults: AF txn and bit file are lost or stgpool %s!  Unable to record update.\n",
          poolName != nullptr ? poolName : "");
    return BF_INTERNAL;
  }
  afBitfile* b = x->openCopy;
  // Whatever the destination's code was, the copy is given up and BF_INTERNAL returned.
  if (destinationRc != 0) {
    ReleaseOpen(x, b);
    return BF_INTERNAL;
  }
  NewSegments written;
  written.count = count;
  if (count > 1) {
    // TakeSegments keeps the list it is given, so it needs a buffer of its own, not the caller's
    // array.
    written.list = static_cast<SegmentDesc*>(PK_ALLOC(sizeof(SegmentDesc) * static_cast<size_t>(count)));
    if (written.list == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "SegmentDesc", static_cast<int>(sizeof(SegmentDesc) * count));
      return BF_NO_MEMORY;
    }
    std::memcpy(written.list, segs, sizeof(SegmentDesc) * static_cast<size_t>(count));
  } else if (count == 1 && segs != nullptr) {
    written.one = segs[0];
  }
  TakeSegments(b, written);
  b->size = size;
  b->dataFormat = dataFormat;
  // Unlike AfCreate, each part replaces segments, size and format in the descriptor, but the copy
  // joins the new-copy list only at the end.
  if (part == SS_STORE_FIRST || part == SS_STORE_NEXT) return 0;
  int32_t files = bfTxn->aggrFiles > 1 ? bfTxn->aggrFiles : 1;
  int rc = CloseCopy(bfTxn, x, b, size, size, files);
  // 12 means that nothing was written for this copy, which is no failure of the simultaneous
  // write.
  return rc == 12 ? 0 : rc;
}
