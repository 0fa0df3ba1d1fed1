// The SET commands of the eight scheduler settings and csGetVars. Each SET
// writes its column of the attributes row in the command's transaction and
// records the value with the scheduler's participant, so the anchor follows
// only a committed change. See schedule/README.md ("Settings").
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "table/tb.h"

namespace {

using namespace cs;

// One setting: its column, its range and what a command without a value
// stores (`needsValue` refuses the missing value instead).
struct Setting {
  int column;
  int low;
  int high;
  bool needsValue;
  int16_t defaultValue;
  int rangeMessage;
  int successMessage;
  int defaultMessage;  // the success message for the default (0: successMessage)
  int16_t CsChangeRecord::*value;
  int32_t CsChangeRecord::*changed;
};

const Setting kMaxSchedSessions = {csColMaxSchedSessions, 0, 100, true, 0, 2640, 2520, 0,
                                   &CsChangeRecord::maxSchedSessions, &CsChangeRecord::maxSchedSessionsChanged};
const Setting kEventRetention = {csColEventRetention, 0, 9999, true, 0, 2641, 2521, 0,
                                 &CsChangeRecord::eventRetention, &CsChangeRecord::eventRetentionChanged};
const Setting kRandomize = {csColRandomize, 0, 50, true, 0, 2642, 2522, 0,
                            &CsChangeRecord::randomize, &CsChangeRecord::randomizeChanged};
const Setting kQuerySchedPeriod = {csColQuerySchedPeriod, 1, 9999, false, -1, 2643, 2523, 2524,
                                   &CsChangeRecord::querySchedPeriod, &CsChangeRecord::querySchedPeriodChanged};
const Setting kMaxCmdRetries = {csColMaxCmdRetries, 0, 9999, false, -1, 2644, 2525, 2526,
                                &CsChangeRecord::maxCmdRetries, &CsChangeRecord::maxCmdRetriesChanged};
const Setting kRetryPeriod = {csColRetryPeriod, 1, 9999, false, -1, 2645, 2527, 2528,
                              &CsChangeRecord::retryPeriod, &CsChangeRecord::retryPeriodChanged};
const Setting kClientActDuration = {csColClientActDuration, 0, 999, false, 5, 2655, 2533, 0,
                                    &CsChangeRecord::clientActDuration,
                                    &CsChangeRecord::clientActDurationChanged};

// The words the SCHEDMODES values abbreviate, in the order they are tried,
// with their shortest forms and success messages.
const struct {
  const char* word;
  int minimum;
  int32_t mode;
  int message;
} kModes[] = {
    {"ANY", 3, csModeAny, 2531},
    {"POLLING", 2, csModePolling, 2529},
    {"PROMPTED", 2, csModePrompted, 2530},
};

// Steps 1 and 2 of every SET: the system authority and the word count.
// RC_OK with the value word (null when there is none) in *word.
int CheckCommand(admCmdDesc* command, const char** word) {
  int auth = admAuthSystem(command);
  if (auth == 15) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  if (auth != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (command->tokenCount > 3) {
    outTextf(command->outputStream, 2023, command->commandName, command->tokens[3]);
    return RC_SYNTAX;
  }
  *word = command->tokenCount == 3 ? command->tokens[2] : nullptr;
  return RC_OK;
}

// Steps 4 to 6: the change record, the global attributes lock and the update
// of the one column. RC_OK with the record in *record.
int WriteColumn(admCmdDesc* command, int column, const ColumnVector& value, CsChangeRecord** record) {
  tmTxnDesc* txn = command->transaction;
  *record = txn != nullptr ? CsParticipate(txn) : nullptr;
  if (*record == nullptr) {
    outTextf(command->outputStream, 2026, command->commandName);
    return RC_NOMEMORY;
  }
  if (CsLockGlobalAttr(txn, sixLock) != 0) {
    outTextf(command->outputStream, 2033, command->commandName);
    return RC_NOLOCK;
  }
  TableHandle* handle = nullptr;
  int rc = tbOpen(txn, kAttributesTable, &handle);
  if (rc != TB_OK) {
    outTextf(command->outputStream, 101, __FILE__, __LINE__, rc, kAttributesTable);
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  ColumnVector row[kAttributesColumns] = {};
  row[csColKey].type = TB_COL_STRING;
  row[csColKey].pointer = const_cast<char*>(kAttributesKey);
  row[csColKey].value = static_cast<uint32_t>(std::strlen(kAttributesKey));
  row[column] = value;
  rc = tbUpdate(handle, row, column);
  if (rc == TB_OK) return RC_OK;
  if (rc == TB_DB_FULL) {
    outTextf(command->outputStream, 2028, command->commandName);
    return RC_NODB;
  }
  if (rc == TB_LOG_FULL) {
    outTextf(command->outputStream, 2027, command->commandName);
    return RC_NOLOG;
  }
  outTextf(command->outputStream, 103, __FILE__, __LINE__, rc, kAttributesTable);
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

// A SET of a 16-bit setting.
int SetNumber(admCmdDesc* command, const Setting& s) {
  const char* word = nullptr;
  if (int rc = CheckCommand(command, &word); rc != RC_OK) return rc;
  int16_t value = s.defaultValue;
  if (word == nullptr) {
    if (s.needsValue) {
      outTextf(command->outputStream, 2022, command->commandName);
      return RC_SYNTAX;
    }
  } else {
    // Digits only, at most four of them (so it fits 16 bits), in the range.
    size_t length = std::strlen(word);
    int number = 0;
    bool ok = IsNumericStr(word) == 1 && length <= 4;
    for (size_t i = 0; ok && i < length; ++i) number = number * 10 + (word[i] - '0');
    if (!ok || number < s.low || number > s.high) {
      outTextf(command->outputStream, s.rangeMessage, command->commandName, word);
      return RC_SYNTAX;
    }
    value = static_cast<int16_t>(number);
  }
  ColumnVector column{};
  column.type = TB_COL_INT16;
  column.value = static_cast<uint32_t>(static_cast<uint16_t>(value));
  CsChangeRecord* record = nullptr;
  if (int rc = WriteColumn(command, s.column, column, &record); rc != RC_OK) return rc;
  record->*s.value = value;
  record->*s.changed = 1;
  if (word == nullptr && s.defaultMessage != 0)
    outTextf(command->outputStream, s.defaultMessage);
  else
    outTextf(command->outputStream, s.successMessage, static_cast<int>(value));
  return RC_OK;
}

}  // namespace

int csSetMaxSchedSess(admCmdDesc* command) { return SetNumber(command, kMaxSchedSessions); }
int csSetEventRet(admCmdDesc* command) { return SetNumber(command, kEventRetention); }
int csSetRandomize(admCmdDesc* command) { return SetNumber(command, kRandomize); }
int csSetQrySchedPer(admCmdDesc* command) { return SetNumber(command, kQuerySchedPeriod); }
int csSetMaxCmdRetries(admCmdDesc* command) { return SetNumber(command, kMaxCmdRetries); }
int csSetRetryPer(admCmdDesc* command) { return SetNumber(command, kRetryPeriod); }
int csSetClientActDur(admCmdDesc* command) { return SetNumber(command, kClientActDuration); }

int csSetSchedModes(admCmdDesc* command) {
  const char* word = nullptr;
  if (int rc = CheckCommand(command, &word); rc != RC_OK) return rc;
  if (word == nullptr) {
    outTextf(command->outputStream, 2022, command->commandName);
    return RC_SYNTAX;
  }
  char upper[16];
  size_t length = std::strlen(word);
  int chosen = -1;
  if (length < sizeof upper) {
    std::memcpy(upper, word, length + 1);
    StrUpper(upper);
    for (int i = 0; i < static_cast<int>(sizeof kModes / sizeof kModes[0]) && chosen < 0; ++i)
      if (Abbrev(upper, kModes[i].word, kModes[i].minimum)) chosen = i;
  }
  if (chosen < 0) {
    outTextf(command->outputStream, 2646, command->commandName, word);
    return RC_SYNTAX;
  }
  ColumnVector column{};
  column.type = TB_COL_INT32;
  column.value = static_cast<uint32_t>(kModes[chosen].mode);
  CsChangeRecord* record = nullptr;
  if (int rc = WriteColumn(command, csColSchedModes, column, &record); rc != RC_OK) return rc;
  record->schedModes = kModes[chosen].mode;
  record->schedModesChanged = 1;
  outTextf(command->outputStream, kModes[chosen].message);
  return RC_OK;
}

int csGetVars(CsStatusVars* status) {
  if (status == nullptr) return 4;
  *status = CsStatusVars{};
  csVars* anchor = cs::Anchor();
  if (anchor == nullptr) return 4;
  pkAcquireMutex(&anchor->mutex);
  status->managerRunning = anchor->managerRunning;
  status->schedSessionLimit = anchor->schedSessionLimit;
  status->maxSchedSessions = anchor->maxSchedSessions;
  status->eventRetention = anchor->eventRetention;
  status->randomize = anchor->randomize;
  status->querySchedPeriod = anchor->querySchedPeriod;
  status->maxCmdRetries = anchor->maxCmdRetries;
  status->retryPeriod = anchor->retryPeriod;
  status->schedModes = anchor->schedModes;
  status->clientActDuration = anchor->clientActDuration;
  pkReleaseMutex(&anchor->mutex);
  return 0;
}
