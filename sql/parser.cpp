// sql: the parser's record, its token source and error report, and the
// helpers of the grammar's actions (sql/sqlparse.y). See sql/README.md
// ("The parser").
#include <cstdlib>
#include <cstring>

#include "kernel/pk.h"
#include "sql/parser_int.h"
#include "sql/sql_iter_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_lex_int.h"

namespace sql::parse {

namespace {

// Feeds the generated parser with tokens, builds iterators, expression nodes and literal values
// for its grammar actions, and turns syntax errors into recorded codes. sqlParser_ParseSQL binds
// the record to a query and runs Parse, which pulls tokens through sqlyylex while the actions call
// the helpers here. The lexer leaves the current index, key-word flag and token class in the
// record, and sqlyyerror reads them to choose its code, so they must describe the token last
// returned. Symbols pass untyped pointers, so each helper relies on the grammar handing it the
// node type it casts to.
const char* Text(SqlParser* parser, int token) {
  const char* text = sqlLex_CharPtr(parser->scanner, token);
  return text != nullptr ? text : "";
}

// The length of a token's text (the scanner's own length is that of the
// token in the statement, quotes included).
int TextLength(SqlParser* parser, int token) { return static_cast<int>(std::strlen(Text(parser, token))); }

// Gives the parser's token for a key word, or -1. A word that sqlParser_IsKeyWord accepts but the
// table lacks also gives -1, and sqlyylex then goes on to treat it as an ordinary name. The match
// is by exact spelling.
int LookUpKeyWord(const char* name) {
  if (!sqlParser_IsKeyWord(name)) return -1;
  for (int i = 0; i < kKeyWordTokenCount; ++i)
    if (std::strcmp(kKeyWordTokens[i].name, name) == 0) return kKeyWordTokens[i].token;
  return -1;
}

// Looks at the top node of each column only; the flag of a nested aggregate has to be passed up
// when the nodes around it are created, as SetFlags does for predicates.
bool HasAggregate(ProjectColumn* list) {
  for (ProjectColumn* c = list; c != nullptr; c = c->next)
    if (c->expression != nullptr && c->expression->aggregateFlag) return true;
  return false;
}

// The symbol's last node is trusted when it was kept for this very list and
// is still its end; else the list is walked once.
template <typename T>
void Append(SqlSym* list, T* item) {
  T* head = static_cast<T*>(list->ptr);
  T* last = nullptr;
  if (head == nullptr) {
    head = item;
    last = item;
  } else {
    // The kept tail counts only while listHead still equals the list's head. If an action has put
    // another list in ptr, the walk restarts from that list's head.
    last = list->listHead == head && list->listTail != nullptr ? static_cast<T*>(list->listTail) : head;
    while (last->next != nullptr) last = last->next;
    // With list A, B and an item C that already chains to D, B is linked to C here and the loop
    // below moves the tail on to D, so the next append starts at the real end.
    last->next = item;
  }
  while (last != nullptr && last->next != nullptr) last = last->next;
  list->ptr = head;
  list->listHead = head;
  list->listTail = last;
}

// Depth and num start at 0, so a literal or type counts as a leaf when Deeper measures nesting.
SqlSym Sym(int token, void* ptr) { return SqlSym{token, 0, ptr, 0, nullptr, nullptr}; }

// Fills a literal from its token's text: the value, or null after -401.
SqlSym Fill(SqlParser* parser, int token, SqlValue* value, const char* text, int length) {
  // Creation failure is caught here, which lets callers pass the result of sqlValue_Create or
  // sqlEnumValue_Create without testing it.
  if (value == nullptr) {
    No_Memory(parser);
    return Sym(token, nullptr);
  }
  if (value->vector->FromChar(value, text, length) < 0) {
    sqlQuery_LogAssignStrError(parser->query, -1, token, text, length, value);
    return Sym(token, nullptr);
  }
  return Sym(token, value);
}

}  // namespace

void No_Memory(SqlParser* parser) { sqlQuery_LogNoMemory(parser->query, parser->current); }

// Chooses a group iterator when there is GROUP BY, HAVING or an aggregate in the select list, and
// a plain select iterator otherwise. The untyped arguments must be the iterator, condition and
// list types cast below.
SqlIterator* BuildSelect(SqlParser* parser, int selectToken, void* from, void* where, void* groupBy, void* having,
                         void* selectList, int distinct) {
  SqlQuery* query = parser->query;
  auto* source = static_cast<SqlIterator*>(from);
  auto* list = static_cast<ProjectColumn*>(selectList);
  SqlIterator* it;
  if (groupBy != nullptr || having != nullptr || HasAggregate(list)) {
    it = sqlGroupIterator_Create(query, selectToken, source, static_cast<SqlFunction*>(where),
                                 static_cast<GroupByColumn*>(groupBy), static_cast<SqlFunction*>(having), list);
    // Tested before the early return that follows: without GROUP BY, a failed creation would
    // otherwise return null with no code recorded here.
    if (it == nullptr) {
      sqlQuery_LogNoMemory(query, selectToken);
      return nullptr;
    }
    if (groupBy == nullptr) return it;  // one row: DISTINCT changes nothing
  } else {
    it = sqlSelectIterator_Create(query, selectToken, source, static_cast<SqlFunction*>(where), list);
  }
  // The unique-rows iterator wraps the finished select or group iterator, so duplicates are judged
  // on the rows that iterator gives. A null from either creation reaches the one report below.
  if (it != nullptr && distinct) it = sqlUniqueRowsIterator_Create(query, selectToken, it);
  if (it == nullptr) sqlQuery_LogNoMemory(query, selectToken);
  return it;
}

// Makes the scan of a named table. A negative correlationToken means that no correlation name was
// written.
SqlIterator* BaseTable(SqlParser* parser, int nameToken, int correlationToken) {
  char first[SQL_NAME_MAX + 1], schema[SQL_NAME_MAX + 1], table[SQL_NAME_MAX + 1];
  if (sqlLex_SplitQualifiedId(parser->scanner, nameToken, first, schema, table) != 0) {
    sqlQuery_LogIdError(parser->query, SQL_ERR_IDENTIFIER_TOO_LONG, nameToken, Text(parser, nameToken));
    return nullptr;
  }
  // Without a correlation name the bare table name serves, so columns can still be qualified by
  // it. That name has already passed the split's length check, which is why the next test covers
  // only a written one.
  const char* correlation = correlationToken >= 0 ? Text(parser, correlationToken) : table;
  if (correlationToken >= 0 && std::strlen(correlation) > SQL_NAME_MAX) {
    sqlQuery_LogIdError(parser->query, SQL_ERR_IDENTIFIER_TOO_LONG, correlationToken, correlation);
    return nullptr;
  }
  return sqlBaseTableIterator_Create(parser->query, nameToken, schema[0] != '\0' ? schema : nullptr, table,
                                     correlation);
}

// Splits a name of up to three parts. Leading parts that were not written come back empty and go
// on as null, so a plain `c` gives null, null and `c`.
SqlFunction* ColumnReference(SqlParser* parser, int token) {
  char first[SQL_NAME_MAX + 1], second[SQL_NAME_MAX + 1], last[SQL_NAME_MAX + 1];
  if (sqlLex_SplitQualifiedId(parser->scanner, token, first, second, last) != 0) {
    sqlQuery_LogIdError(parser->query, SQL_ERR_IDENTIFIER_TOO_LONG, token, Text(parser, token));
    return nullptr;
  }
  return sqlColValFunction_Create(parser->query, token, first[0] != '\0' ? first : nullptr,
                                  second[0] != '\0' ? second : nullptr, last);
}

// Applies an interval qualifier written after an expression. Arithmetic from SQL_MATH_ADD to
// SQL_MATH_REMAINDER takes it in place as its result type; other expressions, and arithmetic
// already qualified, are wrapped in a cast. The range test needs those operator codes to stay
// contiguous.
SqlFunction* QualifyPrimary(SqlParser* parser, SqlFunction* primary, const SqlSym& qualifier) {
  auto* type = static_cast<SqlValue*>(qualifier.ptr);
  if (primary->kind == SQL_FN_MATH && primary->part.math.op >= SQL_MATH_ADD &&
      primary->part.math.op <= SQL_MATH_REMAINDER && !primary->qualifierApplied) {
    sqlMathFunction_ApplyInterval(primary, type);
    return primary;
  }
  return sqlCastFunction_Create(parser->query, qualifier.tok, primary, type);
}

SqlSym Literal(SqlParser* parser, int token, int typeCode, int length, int scale) {
  return Fill(parser, token, sqlValue_Create(parser->query, typeCode, length, scale), Text(parser, token),
              TextLength(parser, token));
}

// The CHAR value is made exactly as long as the text, so the literal's type carries its own
// length.
SqlSym StringLiteral(SqlParser* parser, int token) {
  int length = TextLength(parser, token);
  return Fill(parser, token, sqlValue_Create(parser->query, SQL_TYPE_CHAR, length, 0), Text(parser, token), length);
}

SqlSym HexLiteral(SqlParser* parser, int token) {
  int length = TextLength(parser, token);
  // Two hex digits make a byte and an odd digit count rounds up: 5 digits give (5 + 1) / 2 = 3
  // bytes.
  SqlValue* value = sqlValue_Create(parser->query, SQL_TYPE_CHAR, (length + 1) / 2, 0);
  if (value == nullptr) {
    No_Memory(parser);
    return Sym(token, nullptr);
  }
  if (sqlValue_SetChar_FromHex(value, Text(parser, token), length) < 0) {
    sqlQuery_LogAssignStrError(parser->query, -1, token, Text(parser, token), length, value);
    return Sym(token, nullptr);
  }
  return Sym(token, value);
}

// The qualifier's own value, already of the right interval type, receives the text and becomes the
// literal, so the qualifier symbol must not be used for a second literal.
SqlSym IntervalLiteral(SqlParser* parser, int, int stringToken, int minusToken, const SqlSym& qualifier) {
  auto* value = static_cast<SqlValue*>(qualifier.ptr);
  SqlSym sym = Fill(parser, stringToken, value, Text(parser, stringToken), TextLength(parser, stringToken));
  // The sign is applied after the text has been read, so an overflow can still arise here and is
  // reported at the minus sign rather than at the string.
  if (sym.ptr != nullptr && minusToken >= 0 && value->vector->Negate(value) != 0) {
    sqlQuery_LogError(parser->query, SQL_ERR_MATH_OVERFLOW, minusToken);
    sym.ptr = nullptr;
  }
  return sym;
}

SqlSym BooleanLiteral(SqlParser* parser, int token, int truth) {
  SqlValue* value = sqlBooleanValue_Create(parser->query);
  if (value == nullptr) {
    No_Memory(parser);
    return Sym(token, nullptr);
  }
  value->vector->SetBoolean(value, truth ? SQL_TRUE : SQL_FALSE);
  return Sym(token, value);
}

// Makes an enumerated value from either a type-qualified name or a bare one. Only the qualified
// form insists on a known type at this point.
SqlSym EnumLiteral(SqlParser* parser, int token, int qualified) {
  SqlDatabase* db = parser->catalogue;
  const char* name = nullptr;
  int type = -1, ordinal = -1;
  const char* text = Text(parser, token);
  int length = TextLength(parser, token);
  if (qualified) {
    char typeName[SQL_NAME_MAX + 1], valueName[SQL_NAME_MAX + 1];
    // A name that does not split and a type that does not resolve give the same code, at the same
    // token.
    if (sqlLex_SplitQualifiedEnumLiteral(parser->scanner, token, typeName, valueName) != 0 ||
        sqlDatabase_ResolveEnumType(db, typeName, static_cast<int>(std::strlen(typeName)), &name, &type) != 0) {
      sqlQuery_LogIdError(parser->query, SQL_ERR_INVALID_ENUM_TYPE_NAME, token, text);
      return Sym(token, nullptr);
    }
    return Fill(parser, token, sqlEnumValue_Create(parser->query, type), valueName,
                static_cast<int>(std::strlen(valueName)));
  }
  // A name that is a value of several types stays unresolved (type -1)
  // until the expression around it gives its type.
  sqlDatabase_ResolveEnumValue(db, text, length, &name, &type, &ordinal);
  return Fill(parser, token, sqlEnumValue_Create(parser->query, type), text, length);
}

// Yields a value that stands for the type alone, with no member assigned. Null is returned with
// the code already recorded.
SqlValue* EnumTypeValue(SqlParser* parser, int token) {
  const char* name = nullptr;
  int type = -1;
  const char* text = Text(parser, token);
  if (sqlDatabase_ResolveEnumType(parser->catalogue, text, TextLength(parser, token), &name, &type) != 0) {
    sqlQuery_LogIdError(parser->query, SQL_ERR_INVALID_ENUM_TYPE_NAME, token, text);
    return nullptr;
  }
  SqlValue* value = sqlEnumValue_Create(parser->query, type);
  if (value == nullptr) No_Memory(parser);
  return value;
}

// A failed creation is passed on as a null ptr without a record, so the user of the symbol has to
// test it.
SqlSym Type(SqlParser* parser, int token, int typeCode, int length, int scale) {
  return Sym(token, sqlValue_Create(parser->query, typeCode, length, scale));
}

SqlSym Interval(SqlParser* parser, int token, int kind, int leading, int seconds) {
  return Sym(token, sqlIntervalValue_Create(parser->query, kind, leading, seconds));
}

// Saturates rather than wraps: 3000000000 gives 2147483647, where `long` is 64 bits or 32. Text
// without leading digits gives 0.
int Number(SqlParser* parser, int token) {
  long n = std::strtol(Text(parser, token), nullptr, 10);
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

// Operands of depth 3 and 5 give 6. An operand already at 1000 would give 1001, which is refused
// and leaves `out` unchanged.
bool Deeper(SqlParser* parser, SqlSym* out, int a, int b, int token) {
  int depth = (a > b ? a : b) + 1;
  if (depth > kMaxDepth) {
    sqlQuery_LogError(parser->query, SQL_ERR_PARSER_STACK_OVERFLOW, token);
    return false;
  }
  out->depth = depth;
  return true;
}

// Accepts the 32767th column and refuses the next, using the same code as too deep nesting.
bool CountColumn(SqlParser* parser, SqlSym* list, int token) {
  if (list->num >= kMaxResultColumns) {
    sqlQuery_LogError(parser->query, SQL_ERR_PARSER_STACK_OVERFLOW, token);
    return false;
  }
  ++list->num;
  return true;
}

// Append is local to this source, so the grammar's actions reach it through these typed wrappers.
void AppendProjectColumn(SqlSym* list, ProjectColumn* item) { Append(list, item); }
void AppendGroupByColumn(SqlSym* list, GroupByColumn* item) { Append(list, item); }
void AppendOrderByColumn(SqlSym* list, OrderByColumn* item) { Append(list, item); }
void AppendFuncArg(SqlSym* list, FuncArg* item) { Append(list, item); }
void AppendWhenClause(SqlSym* list, WhenClause* item) { Append(list, item); }

}  // namespace sql::parse

using namespace sql::parse;

int sqlyylex(SqlSym* value, SqlParser* parser) {
  *value = SqlSym{0, 0, nullptr, 0, nullptr, nullptr};
  // From the initial -1 the first call moves to token 0. At the end token the index stays put, so
  // further calls keep returning the end.
  if (parser->current < parser->last) ++parser->current;
  int index = parser->current;
  value->tok = index;
  // Cleared for each token, or an error at a punctuation mark would be reported with the kind of
  // an earlier name.
  parser->keyWordFlag = 0;
  parser->tokenClass = sqlLex_TokenClass(parser->scanner, index);
  if (index >= parser->last) return 0;  // the end token
  int type = sqlLex_TokenType(parser->scanner, index);
  if (type == SQL_TOK_NAME) {
    const char* name = sqlLex_CharPtr(parser->scanner, index);
    // Key words are tried before enumerated names, and type names before value names, so a
    // catalogue entry cannot take over a key word.
    int keyWord = LookUpKeyWord(name);
    if (keyWord >= 0) {
      parser->keyWordFlag = 1;
      return keyWord;
    }
    int length = static_cast<int>(std::strlen(name));
    const char* found = nullptr;
    int enumType = -1, ordinal = -1;
    if (parser->catalogue != nullptr) {
      if (sqlDatabase_ResolveEnumType(parser->catalogue, name, length, &found, &enumType) == 0) {
        parser->keyWordFlag = 2;
        return kEnumTypeToken;
      }
      if (sqlDatabase_ResolveEnumValue(parser->catalogue, name, length, &found, &enumType, &ordinal) == 0) {
        parser->keyWordFlag = 3;
        return kEnumValueToken;
      }
    }
    return kIdentifierToken;
  }
  // The bound matches the 30 entries of kScannerTokens; a scanner type outside it is read as an
  // identifier.
  return type >= 0 && type < 30 ? kScannerTokens[type] : kIdentifierToken;
}

void sqlyyerror(SqlParser* parser, const char* message) {
  SqlQuery* query = parser->query;
  int token = parser->current;
  // Bison-style parsers report a full stack with a message containing "exhausted", which is a
  // limit reached and not a fault of the current token.
  if (message != nullptr && std::strstr(message, "exhausted") != nullptr) {
    sqlQuery_LogError(query, SQL_ERR_PARSER_STACK_OVERFLOW, token);
    return;
  }
  int code;
  // The end comes first because it has no useful class. The flag comes before the class because a
  // key word or enumerated name is a name to the scanner, and only the flag tells them apart.
  if (token >= parser->last) code = SQL_ERR_UNEXPECTED_END;
  else if (parser->keyWordFlag == 1) code = SQL_ERR_UNEXPECTED_KEY_WORD;
  else if (parser->keyWordFlag == 2) code = SQL_ERR_UNEXPECTED_ENUM_TYPE;
  else if (parser->keyWordFlag == 3) code = SQL_ERR_UNEXPECTED_LITERAL;
  else {
    switch (parser->tokenClass) {
      case SQL_TCLASS_IDENTIFIER: code = SQL_ERR_UNEXPECTED_IDENTIFIER; break;
      case SQL_TCLASS_LITERAL: code = SQL_ERR_UNEXPECTED_LITERAL; break;
      case SQL_TCLASS_OPERATOR: code = SQL_ERR_UNEXPECTED_OPERATOR; break;
      default: code = SQL_ERR_UNEXPECTED_PUNCTUATION; break;
    }
  }
  sqlQuery_LogError(query, code, token);
}

SqlParser* sqlParser_Create() {
  auto* parser = static_cast<SqlParser*>(PK_ALLOC(sizeof(SqlParser)));
  if (parser != nullptr) std::memset(parser, 0, sizeof *parser);
  return parser;
}

int sqlParser_ParseSQL(SqlParser* parser, SqlQuery* query, SqlIterator** root, int* level) {
  parser->query = query;
  parser->catalogue = query->database;
  parser->scanner = query->scanner;
  parser->current = -1;
  // The scanner's count includes the end token, so this is its index; with nothing but that token
  // it is 0.
  parser->last = sqlLex_Count(query->scanner) - 1;
  parser->result = nullptr;
  // The level handed back unless it is changed during the parse.
  parser->level = 2;
  parser->build.query = query;
  int rc = Parse(parser);
  if (rc != 0 || parser->result == nullptr) {
    // A code of 0 or more means that no error has been recorded. The failure is then put down to
    // memory, so that a return of -1 comes with a code.
    if (query->status->code >= 0) sqlQuery_LogNoMemory(query, parser->current);
    return -1;
  }
  *root = parser->result;
  *level = parser->level;
  return 0;
}

// Frees the record alone; the iterator tree given out by sqlParser_ParseSQL is not touched.
void sqlParser_Destroy(SqlParser* parser) {
  if (parser != nullptr) PK_FREE(parser);
}
