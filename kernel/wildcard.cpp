// Wildcard matching: names against encoded patterns, the encoding of the text
// form, the literal prefix of a pattern as a search key, and directory/file
// pairs against path patterns. Declared in kernel/wildcard.h; see
// kernel/README.md ("Wildcard matching").
//
// Patterns come from clients (no-query restores, queries), so Match never
// searches exponentially: it keeps one backtrack point, at the latest
// match-any seen, which gives the same answers as trying every split.
#include "kernel/wildcard.h"

#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

thread_local int64_t t_lastSteps = 0;

void Decided(const char* rule) {
  if (TR_ENABLED(TR_UNICODEDETAIL)) TrPrintf(__FILE__, __LINE__, "%s", rule);
}

// The comparison from the left, without tags.
int MatchBytes(const char* name, int nameLength, const char* pattern, int patternLength) {
  int n = 0, p = 0;
  int starP = -1, starN = 0;  // the latest match-any: the pattern after it, the name position tried
  int64_t steps = 0;
  int result = 0;
  for (;;) {
    ++steps;
    if (p < patternLength && pattern[p] == WILDCARD_MATCH_ANY) {
      while (p < patternLength && pattern[p] == WILDCARD_MATCH_ANY) ++p;
      if (p == patternLength) {
        Decided("Match on zero or more characters\n");
        result = 1;
        break;
      }
      starP = p;
      starN = n;
      continue;
    }
    if (n < nameLength && p < patternLength && (pattern[p] == WILDCARD_MATCH_ONE || pattern[p] == name[n])) {
      ++p;
      ++n;
      continue;
    }
    if (n == nameLength && p == patternLength) {
      Decided("Match\n");
      result = 1;
      break;
    }
    // Let the latest match-any take one more byte and try again from there.
    // An earlier match-any never needs to: whatever it would take, the
    // latest one can take instead.
    if (starP >= 0 && starN < nameLength) {
      n = ++starN;
      p = starP;
      continue;
    }
    Decided("No Match\n");
    break;
  }
  t_lastSteps = steps;
  return result;
}

char SeparatorOf(const char* pattern, int length) {
  return std::memchr(pattern, '/', static_cast<size_t>(length)) != nullptr ? '/' : '\\';
}

bool StartsWithMatchAny(const std::string& s) { return !s.empty() && s[0] == WILDCARD_MATCH_ANY; }

std::string Tag() { return std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH); }

int MatchString(const char* name, int nameLength, const std::string& pattern) {
  return Match(name, nameLength, pattern.data(), static_cast<int>(pattern.size()));
}

// The work of MatchTopDir and MatchPath. `core` is the pattern without its
// tag; `tagged` says it had one, which both parts then get back.
int MatchPathPrefixes(const char* directory, int directoryLength, const char* fileName, int fileNameLength,
                      std::string core, bool tagged, char separator, bool everyLevel) {
  const std::string tag = tagged ? Tag() : "";
  // The last component is dropped first (a pattern of at most 2 bytes is
  // not cut, and with an empty file name it is matched whole against the
  // directory).
  if (core.size() + tag.size() <= 2) {
    if (fileNameLength == 0) return MatchString(directory, directoryLength, core + tag);
  } else {
    size_t last = core.rfind(separator);
    if (last == std::string::npos) return 0;
    core.resize(last);
  }
  for (;;) {
    size_t last = core.rfind(separator);
    if (last == std::string::npos) return 0;
    std::string dirPart = core.substr(0, last + 1);
    std::string filePart = core.substr(last + 1);
    if (filePart.size() <= static_cast<size_t>(WILDCARD_COMPONENT_MAX) &&
        MatchString(directory, directoryLength, dirPart + tag) != 0 &&
        MatchString(fileName, fileNameLength, filePart + tag) != 0) {
      return 1;
    }
    if (!everyLevel) return 0;
    core.resize(last);
  }
}

int MatchPathPattern(const char* directory, int directoryLength, const char* fileName, int fileNameLength,
                     const char* pattern, int patternLength, char separator, bool everyLevel) {
  if (pattern == nullptr || patternLength <= 0 || patternLength > WILDCARD_PATH_MAX) return 0;
  if (directoryLength < 0 || fileNameLength < 0) return 0;
  if ((directory == nullptr && directoryLength > 0) || (fileName == nullptr && fileNameLength > 0)) return 0;
  std::string core(pattern, static_cast<size_t>(patternLength));
  const bool tagged = psHasUnicodeTag(pattern, patternLength);
  if (tagged) core.resize(core.size() - UNICODE_TAG_LENGTH);
  // A pattern that does not begin with match-any must hold a separator. One
  // that does is cut at its last separator like any other (none: no match).
  if (!StartsWithMatchAny(core) && core.find(separator) == std::string::npos) return 0;
  return MatchPathPrefixes(directory, directoryLength, fileName, fileNameLength, core, tagged, separator,
                           everyLevel);
}

}  // namespace

int isUnicodeMatchAnyPattern(const char* pattern, int length) {
  return pattern != nullptr && length == 1 + UNICODE_TAG_LENGTH && pattern[0] == WILDCARD_MATCH_ANY &&
                 psHasUnicodeTag(pattern, length)
             ? 1
             : 0;
}

int Match(const char* name, int nameLength, const char* pattern, int patternLength) {
  t_lastSteps = 0;
  if (nameLength < 0 || patternLength < 0 || (name == nullptr && nameLength > 0) ||
      (pattern == nullptr && patternLength > 0)) {
    return 0;
  }
  if (TR_ENABLED(TR_UNICODE)) {
    TrPrintf(__FILE__, __LINE__, "Match: string(%d) '%.*s', pattern(%d) '%.*s'\n", nameLength, nameLength,
             name != nullptr ? name : "", patternLength, patternLength, pattern != nullptr ? pattern : "");
  }
  if (isUnicodeMatchAnyPattern(pattern, patternLength)) {
    Decided("Match from isUnicodeMatchAnyPattern\n");
    return 1;
  }
  const bool unicodeName = psHasUnicodeTag(name, nameLength);
  const bool unicodePattern = psHasUnicodeTag(pattern, patternLength);
  if (unicodeName && !unicodePattern) {
    Decided("No Match because string is Unicode but pattern is not\n");
    return 0;
  }
  if (unicodePattern && !unicodeName) {
    Decided("No Match because pattern is Unicode but string is not\n");
    return 0;
  }
  if (unicodeName) {
    nameLength -= UNICODE_TAG_LENGTH;
    patternLength -= UNICODE_TAG_LENGTH;
  }
  return MatchBytes(name, nameLength, pattern, patternLength);
}

int EncodePattern(char* text, int length) {
  if (text == nullptr || length <= 0) return 0;
  if (psHasUnicodeTag(text, length)) {
    OUT_DIAG("Unicode string passed to EncodePattern.");
    return 1;
  }
  for (int i = 0; i < length; ++i) {
    if (text[i] == '*') text[i] = WILDCARD_MATCH_ANY;
    else if (text[i] == '?') text[i] = WILDCARD_MATCH_ONE;
  }
  return 0;
}

int MaxPrefix(const char* pattern, int length) {
  if (pattern == nullptr || length <= 0) return 0;
  for (int i = 0; i < length; ++i) {
    if (pattern[i] == WILDCARD_MATCH_ANY || pattern[i] == WILDCARD_MATCH_ONE) return i == 0 ? -1 : i;
  }
  return length;
}

int TestPrefix(const char* pattern, int length, int keyLength, int* prefixOut, char* keyOut) {
  const int prefix = MaxPrefix(pattern, length);
  if (prefix <= 0 && length > 0) {
    if (prefixOut != nullptr) *prefixOut = 0;
    return WILDCARD_NO_PREFIX;
  }
  if (prefixOut != nullptr) *prefixOut = prefix;
  if (keyLength < 0) keyLength = 0;
  const int copied = prefix < keyLength ? prefix : keyLength;
  if (prefix == length) {
    if (keyOut != nullptr && copied > 0) std::memcpy(keyOut, pattern, static_cast<size_t>(copied));
    return WILDCARD_EXACT_KEY;
  }
  if (keyOut != nullptr) {
    std::memset(keyOut, 0xFF, static_cast<size_t>(keyLength));
    if (copied > 0) std::memcpy(keyOut, pattern, static_cast<size_t>(copied));
  }
  return WILDCARD_PREFIX;
}

int MatchTopDir(const char* directory, int directoryLength, const char* fileName, int fileNameLength,
                const char* pattern, int patternLength) {
  if (pattern == nullptr || patternLength <= 0) return 0;
  const char separator = SeparatorOf(pattern, patternLength);
  return MatchPathPattern(directory, directoryLength, fileName, fileNameLength, pattern, patternLength, separator,
                          false);
}

int MatchPath(const char* directory, int directoryLength, const char* fileName, int fileNameLength,
              const char* pattern, int patternLength, char separator) {
  return MatchPathPattern(directory, directoryLength, fileName, fileNameLength, pattern, patternLength, separator,
                          true);
}

namespace wildcard {
int64_t LastMatchSteps() { return t_lastSteps; }
}  // namespace wildcard
