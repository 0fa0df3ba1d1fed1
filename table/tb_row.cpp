// Batches of copied rows for the walks that change what they read.
#include "table/tb_row.h"

#include "kernel/out.h"
#include "kernel/tm.h"

namespace tb {

// Copies up to `most` rows into `out`, from the table's start or from the key of `after`, inside
// its own transaction, which is aborted even on success because it only reads.
int ReadRowsAfter(const char* table, CopiedRow* after, int most, std::vector<CopiedRow>* out) {
  out->clear();
  tmTxnDesc* scan = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &scan) != 0) {
    OUT_DIAG("Error beginning a scan transaction of %s.~", table);
    return -1;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(scan, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    tmAbort(scan);
    return -1;
  }
  int columns = 0, keys = 0;
  tbGetAttr(h, &columns, &keys, nullptr);
  rc = after != nullptr ? tbSearchBounds(h, after->Cols(), keys, 1, nullptr, 0, 0)
                        : tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    tmAbort(scan);
    return -1;
  }
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  std::vector<ColumnVector> cols(static_cast<size_t>(columns));
  while (static_cast<int>(out->size()) < most) {
    // Reset for each row, so a column the fetch leaves unset does not keep the previous row's
    // value.
    for (ColumnVector& c : cols) c = ColumnVector{};
    rc = tbFetchNext(h, cols.data(), buffer.data(), static_cast<int>(buffer.size()));
    // Reaching the end is success: `out` may hold fewer rows than asked, or none.
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      tmAbort(scan);
      return -1;
    }
    out->emplace_back(columns);
    // Taken before the next fetch reuses the buffer.
    out->back().Take(cols.data());
  }
  tmAbort(scan);
  return 0;
}

}  // namespace tb
