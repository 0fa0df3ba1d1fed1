// ss_xfer: the object data transfers of storage services (store, retrieve,
// copy, clone, reconstruction) and the simultaneous write to copy pools.
#pragma once

#include <cstdint>

#include "kernel/pk.h"

struct tmTxnDesc;
struct ssSession;
struct SegmentDesc;

// ===========================================================================
// Object data transfers (storage/ss_store.cpp, ss_rtrv.cpp, ss_copy.cpp)
// ===========================================================================

struct ssSession;
struct SegmentDesc;

// Results of the transfers besides 0 and the catalogue's codes.
enum SsTransferResult {
  SS_SEG_CANCELLED = 20,    // the source segment was cancelled
  SS_NO_DATA = 21,          // no data at all for the object
  SS_UNAVAILABLE = 25,      // pool or source volume unavailable
  SS_SOURCE_FAILED = 27,    // the data source failed
  SS_SINK_FAILED = 28,      // the data sink failed
  SS_STOP = 32,             // the reader has what it wanted (internal)
  SS_OFFSET_BEYOND = 36,    // partial retrieve: offset at or past the end
  SS_RANGE_BEYOND = 37,     // partial retrieve: range past the end
  SS_VOLUME_CONFLICT = 159, // an output volume of the transaction is a source
};

// Transfer types of ssStore.
enum SsStoreType { SS_STORE_WHOLE = 0, SS_STORE_FIRST = 1, SS_STORE_NEXT = 2, SS_STORE_CLOSE = 3 };

// The data source of a store: up to `room` bytes at `buffer`, the count in
// *received (0: the data of this object or portion ended). 0 or a failure.
typedef int (*SsDataSource)(void* context, unsigned char* buffer, int32_t room, int32_t* received);
// The data sink of a retrieve: 0, or a failure (13: the data is damaged).
typedef int (*SsDataSink)(void* context, const unsigned char* data, int32_t length);

// Stores one object, or one portion of an aggregate (`transferType`, an
// SsStoreType), from the data source into the pool as frames. On success the
// written segments: with fewer than 2 the one segment in *inlineSlot and
// *segs null, else *segs (the caller frees it with PK_FREE); the count, the
// bytes stored by this call, the two totals of the writing storage and the
// data format code of the frame size. 0, 21, 27, 263, 266, 267, 268, 336,
// or the result of the segment calls.
int ssStore(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 segGroupId, int32_t poolId,
            int32_t priority, int32_t mountWaitMode, HiLo64 estimatedSize, SsDataSource source, void* sourceContext,
            int transferType, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot, HiLo64* bytesStored,
            HiLo64* total1, HiLo64* total2, int32_t* dataFormat);
// ===========================================================================
// Simultaneous write (storage/ss_swrite.cpp)
// ===========================================================================

// One destination of a simultaneous-write store: the primary pool first
// (positive id), then its copy storage pools (negative ids, descending).
// The store fills its result, segments and sizes.
struct ssSWStoreInfo {
  ssSWStoreInfo* next;
  int32_t poolId;
  char poolName[32];
  int32_t strategy;
  int32_t storeRc;
  SegmentDesc* segs;
  int32_t numSegs;
  SegmentDesc* inlineSlot;
  HiLo64 storedSize;
  HiLo64 occupiedSize;
};
// A new list with its primary entry (null after message 132).
ssSWStoreInfo* ssSWCreateStoreInfoList(int32_t poolId, const char* poolName, int32_t strategy);
// A copy-pool entry after `entry`: 0, 263, 267.
int ssSWAddCpStoreInfo(ssSWStoreInfo* entry, int32_t poolId, const char* poolName);
// Frees the entries (not their segment lists).
void ssSWDestroyStoreInfoList(ssSWStoreInfo* list);
// Prepares the session and the transaction for a store to the listed
// destinations (at most 11 take part): 0, 263, 267.
int ssSWInit(ssSession* session, tmTxnDesc* transaction, ssSWStoreInfo* list);
// One store action (SsStoreType) to every destination at once; the bytes
// the source delivered and, after actions 0 and 3, the frame format code.
// 0, 21, 27, 28 (the failed destinations carry their codes), 263, 266,
// 267, 268, 336, or the set-up's result.
int ssSWStore(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 segGroupId,
              ssSWStoreInfo* list, int32_t priority, int32_t mountWaitMode, HiLo64 estimatedSize,
              SsDataSource source, void* sourceContext, int action, HiLo64* bytesStored, int32_t* formatCode);

// Reads a stored object (offset and length 0), or the range from `offset`
// of `length` bytes (0: to the end), into the sink. 0, 20, 25, 28, 35, 36,
// 37, 263, 266, 267, or the result of the segment calls.
int ssRtrv(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 bitfileId, HiLo64 offset,
           HiLo64 length, int32_t poolId, const SegmentDesc* segs, int32_t numSegs, int32_t dataFormat,
           int32_t priority, int32_t mountWaitMode, int allowUnavailable, int32_t callerValue, HiLo64 estimatedSize,
           SsDataSink sink, void* sinkContext);
// Copies the stored segments of a bitfile byte for byte into the target
// pool; *total the second total; *volId the source volume that could not be
// opened (25). Segments handed over as by ssStore.
int ssCopy(ssSession* session, tmTxnDesc* transaction, int32_t srcPoolId, const SegmentDesc* srcSegs,
           int32_t numSegs, int32_t targetPoolId, int32_t dataFormat, HiLo64 segGroupId, int32_t priority,
           HiLo64 bitfileSize, SegmentDesc** segs, int32_t* outNumSegs, SegmentDesc* inlineSlot, HiLo64* total,
           int32_t* volId);
// Makes a new bitfile (new server id and id) of the data of a stored one, in
// new frames; *dataFormat becomes 1 on success.
int ssClone(ssSession* session, tmTxnDesc* transaction, int32_t srcServerId, HiLo64 srcBitfileId,
            int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t numSegs, int32_t newServerId,
            HiLo64 newBitfileId, int32_t targetPoolId, int32_t priority, int32_t mountWaitMode,
            HiLo64 estimatedSize, SegmentDesc** segs, int32_t* outNumSegs, SegmentDesc* inlineSlot,
            HiLo64* total1, HiLo64* total2, int32_t* dataFormat);
// Writes a new bitfile `newAggrId` into the target pool from the regions
// (byte ranges of the stored data, in order) of aggregate `oldAggrId`, in
// new frames of the source's frame size. The target pool must be open in
// the transaction with space reserved. Segments handed over as by ssStore;
// the stored and occupied sizes and the data format code. 0, 20, 25 (the
// source pool unavailable, message 1430 once per session, or a source
// volume excluded), 35 a source frame failed its check, 36 and 37 a region
// outside the data, 159 a source volume is written in the transaction,
// 263, 266, 267, or the results of the segment calls.
int ssReconstruct(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 oldAggrId, int32_t priority,
                  int32_t srcPoolId, int32_t srcFormat, const HiLo64* regionOffsets, const HiLo64* regionLengths,
                  int32_t regionCount, const SegmentDesc* srcSegs, int32_t srcCount, HiLo64 newAggrId,
                  int32_t targetPoolId, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot,
                  HiLo64* storedSize, HiLo64* occupiedSize, int32_t* dataFormat);
// The regions of a reconstruction as the bitfile layer passes them on.
struct SsReconRegions {
  const HiLo64* offsets;
  const HiLo64* lengths;
  int32_t count;
};
// The volumes the session's output-volume choice must avoid (copied; a null
// session is ignored).
void ssSetExcludeVols(ssSession* session, const int32_t* volIds, int32_t count);
