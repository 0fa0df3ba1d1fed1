// The administration services that the floors beneath the catalogue (the
// storage road and san/) use: this server's name and halt, the authority
// checks and shared refusals of command handlers, the summary rows, the
// parsing of a command line and this server's identity of the device
// configuration file, the packing of an external event and the SNMP trap.
// The code stays in command/; those floors reach it only through this
// vector, which the start-up fills when the program is loaded
// (startup/component_links.cpp), by the calls of namespace `admup`, each
// named for the function it stands for. An empty slot answers as an
// administration that is not there: an empty server name, no halt, an
// authority check that failed (14), a refusal RC_SYNTAX without its message,
// no summary row, ADM_PARSE_BAD_ARGUMENT, 14 for the identity lines and the
// saved identity, -1 for the cipher and the trap, an event record left as it
// was.
#pragma once

#include <cstdint>

#include "contract/adm.h"

struct ExternalEvent;
struct tmTxnDesc;

struct AdmUpperCalls {
  char* (*admGetServerName)(char* buffer);
  int (*admHalting)();
  int (*admAuthOperator)(admCmdDesc* command);
  int (*admAuthSystem)(admCmdDesc* command);
  int (*admAuthStorage)(tmTxnDesc* transaction, const char* administrator, const char* pool);
  int (*MissingArgument)(admCmdDesc* command);
  int (*ExtraArgument)(admCmdDesc* command, const char* token);
  int (*InvalidArgument)(admCmdDesc* command, const char* token);
  void (*admLogSummary)(ActivitySummary summary);
  int (*admParseCommand)(const char* text, int32_t length, char* buffer, char** tokens, char** values,
                         int32_t* count, int32_t bufferSize);
  int (*admProcessSetServerName)(admCmdDesc* command);
  int (*admProcessSetServerPassword)(admCmdDesc* command);
  int (*admProcessSetServerHla)(admCmdDesc* command);
  int (*admProcessSetServerLla)(admCmdDesc* command);
  int (*admSaveServerIdentity)(AdmServerIdentity* copy);
  void (*admRestoreServerIdentity)(AdmServerIdentity* copy);
  void (*admWipeServerIdentity)(AdmServerIdentity* copy);
  int (*AdmEncryptPassword)(uint32_t keyNumber, const unsigned char* bytes, int length, int direction,
                            unsigned char* out);
  void (*elPackExternalEvent)(const ExternalEvent* event, unsigned char* record);
  int (*snmpTrap)(int length, const unsigned char* record);
};
// Copies the vector (null: every slot empty).
void admSetUpperCalls(const AdmUpperCalls* calls);

// The calls through the vector, as contract/adm.h, contract/el.h and
// contract/snmp.h describe them.
namespace admup {
char* admGetServerName(char* buffer);
int admHalting();
int admAuthOperator(admCmdDesc* command);
int admAuthSystem(admCmdDesc* command);
int admAuthStorage(tmTxnDesc* transaction, const char* administrator, const char* pool);
int MissingArgument(admCmdDesc* command);
int ExtraArgument(admCmdDesc* command, const char* token);
int InvalidArgument(admCmdDesc* command, const char* token);
void admLogSummary(ActivitySummary summary);
int admParseCommand(const char* text, int32_t length, char* buffer, char** tokens, char** values, int32_t* count,
                    int32_t bufferSize);
int admProcessSetServerName(admCmdDesc* command);
int admProcessSetServerPassword(admCmdDesc* command);
int admProcessSetServerHla(admCmdDesc* command);
int admProcessSetServerLla(admCmdDesc* command);
int admSaveServerIdentity(AdmServerIdentity* copy);
void admRestoreServerIdentity(AdmServerIdentity* copy);
void admWipeServerIdentity(AdmServerIdentity* copy);
int AdmEncryptPassword(uint32_t keyNumber, const unsigned char* bytes, int length, int direction,
                       unsigned char* out);
void elPackExternalEvent(const ExternalEvent* event, unsigned char* record);
int snmpTrap(int length, const unsigned char* record);
}  // namespace admup
