// Stand-in until the server-driven transactions of a restore are built: a
// transaction of a backup-set restore is aborted.
#include "kernel/notbuilt.h"
#include "kernel/tm.h"
#include "node/sf.h"

ZOZ_NOT_BUILT int SmSendEndTxn(SessionDescriptor*, tmTxnDesc* transaction, int) {
  if (transaction != nullptr) tmAbort(transaction);
  return 1;
}
