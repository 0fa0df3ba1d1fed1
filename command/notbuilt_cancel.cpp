// Stand-ins for the authority check and node records that the
// session cancel calls, until those components are built.
#include <cstring>

#include "command/adm.h"
#include "kernel/notbuilt.h"

// Without the authority component only a command that carries operator
// authority already is allowed.
ZOZ_NOT_BUILT int admAuthOperator(admCmdDesc* command) {
  return (command != nullptr && command->operatorAuthority) ? 0 : 15;
}
// No node records: nothing to mark.
ZOZ_NOT_BUILT int admSetNodeSessCanceled(tmTxnDesc* /*transaction*/, const char* /*nodeName*/) { return 0; }

// Without the authority tables the console administrator, whose record
// holds system authority from the format on, is the only one shown to hold
// it; every other administrator is refused.
ZOZ_NOT_BUILT int admAuthSystem(admCmdDesc* command) {
  return (command != nullptr && std::strcmp(command->adminName, "SERVER_CONSOLE") == 0) ? 0 : 15;
}
// A query authority level is held by whoever holds system or operator
// authority.
ZOZ_NOT_BUILT int admAuthQuery(admCmdDesc* command, int /*level*/) {
  return (admAuthSystem(command) == 0 || admAuthOperator(command) == 0) ? 0 : 15;
}
