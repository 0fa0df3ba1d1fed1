// A declared table of the engine's tests: rows in memory, in index order,
// given as texts ("\x01" for NULL) and stored through each column's FromChar;
// Reset starts at the first row at or past the start key; opens, resets and
// fetched rows are counted.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sql/sql_int.h"
#include "sql/sql_iter_int.h"

namespace sqltest {

struct MemoryTable {
  std::vector<SqlColumnDesc> columns;
  std::vector<SqlIndexDesc> index;
  std::vector<std::vector<std::string>> rows;
  // Counted atomically: queries on several threads may read one table.
  std::atomic<int> opens = 0, resets = 0, fetched = 0, lastStartPrefix = -1;
  // With TakeConditions: the rows Fetch passed over on the engine's
  // conditions (sqlColumnCondition_FailsText on the row's texts).
  std::atomic<int> passedOver = 0;
  std::function<void(int)> beforeTest;  // called with the row's index before each test

  int Declare(SqlDatabase* db, const char* schema, const char* name, int unique = 0) {
    return sqlDatabase_DeclareBaseTable(db, schema, name, static_cast<int>(columns.size()), columns.data(),
                                        static_cast<int>(index.size()), index.empty() ? nullptr : index.data(), unique,
                                        0, 0, GcDate{2024, 1, 1}, GcTime{}, this, Open, Reset, Fetch, Close);
  }
  // The declared table takes the engine's conditions and passes over the rows
  // that surely fail them.
  int TakeConditions(SqlDatabase* db, const char* schema, const char* name) {
    return sqlDatabase_SetBaseTableConditions(db, schema, name, Conditions);
  }

 private:
  struct Cursor {
    MemoryTable* table;
    size_t next;
    std::vector<const SqlColumnCondition*> conditions;
  };
  static void Conditions(void* cursor, void*, const SqlColumnCondition* const* conditions, int count) {
    static_cast<Cursor*>(cursor)->conditions.assign(conditions, conditions + count);
  }
  bool Fails(const Cursor& c, const std::vector<std::string>& texts) const {
    for (const SqlColumnCondition* condition : c.conditions) {
      const std::string& text = texts[static_cast<size_t>(sqlColumnCondition_GetColumn(condition))];
      if (!IsNull(text) && sqlColumnCondition_FailsText(condition, text.data(), static_cast<int>(text.size())) != 0)
        return true;
    }
    return false;
  }
  static bool IsNull(const std::string& text) { return !text.empty() && text[0] == '\x01'; }
  static void Store(SqlValue* v, const std::string& text) {
    if (IsNull(text)) v->vector->SetNull(v); else v->vector->FromChar(v, text.data(), static_cast<int>(text.size()));
  }
  static constexpr int kNoValue = -1000;  // CompareToKey: no value could be made
  // The row's leading index columns against the start key: <0, 0, >0, or
  // kNoValue when memory ran out.
  int CompareToKey(const std::vector<std::string>& row, SqlValue** key, int count) {
    for (int j = 0; j < count; ++j) {
      const SqlColumnDesc& c = columns[static_cast<size_t>(index[static_cast<size_t>(j)].column)];
      const std::string& text = row[static_cast<size_t>(index[static_cast<size_t>(j)].column)];
      if (IsNull(text)) return -1;
      SqlValue* v = sqlValue_Create(key[j]->query, c.typeCode, c.length, c.scale);
      if (v == nullptr) return kNoValue;
      Store(v, text);
      int r = v->vector->Compare(v, key[j]);
      sqlValue_Destroy(v);
      if (r != 0) return r;
    }
    return 0;
  }
  static int Open(void* userData, void*, void** cursor) {
    auto* t = static_cast<MemoryTable*>(userData);
    ++t->opens;
    *cursor = new Cursor{t, 0, {}};
    return 0;
  }
  static int Reset(void* cursor, void*, SqlValue** key, int count, int inclusive) {
    auto* c = static_cast<Cursor*>(cursor);
    MemoryTable* t = c->table;
    ++t->resets;
    t->lastStartPrefix = count;
    c->next = 0;
    if (count > 0)
      while (c->next < t->rows.size()) {
        int r = t->CompareToKey(t->rows[c->next], key, count);
        if (r == kNoValue) return SQL_ERR_NO_MEMORY;
        if (r > 0 || (r == 0 && inclusive)) break;
        ++c->next;
      }
    return 0;
  }
  static int Fetch(void* cursor, void*, SqlValue** row) {
    auto* c = static_cast<Cursor*>(cursor);
    MemoryTable* t = c->table;
    while (c->next < t->rows.size() && !c->conditions.empty()) {
      if (t->beforeTest) t->beforeTest(static_cast<int>(c->next));
      if (!t->Fails(*c, t->rows[c->next])) break;
      ++c->next;
      ++t->passedOver;
    }
    if (c->next >= t->rows.size()) return SQL_NO_MORE_ROWS;
    const auto& texts = t->rows[c->next++];
    for (size_t i = 0; i < t->columns.size(); ++i)
      if (row[i] != nullptr) Store(row[i], texts[i]);
    ++t->fetched;
    return 0;
  }
  static void Close(void* cursor, void*) { delete static_cast<Cursor*>(cursor); }
};

}  // namespace sqltest
