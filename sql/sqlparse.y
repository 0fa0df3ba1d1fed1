/* The SELECT grammar. Each production's action builds its node, iterator
   or list at once, so the parse result is the finished tree; names are
   resolved later, when the query prepares the tree. The two places where
   the next token decides (after a value expression in the select list any
   token but FROM or a comma starts an alias; after a table name an
   identifier starts the correlation name) need no conflict resolution:
   the grammar has no conflicts, and %expect 0 makes any new one fail the
   build. */
%require "3.2"
%define api.pure full
%define api.prefix {sqlyy}
%define api.value.type {SqlSym}
%parse-param {SqlParser* parser}
%lex-param {SqlParser* parser}
%expect 0

%code requires {
#include "sql/parser_int.h"
}

%code {
#include "sql/parser_int.h"
#include "sql/sql_lex_int.h"

// The parse stack holds at most 150 entries; past them the parse fails
// with -300 ("memory exhausted" from the driver).
#define YYINITDEPTH 150
#define YYMAXDEPTH 150

using namespace sql::parse;

#define Q (parser->query)
#define S (parser->scanner)
#define F(sym) (static_cast<SqlFunction*>((sym).ptr))
#define NULL_TESTED(x)    \
  do {                    \
    if ((x) == nullptr) { \
      No_Memory(parser);  \
      YYABORT;            \
    }                     \
  } while (0)
#define DEEPER(out, a, b, tok)                                 \
  do {                                                         \
    if (!Deeper(parser, &(out), (a).depth, (b).depth, (tok))) \
      YYABORT;                                                 \
  } while (0)
}

%token IDENTIFIER QUALIFIED_NAME_2 QUALIFIED_NAME_3 QUALIFIED_STAR_1 QUALIFIED_STAR_2
%token STRING_LITERAL NATIONAL_STRING_LITERAL HEX_STRING_LITERAL INTEGER_LITERAL DECIMAL_LITERAL
%token FLOAT_LITERAL QUALIFIED_ENUM_LITERAL ENUM_TYPE_NAME ENUM_VALUE_NAME
%token OP_POWER "**"
%token OP_CONCAT "||"
%token OP_NE "<>"
%token OP_LE "<="
%token OP_GE ">="
%token K_AS "AS"
%token K_BY "BY"
%token K_IN "IN"
%token K_IS "IS"
%token K_OR "OR"
%token K_TO "TO"
%token K_ALL "ALL"
%token K_AND "AND"
%token K_ANY "ANY"
%token K_ASC "ASC"
%token K_AVG "AVG"
%token K_DAY "DAY"
%token K_DEC "DEC"
%token K_END "END"
%token K_FOR "FOR"
%token K_INT "INT"
%token K_MAX "MAX"
%token K_MIN "MIN"
%token K_NOT "NOT"
%token K_OPT "OPT"
%token K_SUM "SUM"
%token K_VAR "VAR"
%token K_BOTH "BOTH"
%token K_CASE "CASE"
%token K_CAST "CAST"
%token K_CHAR "CHAR"
%token K_DATE "DATE"
%token K_DAYS "DAYS"
%token K_DESC "DESC"
%token K_ELSE "ELSE"
%token K_FROM "FROM"
%token K_HOUR "HOUR"
%token K_LIKE "LIKE"
%token K_MEAN "MEAN"
%token K_NULL "NULL"
%token K_REAL "REAL"
%token K_SOME "SOME"
%token K_THEN "THEN"
%token K_TIME "TIME"
%token K_TRIM "TRIM"
%token K_TRUE "TRUE"
%token K_USER "USER"
%token K_WHEN "WHEN"
%token K_YEAR "YEAR"
%token K_COUNT "COUNT"
%token K_FALSE "FALSE"
%token K_FLOAT "FLOAT"
%token K_GROUP "GROUP"
%token K_HOURS "HOURS"
%token K_MONTH "MONTH"
%token K_NOOPT "NOOPT"
%token K_ORDER "ORDER"
%token K_WHERE "WHERE"
%token K_YEARS "YEARS"
%token K_CONCAT "CONCAT"
%token K_DOUBLE "DOUBLE"
%token K_ESCAPE "ESCAPE"
%token K_EXISTS "EXISTS"
%token K_HAVING "HAVING"
%token K_MINUTE "MINUTE"
%token K_MONTHS "MONTHS"
%token K_SECOND "SECOND"
%token K_SELECT "SELECT"
%token K_STDDEV "STDDEV"
%token K_BETWEEN "BETWEEN"
%token K_BOOLEAN "BOOLEAN"
%token K_COUNTER "COUNTER"
%token K_CURRENT "CURRENT"
%token K_DECIMAL "DECIMAL"
%token K_EXTRACT "EXTRACT"
%token K_INTEGER "INTEGER"
%token K_LEADING "LEADING"
%token K_MINUTES "MINUTES"
%token K_NUMERIC "NUMERIC"
%token K_SECONDS "SECONDS"
%token K_VARCHAR "VARCHAR"
%token K_DISTINCT "DISTINCT"
%token K_INTERVAL "INTERVAL"
%token K_OPTIMIZE "OPTIMIZE"
%token K_POSITION "POSITION"
%token K_SMALLINT "SMALLINT"
%token K_TIMEZONE "TIMEZONE"
%token K_TRAILING "TRAILING"
%token K_VARIANCE "VARIANCE"
%token K_CHARACTER "CHARACTER"
%token K_PRECISION "PRECISION"
%token K_SUBSTRING "SUBSTRING"
%token K_TIMESTAMP "TIMESTAMP"
%token K_CURRENT_DATE "CURRENT_DATE"
%token K_CURRENT_TIME "CURRENT_TIME"
%token K_CURRENT_TIMESTAMP "CURRENT_TIMESTAMP"
%token K_CURRENT_TIMEZONE "CURRENT_TIMEZONE"
%token K_CURRENT_USER "CURRENT_USER"
%token K_DOUBLE_PRECISION "DOUBLE_PRECISION"
%token K_NOOPTIMIZE "NOOPTIMIZE"

%%

statement:
    query_expression K_ORDER K_BY order_list optimize_clause {
      parser->result = sqlSortIterator_Create(Q, $2.tok, (SqlIterator*)$1.ptr, (OrderByColumn*)$4.ptr);
      NULL_TESTED(parser->result);
      parser->level = $5.num;
    }
  | query_expression optimize_clause {
      parser->result = (SqlIterator*)$1.ptr;
      parser->level = $2.num;
    }
  ;

optimize_clause:
    optimize_word { $$.num = 2; }
  | optimize_word '(' optimize_number ')' { $$.num = $3.num > 2 ? 2 : $3.num; }
  | nooptimize_word { $$.num = 0; }
  | %empty { $$.num = 2; }
  ;
optimize_word: K_OPT | K_OPTIMIZE;
nooptimize_word: K_NOOPT | K_NOOPTIMIZE;
optimize_number: INTEGER_LITERAL { $$.num = Number(parser, $1.tok); };

order_list:
    order_list ',' order_item { AppendOrderByColumn(&$$, (OrderByColumn*)$3.ptr); }
  | order_item
  ;
order_item:
    column_reference order_direction { $$.ptr = sqlQuery_BuildOrderByColumn(Q, $1.tok, $2.num); NULL_TESTED($$.ptr); }
  | INTEGER_LITERAL order_direction { $$.ptr = sqlQuery_BuildOrderByColumn(Q, $1.tok, $2.num); NULL_TESTED($$.ptr); }
  ;
order_direction: %empty { $$.num = 0; } | K_ASC { $$.num = 0; } | K_DESC { $$.num = 1; };

query_expression: query_specification;

query_specification:
    K_SELECT select_list from_clause where_clause group_by_clause having_clause {
      $$.ptr = BuildSelect(parser, $1.tok, $3.ptr, $4.ptr, $5.ptr, $6.ptr, $2.ptr, 0);
      if ($$.ptr == nullptr) YYABORT;
    }
  | K_SELECT set_quantifier select_list from_clause where_clause group_by_clause having_clause {
      $$.ptr = BuildSelect(parser, $1.tok, $4.ptr, $5.ptr, $6.ptr, $7.ptr, $3.ptr, $2.num);
      if ($$.ptr == nullptr) YYABORT;
    }
  ;
set_quantifier: K_DISTINCT { $$.num = 1; } | K_ALL { $$.num = 0; };

select_list: select_items;
select_items:
    select_items ',' select_item {
      $$ = $1;
      if (!CountColumn(parser, &$$, $2.tok)) YYABORT;
      AppendProjectColumn(&$$, (ProjectColumn*)$3.ptr);
    }
  | select_item { $$ = $1; $$.num = 1; }
  ;
select_item:
    value_expression { $$.ptr = sqlQuery_BuildProjectColumn(Q, (SqlFunction*)$1.ptr, -1, -1); NULL_TESTED($$.ptr); }
  | value_expression opt_as column_alias {
      $$.ptr = sqlQuery_BuildProjectColumn(Q, (SqlFunction*)$1.ptr, -1, $3.tok); NULL_TESTED($$.ptr);
    }
  | value_expression opt_as keyword_alias {
      $$.ptr = sqlQuery_BuildProjectColumn(Q, (SqlFunction*)$1.ptr, -1, $3.tok); NULL_TESTED($$.ptr);
    }
  | QUALIFIED_STAR_1 { $$.ptr = sqlQuery_BuildProjectColumn(Q, nullptr, $1.tok, -1); NULL_TESTED($$.ptr); }
  | QUALIFIED_STAR_2 { $$.ptr = sqlQuery_BuildProjectColumn(Q, nullptr, $1.tok, -1); NULL_TESTED($$.ptr); }
  | '*' { $$.ptr = sqlQuery_BuildProjectColumn(Q, nullptr, $1.tok, -1); NULL_TESTED($$.ptr); }
  ;
opt_as: K_AS | %empty;
column_alias: IDENTIFIER;

from_clause: K_FROM table_list { $$.ptr = $2.ptr; NULL_TESTED($$.ptr); };
table_list:
    table_list ',' table_reference {
      NULL_TESTED($3.ptr);
      DEEPER($$, $1, $3, $2.tok);
      $$.ptr = sqlJoinIterator_Create(Q, $2.tok, (SqlIterator*)$1.ptr, (SqlIterator*)$3.ptr);
    }
  | table_reference { $$.ptr = $1.ptr; NULL_TESTED($$.ptr); }
  ;
table_reference:
    table_name { $$.ptr = BaseTable(parser, $1.tok, -1); $$.depth = 0; }
  | table_name opt_as correlation_name { $$.ptr = BaseTable(parser, $1.tok, $3.tok); $$.depth = 0; }
  ;
table_name: IDENTIFIER | QUALIFIED_NAME_2;
/* A name that the catalogue knows as an enumerated type or value (D, for
   one) is still a correlation name after a table name: nothing else can
   follow a table name there. */
correlation_name: IDENTIFIER | ENUM_VALUE_NAME | ENUM_TYPE_NAME;

where_clause: K_WHERE search_condition { $$.ptr = $2.ptr; } | %empty { $$.ptr = nullptr; };
group_by_clause: K_GROUP K_BY group_list { $$.ptr = $3.ptr; } | %empty { $$.ptr = nullptr; };
group_list:
    group_list ',' group_item { AppendGroupByColumn(&$$, (GroupByColumn*)$3.ptr); }
  | group_item
  ;
group_item: column_reference { $$.ptr = sqlQuery_BuildGroupByColumn(Q, $1.tok); NULL_TESTED($$.ptr); };
having_clause: K_HAVING search_condition { $$.ptr = $2.ptr; } | %empty { $$.ptr = nullptr; };
column_reference: IDENTIFIER | QUALIFIED_NAME_2 | QUALIFIED_NAME_3;

/* Conditions */
search_condition:
    search_condition K_OR boolean_term {
      $$.ptr = sqlOrFunction_Create(Q, $2.tok, F($1), F($3)); NULL_TESTED($$.ptr);
    }
  | boolean_term
  ;
boolean_term:
    boolean_term K_AND boolean_factor {
      $$.ptr = sqlAndFunction_Create(Q, $2.tok, F($1), F($3)); NULL_TESTED($$.ptr);
    }
  | boolean_factor
  ;
boolean_factor:
    K_NOT boolean_test { $$.ptr = sqlNotFunction_Create(Q, $1.tok, F($2)); NULL_TESTED($$.ptr); }
  | boolean_test
  ;
boolean_test: predicate { $$.ptr = $1.ptr; NULL_TESTED($$.ptr); };
predicate:
    comparison_predicate | between_predicate | in_predicate | like_predicate | null_predicate
  | quantified_predicate | exists_predicate
  | '(' search_condition ')' { $$ = $2; }
  ;
comp_op:
    '=' { $$.tok = $1.tok; $$.num = SQL_CMP_EQ; }
  | "<>" { $$.tok = $1.tok; $$.num = SQL_CMP_NE; }
  | '<' { $$.tok = $1.tok; $$.num = SQL_CMP_LT; }
  | '>' { $$.tok = $1.tok; $$.num = SQL_CMP_GT; }
  | "<=" { $$.tok = $1.tok; $$.num = SQL_CMP_LE; }
  | ">=" { $$.tok = $1.tok; $$.num = SQL_CMP_GE; }
  ;
comparison_predicate:
    value_expression comp_op value_expression {
      $$.ptr = sqlCompareFunction_Create(Q, $2.tok, $2.num, F($1), F($3));
    }
  ;
between_predicate:
    value_expression opt_not K_BETWEEN value_expression K_AND value_expression {
      $$.ptr = sqlBetweenFunction_Create(Q, $3.tok, F($1), F($4), F($6), $2.num);
    }
  ;
in_predicate:
    value_expression opt_not K_IN '(' query_specification ')' {
      $$.ptr = sqlQuantCompFunction_Create(Q, $3.tok, $2.num ? SQL_CMP_NE : SQL_CMP_EQ, F($1),
                                           (SqlIterator*)$5.ptr, $2.num);
    }
  | value_expression opt_not K_IN '(' value_list ')' {
      $$.ptr = sqlInListFunction_Create(Q, $3.tok, F($1), (FuncArg*)$5.ptr, $2.num);
    }
  ;
like_predicate:
    value_expression opt_not K_LIKE value_expression escape_clause {
      $$.ptr = sqlLikeFunction_Create(Q, $3.tok, F($1), F($4), F($5), $2.num);
    }
  ;
escape_clause: K_ESCAPE value_expression { $$.ptr = $2.ptr; } | %empty { $$.ptr = nullptr; };
null_predicate:
    value_expression K_IS opt_not K_NULL { $$.ptr = sqlNullTestFunction_Create(Q, $4.tok, F($1), $3.num); }
  ;
quantified_predicate:
    value_expression comp_op quantifier '(' query_specification ')' {
      $$.ptr = sqlQuantCompFunction_Create(Q, $2.tok, $2.num, F($1), (SqlIterator*)$5.ptr, $3.num);
    }
  ;
quantifier: K_ALL { $$.num = 1; } | K_ANY { $$.num = 0; } | K_SOME { $$.num = 0; };
exists_predicate:
    K_EXISTS '(' query_specification ')' { $$.ptr = sqlExistsFunction_Create(Q, $1.tok, (SqlIterator*)$3.ptr); }
  ;
opt_not: K_NOT { $$.num = 1; } | %empty { $$.num = 0; };
value_list:
    value_list ',' value_list_item {
      DEEPER($$, $1, $3, $2.tok);
      $$.depth -= 1;
      AppendFuncArg(&$$, (FuncArg*)$3.ptr);
    }
  | value_list_item
  ;
value_list_item: value_expression { $$ = $1; $$.ptr = sqlQuery_BuildFuncArg(Q, F($1)); NULL_TESTED($$.ptr); };

/* Value expressions */
value_expression: additive_expression { $$.ptr = $1.ptr; NULL_TESTED($$.ptr); };
additive_expression:
    additive_expression '+' term {
      DEEPER($$, $1, $3, $2.tok);
      $$.ptr = sqlMathFunction_Create(Q, $2.tok, SQL_MATH_ADD, F($1), F($3));
    }
  | additive_expression '-' term {
      DEEPER($$, $1, $3, $2.tok);
      $$.ptr = sqlMathFunction_Create(Q, $2.tok, SQL_MATH_SUBTRACT, F($1), F($3));
    }
  | additive_expression concat_operator term {
      DEEPER($$, $1, $3, $2.tok);
      $$.ptr = sqlConcatFunction_Create(Q, $2.tok, F($1), F($3));
    }
  | term
  ;
concat_operator: "||" | K_CONCAT;
term: multiplicative_expression { $$.ptr = $1.ptr; NULL_TESTED($$.ptr); };
multiplicative_expression:
    term '*' factor {
      DEEPER($$, $1, $3, $2.tok);
      $$.ptr = sqlMathFunction_Create(Q, $2.tok, SQL_MATH_MULTIPLY, F($1), F($3));
    }
  | term '/' factor {
      DEEPER($$, $1, $3, $2.tok);
      $$.ptr = sqlMathFunction_Create(Q, $2.tok, SQL_MATH_DIVIDE, F($1), F($3));
    }
  | term '%' factor {
      DEEPER($$, $1, $3, $2.tok);
      $$.ptr = sqlMathFunction_Create(Q, $2.tok, SQL_MATH_REMAINDER, F($1), F($3));
    }
  | term "**" factor {
      DEEPER($$, $1, $3, $2.tok);
      $$.ptr = sqlPowerFunction_Create(Q, $2.tok, F($1), F($3));
    }
  | factor
  ;
factor: signed_factor { $$.ptr = $1.ptr; NULL_TESTED($$.ptr); };
signed_factor:
    '+' interval_primary { $$.ptr = $2.ptr; }
  | '-' interval_primary { $$.ptr = sqlNegateFunction_Create(Q, $1.tok, F($2)); }
  | interval_primary
  ;
interval_primary: qualified_primary { $$.ptr = $1.ptr; NULL_TESTED($$.ptr); };
qualified_primary:
    primary interval_qualifier { $$.ptr = QualifyPrimary(parser, F($1), $2); }
  | primary
  ;
primary: value_primary { $$.ptr = $1.ptr; NULL_TESTED($$.ptr); };
value_primary:
    literal { $$.ptr = sqlLitValFunction_Create(Q, $1.tok, (SqlValue*)$1.ptr); }
  | column_reference { $$.ptr = ColumnReference(parser, $1.tok); }
  | IDENTIFIER '(' value_list ')' {
      DEEPER($$, $3, $3, $1.tok);
      $$.ptr = sqlParser_BuildFunction(&parser->build, $1.tok, (FuncArg*)$3.ptr);
      if ($$.ptr == nullptr) YYABORT;
    }
  | keyword_function_name '(' value_list ')' {
      DEEPER($$, $3, $3, $1.tok);
      $$.ptr = sqlParser_BuildFunction(&parser->build, $1.tok, (FuncArg*)$3.ptr);
      if ($$.ptr == nullptr) YYABORT;
    }
  | special_function
  | enum_cast
  | case_expression
  | '(' additive_expression ')' { $$ = $2; }
  | scalar_subquery
  ;
keyword_function_name:
    K_BOOLEAN | K_CHAR | K_CHARACTER | K_CONCAT | K_DATE | K_DAY | K_DAYS | K_DEC | K_DECIMAL | K_DOUBLE
  | K_DOUBLE_PRECISION | K_FLOAT | K_HOUR | K_HOURS | K_INT | K_INTEGER | K_INTERVAL | K_MINUTE | K_MINUTES
  | K_MONTH | K_MONTHS | K_NUMERIC | K_REAL | K_SECOND | K_SECONDS | K_SMALLINT | K_TIME | K_TIMESTAMP
  | K_VARCHAR | K_YEAR | K_YEARS
  ;
scalar_subquery:
    '(' query_specification ')' {
      $$.ptr = sqlSubqueryFunction_Create(Q, $1.tok, (SqlIterator*)$2.ptr); NULL_TESTED($$.ptr);
    }
  ;
enum_cast:
    ENUM_TYPE_NAME '(' value_expression ')' {
      SqlValue* type = EnumTypeValue(parser, $1.tok);
      if (type == nullptr) YYABORT;
      $$.ptr = sqlCastFunction_Create(Q, $1.tok, F($3), type);
    }
  ;

/* Special functions */
special_function:
    K_CURRENT_DATE { $$.ptr = sqlCurrentDateFunction_Create(Q, $1.tok, 0); }
  | K_CURRENT K_DATE { $$.ptr = sqlCurrentDateFunction_Create(Q, $1.tok, 0); }
  | K_CURRENT_TIME { $$.ptr = sqlCurrentDateFunction_Create(Q, $1.tok, 1); }
  | K_CURRENT K_TIME { $$.ptr = sqlCurrentDateFunction_Create(Q, $1.tok, 1); }
  | K_CURRENT_TIMESTAMP { $$.ptr = sqlCurrentDateFunction_Create(Q, $1.tok, 2); }
  | K_CURRENT K_TIMESTAMP { $$.ptr = sqlCurrentDateFunction_Create(Q, $1.tok, 2); }
  | K_CURRENT_TIMEZONE { $$.ptr = sqlCurrentDateFunction_Create(Q, $1.tok, 3); }
  | K_CURRENT K_TIMEZONE { $$.ptr = sqlCurrentDateFunction_Create(Q, $1.tok, 3); }
  | K_CURRENT_USER { $$.ptr = sqlCurrentUserFunction_Create(Q, $1.tok); }
  | K_CURRENT K_USER { $$.ptr = sqlCurrentUserFunction_Create(Q, $1.tok); }
  | K_USER { $$.ptr = sqlCurrentUserFunction_Create(Q, $1.tok); }
  | K_COUNTER { $$.ptr = sqlCounterFunction_Create(Q, $1.tok, nullptr, 0); }
  | K_COUNTER '(' value_expression ')' { $$.ptr = sqlCounterFunction_Create(Q, $1.tok, F($3), 0); }
  | K_COUNTER '(' value_expression K_ASC ')' { $$.ptr = sqlCounterFunction_Create(Q, $1.tok, F($3), 0); }
  | K_COUNTER '(' value_expression K_DESC ')' { $$.ptr = sqlCounterFunction_Create(Q, $1.tok, F($3), 1); }
  | avg_word '(' opt_quantifier value_expression ')' {
      $$.ptr = sqlAvgFunction_Create(Q, $1.tok, F($4), $3.num);
    }
  | K_MAX '(' opt_quantifier value_expression ')' { $$.ptr = sqlMinMaxFunction_Create(Q, $1.tok, 1, F($4), $3.num); }
  | K_MIN '(' opt_quantifier value_expression ')' { $$.ptr = sqlMinMaxFunction_Create(Q, $1.tok, 0, F($4), $3.num); }
  | K_STDDEV '(' opt_quantifier value_expression ')' {
      $$.ptr = sqlVarianceFunction_Create(Q, $1.tok, F($4), $3.num, 1);
    }
  | variance_word '(' opt_quantifier value_expression ')' {
      $$.ptr = sqlVarianceFunction_Create(Q, $1.tok, F($4), $3.num, 0);
    }
  | K_SUM '(' opt_quantifier value_expression ')' { $$.ptr = sqlSumFunction_Create(Q, $1.tok, F($4), $3.num); }
  | K_COUNT '(' opt_quantifier value_expression ')' { $$.ptr = sqlCountFunction_Create(Q, $1.tok, F($4), $3.num); }
  | K_COUNT '(' '*' ')' { $$.ptr = sqlCountFunction_Create(Q, $1.tok, nullptr, 0); }
  | K_EXTRACT '(' datetime_field K_FROM value_expression ')' {
      $$.ptr = sqlExtractFunction_Create(Q, $1.tok, $3.num, F($5));
    }
  | K_POSITION '(' value_expression K_IN value_expression ')' {
      $$.ptr = sqlPositionFunction_Create(Q, $1.tok, F($3), F($5));
    }
  | K_SUBSTRING '(' value_expression K_FROM value_expression ')' {
      $$.ptr = sqlSubstrFunction_Create(Q, $1.tok, F($3), F($5), nullptr);
    }
  | K_SUBSTRING '(' value_expression K_FROM value_expression K_FOR value_expression ')' {
      $$.ptr = sqlSubstrFunction_Create(Q, $1.tok, F($3), F($5), F($7));
    }
  | K_TRIM '(' value_expression ')' { $$.ptr = sqlTrimFunction_Create(Q, $1.tok, 2, F($3), nullptr); }
  | K_TRIM '(' trim_specification K_FROM value_expression ')' {
      $$.ptr = sqlTrimFunction_Create(Q, $1.tok, $3.num, F($5), nullptr);
    }
  | K_TRIM '(' trim_specification value_expression K_FROM value_expression ')' {
      $$.ptr = sqlTrimFunction_Create(Q, $1.tok, $3.num, F($6), F($4));
    }
  | K_CAST '(' value_expression K_AS data_type ')' {
      $$.ptr = sqlCastFunction_Create(Q, $1.tok, F($3), (SqlValue*)$5.ptr);
    }
  | K_CAST '(' K_NULL K_AS data_type ')' { $$.ptr = sqlCastFunction_Create(Q, $1.tok, nullptr, (SqlValue*)$5.ptr); }
  ;
opt_quantifier: %empty { $$.num = 0; } | set_quantifier;
avg_word: K_AVG | K_MEAN;
variance_word: K_VAR | K_VARIANCE;
datetime_field:
    year_word { $$.num = 5; } | month_word { $$.num = 4; } | day_word { $$.num = 3; }
  | hour_word { $$.num = 2; } | minute_word { $$.num = 1; } | second_word { $$.num = 0; }
  ;
trim_specification: K_LEADING { $$.num = 0; } | K_TRAILING { $$.num = 1; } | K_BOTH { $$.num = 2; };

/* CASE */
case_expression:
    K_CASE value_expression simple_when_list K_END {
      $$.ptr = sqlCaseFunction_Create(Q, $1.tok, F($2), (WhenClause*)$3.ptr, -1, nullptr); NULL_TESTED($$.ptr);
    }
  | K_CASE value_expression simple_when_list K_ELSE result_value K_END {
      $$.ptr = sqlCaseFunction_Create(Q, $1.tok, F($2), (WhenClause*)$3.ptr, $4.tok, F($5)); NULL_TESTED($$.ptr);
    }
  | K_CASE searched_when_list K_END {
      $$.ptr = sqlCaseFunction_Create(Q, $1.tok, nullptr, (WhenClause*)$2.ptr, -1, nullptr); NULL_TESTED($$.ptr);
    }
  | K_CASE searched_when_list K_ELSE result_value K_END {
      $$.ptr = sqlCaseFunction_Create(Q, $1.tok, nullptr, (WhenClause*)$2.ptr, $3.tok, F($4)); NULL_TESTED($$.ptr);
    }
  ;
simple_when_list:
    simple_when_list simple_when { AppendWhenClause(&$$, (WhenClause*)$2.ptr); }
  | simple_when
  ;
searched_when_list:
    searched_when_list searched_when { AppendWhenClause(&$$, (WhenClause*)$2.ptr); }
  | searched_when
  ;
simple_when:
    K_WHEN value_expression K_THEN result_value {
      $$.ptr = sqlQuery_BuildWhenClause(Q, $1.tok, F($2), $3.tok, F($4)); NULL_TESTED($$.ptr);
    }
  ;
searched_when:
    K_WHEN search_condition K_THEN result_value {
      $$.ptr = sqlQuery_BuildWhenClause(Q, $1.tok, F($2), $3.tok, F($4)); NULL_TESTED($$.ptr);
    }
  ;
result_value: value_expression | K_NULL { $$.ptr = nullptr; };

/* Literals */
literal:
    INTEGER_LITERAL { $$ = Literal(parser, $1.tok, SQL_TYPE_INTEGER, 0, 0); if ($$.ptr == nullptr) YYABORT; }
  | DECIMAL_LITERAL {
      $$ = Literal(parser, $1.tok, SQL_TYPE_DECIMAL, sqlLex_Precision(S, $1.tok), sqlLex_Scale(S, $1.tok));
      if ($$.ptr == nullptr) YYABORT;
    }
  | FLOAT_LITERAL { $$ = Literal(parser, $1.tok, SQL_TYPE_DOUBLE, 0, 0); if ($$.ptr == nullptr) YYABORT; }
  | STRING_LITERAL { $$ = StringLiteral(parser, $1.tok); if ($$.ptr == nullptr) YYABORT; }
  | NATIONAL_STRING_LITERAL { $$ = StringLiteral(parser, $1.tok); if ($$.ptr == nullptr) YYABORT; }
  | HEX_STRING_LITERAL { $$ = HexLiteral(parser, $1.tok); if ($$.ptr == nullptr) YYABORT; }
  | K_DATE STRING_LITERAL { $$ = Literal(parser, $2.tok, SQL_TYPE_DATE, 0, 0); if ($$.ptr == nullptr) YYABORT; }
  | K_TIME STRING_LITERAL { $$ = Literal(parser, $2.tok, SQL_TYPE_TIME, 0, 0); if ($$.ptr == nullptr) YYABORT; }
  | K_TIMESTAMP STRING_LITERAL {
      $$ = Literal(parser, $2.tok, SQL_TYPE_TIMESTAMP, 0, 0); if ($$.ptr == nullptr) YYABORT;
    }
  | K_INTERVAL STRING_LITERAL interval_qualifier {
      $$ = IntervalLiteral(parser, $1.tok, $2.tok, -1, $3); if ($$.ptr == nullptr) YYABORT;
    }
  | K_INTERVAL '+' STRING_LITERAL interval_qualifier {
      $$ = IntervalLiteral(parser, $1.tok, $3.tok, -1, $4); if ($$.ptr == nullptr) YYABORT;
    }
  | K_INTERVAL '-' STRING_LITERAL interval_qualifier {
      $$ = IntervalLiteral(parser, $1.tok, $3.tok, $2.tok, $4); if ($$.ptr == nullptr) YYABORT;
    }
  | K_TRUE { $$ = BooleanLiteral(parser, $1.tok, 1); if ($$.ptr == nullptr) YYABORT; }
  | K_FALSE { $$ = BooleanLiteral(parser, $1.tok, 0); if ($$.ptr == nullptr) YYABORT; }
  | ENUM_VALUE_NAME { $$ = EnumLiteral(parser, $1.tok, 0); if ($$.ptr == nullptr) YYABORT; }
  | QUALIFIED_ENUM_LITERAL { $$ = EnumLiteral(parser, $1.tok, 1); if ($$.ptr == nullptr) YYABORT; }
  ;

/* Data types */
data_type: data_type_body { $$ = $1; NULL_TESTED($$.ptr); };
data_type_body:
    char_word { $$ = Type(parser, $1.tok, SQL_TYPE_CHAR, 1, 0); }
  | char_word '(' length_number ')' { $$ = Type(parser, $1.tok, SQL_TYPE_CHAR, $3.num, 0); }
  | K_VARCHAR '(' length_number ')' { $$ = Type(parser, $1.tok, SQL_TYPE_VARCHAR, $3.num, 0); }
  | K_NUMERIC { $$ = Type(parser, $1.tok, SQL_TYPE_NUMERIC, 31, 0); }
  | K_NUMERIC '(' precision_number ')' { $$ = Type(parser, $1.tok, SQL_TYPE_NUMERIC, $3.num, 0); }
  | K_NUMERIC '(' precision_number ',' scale_number ')' {
      $$ = Type(parser, $1.tok, SQL_TYPE_NUMERIC, $3.num, $5.num);
    }
  | decimal_word { $$ = Type(parser, $1.tok, SQL_TYPE_DECIMAL, 31, 0); }
  | decimal_word '(' precision_number ')' { $$ = Type(parser, $1.tok, SQL_TYPE_DECIMAL, $3.num, 0); }
  | decimal_word '(' precision_number ',' scale_number ')' {
      $$ = Type(parser, $1.tok, SQL_TYPE_DECIMAL, $3.num, $5.num);
    }
  | integer_word { $$ = Type(parser, $1.tok, SQL_TYPE_INTEGER, 0, 0); }
  | K_SMALLINT { $$ = Type(parser, $1.tok, SQL_TYPE_SMALLINT, 0, 0); }
  | K_REAL { $$ = Type(parser, $1.tok, SQL_TYPE_REAL, 0, 0); }
  | K_FLOAT { $$ = Type(parser, $1.tok, SQL_TYPE_FLOAT, 0, 0); }
  | K_FLOAT '(' precision_number ')' { $$ = Type(parser, $1.tok, SQL_TYPE_FLOAT, 0, 0); }
  | K_DOUBLE_PRECISION { $$ = Type(parser, $1.tok, SQL_TYPE_DOUBLE, 0, 0); }
  | K_DOUBLE { $$ = Type(parser, $1.tok, SQL_TYPE_DOUBLE, 0, 0); }
  | K_DOUBLE K_PRECISION { $$ = Type(parser, $1.tok, SQL_TYPE_DOUBLE, 0, 0); }
  | K_DATE { $$ = Type(parser, $1.tok, SQL_TYPE_DATE, 0, 0); }
  | K_TIME { $$ = Type(parser, $1.tok, SQL_TYPE_TIME, 0, 0); }
  | K_TIMESTAMP { $$ = Type(parser, $1.tok, SQL_TYPE_TIMESTAMP, 0, 0); }
  | K_INTERVAL interval_qualifier { $$ = $2; $$.tok = $1.tok; }
  | K_BOOLEAN { $$ = Type(parser, $1.tok, SQL_TYPE_BOOLEAN, 0, 0); }
  | ENUM_TYPE_NAME {
      $$.tok = $1.tok;
      $$.ptr = EnumTypeValue(parser, $1.tok);
      if ($$.ptr == nullptr) YYABORT;
    }
  ;
char_word: K_CHAR | K_CHARACTER;
decimal_word: K_DEC | K_DECIMAL;
integer_word: K_INT | K_INTEGER;
precision_number: INTEGER_LITERAL { $$.num = Number(parser, $1.tok); };
scale_number: INTEGER_LITERAL { $$.num = Number(parser, $1.tok); };
length_number: INTEGER_LITERAL { $$.num = Number(parser, $1.tok); };

/* Interval qualifiers */
interval_qualifier: interval_qualifier_body { $$ = $1; NULL_TESTED($$.ptr); };
interval_qualifier_body:
    year_word leading_precision { $$ = Interval(parser, $1.tok, SQL_IQ_YEAR, $2.num, 6); }
  | year_word leading_precision K_TO month_word { $$ = Interval(parser, $1.tok, SQL_IQ_YEAR_TO_MONTH, $2.num, 6); }
  | month_word leading_precision { $$ = Interval(parser, $1.tok, SQL_IQ_MONTH, $2.num, 6); }
  | day_word leading_precision { $$ = Interval(parser, $1.tok, SQL_IQ_DAY, $2.num, 6); }
  | day_word leading_precision K_TO hour_word { $$ = Interval(parser, $1.tok, SQL_IQ_DAY_TO_HOUR, $2.num, 6); }
  | day_word leading_precision K_TO minute_word {
      $$ = Interval(parser, $1.tok, SQL_IQ_DAY_TO_MINUTE, $2.num, 6);
    }
  | day_word leading_precision K_TO second_word seconds_precision {
      $$ = Interval(parser, $1.tok, SQL_IQ_DAY_TO_SECOND, $2.num, $5.num);
    }
  | hour_word leading_precision { $$ = Interval(parser, $1.tok, SQL_IQ_HOUR, $2.num, 6); }
  | hour_word leading_precision K_TO minute_word {
      $$ = Interval(parser, $1.tok, SQL_IQ_HOUR_TO_MINUTE, $2.num, 6);
    }
  | hour_word leading_precision K_TO second_word seconds_precision {
      $$ = Interval(parser, $1.tok, SQL_IQ_HOUR_TO_SECOND, $2.num, $5.num);
    }
  | minute_word leading_precision { $$ = Interval(parser, $1.tok, SQL_IQ_MINUTE, $2.num, 6); }
  | minute_word leading_precision K_TO second_word seconds_precision {
      $$ = Interval(parser, $1.tok, SQL_IQ_MINUTE_TO_SECOND, $2.num, $5.num);
    }
  | second_word leading_precision { $$ = Interval(parser, $1.tok, SQL_IQ_SECOND, $2.num, 6); }
  | second_word '(' precision_number ',' precision_number ')' {
      $$ = Interval(parser, $1.tok, SQL_IQ_SECOND, $3.num, $5.num);
    }
  ;
leading_precision: '(' precision_number ')' { $$.num = $2.num; } | %empty { $$.num = 9; };
seconds_precision: '(' precision_number ')' { $$.num = $2.num; } | %empty { $$.num = 6; };
year_word: K_YEAR | K_YEARS;
month_word: K_MONTH | K_MONTHS;
day_word: K_DAY | K_DAYS;
hour_word: K_HOUR | K_HOURS;
minute_word: K_MINUTE | K_MINUTES;
second_word: K_SECOND | K_SECONDS;


keyword_alias:
    K_BY { $$.tok = $1.tok; }
  | K_IN { $$.tok = $1.tok; }
  | K_IS { $$.tok = $1.tok; }
  | K_OR { $$.tok = $1.tok; }
  | K_ALL { $$.tok = $1.tok; }
  | K_AND { $$.tok = $1.tok; }
  | K_ANY { $$.tok = $1.tok; }
  | K_ASC { $$.tok = $1.tok; }
  | K_AVG { $$.tok = $1.tok; }
  | K_DEC { $$.tok = $1.tok; }
  | K_END { $$.tok = $1.tok; }
  | K_FOR { $$.tok = $1.tok; }
  | K_INT { $$.tok = $1.tok; }
  | K_MAX { $$.tok = $1.tok; }
  | K_MIN { $$.tok = $1.tok; }
  | K_NOT { $$.tok = $1.tok; }
  | K_OPT { $$.tok = $1.tok; }
  | K_SUM { $$.tok = $1.tok; }
  | K_VAR { $$.tok = $1.tok; }
  | K_BOTH { $$.tok = $1.tok; }
  | K_CASE { $$.tok = $1.tok; }
  | K_CAST { $$.tok = $1.tok; }
  | K_CHAR { $$.tok = $1.tok; }
  | K_DATE { $$.tok = $1.tok; }
  | K_DESC { $$.tok = $1.tok; }
  | K_ELSE { $$.tok = $1.tok; }
  | K_LIKE { $$.tok = $1.tok; }
  | K_MEAN { $$.tok = $1.tok; }
  | K_NULL { $$.tok = $1.tok; }
  | K_REAL { $$.tok = $1.tok; }
  | K_SOME { $$.tok = $1.tok; }
  | K_THEN { $$.tok = $1.tok; }
  | K_TIME { $$.tok = $1.tok; }
  | K_TRIM { $$.tok = $1.tok; }
  | K_TRUE { $$.tok = $1.tok; }
  | K_USER { $$.tok = $1.tok; }
  | K_WHEN { $$.tok = $1.tok; }
  | K_COUNT { $$.tok = $1.tok; }
  | K_FALSE { $$.tok = $1.tok; }
  | K_FLOAT { $$.tok = $1.tok; }
  | K_GROUP { $$.tok = $1.tok; }
  | K_NOOPT { $$.tok = $1.tok; }
  | K_ORDER { $$.tok = $1.tok; }
  | K_WHERE { $$.tok = $1.tok; }
  | K_DOUBLE { $$.tok = $1.tok; }
  | K_ESCAPE { $$.tok = $1.tok; }
  | K_EXISTS { $$.tok = $1.tok; }
  | K_HAVING { $$.tok = $1.tok; }
  | K_SELECT { $$.tok = $1.tok; }
  | K_STDDEV { $$.tok = $1.tok; }
  | K_BETWEEN { $$.tok = $1.tok; }
  | K_BOOLEAN { $$.tok = $1.tok; }
  | K_COUNTER { $$.tok = $1.tok; }
  | K_CURRENT { $$.tok = $1.tok; }
  | K_DECIMAL { $$.tok = $1.tok; }
  | K_EXTRACT { $$.tok = $1.tok; }
  | K_INTEGER { $$.tok = $1.tok; }
  | K_LEADING { $$.tok = $1.tok; }
  | K_NUMERIC { $$.tok = $1.tok; }
  | K_VARCHAR { $$.tok = $1.tok; }
  | K_DISTINCT { $$.tok = $1.tok; }
  | K_INTERVAL { $$.tok = $1.tok; }
  | K_OPTIMIZE { $$.tok = $1.tok; }
  | K_POSITION { $$.tok = $1.tok; }
  | K_SMALLINT { $$.tok = $1.tok; }
  | K_TIMEZONE { $$.tok = $1.tok; }
  | K_TRAILING { $$.tok = $1.tok; }
  | K_VARIANCE { $$.tok = $1.tok; }
  | K_CHARACTER { $$.tok = $1.tok; }
  | K_PRECISION { $$.tok = $1.tok; }
  | K_SUBSTRING { $$.tok = $1.tok; }
  | K_TIMESTAMP { $$.tok = $1.tok; }
  | K_CURRENT_DATE { $$.tok = $1.tok; }
  | K_CURRENT_TIME { $$.tok = $1.tok; }
  | K_CURRENT_TIMESTAMP { $$.tok = $1.tok; }
  | K_CURRENT_TIMEZONE { $$.tok = $1.tok; }
  | K_CURRENT_USER { $$.tok = $1.tok; }
  | K_DOUBLE_PRECISION { $$.tok = $1.tok; }
  | K_NOOPTIMIZE { $$.tok = $1.tok; }
  ;

%%

namespace sql::parse {

const KeyWordToken kKeyWordTokens[] = {
    {"AS", K_AS},
    {"BY", K_BY},
    {"IN", K_IN},
    {"IS", K_IS},
    {"OR", K_OR},
    {"TO", K_TO},
    {"ALL", K_ALL},
    {"AND", K_AND},
    {"ANY", K_ANY},
    {"ASC", K_ASC},
    {"AVG", K_AVG},
    {"DAY", K_DAY},
    {"DEC", K_DEC},
    {"END", K_END},
    {"FOR", K_FOR},
    {"INT", K_INT},
    {"MAX", K_MAX},
    {"MIN", K_MIN},
    {"NOT", K_NOT},
    {"OPT", K_OPT},
    {"SUM", K_SUM},
    {"VAR", K_VAR},
    {"BOTH", K_BOTH},
    {"CASE", K_CASE},
    {"CAST", K_CAST},
    {"CHAR", K_CHAR},
    {"DATE", K_DATE},
    {"DAYS", K_DAYS},
    {"DESC", K_DESC},
    {"ELSE", K_ELSE},
    {"FROM", K_FROM},
    {"HOUR", K_HOUR},
    {"LIKE", K_LIKE},
    {"MEAN", K_MEAN},
    {"NULL", K_NULL},
    {"REAL", K_REAL},
    {"SOME", K_SOME},
    {"THEN", K_THEN},
    {"TIME", K_TIME},
    {"TRIM", K_TRIM},
    {"TRUE", K_TRUE},
    {"USER", K_USER},
    {"WHEN", K_WHEN},
    {"YEAR", K_YEAR},
    {"COUNT", K_COUNT},
    {"FALSE", K_FALSE},
    {"FLOAT", K_FLOAT},
    {"GROUP", K_GROUP},
    {"HOURS", K_HOURS},
    {"MONTH", K_MONTH},
    {"NOOPT", K_NOOPT},
    {"ORDER", K_ORDER},
    {"WHERE", K_WHERE},
    {"YEARS", K_YEARS},
    {"CONCAT", K_CONCAT},
    {"DOUBLE", K_DOUBLE},
    {"ESCAPE", K_ESCAPE},
    {"EXISTS", K_EXISTS},
    {"HAVING", K_HAVING},
    {"MINUTE", K_MINUTE},
    {"MONTHS", K_MONTHS},
    {"SECOND", K_SECOND},
    {"SELECT", K_SELECT},
    {"STDDEV", K_STDDEV},
    {"BETWEEN", K_BETWEEN},
    {"BOOLEAN", K_BOOLEAN},
    {"COUNTER", K_COUNTER},
    {"CURRENT", K_CURRENT},
    {"DECIMAL", K_DECIMAL},
    {"EXTRACT", K_EXTRACT},
    {"INTEGER", K_INTEGER},
    {"LEADING", K_LEADING},
    {"MINUTES", K_MINUTES},
    {"NUMERIC", K_NUMERIC},
    {"SECONDS", K_SECONDS},
    {"VARCHAR", K_VARCHAR},
    {"DISTINCT", K_DISTINCT},
    {"INTERVAL", K_INTERVAL},
    {"OPTIMIZE", K_OPTIMIZE},
    {"POSITION", K_POSITION},
    {"SMALLINT", K_SMALLINT},
    {"TIMEZONE", K_TIMEZONE},
    {"TRAILING", K_TRAILING},
    {"VARIANCE", K_VARIANCE},
    {"CHARACTER", K_CHARACTER},
    {"PRECISION", K_PRECISION},
    {"SUBSTRING", K_SUBSTRING},
    {"TIMESTAMP", K_TIMESTAMP},
    {"CURRENT_DATE", K_CURRENT_DATE},
    {"CURRENT_TIME", K_CURRENT_TIME},
    {"CURRENT_TIMESTAMP", K_CURRENT_TIMESTAMP},
    {"CURRENT_TIMEZONE", K_CURRENT_TIMEZONE},
    {"CURRENT_USER", K_CURRENT_USER},
    {"DOUBLE_PRECISION", K_DOUBLE_PRECISION},
    {"NOOPTIMIZE", K_NOOPTIMIZE}
};
const int kKeyWordTokenCount = sizeof kKeyWordTokens / sizeof kKeyWordTokens[0];

const int kScannerTokens[30] = {
    SQLYYEOF, IDENTIFIER, IDENTIFIER, QUALIFIED_NAME_2, QUALIFIED_NAME_3, QUALIFIED_STAR_1, QUALIFIED_STAR_2,
    STRING_LITERAL, NATIONAL_STRING_LITERAL, HEX_STRING_LITERAL, INTEGER_LITERAL, DECIMAL_LITERAL,
    FLOAT_LITERAL, QUALIFIED_ENUM_LITERAL, '+', '-', '*', '/', '%', OP_POWER, OP_CONCAT, '=', OP_NE, '<', '>',
    OP_LE, OP_GE, ',', '(', ')',
};

const int kEnumTypeToken = ENUM_TYPE_NAME;
const int kEnumValueToken = ENUM_VALUE_NAME;
const int kIdentifierToken = IDENTIFIER;

int Parse(SqlParser* parser) { return sqlyyparse(parser); }

}  // namespace sql::parse
