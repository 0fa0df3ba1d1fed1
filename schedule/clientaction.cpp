// DEFINE CLIENTACTION: one generated one-time schedule per matching policy
// domain with the matching nodes associated, and with WAIT=YES the wait for
// every node's result. See schedule/README.md ("Client actions").
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "table/tb.h"

using namespace cs;

namespace {

// How often a waiting command looks whether it must stop waiting (ms of the
// program's clock).
constexpr int kWaitCheckMs = 1000;

// The word matches when it is a leading part of `full`, in any letter case, and has at least
// `minimum` characters. With ACTION and 3, "act" matches, "ac" is too short and "ACTIONS" is too
// long. A minimum of 1 or more also keeps an empty word from matching.
bool Abbrev(const std::string& word, const char* full, size_t minimum) {
  return word.size() >= minimum && word.size() <= std::strlen(full) && strncasecmp(word.c_str(), full, word.size()) == 0;
}

// The value in `quote`s with the quote inside it doubled, so that the
// command parser reads it back as one value whatever it holds.
std::string Quoted(const std::string& value, char quote) {
  // With the double quote as `quote`, the value a"b comes out as "a""b". An empty value gives just
  // the two quotes.
  std::string out(1, quote);
  for (char c : value) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

// One client action at a time makes its schedules.
void WaitOnSignal(csVars* anchor) {
  // The mutex guards only the flag here. The flag stays set after the mutex is released, so
  // schedules can be made at length while other threads still reach the waiter list.
  pkAcquireMutex(&anchor->mutex);
  // The flag is tested again after each wake, because another command may have claimed it before
  // this thread got the mutex back.
  while (anchor->clientActionInProgress) {
    TRACE(TR_SCHEDWAIT, "Waiting on DEFINE CLIENTACT cmd to complete.\n");
    pkWaitCondition(&anchor->clientActionCondition, &anchor->mutex);
    TRACE(TR_SCHEDWAIT, "Received the signal of completion for a DEFINE CLIENTACT cmd.\n");
  }
  anchor->clientActionInProgress = 1;
  pkReleaseMutex(&anchor->mutex);
}

// Gives up the claim taken by WaitOnSignal. Each path out of csDefineAction after that claim must
// come through here exactly once, or later client actions would wait for good. Waking one waiter
// is enough, since only one can take the claim and it signals in its turn.
void SignalWaiter(csVars* anchor) {
  pkAcquireMutex(&anchor->mutex);
  anchor->clientActionInProgress = 0;
  TRACE(TR_SCHEDWAIT, "Signaling the waiter of DEFINE CLIENTACT cmd.\n");
  pkSignalCondition(&anchor->clientActionCondition);
  pkReleaseMutex(&anchor->mutex);
}

// Removes the waiters of the listed schedules.
void RemoveWaiters(csVars* anchor, const std::vector<std::string>& schedules) {
  pkAcquireMutex(&anchor->mutex);
  for (const std::string& s : schedules) {
    for (csEventElem* e = anchor->waiterList; e != nullptr;) {
      // The successor is read first because the element may leave the list on the next line.
      csEventElem* next = e->next;
      if (s == e->schedule) CsRemoveEventElem(e, &anchor->waiterList);
      e = next;
    }
  }
  pkReleaseMutex(&anchor->mutex);
}

// A generated command in the chosen transaction, its result mapped.
int ExecuteCommand(admCmdDesc* issuer, admCmdDesc* generated, const std::string& text) {
  // The descriptor only borrows the text for the length of the call. It is reused for each
  // generated command, so the pointer is cleared afterwards and never outlives the caller's
  // string.
  generated->commandText = text.c_str();
  generated->commandLength = static_cast<int32_t>(text.size());
  int rc = admCommand(generated, 0, 0, 0, 0);
  generated->commandText = nullptr;
  generated->commandLength = 0;
  // Syntax and authority failures are passed on without a further message here. An unknown command
  // is reported with its full text and becomes a syntax error, and codes not listed become
  // RC_ERROR.
  switch (rc) {
    case RC_OK: return RC_OK;
    case RC_UNKNOWN: outTextf(issuer->outputStream, 2754, text.c_str()); return RC_SYNTAX;
    case RC_SYNTAX: return RC_SYNTAX;
    case RC_NOMEMORY: outTextf(issuer->outputStream, 2026, issuer->commandName); return RC_NOMEMORY;
    case RC_NOAUTH: return RC_NOAUTH;
    case RC_NOTXN: outMsgf(2704, __FILE__, __LINE__, rc); return RC_NOTXN;
    default: outTextf(issuer->outputStream, 2032, issuer->commandName); return RC_ERROR;
  }
}

// Falls back to the node's number as text when the name can't be read, which includes a null
// `txn`, so a result line is still written.
void IssueResultMsg(admCmdDesc* command, tmTxnDesc* txn, int32_t nodeId, const char* schedule, const char* domain,
                    int32_t result) {
  char name[ADM_NODE_NAME_MAX + 1] = "?";
  if (txn == nullptr || admNodeNameForId(txn, nodeId, name) != 0) {
    OUT_DIAG("Unable to obtain node name for nodeId %d.\n", static_cast<int>(nodeId));
    std::snprintf(name, sizeof name, "%d", static_cast<int>(nodeId));
  }
  outTextf(command->outputStream, 2506, name, schedule, domain, static_cast<int>(result));
}

// True when the waiting command must give up: the server halts, the
// scheduler stops or the command's session was cancelled.
bool MustStopWaiting(admCmdDesc* command) {
  // A command without an output stream can't be cancelled this way; only a stop of the manager
  // ends its wait.
  return ManagerStopRequested() ||
         (command->outputStream != nullptr && outStreamIsCancelled(command->outputStream) != 0);
}

// Waits for the result of every waiter of the listed schedules: the largest
// result, 0 when all succeeded. A node whose waiter is released without its
// result counts as failed (4).
int CsWaitSchedResults(csVars* anchor, const std::vector<std::string>& schedules, int events, admCmdDesc* command) {
  int finalRc = 0, successes = 0, errors = 0;
  tmTxnDesc* txn = nullptr;
  // The transaction serves only to look up node names for the messages. If it can't be started the
  // wait goes on with numbers instead of names, and since nothing is written through it, it is
  // aborted at the end.
  if (tmBegin(&txn) != TM_OK) txn = nullptr;
  for (const std::string& s : schedules) {
    pkAcquireMutex(&anchor->mutex);
    for (csEventElem* e = anchor->waiterList; e != nullptr;) {
      if (s != e->schedule) {
        e = e->next;
        continue;
      }
      bool released = false;
      if (!e->reported) {
        // Set under the mutex, so ReportToWaiter knows that a signal is needed. A result that came
        // earlier has already set `reported`, and then the wait is skipped altogether.
        e->waiting = 1;
        TRACE(TR_SCHEDWAIT, "WAIT on schedule %s for nodeId %d.\n", e->schedule, static_cast<int>(e->nodeId));
        while (!e->reported) {
          if (MustStopWaiting(command)) {
            released = true;
            break;
          }
          // The wait is timed so that the stop conditions are looked at even when no result ever
          // arrives. ReportToWaiter takes the same mutex to set `reported`, so a result can't slip
          // in unseen between the test and the wait.
          pkTimedWaitCondition(&e->condition, &anchor->mutex, kWaitCheckMs);
        }
        TRACE(TR_SCHEDWAIT, "RECEIVED SIGNAL for schedule %s for nodeId %d  ResultRC=%d\n", e->schedule,
              static_cast<int>(e->nodeId), static_cast<int>(e->result));
      }
      // What the message needs is copied out before the element is removed, and the message is
      // written without the mutex so that reports for other nodes aren't held up meanwhile.
      int32_t result = released ? RC_ERROR : e->result;
      int32_t node = e->nodeId;
      std::string domain = e->domain;
      CsRemoveEventElem(e, &anchor->waiterList);
      pkReleaseMutex(&anchor->mutex);
      IssueResultMsg(command, txn, node, s.c_str(), domain.c_str(), result);
      if (result == 0) {
        ++successes;
      } else {
        ++errors;
        // The first failure is taken whatever its sign, later ones only if larger. Results 0, 4, 8
        // give 8, and a lone -1 gives -1 rather than being lost against the initial 0.
        if (errors == 1 || result > finalRc) finalRc = result;
      }
      pkAcquireMutex(&anchor->mutex);
      // The list may have changed while the mutex was free, so the scan starts again at the head.
      // It still ends, because each pass removes one element of this schedule.
      e = anchor->waiterList;
    }
    pkReleaseMutex(&anchor->mutex);
  }
  if (txn != nullptr) tmAbort(txn);
  TRACE(TR_SCHEDWAIT, "fianlResultRC=%d  successCount=%d  errorCount=%d totalSchedEvents=%d\n", finalRc, successes,
        errors, events);
  return finalRc;
}

// The parsed operands, with the defaults for those left out. The three pointers refer to the
// command's own values and are good only as long as the command is; the two strings are uppercase
// copies. Empty `domains` stands for all domains.
struct Action {
  std::string pattern = "*";
  std::string domains;
  const char* action = nullptr;
  const char* options = nullptr;
  const char* objects = nullptr;
  bool wait = false;
};

// Fills `a` from the command, or writes a message and returns RC_SYNTAX at the first bad operand.
// When a keyword is repeated, the last value wins.
int ReadAction(admCmdDesc* command, Action* a) {
  OutputStream* out = command->outputStream;
  // The node pattern is the third positional token, at index 2, so index 3 is the first one too
  // many.
  if (command->positionalCount > 3) {
    outTextf(out, 2023, command->commandName, command->tokens[3]);
    return RC_SYNTAX;
  }
  if (command->positionalCount == 3) a->pattern = Upper(command->tokens[2]);
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string word = command->tokens[i] != nullptr ? command->tokens[i] : "";
    const char* value = command->values[i];
    // Each keyword needs a value; a bare word is refused under its own name.
    if (value == nullptr) {
      outTextf(out, 2020, command->commandName, word.c_str());
      return RC_SYNTAX;
    }
    if (Abbrev(word, "DOMAIN", 2)) {
      a->domains = Upper(value);
    } else if (Abbrev(word, "ACTION", 3)) {
      a->action = value;
    } else if (Abbrev(word, "OPTIONS", 3)) {
      a->options = value;
    } else if (Abbrev(word, "OBJECTS", 3)) {
      a->objects = value;
    } else if (Abbrev(word, "WAIT", 1)) {
      std::string v = Upper(value);
      if (Abbrev(v, "YES", 1)) a->wait = true;
      else if (Abbrev(v, "NO", 1)) a->wait = false;
      else {
        outTextf(out, 2020, command->commandName, value);
        return RC_SYNTAX;
      }
    } else {
      outTextf(out, 2020, command->commandName, word.c_str());
      return RC_SYNTAX;
    }
  }
  return RC_OK;
}

// The start of the schedule just made, read in the chosen transaction.
bool ScheduleStart(tmTxnDesc* txn, const char* domain, const char* name, PackedDate* start) {
  // The row must be read through the transaction that made it, as it isn't committed yet. False
  // means the table couldn't be opened, the row wasn't found or its start column holds no date.
  // The start matters because ReportToWaiter uses it to find the waiter.
  TableHandle* schedules = nullptr;
  if (tbOpen(txn, kSchedulesTable, &schedules) != TB_OK) return false;
  ColumnVector row[kScheduleColumns] = {};
  SetScheduleKey(row, domain, name);
  char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer)) != TB_OK || !IsDate(row[4])) return false;
  *start = DateOf(row[4]);
  return true;
}

}  // namespace

namespace cs {

// Hands a result to the waiter with the same node, domain, schedule and start. If there is none,
// the result is dropped silently.
void ReportToWaiter(int32_t nodeId, const char* domain, const char* schedule, PackedDate start, int32_t result) {
  csVars* anchor = Anchor();
  if (anchor == nullptr || domain == nullptr || schedule == nullptr) return;
  pkAcquireMutex(&anchor->mutex);
  csEventElem* e = CsFindEventElem(nodeId, domain, schedule, start, anchor->waiterList);
  if (e != nullptr) {
    // The result is stored before the flag and both under the mutex, so a waiter that sees
    // `reported` also sees its result. The signal is sent only if someone is already waiting;
    // otherwise the flag alone tells the later wait.
    e->result = result;
    e->reported = 1;
    if (e->waiting) {
      TRACE(TR_SCHEDWAIT, "Signaling schedule waiter: schedName %s nodeId %d\n", schedule, static_cast<int>(nodeId));
      pkSignalCondition(&e->condition);
    }
  }
  pkReleaseMutex(&anchor->mutex);
}

}  // namespace cs

int csChkSchedWaiter(int32_t nodeId, const char* domainName, const char* scheduleName, const PackedDate* start,
                     int status) {
  csVars* anchor = Anchor();
  if (anchor == nullptr || scheduleName == nullptr || start == nullptr) return 0;
  pkAcquireMutex(&anchor->mutex);
  // A quick way out that saves a transaction when no command is waiting. The mutex is released
  // again because ReportToWaiter takes it itself; if the list changes in between, the lookup there
  // simply finds nothing.
  bool empty = anchor->waiterList == nullptr;
  pkReleaseMutex(&anchor->mutex);
  if (empty) return 0;
  char domain[PM_NAME_SIZE] = "";
  if (domainName != nullptr) {
    std::snprintf(domain, sizeof domain, "%s", domainName);
  } else {
    // Without a domain from the caller, the node's assigned domain is looked up in a short
    // transaction that only reads and is therefore aborted.
    tmTxnDesc* txn = nullptr;
    int rc = tmBegin(&txn);
    if (rc != TM_OK) {
      outMsgf(2704, __FILE__, __LINE__, rc);
      return 4;
    }
    rc = pmDomainNameForNode(txn, nodeId, domain);
    tmAbort(txn);
    if (rc != 0) {
      TRACE(TR_SCHEDWAIT, "Cannot get policy domain assigned to nodeId %d\n", static_cast<int>(nodeId));
      return rc;
    }
  }
  // A window released without the node's result (its schedule deleted, the
  // session cut off) counts as failed.
  cs::ReportToWaiter(nodeId, domain, scheduleName, *start, status != 0 ? status : RC_ERROR);
  return 0;
}

// Makes the schedules under the claim of WaitOnSignal, one per domain that has matching nodes.
// Without WAIT the work stays in the command's transaction and this returns at once; with WAIT it
// is committed here and the largest node result becomes the return code.
int csDefineAction(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  csVars* anchor = Anchor();
  if (anchor == nullptr) return AdmNotAvailable(command);
  Action a;
  if (int rc = ReadAction(command, &a); rc != RC_OK) return rc;
  TRACE(TR_SCHEDWAIT, "admin=<%s>  cmdCommand=%d\n", command->adminName, admInServerScript());
  if (a.wait && std::strcmp(command->adminName, "SERVER_CONSOLE") == 0 && !admInServerScript()) {
    outTextf(out, 2043, command->commandName);
    return RC_SYNTAX;
  }
  WaitOnSignal(anchor);
  tmTxnDesc* txn = command->transaction;
  // A waiting command needs a transaction of its own, because it must commit the schedules before
  // it waits for their results.
  if (a.wait) {
    txn = nullptr;
    if (tmBegin(&txn) != TM_OK) {
      OUT_DIAG("Error beginning a transaction.\n");
      SignalWaiter(anchor);
      return RC_NOMEMORY;
    }
  }
  std::vector<std::string> made;
  // The common way out after a failure once the claim is held. Only the command's own transaction
  // is aborted; without WAIT the caller's is left to the caller. `made` is captured by reference,
  // so the waiters of all schedules listed so far are removed.
  auto fail = [&](int rc) {
    if (a.wait) {
      tmAbort(txn);
      RemoveWaiters(anchor, made);
    }
    SignalWaiter(anchor);
    return rc;
  };

  std::string domainPatterns = a.domains.empty() ? std::string("*") : a.domains;
  // The encoder gets a writable copy, with the length given without the closing null.
  std::vector<char> patterns(domainPatterns.begin(), domainPatterns.end());
  patterns.push_back('\0');
  EncodePattern(patterns.data(), static_cast<int>(domainPatterns.size()));
  slist domains = nullptr;
  if (pmMatchDomains(txn, patterns.data(), &domains) != 0) {
    outTextf(out, 2032, command->commandName);
    return fail(RC_ERROR);
  }
  if (domains == nullptr || domains[0] == nullptr) {
    if (domains != nullptr) PK_FREE(domains);
    outTextf(out, 1504, command->commandName);
    return fail(RC_NOTFOUND);
  }

  // One option text serves all domains. With ACTION set to incremental and a duration of 3 it
  // reads: ACTION="incremental" PRIORITY=1 PERUNITS=ONETIME DURATION=3 DURUNITS=DAYS.
  std::string optionText = " ";
  if (a.action != nullptr) optionText += std::string("ACTION=") + Quoted(a.action, '"') + " ";
  if (a.options != nullptr) optionText += std::string("OPTIONS=") + Quoted(a.options, '"') + " ";
  if (a.objects != nullptr) optionText += std::string("OBJECTS=") + Quoted(a.objects, '\'') + " ";
  optionText += "PRIORITY=1 PERUNITS=ONETIME";
  pkAcquireMutex(&anchor->mutex);
  // Read once under the mutex, so all schedules of this command get the same duration even if the
  // setting changes meanwhile. Zero or less gives an indefinite window.
  int16_t days = anchor->clientActDuration;
  pkReleaseMutex(&anchor->mutex);
  if (days > 0)
    optionText += " DURATION=" + std::to_string(days) + " DURUNITS=DAYS";
  else
    optionText += " DURUNITS=INDEFINITE";

  admCmdDesc* generated = admAllocCmdDesc();
  if (generated == nullptr) {
    PK_FREE(domains);
    outTextf(out, 2026, command->commandName);
    return fail(RC_SYNTAX);
  }
  // The generated commands run under the issuer's name, write to the issuer's stream and work in
  // `txn`, marked as already started.
  generated->outputStream = out;
  std::memcpy(generated->language, command->language, sizeof generated->language);
  std::memcpy(generated->adminName, command->adminName, sizeof generated->adminName);
  generated->sqlSession = command->sqlSession;
  generated->txnStarted = 1;
  generated->transaction = txn;
  generated->descType = ADM_ORIGIN_CLIENT_ACTION;
  generated->recorded = 1;

  std::string nodePattern = a.pattern;
  std::vector<char> nodes(nodePattern.begin(), nodePattern.end());
  nodes.push_back('\0');
  EncodePattern(nodes.data(), static_cast<int>(nodePattern.size()));
  // `count` is the number of schedules finished with their associations and `events` the number of
  // waiters inserted. `any` tells whether some domain had a matching node, which decides the
  // closing message.
  int count = 0, events = 0, rc = RC_OK;
  bool any = false;
  for (int d = 0; domains[d] != nullptr && rc == RC_OK; ++d) {
    const char* domain = domains[d];
    int auth = admAuthPolicy(txn, command->adminName, domain);
    // A domain the administrator has no authority for is reported and skipped, and the others
    // still get their schedules. Any other nonzero answer ends the loop.
    if (auth == ADM_AUTH_REFUSED) {
      outTextf(out, 2035, command->commandName, command->adminName);
      continue;
    }
    if (auth != 0) {
      outTextf(out, 2032, command->commandName);
      outTextf(out, 2505, count, command->commandName);
      rc = RC_ERROR;
      break;
    }
    const char* one[2] = {domain, nullptr};
    slist names = nullptr;
    if (admMatchDomainNodes(txn, nodes.data(), one, &names) != 0) {
      outTextf(out, 2032, command->commandName);
      outTextf(out, 2505, count, command->commandName);
      rc = RC_ERROR;
      break;
    }
    if (names == nullptr || names[0] == nullptr) {
      if (names != nullptr) PK_FREE(names);
      continue;
    }
    any = true;
    char name[CS_GEN_NAME_SIZE];
    if (CsGenSchedName(name) != 0) {
      OUT_DIAG("Error occurred generating a schedule name.~");
      outTextf(out, 2505, count, command->commandName);
      PK_FREE(names);
      rc = RC_ERROR;
      break;
    }
    rc = ExecuteCommand(command, generated, std::string("DEFINE SCHED ") + domain + " " + name + optionText);
    if (rc != RC_OK) {
      outTextf(out, 2505, count, command->commandName);
      PK_FREE(names);
      break;
    }
    PackedDate start = DATE_NONE;
    if (a.wait) {
      // Noted before the next step can fail. The list later tells which schedules to wait for, or
      // whose waiters to remove.
      made.push_back(name);
      if (!ScheduleStart(txn, domain, name, &start)) {
        outMsgf(2706, __FILE__, __LINE__, -1);
        PK_FREE(names);
        rc = RC_ERROR;
        break;
      }
    }
    // The names go in association commands short enough for the parser.
    std::vector<std::string> lists(1);
    for (int n = 0; names[n] != nullptr; ++n) {
      // The 1 is for the comma. A list of 990 characters takes a name of 9, which makes exactly
      // 1000, but a name of 10 would make 1001 and starts a new list.
      if (lists.back().size() + std::strlen(names[n]) + 1 > 1000) lists.emplace_back();
      if (!lists.back().empty()) lists.back() += ",";
      lists.back() += names[n];
      if (!a.wait) continue;
      int32_t nodeId = 0;
      if (admGetNodeIdForNodeName(txn, names[n], &nodeId) != 0) {
        OUT_DIAG("Error obtain id for node name %s for schedule name %s.\n", names[n], name);
        continue;
      }
      // The waiter is put in the list before the transaction is committed, so a result can't
      // arrive ahead of it.
      csEventElem* e = CsCreateEventElem(nodeId, domain, name, start, 1);
      if (e == nullptr) {
        outTextf(out, 2026, command->commandName);
        rc = RC_NOMEMORY;
        // Leaves only the loop over the names; the names are freed below and the test of `rc` then
        // ends the loop over the domains.
        break;
      }
      pkAcquireMutex(&anchor->mutex);
      CsInsertEventElem(e, &anchor->waiterList);
      pkReleaseMutex(&anchor->mutex);
      ++events;
    }
    PK_FREE(names);
    if (rc != RC_OK) break;
    // Each list becomes its own association command for the same schedule. The lists hold copies,
    // so the names could be freed before this.
    for (const std::string& list : lists) {
      rc = ExecuteCommand(command, generated, std::string("DEFINE ASSOC ") + domain + " " + name + " " + list);
      if (rc != RC_OK) break;
    }
    if (rc != RC_OK) {
      // The schedule goes with the transaction, which is aborted.
      outTextf(out, 2505, count, command->commandName);
      break;
    }
    ++count;
  }
  PK_FREE(domains);
  // The descriptor is detached from the transaction before it is freed, since the transaction is
  // still to be ended or aborted below.
  generated->txnStarted = 0;
  generated->transaction = nullptr;
  admFreeCmdDesc(generated);
  if (rc != RC_OK) return fail(rc);
  if (any)
    outTextf(out, 2505, count, command->commandName);
  else
    outTextf(out, 2653, command->commandName, a.pattern.c_str());
  if (!a.wait) {
    SignalWaiter(anchor);
    return RC_OK;
  }
  if (events == 0) {
    SignalWaiter(anchor);
    tmAbort(txn);
    return RC_OK;
  }
  // The commit makes the schedules visible to others, so it must come before the wait. If it fails
  // no results will come, and the waiters are taken out again.
  if (int end = tmEnd(txn); end != 0) {
    OUT_DIAG("End transaction failed with a rc of %d.\n", end);
    RemoveWaiters(anchor, made);
    SignalWaiter(anchor);
    return RC_ERROR;
  }
  // The claim is given up before the wait, which may last long, so other client actions can make
  // their schedules meanwhile.
  SignalWaiter(anchor);
  return CsWaitSchedResults(anchor, made, events, command);
}
