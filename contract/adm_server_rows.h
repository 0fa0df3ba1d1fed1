// The server role's own command rows (libraries, drives, library volumes,
// paths, data movers, SAN disks; dispatch/server_role_table.cpp) by name,
// for HELP, which gives their topics in both roles.
#pragma once

#include "contract/adm.h"

// The full name of the server role's row that a verb and an object
// abbreviate (admResolveServerRoleCommand) is handed at start-up.
#include "contract/dispatch_tables.h"
// The server role's rows, `*count` of them.
const AdmCommandRow* admServerRoleRows(int* count);
