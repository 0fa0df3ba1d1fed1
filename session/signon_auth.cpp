// Sign-on authentication: the DES challenge and response of SignOnAuth and
// SignOnAuthEx verbs by which a peer proves a password without sending it,
// the AuthResult and AuthResultEx answers, the authentication of other
// servers and this server's proof of its own server password to them. The
// session-type handlers (dispatch/session_handlers.cpp) call these; see
// session/README.md, "Session-type handlers and sign-on authentication".
#include <cstring>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"

namespace {

constexpr int KEY = DES_BLOCK_SIZE;  // key, challenge and session-key size: 8 bytes

// SignOnAuth: offset and length of the data field at 4-5/6-7, variable area from 8.
constexpr int AUTH_VAR = 8;
// SignOnAuthEx: node part 4-5/6-7, administrator part 8-9/10-11, variable area from 32.
constexpr int AUTHEX_VAR = 32;
constexpr int AUTHEX_BUFFER = 64;
// AuthResult: 12 bytes; AuthResultEx: 44 bytes and the 8-byte key field.
constexpr int AUTHRESULT_LENGTH = 12;
constexpr int AUTHRESULTEX_LENGTH = 44;

void AbortWith(SessionDescriptor* session, int reason) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  SmAbortSession(session, reason);
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

// Message 444 for a verb that does not belong here, and the end of the session.
void OutOfSequence(SessionDescriptor* session, const unsigned char* verb) {
  outMsgf(444, static_cast<int>(session->sessNum), session->nodeName, session->platform,
          SmVerbType(SmGetVerbCode(verb)));
  AbortWith(session, SESS_TERM_PROTOCOL_ERROR);
}

bool IsSignOff(uint32_t code) { return code == VERB_SignOff || code == VERB_SignOffEnhanced; }

// A key schedule owned by this scope.
struct Schedule {
  DesKeySchedule* s = nullptr;
  ~Schedule() { desCloseKey(s); }
  // The key derived from a password text: 0 or -1.
  int FromPassword(const char* text, int length) {
    uint32_t words[2];
    if (desEncodeKey(text, length, words) != 0) return -1;
    int rc = desOpenKey(words[0], words[1], &s);
    words[0] = words[1] = 0;
    return rc;
  }
  int FromBytes(const unsigned char* key) {
    uint32_t w1, w2;
    desKeyWords(key, &w1, &w2);
    return desOpenKey(w1, w2, &s);
  }
  int Code(int direction, unsigned char* data, int length) const {
    unsigned char chain[KEY];
    desGetChainingValue(chain);
    return desEncodeData(s, direction, chain, data, length);
  }
};

// The variable field at the pair `pairAt` of a short verb whose variable area
// begins at `varStart`: its bytes, or null when it does not lie in the verb.
const unsigned char* Field(const unsigned char* verb, int pairAt, int varStart, int* lengthOut) {
  uint32_t total = SmGetVerbLength(verb);
  uint32_t offset = GetTwo(verb + pairAt);
  uint32_t length = GetTwo(verb + pairAt + 2);
  *lengthOut = static_cast<int>(length);
  if (total < static_cast<uint32_t>(varStart) + offset + length) return nullptr;
  return verb + varStart + offset;
}

// A short verb of `length` bytes and `code` (the transport writes the magic).
void Header(unsigned char* verb, int length, int code) {
  SetTwo(verb, static_cast<uint32_t>(length));
  verb[2] = static_cast<unsigned char>(code);
  verb[3] = SM_VERB_MAGIC;
}

// Receives a verb of `code`. 0 with the verb; 2 after a sign-off, the end of
// the session or (with message 444 and reason 5) another verb.
int Expect(SessionDescriptor* session, uint32_t code, unsigned char** verbOut) {
  unsigned char* verb = SmRecvVerb(session);
  if (verb == nullptr) return 2;
  uint32_t got = SmGetVerbCode(verb);
  if (IsSignOff(got)) return 2;
  if (got != code || SmIsExtendedVerb(verb)) {
    OutOfSequence(session, verb);
    return 2;
  }
  *verbOut = verb;
  return 0;
}

int SendAuthResult(SessionDescriptor* session, PackedDate date, int result) {
  smEndPasswordChecks();
  unsigned char verb[AUTHRESULT_LENGTH] = {};
  Header(verb, AUTHRESULT_LENGTH, VERB_AuthResult);
  SmConvertToNetDate(result == SM_AUTHRESULT_SUCCESS ? date : DATE_NONE, verb + 4);
  verb[11] = static_cast<unsigned char>(result);
  if (result == SM_AUTHRESULT_SUCCESS) sm::EndSignOn(session);
  return SmSendVerb(session, verb);
}

// The client node's result (0 ok, 5 expired, 11 locked, else failed) as an
// AuthResultEx byte.
unsigned char ExResultByte(int result, bool admin) {
  if (result == SM_AUTH_OK) return SM_AUTHEX_SUCCESS;
  if (result == SM_AUTH_EXPIRED) return SM_AUTHEX_EXPIRED;
  if (admin && result == SM_AUTH_LOCKED) return SM_AUTHEX_LOCKED;
  return SM_AUTHEX_FAILURE;
}

bool AdminIsNode(const SessionDescriptor* session) {
  return session->adminId[0] != '\0' && std::strcmp(session->adminId, session->nodeName) == 0;
}

// The prover's side of one SignOnAuth: sends `length` bytes of `data` in a
// SignOnAuth verb built in `buffer` (at least AUTH_VAR + length bytes).
int DoSignOnAuth(SessionDescriptor* session, const unsigned char* data, int length, unsigned char* buffer) {
  std::memset(buffer, 0, AUTH_VAR);
  Header(buffer, AUTH_VAR + length, VERB_SignOnAuth);
  SetTwo(buffer + 4, 0);
  SetTwo(buffer + 6, static_cast<uint32_t>(length));
  std::memcpy(buffer + AUTH_VAR, data, static_cast<size_t>(length));
  return SmSendVerb(session, buffer) == 0 ? 0 : 2;
}

// Receives a SignOnAuth whose data field holds exactly `expected` bytes into
// `dataOut`: 0, or 2 (444 and reason 5 for another verb or length).
int RcvSignOnAuth(SessionDescriptor* session, unsigned char* dataOut, int expected) {
  unsigned char* verb = nullptr;
  if (Expect(session, VERB_SignOnAuth, &verb) != 0) return 2;
  int length = 0;
  const unsigned char* data = Field(verb, 4, AUTH_VAR, &length);
  if (data == nullptr || length != expected) {
    OutOfSequence(session, verb);
    return 2;
  }
  std::memcpy(dataOut, data, static_cast<size_t>(length));
  return 0;
}

// Waits for the peer's AuthResult: 0 success, 1 refused, 2 error.
int GetAuthResult(SessionDescriptor* session) {
  unsigned char* verb = SmRecvVerb(session);
  if (verb == nullptr) {
    TRACE(TR_SESSION, "Error receiving AuthResult verb.\n");
    return 2;
  }
  if (SmIsExtendedVerb(verb) || SmGetVerbCode(verb) != VERB_AuthResult ||
      SmGetVerbLength(verb) < static_cast<uint32_t>(AUTHRESULT_LENGTH)) {
    OutOfSequence(session, verb);
    return 2;
  }
  if (verb[11] == SM_AUTHRESULT_SUCCESS) return 0;
  TRACE(TR_SESSION, "Authentication result NOT ok.\n");
  return 1;
}

// Whether `id` was locked while its check waited for its turn.
bool LockedNow(int checkClass, const char* id) {
  if (checkClass == SM_CHECK_NODE) return admNodeSignOnLocked(id) == 1;
  if (checkClass != SM_CHECK_ADMIN) return false;
  char password[ADM_PASSWORD_SIZE] = {};
  char notice[ADM_NOTICE_SIZE] = {};
  int length = 0, expired = 0;
  PackedDate last{};
  int rc = admOpenAdmin(id, password, &length, &expired, &last, notice);
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
  if (rc == ADM_ADMIN_OPENED) admCloseAdmin(id);
  return rc == ADM_ADMIN_LOCKED;
}

// Takes the turn of `id` (smBeginPasswordCheck) before anything of the
// exchange can tell the client whether its password is right, and reads
// again whether the id is locked: checks queued behind the one that reached
// the limit are refused (430, 431), not judged. SM_AUTH_OK with the turn
// held, SM_AUTH_LOCKED or SM_AUTH_ERROR with nothing held.
int TakeTurn(SessionDescriptor* session, int checkClass, const char* id) {
  if (smBeginPasswordCheck(checkClass, id) != 0) {
    TRACE(TR_SESSION, "Session %d waited too long for the password check of %s.\n",
          static_cast<int>(session->sessNum), id);
    smEndPasswordChecks();
    return SM_AUTH_ERROR;
  }
  if (!LockedNow(checkClass, id)) return SM_AUTH_OK;
  outMsgf(checkClass == SM_CHECK_ADMIN ? 431 : 430, static_cast<int>(session->sessNum), id, session->platform);
  smEndPasswordChecks();
  return SM_AUTH_LOCKED;
}

// A failed check: counted by the caller while the turn is held, answered
// after the delay (the answer ends the turn).
int FailedCheck() {
  smFailPasswordCheck();
  return SM_AUTH_WRONG_PASSWORD;
}

// An error once the turn is held: the turn ends here, after the delay when
// the client may have seen its half of the exchange.
int ErrorInTurn(bool judged) {
  if (judged) smFailPasswordCheck();
  smEndPasswordChecks();
  return SM_AUTH_ERROR;
}

}  // namespace

int sm::impl::SmAuthenticate(SessionDescriptor* session, const char* id, int kind, const char* password, int length) {
  if (!session->authRequired) return SM_AUTH_OK;
  int checkClass = smCheckClassOf(kind);
  int exitRc = psSecurity(6, id, kind, password, length, nullptr, nullptr);
  if (exitRc != -1) {
    int turn = TakeTurn(session, checkClass, id);
    if (turn != SM_AUTH_OK) return turn;
    return exitRc == 0 ? SM_AUTH_OK : FailedCheck();
  }

  Schedule passwordKey;
  unsigned char challenge[KEY];
  if (passwordKey.FromPassword(password, length) != 0 || desRandomBytes(challenge, KEY) != 0) {
    OUT_DIAG("Client authentication failed - insufficient memory.~");
    AbortWith(session, SESS_TERM_RESOURCE_FAILURE);
    return SM_AUTH_ERROR;
  }

  TRACE(TR_SESSION, "Waiting for a SignOnAuth verb msg1 on session %d\n", static_cast<int>(session->sessNum));
  unsigned char field[2 * KEY];
  if (RcvSignOnAuth(session, field, 2 * KEY) != 0) return SM_AUTH_ERROR;
  // The answer to this verb shows the client whether its password is right.
  int turn = TakeTurn(session, checkClass, id);
  if (turn != SM_AUTH_OK) {
    pkWipe(challenge, KEY);
    return turn;
  }
  passwordKey.Code(DES_DECIPHER, field, 2 * KEY);

  // The first 8 bytes are the session key the client chose, the next 8 its
  // challenge; from here on the session key enciphers.
  std::memcpy(session->sessionKey, field, KEY);
  session->hasSessionKey = 1;
  Schedule sessionKey;
  if (sessionKey.FromBytes(session->sessionKey) != 0) {
    OUT_DIAG("Client authentication failed - insufficient memory.~");
    AbortWith(session, SESS_TERM_RESOURCE_FAILURE);
    return ErrorInTurn(false);
  }

  unsigned char answer[2 * KEY];
  std::memcpy(answer, field + KEY, KEY);
  std::memcpy(answer + KEY, challenge, KEY);
  sessionKey.Code(DES_ENCIPHER, answer, 2 * KEY);
  unsigned char verb[AUTH_VAR + 2 * KEY];
  if (DoSignOnAuth(session, answer, 2 * KEY, verb) != 0) {
    pkWipe(challenge, KEY);
    return ErrorInTurn(true);
  }

  // From here the client can tell whether its password was right: an echo
  // that does not come (a hang-up, a sign-off, another verb) is a failed
  // check, counted and logged by the caller as a wrong one.
  unsigned char echo[KEY];
  if (RcvSignOnAuth(session, echo, KEY) != 0) {
    pkWipe(challenge, KEY);
    TRACE(TR_SESSION, "No echo of the challenge on session %d: the password check failed.\n",
          static_cast<int>(session->sessNum));
    return FailedCheck();
  }
  sessionKey.Code(DES_DECIPHER, echo, KEY);
  bool matched = std::memcmp(echo, challenge, KEY) == 0;
  pkWipe(challenge, KEY);
  return matched ? SM_AUTH_OK : FailedCheck();
}

int SmDualAuthenticate(SessionDescriptor* session, const char* nodeName, const char* nodePassword, int nodeLength,
                       const char* adminId, const char* adminPassword, int adminLength, int* nodeResultOut,
                       int* adminResultOut, int keepSessionKey) {
  bool hasAdmin = adminId != nullptr && adminId[0] != '\0';
  bool proveNode = !hasAdmin || std::strcmp(adminId, nodeName) == 0;
  bool proveAdmin = hasAdmin;
  *nodeResultOut = 1;
  *adminResultOut = 1;
  if (!session->authRequired) {
    *nodeResultOut = 0;
    *adminResultOut = 0;
    return SM_AUTH_OK;
  }

  Schedule nodeKey, adminKey;
  unsigned char challenge[KEY];
  bool ok = desRandomBytes(challenge, KEY) == 0;
  if (ok && proveNode) ok = nodeKey.FromPassword(nodePassword, nodeLength) == 0;
  if (ok && proveAdmin) ok = adminKey.FromPassword(adminPassword, adminLength) == 0;
  if (!ok) {
    OUT_DIAG("Client authentication failed - insufficient memory.~");
    AbortWith(session, SESS_TERM_RESOURCE_FAILURE);
    return SM_AUTH_ERROR;
  }
  TRACE(TR_SESSION, "Waiting for a SignOnAuthExVerb verb msg1 on session %d\n",
        static_cast<int>(session->sessNum));

  // Each part to be proven must be there with exactly 16 bytes (second
  // verb) or 8 bytes (third verb); a part not proven is not read.
  auto takeParts = [&](int expected, unsigned char* nodeOut, unsigned char* adminOut) -> int {
    unsigned char* verb = nullptr;
    if (Expect(session, VERB_SignOnAuthEx, &verb) != 0) return 2;
    int nodeLen = 0, adminLen = 0;
    const unsigned char* nodePart = Field(verb, 4, AUTHEX_VAR, &nodeLen);
    const unsigned char* adminPart = Field(verb, 8, AUTHEX_VAR, &adminLen);
    if ((proveNode && (nodePart == nullptr || nodeLen != expected)) ||
        (proveAdmin && (adminPart == nullptr || adminLen != expected))) {
      OutOfSequence(session, verb);
      return 2;
    }
    if (proveNode) std::memcpy(nodeOut, nodePart, static_cast<size_t>(expected));
    if (proveAdmin) std::memcpy(adminOut, adminPart, static_cast<size_t>(expected));
    return 0;
  };

  unsigned char nodeField[2 * KEY] = {}, adminField[2 * KEY] = {};
  if (takeParts(2 * KEY, nodeField, adminField) != 0) return SM_AUTH_ERROR;
  // The turns of both names, node first, before the answer shows anything.
  // An administrator who is the node signs on as the node also when locked.
  int turn = proveNode ? TakeTurn(session, SM_CHECK_NODE, nodeName) : SM_AUTH_OK;
  if (turn == SM_AUTH_LOCKED) *nodeResultOut = SM_AUTH_LOCKED;
  if (turn == SM_AUTH_OK && proveAdmin) {
    bool adminIsNode = std::strcmp(adminId, nodeName) == 0;
    turn = adminIsNode ? (smBeginPasswordCheck(SM_CHECK_ADMIN, adminId) == 0 ? SM_AUTH_OK : SM_AUTH_ERROR)
                       : TakeTurn(session, SM_CHECK_ADMIN, adminId);
    if (turn == SM_AUTH_LOCKED) *adminResultOut = SM_AUTH_LOCKED;
    if (turn == SM_AUTH_ERROR) smEndPasswordChecks();
  }
  if (turn != SM_AUTH_OK) return turn;
  Schedule nodeSession, adminSession;
  if (proveNode) {
    nodeKey.Code(DES_DECIPHER, nodeField, 2 * KEY);
    ok = nodeSession.FromBytes(nodeField) == 0;
  }
  if (ok && proveAdmin) {
    adminKey.Code(DES_DECIPHER, adminField, 2 * KEY);
    ok = adminSession.FromBytes(adminField) == 0;
  }
  if (!ok) {
    OUT_DIAG("Client authentication failed - insufficient memory.~");
    AbortWith(session, SESS_TERM_RESOURCE_FAILURE);
    return ErrorInTurn(false);
  }
  session->hasSessionKey = 1;

  unsigned char answer[AUTHEX_BUFFER] = {};
  int at = 0;
  auto addPart = [&](int pairAt, const unsigned char* clientChallenge, const Schedule& key) {
    unsigned char* part = answer + AUTHEX_VAR + at;
    std::memcpy(part, clientChallenge, KEY);
    std::memcpy(part + KEY, challenge, KEY);
    key.Code(DES_ENCIPHER, part, 2 * KEY);
    SetTwo(answer + pairAt, static_cast<uint32_t>(at));
    SetTwo(answer + pairAt + 2, 2 * KEY);
    at += 2 * KEY;
  };
  if (proveNode) addPart(4, nodeField + KEY, nodeSession);
  if (proveAdmin) addPart(8, adminField + KEY, adminSession);
  Header(answer, AUTHEX_VAR + at, VERB_SignOnAuthEx);
  if (SmSendVerb(session, answer) != 0) return ErrorInTurn(true);

  // As in SmAuthenticate: echoes that do not come are failed checks.
  unsigned char nodeEcho[KEY] = {}, adminEcho[KEY] = {};
  bool echoed = takeParts(KEY, nodeEcho, adminEcho) == 0;
  if (!echoed)
    TRACE(TR_SESSION, "No echo of the challenge on session %d: the password check failed.\n",
          static_cast<int>(session->sessNum));
  bool nodeMatched = false, adminMatched = false;
  if (echoed && proveNode) {
    nodeSession.Code(DES_DECIPHER, nodeEcho, KEY);
    nodeMatched = std::memcmp(nodeEcho, challenge, KEY) == 0;
  }
  if (echoed && proveAdmin) {
    adminSession.Code(DES_DECIPHER, adminEcho, KEY);
    adminMatched = std::memcmp(adminEcho, challenge, KEY) == 0;
  }
  *nodeResultOut = nodeMatched ? 0 : 1;
  *adminResultOut = adminMatched ? 0 : 1;
  if ((proveNode && !nodeMatched) || (proveAdmin && !adminMatched)) smFailPasswordCheck();

  const unsigned char* chosen = adminMatched ? adminField : nodeMatched ? nodeField : nullptr;
  if (keepSessionKey) {
    if (chosen != nullptr) std::memcpy(session->returnKey, chosen, KEY);
  } else if (chosen != nullptr) {
    std::memcpy(session->sessionKey, chosen, KEY);
  } else {
    pkWipe(session->sessionKey, KEY);
    session->hasSessionKey = 0;
  }
  return SM_AUTH_OK;
}

int sm::impl::SmAuthenticateUser(SessionDescriptor* session, const char* nodePassword, const char* adminPassword,
                       int nodeLength, int adminLength, int* nodeResult, int* adminResult, int keepSessionKey) {
  if (*nodeResult == SM_AUTH_LOCKED) return SM_AUTH_LOCKED;
  bool nodeExpired = *nodeResult == 2;
  bool adminExpired = *adminResult == 2;
  bool adminLocked = *adminResult == SM_AUTH_LOCKED;
  *nodeResult = 0;
  *adminResult = 0;

  bool hasAdmin = session->adminId[0] != '\0';
  if (!smHasCapability(session->clientCaps, 10) && !AdminIsNode(session)) {
    if (!hasAdmin) {
      *nodeResult = ::SmAuthenticate(session, session->nodeName, session->clientKind, nodePassword, nodeLength);
      return *nodeResult;
    }
    *adminResult = ::SmAuthenticate(session, session->adminId, SM_CLIENT_ADMIN, adminPassword, adminLength);
    return *adminResult;
  }

  int rc = SmDualAuthenticate(session, session->nodeName, nodePassword, nodeLength, session->adminId,
                              adminPassword, adminLength, nodeResult, adminResult, keepSessionKey);
  if (rc == SM_AUTH_ERROR || rc == SM_AUTH_LOCKED) return rc;
  if (*adminResult == 0) {
    if (adminLocked) *adminResult = SM_AUTH_LOCKED;
    else if (adminExpired) *adminResult = SM_AUTH_EXPIRED;
  }
  if (*nodeResult == 0 && nodeExpired) *nodeResult = SM_AUTH_EXPIRED;

  if (*adminResult == 0 && *nodeResult == SM_AUTH_EXPIRED) return SM_AUTH_OK;
  if (*adminResult == SM_AUTH_EXPIRED) return SM_AUTH_EXPIRED;
  if (*nodeResult == 0 || *adminResult == 0) return SM_AUTH_OK;
  if (*nodeResult == 1 && *adminResult == 1) return SM_AUTH_WRONG_PASSWORD;
  return *adminResult != 1 ? *adminResult : *nodeResult;
}

int sm::impl::SmSendAuthSuccess(SessionDescriptor* session, PackedDate date) {
  return SendAuthResult(session, date, SM_AUTHRESULT_SUCCESS);
}

int sm::impl::SmSendAuthFailure(SessionDescriptor* session, int result) { return SendAuthResult(session, DATE_NONE, result); }

int sm::impl::SmSendAuthResult(SessionDescriptor* session, PackedDate nodeDate, PackedDate adminDate, int nodeResult,
                     int adminResult) {
  if (smHasCapability(session->clientCaps, 10) || AdminIsNode(session))
    return SendAuthResultEx(session, nodeDate, adminDate, nodeResult, adminResult);
  if (session->adminId[0] == '\0') {
    return nodeResult == 0 ? ::SmSendAuthSuccess(session, nodeDate)
                           : ::SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
  }
  return adminResult == 0 ? ::SmSendAuthSuccess(session, adminDate)
                          : ::SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
}

int SendAuthResultEx(SessionDescriptor* session, PackedDate nodeDate, PackedDate adminDate, int nodeResult,
                     int adminResult) {
  smEndPasswordChecks();
  unsigned char verb[AUTHRESULTEX_LENGTH + KEY] = {};
  unsigned char nodeByte = ExResultByte(nodeResult, false);
  unsigned char adminByte = ExResultByte(adminResult, true);
  SmConvertToNetDate(nodeByte == SM_AUTHEX_SUCCESS ? nodeDate : DATE_NONE, verb + 4);
  SmConvertToNetDate(adminByte == SM_AUTHEX_SUCCESS ? adminDate : DATE_NONE, verb + 11);
  verb[18] = nodeByte;
  verb[19] = adminByte;
  int length = AUTHRESULTEX_LENGTH;
  if (session->hasSessionKey) {
    Schedule key;
    if (key.FromBytes(session->sessionKey) != 0) {
      outMsgf(529, static_cast<int>(session->sessNum), session->nodeName, session->platform);
      return 1;
    }
    SetTwo(verb + 20, 0);
    SetTwo(verb + 22, KEY);
    std::memcpy(verb + AUTHRESULTEX_LENGTH, session->returnKey, KEY);
    key.Code(DES_ENCIPHER, verb + AUTHRESULTEX_LENGTH, KEY);
    length += KEY;
  }
  Header(verb, length, VERB_AuthResultEx);
  if (nodeByte == SM_AUTHEX_SUCCESS || nodeByte == SM_AUTHEX_EXPIRED || adminByte == SM_AUTHEX_SUCCESS ||
      adminByte == SM_AUTHEX_EXPIRED)
    sm::EndSignOn(session);
  return SmSendVerb(session, verb);
}

namespace {

int AuthenticatePeerServer(SessionDescriptor* session, char* password, int length, int expired, int verified,
                           PackedDate date, SignOnExtInfo* extInfo, bool asNode) {
  int rc = SmAuthenticate(session, session->nodeName, session->clientKind, password, length);
  pkWipe(password, static_cast<size_t>(length > 0 ? length : 0), SM_PASSWORD_WIPE);
  int result = rc;
  if (rc == SM_AUTH_WRONG_PASSWORD) {
    admUpdateNodeSignOn(session->nodeName, session->platform, asNode ? extInfo : nullptr, 0, 1);
    outMsgf(session->clientKind == SM_CLIENT_SERVER ? 451 : 424, static_cast<int>(session->sessNum),
            session->nodeName, session->platform);
  } else if (rc == SM_AUTH_OK) {
    int recorded = asNode ? admUpdateNodeSignOn(session->nodeName, session->platform, extInfo, 1, 1)
                          : admUpdateServerSignOn(session->nodeName, session->platform, 1, session->clientVersion,
                                                  session->clientRelease, session->clientLevel,
                                                  session->clientSublevel);
    if (recorded != 0) {
      outMsgf(435, static_cast<int>(session->sessNum), session->nodeName, session->platform);
      result = SM_AUTH_ERROR;
    } else if (expired) {
      result = SM_AUTH_ERROR;
      if (verified) outMsgf(425, static_cast<int>(session->sessNum), session->nodeName, session->platform);
    }
  } else {
    result = SM_AUTH_ERROR;
  }

  int send;
  if (expired && verified) send = SmSendAuthFailure(session, SM_AUTHRESULT_EXPIRED);
  else if (result != SM_AUTH_OK) send = SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
  else send = SmSendAuthSuccess(session, date);
  return send != 0 ? SM_AUTH_ERROR : result;
}

}  // namespace

int AuthenticateServer(SessionDescriptor* session, char* password, int length, int expired, int verified,
                       PackedDate date) {
  return AuthenticatePeerServer(session, password, length, expired, verified, date, nullptr, false);
}

int AuthenticateNodeServer(SessionDescriptor* session, char* password, int length, int expired, int verified,
                           PackedDate date, SignOnExtInfo* extInfo) {
  return AuthenticatePeerServer(session, password, length, expired, verified, date, extInfo, true);
}

int AuthenticateRegisterServer(SessionDescriptor* session, char* serverPassword) {
  int length = static_cast<int>(std::strlen(serverPassword));
  int rc = SmAuthenticate(session, session->nodeName, session->clientKind, serverPassword, length);
  pkWipe(serverPassword, static_cast<size_t>(length), SM_PASSWORD_WIPE);
  if (rc == SM_AUTH_WRONG_PASSWORD) {
    outMsgf(451, static_cast<int>(session->sessNum), session->nodeName, session->platform);
    SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
    return rc;
  }
  if (rc != SM_AUTH_OK) {
    SmSendAuthFailure(session, SM_AUTHRESULT_FAILURE);
    return SM_AUTH_ERROR;
  }
  return SmSendAuthSuccess(session, DATE_NONE) == 0 ? SM_AUTH_OK : SM_AUTH_ERROR;
}

int DualAuthServer(SessionDescriptor* session) {
  if (!admSrvpasswordSet()) {
    outMsgf(453, static_cast<int>(session->sessNum), session->nodeName, session->platform);
    return SM_AUTH_WRONG_PASSWORD;
  }
  char password[ADM_PASSWORD_SIZE] = {};
  if (admGetSrvpassword(password) != 0) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    OUT_DIAG("Error obtaining server password.~");
    return SM_AUTH_ERROR;
  }
  password[ADM_PASSWORD_SIZE - 1] = '\0';
  StrUpper(password);
  Schedule passwordKey;
  int keyRc = passwordKey.FromPassword(password, static_cast<int>(std::strlen(password)));
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);

  unsigned char mine[2 * KEY];  // the session key this side chooses, then its challenge
  Schedule sessionKey;
  if (keyRc != 0 || desRandomBytes(mine, sizeof mine) != 0 || sessionKey.FromBytes(mine) != 0) {
    OUT_DIAG("Authentication failed - insufficient memory.~");
    return SM_AUTH_ERROR;
  }
  unsigned char data[2 * KEY];
  std::memcpy(data, mine, sizeof data);
  passwordKey.Code(DES_ENCIPHER, data, 2 * KEY);
  unsigned char verb[AUTH_VAR + 2 * KEY];
  if (DoSignOnAuth(session, data, 2 * KEY, verb) != 0) {
    TRACE(TR_SESSION, "Error sending SignOnAuth verb.\n");
    return SM_AUTH_ERROR;
  }
  unsigned char reply[2 * KEY];
  if (RcvSignOnAuth(session, reply, 2 * KEY) != 0) {
    TRACE(TR_SESSION, "Error receiving SignOnAuth verb.\n");
    return SM_AUTH_ERROR;
  }
  sessionKey.Code(DES_DECIPHER, reply, 2 * KEY);  // the echo of the challenge, then the peer's challenge
  unsigned char response[KEY];
  std::memcpy(response, reply + KEY, KEY);
  sessionKey.Code(DES_ENCIPHER, response, KEY);
  if (DoSignOnAuth(session, response, KEY, verb) != 0) {
    TRACE(TR_SESSION, "Error sending SignOnAuth verb.\n");
    return SM_AUTH_ERROR;
  }
  int result;
  if (std::memcmp(reply, mine + KEY, KEY) != 0) {
    result = SM_AUTH_WRONG_PASSWORD;
  } else {
    result = GetAuthResult(session);
    if (result == SM_AUTH_ERROR) return result;
  }
  if (result == SM_AUTH_WRONG_PASSWORD)
    outMsgf(451, static_cast<int>(session->sessNum), session->nodeName, session->platform);
  return result;
}
