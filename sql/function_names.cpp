// The scalar functions called by name, NAME(argument, ...): the table of
// names with their argument counts, grouped by the length of the name, and
// the builder of each, which turns the arguments into an expression node.
#include <cstring>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_lex_int.h"

namespace {

using Builder = SqlFunction* (*)(SqlFunctionBuild* build, int variant);

// Turns a parsed call into an expression node by looking its name up in static tables. An entry
// gives a name's argument limits, its builder and a variant number that lets one builder serve
// several names. sqlParser_BuildFunction finds the entry, copies the argument list into the slots,
// checks the count, sets unused optional slots to null and then calls the builder. The builders do
// no checks of their own, so they depend on that order. Problems found on the way are logged to
// the query and give a null node.
struct FunctionName {
  const char* name;  // upper case; null ends a list
  // Both limits are inclusive. A builder may read slots up to greatest - 1, so raising the index
  // it reads means raising this limit in its entries as well.
  int16_t least;
  int16_t greatest;
  Builder build;
  // Handed to the builder unchanged, and its meaning depends on the builder: an operator for
  // Build_Math, a CastTarget for Build_Cast, a date field for Build_Extract.
  int32_t variant;
};

SqlQuery* Q(SqlFunctionBuild* b) { return b->query; }
int T(SqlFunctionBuild* b) { return b->nameToken; }
// No check against count: an index past the given arguments yields the null set by
// sqlParser_BuildFunction, as long as it is below the entry's greatest.
SqlFunction* A(SqlFunctionBuild* b, int i) { return b->slots[i]; }

SqlFunction* Build_Math(SqlFunctionBuild* b, int op) {
  return sqlMathFunction_Create(Q(b), T(b), op, A(b, 0), A(b, 1));
}
SqlFunction* Build_ABS(SqlFunctionBuild* b, int) { return sqlAbsFunction_Create(Q(b), T(b), A(b, 0)); }
SqlFunction* Build_Length(SqlFunctionBuild* b, int variant) {
  return sqlLengthFunction_Create(Q(b), T(b), variant, A(b, 0));
}
SqlFunction* Build_MathUtil1(SqlFunctionBuild* b, int function) {
  return sqlMathUtil1Function_Create(Q(b), T(b), function, A(b, 0));
}
SqlFunction* Build_POWER(SqlFunctionBuild* b, int) { return sqlPowerFunction_Create(Q(b), T(b), A(b, 0), A(b, 1)); }
SqlFunction* Build_SIGN(SqlFunctionBuild* b, int) { return sqlSignFunction_Create(Q(b), T(b), A(b, 0)); }
// POSSTR(source, search) is POSITION(search IN source).
SqlFunction* Build_POSSTR(SqlFunctionBuild* b, int) { return sqlPositionFunction_Create(Q(b), T(b), A(b, 1), A(b, 0)); }

// The types of the one-type conversions.
enum CastTarget { kToBoolean, kToDate, kToTime, kToTimestamp, kToInteger, kToSmallInt, kToDouble };

SqlValue* Descriptor(SqlQuery* query, int target) {
  switch (target) {
    case kToBoolean: return sqlBooleanValue_Create(query);
    case kToDate: return sqlDateValue_Create(query);
    case kToTime: return sqlTimeValue_Create(query);
    case kToTimestamp: return sqlTimestampValue_Create(query);
    case kToInteger: return sqlIntegerValue_Create(query);
    case kToSmallInt: return sqlSmallIntValue_Create(query);
    // Reached by kToDouble, so REAL, FLOAT, DOUBLE and DOUBLE_PRECISION produce the same type.
    default: return sqlFloatValue_Create(query, 2);
  }
}

SqlFunction* Build_Cast(SqlFunctionBuild* b, int target) {
  SqlValue* descriptor = Descriptor(Q(b), target);
  // A missing descriptor ends as a null node, which sqlParser_BuildFunction reports as lack of
  // memory.
  return descriptor != nullptr ? sqlCastFunction_Create(Q(b), T(b), A(b, 0), descriptor) : nullptr;
}
SqlFunction* Build_TIMESTAMP(SqlFunctionBuild* b, int) {
  // With one argument this is a plain conversion like DATE or TIME; the two-argument form has a
  // node of its own.
  if (b->count == 1) return Build_Cast(b, kToTimestamp);
  return sqlTimestampFunction_Create(Q(b), T(b), A(b, 0), A(b, 1));
}
SqlFunction* Build_Char(SqlFunctionBuild* b, int form) {
  // The second argument is optional in the table, so CHAR(x) passes null for it.
  return sqlCharFunction_Create(Q(b), T(b), form, A(b, 0), A(b, 1));
}
SqlFunction* Build_Decimal(SqlFunctionBuild* b, int kind) {
  // DEC and DECIMAL pass kind 0 and NUMERIC passes 1. The second and third arguments are null when
  // left out.
  return sqlDecimalFunction_Create(Q(b), T(b), kind, A(b, 0), A(b, 1), A(b, 2));
}
SqlFunction* Build_FORMATDATETIME(SqlFunctionBuild* b, int) {
  return sqlFormatDateTimeFunction_Create(Q(b), T(b), A(b, 0), A(b, 1));
}

SqlFunction* Build_CONCAT(SqlFunctionBuild* b, int) { return sqlConcatFunction_Create(Q(b), T(b), A(b, 0), A(b, 1)); }
SqlFunction* Build_Fold(SqlFunctionBuild* b, int upper) { return sqlFoldFunction_Create(Q(b), T(b), upper, A(b, 0)); }
SqlFunction* Build_Trim(SqlFunctionBuild* b, int mode) {
  // LTRIM comes with mode 0 and RTRIM with mode 1. The call syntax has no place for a further
  // operand, so the last parameter is null.
  return sqlTrimFunction_Create(Q(b), T(b), mode, A(b, 0), nullptr);
}
SqlFunction* Build_HEX(SqlFunctionBuild* b, int) { return sqlHexFunction_Create(Q(b), T(b), A(b, 0)); }
SqlFunction* Build_Justify(SqlFunctionBuild* b, int side) {
  // Serves LEFT with side 0 and RIGHT with side 1. Unlike in most builders here, the variant goes
  // last in the call, after the arguments.
  return sqlJustifyFunction_Create(Q(b), T(b), A(b, 0), A(b, 1), A(b, 2), side);
}
SqlFunction* Build_SUBSTR(SqlFunctionBuild* b, int) {
  return sqlSubstrFunction_Create(Q(b), T(b), A(b, 0), A(b, 1), A(b, 2));
}

SqlFunction* Build_DateUtil(SqlFunctionBuild* b, int code) {
  return sqlDateUtilFunction_Create(Q(b), T(b), code, A(b, 0));
}
SqlFunction* Build_Extract(SqlFunctionBuild* b, int field) {
  return sqlExtractFunction_Create(Q(b), T(b), field, A(b, 0));
}

// Passes the argument list itself and not the slots, because the number of arguments varies. The
// slots are still filled beforehand, which is what enforces the upper limit.
SqlFunction* Build_COALESCE(SqlFunctionBuild* b, int) { return sqlCoalesceFunction_Create(Q(b), T(b), b->args); }
SqlFunction* Build_NULLIF(SqlFunctionBuild* b, int) { return sqlNullIfFunction_Create(Q(b), T(b), A(b, 0), A(b, 1)); }

// Operator symbols are entered as names, so they go through the same lookup and count check as ADD
// or MOD. With a minimum of two, a one-argument call of "-" is refused as having too few
// arguments.
const FunctionName kNames1[] = {
    {"+", 2, 2, Build_Math, SQL_MATH_ADD},       {"-", 2, 2, Build_Math, SQL_MATH_SUBTRACT},
    {"*", 2, 2, Build_Math, SQL_MATH_MULTIPLY},  {"/", 2, 2, Build_Math, SQL_MATH_DIVIDE},
    {"%", 2, 2, Build_Math, SQL_MATH_REMAINDER}, {nullptr, 0, 0, nullptr, 0},
};
// No name has two letters, but the list must exist to keep the later lists at their index, and it
// needs its null entry to end the search.
const FunctionName kNames2[] = {{nullptr, 0, 0, nullptr, 0}};
// An entry must stand in the list that matches the length of its name, or Lookup will not find it.
// Order within a list does not affect the result, since the names differ.
const FunctionName kNames3[] = {
    {"ABS", 1, 1, Build_ABS, 0},
    {"ADD", 2, 2, Build_Math, SQL_MATH_ADD},
    {"DAY", 1, 1, Build_Extract, SQL_DT_DAY},
    {"DEC", 1, 3, Build_Decimal, 0},
    {"EXP", 1, 1, Build_MathUtil1, 1},
    {"HEX", 1, 1, Build_HEX, 0},
    {"INT", 1, 1, Build_Cast, kToInteger},
    {"LOG", 1, 1, Build_MathUtil1, 2},
    {"MOD", 2, 2, Build_Math, SQL_MATH_REMAINDER},
    {nullptr, 0, 0, nullptr, 0},
};
const FunctionName kNames4[] = {
    {"CHAR", 1, 2, Build_Char, 0},
    {"DATE", 1, 1, Build_Cast, kToDate},
    {"DAYS", 1, 1, Build_DateUtil, 1},
    {"HOUR", 1, 1, Build_Extract, SQL_DT_HOUR},
    {"LEFT", 2, 3, Build_Justify, 0},
    {"REAL", 1, 1, Build_Cast, kToDouble},
    {"SIGN", 1, 1, Build_SIGN, 0},
    {"SQRT", 1, 1, Build_MathUtil1, 0},
    {"TIME", 1, 1, Build_Cast, kToTime},
    {"WEEK", 1, 1, Build_DateUtil, 8},
    {"YEAR", 1, 1, Build_Extract, SQL_DT_YEAR},
    {nullptr, 0, 0, nullptr, 0},
};
const FunctionName kNames5[] = {
    {"FLOAT", 1, 1, Build_Cast, kToDouble}, {"LCASE", 1, 1, Build_Fold, 0},
    {"LOG10", 1, 1, Build_MathUtil1, 3},    {"LOWER", 1, 1, Build_Fold, 0},
    {"LTRIM", 1, 1, Build_Trim, 0},         {"MONTH", 1, 1, Build_Extract, SQL_DT_MONTH},
    {"POWER", 2, 2, Build_POWER, 0},        {"RIGHT", 2, 3, Build_Justify, 1},
    {"RTRIM", 1, 1, Build_Trim, 1},         {"UCASE", 1, 1, Build_Fold, 1},
    {"UPPER", 1, 1, Build_Fold, 1},         {nullptr, 0, 0, nullptr, 0},
};
const FunctionName kNames6[] = {
    {"ABSVAL", 1, 1, Build_ABS, 0},
    {"CONCAT", 2, 2, Build_CONCAT, 0},
    {"DIVIDE", 2, 2, Build_Math, SQL_MATH_DIVIDE},
    {"DOUBLE", 1, 1, Build_Cast, kToDouble},
    {"LENGTH", 1, 1, Build_Length, 0},
    {"MINUTE", 1, 1, Build_Extract, SQL_DT_MINUTE},
    {"NULLIF", 2, 2, Build_NULLIF, 0},
    {"POSSTR", 2, 2, Build_POSSTR, 0},
    {"SECOND", 1, 1, Build_Extract, SQL_DT_SECOND},
    {"SUBSTR", 2, 3, Build_SUBSTR, 0},
    {nullptr, 0, 0, nullptr, 0},
};
const FunctionName kNames7[] = {
    {"BOOLEAN", 1, 1, Build_Cast, kToBoolean},
    {"DAYNAME", 1, 1, Build_DateUtil, 0},
    {"DECIMAL", 1, 3, Build_Decimal, 0},
    {"INTEGER", 1, 1, Build_Cast, kToInteger},
    {"MODULUS", 2, 2, Build_Math, SQL_MATH_REMAINDER},
    {"NUMERIC", 1, 3, Build_Decimal, 1},
    {"QUARTER", 1, 1, Build_DateUtil, 7},
    {"VARCHAR", 1, 2, Build_Char, 1},
    {nullptr, 0, 0, nullptr, 0},
};
// COALESCE has no limit of its own beyond the number of slots, and a single argument is accepted.
const FunctionName kNames8[] = {
    {"COALESCE", 1, SQL_FUNCTION_MAX_ARGS, Build_COALESCE, 0},
    {"MULTIPLY", 2, 2, Build_Math, SQL_MATH_MULTIPLY},
    {"SMALLINT", 1, 1, Build_Cast, kToSmallInt},
    {"SUBTRACT", 2, 2, Build_Math, SQL_MATH_SUBTRACT},
    {nullptr, 0, 0, nullptr, 0},
};
const FunctionName kNames9[] = {
    {"DAYOFWEEK", 1, 1, Build_DateUtil, 2},
    {"DAYOFYEAR", 1, 1, Build_DateUtil, 3},
    {"MONTHNAME", 1, 1, Build_DateUtil, 6},
    {"TIMESTAMP", 1, 2, Build_TIMESTAMP, 0},
    {nullptr, 0, 0, nullptr, 0},
};
// Holds names of ten characters or more in mixed lengths, from BIT_LENGTH with 10 to
// CHARACTER_LENGTH and DOUBLE_PRECISION with 16.
const FunctionName kNamesLong[] = {
    {"BIT_LENGTH", 1, 1, Build_Length, 3},
    {"CHAR_LENGTH", 1, 1, Build_Length, 1},
    {"CHARACTER_LENGTH", 1, 1, Build_Length, 1},
    {"DAYSINMONTH", 1, 1, Build_DateUtil, 4},
    {"DAYSINYEAR", 1, 1, Build_DateUtil, 5},
    {"DOUBLE_PRECISION", 1, 1, Build_Cast, kToDouble},
    {"FORMATDATETIME", 2, 2, Build_FORMATDATETIME, 0},
    {"OCTET_LENGTH", 1, 1, Build_Length, 2},
    {nullptr, 0, 0, nullptr, 0},
};

// The list of names of each length from 1 to 9; longer names are in the
// last list.
const FunctionName* const kNamesByLength[10] = {kNames1, kNames2, kNames3, kNames4, kNames5,
                                                kNames6, kNames7, kNames8, kNames9, kNamesLong};

// The length picks the list: SUBSTR has 6 letters and searches index 5, while OCTET_LENGTH has 12
// and searches index 9. The comparison is exact, so the name must already be in upper case. An
// empty name is turned away first, because length - 1 would wrap round to a huge index.
const FunctionName* Lookup(const char* name) {
  size_t length = std::strlen(name);
  if (length == 0) return nullptr;
  for (const FunctionName* entry = kNamesByLength[length < 10 ? length - 1 : 9]; entry->name != nullptr; ++entry)
    if (std::strcmp(entry->name, name) == 0) return entry;
  return nullptr;
}

}  // namespace

SqlFunction* sqlParser_BuildFunction(SqlFunctionBuild* build, int nameToken, FuncArg* args) {
  SqlQuery* query = build->query;
  const char* name = sqlLex_CharPtr(query->scanner, nameToken);
  // A token without text becomes the empty name, which Lookup rejects, so it is reported as an
  // unknown function.
  if (name == nullptr) name = "";
  const FunctionName* entry = Lookup(name);
  if (entry == nullptr) {
    sqlQuery_LogIdError(query, SQL_ERR_UNKNOWN_FUNCTION_REFERENCE, nameToken, name);
    return nullptr;
  }
  build->nameToken = nameToken;
  build->args = args;
  build->count = 0;
  for (FuncArg* a = args; a != nullptr; a = a->next) {
    // Tested before the store, so exactly SQL_FUNCTION_MAX_ARGS arguments fit and one more is an
    // error instead of a write past the limit.
    if (build->count == SQL_FUNCTION_MAX_ARGS) {
      sqlQuery_LogIdError(query, SQL_ERR_TOO_MANY_ARGUMENTS, nameToken, name);
      return nullptr;
    }
    build->slots[build->count++] = a->expression;
  }
  // SUBSTR allows 2 to 3 arguments: one is reported as too few and four as too many.
  if (build->count < entry->least || build->count > entry->greatest) {
    sqlQuery_LogIdError(query, build->count < entry->least ? SQL_ERR_TOO_FEW_ARGUMENTS : SQL_ERR_TOO_MANY_ARGUMENTS,
                        nameToken, name);
    return nullptr;
  }
  // The slots belong to the caller's build record and may hold anything beyond count. For SUBSTR
  // with two arguments this sets slots[2] to null, which is how the builder passes on that the
  // third was left out.
  for (int i = build->count; i < entry->greatest; ++i) build->slots[i] = nullptr;
  SqlFunction* node = entry->build(build, entry->variant);
  // Whatever the cause, a null from a builder is logged as lack of memory.
  if (node == nullptr) sqlQuery_LogNoMemory(query, nameToken);
  return node;
}
