// The catalogue tables of disaster-recovery planning with their column counts,
// which the database's column registry records at every start (database/db.h).
#include "recovery/rvx.h"

namespace {

const DbTableCols kTables[] = {
    {"RVX.Attributes", 7},
    {"RVX.Machine.Definition", 14},
    {"RVX.MachName.MachId", 4},
    {"RVX.Mach.Node", 4},
    {"RVX.Recov.Media", 13},
    {"RVX.Rm.Mach.Association", 4},
    {"RVX.Mach.Char", 5},
    {"RVX.Rec.Inst", 5},
};

}  // namespace

int rvxGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
