// The catalogue tables of the sequential bitfile store with their column
// counts, which the database's column registry records at every start
// (database/db.h).
#include "bitfile/af.h"

namespace {

const DbTableCols kTables[] = {
    {"AF.Bitfiles", 9},
    {"AF.Clusters", 8},
    {"AF.Vol.Clusters", 6},
    {"AF.Segments", 8},
    {"AF.Vol.Segments", 7},
    {"AF.Vol.Partial.Bitfiles", 7},
    {"AF.Audit.Clusters", 8},
    {"AF.Damaged", 3},
    {"AF.Backup.Optimization", 4},
    {"AF.Damaged.Files", 4},
};

}  // namespace

int afGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
