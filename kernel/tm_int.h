// Internals of the transaction manager and the lock manager, shared by
// kernel/txn_manager.cpp, kernel/txn_log.cpp and kernel/lock_manager.cpp (and
// read by their tests). See kernel/README.md ("Transactions and locks").
#pragma once

#include <cstdint>
#include <ctime>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"

struct TmLockDesc;
struct TmLockHolder;
struct TmLockRequest;
struct TmWaitFor;

// One participant of a transaction.
struct TxnParticipant {
  uint32_t node;               // the TSN's node at registration
  TmPrepareCallback prepare;
  TmEndCallback end;
  void* data;
  int32_t vote;                // TmVote; ReadOnly until asked
  int32_t voteReceived;
  int32_t ackReceived;
  int32_t defined;
};

// Transaction states.
enum TmTxnState : uint8_t {
  TM_STATE_PREPARED = 1,
  TM_STATE_UNPREPARED = 2,
};

// The transaction descriptor ("TXNDESCR").
struct tmTxnDesc {
  char magic[8];
  tmTxnDesc* next;             // hash slot chain (circular) or free ring
  tmTxnDesc* prev;
  const char* creatorFile;
  int32_t creatorLine;
  uint32_t superior;           // node of the coordinator
  Tsn tsn;
  int32_t resurrected;
  ConditionHandle votesCondition;  // made by the distributed paths when they wait
  ConditionHandle acksCondition;
  int32_t locksHeld;           // grants of this transaction
  TmLockHolder* holderList;    // its grants, newest first
  TmLockDesc* waitingForLock;  // the lock its queued request waits for
  int32_t numParts;
  TxnParticipant participant[TM_MAX_PARTICIPANTS];
  int32_t distributed;
  int32_t allVotesReceived;
  int32_t allAcksReceived;
  int32_t txnInFlight;
  uint8_t state;               // TmTxnState
  int32_t summaryVote;         // TmVote
  PackedDate startTime;
  int32_t thread;
  tmidx idx;
  int32_t endInFlight;
  int32_t endThreadId;
  int32_t vvolFlag;
  int32_t vvolKind;
  int32_t hangFlag;
  PackedDate hangStart;
  int32_t sessionNumber;
  char* volumeName;            // 4097 bytes once registered
  int32_t processBatchCount;
  ConditionHandle batchCondition;
  // The program's own: the same two moments on the program's clock, for
  // arithmetic on them.
  time_t startSeconds;
  int64_t hangStartMs;
};

// A lock: its name, holders and queued requests.
struct TmLockDesc {
  TmLockDesc* next;            // hash slot chain (circular) or free list
  TmLockDesc* prev;
  TmLockHolder* holders;       // null-ended, doubly linked, newest first
  TmLockRequest* requests;     // queue head, first in first out
  uint32_t type;
  uint32_t nameSpace;
  unsigned char* keyP;         // null for a lock without key
  uint16_t keyLen;
  uint16_t holderCount;
  uint16_t waiterCount;
  uint8_t summMode;
  unsigned char keyBuffer[33]; // keys of up to 32 bytes
};

// One grant of a lock to a transaction.
struct TmLockHolder {
  TmLockHolder* lockNext;      // the lock's holder list
  TmLockHolder* lockPrev;
  TmLockHolder* txnNext;       // the transaction's holder list
  TmLockHolder* txnPrev;
  TmLockDesc* lock;
  tmTxnDesc* txnP;
  uint32_t reserved[2];
  uint8_t mode;
  uint8_t shared;              // 1 for isLock and sLock
};

// A queued lock request of a waiting transaction.
struct TmLockRequest {
  TmLockRequest* next;
  TmLockDesc* lock;
  tmTxnDesc* txnP;
  ConditionHandle condition;   // the requesting thread waits on it
  int32_t deadlockVictim;
  int32_t aborted;
  uint8_t mode;
  // The program's own: set when the request was granted, and the holder a
  // conversion request raises (null for a first grant).
  int32_t granted;
  TmLockHolder* convertHolder;
};

// An entry of a wait-for list of the deadlock search.
struct TmWaitFor {
  int32_t inUse;
  tmTxnDesc* txnP;
  TmWaitFor* next;
  TmWaitFor* prev;
  int32_t pooled;              // one of the lock table's 50 entries
};

constexpr int TM_TXN_HASH_SLOTS = 256;
constexpr int TM_LOCK_HASH_SLOTS = 512;
constexpr int TM_WAITFOR_POOL = 50;

// The transaction manager record (anchor slot 8).
struct TMV {
  MutexHandle mutex;           // guards everything below, every descriptor and the lock table
  uint32_t localNodeId;
  int32_t restartLatched;
  ConditionHandle tsnCondition;
  unsigned char restartRecord[TM_RESTART_RECORD_LENGTH];  // image, as written by tmFormat
  uint16_t versId;
  uint16_t recLen;
  Tsn hwmTsn;
  Tsn lastTsn;
  int32_t txnDescCount;
  int32_t txnDescMaxFree;
  tmTxnDesc* freeDescriptors;  // ring
  int32_t txnCount;
  uint32_t hashMask;           // 255
  tmTxnDesc** hashSlots;       // TM_TXN_HASH_SLOTS heads
  // The lock table (empty in the storage agent).
  int32_t lockDescCount;
  int32_t lockDescMaxFree;
  TmLockDesc* freeLockDescs;
  int32_t lockHolderCount;
  int32_t lockHolderMaxFree;
  TmLockHolder* freeLockHolders;
  int32_t lockCount;
  int32_t lockHashSlots;
  TmLockDesc** lockSlots;
  TmWaitFor waitForPool[TM_WAITFOR_POOL];
  Statistic localDuration;
  Statistic distributedDuration;
};

namespace txnmgr {

// The manager record, or null before tmInit.
TMV* Tmv();

// The calls of the vectors of kernel/tm.h (kernel/tm_vectors.cpp), each
// with its empty slot's answer.
int ServerBegin(tmidx* index);
int ServerEnd(uint32_t word0, uint32_t word1, int abort);
int ServerLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
               uint16_t keyLength, int mode, int wait);
void ServerUnLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                  uint16_t keyLength);
int ServerFlushOpQueue(uint32_t word0, uint32_t word1);
// tmLockInOrder through the client's slot: false when the slot is empty.
bool ServerLockInOrder(uint32_t word0, uint32_t word1, const TmLockAsk* asks, int count, int wait, int* refused,
                       int* result);
// tmUnlockInOrder through the client's slot: false when the slot is empty.
bool ServerUnLockInOrder(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count);
int CancelSessionNumber(int32_t number);

// Descriptors (mutex held).
// 1 for a live or free descriptor; TmDescriptorIsLive: 1 for a live one.
int TmDescriptorIsLegal(TMV* tmv, const tmTxnDesc* transaction);
int TmDescriptorIsLive(TMV* tmv, const tmTxnDesc* transaction);
// The live transaction with that TSN (high and low parts), or null.
tmTxnDesc* TmLookup(TMV* tmv, uint32_t high, uint32_t low);
void TmDiscardTxn(TMV* tmv, tmTxnDesc* transaction);
tmTxnDesc* TmGetTxnDesc(TMV* tmv, Tsn tsn);
int TsnCompare(const Tsn& a, const Tsn& b);  // -1, 0, 1 by high, then low
char* TxnText(const tmTxnDesc* transaction, char* buffer);
// The commit callbacks (mutex held, released around each call).
void DoCommitCallbacks(TMV* tmv, tmTxnDesc* transaction);

// Log records and the restart record (server role).
void EncodeLogRecord(const tmTxnDesc* transaction, int type, unsigned char* record);
void EncodeRestartRecord(uint16_t versId, uint16_t recLen, Tsn hwm, unsigned char* record);
// Write the Commit record and force it, or spool the End record; mutex held,
// released around the log calls. 0, or -1 when the log took nothing.
int TmForceCommitRecord(TMV* tmv, tmTxnDesc* transaction);
int TmSpoolEndRecord(TMV* tmv, tmTxnDesc* transaction);

// The calls into the recovery log and the volume manager (the vector of
// tmSetLogVector), replaceable by tests to see what is written.
using LogCalls = TmLogVector;
// Installs `calls` (null: empty slots) and returns the ones in force before.
LogCalls SetLogCalls(const LogCalls* calls);
// The calls in force, every slot filled (an empty one with its answer).
LogCalls Log();

// The lock table (mutex held unless said otherwise).
int TmLockInit(int maxFree, int flag);
void TmReleaseTxnLocks(TMV* tmv, tmTxnDesc* transaction);
// Frees the lock table's descriptors, holders and slots (take-down).
void TmLockTerm(TMV* tmv);
void DispLockHolders(OutputStream* stream, TmLockDesc* lock);
// Shows the transaction's grants (mutex held); to the console without a stream.
void DispTxnLocksLocked(OutputStream* stream, tmTxnDesc* transaction);
int LockCompatible(int a, int b);
extern const int32_t LockCompatibleTable[7][7];
extern const uint8_t LockSummaryTable[7][7];
extern const uint8_t LockNotStrongerTable[7][7];
extern const int32_t IsSharedLockTable[7];
// The mode a holder of `held` has after also asking for `requested`.
int ConversionMode(int held, int requested);
uint32_t HashLock(uint32_t type, uint32_t nameSpace, const unsigned char* key, uint16_t keyLen, int slots);
TmLockDesc* HashFind(TMV* tmv, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLen);
TmLockHolder* TmFindTxnLock(TmLockDesc* lock, tmTxnDesc* transaction);
TmLockRequest* TmFindTxnLockWaiter(TmLockDesc* lock, tmTxnDesc* transaction);
// The deadlock search: 0 none, 6 a cycle in *list, 3 out of memory.
int TmFindDeadlock(TMV* tmv, TmWaitFor** list);
void TmResolveDeadlock(TMV* tmv, TmWaitFor* cycle);
void FreeWaiterList(TMV* tmv, TmWaitFor* list);
// The virtual-volume hang check (takes the mutex itself).
void FindAndResolveVvolDeadlock();
// One pass of the detector's loop as the thread runs it (takes the mutex
// itself): 1 when it found and broke a deadlock.
int DeadlockDetectorPass();

// The detector thread (its period is 300 seconds of the program's clock):
// stopping it (tests, take-down), and whether it runs.
void StopDeadlockDetector();
int DeadlockDetectorRunning();

}  // namespace txnmgr
