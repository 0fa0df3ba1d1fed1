// Stand-ins for the transfer set-ups until sequential storage sets up
// transfers: a test's double of the segment calls when one is installed,
// else "not available" with a diagnostic and 267 (sequential/as.h).
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "sequential/as_int.h"

namespace {

int NotAvailable(const char* call) {
  OUT_DIAG("Sequential storage cannot serve %s in this build.~", call);
  return 267;
}

}  // namespace

ZOZ_NOT_BUILT int AsSetupStore(ssTxnDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupStore(d);
  return NotAvailable("AsSetupStore");
}

ZOZ_NOT_BUILT int AsSetupRtrv(ssTxnDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupRtrv(d);
  return NotAvailable("AsSetupRtrv");
}

ZOZ_NOT_BUILT int AsSetupCopy(ssTxnDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupCopy(d);
  return NotAvailable("AsSetupCopy");
}
