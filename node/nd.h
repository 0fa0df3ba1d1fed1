// nd: the client node session as the rest of the program calls it: the
// session loops that the session-type handlers start, the object headers
// and transactions of a restore, the client retrieve and the objects of a
// no-query restore. Each part keeps its declarations in a section of its
// own; node/README.md describes them.
#pragma once

#include <cstdint>

#include "contract/sm_desc.h"
#include "kernel/pk.h"

struct tmTxnDesc;

// ===========================================================================
// Reason codes of the EndTxn answer
// ===========================================================================

// What a verb handler answers when a store in the client's transaction
// fails: the transaction's reason, sent to the client in the EndTxn answer
// (0 while the transaction is sound).
enum NdTxnReason : int {
  ND_REASON_NONE = 0,
  ND_REASON_INTERNAL = 1,
  ND_REASON_SOURCE_FAILED = 3,       // the client's data did not arrive whole
  ND_REASON_NO_DATA = 5,
  ND_REASON_NO_MOUNT_POINT = 9,
  ND_REASON_TOO_LARGE = 10,          // too large for every pool of the chain
  ND_REASON_NO_SPACE = 11,           // no space in the pools, or the estimate too small
  ND_REASON_UNAVAILABLE = 12,        // a pool, volume or mount point not to be had
  ND_REASON_AGGREGATE_TOO_LARGE = 13,
  ND_REASON_WRITE_FAILED = 15,       // a write or device error, or a simultaneous-write destination failed
  ND_REASON_LOG_FULL = 16,
  ND_REASON_DB_FULL = 17,
  ND_REASON_NO_MEMORY = 18,
  ND_REASON_NO_OUTPUT = 29,          // no output volume or pool, or the data refused by its first-byte check
  ND_REASON_MOUNT_LIMIT = 41,        // the node's mount-point limit (a client that can wait on it)
  ND_REASON_BAD_FORMAT = 49,         // the pool's data format does not take the object
  ND_REASON_COPY_REFUSED = 241,      // a copy pool of a simultaneous write refused the object
  ND_REASON_CREATE_132 = 242,        // the bitfile service's create answered 132
};

// ===========================================================================
// Client node session loops (the session-type handlers call these)
// ===========================================================================

struct SessionDescriptor;

// The client node session loop (types 4 and 11) until the session ends: 1,
// or 0 when the loop closed the node record itself.
int NdNodeSession(SessionDescriptor* session);
// The scheduler client's session loop (type 5).
void NdSchedSession(SessionDescriptor* session);
// Makes the peer server resynchronise its verification text: 0, or non-zero
// on failure.
int NdForceResync(SessionDescriptor* session);

struct tmTxnDesc;

// ===========================================================================
// Object headers and transactions of a restore (called by session/data_verbs.cpp)
// ===========================================================================

// Build from the stored object header `header` the insert verb the client
// takes (BackInsNormEnhanced or BackInsNorm) and send it on the session: 0, or
// non-zero. When the object goes to the client as a space-managed stub, a
// MigrInsNorm is sent instead, *outFlag becomes 1 and no data is to follow.
int CreateBackInsNormEnhanced(SessionDescriptor* session, unsigned char* header, int* outFlag);
int UpdateBackInsNorm(SessionDescriptor* session, unsigned char* header, int* outFlag);
int UpdateBackInsNormEnhanced(SessionDescriptor* session, unsigned char* header, int* outFlag);
int CreateBackInsNorm(SessionDescriptor* session, unsigned char* header, int* outFlag);
// For a MigrInsNorm header: checks it against the restore request and sends
// it, or the object's BackInsNorm or BackInsNormEnhanced instead: 0 or non-zero.
int UpdateMigrInsNorm(SessionDescriptor* session, unsigned char* header, int* outFlag);
// Build the insert verb of an object stored without a header from its
// inventory row (`objectDesc`) and send it: 0 or non-zero.
int NdSendBackInsNorm(tmTxnDesc* transaction, void* objectDesc, SessionDescriptor* session);
int NdSendBackInsNormEnhanced(tmTxnDesc* transaction, void* objectDesc, SessionDescriptor* session);
// A MigrInsNorm for an object with a space-managed copy (a backup header
// when it has none): 0, 36 when the copy is another node's, else non-zero.
int NdSendMigrInsNorm(tmTxnDesc* transaction, void* objectDesc, SessionDescriptor* session);
// A client stored a delta object for a node not yet marked as storing
// deltas: reports it and marks the node in a transaction of its own. 5 when
// marked, else the failure's reason code.
int NdHandleUnexpectedDelta(SessionDescriptor* session, const char* nodeName);
// Sends EndTxn with `flag` and waits for EndTxnResp; its result 1 commits the
// local transaction, anything else aborts it. 0 on a commit, else non-zero.
int NdSendEndTxn(SessionDescriptor* session, tmTxnDesc* transaction, int flag);
// Sends the session's current object set (objectSession) to the client: set
// type 1 or 2 its file-space entries, 3 its objects. 0, 1, 14, 18, 40, or -1
// when the session ended while the set went out.
int NdProcessObject(SessionDescriptor* session, int setType);

// Records that the node has stored delta objects (called by the import
// verbs): 0 or a reason code for the EndTxn answer.
int NdSetDeltaStored(SessionDescriptor* session, tmTxnDesc* transaction, const char* nodeName);

// ===========================================================================
// Client retrieve (the database server's retrieve for a storage agent calls it)
// ===========================================================================

// Serves a retrieve verb (ObjRtrv or ObjRtrvPartial) on the session with its
// bitfile session and the transaction, sending each object's data; with
// `checkAccess` 0 (the database server serving a storage agent that checked
// already) the inventory's access check is left out. 0, 1 (an object's size
// could not be read), 18 (no memory) or -1 (the session is gone).
int NdDoObjRtrv(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb, int checkAccess);
// Reads one object's data (from `offset`, `length` 0 for the whole object)
// with the session's data sender as the sink: 0, a status for EndObjData,
// or a negative value when the session is gone.
int NdRetrieveBitfile(SessionDescriptor* session, void* bfSession, tmTxnDesc* transaction, uint32_t objIdLow,
                      uint32_t objIdHigh, HiLo64 offset, HiLo64 length, uint8_t mountWait);
// Reports a retrieved object (messages 411 and 412, REPORTRETRIEVE).
void NdReportRetrieve(tmTxnDesc* transaction, SessionDescriptor* session, uint32_t objIdLow, uint32_t objIdHigh);

// ===========================================================================
// The objects of a no-query restore (called by the inventory's sending pass)
// ===========================================================================

struct objectDescriptor;

// Sends one object of a no-query restore on the client session (`retry` 1
// for the second offer of the same object). A sent or skipped descriptor
// moves from the session's restore block's send queue to its sent list
// (imNotifyRestoreObject). 0 sent, 1 skipped, 13 not sent this time, another
// code on failure (2 while client node sessions are not built).
int ndSendNoQueryRestoreObject(SessionDescriptor* session, objectDescriptor* descriptor, int retry);
// Until client node sessions are built, a test can take the sends: the hook
// answers for ndSendNoQueryRestoreObject (null: "not available").
using SfNqrSendHook = int (*)(SessionDescriptor* session, objectDescriptor* descriptor, int retry);
SfNqrSendHook ndSetNoQueryRestoreSendHook(SfNqrSendHook hook);

// ===========================================================================
// Media mounts asked of the client (storage services' retrieves call this)
// ===========================================================================

// Sends the client a media-mount verb naming the volume (`text` and `value`
// the request's two further values) and waits for its answer in *reply: 0,
// or a failure (-1 while client node sessions are not built).
int ndSendMediaMount(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                     int32_t* reply);
// Until client node sessions are built, a test can take the requests: the
// hook answers for ndSendMediaMount (null: "not available").
using SfMediaMountHook = int (*)(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                                 int32_t* reply);
SfMediaMountHook ndSetMediaMountHookForTest(SfMediaMountHook hook);
