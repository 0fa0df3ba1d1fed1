// Arithmetic and numeric functions: the two-operand arithmetic node over
// numbers, dates, times, timestamps and intervals with its typing rules,
// POWER, unary minus, ABS, SIGN, SQRT, EXP, LOG, LOG10, the LENGTH family,
// POSITION and COUNTER. The arithmetic itself is the result value's.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"

using sql::FoldConstant;
using sql::IsCharacter;
using sql::IsDateTime;
using sql::IsExactInteger;
using sql::IsInterval;
using sql::IsNumeric;
using sql::OperandEnds;
using sql::PrepareOperand;
using sql::SetResult;

namespace {

int Max(int a, int b) { return a > b ? a : b; }
int Min(int a, int b) { return a < b ? a : b; }

SqlFunction* Make(SqlQuery* query, int token, const SqlFunctionVTable* vector, int kind, SqlFunction* operand,
                  SqlFunction* second = nullptr, int variant = 0) {
  return sql::MakeScalar(query, token, vector, kind, variant, operand, second);
}

// -339 for the first field of `inner` (high, then low) outside `outer`'s.
bool FieldsWithin(SqlFunction* node, SqlFunction* dateTime, SqlValue* inner, SqlValue* outer) {
  int high = sqlValue_GetHighDtField(inner), low = sqlValue_GetLowDtField(inner);
  int bad = high > sqlValue_GetHighDtField(outer) ? high : (low < sqlValue_GetLowDtField(outer) ? low : -1);
  if (bad < 0) return true;
  sqlQuery_LogDTFieldNotPresent(node->query, dateTime->sourceToken, dateTime->result, DtFieldDescr[bad]);
  return false;
}

// The numeric rule: the result type of two numeric operands.
SqlValue* NumericResult(SqlFunction* node, SqlValue* l, SqlValue* r) {
  SqlValue* w = l->typeClass >= r->typeClass ? l : r;
  int op = node->part.math.op;
  if (w->typeClass != SQL_CLASS_DECIMAL) return w->vector->CloneType(w);
  if (op == SQL_MATH_REMAINDER) return sqlFloatValue_Create(node->query, 2);
  int pl = l->vector->GetDecimalPrecision(l), sl = l->vector->GetDecimalScale(l);
  int pr = r->vector->GetDecimalPrecision(r), sr = r->vector->GetDecimalScale(r);
  int p, s;
  if (op == SQL_MATH_ADD || op == SQL_MATH_SUBTRACT) {
    s = Max(sl, sr);
    p = Min(s + Max(pl - sl, pr - sr) + 1, 31);
  } else if (op == SQL_MATH_MULTIPLY) {
    s = Min(sl + sr, 31);
    p = Min(pl + pr, 31);
  } else {
    p = 31;
    s = Max(31 - pl + sl - sr, 0);
  }
  return sqlDecimalValue_Create(node->query, 0, p, s);
}

SqlValue* IntervalTimes(SqlFunction* node, SqlValue* interval) {
  return sqlIntervalValue_Create(node->query, sqlValue_GetIntervalUnit(interval), 15,
                                 sqlValue_GetSecondsPrecision(interval));
}

void Exchange(SqlMathPart& p) {
  SqlFunction* left = p.left;
  p.left = p.right;
  p.right = left;
}

// ---------------------------------------------------------------------------
// Math
// ---------------------------------------------------------------------------

int MathFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlMathPart& p = node->part.math;
  if (PrepareOperand(p.left, scope, inside, grouped) != 0 || PrepareOperand(p.right, scope, inside, grouped) != 0 ||
      MathFunction_PrepareResult(node) != 0)
    return -1;
  if (!p.differenceMode && p.qualifier != nullptr) {
    p.intermediate = node->result;
    node->result = p.qualifier;
  }
  node->complexity = p.left->complexity + p.right->complexity + 2;
  return FoldConstant(node);
}

// Reports a non-zero answer of a Math slot: -400 for a division by zero,
// -403 otherwise.
int MathFailed(SqlFunction* node, int rc) {
  SqlMathPart& p = node->part.math;
  if (p.op == SQL_MATH_DIVIDE && rc > 0)
    sqlQuery_LogError(node->query, SQL_ERR_DIVISION_BY_ZERO, node->sourceToken);
  else
    sqlQuery_LogBinaryMathOverflow(node->query, node->sourceToken, p.left->result, p.right->result);
  return -1;
}

int MathFunction_Evaluate(SqlFunction* node) {
  SqlMathPart& p = node->part.math;
  int rc;
  if (OperandEnds(node, p.left, &rc) || OperandEnds(node, p.right, &rc)) return rc;
  SqlValue* l = p.left->result;
  SqlValue* r = p.right->result;
  SqlValue* result = node->result;
  if (p.differenceMode) {
    if (p.work != nullptr && p.work->vector->Assign(p.work, r) != 0) {
      sqlQuery_LogAssignError(node->query, -1, p.right->sourceToken, r, p.work);
      return -1;
    }
    if (l->vector->FindInterval(l, p.subtrahend, result) != 0) {
      sqlQuery_LogBinaryMathOverflow(node->query, node->sourceToken, l, p.subtrahend);
      return -1;
    }
    if (p.negateFlag && result->vector->Negate(result) != 0) {
      sqlQuery_LogError(node->query, SQL_ERR_MATH_OVERFLOW, node->sourceToken);
      return -1;
    }
    return 0;
  }
  if (p.intermediate != nullptr) {
    rc = p.intermediate->vector->Math(p.intermediate, l, r, p.op);
    if (rc != 0) return MathFailed(node, rc);
    if (result->vector->Assign(result, p.intermediate) != 0) {
      sqlQuery_LogAssignError(node->query, -1, node->sourceToken, p.intermediate, result);
      return -1;
    }
    return 0;
  }
  rc = result->vector->Math(result, l, r, p.op);
  return rc != 0 ? MathFailed(node, rc) : 0;
}

const SqlFunctionVTable MathFunction_VTable = sql::ScalarVTable(MathFunction_Prepare, MathFunction_Evaluate);

// ---------------------------------------------------------------------------
// POWER, unary minus, ABS, SIGN and the one-argument functions
// ---------------------------------------------------------------------------

// The operand must be numeric (-322): 0 or -1.
int RequireNumeric(SqlFunction* operand) {
  if (IsNumeric(operand->result)) return 0;
  sqlQuery_LogExpectedType(operand->query, SQL_ERR_EXPECT_NUMERIC_EXPR, operand->sourceToken, operand->result);
  return -1;
}

int StoreDouble(SqlFunction* node, double number) {
  if (node->result->vector->SetFloat(node->result, number) == 0) return 0;
  sqlQuery_LogError(node->query, SQL_ERR_MATH_OVERFLOW, node->sourceToken);
  return -1;
}

int PowerFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlOperandPart& p = node->part.operand;
  if (PrepareOperand(p.operand, scope, inside, grouped) != 0 || PrepareOperand(p.second, scope, inside, grouped) != 0 ||
      RequireNumeric(p.operand) != 0 || RequireNumeric(p.second) != 0 ||
      SetResult(node, sqlFloatValue_Create(node->query, 2)) != 0)
    return -1;
  node->complexity = p.operand->complexity + p.second->complexity + 2;
  return FoldConstant(node);
}

int PowerFunction_Evaluate(SqlFunction* node) {
  SqlOperandPart& p = node->part.operand;
  int rc;
  if (OperandEnds(node, p.operand, &rc) || OperandEnds(node, p.second, &rc)) return rc;
  double a = sqlValue_ToDouble(p.operand->result), b = sqlValue_ToDouble(p.second->result);
  // A negative base takes the integer part of the exponent; a zero base
  // keeps it, so that 0 to a positive power is 0 and to a negative one out
  // of range.
  if (a < 0) std::modf(b, &b);
  return StoreDouble(node, std::pow(a, b));
}

// Unary minus, ABS and SIGN: a numeric or interval operand (-323).
int SignedPrepare(SqlFunction* node, SqlScope* scope, int inside, int grouped, bool integerResult) {
  SqlFunction* operand = node->part.operand.operand;
  if (PrepareOperand(operand, scope, inside, grouped) != 0) return -1;
  SqlValue* v = operand->result;
  if (!IsNumeric(v) && !IsInterval(v)) {
    sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_NUMERIC_OR_INTVL_EXPR, operand->sourceToken, v);
    return -1;
  }
  SqlValue* result = integerResult || v->typeClass == SQL_CLASS_SMALLINT ? sqlIntegerValue_Create(node->query)
                                                                         : v->vector->CloneType(v);
  return sql::PrepareDone(node, result, operand->complexity + 2);
}

int NegateFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  return SignedPrepare(node, scope, inside, grouped, false);
}
int SignFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  return SignedPrepare(node, scope, inside, grouped, true);
}

// The operand assigned into the result and negated when `negate` says so.
int NegatedCopy(SqlFunction* node, bool (*negate)(SqlValue*)) {
  SqlFunction* operand = node->part.operand.operand;
  int rc;
  if (OperandEnds(node, operand, &rc)) return rc;
  SqlValue* result = node->result;
  if (result->vector->Assign(result, operand->result) != 0 ||
      (negate(operand->result) && result->vector->Negate(result) != 0)) {
    sqlQuery_LogError(node->query, SQL_ERR_MATH_OVERFLOW, node->sourceToken);
    return -1;
  }
  return 0;
}

int NegateFunction_Evaluate(SqlFunction* node) {
  return NegatedCopy(node, [](SqlValue*) { return true; });
}
int AbsFunction_Evaluate(SqlFunction* node) {
  return NegatedCopy(node, [](SqlValue* v) { return v->vector->Sign(v) < 0; });
}

int SignFunction_Evaluate(SqlFunction* node) {
  SqlFunction* operand = node->part.operand.operand;
  int rc;
  if (OperandEnds(node, operand, &rc)) return rc;
  return node->result->vector->SetInteger(node->result, operand->result->vector->Sign(operand->result));
}

int MathUtil1Function_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlFunction* operand = node->part.operand.operand;
  if (PrepareOperand(operand, scope, inside, grouped) != 0 || RequireNumeric(operand) != 0 ||
      SetResult(node, sqlFloatValue_Create(node->query, 2)) != 0)
    return -1;
  node->complexity = operand->complexity + 2;
  return FoldConstant(node);
}

int MathUtil1Function_Evaluate(SqlFunction* node) {
  SqlFunction* operand = node->part.operand.operand;
  int rc;
  if (OperandEnds(node, operand, &rc)) return rc;
  double d = sqlValue_ToDouble(operand->result);
  int function = node->part.operand.variant;
  bool refused = function == 0 ? d < 0.0 : (function == 2 || function == 3) && !(d > 0.0);
  if (refused) {
    sqlQuery_LogInvalidArg(node->query, SQL_ERR_INVALID_ARGUMENT, operand->sourceToken, operand->result,
                           node->sourceToken);
    return -1;
  }
  double r = function == 0 ? std::sqrt(d) : function == 1 ? std::exp(d) : function == 2 ? std::log(d) : std::log10(d);
  return StoreDouble(node, r);
}

// ---------------------------------------------------------------------------
// LENGTH and POSITION
// ---------------------------------------------------------------------------

int IntegerResult(SqlFunction* node) { return SetResult(node, sqlIntegerValue_Create(node->query)); }

int LengthFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlFunction* operand = node->part.operand.operand;
  if (PrepareOperand(operand, scope, inside, grouped) != 0 ||
      (node->part.operand.variant == 1 && sql::RequireCharacter(operand) != 0) || IntegerResult(node) != 0)
    return -1;
  node->complexity = operand->complexity + 2;
  return FoldConstant(node);
}

int LengthFunction_Evaluate(SqlFunction* node) {
  SqlFunction* operand = node->part.operand.operand;
  int rc;
  if (OperandEnds(node, operand, &rc)) return rc;
  SqlValue* v = operand->result;
  int variant = node->part.operand.variant;
  int length = variant == 1 ? sql::LengthOf(v) : sqlValue_GetBinaryLength(v);
  return node->result->vector->SetInteger(node->result, variant == 3 ? 8 * length : length);
}

int PositionFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlOperandPart& p = node->part.operand;
  if (PrepareOperand(p.operand, scope, inside, grouped) != 0 || PrepareOperand(p.second, scope, inside, grouped) != 0 ||
      sql::RequireCharacter(p.operand) != 0 || sql::RequireCharacter(p.second) != 0 || IntegerResult(node) != 0)
    return -1;
  node->complexity = p.operand->complexity + p.second->complexity + 2;
  return FoldConstant(node);
}

int PositionFunction_Evaluate(SqlFunction* node) {
  SqlOperandPart& p = node->part.operand;
  int rc;
  if (OperandEnds(node, p.operand, &rc) || OperandEnds(node, p.second, &rc)) return rc;
  const char* search = sql::TextOf(p.operand->result);
  const char* source = sql::TextOf(p.second->result);
  int m = sql::LengthOf(p.operand->result), n = sql::LengthOf(p.second->result);
  int found = m == 0 ? 1 : 0;
  for (int i = 0; found == 0 && i + m <= n; ++i)
    if (std::memcmp(source + i, search, static_cast<size_t>(m)) == 0) found = i + 1;
  return node->result->vector->SetInteger(node->result, found);
}

// ---------------------------------------------------------------------------
// COUNTER
// ---------------------------------------------------------------------------

int CounterFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlCounterPart& p = node->part.counter;
  p.startValue = 0;
  if (p.start != nullptr) {
    if (PrepareOperand(p.start, scope, inside, grouped) != 0) return -1;
    SqlValue* v = p.start->result;
    if (!p.start->constantFlag || v->typeClass != SQL_CLASS_INTEGER || v->nullFlag) {
      sqlQuery_LogError(node->query, SQL_ERR_INTEGER_CONSTANT_REQUIRED, p.start->sourceToken);
      return -1;
    }
    p.startValue = v->vector->GetInteger(v);
  }
  p.nextValue = p.startValue;
  node->complexity = 2;
  return IntegerResult(node);
}

int CounterFunction_Evaluate(SqlFunction* node) {
  SqlCounterPart& p = node->part.counter;
  int rc = node->result->vector->SetInteger(node->result, p.nextValue);
  // The count wraps at the ends of the 32-bit range.
  p.nextValue = static_cast<int32_t>(static_cast<uint32_t>(p.nextValue) + static_cast<uint32_t>(p.step));
  return rc;
}

void CounterFunction_CleanUp(SqlFunction* node) {
  node->part.counter.nextValue = node->part.counter.startValue;
  if (node->part.counter.start != nullptr) node->part.counter.start->vector->CleanUp(node->part.counter.start);
}

const SqlFunctionVTable PowerFunction_VTable = sql::ScalarVTable(PowerFunction_Prepare, PowerFunction_Evaluate);
const SqlFunctionVTable NegateFunction_VTable = sql::ScalarVTable(NegateFunction_Prepare, NegateFunction_Evaluate);
const SqlFunctionVTable AbsFunction_VTable = sql::ScalarVTable(NegateFunction_Prepare, AbsFunction_Evaluate);
const SqlFunctionVTable SignFunction_VTable = sql::ScalarVTable(SignFunction_Prepare, SignFunction_Evaluate);
const SqlFunctionVTable MathUtil1Function_VTable =
    sql::ScalarVTable(MathUtil1Function_Prepare, MathUtil1Function_Evaluate);
const SqlFunctionVTable LengthFunction_VTable = sql::ScalarVTable(LengthFunction_Prepare, LengthFunction_Evaluate);
const SqlFunctionVTable PositionFunction_VTable =
    sql::ScalarVTable(PositionFunction_Prepare, PositionFunction_Evaluate);
const SqlFunctionVTable CounterFunction_VTable = sql::ScalarVTable(
    CounterFunction_Prepare, CounterFunction_Evaluate, sqlFunction_Default_Destroy, CounterFunction_CleanUp);

}  // namespace

// ---------------------------------------------------------------------------
// The typing rules of the arithmetic node
// ---------------------------------------------------------------------------

SqlValue* MathFunction_BuildDefaultInterval(SqlValue* dateTime, int secondsPrecision) {
  switch (dateTime->typeClass) {
    case SQL_CLASS_DATE: return sqlIntervalValue_Create(dateTime->query, 3, 7, 0);
    case SQL_CLASS_TIME: return sqlIntervalValue_Create(dateTime->query, 9, 2, secondsPrecision);
    case SQL_CLASS_TIMESTAMP: return sqlIntervalValue_Create(dateTime->query, 6, 7, secondsPrecision);
    default: return nullptr;
  }
}

int MathFunction_PrepareResult(SqlFunction* node) {
  SqlMathPart& p = node->part.math;
  SqlQuery* query = node->query;
  SqlValue* l = p.left->result;
  SqlValue* r = p.right->result;
  int op = p.op;
  bool additive = op == SQL_MATH_ADD || op == SQL_MATH_SUBTRACT;
  SqlValue* result = nullptr;
  if (IsNumeric(l) && IsNumeric(r)) {
    result = NumericResult(node, l, r);
  } else if (IsDateTime(l) && additive && IsInterval(r)) {
    if (!FieldsWithin(node, p.left, r, l)) return -1;
    result = l->vector->CloneType(l);
  } else if (IsInterval(l) && op == SQL_MATH_ADD && IsDateTime(r)) {
    if (!FieldsWithin(node, p.right, l, r)) return -1;
    Exchange(p);
    result = r->vector->CloneType(r);
  } else if (IsInterval(l) && additive && IsInterval(r) && l->comparisonClass == r->comparisonClass) {
    int unit = sqlValue_FormIntervalUnit(Max(sqlValue_GetHighDtField(l), sqlValue_GetHighDtField(r)),
                                         Min(sqlValue_GetLowDtField(l), sqlValue_GetLowDtField(r)));
    result = sqlIntervalValue_Create(
        query, unit, Max(sqlValue_GetLeadingFieldPrecision(l), sqlValue_GetLeadingFieldPrecision(r)) + 1,
        Max(sqlValue_GetSecondsPrecision(l), sqlValue_GetSecondsPrecision(r)));
  } else if (IsInterval(l) && (op == SQL_MATH_MULTIPLY || op == SQL_MATH_DIVIDE) && IsNumeric(r)) {
    if (!IsExactInteger(r)) {
      sqlQuery_LogExpectedType(query, SQL_ERR_EXPECT_INTEGER_EXPR, p.right->sourceToken, r);
      return -1;
    }
    result = IntervalTimes(node, l);
  } else if (IsNumeric(l) && op == SQL_MATH_MULTIPLY && IsInterval(r)) {
    if (!IsExactInteger(l)) {
      sqlQuery_LogExpectedType(query, SQL_ERR_EXPECT_INTEGER_EXPR, p.left->sourceToken, l);
      return -1;
    }
    Exchange(p);
    result = IntervalTimes(node, r);
  } else if (IsDateTime(l) && op == SQL_MATH_SUBTRACT && IsDateTime(r) && l->typeClass == r->typeClass) {
    if (p.qualifier != nullptr) {
      int high = sqlValue_GetHighDtField(p.qualifier);
      if (high < sqlValue_GetLowDtField(l) || high > sqlValue_GetHighDtField(l)) {
        sqlQuery_LogDTFieldNotPresent(query, p.left->sourceToken, l, DtFieldDescr[high]);
        return -1;
      }
      result = p.qualifier;
    } else {
      result =
          MathFunction_BuildDefaultInterval(l, Max(sqlValue_GetSecondsPrecision(l), sqlValue_GetSecondsPrecision(r)));
    }
    p.subtrahend = r;
    p.differenceMode = 1;
  } else if (op == SQL_MATH_SUBTRACT && ((IsDateTime(l) && IsCharacter(r)) || (IsCharacter(l) && IsDateTime(r)))) {
    if (IsCharacter(l)) {
      Exchange(p);
      p.negateFlag = 1;
    }
    SqlValue* dateTime = p.left->result;
    result = p.qualifier != nullptr
                 ? p.qualifier
                 : MathFunction_BuildDefaultInterval(dateTime, sqlValue_GetSecondsPrecision(dateTime));
    p.work = dateTime->vector->CloneType(dateTime);
    if (p.work == nullptr) result = nullptr;
    p.subtrahend = p.work;
    p.differenceMode = 1;
  } else {
    sqlQuery_LogIncompatError(query, node->sourceToken, l, r);
    return -1;
  }
  return SetResult(node, result);
}

// ---------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------

SqlFunction* sqlMathFunction_Create(SqlQuery* query, int token, int op, SqlFunction* left, SqlFunction* right) {
  SqlFunction* node = sqlFunction_Alloc(query, &MathFunction_VTable, SQL_FN_MATH, token);
  if (node == nullptr) return nullptr;
  node->part.math = SqlMathPart{};
  node->part.math.op = op;
  node->part.math.left = left;
  node->part.math.right = right;
  sql::SetScalarFlags(node);
  return node;
}

SqlValue* sqlMathFunction_ApplyInterval(SqlFunction* node, SqlValue* interval) {
  node->part.math.qualifier = interval;
  node->qualifierApplied = 1;
  return interval;
}

SqlFunction* sqlPowerFunction_Create(SqlQuery* query, int token, SqlFunction* base, SqlFunction* exponent) {
  return Make(query, token, &PowerFunction_VTable, SQL_FN_POWER, base, exponent);
}

SqlFunction* sqlNegateFunction_Create(SqlQuery* query, int token, SqlFunction* operand) {
  return Make(query, token, &NegateFunction_VTable, SQL_FN_NEGATE, operand);
}

SqlFunction* sqlLengthFunction_Create(SqlQuery* query, int token, int variant, SqlFunction* operand) {
  return Make(query, token, &LengthFunction_VTable, SQL_FN_LENGTH, operand, nullptr, variant);
}

SqlFunction* sqlPositionFunction_Create(SqlQuery* query, int token, SqlFunction* search, SqlFunction* source) {
  return Make(query, token, &PositionFunction_VTable, SQL_FN_POSITION, search, source);
}

SqlFunction* sqlSignFunction_Create(SqlQuery* query, int token, SqlFunction* operand) {
  return Make(query, token, &SignFunction_VTable, SQL_FN_SIGN, operand);
}

SqlFunction* sqlAbsFunction_Create(SqlQuery* query, int token, SqlFunction* operand) {
  return Make(query, token, &AbsFunction_VTable, SQL_FN_ABS, operand);
}

SqlFunction* sqlMathUtil1Function_Create(SqlQuery* query, int token, int function, SqlFunction* operand) {
  return Make(query, token, &MathUtil1Function_VTable, SQL_FN_MATH_UTIL1, operand, nullptr, function);
}

SqlFunction* sqlCounterFunction_Create(SqlQuery* query, int token, SqlFunction* start, int descending) {
  SqlFunction* node = sqlFunction_Alloc(query, &CounterFunction_VTable, SQL_FN_COUNTER, token);
  if (node == nullptr) return nullptr;
  node->part.counter = SqlCounterPart{start, 0, 0, descending ? -1 : 1};
  node->aggregateFlag = start != nullptr ? start->aggregateFlag : 0;
  node->constantFlag = 0;
  return node;
}
