// Cast and conversion functions: CAST and the one-type conversions built on
// it, CHAR and VARCHAR with a width, DECIMAL and NUMERIC with a precision
// and scale, the two-argument TIMESTAMP and FORMATDATETIME. The conversion
// is the target value's Assign.
#include <cstring>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"

// source comparison class x 10 + target comparison class; class 9 is no
// type's.
const int32_t sqlValue_LegalCastTable[100] = {
    // BOOLEAN, numeric, CHAR, DATE, TIME, TIMESTAMP, year-month, day-time, enumerated, -
    1, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // BOOLEAN
    0, 1, 1, 1, 0, 0, 1, 1, 1, 0,  // numeric
    1, 1, 1, 1, 1, 1, 1, 1, 1, 0,  // CHAR
    0, 1, 1, 1, 0, 1, 0, 0, 0, 0,  // DATE
    0, 0, 1, 0, 1, 1, 0, 0, 0, 0,  // TIME
    0, 0, 1, 1, 1, 1, 0, 0, 0, 0,  // TIMESTAMP
    0, 1, 1, 0, 0, 0, 1, 0, 0, 0,  // INTERVAL year-month
    0, 1, 1, 0, 0, 0, 0, 1, 0, 0,  // INTERVAL day-time
    0, 1, 1, 0, 0, 0, 0, 0, 1, 0,  // enumerated
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

using sql::FoldConstant;
using sql::OperandEnds;
using sql::PrepareOperand;
using sql::SetResult;

namespace {

bool Legal(int source, int target) {
  // The range test comes first because classes index the table directly. DATE is class 3: to TIME
  // (4) it reads entry 34, a 0, and to TIMESTAMP (5) entry 35, a 1.
  return source >= 0 && source < 10 && target >= 0 && target < 10 && sqlValue_LegalCastTable[source * 10 + target];
}

// An interval has one field when its high and low fields agree, as in INTERVAL DAY; DAY TO HOUR
// has two.
bool OneField(SqlValue* interval) { return sqlValue_GetHighDtField(interval) == sqlValue_GetLowDtField(interval); }

// The conversion of `operand`'s class into `target`'s is permitted (-315),
// and a number meets an interval only of one field (-332, -331): 0 or -1.
int CheckConversion(SqlFunction* node, SqlFunction* operand, SqlValue* target) {
  SqlValue* source = operand->result;
  if (!Legal(source->comparisonClass, target->comparisonClass)) {
    sqlQuery_LogIncompatError(node->query, node->sourceToken, source, target);
    return -1;
  }
  // A plain number can't say how it would be spread over several fields, so 5 may become an
  // INTERVAL DAY but not an INTERVAL DAY TO HOUR. The next test applies the same rule in the other
  // direction.
  if (sql::IsNumeric(source) && sql::IsInterval(target) && !OneField(target)) {
    sqlQuery_LogError(node->query, SQL_ERR_CAST_NUMBER_TO_COMPLEX_INTVL, node->sourceToken);
    return -1;
  }
  if (sql::IsInterval(source) && sql::IsNumeric(target) && !OneField(source)) {
    sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_SIMPLE_INTERVAL_EXPR, operand->sourceToken, source);
    return -1;
  }
  return 0;
}

// A width, precision or scale argument: a constant, non-null INTEGER (-333).
int ConstantInteger(SqlFunction* argument, SqlScope* scope, int inside, int grouped, int32_t* number) {
  // The argument is prepared before its flags are read, since its result and type are examined
  // right after. On failure *number keeps its old value.
  if (PrepareOperand(argument, scope, inside, grouped) != 0) return -1;
  SqlValue* v = argument->result;
  // Only the INTEGER class passes; a constant of another numeric class, SMALLINT included, is
  // refused as well.
  if (!argument->constantFlag || v->typeClass != SQL_CLASS_INTEGER || v->nullFlag) {
    sqlQuery_LogError(argument->query, SQL_ERR_INTEGER_CONSTANT_REQUIRED, argument->sourceToken);
    return -1;
  }
  *number = v->vector->GetInteger(v);
  return 0;
}

// The operand assigned into the result: a negative answer fails (-401), a
// positive one is the warning 1, unless `strict` makes it fail too.
int AssignOperand(SqlFunction* node, bool strict) {
  SqlFunction* operand = node->part.convert.operand;
  // CAST may have no operand. Its Prepare has already set the result to null, so there is nothing
  // to assign.
  if (operand == nullptr) return 0;
  int rc;
  // When OperandEnds answers true, rc is already the final answer and the assignment is skipped.
  if (OperandEnds(node, operand, &rc)) return rc;
  rc = node->result->vector->Assign(node->result, operand->result);
  if (rc == 0) return 0;
  // Under `strict` the code logged is -1 rather than the positive one, so the message matches the
  // failure that is returned.
  sqlQuery_LogAssignError(node->query, strict ? -1 : rc, node->sourceToken, operand->result, node->result);
  return rc < 0 || strict ? -1 : 0;
}

// ---------------------------------------------------------------------------
// CAST
// ---------------------------------------------------------------------------

int CastFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlFunction* operand = node->part.convert.operand;
  // The node's own cost of 2 is set before the early return, so a CAST without an operand has a
  // complexity too; the operand's share is added once it is prepared.
  node->complexity = 2;
  if (operand == nullptr) {
    node->result->vector->SetNull(node->result);
    return 0;
  }
  // The conversion check needs the operand's result type, so it runs only after PrepareOperand has
  // succeeded. The target type is already in node->result, put there by sqlCastFunction_Create.
  if (PrepareOperand(operand, scope, inside, grouped) != 0 || CheckConversion(node, operand, node->result) != 0)
    return -1;
  node->complexity += operand->complexity;
  // Folding comes last, once operand and conversion have been accepted, because a constant node
  // may be evaluated here.
  return FoldConstant(node);
}

int CastFunction_Evaluate(SqlFunction* node) { return AssignOperand(node, false); }

// ---------------------------------------------------------------------------
// CHAR and VARCHAR
// ---------------------------------------------------------------------------

int CharFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlConvertPart& p = node->part.convert;
  // CheckConversion isn't called here: the CHAR column of the cast table holds 1 for each of the
  // nine type classes.
  if (PrepareOperand(p.operand, scope, inside, grouped) != 0) return -1;
  int32_t width = 0;
  if (p.second != nullptr) {
    if (ConstantInteger(p.second, scope, inside, grouped, &width) != 0) return -1;
  } else {
    // Without a width argument the result takes the character width of the operand's type.
    width = sqlValue_GetCharWidth(p.operand->result);
  }
  return sql::PrepareDone(node, sqlCharValue_Create(node->query, width, p.form), p.operand->complexity + 2);
}

// ---------------------------------------------------------------------------
// DECIMAL and NUMERIC
// ---------------------------------------------------------------------------

int DefaultPrecision(SqlValue* v) {
  // The precision used when the call gives none. Exact numbers keep their own, and an interval
  // adds its leading and seconds precision, so 2 and 6 give 8. Other classes, text and FLOAT among
  // them, get 31.
  switch (v->typeClass) {
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER:
    case SQL_CLASS_DECIMAL: return v->vector->GetDecimalPrecision(v);
    case SQL_CLASS_INTERVAL: return sqlValue_GetLeadingFieldPrecision(v) + sqlValue_GetSecondsPrecision(v);
    default: return 31;
  }
}

int DefaultScale(SqlValue* v) {
  // The counterpart of DefaultPrecision. The interval with precisions 2 and 6 gets scale 6, which
  // leaves two digits before the point.
  switch (v->typeClass) {
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER:
    case SQL_CLASS_DECIMAL: return v->vector->GetDecimalScale(v);
    case SQL_CLASS_FLOAT: return 6;
    case SQL_CLASS_INTERVAL: return sqlValue_GetSecondsPrecision(v);
    default: return 0;
  }
}

int DecimalFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlConvertPart& p = node->part.convert;
  if (PrepareOperand(p.operand, scope, inside, grouped) != 0) return -1;
  SqlValue* v = p.operand->result;
  // Both defaults are taken first and overwritten only by arguments that are present. A call with
  // a precision but no scale therefore keeps the scale of the operand's type.
  int32_t precision = DefaultPrecision(v), scale = DefaultScale(v);
  if ((p.second != nullptr && ConstantInteger(p.second, scope, inside, grouped, &precision) != 0) ||
      (p.third != nullptr && ConstantInteger(p.third, scope, inside, grouped, &scale) != 0))
    return -1;
  // The result has to exist before CheckConversion, which reads its class as the target.
  if (SetResult(node, sqlDecimalValue_Create(node->query, p.form, precision, scale)) != 0 ||
      CheckConversion(node, p.operand, node->result) != 0)
    return -1;
  node->complexity = p.operand->complexity + 2;
  return FoldConstant(node);
}

// Being strict, DECIMAL turns the positive answer of Assign into an error, where CAST and CHAR log
// it and carry on.
int DecimalFunction_Evaluate(SqlFunction* node) { return AssignOperand(node, true); }

// ---------------------------------------------------------------------------
// TIMESTAMP of a date and a time
// ---------------------------------------------------------------------------

// A constant text argument becomes a value of the type `make` creates: 0, or
// -1 with the code recorded.
int MorphText(SqlFunction* node, SqlFunction* argument, SqlValue* (*make)(SqlQuery*)) {
  // Text that isn't constant is left alone and parsed by TimestampFunction_Evaluate instead.
  // Constant text is converted once, so a malformed literal is reported while the query is being
  // prepared.
  if (!argument->constantFlag || !sql::IsCharacter(argument->result)) return 0;
  SqlValue* value = make(node->query);
  if (value == nullptr) {
    sqlQuery_LogNoMemory(node->query, node->sourceToken);
    return -1;
  }
  if (sqlFunction_MorphLiteral(argument, value) != 0) {
    sqlQuery_LogAssignError(node->query, -1, argument->sourceToken, argument->result, value);
    return -1;
  }
  return 0;
}

int TimestampFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlOperandPart& p = node->part.operand;
  if (PrepareOperand(p.operand, scope, inside, grouped) != 0 || PrepareOperand(p.second, scope, inside, grouped) != 0 ||
      MorphText(node, p.operand, sqlDateValue_Create) != 0 || MorphText(node, p.second, sqlTimeValue_Create) != 0)
    return -1;
  // The results are read only after MorphText has had its chance to turn constant text into a date
  // or a time.
  SqlValue* date = p.operand->result;
  SqlValue* time = p.second->result;
  // Character operands are still accepted, because their text is known only at evaluation.
  if (date->typeClass != SQL_CLASS_DATE && !sql::IsCharacter(date)) {
    sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_DATE_EXPR, p.operand->sourceToken, date);
    return -1;
  }
  if (time->typeClass != SQL_CLASS_TIME && !sql::IsCharacter(time)) {
    sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_TIME_EXPR, p.second->sourceToken, time);
    return -1;
  }
  return sql::PrepareDone(node, sqlTimestampValue_Create(node->query),
                          p.operand->complexity + p.second->complexity + 2);
}

int TimestampFunction_Evaluate(SqlFunction* node) {
  SqlOperandPart& p = node->part.operand;
  int rc;
  if (OperandEnds(node, p.operand, &rc) || OperandEnds(node, p.second, &rc)) return rc;
  SqlValue* date = p.operand->result;
  SqlValue* time = p.second->result;
  // The two halves are filled independently: each comes from a typed value or from parsed text, so
  // a DATE may be paired with a time given as text.
  SqlTimestamp t{};
  if (date->typeClass == SQL_CLASS_DATE) {
    t.date = date->vector->GetDate(date);
  } else if (!sql::TextIsDate(date, &t.date)) {
    sqlQuery_LogInvalidArg(node->query, SQL_ERR_CHARSTR_NOT_DATE, node->sourceToken, date, node->sourceToken);
    return -1;
  }
  if (time->typeClass == SQL_CLASS_TIME) {
    t.time = time->vector->GetTime(time);
  } else if (!sql::TextIsTime(time, &t.time)) {
    sqlQuery_LogInvalidArg(node->query, SQL_ERR_CHARSTR_NOT_TIME, node->sourceToken, time, node->sourceToken);
    return -1;
  }
  // Any non-zero answer of the setter becomes -1, the failure code of an evaluation.
  return sqlValue_SetTimestamp(node->result, t) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// FORMATDATETIME
// ---------------------------------------------------------------------------

int FormatDateTimeFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlOperandPart& p = node->part.operand;
  if (PrepareOperand(p.operand, scope, inside, grouped) != 0 || PrepareOperand(p.second, scope, inside, grouped) != 0)
    return -1;
  SqlValue* v = p.operand->result;
  if (!sql::IsDateTime(v)) {
    sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_DATETIME_EXPR, p.operand->sourceToken, v);
    return -1;
  }
  if (sql::RequireCharacter(p.second) != 0) return -1;
  // The width follows the operand's class. The widest, 29, and a terminator just fill the 30-byte
  // buffer in the Evaluate function, so the two sizes have to be changed together.
  int width = v->typeClass == SQL_CLASS_DATE ? 10 : v->typeClass == SQL_CLASS_TIME ? 18 : 29;
  return sql::PrepareDone(node, sqlCharValue_Create(node->query, width, 0), p.operand->complexity + 2);
}

// One letter in either case selects the format; -1 stands for none, which the caller reports as an
// invalid argument.
int FormatCode(char c) {
  switch (c) {
    case 'E':
    case 'e': return SQL_DTFMT_EUR;
    case 'I':
    case 'i': return SQL_DTFMT_ISO;
    case 'J':
    case 'j': return SQL_DTFMT_JIS;
    case 'L':
    case 'l': return SQL_DTFMT_LOCAL;
    case 'U':
    case 'u': return SQL_DTFMT_USA;
    default: return -1;
  }
}

int FormatDateTimeFunction_Evaluate(SqlFunction* node) {
  SqlOperandPart& p = node->part.operand;
  int rc;
  if (OperandEnds(node, p.operand, &rc) || OperandEnds(node, p.second, &rc)) return rc;
  SqlValue* format = p.second->result;
  // Only the first character counts, so 'ISO' and 'i' choose the same format. The length is tested
  // first because an empty text has no first character to read.
  int code = sql::LengthOf(format) > 0 ? FormatCode(sql::TextOf(format)[0]) : -1;
  if (code < 0) {
    sqlQuery_LogInvalidArg(node->query, SQL_ERR_INVALID_ARGUMENT, p.second->sourceToken, format, node->sourceToken);
    return -1;
  }
  char buffer[30];
  sqlValue_FormatDateTime(p.operand->result, code, buffer, sizeof buffer);
  // The length is measured rather than taken from the declared width, and strnlen keeps the search
  // inside the buffer.
  node->result->vector->FromChar(node->result, buffer, static_cast<int>(strnlen(buffer, sizeof buffer)));
  return 0;
}

const SqlFunctionVTable CastFunction_VTable = sql::ScalarVTable(CastFunction_Prepare, CastFunction_Evaluate);
// CHAR shares the evaluation of CAST, so a positive answer of Assign is only a warning here too.
const SqlFunctionVTable CharFunction_VTable = sql::ScalarVTable(CharFunction_Prepare, CastFunction_Evaluate);
const SqlFunctionVTable DecimalFunction_VTable = sql::ScalarVTable(DecimalFunction_Prepare, DecimalFunction_Evaluate);
const SqlFunctionVTable TimestampFunction_VTable =
    sql::ScalarVTable(TimestampFunction_Prepare, TimestampFunction_Evaluate);
const SqlFunctionVTable FormatDateTimeFunction_VTable =
    sql::ScalarVTable(FormatDateTimeFunction_Prepare, FormatDateTimeFunction_Evaluate);

// Shared constructor of the nodes that use the convert part. `second` and `third` may be null, and
// the Prepare functions take that as an argument left out. If the allocation fails, it returns
// null without touching the operands.
SqlFunction* Convert(SqlQuery* query, int token, const SqlFunctionVTable* vector, int kind, int form,
                     SqlFunction* operand, SqlFunction* second, SqlFunction* third) {
  SqlFunction* node = sqlFunction_Alloc(query, vector, kind, token);
  if (node == nullptr) return nullptr;
  node->part.convert = SqlConvertPart{form, operand, second, third};
  sql::SetScalarFlags(node);
  return node;
}

}  // namespace

SqlFunction* sqlCastFunction_Create(SqlQuery* query, int token, SqlFunction* operand, SqlValue* result) {
  SqlFunction* node = Convert(query, token, &CastFunction_VTable, SQL_FN_CAST, 0, operand, nullptr, nullptr);
  if (node == nullptr) return nullptr;
  // CAST is given its target value by the caller, while CHAR and DECIMAL create theirs in Prepare
  // from the width or precision.
  node->result = result;
  // With no operand there is nothing that could vary, so the node is marked constant at once.
  if (operand == nullptr) node->constantFlag = 1;
  return node;
}

SqlFunction* sqlCharFunction_Create(SqlQuery* query, int token, int form, SqlFunction* operand, SqlFunction* width) {
  // Any non-zero form becomes 1, the value that Prepare hands on to the character value.
  return Convert(query, token, &CharFunction_VTable, SQL_FN_CHAR, form ? 1 : 0, operand, width, nullptr);
}

SqlFunction* sqlDecimalFunction_Create(SqlQuery* query, int token, int kind, SqlFunction* operand,
                                       SqlFunction* precision, SqlFunction* scale) {
  return Convert(query, token, &DecimalFunction_VTable, SQL_FN_DECIMAL, kind ? 1 : 0, operand, precision, scale);
}

SqlFunction* sqlTimestampFunction_Create(SqlQuery* query, int token, SqlFunction* date, SqlFunction* time) {
  return sql::MakeScalar(query, token, &TimestampFunction_VTable, SQL_FN_TIMESTAMP, 0, date, time);
}

SqlFunction* sqlFormatDateTimeFunction_Create(SqlQuery* query, int token, SqlFunction* dateTime, SqlFunction* format) {
  // The node kind of FORMATDATETIME is 18, which the extraction shares.
  return sql::MakeScalar(query, token, &FormatDateTimeFunction_VTable, SQL_FN_EXTRACT, 0, dateTime, format);
}
