// The backup inserts of a client node session: BackIns and BackInsEnhanced,
// from the received verb to the queued inventory insert, with the stored
// object's header, the creation of its bitfile from the client's data
// (CreateBitfile) and the end of the transaction's stored data
// (DoEndObject). See node/README.md ("Backup insert").
#include <cstring>

#include "bitfile/bf.h"
#include "inventory/im.h"
#include "inventory/im_backup.h"
#include "inventory/im_restore.h"
#include "inventory/im_xi.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/nd.h"
#include "node/node_int.h"
#include "node/sf.h"
#include "node/verb_fields.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"
#include "table/tb.h"

namespace node {

namespace {

// Where the variable data of each verb begin. The offsets in the fixed part count from here: a
// BackIns field with offset 10 starts at byte 53 of the verb, a BackInsEnhanced one at byte 89.
constexpr uint32_t kBackInsVar = 43;
constexpr uint32_t kBackInsEnhVar = 79;
constexpr int kPoolNameSize = 30 + 1;
// How long a store waits for the node's ending sessions (signed off, their
// volumes still being dismounted) to give their mount points back before
// it counts them against the node's limit.
constexpr int64_t kEndingMountsWaitMs = 120000;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

// A view into the received verb, not a copy: valid as long as the verb buffer is, and without a
// terminator unless it is empty.
struct Field {
  const char* bytes;
  int32_t length;
};
// A text field of an insert verb (the session layer checked its place).
Field FieldAt(const unsigned char* verb, uint32_t var, int position) {
  // A field's place is described by two bytes of offset and then two of length. An empty field
  // ignores its offset and yields a pointer to an empty string, so `bytes` is not null.
  uint32_t length = GetTwo(verb + position + 2);
  if (length == 0) return {"", 0};
  return {reinterpret_cast<const char*>(verb + var + GetTwo(verb + position)), static_cast<int32_t>(length)};
}

// The size the client announces, high half at 33 and low half at 37: halves of 1 and 5 give
// 4294967301. It excludes the header that the server may put in front.
uint64_t SizeOf(const unsigned char* verb) {
  return (static_cast<uint64_t>(GetFour(verb + 33)) << 32) | GetFour(verb + 37);
}

// Whether stored objects get a header of their own. Without server options the answer is yes.
bool SelfDescribing() {
  ServerOptions* options = optServerOptions();
  return options == nullptr || options->selfDescribe != 0;
}

// A failure before the object's data were read (node/verb_fields.h).
using verbs::FailBeforeData;

// Whether a restartable restore of the object's names is pending: 38 when
// one is (the object's data discarded). A test that could not be made is
// no answer that a restore is pending: the object fails with the cause, in
// the storage agent its database server that could not be reached (every
// table and lock of the test is the server's), in the server role an
// internal error.
int RestoreGuard(NodeLoop* loop, const unsigned char* verb, uint32_t var) {
  Field hl = FieldAt(verb, var, 9), ll = FieldAt(verb, var, 13);
  int rc = imTestRestoreCluster(loop->txn, loop->s->nodeId, static_cast<int32_t>(GetFour(verb + 4)), hl.bytes,
                                hl.length, ll.bytes, ll.length);
  if (rc == 0) return 0;
  if (rc == IM_LOCK_REFUSED) {
    // The client's data are read and thrown away so that the session's next verb is found where it
    // is expected. If that fails the session cannot go on, and -1 says so.
    if (SmBeginRecvData(loop->s) != 0 || SmAbsorbData(loop->s, 2) != 0) return -1;
    return 38;
  }
  SessionDescriptor* s = loop->s;
  if (pkIsServerRole() == 0) {
    const char* server = admGetDbServerName();
    outMsgf(539, Num(s), s->nodeName, s->platform, server != nullptr ? server : "");
  } else {
    outMsgf(530, Num(s), s->nodeName, s->platform);
  }
  return FailBeforeData(loop, SizeOf(verb), 1);
}

// Finds the storage pool for the management class id at 21 and the copy-group id at 17. `pool`
// must hold kPoolNameSize bytes; without a destination the result is 24.
int Destination(NodeLoop* loop, const unsigned char* verb, char* pool) {
  SessionDescriptor* s = loop->s;
  if (pmGetDestination(loop->domain, static_cast<int32_t>(GetFour(verb + 21)), static_cast<int32_t>(GetFour(verb + 17)),
                       1, pool) == 0)
    return 0;
  outMsgf(501, Num(s), s->nodeName, s->platform);
  return 24;
}

// File-space ids above 0x3FFFFFFE become 0. The unsigned cast puts negative ids in that range too:
// 5 stays 5, and -1 becomes 0xFFFFFFFF and so 0.
int32_t ClusterKey(int32_t fsId) { return static_cast<uint32_t>(fsId) <= 0x3FFFFFFEu ? fsId : 0; }

// The largest aggregate remembered by DoEndObject, used by the inserts as a lower bound for their
// space estimate.
uint64_t Aggregate(const SessionDescriptor* s) {
  return (static_cast<uint64_t>(s->aggregateSize.hi) << 32) | s->aggregateSize.lo;
}

// Pushes the header that the normalized buffer holds, so that the data
// source hands it to the bitfile ahead of the client's data.
int PushHeader(NodeLoop* loop, uint32_t length, const char* refusal) {
  SessionDescriptor* s = loop->s;
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  // The header size is set before the push, under the session mutex when there is an anchor. If
  // the push is refused, DropPushedHeader is called before the failure is returned.
  s->objectHeaderSize = static_cast<int16_t>(length);
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  if (SmPushVerb(s, loop->normBuf) != 0) {
    DropPushedHeader(s);
    OUT_DIAG("%s", refusal);
    return 1;
  }
  return 0;
}

// No header size or pushed verb may be left over from an earlier object; otherwise the old header
// would mix with this object's data.
int HeaderState(NodeLoop* loop) {
  if (loop->s->objectHeaderSize != 0 || loop->s->pushedVerb != 0) {
    OUT_DIAG("Invalid Object Header State in Backup operation for session %d.~", Num(loop->s));
    return 1;
  }
  return 0;
}

// The buffer is allocated for the first object that needs it and then kept in the loop for later
// ones, each of which overwrites it. Lack of memory gives 18.
int NormalizedBuffer(NodeLoop* loop) {
  if (loop->normBuf != nullptr) return 0;
  loop->normBuf = AllocateNormalizedBuffer();
  if (loop->normBuf != nullptr) return 0;
  outMsgf(529, Num(loop->s), loop->s->nodeName, loop->s->platform);
  return 18;
}

// Adds the object to the session's counters and clears its byte count in the same locked step, so
// that a reader holding the mutex does not see the bytes in both places.
void CountInserted(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->backupInsCount++;
  s->backupInsBytes = Add64(s->backupInsBytes, s->objectBytes);
  s->objectBytes = HiLo64{};
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

// The client's verb joins the session's batch for the database server; the
// server role holds the catalogue itself.
int QueueInBatch(const unsigned char* verb, SessionDescriptor* s) {
  if (pkIsServerRole()) return 0;
  return smQueueInBatch(verb, s) == 0 ? 0 : 18;
}

int QueueResult(int rc) { return rc == 0 ? 0 : rc == IM_NO_MEMORY ? 18 : 1; }

// The callback through which bfCreate pulls the object's data; `context` is the session given in
// CreateBitfile.
int DataSource(void* context, unsigned char* buffer, uint32_t wanted, uint32_t* got) {
  return SmRecvNextData(static_cast<SessionDescriptor*>(context), buffer, wanted, got);
}

// The base of a delta (network type 9) or an image delta (14): 0 with the
// id, 44 when there is none, 1 on a failure.
int FindBase(NodeLoop* loop, const unsigned char* verb, uint64_t* baseId) {
  SessionDescriptor* s = loop->s;
  Field hl = FieldAt(verb, kBackInsEnhVar, 9), ll = FieldAt(verb, kBackInsEnhVar, 13);
  Field token = FieldAt(verb, kBackInsEnhVar, 43);
  int32_t fsId = static_cast<int32_t>(GetFour(verb + 4)), cgId = static_cast<int32_t>(GetFour(verb + 17));
  int rc;
  // An image delta is matched by names and copy group alone. Another delta must also match the
  // token the client sent at 43.
  if (verb[8] == 14) {
    int32_t tokenLength = 0;
    unsigned char found[64];
    rc = imGetImageBaseObjectId(loop->txn, s->nodeId, fsId, hl.bytes, hl.length, ll.bytes, ll.length, 5, cgId,
                                baseId, &tokenLength, found);
  } else {
    rc = imGetBaseObjectId(loop->txn, s->nodeId, fsId, hl.bytes, hl.length, ll.bytes, ll.length, cgId,
                           reinterpret_cast<const unsigned char*>(token.bytes), token.length, baseId);
  }
  // Success with an id of 0 still means that no base was found, so it falls through to 44. Codes
  // other than the three tested below are failures of the lookup and give 1 with a message.
  if (rc == 0 && *baseId != 0) return 0;
  if (rc == 0 || rc == IM_NO_BASE || rc == IM_NOT_FOUND) return 44;
  outMsgf(530, Num(s), s->nodeName, s->platform);
  return 1;
}

}  // namespace

// Chooses how the store may wait for a mount: 0 when the client's byte is 2, 1 for other values,
// and 2 when the node's mount limit would be exceeded. It also leaves in the loop what
// MapCreateResult needs to word a refusal, so it must run before the store whose result is mapped.
int MountWaitMode(NodeLoop* loop, const char* pool, uint8_t mountWait) {
  SessionDescriptor* s = loop->s;
  int follow = mountWait == 2 ? 0 : 1;
  // Cleared for each object; otherwise a limit hit by an earlier one would colour this one's
  // result.
  loop->mpLimitHit = 0;
  // A negative maximum means no limit, and no mount points are counted.
  if (s->maxNumMP < 0) return follow;
  int held = smGetMountCount(s->nodeName, s->sessNum);
  int32_t needed = 0;
  // If the pool's need cannot be determined it is taken as 0, and only the mount points already
  // held count against the limit.
  if (bfGetNewMPCount(s->bfSession, pool, &needed) != 0) needed = 0;
  // A session of the node that the client has just ended may not have
  // given its mount points back yet: those are not a use of the node's.
  if (held + needed > s->maxNumMP) held = smWaitForEndingMounts(s->nodeName, s->sessNum, kEndingMountsWaitMs);
  TRACE(TR_SESSION, "Session %d is currently has %d mount point and %d are needed.\n", Num(s), held, needed);
  if (held + needed > s->maxNumMP) {
    loop->mpLimitHit = 1;
    loop->mpCap10 = smHasCapability(s->clientCaps, 10);
    return 2;
  }
  return follow;
}

// Turns a bfCreate result into the reason sent to the client. Codes that need the mount state or a
// message of their own are handled first, the rest go to MapStoreResult, and a code unknown to
// both is logged and reported as internal.
int MapCreateResult(NodeLoop* loop, int rc, const char* pool) {
  SessionDescriptor* s = loop->s;
  int n = Num(s);
  auto msg = [&](int number) { outMsgf(number, n, s->nodeName, s->platform); };
  auto poolMsg = [&](int number) { outMsgf(number, n, s->nodeName, s->platform, pool); };
  switch (rc) {
    case BF_OK: return ND_REASON_NONE;
    case BF_SINK_FAILED: return ND_REASON_WRITE_FAILED;
    case BF_NO_DATA: return ND_REASON_NO_DATA;
    case BF_NO_MOUNT_POINT:
      // The specific mount-limit reason goes only to clients with capability 10, and only when
      // MountWaitMode found the limit hit; others get the general reason.
      return loop->mpLimitHit && loop->mpCap10 ? ND_REASON_MOUNT_LIMIT : ND_REASON_NO_MOUNT_POINT;
    case BF_ESTIMATE_TOO_SMALL: poolMsg(534); return ND_REASON_NO_SPACE;
    case BF_AGGREGATE_TOO_LARGE: poolMsg(534); return ND_REASON_AGGREGATE_TOO_LARGE;
    case BF_COPY_REFUSED: poolMsg(4737); return ND_REASON_COPY_REFUSED;
    case 132: return ND_REASON_CREATE_132;
    default: break;
  }
  int reason = ND_REASON_NONE;
  if (verbs::MapStoreResult(s, rc, pool, &reason)) return reason;
  OUT_DIAG("Unknown result code (%d) from bfCreate.~", rc);
  msg(530);
  return ND_REASON_INTERNAL;
}

// Receives the object's data into a new bitfile. The result is 0, a reason for the client, or -1
// when the session itself cannot continue. On most failures the rest of the data is absorbed here,
// so callers return the result as it is and do not go through FailBeforeData.
int CreateBitfile(NodeLoop* loop, uint64_t objId, int32_t nodeId, int32_t clusterKey, const char* pool,
                  uint64_t estimate, uint64_t size, uint8_t mountWait, uint8_t netType) {
  SessionDescriptor* s = loop->s;
  // Receiving must have begun before bfCreate, which pulls data through DataSource.
  if (SmBeginRecvData(s) != 0) return -1;
  ServerOptions* options = optServerOptions();
  bool risk = options != nullptr && options->compressionRisk != 0;
  bool exempt = netType == 6 || netType == 15 || netType == 16 || netType == 17 || netType == 18 || netType == 252;
  s->firstByteCheckFailed = 0;
  // The first-byte check is armed only while bfCreate runs, and is left out for node type 4, for
  // the exempt object types and when the server accepts the compression risk.
  s->firstByteCheck = NodeType(s) != 4 && !risk && !exempt ? 1 : 0;
  int mode = MountWaitMode(loop, pool, mountWait);
  int rc = bfCreate(s->bfSession, loop->txn, objId, estimate, size, nodeId, clusterKey, pool, mode, DataSource, s,
                    s->aggregation);
  s->firstByteCheck = 0;
  if (rc == 0) return 0;
  if (rc == BF_NO_DATA) {
    // The source gave no data, so there is nothing to absorb; only the pushed header is dropped,
    // so that HeaderState does not refuse the next object.
    DropPushedHeader(s);
    return ND_REASON_NO_DATA;
  }
  if (rc == BF_SOURCE_FAILED) {
    SmAnchor* smv = smGetAnchor();
    if (smv != nullptr) pkAcquireMutex(&smv->mutex);
    // A source failure has two causes. If the session is being ended there is no stream left to
    // resynchronise and -1 is returned at once; otherwise the session goes on and the remaining
    // data are absorbed.
    int term = s->termReason;
    if (smv != nullptr) pkReleaseMutex(&smv->mutex);
    if (term != SESS_TERM_NONE) return -1;
    DropPushedHeader(s);
    // The source stopped because of the first-byte check, not because of the connection. The mark
    // is cleared so that the next object does not inherit it.
    if (s->firstByteCheckFailed != 0) {
      s->firstByteCheckFailed = 0;
      if (SmAbsorbData(s, 2) != 0) return -1;
      outMsgf(533, Num(s));
      return ND_REASON_NO_OUTPUT;
    }
    return SmAbsorbData(s, 2) != 0 ? -1 : ND_REASON_SOURCE_FAILED;
  }
  // The reason is worked out first, while the mount state of this store is at hand, and returned
  // only if the data could be absorbed; a failed absorb replaces it with -1.
  int reason = MapCreateResult(loop, rc, pool);
  s->firstByteCheckFailed = 0;
  DropPushedHeader(s);
  if (SmAbsorbData(s, 2) != 0) return -1;
  return reason;
}

// The counterpart of MapCreateResult for bfEndObject. Several storage codes share one reason, and
// -1 again means that the session is ending or its data could not be absorbed.
int MapEndObjectResult(NodeLoop* loop, int rc) {
  SessionDescriptor* s = loop->s;
  switch (rc) {
    case BF_OK: return ND_REASON_NONE;
    case BF_NO_SPACE: return ND_REASON_NO_SPACE;
    case BF_TOO_LARGE: return ND_REASON_TOO_LARGE;
    case BF_WRITE_ERROR:
    case BF_DEVICE_ERROR:
    case BF_SINK_FAILED: return ND_REASON_WRITE_FAILED;
    case BF_SOURCE_FAILED: {
      SmAnchor* smv = smGetAnchor();
      if (smv != nullptr) pkAcquireMutex(&smv->mutex);
      int term = s->termReason;
      if (smv != nullptr) pkReleaseMutex(&smv->mutex);
      if (term != SESS_TERM_NONE) return -1;
      if (s->firstByteCheckFailed != 0) {
        s->firstByteCheckFailed = 0;
        if (SmAbsorbData(s, 2) != 0) return -1;
        return ND_REASON_NO_OUTPUT;
      }
      return ND_REASON_SOURCE_FAILED;
    }
    case BF_NO_DATA: return ND_REASON_NO_DATA;
    case BF_NO_OUTPUT_VOLUME:
    case BF_NO_POOL: return ND_REASON_NO_OUTPUT;
    case BF_NO_MOUNT_POINT: return ND_REASON_NO_MOUNT_POINT;
    case BF_UNAVAILABLE:
    case BF_NO_MP_NOW:
    case BF_NO_MP_EVER:
    case BF_CANCELLED: return ND_REASON_UNAVAILABLE;
    case BF_ESTIMATE_TOO_SMALL: return ND_REASON_NO_SPACE;
    case BF_NO_MEMORY: return ND_REASON_NO_MEMORY;
    case BF_NO_THREAD:
    case BF_INTERNAL:
    case BF_TXN_ABORTED: return ND_REASON_INTERNAL;
    case BF_LOG_FULL: return ND_REASON_LOG_FULL;
    case BF_DB_FULL: return ND_REASON_DB_FULL;
    case BF_COPY_REFUSED: return ND_REASON_COPY_REFUSED;
    default:
      OUT_DIAG("Unknown result code (%d) from bfEndObject.~", rc);
      outMsgf(530, Num(s), s->nodeName, s->platform);
      return ND_REASON_INTERNAL;
  }
}

// Closes the transaction's stored data and updates the aggregate size from which later inserts
// take their space estimate.
int DoEndObject(NodeLoop* loop) {
  SessionDescriptor* s = loop->s;
  uint64_t largest = 0;
  int rc = bfEndObject(s->bfSession, &largest);
  if (rc == 0) {
    // The remembered size only grows while aggregation goes on: with 100 remembered, a largest
    // aggregate of 80 changes nothing and one of 250 makes it 250. Without aggregation, or when no
    // aggregate was written, it returns to 0.
    if (s->aggregation == 0 || largest == 0)
      s->aggregateSize = HiLo64{};
    else if (largest > Aggregate(s))
      s->aggregateSize = HiLo64{static_cast<uint32_t>(largest), static_cast<uint32_t>(largest >> 32)};
    return 0;
  }
  if (rc == BF_ESTIMATE_TOO_SMALL) {
    // The estimate was too small, so the remembered size is doubled before the failure is
    // reported: after 1 GB, the next insert estimates at least 2 GB.
    uint64_t doubled = Aggregate(s) * 2;
    s->aggregateSize = HiLo64{static_cast<uint32_t>(doubled), static_cast<uint32_t>(doubled >> 32)};
  }
  return MapEndObjectResult(loop, rc);
}

// Runs in a fixed order: restore guard, header, object id, data, then catalogue insert. Until
// CreateBitfile is called the client's data are still unread, so failures go through
// FailBeforeData; after it the stream has been dealt with and results are returned directly.
int DoBackIns(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  int rc = RestoreGuard(loop, verb, kBackInsVar);
  if (rc != 0) return rc;
  uint64_t size = SizeOf(verb);
  bool selfDescribe = SelfDescribing();
  if (selfDescribe && (rc = NormalizedBuffer(loop)) != 0) return FailBeforeData(loop, size, rc);
  uint32_t headerLength = 0;
  // An empty object gets neither a header nor a bitfile, only a catalogue entry with header length
  // 0.
  if (selfDescribe && size != 0) {
    if ((rc = HeaderState(loop)) != 0) return FailBeforeData(loop, size, rc);
    if ((rc = BuildStoreHeader(loop, verb, NH_BACKINSNORM, 0, &headerLength)) != 0) return FailBeforeData(loop, size, rc);
    if ((rc = PushHeader(loop, headerLength, "Cannot push Normalized Insert Verb.~")) != 0)
      return FailBeforeData(loop, size, rc);
  }
  uint64_t objId = 0;
  if ((rc = verbs::AssignObjId(loop->s, &objId)) != 0) return FailBeforeData(loop, size, rc);
  s->objectBytes = HiLo64{};
  int32_t fsId = static_cast<int32_t>(GetFour(verb + 4));
  if (size != 0) {
    char pool[kPoolNameSize] = {};
    if ((rc = Destination(loop, verb, pool)) != 0) return FailBeforeData(loop, size, rc);
    // The larger of this object and the remembered aggregate: an object of 10 bytes with 250
    // remembered asks for room for 250.
    uint64_t estimate = size > Aggregate(s) ? size : Aggregate(s);
    // Set before the store starts, so it stands even when CreateBitfile fails part way.
    loop->objectPending = 1;
    rc = CreateBitfile(loop, objId, s->nodeId, ClusterKey(fsId), pool, estimate, size, verb[42], verb[8]);
    if (rc != 0) return rc;
  }
  Field hl = FieldAt(verb, kBackInsVar, 9), ll = FieldAt(verb, kBackInsVar, 13);
  Field owner = FieldAt(verb, kBackInsVar, 25), info = FieldAt(verb, kBackInsVar, 29);
  InvObjDesc key{};
  key.nodeId = s->nodeId;
  key.fsId = fsId;
  key.objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[8]));
  key.hlName = hl.bytes;
  key.hlLength = hl.length;
  key.llName = ll.bytes;
  key.llLength = ll.length;
  key.cgId = static_cast<int32_t>(GetFour(verb + 17));
  const uint32_t zero = 0;
  // The size recorded is the client's; the header's length is passed beside it instead of being
  // added in.
  rc = imQueueBackupInsert(loop->queue, &key, objId, loop->domain, size, owner.bytes, owner.length, info.bytes,
                           info.length, static_cast<int32_t>(GetFour(verb + 21)), static_cast<uint16_t>(headerLength),
                           0, &zero, nullptr, 0, nullptr, 0);
  if (rc != 0) return QueueResult(rc);
  CountInserted(s);
  return QueueInBatch(verb, s);
}

// Reads the size and binds the destination and the object id of a
// BackInsEnhanced: 0 or a reason.
int NdInitBackInsE(NodeLoop* loop, const unsigned char* verb, uint64_t* size, char* pool, uint64_t* objId) {
  SessionDescriptor* s = loop->s;
  *size = SizeOf(verb);
  int rc;
  // An empty object stores no data and so needs no pool; `pool` is then left untouched.
  if (*size != 0 && (rc = Destination(loop, verb, pool)) != 0) return rc;
  int32_t fsId = static_cast<int32_t>(GetFour(verb + 4));
  // The first insert after the group is opened for a leader takes the id reserved by
  // DoAssignGroupLeader. Clearing the pending mark makes later objects get ids of their own, and
  // the leader's file space becomes the one its members must match.
  if (loop->groupOpen && loop->leaderPending && loop->groupId != 0) {
    *objId = loop->groupId;
    loop->leaderPending = 0;
    loop->groupFsId = fsId;
    return 0;
  }
  if ((rc = verbs::AssignObjId(loop->s, objId)) != 0) return rc;
  // A group file space of 0 means that none is known yet, and the test is skipped. With a leader
  // in file space 3, a member in 4 gives 237.
  if (loop->groupOpen && loop->groupFsId != 0 && loop->groupFsId != fsId) {
    OUT_DIAG("Session %d for node %s : Invalid filespace for backup group member: %d.~", Num(s), s->nodeName, fsId);
    return 237;
  }
  return 0;
}

// Builds the BackInsNormEnhanced of the object (base fields included) and
// adds its length to *size: 0 or a reason.
int NdCreateBackInsNormE(NodeLoop* loop, const unsigned char* verb, uint64_t* size, uint64_t objId, int alignment,
                         uint32_t* headerLength, uint64_t* baseId) {
  int rc = NormalizedBuffer(loop);
  if (rc != 0) return rc;
  // The header has to be built first, because the base fields below are written into the finished
  // buffer.
  if ((rc = BuildStoreHeader(loop, verb, NH_BACKINSNORM_ENH, alignment, headerLength)) != 0) return rc;
  unsigned char* h = loop->normBuf;
  Field token = FieldAt(verb, kBackInsEnhVar, 43);
  if (verb[8] == 9 || verb[8] == 14) {
    // A delta without a base ends here with 44, before the header is pushed.
    if ((rc = FindBase(loop, verb, baseId)) != 0) return rc;
    // Byte 63 marks the base id as present; the id follows at 64, high half first.
    h[63] = 1;
    SetFour(h + 64, static_cast<uint32_t>(*baseId >> 32));
    SetFour(h + 68, static_cast<uint32_t>(*baseId));
    TRACE(TR_DELTA, "Receiving a delta file, objId=%u:%u.\n", static_cast<unsigned>(objId >> 32),
          static_cast<unsigned>(objId));
  } else if (verb[8] == 1 && token.length > 0) {
    // A plain file sent with a token may serve as a base for later deltas, so its header names the
    // object itself as the base and its type byte is changed to 10.
    h[21] = 10;
    h[63] = 1;
    SetFour(h + 64, static_cast<uint32_t>(objId >> 32));
    SetFour(h + 68, static_cast<uint32_t>(objId));
    TRACE(TR_DELTA, "Receiving a potential base file, objId=%u:%u.\n", static_cast<unsigned>(objId >> 32),
          static_cast<unsigned>(objId));
  }
  *size += *headerLength;
  return 0;
}

// Queues the inventory insert of a BackInsEnhanced: 0, 18, 1.
int NdQueueBackInsE(NodeLoop* loop, const unsigned char* verb, uint64_t baseId, uint64_t objId, uint64_t size,
                    uint32_t headerLength) {
  // The key tells the catalogue how the object relates to others, through a group or a token.
  // `size` is the client's size without the header, which is given separately by its length.
  SessionDescriptor* s = loop->s;
  Field hl = FieldAt(verb, kBackInsEnhVar, 9), ll = FieldAt(verb, kBackInsEnhVar, 13);
  Field owner = FieldAt(verb, kBackInsEnhVar, 25), info = FieldAt(verb, kBackInsEnhVar, 29);
  Field token = FieldAt(verb, kBackInsEnhVar, 43);
  // Static so that the pointer put into the key stays valid after this function returns.
  static const unsigned char kZeroToken[64] = {};
  InvObjDesc key{};
  key.nodeId = s->nodeId;
  key.fsId = static_cast<int32_t>(GetFour(verb + 4));
  key.objType = static_cast<uint8_t>(SmConvertFromNetObjType(verb[8]));
  // An empty name leaves the key's pointer null and its length 0, rather than pointing to an empty
  // string.
  if (hl.length != 0) key.hlName = hl.bytes, key.hlLength = hl.length;
  if (ll.length != 0) key.llName = ll.bytes, key.llLength = ll.length;
  key.cgId = static_cast<int32_t>(GetFour(verb + 17));
  key.hdrForm = verb[47];
  uint8_t type = verb[8];
  // The order of the cases is the precedence. A delta is grouped under its base even while the
  // client has a group open, because the key holds one group only; type 13 likewise takes its
  // token instead of the open group.
  if (type == 9) {
    key.groupType = 1;
    key.groupId = baseId;
  } else if (type == 13) {
    key.recToken = kZeroToken;
    key.recTokenLength = 64;
  } else if (type == 14) {
    key.groupType = 3;
    key.groupId = baseId;
  } else if (loop->groupOpen) {
    // Reached by other types while a group is open. The leader's own entry also carries the group
    // id, which equals its object id.
    key.groupType = loop->groupType;
    key.groupId = loop->groupId;
  } else if (type == 1 && token.length > 0) {
    key.recToken = reinterpret_cast<const unsigned char*>(token.bytes);
    key.recTokenLength = token.length;
  }
  const uint32_t zero = 0;
  int rc = imQueueBackupInsert(loop->queue, &key, objId, loop->domain, size, owner.bytes, owner.length, info.bytes,
                               info.length, static_cast<int32_t>(GetFour(verb + 21)),
                               static_cast<uint16_t>(headerLength), 0, &zero, nullptr, 0, nullptr, 0);
  return QueueResult(rc);
}

// Like DoBackIns, but with groups, deltas and a longer header. Two sizes are kept apart:
// `clientSize`, what the client sends, and `size`, which grows by the header. With 1000 bytes sent
// and a header of 120, the bitfile gets 1120 and the catalogue records 1000 with header length
// 120.
int DoBackInsEnhanced(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  int rc = RestoreGuard(loop, verb, kBackInsEnhVar);
  if (rc != 0) return rc;
  uint64_t clientSize = SizeOf(verb);
  // The field carried into the header at 74 must lie in the verb and fit
  // in the largest header.
  uint32_t length = SmGetVerbLength(verb);
  uint32_t f74 = GetTwo(verb + 50);
  // Offset and length are two-byte values, so the 32-bit sum cannot wrap. In a verb of 100 bytes,
  // offset 10 with length 12 ends at 79 + 22 = 101 and is refused.
  if (f74 > NH_FIELD74_MAX || (f74 > 0 && kBackInsEnhVar + GetTwo(verb + 48) + f74 > length)) {
    OUT_DIAG("Session %d: invalid field at byte 48 of a BackInsEnhanced verb.~", Num(s));
    return FailBeforeData(loop, clientSize, 1);
  }
  if (s->subfileStored == 0 && verb[8] == 9) loop->deltaFlag = 1;
  uint64_t size = 0, objId = 0;
  char pool[kPoolNameSize] = {};
  // Must precede the header, because the header of a potential base contains the object id fixed
  // here.
  if ((rc = NdInitBackInsE(loop, verb, &size, pool, &objId)) != 0) return FailBeforeData(loop, clientSize, rc);
  uint32_t headerLength = 0;
  uint64_t baseId = 0;
  bool header = SelfDescribing() && size != 0;
  if (header) {
    if ((rc = HeaderState(loop)) != 0) return FailBeforeData(loop, clientSize, rc);
    // Failures from here on still pass `clientSize`, not the enlarged `size`, since the header
    // does not come from the client.
    if ((rc = NdCreateBackInsNormE(loop, verb, &size, objId, kBackInsNormEAlignment, &headerLength, &baseId)) != 0)
      return FailBeforeData(loop, clientSize, rc);
    if ((rc = PushHeader(loop, headerLength, "Cannot push Normalized Backup Insert Verb.~")) != 0)
      return FailBeforeData(loop, clientSize, rc);
  } else if (verb[8] == 9 || verb[8] == 14) {
    // Without a header the base is looked up all the same: a delta whose
    // base is not known could never be restored.
    if ((rc = FindBase(loop, verb, &baseId)) != 0) return FailBeforeData(loop, clientSize, rc);
  }
  s->objectBytes = HiLo64{};
  if (size != 0) {
    uint64_t estimate = size > Aggregate(s) ? size : Aggregate(s);
    loop->objectPending = 1;
    rc = CreateBitfile(loop, objId, s->nodeId, ClusterKey(static_cast<int32_t>(GetFour(verb + 4))), pool, estimate,
                       size, verb[42], verb[8]);
    if (rc != 0) return rc;
  }
  // The base id found on either path above goes into the key as the delta's group, so a delta is
  // linked to its base even when no header is written.
  if ((rc = NdQueueBackInsE(loop, verb, baseId, objId, clientSize, headerLength)) != 0) return rc;
  CountInserted(s);
  return QueueInBatch(verb, s);
}

}  // namespace node
