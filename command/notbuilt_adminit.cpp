// Stand-in for the start of event logging that the administration start-up
// calls.
#include "command/adm.h"
#include "kernel/notbuilt.h"

// Event logging cannot start from stored rules that nothing reads: a failure.
ZOZ_NOT_BUILT int AdmElInitExisting(int) { return -1; }
