// Stand-ins for the parts of the database engine that the transactions and
// the page allocation call and that are not in this build: the object
// directory and the space triggers.
#include "database/buf.h"
#include "database/db_int.h"
#include "kernel/notbuilt.h"

// No space triggers are defined in this build: nothing to wake.
ZOZ_NOT_BUILT void spcSignalTriggerAgent() {}

// No transaction creates, destroys or opens objects yet: nothing to close,
// commit or abort.
ZOZ_NOT_BUILT void DbCloseObjects(dbTxnDesc*, int, int) {}
ZOZ_NOT_BUILT void DbCommitObjects(dbTxnDesc*, int) {}
ZOZ_NOT_BUILT void DbAbortObjects(dbTxnDesc*, int) {}

// The object directory's root node belongs to the B-tree layer: until it is
// built the root is an empty root page of "$Object_Directory$" with no
// entries.
ZOZ_NOT_BUILT int tbMakeDirectoryRoot(void* page) {
  DbPageSetObjType(page, DB_OBJ_TABLE);
  DbPageSetPageType(page, DB_TBROOT_PAGE);
  DbPageSetObjName(page, "$Object_Directory$");
  return 0;
}
