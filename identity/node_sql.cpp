// The SQL table NODES: one row per node (never the internal server node),
// read in the query's transaction. See identity/README.md, "Node commands".
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "identity/ident.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "sql/sql.h"
#include "table/tb.h"

using namespace adm;

namespace {

// The catalogue's enumerated types (dispatch/sql_catalog.cpp).
constexpr int kYesNoType = 2;
constexpr int kCompressType = 3;
constexpr int kFsRenameType = 10;
enum YesNo { NO = 0, YES = 1, UNCERTAIN = 2 };

struct NodesCursor {
  TableHandle* nodes;
  TableHandle* attrs;
  tmTxnDesc* transaction;
};

void SetText(SqlValue* v, const std::string& text) {
  if (v != nullptr) v->vector->FromChar(v, text.data(), static_cast<int>(text.size()));
}
void SetNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
// A text column, or NULL.
void SetOptionalText(SqlValue* v, const ColumnVector& c) {
  if (IsNull(c)) SetNull(v);
  else SetText(v, ColumnText(c));
}
void SetSmall(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (IsNull(c)) v->vector->SetNull(v);
  else v->vector->SetSmallInt(v, static_cast<int16_t>(tbIntColumn(c, 0)));
}
void SetEnum(SqlValue* v, int ordinal) {
  if (v != nullptr) v->vector->SetEnum(v, ordinal);
}
void SetTimestamp(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  PackedDate date = DateOfColumn(c);
  if (date.mon == 0 || date.day == 0) v->vector->SetNull(v);  // never a month 0
  else sqlValue_SetTimestamp(v, dt2sql(&date));
}
void SetBytes(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (IsNull(c)) {
    v->vector->SetNull(v);
    return;
  }
  HiLo64 value{c.value, c.type == TB_COL_INT64 ? c.high : 0u};
  sqlValue_SetDecimal(v, int642decint(value));
}
void SetFloat(SqlValue* v, bool null, double value) {
  if (v == nullptr) return;
  if (null) v->vector->SetNull(v);
  else v->vector->SetFloat(v, value);
}

// A 0/1 column as YESNO_TYPE; another value is reported and UNCERTAIN.
int YesNoOf(const ColumnVector& c, const char* what, const std::string& node) {
  int32_t value = tbIntColumn(c, 0);
  if (value == 0 || value == 1) return value;
  OUT_DIAG("Invalid %s Value encountered for node %.*s.~", what, static_cast<int>(node.size()), node.c_str());
  return UNCERTAIN;
}

std::string MessageText(int number) {
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, number);
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '~')) --n;
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace

const SqlColumnDesc AdmNODES_ColumnVect[ADM_NODES_DEGREE] = {
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"PLATFORM_NAME", SQL_TYPE_VARCHAR, 16, 0, 1, 23291},
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23230},
    {"PWSET_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23308},
    {"INVALID_PW_COUNT", SQL_TYPE_SMALLINT, 0, 0, 0, 23099},
    {"CONTACT", SQL_TYPE_VARCHAR, 255, 0, 1, 23299},
    {"COMPRESSION", SQL_TYPE_ENUMERATED, kCompressType, 0, 0, 23300},
    {"ARCHDELETE", SQL_TYPE_ENUMERATED, kYesNoType, 0, 0, 23302},
    {"BACKDELETE", SQL_TYPE_ENUMERATED, kYesNoType, 0, 0, 23303},
    {"LOCKED", SQL_TYPE_ENUMERATED, kYesNoType, 0, 0, 23297},
    {"LASTACC_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23293},
    {"REG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23306},
    {"REG_ADMIN", SQL_TYPE_VARCHAR, 64, 0, 0, 23307},
    {"LASTSESS_COMMMETH", SQL_TYPE_VARCHAR, 8, 0, 1, 23322},
    {"LASTSESS_RECVD", SQL_TYPE_DECIMAL, 18, 0, 1, 23323},
    {"LASTSESS_SENT", SQL_TYPE_DECIMAL, 18, 0, 1, 23324},
    {"LASTSESS_DURATION", SQL_TYPE_FLOAT, 0, 0, 1, 23325},
    {"LASTSESS_IDLEWAIT", SQL_TYPE_FLOAT, 0, 0, 1, 25194},
    {"LASTSESS_COMMWAIT", SQL_TYPE_FLOAT, 0, 0, 1, 25195},
    {"LASTSESS_MEDIAWAIT", SQL_TYPE_FLOAT, 0, 0, 1, 25196},
    {"CLIENT_VERSION", SQL_TYPE_SMALLINT, 0, 0, 1, 23087},
    {"CLIENT_RELEASE", SQL_TYPE_SMALLINT, 0, 0, 1, 23088},
    {"CLIENT_LEVEL", SQL_TYPE_SMALLINT, 0, 0, 1, 23089},
    {"CLIENT_SUBLEVEL", SQL_TYPE_SMALLINT, 0, 0, 1, 23090},
    {"CLIENT_OS_LEVEL", SQL_TYPE_VARCHAR, 20, 0, 1, 23086},
    {"OPTION_SET", SQL_TYPE_VARCHAR, 64, 0, 1, 23014},
    {"AGGREGATION", SQL_TYPE_ENUMERATED, kYesNoType, 0, 1, 23374},
    {"URL", SQL_TYPE_VARCHAR, 200, 0, 1, 23082},
    {"NODETYPE", SQL_TYPE_VARCHAR, 8, 0, 0, 23055},
    {"PASSEXP", SQL_TYPE_INTEGER, 0, 0, 1, 23104},
    {"KEEP_MP", SQL_TYPE_ENUMERATED, kYesNoType, 0, 1, 23369},
    {"MAX_MP_ALLOWED", SQL_TYPE_INTEGER, 0, 0, 0, 25227},
    {"AUTO_FS_RENAME", SQL_TYPE_ENUMERATED, kFsRenameType, 0, 0, 25245},
    {"VALIDATEPROTOCOL", SQL_TYPE_VARCHAR, 8, 0, 0, 23017},
    {"TCP_NAME", SQL_TYPE_VARCHAR, 64, 0, 1, 23019},
    {"TCP_ADDRESS", SQL_TYPE_VARCHAR, 64, 0, 1, 23020},
    {"GUID", SQL_TYPE_VARCHAR, 48, 0, 1, 23021},
};
const SqlIndexDesc AdmNODES_IndexVect[1] = {{0, 0}};

int AdmNODES_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<NodesCursor*>(PK_ALLOC(sizeof(NodesCursor)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "nodesQueryState", static_cast<int>(sizeof(NodesCursor)));
    return SQL_TABLE_FAILURE;
  }
  c->transaction = static_cast<tmTxnDesc*>(context);
  c->nodes = nullptr;
  c->attrs = nullptr;
  int rc = tbOpenScan(c->transaction, kNodes, &c->nodes);
  if (rc == TB_OK) rc = tbOpen(c->transaction, kExtAttrs, &c->attrs);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, c->nodes == nullptr ? kNodes : kExtAttrs);
    AdmNODES_Close(c, context);
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

// Starts the scan at the node name of the start key, when one is given (a
// join narrowed on NODE_NAME, a WHERE on a name range); the engine tests
// the stop key and every other condition itself.
int AdmNODES_Reset(void* cursor, void*, SqlValue** startKey, int startPrefixCount, int) {
  auto* c = static_cast<NodesCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  ColumnVector low[1];
  int lowCount = 0;
  std::string name;
  if (AdmSQLStartKeyText(startKey, startPrefixCount, &name)) {
    low[0] = tbBytesColumn(name.data(), name.size());
    lowCount = 1;
  }
  if (tbSearchBounds(c->nodes, low, lowCount, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

int AdmNODES_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<NodesCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  ColumnVector row[ADM_NODE_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    for (ColumnVector& col : row) col = ColumnVector{};
    int rc = tbFetchNext(c->nodes, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kNodes);
      return SQL_TABLE_FAILURE;
    }
    if (tbIntColumn(row[NC_TYPE], 0) != ADM_NODETYPE_INTERNAL_SERVER) break;
  }
  std::string name = ColumnText(row[NC_NAME]);
  int type = tbIntColumn(row[NC_TYPE], 0);
  SetText(v[0], name);
  SetOptionalText(v[1], row[NC_PLATFORM]);
  SetText(v[2], ColumnText(row[NC_DOMAIN]));
  SetTimestamp(v[3], row[NC_PWSET]);
  if (v[4] != nullptr) v[4]->vector->SetSmallInt(v[4], static_cast<int16_t>(tbIntColumn(row[NC_INVALID_COUNT], 0)));
  SetOptionalText(v[5], row[NC_CONTACT]);
  int compression = tbIntColumn(row[NC_COMPRESSION], 1);
  SetEnum(v[6], compression == 0 ? 2 : compression == 2 ? 1 : 0);
  if (v[7] != nullptr) SetEnum(v[7], YesNoOf(row[NC_ARCHDEL], "Arch Del", name));
  if (v[8] != nullptr) SetEnum(v[8], YesNoOf(row[NC_BACKDEL], "Back Del", name));
  if (v[9] != nullptr) SetEnum(v[9], YesNoOf(row[NC_LOCKED], "lock state", name));
  SetTimestamp(v[10], row[NC_LASTACCESS]);
  SetTimestamp(v[11], row[NC_REGDATE]);
  SetText(v[12], ColumnText(row[NC_REGISTRAR]));
  SetOptionalText(v[13], row[NC_COMMMETHOD]);
  SetBytes(v[14], row[NC_BYTES_RECEIVED]);
  SetBytes(v[15], row[NC_BYTES_SENT]);
  bool noDuration = IsNull(row[NC_DURATION]);
  int32_t duration = tbIntColumn(row[NC_DURATION], 0);
  SetFloat(v[16], noDuration, duration > 0 ? duration / 1000.0 : 0.0);
  int waits[3] = {NC_IDLEWAIT, NC_COMMWAIT, NC_MEDIAWAIT};
  for (int i = 0; i < 3; ++i)
    SetFloat(v[17 + i], noDuration, duration > 0 ? tbIntColumn(row[waits[i]], 0) * 100.0 / duration : 0.0);
  SetSmall(v[20], row[NC_VERSION]);
  SetSmall(v[21], row[NC_RELEASE]);
  SetSmall(v[22], row[NC_LEVEL]);
  SetSmall(v[23], row[NC_SUBLEVEL]);
  SetOptionalText(v[24], row[NC_OSLEVEL]);
  SetOptionalText(v[25], row[NC_OPTSET]);
  SetEnum(v[26], IsNull(row[NC_AGGREGATION]) || tbIntColumn(row[NC_AGGREGATION], 1) != 0 ? YES : NO);
  SetOptionalText(v[27], row[NC_URL]);
  SetText(v[28], type == ADM_NODETYPE_SERVER ? "SERVER" : type == ADM_NODETYPE_NAS ? "NAS" : "CLIENT");
  ColumnVector extra[ADM_EXT_ATTR_COLUMNS];
  char extraBuffer[TB_ROW_BUFFER_SIZE];
  if (v[29] != nullptr) {
    if (ReadExtAttr(c->attrs, ADM_EXT_NODE_PASSEXP, name.c_str(), extra, extraBuffer)) {
      int32_t period = tbIntColumn(extra[2], 0);
      v[29]->vector->SetInteger(v[29], period == -1 ? 0 : period);
    } else {
      SetNull(v[29]);
    }
  }
  if (v[30] != nullptr) {
    bool keep = ReadExtAttr(c->attrs, ADM_EXT_NODE_KEEPMP, name.c_str(), extra, extraBuffer) &&
                (IsNull(extra[2]) || tbIntColumn(extra[2], 0) != 0);
    SetEnum(v[30], keep ? YES : NO);
  }
  if (v[31] != nullptr) v[31]->vector->SetInteger(v[31], IsNull(row[NC_MAXNUMMP]) ? 999 : tbIntColumn(row[NC_MAXNUMMP], 0));
  int rename = IsNull(row[NC_AUTORENAME]) ? -1 : tbIntColumn(row[NC_AUTORENAME], -1);
  SetEnum(v[32], rename == 0 ? 2 : rename == 2 ? 1 : 0);
  int validate = tbIntColumn(row[NC_VALIDATE], 0);
  if (v[33] != nullptr) SetText(v[33], MessageText(validate == 1 ? 23629 : validate == 2 ? 23643 : 23402));
  if (v[34] != nullptr || v[35] != nullptr || v[36] != nullptr) {
    if (ReadExtAttr(c->attrs, ADM_EXT_NODE_NETWORK_ID, name.c_str(), extra, extraBuffer)) {
      SetOptionalText(v[34], extra[2]);
      SetOptionalText(v[35], extra[3]);
      if (v[36] != nullptr) {
        std::string guid = ColumnText(extra[4]);
        char text[3 * ADM_GUID_MAX + 1];
        int length = guid.size() > static_cast<size_t>(ADM_GUID_MAX) ? ADM_GUID_MAX : static_cast<int>(guid.size());
        SetText(v[36], FormatGUID(reinterpret_cast<const unsigned char*>(guid.data()), length, text));
      }
    } else {
      SetNull(v[34]);
      SetNull(v[35]);
      SetNull(v[36]);
    }
  }
  return 0;
}

void AdmNODES_Close(void* cursor, void*) {
  auto* c = static_cast<NodesCursor*>(cursor);
  if (c == nullptr) return;
  if (c->nodes != nullptr) tbCloseScan(c->transaction, c->nodes);
  PK_FREE(c);
}
