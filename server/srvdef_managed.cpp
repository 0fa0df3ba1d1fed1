// Server definitions and server groups as a configuration manager sends
// them and a managed server stores them: the senders of the manager's side,
// the removal of the local or earlier received copy and the storing of the
// received one on the managed side, and the removal of managed copies that
// leave the profiles. Also the move of server definitions kept in the old
// layout (node rows of node type 3) into the server definition tables. See
// server/README.md, "Server definitions from a configuration manager".
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/defverbs.h"
#include "server/srvdef_cmds.h"
#include "server/srvdef_int.h"
#include "server/srvroute.h"
#include "contract/sm_desc.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"

namespace {

constexpr const char* kConnect = "Server.Connect";
constexpr const char* kInfo = "Server.Connect.Info";
constexpr const char* kNodes = "Nodes";
constexpr const char* kServerInfo = "Server.Information";
constexpr int kConnectColumns = 28;
constexpr int kInfoColumns = 27;
constexpr int kNodeColumns = 48;
constexpr int kServerInfoColumns = 8;
constexpr int kPasswordMax = 64;

// Column indexes (0-based) of the two rows of a definition.
constexpr int C_NAME = 0, C_METHOD = 1, C_HLA = 2, C_LLA = 3, C_PASSWORD = 4, C_PASSWORD_DATE = 5,
              C_INVALID = 6, C_REG_ADMIN = 7, C_REG_DATE = 8, C_UPD_ADMIN = 9, C_UPD_DATE = 10, C_URL = 11,
              C_DESCRIPTION = 12, C_PLATFORM = 13, C_COMPRESSION = 16, C_VERSION = 18;
constexpr int I_REPLACE = 21;

bool IsText(const ColumnVector& c) { return c.type == TB_COL_STRING && c.pointer != nullptr && c.value > 0; }

// A text column into a field of `size` bytes: false when it does not fit
// (nothing is cut).
bool CopyColumn(const ColumnVector& c, char* target, size_t size) {
  target[0] = '\0';
  if (!IsText(c)) return true;
  if (c.value >= size) return false;
  std::memcpy(target, c.pointer, c.value);
  target[c.value] = '\0';
  return true;
}

PackedDate DateOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value != PACKED_DATE_LENGTH) return DATE_NONE;
  return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
}
bool IsNoDate(PackedDate d) { return std::memcmp(&d, &DATE_NONE, sizeof d) == 0; }

// The failure of a table change: 11 log full, 12 database full (after
// messages 130 and 131), else `diagnostic` and 14.
int ChangeFailed(int rc, int diagnostic, const char* table) {
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return 11;
  }
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return 12;
  }
  outMsgf(diagnostic, __FILE__, __LINE__, rc, table);
  return 14;
}

int Open(tmTxnDesc* t, const char* table, TableHandle** h) {
  int rc = tbOpen(t, table, h);
  if (rc == TB_OK) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return 14;
}

// Fetches the row keyed by `name` into `row`: 0 found, 1 none, 14.
int FetchByName(TableHandle* h, const char* table, const char* name, ColumnVector* row, char* buffer) {
  row[0] = tbStringColumn(name);
  int rc = tbFetch(h, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return 1;
  outMsgf(106, __FILE__, __LINE__, rc, table);
  return 14;
}

// Enciphers (`direction` 0) or deciphers (1) a password under the key of
// `keyName`: 0, or -1.
int Cipher(const char* keyName, const unsigned char* in, int length, int direction, unsigned char* out) {
  uint32_t key = 0;
  if (AdmServerGetEncryptionKey(keyName, &key) != 0) return -1;
  return AdmEncryptPassword(key, in, length, direction, out) == 0 ? 0 : -1;
}

// The stored password of a definition's column, deciphered into `clear`
// (kPasswordMax + 1 bytes; empty when none): 0, or 14.
int StoredPassword(const char* name, const ColumnVector& c, char* clear) {
  clear[0] = '\0';
  if (!IsText(c)) return 0;
  if (c.value > static_cast<uint32_t>(kPasswordMax) ||
      Cipher(name, static_cast<const unsigned char*>(c.pointer), static_cast<int>(c.value), 1,
             reinterpret_cast<unsigned char*>(clear)) != 0) {
    pkWipe(clear, kPasswordMax + 1);
    OUT_DIAG("Error decrypting password.~");
    return 14;
  }
  clear[c.value] = '\0';
  return 0;
}

}  // namespace

// ===========================================================================
// Sending (configuration manager)
// ===========================================================================

int admSendServerObject(const char* serverName, SessionDescriptor* session) {
  if (serverName == nullptr) return 14;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return 13;
  }
  if (AdmLockServer(t, serverName, sLock) != 0) {
    OUT_DIAG("Unable to send server %s to managed server--lock conflict detected.~", serverName);
    tmAbort(t);
    return 10;
  }
  TableHandle* h = nullptr;
  if (Open(t, kConnect, &h) != 0) {
    tmAbort(t);
    return 14;
  }
  ColumnVector conn[kConnectColumns] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FetchByName(h, kConnect, serverName, conn, buffer);
  if (rc != 0) {
    if (rc == 1) OUT_DIAG("Server %s not found.~", serverName);
    tmAbort(t);
    return 14;
  }
  admServerObject object{};
  bool fits = CopyColumn(conn[C_NAME], object.name, sizeof object.name) &&
              CopyColumn(conn[C_METHOD], object.commMethod, sizeof object.commMethod) &&
              CopyColumn(conn[C_HLA], object.hlAddress, sizeof object.hlAddress) &&
              CopyColumn(conn[C_LLA], object.llAddress, sizeof object.llAddress) &&
              CopyColumn(conn[C_URL], object.url, sizeof object.url) &&
              CopyColumn(conn[C_DESCRIPTION], object.description, sizeof object.description);
  rc = fits ? StoredPassword(object.name, conn[C_PASSWORD], object.password) : 14;
  pkWipe(buffer, sizeof buffer);
  tmEnd(t);
  if (!fits) OUT_DIAG("The definition of server %s does not fit the definition verb.~", serverName);
  if (rc != 0) return 14;
  TRACE(TR_CC, "Sending information for server %s.\n", object.name);
  rc = smSendServer(session, object);
  pkWipe(object.password, sizeof object.password);
  if (rc != 0) {
    OUT_DIAG("Error sending information for server %s to managed server.~", serverName);
    return 14;
  }
  return 0;
}

int admSendSrvGroupObject(const char* groupName, SessionDescriptor* session) {
  if (groupName == nullptr) return 14;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    outMsgf(108, __FILE__, __LINE__, 3, SG_GROUP_TABLE);
    return 13;
  }
  auto fail = [&]() {
    tmAbort(t);
    return 14;
  };
  TableHandle* groups = nullptr;
  if (Open(t, SG_GROUP_TABLE, &groups) != 0) return fail();
  ColumnVector row[SG_GROUP_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FetchByName(groups, SG_GROUP_TABLE, groupName, row, buffer);
  if (rc != 0) {
    if (rc == 1) outMsgf(1711, groupName);
    return fail();
  }
  SmSrvGroupDef def{};
  if (!CopyColumn(row[SG_G_NAME], def.name, sizeof def.name) ||
      !CopyColumn(row[SG_G_DESCRIPTION], def.description, sizeof def.description)) {
    OUT_DIAG("The definition of server group %s does not fit the definition verb.~", groupName);
    return fail();
  }
  // The members in key order, read before anything is sent.
  std::vector<std::string> members;
  TableHandle* h = nullptr;
  if (sgOpenTable(t, SG_MEMBER_TABLE, 0, &h) != TB_OK) return fail();
  if (h != nullptr) {
    ColumnVector key[SG_MEMBER_COLUMNS] = {};
    key[0] = tbStringColumn(def.name);
    if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, SG_MEMBER_TABLE);
      return fail();
    }
    ColumnVector m[SG_MEMBER_COLUMNS] = {};
    while ((rc = tbFetchNext(h, m, buffer, sizeof buffer)) == TB_OK)
      if (IsText(m[SG_M_MEMBER])) members.emplace_back(static_cast<const char*>(m[SG_M_MEMBER].pointer), m[SG_M_MEMBER].value);
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, SG_MEMBER_TABLE);
      return fail();
    }
  }
  TRACE(TR_CC, "Sending information for server group %s.\n", def.name);
  if (smSendSrvGroup(session, def) != 0) {
    OUT_DIAG("Error sending information for server group %s to managed server.~", def.name);
    return fail();
  }
  for (const std::string& member : members) {
    if (smSendSrvGroupMember(session, def.name, member.c_str()) != 0) {
      OUT_DIAG("Error sending information for member %s, server group %s to managed server.~", member.c_str(),
               def.name);
      return fail();
    }
  }
  tmEnd(t);
  return 0;
}

// ===========================================================================
// Removing and storing (managed server)
// ===========================================================================

int admDelServerObject(tmTxnDesc* t, const char* name, int mode, int* inUse, int* eventServer, int* replaceRefused,
                       admReplacedServerInfo* replaced) {
  if (inUse != nullptr) *inUse = 0;
  if (eventServer != nullptr) *eventServer = 0;
  if (replaceRefused != nullptr) *replaceRefused = 0;
  if (replaced != nullptr) {
    std::memset(replaced, 0, sizeof *replaced);
    replaced->version = replaced->release = replaced->level = replaced->sublevel = -1;
  }
  if (name == nullptr) return 14;
  if (mode < ADM_DEL_REPLACE_LOCAL || mode > ADM_DEL_DISCARD_QUIET) {
    OUT_DIAG("Invalid object deletion mode %d.~", mode);
    return 14;
  }
  const bool replacing = mode == ADM_DEL_REPLACE_LOCAL || mode == ADM_DEL_REPLACE_MANAGED;
  if (replacing) {
    // A group of the same name gives way to the received server.
    int rc = admDelSrvGroupObject(t, name, ADM_DEL_GROUP_FOR_SERVER, nullptr);
    if (rc != 0) return rc;
  }
  if (AdmLockServer(t, name, xLock) != 0) {
    OUT_DIAG("Unable to delete definition for server %s on managed server--lock conflict detected.~", name);
    return 10;
  }
  admServerDefinitionChanged(name);
  TableHandle* connect = nullptr;
  TableHandle* info = nullptr;
  if (Open(t, kConnect, &connect) != 0 || Open(t, kInfo, &info) != 0) return 14;
  ColumnVector conn[kConnectColumns] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FetchByName(connect, kConnect, name, conn, buffer);
  if (rc == 1) return 0;
  if (rc != 0) return 14;
  TRACE(TR_CC, "Deleting server %s in mode %d.\n", name, mode);
  if (!replacing) {
    int yes = 0;
    if (pvrIsServerInUse(nullptr, &yes, name) != 0) {
      OUT_DIAG("Error checking server in use for %s.~", name);
      return 14;
    }
    if (yes != 0 || admServerOpenCount(name) > 0) {
      if (inUse != nullptr) *inUse = 1;
      if (mode == ADM_DEL_DISCARD) outMsgf(3375, name);
      return 0;
    }
    // The event server is known by its name (the administration record's
    // event-server attribute).
    char event[ADM_CMD_NAME_SIZE + 1] = {};
    if (admGetEventServerName(event) == 0 && std::strcmp(event, name) == 0) {
      if (eventServer != nullptr) *eventServer = 1;
      if (mode == ADM_DEL_DISCARD) outMsgf(3376, name);
      return 0;
    }
  }
  if (mode == ADM_DEL_REPLACE_LOCAL) {
    ColumnVector inf[kInfoColumns] = {};
    char infoBuffer[TB_ROW_BUFFER_SIZE];
    rc = FetchByName(info, kInfo, name, inf, infoBuffer);
    if (rc == 14) return 14;
    if (rc == 1 || tbIntColumn(inf[I_REPLACE], 0) != 1) {
      if (replaceRefused != nullptr) *replaceRefused = 1;
      outMsgf(3377, name);
      return 0;
    }
  }
  if (replaced != nullptr) {
    if (StoredPassword(name, conn[C_PASSWORD], replaced->serverPassword) != 0) return 14;
    replaced->passwordSetTime = DateOf(conn[C_PASSWORD_DATE]);
    replaced->invalidSignOns = static_cast<int16_t>(tbIntColumn(conn[C_INVALID], 0));
    if (!CopyColumn(conn[C_REG_ADMIN], replaced->registeringAdmin, sizeof replaced->registeringAdmin))
      replaced->registeringAdmin[0] = '\0';
    replaced->registrationTime = DateOf(conn[C_REG_DATE]);
    if (!CopyColumn(conn[C_PLATFORM], replaced->platform, sizeof replaced->platform)) replaced->platform[0] = '\0';
    int16_t* levels[4] = {&replaced->version, &replaced->release, &replaced->level, &replaced->sublevel};
    for (int i = 0; i < 4; ++i) *levels[i] = static_cast<int16_t>(tbIntColumn(conn[C_VERSION + i], -1));
    replaced->present = 1;
  }
  pkWipe(buffer, sizeof buffer);
  ColumnVector key[kConnectColumns] = {};
  key[C_NAME] = tbStringColumn(name);
  char scratch[TB_ROW_BUFFER_SIZE];
  if ((rc = tbDelete(connect, key, scratch, sizeof scratch)) != TB_OK) return ChangeFailed(rc, 104, kConnect);
  if (!replacing) {
    rc = tbDelete(info, key, scratch, sizeof scratch);
    if (rc != TB_OK && rc != TB_NOT_FOUND) return ChangeFailed(rc, 104, kInfo);
  }
  pkWipe(scratch, sizeof scratch);
  if (mode == ADM_DEL_REPLACE_LOCAL) outMsgf(3372, name);
  else if (mode == ADM_DEL_DISCARD) outMsgf(3373, name);
  return 0;
}

int admAddServer(tmTxnDesc* t, const admServerObject* s, admReplacedServerInfo* replaced) {
  if (s == nullptr || s->name[0] == '\0') return 14;
  TRACE(TR_CC, "Adding server %s.\n", s->name);
  auto wiped = [&](int code) {
    if (replaced != nullptr) pkWipe(replaced->serverPassword, sizeof replaced->serverPassword);
    return code;
  };
  if (replaced == nullptr || replaced->present == 0) {
    ServerParsed p;
    p.name = s->name;
    p.commMethod = "TCPIP";
    p.hasCommMethod = s->commMethod[0] != '\0';
    p.hlAddress = s->hlAddress;
    p.hasHla = true;
    p.llAddress = s->llAddress;
    p.hasLla = true;
    if (s->password[0] != '\0') {
      p.serverPassword = s->password;
      p.hasServerPassword = true;
    }
    if (s->url[0] != '\0') {
      p.url = s->url;
      p.hasUrl = true;
    }
    if (s->description[0] != '\0') {
      p.description = s->description;
      p.hasDescription = true;
    }
    p.validateProtocol = 0;
    int rc = srvdef_int::SetConnRow(t, p, ADM_CONFIG_MANAGER_ADMIN, 1);
    if (rc != 0) OUT_DIAG("Error %d defining new server %s.~", rc, s->name);
    return wiped(rc);
  }
  // The information row of the replaced definition is still there: only
  // the connection row is written again.
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  unsigned char setBytes[PACKED_DATE_LENGTH];
  unsigned char regBytes[PACKED_DATE_LENGTH];
  unsigned char enciphered[kPasswordMax + 1] = {};
  ColumnVector conn[kConnectColumns] = {};
  conn[C_NAME] = tbStringColumn(s->name);
  if (s->commMethod[0] != '\0') conn[C_METHOD] = tbStringColumn(s->commMethod);
  conn[C_HLA] = tbStringColumn(s->hlAddress);
  conn[C_LLA] = tbStringColumn(s->llAddress);
  const size_t passwordLength = std::strlen(s->password);
  if (passwordLength > 0) {
    if (passwordLength > static_cast<size_t>(kPasswordMax) ||
        Cipher(s->name, reinterpret_cast<const unsigned char*>(s->password), static_cast<int>(passwordLength), 0,
               enciphered) != 0) {
      OUT_DIAG("Error decrypting password.~");
      return wiped(14);
    }
    conn[C_PASSWORD] = tbBytesColumn(enciphered, passwordLength);
    if (std::strcmp(s->password, replaced->serverPassword) == 0) {
      // The same password keeps its age and its count of failed sign-ons.
      if (!IsNoDate(replaced->passwordSetTime)) {
        DateToBytes(replaced->passwordSetTime, setBytes);
        conn[C_PASSWORD_DATE] = tbBytesColumn(setBytes, PACKED_DATE_LENGTH);
      }
      conn[C_INVALID] = tbInt16Column(replaced->invalidSignOns);
    } else {
      conn[C_PASSWORD_DATE] = tbBytesColumn(nowBytes, PACKED_DATE_LENGTH);
      conn[C_INVALID] = tbInt16Column(0);
    }
  }
  if (replaced->registeringAdmin[0] != '\0') conn[C_REG_ADMIN] = tbStringColumn(replaced->registeringAdmin);
  if (!IsNoDate(replaced->registrationTime)) {
    DateToBytes(replaced->registrationTime, regBytes);
    conn[C_REG_DATE] = tbBytesColumn(regBytes, PACKED_DATE_LENGTH);
  }
  conn[C_UPD_ADMIN] = tbStringColumn(ADM_CONFIG_MANAGER_ADMIN);
  conn[C_UPD_DATE] = tbBytesColumn(nowBytes, PACKED_DATE_LENGTH);
  if (s->url[0] != '\0') conn[C_URL] = tbStringColumn(s->url);
  if (s->description[0] != '\0') conn[C_DESCRIPTION] = tbStringColumn(s->description);
  if (replaced->platform[0] != '\0') conn[C_PLATFORM] = tbStringColumn(replaced->platform);
  conn[C_COMPRESSION] = tbInt16Column(1);
  const int16_t levels[4] = {replaced->version, replaced->release, replaced->level, replaced->sublevel};
  for (int i = 0; i < 4; ++i)
    if (levels[i] != -1) conn[C_VERSION + i] = tbInt16Column(levels[i]);
  TableHandle* h = nullptr;
  int rc = Open(t, kConnect, &h);
  if (rc == 0) {
    rc = tbInsert(h, conn);
    rc = rc == TB_OK ? 0 : ChangeFailed(rc, 102, kConnect);
  }
  pkWipe(enciphered, sizeof enciphered);
  return wiped(rc);
}

int admDelSrvGroupObject(tmTxnDesc* t, const char* name, int mode, int* nameConflict) {
  if (nameConflict != nullptr) *nameConflict = 0;
  if (name == nullptr) return 14;
  if (mode < ADM_DEL_REPLACE_LOCAL || mode > ADM_DEL_GROUP_FOR_SERVER) {
    OUT_DIAG("Invalid object deletion mode %d.~", mode);
    return 14;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  if (mode == ADM_DEL_REPLACE_LOCAL || mode == ADM_DEL_REPLACE_MANAGED) {
    if (AdmLockServer(t, name, sLock) != 0) {
      OUT_DIAG("Unable to check server %s on managed server--lock conflict detected.~", name);
      return 10;
    }
    TableHandle* connect = nullptr;
    if (Open(t, kConnect, &connect) != 0) return 14;
    ColumnVector conn[kConnectColumns] = {};
    int rc = FetchByName(connect, kConnect, name, conn, buffer);
    pkWipe(buffer, sizeof buffer);
    if (rc == 14) return 14;
    if (rc == 0) {
      // A server definition holds the name: the received group is not stored.
      if (nameConflict != nullptr) *nameConflict = 1;
      outMsgf(3371, name);
      return 0;
    }
  }
  TableHandle* groups = nullptr;
  if (sgOpenTable(t, SG_GROUP_TABLE, 0, &groups) != TB_OK || groups == nullptr) return 14;
  ColumnVector row[SG_GROUP_COLUMNS] = {};
  int rc = FetchByName(groups, SG_GROUP_TABLE, name, row, buffer);
  if (rc == 1) return 0;
  if (rc != 0) return 14;
  TRACE(TR_CC, "Deleting server group %s in mode %d.\n", name, mode);
  // The group's own member rows, read before any is deleted.
  TableHandle* members = nullptr;
  if (sgOpenTable(t, SG_MEMBER_TABLE, 0, &members) != TB_OK) return 14;
  if (members != nullptr) {
    std::vector<std::string> own;
    ColumnVector key[SG_MEMBER_COLUMNS] = {};
    key[0] = tbStringColumn(name);
    if (tbSearchBounds(members, key, 1, 0, key, 1, 0) != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, SG_MEMBER_TABLE);
      return 14;
    }
    ColumnVector m[SG_MEMBER_COLUMNS] = {};
    while ((rc = tbFetchNext(members, m, buffer, sizeof buffer)) == TB_OK)
      if (IsText(m[SG_M_MEMBER])) own.emplace_back(static_cast<const char*>(m[SG_M_MEMBER].pointer), m[SG_M_MEMBER].value);
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, SG_MEMBER_TABLE);
      return 14;
    }
    for (const std::string& member : own) {
      ColumnVector k[SG_MEMBER_COLUMNS] = {};
      k[0] = tbStringColumn(name);
      k[1] = tbBytesColumn(member.data(), member.size());
      rc = tbDelete(members, k, buffer, sizeof buffer);
      if (rc != TB_OK && rc != TB_NOT_FOUND) return ChangeFailed(rc, 104, SG_MEMBER_TABLE);
    }
    // A managed group that goes leaves the groups kept locally.
    if ((mode == ADM_DEL_DISCARD || mode == ADM_DEL_DISCARD_QUIET) && sgRemoveMemberEverywhere(t, name) != 0)
      return 14;
  }
  ColumnVector key[SG_GROUP_COLUMNS] = {};
  key[0] = tbStringColumn(name);
  if ((rc = tbDelete(groups, key, buffer, sizeof buffer)) != TB_OK) return ChangeFailed(rc, 104, SG_GROUP_TABLE);
  if (mode == ADM_DEL_REPLACE_LOCAL) outMsgf(3369, name);
  else if (mode == ADM_DEL_DISCARD) outMsgf(3370, name);
  else if (mode == ADM_DEL_GROUP_FOR_SERVER) outMsgf(3374, name, name);
  return 0;
}

namespace {

int InsertGroupRow(tmTxnDesc* t, const char* table, const char* first, const char* second, bool duplicateOk) {
  TableHandle* h = nullptr;
  int rc = sgOpenTable(t, table, 1, &h);
  if (rc != TB_OK || h == nullptr) return 14;
  PackedDate now;
  LocalDate(&now);
  unsigned char bytes[PACKED_DATE_LENGTH];
  DateToBytes(now, bytes);
  ColumnVector row[SG_GROUP_COLUMNS] = {};
  row[0] = tbStringColumn(first);
  if (second != nullptr && second[0] != '\0') row[1] = tbStringColumn(second);
  row[2] = tbBytesColumn(bytes, PACKED_DATE_LENGTH);
  row[3] = tbStringColumn(ADM_CONFIG_MANAGER_ADMIN);
  rc = tbInsert(h, row);
  if (rc == TB_OK || (rc == TB_DUPLICATE && duplicateOk)) return 0;
  return ChangeFailed(rc, 102, table);
}

}  // namespace

int admAddSrvGroup(tmTxnDesc* t, const char* name, const char* description) {
  if (name == nullptr || name[0] == '\0') return 14;
  TRACE(TR_CC, "Adding server group %s.\n", name);
  return InsertGroupRow(t, SG_GROUP_TABLE, name, description, false);
}

int admAddSrvGroupMember(tmTxnDesc* t, const char* group, const char* member) {
  if (group == nullptr || member == nullptr || group[0] == '\0' || member[0] == '\0') return 14;
  TRACE(TR_CC, "Adding member %s to server group %s.\n", member, group);
  return InsertGroupRow(t, SG_MEMBER_TABLE, group, member, true);
}

// ===========================================================================
// The move of old server definitions
// ===========================================================================

namespace {

// Old layout, 0-based: Nodes 0 name, 1 node id, 4 password, 5 its time, 25
// the password's cipher flag, 28 the node type; Server.Information 0 the
// node id, 1 and 2 the addresses, 3 the node name, 4 the grace period, 5 a
// flag.
constexpr int N_NAME = 0, N_ID = 1, N_PASSWORD = 4, N_PASSWORD_DATE = 5, N_CIPHERED = 25, N_TYPE = 28;
constexpr int kOldServerType = 3;

// One node row of an old server definition, kept apart from the scan.
struct OldServer {
  std::vector<ColumnVector> node;
  std::vector<std::string> texts;  // the bytes the text columns point to
};

OldServer Keep(const ColumnVector* row, int columns) {
  OldServer o;
  o.node.assign(row, row + columns);
  o.texts.resize(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    if (row[i].type != TB_COL_STRING) continue;
    o.texts[static_cast<size_t>(i)] =
        row[i].pointer != nullptr ? std::string(static_cast<const char*>(row[i].pointer), row[i].value) : "";
    o.node[static_cast<size_t>(i)] = tbBytesColumn(o.texts[static_cast<size_t>(i)].data(), row[i].value);
  }
  return o;
}

// The column when present, else null.
ColumnVector Take(const ColumnVector& c) { return c.type == TB_COL_NULL ? ColumnVector{} : c; }

}  // namespace

int AdmMigrateServerDefs() {
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  // One transaction: the old rows are read whole first, then the new rows
  // written and the old ones deleted, so that the scan never meets a row
  // this move changed and no second transaction of the thread waits on it.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    outMsgf(108, __FILE__, __LINE__, 3, kNodes);
    return 14;
  }
  TableHandle* nodes = nullptr;
  TableHandle* serverInfo = nullptr;
  TableHandle* connect = nullptr;
  TableHandle* info = nullptr;
  if (Open(t, kNodes, &nodes) != 0 || Open(t, kServerInfo, &serverInfo) != 0 || Open(t, kConnect, &connect) != 0 ||
      Open(t, kInfo, &info) != 0) {
    tmAbort(t);
    return 14;
  }
  if (tbSearchBounds(nodes, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    tmAbort(t);
    return 4;
  }
  std::vector<OldServer> old;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kNodeColumns] = {};
    int rc = tbFetchNext(nodes, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, kNodes);
      pkWipe(buffer, sizeof buffer);
      tmAbort(t);
      return 4;
    }
    if (tbIntColumn(row[N_TYPE], -1) == kOldServerType) old.push_back(Keep(row, kNodeColumns));
  }
  pkWipe(buffer, sizeof buffer);
  auto wipeOld = [&]() {
    for (OldServer& o : old)
      for (std::string& s : o.texts) pkWipe(s.data(), s.size());
  };
  auto fail = [&](int code) {
    wipeOld();
    tmAbort(t);
    return code;
  };
  int moved = 0;
  for (OldServer& o : old) {
    const ColumnVector* n = o.node.data();
    const std::string name = o.texts[N_NAME];
    if (name.empty() || name.size() > static_cast<size_t>(kPasswordMax)) continue;
    const int32_t nodeId = tbIntColumn(n[N_ID], 0);
    ColumnVector si[kServerInfoColumns] = {};
    si[0] = tbInt32Column(nodeId);
    char siBuffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetch(serverInfo, si, siBuffer, sizeof siBuffer);
    if (rc == TB_NOT_FOUND) {
      outMsgf(1711, name.c_str());
      continue;
    }
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kServerInfo);
      return fail(14);
    }
    int32_t id = 0;
    if (AdmAssignSrvId(&id) != 0) {
      OUT_DIAG("Failure assigning server id for server %s.~", name.c_str());
      return fail(14);
    }
    // The node password: deciphered with the node id when it was stored
    // enciphered, then enciphered under the server's name as every stored
    // server password is (a clear one too: no password is kept in clear).
    unsigned char clear[kPasswordMax + 1] = {};
    unsigned char stored[kPasswordMax + 1] = {};
    const ColumnVector& pw = n[N_PASSWORD];
    const size_t pwLength = IsText(pw) ? pw.value : 0;
    auto wipe = [&]() {
      pkWipe(clear, sizeof clear);
      pkWipe(stored, sizeof stored);
    };
    if (pwLength > static_cast<size_t>(kPasswordMax)) {
      OUT_DIAG("Error decrypting password.~");
      wipe();
      return fail(14);
    }
    if (pwLength > 0) {
      std::memcpy(clear, pw.pointer, pwLength);
      if (tbIntColumn(n[N_CIPHERED], 0) != 0 &&
          AdmEncryptPassword(static_cast<uint32_t>(nodeId), static_cast<const unsigned char*>(pw.pointer),
                             static_cast<int>(pwLength), 1, clear) != 0) {
        OUT_DIAG("Error decrypting password.~");
        wipe();
        return fail(14);
      }
      if (Cipher(name.c_str(), clear, static_cast<int>(pwLength), 0, stored) != 0) {
        OUT_DIAG("Error encrypting password.~");
        wipe();
        return fail(14);
      }
    }
    // Nodes columns are given 1-based below as N(k), Server.Information
    // columns as I(k).
    auto N = [&](int k) { return Take(n[k - 1]); };
    auto I = [&](int k) { return Take(si[k - 1]); };
    ColumnVector conn[kConnectColumns] = {};
    conn[0] = tbBytesColumn(name.data(), name.size());
    conn[1] = N(19);
    conn[2] = I(2);
    conn[3] = I(3);
    conn[7] = N(17);
    conn[8] = N(16);
    conn[13] = N(3);
    conn[14] = N(7);
    conn[16] = tbInt16Column(1);
    for (int k = 19; k <= 22; ++k) conn[k - 1] = N(k + 11);
    conn[22] = N(34);
    conn[23] = tbInt16Column(0);
    ColumnVector inf[kInfoColumns] = {};
    inf[0] = conn[0];
    inf[1] = tbInt32Column(id);
    inf[2] = I(4);
    if (pwLength > 0) {
      inf[3] = tbBytesColumn(stored, pwLength);
      inf[4] = N(6);
    }
    inf[6] = I(5);
    inf[7] = N(40);
    int flags = 0;
    if (n[39].type != TB_COL_NULL) flags = 128 + (tbIntColumn(si[5], 0) == 1 ? 4 : 0);
    inf[8] = tbInt8Column(flags);
    inf[9] = N(11);
    inf[10] = N(12);
    inf[11] = N(13);
    inf[12] = n[14].type != TB_COL_NULL ? N(15) : tbBytesColumn(nowBytes, PACKED_DATE_LENGTH);
    inf[13] = N(20);
    inf[14] = N(21);
    for (int k = 16; k <= 19; ++k) inf[k - 1] = N(k + 6);
    inf[19] = N(4);
    inf[20] = tbInt16Column(tbIntColumn(n[13], 0) == 1 ? 1 : 0);
    inf[21] = tbInt16Column(0);
    const char* failedTable = kConnect;
    if ((rc = tbInsert(connect, conn)) == TB_OK) {
      failedTable = kInfo;
      rc = tbInsert(info, inf);
    }
    wipe();
    if (rc != TB_OK) {
      outMsgf(102, __FILE__, __LINE__, rc, failedTable);
      return fail(14);
    }
    ColumnVector nodeKey[kNodeColumns] = {};
    nodeKey[0] = tbBytesColumn(name.data(), name.size());
    ColumnVector siKey[kServerInfoColumns] = {};
    siKey[0] = tbInt32Column(nodeId);
    if ((rc = tbDelete(nodes, nodeKey, buffer, sizeof buffer)) != TB_OK ||
        (rc = tbDelete(serverInfo, siKey, buffer, sizeof buffer)) != TB_OK) {
      outMsgf(104, __FILE__, __LINE__, rc, kNodes);
      pkWipe(buffer, sizeof buffer);
      return fail(4);
    }
    pkWipe(buffer, sizeof buffer);
    TRACE(TR_CC, "Server definition %s moved.\n", name.c_str());
    ++moved;
  }
  wipeOld();
  if (moved == 0) {
    tmAbort(t);
    return 0;
  }
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return 20;
  }
  if (rc != TM_OK) {
    outMsgf(107, __FILE__, __LINE__, tid);
    return 14;
  }
  return 0;
}
