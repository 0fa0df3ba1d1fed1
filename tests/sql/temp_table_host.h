// A temporary-table host for the engine's tests: rows kept in memory in key
// order by the values' own comparison (NULLs first in an ascending key,
// equal keys in insertion order), duplicates refused in a unique table, and
// a storage limit in rows past which Insert answers -413.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "sql/sql_int.h"

namespace sqltest {

class TempHost {
 public:
  static inline size_t rowLimit = 1000000;
  // Queries on several threads create and destroy their tables at once.
  static inline std::atomic<int> tablesLive = 0;

  static void Declare(SqlDatabase* db) {
    sqlDatabase_DeclareTempTables(db, Create, MakeEmpty, Insert, Freeze, Reset, Fetch, Destroy);
  }

 private:
  struct Table {
    int degree;
    std::vector<SqlIndexDesc> keys;
    int unique;
    SqlQuery* query;
    std::vector<std::vector<SqlValue*>> rows;  // clones of the inserted values
    size_t next = 0;
  };

  // Key order of two rows: <0, 0, >0; NULL below any value.
  static int CompareKeys(const Table& t, const std::vector<SqlValue*>& a, SqlValue** b) {
    for (const SqlIndexDesc& k : t.keys) {
      SqlValue* x = a[static_cast<size_t>(k.column)];
      SqlValue* y = b[k.column];
      int c;
      if (x->nullFlag && y->nullFlag) c = 0;
      else if (x->nullFlag) c = -1;
      else if (y->nullFlag) c = 1;
      else c = x->vector->Compare(x, y);
      if (c != 0) return k.descending ? -c : c;
    }
    return 0;
  }

  static void Copy(SqlValue* to, SqlValue* from) {
    if (from->nullFlag) to->vector->SetNull(to); else to->vector->Assign(to, from);
  }

  static void FreeRows(Table* t) {
    for (auto& row : t->rows)
      for (SqlValue* v : row) sqlValue_Destroy(v);
    t->rows.clear();
  }

  static int Create(int degree, SqlValue** values, int keyCount, const SqlIndexDesc* keys, int unique,
                    void** handle) {
    auto* t = new Table{degree, std::vector<SqlIndexDesc>(keys, keys + keyCount), unique,
                        values != nullptr && values[0] != nullptr ? values[0]->query : nullptr, {}, 0};
    *handle = t;
    ++tablesLive;
    return 0;
  }
  static void MakeEmpty(void* handle) {
    auto* t = static_cast<Table*>(handle);
    FreeRows(t);
    t->next = 0;
  }
  static int Insert(void* handle, SqlValue** values, int* duplicate) {
    auto* t = static_cast<Table*>(handle);
    *duplicate = 0;
    // The place after every row whose key is not greater.
    size_t place = t->rows.size();
    while (place > 0 && CompareKeys(*t, t->rows[place - 1], values) > 0) --place;
    if (t->unique && place > 0 && CompareKeys(*t, t->rows[place - 1], values) == 0) {
      *duplicate = 1;
      return 0;
    }
    if (t->rows.size() >= rowLimit) return SQL_ERR_TEMP_TABLE_STORAGE_EXHAUSTED;
    std::vector<SqlValue*> row;
    for (int c = 0; c < t->degree; ++c) {
      SqlValue* clone = values[c]->vector->CloneType(values[c]);
      if (clone == nullptr) {
        for (SqlValue* v : row) sqlValue_Destroy(v);
        return SQL_ERR_NO_MEMORY;
      }
      Copy(clone, values[c]);
      row.push_back(clone);
    }
    t->rows.insert(t->rows.begin() + static_cast<long>(place), std::move(row));
    return 0;
  }
  static int Freeze(void*) { return 0; }
  static int Reset(void* handle) {
    static_cast<Table*>(handle)->next = 0;
    return 0;
  }
  static int Fetch(void* handle, SqlValue** values) {
    auto* t = static_cast<Table*>(handle);
    if (t->next >= t->rows.size()) return SQL_NO_MORE_ROWS;
    const auto& row = t->rows[t->next++];
    for (int c = 0; c < t->degree; ++c) Copy(values[c], row[static_cast<size_t>(c)]);
    return 0;
  }
  static void Destroy(void* handle) {
    auto* t = static_cast<Table*>(handle);
    FreeRows(t);
    delete t;
    --tablesLive;
  }
};

}  // namespace sqltest
