// The service commands that repair the database by hand (SETRAWNODE,
// SETRECORD, DELRECORD, ADDRECORD), open only to the server console and the
// service administrator, each use written to the activity log; and the
// hexadecimal conversions they use. See stgadmin/README.md ("Service
// record commands").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "database/db.h"
#include "database/tbtree.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/sm_srvdef.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "table/tb.h"

using namespace stg;

namespace {

constexpr int kRowBuffer = TB_ROW_BUFFER_SIZE;
constexpr int kMaxColumns = 64;

// Nonempty and all hexadecimal digits.
bool HexText(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

bool Decimal(const char* text, long* value) {
  if (text == nullptr || text[0] == '\0') return false;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == nullptr || *end != '\0') return false;
  *value = v;
  return true;
}

// Steps shared by the four commands: who, authority, token count.
int Start(admCmdDesc* command, int least, int most) {
  if (std::strcmp(command->adminName, "SERVER_CONSOLE") != 0 && std::strcmp(command->adminName, "QXT_FIELDOP") != 0) {
    outTextf(command->outputStream, 2000, command->tokens[0]);
    return RC_SYNTAX;
  }
  if (int rc = Authority(command, admAuthSystem(command)); rc != RC_OK) return rc;
  if (command->tokenCount < least) {
    Say(command, 2022);
    return RC_SYNTAX;
  }
  if (command->tokenCount > most) {
    Say(command, 2023, command->tokens[most]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// Every change these commands make is a server message.
void Record(admCmdDesc* command, const std::string& what) { outMsgf(6290, command->adminName, command->commandName, what.c_str()); }

int Begin(admCmdDesc* command, tmTxnDesc** t) {
  if (tmBeginNamed(__FILE__, __LINE__, t) != TM_OK || *t == nullptr) {
    outPrintf(command->outputStream, "Error beginning update transaction.~");
    return RC_ERROR;
  }
  return RC_OK;
}

int Commit(admCmdDesc* command, tmTxnDesc* t) {
  if (tmEnd(t) != TM_OK) {
    outPrintf(command->outputStream, "Error committing update transaction.~");
    return RC_ERROR;
  }
  return RC_OK;
}

// The located row: its table and key columns.
struct Located {
  char table[64] = {};
  ColumnVector keys[kMaxColumns]{};
  unsigned char buffer[kRowBuffer];
};

int Locate(admCmdDesc* command, long page, long record, Located* at) {
  int rc = tbGetRecordInfo(static_cast<uint32_t>(page), static_cast<int>(record), at->table, at->keys, at->buffer,
                           kRowBuffer);
  if (rc == 0) return RC_OK;
  if (rc == 7) {
    OUT_DIAG("Invalid record number within leaf page - %d~", static_cast<int>(record));
    return RC_SYNTAX;
  }
  if (rc == 9) {
    OUT_DIAG("Invalid leaf page address - %ld.~", page);
    return RC_SYNTAX;
  }
  Say(command, 2032);
  return RC_ERROR;
}

// Opens the located row's table in `t` and deletes the row by its key;
// `row` receives its columns (texts in `buffer`). Aborts `t` on failure.
int TakeRow(admCmdDesc* command, tmTxnDesc* t, const Located& at, TableHandle** h, ColumnVector* row,
            unsigned char* buffer, int* columns) {
  int rc = tbOpen(t, at.table, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, at.table);
    tmAbort(t);
    return RC_ERROR;
  }
  int keyColumns = 0, partitions = 0;
  tbGetAttr(*h, columns, &keyColumns, &partitions);
  if (*columns > kMaxColumns) *columns = kMaxColumns;
  for (int i = 0; i < keyColumns && i < kMaxColumns; ++i) row[i] = at.keys[i];
  rc = tbDelete(*h, row, buffer, kRowBuffer);
  if (rc == 0) return RC_OK;
  tmAbort(t);
  if (rc == TB_NOT_FOUND) {
    OUT_DIAG("Row not found in table %s.~", at.table);
    return RC_NOTFOUND;
  }
  if (rc == TB_LOG_FULL) {
    Say(command, 2027);
    return RC_NOLOG;
  }
  outMsgf(104, __FILE__, __LINE__, rc, at.table);
  return RC_ERROR;
}

int PutRow(admCmdDesc* command, tmTxnDesc* t, TableHandle* h, ColumnVector* row, const char* table) {
  int rc = tbInsert(h, row);
  if (rc == 0) return Commit(command, t);
  tmAbort(t);
  if (rc == TB_DB_FULL) return Say(command, 2028), RC_NODB;
  if (rc == TB_LOG_FULL) return Say(command, 2027), RC_NOLOG;
  outMsgf(102, __FILE__, __LINE__, rc, table);
  return RC_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hexadecimal conversions
// ---------------------------------------------------------------------------

namespace stg {

unsigned char hctouc(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

unsigned char hcpairtouc(char high, char low) { return static_cast<unsigned char>(hctouc(high) * 16 + hctouc(low)); }

void ConvertFromHex(const char* text, unsigned char* out, int* count) {
  int length = static_cast<int>(std::strlen(text));
  int digits = length < 2 * *count ? length : 2 * *count;
  if (digits <= 0 || digits % 2 != 0 || !HexText(text)) {
    *count = 0;
    return;
  }
  for (int i = 0; i < digits / 2; ++i) out[i] = hcpairtouc(text[2 * i], text[2 * i + 1]);
  *count = digits / 2;
}

void ConvertToHex(const unsigned char* bytes, int length, char* out, int* size) {
  int room = (*size - 1) / 2;
  int n = length < room ? length : room;
  for (int i = 0; i < n; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  out[2 * (n > 0 ? n : 0)] = '\0';
  *size = 2 * n;
}

}  // namespace stg

// ---------------------------------------------------------------------------
// SETRAWNODE page offset old_value new_value
// ---------------------------------------------------------------------------

int AdmSetRawNode(admCmdDesc* command) {
  if (int rc = Start(command, 5, 5); rc != RC_OK) return rc;
  OutputStream* out = command->outputStream;
  int page = 0;
  std::sscanf(command->tokens[1], "%d", &page);
  const char* offsetText = command->tokens[2];
  size_t n = std::strlen(offsetText);
  if (n < 1 || n > 3 || !HexText(offsetText)) {
    outPrintf(out, "Invalid hex offset - %s. Not 1-3 hex characters.~", offsetText);
    return RC_SYNTAX;
  }
  long offset = std::strtol(offsetText, nullptr, 16);
  if (offset > 0xFFC || offset % 4 != 0) {
    outPrintf(out, "Invalid hex offset - %s. Not a word in 0-FFC.~", offsetText);
    return RC_SYNTAX;
  }
  unsigned char values[2][4];
  for (int k = 0; k < 2; ++k) {
    const char* text = command->tokens[3 + k];
    if (std::strlen(text) != 8 || !HexText(text)) {
      outPrintf(out, "Invalid hex value - %s. Not 8 hex characters.~", text);
      return RC_SYNTAX;
    }
    for (int b = 0; b < 4; ++b) values[k][b] = hcpairtouc(text[2 * b], text[2 * b + 1]);
  }
  if (command->prompt != 0) {
    outPrintf(out, "CAUTION: A DATABASE PAGE WILL BE MODIFIED!~");
    return 1;
  }
  int rc = dbSetRawPage(out, page, static_cast<int>(offset), values[0], values[1]);
  if (rc != 0) return RC_SYNTAX;
  Record(command, "page " + std::to_string(page) + " offset " + offsetText + " " + command->tokens[3] + " to " +
                      command->tokens[4]);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// SETRECORD page record field value [DATE|HEX]
// ---------------------------------------------------------------------------

int AdmSetRecord(admCmdDesc* command) {
  if (int rc = Start(command, 5, 6); rc != RC_OK) return rc;
  OutputStream* out = command->outputStream;
  long page = 0, record = 0, field = 0;
  Decimal(command->tokens[1], &page);
  Decimal(command->tokens[2], &record);
  Decimal(command->tokens[3], &field);
  const char* value = command->tokens[4];
  int form = 0;  // 1 DATE, 2 HEX
  if (command->tokenCount == 6) {
    char* word = Upper(command->tokens[5]);
    if (Is(word, "DATE", 1)) form = 1;
    else if (Is(word, "HEX", 1)) form = 2;
    else return BadParameter(command, word);
  }
  auto at = std::make_unique<Located>();
  if (int rc = Locate(command, page, record, at.get()); rc != RC_OK) return rc;
  if (command->prompt != 0) {
    outPrintf(out, "CAUTION: A DATABASE TABLE ROW WILL BE MODIFIED!~");
    return 1;
  }
  tmTxnDesc* t = nullptr;
  if (int rc = Begin(command, &t); rc != RC_OK) return rc;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, at->table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, at->table);
    tmAbort(t);
    return RC_ERROR;
  }
  int columns = 0, keyColumns = 0, partitions = 0;
  tbGetAttr(h, &columns, &keyColumns, &partitions);
  if (field < 0 || field >= columns) {
    tmAbort(t);
    OUT_DIAG("Field number %d exceeds maximum (%d) for table %s.~", static_cast<int>(field), columns - 1, at->table);
    return RC_SYNTAX;
  }
  ColumnVector row[kMaxColumns]{};
  std::vector<unsigned char> buffer(kRowBuffer);
  if (int code = TakeRow(command, t, *at, &h, row, buffer.data(), &columns); code != RC_OK) return code;
  ColumnVector& c = row[field];
  const int p = static_cast<int>(page), r = static_cast<int>(record), f = static_cast<int>(field);
  std::string newText;            // keeps a new string value alive until the insert
  std::vector<unsigned char> newBytes;
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  int number = 0;
  std::string change;
  switch (c.type) {
    case TB_COL_NULL:
      tmAbort(t);
      OUT_DIAG("Unable to set NULL column.~");
      return RC_ERROR;
    case TB_COL_INT8:
    case TB_COL_INT16:
    case TB_COL_INT32: {
      std::sscanf(value, "%d", &number);
      int old = tbIntColumn(c, 0);
      const char* kind = c.type == TB_COL_INT8 ? "Int8" : c.type == TB_COL_INT16 ? "Int16" : "Int32";
      if (c.type == TB_COL_INT8) c = tbInt8Column(number & 0xFF);
      else if (c.type == TB_COL_INT16) c = tbInt16Column(number & 0xFFFF);
      else c = tbInt32Column(number);
      int now = tbIntColumn(c, 0);
      outPrintf(out, "(Node %d, Record %d, Field %d): %s value (%d) changed to (%d)~", p, r, f, kind, old, now);
      change = std::string(kind) + " " + std::to_string(old) + " to " + std::to_string(now);
      break;
    }
    case TB_COL_INT64: {
      int high = 0, low = 0;
      std::sscanf(value, "%d.%d", &high, &low);
      int oldHigh = static_cast<int>(c.high), oldLow = static_cast<int>(c.value);
      c = tbInt64Column(static_cast<uint32_t>(high), static_cast<uint32_t>(low));
      outPrintf(out, "(Node %d, Record %d, Field %d): Int64 value (%d.%d) changed to (%d.%d)~", p, r, f, oldHigh,
                oldLow, high, low);
      change = "Int64 " + std::to_string(oldHigh) + "." + std::to_string(oldLow) + " to " + std::to_string(high) +
               "." + std::to_string(low);
      break;
    }
    case TB_COL_STRING: {
      const auto* old = static_cast<const unsigned char*>(c.pointer);
      const int oldLength = static_cast<int>(c.value);
      if (form == 1) {
        int month = 0, day = 0, year = 0;
        std::sscanf(value, "%d/%d/%d", &month, &day, &year);
        if (year < 1900) year += 1900;
        PackedDate was = oldLength == PACKED_DATE_LENGTH && old != nullptr ? DateFromBytes(old) : DATE_NONE;
        PackedDate d = was;
        d.year = static_cast<uint8_t>(year - 1900);
        d.mon = static_cast<uint8_t>(month);
        d.day = static_cast<uint8_t>(day);
        DateToBytes(d, dateBytes);
        c = tbBytesColumn(dateBytes, sizeof dateBytes);
        outPrintf(out, "(Node %d, Record %d, Field %d): Date value (%d.%d.%d) changed to (%d.%d.%d)~", p, r, f,
                  was.year + 1900, was.mon, was.day, year, month, day);
        change = "Date to " + std::string(value);
      } else if (form == 2) {
        newBytes.resize(kRowBuffer);
        int count = kRowBuffer;
        ConvertFromHex(value, newBytes.data(), &count);
        if (count == 0 || std::strlen(value) % 2 != 0 || !HexText(value)) {
          outPrintf(out,
                    "Invalid hex string entered - no changes made. Hex string must be an even number of valid hex "
                    "characters (0-9, a-f, A-F)\n");
          // The row goes back as it was, and the command fails: its value
          // was not valid.
          rc = PutRow(command, t, h, row, at->table);
          return rc == RC_OK ? RC_SYNTAX : rc;
        }
        char oldHex[3900];
        int size = sizeof oldHex;
        ConvertToHex(old, oldLength, oldHex, &size);
        c = tbBytesColumn(newBytes.data(), static_cast<size_t>(count));
        outPrintf(out, "(Node %d, Record %d, Field %d): String value (%s) changed to (%s)\n", p, r, f, oldHex, value);
        change = "String to hex " + std::string(value);
      } else {
        newText = value;
        c = tbBytesColumn(newText.data(), newText.size());
        outPrintf(out, "(Node %d, Record %d, Field %d): String value (%.*s) changed to (%s)~", p, r, f, oldLength,
                  old != nullptr ? reinterpret_cast<const char*>(old) : "", value);
        change = "String to " + newText;
      }
      break;
    }
    default:
      tmAbort(t);
      OUT_DIAG("Unknown column type.~");
      return RC_ERROR;
  }
  rc = PutRow(command, t, h, row, at->table);
  if (rc == RC_OK)
    Record(command, "table " + std::string(at->table) + " page " + std::to_string(p) + " record " +
                        std::to_string(r) + " field " + std::to_string(f) + ": " + change);
  return rc;
}

// ---------------------------------------------------------------------------
// DELRECORD page record
// ---------------------------------------------------------------------------

int AdmDelRecord(admCmdDesc* command) {
  if (int rc = Start(command, 3, 3); rc != RC_OK) return rc;
  OutputStream* out = command->outputStream;
  long page = 0, record = 0;
  Decimal(command->tokens[1], &page);
  Decimal(command->tokens[2], &record);
  auto at = std::make_unique<Located>();
  if (int rc = Locate(command, page, record, at.get()); rc != RC_OK) return rc;
  if (command->prompt != 0) {
    outPrintf(out, "CAUTION: A DATABASE TABLE ROW WILL BE DELETED!~");
    return 1;
  }
  tmTxnDesc* t = nullptr;
  if (int rc = Begin(command, &t); rc != RC_OK) return rc;
  TableHandle* h = nullptr;
  ColumnVector row[kMaxColumns]{};
  std::vector<unsigned char> buffer(kRowBuffer);
  int columns = 0;
  if (int rc = TakeRow(command, t, *at, &h, row, buffer.data(), &columns); rc != RC_OK) return rc;
  if (int rc = Commit(command, t); rc != RC_OK) return rc;
  outPrintf(out, "Record %d in node %ld has been deleted.~", static_cast<int>(record), page);
  Record(command, "table " + std::string(at->table) + " page " + std::to_string(page) + " record " +
                      std::to_string(record) + " deleted");
  return RC_OK;
}

// ---------------------------------------------------------------------------
// ADDRECORD table_name
// ---------------------------------------------------------------------------

int AdmAddRecord(admCmdDesc* command) {
  if (int rc = Start(command, 2, 2); rc != RC_OK) return rc;
  OutputStream* out = command->outputStream;
  const char* table = command->tokens[1];
  tmTxnDesc* t = nullptr;
  if (int rc = Begin(command, &t); rc != RC_OK) return rc;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    tmAbort(t);
    return RC_ERROR;
  }
  int columns = 0, keyColumns = 0, partitions = 0;
  tbGetAttr(h, &columns, &keyColumns, &partitions);
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    Say(command, 2032);
    tmAbort(t);
    return RC_ERROR;
  }
  ColumnVector row[kMaxColumns]{};
  std::vector<unsigned char> buffer(kRowBuffer);
  if (tbFetchNext(h, row, buffer.data(), kRowBuffer) != 0) {
    outPrintf(out, "No records found in %s.~", table);
    tmAbort(t);
    return RC_ERROR;
  }
  static const char kBlank[] = " ";
  for (int i = 0; i < keyColumns && i < kMaxColumns; ++i) {
    switch (row[i].type) {
      case TB_COL_INT8: row[i] = tbInt8Column(0); break;
      case TB_COL_INT16: row[i] = tbInt16Column(0); break;
      case TB_COL_INT32: row[i] = tbInt32Column(0); break;
      case TB_COL_INT64: row[i] = tbInt64Column(0, 0); break;
      case TB_COL_STRING: row[i] = tbBytesColumn(kBlank, 1); break;
      default: row[i] = ColumnVector{}; break;
    }
  }
  if (command->prompt != 0) {
    outPrintf(out, "CAUTION: A DATABASE TABLE ROW WILL BE ADDED!~");
    tmAbort(t);
    return 1;
  }
  rc = PutRow(command, t, h, row, table);
  if (rc != RC_OK) return rc;
  outPrintf(out, "Row Added to table %s.~", table);
  Record(command, "row added to table " + std::string(table));
  return RC_OK;
}
