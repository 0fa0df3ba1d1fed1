// The SQL tables of the server scripts: SCRIPTS, one row per stored line,
// and SCRIPT_NAMES, one row per script, both read from "Stored.Commands".
#include <cstring>
#include <string>

#include "command/adm_sql.h"
#include "command/script_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "server/cc.h"
#include "sql/sql.h"
#include "table/tb.h"

using adm::script::kColumns;
using adm::script::kTable;

// AdmSCRIPTS_Fetch fills row[0] to row[4] by position in this order, which is also the order of
// the stored columns, so a column moved here has to move there too.
const SqlColumnDesc AdmSCRIPTS_ColumnVect[ADM_SCRIPTS_DEGREE] = {
    {"NAME", SQL_TYPE_CHAR, 30, 0, 0, 0},          {"LINE", SQL_TYPE_SMALLINT, 0, 0, 0, 0},
    {"COMMAND", SQL_TYPE_CHAR, 1500, 0, 1, 0},     {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 0},
    {"CHG_ADMIN", SQL_TYPE_CHAR, 30, 0, 0, 0},
};
// NAME has to stay the leading key column: Reset takes the first start key value as the script
// name.
const SqlIndexDesc AdmSCRIPTS_IndexVect[2] = {{0, 0}, {1, 0}};

// No stored row has this shape. AdmSCRIPTNAMES_Fetch builds each row from all the lines of one
// script, again by position.
const SqlColumnDesc AdmSCRIPTNAMES_ColumnVect[ADM_SCRIPT_NAMES_DEGREE] = {
    {"NAME", SQL_TYPE_CHAR, 30, 0, 0, 0},           {"DESCRIPTION", SQL_TYPE_CHAR, 255, 0, 1, 0},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 0},   {"CHG_ADMIN", SQL_TYPE_CHAR, 30, 0, 0, 0},
    {"PROFILE", SQL_TYPE_CHAR, 500, 0, 1, 0},
};
const SqlIndexDesc AdmSCRIPTNAMES_IndexVect[1] = {{0, 0}};

namespace {

// Equal to the width declared for PROFILE above; the joined profile list is cut to it.
constexpr int kProfileMax = 500;

// One scan of the stored table, used for both SQL tables. Open clears it with memset, so a member
// needs to be valid as all zero bytes; a std::string, for instance, can't be added.
struct Cursor {
  tmTxnDesc* transaction;
  TableHandle* table;
  // Set at the end of the scan, so that later fetches answer without reading again; Reset clears
  // it.
  bool ended;
  // SCRIPT_NAMES reads one row ahead: the first row of the next script.
  bool havePending;
  // Its string columns point into pendingBuffer, so the two are valid only together, as are row
  // and buffer.
  ColumnVector pending[kColumns];
  unsigned char pendingBuffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kColumns];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};

void Text(SqlValue* v, const void* text, size_t length) {
  if (v != nullptr) v->vector->FromChar(v, static_cast<const char*>(text), static_cast<int>(length));
}
// A column that is not a string becomes SQL NULL, while a string without a pointer becomes an
// empty text.
void TextColumn(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type != TB_COL_STRING) v->vector->SetNull(v);
  else Text(v, c.pointer != nullptr ? c.pointer : "", c.value);
}
// A packed date is stored as a string of exactly PACKED_DATE_LENGTH bytes. Another type or length,
// or the "none" date, gives NULL.
void DateColumn(SqlValue* v, const ColumnVector& c) {
  if (v == nullptr) return;
  if (c.type != TB_COL_STRING || c.value != PACKED_DATE_LENGTH) {
    v->vector->SetNull(v);
    return;
  }
  PackedDate date = DateFromBytes(static_cast<const unsigned char*>(c.pointer));
  if (date.year == DATE_NONE_YEAR) v->vector->SetNull(v);
  else sqlValue_SetTimestamp(v, dt2sql(&date));
}

// Opens the scan but sets no bounds; that is left to Reset. The cursor is handed out only when
// everything worked, so after a failure the caller holds null, which Close accepts.
int Open(void* context, void** cursor) {
  *cursor = nullptr;
  auto* transaction = static_cast<tmTxnDesc*>(context);
  if (transaction == nullptr) return SQL_TABLE_FAILURE;
  auto* c = static_cast<Cursor*>(PK_ALLOC(sizeof(Cursor)));
  if (c == nullptr) return SQL_TABLE_FAILURE;
  std::memset(c, 0, sizeof(Cursor));
  c->transaction = transaction;
  int rc = tbOpenScan(transaction, kTable, &c->table);
  if (rc != TB_OK) {
    OUT_DIAG("Error %d opening %s.~", rc, kTable);
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

}  // namespace

// False leaves the text empty and means that there is no usable character key. Trailing blanks are
// dropped, so 'ABC  ' gives "ABC"; a key of blanks only gives true with an empty text.
bool AdmSQLStartKeyText(SqlValue** startKey, int startPrefixCount, std::string* text) {
  text->clear();
  if (startKey == nullptr || startPrefixCount < 1 || startKey[0] == nullptr || startKey[0]->nullFlag ||
      startKey[0]->typeClass != SQL_CLASS_CHAR)
    return false;
  text->assign(startKey[0]->vector->GetChar_Ptr(startKey[0]),
               static_cast<size_t>(startKey[0]->vector->GetChar_Len(startKey[0])));
  while (!text->empty() && text->back() == ' ') text->pop_back();
  return true;
}

namespace {

// Starts the scan at the script name of the start key, when one is given;
// the engine tests the rest of its conditions itself.
int Reset(void* cursor, SqlValue** startKey, int startPrefixCount) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  // A repeated scan starts over: a row left in `pending` would belong to the old position and come
  // out first.
  c->ended = false;
  c->havePending = false;
  ColumnVector low[1];
  int lowCount = 0;
  std::string name;
  // Only the lower bound is set. Starting at "BACK", the scan goes on to the names after it as
  // well.
  if (AdmSQLStartKeyText(startKey, startPrefixCount, &name)) {
    low[0] = tbStringColumn(name.c_str());
    lowCount = 1;
  }
  return tbSearchBounds(c->table, low, lowCount, 0, nullptr, 0, 0) == TB_OK ? 0 : SQL_TABLE_FAILURE;
}

// The next stored row into `row`: 0, SQL_NO_MORE_ROWS, or a failure.
int Next(Cursor* c, ColumnVector* row, unsigned char* buffer) {
  if (c->ended) return SQL_NO_MORE_ROWS;
  // Nothing of the previous row may remain in a column that the next read doesn't fill.
  for (int i = 0; i < kColumns; ++i) row[i] = ColumnVector{};
  int rc = tbFetchNext(c->table, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) {
    c->ended = true;
    return SQL_NO_MORE_ROWS;
  }
  if (rc != TB_OK) {
    OUT_DIAG("Error %d reading %s.~", rc, kTable);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

void Close(void* cursor) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return;
  if (c->table != nullptr) tbCloseScan(c->transaction, c->table);
  PK_FREE(c);
}

// Compares the lengths first, so the bytes are read only for equal, nonzero lengths.
bool SameName(const ColumnVector& a, const ColumnVector& b) {
  return a.value == b.value && (a.value == 0 || std::memcmp(a.pointer, b.pointer, a.value) == 0);
}

}  // namespace

int AdmSCRIPTS_Open(void*, void* context, void** cursor) { return Open(context, cursor); }
int AdmSCRIPTS_Reset(void* cursor, void*, SqlValue** startKey, int startPrefixCount, int) {
  return Reset(cursor, startKey, startPrefixCount);
}
int AdmSCRIPTS_Fetch(void* cursor, void*, SqlValue** row) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  int rc = Next(c, c->row, c->buffer);
  if (rc != 0) return rc;
  TextColumn(row[0], c->row[0]);
  if (row[1] != nullptr) row[1]->vector->SetSmallInt(row[1], static_cast<int16_t>(tbIntColumn(c->row[1], 0)));
  TextColumn(row[2], c->row[2]);
  DateColumn(row[3], c->row[3]);
  TextColumn(row[4], c->row[4]);
  return 0;
}
void AdmSCRIPTS_Close(void* cursor, void*) { Close(cursor); }

int AdmSCRIPTNAMES_Open(void*, void* context, void** cursor) { return Open(context, cursor); }
int AdmSCRIPTNAMES_Reset(void* cursor, void*, SqlValue** startKey, int startPrefixCount, int) {
  return Reset(cursor, startKey, startPrefixCount);
}
// Folds the consecutive rows of one script into one result row. With rows A/0, A/1, B/1, the first
// call takes A/0, folds in A/1, meets B/1, parks it in `pending` and returns A; the second call
// starts from B/1. This needs the scan to deliver the rows of a name next to each other.
int AdmSCRIPTNAMES_Fetch(void* cursor, void*, SqlValue** row) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (!c->havePending) {
    int rc = Next(c, c->pending, c->pendingBuffer);
    if (rc != 0) return rc;
  }
  c->havePending = false;
  // The script's first row is in `pending`: copy its columns out before the
  // next read reuses the buffer.
  std::string name(static_cast<const char*>(c->pending[0].pointer), c->pending[0].value);
  bool haveDescription = tbIntColumn(c->pending[1], -1) == 0 && c->pending[2].type == TB_COL_STRING;
  std::string description;
  if (haveDescription && c->pending[2].pointer != nullptr)
    description.assign(static_cast<const char*>(c->pending[2].pointer), c->pending[2].value);
  // The date and the administrator of the first row are the starting values that later rows must
  // beat.
  PackedDate newest = c->pending[3].type == TB_COL_STRING && c->pending[3].value == PACKED_DATE_LENGTH
                          ? DateFromBytes(static_cast<const unsigned char*>(c->pending[3].pointer))
                          : DATE_NONE;
  std::string admin;
  if (c->pending[4].type == TB_COL_STRING && c->pending[4].pointer != nullptr)
    admin.assign(static_cast<const char*>(c->pending[4].pointer), c->pending[4].value);
  // Built on the local copy of the name, because `pending` is overwritten when the next script
  // turns up.
  ColumnVector nameColumn = tbStringColumn(name.c_str());
  for (;;) {
    int rc = Next(c, c->row, c->buffer);
    if (rc == SQL_NO_MORE_ROWS) break;
    if (rc != 0) return rc;
    if (!SameName(c->row[0], nameColumn)) {
      // A column pointing 12 bytes into `buffer` must point 12 bytes into `pendingBuffer` after
      // the copy, or the next read would change the parked row.
      std::memcpy(c->pending, c->row, sizeof c->pending);
      std::memcpy(c->pendingBuffer, c->buffer, sizeof c->pendingBuffer);
      // The copied columns point into the pending buffer now.
      for (ColumnVector& col : c->pending)
        if (col.type == TB_COL_STRING && col.pointer != nullptr)
          col.pointer = c->pendingBuffer + (static_cast<unsigned char*>(col.pointer) - c->buffer);
      c->havePending = true;
      break;
    }
    if (c->row[3].type == TB_COL_STRING && c->row[3].value == PACKED_DATE_LENGTH) {
      PackedDate d = DateFromBytes(static_cast<const unsigned char*>(c->row[3].pointer));
      // Date and administrator are replaced together. On equal dates the earlier line wins, as in
      // Newest of the QUERY SCRIPT command.
      if (CmpDate(d, newest) > 0) {
        newest = d;
        admin.clear();
        if (c->row[4].type == TB_COL_STRING && c->row[4].pointer != nullptr)
          admin.assign(static_cast<const char*>(c->row[4].pointer), c->row[4].value);
      }
    }
  }
  Text(row[0], name.data(), name.size());
  if (row[1] != nullptr) {
    if (haveDescription) Text(row[1], description.data(), description.size());
    else row[1]->vector->SetNull(row[1]);
  }
  if (row[2] != nullptr) {
    if (newest.year == DATE_NONE_YEAR) row[2]->vector->SetNull(row[2]);
    else sqlValue_SetTimestamp(row[2], dt2sql(&newest));
  }
  Text(row[3], admin.data(), admin.size());
  // The configuration manager is asked only when the column is wanted. A failed request and a
  // script in no profile both give NULL.
  if (row[4] != nullptr) {
    slist profiles = nullptr;
    std::string joined;
    if (ccGetObjectProfile(c->transaction, CC_OBJECT_SCRIPT, name.c_str(), &profiles) == 0 && profiles != nullptr) {
      for (char** p = profiles; *p != nullptr; ++p) {
        if (!joined.empty()) joined += ',';
        joined += *p;
      }
      PK_FREE(profiles);
    }
    // The cut is by length and may fall inside a profile name.
    if (joined.size() > static_cast<size_t>(kProfileMax)) joined.resize(kProfileMax);
    if (joined.empty()) row[4]->vector->SetNull(row[4]);
    else Text(row[4], joined.data(), joined.size());
  }
  return 0;
}
void AdmSCRIPTNAMES_Close(void* cursor, void*) { Close(cursor); }
