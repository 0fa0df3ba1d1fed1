// The catalogue tables of the data mover and path catalogue with their column
// counts, which the database's column registry records at every start
// (database/db.h).
#include "san/na.h"

namespace {

const DbTableCols kTables[] = {
    {"NA.DataMover", 14},
    {"NA.Path", 16},
    {"NA.Disk", 9},
};

}  // namespace

int naGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
