// Stand-ins for the command processor's descriptor and runner until the
// command processor is built. A descriptor is plain tracked memory. admCommand
// runs a minimal command table (QUERY SESSION and HALT, see command/README.md);
// every other command answers with message 3604 (command not supported) in
// the command's own output and RC_ERROR. A test's hook, when set, receives
// every command instead.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "command/adm.h"
#include "kernel/notbuilt.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "session/sm.h"

namespace {

std::atomic<AdmCommandHook> gCommandHook{nullptr};

// The SQL state of an issuer while the SQL engine is not built: no cursors.
struct AdmSqlSession {
  void* cursors;
  int32_t displayMode;
};

// The word upper-cased (at most 31 characters), as the keyword tables compare.
struct UpperWord {
  char text[32];
  explicit UpperWord(const char* word) {
    size_t i = 0;
    for (; word != nullptr && word[i] != '\0' && i + 1 < sizeof(text); ++i)
      text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
    text[i] = '\0';
  }
};

bool IsHaltWord(const char* word) {
  if (Abbrev(word, "HALT", 4)) return true;
  const ServerOptions* options = optServerOptions();
  return options != nullptr && options->aliasHalt[0] != '\0' && strcasecmp(word, options->aliasHalt) == 0;
}

// HALT: the operator's stop of the server. The communication methods end
// first; the master thread then ends the program with message 991.
int Halt(admCmdDesc* command) {
  if (command->operatorAuthority == 0 && admAuthOperator(command) != 0) {
    outTextf(command->outputStream, 2035, "HALT", command->adminName);
    return RC_NOAUTH;
  }
  psHalt();
  pkShutdown(0);
  return RC_OK;
}

int NotSupported(admCmdDesc* command) {
  if (command->outputStream != nullptr) outTextf(command->outputStream, 3604);
  return RC_ERROR;
}

}  // namespace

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
  if (command == nullptr || command->commandText == nullptr) return RC_ERROR;
  // The tokens live in this buffer for the length of the command.
  char buffer[ADM_TOKEN_BUFFER_SIZE];
  int32_t count = 0;
  int parsed = admParseCommand(command->commandText, command->commandLength, buffer, command->tokens,
                               command->values, &count, static_cast<int32_t>(sizeof(buffer)));
  int rc = RC_ERROR;
  if (parsed != ADM_PARSE_OK || count < 1) {
    rc = NotSupported(command);
  } else if (count >= 2 && Abbrev(UpperWord(command->tokens[0]).text, "QUERY", 1) &&
             Abbrev(UpperWord(command->tokens[1]).text, "SESSION", 4)) {
    rc = smQuerySession(command);
  } else if (count == 1 && IsHaltWord(UpperWord(command->tokens[0]).text)) {
    rc = Halt(command);
  } else {
    rc = NotSupported(command);
  }
  admClearCmdDesc(command);
  return rc;
}

ZOZ_NOT_BUILT char* admGetServerName(char* buffer) {
  buffer[0] = '\0';
  if (const ServerOptions* options = optServerOptions()) {
    std::snprintf(buffer, ADM_CMD_NAME_SIZE, "%.*s", ADM_CMD_NAME_SIZE - 1, options->serverName);
  }
  return buffer;
}

ZOZ_NOT_BUILT AdmCommandHook admSetCommandHook(AdmCommandHook hook) { return gCommandHook.exchange(hook); }

ZOZ_NOT_BUILT void admClearCmdDesc(admCmdDesc* command) {
  if (command == nullptr) return;
  for (int i = 0; i < ADM_MAX_TOKENS; ++i) {
    command->tokens[i] = nullptr;
    command->values[i] = nullptr;
  }
}

ZOZ_NOT_BUILT void admCleanupTxn(admCmdDesc* command) {
  if (command == nullptr || command->txnStarted == 0) return;
  if (command->transaction != nullptr) tmAbort(command->transaction);
  command->transaction = nullptr;
  command->txnStarted = 0;
}

ZOZ_NOT_BUILT void* admCreateSQLSession(int displayMode) {
  auto* sql = static_cast<AdmSqlSession*>(PK_ALLOC(sizeof(AdmSqlSession)));
  if (sql == nullptr) return nullptr;
  sql->cursors = nullptr;
  sql->displayMode = displayMode;
  return sql;
}

ZOZ_NOT_BUILT void admDestroySQLSession(void* sqlSession) {
  if (sqlSession != nullptr) PK_FREE(sqlSession);
}

ZOZ_NOT_BUILT int admIsRunCommand(const char* text, char* script) {
  if (text == nullptr) return 0;
  if (std::toupper(static_cast<unsigned char>(text[0])) != 'R' ||
      std::toupper(static_cast<unsigned char>(text[1])) != 'U' ||
      std::toupper(static_cast<unsigned char>(text[2])) != 'N' || text[3] != ' ')
    return 0;
  const char* name = text + 3;
  while (*name == ' ') ++name;
  size_t length = 0;
  while (name[length] != '\0' && name[length] != ' ') ++length;
  const char* rest = name + length;
  while (*rest == ' ') ++rest;
  if (length == 0 || *rest != '\0') return 0;
  if (length > 30) {
    OUT_DIAG("Invalid Script name %s~", name);
    return 0;
  }
  if (script != nullptr) {
    for (size_t i = 0; i < length; ++i) script[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    script[length] = '\0';
  }
  return 1;
}
