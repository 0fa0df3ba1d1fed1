// The volume name tests of recovery media that the media commands use:
// whether a volume pattern names one volume, and whether a text is blank.
#include "kernel/wildcard.h"
#include "recovery/rvx.h"

int ormChkFullNameSpec(const char* pattern, int* full) {
  int wildcard = 0;
  for (const char* p = pattern; p != nullptr && *p != '\0'; ++p)
    if (*p == '*' || *p == '?' || *p == WILDCARD_MATCH_ANY || *p == WILDCARD_MATCH_ONE) wildcard = 1;
  if (full != nullptr) *full = wildcard == 0 ? 1 : 0;
  return 0;
}

int ormIsAllBlanks(const char* text) {
  for (const char* p = text; p != nullptr && *p != '\0'; ++p)
    if (*p != ' ') return 0;
  return 1;
}
