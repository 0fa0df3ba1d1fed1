// The helpers of node/verb_fields.h that are not inline: the stored header
// push, the failure before an object's data, and the results of a clone of
// stored data (BackMigr, ArchMigr).
#include "node/verb_fields.h"

#include "kernel/opt.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"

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
    case 1:
      OUT_DIAG("Bitfile not found for %s, session %d,  client %s (%s), bitfile %d.%d.~", what, Num(s), s->nodeName,
               s->platform, static_cast<int>(sourceId >> 32), static_cast<int>(sourceId));
      return 14;
    case 2: poolMsg(522); return 11;
    case 3: poolMsg(521); return 10;
    case 4: msg(566); return 14;
    case 5:
    case 6: msg(541); return 14;
    case 7: msg(523); return 15;
    case 8: msg(524); return 15;
    case 11:
      OUT_DIAG("Integrity error detected for bitfile %d.%d.~", static_cast<int>(sourceId >> 32),
               static_cast<int>(sourceId));
      msg(540);
      return 14;
    case 12:
      OUT_DIAG("Empty bitfile requested for %s, Session %d (%s), client %s.~", what, Num(s), s->platform, s->nodeName);
      return 5;
    case 13: poolMsg(522); return 29;
    case 14: return 9;
    case 15: msg(525); return 12;
    case 16:
    case 17: msg(535); return 12;
    case 18: return 12;
    case 40: poolMsg(520); return 29;
    case 83: msg(529); return 18;
    case 84: msg(528); return 1;
    case 85: msg(526); return 16;
    case 86: msg(527); return 17;
    case 87: msg(530); return 1;
    case 88: msg(2186); return 1;
    case 90: return 49;
    default:
      OUT_DIAG("Unknown result code (%d) from bfClone.~", rc);
      msg(530);
      return 1;
  }
}

}  // namespace node::verbs
