// A client's file-space deletion: the request waits in the session's
// transaction and starts the deletion process when that transaction
// commits; an aborted transaction starts nothing.
#include <cstdio>
#include <cstring>
#include <new>

#include "invmaint/im_maint.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "node/node_int.h"

namespace node {

namespace {

// Belongs to one transaction: the first request creates it, it hangs there as the
// TM_PARTICIPANT_FSDEL anchor, and End frees it. It holds at most eight different file spaces.
struct PendingDeletions {
  FsDeletionRequest request[8];
  int count;
};

// Runs once the transaction has committed, so a failure here can no longer undo the request;
// message 851 reports it.
void Start(const FsDeletionRequest& r) {
  imFSDeletionParms* p = imAllocFSDeletionParms();
  if (p == nullptr) {
    outMsgf(851, r.nodeName);
    return;
  }
  // The node is the signed-on session's, and the file space was looked up
  // as that node's by the handler.
  p->nodeId = r.nodeId;
  std::snprintf(p->nodeName, sizeof p->nodeName, "%s", r.nodeName);
  // Stops at the first zero byte or one short of the field's size, whichever comes first.
  p->fsNameLength = static_cast<int32_t>(strnlen(r.fsName, sizeof p->fsName - 1));
  std::memcpy(p->fsName, r.fsName, static_cast<size_t>(p->fsNameLength));
  std::snprintf(p->displayName, sizeof p->displayName, "%.1043s (fsId=%d)", r.fsName, static_cast<int>(r.fsId));
  p->fsId = r.fsId;
  p->delBackup = r.deleteBackup;
  p->delArchive = r.deleteArchive;
  int32_t process = 0;
  // When the process does not start, the parameter block is still owned here and is freed.
  if (imStartFSDeletion(p, "DELETE FILESPACE", &process, nullptr) != 0) {
    imFreeFSDeletionParms(p);
    outMsgf(851, r.nodeName);
    return;
  }
  outMsgf(801, p->displayName, r.nodeName, static_cast<int>(process));
}

// There is nothing to prepare, so this participant votes for the commit unconditionally.
int Prepare(tmTxnDesc*, void*, int) { return tmVoteCommit; }

// Frees the list for either outcome; a commit first starts one process for each entry.
int End(tmTxnDesc*, void* data, int outcome) {
  auto* pending = static_cast<PendingDeletions*>(data);
  if (outcome == TM_OUTCOME_COMMIT) {
    for (int i = 0; i < pending->count; ++i) Start(pending->request[i]);
  }
  delete pending;
  return 0;
}

}  // namespace

int StartFsDeletionAtCommit(NodeLoop* loop, const FsDeletionRequest& request) {
  if (loop == nullptr || loop->txn == nullptr) return 1;
  auto* pending = static_cast<PendingDeletions*>(tmGetAnchor(TM_PARTICIPANT_FSDEL, loop->txn));
  if (pending == nullptr) {
    pending = new (std::nothrow) PendingDeletions{};
    if (pending == nullptr) return 1;
    if (tmParticipate(TM_PARTICIPANT_FSDEL, loop->txn, pending, Prepare, End) != 0) {
      delete pending;
      return 1;
    }
  }
  // A second request for the same file space adds its flags to the first: backup, then archive,
  // gives one process that deletes both.
  for (int i = 0; i < pending->count; ++i) {
    if (pending->request[i].fsId == request.fsId && pending->request[i].nodeId == request.nodeId) {
      pending->request[i].deleteBackup |= request.deleteBackup;
      pending->request[i].deleteArchive |= request.deleteArchive;
      return 0;
    }
  }
  // The ninth different file space in one transaction is refused with 1.
  if (pending->count == static_cast<int>(sizeof pending->request / sizeof pending->request[0])) return 1;
  pending->request[pending->count++] = request;
  return 0;
}

}  // namespace node
