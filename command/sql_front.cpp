// The SQL front end of the command processor: the SQL state of an issuer,
// SELECT with its time check for unconfirmed statements, the SQL settings
// and the cancel of a running statement.
#include <atomic>
#include <cctype>
#include <cstring>

#include "command/adm.h"
#include "command/adm_sql.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "sql/sql.h"

namespace {

constexpr int kMsgNoConsole = 888;
constexpr int kMsgInvalidParm = 2020;
constexpr int kMsgMissingParm = 2022;
constexpr int kMsgExtraParm = 2023;
constexpr int kMsgNoMatch = 2034;
constexpr int kMsgLargeResult = 2963;
constexpr int kMsgInvDateTimeFmt = 2484;
constexpr int kMsgInvDisplayFmt = 2485;
constexpr int kMsgInvMathMode = 2486;
constexpr int kMsgStatementTooLong = 2489;

constexpr int kTranslationSize = 3000;
constexpr int kCellSize = 100;
constexpr int kNarrowWidth = 18;
constexpr int kChecksBeforeCancel = 3;

struct SqlSession {
  int32_t cursorsAllowed;
  int32_t displayMode;  // 1 WIDE, 0 NARROW
  int32_t mathMode;     // 1 ROUND, 0 TRUNCATE
  int32_t dateTimeFormat;
  MutexHandle mutex;    // guards currentQuery against a cancel
  SqlQuery* currentQuery;
};

thread_local OutputStream* tCurrentStream = nullptr;

// Sets the thread's current stream for the life of a statement.
class StreamScope {
 public:
  explicit StreamScope(OutputStream* stream) : saved_(tCurrentStream) { tCurrentStream = stream; }
  ~StreamScope() { tCurrentStream = saved_; }
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  OutputStream* saved_;
};

void SetCurrentQuery(SqlSession* session, SqlQuery* query) {
  pkAcquireMutex(&session->mutex);
  session->currentQuery = query;
  pkReleaseMutex(&session->mutex);
}

// ---------------------------------------------------------------------------
// The time check of unconfirmed statements
// ---------------------------------------------------------------------------

struct TimeCheckRequest {
  TimeCheckRequest* next;
  TimeCheckRequest* previous;
  SqlQuery* query;
  int32_t cancelled;
  int32_t elapsedMs;
};

struct TimeCheck {
  MutexHandle mutex;
  ConditionHandle condition;
  TimeCheckRequest* head;
  TimeCheckRequest* tail;
  int32_t started;
  std::atomic<int> periodMs{5000};
};

TimeCheck* Checks() {
  static TimeCheck* checks = [] {
    auto* c = new TimeCheck();
    pkCreateMutex(&c->mutex);
    pkCreateCondition(&c->condition);
    return c;
  }();
  return checks;
}

int AdmSQLTimeCheckThread(void*) {
  TimeCheck* c = Checks();
  pkAcquireMutex(&c->mutex);
  for (;;) {
    while (c->head == nullptr) pkWaitCondition(&c->condition, &c->mutex);
    int period = c->periodMs.load();
    // The wait releases the mutex while it runs; an arm or disarm signals
    // it, so the rest of the period is waited again.
    int64_t end = pkMonotonicMs() + period;
    for (int64_t now = pkMonotonicMs(); now < end; now = pkMonotonicMs())
      pkTimedWaitCondition(&c->condition, &c->mutex, end - now);
    for (TimeCheckRequest* r = c->head; r != nullptr; r = r->next) {
      if (r->cancelled) continue;
      r->elapsedMs += period;
      if (r->elapsedMs >= kChecksBeforeCancel * period) {
        sqlQuery_Cancel(r->query);
        r->cancelled = 1;
      }
    }
  }
  return 0;
}

TimeCheckRequest* ArmTimeCheck(SqlQuery* query) {
  auto* r = static_cast<TimeCheckRequest*>(PK_ALLOC(sizeof(TimeCheckRequest)));
  if (r == nullptr) return nullptr;
  *r = TimeCheckRequest{nullptr, nullptr, query, 0, 0};
  TimeCheck* c = Checks();
  pkAcquireMutex(&c->mutex);
  if (!c->started) {
    int number = 0;
    if (pkBeginThread(AdmSQLTimeCheckThread, nullptr, &number) != 0) {
      pkReleaseMutex(&c->mutex);
      OUT_DIAG("Warning - Unable to create SQL time check thread.~");
      PK_FREE(r);
      return nullptr;
    }
    pkDetachThread(number);
    c->started = 1;
  }
  r->previous = c->tail;
  if (c->tail != nullptr) c->tail->next = r;
  else c->head = r;
  c->tail = r;
  pkSignalCondition(&c->condition);
  pkReleaseMutex(&c->mutex);
  return r;
}

void DisarmTimeCheck(TimeCheckRequest* r) {
  if (r == nullptr) return;
  TimeCheck* c = Checks();
  pkAcquireMutex(&c->mutex);
  if (r->next != nullptr) r->next->previous = r->previous;
  else c->tail = r->previous;
  if (r->previous != nullptr) r->previous->next = r->next;
  else c->head = r->next;
  pkReleaseMutex(&c->mutex);
  PK_FREE(r);
}

// ---------------------------------------------------------------------------
// Result tables
// ---------------------------------------------------------------------------

bool IsCharClass(SqlValue* v) { return v->comparisonClass == SQL_CMP_CHAR; }

void FormatColumnHeadings(OutputStream* stream, SqlQuery* query, const SqlSession* session) {
  int degree = sqlQuery_GetDegree(query);
  for (int c = 0; c < degree; ++c) {
    char unnamed[32];
    const char* name = sqlQuery_GetColumnName(query, c);
    if (name == nullptr || name[0] == '\0') {
      std::snprintf(unnamed, sizeof(unnamed), "Unnamed[%d]", c + 1);
      name = unnamed;
    }
    SqlValue* v = sqlQuery_GetColumnValue(query, c);
    int heading = static_cast<int>(std::strlen(name));
    int width = v != nullptr ? sqlValue_GetCharWidth(v) : 0;
    bool narrowable = v != nullptr && (IsCharClass(v) || v->typeClass == SQL_CLASS_TIMESTAMP ||
                                       v->typeClass == SQL_CLASS_ENUMERATED);
    if (session->displayMode == 0 && narrowable && width > kNarrowWidth) width = kNarrowWidth;
    if (heading > width) width = heading;
    outTabColumnStr(stream, width, v != nullptr && IsCharClass(v) ? 0 : 1, name, heading);
  }
}

void OutputRow(OutputStream* stream, SqlQuery* query) {
  int degree = sqlQuery_GetDegree(query);
  for (int c = 0; c < degree; ++c) {
    SqlValue* v = sqlQuery_GetColumnValue(query, c);
    if (v == nullptr || v->nullFlag) {
      outTabString(stream, c, "", 0);
    } else if (IsCharClass(v)) {
      if (v->typeClass == SQL_CLASS_CHAR) outTabString(stream, c, v->vector->GetChar_Ptr(v), v->vector->GetChar_Len(v));
      else outTabString(stream, c, "", 0);
    } else {
      char cell[kCellSize];
      int n = v->vector->ToChar(v, cell, sizeof(cell));
      if (n < 0) n = 0;
      if (n > kCellSize - 1) n = kCellSize - 1;
      outTabString(stream, c, cell, n);
    }
  }
}

// Whether `text` (upper-cased) abbreviates `keyword` with at least `minimum`
// characters.
bool Abbreviates(const char* text, const char* keyword, size_t minimum) {
  size_t n = std::strlen(text);
  if (n < minimum || n > std::strlen(keyword)) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != keyword[i]) return false;
  return true;
}

// The one positional value of a SET command, or null after 2022 or 2023.
const char* OneValue(admCmdDesc* command, int* rc) {
  if (command->tokenCount < 3) {
    outTextf(command->outputStream, kMsgMissingParm, command->commandName);
    *rc = RC_SYNTAX;
    return nullptr;
  }
  if (command->tokenCount > 3) {
    outTextf(command->outputStream, kMsgExtraParm, command->commandName, command->tokens[3]);
    *rc = RC_SYNTAX;
    return nullptr;
  }
  return command->tokens[2];
}

const char* const kDateTimeFormats[] = {"ISO", "USA", "EUR", "JIS", "LOCAL"};

const char* WhichDateTimeFmt(int code) {
  return code >= 0 && code < 5 ? kDateTimeFormats[code] : "UNKNOWN";
}

int SetChoice(admCmdDesc* command, const char* const* keywords, int count, int message, int32_t* setting,
              const int* codes) {
  auto* session = static_cast<SqlSession*>(command->sqlSession);
  if (session == nullptr) {
    outTextf(command->outputStream, kMsgNoConsole);
    return RC_SYNTAX;
  }
  int rc = 0;
  const char* value = OneValue(command, &rc);
  if (value == nullptr) return rc;
  for (int i = 0; i < count; ++i) {
    if (Abbreviates(value, keywords[i], 1)) {
      *setting = codes[i];
      return RC_OK;
    }
  }
  outTextf(command->outputStream, message, command->commandName, value);
  return RC_SYNTAX;
}

}  // namespace

// ---------------------------------------------------------------------------
// SQL sessions
// ---------------------------------------------------------------------------

void* admCreateSQLSession(int cursorsAllowed) {
  auto* s = static_cast<SqlSession*>(PK_ALLOC(sizeof(SqlSession)));
  if (s == nullptr) return nullptr;
  s->cursorsAllowed = cursorsAllowed;
  s->displayMode = 0;
  s->mathMode = 0;
  s->dateTimeFormat = SQL_DTFMT_ISO;
  s->currentQuery = nullptr;
  pkCreateMutex(&s->mutex);
  return s;
}

void admDestroySQLSession(void* sqlSession) {
  auto* s = static_cast<SqlSession*>(sqlSession);
  if (s == nullptr) return;
  pkDestroyMutex(&s->mutex);
  PK_FREE(s);
}

void admSQLCancel(void* sqlHandle) {
  auto* s = static_cast<SqlSession*>(sqlHandle);
  if (s == nullptr) return;
  pkAcquireMutex(&s->mutex);
  if (s->currentQuery != nullptr) sqlQuery_Cancel(s->currentQuery);
  pkReleaseMutex(&s->mutex);
}

OutputStream* admSQLCurrentStream() { return tCurrentStream; }

int admSQLSetTimeCheckPeriod(int milliseconds) { return Checks()->periodMs.exchange(milliseconds); }

// ---------------------------------------------------------------------------
// Codes and the text translation
// ---------------------------------------------------------------------------

int admTranslateSqlRc(int r) {
  if (r == 0 || r == 1 || r == 2 || r == 100) return RC_OK;
  if ((r >= -414 && r <= -407) || (r >= -404 && r <= -400) || r == -352) return RC_SQLERROR;
  if (r == -343) return 28;
  if ((r >= -351 && r <= -344) || (r >= -342 && r <= -330) || (r >= -328 && r <= -321) || r == -317 ||
      (r >= -315 && r <= -313) || (r >= -311 && r <= -303) || r == -301)
    return RC_SYNTAX;
  if (r == -200) return RC_NOMEMORY;
  return RC_ERROR;
}

char* PreProcessQuery(const char* text, int length, char* buffer, int size) {
  if (text == nullptr || buffer == nullptr || size <= 0) return nullptr;
  int out = 0;
  auto put = [&](const char* s, int n) {
    if (out + n >= size) return false;
    std::memcpy(buffer + out, s, static_cast<size_t>(n));
    out += n;
    return true;
  };
  int i = 0;
  while (i < length) {
    char ch = text[i];
    if (ch == '}') {
      ++i;
      continue;
    }
    if (ch != '{') {
      if (!put(&ch, 1)) return nullptr;
      ++i;
      continue;
    }
    ++i;
    while (i < length && text[i] == ' ') ++i;
    auto at = [&](const char* s) {
      int n = static_cast<int>(std::strlen(s));
      return i + n <= length && std::strncmp(text + i, s, static_cast<size_t>(n)) == 0;
    };
    if (at("d'") || at("d ")) {
      if (!put("DATE", 4)) return nullptr;
      i += 1;
    } else if (at("ts'") || at("ts ")) {
      if (!put("TIMESTAMP", 9)) return nullptr;
      i += 2;
    } else if (at("t'") || at("t ")) {
      if (!put("TIME", 4)) return nullptr;
      i += 1;
    } else if (at("fn ")) {
      i += 2;
    }
  }
  buffer[out] = '\0';
  return buffer;
}

// ---------------------------------------------------------------------------
// SELECT
// ---------------------------------------------------------------------------

int AdmSQLExecute(admCmdDesc* command) {
  OutputStream* stream = command->outputStream;
  auto* session = static_cast<SqlSession*>(command->sqlSession);
  if (session == nullptr) {
    outTextf(stream, kMsgNoConsole);
    return RC_SYNTAX;
  }
  SqlDatabase* db = admSQLGetDbPointer();
  if (db == nullptr) {
    outTextf(stream, 2037, command->commandName);
    return RC_NOTAVAILABLE;
  }
  char* text = static_cast<char*>(PK_ALLOC(kTranslationSize));
  if (text == nullptr) {
    outTextf(stream, 2026, command->commandName);
    return RC_NOMEMORY;
  }
  if (PreProcessQuery(command->commandText, command->commandLength, text, kTranslationSize) == nullptr) {
    PK_FREE(text);
    outTextf(stream, kMsgStatementTooLong, command->commandName, kTranslationSize - 1);
    return RC_SYNTAX;
  }
  StreamScope scope(stream);
  const int length = static_cast<int>(std::strlen(text));
  const bool confirmed = command->prompt == 0;
  SqlStatusArea status{};
  SqlQuery* query = sqlQuery_Create(db, "ORVA", text, length, session->mathMode, &status, 0);
  int report = sqlQuery_ReportError(stream, text, length, &status);
  if (query == nullptr || report < 0) {
    if (query != nullptr) sqlQuery_Destroy(query);
    PK_FREE(text);
    return admTranslateSqlRc(report < 0 ? report : -1);
  }
  if (!confirmed && status.code == 3) {
    sqlQuery_Destroy(query);
    PK_FREE(text);
    outPromptf(stream, kMsgLargeResult);
    return 1;
  }
  SetCurrentQuery(session, query);
  sqlQuery_SetDateTimeFormat(query, session->dateTimeFormat);
  GcDate date{};
  GcTime time{};
  int32_t offset = 0;
  sqlUtil_GetCurrentTime(&date, &time, &offset);
  TimeCheckRequest* check = confirmed ? nullptr : ArmTimeCheck(query);
  auto finish = [&](int rc) {
    DisarmTimeCheck(check);
    check = nullptr;
    SetCurrentQuery(session, nullptr);
    sqlQuery_Destroy(query);
    PK_FREE(text);
    return rc;
  };
  sqlQuery_Open(query, command->transaction, date, time, offset, command->adminName);
  SqlStatusArea* live = &status;
  if (!confirmed && live->code == SQL_ERR_CANCELLED) {
    outPromptf(stream, kMsgLargeResult);
    return finish(1);
  }
  report = sqlQuery_ReportError(stream, text, length, live);
  if (report < 0) return finish(admTranslateSqlRc(report));
  int rows = 0;
  while (sqlQuery_Fetch(query) == 0) {
    if (outStreamIsCancelled(stream)) {
      if (TR_ENABLED(TR_SQL)) TrPrintf(__FILE__, __LINE__, "SQL fetch loop cancelled \n");
      break;
    }
    if (rows == 0) {
      DisarmTimeCheck(check);
      check = nullptr;
      outBeginTable(stream, sqlQuery_GetDegree(query));
      FormatColumnHeadings(stream, query, session);
    }
    OutputRow(stream, query);
    ++rows;
  }
  sqlQuery_Close(query);
  if (rows > 0) outEndTable(stream);
  if (!confirmed && live->code == SQL_ERR_CANCELLED && rows == 0) {
    outPromptf(stream, kMsgLargeResult);
    return finish(1);
  }
  report = sqlQuery_ReportError(stream, text, length, live);
  if (report < 0) return finish(admTranslateSqlRc(report));
  if (rows == 0) {
    outTextf(stream, kMsgNoMatch, command->commandName);
    return finish(RC_NOTFOUND);
  }
  return finish(RC_OK);
}

// ---------------------------------------------------------------------------
// The settings
// ---------------------------------------------------------------------------

int AdmSQLSetDateTimeFmt(admCmdDesc* command) {
  static const int codes[] = {SQL_DTFMT_ISO, SQL_DTFMT_USA, SQL_DTFMT_EUR, SQL_DTFMT_JIS, SQL_DTFMT_LOCAL};
  auto* s = static_cast<SqlSession*>(command->sqlSession);
  int32_t scratch = 0;
  return SetChoice(command, kDateTimeFormats, 5, kMsgInvDateTimeFmt, s != nullptr ? &s->dateTimeFormat : &scratch,
                   codes);
}

int AdmSQLSetDisplayFmt(admCmdDesc* command) {
  static const char* const keywords[] = {"WIDE", "NARROW"};
  static const int codes[] = {1, 0};
  auto* s = static_cast<SqlSession*>(command->sqlSession);
  int32_t scratch = 0;
  return SetChoice(command, keywords, 2, kMsgInvDisplayFmt, s != nullptr ? &s->displayMode : &scratch, codes);
}

int AdmSQLSetMathMode(admCmdDesc* command) {
  static const char* const keywords[] = {"ROUND", "TRUNCATE"};
  static const int codes[] = {1, 0};
  auto* s = static_cast<SqlSession*>(command->sqlSession);
  int32_t scratch = 0;
  return SetChoice(command, keywords, 2, kMsgInvMathMode, s != nullptr ? &s->mathMode : &scratch, codes);
}

int AdmSQLQuerySession(admCmdDesc* command) {
  OutputStream* stream = command->outputStream;
  auto* s = static_cast<SqlSession*>(command->sqlSession);
  if (s == nullptr) {
    outTextf(stream, kMsgNoConsole);
    return RC_SYNTAX;
  }
  if (command->tokenCount > 2) {
    outTextf(stream, kMsgExtraParm, command->commandName, command->tokens[2]);
    return RC_SYNTAX;
  }
  outBeginTable(stream, 4);
  outTabColumn(stream, 8, 2, 25096);
  outTabColumn(stream, 8, 2, 25097);
  outTabColumn(stream, 8, 2, 25098);
  outTabColumn(stream, 8, 2, 25099);
  outTabText(stream, 0, s->displayMode == 1 ? 25480 : 25481);
  const char* format = WhichDateTimeFmt(s->dateTimeFormat);
  outTabString(stream, 1, format, static_cast<int>(std::strlen(format)));
  outTabText(stream, 2, s->mathMode == 1 ? 25482 : 25483);
  outTabText(stream, 3, s->cursorsAllowed ? 25484 : 25485);
  outEndTable(stream);
  return RC_OK;
}
