// The command handlers of machines, recovery media and their associations.
// They share one design: the object's name as the one positional word, the
// keywords named after the operations' arguments, system authority for
// every change, queries open to every administrator, and one table from the
// operations' codes to messages. See recovery/README.md ("Commands").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"

using namespace rvx;

namespace {

// The message and code of an operation's result; `name` is the insert
// after the command name; `success` the message of code 0 (0: none).
int Outcome(admCmdDesc* c, int code, const char* name, int success) {
  // Operations write detail lines, such as one per association, to this same stream, so callers
  // whose operation has reported its own success pass 0 and get no second message.
  OutputStream* s = c->outputStream;
  switch (code) {
    case kOk:
      if (success != 0) outTextf(s, success, c->commandName, name);
      return RC_OK;
    case kMachExists: outTextf(s, 6612, c->commandName, name); return RC_EXISTS;
    case kMediaExists: outTextf(s, 6624, c->commandName, name); return RC_EXISTS;
    case kNoMachine: outTextf(s, 6613, c->commandName, name); return RC_NOTFOUND;
    case kNoMedia: outTextf(s, 6626, c->commandName, name); return RC_NOTFOUND;
    case kNothing: outTextf(s, 2034, c->commandName); return RC_NOTFOUND;
    case kNoMachMatched: outTextf(s, 6616, c->commandName); return RC_NOTFOUND;
    case kNoNodeMatched: outTextf(s, 6617, c->commandName); return RC_NOTFOUND;
    case kNoAssocAdded: outTextf(s, 6630, c->commandName); return RC_NOTFOUND;
    case kServerTaken: outTextf(s, 6615, c->commandName, name); return RC_INUSE;
    case kBootNeedsVolumes: outTextf(s, 6628, c->commandName, name); return RC_SYNTAX;
    case kBootVolumesKept: outTextf(s, 6629, c->commandName, name); return RC_SYNTAX;
    case kNoChars: outTextf(s, 6632, c->commandName, name); return RC_NOTFOUND;
    case kNoRecInst: outTextf(s, 6633, c->commandName, name); return RC_NOTFOUND;
    // These two codes are successes with messages of their own, so they return RC_OK and ignore
    // the success argument. Codes not listed go to CommonFailure, so a new operation code needs a
    // case here to get its own message.
    case kCharsDeleted: outTextf(s, 6610, c->commandName, name); return RC_OK;
    case kRecInstDeleted: outTextf(s, 6609, c->commandName, name); return RC_OK;
    default: return CommonFailure(c, code);
  }
}

// The object's name, upper-cased: letters, digits and _ . - + & only, at
// most `limit` characters (2020 otherwise).
bool Name(admCmdDesc* c, int position, size_t limit, std::string* name) {
  *name = c->tokens[position] != nullptr ? c->tokens[position] : "";
  StrUpper(name->data());
  // The limits match the name buffers of the operations: 64 characters for a machine fit a buffer
  // of 65, and 30 for a media fit one of 31. Raising a limit here means enlarging those buffers
  // too.
  if (name->empty() || name->size() > limit || IsAlphaNumericStr(name->c_str()) != 1) {
    outTextf(c->outputStream, 2020, c->commandName, c->tokens[position]);
    return false;
  }
  return true;
}

// A building, floor or room: 1 to 16 upper-case letters, digits or _ . - +.
bool Place(admCmdDesc* c, const char* keyword, const char* value, std::string* place) {
  // An absent keyword passes and leaves the string empty. Callers must look at the keyword's
  // value, not at the string, to learn whether a place was given.
  if (value == nullptr) return true;
  *place = value;
  StrUpper(place->data());
  // An empty value is refused, so BUILDING="" is an error and not a way to clear the building.
  bool ok = !place->empty() && place->size() <= 16;
  for (char ch : *place)
    ok = ok && ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '-' ||
                ch == '+');
  if (!ok) outTextf(c->outputStream, 2020, c->commandName, keyword);
  return ok;
}

// A free text of at most `limit` characters without control characters.
bool FreeText(admCmdDesc* c, const char* keyword, const char* value, size_t limit) {
  // Null passes because the keyword is optional, and the length is tested only after the
  // characters have passed.
  return value == nullptr || (PlainValue(c, keyword, value) && ShortEnough(c, keyword, value, limit));
}

// A number in [low, high], or RVX_NOT_GIVEN when absent: false after 2020.
bool Number(admCmdDesc* c, const char* keyword, const char* value, int low, int high, int16_t* number) {
  *number = RVX_NOT_GIVEN;
  if (value == nullptr) return true;
  // The length test runs before the conversion, so a long run of digits cannot overflow atoi, and
  // the result fits 16 bits. For a range of 1 to 99, "0099" is accepted as 99, "00099" is refused
  // for its five characters, and "0" for its value.
  if (IsNumericStr(value) != 1 || std::strlen(value) > 4 || std::atoi(value) < low || std::atoi(value) > high) {
    outTextf(c->outputStream, 2020, c->commandName, keyword);
    return false;
  }
  *number = static_cast<int16_t>(std::atoi(value));
  return true;
}

// Reads a yes or no into 1 or 0. Without the keyword the flag becomes RVX_NOT_GIVEN, whatever the
// caller had set, so an update can keep the stored value and a query can skip the filter.
bool Flag(admCmdDesc* c, const char* keyword, const char* value, int16_t* flag) {
  *flag = RVX_NOT_GIVEN;
  if (value == nullptr) return true;
  const int yes = YesNo(value);
  if (yes < 0) {
    outTextf(c->outputStream, 2020, c->commandName, keyword);
    return false;
  }
  *flag = static_cast<int16_t>(yes);
  return true;
}

// One choice of a keyword's words (its shortest forms), or -1 after 2020.
struct Choice {
  const char* word;
  int minimum;
  int value;
};
bool Choose(admCmdDesc* c, const char* keyword, const char* value, const Choice* choices, int count, int* chosen) {
  // Unlike Number and Flag, an absent keyword leaves *chosen alone, so the caller's initial value
  // is the default. A refused word leaves it alone as well.
  if (value == nullptr) return true;
  std::string word = value;
  StrUpper(word.data());
  // The first entry that fits wins, so entries that share a beginning need minimum lengths that
  // keep them apart.
  for (int i = 0; i < count; ++i) {
    if (Abbrev(word.c_str(), choices[i].word, choices[i].minimum)) {
      *chosen = choices[i].value;
      return true;
    }
  }
  outTextf(c->outputStream, 2020, c->commandName, keyword);
  return false;
}

// Turns an absent value into null, which the operations read as "keep" or "do not filter". The
// pointer belongs to the string and is good only while that string lives unchanged.
const char* Cut(const std::string& s, bool given) { return given ? s.c_str() : nullptr; }

// ---------------------------------------------------------------------------
// Machines
// ---------------------------------------------------------------------------

// DEFINE and UPDATE MACHINE share their keywords.
int MachineChange(admCmdDesc* c, bool define) {
  if (int rc = NeedSystem(c); rc != RC_OK) return rc;
  // The rest of the method uses these entries by position, so a new keyword must not shift them.
  // ROOM may be shortened to R, so RECINSTRUCTIONS needs at least RE.
  Keyword k[] = {{"DESCRIPTION", 1, nullptr}, {"BUILDING", 1, nullptr},       {"FLOOR", 1, nullptr},
                 {"ROOM", 1, nullptr},        {"PRIORITY", 1, nullptr},       {"ORVASERVER", 1, nullptr},
                 {"CHARACTERISTICS", 1, nullptr}, {"RECINSTRUCTIONS", 2, nullptr}};
  // DEFINE hands only the first six entries to the parser, so the last two are keywords of UPDATE
  // alone. The loop over lines below then has nothing to test for DEFINE.
  const int keywords = define ? 6 : 8;
  if (int rc = ParseKeywords(c, 3, k, keywords); rc != RC_OK) return rc;
  std::string name, building, floor, room;
  int16_t priority = 0, server = 0;
  if (!Name(c, 2, 64, &name) || !FreeText(c, "DESCRIPTION", k[0].value, 255) ||
      !Place(c, "BUILDING", k[1].value, &building) || !Place(c, "FLOOR", k[2].value, &floor) ||
      !Place(c, "ROOM", k[3].value, &room) || !Number(c, "PRIORITY", k[4].value, 1, 99, &priority) ||
      !Flag(c, "ORVASERVER", k[5].value, &server))
    return RC_SYNTAX;
  // Lines come only from INSERT MACHINE; an update clears them with an
  // empty value.
  for (int i = 6; i < keywords; ++i) {
    if (k[i].value != nullptr && k[i].value[0] != '\0') {
      outTextf(c->outputStream, 2020, c->commandName, k[i].word);
      return RC_SYNTAX;
    }
  }
  int32_t id = 0;
  int rc = 0;
  if (define) {
    // A define replaces absent values with defaults: priority 50, "NONE" for each place and 0 for
    // the server flag.
    rc = rvxDefineMachine(c->transaction, name.c_str(), k[0].value, nullptr, nullptr,
                          priority == RVX_NOT_GIVEN ? 50 : priority, k[1].value != nullptr ? building.c_str() : "NONE",
                          k[2].value != nullptr ? floor.c_str() : "NONE", k[3].value != nullptr ? room.c_str() : "NONE",
                          &id, server == RVX_NOT_GIVEN ? 0 : server);
  } else {
    bool any = false;
    // An update without keywords would change nothing, so it is refused with 2031. An empty value
    // still counts as given, because that is how a text is cleared.
    for (int i = 0; i < keywords; ++i) any = any || k[i].value != nullptr;
    if (!any) {
      outTextf(c->outputStream, 2031, c->commandName);
      return RC_SYNTAX;
    }
    // Priority and server go through as RVX_NOT_GIVEN when absent. The recovery instructions,
    // k[7], are passed before the characteristics, k[6], the reverse of the keyword table.
    rc = rvxUpdateMachine(c->transaction, name.c_str(), k[0].value, k[7].value, k[6].value, priority,
                          Cut(building, k[1].value != nullptr), Cut(floor, k[2].value != nullptr),
                          Cut(room, k[3].value != nullptr), &id, server);
  }
  return Outcome(c, rc, name.c_str(), define ? 6634 : 6635);
}

// DEFINE and DELETE MACHNODEASSOCIATION machine nodes.
int NodeAssoc(admCmdDesc* c, bool define) {
  if (int rc = NeedSystem(c); rc != RC_OK) return rc;
  // The four positional words are the two command words, the machine and the node list, and no
  // keywords are accepted. Tokens 2 and 3 are read once this call has succeeded.
  if (int rc = ParseKeywords(c, 4, nullptr, 0); rc != RC_OK) return rc;
  std::string name;
  if (!Name(c, 2, 64, &name)) return RC_SYNTAX;
  // Only the machine name goes through Name. The nodes are a list for the operation to match, so
  // they are upper-cased but not held to the rules for a single name.
  std::string nodes = c->tokens[3];
  StrUpper(nodes.data());
  const int rc = define ? rvxDefineMachNodeAssoc(c->transaction, name.c_str(), nodes.c_str(), 0, c->outputStream)
                        : rvxDeleteMachNodeAssoc(c->transaction, name.c_str(), nodes.c_str(), c->outputStream, 0);
  return Outcome(c, rc, name.c_str(), 0);
}

// ---------------------------------------------------------------------------
// Recovery media
// ---------------------------------------------------------------------------

const Choice kTypes[] = {{"BOOT", 1, 1}, {"OTHER", 1, 0}};

int MediaChange(admCmdDesc* c, bool define) {
  if (int rc = NeedSystem(c); rc != RC_OK) return rc;
  // PRODUCT has seven letters, and its short forms begin PRODUCTINFORMATION too. The minimum of 8
  // settles it: PROD means PRODUCT, and PRODUCTI is the shortest form of the other.
  Keyword k[] = {{"VOLUMENAMES", 1, nullptr}, {"DESCRIPTION", 1, nullptr},        {"LOCATION", 1, nullptr},
                 {"TYPE", 1, nullptr},        {"PRODUCT", 1, nullptr},            {"PRODUCTINFORMATION", 8, nullptr},
                 {"MEDIAFLAG", 1, nullptr}};
  if (int rc = ParseKeywords(c, 3, k, 7); rc != RC_OK) return rc;
  std::string name;
  // The type must start as RVX_NOT_GIVEN because Choose does not touch it when TYPE is absent. The
  // flag needs no such start value, since Flag sets it in either case.
  int type = RVX_NOT_GIVEN;
  int16_t flag = 0;
  if (!Name(c, 2, 30, &name) || !FreeText(c, "VOLUMENAMES", k[0].value, 255) ||
      !FreeText(c, "DESCRIPTION", k[1].value, 255) || !FreeText(c, "LOCATION", k[2].value, 255) ||
      !Choose(c, "TYPE", k[3].value, kTypes, 2, &type) || !FreeText(c, "PRODUCT", k[4].value, 16) ||
      !FreeText(c, "PRODUCTINFORMATION", k[5].value, 255) || !Flag(c, "MEDIAFLAG", k[6].value, &flag))
    return RC_SYNTAX;
  int rc = 0;
  if (define) {
    // The operation takes the description before the volumes, while the keyword table has them the
    // other way round, hence k[1] before k[0]. Absent type and flag become 0, so a plain define
    // makes OTHER media.
    rc = rvxDefineRecoveryMedia(c->transaction, name.c_str(), k[1].value, k[0].value, k[2].value,
                                flag == RVX_NOT_GIVEN ? 0 : flag, k[4].value, k[5].value,
                                static_cast<int16_t>(type == RVX_NOT_GIVEN ? 0 : type));
  } else {
    bool any = false;
    // One given keyword is enough, even with an empty value, such as DESCRIPTION="" to remove the
    // description.
    for (const Keyword& w : k) any = any || w.value != nullptr;
    if (!any) {
      outTextf(c->outputStream, 2031, c->commandName);
      return RC_SYNTAX;
    }
    // Here RVX_NOT_GIVEN is passed on unchanged for type and flag, and null for the texts, so the
    // operation keeps what is stored.
    rc = rvxUpdateRecoveryMedia(c->transaction, name.c_str(), k[1].value, k[0].value, k[2].value, flag, k[4].value,
                                k[5].value, static_cast<int16_t>(type));
  }
  return Outcome(c, rc, name.c_str(), define ? 6620 : 6622);
}

// Serves both association commands for recovery media. The success argument is 0 because the
// operations write a line for each pair they add or remove; with nothing added or removed, Outcome
// reports kNoAssocAdded or kNothing.
int MachineAssoc(admCmdDesc* c, bool define) {
  if (int rc = NeedSystem(c); rc != RC_OK) return rc;
  if (int rc = ParseKeywords(c, 4, nullptr, 0); rc != RC_OK) return rc;
  std::string name;
  if (!Name(c, 2, 30, &name)) return RC_SYNTAX;
  const std::string machines = c->tokens[3];
  const int rc = define ? rvxDefineRmMachAssoc(c->transaction, name.c_str(), machines.c_str(), 0, c->outputStream)
                        : rvxDeleteRmMachAssoc(c->transaction, name.c_str(), machines.c_str(), c->outputStream, 0);
  return Outcome(c, rc, name.c_str(), 0);
}

// The optional pattern of a query (the third token when it has no value).
int QueryStart(admCmdDesc* c, Keyword* k, int count, std::string* pattern, bool* given) {
  // A third token without a value is the name pattern; with a value it is already a keyword. QUERY
  // MACHINE WEB* has 3 positional words, while QUERY MACHINE FLOOR=2 has 2 and no pattern.
  const int positional = c->tokenCount > 2 && c->values[2] == nullptr ? 3 : 2;
  if (int rc = ParseKeywords(c, positional, k, count); rc != RC_OK) return rc;
  *given = positional == 3;
  // The pattern is not checked with Name, which would refuse wildcard characters. When none is
  // given the string stays empty and the flag tells the caller to pass null.
  if (*given) {
    *pattern = c->tokens[2];
    StrUpper(pattern->data());
  }
  return RC_OK;
}

}  // namespace

int rvxCmdDefineMachine(admCmdDesc* c) { return MachineChange(c, true); }
int rvxCmdUpdateMachine(admCmdDesc* c) { return MachineChange(c, false); }

// DELETE MACHINE name [TYPE=ALL|RECOVERYINSTRUCTIONS|CHARACTERISTICS].
int rvxCmdDeleteMachine(admCmdDesc* c) {
  if (int rc = NeedSystem(c); rc != RC_OK) return rc;
  Keyword k[] = {{"TYPE", 1, nullptr}};
  if (int rc = ParseKeywords(c, 3, k, 1); rc != RC_OK) return rc;
  // The values are the kinds rvxDeleteMachine takes, and without TYPE the kind stays 0, the whole
  // machine. They differ from the kinds of INSERT MACHINE, where the same two words are 5 and 6,
  // so the tables cannot be shared.
  static const Choice kinds[] = {{"ALL", 1, 0}, {"RECOVERYINSTRUCTIONS", 1, 3}, {"CHARACTERISTICS", 1, 4}};
  std::string name;
  int kind = 0;
  if (!Name(c, 2, 64, &name) || !Choose(c, "TYPE", k[0].value, kinds, 3, &kind)) return RC_SYNTAX;
  return Outcome(c, rvxDeleteMachine(c->transaction, name.c_str(), 0, kind), name.c_str(), 6608);
}

// INSERT MACHINE name line CHARACTERISTICS='text' | RECINSTRUCTIONS='text'.
int rvxCmdInsertMachine(admCmdDesc* c) {
  if (int rc = NeedSystem(c); rc != RC_OK) return rc;
  Keyword k[] = {{"CHARACTERISTICS", 1, nullptr}, {"RECINSTRUCTIONS", 2, nullptr}};
  if (int rc = ParseKeywords(c, 4, k, 2); rc != RC_OK) return rc;
  std::string name;
  if (!Name(c, 2, 64, &name)) return RC_SYNTAX;
  const char* line = c->tokens[3];
  // Nine digits at most keep the number below the limit of a 32-bit int: 999999999 still fits.
  // Line numbers start at 1, so "0" is refused.
  if (IsNumericStr(line) != 1 || std::strlen(line) > 9 || std::atoi(line) < 1) {
    outTextf(c->outputStream, 2020, c->commandName, line);
    return RC_SYNTAX;
  }
  // The two tests are equal when both keywords are absent or both are given. Exactly one is
  // needed, as a line belongs either to the characteristics or to the recovery instructions.
  if ((k[0].value == nullptr) == (k[1].value == nullptr)) {
    outTextf(c->outputStream, 2022, c->commandName);
    return RC_SYNTAX;
  }
  const int kind = k[0].value != nullptr ? 6 : 5;
  const char* text = k[0].value != nullptr ? k[0].value : k[1].value;
  if (!FreeText(c, kind == 6 ? "CHARACTERISTICS" : "RECINSTRUCTIONS", text, 1024)) return RC_SYNTAX;
  const int rc = rvxInsertMachLine(c->transaction, name.c_str(), kind, std::atoi(line), text);
  // Success is reported here because message 6631 also takes the line number, which Outcome has no
  // argument for. Failures still go through Outcome.
  if (rc == 0) {
    outTextf(c->outputStream, 6631, c->commandName, std::atoi(line), name.c_str());
    return RC_OK;
  }
  return Outcome(c, rc, name.c_str(), 0);
}

// QUERY MACHINE [name] [BUILDING=] [FLOOR=] [ROOM=] [PRIORITY=]
// [ORVASERVER=YES|NO] [FORMAT=STANDARD|DETAILED|MACRO|GUI|
// RECOVERYINSTRUCTIONS|CHARACTERISTICS].
int rvxCmdQueryMachine(admCmdDesc* c) {
  // FLOOR may be shortened to F, so FORMAT needs at least FO.
  Keyword k[] = {{"BUILDING", 1, nullptr}, {"FLOOR", 1, nullptr},      {"ROOM", 1, nullptr},
                 {"PRIORITY", 1, nullptr}, {"ORVASERVER", 1, nullptr}, {"FORMAT", 2, nullptr}};
  std::string pattern, building, floor, room;
  bool given = false;
  if (int rc = QueryStart(c, k, 6, &pattern, &given); rc != RC_OK) return rc;
  static const Choice formats[] = {{"STANDARD", 1, 1}, {"DETAILED", 1, 2},           {"MACRO", 1, 3},
                                   {"GUI", 1, 4},      {"RECOVERYINSTRUCTIONS", 1, 5}, {"CHARACTERISTICS", 1, 6}};
  int16_t priority = 0, server = 0;
  int format = 1;
  if (!Place(c, "BUILDING", k[0].value, &building) || !Place(c, "FLOOR", k[1].value, &floor) ||
      !Place(c, "ROOM", k[2].value, &room) || !Number(c, "PRIORITY", k[3].value, 1, 99, &priority) ||
      !Flag(c, "ORVASERVER", k[4].value, &server) || !Choose(c, "FORMAT", k[5].value, formats, 6, &format))
    return RC_SYNTAX;
  // Filters that were not given reach the operation as null or RVX_NOT_GIVEN. The places have
  // passed the same check as in a define, so they cannot hold wildcards.
  const int rc = rvxQueryMachine(c->transaction, c->outputStream, given ? pattern.c_str() : nullptr,
                                 Cut(building, k[0].value != nullptr), Cut(floor, k[1].value != nullptr),
                                 Cut(room, k[2].value != nullptr), priority, format, server);
  return Outcome(c, rc, pattern.c_str(), 0);
}

int rvxCmdDefineMachNodeAssoc(admCmdDesc* c) { return NodeAssoc(c, true); }
int rvxCmdDeleteMachNodeAssoc(admCmdDesc* c) { return NodeAssoc(c, false); }
int rvxCmdDefineRecoveryMedia(admCmdDesc* c) { return MediaChange(c, true); }
int rvxCmdUpdateRecoveryMedia(admCmdDesc* c) { return MediaChange(c, false); }

int rvxCmdDeleteRecoveryMedia(admCmdDesc* c) {
  if (int rc = NeedSystem(c); rc != RC_OK) return rc;
  if (int rc = ParseKeywords(c, 3, nullptr, 0); rc != RC_OK) return rc;
  std::string name;
  if (!Name(c, 2, 30, &name)) return RC_SYNTAX;
  // The argument 0 asks for the real deletion and not the check. Associations are removed by the
  // operation itself, so the command needs no step for them.
  return Outcome(c, rvxDeleteRecoveryMedia(c->transaction, name.c_str(), 0), name.c_str(), 6623);
}

// QUERY RECOVERYMEDIA [name] [TYPE=BOOT|OTHER] [LOCATION=] [MEDIAFLAG=]
// [FORMAT=STANDARD|DETAILED|MACRO|GUI].
int rvxCmdQueryRecoveryMedia(admCmdDesc* c) {
  Keyword k[] = {{"TYPE", 1, nullptr}, {"LOCATION", 1, nullptr}, {"MEDIAFLAG", 1, nullptr}, {"FORMAT", 1, nullptr}};
  std::string pattern;
  bool given = false;
  if (int rc = QueryStart(c, k, 4, &pattern, &given); rc != RC_OK) return rc;
  static const Choice formats[] = {{"STANDARD", 1, 1}, {"DETAILED", 1, 2}, {"MACRO", 1, 3}, {"GUI", 1, 4}};
  // These start values are the defaults when the keywords are absent: no filter on the type, and
  // the standard format.
  int type = RVX_NOT_GIVEN, format = 1;
  int16_t flag = 0;
  if (!Choose(c, "TYPE", k[0].value, kTypes, 2, &type) || !FreeText(c, "LOCATION", k[1].value, 255) ||
      !Flag(c, "MEDIAFLAG", k[2].value, &flag) || !Choose(c, "FORMAT", k[3].value, formats, 4, &format))
    return RC_SYNTAX;
  // The pattern is null without a name, which lists all media that pass the other filters; an
  // empty string would be matched as a pattern.
  const int rc = rvxQueryRecoveryMedia(c->transaction, c->outputStream, given ? pattern.c_str() : nullptr, flag,
                                       k[1].value, static_cast<int16_t>(type), format);
  return Outcome(c, rc, pattern.c_str(), 0);
}

int rvxCmdDefineRmMachAssoc(admCmdDesc* c) { return MachineAssoc(c, true); }
int rvxCmdDeleteRmMachAssoc(admCmdDesc* c) { return MachineAssoc(c, false); }
