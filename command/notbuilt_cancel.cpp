// Stand-ins for the command-descriptor forms of the authority checks that
// the session cancel calls, until those components are built (the checks
// themselves, on the authority tables, are in command/admin_utility.cpp).
#include <cstring>

#include "command/adm.h"
#include "kernel/notbuilt.h"

// Without the authority component only a command that carries operator
// authority already is allowed.
ZOZ_NOT_BUILT int admAuthOperator(admCmdDesc* command) {
  return (command != nullptr && command->operatorAuthority) ? 0 : 15;
}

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
