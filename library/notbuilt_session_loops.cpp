// Stand-in for the library client session loop, until library sharing is
// built: the signed-on session ends at once.
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT void SmLibraryServerSession(SessionDescriptor*) {}
