// The sink of a no-query restore: a session's sending pass over the
// restore's list, the checkpoint of what it sent when its transaction
// prepares, and the end of its part.
#pragma once

#include <cstdint>

struct RestoreCtl;
struct imTxnDesc;
struct tmTxnDesc;

// Runs the block's sending pass and ends its part of the restore (the row's
// sink count lowered, additional sessions waited for or told): the pass's
// failure, else the final wait's answer, else the list builder's result.
int imRestoreObjects(RestoreCtl* block);
// The session's bookkeeping of a sent or skipped object: the head of the
// block's send queue moves to the front of its sent list.
void imNotifyRestoreObject(RestoreCtl* block);
// Binds a restore's block to the transaction, so that its prepare
// checkpoints what the block sent (inventory/im_txn.cpp): 0 or 19.
int imInitTxn(tmTxnDesc* transaction, void* restoreCtl);

namespace im {
// Objects per batch handed to the session.
constexpr int kNqrBatchObjects = 64;
// The sending pass (0, 14, 19, 21, 24 when the restore's rows are gone, or
// the result of imInitTxn).
int RestoreObjects(RestoreCtl* block);
// Sends the queued descriptors: 0, or 19 when a send fails.
int ProcessBatch(RestoreCtl* block, tmTxnDesc* transaction);
// The checkpoint of a transaction bound to a block (imInitTxn): the rows of
// the sent objects updated or deleted; tmVoteCommit or tmVoteAbort.
int ImNQRPrepareTxn(imTxnDesc* descriptor);
}  // namespace im
