// Stand-ins for the authority check, SQL cursors and node records that the
// session cancel calls, until those components are built.
#include "command/adm.h"
#include "kernel/notbuilt.h"

// Without the authority component only a command that carries operator
// authority already is allowed.
ZOZ_NOT_BUILT int admAuthOperator(admCmdDesc* command) {
  return (command != nullptr && command->operatorAuthority) ? 0 : 15;
}
// No SQL engine: no cursor is ever open.
ZOZ_NOT_BUILT void admSQLCancel(void* /*sqlHandle*/) {}
// No node records: nothing to mark.
ZOZ_NOT_BUILT int admSetNodeSessCanceled(tmTxnDesc* /*transaction*/, const char* /*nodeName*/) { return 0; }
