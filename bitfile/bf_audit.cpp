// The audit of the bitfiles on a volume (AUDIT VOLUME of the server role):
// the stores read each bitfile and feed its bytes to bfAbsorbFunc, which
// cuts the physical stream into the logical files of its aggregate and
// hands the beginning of each to the session layer's verb-stream check;
// every logical file is then classified good, IntegErr, IoErr, HdrSize or
// NoInv (bitfile/README.md, "Volume audit").
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf_copyctl.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm_data.h"
#include "storage/ss.h"

using af::Hi;
using af::Lo;

namespace {

HiLo64 H(uint64_t v) { return HiLo64{Lo(v), Hi(v)}; }

constexpr int kAuditFindingHeader = 111;  // the verb check found a stream without a valid header
constexpr int32_t kAuditLeaseUse = 2;

const char* StateName(int32_t state) {
  switch (state) {
    case BF_AUDIT_INTEG_ERR: return "IntegErr";
    case BF_AUDIT_IO_ERR: return "IoErr";
    case BF_AUDIT_HDR_SIZE: return "HdrSize";
    case BF_AUDIT_NO_INV: return "NoInv";
    default: return "Unknown";
  }
}

// Grows the file list and the result array to `count` entries (the inline
// ones serve one); they are kept across bitfiles while large enough.
int Reserve(bfAuditVolCtl* c, int32_t count) {
  if (count <= c->capacity) return 0;
  size_t results = sizeof(bfAuditResult) * static_cast<size_t>(count);
  size_t files = sizeof(SubBitfileInfo) * static_cast<size_t>(count);
  auto* r = static_cast<bfAuditResult*>(PK_ALLOC(results));
  auto* f = static_cast<SubBitfileInfo*>(PK_ALLOC(files));
  if (r == nullptr || f == nullptr) {
    if (r != nullptr) PK_FREE(r);
    if (f != nullptr) PK_FREE(f);
    outMsgf(132, __FILE__, __LINE__, "respBuf", static_cast<int>(results + files));
    return BF_NO_MEMORY;
  }
  if (c->results != &c->inlineResult) PK_FREE(c->results);
  if (c->files != &c->inlineFile) PK_FREE(c->files);
  c->results = r;
  c->files = f;
  c->capacity = count;
  return 0;
}

void FreeLists(bfAuditVolCtl* c) { c->fileCount = 0; }

void ResetFeeding(bfAuditVolCtl* c) {
  c->index = 0;
  c->pieceState = 0;
  c->streamPos = 0;
  c->lastGoodHdrByte = 0;
  c->failure = 0;
}

uint64_t EndOf(const SubBitfileInfo& f) { return f.offset + f.length; }

// The store of the volume reads (part of) the physical bitfile, feeding
// bfAbsorbFunc: 0, 5, 11, 111, or another code.
int StoreAudit(bfAuditVolCtl* c, bfTxnDesc* bt, uint64_t offset, uint64_t length, uint64_t* lastGoodFramed) {
  *lastGoodFramed = 0;
  int rc = 0;
  if (c->strategy == BF_STRATEGY_DISK) {
    uint64_t bytes = 0;
    rc = DfAuditBitfile(bt, c->poolId, c->srvId, c->bitfileId, H(offset), H(length), c, &bytes);
    *lastGoodFramed = offset + bytes;
  } else {
    rc = AfAuditBitfile(bt, c->poolId, c->srvId, c->bitfileId, offset, length, c);
    // The bytes that reached the audit came from frames that passed their
    // checks.
    *lastGoodFramed = offset + c->streamPos;
  }
  return rc;
}

// After a whole read that failed: every file that ends beyond the last
// good byte is read again by its own range with a fresh verb check, and
// classified by that read alone. Answers 1 when at least one of them
// failed its check (their states are final), 0 when every one read whole
// (the damage lies outside every file's range: the caller keeps the
// classification of the whole read), or minus the code that ends the audit.
int RecheckBehind(bfAuditVolCtl* c, uint64_t lastGood) {
  // The verb check keeps its place per file id; a file read again starts
  // afresh.
  smEndAuditVol(c->verbAudit);
  c->verbAudit = smBeginAuditVol(c->report);
  if (c->verbAudit == nullptr) return -BF_NO_MEMORY;
  const int32_t perFile = c->perFile;
  c->perFile = 1;
  int found = 0;
  for (int32_t i = 0; i < c->fileCount; ++i) {
    const SubBitfileInfo& f = c->files[i];
    if (EndOf(f) <= lastGood) continue;
    bfAuditResult& r = c->results[i];
    ResetFeeding(c);
    c->index = i;
    r.headerSize = 0;
    // A read that failed its check fails its transaction too: each file is
    // read in a transaction of its own.
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      OUT_DIAG("Error beginning BF audit transaction.~");
      c->perFile = perFile;
      return -BF_INTERNAL;
    }
    bfTxnDesc* bt = BfParticipate(t, c->session);
    if (bt == nullptr) {
      tmAbort(t);
      c->perFile = perFile;
      return -BF_NO_MEMORY;
    }
    c->txn = t;
    uint64_t ignored = 0;
    int rc = StoreAudit(c, bt, f.offset, f.length, &ignored);
    tmAbort(t);
    c->txn = nullptr;
    if (rc != 0 && rc != 11 && rc != kAuditFindingHeader && rc != 5) {
      c->perFile = perFile;
      return -rc;
    }
    if (rc == 11 || rc == kAuditFindingHeader) {
      r.state = BF_AUDIT_INTEG_ERR;
      found = 1;
    } else if (rc == 5) {
      r.state = BF_AUDIT_IO_ERR;
      found = 1;
    } else {
      r.state = r.headerSize != 0 ? BF_AUDIT_HDR_SIZE : BF_AUDIT_GOOD;
    }
    TRACE(TR_BFRTRV, "Audit read logical bfId %u.%u of physical bfId %u.%u again: %d.\n", Hi(f.id), Lo(f.id),
          Hi(c->bitfileId), Lo(c->bitfileId), rc);
  }
  c->perFile = perFile;
  ResetFeeding(c);
  if (found == 0)
    for (int32_t i = 0; i < c->fileCount; ++i)
      if (EndOf(c->files[i]) > lastGood) c->results[i] = bfAuditResult{c->files[i].id, 0, 0};
  return found;
}

}  // namespace

int bfAbsorbFunc(void* record, const unsigned char* data, int32_t length) {
  auto* c = static_cast<bfAuditVolCtl*>(record);
  if (c == nullptr || length < 0) return -1;
  const uint64_t pos = c->streamPos;
  const uint64_t end = pos + static_cast<uint64_t>(length);
  for (;;) {
    if (c->index >= c->fileCount) break;
    SubBitfileInfo& f = c->files[c->index];
    const unsigned char* piece = nullptr;
    uint32_t pieceLength = 0;
    if ((c->perFile != 0 && c->pieceState == 0) || c->pieceState == 2) {
      piece = data;
      pieceLength = static_cast<uint32_t>(length);
    } else if (c->perFile != 0) {
      break;
    } else {
      if (f.offset < pos || f.offset >= end) break;
      piece = data + (f.offset - pos);
      pieceLength = static_cast<uint32_t>(end - f.offset);
    }
    bfAuditResult& r = c->results[c->index];
    r.headerSize = 0;
    int32_t headerSize = 0;
    int state = c->pieceState;
    int rc = smAuditBitfile(nullptr, H(f.id), c->verbAudit, piece, pieceLength, &headerSize, &state);
    if (headerSize > 0 && headerSize < 65536) r.headerSize = static_cast<uint16_t>(headerSize);
    if (rc != 0 && rc != 4) {
      c->failure = rc == 14 ? kAuditFindingHeader : BF_INTERNAL;
      return -1;
    }
    c->pieceState = state;
    if (state == 3) c->lastGoodHdrByte = f.offset;
    if (c->perFile != 0 || state == 2 || c->index == c->fileCount - 1) break;
    ++c->index;
    c->pieceState = 0;
  }
  c->streamPos = end;
  return 0;
}

int BfAuditRecordError(void* record) {
  auto* c = static_cast<bfAuditVolCtl*>(record);
  return c != nullptr ? c->failure : 0;
}

int bfBeginAuditVol(tmTxnDesc* t, const char* volName, int volumeScope, int report, int perFile,
                    int reconstructionCheck, void** session, bfAuditVolCtl** control, char* outVolName,
                    int skipData) {
  if (session != nullptr) *session = nullptr;
  if (control != nullptr) *control = nullptr;
  if (volName == nullptr || control == nullptr) return BF_INTERNAL;
  if (outVolName != nullptr) std::snprintf(outVolName, SS_QUERY_VOL_NAME_SIZE, "%s", volName);
  auto* c = static_cast<bfAuditVolCtl*>(PK_ALLOC(sizeof(bfAuditVolCtl)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfAuditVolCtl", static_cast<int>(sizeof(bfAuditVolCtl)));
    return BF_NO_MEMORY;
  }
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  std::snprintf(c->volName, sizeof c->volName, "%s", volName);
  c->volumeScope = volumeScope;
  c->report = report;
  c->perFile = perFile;
  c->reconCheck = reconstructionCheck;
  c->skipData = skipData;
  c->files = &c->inlineFile;
  c->results = &c->inlineResult;
  c->capacity = 1;
  c->verbAudit = smBeginAuditVol(report);
  if (c->verbAudit == nullptr) {
    // The caller's transaction ends here, as the callers expect; the
    // control goes with it.
    tmAbort(t);
    PK_FREE(c);
    return BF_NO_MEMORY;
  }
  auto fail = [&](int rc) {
    bfEndAuditVol(c);
    return rc;
  };
  int rc = ssGetVolId(t, volName, &c->volId);
  if (rc == 0) rc = ssGetVolPoolId(c->volId, &c->poolId);
  if (rc == 0) rc = ssGetVolStrategy(t, c->volId, &c->strategy);
  if (rc != 0) return fail(bf::VolLookupResult(rc));
  void* s = nullptr;
  if (bfBeginSession(3, &s) != 0) return fail(BF_NO_MEMORY);
  c->session = static_cast<bfSession*>(s);
  int32_t holder = 0;
  rc = ssLeaseVolId(c->session->ssSess, t, c->volId, kAuditLeaseUse, kAuditLeaseUse, &holder);
  if (rc != 0) return fail(BfLeaseRefusal(rc, holder));
  if (c->strategy == BF_STRATEGY_DISK) {
    rc = DfBeginAuditVol(t, c->volId);
  } else {
    afAuditVol a{};
    a.volId = c->volId;
    std::snprintf(a.volName, sizeof a.volName, "%s", c->volName);
    a.volumeAlone = volumeScope;
    rc = AfBeginAuditVol(t, &a, outVolName);
  }
  if (rc != 0) return fail(rc);
  if (session != nullptr) *session = c->session;
  *control = c;
  return 0;
}

int CheckFixedIoBufSize(bfAuditVolCtl* c, tmTxnDesc* t) {
  if (c->fileCount < 1 || c->bitfileId <= c->files[0].id) return 0;
  if (BfLockAggregate(t, c->srvId, c->bitfileId, sLock) != 0) {
    OUT_DIAG("Error %d getting aggregate attributes.~", BF_LOCK_REFUSED);
    return BF_INTERNAL;
  }
  uint64_t aggrSize = 0;
  int rc = BfGetAggrAttributes(t, c->srvId, c->bitfileId, 0, &aggrSize, nullptr, nullptr);
  BfUnlockAggregate(t, c->srvId, c->bitfileId);
  if (rc == BF_NOT_FOUND) return 0;
  if (rc != 0) {
    OUT_DIAG("Error %d getting aggregate attributes.~", rc);
    return BF_INTERNAL;
  }
  const uint64_t limit = aggrSize > 16384 ? aggrSize - 16384 : 0;
  int result = 0;
  for (int32_t i = c->fileCount - 1; i >= 0; --i) {
    bfAuditResult& r = c->results[i];
    if (r.state == BF_AUDIT_INTEG_ERR || r.state == BF_AUDIT_IO_ERR) continue;
    if (EndOf(c->files[i]) <= limit) break;
    r.state = BF_AUDIT_INTEG_ERR;
    r.headerSize = 0;
    result = 11;
    TRACE(TR_BFRTRV, "Audit marking logical bfId %u.%u in reconstructed aggregate %u.%u.\n", Hi(r.id), Lo(r.id),
          Hi(c->bitfileId), Lo(c->bitfileId));
  }
  return result;
}

int bfAuditBitfile(bfAuditVolCtl* c, int32_t srvId, uint64_t bitfileId, bfAuditResult** results, int32_t* count,
                   int* fixNeeded) {
  if (results != nullptr) *results = nullptr;
  if (count != nullptr) *count = 0;
  if (fixNeeded != nullptr) *fixNeeded = 0;
  if (c == nullptr) return BF_INTERNAL;
  c->srvId = srvId;
  c->bitfileId = bitfileId;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning BF audit transaction.~");
    return BF_INTERNAL;
  }
  c->txn = t;
  auto abort = [&](int rc) {
    FreeLists(c);
    tmAbort(t);
    c->txn = nullptr;
    return rc;
  };
  bfTxnDesc* bt = BfParticipate(t, c->session);
  if (bt == nullptr) return abort(BF_NO_MEMORY);
  // The logical files of the bitfile.
  FreeLists(c);
  SubBitfileInfo* list = nullptr;
  int32_t n = 0;
  int rc = bfGetSuperBitfileInfo(t, srvId, bitfileId, &list, &n);
  bool aggregate = rc == 0;
  if (rc == BF_NOT_FOUND) {
    c->files[0] = SubBitfileInfo{bitfileId, 0, 0};
    c->fileCount = 1;
  } else if (rc != 0) {
    OUT_DIAG("Error %d getting super-bitfile information.~", rc);
    return abort(rc);
  } else {
    rc = Reserve(c, n + 1);
    if (rc == 0) std::memcpy(c->files, list, sizeof(SubBitfileInfo) * static_cast<size_t>(n));
    PK_FREE(list);
    if (rc != 0) return abort(rc);
    c->fileCount = n;
  }
  for (int32_t i = 0; i < c->fileCount; ++i) c->results[i] = bfAuditResult{c->files[i].id, 0, 0};
  ResetFeeding(c);
  int result = 0;
  bool fix = false;
  if (c->perFile != 0) {
    for (int32_t i = 0; i < c->fileCount; ++i) {
      ResetFeeding(c);
      c->index = i;
      const SubBitfileInfo& f = c->files[i];
      bfAuditResult& r = c->results[i];
      int exists = 0;
      rc = bf::Neighbours().imAuditExistsObject(t, f.id, nullptr, &exists);
      if (rc != 0) {
        OUT_DIAG("Error %d checking logical bitfile %u %u.\n", rc, Hi(f.id), Lo(f.id));
        return abort(BF_INTERNAL);
      }
      if (exists == 0) {
        r.state = BF_AUDIT_NO_INV;
        if (result == 0) result = 11;
        continue;
      }
      if (c->skipData != 0) continue;
      uint64_t lastGood = 0;
      rc = StoreAudit(c, bt, f.offset, f.length, &lastGood);
      if (rc != 0 && rc != 11 && rc != kAuditFindingHeader && rc != 5) return abort(rc);
      if (rc == 11 || rc == kAuditFindingHeader) {
        r.state = BF_AUDIT_INTEG_ERR;
        if (result == 0) result = rc;
      } else if (rc == 5) {
        r.state = BF_AUDIT_IO_ERR;
        result = 5;
      } else if (r.headerSize != 0) {
        r.state = BF_AUDIT_HDR_SIZE;
        fix = true;
      }
    }
  } else {
    uint64_t readLength = 0;  // 0: the whole bitfile
    bool extra = false;
    if (aggregate) {
      uint64_t aggrSize = 0;
      rc = BfGetAggrAttributes(t, srvId, bitfileId, 0, &aggrSize, nullptr, nullptr);
      if (rc > 1) {
        OUT_DIAG("Error %d getting attributes for aggregate %u.%u.", rc, Hi(bitfileId), Lo(bitfileId));
        return abort(rc);
      }
      const SubBitfileInfo& last = c->files[c->fileCount - 1];
      HiLo64 size{};
      int32_t headerSize = 0;
      if (rc == 0 && EndOf(last) < aggrSize &&
          bf::Catalogue().imGetObjectSize(nullptr, H(last.id), &size, &headerSize) == 0 && headerSize > 0) {
        // The four bytes after the last file are checked too.
        c->files[c->fileCount] = SubBitfileInfo{0, EndOf(last), 4};
        c->results[c->fileCount] = bfAuditResult{0, 0, 0};
        ++c->fileCount;
        readLength = EndOf(last) + 4;
        extra = true;
      }
    }
    uint64_t lastGoodFramed = 0;
    rc = StoreAudit(c, bt, 0, readLength, &lastGoodFramed);
    if (extra) --c->fileCount;
    if (rc != 0 && rc != 11 && rc != kAuditFindingHeader && rc != 5) return abort(rc);
    result = rc;
    uint64_t lastGood = lastGoodFramed > c->lastGoodHdrByte ? lastGoodFramed : c->lastGoodHdrByte;
    if (rc == 11 || rc == kAuditFindingHeader)
      TRACE(TR_BFRTRV, "Physical bfId %u.%u has lastGoodFramedByte %u.%u, lastGoodHdrByte %u.%u.\n", Hi(bitfileId),
            Lo(bitfileId), Hi(lastGoodFramed), Lo(lastGoodFramed), Hi(c->lastGoodHdrByte), Lo(c->lastGoodHdrByte));
    int marked = 0;
    // The read of the whole stream stops at the first frame that fails its
    // check, so every file behind it is unchecked, not damaged: each of
    // them is read again by its own range, as a restore reads it, and only
    // the files whose bytes fail (the files of the damaged frame) are
    // marked.
    bool rechecked = false;
    if ((rc == 11 || rc == kAuditFindingHeader) && aggregate && c->fileCount > 1) {
      // The failed read failed the transaction: the reads again go in
      // transactions of their own, and the rest of the audit in a new one.
      tmAbort(t);
      c->txn = nullptr;
      int again = RecheckBehind(c, lastGood);
      if (tmBegin(&t) != 0) {
        OUT_DIAG("Error beginning BF audit transaction.~");
        FreeLists(c);
        return BF_INTERNAL;
      }
      c->txn = t;
      if (BfParticipate(t, c->session) == nullptr) return abort(BF_NO_MEMORY);
      if (again < 0) return abort(-again);
      rechecked = again > 0;
    }
    for (int32_t i = 0; i < c->fileCount; ++i) {
      bfAuditResult& r = c->results[i];
      const SubBitfileInfo& f = c->files[i];
      if (rechecked && EndOf(f) > lastGood) {
        if (r.state == BF_AUDIT_INTEG_ERR || r.state == BF_AUDIT_IO_ERR) ++marked;
        else if (r.state == BF_AUDIT_HDR_SIZE) fix = true;
        continue;
      }
      if (rc == 11 || rc == kAuditFindingHeader) {
        if (!aggregate || EndOf(f) > lastGood) {
          r.state = BF_AUDIT_INTEG_ERR;
          ++marked;
        } else if (r.headerSize != 0) {
          r.state = BF_AUDIT_HDR_SIZE;
          fix = true;
        }
      } else if (rc == 5) {
        r.state = BF_AUDIT_IO_ERR;
      } else if (r.headerSize != 0) {
        r.state = BF_AUDIT_HDR_SIZE;
        fix = true;
      }
    }
    if (result == 11 && marked == 0) {
      result = 0;
      TRACE(TR_BFRTRV, "Audit did not find damaged file in physical bfId %u.%u.\n", Hi(bitfileId), Lo(bitfileId));
    }
  }
  if (c->reconCheck == 1 && aggregate) {
    int check = CheckFixedIoBufSize(c, t);
    if (check != 0 && result != 5) result = check;
  }
  if (TR_ENABLED(TR_BFRTRV))
    for (int32_t i = 0; i < c->fileCount; ++i)
      if (c->results[i].state != BF_AUDIT_GOOD)
        TrPrintf(__FILE__, __LINE__, "Audit marking logical bfId %u.%u (%s).\n", Hi(c->results[i].id),
                 Lo(c->results[i].id), StateName(c->results[i].state));
  if (results != nullptr) *results = c->results;
  if (count != nullptr) *count = c->fileCount;
  if (fixNeeded != nullptr) *fixNeeded = fix ? 1 : 0;
  if (result != 0) {
    tmAbort(t);
    c->txn = nullptr;
    return result;
  }
  c->txn = nullptr;
  return BfCommitOwnTxn(t);
}

void bfEndAuditVol(bfAuditVolCtl* c) {
  if (c == nullptr) return;
  if (c->verbAudit != nullptr) smEndAuditVol(c->verbAudit);
  if (c->session != nullptr) bfEndSession(c->session);
  if (c->results != nullptr && c->results != &c->inlineResult) PK_FREE(c->results);
  if (c->files != nullptr && c->files != &c->inlineFile) PK_FREE(c->files);
  PK_FREE(c);
}

int bfCancelAuditVol(bfAuditVolCtl* c, const char* name) {
  if (c == nullptr || c->session == nullptr) return 0;
  return bfCancelMediaWaits(c->session, name);
}
