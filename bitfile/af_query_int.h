// af_query_int: the queries of the sequential store's catalogue: volume
// contents, the segments for export, volume usage, pool occupancy and status.
#pragma once

#include "bitfile/af_int.h"

// ===========================================================================
// Queries (bitfile/af_query.cpp)
// ===========================================================================

// The contents query of a sequential volume: the caller sets the first six
// fields; each AfGetNextContents fills the results.
struct afContentsQuery {
  int32_t volId;
  int32_t direction;  // 0 forwards, otherwise backwards
  int32_t damagedCheck;
  int32_t copiesCheck;
  tmTxnDesc* txn;
  int32_t unused;
  // Results.
  int32_t serverId;
  uint64_t bitfileId;
  int32_t segment;
  int32_t start;
  int32_t ck1;
  int32_t ck2;
  uint64_t size;
  int32_t numSegs;
  PackedDate insertDate;
  int32_t zero;
  int damaged;
  int hasCopies;
  // The scans.
  struct TableHandle* bitfiles;
  struct TableHandle* segments;
  uint64_t lastBitfile;
  int32_t haveLast;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
// Every segment row of the store, for export.
struct afExportQuery {
  tmTxnDesc* txn;
  struct TableHandle* segments;
  struct TableHandle* bitfiles;
  int32_t serverId;
  int32_t volId;
  uint64_t bitfileId;
  int32_t poolId;
  int32_t segment;
  int32_t ck1;
  int32_t ck2;
};
// Every AF.Vol.Clusters row.
struct afVolUsageQuery {
  struct TableHandle* handle;
  int32_t volId;
  int32_t serverId;
  int32_t ck1;
  int32_t ck2;
  int32_t poolId;
};

// The volumes a sequential pool may use: its volumes and the scratch
// volumes it may still take (0 for an unknown pool).
int32_t AfUsableVols(int32_t poolId);
void AfQryPoolStatus(int32_t poolId, double* percent, int32_t* migrating, double* mbMigrated, uint32_t* seconds,
                     int32_t* reclaiming, char* name);
int AfQryOccupancy(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t* files,
                   double* physicalMB, double* logicalMB);
int AfPoolHasData(tmTxnDesc* transaction, int32_t poolId, int* hasData);
int AfOpenQryContents(afContentsQuery* query);
// 0, 80 at the end, 82, 87, or a code of the damage or copy test.
int AfGetNextContents(afContentsQuery* query);
int AfResetNextContents(afContentsQuery* query, int32_t start);
void AfCloseQryContents(afContentsQuery* query);
int AfOpenQueryExportBitfiles(afExportQuery* query);
int AfGetNextExportBitfile(afExportQuery* query);
void AfCloseQueryExportBitfiles(afExportQuery* query);
int AfOpenQryVolUsage(tmTxnDesc* transaction, afVolUsageQuery* query);
// 1 with a row, 0 at the end.
int AfGetNextVolUsage(afVolUsageQuery* query);
void AfCloseQryVolUsage(afVolUsageQuery* query);
// 0 when the volume holds a segment of the bitfile, 81 when not, 87.
int AfQryFileVolUsage(tmTxnDesc* transaction, int32_t volId, uint64_t bitfileId);
int AfVolHasNodeData(tmTxnDesc* transaction, int32_t volId, int32_t ck1, int32_t ck2, int* hasData);
int AfShowTransferStats(OutputStream* stream, int32_t poolId);
