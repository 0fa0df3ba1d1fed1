// The helpers of node/verb_fields.h that are not inline: the stored header
// push, the failure before an object's data, the space-managed copy that
// BackMigr and ArchMigr clone and the results of that clone, and the
// storage results that a create and a clone share.
#include "node/verb_fields.h"

#include "inventory/im_spacemg.h"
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

int MigratedCopy(NodeLoop* loop, const Text& extId, uint64_t* copyId, HiLo64* source) {
  SpaceMgRecord copy{};
  int rc = imRetrieveSpaceMg(loop->txn, extId.bytes, extId.length, loop->s->nodeId, &copy);
  if (rc == 8) return 2;
  if (rc == 23) return 36;
  if (rc != 0) return 1;
  *copyId = copy.objId;
  *source = HiLo64{static_cast<uint32_t>(copy.objId), static_cast<uint32_t>(copy.objId >> 32)};
  return 0;
}

int MapCloneResult(NodeLoop* loop, int rc, const char* pool, const char* what, uint64_t sourceId) {
  SessionDescriptor* s = loop->s;
  auto msg = [&](int number) { SessMsg(number, s); };
  switch (rc) {
    case 1:
      OUT_DIAG("Bitfile not found for %s, session %d,  client %s (%s), bitfile %d.%d.~", what, Num(s), s->nodeName,
               s->platform, static_cast<int>(sourceId >> 32), static_cast<int>(sourceId));
      return 14;
    case 4: msg(566); return 14;
    case 5:
    case 6: msg(541); return 14;
    case 11:
      OUT_DIAG("Integrity error detected for bitfile %d.%d.~", static_cast<int>(sourceId >> 32),
               static_cast<int>(sourceId));
      msg(540);
      return 14;
    case 12:
      OUT_DIAG("Empty bitfile requested for %s, Session %d (%s), client %s.~", what, Num(s), s->platform, s->nodeName);
      return 5;
    case 14: return 9;
    default: {
      int result = 0;
      if (SharedStoreResult(s, rc, pool, &result)) return result;
      OUT_DIAG("Unknown result code (%d) from bfClone.~", rc);
      msg(530);
      return 1;
    }
  }
}

}  // namespace node::verbs

namespace node {

namespace {

// A storage result's answer: the session's message (0: none), whether the
// message names the pool, and the handler's result.
struct StoreAnswer {
  int code;
  int message;
  bool withPool;
  int result;
};

constexpr StoreAnswer kStoreAnswers[] = {
    {2, 522, true, 11},   {3, 521, true, 10},    {7, 523, false, 15},  {8, 524, false, 15},
    {13, 522, true, 29},  {15, 525, false, 12},  {16, 535, false, 12}, {17, 535, false, 12},
    {18, 0, false, 12},   {40, 520, true, 29},   {83, 529, false, 18}, {84, 528, false, 1},
    {85, 526, false, 16}, {86, 527, false, 17},  {87, 530, false, 1},  {88, 2186, false, 1},
    {90, 0, false, 49},
};

}  // namespace

bool SharedStoreResult(const SessionDescriptor* s, int rc, const char* pool, int* result) {
  for (const StoreAnswer& a : kStoreAnswers) {
    if (a.code != rc) continue;
    if (a.message != 0 && a.withPool) outMsgf(a.message, static_cast<int>(s->sessNum), s->nodeName, s->platform, pool);
    else if (a.message != 0) outMsgf(a.message, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    *result = a.result;
    return true;
  }
  return false;
}

}  // namespace node
