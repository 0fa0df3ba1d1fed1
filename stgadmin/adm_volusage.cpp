// Where the data of client nodes lie on sequential volumes: the VOLUMEUSAGE
// view, SHOW VOLUMEUSAGE (a cluster search of the bitfile layer on a thread
// of its own), QUERY VOLUMEUSAGE (the volumes of one space-managed file), and
// RESET BACKUPOPTIMIZATION, which makes the next storage-pool backup examine
// every file of a primary sequential volume again.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_spacemg.h"
#include "inventory/im_views.h"
#include "inventory/im_xi.h"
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
#include "storage/ss.h"

using namespace stg;

namespace {

// The view walks node, copy type, file space, pool and volume as nested loops, held as a state
// machine in volUseQueryDesc so that each Fetch resumes where the last row was found. SHOW
// VOLUMEUSAGE hands a descriptor to a thread, which loads node and file space pairs into a search
// queue and prints what the search delivers while the command waits. QUERY VOLUMEUSAGE turns a
// hexadecimal id into bytes and lists the volumes of each matching file. RESET BACKUPOPTIMIZATION
// finds the volume and its pool, checks both, and only then makes its change.
constexpr int kSequential = 30;
// These two codes mean the regular end of a volume query and of a volume usage query. They must be
// told apart from real failures, which are logged or returned.
constexpr int kVolEnd = 260;
constexpr int kQueryEnd = 80;

// A missing, NULL or non-character key gives an empty string. No entry sorts below that, so the
// scan starts at the first one.
std::string KeyText(SqlValue* v) {
  if (v == nullptr || v->nullFlag || v->typeClass != SQL_CLASS_CHAR) return std::string();
  return std::string(v->vector->GetChar_Ptr(v), static_cast<size_t>(v->vector->GetChar_Len(v)));
}

// The start position in a sorted list for a key: the last entry that sorts
// below it (byte order), or the first.
int StartIndex(const std::vector<std::string>& list, const std::string& key) {
  // The list must be sorted. For A, C, E the key "D" gives 1 and the key "C" gives 0, so the scan
  // may begin one entry early but never skips a match. Callers store the result less 1, because
  // Fetch advances an index before it uses it.
  int start = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] < key) start = static_cast<int>(i);
  return start;
}

}  // namespace

// ---------------------------------------------------------------------------
// The VOLUMEUSAGE view
// ---------------------------------------------------------------------------

namespace {

// Each index names the current element of its list, and -1 means before the first. An inner index
// is set back whenever an outer one moves on: the pools to poolStart, the file spaces to
// spaceStart, and the copy types to -1.
struct volUseQueryDesc {
  // The level that Fetch advances next: 0 node, 1 copy type, 2 file space, 3 pool, 4 volume.
  int state = 0;
  std::vector<std::string> nodes;
  int node = -1;
  int32_t nodeId = 0;
  std::vector<int> copyTypes;  // 0 archive, 1 backup, 2 space-managed
  int copyType = -1;
  std::vector<FsDataEntry> spaces;  // sorted by shown name
  int space = -1;
  std::vector<std::string> pools;  // sequential pools, sorted
  int pool = -1;
  // Its poolPattern points into a string of `pools`, so that list must not change while the query
  // is open.
  VolumeQuery volumes{};
  bool volumesOpen = false;
  std::string fsKey;
  bool hasFsKey = false;
  int spaceStart = -1;
  int poolStart = -1;
  tmTxnDesc* txn = nullptr;
};

// The flag allows a call in any state: without an open query nothing happens.
void CloseVolumes(volUseQueryDesc* d) {
  if (d->volumesOpen) ssCloseQueryVolume(&d->volumes);
  d->volumesOpen = false;
}

// Lets Fetch drop a file space that has no data of the copy type before it goes through all pools
// and volumes for it.
bool Holds(const FsDataEntry& e, int copyType) {
  switch (copyType) {
    case 0: return e.hasArchive != 0;
    case 1: return e.hasBackup != 0;
    case 2: return e.hasSpaceMg != 0;
    default:
      OUT_DIAG("Invalid copy tye value (%d) in VOLUMEUSAGE Fetch.~", copyType);
      return false;
  }
}

}  // namespace

const SqlColumnDesc AdmVOLUSAGE_ColumnVect[ADM_VOLUMEUSAGE_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},     {"COPY_TYPE", SQL_TYPE_ENUMERATED, 7, 0, 0, 23266},
    {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23131}, {"STGPOOL_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23170},
    {"VOLUME_NAME", SQL_TYPE_VARCHAR, 4097, 0, 0, 23181},  {"FILESPACE_ID", SQL_TYPE_INTEGER, 0, 0, 0, 25264},
};
// The key parts in order: node, copy type, file space and pool. Reset reads key[0] to key[3] in
// the same order.
const SqlIndexDesc AdmVOLUSAGE_IndexVect[4] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};

int AdmVOLUSAGE_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  // The nothrow form returns null when memory runs out, which the test below relies on.
  auto* d = new (std::nothrow) volUseQueryDesc();
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "volUseQueryDesc", static_cast<int>(sizeof(volUseQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  // The transaction is borrowed from the SQL layer, and Close does not end it. No lists are loaded
  // yet: until Reset has run, Fetch finds them empty and reports no more rows.
  d->txn = static_cast<tmTxnDesc*>(context);
  *cursor = d;
  return 0;
}

int AdmVOLUSAGE_Reset(void* cursor, void*, SqlValue** key, int count, int) {
  auto* d = static_cast<volUseQueryDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for AdmVOLUSAGE_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  // Must come before the lists are cleared, because an open volume query still points into
  // `pools`.
  CloseVolumes(d);
  d->nodes.clear();
  d->spaces.clear();
  d->pools.clear();
  d->copyTypes.clear();
  d->state = 0;
  d->node = d->copyType = d->space = d->pool = -1;
  d->spaceStart = d->poolStart = -1;
  d->hasFsKey = false;
  if (MatchedNodes(d->txn, "*", &d->nodes) != 0) {
    d->nodes.clear();
    OUT_DIAG("Could not match nodes in VOLUMEUSAGE Reset iterator.~");
    return SQL_TABLE_FAILURE;
  }
  if (d->nodes.empty()) return 0;
  if (key != nullptr && count >= 1) {
    std::string nodeKey = Upper(KeyText(key[0]).substr(0, 64));
    d->node = StartIndex(d->nodes, nodeKey) - 1;
  }
  // The key only sets where to begin: 1 leaves the types 1 and 2 to be searched. A NULL or a value
  // outside 0 to 2 starts at 0 and covers all three.
  int first = 0;
  if (key != nullptr && count >= 2 && key[1] != nullptr && !key[1]->nullFlag) {
    first = key[1]->vector->GetInteger(key[1]);
    if (first < 0 || first > 2) first = 0;
  }
  for (int t = first; t <= 2; ++t) d->copyTypes.push_back(t);
  // Only remembered here, because the file spaces are read per node during Fetch. Unlike the node
  // and pool keys it is not changed to upper case.
  if (key != nullptr && count >= 3) {
    d->fsKey = KeyText(key[2]).substr(0, 1024);
    d->hasFsKey = true;
  }
  char** names = nullptr;
  int rc = ssMatchPools(d->txn, "*", &names);
  // Finding no pool is not a failure. The pool list stays empty and Fetch reports no rows.
  if (rc != 0 && rc != SS_POOL_NOT_FOUND) {
    if (names != nullptr) PK_FREE(names);
    OUT_DIAG("Could not match pools in VOLUMEUSAGE Reset iterator.~");
    return SQL_TABLE_FAILURE;
  }
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    int32_t strategy = 0;
    // A pool whose information cannot be read is left out, as is one that is not sequential. The
    // names are copied because the array is freed right after the loop.
    if (ssGetPoolInfo(d->txn, names[i], nullptr, &strategy, nullptr) == 0 && strategy == kSequential)
      d->pools.emplace_back(names[i]);
  }
  if (names != nullptr) PK_FREE(names);
  // StartIndex needs this order.
  std::sort(d->pools.begin(), d->pools.end());
  if (d->pools.empty()) return 0;
  if (key != nullptr && count >= 4) {
    std::string poolKey = Upper(KeyText(key[3]).substr(0, 30));
    d->poolStart = StartIndex(d->pools, poolKey) - 1;
  }
  return 0;
}

int AdmVOLUSAGE_Fetch(void* cursor, void*, SqlValue** v) {
  auto* d = static_cast<volUseQueryDesc*>(cursor);
  if (d == nullptr) {
    OUT_DIAG("Invalid table handle for AdmVOLUSAGE_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  if (d->nodes.empty() || d->pools.empty()) return SQL_NO_MORE_ROWS;
  // Each turn makes one step of the nested loops. A `break` leaves only the switch and goes round
  // again with the current state, so only a row, the end of the nodes or an invalid state leaves
  // the function.
  for (;;) {
    switch (d->state) {
      case 0: {  // the next node
        if (++d->node >= static_cast<int>(d->nodes.size())) return SQL_NO_MORE_ROWS;
        d->spaces.clear();
        const std::string& name = d->nodes[static_cast<size_t>(d->node)];
        // The state is still 0 after a failure, so the next turn goes on with the next node. One
        // unreadable node does not end the query.
        if (admGetNodeId(name.c_str(), &d->nodeId) != 0) {
          OUT_DIAG("Unable to obtain node id for node %s in VOLUMEUSAGE Fetch.~", name.c_str());
          break;
        }
        FsDataEntry* list = nullptr;
        int32_t n = 0;
        if (imCheckFsData(d->nodeId, nullptr, 0, 1, 1, 1, &list, &n) != 0) {
          if (list != nullptr) PK_FREE(list);
          OUT_DIAG("Unable to obtain filespaces for node %s in VOLUMEUSAGE Fetch.~", name.c_str());
          break;
        }
        for (int32_t i = 0; i < n; ++i) {
          FsDataEntry e = list[i];
          std::string stored = e.name;
          // Tagged names are turned into their shown form before sorting, because the key is
          // compared with shown names. The fsId stays as it was, and the volume searches use that.
          if (FsTagged(stored)) std::snprintf(e.name, sizeof e.name, "%s", FsShown(stored).c_str());
          d->spaces.push_back(e);
        }
        if (list != nullptr) PK_FREE(list);
        // A node without file spaces is passed over in the same way.
        if (d->spaces.empty()) break;
        std::sort(d->spaces.begin(), d->spaces.end(),
                  [](const FsDataEntry& a, const FsDataEntry& b) { return std::strcmp(a.name, b.name) < 0; });
        d->spaceStart = -1;
        // Worked out anew for each node, since each has a list of its own.
        if (d->hasFsKey) {
          std::vector<std::string> names;
          for (const FsDataEntry& e : d->spaces) names.emplace_back(e.name);
          d->spaceStart = StartIndex(names, d->fsKey) - 1;
        }
        d->copyType = -1;
        d->state = 1;
        break;
      }
      case 1:  // the next copy type
        if (++d->copyType >= static_cast<int>(d->copyTypes.size())) {
          d->state = 0;
          break;
        }
        // Every copy type goes through the node's file spaces again from the same start.
        d->space = d->spaceStart;
        d->state = 2;
        break;
      case 2: {  // the next file space
        if (++d->space >= static_cast<int>(d->spaces.size())) {
          d->state = 1;
          break;
        }
        // Without data of this type the state stays 2, and the next turn tries the next file
        // space.
        if (Holds(d->spaces[static_cast<size_t>(d->space)], d->copyTypes[static_cast<size_t>(d->copyType)])) {
          d->pool = d->poolStart;
          d->state = 3;
        }
        break;
      }
      case 3: {  // the next pool
        if (++d->pool >= static_cast<int>(d->pools.size())) {
          d->state = 2;
          break;
        }
        // Each pool gets a fresh query description, so nothing of the previous pool's scan is
        // carried over. If it cannot be opened, the state stays 3 and the next pool follows.
        d->volumes = VolumeQuery{};
        d->volumes.poolPattern = d->pools[static_cast<size_t>(d->pool)].c_str();
        if (ssOpenQueryVolume(d->txn, &d->volumes) != 0) {
          OUT_DIAG("Could not open volume query for stg %s in VOLUMEUSAGE Fetch.~",
                   d->pools[static_cast<size_t>(d->pool)].c_str());
          break;
        }
        d->volumesOpen = true;
        d->state = 4;
        break;
      }
      case 4: {  // the next volume
        int rc = ssGetNextVolume(&d->volumes);
        if (rc != 0) {
          // End and failure both close the query and move on to the next pool. Only a failure is
          // logged.
          if (rc != kVolEnd)
            OUT_DIAG("Could not open volume query for stg %s in VOLUMEUSAGE Fetch.~",
                     d->pools[static_cast<size_t>(d->pool)].c_str());
          CloseVolumes(d);
          d->state = 3;
          break;
        }
        const FsDataEntry& e = d->spaces[static_cast<size_t>(d->space)];
        const int type = d->copyTypes[static_cast<size_t>(d->copyType)];
        int has = 0;
        // Backup and space-managed data take one lookup with the key of the file space. Archive
        // data are looked for under key 0 first, and under the file space's own key only if that
        // finds nothing. A hit on key 0 does not depend on the file space, so the volume then
        // counts for each of the node's file spaces with archive data.
        if (type == 1) {
          rc = bfVolHasNodeData(d->txn, d->volumes.volId, d->nodeId, BackupKey(e.fsId), &has);
        } else if (type == 0) {
          rc = bfVolHasNodeData(d->txn, d->volumes.volId, d->nodeId, 0, &has);
          if (rc == 0 && !has) rc = bfVolHasNodeData(d->txn, d->volumes.volId, d->nodeId, ArchiveKey(e.fsId), &has);
        } else {
          rc = bfVolHasNodeData(d->txn, d->volumes.volId, d->nodeId, SpaceMgKey(e.fsId), &has);
        }
        // The state stays 4, so a volume that could not be checked is skipped and the next one is
        // tried.
        if (rc != 0) {
          if (type == 2) OUT_DIAG("Error return code from bfVolHasNodeData (%d).~", rc);
          else OUT_DIAG("Error return code from bfVOlHasNodeData (%d).~", rc);
          break;
        }
        if (!has) break;
        SqlText(v[0], d->nodes[static_cast<size_t>(d->node)]);
        if (v[1] != nullptr) sqlValue_SetEnum(v[1], type);
        SqlText(v[2], e.name);
        SqlText(v[3], d->pools[static_cast<size_t>(d->pool)]);
        SqlText(v[4], d->volumes.volName);
        if (v[5] != nullptr) v[5]->vector->SetInteger(v[5], e.fsId);
        // The state is still 4 and the volume query still open, so the next Fetch continues with
        // the following volume.
        return 0;
      }
      default:
        OUT_DIAG("Invalid query state (%d) in VOLUSAGE Fetch.~", d->state);
        return SQL_TABLE_FAILURE;
    }
  }
}

void AdmVOLUSAGE_Close(void* cursor, void*) {
  auto* d = static_cast<volUseQueryDesc*>(cursor);
  if (d == nullptr) return;
  // An abandoned scan may still have its volume query open, and that must be closed before the
  // descriptor goes.
  CloseVolumes(d);
  delete d;
}

// ---------------------------------------------------------------------------
// SHOW VOLUMEUSAGE
// ---------------------------------------------------------------------------

namespace {

// The descriptor the command hands to its thread.
struct ShowVolUsageDesc {
  // The stream and the command name are borrowed from the command. They stay valid because the
  // command waits for the thread to end.
  OutputStream* out;
  const char* commandName;
  // Both patterns are allocated for this descriptor and released with it by FreeShowDesc.
  char* nodePattern;
  char* fsPattern;
};

// The encoding changes the text in place, so it is done on a copy. The caller owns the result,
// which is null when memory runs out.
char* CopyEncoded(const char* text) {
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(PK_ALLOC(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n + 1);
  EncodePattern(copy, static_cast<int>(n));
  return copy;
}

// Copes with a half-filled descriptor, because the command clears it right after allocation.
// Whoever holds the descriptor calls this once: the command until the thread has started, the
// thread from then on.
void FreeShowDesc(ShowVolUsageDesc* d) {
  if (d == nullptr) return;
  if (d->nodePattern != nullptr) PK_FREE(d->nodePattern);
  if (d->fsPattern != nullptr) PK_FREE(d->fsPattern);
  PK_FREE(d);
}

// The search of one queue: the lines printed; -1 after a failure.
int ConsumeQueue(ShowVolUsageDesc* d, tmTxnDesc* txn, bfClSrchQueue* q) {
  int lines = 0;
  int32_t lastVol = 0;
  // Needed beside lastVol because its starting value 0 is not reserved and could equal the first
  // volume's id.
  bool any = false;
  bool failed = false;
  // Driven by the status of the queue: a new queue is declared empty, an empty one is waited on
  // until it fills, a full one is drained, and a terminated one is waited on until the search has
  // ended.
  for (bool done = false; !done;) {
    switch (bfSearchQueueStatus(q)) {
      case BF_QUEUE_NEW: bfSignalQueueEmpty(q); break;
      case BF_QUEUE_EMPTY: bfWaitQueueFull(q); break;
      case BF_QUEUE_FULL: {
        // The count is read once under the mutex. Just that many elements are taken before the
        // status is looked at again.
        pkAcquireMutex(&q->mutex);
        const int held = q->count;
        pkReleaseMutex(&q->mutex);
        for (int n = 0; n < held; ++n) {
          bfSearchElement* e = bfDequeueElement(q);
          if (e == nullptr) {
            OUT_DIAG("Error retrieving queue element - terminating.~");
            // The break leaves only the inner loop. The status loop carries on until it sees the
            // termination and has waited for the end, so the queue is not torn down under a
            // running search.
            bfSignalQueueTerminate(q);
            failed = true;
            break;
          }
          // Compares only with the element before, so volumes 7, 7, 9 give two lines, while 7, 9,
          // 7 would give three.
          if (!any || e->volId != lastVol) {
            char node[65] = {};
            if (admNodeNameForId(txn, e->ck1, node) != 0) {
              // An element taken from the queue belongs to this function and must be freed on this
              // path as well.
              PK_FREE(e);
              bfSignalQueueTerminate(q);
              failed = true;
              break;
            }
            char vol[SS_QUERY_VOL_NAME_SIZE] = {};
            // Without a name the volume is still reported, by its number.
            if (ssGetVolName(txn, e->volId, vol) == 0 && vol[0] != '\0') {
              outPrintf(d->out, "  Volume %s in use by node %s.~", vol, node);
            } else {
              outPrintf(d->out, "  Volume %d in use by node %s.~", static_cast<int>(e->volId), node);
            }
            ++lines;
            lastVol = e->volId;
            any = true;
          }
          PK_FREE(e);
        }
        break;
      }
      case BF_QUEUE_TERMINATE:
        bfWaitQueueEnd(q);
        done = true;
        break;
      default: done = true; break;
    }
  }
  return failed ? -1 : lines;
}

}  // namespace

// Owns the descriptor it is given and frees it on every return. It begins a transaction of its
// own, which is aborted at the end because nothing is to be kept.
int AdmShowVolThread(void* argument) {
  auto* d = static_cast<ShowVolUsageDesc*>(argument);
  outPrintf(d->out, "SHOW VOLUMEUSAGE started.~");
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("Error beginning show volume usage read transaction.~");
    FreeShowDesc(d);
    return -1;
  }
  bfClSrchQueue* q = bfInitClSrchQueue(1);
  if (q == nullptr) {
    OUT_DIAG("Error (%d) opening bitfile cluster search.~", 83);
    tmAbort(txn);
    FreeShowDesc(d);
    return -1;
  }
  int result = 0;
  std::vector<std::string> nodes;
  slist spaces = nullptr;
  bool listed = true;
  {
    slist names = nullptr;
    if (admMatchNodeNames(txn, d->nodePattern, &names) != 0) listed = false;
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i) nodes.emplace_back(names[i]);
    if (names != nullptr) PK_FREE(names);
    // The file space names are matched once for all nodes. Whether a node has a file space of that
    // name is settled in the loop below.
    if (listed && imMatchFileSpaces(txn, d->fsPattern, &spaces) != 0) listed = false;
  }
  int lines = 0;
  if (!listed) {
    outMsgf(2032, d->commandName);
    result = -1;
  } else if (spaces == nullptr || spaces[0] == nullptr) {
    outMsgf(880, d->commandName);
  } else {
    bool ok = true;
    for (const std::string& node : nodes) {
      int32_t nodeId = 0;
      int rc = admGetNodeIdForNodeName(txn, node.c_str(), &nodeId);
      // A node that cannot be resolved is skipped, but a failed insert ends the preparation, since
      // a search with incomplete criteria would miss volumes without saying so.
      if (rc != 0) {
        OUT_DIAG("Error (%d) resolving node id for %s.~", rc, node.c_str());
        continue;
      }
      // Key 0 goes in once per node, ahead of its file spaces. It is also the key the view tries
      // first for archive data.
      if ((rc = bfHashInsert(nodeId, 0, q)) != 0) {
        OUT_DIAG("Error (%d) setting search criteria.~", rc);
        ok = false;
        break;
      }
      for (int i = 0; spaces[i] != nullptr; ++i) {
        int32_t fsId = 0;
        rc = imGetFsId(txn, nodeId, spaces[i], static_cast<int32_t>(std::strlen(spaces[i])), &fsId);
        // An ordinary case, because the names come from all nodes: if only A has /home and only B
        // has /data, the pairs A with /data and B with /home end here.
        if (rc == IM_FS_NOT_DEFINED) continue;
        if (rc != 0) {
          OUT_DIAG("Error (%d) for node %s and fs %s.~", rc, node.c_str(), spaces[i]);
          continue;
        }
        if ((rc = bfHashInsert(nodeId, fsId, q)) != 0) {
          OUT_DIAG("Error (%d) setting search criteria.~", rc);
          ok = false;
          break;
        }
      }
      if (!ok) break;
    }
    // The search starts only when all criteria are in the table, and not at all if one could not
    // be added.
    if (ok && bfStartSearchQueue(q) != 0) {
      OUT_DIAG("Error starting bitfile search queue.~");
      ok = false;
    }
    if (ok) {
      lines = ConsumeQueue(d, txn, q);
      if (lines < 0) {
        result = -1;
        lines = 0;
      }
    } else {
      result = -1;
    }
  }
  // Once the queue exists, every path comes through here, so names, transaction, queue and
  // descriptor are each released in one place.
  if (spaces != nullptr) PK_FREE(spaces);
  outPrintf(d->out, lines == 0 ? "SHOW VOLUMEUSAGE completed - no volumes found.~" : "SHOW VOLUMEUSAGE completed.~");
  tmAbort(txn);
  bfTerminateClSrchQueue(q);
  FreeShowDesc(d);
  return result;
}

int AdmShowVolumeUsage(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  auto* d = static_cast<ShowVolUsageDesc*>(PK_ALLOC(sizeof(ShowVolUsageDesc)));
  if (d == nullptr) {
    outTextf(out, 132, __FILE__, __LINE__, "Show Volume Usage Descriptor", 16);
    return RC_NOMEMORY;
  }
  // FreeShowDesc relies on the null pointers this leaves when a later step fails.
  std::memset(d, 0, sizeof *d);
  d->out = out;
  d->commandName = command->commandName;
  if (command->positionalCount < 3) {
    FreeShowDesc(d);
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (command->positionalCount > 3) {
    FreeShowDesc(d);
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  std::string node = Upper(std::string(command->tokens[2]));
  if ((d->nodePattern = CopyEncoded(node.c_str())) == nullptr) {
    outTextf(out, 132, __FILE__, __LINE__, "Node Pattern", static_cast<int>(node.size() + 1));
    FreeShowDesc(d);
    return RC_NOMEMORY;
  }
  // Without the keyword all file spaces are searched.
  std::string fs = "*";
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword = Upper(std::string(command->tokens[i] != nullptr ? command->tokens[i] : ""));
    if (!Is(keyword.c_str(), "FILESPACE", 2) || command->values[i] == nullptr) {
      FreeShowDesc(d);
      return BadParameter(command, keyword.c_str());
    }
    fs = command->values[i];
  }
  // The file space names are matched by the inventory's own pattern list.
  if ((d->fsPattern = static_cast<char*>(PK_ALLOC(fs.size() + 1))) == nullptr) {
    outTextf(out, 132, __FILE__, __LINE__, "Filespace Pattern", static_cast<int>(fs.size() + 1));
    FreeShowDesc(d);
    return RC_NOMEMORY;
  }
  std::memcpy(d->fsPattern, fs.c_str(), fs.size() + 1);
  int thread = 0;
  // The descriptor changes hands here. If the thread does not start, it is freed on this side;
  // after a start it must not be touched again, as the thread frees it.
  if (pkBeginNamedThread(AdmShowVolThread, d, nullptr, &thread, "AdmShowVolThread") != 0) {
    FreeShowDesc(d);
    Say(command, 2025);
    return RC_NOTHREAD;
  }
  // The thread writes to this command's output stream and uses its name, so the command may not
  // return before the thread has finished.
  pkJoinThread(thread);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// QUERY VOLUMEUSAGE
// ---------------------------------------------------------------------------

int Atox(const char* digits, unsigned char* byte) {
  // Takes upper case digits only, so callers raise the text first: "7F" gives 7 * 16 + 15 = 127.
  // On a bad digit the byte becomes 0 and the result is 1.
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = value(digits[0]), low = value(digits[1]);
  if (high < 0 || low < 0) {
    *byte = 0;
    return 1;
  }
  *byte = static_cast<unsigned char>(high * 16 + low);
  return 0;
}

namespace {

// The volumes of the node's migrated files of the external id: RC_OK, or
// RC_ERROR after 2032.
int DoListVolUsage(admCmdDesc* command, tmTxnDesc* txn, const std::string& node, int32_t nodeId,
                   const std::vector<unsigned char>& extId, bfVolUsageQuery* query, int* shown) {
  OutputStream* out = command->outputStream;
  SpaceMgExtQuery scan{};
  // The scan points to the caller's bytes, which must stay in place until it is closed.
  scan.extId = reinterpret_cast<const char*>(extId.data());
  scan.extIdLength = static_cast<int32_t>(extId.size());
  if (imOpenSpaceMgExt(txn, &scan) != 0) return RC_ERROR;
  int result = RC_OK;
  for (;;) {
    int rc = imGetNextSpaceMgExt(&scan);
    if (rc == 1) break;
    if (rc != 0) {
      result = RC_ERROR;
      break;
    }
    // The scan goes by external id alone and can meet files of other nodes.
    if (scan.nodeId != nodeId) continue;
    uint64_t objId = 0;
    rc = imGetSpaceMgObjId(txn, scan.extId, scan.extIdLength, nodeId, scan.fsId, &objId);
    // A file that is no longer found ends the listing without making it an error, and the rows
    // already shown stand. An undefined file space is treated the same way below.
    if (rc == IM_NOT_FOUND) break;
    if (rc != 0) {
      if (rc != IM_FS_NOT_DEFINED) result = RC_ERROR;
      break;
    }
    char name[IM_FS_NAME_MAX + 1] = {};
    if (imGetFsName(txn, nodeId, scan.fsId, name) != 0) break;
    const std::string fsShown = FsShown(name);
    // The caller opened one usage query for the whole command. Setting the bitfile id points it at
    // the next file.
    query->bitfileId = objId;
    for (;;) {
      rc = bfGetNextVolumeUsage(query);
      if (rc == kQueryEnd) break;
      if (rc != 0) {
        result = RC_ERROR;
        break;
      }
      // The count belongs to the caller, so the headings appear once across all files and the
      // caller knows whether a table has to be ended.
      if ((*shown)++ == 0) {
        outBeginTable(out, 5);
        outTabColumn(out, 24, 0, 23181);
        outTabColumn(out, 11, 0, 23170);
        outTabColumn(out, 24, 0, 23290);
        outTabColumn(out, 11, 0, 23131);
        outTabColumn(out, 4, 1, 23266);
      }
      outTabString(out, 417, query->volName, static_cast<int>(std::strlen(query->volName)));
      outTabString(out, 400, query->poolName, static_cast<int>(std::strlen(query->poolName)));
      outTabString(out, 700, node.c_str(), static_cast<int>(node.size()));
      outTabString(out, 200, fsShown.c_str(), static_cast<int>(fsShown.size()));
      outTabText(out, 536, 23457);
    }
    // The break above leaves only the inner loop, so a failure has to be tested again here to stop
    // the scan.
    if (result != RC_OK) break;
  }
  imCloseSpaceMgExt(&scan);
  return result;
}

}  // namespace

int AdmQueryVolumeUsage(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  if (int rc = Positionals(command, 3, 3); rc != RC_OK) return rc;
  std::string node = Upper(std::string(command->tokens[2]));
  if (node.size() > 64) {
    Say(command, 2143, node.c_str());
    return RC_SYNTAX;
  }
  std::string hex;
  bool given = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword = Upper(std::string(command->tokens[i] != nullptr ? command->tokens[i] : ""));
    if (!Is(keyword.c_str(), "EXTOBJID", 3)) return BadParameter(command, keyword.c_str());
    // Noted apart from the value, so a missing keyword gets 2022 while an empty one fails the
    // length test below.
    given = true;
    hex = command->values[i] != nullptr ? Upper(std::string(command->values[i])) : std::string();
  }
  if (!given) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  // Every character must be a hexadecimal digit, not only the length right:
  // another character would turn into an arbitrary byte of the search.
  if (hex.size() < 56 || hex.size() > 64 || hex.size() % 2 != 0 || !IsHexStr(hex.c_str())) {
    outPrintf(out, "QUERY VOLUMEUSAGE: Invalid external object ID entered.\n");
    return RC_SYNTAX;
  }
  // The returns below do not end the transaction themselves and leave that to this object.
  CommandTxn txn(command);
  if (int rc = txn.Ready(command); rc != RC_OK) return rc;
  int32_t nodeId = 0;
  int rc = admGetNodeIdForNodeName(txn.get(), node.c_str(), &nodeId);
  if (rc != 0) {
    if (rc == ADM_NODE_NOT_REGISTERED) {
      Say(command, 2034);
      return RC_NOTFOUND;
    }
    Say(command, 2032);
    return RC_ERROR;
  }
  std::vector<unsigned char> extId(hex.size() / 2);
  // Two digits make one byte, so 56 to 64 digits give 28 to 32 bytes. The result of Atox is not
  // looked at because IsHexStr has already checked every character.
  for (size_t i = 0; i < extId.size(); ++i) Atox(hex.c_str() + 2 * i, &extId[i]);
  bfVolUsageQuery query{};
  // Only the node is set now. The bitfile id follows for each file in DoListVolUsage.
  query.nodeId = nodeId;
  rc = bfOpenQueryVolumeUsage(txn.get(), &query);
  if (rc != 0) {
    if (rc == BF_LOCK_REFUSED) {
      Say(command, 2033);
      return RC_NOLOCK;
    }
    if (rc == BF_NO_MEMORY) {
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    Say(command, 2032);
    return RC_ERROR;
  }
  int shown = 0;
  rc = DoListVolUsage(command, txn.get(), node, nodeId, extId, &query, &shown);
  // Closed before the result is judged, so success and failure both release the query.
  bfCloseQueryVolumeUsage(&query);
  if (rc != RC_OK) {
    // A table that was begun must be ended before the message, or the message would land inside
    // it.
    if (shown > 0) outEndTable(out);
    Say(command, 2032);
    return RC_ERROR;
  }
  return EndQueryTable(command, out, shown);
}

// ---------------------------------------------------------------------------
// RESET BACKUPOPTIMIZATION
// ---------------------------------------------------------------------------

int AdmResetBackupOptimization(admCmdDesc* command) {
  if (int rc = Positionals(command, 3, 3); rc != RC_OK) return rc;
  const char* volume = command->tokens[2];
  if (std::strlen(volume) > 4096) {
    Say(command, 2345, volume);
    return RC_SYNTAX;
  }
  CommandTxn txn(command);
  if (int rc = txn.Ready(command); rc != RC_OK) return rc;
  int32_t volId = 0;
  char pool[32] = {};
  // The name as entered, else as the volume's device class spells it.
  char full[SS_QUERY_VOL_NAME_SIZE] = {};
  std::snprintf(full, sizeof full, "%s", volume);
  int rc = ssGetVolId(txn.get(), full, &volId);
  // The second attempt is made only if the name as typed is unknown and can be resolved. If it
  // cannot, `rc` keeps the first lookup's code and the message below fits that.
  if (rc != 0 && ssResolveVolName(txn.get(), volume, full) == 0) rc = ssGetVolId(txn.get(), full, &volId);
  if (rc == 0) rc = ssGetVolPoolName(txn.get(), full, pool);
  if (rc != 0) {
    if (rc == SS_VOL_NOT_FOUND || rc == SS_NOT_FOUND) {
      Say(command, 2401, volume);
      return RC_NOTFOUND;
    }
    return CommonResult(command, rc);
  }
  int32_t poolId = 0, strategy = 0;
  rc = ssGetPoolInfo(txn.get(), pool, &poolId, &strategy, nullptr);
  if (rc != 0) return CommonResult(command, rc);
  if (strategy != kSequential) {
    Say(command, 2345, volume);
    return RC_SYNTAX;
  }
  // Pool ids carry the kind in their sign: a negative one is a copy pool, whose volumes are
  // refused here. The STGPOOL check further down asks for the opposite and refuses ids of 0 or
  // more.
  if (poolId < 0) {
    Say(command, 2112, volume);
    return RC_SYNTAX;
  }
  // Comes this late because the authority is judged for the volume's pool, which is known only
  // after the lookups.
  rc = Authority(command, AuthStorage(command, pool));
  if (rc != RC_OK) return rc;
  // Stays 0 when no STGPOOL is given. Copy pool ids are negative, so 0 cannot be mistaken for one.
  int32_t copyPoolId = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword = Upper(std::string(command->tokens[i] != nullptr ? command->tokens[i] : ""));
    if (!Is(keyword.c_str(), "STGPOOL", 3) || command->values[i] == nullptr)
      return BadParameter(command, keyword.c_str());
    std::string copy = Upper(std::string(command->values[i]));
    if (copy.size() > 30) {
      Say(command, 2340, copy.c_str());
      return RC_SYNTAX;
    }
    int32_t copyStrategy = 0;
    rc = ssGetPoolInfo(txn.get(), copy.c_str(), &copyPoolId, &copyStrategy, nullptr);
    if (rc == SS_POOL_NOT_FOUND) {
      Say(command, 2380, copy.c_str());
      return RC_NOTFOUND;
    }
    if (rc != 0) return CommonResult(command, rc);
    if (copyStrategy != kSequential || copyPoolId >= 0) {
      Say(command, 2388, copy.c_str());
      return RC_SYNTAX;
    }
  }
  rc = bfResetBackupOptimization(txn.get(), volId, copyPoolId);
  if (rc == 0) return RC_OK;
  // The transaction is marked as failed so that a partly made reset is not kept. The earlier
  // returns need no such mark because nothing had been changed by then.
  txn.Fail();
  if (rc == BF_LOG_FULL) {
    outMsgf(2027, command->commandName);
    return RC_NOLOG;
  }
  Say(command, 2032);
  return RC_ERROR;
}
