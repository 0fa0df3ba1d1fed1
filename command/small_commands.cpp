// The small commands of the command processor: the explicit end of a command
// transaction, the date acceptance and check, the database engine commands,
// the test helpers EVGEN, FNUM and RESOLVE, QUERY SYSTEM and ISSUE MESSAGE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "command/adm_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

// Carries out the command processor's small commands, which write their replies to the command's
// output stream and return an RC_ code. DoCommit and DoRollback finish the transaction that
// earlier commands left in the descriptor and reset its state for the next one. The database
// commands reach the engine through a table of function pointers that admSetDbVector installs;
// this mutex guards the table, and a command works on a copy of it. AdmQuerySys goes the other way
// and feeds a fixed list of command texts back into admCommand on a second descriptor.
std::mutex gDbVectorMutex;
// All pointers are null until admSetDbVector installs a table, and until then the engine commands
// answer with message 2039.
AdmDbVector gDbVector{};

constexpr const char* kAttributes = "Administrative.Attributes";
// Length of the column array handed to the table calls. AcceptDate fills columns 0 and 3 and
// leaves the others zeroed.
constexpr int kAttributeColumns = 24;

// The commands of QUERY SYSTEM, in order.
const char* const kSystemQueries[] = {
    "Q STATUS",
    "Q OPTION",
    "Q PROCESS",
    "Q SESSION",
    "Q DB F=D",
    "Q DBVOLUME * F=D",
    "Q LOG F=D",
    "Q LOGVOLUME * F=D",
    "Q VOLUME",
    "Q STGPOOL * F=D",
    "Q DOMAIN",
    "Q MGMTCLASS",
    "Q COPYGROUP * * * STANDARD TYPE=BACKUP",
    "Q COPYGROUP * * * STANDARD TYPE=ARCHIVE",
    "Q SCHEDULE",
    "Q ASSOCIATION",
    "Q DEVCLASS * F=D",
    "select platform_name,count(*) from nodes group by platform_name",
    "select stgpool_name,devclass_name,count(*) as \"VOLUMES\" from volumes group by stgpool_name,devclass_name ",
};

// The messages EVGEN issues without a message number.
const int kEventTestMessages[] = {213, 259, 266, 271, 353, 4580, 4581, 4582, 4583};

// tokens[0] is the command itself, so a count of 1 means nothing follows it. The first surplus
// token is the one reported.
int NoExtraToken(admCmdDesc* command) {
  if (command->tokenCount > 1) return adm::ExtraArgument(command, command->tokens[1]);
  return RC_OK;
}

// The engine call of a command, or the refusal when the engine is not there.
int EngineNotAvailable(admCmdDesc* command) {
  outTextf(command->outputStream, 2039, command->commandName);
  return RC_NOTAVAILABLE;
}

constexpr const char* kTestInsert = "TEST PARAMETER";

// Issues message `number` with every insert in the type its conversion
// takes: a text "TEST PARAMETER", a number 0.
template <int Depth, typename... Args>
void IssueWithKinds(int number, const char* kinds, Args... args) {
  // Each level takes one letter from `kinds` and adds one argument of the matching C++ type,
  // because a variadic call passes int, long, double and pointers differently. For "si" the text
  // is added at depth 5 and 0 at depth 4; depth 3 meets the end of the string and issues the
  // message. Depth 0 stops the template recursion without looking at `kinds`, so the caller must
  // limit its length.
  if constexpr (Depth == 0) {
    outMsgf(number, args...);
  } else {
    switch (*kinds) {
      case '\0': outMsgf(number, args...); return;
      case 's': IssueWithKinds<Depth - 1>(number, kinds + 1, args..., kTestInsert); return;
      case 'i': IssueWithKinds<Depth - 1>(number, kinds + 1, args..., 0); return;
      case 'l': IssueWithKinds<Depth - 1>(number, kinds + 1, args..., 0L); return;
      default: IssueWithKinds<Depth - 1>(number, kinds + 1, args..., 0.0); return;
    }
  }
}

// Each level branches four ways, so a limit of 5 already creates 1 + 4 + 16 + 64 + 256 + 1024 =
// 1365 instances of IssueWithKinds. Raising it to 6 would add 4096 more.
constexpr int kMixedInsertsMax = 5;

// 0 issued; 4 the message has no text or inserts this cannot make up.
int IssueTestMessage(int number) {
  char kinds[64];
  if (outGetInsertKinds(number, kinds, static_cast<int>(sizeof kinds)) != 0) return 4;
  size_t count = std::strlen(kinds);
  // Also true for an empty string, so a message without inserts takes this path. One fixed row of
  // texts serves different insert counts and avoids the template's limit of five.
  if (std::strspn(kinds, "s") == count) {
    const char* t = kTestInsert;
    outMsgf(number, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t);
    return 0;
  }
  // A longer mixed list is refused here, since the recursion would end before its last letters
  // were used.
  if (count > kMixedInsertsMax) return 4;
  IssueWithKinds<kMixedInsertsMax>(number, kinds);
  return 0;
}

}  // namespace

// Returns the table that was in place, so that a caller can put it back later. Null installs an
// empty table, which makes the engine commands unavailable again.
AdmDbVector admSetDbVector(const AdmDbVector* vector) {
  std::lock_guard<std::mutex> lock(gDbVectorMutex);
  AdmDbVector before = gDbVector;
  gDbVector = vector != nullptr ? *vector : AdmDbVector{};
  return before;
}

// Returns a copy, so a command tests and calls the same pointer even if the table is replaced in
// between, and no engine call runs under the mutex.
AdmDbVector admGetDbVector() {
  std::lock_guard<std::mutex> lock(gDbVectorMutex);
  return gDbVector;
}

namespace adm {

// Ends the transaction and reports a failure on the command's stream. It leaves the descriptor's
// transaction pointer as it is; DoCommit clears that afterwards.
bool CommitCommandTxn(admCmdDesc* command) {
  char tid[TM_TSN_TEXT_SIZE] = "";
  // The identifier is turned into text while the transaction still exists, because the abort
  // message needs it after tmEnd.
  tmPrtTid(command->transaction, tid);
  int ended = tmEnd(command->transaction);
  if (ended == TM_OK) return true;
  if (ended == TM_ABORTED)
    outTextf(command->outputStream, 2183, tid);
  else
    outTextf(command->outputStream, 2030);
  return false;
}

void RefreshDevconfigFiles() {
  // The storage services rewrite every file of the DEVCONFIG list in a
  // transaction of their own, after the command's changes are committed.
  tmTxnDesc* transaction = nullptr;
  // Failures here go to the general message output and are not returned: the command's own commit
  // has already succeeded and its result stands.
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != TM_OK) {
    OUT_DIAG("Error beginning transaction.~");
    return;
  }
  ssRefreshDevconfigFiles(transaction);
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(transaction, tid);
  int ended = tmEnd(transaction);
  if (ended == TM_ABORTED)
    outMsgf(2183, tid);
  else if (ended != TM_OK)
    outMsgf(107, __FILE__, __LINE__, tid);
}

int DoCommit(admCmdDesc* command) {
  // A stray token is refused before the transaction is touched, so it stays open for a corrected
  // command.
  if (int rc = NoExtraToken(command); rc != RC_OK) return rc;
  // With nothing to commit the command succeeds. The flag is cleared too, in case it was set
  // without a transaction.
  if (command->txnStarted == 0 || command->transaction == nullptr) {
    command->txnStarted = 0;
    return RC_OK;
  }
  int rc = RC_OK;
  // A transaction marked for rollback cannot be committed: it is aborted, and the caller learns
  // this from message 2030 and RC_NOTXN.
  if (command->rollback != 0) {
    tmAbort(command->transaction);
    outTextf(command->outputStream, 2030);
    rc = RC_NOTXN;
  } else {
    if (!CommitCommandTxn(command)) {
      rc = RC_NOTXN;
    } else if (command->refreshDevconfig != 0) {
      // Runs after a successful commit, so the files are not rewritten for changes that were
      // undone.
      RefreshDevconfigFiles();
      command->refreshDevconfig = 0;
    }
  }
  // Reached on success and failure alike. The transaction has been ended or aborted by now, and a
  // pointer left behind would lead the next command to use it again.
  command->transaction = nullptr;
  command->txnStarted = 0;
  command->rollback = 0;
  return rc;
}

// Having no open transaction is not an error. Unlike the forced rollback in DoCommit, this one
// issues no message and returns RC_OK.
int DoRollback(admCmdDesc* command) {
  if (int rc = NoExtraToken(command); rc != RC_OK) return rc;
  if (command->txnStarted != 0 && command->transaction != nullptr) tmAbort(command->transaction);
  command->transaction = nullptr;
  command->txnStarted = 0;
  command->rollback = 0;
  return RC_OK;
}

// Records today's date as accepted, in the attributes table and in the server's variables. The
// table change belongs to the command's transaction and is not committed here.
int AcceptDate(admCmdDesc* command) {
  PackedDate now;
  LocalDate(&now);
  if (int rc = AuthorityResult(command, admAuthSystem(command)); rc != RC_OK) return rc;
  if (command->prompt != 0) {
    outPromptf(command->outputStream, 893);
    return RC_PROMPTED;
  }
  admVars* vars = admGetVars();
  if (vars == nullptr || command->transaction == nullptr) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(now, date);
  // Held across the table change and the copy in memory, so another holder of this mutex does not
  // see one without the other. Each return below has to release it.
  pkAcquireMutex(&vars->mutex);
  TableHandle* handle = nullptr;
  int rc = tbOpen(command->transaction, kAttributes, &handle);
  if (rc != TB_OK) {
    pkReleaseMutex(&vars->mutex);
    outTextf(command->outputStream, 101, __FILE__, __LINE__, rc, kAttributes);
    return RC_NOTAVAILABLE;
  }
  ColumnVector row[kAttributeColumns] = {};
  static const char kKey[] = "DATE_CHECK";
  row[0].type = TB_COL_STRING;
  row[0].pointer = const_cast<char*>(kKey);
  // The length leaves out the terminator: 10 for DATE_CHECK.
  row[0].value = static_cast<uint32_t>(std::strlen(kKey));
  char buffer[TB_ROW_BUFFER_SIZE];
  // Deleting first lets the insert below serve both the first acceptance and a repeated one.
  tbDelete(handle, row, buffer, static_cast<int>(sizeof buffer));  // not found is fine
  // The row is built afresh, so the insert does not depend on anything the delete may have left in
  // the array.
  for (int i = 1; i < kAttributeColumns; ++i) row[i] = ColumnVector{};
  row[0].pointer = const_cast<char*>(kKey);
  row[0].type = TB_COL_STRING;
  row[0].value = static_cast<uint32_t>(std::strlen(kKey));
  row[3].type = TB_COL_STRING;
  row[3].pointer = date;
  // The packed date is raw bytes in a string column, so its length comes from the constant and not
  // from a terminator.
  row[3].value = PACKED_DATE_LENGTH;
  rc = tbInsert(handle, row);
  if (rc != TB_OK) {
    pkReleaseMutex(&vars->mutex);
    outTextf(command->outputStream, 102, __FILE__, __LINE__, rc, kAttributes);
    return RC_NOTAVAILABLE;
  }
  // Set after the insert has succeeded; on a table error the earlier date stays in memory.
  vars->lastNotedDate = now;
  pkReleaseMutex(&vars->mutex);
  outTextf(command->outputStream, 894);
  return RC_OK;
}

int DoCheckDate(admCmdDesc* command) {
  // Starts as not valid, so a check that fails without setting it ends in message 110. The command
  // returns RC_OK in either case; the answer is in the output.
  int valid = 0;
  if (admCheckServerDate(&valid) != 0) OUT_DIAG("An error was encountered in checking the system date.~");
  if (valid)
    outPrintf(command->outputStream, "Date is OK~");
  else
    outTextf(command->outputStream, 110);
  return RC_OK;
}

int DoCkpt(admCmdDesc* command) {
  AdmDbVector db = admGetDbVector();
  if (db.forceCkpt == nullptr) return EngineNotAvailable(command);
  db.forceCkpt();
  return RC_OK;
}

int DoFlush(admCmdDesc* command) {
  AdmDbVector db = admGetDbVector();
  if (db.forceFlush == nullptr) return EngineNotAvailable(command);
  db.forceFlush();
  outPrintf(command->outputStream, "Buffer pool dirty pages flushed.~");
  return RC_OK;
}

int DoQuiesceTxns(admCmdDesc* command) {
  AdmDbVector db = admGetDbVector();
  if (db.quiesceUpdateTxns == nullptr) return EngineNotAvailable(command);
  outPrintf(command->outputStream, "Quiescing update transactions.~");
  // Makes up to three calls with no pause of its own. If the first two fail and the third
  // succeeds, the output shows Retry 1, Retry 2 and then the success line.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) outPrintf(command->outputStream, "Retry %d in quiescing database update txns.~", attempt);
    if (db.quiesceUpdateTxns() == 0) {
      outPrintf(command->outputStream, "Update transactions are now Quiesced.~");
      return RC_OK;
    }
  }
  outPrintf(command->outputStream, "Failed to quiesce database update txns.~");
  return RC_ERROR;
}

int DoRestartTxns(admCmdDesc* command) {
  AdmDbVector db = admGetDbVector();
  if (db.releaseUpdateTxns == nullptr) return EngineNotAvailable(command);
  db.releaseUpdateTxns();
  outPrintf(command->outputStream, "Update transactions are now Released.~");
  return RC_OK;
}

int DoEventGen(admCmdDesc* command) {
  if (command->tokenCount > 1) {
    int32_t number = 0;
    if (!ParseDecimal(command->tokens[1], &number) || IssueTestMessage(number) != 0)
      return InvalidArgument(command, command->tokens[1]);
    return RC_OK;
  }
  // Results are ignored here, so one message that cannot be issued does not hold back the rest.
  // With a number given, the same failure is an invalid argument.
  for (int number : kEventTestMessages) IssueTestMessage(number);
  OUT_DIAG("Error opening ss lvm query for VOLUMES table.~");
  return RC_OK;
}

int DoFmtNumber(admCmdDesc* command) {
  if (command->tokenCount < 4) return MissingArgument(command);
  // atoi yields 0 for text that does not start with a number, so such a token is treated as 0 and
  // not refused.
  int number = std::atoi(command->tokens[1]);
  int width = std::atoi(command->tokens[2]);
  int decimals = std::atoi(command->tokens[3]);
  if (width < 0 || width > 64 || decimals < 0 || decimals > 16) return InvalidArgument(command, command->tokens[2]);
  char buffer[128];
  // The value is passed as unsigned: -1 is formatted as 4294967295, while the line below prints it
  // as -1.
  outFmtNumber(command->outputStream, buffer, static_cast<uint32_t>(number), width, decimals);
  outPrintf(command->outputStream, "Number: %d, W=%d, D=%d -->%s<--~", number, width, decimals, buffer);
  return RC_OK;
}

int DoResolve(admCmdDesc* command) {
  if (command->positionalCount < 2) return MissingArgument(command);
  char name[ADM_COMMAND_NAME_SIZE];
  // The object is optional; a command of one word is looked up with null in its place.
  const char* object = command->positionalCount >= 3 ? command->tokens[2] : nullptr;
  if (admResolveCommand(command->tokens[1], object, name) == 0)
    outPrintf(command->outputStream, "Resolves to -->%s<--~", name);
  else
    outPrintf(command->outputStream, "Unknown command.~");
  return RC_OK;
}

int AdmQuerySys(admCmdDesc* command) {
  admCmdDesc* query = admAllocCmdDesc();
  // The session is not created when the descriptor is missing, so the failure branch has at most
  // the descriptor to release.
  void* sql = query != nullptr ? admCreateSQLSession(0) : nullptr;
  if (query == nullptr || sql == nullptr) {
    admFreeCmdDesc(query);
    outTextf(command->outputStream, 2001);
    return RC_NOMEMORY;
  }
  for (const char* text : kSystemQueries) {
    outPrintf(command->outputStream, "~~**************************************************~");
    outPrintf(command->outputStream, "*** ---> %s ~", text);
    outPrintf(command->outputStream, "**************************************************~~");
    // One descriptor serves the whole list. Zeroing it keeps flags, tokens and results of one
    // query out of the next.
    std::memset(query, 0, sizeof(admCmdDesc));
    query->commandText = text;
    query->commandLength = static_cast<int32_t>(std::strlen(text));
    // Name, language and authority come from the calling command, so the queries run as that
    // administrator and answer in the same language.
    std::snprintf(query->adminName, sizeof query->adminName, "%s", command->adminName);
    query->outputStream = command->outputStream;
    std::snprintf(query->language, sizeof query->language, "%s", command->language);
    query->sqlSession = sql;
    query->operatorAuthority = command->operatorAuthority;
    // The result is not examined, so a query that fails leaves the rest of the list to run.
    admCommand(query, 2, 1, 0, 0);
    // Has to come before the next round's memset, which would wipe the descriptor's link to a
    // transaction still open.
    admCleanupTxn(query);
  }
  admDestroySQLSession(sql);
  admFreeCmdDesc(query);
  return RC_OK;
}

int DoIssueMessage(admCmdDesc* command) {
  if (command->positionalCount < 4) return MissingArgument(command);
  if (command->tokenCount > 4) return ExtraArgument(command, command->tokens[4]);
  int number = 0;
  // One letter is enough, because the four severities begin with different letters: W selects
  // 1497.
  if (AbbrevNoCase(command->tokens[2], "INFORMATION", 1))
    number = 1496;
  else if (AbbrevNoCase(command->tokens[2], "WARNING", 1))
    number = 1497;
  else if (AbbrevNoCase(command->tokens[2], "ERROR", 1))
    number = 1498;
  else if (AbbrevNoCase(command->tokens[2], "SEVERE", 1))
    number = 1499;
  else
    return InvalidArgument(command, command->tokens[2]);
  // The administrator's text goes in as an insert and not as the format, so percent signs in it
  // are not interpreted here.
  outTextf(command->outputStream, number, command->tokens[3]);
  return RC_OK;
}

}  // namespace adm
