// Stand-ins for the handlers of the node's verbs whose families are not
// built yet: each answers reason 1, so that the client's transaction ends
// with vote 2 and never reports success; a no-query restore ends the
// transaction it was given, as the loop expects of the real handlers.
#include "kernel/notbuilt.h"
#include "kernel/tm.h"
#include "node/node_handlers.h"
#include "session/sm.h"

namespace node {

namespace {
constexpr int kNotBuilt = 1;
int EndRestoreTxn(NodeLoop* loop) {
  if (loop->txn != nullptr) tmAbort(loop->txn);
  loop->txn = nullptr;
  SmClearSessionTxn(loop->s);
  return kNotBuilt;
}
}  // namespace

ZOZ_NOT_BUILT int DoFSObjectSetQry(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoObjectSetQuery(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoObjectNQR(NodeLoop* loop, unsigned char*) { return EndRestoreTxn(loop); }

}  // namespace node
