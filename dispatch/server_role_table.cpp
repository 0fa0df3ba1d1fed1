// The server role's commands for libraries, drives, library volumes, paths,
// data movers and SAN disks. They are not rows of the command table that
// both roles share (the storage agent has no such commands: there they stay
// unknown), so the command processor looks them up here, in the server role
// only, when no row of that table matched (see command/README.md,
// "Server-role command rows").
#include <cctype>
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "contract/adm_server_rows.h"
#include "dispatch/dispatch.h"
#include "kernel/strutil.h"
#include "library/mms_cmd.h"
#include "san/na.h"

namespace {

const AdmCommandRow kServerRoleRows[] = {
    {"AUDIT", "LIBRARY", 3, 4, 1, mmsCmdAuditLib, 0},
    {"CHECKIN", "LIBVOLUME", 6, 4, 1, mmsCmdCheckin, 0},
    {"CHECKOUT", "LIBVOLUME", 6, 4, 1, mmsCmdCheckout, 0},
    {"CLEAN", "DRIVE", 5, 2, 1, mmsCmdCleanDrive, 0},
    {"DEFINE", "LIBRARY", 3, 4, 1, mmsCmdDefineLib, 0},
    {"DEFINE", "DRIVE", 3, 2, 1, mmsCmdDefineDrive, 0},
    {"DEFINE", "PATH", 3, 4, 1, naCmdDefinePath, 0},
    {"DEFINE", "DATAMOVER", 3, 5, 1, naCmdDefineDataMover, 0},
    {"DEFINE", "DISK", 3, 4, 1, naCmdDefineDisk, 0},
    {"DELETE", "LIBRARY", 3, 4, 1, mmsCmdDeleteLib, 0},
    {"DELETE", "DRIVE", 3, 2, 1, mmsCmdDeleteDrive, 0},
    {"DELETE", "PATH", 3, 4, 1, naCmdDeletePath, 0},
    {"DELETE", "DATAMOVER", 3, 5, 1, naCmdDeleteDataMover, 0},
    {"DELETE", "DISK", 3, 4, 1, naCmdDeleteDisk, 0},
    {"DISMOUNT", "VOLUME", 4, 1, 1, pvrCmdDismountVolume, 0},
    {"LABEL", "LIBVOLUME", 3, 4, 1, mmsCmdLabel, 0},
    {"MOVE", "MEDIA", 3, 3, 1, mmsCmdMoveMedia, 0},
    {"QUERY", "LIBVOLUME", 1, 4, 1, mmsCmdQLibVol, 0},
    {"UPDATE", "LIBRARY", 3, 4, 1, mmsCmdUpdateLib, 0},
    {"UPDATE", "DRIVE", 3, 2, 1, mmsCmdUpdateDrive, 0},
    {"UPDATE", "DATAMOVER", 3, 5, 1, naCmdUpdateDataMover, 0},
    {"UPDATE", "DISK", 3, 4, 1, naCmdUpdateDisk, 0},
    {"QUERY", "DATAMOVER", 1, 5, 1, naCmdQueryDataMover, 0},
    {"QUERY", "DISK", 1, 4, 1, naCmdQueryDisk, 0},
    {"UPDATE", "LIBVOLUME", 3, 4, 1, mmsCmdUpdateLibVol, 0},
};

}  // namespace

const AdmCommandRow* dispatch::admServerRoleRow(admCmdDesc* command) {
  if (command == nullptr || command->tokenCount < 2) return nullptr;
  // The object is compared in upper case: a verb that the shared table
  // does not know leaves it as typed.
  for (char* p = command->tokens[1]; p != nullptr && *p != '\0'; ++p)
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  for (const AdmCommandRow& row : kServerRoleRows) {
    if (!Abbrev(command->tokens[0], row.verb, static_cast<int>(row.verbMinimum))) continue;
    if (!Abbrev(command->tokens[1], row.object, static_cast<int>(row.objectMinimum))) continue;
    std::snprintf(command->commandName, ADM_COMMAND_NAME_SIZE, "%s %s", row.verb, row.object);
    command->schedulable = row.schedulable;
    return &row;
  }
  return nullptr;
}

int dispatch::admResolveServerRoleCommand(const char* verb, const char* object, char* name) {
  if (verb == nullptr || object == nullptr || name == nullptr) return -1;
  char upperVerb[ADM_MAX_VERB_LENGTH + 1];
  char upperObject[ADM_MAX_VERB_LENGTH + 1];
  if (std::strlen(verb) > ADM_MAX_VERB_LENGTH || std::strlen(object) > ADM_MAX_VERB_LENGTH) return -1;
  size_t i = 0;
  for (; verb[i] != '\0'; ++i) upperVerb[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(verb[i])));
  upperVerb[i] = '\0';
  for (i = 0; object[i] != '\0'; ++i)
    upperObject[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(object[i])));
  upperObject[i] = '\0';
  for (const AdmCommandRow& row : kServerRoleRows) {
    if (!Abbrev(upperVerb, row.verb, static_cast<int>(row.verbMinimum))) continue;
    if (!Abbrev(upperObject, row.object, static_cast<int>(row.objectMinimum))) continue;
    std::snprintf(name, ADM_COMMAND_NAME_SIZE, "%s %s", row.verb, row.object);
    return 0;
  }
  return -1;
}

const AdmCommandRow* admServerRoleRows(int* count) {
  if (count != nullptr) *count = static_cast<int>(sizeof kServerRoleRows / sizeof kServerRoleRows[0]);
  return kServerRoleRows;
}
