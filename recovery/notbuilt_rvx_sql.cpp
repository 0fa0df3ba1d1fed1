// Stand-in for the SQL tables of disaster-recovery planning until that
// component is built: it declares no table and answers success.
#include "kernel/notbuilt.h"
#include "recovery/rvx.h"

ZOZ_NOT_BUILT int RvxInitSQL() { return 0; }
