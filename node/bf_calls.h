// The bitfile layer's retrieve calls that the client node sessions make
// (reading an object's data, where an object's data lie, the compressed
// media position and the report of an unreadable volume). Their stand-ins
// are in node/notbuilt_bitfile_calls.cpp until the bitfile layer offers them.
#pragma once

#include <cstdint>

#include "kernel/pk.h"

struct tmTxnDesc;

// The sink of a read: each piece of the object's data in order; 0 goes on,
// any other value stops the read (which then answers 10).
using BfRtrvSink = int (*)(void* argument, const unsigned char* bytes, uint32_t length);

// Reads object `objId`'s bytes from `offset` (`length` 0: to the end) with
// mount-point mode 0 (wait) or 1 (one attempt); `serverDriven` 1 in a
// no-query restore. 0, or a bitfile result code (1, 4, 5, 6, 8, 10, 11, 14,
// 15, 16, 17, 18, 25, 26, 83, 84, 87, 88).
int bfRtrv(void* bfSession, uint64_t objId, HiLo64 offset, HiLo64 length, int mpMode, int reserved,
           int serverDriven, BfRtrvSink sink, void* argument);
// Whether the object's data lie in a sequential pool (*aux 1): 0, or
// non-zero on failure.
int bfIsAuxFile(tmTxnDesc* transaction, uint64_t objId, int* aux, HiLo64* value);
// The 8-byte media position of a 32-byte retrieve-order record.
void bfCompressRestoreOrder(const unsigned char* order, uint64_t objId, uint32_t* word1, uint32_t* word2);
// Names the volume that the last read of the session could not read.
void bfDisplayBadRtrvVol(tmTxnDesc* transaction, void* bfSession);
