// Stand-ins for the database calls of the recovery log's space control and
// diagnostics, while the database's own diagnostics are not in this build.
// See database/README.md.
#include "database/db.h"
#include "kernel/notbuilt.h"
#include "kernel/tm.h"

// No database is mounted: nothing pins the log.
ZOZ_NOT_BUILT int dbShowLogPinned(OutputStream*, int, int) { return 90; }
// No database record display: no transaction identity.
ZOZ_NOT_BUILT Tsn dbShowLogRecord(OutputStream*, const unsigned char*, int) { return Tsn{}; }
