// The authority checks of a command's administrator: the checks over the
// authority tables (command/admin_utility.cpp) run in the command's
// transaction, or in a short transaction of their own when the command runs
// without one. See command/README.md, "Authority of a command".
#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/tm.h"

namespace {

using Check = int (*)(tmTxnDesc*, const char*);

int InCommandTxn(admCmdDesc* command, Check check) {
  if (command == nullptr) return 14;
  if (command->transaction != nullptr) return check(command->transaction, command->adminName);
  tmTxnDesc* own = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &own) != TM_OK || own == nullptr) {
    OUT_DIAG("Error starting a transaction.~");
    return 14;
  }
  int rc = check(own, command->adminName);
  // Nothing was changed: a failed end only matters to a granted check.
  int end = tmEnd(own);
  return rc != 0 ? rc : end == TM_OK ? 0 : 14;
}

}  // namespace

int admAuthOperator(admCmdDesc* command) { return InCommandTxn(command, admAuthOperator); }

int admAuthSystem(admCmdDesc* command) { return InCommandTxn(command, admAuthSystem); }

int admAuthQuery(admCmdDesc* command, int level) {
  switch (level) {
    case 1: return InCommandTxn(command, admAuthAnalyst);
    case 2: return InCommandTxn(command, admAuthOperator);
    case 3: return InCommandTxn(command, admAuthANYPolicy);
    case 4: return InCommandTxn(command, admAuthANYStorage);
    default: return InCommandTxn(command, admAuthSystem);
  }
}
