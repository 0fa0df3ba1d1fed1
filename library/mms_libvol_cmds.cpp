// The library-volume commands: CHECKIN, CHECKOUT, LABEL, QUERY and UPDATE
// LIBVOLUME, and the two ways their commands name many volumes at once, a
// volume range (VOLRANGE=first,last) and a volume list (VOLLIST=names or
// VOLLIST=FILE:name). The handlers parse and check, and every refusal comes
// before any call of the library layer; the work runs in the processes of
// library/mms_proc.cpp. See library/README.md ("Library-volume commands").
#include <fcntl.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"

namespace {

// The longest volume name, in characters, accepted as a volume token, as a list item or as either
// end of a range. A longer name is turned down, never cut to fit.
constexpr int kMaxName = 4096;
// A line of a volume list file is read up to this many characters.
constexpr int kMaxFileLine = 4105;
// A refused name or line is shown up to this many characters.
constexpr int kShownName = 64;
constexpr int kMaxOwner = 64;
constexpr int kMaxCap = 63;
// The device type that CHECKIN and LABEL hand to the library layer when no DEVTYPE is typed.
constexpr int kAnyDevType = 998;

using mm::cmd::Upper;
using mm::cmd::Token;


using mm::cmd::Refuse;

std::string Shown(const std::string& name) { return name.substr(0, kShownName); }

// YES, NO (each abbreviated to 1): 1, 0, or -1.
int YesNo(const std::string& value) {
  if (Abbrev(value.c_str(), "YES", 1) != 0) return 1;
  if (Abbrev(value.c_str(), "NO", 1) != 0) return 0;
  return -1;
}

// A decimal number from `low` to `high`: true with *number.
bool Number(const std::string& value, int low, int high, int* number) {
  if (IsNumericStr(value.c_str()) == 0) return false;
  int64_t n = 0;
  for (char c : value) {
    n = n * 10 + (c - '0');
    // Testing after each digit keeps n small however long the text is: with `high` 1000, n reaches
    // at most 10009 before the loop stops. Leading zeros do no harm, so 0060 reads as 60.
    if (n > high) return false;
  }
  if (n < low) return false;
  *number = static_cast<int>(n);
  return true;
}

// A range or list being built, freed with the command.
struct RangeHolder {
  VolRange* range = nullptr;
  // The holder owns the range and frees it on every way out of a handler, refusals included. It
  // must not be copied, since two holders would then free the same range. The library layer is
  // given the plain pointer, which is valid only until the handler returns.
  ~RangeHolder() { MmsFreeVolRange(range); }
  VolRange* Make() {
    if (range == nullptr) {
      range = static_cast<VolRange*>(PK_ALLOC(sizeof(VolRange)));
      // The zeroes matter: AddName and GetFileList build on a null list and a count of 0, and a
      // VOLRANGE leaves both that way.
      if (range != nullptr) std::memset(range, 0, sizeof(VolRange));
    }
    return range;
  }
};

// Appends a name that the list does not hold yet: false without memory.
bool AddName(const std::string& name, VolRange* range) {
  // A repeated name counts as success, so listCount is the number of different names. Callers pass
  // names already upper-cased, which makes vol1 and VOL1 the same entry.
  if (IsStringInList(name.c_str(), range->list) >= 0) return true;
  // The result goes to a variable of its own so that, when it is null, range->list still points to
  // the names gathered so far and the holder can free them.
  slist grown = AddString(name.c_str(), range->list);
  if (grown == nullptr) return false;
  range->list = grown;
  range->listCount += 1;
  return true;
}

// The keywords that every command with volumes shares: VOLRANGE and VOLLIST.
// `volumeGiven` says whether a volume was named. RC_OK with the range in
// `holder`, or the command's code after its message.
int RangeKeyword(admCmdDesc* command, const std::string& keyword, const char* value, bool list, bool volumeGiven,
                 RangeHolder* holder) {
  // A command names its volumes in one way only: one volume, one range or one list. A range that
  // already exists marks an earlier VOLRANGE or VOLLIST, so this test has to come before Make.
  if (volumeGiven || holder->range != nullptr) return Refuse(command, 2020, keyword.c_str());
  VolRange* range = holder->Make();
  if (range == nullptr) {
    outTextf(command->outputStream, 2026, command->commandName);
    return RC_ERROR;
  }
  if (!list) {
    // GetToken moves the cursor through a writable text, so it works on a copy of the value. Only
    // the first word is used, and `word` is as large as the whole text so that any word of it
    // fits.
    std::vector<char> text(value, value + std::strlen(value) + 1);
    char* cursor = text.data();
    std::vector<char> word(text.size(), '\0');
    GetToken(&cursor, word.data());
    if (word[0] == '\0') {
      outTextf(command->outputStream, 8825, value);
      return RC_SYNTAX;
    }
    return ParseVolRange(command, Upper(word.data()).c_str(), range) == 0 ? RC_OK : RC_SYNTAX;
  }
  const char* file = nullptr;
  // The value is taken as typed, not upper-cased, so that the file name keeps its case. The word
  // FILE: itself may be in either case, and a leading colon alone means the same: FILE:vols and
  // :vols both read the file vols.
  if (strncasecmp(value, "FILE:", 5) == 0) file = value + 5;
  else if (value[0] == ':') file = value + 1;
  if (file != nullptr) {
    if (GetFileList(file, &range->list, &range->listCount, command) != 0) return RC_SYNTAX;
  } else {
    std::vector<char> text(value, value + std::strlen(value) + 1);
    std::vector<char> item(text.size(), '\0');
    char* cursor = text.data();
    while (GetQuotedListItem(&cursor, item.data()) != nullptr) {
      std::string name = item.data();
      // An over-long item ends the command, whereas GetFileList reports an over-long line and goes
      // on with the next one.
      if (name.size() > static_cast<size_t>(kMaxName)) return Refuse(command, 2345, Shown(name).c_str());
      // An empty item is passed over; a list made of nothing else is caught by the count test at
      // the end.
      if (name.empty()) continue;
      if (!AddName(Upper(name.c_str()), range)) {
        outTextf(command->outputStream, 2026, command->commandName);
        return RC_ERROR;
      }
    }
  }
  // A list that names nothing would select every volume.
  if (range->listCount == 0) return Refuse(command, 2020, keyword.c_str());
  return RC_OK;
}

// The keyword token at `i` and its value, upper-cased unless `asTyped`.
struct Keyword {
  std::string name;
  const char* raw;     // null for a token without "="
  std::string value;
};
// Both forms of the value are kept because RangeKeyword needs it as typed, for file names, while
// the handlers compare it upper-cased.
Keyword KeywordAt(const admCmdDesc* command, int i) {
  Keyword k;
  k.name = Upper(Token(command, i));
  k.raw = i < command->tokenCount ? command->values[i] : nullptr;
  k.value = Upper(k.raw);
  return k;
}
// A keyword without "=" and one with nothing after it are treated alike.
bool Missing(const Keyword& k) { return k.raw == nullptr || k.raw[0] == '\0'; }
int MissingValue(admCmdDesc* command, const Keyword& k) {
  outTextf(command->outputStream, 2004, k.name.c_str());
  return RC_SYNTAX;
}

// The start of CHECKIN, CHECKOUT and LABEL LIBVOLUME: storage authority,
// the library (token 2) and whether a volume follows it.
int BeginVolumeCommand(admCmdDesc* command, std::string* library, bool* volumeGiven) {
  // Authority is tested first, so a user without it gets that refusal whatever else is wrong with
  // the command.
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  // The library is token 2 and the volume token 3, so three positional tokens mean a library alone
  // and four a library with a volume.
  if (int rc = CheckSyntax(command, 3, 4, 1); rc != RC_OK) return rc;
  *library = Upper(Token(command, 2));
  *volumeGiven = command->positionalCount > 3;
  return RC_OK;
}

// Reads the keywords of such a command: each must be one of `words`
// (name, shortest abbreviation) or VOLRANGE or VOLLIST and have a value; a
// range or list is read into *range, any other keyword goes to `each` with
// its name and value upper-cased. RC_OK, or the first refusal (2020 for a
// keyword not known, the missing value's message, the range's refusal, or
// what `each` answered).
int EachVolumeKeyword(admCmdDesc* command, std::initializer_list<std::pair<const char*, int>> words,
                      bool volumeGiven, RangeHolder* range,
                      const std::function<int(const char* keyword, const std::string& value)>& each) {
  // Keywords follow the positional tokens and are taken in the order typed. When one is repeated
  // the later value is read over the earlier, except for VOLRANGE and VOLLIST, of which
  // RangeKeyword refuses a second.
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    const Keyword k = KeywordAt(command, i);
    const char* kw = k.name.c_str();
    const bool isRange = Abbrev(kw, "VOLRANGE", 4) != 0, isList = Abbrev(kw, "VOLLIST", 4) != 0;
    bool known = isRange || isList;
    // This test lets each handler end its chain of branches with a plain else. A word added to
    // `words` needs a branch of its own with the same shortest length; otherwise it, or its
    // shortest form, falls into that last branch and is read as another keyword.
    for (const auto& w : words) known = known || Abbrev(kw, w.first, w.second) != 0;
    // An unknown keyword is refused before its value is looked at, so without a value it still
    // gets 2020 and not the missing-value message.
    if (!known) return Refuse(command, 2020, kw);
    if (Missing(k)) return MissingValue(command, k);
    int rc = isRange || isList ? RangeKeyword(command, k.name, k.raw, isList, volumeGiven, range) : each(kw, k.value);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

// The answer of such a command once the library layer has answered `rc`.
int VolumeAnswer(admCmdDesc* command, int rc, const std::string& library, const char* volume, int libType) {
  // `libType` is what the library call reported through its out parameter, and `volume` is null
  // when the command named no single volume.
  if (rc != 0) return PvrTranslateResult(command, rc, library.c_str(), nullptr, volume, libType, 0);
  return RC_OK;
}

// The volume token at `index`, upper-cased: RC_OK, or 3 after 2345 for a
// name longer than a volume name can be.
int VolumeToken(admCmdDesc* command, int index, std::string* volume) {
  *volume = Upper(Token(command, index));
  if (volume->size() > static_cast<size_t>(kMaxName)) return Refuse(command, 2345, Shown(*volume).c_str());
  return RC_OK;
}

// STATUS values: PRIVATE, SCRATCH and (with `cleaner`) CLEANER: 1, 0, 2 or -1.
int StatusValue(const std::string& value) {
  // These numbers go unchanged to the library layer. CHECKIN and UPDATE also use -1 as the
  // starting value that means no STATUS was typed.
  if (Abbrev(value.c_str(), "PRIVATE", 3) != 0) return 1;
  if (Abbrev(value.c_str(), "SCRATCH", 3) != 0) return 0;
  if (Abbrev(value.c_str(), "CLEANER", 3) != 0) return 2;
  return -1;
}

// SEARCH values: YES (a search), NO, BULK (a search through the ports).
bool SearchValue(const std::string& value, int* search, int* bulk) {
  const bool yes = Abbrev(value.c_str(), "YES", 1) != 0, no = Abbrev(value.c_str(), "NO", 1) != 0;
  const bool isBulk = Abbrev(value.c_str(), "BULK", 1) != 0;
  // BULK sets both flags, YES only *search, and NO neither. Both are written every time, so a
  // later SEARCH=NO undoes an earlier SEARCH=BULK.
  if (!yes && !no && !isBulk) return false;
  *search = no ? 0 : 1;
  *bulk = isBulk ? 1 : 0;
  return true;
}

// Answers 0 for a known device type and -1 otherwise, so callers test for non-zero, unlike the
// bool helpers around it.
int DevTypeValue(const std::string& value, int* devType) {
  int32_t code = 0;
  if (PvrDevTypeCode(value.c_str(), &code) == 0) return -1;
  *devType = code;
  return 0;
}

// CAP: three whole numbers of 0 to 255 separated by commas (ACS, LSM, CAP).
bool CapValue(const std::string& value, MmsCapId* cap) {
  if (value.size() > static_cast<size_t>(kMaxCap)) return false;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Splits at every comma and keeps empty parts, so the count is always one more than the
    // commas: 0,1,2 gives three parts, while 1,2 gives two and is refused below.
    size_t comma = value.find(',', start);
    parts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) return false;
  int acs = 0, lsm = 0, port = 0;
  // The three numbers are read into locals first, so *cap is not changed by a refused value, and
  // the limit of 255 lets each fit the 8-bit fields.
  if (!Number(parts[0], 0, 255, &acs) || !Number(parts[1], 0, 255, &lsm) || !Number(parts[2], 0, 255, &port))
    return false;
  cap->acs = static_cast<uint8_t>(acs);
  cap->lsm = static_cast<uint8_t>(lsm);
  cap->cap = static_cast<uint8_t>(port);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Volume ranges and lists
// ---------------------------------------------------------------------------

int ParseVolRange(admCmdDesc* command, const char* text, VolRange* range) {
  // A null text is read as an empty one, which the length test below refuses.
  const std::string t = text != nullptr ? text : "";
  auto refuse = [&](int number, const std::string& insert) {
    outTextf(command->outputStream, number, insert.c_str());
    return RC_SYNTAX;
  };
  // Both ends must be equally long, so the comma has to be the middle character of a text of odd
  // length. A001,A010 has 9 characters with the comma at index 4; A01,A010 has 8 and is refused.
  if (t.size() % 2 == 0 || t[t.size() / 2] != ',') return refuse(8825, t);
  const std::string first = t.substr(0, t.size() / 2), last = t.substr(t.size() / 2 + 1);
  for (const std::string* name : {&first, &last}) {
    if (IsAlphaNumericStr(name->c_str()) == 0 || name->size() > static_cast<size_t>(kMaxName))
      return refuse(8822, *name);
  }
  std::string prefix, suffix;
  int64_t low = 0, high = 0;
  bool numberSeen = false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t n = first.size();
  // Both names are walked together and split into prefix, number and suffix. For A001B,A010B the A
  // goes to the prefix, the runs 001 and 010 give low 1 and high 10, and the B goes to the suffix.
  // nameLength is 5, which leaves 3 places for the number, so its leading zeros can be restored.
  for (size_t i = 0; i < n;) {
    // A run of digits is taken whole, with any leading digits the two names share: VOL120,VOL125
    // gives 120 and 125, not 0 and 5 behind VOL12.
    if (!numberSeen && digit(first[i]) && digit(last[i])) {
      size_t end = i;
      while (end < n && digit(first[end]) && digit(last[end])) ++end;
      const std::string a = first.substr(i, end - i), b = last.substr(i, end - i);
      if (a != b) {
        for (size_t k = 0; k < a.size(); ++k) {
          // The sums are 64-bit and tested after every digit, so a value still within 32 bits can
          // take one more digit without overflowing before it is refused.
          low = low * 10 + (a[k] - '0');
          high = high * 10 + (b[k] - '0');
          // Beyond the range's 32-bit numbers.
          if (low > INT32_MAX || high > INT32_MAX) return refuse(8825, t);
        }
        // Only one run may vary. From here on digits are compared one by one like letters, so a
        // second run that differs, as in A1B1,A2B2, is refused.
        numberSeen = true;
        i = end;
        continue;
      }
      // An equal run ahead of the varying one is plain text: in A1B05,A1B09 the 1 joins the prefix
      // and the number runs from 5 to 9.
      prefix += a;
      i = end;
      continue;
    }
    if (first[i] != last[i]) return refuse(8825, t);
    (numberSeen ? suffix : prefix) += first[i];
    ++i;
  }
  // Only a falling range such as A010,A001 is refused here. Two equal ends pass: A7,A7 puts the
  // whole name in the prefix and leaves low and high at 0.
  if (low > high) return refuse(8825, t);
  // The range is written only after the last test, so a refused text leaves it as it was.
  std::memset(range->prefix, 0, sizeof range->prefix);
  std::memset(range->suffix, 0, sizeof range->suffix);
  std::memcpy(range->prefix, prefix.data(), prefix.size());
  std::memcpy(range->suffix, suffix.data(), suffix.size());
  range->nameLength = static_cast<int32_t>(n);
  range->low = static_cast<int32_t>(low);
  range->high = static_cast<int32_t>(high);
  return 0;
}

// Adds the names in a file, one a line, to what *list and *count already hold. A bad line is
// reported and passed over without failing the call. The answer is 1 only when the file cannot be
// opened or memory runs out, and in the latter case the names added so far stay in *list for the
// caller to free.
int GetFileList(const char* fileName, slist* list, int32_t* count, admCmdDesc* command) {
  const char* file = fileName != nullptr ? fileName : "";
  // Only a regular file, and never through a symbolic link.
  int result = PS_FILE_OK;
  FILE* f = psFdopenRegular(file, O_RDONLY | O_NOFOLLOW, "r", &result);
  if (f == nullptr) {
    outTextf(command->outputStream, 2475, command->commandName, file);
    return 1;
  }
  // fgets stores the newline and a closing null as well, so the two extra bytes let a line of
  // exactly kMaxFileLine characters be read whole.
  std::vector<char> buffer(kMaxFileLine + 2, '\0');
  bool failed = false;
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), f) != nullptr) {
    std::string line = buffer.data();
    const bool complete = !line.empty() && line.back() == '\n';
    // No newline and no end of file means that fgets stopped because the buffer was full. A last
    // line that merely lacks its newline has reached the end of the file and is accepted.
    const bool overLong = !complete && std::feof(f) == 0;
    if (overLong) {
      // The rest of an over-long line is passed over with it.
      int c = 0;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    std::vector<char> stripped(line.begin(), line.end());
    stripped.push_back('\0');
    StripWhiteSpace(stripped.data(), stripped.data());
    std::string name = stripped.data();
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == '\t')) name.pop_back();
    // Empty lines and lines that begin with an asterisk are skipped silently. This comes before
    // the length test, so an over-long comment line is not reported.
    if (name.empty() || name[0] == '*') continue;
    // `overLong` is tested as well as the size because stripping blanks can leave a cut-off line
    // short enough to pass for a whole name.
    if (name.size() > static_cast<size_t>(kMaxName) || overLong) {
      outTextf(command->outputStream, 2345, command->commandName, Shown(name).c_str());
      continue;
    }
    name = Upper(name.c_str());
    if (IsStringInList(name.c_str(), *list) >= 0) continue;
    slist grown = AddString(name.c_str(), *list);
    if (grown == nullptr) {
      outTextf(command->outputStream, 2026, command->commandName);
      failed = true;
      // Leaves the loop instead of returning, so that the file is still closed.
      break;
    }
    *list = grown;
    *count += 1;
  }
  std::fclose(f);
  return failed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// CHECKIN LIBVOLUME
// ---------------------------------------------------------------------------

int mmsCmdCheckin(admCmdDesc* command) {
  std::string library, volume;
  bool volumeGiven = false;
  if (int rc = BeginVolumeCommand(command, &library, &volumeGiven); rc != RC_OK) return rc;
  if (volumeGiven) {
    if (int rc = VolumeToken(command, 3, &volume); rc != RC_OK) return rc;
  }
  // `status` starts at -1 because 0 already means SCRATCH. The others start at what the library
  // layer receives when their keyword is not typed.
  int status = -1, devType = kAnyDevType, mountWait = 60, checkLabel = 1, search = 0, bulk = 0, swap = 0;
  int barcode = 0, cleanings = 0;
  bool cleaningsGiven = false;
  std::string owner;
  RangeHolder range;
  const int parsed = EachVolumeKeyword(
      command, {{"STATUS", 4}, {"CLEANINGS", 3}, {"MOUNTWAIT", 6}, {"SEARCH", 2}, {"DEVTYPE", 4}, {"SWAP", 4},
                {"CHECKLABEL", 6}, {"OWNER", 3}}, volumeGiven, &range,
      [&](const char* kw, const std::string& v) -> int {
        if (Abbrev(kw, "STATUS", 4)) {
          status = StatusValue(v);
          if (status < 0) return Refuse(command, 8366, "STATUS");
          // A cleaner goes in without a label check. This overrides a CHECKLABEL typed earlier,
          // while one typed later is applied after it and is judged below.
          if (status == 2) checkLabel = 0;
        } else if (Abbrev(kw, "CLEANINGS", 3)) {
          if (!Number(v, 1, 1000, &cleanings)) return Refuse(command, 8366, "CLEANINGS");
          cleaningsGiven = true;
        } else if (Abbrev(kw, "MOUNTWAIT", 6)) {
          if (!Number(v, 0, 9999, &mountWait)) return Refuse(command, 8366, "MOUNTWAIT");
        } else if (Abbrev(kw, "SEARCH", 2)) {
          if (!SearchValue(v, &search, &bulk)) return Refuse(command, 8366, "SEARCH");
          if (search != 0 && volumeGiven) return Refuse(command, 2020, kw);
        } else if (Abbrev(kw, "DEVTYPE", 4)) {
          if (DevTypeValue(v, &devType) != 0) return Refuse(command, 8366, "DEVTYPE");
        } else if (Abbrev(kw, "SWAP", 4)) {
          swap = YesNo(v);
          if (swap < 0) return Refuse(command, 8366, "SWAP");
        } else if (Abbrev(kw, "CHECKLABEL", 6)) {
          if (Abbrev(v.c_str(), "BARCODE", 1)) {
            // BARCODE takes the place of the label check, so it clears checkLabel; a later YES or
            // NO clears barcode again.
            checkLabel = 0;
            barcode = 1;
          } else {
            checkLabel = YesNo(v);
            if (checkLabel < 0) return Refuse(command, 8366, "CHECKLABEL");
            barcode = 0;
          }
        } else {  // OWNER
          if (v.size() > static_cast<size_t>(kMaxOwner)) return Refuse(command, 8366, "OWNER");
          owner = v;
        }
        return RC_OK;
      });
  // Rules that join two keywords are tested only from here on, since the keywords may be typed in
  // any order.
  if (parsed != RC_OK) return parsed;
  if (barcode != 0 && search == 0) return Refuse(command, 2020, "BARCODE");
  if (swap != 0 && search != 0) return Refuse(command, 2020, "SWAP");
  // Without a search exactly one named volume is needed, so a range or list is accepted only with
  // SEARCH=YES or SEARCH=BULK. This also means that the manual call below always has a volume
  // name.
  if (search == 0 && (!volumeGiven || range.range != nullptr)) return Refuse(command, 2022);
  if (status < 0) return Refuse(command, 8428);
  // STATUS=CLEANER has already cleared checkLabel, so this refuses a CHECKLABEL=YES typed after
  // it.
  if (status == 2 && checkLabel != 0) return Refuse(command, 8901);
  if (status == 2 && !cleaningsGiven) return Refuse(command, 8903);
  if (cleaningsGiven && status != 2) return Refuse(command, 2020, "CLEANINGS");
  // An owner is refused for a scratch volume only; a private one may have it, and it is not
  // required.
  if (!owner.empty() && status == 0) return Refuse(command, 2020, "OWNER");

  int libType = 0;
  int32_t process = 0;
  int rc = 0;
  if (search != 0) {
    rc = MmsAutoCheckinVolume(command->transaction, command->commandName, library.c_str(), status, devType,
                              mountWait, cleanings, checkLabel, barcode, bulk, &libType, &process, range.range,
                              owner.c_str());
  } else {
    rc = MmsManualCheckinVolume(command->transaction, command->commandName, library.c_str(), volume.c_str(), status,
                                devType, mountWait, cleanings, swap, checkLabel, owner.c_str(), &libType, &process);
  }
  return VolumeAnswer(command, rc, library, volumeGiven ? volume.c_str() : nullptr, libType);
}

// ---------------------------------------------------------------------------
// CHECKOUT LIBVOLUME
// ---------------------------------------------------------------------------

int mmsCmdCheckout(admCmdDesc* command) {
  std::string library, volume;
  bool volumeGiven = false;
  if (int rc = BeginVolumeCommand(command, &library, &volumeGiven); rc != RC_OK) return rc;
  if (volumeGiven) {
    if (int rc = VolumeToken(command, 3, &volume); rc != RC_OK) return rc;
  }
  int force = 0, checkLabel = 1, remove = 1, bulk = 0;
  bool capGiven = false;
  MmsCapId cap{};
  RangeHolder range;
  const int parsed = EachVolumeKeyword(
      command, {{"FORCE", 5}, {"CHECKLABEL", 6}, {"REMOVE", 3}, {"CAP", 3}}, volumeGiven, &range,
      [&](const char* kw, const std::string& v) -> int {
        if (Abbrev(kw, "FORCE", 5)) {
          if ((force = YesNo(v)) < 0) return Refuse(command, 8366, "FORCE");
        } else if (Abbrev(kw, "CHECKLABEL", 6)) {
          if ((checkLabel = YesNo(v)) < 0) return Refuse(command, 8366, "CHECKLABEL");
        } else if (Abbrev(kw, "REMOVE", 3)) {
          // BULK sets its own flag and leaves `remove` as it was, which is 1 unless an earlier
          // REMOVE=NO changed it.
          if (Abbrev(v.c_str(), "BULK", 1)) {
            bulk = 1;
          } else {
            if ((remove = YesNo(v)) < 0) return Refuse(command, 8366, "REMOVE");
            bulk = 0;
          }
        } else {  // CAP
          if (!CapValue(v, &cap)) return Refuse(command, 8366, "CAP");
          capGiven = true;
        }
        return RC_OK;
      });
  if (parsed != RC_OK) return parsed;
  if (force != 0 && checkLabel == 0) return Refuse(command, 2024);
  // Either a volume or a range or list will do. Both together cannot get this far, because
  // RangeKeyword refuses them.
  if (!volumeGiven && range.range == nullptr) {
    outTextf(command->outputStream, 2022, "VOLUME specification");
    return RC_SYNTAX;
  }
  int libType = 0, process = 0;
  // The CAP is passed as null when it was not typed, because 0,0,0 is a valid value and a zeroed
  // `cap` could not be told from it.
  int rc = MmsCheckoutVolume(command->transaction, command->commandName, library.c_str(),
                             volumeGiven ? volume.c_str() : nullptr, force, checkLabel, remove, bulk, &libType,
                             &process, range.range, capGiven ? &cap : nullptr);
  return VolumeAnswer(command, rc, library, volumeGiven ? volume.c_str() : nullptr, libType);
}

// ---------------------------------------------------------------------------
// LABEL LIBVOLUME
// ---------------------------------------------------------------------------

int mmsCmdLabel(admCmdDesc* command) {
  std::string library, volume;
  bool volumeGiven = false;
  if (int rc = BeginVolumeCommand(command, &library, &volumeGiven); rc != RC_OK) return rc;
  if (volumeGiven) {
    volume = Upper(Token(command, 3));
    // Stricter than VolumeToken: a name to be labelled must be alphanumeric as well as within the
    // length limit, and either failure gets 8822.
    if (IsAlphaNumericStr(volume.c_str()) == 0 || volume.size() > static_cast<size_t>(kMaxName)) {
      outTextf(command->outputStream, 8822, Shown(volume).c_str());
      return RC_SYNTAX;
    }
  }
  int devType = kAnyDevType, overwrite = 0, search = 0, bulk = 0, checkinStatus = 0;
  int labelSource = 0, barcode = 0, checkin = 0;
  RangeHolder range;
  const int parsed = EachVolumeKeyword(
      command, {{"DEVTYPE", 4}, {"LABELSOURCE", 6}, {"OVERWRITE", 9}, {"SEARCH", 6},
                {"CHECKIN", 7}}, volumeGiven, &range,
      [&](const char* kw, const std::string& v) -> int {
        if (Abbrev(kw, "DEVTYPE", 4)) {
          if (DevTypeValue(v, &devType) != 0) return Refuse(command, 8366, "DEVTYPE");
        } else if (Abbrev(kw, "LABELSOURCE", 6)) {
          if (Abbrev(v.c_str(), "BARCODE", 1)) barcode = 1;
          else if (Abbrev(v.c_str(), "PROMPT", 1)) barcode = 0;
          else return Refuse(command, 8366, "LABELSOURCE");
          // Records that LABELSOURCE was typed, whichever value it had; `barcode` tells the two
          // values apart.
          labelSource = 1;
        } else if (Abbrev(kw, "OVERWRITE", 9)) {
          if ((overwrite = YesNo(v)) < 0) return Refuse(command, 8366, "OVERWRITE");
        } else if (Abbrev(kw, "SEARCH", 6)) {
          if (!SearchValue(v, &search, &bulk)) return Refuse(command, 8366, "SEARCH");
          if (search != 0 && volumeGiven) return Refuse(command, 2020, kw);
        } else {  // CHECKIN
          checkinStatus = StatusValue(v);
          // StatusValue also knows CLEANER, which is 2 and is refused here together with unknown
          // words.
          if (checkinStatus != 0 && checkinStatus != 1) return Refuse(command, 8366, "CHECKIN");
          // A flag of its own is needed because checkinStatus is 0 both for SCRATCH and when
          // CHECKIN was not typed.
          checkin = 1;
        }
        return RC_OK;
      });
  if (parsed != RC_OK) return parsed;
  // Labelling without a search takes exactly one named volume, and LABELSOURCE is refused there
  // because it goes only with a search.
  if (search == 0) {
    if (!volumeGiven || range.range != nullptr) return Refuse(command, 2022);
    if (labelSource != 0) return Refuse(command, 8812);
  }
  int libType = 0;
  int32_t process = 0;
  int rc = MmsLabelVolume(command->transaction, command->commandName, library.c_str(),
                          volumeGiven ? volume.c_str() : nullptr, overwrite, labelSource, barcode, search, checkin,
                          bulk, checkinStatus, devType, &libType, &process, range.range);
  return VolumeAnswer(command, rc, library, volumeGiven ? volume.c_str() : nullptr, libType);
}

// ---------------------------------------------------------------------------
// QUERY LIBVOLUME and UPDATE LIBVOLUME
// ---------------------------------------------------------------------------

int mmsCmdQLibVol(admCmdDesc* command) { return mm::cmd::QueryTwoPatterns(command, MmsQueryLibVolume); }

int mmsCmdUpdateLibVol(admCmdDesc* command) {
  if (int rc = VerifyStorage(command); rc != RC_OK) return rc;
  // Here the volume is required: four positional tokens are both the least and the most.
  if (int rc = CheckSyntax(command, 4, 4, 1); rc != RC_OK) return rc;
  const std::string library = Upper(Token(command, 2));
  std::string volume;
  if (int rc = VolumeToken(command, 3, &volume); rc != RC_OK) return rc;
  int status = -1, cleanings = 0;
  bool cleaningsGiven = false;
  std::string owner;
  // The loop is written out instead of using EachVolumeKeyword because that would also accept
  // VOLRANGE and VOLLIST, and this command changes one volume. The last else relies on `known` in
  // the same way.
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    const Keyword k = KeywordAt(command, i);
    const char* kw = k.name.c_str();
    const bool known = Abbrev(kw, "STATUS", 4) || Abbrev(kw, "CLEANINGS", 5) || Abbrev(kw, "OWNER", 3);
    if (!known) return Refuse(command, 2020, kw);
    if (Missing(k)) return MissingValue(command, k);
    const std::string& v = k.value;
    if (Abbrev(kw, "STATUS", 4)) {
      if ((status = StatusValue(v)) < 0) return Refuse(command, 8366, "STATUS");
    } else if (Abbrev(kw, "CLEANINGS", 5)) {
      // Zero is allowed here, whereas CHECKIN starts at 1.
      if (!Number(v, 0, 1000, &cleanings)) return Refuse(command, 8366, "CLEANINGS");
      cleaningsGiven = true;
    } else {  // OWNER
      if (v.size() > static_cast<size_t>(kMaxOwner)) return Refuse(command, 8366, "OWNER");
      owner = v;
    }
  }
  // STATUS is required even when only the owner is to change.
  if (status < 0) return Refuse(command, 8428);
  if (status == 2 && !cleaningsGiven) return Refuse(command, 8903);
  if (!owner.empty() && status == 0) return Refuse(command, 2020, "OWNER");
  int libType = 0;
  // A null owner means that OWNER was not typed. An empty one cannot be typed, since Missing
  // refuses it.
  int rc = MmsUpdateLibVolume(command->transaction, library.c_str(), volume.c_str(), status, cleanings,
                              owner.empty() ? nullptr : owner.c_str(), &libType);
  if (rc != 0) return PvrTranslateResult(command, rc, library.c_str(), nullptr, volume.c_str(), libType, 0);
  // The success message is written here, after the library layer has answered 0; the other volume
  // commands return without one of their own.
  outTextf(command->outputStream, 8445, volume.c_str(), library.c_str());
  return RC_OK;
}
