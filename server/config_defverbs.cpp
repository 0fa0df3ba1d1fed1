// The definition verbs of administrators and their restricted authorities,
// scripts, client option sets, servers and server groups: built field by
// field into a zeroed buffer, read back with the code, every offset, length
// and text checked against the verb and the receiving field; the senders,
// and the readers of a refresh that replace the local object through its
// owner. See server/README.md ("Definition verbs").
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "identity/config_send.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/defverb_codec.h"
#include "server/defverbs.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

using smdef::Builder;
using smdef::Reader;

constexpr int kVerbBuffer = 4096;

int VerbLength(const unsigned char* verb) { return verb != nullptr ? static_cast<int>(SmGetVerbLength(verb)) : 0; }

bool CodeIs(const unsigned char* verb, int length, uint32_t code) {
  return verb != nullptr && length >= 12 && SmGetVerbCode(verb) == code;
}

int Refuse(const char* name, int length) {
  OUT_DIAG("%s: the code of the verb (%d bytes) is not valid; the definition is refused.\n", name, length);
  return smdef::kMalformed;
}

// The peer's level and whether the session's verbs are enciphered.
void PeerLevel(const SessionDescriptor* s, int* v, int* r, int* l, int* sl) {
  if (s->servSess != nullptr) {
    *v = s->servSess->targetVersion;
    *r = s->servSess->targetRelease;
    *l = s->servSess->targetLevel;
    *sl = s->servSess->targetSublevel;
    return;
  }
  *v = s->clientVersion;
  *r = s->clientRelease;
  *l = s->clientLevel;
  *sl = s->clientSublevel;
}

bool Enciphered(const SessionDescriptor* s) {
  return s->servSess != nullptr ? s->servSess->keyValid != 0 : s->hasSessionKey != 0;
}

int Send(SessionDescriptor* s, unsigned char* verb, int length) {
  int rc = length < 0 || s == nullptr || SmSendVerb(s, verb) != 0 ? 2 : 0;
  if (length > 0) pkWipe(verb, static_cast<size_t>(length));
  return rc;
}

}  // namespace

// ===========================================================================
// Building and reading
// ===========================================================================

int smPeerTakesAdminDefV2(int version, int release, int level, int sublevel) {
  if (version != 3) return version > 3 ? 1 : 0;
  if (release != 1) return release > 1 ? 1 : 0;
  if (level != 2) return level > 2 ? 1 : 0;
  return sublevel >= 30 ? 1 : 0;
}

int smBuildAdminDef(const AdminDef& def, int v2, unsigned char* out, int outSize) {
  Builder b(v2 ? VERB_AdminDefV2 : VERB_AdminDef, v2 ? SM_ADMINDEFV2_FIXED : SM_ADMINDEF_FIXED, out, outSize);
  b.Text(12, def.name);
  b.Text(16, def.password);
  b.Text(20, def.contact);
  b.Two(24, def.locked);
  int length = 0;
  if (v2) b.Four(31, def.passExpiration);
  length = b.Finish();
  if (length < 0) return -1;
  out[26] = def.system ? 1 : 0;
  out[27] = def.unrestrictedPolicy ? 1 : 0;
  out[28] = def.unrestrictedStorage ? 1 : 0;
  out[29] = def.oper ? 1 : 0;
  out[30] = def.analyst ? 1 : 0;
  if (v2) out[35] = def.forcedReset ? 1 : 0;
  return length;
}

int smReadAdminDef(const unsigned char* verb, int length, AdminDef* def) {
  std::memset(def, 0, sizeof *def);
  const bool v2 = CodeIs(verb, length, VERB_AdminDefV2);
  if (!v2 && !CodeIs(verb, length, VERB_AdminDef)) return Refuse("AdminDef", length);
  Reader r(v2 ? "AdminDefV2" : "AdminDef", verb, length, v2 ? SM_ADMINDEFV2_FIXED : SM_ADMINDEF_FIXED);
  r.Text(12, def->name, sizeof def->name, "administrator name", true);
  r.Text(16, def->password, sizeof def->password, "password", false);
  r.Text(20, def->contact, sizeof def->contact, "contact", false);
  def->locked = r.Two(24);
  if (r.Result() != 0) {
    pkWipe(def->password, sizeof def->password);
    return r.Result();
  }
  def->system = verb[26];
  def->unrestrictedPolicy = verb[27];
  def->unrestrictedStorage = verb[28];
  def->oper = verb[29];
  def->analyst = verb[30];
  if (v2) {
    def->passExpiration = r.Four(31);
    def->forcedReset = verb[35];
  }
  return 0;
}

int smBuildAdminAuth(uint32_t authVerb, const char* administrator, const char* name, unsigned char* out,
                     int outSize) {
  if (authVerb != VERB_AdminPolicyAuth && authVerb != VERB_AdminStorageAuth) return -1;
  Builder b(authVerb, SM_ADMINAUTH_FIXED, out, outSize);
  b.Text(12, administrator);
  b.Text(16, name);
  return b.Finish();
}

int smReadAdminAuth(const unsigned char* verb, int length, char* administrator, char* name) {
  administrator[0] = name[0] = '\0';
  const bool policy = CodeIs(verb, length, VERB_AdminPolicyAuth);
  if (!policy && !CodeIs(verb, length, VERB_AdminStorageAuth)) return Refuse("AdminPolicyAuth", length);
  Reader r(policy ? "AdminPolicyAuth" : "AdminStorageAuth", verb, length, SM_ADMINAUTH_FIXED);
  r.Text(12, administrator, 65, "administrator name", true);
  r.Text(16, name, 31, policy ? "domain name" : "pool name", true);
  return r.Result();
}

int smBuildScriptDef(const SmScriptLine& def, unsigned char* out, int outSize) {
  Builder b(VERB_ScriptDef, SM_SCRIPTDEF_FIXED, out, outSize);
  b.Text(12, def.name);
  b.Four(16, def.line);
  b.Text(20, def.text);
  return b.Finish();
}

int smReadScriptDef(const unsigned char* verb, int length, SmScriptLine* def) {
  std::memset(def, 0, sizeof *def);
  if (!CodeIs(verb, length, VERB_ScriptDef)) return Refuse("ScriptDef", length);
  Reader r("ScriptDef", verb, length, SM_SCRIPTDEF_FIXED);
  r.Text(12, def->name, sizeof def->name, "script name", true);
  def->line = r.Four(16);
  r.Text(20, def->text, sizeof def->text, "line", false);
  return r.Result();
}

int smBuildClientOptSetDef(const SmClientOptSetDef& def, unsigned char* out, int outSize) {
  Builder b(VERB_ClientOptSetDef, SM_CLIENTOPTSETDEF_FIXED, out, outSize);
  b.Text(12, def.name);
  b.Text(16, def.description);
  return b.Finish();
}

int smReadClientOptSetDef(const unsigned char* verb, int length, SmClientOptSetDef* def) {
  std::memset(def, 0, sizeof *def);
  if (!CodeIs(verb, length, VERB_ClientOptSetDef)) return Refuse("ClientOptSetDef", length);
  Reader r("ClientOptSetDef", verb, length, SM_CLIENTOPTSETDEF_FIXED);
  r.Text(12, def->name, sizeof def->name, "option set name", true);
  r.Text(16, def->description, sizeof def->description, "description", false);
  return r.Result();
}

int smBuildClientOptionDef(const SmClientOptionDef& def, unsigned char* out, int outSize) {
  Builder b(VERB_ClientOptionDef, SM_CLIENTOPTIONDEF_FIXED, out, outSize);
  b.Text(12, def.set);
  b.Text(16, def.option);
  b.Text(20, def.value);
  b.Two(24, def.force);
  b.Four(26, def.sequence);
  return b.Finish();
}

int smReadClientOptionDef(const unsigned char* verb, int length, SmClientOptionDef* def) {
  std::memset(def, 0, sizeof *def);
  if (!CodeIs(verb, length, VERB_ClientOptionDef)) return Refuse("ClientOptionDef", length);
  Reader r("ClientOptionDef", verb, length, SM_CLIENTOPTIONDEF_FIXED);
  r.Text(12, def->set, sizeof def->set, "option set name", true);
  r.Text(16, def->option, sizeof def->option, "option name", true);
  r.Text(20, def->value, sizeof def->value, "option value", false);
  def->force = r.Two(24);
  def->sequence = r.Four(26);
  return r.Result();
}

int smBuildSrvGroupDef(const SmSrvGroupDef& def, unsigned char* out, int outSize) {
  Builder b(VERB_SrvGroupDef, SM_SRVGROUPDEF_FIXED, out, outSize);
  b.Text(12, def.name);
  b.Text(16, def.description);
  return b.Finish();
}

int smReadSrvGroupDef(const unsigned char* verb, int length, SmSrvGroupDef* def) {
  std::memset(def, 0, sizeof *def);
  if (!CodeIs(verb, length, VERB_SrvGroupDef)) return Refuse("SrvGroupDef", length);
  Reader r("SrvGroupDef", verb, length, SM_SRVGROUPDEF_FIXED);
  r.Text(12, def->name, sizeof def->name, "server group name", true);
  r.Text(16, def->description, sizeof def->description, "description", false);
  return r.Result();
}

int smBuildSrvGroupMemberDef(const SmSrvGroupMemberDef& def, unsigned char* out, int outSize) {
  Builder b(VERB_SrvGroupMemberDef, SM_SRVGROUPMEMBERDEF_FIXED, out, outSize);
  b.Text(12, def.group);
  b.Text(16, def.member);
  return b.Finish();
}

int smReadSrvGroupMemberDef(const unsigned char* verb, int length, SmSrvGroupMemberDef* def) {
  std::memset(def, 0, sizeof *def);
  if (!CodeIs(verb, length, VERB_SrvGroupMemberDef)) return Refuse("SrvGroupMemberDef", length);
  Reader r("SrvGroupMemberDef", verb, length, SM_SRVGROUPMEMBERDEF_FIXED);
  r.Text(12, def->group, sizeof def->group, "server group name", true);
  r.Text(16, def->member, sizeof def->member, "member name", true);
  return r.Result();
}

int smBuildServerDef(const admServerObject& def, unsigned char* out, int outSize) {
  Builder b(VERB_ServerDef, SM_SERVERDEF_FIXED, out, outSize);
  b.Text(12, def.name);
  b.Text(16, def.commMethod);
  b.Text(20, def.hlAddress);
  b.Text(24, def.llAddress);
  b.Text(28, def.password);
  b.Text(32, def.url);
  b.Text(36, def.description);
  return b.Finish();
}

int smReadServerDef(const unsigned char* verb, int length, admServerObject* def) {
  std::memset(def, 0, sizeof *def);
  if (!CodeIs(verb, length, VERB_ServerDef)) return Refuse("ServerDef", length);
  Reader r("ServerDef", verb, length, SM_SERVERDEF_FIXED);
  r.Text(12, def->name, sizeof def->name, "server name", true);
  r.Text(16, def->commMethod, sizeof def->commMethod, "communication method", false);
  r.Text(20, def->hlAddress, sizeof def->hlAddress, "high-level address", false);
  r.Text(24, def->llAddress, sizeof def->llAddress, "low-level address", false);
  r.Text(28, def->password, sizeof def->password, "server password", false);
  r.Text(32, def->url, sizeof def->url, "URL", false);
  r.Text(36, def->description, sizeof def->description, "description", false);
  if (r.Result() != 0) pkWipe(def->password, sizeof def->password);
  return r.Result();
}

// ===========================================================================
// Senders
// ===========================================================================

int smSendAdminDef(SessionDescriptor* session, const AdminDef* definition) {
  if (session == nullptr || definition == nullptr) return 2;
  if (!Enciphered(session)) {
    OUT_DIAG("The definition of administrator %s is not sent: session %u has no session key.~", definition->name,
             session->sessNum);
    return 2;
  }
  int v = 0, r = 0, l = 0, sl = 0;
  PeerLevel(session, &v, &r, &l, &sl);
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildAdminDef(*definition, smPeerTakesAdminDefV2(v, r, l, sl), verb, sizeof verb));
}

int smSendAdminPolicyAuth(SessionDescriptor* session, const char* administrator, const char* domain) {
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildAdminAuth(VERB_AdminPolicyAuth, administrator, domain, verb, sizeof verb));
}

int smSendAdminStorageAuth(SessionDescriptor* session, const char* administrator, const char* pool) {
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildAdminAuth(VERB_AdminStorageAuth, administrator, pool, verb, sizeof verb));
}

int smSendClientOptSet(SessionDescriptor* session, const char* name, const char* description) {
  SmClientOptSetDef def{};
  if (name == nullptr || std::strlen(name) >= sizeof def.name) return 2;
  if (description != nullptr && std::strlen(description) >= sizeof def.description) return 2;
  std::strcpy(def.name, name);
  if (description != nullptr) std::strcpy(def.description, description);
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildClientOptSetDef(def, verb, sizeof verb));
}

int smSendClientOption(SessionDescriptor* session, const char* set, const char* option, int32_t sequence,
                       const char* value, int16_t force) {
  SmClientOptionDef def{};
  if (set == nullptr || option == nullptr || std::strlen(set) >= sizeof def.set ||
      std::strlen(option) >= sizeof def.option || (value != nullptr && std::strlen(value) >= sizeof def.value))
    return 2;
  std::strcpy(def.set, set);
  std::strcpy(def.option, option);
  if (value != nullptr) std::strcpy(def.value, value);
  def.force = force;
  def.sequence = sequence;
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildClientOptionDef(def, verb, sizeof verb));
}

int smSendScript(SessionDescriptor* session, const char* name, int32_t line, const char* text) {
  SmScriptLine def{};
  if (name == nullptr || std::strlen(name) >= sizeof def.name || (text != nullptr && std::strlen(text) >= sizeof def.text))
    return 2;
  std::strcpy(def.name, name);
  def.line = line;
  if (text != nullptr) std::strcpy(def.text, text);
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildScriptDef(def, verb, sizeof verb));
}

int smSendSrvGroup(SessionDescriptor* session, const SmSrvGroupDef& def) {
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildSrvGroupDef(def, verb, sizeof verb));
}

int smSendSrvGroupMember(SessionDescriptor* session, const char* group, const char* member) {
  SmSrvGroupMemberDef def{};
  if (group == nullptr || member == nullptr || std::strlen(group) >= sizeof def.group ||
      std::strlen(member) >= sizeof def.member)
    return 2;
  std::strcpy(def.group, group);
  std::strcpy(def.member, member);
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildSrvGroupMemberDef(def, verb, sizeof verb));
}

int smSendServer(SessionDescriptor* session, const admServerObject& def) {
  if (session == nullptr) return 2;
  if (!Enciphered(session)) {
    OUT_DIAG("The definition of server %s is not sent: session %u has no session key.~", def.name, session->sessNum);
    return 2;
  }
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildServerDef(def, verb, sizeof verb));
}

int smSendSchedule(const ScheduleDef* def, SessionDescriptor* session) {
  if (def == nullptr) return 2;
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildScheduleDef(*def, verb, sizeof verb));
}

int smSendAdminSchedule(const AdminScheduleDef* def, SessionDescriptor* session) {
  if (def == nullptr) return 2;
  unsigned char verb[kVerbBuffer];
  return Send(session, verb, smBuildAdminScheduleDef(*def, verb, sizeof verb));
}

// ===========================================================================
// Replacing readers of a refresh
// ===========================================================================

int SmDoAdminDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  AdminDef def{};
  if (smReadAdminDef(verb, VerbLength(verb), &def) != 0) return 2;
  int managed = 0;
  int rc = ccIsManagedObject(transaction, CC_OBJECT_ADMIN, def.name, &managed);
  int inUse = 0, lastSystem = 0, schedules = 0;
  AdmSavedAdmin saved{};
  if (rc == 0)
    rc = admDelAdminObject(transaction, def.name, managed ? 1 : 0, &inUse, def.system ? nullptr : &lastSystem,
                           &schedules, &saved);
  if (rc == 0 && (inUse || lastSystem)) {
    TRACE(TR_CC, "The definition of administrator %s is refused: it is in use or the last system authority.\n",
          def.name);
    if (refused != nullptr) *refused = 1;
  } else if (rc == 0) {
    rc = admAddAdmin(transaction, &def, saved.present ? &saved : nullptr);
  }
  pkWipe(def.password, sizeof def.password);
  pkWipe(saved.password, sizeof saved.password);
  return rc == 0 ? 0 : 2;
}

namespace {

int DoAuth(tmTxnDesc* transaction, unsigned char* verb, int* refused, bool policy) {
  if (refused != nullptr) *refused = 0;
  char administrator[65], name[31];
  if (smReadAdminAuth(verb, VerbLength(verb), administrator, name) != 0) return 2;
  if ((SmGetVerbCode(verb) == VERB_AdminPolicyAuth) != policy) return 2;
  int rc = policy ? admAddPolicyAuth(transaction, administrator, name) : admAddStorageAuth(transaction, administrator, name);
  return rc == 0 ? 0 : 2;
}

}  // namespace

int SmDoAdminPolicyAuth(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  return DoAuth(transaction, verb, refused, true);
}

int SmDoAdminStorageAuth(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  return DoAuth(transaction, verb, refused, false);
}

int SmDoScriptDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*, int firstLine) {
  if (refused != nullptr) *refused = 0;
  SmScriptLine def{};
  if (smReadScriptDef(verb, VerbLength(verb), &def) != 0) return 2;
  if (firstLine) {
    int managed = 0;
    int rc = ccIsManagedObject(transaction, CC_OBJECT_SCRIPT, def.name, &managed);
    if (rc == 0) rc = admDelScriptObject(transaction, def.name, managed ? 1 : 0);
    if (rc != 0) return 2;
  }
  return admAddScript(transaction, def.name, def.line, def.text) == 0 ? 0 : 2;
}

int SmDoClientOptSetDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  SmClientOptSetDef def{};
  if (smReadClientOptSetDef(verb, VerbLength(verb), &def) != 0) return 2;
  int managed = 0;
  int rc = ccIsManagedObject(transaction, CC_OBJECT_OPTION_SET, def.name, &managed);
  int32_t oldId = 0;
  if (rc == 0) rc = admDelClientOptSetObject(transaction, def.name, managed ? 1 : 0, &oldId);
  if (rc == 0) rc = admAddClientOptSet(transaction, def.name, def.description, oldId);
  return rc == 0 ? 0 : 2;
}

int SmDoClientOptionDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  SmClientOptionDef def{};
  if (smReadClientOptionDef(verb, VerbLength(verb), &def) != 0) return 2;
  return admAddClientOption(transaction, def.set, def.option, def.sequence, def.value, def.force) == 0 ? 0 : 2;
}
