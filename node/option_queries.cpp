// The configuration verbs of a client node session: the client option set
// (OptQry, answered in 32768-byte OptQryResp pages), the active policy set
// (PSQry and PSQry Enhanced), a server peer's node id (ServerQry) and its
// new key (ServerUpdKey). See node/README.md ("Configuration queries").
#include <cstring>
#include <memory>

#include "identity/ident.h"
#include "identity/option_sets.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/verb_fields.h"
#include "policy/pm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

using namespace verbs;

namespace {

// Each handler takes its session from loop->s, checks what the verb carries, asks the identity or
// policy code, and builds any response in a local buffer whose first two bytes hold the total
// length. Responses leave through Send, which flushes at once. The option list and the policy set
// can span several responses built in the same buffer, so one page must be sent before the next is
// written. Handlers return 0 on success and -1 when a send failed.
constexpr uint32_t kPageSize = 32768;
constexpr uint32_t kOptListAt = 20;
constexpr uint32_t kPolicyAt = 8;
// The page less its 8-byte header: 32768 - 8 = 32760.
constexpr int kPolicyRoom = 32760;

bool Send(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

// A tracked answer buffer of 32768 cleared bytes, or null after messages
// 132 and 529.
unsigned char* AnswerBuffer(const SessionDescriptor* s) {
  auto* buffer = static_cast<unsigned char*>(PK_ALLOC(kPageSize));
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "result buffer", static_cast<int>(kPageSize));
    SessMsg(529, s);
    return nullptr;
  }
  std::memset(buffer, 0, kPageSize);
  return buffer;
}

// Pairs PK_ALLOC with PK_FREE, so every return of a handler gives the page back.
struct BufferFree {
  void operator()(unsigned char* p) const { PK_FREE(p); }
};
using Buffer = std::unique_ptr<unsigned char, BufferFree>;

// The list already stands at offset 20; only the header is filled in here. With one option of a
// 3-byte value, listLength is 8 and the verb length 28.
bool SendOptPage(SessionDescriptor* s, unsigned char* page, uint32_t listLength) {
  page[2] = VERB_OptQryResp;
  page[3] = SM_VERB_MAGIC;
  SetTwo(page + 4, 0);
  SetTwo(page + 6, listLength);
  SetTwo(page, kOptListAt + listLength);
  return Send(s, page);
}

// `used` must not exceed kPolicyRoom, or the copy would run past the page.
bool SendPolicy(SessionDescriptor* s, unsigned char* page, const unsigned char* data, int used) {
  std::memset(page, 0, kPolicyAt);
  // The first page's policy data was read straight into place; data from an overflow buffer has to
  // be moved behind the header.
  if (data != page + kPolicyAt) std::memmove(page + kPolicyAt, data, static_cast<size_t>(used));
  page[2] = VERB_PSQryResp;
  page[3] = SM_VERB_MAGIC;
  SetTwo(page + 4, 0);
  SetTwo(page + 6, static_cast<uint32_t>(used));
  SetTwo(page, kPolicyAt + static_cast<uint32_t>(used));
  return Send(s, page);
}

}  // namespace

int NdDoOptQry(NodeLoop* loop, unsigned char*) {
  SessionDescriptor* s = loop->s;
  Buffer page(AnswerBuffer(s));
  if (!page) return 18;
  auto query = std::make_unique<OptSetQuery>();
  std::memset(query.get(), 0, sizeof(OptSetQuery));
  query->nodeId = s->nodeId;
  int rc = admOpenOptSetQuery(loop->txn, query.get());
  if (rc == ADM_OPTSET_NONE) return 2;
  if (rc != 0) {
    SessMsg(530, s);
    return 1;
  }
  uint32_t used = 0;
  bool sent = false;
  int result = 0;
  for (;;) {
    rc = admGetNextOption(query.get());
    if (rc == ADM_OPTION_INCLEXCL || rc == ADM_OPTION_RETIRED) continue;
    if (rc != 0) break;
    uint32_t valueLength = query->valueLength > 0 ? static_cast<uint32_t>(query->valueLength) : 0;
    uint32_t entry = valueLength + 5;
    // An entry is a 5-byte head plus its value, so values of 32743 bytes or more are left out: 20
    // + 32748 = 32768 already fails the test.
    if (kOptListAt + entry >= kPageSize) continue;  // no page could hold it
    // An entry is never split across pages. With used at 32000 and an entry of 805, 20 + 32000 +
    // 805 = 32825, so the page goes out and the entry starts the next one at offset 20.
    if (kOptListAt + used + entry >= kPageSize) {
      if (!SendOptPage(s, page.get(), used)) {
        result = -1;
        break;
      }
      sent = true;
      std::memset(page.get(), 0, kPageSize);
      used = 0;
    }
    unsigned char* e = page.get() + kOptListAt + used;
    // The entry length counts its own two bytes, the option number and the force byte: a 10-byte
    // value gives 15.
    SetTwo(e, entry);
    SetTwo(e + 2, static_cast<uint16_t>(query->optionNumber));
    e[4] = static_cast<unsigned char>(query->force);
    if (valueLength > 0) std::memcpy(e + 5, query->value, valueLength);
    used += entry;
  }
  // Sends the last, partly filled page. With no entry at all nothing is sent and the handler
  // returns 2.
  if (result == 0 && used > 0) {
    if (SendOptPage(s, page.get(), used))
      sent = true;
    else
      result = -1;
  }
  admCloseOptSetQuery(query.get());
  if (result != 0) return result;
  return sent ? 0 : 2;
}

int DoPSQry(NodeLoop* loop, unsigned char*, const char* nodeName, const char* agentName) {
  SessionDescriptor* s = loop->s;
  Buffer page(AnswerBuffer(s));
  if (!page) return 18;
  // Only a domain opened here for another node is closed here; the session's own stays open in
  // loop->domain, which is read again after OpenDomain.
  uint32_t handle = loop->domain;
  bool opened = false;
  if (std::strcmp(nodeName, s->nodeName) != 0) {
    int32_t nodeId = 0;
    int rc = admGetNodeId(nodeName, &nodeId);
    if (rc == ADM_NODE_NOT_REGISTERED) return 2;
    if (rc != 0) {
      SessMsg(530, s);
      return 1;
    }
    rc = pmOpenDomain(nodeId, &handle);
    if (rc != 0) {
      SessMsg(rc == PM_NO_MEMORY ? 529 : 530, s);
      return rc == PM_NO_MEMORY ? 18 : 1;
    }
    opened = true;
  } else {
    int rc = OpenDomain(loop);
    if (rc != 0) return rc;
    handle = loop->domain;
  }
  // The same capability bit that Cap(s, 13) tests in node/queries.cpp: byte 13 / 8 = 1, mask 0x80
  // >> 5 = 0x04.
  bool further = (s->clientCaps[1] & 0x04) != 0;
  PmPolicyBuffer overflow{};
  int used = 0;
  int rc = pmQueryActivePolicySet(handle, page.get() + kPolicyAt, kPolicyRoom, &used, further ? &overflow : nullptr,
                                  loop->txn, agentName);
  char domainName[31] = {};
  // The name for message 917 must be fetched while the handle is still open.
  if (rc == PM_DID_NOT_FIT && !further) pmGetDomainName(handle, domainName);
  if (opened) pmCloseDomain(handle);
  int result = 0;
  switch (rc) {
    case 0:
      if (!SendPolicy(s, page.get(), page.get() + kPolicyAt, used)) result = -1;
      break;
    case PM_NO_MEMORY:
      SessMsg(529, s);
      result = 18;
      break;
    case PM_DID_NOT_FIT:
      if (!further) {
        outMsgf(917, Num(s), s->nodeName, s->platform, domainName);
        result = 2;
        break;
      }
      if (!SendPolicy(s, page.get(), page.get() + kPolicyAt, used)) {
        result = -1;
        break;
      }
      // The chain starts at the local `overflow` and continues the page just sent, one response
      // per buffer, stopping at the first failure.
      for (PmPolicyBuffer* b = &overflow; b != nullptr && result == 0; b = b->next) {
        if (b->data == nullptr || b->used <= 0) {
          SessMsg(530, s);
          result = 1;
          break;
        }
        int n = b->used > kPolicyRoom ? kPolicyRoom : b->used;
        if (!SendPolicy(s, page.get(), b->data, n)) result = -1;
      }
      break;
    default:
      SessMsg(530, s);
      result = 1;
      break;
  }
  // Must follow the sends, which read from these buffers.
  if (further) pmFreePolicyBuffers(&overflow);
  return result;
}

int DoServerQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text name{};
  if (SmGetVerbLength(verb) < 8 || !TextAt(verb, 8, 4, 64, &name)) {
    SessMsg(530, s);
    return 1;
  }
  // One byte more than the 64 allowed, so the copied name stays terminated for strcmp.
  char nodeName[65] = {};
  std::memcpy(nodeName, name.bytes, static_cast<size_t>(name.length));
  int32_t nodeId = 0;
  if (std::strcmp(nodeName, s->nodeName) == 0) {
    nodeId = s->nodeId;
  } else {
    int rc = admGetNodeId(nodeName, &nodeId);
    if (rc == ADM_NODE_NOT_REGISTERED) return 2;
    if (rc != 0) {
      SessMsg(530, s);
      return 1;
    }
  }
  unsigned char answer[12 + 64] = {};
  answer[2] = VERB_ServerQryResp;
  answer[3] = SM_VERB_MAGIC;
  SetTwo(answer + 4, 0);
  SetTwo(answer + 6, static_cast<uint32_t>(name.length));
  SetFour(answer + 8, static_cast<uint32_t>(nodeId));
  std::memcpy(answer + 12, nodeName, static_cast<size_t>(name.length));
  // A 5-byte name gives 12 + 5 = 17.
  SetTwo(answer, 12 + static_cast<uint32_t>(name.length));
  return Send(s, answer) ? 0 : -1;
}

int DoServerNodeUpdKey(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  Text key{};
  if (SmGetVerbLength(verb) < 8 || !TextAt(verb, 8, 4, SM_VERB_BUFFER_SIZE, &key) || key.length == 0) {
    SessMsg(530, s);
    return 1;
  }
  // The key is stored for the session's own node; the verb names none.
  int rc = admUpdateNodeKey(loop->txn, s->nodeName, reinterpret_cast<const unsigned char*>(key.bytes), key.length);
  // The key stays in the verb buffer only as long as the verb.
  pkWipe(const_cast<char*>(key.bytes), static_cast<size_t>(key.length));
  switch (rc) {
    case 0:
      // Only a stored key moves verifyResult from 2 to 1; other values stay as they are.
      if (s->verifyResult == 2) s->verifyResult = 1;
      return 0;
    case ADM_NODE_LOCK_CONFLICT: SessMsg(526, s); return 16;
    case ADM_NODE_NO_SPACE: SessMsg(527, s); return 17;
    case 26: SessMsg(530, s); return 2;
    default: SessMsg(530, s); return 1;
  }
}

}  // namespace node
