// Stand-ins for the parts of the database engine that the transactions and
// the page allocation call and that are not in this build: the space
// triggers.
#include "database/buf.h"
#include "database/db_int.h"
#include "kernel/notbuilt.h"

// No space triggers are defined in this build: nothing to wake.
ZOZ_NOT_BUILT void spcSignalTriggerAgent() {}
