// The no-query-restore wait as the database-server protocol carries it: the
// storage agent's request that the database server add it as a sender of a
// client's no-query restore and hold it until the restore reaches a
// condition, the server's reading and answer of that request (the hold
// itself is the inventory's, imServeNqrWait), and the restore information
// the agent sends its client.
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/tr.h"
#include "contract/sm_desc.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"
#include "table/smbf.h"
#include "table/tb.h"
#include "table/tb_int.h"

namespace {

// Passed to imServeNqrWait as a callback, so the code that holds the agent can ask whether its
// session is ending.
bool Ending(SessionDescriptor* s) { return tb::SessionEnding(s); }

// The agent named in the verb must be the session's authenticated peer.
bool NamesPeer(SessionDescriptor* s, const tb::NqrWaitFields& f) {
  // Trailing zeros do not count: a name sent as six letters and two zero bytes is compared as six.
  size_t n = f.nameLength;
  while (n > 0 && f.name[n - 1] == '\0') --n;
  // Equal lengths are required first, so AGENT1 does not match AGENT10 and memcmp stays inside
  // both names.
  if (n == std::strlen(s->nodeName) && std::memcmp(f.name, s->nodeName, n) == 0) return true;
  OUT_DIAG("NQRWaitCondition: storage agent %.*s named on session %s(%u) of another storage agent.\n",
           static_cast<int>(n), reinterpret_cast<const char*>(f.name), s->nodeName, s->sessNum);
  return false;
}

}  // namespace

// A refused request is still answered, since the agent blocks in its receive until a verb comes.
// The return value tells only whether the answer was sent: 0 covers refusals too.
int SmDoNQRWaitCondition(SessionDescriptor* s, unsigned char* verb) {
  tb::NqrWaitFields f;
  int code;
  if (tb::ReadNqrWait(verb, static_cast<int>(SmGetVerbLength(verb)), &f) != 0) {
    OUT_DIAG("NQRWaitCondition of %u bytes refused on session %s(%u).\n", SmGetVerbLength(verb), s->nodeName,
             s->sessNum);
    code = tb::NQR_BAD_TYPE;
  } else if (!NamesPeer(s, f)) {
    code = tb::NQR_BAD_TYPE;
  } else if (f.conditionType != 1 && f.conditionType != 2) {
    code = tb::NQR_BAD_TYPE;
  } else {
    // The answer is built after this call returns, so the agent waits for as long as the call
    // holds this thread.
    code = tb::CallUpper(&TbUpperCalls::imServeNqrWait, static_cast<int>(tb::NQR_NO_RESTORE), s, f.timestamp,
                         static_cast<int>(f.conditionType), Ending);
  }
  TRACE(TR_NQR, "SmDoNQRWaitCondition: type %u for %s answers %d.\n", f.conditionType, s->nodeName, code);
  unsigned char answer[tb::NQR_WAIT_RESP_LENGTH];
  tb::BuildNqrWaitResp(code, answer, sizeof answer);
  if (SmSendVerb(s, answer) != 0 || SmFlushVerb(s) != 0) {
    outMsgf(3606, "NQRWaitConditionResp", -1);
    return -1;
  }
  return 0;
}

// The result may be a send error, one of the local NQR codes or the server's own code. Each path
// that acquired a session gives it up once: released after a readable answer, aborted otherwise.
int smNQRWaitConditionCode(int conditionType, PackedDate timestamp) {
  // A year of 0 marks an unset timestamp. The delay comes before the session is acquired, so none
  // is held idle meanwhile.
  if (timestamp.year == 0) pkDelayThread(tb::NQR_UNSET_WAIT_MS);
  SessionDescriptor* db = SmTbAcquireSession();
  if (db == nullptr) {
    TRACE(TR_NQR, "smNQRWaitCondition: no database-server session.\n");
    return tb::NQR_NO_SESSION;
  }
  char name[ADM_SRV_NAME_SIZE] = {};
  admGetServerName(name);
  tb::NqrWaitFields f;
  f.conditionType = static_cast<uint16_t>(conditionType);
  // The verb has two bytes for this number, so 70000 would travel as 4464.
  f.sessNum = static_cast<uint16_t>(db->sessNum);
  f.timestamp = timestamp;
  f.name = reinterpret_cast<const unsigned char*>(name);
  f.nameLength = static_cast<uint16_t>(std::strlen(name));
  unsigned char verb[tb::NQR_WAIT_LENGTH];
  tb::BuildNqrWait(f, verb, sizeof verb);
  int rc = SmSendVerb(db, verb);
  if (rc == 0) rc = SmFlushVerb(db);
  if (rc != 0) {
    outMsgf(3606, "NQRWaitCondition", rc);
    SmTbAbortSession(db);
    return rc;
  }
  // The session is registered just for the receive, which can last as long as the server holds the
  // request. It is removed before the answer is examined, so no exit below leaves it registered.
  admResAddSess(static_cast<int32_t>(db->sessNum), nullptr, nullptr, db);
  unsigned char* answer = SmRecvVerb(db);
  admResRemoveSess(static_cast<int32_t>(db->sessNum));
  if (answer == nullptr) {
    outMsgf(3602);
    SmTbAbortSession(db);
    return tb::NQR_NO_ANSWER;
  }
  int32_t code = 0;
  if (tb::ReadNqrWaitResp(answer, static_cast<int>(SmGetVerbLength(answer)), &code) != 0) {
    outMsgf(3608, static_cast<int>(SmGetVerbCode(answer)));
    SmTbAbortSession(db);
    return tb::NQR_BAD_TYPE;
  }
  // The code is already in a local variable, so nothing of the answer is read after the session is
  // given back.
  SmTbReleaseSession(db);
  return code;
}

// Having no restore to wait for counts as success here; callers that must tell the two apart use
// smNQRWaitConditionCode.
int smNQRWaitCondition(int conditionType, PackedDate timestamp) {
  int code = smNQRWaitConditionCode(conditionType, timestamp);
  return code == tb::NQR_NO_RESTORE ? 0 : code;
}

int smSendRestoreObjectInfo(SessionDescriptor* client, PackedDate timestamp, uint16_t lanFree, uint16_t lanOnly) {
  unsigned char verb[tb::RESTORE_OBJECT_INFO_LENGTH];
  if (tb::BuildRestoreObjectInfo(timestamp, lanFree, lanOnly, verb, sizeof verb) < 0) return -1;
  int rc = SmSendVerb(client, verb);
  return rc == 0 ? SmFlushVerb(client) : rc;
}
