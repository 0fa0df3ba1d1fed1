// The child half that the node system tests of the server role share: the
// helpers the program in the server role runs when the test writes their
// request file into its directory (see NodeRoleTest::Ask).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "tests/support/road_child.h"

namespace nodetest {

namespace hold {
inline std::atomic<int> at{0};
inline std::atomic<int> copies{0};

inline int HoldingCopy(bfTxnDesc* d, int32_t target, int32_t srvId, HiLo64 id, int32_t ck1, int32_t ck2,
                       HiLo64 size, PackedDate created, int32_t srcPool, const SegmentDesc* segs, int32_t count,
                       int32_t format, int32_t priority, int aggregate, int32_t* volId) {
  int rc = BfCopy(d, target, srvId, id, ck1, ck2, size, created, srcPool, segs, count, format, priority, aggregate,
                  volId);
  if (++copies == at) {
    zoztest::TellFile("holding", "1\n");
    struct stat st;
    for (int i = 0; i < 30000 && stat("hold", &st) == 0; ++i) usleep(20000);
  }
  return rc;
}
}  // namespace hold

// "hold-at" ("<n>") holds the n-th bitfile copy from now on after its data
// is written, before its transaction commits, while the file "hold" exists
// (the answer "holding" tells the test); "0" removes the hold. Answers
// "held" with n.
inline void HoldCopyAsked() {
  int at = 0;
  {
    std::ifstream in("hold-at");
    in >> at;
  }
  std::remove("hold-at");
  hold::copies = 0;
  hold::at = at;
  BfNeighbourVector v = bf::Neighbours();
  v.bfCopy = at != 0 ? hold::HoldingCopy : BfCopy;
  bf::SetNeighboursForTest(&v);
  zoztest::TellFile("held", std::to_string(at) + "\n");
}

// The word the test wrote into the file `asked` of the working directory;
// the file is removed.
inline std::string TakeAskedWord(const char* asked) {
  std::string word;
  std::ifstream(asked) >> word;
  std::remove(asked);
  return word;
}

// A transaction begun and the id of the storage pool `pool` looked up in
// it: tmBegin's code, or ssGetPoolId's.
inline int BeginForPool(const std::string& pool, tmTxnDesc** txn, int32_t* poolId) {
  int rc = tmBegin(txn);
  if (rc == 0) rc = ssGetPoolId(*txn, pool.c_str(), poolId);
  return rc;
}

// AF.Bitfiles opened in `txn` and a search over all its rows begun in `*h`.
inline int SearchAllAfBitfiles(tmTxnDesc* txn, TableHandle** h) {
  int rc = tbOpen(txn, kAfBitfiles, h);
  ColumnVector none[1]{};
  if (rc == 0) rc = tbSearchBounds(*h, none, 0, 0, none, 0, 0);
  return rc;
}

// While `*rc` is 0: every row of `table` (of `columns` columns) read in
// `txn` and given to `each`; a failure to open or search it goes to `*rc`.
inline void ScanRows(tmTxnDesc* txn, int* rc, const char* table, int columns,
                     const std::function<void(const std::vector<ColumnVector>&)>& each) {
  TableHandle* h = nullptr;
  if (*rc == 0) *rc = tbOpen(txn, table, &h);
  if (*rc == 0) *rc = tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
  while (*rc == 0) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row.data(), buffer, sizeof buffer) != 0) break;
    each(row);
  }
}

}  // namespace nodetest
