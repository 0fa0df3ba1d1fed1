// Stand-in for the start of event logging that the administration start-up
// calls.
#include "command/adm.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

// Event logging is not built: the stored rules are not read and no receiver
// starts; like the start-up steps of the other components not built, the
// start goes on (0), saying so.
ZOZ_NOT_BUILT int AdmElInitExisting(int) {
  pkShowMsg(9999, 'D', 0, "Event logging is not available in this build: no receiver is started.\n");
  return 0;
}
