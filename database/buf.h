// buf: the database pages and the buffer pool of the database engine
// (server role). Every page of the database logical volume is read, latched
// and written back through the pool; a dirty page reaches the volume only
// after the recovery log is forced up to its pageLsn. See database/README.md
// ("Buffer pool").
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/log.h"

struct OutputStream;

// ===========================================================================
// Database pages
// ===========================================================================
// 4096 bytes, integers little-endian, 64-bit values low word first.

constexpr int DB_PAGE_SIZE = 4096;
constexpr int DB_PAGE_LSN_OFFSET = 0;       // 8 bytes: pageLsn
constexpr int DB_PAGE_OBJTYPE_OFFSET = 8;   // 1 byte: objType
constexpr int DB_PAGE_PAGETYPE_OFFSET = 9;  // 1 byte: pageType
constexpr int DB_PAGE_OBJNAME_OFFSET = 10;  // 30 bytes: objName, NUL-terminated
constexpr int DB_PAGE_OBJNAME_SIZE = 30;
constexpr int DB_PAGE_INFO_OFFSET = 8;  // bytes 8 to 39: dataPageInfo
constexpr int DB_PAGE_INFO_SIZE = 32;
constexpr int DB_PAGE_BODY_OFFSET = 40;       // 4048 bytes laid out by the page type
constexpr int DB_PAGE_TRAILER_OFFSET = 4088;  // the volume manager's trailer

// objType: the kind of object that owns a page.
enum DbObjType {
  DB_OBJ_NONE = 0,
  DB_OBJ_SPACE_MAP = 1,
  DB_OBJ_TABLE = 2,
  DB_OBJ_BIT_VECTOR = 3,
};

// pageType.
enum DbPageType {
  DB_UNUSED_PAGE = 0,             // free or freshly allocated
  DB_SMP_PAGE = 1,                // space map page "Db_Space_Map_Page"
  DB_IMAGE_COPY_HEADER_PAGE = 2,  // "$Image_Copy_Header_Page$" (object type 2)
  DB_TBLEAF_PAGE = 8,             // B-tree leaf node
  DB_TBINTERNAL_PAGE = 9,         // B-tree internal node
  DB_TBROOT_PAGE = 10,            // B-tree root node
  DB_BITVECTOR_PAGE = 16,         // bit-vector data page (object type 3)
};

// Hot (1) or cold (0) by page type; a type above 16 counts as cold.
extern const int bufTemperatureTable[17];

// Header fields of a page frame.
Lsn DbPageGetPageLsn(const void* page);
void DbPageSetPageLsn(void* page, Lsn lsn);
int DbPageGetObjType(const void* page);
void DbPageSetObjType(void* page, int objType);
int DbPageGetPageType(const void* page);
void DbPageSetPageType(void* page, int pageType);
// Copies objName (at most 29 characters and its zero) into `name`, which
// holds DB_PAGE_OBJNAME_SIZE bytes; the page's field is read only up to its
// 30 bytes, so a page without its zero still gives a terminated name.
void DbPageGetObjName(const void* page, char name[DB_PAGE_OBJNAME_SIZE]);
// Stores `name` (cut to 29 characters), the rest of the field zero.
void DbPageSetObjName(void* page, const char* name);

// ===========================================================================
// Buffer pool: modes, start-up, latches
// ===========================================================================

// BUFV->mode.
enum BufMode {
  bufNormalMode = 0,  // write-ahead logging
  bufNoWalMode = 1,   // a database restore runs: recovery LSNs 0, no log force
  bufNoLogMode = 99,  // LOADDB: no log force, changes tracked with tempDirty
};

// Latch modes of bufLatch (trace letters S, X, N, X, X).
enum BufLatchMode {
  BUF_LATCH_SHARED = 0,          // reads the page if not valid
  BUF_LATCH_EXCLUSIVE = 1,       // reads the page if not valid; enters the dirty set
  BUF_LATCH_NEW = 2,             // new page: no read, bytes 0 to 4087 zeroed, not temporary
  BUF_LATCH_TEMP_EXCLUSIVE = 3,  // as 1 for a page of a temporary table
  BUF_LATCH_TEMP_NEW = 4,        // as 2 for a page of a temporary table
};

// Builds the pool (anchor slot 7) of `frameCount` 4096-byte frames in `mode`
// (0 normal, 1 no-WAL) and starts "DbBufferWriter" and "DbBufferPreFetcher":
// 0, or -1 when memory or a thread cannot be had (no thread then runs).
int bufInit(uint32_t frameCount, int mode);
// The frame of page `pageAddr` of the database volume, latched in
// `latchMode` (BufLatchMode). A read error ends the server (BUF011).
void* bufLatch(uint32_t pageAddr, int latchMode);
// As bufLatch for the callers that can fail their operation: a page whose
// read from the volume failed the read check (bufSetReadCheck) is not
// handed out; null, and the page is read again at its next latch.
void* bufLatchChecked(uint32_t pageAddr, int latchMode);
// bufLatchChecked(pageAddr, latchMode), then bufUnlatch(heldPage, 0), in one
// call: a descent's latch coupling (the new latch is held before the old one
// goes). The held page is released also when the new latch fails.
void* bufLatchCoupled(uint32_t pageAddr, int latchMode, uint32_t heldPage);
// The check run on every page read from the volume, before any latch holder
// sees it: null for a sound page, else the check that failed. A failed
// check is reported with message 7870 (page, volume, check); bufLatch still
// hands such a page out, bufLatchChecked refuses it.
void bufSetReadCheck(const char* (*check)(const void* page));
// 1 with the page in *page when a page read in this process failed its read
// check (the first one), else 0.
int bufFirstDamagedPage(uint32_t* page);
// The name of the volume that holds logical database page `page` ("?" when
// none is known), cut to `size`.
void bufVolumeOfPage(uint32_t page, char* name, size_t size);
// Releases the latch; `dirty` 1 says the exclusive holder changed the page
// (its pageLsn set on the frame, DbPageSetPageLsn, before the release).
void bufUnlatch(uint32_t pageAddr, int dirty);
// Forgets the contents of `numPages` pages from `startAddr` whose owner
// discards them (temporary tables).
void bufDelete(uint32_t startAddr, uint32_t numPages);

// Quiesce of update transactions: 0 and new exclusive latches wait, or -1
// (nothing changed) while a page is exclusively latched.
int bufStopUpdates();
// 1 unless updates are stopped.
int bufUpdatesAllowed();
// Clears the stop and wakes the waiting latchers.
void bufReStartUpdates();

// The three modes: bufNoLogMode, bufNormalMode (around LOADDB), and
// bufNormalMode after a restore (only from bufNoWalMode with an empty dirty
// page table, BUF028 and BUF029).
void bufSetNoLogMode();
void bufSetLogingMode();
void bufSetNormalMode();

// The database volume shrank to `capacity` pages (a database reduce): the
// descriptors of the pages at or above it are dropped, dirty ones included
// (the removed ranges hold no allocated page), so the writer never writes
// beyond the volume.
void bufTruncate(uint32_t capacity);

// ===========================================================================
// Pre-fetch, restart, checkpoints, flushes
// ===========================================================================

// Queues a read-ahead of `count` (1 to 32) pages; another count is ignored.
void bufRequestPreFetch(int count, const uint32_t* pageAddrs);

// Restart recovery's operations on the dirty page table.
void bufAddDirtyPage(uint32_t pageAddr, Lsn recLsn);
// 1 with *recLsn when the page is in the recovery dirty pages set, else 0.
int bufTestDirtyPage(uint32_t pageAddr, Lsn* recLsn);
void bufUpdateDirtyPage(uint32_t pageAddr, Lsn recLsn);
// A DirtyPage log record (BUF_DIRTY_PAGE_RECORD_SIZE bytes) read during the
// analysis pass; a page at or above `capacity` is ignored.
void bufLoadDirtyPage(const void* record, uint32_t capacity);
void bufScrubDirtyPages();

// DirtyPage log record (owner 2): type 11, flags 0, zero, page address at 4,
// recLsn at 8 (low word first).
constexpr int BUF_DIRTY_PAGE_RECORD_SIZE = 16;
constexpr int BUF_DIRTY_PAGE_RECORD_TYPE = 11;

// A checkpoint: the writer is woken and one DirtyPage record per page of the
// dirty page table that is not temporary is appended to the log.
void bufCheckpoint();
// Every page now dirty is written at least once; does not wait.
void bufHardFlush();
// Returns when every dirty page whose recLsn is at or below `lsn` has been
// written at least once.
void bufFullFlush(Lsn lsn);
// The same for the pages not latched exclusively, which it passes over (their
// holder may be the caller, which must not wait for itself); returns at once
// when a full flush is already open (that one writes them).
void bufFlushUnlatched(Lsn lsn);
// The lowest of the log head and every recLsn of the dirty page table.
Lsn bufMinDirtyLsn();

// ===========================================================================
// Statistics, SHOW, self-tuning
// ===========================================================================

void bufGetStats(uint32_t* frameCount, uint32_t* latchRequests, double* hitPct, double* waitPct);
void bufResetStats();
void bufShowStats(OutputStream* stream);
void bufShowVars(OutputStream* stream);
void bufShowClean(OutputStream* stream);
void bufShowDirty(OutputStream* stream);
// "Type=..., Flags=.., Page=..., RecLsn=..." of a DirtyPage record into
// `text` (at least 128 bytes); returns `text`.
char* bufFmtLogRecord(const void* record, char* text);

// At the end of an expiration run: grows the pool when the hit percentage is
// below 98.0 and SELFTUNEBUFPOOLSIZE is on.
void bufAdjustBufPoolSize();
// Changes the pool to `sizeKb` (4 KB frames, rounded up): 0; 3 growth
// failed (old size kept); 97 shrink incomplete (frames holding pages stay).
int bufChangeEmptyList(long sizeKb);
