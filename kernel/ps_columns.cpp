// The platform's part of the database's column registry: it keeps no
// catalogue tables (database/db.h).
#include "kernel/ps.h"

int psGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = nullptr;
  return 0;
}
