// The analysis of one physical bitfile for the reclamation audit: each copy
// against its segments and its framed size, a rebuilt aggregate against the
// frame rule, the examination of a suspect's copies, the insertion of the
// suspects into the analysis table, and SHOW RECLAIM. Sizes and offsets are
// 64-bit throughout (bitfile/README.md, "Reclamation audit").
#include <cstdio>
#include <cstring>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/af_delete_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "bitfile/bf_reclaim_int.h"
#include "bitfile/df.h"
#include "bitfile/df_int.h"
#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

namespace bf {

namespace {

// The bytes each frame gives up for its header: a 4096-byte frame leaves 4064 for data.
constexpr int kHeader = 32;

// One copy row of a bitfile, as the analysis needs it.
struct CopyRow {
  // For a sequential copy, above 0 in a primary pool and below 0 in a copy pool; ExamineCopies and
  // CheckAliasCopies tell the copies apart by this sign.
  int32_t poolId = 0;
  int32_t format = 0;
  uint64_t size = 0;
  int32_t segments = 0;
  int32_t type = 0;  // disk copies: 1 primary, 2 cached
};

int Bound(TableHandle* h, const char* table, ColumnVector* key, int count) {
  // The same key serves as lower and upper bound, so the fetches that follow return just the rows
  // that begin with it.
  if (tbSearchBounds(h, key, count, 0, key, count, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return BF_INTERNAL;
  }
  return 0;
}

// The copies of a bitfile in one store, read whole before anything is
// changed or scanned again.
int ReadCopies(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, bool disk, std::vector<CopyRow>* out) {
  out->clear();
  TableHandle* h = ctl->tables[disk ? RA_DF_BITFILES : RA_AF_BITFILES];
  const char* name = disk ? kDfBitfiles : kAfBitfiles;
  ColumnVector key[2] = {tbInt32Column(srvId), I64(bitfileId)};
  int rc = Bound(h, name, key, 2);
  if (rc != 0) return rc;
  for (;;) {
    ColumnVector row[11]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, name);
      return rc;
    }
    CopyRow c;
    c.poolId = tbIntColumn(row[2], 0);
    // The two tables lay out their rows differently: a disk row has its type in column 5, which
    // moves format and size one column along.
    if (disk) {
      c.type = tbIntColumn(row[5], 0);
      c.format = tbIntColumn(row[6], 0);
      c.size = Get64(row[7]);
    } else {
      c.format = tbIntColumn(row[5], 0);
      c.size = Get64(row[6]);
      c.segments = tbIntColumn(row[7], 0);
    }
    out->push_back(c);
  }
}

// The physical size of the aggregate's attributes row: 0 and *found.
int AggrPhysSize(AudRclmCtl* ctl, int32_t srvId, uint64_t id, int* found, uint64_t* physSize) {
  *found = 0;
  *physSize = 0;
  // Two key columns are set and the fetch fills the others. A missing row is not an error: the
  // call returns 0 with *found 0, and callers take the bitfile as no aggregate.
  ColumnVector row[5] = {tbInt32Column(srvId), I64(id)};
  int rc = tbFetch(ctl->tables[RA_AGGR_ATTRS], row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kBfAggrAttributes);
    return rc;
  }
  *found = 1;
  *physSize = Get64(row[2]);
  return 0;
}

// The members of an aggregate in key order (BF.Super.Bitfiles).
int Members(AudRclmCtl* ctl, int32_t srvId, uint64_t aggrId, std::vector<uint64_t>* out) {
  out->clear();
  ColumnVector key[2] = {tbInt32Column(srvId), I64(aggrId)};
  TableHandle* h = ctl->tables[RA_SUPER];
  if (Bound(h, kBfSuper, key, 2) != 0) return BF_INTERNAL;
  for (;;) {
    ColumnVector row[3]{};
    int rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kBfSuper);
      return rc;
    }
    out->push_back(Get64(row[2]));
  }
}

bool InAggregateRange(const AudRclmCtl* ctl, uint64_t id) {
  return ctl->lowestAggrId != RA_ALL_ONES && id >= ctl->lowestAggrId && id <= ctl->highestAggrId;
}

void AddCounts(AudRclmCtl* ctl, uint32_t definite, uint32_t possible) {
  pkAcquireMutex(&ctl->mutex);
  ctl->definite += definite;
  ctl->possible += possible;
  pkReleaseMutex(&ctl->mutex);
}

// One suspect into the analysis table: 0 (also when its object is gone,
// *inserted 0 then), or 87 after the diagnostic.
int Insert(uint64_t objId, int category, int goodCopy, int* inserted) {
  *inserted = 0;
  int rc = bf::Catalogue().imInsertReclaimSuspect(Lo(objId), Hi(objId), category, goodCopy != 0 ? 1 : 0);
  if (rc == BF_CATALOGUE_NOT_FOUND) return 0;
  if (rc != 0) {
    OUT_DIAG("Error %d inserting reclaim suspect record.~", rc);
    return BF_INTERNAL;
  }
  *inserted = 1;
  return 0;
}

// Runs `change` in a transaction of its own with the texts of its begin and
// commit failures: the change's result (above 1 aborts), 87 when the
// transaction cannot be begun or committed.
template <typename Change>
int OwnTransaction(const char* beginText, const char* commitText, Change change) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("%s", beginText);
    return BF_INTERNAL;
  }
  int rc = change(t);
  // A result of 1 is not a failure: the transaction is committed and the caller gets 0, so a
  // change that answers 1 cannot be told from one that answers 0.
  if (rc > 1) {
    tmAbort(t);
    return rc;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("%s", commitText);
    return BF_INTERNAL;
  }
  return 0;
}

}  // namespace

void GetFrameSize(int32_t format, int32_t* frameSize, uint64_t bitfileId, const char* file, int line) {
  switch (format) {
    case 4: *frameSize = 4096; return;
    case 5: *frameSize = 16384; return;
    case 6: *frameSize = 32768; return;
    case 7: *frameSize = 65536; return;
    case 9: *frameSize = 262144; return;
    // A format outside the list, such as 8, is reported and treated as 4096, so callers that
    // divide by the frame size do not meet a 0.
    default:
      *frameSize = 4096;
      OUT_DIAG("Unexpected format %d for bfId %u.%u [%s(%d)].~", format, Hi(bitfileId), Lo(bitfileId), file, line);
  }
}

int isAggrDefinite(uint64_t physSize, int32_t frameSize) {
  const uint64_t f = static_cast<uint64_t>(frameSize);
  // Takes the number of full frame lengths in the size, plus one, and asks whether the data areas
  // of that many frames hold it. With 4096-byte frames, 1,000,000 bytes give 245 * 4064 = 995,680,
  // which is too little: definite. For 10,000 bytes it is 3 * 4064 = 12,192, which is enough, so
  // the result is 0.
  return (physSize / f + 1) * (f - kHeader) < physSize ? 1 : 0;
}

uint64_t FramedSize(uint64_t physSize, int32_t frameSize) {
  const uint64_t data = static_cast<uint64_t>(frameSize) - kHeader;
  // Rounds the data up to whole frames and adds one header more than there are frames. With
  // 4096-byte frames 10,000 bytes need 3 frames, so the result is 10,000 + 4 * 32 = 10,128; a size
  // of 0 still gives 32.
  return physSize + kHeader * ((physSize + data - 1) / data + 1);
}

int AnalyzeSegments(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int32_t poolId, int strategy,
                    uint64_t bitfileSize, int32_t format, int32_t numSegments, int* result, uint64_t* segmentSum) {
  *result = RA_NOTHING;
  *segmentSum = 0;
  // From here on *result can only rise to RA_DEFINITE: each test sets it and none clears it. A
  // finding does not end the analysis early, since the segment sum is handed back as well. The
  // test for no segments or no bytes applies to sequential copies alone.
  if (strategy == RA_SEQUENTIAL && (numSegments == 0 || bitfileSize == 0)) *result = RA_DEFINITE;
  int found = 0;
  uint64_t physSize = 0;
  int rc = AggrPhysSize(ctl, srvId, bitfileId, &found, &physSize);
  if (rc != 0) return rc;
  if (found) {
    int32_t frame = 0;
    GetFrameSize(format, &frame, bitfileId, __FILE__, __LINE__);
    if (bitfileSize != FramedSize(physSize, frame)) *result = RA_DEFINITE;
  }
  const bool disk = strategy == RA_DISK;
  TableHandle* h = ctl->tables[disk ? RA_DF_SEGMENTS : RA_AF_SEGMENTS];
  const char* name = disk ? kDfSegments : kAfSegments;
  ColumnVector key[3] = {tbInt32Column(poolId), tbInt32Column(0), I64(bitfileId)};
  if (tbSearchBounds(h, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, name);
    return BF_INTERNAL;
  }
  uint64_t sum = 0;
  for (;;) {
    ColumnVector row[8]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, name);
      return BF_INTERNAL;
    }
    sum += Get64(row[7]);
  }
  // A bitfile with no segment rows sums to 0, and so is definite unless its size is 0 too.
  if (sum != bitfileSize) *result = RA_DEFINITE;
  *segmentSum = sum;
  return 0;
}

int AnalyzeAggregate(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int32_t format, int32_t* frameSize,
                     int* result, uint64_t* physSize) {
  *result = RA_NOTHING;
  *physSize = 0;
  *frameSize = 0;
  // In a mode other than 0 the frame rule is not applied: the caller gets RA_NOTHING and a frame
  // size of 0, which it must not divide by.
  if (ctl->mode != 0) return 0;
  int found = 0;
  uint64_t size = 0;
  int rc = AggrPhysSize(ctl, srvId, bitfileId, &found, &size);
  if (rc != 0) return rc;
  // A result of 1 means there is nothing to judge, as the attributes row or the members are
  // missing; callers take it as an answer and not as an error.
  if (!found) return 1;
  ColumnVector key[2] = {tbInt32Column(srvId), I64(bitfileId)};
  TableHandle* h = ctl->tables[RA_SUPER];
  if (Bound(h, kBfSuper, key, 2) != 0) return BF_INTERNAL;
  ColumnVector row[3]{};
  rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kBfSuper);
    return rc;
  }
  // An aggregate takes the id of its first logical file: only a rebuilt
  // one has an id above its first member's.
  if (bitfileId <= Get64(row[2])) return 0;
  // Id 900 with first member 500 comes this far; id 500 with first member 500 has returned above
  // with its outputs still zero.
  int32_t frame = 0;
  GetFrameSize(format, &frame, bitfileId, __FILE__, __LINE__);
  *result = isAggrDefinite(size, frame) ? RA_DEFINITE : RA_POSSIBLE;
  *physSize = size;
  *frameSize = frame;
  return 0;
}

// The segment check of the copies comes first, sequential before disk, and stops at the first
// definite copy. The frame rule follows when it can still add something, and the two findings
// combine in *kind: segments, recon or both.
int AnalyzeBitfile(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int32_t* frameSize, int* result, int* kind,
                   uint64_t* aggrPhysSize) {
  *result = RA_NOTHING;
  *kind = RA_KIND_NONE;
  *frameSize = 0;
  *aggrPhysSize = 0;
  int32_t lastFormat = 0;
  std::vector<CopyRow> copies;
  for (int disk = 0; disk < 2 && *kind == RA_KIND_NONE; ++disk) {
    int rc = ReadCopies(ctl, srvId, bitfileId, disk != 0, &copies);
    if (rc != 0) return rc;
    for (const CopyRow& c : copies) {
      lastFormat = c.format;
      int r = 0;
      uint64_t sum = 0;
      rc = AnalyzeSegments(ctl, srvId, bitfileId, c.poolId, disk ? RA_DISK : RA_SEQUENTIAL, c.size, c.format,
                           disk ? 1 : c.segments, &r, &sum);
      if (rc != 0) return rc;
      if (r == RA_DEFINITE) {
        *result = RA_DEFINITE;
        *kind = RA_KIND_SEGMENTS;
        break;
      }
    }
  }
  // A segment finding already settles the result. The frame rule then runs only if copies are to
  // be examined, where a kind of RA_KIND_BOTH makes ExamineCopies take each copy as damaged.
  const bool wanted = *kind == RA_KIND_NONE || (*kind == RA_KIND_SEGMENTS && ctl->examineCopies);
  if (!wanted || ctl->mode != 0 || !InAggregateRange(ctl, bitfileId) || ctl->reconSafe != 0) return 0;
  int aggrResult = 0;
  int rc = AnalyzeAggregate(ctl, srvId, bitfileId, lastFormat, frameSize, &aggrResult, aggrPhysSize);
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  // With lastOnly a merely possible finding is dropped, in step with InsertReconSuspects, which
  // then inserts no possible members.
  if (aggrResult == RA_NOTHING || (aggrResult == RA_POSSIBLE && ctl->lastOnly)) return 0;
  if (*kind == RA_KIND_SEGMENTS) {
    *kind = RA_KIND_BOTH;
  } else {
    *result = aggrResult;
    *kind = RA_KIND_RECON;
  }
  return 0;
}

int AnalyzeForEmptyBitfile(AudRclmCtl* ctl, int32_t srvId, uint64_t aggrId, uint64_t physSize, int* result) {
  *result = RA_NOTHING;
  int32_t frame = 0;
  std::vector<CopyRow> copies;
  for (int disk = 0; disk < 2; ++disk) {
    int rc = ReadCopies(ctl, srvId, aggrId, disk != 0, &copies);
    if (rc != 0) return rc;
    for (const CopyRow& c : copies) {
      // The frame size comes from the first copy found and serves for all the others; 0 marks that
      // none has been seen. With no copy in either store the result stays RA_NOTHING.
      if (frame == 0) GetFrameSize(c.format, &frame, aggrId, __FILE__, __LINE__);
      if ((!disk && (c.segments == 0 || c.size == 0)) || c.size != FramedSize(physSize, frame)) {
        *result = RA_DEFINITE;
        return 0;
      }
    }
  }
  return 0;
}

int CheckAliasCopies(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int* goodCopy) {
  *goodCopy = 0;
  uint64_t* aliases = nullptr;
  int32_t count = 0;
  // The alias list takes share locks of the files: in a short transaction
  // of its own, so that the audit's long one holds none.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return BF_INTERNAL;
  int rc = BfGetAliases(t, srvId, bitfileId, 0, &aliases, &count);
  // The abort ends the transaction and its locks whatever BfGetAliases returned. The alias list is
  // still used after it, and is freed once copied.
  tmAbort(t);
  if (rc == 1) return 0;
  if (rc != 0) {
    OUT_DIAG("Error %d getting alias information.~", rc);
    return rc;
  }
  std::vector<uint64_t> list(aliases, aliases + count);
  PK_FREE(aliases);
  std::vector<CopyRow> copies;
  for (uint64_t alias : list) {
    if (alias == bitfileId) continue;
    rc = ReadCopies(ctl, srvId, alias, false, &copies);
    if (rc != 0) return rc;
    bool checked = false, skip = false;
    for (const CopyRow& c : copies) {
      if (c.poolId > 0) continue;
      // The aggregate tests depend on the alias and not on the copy, so they run once, at its
      // first copy-pool copy; their verdict in skip rules out all of that alias's copies.
      if (!checked) {
        checked = true;
        int found = 0;
        uint64_t size = 0;
        if ((rc = AggrPhysSize(ctl, srvId, alias, &found, &size)) != 0) return rc;
        if (!found) skip = true;
        if (!skip && ctl->reconSafe == 0 && alias <= ctl->highestAggrId) {
          int32_t frame = 0;
          int r = 0;
          uint64_t phys = 0;
          rc = AnalyzeAggregate(ctl, srvId, alias, c.format, &frame, &r, &phys);
          if (rc == 1) skip = true;
          else if (rc != 0) return rc;
          else if (r == RA_DEFINITE || (r == RA_POSSIBLE && !ctl->lastOnly)) skip = true;
        }
      }
      if (skip) break;
      // A copy is good when it is not recorded as damaged and its segments and size agree; the
      // first such copy ends the search.
      int damaged = 0;
      if ((rc = AfIsBitfileDamaged(ctl->transaction, srvId, alias, c.poolId, &damaged)) != 0) return rc;
      if (damaged) continue;
      int r = 0;
      uint64_t sum = 0;
      rc = AnalyzeSegments(ctl, srvId, alias, c.poolId, RA_SEQUENTIAL, c.size, c.format, c.segments, &r, &sum);
      if (rc != 0) return rc;
      if (r != RA_NOTHING) continue;
      *goodCopy = 1;
      return 0;
    }
  }
  return 0;
}

// Judges each copy and acts on the bad ones at once: damaged cached and copy-pool copies are
// deleted, while the primary is just noted. The primary is marked damaged at the end, and only
// when a good copy exists in a copy pool or under an alias. Each deletion commits by itself, so
// those done before a later error stay done.
int ExamineCopies(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int kind, int* result, int* goodCopy) {
  *goodCopy = 0;
  bool havePrimary = false, primaryDamaged = false, primaryDisk = false;
  int32_t primaryPool = 0;
  int good = 0;
  std::vector<CopyRow> copies;
  for (int disk = 0; disk < 2; ++disk) {
    int rc = ReadCopies(ctl, srvId, bitfileId, disk != 0, &copies);
    if (rc != 0) return rc;
    for (const CopyRow& c : copies) {
      // The damage of a rebuilt aggregate is in every copy made of it.
      bool damaged = true;
      if (kind == RA_KIND_SEGMENTS) {
        int r = 0;
        uint64_t sum = 0;
        rc = AnalyzeSegments(ctl, srvId, bitfileId, c.poolId, disk ? RA_DISK : RA_SEQUENTIAL, c.size, c.format,
                             disk ? 1 : c.segments, &r, &sum);
        if (rc != 0) return rc;
        damaged = r != RA_NOTHING;
      }
      // A disk copy is primary unless it is cached; a sequential one is primary by its positive
      // pool id. The first primary met counts, and the sequential store is read first.
      const bool primary = disk ? c.type != DF_KIND_CACHED : c.poolId > 0;
      if (primary) {
        if (!havePrimary) {
          havePrimary = true;
          primaryDamaged = damaged;
          primaryPool = c.poolId;
          primaryDisk = disk != 0;
        }
        continue;
      }
      if (disk) {
        if (!damaged) continue;
        rc = OwnTransaction("Error beginning transaction for deleting cached copy.~",
                            "Error commiting transaction for deleting cached copy.~", [&](tmTxnDesc* t) {
                              return bfDeleteCachedCopy(t, c.poolId, srvId, bitfileId, 0);
                            });
        if (rc != 0) return rc;
        continue;
      }
      if (damaged) {
        rc = OwnTransaction("Error beginning transaction for deleting file copy.~",
                            "Error commiting transaction for deleting file copy.~", [&](tmTxnDesc* t) {
                              bfTxnDesc* d = BfParticipate(t, nullptr);
                              if (d == nullptr) return static_cast<int>(BF_NO_MEMORY);
                              return AfDeleteBitfileCopy(d, c.poolId, srvId, bitfileId, 0);
                            });
        if (rc != 0) return rc;
        continue;
      }
      // Sound segments do not suffice: a copy already recorded as damaged is kept but does not
      // count as good.
      int recorded = 0;
      if ((rc = AfIsBitfileDamaged(ctl->transaction, srvId, bitfileId, c.poolId, &recorded)) != 0) return rc;
      if (!recorded) good = 1;
    }
  }
  // The suspicion is dropped when there is no primary or the primary is sound, even if other
  // copies were bad; those have been deleted above.
  if (!havePrimary || !primaryDamaged) {
    *result = RA_NOTHING;
    return 0;
  }
  // For any kind but plain segments no copy can have counted as good, so the aliases are the one
  // remaining source. Ids below the aggregate range are not looked up.
  if (!good && bitfileId >= ctl->lowestAggrId && ctl->lowestAggrId != RA_ALL_ONES) {
    int rc = CheckAliasCopies(ctl, srvId, bitfileId, &good);
    if (rc != 0) return rc;
  }
  if (!good) return 0;
  int rc = OwnTransaction("Error beginning transaction for marking damaged file.~",
                          "Error commiting transaction for marking damaged file.~", [&](tmTxnDesc* t) {
                            return primaryDisk ? DfSetBitfileDamaged(t, srvId, bitfileId, primaryPool)
                                               : AfSetBitfileDamaged(t, srvId, bitfileId, primaryPool);
                          });
  if (rc != 0) return rc;
  *goodCopy = 1;
  return 0;
}

int InsertReconSuspects(AudRclmCtl* ctl, int32_t srvId, uint64_t aggrId, uint64_t physSize, int32_t frameSize,
                        int goodCopy) {
  const uint64_t f = static_cast<uint64_t>(frameSize);
  uint64_t limit = 0, start = 0;
  // Below one frame the limit lies past the last byte, so a member that ends within the size is
  // not definite, and start 0 makes it possible.
  if (physSize < f) {
    limit = physSize + 1;
    start = 0;
  } else {
    // With 4096-byte frames and 100,000 bytes, limit is 25 * 4064 + 1 = 101,601 and start is
    // 100,000 - 4096 - 31 = 95,873. A member that ends at 100,000 is possible; one that ends at
    // 95,000 stops the walk. The comparison before the subtraction keeps the unsigned value from
    // wrapping.
    limit = (physSize / f + 1) * (f - kHeader) + 1;
    start = physSize >= f + 31 ? physSize - f - 31 : 0;
  }
  // With start equal to limit no end can fall between them, so only definite members are inserted.
  if (ctl->lastOnly) start = limit;
  std::vector<uint64_t> members;
  if (Members(ctl, srvId, aggrId, &members) != 0) return BF_INTERNAL;
  // The walk goes from the last member back, since the suspects lie toward the end of the
  // aggregate. It stops at the first member that ends before start, which relies on higher ids
  // lying at higher offsets.
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    ColumnVector row[5] = {tbInt32Column(srvId), I64(*m), I64(aggrId)};
    int rc = tbFetch(ctl->tables[RA_AGGREGATED], row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) continue;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kBfAggregated);
      return BF_INTERNAL;
    }
    const uint64_t offset = Get64(row[3]), end = offset + Get64(row[4]);
    int category = 0;
    if (end >= limit) category = RA_CAT_DEFINITE;
    else if (end >= start) category = RA_CAT_POSSIBLE;
    else break;
    int inserted = 0;
    if ((rc = Insert(*m, category, goodCopy, &inserted)) != 0) return rc;
    if (inserted) AddCounts(ctl, category == RA_CAT_DEFINITE ? 1 : 0, category == RA_CAT_POSSIBLE ? 1 : 0);
    if (offset <= start) break;
  }
  return 0;
}

int InsertSegmentSuspects(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int goodCopy) {
  std::vector<uint64_t> members;
  if (Members(ctl, srvId, bitfileId, &members) != 0) return BF_INTERNAL;
  // A bitfile with no members stands for itself, so the list then holds its own id.
  if (members.empty()) members.push_back(bitfileId);
  uint32_t count = 0;
  for (uint64_t m : members) {
    int inserted = 0;
    int rc = Insert(m, RA_CAT_DEFINITE, goodCopy, &inserted);
    if (rc != 0) {
      // The suspects inserted before the failure are already in the table, so they are counted
      // before the error goes back.
      AddCounts(ctl, count, 0);
      return rc;
    }
    count += static_cast<uint32_t>(inserted);
  }
  AddCounts(ctl, count, 0);
  return 0;
}

}  // namespace bf

namespace {

// A bitfile id "%u.%u" (high word, low word).
bool ParseId(const char* text, uint64_t* id) {
  unsigned hi = 0, lo = 0;
  char tail = 0;
  // The %c catches trailing text: "0.1234" makes two conversions and is accepted, "0.1234x" makes
  // three and is refused, as is "1234" with one.
  if (text == nullptr || std::sscanf(text, "%u.%u%c", &hi, &lo, &tail) != 2) return false;
  *id = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}

}  // namespace

int bfShowReclaim(admCmdDesc* command) {
  using namespace bf;
  OutputStream* out = command->outputStream;
  const int operand = 2;  // SHOW RECLAIM id
  if (command->positionalCount <= operand) {
    outTextf(out, 2022, command->commandName);
    return RC_SYNTAX;
  }
  if (command->positionalCount > operand + 1) {
    outTextf(out, 2023, command->commandName, command->tokens[operand + 1]);
    return RC_SYNTAX;
  }
  uint64_t id = 0;
  if (!ParseId(command->tokens[operand], &id)) {
    outTextf(out, 2020, command->commandName, command->tokens[operand]);
    return RC_SYNTAX;
  }
  AudRclmCtl* ctl = AllocAudRclmCtl(1);
  if (ctl == nullptr) {
    outTextf(out, 2026, command->commandName);
    return RC_NOMEMORY;
  }
  int rc = OpenAnalysisTables(ctl);
  // From here on every way out has to destroy the control block, the early error returns included.
  if (rc != 0) {
    DestroyAudRclmCtl(ctl);
    return RC_ERROR;
  }
  outPrintf(out, " ~");
  outPrintf(out, " AUDIT RECLAIM stats  :  %u.%u ~", Hi(id), Lo(id));
  outPrintf(out, " ***************************************  ~");
  int32_t lastFormat = 0;
  for (int disk = 0; disk < 2; ++disk) {
    TableHandle* h = ctl->tables[disk ? RA_DF_BITFILES : RA_AF_BITFILES];
    ColumnVector key[2] = {tbInt32Column(0), I64(id)};
    if (tbSearchBounds(h, key, 2, 0, key, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, disk ? kDfBitfiles : kAfBitfiles);
      DestroyAudRclmCtl(ctl);
      return RC_ERROR;
    }
    // AnalyzeSegments fetches through af::RowBuffer() too, so the scan is finished and its rows
    // copied out before the first is analysed. Disk rows get a segment count of 1.
    std::vector<std::vector<int64_t>> rows;
    for (;;) {
      ColumnVector row[11]{};
      if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
      if (disk)
        rows.push_back({tbIntColumn(row[2], 0), tbIntColumn(row[6], 0), static_cast<int64_t>(Get64(row[7])), 1});
      else
        rows.push_back({tbIntColumn(row[2], 0), tbIntColumn(row[5], 0), static_cast<int64_t>(Get64(row[6])),
                        tbIntColumn(row[7], 0)});
    }
    for (const auto& r : rows) {
      const int32_t pool = static_cast<int32_t>(r[0]), format = static_cast<int32_t>(r[1]);
      const uint64_t size = static_cast<uint64_t>(r[2]);
      lastFormat = format;
      int result = 0;
      uint64_t sum = 0;
      if (AnalyzeSegments(ctl, 0, id, pool, disk ? RA_DISK : RA_SEQUENTIAL, size, format,
                          static_cast<int32_t>(r[3]), &result, &sum) != 0) {
        DestroyAudRclmCtl(ctl);
        return RC_ERROR;
      }
      char name[BF_POOL_NAME_SIZE + 1] = "";
      if (Neighbours().ssGetPoolName(ctl->transaction, pool, name) != 0) {
        outPrintf(out, "Unable to locate descriptor for pool %d.~", pool);
        DestroyAudRclmCtl(ctl);
        return RC_ERROR;
      }
      outPrintf(out, disk ? "        Disk stgpool  :  %s ~" : "  Sequential stgpool  :  %s ~", name);
      outPrintf(out, "   Physical category  :  %d ~", result);
      outPrintf(out, "              Format  :  %d ~", format);
      outPrintf(out, "Segment/bitfile size  :  %u.%u  %u.%u ~", Hi(sum), Lo(sum), Hi(size), Lo(size));
      outPrintf(out, "  ~");
    }
  }
  int32_t frame = 0;
  int result = 0;
  uint64_t phys = 0;
  rc = AnalyzeAggregate(ctl, 0, id, lastFormat, &frame, &result, &phys);
  if (rc == 0) {
    uint64_t damaged = 0;
    // The subtraction cannot wrap, because a definite result means that this very product is below
    // phys; in other cases frame may be 0 and must not be a divisor. 1,000,000 bytes in 4096-byte
    // frames give 1,000,000 - 995,680 = 4320 damaged bytes.
    if (result == RA_DEFINITE) {
      const uint64_t f = static_cast<uint64_t>(frame);
      damaged = phys - (phys / f + 1) * (f - 32);
    }
    outPrintf(out, "      Recon category  :  %d~", result);
    outPrintf(out, "              format  :  %d~", lastFormat);
    outPrintf(out, "      Aggregate size  :  %u.%u~", Hi(phys), Lo(phys));
    outPrintf(out, "       Damaged bytes  :  %llu~", static_cast<unsigned long long>(damaged));
  }
  DestroyAudRclmCtl(ctl);
  // A 1 from AnalyzeAggregate is no error: the command succeeds and just leaves out the recon
  // lines.
  return rc == 0 || rc == 1 ? RC_OK : RC_ERROR;
}
