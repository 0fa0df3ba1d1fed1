// The catalogue tables of bitfile services with their column counts, which the
// database's column registry records at every start (database/db.h).
#include "bitfile/bf.h"

namespace {

const DbTableCols kTables[] = {
    {"BF.Attributes", 9},
    {"BF.Aggregated.Bitfiles", 5},
    {"BF.Super.Bitfiles", 3},
    {"BF.Aggregate.Attributes", 5},
};

}  // namespace

int bfGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
