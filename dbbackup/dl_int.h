// Internals of the database dump, unload and load (dl_*.cpp): the control
// record that one of them runs on, the dump stream's record layout and result
// codes, the media streams and the page checks. See dbbackup/README.md
// ("Dump, unload and load").
#pragma once

#include <cstdint>

#include "dbbackup/dl.h"
#include "device/pvr_stream.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

struct asSdStream;
struct PsDescriptor;

// Result codes of the dump, unload and load.
enum DlResult {
  DL_OK = 0,
  DL_NO_VOLUME = 1,
  DL_FAILED = -1,
  DL_NO_MEMORY = -3,
  DL_NO_LOG_SPACE = -4,
  DL_NO_DB_SPACE = -5,
  DL_DUPLICATE = -6,
  DL_TXN_FAILED = -7,
  DL_VERSION = -8,
  DL_CANCELLED = -9,
  DL_DEVICE = -10,
  DL_NOT_FOUND = -11,
  DL_DIRECTORY = -12,
  DL_NOT_STARTED = -13,
  DL_LEFT_QUEUED = -14,
  DL_PAGES_SKIPPED = -15,
  DL_END_OF_DATA = -33,
};

// The dump stream.
constexpr uint32_t DL_MAGIC = 0x4442444C;
constexpr int DL_VERSION_CONSISTENT = 4;
constexpr int DL_VERSION_PLAIN = 3;
constexpr int DL_VERSION_OLD_CONSISTENT = 2;
// Streams written now: every record of versions 5 (plain) and 6
// (consistent) ends in a 4-byte check value over its bytes before it,
// counted in its length (dbbackup/README.md, "Checks of the streams").
constexpr int DL_VERSION_PLAIN_CHECKED = 5;
constexpr int DL_VERSION_CONSISTENT_CHECKED = 6;
constexpr int DL_CHECK_SIZE = 4;
constexpr int DL_HEADER_SIZE = 16;
constexpr int DL_MAX_RECORD = 4127;
// The longest record of a stream, its check value included.
constexpr int DL_MAX_STREAM_RECORD = DL_MAX_RECORD + DL_CHECK_SIZE;
constexpr int DL_BLOCK_SIZE = 262144;
constexpr int DL_BV_BITMAP_BYTES = 4016;
constexpr int DL_BV_MAX_BITS = DL_BV_BITMAP_BYTES * 8;
constexpr int DL_MAX_COLUMNS = 50;
constexpr int DL_MAX_NAME = 29;

enum DlRecordType {
  DL_REC_HEADER = 1,
  DL_REC_TRAILER = 2,
  DL_REC_TABLE = 3,
  DL_REC_BITVECTOR = 4,
  DL_REC_SUMMARY = 5,
};

// Field offsets of the records (from the record's first byte).
constexpr int DL_OFF_MAGIC = 0;
constexpr int DL_OFF_VERSION = 4;
constexpr int DL_OFF_TYPE = 5;
constexpr int DL_OFF_LENGTH = 8;
constexpr int DL_OFF_SEQ = 12;
constexpr int DL_DATE_RECORD_SIZE = 24;
constexpr int DL_SUMMARY_RECORD_SIZE = 32;
// Table record.
constexpr int DL_TB_ENTRIES = 16;
constexpr int DL_TB_COLS = 18;
constexpr int DL_TB_KEYCOLS = 19;
constexpr int DL_TB_PARTCOLS = 20;
constexpr int DL_TB_NAMELEN = 24;
constexpr int DL_TB_PREFIXLEN = 26;
constexpr int DL_TB_NAME = 28;
// Bit-vector record.
constexpr int DL_BV_NAMELEN = 16;
constexpr int DL_BV_MAPBYTES = 20;
constexpr int DL_BV_CAPACITY = 24;
constexpr int DL_BV_FIRSTBIT = 28;
constexpr int DL_BV_BITCOUNT = 32;
constexpr int DL_BV_NAME = 36;

// One space map of the dump by page.
struct DlSmpEntry {
  DlSmpEntry* next;
  int intact;
  uint32_t firstPage;
  unsigned char map[128];
};

// One object of the unload by key.
struct DlObjEntry {
  char name[DL_MAX_NAME + 1];
  int32_t homePage;
  DlObjEntry* next;
};

// The control record of one dump, unload or load.
struct DlDumpParm {
  MutexHandle mutex;
  char issuer[65];
  int cancel;
  int done;
  int32_t processNum;
  int online;
  int consistent;
  int device;
  int byKey;
  uint32_t seq;
  int32_t capacity;
  DlSmpEntry* smpList;
  int allTables;
  char tableName[DL_MAX_NAME + 1];
  char commandName[16];
  DlObjEntry* objList;
  int workerRc;
  char devClass[32];
  int32_t classId;
  slist volumes;
  slist volumesUsed;
  int scratch;
  void* bfSession;
  asSdStream* sd;
  PsDescriptor* ps;
  int psIndex;  // the file of the list the file stream is on
  int numThreads;
  int readersStarted;
  int readerThreads[16];
  unsigned char* fill;
  int32_t fillCount;
  int bufferReady;
  uint32_t swaps;  // buffer exchanges of the writer: a builder waits for the next one
  ConditionHandle readyCond;
  unsigned char* xfer;
  int32_t xferCount;
  int request;
  ConditionHandle requestCond;
  int streamRc;
  int killThread;
  // Statistics.
  int64_t rows;
  int64_t tablePages;
  int64_t bvPages;
  int64_t damaged;
  int64_t badRecords;
  int64_t skippedRows;
  uint64_t bytes;
  HiLo64 summaryRows;
  HiLo64 summaryBv;
  int summaryRead;
  // Media-wait state.
  int waits;
  PkTime waitStart;
  int inMountPointWait;
  char inClass[31];
  int outMountPointWait;
  char outClass[31];
  int inVolumeMountWait;
  int outVolumeMountWait;
  int inVolumeInUse;
  int outVolumeInUse;
  char inVolume[4096];
  // The input's first volume does not hold a readable stream header (cut
  // short, empty or of other data): the load fails, it is not "not started".
  int32_t inputUnreadable;
  // The input volume read last (kept after its release), for messages.
  char readVolume[4096];
  char outVolume[4096];
  int inAccessWait;
  char inAccessVolume[4096];
  int outAccessWait;
  char outAccessVolume[4096];
};

// dl_util.cpp
DlDumpParm* DlCreateRecord();
void DlFreeRecord(DlDumpParm* parm);
uint32_t DlBuildRecordHeader(DlDumpParm* parm, unsigned char* header, int length, int type);
// Completes a record whose `length` bytes (header room included) are built:
// its header in the checked version, its check value after them. Returns
// the record's length in the stream (length + DL_CHECK_SIZE).
int DlSealRecord(DlDumpParm* parm, unsigned char* record, int length, int type);
// The name of the volume or file the input is on (or was on last).
const char* DlInputName(DlDumpParm* parm);
char* DlFormatSize(char* buffer, HiLo64 bytes);
const char* WhichRecType(int type);
uint16_t DlGet16(const unsigned char* p);
uint32_t DlGet32(const unsigned char* p);
void DlPut16(unsigned char* p, uint32_t v);
void DlPut32(unsigned char* p, uint32_t v);
HiLo64 DlTo64(uint64_t v);

// dl_media.cpp: the sequential data stream and the file stream.
int DlOpenOutputSdStream(DlDumpParm* parm);
int DlWriteSdData(DlDumpParm* parm, const void* buffer, int length);
int DlCloseOutputSdStream(DlDumpParm* parm, int abort, slist* volumesUsed);
int DlOpenInputSdStream(DlDumpParm* parm);
// Reads up to `length` bytes: 0 with *count == length, or -33 at the end of
// the input with *count the bytes that came before it; other codes on
// failure.
int DlReadSdData(DlDumpParm* parm, void* buffer, int length, int* count);
int DlCloseInputSdStream(DlDumpParm* parm);
void DlCancelMediaWaits(DlDumpParm* parm, const char* text);
int DlOpenOutputStream(DlDumpParm* parm);
int DlWriteOutputData(DlDumpParm* parm, const void* buffer, int length);
int DlCloseOutputStream(DlDumpParm* parm);
int DlOpenInputStream(DlDumpParm* parm);
int DlReadInputData(DlDumpParm* parm, void* buffer, int length, int* count);
int DlCloseInputStream(DlDumpParm* parm);
void DlMediaEvent(DlDumpParm* parm, int event, const void* eventData);
// The data of a media event: the wait kind and the class names (events 1
// and 2), or the volume name (events 3, 5, 7, 9, 20, 22).
struct DlMediaEventData {
  int waitKind;
  const char* inClass;
  const char* outClass;
  const char* volume;
};

// dl_check.cpp
int ValidPage(DlDumpParm* parm, const unsigned char* page, uint32_t pageNumber);
int IntactSMP(const unsigned char* page, int32_t sequence);
int IntactNode(const unsigned char* page);

// dl_load.cpp: the checks of one table or bit-vector record before it is
// queued (record of `length` bytes, header included): 0, or -1 after a
// diagnostic. The fuzz target drives these.
int DlCheckTableRecord(const unsigned char* record, int length);
int DlCheckBvRecord(const unsigned char* record, int length);
// The record cutter of the loader over a whole stream held in memory, for
// the fuzz target: feeds `size` bytes as blocks of `blockSize` and counts
// the records it accepts; the stream result.
int DlParseStreamForTest(const unsigned char* data, size_t size, int blockSize, int* records);
