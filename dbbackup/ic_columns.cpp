// The catalogue tables of database backup with their column counts, which the
// database's column registry records at every start (database/db.h).
#include "dbbackup/ic.h"

namespace {

const DbTableCols kTables[] = {
    {"Seq.Volume.History", 15},
    {"Sequential.Volume.History", 9},
};

}  // namespace

int icGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
