// The TRACE commands, QUERY TRACE, CANCEL PROCESS and QUERY PROCESS: the
// tokens and the authority are checked here, the work is the trace service's
// and the process table's.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "command/adm_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"

namespace {

// Handlers check their tokens, call the trace service or process table with the command's output
// stream, and return a CommandRC code. Both ways of starting a trace share Begin and differ only
// in the format flag. System authority is asked for in two places: when a trace start names a file
// and the server options require it, and for every process cancel. Most trace handlers return
// RC_OK once their tokens pass, whatever the trace service did.
constexpr int kMaxTraceSize = 65535;

// MAXSIZE=n: a decimal number from 1 to 65535.
bool IsValidMaxSize(const char* text, int32_t* size) {
  return adm::ParseDecimal(text, size) && *size > 0 && *size <= kMaxTraceSize;
}

int Begin(admCmdDesc* command, int formatMode) {
  const char* fileName = command->tokenCount > 2 ? command->tokens[2] : nullptr;
  // A third token with a value, such as NAME=x, is a keyword and cannot serve as the file name.
  if (fileName != nullptr && command->values[2] != nullptr) return adm::InvalidArgument(command, fileName);
  if (formatMode && fileName == nullptr) {
    outTextf(command->outputStream, 2508, command->commandName);
    return RC_SYNTAX;
  }
  const ServerOptions* options = optServerOptions();
  // Without server options the stricter setting applies: naming a file needs system authority. A
  // start without a file skips the check.
  int requireSystem = options != nullptr ? options->reqSysAuthOutFile : 1;
  if (fileName != nullptr && requireSystem) {
    if (int rc = adm::AuthorityResult(command, admAuthSystem(command)); rc != RC_OK) return rc;
  }
  // 0 means that no MAXSIZE was given. It cannot be confused with a typed value, because
  // IsValidMaxSize refuses MAXSIZE=0.
  int32_t maxSize = 0;
  if (command->tokenCount > 4) return adm::ExtraArgument(command, command->tokens[4]);
  if (command->tokenCount == 4) {
    // The fourth token must be a keyword with a value: MAXSIZE=500 arrives as tokens[3] "MAXSIZE"
    // and values[3] "500". A bare MAXSIZE has a null value and is refused before strcasecmp or the
    // number check runs.
    if (command->values[3] == nullptr || strcasecmp(command->tokens[3], "MAXSIZE") != 0 ||
        !IsValidMaxSize(command->values[3], &maxSize))
      return adm::InvalidArgument(command, command->tokens[3]);
  }
  TrBegin(command->outputStream, fileName, maxSize, formatMode);
  return RC_OK;
}

// A process number: decimal digits, above 0.
bool ProcessNumber(const char* text, int32_t* number) { return adm::ParseDecimal(text, number) && *number > 0; }

}  // namespace

namespace adm {

int AdmTraceBegin(admCmdDesc* command) { return Begin(command, 0); }

int AdmTraceVekTrcFm(admCmdDesc* command) { return Begin(command, 1); }

int AdmTraceEnd(admCmdDesc* command) {
  if (command->tokenCount > 2) return ExtraArgument(command, command->tokens[2]);
  // The flush comes first, and tracing is ended only when it returns 0. The command answers RC_OK
  // in both cases.
  if (TrFlush(command->outputStream) == 0) TrEnd(command->outputStream);
  return RC_OK;
}

int AdmTraceFlush(admCmdDesc* command) {
  if (command->tokenCount > 2) return ExtraArgument(command, command->tokens[2]);
  TrFlush(command->outputStream);
  return RC_OK;
}

int AdmTraceEnable(admCmdDesc* command) {
  if (command->tokenCount < 3) return MissingArgument(command);
  for (int i = 2; i < command->tokenCount; ++i) {
    if (command->values[i] != nullptr) return InvalidArgument(command, command->tokens[i]);
    // Names take effect one at a time. With A B=1 C, A is already enabled when B is refused, and C
    // is not reached.
    TrEnable(command->outputStream, command->tokens[i]);
  }
  return RC_OK;
}

int AdmTraceDisable(admCmdDesc* command) {
  if (command->tokenCount < 3) {
    // Unlike enabling, disabling accepts no names at all and passes null in place of one.
    TrDisable(command->outputStream, nullptr);
    return RC_OK;
  }
  for (int i = 2; i < command->tokenCount; ++i) {
    if (command->values[i] != nullptr) return InvalidArgument(command, command->tokens[i]);
    TrDisable(command->outputStream, command->tokens[i]);
  }
  return RC_OK;
}

int AdmTraceList(admCmdDesc* command) {
  if (command->tokenCount > 2) return ExtraArgument(command, command->tokens[2]);
  TrList(command->outputStream);
  return RC_OK;
}

int AdmQueryTrace(admCmdDesc* command) {
  if (command->tokenCount > 2) return ExtraArgument(command, command->tokens[2]);
  TrQuery(command->outputStream);
  return RC_OK;
}

int AdmCancelProcess(admCmdDesc* command) {
  // Authority comes before the token checks here, so an administrator without it gets that refusal
  // even for a malformed command.
  if (int rc = AuthorityResult(command, admAuthSystem(command)); rc != RC_OK) return rc;
  if (command->positionalCount < 3) return MissingArgument(command);
  if (command->tokenCount > 3) return ExtraArgument(command, command->tokens[3]);
  int32_t number = 0;
  if (!ProcessNumber(command->tokens[2], &number)) return InvalidArgument(command, command->tokens[2]);
  int result = procCancelProcess(number, command->adminName);
  switch (result) {
    case PROC_OK: outTextf(command->outputStream, 940, number); return RC_OK;
    case PROC_NOT_FOUND: outTextf(command->outputStream, 942, command->commandName, number); return RC_NOTFOUND;
    case PROC_ALREADY_CANCELLED: outTextf(command->outputStream, 941, number); return RC_ISREFERENCED;
    case PROC_NOT_CANCELLABLE: outTextf(command->outputStream, 943, number); return RC_NOTAVAILABLE;
    default: OUT_DIAG("Unnexpected return code from procCancelProcess: %d~", result); return RC_ERROR;
  }
}

int AdmQueryProcess(admCmdDesc* command) {
  if (command->positionalCount >= 4) return ExtraArgument(command, command->tokens[3]);
  // No keyword is accepted. The body returns on its first pass, so only the first keyword is
  // reported, in upper case and cut to ADM_MAX_VERB_LENGTH characters.
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char upper[ADM_MAX_VERB_LENGTH + 1];
    std::snprintf(upper, sizeof upper, "%s", command->tokens[i]);
    for (char* p = upper; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return InvalidArgument(command, upper);
  }
  // 0 stands for no number given. ProcessNumber refuses a typed 0, so procQueryProcess receives 0
  // only when the command named no process.
  int32_t number = 0;
  if (command->positionalCount == 3 && !ProcessNumber(command->tokens[2], &number))
    return InvalidArgument(command, command->tokens[2]);
  return procQueryProcess(command->outputStream, command->commandName, number);
}

}  // namespace adm
