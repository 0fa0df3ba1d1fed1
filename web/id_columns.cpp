// The catalogue tables of web administration's interface definitions with
// their column counts, which the database's column registry records at every
// start (database/db.h).
#include "web/id.h"

namespace {

const DbTableCols kTables[] = {
    {"Interface.Attributes", 6},
    {"Interface.Groups", 7},
    {"Interface.GroupMembers", 8},
    {"Interface.Classes", 19},
    {"Interface.ClassContents", 7},
    {"Interface.ClassOps", 11},
    {"Interface.ClassOpParms", 14},
    {"Interface.Tasks", 10},
    {"Interface.TaskMembers", 8},
};

}  // namespace

int idGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
