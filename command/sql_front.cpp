// The SQL front end of the command processor: the SQL state of an issuer,
// SELECT with its time check for unconfirmed statements, the SQL settings
// and the cancel of a running statement.
#include <atomic>
#include <cctype>
#include <cstring>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "sql/sql.h"

namespace {

// Message numbers handed to outTextf and outPromptf. 2026, 2032 and 2037 have no constant here and
// are written as literals where they are sent.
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

// Size of the statement buffer including its terminating null, so the longest translated statement
// is 2999 characters. That is the figure the 2489 message reports.
constexpr int kTranslationSize = 3000;
constexpr int kCellSize = 100;
constexpr int kNarrowWidth = 18;
// A request is cancelled at its third check. The first check may come soon after arming, so with
// the default 5000 ms period a statement gets roughly 10 to 15 seconds.
constexpr int kChecksBeforeCancel = 3;

constexpr int kMsgInvalidInSession = 2478;
constexpr int kMsgInvCursorName = 2479;
constexpr int kMsgCursorDefined = 2480;
constexpr int kMsgCursorNotDefined = 2481;
constexpr int kMsgCursorOpen = 2482;
constexpr int kMsgCursorNotOpen = 2483;
constexpr int kMsgExpressionRequired = 2487;
constexpr int kCursorNameMax = 18;
// AdmSQLFetchNext accepts at most 7 digits, which is exactly what this limit needs. Raising it to
// 8 digits means widening that test as well.
constexpr int kFetchMax = 1000000;

// A defined cursor owns its text and its prepared query, and DiscardCursor releases both. The
// query outlives an open and close, so the same cursor can be opened again without being prepared
// again.
struct Cursor {
  Cursor* next;
  char name[kCursorNameMax + 1];
  char* text;
  int32_t length;
  // Non-null exactly while the cursor is the session's openCursor: AdmSQLOpenCursor sets both
  // after a successful open, and CloseCursor clears both.
  tmTxnDesc* txnId;
  SqlQuery* queryP;
  int32_t rowsFetched;
  int32_t endOfTable;
  // Its address is given to sqlQuery_Create, and later opens and fetches are judged by reading it.
  // The cursor must therefore stay at one address for as long as the query exists.
  SqlStatusArea status;
};

// The SQL state behind the void* handle that admCreateSQLSession returns. The mutex covers
// currentQuery alone; the settings and the cursor list are read and changed without it.
struct SqlSession {
  int32_t cursorsAllowed;
  Cursor* cursors;      // most recently defined first
  // At most one cursor is open per session. This points into the cursors list and does not own the
  // cursor, so it has to be cleared before that cursor is discarded.
  Cursor* openCursor;
  int32_t displayMode;  // 1 WIDE, 0 NARROW
  int32_t mathMode;     // 1 ROUND, 0 TRUNCATE
  int32_t dateTimeFormat;
  MutexHandle mutex;    // guards currentQuery against a cancel
  // Non-null while AdmSQLExecute has a live query. The cursor commands do not set it, so
  // admSQLCancel and admSQLRunning concern SELECT alone.
  SqlQuery* currentQuery;
};

thread_local OutputStream* tCurrentStream = nullptr;

// Sets the thread's current stream for the life of a statement.
class StreamScope {
 public:
  // The previous stream is put back on destruction, so scopes can nest and each early return of a
  // command restores it without further code.
  explicit StreamScope(OutputStream* stream) : saved_(tCurrentStream) { tCurrentStream = stream; }
  ~StreamScope() { tCurrentStream = saved_; }
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  OutputStream* saved_;
};

// Taking the mutex here means that once a call with null returns, no admSQLCancel is still using
// the old query and it may be destroyed.
void SetCurrentQuery(SqlSession* session, SqlQuery* query) {
  pkAcquireMutex(&session->mutex);
  session->currentQuery = query;
  pkReleaseMutex(&session->mutex);
}

// ---------------------------------------------------------------------------
// The time check of unconfirmed statements
// ---------------------------------------------------------------------------

struct TimeCheckRequest {
  // The list is doubly linked so that DisarmTimeCheck can take out a request from any position
  // without a search.
  TimeCheckRequest* next;
  TimeCheckRequest* previous;
  SqlQuery* query;
  int32_t cancelled;
  // Counted in whole periods, not measured: a request armed in the middle of a period is charged
  // for all of it at the next check.
  int32_t elapsedMs;
};

// Shared by all sessions of the process. The mutex guards the list, its requests and the started
// flag; periodMs is atomic so that it can be changed without the mutex.
struct TimeCheck {
  MutexHandle mutex;
  ConditionHandle condition;
  TimeCheckRequest* head;
  TimeCheckRequest* tail;
  int32_t started;
  std::atomic<int> periodMs{5000};
};

TimeCheck* Checks() {
  // Initialization of a local static runs once even when threads race here. The object is not
  // deleted, so the detached check thread can go on using it.
  static TimeCheck* checks = [] {
    // The parentheses matter: they zero the members without an initializer, so head and tail start
    // null and started starts at 0. Without them these would be indeterminate.
    auto* c = new TimeCheck();
    pkCreateMutex(&c->mutex);
    pkCreateCondition(&c->condition);
    return c;
  }();
  return checks;
}

int AdmSQLTimeCheckThread(void*) {
  TimeCheck* c = Checks();
  // The mutex is held for the whole loop except inside the waits, so the list cannot change during
  // a check.
  pkAcquireMutex(&c->mutex);
  for (;;) {
    while (c->head == nullptr) pkWaitCondition(&c->condition, &c->mutex);
    // Read once per round, so a new period takes effect after the current wait, and the wait and
    // the charge below use the same figure.
    int period = c->periodMs.load();
    // The wait releases the mutex while it runs; an arm or disarm signals
    // it, so the rest of the period is waited again.
    int64_t end = pkMonotonicMs() + period;
    // A timed wait can return early, for example when ArmTimeCheck signals. Waiting again for end
    // - now keeps the round at its full length.
    for (int64_t now = pkMonotonicMs(); now < end; now = pkMonotonicMs())
      pkTimedWaitCondition(&c->condition, &c->mutex, end - now);
    // The list may have become empty during the wait; the loop then does nothing and the thread
    // goes back to waiting for a request.
    for (TimeCheckRequest* r = c->head; r != nullptr; r = r->next) {
      if (r->cancelled) continue;
      r->elapsedMs += period;
      // With a period of 5000 the sum goes 5000, 10000, 15000, and the third check reaches 3 *
      // 5000.
      if (r->elapsedMs >= kChecksBeforeCancel * period) {
        // The query still exists here, because AdmSQLExecute disarms its request, which needs this
        // mutex, before it destroys the query.
        sqlQuery_Cancel(r->query);
        // The request stays listed until its own statement disarms it; the flag keeps later checks
        // from cancelling it a second time.
        r->cancelled = 1;
      }
    }
  }
  return 0;
}

// Puts the query under the time check and starts the thread on first use. Null means that no check
// could be set up; the statement then runs without one, and DisarmTimeCheck accepts the null.
TimeCheckRequest* ArmTimeCheck(SqlQuery* query) {
  auto* r = static_cast<TimeCheckRequest*>(PK_ALLOC(sizeof(TimeCheckRequest)));
  if (r == nullptr) return nullptr;
  *r = TimeCheckRequest{nullptr, nullptr, query, 0, 0};
  TimeCheck* c = Checks();
  pkAcquireMutex(&c->mutex);
  // Tested and set under the mutex, so two statements arming at once cannot start two threads.
  // After a failure it stays 0 and the next statement tries again.
  if (!c->started) {
    int number = 0;
    // The new thread blocks on the mutex until this function releases it, and by then the request
    // is in the list.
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
  // Wakes the thread if it is waiting on an empty list. If it is in a timed wait, it merely
  // resumes the rest of its period.
  pkSignalCondition(&c->condition);
  pkReleaseMutex(&c->mutex);
  return r;
}

// Once this returns, the thread can no longer reach the request or its query. The caller must drop
// its pointer, since the request is freed here.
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

// Must run straight after outBeginTable, as it defines one column for each of the query's columns.
// A column is as wide as its values or its heading, whichever is wider.
void FormatColumnHeadings(OutputStream* stream, SqlQuery* query, const SqlSession* session) {
  int degree = sqlQuery_GetDegree(query);
  for (int c = 0; c < degree; ++c) {
    char unnamed[32];
    const char* name = sqlQuery_GetColumnName(query, c);
    if (name == nullptr || name[0] == '\0') {
      // Columns are numbered from 1 for the user: the third column without a name becomes
      // "Unnamed[3]".
      std::snprintf(unnamed, sizeof(unnamed), "Unnamed[%d]", c + 1);
      name = unnamed;
    }
    SqlValue* v = sqlQuery_GetColumnValue(query, c);
    int heading = static_cast<int>(std::strlen(name));
    int width = v != nullptr ? sqlValue_GetCharWidth(v) : 0;
    bool narrowable = v != nullptr && (IsCharClass(v) || v->typeClass == SQL_CLASS_TIMESTAMP ||
                                       v->typeClass == SQL_CLASS_ENUMERATED);
    // NARROW clips before the heading is considered. A character column of width 40 comes down to
    // 18, but under a 25-character heading it ends at 25. Numeric columns keep their width, as
    // clipping would lose digits.
    if (session->displayMode == 0 && narrowable && width > kNarrowWidth) width = kNarrowWidth;
    if (heading > width) width = heading;
    outTabColumnStr(stream, width, v != nullptr && IsCharClass(v) ? 0 : 1, name, heading);
  }
}

// Writes one cell per column even for a null value, so later values stay under their own headings.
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
      // Brings the returned length into 0 to 99: a negative result gives an empty cell, and a
      // length beyond the buffer cannot make outTabString read past it.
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
// RC_OK when the command has `minimum` to `maximum` tokens; else 2022 or
// 2023 (naming the first extra token) and RC_SYNTAX.
int TokenCounts(admCmdDesc* command, int minimum, int maximum) {
  if (command->tokenCount < minimum) {
    outTextf(command->outputStream, kMsgMissingParm, command->commandName);
    return RC_SYNTAX;
  }
  if (command->tokenCount > maximum) {
    // tokens counts from 0, so tokens[maximum] is the first one too many: with a maximum of 3 and
    // five tokens, tokens[3] is named.
    outTextf(command->outputStream, kMsgExtraParm, command->commandName, command->tokens[maximum]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

const char* OneValue(admCmdDesc* command, int* rc) {
  *rc = TokenCounts(command, 3, 3);
  return *rc == RC_OK ? command->tokens[2] : nullptr;
}

// WhichDateTimeFmt indexes this by format code, while AdmSQLSetDateTimeFmt pairs it with its own
// code table. Both must keep the same order.
const char* const kDateTimeFormats[] = {"ISO", "USA", "EUR", "JIS", "LOCAL"};

const char* WhichDateTimeFmt(int code) {
  return code >= 0 && code < 5 ? kDateTimeFormats[code] : "UNKNOWN";
}

// Looks the value up in `keywords` and stores the code at the same position, so both arrays need
// `count` entries in matching order. The first match wins, so two keywords with the same first
// letter would need a longer minimum. The setting is untouched unless RC_OK is returned.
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

// Frees the cursor and what it owns, but neither closes it nor takes it out of the session's list.
// The caller does both first where they apply.
void DiscardCursor(Cursor* c) {
  if (c == nullptr) return;
  if (c->queryP != nullptr) sqlQuery_Destroy(c->queryP);
  if (c->text != nullptr) PK_FREE(c->text);
  PK_FREE(c);
}

// Closes the session's open cursor, committing its transaction.
void CloseCursor(SqlSession* s) {
  Cursor* c = s->openCursor;
  if (c == nullptr) return;
  PK_ASSERT(c->queryP != nullptr, "ADMSQL8772");
  PK_ASSERT(c->txnId != nullptr, "ADMSQL8773");
  // The query is closed while its transaction still exists, and only then does the transaction
  // end.
  sqlQuery_Close(c->queryP);
  tmEnd(c->txnId);
  c->txnId = nullptr;
  c->rowsFetched = 0;
  c->endOfTable = 0;
  s->openCursor = nullptr;
}

Cursor* FindCursor(SqlSession* s, const char* name) {
  for (Cursor* c = s->cursors; c != nullptr; c = c->next)
    if (std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}

// The session, or null after 888.
SqlSession* SessionOf(admCmdDesc* command) {
  auto* s = static_cast<SqlSession*>(command->sqlSession);
  if (s == nullptr) outTextf(command->outputStream, kMsgNoConsole);
  return s;
}

// Upper-cases token `index` into `name` and checks it: RC_OK, or the code
// after its message (2022, 2023 when `exact` and more follow, 2479).
int CursorName(admCmdDesc* command, int index, bool exact, char* name) {
  if (command->positionalCount <= index) {
    outTextf(command->outputStream, kMsgMissingParm, command->commandName);
    return RC_SYNTAX;
  }
  if (exact && command->positionalCount > index + 1) {
    outTextf(command->outputStream, kMsgExtraParm, command->commandName, command->tokens[index + 1]);
    return RC_SYNTAX;
  }
  const char* token = command->tokens[index];
  size_t n = std::strlen(token);
  // The length is settled before the loop writes anything, so an overlong token cannot run past
  // the end of `name`.
  bool valid = n >= 1 && n <= static_cast<size_t>(kCursorNameMax);
  for (size_t i = 0; valid && i < n; ++i) {
    char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(token[i])));
    valid = std::isupper(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)) ||
            std::strchr("_.-+&", ch) != nullptr;
    name[i] = ch;
  }
  if (!valid) {
    outTextf(command->outputStream, kMsgInvCursorName, command->commandName, token);
    return RC_SYNTAX;
  }
  name[n] = '\0';
  return RC_OK;
}

int NotInSession(admCmdDesc* command) {
  outTextf(command->outputStream, kMsgInvalidInSession, command->commandName);
  return RC_NOAUTH;
}

int NotDefined(admCmdDesc* command, const char* name) {
  outTextf(command->outputStream, kMsgCursorNotDefined, command->commandName, name);
  return RC_NOTFOUND;
}

// The common checks of a command that names a defined cursor (token 2):
// RC_OK with the session and the cursor, or the code after its message.
int NamedCursor(admCmdDesc* command, SqlSession** session, Cursor** cursor, char* name) {
  *session = SessionOf(command);
  if (*session == nullptr) return RC_SYNTAX;
  if (int rc = CursorName(command, 2, true, name); rc != RC_OK) return rc;
  if (!(*session)->cursorsAllowed) return NotInSession(command);
  *cursor = FindCursor(*session, name);
  return *cursor != nullptr ? RC_OK : NotDefined(command, name);
}

}  // namespace

// ---------------------------------------------------------------------------
// SQL sessions
// ---------------------------------------------------------------------------

void* admCreateSQLSession(int cursorsAllowed) {
  // The storage is filled in field by field, so a field added to SqlSession has to be given its
  // starting value here too.
  auto* s = static_cast<SqlSession*>(PK_ALLOC(sizeof(SqlSession)));
  if (s == nullptr) return nullptr;
  s->cursorsAllowed = cursorsAllowed;
  s->displayMode = 0;
  s->mathMode = 0;
  s->dateTimeFormat = SQL_DTFMT_ISO;
  s->currentQuery = nullptr;
  s->cursors = nullptr;
  s->openCursor = nullptr;
  pkCreateMutex(&s->mutex);
  return s;
}

void admDestroySQLSession(void* sqlSession) {
  auto* s = static_cast<SqlSession*>(sqlSession);
  if (s == nullptr) return;
  // Comes before the discards: it ends the open cursor's transaction, which needs a query that
  // still exists.
  CloseCursor(s);
  while (s->cursors != nullptr) {
    Cursor* c = s->cursors;
    s->cursors = c->next;
    DiscardCursor(c);
  }
  pkDestroyMutex(&s->mutex);
  PK_FREE(s);
}

// May run on a different thread from the statement. Holding the mutex across the cancel keeps
// AdmSQLExecute from destroying the query in the meantime.
void admSQLCancel(void* sqlHandle) {
  auto* s = static_cast<SqlSession*>(sqlHandle);
  if (s == nullptr) return;
  pkAcquireMutex(&s->mutex);
  if (s->currentQuery != nullptr) sqlQuery_Cancel(s->currentQuery);
  pkReleaseMutex(&s->mutex);
}

// A snapshot: the statement can end or begin as soon as the mutex is released.
int admSQLRunning(void* sqlHandle) {
  auto* s = static_cast<SqlSession*>(sqlHandle);
  if (s == nullptr) return 0;
  pkAcquireMutex(&s->mutex);
  int running = s->currentQuery != nullptr ? 1 : 0;
  pkReleaseMutex(&s->mutex);
  return running;
}

OutputStream* admSQLCurrentStream() { return tCurrentStream; }

// Returns the previous period so that the caller can restore it. This does not start the check
// thread; ArmTimeCheck does.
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

// Rewrites brace escapes into plain SQL and drops the braces: {d '2024-01-31'} becomes DATE
// '2024-01-31', and {fn abs(x)} becomes abs(x) with a leading space. Returns `buffer`, or null
// when the result does not fit.
char* PreProcessQuery(const char* text, int length, char* buffer, int size) {
  if (text == nullptr || buffer == nullptr || size <= 0) return nullptr;
  int out = 0;
  auto put = [&](const char* s, int n) {
    // Using >= keeps one byte for the terminating null, so a buffer of 3000 takes 2999 characters.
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
      // The bound is tested first, since `text` is described by its length and need not end in a
      // null.
      return i + n <= length && std::strncmp(text + i, s, static_cast<size_t>(n)) == 0;
    };
    if (at("d'") || at("d ")) {
      if (!put("DATE", 4)) return nullptr;
      // Steps over the letter alone; the quote or blank after it is copied by the next rounds of
      // the loop.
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
  // The query goes on reporting through `status`, which is read again after the open and the
  // fetches, so it has to outlive the query.
  SqlQuery* query = sqlQuery_Create(db, "ORVA", text, length, session->mathMode, &status, 0);
  int report = sqlQuery_ReportError(stream, text, length, &status);
  if (query == nullptr || report < 0) {
    if (query != nullptr) sqlQuery_Destroy(query);
    PK_FREE(text);
    return admTranslateSqlRc(report < 0 ? report : -1);
  }
  // Decided before the query is published or opened, so there is nothing to disarm or close on
  // this path.
  if (!confirmed && status.code == 3) {
    sqlQuery_Destroy(query);
    PK_FREE(text);
    outPromptf(stream, kMsgLargeResult);
    return 1;
  }
  // From here on admSQLCancel can reach the query, so each later exit goes through `finish`.
  SetCurrentQuery(session, query);
  sqlQuery_SetDateTimeFormat(query, session->dateTimeFormat);
  GcDate date{};
  GcTime time{};
  int32_t offset = 0;
  sqlUtil_GetCurrentTime(&date, &time, &offset);
  TimeCheckRequest* check = confirmed ? nullptr : ArmTimeCheck(query);
  // The order matters: the request and the session's pointer are withdrawn before the query is
  // destroyed, so neither the check thread nor a cancel can touch a dead query. `check` may
  // already be null here.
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
  // The time check can strike during the open as well, before there is anything to fetch.
  if (!confirmed && live->code == SQL_ERR_CANCELLED) {
    outPromptf(stream, kMsgLargeResult);
    return finish(1);
  }
  report = sqlQuery_ReportError(stream, text, length, live);
  if (report < 0) return finish(admTranslateSqlRc(report));
  int rows = 0;
  while (sqlQuery_Fetch(query) == 0) {
    // Leaves the rows written so far in place; the query and the table are still closed below.
    if (outStreamIsCancelled(stream)) {
      if (TR_ENABLED(TR_SQL)) TrPrintf(__FILE__, __LINE__, "SQL fetch loop cancelled \n");
      break;
    }
    if (rows == 0) {
      // Once output has begun, the statement can no longer be replaced by a prompt, so the time
      // check ends with the first row. Beginning the table here also means that an empty result
      // produces no headings.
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
  // With rows already written a cancel is not turned into a prompt but goes through
  // sqlQuery_ReportError like other statuses.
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
  // Stands in as a target when there is no session. SetChoice sends 888 and returns before storing
  // anything, so it is not written.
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

// The cells follow the order of the four column definitions: display, date and time format, math
// mode, cursors. A column added to one group must be added to the other and to the count.
int AdmSQLQuerySession(admCmdDesc* command) {
  OutputStream* stream = command->outputStream;
  auto* s = static_cast<SqlSession*>(command->sqlSession);
  if (s == nullptr) {
    outTextf(stream, kMsgNoConsole);
    return RC_SYNTAX;
  }
  if (int rc = TokenCounts(command, 2, 2); rc != RC_OK) return rc;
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

// ---------------------------------------------------------------------------
// Cursors
// ---------------------------------------------------------------------------

int AdmSQLDefineCursor(admCmdDesc* command) {
  SqlSession* s = SessionOf(command);
  if (s == nullptr) return RC_SYNTAX;
  char name[kCursorNameMax + 1];
  if (int rc = CursorName(command, 2, true, name); rc != RC_OK) return rc;
  char* text = static_cast<char*>(PK_ALLOC(kTranslationSize));
  if (text == nullptr) {
    outTextf(command->outputStream, 2026, command->commandName);
    return RC_NOMEMORY;
  }
  // Without an SQL keyword the loop below stores nothing; the empty text then leads to message
  // 2487.
  text[0] = '\0';
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    if (!Abbreviates(command->tokens[i], "SQL", 3) || command->values[i] == nullptr) {
      outTextf(command->outputStream, kMsgInvalidParm, command->commandName, command->tokens[i]);
      PK_FREE(text);
      return RC_SYNTAX;
    }
    const char* value = command->values[i];
    // Each pass writes from the start of the buffer, so if the keyword is repeated the last value
    // counts.
    if (PreProcessQuery(value, static_cast<int>(std::strlen(value)), text, kTranslationSize) == nullptr) {
      outTextf(command->outputStream, kMsgStatementTooLong, command->commandName, kTranslationSize - 1);
      PK_FREE(text);
      return RC_SYNTAX;
    }
  }
  size_t length = std::strlen(text);
  // Strips one pair of matching outer quotes. A value of just two quotes becomes empty and is
  // refused below, while a single quote character is left as it is.
  if (length >= 2 && (text[0] == '\'' || text[0] == '"') && text[length - 1] == text[0]) {
    std::memmove(text, text + 1, length - 2);
    length -= 2;
    text[length] = '\0';
  }
  if (length == 0) {
    outTextf(command->outputStream, kMsgExpressionRequired, command->commandName);
    PK_FREE(text);
    return RC_SYNTAX;
  }
  if (!s->cursorsAllowed) {
    PK_FREE(text);
    return NotInSession(command);
  }
  if (FindCursor(s, name) != nullptr) {
    outTextf(command->outputStream, kMsgCursorDefined, command->commandName, name);
    PK_FREE(text);
    return RC_EXISTS;
  }
  SqlDatabase* db = admSQLGetDbPointer();
  auto* c = static_cast<Cursor*>(PK_ALLOC(sizeof(Cursor)));
  // If both are missing, the database takes precedence in the message and in the return code.
  if (c == nullptr || db == nullptr) {
    if (c != nullptr) PK_FREE(c);
    PK_FREE(text);
    outTextf(command->outputStream, db == nullptr ? 2037 : 2026, command->commandName);
    return db == nullptr ? RC_NOTAVAILABLE : RC_NOMEMORY;
  }
  std::memset(c, 0, sizeof(Cursor));
  std::memcpy(c->name, name, sizeof(name));
  // From here the cursor owns the text, so the failure path below calls DiscardCursor instead of
  // freeing `text` itself.
  c->text = text;
  c->length = static_cast<int32_t>(length);
  StreamScope scope(command->outputStream);
  // The math mode is passed when the cursor is defined, whereas the date and time format is passed
  // at each open. A later change of math mode therefore needs a new define to be passed on.
  c->queryP = sqlQuery_Create(db, "ORVA", text, c->length, s->mathMode, &c->status, 1);
  int report = sqlQuery_ReportError(command->outputStream, text, c->length, &c->status);
  if (c->queryP == nullptr || report < 0) {
    DiscardCursor(c);
    return admTranslateSqlRc(report < 0 ? report : -1);
  }
  c->next = s->cursors;
  s->cursors = c;
  return RC_OK;
}

int AdmSQLOpenCursor(admCmdDesc* command) {
  SqlSession* s = nullptr;
  Cursor* c = nullptr;
  char name[kCursorNameMax + 1];
  if (int rc = NamedCursor(command, &s, &c, name); rc != RC_OK) return rc;
  // Applies to the named cursor too: opening one that is already open gives RC_EXISTS.
  if (s->openCursor != nullptr) {
    outTextf(command->outputStream, kMsgCursorOpen, command->commandName, s->openCursor->name);
    return RC_EXISTS;
  }
  // The cursor gets a transaction of its own rather than the command's, because later fetch
  // commands go on using it until CloseCursor ends it.
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction for SQL cursor.~");
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  sqlQuery_SetDateTimeFormat(c->queryP, s->dateTimeFormat);
  GcDate date{};
  GcTime time{};
  int32_t offset = 0;
  sqlUtil_GetCurrentTime(&date, &time, &offset);
  StreamScope scope(command->outputStream);
  sqlQuery_Open(c->queryP, txn, date, time, offset, command->adminName);
  int report = sqlQuery_ReportError(command->outputStream, c->text, c->length, &c->status);
  // The cursor stays defined after a failed open. Its txnId and the session's openCursor have not
  // been set yet, so the query and the transaction are ended here directly and not through
  // CloseCursor.
  if (report < 0) {
    sqlQuery_Close(c->queryP);
    tmEnd(txn);
    return admTranslateSqlRc(report);
  }
  c->txnId = txn;
  c->rowsFetched = 0;
  c->endOfTable = 0;
  s->openCursor = c;
  return RC_OK;
}

// Writes up to `count` rows, 1 by default. With 5 rows and a count of 3, the calls write 3 rows,
// then 2 rows while noting the end, and the third returns RC_NOTFOUND.
int AdmSQLFetchNext(admCmdDesc* command) {
  SqlSession* s = SessionOf(command);
  if (s == nullptr) return RC_SYNTAX;
  if (int rc = TokenCounts(command, 2, 3); rc != RC_OK) return rc;
  int32_t count = 1;
  if (command->tokenCount == 3) {
    const char* token = command->tokens[2];
    size_t n = std::strlen(token);
    // Seven digits keep the sum at 9999999 or less, well within an int32_t. "250" builds up as 2,
    // 25, 250. A non-digit stops the loop, and the value built so far is then rejected.
    bool digits = n >= 1 && n <= 7;
    count = 0;
    for (size_t i = 0; digits && i < n; ++i) {
      digits = std::isdigit(static_cast<unsigned char>(token[i])) != 0;
      count = count * 10 + (token[i] - '0');
    }
    if (!digits || count < 1 || count > kFetchMax) {
      outTextf(command->outputStream, kMsgInvalidParm, command->commandName, token);
      return RC_SYNTAX;
    }
  }
  if (!s->cursorsAllowed) return NotInSession(command);
  Cursor* c = s->openCursor;
  if (c == nullptr) {
    outTextf(command->outputStream, kMsgCursorNotOpen, command->commandName);
    return RC_NOTFOUND;
  }
  if (c->endOfTable) return RC_NOTFOUND;
  StreamScope scope(command->outputStream);
  int written = 0;
  // The count is tested first, so no row is fetched that would not be written; such a row would be
  // lost to the next command.
  while (written < count && sqlQuery_Fetch(c->queryP) == 0) {
    if (written == 0) {
      outBeginTable(command->outputStream, sqlQuery_GetDegree(c->queryP));
      FormatColumnHeadings(command->outputStream, c->queryP, s);
    }
    OutputRow(command->outputStream, c->queryP);
    ++written;
    ++c->rowsFetched;
  }
  if (written > 0) outEndTable(command->outputStream);
  int report = sqlQuery_ReportError(command->outputStream, c->text, c->length, &c->status);
  // After an error the cursor stays open and the rows already written stand; closing it is left to
  // a later command.
  if (report < 0) return admTranslateSqlRc(report);
  if (c->status.code == SQL_NO_MORE_ROWS) c->endOfTable = 1;
  return RC_OK;
}

int AdmSQLCloseCursor(admCmdDesc* command) {
  SqlSession* s = SessionOf(command);
  if (s == nullptr) return RC_SYNTAX;
  if (int rc = TokenCounts(command, 2, 2); rc != RC_OK) return rc;
  if (!s->cursorsAllowed) return NotInSession(command);
  if (s->openCursor == nullptr) {
    outTextf(command->outputStream, kMsgCursorNotOpen, command->commandName);
    return RC_NOTFOUND;
  }
  CloseCursor(s);
  return RC_OK;
}

int AdmSQLDeleteCursor(admCmdDesc* command) {
  SqlSession* s = nullptr;
  Cursor* c = nullptr;
  char name[kCursorNameMax + 1];
  if (int rc = NamedCursor(command, &s, &c, name); rc != RC_OK) return rc;
  // An open cursor has to be closed first, or openCursor would point at freed storage and its
  // transaction would not be ended.
  if (s->openCursor == c) CloseCursor(s);
  // Walking the links instead of the cursors lets the head and the inner entries be removed alike.
  // The loop needs no null test because NamedCursor has just found `c` in this list.
  Cursor** link = &s->cursors;
  while (*link != c) link = &(*link)->next;
  *link = c->next;
  DiscardCursor(c);
  return RC_OK;
}

// Describes the result columns without fetching, so the cursor need not be open. The three rows
// are type code, length and scale: a DECIMAL(9,2) column shows 4, 9 and 2.
int AdmSQLDisplayCursor(admCmdDesc* command) {
  SqlSession* s = nullptr;
  Cursor* c = nullptr;
  char name[kCursorNameMax + 1];
  if (int rc = NamedCursor(command, &s, &c, name); rc != RC_OK) return rc;
  OutputStream* stream = command->outputStream;
  const int degree = sqlQuery_GetDegree(c->queryP);
  outBeginTable(stream, degree);
  for (int i = 0; i < degree; ++i) {
    char unnamed[32];
    const char* heading = sqlQuery_GetColumnName(c->queryP, i);
    if (heading == nullptr || heading[0] == '\0') {
      std::snprintf(unnamed, sizeof(unnamed), "Unnamed[%d]", i + 1);
      heading = unnamed;
    }
    int n = static_cast<int>(std::strlen(heading));
    outTabColumnStr(stream, n < 4 ? 4 : n, 1, heading, n);
  }
  for (int row = 0; row < 3; ++row) {
    for (int i = 0; i < degree; ++i) {
      SqlValue* v = sqlQuery_GetColumnValue(c->queryP, i);
      // Values for a type class the switch does not know; classes without a length or scale show 0
      // there.
      int type = 3, length = 0, scale = 0;
      switch (v->typeClass) {
        case SQL_CLASS_BOOLEAN: type = 1; break;
        case SQL_CLASS_SMALLINT: type = 2; break;
        case SQL_CLASS_INTEGER: type = 3; break;
        case SQL_CLASS_DECIMAL:
          type = 4;
          length = v->vector->GetDecimalPrecision(v);
          scale = v->vector->GetDecimalScale(v);
          break;
        case SQL_CLASS_FLOAT: type = 5; break;
        case SQL_CLASS_CHAR:
          type = v->vector->GetStringForm(v) == 0 ? 6 : 7;
          length = v->vector->GetStringMaxLen(v);
          break;
        case SQL_CLASS_DATE: type = 8; break;
        case SQL_CLASS_TIME: type = 9; break;
        case SQL_CLASS_TIMESTAMP: type = 10; break;
        case SQL_CLASS_INTERVAL: type = 11; break;
        case SQL_CLASS_ENUMERATED: type = 12; length = 18; break;
        default:
          // The switch runs once per row, so testing for row 0 gives one diagnostic per column
          // instead of three.
          if (row == 0) OUT_DIAG("Unknown data type code (%d) on DISPLAY CURSOR.~", static_cast<int>(v->typeClass));
          break;
      }
      outTabInt(stream, i, row == 0 ? type : row == 1 ? length : scale);
    }
  }
  outEndTable(stream);
  return RC_OK;
}

// Lists the cursors whose names match the pattern, or all of them without one, most recently
// defined first.
int AdmSQLQueryCursor(admCmdDesc* command) {
  SqlSession* s = SessionOf(command);
  if (s == nullptr) return RC_SYNTAX;
  char pattern[kCursorNameMax * 2 + 2] = "*";
  if (command->positionalCount > 2) {
    std::snprintf(pattern, sizeof(pattern), "%s", command->tokens[2]);
    // Cursor names are stored in capitals, so the pattern is raised to match them.
    for (char* p = pattern; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  const int patternLength = static_cast<int>(std::strlen(pattern));
  EncodePattern(pattern, patternLength);
  OutputStream* stream = command->outputStream;
  int listed = 0;
  for (Cursor* c = s->cursors; c != nullptr; c = c->next) {
    if (!Match(c->name, static_cast<int>(std::strlen(c->name)), pattern, patternLength)) continue;
    // The table begins with the first match, so when nothing matches the 2034 message stands alone
    // with no empty table before it.
    if (listed++ == 0) {
      outBeginTable(stream, 5);
      outTabColumn(stream, 10, 0, 25091);
      outTabColumn(stream, 4, 2, 25092);
      outTabColumn(stream, 8, 1, 25093);
      outTabColumn(stream, 4, 2, 25094);
      outTabColumn(stream, 45, 0, 25095);
    }
    outTabString(stream, 0, c->name, static_cast<int>(std::strlen(c->name)));
    outTabText(stream, 1, s->openCursor == c ? 25484 : 25485);
    outTabInt(stream, 2, c->rowsFetched);
    outTabText(stream, 3, c->endOfTable ? 25484 : 25485);
    outTabString(stream, 4, c->text, c->length);
  }
  if (listed == 0) {
    outTextf(stream, kMsgNoMatch, command->commandName);
    return RC_NOTFOUND;
  }
  outEndTable(stream);
  return RC_OK;
}
