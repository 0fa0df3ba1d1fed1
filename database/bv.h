// bv: persistent bit vectors, named database objects (object type 3) of up
// to 514,048,000 bits on a chain of data pages. Disk storage keeps one per
// disk volume for its block map. A transaction reserves free bits in runs,
// allocates from its reservations and deallocates; the pages change (and are
// logged) at once, the free list and counts at commit or rollback. See
// database/README.md ("Bit vectors").
#pragma once

#include <cstdint>

#include "database/db.h"

struct OutputStream;
struct tmTxnDesc;

constexpr int32_t BV_MAX_CAPACITY = 514048000;
constexpr int32_t BV_BITS_PER_PAGE = 32128;

// Result codes.
enum BvResult {
  BV_OK = 0,
  BV_NOT_FOUND = 1,      // bvOpen, bvDestroy; bvAlloc: too few bits reserved
  BV_TOO_LARGE = 2,      // bvCreate: capacity above BV_MAX_CAPACITY
  BV_NO_MEMORY = 4,
  BV_NO_DB_SPACE = 5,
  BV_NO_LOG_SPACE = 6,
  BV_BAD_NAME = 7,
  BV_IN_USE = 8,         // bvDestroy: open, or the directory
  BV_NAME_IN_USE = 9,
  BV_BAD_ARGUMENT = 10,  // a bad count, start or range
};

// Log actions of the data pages.
constexpr int BV_ACTION_SETRANGE = 32;
constexpr int BV_ACTION_RESETRANGE = 33;

int bvCreate(tmTxnDesc* tid, const char* name, int32_t capacity);
int bvDestroy(tmTxnDesc* tid, const char* name);
int bvOpen(tmTxnDesc* tid, const char* name, DbOpenInstance** instance);
// Reserves up to `wanted` bits in runs of at least `nominal` (32-bit aligned
// runs when wanted is above 31): 0 with the bits the instance holds for the
// request in *reserved (fewer when the vector has fewer free).
int bvReserve(DbOpenInstance* instance, int32_t wanted, int32_t nominal, int32_t* reserved);
void bvRelease(DbOpenInstance* instance);
// `wanted` bits from the instance's reservations, their numbers ascending in
// `bits`.
int bvAlloc(DbOpenInstance* instance, int32_t wanted, int32_t* bits);
int bvDealloc(DbOpenInstance* instance, int32_t start, int32_t count);
int bvSet(DbOpenInstance* instance, int32_t start, int32_t count);
int bvClear(DbOpenInstance* instance, int32_t start, int32_t count);
// 1 every bit of the range set, 0 one clear, 10 a bad range.
int bvTest(DbOpenInstance* instance, int32_t start, int32_t count);
void bvGetStatus(DbOpenInstance* instance, int32_t* capacity, int32_t* allocated, int32_t* reserved);
void bvDump(DbOpenInstance* instance, OutputStream* stream);
void bvShowDataPage(OutputStream* stream, uint32_t page, int unused, int brief);
int bvClearBitVector(DbOpenInstance* instance);
// The object type's callbacks: the mount of a descriptor and the close of an
// instance at the end of its transaction or savepoint (abort non-zero: the
// rollback).
void bvMount(dbObjDesc* desc);
void bvClose(DbOpenInstance* instance, int abort);

// Redo and undo of actions 32 and 33, and the body's trace text.
void bvRedoRange(const unsigned char* record, int length, unsigned char* page);
void bvUndoRange(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
int bvFmtRange(const unsigned char* record, int length, char* text, int room);
