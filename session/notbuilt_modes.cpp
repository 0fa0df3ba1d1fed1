// Stand-in for the local console's runner of stand-alone commands until the
// local console session is built. It hands the command to the command
// processor (admCommand) on the caller's thread the way the runner does,
// without an output stream or a formatting thread of its own: whatever the
// command writes goes nowhere, and a command that does not succeed is named
// in a diagnostic with its return code.
#include <cstring>

#include "command/adm.h"
#include "kernel/notbuilt.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int smExecuteStandAloneCommand(const char* commandText, int impliedCommit) {
  admCmdDesc* command = admAllocCmdDesc();
  if (command == nullptr) {
    OUT_DIAG("Insufficient memory to run command.~");
    OUT_DIAG("Command \"%s\" discarded.~", commandText != nullptr ? commandText : "");
    return -1;
  }
  const char* text = commandText != nullptr ? commandText : "";
  command->outputStream = nullptr;
  command->commandText = text;
  command->commandLength = static_cast<int32_t>(std::strlen(text));
  std::strncpy(command->adminName, "SERVER_CONSOLE", sizeof(command->adminName) - 1);
  std::strncpy(command->language, optGetLanguage(optServerOptions()), sizeof(command->language) - 1);
  command->sqlSession = nullptr;
  command->txnStarted = impliedCommit != 0 ? 0 : 1;
  command->operatorAuthority = 1;
  int rc = admCommand(command, 2, impliedCommit != 0 ? 1 : 0, 0, 0);
  if (rc != RC_OK) OUT_DIAG("Command \"%s\" ended with return code %d.~", text, rc);
  int result = command->rollback != 0 && rc != RC_NOTFOUND ? -1 : 0;
  admFreeCmdDesc(command);
  return result;
}
