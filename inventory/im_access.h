// im_access: client access rules, which let one node's objects be read by
// another node or user.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/pk.h"
#include "kernel/tm.h"

struct SessionDescriptor;
struct TableHandle;
struct admCmdDesc;
struct tmTxnDesc;

// ===========================================================================
// Client access rules (the client node sessions, import and export, and
// the queries and restore checks of the inventory call these)
// ===========================================================================

// A rule as its defining node gives it: file space 0 for all of them, the
// name patterns encoded (0x18 any run, 0x19 any one byte), flags 0 unless
// the client gives them.
struct ImAuthRuleDef {
  int32_t nodeId;
  int32_t fsId;
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  uint16_t flags;
};

// A stored rule; the texts point into the query record that returned it.
struct ImAuthRule {
  int32_t nodeId;
  const char* owner;
  int32_t ownerLength;
  int32_t ruleNum;
  int16_t ruleType;  // 1 backup versions, 2 archive copies
  int32_t fsId;
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  const char* nodePattern;
  int32_t nodePatternLength;
  const char* userPattern;
  int32_t userPatternLength;
  uint16_t flags;
};

struct TableHandle;

// The rules of (node, owner): the caller sets nodeId, owner and its length.
struct ImAuthQuery {
  int32_t nodeId;
  const char* owner;
  int32_t ownerLength;
  ImAuthRule rule;  // the last rule returned
  TableHandle* table;
  tmTxnDesc* transaction;
  alignas(8) unsigned char rowSpace[2304];  // a row of the rules table
};

// Every rule of a node for export: the caller sets nodeId, the file space
// (0: rules of every file space) and the rule type (0: either).
struct ImAuthExportQuery {
  int32_t nodeId;
  int32_t fsFilter;
  int16_t typeFilter;
  ImAuthRule rule;  // the rule number is not filled in
  TableHandle* table;
  alignas(8) unsigned char rowSpace[2304];  // a row of the rules table
};

// The object whose reading ImTestAuth decides.
struct ImAuthObject {
  int32_t nodeId;
  int32_t fsId;
  const char* hlName;
  int32_t hlLength;
  const char* llName;
  int32_t llLength;
};

// The rule that last allowed an access, kept by the caller across calls
// (one thread at a time) together with the transaction that read it.
struct AccessRuleCache {
  int32_t nodeId;
  const char* owner;
  int32_t ownerLength;
  int16_t ruleType;
  int32_t fsId;
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  const char* nodePattern;
  int32_t nodePatternLength;
  const char* userPattern;
  int32_t userPatternLength;
  uint16_t flags;
  Tsn tsn;
  int32_t valid;
  char text[1950];
};

// 0; 7 when the named file space does not exist; 12 when the same rule
// exists; 15; 16; 17; 19 (also for a text longer than its column).
int imDefineAuth(tmTxnDesc* transaction, const ImAuthRuleDef* rule, const char* owner, int32_t ownerLength,
                 int ruleType, const char* nodePattern, int32_t nodePatternLength, const char* userPattern,
                 int32_t userPatternLength);
// 0; 13 when no rule has that key; 15; 17; 19.
int imDeleteAuth(tmTxnDesc* transaction, int32_t nodeId, const char* owner, int32_t ownerLength, int32_t ruleNum);
// Open: 0, 17, 19; next: 0 with the rule, 1 at the end, 19; close: 0.
int imOpenAuthQuery(tmTxnDesc* transaction, ImAuthQuery* query);
int imGetNextAuth(ImAuthQuery* query);
int imCloseAuthQuery(ImAuthQuery* query);
int imOpenExportAuthQry(tmTxnDesc* transaction, ImAuthExportQuery* query);
int imGetNextExportAuth(ImAuthExportQuery* query);
int imCloseExportAuthQry(ImAuthExportQuery* query);
// 0 when a rule lets the requesting node and user read the object of
// `objectOwner` of type `ruleType`; 13 when none does; 17; 19. `cache` (may
// be null) keeps the allowing rule.
int ImTestAuth(tmTxnDesc* transaction, const ImAuthObject* object, const char* objectOwner, int32_t ownerLength,
               int ruleType, const char* requestingNode, int32_t nodeLength, const char* requestingUser,
               int32_t userLength, AccessRuleCache** cache);
// 0 when a rule of node `nodeId` (of any owner and type) for the file
// space `fsId`, or for all of the node's file spaces, names the requesting
// node and user, so that the requester may see the file space; 13 when
// none does; 17; 19.
int ImTestFsAuth(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* requestingNode,
                 int32_t nodeLength, const char* requestingUser, int32_t userLength);
// Fills `cache`, or a new one when it is null: the cache, or null.
AccessRuleCache* ImCreateAuthCache(int32_t nodeId, const char* owner, int32_t ownerLength, int16_t ruleType,
                                   int32_t fsId, const char* hlPattern, int32_t hlLength, const char* llPattern,
                                   int32_t llLength, const char* nodePattern, int32_t nodeLength,
                                   const char* userPattern, int32_t userLength, uint16_t flags,
                                   AccessRuleCache* cache);
void ImDestroyAuthCache(AccessRuleCache** cache);
