// The sign-on of an administrator inside a client node session
// (SignAsAdmin, answered with SignAsAdminResp): the administrator's record,
// an optional security token, the administrator's authority over the node
// and the password exchange. See node/README.md ("Administrator sign-on").
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/verb_fields.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace node {

using namespace verbs;

namespace {

constexpr uint32_t kSignAsAdminVar = 20;
constexpr uint32_t kNameMax = 64;
constexpr uint32_t kTokenMax = 256;
constexpr int kRespLength = 16;
// A token's age is bounded even when the web time-out is 0 (no limit).
constexpr int kDefaultTokenMinutes = 10;

enum State {
  ST_ACCEPTED = 0,
  ST_EXPIRED = 2,
  ST_UNKNOWN = 3,
  ST_LOCKED = 11,
  ST_NOT_USABLE = 13,
  ST_NO_SPACE = 14,
  ST_LOCK_CONFLICT = 15,
  ST_FAILURE = 16,
  ST_NO_AUTHORITY = 21,
  ST_TOKEN_EXPIRED = 22,
};

// Overwrites a secret when it goes out of scope, on every path.
struct Wiped {
  char bytes[ADM_PASSWORD_SIZE + 1] = {};
  ~Wiped() { pkWipe(bytes, sizeof bytes, SM_PASSWORD_WIPE); }
};

int OpenState(const SessionDescriptor* s, int rc, const char* admin, bool isNode) {
  auto msg = [&](int number) { outMsgf(number, Num(s), admin, " "); };
  switch (rc) {
    case 0: return ST_ACCEPTED;
    case ADM_ADMIN_NOT_REGISTERED: if (!isNode) msg(423); return ST_UNKNOWN;
    case ADM_ADMIN_LOCKED: if (!isNode) msg(431); return ST_LOCKED;
    case ADM_NODE_LOCK_CONFLICT: msg(433); return ST_LOCK_CONFLICT;
    case ADM_NODE_NO_SPACE: msg(434); return ST_NO_SPACE;
    case ADM_NODE_NO_MEMORY: msg(432); return ST_NOT_USABLE;
    case ADM_NODE_COMMIT_CONFLICT: msg(2186); return ST_FAILURE;
    default: msg(435); return ST_FAILURE;
  }
}

// Deciphers the token under the session key and opens it for `admin`
// (secret: the administrator's password, which the web administration made
// the token under): the state after the token.
int TokenState(SessionDescriptor* s, char* token, uint32_t length, const char* admin, const char* password) {
  if (!s->hasSessionKey) return ST_NOT_USABLE;
  uint32_t words[2] = {};
  desKeyWords(s->sessionKey, &words[0], &words[1]);
  DesKeySchedule* schedule = nullptr;
  if (desOpenKey(words[0], words[1], &schedule) != 0) return ST_NOT_USABLE;
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  int rc = desEncodeData(schedule, DES_DECIPHER, chain, reinterpret_cast<unsigned char*>(token),
                         static_cast<int>(length));
  pkWipe(chain, sizeof chain);
  desCloseKey(schedule);
  if (rc != 0) return ST_NOT_USABLE;
  token[length] = '\0';
  Wiped secret;
  std::memcpy(secret.bytes, password, strnlen(password, ADM_PASSWORD_SIZE));
  char name[SECURITY_TOKEN_MAX + 1] = {};
  PackedDate stamp{};
  if (OpenSecurityToken(token, admin, secret.bytes, name, &stamp) != 0) return ST_UNKNOWN;
  int minutes = admGetWebTimeOut();
  if (minutes <= 0) minutes = kDefaultTokenMinutes;
  PackedDate now;
  LocalDate(&now);
  int64_t apart = SecondsBetween(now, stamp);
  if (apart < 0 || apart > static_cast<int64_t>(minutes) * 60) return ST_TOKEN_EXPIRED;
  return ST_ACCEPTED;
}

}  // namespace

int DoSignOnAsAdmin(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  Text name{}, token{};
  if (length < kSignAsAdminVar || !TextAt(verb, kSignAsAdminVar, 4, 0xFFFF, &name) ||
      !TextAt(verb, kSignAsAdminVar, 8, 0xFFFF, &token)) {
    SessMsg(530, s);
    return 1;
  }
  if (name.length == 0) {
    OUT_DIAG("Zero-length admin name passed in SignOnAsAdmin verb.~");
    return 2;
  }
  uint32_t nameLength = static_cast<uint32_t>(name.length) > kNameMax ? kNameMax : static_cast<uint32_t>(name.length);
  std::memcpy(s->adminId, name.bytes, nameLength);
  s->adminId[nameLength] = '\0';
  char admin[SM_NODE_NAME_SIZE] = {};
  std::memcpy(admin, s->adminId, nameLength + 1);
  bool isNode = std::strcmp(admin, s->nodeName) == 0;
  bool combined = (s->clientCaps[1] & 0x20) != 0;

  Wiped password;
  int passwordLength = 0, expired = 0;
  PackedDate lastAccess{};
  char notice[ADM_NOTICE_SIZE] = {};
  int rc = admOpenAdmin(admin, password.bytes, &passwordLength, &expired, &lastAccess, notice);
  int state = OpenState(s, rc, admin, isNode);
  if (rc == 0) admCloseAdmin(admin);
  if (expired && state == ST_ACCEPTED) {
    if (notice[0] != '\0')
      outMsgf(1714, admin, notice);
    else
      outMsgf(425, Num(s), admin, " ");
    state = ST_EXPIRED;
  }
  bool usedToken = false;
  if (token.length > 0 && state == ST_ACCEPTED) {
    char tokenText[kTokenMax + 1] = {};
    uint32_t tokenLength =
        static_cast<uint32_t>(token.length) > kTokenMax ? kTokenMax : static_cast<uint32_t>(token.length);
    std::memcpy(tokenText, token.bytes, tokenLength);
    state = TokenState(s, tokenText, tokenLength, admin, password.bytes);
    pkWipe(tokenText, sizeof tokenText);
    usedToken = state == ST_ACCEPTED;
  }
  uint16_t mask = 0;
  bool authorityRead = (state == ST_ACCEPTED && (token.length == 0 || usedToken)) || state == ST_EXPIRED ||
                       state == ST_LOCKED || state == ST_TOKEN_EXPIRED;
  if (authorityRead) {
    if (admGetAdminLogonAuths(loop->txn, admin, s->nodeId, &mask) != 0)
      state = ST_FAILURE;
    else if (mask == 0)
      state = ST_NO_AUTHORITY;
  }
  if (combined && isNode && (state == ST_EXPIRED || state == ST_LOCKED)) state = ST_ACCEPTED;
  int authOn = admAuthenticating() != 0 ? 1 : 0;
  unsigned char answer[kRespLength] = {};
  answer[1] = kRespLength;
  answer[2] = VERB_SignAsAdminResp;
  answer[3] = SM_VERB_MAGIC;
  SetTwo(answer + 4, mask);
  answer[6] = static_cast<unsigned char>(authOn);
  answer[7] = static_cast<unsigned char>(state);
  bool sent = SmSendVerb(s, answer) == 0 && SmFlushVerb(s) == 0;
  if (combined && isNode && (state == ST_NO_AUTHORITY || state == ST_UNKNOWN)) {
    state = ST_ACCEPTED;
    s->adminId[0] = '\0';
  }
  if (!sent) return -1;
  if (state != ST_ACCEPTED) return 6;
  if (!authOn || usedToken || s->adminId[0] == '\0') return 0;

  PackedDate nodeDate{};
  int authRc;
  int nodeResult = 0, adminResult = expired ? 2 : 0;
  if (combined) {
    Wiped nodePassword;
    if (admGetNodePw(loop->txn, s->nodeName, static_cast<int>(std::strlen(s->nodeName)), nodePassword.bytes) != 0)
      return 16;
    authRc = SmAuthenticateUser(s, nodePassword.bytes, password.bytes,
                                static_cast<int>(strnlen(nodePassword.bytes, ADM_PASSWORD_SIZE)), passwordLength,
                                &nodeResult, &adminResult, 0);
  } else {
    authRc = SmAuthenticate(s, admin, SM_CLIENT_ADMIN, password.bytes, passwordLength);
  }
  if (authRc == SM_AUTH_OK || authRc == SM_AUTH_EXPIRED) {
    int result = admUpdateAdminSignOn(admin, 1) == ADM_ADMIN_LOCKED ? 1 : 0;
    if (combined)
      SmSendAuthResult(s, nodeDate, lastAccess, nodeResult, adminResult);
    else if (result == 0)
      SmSendAuthSuccess(s, lastAccess);
    else
      SmSendAuthFailure(s, SM_AUTHRESULT_FAILURE);
    return result;
  }
  // Locked while the check waited for its turn: refused, nothing judged.
  if (authRc != SM_AUTH_LOCKED) admUpdateAdminSignOn(admin, 0);
  if (authRc == SM_AUTH_ERROR || authRc == SM_AUTH_LOCKED) {
    if (combined)
      SmSendAuthResult(s, nodeDate, lastAccess, 1, 1);
    else
      SmSendAuthFailure(s, SM_AUTHRESULT_FAILURE);
    return 6;
  }
  outMsgf(418, Num(s), admin, s->platform);
  if (combined)
    SmSendAuthResult(s, nodeDate, lastAccess, nodeResult, adminResult);
  else
    SmSendAuthFailure(s, SM_AUTHRESULT_FAILURE);
  return 6;
}

}  // namespace node
