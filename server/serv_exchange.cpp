// The exchanges through which this server proves and replaces its validation
// key on another server, and the transaction verbs they run in there. The
// outbound sign-on reaches them through SmServExchangeVector.
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/srvroute.h"
#include "server/sv_int.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace {

constexpr int kVerifyVar = 10;
constexpr int kVerifyCleared = 74;
constexpr int kUpdKeyVar = 8;
constexpr int kUpdKeyCleared = 72;
constexpr int kEndTxnLength = 6;

void SetTwoAt(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void Header(unsigned char* v, int code, int length) {
  SetTwoAt(v, static_cast<uint32_t>(length));
  v[2] = static_cast<unsigned char>(code);
  v[3] = SM_VERB_MAGIC;
}

int Lost(SmServSess* d) {
  d->connFailed = 1;
  return 2;
}

int Send(SmServSess* d, unsigned char* v) {
  if (d->session == nullptr || SmSendVerb(d->session, v) != 0) return Lost(d);
  return 0;
}

const unsigned char* Receive(SmServSess* d, uint32_t* code, uint32_t* length) {
  unsigned char* v = d->session != nullptr ? SmRecvVerb(d->session) : nullptr;
  if (v == nullptr) {
    Lost(d);
    return nullptr;
  }
  *code = SmGetVerbCode(v);
  *length = SmGetVerbLength(v);
  return v;
}

void OutOfSequence(SmServSess* d, uint32_t code) {
  outMsgf(444, d->session != nullptr ? static_cast<int>(d->session->sessNum) : 0, d->targetName, d->hlAddress,
          SmVerbType(code));
}

}  // namespace

int DoServerVerify(SmServSess* d, const char* key, int length, int kind) {
  if (length < 0 || length > SM_SERV_BUFFER_SIZE - kVerifyCleared) return 2;
  unsigned char* v = d->verbBuf;
  std::memset(v, 0, kVerifyCleared);
  SetTwoAt(v + 4, kind == 0 ? 1 : kind == 1 ? 2 : 4);
  SetTwoAt(v + 6, 0);
  SetTwoAt(v + 8, static_cast<uint32_t>(length));
  if (length > 0) std::memcpy(v + kVerifyVar, key, static_cast<size_t>(length));
  Header(v, VERB_ServerVerify, kVerifyVar + length);
  int rc = Send(d, v);
  std::memset(v, 0, static_cast<size_t>(kVerifyVar + length));
  if (rc != 0) return rc;
  uint32_t code = 0, answerLength = 0;
  const unsigned char* answer = Receive(d, &code, &answerLength);
  if (answer == nullptr) return 2;
  if (code != VERB_ServerVerifyResp || answerLength < 5) {
    OutOfSequence(d, code);
    return Lost(d);
  }
  switch (answer[4]) {
    case 1: return 0;
    case 3: return 7;
    case 4: return 4;
    default:
      TRACE(TR_SESSION, "Verify failed, resultCode %d.~", answer[4]);
      return Lost(d);
  }
}

int DoBeginTxn(SmServSess* d) {
  unsigned char v[4];
  Header(v, VERB_BeginTxn, 4);
  if (Send(d, v) != 0) {
    TRACE(TR_SESSION, "BeginTxn Verb failed.\n");
    return 2;
  }
  return 0;
}

int CommitTxn(SmServSess* d, int* reason, int commit) {
  unsigned char v[kEndTxnLength] = {};
  Header(v, VERB_EndTxn, kEndTxnLength);
  v[4] = commit != 0 ? 1 : 2;
  if (Send(d, v) != 0) return 2;
  if (d->session != nullptr && SmFlushVerb(d->session) != 0) return Lost(d);
  uint32_t code = 0, length = 0;
  const unsigned char* answer = Receive(d, &code, &length);
  if (answer == nullptr) return 2;
  if (code != VERB_EndTxn || length < static_cast<uint32_t>(kEndTxnLength)) {
    OutOfSequence(d, code);
    return 2;
  }
  if (answer[4] == 1) return 0;
  if (reason != nullptr) *reason = answer[5];
  return 2;
}

void IssueTxnMsg(SmServSess* d, int reason) {
  int text;
  switch (reason) {
    case 1: text = 23521; break;
    case 2: case 5: case 22: text = 23528; break;
    case 7: text = 23529; break;
    case 9: case 12: case 14: text = 23531; break;
    case 11: case 29: text = 23525; break;
    case 16: text = 23523; break;
    case 17: text = 23524; break;
    case 18: text = 23522; break;
    case 19: case 21: text = 23527; break;
    case 20: case 25: text = 23631; break;
    case 27: case 36: text = 23526; break;
    default: text = 23533; break;
  }
  char buffer[1024] = {};
  outFmtMsgf(buffer, text);
  outMsgf(4383, d->targetName, buffer);
}

int DoServerUpdKey(SmServSess* d, const char* key, int length) {
  if (length <= 0 || length > SM_SERV_BUFFER_SIZE - kUpdKeyCleared) return 2;
  if (DoBeginTxn(d) != 0) return 2;
  unsigned char* v = d->verbBuf;
  std::memset(v, 0, kUpdKeyCleared);
  SetTwoAt(v + 4, 0);
  SetTwoAt(v + 6, static_cast<uint32_t>(length));
  std::memcpy(v + kUpdKeyVar, key, static_cast<size_t>(length));
  Header(v, VERB_ServerUpdKey, kUpdKeyVar + length);
  int rc = Send(d, v);
  pkWipe(v, static_cast<size_t>(kUpdKeyVar + length));
  if (rc != 0) return 2;
  int reason = -1;
  rc = CommitTxn(d, &reason, 1);
  if (rc == 0) return 0;
  IssueTxnMsg(d, reason);
  outMsgf(4380, d->targetName);
  return 2;
}

void ccInitServExchanges() {
  SmServExchangeVector v = smGetServExchangeVector();
  if (v.serverVerify == nullptr) v.serverVerify = DoServerVerify;
  if (v.serverUpdKey == nullptr) v.serverUpdKey = DoServerUpdKey;
  if (v.beginTxn == nullptr) v.beginTxn = DoBeginTxn;
  if (v.commitTxn == nullptr) v.commitTxn = CommitTxn;
  if (v.issueTxnMsg == nullptr) v.issueTxnMsg = IssueTxnMsg;
  smSetServExchangeVector(&v);
  ccInitRegExchange();
  sv::InstallExchanges();
}
