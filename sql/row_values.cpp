// The engine's stores of a packed date and a 64-bit count in a row value,
// installed in the kernel's row-value vector (kernel/sqltab.h) as the library
// is loaded, so that every Fetch callback of the kernel and the session core
// stores them through the engine's own value types.
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "sql/sql.h"

namespace {

int SetTimestampOfDate(SqlValue* value, const PackedDate* date) {
  return sqlValue_SetTimestamp(value, dt2sql(date));
}

int SetDecimalOfCount(SqlValue* value, HiLo64 number) { return sqlValue_SetDecimal(value, int642decint(number)); }

struct Install {
  Install() {
    SqlRowValueVector vector{SetTimestampOfDate, SetDecimalOfCount};
    sqlSetRowValueVector(&vector);
  }
} install;

}  // namespace
