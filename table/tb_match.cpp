// The string-column pattern search of the table utilities: the values of one
// text column of a whole table that match any pattern of a comma-separated
// wildcard list ("*" any run of characters, "?" one character).
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "table/tb.h"
#include "table/tb_int.h"

namespace {

constexpr int kUnicodePatternMax = 1958;
// Rows read in one call of the scan, and the room for their texts.
constexpr int kRowsACall = 64;
constexpr int kTextBytes = 16 * TB_ROW_BUFFER_SIZE;

// One pattern item as the values are matched against it.
struct Item {
  std::string bytes;
  bool anyTagged;  // the Unicode search's lone match-any item
};

// The items of the encoded list; a Unicode item is converted to tagged UTF-8.
void Items(std::string& encoded, bool unicode, size_t* count, Item* items, size_t capacity) {
  std::string scratch(encoded.size() + 1, '\0');
  char* cursor = encoded.data();
  *count = 0;
  while (*count < capacity && GetListItem(&cursor, scratch.data()) != nullptr) {
    Item& item = items[*count];
    std::string text(scratch.c_str());
    item.anyTagged = unicode && text.size() == 1 && text[0] == WILDCARD_MATCH_ANY;
    if (unicode && !item.anyTagged) {
      std::string target(kUnicodePatternMax + 1, '\0');
      int length = 0;
      if (psConvertStr(text.data(), static_cast<int>(text.size()), PS_CP_LOCAL, target.data(), kUnicodePatternMax,
                       &length, PS_CP_UTF8) != 0)
        continue;
      target.resize(static_cast<size_t>(length));
      // Without a locale the conversion copies the text as it is: the tag
      // that every stored value ends with goes on all the same.
      if (!psHasUnicodeTag(target.data(), length))
        target.append(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
      text = target;
    }
    item.bytes = text;
    *count += 1;
  }
}

int MatchColumn(tmTxnDesc* transaction, const char* patterns, const char* table, int column, slist* list,
                bool unicode) {
  if (list != nullptr) *list = nullptr;
  if (patterns == nullptr || list == nullptr) return TB_NOT_FOUND;
  std::string encoded(patterns);
  EncodePattern(encoded.data(), static_cast<int>(encoded.size()));
  // At most one item per comma and one more.
  size_t capacity = 1;
  for (char c : encoded) capacity += c == ',' ? 1 : 0;
  auto* items = new (std::nothrow) Item[capacity];
  if (items == nullptr) return TB_NOT_FOUND;
  size_t count = 0;
  Items(encoded, unicode, &count, items, capacity);
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, table, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    delete[] items;
    return TB_NOT_FOUND;
  }
  int columns = 0;
  tbGetAttr(handle, &columns, nullptr, nullptr);
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    delete[] items;
    return TB_NOT_FOUND;
  }
  if (column < 0 || column >= columns || columns > TB_MAX_COLUMNS) {
    delete[] items;
    return TB_NOT_FOUND;
  }
  // One pass over the table, several rows a call with only the searched
  // column decoded; a matching value is appended to the list, which grows
  // in amortised constant time.
  const size_t cells = static_cast<size_t>(kRowsACall) * static_cast<size_t>(columns);
  std::unique_ptr<ColumnVector[]> rows(new (std::nothrow) ColumnVector[cells]);
  std::unique_ptr<unsigned char[]> texts(new (std::nothrow) unsigned char[kTextBytes]);
  if (rows == nullptr || texts == nullptr) {
    delete[] items;
    return TB_NOT_FOUND;
  }
  const uint64_t wanted = uint64_t{1} << column;
  std::string copy;
  int result = TB_OK;
  int fetched = 0;
  for (;;) {
    // Cleared as the one-row fetch's vector was: a column a row does not
    // set reads as null.
    std::memset(static_cast<void*>(rows.get()), 0, sizeof(ColumnVector) * cells);
    if (result != TB_OK) break;
    // Only the end ends the list: a failed read is the caller's failure,
    // not a shorter list.
    int read = tbFetchRows(handle, 1, rows.get(), columns, wanted, kRowsACall, texts.get(), kTextBytes, &fetched);
    if (read == TB_NOT_FOUND) break;
    if (read != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, read, table);
      result = read;
      break;
    }
    for (int r = 0; r < fetched && result == TB_OK; ++r) {
      const ColumnVector& value = rows[static_cast<size_t>(r) * static_cast<size_t>(columns) +
                                      static_cast<size_t>(column)];
      if (value.type != TB_COL_STRING) continue;
      const char* text = value.pointer != nullptr ? static_cast<const char*>(value.pointer) : "";
      int length = static_cast<int>(value.value);
      bool tagged = length >= UNICODE_TAG_LENGTH && psHasUnicodeTag(text, length);
      if (unicode && !tagged) continue;
      for (size_t i = 0; i < count; ++i) {
        const Item& item = items[i];
        if (!item.anyTagged &&
            Match(text, length, item.bytes.data(), static_cast<int>(item.bytes.size())) != 1)
          continue;
        copy.assign(text, static_cast<size_t>(length));
        slist grown = AddString(copy.c_str(), *list);
        if (grown == nullptr) {
          PK_FREE(*list);
          *list = nullptr;
          result = TB_NOT_FOUND;
        } else {
          *list = grown;
        }
        break;
      }
    }
  }
  delete[] items;
  if (result != TB_OK && *list != nullptr) {
    PK_FREE(*list);
    *list = nullptr;
  }
  return result;
}

// Whether two columns hold the same value: the same type and, for a text,
// the same bytes.
bool SameColumn(const ColumnVector& a, const ColumnVector& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case TB_COL_NULL: return true;
    case TB_COL_STRING:
      if (a.value != b.value) return false;
      return a.value == 0 || (a.pointer != nullptr && b.pointer != nullptr &&
                              std::memcmp(a.pointer, b.pointer, a.value) == 0);
    case TB_COL_INT64: return a.high == b.high && a.value == b.value;
    case TB_COL_EXTENDED: return a.subtype == b.subtype && a.value == b.value && a.extra == b.extra;
    default: return a.value == b.value;
  }
}

}  // namespace

int tuMatchStrCol(tmTxnDesc* transaction, const char* patterns, const char* table, int column, slist* list) {
  return MatchColumn(transaction, patterns, table, column, list, false);
}

int tuMatchUniStrCol(tmTxnDesc* transaction, const char* patterns, const char* table, int column, slist* list) {
  return MatchColumn(transaction, patterns, table, column, list, true);
}

int tuUpdateChanged(TableHandle* handle, const ColumnVector* before, ColumnVector* after, int columns) {
  if (handle == nullptr || before == nullptr || after == nullptr) return TB_BAD_COUNTS;
  int tableColumns = 0, keyColumns = 0;
  int rc = tbGetAttr(handle, &tableColumns, &keyColumns, nullptr);
  if (rc != TB_OK) return rc;
  if (columns > tableColumns) columns = tableColumns;
  for (int c = keyColumns; c < columns; ++c) {
    if (SameColumn(before[c], after[c])) continue;
    rc = tbUpdate(handle, after, c);
    if (rc != TB_OK) return rc;
  }
  return TB_OK;
}
