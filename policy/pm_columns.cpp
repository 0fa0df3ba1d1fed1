// The catalogue tables of policy with their column counts, which the
// database's column registry records at every start (database/db.h).
#include "policy/pm.h"

namespace {

const DbTableCols kTables[] = {
    {"Policy.Attributes", 7},
    {"Policy.Domains", 17},
    {"Policy.StgPool.Limits", 6},
    {"Policy.Domain.Members", 2},
    {"Policy.Sets", 11},
    {"Management.Classes", 15},
    {"Copy.Groups", 22},
    {"Management.Class.Ids", 3},
    {"Copy.Group.Ids", 3},
};

}  // namespace

int pmGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
