// The managed-object definition verbs of the policy load between a storage
// agent and its database server: DomainDef, PolicySetDefEx, MgmtClassDefEx
// and CopyGroupDefEx, their senders and the readers that fill the agent's
// policy cache (server/policy_defverbs.cpp; see policy/README.md, "Domain loads");
// the policy refresh verbs; and the schedule refresh verbs ScheduleDef and
// AdminScheduleDef (server/schedule_defverbs.cpp).
#pragma once

#include <cstdint>

#include "policy/pm.h"
#include "schedule/cs.h"
#include "contract/sm_desc.h"

struct SessionDescriptor;

// Offsets where the variable area (the texts) of each verb begins.
constexpr int SM_DOMAINDEF_FIXED = 24;
constexpr int SM_POLICYSETDEFEX_FIXED = 56;
constexpr int SM_MGMTCLASSDEFEX_FIXED = 59;
constexpr int SM_COPYGROUPDEFEX_FIXED = 75;
// The refresh forms of a configuration manager (records as the Ex forms,
// without the ids and the activation date).
constexpr int SM_POLICYSETDEF_FIXED = 28;
constexpr int SM_MGMTCLASSDEF_FIXED = 38;
constexpr int SM_COPYGROUPDEF_FIXED = 50;
int smBuildPolicySetDef(const PolicySetDefEx& def, unsigned char* out, int outSize);
int smBuildMgmtClassDef(const MgmtClassDefEx& def, unsigned char* out, int outSize);
int smBuildCopyGroupDef(const CopyGroupDefEx& def, unsigned char* out, int outSize);
int smReadPolicySetDef(const unsigned char* verb, int length, PolicySetDefEx* def);
int smReadMgmtClassDef(const unsigned char* verb, int length, MgmtClassDefEx* def);
int smReadCopyGroupDef(const unsigned char* verb, int length, CopyGroupDefEx* def);
// 0, or 2 when the send failed.
int smSendPolicySet(SessionDescriptor* session, const PolicySetDefEx& def);
int smSendMgmtClass(SessionDescriptor* session, const MgmtClassDefEx& def);
int smSendCopyGroup(SessionDescriptor* session, const CopyGroupDefEx& def);
// The readers of a refresh: read the verb (every offset, length and text
// checked) and add the object in the refresh's transaction: 0, or 2 when the
// verb is malformed or the addition failed. `refused` is always 0 here.
struct tmTxnDesc;
int SmDoPolicySetDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
int SmDoMgmtClassDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
int SmDoCopyGroupDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);

// Builds a verb into `out` (`outSize` bytes): its length, or -1 when it does
// not fit. Copy types go out as 0 backup, 1 archive.
int smBuildDomainDef(const DomainDef& def, unsigned char* out, int outSize);
int smBuildPolicySetDefEx(const PolicySetDefEx& def, unsigned char* out, int outSize);
int smBuildMgmtClassDefEx(const MgmtClassDefEx& def, unsigned char* out, int outSize);
int smBuildCopyGroupDefEx(const CopyGroupDefEx& def, unsigned char* out, int outSize);

// Reads a verb of `length` bytes into the record: 0, or 10 after a
// diagnostic when an offset or a length passes the verb, a text does not fit
// its field (nothing is cut), a name is empty, a date or a copy type is not
// valid.
int smReadDomainDef(const unsigned char* verb, int length, DomainDef* def);
int smReadPolicySetDefEx(const unsigned char* verb, int length, PolicySetDefEx* def);
int smReadMgmtClassDefEx(const unsigned char* verb, int length, MgmtClassDefEx* def);
int smReadCopyGroupDefEx(const unsigned char* verb, int length, CopyGroupDefEx* def);

// Senders: 0, or 2 when the send failed.
int smSendDomain(SessionDescriptor* session, const DomainDef& def);
int smSendPolicySetEx(SessionDescriptor* session, const PolicySetDefEx& def);
int smSendMgmtClassEx(SessionDescriptor* session, const MgmtClassDefEx& def);
int smSendCopyGroupEx(SessionDescriptor* session, const CopyGroupDefEx& def);

// The cache readers of the policy load (storage agent): each reads the verb
// received on the session and adds it to the cache entry being loaded
// (`domain`): the cache operation's result, or 10 for a malformed verb.
int SmDoDomainDef(SessionDescriptor* session, unsigned char* verb, void* domain);
int SmDoPolicySetDefEx(SessionDescriptor* session, unsigned char* verb, void* domain);
int SmDoMgmtClassDefEx(SessionDescriptor* session, unsigned char* verb, void* domain);
int SmDoCopyGroupDefEx(SessionDescriptor* session, unsigned char* verb, void* domain);

// The serving side (server role): sends the definitions of the open domain
// `handle` (domain, active policy set, each class followed by its copy
// groups): 0, a cache operation's code, or 2 when a send failed.
int smSendDomainStream(SessionDescriptor* session, uint32_t handle);

// ScheduleDef and AdminScheduleDef: the fixed parts, the builders (the
// verb's length, or -1 when it does not fit) and the readers (0, or 10 after
// a diagnostic when an offset, a length or a text passes the verb or its
// field, a name is empty or a date is not valid; the codes are checked by
// the scheduler when it adds the definition).
constexpr int SM_SCHEDULEDEF_FIXED = 72;
constexpr int SM_ADMINSCHEDULEDEF_FIXED = 62;
int smBuildScheduleDef(const ScheduleDef& def, unsigned char* out, int outSize);
int smReadScheduleDef(const unsigned char* verb, int length, ScheduleDef* def);
int smBuildAdminScheduleDef(const AdminScheduleDef& def, unsigned char* out, int outSize);
int smReadAdminScheduleDef(const unsigned char* verb, int length, AdminScheduleDef* def);
// The senders of a configuration manager: 0 when the verb was sent, 2 when
// it could not be built or sent.
int smSendSchedule(const ScheduleDef* def, SessionDescriptor* session);
int smSendAdminSchedule(const AdminScheduleDef* def, SessionDescriptor* session);

// ===========================================================================
// The definition verbs of administrators, scripts, client option sets,
// servers and server groups (server/config_defverbs.cpp)
// ===========================================================================

struct AdminDef;
struct tmTxnDesc;

constexpr int SM_ADMINDEF_FIXED = 31;
constexpr int SM_ADMINDEFV2_FIXED = 55;
constexpr int SM_ADMINAUTH_FIXED = 20;
constexpr int SM_SCRIPTDEF_FIXED = 24;
constexpr int SM_CLIENTOPTSETDEF_FIXED = 20;
constexpr int SM_CLIENTOPTIONDEF_FIXED = 30;
constexpr int SM_SRVGROUPDEF_FIXED = 20;
constexpr int SM_SRVGROUPMEMBERDEF_FIXED = 20;
constexpr int SM_SERVERDEF_FIXED = 40;

// One line of a script.
struct SmScriptLine {
  char name[31];
  int32_t line;
  char text[1501];
};
struct SmClientOptSetDef {
  char name[65];
  char description[256];
};
struct SmClientOptionDef {
  char set[65];
  char option[65];
  char value[1025];
  int16_t force;
  int32_t sequence;
};
struct SmSrvGroupDef {
  char name[65];
  char description[256];
};
struct SmSrvGroupMemberDef {
  char group[65];
  char member[65];
};
// A server definition as enterprise configuration exchanges it; the
// password is clear text: whoever fills one wipes it.
struct admServerObject {
  char name[65];
  char commMethod[17];
  char hlAddress[65];
  char llAddress[33];
  char password[65];
  char url[201];
  char description[256];
};

// 1 when a peer at (version, release, level, sublevel) takes AdminDefV2
// (3.1.2.30 or later).
int smPeerTakesAdminDefV2(int version, int release, int level, int sublevel);

// Builders: the verb's length, or -1 when it does not fit. `v2` selects
// AdminDefV2; `authVerb` is VERB_AdminPolicyAuth or VERB_AdminStorageAuth.
int smBuildAdminDef(const AdminDef& def, int v2, unsigned char* out, int outSize);
int smBuildAdminAuth(uint32_t authVerb, const char* administrator, const char* name, unsigned char* out,
                     int outSize);
int smBuildScriptDef(const SmScriptLine& def, unsigned char* out, int outSize);
int smBuildClientOptSetDef(const SmClientOptSetDef& def, unsigned char* out, int outSize);
int smBuildClientOptionDef(const SmClientOptionDef& def, unsigned char* out, int outSize);
int smBuildSrvGroupDef(const SmSrvGroupDef& def, unsigned char* out, int outSize);
int smBuildSrvGroupMemberDef(const SmSrvGroupMemberDef& def, unsigned char* out, int outSize);
int smBuildServerDef(const admServerObject& def, unsigned char* out, int outSize);

// Readers: 0, or 10 after a diagnostic when the verb's code, an offset or a
// length passes the verb, or a text does not fit its field (nothing cut).
// smReadAdminDef reads AdminDef and AdminDefV2.
int smReadAdminDef(const unsigned char* verb, int length, AdminDef* def);
int smReadAdminAuth(const unsigned char* verb, int length, char* administrator, char* name);
int smReadScriptDef(const unsigned char* verb, int length, SmScriptLine* def);
int smReadClientOptSetDef(const unsigned char* verb, int length, SmClientOptSetDef* def);
int smReadClientOptionDef(const unsigned char* verb, int length, SmClientOptionDef* def);
int smReadSrvGroupDef(const unsigned char* verb, int length, SmSrvGroupDef* def);
int smReadSrvGroupMemberDef(const unsigned char* verb, int length, SmSrvGroupMemberDef* def);
int smReadServerDef(const unsigned char* verb, int length, admServerObject* def);

// Senders: 0, or 2 when the verb could not be built or sent. The verbs that
// carry a password (AdminDef, AdminDefV2, ServerDef) go only over a session
// whose verbs are enciphered with a session key: otherwise 2 after a
// diagnostic, and nothing is sent.
int smSendScript(SessionDescriptor* session, const char* name, int32_t line, const char* text);
int smSendSrvGroup(SessionDescriptor* session, const SmSrvGroupDef& def);
int smSendSrvGroupMember(SessionDescriptor* session, const char* group, const char* member);
int smSendServer(SessionDescriptor* session, const admServerObject& def);

// The replacing readers of a refresh, in the refresh's transaction: 0 (with
// *refused 1 when the owner would not let the object be replaced), 2 when
// the verb is malformed or an owner's operation failed. SmDoScriptDef
// replaces the script when `firstLine` is 1 and adds the line.
int SmDoAdminDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
int SmDoAdminPolicyAuth(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
int SmDoAdminStorageAuth(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
int SmDoScriptDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session,
                  int firstLine);
int SmDoClientOptSetDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
int SmDoClientOptionDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);

// The replacing readers of domains, client schedules and administrative
// schedules in a refresh (server/cc_replace_readers.cpp): 0 (with *refused
// 1 when the owner would not let the object be replaced), 2 when the verb
// is malformed or an owner's operation failed. A replaced domain hands the
// node associations of its client schedules to *schedules, which the
// client-schedule reader restores and the refresh cleans up.
struct CsSavedSchedules;
int SmDoDomainDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session,
                  CsSavedSchedules** schedules);
int SmDoScheduleDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session,
                    CsSavedSchedules* schedules);
int SmDoAdminScheduleDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);

// The replacing readers of server definitions and server groups in a
// refresh (server/cc_replace_readers.cpp): 0 (with *refused 1 when the local
// definition may not be replaced, or a received group's name is a server's),
// 2 when the verb is malformed or an owner's operation failed.
int SmDoServerDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
int SmDoSrvGroupDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
int SmDoSrvGroupMemberDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor* session);
