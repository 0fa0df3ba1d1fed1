// Name scopes: the column lists visible while a query's expressions are
// prepared, innermost level first, with search barriers and the levels that
// each query level's names were found in.
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_lex_int.h"

namespace {

// Keeps a stack of column lists and resolves names against it. Callers push a level before
// preparing the expressions that may see its columns and pop it afterwards; the lists are
// borrowed, so they must live as long as their level. A full name search walks from the current
// level outwards and stops at the first level with a match, while the fuzzy search and access by
// index stay within the current level. Barriers and reported correlation levels are kept per level
// and vanish with it.
bool Given(const char* name) { return name != nullptr && name[0] != '\0'; }

// A given name equals the column's, which must be present.
bool Matches(const char* given, const char* own) {
  // A part that was not given matches anything, but a given part does not match a column that
  // lacks it. The comparison is case-sensitive.
  return !Given(given) || (own != nullptr && std::strcmp(given, own) == 0);
}

// A missing qualifier or table name makes the answer false, so two columns of unknown origin count
// as different tables.
bool SameTable(const SqlScopeInfo& a, const SqlScopeInfo& b) {
  return a.qualifier != nullptr && b.qualifier != nullptr && a.tableName != nullptr && b.tableName != nullptr &&
         std::strcmp(a.qualifier, b.qualifier) == 0 && std::strcmp(a.tableName, b.tableName) == 0;
}

// Null for an empty stack as well as for a null scope, which turns the barrier setters into no-ops
// there.
SqlScopeLevel* Current(SqlScope* scope) {
  return scope != nullptr && scope->current >= 0 ? &scope->levels[scope->current] : nullptr;
}

}  // namespace

void sqlScopeInfo_Init(SqlScopeInfo* info) {
  *info = SqlScopeInfo{nullptr, nullptr, nullptr, nullptr, -1, 0, nullptr, -1, -1, -1};
}

SqlScope* sqlScope_Create() {
  auto* scope = static_cast<SqlScope*>(PK_ALLOC(sizeof(SqlScope)));
  if (scope == nullptr) return nullptr;
  std::memset(scope, 0, sizeof *scope);
  // -1 stands for an empty stack; the first push makes level 0 current.
  scope->current = -1;
  return scope;
}

void sqlScope_Destroy(SqlScope* scope) {
  if (scope != nullptr) PK_FREE(scope);
}

int sqlScope_PushLevel(SqlScope* scope, SqlScopeInfo* infos, SqlValue** values, int count) {
  // When the stack is full nothing is pushed, so the caller must not pop after a -1.
  if (scope->current >= SQL_SCOPE_LEVELS - 1) return -1;
  ++scope->current;
  // The lists are stored by pointer. The level starts without a barrier and with its own number as
  // the lowest correlation level, meaning that no outer reference has been reported.
  scope->levels[scope->current] = SqlScopeLevel{infos, values, static_cast<int16_t>(count), 0,
                                                static_cast<int16_t>(scope->current)};
  return 0;
}

void sqlScope_PopLevel(SqlScope* scope) {
  if (scope->current >= 0) --scope->current;
}

int sqlScope_GetCurrentLevel(SqlScope* scope) { return scope->current; }

void sqlScope_SetSearchBarrier(SqlScope* scope) {
  if (SqlScopeLevel* l = Current(scope)) l->barrier = 1;
}

void sqlScope_ResetSearchBarrier(SqlScope* scope) {
  if (SqlScopeLevel* l = Current(scope)) l->barrier = 0;
}

// The recorded level can only go down. At level 2, reporting 0 returns 2 and stores 0; reporting 1
// after that returns 0 and changes nothing. Negative levels count as 0.
int sqlScope_ReportCorrLevel(SqlScope* scope, int level) {
  SqlScopeLevel* l = Current(scope);
  if (l == nullptr) return 0;
  int previous = l->minCorrLevel;
  if (level < 0) level = 0;
  if (level < l->minCorrLevel) l->minCorrLevel = static_cast<int16_t>(level);
  return previous;
}

int sqlScope_GetMinReportedCorrLevel(SqlScope* scope) {
  SqlScopeLevel* l = Current(scope);
  return l != nullptr ? l->minCorrLevel : 0;
}

// Outputs are optional and stay untouched when nothing is found. On an ambiguous name they already
// hold the first match, so the return code has to be checked first.
int sqlScope_FindName(SqlScope* scope, const char* schema, const char* table, const char* column,
                      SqlScopeInfo* info, SqlValue** value, int* index, int* level) {
  if (scope == nullptr || !Given(column)) return SQL_SCOPE_NOT_FOUND;
  int result = SQL_SCOPE_NOT_FOUND;
  bool barrierPassed = false;
  // A copy of the first match for the ambiguity test, needed because info may be null.
  SqlScopeInfo kept{};
  for (int n = scope->current; n >= 0 && result == SQL_SCOPE_NOT_FOUND; --n) {
    const SqlScopeLevel& l = scope->levels[n];
    for (int c = 0; c < l.count; ++c) {
      const SqlScopeInfo& candidate = l.infos[c];
      if (!Matches(schema, candidate.qualifier) || !Matches(table, candidate.tableName) ||
          candidate.columnName == nullptr || std::strcmp(column, candidate.columnName) != 0)
        continue;
      if (result == SQL_SCOPE_NOT_FOUND) {
        kept = candidate;
        if (info != nullptr) *info = candidate;
        if (value != nullptr) *value = l.values != nullptr ? l.values[c] : nullptr;
        if (index != nullptr) *index = c;
        if (level != nullptr) *level = n;
        // A match outside a barrier is reported at once, with the outputs filled but without
        // looking for a second match.
        if (barrierPassed) return SQL_SCOPE_BEYOND_BARRIER;
        result = SQL_SCOPE_FOUND;
      } else if (!SameTable(kept, candidate)) {
        return SQL_SCOPE_AMBIGUOUS;
      }
    }
    // Set after the level has been searched, so a barrier hides the levels outside it but not the
    // level that carries it.
    if (l.barrier) barrierPassed = true;
  }
  return result;
}

namespace {

// One pass of FuzzySearch: by alias (byAlias) or by column name.
int FuzzyPass(const SqlScopeLevel& l, const char* name, bool byAlias, int* index) {
  int result = SQL_SCOPE_NOT_FOUND;
  const SqlScopeInfo* kept = nullptr;
  for (int c = 0; c < l.count; ++c) {
    const SqlScopeInfo& candidate = l.infos[c];
    const char* own = byAlias ? candidate.alias : candidate.columnName;
    if (own == nullptr || std::strcmp(own, name) != 0) continue;
    if (kept == nullptr) {
      kept = &candidate;
      if (index != nullptr) *index = c;
      result = SQL_SCOPE_FOUND;
      continue;
    }
    // Repeated entries of one table column are the same thing, and the first index stands. By
    // alias the column names must agree too: alias X on two different columns is ambiguous.
    bool same = SameTable(*kept, candidate) &&
                (!byAlias || (kept->columnName != nullptr && candidate.columnName != nullptr &&
                              std::strcmp(kept->columnName, candidate.columnName) == 0));
    if (!same) return SQL_SCOPE_AMBIGUOUS;
  }
  return result;
}

}  // namespace

int sqlScope_FuzzySearch(SqlScope* scope, const char* name, int* index) {
  SqlScopeLevel* l = Current(scope);
  if (l == nullptr || !Given(name)) return SQL_SCOPE_NOT_FOUND;
  // Aliases take precedence: a match or an ambiguity among them settles the search, and column
  // names are tried only if no alias fits.
  int result = FuzzyPass(*l, name, true, index);
  if (result != SQL_SCOPE_NOT_FOUND) return result;
  return FuzzyPass(*l, name, false, index);
}

// The return value tells whether the token could be split into its parts; the outcome of the
// search itself is in found.
bool sqlScope_FindQualified(SqlQuery* query, SqlScope* scope, int token, int* found, int* index) {
  char schema[SQL_NAME_MAX + 1], table[SQL_NAME_MAX + 1], column[SQL_NAME_MAX + 1];
  if (sqlLex_SplitQualifiedId(query->scanner, token, schema, table, column) != 0) return false;
  SqlScopeInfo info;
  SqlValue* value = nullptr;
  int level = 0;
  *found = sqlScope_FindName(scope, schema[0] != '\0' ? schema : nullptr, table[0] != '\0' ? table : nullptr, column,
                             &info, &value, index, &level);
  return true;
}

// Turns a search result into an error code, with 0 for success. The caller chooses the code for a
// missing name.
int sqlScope_LookupError(int found, int notFound) {
  return found == SQL_SCOPE_FOUND            ? 0
         : found == SQL_SCOPE_AMBIGUOUS      ? SQL_ERR_AMBIGUOUS_COLUMN_REFERENCE
         : found == SQL_SCOPE_BEYOND_BARRIER ? SQL_ERR_OUTER_COLUMN_REFERENCE
                                             : notFound;
}

void sqlScope_AccessColumn(SqlScope* scope, int index, SqlScopeInfo* info, SqlValue** value, int* level) {
  SqlScopeLevel* l = Current(scope);
  // An index out of range leaves the outputs as they were, so callers should set them beforehand.
  if (l == nullptr || index < 0 || index >= l->count) return;
  if (info != nullptr) *info = l->infos[index];
  if (value != nullptr) *value = l->values != nullptr ? l->values[index] : nullptr;
  if (level != nullptr) *level = scope->current;
}
