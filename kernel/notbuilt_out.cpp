// Stand-ins for the trace facility until it is built: no trace class is ever
// enabled.
#include <cstdarg>
#include <cstdio>

#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "kernel/tr.h"


