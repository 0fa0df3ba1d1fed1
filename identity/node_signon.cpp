// Node sign-on services: opening a node for a session (with the open-node
// list), recording sign-on outcomes with invalid-attempt counting, new and
// read passwords, cancelled sessions, session-end accounting, the platform
// check and open registration. The rows are those of identity/
// node_records.cpp; see identity/README.md, "Node sign-on services".
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/admin_int.h"
#include "identity/node_rec_int.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "contract/sm.h"
#include "contract/admstart.h"
#include "table/tb.h"

using namespace adm;

// An entry of the open-node list (tracked memory), under the administration
// mutex.
struct AdmOpenNodeEntry {
  AdmOpenNodeEntry* next;
  int32_t useCount;
  char name[ADM_NODE_NAME_MAX + 1];
};

namespace {

constexpr int kCancelledSize = ADM_CANCELLED_LIST_MAX + 1;

// The fields of a sign-on record that these services read.
struct NetworkIdentity {
  const char* name;
  int nameLength;
  const char* address;
  int addressLength;
  const unsigned char* guid;
  int guidLength;
};

NetworkIdentity IdentityOf(const SignOnExtInfo* ext) {
  NetworkIdentity id{};
  id.name = ext->text2;
  id.nameLength = ext->text2Length < SM_EXT_TEXT_SIZE ? ext->text2Length : SM_EXT_TEXT_SIZE - 1;
  id.address = ext->text3;
  id.addressLength = ext->text3Length < SM_EXT_TEXT_SIZE ? ext->text3Length : SM_EXT_TEXT_SIZE - 1;
  id.guid = ext->machineId;
  id.guidLength = ext->machineIdLength <= ADM_GUID_MAX ? ext->machineIdLength : ADM_GUID_MAX;
  return id;
}

const char* TagOf(const SignOnExtInfo* ext) {
  return ext != nullptr && ext->sessionTag[0] != '\0' ? ext->sessionTag : "@";
}

// Two transactions begun together: the lock transaction and the work one.
struct TxnPair {
  tmTxnDesc* lock = nullptr;
  tmTxnDesc* work = nullptr;
  void AbortBoth() {
    if (work != nullptr) tmAbort(work);
    if (lock != nullptr) tmAbort(lock);
    work = lock = nullptr;
  }
};

int BeginPair(TxnPair* pair) {
  if (tmBegin(&pair->lock) != TM_OK || pair->lock == nullptr) {
    OUT_DIAG("Error beginning ADM lock transaction.\n");
    pair->lock = nullptr;
    return 14;
  }
  if (tmBegin(&pair->work) != TM_OK || pair->work == nullptr) {
    OUT_DIAG("Error beginning ADM update transaction.\n");
    pair->work = nullptr;
    pair->AbortBoth();
    return 14;
  }
  return 0;
}

int OpenTable(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  int rc = tbOpen(transaction, name, handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, name);
    return 14;
  }
  return 0;
}

// Copies the stored password (deciphered when column 25 says so) into
// `password` (ADM_PASSWORD_SIZE bytes): 0 and its length, or 14.
int ReadPassword(const ColumnVector* row, char* password, int* length) {
  char stored[ADM_PASSWORD_SIZE];
  int storedLength = 0;
  int rc = CopyColumn(row[NC_PASSWORD], stored, sizeof stored, NC_PASSWORD, &storedLength);
  if (rc != 0) return rc;
  bool enciphered = !IsNull(row[NC_PW_ENCIPHERED]) && tbIntColumn(row[NC_PW_ENCIPHERED], 0) != 0;
  if (enciphered && storedLength > 0) {
    rc = AdmEncryptPassword(static_cast<uint32_t>(tbIntColumn(row[NC_ID], 0)),
                            reinterpret_cast<const unsigned char*>(stored), storedLength, 1,
                            reinterpret_cast<unsigned char*>(password));
    if (rc != 0) {
      pkWipe(stored, sizeof stored);
      pkWipe(password, ADM_PASSWORD_SIZE);
      return 14;
    }
  } else {
    std::memcpy(password, stored, static_cast<size_t>(storedLength));
  }
  password[storedLength] = '\0';
  *length = storedLength;
  pkWipe(stored, sizeof stored);
  return 0;
}

// The network identity of the sign-on into the node's kind 3 row of
// "Extended.Attrs", in `transaction`: 0, 11, 12, 13, 14.
int RecordNetworkIdentity(tmTxnDesc* transaction, const char* nodeName, const SignOnExtInfo* ext) {
  NetworkIdentity id = IdentityOf(ext);
  if (id.nameLength <= 0 && id.addressLength <= 0 && id.guidLength <= 0) return 0;
  TableHandle* handle = nullptr;
  if (OpenTable(transaction, kExtAttrs, &handle) != 0) return 14;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_EXT_ATTR_COLUMNS] = {};
  row[0] = Int32(ADM_EXT_NODE_NETWORK_ID);
  row[1] = Text(nodeName);
  int rc = tbFetch(handle, row, buffer, sizeof buffer);
  if (rc == TB_OK) {
    char name[SM_EXT_TEXT_SIZE], address[SM_EXT_TEXT_SIZE], guid[ADM_GUID_MAX + 1];
    int nameLength = 0, addressLength = 0, guidLength = 0;
    if (CopyColumn(row[2], name, sizeof name, 2, &nameLength) != 0 ||
        CopyColumn(row[3], address, sizeof address, 3, &addressLength) != 0 ||
        CopyColumn(row[4], guid, sizeof guid, 4, &guidLength) != 0)
      return 14;
    if (!GUIDRowChanged(nodeName, ext, name, nameLength, address, addressLength,
                        reinterpret_cast<const unsigned char*>(guid), guidLength))
      return 0;
    ColumnVector key[ADM_EXT_ATTR_COLUMNS] = {};
    key[0] = Int32(ADM_EXT_NODE_NETWORK_ID);
    key[1] = Text(nodeName);
    rc = tbDelete(handle, key, nullptr, 0);
    if (rc == TB_LOG_FULL) outMsgf(130);
    else if (rc != TB_OK) outMsgf(104, __FILE__, __LINE__, rc, kExtAttrs);
  } else if (rc != TB_NOT_FOUND) {
    if (rc == TB_NO_MEMORY) return 13;
    outMsgf(104, __FILE__, __LINE__, rc, kExtAttrs);
    return 14;
  }
  ColumnVector fresh[ADM_EXT_ATTR_COLUMNS] = {};
  fresh[0] = Int32(ADM_EXT_NODE_NETWORK_ID);
  fresh[1] = Text(nodeName);
  fresh[2] = Bytes(id.name, static_cast<size_t>(id.nameLength > 0 ? id.nameLength : 0));
  fresh[3] = Bytes(id.address, static_cast<size_t>(id.addressLength > 0 ? id.addressLength : 0));
  fresh[4] = Bytes(id.guid, static_cast<size_t>(id.guidLength > 0 ? id.guidLength : 0));
  rc = tbInsert(handle, fresh);
  if (rc == TB_OK) return 0;
  if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kExtAttrs);
  return SpaceResult(rc);
}

bool HasExtRow(TableHandle* handle, int kind, const char* nodeName, int32_t* value) {
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_EXT_ATTR_COLUMNS] = {};
  row[0] = Int32(kind);
  row[1] = Text(nodeName);
  if (tbFetch(handle, row, buffer, sizeof buffer) != TB_OK) return false;
  if (value != nullptr) *value = tbIntColumn(row[2], 0);
  return true;
}

// Raises the node's use count in the open-node list, under the mutex: 0, or
// 13 without memory.
int NoteOpen(admVars* vars, const char* nodeName) {
  for (AdmOpenNodeEntry* e = vars->openNodes; e != nullptr; e = e->next) {
    if (std::strcmp(e->name, nodeName) != 0) continue;
    ++e->useCount;
    return 0;
  }
  auto* entry = static_cast<AdmOpenNodeEntry*>(PK_ALLOC(sizeof(AdmOpenNodeEntry)));
  if (entry == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "open node entry", static_cast<int>(sizeof(AdmOpenNodeEntry)));
    return 13;
  }
  std::memset(static_cast<void*>(entry), 0, sizeof *entry);
  std::snprintf(entry->name, sizeof entry->name, "%s", nodeName);
  entry->useCount = 1;
  entry->next = vars->openNodes;
  vars->openNodes = entry;
  return 0;
}

// Sets the sign-on columns 29 to 33 from the sign-on record, or makes them
// null.
void SetClientLevel(ColumnVector* row, const SignOnExtInfo* ext) {
  if (ext != nullptr && ext->version > 0) {
    row[NC_VERSION] = Int16(ext->version);
    row[NC_RELEASE] = Int16(ext->release);
    row[NC_LEVEL] = Int16(ext->level);
    row[NC_SUBLEVEL] = Int16(ext->sublevel);
    row[NC_OSLEVEL] = Bytes(ext->text1, ext->text1Length < SM_EXT_TEXT1_SIZE ? ext->text1Length : SM_EXT_TEXT1_SIZE - 1);
  } else {
    for (int c = NC_VERSION; c <= NC_OSLEVEL; ++c) row[c] = ColumnVector{};
  }
}

}  // namespace

// ===========================================================================
// Opening and closing a node
// ===========================================================================

int admOpenNode(const char* nodeName, const char* platform, int32_t* nodeId, char* platformOut, char* password,
                int* passwordLength, int* expired, NodeAttributes* attributes, PackedDate* lastAccess,
                SignOnExtInfo* ext, int32_t* fileAggregation, HiLo64* aggregateSize, int32_t* keepMountPoint,
                int32_t* maxNumMP, int32_t* deltaStored) {
  if (attributes == nullptr || nodeName == nullptr) return 14;
  std::memset(attributes, 0, sizeof *attributes);
  admVars* vars = admGetVars();
  if (vars == nullptr) return 14;
  PackedDate now;
  LocalDate(&now);
  const char* reported = platform != nullptr ? platform : "";

  TxnPair txn;
  if (BeginPair(&txn) != 0) return 14;
  auto fail = [&](int rc) {
    txn.AbortBoth();
    return rc;
  };
  if (AdmLockNode(txn.lock, nodeName, sixLock) != 0) return fail(14);
  NodeRowEdit nodes;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  // The lock transaction holds the node's lock; the row changes in the
  // update transaction.
  int rc = TakeNodeRow(txn.work, nodeName, noLock, &nodes, row, buffer);
  if (rc != 0) return fail(rc);

  if (lastAccess != nullptr) *lastAccess = DateOfColumn(row[NC_LASTACCESS]);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  row[NC_LASTACCESS] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  int32_t type = tbIntColumn(row[NC_TYPE], 0);
  bool nas = type == ADM_NODETYPE_NAS;
  size_t reportedLength = strnlen(reported, ADM_PLATFORM_SIZE - 1);
  if (!nas) {
    const ColumnVector& stored = row[NC_PLATFORM];
    bool unknown = stored.type == TB_COL_STRING && stored.value == 2 && stored.pointer != nullptr &&
                   std::memcmp(stored.pointer, "??", 2) == 0 && std::strcmp(reported, "??") != 0;
    if (IsNull(stored) || unknown) row[NC_PLATFORM] = Bytes(reported, reportedLength);
  }
  if (IsNull(row[NC_AGGREGATION])) row[NC_AGGREGATION] = Int8(1);
  uint64_t aggregateBytes = 0;
  if (!nas) {
    if (IsNull(row[NC_AGGRSIZE])) {
      row[NC_AGGRSIZE] = Int32(ADM_AGGREGATE_KB_DEFAULT);
      aggregateBytes = static_cast<uint64_t>(ADM_AGGREGATE_KB_DEFAULT) * 1024;
    } else {
      aggregateBytes = static_cast<uint64_t>(static_cast<uint32_t>(tbIntColumn(row[NC_AGGRSIZE], 0))) * 1024;
    }
  }
  char storedPlatform[ADM_PLATFORM_SIZE];
  if (CopyColumn(row[NC_PLATFORM], storedPlatform, sizeof storedPlatform, NC_PLATFORM, nullptr) != 0)
    return fail(14);
  if (platformOut != nullptr) std::memcpy(platformOut, storedPlatform, sizeof storedPlatform);
  rc = PutNodeRow(&nodes, row);
  if (rc != 0) return fail(rc);
  if (ext != nullptr) {
    rc = RecordNetworkIdentity(txn.work, nodeName, ext);
    if (rc != 0) return fail(rc);
  }
  // The row's texts stay in `buffer`: the end of the update transaction does
  // not touch them.
  tmTxnDesc* work = txn.work;
  txn.work = nullptr;
  rc = EndOwnTxn(work);
  if (rc != 0) return fail(rc);
  if (tbIntColumn(row[NC_LOCKED], 0) == 1) return fail(3);

  int32_t id = tbIntColumn(row[NC_ID], 0);
  if (nodeId != nullptr) *nodeId = id;
  attributes->archiveDelete = tbIntColumn(row[NC_ARCHDEL], 0) == 1 ? 1 : 0;
  bool aggregation = tbIntColumn(row[NC_AGGREGATION], 0) == 1;
  if (fileAggregation != nullptr) *fileAggregation = aggregation ? 1 : 0;
  if (aggregateSize != nullptr) {
    uint64_t size = aggregation ? aggregateBytes : 0;
    aggregateSize->hi = static_cast<uint32_t>(size >> 32);
    aggregateSize->lo = static_cast<uint32_t>(size);
  }
  attributes->backupDelete = tbIntColumn(row[NC_BACKDEL], 0) == 1 ? 1 : 0;
  int32_t compression = tbIntColumn(row[NC_COMPRESSION], 0);
  attributes->compressionForced = compression == 2 ? 1 : 0;
  attributes->compressionByClient = compression != 1 && compression != 2 ? 1 : 0;
  if (ext != nullptr) {
    char cancelled[kCancelledSize];
    if (CopyColumn(row[NC_CANCELLED], cancelled, sizeof cancelled, NC_CANCELLED, nullptr) != 0) return fail(14);
    ext->flags = row[NC_CANCELLED].type == TB_COL_STRING && IsInCommaList(cancelled, TagOf(ext)) ? 1 : 0;
  }
  NodeAttributes full{};
  if (FillNodeAttrs(row, now, &full) != 0) return fail(14);
  attributes->serverType = full.serverType;
  std::memcpy(attributes->serverKey, full.serverKey, sizeof full.serverKey);
  attributes->serverKeyLength = full.serverKeyLength;
  attributes->nodeKind = full.nodeKind;
  attributes->validateProtocol = full.validateProtocol;
  pkWipe(full.serverKey, sizeof full.serverKey);
  if (maxNumMP != nullptr) *maxNumMP = IsNull(row[NC_MAXNUMMP]) ? -1 : tbIntColumn(row[NC_MAXNUMMP], 0);
  if (deltaStored != nullptr) *deltaStored = full.deltaStored;

  int32_t rename = tbIntColumn(row[NC_AUTORENAME], 1);
  attributes->autoFsRename = IsNull(row[NC_AUTORENAME]) ? 2 : rename == 0 ? 3 : rename == 2 ? 1 : 2;
  if (attributes->autoFsRename == 3 && imFSToConvert(txn.lock, id) == 0) attributes->autoFsRename = 2;

  TableHandle* ext_attrs = nullptr;
  if (OpenTable(txn.lock, kExtAttrs, &ext_attrs) != 0) return fail(14);
  // The settings are read under the mutex; the table reads are made
  // without it: in the storage agent a read may open a new session to the
  // database server, which reads the server's name under the same mutex.
  pkAcquireMutex(&vars->mutex);
  const int32_t authentication = vars->authentication;
  int32_t period = vars->passExpiration;
  pkReleaseMutex(&vars->mutex);
  if (expired != nullptr) {
    *expired = 0;
    if (authentication == 1) {
      PackedDate set = DateOfColumn(row[NC_PWSET]);
      if (set.year == DATE_NONE_YEAR) {
        *expired = 1;
      } else {
        HasExtRow(ext_attrs, ADM_EXT_NODE_PASSEXP, nodeName, &period);
        if (period != -1 && CmpDate(IncrDate(set, period), now) <= 0) *expired = 1;
      }
    }
  }
  int length = 0;
  char clear[ADM_PASSWORD_SIZE] = {};
  rc = ReadPassword(row, clear, &length);
  if (rc != 0) {
    pkWipe(clear, sizeof clear);
    return fail(14);
  }
  if (password != nullptr) std::memcpy(password, clear, static_cast<size_t>(length) + 1);
  if (passwordLength != nullptr) *passwordLength = length;
  pkWipe(clear, sizeof clear);
  if (keepMountPoint != nullptr) *keepMountPoint = HasExtRow(ext_attrs, ADM_EXT_NODE_KEEPMP, nodeName, nullptr) ? 1 : 0;
  pkAcquireMutex(&vars->mutex);
  rc = NoteOpen(vars, nodeName);
  pkReleaseMutex(&vars->mutex);
  if (rc != 0) {
    if (password != nullptr) pkWipe(password, ADM_PASSWORD_SIZE);
    return fail(rc);
  }
  tmTxnDesc* lock = txn.lock;
  txn.lock = nullptr;
  return EndOwnTxn(lock);
}

void admCloseNode(const char* nodeName) {
  admVars* vars = admGetVars();
  if (vars == nullptr || nodeName == nullptr) return;
  pkAcquireMutex(&vars->mutex);
  for (AdmOpenNodeEntry** link = &vars->openNodes; *link != nullptr; link = &(*link)->next) {
    AdmOpenNodeEntry* entry = *link;
    if (std::strcmp(entry->name, nodeName) != 0) continue;
    if (--entry->useCount <= 0) {
      *link = entry->next;
      PK_FREE(entry);
    }
    break;
  }
  pkReleaseMutex(&vars->mutex);
}

int admOpenNodeUseCount(const char* nodeName) {
  admVars* vars = admGetVars();
  if (vars == nullptr || nodeName == nullptr) return 0;
  pkAcquireMutex(&vars->mutex);
  int count = 0;
  for (AdmOpenNodeEntry* e = vars->openNodes; e != nullptr; e = e->next)
    if (std::strcmp(e->name, nodeName) == 0) count = e->useCount;
  pkReleaseMutex(&vars->mutex);
  return count;
}

// ===========================================================================
// Sign-on outcome
// ===========================================================================

int admUpdateNodeSignOn(const char* nodeName, const char* platform, const SignOnExtInfo* ext, int success,
                        int report) {
  admVars* vars = admGetVars();
  if (vars == nullptr || nodeName == nullptr) return 14;

  tmTxnDesc* transaction = nullptr;
  if (BeginOwnTxn(&transaction, "Error beginning ADM transaction.~") != 0) return 14;
  auto fail = [&](int rc) {
    tmAbort(transaction);
    return rc;
  };
  int16_t limit = adm::StoredInvalidPwLimit(transaction);
  if (limit == 0 && !success) {
    EndOwnTxn(transaction);
    return 0;
  }
  NodeRowEdit nodes;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = TakeNodeRow(transaction, nodeName, xLock, &nodes, row, buffer);
  if (rc != 0) return fail(rc);
  bool nas = tbIntColumn(row[NC_TYPE], 0) == ADM_NODETYPE_NAS;
  char work[kCancelledSize];
  if (success) {
    const char* reported = platform != nullptr ? platform : "";
    if (!nas) row[NC_PLATFORM] = Bytes(reported, strnlen(reported, ADM_PLATFORM_SIZE - 1));
    if (ext != nullptr) {
      RemoveCannedSess(row, NC_CANCELLED, TagOf(ext), work);
      if (!nas || ext->version <= 0) SetClientLevel(row, ext);
    } else {
      SetClientLevel(row, nullptr);
    }
  }
  int32_t count = 0;
  bool lockedNow = false;
  if (limit != 0) {
    if (!success) {
      count = IsNull(row[NC_INVALID_COUNT]) ? 1 : tbIntColumn(row[NC_INVALID_COUNT], 0) + 1;
      if (count >= limit) {
        lockedNow = tbIntColumn(row[NC_LOCKED], 0) != 1;
        row[NC_LOCKED] = Int16(1);
      }
    }
    row[NC_INVALID_COUNT] = Int16(count);
  }
  rc = PutNodeRow(&nodes, row);
  if (rc != 0) return fail(rc);
  rc = EndOwnTxn(transaction);
  if (rc != 0) return rc;
  if (!success && report) {
    outMsgf(2177, nodeName, static_cast<int>(count), static_cast<int>(limit));
    if (lockedNow) {
      outMsgf(2178, nodeName, static_cast<int>(limit));
      return 3;
    }
  }
  return 0;
}

int admNodeSignOnLocked(const char* nodeName) {
  if (admGetVars() == nullptr || nodeName == nullptr) return 14;
  tmTxnDesc* transaction = nullptr;
  if (BeginOwnTxn(&transaction, "Error beginning ADM transaction.~") != 0) return 14;
  NodeRowEdit nodes;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = TakeNodeRow(transaction, nodeName, noLock, &nodes, row, buffer);
  bool locked = rc == 0 && tbIntColumn(row[NC_LOCKED], 0) == 1;
  tmAbort(transaction);
  if (rc != 0 && rc != 1) return 14;
  return locked ? 1 : 0;
}

// ===========================================================================
// Passwords
// ===========================================================================

int admSetNodePw(tmTxnDesc* transaction, const char* nodeName, const char* password, int length) {
  if (transaction == nullptr || nodeName == nullptr || password == nullptr) return 14;
  if (length < 0 || length > ADM_PASSWORD_SIZE - 1) return 7;
  char clear[ADM_PASSWORD_SIZE] = {};
  std::memcpy(clear, password, static_cast<size_t>(length));
  int valid = static_cast<int>(strnlen(clear, sizeof clear)) == length && AdmIsValidPassword(clear);
  auto done = [&](int rc) {
    pkWipe(clear, sizeof clear);
    return rc;
  };
  if (!valid) return done(7);
  NodeRowEdit nodes;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = TakeNodeRow(transaction, nodeName, xixLock, &nodes, row, buffer);
  if (rc != 0) return done(rc);
  unsigned char cipher[ADM_PASSWORD_SIZE] = {};
  if (AdmEncryptPassword(static_cast<uint32_t>(tbIntColumn(row[NC_ID], 0)),
                         reinterpret_cast<const unsigned char*>(clear), length, 0, cipher) != 0)
    return done(14);
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  row[NC_PASSWORD] = Bytes(cipher, static_cast<size_t>(length));
  row[NC_PWSET] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  row[NC_PW_ENCIPHERED] = Int8(1);
  row[NC_PW_ORIGIN] = Int8(0);
  row[NC_INVALID_COUNT] = Int16(0);
  rc = PutNodeRow(&nodes, row);
  pkWipe(cipher, sizeof cipher);
  return done(rc);
}

int admGetNodePw(tmTxnDesc* transaction, const char* nodeName, int nameLength, char* password) {
  if (nodeName == nullptr || password == nullptr || nameLength <= 0 || nameLength > ADM_NODE_NAME_MAX) return 14;
  password[0] = '\0';
  char name[ADM_NODE_NAME_MAX + 1] = {};
  std::memcpy(name, nodeName, static_cast<size_t>(nameLength));
  if (AdmLockNode(transaction, name, isLock) != 0) return 14;
  TableHandle* nodes = nullptr;
  if (OpenTable(transaction, kNodes, &nodes) != 0) return 14;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  KeyRow(row, ADM_NODE_COLUMNS, name);
  int rc = tbFetch(nodes, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc == TB_LOG_FULL) return 11;
  if (rc != TB_OK) {
    outMsgf(104, __FILE__, __LINE__, rc, kNodes);
    return 14;
  }
  int length = 0;
  rc = ReadPassword(row, password, &length);
  pkWipe(buffer, sizeof buffer);
  return rc;
}

// ===========================================================================
// Cancelled sessions
// ===========================================================================

int admSetNodeSessCanceled(tmTxnDesc* transaction, const char* nodeName, const char* sessionTag) {
  if (transaction == nullptr || nodeName == nullptr) return 14;
  const char* tag = sessionTag != nullptr && sessionTag[0] != '\0' ? sessionTag : "@";
  if (AdmLockNode(transaction, nodeName, xLock) != 0) return 14;
  TableHandle* nodes = nullptr;
  if (OpenTable(transaction, kNodes, &nodes) != 0) return 14;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  KeyRow(row, ADM_NODE_COLUMNS, nodeName);
  int rc = tbFetch(nodes, row, buffer, sizeof buffer);
  // The transaction is the caller's: a failure is answered, and the caller
  // ends or aborts its transaction.
  if (rc != TB_OK) {
    if (rc == TB_NOT_FOUND) return 1;
    if (rc == TB_LOG_FULL) return 11;
    outMsgf(106, __FILE__, __LINE__, rc, kNodes);
    return 14;
  }
  char list[kCancelledSize + SM_EXT_TEXT_SIZE + 1];
  if (CopyColumn(row[NC_CANCELLED], list, kCancelledSize, NC_CANCELLED, nullptr) != 0) return 14;
  if (IsInCommaList(list, tag)) return 0;
  size_t listLength = std::strlen(list);
  size_t tagLength = std::strlen(tag);
  if (listLength + 1 + tagLength > static_cast<size_t>(ADM_CANCELLED_LIST_MAX)) return 0;
  std::snprintf(list + listLength, sizeof list - listLength, "%s%s", listLength > 0 ? "," : "", tag);
  row[NC_CANCELLED] = Text(list);
  rc = tbUpdate(nodes, row, NC_CANCELLED);
  if (rc == TB_OK) return 0;
  if (rc == TB_LOG_FULL) outMsgf(130);
  else if (rc == TB_DB_FULL) outMsgf(131);
  else outMsgf(103, __FILE__, __LINE__, rc, kNodes);
  return SpaceResult(rc);
}

int RemoveCannedSess(ColumnVector* row, int column, const char* tag, char* work) {
  ColumnVector& c = row[column];
  if (c.type != TB_COL_STRING) {
    c = ColumnVector{};
    return 27;
  }
  if (c.pointer == nullptr || c.value > static_cast<uint32_t>(ADM_CANCELLED_LIST_MAX)) return 27;
  const char* list = static_cast<const char*>(c.pointer);
  size_t length = c.value;
  size_t tagLength = std::strlen(tag);
  size_t out = 0;
  bool changed = false;
  size_t start = 0;
  while (start <= length) {
    size_t end = start;
    while (end < length && list[end] != ',') ++end;
    size_t entryLength = end - start;
    if (entryLength == tagLength && std::memcmp(list + start, tag, tagLength) == 0) {
      changed = true;
    } else if (entryLength > 0 || end < length) {
      if (out > 0) work[out++] = ',';
      std::memcpy(work + out, list + start, entryLength);
      out += entryLength;
    }
    start = end + 1;
  }
  if (!changed) return 27;
  work[out] = '\0';
  c = out > 0 ? Bytes(work, out) : ColumnVector{};
  return 0;
}

// ===========================================================================
// Accounting, platform, open registration
// ===========================================================================

void admSetNodeAcnt(const char* nodeName, const char* commMethod, HiLo64 bytesReceived, HiLo64 bytesSent,
                    int32_t duration, int32_t idleWait, int32_t commWait, int32_t mediaWait, HiLo64 aggregateSize,
                    int32_t logicalFiles, int32_t physicalFiles, HiLo64 bytesStored) {
  if (nodeName == nullptr) return;
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK || transaction == nullptr) return;
  auto fail = [&] { tmAbort(transaction); };
  NodeRowEdit nodes;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  if (TakeNodeRow(transaction, nodeName, xixLock, &nodes, row, buffer) != 0) return fail();
  if (tbIntColumn(row[NC_TYPE], 0) != ADM_NODETYPE_NAS) {
    const char* method = commMethod != nullptr ? commMethod : "";
    row[NC_COMMMETHOD] = Bytes(method, strnlen(method, 8));
    row[NC_BYTES_RECEIVED] = Int64(bytesReceived);
    row[NC_BYTES_SENT] = Int64(bytesSent);
    row[NC_DURATION] = Int32(duration);
    row[NC_IDLEWAIT] = Int32(idleWait);
    row[NC_COMMWAIT] = Int32(commWait);
    row[NC_MEDIAWAIT] = Int32(mediaWait);
    uint64_t size = (static_cast<uint64_t>(aggregateSize.hi) << 32) | aggregateSize.lo;
    if (size > 0) row[NC_AGGRSIZE] = Int32(static_cast<int32_t>((size - size / 10) / 1024));
    if (physicalFiles > 0) {
      row[NC_LOGICAL_FILES] = Int32(logicalFiles);
      row[NC_PHYSICAL_FILES] = Int32(physicalFiles);
      row[NC_BYTES_STORED] = Int64(bytesStored);
    }
  }
  if (PutNodeRow(&nodes, row) != 0) return fail();
  EndOwnTxn(transaction);
}

int admCheckNodePlatform(const char* nodeName, const char* platform, int setFlag) {
  if (nodeName == nullptr || platform == nullptr) return 14;
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK || transaction == nullptr) return 13;
  auto fail = [&](int rc) {
    tmAbort(transaction);
    return rc;
  };
  if (AdmLockNode(transaction, nodeName, xixLock) != 0) return fail(10);
  TableHandle* nodes = nullptr;
  if (OpenTable(transaction, kNodes, &nodes) != 0) return fail(14);
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  KeyRow(row, ADM_NODE_COLUMNS, nodeName);
  int rc = tbFetch(nodes, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return fail(1);
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kNodes);
    return fail(SpaceResult(rc));
  }
  size_t length = strnlen(platform, ADM_PLATFORM_SIZE - 1);
  const ColumnVector& stored = row[NC_PLATFORM];
  if (stored.type == TB_COL_STRING && stored.value > 0) {
    bool same = stored.value == length && std::memcmp(stored.pointer, platform, length) == 0;
    if (!same) return fail(17);
  } else if (setFlag) {
    row[NC_PLATFORM] = Bytes(platform, length);
    rc = tbUpdate(nodes, row, NC_PLATFORM);
    if (rc != TB_OK) {
      if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(103, __FILE__, __LINE__, rc, kNodes);
      return fail(SpaceResult(rc));
    }
  }
  return EndOwnTxn(transaction);
}

int admSelfRegisterNode(tmTxnDesc* transaction, const char* nodeName, const char* password, int length,
                        const char* contact, int contactLength, int convState, SignOnExtInfo* ext, int kind) {
  if (nodeName == nullptr) return 6;
  char name[ADM_NODE_NAME_MAX + 2] = {};
  if (strnlen(nodeName, ADM_NODE_NAME_MAX + 1) > static_cast<size_t>(ADM_NODE_NAME_MAX)) return 6;
  std::snprintf(name, sizeof name, "%s", nodeName);
  StrUpper(name);
  if (name[0] == '\0' || IsAlphaNumericStr(name) == 0 || std::strcmp(name, "NONE") == 0) return 6;
  if (password == nullptr || length < 0 || length > ADM_PASSWORD_SIZE - 1) return 7;
  char clear[ADM_PASSWORD_SIZE] = {};
  std::memcpy(clear, password, static_cast<size_t>(length));
  StrUpper(clear);
  if (static_cast<int>(std::strlen(clear)) != length || !AdmIsValidPassword(clear)) {
    pkWipe(clear, sizeof clear);
    return 7;
  }
  char text[256] = {};
  if (contact != nullptr && contactLength > 0)
    std::memcpy(text, contact, static_cast<size_t>(contactLength < 255 ? contactLength : 255));
  int32_t id = 0;
  int rc = AdmCreateNodeEntry(transaction, name, clear, "STANDARD", text, 0, 1, 0, 0, "OPEN_REGISTRATION",
                              convState, 0, ext, nullptr, 1, nullptr, kind == 4 ? 3 : 1, kind == 4 ? 4 : 0,
                              nullptr, 0, 0, 1, &id, 1, 0);
  pkWipe(clear, sizeof clear);
  return rc;
}

int GUIDRowChanged(const char* nodeName, const SignOnExtInfo* ext, const char* name, int nameLength,
                   const char* address, int addressLength, const unsigned char* guid, int guidLength) {
  NetworkIdentity id = IdentityOf(ext);
  bool nameChanged = nameLength != id.nameLength || std::memcmp(name, id.name, static_cast<size_t>(nameLength)) != 0;
  bool addressChanged =
      addressLength != id.addressLength || std::memcmp(address, id.address, static_cast<size_t>(addressLength)) != 0;
  bool guidChanged = guidLength != id.guidLength || std::memcmp(guid, id.guid, static_cast<size_t>(guidLength)) != 0;
  if (!nameChanged && !addressChanged && !guidChanged) return 0;
  char text[1024] = {};
  size_t used = 0;
  auto append = [&](int number, const char* before, const char* after) {
    char part[OUT_MAX_MESSAGE + 1];
    outFmtMsgf(part, number, before, after);
    size_t partLength = std::strlen(part);
    if (used > 0 && used + 2 < sizeof text) {
      std::memcpy(text + used, ", ", 2);
      used += 2;
    }
    if (used + partLength >= sizeof text) partLength = sizeof text - 1 - used;
    std::memcpy(text + used, part, partLength);
    used += partLength;
    text[used] = '\0';
  };
  char oldText[SM_EXT_TEXT_SIZE], newText[SM_EXT_TEXT_SIZE];
  if (nameChanged) {
    std::snprintf(oldText, sizeof oldText, "%.*s", nameLength, name);
    std::snprintf(newText, sizeof newText, "%.*s", id.nameLength, id.name);
    append(23022, oldText, newText);
  }
  if (addressChanged) {
    std::snprintf(oldText, sizeof oldText, "%.*s", addressLength, address);
    std::snprintf(newText, sizeof newText, "%.*s", id.addressLength, id.address);
    append(23024, oldText, newText);
  }
  if (guidChanged) {
    char oldGuid[3 * ADM_GUID_MAX + 1], newGuid[3 * ADM_GUID_MAX + 1];
    FormatGUID(guid, guidLength, oldGuid);
    FormatGUID(id.guid, id.guidLength, newGuid);
    append(23025, oldGuid, newGuid);
  }
  outMsgf(1639, nodeName, text);
  return 1;
}
