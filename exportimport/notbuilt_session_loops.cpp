// Stand-in for the import from another server, until export and import are
// built: the signed-on session ends at once.
#include "exportimport/ex.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT void SmServerImportSession(SessionDescriptor*) {}
