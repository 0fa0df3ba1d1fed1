// The SET commands of the server-wide settings and the administration's
// transaction participant: each handler writes one column of the global
// attribute row in the command's transaction and notes the new value in the
// transaction's change record; the values reach the administration record
// only when the transaction commits. See command/README.md, "SET commands".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "command/adm_int.h"
#include "dbbackup/ic.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "san/na.h"
#include "server/cc.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"
#include "table/tb.h"

using namespace adm;

namespace {

// Column 0 of this table is the row key. ADGAKEY holds the settings side by side in one row, while
// SUMMARY_RETENTION is a row of its own with its number in column 1.
constexpr const char* kAttributes = "Administrative.Attributes";
// The highest column in use is GC_CONTEXT, 23, so 24 covers columns 0 to 23. Row arrays have this
// size, and a new column beyond 23 needs a larger count here.
constexpr int kAttributeColumns = 24;
constexpr const char* kGlobalKey = "ADGAKEY";
constexpr const char* kSummaryKey = "SUMMARY_RETENTION";
// Password buffers are one byte longer, 65, for the closing zero. AdmSetServerPassword copies all
// 65 bytes into the change record, so serverPassword there must hold at least that many.
constexpr int kMaxPassword = 64;

// Columns of the ADGAKEY row.
enum GlobalColumn {
  // These are positions in the stored row, not free numbers: changing one makes the handlers read
  // and write another column of rows that already exist.
  GC_AUTHENTICATION = 4, GC_REGISTRATION = 5, GC_PASSEXP = 6, GC_ACCOUNTING = 7, GC_ACTLOG = 8,
  GC_SERVERNAME = 9, GC_INVALIDPW = 10, GC_MINPW = 11, GC_WEBTIMEOUT = 13, GC_SERVERPW = 16, GC_HLA = 17,
  GC_LLA = 18, GC_URL = 20, GC_CROSSDEFINE = 21, GC_SUBFILE = 22, GC_CONTEXT = 23,
};

// The settings a transaction may change, in the order the commit applies
// them.
enum Setting {
  // S_COUNT must stay last because it sizes the arrays of the change record. A new number also
  // needs its target in the table of admEndTxn, and a new text needs a branch there; without
  // either, its commit changes nothing in memory.
  S_ACTLOG, S_SUMMARY, S_ACCOUNTING, S_AUTHENTICATION, S_PASSEXP, S_REGISTRATION, S_INVALIDPW, S_SERVERNAME,
  S_SERVERPW, S_HLA, S_LLA, S_URL, S_CROSSDEFINE, S_MINPW, S_WEBTIMEOUT, S_SUBFILE, S_CONTEXT, S_COUNT,
};

}  // namespace

// The change record of the administration participant (tracked memory, one
// per transaction).
struct AdmChangeRecord {
  // Set to 1 after the column was written. The number or text of a setting means something only
  // while its flag is set; the record starts zeroed, so untouched settings are skipped at the
  // commit.
  int32_t changed[S_COUNT];
  int16_t number[S_COUNT];
  char serverName[ADM_NAME_SIZE];
  char serverPassword[ADM_NAME_SIZE];  // clear text, wiped when the record goes
  // Zero, with an empty text, stands for a removed password.
  int32_t serverPasswordLength;
  char hla[ADM_NAME_SIZE];
  char lla[32 + 1];
  char url[200 + 1];
  slist droppedPools;  // pools whose bitfile descriptors go at the commit
  // New entries go in at the head, so admEndTxn turns the list round before it calls them.
  struct AdmEndAction* endActions;  // called at the end, newest first
};

// The list owns the entry but not `data`: admEndTxn frees the entry after the call, and the action
// itself has to release its data, whatever the outcome.
struct AdmEndAction {
  void (*action)(void* data, int committed);
  void* data;
  AdmEndAction* next;
};

namespace {

// There is nothing to prepare: the rows were already written through the table layer in the same
// transaction, and the record is applied to memory in EndTxn.
int PrepareTxn(tmTxnDesc*, void*, int) { return tmVoteCommit; }

// The record is freed inside admEndTxn, so `data` must not be used after this call.
int EndTxn(tmTxnDesc*, void* data, int outcome) {
  admEndTxn(static_cast<AdmChangeRecord*>(data), outcome);
  return 0;
}

// The common first step: system authority of the issuer.
int RequireSystem(admCmdDesc* c) {
  return AuthorityResult(c, admAuthSystem(c->transaction, c->adminName));
}

// One positional value (token 2) and nothing else: RC_OK and the value
// (null when absent and `optional`), or the refusal.
int TakeValue(admCmdDesc* c, bool optional, char** value) {
  *value = nullptr;
  // Tokens 0 and 1 are the command's two words, so a count of 3 means exactly one value. The
  // surplus is tested first, which makes token 3 the one named in the refusal.
  if (c->tokenCount > 3) return ExtraArgument(c, c->tokens[3]);
  if (c->tokenCount < 3) return optional ? RC_OK : MissingArgument(c);
  // A token with an entry in `values` was given as a keyword with a value, which is not a
  // positional value.
  if (c->values[2] != nullptr) return InvalidArgument(c, c->tokens[2]);
  *value = c->tokens[2];
  return RC_OK;
}

// A number of decimal digits only, at most `digits` of them, within the
// bounds.
bool SmallNumber(const char* text, int digits, int32_t low, int32_t high, int32_t* value) {
  // The length is tested apart from the value, so leading zeros count: with 4 digits "0012" gives
  // 12, but "00012" is refused. On a refusal `*value` keeps what the caller put there.
  size_t n = std::strlen(text);
  if (n == 0 || n > static_cast<size_t>(digits)) return false;
  int32_t v = 0;
  if (!ParseDecimal(text, &v)) return false;
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// Steps 3 to 5: the change record, the global attribute lock and the update
// of one column of the row `key`. RC_OK and the record, or the refusal.
int WriteColumn(admCmdDesc* c, const char* key, int column, const ColumnVector& value, AdmChangeRecord** record) {
  *record = AdmParticipate(c->transaction);
  // Having the record before the lock and the write means that a lack of memory is refused while
  // the row is still untouched.
  if (*record == nullptr) {
    outTextf(c->outputStream, 2026, c->commandName);
    return RC_NOMEMORY;
  }
  // The exclusive lock comes before the table is opened, so two commands cannot change the global
  // attributes at the same moment.
  if (AdmLockGlobalAttr(c->transaction, xLock) != 0) {
    outTextf(c->outputStream, 2033, c->commandName);
    return RC_NOLOCK;
  }
  TableHandle* handle = nullptr;
  int rc = tbOpen(c->transaction, kAttributes, &handle);
  if (rc != TB_OK) {
    outTextf(c->outputStream, 101, __FILE__, __LINE__, rc, kAttributes);
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_ERROR;
  }
  // Only the key and the one column are filled in. The update is told the column's number, and an
  // insert leaves the other columns empty.
  ColumnVector row[kAttributeColumns] = {};
  row[0] = tbStringColumn(key);
  row[column] = value;
  rc = tbUpdate(handle, row, column);
  // A row that start-up has not made yet (SUMMARY_RETENTION) is made here.
  if (rc == TB_NOT_FOUND) rc = tbInsert(handle, row);
  if (rc == TB_OK) return RC_OK;
  if (rc == TB_DB_FULL) {
    outTextf(c->outputStream, 2028, c->commandName);
    return RC_NODB;
  }
  if (rc == TB_LOG_FULL) {
    outTextf(c->outputStream, 2027, c->commandName);
    return RC_NOLOG;
  }
  outTextf(c->outputStream, 103, __FILE__, __LINE__, rc, kAttributes);
  return RC_ERROR;
}

// A SET of a 16-bit setting: RC_OK after the confirmation, or the refusal.
int SetNumber(admCmdDesc* c, const char* key, int column, Setting setting, int16_t value) {
  // Writes no message on success; the callers confirm in their own way. The flag is set after the
  // write, so a refused write leaves nothing for the commit to apply.
  AdmChangeRecord* record = nullptr;
  int rc = WriteColumn(c, key, column, tbInt16Column(value), &record);
  if (rc != RC_OK) return rc;
  record->changed[setting] = 1;
  record->number[setting] = value;
  return RC_OK;
}

// The two-word settings (ON/OFF, OPEN/CLOSED, CLIENT/NO).
struct Switch {
  const char* yes;
  const char* no;
  // Applies to both words, so it must be long enough to tell them apart: ON and OFF share their
  // first letter and need 2, while OPEN and CLOSED need 1.
  int minimum;
  int column;
  Setting setting;
  int confirmation;
};

// The issuer's authority and a value of one of two words, each given with
// at least its minimum of letters: RC_OK and 1 (the first) or 0, or the
// refusal (message `invalid` with the command's name and the value; 2020
// names the value alone).
int TakeTwoWords(admCmdDesc* c, const char* yes, int yesMinimum, const char* no, int noMinimum, int invalid,
                 int16_t* on) {
  // Authority is checked before the value, so an issuer without it learns nothing about the
  // syntax. `*on` is set only when RC_OK is returned.
  int rc = RequireSystem(c);
  char* value = nullptr;
  if (rc == RC_OK) rc = TakeValue(c, false, &value);
  if (rc != RC_OK) return rc;
  // Changes the token in place, so lower-case input matches, and a refusal shows the value in
  // capitals.
  StrUpper(value);
  if (Abbrev(value, yes, yesMinimum)) *on = 1;
  else if (Abbrev(value, no, noMinimum)) *on = 0;
  else if (invalid == 2020) return InvalidArgument(c, value);
  else {
    outTextf(c->outputStream, invalid, c->commandName, value);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The confirmation of a switch, written when the command's transaction
// commits (after the setting took effect) to the descriptor's stream of
// that moment; nothing when it is rolled back.
struct SwitchConfirmation {
  // Read when the transaction ends, so the descriptor must live at least that long. `word` may
  // outlast the Switch it came from because the handlers fill that with string literals.
  admCmdDesc* command;
  int message;
  const char* word;
};

// Runs for a rollback too, since it is the one place that frees the confirmation once it has been
// registered.
void ConfirmAtCommit(void* data, int committed) {
  auto* confirmation = static_cast<SwitchConfirmation*>(data);
  if (committed && confirmation->command->outputStream != nullptr)
    outTextf(confirmation->command->outputStream, confirmation->message, confirmation->word);
  PK_FREE(confirmation);
}

int SetSwitch(admCmdDesc* c, const Switch& s) {
  int16_t on = 0;
  int rc = TakeTwoWords(c, s.yes, s.minimum, s.no, s.minimum, 2020, &on);
  if (rc != RC_OK) return rc;
  // Both thread lists are emptied at once and for either word, under the context mutex; unlike the
  // setting itself, this does not wait for the commit.
  if (s.setting == S_CONTEXT) {
    if (admVars* vars = admGetVars()) {
      admDelContextThreadList(&vars->registeredThreads, &vars->contextMutex);
      admDelContextThreadList(&vars->threadHistory, &vars->contextMutex);
    }
  }
  rc = SetNumber(c, kGlobalKey, s.column, s.setting, on);
  if (rc != RC_OK) return rc;
  // From here on the column is written and noted. A failure below returns RC_ERROR without taking
  // that back, so undoing it rests on the rollback of the transaction.
  auto* confirmation = static_cast<SwitchConfirmation*>(PK_ALLOC(sizeof(SwitchConfirmation)));
  if (confirmation == nullptr) {
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_ERROR;
  }
  *confirmation = SwitchConfirmation{c, s.confirmation, on ? s.yes : s.no};
  // On success the confirmation belongs to the end action, which frees it; on failure nobody will
  // call the action, so it is freed here.
  if (admCallAtEnd(c->transaction, ConfirmAtCommit, confirmation) != 0) {
    PK_FREE(confirmation);
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_ERROR;
  }
  return RC_OK;
}

// The numeric settings.
struct Numeric {
  // The lower bound is 0 for all of them. `digits` limits the length of the text and `high` its
  // value, and `high` must fit the 16-bit column and record.
  int digits;
  int32_t high;
  int32_t fallback;  // -1: a value is required
  const char* key;
  int column;
  Setting setting;
  int invalid;
  int confirmation;
  // True when the confirmation message takes the command's name ahead of the number.
  bool confirmWithCommand;
};

int SetNumeric(admCmdDesc* c, const Numeric& n) {
  int rc = RequireSystem(c);
  char* value = nullptr;
  if (rc == RC_OK) rc = TakeValue(c, n.fallback >= 0, &value);
  if (rc != RC_OK) return rc;
  // Starts as the fallback and is replaced only by a valid number. Where the fallback is -1,
  // TakeValue has already refused a missing value, so -1 never reaches the column.
  int32_t number = n.fallback;
  if (value != nullptr && !SmallNumber(value, n.digits, 0, n.high, &number)) {
    outTextf(c->outputStream, n.invalid, c->commandName, value);
    return RC_SYNTAX;
  }
  rc = SetNumber(c, n.key, n.column, n.setting, static_cast<int16_t>(number));
  if (rc != RC_OK) return rc;
  // Written straight away, whereas a switch is confirmed at the commit; the number in memory still
  // changes only at the commit.
  if (n.confirmWithCommand) outTextf(c->outputStream, n.confirmation, c->commandName, static_cast<int>(number));
  else outTextf(c->outputStream, n.confirmation, static_cast<int>(number));
  return RC_OK;
}

// The text settings: addresses and the URL.
int SetText(admCmdDesc* c, size_t maxLength, bool upper, int invalid, int column, Setting setting,
            int confirmation) {
  int rc = RequireSystem(c);
  char* value = nullptr;
  if (rc == RC_OK) rc = TakeValue(c, false, &value);
  if (rc != RC_OK) return rc;
  if (upper) StrUpper(value);
  // An empty text, one that is too long, and one with a blank or control character are refused.
  // The unsigned comparison matters: bytes above 127 would count as negative where char is signed,
  // and would be refused as well.
  size_t length = std::strlen(value);
  bool bad = length == 0 || length > maxLength;
  for (size_t i = 0; i < length && !bad; ++i)
    if (static_cast<unsigned char>(value[i]) <= ' ') bad = true;
  if (bad) {
    if (invalid == 2020) return InvalidArgument(c, value);
    outTextf(c->outputStream, invalid, c->commandName, value);
    return RC_SYNTAX;
  }
  AdmChangeRecord* record = nullptr;
  rc = WriteColumn(c, kGlobalKey, column, tbStringColumn(value), &record);
  if (rc != RC_OK) return rc;
  record->changed[setting] = 1;
  // Everything other than S_HLA and S_LLA lands in `url`, so a further text setting needs its own
  // branch both here and for the size below.
  char* target = setting == S_HLA ? record->hla : setting == S_LLA ? record->lla : record->url;
  size_t size = setting == S_HLA ? sizeof record->hla : setting == S_LLA ? sizeof record->lla : sizeof record->url;
  StrCopyCut(target, size, value);
  outTextf(c->outputStream, confirmation, value);
  return RC_OK;
}

// The ADGAKEY row, read in the command's transaction into `row` (texts in
// `buffer`): RC_OK or the refusal.
int ReadGlobalRow(admCmdDesc* c, ColumnVector* row, char* buffer) {
  // The buffer must hold TB_ROW_BUFFER_SIZE bytes and live as long as the columns are used,
  // because their texts lie in it. A missing row is refused like a failed read.
  TableHandle* handle = nullptr;
  int rc = tbOpen(c->transaction, kAttributes, &handle);
  if (rc == TB_OK) {
    for (int i = 0; i < kAttributeColumns; ++i) row[i] = ColumnVector{};
    row[0] = tbStringColumn(kGlobalKey);
    rc = tbFetch(handle, row, buffer, TB_ROW_BUFFER_SIZE);
    if (rc == TB_OK) return RC_OK;
  }
  outTextf(c->outputStream, 2032, c->commandName);
  return RC_ERROR;
}

// Enciphers (`direction` 0) or deciphers (1) a server password under the
// key of `serverName`: 0, or non-zero.
int ServerCipher(const char* serverName, const unsigned char* in, int length, int direction, unsigned char* out) {
  // The key depends on the server's name, so a stored password can be read only under the name it
  // was enciphered with. The callers use one length for the clear and the enciphered bytes.
  uint32_t key = 0;
  AdmServerGetEncryptionKey(serverName, &key);
  return AdmEncryptPassword(key, in, length, direction, out);
}

}  // namespace

// ===========================================================================
// The administration participant
// ===========================================================================

AdmChangeRecord* AdmParticipate(tmTxnDesc* transaction) {
  // The first call in a transaction makes the record and later calls find the same one. Several
  // SET commands in one transaction therefore share it, and for one setting the last value wins.
  if (transaction == nullptr) return nullptr;
  auto* record = static_cast<AdmChangeRecord*>(tmGetAnchor(TM_PARTICIPANT_ADM, transaction));
  if (record != nullptr) return record;
  record = static_cast<AdmChangeRecord*>(PK_ALLOC(sizeof(AdmChangeRecord)));
  if (record == nullptr) return nullptr;
  // admEndTxn relies on this: zero flags mean unchanged, and null pointers mean that there are no
  // pools and no actions.
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  // Once registered, the record belongs to the transaction and admEndTxn frees it. Only when
  // registration fails does it have to be freed here.
  if (tmParticipate(TM_PARTICIPANT_ADM, transaction, record, PrepareTxn, EndTxn) != 0) {
    PK_FREE(record);
    return nullptr;
  }
  return record;
}

// Returns 0, or 14 when nothing was registered; after 14 the action is never called and `data`
// still belongs to the caller.
int admCallAtEnd(tmTxnDesc* transaction, void (*action)(void* data, int committed), void* data) {
  AdmChangeRecord* record = AdmParticipate(transaction);
  if (record == nullptr || action == nullptr) return 14;
  auto* entry = static_cast<AdmEndAction*>(PK_ALLOC(sizeof(AdmEndAction)));
  if (entry == nullptr) return 14;
  *entry = AdmEndAction{action, data, record->endActions};
  record->endActions = entry;
  return 0;
}

// Only notes the name; the pool is deleted in admEndTxn, and a rollback just drops the list. When
// AddString returns null the record keeps its earlier list.
int admDropPoolAtCommit(tmTxnDesc* transaction, const char* pool) {
  AdmChangeRecord* record = AdmParticipate(transaction);
  if (record == nullptr || pool == nullptr) return 14;
  slist list = AddString(pool, record->droppedPools);
  if (list == nullptr) return 14;
  record->droppedPools = list;
  return 0;
}

// Runs for each outcome. The settings are applied under the mutex on a commit only, while wiping
// the record, calling the actions and freeing the lists happen in any case.
void admEndTxn(AdmChangeRecord* record, int outcome) {
  if (record == nullptr) return;
  admVars* vars = admGetVars();
  bool start = false, stop = false;
  if (outcome == TM_OUTCOME_COMMIT && vars != nullptr) {
    pkAcquireMutex(&vars->mutex);
    // Maps a setting to its 16-bit field. The server name, the password, the addresses and the URL
    // stay null here, which sends them to the branches for texts below.
    int16_t* numbers[S_COUNT] = {};
    numbers[S_ACTLOG] = &vars->actLogRetention;
    numbers[S_SUMMARY] = &vars->summaryRetention;
    numbers[S_ACCOUNTING] = &vars->accounting;
    numbers[S_AUTHENTICATION] = &vars->authentication;
    numbers[S_PASSEXP] = &vars->passExpiration;
    numbers[S_REGISTRATION] = &vars->registration;
    numbers[S_INVALIDPW] = &vars->invalidPwLimit;
    numbers[S_CROSSDEFINE] = &vars->crossDefine;
    numbers[S_MINPW] = &vars->minPwLength;
    numbers[S_WEBTIMEOUT] = &vars->webAuthTimeout;
    numbers[S_SUBFILE] = &vars->subfile;
    numbers[S_CONTEXT] = &vars->contextMessaging;
    for (int s = 0; s < S_COUNT; ++s) {
      if (!record->changed[s]) continue;
      // Compares the old retention with the new one, so it must come before the assignment below.
      // From 0 to 30 starts the activity log, from 30 to 0 reports its stop, and from 30 to 60
      // does neither.
      if (s == S_ACTLOG) {
        start = vars->actLogRetention <= 0 && record->number[s] >= 1;
        stop = vars->actLogRetention >= 1 && record->number[s] <= 0;
      }
      if (numbers[s] != nullptr) *numbers[s] = record->number[s];
      else if (s == S_SERVERNAME) StrCopyCut(vars->serverName, sizeof vars->serverName, record->serverName);
      else if (s == S_SERVERPW) {
        pkWipe(vars->serverPassword, sizeof vars->serverPassword);
        // Copies as many bytes as the target has, so the record's array must not be smaller than
        // the one in admVars.
        std::memcpy(vars->serverPassword, record->serverPassword, sizeof vars->serverPassword);
        vars->serverPasswordLength = record->serverPasswordLength;
      } else if (s == S_HLA) StrCopyCut(vars->serverHlAddress, sizeof vars->serverHlAddress, record->hla);
      else if (s == S_LLA) StrCopyCut(vars->serverLlAddress, sizeof vars->serverLlAddress, record->lla);
      else if (s == S_URL) StrCopyCut(vars->serverUrl, sizeof vars->serverUrl, record->url);
    }
    pkReleaseMutex(&vars->mutex);
  }
  // Both lists are taken out first because the wipe below clears the pointers to them. The wipe is
  // needed after a rollback as well, since the record may hold a clear password.
  slist dropped = record->droppedPools;
  AdmEndAction* actions = record->endActions;
  pkWipe(record, sizeof *record);
  PK_FREE(record);
  // In the order the commands asked for them.
  AdmEndAction* ordered = nullptr;
  // Actions added as A, B, C stand in the list as C, B, A; moving each one to the head of
  // `ordered` gives A, B, C again.
  while (actions != nullptr) {
    AdmEndAction* next = actions->next;
    actions->next = ordered;
    ordered = actions;
    actions = next;
  }
  while (ordered != nullptr) {
    // Read before the entry is freed. Any outcome other than a commit reaches the action as 0.
    AdmEndAction* next = ordered->next;
    ordered->action(ordered->data, outcome == TM_OUTCOME_COMMIT ? 1 : 0);
    PK_FREE(ordered);
    ordered = next;
  }
  if (dropped != nullptr) {
    if (outcome == TM_OUTCOME_COMMIT)
      for (int i = 0; dropped[i] != nullptr; ++i) bfDeletePool(dropped[i]);
    PK_FREE(dropped);
  }
  // Messages and threads only after the mutex is released.
  if (start) AdmActivityLogInit();
  if (stop) outMsgf(2101);
}

// ===========================================================================
// The SET handlers
// ===========================================================================

int AdmSetAcnt(admCmdDesc* c) { return SetSwitch(c, {"ON", "OFF", 2, GC_ACCOUNTING, S_ACCOUNTING, 2091}); }
int AdmSetAuthentication(admCmdDesc* c) {
  return SetSwitch(c, {"ON", "OFF", 2, GC_AUTHENTICATION, S_AUTHENTICATION, 2095});
}
int AdmSetCrossdefine(admCmdDesc* c) { return SetSwitch(c, {"ON", "OFF", 2, GC_CROSSDEFINE, S_CROSSDEFINE, 2135}); }
// OPEN is stored as 1 and CLOSED as 0.
int AdmSetRegistration(admCmdDesc* c) {
  return SetSwitch(c, {"OPEN", "CLOSED", 1, GC_REGISTRATION, S_REGISTRATION, 2093});
}
int AdmSetSubfile(admCmdDesc* c) { return SetSwitch(c, {"CLIENT", "NO", 1, GC_SUBFILE, S_SUBFILE, 2288}); }
int AdmSetContextMessaging(admCmdDesc* c) {
  return SetSwitch(c, {"ON", "OFF", 2, GC_CONTEXT, S_CONTEXT, 4445});
}

int AdmSetActLogRetn(admCmdDesc* c) {
  return SetNumeric(c, {4, 9999, -1, kGlobalKey, GC_ACTLOG, S_ACTLOG, 2140, 2090, false});
}
// Kept in its own row, whose value is in column 1. WriteColumn inserts that row when it does not
// exist yet.
int AdmSetSummaryRetention(admCmdDesc* c) {
  return SetNumeric(c, {4, 9999, -1, kSummaryKey, 1, S_SUMMARY, 2258, 2259, false});
}
// Without a value the limit is set to 0.
int AdmSetInvalidPwLimit(admCmdDesc* c) {
  return SetNumeric(c, {4, 9999, 0, kGlobalKey, GC_INVALIDPW, S_INVALIDPW, 2176, 2175, false});
}
int AdmSetMinPwLen(admCmdDesc* c) {
  return SetNumeric(c, {4, 64, 0, kGlobalKey, GC_MINPW, S_MINPW, 2139, 2138, false});
}
// Without a value the time is set to 10, and this is the one numeric setting whose confirmation
// names the command.
int AdmSetWebTimeOut(admCmdDesc* c) {
  return SetNumeric(c, {4, 9999, 10, kGlobalKey, GC_WEBTIMEOUT, S_WEBTIMEOUT, 2197, 2198, true});
}

int AdmSetServerHLA(admCmdDesc* c) { return SetText(c, 64, false, 2020, GC_HLA, S_HLA, 2132); }
// Of the three texts only this one is put in capitals; the other two are stored as typed.
int AdmSetServerLLA(admCmdDesc* c) { return SetText(c, 32, true, 2020, GC_LLA, S_LLA, 2133); }
int AdmSetServerURL(admCmdDesc* c) { return SetText(c, 200, false, 2098, GC_URL, S_URL, 2134); }

namespace {

// The storage agents of this server, the servers that are the source of a
// path, sign on with the server's name and password as their own device
// configuration holds them: a change of either is told, with what to run,
// since each of their mounts fails until the agent's definition of this
// server is written again.
void WarnStorageAgents(admCmdDesc* c, int message, const char* serverName) {
  // This is a notice only and returns nothing: when memory or the path query fails, it is left out
  // and the command still succeeds.
  if (!pkIsServerRole()) return;
  std::vector<std::string> agents;
  auto* q = static_cast<NaPathQuery*>(PK_ALLOC(sizeof(NaPathQuery)));
  if (q == nullptr) return;
  // The query starts zeroed and only the source type is filled in, so paths are selected by their
  // source being a server.
  std::memset(q, 0, sizeof *q);
  q->sourceType = NA_SOURCE_SERVER;
  char own[ADM_NAME_SIZE] = "";
  admGetServerName(own);
  if (naOpenQueryPath(c->transaction, q) == 0) {
    while (naGetNextPath(q) == 0) {
      std::string source = q->outSource;
      // The server's current name, the name passed in and the local server are not agents. Others
      // are listed once: paths from A, B and A again give "A,B".
      bool known = source == own || source == serverName || source == NA_LOCAL_SERVER;
      for (const std::string& a : agents) known = known || a == source;
      if (!known) agents.push_back(source);
    }
    naCloseQueryPath(q);
  }
  PK_FREE(q);
  if (agents.empty()) return;
  std::string list;
  for (const std::string& a : agents) list += (list.empty() ? "" : ",") + a;
  outTextf(c->outputStream, message, list.c_str(), serverName);
}

}  // namespace

int AdmSetServerName(admCmdDesc* c) {
  int rc = RequireSystem(c);
  char* value = nullptr;
  if (rc == RC_OK) rc = TakeValue(c, false, &value);
  if (rc != RC_OK) return rc;
  StrUpper(value);
  if (std::strlen(value) > static_cast<size_t>(ADM_NAME_SIZE - 1) || !admIsServerNameText(value)) {
    outTextf(c->outputStream, 2142, c->commandName, value);
    return RC_SYNTAX;
  }
  ColumnVector row[kAttributeColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = ReadGlobalRow(c, row, buffer);
  if (rc != RC_OK) return rc;
  // The name in the row decides which key the stored password was enciphered with; the running
  // server's name stands in when the column is empty.
  char oldName[ADM_NAME_SIZE];
  tbTextColumn(row[GC_SERVERNAME], oldName, sizeof oldName);
  if (oldName[0] == '\0') admGetServerName(oldName);
  // A copy of the column, but its pointer still leads into `buffer`, which must stay unchanged
  // until the password is deciphered.
  const ColumnVector stored = row[GC_SERVERPW];
  AdmChangeRecord* record = nullptr;
  // A stored password is enciphered again under the new name's key.
  if (stored.type == TB_COL_STRING && stored.pointer != nullptr && stored.value > 0) {
    // The buffers below hold at most 64 password bytes, so a longer stored value must be turned
    // away before the cipher writes to them.
    if (stored.value > static_cast<uint32_t>(kMaxPassword)) {
      outTextf(c->outputStream, 2032, c->commandName);
      return RC_NOTAVAILABLE;
    }
    int length = static_cast<int>(stored.value);
    unsigned char clear[kMaxPassword + 1] = {};
    unsigned char cipher[kMaxPassword + 1] = {};
    // Deciphers with the old name's key, then enciphers with the new name's. If the name changed
    // without this, the stored password could no longer be read.
    if (ServerCipher(oldName, static_cast<const unsigned char*>(stored.pointer), length, 1, clear) != 0 ||
        ServerCipher(value, clear, length, 0, cipher) != 0) {
      pkWipe(clear, sizeof clear);
      outTextf(c->outputStream, 2032, c->commandName);
      return RC_NOTAVAILABLE;
    }
    // Password and name are two writes in one transaction, so the commit brings both or neither
    // and the row never keeps a password under the wrong name's key.
    rc = WriteColumn(c, kGlobalKey, GC_SERVERPW, tbBytesColumn(cipher, static_cast<size_t>(length)), &record);
    if (rc == RC_OK) {
      record->changed[S_SERVERPW] = 1;
      std::memcpy(record->serverPassword, clear, static_cast<size_t>(length));
      record->serverPassword[length] = '\0';
      record->serverPasswordLength = length;
    }
    // Done before the result is tested, so the clear password is wiped when the write was refused
    // too.
    pkWipe(clear, sizeof clear);
    pkWipe(cipher, sizeof cipher);
    if (rc != RC_OK) return rc;
  }
  rc = WriteColumn(c, kGlobalKey, GC_SERVERNAME, tbStringColumn(value), &record);
  if (rc != RC_OK) return rc;
  record->changed[S_SERVERNAME] = 1;
  StrCopyCut(record->serverName, sizeof record->serverName, value);
  outTextf(c->outputStream, 2094, value);
  // Setting the same name again changes nothing for the agents, so they are not listed then.
  if (std::strcmp(oldName, value) != 0) WarnStorageAgents(c, 2121, value);
  return RC_OK;
}

// A missing or empty value removes the password.
int AdmSetServerPassword(admCmdDesc* c) {
  int rc = RequireSystem(c);
  char* value = nullptr;
  if (rc == RC_OK) rc = TakeValue(c, true, &value);
  if (rc != RC_OK) return rc;
  char clear[kMaxPassword + 1] = {};
  if (value != nullptr) {
    StrUpper(value);
    // Looks at 65 characters at most: a result of 65 means too long, whatever the real length. An
    // empty value skips the password check, since it asks for removal.
    size_t n = strnlen(value, kMaxPassword + 1);
    bool ok = n <= static_cast<size_t>(kMaxPassword) && (n == 0 || AdmIsValidPassword(value));
    if (ok) std::memcpy(clear, value, n);
    // The command's own token held the clear text. It is wiped after the copy was taken and before
    // any message, and a refusal shows the mask in place of the value.
    pkWipe(value, std::strlen(value));
    if (!ok) {
      outTextf(c->outputStream, 2144, c->commandName, ADM_PASSWORD_MASK);
      return RC_SYNTAX;
    }
  }
  // From here on `clear` may hold the password, so every return below must go through this wipe.
  // The earlier refusals left it zeroed.
  auto done = [&](int code) {
    pkWipe(clear, sizeof clear);
    return code;
  };
  int length = static_cast<int>(std::strlen(clear));
  ColumnVector row[kAttributeColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = ReadGlobalRow(c, row, buffer);
  if (rc != RC_OK) return done(rc);
  char name[ADM_NAME_SIZE];
  tbTextColumn(row[GC_SERVERNAME], name, sizeof name);
  if (name[0] == '\0') admGetServerName(name);
  unsigned char cipher[kMaxPassword + 1] = {};
  if (length > 0 && ServerCipher(name, reinterpret_cast<unsigned char*>(clear), length, 0, cipher) != 0) {
    outTextf(c->outputStream, 2032, c->commandName);
    return done(RC_NOTAVAILABLE);
  }
  AdmChangeRecord* record = nullptr;
  // An empty column is what AdmSetServerName later takes as "no password", and so has nothing to
  // encipher again.
  rc = WriteColumn(c, kGlobalKey, GC_SERVERPW,
                   length > 0 ? tbBytesColumn(cipher, static_cast<size_t>(length)) : ColumnVector{}, &record);
  pkWipe(cipher, sizeof cipher);
  if (rc != RC_OK) return done(rc);
  record->changed[S_SERVERPW] = 1;
  // Copies the whole buffer with its zeros, not just the text, so nothing remains of a longer
  // password that an earlier command set in the same transaction.
  std::memcpy(record->serverPassword, clear, sizeof clear);
  record->serverPasswordLength = length;
  outTextf(c->outputStream, 2131);
  WarnStorageAgents(c, 2130, name);
  return done(RC_OK);
}

// SETDIAG CONMSGTIME ON|OFF: the console's lines carry a time stamp or not.
// No transaction state: the option changes at once, like SETOPT's.
int AdmSetConMsgTime(admCmdDesc* c) {
  int16_t on = 0;
  // The two words have different minimums here: "ON" is matched from two letters and "OFF" from
  // three, so "OF" is refused.
  int rc = TakeTwoWords(c, "ON", 2, "OFF", 3, 2044, &on);
  if (rc != RC_OK) return rc;
  SetConsoleTSOption(on);
  return RC_OK;
}

// SET LOGMODE NORMAL|ROLLFORWARD. The mode is the backup component's, not
// a global attribute: nothing waits for the commit.
int AdmSetLogMode(admCmdDesc* c) {
  // Asks for storage authority, not for the system authority that the other SET commands require.
  int rc = AuthorityResult(c, admAuthStorage(c->transaction, c->adminName, nullptr));
  char* value = nullptr;
  if (rc == RC_OK) rc = TakeValue(c, false, &value);
  if (rc != RC_OK) return rc;
  StrUpper(value);
  int mode = 0;
  if (Abbrev(value, "NORMAL", 1)) mode = 1;
  else if (Abbrev(value, "ROLLFORWARD", 1)) mode = 2;
  else return InvalidArgument(c, value);
  const char* modeName = mode == 1 ? "NORMAL" : "ROLLFORWARD";
  // Both states are read before the mode changes, because the messages after the change must
  // describe what held before it.
  const bool trigger = icIsTriggerDefined() != 0;
  const bool pointInTime = icIsRollForwardPossible() != 0;
  // Asks only when the mode would really change and a trigger or a possible roll-forward is
  // affected. RC_PROMPTED leaves the mode as it was; a call with `prompt` clear goes straight on.
  if (c->prompt && mode != icGetLogMode() && (trigger || pointInTime)) {
    if (trigger) outPromptf(c->outputStream, icIsTriggerEnabled() ? 2291 : 2292);
    if (pointInTime) outPromptf(c->outputStream, 2290);
    return RC_PROMPTED;
  }
  rc = icSetLogMode(mode);
  if (rc == 11) {
    outTextf(c->outputStream, 2433, c->commandName);
    return RC_NOTAVAILABLE;
  }
  if (rc != 0) {
    OUT_DIAG("Unexpected Rc=%d setting log mode.~", rc);
    return RC_ERROR;
  }
  if (trigger) outTextf(c->outputStream, mode == 2 ? 2295 : 2296, modeName);
  else outTextf(c->outputStream, 2294, modeName);
  if (pointInTime && mode == 1) outTextf(c->outputStream, 2293);
  return RC_OK;
}

// SET PASSEXP days [NODE=list] [ADMIN=list].
int AdmSetPasswordExp(admCmdDesc* c) {
  int rc = RequireSystem(c);
  if (rc != RC_OK) return rc;
  // Keywords are not counted as positional, so 3 means the two command words and the days. Two
  // keywords more make 5 tokens, the most that is accepted.
  if (c->positionalCount < 3) return MissingArgument(c);
  if (c->positionalCount > 3) return ExtraArgument(c, c->tokens[3]);
  if (c->tokenCount > 5) return ExtraArgument(c, c->tokens[5]);
  const char* text = c->tokens[2];
  int32_t days = 0;
  // Zero passes here because it is allowed for named nodes and administrators; without a list it
  // is refused further down.
  if (!SmallNumber(text, 4, 0, 9999, &days)) {
    outTextf(c->outputStream, 2141, c->commandName, text);
    return RC_SYNTAX;
  }
  std::string nodes, admins;
  bool lists = false;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    char* key = StrUpper(c->tokens[i]);
    char* value = c->values[i];
    if (value == nullptr) return InvalidArgument(c, key);
    bool node = Abbrev(key, "NODE", 1), admin = Abbrev(key, "ADMIN", 1);
    if (!node && !admin) return InvalidArgument(c, key);
    StrUpper(value);
    std::string list = value;
    // Splits at the commas. "A,NONE,B" adds "A,B," to the list, while "A,,B" is refused for its
    // empty item. If NONE is all that was given, `lists` stays false and the server-wide value is
    // set.
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (item != "NONE") {
        bool valid = !item.empty() && item.size() <= ADM_NODE_NAME_MAX && IsAlphaNumericStr(item.c_str());
        if (!valid) {
          outTextf(c->outputStream, node ? 2143 : 2154, c->commandName, item.c_str());
          return RC_SYNTAX;
        }
        (node ? nodes : admins) += item + ",";
        lists = true;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!lists) {
    if (days < 1) {
      outTextf(c->outputStream, 2141, c->commandName, text);
      return RC_SYNTAX;
    }
    rc = SetNumber(c, kGlobalKey, GC_PASSEXP, S_PASSEXP, static_cast<int16_t>(days));
    if (rc == RC_OK) outTextf(c->outputStream, 2092, static_cast<int>(days));
    return rc;
  }
  TableHandle* ext = nullptr;
  TableHandle* table = nullptr;
  rc = tbOpen(c->transaction, "Extended.Attrs", &ext);
  if (rc != TB_OK) {
    outTextf(c->outputStream, 101, __FILE__, __LINE__, rc, "Extended.Attrs");
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_ERROR;
  }
  // One object's row of "Extended.Attrs" replaced by the days.
  auto replace = [&](int kind, const char* name) {
    // Deletes the old row, if there is one, and inserts a new one, so an object has the same
    // single row whether it had a value before or not.
    ColumnVector row[ADM_EXT_ATTR_COLUMNS] = {};
    row[0] = tbInt32Column(kind);
    row[1] = tbStringColumn(name);
    char buffer[TB_ROW_BUFFER_SIZE];
    int del = tbDelete(ext, row, buffer, sizeof buffer);
    if (del != TB_OK && del != TB_NOT_FOUND) {
      outTextf(c->outputStream, 104, __FILE__, __LINE__, del, "Extended.Attrs");
      return RC_ERROR;
    }
    // The columns are set up afresh, so nothing of the deleted row is carried into the new one.
    for (int i = 2; i < ADM_EXT_ATTR_COLUMNS; ++i) row[i] = ColumnVector{};
    row[0] = tbInt32Column(kind);
    row[1] = tbStringColumn(name);
    row[2] = tbInt32Column(days);
    int ins = tbInsert(ext, row);
    if (ins != TB_OK) {
      outTextf(c->outputStream, 102, __FILE__, __LINE__, ins, "Extended.Attrs");
      return RC_ERROR;
    }
    return RC_OK;
  };
  // Relies on the comma that closes every item: "A,B," gives A, then B, and ends at the size, 4.
  // Without the last comma find would return npos, and npos + 1 is 0, which would start the list
  // over. An empty list calls nothing.
  auto each = [](const std::string& list, auto&& body) {
    size_t start = 0;
    while (start < list.size()) {
      size_t comma = list.find(',', start);
      int r = body(list.substr(start, comma - start));
      if (r != RC_OK) return r;
      start = comma + 1;
    }
    return static_cast<int>(RC_OK);
  };
  rc = each(nodes, [&](const std::string& node) {
    if (AdmLockNode(c->transaction, node.c_str(), xLock) != 0) {
      outTextf(c->outputStream, 2033, c->commandName);
      return static_cast<int>(RC_NOLOCK);
    }
    int32_t id = 0;
    // An unknown node is reported but does not end the command; RC_OK lets the remaining names be
    // handled.
    if (admGetNodeIdForNodeName(c->transaction, node.c_str(), &id) != 0) {
      outTextf(c->outputStream, 2146, c->commandName, node.c_str());
      return static_cast<int>(RC_OK);
    }
    int r = replace(ADM_EXT_NODE_PASSEXP, node.c_str());
    if (r == RC_OK) outTextf(c->outputStream, 2199, node.c_str(), static_cast<int>(days));
    return r;
  });
  if (rc != RC_OK) return rc;
  rc = each(admins, [&](const std::string& admin) {
    int inProfile = 0;
    // Results 5 and 6 are refused like a full log and a full database in WriteColumn; other
    // results let the command go on.
    int cc = ccChangeObject(c->transaction, admin.c_str(), CC_OBJECT_ADMIN, 1, &inProfile);
    if (cc == 5) {
      outTextf(c->outputStream, 2027, c->commandName);
      return static_cast<int>(RC_NOLOG);
    }
    if (cc == 6) {
      outTextf(c->outputStream, 2028, c->commandName);
      return static_cast<int>(RC_NODB);
    }
    if (AdmLockAdmin(c->transaction, admin.c_str(), xLock) != 0) {
      outTextf(c->outputStream, 2033, c->commandName);
      return static_cast<int>(RC_NOLOCK);
    }
    // Opened for the first administrator and kept for the following ones, so a command without
    // administrators never opens this table.
    if (table == nullptr && tbOpen(c->transaction, "Administrators", &table) != TB_OK) {
      outTextf(c->outputStream, 2032, c->commandName);
      return static_cast<int>(RC_ERROR);
    }
    ColumnVector key[ADM_ADMIN_COLUMNS] = {};
    key[0] = tbStringColumn(admin.c_str());
    // Fetched without a buffer, because only the existence of the row matters. An administrator
    // that is not found is reported and passed over, as with nodes.
    if (tbFetch(table, key, nullptr, 0) != TB_OK) {
      outTextf(c->outputStream, 2148, c->commandName, admin.c_str());
      return static_cast<int>(RC_OK);
    }
    int r = replace(ADM_EXT_ADMIN_PASSEXP, admin.c_str());
    if (r == RC_OK) outTextf(c->outputStream, 2299, admin.c_str(), static_cast<int>(days));
    return r;
  });
  return rc;
}
