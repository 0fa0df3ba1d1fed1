// The catalogue tables of disk storage with their column counts, which the
// database's column registry records at every start (database/db.h).
#include "storage/ds.h"

namespace {

const DbTableCols kTables[] = {
    {"DS.Segments", 6},
    {"DS.Overflow", 5},
    {"DS.Shared.Blocks", 4},
    {"DS.Volume.Status", 7},
};

}  // namespace

int dsGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
