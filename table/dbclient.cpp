// The storage agent's database-server client: the pool of signed-on sessions
// to the database server, and the single requests made over them
// (transactions, locks, ids, the option query, storage-pool information,
// policy-domain loads and releases, the cancel of the agent's old sessions,
// the volume-history refresh, and the clock alignment). See table/README.md,
// "Database-server client".
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"
#include "table/tb.h"
#include "table/tb_int.h"

namespace {

constexpr int kNoTransaction = 7;   // transaction and lock calls
constexpr int kNoSession = 8;       // the other requests
constexpr int kIdleBeforePingSeconds = 600;

SmAnchor* Smv() { return smGetAnchor(); }

void SetState(SessionDescriptor* s, int state) {
  SmAnchor* smv = Smv();
  pkAcquireMutex(&smv->mutex);
  s->state = state;
  pkReleaseMutex(&smv->mutex);
}

int TermReason(SessionDescriptor* s) {
  SmAnchor* smv = Smv();
  pkAcquireMutex(&smv->mutex);
  int reason = s->termReason;
  pkReleaseMutex(&smv->mutex);
  return reason;
}

void WaitCheck(SmAnchor* smv) {
  while (smv->tbCheckActive != 0) pkWaitCondition(&smv->tbPoolFreeCond, &smv->tbPoolMutex);
}

// Closes a pool session's outbound session and frees both descriptors. A
// healthy session signs off first.
void CloseOutbound(SessionDescriptor* s, bool signOff) {
  SmServSess* d = s->servSess;
  if (d == nullptr) {
    smCloseSession(s);
    return;
  }
  if (d->session != nullptr) {
    if (signOff) sm::DoSignOff(d);
    d->session->servSess = nullptr;
    smCloseSession(d->session);
    d->session = nullptr;
  }
  sm::DestroySessionDesc(d);
}

// Pool sessions given up for a failure so far: a transaction kept begun
// since fewer were may have been the server's before a restart, and is not
// taken.
std::atomic<uint32_t> sessionsGivenUp{0};

// A transaction begun behind a query's commit is taken by the thread's next
// begin within this long, while no pool session was given up for a failure
// since; after that the next begin ends it and asks for its own. Until the
// thread's next begin or its session's end it stays begun at the server,
// holding no lock and writing nothing.
constexpr int64_t kKeptBehindQueryMs = 2000;
std::atomic<int64_t> keptBehindQueryMs{kKeptBehindQueryMs};

// Takes pool session `s` out of the pool and closes it: 0, or 1 when it is
// not a pool session. `failed`: given up for a failure (counted in
// sessionsGivenUp), not closed as one over the pool's limit.
int GiveUpPoolSession(SessionDescriptor* s, bool failed);

bool Linked(SmAnchor* smv, SessionDescriptor* s) {
  return smv->tbSessFirst == s || s->prevTbSess != nullptr || s->nextTbSess != nullptr;
}

// The verb just received, checked by `read`; null when none arrived.
unsigned char* Receive(SessionDescriptor* s, int* length) {
  unsigned char* verb = SmRecvVerb(s);
  if (verb == nullptr) return nullptr;
  *length = static_cast<int>(SmGetVerbLength(verb));
  return verb;
}

unsigned char* Buffer(SessionDescriptor* s) { return s->servSess->verbBuf; }

const char* PeerName(SessionDescriptor* s) { return s->servSess != nullptr ? s->servSess->targetName : ""; }

std::string OwnName() {
  char name[ADM_SRV_NAME_SIZE] = {};
  admGetServerName(name);
  return name;
}

// Sends the verb built in the session's buffer: 0 or -1.
int Send(SessionDescriptor* s) { return SmSendVerb(s, Buffer(s)); }

int SendAndFlush(SessionDescriptor* s) {
  if (SmSendVerb(s, Buffer(s)) != 0) return -1;
  return SmFlushVerb(s);
}

// Sends the request built in the session's buffer (`built` its length, -1
// when it could not be built) and receives the answer: the answer, or null
// after the session was aborted. A transaction or lock call reports either
// failure with 3602; the other requests report a missing answer with 3174.
unsigned char* Request(SessionDescriptor* s, int built, int* length, bool transactionCall = false) {
  unsigned char* verb = nullptr;
  if (built >= 0 && Send(s) == 0) verb = Receive(s, length);
  if (verb == nullptr) {
    if (transactionCall) outMsgf(3602);
    else if (built >= 0) outMsgf(3174, PeerName(s));
    SmTbAbortSession(s);
  }
  return verb;
}

}  // namespace

// ===========================================================================
// Session pool
// ===========================================================================

namespace tb {

void AddSessToPool(SmAnchor* smv, SessionDescriptor* s) {
  s->prevTbSess = nullptr;
  s->nextTbSess = smv->tbSessFirst;
  if (smv->tbSessFirst != nullptr) smv->tbSessFirst->prevTbSess = s;
  else smv->tbSessLast = s;
  smv->tbSessFirst = s;
  smv->tbPoolCount++;
}

int DeleteSessFromPool(SmAnchor* smv, SessionDescriptor* s) {
  if (!Linked(smv, s)) {
    OUT_DIAG("SMTB0484: session %u is not in the database-server session pool.\n", s->sessNum);
    return 1;
  }
  if (s->prevTbSess != nullptr) s->prevTbSess->nextTbSess = s->nextTbSess;
  else smv->tbSessFirst = s->nextTbSess;
  if (s->nextTbSess != nullptr) s->nextTbSess->prevTbSess = s->prevTbSess;
  else smv->tbSessLast = s->prevTbSess;
  s->prevTbSess = s->nextTbSess = nullptr;
  smv->tbPoolCount--;
  return 0;
}

int SendPing(SmServSess* d) {
  if (d != nullptr && d->session != nullptr) smBoundAnswerWait(d->session, SM_DB_SERVER_ANSWER_MS);
  int rc = d != nullptr && d->session != nullptr && sm::DoPing(d) == 0 ? 0 : 2;
  if (rc == 0) smBoundAnswerWait(d->session, 0);
  if (d != nullptr) d->connFailed = rc != 0 ? 1 : 0;
  return rc;
}

}  // namespace tb

namespace {
// The tries of a new session to the database server whose connection was
// closed before its sign-on (SignOnToServer's 8), and the first pause.
constexpr int kOpenAttempts = 6;
constexpr int kOpenRetryMs = 100;
constexpr int kConnectionFailed = 8;
}  // namespace

SessionDescriptor* SmTbAcquireSession() {
  if (pkConsoleHalting()) return nullptr;
  SmAnchor* smv = Smv();
  if (smv == nullptr) return nullptr;
  for (;;) {
    pkAcquireMutex(&smv->tbPoolMutex);
    WaitCheck(smv);
    SessionDescriptor* s = smv->tbSessFirst;
    while (s != nullptr && s->dbTxnInUse != 0) s = s->nextTbSess;
    if (s == nullptr) {
      pkReleaseMutex(&smv->tbPoolMutex);
      break;
    }
    s->dbTxnInUse = 1;
    s->closePending = 0;
    int64_t idleSeconds = (pkMonotonicMs() - s->tbReleasedMs) / 1000;
    pkReleaseMutex(&smv->tbPoolMutex);
    SetState(s, SESS_STATE_RUNNING);
    if (idleSeconds >= kIdleBeforePingSeconds && tb::SendPing(s->servSess) != 0) {
      SmTbAbortSession(s);
      continue;
    }
    return s;
  }

  // A connection the server closed before the sign-on is tried again a few
  // times after short pauses: a server takes only so many connections that
  // have not signed on from one address, and an agent under load opens
  // many at once.
  SmServSess* d = nullptr;
  int rc = 0;
  for (int attempt = 1;; ++attempt) {
    d = nullptr;
    int64_t began = pkMonotonicMs();
    rc = smServOpenOutbound(&d, admGetDbServerName(), "", "", SM_OPEN_DB_SERVER, nullptr, "AMENG", nullptr, nullptr);
    if (rc == 0 && d != nullptr) break;
    // A server that took the connection but did not answer within the bound
    // is not tried again: the caller answers now.
    bool unanswered = pkMonotonicMs() - began >= SM_DB_SERVER_ANSWER_MS;
    if (attempt >= kOpenAttempts || rc != kConnectionFailed || unanswered || pkConsoleHalting()) return nullptr;
    pkDelayThread(kOpenRetryMs * attempt);
  }
  if (d->session == nullptr) {
    sm::DestroySessionDesc(d);
    return nullptr;
  }
  SessionDescriptor* s = d->session;
  pkAcquireMutex(&smv->tbPoolMutex);
  smv->tbServerBigEndian = smHasCapability(d->targetCaps, 17) ? 1 : 0;
  tb::AddSessToPool(smv, s);
  s->dbTxnInUse = 1;
  s->closePending = 0;
  pkReleaseMutex(&smv->tbPoolMutex);
  SetState(s, SESS_STATE_RUNNING);
  return s;
}

void SmTbReleaseSession(SessionDescriptor* s) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return;
  pkAcquireMutex(&smv->tbPoolMutex);
  WaitCheck(smv);
  const bool overLimit = smv->tbPoolCount > smv->tbPoolMax;
  // The termination reason read and the idle state set in one hold, before
  // another caller can take the session.
  pkAcquireMutex(&smv->mutex);
  const bool ended = s->termReason > 0;
  const bool keep = !overLimit && !ended;
  if (keep) s->state = SESS_STATE_IDLE_WAIT;
  pkReleaseMutex(&smv->mutex);
  if (!keep) {
    pkReleaseMutex(&smv->tbPoolMutex);
    // One over the pool's limit is closed, not given up for a failure.
    GiveUpPoolSession(s, ended);
    return;
  }
  s->closePending = 0;
  s->dbTxnInUse = 0;
  s->tbReleasedMs = pkMonotonicMs();
  pkReleaseMutex(&smv->tbPoolMutex);
}

int SmTbAbortSession(SessionDescriptor* s) { return GiveUpPoolSession(s, true); }

namespace {

int GiveUpPoolSession(SessionDescriptor* s, bool failed) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return 1;
  pkAcquireMutex(&smv->tbPoolMutex);
  if (!Linked(smv, s)) {
    // Not a pool session (a cancel by number of another session): nothing here.
    pkReleaseMutex(&smv->tbPoolMutex);
    return 1;
  }
  if (failed) sessionsGivenUp.fetch_add(1, std::memory_order_relaxed);
  tb::DeleteSessFromPool(smv, s);
  s->closePending = 1;
  pkReleaseMutex(&smv->tbPoolMutex);
  // A session failed or over the limit: signed off only when it is still sound.
  CloseOutbound(s, TermReason(s) == 0 && s->servSess != nullptr && s->servSess->connFailed == 0);
  return 0;
}

}  // namespace

int SmTbAbortIdleSession(SessionDescriptor* s) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return 1;
  pkAcquireMutex(&smv->tbPoolMutex);
  // Found in the pool by its address before it is read (it may have been
  // closed meanwhile), and taken under the pool's mutex, so that no caller
  // can take it while it is aborted.
  SessionDescriptor* found = smv->tbSessFirst;
  while (found != nullptr && found != s) found = found->nextTbSess;
  bool idle = found != nullptr && s->dbTxnInUse == 0 && smv->tbCheckActive == 0;
  if (idle) s->dbTxnInUse = 1;
  pkReleaseMutex(&smv->tbPoolMutex);
  return idle ? SmTbAbortSession(s) : 1;
}

void SmTbCheckSessionPool() {
  if (pkConsoleHalting()) return;
  SmAnchor* smv = Smv();
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->tbPoolMutex);
  if (smv->tbCheckActive != 0) {
    WaitCheck(smv);
    pkReleaseMutex(&smv->tbPoolMutex);
    return;
  }
  smv->tbCheckActive = 1;
  SessionDescriptor* s = smv->tbSessFirst;
  while (s != nullptr) {
    if (s->dbTxnInUse != 0) {
      s = s->nextTbSess;
      continue;
    }
    // The flag keeps takers and givers out while the mutex is released.
    pkReleaseMutex(&smv->tbPoolMutex);
    int ping = tb::SendPing(s->servSess);
    if (ping != 0) {
      pkAcquireMutex(&smv->tbPoolMutex);
      tb::DeleteSessFromPool(smv, s);
      s->closePending = 1;
      pkReleaseMutex(&smv->tbPoolMutex);
      CloseOutbound(s, false);
      pkAcquireMutex(&smv->tbPoolMutex);
      s = smv->tbSessFirst;
      continue;
    }
    pkAcquireMutex(&smv->tbPoolMutex);
    s = s->nextTbSess;
  }
  smv->tbCheckActive = 0;
  pkBroadcastCondition(&smv->tbPoolFreeCond);
  pkReleaseMutex(&smv->tbPoolMutex);
}

void smHaltTbSessPool() {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return;
  for (;;) {
    pkAcquireMutex(&smv->tbPoolMutex);
    SessionDescriptor* s = smv->tbSessFirst;
    while (s != nullptr && s->dbTxnInUse != 0) s = s->nextTbSess;
    if (s == nullptr) {
      pkReleaseMutex(&smv->tbPoolMutex);
      return;
    }
    tb::DeleteSessFromPool(smv, s);
    s->closePending = 1;
    pkReleaseMutex(&smv->tbPoolMutex);
    CloseOutbound(s, true);
  }
}

int smIsServerBigEndian() {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return 0;
  pkAcquireMutex(&smv->tbPoolMutex);
  int flag = smv->tbServerBigEndian;
  pkReleaseMutex(&smv->tbPoolMutex);
  return flag;
}

int smCanOurEndianGetAlong() { return smIsServerBigEndian() == 0 ? 1 : 0; }

// ===========================================================================
// Transactions and locks
// ===========================================================================

namespace {

// One BeginTxn sent and its answer read: 0 with the answer, 1 the send
// failed, 2 no answer, 3 another verb.
// 4: no answer within the bound (the server stopped answering; the session
// is unusable).
int BeginOnce(SessionDescriptor* s, tb::BeginTxnRespFields* answer) {
  if (tb::BuildBeginTxn(Buffer(s), SM_SERV_BUFFER_SIZE) < 0 || Send(s) != 0) return 1;
  int length = 0;
  smBoundAnswerWait(s, SM_DB_SERVER_ANSWER_MS);
  int64_t began = pkMonotonicMs();
  unsigned char* verb = Receive(s, &length);
  if (verb == nullptr) {
    if (pkMonotonicMs() - began < SM_DB_SERVER_ANSWER_MS) return 2;
    if (s->servSess != nullptr) s->servSess->connFailed = 1;
    return 4;
  }
  smBoundAnswerWait(s, 0);
  return tb::ReadBeginTxnResp(verb, length, answer) == 0 ? 0 : 3;
}

// Transactions whose TmEnd went out behind their only request and was
// answered there (`smIdVerbReqAndEnd`): their smTmEnd takes the result kept
// here and sends nothing.
struct EndedEarly {
  uint32_t word0;
  uint32_t word1;
  int result;  // what smTmEnd answers for a commit
};

std::mutex& EndedEarlyMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<EndedEarly>& EndedEarlyList() {
  static std::vector<EndedEarly> list;
  return list;
}

void KeepEarlyEnd(uint32_t word0, uint32_t word1, int result) {
  std::lock_guard<std::mutex> guard(EndedEarlyMutex());
  EndedEarlyList().push_back({word0, word1, result});
}

bool TakeEarlyEnd(uint32_t word0, uint32_t word1, int* result) {
  std::lock_guard<std::mutex> guard(EndedEarlyMutex());
  std::vector<EndedEarly>& list = EndedEarlyList();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].word0 == word0 && list[i].word1 == word1) {
      *result = list[i].result;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// Commits that went behind a scan's last answer (tbEndOnceRead): the
// session they went on, kept out of the pool until the transaction's end
// reads their answer, behind `before` answers of the scan's requests still
// in flight on it (read and dropped first).
struct EndOnItsWay {
  uint32_t word0;
  uint32_t word1;
  SessionDescriptor* session;
  int before;
  bool beginBehind;  // a BeginTxn went behind the commit (SendBeginBehindQuery)
};

// The begin that goes behind a query's commit, for the thread's next
// transaction (defined with the kept transactions below).
int SendBeginBehindQuery(SessionDescriptor* s);
bool ReadBeginBehindQuery(SessionDescriptor* s);

std::vector<EndOnItsWay>& EndsOnTheirWay() {
  static std::vector<EndOnItsWay> list;
  return list;
}

// The ends on their way, for the test every request of a transaction makes
// (none most of the time: no mutex taken then).
std::atomic<int> endsOnTheirWay{0};

bool TakeEndOnItsWay(uint32_t word0, uint32_t word1, EndOnItsWay* end) {
  if (endsOnTheirWay.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(EndedEarlyMutex());
  std::vector<EndOnItsWay>& list = EndsOnTheirWay();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].word0 == word0 && list[i].word1 == word1) {
      *end = list[i];
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      endsOnTheirWay.fetch_sub(1, std::memory_order_acq_rel);
      return true;
    }
  }
  return false;
}

// Whether the transaction's end went or was answered already.
bool EndedOrEnding(uint32_t word0, uint32_t word1) {
  std::lock_guard<std::mutex> guard(EndedEarlyMutex());
  for (const EndOnItsWay& e : EndsOnTheirWay())
    if (e.word0 == word0 && e.word1 == word1) return true;
  for (const EndedEarly& e : EndedEarlyList())
    if (e.word0 == word0 && e.word1 == word1) return true;
  return false;
}

// The offer of tbEndOnceRead, one a thread: the handle, its transaction and
// the transaction's change count when it was made.
struct EndOffer {
  TableHandle* handle = nullptr;
  uint32_t word0 = 0;
  uint32_t word1 = 0;
  uint32_t changes = 0;
};
thread_local EndOffer gEndOffer;

// Reads the answer to a TmEnd asking for a commit: 0, the server's reason
// (2 for none) when it did not commit, or 7 after message 3602. The session
// is released (kept with `keepSession`), or aborted when nothing arrived
// (*lost then set).
int ReadCommitAnswer(SessionDescriptor* s, TableHandle* rider = nullptr, bool keepSession = false,
                     bool* lost = nullptr) {
  int length = 0;
  unsigned char* verb = Receive(s, &length);
  if (verb == nullptr) {
    if (lost != nullptr) *lost = true;
    outMsgf(3602);
    if (rider != nullptr) tb::NextBoundsBehindEndLost(rider);
    SmTbAbortSession(s);
    return kNoTransaction;
  }
  tb::EndTxnFields answer{};
  int result = kNoTransaction;
  if (tb::ReadEndTxn(verb, length, &answer) != 0) outMsgf(3602);
  else if (answer.outcome != 1) result = answer.reason != 0 ? answer.reason : 2;
  else result = 0;
  // A scan's requests behind the end keep the session, as does a begin.
  if (rider == nullptr && !keepSession) SmTbReleaseSession(s);
  return result;
}

// The answer of a commit that went behind a scan's last answer, read after
// the answers in flight before it: as ReadCommitAnswer gives it, or 7 after
// message 3602 when one of them did not come (the session is aborted). The
// answer of a begin behind the commit is read last; lost, it costs the
// session, not the commit's result.
int ReadEndOnItsWay(const EndOnItsWay& end) {
  for (int i = 0; i < end.before; ++i) {
    if (SmRecvVerb(end.session) == nullptr) {
      outMsgf(3602);
      SmTbAbortSession(end.session);
      return kNoTransaction;
    }
  }
  if (!end.beginBehind) return ReadCommitAnswer(end.session);
  bool lost = false;
  const int result = ReadCommitAnswer(end.session, nullptr, true, &lost);
  if (lost) return result;  // the session went with it
  if (ReadBeginBehindQuery(end.session)) SmTbReleaseSession(end.session);
  else SmTbAbortSession(end.session);
  return result;
}

}  // namespace

namespace tb {

void OfferEndOnceRead(TableHandle* handle, uint32_t changes) {
  gEndOffer = EndOffer{};
  if (handle == nullptr || smGetTmClientVector().tmEnd != smTmEnd) return;
  gEndOffer = EndOffer{handle, handle->tmidx0, handle->tmidx1, changes};
}

void WithdrawEndOnceRead(const TableHandle* handle) {
  if (handle == nullptr || gEndOffer.handle == handle) gEndOffer = EndOffer{};
}

bool EndOffered(const TableHandle* handle) {
  return handle != nullptr && gEndOffer.handle == handle && gEndOffer.word0 == handle->tmidx0 &&
         gEndOffer.word1 == handle->tmidx1;
}

int SendEndBehindScan(const TableHandle* handle, SessionDescriptor* s, int before, uint32_t changes) {
  if (!EndOffered(handle)) return 0;
  const EndOffer offer = gEndOffer;
  gEndOffer = EndOffer{};  // the offer serves one end, sent or not
  if (changes != offer.changes || smGetTmClientVector().tmEnd != smTmEnd ||
      !EndNeedsNoFlush(offer.word0, offer.word1) || EndedOrEnding(offer.word0, offer.word1))
    return 0;
  TmEndFields end{};
  end.index = tmidx{offer.word0, offer.word1};
  end.abort = 0;
  unsigned char verb[64];
  if (BuildTmEnd(end, verb, sizeof verb) < 0) return 0;
  int begin = 0;
  if (SmSendVerb(s, verb) != 0 || (begin = SendBeginBehindQuery(s)) < 0 || SmFlushVerb(s) != 0) {
    // The server may have it or not: the transaction's end reports a
    // failed end, and the session goes.
    outMsgf(3602);
    KeepEarlyEnd(offer.word0, offer.word1, kNoTransaction);
    return -1;
  }
  std::lock_guard<std::mutex> guard(EndedEarlyMutex());
  EndsOnTheirWay().push_back({offer.word0, offer.word1, s, before, begin == 1});
  endsOnTheirWay.fetch_add(1, std::memory_order_acq_rel);
  return 1;
}

int64_t SetKeptBehindQueryMs(int64_t ms) { return keptBehindQueryMs.exchange(ms); }

bool EndWentBehindScan(uint32_t word0, uint32_t word1) {
  if (endsOnTheirWay.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(EndedEarlyMutex());
  for (const EndOnItsWay& e : EndsOnTheirWay())
    if (e.word0 == word0 && e.word1 == word1) return true;
  return false;
}

}  // namespace tb

namespace {

// A run of transactions of one thread, each begun when the last commits
// (the retrieves of a list, object after object): while the run lasts, the
// commit's TmEnd takes BeginTxns right behind it, all answers read in one
// round trip, and the thread's next begin takes a transaction so begun
// instead of asking for one. Three are kept begun after a commit: the one
// the next retrieve takes (its locks and open answered behind the commit
// before, its scan's first rows behind this one), the one of the retrieve
// after it (its locks and open behind this commit, smLockAheadOfNextRetrieve),
// and one more, in which the locks of the retrieve after that go next.
constexpr int kKeptAhead = 3;
struct KeptTxn {
  tmidx index{};
  uint64_t lockedFor = 0;  // the retrieve whose locks went ahead in it, or 0
  uint32_t order = 0;      // of the locks sent ahead, the earlier sent first
  // Begun behind a query's commit (SendBeginBehindQuery), outside a run:
  // when, and the pool sessions given up for a failure by then.
  bool behindQuery = false;
  int64_t begunMs = 0;
  uint32_t givenUp = 0;
};
struct BeginAhead {
  bool wanted = false;
  int kept = 0;
  KeptTxn txn[kKeptAhead];
  uint64_t beginFor = 0;  // the retrieve the thread's next begin is for
};
thread_local BeginAhead gAhead;
thread_local uint32_t gLockOrder = 0;

void TakeKept(int k) {
  for (int i = k; i + 1 < gAhead.kept; ++i) gAhead.txn[i] = gAhead.txn[i + 1];
  gAhead.kept -= 1;
}

// After the TmEnd sent on `s`: the BeginTxn sent behind it, 0, or -1 when
// it could not go (nothing of it went out).
int SendBeginBehind(SessionDescriptor* s) {
  return tb::BuildBeginTxn(Buffer(s), SM_SERV_BUFFER_SIZE) < 0 || Send(s) != 0 ? -1 : 0;
}

// The answer of a BeginTxn sent behind a TmEnd whose answer was read: the
// transaction begun is kept for the thread's next begins. False when the
// answer was lost (the session is then to be given up, and the transaction
// it may have begun ends with it); a refused begin keeps nothing, and a
// later begin asks for itself.
bool ReadBeginBehind(SessionDescriptor* s) {
  smBoundAnswerWait(s, SM_DB_SERVER_ANSWER_MS);
  int length = 0;
  unsigned char* verb = Receive(s, &length);
  if (verb == nullptr) {
    outMsgf(3602);
    return false;
  }
  smBoundAnswerWait(s, 0);
  tb::BeginTxnRespFields answer{};
  if (tb::ReadBeginTxnResp(verb, length, &answer) != 0) {
    outMsgf(3602);
  } else if (answer.returnCode == 0 && gAhead.kept < kKeptAhead) {
    gAhead.txn[gAhead.kept++] = KeptTxn{answer.index, 0};
    tb::SmStaCacheAddTxnWatch(answer.index.word0, answer.index.word1);
  }
  return true;
}

// Ends kept transaction k unused (its locks sent ahead, if any, go with it).
void EndKept(int k) {
  const tmidx index = gAhead.txn[k].index;
  TakeKept(k);
  smTmEnd(index.word0, index.word1, 1);
}

// A read-only commit that goes behind a scan's last answer outside a run
// of transactions takes a BeginTxn behind it, in the same write, when the
// thread keeps none: the thread's next transaction (the client's next
// query, a restore after its list) then begins without a round trip of its
// own. 1 when it went, 0 when none is wanted, -1 when its send failed.
int SendBeginBehindQuery(SessionDescriptor* s) {
  const SmTmClientVector v = smGetTmClientVector();
  if (gAhead.kept > 0 || v.tmBegin != smTmBegin || v.tmEnd != smTmEnd) return 0;
  unsigned char verb[64];
  if (tb::BuildBeginTxn(verb, sizeof verb) < 0) return 0;
  return SmSendVerb(s, verb) == 0 ? 1 : -1;
}

bool ReadBeginBehindQuery(SessionDescriptor* s) {
  const int kept = gAhead.kept;
  if (!ReadBeginBehind(s)) return false;
  if (gAhead.kept > kept) {
    KeptTxn& k = gAhead.txn[gAhead.kept - 1];
    k.behindQuery = true;
    k.begunMs = pkMonotonicMs();
    k.givenUp = sessionsGivenUp.load(std::memory_order_relaxed);
  }
  return true;
}

// Whether kept transaction k was begun behind a query and is past taking.
bool KeptTooLong(const KeptTxn& k) {
  return k.behindQuery && (pkMonotonicMs() - k.begunMs >= keptBehindQueryMs.load(std::memory_order_relaxed) ||
                           sessionsGivenUp.load(std::memory_order_relaxed) != k.givenUp);
}

}  // namespace

void smBeginAhead(int on) {
  const SmTmClientVector v = smGetTmClientVector();
  gAhead.wanted = (on == 1) && v.tmBegin == smTmBegin && v.tmEnd == smTmEnd;
  if (on != 0) return;
  gAhead.beginFor = 0;
  // The transactions begun for retrieves that did not come end unused.
  while (gAhead.kept > 0) EndKept(gAhead.kept - 1);
}

namespace {

// The begin asked behind the thread's next locks with an open, and the
// transaction it began, kept for the thread's next begin until taken.
thread_local bool gBeginBehindLocks = false;
thread_local bool gBegunBehindLocks = false;
thread_local tmidx gBegunIndex{};

}  // namespace

void smBeginBehindNextLocks(int on) {
  const SmTmClientVector v = smGetTmClientVector();
  gBeginBehindLocks = on != 0 && v.tmBegin == smTmBegin && v.tmEnd == smTmEnd;
  if (on != 0 || !gBegunBehindLocks) return;
  // Begun and not taken: ended unused.
  gBegunBehindLocks = false;
  for (int k = 0; k < gAhead.kept; ++k) {
    if (gAhead.txn[k].lockedFor == 0 && gAhead.txn[k].index.word0 == gBegunIndex.word0 &&
        gAhead.txn[k].index.word1 == gBegunIndex.word1) {
      EndKept(k);
      break;
    }
  }
}

namespace tb {

bool TakeBeginBehindLocks() {
  // A transaction begun so and ended since with the kept ones (the end of a
  // run of retrieves) is no longer waiting for the thread.
  bool kept = false;
  for (int k = 0; k < gAhead.kept && gBegunBehindLocks && !kept; ++k)
    kept = gAhead.txn[k].lockedFor == 0 && gAhead.txn[k].index.word0 == gBegunIndex.word0 &&
           gAhead.txn[k].index.word1 == gBegunIndex.word1;
  gBegunBehindLocks = kept;
  const bool wanted = gBeginBehindLocks && !gBegunBehindLocks && gAhead.kept < kKeptAhead;
  gBeginBehindLocks = false;
  return wanted;
}

bool SendBeginBehindLocks(SessionDescriptor* s) { return SendBeginBehind(s) == 0; }

bool ReadBeginBehindLocks(SessionDescriptor* s) {
  const int kept = gAhead.kept;
  if (!ReadBeginBehind(s)) return false;
  if (gAhead.kept > kept) {
    gBegunBehindLocks = true;
    gBegunIndex = gAhead.txn[gAhead.kept - 1].index;
  }
  return true;
}

}  // namespace tb

void smBeginForRetrieve(uint64_t objId) {
  const SmTmClientVector v = smGetTmClientVector();
  gAhead.beginFor = v.tmBegin == smTmBegin ? objId : 0;
}

int smTmBegin(tmidx* index) {
  const uint64_t beginFor = gAhead.beginFor;
  gAhead.beginFor = 0;
  for (int k = gAhead.kept - 1; k >= 0; --k)
    if (KeptTooLong(gAhead.txn[k])) EndKept(k);
  // The retrieve whose locks went ahead takes their transaction; any other
  // begin takes one kept without locks. Locks sent ahead for a retrieve
  // that another retrieve came in place of are given up with their
  // transaction.
  // Those sent for retrieves before the one taken did not come, and do not
  // now (a list is read in its order).
  int pick = -1;
  for (int k = 0; k < gAhead.kept && pick < 0; ++k)
    if (beginFor != 0 && gAhead.txn[k].lockedFor == beginFor) pick = k;
  if (beginFor != 0) {
    const uint32_t before = pick >= 0 ? gAhead.txn[pick].order : ~0u;
    for (int k = gAhead.kept - 1; k >= 0; --k)
      if (gAhead.txn[k].lockedFor != 0 && gAhead.txn[k].order < before) EndKept(k);
    pick = -1;
    for (int k = 0; k < gAhead.kept && pick < 0; ++k)
      if (gAhead.txn[k].lockedFor == beginFor) pick = k;
  }
  for (int k = 0; k < gAhead.kept && pick < 0; ++k)
    if (gAhead.txn[k].lockedFor == 0) pick = k;
  gBeginBehindLocks = false;
  if (pick >= 0) {
    if (index != nullptr) *index = gAhead.txn[pick].index;
    if (gBegunBehindLocks && gAhead.txn[pick].index.word0 == gBegunIndex.word0 &&
        gAhead.txn[pick].index.word1 == gBegunIndex.word1)
      gBegunBehindLocks = false;
    TakeKept(pick);
    return 0;
  }
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoTransaction;
  tb::BeginTxnRespFields answer{};
  int rc = BeginOnce(s, &answer);
  // A begin is sent at most three times: after a failed send, and after a
  // failed receive, each time on another session.
  for (int retry = 0; (rc == 1 || rc == 2) && retry < 2; ++retry) {
    SmTbAbortSession(s);
    SmTbCheckSessionPool();
    s = SmTbAcquireSession();
    if (s == nullptr) return kNoTransaction;
    rc = BeginOnce(s, &answer);
  }
  // A server that does not answer is not tried on other sessions: each
  // would wait as long again.
  if (rc == 1 || rc == 2 || rc == 4) {
    outMsgf(3602);
    SmTbAbortSession(s);
    return kNoTransaction;
  }
  if (rc == 3) {
    outMsgf(3602);
    SmTbReleaseSession(s);
    return kNoTransaction;
  }
  if (answer.returnCode == 0 && index != nullptr) *index = answer.index;
  SmTbReleaseSession(s);
  if (answer.returnCode == 0) tb::SmStaCacheAddTxnWatch(answer.index.word0, answer.index.word1);
  return answer.returnCode;
}

int smTmEnd(uint32_t word0, uint32_t word1, int abort) {
  tb::DropAheadOfTransaction(word0, word1);
  tb::DropLockedAhead(tmidx{word0, word1});
  if (gEndOffer.handle != nullptr && gEndOffer.word0 == word0 && gEndOffer.word1 == word1) gEndOffer = EndOffer{};
  EndOnItsWay way{};
  if (TakeEndOnItsWay(word0, word1, &way)) {
    // The commit went behind the scan's last answer: its answer is read
    // now. A change queued since (the caller did more than it said) is
    // flushed, refused by the server, which no longer has the transaction,
    // and reported: the end fails.
    int result = ReadEndOnItsWay(way);
    if (smFlushOpQueueImmediate(word0, word1) != 0 && result == 0) result = kNoTransaction;
    tb::SmStaCacheDeleteTxnWatch(word0, word1);
    tb::ForgetQueueFailure(word0, word1);
    tb::EndLockAheadAsk();
    return abort == 0 || result == kNoTransaction ? result : 0;
  }
  int early = 0;
  if (TakeEarlyEnd(word0, word1, &early)) {
    // The commit was asked and answered already; an abort asked answers 0
    // whatever the outcome, as below.
    tb::SmStaCacheDeleteTxnWatch(word0, word1);
    tb::ForgetQueueFailure(word0, word1);
    tb::EndLockAheadAsk();
    return abort == 0 || early == kNoTransaction ? early : 0;
  }
  int flushed = smFlushOpQueueImmediate(word0, word1);
  bool abortIt = abort != 0 || flushed != 0;
  int result = kNoTransaction;
  SessionDescriptor* s = SmTbAcquireSession();
  if (s != nullptr) {
    tb::TmEndFields fields{};
    fields.index.word0 = word0;
    fields.index.word1 = word1;
    fields.abort = abortIt ? 1 : 0;
    int length = 0;
    int built = tb::BuildTmEnd(fields, Buffer(s), SM_SERV_BUFFER_SIZE);
    // A commit within a run of transactions sends behind its end the next
    // retrieve's bounds and first fetch in its kept transaction (its locks
    // and open answered), the locks and open of the retrieves after it in
    // kept transactions without locks, and the begins of the next ones
    // (three kept in all).
    const bool ahead = !abortIt && gAhead.wanted && built >= 0;
    const int begins = ahead ? kKeptAhead - gAhead.kept : 0;
    bool broken = false;
    int scanned = 0;
    tmidx scanIndex{};
    tmidx lockedIn[kKeptAhead];
    int locks = 0;
    int behind = 0;
    unsigned char* verb = nullptr;
    if (!ahead) {
      verb = Request(s, built, &length, true);
    } else if (Send(s) == 0) {
      // The begins go last: the server writes a begin's answer at once with
      // those it holds before it, so that the answers of the end, the scan,
      // the locks and the open leave with the first begin's in one write.
      scanned = tb::SendScanAhead(s, &scanIndex);
      broken = scanned < 0;
      for (int k = 0; k < gAhead.kept && !broken && tb::LockAheadAsked(); ++k) {
        if (gAhead.txn[k].lockedFor != 0 || !tb::SendLockedAhead(s, gAhead.txn[k].index)) continue;
        gAhead.txn[k].lockedFor = ~0ull;  // settled below
        gAhead.txn[k].order = ++gLockOrder;
        lockedIn[locks++] = gAhead.txn[k].index;
      }
      while (behind < begins && !broken) {
        if (SendBeginBehind(s) == 0) behind += 1;
        else broken = true;
      }
      verb = Receive(s, &length);
    }
    if (ahead && verb == nullptr) {
      outMsgf(3602);
      SmTbAbortSession(s);
    }
    if (verb != nullptr) {
      tb::EndTxnFields answer{};
      if (tb::ReadEndTxn(verb, length, &answer) != 0) {
        outMsgf(3602);
      } else if (abort == 0 && answer.outcome != 1) {
        // A commit the server did not make is never a success, whatever
        // reason it gives (0 when it aborted on its own account).
        result = answer.reason != 0 ? answer.reason : 2;
      } else if (abort == 0 && abortIt) {
        result = kNoTransaction;  // the flush failed: the transaction was aborted
      } else {
        result = 0;
      }
      // The answers of what went behind, in their order; one lost, or a
      // begin that could not be sent whole, leaves the session unusable.
      bool lost = broken;
      if (scanned > 0 && !lost) {
        lost = !tb::ReadScanAhead(s, scanIndex);
        if (!lost) scanned = 0;  // read: nothing of it is left on the server
      }
      for (int i = 0; i < locks && !lost; ++i) lost = !tb::ReadLockedAhead(s, lockedIn[i]);
      for (int i = 0; i < behind && !lost; ++i) lost = !ReadBeginBehind(s);
      if (lost || broken) SmTbAbortSession(s);
      else SmTbReleaseSession(s);
    }
    // The kept transactions whose locks went are the next retrieves'; their
    // answers lost, they are given up, as is the one whose scan went and
    // was not read (its requests may still be served on the lost session).
    for (int k = 0; k < gAhead.kept; ++k) {
      const bool scanLost = scanned != 0 && gAhead.txn[k].index.word0 == scanIndex.word0 &&
                            gAhead.txn[k].index.word1 == scanIndex.word1;
      if (gAhead.txn[k].lockedFor != ~0ull && !scanLost) continue;
      const uint64_t objId = scanLost ? 0 : tb::LockedAheadFor(gAhead.txn[k].index);
      if (objId != 0) {
        gAhead.txn[k].lockedFor = objId;
      } else {
        gAhead.txn[k].lockedFor = 0;
        if (scanLost) scanned = 0;
        EndKept(k);
        k = -1;  // the kept ones moved up: from the first again
      }
    }
  }
  // A request of locks ahead serves this commit only.
  tb::EndLockAheadAsk();
  // The handle blocks of the transaction go at every end, answered or not.
  tb::SmStaCacheDeleteTxnWatch(word0, word1);
  tb::ForgetQueueFailure(word0, word1);
  return result;
}

namespace {

// The lock a TmLock or TmUnLock verb names: the transaction's index, the
// lock's type and name space, and its key.
template <class Fields>
void FillLockName(Fields* fields, uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                  uint16_t keyLength) {
  fields->index.word0 = word0;
  fields->index.word1 = word1;
  fields->type = type;
  fields->nameSpace = nameSpace;
  fields->key = static_cast<const unsigned char*>(key);
  fields->keyLength = keyLength;
}

// A TmLock of the session's own (its answer on this session) built in its
// buffer: false when it does not fit.
bool BuildLockRequest(SessionDescriptor* s, uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace,
                      const void* key, uint16_t keyLength, int mode, int wait) {
  // A transaction whose commit went behind its scan asks for nothing more.
  if (tb::EndWentBehindScan(word0, word1)) return false;
  tb::TmLockFields fields{};
  fields.sessionFlag = 1;
  FillLockName(&fields, word0, word1, type, nameSpace, key, keyLength);
  fields.mode = static_cast<uint8_t>(mode);
  fields.wait = static_cast<uint8_t>(wait);
  fields.sessionNumber = s->sessNum;
  return tb::BuildTmLock(fields, Buffer(s), SM_SERV_BUFFER_SIZE) >= 0;
}

}  // namespace

int smTmLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
             int mode, int wait) {
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoTransaction;
  if (!BuildLockRequest(s, word0, word1, type, nameSpace, key, keyLength, mode, wait)) {
    SmTbReleaseSession(s);
    return kNoTransaction;
  }
  int32_t number = static_cast<int32_t>(s->sessNum);
  admResAddSess(number, nullptr, nullptr, s);
  int length = 0;
  unsigned char* verb = nullptr;
  bool ok = Send(s) == 0 && (verb = Receive(s, &length)) != nullptr;
  admResRemoveSess(number);
  int32_t code = 0;
  if (!ok || tb::ReadRC(verb, length, &code) != 0) {
    outMsgf(3602);
    SmTbAbortSession(s);
    return kNoTransaction;
  }
  SmTbReleaseSession(s);
  return code;
}

namespace tb {

void SendLockChain(SessionDescriptor* s, uint32_t word0, uint32_t word1, const TmLockAsk* asks, LockChain* c) {
  c->failedAt = c->count;
  for (; c->sent < c->count; ++c->sent) {
    const TmLockAsk& a = asks[c->sent];
    tb::TmLockFields fields{};
    fields.sessionFlag = 1;
    fields.index.word0 = word0;
    fields.index.word1 = word1;
    fields.type = a.type;
    fields.nameSpace = a.nameSpace;
    fields.key = static_cast<const unsigned char*>(a.key);
    fields.keyLength = a.keyLength;
    fields.mode = static_cast<uint8_t>(a.mode);
    fields.wait = static_cast<uint8_t>(c->sent + 1 < c->count ? c->wait : 0);
    fields.sessionNumber = s->sessNum;
    if (tb::BuildTmLock(fields, Buffer(s), SM_SERV_BUFFER_SIZE) < 0) {
      // Answered as smTmLock answers a lock it cannot build, once those
      // before it are in; nothing after it is sent.
      c->failedAt = c->sent;
      c->result = kNoTransaction;
      return;
    }
    if (Send(s) != 0) {
      c->lost = true;
      return;
    }
  }
}

void ReadLockChain(SessionDescriptor* s, LockChain* c) {
  for (; c->answered < c->sent && !c->lost; ++c->answered) {
    int length = 0;
    unsigned char* verb = Receive(s, &length);
    int32_t code = 0;
    if (verb == nullptr || tb::ReadRC(verb, length, &code) != 0) {
      c->lost = true;
      break;
    }
    if (code != TM_LOCK_GRANTED && c->answered < c->failedAt) {
      c->failedAt = c->answered;
      c->result = code;
    }
  }
  // A lock whose answer did not come fails as smTmLock fails it, unless
  // one before it was refused (that refusal is the answer).
  if (c->lost && c->failedAt > c->answered) {
    outMsgf(3602);
    c->failedAt = c->answered;
    c->result = kNoTransaction;
  }
}

int FinishLockChain(uint32_t word0, uint32_t word1, const TmLockAsk* asks, LockChain* c, int* refused) {
  if (c->failedAt == c->count - 1 && c->result == TM_LOCK_BUSY && c->wait != 0) {
    // Only the last lock was busy: asked again, waiting, as it would have been.
    const TmLockAsk& last = asks[c->count - 1];
    c->result = smTmLock(word0, word1, last.type, last.nameSpace, last.key, last.keyLength, last.mode, c->wait);
    if (c->result == TM_LOCK_GRANTED) c->failedAt = c->count;
  }
  *refused = c->failedAt;
  return c->result;
}

bool OwnLockClient() {
  SmTmClientVector v = smGetTmClientVector();
  return v.tmLock == smTmLock && v.tmLockInOrder == smTmLockInOrder;
}

}  // namespace tb

int smTmLockInOrder(uint32_t word0, uint32_t word1, const TmLockAsk* asks, int count, int wait, int* refused) {
  *refused = count;
  if (count <= 0) return 0;
  SmTmClientVector v = smGetTmClientVector();
  if (v.tmLock != smTmLock) {
    // Another lock client (a test's) is asked one lock at a time.
    for (int i = 0; i < count; ++i) {
      const TmLockAsk& a = asks[i];
      int rc = v.tmLock != nullptr ? v.tmLock(word0, word1, a.type, a.nameSpace, a.key, a.keyLength, a.mode, wait)
                                   : kNoTransaction;
      if (rc != TM_LOCK_GRANTED) {
        *refused = i;
        return rc;
      }
    }
    return 0;
  }
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) {
    *refused = 0;
    return kNoTransaction;
  }
  int32_t number = static_cast<int32_t>(s->sessNum);
  admResAddSess(number, nullptr, nullptr, s);
  // Every lock goes out before the first answer is read; the server serves
  // them in order.
  tb::LockChain c(count, wait);
  tb::SendLockChain(s, word0, word1, asks, &c);
  tb::ReadLockChain(s, &c);
  admResRemoveSess(number);
  if (c.lost) SmTbAbortSession(s);
  else SmTbReleaseSession(s);
  return tb::FinishLockChain(word0, word1, asks, &c, refused);
}

void smTmUnLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                uint16_t keyLength) {
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return;
  tb::TmUnLockFields fields{};
  FillLockName(&fields, word0, word1, type, nameSpace, key, keyLength);
  int length = 0;
  unsigned char* verb = Request(s, tb::BuildTmUnLock(fields, Buffer(s), SM_SERV_BUFFER_SIZE), &length, true);
  if (verb == nullptr) return;
  tb::TmUnLockFields echo{};
  if (tb::ReadTmUnLock(verb, length, &echo) != 0) outMsgf(3602);
  SmTbReleaseSession(s);
}

void smTmUnLockInOrder(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count) {
  if (count <= 0) return;
  SmTmClientVector v = smGetTmClientVector();
  if (v.tmUnLock != smTmUnLock) {
    // Another lock client (a test's) is asked one unlock at a time.
    for (int i = 0; i < count && v.tmUnLock != nullptr; ++i)
      v.tmUnLock(word0, word1, names[i].type, names[i].nameSpace, names[i].key, names[i].keyLength);
    return;
  }
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return;
  // Every unlock goes out before the first echo is read; the server serves
  // them in order.
  int sent = 0;
  bool lost = false;
  for (; sent < count; ++sent) {
    tb::TmUnLockFields fields{};
    FillLockName(&fields, word0, word1, names[sent].type, names[sent].nameSpace, names[sent].key,
                 names[sent].keyLength);
    // One that cannot be built fails the session, as in smTmUnLock.
    if (tb::BuildTmUnLock(fields, Buffer(s), SM_SERV_BUFFER_SIZE) < 0 || Send(s) != 0) {
      lost = true;
      break;
    }
  }
  for (int read = 0; read < sent && !lost; ++read) {
    int length = 0;
    unsigned char* verb = Receive(s, &length);
    if (verb == nullptr) {
      lost = true;
      break;
    }
    tb::TmUnLockFields echo{};
    if (tb::ReadTmUnLock(verb, length, &echo) != 0) outMsgf(3602);
  }
  if (lost) {
    outMsgf(3602);
    SmTbAbortSession(s);
    return;
  }
  SmTbReleaseSession(s);
}

// ===========================================================================
// Ids, options, storage pools
// ===========================================================================

namespace {

// Counts the request's changes for every read-ahead when the request ends.
struct ChangesAfter {
  ~ChangesAfter() { tb::NoteRemoteChangeAll(); }
};

// Builds the id request in the session's buffer: its length, or -1.
int BuildIdRequest(SessionDescriptor* s, uint32_t keyType, uint32_t wanted, const tmidx& index) {
  tb::AssignIdRequestFields fields{};
  fields.keyType = keyType;
  fields.count = wanted;
  fields.index = index;
  return tb::BuildAssignIdRequest(fields, Buffer(s), SM_SERV_BUFFER_SIZE);
}

// Takes the ids of an answer (at most `wanted`): 0, or 8 when it is not the
// answer of that key type.
int TakeIds(const unsigned char* verb, int length, uint32_t keyType, uint32_t wanted, HiLo64* ids,
            uint32_t* received, int32_t* serverCode) {
  tb::AssignIdRespFields answer{};
  if (tb::ReadAssignIdResp(verb, length, &answer) != 0 || answer.keyType != keyType) return kNoSession;
  uint32_t count = answer.count < wanted ? answer.count : wanted;
  for (uint32_t i = 0; i < count && ids != nullptr; ++i) ids[i] = tb::AssignedId(answer, i);
  if (received != nullptr) *received = count;
  if (serverCode != nullptr) *serverCode = answer.returnCode;
  return 0;
}

}  // namespace

int smIdVerbReq(uint32_t keyType, uint32_t wanted, tmTxnDesc* transaction, HiLo64* ids, uint32_t* received,
                int32_t* serverCode) {
  if (received != nullptr) *received = 0;
  ChangesAfter counted;  // the server may change rows of the catalogue
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoSession;
  int length = 0;
  tmidx index = transaction != nullptr ? tmGetTmidx(transaction) : tmidx{};
  unsigned char* verb = Request(s, BuildIdRequest(s, keyType, wanted, index), &length);
  if (verb == nullptr) return kNoSession;
  int rc = TakeIds(verb, length, keyType, wanted, ids, received, serverCode);
  SmTbReleaseSession(s);
  return rc;
}

namespace {

// The transaction's end, as smTmEnd would send it for the commit, sent
// right behind the request before it: false when it did not go whole.
bool SendCommitBehind(SessionDescriptor* s, const tmidx& index) {
  tb::TmEndFields end{};
  end.index = index;
  end.abort = 0;
  return tb::BuildTmEnd(end, Buffer(s), SM_SERV_BUFFER_SIZE) >= 0 && Send(s) == 0;
}

}  // namespace

int smIdVerbReqAndEnd(uint32_t keyType, uint32_t wanted, tmTxnDesc* transaction, HiLo64* ids, uint32_t* received,
                      int32_t* serverCode) {
  tmidx index = transaction != nullptr ? tmGetTmidx(transaction) : tmidx{};
  // Only this client's own end finds the answer kept, and only an end that
  // would send nothing before its TmEnd can go now.
  if (transaction == nullptr || smGetTmClientVector().tmEnd != smTmEnd ||
      !tb::EndNeedsNoFlush(index.word0, index.word1))
    return smIdVerbReq(keyType, wanted, transaction, ids, received, serverCode);
  if (received != nullptr) *received = 0;
  ChangesAfter counted;  // the server may change rows of the catalogue
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoSession;
  int built = BuildIdRequest(s, keyType, wanted, index);
  if (built < 0 || Send(s) != 0) {
    // Nothing of the end went out: the transaction's end sends it.
    if (built >= 0) outMsgf(3174, PeerName(s));
    SmTbAbortSession(s);
    return kNoSession;
  }
  if (!SendCommitBehind(s, index)) {
    outMsgf(3602);
    KeepEarlyEnd(index.word0, index.word1, kNoTransaction);
    outMsgf(3174, PeerName(s));
    SmTbAbortSession(s);
    return kNoSession;
  }
  int length = 0;
  unsigned char* verb = Receive(s, &length);
  if (verb == nullptr) {
    // The end's answer went with the session.
    outMsgf(3174, PeerName(s));
    outMsgf(3602);
    KeepEarlyEnd(index.word0, index.word1, kNoTransaction);
    SmTbAbortSession(s);
    return kNoSession;
  }
  int rc = TakeIds(verb, length, keyType, wanted, ids, received, serverCode);
  KeepEarlyEnd(index.word0, index.word1, ReadCommitAnswer(s));
  return rc;
}

int smTmLockAndEnd(tmTxnDesc* transaction, const TmLockAsk* ask, int wait, int* ended) {
  *ended = 0;
  const tmidx index = tmGetTmidx(transaction);
  const SmTmClientVector v = smGetTmClientVector();
  // Only this client's own end finds the answer kept, and only an end that
  // would send nothing before its TmEnd can go now.
  if (v.tmLock != smTmLock || v.tmEnd != smTmEnd || !tb::EndNeedsNoFlush(index.word0, index.word1) ||
      (ask->key == nullptr && ask->keyLength > 0) || !tmIsValidLockMode(ask->mode))
    return tmLock(transaction, ask->type, ask->nameSpace, ask->key, ask->keyLength, ask->mode, wait);
  // What the transaction's end reads and drops first goes before its lock,
  // so that nothing of it is left on the server when the end arrives.
  tb::DropAheadOfTransaction(index.word0, index.word1);
  tb::DropLockedAhead(index);
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoTransaction;
  if (!BuildLockRequest(s, index.word0, index.word1, ask->type, ask->nameSpace, ask->key, ask->keyLength, ask->mode,
                        wait)) {
    SmTbReleaseSession(s);
    return kNoTransaction;
  }
  int32_t number = static_cast<int32_t>(s->sessNum);
  admResAddSess(number, nullptr, nullptr, s);
  if (Send(s) != 0) {
    // Nothing of the end went out: the transaction's end sends it.
    admResRemoveSess(number);
    outMsgf(3602);
    SmTbAbortSession(s);
    return kNoTransaction;
  }
  *ended = 1;
  // A scan whose next bounds wait for its first rows' end, read behind
  // this thread's last locks, sends them behind the end.
  bool riderLost = false;
  TableHandle* rider = nullptr;
  if (!SendCommitBehind(s, index) || (rider = tb::SendNextBoundsBehindEnd(s, &riderLost), riderLost)) {
    admResRemoveSess(number);
    outMsgf(3602);
    KeepEarlyEnd(index.word0, index.word1, kNoTransaction);
    SmTbAbortSession(s);
    return kNoTransaction;
  }
  int length = 0;
  unsigned char* verb = Receive(s, &length);
  admResRemoveSess(number);
  int32_t code = 0;
  if (verb == nullptr || tb::ReadRC(verb, length, &code) != 0) {
    // The end's answer went with the session.
    outMsgf(3602);
    KeepEarlyEnd(index.word0, index.word1, kNoTransaction);
    if (rider != nullptr) tb::NextBoundsBehindEndLost(rider);
    SmTbAbortSession(s);
    return kNoTransaction;
  }
  KeepEarlyEnd(index.word0, index.word1, ReadCommitAnswer(s, rider));
  return code;
}

namespace tb {

int ClientQueryServerOption(const char* name, OptionValue* value) {
  if (name == nullptr || name[0] == '\0' || value == nullptr) return 2;
  size_t nameLength = std::strlen(name);
  if (nameLength > 0xFFFF) return 2;
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoSession;
  tb::QueryServerOptionFields fields{};
  fields.name = reinterpret_cast<const unsigned char*>(name);
  fields.nameLength = static_cast<uint16_t>(nameLength);
  int built = tb::BuildQueryServerOption(fields, Buffer(s), SM_SERV_BUFFER_SIZE);
  if (built < 0) {
    SmTbReleaseSession(s);
    return 3;
  }
  int length = 0;
  unsigned char* verb = Request(s, built, &length);
  if (verb == nullptr) return kNoSession;
  tb::QueryServerOptionRespFields answer{};
  int result = 0;
  if (tb::ReadQueryServerOptionResp(verb, length, &answer) != 0) {
    result = kNoSession;
  } else if (answer.returnCode != 0) {
    result = answer.returnCode;
  } else if (answer.nameLength < nameLength || std::memcmp(answer.name, name, nameLength) != 0) {
    result = kNoSession;
  } else {
    switch (answer.kind) {
      case TB_OPTION_STRING: {
        char* text = static_cast<char*>(PK_ALLOC(answer.valueLength + 1u));
        if (text == nullptr) {
          result = 3;
          break;
        }
        if (answer.valueLength > 0) std::memcpy(text, answer.value, answer.valueLength);
        text[answer.valueLength] = '\0';
        value->kind = OPT_KIND_TEXT;
        value->text = text;
        value->value = 0;
        value->highValue = 0;
        break;
      }
      case TB_OPTION_INTEGER:
        value->kind = OPT_KIND_INTEGER;
        value->value = answer.integer;
        break;
      case TB_OPTION_INT64:
        value->kind = OPT_KIND_INT64;
        value->value = static_cast<int32_t>(answer.low);
        value->highValue = static_cast<int32_t>(answer.high);
        break;
      case TB_OPTION_YESNO:
        value->kind = OPT_KIND_FLAG;
        value->value = answer.yesNo;
        break;
      default: result = kNoSession; break;
    }
  }
  SmTbReleaseSession(s);
  return result;
}

}  // namespace tb

int smGetStgPoolInfo(tmTxnDesc* transaction, int32_t poolId, int32_t* collocation, int32_t* maxScratch,
                     int32_t* definedVolumes, int32_t* emptyVolumes, int32_t* scratchVolumes,
                     int32_t* reservedScratch, int32_t* devClassId, uint16_t* access, uint16_t* dataFormat) {
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoSession;
  tb::StgPoolInfoQryFields fields{};
  fields.poolId = poolId;
  if (transaction != nullptr) fields.index = tmGetTmidx(transaction);
  int length = 0;
  unsigned char* verb = Request(s, tb::BuildStgPoolInfoQry(fields, Buffer(s), SM_SERV_BUFFER_SIZE), &length);
  if (verb == nullptr) return kNoSession;
  tb::StgPoolInfoRespFields answer{};
  if (tb::ReadStgPoolInfoResp(verb, length, &answer) != 0) {
    SmTbReleaseSession(s);
    return kNoSession;
  }
  SmTbReleaseSession(s);
  if (answer.returnCode != 0) {
    OUT_DIAG("Storage pool (%d) is not found on Database Server.\n", poolId);
    OUT_DIAG("This Storage Agent's Storage Pool Configuration Data is not up to date with respect to the Database "
             "Server.\n");
    return answer.returnCode;
  }
  *collocation = answer.collocation;
  *maxScratch = answer.maxScratch;
  *definedVolumes = answer.definedVolumes;
  *emptyVolumes = answer.emptyVolumes;
  *scratchVolumes = answer.scratchVolumes;
  *reservedScratch = answer.reservedScratch;
  *devClassId = answer.devClassId;
  *access = answer.access;
  *dataFormat = answer.dataFormat;
  return 0;
}

int smUpdateStgPoolInfo(int32_t poolId, uint32_t action) {
  ChangesAfter counted;  // the server may change rows of the catalogue
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoSession;
  tb::StgPoolInfoUpdFields fields{};
  fields.poolId = poolId;
  fields.action = action;
  if (tb::BuildStgPoolInfoUpd(fields, Buffer(s), SM_SERV_BUFFER_SIZE) < 0 || SendAndFlush(s) != 0) {
    SmTbAbortSession(s);
    return kNoSession;
  }
  SmTbReleaseSession(s);
  return 0;
}

// ===========================================================================
// Policy domains
// ===========================================================================

int smLoadDomain(uint32_t word0, uint32_t word1, void* domain, int32_t domainId) {
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoSession;
  std::string own = OwnName();
  tb::PmLoadDomainFields fields{};
  fields.index.word0 = word0;
  fields.index.word1 = word1;
  fields.domainId = domainId;
  fields.name = reinterpret_cast<const unsigned char*>(own.data());
  fields.nameLength = static_cast<uint16_t>(own.size());
  int length = 0;
  unsigned char* verb = nullptr;
  tb::PmLoadDomainRespFields first{};
  if (tb::BuildPmLoadDomain(fields, Buffer(s), SM_SERV_BUFFER_SIZE) < 0 || Send(s) != 0 ||
      (verb = Receive(s, &length)) == nullptr || tb::ReadPmLoadDomainResp(verb, length, &first) != 0 ||
      first.returnCode != 0) {
    outMsgf(3602);
    SmTbAbortSession(s);
    return kNoSession;
  }
  // The server's handle of the domain, which the release of the entry names.
  if (domain != nullptr) tb::CallUpper(&TbUpperCalls::pmSetLoadServerHandle, domain, first.cacheHandle);
  int result = 0;
  bool clean = false;
  for (;;) {
    verb = Receive(s, &length);
    if (verb == nullptr) {
      outMsgf(3602);
      SmTbAbortSession(s);
      return kNoSession;
    }
    uint32_t code = SmGetVerbCode(verb);
    int handler = -1;
    // The definition verbs' readers, -1 for any other verb.
    int (*TbUpperCalls::*reader)(SessionDescriptor*, unsigned char*, void*) = nullptr;
    if (code == VERB_DomainDef) reader = &TbUpperCalls::SmDoDomainDef;
    else if (code == VERB_PolicySetDefEx) reader = &TbUpperCalls::SmDoPolicySetDefEx;
    else if (code == VERB_MgmtClassDefEx) reader = &TbUpperCalls::SmDoMgmtClassDefEx;
    else if (code == VERB_CopyGroupDefEx) reader = &TbUpperCalls::SmDoCopyGroupDefEx;
    if (reader != nullptr) handler = tb::CallUpper(reader, -1, s, verb, domain);
    if (handler > 0) {
      result = handler;
      break;  // the stream is left unread: the session is not pooled again
    }
    if (handler == 0) continue;
    tb::PmLoadDomainRespFields answer{};
    if (tb::ReadPmLoadDomainResp(verb, length, &answer) == 0) {
      clean = true;
      if (answer.endOfData == tb::TB_PM_LOAD_END) {
        result = answer.returnCode;  // the server could not send the whole domain
        break;
      }
      result = answer.returnCode;
      if (result == 0) {
        outMsgf(3603, own.c_str());
        result = 5;
      }
      break;
    }
    // Any other verb: the rest of the stream cannot be trusted.
    outMsgf(3603, own.c_str());
    result = kNoSession;
    break;
  }
  if (clean) SmTbReleaseSession(s);
  else SmTbAbortSession(s);
  return result;
}

namespace tb {

void ClientReleaseDomain(int32_t domainId, int scope) {
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    outMsgf(3601, domainId);
    return;
  }
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) {
    tmAbort(txn);
    return;
  }
  std::string own = OwnName();
  tb::PmUnLoadDomainFields fields{};
  fields.index = tmGetTmidx(txn);
  fields.domainId = domainId;
  fields.scope = static_cast<uint8_t>(scope == 1 ? 1 : 2);
  fields.name = reinterpret_cast<const unsigned char*>(own.data());
  fields.nameLength = static_cast<uint16_t>(own.size());
  if (tb::BuildPmUnLoadDomain(fields, Buffer(s), SM_SERV_BUFFER_SIZE) < 0 || SendAndFlush(s) != 0) {
    outMsgf(3601, domainId);
    SmTbAbortSession(s);
    tmAbort(txn);
    return;
  }
  SmTbReleaseSession(s);
  tmEnd(txn);
}

// ===========================================================================
// Start-up requests
// ===========================================================================

int ClientCancelOldSess() {
  const ServerOptions* options = optServerOptions();
  if (options == nullptr || !IsValidDateTime(options->startTime, 6, 0, 0)) return 2;
  PackedDate start{options->startTime[0], options->startTime[1], options->startTime[2],
                   options->startTime[3], options->startTime[4], options->startTime[5]};
  AdjustLocalDate(&start);
  tb::CancelOldSessionsFields fields{};
  SmConvertToNetDate(start, fields.startTime);
  std::string own = OwnName();
  fields.name = reinterpret_cast<const unsigned char*>(own.data());
  fields.nameLength = static_cast<uint16_t>(own.size());
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) {
    OUT_DIAG("Error Beginning Storage Service Cancel Session transaction.\n");
    return kNoSession;
  }
  if (tb::BuildCancelOldSessions(fields, Buffer(s), SM_SERV_BUFFER_SIZE) < 0 || SendAndFlush(s) != 0) {
    SmTbAbortSession(s);
    return kNoSession;
  }
  SmTbReleaseSession(s);
  return 0;
}

}  // namespace tb

int smSendRefreshVolumeHistory() {
  ChangesAfter counted;  // the server may change rows of the catalogue
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return kNoSession;
  if (tb::BuildRefreshVolumeHistory(Buffer(s), SM_SERV_BUFFER_SIZE) < 0 || SendAndFlush(s) != 0) {
    outMsgf(3605);
    SmTbAbortSession(s);
    return kNoSession;
  }
  SmTbReleaseSession(s);
  return 0;
}

// ===========================================================================
// Clock alignment
// ===========================================================================

namespace {

// The system's own clocks, without the adjustments in force.
PackedDate RawLocal() { return ConvertFromTimeT(pkNow()); }
PackedDate RawGmt() {
  time_t now = pkNow();
  struct tm broken {};
  pkGmtTime(&now, &broken);
  return ConvertFromTM(&broken);
}

// Seconds from a to b: positive when b is later.
int32_t Distance(PackedDate a, PackedDate b) {
  int cmp = CmpDate(a, b);
  if (cmp == 0) return 0;
  int64_t seconds = SecondsBetween(a, b);
  if (seconds < 0) seconds = 0;
  return static_cast<int32_t>(cmp < 0 ? seconds : -seconds);
}

}  // namespace

namespace tb {

int GetTimeAdjust(SessionDescriptor* s, int32_t* local, int32_t* utc) {
  if (tb::BuildTimeQry(Buffer(s), SM_SERV_BUFFER_SIZE) < 0) return 2;
  PackedDate l0 = RawLocal(), g0 = RawGmt();
  if (Send(s) != 0) return 2;
  int length = 0;
  unsigned char* verb = Receive(s, &length);
  if (verb == nullptr) return 2;
  PackedDate l1 = RawLocal();
  tb::TimeQryRespFields answer{};
  if (tb::ReadTimeQryResp(verb, length, &answer) != 0) return 2;
  int64_t turnaround = SecondsBetween(l0, l1);
  if (turnaround < 0) turnaround = 0;
  *local = Distance(l0, answer.local) - static_cast<int32_t>(turnaround);
  *utc = Distance(g0, answer.gmt) - static_cast<int32_t>(turnaround);
  return 0;
}

void ClientAdjustTime() {
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) {
    outMsgf(3602);
    return;
  }
  int32_t local[4] = {}, utc[4] = {};
  bool all = true;
  for (int i = 0; i < 4 && all; ++i) all = GetTimeAdjust(s, &local[i], &utc[i]) == 0;
  if (all) SetTimeAdjust((local[1] + local[2] + local[3]) / 3, (utc[1] + utc[2] + utc[3]) / 3);
  else outMsgf(3602);
  SmTbReleaseSession(s);
}

// ===========================================================================
// Start of the client
// ===========================================================================

void SmDbClientInit() {
  // Slots that a test (or a scripted database server) filled stay as they are.
  SmTmClientVector tm = smSetTmClientVector(nullptr);
  if (tm.tmBegin == nullptr) tm.tmBegin = smTmBegin;
  if (tm.tmEnd == nullptr) tm.tmEnd = smTmEnd;
  if (tm.tmLock == nullptr) tm.tmLock = smTmLock;
  if (tm.tmUnLock == nullptr) tm.tmUnLock = smTmUnLock;
  if (tm.flushOpQueueImmediate == nullptr) tm.flushOpQueueImmediate = smFlushOpQueueImmediate;
  if (tm.tmLockInOrder == nullptr) tm.tmLockInOrder = smTmLockInOrder;
  if (tm.tmUnLockInOrder == nullptr) tm.tmUnLockInOrder = smTmUnLockInOrder;
  smSetTmClientVector(&tm);
  SmDbStartupVector startup = smGetDbStartupVector();
  if (startup.cancelOldSess == nullptr) startup.cancelOldSess = ClientCancelOldSess;
  if (startup.queryServerOption == nullptr) startup.queryServerOption = ClientQueryServerOption;
  if (startup.releaseDomain == nullptr) startup.releaseDomain = ClientReleaseDomain;
  if (startup.adjustTime == nullptr) startup.adjustTime = ClientAdjustTime;
  smSetDbStartupVector(&startup);
  SmDbClientTablesInit();
}

}  // namespace tb
