// cc: enterprise configuration. Configuration and managed servers, profiles,
// subscriptions and refresh. Each part keeps its declarations in a section of
// its own.
#pragma once

// ===========================================================================
// Start-up of enterprise configuration
// ===========================================================================

// Makes the enterprise-configuration tables and anchor ready (slot 27).
// 0, or non-zero on failure.
int ccInit();

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"
#include "kernel/date.h"

// The tables of enterprise configuration with their column counts, for the
// database's column registry: the number of tables (5), with the list in
// *list.
int ccGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;
struct AuditControl;  // contract/admstart.h

// Creates the enterprise-configuration tables: 0, or non-zero.
int ccInstall(tmTxnDesc* transaction);
// Audits them (`reserved` 0): 0, or non-zero.
int ccAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Inbound server session loops (the session-type handlers call these)
// ===========================================================================

struct SessionDescriptor;

// The session loops of an event server (type 12), a configuration server
// (type 13) and a registration server (type 14), until the session ends.
void SmEventLogSession(SessionDescriptor* session);
void SmConfigSession(SessionDescriptor* session);
void smRegServSession(SessionDescriptor* session);

// ===========================================================================
// Validation keys and transactions on another server (server/serv_exchange.cpp)
// ===========================================================================

struct SmServSess;

// ServerVerify with the key of `kind` (0 sent as 1, 1 as 2, 2 as 4): 0 the
// key was accepted, 7 the other server asks for a new key, 4 not accepted,
// 2 any other answer or a transfer failure (the session-lost flag set).
int DoServerVerify(SmServSess* desc, const char* key, int length, int kind);
// Replaces the key on the other server inside a transaction there: 0, or 2.
int DoServerUpdKey(SmServSess* desc, const char* key, int length);
// BeginTxn (no answer): 0, or 2.
int DoBeginTxn(SmServSess* desc);
// EndTxn with the vote commit (`commit` 1) or abort: 0 committed, 2 aborted
// (*reason the other server's reason), or the transfer failure.
int CommitTxn(SmServSess* desc, int* reason, int commit);
// Message 4383 with the text of the other server's abort reason.
void IssueTxnMsg(SmServSess* desc, int reason);
// Fills the empty slots of SmServExchangeVector with the calls above.
void ccInitServExchanges();

// ===========================================================================
// Managed servers (the administration's authority maintenance asks these)
// ===========================================================================

// Role queries (before ccInit each answers no or none). 1 when this server
// is a configuration manager; nonzero when it subscribes to one; its
// configuration manager's name into `buffer` (65 bytes): 0, or -1 when
// there is none.
int ccIsConfigMgr();
int ccIsManagedServer();
int ccGetConfigMgr(char* buffer);
// The configuration-manager flag, the managed flag, the refresh interval in
// minutes and the last refresh time (each place may be null).
void ccGetStatusInfo(int* configMgr, int* managed, int32_t* refreshMinutes, PackedDate* lastRefresh);
// Takes the enterprise-configuration universe lock in sLock for the
// transaction (commands that rename or delete objects a profile may name):
// 0 granted, 7 refused.
int ccPrepareQuery(tmTxnDesc* transaction);
// The global record as a service display.
struct OutputStream;
int ccShowGlobalVars(OutputStream* stream);
// The three settings, each in the caller's transaction; the global record
// changes when it commits. ccSetConfigManager (1 on, 0 off): 0; 3 already
// so; 8 a managed server may not become a configuration manager; 9 local
// profiles are defined; 1, 2, 5, 6, 7. Switching on defines DEFAULT_PROFILE
// with the servers and server groups. ccSetConfigRefresh (minutes) and
// ccUpdateRefreshTime: 0, 1, 2, 5, 6 or 7.
int ccSetConfigManager(tmTxnDesc* transaction, int state);
int ccSetConfigRefresh(tmTxnDesc* transaction, int32_t minutes);
int ccUpdateRefreshTime(tmTxnDesc* transaction, PackedDate when);
// Object types of ccIsManagedObject.
constexpr int CC_OBJECT_ADMIN = 0;
// Whether the object belongs to a profile this server subscribes to: 0 and
// `*managed`, or non-zero when that cannot be told.
int ccIsManagedObject(tmTxnDesc* transaction, int type, const char* name, int* managed);

// ===========================================================================
// Configuration hooks of the administrative commands
// ===========================================================================

typedef char** slist;

// Object types of ccChangeObject and ccGetObjectProfile.
constexpr int CC_OBJECT_DOMAIN = 1;
constexpr int CC_OBJECT_SCRIPT = 3;
constexpr int CC_OBJECT_OPTION_SET = 4;
// Called before a command changes a configurable object (`action` 0
// deleted, 1 updated, 2 added): 0 go on, with *inProfile 1 when the object
// belongs to a configuration profile; 5, 6 out of log or database space; 7
// lock conflict; 16 the object is managed by a configuration manager.
enum CcChangeResult { CC_CHANGE_NO_LOG = 5, CC_CHANGE_NO_DB = 6, CC_CHANGE_LOCK_REFUSED = 7, CC_CHANGE_MANAGED = 16 };
int ccChangeObject(tmTxnDesc* transaction, const char* name, int objectType, int action, int* inProfile);
// The names of the profiles that manage the object into *profiles (null:
// none; freed with PK_FREE): 0, or non-zero.
int ccGetObjectProfile(tmTxnDesc* transaction, int objectType, const char* name, slist* profiles);

// The managed-object question in full: the universe lock taken in
// `lockMode` (0: none) for the scan and the subscription tests; with
// `wantList` the managing profiles into *list (freed with PK_FREE). 0, 7, 2.
int ccIsManagedObject(tmTxnDesc* transaction, const char* name, int kind, int lockMode, int wantList, slist* list,
                      int* managed);
// The managing profiles of an object (`length` bytes of its name, at most
// 64) into *list (may be null) and, joined by "," and ended by "**more**"
// when they do not fit, into `buffer` of `size` bytes: 0 when the object is
// managed, 4 otherwise.
int ccGetObjectProfile(tmTxnDesc* transaction, const char* name, int length, int kind, slist* list, int size,
                       char* buffer);

// ===========================================================================
// Profiles, associations and managed objects (server/cc_profiles.cpp,
// server/cc_assoc.cpp)
// ===========================================================================

#include "kernel/pk.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"

struct TableHandle;

// Each takes the caller's transaction and answers the component's codes
// (0 done, 1 memory, 2 internal error, 3 already so, 4 not found, 5 log
// full, 6 database full, 7 lock conflict, 8 subscribers exist, 14 end of a
// query, 15 association not found or covered, 16 managed, 18 locked).
// `configMgr` "$$LOCALSERVER$$" names this server's own profiles.
int ccDefineProfile(tmTxnDesc* transaction, const char* configMgr, const char* profile, const char* description,
                    int locked, uint32_t versionLo, uint32_t versionHi);
int ccUpdateProfile(tmTxnDesc* transaction, const char* configMgr, const char* profile, const char* description,
                    int locked, uint32_t versionLo, uint32_t versionHi);
int ccUpdateCachedProfile(tmTxnDesc* transaction, const char* configMgr, const char* profile, uint32_t versionLo,
                          uint32_t versionHi, const char* description, int locked);
int ccCopyProfile(tmTxnDesc* transaction, const char* source, const char* target);
int ccLockProfile(tmTxnDesc* transaction, const char* profile, int minutes);
int ccLockCachedProfile(tmTxnDesc* transaction, const char* configMgr, const char* profile);
int ccUnlockProfile(tmTxnDesc* transaction, const char* profile);
int ccTestProfileLocked(tmTxnDesc* transaction, const char* profile, int* locked);
int ccDeleteProfile(tmTxnDesc* transaction, const char* configMgr, const char* profile, int force);
int ccDeleteCachedProfiles(tmTxnDesc* transaction, slist received, const char* configMgr);
int CcDeleteAllProfiles(tmTxnDesc* transaction, const char* configMgr);
int ccTestProfileExists(tmTxnDesc* transaction, const char* configMgr, const char* profile, int* found,
                        HiLo64* version);
int ccMatchProfiles(tmTxnDesc* transaction, const char* configMgr, const char* pattern, int* found, slist* list);
int CcBumpProfVerNum(tmTxnDesc* transaction, const char* profile, HiLo64* version);
int CcSetProfVerNum(tmTxnDesc* transaction, const char* configMgr, const char* profile, uint32_t versionLo,
                    uint32_t versionHi);
int CcIsProfileOnList(slist list, const char* name);

// Lists profiles of one configuration manager; the caller may change the
// tables between steps.
struct ProfileQueryBlock {
  const char* configMgr;  // "$$LOCALSERVER$$" for this server's own
  int32_t configMgrLength;
  const char* pattern;  // encoded, or null for all
  int32_t patternLength;
  // Output of each step (pointers into `buffer`).
  const char* outConfigMgr;
  int32_t outConfigMgrLength;
  const char* outProfile;
  int32_t outProfileLength;
  const char* outDescription;  // null when none
  int32_t outDescriptionLength;
  int32_t subscribed;
  HiLo64 version;
  PackedDate lockedUntil;
  // Private.
  tmTxnDesc* transaction;
  TableHandle* handle;
  char buffer[1950];
  char last[31];
  int32_t started;
};
int ccOpenProfileQuery(tmTxnDesc* transaction, ProfileQueryBlock* query);
int ccGetNextProfile(ProfileQueryBlock* query);
int ccCloseProfileQuery(ProfileQueryBlock* query);

// Every row of Profiles in (configuration-manager name, profile) order,
// this server's own under `serverName` with their local flag 1; versions
// and locked flags when their places are given. Freed with
// CcFreeProfileList. 0, 1 or 2.
int CcGetProfileList(tmTxnDesc* transaction, const char* serverName, int* count, slist* configMgrs,
                     int32_t** local, slist* profiles, HiLo64** versions, int32_t** locked);
void CcFreeProfileList(slist configMgrs, int32_t* local, slist profiles, HiLo64* versions, int32_t* locked);

// Associations: `kind` a ManagedObjectKind (0 administrator .. 6 server
// group); the one-byte name 0x18 stands for every object of the kind.
int ccDefineProfAssoc(tmTxnDesc* transaction, const char* configMgr, const char* profile, int kind,
                      const char* object);
int ccDeleteProfAssoc(tmTxnDesc* transaction, const char* configMgr, const char* profile, int kind,
                      const char* object);
int ccMatchProfAssoc(tmTxnDesc* transaction, char* patterns, const char* profile, int kind, slist* names);
int ccTestProfAssocExists(tmTxnDesc* transaction, const char* configMgr, const char* profile, const char* object,
                          int kind, int* found);
int CcCopyProfAssoc(tmTxnDesc* transaction, const char* source, const char* target);
int CcDeleteAllProfAssoc(tmTxnDesc* transaction, const char* configMgr, const char* profile);
int DeleteOneProfAssoc(tmTxnDesc* transaction, const char* configMgr, const char* profile, int kind,
                       const char* object);
int ccDeleteCachedProfAssocs(tmTxnDesc* transaction, const char* configMgr, const char* profile, slist names,
                             const int* kinds, int count, int* allDeleted);
// The objects of a cached profile discarded (DELETE SUBSCRIPTION): 0, 17
// when some could not be, 7, 2.
int CcDeleteAllObjects(tmTxnDesc* transaction, const char* profile, OutputStream* stream);
// A managed object deleted through its owner in a transaction of its own
// (`mode` 2 left its profiles, 3 its subscription deleted): 0 (with
// *notDeleted when the owner kept it) or 2.
int DeleteObject(tmTxnDesc* transaction, const char* name, int kind, int mode, OutputStream* stream,
                 int* notDeleted);

struct ProfAssocQueryBlock {
  const char* configMgr;  // null: "$$LOCALSERVER$$"
  int32_t configMgrLength;
  const char* pattern;  // encoded profile pattern, or null
  int32_t patternLength;
  const char* outConfigMgr;
  int32_t outConfigMgrLength;
  const char* outProfile;
  int32_t outProfileLength;
  const char* outObject;
  int32_t outObjectLength;
  int32_t kind;
  HiLo64 version;
  tmTxnDesc* transaction;
  TableHandle* handle;
  char buffer[1950];
};
int ccOpenProfAssocQuery(tmTxnDesc* transaction, ProfAssocQueryBlock* query);
int ccGetNextProfAssoc(ProfAssocQueryBlock* query);
int ccCloseProfAssocQuery(ProfAssocQueryBlock* query);

// The SQL views PROFILES and PROF_ASSOCIATIONS.
struct SqlValue;
struct SqlColumnDesc;
struct SqlIndexDesc;
constexpr int CC_PROFILES_DEGREE = 4;
constexpr int CC_PROFASSOC_DEGREE = 4;
extern const SqlColumnDesc ccPROFILES_ColumnVect[CC_PROFILES_DEGREE];
extern const SqlIndexDesc ccPROFILES_IndexVect[2];
extern const SqlColumnDesc ccPROFASSOCIATIONS_ColumnVect[CC_PROFASSOC_DEGREE];
extern const SqlIndexDesc ccPROFASSOCIATIONS_IndexVect[4];
int ccPROFILES_Open(void* userData, void* context, void** cursor);
int ccPROFILES_Reset(void* cursor, void* context, SqlValue** keys, int keyCount, int flags);
int ccPROFILES_Fetch(void* cursor, void* context, SqlValue** values);
void ccPROFILES_Close(void* cursor, void* context);
int ccPROFASSOCIATIONS_Open(void* userData, void* context, void** cursor);
int ccPROFASSOCIATIONS_Reset(void* cursor, void* context, SqlValue** keys, int keyCount, int flags);
int ccPROFASSOCIATIONS_Fetch(void* cursor, void* context, SqlValue** values);
void ccPROFASSOCIATIONS_Close(void* cursor, void* context);

// The configuration-manager and profile commands.
struct admCmdDesc;
int AdmSetConfigManager(admCmdDesc* command);
int AdmSetConfigRefresh(admCmdDesc* command);
int AdmDefineProfile(admCmdDesc* command);
int AdmUpdateProfile(admCmdDesc* command);
int AdmCopyProfile(admCmdDesc* command);
int AdmLockProfile(admCmdDesc* command);
int AdmUnlockProfile(admCmdDesc* command);
int AdmDeleteProfile(admCmdDesc* command);
int AdmQueryProfile(admCmdDesc* command);

// ===========================================================================
// The configuration sessions between a configuration manager and its
// managed servers (server/cc_refresh_verbs.cpp, cc_refresh_mgr.cpp,
// cc_refresh_managed.cpp)
// ===========================================================================

struct SmServSess;

// Opens a configuration session (open mode 5) to `server`: 0, or the code
// of smServOpenOutbound (8 when the server could not be reached).
int smConfigServOpen(SmServSess** session, const char* server);
// The profile query of another server: QryProfile with the pattern (null
// or empty for all) and the associations flag: 0, or 8.
int smSendQryProfile(SmServSess* session, const char* pattern, int assocs);
struct QryProfileResult {
  char profile[31];
  char description[256];  // empty for a locked profile
  int32_t locked;
  HiLo64 version;
  int32_t hasAssoc;
  char object[65];
  int32_t kind;
};
// One result: 0; 4 at the end; 1 when the server is not a configuration
// manager; 8 when nothing could be received; 2 for a verb out of place.
int smRecvQryProfileResp(SmServSess* session, int assocs, QryProfileResult* result);
// PingSubscriber and its answer: 0 accepted, 2 refused or out of place, 8.
int smSendPingSubscriber(SmServSess* session, const char* managedServer, int refresh);
// The managed server's side of a refresh: 0, 8 the session failed, 2.
int smSendRefreshConfig(SmServSess* session);

// Remote profile query of a configuration manager (QUERY PROFILE SERVER=
// and DEFINE SUBSCRIPTION): open 0, 19 unreachable, 2; next 0, 13 not a
// configuration manager, 14 at the end, 19, 2.
struct RemoteProfileQueryBlock {
  const char* configMgr;
  const char* profile;  // null or empty: every profile
  int32_t assocs;
  QryProfileResult out;
  SmServSess* session;
  int32_t finished;
};
int ccOpenRemoteProfileQuery(RemoteProfileQueryBlock* query);
int ccGetNextRemoteProfile(RemoteProfileQueryBlock* query);
int ccCloseRemoteProfileQuery(RemoteProfileQueryBlock* query);

// ===========================================================================
// The refresh and notify threads (server/cc_threads.cpp)
// ===========================================================================

// A refresh from `server` now (managed servers): 0, or 2.
int ccDoRefresh(const char* server);
// Starts the refresh thread when needed and wakes it when its deadline has
// passed (managed servers): 0, or 2.
int ccCheckRefresh();
// Pings the named managed servers (the list is taken over; null: none)
// from the notify thread (configuration managers): 0, or 2.
int CcDoNotify(slist servers);
int ccCheckNotify();

// ===========================================================================
// Subscriptions (server/cc_subscriptions.cpp)
// ===========================================================================

// Codes as the profile operations, and 11 another configuration manager,
// 12 no configuration manager known, 13 this server itself, 17 objects
// kept, 19 the configuration manager cannot be reached, 20 no subscriber.
int ccDefineSubscription(tmTxnDesc* transaction, const char* configMgr, const char* profile);
int ccDeleteSubscription(tmTxnDesc* transaction, const char* profile, int discard, OutputStream* stream);
int ccDeleteSubscriptions(tmTxnDesc* transaction, slist keep, const char* subscriber);
int ccProcessSubscription(tmTxnDesc* transaction, const char* configMgr, const char* subscriber,
                          const char* profile, uint32_t versionLo, uint32_t versionHi);
int ccTestSubscriptionExists(tmTxnDesc* transaction, const char* configMgr, const char* subscriber,
                             const char* profile, int lockMode, HiLo64* version, int* found);
int ccNotifySubscribers(tmTxnDesc* transaction, const char* patterns);
int CcDeleteAllSubscriptions(tmTxnDesc* transaction);
int CcSetSubVerNum(tmTxnDesc* transaction, const char* configMgr, const char* profile, uint32_t versionLo,
                   uint32_t versionHi);
int CcGetSubscriberList(tmTxnDesc* transaction, const char* serverName, int* count, slist* names,
                        int32_t** local);

struct SubscriptionQueryBlock {
  const char* configMgr;  // null: "$$LOCALSERVER$$"
  int32_t configMgrLength;
  const char* subscriber;  // encoded pattern, or null
  int32_t subscriberLength;
  const char* profile;  // encoded pattern, or null
  int32_t profileLength;
  const char* outConfigMgr;
  int32_t outConfigMgrLength;
  const char* outSubscriber;
  int32_t outSubscriberLength;
  const char* outProfile;
  int32_t outProfileLength;
  HiLo64 version;
  PackedDate lastUpdate;
  HiLo64 profileVersion;
  tmTxnDesc* transaction;
  TableHandle* handle;
  char buffer[1950];
  int32_t started;
  char last[2][65];
};
int ccOpenSubscriptionQuery(tmTxnDesc* transaction, SubscriptionQueryBlock* query);
int ccGetNextSubscription(SubscriptionQueryBlock* query);
int ccCloseSubscriptionQuery(SubscriptionQueryBlock* query);

constexpr int CC_SUBSCRIPTIONS_DEGREE = 5;
extern const SqlColumnDesc ccSUBSCRIPTIONS_ColumnVect[CC_SUBSCRIPTIONS_DEGREE];
extern const SqlIndexDesc ccSUBSCRIPTIONS_IndexVect[3];
int ccSUBSCRIPTIONS_Open(void* userData, void* context, void** cursor);
int ccSUBSCRIPTIONS_Reset(void* cursor, void* context, SqlValue** keys, int keyCount, int flags);
int ccSUBSCRIPTIONS_Fetch(void* cursor, void* context, SqlValue** values);
void ccSUBSCRIPTIONS_Close(void* cursor, void* context);

// The subscription, profile-association and notification commands.
int AdmDefineSubscription(admCmdDesc* command);
int AdmDeleteSubscription(admCmdDesc* command);
int AdmDeleteSubscriber(admCmdDesc* command);
int AdmQuerySubscription(admCmdDesc* command);
int AdmQuerySubscriber(admCmdDesc* command);
int AdmDefineProfAssoc(admCmdDesc* command);
int AdmDeleteProfAssoc(admCmdDesc* command);
int AdmNotifySubscribers(admCmdDesc* command);

