// The vector of the components above the table layer (table/tb.h,
// "The components above the table layer").
#include "table/tb.h"
#include "table/tb_int.h"
#include "kernel/op_vector.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so that the
// start-up's load-time fill finds it ready.
constinit pk::OpVector<TbUpperCalls> gUpper;

}  // namespace

void tbSetUpperCalls(const TbUpperCalls* calls) { gUpper.Set(calls); }

namespace tb {

TbUpperCalls UpperCalls() { return gUpper.Get(); }

}  // namespace tb
