// ss_txn: the storage services' part of a transaction (the transaction
// descriptor), made of sequential storage's narrow descriptor and what only
// storage services keep: the pools opened, the reservations, the catalogue
// actions and the reading side of the current transfer.
#pragma once

#include "sequential/as_xfer.h"
#include "storage/ss_records.h"

struct ssOpenPool {
  ssOpenPool* next;
  ssPoolDesc* pool;
};

struct ssAllocPool {
  ssAllocPool* next;
  ssPoolDesc* pool;
};

// A catalogue action recorded in a transaction; the payload belongs to the
// recording operation.
struct ssAction {
  ssAction* next;
  ssAction* prev;
  int32_t kind;
  void* payload;
};

// Sequential pools whose attributes one transaction remembers having
// refreshed from the database server (storage agent).
constexpr int SS_TXN_REFRESHED_POOLS = 8;

// The storage services' transaction descriptor: sequential storage's part
// (asXferDesc: the transaction, the session, the transfer's pools, the
// written and the source segments) and what only storage services keep.
static_assert(AS_MAX_SINKS == SS_MAX_SINKS, "sequential storage and storage services count the same destinations");
struct ssTxnDesc : asXferDesc {
  // Identity of the current transfer.
  int32_t serverId;
  HiLo64 segGroupId;
  int32_t callerValue;
  int32_t firstPoolId;
  ssOpenPool* openPools;
  ssAllocPool* cpReservations;
  // The room of the primary destination's written segments (`segs`).
  int32_t maxSegs;
  ssAction* firstAction;
  ssAction* lastAction;
  void* dsTxn;
  // Reading side of the current transfer (retrieve, copy, clone): the
  // source pool's name and further value, and where reading starts
  // (storage/README.md, "Transfers"); its segments and where it ends are
  // sequential storage's part.
  char srcPoolName[SS_POOL_NAME_SIZE];
  int32_t srcPoolValue;
  char sinkPoolName[SS_POOL_NAME_SIZE];
  HiLo64 bytesToSkip;
  int32_t bytesToSkipInFrame;
  // The pools this transaction has looked up through SsFindPoolOfTxn since
  // it began: in the storage agent each is refreshed once a transaction.
  int32_t refreshedPools[SS_TXN_REFRESHED_POOLS];
  int32_t numRefreshedPools;
};

// Storage services take part in the transaction (once): its descriptor, or
// null when memory is short.
ssTxnDesc* SsParticipate(tmTxnDesc* transaction);

// The transaction descriptor of the session's current transfer (null: none).
inline ssTxnDesc* SsCurTxn(const ssSession* session) { return static_cast<ssTxnDesc*>(session->curTxnDesc); }
