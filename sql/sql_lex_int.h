// sql_lex_int: the scanner of the SQL engine, its tokens and the key words.
#pragma once

#include "sql/sql.h"

// ---------------------------------------------------------------------------
// The scanner (sql/lexer.cpp) and the key words (sql/keywords.cpp)
// ---------------------------------------------------------------------------

struct SqlLex;

// Token types.
enum SqlTokenType {
  SQL_TOK_END = 0,
  SQL_TOK_NAME = 1,
  SQL_TOK_DELIMITED_NAME = 2,
  SQL_TOK_QUALIFIED_NAME_2 = 3,
  SQL_TOK_QUALIFIED_NAME_3 = 4,
  SQL_TOK_QUALIFIED_STAR_1 = 5,
  SQL_TOK_QUALIFIED_STAR_2 = 6,
  SQL_TOK_STRING = 7,
  SQL_TOK_NATIONAL_STRING = 8,
  SQL_TOK_HEX_STRING = 9,
  SQL_TOK_INTEGER = 10,
  SQL_TOK_DECIMAL = 11,
  SQL_TOK_FLOAT = 12,
  SQL_TOK_QUALIFIED_ENUM = 13,
  SQL_TOK_PLUS = 14,
  SQL_TOK_MINUS = 15,
  SQL_TOK_STAR = 16,
  SQL_TOK_SLASH = 17,
  SQL_TOK_PERCENT = 18,
  SQL_TOK_POWER = 19,
  SQL_TOK_CONCAT = 20,
  SQL_TOK_EQ = 21,
  SQL_TOK_NE = 22,
  SQL_TOK_LT = 23,
  SQL_TOK_GT = 24,
  SQL_TOK_LE = 25,
  SQL_TOK_GE = 26,
  SQL_TOK_COMMA = 27,
  SQL_TOK_LPAREN = 28,
  SQL_TOK_RPAREN = 29,
};

// Token classes.
enum SqlTokenClass {
  SQL_TCLASS_END = 0,
  SQL_TCLASS_IDENTIFIER = 1,
  SQL_TCLASS_LITERAL = 2,
  SQL_TCLASS_OPERATOR = 3,
  SQL_TCLASS_PUNCTUATION = 4,
};

// Result codes of a token.
enum SqlLexResult {
  SQL_LEX_OK = 0,
  SQL_LEX_INVALID_TOKEN = 1,
  SQL_LEX_INVALID_NUMBER = 2,
  SQL_LEX_BAD_STRING_CHAR = 3,
  SQL_LEX_INVALID_QUALIFIED = 4,
  SQL_LEX_NAME_TOO_LONG = 5,
  SQL_LEX_MISSING_DELIMITER = 6,
};

extern const int TokenClass[30];

SqlLex* sqlLex_Create(const char* text, int length);
void sqlLex_Destroy(SqlLex* lex);
const char* sqlLex_Source(SqlLex* lex);
int sqlLex_Count(SqlLex* lex);
int sqlLex_TokenType(SqlLex* lex, int index);
int sqlLex_TokenClass(SqlLex* lex, int index);
int sqlLex_Offset(SqlLex* lex, int index);
int sqlLex_Length(SqlLex* lex, int index);
const char* sqlLex_CharPtr(SqlLex* lex, int index);
int sqlLex_Precision(SqlLex* lex, int index);
int sqlLex_Scale(SqlLex* lex, int index);
int sqlLex_TokenRC(SqlLex* lex);
// Buffers of SQL_NAME_MAX + 1 bytes each. -1 also when a part is longer than
// SQL_NAME_MAX (a delimited name has no limit of its own): nothing is copied
// past the buffers, and the caller records -313 at the token.
int sqlLex_SplitQualifiedId(SqlLex* lex, int index, char* first, char* second, char* last);
int sqlLex_SplitQualifiedEnumLiteral(SqlLex* lex, int index, char* typeName, char* valueName);

int sqlParser_IsKeyWord(const char* name);
