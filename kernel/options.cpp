// The option file and the server options: ReadOptions, the server option
// table in match order, the value parsers shared with the platform options
// (kernel/platform_options.cpp), the line display and the TRACE lines.
// See kernel/README.md ("Options").
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kernel/opt.h"
#include "kernel/opt_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"

namespace opt {

// ===========================================================================
// Words, numbers and the value parsers
// ===========================================================================

int Position(const OptLine& line, const char* at) { return static_cast<int>(at - line.text); }

char* NextWord(char** cursor, char* out, const char** start) {
  GetLToken(cursor, out, OPT_LINE_MAX);
  *start = *cursor - std::strlen(out);
  return out;
}

void ConvertDecimal(const char* word, int64_t* value, bool* overflow, bool* digitsOnly) {
  *digitsOnly = true;
  for (const char* p = word; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
      *digitsOnly = false;
      break;
    }
  }
  const char* p = word;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t magnitude = 0;
  bool big = false;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    // Saturate well above the 32-bit range: only "too big" matters.
    if (magnitude < (int64_t{1} << 40)) magnitude = magnitude * 10 + (*p - '0');
    else big = true;
  }
  *value = negative ? -magnitude : magnitude;
  *overflow = big || *value > INT32_MAX || *value < INT32_MIN;
}

namespace {

// The next word as a decimal number from `minimum` to `maximum` (with
// `zeroInDigits`, a 0 only when written in digits): 0, or 1 after the value
// error.
int ReadNumber(const char* keyword, const OptLine& line, char** cursor, int32_t minimum, int32_t maximum,
               bool zeroInDigits, int32_t* value) {
  char word[OPT_LINE_MAX + 1];
  const char* start;
  NextWord(cursor, word, &start);
  int64_t number;
  bool overflow, digitsOnly;
  ConvertDecimal(word, &number, &overflow, &digitsOnly);
  if (overflow || number < minimum || number > maximum || (zeroInDigits && number == 0 && !digitsOnly)) {
    ValueError(keyword, line, Position(line, start));
    return 1;
  }
  *value = static_cast<int32_t>(number);
  return 0;
}

}  // namespace

int ParseLongInt(const char* keyword, const OptLine& line, char** cursor, int32_t minimum, int32_t maximum,
                 int32_t* value) {
  return ReadNumber(keyword, line, cursor, minimum, maximum, true, value);
}

int MinMaxInt(const char* keyword, const OptLine& line, char** cursor, int32_t minimum, int32_t maximum,
              int32_t* value) {
  return ReadNumber(keyword, line, cursor, minimum, maximum, false, value);
}

namespace {

// A word of `minimum` to `maximum` characters copied to `out`: 0, or 1 after
// the value error at `position`.
int TakeWord(const char* keyword, const OptLine& line, int position, const char* word, int minimum, int maximum,
             char* out) {
  const int length = static_cast<int>(std::strlen(word));
  if (length < minimum || length > maximum) {
    ValueError(keyword, line, position);
    return 1;
  }
  std::memcpy(out, word, static_cast<size_t>(length) + 1);
  return 0;
}

}  // namespace

int ParseString(const char* keyword, const OptLine& line, char** cursor, int minimum, int maximum, char* out) {
  char word[OPT_LINE_MAX + 1];
  const char* start;
  NextWord(cursor, word, &start);
  return TakeWord(keyword, line, Position(line, start), word, minimum, maximum, out);
}

int ParseFileName(const char* keyword, const OptLine& line, char** cursor, int minimum, int maximum, char* out) {
  const int position = Position(line, *cursor);
  // The line is at most OPT_LINE_MAX characters, so a token always fits.
  char word[OPT_LINE_MAX + 1];
  GetQuotedToken(cursor, word);
  return TakeWord(keyword, line, position, word, minimum, maximum, out);
}

int ParseChoice(const char* keyword, const OptLine& line, char** cursor, const Choice* choices, int count,
                int32_t* value) {
  char word[OPT_LINE_MAX + 1];
  const char* start;
  NextWord(cursor, word, &start);
  StrUpper(word);
  for (int i = 0; i < count; ++i) {
    if (Abbrev(word, choices[i].word, choices[i].minimum)) {
      *value = choices[i].value;
      return 0;
    }
  }
  ValueError(keyword, line, Position(line, start));
  return 1;
}

// ===========================================================================
// The line display
// ===========================================================================

void PrintLineError(int lineNumber, const char* line, int errorPosition) {
  const size_t length = std::strlen(line);
  char marker[OPT_LINE_MAX + 1];
  const size_t shown = length < sizeof(marker) - 1 ? length : sizeof(marker) - 1;
  std::memset(marker, '.', shown);
  marker[shown] = '\0';
  if (errorPosition >= 0 && static_cast<size_t>(errorPosition) < shown) marker[errorPosition] = '|';
  outMsgf(MSG_LINE_NUMBER, lineNumber);
  outMsgf(MSG_LINE_TEXT, line);
  outMsgf(MSG_LINE_MARKER, marker);
}

void ValueError(const char* keyword, const OptLine& line, int errorPosition) {
  outMsgf(MSG_BAD_VALUE, keyword, line.path);
  PrintLineError(line.number, line.text, errorPosition);
}

// ===========================================================================
// TRACE lines
// ===========================================================================

namespace {

constexpr char kMaxSizePrefix[] = "MAXSIZE=";

// A word that begins with MAXSIZE= in any case.
bool IsMaxSizeWord(const char* word) {
  for (size_t i = 0; i < sizeof(kMaxSizePrefix) - 1; ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != kMaxSizePrefix[i]) return false;
  }
  return true;
}

int MaxSizeOf(const char* word) {
  int64_t number;
  bool overflow, digitsOnly;
  ConvertDecimal(word + sizeof(kMaxSizePrefix) - 1, &number, &overflow, &digitsOnly);
  if (number < 0) return 0;
  return number > INT32_MAX ? INT32_MAX : static_cast<int>(number);
}

// BEGIN and VEKTRCFM: an optional file name, then an optional MAXSIZE=n.
void TraceBegin(char* cursor, int formatMode) {
  char name[OPT_LINE_MAX + 1];
  char word[OPT_LINE_MAX + 1];
  int maxSize = 0;
  GetQuotedToken(&cursor, name);
  if (IsMaxSizeWord(name)) {
    maxSize = MaxSizeOf(name);
    name[0] = '\0';
  } else {
    GetToken(&cursor, word);
    if (IsMaxSizeWord(word)) maxSize = MaxSizeOf(word);
  }
  TrBegin(nullptr, name[0] != '\0' ? name : nullptr, maxSize, formatMode);
}

}  // namespace

void TraceStatement(const OptLine& line, char* cursor) {
  char word[OPT_LINE_MAX + 1];
  const char* start;
  NextWord(&cursor, word, &start);
  StrUpper(word);
  if (Abbrev(word, "BEGIN", 1)) {
    TraceBegin(cursor, 0);
  } else if (Abbrev(word, "VEKTRCFM", 1)) {
    TraceBegin(cursor, 1);
  } else if (Abbrev(word, "END", 3)) {
    TrEnd(nullptr);
  } else if (Abbrev(word, "FLUSH", 2)) {
    TrFlush(nullptr);
  } else if (Abbrev(word, "QUERY", 1)) {
    TrQuery(nullptr);
  } else if (Abbrev(word, "LIST", 1)) {
    TrList(nullptr);
  } else if (Abbrev(word, "ENABLE", 3) || Abbrev(word, "DISABLE", 4)) {
    const bool enable = word[0] == 'E';
    char name[OPT_LINE_MAX + 1];
    for (GetToken(&cursor, name); name[0] != '\0'; GetToken(&cursor, name)) {
      StrUpper(name);
      if (enable) TrEnable(nullptr, name);
      else TrDisable(nullptr, name);
    }
  } else {
    ValueError("TRACE", line, Position(line, start));
  }
}

}  // namespace opt

// ===========================================================================
// The server option table
// ===========================================================================

namespace {

using opt::Choice;
using opt::OptLine;

struct OptRow;
// A row's handler: reads the value words at the cursor into the record.
// 0 when the line was taken; nonzero when it was refused (message 902 follows).
typedef int (*OptHandler)(ServerOptions* options, const OptRow& row, const OptLine& line, char* cursor);

struct OptRow {
  const char* keyword = nullptr;
  int minimum = 0;                                // shortest abbreviation
  OptHandler handler = nullptr;
  int32_t ServerOptions::*field = nullptr;        // integer, flag and keyword-list rows
  int32_t low = 0;                                // integer range, or text length maximum in `high`
  int32_t high = 0;
  const Choice* choices = nullptr;                // keyword-list rows
  int choiceCount = 0;
  char* (*text)(ServerOptions*) = nullptr;        // text rows: the field
  int index = 0;                                  // file-list and null pool name rows: which one
};

const Choice kYesNo[] = {{"YES", 1, 1}, {"NO", 1, 0}};
const Choice kOnOff[] = {{"ON", 2, 1}, {"OFF", 2, 0}};
const Choice kTrueFalse[] = {{"TRUE", 1, 1}, {"FALSE", 1, 0}};
const Choice kAnyYesNo[] = {{"YES", 1, 1}, {"TRUE", 1, 1}, {"ON", 2, 1},
                            {"NO", 1, 0},  {"FALSE", 1, 0}, {"OFF", 2, 0}};
const Choice kQueryAuth[] = {{"NONE", 2, 0},   {"SYSTEM", 2, 5},   {"STORAGE", 2, 4},
                             {"POLICY", 2, 3}, {"OPERATOR", 2, 2}, {"ANALYST", 2, 1}};
const Choice kMirrorVolume[] = {{"DB", 2, 0}, {"LOG", 2, 1}};
const Choice kMirrorReadMode[] = {{"NORMAL", 1, 0}, {"VERIFY", 1, 1}};
const Choice kMirrorWriteMode[] = {{"SEQUENTIAL", 1, 0}, {"PARALLEL", 1, 1}};

template <size_t N>
constexpr int Count(const Choice (&)[N]) {
  return static_cast<int>(N);
}

// Generic handlers ----------------------------------------------------------

int IntOption(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  int32_t value;
  if (opt::ParseLongInt(row.keyword, line, &cursor, row.low, row.high, &value) == 0) o->*row.field = value;
  return 0;
}

int SetFlag(ServerOptions* o, const OptRow& row, const OptLine&, char*) {
  o->*row.field = 1;
  return 0;
}

int ClearFlag(ServerOptions* o, const OptRow& row, const OptLine&, char*) {
  o->*row.field = 0;
  return 0;
}

int ChoiceOption(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  int32_t value;
  if (opt::ParseChoice(row.keyword, line, &cursor, row.choices, row.choiceCount, &value) == 0) {
    o->*row.field = value;
  }
  return 0;
}

int TextOption(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  char value[OPT_LINE_MAX + 1];
  if (opt::ParseString(row.keyword, line, &cursor, 1, row.high, value) == 0) std::strcpy(row.text(o), value);
  return 0;
}

int Ignore(ServerOptions*, const OptRow&, const OptLine&, char*) { return 0; }

// Options of their own --------------------------------------------------------

int TraceOption(ServerOptions*, const OptRow&, const OptLine& line, char* cursor) {
  opt::TraceStatement(line, cursor);
  return 0;
}

int PmCacheLimit(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  char word[OPT_LINE_MAX + 1];
  char* peek = cursor;
  GetToken(&peek, word);
  if (StrCmpNoCase(word, "*NONE*") == 0) {
    o->pmCacheLimit = -1;
    return 0;
  }
  // Any other word is a limit, however long its text.
  return IntOption(o, row, line, cursor);
}

int StatusMsgCnt(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  int32_t value;
  if (opt::ParseLongInt(row.keyword, line, &cursor, row.low, row.high, &value) == 0) o->statusMsgCnt = value * 1000;
  return 0;
}

// MIRRORREAD and MIRRORWRITE: DB or LOG, then the mode.
int MirrorOption(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  const bool read = row.choices == kMirrorReadMode;
  int32_t volume, mode;
  if (opt::ParseChoice(row.keyword, line, &cursor, kMirrorVolume, Count(kMirrorVolume), &volume) != 0) return 0;
  if (opt::ParseChoice(row.keyword, line, &cursor, row.choices, row.choiceCount, &mode) != 0) return 0;
  if (read) (volume == 0 ? o->dbMirrorRead : o->logMirrorRead) = mode;
  else (volume == 0 ? o->dbMirrorWrite : o->logMirrorWrite) = mode;
  return 0;
}

int AddToList(slist* list, const char* name) {
  slist grown = AddString(name, *list);
  if (grown == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "slist", static_cast<int>(std::strlen(name) + 1 + 2 * sizeof(char*)));
    return 1;
  }
  *list = grown;
  return 0;
}

int FileListOption(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  char name[OPT_LINE_MAX + 1];
  if (opt::ParseFileName(row.keyword, line, &cursor, 1, OPT_PATH_SIZE - 1, name) != 0) return 0;
  AddToList(row.index == 0 ? &o->volHistory : &o->devConfig, name);
  return 0;
}

int RiskCompression(ServerOptions* o, const OptRow&, const OptLine&, char*) {
  o->compressionRisk = 99;
  outPrintf(nullptr, "WARNING: RISK.COMPRESSION.CORRUPTION has been specified in the server options file~");
  return 0;
}

// Offered to the platform first, which may refuse it on some platforms.
int UseLargeBuffers(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  if (psProcessOption(line.path, line.keyword, cursor, line.text, line.number) != 0) return 1;
  return ChoiceOption(o, row, line, cursor);
}

int ServerName(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  char value[OPT_LINE_MAX + 1];
  if (opt::ParseString(row.keyword, line, &cursor, 1, OPT_SERVER_NAME_SIZE - 1, value) == 0) {
    StrUpper(value);
    std::strcpy(o->serverName, value);
  }
  return 0;
}

int NullPoolName(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  char value[OPT_LINE_MAX + 1];
  if (opt::ParseString(row.keyword, line, &cursor, 1, OPT_NULL_POOL_NAME_SIZE - 1, value) == 0) {
    std::strcpy(o->nullPoolNames[row.index], value);
  }
  return 0;
}

// The flag is cleared first, so a bad word leaves it off.
int DbPageShadow(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  o->dbPageShadow = 0;
  return ChoiceOption(o, row, line, cursor);
}

int DbPageShadowFile(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  char name[OPT_LINE_MAX + 1];
  if (opt::ParseFileName(row.keyword, line, &cursor, 1, OPT_PATH_SIZE - 1, name) == 0) {
    std::strcpy(o->dbPageShadowFile, name);
  }
  return 0;
}

int ThroughputData(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  int32_t value;
  if (opt::ParseLongInt(row.keyword, line, &cursor, row.low, row.high, &value) == 0) {
    o->throughputDataThreshold = value;
    o->throughputDataThreshold64 = Make64(static_cast<uint32_t>(value));
  }
  return 0;
}

int DriveAcquireRetry(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  char word[OPT_LINE_MAX + 1];
  char* peek = cursor;
  GetToken(&peek, word);
  StrUpper(word);
  if (Abbrev(word, "FOREVER", 7)) {
    o->driveAcquireRetry = 0;
    return 0;
  }
  if (Abbrev(word, "NEVER", 5)) {
    o->driveAcquireRetry = -1;
    return 0;
  }
  return IntOption(o, row, line, cursor);
}

// A rejected value sets the count to 1.
int ScratchVolError(ServerOptions* o, const OptRow& row, const OptLine& line, char* cursor) {
  int32_t value;
  o->scratchVolError = opt::ParseLongInt(row.keyword, line, &cursor, row.low, row.high, &value) == 0 ? value : 1;
  return 0;
}

#define OPT_INT(name, min, fieldName, lo, hi) \
  {.keyword = name, .minimum = min, .handler = IntOption, .field = &ServerOptions::fieldName, .low = lo, .high = hi}
#define OPT_SET(name, min, fieldName) \
  {.keyword = name, .minimum = min, .handler = SetFlag, .field = &ServerOptions::fieldName}
#define OPT_CLEAR(name, min, fieldName) \
  {.keyword = name, .minimum = min, .handler = ClearFlag, .field = &ServerOptions::fieldName}
#define OPT_CHOICE(name, min, fieldName, set)                                                    \
  {.keyword = name, .minimum = min, .handler = ChoiceOption, .field = &ServerOptions::fieldName, \
   .choices = set, .choiceCount = Count(set)}
#define OPT_TEXT(name, min, fieldName, maxLength)                                                     \
  {.keyword = name, .minimum = min, .handler = TextOption, .high = maxLength,                        \
   .text = [](ServerOptions* o) { return o->fieldName; }}
#define OPT_NULLPOOL(name, min, number) \
  {.keyword = name, .minimum = min, .handler = NullPoolName, .index = number}

// The server options in match order: the first keyword that the word
// abbreviates decides.
const OptRow kServerOptions[] = {
    OPT_INT("MAXSESSIONS", 4, maxSessions, 2, INT32_MAX),
    OPT_INT("BUFPOOLSIZE", 4, bufPoolSize, 256, INT32_MAX),
    OPT_INT("LOGPOOLSIZE", 4, logPoolSize, 128, INT32_MAX),
    OPT_INT("CKPTINTERVAL", 4, ckptInterval, 128, 10240),
    OPT_INT("COMMTIMEOUT", 5, commTimeout, 1, INT32_MAX),
    OPT_INT("IDLETIMEOUT", 5, idleTimeout, 1, 35791394),
    {.keyword = "TRACE", .minimum = 2, .handler = TraceOption},
    OPT_TEXT("LANGUAGE", 4, language, 16),
    OPT_TEXT("ALIASHALT", 6, aliasHalt, 16),
    OPT_INT("DATEFORMAT", 4, dateFormat, 1, 5),
    OPT_INT("TIMEFORMAT", 4, timeFormat, 1, 4),
    OPT_INT("NUMBERFORMAT", 3, numberFormat, 1, 6),
    OPT_INT("MESSAGEFORMAT", 3, messageFormat, 1, 2),
    OPT_INT("TXNGROUPMAX", 4, txnGroupMax, 4, 512),
    {.keyword = "PMCACHELIMIT", .minimum = 4, .handler = PmCacheLimit, .field = &ServerOptions::pmCacheLimit,
     .low = 0, .high = INT32_MAX},
    {.keyword = "STATUSMSGCNT", .minimum = 3, .handler = StatusMsgCnt, .low = 1, .high = 10000},
    OPT_INT("EXPINTERVAL", 5, expInterval, 0, 336),
    OPT_CHOICE("EXPQUIET", 5, expQuiet, kYesNo),
    OPT_CHOICE("EVENTSERVER", 9, eventServer, kYesNo),
    OPT_CLEAR("NLSOFF", 6, unicodeEnabled),
    {.keyword = "MIRRORREAD", .minimum = 7, .handler = MirrorOption, .choices = kMirrorReadMode,
     .choiceCount = Count(kMirrorReadMode)},
    {.keyword = "MIRRORWRITE", .minimum = 7, .handler = MirrorOption, .choices = kMirrorWriteMode,
     .choiceCount = Count(kMirrorWriteMode)},
    {.keyword = "VOLHISTORY", .minimum = 4, .handler = FileListOption, .index = 0},
    {.keyword = "VOLUMEHISTORY", .minimum = 7, .handler = FileListOption, .index = 0},
    {.keyword = "RISK.COMPRESSION.CORRUPTION", .minimum = 27, .handler = RiskCompression},
    OPT_CLEAR("NOMIGRRECL", 10, migrReclAllowed),
    OPT_CLEAR("TBOPQUEUE", 5, tbOpQueue),
    OPT_SET("NOPREEMPT", 9, noPreempt),
    OPT_SET("VERBCHECK", 9, verbCheck),
    OPT_SET("NOBUFPREFETCH", 8, noBufPrefetch),
    OPT_SET("LATCHMONITOR", 12, latchMonitor),
    {.keyword = "DEVCONFIG", .minimum = 7, .handler = FileListOption, .index = 1},
    OPT_SET("_RBS_", 5, rbs),
    OPT_CLEAR("NOSELFDESCRIBE", 7, selfDescribe),
    OPT_CHOICE("REQSYSAUTHOUTFILE", 6, reqSysAuthOutFile, kYesNo),
    OPT_CHOICE("QUERYAUTH", 6, queryAuth, kQueryAuth),
    OPT_INT("MOVEBATCHSIZE", 5, moveBatchSize, 1, 1000),
    OPT_INT("MOVESIZETHRESH", 5, moveSizeThresh, 1, 2048),
    {.keyword = "USELARGEBUFFERS", .minimum = 7, .handler = UseLargeBuffers,
     .field = &ServerOptions::useLargeBuffers, .choices = kYesNo, .choiceCount = Count(kYesNo)},
    OPT_INT("RESTOREINTERVAL", 10, restoreInterval, 0, 10080),
    OPT_INT("OFFSITERECLLIMIT", 8, offsiteReclLimit, 0, 10000),
    OPT_NULLPOOL("NULLPOOLNAME", 12, 0),
    OPT_NULLPOOL("NULLPOOLNAME1", 13, 1),
    OPT_NULLPOOL("NULLPOOLNAME2", 13, 2),
    OPT_NULLPOOL("NULLPOOLNAME3", 13, 3),
    OPT_NULLPOOL("NULLPOOLNAME4", 13, 4),
    OPT_NULLPOOL("NULLPOOLNAME5", 13, 5),
    OPT_NULLPOOL("NULLPOOLNAME6", 13, 6),
    OPT_NULLPOOL("NULLPOOLNAME7", 13, 7),
    OPT_NULLPOOL("NULLPOOLNAME8", 13, 8),
    OPT_NULLPOOL("NULLPOOLNAME9", 13, 9),
    OPT_NULLPOOL("NULLPOOLNAME10", 14, 10),
    OPT_NULLPOOL("NULLPOOLNAME11", 14, 11),
    OPT_NULLPOOL("NULLPOOLNAME12", 14, 12),
    OPT_NULLPOOL("NULLPOOLNAME13", 14, 13),
    OPT_NULLPOOL("NULLPOOLNAME14", 14, 14),
    OPT_NULLPOOL("NULLPOOLNAME15", 14, 15),
    OPT_NULLPOOL("NULLPOOLNAME16", 14, 16),
    OPT_CHOICE("NULLFILEDEVCLASS", 16, nullFileDevClass, kYesNo),
    {.keyword = "SERVERNAME", .minimum = 7, .handler = ServerName},
    OPT_INT("STAMAXPOOLEDSESSIONS", 4, staMaxPooledSessions, 0, 150),
    OPT_INT("RESTORESESSIONSTABLEGROUPMAX", 28, restoreSessionsTableGroupMax, 4, 512),
    {.keyword = "NOAGENTCONNECTION", .minimum = 17, .handler = Ignore},
    OPT_CHOICE("DISABLESCHEDS", 9, disableScheds, kYesNo),
    OPT_SET("NOCONFIGREF", 11, noConfigRefresh),
    OPT_SET("NORETRIEVEDATE", 14, noRetrieveDate),
    {.keyword = "DBPAGESHADOW", .minimum = 7, .handler = DbPageShadow, .field = &ServerOptions::dbPageShadow,
     .choices = kYesNo, .choiceCount = Count(kYesNo)},
    {.keyword = "DBPAGESHADOWFILE", .minimum = 13, .handler = DbPageShadowFile},
    OPT_CHOICE("SELFTUNEBUFPOOLSIZE", 11, selfTuneBufPoolSize, kYesNo),
    OPT_CHOICE("SELFTUNETXNSIZE", 11, selfTuneTxnSize, kYesNo),
    {.keyword = "THROUGHPUTDATATHRESHOLD", .minimum = 11, .handler = ThroughputData, .low = 0, .high = 99999999},
    OPT_INT("THROUGHPUTTIMETHRESHOLD", 11, throughputTimeThreshold, 0, 99999999),
    OPT_INT("LOGWARNFULLPERCENT", 12, logWarnFullPercent, 0, 98),
    OPT_SET("SEARCHMPQUEUE", 13, searchMpQueue),
    {.keyword = "DRIVEACQUIRERETRY", .minimum = 8, .handler = DriveAcquireRetry,
     .field = &ServerOptions::driveAcquireRetry, .low = -1, .high = 9999},
    OPT_INT("MPTIMEOUT", 9, mpTimeout, 30, 9999),
    OPT_CHOICE("ENABLEFILELIBRARIES", 13, enableFileLibraries, kYesNo),
    OPT_CHOICE("ADDITIONALRESTORESESSIONS", 25, additionalRestoreSessions, kYesNo),
    OPT_INT("SHAREDMOUNTRETRIES", 18, sharedMountRetries, 0, INT32_MAX),
    OPT_INT("SHAREDMOUNTRETRYINTERVAL", 24, sharedMountRetryInterval, 0, INT32_MAX),
    OPT_INT("RESOURCETIMEOUT", 9, resourceTimeout, 1, INT32_MAX),
    OPT_INT("FILEMOUNTDELAY", 14, fileMountDelay, 0, INT32_MAX),
    OPT_CHOICE("CONTEXTMESSAGING", 7, contextMessaging, kOnOff),
    OPT_CHOICE("REPORTRETRIEVE", 9, reportRetrieve, kYesNo),
    OPT_CHOICE("SFCALLCA", 8, sfCallCa, kTrueFalse),
    OPT_INT("MOUNTRETENTION", 8, mountRetention, 0, INT32_MAX),
    OPT_SET("SHOWWEBPANEL", 7, showWebPanel),
    OPT_INT("LTOLOCATETHRESHOLD", 18, ltoLocateThreshold, 0, INT32_MAX),
    OPT_INT("6720LOCATETHRESHOLD", 19, locate6720Threshold, 0, INT32_MAX),
    OPT_INT("TXNDELAY", 8, txnDelay, 0, INT32_MAX),
    OPT_CHOICE("CLIENTSUMMARYSTATISTICS", 23, clientSummaryStatistics, kOnOff),
    OPT_CHOICE("QNCUTF8EVENT", 7, qncUtf8Event, kAnyYesNo),
    {.keyword = "SCRATCHVOLERROR", .minimum = 10, .handler = ScratchVolError, .low = 0, .high = 20},
};

#undef OPT_INT
#undef OPT_SET
#undef OPT_CLEAR
#undef OPT_CHOICE
#undef OPT_TEXT
#undef OPT_NULLPOOL

const OptRow* FindServerOption(const char* word) {
  for (const OptRow& row : kServerOptions) {
    if (Abbrev(word, row.keyword, row.minimum)) return &row;
  }
  return nullptr;
}

void SetDefaults(ServerOptions* o) {
  o->maxSessions = 25;
  o->bufPoolSize = 2048;
  o->logPoolSize = 512;
  o->ckptInterval = 256;
  o->commTimeout = 60;
  o->idleTimeout = 15;
  o->dateFormat = 1;
  o->timeFormat = 1;
  o->numberFormat = 1;
  o->pmCacheLimit = -1;
  o->txnGroupMax = 40;
  o->expInterval = 24;
  o->dbMirrorRead = 0;
  o->logMirrorRead = 0;
  o->dbMirrorWrite = 0;
  o->logMirrorWrite = 1;
  if (o->volHistory != nullptr) PK_FREE(o->volHistory);
  o->volHistory = nullptr;
  o->migrReclAllowed = 1;
  if (o->devConfig != nullptr) PK_FREE(o->devConfig);
  o->devConfig = nullptr;
  StrCopyCut(o->language, sizeof(o->language), "AMENG");
  o->messageFormat = 1;
  o->rbs = 0;
  o->selfDescribe = 1;
  o->compressionRisk = 0;
  o->verbCheck = 0;
  o->moveBatchSize = 40;
  o->moveSizeThresh = 500;
  o->statusMsgCnt = 10000;
  o->unicodeEnabled = 1;
  o->restoreInterval = 1440;
  o->offsiteReclLimit = 0;
  o->throughputDataThreshold = 0;
  o->throughputTimeThreshold = 0;
  o->logWarnFullPercent = 90;
  o->throughputDataThreshold64 = Make64(0);
  o->reqSysAuthOutFile = 1;
  o->expQuiet = 0;
  o->useLargeBuffers = 1;
  o->noPreempt = 0;
  o->nullFileDevClass = 0;
  o->disableScheds = 0;
  o->noConfigRefresh = 0;
  o->noRetrieveDate = 0;
  o->eventServer = 1;
  o->dbPageShadow = 0;
  StrCopyCut(o->dbPageShadowFile, sizeof(o->dbPageShadowFile), "dbpgshdw.bdt");
  o->selfTuneBufPoolSize = 0;
  o->selfTuneTxnSize = 0;
  o->consoleTSOption = 0;
  o->queryAuth = 0;
  o->searchMpQueue = 0;
  o->serverName[0] = '\0';
  o->staMaxPooledSessions = 25;
  o->noBufPrefetch = 0;
  o->driveAcquireRetry = 0;
  o->mpTimeout = 30;
  o->localTimeAdjust = OPT_NO_TIME_ADJUST;
  o->gmtAdjust = OPT_NO_TIME_ADJUST;
  std::memset(o->startTime, 0, sizeof(o->startTime));
  // FILE libraries are available on this platform.
  o->enableFileLibraries = 1;
  o->sharedMountRetries = 60;
  o->sharedMountRetryInterval = 1;
  o->resourceTimeout = 60;
  o->fileMountDelay = 0;
  o->additionalRestoreSessions = 0;
  o->contextMessaging = 2;
  o->tbOpQueue = 1;
  o->sfCallCa = 1;
  o->reportRetrieve = 0;
  o->showWebPanel = 0;
  o->latchMonitor = 0;
  o->restoreSessionsTableGroupMax = 10;
  StrCopyCut(o->aliasHalt, sizeof(o->aliasHalt), "HALT");
  o->mountRetention = 60;
  o->ltoLocateThreshold = 524288;
  o->locate6720Threshold = 7168;
  o->txnDelay = 1;
  o->clientSummaryStatistics = 1;
  o->qncUtf8Event = 0;
  o->scratchVolError = 1;
}

// More than any option file holds.
constexpr long kOptionFileMaxBytes = 16L * 1024 * 1024;

// Reads the file line by line; every line that is neither blank nor a
// comment is one option.
void ReadLines(FILE* file, const char* path, ServerOptions* options) {
  char buffer[OPT_LINE_MAX + 1];
  char word[OPT_LINE_MAX + 1];
  int lineNumber = 0;
  while (std::fgets(buffer, sizeof(buffer), file) != nullptr) {
    ++lineNumber;
    size_t length = std::strlen(buffer);
    // A bound on the whole read, should the file grow while it is read.
    if (std::ftell(file) > kOptionFileMaxBytes) {
      outMsgf(opt::MSG_TOO_LONG, path, static_cast<int>(kOptionFileMaxBytes));
      break;
    }
    while (length > 0 && std::isspace(static_cast<unsigned char>(buffer[length - 1]))) buffer[--length] = '\0';
    if (length == 0) continue;
    char* cursor = buffer;
    const char* start;
    opt::NextWord(&cursor, word, &start);
    if (word[0] == '\0') continue;
    StrUpper(word);
    if (word[0] == '*') continue;
    const OptLine line{path, buffer, lineNumber, word, static_cast<int>(start - buffer)};
    const OptRow* row = FindServerOption(word);
    const int refused = row != nullptr ? row->handler(options, *row, line, cursor)
                                       : psProcessOption(path, word, cursor, buffer, lineNumber);
    if (refused != 0) {
      outMsgf(opt::MSG_UNKNOWN_OPTION, path);
      opt::PrintLineError(lineNumber, buffer, line.keywordPosition);
    }
  }
}

}  // namespace

// ===========================================================================
// Entry points
// ===========================================================================

void ReadOptions(const char* optionFilePath, ServerOptions* options) {
  if (options == nullptr) return;
  if (options->mutex == nullptr) pkCreateMutex(&options->mutex);
  std::memset(options->optionFilePath, 0, sizeof(options->optionFilePath));
  std::memset(options->nullPoolNames, 0, sizeof(options->nullPoolNames));
  const char* path = optionFilePath != nullptr ? optionFilePath : "";
  StrCopyCut(options->optionFilePath, sizeof(options->optionFilePath), path);
  SetDefaults(options);
  psOptionsDefaults();

  // A directory, a device or a FIFO is not read: it is reported and the
  // defaults stay, as for a missing file.
  int result = PS_FILE_OK;
  FILE* file = pkFopenRegular(path, "rt", &result);
  if (file == nullptr && result == PS_FILE_OPEN_FAILED) file = pkFopenRegular(path, "r", &result);
  if (file == nullptr) {
    if (result == PS_FILE_NOT_REGULAR || result == PS_FILE_LINK) outMsgf(opt::MSG_NOT_REGULAR, path);
    outMsgf(opt::MSG_NO_FILE, path);
    return;
  }
  outMsgf(opt::MSG_READING, path);
  ReadLines(file, path, options);
  psOptionsCleanup();
  pkFclose(file);
}

ServerOptions* optServerOptions() { return static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS)); }

const char* optGetLanguage(const ServerOptions* options) {
  return options != nullptr ? options->language : "AMENG";
}

int optMessageFormat() {
  const ServerOptions* options = optServerOptions();
  return options != nullptr ? options->messageFormat : 1;
}
