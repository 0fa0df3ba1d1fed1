// Whether the objects a query answers lie on sequential media, and where
// their data lie, asked for many objects at once (bitfile/README.md,
// "Retrieval").
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/tm.h"

// The first-aggregate rows of objects as a look-up of their restore orders
// read them a moment before (bfGetRtrvOrders), unlocked as bfIsAuxFiles
// reads them: where `read` (not null) holds every object of a chunk, that
// chunk's rows are taken from it and not asked for again (through the
// storage agent a round trip and a fetch an object fewer). The caller
// clears it before the look-up it keeps it for, so that it holds the rows
// of that one moment only.
struct BfFirstAggregates {
  struct Row {
    uint64_t objId;
    uint64_t aggregate;
    bool found;  // false where the object lies in none (aggregate 0)
  };
  std::vector<Row> rows;  // in the order read
  void Clear() { rows.clear(); }
};

// bfGetRtrvOrder for many objects in turn, as a query answers them, with
// one record `kept` carried from object to object (in and out): before an
// object the record is cleared unless it holds an aggregate's place, and
// after an object whose look-up did not answer 0 it is cleared. orders
// receives count records of BF_RTRV_ORDER_SIZE bytes (the record after each
// object), codes[i] the object's code (0, or 1: no copy, its record zeros).
// The objects' aggregates are read together (through the storage agent a
// round trip for many objects); an object in the aggregate of the record
// is placed from that alone, any other is asked as bfGetRtrvOrder asks.
// 0, or the code of the object *failed (its record and those after it are
// not filled). With `read` (not null), the objects' first-aggregate rows
// this call read are added to it, for a look-up of the same objects right
// after (bfIsAuxFiles) to take instead of reading them again.
int bfGetRtrvOrders(tmTxnDesc* transaction, const uint64_t* objIds, int count, uint8_t* kept, uint8_t* orders,
                    int* codes, int* failed, BfFirstAggregates* read = nullptr);

// bfIsAuxFile for many objects at once, as a query answers them: flags[i]
// 1 when objIds[i] lies in the sequential store, 0 otherwise. The objects'
// aggregates, their locks and the sequential store's test go to the
// database as a few requests for many objects (through the storage agent a
// round trip each), and the answer for an aggregate is kept in `memo` for
// the next call of the same query. 0, or a code: a caller that must know
// which object failed asks them again one by one (bfIsAuxFile).
struct BfAuxMemo {
  uint64_t aggregate = 0;  // 0: nothing kept
  int flag = 0;
};
int bfIsAuxFiles(tmTxnDesc* transaction, const uint64_t* objIds, int count, BfAuxMemo* memo, int* flags,
                 const BfFirstAggregates* read = nullptr);

// The aggregate that holds each of `count` objects, as an unlocked
// retrieve-order look-up finds it first (the first row of the object's
// aggregate rows in key order): aggregates[i] for objIds[i], 0 when the
// object is in none or its row could not be read. The rows go to the
// database as a few requests for many objects (through the storage agent a
// round trip for each TB_FETCH_KEYS_BATCH objects).
void bfGetFirstAggregates(tmTxnDesc* transaction, const uint64_t* objIds, int count, uint64_t* aggregates);
// The look-ahead of a restore of bitfile session `session`: for the next
// `count` objects (their first aggregates from bfGetFirstAggregates, 0 for
// an object in none) the copy each one's retrieve would choose, weighed for
// all of them together in `transaction` (the bitfiles' locks, copy rows,
// damaged marks and segments asked for many together, each volume's state
// once), kept in the session for their retrieve-order look-ups and taken by
// their retrieves, which then read only the chosen copy's rows. Replaces
// the session's earlier choices; a null transaction or a count of 0 only
// drops them. Nothing is kept for an object whose choice the look-ahead
// cannot make as its retrieve would: that one asks alone.
void bfPlanRetrieves(void* session, tmTxnDesc* transaction, const uint64_t* objIds, const uint64_t* aggregates,
                     int count);
// The object whose retrieve (bfRtrv) follows the session's next one, and
// the one after it, or 0: through the storage agent, in a run of
// transactions (smBeginAhead), the locks and open of the one after go
// behind that next retrieve's commit, and the first rows of the one whose
// locks and open went so before; each is answered in the commit's round
// trip.
void bfSetNextRetrieve(void* session, uint64_t objId, uint64_t after);
