// Stand-ins for the command processor's descriptor and runner until the
// command processor is built. A descriptor is plain tracked memory; a command
// cannot run: without a test's hook admCommand answers with message 3604
// (command not supported) in the command's own output and RC_ERROR.
#include <atomic>
#include <cstring>

#include "command/adm.h"
#include "kernel/notbuilt.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {
std::atomic<AdmCommandHook> gCommandHook{nullptr};
}

ZOZ_NOT_BUILT admCmdDesc* admAllocCmdDesc() {
  auto* command = static_cast<admCmdDesc*>(PK_ALLOC(sizeof(admCmdDesc)));
  if (command == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "admCmdDesc", static_cast<int>(sizeof(admCmdDesc)));
    return nullptr;
  }
  std::memset(command, 0, sizeof(admCmdDesc));
  return command;
}

ZOZ_NOT_BUILT void admFreeCmdDesc(admCmdDesc* command) {
  if (command != nullptr) PK_FREE(command);
}

ZOZ_NOT_BUILT int admCommand(admCmdDesc* command, int selector, int impliedCommit, int prompt, int reserved) {
  AdmCommandHook hook = gCommandHook.load();
  if (hook != nullptr) return hook(command, selector, impliedCommit, prompt, reserved);
  if (command != nullptr && command->outputStream != nullptr) outTextf(command->outputStream, 3604);
  return RC_ERROR;
}

ZOZ_NOT_BUILT char* admGetServerName(char* buffer) {
  buffer[0] = '\0';
  if (const ServerOptions* options = optServerOptions()) {
    std::strncpy(buffer, options->serverName, ADM_CMD_NAME_SIZE - 1);
    buffer[ADM_CMD_NAME_SIZE - 1] = '\0';
  }
  return buffer;
}

ZOZ_NOT_BUILT AdmCommandHook admSetCommandHook(AdmCommandHook hook) { return gCommandHook.exchange(hook); }
