// af_delete_int: the deletion of bitfile copies from the sequential store's
// catalogue and the release of their segments.
#pragma once

#include "bitfile/af_int.h"

// ===========================================================================
// Deletion (bitfile/af_delete.cpp)
// ===========================================================================

// Every copy of a bitfile (catalogue-only: the rows a scan finds, no space
// released, no occupancy change): 0 when a copy was deleted, 1 when none.
int AfDestroyAll(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId, int catalogueOnly);
// The copy in one pool, under its locks; unless `keepOptimization`, the
// backup optimisation of its primary volumes is cleared first.
int AfDeleteBitfileCopy(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int keepOptimization);
// The copy in one pool, the caller holding the locks: 0, 1 none, a code.
int AfDeleteBitfileFromPool(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int unused,
                            int listAggregate);
int AfDeallocSegments(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
                      int32_t numSegs, int unused, double logSizeRatio);
int AfScanDeletePrimary(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId);
int AfScanDeleteSegments(tmTxnDesc* transaction, uint64_t bitfileId);
