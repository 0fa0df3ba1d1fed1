// The rows of a table as the audit tests compare them before and after an
// audit (each column's type, value and high word, and a string column's
// text), and whether a row is there.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "table/tb.h"

namespace imaudit {

// The first `columns` columns of `row` appended to *all as one line.
inline void AppendRowText(std::string* all, const ColumnVector* row, int columns) {
  for (int i = 0; i < columns; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "|%u:%u:%u:", row[i].type, row[i].value,
                  row[i].type == TB_COL_INT64 ? row[i].high : 0);
    *all += text;
    if (row[i].type == TB_COL_STRING && row[i].pointer != nullptr)
      all->append(static_cast<const char*>(row[i].pointer), row[i].value);
  }
  *all += "\n";
}

// Whether table `table` holds the row of `key` (its columns up to 20), in
// transaction t.
inline bool RowExists(tmTxnDesc* t, const char* table, std::vector<ColumnVector> key) {
  TableHandle* h = nullptr;
  EXPECT_EQ(tbOpen(t, table, &h), 0) << table;
  if (h == nullptr) return false;
  key.resize(20);
  return tbFetch(h, key.data(), nullptr, 0) == 0;
}

}  // namespace imaudit
