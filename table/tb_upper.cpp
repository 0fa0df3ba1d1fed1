// The vector of the components above the table layer (table/tb.h,
// "The components above the table layer").
#include "table/tb.h"
#include "table/tb_int.h"

namespace {

// Constant-initialised, so that the start-up's load-time fill finds it ready.
TbUpperCalls gUpper{};

}  // namespace

void tbSetUpperCalls(const TbUpperCalls* calls) { gUpper = calls != nullptr ? *calls : TbUpperCalls{}; }

namespace tb {

const TbUpperCalls& UpperCalls() { return gUpper; }

}  // namespace tb
