// Reading sequential copies back: the descriptor of a copy from its rows,
// the choice of the best copy (strictly, then relaxed), the retrieve
// transfer with the session's cached copy, damage found while reading, and
// the retrieve information, order, audit reads and the start of a volume
// audit (bitfile/README.md, "Retrieval").
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "table/tb_keys.h"

namespace {

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

HiLo64 H(uint64_t v) { return HiLo64{Lo(v), Hi(v)}; }

constexpr int32_t kPresetVolume = 2147483647;
constexpr int kInlineIds = 10;
// A row of AF.Segments (no text columns), and how many of a bitfile's are
// fetched in one call.
constexpr int kSegmentColumns = 8;
constexpr int kSegmentText = 16;
constexpr int kSegmentsAFetch = 32;

// The retrieve transfer's codes and what they become for a read and for an
// audit (-1: not expected, reported as 87); `damage` marks the copy.
struct RtrvTranslation {
  int ss;
  int rtrv;
  int audit;
  bool damage;
};
constexpr RtrvTranslation kRtrv[] = {
    {20, 4, 4, false},     {22, 11, 11, false},   {23, 16, -1, false},   {24, 17, 17, false},
    {25, 15, 15, false},   {26, 14, 14, false},   {28, 10, 10, false},   {29, 5, 5, true},
    {30, 5, 5, true},      {32, 8, 8, false},     {34, 18, 18, false},   {35, 11, 11, true},
    {36, 25, 25, false},   {37, 26, 26, false},   {263, 83, 83, false},  {266, 84, 84, false},
    {267, 87, 87, false},  {268, 88, 88, false},  {280, 88, -1, false},
};

const RtrvTranslation* FindRtrv(int rc) {
  for (const RtrvTranslation& t : kRtrv)
    if (t.ss == rc) return &t;
  return nullptr;
}

int TranslateRtrv(int rc, bool audit, const afBitfile* b, uint64_t objId) {
  if (rc == 0) return 0;
  const RtrvTranslation* t = FindRtrv(rc);
  int code = t == nullptr ? -1 : (audit ? t->audit : t->rtrv);
  if (code < 0) {
    OUT_DIAG("Unexpected result code (%d) from ssRtrv.~", rc);
    return BF_INTERNAL;
  }
  if (!audit && t->damage && b != nullptr) AfSetDamaged(b->srvId, b->bitfileId, objId, b->poolId, 1);
  return code;
}

ssSession* SessionOf(bfTxnDesc* bfTxn) {
  return bfTxn != nullptr && bfTxn->session != nullptr ? bfTxn->session->ssSess : nullptr;
}

int FetchSegment(TableHandle* h, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t number,
                 SegmentDesc* seg) {
  ColumnVector row[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId), tbInt32Column(number)};
  int rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc != 0) return rc;
  uint64_t length = Get64(row[7]);
  *seg = SegmentDesc{tbIntColumn(row[4], 0), tbIntColumn(row[5], 0), tbIntColumn(row[6], 0), H(length)};
  return 0;
}

// The best copy of the list's bitfiles: strictly first, then relaxed.
int ChooseCopy(tmTxnDesc* t, bfSession* session, int32_t srvId, const uint64_t* ids, int32_t count,
               bool allowDamaged, int32_t* index, int32_t* poolId) {
  const uint32_t damaged = allowDamaged ? AF_SEL_DAMAGED : 0;
  const uint32_t passes[2] = {AF_SEL_COPY_POOLS | AF_SEL_PRIMARY_POOLS | damaged,
                              AF_SEL_COPY_POOLS | AF_SEL_PRIMARY_POOLS | AF_SEL_ANY_ACCESS | AF_SEL_PRIO6 |
                                  AF_SEL_PRIO7 | damaged};
  for (uint32_t flags : passes) {
    int32_t pool = 0, numVols = 0;
    afVolPriorityDesc* vols = nullptr;
    int rc = AfGetBestVolumes(t, session, srvId, ids, count, flags, index, &pool, &vols, &numVols);
    if (vols != nullptr) PK_FREE(vols);
    if (rc != 0) return rc;
    if (pool != 0) {
      *poolId = pool;
      return 0;
    }
  }
  return BF_NOT_FOUND;
}

// The bitfile ids of a list: in place for up to 10 entries, else allocated.
struct IdList {
  uint64_t inPlace[kInlineIds];
  uint64_t* ids = inPlace;
  ~IdList() {
    if (ids != inPlace) PK_FREE(ids);
  }
  int Fill(const SubBitfileInfo* list, int32_t count) {
    if (count > kInlineIds) {
      size_t size = sizeof(uint64_t) * static_cast<size_t>(count);
      ids = static_cast<uint64_t*>(PK_ALLOC(size));
      if (ids == nullptr) {
        ids = inPlace;
        outMsgf(132, __FILE__, __LINE__, "bfId list", static_cast<int>(size));
        return BF_NO_MEMORY;
      }
    }
    for (int32_t i = 0; i < count; ++i) ids[i] = list[i].id;
    return 0;
  }
};

int Read(bfTxnDesc* bfTxn, const afBitfile* b, uint64_t offset, uint64_t length, int wait, int unavailable,
         int32_t callerValue, SsDataSink sink, void* sinkArg) {
  return ssRtrv(SessionOf(bfTxn), bfTxn->txn, b->srvId, H(b->bitfileId), H(offset), H(length), b->poolId,
                AfCatSegs(b), b->numCatSegs, b->dataFormat, 2, wait != 0 ? 1 : 0, unavailable == 1 ? 1 : 0,
                callerValue, H(b->size), sink, sinkArg);
}

// The volumes of copy `b`, which a read of this session found could not be
// mounted or read (BF_UNAVAILABLE), noted in the session: the session's
// next choices rank them unavailable. True when one was new.
bool NoteUnreadable(bfSession* s, const afBitfile* b) {
  if (s == nullptr || b == nullptr) return false;
  bool added = false;
  const SegmentDesc* segs = AfCatSegs(b);
  for (int32_t i = 0; i < b->numCatSegs; ++i) {
    const int32_t volId = segs[i].volId;
    if (volId == 0 || AfSessionFindsUnreadable(s, volId)) continue;
    if (s->numUnreadable >= BF_UNREADABLE_VOLS) {
      std::memmove(s->unreadableVols, s->unreadableVols + 1, sizeof(int32_t) * (BF_UNREADABLE_VOLS - 1));
      s->numUnreadable = BF_UNREADABLE_VOLS - 1;
    }
    s->unreadableVols[s->numUnreadable++] = volId;
    TRACE(TR_AFRTRV, "Volume %d could not be read; its objects are read from another copy.\n", volId);
    added = true;
  }
  return added;
}

}  // namespace

bool AfSessionFindsUnreadable(const bfSession* s, int32_t volId) {
  if (s == nullptr) return false;
  for (int32_t i = 0; i < s->numUnreadable; ++i)
    if (s->unreadableVols[i] == volId) return true;
  return false;
}

int AfGetBitfileAttr(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, afBitfile** out) {
  *out = nullptr;
  // The locks of af::UnderReadLocks (the root's, the bitfile's aggregate's
  // and its own), in their order, with AF.Bitfiles opened behind them, and
  // released together: through the storage agent two round trips where
  // each lock and release was one.
  char key[af::kIdKeySize];
  const uint16_t length = static_cast<uint16_t>(af::IdKey(bitfileId, key));
  const uint32_t space = static_cast<uint32_t>(srvId);
  const TmLockAsk asks[3] = {{AF_LOCK_BF_ROOT, 0, nullptr, 0, isLock},
                             {BF_LOCK_AGGREGATE, space, key, length, sLock},
                             {AF_LOCK_BITFILE, space, key, length, sLock}};
  const TmLockAsk releases[3] = {asks[2], asks[1], asks[0]};
  TableHandle* bitfiles = nullptr;
  int opened = TB_NOT_AVAILABLE;
  if (BfTmLockAndOpen(t, asks, 3, kAfBitfiles, &bitfiles, &opened) != TM_LOCK_GRANTED) {
    TRACE(TR_AFLOCK, "Lock acquisition failed for bitfile SrvId=%d, BfId=(%d,%d)\n", srvId,
          static_cast<int>(bitfileId >> 32), static_cast<int>(bitfileId));
    return BF_LOCK_REFUSED;
  }
  struct Release {
    tmTxnDesc* t;
    const TmLockAsk* names;
    ~Release() { BfTmUnlockAfterRide(t, names, 3); }
  } release{t, releases};
  if (opened != 0) {
    outMsgf(101, __FILE__, __LINE__, opened, kAfBitfiles);
    return BF_INTERNAL;
  }
  return [&]() -> int {
    TableHandle* segments = nullptr;
    ColumnVector row[9] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
    // The copy's row, then the segments table and the aggregate attributes
    // opened together: the requests the server received one after the
    // other, the opens sent before the row was answered; through the
    // storage agent a round trip where the row and the opens were one each
    // (the opens reach the server, unused, where the row is missing or
    // fails). A failure is answered where it was met before.
    static const char* const kTables[2] = {kAfSegments, kBfAggrAttributes};
    TableHandle* handles[2] = {};
    int codes[2] = {TB_NOT_AVAILABLE, TB_NOT_AVAILABLE};
    int rc = tbFetchAndOpenMany(t, bitfiles, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE, kTables, 2, handles, codes);
    if (rc == TB_NOT_FOUND) return BF_NOT_FOUND;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAfBitfiles);
      return BF_INTERNAL;
    }
    afBitfile* b = AfAllocBitfile();
    if (b == nullptr) return BF_NO_MEMORY;
    AfSetCopyKeys(b, srvId, bitfileId, poolId, row);
    b->dataFormat = tbIntColumn(row[5], 0);
    b->size = Get64(row[6]);
    int32_t n = tbIntColumn(row[7], 0);
    if (row[8].type == TB_COL_STRING && row[8].value >= PACKED_DATE_LENGTH && row[8].pointer != nullptr)
      b->insertDate = DateFromBytes(static_cast<const unsigned char*>(row[8].pointer));
    auto fail = [&](int code) {
      AfFreeBitfile(b);
      return code;
    };
    if (n < 1) {
      OUT_DIAG("Number of Segs == %d SrvId: %d, BfId: %u.%u, PoolId %d ~", n, srvId, Hi(bitfileId), Lo(bitfileId),
               poolId);
      return fail(BF_INTERNAL);
    }
    // The segments' rows are fetched together: through the storage agent a
    // round trip where each segment's fetch was one.
    if (codes[0] != 0) {
      outMsgf(101, __FILE__, __LINE__, codes[0], kAfSegments);
      return fail(BF_INTERNAL);
    }
    segments = handles[0];
    SegmentDesc* segs = &b->catSeg;
    if (n > 1) {
      size_t size = sizeof(SegmentDesc) * static_cast<size_t>(n);
      segs = static_cast<SegmentDesc*>(PK_ALLOC(size));
      if (segs == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "Segment List Block", static_cast<int>(size));
        return fail(BF_NO_MEMORY);
      }
      b->catSegs = segs;
    }
    b->numCatSegs = n;
    // The rows of up to kSegmentsAFetch segments a call; a failure is
    // answered at the first segment that failed, as when they were fetched
    // one by one. The last call's fetches take the aggregate's row behind
    // them when its table opened: the requests the server received one
    // after the other, the aggregate's fetch sent before the segments' rows
    // were answered; through the storage agent one round trip where the
    // segments' fetch and the aggregate's were one each. The aggregate's row
    // is the last request under the locks, whatever its answer: their
    // releases go right behind it.
    ColumnVector aggrRow[5] = {tbInt32Column(srvId), I64(bitfileId)};
    int aggrCode = TB_NOT_AVAILABLE;
    bool aggrFetched = false;
    for (int32_t first = 0; first < n; first += kSegmentsAFetch) {
      const int count = n - first < kSegmentsAFetch ? n - first : kSegmentsAFetch;
      ColumnVector rows[kSegmentsAFetch * kSegmentColumns]{};
      int segCodes[kSegmentsAFetch] = {};
      unsigned char texts[kSegmentsAFetch * kSegmentText];
      for (int i = 0; i < count; ++i) {
        ColumnVector* row = &rows[i * kSegmentColumns];
        row[0] = tbInt32Column(poolId);
        row[1] = tbInt32Column(srvId);
        row[2] = I64(bitfileId);
        row[3] = tbInt32Column(first + i);
      }
      int fetched = 0;
      if (first + count == n && codes[1] == 0) {
        const TbKeyFetches sets[2] = {{segments, rows, kSegmentColumns, count, texts, kSegmentText, segCodes},
                                      {handles[1], aggrRow, 5, 1, af::RowBuffer(), TB_ROW_BUFFER_SIZE, &aggrCode}};
        tbUnlockBehindNextKeys(t, releases, 3);
        fetched = tbCloseAndFetchKeys(t, nullptr, sets, 2);
        aggrFetched = fetched == 0;
      } else {
        fetched = tbFetchKeys(segments, rows, kSegmentColumns, count, texts, kSegmentText, segCodes);
      }
      if (fetched != 0) {
        outMsgf(106, __FILE__, __LINE__, fetched, kAfSegments);
        return fail(BF_INTERNAL);
      }
      for (int i = 0; i < count; ++i) {
        rc = segCodes[i];
        if (rc == TB_NOT_FOUND) {
          OUT_DIAG("Missing table row for segment.~");
          return fail(11);
        }
        if (rc != 0) {
          outMsgf(106, __FILE__, __LINE__, rc, kAfSegments);
          return fail(BF_INTERNAL);
        }
        const ColumnVector* row = &rows[i * kSegmentColumns];
        segs[first + i] =
            SegmentDesc{tbIntColumn(row[4], 0), tbIntColumn(row[5], 0), tbIntColumn(row[6], 0), H(Get64(row[7]))};
      }
    }
    if (codes[1] != 0) {
      outMsgf(101, __FILE__, __LINE__, codes[1], kBfAggrAttributes);
      return fail(BF_INTERNAL);
    }
    if (!aggrFetched) {
      tbUnlockBehindNextFetch(t, releases, 3);
      aggrCode = tbFetch(handles[1], aggrRow, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    }
    rc = aggrCode;
    if (rc != 0 && rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kBfAggrAttributes);
      return fail(BF_INTERNAL);
    }
    if (rc == 0) {
      b->aggregate = 1;
      b->aggrPhysSize = Get64(aggrRow[2]);
      b->aggrLogSize = Get64(aggrRow[3]);
      b->numFiles = tbIntColumn(aggrRow[4], 0);
    }
    *out = b;
    return 0;
  }();
}

int AfRtrv(bfTxnDesc* bfTxn, int32_t srvId, uint64_t objId, const SubBitfileInfo* list, int32_t count, int wait,
           int unavailable, int32_t callerValue, SsDataSink sink, void* sinkArg, int allowDamaged) {
  if (bfTxn == nullptr || list == nullptr || count < 1) {
    OUT_DIAG("Invalid sequential retrieve request.~");
    return BF_INTERNAL;
  }
  bfSession* s = bfTxn->session;
  if (s != nullptr && s->cacheValid != 0) {
    auto* b = static_cast<afBitfile*>(s->cachedBitfile);
    if (b == nullptr || b->srvId != srvId || b->bitfileId != s->cacheBitfileId || b->poolId != s->cachePoolId) {
      OUT_DIAG("Unexpected saved information from last retrieve. SrvId: %d, %d BfId: %u.%u, %u.%u PoolId %d, %d.~",
               b != nullptr ? b->srvId : 0, srvId, b != nullptr ? Hi(b->bitfileId) : 0,
               b != nullptr ? Lo(b->bitfileId) : 0, Hi(s->cacheBitfileId), Lo(s->cacheBitfileId),
               b != nullptr ? b->poolId : 0, s->cachePoolId);
      return BF_INTERNAL;
    }
    int rc = Read(bfTxn, b, list[0].offset, list[0].length, wait, unavailable, callerValue, sink, sinkArg);
    int code = TranslateRtrv(rc, false, b, objId);
    if (code == BF_UNAVAILABLE) NoteUnreadable(s, b);
    return code;
  }
  IdList ids;
  int rc = ids.Fill(list, count);
  if (rc != 0) return rc;
  int32_t index = 0, poolId = 0;
  afBitfile* b = nullptr;
  // The choice the session's look-ahead made for a bitfile alone, taken
  // once: its copy's rows are read here, under this transaction's locks; a
  // copy gone since is chosen again.
  bfPlannedCopy plan{};
  bool planned = allowDamaged == 0 && count == 1 && srvId == 0 &&
                 BfPlannedCopyOf(s, list[0].id, true, &plan) != nullptr;
  // A copy whose volume cannot be mounted or read (BF_UNAVAILABLE: the
  // transaction stays sound) sends the read to the next best copy: its
  // volumes are noted in the session and the choice is made again, until
  // no other copy is left.
  for (;;) {
    if (planned) {
      index = 0;
      poolId = plan.poolId;
      for (int k = 0; k < 3; ++k)
        if (plan.badVolIds[k] != 0) s->badVolIds[k] = plan.badVolIds[k];
    } else {
      rc = ChooseCopy(bfTxn->txn, s, srvId, ids.ids, count, allowDamaged != 0, &index, &poolId);
      if (rc != 0) return rc;
    }
    if (index < 0 || index >= count) return BF_INTERNAL;
    rc = AfGetBitfileAttr(bfTxn->txn, poolId, srvId, list[index].id, &b);
    if (rc == BF_NOT_FOUND && planned) {
      planned = false;
      continue;
    }
    planned = false;
    if (rc != 0) return rc;
    rc = Read(bfTxn, b, list[index].offset, list[index].length, wait, unavailable, callerValue, sink, sinkArg);
    if (rc == 0) break;
    int code = TranslateRtrv(rc, false, b, objId);
    const bool again = code == BF_UNAVAILABLE && NoteUnreadable(s, b);
    AfFreeBitfile(b);
    b = nullptr;
    if (!again) return code;
  }
  if (s != nullptr) {
    BfFreeCachedBitfile(s);
    s->cacheValid = 1;
    s->cachePoolId = poolId;
    s->cacheStrategy = AF_STRATEGY;
    s->cacheSrvId = srvId;
    s->cacheKeyId = list[0].id;
    s->cacheBitfileId = list[index].id;
    s->cacheIndex = index;
    s->cachedBitfile = b;
  } else {
    AfFreeBitfile(b);
  }
  return 0;
}

int AfAuditBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, uint64_t offset,
                   uint64_t length, void* auditRecord) {
  afBitfile* b = nullptr;
  int rc = AfGetBitfileAttr(bfTxn->txn, poolId, srvId, bitfileId, &b);
  if (rc != 0) return rc;
  rc = ssRtrv(SessionOf(bfTxn), bfTxn->txn, srvId, H(bitfileId), H(offset), H(length), poolId, AfCatSegs(b),
              b->numCatSegs, b->dataFormat, 4, 0, 1, 0, H(b->size), bfAbsorbFunc, auditRecord);
  AfFreeBitfile(b);
  int own = BfAuditRecordError(auditRecord);
  if (own != 0) return own;
  return TranslateRtrv(rc, true, nullptr, 0);
}

int AfGetRtrvInfo(tmTxnDesc* t, int32_t srvId, const SubBitfileInfo* list, int32_t count, uint64_t* size) {
  *size = 0;
  TableHandle* h = nullptr;
  if (af::OpenReused(t, kAfBitfiles, &h) != 0) return BF_INTERNAL;
  if (AfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
  for (int32_t i = 0; i < count; ++i) {
    if (AfLockBitfile(t, srvId, list[i].id, sLock) != 0) {
      AfUnlockBfRoot(t);
      af::Release(t, h);
      return BF_LOCK_REFUSED;
    }
    ColumnVector low[2] = {tbInt32Column(srvId), I64(list[i].id)};
    ColumnVector high[2] = {tbInt32Column(srvId), I64(list[i].id)};
    int rc = tbSearchBounds(h, low, 2, 0, high, 2, 0);
    ColumnVector row[9]{};
    if (rc == 0) rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    tbCloseScan(t, h);
    AfUnlockBitfile(t, srvId, list[i].id);
    if (rc == 0) {
      *size = Get64(row[6]);
      AfUnlockBfRoot(t);
      af::Release(t, h);
      return 0;
    }
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kAfBitfiles);
      AfUnlockBfRoot(t);
      af::Release(t, h);
      return BF_INTERNAL;
    }
  }
  AfUnlockBfRoot(t);
  af::Release(t, h);
  return BF_NOT_FOUND;
}

int AfGetRtrvOrder(tmTxnDesc* t, int32_t srvId, const SubBitfileInfo* list, int32_t count, uint8_t* order,
                   const bfPlannedCopy* planned) {
  bfSetOrderPlace(order, kPresetVolume, ~uint64_t{0}, ~uint64_t{0});
  if (list == nullptr || count < 1) return BF_NOT_FOUND;
  // The look-ahead weighed this bitfile's copies and read the chosen one's
  // first segment with the other bitfiles of the list.
  if (planned != nullptr && count == 1 && srvId == 0 && planned->bitfileId == list[0].id) {
    bfSetOrderPlace(order, planned->firstVolume, static_cast<uint64_t>(static_cast<uint32_t>(planned->firstStart)),
                    list[0].offset);
    return 0;
  }
  IdList ids;
  int rc = ids.Fill(list, count);
  if (rc != 0) return rc;
  int32_t index = 0, poolId = 0;
  rc = ChooseCopy(t, nullptr, srvId, ids.ids, count, false, &index, &poolId);
  if (rc != 0) return rc;
  if (index < 0 || index >= count) return BF_INTERNAL;
  uint64_t id = list[index].id;
  if (AfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
  if (AfLockBitfile(t, srvId, id, sLock) != 0) {
    AfUnlockBfRoot(t);
    return BF_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  SegmentDesc seg{};
  rc = af::OpenReused(t, kAfSegments, &h);
  if (rc == 0) {
    rc = FetchSegment(h, poolId, srvId, id, 0, &seg);
    af::Release(t, h);
    if (rc != 0) {
      OUT_DIAG("Missing table row for segment.~");
      rc = BF_INTERNAL;
    }
  }
  AfUnlockBitfile(t, srvId, id);
  AfUnlockBfRoot(t);
  if (rc != 0) return rc;
  bfSetOrderPlace(order, seg.volId, static_cast<uint64_t>(static_cast<uint32_t>(seg.start)), list[0].offset);
  return 0;
}

int AfBeginAuditVol(tmTxnDesc* t, afAuditVol* audit, char* volName) {
  const BfNeighbourVector& n = bf::Neighbours();
  auto accessCode = [](int rc, int unavailable, int offsite, int destroyed) {
    switch (rc) {
      case 0: return 0;
      case 157: return unavailable;
      case 162: return offsite;
      case 163: return destroyed;
      case 262: return static_cast<int>(BF_LOCK_REFUSED);
      default: return static_cast<int>(BF_INTERNAL);
    }
  };
  int rc = accessCode(n.asTestVolAccessible(t, audit->volId), 47, 57, 56);
  if (rc != 0) return rc;
  if (audit->volumeAlone != 0) {
    outMsgf(1199, audit->volName);
    return n.asExpectedUse(t, &audit->volId, 1) == 0 ? 0 : BF_INTERNAL;
  }
  int32_t* vols = nullptr;
  int32_t count = 0;
  rc = AfGetVolList(t, audit->volId, nullptr, &vols, &count);
  if (rc != 0) return rc;
  auto nameOf = [&](int32_t volId, char* buffer) {
    if (n.ssGetVolName(t, volId, buffer) != 0 || buffer[0] == '\0') std::snprintf(buffer, 32, "(%d)", volId);
  };
  for (int32_t i = 0; i < count; ++i) {
    if (vols[i] == audit->volId) continue;
    rc = accessCode(n.asTestVolAccessible(t, vols[i]), 48, 58, 59);
    if (rc != 0) {
      if (volName != nullptr && rc != BF_LOCK_REFUSED && rc != BF_INTERNAL) nameOf(vols[i], volName);
      PK_FREE(vols);
      return rc;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    nameOf(vols[i], name);
    outMsgf(1199, name);
  }
  rc = n.asExpectedUse(t, vols, count);
  if (vols != nullptr) PK_FREE(vols);
  return rc == 0 ? 0 : BF_INTERNAL;
}

void AfSetDamaged(int32_t srvId, uint64_t bitfileId, uint64_t objId, int32_t poolId, int fileKnown) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for marking damaged file.~");
    return;
  }
  // A logical file that an audit already recorded among the copy's damaged
  // files keeps the copy's mark and records as they are; damage anywhere
  // else marks the whole copy (AfSetBitfileDamaged drops the records).
  int recorded = 0;
  int rc = fileKnown != 0 ? AfIsFileRecordedDamaged(t, srvId, bitfileId, poolId, objId, &recorded) : 0;
  if (rc == 0 && recorded != 0) rc = AfIsBitfileDamaged(t, srvId, bitfileId, poolId, &recorded);
  if (rc == 0 && recorded == 0) rc = AfSetBitfileDamaged(t, srvId, bitfileId, poolId);
  if (rc != 0) OUT_DIAG("Error %d marking damaged file.~", rc);
  char pool[BF_POOL_NAME_SIZE + 16] = "";
  afPoolDesc* p = nullptr;
  if (AfGetPool(poolId, &p) == 0 && p != nullptr) std::snprintf(pool, sizeof pool, "%s", p->name);
  else std::snprintf(pool, sizeof pool, "(%d)", poolId);
  bf::ReportDamagedObject(t, pool, objId);
}
