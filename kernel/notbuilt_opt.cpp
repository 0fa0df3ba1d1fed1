// Stand-in for the option reader until it is built: every option keeps its
// default.
#include "kernel/notbuilt.h"
#include "kernel/opt.h"

ZOZ_NOT_BUILT void ReadOptions(const char*, ServerOptions*) {}
