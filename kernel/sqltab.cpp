// The SQL engine's row-value stores for the kernel's table callbacks
// (kernel/sqltab.h): the vector the engine fills, and the answers of its
// empty slots.
#include "kernel/op_vector.h"
#include "kernel/sqltab.h"

namespace {

pk::OpVector<SqlRowValueVector> gVector;

SqlRowValueVector Current() { return gVector.Get(); }

}  // namespace

SqlRowValueVector sqlSetRowValueVector(const SqlRowValueVector* vector) { return gVector.Set(vector); }

int sqlRowSetTimestamp(SqlValue* value, const PackedDate* date) {
  SqlRowValueVector v = Current();
  return v.setTimestamp != nullptr ? v.setTimestamp(value, date) : -1;
}

int sqlRowSetDecimal(SqlValue* value, HiLo64 number) {
  SqlRowValueVector v = Current();
  return v.setDecimal != nullptr ? v.setDecimal(value, number) : -1;
}
