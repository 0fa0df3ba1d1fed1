// The aggregate functions COUNT, MIN, MAX, SUM, AVG, VARIANCE and STDDEV:
// expression nodes whose SubEval starts a group or accumulates one row and
// whose Evaluate gives the group's value. See sql/README.md ("Grouping and
// aggregates").
#include <climits>
#include <cmath>
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"

namespace {

// Gives the aggregate variant of the node's `part`. What it holds is meaningful only for nodes
// built by NewAggregate, which clears it first.
SqlAggregatePart& Part(SqlFunction* node) { return node->part.aggregate; }

// Logs the error at the node's source position and returns -1, so that a caller can log and leave
// in one return statement.
int Fail(SqlFunction* node, int code) {
  sqlQuery_LogError(node->query, code, node->sourceToken);
  return -1;
}

int NoMemory(SqlFunction* node) {
  sqlQuery_LogNoMemory(node->query, node->sourceToken);
  return -1;
}

// A range test on the class codes: it relies on the numeric classes being numbered together from
// SMALLINT to FLOAT. A class numbered between those two would count as numeric here.
bool IsNumeric(const SqlValue* v) {
  return v->typeClass >= SQL_CLASS_SMALLINT && v->typeClass <= SQL_CLASS_FLOAT;
}

// Sets `value` from `source`, NULL included: 0 or the Assign's refusal.
int Store(SqlValue* value, SqlValue* source) {
  if (source->nullFlag) {
    value->vector->SetNull(value);
    return 0;
  }
  // Only a negative result of Assign is a refusal. A positive one still counts as stored.
  return value->vector->Assign(value, source) < 0 ? -1 : 0;
}

// The DISTINCT table: one column, the argument's value, one ascending key.
int CreateDistinctTable(SqlFunction* node) {
  // Does nothing without DISTINCT or without an argument, and leaves `distinctTable` null. Skip
  // and StartDistinct take that null to mean that no duplicates are tracked.
  SqlAggregatePart& p = Part(node);
  if (!p.distinct || p.argument == nullptr) return 0;
  // The row holds a pointer to the argument's result, not a copy, so evaluating the argument also
  // refreshes the row that Skip inserts. The argument must therefore be prepared before this runs.
  p.distinctRow[0] = p.argument->result;
  SqlIndexDesc key{0, 0};
  int rc = sqlDatabase_CreateTempTable(node->query->database, 1, p.distinctRow, 1, &key, 1, &p.distinctTable);
  return rc == 0 ? 0 : Fail(node, rc);
}

// Whether the argument's current value is to be skipped: 1 for NULL or a
// DISTINCT value already seen, 0 to take it, -1 after logging.
int Skip(SqlFunction* node) {
  // The order matters: the argument is evaluated first, then a NULL is turned away before it can
  // reach the DISTINCT table. With DISTINCT, the rows 5, NULL, 5, 7 give 0, 1, 1, 0, so two values
  // are taken.
  SqlAggregatePart& p = Part(node);
  if (sqlFunction_EvalOperand(p.argument) != 0) return -1;
  if (p.argument->result->nullFlag) return 1;
  if (p.distinctTable == nullptr) return 0;
  int duplicate = 0;
  int rc = sqlTempTable_Insert(p.distinctTable, p.distinctRow, &duplicate);
  if (rc != 0) return Fail(node, rc);
  return duplicate ? 1 : 0;
}

// Empties the table but keeps it for reuse. Without this at each group start, a value seen in one
// group would be skipped in the next.
void StartDistinct(SqlFunction* node) {
  if (Part(node).distinctTable != nullptr) sqlTempTable_MakeEmpty(Part(node).distinctTable);
}

// The checks every aggregate makes before its own typing: the nesting rule
// (constants exempt where `constantExempt`), then the argument prepared
// inside the aggregate.
int PrepareCommon(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped, bool constantExempt) {
  // Callers create their result only after this succeeds, because the result's type is often
  // derived from the prepared argument. A null argument is accepted here, as COUNT needs, but the
  // other Prepare functions go on to read `argument->result` and so must have one.
  SqlAggregatePart& p = Part(node);
  // With `constantExempt`, an aggregate of a constant may stand inside another aggregate, since it
  // needs no rows of its own. COUNT and SUM pass false, because their value depends on the number
  // of rows even for a constant.
  if (insideAggregate && !(constantExempt && p.argument != nullptr && p.argument->constantFlag))
    return Fail(node, SQL_ERR_NESTED_AGGREGATE);
  // The literal 1 tells the argument that it is inside an aggregate, which is how an aggregate
  // nested in it comes to be refused by this same function.
  if (p.argument != nullptr && p.argument->vector->Prepare(p.argument, scope, 1, grouped) != 0) return -1;
  node->complexity = (p.argument != nullptr ? p.argument->complexity : 0) + 2;
  return 0;
}

// Makes `value` the node's result and destroys the one it replaces, so preparing a node again does
// not pile up results. A null `value` leaves the old result in place and returns null, which
// callers report as lack of memory.
SqlValue* NewResult(SqlFunction* node, SqlValue* value) {
  if (value == nullptr) return nullptr;
  if (node->result != nullptr) sqlValue_Destroy(node->result);
  node->result = value;
  return value;
}

// The type of a sum over `argument`: INTEGER, DECIMAL(31, s), the float's
// own, or the interval's with leading precision 15 and `secondsPrecision`.
SqlValue* SumType(SqlQuery* query, SqlValue* argument, int secondsPrecision) {
  // A sum needs more room than its argument: a DECIMAL keeps its scale but gets all 31 digits, so
  // adding DECIMAL(5,2) values gives DECIMAL(31,2). The null of the default case would be reported
  // as lack of memory, so callers check the argument's class first.
  switch (argument->typeClass) {
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER: return sqlIntegerValue_Create(query);
    case SQL_CLASS_DECIMAL:
      return sqlDecimalValue_Create(query, 0, 31, argument->vector->GetDecimalScale(argument));
    case SQL_CLASS_FLOAT: return argument->vector->CloneType(argument);
    case SQL_CLASS_INTERVAL:
      return sqlIntervalValue_Create(query, argument->vector->GetIntervalUnit(argument), 15, secondsPrecision);
    default: return nullptr;
  }
}

// Refuses an argument that is neither numeric nor an interval (-323).
int CheckNumericOrInterval(SqlFunction* node) {
  SqlValue* v = Part(node).argument->result;
  if (IsNumeric(v) || v->typeClass == SQL_CLASS_INTERVAL) return 0;
  sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_NUMERIC_OR_INTVL_EXPR, node->sourceToken, v);
  return -1;
}

// PrepareCommon for the aggregates of numbers and intervals, then the check
// of the argument's type: 0, or -1 after logging.
int PrepareNumeric(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped, bool constantExempt) {
  if (PrepareCommon(node, scope, insideAggregate, grouped, constantExempt) != 0) return -1;
  return CheckNumericOrInterval(node);
}

// Adds the argument's value to `sum` (the first value is assigned): 0, or
// -1 after logging -402.
int AddTo(SqlFunction* node, SqlValue* sum) {
  // `sum` is NULL until the group's first value arrives, so a group without values ends as NULL
  // and not as zero. Skip must have taken the row beforehand, as the argument's value is read here
  // without a NULL test.
  SqlAggregatePart& p = Part(node);
  SqlValue* value = p.argument->result;
  if (sum->nullFlag) return Store(sum, value) == 0 ? 0 : Fail(node, SQL_ERR_MATH_OVERFLOW);
  // The addition goes into a separate value and is then assigned back, so `sum` is never both
  // operand and target of Math. The scratch value is created at the first addition and reused for
  // later rows and groups.
  if (p.scratch == nullptr) p.scratch = sum->vector->CloneType(sum);
  if (p.scratch == nullptr) return NoMemory(node);
  // A failed addition, a NULL outcome and a refused assignment are all reported as the same
  // overflow.
  if (p.scratch->vector->Math(p.scratch, sum, value, SQL_MATH_ADD) != 0 || p.scratch->nullFlag ||
      sum->vector->Assign(sum, p.scratch) < 0)
    return Fail(node, SQL_ERR_MATH_OVERFLOW);
  return 0;
}

int CountRow(SqlFunction* node) {
  SqlAggregatePart& p = Part(node);
  // The test comes before the increment because overflowing a signed integer is undefined
  // behaviour in C++. COUNT, AVG and VARIANCE share this limit.
  if (p.rowCount == INT_MAX) return Fail(node, SQL_ERR_MATH_OVERFLOW);
  ++p.rowCount;
  return 0;
}

// Releases what an execution gathered but keeps the DISTINCT table itself, emptied, so that the
// node can run again without another Prepare.
void AggregateCleanUp(SqlFunction* node) {
  SqlAggregatePart& p = Part(node);
  if (p.argument != nullptr) p.argument->vector->CleanUp(p.argument);
  StartDistinct(node);
}

// Only the DISTINCT table is released here. The pointer is cleared so that a second call finds
// nothing to destroy.
void AggregateDestroy(SqlFunction* node) {
  SqlAggregatePart& p = Part(node);
  if (p.distinctTable != nullptr) sqlTempTable_Destroy(p.distinctTable);
  p.distinctTable = nullptr;
}

// ---------------------------------------------------------------------------
// COUNT
// ---------------------------------------------------------------------------

int CountPrepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped) {
  if (PrepareCommon(node, scope, insideAggregate, grouped, false) != 0) return -1;
  if (NewResult(node, sqlIntegerValue_Create(node->query)) == nullptr) return NoMemory(node);
  return CreateDistinctTable(node);
}

// With `start` set it opens a group and reads no row; otherwise it counts the current row. Without
// an argument each row counts. With one, the rows that Skip turns away do not: the values 4, NULL,
// 4 give 2, or 1 with DISTINCT.
int CountSubEval(SqlFunction* node, int start) {
  SqlAggregatePart& p = Part(node);
  if (start) {
    p.rowCount = 0;
    StartDistinct(node);
    return 0;
  }
  if (p.argument != nullptr) {
    int skip = Skip(node);
    // A skipped row is a success for the caller, so 1 becomes 0 and only the logged failure is
    // passed on.
    if (skip != 0) return skip < 0 ? -1 : 0;
  }
  return CountRow(node);
}

// A group without rows gives 0 here, where the other aggregates of this kind set NULL for an empty
// group.
int CountEvaluate(SqlFunction* node) {
  node->result->vector->SetInteger(node->result, Part(node).rowCount);
  return 0;
}

// ---------------------------------------------------------------------------
// MIN and MAX
// ---------------------------------------------------------------------------

int MinMaxPrepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped) {
  SqlAggregatePart& p = Part(node);
  if (PrepareCommon(node, scope, insideAggregate, grouped, true) != 0) return -1;
  // The result has the argument's own type, as it is a copy of one of the argument's values.
  SqlValue* result = NewResult(node, p.argument->result->vector->CloneType(p.argument->result));
  if (result == nullptr) return NoMemory(node);
  result->vector->SetNull(result);
  // A constant has one value whatever the rows are, so it is stored once here and MinMaxSubEval
  // then leaves the result alone.
  if (node->constantFlag && Store(result, p.argument->result) != 0) return Fail(node, SQL_ERR_MATH_OVERFLOW);
  // No DISTINCT table is made even when DISTINCT was given: repeated values cannot change the
  // least or the greatest one.
  return 0;
}

// The result itself holds the best value so far and is NULL until the first non-NULL value. The
// SubEval call with `start` must come before the rows of a group, or the previous group's extreme
// would take part.
int MinMaxSubEval(SqlFunction* node, int start) {
  SqlAggregatePart& p = Part(node);
  if (node->constantFlag) return 0;
  if (start) {
    node->result->vector->SetNull(node->result);
    return 0;
  }
  if (sqlFunction_EvalOperand(p.argument) != 0) return -1;
  SqlValue* value = p.argument->result;
  if (value->nullFlag) return 0;
  // A NULL result means that no value has been taken yet, so the first one is stored without a
  // comparison.
  bool replace = node->result->nullFlag;
  if (!replace) {
    int c = node->result->vector->Compare(node->result, value);
    // `c` compares the held value with the new one. With 3 held and 7 arriving, `c` is negative:
    // MAX, whose op is LT, takes 7, and MIN, whose op is GT, keeps 3. Equal values leave the held
    // one.
    replace = p.op == SQL_CMP_LT ? c < 0 : c > 0;  // MAX keeps the greater, MIN the smaller
  }
  if (replace && Store(node->result, value) != 0) return Fail(node, SQL_ERR_MATH_OVERFLOW);
  return 0;
}

// ---------------------------------------------------------------------------
// SUM
// ---------------------------------------------------------------------------

int SumPrepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped) {
  SqlAggregatePart& p = Part(node);
  if (PrepareNumeric(node, scope, insideAggregate, grouped, false) != 0) return -1;
  SqlValue* argument = p.argument->result;
  // Only an interval has a seconds precision to ask for, and SumType uses the number in its
  // interval case only.
  int seconds = argument->typeClass == SQL_CLASS_INTERVAL ? argument->vector->GetSecondsPrecision(argument) : 0;
  if (NewResult(node, SumType(node->query, argument, seconds)) == nullptr) return NoMemory(node);
  return CreateDistinctTable(node);
}

// The running sum is kept directly in the node's result, so SUM needs no Evaluate of its own. If
// each row is skipped, the result stays NULL from the group's start.
int SumSubEval(SqlFunction* node, int start) {
  if (start) {
    node->result->vector->SetNull(node->result);
    StartDistinct(node);
    return 0;
  }
  int skip = Skip(node);
  if (skip != 0) return skip < 0 ? -1 : 0;
  return AddTo(node, node->result);
}

// ---------------------------------------------------------------------------
// AVG
// ---------------------------------------------------------------------------

int AvgPrepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped) {
  // Three values are prepared: the result, a sum wide enough for many rows, and an INTEGER that
  // carries the row count into the division.
  SqlAggregatePart& p = Part(node);
  SqlQuery* query = node->query;
  if (PrepareNumeric(node, scope, insideAggregate, grouped, true) != 0) return -1;
  SqlValue* argument = p.argument->result;
  SqlValue* result;
  int seconds = 0;
  switch (argument->typeClass) {
    case SQL_CLASS_DECIMAL: {
      int precision = argument->vector->GetDecimalPrecision(argument);
      int scale = argument->vector->GetDecimalScale(argument);
      // The digits that the integer part does not need go to the fraction. DECIMAL(7,2) has 5
      // integer digits, so s is 26 and the average is DECIMAL(31,26). DECIMAL(31,0) leaves s at 0.
      int s = 31 - (precision - scale);
      result = sqlDecimalValue_Create(query, 0, 31, s > 0 ? s : 0);
      break;
    }
    case SQL_CLASS_INTERVAL:
      seconds = argument->vector->GetSecondsPrecision(argument);
      // The average keeps the argument's leading precision, since it cannot exceed the largest
      // value. The sum, made by SumType, gets 15 digits there because it can.
      result = sqlIntervalValue_Create(query, argument->vector->GetIntervalUnit(argument),
                                       argument->vector->GetLeadingFieldPrecision(argument), 6);
      break;
    default: result = SumType(query, argument, 0); break;
  }
  if (NewResult(node, result) == nullptr) return NoMemory(node);
  p.sum = SumType(query, argument, seconds);
  p.count = sqlIntegerValue_Create(query);
  if (p.sum == nullptr || p.count == nullptr) return NoMemory(node);
  // The average of a constant is the constant. It is stored here, and both AvgSubEval and
  // AvgEvaluate return at once for such a node.
  if (node->constantFlag) {
    if (Store(result, argument) != 0) return Fail(node, SQL_ERR_MATH_OVERFLOW);
    return 0;
  }
  return CreateDistinctTable(node);
}

int AvgSubEval(SqlFunction* node, int start) {
  SqlAggregatePart& p = Part(node);
  if (node->constantFlag) return 0;
  if (start) {
    p.rowCount = 0;
    p.sum->vector->SetNull(p.sum);
    StartDistinct(node);
    return 0;
  }
  int skip = Skip(node);
  if (skip != 0) return skip < 0 ? -1 : 0;
  // Counted only after Skip, so `rowCount` is the number of values in the sum and not the number
  // of rows read.
  if (CountRow(node) != 0) return -1;
  return AddTo(node, p.sum);
}

int AvgEvaluate(SqlFunction* node) {
  SqlAggregatePart& p = Part(node);
  if (node->constantFlag) return 0;
  SqlValue* result = node->result;
  // This case must come first, as the division below would otherwise have a zero divisor.
  if (p.rowCount == 0) {
    result->vector->SetNull(result);
    return 0;
  }
  // A single value is its own average, so it is stored without a division.
  if (p.rowCount == 1) return Store(result, p.sum) == 0 ? 0 : Fail(node, SQL_ERR_MATH_OVERFLOW);
  // Math works on SqlValues, so the count is first put into one. The values 2, 4 and 9 leave a sum
  // of 15 and a count of 3, which gives 5.
  p.count->vector->SetInteger(p.count, p.rowCount);
  if (result->vector->Math(result, p.sum, p.count, SQL_MATH_DIVIDE) != 0 || result->nullFlag)
    return Fail(node, SQL_ERR_MATH_OVERFLOW);
  return 0;
}

// ---------------------------------------------------------------------------
// VARIANCE and STDDEV
// ---------------------------------------------------------------------------
//
// The population variance from a running mean and sum of squared
// deviations: summing values and squares separately loses every digit of
// a small spread around a large mean (1e9 + 1 to 1e9 + 4 would not give
// 1.25), and could even go negative.

int VariancePrepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped) {
  SqlAggregatePart& p = Part(node);
  if (PrepareNumeric(node, scope, insideAggregate, grouped, true) != 0) return -1;
  SqlValue* argument = p.argument->result;
  // The deviations are computed on one plain number per value. An interval therefore has to
  // consist of a single field, such as DAY, and not a range such as DAY TO HOUR.
  if (argument->typeClass == SQL_CLASS_INTERVAL &&
      argument->vector->GetHighDtField(argument) != argument->vector->GetLowDtField(argument)) {
    sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_SIMPLE_INTERVAL_EXPR, node->sourceToken, argument);
    return -1;
  }
  SqlValue* result = NewResult(node, sqlFloatValue_Create(node->query, 2));
  if (result == nullptr) return NoMemory(node);
  // A constant does not vary: its variance and deviation are 0, or NULL when the constant is NULL.
  // No row is read for it later.
  if (node->constantFlag) {
    if (argument->nullFlag) result->vector->SetNull(result);
    else result->vector->SetFloat(result, 0.0);
    return 0;
  }
  return CreateDistinctTable(node);
}

int VarianceSubEval(SqlFunction* node, int start) {
  SqlAggregatePart& p = Part(node);
  if (node->constantFlag) return 0;
  if (start) {
    p.rowCount = 0;
    p.mean = 0;
    p.squares = 0;
    StartDistinct(node);
    return 0;
  }
  int skip = Skip(node);
  if (skip != 0) return skip < 0 ? -1 : 0;
  // The count must already include this row when the mean is updated below, since `delta` is
  // divided by it.
  if (CountRow(node) != 0) return -1;
  double x = p.argument->result->vector->ToDouble(p.argument->result);
  // `delta` uses the old mean and the factor in `squares` the new one, so these three steps cannot
  // change places. For 1, 2, 3, 4 the mean goes 1, 1.5, 2, 2.5 and `squares` goes 0, 0.5, 2, 5.
  double delta = x - p.mean;
  p.mean += delta / p.rowCount;
  p.squares += delta * (x - p.mean);
  // Extreme values can overflow the doubles to infinity or NaN, which would spoil the later rows
  // of the group, so the row that causes it is reported.
  if (!std::isfinite(p.mean) || !std::isfinite(p.squares)) return Fail(node, SQL_ERR_MATH_OVERFLOW);
  return 0;
}

int VarianceEvaluate(SqlFunction* node) {
  SqlAggregatePart& p = Part(node);
  if (node->constantFlag) return 0;
  SqlValue* result = node->result;
  if (p.rowCount == 0) {
    result->vector->SetNull(result);
    return 0;
  }
  // Divides by n and not by n - 1: for 1, 2, 3, 4 it is 5 / 4 = 1.25. One row gives exactly 0.
  double variance = p.rowCount == 1 ? 0.0 : p.squares / p.rowCount;
  if (variance < 0) variance = 0;  // rounding of the deviations, never a real negative
  // STDDEV differs from VARIANCE only here. The clamp above has to come first, as the root of a
  // negative number is NaN.
  if (p.squareRoot) variance = std::sqrt(variance);
  if (!sql::DoubleInRange(variance) || result->vector->SetFloat(result, variance) != 0)
    return Fail(node, SQL_ERR_MATH_OVERFLOW);
  return 0;
}

const SqlFunctionVTable kCountVTable = {CountPrepare,  sqlFunction_Default_OptimizeScan, CountSubEval,
                                        CountEvaluate, AggregateCleanUp,                 AggregateDestroy};
// MIN and MAX keep their value in the result and own no DISTINCT table, so the default Evaluate
// and Destroy serve them.
const SqlFunctionVTable kMinMaxVTable = {MinMaxPrepare, sqlFunction_Default_OptimizeScan, MinMaxSubEval,
                                         sqlFunction_Default_Evaluate, AggregateCleanUp, sqlFunction_Default_Destroy};
// SUM also uses the default Evaluate, but it can own a DISTINCT table and so needs
// AggregateDestroy.
const SqlFunctionVTable kSumVTable = {SumPrepare, sqlFunction_Default_OptimizeScan, SumSubEval,
                                      sqlFunction_Default_Evaluate, AggregateCleanUp, AggregateDestroy};
const SqlFunctionVTable kAvgVTable = {AvgPrepare,  sqlFunction_Default_OptimizeScan, AvgSubEval,
                                      AvgEvaluate, AggregateCleanUp,                 AggregateDestroy};
const SqlFunctionVTable kVarianceVTable = {VariancePrepare,  sqlFunction_Default_OptimizeScan, VarianceSubEval,
                                           VarianceEvaluate, AggregateCleanUp,                 AggregateDestroy};

SqlFunction* NewAggregate(SqlQuery* query, const SqlFunctionVTable* vector, int kind, int token,
                          SqlFunction* argument, int distinct) {
  SqlFunction* node = sqlFunction_Alloc(query, vector, kind, token);
  if (node == nullptr) return nullptr;
  // The clearing must precede the assignments below. AddTo, Skip and AggregateDestroy rely on
  // `scratch` and `distinctTable` being null until they are created.
  std::memset(&node->part.aggregate, 0, sizeof node->part.aggregate);
  Part(node).argument = argument;
  Part(node).distinct = distinct ? 1 : 0;
  node->aggregateFlag = 1;
  return node;
}

}  // namespace

// These are copies by value. The Create functions below pass the address of the k tables, so the
// address of a copy differs from the one a node was given.
const SqlFunctionVTable CountFunction_VTable = kCountVTable;
const SqlFunctionVTable MinMaxFunction_VTable = kMinMaxVTable;
const SqlFunctionVTable SumFunction_VTable = kSumVTable;
const SqlFunctionVTable AvgFunction_VTable = kAvgVTable;
const SqlFunctionVTable VarianceFunction_VTable = kVarianceVTable;

SqlFunction* sqlCountFunction_Create(SqlQuery* query, int token, SqlFunction* argument, int distinct) {
  return NewAggregate(query, &kCountVTable, SQL_FN_COUNT, token, argument, distinct);
}

SqlFunction* sqlMinMaxFunction_Create(SqlQuery* query, int token, int maxFlag, SqlFunction* argument, int distinct) {
  SqlFunction* node = NewAggregate(query, &kMinMaxVTable, SQL_FN_MIN_MAX, token, argument, distinct);
  if (node == nullptr) return nullptr;
  // The op is the relation of the held value to the new one that makes MinMaxSubEval replace it,
  // hence LT for MAX.
  Part(node).op = maxFlag ? SQL_CMP_LT : SQL_CMP_GT;
  // The argument's flag is read once, here, so it must be final before the aggregate is created.
  node->constantFlag = argument != nullptr ? argument->constantFlag : 0;
  return node;
}

// Unlike AVG, a SUM is not marked constant with its argument: SUM(5) over three rows is 15, so the
// rows have to be gone through.
SqlFunction* sqlSumFunction_Create(SqlQuery* query, int token, SqlFunction* argument, int distinct) {
  return NewAggregate(query, &kSumVTable, SQL_FN_SUM, token, argument, distinct);
}

SqlFunction* sqlAvgFunction_Create(SqlQuery* query, int token, SqlFunction* argument, int distinct) {
  SqlFunction* node = NewAggregate(query, &kAvgVTable, SQL_FN_AVG, token, argument, distinct);
  if (node != nullptr) node->constantFlag = argument != nullptr ? argument->constantFlag : 0;
  return node;
}

SqlFunction* sqlVarianceFunction_Create(SqlQuery* query, int token, SqlFunction* argument, int distinct,
                                        int standardDeviation) {
  SqlFunction* node = NewAggregate(query, &kVarianceVTable, SQL_FN_VARIANCE, token, argument, distinct);
  if (node == nullptr) return nullptr;
  // One node kind serves both functions, and this flag selects STDDEV in VarianceEvaluate.
  Part(node).squareRoot = standardDeviation ? 1 : 0;
  node->constantFlag = argument != nullptr ? argument->constantFlag : 0;
  return node;
}
