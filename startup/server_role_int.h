// Internals of the server role's start-up (startup/server_role.cpp): the
// names and sizes of the volumes of its first start, the database start and
// the whole start-up. See startup/README.md ("Server role start-up").
#pragma once

namespace adm {

// The volumes the first start creates in the working directory, and their
// sizes in megabytes (1 MB plus whole 4 MB partitions).
constexpr const char* SERVER_ROLE_LOG_VOLUME = "log.dsm";
constexpr const char* SERVER_ROLE_DB_VOLUME = "db.dsm";
constexpr int SERVER_ROLE_LOG_MB = 17;
constexpr int SERVER_ROLE_DB_MB = 17;

// The database of the working directory: with `formatFirst` and no volume
// list file, both volumes created and formatted through FORMAT (the install
// transaction included); else the volumes of the list opened, the install
// record checked (994 when the install never completed) and the engine
// started with restart recovery. 0 (*formatted 1 when this call formatted
// the database), or -1 after the message of the step that failed.
int StartLocalDatabase(int upgrade, int formatFirst, int* formatted);

// admStartServer in the server role for every start type but the utility
// starts: the database (formatted on the first start only by the types
// that serve: 0, 5, 6, 8), the administration start-up on its rows, the
// session manager, the device configuration (on the first start its server
// name is stored in the new global attribute row, whose name the server
// role takes), the other components, then the
// communication methods (not for 1 and 7) and 993. Types 1 and 7 then
// return 0 with everything running; the others wait for the stop, stop the
// methods, halt the engine cleanly and issue 991. 0, the device
// configuration's result, or -1.
int StartServerRole(int startType, int upgrade);

// The running flag that admServerIsRunning reads.
void MarkServerRunning(int running);

}  // namespace adm
