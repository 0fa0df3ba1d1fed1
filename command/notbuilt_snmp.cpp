// Stand-in for the SNMP subagent until it is built: the link does not start
// and there is nothing to stop.
#include "command/snmp.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int snmpInit() {
  OUT_DIAG("The SNMP subagent is not available in this build.~");
  return -1;
}

ZOZ_NOT_BUILT void snmpHalt() {}
