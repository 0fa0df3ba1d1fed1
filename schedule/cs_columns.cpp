// The catalogue tables of the central scheduler with their column counts,
// which the database's column registry records at every start (database/db.h).
#include "schedule/cs.h"

namespace {

const DbTableCols kTables[] = {
    {"Scheduler.Attributes", 13},
    {"Schedules", 20},
    {"Schedule.Assocation", 9},
    {"Schedule.Pending", 10},
    {"Schedule.Event", 13},
    {"Schedule.Node.Addresses", 9},
    {"Schedule.Pending.Ends", 6},
};

}  // namespace

int csGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = kTables;
  return static_cast<int>(sizeof(kTables) / sizeof(kTables[0]));
}
