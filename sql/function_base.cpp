// Expression nodes: the shared record and defaults, the complexity order,
// and the conversion of literals and unresolved enumerated operands to the
// other operand's type.
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"

// Creates, destroys and orders expression nodes, and converts constants to suit the operand they
// meet. A node is bound to its query from sqlFunction_Alloc until sqlFunction_Destroy.
// sqlFunction_ConvertCharLiteral and sqlFunction_ResolveEnum decide which of two operands gives
// way, and MorphInto then replaces its result with a value of the other's type. The default
// operations serve node kinds that have nothing to do at a step.
int sqlFunction_Default_Prepare(SqlFunction*, SqlScope*, int, int) { return 0; }

int sqlFunction_Default_OptimizeScan(SqlFunction*, int* fullyApplied) {
  if (fullyApplied != nullptr) *fullyApplied = 0;
  return 0;
}

int sqlFunction_Default_SubEval(SqlFunction*, int) { return 0; }

int sqlFunction_Default_Evaluate(SqlFunction*) { return 0; }

void sqlFunction_Default_CleanUp(SqlFunction*) {}

void sqlFunction_Default_Destroy(SqlFunction*) {}

SqlFunction* sqlFunction_Alloc(SqlQuery* query, const SqlFunctionVTable* vector, int kind, int sourceToken) {
  auto* node = static_cast<SqlFunction*>(PK_ALLOC(sizeof(SqlFunction)));
  if (node == nullptr) return nullptr;
  std::memset(node, 0, sizeof *node);
  node->query = query;
  node->bindIndex = -1;
  node->vector = vector;
  node->kind = kind;
  node->sourceToken = sourceToken;
  node->columnIndex = -1;
  sqlScopeInfo_Init(&node->scopeInfo);
  int index = sqlQuery_BindFunction(query, node);
  // The node was never bound, so it is freed directly: sqlFunction_Destroy would try to unbind
  // index -1.
  if (index < 0) {
    PK_FREE(node);
    return nullptr;
  }
  node->bindIndex = index;
  return node;
}

void sqlFunction_Destroy(SqlFunction* node) {
  if (node == nullptr) return;
  node->vector->Destroy(node);
  sqlQuery_UnbindFunction(node->query, node->bindIndex);
  node->bindIndex = -1;
  PK_FREE(node);
}

void sqlFunction_ComplexitySort(SqlFunction** nodes, int count) {
  int n = count;
  // A bubble sort that shrinks to the last swap, since the nodes after it are already in order.
  // Complexities 3, 1, 2 become 1, 2, 3 in one pass with last = 1, and a second pass over two
  // nodes finds no swap and ends. Nodes of equal complexity keep their order.
  while (n > 1) {
    int last = 0;
    for (int i = 0; i + 1 < n; ++i)
      if (nodes[i]->complexity > nodes[i + 1]->complexity) {
        SqlFunction* left = nodes[i];
        nodes[i] = nodes[i + 1];
        nodes[i + 1] = left;
        last = i;
      }
    n = last + 1;
  }
}

int sqlFunction_MorphLiteral(SqlFunction* node, SqlValue* value) {
  if (!node->constantFlag || node->result == nullptr || value == nullptr) return -1;
  // A null is set directly and not assigned. On failure the node keeps its old result and the
  // caller still owns value; on success the node takes value over.
  int rc = node->result->nullFlag ? (value->vector->SetNull(value), 0) : value->vector->Assign(value, node->result);
  if (rc < 0) return -1;
  sqlValue_Destroy(node->result);
  node->result = value;
  return 0;
}

namespace {

bool IsDateTime(const SqlValue* v) {
  return v->typeClass >= SQL_CLASS_DATE && v->typeClass <= SQL_CLASS_TIMESTAMP;
}

bool IsCharConstant(const SqlFunction* node) {
  return node->constantFlag && node->result->comparisonClass == SQL_CMP_CHAR;
}

// Morphs `literal` into a new empty value of `target`'s type: 0, or -1 with
// the code recorded.
int MorphInto(SqlFunction* target, SqlFunction* literal) {
  SqlValue* fresh = target->result->vector->CloneType(target->result);
  if (fresh == nullptr) {
    sqlQuery_LogNoMemory(target->query, target->sourceToken);
    return -1;
  }
  if (sqlFunction_MorphLiteral(literal, fresh) != 0) {
    // Logged before fresh is destroyed because the message is given both values; the failed morph
    // left literal->result in place.
    sqlQuery_LogAssignError(literal->query, -1, literal->sourceToken, literal->result, fresh);
    sqlValue_Destroy(fresh);
    return -1;
  }
  return 0;
}

}  // namespace

int sqlFunction_ConvertCharLiteral(SqlFunction* a, SqlFunction* b) {
  if (a->result == nullptr || b->result == nullptr) return 0;
  bool (*const kinds[])(const SqlValue*) = {
      IsDateTime,
      [](const SqlValue* v) { return v->typeClass == SQL_CLASS_INTERVAL; },
      [](const SqlValue* v) { return v->typeClass == SQL_CLASS_ENUMERATED; },
  };
  // With an enumerated column and the constant 'RED', the third kind matches and the constant
  // becomes a value of the column's type. Either operand may be the constant, and a pair that
  // matches no kind is left alone with 0.
  for (auto kind : kinds) {
    if (kind(a->result) && IsCharConstant(b)) return MorphInto(a, b);
    if (IsCharConstant(a) && kind(b->result)) return MorphInto(b, a);
  }
  return 0;
}

int sqlFunction_ResolveEnum(SqlFunction* a, SqlFunction* b) {
  if (a->result == nullptr || b->result == nullptr || a->result->typeClass != SQL_CLASS_ENUMERATED ||
      b->result->typeClass != SQL_CLASS_ENUMERATED)
    return 0;
  int ta = sqlValue_GetEnumType(a->result), tb = sqlValue_GetEnumType(b->result);
  // Two resolved operands pass even if their types differ; this step just supplies a missing type.
  if (ta >= 0 && tb >= 0) return 0;
  if (ta < 0 && tb < 0) {
    sqlQuery_LogError(a->query, SQL_ERR_UNRESOLVED_ENUM_RESULT_TYPE, a->sourceToken);
    return -1;
  }
  return ta >= 0 ? MorphInto(a, b) : MorphInto(b, a);
}
