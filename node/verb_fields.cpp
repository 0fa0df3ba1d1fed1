// The helpers of node/verb_fields.h that are not inline: the stored header
// push, the failure before an object's data, and the results of a clone of
// stored data (BackMigr, ArchMigr).
#include "node/verb_fields.h"

#include "bitfile/bf.h"
#include "kernel/opt.h"
#include "session/sm_data.h"
#include "session/sm_desc.h"

namespace node::verbs {

bool SelfDescribing() {
  ServerOptions* options = optServerOptions();
  return options == nullptr || options->selfDescribe != 0;
}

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

int FailBeforeData(NodeLoop* loop, uint64_t size, int reason) {
  DropPushedHeader(loop->s);
  if (size != 0 && (SmBeginRecvData(loop->s) != 0 || SmAbsorbData(loop->s, 2) != 0)) return -1;
  return reason;
}

int MapCloneResult(NodeLoop* loop, int rc, const char* pool, const char* what, uint64_t sourceId) {
  SessionDescriptor* s = loop->s;
  auto msg = [&](int number) { SessMsg(number, s); };
  auto poolMsg = [&](int number) { outMsgf(number, Num(s), s->nodeName, s->platform, pool); };
  switch (rc) {
    case BF_NOT_FOUND:
      OUT_DIAG("Bitfile not found for %s, session %d,  client %s (%s), bitfile %d.%d.~", what, Num(s), s->nodeName,
               s->platform, static_cast<int>(sourceId >> 32), static_cast<int>(sourceId));
      return 14;
    case BF_NO_SPACE: poolMsg(522); return 11;
    case BF_TOO_LARGE: poolMsg(521); return 10;
    case BF_SEG_CANCELLED: msg(566); return 14;
    case 5:
    case 6: msg(541); return 14;
    case BF_WRITE_ERROR: msg(523); return 15;
    case BF_DEVICE_ERROR: msg(524); return 15;
    case BF_INTEGRITY_ERROR:
      OUT_DIAG("Integrity error detected for bitfile %d.%d.~", static_cast<int>(sourceId >> 32),
               static_cast<int>(sourceId));
      msg(540);
      return 14;
    case BF_NO_DATA:
      OUT_DIAG("Empty bitfile requested for %s, Session %d (%s), client %s.~", what, Num(s), s->platform, s->nodeName);
      return 5;
    case BF_NO_OUTPUT_VOLUME: poolMsg(522); return 29;
    case BF_NO_MOUNT_POINT: return 9;
    case BF_UNAVAILABLE: msg(525); return 12;
    case BF_NO_MP_NOW:
    case BF_NO_MP_EVER: msg(535); return 12;
    case BF_CANCELLED: return 12;
    case BF_NO_POOL: poolMsg(520); return 29;
    case BF_NO_MEMORY: msg(529); return 18;
    case BF_NO_THREAD: msg(528); return 1;
    case BF_LOG_FULL: msg(526); return 16;
    case BF_DB_FULL: msg(527); return 17;
    case BF_INTERNAL: msg(530); return 1;
    case BF_TXN_ABORTED: msg(2186); return 1;
    case BF_BAD_FORMAT: return 49;
    default:
      OUT_DIAG("Unknown result code (%d) from bfClone.~", rc);
      msg(530);
      return 1;
  }
}

}  // namespace node::verbs
