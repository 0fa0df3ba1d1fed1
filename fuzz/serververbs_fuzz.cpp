// Fuzz target of the verbs one server reads from another: EventLog through
// the event-logging session's handler (received by a session that has its
// event vectors), and the definition verbs of administrators, scripts,
// option sets, servers and server groups through their readers. The first
// byte chooses the verb; the rest is its body, behind a header stamped with
// the exact length, in a heap block of exactly that size, so a read past it
// is an address-sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "server/defverbs.h"
#include "server/event_log.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"

namespace {

const uint32_t kCodes[] = {VERB_AdminDef,         VERB_AdminDefV2,         VERB_AdminPolicyAuth,
                           VERB_AdminStorageAuth, VERB_ScriptDef,          VERB_ClientOptSetDef,
                           VERB_ClientOptionDef,  VERB_SrvGroupDef,        VERB_SrvGroupMemberDef,
                           VERB_ServerDef};
constexpr size_t kChoices = sizeof kCodes / sizeof kCodes[0] + 1;  // the last: EventLog

void ReadDefinition(const unsigned char* v, int length) {
  AdminDef admin;
  char a[65], b[31];
  SmScriptLine script;
  SmClientOptSetDef set;
  SmClientOptionDef option;
  SmSrvGroupDef group;
  SmSrvGroupMemberDef member;
  admServerObject server;
  smReadAdminDef(v, length, &admin);
  smReadAdminAuth(v, length, a, b);
  smReadScriptDef(v, length, &script);
  smReadClientOptSetDef(v, length, &set);
  smReadClientOptionDef(v, length, &option);
  smReadSrvGroupDef(v, length, &group);
  smReadSrvGroupMemberDef(v, length, &member);
  smReadServerDef(v, length, &server);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzStartKernelUnchecked();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const size_t choice = data[0] % kChoices;
  const size_t body = size - 1;
  if (choice == kChoices - 1) {
    // EventLog: a short header of the exact length.
    size_t length = 4 + body;
    if (length > 0xFFFF) return 0;
    auto* v = static_cast<unsigned char*>(std::malloc(length));
    v[0] = static_cast<unsigned char>(length >> 8);
    v[1] = static_cast<unsigned char>(length);
    v[2] = VERB_EventLog;
    v[3] = SM_VERB_MAGIC;
    if (body > 0) std::memcpy(v + 4, data + 1, body);
    SmEventLogFields fields;
    smReadEventLog(v, static_cast<int>(length), &fields);
    static std::vector<unsigned char> vectors(12 * 313 + 12 * 1250, 0xFF);
    SessionDescriptor session{};
    session.eventVectors = vectors.data();
    session.eventVectorsSize = static_cast<uint32_t>(vectors.size());
    session.peerCharSet = 0x15;
    std::strcpy(session.platform, "Linux/i386");
    std::strcpy(session.nodeName, "FUZZSRV");
    DoServerEventLog(&session, v);
    std::free(v);
    return 0;
  }
  size_t length = SM_EXT_VERB_HEADER_LENGTH + body;
  auto* v = static_cast<unsigned char*>(std::malloc(length));
  std::memset(v, 0, SM_EXT_VERB_HEADER_LENGTH);
  v[2] = 8;
  v[3] = SM_VERB_MAGIC;
  SetFour(v + 4, kCodes[choice]);
  SetFour(v + 8, static_cast<uint32_t>(length));
  if (body > 0) std::memcpy(v + SM_EXT_VERB_HEADER_LENGTH, data + 1, body);
  ReadDefinition(v, static_cast<int>(length));
  std::free(v);
  return 0;
}
