// The base-table iterator: reads one declared table through its callbacks,
// only the columns the statement uses, within the scan bounds that the
// WHERE clause's key-column comparisons and LIKE prefixes set.
#include <cstdio>
#include <cstring>

#include "kernel/pk.h"
#include "kernel/ps.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"

namespace {

// The user of the query whose scan is opening its table (sqlOpeningUserName).
thread_local const char* t_openingUser = nullptr;

// Gives the base-table variant of the iterator's `part`, valid only for iterators of kind
// SQL_IT_BASE_TABLE.
SqlBaseTablePart& Part(SqlIterator* it) { return it->part.baseTable; }

// The copy includes the terminating zero and belongs to the caller; Destroy frees those made for
// the iterator. Returns null when memory runs out.
char* CopyText(const char* text) {
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

int Fail(SqlIterator* it, int code) {
  sqlQuery_LogError(it->query, code, it->sourcePosition);
  return -1;
}

// Finds the table, then builds a row value and scope entry per column and the bound arrays per
// index column. The bound and join functions further down depend on these arrays, so they can only
// work after it.
int Prepare(SqlIterator* it, SqlScope* scope) {
  SqlBaseTablePart& p = Part(it);
  SqlDatabase* db = it->query->database;
  int rc;
  if (p.qualifier[0] != '\0') {
    rc = sqlDatabase_AccessBaseTable(db, p.qualifier, p.tableName, &p.handle);
  } else {
    rc = sqlDatabase_AccessBaseTable(db, it->query->schemaName, p.tableName, &p.handle);
    const char* found = it->query->schemaName;
    // SYSCAT is tried only when the query's schema does not know the table. Any other error is
    // reported as it is, and a table in the query's schema hides one of the same name in SYSCAT.
    if (rc == SQL_ERR_UNKNOWN_TABLE_REFERENCE) {
      rc = sqlDatabase_AccessBaseTable(db, "SYSCAT", p.tableName, &p.handle);
      found = "SYSCAT";
    }
    // Records where the table was found. The columns' scope entries point to this buffer, so an
    // unqualified reference still ends up with a schema name.
    if (rc == 0) std::snprintf(p.qualifier, sizeof p.qualifier, "%s", found);
  }
  if (rc != 0) {
    if (rc == SQL_ERR_UNKNOWN_TABLE_REFERENCE)
      sqlQuery_LogIdError(it->query, rc, it->sourcePosition, p.tableName);
    else
      sqlQuery_LogError(it->query, rc, it->sourcePosition);
    return -1;
  }
  int degree = sqlBaseTable_GetDegree(p.handle);
  if (sqlIterator_SetDegree(it, degree) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
  // A null entry means that the column is not read. SelectColumn fills entries in as parts of the
  // statement turn out to need their columns.
  p.selected = SqlNewArray<SqlValue*>(degree);
  if (p.selected == nullptr) return Fail(it, SQL_ERR_NO_MEMORY);
  for (int c = 0; c < degree; ++c) {
    int type, length, scale, nullable;
    sqlBaseTable_GetColumnInfo(p.handle, c, &type, &length, &scale, &nullable);
    // A type code the engine has no values for is a conflict of the
    // declaration, not a shortage of memory.
    if (type < SQL_TYPE_BOOLEAN || type > SQL_TYPE_ENUMERATED) return Fail(it, SQL_ERR_DECLARATION_CONFLICT);
    it->rowValues[c] = sqlValue_Create(it->query, type, length, scale);
    if (it->rowValues[c] == nullptr) return Fail(it, SQL_ERR_NO_MEMORY);
    SqlScopeInfo& info = it->columns[c];
    // The scope entries borrow these strings from the iterator and the table handle and must not
    // outlive them.
    info.qualifier = p.qualifier;
    info.tableName = p.exposedName;
    info.columnName = sqlBaseTable_GetColumnName(p.handle, c);
    info.baseTable = it;
    info.baseColumnIndex = static_cast<int16_t>(c);
  }
  int indexDegree = sqlBaseTable_GetIndexDegree(p.handle);
  // Without an index the key arrays stay null. Code that reads them is guarded by `indexDegree`,
  // either as a loop limit or, for the join bound, in OptApplyJoin.
  if (indexDegree > 0) {
    if (sqlIterator_SetIndexDegree(it, indexDegree) != 0) return Fail(it, SQL_ERR_NO_MEMORY);
    p.startKey = SqlNewArray<SqlValue*>(indexDegree);
    p.stopKey = SqlNewArray<SqlValue*>(indexDegree);
    p.startEntries = SqlNewArray<SqlKeyEntry>(indexDegree);
    p.stopEntries = SqlNewArray<SqlKeyEntry>(indexDegree);
    if (p.startKey == nullptr || p.stopKey == nullptr || p.startEntries == nullptr || p.stopEntries == nullptr)
      return Fail(it, SQL_ERR_NO_MEMORY);
    for (int j = 0; j < indexDegree; ++j) {
      it->index[j] = sqlBaseTable_GetIndexColumn(p.handle, j);
      // Tells the scope which columns are part of the key, at which position and in which
      // direction.
      SqlScopeInfo& info = it->columns[it->index[j].column];
      info.indexKeyPosition = static_cast<int16_t>(j);
      info.baseIndexKeyPosition = static_cast<int16_t>(j);
      info.orderFlag = it->index[j].descending;
    }
  }
  it->unique = static_cast<int16_t>(sqlBaseTable_IsUniqueIndex(p.handle));
  it->estSize = sqlBaseTable_GetEstSize(p.handle);
  it->scopeLevel = static_cast<int16_t>(sqlScope_GetCurrentLevel(scope));
  it->minCorrLevel = it->scopeLevel;
  return 0;
}

// Runs after the bounds have been collected: it turns them into the prefixes that Reset and
// Qualifies use, then opens the table. Reset has to follow to position the scan.
int Execute(SqlIterator* it) {
  SqlBaseTablePart& p = Part(it);
  p.replayState = 0;
  p.replaying = 0;
  p.rowKept = 0;
  // Bounds that exclude each other mean no rows, so the table is not even opened. Reset and Fetch
  // test the same flag.
  if (p.contradiction) return 0;
  // A join's equality bound takes the first index position when no
  // comparison of the statement bounds it.
  if (p.joinValue != nullptr && !p.joinActive && p.startEntries[0].value == nullptr &&
      p.stopEntries[0].value == nullptr) {
    p.joinActive = 1;
    // Both sides point to the outer table's value itself and not to a copy. Each new outer row
    // changes that value, and the bound follows at the next Reset without being set again.
    p.startKey[0] = p.stopKey[0] = p.joinValue;
    SqlValue* column = it->rowValues[it->index[0].column];
    p.startEntries[0] = SqlKeyEntry{column, 1};
    p.stopEntries[0] = SqlKeyEntry{column, 1};
    p.bounded = 1;
    // Qualifies compares this column with the bound, so it must be read even if the statement does
    // not otherwise use it.
    sqlBaseTableIterator_SelectColumn(it, it->index[0].column);
  }
  p.startPrefix = 0;
  p.startInclusive = 0;
  // Reset passes one inclusive flag for the whole prefix, taken from position 0. For a >= 5 AND b
  // > 3 the prefix is 2 and inclusive, and Qualifies drops the rows with b = 3. For a > 5 AND b >=
  // 3 it ends after position 0: prefix 1, exclusive.
  for (int j = 0; j < it->indexDegree && p.startEntries[j].value != nullptr; ++j) {
    if (j == 0) p.startInclusive = p.startEntries[0].inclusive;
    else if (!p.startInclusive && p.startEntries[j].inclusive) break;
    ++p.startPrefix;
  }
  p.stopPrefix = 0;
  // The stop prefix counts the leading positions whose excess can end the scan. It runs up to and
  // including the first exclusive bound: a <= 9 AND b < 4 gives 2, a < 9 AND b <= 4 gives 1.
  for (int j = 0; j < it->indexDegree && p.stopEntries[j].value != nullptr; ++j) {
    ++p.stopPrefix;
    if (!p.stopEntries[j].inclusive) break;
  }
  // The name is visible through sqlOpeningUserName during the open only. It is withdrawn before
  // the result is tested, so a failed open does not leave it behind.
  t_openingUser = it->query->userName;
  int rc = sqlBaseTable_Open(p.handle, it->query->context);
  t_openingUser = nullptr;
  if (rc != 0) return Fail(it, rc);
  // The table may use the conditions to leave out rows early. Fetch tests them again itself, so
  // the result does not depend on it.
  sqlBaseTable_GiveConditions(p.handle, p.conditionList, p.conditionCount);
  return 0;
}

// Whether the scan is an inner input narrowed by the join on the whole of a
// unique index: at most one row per outer value, which can be kept.
bool OneRowPerValue(SqlIterator* it) {
  const SqlBaseTablePart& p = it->part.baseTable;
  // On an index over (a, b) an equality on `a` alone can match many rows, hence the demand for a
  // single index column.
  return p.joinActive && it->unique && it->indexDegree == 1;
}

// Keeps the current row (or its absence) of a one-row scan for the next
// outer row with the same value: false when no memory was left (nothing is
// kept then).
bool KeepScan(SqlIterator* it, bool hasRow) {
  // `replayState` is 0 for nothing kept, 1 while the key is noted and its scan is running, 2 for a
  // kept absence and 3 for a kept row. It goes to 0 first, so that a return for lack of memory
  // leaves nothing half kept.
  SqlBaseTablePart& p = Part(it);
  p.replayState = 0;
  if (hasRow) {
    if (p.replayRow == nullptr && (p.replayRow = SqlNewArray<SqlValue*>(it->degree)) == nullptr) return false;
    for (int c = 0; c < it->degree; ++c) {
      // Columns that are not selected have no fetched value, so they are neither kept nor
      // restored.
      if (p.selected[c] == nullptr) continue;
      SqlValue* v = it->rowValues[c];
      if (p.replayRow[c] == nullptr && (p.replayRow[c] = v->vector->CloneType(v)) == nullptr) return false;
      if (v->nullFlag) p.replayRow[c]->vector->SetNull(p.replayRow[c]);
      else if (p.replayRow[c]->vector->Assign(p.replayRow[c], v) < 0) return false;
    }
  }
  p.replayState = hasRow ? 3 : 2;
  // The row values still hold the very row that was kept, so a replay straight after this need not
  // copy it back.
  if (hasRow) p.rowKept = 1;
  return true;
}

// Starts the scan anew, for a join once per outer row. If the outer values are 7, 7, 9, the second
// 7 can be answered from the kept result, while 9 goes to the table again.
int Reset(SqlIterator* it) {
  SqlBaseTablePart& p = Part(it);
  if (p.contradiction) return 0;
  p.end = 0;
  p.replaying = 0;
  // An outer row whose join column is NULL equals no row.
  if (p.joinActive && p.joinValue->nullFlag) {
    // The table is left alone and `replayState` is not touched, so a result kept for an earlier
    // value can still serve the next outer row.
    p.end = 1;
    return 0;
  }
  if (OneRowPerValue(it)) {
    SqlValue* key = p.joinValue;
    // State 1 is not enough: that scan was left before its outcome was known. The comparison is
    // reached only from state 2 on, when `replayKey` is sure to hold a value.
    if (p.replayState >= 2 && key->vector->Compare(key, p.replayKey) == 0) {
      // 1 makes Fetch give the kept row once; 2 means that there is nothing left to give.
      p.replaying = p.replayState == 3 ? 1 : 2;
      return 0;
    }
    p.replayState = 0;
    // The key is copied because the outer value changes with the next outer row. If the copy
    // fails, the state stays 0 and the scan simply runs without keeping its result.
    if (p.replayKey == nullptr) p.replayKey = key->vector->CloneType(key);
    if (p.replayKey != nullptr && p.replayKey->vector->Assign(p.replayKey, key) >= 0) p.replayState = 1;
  }
  int rc = sqlBaseTable_Reset(p.handle, p.startKey, p.startPrefix, p.startInclusive);
  // After a failed positioning no outcome may be kept for this key.
  if (rc != 0) p.replayState = 0;
  return rc == 0 ? 0 : Fail(it, rc);
}

int CompareValues(SqlValue* value, SqlValue* bound) { return value->vector->Compare(value, bound); }

// Whether the current row lies within the bounds; sets the end flag at the
// first row past the stop key.
bool Qualifies(SqlIterator* it) {
  // The table is positioned by the start prefix only, so each bound is tested on each row. With a
  // >= 5 AND b >= 3 the scan starts at (5, 3), and the later row (6, 1) is turned away here.
  SqlBaseTablePart& p = Part(it);
  bool equalSoFar = true;
  for (int j = 0; j < it->indexDegree; ++j) {
    SqlValue* column = it->rowValues[it->index[j].column];
    if (p.stopEntries[j].value != nullptr) {
      // A comparison with NULL is not true, so the row is dropped. It does not end the scan, as
      // rows with values may still follow.
      if (column->nullFlag) return false;
      int c = CompareValues(column, p.stopKey[j]);
      if (c > 0 || (c == 0 && !p.stopEntries[j].inclusive)) {
        // The scan may end only if the earlier positions equal their stop values. With a <= 5 AND
        // b <= 3, row (4, 9) is skipped since (5, 1) may follow, while (5, 4) ends it. With b <= 3
        // alone the prefix is 0, so (1, 4) cannot end it either.
        if (equalSoFar && j < p.stopPrefix) p.end = 1;
        return false;
      }
      if (c < 0) equalSoFar = false;
    }
    if (p.startEntries[j].value != nullptr) {
      if (column->nullFlag) return false;
      int c = CompareValues(column, p.startKey[j]);
      if (c < 0 || (c == 0 && !p.startEntries[j].inclusive)) return false;
    }
  }
  return true;
}

// Whether the current row makes one of the scan's conditions FALSE, as the
// WHERE clause's comparison would find it (a text that the comparison's
// copy would convert is left to the WHERE clause).
bool FailsCondition(SqlIterator* it) {
  // This is only an early filter, so whatever it cannot decide is let through: NULLs, values that
  // are not CHAR and texts with a Unicode tag.
  SqlBaseTablePart& p = Part(it);
  for (int i = 0; i < p.conditionCount; ++i) {
    const SqlColumnCondition& c = p.conditions[i];
    SqlValue* v = it->rowValues[c.column];
    if (v->nullFlag || v->typeClass != SQL_CLASS_CHAR || psHasUnicodeTag(v->part.text.chars, v->part.text.length))
      continue;
    // The operands keep the order in which the condition was written, since `op` is not mirrored
    // for a column on the right.
    int truth = c.columnLeft ? sqlValue_TestCompare(v, c.value, c.op) : sqlValue_TestCompare(c.value, v, c.op);
    // Only FALSE drops the row. Any other outcome is left to the WHERE clause.
    if (truth == SQL_FALSE) return true;
  }
  return false;
}

// Returns 0 with a row in the row values, 1 at the end and -1 after an error or a cancellation.
// Past the end it keeps returning 1 until Reset clears the flags.
int Fetch(SqlIterator* it) {
  SqlBaseTablePart& p = Part(it);
  if (p.contradiction || p.end) return 1;
  if (p.replaying != 0) {
    if (sqlIterator_Cancelled(it)) return -1;
    if (p.replaying == 2) return 1;
    // Set before the row is handed out, so that the next call ends the scan: the kept result is
    // one row at most.
    p.replaying = 2;
    if (p.rowKept) return 0;  // the row values hold it still
    for (int c = 0; c < it->degree; ++c) {
      if (p.selected[c] == nullptr) continue;
      SqlValue* v = it->rowValues[c];
      if (p.replayRow[c]->nullFlag) v->vector->SetNull(v);
      else if (v->vector->Assign(v, p.replayRow[c]) < 0) return Fail(it, SQL_ERR_NO_MEMORY);
    }
    p.rowKept = 1;
    return 0;
  }
  for (;;) {
    // The fetch overwrites the row values, so they no longer hold the kept row.
    p.rowKept = 0;
    int rc = sqlBaseTable_Fetch(p.handle, p.selected);
    if (rc == SQL_NO_MORE_ROWS) {
      // The table ended without a row for this key. That absence is kept too, which spares the
      // search when the same outer value comes again.
      if (p.replayState == 1) KeepScan(it, false);
      return 1;
    }
    if (rc != 0) {
      // After an error or a cancellation the outcome for this key is unknown, so nothing may be
      // replayed for it.
      p.replayState = 0;
      return Fail(it, rc);
    }
    if (sqlIterator_Cancelled(it)) {
      p.replayState = 0;
      return -1;
    }
    if (!p.bounded || Qualifies(it)) {
      if (p.conditionCount > 0 && FailsCondition(it)) {
        // An ordinary scan just goes on to the next row. Only state 1 knows that no other row can
        // match.
        if (p.replayState != 1) continue;
        // The one row of this value fails: that is kept as no row.
        KeepScan(it, false);
        p.end = 1;
        return 1;
      }
      // The unique index holds no second row of this value.
      if (p.replayState == 1 && KeepScan(it, true)) p.end = 1;
      // If the row was kept, `end` is set and the next call does not ask the table. If memory was
      // short, the next call reads on and finds the end by itself.
      return 0;
    }
    // Qualifies has met the first row past the stop key, so no later row can match. Without the
    // flag the row was merely unsuitable and the loop goes on.
    if (p.end) {
      if (p.replayState == 1) KeepScan(it, false);
      return 1;
    }
  }
}

void CleanUp(SqlIterator* it) {
  SqlBaseTablePart& p = Part(it);
  // A kept row must not survive the execution, as the table's contents may differ by the next one.
  p.replayState = 0;
  p.replaying = 0;
  p.rowKept = 0;
  if (p.handle != nullptr) sqlBaseTable_Close(p.handle);
}

// Frees the arrays and the name copies, not the values that the entries point to: the bounds in
// `startKey` and `stopKey` are borrowed from other parts of the query.
void Destroy(SqlIterator* it) {
  SqlBaseTablePart& p = Part(it);
  sqlBaseTable_Destroy(p.handle);
  p.handle = nullptr;
  SqlFreeArray(p.tableName);
  SqlFreeArray(p.exposedName);
  SqlFreeArray(p.selected);
  SqlFreeArray(p.startKey);
  SqlFreeArray(p.stopKey);
  SqlFreeArray(p.startEntries);
  SqlFreeArray(p.stopEntries);
  SqlFreeArray(p.replayRow);
}

// Sets one side of the bound at position j.
void SetBound(SqlIterator* it, int j, bool start, SqlValue* value, bool inclusive) {
  // Replaces whatever bound the side had, so ApplyBound must have found the new one to be tighter.
  // The value is not copied and has to outlive the scan.
  SqlBaseTablePart& p = Part(it);
  (start ? p.startKey : p.stopKey)[j] = value;
  SqlKeyEntry& e = (start ? p.startEntries : p.stopEntries)[j];
  // A non-null entry is what marks the position as bounded for Execute and Qualifies.
  e.value = it->rowValues[it->index[j].column];
  e.inclusive = inclusive ? 1 : 0;
  p.bounded = 1;
  sqlBaseTableIterator_SelectColumn(it, it->index[j].column);
}

// Intersects the range at position j with one more comparison. A bound is replaced only by a
// tighter one, and an empty intersection sets `contradiction`, which stays set for the iterator's
// life.
void ApplyBound(SqlIterator* it, int j, int op, SqlValue* v) {
  SqlBaseTablePart& p = Part(it);
  SqlValue* start = p.startKey[j];
  SqlValue* stop = p.stopKey[j];
  bool startIncl = p.startEntries[j].inclusive != 0, stopIncl = p.stopEntries[j].inclusive != 0;
  switch (op) {
    case SQL_CMP_GT: {
      // Equality is a contradiction here even when the stop is inclusive: x > 5 AND x <= 5 holds
      // for no value.
      if (stop != nullptr && CompareValues(v, stop) >= 0) { p.contradiction = 1; return; }
      int c = start != nullptr ? CompareValues(v, start) : 1;
      // At equal values the exclusive bound is the tighter one, so x >= 5 followed by x > 5
      // becomes x > 5.
      if (start == nullptr || c > 0 || (c == 0 && startIncl)) SetBound(it, j, true, v, false);
      return;
    }
    case SQL_CMP_GE: {
      if (stop != nullptr) {
        int c = CompareValues(v, stop);
        // At equal values the range still holds one point if the stop is inclusive: x <= 5 AND x
        // >= 5 leaves 5, while x < 5 AND x >= 5 leaves nothing.
        if (c > 0 || (c == 0 && !stopIncl)) { p.contradiction = 1; return; }
      }
      if (start == nullptr || CompareValues(v, start) > 0) SetBound(it, j, true, v, true);
      return;
    }
    case SQL_CMP_LT: {
      if (start != nullptr && CompareValues(v, start) <= 0) { p.contradiction = 1; return; }
      int c = stop != nullptr ? CompareValues(v, stop) : -1;
      if (stop == nullptr || c < 0 || (c == 0 && stopIncl)) SetBound(it, j, false, v, false);
      return;
    }
    case SQL_CMP_LE: {
      if (start != nullptr) {
        int c = CompareValues(v, start);
        if (c < 0 || (c == 0 && !startIncl)) { p.contradiction = 1; return; }
      }
      if (stop == nullptr || CompareValues(v, stop) < 0) SetBound(it, j, false, v, true);
      return;
    }
    case SQL_CMP_EQ:
      // Equality is applied as two inclusive bounds, and the second call sees what the first one
      // left. After x > 5, adding x = 5 keeps the exclusive start, and the LE step then finds the
      // contradiction.
      ApplyBound(it, j, SQL_CMP_GE, v);
      ApplyBound(it, j, SQL_CMP_LE, v);
      return;
    default: return;
  }
}

}  // namespace

// The order needed is Prepare, then the functions below that add bounds and conditions, then
// Execute, and Reset before the Fetch calls of each pass. A bound added after Execute would be
// missing from the prefixes.
const SqlIteratorVTable BaseTableIterator_VTable = {Prepare, Execute, Reset, Fetch, CleanUp, Destroy};

SqlIterator* sqlBaseTableIterator_Create(SqlQuery* query, int sourcePosition, const char* schema, const char* table,
                                         const char* exposedName) {
  SqlIterator* it = sqlIterator_Alloc(query, &BaseTableIterator_VTable, SQL_IT_BASE_TABLE, sourcePosition);
  if (it == nullptr) return nullptr;
  SqlBaseTablePart& p = Part(it);
  // An empty qualifier is the sign for Prepare to search the query's schema and then SYSCAT.
  std::snprintf(p.qualifier, sizeof p.qualifier, "%s", schema != nullptr ? schema : "");
  p.tableName = CopyText(table != nullptr ? table : "");
  p.exposedName = CopyText(exposedName != nullptr ? exposedName : (table != nullptr ? table : ""));
  p.startInclusive = 1;
  if (p.tableName == nullptr || p.exposedName == nullptr) {
    // Either copy may have succeeded, so the iterator is destroyed as a whole. The caller gets
    // null and no error has been logged here.
    sqlIterator_Destroy(it);
    return nullptr;
  }
  return it;
}

// Offers a comparison of a column with a value as an early filter. False means that it was not
// taken, for instance because the fixed array is full, and the result stays right as long as the
// WHERE clause still tests it.
bool sqlBaseTableIterator_AddCondition(SqlIterator* iterator, int column, int op, int columnLeft, SqlValue* value) {
  SqlBaseTablePart& p = Part(iterator);
  if (iterator->kind != SQL_IT_BASE_TABLE || p.conditionCount >= SQL_TABLE_CONDITIONS_MAX || column < 0 ||
      column >= iterator->degree || value == nullptr)
    return false;
  SqlColumnCondition& c = p.conditions[p.conditionCount];
  c = SqlColumnCondition{iterator, column, op, columnLeft, value, 0, 0, &iterator->query->cancelFlag};
  const SqlValue* row = iterator->rowValues[column];
  if (row != nullptr && row->typeClass == SQL_CLASS_CHAR && row->part.text.form == 1 &&
      value->typeClass == SQL_CLASS_CHAR && row->comparisonClass == value->comparisonClass &&
      row->enumType == value->enumType) {
    // Set only if both sides are CHAR and agree in comparison class and enumeration type;
    // otherwise the flag and the width stay 0.
    c.textTest = 1;
    c.width = row->part.text.width;
  }
  // The list points into the iterator's own array, so its entries must stay where they are while
  // the table may use them.
  p.conditionList[p.conditionCount++] = &c;
  // FailsCondition reads the column from the row values, so it has to be fetched.
  sqlBaseTableIterator_SelectColumn(iterator, column);
  return true;
}

// Marks a column to be read by pointing its entry at the row value that receives it. Repeating the
// call changes nothing, and a null iterator or a column out of range is ignored.
void sqlBaseTableIterator_SelectColumn(SqlIterator* iterator, int column) {
  if (iterator == nullptr || column < 0 || column >= iterator->degree) return;
  Part(iterator).selected[column] = iterator->rowValues[column];
}

int sqlBaseTableIterator_OptApplyCompare(SqlIterator* iterator, int keyPosition, int op, SqlValue* value,
                                         int* fullyApplied) {
  *fullyApplied = 0;
  // An inequality cuts a hole into the range and cannot be expressed as a start or stop bound.
  // `fullyApplied` stays 0, which tells the caller that the comparison still has to be tested.
  if (keyPosition < 0 || keyPosition >= iterator->indexDegree || op == SQL_CMP_NE) return 0;
  if (iterator->index[keyPosition].descending == 1) return 0;
  *fullyApplied = 1;
  if (!Part(iterator).contradiction) ApplyBound(iterator, keyPosition, op, value);
  return 0;
}

// Turns a prefix into a range: 'abc' becomes >= 'abc' and < 'abd'. The range may be wider than the
// prefix, so it does not replace the LIKE test itself.
int sqlBaseTableIterator_OptApplyPrefix(SqlIterator* iterator, int keyPosition, const char* prefix, int length) {
  SqlBaseTablePart& p = Part(iterator);
  // The upper limit on `length` also protects the fixed `successor` buffer below.
  if (p.contradiction || length < 1 || length > SQL_CHAR_MAX || keyPosition < 0 ||
      keyPosition >= iterator->indexDegree || iterator->index[keyPosition].descending == 1)
    return 0;
  SqlValue* low = sqlCharValue_Create(iterator->query, length, 0);
  if (low == nullptr) return Fail(iterator, SQL_ERR_NO_MEMORY);
  low->vector->FromChar(low, prefix, length);
  ApplyBound(iterator, keyPosition, SQL_CMP_GE, low);
  char successor[SQL_CHAR_MAX];
  std::memcpy(successor, prefix, static_cast<size_t>(length));
  // Works from the last byte like an addition with carry: a byte with its top bit set becomes 0
  // and the one before it is raised instead. The bytes 'a', 'b', 0xE9 give 'a', 'c', 0.
  int i = length - 1;
  for (; i >= 0; --i) {
    auto byte = static_cast<unsigned char>(successor[i]);
    if ((byte & 0x80) == 0) {
      successor[i] = static_cast<char>(byte + 1);
      break;
    }
    successor[i] = 0;
  }
  if (i < 0) return 0;  // every byte had its top bit set: no successor
  SqlValue* high = sqlCharValue_Create(iterator->query, length, 0);
  if (high == nullptr) return Fail(iterator, SQL_ERR_NO_MEMORY);
  high->vector->FromChar(high, successor, length);
  ApplyBound(iterator, keyPosition, SQL_CMP_LT, high);
  return 0;
}

// Only notes the outer table's value; Execute decides whether it becomes a bound, since a
// comparison of the statement on the first position takes precedence. The first value accepted
// stays, and later offers are ignored.
void sqlBaseTableIterator_OptApplyJoin(SqlIterator* iterator, int keyPosition, SqlIterator* outerTable,
                                       SqlValue* value) {
  SqlBaseTablePart& p = Part(iterator);
  if (keyPosition != 0 || iterator->indexDegree < 1 || iterator->index[0].descending == 1 || p.joinValue != nullptr)
    return;
  bool outer = false;
  // The value can bound this scan only if its table is among those listed as outer to it, so that
  // its row is already there at Reset.
  for (int i = 0; i < p.outerCount; ++i) outer = outer || p.outerTables[i] == outerTable;
  if (!outer || value == nullptr || value->comparisonClass != iterator->rowValues[iterator->index[0].column]->comparisonClass)
    return;
  p.joinValue = value;
}

// Prints the bounds to standard output. The prefixes are computed by Execute, so before it the
// last three numbers do not yet describe the scan.
void PrtScanInfo(SqlIterator* iterator) {
  SqlBaseTablePart& p = Part(iterator);
  std::printf("\nBase Table %s, Index Degree %d\n", p.tableName, iterator->indexDegree);
  if (p.contradiction) std::printf("++ CONTRADICTION ++\n");
  char text[300];
  for (int side = 0; side < 2; ++side) {
    std::printf(side == 0 ? "  Start Key Vector:\n" : "  Stop Key Vector:\n");
    for (int j = 0; j < iterator->indexDegree; ++j) {
      SqlValue* v = (side == 0 ? p.startKey : p.stopKey)[j];
      const SqlKeyEntry& e = (side == 0 ? p.startEntries : p.stopEntries)[j];
      // `text` is filled only for a position with a bound, and the line below reads it only in
      // that case.
      if (v != nullptr) v->vector->ToChar(v, text, sizeof text);
      std::printf("    [%d] %s%s\n", j, side == 0 ? (e.inclusive ? ">=" : ">") : (e.inclusive ? "<=" : "<"),
                  v != nullptr ? text : "<nothing>");
    }
  }
  std::printf("  Start/Stop Condition:\n    Start Key Prefix          = %d\n    Start Key Summary Include = %d\n"
              "    Stop Key Prefix           = %d\n\n",
              p.startPrefix, p.startInclusive, p.stopPrefix);
}

// Null except during a table's open on the same thread. The string belongs to the query, so a
// table that needs it later has to copy it.
const char* sqlOpeningUserName() { return t_openingUser; }
