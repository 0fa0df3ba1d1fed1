// The part that every row iterator shares: its record, columns, index and
// binding to its query.
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_iter_int.h"

SqlIterator* sqlIterator_Alloc(SqlQuery* query, const SqlIteratorVTable* vector, int kind, int sourcePosition) {
  auto* it = static_cast<SqlIterator*>(PK_ALLOC(sizeof(SqlIterator)));
  if (it == nullptr) return nullptr;
  std::memset(it, 0, sizeof *it);
  it->query = query;
  it->bindIndex = -1;
  it->vector = vector;
  it->kind = kind;
  it->sourcePosition = sourcePosition;
  it->estSize = 1;
  it->scopeLevel = -1;
  it->minCorrLevel = -1;
  int index = sqlQuery_BindIterator(query, it);
  if (index < 0) {
    PK_FREE(it);
    return nullptr;
  }
  it->bindIndex = index;
  return it;
}

int sqlIterator_SetDegree(SqlIterator* iterator, int degree) {
  size_t n = static_cast<size_t>(degree > 0 ? degree : 1);
  auto* columns = static_cast<SqlScopeInfo*>(PK_ALLOC(sizeof(SqlScopeInfo) * n));
  auto* values = static_cast<SqlValue**>(PK_ALLOC(sizeof(SqlValue*) * n));
  if (columns == nullptr || values == nullptr) {
    if (columns != nullptr) PK_FREE(columns);
    if (values != nullptr) PK_FREE(values);
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    sqlScopeInfo_Init(&columns[i]);
    values[i] = nullptr;
  }
  if (iterator->columns != nullptr) PK_FREE(iterator->columns);
  if (iterator->rowValues != nullptr) PK_FREE(iterator->rowValues);
  iterator->columns = columns;
  iterator->rowValues = values;
  iterator->degree = static_cast<int16_t>(degree);
  return 0;
}

int sqlIterator_SetIndexDegree(SqlIterator* iterator, int indexDegree) {
  auto* index = static_cast<SqlIndexDesc*>(PK_ALLOC(sizeof(SqlIndexDesc) * static_cast<size_t>(indexDegree > 0 ? indexDegree : 1)));
  if (index == nullptr) return -1;
  std::memset(index, 0, sizeof(SqlIndexDesc) * static_cast<size_t>(indexDegree > 0 ? indexDegree : 1));
  if (iterator->index != nullptr) PK_FREE(iterator->index);
  iterator->index = index;
  iterator->indexDegree = static_cast<int16_t>(indexDegree);
  return 0;
}

int sqlIterator_Default_Execute(SqlIterator*) { return 0; }

void sqlIterator_Default_Destroy(SqlIterator*) {}

void sqlIterator_Destroy(SqlIterator* iterator) {
  if (iterator == nullptr) return;
  iterator->vector->Destroy(iterator);
  if (iterator->columns != nullptr) PK_FREE(iterator->columns);
  if (iterator->rowValues != nullptr) PK_FREE(iterator->rowValues);
  if (iterator->index != nullptr) PK_FREE(iterator->index);
  sqlQuery_UnbindIterator(iterator->query, iterator->bindIndex);
  iterator->bindIndex = -1;
  PK_FREE(iterator);
}

int sqlIterator_LogCancelled(SqlIterator* iterator) {
  sqlQuery_LogError(iterator->query, SQL_ERR_CANCELLED, iterator->sourcePosition);
  return 1;
}
