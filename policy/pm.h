// pm: policy. Policy domains, policy sets, management classes and copy groups,
// and the policy cache. Each part keeps its declarations in a section of its
// own.
#pragma once

// ===========================================================================
// Start-up of policy
// ===========================================================================

// Sets up the policy anchor and cache for at most `cacheLimit` entries (the
// PMCACHELIMIT option, -1 no limit). 0, or non-zero on failure.
int pmInit(int cacheLimit);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of policy with their column counts, for the database's column
// registry: the number of tables (9), with the list in *list.
int pmGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;
struct AuditControl;  // startup/admstart.h

// Creates the policy tables and the default policy (only the tables for
// LOADFORMAT): 0, or non-zero.
int pmInstall(tmTxnDesc* transaction, PackedDate installDate, int loadFormat);
// Audits the policy tables (`reserved` 0): 0, or non-zero.
int pmAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Called by the import verbs of an administrative session
// (session/import_verbs.cpp)
// ===========================================================================

// Ids of a management class and a copy group: 0, 11 unknown, other failures.
int pmGetMcId(tmTxnDesc* transaction, const char* name, int32_t* mcId);
int pmGetCgId(tmTxnDesc* transaction, const char* name, int32_t* cgId);
// The node's policy domain in the policy cache: 0 or a failure code.
int pmOpenDomain(int32_t nodeId, void** domain);
void pmCloseDomain(void* domain);
// Destination pool of a copy group (copy type 1 backup, 2 archive) or the
// migration destination of a class, into `pool` (`size` bytes): 0, or
// nonzero when there is none.
int pmGetDestination(void* domain, int32_t mcId, int32_t cgId, int copyType, char* pool, int size);
int pmGetSpaceMgDest(void* domain, int32_t mcId, char* pool, int size);
// The node's policy-domain name (`size` bytes): 0 or a failure code.
int pmDomainNameForNode(tmTxnDesc* transaction, int32_t nodeId, char* name, int size);

// ===========================================================================
// Policy definitions received from the database server and the policy
// cache's per-agent open counts
// ===========================================================================

struct SessionDescriptor;

// The handlers of a policy-domain load stream in the storage agent: each
// takes one definition verb into the domain record being built: 0, or a
// failure code that ends the load.
int SmDoDomainDef(SessionDescriptor* session, unsigned char* verb, void* domain);
int SmDoPolicySetDefEx(SessionDescriptor* session, unsigned char* verb, void* domain);
int SmDoMgmtClassDefEx(SessionDescriptor* session, unsigned char* verb, void* domain);
int SmDoCopyGroupDefEx(SessionDescriptor* session, unsigned char* verb, void* domain);
// The server role's side: opens a domain by id for a storage agent (0 and
// the cache handle, or a failure code); counts the agent's opens (mode 1
// every open of the agent, 2 one open of the domain).
int pmOpenDomainById(int32_t domainId, void** domain, uint32_t* cacheHandle);
void pmIncrCount(void* domain, const char* agentName);
void pmDecrCount(int32_t domainId, const char* agentName, int mode);
// Sends the domain's definitions (domain, active policy set, each class and
// its copy groups) on the session: 0, or the first failure.
int smSendDomainStream(SessionDescriptor* session, void* domain);

// ===========================================================================
// Node membership of a policy domain (identity/ registers nodes)
// ===========================================================================

// Makes node `nodeId` a member of `domain`: 0; 1 no such domain; 4 no active
// policy set; 8 log full; 9 database full; another code on failure.
int pmAddNodeId(tmTxnDesc* transaction, const char* domain, int32_t nodeId);
