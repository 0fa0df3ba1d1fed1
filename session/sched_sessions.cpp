// What the central scheduler asks of the session manager: the prompt of a
// client on an outbound scheduler session (smPingClient), whether a
// scheduled operation runs in an open session (smFindSchedSession), and the
// removal of the nodes that hold a scheduler session from a prompt list
// (smRemoveActiveSchedSessions). See session/README.md ("Scheduler
// sessions").
#include <cstring>
#include <vector>

#include "session/sm_services_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "schedule/cs.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

int sm::impl::smPingClient(int32_t nodeId, const char* nodeName, int32_t method, const char* address, const char* port,
                 uint32_t* sessionNumber) {
  if (sessionNumber != nullptr) *sessionNumber = 0;
  if (nodeName == nullptr) return -1;
  size_t length = std::strlen(nodeName);
  if (length > 64) return -1;
  SessionDescriptor* session = smOpenSession(SM_SESS_NODE_SCHED, nodeId, nodeName, method, address, port);
  if (session == nullptr) return -1;
  if (sessionNumber != nullptr) *sessionNumber = session->sessNum;
  // CSSchedPing: the node name as a text of the verb's body (offset 0 from
  // byte 8, its length at byte 6).
  std::vector<unsigned char> verb(8 + length, 0);
  SetTwo(verb.data(), static_cast<uint32_t>(verb.size()));
  verb[2] = static_cast<unsigned char>(VERB_CSSchedPing);
  SetTwo(verb.data() + 4, 0);
  SetTwo(verb.data() + 6, static_cast<uint32_t>(length));
  std::memcpy(verb.data() + 8, nodeName, length);
  int rc = SmSendVerb(session, verb.data()) == 0 && SmFlushVerb(session) == 0 ? 0 : -1;
  ::smCloseSession(session);
  return rc;
}

int sm::impl::smFindSchedSession(int32_t nodeId, const char* scheduleName, int nameLength, PackedDate scheduledDate) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || scheduleName == nullptr || nameLength < 0 || nameLength > 30) return 0;
  int found = 0;
  pkAcquireMutex(&smv->mutex);
  for (int32_t i = 0; i < smv->sessCount && found == 0; ++i) {
    const SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || s->sessType != SM_SESS_NODE_SCHED || s->nodeId != nodeId) continue;
    size_t stored = strnlen(s->schedOpName, sizeof s->schedOpName);
    if (stored == static_cast<size_t>(nameLength) && std::memcmp(s->schedOpName, scheduleName, stored) == 0 &&
        CmpDate(s->schedOpDate, scheduledDate) == 0)
      found = 1;
  }
  pkReleaseMutex(&smv->mutex);
  return found;
}

void sm::impl::smRemoveActiveSchedSessions(NodeElement** list) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || list == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  for (int32_t i = 0; i < smv->sessCount; ++i) {
    const SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || s->sessType != SM_SESS_NODE_SCHED) continue;
    NodeElement* removed = csRemoveNodeElement(list, s->nodeId);
    if (removed != nullptr) PK_FREE(removed);
  }
  pkReleaseMutex(&smv->mutex);
}
