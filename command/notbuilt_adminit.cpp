// Stand-in for the authority check (which the command processor's start
// puts in the process table's vector, procSetAuthVector, once it is built).
#include "command/adm.h"
#include "kernel/notbuilt.h"

// Without the authority tables no administrator can be shown to own a node:
// the internal-error answer, which callers treat as not authorised.
ZOZ_NOT_BUILT int admAuthOwner(tmTxnDesc*, const char*, const char*) { return 14; }
