// HELP: the menu, a menu entry, a message or a command, from the help file
// of the issuer's language. Every count, offset and length read from the file
// is checked against the file; a continuation chain that loops or leaves the
// table marks the file as bad.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command/adm_int.h"
#include "contract/adm_server_rows.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"

namespace {

constexpr int kHeaderRecordSize = 6;
constexpr int kEntrySize = 132;
constexpr int kTitleSize = 120;
constexpr int kTopicSize = 32;
constexpr int kMenuMax = 199;
constexpr const char* kDefaultLanguage = "AMENG";
const char* const kPrefixes[] = {"BQX", "BQZ", "BQY"};

struct TocEntry {
  uint16_t type;
  uint16_t continuation;
  uint32_t offset;
  uint32_t length;
  char title[kTitleSize + 1];
};

struct Toc {
  long fileSize = 0;
  std::vector<TocEntry> entries;
  int menuCount = 0;
};

uint16_t Two(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Four(const unsigned char* p) { return (static_cast<uint32_t>(Two(p)) << 16) | Two(p + 2); }

// Reads the header records and the topic entries: 1, or 0 when the file is
// shorter than they say.
int retrieve_toc(FILE* file, Toc* toc) {
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  toc->fileSize = std::ftell(file);
  if (toc->fileSize < kHeaderRecordSize || std::fseek(file, 0, SEEK_SET) != 0) return 0;
  unsigned char header[kHeaderRecordSize];
  if (std::fread(header, 1, sizeof header, file) != sizeof header) return 0;
  long records = Two(header);
  long entries = Two(header + 2);
  if (records < 1) return 0;
  long tableEnd = records * kHeaderRecordSize + entries * kEntrySize;
  if (tableEnd > toc->fileSize || std::fseek(file, records * kHeaderRecordSize, SEEK_SET) != 0) return 0;
  toc->entries.resize(static_cast<size_t>(entries));
  for (TocEntry& e : toc->entries) {
    unsigned char raw[kEntrySize];
    if (std::fread(raw, 1, sizeof raw, file) != sizeof raw) return 0;
    e.type = Two(raw);
    e.continuation = Two(raw + 2);
    e.offset = Four(raw + 4);
    e.length = Four(raw + 8);
    std::memcpy(e.title, raw + 12, kTitleSize);
    e.title[kTitleSize] = '\0';
    if (e.type == 1) ++toc->menuCount;
  }
  return 1;
}

// The first entry whose upper-cased title equals the pattern, else the first
// that contains it; -1 for none.
int find_toc_entry(const Toc& toc, const char* pattern) {
  int contains = -1;
  for (size_t i = 0; i < toc.entries.size(); ++i) {
    char upper[kTitleSize + 1];
    size_t n = 0;
    for (; toc.entries[i].title[n] != '\0' && n < kTitleSize; ++n)
      upper[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(toc.entries[i].title[n])));
    upper[n] = '\0';
    if (std::strcmp(upper, pattern) == 0) return static_cast<int>(i);
    if (contains < 0 && std::strstr(upper, pattern) != nullptr) contains = static_cast<int>(i);
  }
  return contains;
}

// The entry whose upper-cased title is the pattern, -1 for none.
int FindExactEntry(const Toc& toc, const std::string& pattern) {
  for (size_t i = 0; i < toc.entries.size(); ++i) {
    std::string upper;
    for (size_t n = 0; toc.entries[i].title[n] != '\0' && n < kTitleSize; ++n)
      upper += static_cast<char>(std::toupper(static_cast<unsigned char>(toc.entries[i].title[n])));
    if (upper == pattern) return static_cast<int>(i);
  }
  return -1;
}

// The identifier of message `number` without its severity letter, as the
// console prints it (BQX and four digits below 10000, BQY and the number less
// 10000 below 20000, else BQX and four hexadecimal digits), upper-cased as
// HELP compares titles.
std::string MessageIdentifier(long number) {
  char text[24];
  if (number < 10000) std::snprintf(text, sizeof text, "BQX%04ld", number);
  else if (number < 20000) std::snprintf(text, sizeof text, "BQY%04ld", number - 10000);
  else std::snprintf(text, sizeof text, "BQX%04lX", number);
  return text;
}

bool AllDigits(const char* text, bool hex) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p))))
      return false;
  return true;
}

// Writes `length` bytes at `offset` line by line: 0, or -1 when they cannot
// be read.
int OutputHelp(OutputStream* stream, FILE* file, long offset, long length) {
  if (length <= 0) return 0;
  auto* buffer = static_cast<char*>(PK_ALLOC(static_cast<size_t>(length) + 1));
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Help Read Buffer", static_cast<int>(length));
    return -1;
  }
  std::memset(buffer, 0, static_cast<size_t>(length) + 1);
  int rc = 0;
  if (std::fseek(file, offset, SEEK_SET) != 0 ||
      std::fread(buffer, 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) {
    rc = -1;
  } else {
    long start = 0;
    for (long i = 0; i <= length; ++i) {
      char c = i < length ? buffer[i] : '\0';
      if (c != '\n' && c != '~' && c != '\0') continue;
      int n = static_cast<int>(i - start);
      if (c == '\0' && n == 0) break;
      outPrintf(stream, "%.*s~", n, buffer + start);
      start = i + 1;
      if (c == '\0') break;
    }
  }
  PK_FREE(buffer);
  return rc;
}

// The text of entry `index` and, when `follow`, of its continuation chain:
// false when the chain loops, leaves the table, or the texts lie outside the
// file or are not contiguous.
bool ChainExtent(const Toc& toc, size_t index, bool follow, long* offset, long* length) {
  const TocEntry& first = toc.entries[index];
  *offset = first.offset;
  uint64_t total = first.length;
  uint64_t next = static_cast<uint64_t>(first.offset) + first.length;
  std::vector<bool> seen(toc.entries.size(), false);
  seen[index] = true;
  size_t steps = 0;
  for (size_t at = first.continuation; follow && at != 0; at = toc.entries[at].continuation) {
    if (at >= toc.entries.size() || seen[at] || ++steps > toc.entries.size()) return false;
    seen[at] = true;
    if (toc.entries[at].offset != next) return false;
    total += toc.entries[at].length;
    next += toc.entries[at].length;
  }
  if (static_cast<uint64_t>(*offset) + total > static_cast<uint64_t>(toc.fileSize)) return false;
  *length = static_cast<long>(total);
  return true;
}

int Show(admCmdDesc* command, FILE* file, const Toc& toc, size_t index, bool follow, const char* language) {
  long offset = 0;
  long length = 0;
  if (!ChainExtent(toc, index, follow, &offset, &length) ||
      OutputHelp(command->outputStream, file, offset, length) != 0) {
    outTextf(command->outputStream, 2304, language);
    return RC_IOERROR;
  }
  return RC_OK;
}

// The topic of a message: its identifier as printed, with or without the
// severity letter (BQX71acE, BQX71ac), its number in decimal (29100) or the
// hexadecimal digits the identifier shows (71ac).
int ShowMessage(admCmdDesc* command, FILE* file, const Toc& toc, const char* language, const char* topic,
                bool prefixed) {
  std::vector<std::string> exact;
  auto withAndWithoutLetter = [&exact](const std::string& name) {
    exact.push_back(name);
    if (name.size() > 7 && std::isalpha(static_cast<unsigned char>(name.back())))
      exact.push_back(name.substr(0, name.size() - 1));
  };
  if (prefixed) {
    withAndWithoutLetter(topic);
  } else {
    if (AllDigits(topic, false) && std::strlen(topic) <= 9) exact.push_back(MessageIdentifier(std::atol(topic)));
    if (AllDigits(topic, true)) withAndWithoutLetter(std::string("BQX") + topic);
  }
  for (const std::string& name : exact) {
    int found = FindExactEntry(toc, name);
    if (found >= 0) return Show(command, file, toc, static_cast<size_t>(found), false, language);
  }
  for (int p = 0; p < (prefixed ? 1 : 2); ++p) {
    std::string name = prefixed ? topic : std::string(kPrefixes[p]) + topic;
    if (!name.empty() && std::isalpha(static_cast<unsigned char>(name.back()))) name.pop_back();
    int found = find_toc_entry(toc, name.c_str());
    if (found >= 0) return Show(command, file, toc, static_cast<size_t>(found), false, language);
  }
  outTextf(command->outputStream, 2307, command->tokens[1]);
  return RC_NOTFOUND;
}

int Help(admCmdDesc* command, FILE* file, const Toc& toc, const char* language) {
  OutputStream* s = command->outputStream;
  if (command->tokenCount < 2) {
    int number = 0;
    for (const TocEntry& e : toc.entries)
      if (e.type == 1) outPrintf(s, "%3d - %.*s~", ++number, kTitleSize, e.title);
    return RC_OK;
  }
  char topic[kTopicSize + 1];
  std::snprintf(topic, sizeof topic, "%s", command->tokens[1]);
  for (char* p = topic; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));

  if (std::isdigit(static_cast<unsigned char>(topic[0]))) {
    char* end = nullptr;
    long number = std::strtol(topic, &end, 10);
    if (number > kMenuMax) return ShowMessage(command, file, toc, language, topic, false);
    // Four hexadecimal digits (and a severity letter) name a message as the
    // console prints those above 19999: "HELP 71ac".
    if (*end != '\0' && std::strlen(topic) >= 4 && AllDigits(topic, true))
      return ShowMessage(command, file, toc, language, topic, false);
    if (*end != '\0' && std::strlen(topic) == 5 && AllDigits(std::string(topic, 4).c_str(), true) &&
        std::isalpha(static_cast<unsigned char>(topic[4])))
      return ShowMessage(command, file, toc, language, topic, false);
    if (*end != '\0') {
      outTextf(s, 2302, command->tokens[1]);
      return RC_SYNTAX;
    }
    if (number <= 0 || number > toc.menuCount) {
      outTextf(s, 2303, static_cast<int>(number));
      return RC_SYNTAX;
    }
    long seen = 0;
    for (size_t i = 0; i < toc.entries.size(); ++i)
      if (toc.entries[i].type == 1 && ++seen == number) return Show(command, file, toc, i, true, language);
  }
  for (const char* prefix : kPrefixes)
    if (std::strncmp(topic, prefix, 3) == 0 && std::isdigit(static_cast<unsigned char>(topic[3])))
      return ShowMessage(command, file, toc, language, topic, true);

  char name[ADM_COMMAND_NAME_SIZE] = "";
  if (std::strncmp(topic, "MEMORY", std::strlen(topic)) == 0 && std::strlen(topic) >= 3) {
    std::snprintf(name, sizeof name, "MEMORY");
  } else {
    const char* object = command->tokenCount == 3 ? command->tokens[2] : nullptr;
    char upperObject[ADM_MAX_VERB_LENGTH + 1] = "";
    if (object != nullptr) {
      std::snprintf(upperObject, sizeof upperObject, "%s", object);
      for (char* p = upperObject; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    if (psResolveCommand(topic, object != nullptr ? upperObject : nullptr, name) != 0 &&
        admResolveCommand(topic, object, name) != 0 &&
        (object == nullptr || admResolveServerRoleCommand(topic, object, name) != 0)) {
      // The commands of the stand-alone modes (RESTORE DB, DUMPDB, ...) are
      // no commands of a running server; their topics say how to run them.
      std::string words = topic;
      if (object != nullptr) words += std::string(" ") + upperObject;
      int standAlone = FindExactEntry(toc, words);
      if (standAlone >= 0) return Show(command, file, toc, static_cast<size_t>(standAlone), false, language);
      outTextf(s, 2305, command->tokens[1], command->tokenCount > 2 ? command->tokens[2] : "");
      return RC_SYNTAX;
    }
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s", name);
  }
  int found = find_toc_entry(toc, name);
  if (found < 0) {
    outTextf(s, 2306, name);
    return RC_NOTFOUND;
  }
  return Show(command, file, toc, static_cast<size_t>(found), false, language);
}

}  // namespace

namespace adm {

int AdmHelp(admCmdDesc* command) {
  char language[64] = "";
  psGetLangName(language, command->language[0] != '\0' ? command->language : nullptr);
  if (language[0] == '\0') std::snprintf(language, sizeof language, "%s", kDefaultLanguage);
  FILE* file = pkOpenHelp(language);
  if (file == nullptr) {
    outTextf(command->outputStream, 2300, language);
    return RC_IOERROR;
  }
  Toc toc;
  if (retrieve_toc(file, &toc) == 0) {
    outTextf(command->outputStream, 2301);
    std::fclose(file);
    return RC_NOMEMORY;
  }
  int rc = Help(command, file, toc, language);
  std::fclose(file);
  return rc;
}

}  // namespace adm
