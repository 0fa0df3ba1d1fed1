// Folder-internal: the database backup stream (records on sequential
// volumes through the bitfile layer's self-describing streams) and the copy
// engine that packs database pages and log records into it and unpacks
// them. All integer fields of the stream are little-endian. See
// dbbackup/README.md ("Backup stream").
#pragma once

#include <cstdint>

#include "database/icbits.h"
#include "database/log.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

struct asSdStream;
struct OutputStream;

namespace ic {

inline constexpr int kVolHdrSize = 28;
// Version 4 volume headers add a check value at offset 28 (32 bytes in
// all), and their records carry one after their data (record version 2).
inline constexpr int kVolHdrVersion = 4;
inline constexpr int kVolHdrVersionChecked = 4;
inline constexpr int kVolHdrSizeChecked = 32;
inline constexpr int kRecVersion = 2;
inline constexpr int kRecVersionChecked = 2;
inline constexpr int kCheckSize = 4;
// The code a damaged, cut short or empty input ends with (after its
// message): the stream layer's read failure.
inline constexpr int kDamaged = 30;
inline constexpr int kRecHdrSize = 276;
inline constexpr int kOldRecHdrSize = 84;
inline constexpr int kPageSize = 4096;
inline constexpr int kBatchPages = 64;
inline constexpr int kMaxEntries = 128;
inline constexpr int kMinBuffer = 4096;
inline constexpr int kMaxBuffer = 262144;
// An output stream's buffers hold at least the longest log entry (its
// 8-byte position and the longest log record), whatever buffer size the
// backup asked for: its page records keep the size asked for, and a log
// entry longer than that goes out whole in a record of its own.
inline constexpr int kLongestEntry = 8 + IC_LOG_RECORD_MAX;
inline constexpr int kHeaderEntrySize = 64;
inline constexpr int kEndEntrySize = 16;
// Volume header magic 0x44 0x49 0x43 0x49 and record magic 0x43 0x49 0x42
// 0x44, as the little-endian words they read as.
inline constexpr uint32_t kVolHdrMagic = 0x49434944u;
inline constexpr uint32_t kRecHdrMagic = 0x44424943u;

enum RecType { kHeader = 1, kDbData = 2, kDbDataEnd = 3, kLogRedo = 4, kLogRedoEnd = 5, kLogUndo = 6, kTrailer = 7 };
enum StreamOp { kReadOp = 1, kWriteOp = 2 };
// The engine's own codes beside the stream layer's 30 to 41.
inline constexpr int kNoThread = 4;
inline constexpr int kControl = 99;

const char* RecTypeName(int type);

void Put16(unsigned char* p, uint32_t v);
void Put32(unsigned char* p, uint32_t v);
uint32_t Get16(const unsigned char* p);
uint32_t Get32(const unsigned char* p);
void PutLsn(unsigned char* p, Lsn lsn);
Lsn GetLsn(const unsigned char* p);

// The check value of the backup and dump streams: CRC-32 (polynomial
// 0x04C11DB7, most significant bit first) started at 0xFFFFFFFF and
// inverted at the end. `Continue` carries the running value over pieces.
uint32_t StreamCheckBegin();
uint32_t StreamCheckContinue(uint32_t running, const void* data, int size);
uint32_t StreamCheckEnd(uint32_t running);
uint32_t StreamCheck(const void* data, int size);

// The copy control block of one backup or restore stream.
// The copy's counts: pages moved by page kind (the byte at offset 9 of the
// image: 0 unused, 1 space map, 2 backup header page, 8 B-tree leaf, 9
// B-tree navigation, 10 B-tree root, 16 bit-vector data; others apart),
// the batch reads or writes of the database volumes and the stream reads or
// writes with their times, and the records by type (1 to 7) with their
// entries and bytes (each record its length plus its 276-byte header).
enum IcPageKind { kKindUnused, kKindSmp, kKindIcHdr, kKindLeaf, kKindNav, kKindRoot, kKindBv, kKindOther, kKinds };
struct IcCopyStats {
  int64_t pages[kKinds];
  int64_t diskOps;
  int64_t diskMs;
  int64_t streamOps;
  int64_t streamMs;
  int64_t records[8];
  int64_t entries[8];
  int64_t bytes[8];
};

struct Iocb {
  MutexHandle mutex;
  ConditionHandle postedCond;
  ConditionHandle doneCond;
  // Stream part.
  int32_t streamOp;
  int32_t rc;  // of the last stream operation
  int32_t cancelled;
  int32_t oldFormat;
  slist volumes;  // the caller's volumes not used yet, or null
  char devClass[32];
  int32_t scratch;
  int32_t span;
  int32_t compress;
  int32_t doubleBuffer;
  int32_t backupType;
  uint32_t date;
  int32_t series;
  int32_t incremental;
  int32_t streamSeq;
  int32_t volsRead;
  slist volsUsed;
  void* bfSession;
  asSdStream* stream;
  unsigned char* streamBuf;
  int32_t bufSize;
  unsigned char recHdr[kRecHdrSize];
  unsigned char push[kRecHdrSize - kOldRecHdrSize];
  int32_t pushFill;
  int32_t pushPos;
  int32_t firstRecord;
  // The volume header asks for checked records (version 4 and up).
  int32_t checked;
  // Where the input stands: the volume being read, its header's bytes and
  // the bytes read from it after them; the current record's first byte.
  char curVol[4100];
  int64_t volHdrBytes;
  int64_t volBytes;
  int64_t recStart;
  int32_t mediaState;  // 0 none, 1 mount point, 2 output mount, 3 volume access, 4 volume in use
  int64_t waitStartMs;
  char waitVol[4100];
  // Thread handshake. `posted` and `done` are stored with release order
  // and looked for without the mutex before a side sleeps (ic_stream.cpp).
  int32_t threadRunning;
  int32_t posted;
  int32_t done;
  // Whether the copy side's last wait for "done", and the stream thread's
  // last wait for a request, ended within its look; the requests posted and
  // the sleeps of either side, added to the process's figures at the end.
  int32_t doneQuick;
  int32_t postQuick;
  int64_t posts;
  int64_t copySleeps;
  int64_t streamSleeps;
  int32_t advance;
  int32_t end;
  int32_t opened;
  int32_t firstFetch;
  // Disk side.
  LvmBatchEntry batch[kBatchPages];
  int32_t batchCount;
  uint16_t lengths[kMaxEntries];
  int32_t recType;
  int32_t entryCount;
  int32_t recLen;  // of the current input record
  int32_t maxEntries;
  int32_t readPos;
  int32_t readEntry;
  unsigned char* copyBuf;
  int32_t fill;
  int32_t pagesMoved;
  uint32_t recSeq;
  uint32_t prevSeq;
  int32_t diskRc;
  uint32_t firstPage;
  uint32_t lastPage;
  int32_t rangeSet;
  // Statistics.
  int64_t recordsWritten;
  int64_t bytesWritten;
  IcCopyStats stats;
  // An input stream held in memory in place of the volumes (the parse
  // below), else null.
  const unsigned char* memData;
  size_t memSize;
  size_t memPos;
};

// Creates the block (volumes copied) and, with double buffering, the
// stream thread; without it the stream is opened at once. 0 with *iocb; 3
// no memory; 4 no thread; or the open's code (the block then in *iocb all
// the same, for IcCopyEnd and IcCopyFreeIocb).
int IcCopyInit(uint32_t date, int backupType, int32_t series, int32_t incremental, int32_t streamSequence,
               int32_t bufferSize, const char* deviceClass, const char* const* volumes, int scratch, int compress,
               int span, int streamOp, int doubleBuffer, Iocb** iocb);
// Output: reads the pages from the database volumes into one DbData record.
int IcCopyBatchToStream(Iocb* iocb, const uint32_t* pages, int count);
// Output: appends an entry (flushed at once with `flush`).
int IcCopyRecordToStream(Iocb* iocb, int recType, const void* body, int length, Lsn lsn, int flush);
// Input: the next entry of the stream (99 when a fresh fetch brought a
// control record).
int IcCopyStreamToRecord(Iocb* iocb, int* recType, const unsigned char** body, int* length, Lsn* lsn);
// Input: the pages of the current DbData record to the database volumes,
// then the next record's type.
int IcCopyStreamToBatch(Iocb* iocb, int* recType);
// Input: the pages of the current DbData record without writing them.
int IcCopyCurrentPages(Iocb* iocb, const LvmBatchEntry** entries, int* count);
int IcCopyNewStream(Iocb* iocb);
void IcCopySetPageRange(Iocb* iocb, uint32_t first, uint32_t last);
int IcCopyGetVolHeader(Iocb* iocb, uint32_t* date, int* backupType, int32_t* series, int32_t* incremental,
                       int32_t* streamSequence, int32_t* volumesRead);
int32_t IcCopyGetDiskPages(Iocb* iocb);
// Hands over the volumes used (the caller frees the list) and clears them.
void IcCopyGetVolsUsed(Iocb* iocb, slist* list, int32_t* count);
void IcCopyCancelMediaWait(Iocb* iocb, const char* text);
int IcCopyEnd(Iocb* iocb);
// The hand-overs of the double-buffered copies that ended in this process:
// requests posted to a stream thread, and the times the copy side slept
// waiting for one to be done and the stream thread slept waiting for the
// next. For tests and benchmarks.
struct IcHandOvers {
  int64_t posts;
  int64_t copySleeps;
  int64_t streamSleeps;
};
IcHandOvers IcStreamHandOvers();
// Prints the copy's statistics as a trace: operation 0 those of a backup,
// 1 to 3 those of a restore.
void IcCopyTraceStats(Iocb* iocb, int operation);
void IcCopyFreeIocb(Iocb* iocb);
// Appends the stream's media state to a process status text.
void IcDisplayStreamStatus(Iocb* iocb, char* text, int room);

// Reads the records of a backup stream held in memory (what follows the
// volume header) as a restore reads them, without writing a page: each
// record's checks, the entries of the control and log records and the page
// batches of the DbData records whose pages lie in `first` to `last`.
// Returns the code the input ended with (the stream layer's 30 at the end of
// the bytes, 6 for a record the checks refuse); *records the records read.
int IcParseStreamForTest(const unsigned char* data, size_t size, uint32_t first, uint32_t last, int32_t* records);

}  // namespace ic
