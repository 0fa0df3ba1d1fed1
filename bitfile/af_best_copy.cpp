// The copy of a sequential bitfile that a read should use: every copy of
// the bitfile and of its aliases, in primary and copy pools, ranked by the
// state of its volumes, and the variants the storage-pool processes call.
// The ranking and the visiting order are described in bitfile/README.md.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf_memo_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "sequential/as.h"
#include "table/tb.h"
#include "table/tb_keys.h"
#include "table/tb_reused.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

afPoolPriorityDesc* AfAllocPoolPriorityDesc() {
  auto* d = static_cast<afPoolPriorityDesc*>(PK_ALLOC(sizeof(afPoolPriorityDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "afPoolPriorityDesc", static_cast<int>(sizeof(afPoolPriorityDesc)));
    return nullptr;
  }
  std::memset(d, 0, sizeof *d);
  d->priority = 2;
  return d;
}

void AfFreePoolPriorityDescList(afPoolPriorityDesc* d) {
  while (d != nullptr) {
    afPoolPriorityDesc* next = d->next;
    if (d->vols != nullptr) PK_FREE(d->vols);
    PK_FREE(d);
    d = next;
  }
}

int AfGetBitfileVolList(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t numSegs,
                        afVolPriorityDesc** vols, int32_t* count) {
  *vols = nullptr;
  *count = 0;
  if (numSegs <= 0) return 0;
  TableHandle* h = nullptr;
  int rc = af::OpenReused(t, kAfSegments, &h);
  if (rc != 0) return rc;
  size_t size = sizeof(afVolPriorityDesc) * static_cast<size_t>(numSegs);
  auto* list = static_cast<afVolPriorityDesc*>(PK_ALLOC(size));
  if (list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Volume Priority Descriptor", static_cast<int>(size));
    return BF_NO_MEMORY;
  }
  std::memset(list, 0, size);
  int32_t n = 0;
  for (int32_t seg = 0; seg < numSegs; ++seg) {
    ColumnVector row[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId), tbInt32Column(seg)};
    if (tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) {
      OUT_DIAG("Row not found for bitfile %d.%d.~", static_cast<int>(Hi(bitfileId)), static_cast<int>(Lo(bitfileId)));
      PK_FREE(list);
      af::Release(t, h);
      return BF_INTERNAL;
    }
    int32_t volId = tbIntColumn(row[4], 0);
    bool seen = false;
    for (int32_t i = 0; i < n && !seen; ++i) seen = list[i].volId == volId;
    if (!seen) list[n++].volId = volId;
  }
  af::Release(t, h);
  *vols = list;
  *count = n;
  return 0;
}

int AssignCopyPoolPriority(tmTxnDesc* /*transaction*/, bfSession* session, afPoolPriorityDesc* d) {
  for (int32_t i = 0; i < d->numVols; ++i) {
    const afVolPriorityDesc& v = d->vols[i];
    if (session != nullptr) {
      // In the order of the messages that name them (bfDisplayBadRtrvVol):
      // destroyed (1424), offsite (1422), unavailable (1420).
      if (v.access == AF_VOL_DESTROYED) session->badVolIds[0] = v.volId;
      if (v.access == AF_VOL_OFFSITE) session->badVolIds[1] = v.volId;
      if (v.access == AF_VOL_UNAVAILABLE) session->badVolIds[2] = v.volId;
    }
    int state = d->priority;
    if (state == 2) {
      if (v.mounted) continue;
      d->priority = v.autoMount ? 3 : 4;
      state = 3;
    }
    if (state == 3) {
      if (!v.autoMount) d->priority = 4;
      state = 4;
    }
    if (state == 4 || state == 6) {
      if (v.access == AF_VOL_UNAVAILABLE) {
        d->priority = 6;
        ++d->numUnavailable;
        continue;
      }
      state = 7;
    }
    if (state == 7) {
      if (v.access == AF_VOL_OFFSITE) {
        d->priority = 7;
        ++d->numOffsite;
      } else if (v.access == AF_VOL_DESTROYED) {
        d->priority = 10;
      }
      continue;
    }
    if (state == 10) continue;
    OUT_DIAG("Invalid Pool Priority for pool %d.~", d->poolId);
    return BF_INTERNAL;
  }
  if (d->priority < 2 || d->priority > 10 || d->priority == 5 || d->priority == 8 || d->priority == 9) {
    OUT_DIAG("Invalid Pool Priority for pool %d.~", d->poolId);
    return BF_INTERNAL;
  }
  return 0;
}

namespace {

bool Acceptable(int priority, uint32_t flags) {
  if (priority > 4 && (flags & (AF_SEL_PRIO6 | AF_SEL_PRIO7 | AF_SEL_ANY_PRIO)) == 0) return false;
  if (priority > 6 && (flags & (AF_SEL_PRIO7 | AF_SEL_ANY_PRIO)) == 0) return false;
  if (priority > 7 && (flags & AF_SEL_ANY_PRIO) == 0) return false;
  return true;
}

bool Better(const afPoolPriorityDesc* c, const afPoolPriorityDesc* best) {
  if (best == nullptr) return true;
  if (c->priority < best->priority) return true;
  if (c->priority != best->priority) return false;
  return c->numOffsite < best->numOffsite || c->numUnavailable < best->numUnavailable || c->numVols < best->numVols;
}

// The first list entry from index 1 on that has a primary copy: 0 when none,
// -1 after message 105.
int StartIndex(TableHandle* h, int32_t srvId, const uint64_t* ids, int32_t count) {
  for (int32_t i = 1; i < count; ++i) {
    ColumnVector low[3] = {tbInt32Column(srvId), I64(ids[i]), tbInt32Column(0)};
    ColumnVector high[2] = {tbInt32Column(srvId), I64(ids[i])};
    if (tbSearchBounds(h, low, 3, 0, high, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
      return -1;
    }
    ColumnVector row[9]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row, buffer, sizeof buffer) == 0) return i;
  }
  return 0;
}

}  // namespace

int AfGetBestVolumes(tmTxnDesc* t, bfSession* session, int32_t srvId, const uint64_t* ids, int32_t count,
                     uint32_t flags, int32_t* index, int32_t* poolId, afVolPriorityDesc** vols, int32_t* numVols) {
  int32_t named = *poolId;
  *vols = nullptr;
  *numVols = 0;
  TableHandle* h = nullptr;
  int rc = af::OpenReused(t, kAfBitfiles, &h);
  if (rc != 0) return rc;
  int32_t start = 0;
  if (named == 0 && (flags & AF_SEL_PRIMARY_POOLS) != 0) {
    start = StartIndex(h, srvId, ids, count);
    if (start < 0) return BF_INTERNAL;
  }
  if (AfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
  afPoolPriorityDesc* best = nullptr;
  afPoolPriorityDesc* hand = nullptr;
  const BfNeighbourVector& n = bf::Neighbours();
  bool done = false;
  for (int32_t step = 0; step < count && !done; ++step) {
    int32_t i = step == 0 ? start : (step == start ? 0 : step);
    uint64_t bitfileId = ids[i];
    auto fail = [&](int code, bool bitfileLocked) {
      if (bitfileLocked) AfUnlockBitfile(t, srvId, bitfileId);
      AfUnlockBfRoot(t);
      AfFreePoolPriorityDescList(best);
      AfFreePoolPriorityDescList(hand);
      return code;
    };
    if (AfLockBitfile(t, srvId, bitfileId, sLock) != 0) return fail(BF_LOCK_REFUSED, false);
    ColumnVector low[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(0)};
    ColumnVector high[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(0)};
    int lowCount, highCount;
    if (named != 0) {
      low[2] = high[2] = tbInt32Column(named);
      lowCount = highCount = 3;
    } else {
      lowCount = (flags & AF_SEL_COPY_POOLS) != 0 ? 2 : 3;
      highCount = (flags & AF_SEL_PRIMARY_POOLS) != 0 ? 2 : 3;
    }
    if (tbSearchBounds(h, low, lowCount, 0, high, highCount, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
      return fail(BF_INTERNAL, true);
    }
    for (;;) {
      ColumnVector row[9]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      rc = tbFetchPrev(h, row, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, kAfBitfiles);
        return fail(BF_INTERNAL, true);
      }
      int32_t pool = tbIntColumn(row[2], 0);
      int32_t numSegs = tbIntColumn(row[7], 0);
      int damaged = 0;
      if (AfIsBitfileDamaged(t, srvId, bitfileId, pool, &damaged) != 0) return fail(BF_INTERNAL, true);
      if (damaged && (flags & AF_SEL_DAMAGED) == 0) continue;
      int32_t access = 0;
      if (n.asGetPoolAccess(pool, &access) != 0) return fail(BF_INTERNAL, true);
      if ((flags & AF_SEL_ANY_ACCESS) == 0 && access != 0 && access != 1) continue;
      hand = AfAllocPoolPriorityDesc();
      if (hand == nullptr) return fail(BF_NO_MEMORY, true);
      hand->index = i;
      hand->poolId = pool;
      hand->poolAccess = access;
      rc = AfGetBitfileVolList(t, srvId, bitfileId, pool, numSegs, &hand->vols, &hand->numVols);
      if (rc != 0) return fail(rc, true);
      for (int32_t v = 0; v < hand->numVols; ++v) {
        afVolPriorityDesc& vol = hand->vols[v];
        rc = n.asGetVolInfo(t, pool, vol.volId, &vol.access, &vol.mounted, &vol.autoMount);
        if (rc == 145) {
          OUT_DIAG("Volume %d is not defined for pool %d.~", vol.volId, pool);
          return fail(BF_LOCK_REFUSED, true);
        }
        if (rc == AS_LOCK_REFUSED) return fail(BF_LOCK_REFUSED, true);
        if (rc != 0) return fail(BF_INTERNAL, true);
        // A volume this session could not mount or read ranks as unavailable.
        if ((vol.access == AF_VOL_READWRITE || vol.access == AF_VOL_READONLY) &&
            AfSessionFindsUnreadable(session, vol.volId)) {
          vol.access = AF_VOL_UNAVAILABLE;
          vol.mounted = 0;
        }
      }
      rc = AssignCopyPoolPriority(t, session, hand);
      if (rc != 0) return fail(rc, true);
      if (!Acceptable(hand->priority, flags)) {
        AfFreePoolPriorityDescList(hand);
        hand = nullptr;
        continue;
      }
      if (pool > 0 && hand->numUnavailable == 0) {
        AfFreePoolPriorityDescList(best);
        best = hand;
        hand = nullptr;
        done = true;
        break;
      }
      if (Better(hand, best)) {
        AfFreePoolPriorityDescList(best);
        best = hand;
      } else {
        AfFreePoolPriorityDescList(hand);
      }
      hand = nullptr;
    }
    AfUnlockBitfile(t, srvId, bitfileId);
  }
  AfUnlockBfRoot(t);
  af::Release(t, h);
  if (best != nullptr) {
    *index = best->index;
    *poolId = best->poolId;
    *vols = best->vols;
    *numVols = best->numVols;
    best->vols = nullptr;
    AfFreePoolPriorityDescList(best);
  } else {
    *index = 0;
    *poolId = 0;
  }
  return 0;
}

namespace {

int PlainList(afVolPriorityDesc* vols, int32_t n, int32_t** ids, int32_t* count) {
  *ids = nullptr;
  *count = 0;
  if (n == 0) {
    if (vols != nullptr) PK_FREE(vols);
    return 0;
  }
  size_t size = sizeof(int32_t) * static_cast<size_t>(n);
  auto* list = static_cast<int32_t*>(PK_ALLOC(size));
  if (list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Volume List", static_cast<int>(size));
    PK_FREE(vols);
    return BF_NO_MEMORY;
  }
  for (int32_t i = 0; i < n; ++i) list[i] = vols[i].volId;
  PK_FREE(vols);
  *ids = list;
  *count = n;
  return 0;
}

}  // namespace

int AfGetBestCopyPoolVols(tmTxnDesc* t, int32_t srvId, const uint64_t* ids, int32_t count, int32_t poolId,
                          int32_t* outPoolId, int32_t** volIds, int32_t* numVols) {
  *volIds = nullptr;
  *numVols = 0;
  *outPoolId = poolId;
  int32_t index = 0, n = 0;
  afVolPriorityDesc* vols = nullptr;
  int rc = AfGetBestVolumes(t, nullptr, srvId, ids, count, 0x771, &index, outPoolId, &vols, &n);
  if (rc != 0) return rc;
  return PlainList(vols, n, volIds, numVols);
}

int AfGetBestMoveDataVols(tmTxnDesc* t, int32_t srvId, const uint64_t* ids, int32_t count, int32_t* outPoolId,
                          int32_t** volIds, int32_t* numVols) {
  *volIds = nullptr;
  *numVols = 0;
  *outPoolId = 0;
  int32_t index = 0, n = 0;
  afVolPriorityDesc* vols = nullptr;
  int rc = AfGetBestVolumes(t, nullptr, srvId, ids, count, 0xF31, &index, outPoolId, &vols, &n);
  if (rc != 0) return rc;
  return PlainList(vols, n, volIds, numVols);
}

int AfGetPrimaryPool(tmTxnDesc* t, int32_t srvId, const uint64_t* ids, int32_t count, uint64_t* bitfileId,
                     int32_t* poolId) {
  int32_t index = 0, pool = 0, n = 0;
  afVolPriorityDesc* vols = nullptr;
  int rc = AfGetBestVolumes(t, nullptr, srvId, ids, count, 0xBF2, &index, &pool, &vols, &n);
  if (vols != nullptr) PK_FREE(vols);
  if (rc != 0) return rc;
  *poolId = pool;
  if (n > 0) *bitfileId = ids[index];
  return 0;
}

// --- The best copies of many bitfiles together ---------------------------------

namespace {

// The bitfiles whose locks, rows and volumes are asked together: two locks
// each, as in the existence tests of many bitfiles.
constexpr int kEachChunk = 32;
// Bitfile ids closer than this lie in one range scan of AF.Bitfiles; a
// wider gap starts a scan of its own, so that rows of other bitfiles read
// in passing stay few.
constexpr uint64_t kEachGap = 64;
// Rows of AF.Bitfiles read a call of tbFetchRows.
constexpr int kEachRows = 64;
constexpr int kBitfileColumns = 9;
constexpr int kSegmentColumns = 8;

// One copy row of a bitfile of the chunk.
struct EachCopy {
  int32_t pool;
  int32_t numSegs;
  int damaged;      // the AF.Damaged fetch: 0 found, TB_NOT_FOUND, another code
  size_t firstSeg;  // its segments' entries in the chunk's segment fetch
};

// One volume's answer of asGetVolInfo within the call.
struct EachVolume {
  int32_t pool, volId;
  int rc;
  int32_t access, mounted, autoMount;
};

// One pool's answer of asGetPoolAccess within the call: asked once a call,
// as the volumes' states are (through the storage agent each is a round
// trip, and the copies of a window's bitfiles lie in a few pools).
struct EachPool {
  int32_t pool;
  int rc;
  int32_t access;
};

void FreeEach(afBestOfEach* out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (out[i].vols != nullptr) PK_FREE(out[i].vols);
    out[i] = afBestOfEach{};
    out[i].code = -1;
  }
}

// The copy rows of one chunk of bitfiles, by bitfile id.
using EachCopies = std::map<uint64_t, std::vector<EachCopy>>;

// What the weighing of a chunk's bitfiles reads: the call's arguments, the
// chunk's copies, the segment rows fetched for them and the volumes known so
// far in the call.
struct EachWeighing {
  tmTxnDesc* t;
  const bfSession* session;
  uint32_t flags;
  const BfNeighbourVector& n;
  EachCopies copies;
  std::vector<ColumnVector> segs;
  std::vector<int> segCodes;
  std::vector<EachVolume> known;
  std::vector<EachPool> pools;
};

// How one copy's weighing ends.
enum class EachStep { kDone, kAlone, kFailed };

// The locks of each bitfile of the chunk, as AfLockBitfile takes them (its
// aggregate's, its own), those the transaction holds already not asked: the
// number asked in *k, BF_LOCK_REFUSED when they are not granted. With
// `root` the bitfile root's IS lock goes first in the same request, as
// AfLockBfRoot takes it before them (not asked when the transaction holds
// it): *rootAsked tells whether it was, and granted.
int LockChunk(tmTxnDesc* t, int32_t srvId, const uint64_t* ids, int m, char (*keys)[24], TmLockAsk* asks, int* k,
              bool root, bool* rootAsked) {
  *k = 0;
  *rootAsked = false;
  if (root && !BfMemoHolds(t, AF_LOCK_BF_ROOT, 0, nullptr, 0, isLock)) {
    asks[(*k)++] = {AF_LOCK_BF_ROOT, 0, nullptr, 0, isLock};
    *rootAsked = true;
  }
  for (int i = 0; i < m; ++i) {
    const uint16_t l = static_cast<uint16_t>(af::IdKey(ids[i], keys[i]));
    const uint32_t space = static_cast<uint32_t>(srvId);
    if (!BfMemoHolds(t, BF_LOCK_AGGREGATE, space, keys[i], l, sLock)) asks[(*k)++] = {BF_LOCK_AGGREGATE, space, keys[i], l, sLock};
    if (!BfMemoHolds(t, AF_LOCK_BITFILE, space, keys[i], l, sLock)) asks[(*k)++] = {AF_LOCK_BITFILE, space, keys[i], l, sLock};
  }
  int refused = *k;
  if (*k > 0 && tmLockInOrder(t, asks, *k, 1, &refused) != TM_LOCK_GRANTED) {
    // Those granted go, the root's last, as AfUnlockBfRoot releases it
    // after the bitfiles'.
    const int first = *rootAsked ? 1 : 0;
    if (refused > first) tmUnlockInOrder(t, asks + first, refused - first);
    if (*rootAsked && refused > 0) tmUnlockInOrder(t, asks, 1);
    *rootAsked = false;
    *k = 0;
    return BF_LOCK_REFUSED;
  }
  return 0;
}

// The copy rows of the chunk's bitfiles, in range scans over their ids, of
// the pools a scan of AfGetBestVolumes would visit. Each scan is closed
// before the next (the close sent with the next one's bounds); the last
// one's close is left to the request that follows it (*open set) when the
// scans end well.
int ScanChunkCopies(tmTxnDesc* t, TableHandle* bitfiles, int32_t srvId, uint32_t flags, const uint64_t* ids, int m,
                    std::vector<ColumnVector>& scanRows, std::vector<unsigned char>& scanTexts, EachCopies* copies,
                    bool* open) {
  *open = false;
  std::vector<uint64_t> sorted(ids, ids + m);
  std::sort(sorted.begin(), sorted.end());
  for (uint64_t id : sorted) (*copies)[id];
  for (size_t a = 0; a < sorted.size();) {
    size_t b = a;
    while (b + 1 < sorted.size() && sorted[b + 1] - sorted[b] <= kEachGap) ++b;
    ColumnVector low[2] = {tbInt32Column(srvId), I64(sorted[a])};
    ColumnVector high[2] = {tbInt32Column(srvId), I64(sorted[b])};
    tbScanDirection(bitfiles, 1);
    if (tbSearchBounds(bitfiles, low, 2, 0, high, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
      return BF_INTERNAL;
    }
    int failure = 0;
    for (;;) {
      int got = 0;
      std::fill(scanRows.begin(), scanRows.end(), ColumnVector{});
      int rc = tbFetchRows(bitfiles, 1, scanRows.data(), kBitfileColumns, ~0ull, kEachRows, scanTexts.data(),
                           static_cast<int>(scanTexts.size()), &got);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, kAfBitfiles);
        failure = BF_INTERNAL;
        break;
      }
      for (int r = 0; r < got; ++r) {
        const ColumnVector* row = &scanRows[static_cast<size_t>(r) * kBitfileColumns];
        auto it = copies->find(Get64(row[1]));
        if (it == copies->end()) continue;
        const int32_t pool = tbIntColumn(row[2], 0);
        if ((flags & AF_SEL_COPY_POOLS) == 0 && pool < 0) continue;
        if ((flags & AF_SEL_PRIMARY_POOLS) == 0 && pool > 0) continue;
        it->second.push_back(EachCopy{pool, tbIntColumn(row[7], 0), 0, 0});
      }
    }
    a = b + 1;
    if (failure == 0 && a == sorted.size()) {
      *open = true;
      break;
    }
    if (failure != 0) {
      tbCloseScan(t, bitfiles);
      return failure;
    }
    // The next range's bounds follow on the same handle: through the
    // storage agent the close goes in front of them, in their round trip.
    tbCloseScanBeforeBounds(t, bitfiles);
  }
  return 0;
}

// The damaged marks and the segments of every copy of the chunk, each set in
// one keyed fetch, behind the close of the copies' last scan (`closing`,
// null when closed): through the storage agent all in one round trip.
int FetchMarksAndSegments(TableHandle* closing, TableHandle* damagedTable, TableHandle* segments, int32_t srvId,
                          EachWeighing* w) {
  std::vector<ColumnVector> marks;
  for (auto& [id, list] : w->copies) {
    for (EachCopy& c : list) {
      ColumnVector mark[3] = {tbInt32Column(srvId), I64(id), tbInt32Column(c.pool)};
      marks.insert(marks.end(), mark, mark + 3);
      c.firstSeg = w->segs.size() / kSegmentColumns;
      for (int32_t s = 0; s < c.numSegs; ++s) {
        ColumnVector seg[kSegmentColumns] = {tbInt32Column(c.pool), tbInt32Column(srvId), I64(id), tbInt32Column(s)};
        w->segs.insert(w->segs.end(), seg, seg + kSegmentColumns);
      }
    }
  }
  const int numMarks = static_cast<int>(marks.size() / 3), numSegs = static_cast<int>(w->segs.size() / kSegmentColumns);
  std::vector<int> markCodes(static_cast<size_t>(numMarks));
  w->segCodes.assign(static_cast<size_t>(numSegs), 0);
  std::vector<unsigned char> markTexts(static_cast<size_t>(numMarks) * 64 + 1),
      segTexts(static_cast<size_t>(numSegs) * 64 + 1);
  int failure = 0;
  TbKeyFetches sets[2];
  int n = 0;
  if (numMarks > 0) sets[n++] = {damagedTable, marks.data(), 3, numMarks, markTexts.data(), 64, markCodes.data()};
  if (numSegs > 0)
    sets[n++] = {segments, w->segs.data(), kSegmentColumns, numSegs, segTexts.data(), 64, w->segCodes.data()};
  if (tbCloseAndFetchKeys(w->t, closing, sets, n) != 0) failure = BF_INTERNAL;
  int at = 0;
  for (auto& [id, list] : w->copies)
    for (EachCopy& c : list) c.damaged = markCodes.empty() ? TB_NOT_FOUND : markCodes[static_cast<size_t>(at++)];
  return failure;
}

// The volumes of `copy` in `hand`, each once, with their states (asked once a
// call; a volume this session cannot read counts as unavailable).
EachStep CopyVolumes(EachWeighing& w, const EachCopy& copy, afPoolPriorityDesc* hand, int* failure) {
  for (int32_t s = 0; s < copy.numSegs; ++s) {
    const size_t e = copy.firstSeg + static_cast<size_t>(s);
    if (w.segCodes[e] != 0) return EachStep::kAlone;
    const int32_t volId = tbIntColumn(w.segs[e * kSegmentColumns + 4], 0);
    bool seen = false;
    for (int32_t v = 0; v < hand->numVols && !seen; ++v) seen = hand->vols[v].volId == volId;
    if (!seen) hand->vols[hand->numVols++].volId = volId;
  }
  for (int32_t v = 0; v < hand->numVols; ++v) {
    afVolPriorityDesc& vol = hand->vols[v];
    const EachVolume* answer = nullptr;
    for (const EachVolume& known : w.known)
      if (known.pool == copy.pool && known.volId == vol.volId) answer = &known;
    if (answer == nullptr) {
      EachVolume asked{copy.pool, vol.volId, 0, 0, 0, 0};
      asked.rc = w.n.asGetVolInfo(w.t, copy.pool, vol.volId, &asked.access, &asked.mounted, &asked.autoMount);
      w.known.push_back(asked);
      answer = &w.known.back();
    }
    if (answer->rc == AS_LOCK_REFUSED) {
      *failure = BF_LOCK_REFUSED;
      return EachStep::kFailed;
    }
    if (answer->rc != 0) return EachStep::kAlone;
    vol.access = answer->access;
    vol.mounted = answer->mounted;
    vol.autoMount = answer->autoMount;
    if ((vol.access == AF_VOL_READWRITE || vol.access == AF_VOL_READONLY) &&
        AfSessionFindsUnreadable(w.session, vol.volId)) {
      vol.access = AF_VOL_UNAVAILABLE;
      vol.mounted = 0;
    }
  }
  return EachStep::kDone;
}

// One copy weighed as AfGetBestVolumes weighs it: its pool's access, its
// volumes and their priority, in *hand (null where the copy is passed over).
EachStep WeighCopy(EachWeighing& w, const EachCopy& copy, bfSession* scratch, afPoolPriorityDesc** hand,
                   int* failure) {
  *hand = nullptr;
  if (copy.damaged != 0 && copy.damaged != TB_NOT_FOUND) return EachStep::kAlone;
  if (copy.damaged == 0 && (w.flags & AF_SEL_DAMAGED) == 0) return EachStep::kDone;
  const EachPool* pool = nullptr;
  for (const EachPool& p : w.pools)
    if (p.pool == copy.pool) pool = &p;
  if (pool == nullptr) {
    EachPool asked{copy.pool, 0, 0};
    asked.rc = w.n.asGetPoolAccess(copy.pool, &asked.access);
    w.pools.push_back(asked);
    pool = &w.pools.back();
  }
  if (pool->rc != 0) return EachStep::kAlone;
  const int32_t access = pool->access;
  if ((w.flags & AF_SEL_ANY_ACCESS) == 0 && access != 0 && access != 1) return EachStep::kDone;
  afPoolPriorityDesc* h = AfAllocPoolPriorityDesc();
  if (h == nullptr) {
    *failure = BF_NO_MEMORY;
    return EachStep::kFailed;
  }
  *hand = h;
  h->index = 0;
  h->poolId = copy.pool;
  h->poolAccess = access;
  if (copy.numSegs > 0) {
    h->vols = static_cast<afVolPriorityDesc*>(PK_ALLOC(sizeof(afVolPriorityDesc) * static_cast<size_t>(copy.numSegs)));
    if (h->vols == nullptr) {
      *failure = BF_NO_MEMORY;
      return EachStep::kFailed;
    }
    std::memset(h->vols, 0, sizeof(afVolPriorityDesc) * static_cast<size_t>(copy.numSegs));
  }
  EachStep step = CopyVolumes(w, copy, h, failure);
  if (step != EachStep::kDone) return step;
  if (AssignCopyPoolPriority(w.t, scratch, h) != 0) return EachStep::kAlone;
  if (!Acceptable(h->priority, w.flags)) {
    AfFreePoolPriorityDescList(h);
    *hand = nullptr;
  }
  return EachStep::kDone;
}

// Bitfile `id` weighed as AfGetBestVolumes weighs one: its copies from the
// highest pool down, the first acceptable primary copy without an
// unavailable volume taken at once. Where the one-by-one look-up would
// report something, *o is left unanswered so that the bitfile is asked
// alone.
int WeighBitfile(EachWeighing& w, uint64_t id, afBestOfEach* o) {
  const std::vector<EachCopy>& list = w.copies[id];
  bfSession scratch{};
  afPoolPriorityDesc* best = nullptr;
  const EachCopy* chosen = nullptr;
  int failure = 0;
  for (size_t c = list.size(); c-- > 0;) {
    const EachCopy& copy = list[c];
    afPoolPriorityDesc* hand = nullptr;
    EachStep step = WeighCopy(w, copy, &scratch, &hand, &failure);
    if (step != EachStep::kDone) {
      AfFreePoolPriorityDescList(hand);
      AfFreePoolPriorityDescList(best);
      return failure;
    }
    if (hand == nullptr) continue;
    if (copy.pool > 0 && hand->numUnavailable == 0) {
      AfFreePoolPriorityDescList(best);
      best = hand;
      chosen = &copy;
      break;
    }
    if (Better(hand, best)) {
      AfFreePoolPriorityDescList(best);
      best = hand;
      chosen = &copy;
    } else {
      AfFreePoolPriorityDescList(hand);
    }
  }
  o->code = 0;
  for (int b = 0; b < 3; ++b) o->badVolIds[b] = scratch.badVolIds[b];
  if (best != nullptr) {
    if (chosen->numSegs > 0) {
      o->firstVolume = tbIntColumn(w.segs[chosen->firstSeg * kSegmentColumns + 4], 0);
      o->firstStart = tbIntColumn(w.segs[chosen->firstSeg * kSegmentColumns + 5], 0);
    }
    o->poolId = best->poolId;
    o->vols = best->vols;
    o->numVols = best->numVols;
    best->vols = nullptr;
    AfFreePoolPriorityDescList(best);
  }
  return 0;
}

}  // namespace

int AfGetBestVolumesOfEach(tmTxnDesc* t, const bfSession* session, int32_t srvId, const uint64_t* ids, int32_t count,
                           uint32_t flags, afBestOfEach* out) {
  for (int32_t i = 0; i < count; ++i) {
    out[i] = afBestOfEach{};
    out[i].code = -1;
  }
  if (count <= 0) return 0;
  // The three tables in the order they were opened one by one: through the
  // storage agent the opens not answered by a handle given back go together.
  static const char* const kTables[3] = {kAfBitfiles, kAfSegments, kAfDamaged};
  TableHandle* opened[3] = {};
  int failedAt = -1;
  if (int code = tbOpenReusedMany(t, kTables, 3, opened, &failedAt); code != 0) {
    outMsgf(101, __FILE__, __LINE__, code, failedAt >= 0 ? kTables[failedAt] : kAfBitfiles);
    return BF_INTERNAL;
  }
  TableHandle *bitfiles = opened[0], *segments = opened[1], *damagedTable = opened[2];
  auto release = [&]() {
    af::Release(t, damagedTable);
    af::Release(t, segments);
    af::Release(t, bitfiles);
  };
  // The root's lock goes with the first chunk's and is released with the
  // last chunk's, after them: the same requests in the same order as the
  // root locked alone before the chunks and unlocked after them, in fewer
  // round trips through the storage agent. Where the transaction holds the
  // root's lock already it is taken and released as before (AfUnlockBfRoot
  // releases it at the end).
  const bool rootKept = BfMemoHolds(t, AF_LOCK_BF_ROOT, 0, nullptr, 0, isLock);
  if (rootKept && AfLockBfRoot(t, isLock) != 0) {
    release();
    return BF_LOCK_REFUSED;
  }
  bool rootHeld = false;
  std::vector<EachVolume> known;  // the volumes' states, asked once a call
  std::vector<EachPool> pools;    // the pools' access, asked once a call
  std::vector<ColumnVector> scanRows(static_cast<size_t>(kEachRows) * kBitfileColumns);
  std::vector<unsigned char> scanTexts(4 * TB_ROW_BUFFER_SIZE);
  int failure = 0;
  for (int32_t first = 0; first < count && failure == 0; first += kEachChunk) {
    const int m = count - first < kEachChunk ? count - first : kEachChunk;
    char keys[kEachChunk][24];
    TmLockAsk asks[2 + 2 * kEachChunk];  // the root's lock, the chunk's, the root's unlock
    int k = 0;
    bool rootAsked = false;
    failure = LockChunk(t, srvId, ids + first, m, keys, asks, &k, first == 0 && !rootKept, &rootAsked);
    if (failure != 0) break;
    rootHeld = rootHeld || rootAsked;
    // The root's ask stays out of this chunk's unlocks.
    TmLockAsk* chunkAsks = rootAsked ? asks + 1 : asks;
    int chunkCount = rootAsked ? k - 1 : k;
    EachWeighing w{t, session, flags, bf::Neighbours(), {}, {}, {}, std::move(known), std::move(pools)};
    bool scanOpen = false;
    failure = ScanChunkCopies(t, bitfiles, srvId, flags, ids + first, m, scanRows, scanTexts, &w.copies, &scanOpen);
    if (failure == 0) failure = FetchMarksAndSegments(scanOpen ? bitfiles : nullptr, damagedTable, segments, srvId, &w);
    for (int i = 0; i < m && failure == 0; ++i) failure = WeighBitfile(w, ids[first + i], &out[first + i]);
    known = std::move(w.known);
    pools = std::move(w.pools);
    const bool last = failure != 0 || first + kEachChunk >= count;
    if (last && rootHeld) {
      // The root's unlock follows the last chunk's in the same request.
      chunkAsks[chunkCount++] = {AF_LOCK_BF_ROOT, 0, nullptr, 0, isLock};
      rootHeld = false;
    }
    if (chunkCount > 0) tmUnlockInOrder(t, chunkAsks, chunkCount);
  }
  if (rootHeld) {
    const TmLockAsk root = {AF_LOCK_BF_ROOT, 0, nullptr, 0, isLock};
    tmUnlockInOrder(t, &root, 1);
  }
  if (rootKept) AfUnlockBfRoot(t);
  release();
  if (failure != 0) FreeEach(out, count);
  return failure;
}
