// sql: the parser's record, the value of a grammar symbol and the helpers
// of the grammar's actions (sql/sqlparse.y, sql/parser.cpp).
#pragma once

#include <cstdint>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"

// The value of a grammar symbol: a token's index, an integer, and a node,
// iterator, list or value; `depth` bounds the nesting of expressions and
// of the FROM list. A list symbol also keeps the last node of the list that
// starts at `listHead`, so that appending to it does not walk it.
struct SqlSym {
  int32_t tok;
  int32_t num;
  void* ptr;
  int32_t depth;
  void* listHead = nullptr;
  void* listTail = nullptr;
};

struct SqlParser {
  SqlQuery* query;
  SqlDatabase* catalogue;
  SqlLex* scanner;
  int32_t current;      // the token last read; -1 before the first
  int32_t last;         // the end token
  int32_t tokenClass;   // of the current token
  int32_t keyWordFlag;  // 1 key word, 2 enumerated type name, 3 enumerated value name
  SqlIterator* result;
  int32_t level;        // optimisation level
  SqlFunctionBuild build;
};

namespace sql::parse {

constexpr int kMaxStackEntries = 150;
constexpr int kMaxDepth = 1000;           // nesting of expressions and joins
constexpr int kMaxResultColumns = 32767;

// Interval kinds in type order.
enum IntervalKind {
  SQL_IQ_YEAR = 0, SQL_IQ_YEAR_TO_MONTH, SQL_IQ_MONTH, SQL_IQ_DAY, SQL_IQ_DAY_TO_HOUR, SQL_IQ_DAY_TO_MINUTE,
  SQL_IQ_DAY_TO_SECOND, SQL_IQ_HOUR, SQL_IQ_HOUR_TO_MINUTE, SQL_IQ_HOUR_TO_SECOND, SQL_IQ_MINUTE,
  SQL_IQ_MINUTE_TO_SECOND, SQL_IQ_SECOND,
};

struct KeyWordToken {
  const char* name;
  int token;
};
extern const KeyWordToken kKeyWordTokens[];
extern const int kKeyWordTokenCount;
// The parser token of each scanner token type.
extern const int kScannerTokens[30];
extern const int kEnumTypeToken, kEnumValueToken, kIdentifierToken;

// The generated parser: 0 accepted, non-zero otherwise.
int Parse(SqlParser* parser);

// Records -200 at the current token.
void No_Memory(SqlParser* parser);
// The group or select iterator of a query specification (wrapped for
// DISTINCT), or null after recording the code.
SqlIterator* BuildSelect(SqlParser* parser, int selectToken, void* from, void* where, void* groupBy, void* having,
                         void* selectList, int distinct);
SqlIterator* BaseTable(SqlParser* parser, int nameToken, int correlationToken);
SqlFunction* ColumnReference(SqlParser* parser, int token);
SqlFunction* QualifyPrimary(SqlParser* parser, SqlFunction* primary, const SqlSym& qualifier);
SqlSym Literal(SqlParser* parser, int token, int typeCode, int length, int scale);
SqlSym StringLiteral(SqlParser* parser, int token);
SqlSym HexLiteral(SqlParser* parser, int token);
SqlSym IntervalLiteral(SqlParser* parser, int intervalToken, int stringToken, int minusToken,
                       const SqlSym& qualifier);
SqlSym BooleanLiteral(SqlParser* parser, int token, int truth);
SqlSym EnumLiteral(SqlParser* parser, int token, int qualified);
SqlValue* EnumTypeValue(SqlParser* parser, int token);
SqlSym Type(SqlParser* parser, int token, int typeCode, int length, int scale);
SqlSym Interval(SqlParser* parser, int token, int kind, int leading, int seconds);
int Number(SqlParser* parser, int token);
// Sets `out`'s depth one past the deeper of two; false after recording
// -300 at `token` past the limit.
bool Deeper(SqlParser* parser, SqlSym* out, int a, int b, int token);
bool CountColumn(SqlParser* parser, SqlSym* list, int token);

// Append `item` (and any nodes chained behind it) to the list held in
// `list->ptr` (null: the item starts it), in constant time while the
// symbol's last node is that of its list.
void AppendProjectColumn(SqlSym* list, ProjectColumn* item);
void AppendGroupByColumn(SqlSym* list, GroupByColumn* item);
void AppendOrderByColumn(SqlSym* list, OrderByColumn* item);
void AppendFuncArg(SqlSym* list, FuncArg* item);
void AppendWhenClause(SqlSym* list, WhenClause* item);

}  // namespace sql::parse

// The token source and error report of the generated parser.
int sqlyylex(SqlSym* value, SqlParser* parser);
void sqlyyerror(SqlParser* parser, const char* message);

SqlParser* sqlParser_Create();
// 0 with the root iterator and the optimisation level, or -1 with the code
// recorded in the query's status.
int sqlParser_ParseSQL(SqlParser* parser, SqlQuery* query, SqlIterator** root, int* level);
void sqlParser_Destroy(SqlParser* parser);
