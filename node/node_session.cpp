// The client node session loop: transaction states, the dispatch table of
// the node's verbs, BeginTxn and EndTxn with their answers, Ping, TimeQry,
// sign-off, the group handler and the routines the handlers share. The
// handlers live in their own files (node/backup_insert.cpp and the others of
// this folder); the end of the session is node/session_end.cpp. See
// node/README.md ("Session loop").
#include <cstring>

#include "bitfile/bf.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_access.h"
#include "inventory/im_backup.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/remote_int.h"
#include "node/nd.h"
#include "table/tb.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

// Null covers both a missing session and one whose loop is not running: NdNodeSession sets nodeCtx
// before its first verb and clears it just before freeing the loop.
NodeLoop* LoopOf(SessionDescriptor* session) {
  return session != nullptr ? static_cast<NodeLoop*>(session->nodeCtx) : nullptr;
}

// The session manager's mutex is held around the abort when there is an anchor; without one the
// abort still happens, only unlocked. Callers must not hold that mutex already. The function does
// not stop the loop, so a caller that wants the loop to end still has to return its own failure
// value.
void AbortSession(SessionDescriptor* s, int reason) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  SmAbortSession(s, reason);
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

void RefuseVerb(SessionDescriptor* s, uint32_t code) {
  outMsgf(444, static_cast<int>(s->sessNum), s->nodeName, s->platform, SmVerbType(code));
  AbortSession(s, SESS_TERM_PROTOCOL_ERROR);
}

// The three header fields and the pushed verb change together under the mutex.
void DropPushedHeader(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  // A pushed verb is forgotten only when a header size goes with it. With objectHeaderSize 0 the
  // pushed verb is something else and stays, so this test must come before the size is cleared on
  // the next line.
  if (s->pushedVerb != 0 && s->objectHeaderSize > 0) s->pushedVerb = 0;
  s->objectHeaderSize = 0;
  s->objectHdrPtr = nullptr;
  s->objectHdrLeft = 0;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

int NodeType(const SessionDescriptor* s) {
  return s->sessType == SM_SESS_SERVER_AS_NODE || s->otherNodeType == ADM_OTHER_NODE_SERVER ? 4 : 0;
}

// Can be called repeatedly: once domainOpen is set it returns 0 without touching the policy
// manager, and `domain` has meaning only while that flag is set. The reason is returned and not
// stored, so each caller decides whether it fails the transaction, as BeginTxnStep does, or only
// the one request.
int OpenDomain(NodeLoop* loop) {
  if (loop->domainOpen) return 0;
  SessionDescriptor* s = loop->s;
  int rc = pmOpenDomain(s->nodeId, &loop->domain);
  if (rc == 0) {
    loop->domainOpen = 1;
    return 0;
  }
  outMsgf(rc == PM_NO_MEMORY ? 529 : 530, static_cast<int>(s->sessNum), s->nodeName, s->platform);
  return rc == PM_NO_MEMORY ? 18 : 1;
}

}  // namespace node

using node::NodeLoop;

namespace {

using namespace node;

constexpr int kEndTxnLength = 6;
constexpr int kEndTxnEnhLength = 28;

// Whether a verb adds to the transaction's object count. C_UNLESS_GROUP counts it only while no
// group is open, so members sent into an open group do not use up the session's limit.
enum Counted : uint8_t { C_NO = 0, C_YES = 1, C_UNLESS_GROUP = 2 };
enum Condition : uint8_t {
  K_NONE = 0,
  K_NO_GROUP = 1,      // no group open
  K_SERVER_NODE = 2,   // node type 4 only
  K_PEER_SERVER = 3,   // peer kind server or forced resynchronisation
  K_SCHEDULER = 4,     // a scheduler session only
};
// What InFailedTxn does with a verb when the transaction already has a reason. F_NONE lets the
// verb run all the same, which beginning, ending and sign-off verbs need. F_ABSORB is for verbs
// whose data follows them and has to be read off the session.
enum Failed : uint8_t { F_NONE = 0, F_SKIP = 1, F_ABSORB = 2, F_END_QUERY = 3, F_STATE3 = 4 };
// What follows the verb: T_OWN goes to OwnStep and the row has no handler; the others go through
// TableStep, which calls the handler and picks the next state from this value.
enum Then : uint8_t {
  T_OWN = 0,     // handled by the loop itself
  T_INSERT = 1,
  T_UPDATE = 2,
  T_QUERY = 3,
  T_FS = 4,
};
// Whether, and when, AdmitVerb calls imNoMarkFsDeletes for the loop's transaction: before the
// object count is checked or after it. With M_AFTER a verb refused for exceeding the count never
// reaches the call; with M_BEFORE it does.
enum NoMark : uint8_t { M_NO = 0, M_AFTER = 1, M_BEFORE = 2 };

// Turns a loop state into its bit, so a row lists its states as a mask. For example S(1) | S(2) is
// 0x06 and admits a verb in ST_TXN_BEGUN and ST_TXN_CHANGED.
constexpr uint8_t S(int a) { return static_cast<uint8_t>(1u << a); }
// Bits 0 to 4, that is each state except ST_END.
constexpr uint8_t kAny = 0x1F;

using Handler = int (*)(NodeLoop*, unsigned char*);

// One verb's rules. A row has a null handler exactly when `then` is T_OWN; TableStep calls the
// handler without testing it, so a new row must keep the two in step. A new T_OWN row also needs a
// case in OwnStep, whose default refuses the verb.
struct VerbRow {
  uint32_t code;
  uint8_t states;
  uint8_t counted;
  uint8_t condition;
  uint8_t failed;
  uint8_t then;
  uint8_t noMark;
  Handler handler;
};

int HandleBackIns(NodeLoop* l, unsigned char* v) { return DoBackIns(l, v); }
// Adapts a routine that wants the session and the transaction to the table's handler signature.
int HandleVerUpd(NodeLoop* l, unsigned char* v) { return SmSetNodePassword(l->s, l->txn, v); }
int HandleFSQry(NodeLoop* l, unsigned char* v) { return DoClientFSQry(l, v); }

// The dispatch table, in code order. Rows handled by the loop itself carry
// no handler.
const VerbRow kVerbs[] = {
    {3, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoAuthDel},
    {4, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoAuthQry},
    {16, kAny, C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {18, S(0), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {19, S(1) | S(2) | S(3) | S(4), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {20, kAny, C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {24, S(0), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {35, S(0), C_NO, K_SCHEDULER, F_NONE, T_OWN, M_NO, nullptr},
    {36, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoSchedQry},
    {39, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoSignOnAsAdmin},
    {43, S(1), C_NO, K_SERVER_NODE, F_END_QUERY, T_QUERY, M_NO, DoServerQry},
    {47, S(1), C_NO, K_PEER_SERVER, F_SKIP, T_UPDATE, M_NO, DoServerNodeUpdKey},
    {48, S(1) | S(2), C_YES, K_NO_GROUP, F_ABSORB, T_INSERT, M_NO, DoMigrIns},
    {49, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoMigrUpd},
    {50, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoMigrRebind},
    {51, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoMigrDel},
    {52, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoMigrQryAll},
    {53, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, node::DoMigrQryItem},
    {55, S(1), C_NO, K_NONE, F_END_QUERY, T_OWN, M_NO, nullptr},
    {60, S(1) | S(2) | S(3) | S(4), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {69, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoArchDescQry},
    {70, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoArchQry},
    {71, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoBackQry},
    {72, S(1), C_NO, K_NONE, F_END_QUERY, T_OWN, M_NO, nullptr},
    {73, S(1), C_NO, K_NONE, F_END_QUERY, T_OWN, M_NO, nullptr},
    {74, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoPITReconQry},
    {78, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoBackQryGroups},
    {83, S(0), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {96, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoBackActiveQry},
    {98, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoRestoreQry},
    {100, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoCancelRestore},
    {136, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoArchDel},
    {137, S(1) | S(2), C_YES, K_NO_GROUP, F_ABSORB, T_INSERT, M_NO, DoArchIns},
    {138, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoArchUpd},
    {139, S(1) | S(2), C_YES, K_NONE, F_ABSORB, T_INSERT, M_NO, DoArchMigr},
    {140, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_AFTER, DoBackDel},
    {141, S(1) | S(2), C_YES, K_NO_GROUP, F_ABSORB, T_INSERT, M_AFTER, HandleBackIns},
    {142, S(1) | S(2), C_YES, K_NONE, F_ABSORB, T_INSERT, M_AFTER, DoBackMigr},
    {144, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_AFTER, DoBackRebind},
    {145, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_AFTER, DoBackUpd},
    {146, S(1) | S(2), C_YES, K_SERVER_NODE, F_ABSORB, T_INSERT, M_NO, DoArchInsNorm},
    {148, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_AFTER, DoBackUpdAttr},
    {149, S(1) | S(2), C_YES, K_SERVER_NODE, F_SKIP, T_UPDATE, M_NO, DoVirtVolDel},
    {150, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_BEFORE, DoBackRename},
    {151, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_AFTER, DoBackRenameEnhanced},
    {152, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoArchRename},
    {154, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_AFTER, DoObjectDel},
    {160, S(1), C_NO, K_NONE, F_END_QUERY, T_OWN, M_NO, nullptr},
    {162, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, NdDoOptQry},
    {176, S(1) | S(3), C_YES, K_NONE, F_STATE3, T_OWN, M_NO, nullptr},
    {177, S(1) | S(3), C_YES, K_NONE, F_STATE3, T_FS, M_AFTER, DoFSUpd},
    {178, S(1) | S(3), C_YES, K_NONE, F_STATE3, T_FS, M_NO, DoFSDel},
    {179, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, HandleFSQry},
    {182, S(0), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {184, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoObjectDescQry},
    {186, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoFSObjectSetQry},
    {193, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoAuthDef},
    {196, S(0), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {198, S(1) | S(2), C_UNLESS_GROUP, K_NONE, F_ABSORB, T_OWN, M_AFTER, nullptr},
    {200, S(1) | S(2), C_YES, K_NONE, F_SKIP, T_UPDATE, M_NO, DoAuthDefEnhanced},
    {218, S(1) | S(2), C_YES, K_NONE, F_ABSORB, T_INSERT, M_NO, HandleVerUpd},
    {224, kAny, C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {5120, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoObjectSetQuery},
    {5632, S(0), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {15872, kAny, C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {16128, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, DoBackQryEnhanced},
    {37120, S(1), C_NO, K_NONE, F_END_QUERY, T_OWN, M_NO, nullptr},
    {131072, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, NdDoQryAuthNodes},
    {131584, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, NdDoRemoteFSQry},
    {132096, S(0), C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {132608, kAny, C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {133120, kAny, C_NO, K_NONE, F_NONE, T_OWN, M_NO, nullptr},
    {133632, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, NdDoRemoteOpQry},
    {135680, S(1), C_NO, K_NONE, F_END_QUERY, T_QUERY, M_NO, NdDoRemoteOpCancel},
};

// A linear search that takes the first match, so a code must appear in one row only. Null means
// that the node loop does not know the verb.
const VerbRow* FindRow(uint32_t code) {
  for (const VerbRow& row : kVerbs)
    if (row.code == code) return &row;
  return nullptr;
}

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

// Sends and flushes, so the answer does not wait in the buffer while the loop blocks on its next
// receive. The flush is skipped when the send failed.
bool Send(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

// Reads and discards the data of an insert of a failed transaction.
int Absorb(SessionDescriptor* s) {
  // The client sends an insert's data whatever the state of the transaction. If it were left
  // unread, the loop would take it for the next verb. A failure of either call is -1, on which
  // InFailedTxn ends the loop.
  if (SmBeginRecvData(s) != 0) return -1;
  return SmAbsorbData(s, 2) != 0 ? -1 : 0;
}

// Begins the transaction for BeginVbTxn. It returns -1 only when no transaction exists afterwards,
// and then the session is aborted and the state is ST_END.
int BeginTxnStep(NodeLoop* loop, uint32_t code) {
  SessionDescriptor* s = loop->s;
  if (loop->state != ST_NO_TXN) {
    RefuseVerb(s, code);
    loop->state = ST_END;
    return -1;
  }
  if (tmBeginNamed(__FILE__, __LINE__, &loop->txn) != 0) {
    OUT_DIAG("Error beginning transaction for session %d.\n", Num(s));
    AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    loop->txn = nullptr;
    loop->state = ST_END;
    return -1;
  }
  SmSetSessionTxn(s);
  char tsn[TM_TSN_TEXT_SIZE] = {};
  TRACE(TR_SESSION, "Session %d has started txn %s.\n", Num(s), tmPrtTid(loop->txn, tsn));
  // From -1 to 0: any value other than -1 tells the end of the session that a transaction is open,
  // and AdmitVerb counts upwards from here.
  loop->objCount = 0;
  // A domain that cannot be opened does not fail the begin. The reason is kept in the loop, the
  // following verbs are handled as in a failed transaction, and the client learns the reason from
  // the EndTxn answer.
  loop->reason = OpenDomain(loop);
  return 0;
}

}  // namespace

namespace node {

// Transaction, date and update queue, in that order, because the queue is created with the other
// two. It returns 0 even when the domain or the queue failed, so a caller must look at
// loop->reason before it does any work. The loop's state is left for the caller to change.
int BeginVbTxn(NodeLoop* loop, uint32_t code) {
  if (BeginTxnStep(loop, code) != 0) return -1;
  LocalDate(&loop->txnDate);
  SessionDescriptor* s = loop->s;
  loop->queue = imCreateUpdateQueue(s->nodeId, s->owner, loop->txn, &loop->txnDate, s);
  // The queue's failure is reported only when there is no earlier reason, so a domain error from
  // BeginTxnStep is not overwritten by 18.
  if (loop->queue == nullptr && loop->reason == 0) {
    outMsgf(529, Num(s), s->nodeName, s->platform);
    loop->reason = 18;
  }
  return 0;
}

int PushEndTxn(SessionDescriptor* s) {
  // Six bytes: length 6, the verb, the magic, then 1 in byte 4. EndTxnStep reads a 2 there as a
  // client that wants the transaction undone, so the 1 lets a query's transaction end normally.
  unsigned char verb[kEndTxnLength] = {0, kEndTxnLength, VERB_EndTxn, SM_VERB_MAGIC, 1, 0};
  return SmPushVerb(s, verb);
}

// Ends the session's bitfile session and, when `txn` is given, aborts that transaction. Without a
// bitfile session it returns at once and aborts nothing, so a caller with an open transaction must
// deal with that case itself. The result is that of the pending object's end, or 0. AdmitVerb
// begins a new bitfile session at the next verb.
int EndBfSession(NodeLoop* loop, tmTxnDesc* txn) {
  SessionDescriptor* s = loop->s;
  if (s->bfSession == nullptr) return 0;
  if (bfTestEndSessRemote(s->bfSession) != 0) return 0;
  int rc = 0;
  // The pending object is finished first, while the bitfile session is still there to end it.
  if (loop->objectPending) {
    rc = DoEndObject(loop);
    loop->objectPending = 0;
  }
  // The counts must be read before bfEndSession. They are added to the loop's totals because one
  // node session may go through several bitfile sessions. Clearing statsPending keeps the same
  // figures from being added twice.
  if (loop->statsPending) {
    int32_t c1 = 0, c2 = 0;
    uint64_t bytes = 0;
    bfGetBitfileStats(s->bfSession, &c1, &c2, &bytes);
    loop->bfCount1 += c1;
    loop->bfCount2 += c2;
    loop->bfBytes += bytes;
    loop->statsPending = 0;
  }
  if (txn != nullptr) tmAbort(txn);
  bfEndSession(s->bfSession);
  s->bfSession = nullptr;
  s->mediaState = SM_MEDIA_NONE;
  return rc;
}

unsigned char* AllocateNormalizedBuffer() {
  auto* buffer = static_cast<unsigned char*>(PK_ALLOC(NH_NORM_BUFFER_SIZE));
  if (buffer != nullptr) std::memset(buffer, 0, NH_NORM_BUFFER_SIZE);
  return buffer;
}

// Asks the client to confirm and waits for its answer. The result is the response's byte 4, 0 to
// 255, so -1 cannot be mistaken for an answer. The wait takes the very next verb: anything but a
// ConfirmResp of sufficient length gives message 444 and -1, and that verb is not put back.
int SendConfirm(SessionDescriptor* s) {
  unsigned char confirm[4] = {0, 4, VERB_Confirm, SM_VERB_MAGIC};
  if (!Send(s, confirm)) return -1;
  unsigned char* answer = SmRecvVerb(s);
  if (answer == nullptr) return -1;
  uint32_t code = SmGetVerbCode(answer);
  if (code != VERB_ConfirmResp || SmGetVerbLength(answer) < SM_CONFIRM_RESP_LENGTH) {
    outMsgf(444, Num(s), s->nodeName, s->platform, SmVerbType(code));
    return -1;
  }
  return answer[4];
}


namespace {

// One inventory result with the reason for the EndTxn answer, and the message number (0 none) and
// diagnostic (null none) that go with it.
struct InvRow {
  int result, reason, message;
  const char* diagnostic;
};
// The last two rows are the current protocol's alone (kLegacyInventoryRows).
const InvRow kInventoryResults[] = {
    {0, 0, 0, nullptr},
    {2, 24, 501, nullptr},
    {7, 20, 531, nullptr},
    {8, 2, 0, nullptr},
    {9, 31, 0, nullptr},
    {11, 4, 0, nullptr},
    {15, 16, 526, nullptr},
    {16, 17, 527, nullptr},
    {22, 32, 0, "Duplicate object encountered during import or rename.\n"},
    {27, 44, 0, "Insert of delta object failed, base file with matching recognition token not found on server.\n"},
    {28, 45, 0, nullptr},
    {33, 237, 0, nullptr},
    {36, 15, 0, nullptr},
};
// The legacy session searches the first 11 of the 13 rows, so the order of the table matters: a
// row inserted among the first 11 would push result 28 out of the legacy part.
constexpr int kLegacyInventoryRows = 11;

}  // namespace

// Looks the result up in kInventoryResults, and falls back to message 530 and reason 1 for a
// result without a row. For example result 33 gives 237 in the current protocol, but with `legacy`
// the search stops after result 28, so the same 33 gives message 530 and reason 1.
int InventoryResultReason(SessionDescriptor* s, int rc, bool legacy) {
  int rows = legacy ? kLegacyInventoryRows : static_cast<int>(sizeof kInventoryResults / sizeof kInventoryResults[0]);
  for (int i = 0; i < rows; ++i) {
    const InvRow& row = kInventoryResults[i];
    if (row.result != rc) continue;
    if (row.message != 0) outMsgf(row.message, Num(s), s->nodeName, s->platform);
    if (row.diagnostic != nullptr) OUT_DIAG("%s", row.diagnostic);
    return row.reason;
  }
  outMsgf(530, Num(s), s->nodeName, s->platform);
  return 1;
}

}  // namespace node

// ---------------------------------------------------------------------------
// Delta marking
// ---------------------------------------------------------------------------

int NdSetDeltaStored(SessionDescriptor* s, tmTxnDesc* transaction, const char* nodeName) {
  // Lock conflict and lack of space get reasons of their own, 16 and 17, and no message here;
  // other failures are reported and become 1.
  int rc = admSetDeltaStored(transaction, nodeName);
  if (rc == 0) return 0;
  if (rc == ADM_NODE_LOCK_CONFLICT) return 16;
  if (rc == ADM_NODE_NO_SPACE) return 17;
  OUT_DIAG("Result code %d from admSetDeltaStored.~", rc);
  outMsgf(530, Num(s), s->nodeName, s->platform);
  return 1;
}

// Marks the node as holding delta objects in a transaction of its own, so the mark is committed
// whatever becomes of the session's transaction. It never returns 0: success is 5, and a failure
// is the reason from NdSetDeltaStored or 1.
int NdHandleUnexpectedDelta(SessionDescriptor* s, const char* nodeName) {
  outMsgf(536, Num(s), nodeName, s->platform);
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction for session %d.~", Num(s));
    return 1;
  }
  char tsn[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(txn, tsn);
  int rc = NdSetDeltaStored(s, txn, nodeName);
  if (rc != 0) {
    tmAbort(txn);
    return rc;
  }
  rc = tmEnd(txn);
  if (rc == 0) {
    // Set only after the commit succeeded, so the session never claims a mark that was rolled
    // back.
    s->subfileStored = 1;
    return 5;
  }
  if (rc == TM_ABORTED)
    outMsgf(532, __FILE__, __LINE__, tsn, Num(s), s->nodeName, s->platform);
  else
    outMsgf(107, __FILE__, __LINE__, tsn);
  return 1;
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

namespace {

// Resets the group fields of the loop and the copies in the session. The loop's groupType stays,
// and GroupStep overwrites it with each group verb. It must run after the EndTxn answer is built,
// since that answer carries groupId.
void ClearGroup(NodeLoop* loop) {
  loop->groupOpen = loop->leaderPending = loop->reportGroup = 0;
  loop->groupId = 0;
  loop->groupFsId = 0;
  loop->s->groupType = 0;
  loop->s->groupLeaderId = 0;
}

// EndTxn and EndTxnEnhanced: false when the loop ends.
bool EndTxnStep(NodeLoop* loop, const unsigned char* verb, uint32_t code) {
  SessionDescriptor* s = loop->s;
  // Taken at the start because ClearGroup resets the flag. A transaction that created a group is
  // answered in the enhanced form even if the client sent the plain EndTxn.
  bool report = loop->reportGroup != 0;
  bool enhanced = code == VERB_EndTxnEnhanced;
  if (loop->retrieveGroup) {
    bfEndRetrieveGroup(s->bfSession);
    loop->retrieveGroup = 0;
  }
  bool clientOrCrc = false;
  // The length is tested before byte 4 is read, so a verb of only four bytes counts as a wish to
  // commit.
  if (SmGetVerbLength(verb) > 4 && verb[4] == 2) {
    loop->reason = 3;
    clientOrCrc = true;
  }
  // A CRC failure replaces any earlier reason, including the client's own 3. Message 1855 appears
  // once for the loop, since crcMsgIssued is not reset here, while crcFailed is cleared so that
  // the next transaction starts without it.
  if ((s->crcMode == SM_CRC_DATAONLY || s->crcMode == SM_CRC_ALL) && s->crcFailed != 0) {
    TRACE(TR_CRCVAL, "Setting CRC failure for session %d(%s).\n", Num(s), s->nodeName);
    if (!loop->crcMsgIssued) outMsgf(1855, s->nodeName, Num(s));
    loop->crcMsgIssued = 1;
    s->crcFailed = 0;
    loop->reason = 236;
    clientOrCrc = true;
  }
  bool failedBefore = loop->reason != 0;
  // From here each step runs only while the reason is still 0: end the last object, mark the node
  // for delta objects, then apply the queued inventory changes. A failure in one of them skips the
  // rest and leads to the abort below.
  if (loop->reason == 0 && loop->objectPending && s->bfSession != nullptr) {
    loop->reason = DoEndObject(loop);
    loop->objectPending = 0;
  }
  if (loop->reason == 0 && loop->deltaFlag) loop->reason = NdSetDeltaStored(s, loop->txn, s->nodeName);
  if (loop->reason == 0 && loop->queue != nullptr) {
    // The group's type and id are copied to the session just before imUpdateInventory, which is
    // given the session.
    s->groupType = loop->groupType;
    s->groupLeaderId = loop->groupId;
    loop->reason = node::InventoryResultReason(s, imUpdateInventory(loop->queue, s, nullptr), false);
  }
  // A negative result must not reach the answer, where the reason is stored as an unsigned byte or
  // 16-bit value.
  if (loop->reason < 0) loop->reason = 1;
  if (loop->txn != nullptr) {
    if (loop->reason == 0 && !failedBefore) {
      char tsn[TM_TSN_TEXT_SIZE] = {};
      // The id's text is made before tmEnd because the messages after it need it when the
      // transaction is already over.
      tmPrtTid(loop->txn, tsn);
      int rc = tmEnd(loop->txn);
      if (rc == 0) {
        // The session learns that delta objects are stored only once the transaction that marked
        // the node has committed.
        if (loop->deltaFlag) s->subfileStored = 1;
      } else if (rc == TM_ABORTED) {
        outMsgf(532, __FILE__, __LINE__, tsn, Num(s), s->nodeName, s->platform);
        loop->reason = 1;
      } else {
        outMsgf(107, __FILE__, __LINE__, tsn);
        loop->reason = 1;
      }
    } else {
      // When the client or the CRC check failed the transaction, the steps above were skipped, so
      // an object still pending is ended here, before the abort. Its result is ignored because the
      // transaction is being undone anyway.
      if (clientOrCrc && loop->objectPending && s->bfSession != nullptr) DoEndObject(loop);
      tmAbort(loop->txn);
    }
  }
  loop->txn = nullptr;
  imDestroyUpdateQueue(&loop->queue);
  loop->txnOption = 0;
  SmClearSessionTxn(s);
  // Back to "no transaction", so the end of the session does not try to abort this one again.
  loop->objCount = -1;
  loop->objectPending = 0;
  loop->deltaFlag = 0;
  int reason = loop->reason;
  unsigned char answer[kEndTxnEnhLength] = {};
  answer[2] = VERB_EndTxn;
  // 1 when committed, 2 when not; the reason follows from byte 5 on. A commit is thus 1 with
  // reason 0, and a CRC failure is 2 with reason 236, which still fits the plain answer's single
  // byte.
  answer[4] = reason == 0 ? 1 : 2;
  if (!report && !enhanced) {
    answer[1] = kEndTxnLength;
    answer[5] = static_cast<unsigned char>(reason);
  } else {
    answer[1] = kEndTxnEnhLength;
    answer[2] = VERB_EndTxnEnhanced;
    SetTwo(answer + 5, static_cast<uint32_t>(reason));
    answer[7] = 1;
    // Bytes 12 and 13: the 16-bit value 1 (node/README.md).
    SetTwo(answer + 12, 1);
    // The 64-bit group id goes out as two halves, the high one first. Id 0x100000005 is sent as 1
    // and 5.
    SetFour(answer + 14, static_cast<uint32_t>(loop->groupId >> 32));
    SetFour(answer + 18, static_cast<uint32_t>(loop->groupId));
    if (report)
      TRACE(TR_GROUP, "Transaction Created Group %d.%d\n", static_cast<int>(loop->groupId >> 32),
            static_cast<int>(loop->groupId));
  }
  ClearGroup(loop);
  // Cleared only after the reason was copied into the answer; a reason left here would fail the
  // next transaction's verbs.
  loop->reason = 0;
  if (!Send(s, answer)) return false;
  // The client still gets its answer for lack of memory, but the loop then ends.
  if (reason == 18) {
    outMsgf(529, Num(s), s->nodeName, s->platform);
    return false;
  }
  loop->state = ST_NO_TXN;
  return true;
}

// Ends a query's transaction for the client. The pushed EndTxn is the next verb the loop takes,
// and EndTxnStep then commits or aborts by loop->reason and sends the answer. The caller must
// therefore set the reason before coming here.
bool PushEnd(NodeLoop* loop) {
  if (PushEndTxn(loop->s) != 0) return false;
  loop->state = ST_QUERY_DONE;
  return true;
}

// GroupHandler: false when the loop ends.
bool GroupStep(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  // The fields read below reach up to byte 23 (the low half of the group id at 20), so one check
  // covers all actions.
  if (length < 24) {
    RefuseVerb(s, VERB_GroupHandler);
    return false;
  }
  int action = static_cast<int16_t>(GetTwo(verb + 12));
  loop->groupType = verb[14];
  TRACE(TR_GROUP, "Group Handler performing action %d for type %d.\n", action, loop->groupType);
  auto refuse = [&](const char* diagnostic) {
    RefuseVerb(s, VERB_GroupHandler);
    if (diagnostic != nullptr) OUT_DIAG("%s", diagnostic);
    return false;
  };
  switch (action) {
    case 1:
    case 2:
      // Actions 1 and 2 both start a group and need that none is open. Action 1 also waits for a
      // leader and has the new id reported in the EndTxn answer; action 2 does neither, but moves
      // the transaction to ST_TXN_CHANGED. The group is opened only when the leader was assigned,
      // and in a failed transaction nothing is assigned.
      if (loop->groupOpen) return refuse(nullptr);
      if (loop->groupType != 2) return refuse("Invalid group type.~");
      if (loop->reason == 0) {
        loop->reason = DoAssignGroupLeader(loop, verb);
        if (loop->reason == 0) {
          loop->groupOpen = 1;
          loop->leaderPending = action == 1;
          loop->reportGroup = action == 1;
          loop->groupFsId = 0;
        }
      }
      if (action == 2) loop->state = ST_TXN_CHANGED;
      return true;
    case 3:
      if (!loop->groupOpen) return refuse(nullptr);
      loop->leaderPending = 1;
      return true;
    // Opens an existing group for adding members. The id from the client is used only after it
    // resolves to an object in this transaction and a group with that id exists in the object's
    // file space for the session's node. Otherwise the transaction fails with reason 237, but the
    // session goes on.
    case 4: {
      if (loop->groupOpen) return refuse(nullptr);
      if (loop->reason != 0) return true;
      uint64_t id = (static_cast<uint64_t>(GetFour(verb + 16)) << 32) | GetFour(verb + 20);
      int32_t fsId = 0;
      int copyType = 0;
      // Without a transaction there is nothing to resolve the id in; the 1 takes the same path as
      // an unknown group.
      int rc = loop->txn != nullptr
                   ? imResolveObject(loop->txn, id, &copyType, nullptr, nullptr, nullptr, nullptr, 0, &fsId)
                   : 1;
      // imGroupExists answers 1 when the group exists.
      if (rc == 0) rc = imGroupExists(loop->txn, s->nodeId, fsId, id) == 1 ? 0 : 1;
      if (rc != 0) {
        OUT_DIAG("Session %d: Invalid Group Id %d,%d for ADD function\n", Num(s), static_cast<int>(id >> 32),
                 static_cast<int>(id));
        loop->reason = 237;
        return true;
      }
      loop->groupId = id;
      loop->groupFsId = fsId;
      loop->groupOpen = 1;
      loop->leaderPending = loop->reportGroup = 0;
      return true;
    }
    case 5:
      loop->reason = DoAssignToGroup(loop, verb);
      if (loop->reason != 0) TRACE(TR_GROUP, "Error in assigning new members to a group.\n");
      return true;
    case 6:
      loop->reason = DoRemoveFromGroup(loop, verb);
      if (loop->reason != 0) TRACE(TR_GROUP, "Error in removing members from a group.\n");
      return true;
    default:
      OUT_DIAG("Invalid group handler action.~");
      return refuse(nullptr);
  }
}

// Copies a name field of a policy-set query into `out` (65 bytes): false
// when it does not fit in 64 characters or leaves the verb.
bool CopyName(const unsigned char* verb, uint32_t length, uint32_t pair, uint32_t area, char* out) {
  // An empty field is a success with an empty name. The limit of 64 leaves the last of the 65
  // bytes for the terminator. With `area` 8, an offset of 4 and a size of 10, the verb must have
  // at least 22 bytes.
  out[0] = '\0';
  if (pair + 4 > length) return false;
  uint32_t offset = GetTwo(verb + pair), size = GetTwo(verb + pair + 2);
  if (size == 0) return true;
  if (size > 64 || area + offset + size > length) return false;
  std::memcpy(out, verb + area + offset, size);
  out[size] = '\0';
  return true;
}

// PSQry and PSQry Enhanced; false when the loop ends.
bool PsQryStep(NodeLoop* loop, unsigned char* verb, uint32_t code) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  char nodeName[65], agent[65];
  // The two forms differ in where their pairs and variable area lie: pair at 4 and area at 8 for
  // the plain query; pairs at 13 and 17 and area at 37 for the enhanced one, which also names an
  // agent. `agent` is read below only when `ok` is true.
  bool ok = code == VERB_PSQry ? CopyName(verb, length, 4, 8, nodeName)
                               : CopyName(verb, length, 13, 37, nodeName) && CopyName(verb, length, 17, 37, agent);
  if (code == VERB_PSQry) agent[0] = '\0';
  int result = 0;
  if (!ok) {
    result = 39;
  } else {
    // A query for the session's own node closes and reopens the domain first, so the session goes
    // on with a newly opened one. If the reopening fails, its reason answers the query and DoPSQry
    // is not called.
    if (std::strcmp(nodeName, s->nodeName) == 0 && loop->domainOpen) {
      pmCloseDomain(loop->domain);
      loop->domainOpen = 0;
      result = OpenDomain(loop);
    }
    if (result == 0) result = DoPSQry(loop, verb, nodeName, agent[0] != '\0' ? agent : nullptr);
  }
  if (result < 0) return false;
  loop->reason = result;
  return PushEnd(loop);
}

// The answer of a no-query restore: false when the loop ends.
bool NoQueryRestoreStep(NodeLoop* loop, unsigned char* verb, uint32_t code) {
  SessionDescriptor* s = loop->s;
  // This verb arrives outside a transaction and begins its own. The state stays ST_NO_TXN
  // throughout, so no EndTxn follows and the answer below closes the exchange.
  if (BeginVbTxn(loop, code) != 0) return false;
  bool object = code == VERB_ObjectNoQueryRestore;
  loop->retrieveGroup = 1;
  if (!object) {
    s->restoreActive = 1;
    s->backupSetTxn = loop->txn;
  }
  int reason = loop->reason;
  // With an earlier reason no handler runs, and the transaction is aborted here. Once a handler
  // has been called, this function only forgets the transaction, so ending it is the handler's
  // task on success and on failure.
  if (reason == 0) {
    reason = object ? DoObjectNQR(loop, verb) : DoNoQueryRestore(loop, verb);
  } else {
    tmAbort(loop->txn);
    SmClearSessionTxn(s);
  }
  loop->txn = nullptr;
  imDestroyUpdateQueue(&loop->queue);
  // Back to -1 by hand, since EndTxnStep does not run for this verb.
  loop->objCount = -1;
  loop->reason = 0;
  if (!object) {
    s->restoreActive = 0;
    s->backupSetTxn = nullptr;
  }
  if (reason < 0) return false;
  unsigned char answer[29] = {};
  // The object form is an extended verb: the mark in byte 2, the code at 4, the length 29 at 8 and
  // the reason in byte 12. The other form is a short verb of 5 bytes with the reason in byte 4.
  if (object) {
    answer[2] = SM_VERB_EXTENDED_MARK;
    SetFour(answer + 4, VERB_EndObjectNoQueryRestore);
    SetFour(answer + 8, 29);
    answer[12] = static_cast<unsigned char>(reason);
  } else {
    answer[1] = 5;
    answer[2] = VERB_EndNoQueryRestore;
    answer[4] = static_cast<unsigned char>(reason);
  }
  if (!Send(s, answer)) return false;
  return EndBfSession(loop, nullptr) == 0;
}

// Begins the session's bitfile session: false when none could begin.
bool EnsureBitfileSession(NodeLoop* loop) {
  SessionDescriptor* s = loop->s;
  if (s->bfSession != nullptr) return true;
  if (bfBeginSession(6, &s->bfSession) != 0) {
    s->bfSession = nullptr;
    AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    return false;
  }
  bfSetSessionId(s->bfSession, s->sessNum);
  // A session without aggregation passes a size of zero, whatever aggregateSize holds.
  bfSetAggregateSize(s->bfSession, s->aggregation != 0 ? s->aggregateSize : HiLo64{});
  bfSetKeepMP(s->bfSession, s->keepMountPoint);
  bfRegisterEventFunc(s->bfSession, SmMediaEvent, s);
  bfRegisterMountCountFunc(s->bfSession, s);
  // Both flags describe the bitfile session, so a new one starts without a pending object or
  // uncollected counts.
  loop->objectPending = 0;
  loop->statsPending = 0;
  return true;
}

// A NAS node may not store by these plain inserts at all. An ObjRtrv or BackInsEnhanced is let
// through only in remoteMode 1, that is after a successful RemoteOpInit. The remote operation then
// moves the mode to 2, so a second such verb is refused until RemoteOpEndDef sets it back to 0.
bool RefusedForNas(const NodeLoop* loop, uint32_t code) {
  switch (code) {
    case VERB_MigrIns:
    case VERB_ArchIns:
    case VERB_ArchMigr:
    case VERB_BackIns:
    case VERB_BackMigr:
    case VERB_ArchInsNorm:
      return true;
    case VERB_ObjRtrv:
    case VERB_BackInsEnhanced:
      return loop->remoteMode != 1;
    default:
      return false;
  }
}

bool ConditionHolds(const NodeLoop* loop, const VerbRow& row) {
  const SessionDescriptor* s = loop->s;
  switch (row.condition) {
    case K_NO_GROUP: return !loop->groupOpen;
    case K_SERVER_NODE: return NodeType(s) == 4;
    case K_PEER_SERVER: return s->clientKind == SM_CLIENT_SERVER || s->verifyResult == 2;
    case K_SCHEDULER: return s->sessType == SM_SESS_NODE_SCHED;
    default: return true;
  }
}

// BeginTxn and BeginTxn Enhanced (with the aggregate size and the
// transaction's option).
bool BeginTxnStep(NodeLoop* loop, unsigned char* verb, uint32_t code) {
  SessionDescriptor* s = loop->s;
  if (BeginVbTxn(loop, code) != 0) return false;
  // 13 bytes are needed because the option is byte 12. A shorter verb still begins the
  // transaction, with the option left at 0. A size of zero leaves the session's aggregate size as
  // it was.
  if (code == VERB_BeginTxnEnhanced && SmGetVerbLength(verb) >= 13) {
    HiLo64 size{GetFour(verb + 8), GetFour(verb + 4)};
    if (size.hi != 0 || size.lo != 0) {
      s->aggregateSize = size;
      char tsn[TM_TSN_TEXT_SIZE] = {};
      TRACE(TR_SESSION, "Session %d txn %s. has aggregate size %x.%x.\n", Num(s), tmPrtTid(loop->txn, tsn), size.hi,
            size.lo);
    }
    loop->txnOption = verb[12];
  }
  if (s->sessType == SM_SESS_SERVER_AS_NODE && NodeType(s) == 4)
    tmRegisterVVolTxn(loop->txn, 1, "SESSIN", static_cast<int32_t>(s->sessNum));
  loop->state = ST_TXN_BEGUN;
  return true;
}

bool TimeQryStep(SessionDescriptor* s) {
  // 18 bytes: a 4-byte header and two 7-byte network dates, local time at 4 and GMT at 11. Both
  // come from one call, so they describe the same moment.
  unsigned char answer[18] = {0, 18, VERB_TimeQryResp, SM_VERB_MAGIC};
  PackedDate local, gmt;
  LocalAndGmtDate(&local, &gmt);
  SmConvertToNetDate(local, answer + 4);
  SmConvertToNetDate(gmt, answer + 11);
  return Send(s, answer);
}

// SignOff Enhanced: answered and flushed, then the loop ends.
bool SignOffEnhancedStep(NodeLoop* loop) {
  SessionDescriptor* s = loop->s;
  unsigned char answer[6] = {0, 6, VERB_SignOffEnhanced, SM_VERB_MAGIC, 1, 2};
  // Failures are only traced, because the loop ends in any case.
  if (SmSendVerb(s, answer) != 0) TRACE(TR_SESSION, "Error sending signOffEnhanced response for session %d.\n", Num(s));
  if (SmFlushVerb(s) != 0) TRACE(TR_SESSION, "Error flushing verb buffer for session %d.\n", Num(s));
  pkDelayThread(500);
  loop->state = ST_END;
  return false;
}

bool MigrRtrvStep(NodeLoop* loop, unsigned char* verb) {
  loop->retrieveGroup = 1;
  // The handler is skipped when there already is a reason, and that reason goes on to the answer.
  int rc = loop->reason == 0 ? DoMigrRtrv(loop, verb) : loop->reason;
  if (rc < 0) return false;
  loop->reason = rc;
  bool ok = PushEnd(loop);
  EndBfSession(loop, nullptr);
  return ok;
}

// ObjRtrv and ObjRtrv Partial, from this server or through a remote
// operation.
bool ObjRtrvStep(NodeLoop* loop, unsigned char* verb, uint32_t code) {
  SessionDescriptor* s = loop->s;
  // Set at each retrieve, so a partial one does not influence the next full one.
  s->sendPartialData = code == VERB_ObjRtrvPartial ? 1 : 0;
  // The remote branch does not push an EndTxn: the transaction stays open for the client. A
  // failure ends the remote operation's active state but not the loop, and its reason fails the
  // transaction.
  if (loop->remoteActive && code == VERB_ObjRtrv) {
    int rc = NdDoRemoteRtrv(loop, verb);
    if (rc < 0) return false;
    if (rc != 0) loop->remoteActive = 0;
    else loop->remoteMode = 2;
    loop->reason = rc;
    return true;
  }
  loop->retrieveGroup = 1;
  int rc = NdDoObjRtrv(s, loop->txn, verb, 1);
  if (rc < 0) return false;
  loop->reason = rc;
  return PushEnd(loop);
}

// FSAdd; a NAS node adds only file spaces of its own type.
bool FsAddStep(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  int reason = 0;
  if (s->nasFlag != 0) {
    uint32_t length = SmGetVerbLength(verb);
    // The pair at bytes 12 to 15 gives offset and size of a field in the area at 35, and the type
    // is byte 10 of that field. The field therefore needs 11 bytes: with offset 0 the verb must
    // have at least 46 and the type is byte 45. Anything shorter gives -1, which is refused with
    // reason 47 like any other wrong type.
    uint32_t offset = length >= 16 ? GetTwo(verb + 12) : 0, size = length >= 16 ? GetTwo(verb + 14) : 0;
    int type = size >= 11 && 35 + offset + size <= length ? verb[35 + offset + 10] : -1;
    if (type != 45) {
      TRACE(TR_SESSION, "FSAdd Verb received for NAS node with invalid FileSpace Type (%d).\n", type);
      reason = 47;
    }
  }
  if (reason == 0) reason = DoFSAdd(loop, verb);
  loop->reason = reason < 0 ? 1 : reason;
  loop->state = ST_FS_TXN;
  return true;
}

// BackIns Enhanced, here or through a remote operation.
bool BackInsEnhancedStep(NodeLoop* loop, unsigned char* verb) {
  // As in ObjRtrvStep, an active remote operation takes the insert. If the session is gone, the
  // remote operation is ended before the loop.
  if (loop->remoteActive) {
    int rc = NdDoRemoteBackIns(loop, verb);
    if (rc < 0) {
      EndRemoteOp(loop);
      return false;
    }
    if (rc != 0) loop->remoteActive = 0;
    else loop->remoteMode = 2;
    loop->reason = rc;
    loop->state = ST_TXN_CHANGED;
    return true;
  }
  // Set before the insert runs, so EndBfSession collects the counts even when the insert fails.
  loop->statsPending = 1;
  int rc = DoBackInsEnhanced(loop, verb);
  if (rc < 0) return false;
  loop->reason = rc;
  loop->state = ST_TXN_CHANGED;
  return true;
}

// First step of a remote operation, whose remoteMode goes 0, 1 (defined), 2 (its insert or
// retrieve was taken) and back to 0 at RemoteOpEndDef. It is refused while another is under way,
// and for a node that is not NAS unless byte 14 is 3. A positive result keeps the mode at 0 and
// the loop running.
bool RemoteOpInitStep(NodeLoop* loop, unsigned char* verb, uint32_t code) {
  loop->remoteActive = 0;
  bool serverFree = SmGetVerbLength(verb) > 14 && verb[14] == 3;
  if (loop->remoteMode != 0 || (loop->s->nasFlag == 0 && !serverFree)) {
    RefuseVerb(loop->s, code);
    return false;
  }
  int rc = NdDoRemoteOpInit(loop, verb);
  if (rc < 0) return false;
  if (rc == 0) loop->remoteMode = 1, loop->remoteActive = 1;
  return true;
}

bool RemoteOpEndDefStep(NodeLoop* loop, unsigned char* verb, uint32_t code) {
  if (!loop->remoteActive || loop->remoteMode != 2) {
    RefuseVerb(loop->s, code);
    loop->remoteActive = 0;
    return true;
  }
  int rc = NdDoRemoteOpEndDef(loop, verb);
  loop->remoteActive = 0;
  if (rc < 0) return false;
  // NdNodeSession starts with a result of 1; this is where the loop's own steps turn it into 0. On
  // a positive result the mode stays 2.
  if (rc == 0) loop->result = 0, loop->remoteMode = 0;
  return true;
}

// The verbs the table hands to their own steps: false when the loop ends.
bool OwnStep(NodeLoop* loop, unsigned char* verb, uint32_t code) {
  SessionDescriptor* s = loop->s;
  switch (code) {
    case VERB_BeginTxn:
    case VERB_BeginTxnEnhanced:
      return BeginTxnStep(loop, verb, code);
    case VERB_EndTxn:
    case VERB_EndTxnEnhanced:
      return EndTxnStep(loop, verb, code);
    case VERB_Ping: {
      unsigned char answer[4] = {0, 4, VERB_Ping, SM_VERB_MAGIC};
      return Send(s, answer);
    }
    case VERB_TimeQry:
      return TimeQryStep(s);
    case VERB_SignOff:
      loop->state = ST_END;
      return false;
    case VERB_SignOffEnhanced:
      return SignOffEnhancedStep(loop);
    case VERB_CSResults:
      // The verb is put back and the loop ends, leaving it for whoever receives on the session
      // next.
      if (SmPushVerb(s, verb) != 0) AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
      return false;
    case VERB_EventLog: {
      int rc = OpenDomain(loop);
      // The domain's reason fails a transaction only if one is open and has not failed yet;
      // outside a transaction the event is handled all the same.
      if (rc != 0 && loop->txn != nullptr && loop->reason == 0) loop->reason = rc;
      return NdDoEventLog(loop, verb) != 18;
    }
    case VERB_MigrRtrv:
      return MigrRtrvStep(loop, verb);
    case VERB_ObjRtrv:
    case VERB_ObjRtrvPartial:
      return ObjRtrvStep(loop, verb, code);
    case VERB_NoQueryRestore:
    case VERB_ObjectNoQueryRestore:
      return NoQueryRestoreStep(loop, verb, code);
    case VERB_PSQry:
    case VERB_PSQryEnhanced:
      return PsQryStep(loop, verb, code);
    case VERB_FSAdd:
      return FsAddStep(loop, verb);
    case VERB_BackInsEnhanced:
      return BackInsEnhancedStep(loop, verb);
    case VERB_GroupHandler:
      return GroupStep(loop, verb);
    case VERB_RemoteOpInit:
      return RemoteOpInitStep(loop, verb, code);
    case VERB_RemoteOpEndDef:
      return RemoteOpEndDefStep(loop, verb, code);
    case VERB_RemoteOpProgress:
      return NdDoRemoteOpProgress(loop, verb) >= 0;
    default:
      RefuseVerb(s, code);
      return false;
  }
}

// The verb's row when the verb may come now (its state, its condition and
// the transaction's count of objects); null after the refusal otherwise.
const VerbRow* AdmitVerb(NodeLoop* loop, uint32_t code) {
  SessionDescriptor* s = loop->s;
  // The order of the checks matters: refusals come before the count, so a refused verb is not
  // counted.
  if (s->nasFlag != 0 && RefusedForNas(loop, code)) {
    RefuseVerb(s, code);
    return nullptr;
  }
  if (!EnsureBitfileSession(loop)) return nullptr;
  const VerbRow* row = FindRow(code);
  if (row == nullptr || (row->states & S(loop->state)) == 0 || !ConditionHolds(loop, *row)) {
    RefuseVerb(s, code);
    return nullptr;
  }
  if (row->noMark == M_BEFORE && loop->txn != nullptr) imNoMarkFsDeletes(loop->txn);
  bool counted = row->counted == C_YES || (row->counted == C_UNLESS_GROUP && !loop->groupOpen);
  // objCount starts at 0, so with a txnGroupMax of 256 the 256th counted verb is admitted and the
  // 257th ends the session. Verbs of a failed transaction count too, because this runs before
  // InFailedTxn.
  if (counted && ++loop->objCount > s->txnGroupMax) {
    outMsgf(445, Num(s), s->nodeName, s->platform);
    AbortSession(s, SESS_TERM_PROTOCOL_ERROR);
    return nullptr;
  }
  if (row->noMark == M_AFTER && loop->txn != nullptr) imNoMarkFsDeletes(loop->txn);
  return row;
}

// A verb in a transaction that has already failed, as its row says.
bool InFailedTxn(NodeLoop* loop, const VerbRow& row) {
  switch (row.failed) {
    case F_SKIP: loop->state = ST_TXN_CHANGED; return true;
    case F_ABSORB:
      if (Absorb(loop->s) != 0) return false;
      loop->state = ST_TXN_CHANGED;
      return true;
    case F_END_QUERY: return PushEnd(loop);
    default: loop->state = ST_FS_TXN; return true;
  }
}

// A verb whose row names its handler and what follows it.
bool TableStep(NodeLoop* loop, const VerbRow& row, unsigned char* verb, uint32_t code) {
  if (row.then == T_INSERT) {
    // Set before the handler, so the counts are collected even if it fails. A MigrIns also turns
    // aggregation off for the session, not only for this object.
    loop->statsPending = 1;
    if (code == VERB_MigrIns) loop->s->aggregation = 0;
  }
  // Each row with a handler has a `failed` other than F_NONE, so the reason is 0 whenever this
  // point is reached, and the assignments below cannot hide an earlier failure.
  int rc = row.handler(loop, verb);
  switch (row.then) {
    case T_INSERT:
      // For inserts and queries a negative result means that the session is gone and ends the
      // loop. Updates and file-space verbs turn it into reason 1 and go on.
      if (rc < 0) return false;
      loop->reason = rc;
      loop->state = ST_TXN_CHANGED;
      return true;
    case T_UPDATE:
      loop->reason = rc < 0 ? 1 : rc;
      loop->state = ST_TXN_CHANGED;
      return true;
    case T_QUERY:
      if (rc < 0) return false;
      loop->reason = rc;
      return PushEnd(loop);
    default:
      loop->reason = rc < 0 ? 1 : rc;
      loop->state = ST_FS_TXN;
      return true;
  }
}

// One verb: false when the loop ends.
bool Dispatch(NodeLoop* loop, unsigned char* verb) {
  uint32_t code = SmGetVerbCode(verb);
  const VerbRow* row = AdmitVerb(loop, code);
  if (row == nullptr) return false;
  // A verb whose row says F_NONE passes even in a failed transaction; otherwise EndTxn could never
  // report the reason and clear it.
  if (loop->reason != 0 && row->failed != F_NONE) return InFailedTxn(loop, *row);
  if (row->then != T_OWN) return TableStep(loop, *row, verb, code);
  return OwnStep(loop, verb, code);
}

}  // namespace

int NdNodeSession(SessionDescriptor* s) {
  auto* loop = static_cast<NodeLoop*>(PK_ALLOC(sizeof(NodeLoop)));
  if (loop == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "node session", static_cast<int>(sizeof(NodeLoop)));
    AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    return 1;
  }
  // Zero is the right start for most fields; those where 0 would be a real value, such as objCount
  // and the cached class ids, get -1 below.
  std::memset(loop, 0, sizeof *loop);
  loop->s = s;
  loop->state = ST_NO_TXN;
  loop->objCount = -1;
  loop->result = 1;
  loop->cache.cgId = -1;
  loop->cache.mcId = -1;
  s->nodeCtx = loop;
  ServerOptions* options = optServerOptions();
  // Without options the session joins its affinity cluster as if the statistics were switched on.
  if (options == nullptr || options->clientSummaryStatistics != 0) NdAddSessionToAffinityCluster(s);

  for (;;) {
    if (loop->state == ST_END) break;
    // Reset before each receive, so that no verb starts with what the one before left here.
    s->dataPending = -1;
    s->nqrMode = 0;
    unsigned char* verb = SmRecvVerb(s);
    if (verb == nullptr) break;
    if (!Dispatch(loop, verb)) break;
  }
  // The client has signed off or is gone: the mount points the session
  // still holds are given back from here on, not used again.
  smMarkMountsEnding(s);

  // The steps below also run for a session lost in mid-transaction, so each tests what it
  // releases. The queue was created with the transaction and goes before it is aborted.
  imDestroyUpdateQueue(&loop->queue);
  if (loop->nqrTxn != nullptr) tmAbort(loop->nqrTxn);
  loop->nqrTxn = nullptr;
  if (loop->mountBuf != nullptr) PK_FREE(loop->mountBuf);
  loop->mountBuf = nullptr;
  ImDestroyAuthCache(&loop->accessCache);
  if (loop->retrieveGroup) bfEndRetrieveGroup(s->bfSession);
  if (loop->normBuf != nullptr) PK_FREE(loop->normBuf);
  loop->normBuf = nullptr;
  if (loop->domainOpen) pmCloseDomain(loop->domain);
  loop->domainOpen = 0;
  DropPushedHeader(s);
  // While a remote operation is still active, the transaction and the bitfile session are not
  // ended here; EndRemoteOp follows.
  if (!loop->remoteActive) {
    bool open = loop->objCount != -1 || s->inTxn != 0;
    // EndBfSession returns without aborting when there is no bitfile session, so the transaction
    // is aborted here in that case and by EndBfSession otherwise, never by both.
    if (open && s->bfSession == nullptr && loop->txn != nullptr) tmAbort(loop->txn);
    EndBfSession(loop, open ? loop->txn : nullptr);
    if (open) SmClearSessionTxn(s);
    loop->txn = nullptr;
  }
  EndRemoteOp(loop);
  // Must follow EndBfSession, which adds the last bitfile counts to the loop, and precede the
  // release of the loop it is given.
  EndNodeSession(loop);
  // Through the agent, a transaction the session's last query kept begun
  // for its next one ends with the session.
  if (!pkIsServerRole()) smBeginAhead(0);
  int result = loop->result;
  // Cleared before the loop is freed, so that LoopOf cannot hand out a dangling pointer.
  s->nodeCtx = nullptr;
  PK_FREE(loop);
  return result;
}
