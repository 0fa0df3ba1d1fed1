// The SQL views of the server definitions (SERVERS), the server groups
// (SERVER_GROUP) and their members (GROUP_MEMBER). The views read the rows
// as stored; the SQL engine applies the predicates.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/tm.h"
#include "server/cc.h"
#include "server/srvroute.h"
#include "sql/sql.h"
#include "table/tb.h"

namespace {

constexpr const char* kConnect = "Server.Connect";
constexpr const char* kInfo = "Server.Connect.Info";
// Each fetch of a server row fills an array of this many column vectors, so the C_ indexes must
// stay below 28 and the I_ indexes below 27.
constexpr int kConnectColumns = 28;
constexpr int kInfoColumns = 27;
constexpr int kYesNoType = 2;     // the catalogue's YESNO_TYPE
constexpr int kCompressType = 3;  // the catalogue's COMPRESSTYPE
constexpr int kObjectServer = 5;

// Column indexes (from 0) of the two server rows.
constexpr int C_NAME = 0, C_METHOD = 1, C_HLA = 2, C_LLA = 3, C_PASSWORD = 4, C_PASSWORD_DATE = 5,
              C_INVALID = 6, C_REG_ADMIN = 7, C_REG_DATE = 8, C_URL = 11, C_DESCRIPTION = 12, C_COMPRESSION = 16,
              C_VALIDATE = 23;
// The four session figures are read as one run, I_DURATION to I_DURATION + 3 (15 to 18), and go to
// the view's columns 16 to 19. Their stored order and the order of the LASTSESS columns must
// therefore stay the same.
constexpr int I_NODE = 2, I_PASSWORD = 3, I_PASSWORD_DATE = 4, I_INVALID = 5, I_GRACE = 6, I_ARCHDEL = 9,
              I_LAST_ACCESS = 12, I_RECEIVED = 13, I_SENT = 14, I_DURATION = 15, I_LOCKED = 20, I_REPLACE = 21;

// True for a stored text of length zero as well; IsSet also asks for at least one byte. NODE_NAME
// depends on the difference, since an empty text and a null column are shown differently there.
bool IsText(const ColumnVector& c) { return c.type == TB_COL_STRING && c.pointer != nullptr; }
bool IsSet(const ColumnVector& c) { return IsText(c) && c.value > 0; }

// A null v means the caller has no place for this column, and every Put function then writes
// nothing. A column that is not text becomes SQL NULL. A stored empty text stays an empty string
// unless emptyIsNull is given, as it is for the URL.
void PutText(SqlValue* v, const ColumnVector& c, bool emptyIsNull = false) {
  if (v == nullptr) return;
  if (!IsText(c) || (emptyIsNull && c.value == 0)) v->vector->SetNull(v);
  else v->vector->FromChar(v, static_cast<const char*>(c.pointer), static_cast<int>(c.value));
}
void PutString(SqlValue* v, const char* text) {
  if (v != nullptr) v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}
// DateFromBytes gets a pointer without a length, so the length is checked here first. A null
// column or a text of another length becomes SQL NULL instead of a date read from the wrong bytes.
void PutDate(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (!IsText(c) || c.value != PACKED_DATE_LENGTH) {
    v->vector->SetNull(v);
    return;
  }
  PackedDate d = DateFromBytes(static_cast<const unsigned char*>(c.pointer));
  sqlValue_SetTimestamp(v, dt2sql(&d));
}
// The null test comes before the conversion so that a figure that was never stored shows as NULL,
// not as the fallback 0.
void PutInt(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type == TB_COL_NULL) v->vector->SetNull(v);
  else v->vector->SetInteger(v, tbIntColumn(c, 0));
}
void PutSmall(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type == TB_COL_NULL) v->vector->SetNull(v);
  else v->vector->SetSmallInt(v, static_cast<int16_t>(tbIntColumn(c, 0)));
}
// A 64-bit column carries its value in two halves, c.value and c.extra; for other types the second
// half is 0. There is no NULL branch here, unlike PutInt.
void PutCount(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  HiLo64 n{c.value, c.type == TB_COL_INT64 ? c.extra : 0u};
  sqlValue_SetDecimal(v, int642decint(n));
}
// The text comes from the message catalogue, so a view can show words such as yes and no through
// message numbers. The buffer has one byte more than OUT_MAX_MESSAGE for the terminator.
void PutMessageText(SqlValue* v, int number) {
  if (v == nullptr) return;
  char text[OUT_MAX_MESSAGE + 1] = {};
  int length = outFmtMsgf(text, number);
  v->vector->FromChar(v, text, length);
}
// An enumeration stored as a small code; a code outside the names is shown
// as its number after the diagnostic.
void PutEnum(SqlValue* v, const ColumnVector& c, int names, const char* what, const std::string& server) {
  // Valid codes run from 0 to names - 1. With names = 2, code 1 is set as an enumeration value,
  // while code 2 writes the diagnostic and is set as the small integer 2. A null column gives NULL
  // without a diagnostic. Passing names = 0 sends every stored code down the diagnostic path,
  // which the compression column uses for codes it does not know.
  if (v == nullptr) return;
  if (c.type == TB_COL_NULL) {
    v->vector->SetNull(v);
    return;
  }
  int code = tbIntColumn(c, -1);
  if (code < 0 || code >= names) {
    outDiagf(__FILE__, __LINE__, "Invalid %s Value encountered for server %.*s.~", what,
             static_cast<int>(server.size()), server.c_str());
    v->vector->SetSmallInt(v, static_cast<int16_t>(code));
    return;
  }
  v->vector->SetEnum(v, code);
}
std::string Text(const ColumnVector& c) {
  return IsText(c) ? std::string(static_cast<const char*>(c.pointer), c.value) : std::string();
}
// The buffer holds 500 characters and a terminator, the declared width of the PROFILE columns. A
// failed lookup and an empty result both show as NULL, so a query does not fail because of its
// profiles.
void PutProfiles(SqlValue* v, tmTxnDesc* t, const std::string& name, int kind) {
  if (v == nullptr) return;
  char profiles[501] = {};
  if (ccGetObjectProfile(t, name.data(), static_cast<int>(name.size()), kind, nullptr, sizeof profiles, profiles) ==
          0 &&
      profiles[0] != '\0')
    PutString(v, profiles);
  else
    v->vector->SetNull(v);
}

// The state of one open cursor, shared by the three views. SERVERS and SERVER_GROUP use only the
// transaction and the handle. GROUP_MEMBER also keeps the member scan, the group it is in, and
// nextGroup, which says that the next fetch must first step to another group.
struct Scan {
  tmTxnDesc* transaction = nullptr;
  TableHandle* handle = nullptr;
  TableHandle* members = nullptr;
  bool nextGroup = true;
  std::string group;
};

// Creates the cursor that the Reset, Fetch and Close functions take. *cursor is null until
// everything has been opened, so a failed open leaves the caller nothing to close. On success the
// caller owns the Scan until CloseScan deletes it.
int OpenScan(void* context, const char* table, void** cursor, bool alsoMembers) {
  *cursor = nullptr;
  auto* s = new (std::nothrow) Scan;
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "GroupMemberHandle", static_cast<int>(sizeof(Scan)));
    return SQL_TABLE_FAILURE;
  }
  s->transaction = static_cast<tmTxnDesc*>(context);
  int rc = tbOpenScan(s->transaction, table, &s->handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    delete s;
    return SQL_TABLE_FAILURE;
  }
  if (alsoMembers) {
    rc = tbOpenScan(s->transaction, SG_MEMBER_TABLE, &s->members);
    // Code 11 from this open is no failure: the cursor is still handed out, and the member fetch
    // answers with no rows.
    if (rc == 11) {
      s->members = nullptr;  // no member was ever defined
    } else if (rc != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, SG_MEMBER_TABLE);
      // The first scan is already open at this point and must be closed before its Scan is
      // deleted, because nobody else holds the handle.
      tbCloseScan(s->transaction, s->handle);
      delete s;
      return SQL_TABLE_FAILURE;
    }
  }
  *cursor = s;
  return 0;
}

// Null bounds with no key columns put the main scan back to the whole table. The member scan needs
// no reset of its own: nextGroup makes the next fetch read a group and set new member bounds
// before it reads a member.
int ResetScan(void* cursor, const char* table) {
  auto* s = static_cast<Scan*>(cursor);
  if (s == nullptr) return SQL_TABLE_FAILURE;
  if (tbSearchBounds(s->handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    return SQL_TABLE_FAILURE;
  }
  s->nextGroup = true;
  return 0;
}

// Accepts a null cursor. The scans are closed first because their handles and the transaction are
// kept only in the Scan.
void CloseScan(void* cursor) {
  auto* s = static_cast<Scan*>(cursor);
  if (s == nullptr) return;
  tbCloseScan(s->transaction, s->handle);
  if (s->members != nullptr) tbCloseScan(s->transaction, s->members);
  delete s;
}

}  // namespace

// ---------------------------------------------------------------------------
// SERVERS
// ---------------------------------------------------------------------------

const SqlColumnDesc AdmSERVERS_ColumnVect[SG_SERVERS_DEGREE] = {
    {"SERVER_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23100},
    {"COMMMETH", SQL_TYPE_VARCHAR, 8, 0, 1, 23271},
    {"HL_ADDRESS", SQL_TYPE_VARCHAR, 200, 0, 0, 23058},
    // As stored: low-level addresses of up to 32 and descriptions of up to
    // 255 characters.
    {"LL_ADDRESS", SQL_TYPE_VARCHAR, 32, 0, 0, 23059},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 0, 23236},
    {"ALLOWREPLACE", SQL_TYPE_ENUMERATED, kYesNoType, 0, 0, 23714},
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"LASTACC_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23293},
    {"LOCKED", SQL_TYPE_ENUMERATED, kYesNoType, 0, 0, 23297},
    {"COMPRESSION", SQL_TYPE_ENUMERATED, kCompressType, 0, 0, 23300},
    {"ARCHDELETE", SQL_TYPE_ENUMERATED, kYesNoType, 0, 0, 23302},
    {"URL", SQL_TYPE_VARCHAR, 200, 0, 1, 23082},
    {"REG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23306},
    {"REG_ADMIN", SQL_TYPE_VARCHAR, 64, 0, 0, 23307},
    {"LASTSESS_RECVD", SQL_TYPE_DECIMAL, 18, 0, 0, 23323},
    {"LASTSESS_SENT", SQL_TYPE_DECIMAL, 18, 0, 0, 23324},
    {"LASTSESS_DURATION", SQL_TYPE_INTEGER, 0, 0, 0, 23325},
    {"LASTSESS_IDLEWAIT", SQL_TYPE_INTEGER, 0, 0, 0, 23326},
    {"LASTSESS_COMMWAIT", SQL_TYPE_INTEGER, 0, 0, 0, 23327},
    {"LASTSESS_MEDIAWAIT", SQL_TYPE_INTEGER, 0, 0, 0, 23328},
    {"GRACE_DEL_PERIOD", SQL_TYPE_INTEGER, 0, 0, 0, 23060},
    {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, 25173},
    {"SERVER_PWD_SET", SQL_TYPE_VARCHAR, 10, 0, 0, 23702},
    {"SERVER_PWSET_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23708},
    {"SERVER_INVALID_PWC", SQL_TYPE_SMALLINT, 0, 0, 0, 23711},
    {"VVNODE_PWD_SET", SQL_TYPE_VARCHAR, 10, 0, 0, 23703},
    {"VVNODE_PWSET_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23704},
    {"VVNODE_INVALID_PWC", SQL_TYPE_SMALLINT, 0, 0, 0, 23707},
    {"VALIDATEPROTOCOL", SQL_TYPE_VARCHAR, 8, 0, 0, 23017},
};
const SqlIndexDesc AdmSERVERS_IndexVect[1] = {{0, 0}};

int AdmSERVERS_Open(void*, void* context, void** cursor) { return OpenScan(context, kConnect, cursor, false); }
int AdmSERVERS_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetScan(cursor, kConnect); }
void AdmSERVERS_Close(void* cursor, void*) { CloseScan(cursor); }

// Returns one server for each call: the next row of the scanned table, joined by name with its row
// in the second table. The v indexes follow the order of AdmSERVERS_ColumnVect, so a column added
// there shifts the numbers here.
int AdmSERVERS_Fetch(void* cursor, void*, SqlValue** v) {
  auto* s = static_cast<Scan*>(cursor);
  if (s == nullptr) return SQL_TABLE_FAILURE;
  ColumnVector sc[kConnectColumns] = {};
  char scBuffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetchNext(s->handle, sc, scBuffer, sizeof scBuffer);
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kConnect);
    return SQL_TABLE_FAILURE;
  }
  std::string name = Text(sc[C_NAME]);
  TableHandle* info = nullptr;
  rc = tbOpen(s->transaction, kInfo, &info);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kInfo);
    return SQL_TABLE_FAILURE;
  }
  ColumnVector sci[kInfoColumns] = {};
  sci[0] = tbBytesColumn(name.data(), name.size());
  char sciBuffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(info, sci, sciBuffer, sizeof sciBuffer);
  // A server without its second row ends the query with message 1711. The row is neither skipped
  // nor shown with NULLs.
  if (rc != TB_OK) {
    outMsgf(1711, name.c_str());
    return SQL_TABLE_FAILURE;
  }
  PutText(v[0], sc[C_NAME]);
  PutText(v[1], sc[C_METHOD]);
  PutText(v[2], sc[C_HLA]);
  PutText(v[3], sc[C_LLA]);
  PutText(v[4], sc[C_DESCRIPTION]);
  if (v[5] != nullptr) v[5]->vector->SetEnum(v[5], tbIntColumn(sci[I_REPLACE], 0) == 1 ? 1 : 0);
  if (v[6] != nullptr) {
    // A node name stored as an empty text beside a node password stands for this server's own
    // name. A null node column, or an empty one without a password, is shown as stored.
    if (IsText(sci[I_NODE]) && sci[I_NODE].value == 0 && IsSet(sci[I_PASSWORD])) {
      char own[ADM_CMD_NAME_SIZE] = {};
      admGetServerName(own);
      PutString(v[6], own);
    } else {
      PutText(v[6], sci[I_NODE]);
    }
  }
  PutDate(v[7], sci[I_LAST_ACCESS]);
  PutEnum(v[8], sci[I_LOCKED], 2, "lock state", name);
  if (v[9] != nullptr) {
    // Stored 0 client, 1 no, 2 yes; the enumeration counts NO, YES, CLIENT.
    int code = tbIntColumn(sc[C_COMPRESSION], -1);
    // Stored 0, 1 and 2 become enumeration values 2, 0 and 1. What remains goes to PutEnum with no
    // valid names, so a null column shows as NULL and a stored 3 shows as the number 3 after a
    // diagnostic.
    if (code == 0) v[9]->vector->SetEnum(v[9], 2);
    else if (code == 1) v[9]->vector->SetEnum(v[9], 0);
    else if (code == 2) v[9]->vector->SetEnum(v[9], 1);
    else PutEnum(v[9], sc[C_COMPRESSION], 0, "Compression", name);
  }
  PutEnum(v[10], sci[I_ARCHDEL], 2, "Arch Del", name);
  PutText(v[11], sc[C_URL], true);
  PutDate(v[12], sc[C_REG_DATE]);
  PutText(v[13], sc[C_REG_ADMIN]);
  PutCount(v[14], sci[I_RECEIVED]);
  PutCount(v[15], sci[I_SENT]);
  // Fills v[16] to v[19] from stored columns 15 to 18: duration, idle wait, communication wait and
  // media wait.
  for (int i = 0; i < 4; ++i) PutInt(v[16 + i], sci[I_DURATION + i]);
  PutInt(v[20], sci[I_GRACE]);
  PutProfiles(v[21], s->transaction, name, kObjectServer);
  // Only whether a password exists is shown, as one of two message texts; the stored bytes are not
  // passed to the SQL engine.
  PutMessageText(v[22], IsSet(sc[C_PASSWORD]) ? 23401 : 23402);
  PutDate(v[23], sc[C_PASSWORD_DATE]);
  PutSmall(v[24], sc[C_INVALID]);
  PutMessageText(v[25], IsSet(sci[I_PASSWORD]) ? 23401 : 23402);
  PutDate(v[26], sci[I_PASSWORD_DATE]);
  PutSmall(v[27], sci[I_INVALID]);
  PutMessageText(v[28], tbIntColumn(sc[C_VALIDATE], 0) == 2 ? 23643 : 23402);
  return 0;
}

// ---------------------------------------------------------------------------
// SERVER_GROUP
// ---------------------------------------------------------------------------

const SqlColumnDesc AdmSERVERGROUP_ColumnVect[SG_SERVERGROUP_DEGREE] = {
    {"GROUP_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23061},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 256, 0, 1, 23236},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 64, 0, 0, 23187},
    {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, 25173},
};
const SqlIndexDesc AdmSERVERGROUP_IndexVect[1] = {{0, 0}};

int AdmSERVERGROUP_Open(void*, void* context, void** cursor) {
  return OpenScan(context, SG_GROUP_TABLE, cursor, false);
}
int AdmSERVERGROUP_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetScan(cursor, SG_GROUP_TABLE); }
void AdmSERVERGROUP_Close(void* cursor, void*) { CloseScan(cursor); }

// One stored row gives one result row, and only the profiles need a further lookup, made by group
// name. An empty description stays an empty string here, because PutText is called without
// emptyIsNull.
int AdmSERVERGROUP_Fetch(void* cursor, void*, SqlValue** v) {
  auto* s = static_cast<Scan*>(cursor);
  if (s == nullptr) return SQL_TABLE_FAILURE;
  ColumnVector row[SG_GROUP_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetchNext(s->handle, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, SG_GROUP_TABLE);
    return SQL_TABLE_FAILURE;
  }
  PutText(v[0], row[SG_G_NAME]);
  PutText(v[1], row[SG_G_DESCRIPTION]);
  PutDate(v[2], row[SG_G_DATE]);
  PutText(v[3], row[SG_G_ADMIN]);
  PutProfiles(v[4], s->transaction, Text(row[SG_G_NAME]), SG_OBJECT_GROUP);
  return 0;
}

// ---------------------------------------------------------------------------
// GROUP_MEMBER
// ---------------------------------------------------------------------------

const SqlColumnDesc AdmGROUPMEMBER_ColumnVect[SG_GROUPMEMBER_DEGREE] = {
    {"GROUP_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23061},
    {"MEMBER_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23062},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 64, 0, 0, 23187},
};
const SqlIndexDesc AdmGROUPMEMBER_IndexVect[2] = {{0, 0}, {1, 0}};

int AdmGROUPMEMBER_Open(void*, void* context, void** cursor) {
  return OpenScan(context, SG_GROUP_TABLE, cursor, true);
}
int AdmGROUPMEMBER_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetScan(cursor, SG_GROUP_TABLE); }
void AdmGROUPMEMBER_Close(void* cursor, void*) { CloseScan(cursor); }

// A nested loop spread over many calls, with its position kept in the Scan. Take group A without
// members and group B with two. The first call reads A, finds no member, reads B and returns its
// first member. The second call returns the other one without reading a group. The third finds B
// used up and no further group, and ends the rows.
int AdmGROUPMEMBER_Fetch(void* cursor, void*, SqlValue** v) {
  auto* s = static_cast<Scan*>(cursor);
  if (s == nullptr) return SQL_TABLE_FAILURE;
  if (s->members == nullptr) return SQL_NO_MORE_ROWS;
  for (;;) {
    if (s->nextGroup) {
      ColumnVector g[SG_GROUP_COLUMNS] = {};
      char buffer[TB_ROW_BUFFER_SIZE];
      int rc = tbFetchNext(s->handle, g, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
      if (rc != TB_OK) {
        outMsgf(106, __FILE__, __LINE__, rc, SG_GROUP_TABLE);
        return SQL_TABLE_FAILURE;
      }
      s->nextGroup = false;
      // The name is copied into the Scan because the group's row buffer ends with this block,
      // while later calls still need the name for GROUP_NAME.
      s->group = Text(g[SG_G_NAME]);
      ColumnVector key[SG_MEMBER_COLUMNS] = {};
      key[SG_M_GROUP] = tbBytesColumn(s->group.data(), s->group.size());
      // The same one-column key serves as lower and upper bound, so the member scan meets only the
      // rows of this group.
      if (tbSearchBounds(s->members, key, 1, 0, key, 1, 0) != TB_OK) {
        outMsgf(105, __FILE__, __LINE__, SG_MEMBER_TABLE);
        return SQL_TABLE_FAILURE;
      }
    }
    ColumnVector m[SG_MEMBER_COLUMNS] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchNext(s->members, m, buffer, sizeof buffer);
    // The end of the bounded scan means the end of this group, not of the view. The loop goes on
    // to the next group, which also passes over groups without members.
    if (rc == TB_NOT_FOUND) {
      s->nextGroup = true;
      continue;
    }
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, SG_MEMBER_TABLE);
      return SQL_TABLE_FAILURE;
    }
    PutString(v[0], s->group.c_str());
    PutText(v[1], m[SG_M_MEMBER]);
    PutDate(v[2], m[SG_M_DATE]);
    PutText(v[3], m[SG_M_ADMIN]);
    return 0;
  }
}
