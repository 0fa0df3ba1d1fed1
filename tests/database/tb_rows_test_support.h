// Rows of the B-tree tests: keys of one or two INT32 columns (a partition
// and a number) and one STRING data column, encoded as the table layer
// encodes them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace tbrows
