// CREATE SQLTABLE and DROP SQLTABLE: mapping a server table into the SQL
// catalogue and dropping a table from it. Both need system authority.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "command/adm_int.h"
#include "command/adm_sql.h"
#include "kernel/out.h"
#include "stgadmin/stgadm.h"

namespace {

// Each handler passes the same gates in the same order: token counts, then system authority, then
// the catalogue call. Counts prints its own message and syntax line, so a handler just returns a
// non-zero code. Creation also checks a refusal list before it maps anything. The catalogue call's
// result then becomes a CommandRC code with a line of output.
constexpr int kMsgMissingParm = 2022;
constexpr int kMsgExtraParm = 2023;

// Tables that hold passwords or keys are never mapped.
const char* const kRefused[] = {"Nodes", "Administrators", "Administrative.Attributes", "ADM.SSL.Keyring",
                                "Server.Connect", "Server.Connect.Info"};

// `needed` includes the verb and the object, so CREATE SQLTABLE Tab1 TAB1 needs 4. When both tests
// pass, positionalCount and tokenCount both equal `needed`: no KEY=value token is left, and
// tokens[0] to tokens[needed - 1] can be read.
int Counts(admCmdDesc* command, int needed, const char* syntax) {
  if (command->positionalCount < needed) {
    outTextf(command->outputStream, kMsgMissingParm, command->commandName);
    outPrintf(command->outputStream, "%s\n", syntax);
    return RC_SYNTAX;
  }
  if (command->tokenCount > needed) {
    outTextf(command->outputStream, kMsgExtraParm, command->commandName, command->tokens[needed]);
    outPrintf(command->outputStream, "%s\n", syntax);
    return RC_SYNTAX;
  }
  return RC_OK;
}

}  // namespace

int AdmCreateTable(admCmdDesc* command) {
  if (int rc = Counts(command, 4, "SYNTAX: CREATE SQLTABLE <tablename> <sqltablename>."); rc != RC_OK) return rc;
  if (int rc = adm::AuthorityResult(command, admAuthSystem(command)); rc != RC_OK) return rc;
  for (const char* refused : kRefused) {
    // The comparison ignores case, so "nodes" is refused like "Nodes" before the mapping call sees
    // it.
    if (strcasecmp(command->tokens[2], refused) == 0) {
      outPrintf(command->outputStream, "Table %s holds passwords or keys and is not mapped to SQL.\n",
                command->tokens[2]);
      return RC_NOAUTH;
    }
  }
  const char* table = command->tokens[2];
  const char* sqlName = command->tokens[3];
  int rc = AdmCreateTableSQLIterator(table, sqlName);
  // These are the mapping call's own codes, not CommandRC values: 13 becomes RC_ERROR (4) here,
  // not RC_ISREFERENCED, and 27 becomes RC_SYNTAX (3).
  switch (rc) {
    case 0:
      outPrintf(command->outputStream, "SQL table %s created to map base table %s.~", sqlName, table);
      return RC_OK;
    case 13:
      outPrintf(command->outputStream,
                "Table %s could not be mapped to SQL - the database table must currently contain data to me mapped "
                "to an SQL table.~",
                table);
      return RC_ERROR;
    case 27:
      outPrintf(command->outputStream, "Table %s could not be found - spelling and case specified correctly ?~",
                table);
      return RC_SYNTAX;
    default:
      outPrintf(command->outputStream, "Error %d encountered in creating SQL table %s for table %s.~", rc, sqlName,
                table);
      return RC_ERROR;
  }
}

int AdmDropTable(admCmdDesc* command) {
  if (int rc = Counts(command, 3, "SYNTAX: DROP SQLTABLE <sqltablename>."); rc != RC_OK) return rc;
  if (int rc = adm::AuthorityResult(command, admAuthSystem(command)); rc != RC_OK) return rc;
  char name[64];
  std::snprintf(name, sizeof(name), "%s", command->tokens[2]);
  // Folds the local copy, so the token keeps its typed case. toupper needs the unsigned char cast
  // for bytes above 127, which may be negative as plain char.
  for (char* p = name; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  // Only the tables that CREATE SQLTABLE mapped can be dropped.
  int rc = AdmDropMappedTable(name);
  if (rc != 0) {
    outPrintf(command->outputStream, "Error %d encountered in dropping SQL table %s.\n", rc, name);
    return RC_ERROR;
  }
  outPrintf(command->outputStream, "SQL table %s dropped.\n", name);
  return RC_OK;
}
