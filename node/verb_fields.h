// Small helpers that the handlers of the change, archive, space-management,
// configuration and event verbs share: text fields read inside the verb,
// the session's messages, the object id, the database-server batch and the
// queue results. Only node/ files include it.
#pragma once

#include <cstdint>
#include <cstring>

#include "inventory/im.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "node/node_int.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/tb.h"

namespace node::verbs {

inline int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

// A numbered message with the session number, node name and platform.
inline void SessMsg(int number, const SessionDescriptor* s) { outMsgf(number, Num(s), s->nodeName, s->platform); }

struct Text {
  const char* bytes;
  int32_t length;
};

// The text field whose (offset, length) pair is at `pair`, counted from the
// variable area at `area`: false when the pair or the text leaves the verb
// or the text exceeds `maximum`.
inline bool TextAt(const unsigned char* verb, uint32_t area, uint32_t pair, uint32_t maximum, Text* out) {
  uint32_t length = SmGetVerbLength(verb);
  out->bytes = "";
  out->length = 0;
  if (pair + 4 > length) return false;
  uint32_t offset = GetTwo(verb + pair), size = GetTwo(verb + pair + 2);
  if (size == 0) return true;
  if (size > maximum || area > length || offset > length - area || size > length - area - offset) return false;
  out->bytes = reinterpret_cast<const char*>(verb + area + offset);
  out->length = static_cast<int32_t>(size);
  return true;
}

inline uint64_t Id64(const unsigned char* at) {
  return (static_cast<uint64_t>(GetFour(at)) << 32) | GetFour(at + 4);
}

// A new object id: 0, or the reason after its message.
inline int AssignObjId(const SessionDescriptor* s, uint64_t* objId) {
  int rc = imAssignObjId(objId);
  if (rc == 0) return 0;
  SessMsg(rc == IM_LOG_FULL ? 526 : rc == IM_DB_FULL ? 527 : rc == IM_TXN_ABORTED ? 2186 : 530, s);
  return rc == IM_LOG_FULL ? 16 : rc == IM_DB_FULL ? 17 : 1;
}

// The client's verb joins the session's batch for the database server; in
// the server role the catalogue is local and the queue applies in the
// transaction.
inline int QueueInBatch(const unsigned char* verb, SessionDescriptor* s) {
  if (pkIsServerRole()) return 0;
  return smQueueInBatch(verb, s) == 0 ? 0 : 18;
}

inline int QueueResult(int rc) { return rc == 0 ? 0 : rc == IM_NO_MEMORY ? 18 : 1; }

// Session statistics under the session manager's mutex.
template <typename F>
void UnderSessionMutex(F&& f) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  f();
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

// Whether the server stores self-describing objects.
bool SelfDescribing();

// Pushes the header that the loop's normalized buffer holds as the next
// verb to receive (its length becomes the pending header length): 0, or 1
// after the diagnostic `refusal`.
int PushNormalizedHeader(NodeLoop* loop, uint32_t length, const char* refusal);

// A failure before an object's data were read: the pushed header is dropped
// and the data discarded. The reason, or -1 when discarding failed.
int FailBeforeData(NodeLoop* loop, uint64_t size, int reason);

// The space-managed copy that BackMigr or ArchMigr names by its external
// id: 0 with the copy's object id and its stored id, else the handler's
// result (2 no such copy, 36, 1).
int MigratedCopy(NodeLoop* loop, const Text& extId, uint64_t* copyId, HiLo64* source);

// The handler result of a store result that a create and a clone of stored
// data answer alike, after its message (with `pool` where the message names
// the pool): true with *reason, false for any other result.
bool MapStoreResult(const SessionDescriptor* s, int rc, const char* pool, int* reason);

// The handler result of a bfClone result (`what` "BackMigr" or "ArchMigr").
int MapCloneResult(NodeLoop* loop, int rc, const char* pool, const char* what, uint64_t sourceId);

}  // namespace node::verbs
