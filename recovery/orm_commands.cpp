// The MOVE RVXEDIA and QUERY RVXEDIA commands: their keywords, values and
// authority, and the messages of the codes the operations return. The
// syntax is in recovery/README.md ("Offsite movement").
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "recovery/orm_int.h"
#include "recovery/rvx_int.h"

namespace {

// These values index the keyword table below, so both must keep the same order. FORMAT has to stay
// last, because Parse leaves it out for MOVE by passing kFormat as the number of keywords.
enum Key {
  kWhereState,
  kToState,
  kBeginDate,
  kEndDate,
  kWhereLocation,
  kToLocation,
  kCopyPool,
  kSource,
  kCmd,
  kCmdFile,
  kAppend,
  kWait,
  kRemove,
  kFormat,
  kKeys
};

rvx::Keyword kMoveKeys[] = {
    {"WHERESTATE", 6, nullptr}, {"TOSTATE", 3, nullptr},      {"BEGINDATE", 6, nullptr},
    {"ENDDATE", 4, nullptr},    {"WHERELOCATION", 6, nullptr}, {"TOLOCATION", 3, nullptr},
    {"COPYSTGPOOL", 4, nullptr}, {"SOURCE", 3, nullptr},      {"CMD", 3, nullptr},
    {"CMDFILENAME", 4, nullptr}, {"APPEND", 3, nullptr},      {"WAIT", 1, nullptr},
    {"REMOVE", 3, nullptr},     {"FORMAT", 1, nullptr},
};

// Returns RC_SYNTAX whatever the message, so that a check in Parse can report and leave in one
// statement.
int Say(admCmdDesc* c, int number, const char* insert = nullptr) {
  if (insert != nullptr) outTextf(c->outputStream, number, c->commandName, insert);
  else outTextf(c->outputStream, number, c->commandName);
  return RC_SYNTAX;
}

// A value matched by abbreviation against a list: its code, -1 when none.
struct Choice {
  const char* word;
  int minimum;
  int code;
};
// Only the value is put into upper case, so the words of a list must be upper case already. The
// first matching row wins, and -1 must not be used as a code.
int Choose(const char* value, std::initializer_list<Choice> choices) {
  std::string word = value;
  StrUpper(word.data());
  for (const Choice& c : choices)
    if (Abbrev(word.c_str(), c.word, c.minimum)) return c.code;
  return -1;
}

// ALL yields 0, which is a valid answer here; callers have to test for a negative result to find
// an unknown word.
int StateOf(const char* value) {
  return Choose(value, {{"MOUNTABLE", 3, ORM_MOUNTABLE},
                        {"NOTMOUNTABLE", 4, ORM_NOTMOUNTABLE},
                        {"COURIER", 3, ORM_COURIER},
                        {"VAULT", 5, ORM_VAULT},
                        {"VAULTRETRIEVE", 6, ORM_VAULTRETRIEVE},
                        {"COURIERRETRIEVE", 8, ORM_COURIERRETRIEVE},
                        {"ONSITERETRIEVE", 3, ORM_ONSITERETRIEVE},
                        {"REMOTE", 3, ORM_REMOTE},
                        {"ALL", 3, 0}});
}

bool Copy(admCmdDesc* c, const char* keyword, const char* value, char* target, size_t size) {
  // A keyword that was not given leaves the target alone, which is the empty string after the
  // zeroing in NewDescriptor.
  if (value == nullptr) return true;
  // The terminating null has to fit as well: a field of 256 takes 255 characters, and that smaller
  // number is the one reported.
  if (std::strlen(value) + 1 > size) {
    outTextf(c->outputStream, 6603, c->commandName, keyword, static_cast<int>(size - 1));
    return false;
  }
  if (!rvx::PlainValue(c, keyword, value)) return false;
  std::snprintf(target, size, "%s", value);
  return true;
}

bool RequireSystemForOutput() {
  ServerOptions* options = optServerOptions();
  // Without options the stricter answer is given, so the command file then requires system
  // authority.
  if (options == nullptr) return true;
  pkAcquireMutex(&options->mutex);
  const bool yes = options->reqSysAuthOutFile != 0;
  pkReleaseMutex(&options->mutex);
  return yes;
}

int Authority(admCmdDesc* c, bool move, bool cmdFile) {
  // When the setting asks for it, naming a command file makes system authority decide alone, for
  // QUERY as well as MOVE.
  if (cmdFile && RequireSystemForOutput()) return rvx::NeedSystem(c);
  if (!move) return RC_OK;
  int auth = admAuthOperator(c);
  // System authority is tried only after operator authority was refused. Any other outcome of the
  // first check goes straight to the result tests below.
  if (auth == ADM_AUTH_REFUSED) auth = admAuthSystem(c);
  if (auth == ADM_AUTH_OK) return RC_OK;
  if (auth == ADM_AUTH_REFUSED) {
    outTextf(c->outputStream, 2035, c->commandName, c->adminName);
    return RC_NOAUTH;
  }
  outTextf(c->outputStream, 2032, c->commandName);
  return RC_ERROR;
}

// Parses both commands into the descriptor's parameters: RC_OK or the
// handler's code after its message.
int Parse(admCmdDesc* c, bool move, OrmDescriptor* d, int* format) {
  // Counts the tokens before the first one that carries a value. The command's two words are among
  // them, so a volume name makes three, which MOVE requires.
  int leading = 0;
  while (leading < c->tokenCount && c->values[leading] == nullptr) ++leading;
  if (move && leading < 3) return Say(c, 2022);
  if (leading > 3) return Say(c, 2023, c->tokens[3]);
  rvx::Keyword keys[kKeys];
  // ParseKeywords works on a local copy, so the values of one command do not stay behind in the
  // shared table.
  std::memcpy(keys, kMoveKeys, sizeof keys);
  if (int rc = rvx::ParseKeywords(c, leading, keys, move ? kFormat : kKeys); rc != RC_OK) return rc;
  // QUERY shares the table with MOVE, so the keywords that make sense only for a move are
  // recognized first and then refused by name.
  if (!move)
    for (int k : {kToState, kToLocation, kWait, kRemove})
      if (keys[k].value != nullptr) return Say(c, 2020, keys[k].word);
  // Has to follow the keyword parsing, since the authority needed depends on whether CMDFILENAME
  // was given.
  if (int rc = Authority(c, move, keys[kCmdFile].value != nullptr); rc != RC_OK) return rc;
  OrmMoveParms* p = d->parms;
  std::snprintf(p->command, sizeof p->command, "%s", move ? "MOVE RVXEDIA" : "QUERY RVXEDIA");
  std::snprintf(p->admin, sizeof p->admin, "%s", c->adminName);
  // Only QUERY can get here without a volume name; it then covers every volume.
  const char* volume = leading == 3 ? c->tokens[2] : "*";
  // Leaves room for the terminating null in volPattern, which holds 4097 bytes.
  if (std::strlen(volume) > 4096) return Say(c, 2345, volume);
  // Volume names are matched as the volume tables store them (FILE
  // volumes are paths, whose case is their own); a device class that keeps
  // its names in upper case matches the pattern so itself.
  std::snprintf(p->volPattern, sizeof p->volPattern, "%s", volume);
  EncodePattern(p->volPattern, static_cast<int>(std::strlen(p->volPattern)));
  int full = 0;
  ormChkFullNameSpec(p->volPattern, &full);
  p->fullName = full;
  if (const char* v = keys[kWhereState].value; v != nullptr) {
    const int s = StateOf(v);
    // ONSITERETRIEVE can only be a target, so it is refused as a starting state. ALL is accepted
    // for QUERY, but a move must name one definite state.
    if (s < 0 || s == ORM_ONSITERETRIEVE || (move && s == 0)) return Say(c, 2020, v);
    p->whereState = s;
  } else if (move) {
    return Say(c, 2022);
  }
  if (const char* v = keys[kToState].value; v != nullptr) {
    const int s = StateOf(v);
    // VAULTRETRIEVE is reached by itself, never by a move.
    if (s != ORM_NOTMOUNTABLE && s != ORM_COURIER && s != ORM_VAULT && s != ORM_COURIERRETRIEVE &&
        s != ORM_ONSITERETRIEVE)
      return Say(c, 2020, v);
    p->toState = s;
  }
  // The defaults leave the range open at both ends; the loop below replaces only the end whose
  // keyword was given.
  p->beginDate = DATE_NONE;
  p->endDate = DATE_LATEST;
  for (auto [k, target] : {std::pair{kBeginDate, &p->beginDate}, std::pair{kEndDate, &p->endDate}}) {
    const char* v = keys[k].value;
    if (v == nullptr) continue;
    PackedDate date{};
    if (ParseDate(v, &date) != 0) return Say(c, 2020, v);
    // The end date is stretched to the last second of its day, so a volume dated 15:30 on that day
    // is still inside the range.
    if (k == kEndDate) {
      date.hour = 23;
      date.min = 59;
      date.sec = 59;
    }
    *target = date;
  }
  if (CmpDate(p->beginDate, p->endDate) > 0 && p->endDate.year != DATE_LATEST_YEAR)
    return Say(c, 2020, keys[kEndDate].value);
  if (!Copy(c, keys[kWhereLocation].word, keys[kWhereLocation].value, p->whereLocation, sizeof p->whereLocation) ||
      !Copy(c, keys[kToLocation].word, keys[kToLocation].value, p->toLocation, sizeof p->toLocation) ||
      !Copy(c, keys[kCmd].word, keys[kCmd].value, p->cmdTemplate, sizeof p->cmdTemplate) ||
      !Copy(c, keys[kCmdFile].word, keys[kCmdFile].value, p->cmdFileName, sizeof p->cmdFileName))
    return RC_SYNTAX;
  if (const char* v = keys[kCopyPool].value; v != nullptr) {
    if (std::strlen(v) > 30) return Say(c, 2020, v);
    std::snprintf(p->poolPattern, sizeof p->poolPattern, "%s", v);
    // Pool names are matched in upper case, unlike the volume pattern above. The conversion comes
    // before the encoding, so it touches only what the administrator typed.
    StrUpper(p->poolPattern);
    EncodePattern(p->poolPattern, static_cast<int>(std::strlen(p->poolPattern)));
  }
  // Kept separately because cmdFileName is empty both when the keyword is missing and when it was
  // given an empty value.
  p->cmdFileGiven = keys[kCmdFile].value != nullptr ? 1 : 0;
  p->source = 1;
  if (const char* v = keys[kSource].value; v != nullptr) {
    p->source = Choose(v, {{"DBBACKUP", 3, 1}, {"DBSNAPSHOT", 3, 2}, {"DBNONE", 3, 0}});
    if (p->source < 0) return Say(c, 2020, v);
  }
  if (const char* v = keys[kAppend].value; v != nullptr) {
    p->append = rvx::YesNo(v);
    if (p->append < 0) return Say(c, 2020, v);
  }
  if (const char* v = keys[kWait].value; v != nullptr) {
    p->wait = rvx::YesNo(v);
    if (p->wait < 0) return Say(c, 2020, v);
    // The server console may not wait for the process; WAIT=YES from it ends with message 2043.
    if (p->wait == 1 && std::strcmp(c->adminName, "SERVER_CONSOLE") == 0) return Say(c, 2043);
  }
  d->options->maxLineLen = 255;
  d->options->remove = 1;
  if (const char* v = keys[kRemove].value; v != nullptr) {
    // YES sets remove alone, NO clears both fields, and BULK sets remove and checkoutA together.
    const int r = Choose(v, {{"YES", 1, 1}, {"NO", 1, 0}, {"BULK", 1, 2}});
    if (r < 0) return Say(c, 2020, v);
    d->options->remove = r != 0 ? 1 : 0;
    d->options->checkoutA = r == 2 ? 1 : 0;
  }
  d->options->checkoutB = 1;
  *format = 1;
  if (const char* v = keys[kFormat].value; v != nullptr) {
    *format = Choose(v, {{"STANDARD", 1, 1}, {"DETAILED", 1, 2}, {"MACRO", 1, 3}, {"GUI", 1, 4}, {"CMD", 1, 7}});
    if (*format < 0) return Say(c, 2020, v);
  }
  // FORMAT=CMD needs a template to build its output from, so CMD must have been given. The test
  // relies on Copy having filled cmdTemplate above.
  if (*format == 7 && p->cmdTemplate[0] == '\0') return Say(c, 2022);
  d->source = p->source;
  return RC_OK;
}

OrmDescriptor* NewDescriptor(admCmdDesc* c) {
  OrmDescriptor* d = OrmInitDescriptor();
  if (d != nullptr) {
    d->parms = static_cast<OrmMoveParms*>(PK_ALLOC(sizeof(OrmMoveParms)));
    d->options = static_cast<OrmMoveOptions*>(PK_ALLOC(sizeof(OrmMoveOptions)));
    if (d->parms != nullptr && d->options != nullptr) {
      // Parse depends on this zeroing: it writes no value for a keyword left out, such as TOSTATE,
      // APPEND or WAIT, where 0 then stands for none or no.
      std::memset(d->parms, 0, sizeof(OrmMoveParms));
      std::memset(d->options, 0, sizeof(OrmMoveOptions));
      return d;
    }
    OrmFreeDescriptor(d);
  }
  outTextf(c->outputStream, 2026, c->commandName);
  return nullptr;
}

int Result(admCmdDesc* c, int code) {
  switch (code) {
    case 0: return RC_OK;
    case ORM_NOTHING: outTextf(c->outputStream, 2034, c->commandName); return RC_NOTFOUND;
    case ORM_NO_LOG: outTextf(c->outputStream, 2027, c->commandName); return RC_NOLOG;
    case ORM_NO_DB: outTextf(c->outputStream, 2028, c->commandName); return RC_NODB;
    case ORM_LOCKED: outTextf(c->outputStream, 2033, c->commandName); return RC_NOLOCK;
    case ORM_NO_MEMORY: outTextf(c->outputStream, 2026, c->commandName); return RC_NOMEMORY;
    // These codes add no message here and only turn into RC_ERROR, whereas the default case
    // reports 2032.
    case ORM_FILE_LOCKED:
    case ORM_NAME_REFUSED:
    case ORM_FILE_OPEN_FAILED:
    case ORM_WRITE_FAILED:
    case ORM_NO_CLASS: return RC_ERROR;
    default: outTextf(c->outputStream, 2032, c->commandName); return RC_ERROR;
  }
}

}  // namespace

int rvxCmdMoveRvxedia(admCmdDesc* c) {
  OrmDescriptor* d = NewDescriptor(c);
  if (d == nullptr) return RC_NOMEMORY;
  int format = 0;
  if (int rc = Parse(c, true, d, &format); rc != RC_OK) {
    OrmFreeDescriptor(d);
    return rc;
  }
  // Only a waiting command hands over its output stream; a process that outlives this handler gets
  // null instead.
  d->parms->stream = d->parms->wait != 0 ? c->outputStream : nullptr;
  // From this call on the handler leaves the descriptor alone; it frees it only when Parse fails.
  // QUERY below frees its own on both paths.
  switch (ormMoveRVXedia(c, d)) {
    case 0: return RC_OK;
    case ORM_NOTHING: return RC_NOTFOUND;
    case 5: outTextf(c->outputStream, 2026, c->commandName); return RC_NOMEMORY;
    case 19: return RC_NOTHREAD;
    default: return RC_ERROR;
  }
}

int rvxCmdQueryRvxedia(admCmdDesc* c) {
  OrmDescriptor* d = NewDescriptor(c);
  if (d == nullptr) return RC_NOMEMORY;
  int format = 0;
  int rc = Parse(c, false, d, &format);
  // Result runs only after a successful parse, so a syntax or authority error keeps the code that
  // Parse returned and gets no second message.
  if (rc == RC_OK) rc = Result(c, ormQueryRVXedia(c->transaction, c->outputStream, d, format));
  OrmFreeDescriptor(d);
  return rc;
}
