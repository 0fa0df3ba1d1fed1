// The catalogue tables of the inventory with their column counts, which the
// database's column registry records at every start (database/db.h).
#include "inventory/im.h"

namespace {

const DbTableCols kTables[] = {
    {"Inventory.Attributes", 6},
    {"Backup.Objects", 19},
    {"Archive.Objects", 15},
    {"Archive.Descriptions", 11},
    {"Arch.Objs.ByDescription", 5},
    {"Group.Members", 2},
    {"Backup.Groups", 4},
    {"SpaceMan.Objects", 12},
    {"SpaceManExt.Objects", 5},
    {"Object.Ids", 12},
    {"Expiring.Objects", 8},
    {"Filespaces", 16},
    {"NodeId.Assignment", 4},
    {"Authorization.Rules", 12},
    {"Sorted.Objects", 6},
    {"Restore.Sessions", 31},
    {"Restore.Objects", 11},
    {"Unresolved.Objects", 3},
    {"Import.Groups", 5},
    {"Arch.Description.Objects", 8},
    {"ArchDir.Cleanup.Nodes", 12},
    {"PNXConversion.Status", 6},
    {"Reclamation.Analysis", 11},
};

}  // namespace

int imGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
