// bd: the block disk driver of the database engine. It opens the files that
// hold database and recovery log volumes and reads and writes their blocks,
// in the caller's thread or through a server thread of its own per disk; and
// the creation and formatting of volume files. Every file operation goes
// through an operation table (the real file calls, or a test implementation
// that injects faults). See database/README.md.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/pk.h"

struct OutputStream;

// ===========================================================================
// Block disk driver
// ===========================================================================

// Sets up the disk table and its mutex: 0, non-zero on failure (the entry
// point then ends the process). A second call does nothing and gives 0.
int bdInit();

// Block size and sector size of every disk the driver opens.
constexpr int BD_BLOCK_SIZE = 4096;
// Entries of one batch at most.
constexpr int BD_MAX_BATCH = 64;
// Memory segments of one vector transfer at most.
constexpr int BD_MAX_SEGMENTS = 16;

// Operations of bdBatch.
enum BdOperation {
  BD_READ = 1,
  BD_WRITE = 2,
};

// One block transfer as the caller describes it.
struct bdBatchEntry {
  int32_t blockNum;   // in blocks of 4096 bytes, from 0; below the capacity
  void* buffer;       // one block
  uint32_t userWord;  // neither read nor written by the driver
  int32_t status;     // set to 0 when the entry is taken into a transfer
};

// The device-reset callback a caller may hand to bdOpen; this driver accepts
// it and never calls it.
typedef void (*BdResetFunc)(void* argument);

// Opens the regular file `name` for reading and writing, locked against other
// processes, and gives its capacity in blocks, the block size, the sector
// size and the disk handle. `keepOrder` 1 transfers batches in the order
// given (else sorted by block number); `serverThread` 1 gives the disk a
// thread of its own that does its transfers. 0 or -1 (reported).
int bdOpen(const char* name, int32_t keepOrder, int32_t serverThread, BdResetFunc reset, void* resetArgument,
           int32_t* capacity, int32_t* blockSize, int32_t* sectorSize, int32_t* handle);
// Runs `count` (1 to 64) transfers of one operation; `*statusWord` receives
// 0 when every entry was transferred, -1 when one failed. Every block must lie
// below the disk's capacity (else -1 and nothing is transferred). A read or
// write is complete or failed: short transfers are continued, and a read that
// meets the end of the file fails. 0 or -1.
int bdBatch(int32_t handle, int32_t operation, bdBatchEntry* entries, int32_t count, int32_t* statusWord);
// Advises the system that the blocks of the `count` (1 to 64) entries will
// not be read again soon, so that it can give up the pages it keeps cached
// for them (the table's `dontNeed`, once per run of consecutive blocks; the
// buffers are not used). Advice only: the disk's data and its later reads
// and writes do not change, and the system's own failure is ignored. 0, or
// -1 (with a diagnostic) for a bad handle, count or block, with nothing
// advised.
int bdDontNeed(int32_t handle, const bdBatchEntry* entries, int32_t count);
// Advises the system that the blocks of the `count` (1 to 64) entries will
// be read soon, so that it reads them into its cache meanwhile, all runs
// together (the table's `willNeed`, once per run of consecutive blocks; the
// buffers are not used). Advice only, as bdDontNeed: 0, or -1 (with a
// diagnostic) for a bad handle, count or block, with nothing advised.
int bdWillNeed(int32_t handle, const bdBatchEntry* entries, int32_t count);
// Reads the blocks of the `count` entries (any number from 1) past the
// system's cache, all handed to the system in one gathered call that also
// waits for them (the table's `readGather`, on a descriptor of the file
// opened for direct transfers for the call). 0 when every block was read
// whole; 1 when the table or the system offers no such read or a buffer is
// not block-aligned, nothing read; -1 when a read failed or fell short
// (what the buffers hold is then not to be used). Nothing is reported: the
// caller reads the blocks again by bdBatch, which reports a failure. Bad
// arguments (a bad handle, a block outside the disk) give -1 after a
// diagnostic, with nothing read.
int bdReadTogether(int32_t handle, bdBatchEntry* entries, int32_t count);
// One block, as a batch of one entry: 0 or -1.
int bdRead(int32_t handle, int32_t blockNum, void* buffer);
int bdWrite(int32_t handle, int32_t blockNum, void* buffer);
// Closes the disk. With a server thread the thread finishes the transfer
// under way, fails the orders still queued and frees the handle; bdClose does
// not wait for it. 0 or -1.
int bdClose(int32_t handle);
// Forces the disk's written data to stable storage (fdatasync): when it
// returns 0, every write that completed before the call is durable. With a
// server thread the sync is queued behind the disk's earlier orders and done
// by that thread. 0 (also for a disk being closed) or -1.
int bdSync(int32_t handle);
// bdSync, except that it leaves the file alone (0) when no write to it
// through the driver (by this disk or another open of the same file) ended
// since a sync of it that succeeded: that sync already made those writes
// durable. Only the driver's own writes are known, so a caller that may
// have written the file otherwise (the volume formatter) uses bdSync.
int bdSyncWrites(int32_t handle);

// Resolves the symbolic links of `name` (at most 8) into `result` of
// `resultSize` bytes: 0, or -1 after message 7807 (no status) or 7833 (too
// many links, an unreadable link or a target without status).
int psGetLinkName(const char* name, char* result, size_t resultSize);

// ===========================================================================
// File operation table
// ===========================================================================

// The file calls of the driver and of the volume formatter. Each takes the
// table's context first. Failures return -1 with errno set.
// One read of a gathered call (BdIoVector::readGather): `count` memory
// segments from a byte offset of `fd`; `moved` receives the bytes read, or
// the negated errno of a read that failed.
struct BdReadOrder {
  int fd;
  int64_t offset;
  const struct iovec* segments;
  int count;
  ssize_t moved;
};

struct BdIoVector {
  // open(2); the driver adds O_CLOEXEC.
  int (*open)(void* context, const char* path, int flags, mode_t mode);
  int (*fstat)(void* context, int fd, struct stat* status);
  // Exclusive advisory lock of the whole file, without waiting.
  int (*lock)(void* context, int fd);
  // One vector transfer at a byte offset; the number of bytes moved, which
  // may be fewer than asked.
  ssize_t (*readv)(void* context, int fd, const struct iovec* segments, int count, int64_t offset);
  ssize_t (*writev)(void* context, int fd, const struct iovec* segments, int count, int64_t offset);
  // Forces written data to stable storage.
  int (*sync)(void* context, int fd);
  int (*close)(void* context, int fd);
  // Bytes available to the program in the file system of `fd`: 0, 1 when
  // the figure does not fit in 63 bits, -1 on failure.
  int (*freeSpace)(void* context, int fd, uint64_t* bytes);
  // Sector size of the file's device in bytes.
  int (*sectorSize)(void* context, int fd);
  // Announces a range that is about to be read, so that the system can
  // fetch it while earlier ranges are read (advice only; may be null).
  void (*willNeed)(void* context, int fd, int64_t offset, int64_t length);
  // Announces a range that will not be read again soon, so that the system
  // can give up its cached pages (advice only; may be null).
  void (*dontNeed)(void* context, int fd, int64_t offset, int64_t length);
  // Hands every read of the list to the system at once and waits once for
  // all of them: 0 when each order has its result, -1 (errno set) when the
  // system offers no such call, and the caller reads one by one (may be
  // null). A count of 0 only tells whether the call is offered.
  int (*readGather)(void* context, BdReadOrder* orders, int count);
};

struct BdIo {
  const BdIoVector* vector;
  void* context;
};

// The real file calls.
extern const BdIoVector bdFileIoVector;

// The table used by disks opened and files formatted from now on; a null
// vector selects the real file calls. Returns the table in use before.
BdIo bdSetIo(BdIo io);
BdIo bdGetIo();

// ---------------------------------------------------------------------------
// Test implementation of the table: the real file calls with a fault plan.
// ---------------------------------------------------------------------------

struct BdFaultPlan {
  // Only files whose name contains this text are faulted (empty: every
  // file). Text without a slash is looked for in the file's own name, not in
  // its folders' (a scratch folder's random name could hold it); text with
  // a slash in the whole path.
  std::string pathFilter;
  // The Nth vector read or write (counted from 1 over the faulted files)
  // fails with EIO; 0 never. With `failPersistent` every later one fails too.
  int failReadAt = 0;
  int failWriteAt = 0;
  bool failPersistent = false;
  // A positive value: each read or write moves at most this many bytes.
  int maxTransferBytes = 0;
  // Sector size reported to bdOpen.
  int sectorSize = BD_BLOCK_SIZE;
  // The Nth write keeps only its first `crashSectors` sectors (of
  // `sectorSize` bytes) and every later write is dropped: the calls still
  // report success, as they did to a program that then lost its power.
  int crashAtWrite = 0;
  int crashSectors = 0;
  // Zero or more: the free space reported to the formatter.
  int64_t freeBytes = -1;
  // The sync call fails with EIO.
  bool failSync = false;
  // Reads of several runs are gathered as the real table gathers them (when
  // the system offers the call), each of the gathered reads recorded as a
  // transfer. Off, with read faults planned (failReadAt, maxTransferBytes)
  // or with transfers held, the table offers no gathered reads.
  bool gatherReads = false;
};

// One transfer as the test implementation saw it.
struct BdTransferRecord {
  int operation;  // BD_READ or BD_WRITE
  std::string path;
  int64_t offset;
  int segments;
  int64_t bytes;  // asked for
  int64_t moved;  // reported moved
  // Writes: the first 8 bytes (little-endian) of each 4096-byte block.
  std::vector<uint64_t> blockHeads;
  // A read handed over in a gathered call: the number of that call (from
  // 1 since the last clearTransfers); 0 for a transfer of its own.
  int gathered = 0;
  // The name of the thread that made the transfer or sync.
  std::string thread;
};
// The operation of a sync in BdTestIo::history().
constexpr int BD_TEST_SYNC = 3;

// A range announced ahead of a read (BdIoVector::willNeed) or given up
// from the system's cache (BdIoVector::dontNeed), with the number of
// transfers recorded before it.
struct BdAnnouncement {
  std::string path;
  int64_t offset;
  int64_t length;
  size_t transfersBefore;
};

// Disks opened through it use it until they are closed, so it must outlive
// them.
class BdTestIo {
 public:
  BdTestIo();
  ~BdTestIo();
  BdTestIo(const BdTestIo&) = delete;
  BdTestIo& operator=(const BdTestIo&) = delete;

  // This object as a table for bdSetIo.
  BdIo io();
  // The fault plan; set it before the files are used.
  void setPlan(const BdFaultPlan& plan);
  // Forgets the counts, the transfers and a crash (the plan stays).
  void reset();

  // Transfers wait while held (until release); heldTransfers tells how many
  // are waiting now.
  void hold();
  void release();
  int heldTransfers();
  // Syncs wait likewise while held (until releaseSyncs); heldSyncs tells
  // how many are waiting now.
  void holdSyncs();
  void releaseSyncs();
  int heldSyncs();
  // Called after each write with the number of writes so far.
  void onWrite(std::function<void(int writes)> callback);

  int reads();
  int writes();
  int syncs();
  int faultsInjected();
  bool crashed();
  std::vector<BdTransferRecord> transfers();
  // The ranges announced ahead of reads since the last clearTransfers.
  std::vector<BdAnnouncement> announcements();
  // The ranges given up from the cache since the last clearTransfers.
  std::vector<BdAnnouncement> givenUp();
  void clearTransfers();
  // Every transfer and every completed sync (operation BD_TEST_SYNC) of
  // the faulted files in the order they ended.
  std::vector<BdTransferRecord> history();

  // The table's functions reach the object through these.
  ssize_t Transfer(int operation, int fd, const struct iovec* segments, int count, int64_t offset);
  int Open(const char* path, int flags, mode_t mode);
  int Close(int fd);
  int Sync(int fd);
  int FreeSpace(int fd, uint64_t* bytes);
  int SectorSize(int fd);
  void WillNeed(int fd, int64_t offset, int64_t length);
  void DontNeed(int fd, int64_t offset, int64_t length);
  int ReadGather(BdReadOrder* orders, int count);

 private:
  bool Faulted(int fd);
  std::mutex mutex_;
  std::condition_variable released_;
  BdFaultPlan plan_;
  std::map<int, std::string> paths_;
  bool holding_ = false;
  int held_ = 0;
  bool holdingSyncs_ = false;
  int heldSyncs_ = 0;
  int reads_ = 0, writes_ = 0, syncs_ = 0, faults_ = 0;
  int gatheredCalls_ = 0;
  bool crashed_ = false;
  std::vector<BdTransferRecord> transfers_;
  std::vector<BdTransferRecord> history_;
  std::vector<BdAnnouncement> announcements_;
  std::vector<BdAnnouncement> givenUp_;
  std::function<void(int)> onWrite_;
};

// Installs a table for the life of a scope and puts the previous one back.
class BdIoScope {
 public:
  explicit BdIoScope(BdIo io) : previous_(bdSetIo(io)) {}
  ~BdIoScope() { bdSetIo(previous_); }
  BdIoScope(const BdIoScope&) = delete;
  BdIoScope& operator=(const BdIoScope&) = delete;

 private:
  BdIo previous_;
};

// ===========================================================================
// Volume files
// ===========================================================================

// 0 when `fileName` is a regular file of at least 9 MB (`logFlag` 1, a
// recovery log volume) or 5 MB (`logFlag` 0, a database volume); otherwise 1
// after a line on standard error that names the file; -1 when its link chain
// cannot be resolved.
int psLessMinSize(const char* fileName, int logFlag);

// Size units of psFormatFile.
enum PsSizeUnit { PS_UNIT_KB = 0, PS_UNIT_MB = 1, PS_UNIT_GB = 2 };
// Kinds of psFormatFile: 1 log volume, 2 storage-pool volume, any other a
// database volume.
enum PsFormatKind { PS_KIND_DB = 0, PS_KIND_LOG = 1, PS_KIND_POOL = 2 };

// File types of a format request.
enum PsFileType {
  PS_FILE_DBVOL = 0,    // database volume, defined when written
  PS_FILE_LOGVOL = 1,   // recovery log volume, defined when written
  PS_FILE_POOLVOL = 2,  // storage-pool volume, defined when written
  PS_FILE_DB = 3,       // sized as a database volume, not defined
  PS_FILE_LOG = 4,      // sized as a log volume, not defined
};

// States of a format request.
enum PsFormatState {
  PS_FMT_CREATED = 1,
  PS_FMT_WRITING = 2,
  PS_FMT_LAST_BYTES = 3,
  PS_FMT_DEFINING = 4,
  PS_FMT_CANCEL = 7,  // set by the process's cancel callback
};

// Result codes of the formatters.
enum PsFormatResult {
  PS_FMT_OK = 0,
  PS_FMT_STATFS_FAILED = 2,
  PS_FMT_SPACE_TOO_LARGE = 3,
  PS_FMT_BAD_SIZE = 103,
  PS_FMT_EXISTS = 104,
  PS_FMT_NO_SPACE = 105,
  PS_FMT_OPEN_WRITE_FAILED = 106,
  PS_FMT_FG_CREATE_FAILED = 107,
  PS_FMT_FG_STATFS_FAILED = 108,
  PS_FMT_FG_SPACE_TOO_LARGE = 109,
  PS_FMT_WRITE_FAILED = 114,
  PS_FMT_BAD_TYPE = 115,
  PS_FMT_CREATE_FAILED = 116,
  PS_FMT_CANCELLED = 117,
};

// Largest volume file of the foreground formatter.
constexpr int64_t PS_MAX_FORMAT_BYTES = 68589453312LL;

// One volume-file creation, from the command that defines a volume (or a
// space trigger) to the format process and to the definition step. The
// caller allocates it from tracked memory and clears it; a background
// request is freed by psFormatVolumeThread.
struct FormatVolumeRequest {
  int32_t state;            // PsFormatState
  int32_t formatResult;     // 0, or the formatting's failure code
  OutputStream* stream;     // where messages go; null: the console
  int32_t processNumber;    // the background process
  int32_t fileType;         // PsFileType
  HiLo64 bytesFormatted;    // bytes written so far; the size at the end
  int32_t cancelRequested;  // set with the state 7 by the cancel callback
  int32_t background;       // 1: the formatter ends the process and frees the request
  char adminName[64 + 1];
  char commandName[64 + 1];
  int32_t access;
  char location[255 + 1];
  char devClassName[30 + 1];
  char poolName[30 + 1];
  char formatSize[1024 + 1];  // the size in megabytes, decimal digits
  char volumeName[4096 + 1];  // the path of the file
};

// Creates and fills a new file in the foreground; sizes in KB, MB or GB.
// 0 or a PsFormatResult after a line on standard error.
int psFormatFile(const char* path, const char* sizeText, int unit, int kind);
// 1: volume files may be created by the server on this platform.
int psFmtVolCreateAllowed();
// Runs a format request to its end (a thread entry, or called directly):
// formats the file, reports a failure as a numbered message to the request's
// stream, defines the volume (types 0 to 2) and, for a background request,
// ends the background process and frees the request. The formatting's or the
// definition's result.
int psFormatVolumeThread(void* request);
// Sizes and formats the file of a request: 0 or a PsFormatResult, with the
// bytes written in *sizeOut.
int sunDoFormatFile(const char* path, const char* sizeText, int fileType, HiLo64* sizeOut,
                    FormatVolumeRequest* request);
