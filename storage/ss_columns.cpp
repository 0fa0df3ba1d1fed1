// The catalogue tables of storage services with their column counts, which the
// database's column registry records at every start (database/db.h).
#include "storage/ss.h"

namespace {

const DbTableCols kTables[] = {
    {"SS.Globals", 8},
    {"SS.Classes", 44},
    {"SS.Pools", 33},
    {"SS.Pool.Ids", 2},
    {"SS.Pool.Contents", 2},
    {"SS.Volume.Names", 6},
    {"SS.Volume.Ids", 2},
};

}  // namespace

int ssGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
