// The handlers of the node's verbs that the session loop dispatches to
// (node/node_session.cpp). Each takes the session's loop context, which
// holds the session, the transaction, the policy domain, the update queue
// and the bitfile session, and the verb; it returns 0, a reason code for the
// EndTxn answer, or a negative value when the session is gone.
#pragma once

#include "node/node_int.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"

namespace node {

int BeginVbTxn(NodeLoop* loop, uint32_t code);
int PushEndTxn(SessionDescriptor* session);
int EndBfSession(NodeLoop* loop, tmTxnDesc* transaction);
unsigned char* AllocateNormalizedBuffer();
int SendConfirm(SessionDescriptor* session);

int DoAuthDel(NodeLoop* loop, unsigned char* verb);
int DoAuthQry(NodeLoop* loop, unsigned char* verb);
int DoSchedQry(NodeLoop* loop, unsigned char* verb);
int DoSignOnAsAdmin(NodeLoop* loop, unsigned char* verb);
int DoServerQry(NodeLoop* loop, unsigned char* verb);
int DoServerNodeUpdKey(NodeLoop* loop, unsigned char* verb);
int DoMigrUpd(NodeLoop* loop, unsigned char* verb);
int DoMigrRebind(NodeLoop* loop, unsigned char* verb);
int DoMigrDel(NodeLoop* loop, unsigned char* verb);
int DoMigrQryAll(NodeLoop* loop, unsigned char* verb);
int DoMigrQryItem(NodeLoop* loop, unsigned char* verb);
int DoArchDescQry(NodeLoop* loop, unsigned char* verb);
int DoArchQry(NodeLoop* loop, unsigned char* verb);
int DoBackQry(NodeLoop* loop, unsigned char* verb);
int DoPITReconQry(NodeLoop* loop, unsigned char* verb);
int DoBackQryGroups(NodeLoop* loop, unsigned char* verb);
int DoBackActiveQry(NodeLoop* loop, unsigned char* verb);
int DoRestoreQry(NodeLoop* loop, unsigned char* verb);
int DoCancelRestore(NodeLoop* loop, unsigned char* verb);
int DoArchDel(NodeLoop* loop, unsigned char* verb);
int DoArchUpd(NodeLoop* loop, unsigned char* verb);
int DoBackDel(NodeLoop* loop, unsigned char* verb);
int DoBackRebind(NodeLoop* loop, unsigned char* verb);
int DoBackUpd(NodeLoop* loop, unsigned char* verb);
int DoBackUpdAttr(NodeLoop* loop, unsigned char* verb);
int DoVirtVolDel(NodeLoop* loop, unsigned char* verb);
int DoBackRename(NodeLoop* loop, unsigned char* verb);
int DoBackRenameEnhanced(NodeLoop* loop, unsigned char* verb);
int DoArchRename(NodeLoop* loop, unsigned char* verb);
int DoObjectDel(NodeLoop* loop, unsigned char* verb);
int NdDoOptQry(NodeLoop* loop, unsigned char* verb);
int DoFSAdd(NodeLoop* loop, unsigned char* verb);
int DoFSUpd(NodeLoop* loop, unsigned char* verb);
int DoFSDel(NodeLoop* loop, unsigned char* verb);
int DoObjectDescQry(NodeLoop* loop, unsigned char* verb);
int DoFSObjectSetQry(NodeLoop* loop, unsigned char* verb);
int DoAuthDef(NodeLoop* loop, unsigned char* verb);
int DoAuthDefEnhanced(NodeLoop* loop, unsigned char* verb);
int DoObjectSetQuery(NodeLoop* loop, unsigned char* verb);
int DoBackQryEnhanced(NodeLoop* loop, unsigned char* verb);
int NdDoQryAuthNodes(NodeLoop* loop, unsigned char* verb);
int NdDoRemoteFSQry(NodeLoop* loop, unsigned char* verb);
int NdDoRemoteOpQry(NodeLoop* loop, unsigned char* verb);
int NdDoRemoteOpCancel(NodeLoop* loop, unsigned char* verb);
int DoMigrRtrv(NodeLoop* loop, unsigned char* verb);
int NdDoEventLog(NodeLoop* loop, unsigned char* verb);
int DoAssignGroupLeader(NodeLoop* loop, unsigned char* verb);
int DoAssignToGroup(NodeLoop* loop, unsigned char* verb);
int DoRemoveFromGroup(NodeLoop* loop, unsigned char* verb);
int NdDoRemoteOpInit(NodeLoop* loop, unsigned char* verb);
int NdDoRemoteOpEndDef(NodeLoop* loop, unsigned char* verb);
int NdDoRemoteOpProgress(NodeLoop* loop, unsigned char* verb);
int DoMigrIns(NodeLoop* loop, unsigned char* verb);
int DoArchIns(NodeLoop* loop, unsigned char* verb);
int DoArchMigr(NodeLoop* loop, unsigned char* verb);
int DoBackMigr(NodeLoop* loop, unsigned char* verb);
int DoArchInsNorm(NodeLoop* loop, unsigned char* verb);
int DoNoQueryRestore(NodeLoop* loop, unsigned char* verb);
int DoObjectNQR(NodeLoop* loop, unsigned char* verb);
// The scheduler verbs (node/sched_session.cpp): 0, 1 when the verb names
// another node, -1 when the answer could not be sent (DoQryPending), else
// the central scheduler's result.
int DoQryPending(SessionDescriptor* session, unsigned char* verb);
int DoStartOp(SessionDescriptor* session, unsigned char* verb);
int DoReportResults(SessionDescriptor* session, unsigned char* verb);
// The policy-set query for `nodeName` (and the storage agent `agentName`, or null).
int DoPSQry(NodeLoop* loop, unsigned char* verb, const char* nodeName, const char* agentName);

}  // namespace node
