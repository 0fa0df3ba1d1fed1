// The iterators above the base-table scans: select (WHERE and the select
// list, "*" expanded), join (the cross product of two inputs), sort (ORDER
// BY through a temporary table unless the input already comes in that
// order) and unique rows (DISTINCT). See sql/README.md ("Iterators").
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"
#include "sql/sql_lex_int.h"

namespace {

// Logs `code` at the iterator's own position in the statement and returns -1, so a caller can log
// and give up in one expression. Callees that answer a plain -1 have that passed on as it is; Fail
// is for codes and refusals met here.
int Fail(SqlIterator* it, int code) {
  sqlQuery_LogError(it->query, code, it->sourcePosition);
  return -1;
}

// Pushes a scope level, or logs -336 when every level is in use.
int PushLevel(SqlIterator* it, SqlScope* scope, SqlScopeInfo* infos, SqlValue** values, int count) {
  // A level pushed here must be popped by the caller on every path, failing ones included; after
  // -1 nothing was pushed and nothing may be popped.
  if (sqlScope_PushLevel(scope, infos, values, count) == 0) return 0;
  return Fail(it, SQL_ERR_MAX_SUBQUERY_NESTING_EXCEEDED);
}

// Prepares `source` in a level of its own with no columns, which is a
// search barrier: names of the FROM list do not see the levels above.
int PrepareSource(SqlIterator* it, SqlIterator* source, SqlScope* scope) {
  // The result of Prepare is held in `rc` so that the level is popped whether the source succeeded
  // or not.
  if (PushLevel(it, scope, nullptr, nullptr, 0) != 0) return -1;
  sqlScope_SetSearchBarrier(scope);
  int rc = source->vector->Prepare(source, scope);
  sqlScope_PopLevel(scope);
  return rc;
}

// Copies the description of column `from` of `source` to column `to`.
void CopyColumn(SqlIterator* it, int to, const SqlIterator* source, int from) {
  // Only the pointer to the value is copied, so both iterators share one SqlValue: when the source
  // fetches its next row, this iterator's row has changed too, without any copying per row.
  it->columns[to] = source->columns[from];
  it->rowValues[to] = source->rowValues[from];
}

// Copies the source's index and unique flag: 0, or -1 after logging -200.
int CopyIndex(SqlIterator* it, const SqlIterator* source, int shift) {
  // `shift` moves the column numbers when the source's columns do not start at 0 in this iterator.
  // With a left input of 3 columns, index column 1 of the right input becomes column 4. A source
  // without an index leaves the iterator's index as it was.
  if (source->indexDegree > 0) {
    if (sqlIterator_SetIndexDegree(it, source->indexDegree) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
    for (int j = 0; j < source->indexDegree; ++j) {
      it->index[j] = source->index[j];
      it->index[j].column = source->index[j].column + shift;
    }
  }
  return 0;
}

// Used by iterators that resolve no outer names of their own, so that their source's levels hold
// for them as well.
void CopyLevels(SqlIterator* it, const SqlIterator* source) {
  it->scopeLevel = source->scopeLevel;
  it->minCorrLevel = source->minCorrLevel;
}

void CleanUpFunction(SqlFunction* node) {
  if (node != nullptr) node->vector->CleanUp(node);
}

// Evaluates a node unless its value is fixed: 0 or -1.
int Evaluate(SqlFunction* node) { return sqlFunction_EvalOperand(node); }

// WHERE keeps a row only for TRUE. FALSE, UNKNOWN, a null value and a missing result all count as
// not true.
bool IsTrue(const SqlFunction* predicate) {
  const SqlValue* v = predicate->result;
  return v != nullptr && !v->nullFlag && v->part.boolean.truth == SQL_TRUE;
}

// ===========================================================================
// Select
// ===========================================================================

}  // namespace

// Prepares one select-list expression and fills `info` with the names the output column is known
// by. The alias is recorded beside the column names, not in place of them. Must run before the
// caller reads `e->result`.
int sql::PrepareSelectColumn(SqlQuery* query, ProjectColumn* column, SqlScope* scope, int grouped,
                             SqlScopeInfo* info) {
  SqlFunction* e = column->expression;
  if (e->vector->Prepare(e, scope, 0, grouped) != 0) return -1;
  sqlScopeInfo_Init(info);
  if (column->aliasToken >= 0) info->alias = sqlLex_CharPtr(query->scanner, column->aliasToken);
  // Only a plain column reference hands on its table and column names; a computed column such as a
  // sum has at most its alias. The index position is not handed on here, because it depends on the
  // whole projection and is settled by EstablishIndex.
  if (e->kind == SQL_FN_COLVAL && e->scopeInfo.columnName != nullptr) {
    info->qualifier = e->scopeInfo.qualifier;
    info->tableName = e->scopeInfo.tableName;
    info->columnName = e->scopeInfo.columnName;
  }
  return 0;
}

namespace {

SqlSelectPart& Select(SqlIterator* it) { return it->part.select; }

// The output index: the leading run of the source's index positions that
// the projection carries as plain column references.
int EstablishIndex(SqlIterator* it) {
  // Each source index position gets a slot that holds the output column carrying it, or -1. With a
  // source index on columns (2 descending, 0, 5) and a select list of columns 5 and 2, slot 0
  // holds output column 1, slot 2 holds output column 0 and slot 1 stays -1. The run is then 1,
  // and the output index is column 1 descending.
  SqlSelectPart& p = Select(it);
  SqlIterator* source = p.source;
  if (source->indexDegree <= 0) return 0;
  auto* slots = static_cast<SqlIndexDesc*>(PK_ALLOC(sizeof(SqlIndexDesc) * static_cast<size_t>(source->indexDegree)));
  if (slots == nullptr) return Fail(it, SQL_ERR_NO_MEMORY);
  for (int j = 0; j < source->indexDegree; ++j) slots[j] = SqlIndexDesc{-1, 0};
  int column = 0;
  for (ProjectColumn* c = p.projection; c != nullptr; c = c->next, ++column) {
    const SqlFunction* e = c->expression;
    if (e == nullptr || e->kind != SQL_FN_COLVAL) continue;
    int position = e->scopeInfo.indexKeyPosition;
    // Also skips a column selected a second time: the first output column to carry an index
    // position keeps it.
    if (position < 0 || position >= source->indexDegree || slots[position].column >= 0) continue;
    // The reference must name the source's own index column.
    if (source->index[position].column != e->columnIndex) continue;
    slots[position] = SqlIndexDesc{column, source->index[position].descending};
  }
  // Stops at the first gap, since rows sorted by (a, b, c) are in no order by c once b is gone.
  int run = 0;
  while (run < source->indexDegree && slots[run].column >= 0) ++run;
  int rc = 0;
  if (run > 0) {
    if (sqlIterator_SetIndexDegree(it, run) != 0) {
      rc = Fail(it, SQL_ERR_NO_MEMORY);
    } else {
      for (int j = 0; j < run; ++j) {
        it->index[j] = slots[j];
        it->columns[slots[j].column].indexKeyPosition = static_cast<int16_t>(j);
        it->columns[slots[j].column].orderFlag = slots[j].descending;
      }
      // Uniqueness holds for the full key only, so a shortened run loses it.
      it->unique = static_cast<int16_t>(run == source->indexDegree && source->unique ? 1 : 0);
    }
  }
  PK_FREE(slots);
  return rc;
}

// The order matters: the source must be prepared before its columns can expand "*", the expansion
// fixes the degree, and the degree must be set before columns are written. The WHERE and the
// select list are then resolved in a level that holds the source's columns.
int SelectPrepare(SqlIterator* it, SqlScope* scope) {
  SqlSelectPart& p = Select(it);
  SqlQuery* query = it->query;
  if (PrepareSource(it, p.source, scope) != 0) return -1;
  it->estSize = p.source->estSize;
  int count = 0;
  if (sqlIterator_ExpandProjectionList(query, p.source->columns, p.source->degree, &p.projection, &count) != 0)
    return -1;
  p.projectionCount = count;
  if (sqlIterator_SetDegree(it, count) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
  if (PushLevel(it, scope, p.source->columns, p.source->rowValues, p.source->degree) != 0) return -1;
  int rc = 0;
  // A constant WHERE is decided once, here: when it is not true, `empty` is set and the source is
  // never executed. Otherwise, above optimisation level 1, the condition is offered to the scans;
  // if they take it over fully, `where` becomes null and SelectFetch tests nothing.
  if (p.where != nullptr) {
    if (p.where->aggregateFlag) {
      sqlQuery_LogError(query, SQL_ERR_AGGREGATE_EXPR_NOT_ALLOWED, p.where->sourceToken);
      rc = -1;
    } else if (p.where->vector->Prepare(p.where, scope, 0, 0) != 0) {
      rc = -1;
    } else if (p.where->constantFlag) {
      if (!IsTrue(p.where)) p.empty = 1;
    } else if (query->optimisationLevel > 1) {
      int fully = 0;
      if (p.where->vector->OptimizeScan(p.where, &fully) != 0) rc = -1;
      else if (fully) p.where = nullptr;
      else sql::TakeLeadingConditions(p.source, p.where);
    }
  }
  if (rc == 0) {
    // The barrier goes up only after the WHERE is prepared. A WHERE may therefore refer to columns
    // of enclosing queries, while select-list names are looked up no further than this level.
    sqlScope_SetSearchBarrier(scope);
    int column = 0;
    for (ProjectColumn* c = p.projection; c != nullptr && rc == 0; c = c->next, ++column) {
      if (sql::PrepareSelectColumn(query, c, scope, 0, &it->columns[column]) != 0) {
        rc = -1;
        break;
      }
      // The row value is the expression's own result object, so evaluating the expression in
      // SelectFetch is all that is needed to fill the output row.
      it->rowValues[column] = c->expression->result;
    }
    sqlScope_ResetSearchBarrier(scope);
  }
  if (rc == 0) rc = EstablishIndex(it);
  // Both levels must be read before the pop, while this select's level is still the current one.
  it->scopeLevel = static_cast<int16_t>(sqlScope_GetCurrentLevel(scope));
  it->minCorrLevel = static_cast<int16_t>(sqlScope_GetMinReportedCorrLevel(scope));
  sqlScope_PopLevel(scope);
  return rc;
}

// With `empty` set the source is left alone in Execute, Reset, Fetch and CleanUp alike. The four
// must agree, or a source would be cleaned up or read without having been executed.
int SelectExecute(SqlIterator* it) {
  SqlSelectPart& p = Select(it);
  return p.empty ? 0 : p.source->vector->Execute(p.source);
}

int SelectReset(SqlIterator* it) {
  SqlSelectPart& p = Select(it);
  return p.empty ? 0 : p.source->vector->Reset(p.source);
}

// Answers 0 with a row, 1 at the end and -1 on an error, as the other Fetch methods here do. Loops
// over source rows until one passes the WHERE, and only then evaluates the select list, so
// expressions are not computed for rejected rows.
int SelectFetch(SqlIterator* it) {
  SqlSelectPart& p = Select(it);
  if (p.empty) return 1;
  for (;;) {
    int rc = p.source->vector->Fetch(p.source);
    if (rc != 0) return rc;
    // Tested for each source row, not each row returned, so that a long run of rejected rows can
    // still be cancelled.
    if (sqlIterator_Cancelled(it)) return -1;
    if (p.where != nullptr) {
      // A constant or already evaluated condition keeps its result; only its truth is looked at
      // again below.
      if (!p.where->constantFlag && !p.where->evaluatedFlag && p.where->vector->Evaluate(p.where) != 0) return -1;
      if (!IsTrue(p.where)) continue;
    }
    for (ProjectColumn* c = p.projection; c != nullptr; c = c->next)
      if (Evaluate(c->expression) != 0) return -1;
    return 0;
  }
}

// The functions are cleaned up even when `empty` is set, since they were prepared in any case;
// only the source is skipped.
void SelectCleanUp(SqlIterator* it) {
  SqlSelectPart& p = Select(it);
  if (!p.empty) p.source->vector->CleanUp(p.source);
  CleanUpFunction(p.where);
  for (ProjectColumn* c = p.projection; c != nullptr; c = c->next) CleanUpFunction(c->expression);
}

// ===========================================================================
// Join
// ===========================================================================

SqlJoinPart& Join(SqlIterator* it) { return it->part.join; }

// Calls `visit` on every base table of a FROM tree.
template <typename Visit>
void ForEachBaseTable(SqlIterator* it, Visit visit) {
  // Descends through joins only. Any other kind of iterator is passed over, along with the tables
  // beneath it.
  if (it->kind == SQL_IT_BASE_TABLE) {
    visit(it);
  } else if (it->kind == SQL_IT_JOIN) {
    ForEachBaseTable(it->part.join.left, visit);
    ForEachBaseTable(it->part.join.right, visit);
  }
}

// Columns always come out left input first, then right, whichever input drives the loop. The
// larger estimate becomes the outer input, and a tie goes to the left: with estimates 10 and 500
// the right input is outer, and its index columns are shifted by the left degree.
int JoinPrepare(SqlIterator* it, SqlScope* scope) {
  SqlJoinPart& p = Join(it);
  if (p.left->vector->Prepare(p.left, scope) != 0) return -1;
  if (p.right->vector->Prepare(p.right, scope) != 0) return -1;
  int degree = p.left->degree + p.right->degree;
  if (sqlIterator_SetDegree(it, degree) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
  for (int c = 0; c < p.left->degree; ++c) CopyColumn(it, c, p.left, c);
  for (int c = 0; c < p.right->degree; ++c) CopyColumn(it, p.left->degree + c, p.right, c);
  it->estSize = p.left->estSize > p.right->estSize ? p.left->estSize : p.right->estSize;
  bool rightOuter = p.right->estSize > p.left->estSize;
  p.outer = rightOuter ? p.right : p.left;
  p.inner = rightOuter ? p.left : p.right;
  // The outer row changes slowest, so the join's rows keep the outer input's order and may carry
  // its index.
  if (CopyIndex(it, p.outer, rightOuter ? p.left->degree : 0) != 0) return -1;
  // One outer row is repeated for each inner row, so the outer key no longer identifies a single
  // joined row.
  it->unique = 0;
  // Every table of the inner input is scanned while the outer input's row
  // stays fixed.
  ForEachBaseTable(p.inner, [&](SqlIterator* inner) {
    // The inputs were prepared above, so a join nested in the inner input has already entered its
    // own outer tables; this join adds to that list and does not restart it.
    SqlBaseTablePart& b = inner->part.baseTable;
    ForEachBaseTable(p.outer, [&](SqlIterator* outer) {
      if (b.outerCount < 4) b.outerTables[b.outerCount++] = outer;
    });
  });
  it->scopeLevel = static_cast<int16_t>(sqlScope_GetCurrentLevel(scope));
  // The join reaches as far out as the input that reaches furthest, hence the smaller of the two.
  it->minCorrLevel = p.left->minCorrLevel < p.right->minCorrLevel ? p.left->minCorrLevel : p.right->minCorrLevel;
  return 0;
}

int JoinExecute(SqlIterator* it) {
  SqlJoinPart& p = Join(it);
  if (p.left->vector->Execute(p.left) != 0) return -1;
  if (p.right->vector->Execute(p.right) != 0) return -1;
  // A narrowed inner input may be empty for one outer row and not another.
  p.narrowed = 0;
  ForEachBaseTable(p.inner, [&](SqlIterator* inner) { p.narrowed |= inner->part.baseTable.joinActive; });
  return 0;
}

// Leaves the join with an outer row loaded and the inner input at its start, which is the state
// JoinFetch expects. An empty outer input sets `finished`, and the inner input is then not reset
// at all.
int JoinReset(SqlIterator* it) {
  SqlJoinPart& p = Join(it);
  p.finished = 0;
  p.innerHasRow = 0;
  if (p.outer->vector->Reset(p.outer) != 0) return -1;
  int rc = p.outer->vector->Fetch(p.outer);
  if (rc < 0) return -1;
  if (rc != 0) {
    p.finished = 1;
    return 0;
  }
  // The inner input starts after the outer row is there: its scan may be
  // narrowed by that row's values.
  return p.inner->vector->Reset(p.inner);
}

// A nested loop: runs through the inner input for the current outer row, then moves the outer
// input on one row and resets the inner one. Outer rows A and B with inner rows 1 and 2 give A1,
// A2, B1, B2. The values are shared with the inputs, so there is no row to assemble.
int JoinFetch(SqlIterator* it) {
  SqlJoinPart& p = Join(it);
  if (p.finished) return 1;
  for (;;) {
    int rc = p.inner->vector->Fetch(p.inner);
    if (rc < 0) return -1;
    if (rc == 0) {
      p.innerHasRow = 1;
      return 0;
    }
    // An unnarrowed inner input gives the same rows each time, so one empty pass proves the whole
    // product empty and the remaining outer rows need not be read. A narrowed one may still match
    // the next outer row, so the loop goes on.
    if (!p.innerHasRow && !p.narrowed) {
      p.finished = 1;  // the inner input is empty
      return 1;
    }
    // Cleared for each outer row, so that the test above speaks of the latest inner pass alone.
    p.innerHasRow = 0;
    rc = p.outer->vector->Fetch(p.outer);
    if (rc < 0) return -1;
    if (rc != 0) {
      p.finished = 1;
      return 1;
    }
    // Must follow the outer Fetch, for the same reason as in JoinReset: narrowing uses the values
    // of the new outer row.
    if (p.inner->vector->Reset(p.inner) != 0) return -1;
  }
}

void JoinCleanUp(SqlIterator* it) {
  SqlJoinPart& p = Join(it);
  p.left->vector->CleanUp(p.left);
  p.right->vector->CleanUp(p.right);
}

// ===========================================================================
// Sort
// ===========================================================================

SqlSortPart& Sort(SqlIterator* it) { return it->part.sort; }

// The text of an ORDER BY item for its messages.
const char* ItemText(SqlQuery* query, int token) {
  const char* text = sqlLex_CharPtr(query->scanner, token);
  return text != nullptr ? text : "";
}

// Resolves one ORDER BY item to a source column: its position, or -1 after
// logging.
int ResolveOrderItem(SqlIterator* it, SqlScope* scope, const OrderByColumn* item) {
  SqlQuery* query = it->query;
  SqlIterator* source = Sort(it).source;
  int type = sqlLex_TokenType(query->scanner, item->token);
  const char* text = ItemText(query, item->token);
  // Positions in the statement count from 1 and columns from 0: with four columns, ORDER BY 3
  // gives 2, while 0 and 5 are refused. A number too large for `long` is clamped by strtol to its
  // maximum and fails the same range test.
  if (type == SQL_TOK_INTEGER) {
    long n = std::strtol(text, nullptr, 10);
    if (n < 1 || n > source->degree) {
      sqlQuery_LogIdError(query, SQL_ERR_UNKNOWN_COLUMN_REFERENCE, item->token, text);
      return -1;
    }
    return static_cast<int>(n - 1);
  }
  int index = -1, found;
  // A simple name is searched for in the level that SortPrepare pushed; any other token is tried
  // as a qualified name. Both ways leave their outcome in `found`, which is turned into an error
  // code below.
  if (type == SQL_TOK_NAME || type == SQL_TOK_DELIMITED_NAME) {
    found = sqlScope_FuzzySearch(scope, text, &index);
  } else if (!sqlScope_FindQualified(query, scope, item->token, &found, &index)) {
    sqlQuery_LogIdError(query, SQL_ERR_UNKNOWN_COLUMN_REFERENCE, item->token, text);
    return -1;
  }
  int code = sqlScope_LookupError(found, SQL_ERR_COLUMN_NOT_IN_RESULT_TABLE);
  if (code != 0) {
    sqlQuery_LogIdError(query, code, item->token, text);
    return -1;
  }
  return index;
}

// The sort keys must equal the first columns of the source's index, directions included. A source
// index on (1, 0, 4) serves ORDER BY on columns 1, 0 but not on 0, 1. A longer source index does
// no harm.
bool IsAlreadyOrdered(SqlIterator* it) {
  SqlSortPart& p = Sort(it);
  const SqlIterator* source = p.source;
  if (source->indexDegree < p.keyCount) return false;
  for (int i = 0; i < p.keyCount; ++i)
    if (source->index[i].column != it->index[i].column || source->index[i].descending != it->index[i].descending)
      return false;
  return true;
}

// A temporary table over the iterator's own values: 0, or -1 after logging.
int CreateTable(SqlIterator* it, const SqlIndexDesc* keys, int keyCount, int unique, SqlTempTable** table) {
  // Checked here so that the message can give both the actual and the greatest number of columns.
  if (it->degree > SQL_TEMP_MAX_DEGREE) {
    sqlQuery_LogScalarError(it->query, SQL_ERR_NEW_TABLE_ROW_TOO_WIDE, "%d%d", it->degree,
                            SQL_TEMP_MAX_DEGREE);
    return -1;
  }
  int rc = sqlDatabase_CreateTempTable(it->query->database, it->degree, it->rowValues, keyCount, keys, unique, table);
  return rc == 0 ? 0 : Fail(it, rc);
}

// Resolves the keys against the source's columns, then chooses between passing the source's rows
// through and sorting them in a temporary table. `table` stays null in the first case, and the
// other sort methods go by that.
int SortPrepare(SqlIterator* it, SqlScope* scope) {
  SqlSortPart& p = Sort(it);
  SqlQuery* query = it->query;
  // A DISTINCT directly below is bypassed: the sort takes that iterator's source as its own and
  // removes the duplicates itself, so one temporary table does both jobs. This has to happen
  // before the source is prepared.
  if (p.source->kind == SQL_IT_UNIQUE) {
    p.source = sqlUniqueRowsIterator_Neutralize(p.source);
    p.responsibleUnique = 1;
  }
  if (p.source->vector->Prepare(p.source, scope) != 0) return -1;
  it->estSize = p.source->estSize;
  // Makes room for `it->index`, which the loop below writes. `keyCount` was counted from the same
  // list at creation, so the loop cannot run past it.
  if (sqlIterator_SetIndexDegree(it, p.keyCount) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
  if (PushLevel(it, scope, p.source->columns, p.source->rowValues, p.source->degree) != 0) return -1;
  sqlScope_SetSearchBarrier(scope);
  int rc = 0, i = 0;
  for (OrderByColumn* item = p.orderBy; item != nullptr && rc == 0; item = item->next, ++i) {
    int column = ResolveOrderItem(it, scope, item);
    if (column < 0) {
      rc = -1;
      break;
    }
    // The same column may be named in two ways, such as by position and by name, so the resolved
    // column numbers are compared and not the texts.
    for (int k = 0; k < i; ++k) {
      if (it->index[k].column == column) {
        sqlQuery_LogIdError(query, SQL_ERR_DUPLICATE_COLUMN_REFERENCE, item->token, ItemText(query, item->token));
        rc = -1;
        break;
      }
    }
    it->index[i] = SqlIndexDesc{column, item->descending ? 1 : 0};
  }
  sqlScope_PopLevel(scope);
  if (rc != 0) return -1;
  int degree = p.source->degree;
  // A sort that also stands for DISTINCT never passes rows through, because its duplicates are
  // removed only by the table's unique key.
  if (query->optimisationLevel > 0 && !p.responsibleUnique && IsAlreadyOrdered(it)) {
    if (sqlIterator_SetDegree(it, degree) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
    for (int c = 0; c < degree; ++c) CopyColumn(it, c, p.source, c);
    p.passThrough = 1;
  } else {
    if (sqlIterator_SetDegree(it, degree) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
    for (int c = 0; c < degree; ++c) {
      SqlScopeInfo& info = it->columns[c];
      const SqlScopeInfo& from = p.source->columns[c];
      // Only the names are taken over. The source's index positions do not hold for the sorted
      // rows; the sort's own are set at the end.
      sqlScopeInfo_Init(&info);
      info.qualifier = from.qualifier;
      info.tableName = from.tableName;
      info.columnName = from.columnName;
      info.alias = from.alias;
      SqlValue* source = p.source->rowValues[c];
      // The sort needs values of its own, of the same types: the source's values feed the table
      // while it is filled, and these receive the rows read back from it.
      it->rowValues[c] = source != nullptr ? source->vector->CloneType(source) : nullptr;
      if (it->rowValues[c] == nullptr) return Fail(it, SQL_ERR_NO_MEMORY);
    }
    // Under DISTINCT the table's key is the ORDER BY keys followed by every
    // other column ascending, so only rows equal in every column collide.
    int keyCount = p.keyCount;
    SqlIndexDesc* keys = it->index;
    SqlIndexDesc* all = nullptr;
    if (p.responsibleUnique) {
      // For four columns and ORDER BY 3, 1 the table's key is columns 2, 0, 1, 3. The iterator's
      // own index stays at the two ORDER BY columns. The size allocated is an upper bound, as each
      // column enters the list once.
      all = static_cast<SqlIndexDesc*>(PK_ALLOC(sizeof(SqlIndexDesc) * static_cast<size_t>(degree + p.keyCount)));
      if (all == nullptr) return Fail(it, SQL_ERR_NO_MEMORY);
      for (int k = 0; k < p.keyCount; ++k) all[k] = it->index[k];
      keyCount = p.keyCount;
      for (int c = 0; c < degree; ++c) {
        bool keyed = false;
        for (int k = 0; k < p.keyCount; ++k) keyed = keyed || it->index[k].column == c;
        if (!keyed) all[keyCount++] = SqlIndexDesc{c, 0};
      }
      keys = all;
    }
    rc = CreateTable(it, keys, keyCount, p.responsibleUnique, &p.table);
    if (all != nullptr) PK_FREE(all);
    if (rc != 0) return -1;
  }
  // Must come after the columns are filled in, since both branches above overwrite them.
  for (int k = 0; k < p.keyCount; ++k) {
    it->columns[it->index[k].column].indexKeyPosition = static_cast<int16_t>(k);
    it->columns[it->index[k].column].orderFlag = it->index[k].descending;
  }
  it->unique = static_cast<int16_t>(p.responsibleUnique);
  CopyLevels(it, p.source);
  return 0;
}

// With a table, the source is read to its end here, before the first row is returned. Without one,
// only the source's Execute runs.
int SortExecute(SqlIterator* it) {
  SqlSortPart& p = Sort(it);
  return sqlIterator_ExecuteIntoTable(it, p.source, p.table, nullptr, &p.sourceCleaned);
}

int SortReset(SqlIterator* it) {
  SqlSortPart& p = Sort(it);
  // With a table a reset merely rereads the sorted rows; the source is not run again.
  if (p.table == nullptr) return p.source->vector->Reset(p.source);
  int code = sqlTempTable_Reset(p.table);
  return code == 0 ? 0 : Fail(it, code);
}

int SortFetch(SqlIterator* it) {
  SqlSortPart& p = Sort(it);
  if (p.table == nullptr) return p.source->vector->Fetch(p.source);
  if (sqlIterator_Cancelled(it)) return -1;
  int code = sqlTempTable_Fetch(p.table, it->rowValues);
  if (code == 0) return 0;
  if (code == SQL_NO_MORE_ROWS) return 1;
  return Fail(it, code);
}

void SortCleanUp(SqlIterator* it) {
  SqlSortPart& p = Sort(it);
  sqlIterator_CleanUpWithTable(p.source, p.table, &p.sourceCleaned);
}

// Setting the pointer to null makes a second call harmless.
void SortDestroy(SqlIterator* it) {
  SqlSortPart& p = Sort(it);
  if (p.table != nullptr) sqlTempTable_Destroy(p.table);
  p.table = nullptr;
}

// ===========================================================================
// Unique rows
// ===========================================================================

SqlUniquePart& Unique(SqlIterator* it) { return it->part.unique; }

// Takes the pass-through way when the source already promises unique rows and optimisation is on,
// or when a sort has taken over the work. Otherwise it creates a table whose unique key is every
// column, so two rows collide only if they are equal throughout.
int UniquePrepare(SqlIterator* it, SqlScope* scope) {
  SqlUniquePart& p = Unique(it);
  if (p.source->vector->Prepare(p.source, scope) != 0) return -1;
  it->estSize = p.source->estSize;
  int degree = p.source->degree;
  if (sqlIterator_SetDegree(it, degree) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
  for (int c = 0; c < degree; ++c) CopyColumn(it, c, p.source, c);
  if (p.neutralised || (it->query->optimisationLevel > 0 && p.source->unique)) {
    if (CopyIndex(it, p.source, 0) != 0) return -1;
    it->unique = p.source->unique;
  } else {
    if (sqlIterator_SetIndexDegree(it, degree) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
    for (int c = 0; c < degree; ++c) it->index[c] = SqlIndexDesc{c, 0};
    if (CreateTable(it, it->index, degree, 1, &p.table) != 0) return -1;
    it->unique = 1;
  }
  CopyLevels(it, p.source);
  return 0;
}

int UniqueExecute(SqlIterator* it) { return Unique(it).source->vector->Execute(Unique(it).source); }

int UniqueReset(SqlIterator* it) {
  SqlUniquePart& p = Unique(it);
  // Rows remembered from an earlier pass would make every row of the new pass look like a
  // duplicate.
  if (p.table != nullptr) sqlTempTable_MakeEmpty(p.table);
  return p.source->vector->Reset(p.source);
}

// The table serves as the set of rows already seen and is never read back: each source row is
// inserted, and goes out at once unless the insert reports a duplicate. Rows 5, 5, 7, 5 give 5, 7.
// Unlike the sort, nothing has to be collected before the first row.
int UniqueFetch(SqlIterator* it) {
  SqlUniquePart& p = Unique(it);
  if (p.table == nullptr) return p.source->vector->Fetch(p.source);
  for (;;) {
    int rc = p.source->vector->Fetch(p.source);
    if (rc != 0) return rc;
    if (sqlIterator_Cancelled(it)) return -1;
    int duplicate = 0;
    int code = sqlTempTable_Insert(p.table, it->rowValues, &duplicate);
    if (code != 0) return Fail(it, code);
    if (!duplicate) return 0;
  }
}

void UniqueCleanUp(SqlIterator* it) {
  SqlUniquePart& p = Unique(it);
  if (p.table != nullptr) sqlTempTable_MakeEmpty(p.table);
  p.source->vector->CleanUp(p.source);
}

void UniqueDestroy(SqlIterator* it) {
  SqlUniquePart& p = Unique(it);
  if (p.table != nullptr) sqlTempTable_Destroy(p.table);
  p.table = nullptr;
}

// ===========================================================================
// "*" expansion
// ===========================================================================

// Whether the star's parts select the input column.
bool StarMatches(const char* schema, const char* table, const SqlScopeInfo& column) {
  // A bare star leaves both parts empty and takes every column. With a table part the names must
  // match exactly, and a column without a table name never matches; the schema is compared only
  // when the star gives one.
  if (table[0] == '\0') return true;
  if (column.tableName == nullptr || std::strcmp(column.tableName, table) != 0) return false;
  return schema[0] == '\0' || (column.qualifier != nullptr && std::strcmp(column.qualifier, schema) == 0);
}

}  // namespace

// Select and join hold no temporary table, so the default Destroy is enough for them; sort and
// unique rows need their own.
const SqlIteratorVTable SelectIterator_VTable = {SelectPrepare, SelectExecute, SelectReset,
                                                  SelectFetch,   SelectCleanUp, sqlIterator_Default_Destroy};
const SqlIteratorVTable JoinIterator_VTable = {JoinPrepare, JoinExecute, JoinReset,
                                                JoinFetch,   JoinCleanUp, sqlIterator_Default_Destroy};
const SqlIteratorVTable SortIterator_VTable = {SortPrepare, SortExecute, SortReset, SortFetch, SortCleanUp, SortDestroy};
const SqlIteratorVTable UniqueRowsIterator_VTable = {UniquePrepare, UniqueExecute, UniqueReset,
                                                      UniqueFetch,   UniqueCleanUp, UniqueDestroy};

SqlIterator* sqlSelectIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* source, SqlFunction* where,
                                      ProjectColumn* projection) {
  SqlIterator* it = sqlIterator_Alloc(query, &SelectIterator_VTable, SQL_IT_SELECT, sourcePosition);
  if (it == nullptr) return nullptr;
  it->part.select = SqlSelectPart{source, where, projection, 0, 0};
  return it;
}

// The outer and inner inputs stay null until JoinPrepare has the size estimates to choose them by.
SqlIterator* sqlJoinIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* left, SqlIterator* right) {
  SqlIterator* it = sqlIterator_Alloc(query, &JoinIterator_VTable, SQL_IT_JOIN, sourcePosition);
  if (it == nullptr) return nullptr;
  it->part.join = SqlJoinPart{left, right, nullptr, nullptr, 0, 0, 0};
  return it;
}

SqlIterator* sqlSortIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* source, OrderByColumn* orderBy) {
  SqlIterator* it = sqlIterator_Alloc(query, &SortIterator_VTable, SQL_IT_SORT, sourcePosition);
  if (it == nullptr) return nullptr;
  int count = 0;
  // This count becomes `keyCount`, which sizes the index in SortPrepare.
  for (OrderByColumn* item = orderBy; item != nullptr; item = item->next) ++count;
  it->part.sort = SqlSortPart{source, orderBy, count, nullptr, 0, 0, 0};
  return it;
}

SqlIterator* sqlUniqueRowsIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* source) {
  SqlIterator* it = sqlIterator_Alloc(query, &UniqueRowsIterator_VTable, SQL_IT_UNIQUE, sourcePosition);
  if (it == nullptr) return nullptr;
  it->part.unique = SqlUniquePart{source, 0, nullptr};
  return it;
}

// Resets and drains `source` into `table`. `iterator` is the one that errors and cancellation are
// charged to, and the one handed to `qualifies`, which answers 1 to keep the current row, 0 to
// skip it and a negative number for an error already logged. A null `qualifies` keeps every row.
int sqlIterator_FillTempTable(SqlIterator* iterator, SqlIterator* source, SqlTempTable* table,
                              int (*qualifies)(SqlIterator* iterator)) {
  if (source->vector->Reset(source) != 0) return -1;
  int rc;
  while ((rc = source->vector->Fetch(source)) == 0) {
    if (sqlIterator_Cancelled(iterator)) return -1;
    if (qualifies != nullptr) {
      int q = qualifies(iterator);
      if (q < 0) return -1;
      if (q == 0) continue;
    }
    int duplicate = 0;
    // `duplicate` is not looked at: under a unique key a repeated row is an expected outcome, not
    // an error.
    int code = sqlTempTable_Insert(table, source->rowValues, &duplicate);
    if (code != 0) return Fail(iterator, code);
  }
  if (rc < 0) return -1;
  // Inserting ends here; the table can be reset and fetched only once it is frozen.
  int code = sqlTempTable_Freeze(table);
  if (code != 0) return Fail(iterator, code);
  // The source is released early, as its rows now live in the table. Every failing path above
  // leaves it uncleaned, and `sourceCleaned` then stays unset, so that
  // sqlIterator_CleanUpWithTable does it later.
  source->vector->CleanUp(source);
  return 0;
}

int sqlIterator_ExecuteIntoTable(SqlIterator* iterator, SqlIterator* source, SqlTempTable* table,
                                 int (*qualifies)(SqlIterator* iterator), int32_t* sourceCleaned) {
  if (source->vector->Execute(source) != 0) return -1;
  if (table == nullptr) return 0;
  if (sqlIterator_FillTempTable(iterator, source, table, qualifies) != 0) return -1;
  *sourceCleaned = 1;
  return 0;
}

void sqlIterator_CleanUpWithTable(SqlIterator* source, SqlTempTable* table, int32_t* sourceCleaned) {
  // The flag keeps the source from being cleaned up twice after a successful fill, and is cleared
  // so that the next execution starts afresh.
  if (table != nullptr) {
    sqlTempTable_MakeEmpty(table);
    if (!*sourceCleaned) source->vector->CleanUp(source);
    *sourceCleaned = 0;
  } else {
    source->vector->CleanUp(source);
  }
}

// For unique-rows iterators only, as it reads that part without checking the kind. The caller must
// use the returned source in the iterator's place.
SqlIterator* sqlUniqueRowsIterator_Neutralize(SqlIterator* iterator) {
  iterator->part.unique.neutralised = 1;
  return iterator->part.unique.source;
}

int BuildExpandedColumns(SqlQuery* query, int starToken, const char* schema, const char* table,
                         const SqlScopeInfo* columns, int count, ProjectColumn** first, ProjectColumn** last,
                         int* made) {
  *first = *last = nullptr;
  *made = 0;
  for (int c = 0; c < count; ++c) {
    if (!StarMatches(schema, table, columns[c])) continue;
    // The reference is made from the input position `c`, and carries the star's token so that
    // messages point at the star.
    SqlFunction* ref = sqlColValFunction_Create2(query, starToken, c);
    ProjectColumn* record = ref != nullptr ? sqlQuery_BuildProjectColumn(query, ref, -1, -1) : nullptr;
    if (record == nullptr) {
      sqlQuery_LogNoMemory(query, starToken);
      return -1;
    }
    record->next = nullptr;
    if (*last != nullptr) (*last)->next = record; else *first = record;
    *last = record;
    ++*made;
  }
  return 0;
}

// Replaces each star in the list by one column per matching input column, in place. With three
// input columns, the list a, *, b becomes five columns. `link` addresses the pointer that leads to
// the current item, so a star at the head needs no special case.
int sqlIterator_ExpandProjectionList(SqlQuery* query, const SqlScopeInfo* columns, int count, ProjectColumn** list,
                                     int* outCount) {
  *outCount = 0;
  ProjectColumn** link = list;
  while (*link != nullptr) {
    ProjectColumn* item = *link;
    if (item->starToken < 0) {
      ++*outCount;
      link = &item->next;
      continue;
    }
    char schema[SQL_NAME_MAX + 1] = "", table[SQL_NAME_MAX + 1] = "", column[SQL_NAME_MAX + 1] = "";
    int type = sqlLex_TokenType(query->scanner, item->starToken);
    bool star = type == SQL_TOK_STAR;
    if (!star && (type == SQL_TOK_QUALIFIED_STAR_1 || type == SQL_TOK_QUALIFIED_STAR_2))
      star = sqlLex_SplitQualifiedId(query->scanner, item->starToken, schema, table, column) == 0 &&
             std::strcmp(column, "*") == 0;
    const char* text = sqlLex_CharPtr(query->scanner, item->starToken);
    if (!star) {
      sqlQuery_LogIdError(query, SQL_ERR_UNKNOWN_COLUMN_REFERENCE, item->starToken, text != nullptr ? text : "");
      return -1;
    }
    ProjectColumn *first, *last;
    int made;
    if (BuildExpandedColumns(query, item->starToken, schema, table, columns, count, &first, &last, &made) != 0)
      return -1;
    // A star that selects nothing, such as one naming a table absent from the FROM list, is an
    // error and not an empty expansion.
    if (made == 0) {
      sqlQuery_LogIdError(query, SQL_ERR_UNKNOWN_COLUMN_REFERENCE, item->starToken, text != nullptr ? text : "");
      return -1;
    }
    last->next = item->next;
    *link = first;
    // Continues behind the inserted columns, so they are not visited or counted again.
    link = &last->next;
    *outCount += made;
  }
  return 0;
}
