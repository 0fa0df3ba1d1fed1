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

}  // namespace imx
