// Node records: the rows of "Nodes" and "Extended.Attrs", the lookups by id
// and name, the name matches, the small per-node updates and the writing of
// a new node. The sign-on services are in identity/node_signon.cpp; see
// identity/README.md, "Node records".
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/node_rec_int.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "table/tb.h"
#include "table/tb_reused.h"

namespace adm {

ColumnVector Text(const char* text) { return tbStringColumn(text); }
ColumnVector Bytes(const void* bytes, size_t length) { return tbBytesColumn(bytes, length); }
ColumnVector Int8(int value) { return tbInt8Column(value); }
ColumnVector Int16(int value) { return tbInt16Column(value); }
ColumnVector Int32(int32_t value) { return tbInt32Column(value); }
ColumnVector Int64(HiLo64 value) { return tbInt64Column(value.hi, value.lo); }

bool IsNull(const ColumnVector& c) { return c.type == TB_COL_NULL; }

PackedDate DateOfColumn(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value < PACKED_DATE_LENGTH) return DATE_NONE;
  return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
}

void KeyRow(ColumnVector* row, int columns, const char* key) {
  for (int i = 0; i < columns; ++i) row[i] = ColumnVector{};
  row[0] = Text(key);
}

int CopyColumn(const ColumnVector& c, char* target, size_t size, int column, int* length) {
  target[0] = '\0';
  if (length != nullptr) *length = 0;
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return 0;
  if (c.value > size - 1) {
    OUT_DIAG("Column %d of a node row holds %u bytes; at most %u fit.\n", column, c.value,
             static_cast<unsigned>(size - 1));
    return 14;
  }
  std::memcpy(target, c.pointer, c.value);
  target[c.value] = '\0';
  if (length != nullptr) *length = static_cast<int>(c.value);
  return 0;
}

int SpaceResult(int rc) { return rc == TB_DB_FULL ? 12 : rc == TB_LOG_FULL ? 11 : 14; }

int EndOwnTxn(tmTxnDesc* transaction) {
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(transaction, tid);
  int rc = tmEnd(transaction);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return 20;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return 14;
}

int BeginOwnTxn(tmTxnDesc** transaction, const char* failureText) {
  *transaction = nullptr;
  if (tmBegin(transaction) == TM_OK && *transaction != nullptr) return 0;
  *transaction = nullptr;
  OUT_DIAG("%s", failureText);
  return 14;
}

int TakeNodeRow(tmTxnDesc* transaction, const char* nodeName, int mode, NodeRowEdit* edit, ColumnVector* row,
                char* buffer) {
  if (mode != noLock && AdmLockNode(transaction, nodeName, mode) != 0) return 14;
  int rc = tbOpen(transaction, kNodes, &edit->handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    return 14;
  }
  KeyRow(row, ADM_NODE_COLUMNS, nodeName);
  rc = tbFetch(edit->handle, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc != TB_OK) {
    outMsgf(108, __FILE__, __LINE__, rc, kNodes);
    return 14;
  }
  std::memcpy(edit->before, row, sizeof edit->before);
  return 0;
}

int PutNodeRow(NodeRowEdit* edit, ColumnVector* row) {
  int rc = tuUpdateChanged(edit->handle, edit->before, row, ADM_NODE_COLUMNS);
  if (rc == TB_OK) return 0;
  if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(103, __FILE__, __LINE__, rc, kNodes);
  return SpaceResult(rc);
}

}  // namespace adm

using namespace adm;

namespace {

int OpenNodes(tmTxnDesc* transaction, TableHandle** handle, int failure) {
  int rc = tbOpen(transaction, kNodes, handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    return failure;
  }
  return 0;
}

// Fetches the node's row into `row` (texts in `buffer`): 0, 1 no row, 14.
int FetchNode(TableHandle* handle, const char* nodeName, ColumnVector* row, char* buffer) {
  KeyRow(row, ADM_NODE_COLUMNS, nodeName);
  int rc = tbFetch(handle, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return 1;
  outMsgf(106, __FILE__, __LINE__, rc, kNodes);
  return 14;
}

// Starts a full scan of "Nodes": 0, or `failure` after message 101 or 105.
int ScanNodes(tmTxnDesc* transaction, TableHandle** handle, int failure) {
  if (OpenNodes(transaction, handle, failure) != 0) return failure;
  if (tbSearchBounds(*handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    return failure;
  }
  return 0;
}

int32_t DaysSince(PackedDate earlier, PackedDate now) {
  if (earlier.year == DATE_NONE_YEAR || CmpDate(now, earlier) <= 0) return 0;
  return SubDate(now, earlier);
}

int NodeKindOf(int32_t type) {
  switch (type) {
    case 3:
    case 4: return 3;
    case 5: return 4;
    default: return type >= 0 && type <= 2 ? type : 0;
  }
}

bool ValidNodeName(const char* name) {
  size_t length = strnlen(name, ADM_NODE_NAME_MAX + 1);
  return length >= 1 && length <= static_cast<size_t>(ADM_NODE_NAME_MAX) && IsAlphaNumericStr(name) != 0;
}

// Appends an id, growing the array by 100 when only one free entry is left.
int AddId(AdmNodeIdList* list, int32_t* capacity, int32_t id) {
  if (list->ids == nullptr || list->count + 1 >= *capacity) {
    int32_t grown = *capacity + 100;
    auto* ids = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(grown)));
    if (ids == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "node id list", static_cast<int>(sizeof(int32_t) * grown));
      return 13;
    }
    if (list->ids != nullptr) {
      std::memcpy(ids, list->ids, sizeof(int32_t) * static_cast<size_t>(list->count));
      PK_FREE(list->ids);
    }
    list->ids = ids;
    *capacity = grown;
  }
  list->ids[list->count++] = id;
  return 0;
}

// Whether the name matches one of the encoded comma-separated patterns.
bool MatchesList(const char* name, int nameLength, const char* patterns) {
  const char* p = patterns;
  while (*p != '\0') {
    const char* end = std::strchr(p, ',');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length > 0 && Match(name, nameLength, p, static_cast<int>(length)) != 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

// An upper-cased, encoded copy of a pattern list (tracked memory), or null.
char* EncodedCopy(const char* patterns) {
  size_t length = std::strlen(patterns);
  auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, patterns, length + 1);
  StrUpper(copy);
  EncodePattern(copy, static_cast<int>(length));
  return copy;
}

// Every row of an open scan of the nodes, handed to `visit`: 0 at the end,
// `failure` after message 106, or the first answer of `visit` that is not 0.
template <typename Visit>
int EachNode(TableHandle* handle, int failure, Visit visit) {
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  for (;;) {
    for (ColumnVector& c : row) c = ColumnVector{};
    int rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kNodes);
      return failure;
    }
    if ((rc = visit(static_cast<const ColumnVector*>(row))) != 0) return rc;
  }
}

// Scans the nodes; `keep` decides per row whether its id is added.
template <typename Keep>
int CollectIds(tmTxnDesc* transaction, AdmNodeIdList* list, int failure, Keep keep) {
  list->count = 0;
  list->ids = nullptr;
  int32_t capacity = 0;
  TableHandle* handle = nullptr;
  if (ScanNodes(transaction, &handle, failure) != 0) return failure;
  return EachNode(handle, failure, [&](const ColumnVector* row) {
    return keep(row) ? AddId(list, &capacity, tbIntColumn(row[NC_ID], 0)) : 0;
  });
}

const char* NameOf(const ColumnVector* row, int* length) {
  *length = row[NC_NAME].type == TB_COL_STRING ? static_cast<int>(row[NC_NAME].value) : 0;
  return *length > 0 ? static_cast<const char*>(row[NC_NAME].pointer) : "";
}

// Changes one column of the node's row under an xixLock.
int UpdateOneColumn(tmTxnDesc* transaction, const char* nodeName, int column, const ColumnVector& value,
                    const char* missing) {
  if (transaction == nullptr || nodeName == nullptr) return 14;
  if (AdmLockNode(transaction, nodeName, xixLock) != 0) return 14;
  TableHandle* handle = nullptr;
  if (OpenNodes(transaction, &handle, 14) != 0) return 14;
  ColumnVector row[ADM_NODE_COLUMNS];
  KeyRow(row, ADM_NODE_COLUMNS, nodeName);
  if (tbFetch(handle, row, nullptr, 0) == TB_NOT_FOUND) {
    if (missing != nullptr) OUT_DIAG(missing, nodeName);
    return 1;
  }
  row[column] = value;
  int rc = tbUpdate(handle, row, column);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return 1;
  if (rc == TB_DB_FULL) outMsgf(131);
  else if (rc == TB_LOG_FULL) outMsgf(130);
  else outMsgf(103, __FILE__, __LINE__, rc, kNodes);
  return SpaceResult(rc);
}

}  // namespace

// ===========================================================================
// Lookups
// ===========================================================================

namespace {

// The node's row read under a shared lock of the node: FetchNode's answer,
// or 14 when the lock or the table cannot be had.
int ReadNodeShared(tmTxnDesc* transaction, const char* nodeName, ColumnVector* row, char* buffer) {
  if (AdmLockNode(transaction, nodeName, sLock) != 0) return 14;
  TableHandle* handle = nullptr;
  if (OpenNodes(transaction, &handle, 14) != 0) return 14;
  return FetchNode(handle, nodeName, row, buffer);
}

}  // namespace

int admGetNodeIdForNodeName(tmTxnDesc* transaction, const char* nodeName, int32_t* nodeId) {
  if (nodeName == nullptr || nodeId == nullptr) return 14;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = ReadNodeShared(transaction, nodeName, row, buffer);
  if (rc == 0) *nodeId = tbIntColumn(row[NC_ID], 0);
  return rc;
}

int admGetNodeId(const char* nodeName, int32_t* nodeId) {
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK || transaction == nullptr) {
    OUT_DIAG("Error beginning ADM lock transaction.\n");
    return 14;
  }
  int rc = admGetNodeIdForNodeName(transaction, nodeName, nodeId);
  if (rc != 0) {
    tmAbort(transaction);
    return rc;
  }
  return EndOwnTxn(transaction);
}

namespace {

// Names of node ids. "Nodes" is keyed by name only, so the name of an id is
// remembered here; every answer is checked against the catalogue (the row
// of the remembered name must hold the id), and a miss rescans the table,
// refreshing every entry. An entry that went stale (a node removed or
// renamed) is thus never answered.
std::mutex g_idNamesMutex;
std::unordered_map<int32_t, std::string> g_idNames;

// The row of node `nodeId` into `row` (texts in `buffer`, TB_ROW_BUFFER_SIZE
// bytes): 0 found, 2 no node has the id, 4 open or positioning failure.
int FetchNodeByIdOn(TableHandle* handle, int32_t nodeId, ColumnVector* row, char* buffer) {
  std::string remembered;
  {
    std::lock_guard<std::mutex> lock(g_idNamesMutex);
    auto it = g_idNames.find(nodeId);
    if (it != g_idNames.end()) remembered = it->second;
  }
  if (!remembered.empty() && FetchNode(handle, remembered.c_str(), row, buffer) == 0 &&
      tbIntColumn(row[NC_ID], 0) == nodeId)
    return 0;
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    return 4;
  }
  std::unordered_map<int32_t, std::string> names;
  char scan[TB_ROW_BUFFER_SIZE];
  ColumnVector current[ADM_NODE_COLUMNS];
  bool found = false;
  for (;;) {
    for (ColumnVector& c : current) c = ColumnVector{};
    int rc = tbFetchNext(handle, current, scan, sizeof scan);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kNodes);
      return 4;
    }
    int length = 0;
    const char* name = NameOf(current, &length);
    int32_t id = tbIntColumn(current[NC_ID], 0);
    names[id] = std::string(name, static_cast<size_t>(length));
    if (id == nodeId && !found) {
      found = true;
      // The row's texts move with it out of the scan buffer.
      std::memcpy(buffer, scan, sizeof scan);
      for (int c = 0; c < ADM_NODE_COLUMNS; ++c) {
        row[c] = current[c];
        if (current[c].type == TB_COL_STRING && current[c].pointer != nullptr)
          row[c].pointer = buffer + (static_cast<char*>(current[c].pointer) - scan);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_idNamesMutex);
    g_idNames.swap(names);
  }
  return found ? 0 : 2;
}

// The same on a handle of "Nodes" that the transaction's next look-up by id
// takes again (a query names its node more than once: through the storage
// agent each open is a round trip).
int FetchNodeById(tmTxnDesc* transaction, int32_t nodeId, ColumnVector* row, char* buffer) {
  TableHandle* handle = nullptr;
  int rc = tbOpenReused(transaction, kNodes, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    return 4;
  }
  rc = FetchNodeByIdOn(handle, nodeId, row, buffer);
  tbRelease(transaction, handle);
  return rc;
}

}  // namespace

int admNodeNameForId(tmTxnDesc* transaction, int32_t nodeId, char* name) {
  if (name == nullptr) return 4;
  name[0] = '\0';
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = FetchNodeById(transaction, nodeId, row, buffer);
  if (rc == 2) return 0;
  if (rc != 0) return 4;
  return CopyColumn(row[NC_NAME], name, ADM_NODE_NAME_MAX + 1, NC_NAME, nullptr) == 0 ? 0 : 4;
}

int admNodeIsServer(tmTxnDesc* transaction, int32_t nodeId, int* isServer) {
  if (isServer == nullptr) return 14;
  *isServer = 0;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = FetchNodeById(transaction, nodeId, row, buffer);
  if (rc == 2) return 0;
  if (rc != 0) return rc == 4 ? 14 : rc;
  int32_t type = tbIntColumn(row[NC_TYPE], 0);
  *isServer = type == 3 || type == 4 ? 1 : 0;
  return 0;
}

int adm::FillNodeAttrs(const ColumnVector* row, PackedDate now, NodeAttributes* attributes) {
  std::memset(attributes, 0, sizeof *attributes);
  attributes->backupDelete = tbIntColumn(row[NC_BACKDEL], 0) == 1 ? 1 : 0;
  attributes->archiveDelete = tbIntColumn(row[NC_ARCHDEL], 0) == 1 ? 1 : 0;
  int32_t compression = tbIntColumn(row[NC_COMPRESSION], 0);
  attributes->compressionForced = compression == 2 ? 1 : 0;
  attributes->compressionByClient = compression != 1 && compression != 2 ? 1 : 0;
  if (CopyColumn(row[NC_DOMAIN], attributes->domainName, sizeof attributes->domainName, NC_DOMAIN, nullptr) != 0 ||
      CopyColumn(row[NC_PLATFORM], attributes->platformName, sizeof attributes->platformName, NC_PLATFORM,
                 nullptr) != 0)
    return 14;
  attributes->fileAggregation = IsNull(row[NC_AGGREGATION]) || tbIntColumn(row[NC_AGGREGATION], 0) == 1 ? 1 : 0;
  int32_t type = tbIntColumn(row[NC_TYPE], 0);
  attributes->serverType = type == 3 || type == 4 ? type : 0;
  if (type == 3 || type == 4) {
    const ColumnVector& key = row[NC_SERVERKEY];
    if (key.type == TB_COL_STRING && key.pointer != nullptr) {
      if (key.value > sizeof attributes->serverKey) {
        OUT_DIAG("Column %d of a node row holds %u bytes; at most %u fit.\n", NC_SERVERKEY, key.value,
                 static_cast<unsigned>(sizeof attributes->serverKey));
        return 14;
      }
      std::memcpy(attributes->serverKey, key.pointer, key.value);
      attributes->serverKeyLength = static_cast<int32_t>(key.value);
    }
  }
  attributes->deltaStored = !IsNull(row[NC_DELTA]) && tbIntColumn(row[NC_DELTA], 0) != 0 ? 1 : 0;
  attributes->nodeKind = NodeKindOf(type);
  attributes->daysSinceLastAccess = DaysSince(DateOfColumn(row[NC_LASTACCESS]), now);
  PackedDate set = DateOfColumn(row[NC_PWSET]);
  attributes->daysSincePasswordSet = set.year == DATE_NONE_YEAR ? -9999 : DaysSince(set, now);
  attributes->locked = tbIntColumn(row[NC_LOCKED], 0) == 1 ? 1 : 0;
  int32_t validate = tbIntColumn(row[NC_VALIDATE], 0);
  attributes->validateProtocol = validate == 1 || validate == 2 ? validate : 0;
  return 0;
}

int admGetNodeAttrs(tmTxnDesc* transaction, const char* nodeName, NodeAttributes* attributes) {
  if (nodeName == nullptr || attributes == nullptr) return 14;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = ReadNodeShared(transaction, nodeName, row, buffer);
  if (rc != 0) return rc;
  PackedDate now;
  LocalDate(&now);
  return FillNodeAttrs(row, now, attributes);
}

// ===========================================================================
// Matches
// ===========================================================================

int admMatchNodeNames(tmTxnDesc* transaction, const char* patterns, slist* names) {
  if (patterns == nullptr || names == nullptr) return 14;
  *names = nullptr;
  size_t length = std::strlen(patterns);
  auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
  if (copy == nullptr) {
    OUT_DIAG("Insufficient memory allocating namelist~");
    return 14;
  }
  std::memcpy(copy, patterns, length + 1);
  StrUpper(copy);
  int rc = tuMatchStrCol(transaction, copy, kNodes, NC_NAME, names);
  PK_FREE(copy);
  return rc == 0 ? 0 : 14;
}

int admMatchDomainNodes(tmTxnDesc* transaction, const char* patterns, const char* const* domains, slist* names) {
  int rc = admMatchNodeNames(transaction, patterns, names);
  if (rc != 0 || domains == nullptr || *names == nullptr) return rc;
  TableHandle* handle = nullptr;
  if (OpenNodes(transaction, &handle, 14) != 0) return 14;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  slist list = *names;
  int kept = 0;
  for (int i = 0; list[i] != nullptr; ++i) {
    if (FetchNode(handle, list[i], row, buffer) != 0) return 14;
    char domain[ADM_DOMAIN_SIZE];
    bool inList = false;
    if (CopyColumn(row[NC_DOMAIN], domain, sizeof domain, NC_DOMAIN, nullptr) == 0)
      for (int d = 0; domains[d] != nullptr && !inList; ++d) inList = std::strcmp(domains[d], domain) == 0;
    if (inList) list[kept++] = list[i];
  }
  // The list is shortened in place: every dropped slot is cleared, as the
  // string lists' rule asks (kernel/README.md).
  for (int i = kept; list[i] != nullptr; ++i) list[i] = nullptr;
  if (kept == 0) {
    PK_FREE(list);
    *names = nullptr;
  }
  return 0;
}

int admGetMatchNodeIds(tmTxnDesc* transaction, const char* patterns, AdmNodeIdList* list) {
  if (patterns == nullptr || list == nullptr) return 4;
  char* encoded = EncodedCopy(patterns);
  if (encoded == nullptr) return 4;
  int rc = CollectIds(transaction, list, 4, [&](const ColumnVector* row) {
    int length = 0;
    const char* name = NameOf(row, &length);
    return tbIntColumn(row[NC_TYPE], 0) != 3 && MatchesList(name, length, encoded);
  });
  PK_FREE(encoded);
  return rc;
}

int admMatchNodes(admCmdDesc* command, const char* domain, const char* patterns, AdmNodeIdList* list) {
  if (command == nullptr || patterns == nullptr || list == nullptr) return 4;
  char* encoded = EncodedCopy(patterns);
  if (encoded == nullptr) {
    OUT_DIAG("Insufficient memory allocating nodelist~");
    return 4;
  }
  tmTxnDesc* transaction = command->transaction;
  int rc = CollectIds(transaction, list, 4, [&](const ColumnVector* row) {
    int length = 0;
    const char* name = NameOf(row, &length);
    if (tbIntColumn(row[NC_TYPE], 0) == 3 || !MatchesList(name, length, encoded)) return false;
    if (domain == nullptr) return true;
    char nodeDomain[PM_NAME_SIZE] = {};
    return pmDomainNameForNode(transaction, tbIntColumn(row[NC_ID], 0), nodeDomain) == 0 &&
           std::strcmp(nodeDomain, domain) == 0;
  });
  PK_FREE(encoded);
  if (rc == 4) outTextf(command->outputStream, 2032, command->commandName);
  return rc;
}

int admGetAllNodeIds(tmTxnDesc* transaction, AdmNodeIdList* list) {
  if (list == nullptr) return 4;
  return CollectIds(transaction, list, 4, [](const ColumnVector* row) {
    int32_t type = tbIntColumn(row[NC_TYPE], 0);
    return type != 3 && type != 4;
  });
}

int admMatchNoAggrNodes(tmTxnDesc* transaction, const char* const* patterns, AdmNodeIdList* list) {
  if (list == nullptr) return 14;
  list->count = 0;
  list->ids = nullptr;
  TableHandle* handle = nullptr;
  if (ScanNodes(transaction, &handle, 14) != 0) return 14;
  return EachNode(handle, 14, [&](const ColumnVector* row) {
    if (IsNull(row[NC_AGGREGATION]) || tbIntColumn(row[NC_AGGREGATION], 1) != 0) return 0;
    if (patterns != nullptr) {
      int length = 0;
      const char* name = NameOf(row, &length);
      bool matched = false;
      for (int i = 0; patterns[i] != nullptr && !matched; ++i)
        matched = Match(name, length, patterns[i], static_cast<int>(std::strlen(patterns[i]))) != 0;
      if (!matched) return 0;
    }
    auto* ids = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(list->count + 1)));
    if (ids == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "node id list", static_cast<int>(sizeof(int32_t) * (list->count + 1)));
      return 13;
    }
    if (list->ids != nullptr) {
      std::memcpy(ids, list->ids, sizeof(int32_t) * static_cast<size_t>(list->count));
      PK_FREE(list->ids);
    }
    list->ids = ids;
    list->ids[list->count++] = tbIntColumn(row[NC_ID], 0);
    return 0;
  });
}

int admHaveUnicodeClients(int* flag) {
  if (flag == nullptr) return 14;
  *flag = 0;
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK || transaction == nullptr) {
    OUT_DIAG("Error beginning ADM transaction.\n");
    return 14;
  }
  AdmNodeIdList list{};
  int rc = CollectIds(transaction, &list, 14, [](const ColumnVector* row) {
    return tbIntColumn(row[NC_CONVSTATE], 0) == 4;
  });
  if (rc == 0) *flag = list.count > 0 ? 1 : 0;
  if (list.ids != nullptr) PK_FREE(list.ids);
  tmAbort(transaction);
  return rc == 0 ? 0 : 14;
}

// ===========================================================================
// Small updates
// ===========================================================================

int admUpdateNodeKey(tmTxnDesc* transaction, const char* nodeName, const unsigned char* key, int length) {
  if (key == nullptr || length < 0 || length > ADM_SERVER_KEY_MAX) return 14;
  return UpdateOneColumn(transaction, nodeName, NC_SERVERKEY, Bytes(key, static_cast<size_t>(length)), nullptr);
}

int admSetDeltaStored(tmTxnDesc* transaction, const char* nodeName) {
  return UpdateOneColumn(transaction, nodeName, NC_DELTA, Int8(1), "Node %s not found for setting delta-stored flag.~");
}

int admUpdateNASNodeInfo(const char* nodeName, const char* platform, const char* osLevel, const char* commMethod) {
  if (nodeName == nullptr) return 14;
  tmTxnDesc* transaction = nullptr;
  if (BeginOwnTxn(&transaction, "Error beginning ADM transaction.~") != 0) return 14;
  NodeRowEdit handle;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = TakeNodeRow(transaction, nodeName, xLock, &handle, row, buffer);
  if (rc == 0) {
    row[NC_PLATFORM] = platform != nullptr ? Bytes(platform, strnlen(platform, ADM_PLATFORM_SIZE - 1)) : ColumnVector{};
    row[NC_OSLEVEL] = osLevel != nullptr ? Bytes(osLevel, strnlen(osLevel, 20)) : ColumnVector{};
    row[NC_COMMMETHOD] = commMethod != nullptr ? Bytes(commMethod, strnlen(commMethod, 8)) : ColumnVector{};
    rc = PutNodeRow(&handle, row);
  }
  if (rc != 0) {
    tmAbort(transaction);
    return rc;
  }
  return EndOwnTxn(transaction);
}

// ===========================================================================
// Texts
// ===========================================================================

int IsInCommaList(const char* list, const char* item) {
  if (list == nullptr || item == nullptr) return 0;
  size_t length = std::strlen(list);
  char* copy = static_cast<char*>(PK_ALLOC(length + 1));
  char* entry = static_cast<char*>(PK_ALLOC(length + 1));
  int found = 0;
  if (copy != nullptr && entry != nullptr) {
    std::memcpy(copy, list, length + 1);
    char* cursor = copy;
    while (!found && GetListItem(&cursor, entry) != nullptr) found = std::strcmp(entry, item) == 0 ? 1 : 0;
  }
  if (copy != nullptr) PK_FREE(copy);
  if (entry != nullptr) PK_FREE(entry);
  return found;
}

char* FormatGUID(const unsigned char* bytes, int length, char* text) {
  text[0] = '\0';
  char* out = text;
  for (int i = 0; i < length; ++i) out += std::sprintf(out, i == 0 ? "%02x" : ".%02x", bytes[i]);
  return text;
}

// ===========================================================================
// A new node
// ===========================================================================

int AdmCreateNodeEntry(tmTxnDesc* transaction, const char* nodeName, const char* password, const char* domain,
                       const char* contact, int compression, int archiveDelete, int backupDelete, int lockState,
                       const char* registrar, int convState, int forceReset, const SignOnExtInfo* ext,
                       const char* optionSet, int fileAggregation, const char* url, int registrationType,
                       int serverKind, const char* commMethod, int passExpiration, int keepMountPoint,
                       int maxNumMP, int32_t* nodeId, int autoFsRename, int validateProtocol) {
  if (transaction == nullptr || nodeName == nullptr || nodeId == nullptr) return 14;
  char name[ADM_NODE_NAME_MAX + 2] = {};
  if (strnlen(nodeName, ADM_NODE_NAME_MAX + 1) > static_cast<size_t>(ADM_NODE_NAME_MAX)) return 6;
  std::snprintf(name, sizeof name, "%s", nodeName);
  StrUpper(name);
  if (!ValidNodeName(name)) return 6;
  if (AdmLockNode(transaction, name, sixLock) != 0) return 10;
  TableHandle* nodes = nullptr;
  if (OpenNodes(transaction, &nodes, 14) != 0) return 14;
  ColumnVector row[ADM_NODE_COLUMNS];
  KeyRow(row, ADM_NODE_COLUMNS, name);
  int rc = tbFetch(nodes, row, nullptr, 0);
  if (rc == TB_OK) return 2;
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kNodes);
    return 14;
  }

  int32_t type = 0;
  if (registrationType >= 0 && registrationType <= 2) {
    type = registrationType;
  } else if (registrationType == 3) {
    if (serverKind != 3 && serverKind != 4) {
      OUT_DIAG("Unexpected server type (%d)\n", serverKind);
      return 14;
    }
    type = serverKind;
  } else if (registrationType == 4) {
    type = ADM_NODETYPE_NAS;
  } else {
    OUT_DIAG("Unexpected node type (%d)\n", registrationType);
    return 14;
  }
  bool internalServer = registrationType == 3 && serverKind == 3;

  int32_t id = 0;
  rc = AdmAssignNodeId(&id);
  if (rc != 0) return rc;
  TRACE(TR_ADMNODE, "Node id %d assigned to node %s.\n", static_cast<int>(id), name);

  if (optionSet != nullptr && optionSet[0] != '\0') {
    if (AdmLockOptSet(transaction, optionSet, xLock) != 0) {
      OUT_DIAG("Lock acquisition failure.~");
      return 10;
    }
    TableHandle* sets = nullptr;
    rc = tbOpen(transaction, "Client.Optionset", &sets);
    if (rc != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, "Client.Optionset");
      return 14;
    }
    ColumnVector set[8] = {};
    set[0] = Text(optionSet);
    if (tbFetch(sets, set, nullptr, 0) != TB_OK) return 24;
  }

  int32_t storedState = convState >= 1 && convState <= 3 ? convState : 0;
  if (internalServer) {
    storedState = 3;
  } else {
    rc = pmAddNodeId(transaction, id, domain);
    if (rc != 0)
      return rc == PM_NO_DOMAIN ? 8 : rc == PM_NO_ACTIVE_SET ? 9 : rc == PM_LOG_FULL ? 11 : rc == PM_DB_FULL ? 12 : 14;
    rc = imAddNodeId(transaction, id);
    if (rc != 0) {
      if (rc == IM_NODE_EXISTS) OUT_DIAG("Node id %d already defined in inventory.\n", static_cast<int>(id));
      return rc == IM_LOG_FULL ? 11 : rc == IM_DB_FULL ? 12 : 14;
    }
  }

  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  unsigned char zeroDate[PACKED_DATE_LENGTH] = {};
  DateToBytes(now, nowBytes);
  unsigned char cipher[ADM_PASSWORD_SIZE] = {};
  int passwordLength = password != nullptr ? static_cast<int>(strnlen(password, ADM_PASSWORD_SIZE)) : 0;
  if (passwordLength > ADM_PASSWORD_SIZE - 1) return 14;
  if (passwordLength > 0 &&
      AdmEncryptPassword(static_cast<uint32_t>(id), reinterpret_cast<const unsigned char*>(password), passwordLength,
                         0, cipher) != 0)
    return 14;
  bool nas = registrationType == 4;
  KeyRow(row, ADM_NODE_COLUMNS, name);
  row[NC_ID] = Int32(id);
  row[NC_DOMAIN] = domain != nullptr ? Text(domain) : ColumnVector{};
  if (passwordLength > 0) row[NC_PASSWORD] = Bytes(cipher, static_cast<size_t>(passwordLength));
  row[NC_PWSET] = Bytes(forceReset ? zeroDate : nowBytes, PACKED_DATE_LENGTH);
  if (contact != nullptr && contact[0] != '\0') row[NC_CONTACT] = Bytes(contact, strnlen(contact, 255));
  row[NC_COMPRESSION] = Int16(compression);
  row[NC_ARCHDEL] = Int16(archiveDelete);
  row[NC_BACKDEL] = Int16(backupDelete);
  row[NC_LOCKED] = Int16(lockState);
  row[NC_LASTACCESS] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  row[NC_REGDATE] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  if (registrar != nullptr) row[NC_REGISTRAR] = Bytes(registrar, strnlen(registrar, ADM_NODE_NAME_MAX));
  row[NC_CONVSTATE] = Int16(storedState);
  if (commMethod != nullptr) row[NC_COMMMETHOD] = Bytes(commMethod, strnlen(commMethod, 8));
  if (!nas) {
    row[NC_BYTES_RECEIVED] = Int64(HiLo64{});
    row[NC_BYTES_SENT] = Int64(HiLo64{});
    for (int c = NC_DURATION; c <= NC_MEDIAWAIT; ++c) row[c] = Int32(0);
  }
  row[NC_PW_ENCIPHERED] = Int8(1);
  row[NC_PW_ORIGIN] = Int8(1);
  row[NC_INVALID_COUNT] = Int16(0);
  row[NC_TYPE] = Int16(type);
  if (ext != nullptr && !nas) {
    row[NC_VERSION] = Int16(ext->version);
    row[NC_RELEASE] = Int16(ext->release);
    row[NC_LEVEL] = Int16(ext->level);
    row[NC_SUBLEVEL] = Int16(ext->sublevel);
    row[NC_OSLEVEL] = Bytes(ext->text1, strnlen(ext->text1, 20));
  }
  if (optionSet != nullptr && optionSet[0] != '\0') row[NC_OPTSET] = Text(optionSet);
  row[NC_AGGREGATION] = Int8(fileAggregation);
  if (!nas) row[NC_AGGRSIZE] = Int32(ADM_AGGREGATE_KB_DEFAULT);
  if (url != nullptr && url[0] != '\0') row[NC_URL] = Bytes(url, strnlen(url, 200));
  row[NC_MAXNUMMP] = Int32(maxNumMP);
  row[NC_DELTA] = Int8(0);
  row[NC_AUTORENAME] = Int16(autoFsRename);
  row[NC_VALIDATE] = Int16(validateProtocol);
  rc = tbInsert(nodes, row);
  pkWipe(cipher, sizeof cipher);
  if (rc != TB_OK) {
    if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kNodes);
    return SpaceResult(rc);
  }

  if (passExpiration != 0 || keepMountPoint == 1) {
    TableHandle* attrs = nullptr;
    rc = tbOpen(transaction, kExtAttrs, &attrs);
    if (rc != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, kExtAttrs);
      return 14;
    }
    ColumnVector extra[ADM_EXT_ATTR_COLUMNS];
    for (int kind : {ADM_EXT_NODE_PASSEXP, ADM_EXT_NODE_KEEPMP}) {
      if (kind == ADM_EXT_NODE_PASSEXP && passExpiration == 0) continue;
      if (kind == ADM_EXT_NODE_KEEPMP && keepMountPoint != 1) continue;
      for (ColumnVector& c : extra) c = ColumnVector{};
      extra[0] = Int32(kind);
      extra[1] = Text(name);
      extra[2] = Int32(kind == ADM_EXT_NODE_PASSEXP ? passExpiration : 1);
      rc = tbInsert(attrs, extra);
      if (rc != TB_OK) {
        if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kExtAttrs);
        return SpaceResult(rc);
      }
    }
  }
  // The id's name is known now: its first look-up needs no scan. Should the
  // transaction abort, the entry no longer matches the catalogue and is
  // passed over like any stale one.
  {
    std::lock_guard<std::mutex> lock(g_idNamesMutex);
    g_idNames[id] = name;
  }
  *nodeId = id;
  return 0;
}
