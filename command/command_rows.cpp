// The return codes that command handlers give and scripts test, and the
// answers of the command table's rows that no component serves here: rows
// the storage agent leaves to its database server, rows whose owner is not
// built, and the verbs accepted only to be refused. They name no component,
// so the command processor keeps them; the command table itself is handed to
// it at start-up (contract/dispatch_tables.h).
#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"

const AdmReturnCodeRow CommandRCTable[ADM_RC_ROWS] = {
    {0, "RC_OK", "OK"},
    {1, "not used", "OK"},
    {2, "RC_UNKNOWN", "ERROR"},
    {3, "RC_SYNTAX", "ERROR"},
    {4, "RC_ERROR", "ERROR"},
    {5, "RC_NOMEMORY", "ERROR"},
    {6, "RC_NOLOG", "ERROR"},
    {7, "RC_NODB", "ERROR"},
    {8, "RC_NOSTORAGE", "ERROR"},
    {9, "RC_NOAUTH", "ERROR"},
    {10, "RC_EXISTS", "ERROR"},
    {11, "RC_NOTFOUND", "WARNING"},
    {12, "RC_INUSE", "ERROR"},
    {13, "RC_ISREFERENCED", "ERROR"},
    {14, "RC_NOTAVAILABLE", "ERROR"},
    {15, "RC_IOERROR", "ERROR"},
    {16, "RC_NOTXN", "ERROR"},
    {17, "RC_NOLOCK", "ERROR"},
    {18, "not used", "ERROR"},
    {19, "RC_NOTHREAD", "ERROR"},
    {21, "RC_INVDEST", "ERROR"},
    {22, "RC_IFILEOPEN", "ERROR"},
    {23, "RC_OFILEOPEN", "ERROR"},
    {24, "RC_OFILEWRITE", "ERROR"},
    {25, "RC_INVADMIN", "ERROR"},
    {26, "RC_SQLERROR", "ERROR"},
    {27, "RC_INVALIDUSE", "ERROR"},
};

const AdmReturnCodeRow* admReturnCodeRow(int code) {
  static const AdmReturnCodeRow kWithoutRow = {-1, "", "ERROR"};
  for (const AdmReturnCodeRow& row : CommandRCTable)
    if (row.code == code) return &row;
  return &kWithoutRow;
}

AdmCommandHandler admRowHandler(const AdmCommandRow& row) {
  if (!pkIsServerRole() && row.agentServed == 0) return AdmDBCUnsup;
  return row.handler;
}

// The storage agent leaves these commands to its database server. The
// message goes to the message log and, so that the issuer sees it too, to
// the command's own output; the code tells routed commands and scripts that
// nothing was done.
int AdmDBCUnsup(admCmdDesc* command) {
  outMsgf(3604);
  if (command != nullptr && command->outputStream != nullptr) outTextf(command->outputStream, 3604);
  return RC_NOTAVAILABLE;
}

int DoUnsupported(admCmdDesc* command) {
  outTextf(command->outputStream, 2000, command->commandName);
  return RC_SYNTAX;
}

int AdmNotAvailable(admCmdDesc* command) {
  outTextf(command->outputStream, 2037, command->commandName);
  return RC_NOTAVAILABLE;
}
