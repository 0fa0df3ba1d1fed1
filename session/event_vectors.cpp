// The refresh of running sessions' event vectors after event rules change:
// node sessions (type 4) and inbound event-logging sessions of other
// servers (type 12). Declared in contract/sm.h.
//
// The vectors are built outside the session-table mutex (the server
// vectors read the rule table, which in the storage agent travels to the
// database server over sessions of this table) and copied into each
// session still running under the mutex, so a session reading its vectors
// sees either the old or the new bits.
#include <cstring>
#include <vector>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"

namespace {

constexpr int kServerVectorsSize = 12 * (313 + 1250);

struct Target {
  int32_t number;
  char name[SM_NODE_NAME_SIZE];
  char platform[SM_PLATFORM_SIZE];
};

bool Selected(const SessionDescriptor* s, uint8_t type, const char* name, uint32_t size) {
  if (s == nullptr || s->sessType != type || s->eventVectors == nullptr || s->eventVectorsSize != size) return false;
  return std::strcmp(name, "*") == 0 || std::strcmp(s->nodeName, name) == 0;
}

// Rebuilds the vectors of every selected session with `build`; a failure is
// reported with `failure` (result, name, platform) and the others go on.
template <typename Build>
int Refresh(const char* name, uint8_t type, uint32_t size, const char* failure, Build build) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr || name == nullptr) return 0;
  std::vector<Target> targets;
  pkAcquireMutex(&smv->mutex);
  for (int i = 0; i < smv->sessTableSize; i++) {
    const SessionDescriptor* s = smv->sessTable[i];
    if (!Selected(s, type, name, size)) continue;
    Target t{};
    t.number = static_cast<int32_t>(s->sessNum);
    std::memcpy(t.name, s->nodeName, sizeof t.name);
    t.name[sizeof t.name - 1] = '\0';
    std::memcpy(t.platform, s->platform, sizeof t.platform);
    t.platform[sizeof t.platform - 1] = '\0';
    targets.push_back(t);
  }
  pkReleaseMutex(&smv->mutex);

  std::vector<unsigned char> vectors(size);
  for (const Target& t : targets) {
    int rc = build(t.name, vectors.data());
    if (rc != 0) {
      outDiagf(__FILE__, __LINE__, failure, rc, t.name, t.platform);
      continue;
    }
    pkAcquireMutex(&smv->mutex);
    for (int i = 0; i < smv->sessTableSize; i++) {
      SessionDescriptor* s = smv->sessTable[i];
      if (s != nullptr && static_cast<int32_t>(s->sessNum) == t.number && Selected(s, type, t.name, size))
        std::memcpy(s->eventVectors, vectors.data(), size);
    }
    pkReleaseMutex(&smv->mutex);
  }
  return 0;
}

}  // namespace

int sm::impl::smUpdateClientEventVectors(const char* nodeName) {
  return Refresh(nodeName, SM_SESS_NODE, ADM_CLIENT_EVENT_VECTORS_SIZE,
                 "Error %d updating event rules for client %s (%s).~",
                 [](const char* name, unsigned char* v) { return admElBuildClientVectors(name, v); });
}

int sm::impl::smUpdateServerEventVectors(const char* serverName) {
  return Refresh(serverName, SM_SESS_EVENT_SERVER, kServerVectorsSize,
                 "Error %d updating event rules for server %s (%s).~",
                 [](const char* name, unsigned char* v) { return admElBuildServerVectors(name, v); });
}
