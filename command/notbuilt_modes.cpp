// Stand-in for the command processor's switch of command recording until the
// command processor is built: no command is recorded, so there is nothing to
// switch.
#include "command/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT void admSetCommandRecording(int) {}
