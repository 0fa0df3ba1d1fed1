// The SQL service of the interface definitions: SELECT texts run against the
// server's catalogue with every value given back as text, the placeholder
// substitution of definition SQL, and the catalogue checks of table and
// column names. Outside text enters a statement only as data: names are
// checked as SQL names before a statement is built from them, and a
// substituted value is quoted inside a literal or accepted only as a number.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sql/sql.h"
#include "web/id.h"
#include "web/id_int.h"

namespace {

constexpr const char* kPanelObject = "DIREVEZUDUVAVIR";
constexpr uint32_t kUniverseLock = 200000;

bool ShowWebPanel() {
  ServerOptions* options = optServerOptions();
  return options != nullptr && options->showWebPanel != 0;
}

bool SqlNameChar(unsigned char c) {
  return std::isalnum(c) != 0 || c == '$' || c == '#' || c == '@' || c == '_';
}

bool PlainName(const char* text, size_t length) {
  if (length == 0 || length > 18) return false;
  for (size_t i = 0; i < length; ++i)
    if (!SqlNameChar(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Splits "SCHEMA.TABLE" (or "TABLE", schema ORVA).
void SplitTable(const char* table, std::string* schema, std::string* name) {
  const char* point = std::strchr(table, '.');
  if (point == nullptr) {
    *schema = "ORVA";
    *name = table;
  } else {
    schema->assign(table, static_cast<size_t>(point - table));
    *name = point + 1;
  }
}

void Upper(char* text) {
  for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

int CountList(slist list) {
  int n = 0;
  for (; list != nullptr && list[n] != nullptr; ++n) {
  }
  return n;
}

bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (std::isdigit(static_cast<unsigned char>(*text)) == 0) return false;
  return true;
}

// A value that may stand outside a literal: an optional sign, digits, at
// most one decimal point.
bool IsNumber(const std::string& value) {
  size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  bool digit = false, point = false;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

bool InsideLiteral(const std::string& text, size_t position) {
  size_t quotes = 0;
  for (size_t i = 0; i < position; ++i)
    if (text[i] == '\'') ++quotes;
  return quotes % 2 == 1;
}

// The value as it may enter `text` at `position`; false when it may not.
bool AsData(const std::string& text, size_t position, const std::string& value, std::string* out) {
  if (InsideLiteral(text, position)) {
    out->clear();
    for (char c : value) {
      if (c == '\'') out->push_back('\'');
      out->push_back(c);
    }
    return true;
  }
  if (!IsNumber(value)) return false;
  *out = value;
  return true;
}

void CopyOut(const std::string& text, char* out) {
  size_t n = text.size() < ID_SQL_SIZE - 1 ? text.size() : ID_SQL_SIZE - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

bool IdIsSqlName(const char* text, bool schema) {
  if (text == nullptr) return false;
  const char* point = schema ? std::strchr(text, '.') : nullptr;
  if (point == nullptr) return PlainName(text, std::strlen(text));
  return PlainName(text, static_cast<size_t>(point - text)) && PlainName(point + 1, std::strlen(point + 1));
}

int IdExecSQL(tmTxnDesc* transaction, const char* text, slist* result) {
  *result = nullptr;
  if (ShowWebPanel() && std::strstr(text, kPanelObject) != nullptr) {
    slist list = AddString(kPanelObject, nullptr);
    if (list == nullptr) return 1;
    *result = list;
    return 0;
  }
  if (TR_ENABLED(TR_ID)) TrPrintf(__FILE__, __LINE__, "Executing SQL Statement: %s\n", text);
  SqlDatabase* db = admSQLGetDbPointer();
  if (db == nullptr) {
    OUT_DIAG("NULL pointer to SQL Database Encounterd in WEB interface.~");
    return 2;
  }
  const int length = static_cast<int>(std::strlen(text));
  SqlStatusArea status{};
  SqlQuery* query = sqlQuery_Create(db, "ORVA", text, length, 0, &status, 0);
  if (query == nullptr || status.code < 0) {
    OUT_DIAG("Cannot Prepare SQL: %s.~", text);
    sqlQuery_ReportError(nullptr, text, length, &status);
    if (query != nullptr) sqlQuery_Destroy(query);
    return 2;
  }
  GcDate date{};
  GcTime time{};
  int32_t offset = 0;
  sqlUtil_GetCurrentTime(&date, &time, &offset);
  if (sqlQuery_Open(query, transaction, date, time, offset, "WEB_INTERFACE") != 0 || status.code < 0) {
    sqlQuery_ReportError(nullptr, text, length, &status);
    sqlQuery_Destroy(query);
    return 2;
  }
  slist list = nullptr;
  char value[TB_ROW_BUFFER_SIZE];
  while (sqlQuery_Fetch(query) == 0) {
    int degree = sqlQuery_GetDegree(query);
    for (int c = 0; c < degree; ++c) {
      SqlValue* v = sqlQuery_GetColumnValue(query, c);
      std::string item;
      if (v == nullptr || v->nullFlag) {
        item = "<NULL>";
      } else if (v->typeClass == SQL_CLASS_CHAR) {
        item.assign(v->vector->GetChar_Ptr(v), static_cast<size_t>(v->vector->GetChar_Len(v)));
      } else if (v->typeClass == SQL_CLASS_FLOAT) {
        std::snprintf(value, sizeof value, "%.*f", 2, sqlValue_GetFloat(v));
        item = value;
      } else {
        value[0] = '\0';
        v->vector->ToChar(v, value, sizeof value);
        item = value;
      }
      slist grown = AddString(item.c_str(), list);
      if (grown == nullptr) {
        OUT_DIAG("Out of Memory.~");
        sqlQuery_Close(query);
        sqlQuery_Destroy(query);
        *result = list;
        return 1;
      }
      list = grown;
    }
  }
  int code = status.code;
  int rc = 0;
  if (code < 0) {
    sqlQuery_ReportError(nullptr, text, length, &status);
    rc = code == SQL_ERR_TEMP_TABLE_STORAGE_EXHAUSTED ? 6 : code == -200 ? 1 : 2;
  }
  *result = list;
  sqlQuery_Close(query);
  sqlQuery_Destroy(query);
  return rc;
}

char* IdResolveObjects(const char* source, const char* objectName, char** parents, char* out) {
  if (ShowWebPanel() && objectName == nullptr) {
    CopyOut(kPanelObject, out);
    return out;
  }
  std::string text = source != nullptr ? source : "";
  static const std::string kObject = "$OBJECTNAME";
  static const std::string kParent = "$PARENT";
  // Object names: the first placeholder each round, from the beginning of
  // the text; a placeholder that stays (a value that may not enter) ends the
  // substitution.
  if (objectName != nullptr) {
    std::vector<std::string> items;
    std::string whole = objectName;
    size_t start = 0;
    for (;;) {
      size_t comma = whole.find(',', start);
      items.push_back(whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    size_t at;
    while ((at = text.find(kObject)) != std::string::npos) {
      size_t end = at + kObject.size();
      size_t digits = end;
      while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) ++digits;
      std::string value = whole;
      if (digits > end) {
        long n = std::strtol(text.substr(end, std::min<size_t>(digits - end, 9)).c_str(), nullptr, 10);
        if (n > 0) value = items[static_cast<size_t>(n) <= items.size() ? static_cast<size_t>(n) - 1 : items.size() - 1];
      }
      std::string data;
      if (!AsData(text, at, value, &data)) {
        CopyOut(text, out);
        return out;
      }
      text.replace(at, digits - at, data);
    }
  }
  if (parents != nullptr) {
    size_t at;
    while ((at = text.find(kParent)) != std::string::npos) {
      size_t end = at + kParent.size();
      int entry = 1;
      if (end < text.size() && text[end] >= '1' && text[end] <= '9') entry = text[end] - '0';
      int present = 0;
      while (present < entry && parents[present] != nullptr) ++present;
      if (present < entry) {
        OUT_DIAG("Invalid Parent Specified: %s.~", source != nullptr ? source : "");
        CopyOut(text, out);
        return out;
      }
      std::string data;
      if (!AsData(text, at, parents[entry - 1], &data)) {
        CopyOut(text, out);
        return out;
      }
      text.replace(at, end < text.size() ? end + 1 - at : end - at, data);
    }
  }
  CopyOut(text, out);
  return out;
}

int IdCheckTableName(tmTxnDesc* transaction, char* table) {
  if (table == nullptr) return -1;
  Upper(table);
  if (!IdIsSqlName(table, true)) return -1;
  std::string schema, name;
  SplitTable(table, &schema, &name);
  std::string sql = "SELECT TABNAME FROM SYSCAT.TABLES WHERE TABSCHEMA='" + schema + "' AND TABNAME='" + name + "'";
  slist rows = nullptr;
  int rc = IdExecSQL(transaction, sql.c_str(), &rows);
  bool found = rc == 0 && rows != nullptr && rows[0] != nullptr && name == rows[0];
  if (rows != nullptr) PK_FREE(rows);
  return found ? 0 : -1;
}

int IdCheckTableColumns(tmTxnDesc* transaction, char* table, slist columns) {
  if (table == nullptr) return -1;
  Upper(table);
  int count = CountList(columns);
  if (count == 0 || !IdIsSqlName(table, true)) return -1;
  bool numbers = std::isdigit(static_cast<unsigned char>(columns[0][0])) != 0;
  for (int i = 0; i < count; ++i)
    if (numbers ? !AllDigits(columns[i]) || std::strlen(columns[i]) > 9 : !IdIsSqlName(columns[i], false)) return -1;
  std::string schema, name;
  SplitTable(table, &schema, &name);
  std::string sql = "SELECT TABNAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA='" + schema + "' AND TABNAME='" + name + "' ";
  sql += numbers ? "AND COLNO IN (" : "AND COLNAME IN ('";
  for (int i = 0; i < count; ++i) {
    if (i > 0) sql += numbers ? "," : "','";
    std::string item = columns[i];
    if (!numbers)
      for (char& ch : item) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    sql += item;
  }
  sql += numbers ? ")" : "')";
  slist rows = nullptr;
  int rc = IdExecSQL(transaction, sql.c_str(), &rows);
  bool valid = rc == 0 && CountList(rows) == count;
  if (rows != nullptr) PK_FREE(rows);
  return valid ? 0 : -1;
}

int IdIsCharacterColumn(tmTxnDesc* transaction, char* table, char* column) {
  if (table == nullptr || column == nullptr) return 0;
  Upper(table);
  Upper(column);
  if (!IdIsSqlName(table, true) || !IdIsSqlName(column, false)) return 0;
  std::string schema, name;
  SplitTable(table, &schema, &name);
  std::string sql = "SELECT TYPENAME FROM SYSCAT.COLUMNS WHERE COLNAME='" + std::string(column) + "' AND TABSCHEMA='" +
                    schema + "' AND TABNAME='" + name + "'";
  slist rows = nullptr;
  int rc = IdExecSQL(transaction, sql.c_str(), &rows);
  bool character = false;
  if (rc == 0 && rows != nullptr && rows[0] != nullptr) {
    const char* type = rows[0];
    character = std::strncmp(type, "VARCHAR", 7) == 0 || std::strncmp(type, "CHAR", 4) == 0 ||
                std::strncmp(type, "ENUMERATED", 10) == 0;
  }
  if (rows != nullptr) PK_FREE(rows);
  return character ? 1 : 0;
}

int IdLockUniverse(tmTxnDesc* transaction, int mode) {
  if (tmLock(transaction, kUniverseLock, 0, "", 0, mode, 1) == 0) return 0;
  if (TR_ENABLED(TR_ID)) TrPrintf(__FILE__, __LINE__, "Lock acquisition (%d) failed for ID universe .\n", mode);
  return -1;
}
