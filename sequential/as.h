// as: sequential storage. The mount-point queue and its agent, volume
// acquisition, scratch volumes and segments on sequential volumes. Each part
// keeps its declarations in a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of sequential storage with their column counts, for the
// database's column registry: the number of tables (4), with the list in
// *list.
int asGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Transfer set-up and segment calls (the storage services' transfers call
// these)
// ===========================================================================

#include "kernel/pk.h"

struct ssTxnDesc;

// Set-up before a transfer moves data: a store acquires the output mount
// point by the transaction's mount-wait mode, a retrieve the input mount
// point, a copy both. 0; 26 no mount point may be had; 263; 267; or the
// mount-point queue's result.
int AsSetupStore(ssTxnDesc* descriptor);
int AsSetupRtrv(ssTxnDesc* descriptor);
int AsSetupCopy(ssTxnDesc* descriptor);
// Writing side, destination `index` (0 the transfer's own pool): opens an
// output segment; writes into it (*written below `length` with 0: the volume
// is full, apply this segment and allocate the next); closes it and adds it
// to the destination's written segments; frees a stored segment (275 when it
// is not there).
int AsAllocSeg(ssTxnDesc* descriptor, int index);
int AsWriteSeg(ssTxnDesc* descriptor, int index, unsigned char* buffer, int32_t length, int32_t* written);
int AsApplySeg(ssTxnDesc* descriptor, int index);
int AsDeallocSeg(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                 HiLo64 logicalSize);
// Reading side: opens and positions the segment (`bytesToSkip`, may be null:
// what positioning consumed is taken off and *bytesToSkip becomes 0); skips
// forward; reads at most `length` bytes (*size 0 at the segment's end);
// closes it (the volume stays acquired).
int AsOpenSeg(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
              HiLo64* bytesToSkip);
int AsSkipSeg(ssTxnDesc* descriptor, HiLo64 bytes, unsigned char* buffer, int32_t bufferLength);
int AsReadSeg(ssTxnDesc* descriptor, unsigned char* buffer, int32_t length, int32_t* size);
void AsCloseSeg(ssTxnDesc* descriptor);
// Gives back what the transaction's reservation did not use.
void AsReleaseSpace(ssTxnDesc* descriptor);
// Whether the transaction has the volume allocated for output (a copy
// within one pool must not read from it): 1 or 0.
int asIsVolAllocated(ssTxnDesc* descriptor, int32_t volId);

// Until these calls are built (sequential/notbuilt_segment_calls.cpp), a
// unit test can install a double of them: while installed, every call above
// goes to it (the test keeps the vector alive while it is installed). Null
// restores "not available"; the call returns the vector installed before.
struct AsSegmentCalls {
  int (*setupStore)(ssTxnDesc* descriptor);
  int (*setupRtrv)(ssTxnDesc* descriptor);
  int (*setupCopy)(ssTxnDesc* descriptor);
  int (*allocSeg)(ssTxnDesc* descriptor, int index);
  int (*writeSeg)(ssTxnDesc* descriptor, int index, unsigned char* buffer, int32_t length, int32_t* written);
  int (*applySeg)(ssTxnDesc* descriptor, int index);
  int (*deallocSeg)(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                    HiLo64 logicalSize);
  int (*openSeg)(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                 HiLo64* bytesToSkip);
  int (*skipSeg)(ssTxnDesc* descriptor, HiLo64 bytes, unsigned char* buffer, int32_t bufferLength);
  int (*readSeg)(ssTxnDesc* descriptor, unsigned char* buffer, int32_t length, int32_t* size);
  void (*closeSeg)(ssTxnDesc* descriptor);
  int (*volAllocated)(ssTxnDesc* descriptor, int32_t volId);
};
const AsSegmentCalls* asSetSegmentCallsForTest(const AsSegmentCalls* calls);
