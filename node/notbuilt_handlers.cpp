// Stand-ins for the handlers of the node's verbs whose families are not
// built yet: each answers reason 1, so that the client's transaction ends
// with vote 2 and never reports success; an insert first reads and discards
// its object's data, and a no-query restore ends the transaction it was
// given, as the loop expects of the real handlers.
#include "kernel/notbuilt.h"
#include "kernel/tm.h"
#include "node/node_handlers.h"
#include "session/sm.h"

namespace node {

namespace {
constexpr int kNotBuilt = 1;
int AbsorbObject(NodeLoop* loop) {
  if (SmBeginRecvData(loop->s) != 0 || SmAbsorbData(loop->s, 2) != 0) return -1;
  return kNotBuilt;
}
int EndRestoreTxn(NodeLoop* loop) {
  if (loop->txn != nullptr) tmAbort(loop->txn);
  loop->txn = nullptr;
  SmClearSessionTxn(loop->s);
  return kNotBuilt;
}
}  // namespace

ZOZ_NOT_BUILT int DoSchedQry(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoSignOnAsAdmin(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoServerQry(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoServerNodeUpdKey(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoMigrUpd(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoMigrRebind(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoMigrDel(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoMigrQryAll(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoArchDel(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoArchUpd(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoBackDel(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoBackRebind(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoBackUpd(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoBackUpdAttr(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoVirtVolDel(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoBackRename(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoBackRenameEnhanced(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoArchRename(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int SmDoOptQry(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoFSObjectSetQry(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoObjectSetQuery(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoMigrRtrv(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int SmDoEventLog(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoAssignGroupLeader(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoAssignToGroup(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoRemoveFromGroup(NodeLoop*, unsigned char*) { return kNotBuilt; }
ZOZ_NOT_BUILT int DoMigrIns(NodeLoop* loop, unsigned char*) { return AbsorbObject(loop); }
ZOZ_NOT_BUILT int DoArchIns(NodeLoop* loop, unsigned char*) { return AbsorbObject(loop); }
ZOZ_NOT_BUILT int DoArchMigr(NodeLoop* loop, unsigned char*) { return AbsorbObject(loop); }
ZOZ_NOT_BUILT int DoBackMigr(NodeLoop* loop, unsigned char*) { return AbsorbObject(loop); }
ZOZ_NOT_BUILT int DoArchInsNorm(NodeLoop* loop, unsigned char*) { return AbsorbObject(loop); }
ZOZ_NOT_BUILT int DoObjectNQR(NodeLoop* loop, unsigned char*) { return EndRestoreTxn(loop); }
ZOZ_NOT_BUILT int DoPSQry(NodeLoop*, unsigned char*, const char*, const char*) { return kNotBuilt; }

}  // namespace node
