// Password update and open registration sessions: the one-transaction
// sessions that follow a sign-on of type 3 or 8 (a new password for the node
// or administrator that signed on) or of type 2 (an unknown client registers
// itself as a node), and the password change that a node session makes in
// passing. Each is BeginTxn, one request verb, EndTxn, answered by the
// server's EndTxn with the outcome and a reason code.
//
// Declarations are in contract/sm.h (section "Password update and open
// registration sessions"); the node and administrator services in
// identity/ident.h. See session/README.md ("Password update and open
// registration").
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "session/sm_services_int.h"
#include "identity/ident.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace {

constexpr int kWorkSize = 64;                // a password field deciphered in the work area
constexpr int kContactMax = 255;
constexpr uint32_t kVariableStart = 12;      // VerUpd and OpenReg: end of the fixed part
constexpr int kEndTxnAnswerLength = 6;
constexpr int kVoteAbort = 2;
constexpr int kOutcomeCommitted = 1;
constexpr int kOutcomeAborted = 2;
constexpr int kCapabilityConvState = 3;
constexpr int kRegisterAsServerNode = 4;
constexpr const char* kRegistrar = "OPEN_REGISTRATION";

// Reason codes of the EndTxn answer.
enum Reason {
  REASON_DONE = 0,
  REASON_INTERNAL = 1,
  REASON_CLIENT_ABORT = 3,
  REASON_BAD_PASSWORD = 6,
  REASON_LOCK_CONFLICT = 16,
  REASON_NO_SPACE = 17,
  REASON_NODE_EXISTS = 21,
  REASON_NOT_REGISTERED = 22,
  REASON_BAD_NAME = 23,
  REASON_NOT_COMPLETED = 30,
};

// Results of the password and registration services.
enum ServiceResult {
  SVC_OK = 0,
  SVC_EXISTS = 2,
  SVC_BAD_NAME = 6,
  SVC_BAD_PASSWORD = 7,
  SVC_DOMAIN = 8,
  SVC_SETTINGS = 9,
  SVC_LOCK_CONFLICT = 11,
  SVC_NO_SPACE = 12,
  SVC_NOT_COMPLETED = 19,
  SVC_COMMIT_CONFLICT = 20,
};

// One variable field of a verb: where its bytes are and how many.
struct Field {
  unsigned char* data = nullptr;
  int length = 0;
};

// The field whose offset/length pair is at byte `pairAt`, or false when the
// field does not lie inside the verb or is longer than `maximum` (verb
// validation refuses such verbs first; nothing is read outside the verb).
bool GetField(unsigned char* verb, int pairAt, int maximum, Field* field) {
  uint32_t verbLength = SmGetVerbLength(verb);
  if (verbLength < kVariableStart) return false;
  uint32_t offset = GetTwo(verb + pairAt);
  uint32_t length = GetTwo(verb + pairAt + 2);
  if (length > static_cast<uint32_t>(maximum)) return false;
  if (length == 0) {
    field->data = nullptr;
    field->length = 0;
    return true;
  }
  if (kVariableStart + offset + length > verbLength) return false;
  field->data = verb + kVariableStart + offset;
  field->length = static_cast<int>(length);
  return true;
}

void Wipe(Field* field) {
  if (field->data != nullptr) pkWipe(field->data, static_cast<size_t>(field->length), SM_PASSWORD_WIPE);
}

// The key that enciphers passwords on this session, or null when it has none.
const unsigned char* SessionKey(const SessionDescriptor* s) {
  if (s->servSess != nullptr) return s->servSess->keyValid ? s->servSess->sessionKey : nullptr;
  return s->hasSessionKey ? s->sessionKey : nullptr;
}

// Deciphers password fields in place, each through the 64-byte work area:
// 0, or -1 when the key schedule cannot be built.
int DecipherFields(const unsigned char* key, Field* first, Field* second) {
  DesKeySchedule* schedule = nullptr;
  if (desOpenKeyBytes(key, &schedule) != 0) return -1;
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  unsigned char work[kWorkSize];
  int rc = 0;
  for (Field* f : {first, second}) {
    if (f == nullptr || f->data == nullptr) continue;
    size_t n = static_cast<size_t>(f->length);  // at most kWorkSize (GetField)
    std::memcpy(work, f->data, n);
    if (desEncodeData(schedule, DES_DECIPHER, chain, work, f->length) != 0) rc = -1;
    std::memcpy(f->data, work, n);
  }
  pkWipe(work, sizeof(work));
  pkWipe(chain, sizeof(chain));
  desCloseKey(schedule);
  return rc;
}

int SessNum(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

// A verb out of sequence: message 444 and termination reason 5.
void ProtocolError(SessionDescriptor* s, uint32_t code) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  SmAbortSession(s, SESS_TERM_PROTOCOL_ERROR);
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  outMsgf(444, SessNum(s), s->nodeName, s->platform, SmVerbType(code));
}

// The answer of the password services (admSetNodePw, admSetAdminPw).
int PasswordReason(SessionDescriptor* s, int result) {
  switch (result) {
    case SVC_OK:
      return REASON_DONE;
    case SVC_BAD_PASSWORD:
      outMsgf(500, SessNum(s), s->nodeName, s->platform);
      return REASON_BAD_PASSWORD;
    case SVC_LOCK_CONFLICT:
      outMsgf(526, SessNum(s), s->nodeName, s->platform);
      return REASON_LOCK_CONFLICT;
    case SVC_NO_SPACE:
      outMsgf(527, SessNum(s), s->nodeName, s->platform);
      return REASON_NO_SPACE;
    default:
      outMsgf(530, SessNum(s), s->nodeName, s->platform);
      return REASON_INTERNAL;
  }
}

// The two password fields of a VerUpd (current at 4, new at 8); false when
// the verb does not hold them. On false nothing has been read.
bool VerUpdFields(unsigned char* verb, Field* current, Field* fresh) {
  return GetField(verb, 4, kWorkSize, current) && GetField(verb, 8, kWorkSize, fresh);
}

// Passwords travel only enciphered with the session key: without a key, or
// when its schedule cannot be built, message 529 and false.
bool OpenPasswords(SessionDescriptor* s, Field* first, Field* second) {
  const unsigned char* key = SessionKey(s);
  if (key == nullptr || DecipherFields(key, first, second) != 0) {
    outMsgf(529, SessNum(s), s->nodeName, s->platform);
    return false;
  }
  return true;
}

// Checks the current password of a VerUpd against the one the sign-on
// proved and sets the new one: the reason code.
int UpdatePassword(SessionDescriptor* s, tmTxnDesc* txn, unsigned char* verb, const char* currentPassword,
                   int length) {
  Field current, fresh;
  if (!VerUpdFields(verb, &current, &fresh)) {
    outMsgf(530, SessNum(s), s->nodeName, s->platform);
    return REASON_INTERNAL;
  }
  if (!OpenPasswords(s, &current, &fresh)) {
    Wipe(&current);
    Wipe(&fresh);
    return REASON_INTERNAL;
  }
  bool same = currentPassword != nullptr && current.length == length &&
              (length == 0 || std::memcmp(current.data, currentPassword, static_cast<size_t>(length)) == 0);
  if (!same) {
    Wipe(&current);
    Wipe(&fresh);
    outMsgf(500, SessNum(s), s->nodeName, s->platform);
    return REASON_BAD_PASSWORD;
  }
  char password[kWorkSize + 1];
  if (fresh.length > 0) std::memcpy(password, fresh.data, static_cast<size_t>(fresh.length));
  password[fresh.length] = '\0';
  Wipe(&current);
  Wipe(&fresh);
  int result = s->clientKind == SM_CLIENT_ADMIN ? admSetAdminPw(txn, s->nodeName, password, fresh.length)
                                                : admSetNodePw(txn, s->nodeName, password, fresh.length);
  pkWipe(password, sizeof(password), SM_PASSWORD_WIPE);
  TRACE(TR_SESSION, "Session %d: password update for %s, new password of %d bytes, result %d.\n", SessNum(s),
        s->nodeName, fresh.length, result);
  return PasswordReason(s, result);
}

// Registers the node of an OpenReg verb: the reason code.
int RegisterNode(SessionDescriptor* s, tmTxnDesc* txn, unsigned char* verb, SignOnExtInfo* ext) {
  Field password, contact;
  if (!GetField(verb, 4, kWorkSize, &password) || !GetField(verb, 8, kContactMax, &contact)) {
    outMsgf(530, SessNum(s), s->nodeName, s->platform);
    return REASON_INTERNAL;
  }
  // A registering client has proven no password, so its session has a key
  // only when its sign-on ran an exchange anyway; then the password field
  // is enciphered with it.
  const unsigned char* key = SessionKey(s);
  if (key != nullptr && DecipherFields(key, &password, nullptr) != 0) {
    Wipe(&password);
    outMsgf(529, SessNum(s), s->nodeName, s->platform);
    return REASON_INTERNAL;
  }
  char pw[kWorkSize + 1];
  char text[kContactMax + 1];
  if (password.length > 0) std::memcpy(pw, password.data, static_cast<size_t>(password.length));
  pw[password.length] = '\0';
  if (contact.length > 0) std::memcpy(text, contact.data, static_cast<size_t>(contact.length));
  text[contact.length] = '\0';
  Wipe(&password);

  int convState = smHasCapability(s->clientCaps, kCapabilityConvState) ? 3 : 2;
  int kind = s->clientKind == SM_CLIENT_SERVER_AS_NODE ? kRegisterAsServerNode : 0;
  int result = admSelfRegisterNode(txn, s->nodeName, pw, password.length, text, contact.length, convState, ext, kind);
  TRACE(TR_SESSION, "Session %d: open registration of %s, password of %d bytes, result %d.\n", SessNum(s),
        s->nodeName, password.length, result);
  int reason = REASON_DONE;
  if (result == SVC_OK) {
    StrUpper(pw);
    int rc = admAddUseridForNode(txn, s->nodeName, s->nodeName, pw, text, kRegistrar, 0);
    if (rc == 0) {
      outMsgf(2099, s->nodeName, s->nodeName);
    } else {
      char code[16];
      std::snprintf(code, sizeof(code), "%d", rc);
      OUT_DIAG("Invalid return code in additing userid for node %s: %s~", s->nodeName, code);
      reason = REASON_INTERNAL;
    }
  } else {
    int number = 530;
    reason = REASON_INTERNAL;
    switch (result) {
      case SVC_EXISTS: number = 460; reason = REASON_NODE_EXISTS; break;
      case SVC_BAD_NAME: number = 462; reason = REASON_BAD_NAME; break;
      case SVC_BAD_PASSWORD: number = 463; reason = REASON_BAD_PASSWORD; break;
      case SVC_DOMAIN: number = 461; reason = REASON_NOT_REGISTERED; break;
      case SVC_SETTINGS: number = 465; reason = REASON_NOT_REGISTERED; break;
      case SVC_LOCK_CONFLICT: number = 526; reason = REASON_LOCK_CONFLICT; break;
      case SVC_NO_SPACE: number = 527; reason = REASON_NO_SPACE; break;
      case SVC_NOT_COMPLETED: number = 464; reason = REASON_NOT_COMPLETED; break;
      case SVC_COMMIT_CONFLICT: number = 2186; break;
      default: break;
    }
    outMsgf(number, SessNum(s), s->nodeName, s->platform);
  }
  pkWipe(pw, sizeof(pw), SM_PASSWORD_WIPE);
  return reason;
}

// The request step of a one-transaction session: the reason code.
using RequestStep = int (*)(SessionDescriptor* s, tmTxnDesc* txn, unsigned char* verb, const void* context);

struct SessionShape {
  uint32_t requestCode;  // VerUpd or OpenReg
  RequestStep request;
  const void* context;
  // Wipes the password fields of a request that is not processed.
  void (*wipe)(unsigned char* verb);
};

bool IsSignOff(uint32_t code) { return code == VERB_SignOff || code == VERB_SignOffEnhanced; }

void EndWithAbort(SessionDescriptor* s, tmTxnDesc** txn) {
  if (*txn != nullptr) tmAbort(*txn);
  *txn = nullptr;
  SmClearSessionTxn(s);
}

// BeginTxn, the request, EndTxn, the EndTxn answer, then the end of the
// session (SignOff or the end of the connection).
void RunOneTransaction(SessionDescriptor* s, const SessionShape& shape) {
  unsigned char* verb = SmRecvVerb(s);
  if (verb == nullptr) return;
  uint32_t code = SmGetVerbCode(verb);
  if (IsSignOff(code)) return;
  if (code != VERB_BeginTxn) {
    ProtocolError(s, code);
    return;
  }
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction for session %d.\n", SessNum(s));
    txn = nullptr;
  }
  SmSetSessionTxn(s);

  verb = SmRecvVerb(s);
  if (verb == nullptr) {
    EndWithAbort(s, &txn);
    return;
  }
  code = SmGetVerbCode(verb);
  if (code != shape.requestCode) {
    EndWithAbort(s, &txn);
    ProtocolError(s, code);
    return;
  }
  int reason;
  if (txn != nullptr) {
    reason = shape.request(s, txn, verb, shape.context);
  } else {
    shape.wipe(verb);
    reason = REASON_INTERNAL;
  }

  verb = SmRecvVerb(s);
  if (verb == nullptr) {
    EndWithAbort(s, &txn);
    return;
  }
  code = SmGetVerbCode(verb);
  if (code != VERB_EndTxn || SmGetVerbLength(verb) < SM_VERB_HEADER_LENGTH + 1) {
    EndWithAbort(s, &txn);
    ProtocolError(s, code);
    return;
  }
  if (verb[4] == kVoteAbort && reason == REASON_DONE) reason = REASON_CLIENT_ABORT;

  if (txn != nullptr) {
    if (reason != REASON_DONE) {
      tmAbort(txn);
    } else {
      char tid[TM_TSN_TEXT_SIZE];
      tmPrtTid(txn, tid);
      int rc = tmEnd(txn);
      if (rc != TM_OK) {
        if (rc == TM_ABORTED)
          outMsgf(532, __FILE__, __LINE__, tid, SessNum(s), s->nodeName, s->platform);
        else
          outMsgf(107, __FILE__, __LINE__, tid);
        reason = REASON_INTERNAL;
      }
    }
    txn = nullptr;
  }
  SmClearSessionTxn(s);

  unsigned char answer[kEndTxnAnswerLength] = {};
  SetTwo(answer, kEndTxnAnswerLength);
  answer[2] = static_cast<unsigned char>(VERB_EndTxn);
  answer[3] = SM_VERB_MAGIC;
  answer[4] = reason == REASON_DONE ? kOutcomeCommitted : kOutcomeAborted;
  answer[5] = static_cast<unsigned char>(reason);
  if (SmSendVerb(s, answer) != 0) return;

  verb = SmRecvVerb(s);
  if (verb == nullptr) return;
  code = SmGetVerbCode(verb);
  if (!IsSignOff(code)) ProtocolError(s, code);
}

struct PwContext {
  const char* currentPassword;
  int length;
};

int PwRequest(SessionDescriptor* s, tmTxnDesc* txn, unsigned char* verb, const void* context) {
  const auto* pw = static_cast<const PwContext*>(context);
  return UpdatePassword(s, txn, verb, pw->currentPassword, pw->length);
}

void PwWipe(unsigned char* verb) {
  Field current, fresh;
  if (GetField(verb, 4, kWorkSize, &current)) Wipe(&current);
  if (GetField(verb, 8, kWorkSize, &fresh)) Wipe(&fresh);
}

int RegRequest(SessionDescriptor* s, tmTxnDesc* txn, unsigned char* verb, const void* context) {
  return RegisterNode(s, txn, verb, static_cast<SignOnExtInfo*>(const_cast<void*>(context)));
}

void RegWipe(unsigned char* verb) {
  Field password;
  if (GetField(verb, 4, kWorkSize, &password)) Wipe(&password);
}

}  // namespace

void SmPwUpdateSession(SessionDescriptor* session, const char* currentPassword, int length) {
  if (session == nullptr) return;
  PwContext context{currentPassword, length};
  SessionShape shape{VERB_VerUpd, PwRequest, &context, PwWipe};
  RunOneTransaction(session, shape);
}

void SmOpenRegSession(SessionDescriptor* session, SignOnExtInfo* ext) {
  if (session == nullptr) return;
  SessionShape shape{VERB_OpenReg, RegRequest, ext, RegWipe};
  RunOneTransaction(session, shape);
}

int sm::impl::SmSetNodePassword(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  if (session == nullptr || verb == nullptr) return REASON_INTERNAL;
  Field current, fresh;
  if (!VerUpdFields(verb, &current, &fresh)) {
    outMsgf(530, SessNum(session), session->nodeName, session->platform);
    return REASON_INTERNAL;
  }
  if (!OpenPasswords(session, &fresh, nullptr)) {
    Wipe(&current);
    Wipe(&fresh);
    return REASON_INTERNAL;
  }
  char password[kWorkSize + 1];
  if (fresh.length > 0) std::memcpy(password, fresh.data, static_cast<size_t>(fresh.length));
  password[fresh.length] = '\0';
  Wipe(&current);
  Wipe(&fresh);
  int result = admSetNodePw(transaction, session->nodeName, password, fresh.length);
  pkWipe(password, sizeof(password), SM_PASSWORD_WIPE);
  return PasswordReason(session, result);
}
