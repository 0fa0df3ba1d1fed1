// SHOW output of disk storage: the volumes of every disk pool, a volume's
// free map and a pool's disk extension. See storage/README.md ("Disk
// storage").
#include <cstdio>
#include <vector>

#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "storage/ds_int.h"
#include "storage/ss_int.h"

using namespace ds;

namespace {

// An unlisted value gives "?" rather than null, because ShowVol passes the result straight to a
// %s.
const char* WhichState(int32_t state) {
  switch (state) {
    case DS_OFFLINE_STATE: return "Offline";
    case DS_PENDING_OFFLINE: return "PendingOffline";
    case DS_PENDING_ONLINE: return "PendingOnline";
    case DS_ONLINE: return "Online";
    default: return "?";
  }
}

// The bit vector figures need a transaction and an open of their own. When either fails, the
// volume line is still printed, with BvCap and BvAlloc left at -1.
void ShowVol(OutputStream* out, const dsVolDesc& v) {
  int32_t cap = -1, alloc = -1, rsvd = 1;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) == 0) {
    DbOpenInstance* bv = nullptr;
    if (bvOpen(t, v.BvObjName, &bv) == 0) bvGetStatus(bv, &cap, &alloc, &rsvd);
    tmEnd(t);
  }
  outPrintf(out,
            "Volume %s(%d) --> PoolId=%d, Index=%d, State=%s, Access=%d, UsageCount=%d, IsLeased=%s, "
            "LeaseSessid=%d, BlocksInUse=%d, Capacity=%d, BlockCount=%d, BlockSize=%d, BlockingFactor=%d, "
            "BlockShift=%d, MaxTransfer=%d, BvObjName=%s, BvCap=%d, BvAlloc=%d, BvRsvd=%d~~",
            v.name, v.VolId, v.PoolId, v.Index, WhichState(v.State), v.Access, v.UsageCount,
            v.IsLeased != 0 ? "True" : "False", v.LeaseSessid, v.BlocksInUse, v.Capacity, v.BlockCount, v.BlockSize,
            v.BlockingFactor, v.BlockShift, v.MaxTransfer, v.BvObjName, cap, alloc, rsvd);
}

}  // namespace

// Volumes are listed in whatever state they are, pending ones too, since no state is filtered out.
void dsShowOnlineVols(OutputStream* out) {
  if (NotStarted("dsShowOnlineVols") != 0) return;
  // Copies of the descriptors are shown, so that no bit vector is opened
  // with the anchor mutex held.
  struct Copy {
    dsVolDesc v;
    char name[SS_VOL_NAME_SIZE];
  };
  std::vector<Copy> copies;
  pkAcquireMutex(Mutex());
  for (ssPoolDesc* p : SsAnchor()->pools) {
    if (p == nullptr || p->strategy != SS_STRATEGY_DISK || p->dsExt == nullptr) continue;
    auto* e = static_cast<dsPoolDesc*>(p->dsExt);
    for (int32_t i = 0; i < e->VolListSize; ++i) {
      if (e->VolList[i] == nullptr) continue;
      Copy c{};
      c.v = *e->VolList[i];
      // The copied descriptor's name still points at the original's text, which a vary-off may
      // free once the mutex is released, so the text is copied as well.
      std::snprintf(c.name, sizeof c.name, "%s", e->VolList[i]->name);
      copies.push_back(c);
    }
  }
  pkReleaseMutex(Mutex());
  for (Copy& c : copies) {
    // The pointer is set only now because push_back can move the vector's elements. A pointer set
    // in the first loop could refer to storage already given up.
    c.v.name = c.name;
    ShowVol(out, c.v);
  }
}

void dsShowVolFreeMap(OutputStream* out, int32_t volId) {
  if (NotStarted("dsShowVolFreeMap") != 0) return;
  char name[16];
  // The object name comes from the id alone, so the map can be dumped for a volume that has no
  // descriptor in memory. Id 7 gives DSKV0000000007.
  std::snprintf(name, sizeof name, "DSKV%.10ld", static_cast<long>(volId));
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return;
  DbOpenInstance* bv = nullptr;
  if (bvOpen(t, name, &bv) == 0) {
    outPrintf(out, "Free space map for object %s:~~", name);
    bvDump(bv, out);
    outPrintf(out, "~");
  }
  tmEnd(t);
}

void DsShowPool(OutputStream* out, ssPoolDesc* pool) {
  auto* e = static_cast<dsPoolDesc*>(pool->dsExt);
  if (e == nullptr) return;
  // VolListSize counts slots and VolCount the occupied ones, so a first list that holds three
  // volumes shows 16 and 3.
  outPrintf(out, "        DS Extension: VolListSize=%d, VolCount=%d, VolLast=%d~", e->VolListSize, e->VolCount,
            e->VolLast);
}
