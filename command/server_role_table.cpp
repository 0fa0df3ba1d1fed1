// The server role's commands for libraries, drives and paths. They are not
// rows of the command table that both roles share (the storage agent has no
// such commands: there they stay unknown), so the command processor looks
// them up here, in the server role only, when no row of that table matched
// (see command/README.md, "Server-role command rows").
#include <cstdio>
#include <cstring>

#include "command/adm.h"
#include "kernel/strutil.h"
#include "san/na.h"

namespace {

const AdmCommandRow kServerRoleRows[] = {
    {"DEFINE", "PATH", 3, 4, 1, naCmdDefinePath, 0},
    {"DELETE", "PATH", 3, 4, 1, naCmdDeletePath, 0},
};

}  // namespace

const AdmCommandRow* admServerRoleRow(admCmdDesc* command) {
  if (command == nullptr || command->tokenCount < 2) return nullptr;
  for (const AdmCommandRow& row : kServerRoleRows) {
    if (!Abbrev(command->tokens[0], row.verb, static_cast<int>(row.verbMinimum))) continue;
    if (!Abbrev(command->tokens[1], row.object, static_cast<int>(row.objectMinimum))) continue;
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s %s", row.verb, row.object);
    command->schedulable = row.schedulable;
    return &row;
  }
  return nullptr;
}
