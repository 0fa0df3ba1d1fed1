// The common answer of the installs of components that are not built.
#include "kernel/notbuilt.h"

#include "kernel/pk.h"

int pkInstallNotBuilt(const char* component) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build: its tables are not created.\n", component);
  return 0;
}
