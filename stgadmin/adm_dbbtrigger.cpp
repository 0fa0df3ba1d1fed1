// The database backup trigger's commands: DEFINE, UPDATE, DELETE and QUERY
// DBBACKUPTRIGGER over the row "DBBACKUP" of the "Triggers" table, the
// hand-over of the settings to the backup's trigger service when the
// command's transaction commits, the start-up registration of the stored
// row, and the view DBBACKUPTRIGGER. See stgadmin/README.md ("Backup
// trigger").
#include <cstring>
#include <new>

#include "command/adm.h"
#include "database/db.h"
#include "dbbackup/ic.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "sql/sql.h"
#include "stgadmin/adm_triggers_int.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"
#include "table/tb.h"

using namespace stg;

namespace {

// Key of the one row these commands work on. Insert and delete pass it to the shared trigger
// helpers, while the two direct fetches put it in column 0 themselves.
constexpr const char* kRow = "DBBACKUP";
constexpr int kColumns = kTriggerColumns;
constexpr int kClassMax = 30;

// The member values are the defaults of a DEFINE. UPDATE overwrites them with the stored row
// before it reads the keywords, so there an omitted keyword keeps its stored value. An empty class
// name means that none was given.
struct Settings {
  int32_t logFullPct = 50;
  int32_t numIncremental = 6;
  // No keyword sets this member or the next. They travel from the row to the trigger service and
  // back into the row, so an UPDATE preserves them.
  int32_t reserved3 = 0;
  int32_t reserved4 = 0;
  int32_t minInterval = 0;
  int32_t minLogFreePct = 0;
  char devClass[kClassMax + 1] = {};
  char incrDevClass[kClassMax + 1] = {};
};

int Bad(admCmdDesc* command, const char* word) {
  Say(command, 2020, word);
  return RC_SYNTAX;
}

// The two command words count as positional tokens, so tokens[2] is the first surplus word and is
// the one named in the message.
int TooMany(admCmdDesc* command) {
  if (command->positionalCount <= 2) return RC_OK;
  Say(command, 2023, command->tokens[2]);
  return RC_SYNTAX;
}

// A device class value: the name rules and the catalogue.
int CheckClass(admCmdDesc* command, char* value) {
  // Folds the caller's buffer in place, so the caller stores the same spelling that is checked
  // here.
  Upper(value);
  if (!ValidName(value)) {
    Say(command, 2343, value);
    return RC_SYNTAX;
  }
  if (std::strcmp(value, "DISK") == 0) {
    Say(command, 2360, value);
    return RC_SYNTAX;
  }
  // The lookup runs in a short transaction of its own, apart from the command's.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.\n");
    return RC_ERROR;
  }
  int32_t classId = 0;
  int rc = ssGetClassId(t, value, &classId, 0);
  // The lookup changes nothing, so the transaction is aborted whatever came back, and before the
  // result is examined. None of the returns below can then leave it open.
  tmAbort(t);
  if (rc == 0) return RC_OK;
  if (rc == SS_NOT_FOUND) {
    Say(command, 2351, value);
    return RC_NOTFOUND;
  }
  if (rc == SS_LOCK_REFUSED) {
    Say(command, 2033);
    return RC_NOLOCK;
  }
  OUT_DIAG("Error %d opening device class query.~", rc);
  Say(command, 2032);
  return RC_ERROR;
}

// The keywords into `s`; a keyword not given leaves its setting.
int ParseTriggerCmd(admCmdDesc* command, Settings* s) {
  // Keywords take effect in the order given, so a repeated one overrides the earlier value. An
  // error returns at once with `s` partly changed, and the callers then store nothing from it.
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (value == nullptr) return Bad(command, keyword);
    // `target` is the class being set and `other` its counterpart. If both stay null, the keyword
    // is looked up among the numbers below.
    char* target = nullptr;
    const char* other = nullptr;
    if (Is(keyword, "DEVCLASS", 3)) target = s->devClass, other = s->incrDevClass;
    else if (Is(keyword, "INCRDEVCLASS", 7)) target = s->incrDevClass, other = s->devClass;
    if (target != nullptr) {
      // Folding comes before the comparison with the other class, which is held in upper case.
      // With DEVCLASS=TAPE1 INCRDEVCLASS=tape1 the second value becomes TAPE1, equals the first
      // and needs no second lookup.
      Upper(value);
      // The other class already held was checked when it was given.
      if (other[0] == '\0' || std::strcmp(value, other) != 0) {
        if (int rc = CheckClass(command, value); rc != RC_OK) return rc;
      }
      std::strcpy(target, value);
      continue;
    }
    // `least` stays 0 except for LOGFULLPCT, so NUMINCREMENTAL=0 is within its range of 0 to 32
    // while LOGFULLPCT=0 is below its range of 1 to 99.
    int32_t* number = nullptr;
    int32_t least = 0, most = 0;
    if (Is(keyword, "LOGFULLPCT", 4)) number = &s->logFullPct, least = 1, most = 99;
    else if (Is(keyword, "NUMINCREMENTAL", 6)) number = &s->numIncremental, most = 32;
    else if (Is(keyword, "MININTERVAL", 6)) number = &s->minInterval, most = 9999;
    else if (Is(keyword, "MINLOGFREEPCT", 10)) number = &s->minLogFreePct, most = 99;
    else return Bad(command, keyword);
    if (!TriggerNumber(Upper(value), least, most, number)) return Bad(command, value);
  }
  return RC_OK;
}

// The column positions must agree with FromRow, which reads the same eight back. Column 0 and
// those after 8 are not filled here; the key goes to TriggerInsert as an argument.
int DefineTrigger(admCmdDesc* command, const Settings& s) {
  ColumnVector row[kColumns]{};
  row[1] = tbInt32Column(s.logFullPct);
  row[2] = tbInt32Column(s.numIncremental);
  row[3] = tbInt32Column(s.reserved3);
  row[4] = tbInt32Column(s.reserved4);
  row[5] = tbInt32Column(s.minInterval);
  row[6] = tbInt32Column(s.minLogFreePct);
  row[7] = tbStringColumn(s.devClass);
  row[8] = tbStringColumn(s.incrDevClass);
  return TriggerInsert(command, kRow, row, 2370);
}

// The inverse of DefineTrigger. Every member is overwritten, so no default of Settings survives
// the call. The text columns are bounded by the size of the arrays.
void FromRow(const ColumnVector* row, Settings* s) {
  s->logFullPct = tbIntColumn(row[1], 0);
  s->numIncremental = tbIntColumn(row[2], 0);
  s->reserved3 = tbIntColumn(row[3], 0);
  s->reserved4 = tbIntColumn(row[4], 0);
  s->minInterval = tbIntColumn(row[5], 0);
  s->minLogFreePct = tbIntColumn(row[6], 0);
  tbTextColumn(row[7], s->devClass, sizeof s->devClass);
  tbTextColumn(row[8], s->incrDevClass, sizeof s->incrDevClass);
}

// Besides deleting, this hands back what the row held, which UPDATE needs as the base for its
// keywords. On failure `s` is left as it was.
int DeleteTrigger(admCmdDesc* command, Settings* s) {
  ColumnVector row[kColumns]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = TriggerDelete(command, kRow, row, buffer, sizeof buffer, 2371);
  if (rc == RC_OK) FromRow(row, s);
  return rc;
}

// Both the commit hand-over and the start-up registration go through here, so the service gets the
// settings in one form. The two minimum values come last in the call, unlike their place in the
// row.
int Register(const Settings& s) {
  return icRegisterTrigger(s.logFullPct, s.numIncremental, s.reserved3, s.reserved4, s.devClass,
                           static_cast<int>(std::strlen(s.devClass)), s.incrDevClass,
                           static_cast<int>(std::strlen(s.incrDevClass)), "", 0, "", 0, s.minInterval,
                           s.minLogFreePct);
}

// What the trigger service is told once the transaction commits.
struct TriggerChange {
  int remove;  // 1: forget the trigger
  Settings settings;
};

// Runs at the end of the transaction and owns `data`, which it frees after a commit and after a
// rollback alike. By then the row is committed, so a refused registration can no longer fail the
// command and goes to the diagnostics instead.
void ApplyTriggerChange(void* data, int committed) {
  auto* change = static_cast<TriggerChange*>(data);
  if (committed != 0) {
    if (change->remove != 0) {
      icRemoveTrigger();
    } else if (int rc = Register(change->settings); rc != 0) {
      OUT_DIAG("Error %d registering trigger.~", rc);
    }
  }
  delete change;
}

// The settings are copied to the heap because the command's own are locals, gone by the time the
// transaction ends. Once admCallAtEnd accepts the record, ApplyTriggerChange frees it; until then
// it is freed here, and deleting a null pointer does nothing.
int AtCommit(admCmdDesc* command, int remove, const Settings& s) {
  auto* change = new (std::nothrow) TriggerChange{remove, s};
  if (change == nullptr || admCallAtEnd(command->transaction, ApplyTriggerChange, change) != 0) {
    delete change;
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  return RC_OK;
}

// In force once registered: the log runs in roll-forward mode.
bool InForce() { return icGetLogMode() != 1; }

}  // namespace

int AdmDefineDbBackupTrigger(admCmdDesc* command) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  if (int rc = TooMany(command); rc != RC_OK) return rc;
  Settings s;
  if (int rc = ParseTriggerCmd(command, &s); rc != RC_OK) return rc;
  // DEVCLASS is the one setting without a usable default.
  if (s.devClass[0] == '\0') {
    Say(command, 2355, "DEVCLASS");
    return RC_SYNTAX;
  }
  // The fallback is written to the row as a value of its own, not as a link. After DEFINE with
  // DEVCLASS=A the row holds A and A; a later UPDATE with DEVCLASS=B gives B for full backups and
  // leaves A for incremental ones.
  if (s.incrDevClass[0] == '\0') std::strcpy(s.incrDevClass, s.devClass);
  if (int rc = DefineTrigger(command, s); rc != RC_OK) return rc;
  // Queued after the insert has succeeded, so a refused row never reaches the trigger service.
  if (int rc = AtCommit(command, 0, s); rc != RC_OK) return rc;
  // The service has not been told yet; the message is chosen by the log mode at this moment.
  outTextf(command->outputStream, InForce() ? 2282 : 2283);
  return RC_OK;
}

int AdmUpdateDbBackupTrigger(admCmdDesc* command) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  if (int rc = TooMany(command); rc != RC_OK) return rc;
  // Tested before the row is touched, since an UPDATE without keywords would only rewrite it.
  if (command->firstKeyword >= command->tokenCount) {
    Say(command, 2031);
    return RC_SYNTAX;
  }
  Settings s;
  // An update is a delete followed by an insert. The delete comes before parsing because the
  // stored values are the base the keywords change. A bad keyword is thus found after the delete,
  // so a failing return from here on must not be committed.
  if (int rc = DeleteTrigger(command, &s); rc != RC_OK) return rc;
  if (int rc = ParseTriggerCmd(command, &s); rc != RC_OK) return rc;
  if (s.incrDevClass[0] == '\0') std::strcpy(s.incrDevClass, s.devClass);
  if (int rc = DefineTrigger(command, s); rc != RC_OK) return rc;
  if (int rc = AtCommit(command, 0, s); rc != RC_OK) return rc;
  outTextf(command->outputStream, InForce() ? 2284 : 2285);
  return RC_OK;
}

int AdmDeleteDbBackupTrigger(admCmdDesc* command) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  if (int rc = TooMany(command); rc != RC_OK) return rc;
  if (command->firstKeyword < command->tokenCount) return Bad(command, Upper(command->tokens[command->firstKeyword]));
  // Returning 1 asks for confirmation. It comes after the syntax checks, so a malformed command is
  // refused without a prompt, and before anything is deleted.
  if (command->prompt != 0) return 1;
  Settings s;
  if (int rc = DeleteTrigger(command, &s); rc != RC_OK) return rc;
  // With `remove` set, the settings in the record are carried along but not used.
  if (int rc = AtCommit(command, 1, s); rc != RC_OK) return rc;
  outTextf(command->outputStream, 2286);
  return RC_OK;
}

int AdmQueryDbBackupTrigger(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  if (int rc = TooMany(command); rc != RC_OK) return rc;
  int detailed = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (!Is(keyword, "FORMAT", 1) || value == nullptr) return Bad(command, keyword);
    Upper(value);
    if (Is(value, "STANDARD", 1)) detailed = 0;
    else if (Is(value, "DETAILED", 1) || Is(value, "GUI", 1)) detailed = 1;
    else return Bad(command, value);
  }
  TableHandle* h = nullptr;
  if (int rc = TriggerOpen(command, sLock, &h); rc != RC_OK) return rc;
  ColumnVector row[kColumns]{};
  // The fetch takes its key from column 0 and fills in the other columns.
  row[0] = tbStringColumn(kRow);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    Say(command, 2371);
    return RC_NOTFOUND;
  }
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kTriggersTable);
    Say(command, 2032);
    return RC_ERROR;
  }
  Settings s;
  FromRow(row, &s);
  char admin[ADM_CMD_NAME_SIZE];
  tbTextColumn(row[14], admin, sizeof admin);
  // The count must match the headings that follow: six in each format, plus the administrator and
  // the time of the change when detailed. The cells are written in the same order.
  outBeginTable(out, detailed != 0 ? 8 : 6);
  outTabColumn(out, 10, 0, 24961);
  outTabColumn(out, 10, 0, 24962);
  outTabColumn(out, 5, 1, 24960);
  outTabColumn(out, 5, 1, 24963);
  outTabColumn(out, 5, 1, 24968);
  outTabColumn(out, 5, 1, 24969);
  if (detailed != 0) {
    outTabColumn(out, 30, 1, 23187);
    outTabColumn(out, 30, 1, 23188);
  }
  outTabString(out, 973, s.devClass, static_cast<int>(std::strlen(s.devClass)));
  outTabString(out, 920, s.incrDevClass, static_cast<int>(std::strlen(s.incrDevClass)));
  outTabInt(out, 921, s.logFullPct);
  outTabInt(out, 922, s.numIncremental);
  // A row written before the interval settings existed shows them empty.
  if (row[5].type == TB_COL_INT32) outTabInt(out, 927, s.minInterval);
  else outTabString(out, 927, "", 0);
  // The type is tested on the row itself because FromRow leaves a plain number in Settings whether
  // or not the column held one.
  if (row[6].type == TB_COL_INT32) outTabInt(out, 928, s.minLogFreePct);
  else outTabString(out, 928, "", 0);
  if (detailed != 0) {
    outTabString(out, 422, admin, static_cast<int>(std::strlen(admin)));
    // The date is decoded only from a string of exactly the packed length. Years count from 1900,
    // so 99 prints as 1999, and year 0 stands for no date and prints blank.
    PackedDate d = row[13].type == TB_COL_STRING && row[13].value == PACKED_DATE_LENGTH
                       ? DateFromBytes(static_cast<const unsigned char*>(row[13].pointer))
                       : DATE_NONE;
    if (d.year == 0) outTabString(out, 423, "", 0);
    else outTabDateTime(out, 423, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
  }
  outEndTable(out);
  return RC_OK;
}

// Returns 1 when the service took the settings, 0 when no row could be fetched or the service
// refused it, and -1 when the transaction or the table could not be opened. There is no command at
// start-up, hence the transaction of its own.
int AdmRegisterStoredDbBackupTrigger() {
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != TM_OK || transaction == nullptr) return -1;
  TableHandle* h = nullptr;
  if (tbOpen(transaction, kTriggersTable, &h) != 0) {
    tmAbort(transaction);
    return -1;
  }
  ColumnVector row[kColumns]{};
  row[0] = tbStringColumn(kRow);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int registered = 0;
  if (tbFetch(h, row, buffer, sizeof buffer) == 0) {
    Settings s;
    FromRow(row, &s);
    if (int rc = Register(s); rc != 0) OUT_DIAG("Error %d registering trigger.~", rc);
    else registered = 1;
  }
  tmEnd(transaction);
  return registered;
}

// ---------------------------------------------------------------------------
// The DBBACKUPTRIGGER view
// ---------------------------------------------------------------------------

const SqlColumnDesc AdmDBBACKUPTRIGGER_ColumnVect[ADM_DBBACKUPTRIGGER_DEGREE] = {
    {"DEVCLASS", SQL_TYPE_VARCHAR, 31, 0, 1, 24961},    {"INCRDEVCLASS", SQL_TYPE_VARCHAR, 31, 0, 1, 24962},
    {"LOGFULLPCT", SQL_TYPE_SMALLINT, 0, 0, 0, 24960},  {"NUMICREMENTAL", SQL_TYPE_SMALLINT, 0, 0, 0, 24963},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23188},   {"CHG_ADMIN", SQL_TYPE_VARCHAR, 64, 0, 1, 23187},
    {"MININTERVAL", SQL_TYPE_SMALLINT, 0, 0, 0, 24968}, {"MINLOGFREE", SQL_TYPE_SMALLINT, 0, 0, 0, 24969},
};

int AdmDBBACKUPTRIGGER_Open(void*, void* context, void** cursor) {
  return TriggerViewOpen(kRow, "DBBACKUPTRIGGER", context, cursor);
}

int AdmDBBACKUPTRIGGER_Reset(void* cursor, void*, SqlValue**, int, int) {
  return TriggerViewReset(kRow, "DBBACKUPTRIGGER", cursor);
}

// The indexes into `v` follow the view's column table above. Positions 4 and 5, the time and the
// administrator, go to the shared fetch; the rest are filled here from the settings.
int AdmDBBACKUPTRIGGER_Fetch(void* cursor, void*, SqlValue** v) {
  ColumnVector row[kColumns]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (int rc = TriggerViewFetch("DBBACKUPTRIGGER", cursor, row, buffer, sizeof buffer, v[4], v[5]); rc != 0) return rc;
  Settings s;
  FromRow(row, &s);
  SqlText(v[0], s.devClass);
  SqlText(v[1], s.incrDevClass);
  // A null entry is skipped. The narrowing loses nothing for values set by keyword, the largest of
  // which is 9999.
  if (v[2] != nullptr) v[2]->vector->SetSmallInt(v[2], static_cast<int16_t>(s.logFullPct));
  if (v[3] != nullptr) v[3]->vector->SetSmallInt(v[3], static_cast<int16_t>(s.numIncremental));
  if (v[6] != nullptr) v[6]->vector->SetSmallInt(v[6], static_cast<int16_t>(s.minInterval));
  if (v[7] != nullptr) v[7]->vector->SetSmallInt(v[7], static_cast<int16_t>(s.minLogFreePct));
  return 0;
}

void AdmDBBACKUPTRIGGER_Close(void* cursor, void*) { TriggerViewClose(cursor); }
