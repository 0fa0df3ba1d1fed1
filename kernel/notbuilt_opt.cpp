// Stand-ins for the trace calls of the option file's TRACE lines until the
// trace facility is built: no trace can run and no class name is known.
#include "kernel/notbuilt.h"
#include "kernel/tr.h"

