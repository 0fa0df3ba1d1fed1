// The server role's database-server session: the loop that serves the verbs
// of a storage agent signed on with session type 18, the abort of an agent
// transaction, and the handlers of the verbs that are not table operations.
// The agent is always the session's authenticated peer (its name keys its
// transaction cache). See table/README.md, "Database-server session".
#include <cstring>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/res.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"
#include "table/smbf.h"
#include "table/tb.h"
#include "table/tb_int.h"

namespace {

constexpr int KVO_BACKLEVEL_STA = 1;
constexpr int kSendFailed = 8;
constexpr int kAnswerSize = 128;
constexpr uint32_t kMaxIdsPerAnswer = (tb::TB_MAX_VERB - 37) / 8;
constexpr int kLockNotFound = 4;  // RC of a lock whose transaction is not known, or whose mode is refused

struct Current {
  uint32_t low = 0;
  uint32_t high = 0;
  // Every verb served under this use was a table operation that changed no
  // row (a read, bounds, an open): a session that ends holding such a use
  // gives it back instead of aborting the transaction.
  bool reads = false;
  bool set() const { return low != 0 || high != 0; }
};


const char* Agent(SessionDescriptor* s) { return s->nodeName; }

void SetState(SessionDescriptor* s, int state) {
  SmAnchor* smv = smGetAnchor();
  pkAcquireMutex(&smv->mutex);
  s->state = state;
  pkReleaseMutex(&smv->mutex);
}

int Length(const unsigned char* verb) { return static_cast<int>(SmGetVerbLength(verb)); }

// A TbOp whose operation changes no row.
bool ChangesNoRow(const unsigned char* verb) {
  if (Length(verb) < tb::TB_TBOP_FIXED) return false;
  unsigned op = verb[25];
  return op >= tb::TB_OP_GET_ATTR && op <= tb::TB_OP_FETCH_PREV && op != tb::TB_OP_INSERT &&
         op != tb::TB_OP_UPDATE && op != tb::TB_OP_DELETE;
}

// A name in a verb stands for the session's peer only when it is that
// peer's name: anything else is a diagnostic and the verb is ignored.
bool NameIsPeer(SessionDescriptor* s, const unsigned char* name, uint16_t length, const char* verbName) {
  if (length == 0) return true;
  size_t n = length;
  if (n > 0 && name[n - 1] == '\0') --n;
  if (n > static_cast<size_t>(tb::STA_AGENT_NAME_MAX)) {
    OUT_DIAG("%s: storage agent name of %u characters refused on session %s(%u).\n", verbName,
             static_cast<unsigned>(n), Agent(s), s->sessNum);
    return false;
  }
  if (std::strlen(Agent(s)) != n || std::memcmp(name, Agent(s), n) != 0) {
    OUT_DIAG("%s: storage agent %.*s named on session %s(%u) of another storage agent; verb ignored.\n", verbName,
             static_cast<int>(n), reinterpret_cast<const char*>(name), Agent(s), s->sessNum);
    return false;
  }
  return true;
}

void ResetInUseFailed(SessionDescriptor* s, uint32_t low, uint32_t high) {
  OUT_DIAG("Error handling reset of inuse txn for index %u %u on session %s(%d).\n", high, low, Agent(s),
           static_cast<int>(s->sessNum));
}

int SendAnswer(SessionDescriptor* s, unsigned char* answer) {
  if (SmSendVerb(s, answer) != 0) return -1;
  return SmFlushVerb(s);
}

// The answers of a TCP/IP session held between verbs (table/README.md,
// "Answers held between verbs"): an answer stays in the connection's buffer
// while the agent's next request can be read and served without a wait, so
// that the answers of requests sent back to back leave in one write. They go
// out before any read that would wait, before a verb that may wait, and at
// the loop's end.
class HeldAnswers {
 public:
  explicit HeldAnswers(SessionDescriptor* s) {
    SmAnchor* smv = smGetAnchor();
    pkAcquireMutex(&smv->mutex);
    CommMethodVector comm = s->comm;
    pkReleaseMutex(&smv->mutex);
    // The accepted connection's record lives as long as the session thread.
    if (comm.handle != nullptr && comm.InputReady != nullptr) {
      input_ = comm.InputReady;
      inputHandle_ = comm.handle;
    }
    // A connection without the holding routines holds nothing.
    if (comm.handle != nullptr && comm.HoldAnswers != nullptr && comm.HeldBytes != nullptr &&
        comm.WriteHeld != nullptr && comm.HoldAnswers(comm.handle, 1) == 0) {
      handle_ = comm.handle;
      comm_ = comm;
    }
  }
  ~HeldAnswers() { Stop(false); }
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;

  bool Any() const { return handle_ != nullptr && holding_ && comm_.HeldBytes(handle_) > 0; }
  // Whether the next verb's header is already in the connection's buffer
  // (the agent's requests that came together), so that reading it waits
  // for nothing.
  bool VerbInBuffer() const {
    return input_ != nullptr && input_(inputHandle_, SM_VERB_HEADER_LENGTH) != 0;
  }
  // Writes what is held: 0 or -1.
  int Write() { return Any() ? comm_.WriteHeld(handle_) : 0; }
  // Holding paused for a verb that sends and waits in turn, after what is
  // held was written (0 or -1); Resume takes it up again after the verb.
  int Pause() {
    int rc = Write();
    if (handle_ != nullptr && holding_) comm_.HoldAnswers(handle_, 0);
    holding_ = false;
    return rc;
  }
  void Resume() {
    if (handle_ != nullptr && !holding_) holding_ = comm_.HoldAnswers(handle_, 1) == 0;
  }
  // The end of the loop: what is held is written when the loop ends on a
  // verb (its answers went out as they were made before holding); after a
  // failed receive it stays buffered, for the session's end to judge.
  void Stop(bool write) {
    if (handle_ == nullptr) return;
    if (write) Write();
    if (holding_) comm_.HoldAnswers(handle_, 0);
    holding_ = false;
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
  CommMethodVector comm_{};  // the connection's holding routines, set with handle_
  CommInputReadyRtn input_ = nullptr;
  void* inputHandle_ = nullptr;
  bool holding_ = true;
};

// How a verb is served while answers may be held.
enum class Serving {
  kQuick,    // never waits (a lock that must wait writes what is held first): held answers stay
  kAnswer,   // may wait, then answers once at its end: what is held is written first
  kWritten,  // never waits, and its answer is written at once with what is held before it
  kUnheld,   // sends and waits in turn, or ends the loop: served with holding paused
};

Serving ServingOf(uint32_t code) {
  switch (code) {
    case VERB_TbOp:
    case VERB_TmLock:
    case VERB_TmUnLock:
    case VERB_Ping:
    case VERB_TimeQry:
    case VERB_QueryServerOption: return Serving::kQuick;
    // A begin never waits: the answers held before it go out with its own,
    // written at once (a transaction whose answer cannot be written is
    // aborted at once).
    case VERB_BeginTxn: return Serving::kWritten;
    case VERB_TmEnd:
    case VERB_TbBatchOp:
    case VERB_AssignIDRequest:
    case VERB_CancelOldSessions:
    case VERB_PmUnLoadDomain:
    case VERB_UNNAMED_POOL_INFO_QRY:
    case VERB_UNNAMED_POOL_INFO_UPD: return Serving::kAnswer;
    default: return Serving::kUnheld;
  }
}

}  // namespace

namespace tb {

bool SessionEnding(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  pkAcquireMutex(&smv->mutex);
  bool ending = s->termReason != 0;
  pkReleaseMutex(&smv->mutex);
  return ending;
}

int AbortStaTxn(SessionDescriptor* s, uint32_t low, uint32_t high, tmTxnDesc* txn) {
  if (txn == nullptr) {
    txn = SmStaCacheGetTxn(Agent(s), low, high, 0);
    if (txn == nullptr) {
      OUT_DIAG("Error getting transaction for %u %u used by storage agent session %s(%d).\n", high, low, Agent(s),
               static_cast<int>(s->sessNum));
      return 0;
    }
  }
  Tsn tsn = tmGetTsn(txn);
  int rc = admResAbortByTsn(tsn.node, tsn.high, tsn.low);
  if (rc == 0) {
    OUT_DIAG("resource waiter signalled - no other abort action needed.\n");
  } else if (rc == 27) {
    tmAbort(txn);
    if (SmStaSetTxnUse(Agent(s), low, high, 0) != 0) ResetInUseFailed(s, low, high);
    SmStaCacheDeleteTxn(Agent(s), low, high);
  } else {
    OUT_DIAG("Failure %d with resource waiter for index %u %u for session %s(%d).\n", rc, high, low, Agent(s),
             static_cast<int>(s->sessNum));
  }
  return 0;
}

}  // namespace tb

namespace {

int DoBeginTransaction(SessionDescriptor* s, unsigned char*, HeldAnswers* held) {
  tb::BeginTxnRespFields answer{};
  tmTxnDesc* txn = nullptr;
  bool recorded = false;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) == 0) {
    if (tb::SmStaCacheAddTxn(Agent(s), txn, &answer.index) == 0) recorded = true;
    else tmAbort(txn);
  }
  if (!recorded) answer = tb::BeginTxnRespFields{{}, 18};
  unsigned char verb[kAnswerSize];
  if (tb::BuildBeginTxnResp(answer, verb, sizeof verb) < 0 || SendAnswer(s, verb) != 0 || held->Write() != 0) {
    outMsgf(3605);
    // Nobody knows the index of a transaction whose answer was lost: it goes.
    if (recorded) {
      tmTxnDesc* mine = SmStaCacheGetTxn(Agent(s), answer.index.word0, answer.index.word1, 0);
      if (mine != nullptr) tb::AbortStaTxn(s, answer.index.word0, answer.index.word1, mine);
    }
    return kSendFailed;
  }
  return 0;
}

int DoEndTransaction(SessionDescriptor* s, unsigned char* verb) {
  tb::TmEndFields fields{};
  tb::EndTxnFields answer{2, 1};
  if (tb::ReadTmEnd(verb, Length(verb), &fields) != 0) return 5;
  uint32_t low = fields.index.word0, high = fields.index.word1;
  bool committed = false;
  tmTxnDesc* txn = SmStaCacheGetTxn(Agent(s), low, high, 1);
  if (txn != nullptr) {
    int mustAbort = tb::SmStaMustAbortTxn(Agent(s), low, high);
    if (fields.abort == 1 || mustAbort != 0) {
      TRACE(TR_DBNETDB, "DoEndTxn:  Aborting txn (index %u %u) with mustabort %s, inUse %s and vote %d.\n", high,
            low, mustAbort ? "TRUE" : "FALSE", "TRUE", fields.abort);
      tb::AbortStaTxn(s, low, high, txn);
      answer = {2, 0};
    } else {
      int rc = tmEnd(txn);
      answer = rc == 0 ? tb::EndTxnFields{1, 0} : tb::EndTxnFields{2, static_cast<uint8_t>(rc)};
      committed = true;
    }
  }
  unsigned char out[kAnswerSize];
  int result = 0;
  if (tb::BuildEndTxn(answer, out, sizeof out) < 0 || SendAnswer(s, out) != 0) {
    outMsgf(3605);
    result = kSendFailed;
  }
  if (committed) {
    if (SmStaSetTxnUse(Agent(s), low, high, 0) != 0) ResetInUseFailed(s, low, high);
    tb::SmStaCacheDeleteTxn(Agent(s), low, high);
  }
  return result;
}

int DoTmLock(SessionDescriptor* s, unsigned char* verb, Current* current, HeldAnswers* held) {
  tb::TmLockFields fields{};
  if (tb::ReadTmLock(verb, Length(verb), &fields) != 0) return 5;
  current->low = fields.index.word0;
  current->high = fields.index.word1;
  int32_t code = kLockNotFound;
  tmTxnDesc* txn = SmStaCacheGetTxn(Agent(s), current->low, current->high, 1);
  if (txn != nullptr && !tmIsValidLockMode(fields.mode)) {
    OUT_DIAG("Lock mode %u refused from storage agent %s(%u).\n", fields.mode, Agent(s), s->sessNum);
  } else if (txn != nullptr) {
    admResAddStaSess(1, txn, fields.sessionFlag != 0 ? static_cast<int32_t>(fields.sessionNumber) : 0);
    // With answers held, a lock that may wait is first asked without
    // waiting; one that is busy then waits only after they went out, since
    // what ends the wait may need the agent to have read them.
    bool tryFirst = fields.wait != 0 && held->Any();
    code = tmLock(txn, fields.type, fields.nameSpace, fields.key, fields.keyLength, fields.mode,
                  tryFirst ? 0 : fields.wait);
    bool written = true;
    if (tryFirst && code == TM_LOCK_BUSY) {
      written = held->Write() == 0;
      if (written)
        code = tmLock(txn, fields.type, fields.nameSpace, fields.key, fields.keyLength, fields.mode, fields.wait);
    }
    admResRemove(txn, nullptr);
    if (!written) {
      outMsgf(3605);
      return kSendFailed;
    }
  }
  unsigned char out[kAnswerSize];
  if (tb::BuildRC(code, out, sizeof out) < 0 || SendAnswer(s, out) != 0) {
    outMsgf(3605);
    return kSendFailed;
  }
  return 0;
}

int DoTmUnLock(SessionDescriptor* s, unsigned char* verb, Current* current) {
  tb::TmUnLockFields fields{};
  if (tb::ReadTmUnLock(verb, Length(verb), &fields) == 0) {
    current->low = fields.index.word0;
    current->high = fields.index.word1;
    tmTxnDesc* txn = SmStaCacheGetTxn(Agent(s), current->low, current->high, 1);
    if (txn != nullptr) tmUnlock(txn, fields.type, fields.nameSpace, fields.key, fields.keyLength);
  }
  std::vector<unsigned char> echo(verb, verb + Length(verb));
  SendAnswer(s, echo.data());
  return 0;
}

int DoPing(SessionDescriptor* s, unsigned char* verb) {
  std::vector<unsigned char> echo(verb, verb + Length(verb));
  return SendAnswer(s, echo.data()) != 0 ? 2 : 0;
}

int DoTimeQry(SessionDescriptor* s, unsigned char*) {
  tb::TimeQryRespFields fields{};
  LocalDate(&fields.local);
  GmtDate(&fields.gmt);
  unsigned char out[kAnswerSize];
  if (tb::BuildTimeQryResp(fields, out, sizeof out) < 0) return 0;
  SendAnswer(s, out);
  return 0;
}

int DoGetServerOption(SessionDescriptor* s, unsigned char* verb) {
  tb::QueryServerOptionFields fields{};
  if (tb::ReadQueryServerOption(verb, Length(verb), &fields) != 0) return 5;
  std::string name(reinterpret_cast<const char*>(fields.name), fields.nameLength);
  name = name.c_str();
  OptionValue* value = GetServerOption(name.c_str());
  tb::QueryServerOptionRespFields answer{};
  answer.name = reinterpret_cast<const unsigned char*>(name.data());
  answer.nameLength = static_cast<uint16_t>(name.size());
  if (value == nullptr) {
    answer.returnCode = tb::TB_OPTION_UNKNOWN;
  } else {
    answer.kind = static_cast<uint16_t>(value->kind);
    switch (value->kind) {
      case OPT_KIND_TEXT:
        answer.value = reinterpret_cast<const unsigned char*>(value->text != nullptr ? value->text : "");
        answer.valueLength = static_cast<uint16_t>(std::strlen(reinterpret_cast<const char*>(answer.value)));
        break;
      case OPT_KIND_INTEGER: answer.integer = value->value; break;
      case OPT_KIND_INT64:
        answer.low = static_cast<uint32_t>(value->value);
        answer.high = static_cast<uint32_t>(value->highValue);
        break;
      case OPT_KIND_FLAG: answer.yesNo = static_cast<uint8_t>(value->value); break;
      default: break;
    }
  }
  size_t size = 57 + name.size() + answer.valueLength + 8;
  std::vector<unsigned char> out(size);
  int built = tb::BuildQueryServerOptionResp(answer, out.data(), static_cast<int>(size));
  if (value != nullptr) {
    if (value->kind == OPT_KIND_TEXT && value->text != nullptr) PK_FREE(value->text);
    PK_FREE(value);
  }
  if (built < 0) return 3;
  return SendAnswer(s, out.data()) != 0 ? kSendFailed : 0;
}

int SmDoAssignIds(SessionDescriptor* s, unsigned char* verb) {
  tb::AssignIdRequestFields fields{};
  if (tb::ReadAssignIdRequest(verb, Length(verb), &fields) != 0) return 5;
  if (fields.keyType > 1) return 2;
  // One answer holds at most what fits in 1 MB.
  uint32_t wanted = fields.count < kMaxIdsPerAnswer ? fields.count : kMaxIdsPerAnswer;
  std::vector<HiLo64> ids;
  int32_t code = 0;
  for (uint32_t i = 0; i < wanted; ++i) {
    HiLo64 id{};
    if (fields.keyType == 0) {
      uint64_t objId = 0;
      code = tb::CallUpper(&TbUpperCalls::imAssignObjId, tb::TB_NO_COMPONENT, &objId);
      id.lo = static_cast<uint32_t>(objId);
      id.hi = static_cast<uint32_t>(objId >> 32);
    } else {
      uint32_t volumeId = 0;
      code = tb::CallUpper(&TbUpperCalls::ssNetAssignVolId, tb::TB_NO_COMPONENT, &volumeId);
      id.lo = volumeId;
      id.hi = 0;
    }
    if (code != 0) break;
    ids.push_back(id);
  }
  tb::AssignIdRespFields answer{};
  answer.returnCode = code;
  answer.keyType = fields.keyType;
  answer.count = static_cast<uint32_t>(ids.size());
  size_t size = 37 + 8 * ids.size() + 8;
  auto* out = static_cast<unsigned char*>(PK_ALLOC(size));
  if (out == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "AssignIDRespVerb", static_cast<int>(size));
    return 3;
  }
  int rc = tb::BuildAssignIdResp(answer, ids.data(), out, static_cast<int>(size)) < 0 ? 3
           : SendAnswer(s, out) != 0                                                ? kSendFailed
                                                                                     : 0;
  PK_FREE(out);
  return rc;
}

int DoCancelOldSess(SessionDescriptor* s, unsigned char* verb) {
  tb::CancelOldSessionsFields fields{};
  if (tb::ReadCancelOldSessions(verb, Length(verb), &fields) != 0) return 0;
  if (fields.nameLength == 0)
    TRACE(TR_DBNETDB,
          "DoCancelOldSess: verb does not contain a storage agent name provided.  Using session id instead.\n");
  if (!NameIsPeer(s, fields.name, fields.nameLength, "DoCancelOldSess")) return 0;
  PackedDate start{};
  if (SmConvertFromNetDateChecked(fields.startTime, &start, 0, 0) != 0) {
    OUT_DIAG("DoCancelOldSess: start time refused from storage agent %s(%u).\n", Agent(s), s->sessNum);
    return 0;
  }
  std::string agent = Agent(s);
  // Every transaction the cache holds for the agent now is its earlier
  // life's: the agent asks for this at its start, before it begins one. The
  // start time it sends lies two minutes early, so resetting to it would
  // keep a killed agent's last transactions, and their locks, for good.
  PackedDate now{};
  LocalDate(&now);
  tb::SmStaCacheReset(agent.c_str(), CmpDate(now, start) > 0 ? now : start);
  // Cancel the agent's older sessions by number: a session ended while the
  // mutex was released can never be touched, and one cancelled is skipped.
  SmAnchor* smv = smGetAnchor();
  std::vector<uint32_t> done;
  for (;;) {
    SessionDescriptor* victim = nullptr;
    pkAcquireMutex(&smv->mutex);
    for (int i = 0; i < smv->sessCount; ++i) {
      SessionDescriptor* o = smv->sessTable[i];
      if (o == nullptr || o == s || agent != o->nodeName || CmpDate(o->startDate, start) >= 0) continue;
      bool seen = false;
      for (uint32_t n : done) seen = seen || n == o->sessNum;
      if (seen) continue;
      victim = o;
      break;
    }
    if (victim == nullptr) {
      pkReleaseMutex(&smv->mutex);
      break;
    }
    uint32_t number = victim->sessNum;
    done.push_back(number);
    pkReleaseMutex(&smv->mutex);
    smCancelSessionNum(nullptr, static_cast<int32_t>(number));
  }
  // As library manager this server gives back the drives and volumes that
  // the agent's earlier life held: a killed agent never dismounted them,
  // and its volume stayed mounted in use for no one, unreadable here and
  // refused to the agent's own mounts. The announcement comes before the
  // agent's first mount, as it comes before its first transaction.
  tb::CallUpper(&TbUpperCalls::MmsFreeRestartedClientDrives, 0, agent.c_str());
  return 0;
}

int DoGetStgPoolInfo(SessionDescriptor* s, unsigned char* verb) {
  tb::StgPoolInfoQryFields fields{};
  if (tb::ReadStgPoolInfoQry(verb, Length(verb), &fields) != 0) return 5;
  tb::StgPoolInfoRespFields answer{};
  answer.returnCode = tb::CallUpper(&TbUpperCalls::ssNetGetStgPoolInfo, tb::TB_NO_COMPONENT, fields.poolId,
                                    &answer.collocation, &answer.maxScratch, &answer.definedVolumes,
                                    &answer.emptyVolumes, &answer.scratchVolumes, &answer.reservedScratch,
                                    &answer.devClassId, &answer.access, &answer.dataFormat);
  if (answer.returnCode == 321)
    OUT_DIAG("A Storage Agent requested information for a Storage pool that does not exist.\n");
  if (answer.returnCode != 0) {
    int32_t code = answer.returnCode;
    answer = tb::StgPoolInfoRespFields{};
    answer.returnCode = code;
  }
  unsigned char out[kAnswerSize];
  if (tb::BuildStgPoolInfoResp(answer, out, sizeof out) < 0 || SendAnswer(s, out) != 0) return 2;
  return 0;
}

int DoUpdateStgPoolInfo(SessionDescriptor*, unsigned char* verb) {
  tb::StgPoolInfoUpdFields fields{};
  if (tb::ReadStgPoolInfoUpd(verb, Length(verb), &fields) != 0) return 5;
  int rc = tb::CallUpper(&TbUpperCalls::ssNetUpdateStgPoolInfo, tb::TB_NO_COMPONENT, fields.poolId, fields.action);
  return rc != 0 ? 2 : 0;
}

int SendLoadResp(SessionDescriptor* s, tb::PmLoadDomainRespFields& answer) {
  unsigned char out[kAnswerSize];
  if (tb::BuildPmLoadDomainResp(answer, out, sizeof out) < 0) return -1;
  return SendAnswer(s, out);
}

int DoLoadDomain(SessionDescriptor* s, unsigned char* verb) {
  tb::PmLoadDomainFields fields{};
  if (tb::ReadPmLoadDomain(verb, Length(verb), &fields) != 0) return 5;
  tb::PmLoadDomainRespFields answer{};
  answer.index = fields.index;
  answer.domainId = fields.domainId;
  if (!NameIsPeer(s, fields.name, fields.nameLength, "DoLoadDomain")) {
    answer.returnCode = 2;
    answer.endOfData = tb::TB_PM_LOAD_END;
    return SendLoadResp(s, answer) != 0 ? kSendFailed : 0;
  }
  // The open stays held, counted for the agent, while the agent keeps the
  // domain cached; its release gives it back (DoUnLoadDomain).
  uint32_t handle = 0;
  int rc = tb::CallUpper(&TbUpperCalls::pmOpenDomain, tb::TB_NO_COMPONENT, fields.domainId, &handle);
  if (rc == 0 && tb::CallUpper(&TbUpperCalls::pmIncrCount, tb::TB_NO_COMPONENT, handle, Agent(s)) != 0) {
    tb::CallUpper(&TbUpperCalls::pmCloseDomain, handle);
    rc = tb::TB_DOMAIN_NO_MEMORY;
  }
  if (rc != 0) {
    answer.returnCode = rc;
    if (SendLoadResp(s, answer) != 0) {
      outMsgf(3602);
      return kSendFailed;
    }
    return 0;
  }
  answer.cacheHandle = handle;
  bool sent = SendLoadResp(s, answer) == 0;
  if (sent) {
    answer.returnCode = tb::CallUpper(&TbUpperCalls::smSendDomainStream, -1, s, handle);
    answer.endOfData = tb::TB_PM_LOAD_END;
    sent = SendLoadResp(s, answer) == 0;
  }
  if (!sent) {
    outMsgf(3602);
    tb::CallUpper(&TbUpperCalls::pmDecrCount, tb::TB_NO_COMPONENT, handle, Agent(s), 2);
    return kSendFailed;
  }
  return 0;
}

int DoUnLoadDomain(SessionDescriptor* s, unsigned char* verb) {
  tb::PmUnLoadDomainFields fields{};
  if (tb::ReadPmUnLoadDomain(verb, Length(verb), &fields) != 0) return 5;
  if (!NameIsPeer(s, fields.name, fields.nameLength, "DoUnLoadDomain")) return 0;
  if (fields.scope == 2) {
    TRACE(TR_DBNETDB, "DoUnLoadDomain: Closing domain id %d\n", fields.domainId);
    tb::CallUpper(&TbUpperCalls::pmDecrCount, tb::TB_NO_COMPONENT, static_cast<uint32_t>(fields.domainId), Agent(s), 2);
  } else if (fields.scope == 1) {
    tb::CallUpper(&TbUpperCalls::pmDecrCount, tb::TB_NO_COMPONENT, 0, Agent(s), 1);
  }
  return 0;
}

}  // namespace

namespace {

// What the answer `given` of the give-back or the keep of the use of the
// last verb's transaction leaves to do: false when the loop must end.
bool Settled(SessionDescriptor* s, const Current& current, int given) {
  // A session ending (its answer lost, its peer gone) while it holds a use
  // that only read: the agent reads again on another session from where its
  // caller is, in the same transaction. The use is given back unless the
  // transaction itself must abort.
  if (given == tb::STA_MUST_ABORT_USE && current.reads)
    given = tb::SmStaGiveBackTxnUse(Agent(s), current.low, current.high);
  if (given == tb::STA_MUST_ABORT_USE) {
    tb::AbortStaTxn(s, current.low, current.high, nullptr);
  } else if (given == tb::STA_NOT_FOUND) {
    // The transaction is gone: the agent, which goes on as soon as it
    // has read an answer, ended it on another of its sessions before
    // this thread came back here, or the verb named one already ended.
    // Nothing is left to give back, and this session serves on: ending
    // it would fail whatever request of the agent uses it next.
    TRACE(TR_DBNETDB, "SmDatabaseServerSession: txn %u %u of session %s(%d) ended meanwhile.\n", current.high,
          current.low, Agent(s), static_cast<int>(s->sessNum));
  } else if (given != tb::STA_OK) {
    ResetInUseFailed(s, current.low, current.high);
    return false;
  }
  return true;
}

// The give-back of the use of the last verb's transaction, with the
// must-abort test, in one look-up: false when the loop must end (the held
// answers written).
bool SettleUse(SessionDescriptor* s, const Current& current, HeldAnswers* held) {
  if (Settled(s, current, tb::SmStaGiveBackSessionUse(s, Agent(s), current.low, current.high))) return true;
  held->Stop(true);
  return false;
}

// What the loop did with the use of the last verb's transaction for a TbOp
// on the same transaction: kept (`txn`, with the request's handle), or
// settled as the give-back settles it; neither for another verb.
struct Kept {
  bool settled = false;
  bool failed = false;  // the loop ends
  tmTxnDesc* txn = nullptr;
  TableHandle* handle = nullptr;
  Current index;
};

Kept KeepUse(SessionDescriptor* s, const Current& current, const unsigned char* verb) {
  Kept kept;
  int length = Length(verb);
  if (SmGetVerbCode(verb) != VERB_TbOp || length < tb::TB_TBOP_FIXED) return kept;
  tmidx index = tb::GetTmidx(verb + 13);
  if (index.word0 != current.low || index.word1 != current.high) return kept;
  uint32_t number = GetFour(verb + 21);
  int given = tb::SmStaKeepSessionUse(s, Agent(s), current.low, current.high,
                                      number <= 0x7FFFFFFF ? static_cast<int>(number) : 0, &kept.txn, &kept.handle);
  kept.settled = true;
  if (given == tb::STA_OK) {
    kept.index = current;
    return kept;
  }
  kept.failed = !Settled(s, current, given);
  kept.txn = nullptr;
  kept.handle = nullptr;
  return kept;
}

}  // namespace

void SmDatabaseServerSession(SessionDescriptor* s) {
  if (s->clientVersion != KVOVERS || s->clientRelease != KVOREL || s->clientLevel < KVOLEV - KVO_BACKLEVEL_STA ||
      s->clientLevel > KVOLEV) {
    outMsgf(4723, Agent(s));
    TRACE(TR_DBNETDB, "SmDatabaseServerSession: Storage agent %s is not at the correct level.\n", Agent(s));
    return;
  }
  Current current;
  int result = 0;
  bool stop = false;
  HeldAnswers held(s);
  // Running between verbs; the receive shows its own wait and puts the state
  // back as it found it.
  SetState(s, SESS_STATE_RUNNING);
  while (result == 0 && !stop) {
    // The use of the last verb's transaction is settled before the next
    // verb is read, or, when that verb is already in the connection's
    // buffer (requests that came together), right after it is read: a TbOp
    // on the same transaction then keeps the use, its handle found in the
    // same look-up, instead of giving it back and taking it again.
    bool deferred = current.set() && held.VerbInBuffer();
    if (current.set() && !deferred && !SettleUse(s, current, &held)) return;
    unsigned char* verb = SmRecvVerb(s);
    if (verb == nullptr) {
      outMsgf(3605);
      TRACE(TR_DBNETDB, "SmDatabaseServerSession: Failure receiving next verb\n");
      if (deferred) SettleUse(s, current, &held);
      return;
    }
    Kept kept;
    if (deferred) {
      kept = KeepUse(s, current, verb);
      if (kept.failed) {
        held.Stop(true);
        return;
      }
      if (!kept.settled && !SettleUse(s, current, &held)) return;
    }
    current = Current{};
    // Only this thread changes its session's state.
    if (s->state != SESS_STATE_RUNNING) SetState(s, SESS_STATE_RUNNING);
    uint32_t code = SmGetVerbCode(verb);
    Serving serving = ServingOf(code);
    if ((serving == Serving::kAnswer ? held.Write() : serving == Serving::kUnheld ? held.Pause() : 0) != 0) {
      outMsgf(3605);
      TRACE(TR_DBNETDB, "SmDatabaseServerSession: Failure writing the held answers\n");
      return;
    }
    // The use the verb serves under: of a read only when every verb under
    // it so far changed no row.
    const bool reads = code == VERB_TbOp && ChangesNoRow(verb) && (kept.txn == nullptr || kept.index.reads);
    switch (code) {
      case VERB_BeginTxn: result = DoBeginTransaction(s, verb, &held); break;
      case VERB_SignOff: stop = true; break;
      case VERB_Ping: result = DoPing(s, verb); break;
      case VERB_TimeQry: DoTimeQry(s, verb); break;
      case VERB_TmEnd: result = DoEndTransaction(s, verb); break;
      case VERB_TmLock: result = DoTmLock(s, verb, &current, &held); break;
      case VERB_TmUnLock: DoTmUnLock(s, verb, &current); break;
      case VERB_QueryServerOption: result = DoGetServerOption(s, verb); break;
      case VERB_PmLoadDomain: result = DoLoadDomain(s, verb); break;
      case VERB_PmUnLoadDomain: result = DoUnLoadDomain(s, verb); break;
      case VERB_AssignIDRequest: result = SmDoAssignIds(s, verb); break;
      case VERB_CancelOldSessions: DoCancelOldSess(s, verb); break;
      case VERB_UNNAMED_POOL_INFO_QRY: result = DoGetStgPoolInfo(s, verb); break;
      case VERB_UNNAMED_POOL_INFO_UPD: result = DoUpdateStgPoolInfo(s, verb); break;
      case VERB_RefreshVolumeHistory:
        result = tb::CallUpper(&TbUpperCalls::icRefreshHistoryFiles, tb::TB_NO_COMPONENT);
        break;
      case VERB_TbOp:
        if (kept.txn != nullptr) {
          current = kept.index;
          result = tb::DoTableOperationKept(s, verb, Length(verb), kept.txn, kept.handle);
        } else {
          result = tb::DoTableOperation(s, verb, Length(verb), false, &current.low, &current.high, nullptr);
        }
        break;
      case VERB_TbBatchOp: tb::DoTableBatchOp(s, verb, Length(verb)); break;
      case VERB_ObjRtrv:
      case VERB_ObjRtrvPartial: result = SmBfDoRtrv(s, verb); break;
      case VERB_NQRWaitCondition: result = SmDoNQRWaitCondition(s, verb); break;
      default:
        OUT_DIAG("Server-to-Server protocol error. unknown verbType=%d.\n", static_cast<int>(code));
        stop = true;
        break;
    }
    if (code == VERB_TbOp) current.reads = reads;
    if (serving == Serving::kUnheld) held.Resume();
  }
  held.Stop(true);
  if (result != 0 && current.set()) {
    if (current.reads) Settled(s, current, tb::STA_MUST_ABORT_USE);  // only a read's answer lost
    else tb::AbortStaTxn(s, current.low, current.high, nullptr);
  }
}
