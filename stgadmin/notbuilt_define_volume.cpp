// Stand-in for the storage-pool volume definition of the administration
// commands until it is built: it says that the definition is not available and answers
// the command return code for a service that is not available (14).
#include "stgadmin/stgadm.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

constexpr int kNotAvailable = 14;

int NotAvailable(const char* what) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return kNotAvailable;
}

}  // namespace

ZOZ_NOT_BUILT int AdmDoDefineVolume(FormatVolumeRequest*) { return NotAvailable("DEFINE VOLUME"); }
