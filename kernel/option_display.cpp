// The run-time read side of the server options: the QUERY OPTION table, the
// OPTIONS SQL table's callbacks, typed access by option name
// (GetServerOption, SetServerOption), the console time-stamp setting and the
// texts of the format codes. The platform rows come from
// kernel/platform_options.cpp. See kernel/README.md ("Options").
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kernel/opt.h"
#include "kernel/opt_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"

// ===========================================================================
// Display helpers shared with the platform rows
// ===========================================================================

namespace opt {

bool RequiresDisplay(const char* pattern, const char* keyword) {
  if (pattern == nullptr) return true;
  return Match(keyword, static_cast<int>(std::strlen(keyword)), pattern, static_cast<int>(std::strlen(pattern))) != 0;
}

void MessageText(OutputStream* stream, int number, char* buffer) {
  buffer[0] = '\0';
  if (outSprintf(stream, buffer, number) <= 0) buffer[0] = '\0';
}

void WriteRow(OutputStream* stream, int labelMessage, const char* value) {
  outTabText(stream, OPT_FIELD_NAME, labelMessage);
  outTabString(stream, OPT_FIELD_VALUE, value, static_cast<int>(std::strlen(value)));
}

void WriteRowText(OutputStream* stream, int labelMessage, int valueMessage) {
  outTabText(stream, OPT_FIELD_NAME, labelMessage);
  outTabText(stream, OPT_FIELD_VALUE, valueMessage);
}

void WriteRowInt(OutputStream* stream, int labelMessage, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  WriteRow(stream, labelMessage, text);
}

void WriteSkip(OutputStream* stream) {
  outTabSkip(stream, OPT_FIELD_NAME);
  outTabSkip(stream, OPT_FIELD_VALUE);
}

}  // namespace opt

// ===========================================================================
// Format codes, console time stamps
// ===========================================================================

const char* DateFmter(int code) {
  static const char* const texts[] = {"1 (mm/dd/yyyy)", "2 (dd-mm-yyyy)", "3 (yyyy-mm-dd)", "4 (dd.mm.yyyy)",
                                      "5 (yyyy.mm.dd)"};
  return code >= 1 && code <= 5 ? texts[code - 1] : "?";
}

const char* TimeFmter(int code) {
  static const char* const texts[] = {"1 (hh:mm:ss)", "2 (hh,mm,ss)", "3 (hh.mm.ss)", "4 (hh:mm:ssA/P)"};
  return code >= 1 && code <= 4 ? texts[code - 1] : "?";
}

const char* NumFmter(int code) {
  static const char* const texts[] = {"1 (1,000.00)", "2 (1,000,00)", "3 (1 000,00)",
                                      "4 (1 000.00)", "5 (1.000,00)", "6 (1'000,00)"};
  return code >= 1 && code <= 6 ? texts[code - 1] : "?";
}

void SetConsoleTSOption(int value) {
  if (ServerOptions* options = optServerOptions()) options->consoleTSOption = value;
}

int GetConsoleTSOption() {
  const ServerOptions* options = optServerOptions();
  return options != nullptr ? options->consoleTSOption : 0;
}

// ===========================================================================
// The server rows of QUERY OPTION and of the OPTIONS table
// ===========================================================================

namespace {

enum RowKind {
  ROW_INT,
  ROW_DATE_FORMAT,
  ROW_TIME_FORMAT,
  ROW_NUMBER_FORMAT,
  ROW_TEXT,
  ROW_YESNO,
  ROW_MIRROR_READ,   // 23574 normal, 23575 verify
  ROW_MIRROR_WRITE,  // 23561 sequential, 23576 parallel
  ROW_VOLHISTORY,    // one row per file
  ROW_DEVCONFIG,     // one row per file
  ROW_STATUS_COUNT,  // the stored value divided by 1000
  ROW_QUERY_AUTH,
  ROW_NO_PREEMPT,    // QUERY OPTION shows the yes/no text in parentheses
  ROW_SHADOW_FILE,   // the OPTIONS table leaves an empty name out
};

struct ServerRow {
  const char* id;          // the row's name in an OPTIONS cursor
  const char* keyword;     // the keyword a QUERY OPTION pattern matches
  const char* altKeyword;  // a second keyword that matches too, or null
  int label;
  RowKind kind;
  int32_t ServerOptions::*number;
  const char* (*text)(const ServerOptions*);
};

#define SROW(name, label, kind, fieldName) {name, name, nullptr, label, kind, &ServerOptions::fieldName, nullptr}
#define SROW_TEXT(name, label, fieldName) \
  {name, name, nullptr, label, ROW_TEXT, nullptr, [](const ServerOptions* o) -> const char* { return o->fieldName; }}

// QUERY OPTION order.
const ServerRow kServerRows[] = {
    SROW("COMMTIMEOUT", 23581, ROW_INT, commTimeout),
    SROW("IDLETIMEOUT", 23582, ROW_INT, idleTimeout),
    SROW("BUFPOOLSIZE", 23583, ROW_INT, bufPoolSize),
    SROW("LOGPOOLSIZE", 23584, ROW_INT, logPoolSize),
    SROW("DATEFORMAT", 23587, ROW_DATE_FORMAT, dateFormat),
    SROW("TIMEFORMAT", 23588, ROW_TIME_FORMAT, timeFormat),
    SROW("NUMBERFORMAT", 23589, ROW_NUMBER_FORMAT, numberFormat),
    SROW("MESSAGEFORMAT", 23609, ROW_INT, messageFormat),
    SROW_TEXT("LANGUAGE", 23590, language),
    SROW_TEXT("ALIASHALT", 25311, aliasHalt),
    SROW("MAXSESSIONS", 23580, ROW_INT, maxSessions),
    SROW("EXPINTERVAL", 23578, ROW_INT, expInterval),
    SROW("EXPQUIET", 23577, ROW_YESNO, expQuiet),
    SROW("EVENTSERVER", 25162, ROW_YESNO, eventServer),
    {"DBMIRRORREAD", "MIRRORREAD", nullptr, 23570, ROW_MIRROR_READ, &ServerOptions::dbMirrorRead, nullptr},
    {"LOGMIRRORREAD", "MIRRORREAD", nullptr, 23571, ROW_MIRROR_READ, &ServerOptions::logMirrorRead, nullptr},
    {"DBMIRRORWRITE", "MIRRORWRITE", nullptr, 23572, ROW_MIRROR_WRITE, &ServerOptions::dbMirrorWrite, nullptr},
    {"LOGMIRRORWRITE", "MIRRORWRITE", nullptr, 23573, ROW_MIRROR_WRITE, &ServerOptions::logMirrorWrite, nullptr},
    {"VOLUMEHISTORY", "VOLUMEHISTORY", "VOLHISTORY", 23610, ROW_VOLHISTORY, nullptr, nullptr},
    {"DEVCONFIG", "DEVCONFIG", nullptr, 23612, ROW_DEVCONFIG, nullptr, nullptr},
    SROW("TXNGROUPMAX", 23613, ROW_INT, txnGroupMax),
    SROW("MOVEBATCHSIZE", 23615, ROW_INT, moveBatchSize),
    SROW("MOVESIZETHRESH", 23616, ROW_INT, moveSizeThresh),
    SROW("STATUSMSGCNT", 23614, ROW_STATUS_COUNT, statusMsgCnt),
    SROW("RESTOREINTERVAL", 23569, ROW_INT, restoreInterval),
    SROW("USELARGEBUFFERS", 23568, ROW_YESNO, useLargeBuffers),
    SROW("DISABLESCHEDS", 23619, ROW_YESNO, disableScheds),
    SROW("NOBUFPREFETCH", 23628, ROW_YESNO, noBufPrefetch),
    SROW("REQSYSAUTHOUTFILE", 23623, ROW_YESNO, reqSysAuthOutFile),
    SROW("SELFTUNEBUFPOOLSIZE", 23624, ROW_YESNO, selfTuneBufPoolSize),
    SROW("SELFTUNETXNSIZE", 23625, ROW_YESNO, selfTuneTxnSize),
    SROW("DBPAGESHADOW", 23626, ROW_YESNO, dbPageShadow),
    {"DBPAGESHADOWFILE", "DBPAGESHADOWFILE", nullptr, 23627, ROW_SHADOW_FILE, nullptr,
     [](const ServerOptions* o) -> const char* { return o->dbPageShadowFile; }},
    SROW("QUERYAUTH", 25228, ROW_QUERY_AUTH, queryAuth),
    SROW("LOGWARNFULLPERCENT", 23636, ROW_INT, logWarnFullPercent),
    SROW("THROUGHPUTDATATHRESHOLD", 23634, ROW_INT, throughputDataThreshold),
    SROW("THROUGHPUTTIMETHRESHOLD", 23635, ROW_INT, throughputTimeThreshold),
    SROW("NOPREEMPT", 23637, ROW_NO_PREEMPT, noPreempt),
    SROW("RESOURCETIMEOUT", 25289, ROW_INT, resourceTimeout),
    SROW("QNCUTF8EVENT", 23775, ROW_YESNO, qncUtf8Event),
};

#undef SROW
#undef SROW_TEXT

constexpr int kServerRowCount = static_cast<int>(sizeof(kServerRows) / sizeof(kServerRows[0]));

// The OPTIONS table's order: QUERY OPTION's, except that QNCUTF8EVENT comes
// before RESOURCETIMEOUT, the last server row.
int TableRow(int position) {
  const int resource = kServerRowCount - 2;
  if (position == resource) return kServerRowCount - 1;
  if (position == resource + 1) return resource;
  return position;
}

int TablePosition(const char* id) {
  for (int position = 0; position < kServerRowCount; ++position) {
    if (std::strcmp(kServerRows[TableRow(position)].id, id) == 0) return position;
  }
  return -1;
}

slist FileList(const ServerOptions* o, RowKind kind) { return kind == ROW_VOLHISTORY ? o->volHistory : o->devConfig; }

int ListCount(slist list) {
  int count = 0;
  if (list != nullptr) {
    while (list[count] != nullptr) ++count;
  }
  return count;
}

// The message whose text is the value of a mirror mode or query authority
// row; 0 for a query authority without one.
int ValueMessage(const ServerRow& row, int32_t value) {
  switch (row.kind) {
    case ROW_MIRROR_READ: return value != 0 ? 23575 : 23574;
    case ROW_MIRROR_WRITE: return value != 0 ? 23576 : 23561;
    case ROW_QUERY_AUTH: {
      static const int texts[] = {23621, 23444, 23443, 23441, 23442, 23440};
      return value >= 0 && value <= 5 ? texts[value] : 0;
    }
    default: return 0;
  }
}

// The value text of a single-valued row. `queryForm`: the QUERY OPTION form
// (NOPREEMPT in parentheses) rather than the OPTIONS table's.
void ValueText(OutputStream* stream, const ServerRow& row, const ServerOptions* o, bool queryForm, char* out) {
  char text[OPT_ROW_TEXT_SIZE];
  out[0] = '\0';
  switch (row.kind) {
    case ROW_INT:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%d", o->*row.number);
      break;
    case ROW_STATUS_COUNT:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%d", o->*row.number / 1000);
      break;
    case ROW_DATE_FORMAT:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s", DateFmter(o->*row.number));
      break;
    case ROW_TIME_FORMAT:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s", TimeFmter(o->*row.number));
      break;
    case ROW_NUMBER_FORMAT:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s", NumFmter(o->*row.number));
      break;
    case ROW_TEXT:
    case ROW_SHADOW_FILE:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s", row.text(o));
      break;
    case ROW_YESNO:
      opt::MessageText(stream, o->*row.number != 0 ? opt::MSG_YES : opt::MSG_NO, out);
      break;
    case ROW_NO_PREEMPT:
      opt::MessageText(stream, o->*row.number != 0 ? opt::MSG_YES : opt::MSG_NO, text);
      std::snprintf(out, OPT_ROW_TEXT_SIZE, queryForm ? "(%s)" : "%s", text);
      break;
    case ROW_MIRROR_READ:
    case ROW_MIRROR_WRITE:
      opt::MessageText(stream, ValueMessage(row, o->*row.number), out);
      break;
    case ROW_QUERY_AUTH: {
      const int message = ValueMessage(row, o->*row.number);
      if (message == 0) {
        OUT_DIAG("Invalid query quthoriyt in global options: %d.~", o->*row.number);
        opt::MessageText(stream, 23400, out);
      } else {
        opt::MessageText(stream, message, out);
      }
      break;
    }
    case ROW_VOLHISTORY:
    case ROW_DEVCONFIG:
      break;
  }
}

bool RowMatches(const char* pattern, const ServerRow& row) {
  return opt::RequiresDisplay(pattern, row.keyword) ||
         (pattern != nullptr && row.altKeyword != nullptr && opt::RequiresDisplay(pattern, row.altKeyword));
}

}  // namespace

void TabColHeader(OutputStream* stream, int columns) {
  outBeginTable(stream, columns);
  for (int pair = 0; pair < columns / 2; ++pair) {
    outTabColumn(stream, 17, 0, opt::MSG_HEAD_NAME);
    outTabColumn(stream, 20, 0, opt::MSG_HEAD_VALUE);
  }
}

int QueryOption(OutputStream* stream, const char* pattern) {
  const ServerOptions* o = optServerOptions();
  int begun = 0;
  int written = 0;
  if (pattern == nullptr) {
    TabColHeader(stream, 4);
    begun = 1;
  }
  auto begin = [&] {
    if (!begun) {
      TabColHeader(stream, 2);
      begun = 1;
    }
  };
  char value[OPT_ROW_TEXT_SIZE];
  for (int i = 0; o != nullptr && i < kServerRowCount; ++i) {
    const ServerRow& row = kServerRows[i];
    if (!RowMatches(pattern, row)) continue;
    if (row.kind == ROW_VOLHISTORY || row.kind == ROW_DEVCONFIG) {
      slist list = FileList(o, row.kind);
      for (int n = 0; list != nullptr && list[n] != nullptr; ++n) {
        begin();
        opt::WriteRow(stream, row.label, list[n]);
        ++written;
      }
      continue;
    }
    if ((row.kind == ROW_DATE_FORMAT || row.kind == ROW_TIME_FORMAT || row.kind == ROW_NUMBER_FORMAT) &&
        o->*row.number == 0) {
      continue;
    }
    begin();
    ValueText(stream, row, o, true, value);
    opt::WriteRow(stream, row.label, value);
    ++written;
  }
  if (pattern == nullptr && written % 2 != 0) opt::WriteSkip(stream);
  const int platform = psQueryOption(stream, pattern, &begun);
  if (begun) outEndTable(stream);
  return written > 0 || platform == 0 ? 0 : -1;
}

// ===========================================================================
// The OPTIONS table
// ===========================================================================

const SqlColumnDesc OPTIONS_ColumnVect[OPTIONS_DEGREE] = {
    {"OPTION_NAME", SQL_TYPE_VARCHAR, 40, 0, 0, opt::MSG_HEAD_NAME},
    {"OPTION_VALUE", SQL_TYPE_VARCHAR, 500, 0, 0, opt::MSG_HEAD_VALUE},
};

namespace {

void ClearCursor(optQueryState* cursor) {
  std::memset(cursor->name, 0, sizeof(cursor->name));
  cursor->index = 0;
  cursor->phase = 1;
  cursor->rowReady = 0;
  cursor->endFlag = 0;
}

// Sets a column of the row from a text, unless the query does not use it.
void SetColumn(SqlValue** row, int column, const char* text) {
  if (row == nullptr || row[column] == nullptr) return;
  SqlValue* value = row[column];
  if (value->vector != nullptr && value->vector->FromChar != nullptr) {
    value->vector->FromChar(value, text, static_cast<int>(std::strlen(text)));
  }
}

void MoveTo(optQueryState* cursor, int position) {
  cursor->index = 0;
  if (position >= kServerRowCount) {
    cursor->phase = 0;
    cursor->name[0] = '\0';
  } else {
    std::snprintf(cursor->name, sizeof(cursor->name), "%s", kServerRows[TableRow(position)].id);
  }
}

// The next server row into the buffers: 1 with a row, 0 when the server
// rows are done, -1 when the cursor names no server row.
int FetchServerRow(optQueryState* cursor, const ServerOptions* o, char* name, char* value) {
  int position = cursor->name[0] == '\0' ? 0 : TablePosition(cursor->name);
  if (position < 0) return -1;
  while (position < kServerRowCount) {
    const ServerRow& row = kServerRows[TableRow(position)];
    if (row.kind == ROW_VOLHISTORY || row.kind == ROW_DEVCONFIG) {
      slist list = FileList(o, row.kind);
      const int count = ListCount(list);
      if (cursor->index < count) {
        opt::MessageText(nullptr, row.label, name);
        std::snprintf(value, OPT_ROW_TEXT_SIZE, "%s", list[cursor->index]);
        if (++cursor->index >= count) MoveTo(cursor, position + 1);
        return 1;
      }
      MoveTo(cursor, ++position);
      continue;
    }
    if (row.kind == ROW_SHADOW_FILE && row.text(o)[0] == '\0') {
      MoveTo(cursor, ++position);
      continue;
    }
    opt::MessageText(nullptr, row.label, name);
    ValueText(nullptr, row, o, false, value);
    MoveTo(cursor, position + 1);
    return 1;
  }
  MoveTo(cursor, position);
  return 0;
}

}  // namespace

int OPTIONS_Open(void*, void*, void** cursor) {
  if (cursor == nullptr) return SQL_TABLE_FAILURE;
  auto* state = static_cast<optQueryState*>(PK_ALLOC(sizeof(optQueryState)));
  if (state == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "optQueryState", static_cast<int>(sizeof(optQueryState)));
    return SQL_TABLE_FAILURE;
  }
  ClearCursor(state);
  *cursor = state;
  return 0;
}

int OPTIONS_Reset(void* cursor, void*, SqlValue**, int, int) {
  if (cursor == nullptr) {
    OUT_DIAG("Invalid table handle for OPTIONS_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  ClearCursor(static_cast<optQueryState*>(cursor));
  return 0;
}

int OPTIONS_Fetch(void* cursor, void* context, SqlValue** row) {
  auto* state = static_cast<optQueryState*>(cursor);
  if (state == nullptr) {
    OUT_DIAG("Invalid table handle for OPTIONS_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  if (state->endFlag) return SQL_NO_MORE_ROWS;
  char name[OPT_ROW_TEXT_SIZE];
  char value[OPT_ROW_TEXT_SIZE];
  if (state->phase == 1) {
    const ServerOptions* o = optServerOptions();
    const int found = o != nullptr ? FetchServerRow(state, o, name, value) : -1;
    if (found < 0) {
      OUT_DIAG("Invalid option state in OPTIONS_Fetch %s~", state->name);
      return SQL_TABLE_FAILURE;
    }
    if (found > 0) {
      SetColumn(row, 0, name);
      SetColumn(row, 1, value);
      return 0;
    }
  }
  state->rowReady = 0;
  const int rc = psOPTIONS_Fetch(state, context, row, name, value);
  if (state->rowReady) {
    SetColumn(row, 0, name);
    SetColumn(row, 1, value);
  }
  if (rc != 0) {
    state->endFlag = 1;
    return rc;
  }
  return 0;
}

void OPTIONS_Close(void* cursor, void*) {
  if (cursor != nullptr) PK_FREE(cursor);
}

// ===========================================================================
// Typed access by option name
// ===========================================================================

namespace {

enum TypedKind { TYPED_INTEGER = OPT_KIND_INTEGER, TYPED_FLAG = OPT_KIND_FLAG, TYPED_TEXT = OPT_KIND_TEXT, TYPED_LIST = 100 };

struct TypedOption {
  const char* name;
  int minimum;
  TypedKind kind;
  int32_t ServerOptions::*field;  // integers and flags
  int32_t low;                    // integers: the range a value set must lie in
  int32_t high;                   // texts: the longest text a value set may have
  bool settable;
  char* (*text)(ServerOptions*);  // texts
  slist ServerOptions::*list;     // file lists
};

#define TINT(n, min, f, lo, hi) {n, min, TYPED_INTEGER, &ServerOptions::f, lo, hi, true, nullptr, nullptr}
#define TFLAG(n, min, f, set) {n, min, TYPED_FLAG, &ServerOptions::f, 0, 1, set, nullptr, nullptr}
#define TTEXT(n, min, f, longest) \
  {n, min, TYPED_TEXT, nullptr, 1, longest, true, [](ServerOptions* o) -> char* { return o->f; }, nullptr}
#define TLIST(n, min, f) {n, min, TYPED_LIST, nullptr, 1, OPT_PATH_SIZE - 1, true, nullptr, &ServerOptions::f}

const TypedOption kTypedOptions[] = {
    TINT("MAXSESSIONS", 4, maxSessions, 2, INT32_MAX),
    TINT("BUFPOOLSIZE", 4, bufPoolSize, 256, INT32_MAX),
    TINT("LOGPOOLSIZE", 4, logPoolSize, 128, INT32_MAX),
    TINT("CKPTINTERVAL", 4, ckptInterval, 128, 10240),
    TINT("COMMTIMEOUT", 5, commTimeout, 1, INT32_MAX),
    TINT("IDLETIMEOUT", 5, idleTimeout, 1, 35791394),
    // A format code of 0 is kept (its QUERY OPTION row is then left out).
    TINT("DATEFORMAT", 4, dateFormat, 0, 5),
    TINT("TIMEFORMAT", 4, timeFormat, 0, 4),
    TINT("NUMBERFORMAT", 3, numberFormat, 0, 6),
    TINT("MESSAGEFORMAT", 3, messageFormat, 1, 2),
    TINT("TXNGROUPMAX", 4, txnGroupMax, 4, 512),
    TINT("PMCACHELIMIT", 4, pmCacheLimit, -1, INT32_MAX),
    TINT("STATUSMSGCNT", 3, statusMsgCnt, 1000, 10000 * 1000),
    TINT("EXPINTERVAL", 5, expInterval, 0, 336),
    TINT("DBMIRRORREAD", 9, dbMirrorRead, 0, 1),
    TINT("LOGMIRRORREAD", 10, logMirrorRead, 0, 1),
    TINT("DBMIRRORWRITE", 9, dbMirrorWrite, 0, 1),
    TINT("LOGMIRRORWRITE", 10, logMirrorWrite, 0, 1),
    TINT("MIGRRECLIMATION", 8, migrReclAllowed, 0, 1),
    TINT("QUERYAUTH", 6, queryAuth, 0, 5),
    TINT("MOVEBATCHSIZE", 5, moveBatchSize, 1, 1000),
    TINT("MOVESIZETHRESH", 5, moveSizeThresh, 1, 2048),
    TINT("RESTOREINTERVAL", 10, restoreInterval, 0, 10080),
    TINT("OFFSITERECLLIMIT", 8, offsiteReclLimit, 0, 10000),
    TINT("STAMAXPOOLEDSESSIONS", 4, staMaxPooledSessions, 0, 150),
    TINT("DBPAGESHADOW", 7, dbPageShadow, 0, 1),
    TINT("THROUGHPUTDATATHRESHOLD", 11, throughputDataThreshold, 0, 99999999),
    TINT("THROUGHPUTTIMETHRESHOLD", 11, throughputTimeThreshold, 0, 99999999),
    TINT("LOGWARNFULLPERCENT", 12, logWarnFullPercent, 0, 98),
    TINT("DRIVEACQUIRERETRY", 8, driveAcquireRetry, -1, 9999),
    TINT("MPTIMEOUT", 9, mpTimeout, 30, 9999),
    TINT("SHAREDMOUNTRETRIES", 18, sharedMountRetries, 0, INT32_MAX),
    TINT("SHAREDMOUNTRETRYINTERVAL", 24, sharedMountRetryInterval, 0, INT32_MAX),
    TINT("RESOURCETIMEOUT", 9, resourceTimeout, 1, INT32_MAX),
    TINT("CONTEXTMESSAGING", 7, contextMessaging, 0, 2),
    TINT("LTOLOCATETHRESHOLD", 18, ltoLocateThreshold, 0, INT32_MAX),
    TINT("6720LOCATETHRESHOLD", 19, locate6720Threshold, 0, INT32_MAX),
    TFLAG("EXPQUIET", 5, expQuiet, true),
    TFLAG("EVENTSERVER", 9, eventServer, true),
    TFLAG("UNICODEENABLED", 6, unicodeEnabled, true),
    TFLAG("PREEMPT", 7, noPreempt, true),
    TFLAG("BUFPREFETCH", 6, noBufPrefetch, true),
    TFLAG("USELARGEBUFFERS", 7, useLargeBuffers, true),
    TFLAG("DISABLESCHEDS", 9, disableScheds, true),
    TFLAG("SELFTUNEBUFPOOLSIZE", 11, selfTuneBufPoolSize, true),
    TFLAG("SELFTUNETXNSIZE", 11, selfTuneTxnSize, true),
    TFLAG("SFCALLCA", 6, sfCallCa, false),
    TFLAG("QNCUTF8EVENT", 7, qncUtf8Event, false),
    TFLAG("SHOWWEBPANEL", 7, showWebPanel, false),
    TTEXT("LANGUAGE", 4, language, 16),
    TTEXT("ALIASHALT", 6, aliasHalt, 16),
    TTEXT("SERVERNAME", 7, serverName, OPT_SERVER_NAME_SIZE - 1),
    TTEXT("DBPAGESHADOWFILE", 13, dbPageShadowFile, OPT_PATH_SIZE - 1),
    TLIST("VOLHISTORY", 4, volHistory),
    TLIST("VOLUMEHISTORY", 7, volHistory),
    TLIST("DEVCONFIG", 7, devConfig),
};

#undef TINT
#undef TFLAG
#undef TTEXT
#undef TLIST

const TypedOption* FindTyped(const char* name) {
  if (name == nullptr) return nullptr;
  char word[64];
  if (std::strlen(name) >= sizeof(word)) return nullptr;  // longer than every name
  std::strcpy(word, name);
  StrUpper(word);
  for (const TypedOption& option : kTypedOptions) {
    if (Abbrev(word, option.name, option.minimum)) return &option;
  }
  return nullptr;
}

// Holds the record's mutex for a scope (when the record has one).
class OptionsLock {
 public:
  explicit OptionsLock(ServerOptions* options) : options_(options) {
    if (options_->mutex != nullptr) pkAcquireMutex(&options_->mutex);
  }
  ~OptionsLock() {
    if (options_->mutex != nullptr) pkReleaseMutex(&options_->mutex);
  }
  OptionsLock(const OptionsLock&) = delete;
  OptionsLock& operator=(const OptionsLock&) = delete;

 private:
  ServerOptions* options_;
};

// Stores a value into an option of the record (mutex held).
int StoreValue(ServerOptions* o, const TypedOption& option, const OptionValue* value) {
  if (!option.settable) return OPT_SET_NO_OPTION;
  switch (option.kind) {
    case TYPED_INTEGER:
    case TYPED_FLAG:
      if (value->kind != static_cast<int32_t>(option.kind)) return OPT_SET_BAD_VALUE;
      if (value->value < option.low || value->value > option.high) return OPT_SET_BAD_VALUE;
      o->*option.field = value->value;
      if (option.field == &ServerOptions::throughputDataThreshold) {
        o->throughputDataThreshold64 = Make64(static_cast<uint32_t>(value->value));
      }
      return OPT_SET_OK;
    case TYPED_TEXT:
    case TYPED_LIST: {
      if (value->kind != OPT_KIND_TEXT || value->text == nullptr) return OPT_SET_BAD_VALUE;
      const size_t length = std::strlen(value->text);
      if (length < static_cast<size_t>(option.low) || length > static_cast<size_t>(option.high)) {
        return OPT_SET_BAD_VALUE;
      }
      if (option.kind == TYPED_TEXT) {
        std::memcpy(option.text(o), value->text, length + 1);
        return OPT_SET_OK;
      }
      slist grown = AddString(value->text, o->*option.list);
      if (grown == nullptr) return OPT_SET_NO_RECORD;
      o->*option.list = grown;
      return OPT_SET_OK;
    }
  }
  return OPT_SET_NO_OPTION;
}

}  // namespace

OptionValue* GetServerOption(const char* name) {
  ServerOptions* o = optServerOptions();
  if (o == nullptr) return nullptr;
  auto* value = static_cast<OptionValue*>(PK_ALLOC(sizeof(OptionValue)));
  if (value == nullptr) return nullptr;
  std::memset(value, 0, sizeof(*value));
  bool filled = false;
  {
    OptionsLock lock(o);
    const TypedOption* option = FindTyped(name);
    if (option != nullptr) {
      switch (option->kind) {
        case TYPED_INTEGER:
        case TYPED_FLAG:
          value->kind = option->kind;
          value->value = o->*option->field;
          filled = true;
          break;
        case TYPED_TEXT: {
          const char* text = option->text(o);
          const size_t size = std::strlen(text) + 1;
          value->text = static_cast<char*>(PK_ALLOC(size));
          if (value->text != nullptr) {
            std::memcpy(value->text, text, size);
            value->kind = OPT_KIND_TEXT;
            filled = true;
          }
          break;
        }
        case TYPED_LIST:
          // A file list has no single value.
          break;
      }
    }
  }
  if (!filled) {
    PK_FREE(value);
    return nullptr;
  }
  return value;
}

int SetServerOption(const char* name, const OptionValue* value) {
  ServerOptions* o = optServerOptions();
  if (o == nullptr) return OPT_SET_NO_RECORD;
  OptionsLock lock(o);
  const TypedOption* option = FindTyped(name);
  if (option == nullptr || !option->settable) return OPT_SET_NO_OPTION;
  if (value == nullptr) return OPT_SET_BAD_VALUE;
  return StoreValue(o, *option, value);
}
