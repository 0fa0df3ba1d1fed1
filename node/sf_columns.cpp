// The catalogue tables of server-free data movement with their column counts,
// which the database's column registry records at every start (database/db.h).
#include "node/sf.h"

namespace {

const DbTableCols kTables[] = {
    {"ServerFree.Attributes", 10},
};

}  // namespace

int sfGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
