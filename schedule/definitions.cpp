// Schedule definitions: DEFINE SCHEDULE and DELETE SCHEDULE, the deletion of
// schedules with their associations and pending rows (CsDoDeleteSched), the
// duration check (CsIsValidDuration) and the routine that writes association
// rows with their pending entries (CsDefAssoc). See schedule/README.md
// ("Schedule definitions").
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "table/tb.h"

using namespace cs;

namespace {

constexpr int kAdminScheduleObject = 2;  // the configuration kind of an administrative schedule

// One accepted value word of a keyword, its shortest form and its code.
struct Word {
  // The text a user types is upper-cased and compared with this word through Abbrev, so the entry
  // itself must be in upper case.
  const char* word;
  int minimum;
  int32_t code;
};

// Order and shortest lengths together decide what an abbreviation means, because MatchWord takes
// the first entry that fits. "I" gives INCREMENTAL, since the two IMAGE words need seven letters:
// IMAGEBA and IMAGERE are the shortest forms that tell them apart. A new word must not shorten the
// distance between such neighbours. The codes are what column 11 of a Schedules row stores, so
// they must keep their values.
const Word kActions[] = {{"INCREMENTAL", 1, 0}, {"IMAGEBACKUP", 7, 8}, {"SELECTIVE", 1, 1},
                         {"ARCHIVE", 1, 2},     {"RESTORE", 3, 3},     {"IMAGERESTORE", 7, 9},
                         {"RETRIEVE", 3, 4},    {"MACRO", 1, 5},       {"COMMAND", 1, 6}};
// The codes 1 and 2 match Definition::type, where 0 means that no TYPE was given.
const Word kTypes[] = {{"ADMINISTRATIVE", 1, 1}, {"CLIENT", 1, 2}};
const Word kYesNo[] = {{"NO", 1, 0}, {"YES", 1, 1}};
// "M" means MINUTES here but MONTHS in kPerUnits, so the two tables cannot be merged. INDEFINITE
// goes together only with a ONETIME period; CsIsValidDuration enforces that.
const Word kDurUnits[] = {{"SECONDS", 1, csTimeSeconds}, {"MINUTES", 1, csTimeMinutes}, {"HOURS", 1, csTimeHours},
                          {"DAYS", 1, csTimeDays},       {"INDEFINITE", 3, csTimeIndefinite}};
// There is no MINUTES entry: the shortest period other than one in seconds is an hour, and
// CsIsValidDuration likewise refuses a period in minutes.
const Word kPerUnits[] = {{"SECONDS", 1, csTimeSeconds}, {"HOURS", 1, csTimeHours},   {"DAYS", 1, csTimeDays},
                          {"WEEKS", 1, csTimeWeeks},     {"MONTHS", 1, csTimeMonths}, {"YEARS", 1, csTimeYears},
                          {"ONETIME", 1, csTimeOnce}};
// WEEKDAY and WEEKEND share their first four letters and so need five, which leaves "W" free for
// WEDNESDAY. "S" and "T" alone match nothing, because SUNDAY, SATURDAY, TUESDAY and THURSDAY each
// need two letters.
const Word kDays[] = {{"ANY", 3, csDayAny},         {"WEEKDAY", 5, csDayWeekday},    {"WEEKEND", 5, csDayWeekend},
                      {"SUNDAY", 2, csDaySunday},   {"MONDAY", 1, csDayMonday},      {"TUESDAY", 2, csDayTuesday},
                      {"WEDNESDAY", 1, csDayWednesday}, {"THURSDAY", 2, csDayThursday}, {"FRIDAY", 1, csDayFriday},
                      {"SATURDAY", 2, csDaySaturday}};

// The keywords of DEFINE and UPDATE SCHEDULE in the order they are tried.
enum Keyword {
  // The values index both kKeywords and Definition::given, so a new keyword goes in the same place
  // here and in that table, ahead of kwCount.
  kwDescription, kwAction, kwType, kwActive, kwCmd, kwOptions, kwObjects, kwPriority,
  kwStartDate, kwStartTime, kwDuration, kwDurUnits, kwPeriod, kwPerUnits, kwDayOfWeek, kwExpiration,
  kwCount
};
// The first entry that fits wins, and the lengths keep similar words apart: "DUR" is DURATION and
// "DURU" is DURUNITS, "PER" is PERIOD and "PERU" is PERUNITS. "ACTI" still gives ACTION, while
// "ACTIV" matches nothing because ACTIVE must be written in full.
const struct {
  const char* word;
  int minimum;
} kKeywords[kwCount] = {{"DESCRIPTION", 4}, {"ACTION", 3},    {"TYPE", 1},      {"ACTIVE", 6},
                        {"CMD", 3},         {"OPTIONS", 3},   {"OBJECTS", 3},   {"PRIORITY", 3},
                        {"STARTDATE", 6},   {"STARTTIME", 6}, {"DURATION", 3},  {"DURUNITS", 4},
                        {"PERIOD", 3},      {"PERUNITS", 4},  {"DAYOFWEEK", 3}, {"EXPIRATION", 3}};

// What the keywords of one command said.
struct Definition {
  // Tells a value the user gave from a default. DEFINE stores the defaults below as they are, but
  // UPDATE may copy only the fields flagged here, or it would reset stored attributes nobody
  // mentioned.
  bool given[kwCount] = {};
  std::string description, options, objects;  // objects also holds CMD
  int32_t action = 0;                         // INCREMENTAL
  int32_t type = 0;                           // 0 none, 1 administrative, 2 client
  int32_t active = 0;
  int32_t priority = 5;
  // The two start texts are borrowed from the command's values and stay unparsed until ReadStart,
  // because their meaning depends on the date they are laid over.
  const char* startDate = nullptr;
  const char* startTime = nullptr;
  // By default the window is one hour in each day, which passes the duration check: 60 minutes is
  // less than 1440.
  int32_t duration = 1, durationUnits = csTimeHours, period = 1, periodUnits = csTimeDays;
  int32_t dayOfWeek = csDayAny;
  PackedDate expiration = DATE_LATEST;
};

}  // namespace

namespace cs {

// The upper-cased copy of a word of at most 31 characters (longer words
// match nothing).
std::string Upper(const char* text) {
  std::string s(text);
  // Only the bytes a to z change. Digits, the leading '@' of generated names and pattern
  // characters pass through untouched.
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

}  // namespace cs

namespace {


// On no match *code keeps its earlier value, so the caller's default survives. The first fitting
// word wins, which makes the order of the tables significant.
bool MatchWord(const char* value, const Word* words, size_t count, int32_t* code) {
  std::string upper = Upper(value);
  for (size_t i = 0; i < count; ++i)
    if (Abbrev(upper.c_str(), words[i].word, words[i].minimum)) {
      *code = words[i].code;
      return true;
    }
  return false;
}

// Decimal digits in [low, high].
bool Number(const char* value, int32_t low, int32_t high, int32_t* out) {
  size_t length = std::strlen(value);
  // The limit of four digits keeps the sum below at 9999 or less, so it cannot overflow. It counts
  // leading zeros too: "0005" is read as 5, but "00005" is refused even where 5 is in range.
  if (IsNumericStr(value) != 1 || length > 4) return false;
  int32_t n = 0;
  for (size_t i = 0; i < length; ++i) n = n * 10 + (value[i] - '0');
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

// The keyword/value pairs of DEFINE or UPDATE SCHEDULE: RC_OK or RC_SYNTAX
// after the message of the first failure.
int ParseKeywords(admCmdDesc* command, Definition* d) {
  OutputStream* out = command->outputStream;
  const char* name = command->commandName;
  // A keyword given twice is not refused; the later value replaces the earlier one. The loop stops
  // at the first failure, and the callers then drop the half-filled Definition.
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    const char* word = command->tokens[i];
    const char* value = command->values[i];
    std::string upper = Upper(word);
    int k = 0;
    while (k < kwCount && !Abbrev(upper.c_str(), kKeywords[k].word, kKeywords[k].minimum)) ++k;
    // A keyword without a value gets the same message as an unknown one. This test must come
    // before the switch, whose cases use the value without checking it for null.
    if (k == kwCount || value == nullptr) {
      outTextf(out, 2020, name, word);
      return RC_SYNTAX;
    }
    d->given[k] = true;
    bool ok = true;
    // Each case sets `ok` and its own message number, and the shared block after the switch
    // reports the failure. `limit` stays 0 except for the texts with a maximum length.
    int message = 0;
    int limit = 0;
    switch (k) {
      case kwDescription:
        ok = std::strlen(value) <= 255, message = 2601, limit = 255;
        if (ok) d->description = value;
        break;
      case kwAction: ok = MatchWord(value, kActions, std::size(kActions), &d->action), message = 2602; break;
      case kwType: ok = MatchWord(value, kTypes, std::size(kTypes), &d->type), message = 2647; break;
      case kwActive: ok = MatchWord(value, kYesNo, std::size(kYesNo), &d->active), message = 2020; break;
      case kwCmd:
      case kwObjects:
        // CMD and OBJECTS share one field and one stored column. The callers refuse the two
        // together, so neither can silently overwrite the other in an accepted command.
        ok = std::strlen(value) <= 512, message = k == kwCmd ? 2648 : 2604, limit = 512;
        if (ok) d->objects = value;
        if (ok && k == kwCmd) d->action = kActionAdminCommand;
        break;
      case kwOptions:
        ok = std::strlen(value) <= 512, message = 2603, limit = 512;
        if (ok) d->options = value;
        break;
      case kwPriority: ok = Number(value, 1, 10, &d->priority), message = 2605; break;
      // The start date and time are accepted here as they stand; a bad one is reported later by
      // ReadStart with message 2606 or 2607.
      case kwStartDate: d->startDate = value; break;
      case kwStartTime: d->startTime = value; break;
      case kwDuration: ok = Number(value, 1, 999, &d->duration), message = 2608; break;
      case kwDurUnits:
        ok = MatchWord(value, kDurUnits, std::size(kDurUnits), &d->durationUnits), message = 2609;
        break;
      case kwPeriod: ok = Number(value, 1, 999, &d->period), message = 2610; break;
      case kwPerUnits:
        ok = MatchWord(value, kPerUnits, std::size(kPerUnits), &d->periodUnits), message = 2611;
        break;
      case kwDayOfWeek: ok = MatchWord(value, kDays, std::size(kDays), &d->dayOfWeek), message = 2612; break;
      case kwExpiration: {
        std::string v = Upper(value);
        message = 2613;
        if (Abbrev(v.c_str(), "NEVER", 1)) {
          d->expiration = DATE_LATEST;
        } else {
          PackedDate date = DATE_NONE;
          ok = ParseDate(value, &date) == 0;
          // The schedule lasts through the whole of its expiration day. Without this, an
          // expiration of today could fall before a start of now and CheckStartBeforeExpiration
          // would refuse it.
          date.hour = 23, date.min = 59, date.sec = 59;
          d->expiration = date;
        }
        break;
      }
      default: break;
    }
    if (!ok) {
      // A text that is too long is answered with the limit, such as 255, and not with the long
      // text itself; other failures show the value the user typed.
      if (limit != 0)
        outTextf(out, message, name, limit);
      else
        outTextf(out, message, name, value);
      return RC_SYNTAX;
    }
  }
  // Done after the loop because TYPE may come before or after ACTION. The callers still see
  // given[kwAction] and refuse that combination themselves.
  if (d->type == 1) d->action = kActionAdminCommand;
  return RC_OK;
}

}  // namespace

namespace cs {

// A name of at most 30 characters of the alphanumeric alphabet.
bool ValidName(const char* name) { return std::strlen(name) <= kMaxName && IsAlphaNumericStr(name) == 1; }

// The form is '@' followed by one to ten digits: "@17" qualifies, while "@" and "@1a" do not.
// ReadNames uses this to let such names past ValidName, but only for commands that come from a
// client action.
bool IsGeneratedName(const char* name) {
  size_t n = std::strlen(name);
  if (n < 2 || n > 11 || name[0] != '@') return false;
  for (size_t i = 1; i < n; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// The outcome of an authority check: RC_OK, or the message and code.
int AuthOutcome(admCmdDesc* command, int auth) {
  // 0 means authorised and 15 means that the administrator lacks the authority. Any other value
  // means the check itself failed, so it is reported as a general error and not as a refusal.
  if (auth == 0) return RC_OK;
  if (auth == 15) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

}  // namespace cs

namespace {


// The command text of an administrative schedule, checked by the command
// processor without running it: RC_OK when it names a command that may be
// scheduled.
int ValidateCommand(admCmdDesc* command, const std::string& text) {
  // The check runs on a descriptor of its own, so the tokens and values of the command being
  // processed are not disturbed while its callers still use them.
  admCmdDesc* check = admAllocCmdDesc();
  if (check == nullptr) return RC_NOMEMORY;
  check->outputStream = command->outputStream;
  // The text is borrowed, not copied, so the descriptor must be freed before `text` goes away. The
  // issuer's name goes along too, because the check can end in RC_NOAUTH.
  check->commandText = text.c_str();
  check->commandLength = static_cast<int32_t>(text.size());
  std::snprintf(check->adminName, sizeof check->adminName, "%s", command->adminName);
  int rc = admCommand(check, 0, 0, 0, 1);
  // The results are copied out before admFreeCmdDesc, since the messages below need the name of
  // the checked command after its descriptor is gone.
  int schedulable = check->schedulable;
  char checkedName[ADM_COMMAND_NAME_SIZE];
  std::snprintf(checkedName, sizeof checkedName, "%s", check->commandName);
  admFreeCmdDesc(check);
  switch (rc) {
    // A correct command is not enough: it must also be marked schedulable, or message 2755 refuses
    // it. Message 2035 names the inner command and not DEFINE or UPDATE SCHEDULE, because that is
    // where the authority is lacking.
    case RC_OK:
      if (schedulable) return RC_OK;
      outTextf(command->outputStream, 2755, text.c_str());
      return RC_SYNTAX;
    case RC_UNKNOWN: outTextf(command->outputStream, 2754, text.c_str()); return RC_SYNTAX;
    case RC_SYNTAX: return RC_SYNTAX;
    case RC_NOMEMORY: outTextf(command->outputStream, 2026, command->commandName); return RC_NOMEMORY;
    case RC_NOAUTH: outTextf(command->outputStream, 2035, checkedName, command->adminName); return RC_NOAUTH;
    case RC_NOTXN: outTextf(command->outputStream, 2704, __FILE__, __LINE__, rc); return RC_NOTXN;
    default: outTextf(command->outputStream, 2032, command->commandName); return RC_ERROR;
  }
}

}  // namespace

namespace cs {

// The code of a table-call failure of a command, after its message.
int TableFailure(admCmdDesc* command, int rc, int diagnostic, const char* table, int line) {
  OutputStream* out = command->outputStream;
  // A full database and a full log have messages and return codes of their own, so that a caller
  // can tell lack of space from a real table error. Those two skip the diagnostic line.
  if (rc == TB_DB_FULL) {
    outTextf(out, 2028, command->commandName);
    return RC_NODB;
  }
  if (rc == TB_LOG_FULL) {
    outTextf(out, 2027, command->commandName);
    return RC_NOLOG;
  }
  // The line comes from the caller as __LINE__, because a value taken here would point at this
  // helper for each failure.
  outTextf(out, diagnostic, __FILE__, line, rc, table);
  outTextf(out, 2032, command->commandName);
  return RC_ERROR;
}

// The policy domain exists: RC_OK, or the message and code.
int CheckDomain(admCmdDesc* command, const char* domain) {
  // A failed lookup and an absent domain are different answers: the first is RC_ERROR, the second
  // RC_NOTFOUND with the domain's name.
  int exists = 0;
  if (pmTestDomain(command->transaction, domain, &exists) != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (!exists) {
    outTextf(command->outputStream, 1590, command->commandName, domain);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

}  // namespace cs

namespace {


// Positional words, names and authority of DEFINE and UPDATE SCHEDULE:
// RC_OK with the upper-cased domain and name.
// The configuration manager's profiles learn of a change of an
// administrative schedule (`action` 0 deleted, 1 updated, 2 added): RC_OK,
// or the refusal. A managed server may define a schedule of its own under
// any name (16 goes on), but not change or delete a managed one.
int ConfigChange(admCmdDesc* command, const char* name, int action) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  // The call needs somewhere to put this result, but only its return code decides the outcome
  // here.
  int inProfile = 0;
  switch (ccChangeObject(command->transaction, name, kAdminScheduleObject, action, &inProfile)) {
    case 0: return RC_OK;
    case CC_CHANGE_MANAGED:
      if (action == 2) return RC_OK;
      outTextf(out, 3238, cmdName, name);
      return RC_INUSE;
    case CC_CHANGE_NO_LOG: outTextf(out, 2027, cmdName); return RC_NOLOG;
    case CC_CHANGE_NO_DB: outTextf(out, 2028, cmdName); return RC_NODB;
    case CC_CHANGE_LOCK_REFUSED: outTextf(out, 2033, cmdName); return RC_NOLOCK;
    default: outTextf(out, 2032, cmdName); return RC_ERROR;
  }
}

// The issuer's authority: system authority for an administrative schedule,
// policy authority over `domain` for a client one. RC_OK or the refusal.
int CheckAuthority(admCmdDesc* command, bool administrative, const char* domain) {
  int auth = administrative ? admAuthSystem(command->transaction, command->adminName)
                            : admAuthPolicy(command->transaction, command->adminName, domain);
  return AuthOutcome(command, auth);
}

// The schedules' universe lock in `mode`: RC_OK, or RC_NOLOCK after
// message 2033.
int LockUniverse(admCmdDesc* command, int mode) {
  if (CsLockUniverse(command->transaction, mode) == 0) return RC_OK;
  outTextf(command->outputStream, 2033, command->commandName);
  return RC_NOLOCK;
}

int ReadNames(admCmdDesc* command, bool administrative, std::string* domain, std::string* name) {
  OutputStream* out = command->outputStream;
  // The counts include the two command words. An administrative schedule takes one more word, its
  // name in tokens[2]; a client schedule takes two, the domain in tokens[2] and the name in
  // tokens[3]. The name is therefore the last word in both forms.
  int words = administrative ? 3 : 4;
  if (command->positionalCount < words) {
    return adm::MissingArgument(command);
  }
  if (command->positionalCount > words) {
    return adm::ExtraArgument(command, command->tokens[words]);
  }
  *domain = administrative ? kServerCmdDomain : Upper(command->tokens[2]);
  *name = Upper(command->tokens[words - 1]);
  // An administrative schedule is in the fixed domain kServerCmdDomain, which the user did not
  // type, so only a client domain is checked.
  if (!administrative && !ValidName(domain->c_str())) {
    outTextf(out, 1560, command->commandName, domain->c_str());
    return RC_SYNTAX;
  }
  // A user who types a name such as "@17" falls through to ValidName like anybody else; the
  // exception depends on where the command came from, not on the name alone.
  bool generated = !administrative && command->descType == ADM_ORIGIN_CLIENT_ACTION && IsGeneratedName(name->c_str());
  if (!generated && !ValidName(name->c_str())) {
    outTextf(out, 2600, command->commandName, name->c_str());
    return RC_SYNTAX;
  }
  return CheckAuthority(command, administrative, domain->c_str());
}

int CheckStartBeforeExpiration(admCmdDesc* command, PackedDate start, PackedDate expiration) {
  // Only a start strictly before the expiration passes; two equal moments are refused.
  if (CmpDate(start, expiration) == -1) return RC_OK;
  char a[DATETIME_TEXT_SIZE], b[DATETIME_TEXT_SIZE];
  outTextf(command->outputStream, 2616, command->commandName, ShowDate(command->outputStream, start, a),
           ShowDate(command->outputStream, expiration, b));
  return RC_SYNTAX;
}

// Columns 3 to 10 of a Schedules row from the timing (the dates' bytes in
// the two buffers).
void SetTiming(ColumnVector* row, const ScheduleTimes& t, unsigned char* startBytes, unsigned char* expirationBytes) {
  // The two date columns use the caller's buffers for their bytes, so those must live until the
  // row has been inserted. UPDATE relies on all eight columns being rewritten together, from times
  // that already merge stored and given values.
  SetInt(row[3], TB_COL_INT16, t.priority);
  SetDate(row[4], startBytes, t.start);
  SetInt(row[5], TB_COL_INT32, t.dayOfWeek);
  SetDate(row[6], expirationBytes, t.expiration);
  SetInt(row[7], TB_COL_INT32, t.duration);
  SetInt(row[8], TB_COL_INT32, t.durationUnits);
  SetInt(row[9], TB_COL_INT32, t.period);
  SetInt(row[10], TB_COL_INT32, t.periodUnits);
}

// STARTDATE= and STARTTIME= over *start (the date and time they leave
// alone stay): RC_OK, or RC_SYNTAX after message 2606 or 2607.
int ReadStart(admCmdDesc* command, const Definition& d, PackedDate* start) {
  // Each part is laid over *start separately. With only a start time, DEFINE keeps today's date
  // from the caller; with only a start date, it keeps the current time of day.
  if (d.startDate != nullptr && ParseDate(d.startDate, start) != 0) {
    outTextf(command->outputStream, 2606, command->commandName, d.startDate);
    return RC_SYNTAX;
  }
  if (d.startTime != nullptr && ParseTime(d.startTime, start) != 0) {
    outTextf(command->outputStream, 2607, command->commandName, d.startTime);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The node list of an administrative schedule's association: the one id 0,
// which the association calls take over and free. False after message 2032
// when there is no room for it.
bool AdministrativeList(admCmdDesc* command, AdmNodeIdList* list) {
  // The array must come from PK_ALLOC, because TakeIds releases it with PK_FREE.
  int32_t* ids = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t)));
  if (ids == nullptr) {
    outTextf(command->outputStream, 2032, command->commandName);
    return false;
  }
  ids[0] = 0;
  *list = AdmNodeIdList{1, ids};
  return true;
}

// The command's answer to a result of CsDefAssoc or CsDelAssoc on the
// active state of an administrative schedule.
int ActivationOutcome(admCmdDesc* command, int rc, const char* name) {
  OutputStream* out = command->outputStream;
  // Codes 12 and -10, which say that nothing had to change, are not handled here. The callers must
  // translate them first, or they would be reported as a table failure.
  switch (rc) {
    case 0: return RC_OK;
    case 1: outTextf(out, 2027, command->commandName); return RC_NOLOG;
    case 2: outTextf(out, 2028, command->commandName); return RC_NODB;
    case 3: outTextf(out, 2032, command->commandName); return RC_NOMEMORY;
    case 11: outTextf(out, 2649, command->commandName, name); return RC_NOTFOUND;
    default:
      outTextf(out, 102, __FILE__, __LINE__, rc, kAssociationTable);
      outTextf(out, 2032, command->commandName);
      return RC_ERROR;
  }
}

// Takes over a node-id list: its ids, with its array freed.
std::vector<int32_t> TakeIds(AdmNodeIdList* nodes) {
  std::vector<int32_t> ids;
  if (nodes == nullptr) return ids;
  // The ids are copied and the array freed in one place, at the very start of the association
  // calls. Their many early returns then need no cleanup, and the caller must not free the array
  // again. The list is left empty, and a null list simply gives no ids.
  ids.assign(nodes->ids, nodes->ids + nodes->count);
  PK_FREE(nodes->ids);
  nodes->ids = nullptr;
  nodes->count = 0;
  return ids;
}

// Opens Schedules, Schedule.Assocation and Schedule.Pending: 0 or the code
// of the failed open.
int OpenTables(tmTxnDesc* txn, TableHandle** schedules, TableHandle** associations, TableHandle** pending) {
  // The opens stop at the first failure, so later handles keep the null the callers gave them and
  // must not be used unless the result is TB_OK.
  int rc = tbOpen(txn, kSchedulesTable, schedules);
  if (rc == TB_OK) rc = tbOpen(txn, kAssociationTable, associations);
  if (rc == TB_OK) rc = tbOpen(txn, kPendingTable, pending);
  return rc;
}

}  // namespace

namespace cs {

// The node name of an id for messages and trace lines: true with the name.
bool NodeName(tmTxnDesc* txn, int32_t nodeId, char* name) {
  if (admNodeNameForId(txn, nodeId, name) == 0) return true;
  OUT_DIAG("Unable to get node name for nodeid %d~", static_cast<int>(nodeId));
  return false;
}

}  // namespace cs

namespace {


}  // namespace

// ---------------------------------------------------------------------------
// The duration check
// ---------------------------------------------------------------------------

int CsIsValidDuration(int32_t* period, int32_t periodUnits, int32_t* duration, int32_t durationUnits) {
  // Returns 1 for an acceptable pair and 0 otherwise. The check also normalises: an indefinite
  // window is allowed only for a one-time schedule, and then both numbers become 0. The callers
  // must store the values as they stand after the call.
  if (durationUnits == csTimeIndefinite) {
    if (periodUnits != csTimeOnce) return 0;
    *duration = 0;
    *period = 0;
    return 1;
  }
  // A one-time schedule has no repetition to collide with, so its period becomes 0 and the
  // duration is not compared with anything. UPDATE relies on this stored 0 to notice a later
  // change of units without a new period.
  if (periodUnits == csTimeOnce) {
    *period = 0;
    return 1;
  }
  if (*duration < 1 || *duration > 999 || *period < 1 || *period > 999) return 0;
  // A duration in seconds needs no comparison with a period of an hour or more: the largest, 999
  // seconds, is under 17 minutes.
  if (durationUnits == csTimeSeconds || periodUnits == csTimeSeconds) return 1;
  // Both sides are compared in minutes, with a month counted as 30 days (43200) and a year as 365
  // days (525600).
  int64_t durationMinutes = 0, periodMinutes = 0;
  switch (durationUnits) {
    case csTimeMinutes: durationMinutes = *duration; break;
    case csTimeHours: durationMinutes = *duration * 60LL; break;
    case csTimeDays: durationMinutes = *duration * 1440LL; break;
    default: return 0;
  }
  switch (periodUnits) {
    case csTimeHours: periodMinutes = *period * 60LL; break;
    case csTimeDays: periodMinutes = *period * 1440LL; break;
    case csTimeWeeks: periodMinutes = *period * 10080LL; break;
    case csTimeMonths: periodMinutes = *period * 43200LL; break;
    case csTimeYears: periodMinutes = *period * 525600LL; break;
    // Unknown units are refused, and so is a period in minutes.
    default: return 0;
  }
  // The window must end before the next one begins, so equality fails: 24 hours against 1 day is
  // 1440 against 1440 and is refused, while 23 hours passes. For a period of one month, 29 days
  // (41760) fits and 30 days does not.
  return durationMinutes < periodMinutes ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Associations written with their pending entries
// ---------------------------------------------------------------------------

int CsDefAssoc(tmTxnDesc* txn, AdmNodeIdList* nodes, const char* schedule, const char* domain, const char* admin,
               OutputStream* out) {
  // The list is taken over before anything can fail, so its array is freed on each return. The
  // results are 0 for success, 1 for a full log, 2 for a full database, 4 for another failure, 11
  // for no such schedule and 12 when no association was added.
  std::vector<int32_t> ids = TakeIds(nodes);
  TableHandle* schedules = nullptr;
  int rc = tbOpen(txn, kSchedulesTable, &schedules);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return 4;
  }
  ColumnVector row[kScheduleColumns] = {};
  SetScheduleKey(row, domain, schedule);
  char buffer[TB_ROW_BUFFER_SIZE];
  // The schedule is read first both to prove that it exists and to get the stored timing from
  // which the pending entries are made.
  rc = tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer));
  if (rc == TB_NOT_FOUND) return 11;
  char d[kMaxName + 1], n[kMaxName + 1];
  ScheduleTimes times{};
  if (rc != TB_OK || !ReadSchedule(row, d, n, &times) || row[11].type != TB_COL_INT32) return 4;
  // The kind comes from the stored action and not from the caller, so it cannot disagree with the
  // row.
  bool administrative = tbIntColumn(row[11], 0) == kActionAdminCommand;

  TableHandle* associations = nullptr;
  if ((rc = tbOpen(txn, kAssociationTable, &associations)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kAssociationTable);
    return 4;
  }
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  int added = 0;
  for (int32_t id : ids) {
    // The columns are the schedule's key, the node id, the time of the association and the
    // administrator who made it. For an administrative schedule the node id is 0.
    ColumnVector a[kAssociationColumns] = {};
    SetScheduleKey(a, domain, schedule);
    SetInt(a[2], TB_COL_INT32, id);
    SetDate(a[3], nowBytes, now);
    SetText(a[4], admin);
    rc = tbInsert(associations, a);
    // An administrative schedule has just the one association for id 0, so a duplicate means that
    // it is already active and its pending entry is left alone. For a client schedule a duplicate
    // node is passed over and the rest of the list goes on.
    if (rc == TB_DUPLICATE && administrative) return 12;
    if (rc == TB_DB_FULL) return 2;
    if (rc == TB_LOG_FULL) return 1;
    if (rc != TB_OK && rc != TB_DUPLICATE) {
      outMsgf(102, __FILE__, __LINE__, rc, kAssociationTable);
      return 4;
    }
    // The times are passed by pointer, so each node gets a fresh copy and starts from the stored
    // timing whatever the call does to its argument.
    ScheduleTimes entry = times;
    if (CsGeneratePendingEntry(txn, domain, schedule, id, &entry, nullptr) != 0) return 4;
    // `rc` still holds the result of the insert, because the pending entry's result was tested
    // without being stored. A duplicate got its pending entry again but is neither counted nor
    // announced.
    if (rc == TB_OK) {
      ++added;
      if (!administrative) {
        char node[ADM_NODE_NAME_MAX + 1];
        if (!NodeName(txn, id, node)) return 4;
        outTextf(out, 2510, node, schedule, domain);
      }
    }
  }
  // An empty list ends here as well as a list of duplicates. A caller for whom this is no error
  // has to translate the 12.
  if (added == 0) return 12;
  CsWakeScheduleManager();
  return 0;
}

void CsWakeScheduleManager() {
  csVars* anchor = Anchor();
  // Without the anchor there is no shared state to reset and no condition to signal, so callers
  // need not test for it.
  if (anchor == nullptr) return;
  TRACE(TR_SCHED, "Resetting next deadline to start schedule manager\n");
  // The dates are cleared and the conditions signalled under the same mutex. A thread that tests
  // its date and waits while holding this mutex therefore cannot miss the change between the two
  // steps.
  pkAcquireMutex(&anchor->mutex);
  anchor->nextDeadline = DATE_NONE;
  anchor->nextPromptTime = DATE_NONE;
  // A signal nobody waits for is lost harmlessly; a waiting thread wakes
  // and finds the cleared dates.
  pkSignalCondition(&anchor->managerCondition);
  // A prompter that is already active is not signalled, but its next prompt time has been cleared
  // above all the same.
  if (!anchor->prompterActive) pkSignalCondition(&anchor->prompterCondition);
  pkReleaseMutex(&anchor->mutex);
}

// ---------------------------------------------------------------------------
// DEFINE SCHEDULE
// ---------------------------------------------------------------------------

int csDefineSchedule(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  PackedDate now;
  // One reading of the clock serves as the default start and as the row's change date, so the two
  // agree in a schedule defined without a start.
  LocalDate(&now);
  // A first rough test: both forms need at least three words. The exact count depends on the kind
  // of schedule, which is known only after the keywords, so ReadNames checks it again.
  if (command->positionalCount < 3) {
    return adm::MissingArgument(command);
  }
  Definition d;
  if (int rc = ParseKeywords(command, &d); rc != RC_OK) return rc;

  // Step 3: the kind of schedule.
  bool administrative = d.given[kwCmd] ? d.type != 2 : d.type == 1;
  // CMD without TYPE makes the schedule administrative. CMD with TYPE=CLIENT makes it a client
  // schedule and is refused here, as is ACTIVE without CMD or TYPE=ADMINISTRATIVE.
  if (!administrative && (d.given[kwCmd] || d.given[kwActive])) {
    outTextf(out, 2652, cmdName);
    return RC_SYNTAX;
  }
  // An administrative schedule carries only its command text. The flags are tested and not the
  // values, because CMD itself has already set the action and the objects.
  if (d.given[kwCmd] && (d.given[kwAction] || d.given[kwObjects] || d.given[kwOptions])) {
    outTextf(out, 2651, cmdName);
    return RC_SYNTAX;
  }
  if (administrative && !d.given[kwCmd]) {
    return adm::MissingArgument(command);
  }

  // Steps 4 and 5: the names and the authority.
  std::string domain, name;
  if (int rc = ReadNames(command, administrative, &domain, &name); rc != RC_OK) return rc;
  if (administrative) {
    // The configuration manager's profiles learn of the new schedule; a
    // managed server may define one of its own (16 goes on).
    if (int rc = ConfigChange(command, name.c_str(), 2); rc != RC_OK) return rc;
    // The objects field holds the CMD text at this point; the earlier tests have made sure that
    // CMD was given and OBJECTS was not.
    int rc = ValidateCommand(command, d.objects);
    if (rc != RC_OK) return rc;
  }

  // Steps 6 to 8: the timing.
  if (!CsIsValidDuration(&d.period, d.periodUnits, &d.duration, d.durationUnits)) {
    outTextf(out, 2614, cmdName);
    return RC_SYNTAX;
  }
  // Since the start defaults to now, an expiration that has already passed is refused even when
  // the user gave no start.
  PackedDate start = now;
  if (int rc = ReadStart(command, d, &start); rc != RC_OK) return rc;
  if (int rc = CheckStartBeforeExpiration(command, start, d.expiration); rc != RC_OK) return rc;

  // Steps 9 and 10: the locks and the domain.
  if (pmLockDomain(txn, domain.c_str(), sLock) != 0 || CsLockUniverse(txn, ixLock) != 0 ||
      CsLockSchedule(txn, domain.c_str(), name.c_str(), xLock) != 0) {
    outTextf(out, 2033, cmdName);
    return RC_NOLOCK;
  }
  if (!administrative) {
    if (int rc = CheckDomain(command, domain.c_str()); rc != RC_OK) return rc;
  }

  // Step 11: the row.
  TableHandle* schedules = nullptr;
  int rc = tbOpen(txn, kSchedulesTable, &schedules);
  if (rc != TB_OK) return TableFailure(command, rc, 101, kSchedulesTable, __LINE__);
  ColumnVector row[kScheduleColumns] = {};
  unsigned char startBytes[PACKED_DATE_LENGTH], expirationBytes[PACKED_DATE_LENGTH], changeBytes[PACKED_DATE_LENGTH];
  // Columns 0 and 1 are the key, domain and name; 2 is the description, 3 to 10 the timing, 11 the
  // action, 12 the options, 13 the objects or command text, and 14 and 15 the time and author of
  // the last change. COPY and UPDATE depend on the same numbers.
  SetScheduleKey(row, domain.c_str(), name.c_str());
  // An empty text is not stored; its column keeps the zeroed state from the initialisation.
  if (!d.description.empty()) SetText(row[2], d.description.c_str());
  ScheduleTimes t{};
  t.priority = static_cast<int16_t>(d.priority);
  t.start = start;
  t.dayOfWeek = d.dayOfWeek;
  t.expiration = d.expiration;
  t.duration = d.duration;
  t.durationUnits = d.durationUnits;
  t.period = d.period;
  t.periodUnits = d.periodUnits;
  SetTiming(row, t, startBytes, expirationBytes);
  SetInt(row[11], TB_COL_INT32, d.action);
  if (!d.options.empty()) SetText(row[12], d.options.c_str());
  if (!d.objects.empty()) SetText(row[13], d.objects.c_str());
  SetDate(row[14], changeBytes, now);
  SetText(row[15], command->adminName);
  rc = tbInsert(schedules, row);
  // The insert itself detects an existing schedule, so there is no fetch beforehand.
  if (rc == TB_DUPLICATE) {
    if (administrative)
      outTextf(out, 2650, cmdName, name.c_str());
    else
      outTextf(out, 2618, cmdName, name.c_str(), domain.c_str());
    return RC_EXISTS;
  }
  if (rc != TB_OK) return TableFailure(command, rc, 102, kSchedulesTable, __LINE__);
  if (administrative)
    outTextf(out, 2577, name.c_str());
  else
    outTextf(out, 2500, name.c_str(), domain.c_str());

  // Step 12: an active administrative schedule.
  if (administrative && d.active == 1) {
    // Being active means having the association for id 0 and its pending entry. An administrative
    // schedule defined without ACTIVE=YES ends up as a Schedules row alone, and UPDATE can
    // activate it later.
    AdmNodeIdList list{};
    if (!AdministrativeList(command, &list)) return RC_NOMEMORY;
    // CsDefAssoc takes over the list and frees its array, so nothing is released here whatever the
    // result.
    rc = CsDefAssoc(txn, &list, name.c_str(), domain.c_str(), command->adminName, out);
    if (rc == 12) {
      outTextf(out, 2622, cmdName);
      return RC_EXISTS;
    }
    return ActivationOutcome(command, rc, name.c_str());
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DELETE SCHEDULE
// ---------------------------------------------------------------------------

namespace cs {

// The rows of `table` whose leading key columns are `domain` and, when
// given, `name` (a full scan when `domain` is null), copied so that they can
// be deleted after the scan: 0, or the code of the failed call.
int ReadStoredRows(TableHandle* table, int columns, const char* domain, const char* name,
             std::vector<StoredRow>* rows) {
  // The array has room for the widest use, a Schedules row, and also serves the other tables;
  // `columns` must not exceed that size. The key texts are bound from the first column on, so a
  // name makes sense only together with its domain.
  ColumnVector bound[kScheduleColumns] = {};
  int count = 0;
  if (domain != nullptr) SetText(bound[count++], domain);
  if (name != nullptr) SetText(bound[count++], name);
  // The same values serve as lower and upper bound, which selects the rows equal to them in the
  // leading columns. With a count of 0 nothing limits the scan.
  int rc = tbSearchBounds(table, bound, count, 0, bound, count, 0);
  if (rc != TB_OK) return rc;
  for (;;) {
    ColumnVector row[kScheduleColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(table, row, buffer, static_cast<int>(sizeof buffer));
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) return rc;
    StoredRow stored;
    // The copied columns still hold the pointers of this round's buffer, which is gone in the next
    // one. The text bytes are therefore saved separately, and StoredColumns must redirect the
    // pointers before the text is read.
    stored.columns.assign(row, row + columns);
    stored.bytes.resize(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c)
      if (row[c].type == TB_COL_STRING && row[c].pointer != nullptr) {
        const unsigned char* p = static_cast<const unsigned char*>(row[c].pointer);
        stored.bytes[static_cast<size_t>(c)].assign(p, p + row[c].value);
      }
    rows->push_back(std::move(stored));
  }
}

// Points the stored row's text columns at its own copies.
ColumnVector* StoredColumns(StoredRow& row) {
  // Call this before reading text or passing the row to a table call. The result points into the
  // StoredRow, so it is valid only as long as that row exists and is not changed.
  for (size_t c = 0; c < row.columns.size(); ++c)
    if (row.columns[c].type == TB_COL_STRING && !row.bytes[c].empty()) row.columns[c].pointer = row.bytes[c].data();
  return row.columns.data();
}

// The length comes from the column and not from a terminating zero. A column of another type or
// without a value gives an empty string.
std::string TextOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

}  // namespace cs

namespace {


// Every row of the Pending table, copied: 0, or 4 after message 105.
int ReadAllPending(TableHandle* pending, std::vector<StoredRow>* entries) {
  // A full scan is needed because the callers select by domain and schedule, which are columns 2
  // and 3 of a pending row. ReadStoredRows can bound a scan only by the leading columns.
  if (ReadStoredRows(pending, kPendingColumns, nullptr, nullptr, entries) == 0) return 0;
  outMsgf(105, __FILE__, __LINE__, kPendingTable);
  return 4;
}

// Turns a table code into the result codes of the delete routines: 1 for a full log, otherwise 4
// with a diagnostic.
int DeleteFailure(int rc, const char* table) {
  if (rc == TB_LOG_FULL) return 1;
  outMsgf(104, __FILE__, __LINE__, rc, table);
  return 4;
}

}  // namespace

int CsDoDeleteSched(OutputStream* out, tmTxnDesc* txn, const char* domain, const char* pattern, int administrative,
                    int32_t* count) {
  int32_t deleted = 0;
  // Set at once and again after each schedule, so the caller has the number deleted so far even
  // when a later step fails. Those deletions are still in its transaction, and undoing them is the
  // caller's task.
  if (count != nullptr) *count = 0;
  TableHandle *schedules = nullptr, *associations = nullptr, *pending = nullptr;
  int rc = OpenTables(txn, &schedules, &associations, &pending);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return 4;
  }
  int patternLength = static_cast<int>(std::strlen(pattern));
  std::vector<StoredRow> rows;
  // The domain must match exactly; only the name is a pattern. The rows are copied first because
  // the loop deletes from the table it has read.
  if ((rc = ReadStoredRows(schedules, kScheduleColumns, domain, nullptr, &rows)) != 0) {
    outMsgf(105, __FILE__, __LINE__, kSchedulesTable);
    return 4;
  }
  for (StoredRow& stored : rows) {
    ColumnVector* row = StoredColumns(stored);
    std::string name = TextOf(row[1]);
    if (!Match(name.c_str(), static_cast<int>(name.size()), pattern, patternLength)) continue;
    // Read now because csChkSchedWaiter needs the start of the schedule for each node; a row
    // without a date passes DATE_NONE.
    PackedDate start = IsDate(row[4]) ? DateOf(row[4]) : DATE_NONE;
    std::vector<StoredRow> links;
    if (ReadStoredRows(associations, kAssociationColumns, domain, name.c_str(), &links) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAssociationTable);
      return 4;
    }
    for (StoredRow& link : links) {
      ColumnVector* a = StoredColumns(link);
      int32_t nodeId = tbIntColumn(a[2], 0);
      // Each node is locked before its association goes. A refused lock ends the whole call with
      // 9, possibly after other schedules have been deleted.
      if (CsLockNode(txn, nodeId, xLock) != 0) return 9;
      if ((rc = tbDelete(associations, a, nullptr, 0)) != TB_OK) return DeleteFailure(rc, kAssociationTable);
      if (nodeId != 0 && TR_ENABLED(TR_SCHED)) {
        char node[ADM_NODE_NAME_MAX + 1];
        if (!NodeName(txn, nodeId, node)) return 4;
        TrPrintf(__FILE__, __LINE__, "Association record deleted for node %s, schedule %s in domain %s\n", node,
                 name.c_str(), domain);
      }
      csChkSchedWaiter(nodeId, domain, name.c_str(), &start, 0);
    }
    // The schedule row is deleted after its associations, so a failure among them returns before
    // the schedule itself is touched.
    if ((rc = tbDelete(schedules, row, nullptr, 0)) != TB_OK) return DeleteFailure(rc, kSchedulesTable);
    // CsDelGenSchedules passes no stream and writes its own message for each schedule.
    if (out != nullptr) {
      if (administrative)
        outTextf(out, 2504, name.c_str());
      else
        outTextf(out, 2501, name.c_str(), domain);
    }
    ++deleted;
    if (count != nullptr) *count = deleted;
  }

  // The pending rows of the deleted schedules.
  std::vector<StoredRow> entries;
  // The pending rows are handled in one pass after all the schedules, so a pattern that matches
  // fifty schedules costs one scan of the table and not fifty.
  if (ReadAllPending(pending, &entries) != 0) return 4;
  for (StoredRow& entry : entries) {
    ColumnVector* p = StoredColumns(entry);
    std::string d = TextOf(p[2]), s = TextOf(p[3]);
    // The test repeats the domain and pattern and does not use a list of deleted schedules, so
    // pending rows whose schedule row is already gone are removed too.
    if (d != domain || !Match(s.c_str(), static_cast<int>(s.size()), pattern, patternLength)) continue;
    if ((rc = PendingDelete(txn, pending, p)) != TB_OK) return DeleteFailure(rc, kPendingTable);
    int32_t nodeId = tbIntColumn(p[0], 0);
    bool trace = TR_ENABLED(TR_SCHED);
    // The node's name is looked up only when it will be used: for the trace, or for message 2534
    // when a schedule whose name begins with '@' loses a pending row. Node 0, the administrative
    // case, has no name to show.
    if (nodeId != 0 && (trace || s[0] == '@')) {
      char node[ADM_NODE_NAME_MAX + 1];
      if (!NodeName(txn, nodeId, node)) return 4;
      if (trace)
        TrPrintf(__FILE__, __LINE__, "Schedule pending record deleted for node %s, schedule %s in domain %s\n",
                 node, s.c_str(), domain);
      else
        outMsgf(2534, s.c_str(), node, domain);
    }
  }
  // The result depends on schedule rows alone: 11 means that none matched, even if pending rows
  // were removed.
  return deleted > 0 ? 0 : 11;
}

// The name may be a pattern, so one command can delete many schedules. All tests, and the
// questions to the configuration manager, come before the call to CsDoDeleteSched, which does the
// deleting and whose codes are turned into messages at the end.
int csDeleteSchedule(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  int32_t type = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string upper = Upper(command->tokens[i]);
    if (command->values[i] == nullptr || !Abbrev(upper.c_str(), "TYPE", 1)) {
      return adm::InvalidArgument(command, command->tokens[i]);
    }
    if (!MatchWord(command->values[i], kTypes, std::size(kTypes), &type)) {
      outTextf(out, 2647, cmdName, command->values[i]);
      return RC_SYNTAX;
    }
  }
  bool administrative = type == 1;
  int words = administrative ? 3 : 4;
  if (command->positionalCount < words) {
    return adm::MissingArgument(command);
  }
  if (command->tokenCount > words + 1) {
    return adm::ExtraArgument(command, command->tokens[words]);
  }
  std::string domain = administrative ? kServerCmdDomain : Upper(command->tokens[2]);
  std::string pattern = Upper(command->tokens[words - 1]);
  if (int rc = CheckAuthority(command, administrative, domain.c_str()); rc != RC_OK) return rc;
  if (!administrative && !ValidName(domain.c_str())) {
    outTextf(out, 1560, cmdName, domain.c_str());
    return RC_SYNTAX;
  }
  // EncodePattern works on `pattern` in place, so from here on it is no longer the text the user
  // typed. The message therefore shows the original token, and the length test keeps an overlong
  // text from being encoded at all.
  if (pattern.size() > kMaxName || EncodePattern(pattern.data(), static_cast<int>(pattern.size())) != 0) {
    outTextf(out, 2600, cmdName, command->tokens[words - 1]);
    return RC_SYNTAX;
  }
  // This mode conflicts with the intent lock that DEFINE takes on the universe, so no schedule can
  // be defined between the matching of the names below and their deletion.
  if (int rc = LockUniverse(command, sixLock); rc != RC_OK) return rc;
  if (!administrative) {
    if (int rc = CheckDomain(command, domain.c_str()); rc != RC_OK) return rc;
  }
  if (administrative) {
    slist names = nullptr;
    // The typed text is upper-cased afresh because csMatchAdScheds is given the pattern as typed,
    // and `pattern` has been encoded by now.
    const std::string typed = Upper(command->tokens[words - 1]);
    if (csMatchAdScheds(txn, typed.c_str(), &names) == 0) {
      // Each matching name is put to the configuration manager before any row is deleted. One
      // refusal, such as for a managed schedule, stops the whole command and not just that name;
      // the name array is freed on this path as well.
      for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
        int rc = ConfigChange(command, names[i], 0);
        if (rc != RC_OK) {
          PK_FREE(names);
          return rc;
        }
      }
    }
    if (names != nullptr) PK_FREE(names);
  }
  // With `prompt` set the command ends here with 1. The syntax, authority and domain have been
  // checked by now, and no schedule row has been deleted.
  if (command->prompt) return 1;
  int32_t count = 0;
  switch (CsDoDeleteSched(out, txn, domain.c_str(), pattern.c_str(), administrative ? 1 : 0, &count)) {
    case 0: return RC_OK;
    case 1: outTextf(out, 2027, cmdName); return RC_NOLOG;
    case 3: outTextf(out, 2026, cmdName); return RC_NOMEMORY;
    case 9: outTextf(out, 2033, cmdName); return RC_NOLOCK;
    case 11: outTextf(out, 2621, cmdName); return RC_NOTFOUND;
    default: outTextf(out, 2032, cmdName); return RC_ERROR;
  }
}

// ---------------------------------------------------------------------------
// COPY SCHEDULE
// ---------------------------------------------------------------------------

int csCopySchedule(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  PackedDate now;
  LocalDate(&now);
  bool administrative = false;
  int32_t replace = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string upper = Upper(command->tokens[i]);
    const char* value = command->values[i];
    if (value != nullptr && Abbrev(upper.c_str(), "TYPE", 1)) {
      // Unlike DEFINE and DELETE, the copy accepts only ADMINISTRATIVE as a type; a client copy is
      // the form without TYPE.
      if (!Abbrev(Upper(value).c_str(), "ADMINISTRATIVE", 1)) {
        outTextf(out, 2647, cmdName, value);
        return RC_SYNTAX;
      }
      administrative = true;
    } else if (value != nullptr && Abbrev(upper.c_str(), "REPLACE", 3)) {
      if (!MatchWord(value, kYesNo, std::size(kYesNo), &replace)) {
        outTextf(out, 2626, cmdName, value);
        return RC_SYNTAX;
      }
    } else {
      return adm::InvalidArgument(command, command->tokens[i]);
    }
  }
  // The counts include the two command words. The administrative form needs exactly a source and a
  // target name. The client form needs source domain, source name and target domain, and may add a
  // new name: COPY SCHEDULE A NIGHT B has five words and makes NIGHT in domain B.
  int least = administrative ? 4 : 5, most = administrative ? 4 : 6;
  if (command->positionalCount < least) {
    return adm::MissingArgument(command);
  }
  if (command->positionalCount > most) {
    return adm::ExtraArgument(command, command->tokens[most]);
  }
  std::string sourceDomain = kServerCmdDomain, targetDomain = kServerCmdDomain, sourceName, targetName;
  if (administrative) {
    sourceName = Upper(command->tokens[2]);
    targetName = Upper(command->tokens[3]);
  } else {
    sourceDomain = Upper(command->tokens[2]);
    sourceName = Upper(command->tokens[3]);
    targetDomain = Upper(command->tokens[4]);
    targetName = command->positionalCount == 6 ? Upper(command->tokens[5]) : sourceName;
  }
  // Authority is asked only for the domain that receives the schedule; reading the source domain
  // asks for none.
  if (int rc = CheckAuthority(command, administrative, targetDomain.c_str()); rc != RC_OK) return rc;
  for (const std::string* domain : {&sourceDomain, &targetDomain})
    if (!administrative && !ValidName(domain->c_str())) {
      outTextf(out, 1560, cmdName, domain->c_str());
      return RC_SYNTAX;
    }
  for (const std::string* name : {&sourceName, &targetName})
    if (!ValidName(name->c_str())) {
      outTextf(out, 2600, cmdName, name->c_str());
      return RC_SYNTAX;
    }
  if (int rc = LockUniverse(command, sixLock); rc != RC_OK) return rc;
  if (!administrative) {
    if (int rc = CheckDomain(command, sourceDomain.c_str()); rc != RC_OK) return rc;
    if (int rc = CheckDomain(command, targetDomain.c_str()); rc != RC_OK) return rc;
  }
  if (administrative)
    if (int rc = ConfigChange(command, targetName.c_str(), 2); rc != RC_OK) return rc;

  TableHandle* schedules = nullptr;
  int rc = tbOpen(txn, kSchedulesTable, &schedules);
  if (rc != TB_OK) return TableFailure(command, rc, 101, kSchedulesTable, __LINE__);
  ColumnVector row[kScheduleColumns] = {};
  SetScheduleKey(row, sourceDomain.c_str(), sourceName.c_str());
  char buffer[TB_ROW_BUFFER_SIZE];
  // The whole source row is fetched, and its texts stay in `buffer` until the insert below. That
  // buffer must not be reused for the look at the target.
  rc = tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer));
  if (rc == TB_NOT_FOUND) {
    outTextf(out, 2617, cmdName, sourceName.c_str(), sourceDomain.c_str());
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return TableFailure(command, rc, 106, kSchedulesTable, __LINE__);

  ColumnVector target[kScheduleColumns] = {};
  SetScheduleKey(target, targetDomain.c_str(), targetName.c_str());
  if (replace == 1) {
    // The source has already been read, so replacing a schedule by itself still finds its content.
    // A target that does not exist is no error here, since nothing then needs replacing.
    rc = tbDelete(schedules, target, nullptr, 0);
    if (rc != TB_OK && rc != TB_NOT_FOUND) return TableFailure(command, rc, 104, kSchedulesTable, __LINE__);
  } else if ((rc = tbFetch(schedules, target, nullptr, 0)) == TB_OK) {
    if (administrative)
      outTextf(out, 2650, cmdName, targetName.c_str());
    else
      outTextf(out, 2618, cmdName, targetName.c_str(), targetDomain.c_str());
    return RC_EXISTS;
  } else if (rc != TB_NOT_FOUND) {
    return TableFailure(command, rc, 106, kSchedulesTable, __LINE__);
  }
  unsigned char changeBytes[PACKED_DATE_LENGTH];
  // Only the key, the change date and the administrator are overwritten; description, timing,
  // action, options and objects go across as stored. The source's associations are not copied, so
  // its nodes do not follow it to the new schedule.
  SetScheduleKey(row, targetDomain.c_str(), targetName.c_str());
  SetDate(row[14], changeBytes, now);
  SetText(row[15], command->adminName);
  rc = tbInsert(schedules, row);
  if (rc != TB_OK) return TableFailure(command, rc, 102, kSchedulesTable, __LINE__);
  if (administrative)
    outTextf(out, 2513, sourceName.c_str(), targetName.c_str());
  else
    outTextf(out, 2503, sourceName.c_str(), sourceDomain.c_str(), targetName.c_str(), targetDomain.c_str());
  return RC_OK;
}

// ---------------------------------------------------------------------------
// Associations removed, and UPDATE SCHEDULE
// ---------------------------------------------------------------------------

namespace {

bool Listed(const std::vector<int32_t>& ids, int32_t id) {
  for (int32_t i : ids)
    if (i == id) return true;
  return false;
}

}  // namespace

namespace cs {

// Deletes the pending rows of (domain, schedule) whose node is listed (all
// of them when `ids` is null): 0, 1 log full, 4 another failure.
int DeletePending(tmTxnDesc* txn, TableHandle* pending, const char* domain, const char* schedule,
                  const std::vector<int32_t>* ids) {
  std::vector<StoredRow> entries;
  // The three uses of this loop all need the copied rows, because deleting while scanning the same
  // table would disturb the scan.
  if (ReadAllPending(pending, &entries) != 0) return 4;
  for (StoredRow& entry : entries) {
    ColumnVector* p = StoredColumns(entry);
    int32_t nodeId = tbIntColumn(p[0], 0);
    // A listed node counts even if it has no association any more, so a leftover pending row for
    // it goes too.
    if (TextOf(p[2]) != domain || TextOf(p[3]) != schedule || (ids != nullptr && !Listed(*ids, nodeId))) continue;
    if (int rc = PendingDelete(txn, pending, p); rc != TB_OK) return DeleteFailure(rc, kPendingTable);
    if (nodeId != 0 && TR_ENABLED(TR_SCHED)) {
      char node[ADM_NODE_NAME_MAX + 1];
      if (!NodeName(txn, nodeId, node)) return 4;
      TrPrintf(__FILE__, __LINE__, "Schedule pending record deleted for node %s, schedule %s in domain %s.\n", node,
               schedule, domain);
    }
  }
  return 0;
}

}  // namespace cs

// Returns 0 when at least one association was deleted and -10 when there was none to delete; 11
// means no such schedule, 9 a refused node lock, 1 a full log and 4 another failure. As in
// CsDefAssoc, the list's array is freed whatever the result.
int CsDelAssoc(tmTxnDesc* txn, AdmNodeIdList* nodes, const char* schedule, const char* domain, OutputStream* out) {
  std::vector<int32_t> ids = TakeIds(nodes);
  TableHandle *schedules = nullptr, *associations = nullptr, *pending = nullptr;
  int rc = OpenTables(txn, &schedules, &associations, &pending);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return 4;
  }
  ColumnVector key[kScheduleColumns] = {};
  SetScheduleKey(key, domain, schedule);
  // Only the existence of the schedule matters here, so no buffer is given for its content.
  rc = tbFetch(schedules, key, nullptr, 0);
  if (rc == TB_NOT_FOUND) return 11;
  if (rc != TB_OK) return 4;
  std::vector<StoredRow> links;
  if (ReadStoredRows(associations, kAssociationColumns, domain, schedule, &links) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAssociationTable);
    return 4;
  }
  int deleted = 0;
  for (StoredRow& link : links) {
    ColumnVector* a = StoredColumns(link);
    int32_t nodeId = tbIntColumn(a[2], 0);
    if (!Listed(ids, nodeId)) continue;
    char node[ADM_NODE_NAME_MAX + 1] = "";
    // The name is needed for message 2511 and is looked up before the delete, so that a failed
    // lookup leaves this association in place.
    if (nodeId != 0 && !NodeName(txn, nodeId, node)) return 4;
    if (CsLockNode(txn, nodeId, xLock) != 0) return 9;
    rc = tbDelete(associations, a, nullptr, 0);
    if (rc == TB_NOT_FOUND) return -10;
    if (rc != TB_OK) return DeleteFailure(rc, kAssociationTable);
    if (nodeId != 0) outTextf(out, 2511, node, schedule, domain);
    ++deleted;
  }
  // The pending rows go even when no association was found, so that no entry stays behind for a
  // listed node.
  if ((rc = DeletePending(txn, pending, domain, schedule, &ids)) != 0) return rc;
  return deleted == 0 ? -10 : 0;
}

// The stored row is read, the given attributes are laid over it, and it is deleted and inserted
// again. When the timing or the command changes, the pending rows of all associated nodes are made
// anew; ACTIVE is handled last, by adding or removing the association for id 0.
int csUpdateSchedule(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  PackedDate now;
  LocalDate(&now);
  Definition d;
  if (int rc = ParseKeywords(command, &d); rc != RC_OK) return rc;

  // Step 2: an administrative schedule is named by TYPE=ADMINISTRATIVE.
  bool administrative = d.type == 1;
  if (administrative && (d.given[kwAction] || d.given[kwObjects] || d.given[kwOptions])) {
    outTextf(out, 2651, cmdName);
    return RC_SYNTAX;
  }
  // CMD does not imply the kind here as it does in DEFINE: without TYPE=ADMINISTRATIVE it is
  // refused.
  if (!administrative && (d.given[kwCmd] || d.given[kwActive])) {
    outTextf(out, 2652, cmdName);
    return RC_SYNTAX;
  }

  // Step 3: the names and the authority.
  std::string domain, name;
  if (int rc = ReadNames(command, administrative, &domain, &name); rc != RC_OK) return rc;
  if (administrative)
    if (int rc = ConfigChange(command, name.c_str(), 1); rc != RC_OK) return rc;
  if (d.given[kwCmd]) {
    if (int rc = ValidateCommand(command, d.objects); rc != RC_OK) return rc;
  }

  // Steps 5 and 6: what changes.
  bool anything = false;
  // TYPE only says which schedule is meant, so a command with nothing but TYPE changes nothing and
  // is answered with message 2031.
  for (int k = 0; k < kwCount; ++k) anything = anything || (k != kwType && d.given[k]);
  if (!anything) {
    outTextf(out, 2031, cmdName);
    return RC_SYNTAX;
  }
  bool timing = false;
  // A new command text counts as timing here, so the pending entries are rebuilt for it too. A new
  // description, action, objects or options leaves them as they are.
  for (int k : {kwPriority, kwStartDate, kwStartTime, kwDuration, kwDurUnits, kwPeriod, kwPerUnits, kwDayOfWeek,
                kwExpiration, kwCmd})
    timing = timing || d.given[k];
  // This holds the parsed parts over the current date. Only the parts the user gave are taken from
  // it later; the rest of it must not reach the stored start.
  PackedDate given = now;
  if (int rc = ReadStart(command, d, &given); rc != RC_OK) return rc;

  // Steps 7 and 8: the tables and the locks.
  TableHandle *schedules = nullptr, *associations = nullptr, *pending = nullptr;
  int rc = OpenTables(txn, &schedules, &associations, &pending);
  if (rc != TB_OK) return TableFailure(command, rc, 101, kSchedulesTable, __LINE__);
  // The locks are taken in the order domain, universe, nodes, schedule, and DEFINE takes those it
  // needs in the same order. Keeping one order prevents two commands from waiting for each other.
  if (pmLockDomain(txn, domain.c_str(), sLock) != 0 || CsLockUniverse(txn, sixLock) != 0) {
    outTextf(out, 2033, cmdName);
    return RC_NOLOCK;
  }
  if (!administrative) {
    if (int r = CheckDomain(command, domain.c_str()); r != RC_OK) return r;
  }
  std::vector<int32_t> nodes;
  if (timing) {
    std::vector<StoredRow> links;
    if (ReadStoredRows(associations, kAssociationColumns, domain.c_str(), name.c_str(), &links) != 0) {
      outTextf(out, 105, __FILE__, __LINE__, kAssociationTable);
      outTextf(out, 2032, cmdName);
      return RC_ERROR;
    }
    // The ids are kept because they serve twice: for the node locks here and for the new pending
    // entries after the row has been replaced.
    for (StoredRow& link : links) nodes.push_back(tbIntColumn(StoredColumns(link)[2], 0));
    for (int32_t id : nodes)
      if (CsLockNode(txn, id, xLock) != 0) {
        outTextf(out, 2033, cmdName);
        return RC_NOLOCK;
      }
  }
  if (CsLockSchedule(txn, domain.c_str(), name.c_str(), xLock) != 0) {
    outTextf(out, 2033, cmdName);
    return RC_NOLOCK;
  }

  // Steps 9 to 11: the stored row with the given attributes over it.
  ColumnVector row[kScheduleColumns] = {};
  SetScheduleKey(row, domain.c_str(), name.c_str());
  char buffer[TB_ROW_BUFFER_SIZE];
  // Texts the user does not change stay in `buffer`, so it must last until the insert below.
  rc = tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer));
  if (rc == TB_NOT_FOUND) {
    if (administrative)
      outTextf(out, 2649, cmdName, name.c_str());
    else
      outTextf(out, 2617, cmdName, name.c_str(), domain.c_str());
    return RC_NOTFOUND;
  }
  char storedDomain[kMaxName + 1], storedName[kMaxName + 1];
  ScheduleTimes t{};
  if (rc != TB_OK) return TableFailure(command, rc, 106, kSchedulesTable, __LINE__);
  if (!ReadSchedule(row, storedDomain, storedName, &t)) {
    outTextf(out, 2032, cmdName);
    return RC_ERROR;
  }
  // Date and time are taken over separately: a schedule starting on 1 March at 22:00 that gets
  // only a new date of 5 March still starts at 22:00.
  if (d.given[kwStartDate]) t.start.year = given.year, t.start.mon = given.mon, t.start.day = given.day;
  if (d.given[kwStartTime]) t.start.hour = given.hour, t.start.min = given.min, t.start.sec = given.sec;
  if (d.given[kwPriority]) t.priority = static_cast<int16_t>(d.priority);
  if (d.given[kwDuration]) t.duration = d.duration;
  if (d.given[kwDurUnits]) t.durationUnits = d.durationUnits;
  if (d.given[kwPeriod]) t.period = d.period;
  if (d.given[kwPerUnits]) t.periodUnits = d.periodUnits;
  if (d.given[kwDayOfWeek]) t.dayOfWeek = d.dayOfWeek;
  if (d.given[kwExpiration]) t.expiration = d.expiration;
  // A one-time schedule is stored with period 0. Changing PERUNITS from ONETIME to DAYS without
  // giving PERIOD leaves that 0 in place, and this message asks for the number before the general
  // duration check would refuse it. The next test does the same for a duration left at 0 by
  // INDEFINITE.
  if (t.period == 0 && t.periodUnits != csTimeOnce) {
    outTextf(out, 2619, cmdName, "0");
    return RC_SYNTAX;
  }
  if (t.duration == 0 && t.durationUnits != csTimeIndefinite) {
    outTextf(out, 2620, cmdName, "0");
    return RC_SYNTAX;
  }
  // The merged values are checked, not the given ones, because a new duration may no longer fit
  // the stored period. The call also sets the period to 0 when the schedule becomes a one-time
  // one.
  if (!CsIsValidDuration(&t.period, t.periodUnits, &t.duration, t.durationUnits)) {
    outTextf(out, 2614, cmdName);
    return RC_SYNTAX;
  }
  if (int rc = CheckStartBeforeExpiration(command, t.start, t.expiration); rc != RC_OK) return rc;
  unsigned char startBytes[PACKED_DATE_LENGTH], expirationBytes[PACKED_DATE_LENGTH], changeBytes[PACKED_DATE_LENGTH];
  if (d.given[kwDescription]) {
    // The column is cleared first, so that an empty value removes the stored description. The
    // options and objects below work in the same way.
    row[2] = ColumnVector{};
    if (!d.description.empty()) SetText(row[2], d.description.c_str());
  }
  SetTiming(row, t, startBytes, expirationBytes);
  if (d.given[kwAction]) SetInt(row[11], TB_COL_INT32, d.action);
  if (d.given[kwOptions]) {
    row[12] = ColumnVector{};
    if (!d.options.empty()) SetText(row[12], d.options.c_str());
  }
  if (d.given[kwObjects] || d.given[kwCmd]) {
    row[13] = ColumnVector{};
    if (!d.objects.empty()) SetText(row[13], d.objects.c_str());
  }
  SetDate(row[14], changeBytes, now);
  SetText(row[15], command->adminName);

  // Step 12: the row replaced.
  ColumnVector key[kScheduleColumns] = {};
  // A separate key is used because `row` already carries the new content. The old row must go
  // first, since the new one has the same key and the insert would be refused as a duplicate.
  SetScheduleKey(key, domain.c_str(), name.c_str());
  if ((rc = tbDelete(schedules, key, nullptr, 0)) != TB_OK)
    return TableFailure(command, rc, 104, kSchedulesTable, __LINE__);
  if ((rc = tbInsert(schedules, row)) != TB_OK) return TableFailure(command, rc, 102, kSchedulesTable, __LINE__);
  if (administrative)
    outTextf(out, 2532, name.c_str());
  else
    outTextf(out, 2502, name.c_str(), domain.c_str());

  // Step 13: the pending rows follow the new timing.
  if (timing) {
    // All pending rows of the schedule are dropped and not corrected one by one, because each
    // holds moments worked out from the old timing.
    rc = DeletePending(txn, pending, domain.c_str(), name.c_str(), nullptr);
    if (rc == 1) {
      outTextf(out, 2027, cmdName);
      return RC_NOLOG;
    }
    for (int32_t id : nodes) {
      ScheduleTimes entry = t;
      // After the first failure, including one from the deletion above, the remaining nodes are
      // skipped and the failure is reported once.
      if (rc == 0) rc = CsGeneratePendingEntry(txn, domain.c_str(), name.c_str(), id, &entry, nullptr);
    }
    if (rc != 0) {
      OUT_DIAG("Unable to generate schedule pending entries for updated schedule.~");
      outTextf(out, 2032, cmdName);
      return RC_ERROR;
    }
    // CsDefAssoc wakes the manager itself, but this path calls CsGeneratePendingEntry directly, so
    // without this call the manager would keep its old deadline.
    CsWakeScheduleManager();
  }

  // Step 14: the active state of an administrative schedule.
  if (d.given[kwActive]) {
    AdmNodeIdList list{};
    if (!AdministrativeList(command, &list)) return RC_NOMEMORY;
    // Either call takes over the list. Activation reads the schedule row again, so it must come
    // after the replacement to use the new timing.
    rc = d.active == 1 ? CsDefAssoc(txn, &list, name.c_str(), domain.c_str(), command->adminName, out)
                       : CsDelAssoc(txn, &list, name.c_str(), domain.c_str(), out);
    // Activating an active schedule (12) or deactivating an inactive one (-10) counts as success
    // here, so the command can be repeated without an error.
    return ActivationOutcome(command, rc == 12 || rc == -10 ? 0 : rc, name.c_str());
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// Expired client actions
// ---------------------------------------------------------------------------

int CsDelGenSchedules(int32_t* count) {
  int32_t deleted = 0;
  if (count != nullptr) *count = 0;
  csVars* anchor = Anchor();
  if (anchor == nullptr) return 0;
  // The setting is shared, so it is copied under the mutex, which is released at once and not held
  // during the table work. A value of 0 or less means that nothing is deleted.
  pkAcquireMutex(&anchor->mutex);
  int16_t days = anchor->clientActDuration;
  pkReleaseMutex(&anchor->mutex);
  if (days <= 0) return 0;

  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return -1;
  }
  TableHandle* schedules = nullptr;
  if ((rc = tbOpen(txn, kSchedulesTable, &schedules)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    tmAbort(txn);
    return 4;
  }
  std::vector<StoredRow> rows;
  // With neither domain nor name the scan covers the schedules of all domains.
  if (ReadStoredRows(schedules, kScheduleColumns, nullptr, nullptr, &rows) != 0) {
    outMsgf(105, __FILE__, __LINE__, kSchedulesTable);
    tmAbort(txn);
    return 4;
  }
  PackedDate now;
  LocalDate(&now);
  std::vector<std::pair<std::string, std::string>> expired;  // domain, name
  for (StoredRow& stored : rows) {
    ColumnVector* row = StoredColumns(stored);
    std::string name = TextOf(row[1]);
    // Only names beginning with '@' are candidates, so ordinary schedules are left alone however
    // old they are. A row without a start date has no age and is passed over.
    if (name.empty() || name[0] != '@' || !IsDate(row[4])) continue;
    // The age counts from the start and the comparison is strict: with a duration of 2, a schedule
    // started on 1 March at 10:00 goes only after 3 March at 10:00.
    if (CmpDate(IncrDate(DateOf(row[4]), days), now) < 0) expired.emplace_back(TextOf(row[0]), name);
  }
  if (expired.empty()) {
    // Nothing has been changed at this point, so the transaction is ended without a commit.
    tmAbort(txn);
    return 0;
  }
  for (const auto& [domain, name] : expired) {
    int32_t n = 0;
    rc = CsDoDeleteSched(nullptr, txn, domain.c_str(), name.c_str(), 0, &n);
    // All the deletions share one transaction, so a failure for one schedule takes back those
    // before it.
    if (rc != 0) {
      tmAbort(txn);
      return rc;
    }
    outMsgf(2501, name.c_str(), domain.c_str());
    ++deleted;
  }
  rc = CommitTxn(txn);
  // The count is handed out only after a successful commit; after any failure the caller sees the
  // 0 set at the start.
  if (rc == 0 && count != nullptr) *count = deleted;
  return rc;
}
