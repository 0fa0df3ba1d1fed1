// The rows of one archive copy as an insert writes them ("Archive.Objects",
// "Object.Ids", "Expiring.Objects"), not indexed: for the agent-side archive
// tests and the archive benchmarks, which write copies with the table calls.
#pragma once

#include <cstdint>
#include <string>

#include "inventory/im_archive.h"
#include "inventory/im_int.h"
#include "kernel/date.h"

namespace archrows {

struct CopyRow {
  int32_t node = 5;
  int32_t fs = 1;
  int type = 2;
  std::string hl, ll;
  uint64_t id = 0;
  PackedDate date{};
  std::string owner = "ann";
  std::string description;
  uint64_t size = 0;
};

// The copy's rows in `t` (copy group and class 1), and with `indexed` its
// rows of the description index of a converted node: InsertTables' result.
inline int InsertCopy(tmTxnDesc* t, const CopyRow& c, int indexed = 0) {
  ColumnVector arch[15] = {}, ids[12] = {}, exp[8] = {};
  unsigned char d1[PACKED_DATE_LENGTH], d2[PACKED_DATE_LENGTH];
  im::Int32(arch[0], c.node);
  im::Int32(arch[1], c.fs);
  im::Int8(arch[2], static_cast<uint8_t>(c.type));
  im::Text(arch[3], c.hl.data(), static_cast<int>(c.hl.size()));
  im::Text(arch[4], c.ll.data(), static_cast<int>(c.ll.size()));
  im::Int32(arch[5], 1);
  im::Int64(arch[6], c.id);
  im::Date(arch[7], d1, c.date);
  im::Text(arch[9], c.owner.data(), static_cast<int>(c.owner.size()));
  im::Text(arch[10], c.description.data(), static_cast<int>(c.description.size()));
  im::Int32(arch[11], 1);
  im::Int64(ids[0], c.id);
  im::Int16(ids[1], 2);
  for (int col = 0; col < 6; ++col) ids[2 + col] = arch[col];
  im::Int64(ids[8], c.size);
  im::Int16(ids[9], 0);
  exp[0] = arch[0];
  exp[1] = arch[1];
  im::Int16(exp[2], 2);
  exp[3] = arch[5];
  exp[4] = arch[11];
  im::Date(exp[5], d2, c.date);
  exp[6] = arch[6];
  return InsertTables(t, indexed, c.date, nullptr, arch, ids, exp);
}

}  // namespace archrows
