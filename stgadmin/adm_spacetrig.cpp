// The space triggers of the database and the recovery log: DEFINE, UPDATE,
// DELETE and QUERY SPACETRIGGER over the rows "DBSPACE" and "LOGSPACE" of
// the "Triggers" table, the hand-over of the settings to the engine's
// space-trigger service when the command's transaction commits, the
// start-up registration of the stored rows, and the views DBSPACETRIGGER
// and LOGSPACETRIGGER. See stgadmin/README.md ("Space triggers").
#include <cstring>
#include <new>
#include <string>

#include "contract/adm.h"
#include "database/db.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "sql/sql.h"
#include "stgadmin/adm_triggers_int.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "table/tb.h"

using namespace stg;

namespace {

constexpr int kColumns = kTriggerColumns;
constexpr int kPrefixMax = 250;

struct Settings {
  int32_t fullPct = 80;
  int32_t expansionPct = 20;
  int32_t maxSize = 0;
  char prefix[kPrefixMax + 1] = {};
};

const char* RowName(int type) { return type == 1 ? "DBSPACE" : "LOGSPACE"; }

// Syntax messages go to the console when the command has no stream.
void Tell(admCmdDesc* command, int number) { outTextMsgf(command->outputStream, number, command->commandName); }
void Tell(admCmdDesc* command, int number, const char* insert) {
  outTextMsgf(command->outputStream, number, command->commandName, insert != nullptr ? insert : "");
}
int Bad(admCmdDesc* command, const char* word) {
  Tell(command, 2020, word);
  return RC_SYNTAX;
}

// The type word: 1 DB, 2 LOG, or a code after its message.
int ParseTriggerCmdType(admCmdDesc* command, int* type) {
  if (command->tokenCount > 2 && command->values[2] != nullptr) return Bad(command, command->tokens[2]);
  if (command->positionalCount < 3) {
    Tell(command, 2022);
    return RC_SYNTAX;
  }
  if (command->positionalCount > 3) {
    Tell(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  char* word = Upper(command->tokens[2]);
  if (Is(word, "DB", 2) && std::strlen(word) == 2) *type = 1;
  else if (Is(word, "LOG", 3)) *type = 2;
  else return Bad(command, word);
  return RC_OK;
}

// The keywords into `s`; a keyword not given leaves its setting.
int ParseTriggerCmd(admCmdDesc* command, int type, Settings* s) {
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (value == nullptr) return Bad(command, keyword);
    if (Is(keyword, "EXPANSIONPREFIX", 3)) {
      if (std::strlen(value) > static_cast<size_t>(kPrefixMax)) return Bad(command, value);
      std::strcpy(s->prefix, value);
      continue;
    }
    int32_t* target = nullptr;
    int32_t most = 0;
    if (Is(keyword, "MAXIMUMSIZE", 3)) target = &s->maxSize, most = type == 1 ? 530000 : 13000;
    else if (Is(keyword, "FULLPCT", 1)) target = &s->fullPct, most = 99;
    else if (Is(keyword, "SPACEEXPANSION", 5)) target = &s->expansionPct, most = 200;
    else return Bad(command, keyword);
    if (!TriggerNumber(Upper(value), 0, most, target)) return Bad(command, value);
  }
  return RC_OK;
}

int DefineTrigger(admCmdDesc* command, int type, const Settings& s) {
  ColumnVector row[kColumns]{};
  row[1] = tbInt32Column(s.fullPct);
  row[2] = tbInt32Column(s.expansionPct);
  row[3] = tbInt32Column(s.maxSize);
  row[7] = tbStringColumn(s.prefix);
  return TriggerInsert(command, RowName(type), row, type == 1 ? 2372 : 2374);
}

int DeleteTrigger(admCmdDesc* command, int type, Settings* s) {
  ColumnVector row[kColumns]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = TriggerDelete(command, RowName(type), row, buffer, sizeof buffer, type == 1 ? 2373 : 2375);
  if (rc != RC_OK) return rc;
  s->fullPct = tbIntColumn(row[1], 0);
  s->expansionPct = tbIntColumn(row[2], 0);
  s->maxSize = tbIntColumn(row[3], 0);
  tbTextColumn(row[7], s->prefix, sizeof s->prefix);
  return RC_OK;
}

// What the space-trigger service is told once the transaction commits.
struct TriggerChange {
  int type;
  int remove;  // 1: forget the trigger
  Settings settings;

  void Apply() const {
    if (remove != 0) {
      spcRemoveTrigger(type);
      return;
    }
    const Settings& s = settings;
    int rc = spcRegisterTrigger(type, s.fullPct, s.expansionPct, s.prefix, static_cast<int>(std::strlen(s.prefix)),
                                s.maxSize);
    if (rc != 0) OUT_DIAG("Error %d registering trigger.~", rc);
  }
};

// RegisterTrigger and RemoveTrigger: the change waits for the commit.
int AtCommit(admCmdDesc* command, int type, int remove, const Settings& s) {
  auto* change = new (std::nothrow) TriggerChange{type, remove, s};
  int rc = TriggerAtEnd(command, ApplyAtCommit<TriggerChange>, change);
  if (rc != RC_OK) delete change;
  return rc;
}

int Enabled(const Settings& s) { return s.fullPct > 0 && s.expansionPct > 0 ? 1 : 0; }

}  // namespace

int AdmDefineSpaceTrigger(admCmdDesc* command) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  Settings s;
  int type = 0;
  if (int rc = ParseTriggerCmdType(command, &type); rc != RC_OK) return rc;
  if (int rc = ParseTriggerCmd(command, type, &s); rc != RC_OK) return rc;
  if (int rc = DefineTrigger(command, type, s); rc != RC_OK) return rc;
  if (int rc = AtCommit(command, type, 0, s); rc != RC_OK) return rc;
  outTextf(command->outputStream, type == 1 ? (Enabled(s) ? 2274 : 2275) : (Enabled(s) ? 2279 : 2376));
  return RC_OK;
}

int AdmUpdateSpaceTrigger(admCmdDesc* command) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  Settings s;
  int type = 0;
  if (int rc = ParseTriggerCmdType(command, &type); rc != RC_OK) return rc;
  // The keywords are checked before anything changes, then applied to the
  // stored settings.
  Settings probe;
  if (int rc = ParseTriggerCmd(command, type, &probe); rc != RC_OK) return rc;
  if (int rc = DeleteTrigger(command, type, &s); rc != RC_OK) return rc;
  ParseTriggerCmd(command, type, &s);
  if (int rc = DefineTrigger(command, type, s); rc != RC_OK) return rc;
  if (int rc = AtCommit(command, type, 0, s); rc != RC_OK) return rc;
  outTextf(command->outputStream, type == 1 ? (Enabled(s) ? 2276 : 2277) : (Enabled(s) ? 2377 : 2378));
  return RC_OK;
}

int AdmDeleteSpaceTrigger(admCmdDesc* command) {
  if (int rc = Authority(command, AuthStorage(command, nullptr)); rc != RC_OK) return rc;
  if (command->positionalCount > 3) {
    Tell(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  if (command->positionalCount == 3 && command->firstKeyword < command->tokenCount)
    return Bad(command, Upper(command->tokens[command->firstKeyword]));
  int type = 0;
  if (int rc = ParseTriggerCmdType(command, &type); rc != RC_OK) return rc;
  if (command->prompt != 0) return 1;
  Settings s;
  if (int rc = DeleteTrigger(command, type, &s); rc != RC_OK) return rc;
  if (int rc = AtCommit(command, type, 1, s); rc != RC_OK) return rc;
  outTextf(command->outputStream, type == 1 ? 2278 : 2379);
  return RC_OK;
}

int AdmQuerySpaceTrigger(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  int type = 0;
  if (int rc = ParseTriggerCmdType(command, &type); rc != RC_OK) return rc;
  int detailed = 0;
  if (int rc = TriggerQueryFormat(command, &detailed); rc != RC_OK) return rc;
  ColumnVector row[kColumns]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = TriggerQueryRow(command, RowName(type), row, buffer, sizeof buffer, type == 1 ? 2373 : 2375, 101);
  if (rc != RC_OK) return rc;
  char prefix[kPrefixMax + 1];
  tbTextColumn(row[7], prefix, sizeof prefix);
  outBeginTable(out, detailed != 0 ? 6 : 4);
  outTabColumn(out, 5, 1, type == 1 ? 24933 : 24937);
  outTabColumn(out, 5, 1, type == 1 ? 24934 : 24938);
  outTabColumn(out, 10, 0, type == 1 ? 24935 : 24939);
  outTabColumn(out, 5, 1, type == 1 ? 24936 : 24027);
  TriggerChangeHeadings(out, detailed);
  outTabInt(out, 930, tbIntColumn(row[1], 0));
  outTabInt(out, 931, tbIntColumn(row[2], 0));
  outTabString(out, 932, prefix, static_cast<int>(std::strlen(prefix)));
  outTabInt(out, 933, tbIntColumn(row[3], 0));
  return TriggerQueryEnd(out, row, detailed);
}

int AdmRegisterStoredSpaceTriggers() {
  return TriggerRegisterStored([](TableHandle* h) {
    int registered = 0;
    for (int type = 1; type <= 2; ++type) {
      ColumnVector row[kColumns]{};
      row[0] = tbStringColumn(RowName(type));
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) continue;
      char prefix[kPrefixMax + 1];
      tbTextColumn(row[7], prefix, sizeof prefix);
      int rc = spcRegisterTrigger(type, tbIntColumn(row[1], 0), tbIntColumn(row[2], 0), prefix,
                                  static_cast<int>(std::strlen(prefix)), tbIntColumn(row[3], 0));
      if (rc != 0) OUT_DIAG("Error %d registering trigger.~", rc);
      else ++registered;
    }
    return registered;
  });
}

// ---------------------------------------------------------------------------
// The DBSPACETRIGGER and LOGSPACETRIGGER views
// ---------------------------------------------------------------------------

const SqlColumnDesc AdmDBSPACETRIGGER_ColumnVect[ADM_SPACETRIGGER_DEGREE] = {
    {"FULLPCT", SQL_TYPE_SMALLINT, 0, 0, 0, 24933},         {"EXPANSIONPCT", SQL_TYPE_SMALLINT, 0, 0, 0, 24934},
    {"EXPANSION_PREFIX", SQL_TYPE_VARCHAR, 250, 0, 1, 24935}, {"MAXIMUM_DB_SIZE", SQL_TYPE_INTEGER, 0, 0, 0, 24936},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23188},       {"CHG_ADMIN", SQL_TYPE_VARCHAR, 64, 0, 1, 23187},
};
const SqlColumnDesc AdmLOGSPACETRIGGER_ColumnVect[ADM_SPACETRIGGER_DEGREE] = {
    {"FULLPCT", SQL_TYPE_SMALLINT, 0, 0, 0, 24937},          {"EXPANSIONPCT", SQL_TYPE_SMALLINT, 0, 0, 0, 24938},
    {"EXPANSION_PREFIX", SQL_TYPE_VARCHAR, 250, 0, 1, 24939}, {"MAXIMUM_LOG_SIZE", SQL_TYPE_INTEGER, 0, 0, 0, 24027},
    {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23188},        {"CHG_ADMIN", SQL_TYPE_VARCHAR, 64, 0, 1, 23187},
};

namespace {

const char* ViewName(int type) { return type == 1 ? "DBSPACETRIGGER" : "LOGSPACETRIGGER"; }

int OpenView(int type, void* context, void** cursor) {
  return TriggerViewOpen(RowName(type), ViewName(type), context, cursor);
}

int ResetView(int type, void* cursor) { return TriggerViewReset(RowName(type), ViewName(type), cursor); }

int FetchView(int type, void* cursor, SqlValue** v) {
  ColumnVector row[kColumns]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (int rc = TriggerViewFetch(ViewName(type), cursor, row, buffer, sizeof buffer, v[4], v[5]); rc != 0) return rc;
  if (v[0] != nullptr) v[0]->vector->SetSmallInt(v[0], static_cast<int16_t>(tbIntColumn(row[1], 0)));
  if (v[1] != nullptr) v[1]->vector->SetSmallInt(v[1], static_cast<int16_t>(tbIntColumn(row[2], 0)));
  char text[kPrefixMax + 1];
  tbTextColumn(row[7], text, sizeof text);
  SqlText(v[2], text);
  if (v[3] != nullptr) v[3]->vector->SetInteger(v[3], tbIntColumn(row[3], 0));
  return 0;
}

void CloseView(void* cursor) { TriggerViewClose(cursor); }

}  // namespace

int AdmDBSPACETRIGGER_Open(void*, void* context, void** cursor) { return OpenView(1, context, cursor); }
int AdmDBSPACETRIGGER_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetView(1, cursor); }
int AdmDBSPACETRIGGER_Fetch(void* cursor, void*, SqlValue** v) { return FetchView(1, cursor, v); }
void AdmDBSPACETRIGGER_Close(void* cursor, void*) { CloseView(cursor); }
int AdmLOGSPACETRIGGER_Open(void*, void* context, void** cursor) { return OpenView(2, context, cursor); }
int AdmLOGSPACETRIGGER_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetView(2, cursor); }
int AdmLOGSPACETRIGGER_Fetch(void* cursor, void*, SqlValue** v) { return FetchView(2, cursor, v); }
void AdmLOGSPACETRIGGER_Close(void* cursor, void*) { CloseView(cursor); }
