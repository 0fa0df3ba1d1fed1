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
struct AuditControl;  // startup/admstart.h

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
constexpr int CC_OBJECT_ADMIN = 1;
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
int ccChangeObject(tmTxnDesc* transaction, const char* name, int objectType, int action, int* inProfile);
// The names of the profiles that manage the object into *profiles (null:
// none; freed with PK_FREE): 0, or non-zero.
int ccGetObjectProfile(tmTxnDesc* transaction, int objectType, const char* name, slist* profiles);
