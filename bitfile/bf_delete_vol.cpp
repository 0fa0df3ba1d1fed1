// The bitfile side of DELETE VOLUME: the volume is leased to a session of
// its own for as long as the deletion runs, then deleted through the storage
// services; and the deletion of one copy-pool copy of a bitfile.
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/af_delete_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_copyctl.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "storage/ss.h"

namespace {

constexpr int kDeleteSession = 5;
// Passed as this lease's tag. Tags come back as `holder` in BfLeaseRefusal, where a volume held
// under tag 1 gives 50.
constexpr int32_t kDeleteTag = 1;

}  // namespace

int bf::VolLookupResult(int rc) {
  return rc == SS_VOL_NOT_FOUND ? 42 : rc == SS_LOCK_REFUSED ? BF_LOCK_REFUSED : BF_INTERNAL;
}

// `holder` counts only for 155, where it picks the code: 155 with holder 3 gives 51, while 145
// gives 42 whatever the holder. An unknown tag is reported and answered as BF_INTERNAL.
int BfLeaseRefusal(int ssResult, int32_t holder) {
  switch (ssResult) {
    case 145: return 42;
    case 154: return 43;
    case 262: return BF_LOCK_REFUSED;
    case 263: return BF_NO_MEMORY;
    case 155:
      switch (holder) {
        case 1: return 50;
        case 2: return 49;
        case 3: return 51;
        case 4: return 52;
        case 5: return 53;
        default: OUT_DIAG("Unexpected lease tag (%d).~", holder); return BF_INTERNAL;
      }
    default: return BF_INTERNAL;
  }
}

// On 0 the caller owns *handle and must pass it to either bfEndDeleteVol or bfAbortDeleteVol,
// once, since both free it. On failure *handle stays null and nothing is left to release.
int bfBeginDeleteVol(tmTxnDesc* t, int discardData, const char* volName, bfDeleteVolCtl** handle) {
  *handle = nullptr;
  auto* h = static_cast<bfDeleteVolCtl*>(PK_ALLOC(sizeof(bfDeleteVolCtl)));
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfDeleteVolCtl", static_cast<int>(sizeof(bfDeleteVolCtl)));
    return BF_NO_MEMORY;
  }
  std::memset(static_cast<void*>(h), 0, sizeof *h);
  // bfEndDeleteVol deletes by this copy, so the caller's string need not outlive the call.
  std::snprintf(h->volName, sizeof h->volName, "%s", volName);
  int rc = ssGetVolId(t, volName, &h->volId);
  // Each look-up runs only if the one before succeeded, because both later ones need volId; the
  // first failing code is the one translated.
  if (rc == 0) rc = ssGetVolPoolId(h->volId, &h->poolId);
  if (rc == 0) rc = ssGetVolStrategy(t, h->volId, &h->strategy);
  if (rc != 0) {
    PK_FREE(h);
    return bf::VolLookupResult(rc);
  }
  // Begun after the look-ups, so their failure has only the block to free.
  if (bfBeginSession(kDeleteSession, &h->session) != 0) {
    PK_FREE(h);
    return BF_NO_MEMORY;
  }
  int32_t holder = 0;
  rc = ssLeaseVolId(static_cast<bfSession*>(h->session)->ssSess, t, h->volId, discardData ? 2 : 1, kDeleteTag,
                    &holder);
  if (rc != 0) {
    // A volume still held by a session is checked for deletion when that
    // session lets it go: an empty scratch volume goes then.
    if (rc == SS_VOL_IN_USE && discardData == 0 && h->strategy != BF_STRATEGY_DISK)
      ssMarkHeldVolForDelete(h->volId);
    // Ended before the block is freed, as the session pointer is read from it.
    bfEndSession(h->session);
    PK_FREE(h);
    return BfLeaseRefusal(rc, holder);
  }
  *handle = h;
  return 0;
}

// Consumes `h` whatever the result, so a retry needs a new bfBeginDeleteVol. `h` must not be null
// here, unlike in bfAbortDeleteVol.
int bfEndDeleteVol(bfDeleteVolCtl* h, tmTxnDesc* t) {
  int rc = ssDeleteVolume(t, h->volName);
  int result = BF_INTERNAL;
  switch (rc) {
    case 0: result = 0; break;
    case SS_VOL_NOT_FOUND: result = 42; break;
    case 152: result = 45; break;
    case SS_VOL_IN_USE: result = 43; break;
    case 162: result = 57; break;
    case 166: result = 100; break;
    case SS_LOCK_REFUSED: result = BF_LOCK_REFUSED; break;
    case SS_LOG_FULL: result = 85; break;
    default: break;
  }
  // The leasing session ends only after ssDeleteVolume has returned.
  bfAbortDeleteVol(h);
  return result;
}

void bfAbortDeleteVol(bfDeleteVolCtl* h) {
  if (h == nullptr) return;
  bfEndSession(h->session);
  PK_FREE(h);
}

int bfDeleteBitfileCopy(tmTxnDesc* t, int32_t copyPoolId, int32_t srvId, uint64_t bitfileId, int keepOptimization) {
  // Joins the bitfile layer to `t` without linking a session.
  bfTxnDesc* d = BfParticipate(t, nullptr);
  if (d == nullptr) return BF_NO_MEMORY;
  return AfDeleteBitfileCopy(d, copyPoolId, srvId, bitfileId, keepOptimization);
}

// The form without `tolerant` passes 0 for it; the overload with five parameters lets the caller
// choose.
int bfDeleteCachedCopy(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  return DfDestroyCachedCopy(t, poolId, srvId, bitfileId, 0);
}
