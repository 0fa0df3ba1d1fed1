// Server definitions in the catalogue: the rows of "Server.Connect" and
// "Server.Connect.Info" read for a library manager the server list does not
// hold, written as the server lines of the device configuration file, and
// changed for a new password or a sign-on. Every call goes through the table
// interface (table/tb.h) inside a transaction, under a lock on the server's
// name. See session/README.md, "Server definitions".
#include <cstdio>
#include <cstring>
#include <atomic>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/srvroute.h"
#include "session/server_defs_int.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"
#include "table/tb.h"

namespace {

constexpr const char* kConnect = "Server.Connect";
constexpr const char* kInfo = "Server.Connect.Info";
constexpr int kConnectColumns = 28;
constexpr int kInfoColumns = 27;
constexpr uint32_t kServerLockSpace = 17013;
constexpr int kSharedLock = 3;
constexpr int kExclusiveLock = 6;

// Set once the device configuration file's definitions met the rows.
std::atomic<bool> rowsSynced{false};

// Column indexes (0-based) of the rows.
constexpr int CONN_NAME = 0, CONN_HLA = 2, CONN_LLA = 3, CONN_PASSWORD = 4, CONN_PASSWORD_DATE = 5,
              CONN_INVALID_SIGNONS = 6, CONN_URL = 11, CONN_PLATFORM = 13, CONN_COMPRESSION = 16, CONN_VERSION = 18;
constexpr int INFO_ID = 1, INFO_NODE_NAME = 2, INFO_PASSWORD = 3, INFO_PASSWORD_DATE = 4, INFO_GRACE = 6,
              INFO_KEY = 7, INFO_LOCKED = 20;

ColumnVector Text(const void* bytes, size_t length) {
  ColumnVector c{};
  c.type = TB_COL_STRING;
  c.pointer = length > 0 ? const_cast<void*>(bytes) : nullptr;
  c.value = static_cast<uint32_t>(length);
  return c;
}
ColumnVector Text(const char* text) { return Text(text, std::strlen(text)); }

ColumnVector Int16(int value) {
  ColumnVector c{};
  c.type = TB_COL_INT16;
  c.value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
  return c;
}

ColumnVector Int32(int32_t value) {
  ColumnVector c{};
  c.type = TB_COL_INT32;
  c.value = static_cast<uint32_t>(value);
  return c;
}

bool IsSet(const ColumnVector& c) { return c.type == TB_COL_STRING && c.pointer != nullptr && c.value > 0; }

std::string StringOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return "";
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

int LockServer(tmTxnDesc* transaction, const char* name, int mode) {
  int rc = tmLock(transaction, 0, kServerLockSpace, name, static_cast<uint16_t>(std::strlen(name)), mode, 1);
  if (rc != TM_LOCK_GRANTED) {
    outMsgf(1653, name);
    return -1;
  }
  return 0;
}

int OpenTable(tmTxnDesc* transaction, const char* table, TableHandle** handle) {
  int rc = tbOpen(transaction, table, handle);
  if (rc != TB_OK) outMsgf(101, __FILE__, __LINE__, rc, table);
  return rc;
}

// Commits a transaction that changed the rows: 0, 20 when it was aborted
// instead (message 2183), else 14 after message 107.
int EndUpdate(tmTxnDesc* transaction) {
  char tid[TM_TSN_TEXT_SIZE];
  tmPrtTid(transaction, tid);
  int rc = tmEnd(transaction);
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return 20;
  }
  if (rc != 0) {
    outMsgf(107, __FILE__, __LINE__, tid);
    return 14;
  }
  return 0;
}

// A server's rows of the connection and information tables, both keyed by
// its name once Open has opened the tables.
struct ServerRows {
  TableHandle* connect = nullptr;
  TableHandle* info = nullptr;
  ColumnVector conn[kConnectColumns] = {};
  ColumnVector inf[kInfoColumns] = {};
  char connBuffer[TB_ROW_BUFFER_SIZE];
  char infoBuffer[TB_ROW_BUFFER_SIZE];

  // False when a table did not open (after its diagnostic).
  bool Open(tmTxnDesc* transaction, const char* serverName) {
    if (OpenTable(transaction, kConnect, &connect) != 0 || OpenTable(transaction, kInfo, &info) != 0) return false;
    conn[CONN_NAME] = Text(serverName);
    inf[CONN_NAME] = Text(serverName);
    return true;
  }
  int FetchConnect() { return tbFetch(connect, conn, connBuffer, sizeof connBuffer); }
  int FetchInfo() { return tbFetch(info, inf, infoBuffer, sizeof infoBuffer); }
};

// A stored password deciphered into `out` (ADM_SRV_PASSWORD_SIZE bytes):
// 0, or 14 after its diagnostic.
int Decipher(const char* name, const ColumnVector& column, char* out) {
  out[0] = '\0';
  if (!IsSet(column)) return 0;
  int length = static_cast<int>(column.value);
  if (length >= ADM_SRV_PASSWORD_SIZE ||
      srvdef::CipherForName(name, static_cast<const unsigned char*>(column.pointer), length, 1,
                            reinterpret_cast<unsigned char*>(out)) != 0) {
    out[0] = '\0';
    OUT_DIAG("Error decrypting password.~");
    return 14;
  }
  out[length] = '\0';
  return 0;
}

// A definition filled from its two rows (passwords deciphered, and with
// `withKey` the validation key this server stored for the peer): 0, or 14
// after its diagnostic (`s` then holds no secret).
int FillFromRows(const char* serverName, const ColumnVector* conn, const ColumnVector* inf, bool withKey,
                 admServerAttributes* s) {
  if (Decipher(serverName, inf[INFO_PASSWORD], s->password) != 0 ||
      Decipher(serverName, conn[CONN_PASSWORD], s->serverPassword) != 0 ||
      (withKey && Decipher(serverName, inf[INFO_KEY], s->validationKey) != 0)) {
    pkWipe(s->password, sizeof s->password);
    pkWipe(s->serverPassword, sizeof s->serverPassword);
    pkWipe(s->validationKey, sizeof s->validationKey);
    return 14;
  }
  s->kind = 3;
  s->commMethod = 1;
  std::snprintf(s->serverName, sizeof s->serverName, "%s", serverName);
  tbTextColumn(conn[CONN_HLA], s->hlAddress, sizeof s->hlAddress);
  tbTextColumn(conn[CONN_LLA], s->llAddress, sizeof s->llAddress);
  tbTextColumn(inf[INFO_NODE_NAME], s->nodeName, sizeof s->nodeName);
  s->delGracePeriod = tbIntColumn(inf[INFO_GRACE], 5);
  s->passwordLength = static_cast<int32_t>(std::strlen(s->password));
  s->serverPasswordLength = static_cast<int32_t>(std::strlen(s->serverPassword));
  s->keyLength = static_cast<int32_t>(std::strlen(s->validationKey));
  // A stored validation key clears the server-password mark, as it did when
  // the key was stored.
  s->hasServerPassword = s->serverPasswordLength > 0 && s->keyLength == 0 ? 1 : 0;
  return 0;
}

// The result of a failed insert of a replaced row.
int InsertFailure(int rc, const char* table) {
  if (rc == TB_DUPLICATE) return 12;
  if (rc == TB_LOG_FULL) return 11;
  outMsgf(102, __FILE__, __LINE__, rc, table);
  return 14;
}

// A new password of a listed definition.
void StoreInList(admServerAttributes* s, const char* text, int32_t length, int nodeFlag) {
  srvdef::LockList();
  if (nodeFlag) {
    std::memcpy(s->password, text, ADM_SRV_PASSWORD_SIZE);
    s->passwordLength = length;
  } else {
    std::memcpy(s->serverPassword, text, ADM_SRV_PASSWORD_SIZE);
    s->serverPasswordLength = length;
  }
  srvdef::UnlockList();
}

// A value written unquoted into a line: no blank, quote or control
// character, which would change what the next reading of the line gives.
bool IsSafeWord(const std::string& value) {
  for (unsigned char c : value)
    if (c <= ' ' || c == 0x7F || c == '"' || c == '\'') return false;
  return true;
}

bool RefuseUnsafe(const std::string& server, std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!IsSafeWord(v)) {
      OUT_DIAG("The definition of server %s holds a value that cannot be written to the device configuration file.~",
               server.c_str());
      return true;
    }
  }
  return false;
}

// The server lines of the list, oldest first, so that reading them back
// gives the same ids; `skip` names definitions written already (from the
// catalogue). *result 0, 3 for a value that cannot be written, 14.
std::string ListLines(const char* own, const std::set<std::string>& skip, int* result) {
  std::string lines;
  *result = 0;
  for (const admServerAttributes* s = admServerListHead(); s != nullptr; s = s->next) {
    if (skip.count(s->serverName) != 0) continue;
    if (RefuseUnsafe(s->serverName, {s->serverName, s->hlAddress, s->llAddress, s->nodeName})) {
      *result = 3;
      return "";
    }
    std::string line = "DEFINE SERVER " + std::string(s->serverName) + " COMMMETHOD=TCPIP HLADDRESS=" +
                       s->hlAddress + " LLADDRESS=" + s->llAddress + " ";
    unsigned char enciphered[ADM_SRV_PASSWORD_SIZE];
    if (s->passwordLength > 0) {
      if (srvdef::CipherForName(s->serverName, reinterpret_cast<const unsigned char*>(s->password),
                                s->passwordLength, 0, enciphered) != 0) {
        *result = 14;
        return "";
      }
      line += " NODENAME=" + std::string(s->nodeName[0] != '\0' ? s->nodeName : own) +
              " PASSWORD=" + srvdef::HexOfStored(enciphered, s->passwordLength) + " ";
    }
    if (s->serverPasswordLength > 0) {
      if (srvdef::CipherForName(s->serverName, reinterpret_cast<const unsigned char*>(s->serverPassword),
                                s->serverPasswordLength, 0, enciphered) != 0) {
        *result = 14;
        return "";
      }
      line += " SERVERPASSWORD=" + srvdef::HexOfStored(enciphered, s->serverPasswordLength);
    }
    pkWipe(enciphered, sizeof enciphered);
    lines = line + "\n" + lines;
  }
  return lines;
}

}  // namespace

int sm::impl::admAddToServerList(const char* serverName) {
  if (serverName == nullptr || serverName[0] == '\0' || std::strlen(serverName) >= ADM_SRV_NAME_SIZE) return 26;
  if (srvdef::FindServer(serverName) != nullptr) {
    TRACE(TR_CC, "AddToList: %s already in list.\n", serverName);
    return 0;
  }
  TRACE(TR_CC, "AddToList: %s.\n", serverName);
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != 0) return 14;
  // The transaction only reads: it is always rolled back.
  auto fail = [&](int code) {
    tmAbort(transaction);
    return code;
  };
  if (LockServer(transaction, serverName, kSharedLock) != 0) return fail(14);
  ServerRows rows;
  if (!rows.Open(transaction, serverName)) return fail(14);
  int rc = rows.FetchConnect();
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kConnect);
    return fail(rc == TB_NOT_FOUND ? 26 : 14);
  }
  rc = rows.FetchInfo();
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kInfo);
    return fail(rc == TB_NOT_FOUND ? 26 : 14);
  }
  auto* s = static_cast<admServerAttributes*>(PK_ALLOC(sizeof(admServerAttributes)));
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "admServerAttributes", static_cast<int>(sizeof(admServerAttributes)));
    return fail(5);
  }
  std::memset(s, 0, sizeof *s);
  if (IsSet(rows.conn[CONN_PASSWORD])) TRACE(TR_CC, "ADCN_PASSWORD NOT null\n");
  // The key in the database server's row is the one it holds for that
  // server: not this agent's.
  if (FillFromRows(serverName, rows.conn, rows.inf, false, s) != 0) {
    pkWipe(s, sizeof *s);
    PK_FREE(s);
    return fail(14);
  }
  TRACE(TR_CC, "AddToList: HLA=%s LLA=%s.\n", s->hlAddress, s->llAddress);
  tmAbort(transaction);
  char password[ADM_SRV_PASSWORD_SIZE] = {};
  char hla[ADM_SRV_HLA_SIZE] = {};
  char lla[ADM_SRV_LLA_SIZE] = {};
  std::memcpy(password, s->serverPassword, sizeof password);
  std::memcpy(hla, s->hlAddress, sizeof hla);
  std::memcpy(lla, s->llAddress, sizeof lla);
  if (!srvdef::LinkServerIfAbsent(s)) {
    // Another thread listed it meanwhile.
    pkWipe(s, sizeof *s);
    PK_FREE(s);
  } else {
    // This storage agent is defined on the server it has just met.
    int crossed = CrossDefineStagent(serverName, password, hla, lla);
    if (crossed != 0) TRACE(TR_CC, "AddToList: definition on %s answered %d.\n", serverName, crossed);
  }
  pkWipe(password, sizeof password);
  return 0;
}

int sm::impl::admServerDefined(tmTxnDesc* transaction, const char* serverName) {
  if (serverName == nullptr || serverName[0] == '\0' || std::strlen(serverName) >= ADM_SRV_NAME_SIZE) return 26;
  TableHandle* connect = nullptr;
  if (OpenTable(transaction, kConnect, &connect) != 0) return 14;
  ColumnVector conn[kConnectColumns] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  conn[CONN_NAME] = Text(serverName);
  int rc = tbFetch(connect, conn, buffer, sizeof buffer);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return 26;
  outMsgf(106, __FILE__, __LINE__, rc, kConnect);
  return 14;
}

int sm::impl::admGetURLForServer(const char* serverName, char* url, int urlSize) {
  if (url != nullptr && urlSize > 0) url[0] = '\0';
  if (serverName == nullptr) return 26;
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != 0) return 14;
  int result = 0;
  TableHandle* connect = nullptr;
  ColumnVector conn[kConnectColumns] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  if (LockServer(transaction, serverName, kSharedLock) != 0) {
    result = 10;
  } else if (OpenTable(transaction, kConnect, &connect) != 0) {
    result = 14;
  } else {
    conn[CONN_NAME] = Text(serverName);
    int rc = tbFetch(connect, conn, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) {
      result = 26;
    } else if (rc != TB_OK) {
      outMsgf(108, __FILE__, __LINE__, rc, kConnect);
      result = 14;
    } else if (url != nullptr && urlSize > 0) {
      tbTextColumn(conn[CONN_URL], url, static_cast<size_t>(urlSize));
    }
  }
  tmAbort(transaction);
  return result;
}

int admSetSrvPw(tmTxnDesc* transaction, const char* serverName, const char* password, int32_t length, int nodeFlag) {
  if (serverName == nullptr || password == nullptr || length < 1 || length > 64) return 7;
  char text[ADM_SRV_PASSWORD_SIZE];
  std::memcpy(text, password, static_cast<size_t>(length));
  text[length] = '\0';
  if (!srvdef::IsPasswordText(text)) {
    pkWipe(text, sizeof text);
    return 7;
  }
  auto done = [&](int code) {
    pkWipe(text, sizeof text);
    return code;
  };
  if (!pkIsServerRole()) {
    // The storage agent's definitions are its server list.
    admServerAttributes* s = srvdef::FindServer(serverName);
    if (s == nullptr) return done(1);
    StoreInList(s, text, length, nodeFlag);
    return done(0);
  }
  if (LockServer(transaction, serverName, kExclusiveLock) != 0) return done(14);
  const char* table = nodeFlag ? kInfo : kConnect;
  TableHandle* handle = nullptr;
  if (OpenTable(transaction, table, &handle) != 0) return done(14);
  ColumnVector row[kConnectColumns] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  row[0] = Text(serverName);
  int rc = tbDelete(handle, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return done(1);
  if (rc != TB_OK) {
    outMsgf(104, __FILE__, __LINE__, rc, table);
    return done(14);
  }
  unsigned char enciphered[ADM_SRV_PASSWORD_SIZE];
  if (srvdef::CipherForName(serverName, reinterpret_cast<const unsigned char*>(text), length, 0, enciphered) != 0)
    return done(14);
  PackedDate today;
  LocalDate(&today);
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(today, date);
  row[0] = Text(serverName);
  row[nodeFlag ? INFO_PASSWORD : CONN_PASSWORD] = Text(enciphered, static_cast<size_t>(length));
  row[nodeFlag ? INFO_PASSWORD_DATE : CONN_PASSWORD_DATE] = Text(date, PACKED_DATE_LENGTH);
  rc = tbInsert(handle, row);
  pkWipe(enciphered, sizeof enciphered);
  if (rc != TB_OK) return done(InsertFailure(rc, table));
  // A listed definition is kept in step with its row.
  if (admServerAttributes* s = srvdef::FindServer(serverName)) StoreInList(s, text, length, nodeFlag);
  return done(0);
}

int admUpdateServerSignOn(const char* serverName, const char* platform, int success, int version, int release,
                          int level, int sublevel) {
  if (serverName == nullptr) return 1;
  admVars* vars = admGetVars();
  int limit = vars != nullptr ? vars->invalidPwLimit : 0;
  if (limit == 0 && success == 1) return 0;
  // The storage agent keeps no sign-on records of its own.
  if (!pkIsServerRole()) return 0;
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != 0) return 14;
  auto fail = [&](int code) {
    tmAbort(transaction);
    return code;
  };
  if (LockServer(transaction, serverName, kExclusiveLock) != 0) return fail(14);
  TableHandle* handle = nullptr;
  if (OpenTable(transaction, kConnect, &handle) != 0) return fail(14);
  ColumnVector row[kConnectColumns] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  row[CONN_NAME] = Text(serverName);
  int rc = tbDelete(handle, row, buffer, sizeof buffer);
  // A server defined by the device configuration lives in the server list
  // only: it has no row to count its sign-ons in, and its sign-on goes on.
  if (rc == TB_NOT_FOUND) return fail(srvdef::FindServer(serverName) != nullptr ? 0 : 1);
  if (rc != TB_OK) {
    outMsgf(104, __FILE__, __LINE__, rc, kConnect);
    return fail(14);
  }
  std::string platformText = platform != nullptr ? platform : "";
  if (success == 1) {
    row[CONN_PLATFORM] = Text(platformText.c_str());
    row[CONN_VERSION] = Int16(version);
    row[CONN_VERSION + 1] = Int16(release);
    row[CONN_VERSION + 2] = Int16(level);
    row[CONN_VERSION + 3] = Int16(sublevel);
  }
  if (limit != 0) {
    int count = success == 1 ? 0 : tbIntColumn(row[CONN_INVALID_SIGNONS], 0) + 1;
    row[CONN_INVALID_SIGNONS] = Int16(count);
    if (success != 1) outMsgf(2177, serverName, count, limit);
  }
  rc = tbInsert(handle, row);
  if (rc != TB_OK) return fail(InsertFailure(rc, kConnect));
  return EndUpdate(transaction);
}

int sm::impl::admWriteServers(tmTxnDesc* transaction, FILE* file, uint64_t* bytes) {
  if (file == nullptr) return 14;
  char own[ADM_CMD_NAME_SIZE] = {0};
  admGetServerName(own);
  uint64_t written = 0;
  auto write = [&](const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
      outMsgf(1656);
      return false;
    }
    written += line.size();
    return true;
  };
  int result = 0;
  TableHandle* connect = nullptr;
  TableHandle* info = nullptr;
  std::set<std::string> fromCatalogue;
  if (!pkIsServerRole()) {
    // The storage agent writes the definitions of its server list.
    std::string lines = ListLines(own, fromCatalogue, &result);
    if (result != 0) return result;
    if (!write(lines)) result = 3;
  } else {
    if (OpenTable(transaction, kConnect, &connect) != 0 || OpenTable(transaction, kInfo, &info) != 0) return 14;
    if (tbSearchBounds(connect, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, kConnect);
      return 14;
    }
  }
  for (; connect != nullptr && result == 0;) {
    ColumnVector conn[kConnectColumns] = {};
    char connBuffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchNext(connect, conn, connBuffer, sizeof connBuffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, kConnect);
      result = 14;
      break;
    }
    std::string name = StringOf(conn[CONN_NAME]);
    fromCatalogue.insert(name);
    ColumnVector inf[kInfoColumns] = {};
    char infoBuffer[TB_ROW_BUFFER_SIZE];
    inf[CONN_NAME] = Text(name.data(), name.size());
    rc = tbFetch(info, inf, infoBuffer, sizeof infoBuffer);
    if (rc == TB_NOT_FOUND) {
      outMsgf(1654, name.c_str());
      continue;
    }
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kInfo);
      result = 14;
      break;
    }
    if (RefuseUnsafe(name,
                     {name, StringOf(conn[CONN_HLA]), StringOf(conn[CONN_LLA]), StringOf(inf[INFO_NODE_NAME])})) {
      result = 3;
      break;
    }
    // The stored passwords are written as they are stored, never deciphered.
    std::string line = "DEFINE SERVER " + name + " COMMMETHOD=TCPIP HLADDRESS=" + StringOf(conn[CONN_HLA]) +
                       " LLADDRESS=" + StringOf(conn[CONN_LLA]) + " ";
    if (IsSet(inf[INFO_PASSWORD])) {
      std::string node = StringOf(inf[INFO_NODE_NAME]);
      line += " NODENAME=" + (node.empty() ? std::string(own) : node) + " PASSWORD=" +
              srvdef::HexOfStored(static_cast<const unsigned char*>(inf[INFO_PASSWORD].pointer),
                                  static_cast<int>(inf[INFO_PASSWORD].value)) +
              " ";
    }
    if (IsSet(conn[CONN_PASSWORD]))
      line += " SERVERPASSWORD=" + srvdef::HexOfStored(static_cast<const unsigned char*>(conn[CONN_PASSWORD].pointer),
                                                        static_cast<int>(conn[CONN_PASSWORD].value));
    if (!write(line + "\n")) {
      result = 3;
      break;
    }
  }
  if (result == 0 && connect != nullptr) {
    // Definitions read from the device configuration file without a row of
    // their own follow, so that rewriting the file loses none of them.
    std::string lines = ListLines(own, fromCatalogue, &result);
    if (result == 0 && !write(lines)) result = 3;
  }
  // This server's identity; the addresses, read from the file, go back after
  // the password.
  char hla[ADM_CMD_NAME_SIZE];
  char lla[ADM_CMD_NAME_SIZE];
  admGetServerHla(hla);
  admGetServerLla(lla);
  if (result == 0 && own[0] != '\0' && RefuseUnsafe(own, {own, hla, lla})) result = 3;
  if (result == 0 && own[0] != '\0' && !write("SET SERVERNAME " + std::string(own) + "\n")) result = 3;
  if (result == 0 && own[0] != '\0' && admSrvpasswordSet()) {
    char clear[ADM_SRV_PASSWORD_SIZE + 1] = {0};
    unsigned char enciphered[ADM_SRV_PASSWORD_SIZE + 1];
    if (admGetSrvpassword(clear) == 0) {
      int length = static_cast<int>(strnlen(clear, ADM_SRV_PASSWORD_SIZE - 1));
      if (srvdef::CipherForName(own, reinterpret_cast<const unsigned char*>(clear), length, 0, enciphered) != 0)
        result = 14;
      else if (!write("SET SERVERPASSWORD " + srvdef::HexOfStored(enciphered, length) + "\n"))
        result = 3;
      pkWipe(enciphered, sizeof enciphered);
    }
    pkWipe(clear, sizeof clear);
  }
  if (result == 0 && own[0] != '\0' && hla[0] != '\0' && !write("SET SERVERHLADDRESS " + std::string(hla) + "\n"))
    result = 3;
  if (result == 0 && own[0] != '\0' && lla[0] != '\0' && !write("SET SERVERLLADDRESS " + std::string(lla) + "\n"))
    result = 3;
  std::fflush(file);
  if (bytes != nullptr) *bytes += written;
  return result;
}

int sm::impl::admMatchServers(tmTxnDesc* transaction, const char* pattern, slist* list) {
  std::string upper = pattern != nullptr ? pattern : "";
  StrUpper(upper.data());
  int rc = tuMatchStrCol(transaction, upper.c_str(), kInfo, CONN_NAME, list);
  if (rc == TB_NO_MEMORY) {
    outMsgf(132, __FILE__, __LINE__, "tempServerList", 0);
    return 4;
  }
  return rc == 0 ? 0 : 14;
}

int sm::impl::admMatchSrvGroups(tmTxnDesc* transaction, const char* pattern, slist* list) {
  std::string upper = pattern != nullptr ? pattern : "";
  StrUpper(upper.data());
  int rc = tuMatchStrCol(transaction, upper.c_str(), "Server.Group", 0, list);
  if (rc == TB_NO_MEMORY) {
    outMsgf(132, __FILE__, __LINE__, "tempNameList", 0);
    return 4;
  }
  return rc == 0 ? 0 : 14;
}

// ---------------------------------------------------------------------------
// The server role's definitions as rows
// ---------------------------------------------------------------------------

namespace {

// One password of a definition as it is stored in a row: enciphered with the
// key number of the name, the bytes kept in `stored`. 0, or 14.
int Stored(const char* name, const char* text, int32_t length, unsigned char* stored) {
  if (length <= 0) return 0;
  if (length >= ADM_SRV_PASSWORD_SIZE ||
      srvdef::CipherForName(name, reinterpret_cast<const unsigned char*>(text), length, 0, stored) != 0) {
    OUT_DIAG("Error encrypting password.~");
    return 14;
  }
  return 0;
}

// The two rows of a listed definition that has none: 0, or 14 after its
// diagnostic. An information row left without its definition row is
// replaced. The catalogue's id of the definition comes from the server-id
// mark, so that the mark stays above every stored id.
int InsertRows(TableHandle* connect, TableHandle* info, const admServerAttributes* s) {
  int32_t catalogueId = 0;
  if (int rc = AdmAssignSrvId(&catalogueId); rc != 0) {
    OUT_DIAG("Unable to assign an id to server %s (%d).~", s->serverName, rc);
    return 14;
  }
  unsigned char password[ADM_SRV_PASSWORD_SIZE] = {};
  unsigned char serverPassword[ADM_SRV_PASSWORD_SIZE] = {};
  unsigned char key[ADM_SRV_PASSWORD_SIZE] = {};
  auto done = [&](int code) {
    pkWipe(password, sizeof password);
    pkWipe(serverPassword, sizeof serverPassword);
    pkWipe(key, sizeof key);
    return code;
  };
  if (Stored(s->serverName, s->password, s->passwordLength, password) != 0 ||
      Stored(s->serverName, s->serverPassword, s->serverPasswordLength, serverPassword) != 0 ||
      Stored(s->serverName, s->validationKey, s->keyLength, key) != 0)
    return done(14);
  PackedDate today;
  LocalDate(&today);
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(today, date);

  ColumnVector conn[kConnectColumns] = {};
  conn[CONN_NAME] = Text(s->serverName);
  conn[CONN_HLA] = Text(s->hlAddress);
  conn[CONN_LLA] = Text(s->llAddress);
  if (s->serverPasswordLength > 0) {
    conn[CONN_PASSWORD] = Text(serverPassword, static_cast<size_t>(s->serverPasswordLength));
    conn[CONN_PASSWORD_DATE] = Text(date, PACKED_DATE_LENGTH);
  }
  // As DEFINE SERVER stores them: no compression, not locked.
  conn[CONN_COMPRESSION] = tbInt16Column(1);
  ColumnVector inf[kInfoColumns] = {};
  inf[INFO_LOCKED] = tbInt16Column(0);
  inf[CONN_NAME] = Text(s->serverName);
  inf[INFO_ID] = Int32(catalogueId);
  if (s->nodeName[0] != '\0') inf[INFO_NODE_NAME] = Text(s->nodeName);
  if (s->passwordLength > 0) {
    inf[INFO_PASSWORD] = Text(password, static_cast<size_t>(s->passwordLength));
    inf[INFO_PASSWORD_DATE] = Text(date, PACKED_DATE_LENGTH);
  }
  inf[INFO_GRACE] = Int32(s->delGracePeriod);
  if (s->keyLength > 0) inf[INFO_KEY] = Text(key, static_cast<size_t>(s->keyLength));

  ColumnVector gone[kInfoColumns] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  gone[CONN_NAME] = Text(s->serverName);
  int rc = tbDelete(info, gone, buffer, sizeof buffer);
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    outMsgf(104, __FILE__, __LINE__, rc, kInfo);
    return done(14);
  }
  rc = tbInsert(connect, conn);
  if (rc != TB_OK) {
    outMsgf(102, __FILE__, __LINE__, rc, kConnect);
    return done(14);
  }
  rc = tbInsert(info, inf);
  if (rc != TB_OK) {
    outMsgf(102, __FILE__, __LINE__, rc, kInfo);
    return done(14);
  }
  return done(0);
}

// A listed definition replaced by what its rows hold. Only at start-up,
// before any session reads the list.
void TakeFromRows(admServerAttributes* listed, const admServerAttributes& fromRows) {
  srvdef::LockList();
  admServerAttributes* next = listed->next;
  int32_t id = listed->id;
  std::memcpy(listed, &fromRows, sizeof *listed);
  listed->next = next;
  listed->id = id;
  srvdef::UnlockList();
}

}  // namespace

int admSyncServerRows() {
  if (!pkIsServerRole()) return 0;
  // From now on the rows are the definitions: a session reads a changed or
  // unlisted one from them (srvdef::FreshenFromRows).
  rowsSynced = true;
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != 0) return 14;
  auto fail = [&](int code) {
    tmAbort(transaction);
    return code;
  };
  TableHandle* connect = nullptr;
  TableHandle* info = nullptr;
  if (OpenTable(transaction, kConnect, &connect) != 0 || OpenTable(transaction, kInfo, &info) != 0) return fail(14);

  // The names of the rows, read first: a fetch by name inside the scan
  // would move it.
  std::vector<std::string> names;
  if (tbSearchBounds(connect, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kConnect);
    return fail(14);
  }
  for (;;) {
    ColumnVector conn[kConnectColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchNext(connect, conn, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, kConnect);
      return fail(14);
    }
    names.push_back(StringOf(conn[CONN_NAME]));
  }
  std::set<std::string> withRows;
  for (const std::string& name : names) {
    if (name.empty() || name.size() >= ADM_SRV_NAME_SIZE) continue;
    if (LockServer(transaction, name.c_str(), kExclusiveLock) != 0) return fail(14);
    ColumnVector conn[kConnectColumns] = {};
    ColumnVector inf[kInfoColumns] = {};
    char connBuffer[TB_ROW_BUFFER_SIZE];
    char infoBuffer[TB_ROW_BUFFER_SIZE];
    conn[CONN_NAME] = Text(name.data(), name.size());
    inf[CONN_NAME] = Text(name.data(), name.size());
    int rc = tbFetch(connect, conn, connBuffer, sizeof connBuffer);
    if (rc == TB_OK) rc = tbFetch(info, inf, infoBuffer, sizeof infoBuffer);
    if (rc == TB_NOT_FOUND) {
      // Without its information row the definition is not whole: a line of
      // the device configuration file makes both rows again below; without
      // one the row is left as it is (an audit deals with it).
      if (admServerAttributes* listed = srvdef::FindServer(name.c_str())) {
        ColumnVector gone[kConnectColumns] = {};
        gone[CONN_NAME] = Text(name.data(), name.size());
        rc = tbDelete(connect, gone, connBuffer, sizeof connBuffer);
        if (rc != TB_OK) {
          outMsgf(104, __FILE__, __LINE__, rc, kConnect);
          return fail(14);
        }
        if (InsertRows(connect, info, listed) != 0) return fail(14);
      } else {
        outMsgf(1654, name.c_str());
      }
      withRows.insert(name);
      continue;
    }
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kInfo);
      return fail(14);
    }
    admServerAttributes fromRows{};
    if (FillFromRows(name.c_str(), conn, inf, true, &fromRows) != 0) return fail(14);
    withRows.insert(name);
    if (admServerAttributes* listed = srvdef::FindServer(name.c_str())) {
      // The row is the definition; the file's line is its copy.
      TakeFromRows(listed, fromRows);
    } else {
      auto* s = static_cast<admServerAttributes*>(PK_ALLOC(sizeof(admServerAttributes)));
      if (s == nullptr) {
        pkWipe(&fromRows, sizeof fromRows);
        outMsgf(132, __FILE__, __LINE__, "admServerAttributes", static_cast<int>(sizeof(admServerAttributes)));
        return fail(5);
      }
      std::memcpy(s, &fromRows, sizeof *s);
      if (!srvdef::LinkServerIfAbsent(s)) {
        pkWipe(s, sizeof *s);
        PK_FREE(s);
      }
    }
    pkWipe(&fromRows, sizeof fromRows);
  }
  // The definitions read from the device configuration file without rows.
  for (const admServerAttributes* s = admServerListHead(); s != nullptr; s = s->next) {
    if (withRows.count(s->serverName) != 0) continue;
    if (LockServer(transaction, s->serverName, kExclusiveLock) != 0) return fail(14);
    if (InsertRows(connect, info, s) != 0) return fail(14);
    TRACE(TR_CC, "SyncServerRows: %s stored.\n", s->serverName);
  }
  return EndUpdate(transaction);
}

namespace {

// Definitions changed by a command since they were last read from the rows
// (server role): the count of changes when each name was marked, and when
// its rows were last read into the list.
std::mutex changedMutex;
uint64_t changeCount = 0;
std::map<std::string, uint64_t> changedAt;
std::map<std::string, uint64_t> readAt;

// A listed definition replaced by what its rows hold now, under the list's
// mutex (which admOpenServer copies under). Its link, name and id are
// written with the values they hold, so a reader walking the list without
// the mutex never meets a changed link or name.
void ReplaceFromRows(admServerAttributes* listed, const admServerAttributes& fromRows) {
  srvdef::LockList();
  admServerAttributes replaced = fromRows;
  replaced.next = listed->next;
  replaced.id = listed->id;
  std::memcpy(replaced.serverName, listed->serverName, sizeof replaced.serverName);
  std::memcpy(listed, &replaced, sizeof *listed);
  srvdef::UnlockList();
  pkWipe(&replaced, sizeof replaced);
}

}  // namespace

void sm::impl::admServerDefinitionChanged(const char* serverName) {
  if (!pkIsServerRole() || serverName == nullptr || serverName[0] == '\0') return;
  std::lock_guard<std::mutex> guard(changedMutex);
  changedAt[serverName] = ++changeCount;
}

int srvdef::FreshenFromRows(const char* serverName) {
  if (!pkIsServerRole() || !rowsSynced.load() || serverName == nullptr || serverName[0] == '\0' ||
      std::strlen(serverName) >= ADM_SRV_NAME_SIZE)
    return 0;
  admServerAttributes* listed = srvdef::FindServer(serverName);
  uint64_t asOf = 0;
  bool wasChanged = false;
  {
    std::lock_guard<std::mutex> guard(changedMutex);
    auto changed = changedAt.find(serverName);
    auto read = readAt.find(serverName);
    bool stale = changed != changedAt.end() && (read == readAt.end() || read->second < changed->second);
    if (listed != nullptr && !stale) return 0;
    asOf = changeCount;
    wasChanged = changed != changedAt.end();
  }
  // Read under the commands' shared lock on the name: a change still open
  // is waited for, so what is read is committed.
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != 0) return 14;
  auto fail = [&](int code) {
    tmAbort(transaction);
    return code;
  };
  if (AdmLockServer(transaction, serverName, sLock) != 0) {
    outMsgf(1653, serverName);
    return fail(14);
  }
  ServerRows rows;
  if (!rows.Open(transaction, serverName)) return fail(14);
  int rc = rows.FetchConnect();
  if (rc == TB_OK) rc = rows.FetchInfo();
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kConnect);
    return fail(14);
  }
  admServerAttributes fromRows{};
  if (rc == TB_OK && FillFromRows(serverName, rows.conn, rows.inf, true, &fromRows) != 0) return fail(14);
  tmAbort(transaction);
  if (rc == TB_NOT_FOUND) {
    // Deleted (or never defined): a listed definition loses its addresses,
    // so that no session opens to it any more.
    if (listed != nullptr && wasChanged) {
      srvdef::LockList();
      listed->hlAddress[0] = '\0';
      listed->llAddress[0] = '\0';
      srvdef::UnlockList();
    }
  } else if (listed != nullptr) {
    ReplaceFromRows(listed, fromRows);
  } else {
    auto* s = static_cast<admServerAttributes*>(PK_ALLOC(sizeof(admServerAttributes)));
    if (s == nullptr) {
      pkWipe(&fromRows, sizeof fromRows);
      outMsgf(132, __FILE__, __LINE__, "admServerAttributes", static_cast<int>(sizeof(admServerAttributes)));
      return 5;
    }
    std::memcpy(s, &fromRows, sizeof *s);
    if (!srvdef::LinkServerIfAbsent(s)) {
      // Listed by another thread meanwhile: that copy is as new.
      pkWipe(s, sizeof *s);
      PK_FREE(s);
    }
  }
  pkWipe(&fromRows, sizeof fromRows);
  TRACE(TR_CC, "FreshenFromRows: %s read (%s).\n", serverName, rc == TB_OK ? "defined" : "not defined");
  std::lock_guard<std::mutex> guard(changedMutex);
  uint64_t& seen = readAt[serverName];
  if (seen < asOf) seen = asOf;
  return 0;
}

int admStoreServerKey(tmTxnDesc* transaction, const char* serverName, const char* key, int32_t length) {
  if (!pkIsServerRole() || transaction == nullptr) return 0;
  if (LockServer(transaction, serverName, kExclusiveLock) != 0) return 14;
  TableHandle* info = nullptr;
  if (OpenTable(transaction, kInfo, &info) != 0) return 14;
  unsigned char stored[ADM_SRV_PASSWORD_SIZE] = {};
  if (Stored(serverName, key, length, stored) != 0) return 14;
  ColumnVector row[kInfoColumns] = {};
  row[CONN_NAME] = Text(serverName);
  row[INFO_KEY] = Text(stored, static_cast<size_t>(length));
  int rc = tbUpdate(info, row, INFO_KEY);
  pkWipe(stored, sizeof stored);
  // A definition without a row (its rows could not be made at start-up)
  // keeps the key in the list only.
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != TB_OK) {
    outMsgf(103, __FILE__, __LINE__, rc, kInfo);
    return 14;
  }
  return 0;
}
