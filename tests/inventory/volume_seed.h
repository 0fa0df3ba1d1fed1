// Stored objects placed on sequential volumes with the table calls: the
// sequential store's rows of a bitfile and its segments, and the member rows
// of an aggregate, which the volume contents query and the members look-up
// read (no-query restore tests and benchmarks). Each call answers the first
// table result other than 0.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/tm.h"
#include "table/tb.h"

namespace volseed {

// The sequential pool the placed bitfiles belong to (unless a call names
// another), and their server.
constexpr int32_t kPool = 1;
constexpr int32_t kServer = 0;
constexpr uint64_t kSegmentBytes = 100;

inline ColumnVector Id(uint64_t v) {
  return tbInt64Column(static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
}

inline int Insert(tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  return rc != 0 ? rc : tbInsert(h, row.data());
}

// Creates the tables the calls below write where a test's catalogue lacks
// them (a formatted server database has them).
inline int Tables(tmTxnDesc* t) {
  struct Def {
    const char* name;
    int columns, keys;
  };
  const Def defs[] = {{"AF.Bitfiles", 9, 3},
                      {"AF.Segments", 8, 4},
                      {"AF.Vol.Segments", 7, 3},
                      {"BF.Aggregated.Bitfiles", 5, 3},
                      {"BF.Super.Bitfiles", 3, 3}};
  for (const Def& d : defs) {
    TableHandle* h = nullptr;
    int rc = tbOpen(t, d.name, &h);
    if (rc == 11) rc = tbCreate(t, d.name, d.columns, d.keys, 0);
    if (rc != 0) return rc;
  }
  return 0;
}

// The bitfile row of `bitfile` (node `node`, file space `fs`, `segments`
// segments).
inline int Bitfile(tmTxnDesc* t, uint64_t bitfile, int32_t node, int32_t fs, int32_t segments = 1,
                   int32_t pool = kPool) {
  unsigned char date[6] = {126, 1, 2, 3, 4, 5};
  return Insert(t, "AF.Bitfiles",
                {tbInt32Column(kServer), Id(bitfile), tbInt32Column(pool), tbInt32Column(node), tbInt32Column(fs),
                 tbInt16Column(9), Id(kSegmentBytes * static_cast<uint64_t>(segments)), tbInt32Column(segments),
                 tbBytesColumn(date, 6)});
}

// Segment `segment` of `bitfile` on volume `volId` at `position`.
inline int Segment(tmTxnDesc* t, uint64_t bitfile, int32_t segment, int32_t volId, int32_t position,
                   int32_t pool = kPool) {
  int rc = Insert(t, "AF.Segments",
                  {tbInt32Column(pool), tbInt32Column(kServer), Id(bitfile), tbInt32Column(segment),
                   tbInt32Column(volId), tbInt32Column(position), tbInt32Column(0), Id(kSegmentBytes)});
  if (rc == 0)
    rc = Insert(t, "AF.Vol.Segments",
                {tbInt32Column(volId), tbInt32Column(position), tbInt32Column(0), tbInt32Column(pool),
                 tbInt32Column(kServer), Id(bitfile), tbInt32Column(segment)});
  return rc;
}

// A bitfile held whole (its one segment) on volume `volId` at `position`.
inline int Place(tmTxnDesc* t, uint64_t bitfile, int32_t volId, int32_t position, int32_t node, int32_t fs,
                 int32_t pool = kPool) {
  int rc = Bitfile(t, bitfile, node, fs, 1, pool);
  return rc != 0 ? rc : Segment(t, bitfile, 0, volId, position, pool);
}

// The logical files `members` of aggregate `aggregate`, each `kSegmentBytes`
// long at consecutive offsets (the look-up answers them in id order).
inline int Members(tmTxnDesc* t, uint64_t aggregate, const std::vector<uint64_t>& members) {
  int rc = 0;
  uint64_t offset = 0;
  for (uint64_t m : members) {
    rc = Insert(t, "BF.Aggregated.Bitfiles",
                {tbInt32Column(kServer), Id(m), Id(aggregate), Id(offset), Id(kSegmentBytes)});
    if (rc == 0) rc = Insert(t, "BF.Super.Bitfiles", {tbInt32Column(kServer), Id(aggregate), Id(m)});
    if (rc != 0) return rc;
    offset += kSegmentBytes;
  }
  return rc;
}

}  // namespace volseed
