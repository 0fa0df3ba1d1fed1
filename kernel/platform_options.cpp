// The platform options (anchor slot 124): defaults, the option-file lines
// whose keyword is no server option (psProcessOption), the console-output
// switch, and the platform rows of QUERY OPTION and of the OPTIONS table.
// The value parsers are those of kernel/options.cpp. See kernel/README.md
// ("Options").
#include <cstdio>
#include <cstring>

#include "kernel/opt.h"
#include "kernel/opt_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

// Turns one option line at a time into fields of the PlatformOptions record, and turns the same
// fields back into text rows. Two tables drive the work: kPlatformOptions matches a keyword to a
// handler and the field it stores into, and kDisplayRows gives the label, the kind of value and
// the order for output. The state lives in the anchor's record, which every public entry point
// that needs it fetches anew and tests for null. psOptionsDefaults has to run before the option
// lines are processed, because it overwrites what they store. psQueryOption writes its rows in one
// pass, while psOPTIONS_Fetch gives one row per call and keeps its place in the caller's cursor.
const char* const commMethodOutStr[11] = {"DEFAULT", "TCPIP",   "SNAlu6.2", "NETBIOS", "NAMEDPIPE", "IPXSPX",
                                          "NETBEUI", "HTTP",    "SNMP",     "HTTPS",   "NONE"};

namespace {

using opt::OptLine;

// The shared-memory method's port; no option sets it (the method is not
// started by any option of this program).
constexpr int32_t kDefaultShmPort = 1510;

// Results of a line handler.
constexpr int kTaken = 0;
// Being taken does not mean that the value was good: several handlers report a bad value
// themselves and still return kTaken, so that no message 902 is added to their own.
constexpr int kRefused = 1;

// The display name of a method flag (the name table has no entry for the
// shared-memory flag, so the later flags are one place back in it).
const char* MethodName(int index) {
  if (index < PS_COMM_SHMEM) return commMethodOutStr[index];
  if (index == PS_COMM_SHMEM) return "SHMEM";
  // The slot of SHMEM is not in commMethodOutStr, so the flag right after it uses the entry with
  // SHMEM's own index. The eleven names therefore cover flag indexes up to 11; a new flag beyond
  // that needs a new name too.
  return commMethodOutStr[index - 1];
}

// Exact YES or NO: 0 with the flag, or 1 after message 901 with the marker
// just after the bad word.
int ExactYesNo(const char* keyword, const OptLine& line, char** cursor, int32_t* flag) {
  // Has room for a whole option line, so a single word from it fits. The parsing buffers of the
  // other handlers follow the same rule.
  char word[OPT_LINE_MAX + 1];
  GetToken(cursor, word);
  StrUpper(word);
  if (std::strcmp(word, "YES") == 0 || std::strcmp(word, "NO") == 0) {
    *flag = word[0] == 'Y' ? 1 : 0;
    // On this path the cursor stands behind the word; `flag` is written only here, so a caller
    // must not read it after a result of 1.
    return 0;
  }
  opt::ValueError(keyword, line, opt::Position(line, *cursor));
  return 1;
}

// Declared ahead because the handler type takes a row and the row in turn holds a handler.
struct PsRow;
// A line handler: kTaken or kRefused.
typedef int (*PsHandler)(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor);

// Integer options: what a bad value does besides message 901.
struct IntRule {
  // A pointer to member, so that one constant rule can serve whatever record the handler is given.
  int32_t PlatformOptions::*field;
  int32_t low;
  int32_t high;
  // The limits apply to the value as typed, before scaling. A new row must keep high times scale
  // within an int32_t: TCPWINDOWSIZE reaches 2048 x 1024 = 2097152.
  int32_t scale;     // the value is stored times this
  int refusedOnBad;  // kRefused: message 902 follows
  int receiverToClear;  // -1, or the receiver whose start flag a bad value clears
};

// One option-file keyword. `minimum` is the shortest abbreviation accepted; `rule` is read by the
// integer handlers alone, and `flag` by the YES/NO and unique-event handlers, which use it without
// a null test. The table fills rows with designated initializers, which must follow the order of
// these members, so moving a member means changing the rows as well.
struct PsRow {
  const char* keyword = nullptr;
  int minimum = 0;
  PsHandler handler = nullptr;
  IntRule rule = {nullptr, 0, 0, 1, kTaken, -1};
  int32_t PlatformOptions::*flag = nullptr;  // exact YES/NO and unique-event rows
};

// Shared by the integer handlers; `name` is what messages call the option and may differ from the
// row's keyword. A bad value leaves the field as it was, but can also switch off the receiver that
// depends on it: a wrong SNMPSUBAGENTPORT clears the start flag of PS_RCV_SNMP. Whether the line
// then counts as refused is decided by the row.
int IntOption(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor, const char* name) {
  int32_t value;
  if (opt::MinMaxInt(name, line, &cursor, row.rule.low, row.rule.high, &value) != 0) {
    if (row.rule.receiverToClear >= 0) p->receiverStart[row.rule.receiverToClear] = 0;
    return row.rule.refusedOnBad;
  }
  // TCPBUFSIZE 16 is stored as 16 x 1024 = 16384, the same figure that psOptionsDefaults sets.
  p->*row.rule.field = value * row.rule.scale;
  return kTaken;
}

int IntHandler(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  return IntOption(p, row, line, cursor, row.keyword);
}

// The heartbeat interval's message names it without its prefix.
int HeartbeatHandler(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  return IntOption(p, row, line, cursor, "HEARTBEATINTERVAL");
}

int ExactYesNoHandler(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  int32_t flag;
  if (ExactYesNo(row.keyword, line, &cursor, &flag) != 0) return kRefused;
  // Reached only after a good word, so a refused line keeps the earlier setting.
  p->*row.flag = flag;
  return kTaken;
}

// Unlike the exact YES/NO options, this one takes abbreviations down to one letter. It reports no
// value error of its own and leaves a bad word to the caller through kRefused.
int TcpNoDelay(PlatformOptions* p, const PsRow&, const OptLine&, char* cursor) {
  char word[OPT_LINE_MAX + 1];
  GetToken(&cursor, word);
  StrUpper(word);
  if (Abbrev(word, "NO", 1)) p->tcpNoDelay = 0;
  else if (Abbrev(word, "YES", 1)) p->tcpNoDelay = 1;
  else return kRefused;
  return kTaken;
}

// Flags add up over several COMMMETHOD lines; no line clears a method set by an earlier one. Only
// NONE and TCPIP take away the DEFAULT flag: after the defaults and a single line COMMMETHOD HTTP,
// both DEFAULT and HTTP are set, and both appear as rows in the output.
int CommMethod(PlatformOptions* p, const PsRow&, const OptLine&, char* cursor) {
  char word[OPT_LINE_MAX + 1];
  GetToken(&cursor, word);
  StrUpper(word);
  if (Abbrev(word, "NONE", 4)) {
    p->commMethods[PS_COMM_NONE] = 1;
    p->commMethods[PS_COMM_DEFAULT] = 0;
  } else if (Abbrev(word, "TCPIP", 3)) {
    p->commMethods[PS_COMM_TCPIP] = 1;
    p->commMethods[PS_COMM_DEFAULT] = 0;
  } else if (Abbrev(word, "HTTPS", 5)) {
    p->commMethods[PS_COMM_HTTPS] = 1;
  } else if (Abbrev(word, "HTTP", 4)) {
    p->commMethods[PS_COMM_HTTP] = 1;
  } else if (Abbrev(word, "SNMP", 4)) {
    p->commMethods[PS_COMM_SNMP] = 1;
  } else {
    return kRefused;
  }
  return kTaken;
}

// A Julian date: five or six digits whose last three are a day 1..366.
int TapeExpire(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  char word[OPT_LINE_MAX + 1];
  const char* start;
  opt::NextWord(&cursor, word, &start);
  const size_t length = std::strlen(word);
  // The length is tested along with the digits because the day is read from the last three places,
  // which a shorter word would not have.
  bool good = (length == 5 || length == 6) && IsNumericStr(word);
  if (good) {
    // For 99365 the last three digits give 3 x 100 + 6 x 10 + 5 = 365. Day 366 is accepted for any
    // year.
    const int day = (word[length - 3] - '0') * 100 + (word[length - 2] - '0') * 10 + (word[length - 1] - '0');
    good = day >= 1 && day <= 366;
  }
  if (!good) {
    opt::ValueError(row.keyword, line, opt::Position(line, start));
    return kTaken;
  }
  // The field is six bytes filled without a terminating zero, so five digits are moved right
  // behind a blank: 99365 becomes " 99365", while 100001 is copied as it is. ValueText relies on
  // this form when it shows the date.
  if (length == 6) {
    std::memcpy(p->tapeExpire, word, 6);
  } else {
    p->tapeExpire[0] = ' ';
    std::memcpy(p->tapeExpire + 1, word, 5);
  }
  return kTaken;
}

// For keywords that are recognised but have nothing to store: the rest of the line is not looked
// at, so no value on it can raise an error.
int TakenAtOnce(PlatformOptions*, const PsRow&, const OptLine&, char*) { return kTaken; }

// YES/Y or NO/N: 0 with the flag, 1 for any other word.
int ExitStartWord(char** cursor, int32_t* flag, const char** start) {
  // `start` receives the place where the word begins, so that the caller can put the error marker
  // on the word and not behind it. `flag` stays unset when the result is 1.
  char word[OPT_LINE_MAX + 1];
  opt::NextWord(cursor, word, start);
  StrUpper(word);
  if (std::strcmp(word, "YES") == 0 || std::strcmp(word, "Y") == 0) *flag = 1;
  else if (std::strcmp(word, "NO") == 0 || std::strcmp(word, "N") == 0) *flag = 0;
  else return 1;
  return 0;
}

// A wrong value of an exit option: the receiver's start flag cleared and
// the value error reported where the value stands.
void RefuseStart(int32_t* start, const PsRow& row, const OptLine& line, const char* at) {
  *start = 0;
  opt::ValueError(row.keyword, line, opt::Position(line, at));
}

// FILEEXIT and FILETEXTEXIT: start word, file name, optional mode.
int FileExit(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  // The row's keyword is the full one from the table, whatever abbreviation the line used, so
  // comparing it whole is enough to tell the two options apart.
  const bool text = std::strcmp(row.keyword, "FILETEXTEXIT") == 0;
  // References into the record: every assignment below takes effect at once, and an error further
  // along the line has to undo what was already stored.
  int32_t& start = p->receiverStart[text ? PS_RCV_FILETEXT : PS_RCV_FILE];
  char* name = text ? p->fileTextExitName : p->fileExitName;
  int32_t& mode = text ? p->fileTextExitMode : p->fileExitMode;

  const char* at;
  int32_t flag;
  if (ExitStartWord(&cursor, &flag, &at) != 0) {
    RefuseStart(&start, row, line, at);
    return kTaken;
  }
  // Stored before the name is checked; a missing or overlong name clears it again through
  // RefuseStart, so YES without a file name does not leave the receiver set to start.
  start = flag;
  char word[OPT_LINE_MAX + 1];
  opt::NextWord(&cursor, word, &at);
  // A missing name, or one longer than the record holds.
  if (word[0] == '\0' || std::strlen(word) >= PS_NAME_SIZE) {
    RefuseStart(&start, row, line, at);
    return kTaken;
  }
  // Fits with its zero, since a name of PS_NAME_SIZE characters or more was turned away above.
  std::strcpy(name, word);
  opt::NextWord(&cursor, word, &at);
  // Without a mode word the mode keeps its value, which is APPEND from the defaults unless an
  // earlier line changed it.
  if (word[0] == '\0') return kTaken;
  StrUpper(word);
  if (std::strcmp(word, "APPEND") == 0) mode = PS_EXIT_APPEND;
  else if (std::strcmp(word, "REPLACE") == 0) mode = PS_EXIT_REPLACE;
  else if (std::strcmp(word, "PRESERVE") == 0) mode = PS_EXIT_PRESERVE;
  else {
    // Start flag and name were both stored by now, so both are taken back. This is the one error
    // of the exit file options that returns kRefused; a bad start word or name returns kTaken
    // after its message.
    start = 0;
    name[0] = '\0';
    opt::ValueError(row.keyword, line, opt::Position(line, at));
    return kRefused;
  }
  return kTaken;
}

// A bad start word does not end the line here as it does in FileExit: the name is still read and
// stored, and a line with both parts wrong reports two errors. The start flag is 1 at the end only
// when the start word was YES or Y and the name was good.
int UserExit(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  int32_t& start = p->receiverStart[PS_RCV_USEREXIT];
  const char* at;
  int32_t flag;
  if (ExitStartWord(&cursor, &flag, &at) != 0) {
    RefuseStart(&start, row, line, at);
  } else {
    start = flag;
  }
  char word[OPT_LINE_MAX + 1];
  opt::NextWord(&cursor, word, &at);
  if (word[0] == '\0' || std::strlen(word) >= PS_NAME_SIZE) {
    RefuseStart(&start, row, line, at);
  } else {
    std::strcpy(p->userExitName, word);
  }
  return kTaken;
}

// A host name of 1 to 63 characters, upper-cased; a bad one clears the
// receiver's start flag.
int HostName(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  const bool snmp = std::strcmp(row.keyword, "SNMPSUBAGENTHOST") == 0;
  char value[OPT_LINE_MAX + 1];
  // The upper limit leaves room for the zero that strcpy adds below. On failure the stored host
  // name stays, and only the receiver is switched off.
  if (opt::ParseString(row.keyword, line, &cursor, 1, PS_HOST_SIZE - 1, value) != 0) {
    p->receiverStart[snmp ? PS_RCV_SNMP : PS_RCV_EVENT_CONSOLE] = 0;
    return kTaken;
  }
  StrUpper(value);
  std::strcpy(snmp ? p->snmpSubagentHost : p->qncHostName, value);
  return kTaken;
}

// The value may have one to four characters. Only YES, in any case, sets the flag; another word
// within that length stores 0 and is taken, whereas a value that ParseString turns down stores 0
// and is refused.
int UniqueEvents(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  int32_t& flag = p->*row.flag;
  char value[OPT_LINE_MAX + 1];
  if (opt::ParseString(row.keyword, line, &cursor, 1, 4, value) != 0) {
    flag = 0;
    return kRefused;
  }
  StrUpper(value);
  flag = std::strcmp(value, "YES") == 0 ? 1 : 0;
  return kTaken;
}

// The value is the start flag of the event console receiver itself, so there is no separate field.
// A bad word switches the receiver off, unlike the plain YES/NO options, which keep their setting.
int QncBeginEventLogging(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  int32_t flag;
  if (ExactYesNo(row.keyword, line, &cursor, &flag) != 0) {
    p->receiverStart[PS_RCV_EVENT_CONSOLE] = 0;
    return kRefused;
  }
  p->receiverStart[PS_RCV_EVENT_CONSOLE] = flag;
  return kTaken;
}

int AcsAccessId(PlatformOptions* p, const PsRow& row, const OptLine& line, char* cursor) {
  char value[OPT_LINE_MAX + 1];
  // A value that fails the length check leaves the earlier id in place, and the line still counts
  // as taken.
  if (opt::ParseString(row.keyword, line, &cursor, 1, PS_ACS_ID_SIZE - 1, value) == 0) {
    std::strcpy(p->acsAccessId, value);
  }
  return kTaken;
}

// The values inside `rule` go by position, in the order of IntRule's members. Naming the field
// through &PlatformOptions:: lets the compiler reject a misspelt field or one that is not an
// int32_t.
#define PS_INT(name, min, fieldName, lo, hi, scaleBy, onBad, receiver) \
  {.keyword = name, .minimum = min, .handler = IntHandler,             \
   .rule = {&PlatformOptions::fieldName, lo, hi, scaleBy, onBad, receiver}}
// Leaves `rule` at its default with a null field, so such a row must not be given an integer
// handler.
#define PS_YESNO(name, min, fieldName) \
  {.keyword = name, .minimum = min, .handler = ExactYesNoHandler, .flag = &PlatformOptions::fieldName}

// The platform options in match order.
const PsRow kPlatformOptions[] = {
    PS_INT("TCPPORT", 3, tcpPort, 1024, 32767, 1, kRefused, -1),
    PS_INT("TCPWINDOWSIZE", 4, tcpWindowSize, 0, 2048, 1024, kTaken, -1),
    {.keyword = "TCPNODELAY", .minimum = 10, .handler = TcpNoDelay},
    PS_INT("TCPBUFSIZE", 4, tcpBufSize, 1, 64, 1024, kTaken, -1),
    PS_INT("HTTPSPORT", 6, httpsPort, 1, 32767, 1, kTaken, -1),
    PS_INT("HTTPPORT", 5, httpPort, 1, 32767, 1, kRefused, -1),
    {.keyword = "COMMMETHOD", .minimum = 4, .handler = CommMethod},
    PS_INT("MSGINTERVAL", 6, msgInterval, 1, 9999, 1, kTaken, -1),
    PS_INT("EOTBLOCK", 8, eotBlock, 0, INT32_MAX, 1, kTaken, -1),
    PS_YESNO("AUTOLABELSCRATCHTAPES", 14, autoLabelScratchTapes),
    PS_YESNO("ALLOW661XRESERVEDCAT", 20, allow661xReservedCat),
    PS_YESNO("ALLOWDDR", 8, allowDdr),
    {.keyword = "TAPEEXPIRE", .minimum = 7, .handler = TapeExpire},
    PS_YESNO("ENABLE6720LIBRARY", 10, enable6720Library),
    {.keyword = "USELARGEBUFFERS", .minimum = 7, .handler = TakenAtOnce},
    {.keyword = "FILEEXIT", .minimum = 6, .handler = FileExit},
    {.keyword = "USEREXIT", .minimum = 6, .handler = UserExit},
    {.keyword = "FILETEXTEXIT", .minimum = 6, .handler = FileExit},
    {.keyword = "SNMPHEARTBEATINTERVAL", .minimum = 21, .handler = HeartbeatHandler,
     .rule = {&PlatformOptions::snmpHeartbeatInterval, 0, 1440, 1, kTaken, PS_RCV_SNMP}},
    PS_INT("SNMPSUBAGENTPORT", 16, snmpSubagentPort, 1000, 32767, 1, kTaken, PS_RCV_SNMP),
    {.keyword = "SNMPSUBAGENTHOST", .minimum = 16, .handler = HostName},
    {.keyword = "SNMPSUBAGENT", .minimum = 12, .handler = TakenAtOnce},
    {.keyword = "SNMPMESSAGECATEGORY", .minimum = 5, .handler = TakenAtOnce},
    {.keyword = "QNCHOSTNAME", .minimum = 4, .handler = HostName},
    PS_INT("QNCPORT", 4, qncPort, 0, 32767, 1, kRefused, PS_RCV_EVENT_CONSOLE),
    {.keyword = "UNIQUEQNCEVENTS", .minimum = 9, .handler = UniqueEvents, .flag = &PlatformOptions::uniqueQncEvents},
    {.keyword = "UNIQUEKPXQNCEVENTS", .minimum = 9, .handler = UniqueEvents,
     .flag = &PlatformOptions::uniqueKpxQncEvents},
    {.keyword = "QNCBEGINEVENTLOGGING", .minimum = 4, .handler = QncBeginEventLogging},
    {.keyword = "ACSACCESSID", .minimum = 11, .handler = AcsAccessId},
    PS_INT("ACSTIMEOUTX", 11, acsTimeout, 1, 100, 1, kTaken, -1),
    PS_YESNO("ACSLOCKDRIVE", 12, acsLockDrive),
    PS_YESNO("ACSAUDIT", 8, acsAudit),
    PS_YESNO("ACSQUICKINIT", 12, acsQuickInit),
    PS_YESNO("KLTAPEDRIVERGENERIC", 18, klTapeDriverGeneric),
    PS_YESNO("6614SHARED", 10, shared6614),
    PS_YESNO("SHAREDLIBIDLE", 13, sharedLibIdle),
};

#undef PS_INT
#undef PS_YESNO

// The first row that matches wins, so the order of the table and the minimum lengths together
// settle short forms. TCP alone has three letters and can only mean TCPPORT, because TCPWINDOWSIZE
// and TCPBUFSIZE ask for four and TCPNODELAY for all ten.
const PsRow* FindRow(const char* keyword) {
  for (const PsRow& row : kPlatformOptions) {
    if (Abbrev(keyword, row.keyword, row.minimum)) return &row;
  }
  return nullptr;
}

}  // namespace

// ===========================================================================
// The record and the option-file lines
// ===========================================================================

PlatformOptions* psPlatformOptions() {
  // Null as long as the anchor slot is empty. The pointer stays owned by the anchor; callers here
  // neither keep nor free it.
  return static_cast<PlatformOptions*>(pkGetAnchor(ANCHOR_PLATFORM_OPTIONS));
}

void psOptionsDefaults() {
  PlatformOptions* p = psPlatformOptions();
  if (p == nullptr) return;
  // The console-output flag belongs to the entry point and stays as it is.
  p->tcpPort = 1500;
  // The window and buffer sizes are held already multiplied by 1024, so a default written here has
  // to be in that unit and not in the one used in the option file.
  p->tcpWindowSize = 0;
  // All flags are cleared before DEFAULT is set, so a repeated call also forgets methods chosen by
  // earlier option lines.
  for (int32_t& method : p->commMethods) method = 0;
  p->commMethods[PS_COMM_DEFAULT] = 1;
  p->httpPort = 1580;
  p->httpsPort = 1543;
  p->tcpBufSize = 16384;
  p->msgInterval = 1;
  p->eotBlock = 0;
  p->autoLabelScratchTapes = 0;
  p->allow661xReservedCat = 0;
  p->allowDdr = 0;
  p->klTapeDriverGeneric = 0;
  p->tcpNoDelay = 1;
  p->blockDiskSwitch = 0;
  // Exactly six bytes with a leading blank and no zero, the same form that TapeExpire stores for a
  // five-digit date.
  std::memcpy(p->tapeExpire, " 99365", 6);
  p->enable6720Library = 0;
  p->shmPort = kDefaultShmPort;
  p->optionFilePath[0] = '\0';
  p->executablePath[0] = '\0';
  p->fileExitName[0] = '\0';
  p->userExitName[0] = '\0';
  p->fileExitMode = PS_EXIT_APPEND;
  p->fileTextExitName[0] = '\0';
  p->fileTextExitMode = PS_EXIT_APPEND;
  // Every receiver starts as enabled, even those whose file or host name is still empty; option
  // lines with bad values then switch single ones off.
  for (int32_t& start : p->receiverStart) start = 1;
  p->snmpHeartbeatInterval = 5;
  StrCopyCut(p->snmpSubagentHost, sizeof(p->snmpSubagentHost), "127.0.0.1");
  p->snmpSubagentPort = 1521;
  p->qncHostName[0] = '\0';
  p->qncPort = 0;
  p->uniqueQncEvents = 0;
  p->uniqueKpxQncEvents = 0;
  p->acsAccessId[0] = '\0';
  p->acsTimeout = 1;
  p->acsLockDrive = 0;
  p->acsAudit = 0;
  p->acsQuickInit = 0;
  p->externalLibrarySwitch = 0;
  p->shared6614 = 0;
  p->dismount6720Switch = 0;
  p->sharedLibIdle = 0;
}

// Gives 0 when a handler took the line and 1 otherwise, which includes an unknown keyword, a null
// argument and a record that does not exist yet. `cursor` must point into `line`, because
// positions for messages are worked out from the distance between the two. `path` is passed on
// without a test.
int psProcessOption(const char* path, const char* keyword, char* cursor, const char* line, int lineNumber) {
  PlatformOptions* p = psPlatformOptions();
  if (p == nullptr || keyword == nullptr || cursor == nullptr || line == nullptr) return kRefused;
  const PsRow* row = FindRow(keyword);
  if (row == nullptr) return kRefused;
  // Counts back from the cursor by the length of the keyword as typed. With the line "TCPPORT
  // 1600" and the cursor at offset 7, right behind the keyword, the result is 7 - 7 = 0.
  const int keywordPosition = static_cast<int>(cursor - line) - static_cast<int>(std::strlen(keyword));
  const OptLine optLine{path, line, lineNumber, keyword, keywordPosition};
  return row->handler(p, *row, optLine, cursor);
}

// Nothing to release: none of the functions here obtains memory.
void psOptionsCleanup() {}

// Without a record the request is dropped and not remembered, so it has to come after the anchor
// slot is filled. The same holds for switching off.
void PsActivateConsoleOutput() {
  if (PlatformOptions* p = psPlatformOptions()) p->consoleOutput = 1;
}

void PsInactivateConsoleOutput() {
  if (PlatformOptions* p = psPlatformOptions()) p->consoleOutput = 0;
}

// Output counts as allowed while there is no record, so that early messages are not held back.
int PsConsoleOutputAllowed() {
  const PlatformOptions* p = psPlatformOptions();
  return p == nullptr ? 1 : p->consoleOutput;
}

// The fallback repeats the port set in psOptionsDefaults; the two numbers must be changed
// together.
int psGetTcpPort() {
  const PlatformOptions* p = psPlatformOptions();
  return p == nullptr ? 1500 : p->tcpPort;
}

// ===========================================================================
// QUERY OPTION and OPTIONS rows
// ===========================================================================

namespace {

// The kind decides which members of a display row are read and how the value is written. A new
// kind needs a case in ValueText, and one that can give several rows needs its own branch in both
// psQueryOption and psOPTIONS_Fetch.
enum PsValueKind {
  VALUE_DECIMAL,
  VALUE_YESNO,      // the texts of the yes and no messages
  VALUE_YESNO_WORD, // "Yes" or "No"
  VALUE_TEXT,
  VALUE_METHODS,    // one row per method flag set
  VALUE_FILE_EXIT,
  VALUE_FILE_TEXT_EXIT,
  VALUE_TAPE_EXPIRE,
};

// One displayed option. `label` is the message number whose text names the option. `number` must
// be set for the decimal and both yes/no kinds and `text` for VALUE_TEXT, since ValueText uses
// them without a null test; the other kinds leave both null.
struct PsDisplayRow {
  const char* keyword;
  int label;
  PsValueKind kind;
  int32_t PlatformOptions::*number;       // decimal and yes/no rows
  const char* (*text)(const PlatformOptions*);  // text rows
  bool patternOnly;   // QUERY OPTION shows the row only for a pattern
  bool inTable;       // the OPTIONS table has the row
};

#define ROW_INT(name, label, fieldName) {name, label, VALUE_DECIMAL, &PlatformOptions::fieldName, nullptr, false, true}
#define ROW_YESNO(name, label, fieldName) {name, label, VALUE_YESNO, &PlatformOptions::fieldName, nullptr, false, true}
// Text fields are reached through a function because a pointer to an array member carries the
// array's size in its type, so fields of different sizes could not share one. The lambda captures
// nothing and therefore converts to the plain function pointer.
#define ROW_TEXT(name, label, fieldName) \
  {name, label, VALUE_TEXT, nullptr, [](const PlatformOptions* p) -> const char* { return p->fieldName; }, false, true}

// The rows in display order.
const PsDisplayRow kDisplayRows[] = {
    ROW_INT("TCPPORT", 28500, tcpPort),
    ROW_INT("HTTPPORT", 28529, httpPort),
    ROW_INT("HTTPSPORT", 28543, httpsPort),
    ROW_INT("TCPWINDOWSIZE", 28517, tcpWindowSize),
    ROW_INT("TCPBUFSIZE", 28527, tcpBufSize),
    ROW_YESNO("TCPNODELAY", 28521, tcpNoDelay),
    {"COMMMETHOD", 28507, VALUE_METHODS, nullptr, nullptr, false, true},
    ROW_INT("MSGINTERVAL", 28515, msgInterval),
    ROW_INT("SHMPORT", 28520, shmPort),
    {"FILEEXIT", 28530, VALUE_FILE_EXIT, nullptr, nullptr, false, true},
    {"FILETEXTEXIT", 28545, VALUE_FILE_TEXT_EXIT, nullptr, nullptr, false, true},
    ROW_TEXT("USEREXIT", 28531, userExitName),
    {"TAPEEXPIRE", 28518, VALUE_TAPE_EXPIRE, nullptr, nullptr, true, false},
    {"EOTBLOCK", 28516, VALUE_DECIMAL, &PlatformOptions::eotBlock, nullptr, true, false},
    {"AUTOLABELSCRATCHTAPES", 28525, VALUE_YESNO, &PlatformOptions::autoLabelScratchTapes, nullptr, true, false},
    {"ALLOW661XRESERVEDCAT", 28524, VALUE_YESNO, &PlatformOptions::allow661xReservedCat, nullptr, true, false},
    {"ALLOWDDR", 28526, VALUE_YESNO, &PlatformOptions::allowDdr, nullptr, true, false},
    ROW_TEXT("ACSACCESSID", 28538, acsAccessId),
    ROW_INT("ACSTIMEOUTX", 28539, acsTimeout),
    ROW_YESNO("ACSLOCKDRIVE", 28541, acsLockDrive),
    ROW_YESNO("ACSQUICKINIT", 28544, acsQuickInit),
    ROW_INT("SNMPSUBAGENTPORT", 28532, snmpSubagentPort),
    ROW_TEXT("SNMPSUBAGENTHOST", 28533, snmpSubagentHost),
    ROW_INT("SNMPHEARTBEATINTERVAL", 28534, snmpHeartbeatInterval),
    ROW_TEXT("QNCHOSTNAME", 28535, qncHostName),
    ROW_INT("QNCPORT", 28536, qncPort),
    {"UNIQUEQNCEVENTS", 28555, VALUE_YESNO_WORD, &PlatformOptions::uniqueQncEvents, nullptr, false, true},
    {"UNIQUEKPXQNCEVENTS", 28556, VALUE_YESNO_WORD, &PlatformOptions::uniqueKpxQncEvents, nullptr, false, true},
    ROW_YESNO("SHAREDLIBIDLE", 25309, sharedLibIdle),
    ROW_YESNO("6614SHARED", 28546, shared6614),
    ROW_YESNO("ENABLE6720LIBRARY", 28519, enable6720Library),
};

#undef ROW_INT
#undef ROW_YESNO
#undef ROW_TEXT

// Taken from the table itself, so adding a row needs no change here.
constexpr int kDisplayRowCount = static_cast<int>(sizeof(kDisplayRows) / sizeof(kDisplayRows[0]));

const char* ExitModeText(int mode) {
  switch (mode) {
    case PS_EXIT_PRESERVE: return "(PRESERVE)";
    case PS_EXIT_REPLACE: return "(REPLACE)";
    // Any value other than the two above reads as APPEND, which is also the default mode.
    default: return "(APPEND)";
  }
}

// The value text of a row (not of the method rows). QUERY OPTION shows an
// exit file with its mode; the OPTIONS table shows the name only.
void ValueText(OutputStream* stream, const PsDisplayRow& row, const PlatformOptions* p, bool withMode,
               char* out) {
  // `out` must hold OPT_ROW_TEXT_SIZE bytes. It is emptied first so that a kind which writes
  // nothing still leaves a valid string.
  out[0] = '\0';
  switch (row.kind) {
    case VALUE_DECIMAL:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%d", p->*row.number);
      break;
    case VALUE_YESNO:
      opt::MessageText(stream, p->*row.number != 0 ? opt::MSG_YES : opt::MSG_NO, out);
      break;
    case VALUE_YESNO_WORD:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s", p->*row.number != 0 ? "Yes" : "No");
      break;
    case VALUE_TEXT:
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s", row.text(p));
      break;
    case VALUE_FILE_EXIT:
    case VALUE_FILE_TEXT_EXIT: {
      const bool text = row.kind == VALUE_FILE_TEXT_EXIT;
      const char* name = text ? p->fileTextExitName : p->fileExitName;
      // An unset exit file gives an empty value and not a lone "(APPEND)", although its mode
      // always has a value.
      if (name[0] == '\0' || !withMode) std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s", name);
      else std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s %s", name, ExitModeText(text ? p->fileTextExitMode : p->fileExitMode));
      break;
    }
    case VALUE_TAPE_EXPIRE: {
      // Six characters and the zero that the stored field lacks; printing the field directly would
      // read past it.
      char date[7];
      std::memcpy(date, p->tapeExpire, 6);
      date[6] = '\0';
      // Drops the padding blank: " 99365" is shown as 99365, and a six-digit date such as 100001
      // is shown whole.
      std::snprintf(out, OPT_ROW_TEXT_SIZE, "%s", date[0] == ' ' ? date + 1 : date);
      break;
    }
    case VALUE_METHODS:
      break;
  }
}

// Finds the row a fetch cursor stands on. Whole keywords are compared, since the cursor's name was
// copied from this table and is never an abbreviation.
int RowIndex(const char* keyword) {
  for (int i = 0; i < kDisplayRowCount; ++i) {
    if (std::strcmp(kDisplayRows[i].keyword, keyword) == 0) return i;
  }
  return -1;
}

// The next row of the OPTIONS table at or after `from` (-1 when none).
int NextTableRow(int from) {
  for (int i = from; i < kDisplayRowCount; ++i) {
    if (kDisplayRows[i].inTable) return i;
  }
  return -1;
}

}  // namespace

// A null pattern asks for all rows except the pattern-only ones and gives 0 even when nothing is
// written. With a pattern the result is -1 if no row came out, which tells the caller that nothing
// here matched.
int psQueryOption(OutputStream* stream, const char* pattern, int* headerBegun) {
  const PlatformOptions* p = psPlatformOptions();
  if (p == nullptr) return pattern == nullptr ? 0 : -1;
  int written = 0;
  // Called just before a row is written, so a pattern that matches nothing leaves no empty header.
  // The flag belongs to the caller, so a header already begun there is not repeated; a null
  // pointer means that no header is written here.
  auto begin = [&] {
    if (headerBegun != nullptr && *headerBegun == 0) {
      TabColHeader(stream, pattern != nullptr ? 2 : 4);
      *headerBegun = 1;
    }
  };
  char value[OPT_ROW_TEXT_SIZE];
  for (const PsDisplayRow& row : kDisplayRows) {
    // Has to come before the TAPEEXPIRE test below, which would otherwise hand a null pattern to
    // Abbrev; that row is marked pattern-only.
    if (row.patternOnly && pattern == nullptr) continue;
    // TAPEEXPIRE is shown for a pattern that abbreviates it, not one that
    // matches it.
    const bool shown = row.kind == VALUE_TAPE_EXPIRE ? Abbrev(pattern, "TAPEEXPIRE", 7) != 0
                                                     : opt::RequiresDisplay(pattern, row.keyword);
    if (!shown) continue;
    if (row.kind == VALUE_METHODS) {
      // Each flag that is set gives a row of its own under the same label. If none is set, the
      // option does not appear and `written` does not grow.
      for (int i = 0; i < PS_COMM_METHODS; ++i) {
        if (p->commMethods[i] == 0) continue;
        begin();
        opt::WriteRow(stream, row.label, MethodName(i));
        ++written;
      }
      continue;
    }
    begin();
    ValueText(stream, row, p, true, value);
    opt::WriteRow(stream, row.label, value);
    ++written;
  }
  // Without a pattern the header has four columns, so two rows share a line. An odd number of
  // rows, say 31, leaves the last line half filled, and the skip completes it.
  if (pattern == nullptr && written % 2 != 0) opt::WriteSkip(stream);
  return pattern == nullptr || written > 0 ? 0 : -1;
}

// Gives one row per call: 0 with both buffers filled, or SQL_NO_MORE_ROWS at the end. Between
// calls the cursor's `name` holds the keyword of the row to give next and `index` the method flag
// to resume at. A new scan must begin with an empty name, index 0 and endFlag 0. `valueBuffer`
// needs OPT_ROW_TEXT_SIZE bytes.
int psOPTIONS_Fetch(optQueryState* cursor, void*, SqlValue**, char* nameBuffer, char* valueBuffer) {
  if (cursor == nullptr) {
    OUT_DIAG("Invalid table handle for OPTIONS_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  // Tested before the name is looked at, because the name is emptied again at the end of the table
  // and would otherwise start the scan anew.
  if (cursor->endFlag) return SQL_NO_MORE_ROWS;
  const PlatformOptions* p = psPlatformOptions();
  int rowIndex = cursor->name[0] == '\0' ? NextTableRow(0) : RowIndex(cursor->name);
  // A name that is not in the display table, or one the OPTIONS table leaves out such as EOTBLOCK,
  // is an error and not an end of rows. The index is checked for -1 before it is used on the
  // table.
  if (p == nullptr || rowIndex < 0 || !kDisplayRows[rowIndex].inTable) {
    OUT_DIAG("Invalid option state in psOPTIONS_Fetch %s~", cursor->name);
    return SQL_TABLE_FAILURE;
  }
  cursor->rowReady = 0;
  // Usually runs once. It goes round again when COMMMETHOD has no flag left to show, so that the
  // call still returns a row, namely the next option's.
  while (rowIndex >= 0 && !cursor->rowReady) {
    const PsDisplayRow& row = kDisplayRows[rowIndex];
    bool stay = false;  // the method rows stay on COMMMETHOD while flags remain
    if (row.kind == VALUE_METHODS) {
      // With flags 1 and 4 set, the first call starts at 0, gives flag 1, stores index 2 and finds
      // flag 4 ahead, so it stays. The next call starts at 2, gives flag 4, finds none after it
      // and moves on to MSGINTERVAL.
      int i = cursor->index;
      while (i < PS_COMM_METHODS && p->commMethods[i] == 0) ++i;
      if (i < PS_COMM_METHODS) {
        opt::MessageText(nullptr, row.label, nameBuffer);
        std::snprintf(valueBuffer, OPT_ROW_TEXT_SIZE, "%s", MethodName(i));
        cursor->rowReady = 1;
        cursor->index = i + 1;
        int more = i + 1;
        while (more < PS_COMM_METHODS && p->commMethods[more] == 0) ++more;
        stay = more < PS_COMM_METHODS;
      }
    } else {
      opt::MessageText(nullptr, row.label, nameBuffer);
      ValueText(nullptr, row, p, false, valueBuffer);
      cursor->rowReady = 1;
    }
    if (!stay) {
      // The index has a meaning only within the method rows and is reset on leaving them.
      cursor->index = 0;
      rowIndex = NextTableRow(rowIndex + 1);
    }
  }
  // The last row is returned with 0 and the end is only noted here; the call after it reports
  // SQL_NO_MORE_ROWS.
  if (rowIndex < 0) {
    cursor->name[0] = '\0';
    cursor->endFlag = 1;
    if (!cursor->rowReady) return SQL_NO_MORE_ROWS;
  } else {
    // The name must fit whole, since the next call looks it up by exact comparison and a shortened
    // keyword would not be found.
    std::snprintf(cursor->name, sizeof(cursor->name), "%s", kDisplayRows[rowIndex].keyword);
  }
  return 0;
}
