// QUERY OCCUPANCY and the OCCUPANCY view: the number of files and the space
// that the data of each file space of each node take in each storage pool,
// from the bitfile layer's occupancy query by the cluster key of the data
// (backup f, archive f | 0x40000000, space-managed -f; the node's archive
// data stored without a file space under key 0, shown as "(archive)").
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/sqltab.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "sql/sql.h"
#include "stgadmin/adm_fs_int.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"

using namespace stg;

namespace {

constexpr int kOccLockRefused = 82;
constexpr int kOccNoMemory = 83;
constexpr int kOccEnd = 80;
constexpr const char* kArchiveRow = "(archive)";

enum PassType { kPassBackup = 0, kPassArchive = 1, kPassSpaceMg = 2 };

int TypeMessage(int passType) {
  switch (passType) {
    case kPassBackup: return 23449;
    case kPassArchive: return 23451;
    case kPassSpaceMg: return 23457;
    default: return 23400;
  }
}

// The rows of one cluster; `classPattern` (encoded, null for all) selects
// the pools by their device class.
int RowsOfCluster(admCmdDesc* command, int32_t nodeId, int32_t key, const std::string& node, const std::string& fsName,
                  int passType, bfOccupancyQuery query, int32_t fsId, int codeType, const char* classPattern,
                  int* shown) {
  OutputStream* out = command->outputStream;
  if (codeType == kCodeUnicode && !FsTagged(fsName)) return 0;
  if (codeType == kCodeNonUnicode && FsTagged(fsName)) return 0;
  const std::string shownName = FsShown(fsName);
  query.ck1 = nodeId;
  query.ck2 = key;
  for (;;) {
    int rc = bfGetNextOccupancy(&query);
    if (rc == kOccEnd) return 0;
    if (rc != 0) return 14;
    if (classPattern != nullptr &&
        !Match(query.className, static_cast<int>(std::strlen(query.className)), classPattern,
               static_cast<int>(std::strlen(classPattern))))
      continue;
    if ((*shown)++ == 0) {
      outBeginTable(out, 8);
      outTabColumn(out, 10, 0, 23290);
      outTabColumn(out, 4, 0, 23266);
      outTabColumn(out, 10, 0, 23131);
      outTabColumn(out, 5, 1, 25264);
      outTabColumn(out, 10, 0, 23170);
      outTabColumn(out, 9, 1, 23137);
      outTabColumn(out, 9, 1, 23138);
      outTabColumn(out, 9, 1, 23164);
    }
    outTabString(out, 700, node.c_str(), static_cast<int>(node.size()));
    outTabText(out, 536, TypeMessage(passType));
    outTabString(out, 200, shownName.c_str(), static_cast<int>(shownName.size()));
    std::string id = std::to_string(fsId);
    outTabString(out, 209, id.c_str(), static_cast<int>(id.size()));
    outTabString(out, 400, query.poolName, static_cast<int>(std::strlen(query.poolName)));
    outTabInt(out, 206, query.files);
    outTabFloat(out, 207, query.physicalMB, 2);
    outTabFloat(out, 208, query.logicalMB, 2);
  }
}

}  // namespace

int DoQryOccupancy(admCmdDesc* command, int32_t nodeId, int32_t clusterKey, const char* nodeName, int nodeNameLength,
                   const char* fsName, int fsNameLength, int passType, bfOccupancyQuery query, int32_t fsId,
                   int codeType, int* shown) {
  return RowsOfCluster(command, nodeId, clusterKey, std::string(nodeName, static_cast<size_t>(nodeNameLength)),
                       std::string(fsName, static_cast<size_t>(fsNameLength)), passType, query, fsId, codeType,
                       nullptr, shown);
}

int AdmQueryOccupancy(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  if (command->positionalCount > 4) {
    Say(command, 2023, command->tokens[4]);
    return RC_SYNTAX;
  }
  std::string nodePattern = "*";
  if (command->positionalCount >= 3) {
    char* node = command->tokens[2];
    Upper(node);
    if (std::strlen(node) > 64) {
      Say(command, 2143, node);
      return RC_SYNTAX;
    }
    nodePattern = node;
  }
  bool hasFs = command->positionalCount >= 4;
  std::string typed, pattern;
  if (hasFs) {
    typed = command->tokens[3];
    if (typed.size() > 1024) {
      Say(command, 2153, typed.c_str());
      return RC_SYNTAX;
    }
    pattern = Encoded(typed);
  }
  int wantBackup = 1, wantArchive = 1, wantSpaceMg = 1;
  std::string poolPattern, classPattern;
  int nameType = kNameServer, codeType = kCodeBoth;
  bool codeGiven = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword = Upper(std::string(command->tokens[i] != nullptr ? command->tokens[i] : ""));
    const char* k = keyword.c_str();
    if (command->values[i] == nullptr) return BadParameter(command, k);
    std::string v = Upper(std::string(command->values[i]));
    if (Is(k, "TYPE", 1)) {
      wantBackup = wantArchive = wantSpaceMg = 0;
      if (Is(v.c_str(), "BACKUP", 1)) wantBackup = 1;
      else if (Is(v.c_str(), "ARCHIVE", 1)) wantArchive = 1;
      else if (Is(v.c_str(), "SPACEMG", 1) || Is(v.c_str(), "SPACEMANAGED", 1)) wantSpaceMg = 1;
      else if (Is(v.c_str(), "ANY", 3)) wantBackup = wantArchive = wantSpaceMg = 1;
      else return BadParameter(command, v.c_str());
    } else if (Is(k, "STGPOOL", 3)) {
      if (v.size() > 30) {
        Say(command, 2340, v.c_str());
        return RC_SYNTAX;
      }
      poolPattern = Encoded(v);
    } else if (Is(k, "DEVCLASS", 3)) {
      if (v.size() > 30) {
        Say(command, 2343, v.c_str());
        return RC_SYNTAX;
      }
      classPattern = Encoded(v);
    } else if (int rc = FsTypeKeyword(command, k, v, hasFs, !hasFs || IsMatchAny(pattern), &nameType, &codeType,
                                      &codeGiven);
               rc != RC_OK) {
      return rc;
    }
  }
  int32_t fsId = 0;
  if (int rc = FinishFsPattern(command, "QUERY OCCUPANCY", typed, nameType, codeType, codeGiven, &hasFs, &pattern,
                               &fsId);
      rc != RC_OK)
    return rc;

  CommandTxn txn(command);
  if (int rc = txn.Ready(command); rc != RC_OK) return rc;
  bfOccupancyQuery query{};
  query.poolPattern = poolPattern.empty() ? nullptr : poolPattern.c_str();
  int rc = bfOpenQueryOccupancy(txn.get(), &query);
  if (rc != 0) {
    if (rc == kOccLockRefused) {
      Say(command, 2033);
      return RC_NOLOCK;
    }
    if (rc == kOccNoMemory) {
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    Say(command, 2032);
    return RC_ERROR;
  }
  std::vector<std::string> nodes;
  if (MatchedNodes(txn.get(), nodePattern.c_str(), &nodes) != 0) {
    bfCloseQueryOccupancy(&query);
    Say(command, 2032);
    return RC_ERROR;
  }
  const char* classes = classPattern.empty() ? nullptr : classPattern.c_str();
  int shown = 0;
  int result = RC_OK;
  for (const std::string& node : nodes) {
    int32_t nodeId = 0;
    if (admGetNodeIdForNodeName(txn.get(), node.c_str(), &nodeId) != 0) continue;
    std::string nodeFsPattern = pattern;
    bool nodeHasPattern = hasFs;
    if (nameType == kNameFsid) {
      char name[IM_FS_NAME_MAX + 1] = {};
      if (imGetFsName(txn.get(), nodeId, fsId, name) != 0) continue;
      nodeHasPattern = false;  // the entry is picked out by its id below
    }
    FsDataEntry* list = nullptr;
    int32_t count = 0;
    rc = imCheckFsData(nodeId, nodeHasPattern ? nodeFsPattern.data() : nullptr,
                       nodeHasPattern ? static_cast<int32_t>(nodeFsPattern.size()) : 0, wantBackup, wantArchive,
                       wantSpaceMg, &list, &count);
    if (rc != 0) {
      if (list != nullptr) PK_FREE(list);
      if (shown > 0) outEndTable(out);
      bfCloseQueryOccupancy(&query);
      if (rc == IM_NO_MEMORY) {
        Say(command, 2026);
        return RC_NOMEMORY;
      }
      if (rc == IM_LOCK_REFUSED) {
        Say(command, 2033);
        return RC_NOLOCK;
      }
      Say(command, 2032);
      return RC_ERROR;
    }
    std::vector<FsDataEntry*> entries;
    for (int32_t e = 0; e < count; ++e)
      if (nameType != kNameFsid || list[e].fsId == fsId) entries.push_back(&list[e]);
    auto pass = [&](const FsDataEntry& e, int type, int32_t key) {
      return RowsOfCluster(command, nodeId, key, node, e.name, type, query, e.fsId, codeType, classes, &shown);
    };
    int failed = 0;
    if (wantBackup)
      for (FsDataEntry* e : entries)
        if (failed == 0 && e->hasBackup) failed = pass(*e, kPassBackup, BackupKey(e->fsId));
    if (wantArchive && failed == 0) {
      bool any = false;
      for (FsDataEntry* e : entries) any = any || e->hasArchive;
      if (any)
        failed = RowsOfCluster(command, nodeId, 0, node, kArchiveRow, kPassArchive, query, entries.front()->fsId,
                               codeType, classes, &shown);
      for (FsDataEntry* e : entries)
        if (failed == 0 && e->hasArchive) failed = pass(*e, kPassArchive, ArchiveKey(e->fsId));
    }
    if (wantSpaceMg)
      for (FsDataEntry* e : entries)
        if (failed == 0 && e->hasSpaceMg) failed = pass(*e, kPassSpaceMg, SpaceMgKey(e->fsId));
    if (list != nullptr) PK_FREE(list);
    if (failed != 0) {
      result = RC_ERROR;
      break;
    }
  }
  bfCloseQueryOccupancy(&query);
  if (result != RC_OK) {
    if (shown > 0) outEndTable(out);
    Say(command, 2032);
    return result;
  }
  return EndQueryTable(command, out, shown);
}

// ---------------------------------------------------------------------------
// The OCCUPANCY view
// ---------------------------------------------------------------------------

namespace {

// One cluster of a node in the order the view gives them.
struct OccPass {
  int passType;
  int32_t key;
  std::string fsName;  // stored form, or "(archive)"
  int32_t fsId;
};

struct occQueryDesc {
  std::vector<std::string> nodes;
  size_t node;  // the next node to take
  std::string nodeName;
  int32_t nodeId;
  std::vector<OccPass> passes;
  size_t pass;
  bool nodeActive;
  bool queryOpen;
  bfOccupancyQuery query;
};

void ClearNode(occQueryDesc* d) {
  d->passes.clear();
  d->pass = 0;
  d->nodeActive = false;
}

// The passes of a node: the "(archive)" pass when any file space holds
// archive data, then each file space's archive, backup and space-managed
// passes.
void NodePasses(occQueryDesc* d, const FsDataEntry* list, int32_t count) {
  d->passes.clear();
  d->pass = 0;
  bool any = false;
  for (int32_t i = 0; i < count; ++i) any = any || list[i].hasArchive;
  if (any) d->passes.push_back({kPassArchive, 0, kArchiveRow, list[0].fsId});
  for (int32_t i = 0; i < count; ++i) {
    const FsDataEntry& e = list[i];
    if (e.hasArchive) d->passes.push_back({kPassArchive, ArchiveKey(e.fsId), e.name, e.fsId});
    if (e.hasBackup) d->passes.push_back({kPassBackup, BackupKey(e.fsId), e.name, e.fsId});
    if (e.hasSpaceMg) d->passes.push_back({kPassSpaceMg, SpaceMgKey(e.fsId), e.name, e.fsId});
  }
}

std::string BoundName(SqlValue* v) {
  if (v == nullptr || v->nullFlag || v->typeClass != SQL_CLASS_CHAR) return std::string();
  return std::string(v->vector->GetChar_Ptr(v), static_cast<size_t>(v->vector->GetChar_Len(v)));
}

}  // namespace

const SqlColumnDesc AdmOCCUPANCY_ColumnVect[ADM_OCCUPANCY_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},   {"TYPE", SQL_TYPE_VARCHAR, 20, 0, 0, 23266},
    {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23131}, {"STGPOOL_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23170},
    {"NUM_FILES", SQL_TYPE_INTEGER, 0, 0, 0, 23137},    {"PHYSICAL_MB", SQL_TYPE_DECIMAL, 10, 2, 0, 23138},
    {"LOGICAL_MB", SQL_TYPE_DECIMAL, 10, 2, 0, 23164},  {"FILESPACE_ID", SQL_TYPE_INTEGER, 0, 0, 0, 25264},
};
const SqlIndexDesc AdmOCCUPANCY_IndexVect[1] = {{0, 0}};

namespace {

// A figure in megabytes at the column's two decimals, rounded as QUERY
// OCCUPANCY shows it (the same text), so that the view and the query agree
// whatever SQLMATHMODE says about the truncation of computed values.
void Megabytes(SqlValue* v, double megabytes) {
  if (v == nullptr) return;
  char text[64];
  int length = std::snprintf(text, sizeof text, "%.2f", megabytes);
  if (length <= 0 || length >= static_cast<int>(sizeof text) || v->vector->FromChar(v, text, length) != 0)
    sqlValue_FromDouble(v, megabytes);
}

}  // namespace

int AdmOCCUPANCY_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* d = new (std::nothrow) occQueryDesc();
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "occQueryDesc", static_cast<int>(sizeof(occQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  auto* txn = static_cast<tmTxnDesc*>(context);
  if (MatchedNodes(txn, "*", &d->nodes) != 0) {
    outMsgf(101, __FILE__, __LINE__, 0, "Nodes");
    delete d;
    return SQL_TABLE_FAILURE;
  }
  int rc = bfOpenQueryOccupancy(txn, &d->query);
  if (rc != 0) {
    outMsgf(rc == kOccLockRefused ? 2033 : rc == kOccNoMemory ? 2026 : 2032, "SQL OCCUPANCY");
    delete d;
    return SQL_TABLE_FAILURE;
  }
  d->queryOpen = true;
  *cursor = d;
  return 0;
}

int AdmOCCUPANCY_Reset(void* cursor, void*, SqlValue** startKey, int count, int inclusive) {
  auto* d = static_cast<occQueryDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for AdmOCCUPANCY_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  ClearNode(d);
  d->node = 0;
  if (startKey != nullptr && count >= 1) {
    const std::string bound = BoundName(startKey[0]);
    while (d->node < d->nodes.size() &&
           (d->nodes[d->node] < bound || (!inclusive && d->nodes[d->node] == bound)))
      ++d->node;
  }
  return 0;
}

int AdmOCCUPANCY_Fetch(void* cursor, void*, SqlValue** v) {
  auto* d = static_cast<occQueryDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for AdmOCCUPANCY_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  for (;;) {
    if (!d->nodeActive) {
      if (d->node >= d->nodes.size()) return SQL_NO_MORE_ROWS;
      d->nodeName = d->nodes[d->node++];
      if (admGetNodeId(d->nodeName.c_str(), &d->nodeId) != 0) continue;
      FsDataEntry* list = nullptr;
      int32_t n = 0;
      int rc = imCheckFsData(d->nodeId, nullptr, 0, 1, 1, 1, &list, &n);
      if (rc != 0) {
        if (list != nullptr) PK_FREE(list);
        outMsgf(rc == IM_NO_MEMORY ? 2026 : rc == IM_LOCK_REFUSED ? 2033 : 2032, "SQL OCCUPANCY");
        return SQL_TABLE_FAILURE;
      }
      if (n > 0) NodePasses(d, list, n);
      if (list != nullptr) PK_FREE(list);
      if (d->passes.empty()) continue;
      d->nodeActive = true;
      d->query.ck1 = d->nodeId;
      d->query.ck2 = d->passes[0].key;
    }
    int rc = bfGetNextOccupancy(&d->query);
    if (rc != 0) {
      // The pass is done (80 puts the query back at its first pool).
      if (++d->pass >= d->passes.size()) {
        ClearNode(d);
      } else {
        d->query.ck2 = d->passes[d->pass].key;
      }
      if (rc != kOccEnd) d->query.cursor = d->query.pools;
      continue;
    }
    const OccPass& p = d->passes[d->pass];
    SqlText(v[0], d->nodeName);
    SqlText(v[1], MessageText(TypeMessage(p.passType)));
    SqlText(v[2], p.passType == kPassArchive && p.key == 0 && p.fsName == kArchiveRow ? p.fsName : FsShown(p.fsName));
    SqlText(v[3], d->query.poolName);
    if (v[4] != nullptr) v[4]->vector->SetInteger(v[4], d->query.files);
    Megabytes(v[5], d->query.physicalMB);
    Megabytes(v[6], d->query.logicalMB);
    if (v[7] != nullptr) v[7]->vector->SetInteger(v[7], p.fsId);
    return 0;
  }
}

void AdmOCCUPANCY_Close(void* cursor, void*) {
  auto* d = static_cast<occQueryDesc*>(cursor);
  if (d == nullptr) return;
  if (d->queryOpen) bfCloseQueryOccupancy(&d->query);
  delete d;
}
