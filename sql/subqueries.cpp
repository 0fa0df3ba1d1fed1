// Subqueries inside expressions: the scalar subquery, the quantified
// comparison (ANY, SOME, ALL) and EXISTS. A subquery that reads no column
// of an enclosing query runs once per opening of the query: the scalar and
// EXISTS nodes keep their result, the quantified comparison its distinct
// values in a cache. See sql/README.md ("Subqueries").
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"

namespace {

// Evaluates subqueries used as operands by driving the iterator in the node's subquery part.
// Prepare binds that iterator to the enclosing scope and notes whether it is correlated;
// evaluation then runs Execute, Reset, Fetch and CleanUp on it in this order. Fetch returns 0 for
// a row, 1 at the end and a negative value on failure. Uncorrelated scalar and EXISTS nodes set
// evaluatedFlag after a successful run, while an uncorrelated quantified comparison fills a
// temporary table once and rescans it for each left value. CleanUp undoes both at the end of an
// opening.
SqlSubqueryPart& Part(SqlFunction* node) { return node->part.subquery; }

int Fail(SqlQuery* query, int code, int token) {
  sqlQuery_LogError(query, code, token);
  return -1;
}

// The lowest level referred to equals the subquery's own level exactly when nothing outside it is
// read.
bool Correlated(const SqlIterator* top) { return top->minCorrLevel != top->scopeLevel; }

void SetTruth(SqlFunction* node, int truth) { node->result->vector->SetBoolean(node->result, truth); }

// Only a negative result of Assign counts as failure. A null source is handled first and never
// reaches Assign.
int Store(SqlValue* value, SqlValue* source) {
  if (source->nullFlag) {
    value->vector->SetNull(value);
    return 0;
  }
  return value->vector->Assign(value, source) < 0 ? -1 : 0;
}

// Prepares the subquery with the enclosing scope and reports its lowest
// correlation level there: 0 or -1.
int PrepareSubquery(SqlFunction* node, SqlScope* scope) {
  SqlIterator* top = Part(node).top;
  if (top->vector->Prepare(top, scope) != 0) return -1;
  // Passing the level on lets the enclosing scope account for references that reach beyond it.
  sqlScope_ReportCorrLevel(scope, top->minCorrLevel);
  Part(node).correlated = Correlated(top) ? 1 : 0;
  return 0;
}

int SingleColumn(SqlFunction* node) {
  SqlIterator* top = Part(node).top;
  if (top->degree == 1) return 0;
  return Fail(node->query, SQL_ERR_SINGLE_COLUMN_REQUIRED, top->sourcePosition);
}

// Keeps a value from an earlier Prepare instead of creating a second one.
int NewBoolean(SqlFunction* node) {
  if (node->result == nullptr) node->result = sqlBooleanValue_Create(node->query);
  if (node->result != nullptr) return 0;
  sqlQuery_LogNoMemory(node->query, node->sourceToken);
  return -1;
}

// Executes and resets the subquery: 0 or -1.
int Open(SqlIterator* top) {
  if (top->vector->Execute(top) != 0) return -1;
  return top->vector->Reset(top);
}

// ---------------------------------------------------------------------------
// Scalar subquery
// ---------------------------------------------------------------------------

int ScalarPrepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int) {
  // Only the scalar subquery is refused inside an aggregate; EXISTS ignores this argument.
  if (insideAggregate) return Fail(node->query, SQL_ERR_SUBQUERY_IN_AGGREGATE, node->sourceToken);
  if (PrepareSubquery(node, scope) != 0 || SingleColumn(node) != 0) return -1;
  SqlValue* column = Part(node).top->rowValues[0];
  node->result = column->vector->CloneType(column);
  if (node->result == nullptr) {
    sqlQuery_LogNoMemory(node->query, node->sourceToken);
    return -1;
  }
  // A correlated subquery is rated far higher because it runs again for each evaluation.
  node->complexity = Part(node).correlated ? 1002 : 52;
  return 0;
}

int ScalarEvaluate(SqlFunction* node) {
  SqlIterator* top = Part(node).top;
  int rc = Open(top);
  if (rc == 0) rc = top->vector->Fetch(top);
  // No row at all makes the scalar subquery null, which is not an error.
  if (rc == 1) {
    node->result->vector->SetNull(node->result);
    rc = 0;
  } else if (rc == 0) {
    // The value is stored before the second Fetch, because that call may replace the contents of
    // rowValues.
    if (Store(node->result, top->rowValues[0]) != 0) {
      sqlQuery_LogAssignError(node->query, -1, node->sourceToken, top->rowValues[0], node->result);
      rc = -1;
    } else {
      // Looks for a second row: finding one is the error, and reaching the end is the good case.
      int next = top->vector->Fetch(top);
      if (next == 0) rc = Fail(node->query, SQL_ERR_CARDINALITY_VIOLATION, top->sourcePosition);
      else if (next < 0) rc = -1;
    }
  }
  // Reached on every path, also after a failed Open, so the iterator is not left open.
  top->vector->CleanUp(top);
  // A correlated result holds only for the current outer row, and a failed run has none to keep.
  if (rc == 0 && !Part(node).correlated) node->evaluatedFlag = 1;
  return rc;
}

// Serves EXISTS as well. Clearing the flag makes the next opening run the subquery again.
void ScalarCleanUp(SqlFunction* node) {
  Part(node).top->vector->CleanUp(Part(node).top);
  node->evaluatedFlag = 0;
}

// ---------------------------------------------------------------------------
// EXISTS
// ---------------------------------------------------------------------------

int ExistsPrepare(SqlFunction* node, SqlScope* scope, int, int) {
  SqlSubqueryPart& p = Part(node);
  // Removing duplicates cannot change whether a row exists, so that work is dropped. The iterator
  // has to be exchanged before it is prepared.
  if (p.top->kind == SQL_IT_UNIQUE) p.top = sqlUniqueRowsIterator_Neutralize(p.top);
  if (PrepareSubquery(node, scope) != 0 || NewBoolean(node) != 0) return -1;
  node->complexity = p.correlated ? 1002 : 52;
  return 0;
}

int ExistsEvaluate(SqlFunction* node) {
  SqlIterator* top = Part(node).top;
  int rc = Open(top);
  if (rc == 0) rc = top->vector->Fetch(top);
  // One Fetch decides: a row gives true, the end gives false. The result is never unknown.
  if (rc >= 0) SetTruth(node, rc == 0 ? SQL_TRUE : SQL_FALSE);
  top->vector->CleanUp(top);
  if (rc < 0) return -1;
  if (!Part(node).correlated) node->evaluatedFlag = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Quantified comparison
// ---------------------------------------------------------------------------

int QuantPrepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped) {
  SqlSubqueryPart& p = Part(node);
  SqlQuery* query = node->query;
  // Repeated values cannot change the outcome of ANY or ALL either.
  if (p.top->kind == SQL_IT_UNIQUE) p.top = sqlUniqueRowsIterator_Neutralize(p.top);
  if (p.left->vector->Prepare(p.left, scope, insideAggregate, grouped) != 0) return -1;
  if (PrepareSubquery(node, scope) != 0 || SingleColumn(node) != 0) return -1;
  SqlValue* left = p.left->result;
  SqlValue* column = p.top->rowValues[0];
  if (left->comparisonClass != column->comparisonClass || left->enumType != column->enumType) {
    sqlQuery_LogIncompatError(query, node->sourceToken, left, column);
    return -1;
  }
  if (NewBoolean(node) != 0) return -1;
  node->complexity = p.left->complexity + 2 + (p.correlated ? 1000 : 0);
  if (p.correlated) {
    // Points at the live column, so each Fetch of the subquery changes what is compared.
    p.compared = column;
    return 0;
  }
  p.cacheValue = column->vector->CloneType(column);
  if (p.cacheValue == nullptr) {
    sqlQuery_LogNoMemory(query, node->sourceToken);
    return -1;
  }
  SqlIndexDesc key{0, 0};
  int rc = sqlDatabase_CreateTempTable(query->database, 1, &p.cacheValue, 1, &key, 1, &p.cache);
  if (rc != 0) return Fail(query, rc, node->sourceToken);
  // Points at the value that fetches from the cache fill, so the comparison loop is the same in
  // both cases.
  p.compared = p.cacheValue;
  node->complexity += 50;
  return 0;
}

// Fills the cache from the subquery (once per opening): 0 or -1.
int FillCache(SqlFunction* node) {
  SqlSubqueryPart& p = Part(node);
  // Frozen means completely filled; later evaluations in this opening reuse the rows.
  if (sqlTempTable_IsFrozen(p.cache)) return 0;
  SqlIterator* top = p.top;
  int rc = Open(top);
  while (rc == 0 && (rc = top->vector->Fetch(top)) == 0) {
    if (sqlIterator_Cancelled(top)) {
      rc = -1;
      break;
    }
    int duplicate = 0;
    // The duplicate flag is not looked at, since a repeated value adds nothing to the comparison.
    int code = sqlTempTable_Insert(p.cache, top->rowValues, &duplicate);
    if (code != 0) rc = Fail(node->query, code, node->sourceToken);
  }
  // Only a subquery read to its end freezes the cache; a cancelled or failed run leaves it
  // unfrozen.
  if (rc == 1) {
    int code = sqlTempTable_Freeze(p.cache);
    rc = code == 0 ? 0 : Fail(node->query, code, node->sourceToken);
  }
  top->vector->CleanUp(top);
  return rc;
}

// The next compared value: 0, 1 at the end, -1 after logging.
int NextCompared(SqlFunction* node) {
  SqlSubqueryPart& p = Part(node);
  // Without a cache the subquery is correlated and is read directly.
  if (p.cache == nullptr) return p.top->vector->Fetch(p.top);
  int code = sqlTempTable_Fetch(p.cache, &p.cacheValue);
  if (code == 0) return 0;
  if (code == SQL_NO_MORE_ROWS) return 1;
  return Fail(node->query, code, node->sourceToken);
}

int QuantEvaluate(SqlFunction* node) {
  SqlSubqueryPart& p = Part(node);
  if (sqlFunction_EvalOperand(p.left) != 0) return -1;
  SqlValue* left = p.left->result;
  if (left->nullFlag) {
    SetTruth(node, SQL_UNKNOWN);
    return 0;
  }
  int rc;
  if (p.cache != nullptr) {
    rc = FillCache(node);
    if (rc == 0) {
      // Goes back to the first cached row, because an earlier evaluation may have stopped in the
      // middle.
      int code = sqlTempTable_Reset(p.cache);
      if (code != 0) rc = Fail(node->query, code, node->sourceToken);
    }
  } else {
    rc = Open(p.top);
  }
  // The answer when no value decides otherwise: over an empty subquery ALL is true and ANY is
  // false.
  int truth = p.all ? SQL_TRUE : SQL_FALSE;
  while (rc == 0) {
    if (sqlIterator_Cancelled(p.top)) {
      rc = -1;
      break;
    }
    rc = NextCompared(node);
    if (rc != 0) break;
    if (p.compared->nullFlag) {
      if (p.all) {
        truth = SQL_FALSE;
        break;
      }
      continue;
    }
    int t = sqlValue_TestCompare(left, p.compared, p.op);
    // The first comparison that is not true settles ALL: 5 > ALL (3, 7) passes 3 and stops at 7
    // with false.
    if (p.all && t != SQL_TRUE) {
      truth = t;
      break;
    }
    // The first true comparison settles ANY: 5 = ANY (3, 5, 9) never reads 9.
    if (!p.all && t == SQL_TRUE) {
      truth = SQL_TRUE;
      break;
    }
  }
  // With a cache, FillCache has already cleaned up the subquery.
  if (p.cache == nullptr) p.top->vector->CleanUp(p.top);
  if (rc < 0) return -1;
  SetTruth(node, truth);
  return 0;
}

// Only the left operand can take part in the aggregation of the enclosing query, and a constant
// one has nothing to add up.
int QuantSubEval(SqlFunction* node, int start) {
  SqlFunction* left = Part(node).left;
  if (left->aggregateFlag && !left->constantFlag) return left->vector->SubEval(left, start);
  return 0;
}

void QuantCleanUp(SqlFunction* node) {
  SqlSubqueryPart& p = Part(node);
  p.left->vector->CleanUp(p.left);
  p.top->vector->CleanUp(p.top);
  // Values of one opening must not reach the next, where the subquery may return others.
  if (p.cache != nullptr) sqlTempTable_MakeEmpty(p.cache);
}

void QuantDestroy(SqlFunction* node) {
  SqlSubqueryPart& p = Part(node);
  if (p.cache != nullptr) sqlTempTable_Destroy(p.cache);
  p.cache = nullptr;
}

SqlFunction* NewSubqueryNode(SqlQuery* query, const SqlFunctionVTable* vector, int kind, int token,
                             SqlIterator* top) {
  SqlFunction* node = sqlFunction_Alloc(query, vector, kind, token);
  if (node == nullptr) return nullptr;
  // A null cache has a meaning here: NextCompared then reads the subquery, and QuantDestroy has
  // nothing to destroy.
  std::memset(&node->part.subquery, 0, sizeof node->part.subquery);
  Part(node).top = top;
  return node;
}

}  // namespace

const SqlFunctionVTable SubqueryFunction_VTable = {ScalarPrepare,  sqlFunction_Default_OptimizeScan,
                                                   sqlFunction_Default_SubEval, ScalarEvaluate,
                                                   ScalarCleanUp,  sqlFunction_Default_Destroy};
const SqlFunctionVTable ExistsFunction_VTable = {ExistsPrepare,  sqlFunction_Default_OptimizeScan,
                                                 sqlFunction_Default_SubEval, ExistsEvaluate,
                                                 ScalarCleanUp,  sqlFunction_Default_Destroy};
const SqlFunctionVTable QuantCompFunction_VTable = {QuantPrepare,  sqlFunction_Default_OptimizeScan, QuantSubEval,
                                                    QuantEvaluate, QuantCleanUp,                     QuantDestroy};

SqlFunction* sqlSubqueryFunction_Create(SqlQuery* query, int token, SqlIterator* subquery) {
  return NewSubqueryNode(query, &SubqueryFunction_VTable, SQL_FN_SUBQUERY, token, subquery);
}

SqlFunction* sqlExistsFunction_Create(SqlQuery* query, int token, SqlIterator* subquery) {
  return NewSubqueryNode(query, &ExistsFunction_VTable, SQL_FN_EXISTS, token, subquery);
}

SqlFunction* sqlQuantCompFunction_Create(SqlQuery* query, int token, int op, SqlFunction* left, SqlIterator* subquery,
                                         int all) {
  SqlFunction* node = NewSubqueryNode(query, &QuantCompFunction_VTable, SQL_FN_QUANT_COMP, token, subquery);
  if (node == nullptr) return nullptr;
  SqlSubqueryPart& p = Part(node);
  p.op = op;
  p.left = left;
  p.all = all ? 1 : 0;
  // The node counts as an aggregate exactly when its left operand does.
  node->aggregateFlag = left->aggregateFlag;
  return node;
}
