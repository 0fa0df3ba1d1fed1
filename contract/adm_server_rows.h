// The server role's own command rows (libraries, drives, library volumes,
// paths, data movers, SAN disks; dispatch/server_role_table.cpp) by name,
// for HELP, which gives their topics in both roles.
#pragma once

#include "contract/adm.h"

// The full name ("DEFINE LIBRARY") of the server role's row that the verb and
// the object abbreviate: 0, or -1 when none does.
int admResolveServerRoleCommand(const char* verb, const char* object, char* name);
// The server role's rows, `*count` of them.
const AdmCommandRow* admServerRoleRows(int* count);
