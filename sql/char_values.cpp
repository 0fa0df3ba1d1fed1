// sql: the CHAR and VARCHAR value types (fixed width padded with blanks, or
// varying width), BOOLEAN, the LIKE matcher and the trim helper.
// See sql/README.md ("Values").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/pk.h"
#include "kernel/ps.h"
#include "sql/sql_int.h"

namespace {

constexpr char kFailureText[] = "...";

SqlCharPart& Part(SqlValue* v) { return v->part.text; }

// Stores at most the width of `text`: CHAR pads with blanks, VARCHAR keeps
// the length and a NUL.
void StoreChars(SqlValue* v, const char* text, int length) {
  SqlCharPart& p = Part(v);
  if (length < 0) length = 0;
  int n = length < p.width ? length : p.width;
  if (n > 0) std::memmove(p.chars, text, static_cast<size_t>(n));
  if (p.form == 0) {
    std::memset(p.chars + n, ' ', static_cast<size_t>(p.width - n));
    p.length = p.width;
  } else {
    p.length = static_cast<int16_t>(n);
  }
  p.chars[p.length] = '\0';
  v->nullFlag = 0;
}

// 1 when a non-blank character stands at or after `from`.
int CutTest(const char* text, int length, int from) {
  for (int i = from; i < length; ++i)
    if (text[i] != ' ') return 1;
  return 0;
}

char* CharValue_Describe(SqlValue* v, char* buffer) {
  std::snprintf(buffer, SQL_DESCRIBE_SIZE, "%s(%d)", Part(v).form ? "VARCHAR" : "CHAR", Part(v).width);
  return buffer;
}
SqlValue* CharValue_CloneType(SqlValue* v) { return sqlCharValue_Create(v->query, Part(v).width, Part(v).form); }
int CharValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->typeClass != SQL_CLASS_CHAR) return -1;
  int width = Part(v).width > other->part.text.width ? Part(v).width : other->part.text.width;
  int form = Part(v).form || other->part.text.form ? 1 : 0;
  *united = sqlCharValue_Create(v->query, width, form);
  return *united != nullptr ? 0 : -1;
}
int CharValue_FromChar(SqlValue* v, const char* text, int length) {
  if (text == nullptr || length < 0) length = 0;
  SqlCharPart& p = Part(v);
  int cut = CutTest(text, length, p.width);
  if (length >= UNICODE_TAG_LENGTH && psHasUnicodeTag(text, length)) {
    // UTF-8 text: converted to the local code set, at most the width.
    char* converted = static_cast<char*>(PK_ALLOC(static_cast<size_t>(p.width) + 1));
    int convertedLength = 0;
    bool ok = converted != nullptr && psConvertStr(text, length, PS_CP_UTF8, converted, p.width + 1,
                                                   &convertedLength, PS_CP_LOCAL) == PS_OK;
    if (ok && convertedLength >= UNICODE_TAG_LENGTH && psHasUnicodeTag(converted, convertedLength))
      convertedLength -= UNICODE_TAG_LENGTH;  // copied unchanged (locale support off): the marker is no text
    if (ok) StoreChars(v, converted, convertedLength < 0 ? 0 : convertedLength);
    else StoreChars(v, kFailureText, 3);
    if (converted != nullptr) PK_FREE(converted);
    return cut;
  }
  StoreChars(v, text, length);
  return cut;
}
void CharValue_SetNull(SqlValue* v) {
  CharValue_FromChar(v, "", 0);
  v->nullFlag = 1;
}
int CharValue_ToChar(SqlValue* v, char* buffer, int size) { return sql::PutText(Part(v).chars, Part(v).length, buffer, size); }
int CharValue_Assign(SqlValue* v, SqlValue* source) {
  if (source->typeClass == SQL_CLASS_CHAR) return CharValue_FromChar(v, source->part.text.chars, source->part.text.length);
  SqlCharPart& p = Part(v);
  int full = source->vector->ToChar(source, p.chars, p.width + 1);
  StoreChars(v, p.chars, full);
  return full > p.width ? 1 : 0;
}
int CharValue_Compare(SqlValue* v, SqlValue* other) {
  if (other->typeClass != SQL_CLASS_CHAR) return 1;
  const SqlCharPart& a = Part(v);
  const SqlCharPart& b = other->part.text;
  return sql::CompareText(a.chars, a.length, a.form, b.chars, b.length, b.form);
}
int CharValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  return CharValue_FromChar(v, static_cast<const char*>(bytes), length);
}
int CharValue_ToBinary(SqlValue* v, void* buffer, int size) {
  int length = Part(v).length;
  if (size > 0 && buffer != nullptr) std::memcpy(buffer, Part(v).chars, static_cast<size_t>(size < length ? size : length));
  return length;
}
int CharValue_GetWidth(SqlValue* v) { return Part(v).width; }
int CharValue_GetBinaryLength(SqlValue* v) { return Part(v).length; }
int CharValue_GetStringForm(SqlValue* v) { return Part(v).form; }
int CharValue_SetChar_FromConcat(SqlValue* v, const char* first, int firstLength, const char* second,
                                 int secondLength) {
  if (firstLength < 0 || first == nullptr) firstLength = 0;
  if (secondLength < 0 || second == nullptr) secondLength = 0;
  SqlCharPart& p = Part(v);
  int w = p.width;
  int result;
  // Built in a work area first: either text may be this value's own.
  std::vector<char> work(static_cast<size_t>(w) + 1);
  int n;
  if (firstLength <= w) {
    std::memcpy(work.data(), first, static_cast<size_t>(firstLength));
    int room = w - firstLength;
    int taken = secondLength < room ? secondLength : room;
    std::memcpy(work.data() + firstLength, second, static_cast<size_t>(taken));
    n = firstLength + taken;
    result = CutTest(second, secondLength, room);
  } else {
    std::memcpy(work.data(), first, static_cast<size_t>(w));
    n = w;
    result = CutTest(first, firstLength, w) || CutTest(second, secondLength, 0) ? 1 : 0;
  }
  StoreChars(v, work.data(), n);
  return result;
}
int CharValue_SetChar_FromFold(SqlValue* v, const char* text, int length, int upper) {
  int rc = CharValue_FromChar(v, text, length);
  SqlCharPart& p = Part(v);
  for (int i = 0; i < p.length; ++i) {
    auto c = static_cast<unsigned char>(p.chars[i]);
    p.chars[i] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
  }
  return rc;
}
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
int CharValue_SetChar_FromHex(SqlValue* v, const char* text, int length) {
  if (text == nullptr || length < 0) length = 0;
  for (int i = 0; i < length; ++i)
    if (HexDigit(text[i]) < 0) return -1;
  SqlCharPart& p = Part(v);
  std::vector<char> bytes;
  for (int i = 0; i < length && static_cast<int>(bytes.size()) < p.width; i += 2) {
    int high = HexDigit(text[i]);
    int low = i + 1 < length ? HexDigit(text[i + 1]) : 0;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  StoreChars(v, bytes.data(), static_cast<int>(bytes.size()));
  return (length + 1) / 2 > p.width ? 1 : 0;
}
const char* CharValue_GetChar_Ptr(SqlValue* v) { return Part(v).chars; }
int CharValue_GetChar_Len(SqlValue* v) { return Part(v).length; }
void CharValue_Destroy(SqlValue* v) {
  SqlCharPart& p = Part(v);
  if (p.chars != nullptr && p.chars != p.inlineBuffer) PK_FREE(p.chars);
  p.chars = nullptr;
}

const SqlValueVTable& CharValue_VTable() {
  static const SqlValueVTable table = [] {
    SqlValueVTable t = sql::DefaultVTable();
    t.Describe = CharValue_Describe;
    t.CloneType = CharValue_CloneType;
    t.UnionType = CharValue_UnionType;
    t.SetNull = CharValue_SetNull;
    t.Assign = CharValue_Assign;
    t.Compare = CharValue_Compare;
    t.FromChar = CharValue_FromChar;
    t.ToChar = CharValue_ToChar;
    t.FromBinary = CharValue_FromBinary;
    t.ToBinary = CharValue_ToBinary;
    t.GetCharWidth = CharValue_GetWidth;
    t.GetBinaryWidth = CharValue_GetWidth;
    t.GetBinaryLength = CharValue_GetBinaryLength;
    t.GetStringForm = CharValue_GetStringForm;
    t.GetStringMaxLen = CharValue_GetWidth;
    t.SetChar_FromConcat = CharValue_SetChar_FromConcat;
    t.SetChar_FromFold = CharValue_SetChar_FromFold;
    t.SetChar_FromHex = CharValue_SetChar_FromHex;
    t.GetChar_Ptr = CharValue_GetChar_Ptr;
    t.GetChar_Len = CharValue_GetChar_Len;
    t.Destroy = CharValue_Destroy;
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// BOOLEAN
// ---------------------------------------------------------------------------

char* BooleanValue_Describe(SqlValue*, char* buffer) { return sql::PutDescription(buffer, "BOOLEAN"); }
SqlValue* BooleanValue_CloneType(SqlValue* v) { return sqlBooleanValue_Create(v->query); }
int BooleanValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->typeClass != SQL_CLASS_BOOLEAN) return -1;
  *united = sqlBooleanValue_Create(v->query);
  return *united != nullptr ? 0 : -1;
}
void BooleanValue_SetNull(SqlValue* v) {
  v->part.boolean.truth = SQL_UNKNOWN;
  v->nullFlag = 1;
}
int BooleanValue_SetBoolean(SqlValue* v, int truth) {
  if (truth != SQL_FALSE && truth != SQL_TRUE) {
    BooleanValue_SetNull(v);
    return 1;
  }
  v->part.boolean.truth = truth;
  v->nullFlag = 0;
  return 0;
}
int BooleanValue_FromChar(SqlValue* v, const char* text, int length) {
  sql::TrimBlanks(&text, &length);
  if (length > 5) return -1;
  char word[6] = {};
  for (int i = 0; i < length; ++i) word[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  if (std::strcmp(word, "TRUE") == 0) return BooleanValue_SetBoolean(v, SQL_TRUE);
  if (std::strcmp(word, "FALSE") == 0) return BooleanValue_SetBoolean(v, SQL_FALSE);
  return -1;
}
int BooleanValue_Assign(SqlValue* v, SqlValue* source) {
  if (source->typeClass == SQL_CLASS_BOOLEAN) {
    BooleanValue_SetBoolean(v, source->part.boolean.truth);
    return 0;
  }
  if (source->typeClass == SQL_CLASS_CHAR) return BooleanValue_FromChar(v, source->part.text.chars, source->part.text.length);
  return -1;
}
int BooleanValue_Compare(SqlValue* v, SqlValue* other) {
  if (other->typeClass != SQL_CLASS_BOOLEAN) return 1;
  int a = v->part.boolean.truth, b = other->part.boolean.truth;
  if (a == b) return 0;
  return a == SQL_TRUE ? 1 : (b == SQL_TRUE ? -1 : (a < b ? -1 : 1));
}
int BooleanValue_ToChar(SqlValue* v, char* buffer, int size) {
  const char* text = v->part.boolean.truth == SQL_TRUE ? "TRUE" : v->part.boolean.truth == SQL_FALSE ? "FALSE" : "";
  return sql::PutText(text, static_cast<int>(std::strlen(text)), buffer, size);
}
int BooleanValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  if (length != 1) return -1;
  return BooleanValue_SetBoolean(v, *static_cast<const unsigned char*>(bytes) != 0 ? SQL_TRUE : SQL_FALSE);
}
int BooleanValue_ToBinary(SqlValue* v, void* buffer, int size) {
  if (size > 0 && buffer != nullptr) *static_cast<unsigned char*>(buffer) = v->part.boolean.truth == SQL_TRUE ? 1 : 0;
  return 1;
}
int BooleanValue_GetCharWidth(SqlValue*) { return 5; }
int BooleanValue_GetBinaryWidth(SqlValue*) { return 1; }
int BooleanValue_GetBoolean(SqlValue* v) { return v->part.boolean.truth; }

const SqlValueVTable& BooleanValue_VTable() {
  static const SqlValueVTable table = [] {
    SqlValueVTable t = sql::DefaultVTable();
    t.Describe = BooleanValue_Describe;
    t.CloneType = BooleanValue_CloneType;
    t.UnionType = BooleanValue_UnionType;
    t.SetNull = BooleanValue_SetNull;
    t.Assign = BooleanValue_Assign;
    t.Compare = BooleanValue_Compare;
    t.FromChar = BooleanValue_FromChar;
    t.ToChar = BooleanValue_ToChar;
    t.FromBinary = BooleanValue_FromBinary;
    t.ToBinary = BooleanValue_ToBinary;
    t.GetCharWidth = BooleanValue_GetCharWidth;
    t.GetBinaryWidth = BooleanValue_GetBinaryWidth;
    t.GetBinaryLength = BooleanValue_GetBinaryWidth;
    t.SetBoolean = BooleanValue_SetBoolean;
    t.GetBoolean = BooleanValue_GetBoolean;
    return t;
  }();
  return table;
}

}  // namespace

SqlValue* sqlCharValue_Create(SqlQuery* query, int width, int form) {
  form = form == 1 ? 1 : 0;
  int limit = form ? SQL_VARCHAR_MAX : SQL_CHAR_MAX;
  if (width < 0) width = 0;
  if (width > limit) width = limit;
  SqlValue* v = sqlValue_Alloc(query, &CharValue_VTable(), SQL_CLASS_CHAR, SQL_CMP_CHAR, 0);
  if (v == nullptr) return nullptr;
  SqlCharPart& p = v->part.text;
  p.width = static_cast<int16_t>(width);
  p.form = form;
  if (width < SQL_CHAR_INLINE) {
    p.chars = p.inlineBuffer;
  } else {
    p.chars = static_cast<char*>(PK_ALLOC(static_cast<size_t>(width) + 1));
    if (p.chars == nullptr) {
      p.chars = p.inlineBuffer;  // nothing of its own to release
      sqlValue_Destroy(v);
      return nullptr;
    }
  }
  CharValue_SetNull(v);
  return v;
}

SqlValue* sqlBooleanValue_Create(SqlQuery* query) {
  SqlValue* v = sqlValue_Alloc(query, &BooleanValue_VTable(), SQL_CLASS_BOOLEAN, SQL_CMP_BOOLEAN, 0);
  if (v != nullptr) BooleanValue_SetNull(v);
  return v;
}

// ---------------------------------------------------------------------------
// LIKE and trimming
// ---------------------------------------------------------------------------

// Whether the whole text matches the pattern ("%" any run, "_" one
// character, the escape character making the next pattern character
// literal). Dynamic programming over (text position, pattern position): the
// work is bounded by their product, so a pattern of many "%" runs cannot
// make the matcher backtrack without end.
int sqlValue_WcMatch(const char* text, int textLength, const char* pattern, int patternLength, char escape) {
  if (textLength < 0 || text == nullptr) textLength = 0;
  if (patternLength < 0 || pattern == nullptr) patternLength = 0;
  // Pattern elements: kind 0 literal, 1 "_", 2 "%" run.
  struct Element {
    int kind;
    char c;
  };
  std::vector<Element> elements;
  for (int i = 0; i < patternLength; ++i) {
    char c = pattern[i];
    if (escape != 0 && c == escape) {
      if (i + 1 >= patternLength) return 0;  // an escape at the end matches nothing
      elements.push_back({0, pattern[++i]});
    } else if (c == '%') {
      if (elements.empty() || elements.back().kind != 2) elements.push_back({2, 0});
    } else if (c == '_') {
      elements.push_back({1, 0});
    } else {
      elements.push_back({0, c});
    }
  }
  // reach[j]: the pattern's first j elements can match the text so far.
  size_t m = elements.size();
  std::vector<char> reach(m + 1, 0), next(m + 1, 0);
  reach[0] = 1;
  for (size_t j = 0; j < m && elements[j].kind == 2; ++j) reach[j + 1] = 1;
  for (int i = 0; i < textLength; ++i) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j < m; ++j) {
      const Element& e = elements[j];
      if (e.kind == 2) {
        if (reach[j] || reach[j + 1]) next[j + 1] = 1;  // the run takes this character
      } else if (reach[j] && (e.kind == 1 || e.c == text[i])) {
        next[j + 1] = 1;
      }
    }
    // A "%" run may also take nothing.
    for (size_t j = 0; j < m; ++j)
      if (elements[j].kind == 2 && next[j]) next[j + 1] = 1;
    reach.swap(next);
  }
  return reach[m] ? 1 : 0;
}

int sqlValue_Trim(const char** text, int length, int mode, char character) {
  if (length < 0) length = 0;
  const char* t = *text;
  if (mode == 1 || mode == 2)
    while (length > 0 && t[length - 1] == character) --length;
  if (mode == 0 || mode == 2)
    while (length > 0 && t[0] == character) ++t, --length;
  *text = t;
  return length;
}
