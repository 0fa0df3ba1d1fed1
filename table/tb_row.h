// A row copied out of a table call's buffer into storage of its own, so that
// the table may change (and the buffer be reused) while the row is judged or
// rewritten: the audits and conversions that walk a table and change the
// rows they read keep their rows this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "table/tb.h"

namespace tb {

struct CopiedRow {
  std::vector<ColumnVector> cols;
  std::vector<std::string> texts;

  explicit CopiedRow(int columns = 0)
      : cols(static_cast<size_t>(columns)), texts(static_cast<size_t>(columns)) {}

  // Copies every column of `in` (as many as the row has); string columns
  // keep their bytes here.
  void Take(const ColumnVector* in) {
    for (size_t i = 0; i < cols.size(); ++i) {
      cols[i] = in[i];
      if (in[i].type == TB_COL_STRING && in[i].pointer != nullptr)
        texts[i].assign(static_cast<const char*>(in[i].pointer), in[i].value);
    }
  }
  // The columns for a table call, string columns pointing into this row.
  ColumnVector* Cols() {
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i].type == TB_COL_STRING) cols[i] = tbBytesColumn(texts[i].data(), texts[i].size());
    return cols.data();
  }

  bool Null(int i) const { return cols[Index(i)].type == TB_COL_NULL; }
  std::string Text(int i) const { return Null(i) ? std::string() : texts[Index(i)]; }
  int Length(int i) const { return Null(i) ? 0 : static_cast<int>(texts[Index(i)].size()); }
  int32_t Int(int i) const { return tbIntColumn(cols[Index(i)], 0); }
  uint16_t U16(int i) const { return static_cast<uint16_t>(tbIntColumn(cols[Index(i)], 0)); }

  void Set(int i, ColumnVector value) { cols[Index(i)] = value; }
  void SetText(int i, const std::string& t) {
    texts[Index(i)] = t;
    cols[Index(i)] = tbBytesColumn(nullptr, 0);
    cols[Index(i)].type = TB_COL_STRING;
  }
  void SetNull(int i) {
    cols[Index(i)] = ColumnVector{};
    texts[Index(i)].clear();
  }
  void SetShort(int i, int v) { cols[Index(i)] = tbInt16Column(v); }
  void SetInt(int i, int32_t v) { cols[Index(i)] = tbInt32Column(v); }

 private:
  static size_t Index(int i) { return static_cast<size_t>(i); }
};

// Up to `most` rows of `table` after the key of `after` (null: from the
// start), read in a scan transaction of its own that only reads: 0, or -1
// after the table diagnostic (101, 105 or 106) or a begin failure.
int ReadRowsAfter(const char* table, CopiedRow* after, int most, std::vector<CopiedRow>* out);

}  // namespace tb
