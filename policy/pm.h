// pm: policy. Policy domains, policy sets, management classes and copy groups,
// and the policy cache. Each part keeps its declarations in a section of its
// own; see policy/README.md.
#pragma once

#include <cstdint>

#include "database/db.h"
#include "kernel/date.h"

struct tmTxnDesc;
struct AuditControl;  // contract/admstart.h
typedef char** slist;

// ===========================================================================
// Names, codes and reserved values
// ===========================================================================

constexpr int PM_NAME_MAX = 30;          // domain, set, class and group names
constexpr int PM_NAME_SIZE = PM_NAME_MAX + 1;
constexpr int PM_DESCR_MAX = 255;        // descriptions
constexpr int PM_DESCR_SIZE = PM_DESCR_MAX + 1;
constexpr int PM_SERVER_NAME_MAX = 64;   // a storage agent's name in the counters

// Results of the policy operations.
enum PmResult {
  PM_OK = 0,
  PM_NO_DOMAIN = 1,      // pmAddNodeId: no such domain
  PM_NO_ACTIVE_SET = 4,  // pmAddNodeId: the domain has no active policy set
  PM_NO_MEMBERSHIP = 5,  // the node is in no domain
  PM_NOT_CACHED = 6,     // not in the policy cache
  PM_NO_MEMORY = 7,
  PM_LOG_FULL = 8,
  PM_DB_FULL = 9,
  PM_FAILED = 10,        // after a message or a diagnostic
  PM_NOT_FOUND = 11,     // id and name look-ups
  PM_LOCK_CONFLICT = 13,
  PM_OTHER_GROUP = 20,   // the class now has another copy group
  PM_DID_NOT_FIT = 21,   // the answer did not fit
  PM_ROLLED_BACK = 19,   // an id reservation was rolled back
};

// Copy types in memory and in the tables.
constexpr int16_t PM_COPY_BACKUP = 1;
constexpr int16_t PM_COPY_ARCHIVE = 2;
// Class ids with a meaning of their own.
constexpr int32_t PM_DEFAULT_MC_ID = 1;  // "DEFAULT": the default class of the active set
constexpr int32_t PM_GRACE_MC_ID = 2;    // "GRACE_PERIOD": no class, the grace retentions
constexpr int32_t PM_NOLIMIT = 10000;    // stored form of NOLIMIT

// ===========================================================================
// Start-up and install
// ===========================================================================

// Sets up the policy anchor and cache for at most `cacheLimit` entries (the
// PMCACHELIMIT option, -1 no limit), reads the id marks and completes the
// class rows; in the server role it also deletes the temporary policy sets
// left by an interrupted import: 0, or -1 after a message.
int pmInit(int cacheLimit);
// Halt: releases every cache entry and the anchor (slot 15 is emptied).
void pmTerm();
// The tables of policy with their column counts, for the database's column
// registry: the number of tables (9), with the list in *list.
int pmGetColumnCounts(const DbTableCols** list);
// Creates the 9 policy tables and, unless `loadFormat`, the default policy
// "STANDARD" dated `installDate`: 0, or -1 after a message.
int pmInstall(tmTxnDesc* transaction, PackedDate installDate, int loadFormat);
// Audits the policy tables (`reserved` 0): 0, or non-zero.
int pmAudit(const char* auditName, int reserved, AuditControl* control);
// The domain step of the audit on its own: one domain (null: every domain).
// 0; 1 no domain row; 4, 6, 7 as pmAudit.
int pmAuditDomain(const char* domain, const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// The policy cache
// ===========================================================================
//
// A cache handle is a process-local number (never 0, never reused). Every
// successful pmOpenDomain is matched by one pmCloseDomain of its handle.
// Name outputs are buffers of at least PM_NAME_SIZE bytes.

struct PolicyDomain;  // a cache entry (policy/pm_int.h)

// Opens the node's policy domain: 0 with the handle; 10 when the node has
// no domain, a lock or the transaction failed or the domain could not be
// loaded; 7 without memory.
int pmOpenDomain(int32_t nodeId, uint32_t* handle);
// Gives one open back; message 3610 for an unknown handle.
void pmCloseDomain(uint32_t handle);

int pmGetDomainName(uint32_t handle, char* name);
int pmGetDomainIdForOpenDomain(const char* name, uint32_t* handle);
int pmGetCacheMcName(uint32_t handle, int32_t mcId, char* name);
int pmGetCacheCgName(uint32_t handle, int32_t mcId, int32_t cgId, int16_t copyType, char* name);
int pmGetCgIdByDomainId(uint32_t handle, int32_t mcId, int16_t copyType, int32_t* cgId);
int pmGetBackupVersions(uint32_t handle, int32_t mcId, int32_t cgId, int16_t* verExists, int16_t* verDeleted);
// 0; 6 not found; 20 the class now has another backup (archive) group; 10.
int pmGetBackupRetention(uint32_t handle, int32_t mcId, int32_t cgId, int16_t* retExtra, int16_t* retOnly);
int pmGetArchiveRetention(uint32_t handle, int32_t mcId, int32_t cgId, int16_t* retVer);
int pmGetDestination(uint32_t handle, int32_t mcId, int32_t cgId, int16_t copyType, char* pool);
// `pool` may be null (a test only).
int pmGetSpaceMgDest(uint32_t handle, int32_t mcId, char* pool);

// ===========================================================================
// Definition records of a domain load and the cache exchange
// ===========================================================================
//
// Plain in-memory records (terminated texts, host-order numbers); the verbs
// that carry them are built and read by the server-to-server definition
// verbs (server/defverbs.h). Lists are allocated with PK_ALLOC and owned by
// the caller (pmFreeMgmtClassList, pmFreeCopyGroupList).

struct DomainDef {
  char domainName[PM_NAME_SIZE];
  char description[PM_DESCR_SIZE];
  int16_t backRetention;
  int16_t archRetention;
};

struct PolicySetDefEx {
  char domainName[PM_NAME_SIZE];
  char setName[PM_NAME_SIZE];
  char description[PM_DESCR_SIZE];
  char defMcName[PM_NAME_SIZE];
  int32_t defMcId;
  PackedDate activateDate;
};

struct MgmtClassDefEx {
  char domainName[PM_NAME_SIZE];
  char setName[PM_NAME_SIZE];
  char className[PM_NAME_SIZE];
  char description[PM_DESCR_SIZE];
  int16_t spaceMgTechnique;
  int16_t autoMigNonUse;
  int16_t migRequiresBkup;
  int32_t mcId;
  char migDestination[PM_NAME_SIZE];
  MgmtClassDefEx* next;
};

struct CopyGroupDefEx {
  char domainName[PM_NAME_SIZE];
  char setName[PM_NAME_SIZE];
  char className[PM_NAME_SIZE];
  char groupName[PM_NAME_SIZE];
  int16_t copyType;  // 1 backup, 2 archive
  int16_t frequency, mode, serialization;
  int16_t verExists, verDeleted, retExtra, retOnly, retVer;
  int32_t cgId;
  int32_t mcId;  // the class's own id, or 1 for the default class's copies
  char destination[PM_NAME_SIZE];
  CopyGroupDefEx* next;
};

// Serving side (server role): the records of an open domain.
int pmGetCacheDomain(DomainDef* out, uint32_t handle);
int pmGetCachePolicySet(PolicySetDefEx* out, uint32_t handle);
int pmGetCacheMgmtClass(MgmtClassDefEx** list, uint32_t handle, int* count);
int pmGetCachedCopyGroups(const MgmtClassDefEx* mgmtClass, uint32_t handle, CopyGroupDefEx** list);
void pmFreeMgmtClassList(MgmtClassDefEx* list);
void pmFreeCopyGroupList(CopyGroupDefEx* list);
// The opens held for storage agents, by the name each signed on with: 0, or
// 7 (pmIncrCount) without memory. Mode 1 gives back every open counted for
// the agent (the handle is not used), mode 2 one open of the handle.
int pmIncrCount(uint32_t handle, const char* serverName);
int pmDecrCount(uint32_t handle, const char* serverName, uint8_t mode);

// Agent side: adds a received record to the entry being loaded (`domain`,
// the entry that smLoadDomain was given): 0, 7, 10.
int pmAddCacheDomain(const DomainDef* def, void* domain);
int pmAddCachePolicySet(const PolicySetDefEx* def, void* domain);
int pmAddCacheMgmtClass(const MgmtClassDefEx* def, void* domain);
int pmAddCacheCopyGroup(const CopyGroupDefEx* def, void* domain);
// Records the database server's handle of the domain being loaded, which the
// release of the entry names to the server.
void pmSetLoadServerHandle(void* domain, uint32_t serverHandle);

// ===========================================================================
// Membership, existence tests and locks
// ===========================================================================

// 0; 1 no such domain; 4 no active policy set; 8; 9; 10.
int pmAddNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* domainName);
// 0; 5 no membership row; 8; 9; 10.
int pmDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId);
int pmTransferNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* domainName);
// 0 with the name (PM_NAME_SIZE bytes); 5 no membership row; 10.
int pmDomainNameForNode(tmTxnDesc* transaction, int32_t nodeId, char* domainName);
// 0 with the 0/1 answer, or 10 after message 101.
int pmTestDomain(tmTxnDesc* transaction, const char* domainName, int* exists);
// The policy domain lock (15001) in `mode`: 0 granted, -1 refused.
int pmLockDomain(tmTxnDesc* transaction, const char* domainName, int mode);
// The domain names matching the comma-separated patterns (upper-cased in
// place) into *list: 0; 13 universe lock refused; 10.
int pmMatchDomains(tmTxnDesc* transaction, char* patterns, slist* list);

// ===========================================================================
// Class and copy-group ids
// ===========================================================================

// 0; 11 unknown; 8; 9; 10 after a message. Names are PM_NAME_SIZE bytes.
int pmGetMcName(tmTxnDesc* transaction, int32_t mcId, char* name);
int pmGetMcId(tmTxnDesc* transaction, const char* name, int32_t* mcId);
int pmGetCgName(tmTxnDesc* transaction, int32_t cgId, char* name);
int pmGetCgId(tmTxnDesc* transaction, const char* name, int32_t* cgId);

// ===========================================================================
// Administrative commands (server role; the command table calls these)
// ===========================================================================

struct admCmdDesc;

// Each runs in the command's transaction and answers a command return code;
// a DELETE run for confirmation only checks, prompts and answers 1.
int pmDefineDomain(admCmdDesc* command);
int pmUpdateDomain(admCmdDesc* command);
int pmCopyDomain(admCmdDesc* command);
int pmDeleteDomain(admCmdDesc* command);
int pmQueryDomain(admCmdDesc* command);
int pmDefinePolicySet(admCmdDesc* command);
int pmUpdatePolicySet(admCmdDesc* command);
int pmCopyPolicySet(admCmdDesc* command);
int pmDeletePolicySet(admCmdDesc* command);
int pmQueryPolicySet(admCmdDesc* command);
int pmAssignDefMgmtClass(admCmdDesc* command);
int pmDefineMgmtClass(admCmdDesc* command);
int pmUpdateMgmtClass(admCmdDesc* command);
int pmCopyMgmtClass(admCmdDesc* command);
int pmDeleteMgmtClass(admCmdDesc* command);
int pmQueryMgmtClass(admCmdDesc* command);
int pmDefineCopyGroup(admCmdDesc* command);
int pmUpdateCopyGroup(admCmdDesc* command);
int pmDeleteCopyGroup(admCmdDesc* command);
int pmQueryCopyGroup(admCmdDesc* command);
// 3 refuses a set without a default class or whose default class is not in
// the set (an import takes 3 as a warning); 11 a missing domain or set.
int pmActivatePolicySet(admCmdDesc* command);
int pmValidatePolicySet(admCmdDesc* command);

// ===========================================================================
// The active policy set for clients (the client node sessions call these)
// ===========================================================================

// One buffer of the chain of a policy answer that did not fit: a buffer of
// 32768 bytes, the bytes of items in it, the next buffer.
struct PmPolicyBuffer {
  unsigned char* data;
  int32_t capacity;
  int32_t used;
  PmPolicyBuffer* next;
};

// The active policy of the open domain `handle` as tagged items in `buffer`
// (`size` bytes, at most 32736 used) and `*used`: 0 all in the buffer; 21
// not all classes fit (with `overflow` the rest are in its chain, which
// pmFreePolicyBuffers frees; a buffer too small for the domain's items gets
// nothing); 10 unknown handle; 7 without memory. `agentName` (null or
// empty: none) is the storage agent whose LAN-free paths are reported.
int pmQueryActivePolicySet(uint32_t handle, unsigned char* buffer, int size, int* used, PmPolicyBuffer* overflow,
                           tmTxnDesc* transaction, const char* agentName);
// Frees the buffers of the chain and the descriptors after the first.
void pmFreePolicyBuffers(PmPolicyBuffer* first);

// ===========================================================================
// Policy exchanged with a configuration manager (policy/pm_exchange.cpp)
// ===========================================================================

struct SessionDescriptor;
typedef char** slist;

// What a replaced domain keeps across its deletion and re-insertion.
struct ActivationSave {
  int32_t valid;              // 1 when filled
  int32_t numNodes;
  char setLastActivated[PM_NAME_SIZE];  // empty when null
  char defMcName[PM_NAME_SIZE];
  int32_t defMcId;            // 0 when null
  unsigned char activateDate[PACKED_DATE_LENGTH];  // all 255 when none
};
void pmInitActivationSave(ActivationSave* save);
// Sends the domain with its sets, classes and copy groups (never the
// "ACTIVE" set) and its client schedules, in a read transaction of its own
// under the universe sLock: 0, 7 no transaction, 13 lock conflict, 10.
int pmSendDomainObject(const char* domain, SessionDescriptor* session);
struct CsSavedSchedules;  // schedule/cs.h
// Deletes a domain that a configuration manager no longer or newly manages:
// mode 0 and 2 with console messages, 3 silently (a domain with nodes is
// kept: *notDeleted 1), 1 replaces (the "ACTIVE" set stays, `save` gets the
// activation data and the node count, *schedules the domain's client
// schedules for csAddSchedule and csCleanupScheds). 0, 8, 9, 10, 13, or the
// set delete's code.
int pmDelDomainObject(tmTxnDesc* transaction, const char* domain, int mode, int* notDeleted, ActivationSave* save,
                      CsSavedSchedules** schedules);
// Inserts a received definition with chgAdmin "$$CONFIG_MANAGER$$": 0, 8
// log full, 9 database full, 10, 13 lock conflict, or the id assignment's
// code.
int pmAddDomain(tmTxnDesc* transaction, const DomainDef* def, const ActivationSave* save);
int pmAddPolicySet(tmTxnDesc* transaction, const PolicySetDefEx* def);
int pmAddMgmtClass(tmTxnDesc* transaction, const MgmtClassDefEx* def);
int pmAddCopyGroup(tmTxnDesc* transaction, const CopyGroupDefEx* def);

// ===========================================================================
// The SQL views of policy (policy/pm_views.cpp; server role): DOMAINS,
// POLICYSETS, MGMTCLASSES, BU_COPYGROUPS and AR_COPYGROUPS. Each scans its
// table in the query's transaction (the callbacks' context).
// ===========================================================================

#include "kernel/sqltab.h"
#include "contract/sm_desc.h"

constexpr int PM_DOMAINS_DEGREE = 11;
constexpr int PM_SETS_DEGREE = 7;
constexpr int PM_CLASSES_DEGREE = 12;
constexpr int PM_BACKUPCG_DEGREE = 15;
constexpr int PM_ARCHIVECG_DEGREE = 10;

SQL_TABLE_CALLBACKS(pmDOMAINS)
SQL_TABLE_CALLBACKS(pmSETS)
SQL_TABLE_CALLBACKS(pmCLASSES)
SQL_TABLE_CALLBACKS(pmBACKUPCG)
SQL_TABLE_CALLBACKS(pmARCHIVECG)

extern const SqlColumnDesc pmDOMAINS_ColumnVect[PM_DOMAINS_DEGREE];
extern const SqlIndexDesc pmDOMAINS_IndexVect[1];
extern const SqlColumnDesc pmSETS_ColumnVect[PM_SETS_DEGREE];
extern const SqlIndexDesc pmSETS_IndexVect[2];
extern const SqlColumnDesc pmCLASSES_ColumnVect[PM_CLASSES_DEGREE];
extern const SqlIndexDesc pmCLASSES_IndexVect[3];
extern const SqlColumnDesc pmBACKUPCG_ColumnVect[PM_BACKUPCG_DEGREE];
extern const SqlIndexDesc pmBACKUPCG_IndexVect[4];
extern const SqlColumnDesc pmARCHIVECG_ColumnVect[PM_ARCHIVECG_DEGREE];
extern const SqlIndexDesc pmARCHIVECG_IndexVect[4];
