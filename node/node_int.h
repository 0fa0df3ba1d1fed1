// Internals of the client node session: the loop's context that the
// handlers share, the self-describing object headers (layouts, checks,
// builders and rewriters), the backup insert and the end of a session.
// node/node_session.cpp runs the loop, node/obj_header.cpp holds the
// headers, node/backup_insert.cpp the backup inserts, node/session_end.cpp
// the accounting, affinity clusters and summaries. See node/README.md.
#pragma once

#include <cstdint>

#include "inventory/im_access.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"

struct SessionDescriptor;
struct tmTxnDesc;
struct objectDescriptor;
struct BackupQuery;

namespace node {

// ===========================================================================
// The loop's context (one per node session, owned by NdNodeSession; the
// session descriptor's nodeCtx points at it while the loop runs)
// ===========================================================================

// Loop states.
enum LoopState {
  ST_NO_TXN = 0,
  ST_TXN_BEGUN = 1,
  ST_TXN_CHANGED = 2,
  ST_FS_TXN = 3,
  ST_QUERY_DONE = 4,
  ST_END = 5,
};

// Session statistics kept beside the descriptor's own counts: what the
// client reported (its statistics events), per kind of operation.
enum OpKind { KIND_ARCHIVE = 0, KIND_RETRIEVE = 1, KIND_BACKUP = 2, KIND_RESTORE = 3, KIND_COUNT = 4 };

// The names the store-time header builder took last, so that a run of
// objects with the same policy and file space costs no look-ups.
struct HeaderCache {
  int32_t code;            // 0: nothing built yet
  char domain[30 + 1];
  int32_t cgId;            // -1 none
  char cgName[30 + 1];
  int32_t mcId;            // -1 none
  char mcName[30 + 1];
  int32_t fsId;            // 0 none
  char fsName[1024 + 1];
  int32_t lookups;         // names fetched so far (tests)
};

struct NodeLoop {
  SessionDescriptor* s;
  int state;
  tmTxnDesc* txn;
  int32_t objCount;        // -1 no transaction
  int reason;
  int domainOpen;
  uint32_t domain;
  void* queue;             // the transaction's inventory update queue
  int objectPending;       // a bitfile waits for DoEndObject
  int statsPending;
  int32_t bfCount1, bfCount2;
  uint64_t bfBytes;
  int deltaFlag;           // the transaction stores delta objects
  int retrieveGroup;
  unsigned char* normBuf;  // AllocateNormalizedBuffer, kept for the session
  HeaderCache cache;
  int remoteMode;
  int remoteActive;
  void* remoteOp;          // the remote operation's state (node/remote_ops.cpp), or null
  int result;
  PackedDate txnDate;
  int32_t txnOption;       // byte 12 of BeginTxnEnhanced
  // Backup groups.
  int groupOpen, leaderPending, reportGroup;
  uint64_t groupId;
  uint8_t groupType;
  int32_t groupFsId;
  // The mount-point limit chose mode 2 for the current store and the
  // client announced capability 10.
  int mpLimitHit;
  int mpCap10;
  int crcMsgIssued;
  // The restore request being served (set by the restore handlers): its
  // space-managed mode and mount-wait indicator.
  int restoreSpaceMgMode;
  uint8_t restoreMountWait;
  // Sending objects (node/obj_send.cpp): the server-driven transaction of a
  // no-query restore (its object count is objCount), the failure reason it
  // ends with, the outcome of the last read (4 none, 0 to 3 a read that
  // could not be done now), the MediaMount buffer and the access-rule cache
  // of the session's retrieves.
  tmTxnDesc* nqrTxn;
  int nqrReason;
  // In the storage agent, while a no-query restore sends its objects: a
  // pool's attributes asked of the database server serve the objects of the
  // same server-driven transaction.
  int nqrHoldPools;
  // In the storage agent: the objects of the no-query restore whose copies
  // were weighed with the last one sent (node/obj_send.cpp), still to come.
  int nqrPlanLeft;
  int rtrvOutcome;
  // A read of a retrieve list made while the object before is unsettled
  // (ReadAheadOf): its data go to `aheadData` in place of the session's
  // data sender, and `aheadSettle` ends the object before and sends what
  // was held of this one; null otherwise.
  int (*aheadData)(void* context, const unsigned char* bytes, int32_t length);
  int (*aheadSettle)(void* context);
  void* aheadContext;
  unsigned char* mountBuf;
  struct AccessRuleCache* accessCache;
  // Client-reported statistics (event logging fills them).
  uint32_t examined[KIND_COUNT];
  uint32_t affected[KIND_COUNT];
  uint32_t failed[KIND_COUNT];
  // Examined objects reported ahead of their kind, the last kind reported
  // (0 none, else its OpKind plus 1) and whether any kind was reported.
  uint64_t pendingExamined;
  int32_t reportedKind;
  int32_t reportedMaster;
};

// The loop of the session, or null outside NdNodeSession.
NodeLoop* LoopOf(SessionDescriptor* session);

// Message 444 with the verb's name and the session ended (reason 5).
void RefuseVerb(SessionDescriptor* session, uint32_t code);
// Ends the session with a termination reason under the session manager's
// mutex.
void AbortSession(SessionDescriptor* session, int reason);
// Drops an object header pushed for a store that did not take it.
void DropPushedHeader(SessionDescriptor* session);
// The node's type as the handlers test it: 4 for a server node, else 0.
int NodeType(const SessionDescriptor* session);
// Opens the node's policy domain when it is not open: 0, or the reason (18,
// 1) after message 529 or 530.
int OpenDomain(NodeLoop* loop);
// The reason of an inventory result at the end of a transaction, after its
// message or diagnostic; `legacy`: the legacy session's, which knows the
// results up to 28 (a later one is 1 after message 530 there).
int InventoryResultReason(SessionDescriptor* session, int rc, bool legacy);

// ===========================================================================
// Self-describing object headers
// ===========================================================================

constexpr int NH_BACKINSNORM = 143;
constexpr int NH_BACKINSNORM_ENH = 197;
constexpr int NH_ARCHINSNORM = 146;
constexpr int NH_MIGRINSNORM = 147;

constexpr uint32_t NH_FIXED_143 = 66, NH_MAX_143 = 3372;
constexpr uint32_t NH_FIXED_197 = 104, NH_MAX_197 = 4434;
constexpr uint32_t NH_FIXED_146 = 70, NH_MAX_146 = 3631;
constexpr uint32_t NH_FIXED_147 = 73, NH_MAX_147 = 2837;
// The largest field at offset 74 of a BackInsNormEnhanced, so that the
// largest padded header stays inside its window.
constexpr uint32_t NH_FIELD74_MAX = 1020;
constexpr uint32_t NH_NORM_BUFFER_SIZE = 5572;

// Pair positions of the backup forms.
enum NhPair : uint16_t {
  NP_NODE = 5,
  NP_PLATFORM = 9,
  NP_DOMAIN = 13,
  NP_FS = 17,
  NP_HL = 22,
  NP_LL = 26,
  NP_CG = 30,
  NP_MC = 34,
  NP_OWNER = 38,
  NP_OBJINFO = 42,
  NP_FIELD74 = 74,
};
// Pair positions of MigrInsNorm.
enum NhMigrPair : uint16_t {
  NM_NODE = 5,
  NM_PLATFORM = 9,
  NM_DOMAIN = 13,
  NM_FS = 17,
  NM_EXTID = 21,
  NM_MC = 25,
  NM_OBJINFO = 29,
  NM_ALIAS = 33,
};

// Results of the header checks and rewriters besides 0 and the codes of the
// failure table (1, 18, 20, 36).
constexpr int NH_BAD_LENGTH = 61;  // total length outside the code's window, or past the bytes held
constexpr int NH_BAD_PAIR = 62;    // a pair outside the variable area or over its field's maximum
constexpr int NH_BAD_CODE = 63;    // not a self-describing code, or a short header form

// Checks a stored header before anything reads its fields: its code is one
// of the four, its magic 0xA5, its total length within the code's window
// and not beyond `available`, every pair inside the variable area and
// within its field's maximum. 0, or one of the three codes above.
int NhCheckStoredHeader(const unsigned char* header, uint32_t available);

// A text or binary field of a header under construction.
struct NhText {
  const void* bytes;
  uint32_t length;
};

// The fields of a backup header built at store time (or from the
// inventory).
struct NhBackupFields {
  NhText node, platform, domain, fs, hl, ll, cg, mc, owner, objInfo, field74;
  uint8_t objType;        // network code
  HiLo64 size;
  unsigned char date[7];  // network date
  uint8_t byte61, byte62;
  // BackInsNormEnhanced only.
  uint8_t baseFlag;
  uint64_t baseId;
  uint8_t state;          // byte 72
  uint8_t byte73;
};
// Lays a header of `code` (143 or 197) into `out` (NH_MAX_197 bytes at
// least): its total length, or 0 when a field exceeds its maximum. With
// `alignment` (4 for a header stored with a BackInsEnhanced) 1 to 4 pad
// bytes follow the variable area.
uint32_t NhLayBackup(int code, const NhBackupFields& fields, int alignment, unsigned char* out);

// What the rewriters compare a stored header with: the object's current
// names and attributes.
struct NhCurrent {
  NhText hl, ll, owner, objInfo, mc, cg, alias;
  int invType;            // the object's inventory type
  int state;              // backup state: 1 active, 2 inactive
  uint64_t baseId;
};
// Rewrites a checked stored header of code 143 or 197 (same form) or 147
// for the peer: in place when no field grows and the names did not change
// (*out = stored, *outLength its length), else rebuilt into a tracked
// buffer (*out, which the caller frees with PK_FREE when it is not
// `stored`). 0; 18 without memory (after message 132 with `tag`).
int NhRewrite(unsigned char* stored, const NhCurrent& current, const char* tag, unsigned char** out,
              uint32_t* outLength);
// Converts a checked stored header of one backup form into the other
// (`toCode` 143 or 197) into a tracked buffer: 0 or 18.
int NhConvert(const unsigned char* stored, int toCode, const NhCurrent& current, const char* tag,
              unsigned char** out, uint32_t* outLength);

// The store-time builder of the session (cache in the loop): lays a
// BackInsNorm (from a BackIns) or BackInsNormEnhanced (from a
// BackInsEnhanced) for `verb` into the normalized buffer, padded to a
// multiple of `alignment` (1 to `alignment` pad bytes; 0 no padding). 0 and
// the total length, or the reason code of the failure table (1, 20).
int BuildStoreHeader(NodeLoop* loop, const unsigned char* verb, int code, int alignment, uint32_t* length);
// The header cache of the store-time builders (node/obj_header.cpp). For
// another code than the cache's, or without a domain, the cache starts
// anew (*fresh, when not null): the domain name fetched and the ids forgotten; 0, or 1
// after message 530.
int RefreshHeaderDomain(NodeLoop* loop, int32_t code, bool* fresh);
// The management class and then the file space name, each fetched when
// `fetch`, a name before it was fetched or its id changed: 0; 1 after a
// diagnostic or message 530; 20 when the file space is gone.
int FetchHeaderNames(NodeLoop* loop, bool fetch, int32_t mcId, int32_t fsId);

// ===========================================================================
// Backup insert (node/backup_insert.cpp)
// ===========================================================================

int DoBackIns(NodeLoop* loop, unsigned char* verb);
int DoBackInsEnhanced(NodeLoop* loop, unsigned char* verb);
// The steps of a BackInsEnhanced that a remote operation's insert shares
// (node/backup_insert.cpp): its size, destination and object id; the
// normalised header; the queued inventory insert. 0 or a reason.
int NdInitBackInsE(NodeLoop* loop, const unsigned char* verb, uint64_t* size, char* pool, uint64_t* objId);
// The enhanced header's alignment: every enhanced insert gives 4.
constexpr int kBackInsNormEAlignment = 4;
int NdCreateBackInsNormE(NodeLoop* loop, const unsigned char* verb, uint64_t* size, uint64_t objId, int alignment,
                         uint32_t* headerLength, uint64_t* baseId);
int NdQueueBackInsE(NodeLoop* loop, const unsigned char* verb, uint64_t baseId, uint64_t objId, uint64_t size,
                    uint32_t headerLength);
int CreateBitfile(NodeLoop* loop, uint64_t objId, int32_t nodeId, int32_t clusterKey, const char* pool,
                  uint64_t estimate, uint64_t size, uint8_t mountWait, uint8_t netType);
int DoEndObject(NodeLoop* loop);
// The mount-point mode of a store (0 wait, 1 one attempt, 2 do not acquire).
int MountWaitMode(NodeLoop* loop, const char* pool, uint8_t mountWait);
// The handler result of a bfCreate result (also used for bfEndObject).
int MapCreateResult(NodeLoop* loop, int rc, const char* pool);
int MapEndObjectResult(NodeLoop* loop, int rc);

// ===========================================================================
// Sending objects (node/obj_send.cpp)
// ===========================================================================

// NdRetrieveBitfile with the read's outcome in *outcome (4 none, 0 to 3 the
// category of a read that could not be done now).
int RetrieveBitfile(SessionDescriptor* session, void* bfSession, tmTxnDesc* transaction, uint32_t objIdLow,
                    uint32_t objIdHigh, HiLo64 offset, HiLo64 length, uint8_t mountWait, int* outcome);
// A read whose `confirmAhead` is 2 (a retrieve list's, node/obj_retrieve.cpp)
// leaves the Confirm after its header unanswered when it succeeds: the
// caller settles it with SettleRetrieve, which gives `status` back, or what
// a failed data send makes of it (3 the object stopped; -1 the session is
// gone).
int SettleRetrieve(SessionDescriptor* session, int status);
// The next reads of `session` (a session of the node loop) are a list's,
// made while the object before is unsettled: each piece of their data goes
// to `data` (with `context`) in place of the data sender, and `settle`
// runs before a MediaMount and after each read (its -1 fails the read, as
// a failed data send); `settle` ends the object before (its EndObjData),
// begins this one, calls PrepareObjectSend and sends what `data` held.
// Null functions end it. False (nothing kept) without the loop.
bool ReadAheadOf(SessionDescriptor* session, int (*data)(void* context, const unsigned char* bytes, int32_t length),
                 int (*settle)(void* context), void* context);
// The session set for an object's data (the byte threshold's Confirm, the
// header looked for afresh), as every read does before its first bytes.
void PrepareObjectSend(SessionDescriptor* session);

// ===========================================================================
// Queries (node/queries.cpp)
// ===========================================================================

// The media class byte of a queried object: 0x20 for an auxiliary file,
// 0x10 for any other; *failed = 1 (and 0) when the test failed.
uint8_t MediaClass(tmTxnDesc* txn, uint64_t objId, int* failed);
// Closes an opened backup query and frees it, the loop keeping its access
// cache: the failure `result`, else 0 when a row was sent and 2 when none
// was.
int EndBackupQuery(NodeLoop* loop, BackupQuery* q, int result, int sent);

// ===========================================================================
// File spaces (node/filespace_verbs.cpp)
// ===========================================================================

// What a file-space deletion removes.
struct FsDeletionRequest {
  int32_t nodeId;
  char nodeName[65];
  char fsName[1024 + 1];
  int32_t fsId;
  int deleteBackup;
  int deleteArchive;
};
// Arranges for the deletion to start when the loop's transaction commits
// (message 801 then; an aborted transaction starts nothing): 0, or non-zero
// when it cannot be arranged.
int StartFsDeletionAtCommit(NodeLoop* loop, const FsDeletionRequest& request);
// The client's FSQry (FSQryResp or FSQryRespEnhanced per file space).
int DoClientFSQry(NodeLoop* loop, unsigned char* verb);
// The AuthDel of either protocol: 0, 2 when the rule is not there, 1 after
// message 530 (also for a short verb), or `logFull` after message 526.
int DeleteOwnAuthRule(NodeLoop* loop, const unsigned char* verb, int logFull);
// The authorization rules that the session's node and owner gave, an open
// query to be closed by CloseOwnAuthQuery: null after message 529.
ImAuthQuery* OpenOwnAuthQuery(NodeLoop* loop);
void CloseOwnAuthQuery(ImAuthQuery* query);

// A text field of a verb, pointing into the verb.
struct VerbText {
  const char* bytes = nullptr;
  int32_t length = 0;
};
// The text field whose pair is at `pair`, the variable area at `area`, of a
// verb of `length` bytes: false when the pair or its bytes leave the verb
// or exceed `max` (node/filespace_verbs.cpp).
bool VerbField(const unsigned char* verb, uint32_t length, uint32_t pair, uint32_t area, uint32_t max, VerbText* out);

// Ends the loop's transaction of a restore verb, committed when `result`
// is 0, else rolled back; the session then holds none (node/obj_retrieve.cpp).
// Answers `result`.
int EndVerbTxn(NodeLoop* loop, int result);

// The answer of a handler that sent a query's rows one verb each: its
// failure, else 0, or 2 when no row was sent.
inline int QueryEnd(int result, int sent) { return result != 0 ? result : sent > 0 ? 0 : 2; }

// ===========================================================================
// End of the session (node/session_end.cpp)
// ===========================================================================

int NdAddSessionToAffinityCluster(SessionDescriptor* session);
int NdAddAffinityStatistics(SessionDescriptor* session, NodeLoop* loop);
int NdDelAffinityCluster(SessionDescriptor* session, int32_t nodeId, uint16_t affinityId);
void NdPrintAffinityClusterList();
// The session's accounting record when accounting is on, its duration
// `durationMs`; without `spaceManagement` (the legacy session's) the
// space-management counts are zero.
void WriteSessionAccounting(const SessionDescriptor* session, int32_t durationMs, bool spaceManagement);
// The accounting record, the summaries and the affinity coordination.
void EndNodeSession(NodeLoop* loop);
// The affinity id of a session: the client's, else the low 16 bits of the
// session number.
uint16_t AffinityIdOf(const SessionDescriptor* session);

}  // namespace node
