// What the dispatch floor hands the components at start-up: the functions
// behind the names of contract/dispatch_tables.h, which the start-up
// (startup/component_links.cpp) puts in the record of the dispatch tables.
#pragma once

#include "contract/adm.h"

// The command table (command_table.cpp); the tests read it by name.
extern const AdmCommandRow CommandTable[ADM_COMMAND_ROWS];

namespace dispatch {

int AdmShow(admCmdDesc* command);                        // show.cpp
const AdmCommandRow* admServerRoleRow(admCmdDesc* command);  // server_role_table.cpp
int admResolveServerRoleCommand(const char* verb, const char* object, char* name);
SqlDatabase* admSQLGetDbPointer();                       // sql_catalog.cpp
void AdmSQLCatalogueTime(GcDate* date, GcTime* time);
void smDispatchSession(SessionDescriptor* session, SignOnExtInfo* ext);  // session_handlers.cpp

}  // namespace dispatch
