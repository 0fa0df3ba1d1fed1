// Stand-ins for the calls of the stand-alone utility modes into the database
// restore until that component is built: each call says on standard error that
// it is not available and fails.
#include "stgadmin/stgadm.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* what, int result) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return result;
}

}  // namespace

ZOZ_NOT_BUILT int AdmRestoreDb(admCmdDesc*, int, const AdmRecoveryAttribs*, int32_t* pointInTime, int32_t* followUp) {
  if (pointInTime != nullptr) *pointInTime = 0;
  if (followUp != nullptr) *followUp = 0;
  return NotAvailable("The database restore", -1);
}
