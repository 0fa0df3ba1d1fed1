// The resynchronisation loop that another server runs before its session's
// real work when it must send this server a new validation key: one
// transaction in which the peer may send the key with ServerUpdKey. Its end
// writes the session's accounting record, as the end of a node session
// does, and the peer's accounting figures in its node row.
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/node_int.h"
#include "node/nd.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"

namespace {

constexpr int kEndTxnLength = 6;
constexpr int kUpdKeyVar = 8;

enum State { NO_TXN = 0, TXN_OPEN = 1, KEY_RECEIVED = 2 };

uint32_t GetTwoAt(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

void Refuse(SessionDescriptor* s, uint32_t code) {
  outMsgf(444, static_cast<int>(s->sessNum), s->nodeName, s->platform, SmVerbType(code));
  SmAbortSession(s, SESS_TERM_PROTOCOL_ERROR);
}

}  // namespace

// The peer's new validation key inside the resynchronisation transaction:
// stored for the peer. 0 with reason 0, or 2 with the reason of the failure.
int NdDoServerUpdKey(SessionDescriptor* s, tmTxnDesc* txn, const unsigned char* verb, int* reason) {
  uint32_t length = SmGetVerbLength(verb);
  if (SmIsExtendedVerb(verb) || length < static_cast<uint32_t>(kUpdKeyVar)) {
    *reason = 1;
    return 2;
  }
  uint32_t offset = GetTwoAt(verb + 4), keyLength = GetTwoAt(verb + 6);
  if (kUpdKeyVar + offset + keyLength > length || keyLength == 0 || keyLength >= ADM_SRV_PASSWORD_SIZE) {
    *reason = 1;
    return 2;
  }
  char key[ADM_SRV_PASSWORD_SIZE] = {};
  std::memcpy(key, verb + kUpdKeyVar + offset, keyLength);
  int rc = admUpdateServerKey(txn, s->nodeName, key, static_cast<int32_t>(keyLength), 1);
  pkWipe(key, sizeof key);
  if (rc != 0) {
    *reason = 1;
    return 2;
  }
  *reason = 0;
  return 0;
}

namespace {

// The loop's accounting: the record (when accounting is on) with the
// session's figures, and the node row's figures unless the session failed.
void Account(SessionDescriptor* s) {
  PkTime now;
  pkGetTime(&now);
  int32_t elapsed = pkSubTime(&now, &s->sessStart);
  node::WriteSessionAccounting(s, elapsed, true);
  if (s->termReason <= SESS_TERM_CANCELLED)
    admSetNodeAcnt(s->nodeName, s->commMethod, s->bytesReceived, s->bytesSent, elapsed,
                   static_cast<int32_t>(s->idleWaitMs), static_cast<int32_t>(s->commWaitMs),
                   static_cast<int32_t>(s->mediaWaitMs), s->aggregateSize, 0, 0, HiLo64{});
}

}  // namespace

int NdForceResync(SessionDescriptor* s) {
  int state = NO_TXN;
  tmTxnDesc* txn = nullptr;
  bool open = false;
  int reason = 0;
  int result = 0;
  for (bool end = false; !end;) {
    s->dataPending = -1;
    s->nqrMode = 0;
    unsigned char* verb = SmRecvVerb(s);
    if (verb == nullptr) {
      result = 2;
      break;
    }
    uint32_t code = SmGetVerbCode(verb);
    if ((code == VERB_BeginTxn || code == VERB_BeginTxnEnhanced) && state == NO_TXN) {
      if (tmBegin(&txn) != 0) {
        OUT_DIAG("Error beginning transaction for session %d.\n", static_cast<int>(s->sessNum));
        SmAbortSession(s, SESS_TERM_RESOURCE_FAILURE);
        result = 2;
        break;
      }
      SmSetSessionTxn(s);
      char tsn[TM_TSN_TEXT_SIZE];
      TRACE(TR_SESSION, "Session %d has started txn %s.\n", static_cast<int>(s->sessNum), tmPrtTid(txn, tsn));
      open = true;
      reason = 0;
      state = TXN_OPEN;
    } else if (code == VERB_ServerUpdKey && s->clientKind == SM_CLIENT_SERVER && s->verifyResult == 2 &&
               state == TXN_OPEN) {
      if (reason == 0) result = NdDoServerUpdKey(s, txn, verb, &reason);
      state = KEY_RECEIVED;
    } else if (code == VERB_EndTxn && (state == TXN_OPEN || state == KEY_RECEIVED) &&
               SmGetVerbLength(verb) >= static_cast<uint32_t>(kEndTxnLength)) {
      if (verb[4] == 2) {
        reason = 3;
        result = 2;
      }
      if (reason == 0) {
        char tsn[TM_TSN_TEXT_SIZE] = {};
        tmPrtTid(txn, tsn);
        int rc = tmEnd(txn);
        if (rc == TM_ABORTED) {
          outMsgf(532, __FILE__, __LINE__, tsn, static_cast<int>(s->sessNum), s->nodeName, s->platform);
          reason = 1;
        } else if (rc != 0) {
          outMsgf(107, __FILE__, __LINE__, tsn);
          reason = 1;
        }
      } else {
        result = 2;
        tmAbort(txn);
      }
      open = false;
      SmClearSessionTxn(s);
      unsigned char answer[kEndTxnLength] = {0, kEndTxnLength, VERB_EndTxn, 0, 0, 0};
      answer[4] = reason == 0 ? 1 : 2;
      answer[5] = static_cast<unsigned char>(reason);
      if (SmSendVerb(s, answer) == 0) SmFlushVerb(s);
      if (reason == 18) {
        outMsgf(529, static_cast<int>(s->sessNum), s->nodeName, s->platform);
        result = 2;
      }
      end = true;
    } else if (code == VERB_SignOff || code == VERB_SignOffEnhanced) {
      end = true;
    } else {
      Refuse(s, code);
      result = 2;
      end = true;
    }
  }
  if (open) {
    tmAbort(txn);
    SmClearSessionTxn(s);
    result = 2;
  }
  Account(s);
  return result;
}
