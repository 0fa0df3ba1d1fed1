// Inside policy: the policy anchor, the cache records, table names and the
// routines that several files of the component share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "policy/pm.h"
#include "table/tb.h"

struct pmMcDesc;
struct pmCgDesc;

constexpr int PM_NAME_BUCKETS = 257;
constexpr int PM_ID_BUCKETS = 257;
constexpr int PM_CG_BUCKETS = 509;

struct pmServCounter {
  char serverName[PM_SERVER_NAME_MAX + 1];
  int32_t count;
  pmServCounter* next;
};

struct pmCgDesc {
  pmCgDesc* hashNext;
  pmCgDesc* hashPrev;
  pmCgDesc* next;
  pmMcDesc* ownerClass;
  char groupName[PM_NAME_SIZE];
  uint32_t domainId;
  int16_t copyType;
  int32_t mcId;
  int32_t cgId;
  int16_t frequency, mode, serialization;
  int16_t verExists, verDeleted, retExtra, retOnly;
  int16_t retVer;
  char destination[PM_NAME_SIZE];
};

struct pmMcDesc {
  pmMcDesc* next;
  PolicyDomain* domain;
  char className[PM_NAME_SIZE];
  int32_t mcId;
  char* descrPtr;
  int16_t spaceMgTechnique;
  int16_t autoMigNonUse;
  int16_t migRequiresBkup;
  char migDestination[PM_NAME_SIZE];
  char descrBuf[32];
  pmCgDesc* backupGroups;
  pmCgDesc* archiveGroups;
  pmCgDesc* defaultGroups;
};

struct PolicyDomain {
  PolicyDomain* nameNext;
  PolicyDomain* namePrev;
  PolicyDomain* idNext;
  PolicyDomain* idPrev;
  PolicyDomain* LRUnext;
  PolicyDomain* LRUprev;
  char domainName[PM_NAME_SIZE];
  pmMcDesc* classList;
  pmMcDesc* defaultClass;
  pmServCounter* serverCounters;
  uint32_t domainId;
  uint32_t invalidated;
  int32_t openCount;
  uint32_t loading;
  ConditionHandle loadDone;
  uint32_t loadFailed;
  char activeSetName[PM_NAME_SIZE];
  char defMcName[PM_NAME_SIZE];
  PackedDate activateDate;
  int32_t defMcId;
  int32_t backGrace;
  int32_t archGrace;
  // Storage agent: the database server's handle of this domain (from the
  // first answer of the load), named when the entry is released; 0 none.
  uint32_t serverHandle;
};

struct pmVars {
  MutexHandle mutex;
  uint32_t lastMcId;
  uint32_t mcIdLimit;
  XLatch mcIdLatch;
  uint32_t lastCgId;
  uint32_t cgIdLimit;
  XLatch cgIdLatch;
  uint32_t lastDomainId;
  int32_t cacheLimit;
  uint32_t domainCount;
  PolicyDomain* lruHead;
  pmCgDesc* cgHash[PM_CG_BUCKETS];
  PolicyDomain* nameHash[PM_NAME_BUCKETS];
  PolicyDomain* idHash[PM_ID_BUCKETS];
};

namespace pm {

// Table names, in the order of the column registry.
constexpr const char* kAttributes = "Policy.Attributes";
constexpr const char* kDomains = "Policy.Domains";
constexpr const char* kStgPoolLimits = "Policy.StgPool.Limits";
constexpr const char* kMembers = "Policy.Domain.Members";
constexpr const char* kSets = "Policy.Sets";
constexpr const char* kClasses = "Management.Classes";
constexpr const char* kGroups = "Copy.Groups";
constexpr const char* kClassIds = "Management.Class.Ids";
constexpr const char* kGroupIds = "Copy.Group.Ids";
constexpr const char* kGaKey = "PMGAKEY";
constexpr const char* kActive = "ACTIVE";
constexpr const char* kTempActive = "$$ACTIVE$$";
constexpr const char* kSpaceMgPool = "SPACEMGPOOL";

// Lock types.
constexpr uint32_t LOCK_UNIVERSE = 15000;
constexpr uint32_t LOCK_DOMAIN = 15001;
constexpr uint32_t LOCK_SET = 15002;
constexpr uint32_t LOCK_CLASS = 15003;
constexpr uint32_t LOCK_MC_ID = 15010;
constexpr uint32_t LOCK_CG_ID = 15011;
constexpr uint32_t LOCK_GLOBAL = 15020;

// The anchor (slot 15), or null before pmInit.
pmVars* Vars();
// Creates the anchor with an empty cache (the first step of pmInit): 0 or -1.
int CreateAnchor(int cacheLimit);

// Locks: 0 granted, -1 refused.
int PmLockUniverse(tmTxnDesc* transaction, int mode);
int PmLockPolicySet(tmTxnDesc* transaction, const char* domain, const char* set, int mode);
int PmLockMgmtClass(tmTxnDesc* transaction, const char* domain, const char* set, const char* mgmtClass, int mode);
int PmLockGlobalAttr(tmTxnDesc* transaction, int mode);
// The node's membership row (no lock): 0 with the name, 5 none, 10.
int ReadMember(tmTxnDesc* transaction, int32_t nodeId, char* name);
// The universe's lock in `mode`, then the node's membership row, as
// PmLockUniverse and ReadMember (the lock and the open of the memberships
// through the storage agent in one round trip): -1 when the lock is
// refused (nothing read), else ReadMember's answer.
int PmLockUniverseAndReadMember(tmTxnDesc* transaction, int mode, int32_t nodeId, char* name);
// The domain's lock in `mode` as the transaction's last request, its end
// sent behind it where the table layer can (tbLockAndEnd: 1 in *ended, and
// the caller's tmEnd or tmAbort sends nothing): 0, or -1 when refused.
int PmLockDomainAndEnd(tmTxnDesc* transaction, const char* domainName, int mode, int* ended);
// Existence tests: 0 with the answer, 10 after message 101.
int PmTestPolicySet(tmTxnDesc* transaction, const char* domain, const char* set, int* exists);
int PmTestMgmtClass(tmTxnDesc* transaction, const char* domain, const char* set, const char* mgmtClass, int* exists,
                    int32_t* mcId);

// Deletion routines (codes of the policy commands: 0; 1, 2, 12, 14 missing
// domain, set, class, group; 8; 9; 10; 13).
int PmDelTempPolicySets(tmTxnDesc* transaction);
int PmDelPolicySet(tmTxnDesc* transaction, const char* domain, const char* set);
int PmDelMgmtClass(tmTxnDesc* transaction, const char* domain, const char* set, const char* mgmtClass);
int PmDelCopyGroup(tmTxnDesc* transaction, const char* domain, const char* set, const char* mgmtClass,
                   const char* group, int16_t copyType);
// The names in `column` of the rows of `table` whose leading key columns
// are `prefix`, in key order: 0, or 10 after a diagnostic (101, 105, 106).
int CollectNames(tmTxnDesc* transaction, const char* table, std::initializer_list<const char*> prefix, int column,
                 std::vector<std::string>* names);
// The id of a class (copy-group) name with its reference count raised by
// one; a new name gets a new id: 0, 8, 9 (after 1606, 1607), 10, 19.
int AssignMcId(tmTxnDesc* transaction, const char* name, int32_t* mcId);
int AssignCgId(tmTxnDesc* transaction, const char* name, int32_t* cgId);
int RemoveMcId(tmTxnDesc* transaction, const char* name);
int RemoveCgId(tmTxnDesc* transaction, const char* name);
// Reserve the next class (copy-group) id: 0, 8, 9, 10, 19.
int GetNextMcId(int32_t* mcId);
int GetNextCgId(int32_t* cgId);

// Copies (policy/pm_clone.cpp): every set of a domain, every class of a set,
// every group of a class, into another domain, set or class, with new change
// dates and administrator; the replacement of the "ACTIVE" classes and groups
// of a domain by those of a set. 0; 8; 9; 10; 19 an id reservation was rolled
// back (after 2188); the clones also pass pmGetMcId's codes on.
int PmClonePolicySets(tmTxnDesc* transaction, const char* domain, const char* newDomain, const char* admin);
int PmCloneMgmtClasses(tmTxnDesc* transaction, const char* domain, const char* set, const char* newDomain,
                       const char* newSet, const char* admin);
int PmCloneCopyGroups(tmTxnDesc* transaction, const char* domain, const char* set, const char* mgmtClass,
                      const char* newDomain, const char* newSet, const char* newClass, const char* admin);
int PmActivateMgmtClasses(tmTxnDesc* transaction, const char* domain, const char* set);
int PmActivateCopyGroups(tmTxnDesc* transaction, const char* domain, const char* set);

// The cache (policy/pm_cache.cpp).
int PmGetDomain(uint32_t handle, PolicyDomain** entry);  // caller holds the mutex
void PmInvalidateCachedDomain(const char* domainName);
int LoadDomain(tmTxnDesc* transaction, PolicyDomain* entry);
// Steps of an open after the domain's name is known (the caller holds the
// transaction with its locks and ends it): the cached entry, or a new one
// filled by `fill` (null: the role's fill, the local tables in the server
// role, the database server in the storage agent). 0 with the handle, 7, 10.
using PmFill = int (*)(tmTxnDesc* transaction, PolicyDomain* entry, int32_t nodeId, void* context);
int PmOpenByName(tmTxnDesc* transaction, const char* name, int32_t nodeId, uint32_t* handle, PmFill fill,
                 void* context);
// Whether the cache holds the domain loaded (an entry of the name, neither
// loading nor failed): what an open of it would find without a fill.
bool PmIsLoaded(const char* name);
// PmOpenByName for an entry the cache holds, with no transaction: 0 with the
// handle, 10 when its load failed, or 6 (PM_NOT_CACHED) when there is none.
int PmOpenLoaded(const char* name, uint32_t* handle);
// Storage agent: the database server's handle of an entry (0 none).
uint32_t PmCacheServerHandle(uint32_t handle);
// The number of opens and of counted agent opens of the handle's entry
// (tests and SHOW): 0, or 6 unknown.
int PmCacheCounts(uint32_t handle, int32_t* openCount, int32_t* agentCount, const char* serverName);
// Entries that exist (any state).
uint32_t PmCacheEntryCount();

// Helpers over the table calls (policy/pm_table.cpp).
void TextCol(ColumnVector& c, const char* text);
void IntCol(ColumnVector& c, int32_t value);
void ShortCol(ColumnVector& c, int16_t value);
void DateCol(ColumnVector& c, unsigned char* bytes, PackedDate date);
inline void NullCol(ColumnVector& c) { c = ColumnVector{}; }
// A text column into `size` bytes: 0, or -1 when it does not fit (nothing cut).
// Opens `table`: 0, or PM_FAILED after message 101 naming `file` and
// `line` (policy/pm_ids.cpp).
int OpenTable(tmTxnDesc* transaction, const char* table, TableHandle** handle, const char* file, int line);
int TakeText(const ColumnVector& c, char* target, int size);
PackedDate TakeDate(const ColumnVector& c);
// Maps a failed table call of a policy change: 4 gives 9 (message 1607 when
// `messages`), 5 gives 8 (message 1606), any other code message `number`
// with the place, the code and the table, and 10.
int MapTableFailure(const char* file, int line, int number, int code, const char* table, bool messages);

}  // namespace pm
