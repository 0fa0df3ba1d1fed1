// MOVE MEDIA and QUERY MEDIA (their keywords, defaults and authority), and
// PvrTranslateResult: the one administrator message and the command return
// code of a media-management or device-layer failure. The commands of
// library/mms_commands.cpp share the helpers declared in library/mm.h.
// See library/README.md ("Commands").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "san/spi.h"

namespace {

const mm::MediaCallVector kMediaCalls{MmsMoveMedia, MmsQueryMedia};
const mm::MediaCallVector* gMediaCalls = &kMediaCalls;

using mm::cmd::Upper;
using mm::cmd::Token;


std::string Encoded(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  EncodePattern(buffer.data(), static_cast<int>(text.size()));
  return std::string(buffer.data(), text.size());
}

int Say(admCmdDesc* command, int number) {
  outTextf(command->outputStream, number, command->commandName);
  return RC_SYNTAX;
}
int Say(admCmdDesc* command, int number, const char* insert) {
  outTextf(command->outputStream, number, command->commandName, insert);
  return RC_SYNTAX;
}
int SayNumber(admCmdDesc* command, int number, int insert) {
  outTextf(command->outputStream, number, command->commandName, insert);
  return RC_SYNTAX;
}

constexpr auto AuthorityResult = mm::cmd::Authority;

// Operator authority, or storage authority where the operator check
// refuses.
int OperatorOrStorage(admCmdDesc* command) {
  int rc = admup::admAuthOperator(command);
  if (rc == ADM_AUTH_REFUSED) return VerifyStorage(command);
  return AuthorityResult(command, rc);
}

bool RequireSystemForOutput() {
  ServerOptions* options = optServerOptions();
  if (options == nullptr) return true;
  pkAcquireMutex(&options->mutex);
  const bool yes = options->reqSysAuthOutFile != 0;
  pkReleaseMutex(&options->mutex);
  return yes;
}

bool AllBlanks(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != ' ') return false;
  return true;
}

enum MediaKeyword {
  kPool,
  kCheckLabel,
  kFull,
  kRemove,
  kLocation,
  kCmd,
  kCmdFile,
  kAppend,
  kState,
  kStatus,
  kAccess,
  kFormat,
  kDays,
};

struct KeywordRow {
  const char* name;
  int minimum;
  MediaKeyword id;
  bool move;
  bool query;
};

const KeywordRow kKeywords[] = {
    {"STGPOOL", 3, kPool, true, true},
    {"PRIMSTGPOOL", 4, kPool, true, true},
    {"CHECKLABEL", 6, kCheckLabel, true, false},
    {"FULL", 3, kFull, true, true},
    {"REMOVE", 3, kRemove, true, false},
    {"TOLOCATION", 4, kLocation, true, false},
    {"OVFLOCATION", 5, kLocation, true, false},
    {"WHERELOCATION", 7, kLocation, false, true},
    {"WHEREOVFLOCATION", 10, kLocation, false, true},
    {"CMD", 2, kCmd, true, true},
    {"CMDFILENAME", 4, kCmdFile, true, true},
    {"APPEND", 3, kAppend, true, true},
    {"WHERESTATE", 7, kState, true, true},
    {"WHERESTATUS", 10, kStatus, true, true},
    {"ACCESS", 3, kAccess, true, false},
    {"WHEREACCESS", 8, kAccess, false, true},
    {"FORMAT", 1, kFormat, false, true},
    {"DAYS", 1, kDays, true, true},
};

struct Choice {
  const char* word;
  int minimum;
  int value;
};

// The value, upper-cased, among the choices: true with *value.
bool Choose(const std::string& value, std::initializer_list<Choice> choices, int* out) {
  for (const Choice& c : choices) {
    if (Abbrev(value.c_str(), c.word, c.minimum) != 0) {
      *out = c.value;
      return true;
    }
  }
  return false;
}

// What the two commands' keywords give, with the defaults of MOVE MEDIA.
struct MediaArgs {
  std::string pool;
  bool poolGiven = false;
  int checkLabel = 1;
  MmsMediaStatus status{};
  int remove = 1;
  int bulk = 0;
  std::string location;
  bool locationGiven = false;
  std::string commandText;
  bool commandGiven = false;
  std::string commandFile;
  bool commandFileGiven = false;
  int append = 0;
  int state = 8;
  bool stateGiven = false;
  int access = 0;
  bool accessGiven = false;
  int format = 1;
  int days = 0;
};

constexpr int kStateInLib = 8;
constexpr int kStateNotInLib = 9;
constexpr int kStateAll = 99;
constexpr int kFormatCmd = 7;

// The keywords of MOVE MEDIA (`move`) or QUERY MEDIA: 0, or 3 after the
// message.
int ParseKeywords(admCmdDesc* command, bool move, MediaArgs* a) {
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    std::string keyword = Upper(Token(command, i));
    const char* raw = command->values[i];
    const KeywordRow* row = nullptr;
    for (const KeywordRow& r : kKeywords) {
      if ((move ? r.move : r.query) && Abbrev(keyword.c_str(), r.name, r.minimum) != 0) {
        row = &r;
        break;
      }
    }
    if (row == nullptr || raw == nullptr) return Say(command, 2020, keyword.c_str());
    if (raw[0] == '\0' && row->id == kStatus) return Say(command, 2020, keyword.c_str());
    if (raw[0] == '\0') {
      outTextf(command->outputStream, 2004, keyword.c_str());
      return RC_SYNTAX;
    }
    const bool asTyped = row->id == kLocation || row->id == kCmd || row->id == kCmdFile;
    const std::string value = asTyped ? std::string(raw) : Upper(raw);
    auto invalid = [&](const std::string& what) {
      outTextf(command->outputStream, 6643, command->commandName, keyword.c_str(), what.c_str());
      return RC_SYNTAX;
    };
    int v = 0;
    switch (row->id) {
      case kPool:
        if (value.size() > 30) return Say(command, 2340, value.c_str());
        a->pool = value;
        a->poolGiven = true;
        break;
      case kCheckLabel:
        if (!Choose(value, {{"YES", 1, 1}, {"NO", 1, 0}}, &v)) return invalid(value);
        a->checkLabel = v;
        break;
      case kFull:
        if (!Choose(value, {{"YES", 1, 1}, {"NO", 1, 0}}, &v)) return invalid(value);
        a->status.full = 1;
        if (v == 0) a->status.filling = 1;
        break;
      case kRemove:
        if (!Choose(value, {{"YES", 1, 1}, {"NO", 1, 0}, {"BULK", 1, 2}}, &v)) return invalid(value);
        a->remove = v != 0 ? 1 : 0;
        a->bulk = v == 2 ? 1 : 0;
        break;
      case kLocation:
        if (value.size() > 255) return SayNumber(command, 6611, 255);
        a->location = value;
        a->locationGiven = true;
        break;
      case kCmd:
        if (value.size() > 255) return SayNumber(command, 6687, 255);
        if (AllBlanks(value.c_str())) return invalid(value);
        a->commandText = value;
        a->commandGiven = true;
        break;
      case kCmdFile:
        if (value.size() > 4353) return SayNumber(command, 6764, 4353);
        if (AllBlanks(value.c_str())) return invalid(value);
        a->commandFile = value;
        a->commandFileGiven = true;
        break;
      case kAppend:
        if (!Choose(value, {{"YES", 1, 1}, {"NO", 1, 0}}, &v)) return invalid(value);
        a->append = v;
        break;
      case kState:
        if (Choose(value, {{"MOUNTABLEINLIB", 10, kStateInLib}, {"MOUNTABLENOTINLIB", 10, kStateNotInLib}}, &v) ||
            (!move && Choose(value, {{"ALL", 1, kStateAll}}, &v))) {
          a->state = v;
          a->stateGiven = true;
          break;
        }
        return invalid(value);
      case kStatus: {
        size_t start = 0;
        for (;;) {
          size_t comma = value.find(',', start);
          const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (!Choose(item, {{"EMPTY", 3, 1}, {"FILLING", 3, 2}, {"FULL", 3, 3}}, &v)) return invalid(item);
          if (v == 1) a->status.empty = 1;
          if (v == 2) a->status.filling = 1;
          if (v == 3) a->status.full = 1;
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        break;
      }
      case kAccess:
        if (!Choose(value, {{"READWRITE", 5, 0}, {"READONLY", 5, 1}}, &v)) return invalid(value);
        a->access = v;
        a->accessGiven = true;
        break;
      case kFormat:
        if (!Choose(value, {{"STANDARD", 1, 1}, {"DETAILED", 1, 2}, {"GUI", 1, 4}, {"MACRO", 1, 3}, {"CMD", 1, kFormatCmd}},
                    &v))
          return invalid(value);
        a->format = v;
        break;
      case kDays: {
        if (value.size() > 4 || IsNumericStr(value.c_str()) == 0) return invalid(value);
        int days = 0;
        for (char c : value) days = days * 10 + (c - '0');
        if (days > 9999) return invalid(value);
        a->days = days;
        break;
      }
    }
  }
  return RC_OK;
}

bool NoStatus(const MmsMediaStatus& s) { return s.all == 0 && s.empty == 0 && s.filling == 0 && s.full == 0; }

const char* OrNull(const std::string& text, bool given) { return given ? text.c_str() : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// MOVE MEDIA, QUERY MEDIA
// ---------------------------------------------------------------------------

void mm::SetMediaCallsForTest(const MediaCallVector* calls) { gMediaCalls = calls != nullptr ? calls : &kMediaCalls; }

int mmsCmdMoveMedia(admCmdDesc* command) {
  if (int rc = OperatorOrStorage(command); rc != RC_OK) return rc;
  if (command->positionalCount > 3) return Say(command, 2023, Token(command, 3));
  if (command->positionalCount < 3) return Say(command, 2022);
  const std::string volume = Token(command, 2);
  if (volume.size() > 4096) return Say(command, 2345, volume.c_str());
  MediaArgs a;
  if (int rc = ParseKeywords(command, true, &a); rc != RC_OK) return rc;
  if (a.commandGiven && !a.commandText.empty() && RequireSystemForOutput()) {
    if (int rc = AuthorityResult(command, admup::admAuthSystem(command)); rc != RC_OK) return rc;
  }
  if (!a.poolGiven) return Say(command, 2022);
  if (NoStatus(a.status)) {
    if (a.state == kStateInLib)
      a.status.full = 1;
    else
      a.status.empty = 1;
  }
  if (!a.accessGiven) a.access = a.state == kStateInLib ? 1 : 0;
  const std::string volumePattern = Encoded(volume);
  const std::string poolPattern = Encoded(a.pool);
  int fullName = 0;
  MmsOrmChkFullNameSpec(volumePattern.c_str(), &fullName);
  int rc = gMediaCalls->moveMedia(command->transaction, command->outputStream, command->commandName, command->adminName,
                        volumePattern.c_str(), poolPattern.c_str(), a.checkLabel, 1, &a.status, a.remove, a.bulk,
                        OrNull(a.location, a.locationGiven), OrNull(a.commandText, a.commandGiven),
                        OrNull(a.commandFile, a.commandFileGiven), fullName, a.append, a.state, a.access, a.days);
  if (rc != 0) return PvrTranslateResult(command, rc, nullptr, nullptr, nullptr, 0, 0);
  return RC_OK;
}

int mmsCmdQueryMedia(admCmdDesc* command) {
  if (command->positionalCount > 3) return Say(command, 2023, Token(command, 3));
  std::string volume;
  const bool volumeGiven = command->positionalCount > 2;
  if (volumeGiven) {
    volume = Token(command, 2);
    if (volume.size() > 4096) return Say(command, 2345, volume.c_str());
  }
  MediaArgs a;
  a.state = kStateAll;
  a.access = -1;
  if (int rc = ParseKeywords(command, false, &a); rc != RC_OK) return rc;
  if (a.format == kFormatCmd && a.commandGiven && !a.commandText.empty()) {
    int rc = RequireSystemForOutput() ? AuthorityResult(command, admup::admAuthSystem(command))
                                      : OperatorOrStorage(command);
    if (rc != RC_OK) return rc;
  }
  if (!a.poolGiven) return Say(command, 2022);
  if (NoStatus(a.status)) a.status.all = 1;
  std::string volumePattern;
  int fullName = 0;
  if (volumeGiven) {
    volumePattern = Encoded(volume);
    MmsOrmChkFullNameSpec(volumePattern.c_str(), &fullName);
  }
  if (a.format == kFormatCmd && !a.commandGiven) return Say(command, 6766);
  const std::string poolPattern = Encoded(a.pool);
  int rc = gMediaCalls->queryMedia(command->transaction, command->outputStream, command->commandName,
                         volumeGiven ? volumePattern.c_str() : nullptr, poolPattern.c_str(), a.state, 1, &a.status,
                         a.format, OrNull(a.location, a.locationGiven), OrNull(a.commandText, a.commandGiven),
                         OrNull(a.commandFile, a.commandFileGiven), fullName, a.append, a.access, a.days);
  if (rc == 0) return RC_OK;
  if (rc == MMS_RC_NO_LIBRARY) return RC_NOTFOUND;
  return PvrTranslateResult(command, rc, nullptr, nullptr, nullptr, 0, 0);
}

// ---------------------------------------------------------------------------
// Result translation
// ---------------------------------------------------------------------------

namespace {

// The inserts of a row after the command name.
enum Inserts { kNone, kCmdOnly, kLib, kDrive, kDriveLib, kType, kAttr, kAttrType, kDriveType, kVolLib, kDriveLibVol,
               kPlugin, kDriveLibNoCmd, kNoInserts };

struct TranslateRow {
  int code;
  int message;  // 0: none
  Inserts inserts;
  int returnCode;
};

const TranslateRow kTranslate[] = {
    {3, 0, kNone, RC_SYNTAX},
    {131, 2026, kCmdOnly, RC_NOMEMORY},
    {140, 2027, kCmdOnly, RC_NOLOG},
    {141, 2028, kCmdOnly, RC_NODB},
    {142, 2033, kCmdOnly, RC_NOLOCK},
    {143, 8402, kLib, RC_EXISTS},
    {144, 8406, kDriveLib, RC_EXISTS},
    {145, 8409, kLib, RC_NOTFOUND},
    {146, 8414, kDriveLib, RC_NOTFOUND},
    {147, 2034, kCmdOnly, RC_NOTFOUND},
    {148, 8411, kLib, RC_ISREFERENCED},
    {149, 8413, kDrive, RC_INUSE},
    {150, 8403, kType, RC_SYNTAX},
    {152, 8419, kLib, RC_ERROR},
    {153, 8418, kLib, RC_SYNTAX},
    {154, 8420, kDrive, RC_SYNTAX},
    {158, 8494, kType, RC_SYNTAX},
    {159, 9796, kDriveLibVol, RC_EXISTS},
    {160, 8415, kAttr, RC_SYNTAX},
    {161, 8366, kAttr, RC_SYNTAX},
    {162, 8416, kAttrType, RC_SYNTAX},
    {163, 8365, kAttr, RC_SYNTAX},
    {164, 8415, kAttr, RC_SYNTAX},
    {165, 8366, kAttr, RC_SYNTAX},
    {166, 8417, kAttrType, RC_SYNTAX},
    {167, 8365, kAttr, RC_SYNTAX},
    {172, 8450, kLib, RC_INUSE},
    {173, 8444, kLib, RC_ERROR},
    {174, 8429, kLib, RC_ERROR},
    {177, 8421, kCmdOnly, RC_ERROR},
    {178, 8432, kVolLib, RC_ERROR},
    {179, 8433, kVolLib, RC_ERROR},
    {180, 8442, kVolLib, RC_INUSE},
    {181, 8443, kVolLib, RC_INUSE},
    {182, 8315, kDriveType, RC_ERROR},
    {184, 8466, kDriveLib, RC_ERROR},
    {185, 8464, kLib, RC_ERROR},
    {186, 0, kNone, RC_OFILEWRITE},
    {189, 0, kNone, RC_NOTAVAILABLE},
    {190, 8744, kCmdOnly, RC_ERROR},
    {191, 8744, kCmdOnly, RC_ERROR},
    {192, 8744, kCmdOnly, RC_ERROR},
    {193, 8744, kCmdOnly, RC_ERROR},
    {198, 8833, kVolLib, RC_INUSE},
    {201, 0, kNone, RC_OFILEOPEN},
    {202, 0, kNone, RC_NOLOCK},
    {208, 8797, kDriveLib, RC_INUSE},
    {210, 8811, kCmdOnly, RC_SYNTAX},
    {211, 8816, kVolLib, RC_INUSE},
    {231, 9787, kNoInserts, RC_NOTFOUND},
    {232, 9788, kLib, RC_NOTFOUND},
    {233, 9789, kLib, RC_NOTFOUND},
    {235, 9798, kDriveLib, RC_ISREFERENCED},
    {236, 9797, kDriveLibVol, RC_NOTFOUND},
    {237, 9799, kLib, RC_ERROR},
    {238, 8849, kDrive, RC_INUSE},
    {239, 8869, kDrive, RC_INUSE},
    {242, 8754, kLib, RC_INUSE},
    {243, 8755, kLib, RC_INUSE},
    {251, 8937, kDriveLibNoCmd, RC_NOTFOUND},
    {254, 8474, kLib, RC_ISREFERENCED},
    {256, 1764, kPlugin, RC_NOTFOUND},
};

const char* Or(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

int PvrTranslateResult(admCmdDesc* command, int rc, const char* library, const char* drive, const char* volume,
                       int libType, int attribute) {
  const TranslateRow* row = nullptr;
  for (const TranslateRow& r : kTranslate) {
    if (r.code == rc) {
      row = &r;
      break;
    }
  }
  static const TranslateRow kDefault{0, 2032, kCmdOnly, RC_ERROR};
  if (row == nullptr) row = &kDefault;
  if (command == nullptr || command->outputStream == nullptr || row->message == 0) return row->returnCode;
  OutputStream* out = command->outputStream;
  const char* cmd = command->commandName;
  const char* lib = Or(library);
  const char* drv = Or(drive);
  const char* vol = Or(volume);
  const char* type = MmsLibTypeString(libType);
  const char* attr = rc >= 164 && rc <= 167 ? DriveAttribString(attribute) : LibAttribString(attribute);
  switch (row->inserts) {
    case kNone:
      break;
    case kNoInserts:
      outTextf(out, row->message);
      break;
    case kCmdOnly:
      outTextf(out, row->message, cmd);
      break;
    case kLib:
      outTextf(out, row->message, cmd, lib);
      break;
    case kDrive:
      outTextf(out, row->message, cmd, drv);
      break;
    case kDriveLib:
      outTextf(out, row->message, cmd, drv, lib);
      break;
    case kDriveLibNoCmd:
      outTextf(out, row->message, drv, lib);
      break;
    case kType:
      outTextf(out, row->message, cmd, type);
      break;
    case kAttr:
      outTextf(out, row->message, cmd, attr);
      break;
    case kAttrType:
      outTextf(out, row->message, cmd, attr, type);
      break;
    case kDriveType:
      outTextf(out, row->message, cmd, drv, type);
      break;
    case kVolLib:
      outTextf(out, row->message, cmd, vol, lib);
      break;
    case kDriveLibVol:
      outTextf(out, row->message, cmd, drv, lib, vol);
      break;
    case kPlugin: {
      char plugin[SPI_PLUGIN_NAME_SIZE] = "";
      spiGetPluginName(1, plugin);
      outTextf(out, row->message, cmd, plugin, lib);
      break;
    }
  }
  return row->returnCode;
}

int PvrTranslateResult(admCmdDesc* command, int rc, const char* library, const char* drive) {
  return PvrTranslateResult(command, rc, library, drive, nullptr, 0, 0);
}

int PvrTranslateResult(admCmdDesc* command, int rc, const char* library, const char* drive, int libType) {
  return PvrTranslateResult(command, rc, library, drive, nullptr, libType, 0);
}
