// The leaves of expressions: column references, resolved in the scope at
// Prepare, and literals.
#include <cstdio>
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_lex_int.h"

namespace {

// Supplies the two leaf nodes of an expression. A column reference is created with names or a
// column number; Prepare finds the column in the scope, keeps a pointer to its source value and
// clones an empty result of the same type. Evaluate then copies the source into that result, so it
// needs a successful Prepare first. A literal already holds its value when created, and its
// operations are the defaults.
constexpr int kMaxColumnName = 56;  // longest column name looked up

// Null means either that no name was given or that memory ran out; the caller tells them apart by
// looking at its own argument.
char* CopyName(const char* name) {
  if (name == nullptr) return nullptr;
  size_t length = std::strlen(name);
  auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
  if (copy != nullptr) std::memcpy(copy, name, length + 1);
  return copy;
}

void FreeName(char*& name) {
  if (name != nullptr) PK_FREE(name);
  name = nullptr;
}

int ColValFunction_Prepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped) {
  SqlColValPart& p = node->part.colVal;
  SqlQuery* query = node->query;
  int level = 0;
  SqlValue* source = nullptr;
  if (p.columnNumber >= 0) {
    sqlScope_AccessColumn(scope, p.columnNumber, &node->scopeInfo, &source, &level);
    node->columnIndex = static_cast<int16_t>(p.columnNumber);
    // Writes up to SQL_NAME_MAX + 1 bytes, which fits because sqlColValFunction_Create2 allocates
    // that much. Nodes created by name have a buffer cut to their text, but their columnNumber of
    // -1 keeps them out of this branch.
    std::snprintf(p.columnName, SQL_NAME_MAX + 1, "%s",
                  node->scopeInfo.columnName != nullptr ? node->scopeInfo.columnName : "");
  } else {
    // Room for three parts of 56 characters, each with a dot or the terminator, plus one spare
    // byte: 172 in all. The precision .56 in the format must change together with kMaxColumnName.
    char display[3 * (kMaxColumnName + 1) + 1];
    auto given = [](const char* s) { return s != nullptr && s[0] != '\0'; };
    std::snprintf(display, sizeof display, "%.56s%s%.56s%s%.56s", given(p.schemaName) ? p.schemaName : "",
                  given(p.schemaName) ? "." : "", given(p.tableName) ? p.tableName : "",
                  given(p.tableName) ? "." : "", p.columnName);
    if (std::strlen(p.columnName) > kMaxColumnName) {
      sqlQuery_LogIdError(query, SQL_ERR_UNKNOWN_COLUMN_REFERENCE, node->sourceToken, p.columnName);
      return -1;
    }
    int index = -1;
    int found = sqlScope_FindName(scope, p.schemaName, p.tableName, p.columnName, &node->scopeInfo, &source, &index,
                                  &level);
    if (found != SQL_SCOPE_FOUND) {
      int code = found == SQL_SCOPE_AMBIGUOUS        ? SQL_ERR_AMBIGUOUS_COLUMN_REFERENCE
                 : found == SQL_SCOPE_BEYOND_BARRIER ? SQL_ERR_OUTER_COLUMN_REFERENCE
                                                     : SQL_ERR_UNKNOWN_COLUMN_REFERENCE;
      sqlQuery_LogIdError(query, code, node->sourceToken, display);
      return -1;
    }
    node->columnIndex = static_cast<int16_t>(index);
  }
  // In a grouped query a column outside an aggregate must be one of the grouping columns; a
  // negative groupPosition means it is not.
  if (grouped && !insideAggregate && node->scopeInfo.groupPosition < 0) {
    sqlQuery_LogIdError(query, SQL_ERR_COLUMN_NOT_AGGR_OR_GROUP, node->sourceToken, p.columnName);
    return -1;
  }
  if (node->scopeInfo.baseTable != nullptr)
    sqlBaseTableIterator_SelectColumn(node->scopeInfo.baseTable, node->scopeInfo.baseColumnIndex);
  p.source = source;
  SqlValue* result = source != nullptr ? source->vector->CloneType(source) : nullptr;
  if (result == nullptr) {
    sqlQuery_LogNoMemory(query, node->sourceToken);
    return -1;
  }
  // The old result goes once the new one exists, so Prepare can run again on the same node and a
  // failed clone does not leave it without a result.
  if (node->result != nullptr) sqlValue_Destroy(node->result);
  node->result = result;
  sqlScope_ReportCorrLevel(scope, level);
  return 0;
}

int ColValFunction_Evaluate(SqlFunction* node) {
  SqlValue* source = node->part.colVal.source;
  // Null is handled apart because Assign may mark its target as not null, as the enumerated type's
  // Assign does.
  if (source->nullFlag) {
    node->result->vector->SetNull(node->result);
  } else if (node->result->vector->Assign(node->result, source) < 0) {
    sqlQuery_LogAssignError(node->query, -1, node->sourceToken, source, node->result);
    return -1;
  }
  return 0;
}

void ColValFunction_Destroy(SqlFunction* node) {
  SqlColValPart& p = node->part.colVal;
  FreeName(p.schemaName);
  FreeName(p.tableName);
  FreeName(p.columnName);
}

}  // namespace

const SqlFunctionVTable ColValFunction_VTable = {
    ColValFunction_Prepare, sqlFunction_Default_OptimizeScan, sqlFunction_Default_SubEval,
    ColValFunction_Evaluate, sqlFunction_Default_CleanUp, ColValFunction_Destroy,
};

const SqlFunctionVTable LitValFunction_VTable = {
    sqlFunction_Default_Prepare,  sqlFunction_Default_OptimizeScan, sqlFunction_Default_SubEval,
    sqlFunction_Default_Evaluate, sqlFunction_Default_CleanUp,      sqlFunction_Default_Destroy,
};

SqlFunction* sqlColValFunction_Create(SqlQuery* query, int token, const char* schema, const char* table,
                                      const char* column) {
  SqlFunction* node = sqlFunction_Alloc(query, &ColValFunction_VTable, SQL_FN_COLVAL, token);
  if (node == nullptr) return nullptr;
  SqlColValPart& p = node->part.colVal;
  p.columnNumber = -1;
  p.schemaName = CopyName(schema);
  p.tableName = CopyName(table);
  p.columnName = CopyName(column != nullptr ? column : "");
  // A null copy counts as a failure just where a name was given. Destroying the half-built node
  // works because its memory was zeroed at allocation, so FreeName skips the names that were not
  // copied.
  if ((schema != nullptr && p.schemaName == nullptr) || (table != nullptr && p.tableName == nullptr) ||
      p.columnName == nullptr) {
    sqlFunction_Destroy(node);
    return nullptr;
  }
  node->complexity = 1;
  return node;
}

SqlFunction* sqlColValFunction_Create2(SqlQuery* query, int token, int columnNumber) {
  SqlFunction* node = sqlFunction_Alloc(query, &ColValFunction_VTable, SQL_FN_COLVAL, token);
  if (node == nullptr) return nullptr;
  SqlColValPart& p = node->part.colVal;
  p.columnNumber = columnNumber;
  // The name is not known yet, so a full-size buffer is reserved for Prepare to fill in.
  p.columnName = static_cast<char*>(PK_ALLOC(SQL_NAME_MAX + 1));
  if (p.columnName == nullptr) {
    sqlFunction_Destroy(node);
    return nullptr;
  }
  p.columnName[0] = '\0';
  node->complexity = 1;
  return node;
}

SqlFunction* sqlLitValFunction_Create(SqlQuery* query, int token, SqlValue* value) {
  SqlFunction* node = sqlFunction_Alloc(query, &LitValFunction_VTable, SQL_FN_LITVAL, token);
  if (node == nullptr) return nullptr;
  // The node takes the value over, and sqlFunction_MorphLiteral may later destroy and replace it,
  // so the caller should not hold on to the pointer. If the node could not be allocated, the value
  // stays with the caller.
  node->result = value;
  // Marks the node as open to conversion: sqlFunction_MorphLiteral refuses nodes without this
  // flag.
  node->constantFlag = 1;
  node->complexity = 1;
  return node;
}
