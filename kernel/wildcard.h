// Wildcard matching of names against encoded patterns: in an encoded pattern
// the byte 0x18 matches any run of bytes (also none) and 0x19 exactly one
// byte; every other byte matches itself, case-sensitively. Also the literal
// prefix of a pattern as a search key, and directory/file pairs against path
// patterns. Implemented in kernel/wildcard.cpp; see kernel/README.md.
//
// Names and patterns that carry Unicode text end with the 8-byte Unicode tag
// (kernel/ps.h): the tag is not matched as text, it only says that both sides
// must be Unicode. Every function here is reentrant.
#pragma once

#include <cstdint>

constexpr char WILDCARD_MATCH_ANY = 0x18;
constexpr char WILDCARD_MATCH_ONE = 0x19;

// Limits of the path pattern functions: a longer pattern, or a last
// component split off it that is longer, matches nothing.
constexpr int WILDCARD_PATH_MAX = 1023;
constexpr int WILDCARD_COMPONENT_MAX = 511;

// 1 when the name (nameLength bytes) matches the encoded pattern
// (patternLength bytes), else 0. The time taken grows with the product of
// the two lengths at most, whatever the pattern (no exponential search).
int Match(const char* name, int nameLength, const char* pattern, int patternLength);

// Encodes the text form in place: "*" becomes 0x18 and "?" 0x19. A text that
// ends with the Unicode tag is refused (internal diagnostic) and left as it
// is: 0 encoded, 1 refused.
int EncodePattern(char* text, int length);

// The number of literal bytes before the first wildcard; the whole length
// when there is none; -1 when the pattern begins with a wildcard; 0 for an
// empty pattern.
int MaxPrefix(const char* pattern, int length);

// Results of TestPrefix.
enum WildcardPrefixKind {
  WILDCARD_NO_PREFIX = 0,   // no literal prefix: *prefixOut is 0, keyOut untouched
  WILDCARD_PREFIX = 1,      // keyOut: keyLength bytes of 0xFF with the prefix over its start
  WILDCARD_EXACT_KEY = 2,   // no wildcard: keyOut starts with the pattern itself
};
// Turns a pattern into a search key of a table scan. keyOut holds keyLength
// bytes; *prefixOut is the number of literal bytes (the pattern's length for
// an exact key). Bytes past keyLength are never written: a longer prefix or
// exact key is cut there.
int TestPrefix(const char* pattern, int length, int keyLength, int* prefixOut, char* keyOut);

// 1 when (directory, fileName) is the directory that directly holds the last
// component of the path pattern (separator "/" when the pattern has one,
// else "\").
int MatchTopDir(const char* directory, int directoryLength, const char* fileName, int fileNameLength,
                const char* pattern, int patternLength);

// 1 when (directory, fileName) is any directory on the path of the pattern
// (the way a restore selects the directories leading to the files it
// restores), with the caller's separator.
int MatchPath(const char* directory, int directoryLength, const char* fileName, int fileNameLength,
              const char* pattern, int patternLength, char separator);

// 1 for the 9-byte pattern of one match-any byte followed by the Unicode tag.
int isUnicodeMatchAnyPattern(const char* pattern, int length);

namespace wildcard {
// Tests: the comparison steps of the calling thread's last Match.
int64_t LastMatchSteps();
}  // namespace wildcard
