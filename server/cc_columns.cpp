// The catalogue tables of enterprise configuration with their column counts,
// which the database's column registry records at every start (database/db.h).
#include "server/cc.h"

namespace {

const DbTableCols kTables[] = {
    {"Central.Config.Attributes", 9},
    {"Profiles", 9},
    {"Profile.Associations", 9},
    {"Profile.Object.Names", 4},
    {"Subscriptions", 9},
};

}  // namespace

int ccGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
