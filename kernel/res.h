// res: the resource waiter. A thread that waits for something outside its
// control (an answer of the database server or a library manager, a lock a
// storage agent asked for, a condition of a no-query restore) registers
// itself here; the server monitor's check once a minute aborts every waiter
// that has waited longer than its time-out (RESOURCETIMEOUT minutes unless
// the registrant gave another): a waiting session is cancelled, any other
// waiter's abort callback is called. SHOW RESQUEUE lists the waiters.
// Implemented in kernel/resource_waiter.cpp; see kernel/README.md
// ("Resource waiter").
#pragma once

#include <cstdint>

#include "kernel/pk.h"
#include "kernel/tm.h"

struct OutputStream;
struct SessionDescriptor;
struct tmTxnDesc;

// Kinds of waiter.
enum ResWaiterType {
  resWaitNone = 0,       // made by admResUpdate
  resWaitLock = 1,       // a storage agent's lock request on the database-server side
  resWaitSession = 2,    // a session waiting for its peer
  resWaitCondition = 3,  // a local wait on a condition
};

// States of a waiter (resClosed is only shown, never set).
enum ResWaiterState {
  resWaiting = 0,
  resAborted = 1,
  resClosed = 2,
};

// Results of the calls.
enum ResResult {
  RES_OK = 0,
  RES_NO_MEMORY = 13,
  RES_NO_LIST = 14,   // the resource waiter is not initialised (or nothing was named)
  RES_NOT_FOUND = 27,
};

struct admResourceObject;
// Called by the time-out check with the list locked (it must not call the
// resource waiter): 1 when the waiter is to be removed, else it stays listed
// as aborted until its registrant removes it.
typedef int (*admResAbortFunc)(admResourceObject* waiter);

// One waiter. `condition` and `mutex` identify what is waited on (any
// address the registrant chooses, null for none).
struct admResourceObject {
  admResourceObject* next;
  int32_t sessionNumber;    // -1 for a local waiter
  int32_t thread;           // the thread that registered the waiter
  const void* condition;
  const void* mutex;
  admResAbortFunc abortFunc;
  int32_t type;             // ResWaiterType
  PkTime startTime;         // when the wait (re)started
  int32_t timeout;          // minutes
  int32_t state;            // ResWaiterState
  void* registrantData;     // a condition waiter's own data
  Tsn txnSeqNo;             // the waiting transaction; zero for none
  uint32_t lockType;        // the lock waited for (admResUpdate only)
  uint32_t nameSpace;
  unsigned char* resourceName;  // the waiter's own copy of the lock's key, or null
  int32_t nameLength;
  SessionDescriptor* session;   // a session waiter's session
};

// Creates the list (anchor slot 28): 0, or 13 after message 132. A second
// call does nothing.
int admResInit();

// A session waiter (type 2): 0, 13 without memory, 14 without the list.
int admResAddSess(int32_t sessionNumber, const void* condition, const void* mutex, SessionDescriptor* session);
// Removes the first waiter of the session: 0, 27 when there is none, 14.
int admResRemoveSess(int32_t sessionNumber);
// A local waiter (session number -1) of `type`; a time-out above 0 minutes
// replaces RESOURCETIMEOUT: 0, 13, 14.
int admResAddServer(int type, const void* condition, const void* mutex, void* registrantData, int timeout,
                    admResAbortFunc abortFunc);
// A waiter for a transaction of a storage agent's session (no condition,
// mutex or callback): 0, 13; without the list nothing is registered and the
// answer is 0.
int admResAddStaSess(int type, tmTxnDesc* transaction, int32_t sessionNumber);
// Removes the first waiter waiting on `condition` (when not null) or for the
// transaction's TSN; the waiters queued for the same lock start their wait
// again: 0, 27 when there is none, 14 without the list or with both null.
int admResRemove(tmTxnDesc* transaction, const void* condition);
// Updates the waiter of the transaction or condition (a new one of type 0
// when there is none) and starts its wait again: 0, 13, 14.
int admResUpdate(tmTxnDesc* transaction, const void* condition, const void* mutex, admResAbortFunc abortFunc,
                 uint32_t lockType, uint32_t nameSpace, const void* name, int length);
// Removes the waiter of a TSN without aborting it: 0, 27, 14.
int admResRemoveByTsn(uint32_t node, uint32_t high, uint32_t low);
// Removes the waiter of a TSN and aborts it (its session cancelled, or its
// abort callback called without the list locked): 0, 27, 14.
int admResAbortByTsn(uint32_t node, uint32_t high, uint32_t low);
// The waiter's TSN.
Tsn admResGetTxnSeqNo(const admResourceObject* waiter);
// The time-out check of the server monitor: 0, or 14 without the list.
int admResCheckStatus();
// SHOW RESQUEUE and SHOW RESTEST.
void admResShow(OutputStream* stream);
void admResTest(OutputStream* stream);

// The session manager's cancel of a waiting session (message 490, the
// session's waiter removed), through which the time-out check and
// admResAbortByTsn end a session's wait. The session manager fills the
// vector at smInit (a test fills it with a stand-in for the session table);
// the setter copies it (null empties the slot) and returns the one in force
// before. An empty slot answers as without the session manager: 0, nothing
// cancelled.
struct AdmResSessionVector {
  int (*cancelSession)(SessionDescriptor* session);
};
AdmResSessionVector admResSetSessionVector(const AdmResSessionVector* vector);
