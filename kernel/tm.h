// tm: the transaction manager and the lock manager.
//
// Transactions with their sequence numbers (TSNs), participants and votes;
// in the storage agent each one is a transaction on the database server.
// Transaction locks: in the storage agent they are held by the database
// server's lock manager, in the server role by the local lock table with its
// deadlock detector. See kernel/README.md ("Transactions and locks").
#pragma once

#include <cstdint>

#include "kernel/pk.h"

struct OutputStream;
struct admResourceObject;  // a resource waiter (the resource waiter's header)

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// A transaction sequence number: node, high and low part. Two TSNs are
// compared by high part, then low part; the node takes no part.
struct Tsn {
  uint32_t node;
  uint32_t high;
  uint32_t low;
};

// The pair of words by which the database server knows a transaction.
struct tmidx {
  uint32_t word0;
  uint32_t word1;
};

// A transaction descriptor; the record is the transaction manager's own
// (kernel/tm_int.h). Callers hold and pass the pointer.
struct tmTxnDesc;

// Participant callbacks. prepare(transaction, data, distributed) returns the
// participant's vote; end(transaction, data, outcome) hears the outcome
// (0 commit, 1 abort); its result is not looked at.
typedef int (*TmPrepareCallback)(tmTxnDesc* transaction, void* data, int distributed);
typedef int (*TmEndCallback)(tmTxnDesc* transaction, void* data, int outcome);

// Votes of the participants and the summary vote of a transaction.
enum TmVote {
  tmVoteCommit = 0,
  tmVoteAbort = 1,
  tmVoteReadOnly = 2,
};

// Outcomes given to the end callbacks.
enum TmOutcome {
  TM_OUTCOME_COMMIT = 0,
  TM_OUTCOME_ABORT = 1,
};

// Participant ids (the database is asked last).
enum TmParticipantId {
  TM_PARTICIPANT_DB = 0,
  TM_PARTICIPANT_IM = 1,
  TM_PARTICIPANT_BF = 2,
  TM_PARTICIPANT_SS = 3,
  TM_PARTICIPANT_ADM = 4,
  TM_PARTICIPANT_CS = 5,
  TM_PARTICIPANT_MMS = 6,
  TM_PARTICIPANT_RVX = 8,
  TM_PARTICIPANT_CC = 9,
  TM_PARTICIPANT_NA = 10,
};
constexpr int TM_MAX_PARTICIPANTS = 11;  // ids 0 to 10

// Results of the transaction calls.
enum TmResult {
  TM_OK = 0,           // begun; committed or read-only
  TM_ABORTED = 2,      // tmEnd: aborted by a vote or a failed flush
  TM_NO_TXN = 3,       // tmBeginNamed, tmResurrect: no transaction could be begun
  TM_ERROR = 4,        // tmEnd: error; tmParticipate: refused
  TM_BAD_LENGTH = 5,   // tmNormalizeTxnId, tmDeNormalizeTxnId
};

// Lock modes.
enum TmLockModeCode {
  noLock = 0,
  isLock = 1,
  ixLock = 2,
  sLock = 3,
  xixLock = 4,
  sixLock = 5,
  xLock = 6,
};

// Results of tmLock.
enum TmLockResult {
  TM_LOCK_GRANTED = 0,
  TM_LOCK_BUSY = 1,         // not granted to a request that must not wait
  TM_LOCK_DEADLOCK = 2,     // the request was failed: its transaction was a deadlock victim
                            // or a hung virtual-volume waiter
  TM_LOCK_ABORTED = 3,      // the wait was ended by the resource waiter
  TM_LOCK_BAD_REQUEST = 4,  // no transaction, or key bytes missing
  TM_LOCK_NO_MEMORY = 5,    // no memory for the queued request
  TM_LOCK_NO_SERVER = 7,    // storage agent: the database server could not be reached
};

// Lock types that the virtual-volume hang check looks at.
enum TmHangLockType {
  TM_LOCK_SEQ_BITFILE_ROOT = 48051,
  TM_LOCK_DISK_BITFILE_ROOT = 47051,
  TM_LOCK_SS_UNIVERSE = 34000,
};

// The wire form of a TSN: 12 bytes, node, high and low as big-endian words.
constexpr int TM_TSN_WIRE_LENGTH = 12;
// A buffer for a TSN's text ("%u:%u.%u").
constexpr int TM_TSN_TEXT_SIZE = 36;
// Length of a transaction manager log record and of its restart record.
constexpr int TM_LOG_RECORD_LENGTH = 108;
constexpr int TM_RESTART_RECORD_LENGTH = 48;

// Log record types.
enum TmLogRecordType {
  TM_LOG_PREPARE = 1,
  TM_LOG_COMMIT = 2,
  TM_LOG_END = 3,
};

// ---------------------------------------------------------------------------
// Life of the manager
// ---------------------------------------------------------------------------

// Creates the manager (anchor slot 8) with at most `maxFreeDescriptors` free
// descriptors kept for reuse, then the lock table: in the server role with a
// deadlock detector when `lockFlag` is 1. 0, or -1 after a diagnostic.
int tmInit(int maxFreeDescriptors, int lockFlag);
// Writes the initial restart record (slot 4 of the volume manager): 0 or -1.
int tmFormat();
// The database engine's checkpoint hook: nothing to do.
void tmCheckpoint();
// The restart analysis hook for the manager's log records (108 bytes): types
// 1 to 3 are accepted; any other type stops the server ("TMREC001").
void tmAnalysis(const unsigned char* record);

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

// Begins a transaction for the caller's source position: 0, or 3 when none
// could be begun (in the storage agent also when the database server gave no
// transaction index).
int tmBeginNamed(const char* file, int line, tmTxnDesc** transaction);
// The same for the caller's own position.
#define tmBegin(transaction) tmBeginNamed(__FILE__, __LINE__, (transaction))
// Collects the votes and ends the transaction: 0 committed or read-only, 2
// aborted, 4 error. The descriptor is gone afterwards unless end processing
// was refused (already in flight, or the transaction not in flight).
int tmEnd(tmTxnDesc* transaction);
// Ends the transaction with abort; nothing happens when end processing is
// already in flight.
void tmAbort(tmTxnDesc* transaction);
// Registers participant `id` (0 to 10): 0, or 4 when the id is taken, out of
// range, or the transaction would have more than 11 participants.
int tmParticipate(int id, tmTxnDesc* transaction, void* data, TmPrepareCallback prepare, TmEndCallback end);
// The data participant `id` registered, or null.
void* tmGetAnchor(int id, tmTxnDesc* transaction);
// Re-creates a transaction known from the recovery log (server role restart):
// 0, or 3 without memory.
int tmResurrect(uint32_t node, uint32_t high, uint32_t low, tmTxnDesc** transaction);
// Batch work for the transaction that may overlap its end; tmEnd and tmAbort
// wait until the count is 0 again. The count never goes below 0.
void tmIncreaseProcessCount(tmTxnDesc* transaction);
void tmDecreaseProcessCount(tmTxnDesc* transaction);
// Server role: completes a distributed commit once every acknowledgement
// arrived (End record, commit callbacks, locks released, descriptor gone): 0.
int TmCommitBackground(tmTxnDesc* transaction);

// ---------------------------------------------------------------------------
// Queries and helpers
// ---------------------------------------------------------------------------

Tsn tmGetTsn(tmTxnDesc* transaction);
tmidx tmGetTmidx(tmTxnDesc* transaction);
int tmGetThreadId(tmTxnDesc* transaction);
// The live transaction with that TSN (high and low parts), or null.
tmTxnDesc* tmGetTransId(uint32_t node, uint32_t high, uint32_t low);
// Takes and releases the manager's mutex.
void tmTestTsn();
// "%u:%u.%u" (node, high, low), or "%u:%u" (node, low) when high is 0, into
// `buffer` (TM_TSN_TEXT_SIZE bytes); returns the buffer.
char* tmPrtTsn(uint32_t node, uint32_t high, uint32_t low, char* buffer);
// The same for a descriptor; the buffer stays empty when the pointer is not
// a live or free descriptor.
char* tmPrtTid(tmTxnDesc* transaction, char* buffer);
// "DB", "IM", ...: the name of a participant id; "Unknown" for others.
const char* tmParticipantId(int id);
// The 12-byte wire form of the transaction's TSN: 0, or 5 when `length` is
// not 12 (nothing written).
int tmNormalizeTxnId(tmTxnDesc* transaction, unsigned char* buffer, int length);
// The local transaction of a wire-form TSN: 0, or 5 when `length` is not 12
// or no such transaction exists.
int tmDeNormalizeTxnId(const unsigned char* buffer, int length, tmTxnDesc** transaction);
// Marks a transaction as working for another server's virtual volume (`kind`,
// the volume `name`, the `session` working for that server). Without a
// transaction the one holding or waiting for a lock registered under `name` is
// marked.
void tmRegisterVVolTxn(tmTxnDesc* transaction, int kind, const char* name, int32_t session);
// The transaction part of a diagnostic context report; `context` points at
// the context record, whose first field is the thread number: 0, or -1 without
// the manager or when its mutex stays busy.
int tmReportContext(const int32_t* context);

// SHOW TXNSTATS, SHOW TXNTABLE, the transactions of a thread, and one log
// record of the manager (printed unless `quiet`; its TSN is returned).
void tmShowTxnStats(OutputStream* stream);
void tmShowTxnTable(OutputStream* stream);
void tmShowThreadTxns(OutputStream* stream, int thread);
Tsn tmShowLogRecord(OutputStream* stream, const unsigned char* record, int quiet);

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

// Takes a lock named by type, name space and key (`keyLength` bytes) in
// `mode` (1 to 6; 0 and above 6 stop the server with "TMLOCK001" and
// "TMLOCK002"), waiting for it when `wait` is 1. Returns a TmLockResult; in
// the storage agent the database server's answer.
int tmLock(tmTxnDesc* transaction, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
           int mode, int wait);
// Releases one lock of the transaction.
void tmUnlock(tmTxnDesc* transaction, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength);
// One lock of tmLockInOrder: its name (type, name space, key) and mode.
struct TmLockAsk {
  uint32_t type;
  uint32_t nameSpace;
  const void* key;
  uint16_t keyLength;
  int mode;
};
// Takes `count` locks in the order given, as tmLock would one after the
// other, stopping at the first that is not granted: 0 when all are, else
// that lock's TmLockResult, with its place in *refused (`count` when all
// are granted). In the storage agent the requests go to the database server
// together and are answered in one round trip: the server serves them in
// order, all but the last waiting as `wait` asks and the last not waiting
// (asked again alone, waiting, when only it was busy). After a refusal the
// transaction may therefore hold a later lock of the list, unwaited for: a
// caller ends the transaction when a lock is refused, before anything else
// is done in it.
int tmLockInOrder(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused);
// Releases `count` locks of the transaction, named as tmLockInOrder names
// them (the modes are not read), as tmUnlock would one after the other. In
// the storage agent the requests go to the database server together and
// their answers are read after the last is sent: one round trip.
void tmUnlockInOrder(tmTxnDesc* transaction, const TmLockAsk* names, int count);
// 1 when `mode` is a mode a lock can be requested in (1 to 6). A mode that
// arrives from another party is checked with this before it reaches tmLock.
int tmIsValidLockMode(int mode);
// "noLock" ... "xLock"; "Unknown" for any other code.
const char* tmLockMode(int mode);
// Ends the lock wait of the transaction of a resource waiter: 0 when its
// queued request was removed, 1 otherwise.
int tmLockAbort(admResourceObject* entry);
// The lock manager's thread entry (server role).
int TmDeadlockDetector(void* argument);

// SHOW LOCKTABLE, SHOW DEADLOCK (with `resolve` the deadlock found is broken),
// SHOW TMVARS. They print nothing in the storage agent.
void tmShowLockTable(OutputStream* stream);
void tmShowDeadlocks(OutputStream* stream, int resolve);
void tmShowVars(OutputStream* stream);
void TmDispTxnLocks(OutputStream* stream, tmTxnDesc* transaction);

// ---------------------------------------------------------------------------
// Operation vectors: the calls that leave the kernel
// ---------------------------------------------------------------------------
//
// The transaction and lock managers reach the components above the kernel
// only through these vectors, which those components fill when they start.
// Each setter copies the vector (null empties every slot) and returns the
// one in force before; an empty slot answers as the component does when it
// has not been started.

// The database-server client's transaction, lock and queue calls (its names
// are the client's, contract/sm.h), used in the storage agent. The client
// fills the vector when it starts (a test fills it with a scripted
// answerer). An empty slot answers as a database server that cannot be
// reached: 7, and nothing for tmUnLock.
struct SmTmClientVector {
  int (*tmBegin)(tmidx* index);
  int (*tmEnd)(uint32_t word0, uint32_t word1, int abort);
  int (*tmLock)(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                uint16_t keyLength, int mode, int wait);
  void (*tmUnLock)(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                   uint16_t keyLength);
  int (*flushOpQueueImmediate)(uint32_t word0, uint32_t word1);
  // tmLockInOrder's requests (its arguments and answer); an empty slot asks
  // them one at a time through tmLock.
  int (*tmLockInOrder)(uint32_t word0, uint32_t word1, const TmLockAsk* asks, int count, int wait, int* refused);
  // tmUnlockInOrder's requests; an empty slot releases them one at a time
  // through tmUnLock.
  void (*tmUnLockInOrder)(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count);
};
SmTmClientVector smSetTmClientVector(const SmTmClientVector* vector);
// The vector in force.
SmTmClientVector smGetTmClientVector();

// The recovery log and the volume manager, used in the server role: the
// transaction records are written and forced through the log (filled when
// the log's record is made, database/log_init.cpp), the restart record
// through the volume manager (filled when its record is made,
// database/lvm_tables.cpp). Empty slots answer as before those start: write
// 1 with a zero log sequence number, force nothing, the restart record 20
// (not found).
constexpr int TM_LOG_OWNER = 1;     // the log's owner number of the transaction manager
constexpr int TM_RESTART_SLOT = 4;  // the volume manager's restart record of the transaction manager
struct TmLogVector {
  int (*write)(int owner, const void* bytes, int length, HiLo64* lsn);
  void (*force)(HiLo64 lsn);
  int (*writeRestartRecord)(int slot, const void* buffer, int length);
};
TmLogVector tmSetLogVector(const TmLogVector* vector);

// The session manager's cancel of a session by its number, for the lock
// manager's hung waiter (filled by smInit). An empty slot answers as without
// the session manager: 4 (no session matched).
struct TmSessionVector {
  int (*cancelSessionNumber)(int32_t number);
};
TmSessionVector tmSetSessionVector(const TmSessionVector* vector);

namespace txnmgr {

// Take-down of the whole manager (tests): stops the detector, frees every
// descriptor, lock and the record, and empties anchor slot 8. Nothing may use
// the manager meanwhile.
void TmTerm();

}  // namespace txnmgr
