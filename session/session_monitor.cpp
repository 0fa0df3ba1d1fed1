// The session monitor, the cancel entries and pre-emption. Every way of
// ending a session from outside its own thread works the same way: under the
// session manager's mutex it sets the termination reason, cancels what the
// session waits for and aborts the connection, so that the session's own
// thread returns from its send or receive and ends the session with the end
// message of its reason.
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/sm_services_int.h"
#include "bitfile/bf.h"
#include "contract/adm.h"
#include "inventory/im.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "session/session_monitor_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "table/tb.h"

namespace {

std::atomic<SmCancelSessionPtrHook> gCancelHook{nullptr};
std::atomic<int> gStopMonitor{0};
std::atomic<int> gMonitorRunning{0};

// How often the monitor looks at the table while connections have not
// signed on.
constexpr int64_t kSignOnScanMs = 1000;

const char* const kSystemAdmin = "SYSTEM";
const char* const kConsoleAdmin = "SERVER_CONSOLE";

bool IsWaitState(int32_t state) {
  return state == SESS_STATE_IDLE_WAIT || state == SESS_STATE_SEND_WAIT || state == SESS_STATE_RECV_WAIT;
}

// Administrative clients, servers acting as nodes, library servers and
// imports are never timed out by the monitor.
bool MonitorSkips(uint8_t type) {
  return type == SM_SESS_ADMIN || type == SM_SESS_SERVER_AS_NODE || type == SM_SESS_LIBRARY_SERVER ||
         type == SM_SESS_IMPORT;
}

bool NotCancellable(uint8_t type) { return type == SM_SESS_ADMIN || type == SM_SESS_IMPORT; }

// An administrative session running an SQL statement: CANCEL SESSION ends
// it, so that a runaway query can be stopped. Monitor mutex held.
bool RunsStatement(const SessionDescriptor* s) {
  return s->sessType == SM_SESS_ADMIN && s->sqlHandle != nullptr && admSQLRunning(s->sqlHandle) != 0;
}

void Msg490(OutputStream* stream, const SessionDescriptor* s) {
  if (stream != nullptr)
    outTextMsgf(stream, 490, static_cast<int>(s->sessNum), s->nodeName, s->platform);
  else
    outMsgf(490, static_cast<int>(s->sessNum), s->nodeName, s->platform);
}

void Msg(OutputStream* stream, int number, const char* a, const char* b = nullptr) {
  if (stream != nullptr) {
    if (b != nullptr) outTextMsgf(stream, number, a, b); else outTextMsgf(stream, number, a);
  } else {
    if (b != nullptr) outMsgf(number, a, b); else outMsgf(number, a);
  }
}

void SetReason(SessionDescriptor* s, int reason) {
  if (s->termReason == SESS_TERM_NONE) s->termReason = reason;
}

void CancelAdminOutput(SessionDescriptor* s) {
  if (s->clientKind != SM_CLIENT_ADMIN) return;
  if (s->outStream != nullptr) outCancelStream(s->outStream);
  if (s->sqlHandle != nullptr) admSQLCancel(s->sqlHandle);
}

// How the node's last session is marked as cancelled.
enum NodeMark { MARK_IN_TXN, MARK_OWN_TXN };

// The common steps of the cancel entries, under the mutex (released around
// the node mark and the abort). 0, or -1 when a transaction of its own for
// the node mark could not be begun (the connection is aborted anyway).
int CancelOne(SmAnchor* smv, SessionDescriptor* s, OutputStream* stream, const char* admin, NodeMark mark,
              tmTxnDesc* txn, int reason = SESS_TERM_CANCELLED, bool issue490 = true) {
  if (issue490) Msg490(stream, s);
  SetReason(s, reason);
  if ((s->mediaWaitInput || s->mediaWaitOutput) && s->bfSession != nullptr) bfCancelMediaWaits(s->bfSession, admin);
  if (s->restoreActive) imCancelRestore(s->restoreCtl);
  CancelAdminOutput(s);
  int rc = 0;
  if (s->clientKind == SM_CLIENT_NODE && s->sessType != 1 && reason == SESS_TERM_CANCELLED) {
    char node[SM_NODE_NAME_SIZE];
    std::memcpy(node, s->nodeName, sizeof(node));
    pkReleaseMutex(&smv->mutex);
    if (mark == MARK_IN_TXN) {
      admSetNodeSessCanceled(txn, node, "");
    } else {
      tmTxnDesc* own = nullptr;
      if (tmBegin(&own) == 0 && own != nullptr) {
        admSetNodeSessCanceled(own, node, "");
        tmEnd(own);
      } else {
        rc = -1;
      }
    }
    pkAcquireMutex(&smv->mutex);
  }
  AbortCommSess(s);
  return rc;
}

// Finds the next session (from slot 0) that matches and was not handled yet.
// The table may change whenever the mutex is released, so each search starts
// again from the front and skips the sessions already handled.
template <typename Match>
SessionDescriptor* NextUnhandled(SmAnchor* smv, std::vector<uint32_t>& handled, Match match) {
  for (int i = 0; i < smv->sessCount; ++i) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || !match(s)) continue;
    bool seen = false;
    for (uint32_t n : handled) seen = seen || n == s->sessNum;
    if (seen) continue;
    handled.push_back(s->sessNum);
    return s;
  }
  return nullptr;
}

int64_t ElapsedSeconds(const PkTime& since) {
  PkTime now;
  pkGetTime(&now);
  return static_cast<int64_t>(pkSubTime(&now, &since)) / 1000;
}

// One pass over the table under the mutex: true when a session was ended
// (the mutex was released meanwhile, so the caller scans again).
bool ScanOnce(SmAnchor* smv, const ServerOptions* o) {
  int64_t idleLimit = static_cast<int64_t>(o->idleTimeout) * 60;
  for (int i = 0; i < smv->sessCount; ++i) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || s->termReason != SESS_TERM_NONE) continue;
    // A connection that has not signed on within the bound is closed, of
    // whatever type its SignOn named.
    // One that has sent nothing at all is closed sooner.
    int silentBound = o->commTimeout < SM_SILENT_SIGNON_SECONDS ? o->commTimeout : SM_SILENT_SIGNON_SECONDS;
    bool silent = s->bytesReceived.hi == 0 && s->bytesReceived.lo == 0;
    if (s->signOnPending != 0 && ElapsedSeconds(s->sessStart) >= (silent ? silentBound : o->commTimeout)) {
      int bound = silent ? silentBound : o->commTimeout;
      TRACE(TR_SESSION, "Closing session %d: no sign-on within %d seconds.\n", static_cast<int>(s->sessNum), bound);
      s->termReason = SESS_TERM_COMM_TIMEOUT;
      s->signOnTimedOut = 1;
      s->signOnBoundSeconds = bound;
      AbortCommSess(s);
      return true;
    }
    if (MonitorSkips(s->sessType)) continue;
    if (std::strncmp(s->commMethod, "HTTP", 4) == 0) {
      if (ElapsedSeconds(s->sessStart) >= idleLimit) {
        s->termReason = SESS_TERM_IDLE_TIMEOUT;
        Msg490(nullptr, s);
        AbortCommSess(s);
        return true;
      }
      continue;
    }
    if (!IsWaitState(s->state)) continue;
    int64_t limit = s->state == SESS_STATE_IDLE_WAIT ? idleLimit : static_cast<int64_t>(o->commTimeout);
    int64_t waited = (pkMonotonicMs() - s->waitStart) / 1000;
    if (waited >= limit) {
      TRACE(TR_SESSION, "Cancelling session %d due to timeout.\n", static_cast<int>(s->sessNum));
      s->termReason = s->state == SESS_STATE_IDLE_WAIT ? SESS_TERM_IDLE_TIMEOUT : SESS_TERM_COMM_TIMEOUT;
      CancelAdminOutput(s);
      AbortCommSess(s);
      return true;
    }
    if (o->throughputDataThreshold > 0 && o->throughputTimeThreshold > 0 && s->clientKind == SM_CLIENT_NODE) {
      // A session that has moved no data yet has no throughput to judge.
      if (s->throughputStart.year == 0) continue;
      PackedDate now;
      LocalDate(&now);
      int64_t since = SecondsBetween(now, s->throughputStart);
      if (since < 0) continue;
      int64_t elapsed = since - static_cast<int64_t>(s->mediaWaitMs / 1000);
      if (elapsed <= 0 || elapsed < static_cast<int64_t>(o->throughputTimeThreshold) * 60) continue;
      uint64_t bytes = (static_cast<uint64_t>(s->bytesSent.hi) << 32 | s->bytesSent.lo) +
                       (static_cast<uint64_t>(s->bytesReceived.hi) << 32 | s->bytesReceived.lo);
      uint64_t rate = bytes / 1024 / static_cast<uint64_t>(elapsed);
      if (rate <= static_cast<uint64_t>(o->throughputDataThreshold)) {
        char rateText[24];
        std::snprintf(rateText, sizeof(rateText), "%llu", static_cast<unsigned long long>(rate));
        TRACE(TR_SESSION,
              "SmMonitorThread: Cancelling session %d due to throughput and length. Throughput %s Time %d "
              "seconds\nThroughput threshold %d Time threshold %d\n",
              static_cast<int>(s->sessNum), rateText, static_cast<int>(elapsed), o->throughputDataThreshold,
              o->throughputTimeThreshold);
        s->termReason = SESS_TERM_THROUGHPUT;
        AbortCommSess(s);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace sm {

int64_t MonitorPeriodMs(int32_t commTimeout, int32_t idleTimeout) {
  int64_t t = static_cast<int64_t>(idleTimeout) * 60;
  if (commTimeout < t) t = commTimeout;
  if (t <= 10) return 2000;
  if (t <= 30) return 5000;
  if (t <= 60) return 15000;
  if (t <= 300) return 30000;
  return 60000;
}

int StopMonitorForTest() {
  HaltMonitor(smGetAnchor());
  return 0;
}

int StartMonitor(SmAnchor* smv) {
  int number = -1;
  if (pkBeginNamedThread(SmMonitorThread, nullptr, nullptr, &number, "SmMonitorThread") != 0) return -1;
  smv->monitorThread = number;
  return 0;
}

void HaltMonitor(SmAnchor* smv) {
  if (smv == nullptr || smv->monitorThread < 0) return;
  // Set and woken under the mutex: the monitor either sees the flag before
  // it waits or is waiting when the broadcast comes.
  pkAcquireMutex(&smv->mutex);
  gStopMonitor = 1;
  pkBroadcastCondition(&smv->newSessCond);
  pkReleaseMutex(&smv->mutex);
  pkJoinThread(smv->monitorThread);
  smv->monitorThread = -1;
  gStopMonitor = 0;
}

int MonitorRunningForTest() { return gMonitorRunning.load() > 0 ? 1 : 0; }

}  // namespace sm

int SmMonitorThread(void* /*unused*/) {
  const ServerOptions* o = optServerOptions();
  SmAnchor* smv = smGetAnchor();
  if (o == nullptr || smv == nullptr || o->commTimeout == 0 || o->idleTimeout == 0) return 0;
  TRACE(TR_SESSION, "Session Monitor thread started.\n");
  gMonitorRunning++;
  pkAcquireMutex(&smv->mutex);
  while (!gStopMonitor.load()) {
    // The wait on newSessCond stands for the period's sleep, so that a new
    // session (or a test) can wake the monitor early.
    if (smv->sessCount == 0) {
      smv->monitorWaiting = 1;
      pkWaitCondition(&smv->newSessCond, &smv->mutex);
    } else {
      // Connections not signed on have bounds of seconds (the one for
      // connections that send nothing among them): they are looked at
      // every second whatever the other time-outs.
      int64_t period = sm::MonitorPeriodMs(o->commTimeout, o->idleTimeout);
      if (smv->pendingSignOns > 0 && period > kSignOnScanMs) period = kSignOnScanMs;
      pkTimedWaitCondition(&smv->newSessCond, &smv->mutex, period);
    }
    smv->monitorWaiting = 0;
    if (gStopMonitor.load()) break;
    if (o->commTimeout == 0 || o->idleTimeout == 0) continue;
    while (ScanOnce(smv, o)) {
    }
  }
  pkReleaseMutex(&smv->mutex);
  gMonitorRunning--;
  return 0;
}

int AbortCommSess(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (s == nullptr || smv == nullptr || s->comm.handle == nullptr) return 0;
  void* handle = s->comm.handle;
  CommAbortRtn abortRtn = s->comm.Abort;
  s->comm.handle = nullptr;  // nobody else calls into this connection now
  ++s->abortsInFlight;        // the session's end waits for this abort
  pkReleaseMutex(&smv->mutex);
  if (abortRtn != nullptr) abortRtn(handle);
  pkAcquireMutex(&smv->mutex);
  if (--s->abortsInFlight == 0) pkBroadcastCondition(&smv->abortDoneCond);
  return 0;
}

SmCancelSessionPtrHook smSetCancelSessionPtrHook(SmCancelSessionPtrHook hook) { return gCancelHook.exchange(hook); }

int sm::impl::smCancelSessionPtr(SessionDescriptor* s) {
  SmCancelSessionPtrHook hook = gCancelHook.load();
  if (hook != nullptr) return hook(s);
  SmAnchor* smv = smGetAnchor();
  if (s == nullptr || smv == nullptr) return 0;
  pkAcquireMutex(&smv->mutex);
  bool live = false;
  for (int i = 0; i < smv->sessCount && !live; ++i) live = smv->sessTable[i] == s;
  int32_t number = static_cast<int32_t>(s->sessNum);
  if (live) {
    Msg490(nullptr, s);
    SetReason(s, SESS_TERM_CANCELLED);
    AbortCommSess(s);
  }
  pkReleaseMutex(&smv->mutex);
  if (live) admResRemoveSess(number);
  return 0;
}

int sm::impl::smCancelSessionNum(admCmdDesc* command, int32_t number) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return 4;
  OutputStream* stream = command != nullptr ? command->outputStream : nullptr;
  const char* admin = command != nullptr ? command->adminName : kConsoleAdmin;
  tmTxnDesc* txn = command != nullptr ? command->transaction : nullptr;
  bool matched = false;
  std::vector<uint32_t> handled;
  pkAcquireMutex(&smv->mutex);
  auto match = [number](const SessionDescriptor* s) {
    return number == 0 ? s->clientKind == SM_CLIENT_NODE : s->sessNum == static_cast<uint32_t>(number);
  };
  while (SessionDescriptor* s = NextUnhandled(smv, handled, match)) {
    matched = true;
    if (NotCancellable(s->sessType) && !RunsStatement(s)) {
      if (stream != nullptr) outTextMsgf(stream, 495, static_cast<int>(s->sessNum));
      else outMsgf(495, static_cast<int>(s->sessNum));
    } else if (s->sessType == SM_SESS_DB_SERVER && s->servSess != nullptr) {
      // A session of this agent's pool to its database server.
      if (s->dbTxnInUse) {
        outDiagf(__FILE__, __LINE__, "Cannot cancel session %ld because it is  in use by a db transaction.\n",
                 static_cast<long>(s->sessNum));
      } else {
        Msg490(stream, s);
        SetReason(s, SESS_TERM_CANCELLED);
        pkReleaseMutex(&smv->mutex);
        SmTbAbortIdleSession(s);
        pkAcquireMutex(&smv->mutex);
      }
    } else {
      CancelOne(smv, s, stream, admin, MARK_IN_TXN, txn);
    }
    if (number != 0) break;
  }
  pkReleaseMutex(&smv->mutex);
  return matched ? 0 : 4;
}

int smCancelSession(admCmdDesc* command) {
  if (command == nullptr) return RC_ERROR;
  const char* name = command->tokens[0] != nullptr ? command->tokens[0] : "CANCEL SESSION";
  OutputStream* stream = command->outputStream;
  int auth = admAuthOperator(command);
  if (auth == 15) {
    Msg(stream, 2035, name, command->adminName);
    return RC_NOAUTH;
  }
  if (auth != 0) {
    Msg(stream, 2032, name);
    return RC_ERROR;
  }
  int count = 0;
  while (count < ADM_MAX_TOKENS && command->tokens[count] != nullptr) ++count;
  if (count < 3) {
    Msg(stream, 2022, name);
    return RC_SYNTAX;
  }
  if (count > 3) {
    Msg(stream, 2023, name, command->tokens[3]);
    return RC_SYNTAX;
  }
  for (int i = 0; i < count; ++i) {
    if (command->values[i] != nullptr) {
      Msg(stream, 2020, name, command->tokens[i]);
      return RC_SYNTAX;
    }
  }
  const char* word = command->tokens[2];
  char upper[16] = {0};
  std::strncpy(upper, word, sizeof(upper) - 1);
  StrUpper(upper);
  int32_t number = 0;
  if (std::strlen(word) >= sizeof(upper) || !Abbrev(upper, "ALL", 2)) {
    // A decimal number above 0 that fits the session number.
    bool digits = word[0] != '\0';
    for (const char* p = word; *p != '\0' && digits; ++p) digits = std::isdigit(static_cast<unsigned char>(*p));
    long long value = digits && std::strlen(word) <= 10 ? std::atoll(word) : 0;
    if (value <= 0 || value > 0x7FFFFFFFLL) {
      Msg(stream, 2020, name, word);
      return RC_SYNTAX;
    }
    number = static_cast<int32_t>(value);
  }
  if (smCancelSessionNum(command, number) != 0) {
    if (stream != nullptr) outTextMsgf(stream, 491); else outMsgf(491);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

int sm::impl::smCancelRestoreSess(tmTxnDesc* transaction, int32_t number) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return 4;
  bool matched = false;
  std::vector<uint32_t> handled;
  pkAcquireMutex(&smv->mutex);
  auto match = [number](const SessionDescriptor* s) {
    return s->sessNum == static_cast<uint32_t>(number) && s->restoreActive;
  };
  while (SessionDescriptor* s = NextUnhandled(smv, handled, match)) {
    matched = true;
    char node[SM_NODE_NAME_SIZE];
    std::memcpy(node, s->nodeName, sizeof(node));
    CancelOne(smv, s, nullptr, node, MARK_IN_TXN, transaction);
  }
  pkReleaseMutex(&smv->mutex);
  return matched ? 0 : 4;
}

int smKillSessionNumber(int32_t number, OutputStream* stream, int quiet) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return 21;
  int rc = 21;
  std::vector<uint32_t> handled;
  pkAcquireMutex(&smv->mutex);
  auto match = [number](const SessionDescriptor* s) { return s->sessNum == static_cast<uint32_t>(number); };
  while (SessionDescriptor* s = NextUnhandled(smv, handled, match)) {
    if (NotCancellable(s->sessType)) {
      if (stream != nullptr) outTextMsgf(stream, 495, static_cast<int>(s->sessNum));
      else outMsgf(495, static_cast<int>(s->sessNum));
      rc = 21;
      continue;
    }
    if (!quiet) Msg490(stream, s);
    rc = 20;
    if (s->termReason == SESS_TERM_NONE) {
      rc = CancelOne(smv, s, stream, kSystemAdmin, MARK_OWN_TXN, nullptr, SESS_TERM_CANCELLED, false) == 0 ? 0 : 21;
    }
  }
  pkReleaseMutex(&smv->mutex);
  return rc;
}

int sm::impl::smPreemptSession(void* bitfileSession, const char* preemptor) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) {
    outMsgf(491);
    return 11;
  }
  pkAcquireMutex(&smv->mutex);
  SessionDescriptor* found = nullptr;
  for (int i = 0; i < smv->sessCount && bitfileSession != nullptr && found == nullptr; ++i) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s != nullptr && s->bfSession == bitfileSession) found = s;
  }
  if (found == nullptr) {
    pkReleaseMutex(&smv->mutex);
    outMsgf(491);
    return 11;
  }
  SessionDescriptor* s = found;
  if (s->termReason != SESS_TERM_PREEMPTED && s->termReason != SESS_TERM_CANCELLED && s->state != SESS_STATE_ENDING) {
    if (preemptor != nullptr)
      outMsgf(494, preemptor, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    else
      outMsgf(492, static_cast<int>(s->sessNum), s->nodeName, s->platform);
    Msg490(nullptr, s);
    s->termReason = SESS_TERM_PREEMPTED;
    if (s->bfSession != nullptr) bfCancelMediaWaits(s->bfSession, kSystemAdmin);
    AbortCommSess(s);
  }
  pkReleaseMutex(&smv->mutex);
  return 0;
}
