// Stand-in for the recovery plan on a target server until that part is
// built: PREPARE with a SERVER device class answers not available.
#include "command/adm.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

int rvxPrTargetServerNotBuilt(admCmdDesc* command);

ZOZ_NOT_BUILT int rvxPrTargetServerNotBuilt(admCmdDesc* command) {
  outTextf(command->outputStream, 2037, command->commandName);
  return RC_NOTAVAILABLE;
}
