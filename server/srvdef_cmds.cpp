// DEFINE, UPDATE, DELETE, QUERY and PING SERVER: the definitions of other
// servers as rows of "Server.Connect" and "Server.Connect.Info". Stored
// passwords are enciphered under the key number of the server's name and
// never shown, traced or written by a query. See server/README.md, "Server
// definitions".
#include "server/srvdef_cmds.h"
#include "server/srvdef_int.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "server/admreply_int.h"
#include "server/cc.h"
#include "server/srvroute.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"

namespace {

constexpr const char* kConnect = "Server.Connect";
constexpr const char* kInfo = "Server.Connect.Info";
constexpr const char* kGroups = "Server.Group";
constexpr int kConnectColumns = 28;
constexpr int kInfoColumns = 27;
constexpr int kObjectServer = 5;
// Longest name IsName accepts, and longest pattern that UPDATE and QUERY SERVER take.
constexpr size_t kNameMax = 64;
// Longest clear password. The cipher buffers are declared one byte larger than this.
constexpr int kPasswordMax = 64;

// Column indexes (0-based) of the two rows.
constexpr int C_NAME = 0, C_METHOD = 1, C_HLA = 2, C_LLA = 3, C_PASSWORD = 4, C_PASSWORD_DATE = 5,
              C_INVALID = 6, C_REG_ADMIN = 7, C_REG_DATE = 8, C_UPD_ADMIN = 9, C_UPD_DATE = 10, C_URL = 11,
              C_DESCRIPTION = 12, C_COMPRESSION = 16, C_VALIDATE = 23;
// C_NAME is index 0 in both rows, so it also serves as the key index of the second table.
// I_DURATION to I_MEDIA (15 to 18) must stay adjacent, because a new definition sets them to zero
// in one loop.
constexpr int I_ID = 1, I_NODE = 2, I_PASSWORD = 3, I_PASSWORD_DATE = 4, I_INVALID = 5, I_GRACE = 6,
              I_FLAGS = 8, I_ARCHDEL = 9, I_LAST_ACCESS = 12, I_RECEIVED = 13, I_SENT = 14, I_DURATION = 15,
              I_IDLE = 16, I_COMM = 17, I_MEDIA = 18, I_LOCKED = 20, I_REPLACE = 21;
// FORCESYNC switches these two flag bits together, and the other bits of the flags column are
// kept.
constexpr int kForceSyncBits = 4 | 8;

void Tell(admCmdDesc* c, int number) { outTextMsgf(c->outputStream, number, c->commandName); }
void Tell(admCmdDesc* c, int number, const std::string& insert) {
  outTextMsgf(c->outputStream, number, c->commandName, insert.c_str());
}
// Messages of the parser go to the console for a descriptor without a stream.
void ParseMsg(admCmdDesc* c, int number, const char* insert) {
  if (c->outputStream != nullptr) outTextMsgf(c->outputStream, number, c->commandName, insert);
  else outMsgf(number, c->commandName, insert);
}

using admreply::Upper;

// Callers fold the name to upper case before this test, so that one server cannot be defined twice
// under names that differ only in case.
bool IsName(const std::string& s) { return !s.empty() && s.size() <= kNameMax && IsAlphaNumericStr(s.c_str()); }

bool IsSet(const ColumnVector& c) { return c.type == TB_COL_STRING && c.pointer != nullptr && c.value > 0; }
std::string StringOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return "";
  return std::string(static_cast<const char*>(c.pointer), c.value);
}
bool IsNull(const ColumnVector& c) { return c.type == 0; }

// A password enciphered under the key number of `name` into `out`: 0, or 7.
int Encipher(const char* name, const std::string& clear, unsigned char* out) {
  uint32_t key = 0;
  AdmServerGetEncryptionKey(name, &key);
  if (clear.size() > static_cast<size_t>(kPasswordMax) ||
      AdmEncryptPassword(key, reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size()),
                         0, out) != 0) {
    OUT_DIAG("Error encrypting password.~");
    return 7;
  }
  return 0;
}

// The failure of a table change, as the commands answer it.
int ChangeFailed(admCmdDesc* c, int rc, int diagnostic, const char* table) {
  if (rc == TB_DB_FULL) {
    Tell(c, 2028);
    return RC_NODB;
  }
  if (rc == TB_LOG_FULL) {
    Tell(c, 2027);
    return RC_NOLOG;
  }
  outMsgf(diagnostic, __FILE__, __LINE__, rc, table);
  Tell(c, 2032);
  return RC_ERROR;
}

// The answer of ccChangeObject as a command's code (16 handled by the caller).
using admreply::ChangeObjectFailed;

// DEFINE and UPDATE SERVER pass originExempt, which lets a descriptor of type 3 through without
// the authority check. DELETE SERVER does not, so it checks every caller.
int AuthSystem(admCmdDesc* c, bool originExempt) {
  if (originExempt && c->descType == 3) return RC_OK;
  return admreply::AuthSystem(c);
}

// Whether a name is used: 0 no, 1 by a server definition, 2 by a server
// group; -1 when that cannot be told.
int NameInUse(tmTxnDesc* t, const std::string& name) {
  char buffer[TB_ROW_BUFFER_SIZE];
  for (const char* table : {kConnect, kGroups}) {
    TableHandle* h = nullptr;
    int rc = tbOpen(t, table, &h);
    if (rc != TB_OK) {
      if (table == kGroups) continue;  // no groups are defined yet
      outMsgf(101, __FILE__, __LINE__, rc, table);
      return -1;
    }
    // One array serves both tables, with the name as the key in column 0.
    ColumnVector row[kConnectColumns] = {};
    row[0] = tbBytesColumn(name.data(), name.size());
    rc = tbFetch(h, row, buffer, sizeof buffer);
    // Comparing the pointers is enough, because the loop variable holds the very constants listed
    // in the loop head.
    if (rc == TB_OK) return table == kConnect ? 1 : 2;
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return -1;
    }
  }
  return 0;
}

// Opens both definition tables: TB_OK, or the failed call's code after
// message 101.
int OpenDefinitions(tmTxnDesc* t, TableHandle** connect, TableHandle** info) {
  int rc = tbOpen(t, kConnect, connect);
  if (rc == TB_OK) rc = tbOpen(t, kInfo, info);
  if (rc != TB_OK) outMsgf(101, __FILE__, __LINE__, rc, kConnect);
  return rc;
}

// Gives `each` every definition row, in name order, whose name matches the
// encoded pattern, while it answers RC_OK: RC_OK after the last; RC_ERROR
// after message 105 when the scan failed; else what `each` answered.
int EachMatchingServer(TableHandle* connect, const std::string& encoded,
                       const std::function<int(const ColumnVector* row, const std::string& name)>& each) {
  // Clearing the bounds first makes the scan start at the first row, even if the handle was used
  // before.
  if (tbSearchBounds(connect, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kConnect);
    return RC_ERROR;
  }
  for (;;) {
    ColumnVector row[kConnectColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchNext(connect, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return RC_OK;
    if (rc != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, kConnect);
      return RC_ERROR;
    }
    std::string name = StringOf(row[C_NAME]);
    if (Match(name.data(), static_cast<int>(name.size()), encoded.data(), static_cast<int>(encoded.size())) == 0)
      continue;
    // The row, and the buffer behind it, belong to this turn of the loop. A callback that needs
    // something later has to copy it, as UPDATE SERVER does with the names.
    if (int answer = each(row, name); answer != RC_OK) return answer;
  }
}

// As NameInUse, with message 1709 when the use cannot be told.
int UsedName(admCmdDesc* c, tmTxnDesc* t, const std::string& name) {
  int used = NameInUse(t, name);
  if (used < 0) Tell(c, 1709, name);
  return used;
}

// Returns RC_OK once the lock is held. A refused shared lock is answered with RC_EXISTS and a
// refused exclusive one with RC_NOLOCK, both after message 1653 on the console.
int Lock(admCmdDesc* c, const std::string& name, int mode) {
  if (AdmLockServer(c->transaction, name.c_str(), mode) == 0) {
    // Held to change the definition: the next session to or from that
    // server reads it from the rows once this change ended.
    if (mode == xLock) admServerDefinitionChanged(name.c_str());
    return RC_OK;
  }
  outMsgf(1653, name.c_str());
  return mode == sLock ? RC_EXISTS : RC_NOLOCK;
}

// Answers 2 for yes, 1 for no and 0 for a word that is neither. Because 0 is kept for errors,
// ServerParsed can use the same 0 for a keyword that was not given.
int YesNo(const char* value, int minimum) {
  if (Abbrev(value, "YES", minimum)) return 2;
  if (Abbrev(value, "NO", minimum)) return 1;
  return 0;
}

// Today as the six bytes of a stored date.
struct Now {
  // One Now is used for all dates of a row, so that registration, password and access dates
  // written together are equal.
  PackedDate date;
  unsigned char bytes[PACKED_DATE_LENGTH];
  Now() {
    LocalDate(&date);
    DateToBytes(date, bytes);
  }
};

// Returns DATE_NONE for a null column or a wrong length, before DateFromBytes reads any bytes. The
// query output tests such dates by their year being 0.
PackedDate DateOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value != PACKED_DATE_LENGTH) return DATE_NONE;
  return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
}

}  // namespace

// The clear passwords live in this object, and wiping them here covers every return of the
// commands, including the early ones after an error.
ServerParsed::~ServerParsed() {
  pkWipe(password.data(), password.size());
  pkWipe(serverPassword.data(), serverPassword.size());
}

// Reads the keywords from firstKeyword onwards into p and stops at the first one it refuses, with
// the fields set so far left as they are. A nonzero validate applies the password and description
// rules. A nonzero define presets the method, and a nonzero updateKeywords admits FORCESYNC.
// Fields without a keyword keep the values ServerParsed starts with, which is how UPDATE SERVER
// tells what was asked for.
int ServerParseCommand(admCmdDesc* c, ServerParsed* p, int validate, int define, int updateKeywords) {
  if (define != 0) p->commMethod = "TCPIP";
  std::vector<std::string> seen;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    std::string keyword = Upper(c->tokens[i]);
    const char* value = c->values[i];
    // Every keyword needs a value that is not empty, so a description cannot be cleared by giving
    // an empty one.
    if (value == nullptr || value[0] == '\0') {
      ParseMsg(c, 2020, keyword.c_str());
      return RC_SYNTAX;
    }
    struct Word {
      const char* name;
      int minimum;
    };
    // The number is the shortest abbreviation accepted: SERVERP is enough for SERVERPASSWORD,
    // SERVER is not. No two words share their opening letters up to these lengths, so at most one
    // of them matches. A new word must keep that true, because the loop below takes the last
    // match.
    static const Word kWords[] = {{"PASSWORD", 2},   {"SERVERPASSWORD", 7}, {"DESCRIPTION", 4},
                                  {"COMMMETHOD", 4}, {"HLADDRESS", 3},      {"LLADDRESS", 3},
                                  {"CROSSDEFINE", 8}, {"FORCESYNC", 6},     {"NODENAME", 5},
                                  {"URL", 3},        {"DELGRACEPERIOD", 3}, {"ALLOWREPLACE", 6},
                                  {"VALIDATEPROTOCOL", 4}};
    const char* word = nullptr;
    for (const Word& w : kWords)
      if (Abbrev(keyword.c_str(), w.name, w.minimum)) word = w.name;
    if (word == nullptr || (std::strcmp(word, "FORCESYNC") == 0 && updateKeywords == 0)) {
      ParseMsg(c, 2020, keyword.c_str());
      return RC_SYNTAX;
    }
    // The full word is remembered, not what was typed, so PA=... followed by PASSWORD=... is
    // refused as a repeat.
    for (const std::string& s : seen)
      if (s == word) {
        ParseMsg(c, 2020, keyword.c_str());
        return RC_SYNTAX;
      }
    seen.emplace_back(word);
    std::string w = word;
    std::string upper = Upper(value);
    size_t length = std::strlen(value);
    if (w == "PASSWORD" || w == "SERVERPASSWORD") {
      // Stored passwords of the device configuration come enciphered.
      if (validate != 0 && (upper.size() > static_cast<size_t>(kPasswordMax) || !AdmIsValidPassword(upper.c_str()))) {
        // The message shows a fixed mask instead of the value, so a refused password does not
        // appear in the output.
        ParseMsg(c, 2144, "********");
        pkWipe(upper.data(), upper.size());
        return RC_SYNTAX;
      }
      std::string& target = w == "PASSWORD" ? p->password : p->serverPassword;
      // The old contents are wiped before the assignment, because a string may release its memory
      // when it takes a new value.
      pkWipe(target.data(), target.size());
      // A typed password is stored in upper case, which makes its case irrelevant. Without
      // validation the value is kept byte for byte, since folding would damage an enciphered one.
      target = validate != 0 ? upper : std::string(value);
      pkWipe(upper.data(), upper.size());
      (w == "PASSWORD" ? p->hasPassword : p->hasServerPassword) = true;
    } else if (w == "DESCRIPTION") {
      if (validate != 0 && length > 255) {
        ParseMsg(c, 2020, keyword.c_str());
        return RC_SYNTAX;
      }
      p->description = value;
      p->hasDescription = true;
    } else if (w == "COMMMETHOD") {
      // TCP, TCPI and TCPIP are accepted, and the full word is what gets kept.
      if (length > 6 || !Abbrev(upper.c_str(), "TCPIP", 3)) {
        ParseMsg(c, 2020, value);
        return RC_SYNTAX;
      }
      p->commMethod = "TCPIP";
      p->hasCommMethod = true;
    } else if (w == "HLADDRESS") {
      if (length > 64 || !IsAlphaNumericStr(upper.c_str())) {
        ParseMsg(c, 2020, value);
        return RC_SYNTAX;
      }
      // The check runs on the folded text, but the address is kept in the case it was typed.
      p->hlAddress = value;
      p->hasHla = true;
    } else if (w == "LLADDRESS") {
      if (length > 32 || !IsAlphaNumericStr(value)) {
        ParseMsg(c, 2020, value);
        return RC_SYNTAX;
      }
      // TCP/IP, the one communication method, takes a port: 1 to 65535.
      bool port = length > 0 && length <= 5;
      // Digits are checked one by one because strtol would also take a sign, leading blanks or
      // trailing letters. The limit of five digits keeps the number small: 70000 is converted and
      // then refused by the range, while 01500 passes and is stored as typed.
      for (size_t k = 0; port && k < length; ++k) port = value[k] >= '0' && value[k] <= '9';
      long number = port ? std::strtol(value, nullptr, 10) : 0;
      if (number < 1 || number > 65535) {
        ParseMsg(c, 2020, value);
        return RC_SYNTAX;
      }
      p->llAddress = value;
      p->hasLla = true;
    } else if (w == "CROSSDEFINE" || w == "FORCESYNC" || w == "ALLOWREPLACE") {
      int flag = YesNo(upper.c_str(), 1);
      if (flag == 0) {
        ParseMsg(c, 2020, value);
        return RC_SYNTAX;
      }
      // CROSSDEFINE becomes a plain 0 or 1, so NO is the same as leaving it out. The other two
      // keep 1 for no and 2 for yes, because UPDATE SERVER must tell NO from a keyword that was
      // not given.
      if (w == "CROSSDEFINE") p->crossDefine = flag == 2 ? 1 : 0;
      else if (w == "FORCESYNC") p->forceSync = flag;
      else p->allowReplace = flag;
    } else if (w == "NODENAME") {
      if (!IsName(upper)) {
        ParseMsg(c, 2143, value);
        return RC_SYNTAX;
      }
      // The folded name is stored, in line with the server names themselves.
      p->nodeName = upper;
      p->hasNode = true;
    } else if (w == "URL") {
      if (length > 200) {
        ParseMsg(c, 2098, "");
        return RC_SYNTAX;
      }
      p->url = value;
      p->hasUrl = true;
    } else if (w == "DELGRACEPERIOD") {
      bool digits = length > 0 && length <= 5;
      for (size_t k = 0; digits && k < length; ++k) digits = value[k] >= '0' && value[k] <= '9';
      // At most five digits are converted, so the cast cannot overflow. 00030 gives 30, while
      // 10000 has the right length and is refused by the limit of 9999.
      int32_t days = digits ? static_cast<int32_t>(std::strtol(value, nullptr, 10)) : -1;
      if (!digits || days > 9999) {
        ParseMsg(c, 2020, value);
        return RC_SYNTAX;
      }
      p->delGracePeriod = days;
    } else {  // VALIDATEPROTOCOL
      // The stored values are 0 for NO and 2 for ALL; the query and the SERVERS view test for 2.
      if (Abbrev(upper.c_str(), "NO", 1)) p->validateProtocol = 0;
      else if (Abbrev(upper.c_str(), "ALL", 1)) p->validateProtocol = 2;
      else {
        ParseMsg(c, 2020, value);
        return RC_SYNTAX;
      }
    }
  }
  return RC_OK;
}

namespace srvdef_int {

// Inserts the two rows of a new server in transaction t. It answers 0 on success, 7 when a
// password could not be enciphered, 11 when the log is full, 12 when the database is full and 14
// for other failures. It checks neither names nor locks: the DEFINE command has done both before
// it calls. When the second insert fails, the first row is left to the outcome of t.
int SetConnRow(tmTxnDesc* t, const ServerParsed& p, const char* administrator, int allowReplace) {
  Now now;
  int32_t id = 0;
  if (AdmAssignSrvId(&id) != 0) {
    OUT_DIAG("Failure assigning server id for server %s.~", p.name.c_str());
    return 14;
  }
  unsigned char serverPassword[kPasswordMax + 1] = {};
  unsigned char nodePassword[kPasswordMax + 1] = {};
  // Every return after this point goes through done, so both cipher buffers are wiped whatever the
  // result.
  auto done = [&](int code) {
    pkWipe(serverPassword, sizeof serverPassword);
    pkWipe(nodePassword, sizeof nodePassword);
    return code;
  };
  // Both passwords are enciphered under the name of the server being defined, also the node
  // password that goes to the second table.
  if (p.hasServerPassword && Encipher(p.name.c_str(), p.serverPassword, serverPassword) != 0) return done(7);
  if (p.hasPassword && Encipher(p.name.c_str(), p.password, nodePassword) != 0) return done(7);
  char own[ADM_CMD_NAME_SIZE] = {};
  admGetServerName(own);

  ColumnVector conn[kConnectColumns] = {};
  conn[C_NAME] = tbBytesColumn(p.name.data(), p.name.size());
  conn[C_METHOD] = tbStringColumn("TCPIP");
  conn[C_HLA] = tbBytesColumn(p.hlAddress.data(), p.hlAddress.size());
  conn[C_LLA] = tbBytesColumn(p.llAddress.data(), p.llAddress.size());
  // Without a password the column and its date stay null, which the queries show as not set. The
  // date is written only together with a password.
  if (p.hasServerPassword) {
    conn[C_PASSWORD] = tbBytesColumn(serverPassword, p.serverPassword.size());
    conn[C_PASSWORD_DATE] = tbBytesColumn(now.bytes, PACKED_DATE_LENGTH);
  }
  conn[C_REG_ADMIN] = tbStringColumn(administrator);
  conn[C_REG_DATE] = tbBytesColumn(now.bytes, PACKED_DATE_LENGTH);
  if (p.hasUrl) conn[C_URL] = tbBytesColumn(p.url.data(), p.url.size());
  if (p.hasDescription) conn[C_DESCRIPTION] = tbBytesColumn(p.description.data(), p.description.size());
  // Stored compression code 1 means no.
  conn[C_COMPRESSION] = tbInt16Column(1);
  conn[C_VALIDATE] = tbInt16Column(p.validateProtocol);

  ColumnVector inf[kInfoColumns] = {};
  inf[C_NAME] = conn[C_NAME];
  inf[I_ID] = tbInt32Column(id);
  // Without NODENAME the node takes this server's own name.
  inf[I_NODE] = p.nodeName.empty() ? tbStringColumn(own) : tbBytesColumn(p.nodeName.data(), p.nodeName.size());
  if (p.hasPassword) {
    inf[I_PASSWORD] = tbBytesColumn(nodePassword, p.password.size());
    inf[I_PASSWORD_DATE] = tbBytesColumn(now.bytes, PACKED_DATE_LENGTH);
  }
  // Without the keyword the column stays null. The detailed query then shows 5, and the macro form
  // leaves DELGRACEPERIOD out.
  if (p.delGracePeriod > 0) inf[I_GRACE] = tbInt32Column(p.delGracePeriod);
  inf[I_FLAGS] = tbInt8Column(0);
  // A new definition counts as accessed today, so its days since last access start from its
  // registration and not from an empty date.
  inf[I_LAST_ACCESS] = tbBytesColumn(now.bytes, PACKED_DATE_LENGTH);
  inf[I_RECEIVED] = tbInt64Column(0, 0);
  inf[I_SENT] = tbInt64Column(0, 0);
  for (int i = I_DURATION; i <= I_MEDIA; ++i) inf[i] = tbInt32Column(0);
  inf[I_LOCKED] = tbInt16Column(0);
  inf[I_REPLACE] = tbInt16Column(allowReplace);

  // The connection row goes in first. The buffers behind the password columns must stay intact
  // until both passes are done, so they are wiped only by done.
  for (int pass = 0; pass < 2; ++pass) {
    const char* table = pass == 0 ? kConnect : kInfo;
    TableHandle* h = nullptr;
    int rc = tbOpen(t, table, &h);
    if (rc != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, table);
      return done(14);
    }
    rc = tbInsert(h, pass == 0 ? conn : inf);
    if (rc == TB_LOG_FULL) {
      outMsgf(130);
      return done(11);
    }
    if (rc == TB_DB_FULL) {
      outMsgf(131);
      return done(12);
    }
    if (rc != TB_OK) {
      outMsgf(102, __FILE__, __LINE__, rc, table);
      return done(14);
    }
  }
  return done(0);
}

}  // namespace srvdef_int

namespace {

// New addresses of a definition, for the server list once the command's
// transaction committed: sessions opened afterwards go to them.
struct ListedAddresses {
  char name[ADM_SRV_NAME_SIZE];
  char hla[ADM_SRV_HLA_SIZE];
  char lla[ADM_SRV_LLA_SIZE];
};

// Called when the transaction ends, with committed telling how. The server list changes only on a
// commit, so a rolled back update leaves it as it was. The block is freed in both cases, because
// this call is its last user.
void ApplyListedAddresses(void* data, int committed) {
  auto* a = static_cast<ListedAddresses*>(data);
  if (committed) admSetListedServerAddress(a->name, a->hla, a->lla);
  PK_FREE(a);
}

// Answers 0, or 14 when no memory was available or the callback could not be registered. After a
// successful registration the block belongs to ApplyListedAddresses; before that it has to be
// freed here.
int ListAddressesAtCommit(tmTxnDesc* t, const std::string& name, const ServerParsed& p) {
  auto* a = static_cast<ListedAddresses*>(PK_ALLOC(sizeof(ListedAddresses)));
  if (a == nullptr) return 14;
  // An address the command did not give stays an empty string and is passed on like that.
  std::memset(a, 0, sizeof *a);
  std::snprintf(a->name, sizeof a->name, "%s", name.c_str());
  if (p.hasHla) std::snprintf(a->hla, sizeof a->hla, "%s", p.hlAddress.c_str());
  if (p.hasLla) std::snprintf(a->lla, sizeof a->lla, "%s", p.llAddress.c_str());
  if (admCallAtEnd(t, ApplyListedAddresses, a) != 0) {
    PK_FREE(a);
    return 14;
  }
  return 0;
}

// Token 2 is the name, after the two command words. The folded form goes to the caller, while
// message 1657 repeats what was typed.
int CommonNameCheck(admCmdDesc* c, std::string* name) {
  *name = Upper(c->tokens[2]);
  if (!IsName(*name)) {
    Tell(c, 1657, c->tokens[2]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

}  // namespace

int AdmDefineServer(admCmdDesc* c) {
  if (int rc = AuthSystem(c, true); rc != RC_OK) return rc;
  if (int rc = admreply::Counts(c, 3, 3); rc != RC_OK) return rc;
  // The lower limit of 6 is the three leading tokens plus HLADDRESS, LLADDRESS and one password,
  // the least a definition can do with.
  if (int rc = admreply::Bounds(c, c->tokenCount, 6, 13); rc != RC_OK) return rc;
  ServerParsed p;
  if (int rc = CommonNameCheck(c, &p.name); rc != RC_OK) return rc;
  if (int rc = ServerParseCommand(c, &p, 1, 1, 0); rc != RC_OK) return rc;
  // Both addresses and at least one password are required. NODENAME makes sense only with
  // PASSWORD, and CROSSDEFINE needs SERVERPASSWORD because that password is what the other server
  // is given.
  if (!p.hasHla || !p.hasLla || (!p.hasServerPassword && !p.hasPassword) || (p.hasNode && !p.hasPassword) ||
      (p.crossDefine != 0 && !p.hasServerPassword)) {
    Tell(c, 2022);
    return RC_SYNTAX;
  }
  int inProfile = 0;
  int rc = ccChangeObject(c->transaction, p.name.c_str(), kObjectServer, 2, &inProfile);
  // Code 16 does not stop a new definition; other nonzero codes are turned into the command's
  // answer.
  if (rc != 0 && rc != 16) return ChangeObjectFailed(c, rc);
  if (p.crossDefine != 0) {
    char hla[ADM_CMD_NAME_SIZE] = {};
    char lla[ADM_CMD_NAME_SIZE] = {};
    admGetServerHLA(hla);
    admGetServerLLA(lla);
    // The other server is told this server's address, so both parts of it and this server's own
    // password must be set before anything is stored.
    if (hla[0] == '\0' || lla[0] == '\0' || !admSrvpasswordSet()) {
      Tell(c, 1707);
      return RC_SYNTAX;
    }
    // The addresses are compared as text, which refuses a cross definition that names this
    // server's own address and port.
    if (p.hlAddress == hla && p.llAddress == lla) {
      Tell(c, 1716, p.name);
      return RC_SYNTAX;
    }
  }
  // A group of the same name is refused like a server, since UsedName answers 1 for one and 2 for
  // the other.
  int used = UsedName(c, c->transaction, p.name);
  if (used < 0) return RC_ERROR;
  if (used > 0) {
    Tell(c, 1659, p.name);
    return RC_EXISTS;
  }
  if (int lrc = Lock(c, p.name, xLock); lrc != RC_OK) return lrc;
  // ALLOWREPLACE is accepted and ignored here: a new local definition is
  // never replaced by a configuration manager until UPDATE SERVER allows it.
  if (srvdef_int::SetConnRow(c->transaction, p, c->adminName, 0) != 0) return RC_ERROR;
  if (p.crossDefine != 0) {
    // This server is defined on the other one over a registration session;
    // when that fails, the local definition is not kept either.
    char hla[ADM_CMD_NAME_SIZE] = {};
    char lla[ADM_CMD_NAME_SIZE] = {};
    admGetServerHLA(hla);
    admGetServerLLA(lla);
    if (CrossDefineServer(c->outputStream, p.name.c_str(), p.serverPassword.c_str(), p.hlAddress.c_str(),
                          p.llAddress.c_str(), hla, lla) != 0) {
      outTextMsgf(c->outputStream, 1708, p.name.c_str());
      return RC_NOTXN;
    }
  }
  outTextMsgf(c->outputStream, 1660, p.name.c_str());
  return RC_OK;
}

int AdmUpdateServer(admCmdDesc* c) {
  if (int rc = admreply::Counts(c, 3, 3); rc != RC_OK) return rc;
  if (int rc = AuthSystem(c, true); rc != RC_OK) return rc;
  std::string pattern = Upper(c->tokens[2]);
  if (pattern.size() > kNameMax) {
    Tell(c, 1657, c->tokens[2]);
    return RC_SYNTAX;
  }
  // A name without * or ? addresses one server and gets its own messages when it is missing or is
  // a group. A pattern simply passes over what does not match.
  bool exact = pattern.find_first_of("*?") == std::string::npos;
  ServerParsed p;
  if (ServerParseCommand(c, &p, 1, 0, 1) != RC_OK) return RC_ERROR;
  // -999 marks a number that was not given. Zero cannot serve for that, because 0 is a valid grace
  // period and stands for VALIDATEPROTOCOL=NO.
  bool anything = p.hasPassword || p.hasServerPassword || p.hasHla || p.hasLla || p.hasCommMethod || p.hasUrl ||
                  p.hasNode || p.hasDescription || p.forceSync != 0 || p.allowReplace != 0 ||
                  p.delGracePeriod != -999 || p.validateProtocol != -999;
  if (!anything) {
    Tell(c, 2031);
    return RC_SYNTAX;
  }
  // These keywords need ClaimObject before a server is changed. PASSWORD, NODENAME, FORCESYNC,
  // DELGRACEPERIOD and VALIDATEPROTOCOL do not, so an update with only those skips the claim.
  bool distributed = p.hasCommMethod || p.hasHla || p.hasLla || p.hasServerPassword || p.hasUrl ||
                     p.hasDescription || p.allowReplace != 0;
  // COMMMETHOD is the one keyword left out: its only value is TCPIP, so it sets no column.
  bool changesRow = p.hasPassword || p.hasServerPassword || p.hasHla || p.hasLla || p.hasUrl || p.hasNode ||
                    p.hasDescription || p.forceSync != 0 || p.allowReplace != 0 || p.delGracePeriod != -999 ||
                    p.validateProtocol != -999;
  // With prompt set the command ends here with 1, after its syntax was checked and before any
  // definition is looked up or locked.
  if (c->prompt != 0) return 1;
  tmTxnDesc* t = c->transaction;
  if (exact) {
    int used = UsedName(c, t, pattern);
    if (used < 0) return RC_ERROR;
    if (used == 0) {
      Tell(c, 2034);
      return RC_NOTFOUND;
    }
    if (used == 2) {
      Tell(c, 1710, pattern);
      return RC_NOTFOUND;
    }
  }
  TableHandle* connect = nullptr;
  TableHandle* info = nullptr;
  int rc = OpenDefinitions(t, &connect, &info);
  if (rc != TB_OK) {
    Tell(c, 2032);
    return RC_ERROR;
  }
  // The names come first, so that the rows replaced below are not met again.
  std::vector<std::string> names;
  if (exact) {
    names.push_back(pattern);
  } else {
    std::string encoded = pattern;
    EncodePattern(encoded.data(), static_cast<int>(encoded.size()));
    rc = EachMatchingServer(connect, encoded, [&](const ColumnVector*, const std::string& name) {
      names.push_back(name);
      return RC_OK;
    });
    if (rc != RC_OK) {
      Tell(c, 2032);
      return RC_ERROR;
    }
  }
  char own[ADM_CMD_NAME_SIZE] = {};
  admGetServerName(own);
  int updated = 0;
  for (const std::string& name : names) {
    if (distributed)
      if ((rc = admreply::ClaimObject(c, t, name, kObjectServer, 1, 3235)) != RC_OK) return rc;
    // Looked up again for each name, since the list was collected earlier and without locks. A
    // name that is no longer a server is passed over.
    int used = UsedName(c, t, name);
    if (used < 0) return RC_ERROR;
    if (used != 1) continue;
    if (int lrc = Lock(c, name, xLock); lrc != RC_OK) return lrc;
    ColumnVector conn[kConnectColumns] = {};
    ColumnVector inf[kInfoColumns] = {};
    char connBuffer[TB_ROW_BUFFER_SIZE];
    char infoBuffer[TB_ROW_BUFFER_SIZE];
    char scratch[TB_ROW_BUFFER_SIZE];
    // The arrays hold only the key before the fetch and the whole stored row after it. The
    // assignments below replace single columns, and everything not named in the command is written
    // back as it was read.
    conn[C_NAME] = tbBytesColumn(name.data(), name.size());
    inf[C_NAME] = conn[C_NAME];
    if ((rc = tbFetch(connect, conn, connBuffer, sizeof connBuffer)) != TB_OK) continue;
    if ((rc = tbFetch(info, inf, infoBuffer, sizeof infoBuffer)) != TB_OK) {
      Tell(c, 1663, name);
      continue;
    }
    Now now;
    unsigned char serverPassword[kPasswordMax + 1] = {};
    unsigned char nodePassword[kPasswordMax + 1] = {};
    auto wipe = [&] {
      pkWipe(serverPassword, sizeof serverPassword);
      pkWipe(nodePassword, sizeof nodePassword);
    };
    // Done anew for each server of a pattern, because the key number comes from the name: the same
    // clear password has to be enciphered separately for each definition.
    if ((p.hasServerPassword && Encipher(name.c_str(), p.serverPassword, serverPassword) != 0) ||
        (p.hasPassword && Encipher(name.c_str(), p.password, nodePassword) != 0)) {
      wipe();
      Tell(c, 2032);
      return RC_ERROR;
    }
    if (p.hasServerPassword) {
      conn[C_PASSWORD] = tbBytesColumn(serverPassword, p.serverPassword.size());
      conn[C_PASSWORD_DATE] = tbBytesColumn(now.bytes, PACKED_DATE_LENGTH);
    }
    if (p.hasHla) conn[C_HLA] = tbBytesColumn(p.hlAddress.data(), p.hlAddress.size());
    if (p.hasLla) conn[C_LLA] = tbBytesColumn(p.llAddress.data(), p.llAddress.size());
    if (p.hasUrl) conn[C_URL] = tbBytesColumn(p.url.data(), p.url.size());
    if (p.hasDescription) conn[C_DESCRIPTION] = tbBytesColumn(p.description.data(), p.description.size());
    if (p.validateProtocol != -999) conn[C_VALIDATE] = tbInt16Column(p.validateProtocol);
    if (changesRow) {
      conn[C_UPD_ADMIN] = tbStringColumn(c->adminName);
      conn[C_UPD_DATE] = tbBytesColumn(now.bytes, PACKED_DATE_LENGTH);
    }
    if (p.hasPassword) {
      inf[I_PASSWORD] = tbBytesColumn(nodePassword, p.password.size());
      inf[I_PASSWORD_DATE] = tbBytesColumn(now.bytes, PACKED_DATE_LENGTH);
      // A node password needs a node name beside it. When none is stored and none was given, this
      // server's own name is filled in, as for a new definition.
      if (!p.hasNode && !IsSet(inf[I_NODE])) inf[I_NODE] = tbStringColumn(own);
    }
    if (p.hasNode) inf[I_NODE] = tbBytesColumn(p.nodeName.data(), p.nodeName.size());
    if (p.forceSync != 0) {
      // With stored flags 1, YES gives 1 | 12 = 13, and NO turns 13 back into 1. A null column
      // counts as 0.
      int flags = tbIntColumn(inf[I_FLAGS], 0);
      flags = p.forceSync == 2 ? (flags | kForceSyncBits) : (flags & ~kForceSyncBits);
      inf[I_FLAGS] = tbInt8Column(flags);
    }
    if (p.delGracePeriod != -999) inf[I_GRACE] = tbInt32Column(p.delGracePeriod);
    // The parser's 2 and 1 become the stored 1 and 0.
    if (p.allowReplace != 0) inf[I_REPLACE] = tbInt16Column(p.allowReplace == 2 ? 1 : 0);

    // A row is changed by deleting it and inserting the new version, first in one table and then
    // in the other. The delete gets its own scratch buffer, because columns that were not changed
    // may still refer to the buffers the row was fetched into.
    for (int pass = 0; pass < 2; ++pass) {
      const char* table = pass == 0 ? kConnect : kInfo;
      TableHandle* h = pass == 0 ? connect : info;
      ColumnVector key[kConnectColumns] = {};
      key[C_NAME] = tbBytesColumn(name.data(), name.size());
      rc = tbDelete(h, key, scratch, sizeof scratch);
      if (rc != TB_OK) {
        wipe();
        return ChangeFailed(c, rc, 104, table);
      }
      rc = tbInsert(h, pass == 0 ? conn : inf);
      if (rc != TB_OK) {
        wipe();
        if (rc == TB_DB_FULL) return RC_INUSE;
        if (rc == TB_LOG_FULL) return RC_NOTFOUND;
        outMsgf(102, __FILE__, __LINE__, rc, table);
        return RC_NOTAVAILABLE;
      }
    }
    // The cipher buffers are needed until the second insert, so this is the earliest point at
    // which they can be wiped on the good path.
    wipe();
    // Registered only after both rows were replaced. Without a new address the server list needs
    // no change and no callback is set.
    if ((p.hasHla || p.hasLla) && ListAddressesAtCommit(t, name, p) != 0) {
      Tell(c, 2032);
      return RC_ERROR;
    }
    if (changesRow) {
      ++updated;
      outTextMsgf(c->outputStream, 1662, name.c_str());
    }
  }
  if (updated == 0) {
    Tell(c, 2034);
    return RC_NOTFOUND;
  }
  // Set only when at least one definition was updated.
  c->refreshDevconfig = 1;
  return RC_OK;
}

// Refusals come first: unknown name, group name, event server, use by devices or open sessions.
// Only then is the prompt answered and the definition removed from both tables and from its
// groups. The exclusive lock is taken before the use is tested, so the tests run with the
// definition already held.
int AdmDeleteServer(admCmdDesc* c) {
  if (int rc = admreply::Counts(c, 3, c->positionalCount); rc != RC_OK) return rc;
  if (int rc = admreply::Bounds(c, c->tokenCount, 0, 3); rc != RC_OK) return rc;
  std::string name;
  if (int rc = CommonNameCheck(c, &name); rc != RC_OK) return rc;
  if (int rc = AuthSystem(c, false); rc != RC_OK) return rc;
  tmTxnDesc* t = c->transaction;
  int inProfile = 0;
  int rc = admreply::ClaimObject(c, t, name, kObjectServer, 0, 3234, &inProfile);
  if (rc != RC_OK) return rc;
  int used = UsedName(c, t, name);
  if (used < 0) return RC_ERROR;
  if (used == 0) {
    Tell(c, 1663, name);
    return RC_NOTFOUND;
  }
  if (used == 2) {
    Tell(c, 1710, name);
    return RC_ERROR;
  }
  if (int lrc = Lock(c, name, xLock); lrc != RC_OK) return lrc;
  // The event server is known by its name alone.
  char eventServer[ADM_CMD_NAME_SIZE + 1] = {};
  if (admGetEventServerName(eventServer) == 0 && name == eventServer) {
    Tell(c, 1668, name);
    outMsgf(1669, name.c_str());
    return RC_ISREFERENCED;
  }
  int inUse = 0;
  // A use that cannot be determined stops the deletion, just like a use that was found.
  if (pvrIsServerInUse(nullptr, &inUse, name.c_str()) != 0) {
    Tell(c, 1709, name);
    return RC_ERROR;
  }
  if (inUse != 0 || admServerOpenCount(name.c_str()) > 0) {
    Tell(c, 1664, name);
    return RC_INUSE;
  }
  // With prompt set nothing has been deleted yet. Message 3010 is added when the server belongs to
  // a profile, so that whoever confirms knows of it.
  if (c->prompt != 0) {
    if (inProfile != 0) outPromptf(c->outputStream, 3010);
    return 1;
  }
  for (const char* table : {kConnect, kInfo}) {
    TableHandle* h = nullptr;
    rc = tbOpen(t, table, &h);
    if (rc != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, table);
      Tell(c, 2032);
      return RC_ERROR;
    }
    ColumnVector key[kConnectColumns] = {};
    key[C_NAME] = tbBytesColumn(name.data(), name.size());
    char scratch[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(h, key, scratch, sizeof scratch);
    // A missing second row is tolerated, so a definition that lost it can still be deleted. The
    // first row was found before, and its absence now is an error.
    if (rc != TB_OK && !(rc == TB_NOT_FOUND && table == kInfo)) return ChangeFailed(c, rc, 104, table);
  }
  // The server leaves every group that no configuration manager manages.
  if (sgRemoveMemberEverywhere(t, name.c_str()) != 0) {
    Tell(c, 2032);
    return RC_ERROR;
  }
  outTextMsgf(c->outputStream, 1661, name.c_str());
  c->refreshDevconfig = 1;
  return RC_OK;
}

namespace {

void TabYesNo(OutputStream* out, int column, bool yes) { outTabText(out, column, yes ? 23401 : 23402); }

// Year 0 marks an absent date and gets a text of its own. A difference below one day is also shown
// as text, and from 1 day on the number is written.
void TabDays(OutputStream* out, int column, PackedDate now, PackedDate then) {
  if (then.year == 0) {
    outTabText(out, column, 23400);
    return;
  }
  int32_t days = SubDate(now, then);
  if (days < 1) outTabText(out, column, 23406);
  else outTabInt(out, column, days);
}

void TabDate(OutputStream* out, int column, PackedDate d) {
  // The stored year counts from 1900, so 125 is written as 2025. Year 0 is taken as no date at
  // all.
  if (d.year == 0) outTabText(out, column, 23400);
  else outTabDateTime(out, column, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
}

void TabText(OutputStream* out, int column, const std::string& text) {
  outTabString(out, column, text.data(), static_cast<int>(text.size()));
}

// c.extra is the high half: extra 1 and value 5 give 4294967301. Narrower columns pass through
// uint32_t first, so a stored -1 becomes 4294967295 and is not sign-extended to 64 bits.
uint64_t U64(const ColumnVector& c) {
  if (c.type == TB_COL_INT64) return (static_cast<uint64_t>(c.extra) << 32) | c.value;
  return static_cast<uint32_t>(tbIntColumn(c, 0));
}

void TabBytes(OutputStream* out, int column, uint64_t bytes) {
  // Below 1048576 the plain count is written. From there on it is divided by that number and shown
  // with two decimals and the unit text, so 1572864 becomes 1.50.
  if (bytes < 1048576) {
    outTabString(out, column, std::to_string(bytes).c_str(), static_cast<int>(std::to_string(bytes).size()));
    return;
  }
  char text[64];
  char unit[32] = {};
  outFmtMsgf(unit, 23553);
  int n = std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(bytes) / 1048576.0, unit);
  outTabString(out, column, text, n);
}

// A session of duration 0 gives 0 percent instead of a division by zero. A wait of 500 in a
// duration of 2000 gives 25.
double Percent(int32_t part, int32_t whole) { return whole == 0 ? 0.0 : 100.0 * part / whole; }

// One definition in the standard (format 0), detailed (1) or GUI (2) form.
void WriteRow(OutputStream* out, int format, const ColumnVector* conn, const ColumnVector* inf, const char* own,
              PackedDate now, tmTxnDesc* t) {
  std::string name = StringOf(conn[C_NAME]);
  std::string node = StringOf(inf[I_NODE]);
  bool nodePassword = IsSet(inf[I_PASSWORD]);
  bool serverPassword = IsSet(conn[C_PASSWORD]);
  bool replace = tbIntColumn(inf[I_REPLACE], 0) == 1;
  PackedDate lastAccess = DateOf(inf[I_LAST_ACCESS]);
  // The standard form has eight fixed columns, so it is written directly. The headings and the
  // values below must stay in the same order and number.
  if (format == 0) {
    outBeginTable(out, 8);
    outTabColumn(out, 8, 1, 23100);
    outTabColumn(out, 6, 1, 23271);
    outTabColumn(out, 13, 1, 23058);
    outTabColumn(out, 9, 1, 23059);
    outTabColumn(out, 6, 0, 23294);
    outTabColumn(out, 8, 1, 23712);
    outTabColumn(out, 8, 1, 23703);
    outTabColumn(out, 11, 1, 23714);
    int col = 0;
    TabText(out, col++, name);
    TabText(out, col++, IsSet(conn[C_METHOD]) ? StringOf(conn[C_METHOD]) : "TCPIP");
    TabText(out, col++, StringOf(conn[C_HLA]));
    TabText(out, col++, StringOf(conn[C_LLA]));
    TabDays(out, col++, now, lastAccess);
    TabYesNo(out, col++, serverPassword);
    TabYesNo(out, col++, nodePassword);
    TabYesNo(out, col++, replace);
    outEndTable(out);
    return;
  }
  bool gui = format == 2;
  struct Column {
    int heading;
    std::function<void(int)> write;
  };
  // The other two forms have optional columns, and the table must be told its column count before
  // the first heading. Each column is therefore collected as a heading with a function that writes
  // its value. The functions capture by value, so the loop variables and strings they use may end
  // before they run.
  std::vector<Column> columns;
  auto add = [&](int heading, std::function<void(int)> write) { columns.push_back({heading, std::move(write)}); };
  auto addInt = [&](int heading, int32_t value) { add(heading, [=](int col) { outTabInt(out, col, value); }); };
  // The GUI form gets plain numbers next to the texts, with -9999 for a value that is absent.
  auto days = [&](PackedDate then) { return then.year == 0 ? -9999 : SubDate(now, then); };
  add(23100, [=](int col) { TabText(out, col, name); });
  if (!IsNull(conn[C_METHOD])) {
    std::string method = StringOf(conn[C_METHOD]);
    add(23271, [=](int col) { TabText(out, col, method); });
  }
  std::string hla = StringOf(conn[C_HLA]), lla = StringOf(conn[C_LLA]);
  add(23058, [=](int col) { TabText(out, col, hla); });
  add(23059, [=](int col) { TabText(out, col, lla); });
  if (!IsNull(conn[C_DESCRIPTION])) {
    std::string text = StringOf(conn[C_DESCRIPTION]);
    add(23236, [=](int col) { TabText(out, col, text); });
  }
  add(23714, [=](int col) { TabYesNo(out, col, replace); });
  std::string shownNode = node.empty() && nodePassword ? std::string(own) : node;
  add(23290, [=](int col) { TabText(out, col, shownNode); });
  add(23293, [=](int col) { TabDate(out, col, lastAccess); });
  add(23294, [=](int col) { TabDays(out, col, now, lastAccess); });
  if (gui) addInt(23295, days(lastAccess));
  bool locked = tbIntColumn(inf[I_LOCKED], 0) == 1;
  add(23297, [=](int col) { TabYesNo(out, col, locked); });
  if (gui) addInt(23298, locked ? 1 : 0);
  int compression = tbIntColumn(conn[C_COMPRESSION], -1);
  add(23300, [=](int col) {
    // The same stored codes as in the SERVERS view: 0 client, 1 no, 2 yes. The GUI number that
    // follows uses 2, 0 and 1 for them.
    outTabText(out, col, compression == 0 ? 23405 : compression == 1 ? 23402 : compression == 2 ? 23401 : 23400);
  });
  if (gui) addInt(23301, compression == 0 ? 2 : compression == 1 ? 0 : compression == 2 ? 1 : -9999);
  int archdel = tbIntColumn(inf[I_ARCHDEL], -1);
  add(23302, [=](int col) { outTabText(out, col, archdel == 0 ? 23402 : archdel == 1 ? 23401 : 23400); });
  if (gui) addInt(23304, archdel == 0 ? 0 : archdel == 1 ? 1 : -9999);
  std::string url = StringOf(conn[C_URL]);
  if (!url.empty()) add(23082, [=](int col) { TabText(out, col, url); });
  PackedDate registered = DateOf(conn[C_REG_DATE]);
  std::string registrar = StringOf(conn[C_REG_ADMIN]);
  add(23306, [=](int col) { TabDate(out, col, registered); });
  add(23307, [=](int col) { TabText(out, col, registrar); });
  uint64_t received = U64(inf[I_RECEIVED]), sent = U64(inf[I_SENT]);
  add(23323, [=](int col) { TabBytes(out, col, received); });
  add(23324, [=](int col) { TabBytes(out, col, sent); });
  int32_t duration = tbIntColumn(inf[I_DURATION], 0);
  int32_t idle = tbIntColumn(inf[I_IDLE], 0), comm = tbIntColumn(inf[I_COMM], 0),
          media = tbIntColumn(inf[I_MEDIA], 0);
  // The duration is stored in thousandths of the unit shown, so 2500 is written as 2.50. The three
  // waits below are shown as percentages of it.
  add(23325, [=](int col) { outTabFloat(out, col, duration / 1000.0, 2); });
  add(23326, [=](int col) { outTabFloat(out, col, Percent(idle, duration), 2); });
  add(23327, [=](int col) { outTabFloat(out, col, Percent(comm, duration), 2); });
  add(23328, [=](int col) { outTabFloat(out, col, Percent(media, duration), 2); });
  addInt(23060, tbIntColumn(inf[I_GRACE], 5));
  slist profiles = nullptr;
  if (ccGetObjectProfile(t, kObjectServer, name.c_str(), &profiles) == 0 && profiles != nullptr) {
    // Each profile becomes a column of its own under the same heading. The names are copied into
    // strings, which allows the list to be freed before the table is written.
    for (int i = 0; profiles[i] != nullptr; ++i) {
      std::string profile = profiles[i];
      add(25173, [=](int col) { TabText(out, col, profile); });
    }
    PK_FREE(profiles);
  }
  PackedDate serverSet = DateOf(conn[C_PASSWORD_DATE]);
  int32_t serverInvalid = tbIntColumn(conn[C_INVALID], 0);
  add(23712, [=](int col) { TabYesNo(out, col, serverPassword); });
  add(23708, [=](int col) { TabDate(out, col, serverSet); });
  add(23709, [=](int col) { TabDays(out, col, now, serverSet); });
  if (gui) addInt(23710, days(serverSet));
  addInt(23711, serverInvalid);
  PackedDate nodeSet = DateOf(inf[I_PASSWORD_DATE]);
  int32_t nodeInvalid = tbIntColumn(inf[I_INVALID], 0);
  add(23703, [=](int col) { TabYesNo(out, col, nodePassword); });
  add(23704, [=](int col) { TabDate(out, col, nodeSet); });
  add(23705, [=](int col) { TabDays(out, col, now, nodeSet); });
  if (gui) addInt(23706, days(nodeSet));
  addInt(23707, nodeInvalid);
  bool validateAll = tbIntColumn(conn[C_VALIDATE], 0) == 2;
  add(23017, [=](int col) { outTabText(out, col, validateAll ? 23643 : 23402); });
  if (gui) addInt(23018, validateAll ? 2 : 0);

  // Only now is the number of columns known. The headings are written first and then the values,
  // both from the same list, so they cannot get out of step.
  outBeginTable(out, static_cast<int>(columns.size()));
  for (const Column& column : columns) outTabColumn(out, 30, 1, column.heading);
  for (size_t i = 0; i < columns.size(); ++i) columns[i].write(static_cast<int>(i));
  outEndTable(out);
}

// The definition as the DEFINE SERVER command that makes it, without its
// passwords.
void WriteMacro(OutputStream* out, const ColumnVector* conn, const ColumnVector* inf) {
  std::string name = StringOf(conn[C_NAME]);
  std::string node = StringOf(inf[I_NODE]);
  std::string hla = StringOf(conn[C_HLA]);
  std::string lla = StringOf(conn[C_LLA]);
  const char* indent = "     ";
  // Each line but the last ends in a continuation mark. LLADDRESS is written without one and
  // closes the command, so a new keyword has to be added before it.
  outPrintf(out, "%s %.*s \\\n", "DEFINE SERVER", static_cast<int>(name.size()), name.data());
  outPrintf(out, "%s%s=%.*s \\\n", indent, "COMMMETHOD", 5, "TCPIP");
  if (!node.empty()) outPrintf(out, "%s%s=%.*s \\\n", indent, "NODENAME", static_cast<int>(node.size()), node.data());
  // A grace period that was never stored is left out, so the value 5 shown by the detailed form
  // does not turn into an explicit setting.
  if (!IsNull(inf[I_GRACE])) outPrintf(out, "%s%s=%d \\\n", indent, "DELGRACEPERIOD", tbIntColumn(inf[I_GRACE], 5));
  outPrintf(out, "%s%s=%.*s \\\n", indent, "HLADDRESS", static_cast<int>(hla.size()), hla.data());
  outPrintf(out, "%s%s=%.*s\n\n", indent, "LLADDRESS", static_cast<int>(lla.size()), lla.data());
}

}  // namespace

int AdmQueryServer(admCmdDesc* c) {
  OutputStream* out = c->outputStream;
  std::string pattern;
  if (int rc = admreply::NamePattern(c, kNameMax, Upper, &pattern); rc != RC_OK) return rc;
  int format = 0;  // 0 standard, 1 detailed, 2 GUI, 3 macro
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    std::string keyword = Upper(c->tokens[i]);
    std::string value = Upper(c->values[i]);
    if (!Abbrev(keyword.c_str(), "FORMAT", 1) || c->values[i] == nullptr) {
      Tell(c, 2020, keyword);
      return RC_SYNTAX;
    }
    if (Abbrev(value.c_str(), "STANDARD", 1)) format = 0;
    else if (Abbrev(value.c_str(), "DETAILED", 1)) format = 1;
    else if (Abbrev(value.c_str(), "GUI", 1)) format = 2;
    else if (Abbrev(value.c_str(), "MACRO", 1)) format = 3;
    else {
      Tell(c, 2020, c->values[i]);
      return RC_SYNTAX;
    }
  }
  tmTxnDesc* t = c->transaction;
  TableHandle* connect = nullptr;
  TableHandle* info = nullptr;
  if (OpenDefinitions(t, &connect, &info) != TB_OK) return RC_ERROR;
  Now now;
  char own[ADM_CMD_NAME_SIZE] = {};
  admGetServerName(own);
  int written = 0;
  int rc = EachMatchingServer(connect, pattern, [&](const ColumnVector* conn, const std::string& name) {
    // The shared lock is taken before the second row is read. A server that cannot be locked ends
    // the whole query with RC_EXISTS; rows already written stay in the output.
    if (AdmLockServer(t, name.c_str(), sLock) != 0) {
      outMsgf(1653, name.c_str());
      return RC_EXISTS;
    }
    ColumnVector inf[kInfoColumns] = {};
    char infoBuffer[TB_ROW_BUFFER_SIZE];
    inf[C_NAME] = tbBytesColumn(name.data(), name.size());
    if (tbFetch(info, inf, infoBuffer, sizeof infoBuffer) != TB_OK) {
      Tell(c, 1663, name);
      return RC_NOTFOUND;
    }
    if (format == 3) WriteMacro(out, conn, inf);
    else WriteRow(out, format, conn, inf, own, now.date, t);
    ++written;
    return RC_OK;
  });
  if (rc != RC_OK) return rc;
  // The scan reports success even when nothing matched, so the count decides between RC_OK and
  // message 2034.
  if (written == 0) {
    Tell(c, 2034);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// Tests the connection by opening an outbound session to the server under the administrator who
// gave the command, and closing it at once. Nothing in the definition is changed.
int AdmPingServer(admCmdDesc* c) {
  if (int rc = admreply::Counts(c, 3, 3); rc != RC_OK) return rc;
  std::string name;
  if (int rc = CommonNameCheck(c, &name); rc != RC_OK) return rc;
  int used = NameInUse(c->transaction, name);
  if (used != 1) {
    if (used == 0) Tell(c, 1663, name);
    return RC_ERROR;
  }
  char password[ADM_PASSWORD_SIZE + 1] = {};
  int length = 0;
  int expired = 0;
  PackedDate lastAccess{};
  char notice[ADM_NOTICE_SIZE + 1] = {};
  // Fetches the administrator's password for the session. The buffer is wiped on the failure path
  // too, because it may have been filled in part.
  if (admOpenAdmin(c->adminName, password, &length, &expired, &lastAccess, notice) != ADM_ADMIN_OPENED) {
    pkWipe(password, sizeof password);
    outTextMsgf(c->outputStream, 1704, c->adminName);
    return RC_ERROR;
  }
  SmServSess* session = nullptr;
  int rc = smServOpenOutbound(&session, name.c_str(), c->adminName, password, 3, c->outputStream, c->language,
                              nullptr, nullptr);
  // The password is not needed once the open call has returned, so it is wiped before the result
  // is looked at.
  pkWipe(password, sizeof password);
  if (rc == 0 && session != nullptr) {
    outTextMsgf(c->outputStream, 1706, name.c_str());
    smServClose(session);
  } else {
    // An unreachable server is reported by message 1705, while the command itself still answers
    // RC_OK. Callers learn the outcome from the message, not from the return code.
    outTextMsgf(c->outputStream, 1705, name.c_str());
  }
  // Pairs with the successful admOpenAdmin above and is reached whether or not the session could
  // be opened.
  admCloseAdmin(c->adminName);
  return RC_OK;
}
