// The catalogue tables of the library and drive catalogue with their column
// counts, which the database's column registry records at every start
// (database/db.h).
#include "device/pvr.h"

namespace {

const DbTableCols kTables[] = {
    {"MMS.Libraries", 23},
    {"MMS.Drives", 25},
    {"MMS.Lib.Inventory", 12},
    {"MMS.Drives.Mapped", 13},
};

}  // namespace

int pvrGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
