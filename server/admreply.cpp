// The answers that the administrative commands of server/ share: system
// authority, a failed change of a managed object, the configuration-manager
// role. See server/admreply_int.h.
#include "server/admreply_int.h"

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "server/cc.h"

namespace admreply {

// Each overload passes the command's name as the first insert, so a message text used with Tell
// must expect it before a and b.
void Tell(admCmdDesc* c, int number) { outTextMsgf(c->outputStream, number, c->commandName); }
void Tell(admCmdDesc* c, int number, const char* a) { outTextMsgf(c->outputStream, number, c->commandName, a); }
void Tell(admCmdDesc* c, int number, const char* a, const char* b) {
  outTextMsgf(c->outputStream, number, c->commandName, a, b);
}

std::string Upper(const char* text) {
  std::string s = text != nullptr ? text : "";
  StrUpper(s.data());
  return s;
}

int AuthSystem(admCmdDesc* c) {
  int rc = admAuthSystem(c);
  if (rc == 0) return RC_OK;
  // Only a refusal names the administrator and gives RC_NOAUTH. Any other nonzero code means that
  // the check itself failed, and is answered with 2032.
  if (rc == ADM_AUTH_REFUSED) {
    outTextMsgf(c->outputStream, 2035, c->commandName, c->adminName);
    return RC_NOAUTH;
  }
  Tell(c, 2032);
  return RC_ERROR;
}

int ChangeObjectFailed(admCmdDesc* c, int rc) {
  switch (rc) {
    case 5: Tell(c, 2027); return RC_NOLOG;
    case 6: Tell(c, 2028); return RC_NODB;
    case 7: Tell(c, 2033); return RC_NOLOCK;
    default: Tell(c, 2032); return RC_ERROR;
  }
}

int ClaimObject(admCmdDesc* c, tmTxnDesc* t, const std::string& name, int kind, int action, int busy,
                int* inProfile) {
  // Takes the profile flag when the caller gave no place for it, so that ccChangeObject gets a
  // valid pointer either way.
  int held = 0;
  int rc = ccChangeObject(t, name.c_str(), kind, action, inProfile != nullptr ? inProfile : &held);
  // 16 must be caught before ChangeObjectFailed, which has no case for it and would answer 2032
  // and RC_ERROR.
  if (rc == 16) {
    outTextMsgf(c->outputStream, busy, c->commandName, name.c_str());
    return RC_INUSE;
  }
  if (rc != 0) return ChangeObjectFailed(c, rc);
  return RC_OK;
}

int CommonFailure(admCmdDesc* c, int rc) {
  if (rc != 1) return ChangeObjectFailed(c, rc);
  Tell(c, 2026);
  return RC_NOMEMORY;
}

int NeedConfigMgr(admCmdDesc* c) {
  if (ccIsConfigMgr()) return RC_OK;
  Tell(c, 3000);
  return RC_INVALIDUSE;
}

int Counts(admCmdDesc* c, int least, int most) { return Bounds(c, c->positionalCount, least, most); }

// The upper test reads tokens[most], so count must not exceed the tokens present. With most 3 and
// count 4 the insert is tokens[3], the first token beyond the limit, since tokens count from 0.
int Bounds(admCmdDesc* c, int count, int least, int most) {
  if (count < least) {
    Tell(c, 2022);
    return RC_SYNTAX;
  }
  if (count > most) {
    outTextMsgf(c->outputStream, 2023, c->commandName, c->tokens[most]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

int NamePattern(admCmdDesc* c, size_t longest, std::string (*upper)(const char*), std::string* pattern) {
  if (int rc = Counts(c, 0, 3); rc != RC_OK) return rc;
  *pattern = c->positionalCount == 3 ? upper(c->tokens[2]) : "*";
  // The limit applies to the upper-case text before EncodePattern rewrites it in place, while the
  // message shows the token as typed. On RC_SYNTAX *pattern may hold an unencoded text, so use it
  // only after RC_OK.
  if (pattern->size() > longest) {
    outTextMsgf(c->outputStream, 1657, c->commandName, c->tokens[2]);
    return RC_SYNTAX;
  }
  EncodePattern(pattern->data(), static_cast<int>(pattern->size()));
  return RC_OK;
}

}  // namespace admreply
