// The helpers of node/verb_fields.h that are not inline: the stored header
// push, the failure before an object's data, the space-managed copy that
// BackMigr and ArchMigr clone and the results of that clone, and the
// storage results that a create and a clone share.
#include "node/verb_fields.h"

#include "bitfile/bf.h"
#include "inventory/im_spacemg.h"
#include "kernel/opt.h"
#include "contract/sm_data.h"
#include "node/nd.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node::verbs {

// Missing options count as yes.
bool SelfDescribing() {
  ServerOptions* options = optServerOptions();
  return options == nullptr || options->selfDescribe != 0;
}

// normBuf must already hold the complete header, and `length` must fit a signed 16-bit field. The
// length is set under the session mutex before the push, and a failed push goes through
// DropPushedHeader before the refusal is reported.
int PushNormalizedHeader(NodeLoop* loop, uint32_t length, const char* refusal) {
  SessionDescriptor* s = loop->s;
  UnderSessionMutex([&] { s->objectHeaderSize = static_cast<int16_t>(length); });
  if (SmPushVerb(s, loop->normBuf) != 0) {
    DropPushedHeader(s);
    OUT_DIAG("%s", refusal);
    return 1;
  }
  return 0;
}

// The header is dropped first, because it would otherwise be the next verb received, ahead of the
// data. With size 0 there is nothing to absorb and the reason is returned at once.
int FailBeforeData(NodeLoop* loop, uint64_t size, int reason) {
  DropPushedHeader(loop->s);
  if (size != 0 && (SmBeginRecvData(loop->s) != 0 || SmAbsorbData(loop->s, 2) != 0)) return -1;
  return reason;
}

// Both outputs are written only on success. The stored id takes the low 32 bits first: object id
// 4294967301 gives 5 and then 1.
int MigratedCopy(NodeLoop* loop, const Text& extId, uint64_t* copyId, HiLo64* source) {
  SpaceMgRecord copy{};
  int rc = imRetrieveSpaceMg(loop->txn, extId.bytes, extId.length, loop->s->nodeId, &copy);
  if (rc == IM_NOT_FOUND) return 2;
  if (rc == IM_NOT_OWNER) return 36;
  if (rc != 0) return 1;
  *copyId = copy.objId;
  *source = HiLo64{static_cast<uint32_t>(copy.objId), static_cast<uint32_t>(copy.objId >> 32)};
  return 0;
}

namespace {

// One store result that a create and a clone answer alike: the message (0
// none), whether it names the pool, and the handler result.
struct StoreResultRow {
  int rc;
  int message;
  bool withPool;
  int reason;
};
// Searched from the top by rc. Rows with message 0 answer silently, and a withPool row must name a
// message that takes the pool as its fourth value, since MapStoreResult passes it there.
constexpr StoreResultRow kStoreResults[] = {
    {BF_NO_SPACE, 522, true, ND_REASON_NO_SPACE},
    {BF_TOO_LARGE, 521, true, ND_REASON_TOO_LARGE},
    {BF_WRITE_ERROR, 523, false, ND_REASON_WRITE_FAILED},
    {BF_DEVICE_ERROR, 524, false, ND_REASON_WRITE_FAILED},
    {BF_NO_OUTPUT_VOLUME, 522, true, ND_REASON_NO_OUTPUT},
    {BF_UNAVAILABLE, 525, false, ND_REASON_UNAVAILABLE},
    {BF_NO_MP_NOW, 535, false, ND_REASON_UNAVAILABLE},
    {BF_NO_MP_EVER, 535, false, ND_REASON_UNAVAILABLE},
    {BF_CANCELLED, 0, false, ND_REASON_UNAVAILABLE},
    {BF_NO_POOL, 520, true, ND_REASON_NO_OUTPUT},
    {BF_NO_MEMORY, 529, false, ND_REASON_NO_MEMORY},
    {BF_NO_THREAD, 528, false, ND_REASON_INTERNAL},
    {BF_LOG_FULL, 526, false, ND_REASON_LOG_FULL},
    {BF_DB_FULL, 527, false, ND_REASON_DB_FULL},
    {BF_INTERNAL, 530, false, ND_REASON_INTERNAL},
    {BF_TXN_ABORTED, 2186, false, ND_REASON_INTERNAL},
    {BF_BAD_FORMAT, 0, false, ND_REASON_BAD_FORMAT},
};

}  // namespace

// On false no message has been written and *reason is untouched, so the caller must answer the
// result itself.
bool MapStoreResult(const SessionDescriptor* s, int rc, const char* pool, int* reason) {
  for (const StoreResultRow& row : kStoreResults) {
    if (row.rc != rc) continue;
    if (row.message != 0 && row.withPool)
      outMsgf(row.message, Num(s), s->nodeName, s->platform, pool);
    else if (row.message != 0)
      SessMsg(row.message, s);
    *reason = row.reason;
    return true;
  }
  return false;
}

// Results special to a clone are handled in the switch and the rest go to the shared table, so
// BF_LOG_FULL gives message 526 and ND_REASON_LOG_FULL.
int MapCloneResult(NodeLoop* loop, int rc, const char* pool, const char* what, uint64_t sourceId) {
  SessionDescriptor* s = loop->s;
  auto msg = [&](int number) { SessMsg(number, s); };
  switch (rc) {
    case BF_NOT_FOUND:
      // The id is printed as its high and low halves: 4294967301 appears as 1.5.
      OUT_DIAG("Bitfile not found for %s, session %d,  client %s (%s), bitfile %d.%d.~", what, Num(s), s->nodeName,
               s->platform, static_cast<int>(sourceId >> 32), static_cast<int>(sourceId));
      return 14;
    case BF_SEG_CANCELLED: msg(566); return 14;
    case 5:
    case 6: msg(541); return 14;
    case BF_INTEGRITY_ERROR:
      OUT_DIAG("Integrity error detected for bitfile %d.%d.~", static_cast<int>(sourceId >> 32),
               static_cast<int>(sourceId));
      msg(540);
      return 14;
    case BF_NO_DATA:
      OUT_DIAG("Empty bitfile requested for %s, Session %d (%s), client %s.~", what, Num(s), s->platform, s->nodeName);
      return 5;
    case BF_NO_MOUNT_POINT: return 9;
    default: break;
  }
  int reason = 0;
  if (MapStoreResult(s, rc, pool, &reason)) return reason;
  // Neither the switch nor the table knows this result, so the diagnostic keeps the raw code,
  // which message 530 doesn't carry.
  OUT_DIAG("Unknown result code (%d) from bfClone.~", rc);
  msg(530);
  return 1;
}

}  // namespace node::verbs
