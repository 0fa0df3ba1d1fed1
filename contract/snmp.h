// snmp: the SNMP subagent link, between the program and the SNMP subagent
// (a separate program reached over TCP/IP), and the delivery function of
// the SNMP event receiver. See command/README.md ("SNMP subagent link").
#pragma once

struct ExternalEvent;

// Starts the link's thread "CommunicatorThread" (registration, the port
// exchange, then the heartbeat thread): 0, or -1 after message 4661 when the
// thread cannot start. Called last by psCommInit when the SNMP method flag
// is set.
int snmpInit();
// Stops the link's threads, deregisters when registered and frees the
// link's record. Called last by psCommTerm when the SNMP method flag is set.
void snmpHalt();
// Sends one 3,404-byte external event record as a trap: 0 or -1.
int snmpTrap(int length, const unsigned char* record);
// The SNMP receiver's delivery function: a trap per event while registered,
// none after eleven failed traps until the next registration.
void smSNMPReceiver(ExternalEvent* event);
