// Rows of the B-tree tests: keys of one or two INT32 columns (a partition
// and a number) and one STRING data column, encoded as the table layer
// encodes them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "database/buf.h"
#include "database/tbtree.h"
#include "table/tb.h"

namespace tbrows {

using Key = std::pair<int, int>;  // (partition, number); partition 0 when unpartitioned
using Rows = std::map<Key, std::string>;

inline std::vector<unsigned char> EncodeKey(int partCols, Key k) {
  ColumnVector v[2] = {};
  int n = 0;
  if (partCols > 0) {
    v[n].type = TB_COL_INT32;
    v[n++].value = static_cast<uint32_t>(k.first);
  }
  v[n].type = TB_COL_INT32;
  v[n++].value = static_cast<uint32_t>(k.second);
  std::vector<unsigned char> out(64);
  int len = TbEncodeCols(v, n, out.data(), 64);
  out.resize(static_cast<size_t>(len));
  return out;
}

inline std::vector<unsigned char> EncodeData(const std::string& s) {
  ColumnVector v{};
  v.type = TB_COL_STRING;
  v.pointer = const_cast<char*>(s.data());
  v.value = static_cast<uint32_t>(s.size());
  std::vector<unsigned char> out(2100);
  int len = TbEncodeCols(&v, 1, out.data(), 2100);
  out.resize(static_cast<size_t>(len));
  return out;
}

inline std::string DecodeData(const unsigned char* d, int len) {
  ColumnVector v{};
  char buf[2100];
  EXPECT_GE(TbDecodeCols(d, len, 1, buf, sizeof(buf), &v), 0);
  return std::string(static_cast<const char*>(v.pointer), v.value);
}

// Walks the leaves of the tree at `root` along their sibling links, each
// latched shared in turn, and gives each leaf's page and its rows in order.
inline void WalkLeaves(uint32_t root, int partCols,
                       const std::function<void(uint32_t page, const std::vector<std::pair<Key, std::string>>& rows)>&
                           leafRows) {
  unsigned char low[2];
  int lowLen = TbMakeMinusInfinite(low, partCols + 1);
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(root, low, lowLen, nullptr, BUF_LATCH_SHARED, &page, &leaf);
  for (;;) {
    std::vector<std::pair<Key, std::string>> rows;
    for (int i = 0; i < TbNodeNumRecs(leaf); ++i) {
      int kl = 0, dl = 0, pl = 0;
      const unsigned char* k = TbNodeKey(leaf, i, &kl);
      const unsigned char* d = TbNodeData(leaf, i, &dl);
      const unsigned char* pk = TbNodePartKey(leaf, &pl);
      std::vector<unsigned char> full(pk, pk + pl);
      full.insert(full.end(), k, k + kl);
      ColumnVector v[2] = {};
      char buf[64];
      EXPECT_GE(TbDecodeCols(full.data(), static_cast<int>(full.size()), partCols + 1, buf, sizeof(buf), v), 0);
      Key key = partCols > 0 ? Key{tbIntColumn(v[0], 0), tbIntColumn(v[1], 0)} : Key{0, tbIntColumn(v[0], 0)};
      rows.emplace_back(key, DecodeData(d, dl));
    }
    leafRows(page, rows);
    int32_t next = TbNodeRightSib(leaf);
    if (next == LVM_NULL_PAGE_ADDR) break;
    void* n = bufLatch(static_cast<uint32_t>(next), BUF_LATCH_SHARED);
    bufUnlatch(page, 0);
    page = static_cast<uint32_t>(next);
    leaf = n;
  }
  bufUnlatch(page, 0);
}

}  // namespace tbrows
