// Stand-ins until the client node session is built: no insert verb can be
// built or sent, and a transaction of a backup-set restore is aborted.
#include "kernel/notbuilt.h"
#include "kernel/tm.h"
#include "node/sf.h"

ZOZ_NOT_BUILT int CreateBackInsNormEnhanced(SessionDescriptor*, unsigned char*, int*) { return 1; }
ZOZ_NOT_BUILT int UpdateBackInsNorm(SessionDescriptor*, unsigned char*, int*) { return 1; }
ZOZ_NOT_BUILT int UpdateBackInsNormEnhanced(SessionDescriptor*, unsigned char*, int*) { return 1; }
ZOZ_NOT_BUILT int CreateBackInsNorm(SessionDescriptor*, unsigned char*, int*) { return 1; }
ZOZ_NOT_BUILT int UpdateMigrInsNorm(SessionDescriptor*, unsigned char*, int*) { return 1; }
ZOZ_NOT_BUILT int SmSendBackInsNorm(tmTxnDesc*, void*, SessionDescriptor*) { return 1; }
ZOZ_NOT_BUILT int SmSendBackInsNormEnhanced(tmTxnDesc*, void*, SessionDescriptor*) { return 1; }

ZOZ_NOT_BUILT int SmSendEndTxn(SessionDescriptor*, tmTxnDesc* transaction, int) {
  if (transaction != nullptr) tmAbort(transaction);
  return 1;
}
