// The catalogue tables of the disk bitfile store with their column counts,
// which the database's column registry records at every start (database/db.h).
#include "bitfile/df.h"

namespace {

const DbTableCols kTables[] = {
    {"DF.Bitfiles", 11},
    {"DF.Clusters", 7},
    {"DF.MigrCandidates", 5},
    {"DF.MigrBitfiles", 5},
    {"DF.CachedBitfiles", 5},
    {"DF.Segments", 8},
    {"DF.Vol.Contents", 7},
    {"DF.Audit.Clusters", 7},
    {"DF.Damaged", 3},
};

}  // namespace

int dfGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
