// SHOW of media management, reached from the device layer's SHOW for the
// objects it does not know, and the rewrite of the device configuration
// files after a library process changed what they hold.
#include <cstring>
#include <string>

#include "command/adm.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "library/mm.h"
#include "library/mms_cmd.h"
#include "storage/ss.h"

int MmsShow(admCmdDesc* command, int* rc) {
  if (command == nullptr || command->tokenCount < 2 || command->tokens[1] == nullptr) return 1;
  std::string object = command->tokens[1];
  for (char& c : object)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (Abbrev(object.c_str(), "FIXWORMLABELS", 13) == 0) return 1;
  if (rc != nullptr) *rc = 0;
  if (command->tokenCount < 3 || command->tokens[2] == nullptr || command->tokens[2][0] == '\0') {
    outPrintf(command->outputStream, "%s", "Library name is required.\n");
    return 0;
  }
  std::string library = command->tokens[2];
  for (char& c : library)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  ScsiFixWormLabel(command->outputStream, library.c_str());
  return 0;
}

void MmsRefreshDevconfigFile() {
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != TM_OK || transaction == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    return;
  }
  ssRefreshDevconfigFiles(transaction);
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(transaction, tid);
  const int ended = tmEnd(transaction);
  if (ended == TM_ABORTED)
    outMsgf(2183, tid);
  else if (ended != TM_OK)
    outMsgf(107, __FILE__, __LINE__, tid);
}
