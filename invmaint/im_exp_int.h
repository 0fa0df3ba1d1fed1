// Inside inventory maintenance: what expiration and the verification of
// its table share.
#pragma once

#include <cstdint>

struct tmTxnDesc;

namespace imx {

// The file-space lock of a deletion: X on a backup file space; for archive
// copies (copy types 2 and 5) the archive lock, the whole node when its
// copies are indexed by description (*indexed 1). 0; 7 the file space is
// being deleted; 17 the lock was refused; 19 another copy type.
int LockFilespace(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int copyType, int* indexed);

// Test-and-set of the anchor's one-expiration-at-a-time flag: 1 when this
// call set it (with `record` as the running record), 0 when a run or a
// verification already holds it or there is no anchor.
int MarkRunning(void* record);
void ClearRunning();

// Called after each committed batch of a file-space deletion with its
// pass (1 the inactive backup versions, 2 the rest) and the objects the
// batch deleted: nothing unless a test set a call (the setter returns the
// one in force before; null removes it).
using FsBatchCommittedCall = void (*)(int pass, int deleted);
FsBatchCommittedCall SetFsBatchCommittedCallForTest(FsBatchCommittedCall call);

// Called by expiration's deletion thread before it begins the transaction
// of a gathering of `count` objects (the scan has read them): nothing
// unless a test set a call (the setter returns the one in force before).
using ExpBatchCall = void (*)(int count);
ExpBatchCall SetExpBatchCallForTest(ExpBatchCall call);

}  // namespace imx
