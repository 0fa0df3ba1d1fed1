// The reader of one device configuration file: the line reader (1,500
// characters, "-" and "\" continuation), the tokenising of SET and DEFINE
// lines and the two passes that hand each line to its owner. The choice
// among the files of the DEVCONFIG list and the writing are in
// storage/devconfig.cpp. See devadmin/README.md, "Device configuration
// processing".
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "devadmin/devadmin.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "library/mm.h"
#include "san/na.h"
#include "contract/sm_srvdef.h"
#include "storage/ss.h"

namespace {

constexpr size_t kMaxCommand = 1500;
constexpr const char* kMask = "?***?";

enum Outcome { kDone = 0, kHandlerFailed = 1, kFileError = 12 };

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void TrimRight(std::string* text) {
  while (!text->empty() && IsSpace(text->back())) text->pop_back();
}

// A keyword whose value is a password.
bool IsPasswordKeyword(const std::string& keyword) {
  std::string k = Upper(keyword);
  auto prefixOf = [&](const char* full, size_t minimum) {
    return k.size() >= minimum && k.size() <= std::strlen(full) && std::strncmp(full, k.c_str(), k.size()) == 0;
  };
  return prefixOf("PASSWORD", 2) || prefixOf("SERVERPASSWORD", 7) || prefixOf("STAPASSWORD", 4) ||
         k.find("PASSW") != std::string::npos;
}

// The words of a line split at blanks, quotes kept with their word.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    char quote = 0;
    while (i < line.size() && (quote != 0 || !IsSpace(line[i]))) {
      if (quote == 0 && (line[i] == '"' || line[i] == '\'')) quote = line[i];
      else if (quote != 0 && line[i] == quote) quote = 0;
      ++i;
    }
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool IsPasswordSetObject(const std::string& object) {
  std::string o = Upper(object);
  return Abbrev(o.c_str(), "SERVERPASSWORD", 7) || Abbrev(o.c_str(), "STAPASSWORD", 7);
}

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

struct Reader {
  FILE* file;
  const char* fileName;
  int lineNumber = 0;
};

enum ReadResult { kLine, kEnd, kBad };

// One physical line without its end: kLine, kEnd at the end of the file, or
// kBad (after its message) for a line over the limit or with a zero byte.
ReadResult ReadPhysical(Reader* r, std::string* text) {
  text->clear();
  int c = std::getc(r->file);
  if (c == EOF) return kEnd;
  ++r->lineNumber;
  bool zero = false;
  while (c != EOF && c != '\n') {
    if (c == '\0') zero = true;
    if (text->size() <= kMaxCommand) text->push_back(static_cast<char>(c));
    c = std::getc(r->file);
  }
  if (zero) {
    outMsgf(1446, r->fileName, r->lineNumber);
    return kBad;
  }
  if (text->size() > kMaxCommand) {
    OUT_DIAG("Command length too long to process.~");
    return kBad;
  }
  return kLine;
}

// The next command: its physical lines joined (`raw` holds them as read, each
// ended by "\n") and the number of its first line. Empty lines are skipped.
ReadResult ReadCommand(Reader* r, std::string* command, std::string* raw, int* first) {
  for (;;) {
    std::string text;
    ReadResult rc = ReadPhysical(r, &text);
    if (rc != kLine) return rc;
    *first = r->lineNumber;
    *raw = text + "\n";
    TrimRight(&text);
    *command = text;
    while (!command->empty() && (command->back() == '-' || command->back() == '\\')) {
      command->pop_back();
      rc = ReadPhysical(r, &text);
      if (rc == kBad) return kBad;
      if (rc == kEnd) {
        // A continuation at the end of the file: the command kept without
        // it, so that a line written after it is not joined to it.
        TrimRight(command);
        *raw = *command + "\n";
        break;
      }
      *raw += text + "\n";
      TrimRight(&text);
      *command += text;
      if (command->size() > kMaxCommand) {
        OUT_DIAG("Command length too long to process.~");
        return kBad;
      }
    }
    if (!Words(*command).empty()) return kLine;
  }
}

// ---------------------------------------------------------------------------
// The command descriptor of a line
// ---------------------------------------------------------------------------

struct Line {
  admCmdDesc command{};
  char buffer[ADM_TOKEN_BUFFER_SIZE];
  int32_t count = 0;
  std::string text;
  std::string name;  // "DEFINE DEVCLASS": the first insert of the messages

  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() { Clear(); }
  void Clear() {
    volatile char* p = buffer;
    for (size_t i = 0; i < sizeof buffer; ++i) p[i] = 0;
    volatile char* t = text.data();
    for (size_t i = 0; i < text.size(); ++i) t[i] = 0;
  }
  int Positional() const {
    int n = 0;
    while (n < count && command.values[n] == nullptr) ++n;
    return n;
  }
};

// Tokenises `text` into `line`: true, or false after messages 2002, 2003,
// 2004, 2005 or 2024 and 902 with the file name.
bool Tokenise(const std::string& text, const char* fileName, Line* line) {
  line->Clear();
  line->text = text;
  line->command.commandText = line->text.c_str();
  line->command.commandLength = static_cast<int32_t>(line->text.size());
  int rc = admup::admParseCommand(line->text.c_str(), line->command.commandLength, line->buffer, line->command.tokens,
                           line->command.values, &line->count, sizeof line->buffer);
  char** tokens = line->command.tokens;
  if (line->count >= 1) StrUpper(tokens[0]);
  if (line->count >= 2) StrUpper(tokens[1]);
  line->name = std::string(tokens[0] != nullptr ? tokens[0] : "") +
               (line->count >= 2 ? std::string(" ") + tokens[1] : std::string());
  bool passwordLine = line->count >= 2 && IsPasswordSetObject(tokens[1]);
  if (rc == ADM_PARSE_MISSING_QUOTE) {
    outMsgf(2002);
  } else if (rc == ADM_PARSE_MISSING_VALUE) {
    std::string keyword = line->count > 0 ? Upper(tokens[line->count - 1]) : std::string();
    outMsgf(2004, keyword.c_str());
  } else if (rc != ADM_PARSE_OK) {
    outMsgf(2024, line->name.c_str());
  } else {
    for (int i = 0; i < line->count; ++i) {
      if (std::strcmp(tokens[i], "=") == 0) {
        outMsgf(2005);
        rc = -1;
        break;
      }
      if (tokens[i][0] == '=') {
        bool secret = (passwordLine && i >= 2) ||
                      (i > 0 && line->command.values[i - 1] == nullptr && IsPasswordKeyword(tokens[i - 1]));
        outMsgf(2003, secret ? kMask : tokens[i]);
        rc = -1;
        break;
      }
    }
    if (rc == ADM_PARSE_OK) return true;
  }
  outMsgf(902, fileName);
  return false;
}

// The count of positional words of a device line: true, or false after
// message 2022 or 2024 and 901 with the command text and the file name.
bool CheckSyntax(const Line& line, int minimum, int maximum, const char* fileName) {
  int n = line.Positional();
  if (n >= minimum && n <= maximum) return true;
  outMsgf(n > maximum ? 2024 : 2022, line.name.c_str());
  outMsgf(901, line.name.c_str(), fileName);
  return false;
}

// ---------------------------------------------------------------------------
// The passes
// ---------------------------------------------------------------------------

struct State {
  const char* fileName = "";
  std::string wantedClass;
  PvrDevconfigKept* kept = nullptr;
  bool classFound = false;
  bool classDefined = false;  // by this file
  int32_t classId = 0;
  // Libraries and drives: read past in the server role's start-up (its
  // catalogue holds them), defined in memory otherwise.
  bool readPast = false;
  std::string wantedLibrary;  // named by the class found, or the first library defined
  bool libraryFound = false;
  int32_t libType = 0;
  bool driveDefined = false;
  bool drivePathDefined = false;
  std::vector<std::string> definedLibraries;  // by this file
};

// The line as read, carried with the file's lines so that a storage agent
// writes it back.
void Keep(State* s, PvrKeptKind kind, const std::string& raw, int first) {
  if (s->kept->lines[kind].empty()) s->kept->firstLine[kind] = first;
  s->kept->lines[kind].push_back(raw);
}

// A library or drive line read in memory stays with the file's lines, so
// that a storage agent (which has no rows of its own) writes it back.
void Carry(State* s, PvrKeptKind kind, const std::string& raw, int first) {
  if (s->kept->lines[kind].empty()) s->kept->firstLine[kind] = first;
  s->kept->lines[kind].push_back(raw);
}

// A library-inventory line goes to its library type once media management
// has started (in the server role's start-up the catalogue holds the
// inventory: read past) and stays with the file's lines, so that a process
// without a catalogue writes it back. A line the library type refuses is
// reported and read past.
void InventoryLine(State* s, const std::string& command, const std::vector<std::string>& words,
                   const std::string& raw, int first) {
  if (s->readPast || words.size() < 3) return;
  if (pkGetAnchor(ANCHOR_MEDIA) != nullptr && MmsReadLibInventory(command.c_str(), words[2].c_str()) != 0) {
    OUT_DIAG("Library inventory line %d of %s is read past.~", first, s->fileName);
    return;
  }
  Carry(s, PVR_KEPT_LIBINVENTORY, raw, first);
}

// The keyword of a refused library or drive parameter.
const char* LibAttribString(int code) {
  switch (code) {
    case 1: return "LIBTYPE";
    case 2: return "DEVICE";
    case 4: return "SCRATCHCATEGORY";
    case 8: return "PRIVATECATEGORY";
    case 16: return "EXTERNALMANAGER";
    case 32: return "ACSID";
    case 64: return "MEDIATYPE";
    case 128: return "SHARED";
    case 256: return "PRIMARYLIBMANAGER";
    case 512: return "SECONDARYLIBMANAGER";
    default: return "";
  }
}
const char* DriveAttribString(int code) {
  switch (code) {
    case 1: return "DEVICE";
    case 2: return "ELEMENT";
    case 4: return "ONLINE";
    case 8: return "ACSDRVID";
    case 16: return "CLEANFREQUENCY";
    default: return "";
  }
}

// The message of a refused library or drive definition: 12, or 1 for a
// code that has none.
int TranslateResult(const Line& line, int rc, int libType, int rejected) {
  const char* name = line.name.c_str();
  char typeName[OUT_MAX_MESSAGE + 1] = "";
  if (outFmtMsgf(typeName, ReturnLibTypeValue(libType)) <= 0) typeName[0] = '\0';
  for (char* c = typeName; *c != '\0'; ++c)
    if (*c == '~' || *c == '\n') *c = '\0';
  switch (rc) {
    case 160: outMsgf(8415, name, LibAttribString(rejected)); return kFileError;
    case 161: outMsgf(8366, name, LibAttribString(rejected)); return kFileError;
    case 162: outMsgf(8416, name, LibAttribString(rejected), typeName); return kFileError;
    case 163: outMsgf(8365, name, LibAttribString(rejected)); return kFileError;
    case 164: outMsgf(8415, name, DriveAttribString(rejected)); return kFileError;
    case 165: outMsgf(8366, name, DriveAttribString(rejected)); return kFileError;
    case 166: outMsgf(8417, name, DriveAttribString(rejected), typeName); return kFileError;
    case 167: outMsgf(8365, name, DriveAttribString(rejected)); return kFileError;
    default:
      TRACE(TR_PVRCLASS, "%s: media management answered %d.\n", name, rc);
      return kHandlerFailed;
  }
}

// The command descriptor of a device line for a parser: its keywords after
// `positional` words; the parser's messages go to the console.
void ForParser(Line* line, int positional) {
  admCmdDesc& c = line->command;
  c.tokenCount = line->count;
  c.positionalCount = positional;
  c.firstKeyword = positional;
  std::snprintf(c.commandName, sizeof c.commandName, "%s", line->name.c_str());
  c.outputStream = nullptr;
}

// DEFINE LIBRARY: the library wanted (or the first) defined in memory.
int ProcessLib(State* s, Line* line, const std::string& raw, int first) {
  if (!CheckSyntax(*line, 3, 3, s->fileName)) return kFileError;
  if (s->readPast) return kDone;
  // Every library line stays with the file's lines, also those of the
  // libraries skipped, so that a rewrite loses none.
  Carry(s, PVR_KEPT_LIBRARY, raw, first);
  std::string name = Upper(line->command.tokens[2]);
  if (!s->wantedLibrary.empty() && name != s->wantedLibrary) return kDone;
  if (s->libraryFound) return kDone;
  ForParser(line, 3);
  MmsLibAttribs attribs{};
  if (MmsParseLib(&line->command, &attribs) != 0) {
    outMsgf(901, line->name.c_str(), s->fileName);
    return kFileError;
  }
  int exists = 0, type = 0;
  if (MmsTestLibtype(name.c_str(), &exists, &type) != 0) return 21;
  if (exists != 0) {
    if (type != attribs.libType) return kFileError;
    s->libraryFound = true;
    s->libType = type;
  } else {
    int bad = 0;
    int rc = MmsDefineLib(nullptr, "", name.c_str(), &attribs, 1, &bad);
    if (rc != 0) return TranslateResult(*line, rc, attribs.libType, bad);
    s->libraryFound = true;
    s->libType = attribs.libType;
    s->definedLibraries.push_back(name);
  }
  if (s->wantedLibrary.empty()) s->wantedLibrary = name.substr(0, 30);
  return kDone;
}

// DEFINE DRIVE: a drive of the library found, defined in memory.
int ProcessDrive(State* s, Line* line, const std::string& raw, int first) {
  if (!CheckSyntax(*line, 4, 4, s->fileName)) return kFileError;
  if (s->readPast) return kDone;
  Carry(s, PVR_KEPT_DRIVE, raw, first);
  if (!s->libraryFound) return kDone;
  std::string library = Upper(line->command.tokens[2]);
  if (library != s->wantedLibrary) return kDone;
  std::string drive = Upper(line->command.tokens[3]);
  if (MmsIsValidDriveName(drive.c_str()) == 0) {
    outMsgf(8405, line->name.c_str(), drive.c_str());
    return kFileError;
  }
  ForParser(line, 4);
  MmsDriveAttrs attribs{};
  if (MmsParseDrive(&line->command, &attribs) != 0) {
    outMsgf(901, line->name.c_str(), s->fileName);
    return kFileError;
  }
  int exists = 0, type = 0;
  if (MmsTestLibtype(library.c_str(), &exists, &type) != 0) return 21;
  if (exists == 0) return kFileError;
  int bad = 0;
  int rc = MmsDefineDrive(nullptr, "", library.c_str(), drive.c_str(), &attribs, 1, &bad, &type);
  if (rc != 0 && rc != 144) return TranslateResult(*line, rc, type, bad);
  s->driveDefined = true;
  return kDone;
}

// The library the class found names becomes the one wanted.
void ClassLibrary(State* s, const std::string& name) {
  int32_t id = 0, devType = 0, twoSided = 0;
  char library[4100] = "", prefix[4100] = "", server[4100] = "";
  if (pvrGetDevClassAttribs(name.c_str(), &id, &devType, library, prefix, server, &twoSided) == 0)
    s->wantedLibrary = Upper(library).substr(0, 30);
}

// The class sought, defined and committed in the device layer from its
// line: 0, or the parser's or the definition's code.
int ProcessDevClass(State* s, Line* line, const std::string& name) {
  if (pvrTestActiveDevClass(name.c_str()) != 0) {
    s->classFound = true;
    s->classId = pvrTestActiveDevClass(name.c_str());
    ClassLibrary(s, name);
    return kDone;
  }
  int32_t id = 0;
  int rc = ssAssignClassId(&id);
  if (rc != 0) return rc;
  std::vector<unsigned char> places(static_cast<size_t>(PVR_ATTRIB_ITEMS) * PVR_ATTRIB_VALUE_SIZE);
  std::vector<DevClassAttrib> items(PVR_ATTRIB_ITEMS);
  for (int i = 0; i < PVR_ATTRIB_ITEMS; ++i) items[i].value = &places[static_cast<size_t>(i) * PVR_ATTRIB_VALUE_SIZE];
  admCmdDesc& c = line->command;
  c.tokenCount = line->count;
  c.positionalCount = 3;
  c.firstKeyword = 3;
  std::snprintf(c.commandName, sizeof c.commandName, "%s", line->name.c_str());
  // The parser's messages go to the console (no command stream).
  c.outputStream = nullptr;
  int count = 0, out = 0;
  rc = pvrParseDefineDevClass(&c, id, items.data(), PVR_ATTRIB_ITEMS, &count, &out);
  if (rc != 0) {
    outMsgf(901, line->name.c_str(), s->fileName);
    return rc;
  }
  void* desc = nullptr;
  rc = pvrDefineDevClass(id, name.c_str(), items.data(), count, &desc);
  if (rc != 0) return rc;
  pvrEndDefineDevClass(id, desc, 1);
  s->classFound = true;
  s->classDefined = true;
  s->classId = id;
  ClassLibrary(s, name);
  return kDone;
}

bool IsVerb(const std::string& word, const char* verb) { return Abbrev(word.c_str(), verb, 3) != 0; }

int FirstPassLine(State* s, Line* line, const std::string& raw, int first) {
  const char* object = line->count >= 2 ? line->command.tokens[1] : "";
  auto is = [&](const char* full, int minimum) { return Abbrev(object, full, minimum) != 0; };
  if (is("DEVCLASS", 3)) {
    if (!CheckSyntax(*line, 3, 3, s->fileName)) return kFileError;
    std::string name = Upper(line->command.tokens[2]);
    // Classes come from the catalogue; only the class a utility mode seeks
    // is defined from its line.
    if (s->wantedClass.empty() || name != s->wantedClass || s->classFound) return kDone;
    return ProcessDevClass(s, line, name);
  }
  if (is("LIBRARY", 4)) return ProcessLib(s, line, raw, first);
  if (is("PATH", 2)) return kDone;  // with the drives, in the second pass
  admCmdDesc* command = &line->command;
  if (is("SERVERNAME", 7) || is("STANAME", 4))
    return admup::admProcessSetServerName(command) == 0 ? kDone : kHandlerFailed;
  if (is("SERVERPASSWORD", 7) || is("STAPASSWORD", 7)) {
    s->kept->holdsPassword = true;
    return admup::admProcessSetServerPassword(command) == 0 ? kDone : kHandlerFailed;
  }
  if (is("SERVERHLADDRESS", 7) || is("STAHLADDRESS", 7))
    return admup::admProcessSetServerHla(command) == 0 ? kDone : kHandlerFailed;
  if (is("SERVERLLADDRESS", 7) || is("STALLADDRESS", 7))
    return admup::admProcessSetServerLla(command) == 0 ? kDone : kHandlerFailed;
  if (is("SERVER", 4)) {
    for (int i = 0; i < line->count; ++i)
      if (command->values[i] != nullptr && IsPasswordKeyword(command->tokens[i])) s->kept->holdsPassword = true;
    int context = 0;
    int rc = 0;
    return admProcessServer(command, nullptr, &context, &rc) == 0 ? kDone : kHandlerFailed;
  }
  if (is("DRIVE", 2)) return kDone;
  outMsgf(2000, line->name.c_str());
  return kFileError;
}

int SecondPassLine(State* s, Line* line, const std::string& raw, int first) {
  const char* object = line->count >= 2 ? line->command.tokens[1] : "";
  auto is = [&](const char* full, int minimum) { return Abbrev(object, full, minimum) != 0; };
  if (is("DRIVE", 2)) return ProcessDrive(s, line, raw, first);
  if (is("PATH", 2)) {
    // A path line defines nothing (the paths are catalogue rows); it is kept
    // so that a storage agent writes it back, and one that follows a drive
    // defined here counts as the path to a drive.
    naProcessPath(raw.c_str());
    Keep(s, PVR_KEPT_PATH, raw, first);
    if (s->driveDefined) s->drivePathDefined = true;
    return kDone;
  }
  for (auto [full, minimum] : {std::pair<const char*, int>{"DEVCLASS", 3}, {"LIBRARY", 4}, {"SERVERNAME", 7},
                               {"STANAME", 4}, {"SERVERPASSWORD", 7}, {"STAPASSWORD", 7}, {"SERVERHLADDRESS", 7},
                               {"STAHLADDRESS", 7}, {"SERVERLLADDRESS", 7}, {"STALLADDRESS", 7}, {"SERVER", 4}})
    if (is(full, minimum)) return kDone;
  outMsgf(2000, line->name.c_str());
  return kFileError;
}

int Pass(State* s, FILE* file, int pass) {
  Reader reader{file, s->fileName};
  std::string command;
  std::string raw;
  int first = 0;
  Line line;
  for (;;) {
    ReadResult rr = ReadCommand(&reader, &command, &raw, &first);
    if (rr == kEnd) return std::ferror(file) ? kHandlerFailed : kDone;
    if (rr == kBad) return kFileError;
    std::vector<std::string> words = Words(command);
    if (words[0].rfind("/*", 0) == 0) {
      if (pass == 1 && words.size() >= 2 && Upper(words[1]) == "LIBRARYINVENTORY")
        InventoryLine(s, command, words, raw, first);
      continue;
    }
    std::string verb = Upper(words[0]);
    if (!IsVerb(verb, "SET") && !IsVerb(verb, "DEFINE")) {
      outMsgf(2000, verb.c_str());
      return kFileError;
    }
    if (pass == 2 && IsVerb(verb, "SET")) continue;
    TRACE(TR_PVRCLASS, "Devconfig %s line %d: %s\n", s->fileName, first, pvrMaskDevconfigLine(command).c_str());
    if (!Tokenise(command, s->fileName, &line)) return kFileError;
    int rc = pass == 1 ? FirstPassLine(s, &line, raw, first) : SecondPassLine(s, &line, raw, first);
    if (rc != kDone) return rc;
  }
}

// Forgets what a file that did not succeed defined: its kept lines, and the
// libraries (with their drives) it defined in memory.
void CleanupDevconfig(State* s) {
  *s->kept = PvrDevconfigKept{};
  if (s->definedLibraries.empty() || pkGetAnchor(ANCHOR_MEDIA) == nullptr) return;
  MmsLockMutex();
  for (const std::string& name : s->definedLibraries) {
    MmsLibDesc* lib = MmsFindLibDesc(name.c_str(), 0);
    if (lib == nullptr) continue;
    while (MmsDriveDesc* d = lib->driveHead) {
      MmsRemoveFromDriveList(lib, d);
      MmsDestroyDriveDesc(d);
    }
    RemoveFromLibList(lib);
    // The library type lets go of its own record, as at a deletion.
    MmsUnlockMutex();
    MmsLtsEndDeleteLib(lib, 1);
    MmsLockMutex();
    DestroyLibDesc(lib);
  }
  MmsUnlockMutex();
}

// The checks at the end of the passes: 0, or 12 after the message.
int EndOfFirstPass(const State& s) {
  if (!s.readPast && s.classFound && !s.wantedLibrary.empty() && !s.libraryFound) {
    outMsgf(8497, s.wantedLibrary.c_str());
    return kFileError;
  }
  return kDone;
}
int EndOfSecondPass(const State& s) {
  if (!s.libraryFound) return kDone;
  if (!s.driveDefined) {
    if (s.libType == MMS_LIBTYPE_EXTERNAL || s.libType == MMS_LIBTYPE_RSM || s.libType == MMS_LIBTYPE_SHARED)
      return kDone;
    outMsgf(8498, s.wantedLibrary.c_str());
    return kFileError;
  }
  if (!s.drivePathDefined) {
    outMsgf(8500, s.wantedLibrary.c_str());
    return kFileError;
  }
  return kDone;
}

}  // namespace

std::string pvrMaskDevconfigLine(const std::string& line) {
  std::vector<std::string> words = Words(line);
  bool passwordLine = words.size() >= 2 && IsPasswordSetObject(words[1]);
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (passwordLine && i >= 2) {
      word = kMask;
    } else {
      size_t eq = word.find('=');
      if (eq != std::string::npos && eq > 0 && IsPasswordKeyword(word.substr(0, eq)))
        word = word.substr(0, eq + 1) + kMask;
      else if (i > 0 && IsPasswordKeyword(words[i - 1]) && word[0] == '=')
        word = std::string("=") + kMask;
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

int pvrProcessDevconfig(FILE** file, const char* fileName, const char* deviceClass, int32_t* classId,
                        PvrDevconfigKept* kept) {
  if (file == nullptr || *file == nullptr || kept == nullptr) return kHandlerFailed;
  *kept = PvrDevconfigKept{};
  if (classId != nullptr) *classId = 0;
  State s;
  s.fileName = fileName != nullptr ? fileName : "";
  s.wantedClass = Upper(deviceClass != nullptr ? deviceClass : "");
  s.kept = kept;
  s.readPast = pkIsServerRole() != 0 && s.wantedClass.empty();
  int rc = Pass(&s, *file, 1);
  if (rc == kDone) rc = EndOfFirstPass(s);
  if (rc == kDone) {
    // The second pass reads the same file again from its start.
    std::clearerr(*file);
    if (std::fseek(*file, 0, SEEK_SET) != 0) rc = kHandlerFailed;
  }
  if (rc == kDone) rc = Pass(&s, *file, 2);
  if (rc == kDone && std::ferror(*file)) rc = kHandlerFailed;
  if (rc == kDone) rc = EndOfSecondPass(s);
  if (rc != kDone) {
    CleanupDevconfig(&s);
    if (s.classDefined) pvrCommitDeleteDevClass(s.classId);
    return rc;
  }
  if (classId != nullptr) *classId = s.classId;
  return rc;
}
