// The recovery log's own records: the page and record headers, the restart
// record, the segment table, the page buffers, the force requests and the
// log anchor LOGV. Only the log's sources include this header; other
// components use database/log.h. See database/README.md, "Recovery log".
#pragma once

#include <cstdint>

#include "database/log.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"

// ===========================================================================
// Addresses: Lsn arithmetic
// ===========================================================================

// An Lsn as one unsigned 64-bit number and back.
inline uint64_t LsnValue(Lsn lsn) { return (static_cast<uint64_t>(lsn.hi) << 32) | lsn.lo; }
inline Lsn MakeLsn(uint64_t value) {
  Lsn lsn;
  lsn.lo = static_cast<uint32_t>(value);
  lsn.hi = static_cast<uint32_t>(value >> 32);
  return lsn;
}
inline bool LsnLess(Lsn a, Lsn b) { return LsnValue(a) < LsnValue(b); }
inline bool LsnEqual(Lsn a, Lsn b) { return a.lo == b.lo && a.hi == b.hi; }

constexpr int LOG_PAGE_SIZE = 4096;
constexpr int LOG_PAGE_HEADER_SIZE = 16;
constexpr int LOG_TRAILER_OFFSET = 4088;
constexpr int LOG_SEGMENT_PAGES = 256;       // one segment = 1 MB of addresses
constexpr int LOG_CAPACITY_MARKERS = 4008;   // data bytes of a page with markers
constexpr int LOG_CAPACITY_PLAIN = 4072;     // without markers (only read)
constexpr int LOG_MARKER_COUNT = 8;
constexpr int LOG_BATCH_PAGES = 64;          // pages of one write or read batch
constexpr int LOG_READ_POOL_KEEP = 8;        // the writer steals only above this

constexpr uint32_t LOG_RECHDR_MAGIC = 0x4C484452;
constexpr uint8_t LOG_OWNER_EMPTY = 255;     // the record format writes first
constexpr uint16_t LOG_NO_RECORD = 0xFFFF;   // FirstRec/LastRec: none begins here
constexpr uint8_t LOG_STATUS_CONTINUED = 0x40;
constexpr uint8_t LOG_STATUS_RESTART = 0x80;
constexpr uint8_t LOG_FLAG_MARKERS = 0x04;

// ===========================================================================
// On-disk records (big-endian is not used: the log is read only by this
// program on the machine that wrote it; fields are at fixed offsets)
// ===========================================================================

// The 16-byte header of a log page.
struct LogPageHdr {
  Lsn pageLsn;        // next unwritten data byte of the page; 0 never written
  uint16_t FirstRec;  // data offset of the first record header, or 0xFFFF
  uint16_t LastRec;   // data offset of the last record header, or 0xFFFF
  uint8_t Status;     // 0x40 continued on the next page, 0x80 restart page
  uint8_t pageFlags;  // 0x04 the page carries markers
  uint16_t reserved;
};
static_assert(sizeof(LogPageHdr) == 16);

// The 16-byte header that begins every record.
struct LogRecHdr {
  uint32_t magic;  // LOG_RECHDR_MAGIC
  int16_t len;     // body length, header not counted, at most 32767
  uint8_t owner;   // 1 TM, 2 DB, 255 the empty record of a format
  uint8_t flags;   // 0
  Lsn lsn;         // the record's own Lsn
};
static_assert(sizeof(LogRecHdr) == 16);

// The log restart record: 88 bytes in restart slot 3 of the volume manager.
constexpr int LOG_RESTART_SLOT = 3;
struct LogRestartRecord {
  uint16_t VersId;       // 1
  uint16_t RecLen;       // 88
  uint32_t InstallId;    // time of format
  int32_t FmtCapacity;   // segments at format
  int32_t Capacity;      // slots of the log now
  int32_t NewCapacity;   // target of a resize in progress, else = Capacity
  uint32_t FmtDate;      // time of format: the log epoch
  uint32_t ResizeDate;   // last completed extend or reduce; 0 at format
  Lsn TruncBaseLsn;      // base of the oldest segment in use
  Lsn MarkerLsn;         // all ones at format; 0 in a log without markers
  int32_t MovePhase;     // 0 none, 1 copy in flight, 2 switched, source not cleared
  int32_t SourceSeg;     // slot being moved, -1 none
  int32_t TargetSeg;     // its target, -1 none
  Lsn consumedLsn;       // head when consumption counting was last reset
  uint32_t consumedReset;  // time of that reset
  unsigned char reserved[20];
} __attribute__((packed));
static_assert(sizeof(LogRestartRecord) == 88);

// ===========================================================================
// Memory records
// ===========================================================================

// Segment table entry: slot i of the LOG volume (volume pages i*256 ..
// i*256+255).
enum LogSegState { LOG_SEG_EMPTY = 0, LOG_SEG_INUSE = 1, LOG_SEG_RSRVD = 2 };
struct LogSegEntry {
  Lsn BaseLsn;
  int32_t state;
};

// One page buffer of the log pool (write cache or read pool).
struct logBufDesc {
  logBufDesc* next;
  unsigned char* buffer;  // 4096 bytes; begins with a LogPageHdr
  uint16_t checkBit;      // bit 0 flipped before every write
  int32_t Dirty;          // holds bytes not yet written
  int32_t Full;           // closed, no longer the head
};
inline LogPageHdr* LogHdr(unsigned char* page) { return reinterpret_cast<LogPageHdr*>(page); }
inline const LogPageHdr* LogHdr(const unsigned char* page) { return reinterpret_cast<const LogPageHdr*>(page); }
// The page LSN of a buffer's page.
inline Lsn LogBufPageLsn(const logBufDesc* buf) { return LogHdr(buf->buffer)->pageLsn; }

// The log's instrumentation: on while trace class INSTR is, with its times
// in microseconds of the program's clock.
inline bool LogInstrOn() { return Trace != nullptr && Trace[TR_INSTR] != 0; }
inline int64_t LogNowUs() {
  PkTime t;
  pkGetTime(&t);
  return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds;
}

// A waiter for the log to be stable up to lsn.
struct logForceReq {
  logForceReq* next;
  Lsn lsn;
  int32_t done;
  ConditionHandle condition;
  int32_t tailWait;  // 1: a head page close waits only for the tail buffer to be written
};

// The nine sampled statistics of the log (count, total, minimum, maximum).
struct LogSample {
  int64_t count;
  int64_t total;
  int64_t minimum;
  int64_t maximum;
};
enum LogSampleId {
  LOG_SAMPLE_APPEND = 0,        // append time
  LOG_SAMPLE_PUSH = 1,          // head page close time
  LOG_SAMPLE_FORCE = 2,         // force time
  LOG_SAMPLE_FORCE_BYTES = 3,   // bytes between forces
  LOG_SAMPLE_WRITE = 4,         // batch write time
  LOG_SAMPLE_WRITE_PAGES = 5,   // batch write size
  LOG_SAMPLE_READ = 6,          // random page read time
  LOG_SAMPLE_SCAN_READ = 7,     // scan batch read time
  LOG_SAMPLE_SCAN_PAGES = 8,    // scan batch size
  LOG_SAMPLE_COUNT = 9,
};

// The read-ahead of a scan (log_reader.cpp), while one runs.
struct LogScanAhead;

// The log anchor (anchor slot 5), created by logInit and kept for the life
// of the process. Every field is guarded by `mutex`.
struct LogVars {
  MutexHandle mutex;
  XLatch headLatch;  // head fields read or moved
  Latch logLatch;    // shared by page I/O; exclusive for truncation, resize, moves
  LogSegEntry* segTable;
  int32_t SegTableSize;
  LogRestartRecord restart;
  Lsn truncLsn;
  int32_t ResizeLocked;
  int32_t EmptySegs;
  int32_t PagesReserved;
  int32_t MaxPagesUsed;
  int32_t PagesInUse;
  // Head and write cache (writer).
  Lsn headLsn;
  int32_t headOffset;
  int32_t headRoom;
  logBufDesc* headBuf;
  logBufDesc* tailBuf;
  int32_t writeCacheCount;
  Lsn stableLsn;
  // Where the pages written since the last sync end: stable once the next
  // sync of the LOG volume returns (never ahead of headLsn).
  Lsn writtenLsn;
  int32_t fullPageCount;
  unsigned char* writeCopyArea;                  // 256 KB
  unsigned char* writeCopyPages[LOG_BATCH_PAGES];
  int32_t writeBatchLimit;                       // 64
  logForceReq* forceQueue;
  int32_t writerWake;
  ConditionHandle writerCondition;
  logForceReq* freeForceReqs;
  int32_t writerStop;     // 1 asks the writer thread to end (halt, tests)
  int32_t writerRunning;  // 1 while the writer thread runs
  int32_t writerExited;   // 1 once the writer thread has ended
  int32_t forcing;        // 1 while a batch is served, by the writer thread or a forcer
  int32_t syncing;        // 1 while a forcer syncs the pages written (mutex released)
  int32_t batchWriting;   // 1 while a batch is written from the copy area (mutex released)
  ConditionHandle batchCondition;  // broadcast when batchWriting returns to 0
  int32_t writerThread;   // the writer's thread number while writerJoin is 1
  int32_t writerJoin;     // 1 from LogStartWriter until LogStopWriter joins the thread
  // Scans (reader).
  int32_t scanMode;
  int32_t scanOpen;
  Lsn scanLsn;
  Lsn scanEndLsn;
  unsigned char* scanBuffer;  // 64 pages: the scan's own, or the read-ahead's batch in use
  unsigned char* scanOwnBuffer;  // 64 pages, per scan
  LogScanAhead* scanAhead;       // null: the scan reads its batches itself
  // The pages the mount read the slots' first pages into, kept for the
  // first read-ahead ring that fits in them (memory the system has faulted
  // in already); given up at the end of the scan mode. Log mutex.
  unsigned char* mountArea;
  size_t mountAreaBytes;
  // Read-ahead rings set in the mount's area (scans of the process).
  int64_t scanRingsKept;
  // Microseconds, summed over the scans of the process: the batch reads of
  // the scans' read-ahead, and the scans' waits for a batch read ahead.
  int64_t scanAheadReadUs;
  int64_t scanAheadWaitUs;
  // Batches of a scan read ahead that the scan read itself, no reader
  // having begun them when it came to them.
  int64_t scanOwnReads;
  int32_t scanIndex;
  int32_t scanPageCount;
  Lsn scanBatchPage;  // the page of the scan buffer's first page, once filled
  int32_t scanBatchLimit;  // pages of the scan's next batch at most (doubling to LOG_BATCH_PAGES)
  int32_t readModeApplied;
  int32_t logReadMode;
  // Read pool (reader; the writer steals from it).
  logBufDesc* readPool;       // ascending page address; invalid pages first
  int32_t readPoolCount;
  ConditionHandle readPoolCondition;
  // Transaction delay (space).
  int32_t txnDelayOff;
  int32_t txnDelayLow;
  int32_t txnDelayMed;
  int32_t txnDelayHigh;
  int32_t txnDelayTime;   // base delay in ms
  int32_t currentDelay;   // ms
  PackedDate lastDelayMessage;
  // The truncation point at which the delay last asked what pins the log;
  // it asks again once the point has moved (or the delay went off).
  Lsn pinAskedLsn;
  int32_t pinAsked;
  // Diagnostics.
  int32_t printMode;      // Lsn print mode, 1 at start
  int64_t bytesSinceForce;
  int64_t NumForces;
  int64_t NumForceWait;
  int64_t NumPushes;
  int64_t NumPushWait;
  int64_t NumRandReq;
  int64_t NumRandRead;
  int32_t ckptThreadId;   // pkGetThreadId of the checkpoint thread, 0 none
  HiLo64 totalBytesWritten;
  HiLo64 ckptBytesWritten;
  Statistic samples[LOG_SAMPLE_COUNT];  // fed by LogSampleStat
  int32_t LastReportedFull;
  int32_t loggingOff;     // -99 while logging is off, else 0
  // Test hooks: a fault point for the format and resize paths.
  int32_t (*faultHook)(const char* point);
};

// The anchor, or null while no log is mounted (anchor slot 5).
LogVars* LogAnchor();
// Puts `logv` into anchor slot 5 (logInit; tests).
void LogSetAnchor(LogVars* logv);

// ===========================================================================
// Page utilities (database/log_page.cpp)
// ===========================================================================

Lsn LogPageLsn(Lsn lsn);
Lsn LogSegmentLsn(Lsn lsn);
unsigned char* LogDataPtr(unsigned char* page, Lsn lsn);
int LogLsnToOffset(Lsn lsn);
Lsn LogOffsetToLsn(const unsigned char* page, int offset);
int LogPageBytes(const unsigned char* page);
int LogPageBytesAtOffset(const unsigned char* page, const unsigned char* at);
int32_t LogPageDiff(Lsn a, Lsn b);
int LogPageCapacity(const unsigned char* page);
unsigned char* LogGetPageMarker(unsigned char* page, int i);
void LogSetPageMarkers(unsigned char* page, Lsn value);
int LogTestPageMarkers(const unsigned char* page, Lsn value);
unsigned char* LogNextPageMarker(unsigned char* page, unsigned char* at);
void LogPagePutBytes(unsigned char* page, unsigned char* start, const void* source, int count,
                     unsigned char** end);
void LogPageGetBytes(unsigned char* page, unsigned char* start, void* target, int count,
                     unsigned char** end);
int ConvertLsn(const char* text, Lsn* lsn);
// A formatted empty page (pageLsn 0, no records, markers flag, data zero).
void LogInitEmptyPage(unsigned char* page);
// Cuts a partly written page (sectors of two writes) to the part that every
// write it holds shares: pageLsn, FirstRec, LastRec and Status re-derived
// from the whole records below the oldest marker, the rest zeroed and the
// markers set to the new pageLsn. 1 when cut; 0 when the page shows no such
// part (a sector no write of this page reached, or no byte to keep).
int LogCutTornPage(unsigned char* page);

// ===========================================================================
// Start-up and segments (database/log_init.cpp)
// ===========================================================================

int LogBuildSegmentTable();
int LogSetHead();
int LogBatchPageRead(uint32_t first, int count, int stride, LvmBatchEntry* entries, int* lastGood,
                     int* partial);
int LogAllocReadBuffers(LvmBatchEntry* entries);
void LogFreeReadBuffers(LvmBatchEntry* entries);
int LogFindSegment(Lsn lsn);
int LogAllocSegment(Lsn lsn);
void LogUpdateRestartRecord();
// The fatal-error dump of the segment paths: the log variables and the
// segment table (mutex held or not: it takes nothing).
void LogDumpState();
// Tests: stops the writer, frees the anchor with its pool, table and head,
// and empties anchor slot 5 (no other log user may be running).
void LogReleaseForTest();

// ===========================================================================
// Writer (database/log_writer.cpp)
// ===========================================================================

int LogWriterThread(void* argument);
// Starts the writer thread of the log anchor (mutex held or not): 0, or -1.
int LogStartWriter();
unsigned char* PushHeadPage();
void RequestForce(Lsn lsn);
// Writes the next batch of dirty pages (with the head page when
// `withHead`) and syncs the LOG volume: stableLsn moves over the batch and
// every page written before it (mutex held; released during the transfer).
int ForceLogPages(int withHead);
// The same batch written without the sync: writtenLsn moves, stableLsn
// does not; the closed pages written are clean and can be reused.
int WriteLogPages(int withHead);
// Syncs the LOG volume over the pages written since the last sync (mutex
// held; released during the sync): stableLsn moves to writtenLsn.
int SyncWrittenLogPages();
// Ends the writer thread after it has served every queued request and joins
// it (mutex not held), also when the thread has been started but has not
// run yet: once it returns, nothing of the anchor is in use by the writer.
// The process halt and tests call it; a log whose writer is stopped is not
// used again.
void LogStopWriter();

// ===========================================================================
// Reader (database/log_reader.cpp)
// ===========================================================================

logBufDesc* ReadPage(Lsn pageAddress);
void ReturnPageBuf(logBufDesc* buffer);
int LogReadPage(Lsn pageAddress, unsigned char* target);
// 1 when a record begins at `lsn`, 0 when none does, -1 when a record
// header of its page on the way there is damaged (takes the mutex).
int LogRecordBeginsAt(Lsn lsn);
logBufDesc* LogStealReadBuf();
void DumpLogInfo(const LogRecHdr* header, const unsigned char* page);

// ===========================================================================
// Format and extend (database/log_format.cpp)
// ===========================================================================

// Formats volume pages [first, first + count) of the LOG volume as empty pages.
int LogFormatPages(uint32_t first, int count);
// A background format (logFormatGetHandle).
struct LogFormatDesc {
  MutexHandle mutex;
  ConditionHandle condition;
  int32_t done;
  int32_t cancel;
  int32_t result;
};
// Formats the 256 pages of `slot` from `buffer` (256 KB of empty pages).
int LogFormatSegment(int slot, unsigned char* buffer);
// Rolls back an extend that a crash interrupted (logInit, NewCapacity above
// Capacity; mutex not held): 0 or 23.
int LogRecoverFromExtend();
// Result codes of logExtend (and of the reduce).
enum LogResizeResult {
  LOG_RESIZE_OK = 0,
  LOG_RESIZE_NO_SPACE = 10,
  LOG_RESIZE_IN_PROGRESS = 12,
  LOG_RESIZE_NO_MEMORY = 20,
  LOG_RESIZE_NO_THREAD = 21,
  LOG_RESIZE_IO_ERROR = 22,
  LOG_RESIZE_FAILED = 23,
};
// The "EXTEND LOG" process callbacks.
int LogQueryExtend(int32_t processId, void* control, char* text);
int LogQueryExtendCounts(int32_t processId, void* control, int32_t* word, HiLo64* bytes);
int LogCancelExtend(int32_t processId, void* control, const char* administrator);

// ===========================================================================
// Space (database/log_space.cpp) and reduce (database/log_reduce.cpp)
// ===========================================================================

// Recomputes PagesInUse and MaxPagesUsed (mutex held).
void LogComputePagesInUse();
// Finishes or undoes a reduce that a crash interrupted (logInit, when the
// restart record's NewCapacity is below Capacity, before the segment table
// is built; mutex not held): 0, or -1 with a diagnostic.
int LogRecoverFromReduce();
// The utilisation percentage of the log (mutex held).
int32_t LogUtilPercent();

// ===========================================================================
// Diagnostics (database/log_stats.cpp)
// ===========================================================================

// Samples `value` into statistic `id` (mutex held; only with INSTR on).
void LogSampleStat(int id, int64_t value);
// Zeroes the counters, the sample counts and the byte totals (mutex held).
void LogResetStats();
