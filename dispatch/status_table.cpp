// The STATUS table of SQL: one row of the server's settings and state, read
// from the administration globals and the services that own each value.
#include <cstring>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "contract/el.h"
#include "dbbackup/ic.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "contract/sm.h"
#include "sql/sql.h"
#include "contract/admstart.h"

namespace {

constexpr int kOpenClosed = 4;   // enumerated type OPENCLOSED
constexpr int kLoggingMode = 5;  // enumerated type LOGGINGMODE
// Bounds the receiver loop in AdmSTATUS_Fetch. Eleven flags take two bytes there, and that
// two-byte array has room for sixteen, so a count above 16 needs a larger array as well.
constexpr int kActiveReceiverCount = 11;

// State of one scan. The table has a single row, so delivered is 0 while the row is still due and
// 1 once it has been handed out.
struct Cursor {
  int32_t delivered;
};

// Like the other setters here, this skips a null value pointer, so a caller may leave out columns
// by passing null entries in the row.
void Text(SqlValue* v, const char* text) {
  if (v != nullptr) v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}
// Formats a numbered message and uses its text as the column value. Trailing newlines and blanks
// are cut, so "ON \n" of length 4 is stored as "ON" of length 2. A negative result from the
// formatter counts as length 0 and gives an empty string, not NULL.
void Message(SqlValue* v, int number) {
  if (v == nullptr) return;
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, number);
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  text[n] = '\0';
  Text(v, text);
}
void Integer(SqlValue* v, int32_t number) {
  if (v != nullptr) v->vector->SetInteger(v, number);
}
// Treats -1 as "no value" and stores NULL. A column where -1 is a real setting must go through
// Integer instead.
void OptionalInteger(SqlValue* v, int32_t number) {
  if (v == nullptr) return;
  if (number == -1) v->vector->SetNull(v);
  else v->vector->SetInteger(v, number);
}
void OnOff(SqlValue* v, bool on) { Text(v, on ? "ON" : "OFF"); }
void Date(SqlValue* v, const PackedDate& date) {
  if (v == nullptr) return;
  if (date.year == DATE_NONE_YEAR) v->vector->SetNull(v);
  else sqlValue_SetTimestamp(v, dt2sql(&date));
}
void Null(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}

}  // namespace

// The order is a contract with AdmSTATUS_Fetch, which fills row[0] to row[37] by position: a
// column inserted here shifts each later index there. The columns that Fetch can set to NULL carry
// 1 in the fifth value.
const SqlColumnDesc AdmSTATUS_ColumnVect[ADM_STATUS_DEGREE] = {
    {"SERVER_NAME", SQL_TYPE_CHAR, 30, 0, 0, 0},        {"SERVER_HLA", SQL_TYPE_CHAR, 64, 0, 0, 0},
    {"SERVER_LLA", SQL_TYPE_CHAR, 32, 0, 0, 0},         {"SERVER_URL", SQL_TYPE_CHAR, 200, 0, 0, 0},
    {"SERVER_PASSSET", SQL_TYPE_CHAR, 10, 0, 0, 0},     {"INSTALL_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 0},
    {"RESTART_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 0},   {"AUTHENTICATION", SQL_TYPE_CHAR, 3, 0, 0, 0},
    {"PASSEXP", SQL_TYPE_INTEGER, 0, 0, 0, 0},          {"INVALIDPWLIMIT", SQL_TYPE_INTEGER, 0, 0, 0, 0},
    {"MINPWLENGTH", SQL_TYPE_INTEGER, 0, 0, 0, 0},      {"WEBAUTHTIMEOUT", SQL_TYPE_INTEGER, 0, 0, 0, 0},
    {"REGISTRATION", SQL_TYPE_ENUMERATED, kOpenClosed, 0, 0, 0},
    {"AVAILABILITY", SQL_TYPE_CHAR, 20, 0, 0, 0},       {"ACCOUNTING", SQL_TYPE_CHAR, 3, 0, 0, 0},
    {"ACTLOGRETENTION", SQL_TYPE_INTEGER, 0, 0, 0, 0},  {"SUMMARYRETENTION", SQL_TYPE_INTEGER, 0, 0, 0, 0},
    {"SCHEDULER", SQL_TYPE_CHAR, 20, 0, 0, 0},          {"MAXSESSIONS", SQL_TYPE_INTEGER, 0, 0, 0, 0},
    {"MAXSCHEDSESSIONS", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"EVENTRETENTION", SQL_TYPE_INTEGER, 0, 0, 0, 0},
    {"CLIENTACTDURATION", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"RANDOMIZE", SQL_TYPE_INTEGER, 0, 0, 0, 0},
    {"QUERYSCHEDPERIOD", SQL_TYPE_INTEGER, 0, 0, 1, 0}, {"MAXCMDRETRIES", SQL_TYPE_INTEGER, 0, 0, 1, 0},
    {"RETRYPERIOD", SQL_TYPE_INTEGER, 0, 0, 1, 0},      {"SCHEDMODE", SQL_TYPE_CHAR, 10, 0, 0, 0},
    {"LOGMODE", SQL_TYPE_ENUMERATED, kLoggingMode, 0, 0, 0},
    {"DBBACKTRIGGER", SQL_TYPE_CHAR, 40, 0, 0, 0},      {"ACTIVERECEIVERS", SQL_TYPE_CHAR, 1500, 0, 1, 0},
    {"CONFIG_MANAGER", SQL_TYPE_CHAR, 10, 0, 0, 0},     {"REFRESH_INTERVAL", SQL_TYPE_INTEGER, 0, 0, 1, 0},
    {"LAST_REFRESH", SQL_TYPE_TIMESTAMP, 0, 0, 1, 0},   {"CROSSDEFINE", SQL_TYPE_CHAR, 3, 0, 0, 0},
    {"SUBFILE", SQL_TYPE_CHAR, 25, 0, 0, 0},            {"CONTEXT_MESSAGING", SQL_TYPE_CHAR, 15, 0, 0, 0},
    {"SERVERFREE_STATUS", SQL_TYPE_CHAR, 25, 0, 0, 0},  {"SERVERFREE_BATCH", SQL_TYPE_INTEGER, 0, 0, 0, 0},
};

// Allocates the cursor, which then belongs to the caller until AdmSTATUS_Close frees it. When
// allocation fails, *cursor is left untouched.
int AdmSTATUS_Open(void*, void*, void** cursor) {
  auto* c = static_cast<Cursor*>(PK_ALLOC(sizeof(Cursor)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Boolean", 4);
    return SQL_TABLE_FAILURE;
  }
  c->delivered = 0;
  *cursor = c;
  return 0;
}

// Rewinds the scan by clearing delivered. No row data is kept in the cursor, so the next fetch
// reads the server state afresh.
int AdmSTATUS_Reset(void* cursor, void*, SqlValue**, int, int) {
  if (cursor == nullptr) {
    OUT_DIAG("Invalid table handle for AdmSTATUS_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  static_cast<Cursor*>(cursor)->delivered = 0;
  return 0;
}

// Builds the whole row on the first call and returns SQL_NO_MORE_ROWS on later calls until a
// reset.
int AdmSTATUS_Fetch(void* cursor, void*, SqlValue** row) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (c->delivered > 0) return SQL_NO_MORE_ROWS;
  // The scheduler's settings; a scheduler not started shows its cleared
  // record and the state aborted.
  CsStatusVars cs{};
  const bool schedulerStarted = csGetVars(&cs) == 0;
  // The administration globals are copied under their mutex, so the columns taken from the copy
  // agree with one another and the lock is not held while values are formatted. Without globals,
  // the copy stays zeroed except that sessions count as enabled.
  admVars copy{};
  if (admVars* vars = admGetVars(); vars != nullptr) {
    pkAcquireMutex(&vars->mutex);
    copy = *vars;
    pkReleaseMutex(&vars->mutex);
  } else {
    copy.sessionsEnabled = 1;
  }
  char buffer[ADM_NAME_SIZE];
  Text(row[0], admGetServerName(buffer));
  Text(row[1], admGetServerHla(buffer));
  Text(row[2], admGetServerLla(buffer));
  char url[sizeof(admVars::serverUrl)];
  Text(row[3], admGetServerURL(url));
  Message(row[4], admSrvpasswordSet() ? 23401 : 23402);
  Date(row[5], copy.installDate);
  Date(row[6], copy.startDate);
  OnOff(row[7], copy.authentication != 0);
  Integer(row[8], copy.passExpiration);
  Integer(row[9], copy.invalidPwLimit);
  Integer(row[10], copy.minPwLength);
  Integer(row[11], copy.webAuthTimeout);
  // Any nonzero registration setting becomes enumeration value 1, and zero stays 0.
  if (row[12] != nullptr) row[12]->vector->SetEnum(row[12], copy.registration != 0 ? 1 : 0);
  Message(row[13], copy.sessionsEnabled != 0 ? 23434 : 23435);
  OnOff(row[14], copy.accounting != 0);
  Integer(row[15], copy.actLogRetention);
  Integer(row[16], copy.summaryRetention);
  // Both conditions are needed: the scheduler's variables must have been obtained and its manager
  // must be running.
  Message(row[17], schedulerStarted && cs.managerRunning ? 23436 : 23437);
  int32_t maxSessions = 0;
  smGetMaxSess(&maxSessions);
  Integer(row[18], maxSessions);
  Integer(row[19], cs.maxSchedSessions);
  Integer(row[20], cs.eventRetention);
  Integer(row[21], cs.clientActDuration);
  Integer(row[22], cs.randomize);
  // With no scheduler started, these three columns are passed -1 and so become NULL, while the
  // four integers before them show whatever the record holds.
  OptionalInteger(row[23], schedulerStarted ? cs.querySchedPeriod : -1);
  OptionalInteger(row[24], schedulerStarted ? cs.maxCmdRetries : -1);
  OptionalInteger(row[25], schedulerStarted ? cs.retryPeriod : -1);
  // Values other than 1 and 2, including the 0 of a cleared record, read as ANY.
  Text(row[26], cs.schedModes == 1 ? "POLLING" : cs.schedModes == 2 ? "PROMPTED" : "ANY");
  // Log mode 2 maps to enumeration value 1, and every other mode maps to 0.
  if (row[27] != nullptr) row[27]->vector->SetEnum(row[27], icGetLogMode() == 2 ? 1 : 0);
  // The database backup trigger: in force, defined but not in force (the
  // log in NORMAL mode), or not defined.
  Message(row[28], icIsTriggerDefined() == 0 ? 23631 : icIsTriggerEnabled() != 0 ? 23434 : 23435);
  // The receiver list is fetched only when the column is wanted. A failure ends the call with
  // earlier columns already filled but delivered still 0, so another fetch would build the row
  // again.
  if (row[29] != nullptr) {
    unsigned char active[2] = {0, 0};
    if (admElGetActiveReceivers(active) != 0) {
      OUT_DIAG("Internal error accessing active receivers list.~");
      return SQL_TABLE_FAILURE;
    }
    // Sized to the declared column width of 1500 plus the terminator.
    char names[1500 + 1] = "";
    size_t used = 0;
    for (int r = 0; r < kActiveReceiverCount; ++r) {
      // Flags run from the high bit of each byte. Receiver 0 is mask 0x80 of byte 0, and receiver
      // 9 is mask 0x40 of byte 1.
      if ((active[r / 8] & (0x80 >> (r % 8))) == 0) continue;
      const char* name = GetReceiverName(r);
      if (name == nullptr) continue;
      int n = std::snprintf(names + used, sizeof(names) - used, "%s%s", used > 0 ? " " : "", name);
      // snprintf returns the length it wanted, not the length it wrote. Adding it only when it
      // fits keeps used below the buffer size, so the unsigned subtraction above cannot wrap.
      if (n > 0) used += static_cast<size_t>(n) < sizeof(names) - used ? static_cast<size_t>(n) : 0;
    }
    if (used == 0) Null(row[29]);
    else Text(row[29], names);
  }
  // Enterprise configuration: the configuration-manager state, the refresh
  // interval and the last refresh (null while none was completed).
  int configMgr = 0;
  int32_t refreshMinutes = 0;
  PackedDate lastRefresh{};
  ccGetStatusInfo(&configMgr, nullptr, &refreshMinutes, &lastRefresh);
  OnOff(row[30], configMgr != 0);
  Integer(row[31], refreshMinutes);
  // A refresh record that is still all zero means no refresh has completed. It is tested here
  // because Date recognises only DATE_NONE_YEAR as empty.
  const PackedDate noRefresh{};
  if (std::memcmp(&lastRefresh, &noRefresh, sizeof lastRefresh) == 0) Null(row[32]);
  else Date(row[32], lastRefresh);
  // Only the exact value 1 shows as ON, unlike the other flags, where any nonzero value does.
  OnOff(row[33], copy.crossDefine == 1);
  Message(row[34], copy.subfile == 1 ? 23405 : 23402);
  OnOff(row[35], copy.contextMessaging != 0);
  // This column and the next are constants, the same on every server.
  Message(row[36], 23690);
  Integer(row[37], 0);
  // Set last, so that only a completely built row counts as delivered.
  c->delivered = 1;
  return 0;
}

void AdmSTATUS_Close(void* cursor, void*) {
  if (cursor != nullptr) PK_FREE(cursor);
}
