// The platform security exit: this platform has none, so every request is
// left to the server's own checks (see kernel/ps.h).
#include "kernel/ps.h"

int psSecurity(int, const char*, int, const char*, int, void*, void*) { return -1; }
