// snmp: the SNMP subagent, the link between the program and an SNMP agent
// (the SNMP event receiver and the COMMMETHOD SNMP link).
#pragma once

// Starts the subagent's communicator thread: 0, or -1 after message 4661
// when the thread cannot start. Called last by psCommInit when the SNMP
// method flag is set.
int snmpInit();
// Deregisters from the SNMP agent when connected and frees the subagent's
// record. Called last by psCommTerm when the SNMP method flag is set.
void snmpHalt();
