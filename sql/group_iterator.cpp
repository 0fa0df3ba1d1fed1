// The group iterator: a SELECT with GROUP BY, HAVING or aggregates in its
// select list. It filters its input with WHERE, brings the rows into group
// order (through a temporary table unless the input already comes in that
// order), keeps one group open, drives the aggregates row by row and emits
// one row per group that passes HAVING. See sql/README.md ("Grouping and
// aggregates").
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"
#include "sql/sql_lex_int.h"

namespace {

// Prepare binds the clauses and points p.input either at the source's own row or at the temporary
// table's row. Execute fills that table if there is one, and Fetch pulls rows through NextInput,
// compares them with the saved keys and drives the aggregates. A group is known to be complete
// when the first row of the next one, or the end, has been read, so keys, aggregate state and
// output row are kept apart from the input row. The flags finished and groupOpen carry the state
// between calls of Fetch, and Reset and CleanUp clear them.
SqlGroupPart& Part(SqlIterator* it) { return it->part.group; }

int Fail(SqlIterator* it, int code) {
  sqlQuery_LogError(it->query, code, it->sourcePosition);
  return -1;
}

// A missing result, NULL and a truth value other than SQL_TRUE all count as not true, so an
// unknown condition drops the row or group.
bool IsTrue(const SqlFunction* predicate) {
  const SqlValue* v = predicate->result;
  return v != nullptr && !v->nullFlag && v->part.boolean.truth == SQL_TRUE;
}

// NULL is handled here because Assign in the integer and float types clears the null flag without
// looking at the source's flag. A positive result of Assign counts as success.
int Store(SqlValue* value, SqlValue* source) {
  if (source->nullFlag) {
    value->vector->SetNull(value);
    return 0;
  }
  return value->vector->Assign(value, source) < 0 ? -1 : 0;
}

// The text of a GROUP BY item for its messages.
const char* ItemText(SqlQuery* query, int token) {
  const char* text = sqlLex_CharPtr(query->scanner, token);
  return text != nullptr ? text : "";
}

}  // namespace

// Resolves each item to a source column number in p.positions and makes a value of the same type
// in p.keys. Errors leave the loop by break, not return, so that the pushed scope level is popped.
int PrepareGroupList(SqlIterator* it, SqlScope* scope) {
  SqlGroupPart& p = Part(it);
  SqlQuery* query = it->query;
  SqlIterator* source = p.source;
  if (sqlScope_PushLevel(scope, source->columns, source->rowValues, source->degree) != 0)
    return Fail(it, SQL_ERR_MAX_SUBQUERY_NESTING_EXCEEDED);
  sqlScope_SetSearchBarrier(scope);
  int rc = 0, i = 0;
  for (GroupByColumn* item = p.groupBy; item != nullptr; item = item->next, ++i) {
    const char* text = ItemText(query, item->token);
    int index = -1, found = SQL_SCOPE_NOT_FOUND;
    sqlScope_FindQualified(query, scope, item->token, &found, &index);
    int code = sqlScope_LookupError(found, SQL_ERR_UNKNOWN_COLUMN_REFERENCE);
    // With GROUP BY a, b, a and a at column 0, the third item finds positions[0] equal to 0 and is
    // refused.
    for (int k = 0; code == 0 && k < i; ++k)
      if (p.positions[k] == index) code = SQL_ERR_DUPLICATE_COLUMN_REFERENCE;
    if (code != 0) {
      sqlQuery_LogIdError(query, code, item->token, text);
      rc = -1;
      break;
    }
    p.positions[i] = index;
    const SqlScopeInfo& info = source->columns[index];
    if (info.baseTable != nullptr) sqlBaseTableIterator_SelectColumn(info.baseTable, info.baseColumnIndex);
    SqlValue* value = source->rowValues[index];
    p.keys[i] = value != nullptr ? value->vector->CloneType(value) : nullptr;
    if (p.keys[i] == nullptr) {
      sqlQuery_LogNoMemory(query, item->token);
      rc = -1;
      break;
    }
  }
  sqlScope_PopLevel(scope);
  return rc;
}

// The index must begin with the group columns in GROUP BY order; further index columns do not
// matter. For positions {2, 0} an index on 2, 0, 5 passes and one on 0, 2 does not. A 0 merely
// costs a temporary table.
int IsOrderedByGroup(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  if (p.source->indexDegree < p.groupCount) return 0;
  for (int i = 0; i < p.groupCount; ++i)
    if (p.source->index[i].column != p.positions[i]) return 0;
  return 1;
}

int CreateOrderedSourceTable(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  SqlIterator* source = p.source;
  if (source->degree > SQL_TEMP_MAX_DEGREE) {
    sqlQuery_LogScalarError(it->query, SQL_ERR_NEW_TABLE_ROW_TOO_WIDE, "%d%d", source->degree, SQL_TEMP_MAX_DEGREE);
    return -1;
  }
  // These values serve twice: as the type pattern for the table's columns and later as the row
  // buffer that NextInput fetches into. All source columns are kept, because HAVING and the select
  // list may read any of them.
  p.orderingValues = SqlNewArray<SqlValue*>(source->degree);
  SqlIndexDesc* keys = SqlNewArray<SqlIndexDesc>(p.groupCount);
  if (p.orderingValues == nullptr || keys == nullptr) {
    SqlFreeArray(keys);
    return Fail(it, SQL_ERR_NO_MEMORY);
  }
  for (int c = 0; c < source->degree; ++c) {
    SqlValue* v = source->rowValues[c];
    p.orderingValues[c] = v != nullptr ? v->vector->CloneType(v) : nullptr;
    if (p.orderingValues[c] == nullptr) {
      SqlFreeArray(keys);
      return Fail(it, SQL_ERR_NO_MEMORY);
    }
  }
  for (int i = 0; i < p.groupCount; ++i) keys[i] = SqlIndexDesc{p.positions[i], 0};
  int rc = sqlDatabase_CreateTempTable(it->query->database, source->degree, p.orderingValues, p.groupCount, keys, 0,
                                       &p.table);
  SqlFreeArray(keys);
  return rc == 0 ? 0 : Fail(it, rc);
}

namespace {

// The output index: the leading run of group positions that the select list
// carries as plain references to the group columns.
int EstablishIndex(SqlIterator* it) {
  // The select list must be prepared by now, since groupPosition comes from the group scope. GROUP
  // BY a, b, c with SELECT c, a gives slots {1, -1, 0}: the run stops at b, so the index is output
  // column 1 alone.
  SqlGroupPart& p = Part(it);
  if (p.groupCount == 0) return 0;
  int* slots = SqlNewArray<int>(p.groupCount);
  if (slots == nullptr) return Fail(it, SQL_ERR_NO_MEMORY);
  for (int g = 0; g < p.groupCount; ++g) slots[g] = -1;
  int column = 0;
  for (ProjectColumn* c = p.projection; c != nullptr; c = c->next, ++column) {
    const SqlFunction* e = c->expression;
    int g = e->kind == SQL_FN_COLVAL ? e->scopeInfo.groupPosition : -1;
    if (g >= 0 && g < p.groupCount && slots[g] < 0) slots[g] = column;
  }
  int run = 0;
  while (run < p.groupCount && slots[run] >= 0) ++run;
  int rc = 0;
  if (run > 0) {
    if (sqlIterator_SetIndexDegree(it, run) != 0) {
      rc = Fail(it, SQL_ERR_NO_MEMORY);
    } else {
      for (int j = 0; j < run; ++j) {
        it->index[j] = SqlIndexDesc{slots[j], 0};
        it->columns[slots[j]].indexKeyPosition = static_cast<int16_t>(j);
      }
      // Two groups differ in at least one key, but a shorter run of keys can repeat, so the rows
      // are unique on the index when it covers all group columns.
      it->unique = static_cast<int16_t>(run == p.groupCount ? 1 : 0);
    }
  }
  SqlFreeArray(slots);
  return rc;
}

int Prepare(SqlIterator* it, SqlScope* scope) {
  SqlGroupPart& p = Part(it);
  SqlQuery* query = it->query;
  SqlIterator* source = p.source;
  // 1: the FROM tree behind a barrier.
  if (sqlScope_PushLevel(scope, nullptr, nullptr, 0) != 0) return Fail(it, SQL_ERR_MAX_SUBQUERY_NESTING_EXCEEDED);
  sqlScope_SetSearchBarrier(scope);
  int rc = source->vector->Prepare(source, scope);
  sqlScope_PopLevel(scope);
  if (rc != 0) return -1;
  it->estSize = source->estSize;
  // 2: WHERE over the source's columns.
  if (sqlScope_PushLevel(scope, source->columns, source->rowValues, source->degree) != 0)
    return Fail(it, SQL_ERR_MAX_SUBQUERY_NESTING_EXCEEDED);
  if (p.where != nullptr) {
    // WHERE is tested on single rows before any group exists, so an aggregate has nothing to run
    // over here.
    if (p.where->aggregateFlag) {
      sqlQuery_LogError(query, SQL_ERR_AGGREGATE_EXPR_NOT_ALLOWED, p.where->sourceToken);
      rc = -1;
    } else if (p.where->vector->Prepare(p.where, scope, 0, 0) != 0) {
      rc = -1;
    } else if (query->optimisationLevel > 1 && !p.where->constantFlag) {
      // If the scan takes over the whole condition, p.where becomes null and Qualifies then
      // accepts each row untested.
      int fully = 0;
      if (p.where->vector->OptimizeScan(p.where, &fully) != 0) rc = -1;
      else if (fully) p.where = nullptr;
      else sql::TakeLeadingConditions(source, p.where);
    }
  }
  int whereCorrLevel = sqlScope_GetMinReportedCorrLevel(scope);
  sqlScope_PopLevel(scope);
  if (rc != 0) return -1;
  // 3: the select list's stars.
  int count = 0;
  // Stars change the number of output columns, so they are expanded before SetDegree and before
  // step 6 fills the columns by number.
  if (sqlIterator_ExpandProjectionList(query, source->columns, source->degree, &p.projection, &count) != 0) return -1;
  p.projectionCount = count;
  if (sqlIterator_SetDegree(it, count) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
  // 4: the group columns and the input order.
  p.input = source->rowValues;
  if (p.groupCount > 0) {
    if (PrepareGroupList(it, scope) != 0) return -1;
    // The order test reads p.positions and so must follow PrepareGroupList. At optimisation level
    // 0 the table is built even for ordered input.
    if (!(query->optimisationLevel > 0 && IsOrderedByGroup(it))) {
      if (CreateOrderedSourceTable(it) != 0) return -1;
      p.input = p.orderingValues;
    }
  }
  // 5: the group scope: group columns read the current group's key, the
  // others the current input row.
  p.scopeInfos = SqlNewArray<SqlScopeInfo>(source->degree);
  p.scopeValues = SqlNewArray<SqlValue*>(source->degree);
  if (p.scopeInfos == nullptr || p.scopeValues == nullptr) return Fail(it, SQL_ERR_NO_MEMORY);
  for (int c = 0; c < source->degree; ++c) {
    const SqlScopeInfo& from = source->columns[c];
    SqlScopeInfo& info = p.scopeInfos[c];
    sqlScopeInfo_Init(&info);
    info.qualifier = from.qualifier;
    info.tableName = from.tableName;
    info.columnName = from.columnName;
    info.alias = from.alias;
    info.baseTable = from.baseTable;
    info.baseColumnIndex = from.baseColumnIndex;
    p.scopeValues[c] = p.input[c];
  }
  for (int g = 0; g < p.groupCount; ++g) {
    p.scopeInfos[p.positions[g]].groupPosition = static_cast<int16_t>(g);
    // When a group is emitted, the input row may already belong to the next one. With keys 1, 1, 2
    // the output for group 1 is built while the input shows 2, so expressions must read the saved
    // key.
    p.scopeValues[p.positions[g]] = p.keys[g];
  }
  // 6: HAVING and the select list, grouped.
  if (sqlScope_PushLevel(scope, p.scopeInfos, p.scopeValues, source->degree) != 0)
    return Fail(it, SQL_ERR_MAX_SUBQUERY_NESTING_EXCEEDED);
  sqlScope_SetSearchBarrier(scope);
  if (p.having != nullptr && p.having->vector->Prepare(p.having, scope, 0, 1) != 0) rc = -1;
  int column = 0;
  for (ProjectColumn* c = p.projection; rc == 0 && c != nullptr; c = c->next, ++column) {
    SqlFunction* e = c->expression;
    if (sql::PrepareSelectColumn(query, c, scope, 1, &it->columns[column]) != 0) {
      rc = -1;
      break;
    }
    // The output row needs values of its own, because Fetch restarts the aggregates for the next
    // group before it returns the finished row.
    it->rowValues[column] = e->result->vector->CloneType(e->result);
    if (it->rowValues[column] == nullptr) {
      rc = Fail(it, SQL_ERR_NO_MEMORY);
      break;
    }
  }
  sqlScope_ResetSearchBarrier(scope);
  // 7: the levels.
  it->scopeLevel = static_cast<int16_t>(sqlScope_GetCurrentLevel(scope));
  int groupCorrLevel = sqlScope_GetMinReportedCorrLevel(scope);
  it->minCorrLevel = static_cast<int16_t>(whereCorrLevel < groupCorrLevel ? whereCorrLevel : groupCorrLevel);
  sqlScope_PopLevel(scope);
  if (rc != 0) return -1;
  return EstablishIndex(it);
}

// The WHERE clause on the current source row: 1 qualifies, 0 not, -1 error.
int Qualifies(SqlIterator* it) {
  // A constant or already evaluated condition is judged by the result it holds. Execute hands this
  // method on as a callback, while NextInput calls it directly when there is no table.
  SqlFunction* where = Part(it).where;
  if (where == nullptr) return 1;
  if (!where->constantFlag && !where->evaluatedFlag && where->vector->Evaluate(where) != 0) return -1;
  return IsTrue(where) ? 1 : 0;
}

int Execute(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  return sqlIterator_ExecuteIntoTable(it, p.source, p.table, Qualifies, &p.sourceCleaned);
}

// With a table, the source is not run again; the table is rewound. Keys and aggregates need no
// clearing, because with groupOpen at 0 Fetch sets them up anew.
int Reset(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  p.finished = 0;
  p.groupOpen = 0;
  if (p.table == nullptr) return p.source->vector->Reset(p.source);
  int code = sqlTempTable_Reset(p.table);
  return code == 0 ? 0 : Fail(it, code);
}

// The next input row: 0, 1 at the end of the input, -1 after logging.
int NextInput(SqlIterator* it) {
  // The table path makes no WHERE test, as Execute passed Qualifies along for the fill.
  SqlGroupPart& p = Part(it);
  if (p.table != nullptr) {
    int code = sqlTempTable_Fetch(p.table, p.orderingValues);
    if (code == 0) return 0;
    if (code == SQL_NO_MORE_ROWS) return 1;
    return Fail(it, code);
  }
  for (;;) {
    int rc = p.source->vector->Fetch(p.source);
    if (rc != 0) return rc;
    int q = Qualifies(it);
    if (q != 0) return q < 0 ? -1 : 0;
    // A selective WHERE can skip many rows within one call, so cancellation is checked here as
    // well as in Fetch.
    if (sqlIterator_Cancelled(it)) return -1;
  }
}

// The values are copied because the next fetch overwrites the input row. keys is indexed by place
// in the GROUP BY list, input by source column, and positions maps one to the other.
void TakeKeys(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  for (int g = 0; g < p.groupCount; ++g) Store(p.keys[g], p.input[p.positions[g]]);
}

bool KeysDiffer(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  for (int g = 0; g < p.groupCount; ++g) {
    SqlValue* key = p.keys[g];
    SqlValue* value = p.input[p.positions[g]];
    // Two NULLs share a group. The flags come first because Compare in the integer types reads
    // just the payload: a NULL holds 0 and would match a real 0.
    if (key->nullFlag || value->nullFlag) {
      if (key->nullFlag != value->nullFlag) return true;
      continue;
    }
    if (key->vector->Compare(key, value) != 0) return true;
  }
  return false;
}

// SubEval on HAVING and the aggregating select-list expressions: `start` 1
// begins a group, 0 accumulates the current row.
int SubEvalAll(SqlIterator* it, int start) {
  SqlGroupPart& p = Part(it);
  if (p.having != nullptr && p.having->vector->SubEval(p.having, start) != 0) return -1;
  for (ProjectColumn* c = p.projection; c != nullptr; c = c->next) {
    SqlFunction* e = c->expression;
    if (e->aggregateFlag && !e->constantFlag && e->vector->SubEval(e, start) != 0) return -1;
  }
  return 0;
}

// HAVING on the completed group: 1 passes, 0 dropped, -1 error.
int Passes(SqlIterator* it) {
  // Like Emit, this must run before TakeKeys and the next start, while keys and aggregates still
  // describe the finished group.
  SqlFunction* having = Part(it).having;
  if (having == nullptr) return 1;
  if (sqlFunction_EvalOperand(having) != 0) return -1;
  return IsTrue(having) ? 1 : 0;
}

// The completed group's output row.
int Emit(SqlIterator* it) {
  int column = 0;
  for (ProjectColumn* c = Part(it).projection; c != nullptr; c = c->next, ++column) {
    SqlFunction* e = c->expression;
    if (sqlFunction_EvalOperand(e) != 0) return -1;
    if (Store(it->rowValues[column], e->result) != 0) {
      sqlQuery_LogAssignError(it->query, -1, e->sourceToken, e->result, it->rowValues[column]);
      return -1;
    }
  }
  return 0;
}

// For keys 1, 1, 2 the first call adds both rows of group 1, meets the 2, stores the output for 1,
// opens group 2 with that row and returns 0. The second call reaches the end and emits group 2;
// the third returns 1 through finished.
int Fetch(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  if (p.finished) return 1;
  for (;;) {
    if (sqlIterator_Cancelled(it)) return -1;
    int rc = NextInput(it);
    if (rc < 0) return -1;
    if (rc == 1) {
      // An empty input has no groups under GROUP BY. Without GROUP BY it still forms one, so the
      // aggregates are started over no rows and COUNT(*), for instance, gives 0.
      if (!p.groupOpen) {
        if (p.groupCount > 0) {
          p.finished = 1;
          return 1;
        }
        if (SubEvalAll(it, 1) != 0) return -1;  // the one group of an empty input
      }
      p.finished = 1;
      int pass = Passes(it);
      if (pass <= 0) return pass < 0 ? -1 : 1;
      return Emit(it) == 0 ? 0 : -1;
    }
    bool ready = false, start = false;
    if (!p.groupOpen) {
      TakeKeys(it);
      p.groupOpen = 1;
      start = true;
    } else if (KeysDiffer(it)) {
      int pass = Passes(it);
      if (pass < 0) return -1;
      if (pass == 1) {
        if (Emit(it) != 0) return -1;
        ready = true;
      }
      TakeKeys(it);
      start = true;
    }
    // The row that closed the old group is the first of the new one. It is accumulated before
    // returning, since the next NextInput replaces it.
    if (start && SubEvalAll(it, 1) != 0) return -1;
    if (SubEvalAll(it, 0) != 0) return -1;
    if (ready) return 0;
  }
}

void CleanUp(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  sqlIterator_CleanUpWithTable(p.source, p.table, &p.sourceCleaned);
  if (p.where != nullptr) p.where->vector->CleanUp(p.where);
  if (p.having != nullptr) p.having->vector->CleanUp(p.having);
  for (ProjectColumn* c = p.projection; c != nullptr; c = c->next) c->expression->vector->CleanUp(c->expression);
  p.finished = 0;
  p.groupOpen = 0;
}

// Releases the table and the pointer arrays; the values the arrays point to and the source
// iterator are not freed here.
void Destroy(SqlIterator* it) {
  SqlGroupPart& p = Part(it);
  if (p.table != nullptr) sqlTempTable_Destroy(p.table);
  p.table = nullptr;
  SqlFreeArray(p.positions);
  SqlFreeArray(p.keys);
  SqlFreeArray(p.orderingValues);
  SqlFreeArray(p.scopeInfos);
  SqlFreeArray(p.scopeValues);
}

}  // namespace

// Filled by position. Execute, Reset and Fetch share one signature, so swapping two of them would
// still compile.
const SqlIteratorVTable GroupIterator_VTable = {Prepare, Execute, Reset, Fetch, CleanUp, Destroy};

SqlIterator* sqlGroupIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* source, SqlFunction* where,
                                     GroupByColumn* groupBy, SqlFunction* having, ProjectColumn* projection) {
  SqlIterator* it = sqlIterator_Alloc(query, &GroupIterator_VTable, SQL_IT_GROUP, sourcePosition);
  if (it == nullptr) return nullptr;
  SqlGroupPart& p = Part(it);
  // Zeroing leaves the table and the arrays made in Prepare null, so that Destroy can run on an
  // iterator that was never prepared.
  std::memset(&p, 0, sizeof p);
  p.source = source;
  p.where = where;
  p.groupBy = groupBy;
  p.having = having;
  p.projection = projection;
  for (GroupByColumn* item = groupBy; item != nullptr; item = item->next) ++p.groupCount;
  // Without GROUP BY both lengths are 0, so the null test relies on SqlNewArray giving a non-null
  // pointer for an empty array.
  p.positions = SqlNewArray<int32_t>(p.groupCount);
  p.keys = SqlNewArray<SqlValue*>(p.groupCount);
  if (p.positions == nullptr || p.keys == nullptr) {
    sqlIterator_Destroy(it);
    return nullptr;
  }
  for (int g = 0; g < p.groupCount; ++g) p.positions[g] = -1;
  return it;
}
