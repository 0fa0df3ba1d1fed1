// Stand-in for the platform command table of the sequential device layer
// until that layer is built: its ten commands are recognised (QUERY as the
// command table abbreviates it, the other words in full) and answer that
// they are not available.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "command/adm_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"

namespace {

struct PlatformRow {
  const char* verb;
  const char* object;
  int verbMinimum;
  int objectMinimum;
};

const PlatformRow kPlatformTable[] = {
    {"QUERY", "MOUNT", 1, 5},   {"QUERY", "REQUEST", 1, 7}, {"CANCEL", "REQUEST", 3, 7}, {"REPLY", nullptr, 5, 0},
    {"QUERY", "LIBRARY", 1, 7}, {"QUERY", "DRIVE", 1, 5},   {"DDTRACE", "START", 7, 5},  {"DDTRACE", "END", 7, 3},
    {"DDTRACE", "GET", 7, 3},   {"QUERY", "MEDIA", 1, 5},
};

// The row the words abbreviate, or null.
const PlatformRow* Find(const char* verb, const char* object) {
  for (const PlatformRow& row : kPlatformTable) {
    if (!Abbrev(verb, row.verb, row.verbMinimum)) continue;
    if (row.object == nullptr) return &row;
    if (object != nullptr && Abbrev(object, row.object, row.objectMinimum)) return &row;
  }
  return nullptr;
}

}  // namespace

ZOZ_NOT_BUILT int psCommand(admCmdDesc* command, int* rc, int checkOnly) {
  char object[ADM_MAX_VERB_LENGTH + 1] = "";
  if (command->tokenCount > 1 && command->tokens[1] != nullptr)
    std::snprintf(object, sizeof object, "%s", command->tokens[1]);
  for (char* p = object; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  const PlatformRow* row = Find(command->tokens[0], object);
  if (row == nullptr) return 2;
  if (row->object != nullptr)
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s %s", row->verb, row->object);
  else
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s", row->verb);
  *rc = RC_OK;
  if (!checkOnly) *rc = AdmNotAvailable(command);
  return 0;
}

ZOZ_NOT_BUILT int psResolveCommand(const char* verb, const char* object, char* name) {
  if (verb == nullptr || std::strlen(verb) > ADM_MAX_VERB_LENGTH) return -1;
  const PlatformRow* row = Find(verb, object);
  if (row == nullptr) return -1;
  if (row->object != nullptr)
    std::snprintf(name, ADM_COMMAND_NAME_SIZE, "%s %s", row->verb, row->object);
  else
    std::snprintf(name, ADM_COMMAND_NAME_SIZE, "%s", row->verb);
  return 0;
}
