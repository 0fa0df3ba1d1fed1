// The catalogue tables of sequential storage with their column counts, which
// the database's column registry records at every start (database/db.h).
#include "sequential/as.h"

namespace {

const DbTableCols kTables[] = {
    {"AS.VolList", 4},
    {"AS.Segments", 5},
    {"AS.Volume.Status", 27},
    {"AS.Volume.Assignment", 5},
};

}  // namespace

int asGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
