// SHOW VOLINUSE volume_name [REMOVE=YES]: whether sequential storage holds
// the volume in its in-use list, and with REMOVE=YES its release from that
// list. The report is the storage services' (storage/ss_show.cpp); nothing
// of the catalogue changes, so the transaction is aborted at the end.
#include <cctype>
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "stgadmin/stgadm.h"

namespace {

void Upper(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

}  // namespace

int AdmShowVolumeInUse(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  if (command->positionalCount < 3) {
    outTextf(out, 2022, command->commandName);
    return RC_SYNTAX;
  }
  if (command->positionalCount > 3) {
    outTextf(out, 2023, command->commandName, command->tokens[3]);
    return RC_SYNTAX;
  }
  int remove = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = command->tokens[i];
    char* value = command->values[i];
    Upper(keyword);
    Upper(value);
    if (keyword == nullptr || !Abbrev(keyword, "REMOVE", 6) || value == nullptr || !Abbrev(value, "YES", 3)) {
      outTextf(out, 2020, command->commandName, keyword != nullptr ? keyword : "");
      return RC_SYNTAX;
    }
    remove = 1;
  }
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != 0) {
    outTextf(out, rc == TM_NO_TXN ? 2026 : 2032, command->commandName);
    return rc == TM_NO_TXN ? RC_NOMEMORY : RC_ERROR;
  }
  const char* entered = command->tokens[2];
  char full[SS_QUERY_VOL_NAME_SIZE] = {};
  int32_t volId = 0;
  if (ssGetVolId(txn, entered, &volId) == 0) {
    std::strncpy(full, entered, sizeof full - 1);
  } else {
    rc = ssResolveVolName(txn, entered, full);
    if (rc != 0) {
      tmAbort(txn);
      if (rc == SS_AMBIGUOUS_VOL || rc == SS_VOL_NOT_FOUND) {
        outTextf(out, rc == SS_AMBIGUOUS_VOL ? 2347 : 2401, command->commandName, entered);
        return RC_NOTFOUND;
      }
      outTextf(out, rc == SS_LOCK_REFUSED ? 2033 : 2032, command->commandName);
      return rc == SS_LOCK_REFUSED ? RC_NOLOCK : RC_ERROR;
    }
  }
  ssShowVolumeInUse(out, txn, full, remove);
  tmAbort(txn);
  return RC_OK;
}
