// Internals of the table interface shared by its files: the layouts of the
// database-server verbs (table/tbverb.cpp), built by the storage agent's
// client and the server role's serving session and read by the other side,
// and the capitalised calls of the agent transaction cache
// (table/stacache.cpp). See table/README.md ("Database-server verbs",
// "Agent transaction cache").
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/sm_desc.h"
#include "table/tb.h"

struct ColumnVector;
struct SessionDescriptor;

namespace tb {
struct TbLocalTable;
}  // namespace tb

// An open table as the table calls see it. In the storage agent it names
// the database server's open table (`remoteId`) and lives in the agent's
// transaction cache until its transaction ends; in the server role `local`
// is the local engine's open table (a temporary table's included) and the
// remote fields are not used.
struct TableHandle {
  char name[32];             // up to 29 characters and a terminating zero
  uint32_t tmidx0;           // the opening transaction's index, word 0
  uint32_t tmidx1;           // and word 1
  uint32_t remoteId;         // the database server's handle id
  uint16_t columns;          // counts as the server reported them at open
  uint16_t keyColumns;
  uint16_t partitionColumns;
  uint32_t queueFlag;        // 1: changes may wait in the operation queue
  tb::TbLocalTable* local;   // the local engine's open table, or null
  // In the server role, the serving of the handle for its storage agent:
  // nonzero while one of the agent's requests on it is served (another
  // waits), and the number of the session whose request it served last.
  std::atomic<uint32_t> agentServing;
  uint32_t agentServedBy;
};

namespace tb {

// ===========================================================================
// Database-server verbs
// ===========================================================================
//
// Every builder writes the whole verb, header included, into `out`
// (`outSize` bytes) and returns its total length, or -1 when it does not fit
// (or a field is out of its range). Every reader takes the verb as received
// (`length` bytes, header included) and checks the header, the code, the
// declared total length against `length`, the fixed part, and each offset
// and length pair and count against the bytes received before it reads a
// field: 0 with the fields filled (pointers into the verb), or a
// TbVerbResult below 0 with the fields untouched.

enum TbVerbResult {
  TB_VERB_OK = 0,
  TB_VERB_TOO_SHORT = -1,   // shorter than its header or its fixed part
  TB_VERB_BAD_HEADER = -2,  // not the header form of this verb, or no magic byte
  TB_VERB_WRONG_CODE = -3,  // another verb
  TB_VERB_BAD_LENGTH = -4,  // the declared total length is not the length received
  TB_VERB_BAD_FIELD = -5,   // an offset, length or count outside the verb, or a value out of range
};

constexpr int TB_TBOP_FIXED = 70;
constexpr int TB_TBOP_BUFFER_SIZE = 4100;  // the client's TbOp buffer
constexpr int TB_BATCH_FIXED = 41;
constexpr int TB_BATCH_SLOT = 70;          // one entry of the answer to a batch of table operations
constexpr int TB_BATCH_FORMAT = 2;
constexpr uint32_t TB_MAX_VERB = 0x100000; // an extended verb, header included

// Operation codes of TbOp.
enum TbOpOperation {
  TB_OP_GET_ATTR = 1,
  TB_OP_OPEN = 2,
  TB_OP_OPEN_SCAN = 3,
  TB_OP_CLOSE_SCAN = 4,
  TB_OP_INSERT = 5,
  TB_OP_UPDATE = 6,
  TB_OP_DELETE = 7,
  TB_OP_FETCH = 8,
  TB_OP_ABBREV = 9,
  TB_OP_FLOOR = 10,
  TB_OP_CEIL = 11,
  TB_OP_SEARCH_BOUNDS = 12,
  TB_OP_FETCH_NEXT = 13,
  TB_OP_FETCH_PREV = 14,
};
// The look-ups of a row by a key prefix: abbreviation, floor and ceiling.
constexpr bool IsPrefixLookUp(int operation) { return operation >= TB_OP_ABBREV && operation <= TB_OP_CEIL; }

// Read-ahead of a scan through the database server (table/README.md,
// "Read-ahead of remote scans"). A FetchNext or FetchPrev request whose
// flag 1 (byte 42) is 2 or more asks for up to that many rows; its flag 2
// (byte 49) TB_FETCH_RESUME first places the scan after (before) the key
// in its first row. A row answer that carries several rows has flag 1 as
// asked, count 1 (bytes 40-41) the rows, count 2 (47-48) the code met
// after the last of them (0: none), and the rows after the verb's fields
// (past its name) to its end, each as a two-byte big-endian length and the
// row in the network form.
constexpr int TB_FETCH_MANY_MIN = 2;
constexpr int TB_FETCH_MANY_MAX = 255;
constexpr uint8_t TB_FETCH_RESUME = 1;
constexpr int TB_FETCH_AREA = 32768;  // bytes of rows in one answer, at most

// Batch types of TbBatchOp.
enum TbBatchType {
  TB_BATCH_TABLE_OPS = 0,
  TB_BATCH_INVENTORY = 1,
};

// The 8 bytes of a transaction index in a verb: word 1, then word 0.
void PutTmidx(unsigned char* at, tmidx index);
tmidx GetTmidx(const unsigned char* at);

// --- TbOp (0x8000), request and answer.
struct TbOpFields {
  tmidx index{};
  uint32_t handleId = 0;
  uint8_t operation = 0;            // TbOpOperation
  const unsigned char* name = nullptr;  // not terminated
  uint16_t nameLength = 0;
  uint16_t columns = 0;
  uint16_t keyColumns = 0;
  uint16_t partitionColumns = 0;
  const unsigned char* row1 = nullptr;  // network form
  uint16_t row1Length = 0;
  uint16_t count1 = 0;
  uint8_t flag1 = 0;
  const unsigned char* row2 = nullptr;
  uint16_t row2Length = 0;
  uint16_t count2 = 0;
  uint8_t flag2 = 0;
  int32_t returnCode = 0;
};
int BuildTbOp(const TbOpFields& fields, unsigned char* out, int outSize);
// Also refuses an operation code outside 1 to 14.
int ReadTbOp(const unsigned char* verb, int length, TbOpFields* fields);
// The rows of a FetchNext or FetchPrev answer with several rows, read with
// ReadTbOp (`length` bytes): their byte count, with *rows at the first, or
// 0 when there are none.
int TbFetchRows(const unsigned char* verb, int length, const TbOpFields& fields, const unsigned char** rows);
// The first row of an update request: the key columns, the changed column
// `changed` and every other non-key column as a null, in the network form:
// its length, or -1 (a column out of range, or tbNetEncodeCols's -1).
int BuildUpdateRow(const ColumnVector* row, int columns, int keyColumns, int changed, unsigned char* out,
                   int outSize);
// Decodes the first (`which` 1) or second (2) row of a TbOp read with
// ReadTbOp, expecting the column count at offset 30: tbNetDecodeCols's result.
int DecodeTbOpRow(const TbOpFields& fields, int which, void* buffer, int bufferSize, ColumnVector* vector);

// --- TbBatchOp (0x19000), the batch envelope.
struct TbBatchFields {
  uint16_t format = TB_BATCH_FORMAT;
  uint16_t count = 0;
  uint16_t type = 0;                // TbBatchType
  int32_t summary = 0;              // summary return code (0 in a request)
  unsigned char date[7] = {};       // network date (zeros from the storage agent)
  const unsigned char* entries = nullptr;
  int entriesLength = 0;
};
// An empty batch of `type` (41 bytes; entries are added with AddBatchEntry).
int BeginBatch(int type, unsigned char* out, int outSize);
// Appends one complete verb (its own header and total length) to the batch
// in `out` and counts it: the new total length, or -1 when the batch would
// pass `outSize`, 1 MB or 65535 entries (the batch is unchanged then).
int AddBatchEntry(unsigned char* out, int outSize, const unsigned char* entry, int entryLength);
// Checks the envelope and walks every entry (each an extended verb whose
// length lies inside the batch; exactly `count` of them and no byte left
// over; an even count for the inventory type).
int ReadBatch(const unsigned char* verb, int length, TbBatchFields* fields);
// Walks the entries of a batch that ReadBatch accepted.
struct TbBatchCursor {
  const unsigned char* next = nullptr;
  int left = 0;
};
TbBatchCursor FirstBatchEntry(const TbBatchFields& fields);
// The next entry and its length; 0 at the end.
int NextBatchEntry(TbBatchCursor* cursor, const unsigned char** entry, int* length);
// The answer to a batch of table operations: the request's format, count and
// type, the largest positive result as summary, and per entry its first 70
// bytes with results[i] at offset 50.
int BuildBatchAnswer(const TbBatchFields& request, const int32_t* results, unsigned char* out, int outSize);
// The 41-byte answer of a batch that carries only a summary (an inventory
// batch, or a refused batch).
int BuildBatchSummary(int count, int type, int32_t summary, unsigned char* out, int outSize);
// Reads an answer to a batch of table operations: 41 + 70 bytes per entry.
int ReadBatchAnswer(const unsigned char* verb, int length, TbBatchFields* fields);
// The result of slot `i` of an answer read with ReadBatchAnswer.
int32_t BatchAnswerResult(const TbBatchFields& answer, int i);


// --- Transactions.
int BuildBeginTxn(unsigned char* out, int outSize);
int ReadBeginTxn(const unsigned char* verb, int length);
struct BeginTxnRespFields {
  tmidx index{};
  int32_t returnCode = 0;
};
int BuildBeginTxnResp(const BeginTxnRespFields& fields, unsigned char* out, int outSize);
int ReadBeginTxnResp(const unsigned char* verb, int length, BeginTxnRespFields* fields);
struct TmEndFields {
  tmidx index{};
  uint8_t abort = 0;
};
int BuildTmEnd(const TmEndFields& fields, unsigned char* out, int outSize);
int ReadTmEnd(const unsigned char* verb, int length, TmEndFields* fields);
struct EndTxnFields {
  uint8_t outcome = 0;  // 1 committed, 2 aborted
  uint8_t reason = 0;
};
int BuildEndTxn(const EndTxnFields& fields, unsigned char* out, int outSize);
int ReadEndTxn(const unsigned char* verb, int length, EndTxnFields* fields);

// --- Locks.
struct TmLockFields {
  uint8_t sessionFlag = 0;  // 1: sessionNumber is present
  tmidx index{};
  uint32_t type = 0;
  uint32_t nameSpace = 0;
  const unsigned char* key = nullptr;
  uint16_t keyLength = 0;
  uint8_t mode = 0;
  uint8_t wait = 0;
  uint32_t sessionNumber = 0;
};
int BuildTmLock(const TmLockFields& fields, unsigned char* out, int outSize);
int ReadTmLock(const unsigned char* verb, int length, TmLockFields* fields);
int BuildRC(int32_t returnCode, unsigned char* out, int outSize);
int ReadRC(const unsigned char* verb, int length, int32_t* returnCode);
struct TmUnLockFields {
  tmidx index{};
  uint32_t type = 0;
  uint32_t nameSpace = 0;
  const unsigned char* key = nullptr;
  uint16_t keyLength = 0;
};
int BuildTmUnLock(const TmUnLockFields& fields, unsigned char* out, int outSize);
int ReadTmUnLock(const unsigned char* verb, int length, TmUnLockFields* fields);

// --- Option query.
struct QueryServerOptionFields {
  const unsigned char* name = nullptr;
  uint16_t nameLength = 0;
};
int BuildQueryServerOption(const QueryServerOptionFields& fields, unsigned char* out, int outSize);
int ReadQueryServerOption(const unsigned char* verb, int length, QueryServerOptionFields* fields);
enum TbOptionKind { TB_OPTION_STRING = 1, TB_OPTION_INTEGER = 2, TB_OPTION_INT64 = 3, TB_OPTION_YESNO = 4 };
constexpr int32_t TB_OPTION_UNKNOWN = 802;
struct QueryServerOptionRespFields {
  int32_t returnCode = 0;
  uint16_t kind = 0;  // TbOptionKind
  const unsigned char* name = nullptr;
  uint16_t nameLength = 0;
  const unsigned char* value = nullptr;  // a string option's value
  uint16_t valueLength = 0;
  uint32_t high = 0;
  uint32_t low = 0;
  int32_t integer = 0;
  uint8_t yesNo = 0;
};
int BuildQueryServerOptionResp(const QueryServerOptionRespFields& fields, unsigned char* out, int outSize);
int ReadQueryServerOptionResp(const unsigned char* verb, int length, QueryServerOptionRespFields* fields);

// --- Ids.
struct AssignIdRequestFields {
  uint32_t keyType = 0;  // 0 object ids, 1 volume ids
  uint32_t count = 0;
  tmidx index{};
};
int BuildAssignIdRequest(const AssignIdRequestFields& fields, unsigned char* out, int outSize);
int ReadAssignIdRequest(const unsigned char* verb, int length, AssignIdRequestFields* fields);
struct AssignIdRespFields {
  int32_t returnCode = 0;
  uint32_t keyType = 0;
  uint32_t count = 0;
  const unsigned char* ids = nullptr;  // count ids of 8 bytes: low word, then high word
};
// `ids` holds fields.count ids (fields.ids is not used here).
int BuildAssignIdResp(const AssignIdRespFields& fields, const HiLo64* ids, unsigned char* out, int outSize);
int ReadAssignIdResp(const unsigned char* verb, int length, AssignIdRespFields* fields);
HiLo64 AssignedId(const AssignIdRespFields& fields, uint32_t i);

// --- Policy domains.
struct PmLoadDomainFields {
  tmidx index{};
  int32_t domainId = 0;
  const unsigned char* name = nullptr;  // this storage agent's server name
  uint16_t nameLength = 0;
};
int BuildPmLoadDomain(const PmLoadDomainFields& fields, unsigned char* out, int outSize);
int ReadPmLoadDomain(const unsigned char* verb, int length, PmLoadDomainFields* fields);
constexpr int TB_PM_LOAD_RESP_LENGTH = 68;
constexpr uint8_t TB_PM_LOAD_END = 10;
struct PmLoadDomainRespFields {
  tmidx index{};
  int32_t domainId = 0;
  uint32_t cacheHandle = 0;
  int32_t returnCode = 0;
  uint8_t endOfData = 0;  // 10 in the last answer of a load
};
int BuildPmLoadDomainResp(const PmLoadDomainRespFields& fields, unsigned char* out, int outSize);
// Needs only the bytes up to the marker at 38.
int ReadPmLoadDomainResp(const unsigned char* verb, int length, PmLoadDomainRespFields* fields);
struct PmUnLoadDomainFields {
  tmidx index{};
  int32_t domainId = 0;
  uint8_t scope = 0;  // 1 every domain of the storage agent, 2 the one domain
  const unsigned char* name = nullptr;
  uint16_t nameLength = 0;
};
int BuildPmUnLoadDomain(const PmUnLoadDomainFields& fields, unsigned char* out, int outSize);
int ReadPmUnLoadDomain(const unsigned char* verb, int length, PmUnLoadDomainFields* fields);

// --- Storage pools.
struct StgPoolInfoQryFields {
  int32_t poolId = 0;
  tmidx index{};
};
int BuildStgPoolInfoQry(const StgPoolInfoQryFields& fields, unsigned char* out, int outSize);
int ReadStgPoolInfoQry(const unsigned char* verb, int length, StgPoolInfoQryFields* fields);
struct StgPoolInfoRespFields {
  int32_t returnCode = 0;  // 0, 321 no such pool, 267 not a sequential pool
  int32_t collocation = 0;
  int32_t maxScratch = 0;
  int32_t definedVolumes = 0;
  int32_t emptyVolumes = 0;
  int32_t scratchVolumes = 0;
  int32_t reservedScratch = 0;
  int32_t devClassId = 0;
  uint16_t access = 0;
  uint16_t dataFormat = 0;
};
int BuildStgPoolInfoResp(const StgPoolInfoRespFields& fields, unsigned char* out, int outSize);
int ReadStgPoolInfoResp(const unsigned char* verb, int length, StgPoolInfoRespFields* fields);
struct StgPoolInfoUpdFields {
  int32_t poolId = 0;
  uint32_t action = 0;  // 0 to 7
};
int BuildStgPoolInfoUpd(const StgPoolInfoUpdFields& fields, unsigned char* out, int outSize);
int ReadStgPoolInfoUpd(const unsigned char* verb, int length, StgPoolInfoUpdFields* fields);

// --- Start-up and housekeeping.
struct CancelOldSessionsFields {
  unsigned char startTime[7] = {};  // network date
  const unsigned char* name = nullptr;
  uint16_t nameLength = 0;
};
int BuildCancelOldSessions(const CancelOldSessionsFields& fields, unsigned char* out, int outSize);
int ReadCancelOldSessions(const unsigned char* verb, int length, CancelOldSessionsFields* fields);
int BuildRefreshVolumeHistory(unsigned char* out, int outSize);
int ReadRefreshVolumeHistory(const unsigned char* verb, int length);
int BuildPing(unsigned char* out, int outSize);
int ReadPing(const unsigned char* verb, int length);
int BuildTimeQry(unsigned char* out, int outSize);
int ReadTimeQry(const unsigned char* verb, int length);
struct TimeQryRespFields {
  PackedDate local{};
  PackedDate gmt{};
};
int BuildTimeQryResp(const TimeQryRespFields& fields, unsigned char* out, int outSize);
// Takes the low byte of each year field.
int ReadTimeQryResp(const unsigned char* verb, int length, TimeQryRespFields* fields);

// ===========================================================================
// Agent transaction cache (table/stacache.cpp)
// ===========================================================================

constexpr int STA_AGENT_NAME_MAX = 64;    // characters of an agent name
constexpr int STA_POOL_ENTRIES = 15;      // entries of a server-side cache at creation
constexpr int STA_HANDLE_STEP = 5;        // slots a handle array grows by
constexpr int STA_MAX_USERS = 2;          // serving threads on one transaction at a time
constexpr int STA_TRAIL_SIZE = 1024;      // characters of the user trail


}  // namespace tb

// One in-flight transaction of an agent ("SMTXNCSH" on entries allocated on
// demand). The handle fields are guarded by handleMutex, the rest by the
// cache's mutex.
struct txnCache {
  char eyeCatcher[8];
  uint32_t indexLow;
  uint32_t indexHigh;
  tmTxnDesc* txn;
  MutexHandle handleMutex;
  int32_t handleCount;           // handle numbers given out
  TableHandle** handles;         // slot n-1 for handle number n (agent side: the handle blocks)
  int32_t handleCapacity;        // a multiple of 5
  PackedDate dateAdded;          // LocalDate
  int32_t mustAbort;
  int32_t inUse;                 // 0 to 2
  int32_t opensBuilt;            // agent side: opens built for the transaction (some may not have gone)
  char trail[tb::STA_TRAIL_SIZE + 1];  // "[file(line)<thread>]" of the current users
  txnCache* next;
};

// The cache of one agent ("STATXNCH"), in the list of the session manager's
// record (SmAnchor::staCaches, under its mutex).
struct staTxnCache {
  char eyeCatcher[8];
  staTxnCache* next;
  MutexHandle mutex;             // guards both entry lists
  char agentName[tb::STA_AGENT_NAME_MAX + 1];
  txnCache* freeList;
  txnCache* inUseList;
  // Removed (RemoveStaTxnCache) while a serving thread still used one of its
  // transactions: no transaction is added to it any more, its users still
  // find their entries, and it is freed when the last one is deleted.
  int32_t removed;
};

namespace tb {

// Server side. An index is given as its low word, then its high word.
int SmStaCacheAddTxn(const char* agentName, tmTxnDesc* transaction, tmidx* index);
tmTxnDesc* SmStaCacheGetTxnFL(const char* agentName, uint32_t low, uint32_t high, int markInUse, const char* file,
                              int line);
#define SmStaCacheGetTxn(agent, low, high, mark) tb::SmStaCacheGetTxnFL((agent), (low), (high), (mark), __FILE__, __LINE__)
int SmStaSetTxnUseFL(const char* agentName, uint32_t low, uint32_t high, int inUse, const char* file, int line);
#define SmStaSetTxnUse(agent, low, high, inUse) tb::SmStaSetTxnUseFL((agent), (low), (high), (inUse), __FILE__, __LINE__)
// SmStaCacheGetTxn marking the use, and the handle of `number` in that
// transaction as SmStaCacheGetHandle gives it (null when there is none), in
// one look-up: the transaction, or null (and no use marked).
tmTxnDesc* SmStaCacheGetTxnAndHandleFL(const char* agentName, uint32_t low, uint32_t high, int number,
                                       TableHandle** handle, const char* file, int line);
#define SmStaCacheGetTxnAndHandle(agent, low, high, number, handle) \
  tb::SmStaCacheGetTxnAndHandleFL((agent), (low), (high), (number), (handle), __FILE__, __LINE__)
// A serving loop's give-back of a use after its verb, in one look-up:
// STA_MUST_ABORT_USE (nothing changed) when the transaction is marked
// must-abort, else as SmStaSetTxnUse with 0 (STA_OK, or STA_NOT_FOUND).
int SmStaGiveBackTxnUse(const char* agentName, uint32_t low, uint32_t high);
// The same for the serving loop of session `s`, which gives back nothing
// once the session ends (STA_MUST_ABORT_USE, as SessionEnding then
// SmStaGiveBackTxnUse, in one hold of the session manager's mutex).
int SmStaGiveBackSessionUse(SessionDescriptor* s, const char* agentName, uint32_t low, uint32_t high);
// The give-back of session `s`'s use and the take of it again for the next
// request on the same transaction, in one look-up: the use is kept. As
// SmStaGiveBackSessionUse, STA_MUST_ABORT_USE or STA_NOT_FOUND (nothing
// changed); STA_OK with *txn the transaction and *handle its handle of
// `number` (null when there is none), as SmStaCacheGetTxnAndHandle gives
// them; or STA_OK with *txn null when the entry no longer holds a live
// transaction: the use was given back, and a take would find none.
int SmStaKeepSessionUse(SessionDescriptor* s, const char* agentName, uint32_t low, uint32_t high, int number,
                        tmTxnDesc** txn, TableHandle** handle);
int SmStaMustAbortTxn(const char* agentName, uint32_t low, uint32_t high);
int SmStaCacheAddHandle(const char* agentName, uint32_t low, uint32_t high, TableHandle* handle, int* number);
TableHandle* SmStaCacheGetHandle(const char* agentName, uint32_t low, uint32_t high, int number);
void SmStaCacheDeleteTxn(const char* agentName, uint32_t low, uint32_t high);
void SmStaCacheReset(const char* agentName, PackedDate time);
int RemoveStaTxnCache(const char* agentName);

// Storage-agent side: the watch of the transactions begun on the database
// server and of the table handle blocks (tracked memory) opened in them.
void SmStaCacheAddTxnWatch(uint32_t low, uint32_t high);
int SmStaCacheAddHandleWatch(const char* agentName, uint32_t low, uint32_t high, void* handleBlock, int number);
void SmStaCacheDeleteTxnWatch(uint32_t low, uint32_t high);
// An open of the watched transaction is about to be sent (counted when it
// is built, so the count is never below what went).
void SmStaCacheNoteOpenWatch(uint32_t low, uint32_t high);
// Whether the watched transaction has built no open yet: its next open is
// then the server's handle 1. False for a transaction not watched.
bool SmStaCacheNoOpenWatched(uint32_t low, uint32_t high);

// The storage agent's operation queue (table/dbclient_tables.cpp).
// 1 when the changes through the handle wait in the queue.
int IsTbOpQueueUsed(const TableHandle* handle);
// Appends one TbOp to the queue: 0, or 17 when the queue refused it.
int QueueTbOp(unsigned char* verb);
// Sends the queue when it is switched on: 0, or 7 when sending failed, an
// operation of this transaction failed, or the transaction's queued changes
// were lost before.
int FlushIfNeeded(uint32_t word0, uint32_t word1);
// Sends the queue as one batch (the busy flag held): 0, the code of the
// first failed operation of this transaction, or 8.
int FlushTbOpQueue(uint32_t word0, uint32_t word1);
// Allocates the queue buffer: 0 or 2.
int AllocTbOpQueue();
// The transaction ended: its lost changes no longer count against it.
void ForgetQueueFailure(uint32_t word0, uint32_t word1);
// True when the transaction's end would send nothing before its TmEnd: the
// queue is switched off or empty, and no queued change of the transaction
// was lost (waits for a flush in progress, as the end's own flush would).
bool EndNeedsNoFlush(uint32_t word0, uint32_t word1);

// A begin asked to go behind the calling thread's next locks with an open
// (smBeginBehindNextLocks): TakeBeginBehindLocks takes the offer (true when
// there was one; the offer serves one call), SendBeginBehindLocks sends the
// BeginTxn on `s` behind what went (false when it could not go whole), and
// ReadBeginBehindLocks reads its answer after theirs, the transaction so
// begun kept for the thread's next begin (false when the answer was lost:
// the session is then to be given up).
bool TakeBeginBehindLocks();
bool SendBeginBehindLocks(SessionDescriptor* s);
bool ReadBeginBehindLocks(SessionDescriptor* s);
// A scan's first bounds offered to go behind the calling thread's next
// locks with an open (smScanBehindNextLocks): TakeScanBehindLocks takes the
// offer (the offer serves one call; a null handle when there was none),
// SendScanBehindLocks sends its bounds and the request for their first
// rows on `s` behind what went (1 when they went, 0 when the scan may not
// ride and nothing went, -1 when a send failed: the session is then to be
// given up), and ReadScanBehindLocks reads their answers after theirs and
// keeps them with the handle for its own bounds (false when one did not
// come: the session is then to be given up).
TableHandle* TakeScanBehindLocks();
int SendScanBehindLocks(SessionDescriptor* s, TableHandle* handle);
bool ReadScanBehindLocks(SessionDescriptor* s, TableHandle* handle);

// Locks of one transaction sent back to back on one session
// (smTmLockInOrder, and the locks an open goes behind): all but the last
// with `wait`, the last without. Send, then read every answer sent (a lost
// one with message 3602: `lost`, the session is then to be aborted), then
// finish: the last lock asked again alone, waiting, when only it was busy;
// the result, with the first lock not granted in *refused (`count` none).
struct LockChain {
  LockChain(int locks, int waitAsked) : count(locks), wait(waitAsked) {}
  int count = 0;
  int wait = 0;
  int sent = 0;
  int answered = 0;
  int failedAt = 0;
  int result = 0;
  bool lost = false;
};
void SendLockChain(SessionDescriptor* s, uint32_t word0, uint32_t word1, const TmLockAsk* asks, LockChain* c);
void ReadLockChain(SessionDescriptor* s, LockChain* c);
int FinishLockChain(uint32_t word0, uint32_t word1, const TmLockAsk* asks, LockChain* c, int* refused);
// True when the lock calls in force are this client's own.
bool OwnLockClient();
// The locks and the open of the calling thread's next retrieve
// (smLockAheadOfNextRetrieve), sent on a session behind a commit
// (smTmEnd) in transaction `index`, one begun before and kept for that
// retrieve: true when they went (their answers are then read with
// ReadLockedAhead before the session is given back), false when none was
// asked or nothing of it went out. The asking is over either way.
bool SendLockedAhead(SessionDescriptor* s, tmidx index);
// Reads the answers of what SendLockedAhead sent in transaction `index`:
// false when one did not come (the session is then to be aborted and the
// transaction given up).
bool ReadLockedAhead(SessionDescriptor* s, tmidx index);
// The scan asked for the retrieve whose locks and open were answered in a
// kept transaction (smScanAheadOfNextRetrieve): its open adopted as the
// handle that retrieve's tbLockAndOpen takes, its bounds and the request
// for its first rows sent on `s` behind a commit. 1 when they went (in
// *index; their answers are read with ReadScanAhead), 0 when none was
// asked or nothing went, -1 when a send failed (the session is to be
// aborted and the transaction given up).
int SendScanAhead(SessionDescriptor* s, tmidx* index);
// Reads the answers of what SendScanAhead sent in `index`, kept with the
// handle for the caller's own bounds: false when one did not come or did
// not read (as ReadLockedAhead).
bool ReadScanAhead(SessionDescriptor* s, tmidx index);
// Whether a retrieve's locks are asked to go ahead (a retrieve is named
// and its locks can go behind a commit).
bool LockAheadAsked();
// The retrieve whose locks and open went ahead in transaction `index` and
// were answered, or 0.
uint64_t LockedAheadFor(tmidx index);
// The locks sent ahead in transaction `index` are given up unused (its end,
// or another retrieve took its place).
void DropLockedAhead(tmidx index);
// The request of locks ahead (smLockAheadOfNextRetrieve) served its commit,
// or was not taken by it: it is dropped.
void EndLockAheadAsk();
// Counts a change that this agent sent or queued for the transaction (or,
// for a request whose changes no transaction of the agent names, for all):
// rows that scans read ahead before it are read again.
void NoteRemoteChange(uint32_t word0, uint32_t word1);
void NoteRemoteChangeAll();
// Behind a lock and the end of its transaction just sent on `s` (a
// transaction other than the scan's): the next bounds of the scan whose
// first rows, read behind the thread's last locks with an open
// (smScanBehindNextLocks), ended their range, with the requests for their
// first rows, while that offer stands. The handle when they went (`s` is
// then its scan's, read after the lock's and the end's answers; a failure
// of those tells NextBoundsBehindEndLost before `s` is aborted), else
// null, with *lost when their send failed (`s` is then unusable).
TableHandle* SendNextBoundsBehindEnd(SessionDescriptor* s, bool* lost);
void NextBoundsBehindEndLost(TableHandle* handle);
// The transaction ends: the answers of its scans' requests sent ahead are
// read first and dropped, and their sessions go back to the pool.
void DropAheadOfTransaction(uint32_t word0, uint32_t word1);
// The offer of tbEndOnceRead (table/dbclient.cpp), one a thread: made for
// `handle` with its transaction's change count `changes`, withdrawn (a
// null handle: whatever the offer), and asked for. SendEndBehindScan sends
// the transaction's commit on `s` behind the `before` requests of the
// scan still in flight there, where the offer stands, the change count is
// still `changes` and the end would send nothing before its TmEnd: 1 when
// it went (`s` is then the end's, read by smTmEnd), 0 when not (the offer
// is spent either way), -1 when its send failed (after message 3602; the
// caller aborts `s`, and the transaction's end answers 7).
void OfferEndOnceRead(TableHandle* handle, uint32_t changes);
void WithdrawEndOnceRead(const TableHandle* handle);
bool EndOffered(const TableHandle* handle);
int SendEndBehindScan(const TableHandle* handle, SessionDescriptor* s, int before, uint32_t changes);
// Whether the transaction's commit went behind its scan's last answer and
// was not yet read by its end: a request of it is then not sent.
bool EndWentBehindScan(uint32_t word0, uint32_t word1);
// How long a transaction begun behind a query's commit is taken by the
// thread's next begin (table/dbclient.cpp, 2 s): set (for tests), the one
// before returned.
int64_t SetKeptBehindQueryMs(int64_t ms);
// Fills the empty slots of the table calls' backend vector with the remote
// calls (tb::SmDbClientInit calls it).
void SmDbClientTablesInit();

// The server role's serving of table operations and batches
// (table/dbserver_tables.cpp), called by the type-18 serving loop.
struct StaTxnRef {
  uint32_t low;
  uint32_t high;
  tmTxnDesc* txn;
};
// Whether the session is ending (its termination reason is set).
bool SessionEnding(SessionDescriptor* session);
// Aborts an agent transaction (the local one when given): 0.
int AbortStaTxn(SessionDescriptor* session, uint32_t low, uint32_t high, tmTxnDesc* txn);
// Serves one TbOp (`length` bytes as received). Outside a batch (`txn`
// null) it takes the transaction from the cache marked in use, reports its
// index in *currentLow and *currentHigh (the loop gives the use back) and
// sends the answer: 0, or 8 when the answer could not be sent. In a batch
// it serves in `txn`, sends nothing, marks the transaction must-abort on a
// failure and returns the operation's code.
int DoTableOperation(SessionDescriptor* session, const unsigned char* verb, int length, bool batch,
                     uint32_t* currentLow, uint32_t* currentHigh, tmTxnDesc* txn);
// As DoTableOperation outside a batch, for a request on the transaction
// whose use the serving loop kept from the request before
// (SmStaKeepSessionUse): `txn` and `handle` as that call gave them. The loop
// gives the use back after the verb, as for one taken here.
int DoTableOperationKept(SessionDescriptor* session, const unsigned char* verb, int length, tmTxnDesc* txn,
                         TableHandle* handle);
// Places the server role's scan of a local handle as if the row with the
// key columns of `key` had just been returned by it (its next step searches
// the row after or before that key): 0, 16 for a handle of no local table,
// or the code that refuses the key.
int TbLocalScanAfter(TableHandle* handle, const ColumnVector* key);
// As TbLocalScanAfter for a row's full stored key (a rest of
// tbFetchRowsInTwo): 0, 16, or 8 for an empty or too long key.
int TbLocalScanAfterKey(TableHandle* handle, const unsigned char* key, int keyLength);
// Why TbLocalFetchRowsNet stopped before `maxRows` rows or the scan's end.
constexpr int TB_NET_STOP_NONE = 0;
constexpr int TB_NET_STOP_FULL = 1;     // the next row may not fit the room left
constexpr int TB_NET_STOP_REFUSED = 2;  // the next row has no network form as it lies
// The scan's next rows of one leaf (as tbFetchRowsInTwo reads them) written
// into `area` (`room` bytes) as the rows of a read-ahead answer travel: each
// its two-byte length and its network form, made straight from its record
// in the leaf (tbNetEncodeRecord), with no copy of the record and nothing
// decoded. The scan is placed at the last row written. 0 with *count rows
// (*used bytes; none when *stop tells that the first row may not fit or was
// refused: the scan then stands where it stood), 2 when the first row is
// past the bound, or the scan's code.
int TbLocalFetchRowsNet(TableHandle* handle, int step, int maxRows, unsigned char* area, int room, int* count,
                        int* used, int* stop);
// The row of a local table whose key columns `row` sets, fetched as
// tbFetch fetches it, written at `out` (`room` bytes) in the network form
// of the table's columns straight from its record (tbNetEncodeRecord: the
// key as `row` gives it, the data as it lies in the leaf), with no decoding
// or copy of the row: 0 with *used bytes, 2 when it is not there, 16 for a
// handle of no local table, TB_NET_NOT_AS_IT_LIES when the row has no
// network form as it lies or does not fit (a fetch of it tells which), or
// the code that refuses the key.
constexpr int TB_NET_NOT_AS_IT_LIES = -1;
int TbLocalFetchNet(TableHandle* handle, const ColumnVector* row, unsigned char* out, int room, int* used);
// The row of a local table that the abbreviation, floor or ceiling
// (`operation` TB_OP_ABBREV, TB_OP_FLOOR or TB_OP_CEIL) of the first
// `keyCount` columns of `row` finds, as tbAbbrev, tbFloor and tbCeil find
// it, written at `out` (`room` bytes) in the network form of the table's
// columns straight from its record (its key and data as they lie in the
// leaf), with no decoding or copy of the row: the codes of TbLocalFetchNet.
int TbLocalPrefixNet(TableHandle* handle, uint8_t operation, ColumnVector* row, int keyCount, unsigned char* out,
                     int room, int* used);
// Serves a TbBatchOp by its type; every batch is answered: 0.
int DoTableBatchOp(SessionDescriptor* session, const unsigned char* verb, int length);
// Ends the batch work of each listed transaction: aborted when the session
// is ending or the transaction must abort, else its use given back.
void DecreaseTxnCounts(const StaTxnRef* list, int count, SessionDescriptor* session);

// The components above (table/tb_upper.cpp).
TbUpperCalls UpperCalls();
// Calls the slot of the components above, or answers `absent` when it is
// empty.
template <typename R, typename... P, typename... A>
R CallUpper(R (*TbUpperCalls::*slot)(P...), R absent, A&&... args) {
  R (*call)(P...) = UpperCalls().*slot;
  return call != nullptr ? call(std::forward<A>(args)...) : absent;
}
// The same for a slot that answers nothing: an empty one does nothing.
template <typename... P, typename... A>
void CallUpper(void (*TbUpperCalls::*slot)(P...), A&&... args) {
  void (*call)(P...) = UpperCalls().*slot;
  if (call != nullptr) call(std::forward<A>(args)...);
}

}  // namespace tb
