// Availability of the server: ENABLE and DISABLE SESSIONS, HALT and the
// halt sequence, QUERY STATUS and QUERY OPTION.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "command/adm_int.h"
#include "database/lvm.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/wildcard.h"
#include "schedule/cs.h"
#include "server/event_log.h"
#include "contract/sm.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

// Goes from 0 to 1 when admHaltServer starts a halt and back to 0 only when the quiesce gives up.
// While it is 1, a further call of admHaltServer returns -1 without stopping anything.
std::atomic<int32_t> gHalting{0};
// The timeout that admGetWebTimeOut reports as long as admGetVars gives no variables; once they
// exist, their webAuthTimeout counts instead.
std::atomic<int32_t> gWebTimeoutDefault{10};

constexpr int kQuiesceAttempts = 10;

// Common body of ENABLE and DISABLE. Authority is checked before the token count, so an
// administrator without it gets that answer even for a malformed command. Tokens 0 and 1 are the
// verb and its object, so a third token is refused as extra.
int SetAvailability(admCmdDesc* command, int enabled) {
  if (int rc = adm::AuthorityResult(command, admAuthOperator(command)); rc != RC_OK) return rc;
  if (command->tokenCount > 2) return adm::ExtraArgument(command, command->tokens[2]);
  admVars* vars = admGetVars();
  if (vars != nullptr) {
    // Written under the mutex that admServerDisabled and AdmQueryStatus hold when they read the
    // flag.
    pkAcquireMutex(&vars->mutex);
    vars->sessionsEnabled = enabled;
    pkReleaseMutex(&vars->mutex);
  }
  outTextf(command->outputStream, enabled ? 2096 : 2097);
  return RC_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

int admServerDisabled() {
  admVars* vars = admGetVars();
  // Without variables the sessions count as enabled; AdmQueryStatus makes the same assumption.
  if (vars == nullptr) return 0;
  pkAcquireMutex(&vars->mutex);
  int disabled = vars->sessionsEnabled == 0 ? 1 : 0;
  pkReleaseMutex(&vars->mutex);
  return disabled;
}

int admHalting() { return gHalting.load(); }

int16_t admGetWebTimeOut() {
  admVars* vars = admGetVars();
  if (vars == nullptr) return static_cast<int16_t>(gWebTimeoutDefault.load());
  pkAcquireMutex(&vars->mutex);
  int16_t minutes = vars->webAuthTimeout;
  pkReleaseMutex(&vars->mutex);
  return minutes;
}

int admHaltServer(const char* name, int quiesce) {
  if (gHalting.load() == 0 && !pkIsServerRole()) smReleaseDomain(0, 1);
  int32_t expected = 0;
  // The exchange decides which of several concurrent callers runs the halt: one turns 0 into 1,
  // the others find 1 and leave with -1.
  if (!gHalting.compare_exchange_strong(expected, 1)) return -1;
  // The activity log's writer ends first: a quiesce would hold its inserts.
  if (pkIsServerRole()) AdmActivityLogHalt();
  // The central scheduler's threads end before the engine they use stops
  // (and before the quiesce, which they would wait on).
  CsStatusVars scheduler{};
  // Must be read before csHalt ends the manager. The answer matters only when the quiesce fails,
  // so that the manager is started again just when it had been running.
  const bool schedulerRan = pkIsServerRole() && csGetVars(&scheduler) == 0 && scheduler.managerRunning != 0;
  if (pkIsServerRole()) csHalt(CS_HALT_WAIT_MS);
  const AdmDbVector db = admGetDbVector();
  if (quiesce) {
    if (db.quiesceUpdateTxns == nullptr || db.forceFlush == nullptr) {
      // No local database engine (the storage agent): nothing to quiesce.
      outMsgf(2039, name);
    } else {
      outMsgf(2106);
      int attempt = 0;
      // Each nonzero result counts as one attempt. With a limit of 10, nine failures print 2108
      // and try again; the tenth prints 2109, clears gHalting so that a later HALT can start over,
      // and returns before any of the stops below.
      while (db.quiesceUpdateTxns() != 0) {
        if (++attempt >= kQuiesceAttempts) {
          outMsgf(2109);
          gHalting.store(0);
          // The server goes on: so does its scheduler.
          if (schedulerRan) CsStartScheduleManager();
          return -1;
        }
        outMsgf(2108);
      }
      // Reached only after quiesceUpdateTxns returned 0, so the flush comes after the updates have
      // been quiesced.
      db.forceFlush();
      outMsgf(2107);
    }
  }
  // The storage agent has no volume manager of its own to stop.
  if (pkIsServerRole()) lvmHalt();
  ssHalt();
  psHalt();
  // The session to the event server and the idle sessions to the database
  // server sign off, so that the other side sees a clean end of each.
  smEventServerHalt();
  if (!pkIsServerRole()) smHaltTbSessPool();
  pkShutdown(0);
  return 0;
}

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

namespace adm {

int AdmEnable(admCmdDesc* command) { return SetAvailability(command, 1); }

int AdmDisable(admCmdDesc* command) { return SetAvailability(command, 0); }

int AdmHalt(admCmdDesc* command) {
  // With a transaction open, the authority tables are asked. A 15 refuses in any case; another
  // failure, such as 14 for a check that could not run, refuses only when the descriptor does not
  // already carry operator authority.
  if (command->txnStarted != 0) {
    int result = admAuthOperator(command);
    if (result == 15) return AuthorityResult(command, 15);
    if (result != 0 && command->operatorAuthority == 0) return AuthorityResult(command, 4);
  } else if (command->operatorAuthority == 0) {
    // AdmCommandLocal lets HALT through even when it could not begin a transaction. The flag in
    // the descriptor then decides alone, without the tables.
    return AuthorityResult(command, 15);
  }
  if (command->tokenCount > 2) return ExtraArgument(command, command->tokens[2]);
  int quiesce = 0;
  if (command->tokenCount == 2) {
    // One letter is enough, as in "halt q". A token with a value, such as "quiesce=yes", is
    // refused.
    if (command->values[1] != nullptr || !AbbrevNoCase(command->tokens[1], "QUIESCE", 1))
      return ExtraArgument(command, command->tokens[1]);
    quiesce = 1;
  }
  // Returns before anything is stopped. RC_PROMPTED differs from RC_OK, so AdmCommandLocal marks
  // an open transaction for rollback.
  if (command->prompt != 0) {
    outPromptf(command->outputStream, 2234);
    return RC_PROMPTED;
  }
  // Ends the transaction that was begun just for this HALT. It has to happen before admHaltServer,
  // whose quiesce would otherwise run while the command's own transaction is still open.
  adm::EndHaltTxn(command);
  admHaltServer(command->commandName, quiesce);
  return RC_OK;
}

int AdmQueryStatus(admCmdDesc* command) {
  if (command->positionalCount >= 3) return ExtraArgument(command, command->tokens[2]);
  bool gui = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    // A word without a value that stands after the first keyword has a null value and is refused
    // here too.
    if (command->values[i] == nullptr || !AbbrevNoCase(command->tokens[i], "FORMAT", 1))
      return InvalidArgument(command, command->tokens[i]);
    if (!AbbrevNoCase(command->values[i], "GUI", 1)) return InvalidArgument(command, command->values[i]);
    gui = true;
  }
  outTextf(command->outputStream, 999, "Linux/i386", KVOVERS, KVOREL, KVOLEV, KVOSUBLEV, 0, 0);

  char name[ADM_CMD_NAME_SIZE];
  char hla[ADM_CMD_NAME_SIZE];
  char lla[32 + 1];
  admGetServerName(name);
  admGetServerHla(hla);
  admGetServerLla(lla);
  char url[sizeof(admVars::serverUrl)];
  admGetServerURL(url);
  // Until SET SERVERLLADDRESS sets it, the low-level address is the TCP/IP
  // port in decimal.
  if (lla[0] == '\0' && psGetTcpPort() > 0) std::snprintf(lla, sizeof lla, "%d", psGetTcpPort());
  const ServerOptions* options = optServerOptions();
  // The row is built from a copy taken under the mutex, so its fields belong to one moment and the
  // lock is not held during output. Without variables the copy stays zero except for the sessions
  // flag.
  admVars copy{};
  admVars* vars = admGetVars();
  if (vars != nullptr) {
    pkAcquireMutex(&vars->mutex);
    copy = *vars;
    pkReleaseMutex(&vars->mutex);
  } else {
    copy.sessionsEnabled = 1;
  }
  OutputStream* s = command->outputStream;
  outBeginTable(s, gui ? 21 : 16);  // the 16 columns and the 5 machine-readable ones
  outTabColumn(s, 30, 0, 25400);  // HD_SERVER_NAME
  outTabColumn(s, 30, 0, 25401);  // HD_DBSERVER_NAME
  outTabColumn(s, 30, 0, 25402);  // HD_SERVER_HLA
  outTabColumn(s, 30, 0, 25403);  // HD_SERVER_LLA
  outTabColumn(s, 30, 0, 25404);  // HD_SERVER_URL
  outTabColumn(s, 10, 0, 25405);  // HD_CROSSDEFINE
  outTabColumn(s, 10, 0, 25406);  // HD_SERVER_PWD_SET
  outTabColumn(s, 20, 0, 25407);  // HD_RESTART_DATE
  outTabColumn(s, 10, 0, 25408);  // HD_AUTHENTICATION_STATE
  if (gui) outTabColumn(s, 1, 0, 25409);
  outTabColumn(s, 15, 0, 25410);  // HD_PWEXP_PERIOD
  if (gui) outTabColumn(s, 15, 0, 25411);
  outTabColumn(s, 15, 0, 25412);  // HD_INVPW_LIMIT
  outTabColumn(s, 15, 0, 25413);  // HD_MINPW_LEN
  outTabColumn(s, 10, 0, 25414);  // HD_REGISTRATION_STATE
  if (gui) outTabColumn(s, 1, 0, 25415);
  outTabColumn(s, 15, 0, 25416);  // HD_SUBFILE
  outTabColumn(s, 10, 0, 25417);  // HD_AVAILABILITY_STATE
  if (gui) outTabColumn(s, 1, 0, 25418);
  outTabColumn(s, 10, 0, 25419);  // HD_ACCOUNTING_STATE
  if (gui) outTabColumn(s, 1, 0, 25420);

  // The column index advances with each cell, so the cells must follow in exactly the order of the
  // columns above, including the five that depend on `gui`.
  int c = 0;
  auto text = [&](const char* value) { outTabString(s, c++, value, static_cast<int>(std::strlen(value))); };
  text(name);
  text(options != nullptr ? options->serverName : "");
  text(hla);
  text(lla);
  text(url);
  outTabText(s, c++, copy.crossDefine == 1 ? 23403 : 23404);
  outTabText(s, c++, admSrvpasswordSet() ? 23401 : 23402);
  // The year is stored as years since 1900: 124 prints as 2024. A year of 0 means no start date is
  // set; the cell is skipped but still counted, so that the later cells keep their columns.
  if (copy.startDate.year != 0)
    outTabDateTime(s, c++, copy.startDate.year + 1900, copy.startDate.mon, copy.startDate.day, copy.startDate.hour,
                   copy.startDate.min, copy.startDate.sec);
  else
    outTabSkip(s, c++);
  outTabText(s, c++, copy.authentication != 0 ? 23403 : 23404);
  if (gui) outTabInt(s, c++, copy.authentication != 0 ? 1 : 0);
  char daysWord[OUT_MAX_MESSAGE + 1] = "";
  outSprintf(s, daysWord, 23466);
  char days[64];
  // Fits in any case: at most 11 characters for the number, a blank, 40 of the word and the NUL
  // make 53 of the 64 bytes.
  std::snprintf(days, sizeof days, "%d %.40s", copy.passExpiration, daysWord);
  text(days);
  if (gui) outTabInt(s, c++, copy.passExpiration);
  outTabInt(s, c++, copy.invalidPwLimit);
  outTabInt(s, c++, copy.minPwLength);
  outTabText(s, c++, copy.registration != 0 ? 23433 : 23432);
  if (gui) outTabInt(s, c++, copy.registration != 0 ? 1 : 0);
  outTabText(s, c++, copy.subfile == 1 ? 23405 : 23402);
  outTabText(s, c++, copy.sessionsEnabled != 0 ? 23434 : 23435);
  if (gui) outTabInt(s, c++, copy.sessionsEnabled != 0 ? 1 : 0);
  outTabText(s, c++, copy.accounting != 0 ? 23403 : 23404);
  if (gui) outTabInt(s, c++, copy.accounting != 0 ? 1 : 0);
  outEndTable(s);
  return RC_OK;
}

int AdmQueryOption(admCmdDesc* command) {
  if (command->positionalCount >= 4) return ExtraArgument(command, command->tokens[3]);
  // No keyword is accepted: the first one found ends the command with an error.
  for (int i = command->firstKeyword; i < command->tokenCount; ++i)
    return InvalidArgument(command, command->tokens[i]);
  char pattern[ADM_TOKEN_BUFFER_SIZE] = "";
  const char* encoded = nullptr;
  if (command->positionalCount == 3) {
    char upper[ADM_TOKEN_BUFFER_SIZE];
    size_t i = 0;
    // Leaves room for the NUL, so a longer name is cut at the buffer size less one.
    for (const char* p = command->tokens[2]; *p != '\0' && i + 1 < sizeof upper; ++p)
      upper[i++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    upper[i] = '\0';
    std::memcpy(pattern, upper, i + 1);
    EncodePattern(pattern, static_cast<int>(i));
    encoded = pattern;
  }
  // `encoded` stays null when the command names no option, which keeps that case apart from an
  // empty pattern.
  if (QueryOption(command->outputStream, encoded) != 0) {
    outTextf(command->outputStream, 2034, command->commandName);
    return RC_SYNTAX;
  }
  return RC_OK;
}

}  // namespace adm
