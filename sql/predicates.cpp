// Predicates and conditional expressions: AND, OR and NOT in three-valued
// logic, comparisons, BETWEEN, LIKE, IN lists, IS NULL, CASE, NULLIF and
// COALESCE, and the hand-over of key-column conditions to the table scan.
#include <cstring>
#include <vector>

#include "kernel/pk.h"
#include "kernel/ps.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"

// Builds and runs the nodes for predicates and conditional expressions, each driven through a
// table of functions. Creation stores the operands and derives the flags; Prepare settles types,
// makes the result value and folds constants; OptimizeScan offers key-column bounds to table
// scans; Evaluate then writes each row's outcome into the node's result. Truth values are 0
// unknown, 1 false and 2 true, and serve as indexes into these tables. After that, leading text
// comparisons can be given to a scan, which tests them on raw column text through
// sqlColumnCondition_FailsText.
const int32_t And_Table[9] = {0, 1, 0, 1, 1, 1, 0, 1, 2};
// Unknown (0) stays unknown, false (1) becomes true (2) and true becomes false.
const int32_t Not_Table[3] = {0, 2, 1};
const int32_t NotFunction_TruthTable[3] = {0, 2, 1};

// Mirrors an operator for exchanged operands; it does not negate it. `5 < c` has to become `c >
// 5`, so codes 2 and 3 swap, as do 4 and 5, while 0 and 1 are symmetric and stay. Other codes come
// back unchanged.
int sqlValue_InverseCompType(int op) {
  static const int kInverse[6] = {0, 1, 3, 2, 5, 4};
  return op >= 0 && op < 6 ? kInverse[op] : op;
}

namespace {

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

int Truth(const SqlFunction* node) {
  // A missing, non-BOOLEAN, null or out-of-range result reads as unknown, so the return value is
  // within 0 to 2 and can index the truth tables directly.
  const SqlValue* v = node->result;
  if (v == nullptr || v->typeClass != SQL_CLASS_BOOLEAN || v->nullFlag) return SQL_UNKNOWN;
  int t = v->part.boolean.truth;
  return t >= SQL_UNKNOWN && t <= SQL_TRUE ? t : SQL_UNKNOWN;
}

// Needs the node's BOOLEAN result to exist, so MakeBooleanResult must have succeeded first.
void SetTruth(SqlFunction* node, int truth) { node->result->vector->SetBoolean(node->result, truth); }

int Eval(SqlFunction* operand) { return sqlFunction_EvalOperand(operand); }

// Calls `visit` on every operand node of `node` (null entries skipped).
template <typename Visit>
void ForEachOperand(SqlFunction* node, Visit visit) {
  // Null entries are normal: ESCAPE, ELSE and the CASE subject are optional, a WHEN may have no
  // result node, and AndFunction_OptimizeScan blanks the conditions a scan has taken over.
  auto v = [&](SqlFunction* operand) {
    if (operand != nullptr) visit(operand);
  };
  // Flags, SubEval and CleanUp all go through this switch. A new node kind without a case here
  // would look as if it had no operands, and its aggregates would not be reached.
  switch (node->kind) {
    case SQL_FN_AND:
    case SQL_FN_OR:
      for (int i = 0; i < node->part.logic.count; ++i) v(node->part.logic.operands[i]);
      break;
    case SQL_FN_NOT:
    case SQL_FN_NULL_TEST: v(node->part.unary.operand); break;
    case SQL_FN_COMPARE:
      v(node->part.compare.left);
      v(node->part.compare.right);
      break;
    case SQL_FN_BETWEEN:
      v(node->part.between.tested);
      v(node->part.between.low);
      v(node->part.between.high);
      break;
    case SQL_FN_LIKE:
      v(node->part.like.tested);
      v(node->part.like.pattern);
      v(node->part.like.escape);
      break;
    case SQL_FN_IN_LIST:
      v(node->part.inList.tested);
      for (int i = 0; i < node->part.inList.count; ++i) v(node->part.inList.items[i]);
      break;
    case SQL_FN_CASE:
      v(node->part.caseExpr.subject);
      for (WhenClause* w = node->part.caseExpr.whens; w != nullptr; w = w->next) {
        v(w->condition);
        v(w->result);
      }
      v(node->part.caseExpr.elseExpr);
      break;
    case SQL_FN_NULLIF:
      v(node->part.pair.first);
      v(node->part.pair.second);
      break;
    case SQL_FN_COALESCE:
      for (FuncArg* a = node->part.list.list; a != nullptr; a = a->next) v(a->expression);
      break;
    default: break;
  }
}

// The flags of a new node from its operands: aggregate when any has it,
// constant when all have it.
void SetFlags(SqlFunction* node) {
  // `any` keeps a node with no operands from being marked constant, which the starting value of
  // `constant` would otherwise do.
  bool any = false, aggregate = false, constant = true;
  ForEachOperand(node, [&](SqlFunction* operand) {
    any = true;
    aggregate = aggregate || operand->aggregateFlag;
    constant = constant && operand->constantFlag;
  });
  node->aggregateFlag = aggregate ? 1 : 0;
  node->constantFlag = any && constant ? 1 : 0;
}

int SubEval(SqlFunction* node, int reset) {
  int rc = 0;
  ForEachOperand(node, [&](SqlFunction* operand) {
    // Goes down only into operands that hold an aggregate and are not constant. Once one fails,
    // the remaining visits do nothing and its code is returned.
    if (rc == 0 && operand->aggregateFlag && !operand->constantFlag) rc = operand->vector->SubEval(operand, reset);
  });
  return rc;
}

void CleanUp(SqlFunction* node) {
  ForEachOperand(node, [](SqlFunction* operand) { operand->vector->CleanUp(operand); });
}

// Callers read operand->result right after a return of 0, so a successful Prepare must have left a
// result there.
int Prepare(SqlFunction* operand, SqlScope* scope, int inside, int grouped) {
  return operand->vector->Prepare(operand, scope, inside, grouped);
}

// The BOOLEAN result of a predicate: 0, or -1 with -200 recorded.
int MakeBooleanResult(SqlFunction* node) {
  // An existing result is kept, so preparing a node again does not replace it.
  if (node->result != nullptr) return 0;
  node->result = sqlBooleanValue_Create(node->query);
  if (node->result == nullptr) {
    sqlQuery_LogNoMemory(node->query, node->sourceToken);
    return -1;
  }
  return 0;
}

// Folds a constant node at the end of its Prepare.
int Finish(SqlFunction* node) { return node->constantFlag ? node->vector->Evaluate(node) : 0; }

// Brings two operands to one type (enumerated resolution, then literal
// conversion) and checks that they compare: 0, or -1 with the code
// recorded (-315 at `token`).
int Reconcile(SqlFunction* a, SqlFunction* b, int token) {
  if (sqlFunction_ResolveEnum(a, b) != 0 || sqlFunction_ConvertCharLiteral(a, b) != 0) return -1;
  // The enumerated type is compared as well as the class, since values of two different
  // enumerations share a class but have no common order.
  if (a->result->comparisonClass != b->result->comparisonClass || a->result->enumType != b->result->enumType) {
    sqlQuery_LogIncompatError(a->query, token, a->result, b->result);
    return -1;
  }
  return 0;
}

// A column reference that a base-table scan can bound.
bool KeyColumn(const SqlFunction* node) {
  // A position of -1 marks a column that is not part of the index key and so cannot limit the
  // scan.
  return node->kind == SQL_FN_COLVAL && node->scopeInfo.baseTable != nullptr &&
         node->scopeInfo.indexKeyPosition != -1;
}

// Null constants are left out because a comparison with null is unknown for each row and gives no
// usable bound.
bool NonNullConstant(const SqlFunction* node) {
  return node->constantFlag && node->result != nullptr && !node->result->nullFlag;
}

// The value of a non-BOOLEAN evaluation: null, or `from` assigned.
int AssignResult(SqlFunction* node, SqlFunction* from) {
  // A null `from` stands for SQL NULL, which is how CASE, NULLIF and COALESCE ask for a null
  // result.
  if (from == nullptr || from->result->nullFlag) {
    node->result->vector->SetNull(node->result);
    return 0;
  }
  if (node->result->vector->Assign(node->result, from->result) < 0) {
    sqlQuery_LogAssignError(node->query, -1, from->sourceToken, from->result, node->result);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// AND and OR
// ---------------------------------------------------------------------------

int Append(SqlFunction* node, SqlFunction* operand) {
  SqlLogicPart& p = node->part.logic;
  // Storage starts as the two inline slots and grows by 8 entries beyond the current count: 2, 10,
  // 18.
  if (p.count == p.capacity) {
    int grown = p.count + 8;
    auto* bigger = static_cast<SqlFunction**>(PK_ALLOC(sizeof(SqlFunction*) * static_cast<size_t>(grown)));
    if (bigger == nullptr) return -1;
    std::memcpy(bigger, p.operands, sizeof(SqlFunction*) * static_cast<size_t>(p.count));
    // A capacity above 2 is the sign of a heap array. The inline slots are part of the node and
    // must not be freed.
    if (p.capacity > 2) PK_FREE(p.operands);
    p.operands = bigger;
    p.capacity = grown;
  }
  p.operands[p.count++] = operand;
  return 0;
}

// Adds `operand`, dissolving nested nodes of the node's kind with a work
// stack rather than recursion, so that a chain of any length flattens.
int Merge(SqlFunction* node, SqlFunction* operand) {
  // For (a AND b) AND c, the outer node is popped and leaves c with (a AND b) on top; that one
  // leaves b with a on top, and the operands are appended as a, b, c.
  std::vector<SqlFunction*> pending{operand};
  while (!pending.empty()) {
    SqlFunction* next = pending.back();
    pending.pop_back();
    if (next->kind != node->kind) {
      if (Append(node, next) != 0) return -1;
      continue;
    }
    // Its operands go on the stack last first, so the first comes out first.
    SqlLogicPart& inner = next->part.logic;
    for (int i = inner.count; i-- > 0;) pending.push_back(inner.operands[i]);
    // Must follow the pushes: destroying the node gives up its operand array, which `inner` still
    // refers to. LogicDestroy does not destroy the operands themselves, so they live on in the
    // stack.
    sqlFunction_Destroy(next);
  }
  return 0;
}

// Flattens nested nodes of the same kind first, so that they are dissolved before being prepared,
// then prepares the operands and requires each to be BOOLEAN.
int LogicPrepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlLogicPart& p = node->part.logic;
  // Holds for a node still in its created shape. Once flattening has given it more than two
  // operands the array is on the heap, and the step is not repeated.
  if (p.operands == p.inlineOperands && p.count == 2 && p.capacity == 2) {
    SqlFunction* left = p.inlineOperands[0];
    SqlFunction* right = p.inlineOperands[1];
    // Both operands are saved in locals before the count is cleared, because Append writes into
    // the same inline slots again.
    p.count = 0;
    if (Merge(node, left) != 0 || Merge(node, right) != 0) {
      sqlQuery_LogNoMemory(node->query, node->sourceToken);
      return -1;
    }
  }
  node->complexity = 2;
  for (int i = 0; i < p.count; ++i) {
    SqlFunction* operand = p.operands[i];
    if (Prepare(operand, scope, inside, grouped) != 0) return -1;
    if (operand->result->comparisonClass != SQL_CMP_BOOLEAN) {
      sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_BOOLEAN_EXPR, operand->sourceToken, operand->result);
      return -1;
    }
    // The sum starts at 2, so operands of complexity 3 and 4 give 9. A parent uses this figure
    // when it sorts its own operands.
    node->complexity += operand->complexity;
  }
  if (MakeBooleanResult(node) != 0) return -1;
  if (node->constantFlag) return node->vector->Evaluate(node);
  // Done after folding and only above level 0. Reordering leaves the truth value of AND and OR
  // alone, but it changes which operands are evaluated before a decisive one, and the order that
  // sql::TakeLeadingConditions later reads.
  if (node->query->optimisationLevel > 0) sqlFunction_ComplexitySort(p.operands, p.count);
  return 0;
}

// AND stops at the first FALSE, OR at the first TRUE.
int LogicEvaluate(SqlFunction* node, int decisive) {
  // One loop serves both operators: `decisive` is the value that settles the outcome, whatever the
  // other operands hold.
  SqlLogicPart& p = node->part.logic;
  bool unknown = false;
  for (int i = 0; i < p.count; ++i) {
    SqlFunction* operand = p.operands[i];
    // A blanked operand is a condition that the scan already enforces, so it counts as true. An
    // AND whose operands have all been blanked comes out TRUE.
    if (operand == nullptr) continue;
    if (Eval(operand) != 0) return -1;
    int t = Truth(operand);
    if (t == decisive) {
      SetTruth(node, decisive);
      return 0;
    }
    // An unknown does not end the loop, since a later operand may still be decisive: unknown AND
    // FALSE is FALSE.
    if (t == SQL_UNKNOWN) unknown = true;
  }
  // No operand was decisive. TRUE AND unknown gives unknown; with no unknown, AND gives TRUE and
  // OR gives FALSE.
  SetTruth(node, unknown ? SQL_UNKNOWN : (decisive == SQL_FALSE ? SQL_TRUE : SQL_FALSE));
  return 0;
}

int AndFunction_Evaluate(SqlFunction* node) { return LogicEvaluate(node, SQL_FALSE); }
int OrFunction_Evaluate(SqlFunction* node) { return LogicEvaluate(node, SQL_TRUE); }

// Offers each conjunct to the scan by itself. This suits AND because a row must satisfy every
// conjunct, so any one of them may narrow the scan.
int AndFunction_OptimizeScan(SqlFunction* node, int* fullyApplied) {
  SqlLogicPart& p = node->part.logic;
  bool all = true;
  for (int i = 0; i < p.count; ++i) {
    SqlFunction* operand = p.operands[i];
    if (operand == nullptr) continue;
    int applied = 0;
    if (operand->vector->OptimizeScan(operand, &applied) != 0) return -1;
    // Blanking a fully applied conjunct saves testing it again on each row. Code that reads the
    // operand array after this point must accept null entries.
    if (applied) p.operands[i] = nullptr; else all = false;
  }
  *fullyApplied = all ? 1 : 0;
  return 0;
}

// Frees just a heap array and goes back to the empty inline state, so a second call finds nothing
// to free. The operand nodes are not destroyed here.
void LogicDestroy(SqlFunction* node) {
  SqlLogicPart& p = node->part.logic;
  if (p.capacity > 2) PK_FREE(p.operands);
  p.operands = p.inlineOperands;
  p.capacity = 2;
  p.count = 0;
}

// Stores the pair as written; flattening waits for LogicPrepare. If the node cannot be allocated,
// null is returned and both operands are left as they were.
SqlFunction* LogicCreate(SqlQuery* query, int token, const SqlFunctionVTable* vector, int kind, SqlFunction* left,
                         SqlFunction* right) {
  SqlFunction* node = sqlFunction_Alloc(query, vector, kind, token);
  if (node == nullptr) return nullptr;
  SqlLogicPart& p = node->part.logic;
  p.inlineOperands[0] = left;
  p.inlineOperands[1] = right;
  p.operands = p.inlineOperands;
  p.count = 2;
  p.capacity = 2;
  SetFlags(node);
  return node;
}

// ---------------------------------------------------------------------------
// NOT and IS NULL
// ---------------------------------------------------------------------------

int NotFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlFunction* operand = node->part.unary.operand;
  if (Prepare(operand, scope, inside, grouped) != 0) return -1;
  if (operand->result->comparisonClass != SQL_CMP_BOOLEAN) {
    sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_BOOLEAN_EXPR, operand->sourceToken, operand->result);
    return -1;
  }
  if (MakeBooleanResult(node) != 0) return -1;
  node->complexity = operand->complexity + 2;
  return Finish(node);
}

int NotFunction_Evaluate(SqlFunction* node) {
  SqlFunction* operand = node->part.unary.operand;
  if (Eval(operand) != 0) return -1;
  // Truth gives a value from 0 to 2, so the index stays inside the table.
  SetTruth(node, NotFunction_TruthTable[Truth(operand)]);
  return 0;
}

// Takes an operand of any type, unlike NOT, which insists on BOOLEAN.
int NullTestFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlFunction* operand = node->part.unary.operand;
  if (Prepare(operand, scope, inside, grouped) != 0 || MakeBooleanResult(node) != 0) return -1;
  node->complexity = operand->complexity + 2;
  return Finish(node);
}

int NullTestFunction_Evaluate(SqlFunction* node) {
  SqlFunction* operand = node->part.unary.operand;
  if (Eval(operand) != 0) return -1;
  bool isNull = operand->result->nullFlag != 0;
  // The inequality acts as an exclusive or. For 7 IS NOT NULL it is false != true, so TRUE; for
  // NULL IS NOT NULL it is true != true, so FALSE. The outcome is not unknown in either form.
  SetTruth(node, isNull != (node->part.unary.notFlag != 0) ? SQL_TRUE : SQL_FALSE);
  return 0;
}

// ---------------------------------------------------------------------------
// Comparisons, BETWEEN, LIKE
// ---------------------------------------------------------------------------

int CompareFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlComparePart& p = node->part.compare;
  if (Prepare(p.left, scope, inside, grouped) != 0 || Prepare(p.right, scope, inside, grouped) != 0) return -1;
  // Comes after both operands are prepared, because Reconcile reads their result types and may
  // convert a literal to match the other side.
  if (Reconcile(p.left, p.right, node->sourceToken) != 0 || MakeBooleanResult(node) != 0) return -1;
  node->complexity = p.left->complexity + p.right->complexity + 2;
  return Finish(node);
}

// The row value behind a column operand whose own copy would equal it byte
// for byte (a text of the same type that needs no conversion), or null. A
// comparison reads such a value in place instead of copying it per row.
SqlValue* InPlaceText(SqlFunction* operand) {
  // A constant or already evaluated operand is left to the usual evaluation, as its value is in
  // its result and not in the row.
  if (operand->kind != SQL_FN_COLVAL || operand->constantFlag || operand->evaluatedFlag) return nullptr;
  SqlValue* source = operand->part.colVal.source;
  SqlValue* copy = operand->result;
  // The same vector, classes and enumerated type, and below the same width and form, mean that
  // copying would not change the value. If one differs, the caller has to evaluate the operand.
  if (source == nullptr || copy == nullptr || source->typeClass != SQL_CLASS_CHAR ||
      copy->typeClass != SQL_CLASS_CHAR || source->vector != copy->vector ||
      source->comparisonClass != copy->comparisonClass || source->enumType != copy->enumType)
    return nullptr;
  const SqlCharPart& s = source->part.text;
  const SqlCharPart& c = copy->part.text;
  if (s.width != c.width || s.form != c.form) return nullptr;
  // Returned before the text is examined, since the caller reads just the null flag of a null
  // value.
  if (source->nullFlag) return source;
  // A text longer than the column's width, or one ending in the Unicode marker, would be altered
  // by the copy, so it goes the slow way.
  if (s.length < 0 || s.length > c.width || psHasUnicodeTag(s.chars, s.length)) return nullptr;
  return source;
}

int CompareFunction_Evaluate(SqlFunction* node) {
  SqlComparePart& p = node->part.compare;
  SqlValue* left = InPlaceText(p.left);
  if (left == nullptr) {
    if (Eval(p.left) != 0) return -1;
    left = p.left->result;
  }
  // A null left side settles the outcome, so the right side is not evaluated and cannot raise an
  // error for this row.
  if (left->nullFlag) {
    SetTruth(node, SQL_UNKNOWN);
    return 0;
  }
  SqlValue* right = InPlaceText(p.right);
  if (right == nullptr) {
    if (Eval(p.right) != 0) return -1;
    right = p.right->result;
  }
  SetTruth(node, right->nullFlag ? SQL_UNKNOWN : sqlValue_TestCompare(left, right, p.op));
  return 0;
}

// A column of another base table, for an equality join.
bool OtherTableColumn(const SqlFunction* node, const SqlFunction* key) {
  // Compares iterators and not table names, so one table used twice in FROM counts as two tables
  // and can be joined to itself.
  return node->kind == SQL_FN_COLVAL && node->scopeInfo.baseTable != nullptr &&
         node->scopeInfo.baseTable != key->scopeInfo.baseTable && node->part.colVal.source != nullptr;
}

int CompareFunction_OptimizeScan(SqlFunction* node, int* fullyApplied) {
  SqlComparePart& p = node->part.compare;
  *fullyApplied = 0;
  // Not-equal leaves out a single value and gives no range to scan.
  if (p.op == SQL_CMP_NE) return 0;
  // When both sides are key columns the join is offered in both directions. fullyApplied stays 0
  // for a join, so the comparison is still tested on each row.
  if (p.op == SQL_CMP_EQ) {
    if (KeyColumn(p.left) && OtherTableColumn(p.right, p.left))
      sqlBaseTableIterator_OptApplyJoin(p.left->scopeInfo.baseTable, p.left->scopeInfo.indexKeyPosition,
                                        p.right->scopeInfo.baseTable, p.right->part.colVal.source);
    if (KeyColumn(p.right) && OtherTableColumn(p.left, p.right))
      sqlBaseTableIterator_OptApplyJoin(p.right->scopeInfo.baseTable, p.right->scopeInfo.indexKeyPosition,
                                        p.left->scopeInfo.baseTable, p.left->part.colVal.source);
  }
  if (KeyColumn(p.left) && NonNullConstant(p.right))
    return sqlBaseTableIterator_OptApplyCompare(p.left->scopeInfo.baseTable, p.left->scopeInfo.indexKeyPosition, p.op,
                                                p.right->result, fullyApplied);
  // The bound is stated from the column's side, so the operator is mirrored: `10 > k` is offered
  // as `k < 10`.
  if (KeyColumn(p.right) && NonNullConstant(p.left))
    return sqlBaseTableIterator_OptApplyCompare(p.right->scopeInfo.baseTable, p.right->scopeInfo.indexKeyPosition,
                                                sqlValue_InverseCompType(p.op), p.left->result, fullyApplied);
  return 0;
}

int BetweenFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlBetweenPart& p = node->part.between;
  if (Prepare(p.tested, scope, inside, grouped) != 0 || Prepare(p.low, scope, inside, grouped) != 0 ||
      Prepare(p.high, scope, inside, grouped) != 0)
    return -1;
  // Both bounds are resolved before either is checked. Reconcile resolves once more, so a type
  // that `tested` gains from `high` can still reach `low`.
  if (sqlFunction_ResolveEnum(p.tested, p.low) != 0 || sqlFunction_ResolveEnum(p.tested, p.high) != 0 ||
      sqlFunction_ConvertCharLiteral(p.tested, p.low) != 0 || sqlFunction_ConvertCharLiteral(p.tested, p.high) != 0)
    return -1;
  if (Reconcile(p.tested, p.low, node->sourceToken) != 0 || Reconcile(p.tested, p.high, node->sourceToken) != 0)
    return -1;
  if (MakeBooleanResult(node) != 0) return -1;
  node->complexity = p.tested->complexity + p.low->complexity + p.high->complexity + 2;
  return Finish(node);
}

int BetweenFunction_Evaluate(SqlFunction* node) {
  SqlBetweenPart& p = node->part.between;
  if (Eval(p.tested) != 0) return -1;
  // Both halves start as unknown, so a null tested value gives unknown without evaluating the
  // bounds.
  int a = SQL_UNKNOWN, b = SQL_UNKNOWN;
  if (!p.tested->result->nullFlag) {
    if (Eval(p.low) != 0) return -1;
    if (!p.low->result->nullFlag) a = sqlValue_TestCompare(p.tested->result, p.low->result, SQL_CMP_GE);
    if (Eval(p.high) != 0) return -1;
    if (!p.high->result->nullFlag) b = sqlValue_TestCompare(p.tested->result, p.high->result, SQL_CMP_LE);
  }
  // For 5 BETWEEN 7 AND NULL, a is 1 (false) and b is 0 (unknown); entry 1 * 3 + 0 is 1, so the
  // result is FALSE and NOT BETWEEN gives TRUE. A null bound therefore does not by itself make the
  // result unknown.
  int t = And_Table[a * 3 + b];
  SetTruth(node, p.notFlag ? Not_Table[t] : t);
  return 0;
}

int BetweenFunction_OptimizeScan(SqlFunction* node, int* fullyApplied) {
  SqlBetweenPart& p = node->part.between;
  *fullyApplied = 0;
  // NOT BETWEEN describes two separate ranges, which one pair of bounds cannot express.
  if (p.notFlag || !KeyColumn(p.tested) || !NonNullConstant(p.low) || !NonNullConstant(p.high)) return 0;
  int low = 0, high = 0;
  SqlIterator* it = p.tested->scopeInfo.baseTable;
  int key = p.tested->scopeInfo.indexKeyPosition;
  // The bounds are offered one by one. If the scan fully applies just one, the other may still be
  // untested, so the whole predicate stays in place for each row.
  if (sqlBaseTableIterator_OptApplyCompare(it, key, SQL_CMP_GE, p.low->result, &low) != 0 ||
      sqlBaseTableIterator_OptApplyCompare(it, key, SQL_CMP_LE, p.high->result, &high) != 0)
    return -1;
  *fullyApplied = low && high ? 1 : 0;
  return 0;
}

int LikeFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlLikePart& p = node->part.like;
  if (Prepare(p.tested, scope, inside, grouped) != 0 || Prepare(p.pattern, scope, inside, grouped) != 0 ||
      (p.escape != nullptr && Prepare(p.escape, scope, inside, grouped) != 0))
    return -1;
  // The list may hold a null escape, hence the test before the operand is read.
  for (SqlFunction* operand : {p.tested, p.pattern, p.escape})
    if (operand != nullptr && operand->result->comparisonClass != SQL_CMP_CHAR) {
      sqlQuery_LogExpectedType(node->query, SQL_ERR_EXPECT_CHARSTR_EXPR, operand->sourceToken, operand->result);
      return -1;
    }
  if (MakeBooleanResult(node) != 0) return -1;
  node->complexity = p.tested->complexity + p.pattern->complexity + 2 + (p.escape ? p.escape->complexity : 0);
  return Finish(node);
}

int LikeFunction_Evaluate(SqlFunction* node) {
  SqlLikePart& p = node->part.like;
  for (SqlFunction* operand : {p.tested, p.pattern, p.escape}) {
    if (operand == nullptr) continue;
    if (Eval(operand) != 0) return -1;
    // A null tested value, pattern or escape makes the result unknown for NOT LIKE too, since the
    // negation of unknown is unknown.
    if (operand->result->nullFlag) {
      SetTruth(node, SQL_UNKNOWN);
      return 0;
    }
  }
  char escape = 0;
  if (p.escape != nullptr) {
    SqlValue* e = p.escape->result;
    const char* text = e->vector->GetChar_Ptr(e);
    int length = e->vector->GetChar_Len(e);
    const char* trimmed = text;
    // A longer escape text is accepted if trimming blanks leaves at most one character. ESCAPE
    // 'xy' keeps two and fails with an error at the escape's token.
    if (length > 1 && sqlValue_Trim(&trimmed, length, 1, ' ') > 1) {
      sqlQuery_LogError(node->query, SQL_ERR_SINGLE_CHAR_VIOLATION, p.escape->sourceToken);
      return -1;
    }
    // Taken from the untrimmed text, so an escape made up of blanks means a blank. An empty one
    // leaves the value 0, as when ESCAPE is not written.
    if (length > 0) escape = text[0];
  }
  SqlValue* x = p.tested->result;
  SqlValue* pattern = p.pattern->result;
  int matched = sqlValue_WcMatch(x->vector->GetChar_Ptr(x), x->vector->GetChar_Len(x),
                                 pattern->vector->GetChar_Ptr(pattern), pattern->vector->GetChar_Len(pattern), escape);
  int t = matched ? SQL_TRUE : SQL_FALSE;
  SetTruth(node, p.notFlag ? Not_Table[t] : t);
  return 0;
}

int LikeFunction_OptimizeScan(SqlFunction* node, int* fullyApplied) {
  SqlLikePart& p = node->part.like;
  *fullyApplied = 0;
  // With an ESCAPE clause a wildcard character may stand for itself, and the prefix search below
  // does not look for that, so no bound is offered.
  if (p.notFlag || p.escape != nullptr || !KeyColumn(p.tested) || !NonNullConstant(p.pattern)) return 0;
  SqlValue* pattern = p.pattern->result;
  const char* text = "";
  int length = 0;
  // A pattern that is not held as plain CHAR keeps length 0 and therefore yields no prefix.
  if (pattern->typeClass == SQL_CLASS_CHAR) {
    text = pattern->vector->GetChar_Ptr(pattern);
    length = pattern->vector->GetChar_Len(pattern);
  }
  int n = 0;
  while (n < length && text[n] != '%' && text[n] != '_') ++n;
  // 'ab%c' gives n = 2 and the prefix "ab"; '%c' gives 0 and nothing to bound. The prefix does not
  // decide the match, so fullyApplied stays 0 and the pattern is still tested on each row.
  if (n == 0) return 0;
  return sqlBaseTableIterator_OptApplyPrefix(p.tested->scopeInfo.baseTable, p.tested->scopeInfo.indexKeyPosition, text,
                                             n);
}

// ---------------------------------------------------------------------------
// IN with a list
// ---------------------------------------------------------------------------

int InListFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlInListPart& p = node->part.inList;
  if (Prepare(p.tested, scope, inside, grouped) != 0) return -1;
  node->complexity = p.tested->complexity + 2;
  for (int i = 0; i < p.count; ++i) {
    SqlFunction* item = p.items[i];
    // Each item is matched against the tested operand in turn, so whatever type that operand has
    // taken by then applies to the items after it.
    if (Prepare(item, scope, inside, grouped) != 0 || Reconcile(p.tested, item, node->sourceToken) != 0) return -1;
    node->complexity += item->complexity;
  }
  if (MakeBooleanResult(node) != 0) return -1;
  if (node->constantFlag) return node->vector->Evaluate(node);
  // The order of items does not affect the outcome, so they are sorted at any optimisation level.
  // Only the array is reordered; the FuncArg chain is not.
  sqlFunction_ComplexitySort(p.items, p.count);
  return 0;
}

// A null item never matches: TRUE when an item equals the operand, else
// unknown when an item was null, else FALSE.
int InListFunction_Evaluate(SqlFunction* node) {
  SqlInListPart& p = node->part.inList;
  if (Eval(p.tested) != 0) return -1;
  if (p.tested->result->nullFlag) {
    SetTruth(node, SQL_UNKNOWN);
    return 0;
  }
  int t = SQL_FALSE;
  bool nullItem = false;
  for (int i = 0; i < p.count && t != SQL_TRUE; ++i) {
    SqlFunction* item = p.items[i];
    if (Eval(item) != 0) return -1;
    // Noted, but the search goes on: 3 IN (NULL, 3) is TRUE, while 4 IN (NULL, 3) is unknown.
    if (item->result->nullFlag) {
      nullItem = true;
      continue;
    }
    if (sqlValue_TestCompare(p.tested->result, item->result, SQL_CMP_EQ) == SQL_TRUE) t = SQL_TRUE;
  }
  if (t != SQL_TRUE && nullItem) t = SQL_UNKNOWN;
  // Negation comes last, so 4 NOT IN (NULL, 3) stays unknown and does not become TRUE.
  SetTruth(node, p.notFlag ? Not_Table[t] : t);
  return 0;
}

// The node owns its item array but not the expressions in it. Clearing pointer and count makes a
// repeated call harmless.
void InListFunction_Destroy(SqlFunction* node) {
  if (node->part.inList.items != nullptr) PK_FREE(node->part.inList.items);
  node->part.inList.items = nullptr;
  node->part.inList.count = 0;
}

// ---------------------------------------------------------------------------
// CASE, NULLIF, COALESCE
// ---------------------------------------------------------------------------

// Unites the result so far with `operand`'s type: 0, or -1 with -315 at
// `token` (-200 when no value can be made).
int Unite(SqlFunction* node, SqlFunction* operand, int token) {
  if (node->result == nullptr) {
    // The first operand sets the type. A clone is used so that the node has a result of its own to
    // assign to and, later, to replace.
    node->result = operand->result->vector->CloneType(operand->result);
    if (node->result == nullptr) {
      sqlQuery_LogNoMemory(node->query, token);
      return -1;
    }
    return 0;
  }
  SqlValue* united = nullptr;
  if (node->result->vector->UnionType(node->result, operand->result, &united) != 0 || united == nullptr) {
    sqlQuery_LogIncompatError(node->query, token, node->result, operand->result);
    return -1;
  }
  // UnionType may hand back the current result itself, and destroying it then would leave the node
  // with a dead value.
  if (united != node->result) {
    sqlValue_Destroy(node->result);
    node->result = united;
  }
  return 0;
}

int CaseFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlCasePart& p = node->part.caseExpr;
  node->complexity = 2;
  if (p.subject != nullptr) {
    if (Prepare(p.subject, scope, inside, grouped) != 0) return -1;
    node->complexity += p.subject->complexity;
  }
  for (WhenClause* w = p.whens; w != nullptr; w = w->next) {
    if (Prepare(w->condition, scope, inside, grouped) != 0) return -1;
    // In the form with a subject each WHEN value is compared with it, so the two must share a
    // type. Without a subject the condition stands alone.
    if (p.subject != nullptr && Reconcile(p.subject, w->condition, w->whenToken) != 0) return -1;
    node->complexity += w->condition->complexity;
    // A missing result node stands for THEN NULL. It has no type of its own and takes no part in
    // the steps below.
    if (w->result != nullptr) {
      if (Prepare(w->result, scope, inside, grouped) != 0) return -1;
      node->complexity += w->result->complexity;
    }
  }
  if (p.elseExpr != nullptr) {
    if (Prepare(p.elseExpr, scope, inside, grouped) != 0) return -1;
    node->complexity += p.elseExpr->complexity;
  }
  // Each result is paired with all later ones and with ELSE, so that a literal or unresolved
  // enumerated name can take its type from a branch further on.
  for (WhenClause* w = p.whens; w != nullptr; w = w->next) {
    if (w->result == nullptr) continue;
    for (WhenClause* later = w->next; later != nullptr; later = later->next)
      if (later->result != nullptr && (sqlFunction_ResolveEnum(w->result, later->result) != 0 ||
                                       sqlFunction_ConvertCharLiteral(w->result, later->result) != 0))
        return -1;
    if (p.elseExpr != nullptr && (sqlFunction_ResolveEnum(w->result, p.elseExpr) != 0 ||
                                  sqlFunction_ConvertCharLiteral(w->result, p.elseExpr) != 0))
      return -1;
  }
  // Runs after the pairing above, because Unite clones and merges the types as they stand at this
  // moment.
  for (WhenClause* w = p.whens; w != nullptr; w = w->next)
    if (w->result != nullptr && Unite(node, w->result, w->thenToken) != 0) return -1;
  if (p.elseExpr != nullptr && Unite(node, p.elseExpr, p.elseToken) != 0) return -1;
  // Reached without a type when no branch has a result node, as in CASE WHEN x THEN NULL END;
  // there is then nothing to derive a type from.
  if (node->result == nullptr) {
    sqlQuery_LogError(node->query, SQL_ERR_INDETERMINATE_RESULT_TYPE, node->sourceToken);
    return -1;
  }
  return Finish(node);
}

int CaseFunction_Evaluate(SqlFunction* node) {
  SqlCasePart& p = node->part.caseExpr;
  if (p.subject != nullptr) {
    if (Eval(p.subject) != 0) return -1;
    if (p.subject->result->nullFlag) return AssignResult(node, nullptr);
  }
  for (WhenClause* w = p.whens; w != nullptr; w = w->next) {
    if (Eval(w->condition) != 0) return -1;
    // A searched condition must be TRUE, so unknown passes on to the next WHEN. With a subject, a
    // null WHEN value does not match either.
    bool taken = p.subject == nullptr
                     ? Truth(w->condition) == SQL_TRUE
                     : !w->condition->result->nullFlag &&
                           sqlValue_TestCompare(p.subject->result, w->condition->result, SQL_CMP_EQ) == SQL_TRUE;
    if (!taken) continue;
    if (w->result == nullptr) return AssignResult(node, nullptr);
    // Only the chosen branch is evaluated, so an error that another branch would raise does not
    // arise.
    if (Eval(w->result) != 0) return -1;
    return AssignResult(node, w->result);
  }
  if (p.elseExpr == nullptr) return AssignResult(node, nullptr);
  if (Eval(p.elseExpr) != 0) return -1;
  return AssignResult(node, p.elseExpr);
}

int NullIfFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlPairPart& p = node->part.pair;
  if (Prepare(p.first, scope, inside, grouped) != 0 || Prepare(p.second, scope, inside, grouped) != 0 ||
      Reconcile(p.first, p.second, node->sourceToken) != 0)
    return -1;
  // The result takes the type of the first operand, since the outcome is that operand's value or
  // null. The second has only to be comparable with it.
  node->result = p.first->result->vector->CloneType(p.first->result);
  if (node->result == nullptr) {
    sqlQuery_LogNoMemory(node->query, node->sourceToken);
    return -1;
  }
  node->complexity = p.first->complexity + p.second->complexity + 2;
  return Finish(node);
}

int NullIfFunction_Evaluate(SqlFunction* node) {
  SqlPairPart& p = node->part.pair;
  if (Eval(p.first) != 0) return -1;
  if (p.first->result->nullFlag) return AssignResult(node, nullptr);
  if (Eval(p.second) != 0) return -1;
  if (p.second->result->nullFlag) return AssignResult(node, nullptr);
  // NULLIF(5, 5) compares equal and gives null; NULLIF(5, 3) gives 5.
  bool differ = p.first->result->vector->Compare(p.first->result, p.second->result) != 0;
  return AssignResult(node, differ ? p.first : nullptr);
}

// Prepares the arguments in order and widens the result type with each, so that the result can
// hold whichever argument is chosen for a row.
int CoalesceFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  node->complexity = 2;
  for (FuncArg* a = node->part.list.list; a != nullptr; a = a->next) {
    if (Prepare(a->expression, scope, inside, grouped) != 0 || Unite(node, a->expression, node->sourceToken) != 0)
      return -1;
    node->complexity += a->expression->complexity;
  }
  if (node->result == nullptr) {
    sqlQuery_LogNoMemory(node->query, node->sourceToken);
    return -1;
  }
  return Finish(node);
}

int CoalesceFunction_Evaluate(SqlFunction* node) {
  for (FuncArg* a = node->part.list.list; a != nullptr; a = a->next) {
    if (Eval(a->expression) != 0) return -1;
    // Stops at the first argument that is not null; later ones are not evaluated for this row.
    if (!a->expression->result->nullFlag) return AssignResult(node, a->expression);
  }
  return AssignResult(node, nullptr);
}

constexpr auto kDefaultScan = sqlFunction_Default_OptimizeScan;
constexpr auto kNoDestroy = sqlFunction_Default_Destroy;

// The entries are positional: Prepare, OptimizeScan, SubEval, Evaluate, CleanUp, Destroy. A change
// to the order in SqlFunctionVTable must be followed in each table here.
const SqlFunctionVTable AndFunction_VTable = {LogicPrepare, AndFunction_OptimizeScan, SubEval, AndFunction_Evaluate,
                                              CleanUp, LogicDestroy};
// OR keeps the default scan step: a bound taken from one branch would drop rows that another
// branch accepts.
const SqlFunctionVTable OrFunction_VTable = {LogicPrepare, kDefaultScan, SubEval, OrFunction_Evaluate, CleanUp,
                                             LogicDestroy};
const SqlFunctionVTable NotFunction_VTable = {NotFunction_Prepare, kDefaultScan, SubEval, NotFunction_Evaluate, CleanUp,
                                              kNoDestroy};
const SqlFunctionVTable NullTestFunction_VTable = {NullTestFunction_Prepare, kDefaultScan, SubEval,
                                                   NullTestFunction_Evaluate, CleanUp, kNoDestroy};
const SqlFunctionVTable CompareFunction_VTable = {CompareFunction_Prepare, CompareFunction_OptimizeScan, SubEval,
                                                  CompareFunction_Evaluate, CleanUp, kNoDestroy};
const SqlFunctionVTable BetweenFunction_VTable = {BetweenFunction_Prepare, BetweenFunction_OptimizeScan, SubEval,
                                                  BetweenFunction_Evaluate, CleanUp, kNoDestroy};
const SqlFunctionVTable LikeFunction_VTable = {LikeFunction_Prepare, LikeFunction_OptimizeScan, SubEval,
                                               LikeFunction_Evaluate, CleanUp, kNoDestroy};
// Has a Destroy of its own because its node allocates the item array.
const SqlFunctionVTable InListFunction_VTable = {InListFunction_Prepare, kDefaultScan, SubEval,
                                                 InListFunction_Evaluate, CleanUp, InListFunction_Destroy};
const SqlFunctionVTable CaseFunction_VTable = {CaseFunction_Prepare, kDefaultScan, SubEval, CaseFunction_Evaluate,
                                               CleanUp, kNoDestroy};
const SqlFunctionVTable NullIfFunction_VTable = {NullIfFunction_Prepare, kDefaultScan, SubEval,
                                                 NullIfFunction_Evaluate, CleanUp, kNoDestroy};
const SqlFunctionVTable CoalesceFunction_VTable = {CoalesceFunction_Prepare, kDefaultScan, SubEval,
                                                   CoalesceFunction_Evaluate, CleanUp, kNoDestroy};

SqlFunction* Make(SqlQuery* query, int token, const SqlFunctionVTable* vector, int kind) {
  return sqlFunction_Alloc(query, vector, kind, token);
}

}  // namespace

// The node's kind decides which nested nodes are dissolved, not which of these two functions is
// called.
int MergeAND(SqlFunction* node, SqlFunction* operand) { return Merge(node, operand); }
int MergeOR(SqlFunction* node, SqlFunction* operand) { return Merge(node, operand); }

SqlFunction* sqlAndFunction_Create(SqlQuery* query, int token, SqlFunction* left, SqlFunction* right) {
  return LogicCreate(query, token, &AndFunction_VTable, SQL_FN_AND, left, right);
}

SqlFunction* sqlOrFunction_Create(SqlQuery* query, int token, SqlFunction* left, SqlFunction* right) {
  return LogicCreate(query, token, &OrFunction_VTable, SQL_FN_OR, left, right);
}

SqlFunction* sqlNotFunction_Create(SqlQuery* query, int token, SqlFunction* operand) {
  SqlFunction* node = Make(query, token, &NotFunction_VTable, SQL_FN_NOT);
  if (node == nullptr) return nullptr;
  node->part.unary.operand = operand;
  SetFlags(node);
  return node;
}

SqlFunction* sqlNullTestFunction_Create(SqlQuery* query, int token, SqlFunction* tested, int notFlag) {
  SqlFunction* node = Make(query, token, &NullTestFunction_VTable, SQL_FN_NULL_TEST);
  if (node == nullptr) return nullptr;
  node->part.unary = SqlUnaryPart{tested, notFlag};
  SetFlags(node);
  return node;
}

SqlFunction* sqlCompareFunction_Create(SqlQuery* query, int token, int op, SqlFunction* left, SqlFunction* right) {
  SqlFunction* node = Make(query, token, &CompareFunction_VTable, SQL_FN_COMPARE);
  if (node == nullptr) return nullptr;
  node->part.compare = SqlComparePart{op, left, right};
  SetFlags(node);
  return node;
}

SqlFunction* sqlBetweenFunction_Create(SqlQuery* query, int token, SqlFunction* tested, SqlFunction* low,
                                       SqlFunction* high, int notFlag) {
  SqlFunction* node = Make(query, token, &BetweenFunction_VTable, SQL_FN_BETWEEN);
  if (node == nullptr) return nullptr;
  node->part.between = SqlBetweenPart{tested, low, high, notFlag};
  SetFlags(node);
  return node;
}

SqlFunction* sqlLikeFunction_Create(SqlQuery* query, int token, SqlFunction* tested, SqlFunction* pattern,
                                    SqlFunction* escape, int notFlag) {
  SqlFunction* node = Make(query, token, &LikeFunction_VTable, SQL_FN_LIKE);
  if (node == nullptr) return nullptr;
  node->part.like = SqlLikePart{tested, pattern, escape, notFlag};
  SetFlags(node);
  return node;
}

// Keeps the FuncArg chain and also copies its expressions into an array, which can be indexed and
// sorted.
SqlFunction* sqlInListFunction_Create(SqlQuery* query, int token, SqlFunction* tested, FuncArg* list, int notFlag) {
  SqlFunction* node = Make(query, token, &InListFunction_VTable, SQL_FN_IN_LIST);
  if (node == nullptr) return nullptr;
  SqlInListPart& p = node->part.inList;
  p.tested = tested;
  p.list = list;
  p.notFlag = notFlag;
  int count = 0;
  for (FuncArg* a = list; a != nullptr; a = a->next) ++count;
  // An empty list still asks for one slot, so a null pointer means nothing but failed allocation.
  p.items = static_cast<SqlFunction**>(PK_ALLOC(sizeof(SqlFunction*) * static_cast<size_t>(count > 0 ? count : 1)));
  if (p.items == nullptr) {
    sqlFunction_Destroy(node);
    return nullptr;
  }
  // Counts up from p.count, which must be 0 in a newly allocated node, and ends at `count`.
  for (FuncArg* a = list; a != nullptr; a = a->next) p.items[p.count++] = a->expression;
  // Has to follow the filling of the array, because the flags are derived from the items stored
  // there.
  SetFlags(node);
  return node;
}

SqlFunction* sqlCaseFunction_Create(SqlQuery* query, int token, SqlFunction* subject, WhenClause* whens,
                                    int elseToken, SqlFunction* elseExpr) {
  SqlFunction* node = Make(query, token, &CaseFunction_VTable, SQL_FN_CASE);
  if (node == nullptr) return nullptr;
  node->part.caseExpr = SqlCasePart{subject, whens, elseToken, elseExpr};
  SetFlags(node);
  return node;
}

SqlFunction* sqlNullIfFunction_Create(SqlQuery* query, int token, SqlFunction* first, SqlFunction* second) {
  SqlFunction* node = Make(query, token, &NullIfFunction_VTable, SQL_FN_NULLIF);
  if (node == nullptr) return nullptr;
  node->part.pair = SqlPairPart{first, second};
  SetFlags(node);
  return node;
}

SqlFunction* sqlCoalesceFunction_Create(SqlQuery* query, int token, FuncArg* list) {
  SqlFunction* node = Make(query, token, &CoalesceFunction_VTable, SQL_FN_COALESCE);
  if (node == nullptr) return nullptr;
  node->part.list.list = list;
  SetFlags(node);
  return node;
}

// ---------------------------------------------------------------------------
// Conditions that decide the WHERE clause alone
// ---------------------------------------------------------------------------

namespace {

// An operand whose evaluation cannot fail or change anything: a text
// constant, or a reference to a text column (a text copy always succeeds).
bool PlainText(const SqlFunction* node) {
  // Needs a prepared node, as the class is read from its result; a node without one simply does
  // not qualify.
  if (node == nullptr || node->result == nullptr || node->result->typeClass != SQL_CLASS_CHAR) return false;
  return node->constantFlag || node->kind == SQL_FN_COLVAL;
}

bool InFromTree(const SqlIterator* from, const SqlIterator* table) {
  if (from == nullptr) return false;
  if (from->kind == SQL_IT_BASE_TABLE) return from == table;
  // Only joins are searched. A table below another kind of iterator is not found, since its rows
  // do not reach this WHERE clause directly.
  if (from->kind != SQL_IT_JOIN) return false;
  return InFromTree(from->part.join.left, table) || InFromTree(from->part.join.right, table);
}

// The base table of `from` whose row value a column reference reads
// directly, or null.
SqlIterator* OwnColumn(SqlIterator* from, const SqlFunction* node) {
  if (node->kind != SQL_FN_COLVAL || node->constantFlag || node->evaluatedFlag) return nullptr;
  SqlIterator* table = node->scopeInfo.baseTable;
  if (table == nullptr || !InFromTree(from, table)) return nullptr;
  int column = node->scopeInfo.baseColumnIndex;
  // The same value object must sit in the table's row and behind the reference, which shows that
  // the reference reads this scan's column with nothing in between.
  if (column < 0 || column >= table->degree || table->rowValues[column] != node->part.colVal.source) return nullptr;
  return table;
}

}  // namespace

// Gives a scan those comparisons it can test on raw text, so that failing rows are dropped early.
// It reads result types and blanked operands, so it belongs after Prepare and OptimizeScan. The
// conditions stay in the WHERE clause as well.
void sql::TakeLeadingConditions(SqlIterator* from, SqlFunction* where) {
  if (where == nullptr || where->constantFlag || where->evaluatedFlag) return;
  // A lone condition is treated as an AND with one operand, so a single loop handles both.
  SqlFunction* single[1] = {where};
  SqlFunction** operands = single;
  int count = 1;
  if (where->kind == SQL_FN_AND) {
    operands = where->part.logic.operands;
    count = where->part.logic.count;
  }
  // AND evaluates its operands in this order and stops at the first FALSE:
  // while every operand before is a plain text comparison, a FALSE one is
  // the first thing of the row that can make a difference.
  for (int i = 0; i < count; ++i) {
    SqlFunction* node = operands[i];
    if (node == nullptr) continue;  // enforced by the scan bounds
    // Ends the whole search instead of skipping one operand. In a = 'x' AND n / m = 1 AND c = 'y',
    // taking c would drop rows before the division had its chance to fail.
    if (node->kind != SQL_FN_COMPARE || node->constantFlag || node->evaluatedFlag) return;
    const SqlComparePart& p = node->part.compare;
    if (!PlainText(p.left) || !PlainText(p.right)) return;
    // The flag 1 or 0 tells which side the column is on, so the operator is passed as written and
    // not mirrored. A text comparison that suits neither test, such as column against column, is
    // passed over and the loop goes on.
    if (SqlIterator* table = OwnColumn(from, p.left); table != nullptr && NonNullConstant(p.right))
      sqlBaseTableIterator_AddCondition(table, p.left->scopeInfo.baseColumnIndex, p.op, 1, p.right->result);
    else if (SqlIterator* other = OwnColumn(from, p.right); other != nullptr && NonNullConstant(p.left))
      sqlBaseTableIterator_AddCondition(other, p.right->scopeInfo.baseColumnIndex, p.op, 0, p.left->result);
  }
}

int sqlColumnCondition_GetColumn(const SqlColumnCondition* condition) {
  return condition != nullptr ? condition->column : -1;
}

namespace {
// Whether a text ends in the Unicode marker (psHasUnicodeTag, inline: every
// row tested asks).
inline bool Tagged(const char* text, int length) {
  // The length test comes first so that memcmp does not start before the text.
  return length >= UNICODE_TAG_LENGTH &&
         std::memcmp(text + length - UNICODE_TAG_LENGTH, UnicodeTag, UNICODE_TAG_LENGTH) == 0;
}
}  // namespace

// Returns 1 only when the row certainly fails this comparison. A return of 0 means that the engine
// must decide, not that the condition holds, so doubtful cases return 0.
int sqlColumnCondition_FailsText(const SqlColumnCondition* condition, const char* text, int length) {
  if (condition == nullptr || condition->textTest == 0) return 0;
  // A cancelled query gets the row, and sees the cancel at it.
  if (condition->cancelFlag->load(std::memory_order_relaxed) != 0) return 0;
  const SqlValue* value = condition->value;
  if (value->nullFlag) return 0;
  // A null pointer or negative length is compared as an empty text.
  if (text == nullptr || length < 0) length = 0;
  // A text that the value would convert is left to the engine, and so is a
  // value whose own copy would convert it (the comparison copies it).
  if (Tagged(text, length)) return 0;
  // Cuts the text to the column's width, as its copy would be: with width 5, 'abcdefg' is compared
  // as 'abcde'.
  int n = length < condition->width ? length : condition->width;
  // Cutting may leave the marker at the new end although the full text did not end in it, so the
  // shortened text is tested again.
  if (n < length && Tagged(text, n)) return 0;
  const SqlCharPart& v = value->part.text;
  // The arguments follow the sides as written, so the sign of the result fits condition->op
  // without mirroring.
  int c = condition->columnLeft ? sql::CompareText(text, n, 1, v.chars, v.length, v.form)
                                : sql::CompareText(v.chars, v.length, v.form, text, n, 1);
  return sql::CompareHolds(c, condition->op) ? 0 : 1;
}
