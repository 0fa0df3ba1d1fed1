// CREATE SQLTABLE and DROP SQLTABLE: mapping a server table into the SQL
// catalogue and dropping a table from it. Both need system authority.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "command/adm_int.h"
#include "command/adm_sql.h"
#include "kernel/out.h"

namespace {

constexpr int kMsgMissingParm = 2022;
constexpr int kMsgExtraParm = 2023;
constexpr int kMsgNotAvailable = 2037;

// Tables that hold passwords or keys are never mapped.
const char* const kRefused[] = {"Nodes", "Administrators", "Administrative.Attributes", "ADM.SSL.Keyring",
                                "Server.Connect", "Server.Connect.Info"};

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
    if (strcasecmp(command->tokens[2], refused) == 0) {
      outPrintf(command->outputStream, "Table %s holds passwords or keys and is not mapped to SQL.\n",
                command->tokens[2]);
      return RC_NOAUTH;
    }
  }
  // Mapping a server table needs the generic table iterator, which this
  // server does not have.
  outTextf(command->outputStream, kMsgNotAvailable, command->commandName);
  return RC_NOTAVAILABLE;
}

int AdmDropTable(admCmdDesc* command) {
  if (int rc = Counts(command, 3, "SYNTAX: DROP SQLTABLE <sqltablename>."); rc != RC_OK) return rc;
  if (int rc = adm::AuthorityResult(command, admAuthSystem(command)); rc != RC_OK) return rc;
  char name[64];
  std::snprintf(name, sizeof(name), "%s", command->tokens[2]);
  for (char* p = name; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  SqlDatabase* db = admSQLGetDbPointer();
  int rc = db != nullptr ? sqlDatabase_DropBaseTable(db, "ORVA", name) : -343;
  if (rc != 0) {
    outPrintf(command->outputStream, "Error %d encountered in dropping SQL table %s.\n", rc, name);
    return RC_ERROR;
  }
  outPrintf(command->outputStream, "SQL table %s dropped.\n", name);
  return RC_OK;
}
