// The scheduler client's session loop (session type 5): the client asks the
// central scheduler for its next scheduled operation (CSQryPending), starts
// it (CSStartOp, which runs the node session loop on the same session for
// the operation's data) and reports its result (CSResults). The outbound
// prompt and the session-table look-ups that the scheduler's threads call
// are in session/sched_sessions.cpp. See node/README.md ("Scheduler
// session").
#include <cstring>
#include <string>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/nd.h"
#include "schedule/cs.h"
#include "contract/sm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

using node::AbortSession;

// The fixed fields end with the 4-byte mode at 45, so the texts start at 49 and the offsets in the
// pairs count from there.
constexpr uint32_t kPendRespFixed = 49;
// Bounds the whole answer, which leaves 1167 - 49 = 1118 bytes for the node name and the three
// schedule texts together.
constexpr uint32_t kPendRespMax = 1167;
constexpr int kNodeMax = 64;
constexpr int kScheduleMax = 30;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

bool Send(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

// The answer byte is 1 when the request was carried out and 2 when StartOp turns an operation
// down.
bool SendConfirmResp(SessionDescriptor* s, int answer) {
  unsigned char verb[5] = {0, 5, VERB_ConfirmResp, SM_VERB_MAGIC, static_cast<unsigned char>(answer)};
  return Send(s, verb);
}

// A text of a received short verb (the pair at `pairAt`, the variable area
// at `area`), cut to `max` characters. False when the pair or the text lies
// outside the verb.
bool Text(const unsigned char* verb, uint32_t pairAt, uint32_t area, size_t max, std::string* out) {
  out->clear();
  uint32_t length = SmGetVerbLength(verb);
  // The pair itself has to lie inside the verb before its two numbers may be read.
  if (pairAt + 4 > length) return false;
  uint32_t offset = GetTwo(verb + pairAt), size = GetTwo(verb + pairAt + 2);
  // An empty text is accepted whatever its offset says, since nothing is read from there.
  if (size == 0) return true;
  // Offset and size come from two bytes each, so this sum cannot overflow 32 bits.
  if (area + offset + size > length) return false;
  out->assign(reinterpret_cast<const char*>(verb + area + offset), size < max ? size : max);
  return true;
}

// Changes the letters a to z only and does not depend on the locale.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The node name of a scheduler verb, upper-cased and compared with the
// session's: 0, or 1 after `mismatchMsg` (the verb too short also counts as
// a mismatch, with the name it could read).
int CheckNode(SessionDescriptor* s, const unsigned char* verb, uint32_t area, int mismatchMsg, std::string* name) {
  bool ok = Text(verb, 4, area, kNodeMax, name);
  *name = Upper(*name);
  // The session's name is compared as it stands, so it has to be in upper case to match. An
  // unreadable name arrives here as an empty string.
  if (!ok || *name != s->nodeName) {
    outMsgf(mismatchMsg, s->nodeName, name->c_str());
    return 1;
  }
  return 0;
}

// Needs a `size` of at least 1, because `size - 1` would wrap at 0. Longer text is cut so that the
// terminator fits.
void CopyName(char* out, size_t size, const std::string& text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Reads the schedule name and scheduled start of CSStartOp and CSResults
// into `report`: false when the verb is too short for them.
bool ReadReport(SessionDescriptor* s, const unsigned char* verb, uint32_t area, ScheduleReport* report,
                std::string* schedule) {
  // Both callers pass an area of 19 or more, so this test also covers the 7-byte date at 12 to 18.
  if (SmGetVerbLength(verb) < area || !Text(verb, 8, area, kScheduleMax, schedule)) return false;
  *schedule = Upper(*schedule);
  // Clears the whole report, so callers have to set `completed` and `result` after this call, not
  // before.
  std::memset(report, 0, sizeof *report);
  // The node id comes from the session, not from anything the client sent in the verb.
  report->nodeId = s->nodeId;
  CopyName(report->scheduleName, sizeof report->scheduleName, *schedule);
  SmConvertFromNetDate(verb + 12, &report->scheduledStart);
  return true;
}

}  // namespace

namespace node {

// Returns 1 without an answer when the node name does not match, and -1 when the answer could not
// be sent. Otherwise it answers even if the query failed or found nothing, with the schedule
// fields left zero.
int DoQryPending(SessionDescriptor* s, unsigned char* verb) {
  std::string name;
  if (CheckNode(s, verb, 20, 2712, &name) != 0) return 1;
  uint32_t length = SmGetVerbLength(verb);
  // A verb too short for the type counts as type 0, and then no address or port is passed on.
  int32_t type = length >= 12 ? static_cast<int32_t>(GetFour(verb + 8)) : 0;
  std::string address, port;
  if (type != 0) {
    Text(verb, 12, 20, 64, &address);
    Text(verb, 16, 20, 32, &port);
    // Type 1 is refined by the session's communication method and becomes 5 or 3 for the two
    // methods named here. Other types pass unchanged.
    if (type == 1 && std::strcmp(s->commMethod, "Trevmark") == 0) type = 5;
    if (type == 1 && std::strcmp(s->commMethod, "TCPaccess") == 0) type = 3;
  }
  ScheduleRecord* record = nullptr;
  int16_t retries = 0, retryPeriod = 0, queryPeriod = 0;
  int32_t mode = 0;
  int rc = csQueryPending(s, name.c_str(), type, type != 0 ? address.c_str() : nullptr,
                          type != 0 ? port.c_str() : nullptr, &record, &retries, &retryPeriod, &queryPeriod, &mode);

  unsigned char answer[kPendRespMax] = {};
  answer[2] = VERB_CSQryPendResp;
  answer[3] = SM_VERB_MAGIC;
  uint32_t at = kPendRespFixed;
  SetTwo(answer + 4, 0);
  SetTwo(answer + 6, static_cast<uint32_t>(name.size()));
  std::memcpy(answer + at, name.data(), name.size());
  at += static_cast<uint32_t>(name.size());
  if (rc == 0 && record != nullptr) {
    // The schedule's second text is its objects, the third its options.
    size_t nameLen = std::strlen(record->scheduleName), objLen = std::strlen(record->objects),
           optLen = std::strlen(record->options);
    // The schedule is sent whole or not at all. An 8-byte node name leaves 1167 - 57 = 1110 bytes
    // for the three texts, and if they need more, all schedule fields stay zero.
    if (at + nameLen + objLen + optLen > kPendRespMax) {
      OUT_DIAG("SCHEDULE DATA NOT RETURNED: Schedule Response Data was too large for output Buffer \n Schedule %s.%s\n",
               s->nodeName, record->scheduleName);
    } else {
      auto put = [&](uint32_t pairAt, const char* text, size_t n) {
        SetTwo(answer + pairAt, at - kPendRespFixed);
        SetTwo(answer + pairAt + 2, static_cast<uint32_t>(n));
        std::memcpy(answer + at, text, n);
        at += static_cast<uint32_t>(n);
      };
      // The texts lie in the order name, objects, options, although the pair of the options (31)
      // comes before that of the objects (35). The pairs make the order free.
      put(8, record->scheduleName, nameLen);
      put(35, record->objects, objLen);
      put(31, record->options, optLen);
      SmConvertToNetDate(record->windowStart, answer + 12);
      SetFour(answer + 19, static_cast<uint32_t>(record->startDelay));
      SetFour(answer + 23, static_cast<uint32_t>(record->windowLength));
      SetFour(answer + 27, static_cast<uint32_t>(record->action));
      // Kept on the session only when the schedule really goes out to the client.
      CopyName(s->schedOpName, sizeof s->schedOpName, Upper(record->scheduleName));
      s->schedOpDate = record->windowStart;
    }
  }
  // Done after the last use of the record's texts, and also when the query failed but still
  // returned a record.
  if (record != nullptr) csFreeSchedRec(record);
  // The cast to 16 bits keeps a negative value from being widened with its sign into the upper
  // half.
  SetTwo(answer + 39, static_cast<uint16_t>(retries));
  SetTwo(answer + 41, static_cast<uint16_t>(retryPeriod));
  SetTwo(answer + 43, static_cast<uint16_t>(queryPeriod));
  SetFour(answer + 45, static_cast<uint32_t>(mode));
  // Written last, because `at` has its final value only after the texts have been added.
  SetTwo(answer, at);
  return Send(s, answer) ? 0 : -1;
}

// Returns 1 for a bad verb, otherwise the code of csStartOperation. StartOp takes 5 and 7 as a
// refusal and other nonzero codes as a reason to end the session.
int DoStartOp(SessionDescriptor* s, unsigned char* verb) {
  std::string name, schedule;
  if (CheckNode(s, verb, 19, 2713, &name) != 0) return 1;
  ScheduleReport report;
  if (!ReadReport(s, verb, 19, &report, &schedule)) {
    outMsgf(2713, s->nodeName, name.c_str());
    return 1;
  }
  TRACE(TR_SCHED, "Node %s starting scheduled operation %s\n", s->nodeName, schedule.c_str());
  report.completed = 0;
  report.result = -99;
  int rc = csStartOperation(&report);
  // The session gets the schedule's name and date whatever csStartOperation returned.
  CopyName(s->schedOpName, sizeof s->schedOpName, schedule);
  s->schedOpDate = report.scheduledStart;
  CopyName(s->schedName, sizeof s->schedName, schedule);
  TRACE(TR_SCHED, "Node: %s; session: %d; summary table schedule name: %s.\n", s->nodeName, Num(s), s->schedName);
  return rc;
}

int DoReportResults(SessionDescriptor* s, unsigned char* verb) {
  std::string name, schedule;
  if (CheckNode(s, verb, 25, 2714, &name) != 0) return 1;
  ScheduleReport report;
  // The 25 bytes take in the success flag at 19 and the result code at 21 to 24, which are read
  // below.
  if (SmGetVerbLength(verb) < 25 || !ReadReport(s, verb, 25, &report, &schedule)) {
    outMsgf(2714, s->nodeName, name.c_str());
    return 1;
  }
  bool success = GetTwo(verb + 19) != 0;
  int32_t code = static_cast<int32_t>(GetFour(verb + 21));
  TRACE(TR_SCHED, "Node %s Reporting %s for scheduled operation %s\n", s->nodeName, success ? "Success" : "Failure",
        schedule.c_str());
  // A name already set by DoStartOp is kept. Results that arrive without a start in this session
  // supply the name themselves.
  if (s->schedName[0] == '\0') CopyName(s->schedName, sizeof s->schedName, schedule);
  if (!success) s->schedResultCode = code;
  report.completed = success ? 1 : 0;
  report.result = code;
  return csReportResults(&report);
}

}  // namespace node

namespace {

struct SchedLoop {
  SessionDescriptor* s;
  int txnOpen;
  tmTxnDesc* txn;
  // -1 while no transaction is open, 0 after BeginTxn, then counted up by VerUpd.
  int32_t objCount;
  // The failure noted for the open transaction. Once it is nonzero, EndTxn aborts instead of
  // committing and sends it to the client.
  int reason;
  bool done;
};

// Leaves an open transaction alone. NdSchedSession aborts that one after its loop has ended.
void Abort(SchedLoop* l, int reason) {
  AbortSession(l->s, reason);
  l->done = true;
}

void BeginTxn(SchedLoop* l) {
  SessionDescriptor* s = l->s;
  if (l->txnOpen) {
    // A second BeginTxn would leave the open transaction (and its locks)
    // behind: it ends the session like any verb out of order.
    outMsgf(444, Num(s), s->nodeName, s->platform, SmVerbType(VERB_BeginTxn));
    tmAbort(l->txn);
    l->txn = nullptr;
    l->txnOpen = 0;
    SmClearSessionTxn(s);
    Abort(l, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
  if (tmBeginNamed(__FILE__, __LINE__, &l->txn) != 0) {
    OUT_DIAG("Error beginning transaction for session %d.\n", Num(s));
    l->txn = nullptr;
    Abort(l, SESS_TERM_RESOURCE_FAILURE);
    return;
  }
  SmSetSessionTxn(s);
  char tsn[TM_TSN_TEXT_SIZE] = {};
  TRACE(TR_SESSION, "Session %d has started txn %s.\n", Num(s), tmPrtTid(l->txn, tsn));
  l->objCount = 0;
  l->reason = 0;
  // Set last, so that a begin that failed above is not taken for an open transaction.
  l->txnOpen = 1;
}

// Commits or aborts and tells the client which: 1 for committed, 2 with the reason otherwise. A
// commit that fails is reported the same way as an earlier failure.
void EndTxn(SchedLoop* l) {
  SessionDescriptor* s = l->s;
  if (!l->txnOpen) {
    outMsgf(444, Num(s), s->nodeName, s->platform, SmVerbType(VERB_EndTxn));
    Abort(l, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
  if (l->reason == 0) {
    char tsn[TM_TSN_TEXT_SIZE] = {};
    // The transaction's text is taken before tmEnd because the messages below need it afterwards.
    tmPrtTid(l->txn, tsn);
    int rc = tmEnd(l->txn);
    if (rc == TM_ABORTED) {
      outMsgf(532, __FILE__, __LINE__, tsn, Num(s), s->nodeName, s->platform);
      l->reason = 1;
    } else if (rc != 0) {
      outMsgf(107, __FILE__, __LINE__, tsn);
      l->reason = 1;
    }
  } else {
    tmAbort(l->txn);
  }
  l->txn = nullptr;
  l->txnOpen = 0;
  SmClearSessionTxn(s);
  l->objCount = -1;
  unsigned char answer[6] = {0, 6, VERB_EndTxn, SM_VERB_MAGIC, static_cast<unsigned char>(l->reason == 0 ? 1 : 2),
                             static_cast<unsigned char>(l->reason)};
  Send(s, answer);
  if (l->reason == 18) outMsgf(529, Num(s), s->nodeName, s->platform);
  l->reason = 0;
}

// Lends the session and transaction to a temporary node loop, so the node session's handler can
// serve this verb. The transaction may be null here, as the verb is also accepted outside one.
void OptQry(SchedLoop* l, unsigned char* verb) {
  node::NodeLoop context;
  std::memset(&context, 0, sizeof context);
  context.s = l->s;
  context.txn = l->txn;
  context.objCount = l->objCount;
  int rc = node::NdDoOptQry(&context, verb);
  // A negative result ends the transaction and the session. Zero and positive results both go on
  // to PushEndTxn.
  if (rc < 0) {
    if (l->txn != nullptr) tmAbort(l->txn);
    l->txn = nullptr;
    l->txnOpen = 0;
    SmClearSessionTxn(l->s);
    l->reason = 1;
    Abort(l, SESS_TERM_DATA_ERROR);
    return;
  }
  if (node::PushEndTxn(l->s) != 0) Abort(l, SESS_TERM_RESOURCE_FAILURE);
}

void VerUpd(SchedLoop* l, unsigned char* verb) {
  SessionDescriptor* s = l->s;
  if (!l->txnOpen) {
    outMsgf(444, Num(s), s->nodeName, s->platform, SmVerbType(VERB_VerUpd));
    Abort(l, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
  // Counts each update before it is carried out, failed ones included. With a txnGroupMax of 2,
  // the third update ends the session.
  if (++l->objCount > s->txnGroupMax) {
    outMsgf(445, Num(s), s->nodeName, s->platform);
    Abort(l, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
  if (l->reason == 0) {
    int rc = SmSetNodePassword(s, l->txn, verb);
    // Ends the loop without calling Abort, while a positive code only marks the transaction as
    // failed.
    if (rc < 0) {
      l->done = true;
      return;
    }
    l->reason = rc;
  } else if (SmBeginRecvData(s) != 0 || SmAbsorbData(s, 2) != 0) {
    l->done = true;
  }
}

void StartOp(SchedLoop* l, unsigned char* verb) {
  SessionDescriptor* s = l->s;
  int rc = node::DoStartOp(s, verb);
  // The operation is declined, not broken: the client is told 2 and the session goes on with its
  // next verb.
  if (rc == 5 || rc == 7) {
    if (!SendConfirmResp(s, 2)) Abort(l, SESS_TERM_DATA_ERROR);
    return;
  }
  if (rc != 0) {
    Abort(l, SESS_TERM_DATA_ERROR);
    return;
  }
  if (!SendConfirmResp(s, 1)) {
    Abort(l, SESS_TERM_DATA_ERROR);
    return;
  }
  // Runs the operation's data exchange on this same session and returns when that loop ends. It
  // must end with a pushed-back verb, and the one received next has to be the results report.
  NdNodeSession(s);
  if (s->pushedVerb == 0) {
    Abort(l, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
  unsigned char* next = SmRecvVerb(s);
  if (next == nullptr || SmGetVerbCode(next) != VERB_CSResults) {
    Abort(l, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
  if (node::DoReportResults(s, next) != 0 || !SendConfirmResp(s, 1)) Abort(l, SESS_TERM_DATA_ERROR);
}

}  // namespace

void NdSchedSession(SessionDescriptor* s) {
  SchedLoop l{s, 0, nullptr, -1, 0, false};
  while (!l.done) {
    unsigned char* verb = SmRecvVerb(s);
    if (verb == nullptr) break;
    uint32_t code = SmGetVerbCode(verb);
    switch (code) {
      case VERB_Ping: {
        unsigned char answer[4] = {0, 4, VERB_Ping, SM_VERB_MAGIC};
        if (!Send(s, answer)) Abort(&l, SESS_TERM_DATA_ERROR);
        break;
      }
      case VERB_BeginTxn:
      case VERB_BeginTxnEnhanced:
        BeginTxn(&l);
        break;
      case VERB_EndTxn:
        EndTxn(&l);
        break;
      case VERB_SignOff:
      case VERB_SignOffEnhanced:
        l.done = true;
        break;
      case VERB_OptQry:
        OptQry(&l, verb);
        break;
      case VERB_CSQryPending:
        // A mismatched node name ends the session just as a failed send does, since any nonzero
        // result leads here.
        if (node::DoQryPending(s, verb) != 0) Abort(&l, SESS_TERM_DATA_ERROR);
        break;
      case VERB_CSStartOp:
        StartOp(&l, verb);
        break;
      case VERB_CSResults:
        if (node::DoReportResults(s, verb) != 0 || !SendConfirmResp(s, 1)) Abort(&l, SESS_TERM_DATA_ERROR);
        break;
      case VERB_VerUpd:
        VerUpd(&l, verb);
        break;
      default:
        Abort(&l, SESS_TERM_PROTOCOL_ERROR);
        break;
    }
  }
  // Catches a transaction left open by any way out of the loop, such as sign-off, a lost
  // connection or an abort, so that its changes are not kept.
  if (l.txnOpen && l.txn != nullptr) {
    tmAbort(l.txn);
    SmClearSessionTxn(s);
  }
}
