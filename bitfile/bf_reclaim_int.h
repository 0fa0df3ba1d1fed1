// Inside bitfile services: the reclamation audit's control and the analysis
// of one physical bitfile for data that aggregate reconstruction may have
// cut off (bitfile/bf_reclaim_audit.cpp, bitfile/bf_reclaim_analysis.cpp).
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"

struct tmTxnDesc;
struct TableHandle;

namespace bf {

// Results of the analysis of one copy or aggregate.
constexpr int RA_NOTHING = 0;
constexpr int RA_POSSIBLE = 1;
constexpr int RA_DEFINITE = 2;
// Kinds of finding of one physical bitfile.
constexpr int RA_KIND_NONE = 0;
constexpr int RA_KIND_RECON = 1;
constexpr int RA_KIND_SEGMENTS = 2;
constexpr int RA_KIND_BOTH = 3;
// Suspect categories of the analysis table.
constexpr int RA_CAT_DEFINITE = 0;
constexpr int RA_CAT_POSSIBLE = 1;
// Strategies of AnalyzeSegments.
constexpr int RA_SEQUENTIAL = 30;
constexpr int RA_DISK = 10;
constexpr uint64_t RA_ALL_ONES = ~uint64_t{0};

// The tables the analysis reads, in the order of AudRclmCtl::tables.
enum RaTable { RA_AGGR_ATTRS, RA_SUPER, RA_AGGREGATED, RA_AF_BITFILES, RA_DF_BITFILES, RA_AF_SEGMENTS, RA_DF_SEGMENTS,
               RA_TABLES };

// One running audit (or SHOW RECLAIM's analysis); the mutex guards the
// counters and flags that the status callback reads.
struct AudRclmCtl {
  MutexHandle mutex;
  int32_t processNumber;
  tmTxnDesc* transaction;  // the reads of the analysis
  int force, reset, lastOnly, examineCopies, examineLast, mode;  // mode 0 complete, 1 abbreviated
  int removingPrior;
  int cancel;
  uint32_t definite, possible, checked;
  uint64_t highestAggrId, restartId, lowestAggrId;
  uint8_t reconSafe;
  PackedDate lastStart;
  PackedDate startDate;
  TableHandle* tables[RA_TABLES];
};

// Creates the control, with its transaction when `withTransaction` (null
// after message 132 or the diagnostic), and frees it, aborting the
// transaction. BeginAuditTransaction begins it later, on the thread that
// reads in it: 0 or 87.
AudRclmCtl* AllocAudRclmCtl(int withTransaction);
int BeginAuditTransaction(AudRclmCtl* ctl);
void DestroyAudRclmCtl(AudRclmCtl* ctl);
// Opens the seven tables in the control's transaction: 0, or the table's
// code after message 101.
int OpenAnalysisTables(AudRclmCtl* ctl);

// The frame size of a storage format (4096 with a diagnostic for an
// unknown code).
void GetFrameSize(int32_t format, int32_t* frameSize, uint64_t bitfileId, const char* file, int line);
// 1 when an aggregate of physical size `physSize` rebuilt with frames of
// `frameSize` bytes certainly lost data, 0 when it only may have.
int isAggrDefinite(uint64_t physSize, int32_t frameSize);
// The size a copy of `physSize` data bytes has in frames of `frameSize`.
uint64_t FramedSize(uint64_t physSize, int32_t frameSize);

int AnalyzeBitfile(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int32_t* frameSize, int* result, int* kind,
                   uint64_t* aggrPhysSize);
int AnalyzeSegments(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int32_t poolId, int strategy,
                    uint64_t bitfileSize, int32_t format, int32_t numSegments, int* result, uint64_t* segmentSum);
// 1 (not an aggregate) when the bitfile has no attributes row or no member.
int AnalyzeAggregate(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int32_t format, int32_t* frameSize,
                     int* result, uint64_t* physSize);
int AnalyzeForEmptyBitfile(AudRclmCtl* ctl, int32_t srvId, uint64_t aggrId, uint64_t physSize, int* result);
int ExamineCopies(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int kind, int* result, int* goodCopy);
int CheckAliasCopies(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int* goodCopy);
int InsertReconSuspects(AudRclmCtl* ctl, int32_t srvId, uint64_t aggrId, uint64_t physSize, int32_t frameSize,
                        int goodCopy);
int InsertSegmentSuspects(AudRclmCtl* ctl, int32_t srvId, uint64_t bitfileId, int goodCopy);

}  // namespace bf
