// Date and time functions: the current-value registers, the calendar
// functions of one date (DAYNAME to WEEK), and the extraction of one field
// (EXTRACT and YEAR to SECOND).
#include <cstring>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"

using sql::FoldConstant;
using sql::OperandEnds;
using sql::PrepareOperand;
using sql::SetResult;

namespace {

constexpr int kUnitMinute = 10;
constexpr int kUnitHourToMinute = 8;

// ---------------------------------------------------------------------------
// CURRENT DATE, TIME, TIMESTAMP and TIMEZONE
// ---------------------------------------------------------------------------

int CurrentDateFunction_Prepare(SqlFunction* node, SqlScope*, int, int) {
  node->complexity = 1;
  if (node->result != nullptr) return 0;
  SqlQuery* query = node->query;
  switch (node->part.operand.variant) {
    case SQL_CURRENT_DATE: return SetResult(node, sqlDateValue_Create(query));
    case SQL_CURRENT_TIME: return SetResult(node, sqlTimeValue_Create(query));
    case SQL_CURRENT_TIMESTAMP: return SetResult(node, sqlTimestampValue_Create(query));
    default: return SetResult(node, sqlIntervalValue_Create(query, kUnitHourToMinute, 2, 0));
  }
}

int CurrentDateFunction_Evaluate(SqlFunction* node) {
  SqlQuery* query = node->query;
  SqlValue* v = node->result;
  int rc;
  switch (node->part.operand.variant) {
    case SQL_CURRENT_DATE: rc = sqlValue_SetDate(v, query->currentDate); break;
    case SQL_CURRENT_TIME: rc = sqlValue_SetTime(v, query->currentTime); break;
    case SQL_CURRENT_TIMESTAMP:
      rc = sqlValue_SetTimestamp(v, SqlTimestamp{query->currentDate, query->currentTime});
      break;
    default: rc = sqlValue_SetInterval_InUnit(v, DecInt_FromLong(query->timeZoneOffset), kUnitMinute, 0); break;
  }
  if (rc != 0) {
    sqlQuery_LogAssignError(query, -1, node->sourceToken, nullptr, v);
    return -1;
  }
  node->evaluatedFlag = 1;
  return 0;
}

void CurrentDateFunction_CleanUp(SqlFunction* node) { node->evaluatedFlag = 0; }

// ---------------------------------------------------------------------------
// The calendar functions
// ---------------------------------------------------------------------------

bool NamesResult(int code) { return code == 0 || code == 6; }

int DateUtilFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlFunction* argument = node->part.operand.operand;
  if (PrepareOperand(argument, scope, inside, grouped) != 0) return -1;
  SqlValue* v = argument->result;
  if (v->typeClass != SQL_CLASS_DATE && v->typeClass != SQL_CLASS_TIMESTAMP && !sql::IsCharacter(v)) {
    sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_DATE_OR_TIMESTAMP_EXPR, argument->sourceToken, v);
    return -1;
  }
  SqlValue* result = NamesResult(node->part.operand.variant) ? sqlCharValue_Create(node->query, 12, 1)
                                                             : sqlIntegerValue_Create(node->query);
  return sql::PrepareDone(node, result, argument->complexity + 2);
}

int DateUtilFunction_Evaluate(SqlFunction* node) {
  SqlFunction* argument = node->part.operand.operand;
  int rc;
  if (OperandEnds(node, argument, &rc)) return rc;
  SqlValue* v = argument->result;
  GcDate date;
  SqlTimestamp t;
  if (!sql::IsCharacter(v)) {
    date = sqlValue_ToTimestamp(v).date;
  } else if (sql::TextIsDate(v, &date)) {
  } else if (sql::TextIsTimestamp(v, &t)) {
    date = t.date;
  } else {
    sqlQuery_LogInvalidArg(node->query, SQL_ERR_CHARSTR_NOT_DATE_OR_TIMESTAMP, argument->sourceToken, v,
                           node->sourceToken);
    return -1;
  }
  SqlValue* result = node->result;
  int code = node->part.operand.variant;
  if (NamesResult(code)) {
    const char* name = code == 0 ? gcDate_DayName(&date) : gcDate_MonthName(&date);
    result->vector->FromChar(result, name, static_cast<int>(std::strlen(name)));
    return 0;
  }
  int32_t number;
  switch (code) {
    case 1: number = static_cast<int32_t>(gcDate_DayOfEpoch(&date)); break;
    case 2: number = (gcDate_DayOfWeek(&date) + 1) % 7 + 1; break;
    case 3: number = gcDate_DayOfYear(&date); break;
    case 4: number = gcDate_DaysInMonth(&date); break;
    case 5: number = gcDate_DaysInYear(&date); break;
    case 7: number = gcDate_Quarter(&date); break;
    default: number = gcDate_WeekOfYear(&date); break;
  }
  return result->vector->SetInteger(result, number);
}

// ---------------------------------------------------------------------------
// EXTRACT and the single-field functions
// ---------------------------------------------------------------------------

bool TimeField(int field) { return field <= SQL_DT_HOUR; }

int ExtractFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlFunction* argument = node->part.operand.operand;
  int field = node->part.operand.variant;
  if (PrepareOperand(argument, scope, inside, grouped) != 0) return -1;
  SqlValue* v = argument->result;
  SqlQuery* query = node->query;
  SqlValue* result;
  if (sql::IsDateTime(v) || sql::IsInterval(v)) {
    if (field < sqlValue_GetLowDtField(v) || field > sqlValue_GetHighDtField(v)) {
      sqlQuery_LogDTFieldNotPresent(query, argument->sourceToken, v, DtFieldDescr[field]);
      return -1;
    }
    int p = sqlValue_GetSecondsPrecision(v);
    if (sql::IsInterval(v)) {
      int n = sqlValue_GetLeadingFieldPrecision(v);
      result =
          field == SQL_DT_SECOND ? sqlDecimalValue_Create(query, 0, n + p, p) : sqlDecimalValue_Create(query, 0, n, 0);
    } else {
      result =
          field == SQL_DT_SECOND && p > 0 ? sqlDecimalValue_Create(query, 0, p + 2, p) : sqlIntegerValue_Create(query);
    }
  } else if (sql::IsCharacter(v)) {
    result = sqlIntegerValue_Create(query);
  } else {
    sqlQuery_LogExpectedType(query,
                             TimeField(field) ? SQL_ERR_EXPECT_EXTRACT_TIME_EXPR : SQL_ERR_EXPECT_EXTRACT_DATE_EXPR,
                             argument->sourceToken, v);
    return -1;
  }
  return sql::PrepareDone(node, result, argument->complexity + 2);
}

int32_t FieldOf(const SqlTimestamp& t, int field) {
  switch (field) {
    case SQL_DT_SECOND: return t.time.second;
    case SQL_DT_MINUTE: return t.time.minute;
    case SQL_DT_HOUR: return t.time.hour;
    case SQL_DT_DAY: return t.date.day;
    case SQL_DT_MONTH: return t.date.month;
    default: return t.date.year;
  }
}

int ExtractFunction_Evaluate(SqlFunction* node) {
  SqlFunction* argument = node->part.operand.operand;
  int field = node->part.operand.variant;
  int rc;
  if (OperandEnds(node, argument, &rc)) return rc;
  SqlValue* v = argument->result;
  SqlValue* result = node->result;
  if (!sql::IsCharacter(v)) {
    DecInt d = sqlValue_ExtractDtField(v, field);
    if (result->typeClass == SQL_CLASS_DECIMAL) return sqlValue_SetDecimal(result, d) == 0 ? 0 : -1;
    return result->vector->SetInteger(result, DecInt_ToLong(&d));
  }
  SqlTimestamp t{};
  bool read = TimeField(field) ? sql::TextIsTime(v, &t.time) : sql::TextIsDate(v, &t.date);
  if (!read && !sql::TextIsTimestamp(v, &t)) {
    sqlQuery_LogInvalidArg(
        node->query, TimeField(field) ? SQL_ERR_CHARSTR_NOT_TIME_OR_TIMESTAMP : SQL_ERR_CHARSTR_NOT_DATE_OR_TIMESTAMP,
        argument->sourceToken, v, node->sourceToken);
    return -1;
  }
  return result->vector->SetInteger(result, FieldOf(t, field));
}

const SqlFunctionVTable CurrentDateFunction_VTable =
    sql::ScalarVTable(CurrentDateFunction_Prepare, CurrentDateFunction_Evaluate, sqlFunction_Default_Destroy,
                      CurrentDateFunction_CleanUp, sqlFunction_Default_SubEval);
const SqlFunctionVTable DateUtilFunction_VTable =
    sql::ScalarVTable(DateUtilFunction_Prepare, DateUtilFunction_Evaluate);
const SqlFunctionVTable ExtractFunction_VTable = sql::ScalarVTable(ExtractFunction_Prepare, ExtractFunction_Evaluate);

}  // namespace

SqlFunction* sqlCurrentDateFunction_Create(SqlQuery* query, int token, int which) {
  SqlFunction* node = sqlFunction_Alloc(query, &CurrentDateFunction_VTable, SQL_FN_CURRENT_DATE, token);
  if (node != nullptr) node->part.operand = SqlOperandPart{which, nullptr, nullptr};
  return node;
}

SqlFunction* sqlDateUtilFunction_Create(SqlQuery* query, int token, int code, SqlFunction* argument) {
  return sql::MakeScalar(query, token, &DateUtilFunction_VTable, SQL_FN_DATE_UTIL, code, argument, nullptr);
}

SqlFunction* sqlExtractFunction_Create(SqlQuery* query, int token, int field, SqlFunction* argument) {
  return sql::MakeScalar(query, token, &ExtractFunction_VTable, SQL_FN_EXTRACT, field, argument, nullptr);
}
