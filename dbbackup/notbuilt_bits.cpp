// Stand-ins for the changed-page bits of database backup until backup is
// built. No backup has ever been taken, so no page needs marking: the calls
// do nothing, which is what the real ones do on a database never backed up.
#include "dbbackup/ic.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int icSetBit(tmTxnDesc*, uint32_t, void*) { return 0; }
ZOZ_NOT_BUILT int icSetBitLatched(tmTxnDesc*, uint32_t, void*) { return 0; }
ZOZ_NOT_BUILT void icSetChangedPages(int64_t) {}
