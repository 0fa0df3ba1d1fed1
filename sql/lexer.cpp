// sql: the scanner. One pass cuts a statement into a vector of tokens with
// their types, positions, normalised texts and, for numbers, precision and
// scale; scanning stops at the first bad token, which is the last one.
// See sql/README.md ("Scanner and key words").
#include <algorithm>
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql.h"
#include "sql/sql_lex_int.h"

const int TokenClass[30] = {0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4};

namespace {

struct SqlToken {
  int32_t type;
  int32_t offset;  // wider than a statement can need, so no offset wraps
  int32_t length;
  const char* text;
  int16_t precision;
  int16_t scale;
  int32_t rc;
};

}  // namespace

struct SqlLex {
  char* text;       // the copy, then the string pool
  int32_t textLength;
  int32_t cursor;
  SqlToken* tokens;
  int32_t count;
  int32_t capacity;
  int32_t pool;     // where the next token text goes
  int32_t bufferSize;
};

namespace {

constexpr int kFirstCapacity = 20;
constexpr int kGrowth = 10;
const char kMaxInteger[] = "2147483647";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return IsLetter(c) || c == '$' || c == '#' || c == '@'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c) || c == '_'; }
bool IsPrintable(char c) { return c >= 32 && c <= 126; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Builds one token's text in the pool. The pool is sized so that every
// token fits; the bound is kept all the same.
class Scan {
 public:
  Scan(SqlLex* lex, SqlToken* token) : lex_(lex), token_(token), start_(lex->pool), at_(lex->cursor) {
    *token_ = SqlToken{};
    token_->offset = at_;
  }

  char peek(int ahead = 0) const {
    int p = at_ + ahead;
    return p < lex_->textLength ? lex_->text[p] : '\0';
  }
  bool atEnd(int ahead = 0) const { return at_ + ahead >= lex_->textLength; }
  void skip() { ++at_; }
  void take(char c) {
    if (lex_->pool < lex_->bufferSize - 1) lex_->text[lex_->pool++] = c;
  }
  void takeNext() { take(lex_->text[at_++]); }
  int poolLength() const { return lex_->pool - start_; }

  void finish(int type, int rc) {
    if (lex_->pool < lex_->bufferSize) {
      lex_->text[lex_->pool++] = '\0';
      token_->text = lex_->text + start_;
    } else {
      token_->text = "";  // the pool is sized for every token: not reached
    }
    token_->type = rc == 0 ? type : 0;
    token_->rc = rc;
    token_->length = at_ - token_->offset;
    lex_->cursor = at_;
  }

  SqlToken* token() { return token_; }

 private:
  SqlLex* lex_;
  SqlToken* token_;
  int32_t start_;
  int32_t at_;
};

// A string delimited by the current character; `allowed` restricts the
// characters (null: the printable ones).
void DelimitedString(Scan& s, int type, const char* allowed) {
  char delimiter = s.peek();
  s.skip();
  bool bad = false;
  for (;;) {
    if (s.atEnd()) return s.finish(type, SQL_LEX_MISSING_DELIMITER);
    char c = s.peek();
    if (c == delimiter) {
      if (s.peek(1) != delimiter || s.atEnd(1)) {
        s.skip();
        return s.finish(type, bad ? SQL_LEX_BAD_STRING_CHAR : SQL_LEX_OK);
      }
      s.skip();  // a doubled delimiter stands for one
    }
    bool ok = allowed != nullptr ? (c != '\0' && std::strchr(allowed, c) != nullptr) : IsPrintable(c);
    if (!ok) bad = true;
    s.takeNext();
  }
}

// Name characters of one part, upper-cased; their count.
int NamePart(Scan& s) {
  int n = 0;
  while (!s.atEnd() && IsNameChar(s.peek())) {
    s.take(Upper(s.peek()));
    s.skip();
    ++n;
  }
  return n;
}

// Takes what follows a malformed qualified name or literal into the token.
void TakeRest(Scan& s, bool colons) {
  while (!s.atEnd() && (IsNameChar(s.peek()) || s.peek() == '.' || (colons && s.peek() == ':'))) {
    s.take(Upper(s.peek()));
    s.skip();
  }
}

void Name(Scan& s) {
  if (NamePart(s) > SQL_NAME_MAX) return s.finish(SQL_TOK_NAME, SQL_LEX_NAME_TOO_LONG);
  if (s.peek() == ':' && !s.atEnd()) {
    s.takeNext();
    if (s.peek() != ':' || s.atEnd()) {
      TakeRest(s, true);
      return s.finish(SQL_TOK_QUALIFIED_ENUM, SQL_LEX_INVALID_QUALIFIED);
    }
    s.takeNext();
    if (s.atEnd() || !IsNameStart(s.peek())) {
      TakeRest(s, true);
      return s.finish(SQL_TOK_QUALIFIED_ENUM, SQL_LEX_INVALID_QUALIFIED);
    }
    if (NamePart(s) > SQL_NAME_MAX) return s.finish(SQL_TOK_QUALIFIED_ENUM, SQL_LEX_NAME_TOO_LONG);
    return s.finish(SQL_TOK_QUALIFIED_ENUM, SQL_LEX_OK);
  }
  for (int part = 2; part <= 4; ++part) {
    if (s.peek() != '.' || s.atEnd()) {
      static const int kTypes[] = {0, 0, SQL_TOK_NAME, SQL_TOK_QUALIFIED_NAME_2, SQL_TOK_QUALIFIED_NAME_3};
      return s.finish(kTypes[part], SQL_LEX_OK);
    }
    s.takeNext();
    if (part == 4) {  // a fourth part
      TakeRest(s, false);
      return s.finish(SQL_TOK_QUALIFIED_NAME_3, SQL_LEX_INVALID_QUALIFIED);
    }
    if (s.peek() == '*' && !s.atEnd()) {
      s.takeNext();
      return s.finish(part == 2 ? SQL_TOK_QUALIFIED_STAR_1 : SQL_TOK_QUALIFIED_STAR_2, SQL_LEX_OK);
    }
    if (s.atEnd() || !IsNameStart(s.peek())) {
      TakeRest(s, false);
      return s.finish(SQL_TOK_QUALIFIED_NAME_2, SQL_LEX_INVALID_QUALIFIED);
    }
    if (NamePart(s) > SQL_NAME_MAX) return s.finish(SQL_TOK_QUALIFIED_NAME_2, SQL_LEX_NAME_TOO_LONG);
  }
  return s.finish(SQL_TOK_NAME, SQL_LEX_INVALID_QUALIFIED);  // not reached
}

void Number(Scan& s) {
  int type = SQL_TOK_INTEGER;
  int precision = 0, scale = 0;
  bool bad = false;
  // The integer digits without leading zeros, for the overflow test.
  char significant[12];
  int significantCount = 0;
  while (!s.atEnd()) {
    char c = s.peek();
    if (IsDigit(c)) {
      ++precision;
      if (type == SQL_TOK_DECIMAL) ++scale;
      else if (significantCount > 0 || c != '0') {
        if (significantCount < 11) significant[significantCount] = c;
        ++significantCount;
      }
      s.takeNext();
    } else if (c == '.') {
      if (type == SQL_TOK_DECIMAL) bad = true;
      type = SQL_TOK_DECIMAL;
      s.takeNext();
    } else {
      break;
    }
  }
  if (!s.atEnd() && (s.peek() == 'E' || s.peek() == 'e')) {
    type = SQL_TOK_FLOAT;
    s.takeNext();
    if (!s.atEnd() && (s.peek() == '+' || s.peek() == '-')) s.takeNext();
    int exponentDigits = 0;
    while (!s.atEnd() && IsDigit(s.peek())) {
      s.takeNext();
      ++exponentDigits;
    }
    if (exponentDigits == 0) bad = true;
  }
  while (!s.atEnd() && (IsNameChar(s.peek()) || s.peek() == '.')) {
    bad = true;
    s.takeNext();
  }
  if (type == SQL_TOK_INTEGER &&
      (significantCount > 10 ||
       (significantCount == 10 && std::memcmp(significant, kMaxInteger, 10) > 0)))
    type = SQL_TOK_DECIMAL;
  s.token()->precision = static_cast<int16_t>(precision > INT16_MAX ? INT16_MAX : precision);
  s.token()->scale = static_cast<int16_t>(scale > INT16_MAX ? INT16_MAX : scale);
  s.finish(type, bad ? SQL_LEX_INVALID_NUMBER : SQL_LEX_OK);
}

struct Operator {
  const char* text;
  int type;
};
const Operator kTwoCharacter[] = {
    {"**", SQL_TOK_POWER}, {"||", SQL_TOK_CONCAT}, {"==", SQL_TOK_EQ}, {"<>", SQL_TOK_NE},
    {"^=", SQL_TOK_NE},    {"!=", SQL_TOK_NE},     {"<=", SQL_TOK_LE}, {"^>", SQL_TOK_LE},
    {"!>", SQL_TOK_LE},    {">=", SQL_TOK_GE},     {"^<", SQL_TOK_GE}, {"!<", SQL_TOK_GE},
};
const Operator kOneCharacter[] = {
    {"+", SQL_TOK_PLUS}, {"-", SQL_TOK_MINUS}, {"*", SQL_TOK_STAR},  {"/", SQL_TOK_SLASH},
    {"%", SQL_TOK_PERCENT}, {"=", SQL_TOK_EQ}, {"<", SQL_TOK_LT},    {">", SQL_TOK_GT},
    {",", SQL_TOK_COMMA}, {"(", SQL_TOK_LPAREN}, {")", SQL_TOK_RPAREN},
};

void OneToken(SqlLex* lex, SqlToken* token) {
  while (lex->cursor < lex->textLength && IsBlank(lex->text[lex->cursor])) ++lex->cursor;
  Scan s(lex, token);
  if (s.atEnd()) return s.finish(SQL_TOK_END, SQL_LEX_OK);
  char c = s.peek(), next = s.atEnd(1) ? '\0' : s.peek(1);
  if ((c == 'X' || c == 'x') && next == '\'') {
    s.skip();
    return DelimitedString(s, SQL_TOK_HEX_STRING, "0123456789abcdefABCDEF");
  }
  if ((c == 'N' || c == 'n') && next == '\'') {
    s.skip();
    return DelimitedString(s, SQL_TOK_NATIONAL_STRING, nullptr);
  }
  if (c == '\'') return DelimitedString(s, SQL_TOK_STRING, nullptr);
  if (c == '"') return DelimitedString(s, SQL_TOK_DELIMITED_NAME, nullptr);
  if (IsNameStart(c)) return Name(s);
  if (IsDigit(c) || (c == '.' && IsDigit(next))) return Number(s);
  for (const Operator& op : kTwoCharacter) {
    if (c == op.text[0] && next == op.text[1]) {
      s.takeNext();
      s.takeNext();
      return s.finish(op.type, SQL_LEX_OK);
    }
  }
  for (const Operator& op : kOneCharacter) {
    if (c == op.text[0]) {
      s.takeNext();
      return s.finish(op.type, SQL_LEX_OK);
    }
  }
  while (!s.atEnd() && !IsBlank(s.peek())) s.takeNext();
  s.finish(SQL_TOK_END, SQL_LEX_INVALID_TOKEN);
}

bool Grow(SqlLex* lex) {
  // Grown by at least its own size, so that a statement of n tokens copies
  // its token array O(log n) times, not n / kGrowth times.
  int capacity = lex->capacity == 0 ? kFirstCapacity : lex->capacity + std::max(kGrowth, lex->capacity);
  auto* tokens = static_cast<SqlToken*>(PK_ALLOC(sizeof(SqlToken) * static_cast<size_t>(capacity)));
  if (tokens == nullptr) return false;
  if (lex->tokens != nullptr) {
    std::memcpy(tokens, lex->tokens, sizeof(SqlToken) * static_cast<size_t>(lex->count));
    PK_FREE(lex->tokens);
  }
  lex->tokens = tokens;
  lex->capacity = capacity;
  return true;
}

const SqlToken* At(SqlLex* lex, int index) {
  if (lex == nullptr || index < 0 || index >= lex->count) return nullptr;
  return &lex->tokens[index];
}

// Copies a name part of at most SQL_NAME_MAX characters; false when longer.
bool CopyPart(char* buffer, const char* from, size_t length) {
  if (length > static_cast<size_t>(SQL_NAME_MAX)) return false;
  std::memcpy(buffer, from, length);
  buffer[length] = '\0';
  return true;
}

}  // namespace

SqlLex* sqlLex_Create(const char* text, int length) {
  if (length < 0 || (length > 0 && text == nullptr)) length = 0;
  auto* lex = static_cast<SqlLex*>(PK_ALLOC(sizeof(SqlLex)));
  if (lex == nullptr) return nullptr;
  std::memset(lex, 0, sizeof *lex);
  size_t size = static_cast<size_t>(length) * 3 + 2;
  lex->text = static_cast<char*>(PK_ALLOC(size));
  if (lex->text == nullptr) {
    sqlLex_Destroy(lex);
    return nullptr;
  }
  if (length > 0) std::memcpy(lex->text, text, static_cast<size_t>(length));
  lex->text[length] = '\0';
  lex->textLength = length;
  lex->bufferSize = static_cast<int32_t>(size);
  lex->pool = length + 1;
  for (;;) {
    if (lex->count == lex->capacity && !Grow(lex)) {
      sqlLex_Destroy(lex);
      return nullptr;
    }
    SqlToken* token = &lex->tokens[lex->count];
    OneToken(lex, token);
    ++lex->count;
    if (token->type == SQL_TOK_END) break;
  }
  return lex;
}

void sqlLex_Destroy(SqlLex* lex) {
  if (lex == nullptr) return;
  if (lex->tokens != nullptr) PK_FREE(lex->tokens);
  if (lex->text != nullptr) PK_FREE(lex->text);
  PK_FREE(lex);
}

const char* sqlLex_Source(SqlLex* lex) { return lex != nullptr ? lex->text : nullptr; }
int sqlLex_Count(SqlLex* lex) { return lex != nullptr ? lex->count : 0; }

int sqlLex_TokenType(SqlLex* lex, int index) {
  const SqlToken* t = At(lex, index);
  return t != nullptr ? t->type : 0;
}

int sqlLex_TokenClass(SqlLex* lex, int index) {
  const SqlToken* t = At(lex, index);
  return t != nullptr ? TokenClass[t->type] : 0;
}

int sqlLex_Offset(SqlLex* lex, int index) {
  const SqlToken* t = At(lex, index);
  return t != nullptr ? t->offset : 0;
}

int sqlLex_Length(SqlLex* lex, int index) {
  const SqlToken* t = At(lex, index);
  return t != nullptr ? t->length : 0;
}

const char* sqlLex_CharPtr(SqlLex* lex, int index) {
  const SqlToken* t = At(lex, index);
  return t != nullptr ? t->text : nullptr;
}

int sqlLex_Precision(SqlLex* lex, int index) {
  const SqlToken* t = At(lex, index);
  return t != nullptr ? t->precision : 0;
}

int sqlLex_Scale(SqlLex* lex, int index) {
  const SqlToken* t = At(lex, index);
  return t != nullptr ? t->scale : 0;
}

int sqlLex_TokenRC(SqlLex* lex) {
  if (lex == nullptr || lex->count == 0) return 0;
  return lex->tokens[lex->count - 1].rc;
}

int sqlLex_SplitQualifiedId(SqlLex* lex, int index, char* first, char* second, char* last) {
  const SqlToken* t = At(lex, index);
  if (t == nullptr || TokenClass[t->type] != SQL_TCLASS_IDENTIFIER) return -1;
  const char* text = t->text;
  size_t length = std::strlen(text);
  const char* dot1 = t->type == SQL_TOK_DELIMITED_NAME ? nullptr : std::strchr(text, '.');
  const char* dot2 = dot1 != nullptr ? std::strchr(dot1 + 1, '.') : nullptr;
  bool ok;
  if (dot1 == nullptr) {
    ok = CopyPart(first, "", 0) && CopyPart(second, "", 0) && CopyPart(last, text, length);
  } else if (dot2 == nullptr) {
    ok = CopyPart(first, "", 0) && CopyPart(second, text, static_cast<size_t>(dot1 - text)) &&
         CopyPart(last, dot1 + 1, std::strlen(dot1 + 1));
  } else {
    ok = CopyPart(first, text, static_cast<size_t>(dot1 - text)) &&
         CopyPart(second, dot1 + 1, static_cast<size_t>(dot2 - dot1 - 1)) &&
         CopyPart(last, dot2 + 1, std::strlen(dot2 + 1));
  }
  return ok ? 0 : -1;
}

int sqlLex_SplitQualifiedEnumLiteral(SqlLex* lex, int index, char* typeName, char* valueName) {
  const SqlToken* t = At(lex, index);
  if (t == nullptr || t->type != SQL_TOK_QUALIFIED_ENUM) return -1;
  const char* colon = std::strchr(t->text, ':');
  if (colon == nullptr || colon[1] != ':') return -1;
  bool ok = CopyPart(typeName, t->text, static_cast<size_t>(colon - t->text)) &&
            CopyPart(valueName, colon + 2, std::strlen(colon + 2));
  return ok ? 0 : -1;
}
