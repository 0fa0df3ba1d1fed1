// as_xfer: what storage services hand sequential storage for a transfer and
// what they call of it: the transfer descriptor (sequential storage's part of
// the storage services' transaction descriptor), the set-up and segment calls,
// and the space reservation, the vote and the end of a transaction.
#pragma once

#include <cstdint>

#include "kernel/pk.h"
#include "san/spi.h"

struct tmTxnDesc;
struct ssPoolDesc;
struct ssSession;
struct asSession;

// ===========================================================================
// Transfer set-up and segment calls (the storage services' transfers call
// these)
// ===========================================================================

struct SegmentDesc;

// The destinations of one store: the primary pool and up to ten copy pools.
constexpr int AS_MAX_SINKS = 11;

// What a transfer's transaction tells sequential storage and what sequential
// storage keeps in it: the part of the storage services' transaction
// descriptor that the segment calls read and write. The storage services'
// descriptor is made of it, so the calls below get that very descriptor.
struct asXferDesc {
  tmTxnDesc* txn;
  int32_t failed;  // set when a write failed in the transaction
  ssSession* session;
  // The current transfer: its type, the mount-point priority and how long
  // it may wait for a mount point.
  int32_t transferType;
  int32_t mpPriority;
  int32_t mountWaitMode;
  ssPoolDesc* reservation;  // the pool whose space is reserved, or null
  // Source and sink sides.
  int32_t srcPoolId;
  int32_t srcStrategy;
  int32_t sinkPoolId;
  int32_t sinkStrategy;
  // The primary destination's written segments and the bytes written.
  SegmentDesc* segs;
  int32_t numSegs;
  HiLo64 total1;
  HiLo64 total2;
  // Simultaneous write: the destinations' segment lists (SsSegList; index 0
  // the primary pool, 1 to 10 copy pools) with their pools, and sequential
  // storage's transaction part of each copy destination.
  int32_t numSinkAttrs;
  void* sinkAttrs[AS_MAX_SINKS];
  int32_t sinkAttrPoolIds[AS_MAX_SINKS];
  void* sinkAttrAsTxn[AS_MAX_SINKS];
  void* asTxn;  // sequential storage's transaction part (asTxnDesc)
  // Reading side: the source segments, the last byte to read and its volume,
  // and whether the segments span both sides of a two-sided volume.
  SegmentDesc* srcSegs;
  int32_t srcNumSegs;
  HiLo64 lastByte;
  int32_t lastByteVolId;
  int32_t twoSidedSegs;
  // Whether the client may be asked to mount a volume of a retrieve.
  int32_t mediaMountAllowed;
};

// Set-up before a transfer moves data: a store acquires the output mount
// point by the transaction's mount-wait mode, a retrieve the input mount
// point, a copy both. 0; 26 no mount point may be had; 263; 267; or the
// mount-point queue's result.
int AsSetupStore(asXferDesc* descriptor);
int AsSetupRtrv(asXferDesc* descriptor);
int AsSetupCopy(asXferDesc* descriptor);
// Set-up of a simultaneous-write store: an output mount point for the
// primary pool and each copy-pool destination. 0; 28 copy destinations
// were dropped (their sink results say why); 26 the primary may not mount
// now; 23 a mount limit too small for the destinations; 263; 267; or the
// grouped mount-point request's result.
int AsSWSetupStore(asXferDesc* descriptor);
// Writing side, destination `index` (0 the transfer's own pool): opens an
// output segment; writes into it (*written below `length` with 0: the volume
// is full, apply this segment and allocate the next); closes it and adds it
// to the destination's written segments; frees a stored segment (275 when it
// is not there).
int AsAllocSeg(asXferDesc* descriptor, int index);
int AsWriteSeg(asXferDesc* descriptor, int index, unsigned char* buffer, int32_t length, int32_t* written);
int AsApplySeg(asXferDesc* descriptor, int index);
int AsDeallocSeg(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                 HiLo64 logicalSize);
// Reading side: opens and positions the segment (`bytesToSkip`, may be null:
// what positioning consumed is taken off and *bytesToSkip becomes 0); skips
// forward; reads at most `length` bytes (*size 0 at the segment's end);
// closes it (the volume stays acquired).
int AsOpenSeg(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
              HiLo64* bytesToSkip);
int AsSkipSeg(asXferDesc* descriptor, HiLo64 bytes, unsigned char* buffer, int32_t bufferLength);
int AsReadSeg(asXferDesc* descriptor, unsigned char* buffer, int32_t length, int32_t* size);
void AsCloseSeg(asXferDesc* descriptor);
// Closes the transaction's open segment but keeps it for the session: the
// next transaction's AsResumeSeg of the same segment reads on from where the
// last read ended, with no look-up and no positioning. 0 when held; else the
// segment is only closed (a test's double of the segment calls).
int AsHoldSeg(asXferDesc* descriptor);
// Opens the held segment again in this transaction, positioned where the last
// read ended: 0, or 1 when the session does not hold it on its input volume
// any more (the volume was given up, changed or preempted; the caller opens
// the segment afresh). Either way the hold is gone.
int AsResumeSeg(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset);
// Opens the held segment again in this transaction at another place of it:
// positioned at its start and *bytesToSkip skipped as AsOpenSeg does, with
// the segment's row as its open read it (no look-up). 0, a positioning
// result, or 1 when the session does not hold that segment on its input
// volume any more or its row was not kept with that size (the caller opens
// the segment afresh). Either way the hold is gone.
int AsRepositionHeldSeg(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                        HiLo64* bytesToSkip);
// Forgets the session's held segment (the volume stays acquired).
void AsForgetHeldSeg(asSession* session);
// Gives back what the transaction's reservation did not use.
void AsReleaseSpace(asXferDesc* descriptor);
// Whether the transaction has the volume allocated for output (a copy
// within one pool must not read from it): 1 or 0.
int asIsVolAllocated(asXferDesc* descriptor, int32_t volId);

// A unit test or a fuzz target can install a double of these calls: while
// installed, every call above goes to it (the caller keeps the vector alive
// while it is installed). Null restores the real calls of as_alloc.cpp; the
// call returns the vector installed before.
struct AsSegmentCalls {
  int (*setupStore)(asXferDesc* descriptor);
  int (*setupRtrv)(asXferDesc* descriptor);
  int (*setupCopy)(asXferDesc* descriptor);
  int (*allocSeg)(asXferDesc* descriptor, int index);
  int (*writeSeg)(asXferDesc* descriptor, int index, unsigned char* buffer, int32_t length, int32_t* written);
  int (*applySeg)(asXferDesc* descriptor, int index);
  int (*deallocSeg)(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                    HiLo64 logicalSize);
  int (*openSeg)(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                 HiLo64* bytesToSkip);
  int (*skipSeg)(asXferDesc* descriptor, HiLo64 bytes, unsigned char* buffer, int32_t bufferLength);
  int (*readSeg)(asXferDesc* descriptor, unsigned char* buffer, int32_t length, int32_t* size);
  void (*closeSeg)(asXferDesc* descriptor);
  int (*volAllocated)(asXferDesc* descriptor, int32_t volId);
  // A data mover's write and read of the open segment (null: the real ones).
  int (*writeSegRemote)(asXferDesc* descriptor, SpiReader reader, void* context, void* moverArg);
  int (*readSegRemote)(asXferDesc* descriptor, SpiWriter writer, void* context);
};
const AsSegmentCalls* asSetSegmentCallsForTest(const AsSegmentCalls* calls);

// ===========================================================================
// What storage services call of sequential storage in a transaction: the
// space reservation, the vote and the end (the defaults of their neighbour
// vector), and the data mover's transfers of the open segment
// ===========================================================================

int AsReserveSpace(asXferDesc* descriptor, int index, int kind, HiLo64 size, const int32_t* includeIds,
                   int includeCount);
int AsPrepareTxn(asXferDesc* descriptor);
void AsEndTxn(asXferDesc* descriptor, int outcome);
// Lets the session's storage plug-in write the open segment (index 0)
// through `reader`: 0; 33 the volume filled (the segment ends, the volume
// is FULL at once); 31 an I/O error of the data mover; 34 cancelled; 263;
// 267.
int AsWriteSegRemote(asXferDesc* descriptor, SpiReader reader, void* context, void* moverArg);
// Lets the session's storage plug-in read the open segment through
// `writer`: 0; 31 an I/O error of the data mover (the read date records a
// read error); 34 cancelled; 267.
int AsReadSegRemote(asXferDesc* descriptor, SpiWriter writer, void* context);
