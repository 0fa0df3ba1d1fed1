// The storage agent's backend of the table calls: each call on a catalogue
// table becomes one TbOp on a pooled database-server session, or, for the
// inserts, updates and deletes of most tables, an entry of the process-wide
// operation queue that travels later as one TbBatchOp. Also the inventory
// batch of a client session. See table/README.md, "Remote table calls".
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"
#include "table/tb.h"
#include "table/tb_keys.h"
#include "table/tb_int.h"

namespace {

constexpr int kNoSession = TB_NO_SESSION;        // 7
constexpr int kCommFailure = TB_COMM_FAILURE;    // 17
constexpr int kNoTransaction = 7;                 // a lock call that failed (table/dbclient.cpp)
constexpr int kQueueRefused = TB_COMM_FAILURE;   // 17: a refused queue entry
constexpr int kQueueFlushFailed = 8;             // inside the queue's own flush
constexpr int kBatchRefused = 18;                // an inventory verb not taken
constexpr int kBatchNotSent = 15;                // an inventory batch not sent
constexpr int kRowBufferSize = 2000;             // a row in the network form
constexpr uint32_t kQueueSize = tb::TB_MAX_VERB; // 1,048,576
constexpr uint32_t kInvBatchLimit = tb::TB_MAX_VERB - tb::TB_BATCH_FIXED;  // 1,048,535

// The seven tables whose changes are never queued.
const char* const kNeverQueued[] = {"AS.VolList",           "Activity.Summary", "Restore.Objects",
                                    "Seq.Volume.History",   "AS.Volume.Status", "AS.Volume.Assignment",
                                    "MMS.Lib.Inventory"};

// The process-wide operation queue. `busy` is held by the thread that adds to
// or sends the queue, across the whole exchange of a flush.
struct OpQueue {
  std::mutex mutex;
  std::condition_variable condition;
  bool busy = false;
  unsigned char* buffer = nullptr;  // one TbBatchOp of type 0, kQueueSize bytes
  // Transactions that had entries in a queue whose flush failed after it was
  // (perhaps) sent: their entries are gone, so each of them fails until it
  // ends. Guarded by `mutex`.
  std::vector<tmidx> failed;
  // Its size, written under `mutex`: read without it by every row a scan
  // gives (none failed, as nearly always, takes no lock).
  std::atomic<size_t> failedCount{0};
};

OpQueue& Queue() {
  static OpQueue queue;
  return queue;
}

bool SameIndex(const tmidx& a, uint32_t word0, uint32_t word1) { return a.word0 == word0 && a.word1 == word1; }

bool HasFailed(uint32_t word0, uint32_t word1) {
  OpQueue& q = Queue();
  if (q.failedCount.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(q.mutex);
  for (const tmidx& t : q.failed)
    if (SameIndex(t, word0, word1)) return true;
  return false;
}

// Waits for and takes the busy flag; Release gives it back and signals.
void TakeBusy() {
  OpQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  q.condition.wait(lock, [&q] { return !q.busy; });
  q.busy = true;
}

void ReleaseBusy() {
  OpQueue& q = Queue();
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    q.busy = false;
  }
  q.condition.notify_one();
}

bool QueueSwitchedOn() {
  const ServerOptions* options = optServerOptions();
  return options == nullptr || options->tbOpQueue != 0;
}

uint32_t QueueCount(const unsigned char* queue) { return GetTwo(queue + 14); }

void EmptyQueue(unsigned char* queue) {
  SetFour(queue + 8, tb::TB_BATCH_FIXED);
  SetTwo(queue + 14, 0);
}

// Every transaction with an entry in the queue fails from now on; the queue
// is emptied. The busy flag is held.
void DropQueue(unsigned char* queue) {
  OpQueue& q = Queue();
  uint32_t total = GetFour(queue + 8);
  uint32_t at = tb::TB_BATCH_FIXED;
  std::lock_guard<std::mutex> guard(q.mutex);
  while (at + tb::TB_TBOP_FIXED <= total) {
    tmidx index = tb::GetTmidx(queue + at + 13);
    bool known = false;
    for (const tmidx& t : q.failed) known = known || SameIndex(t, index.word0, index.word1);
    if (!known) q.failed.push_back(index);
    q.failedCount.store(q.failed.size(), std::memory_order_release);
    uint32_t length = GetFour(queue + at + 8);
    if (length < tb::TB_TBOP_FIXED) break;
    at += length;
  }
  EmptyQueue(queue);
}

// A flush whose batch went out on `session` and whose answer is still owed
// (`owed`): the caller may send its own request behind the batch on the same
// session before the answer is read, and the server serves the two in
// order. The busy flag is held while the answer is owed.
struct Flush {
  SessionDescriptor* session = nullptr;
  int32_t number = 0;
  bool owed = false;
};

// Sends the queue's batch on a pool session (the busy flag held, the queue
// not empty): 0, or 8 (no session: the entries wait; or the send failed:
// the entries are dropped).
int SendQueue(Flush* f) {
  OpQueue& q = Queue();
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) {
    OUT_DIAG("Error acquiring session.~");
    return kQueueFlushFailed;  // nothing was sent: the entries wait for the next flush
  }
  int32_t number = static_cast<int32_t>(s->sessNum);
  admResAddSess(number, nullptr, nullptr, s);
  if (SmSendVerb(s, q.buffer) != 0) {
    admResRemoveSess(number);
    SmTbAbortSession(s);
    OUT_DIAG("Error sending verb.~");
    // Part of the batch may have reached the server: nothing is sent again.
    DropQueue(q.buffer);
    return kQueueFlushFailed;
  }
  f->session = s;
  f->number = number;
  f->owed = true;
  return 0;
}

// Reads the answer of the batch sent: 0, the code of the first failed
// operation of this transaction, or 8 after the session was aborted and the
// entries dropped. The session stays the caller's unless it was aborted
// (f->session then null).
int ReadQueueAnswer(Flush* f, uint32_t word0, uint32_t word1) {
  OpQueue& q = Queue();
  SessionDescriptor* s = f->session;
  f->owed = false;
  unsigned char* in = SmRecvVerb(s);
  tb::TbBatchFields answer;
  bool read = in != nullptr && tb::ReadBatchAnswer(in, static_cast<int>(SmGetVerbLength(in)), &answer) == 0 &&
              answer.count == QueueCount(q.buffer);
  admResRemoveSess(f->number);
  if (!read) {
    if (in == nullptr) outMsgf(3174, s->servSess != nullptr ? s->servSess->targetName : "");
    else outMsgf(3602);
    SmTbAbortSession(s);
    f->session = nullptr;
    DropQueue(q.buffer);
    return kQueueFlushFailed;
  }
  int result = 0;
  if (answer.summary > 0) {
    for (int i = 0; i < answer.count && result == 0; ++i) {
      const unsigned char* slot = answer.entries + i * tb::TB_BATCH_SLOT;
      tmidx index = tb::GetTmidx(slot + 13);
      int32_t code = tb::BatchAnswerResult(answer, i);
      if (SameIndex(index, word0, word1) && code != 0) result = code;
    }
  }
  EmptyQueue(q.buffer);
  return result;
}

// A pool session for a request of the transaction that the queue must go
// before: when the queue holds entries, its batch goes out first on that
// session and its answer is owed (the busy flag held) until FlushSettled.
// 0 with the session in f->session (null when none could be had), or 7 as
// FlushIfNeeded answers (nothing of the request may go).
int SessionBehindFlush(uint32_t word0, uint32_t word1, Flush* f) {
  if (QueueSwitchedOn()) {
    OpQueue& q = Queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!q.busy && (q.buffer == nullptr || QueueCount(q.buffer) == 0)) {
      // Nothing queued and no flush under way: what taking the busy flag
      // would have found, in one hold of the mutex.
      for (const tmidx& t : q.failed)
        if (SameIndex(t, word0, word1)) return kNoSession;
      lock.unlock();
      f->session = SmTbAcquireSession();
      return 0;
    }
    lock.unlock();
    TakeBusy();
    if (q.buffer != nullptr && QueueCount(q.buffer) != 0) {
      int rc = SendQueue(f);
      if (rc != 0) ReleaseBusy();
      return rc != 0 ? kNoSession : 0;
    }
    ReleaseBusy();
    if (HasFailed(word0, word1)) return kNoSession;
  }
  f->session = SmTbAcquireSession();
  return 0;
}

// Reads the answer of a batch that went out ahead of the caller's request
// (sent, or not when its send failed) and gives the busy flag back: 0 when
// the request's answer is to be read, or 7 as the flush before it would
// have answered: the request's answer is then read and dropped, or the
// session is gone.
int FlushSettled(Flush* f, uint32_t word0, uint32_t word1, bool requestSent) {
  if (!f->owed) return 0;
  int flushed = ReadQueueAnswer(f, word0, word1);
  ReleaseBusy();
  if (flushed == 0 && !HasFailed(word0, word1)) return 0;
  if (f->session != nullptr) {
    if (requestSent && SmRecvVerb(f->session) != nullptr) SmTbReleaseSession(f->session);
    else SmTbAbortSession(f->session);
    f->session = nullptr;
  }
  return kNoSession;
}

// ---------------------------------------------------------------------------
// Read-ahead of scans
// ---------------------------------------------------------------------------

// The rows of a scan read ahead, kept with the handle (one block, freed with
// it by the transaction's watch).
struct ReadAhead {
  int8_t direction;            // of the rows held: 1 next, -1 previous
  // The caller reads the range of every bounds to its end
  // (tbScanWholeRange): the first bounds ask for more rows at once, and more
  // requests go ahead, in pairs, in fours once the range is long (WholeMost).
  bool whole;
  bool resume;                 // the server's scan is ahead of the caller's: resumeKey places it
  uint16_t want;               // rows the next request asks for (0 and 1: one)
  uint16_t fullTaken;          // full answers taken since the bounds
  uint16_t columns;            // columns of the rows held
  int rows;                    // rows held
  int taken;                   // of them delivered
  int at;                      // offset of the next row's length in `area[side]`
  int lastAt;                  // offset (in `area[lastSide]`) and length of the row delivered last
  int lastLength;              // -1: it came alone, its key kept in `resumeKey` (resume not yet set)
  uint8_t side;                // the area that holds the rows of the last answer
  uint8_t lastSide;
  int32_t final;               // the code after the rows held, 0 for none
  uint32_t changesOfTxn;       // the change counts when the rows were read
  uint32_t changesOfAll;
  // The requests for the next rows sent ahead, before the caller asked for
  // them, back to back on `pending` (a pool session kept for them): up to
  // two (`inFlight`; WholeMost for a scan of whole ranges), each with
  // its direction, its rows and the change counts before it, the first's
  // answer once read (`pendingIn`, in the session's buffer). `stale`: an
  // answer taken did not leave the server's scan going on (its end, a code,
  // a wrong answer), so those behind it are not the next request's answer.
  // `lost`: a request sent ahead failed (or was dropped), so the server's
  // scan may be past the caller's last row.
  SessionDescriptor* pending;
  unsigned char* pendingIn;
  int8_t inFlight;
  bool stale;
  bool lost;
  struct Asked {
    int8_t step;
    uint16_t want;
    uint32_t txn;
    uint32_t all;
  } asked[8];  // kLongInFlight
  // The request sent ahead went with new bounds (`boundsVerb`, its
  // `boundsLength` bytes): the server's scan has not yet served the caller,
  // so when its answer is not used the bounds go again.
  bool boundsAhead;
  // The first bounds went behind the locks and the open that opened the
  // handle (smScanOpenedBehindLocks), answered 0, their requests in
  // flight: the caller's own first bounds, when they are these, take them.
  bool boundsRode;
  // The bounds in `boundsVerb` and the first rows after them were read
  // ahead (behind a commit, before the caller set them): the caller's own
  // bounds take them when their bytes are the same.
  bool boundsKept;
  // The scan's close was left to go in front of the handle's next bounds
  // (smTableCloseScanBeforeBounds); any other request of the handle sends
  // it first.
  bool closeFirst;
  // The bounds the caller sets once the rows of the current ones end
  // (tbNextBounds, built in `nextVerb`): `nextOut` once they went on
  // `pending`, behind every request in flight, with the request for the
  // first rows after them (`nextAsked`) behind them, as soon as an answer
  // told the current scan's end. `scanMoved`: those answers were read and
  // dropped, so the server's scan stands on bounds the caller did not set;
  // a request of the caller's scan sends its own bounds (`boundsVerb`)
  // again first.
  bool nextSet;
  bool nextOut;
  bool scanMoved;
  uint16_t nextLength;
  int8_t nextCount;  // the requests for first rows behind them (1, or kFirstOfWhole)
  Asked nextAsked[3];
  uint16_t boundsLength;
  uint16_t resumeLength;
  unsigned char resumeKey[kRowBufferSize];
  unsigned char boundsVerb[tb::TB_TBOP_BUFFER_SIZE];
  unsigned char nextVerb[tb::TB_TBOP_BUFFER_SIZE];
  // The rows of the last two answers, each answer in the area the one
  // before it did not use: a row given in place (tbFetchRowsInPlace) stays
  // where it came while the next answer is taken.
  unsigned char area[2][tb::TB_FETCH_AREA];
};

struct RemoteHandle {
  TableHandle handle;  // what the caller holds
  ReadAhead ahead;
};

ReadAhead& AheadOf(TableHandle* handle) { return reinterpret_cast<RemoteHandle*>(handle)->ahead; }

// Counts of the changes this agent sent or queued, by transaction (a slot
// shared by the transactions whose indexes fall on it) and for all: rows
// read ahead before a change of their transaction are not used after it.
constexpr int kChangeSlots = 64;
// Rows the first request after new bounds asks for: reading a few rows more
// costs the server little beside a round trip, and a query that sets bounds
// per object (a point-in-time query) reads most of them in one.
constexpr uint16_t kWantAfterBounds = 8;
// The least rows a request sent ahead asks for: a scan whose first answer
// of 8 rows was full is taken as a long one, and its requests for 32 and
// 128 rows go at once (a query that sets bounds per object and reads a few
// rows of each never asks ahead).
constexpr uint16_t kWantAhead = 32;
// A scan that reads its whole range (tbScanWholeRange): its bounds go with
// three requests for as many rows as an answer carries (255), so that no
// answer of its start waits a round trip for its request and its rows come
// in as few answers as the verb allows (each answer costs the server a
// send and a receive besides its rows, and the server's making and sending
// of the answers is what paces the scan); and up to four of its requests
// are in flight, two more sent each time two remain, so that the server
// always has one waiting in its socket behind the one it serves while the
// agent sends half as often as once an answer.
constexpr int kFirstOfWhole = 3;
constexpr int kWholeInFlight = 4;
// Once four answers of the same bounds came full, the range is a long one
// (a point-in-time query's pass over every version of a file space): up to
// eight of its requests are in flight, four more sent each time four
// remain, so that the agent sends half as often again and the server finds
// more requests waiting in its socket; a range of a few answers (a plain
// query's 1,000 rows) never asks more than four ahead for nothing. Eight
// answers of the point-in-time query's rows (about 170 KB) fit in what the
// agent's socket takes in once the kernel has grown it (0.9 MB and more
// in the runs measured); twelve measured no faster.
constexpr int kLongAfterFull = 4;
constexpr int kLongInFlight = 8;

// The requests of a scan of whole ranges that may be in flight; more go
// once half of them remain.
int WholeMost(const ReadAhead& r) { return r.fullTaken >= kLongAfterFull ? kLongInFlight : kWholeInFlight; }
static_assert(sizeof(ReadAhead::asked) / sizeof(ReadAhead::asked[0]) >= kLongInFlight, "room for the requests");
std::atomic<uint32_t> changesOfTxn[kChangeSlots];
std::atomic<uint32_t> changesOfAll{0};

std::atomic<uint32_t>& ChangeSlot(uint32_t word0, uint32_t word1) {
  return changesOfTxn[(word0 ^ (word1 * 2654435761u)) % kChangeSlots];
}

// The handles with a request sent ahead, so that the end of their
// transaction waits for its answer first.
std::mutex aheadMutex;
std::vector<TableHandle*> aheadSent;

void NoteAhead(TableHandle* handle, bool sent) {
  std::lock_guard<std::mutex> guard(aheadMutex);
  for (size_t i = 0; i < aheadSent.size(); ++i) {
    if (aheadSent[i] == handle) {
      if (!sent) aheadSent.erase(aheadSent.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  if (sent) aheadSent.push_back(handle);
}

// Whether another scan of the transaction has requests sent ahead already.
// One scan at a time a transaction: the database server serves at most two
// requests of a transaction at once, and the caller's own next call is the
// other. The requests of one scan all go on its own session, whose verbs
// the server serves in order, each after the one before was answered and
// its use of the transaction given back: they hold one use at a time.
bool TransactionHasAhead(const TableHandle* handle) {
  std::lock_guard<std::mutex> guard(aheadMutex);
  for (TableHandle* h : aheadSent)
    if (h != handle && h->tmidx0 == handle->tmidx0 && h->tmidx1 == handle->tmidx1) return true;
  return false;
}

// The session of the requests sent ahead is given up (aborted, or its
// answers all read): nothing is in flight.
void NoneInFlight(TableHandle* handle, ReadAhead& r) {
  r.pending = nullptr;
  r.pendingIn = nullptr;
  r.inFlight = 0;
  r.stale = false;
  r.nextOut = false;
  NoteAhead(handle, false);
}

// The first request in flight was answered and its answer taken: the
// second (if any) is now the first.
void FirstTaken(TableHandle* handle, ReadAhead& r) {
  r.pendingIn = nullptr;
  for (int i = 1; i < r.inFlight; ++i) r.asked[i - 1] = r.asked[i];
  r.inFlight = static_cast<int8_t>(r.inFlight - 1);
  if (r.inFlight <= 0) NoneInFlight(handle, r);
}

// The answer of the request sent ahead, read now if it was not yet: null
// when the session failed (it is aborted, and the next request resumes).
unsigned char* PendingAnswer(TableHandle* handle, ReadAhead& r) {
  if (r.pending == nullptr) return nullptr;
  if (r.pendingIn == nullptr) {
    unsigned char* in = SmRecvVerb(r.pending);
    if (in == nullptr) {
      outMsgf(3602);
      SmTbAbortSession(r.pending);
      NoneInFlight(handle, r);
      r.lost = true;
      return nullptr;
    }
    r.pendingIn = in;
  }
  return r.pendingIn;
}

// The answers of the next bounds sent ahead and of the requests for first
// rows behind them, read and dropped (every request before them answered):
// true, or false when one did not come (the session is then aborted, and
// `lost`). The server's scan then stands on those bounds, not on the
// caller's.
bool DropNextOut(TableHandle* handle, ReadAhead& r) {
  r.nextOut = false;
  r.scanMoved = true;
  for (int i = 0; i < 1 + r.nextCount; ++i) {
    if (SmRecvVerb(r.pending) == nullptr) {
      outMsgf(3602);
      SmTbAbortSession(r.pending);
      NoneInFlight(handle, r);
      r.lost = true;
      return false;
    }
  }
  return true;
}

// Reads and drops every answer in flight, in order (the next bounds sent
// ahead last), and gives the session back to the pool (or aborts it when
// an answer is lost: then `lost`).
void ReadAllInFlight(TableHandle* handle, ReadAhead& r) {
  while (r.pending != nullptr) {
    if (r.inFlight > 0 && PendingAnswer(handle, r) == nullptr) return;
    if (r.inFlight <= 1) {
      if (r.nextOut && !DropNextOut(handle, r)) return;
      SmTbReleaseSession(r.pending);
      NoneInFlight(handle, r);
      return;
    }
    FirstTaken(handle, r);
  }
}

void DropAhead(TableHandle* handle, ReadAhead& r, bool resume);

// The server is done with the handle before any other request on it: the
// answer of the one request sent ahead is read (and kept for the scan);
// two in flight are both read and dropped (the session's buffer holds one
// answer), and the next request resumes after the caller's last row.
void SettleAhead(TableHandle* handle) {
  ReadAhead& r = reinterpret_cast<RemoteHandle*>(handle)->ahead;
  if (r.pending == nullptr) return;
  if (r.nextOut) {
    // Every fetch in flight came after the scan's end: none is wanted.
    ReadAllInFlight(handle, r);
    return;
  }
  if (r.inFlight <= 1) {
    PendingAnswer(handle, r);
    return;
  }
  ReadAllInFlight(handle, r);
  if (!r.boundsAhead) r.lost = true;
}

// The key of the row the caller was given last into the resume key: the
// next request places the server's scan after it.
void ResumeAfterLast(TableHandle* handle, ReadAhead& r) {
  if (r.resume || r.lastLength == 0) return;
  if (r.lastLength < 0) {
    r.resume = r.resumeLength > 0;
    return;
  }
  ColumnVector last[TB_MAX_COLUMNS] = {};
  unsigned char text[kRowBufferSize];
  int n = tbNetDecodeCols(r.area[r.lastSide] + r.lastAt, r.lastLength, r.columns, text, sizeof text, last) < 0
              ? -1
              : tbNetEncodeCols(last, handle->keyColumns, r.resumeKey, sizeof r.resumeKey);
  r.resume = true;
  r.resumeLength = static_cast<uint16_t>(n > 0 ? n : 0);
}

// The key of the row of an answer that carried it alone (`a`), kept as the
// row given last: false when the row does not decode.
bool KeepKeyOfRowAlone(TableHandle* handle, ReadAhead& r, const tb::TbOpFields& a) {
  ColumnVector last[TB_MAX_COLUMNS] = {};
  unsigned char text[kRowBufferSize];
  if (tbNetDecodeCols(a.row1, a.row1Length, a.columns, text, sizeof text, last) < 0) return false;
  int n = tbNetEncodeCols(last, handle->keyColumns, r.resumeKey, sizeof r.resumeKey);
  r.resumeLength = static_cast<uint16_t>(n > 0 ? n : 0);
  r.lastLength = -1;
  return true;
}

// Drops the request sent ahead, its answer read and not used. Its rows went
// past the caller's last one: with `resume` the next request goes on after
// that row (new bounds need nothing of the kind).
void DropAhead(TableHandle* handle, ReadAhead& r, bool resume) {
  ReadAllInFlight(handle, r);
  if (resume) {
    r.lost = false;
    ResumeAfterLast(handle, r);
  }
}

TableHandle* AllocHandle() {
  auto* block = static_cast<RemoteHandle*>(PK_ALLOC(sizeof(RemoteHandle)));
  if (block == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "smTbHandle", static_cast<int>(sizeof(RemoteHandle)));
    return nullptr;
  }
  // Only the header of the read-ahead needs clearing.
  std::memset(static_cast<void*>(block), 0, offsetof(RemoteHandle, ahead) + offsetof(ReadAhead, resumeKey));
  return &block->handle;
}

uint32_t QueueFlagFor(const char* name) {
  for (const char* text : kNeverQueued)
    if (std::strstr(name, text) != nullptr) return 0;
  return 1;
}

// What one remote call sends and reads back.
struct Call {
  TableHandle* handle = nullptr;       // null for open and open scan
  const char* name = nullptr;          // open and open scan
  tmidx index{};
  uint8_t operation = 0;
  const ColumnVector* row1 = nullptr;  // columns to send
  int row1Count = 0;
  bool updateRow = false;              // row1 is an update's row: `changed` travels with the key
  int changed = 0;
  const ColumnVector* row2 = nullptr;
  int row2Count = 0;
  uint16_t count1 = 0;
  uint8_t flag1 = 0;
  uint16_t count2 = 0;
  uint8_t flag2 = 0;
  // Rows already in the network form (a read-ahead's resume key, the
  // bounds of a scan asked ahead).
  const unsigned char* rawRow1 = nullptr;
  int rawRow1Length = 0;
  const unsigned char* rawRow2 = nullptr;
  int rawRow2Length = 0;
  // The row of the answer, decoded into `target` when the code is 0.
  ColumnVector* target = nullptr;
  void* buffer = nullptr;
  int size = 0;
};

// Builds the TbOp of a call into `verb` (TB_TBOP_BUFFER_SIZE bytes): its
// length, or -1. A row that does not encode is not sent.
int BuildCall(const Call& c, unsigned char* verb) {
  // A transaction whose commit went behind its scan asks for nothing more.
  if (tb::EndWentBehindScan(c.index.word0, c.index.word1)) return -1;
  // The server numbers a transaction's handles in the order it opens them:
  // every open counted before it may go (smScanOpenedBehindLocks).
  if (c.operation == tb::TB_OP_OPEN || c.operation == tb::TB_OP_OPEN_SCAN)
    tb::SmStaCacheNoteOpenWatch(c.index.word0, c.index.word1);
  tb::TbOpFields f;
  f.index = c.index;
  f.operation = c.operation;
  const char* name = c.handle != nullptr ? c.handle->name : c.name;
  if (c.operation != tb::TB_OP_CLOSE_SCAN && name != nullptr) {
    f.name = reinterpret_cast<const unsigned char*>(name);
    f.nameLength = static_cast<uint16_t>(std::strlen(name));
  }
  if (c.handle != nullptr) {
    f.handleId = c.handle->remoteId;
    f.columns = c.handle->columns;
    f.keyColumns = c.handle->keyColumns;
    f.partitionColumns = c.handle->partitionColumns;
  }
  unsigned char row1[kRowBufferSize];
  unsigned char row2[kRowBufferSize];
  if (c.row1 != nullptr && c.row1Count > 0) {
    int n = c.updateRow ? tb::BuildUpdateRow(c.row1, c.row1Count, c.handle->keyColumns, c.changed, row1, sizeof row1)
                        : tbNetEncodeCols(c.row1, c.row1Count, row1, sizeof row1);
    if (n > 0) {
      f.row1 = row1;
      f.row1Length = static_cast<uint16_t>(n);
    }
  } else if (c.rawRow1 != nullptr && c.rawRow1Length > 0) {
    f.row1 = c.rawRow1;
    f.row1Length = static_cast<uint16_t>(c.rawRow1Length);
  }
  if (c.row2 != nullptr && c.row2Count > 0) {
    int n = tbNetEncodeCols(c.row2, c.row2Count, row2, sizeof row2);
    if (n > 0) {
      f.row2 = row2;
      f.row2Length = static_cast<uint16_t>(n);
    }
  } else if (c.rawRow2 != nullptr && c.rawRow2Length > 0) {
    f.row2 = c.rawRow2;
    f.row2Length = static_cast<uint16_t>(c.rawRow2Length);
  }
  f.count1 = c.count1;
  f.flag1 = c.flag1;
  f.count2 = c.count2;
  f.flag2 = c.flag2;
  return tb::BuildTbOp(f, verb, tb::TB_TBOP_BUFFER_SIZE);
}

// Unlocks offered to ride behind the thread's next keyed fetch in their
// transaction (smUnlockBehindNextFetch): sent right behind the fetch's
// request on its session, their echoes read after its answer; or, offered
// with `keys` (smUnlockBehindNextKeys), behind the last trip of its next
// keyed reads of several keys. As many names as the locks of a chunk of
// bitfiles of the existence tests (the root's and two a bitfile).
constexpr int kRiderNames = 66;
constexpr int kRiderKey = 32;
struct UnlockRider {
  bool offered = false;
  bool rode = false;
  bool keys = false;
  tmidx index{};
  int count = 0;
  uint32_t type[kRiderNames] = {}, nameSpace[kRiderNames] = {};
  unsigned char key[kRiderNames][kRiderKey] = {};
  uint16_t keyLength[kRiderNames] = {};
};
thread_local UnlockRider gRider;

int SendOfferedRiders(SessionDescriptor* s, bool* lost);

// Behind the fetch `c` just sent on `s`: the offered unlocks sent, their
// number (0 when none rode); *lost when one could not be built or sent
// (the session is then unusable, as after smTmUnLockInOrder).
int SendRiders(const Call& c, SessionDescriptor* s, bool* lost) {
  *lost = false;
  UnlockRider& r = gRider;
  if (!r.offered || r.rode || r.keys || c.operation != tb::TB_OP_FETCH ||
      !SameIndex(c.index, r.index.word0, r.index.word1))
    return 0;
  return SendOfferedRiders(s, lost);
}

// The unlocks offered for the keyed reads of several keys of transaction
// `index` whose last trip goes on `s` (`bytes` of requests sent in it):
// sent behind them while the trip stays within the bytes one trip may send,
// their number (0 when none rode); *lost as SendRiders says.
int SendKeyRiders(const tmidx& index, SessionDescriptor* s, int bytes, int limit, bool* lost) {
  *lost = false;
  UnlockRider& r = gRider;
  if (!r.offered || r.rode || !r.keys || !SameIndex(index, r.index.word0, r.index.word1)) return 0;
  // An unlock's verb is its fixed part and its key.
  int more = 0;
  for (int i = 0; i < r.count; ++i) more += 64 + r.keyLength[i];
  if (bytes + more > limit) return 0;
  return SendOfferedRiders(s, lost);
}

int SendOfferedRiders(SessionDescriptor* s, bool* lost) {
  UnlockRider& r = gRider;
  r.rode = true;
  int sent = 0;
  for (; sent < r.count; ++sent) {
    tb::TmUnLockFields f{};
    f.index = r.index;
    f.type = r.type[sent];
    f.nameSpace = r.nameSpace[sent];
    f.key = r.keyLength[sent] > 0 ? r.key[sent] : nullptr;
    f.keyLength = r.keyLength[sent];
    unsigned char verb[256];
    if (tb::BuildTmUnLock(f, verb, sizeof verb) < 0 || SmSendVerb(s, verb) != 0) {
      *lost = true;
      break;
    }
  }
  return sent;
}

// The echoes of `count` unlocks that rode behind a fetch whose answer was
// read: true, or false when one did not come (after message 3602).
bool ReadRiders(SessionDescriptor* s, int count) {
  for (int i = 0; i < count; ++i) {
    unsigned char* in = SmRecvVerb(s);
    if (in == nullptr) {
      outMsgf(3602);
      return false;
    }
    tb::TmUnLockFields echo{};
    if (tb::ReadTmUnLock(in, static_cast<int>(SmGetVerbLength(in)), &echo) != 0) outMsgf(3602);
  }
  return true;
}

// Sends a built TbOp on a pool session and reads its answer: the return
// code, with the answer's fields in *answer (an open's handle id and counts)
// and the row decoded into the call's target.
// With `flushFirst` the queue goes before it (7 when that flush fails, as
// FlushIfNeeded answers), in the same round trip.
int Exchange(const Call& c, unsigned char* verb, tb::TbOpFields* answer, bool flushFirst = false) {
  SessionDescriptor* s = nullptr;
  if (flushFirst) {
    Flush f;
    if (SessionBehindFlush(c.index.word0, c.index.word1, &f) != 0 || f.session == nullptr) return kNoSession;
    bool sent = SmSendVerb(f.session, verb) == 0;
    if (FlushSettled(&f, c.index.word0, c.index.word1, sent) != 0) return kNoSession;
    s = f.session;
    if (!sent) {
      outMsgf(3602);
      SmTbAbortSession(s);
      return kCommFailure;
    }
  } else {
    s = SmTbAcquireSession();
    if (s == nullptr) return kNoSession;
    if (SmSendVerb(s, verb) != 0) {
      outMsgf(3602);
      SmTbAbortSession(s);
      return kCommFailure;
    }
  }
  bool riderLost = false;
  const int riders = SendRiders(c, s, &riderLost);
  unsigned char* in = SmRecvVerb(s);
  if (in == nullptr) {
    outMsgf(3602);
    SmTbAbortSession(s);
    return kCommFailure;
  }
  tb::TbOpFields a;
  if (tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a) != 0) {
    outMsgf(3602);
    // Echoes left unread make the session unusable for the next caller.
    if (riders > 0 || riderLost) SmTbAbortSession(s);
    else SmTbReleaseSession(s);
    return kCommFailure;
  }
  int rc = a.returnCode;
  if (rc == 0 && c.target != nullptr && c.buffer != nullptr && c.size > 0 && a.row1Length > 0) {
    // The answer's row never holds more columns than the caller's vector.
    int room = c.handle != nullptr ? c.handle->columns : 0;
    if (a.columns > room || tb::DecodeTbOpRow(a, 1, c.buffer, c.size, c.target) < 0) {
      outMsgf(3602);
      rc = kCommFailure;
    }
  }
  if (answer != nullptr) *answer = a;
  if (riderLost || !ReadRiders(s, riders)) {
    if (riderLost) outMsgf(3602);
    SmTbAbortSession(s);
    return rc;
  }
  SmTbReleaseSession(s);
  return rc;
}

// The family of remote calls: flush first when asked, build, send, read.
int Remote(const Call& c, bool flushFirst) {
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  if (BuildCall(c, verb) < 0) {
    if (flushFirst && tb::FlushIfNeeded(c.index.word0, c.index.word1) != 0) return kNoSession;
    return kCommFailure;
  }
  return Exchange(c, verb, nullptr, flushFirst);
}

// Inserts, updates and deletes: queued when the queue takes the handle's
// changes, else sent at once after a flush.
int ChangeOnce(const Call& c, bool mayQueue) {
  // A transaction whose queued changes were lost fails until it ends.
  if (HasFailed(c.index.word0, c.index.word1)) return kNoSession;
  if (mayQueue && tb::IsTbOpQueueUsed(c.handle)) {
    unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
    if (BuildCall(c, verb) < 0) return kCommFailure;
    if (tb::QueueTbOp(verb) == 0) return 0;
    return Exchange(c, verb, nullptr);
  }
  return Remote(c, true);
}

// The change, then its count: rows that the transaction's scans read ahead
// are read again (the queue travels before that read).
int Change(const Call& c, bool mayQueue) {
  int rc = ChangeOnce(c, mayQueue);
  tb::NoteRemoteChange(c.index.word0, c.index.word1);
  return rc;
}

// The close left to go in front of the handle's next bounds, sent now.
void SendCloseLeft(TableHandle* handle);

Call ForHandle(TableHandle* handle, uint8_t operation) {
  if (AheadOf(handle).closeFirst && operation != tb::TB_OP_SEARCH_BOUNDS) SendCloseLeft(handle);
  // The bounds that rode behind the open serve the scan as the server has
  // it from then on.
  AheadOf(handle).boundsRode = false;
  SettleAhead(handle);
  Call c;
  c.handle = handle;
  c.operation = operation;
  c.index.word0 = handle->tmidx0;
  c.index.word1 = handle->tmidx1;
  return c;
}

int AdoptOpen(const tb::TbOpFields& answer, const tmidx& index, const char* name, bool scan, TableHandle* handle,
              TableHandle** out);

int OpenCommon(tmTxnDesc* transaction, const char* name, TableHandle** out, bool scan) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || std::strlen(name) > static_cast<size_t>(TB_MAX_TABLE_NAME)) return TB_BAD_NAME;
  if (out == nullptr) return TB_NO_MEMORY;
  tmidx index = tmGetTmidx(transaction);
  TableHandle* handle = AllocHandle();
  if (handle == nullptr) return TB_NO_MEMORY;
  Call c;
  c.name = name;
  c.index = index;
  c.operation = scan ? tb::TB_OP_OPEN_SCAN : tb::TB_OP_OPEN;
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  if (BuildCall(c, verb) < 0) {
    int rc = !scan && tb::FlushIfNeeded(index.word0, index.word1) != 0 ? kNoSession : kCommFailure;
    PK_FREE(handle);
    return rc;
  }
  tb::TbOpFields answer;
  int rc = Exchange(c, verb, &answer, !scan);
  if (rc != 0) {
    PK_FREE(handle);
    return rc;
  }
  return AdoptOpen(answer, index, name, scan, handle, out);
}

// The counts the server answered at the last opens of a few tables, by
// name: the bounds that go behind an open before its answer carry them
// (smScanOpenedBehindLocks). A table's counts do not change while the
// server runs; bounds built with others than the open answers are not
// used.
struct OpenedCounts {
  char name[TB_MAX_TABLE_NAME + 1];
  uint16_t columns, keyColumns, partitionColumns;
};
constexpr int kOpenedCounts = 8;
std::mutex openedCountsMutex;
OpenedCounts openedCounts[kOpenedCounts];
int openedCountsUsed = 0;

void NoteOpenedCounts(const char* name, const tb::TbOpFields& answer) {
  std::lock_guard<std::mutex> guard(openedCountsMutex);
  int at = 0;
  while (at < openedCountsUsed && std::strcmp(openedCounts[at].name, name) != 0) ++at;
  if (at == openedCountsUsed) {
    if (openedCountsUsed == kOpenedCounts) return;
    ++openedCountsUsed;
    std::strncpy(openedCounts[at].name, name, TB_MAX_TABLE_NAME);
    openedCounts[at].name[TB_MAX_TABLE_NAME] = '\0';
  }
  openedCounts[at].columns = answer.columns;
  openedCounts[at].keyColumns = answer.keyColumns;
  openedCounts[at].partitionColumns = answer.partitionColumns;
}

bool OpenedCountsOf(const char* name, TableHandle* handle) {
  std::lock_guard<std::mutex> guard(openedCountsMutex);
  for (int at = 0; at < openedCountsUsed; ++at) {
    if (std::strcmp(openedCounts[at].name, name) != 0) continue;
    handle->columns = openedCounts[at].columns;
    handle->keyColumns = openedCounts[at].keyColumns;
    handle->partitionColumns = openedCounts[at].partitionColumns;
    return true;
  }
  return false;
}

// The handle of an open's answer (code 0), `handle` filled from it and
// watched: 0 with it in *out, or TB_NO_MEMORY with it freed.
int AdoptOpen(const tb::TbOpFields& answer, const tmidx& index, const char* name, bool scan, TableHandle* handle,
              TableHandle** out) {
  std::strncpy(handle->name, name, sizeof handle->name - 1);
  handle->tmidx0 = index.word0;
  handle->tmidx1 = index.word1;
  handle->remoteId = answer.handleId;
  handle->columns = answer.columns;
  handle->keyColumns = answer.keyColumns;
  handle->partitionColumns = answer.partitionColumns;
  handle->queueFlag = scan ? 0 : QueueFlagFor(name);
  if (answer.columns > TB_MAX_COLUMNS || answer.keyColumns > answer.columns || answer.handleId == 0 ||
      answer.handleId > 0x7FFFFFFF ||
      tb::SmStaCacheAddHandleWatch(nullptr, index.word0, index.word1, handle,
                                   static_cast<int>(answer.handleId)) != 0) {
    if (!scan) OUT_DIAG("Error adding handle watch for tmidx %u %u.\n", index.word1, index.word0);
    if (AheadOf(handle).pending != nullptr) ReadAllInFlight(handle, AheadOf(handle));
    PK_FREE(handle);
    return TB_NO_MEMORY;
  }
  if (std::strlen(name) <= static_cast<size_t>(TB_MAX_TABLE_NAME)) NoteOpenedCounts(name, answer);
  *out = handle;
  return 0;
}

}  // namespace

// ===========================================================================
// The remote table calls
// ===========================================================================

int smTableOpen(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  return OpenCommon(transaction, name, handle, false);
}

int smTableOpenScan(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  return OpenCommon(transaction, name, handle, true);
}

namespace {

// Opens of at most kMost tables of one transaction that travel together:
// their verbs built and a handle made for each before anything is sent.
struct OpensTogether {
  static constexpr int kMost = 8;
  unsigned char verbs[kMost][tb::TB_TBOP_BUFFER_SIZE];
  TableHandle* made[kMost] = {};
  ~OpensTogether() {
    for (TableHandle* h : made)
      if (h != nullptr) PK_FREE(h);
  }
  // The opens of `names` built: false when one cannot be (a name too long,
  // no memory), and they go one by one.
  bool Build(const tmidx& index, const char* const* names, int n) {
    for (int i = 0; i < n; ++i) {
      Call c;
      c.name = names[i];
      c.index = index;
      c.operation = tb::TB_OP_OPEN;
      if (names[i] == nullptr || std::strlen(names[i]) > static_cast<size_t>(TB_MAX_TABLE_NAME) ||
          BuildCall(c, verbs[i]) < 0 || (made[i] = AllocHandle()) == nullptr)
        return false;
    }
    return true;
  }
  // Sends them on `s` behind what went before: how many went (*lost when
  // one could not be sent or the trip not flushed).
  int Send(SessionDescriptor* s, int n, bool* lost) {
    int sent = 0;
    while (!*lost && sent < n) {
      if (SmSendVerb(s, verbs[sent]) != 0) *lost = true;
      else ++sent;
    }
    if (!*lost && SmFlushVerb(s) != 0) *lost = true;
    return sent;
  }
  // Their answers in order, read behind the answers of what went before
  // them (`failed` when that did not answer 0: no handle is then the
  // caller's). An open that failed leaves those behind it (opened on the
  // server, unused to the transaction's end) unanswered to the caller, as
  // when they were never asked. Ends the trip: the session given up when
  // an answer did not come, else released.
  void Take(SessionDescriptor* s, const tmidx& index, const char* const* names, int n, int sent, bool failed,
            bool lost, TableHandle** handles, int* codes) {
    for (int i = 0; i < sent; ++i) {
      unsigned char* in = lost ? nullptr : SmRecvVerb(s);
      tb::TbOpFields a;
      if (in == nullptr || tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a) != 0) {
        lost = true;
        if (!failed) codes[i] = kCommFailure;
        failed = true;
        continue;
      }
      if (failed) continue;
      if (a.returnCode != 0) {
        codes[i] = a.returnCode;
        failed = true;
        continue;
      }
      codes[i] = AdoptOpen(a, index, names[i], false, made[i], &handles[i]);
      made[i] = nullptr;  // adopted, or freed by AdoptOpen
      failed = codes[i] != 0;
    }
    if (lost && !failed && sent < n) codes[sent] = kCommFailure;
    if (lost) {
      outMsgf(3602);
      SmTbAbortSession(s);
    } else {
      SmTbReleaseSession(s);
    }
  }
};

void NoHandles(int n, TableHandle** handles, int* codes) {
  for (int i = 0; i < n; ++i) {
    handles[i] = nullptr;
    codes[i] = TB_NOT_AVAILABLE;
  }
}

}  // namespace

int smTableOpenMany(tmTxnDesc* transaction, const char* const* names, int n, TableHandle** handles, int* codes) {
  NoHandles(n, handles, codes);
  // Together only where an open would send nothing before itself (no queue
  // to flush, no change of the transaction lost); else one after another,
  // up to the first that fails.
  const tmidx index = tmGetTmidx(transaction);
  OpensTogether opens;
  const bool together = n > 1 && n <= OpensTogether::kMost && tb::EndNeedsNoFlush(index.word0, index.word1) &&
                        opens.Build(index, names, n);
  SessionDescriptor* s = together ? SmTbAcquireSession() : nullptr;
  if (s == nullptr) {
    for (int i = 0; i < n; ++i)
      if ((codes[i] = smTableOpen(transaction, names[i], &handles[i])) != 0) break;
    return TB_OK;
  }
  bool lost = false;
  const int sent = opens.Send(s, n, &lost);
  opens.Take(s, index, names, n, sent, false, lost, handles, codes);
  return TB_OK;
}

// ===========================================================================
// A retrieve's locks and open sent ahead (smLockAheadOfNextRetrieve)
// ===========================================================================

namespace {

bool Hold(TableHandle* handle, ReadAhead& r, const unsigned char* verb, int verbLength, const tb::TbOpFields& a,
          int step, uint32_t txnChanges, uint32_t allChanges);
uint16_t Grown(int want);

constexpr int kAheadLocks = 2;
constexpr int kAheadKeyBytes = 32;
// Retrieves looked ahead at once: the next one (its locks and open
// answered, its scan's bounds and first rows going behind the current
// commit) and the one after it (its locks and open going behind it).
constexpr int kAheadRetrieves = 2;

// A request of the calling thread, then what was sent of it and its
// answers, kept for the retrieve it is for.
struct LockedAhead {
  bool asked = false;  // named by smLockAheadOfNextRetrieve, not sent yet
  bool sent = false;   // sent behind a commit in `index`
  bool answered = false;
  uint64_t objId = 0;
  uint32_t order = 0;  // of the asks, the earlier asked first
  tmidx index{};
  int count = 0;
  TmLockAsk asks[kAheadLocks]{};
  unsigned char keys[kAheadLocks][kAheadKeyBytes]{};
  char name[TB_MAX_TABLE_NAME + 1]{};
  tb::LockChain chain{0, 0};
  bool openSent = false;
  bool openRead = false;  // its answer came and was read
  tb::TbOpFields answer;
  // The scan's bounds asked to go behind the next commit
  // (smScanAheadOfNextRetrieve), in the network form, and the handle of
  // the open adopted when they went (watched with the transaction).
  bool scanAsked = false;
  bool scanSent = false;
  uint16_t lowCount = 0, highCount = 0;
  uint8_t lowFlag = 0, highFlag = 0;
  int lowLength = 0, highLength = 0;
  unsigned char low[kRowBufferSize]{};
  unsigned char high[kRowBufferSize]{};
  TableHandle* handle = nullptr;
  uint32_t txnChanges = 0, allChanges = 0;  // the change counts before the scan's rows
};
thread_local LockedAhead gLockedAhead[kAheadRetrieves];
thread_local uint32_t gAheadOrder = 0;

// The locks asked by a tbLockAndOpen are those sent ahead, in their order.
bool SameAsks(const LockedAhead& a, const TmLockAsk* asks, int count, int wait, const char* name) {
  if (count != a.count || wait != 1 || name == nullptr || std::strcmp(name, a.name) != 0) return false;
  for (int i = 0; i < count; ++i) {
    const TmLockAsk& x = asks[i];
    const TmLockAsk& y = a.asks[i];
    if (x.type != y.type || x.nameSpace != y.nameSpace || x.mode != y.mode || x.keyLength != y.keyLength ||
        (x.keyLength > 0 && std::memcmp(x.key, y.key, x.keyLength) != 0))
      return false;
  }
  return true;
}

// What went ahead in transaction `index` and was answered, or null.
LockedAhead* AnsweredIn(tmidx index) {
  for (LockedAhead& a : gLockedAhead)
    if (a.sent && a.answered && SameIndex(index, a.index.word0, a.index.word1)) return &a;
  return nullptr;
}

// The slot sent in `index` (answered or not), or null.
LockedAhead* SentIn(tmidx index) {
  for (LockedAhead& a : gLockedAhead)
    if (a.sent && SameIndex(index, a.index.word0, a.index.word1)) return &a;
  return nullptr;
}

void Unsent(LockedAhead& a) {
  a.sent = a.answered = false;
  a.scanAsked = a.scanSent = false;
  a.handle = nullptr;  // freed by its transaction's watch
}

}  // namespace

void smLockAheadOfNextRetrieve(uint64_t objId, const TmLockAsk* asks, int count, const char* name) {
  if (objId == 0) return;
  LockedAhead* free = nullptr;
  for (LockedAhead& a : gLockedAhead) {
    if ((a.asked || a.sent) && a.objId == objId) return;  // its answers serve their retrieve first
    if (!a.asked && !a.sent && free == nullptr) free = &a;
  }
  if (free == nullptr) return;
  LockedAhead& a = *free;
  if (asks == nullptr || count <= 0 || count > kAheadLocks || name == nullptr ||
      std::strlen(name) > static_cast<size_t>(TB_MAX_TABLE_NAME) || pkIsServerRole() || !tb::OwnLockClient())
    return;
  for (int i = 0; i < count; ++i) {
    if (asks[i].keyLength > kAheadKeyBytes || (asks[i].key == nullptr && asks[i].keyLength != 0) ||
        !tmIsValidLockMode(asks[i].mode))
      return;
    a.asks[i] = asks[i];
    if (asks[i].keyLength > 0) std::memcpy(a.keys[i], asks[i].key, asks[i].keyLength);
    a.asks[i].key = a.keys[i];
  }
  std::strcpy(a.name, name);
  a.count = count;
  a.objId = objId;
  a.order = ++gAheadOrder;
  a.asked = true;
}

void smScanAheadOfNextRetrieve(uint64_t objId, const ColumnVector* low, int lowCount, int lowFlag,
                               const ColumnVector* high, int highCount, int highFlag) {
  if (objId == 0 || low == nullptr || high == nullptr || lowCount <= 0 || highCount <= 0) return;
  for (LockedAhead& a : gLockedAhead) {
    if (!a.sent || !a.answered || a.objId != objId || a.scanSent || !a.openRead || a.answer.returnCode != 0)
      continue;
    a.lowLength = tbNetEncodeCols(low, lowCount, a.low, sizeof a.low);
    a.highLength = tbNetEncodeCols(high, highCount, a.high, sizeof a.high);
    a.lowCount = static_cast<uint16_t>(lowCount);
    a.highCount = static_cast<uint16_t>(highCount);
    a.lowFlag = static_cast<uint8_t>(lowFlag);
    a.highFlag = static_cast<uint8_t>(highFlag);
    a.scanAsked = a.lowLength > 0 && a.highLength > 0;
    return;
  }
}

namespace tb {

bool LockAheadAsked() {
  for (const LockedAhead& a : gLockedAhead)
    if (a.asked && !a.sent) return true;
  return false;
}

void EndLockAheadAsk() {
  for (LockedAhead& a : gLockedAhead) {
    a.asked = false;
    a.scanAsked = false;
  }
}

bool SendLockedAhead(SessionDescriptor* s, tmidx index) {
  LockedAhead* first = nullptr;
  for (LockedAhead& a : gLockedAhead)
    if (a.asked && !a.sent && (first == nullptr || a.order < first->order)) first = &a;
  if (first == nullptr || s == nullptr) return false;
  LockedAhead& a = *first;
  a.asked = false;
  // Only where the open would send nothing before itself (no queue to
  // flush in the transaction, none begun so far for it).
  unsigned char verb[TB_TBOP_BUFFER_SIZE];
  Call c;
  c.name = a.name;
  c.index = index;
  c.operation = TB_OP_OPEN;
  if (!EndNeedsNoFlush(index.word0, index.word1) || BuildCall(c, verb) < 0) return false;
  a.index = index;
  a.chain = LockChain(a.count, 1);
  a.openSent = a.openRead = false;
  a.answered = false;
  a.scanAsked = a.scanSent = false;
  a.handle = nullptr;
  SendLockChain(s, index.word0, index.word1, a.asks, &a.chain);
  if (a.chain.sent == 0 && !a.chain.lost) return false;  // the first lock could not be built: nothing went
  a.sent = true;
  if (!a.chain.lost && a.chain.sent == a.count) a.openSent = SmSendVerb(s, verb) == 0;
  return true;
}

bool ReadLockedAhead(SessionDescriptor* s, tmidx index) {
  LockedAhead* slot = SentIn(index);
  if (slot == nullptr || slot->answered) return true;
  LockedAhead& a = *slot;
  int32_t number = static_cast<int32_t>(s->sessNum);
  admResAddSess(number, nullptr, nullptr, s);
  ReadLockChain(s, &a.chain);
  unsigned char* in = a.openSent && !a.chain.lost ? SmRecvVerb(s) : nullptr;
  admResRemoveSess(number);
  if (in != nullptr) {
    if (ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a.answer) != 0) {
      outMsgf(3602);
      a.answer.returnCode = kCommFailure;
    }
    a.openRead = true;
  }
  // Everything sent was answered: the answers wait for their retrieve.
  // (A lock that could not be built stops the chain there, with nothing
  // behind it, as smTableLockAndOpen sends it.)
  const bool whole = !a.chain.lost && (a.chain.sent < a.count || (a.openSent && in != nullptr));
  if (!whole) {
    if (!a.chain.lost) outMsgf(3602);
    Unsent(a);
    return false;
  }
  a.answered = true;
  return true;
}

int SendScanAhead(SessionDescriptor* s, tmidx* index) {
  LockedAhead* slot = nullptr;
  for (LockedAhead& a : gLockedAhead)
    if (a.sent && a.answered && a.scanAsked && !a.scanSent) slot = &a;
  if (slot == nullptr || s == nullptr) return 0;
  LockedAhead& a = *slot;
  a.scanAsked = false;
  // Nothing queued or failed in the transaction: the bounds would send
  // nothing before themselves.
  if (!EndNeedsNoFlush(a.index.word0, a.index.word1) || HasFailed(a.index.word0, a.index.word1)) return 0;
  TableHandle* handle = AllocHandle();
  if (handle == nullptr) return 0;
  TableHandle* adopted = nullptr;
  if (AdoptOpen(a.answer, a.index, a.name, false, handle, &adopted) != 0) return 0;
  a.handle = adopted;  // the retrieve's tbLockAndOpen takes it from now on
  ReadAhead& r = AheadOf(adopted);
  Call c;
  c.handle = adopted;
  c.index = a.index;
  c.operation = TB_OP_SEARCH_BOUNDS;
  c.rawRow1 = a.low;
  c.rawRow1Length = a.lowLength;
  c.count1 = a.lowCount;
  c.flag1 = a.lowFlag;
  c.rawRow2 = a.high;
  c.rawRow2Length = a.highLength;
  c.count2 = a.highCount;
  c.flag2 = a.highFlag;
  int length = BuildCall(c, r.boundsVerb);
  Call f;
  f.handle = adopted;
  f.index = a.index;
  f.operation = TB_OP_FETCH_NEXT;
  f.flag1 = static_cast<uint8_t>(kWantAfterBounds);
  unsigned char fetch[TB_TBOP_BUFFER_SIZE];
  if (length < 0 || BuildCall(f, fetch) < 0) return 0;
  r.boundsLength = static_cast<uint16_t>(length);
  a.txnChanges = ChangeSlot(a.index.word0, a.index.word1).load(std::memory_order_acquire);
  a.allChanges = changesOfAll.load(std::memory_order_acquire);
  unsigned char bounds[TB_TBOP_BUFFER_SIZE];
  std::memcpy(bounds, r.boundsVerb, static_cast<size_t>(length));  // a send may change its bytes in place
  *index = a.index;
  a.scanSent = true;
  if (SmSendVerb(s, bounds) != 0 || SmSendVerb(s, fetch) != 0) return -1;
  return 1;
}

// The answers of a scan's first bounds and first fetch that rode ahead of
// their caller, read and kept with `handle` as the caller's own bounds and
// first fetch would have left them: the bounds set (0), then rows held or
// the fetch's code; anything else and the bounds go again when the caller
// sets them. False (message 3602) when the answers cannot be read.
bool ReadFirstBoundsAndRows(SessionDescriptor* s, TableHandle* handle, int step, uint32_t txnChanges,
                            uint32_t allChanges) {
  ReadAhead& r = AheadOf(handle);
  unsigned char* in = SmRecvVerb(s);
  TbOpFields bounds;
  bool good = in != nullptr && ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &bounds) == 0;
  int boundsCode = good ? bounds.returnCode : kCommFailure;
  in = good ? SmRecvVerb(s) : nullptr;
  TbOpFields rows;
  good = in != nullptr && ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &rows) == 0;
  if (!good) {
    outMsgf(3602);
    return false;
  }
  const int want = kWantAfterBounds;
  if (boundsCode != 0) return true;
  if (rows.returnCode == 0 && rows.flag1 == want && rows.count1 >= 1) {
    if (!Hold(handle, r, in, static_cast<int>(SmGetVerbLength(in)), rows, step, txnChanges, allChanges))
      return true;
    r.want = Grown(want);
  } else if (rows.returnCode != 0 && rows.count1 == 0) {
    r.direction = static_cast<int8_t>(step);
    r.columns = handle->columns;
    r.rows = r.taken = r.at = 0;
    r.final = rows.returnCode;
    r.changesOfTxn = txnChanges;
    r.changesOfAll = allChanges;
    r.want = 1;
  } else {
    return true;
  }
  r.resume = false;
  r.lost = false;
  r.boundsKept = true;
  return true;
}

bool ReadScanAhead(SessionDescriptor* s, tmidx index) {
  LockedAhead* slot = AnsweredIn(index);
  if (slot == nullptr || !slot->scanSent || slot->handle == nullptr) return true;
  return ReadFirstBoundsAndRows(s, slot->handle, 1, slot->txnChanges, slot->allChanges);
}

uint64_t LockedAheadFor(tmidx index) {
  const LockedAhead* a = AnsweredIn(index);
  return a != nullptr ? a->objId : 0;
}

void DropLockedAhead(tmidx index) {
  for (LockedAhead& a : gLockedAhead)
    if (a.sent && SameIndex(index, a.index.word0, a.index.word1)) Unsent(a);
}

}  // namespace tb

// ===========================================================================
// A scan's first bounds behind the thread's next locks with an open
// (smScanBehindNextLocks)
// ===========================================================================

namespace {

// The offer: the handle and its bounds built as its tbSearchBounds would
// send them, and the change counts before the rows sent for.
struct ScanBehind {
  TableHandle* handle = nullptr;
  // The handle whose first rows, read behind the locks, ended their range
  // while its next bounds were named: those go behind the thread's next
  // lock with its transaction's end (tb::SendNextBoundsBehindEnd) until
  // the offer is withdrawn.
  TableHandle* nextBehindEnd = nullptr;
  uint16_t length = 0;
  uint32_t txnChanges = 0, allChanges = 0;
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
};
// Made at a thread's first offer: a thread keeps no large buffer of its own
// until it scans through the agent this way.
thread_local std::unique_ptr<ScanBehind> gScanBehind;
ScanBehind& Behind() {
  if (gScanBehind == nullptr) gScanBehind = std::make_unique<ScanBehind>();
  return *gScanBehind;
}

Call BoundsCall(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high, int highCount,
                int highFlag);
bool SendNextAhead(TableHandle* handle, ReadAhead& r, int step, SessionDescriptor* s);
void NoneInFlight(TableHandle* handle, ReadAhead& r);

}  // namespace

void smScanBehindNextLocks(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                           int highCount, int highFlag) {
  if (handle == nullptr && gScanBehind == nullptr) return;
  ScanBehind& o = Behind();
  o.handle = nullptr;
  o.nextBehindEnd = nullptr;
  if (handle == nullptr) return;
  int length = BuildCall(BoundsCall(handle, low, lowCount, lowFlag, high, highCount, highFlag), o.verb);
  if (length < 0) return;
  o.length = static_cast<uint16_t>(length);
  o.handle = handle;
}

namespace tb {

TableHandle* TakeScanBehindLocks() {
  if (gScanBehind == nullptr) return nullptr;
  TableHandle* handle = gScanBehind->handle;
  gScanBehind->handle = nullptr;
  return handle;
}

int SendScanBehindLocks(SessionDescriptor* s, TableHandle* handle) {
  if (handle == nullptr || s == nullptr) return 0;
  ScanBehind& o = Behind();
  ReadAhead& r = AheadOf(handle);
  // Only the first bounds of a scan whose direction is known: nothing of
  // the handle's at the server or in flight, and nothing its bounds would
  // send before themselves (a queue, a close left to go first).
  if ((r.direction != 1 && r.direction != -1) || r.rows != 0 || r.inFlight != 0 || r.pending != nullptr ||
      r.nextOut || r.boundsKept || r.closeFirst || TransactionHasAhead(handle) ||
      !EndNeedsNoFlush(handle->tmidx0, handle->tmidx1) || HasFailed(handle->tmidx0, handle->tmidx1))
    return 0;
  Call f = ForHandle(handle, r.direction == 1 ? TB_OP_FETCH_NEXT : TB_OP_FETCH_PREV);
  f.flag1 = static_cast<uint8_t>(kWantAfterBounds);
  unsigned char fetch[TB_TBOP_BUFFER_SIZE];
  if (BuildCall(f, fetch) < 0) return 0;
  std::memcpy(r.boundsVerb, o.verb, o.length);
  r.boundsLength = o.length;
  o.txnChanges = ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire);
  o.allChanges = changesOfAll.load(std::memory_order_acquire);
  // A send may change the bytes it sends in place.
  unsigned char bounds[TB_TBOP_BUFFER_SIZE];
  std::memcpy(bounds, o.verb, o.length);
  if (SmSendVerb(s, bounds) != 0 || SmSendVerb(s, fetch) != 0) return -1;
  return 1;
}

bool ReadScanBehindLocks(SessionDescriptor* s, TableHandle* handle) {
  ScanBehind& o = Behind();
  if (!ReadFirstBoundsAndRows(s, handle, AheadOf(handle).direction, o.txnChanges, o.allChanges)) return false;
  const ReadAhead& r = AheadOf(handle);
  if (r.boundsKept && r.nextSet && r.final == TB_NOT_FOUND) o.nextBehindEnd = handle;
  return true;
}

TableHandle* SendNextBoundsBehindEnd(SessionDescriptor* s, bool* lost) {
  *lost = false;
  if (gScanBehind == nullptr || gScanBehind->nextBehindEnd == nullptr) return nullptr;
  TableHandle* handle = gScanBehind->nextBehindEnd;
  gScanBehind->nextBehindEnd = nullptr;
  ReadAhead& r = AheadOf(handle);
  if (!r.boundsKept || r.final != TB_NOT_FOUND || r.pending != nullptr) return nullptr;
  if (SendNextAhead(handle, r, r.direction, s)) return handle;
  *lost = r.lost;
  return nullptr;
}

void NextBoundsBehindEndLost(TableHandle* handle) {
  ReadAhead& r = AheadOf(handle);
  NoneInFlight(handle, r);
  r.lost = true;
  r.scanMoved = true;
}

}  // namespace tb

namespace {

void OfferRiders(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count, bool keys);

// The offer of smScanOpenedBehindLocks: the first bounds of the scan of
// the table that the thread's next locks with an open open (the vectors
// the caller's), `step` 0 when none stands.
struct OpenedScan {
  int8_t step = 0;
  bool whole = false;
  ColumnVector* low = nullptr;
  int lowCount = 0, lowFlag = 0;
  ColumnVector* high = nullptr;
  int highCount = 0, highFlag = 0;
};
thread_local OpenedScan gOpenedScan;

bool SendAhead(TableHandle* handle, ReadAhead& r, int step, uint16_t want, SessionDescriptor* s);
uint16_t WantBehind(const ReadAhead& r, uint16_t want);

// The handle the server gives a transaction's first open.
constexpr uint32_t kFirstHandle = 1;

// Behind the open of `name` just sent on `s`, its transaction's first: the
// offered bounds of `handle` (not yet answered, named as the server will
// number it, with the counts of the table's last open) and the requests
// for their first rows, as BoundsAndFirstRows sends them. 1 when the
// bounds went (their answer is read after the open's; the requests that
// went behind them are in flight, `handle`'s), 0 when nothing went, -1
// when a send failed (the session is to be aborted).
int SendScanOfOpened(SessionDescriptor* s, TableHandle* handle, const char* name, const tmidx& index,
                     const OpenedScan& o) {
  if (!OpenedCountsOf(name, handle)) return 0;
  std::strncpy(handle->name, name, sizeof handle->name - 1);
  handle->tmidx0 = index.word0;
  handle->tmidx1 = index.word1;
  handle->remoteId = kFirstHandle;
  ReadAhead& r = AheadOf(handle);
  if (TransactionHasAhead(handle) || HasFailed(index.word0, index.word1)) return 0;
  r.direction = o.step;
  r.whole = o.whole;
  r.want = r.whole ? tb::TB_FETCH_MANY_MAX : kWantAfterBounds;
  int length = BuildCall(BoundsCall(handle, o.low, o.lowCount, o.lowFlag, o.high, o.highCount, o.highFlag),
                         r.boundsVerb);
  if (length < 0) return 0;
  r.boundsLength = static_cast<uint16_t>(length);
  // A send may change the bytes it sends in place.
  unsigned char bounds[tb::TB_TBOP_BUFFER_SIZE];
  std::memcpy(bounds, r.boundsVerb, static_cast<size_t>(length));
  if (SmSendVerb(s, bounds) != 0) return -1;
  bool ahead = SendAhead(handle, r, r.direction, r.want, s);
  while (ahead && r.whole && r.inFlight < kFirstOfWhole && SendAhead(handle, r, r.direction, WantBehind(r, 0), s)) {
  }
  if (r.lost) {
    r.lost = false;
    NoneInFlight(handle, r);
    return -1;
  }
  return 1;
}

// The answers of what SendScanOfOpened sent, read after the open's (`s`
// still the call's): kept with the handle for its caller's own bounds
// (`use`: every lock granted at once and the open answered the handle
// named, with the counts the bounds carry), else read and dropped, so no
// row read behind a lock refused or waited for is used. False when an
// answer did not come (the session is aborted; nothing is in flight).
// `*kept` when the session stays with the handle's requests in flight.
bool ReadScanOfOpened(SessionDescriptor* s, TableHandle* handle, bool use, bool* kept) {
  *kept = false;
  ReadAhead& r = AheadOf(handle);
  unsigned char* in = SmRecvVerb(s);
  tb::TbOpFields a;
  if (in == nullptr || tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a) != 0) {
    outMsgf(3602);
    NoneInFlight(handle, r);
    SmTbAbortSession(s);
    return false;
  }
  if (use && a.returnCode == 0 && r.inFlight > 0 && r.pending == s) {
    r.boundsAhead = true;
    r.boundsRode = true;
    *kept = true;
    return true;
  }
  r.boundsAhead = false;
  if (r.pending == nullptr) {
    SmTbReleaseSession(s);
    return true;
  }
  ReadAllInFlight(handle, r);  // releases the session, or aborts it when an answer is lost
  return !r.lost;
}

// A keyed fetch with unlocks behind it that go in front of a call's locks
// (smTableFetchUnlockThenLockAndOpen): `done` once it went, its code in
// `code`.
struct FrontFetch {
  Call c;
  tmTxnDesc* transaction = nullptr;
  const TmLockAsk* names = nullptr;
  int nameCount = 0;
  int code = kCommFailure;
  bool done = false;
};

// The fetch and then its unlocks, each as its own call sends it.
void FetchAlone(FrontFetch* f) {
  if (f == nullptr || f->done) return;
  f->done = true;
  if (f->nameCount > 0) OfferRiders(f->c.index.word0, f->c.index.word1, f->names, f->nameCount, false);
  f->code = Remote(f->c, true);
  if (f->nameCount > 0 && smUnlocksRode() == 0) tmUnlockInOrder(f->transaction, f->names, f->nameCount);
}

// The answer of the fetch sent in front on `s` and the echoes of the
// `riders` unlocks behind it: false when one did not come or did not read
// (after message 3602).
bool ReadFront(FrontFetch* f, SessionDescriptor* s, int riders) {
  unsigned char* in = SmRecvVerb(s);
  tb::TbOpFields a;
  if (in == nullptr || tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a) != 0) {
    outMsgf(3602);
    return false;
  }
  const Call& c = f->c;
  int rc = a.returnCode;
  if (rc == 0 && c.target != nullptr && c.buffer != nullptr && c.size > 0 && a.row1Length > 0) {
    if (a.columns > c.handle->columns || tb::DecodeTbOpRow(a, 1, c.buffer, c.size, c.target) < 0) {
      outMsgf(3602);
      rc = kCommFailure;
    }
  }
  f->code = rc;
  return ReadRiders(s, riders);
}

int LockAndOpen(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused, const char* name,
                TableHandle** out, int* opened, FrontFetch* front);

}  // namespace

int smTableLockAndOpen(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused,
                       const char* name, TableHandle** out, int* opened) {
  return LockAndOpen(transaction, asks, count, wait, refused, name, out, opened, nullptr);
}

int smTableFetchUnlockThenLockAndOpen(TableHandle* fetched, ColumnVector* row, void* buffer, int size,
                                      int* fetchCode, const TmLockAsk* names, int nameCount,
                                      tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait,
                                      int* refused, const char* name, TableHandle** handle, int* opened) {
  *fetchCode = TB_NOT_AVAILABLE;
  if (fetched == nullptr || nameCount < 0 || nameCount > 4 || (nameCount > 0 && names == nullptr)) {
    *opened = TB_NOT_AVAILABLE;
    if (handle != nullptr) *handle = nullptr;
    if (refused != nullptr) *refused = 0;
    return kNoTransaction;
  }
  FrontFetch f;
  f.c = ForHandle(fetched, tb::TB_OP_FETCH);
  f.c.row1 = row;
  f.c.row1Count = fetched->keyColumns;
  f.c.target = row;
  f.c.buffer = buffer;
  f.c.size = size;
  f.transaction = transaction;
  f.names = names;
  f.nameCount = nameCount;
  int rc = LockAndOpen(transaction, asks, count, wait, refused, name, handle, opened, &f);
  *fetchCode = f.code;
  return rc;
}

namespace {

int LockAndOpen(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused, const char* name,
                TableHandle** out, int* opened, FrontFetch* front) {
  *opened = TB_NOT_AVAILABLE;
  if (out != nullptr) *out = nullptr;
  tmidx index = tmGetTmidx(transaction);
  int at = count;
  if (refused == nullptr) refused = &at;
  // A scan offered to ride serves this call, whether it rides or not.
  TableHandle* scan = tb::TakeScanBehindLocks();
  const OpenedScan offer = gOpenedScan;
  gOpenedScan.step = 0;
  // The same locks and open sent ahead in this transaction behind the last
  // commit: their answers are this call's (a fetch in front goes first).
  if (front != nullptr && AnsweredIn(index) != nullptr) FetchAlone(front);
  if (LockedAhead* kept = AnsweredIn(index)) {
    LockedAhead ahead = *kept;
    Unsent(*kept);
    if (SameAsks(ahead, asks, count, wait, name) && out != nullptr) {
      int locked = tb::FinishLockChain(index.word0, index.word1, ahead.asks, &ahead.chain, refused);
      int rc = ahead.openRead ? ahead.answer.returnCode : kCommFailure;
      if (locked != TM_LOCK_GRANTED || rc != 0) {
        if (locked == TM_LOCK_GRANTED) *opened = rc;
        return locked;
      }
      if (ahead.handle != nullptr) {
        // Adopted when its scan's bounds went ahead.
        *out = ahead.handle;
        *opened = 0;
        return TM_LOCK_GRANTED;
      }
      TableHandle* handle = AllocHandle();
      if (handle == nullptr) {
        *opened = TB_NO_MEMORY;
        return TM_LOCK_GRANTED;
      }
      *opened = AdoptOpen(ahead.answer, index, name, false, handle, out);
      return TM_LOCK_GRANTED;
    }
    // Other locks asked: those sent ahead stay held to the transaction's
    // end and its handle unused, as after a refused lock; these go now.
  }
  // The open goes behind the locks only where it would send nothing
  // before itself (no queue to flush) and the locks are this client's.
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  TableHandle* handle = nullptr;
  Call c;
  c.name = name;
  c.index = index;
  c.operation = tb::TB_OP_OPEN;
  // Whether this open is the transaction's first (asked before it is
  // built, which counts it).
  const bool firstOpen = offer.step != 0 && scan == nullptr && front == nullptr && name != nullptr &&
                         tb::SmStaCacheNoOpenWatched(index.word0, index.word1);
  bool together = count > 0 && asks != nullptr && out != nullptr && name != nullptr &&
                  std::strlen(name) <= static_cast<size_t>(TB_MAX_TABLE_NAME) && !pkIsServerRole() &&
                  tb::OwnLockClient() && tb::EndNeedsNoFlush(index.word0, index.word1) &&
                  BuildCall(c, verb) >= 0 && (handle = AllocHandle()) != nullptr;
  for (int i = 0; together && i < count; ++i)
    together = (asks[i].key != nullptr || asks[i].keyLength == 0) && tmIsValidLockMode(asks[i].mode);
  // A fetch in front goes with them where it is of the same transaction,
  // nothing of its handle's scan is in flight or left to go before it, and
  // its unlocks are this client's.
  unsigned char frontVerb[tb::TB_TBOP_BUFFER_SIZE];
  bool offered = false;
  if (together && front != nullptr) {
    const ReadAhead& fr = AheadOf(front->c.handle);
    together = SameIndex(front->c.index, index.word0, index.word1) && fr.inFlight == 0 && fr.pending == nullptr &&
               !fr.closeFirst && !fr.nextOut && BuildCall(front->c, frontVerb) >= 0;
    if (together && front->nameCount > 0) {
      OfferRiders(index.word0, index.word1, front->names, front->nameCount, false);
      offered = gRider.offered;
      together = offered;
    }
  }
  SessionDescriptor* s = together ? SmTbAcquireSession() : nullptr;
  if (s == nullptr) {
    if (offered) smUnlocksRode();  // the offer made above goes with the fetch alone
    if (front != nullptr) FetchAlone(front);
    if (handle != nullptr) PK_FREE(handle);
    int rc = tmLockInOrder(transaction, asks, count, wait, refused);
    if (rc == TM_LOCK_GRANTED) *opened = tbOpen(transaction, name, out);
    return rc;
  }
  int32_t number = static_cast<int32_t>(s->sessNum);
  admResAddSess(number, nullptr, nullptr, s);
  tb::LockChain chain(count, wait);
  // The fetch and its unlocks in front; nothing more goes after one that
  // could not be sent.
  int riders = 0;
  bool frontLost = false;
  if (front != nullptr) {
    front->done = true;
    frontLost = SmSendVerb(s, frontVerb) != 0;
    if (!frontLost) riders = SendRiders(front->c, s, &frontLost);
    smUnlocksRode();
    if (frontLost) outMsgf(3602);
  }
  auto frontFailed = [&] {
    front->code = kCommFailure;
    chain.lost = true;
    chain.failedAt = 0;
    chain.result = kNoTransaction;
  };
  if (frontLost) frontFailed();
  else tb::SendLockChain(s, index.word0, index.word1, asks, &chain);
  // The open is sent only behind all the locks, and a begin asked for the
  // thread's next transaction behind the open.
  bool openTried = !chain.lost && chain.sent == count;
  bool openSent = openTried && SmSendVerb(s, verb) == 0;
  bool beginSent = false, beginLost = false;
  const bool beginWanted = openSent && tb::TakeBeginBehindLocks();
  if (beginWanted) {
    beginSent = tb::SendBeginBehindLocks(s);
    beginLost = !beginSent;
  }
  // A scan's first bounds of another transaction behind all of it (their
  // answers read last).
  int scanSent = openSent && !beginLost ? tb::SendScanBehindLocks(s, scan) : 0;
  // Else the first bounds of the table opened, where nothing else rides.
  const int rode = openSent && firstOpen && !beginWanted ? SendScanOfOpened(s, handle, name, index, offer) : 0;
  // The fetch's answer and its unlocks' echoes come before the locks'.
  if (front != nullptr && !frontLost && !ReadFront(front, s, riders)) frontFailed();
  tb::ReadLockChain(s, &chain);
  unsigned char* in = openSent && !chain.lost ? SmRecvVerb(s) : nullptr;
  admResRemoveSess(number);
  int rc = kCommFailure;
  tb::TbOpFields answer;
  if (!openTried && !chain.lost) {
    SmTbReleaseSession(s);  // a lock that could not be built: nothing more went
  } else if (in == nullptr) {
    // The open not sent or its answer lost (its locks all answered): as
    // Exchange answers them.
    if (!chain.lost) outMsgf(3602);
    if (rode != 0) NoneInFlight(handle, AheadOf(handle));
    SmTbAbortSession(s);
  } else if (tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &answer) != 0) {
    outMsgf(3602);
    if (rode != 0) NoneInFlight(handle, AheadOf(handle));
    if (beginSent || beginLost || scanSent != 0 || rode != 0) SmTbAbortSession(s);
    else SmTbReleaseSession(s);
  } else {
    rc = answer.returnCode;
    // The bounds of the table opened are used only behind locks all
    // granted at once and the open of the handle they named.
    const bool use = rc == 0 && !chain.lost && chain.failedAt == count && answer.handleId == kFirstHandle &&
                     answer.columns == handle->columns && answer.keyColumns == handle->keyColumns &&
                     answer.partitionColumns == handle->partitionColumns;
    bool kept = false;
    if (rode < 0) {
      NoneInFlight(handle, AheadOf(handle));
      SmTbAbortSession(s);
    } else if (rode > 0) {
      ReadScanOfOpened(s, handle, use, &kept);  // the session is the handle's, given back or given up
    } else if (beginLost || scanSent < 0 || (beginSent && !tb::ReadBeginBehindLocks(s)) ||
               (scanSent > 0 && !tb::ReadScanBehindLocks(s, scan))) {
      // The begin's answer comes after the open's, and the scan's after
      // it; one lost (or a begin or scan not sent whole) leaves the
      // session unusable, the thread's next begin asks for itself and the
      // scan's own bounds go again.
      SmTbAbortSession(s);
    } else {
      SmTbReleaseSession(s);
    }
  }
  int locked = tb::FinishLockChain(index.word0, index.word1, asks, &chain, refused);
  if (locked != TM_LOCK_GRANTED || rc != 0) {
    // A lock refused: the table's handle (if it opened) stays unused on the
    // server until the transaction ends, which its caller does now.
    PK_FREE(handle);
    if (locked == TM_LOCK_GRANTED) *opened = rc;
    return locked;
  }
  *opened = AdoptOpen(answer, index, name, false, handle, out);
  return TM_LOCK_GRANTED;
}

void SendCloseLeft(TableHandle* handle) {
  AheadOf(handle).closeFirst = false;
  smTableCloseScan(nullptr, handle);
}

}  // namespace

int smTableCloseScanBeforeBounds(tmTxnDesc* transaction, TableHandle* handle) {
  if (handle == nullptr) return 0;
  // Only where nothing of the transaction is queued: a flush would go
  // before the bounds, and so before the close that went before it.
  if (!tb::EndNeedsNoFlush(handle->tmidx0, handle->tmidx1)) return smTableCloseScan(transaction, handle);
  DropAhead(handle, AheadOf(handle), false);
  AheadOf(handle).scanMoved = false;  // the close ends whatever scan the server had
  AheadOf(handle).closeFirst = true;
  return 0;
}

int smTableCloseScan(tmTxnDesc*, TableHandle* handle) {
  if (handle == nullptr) return 0;
  AheadOf(handle).closeFirst = false;
  DropAhead(handle, AheadOf(handle), false);
  AheadOf(handle).scanMoved = false;  // the close ends whatever scan the server had
  AheadOf(handle).nextSet = false;
  Call c = ForHandle(handle, tb::TB_OP_CLOSE_SCAN);
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  if (BuildCall(c, verb) < 0) return 0;
  SessionDescriptor* s = SmTbAcquireSession();
  if (s == nullptr) return 0;
  unsigned char* in = nullptr;
  if (SmSendVerb(s, verb) != 0 || SmFlushVerb(s) != 0 || (in = SmRecvVerb(s)) == nullptr) {
    outMsgf(3602);
    SmTbAbortSession(s);
    return 0;
  }
  if (SmGetVerbCode(in) != VERB_TbOp) outMsgf(3602);
  SmTbReleaseSession(s);
  return 0;
}

int smTableGetAttr(TableHandle* handle, int* columns, int* keyColumns, int* partitionColumns) {
  if (handle == nullptr) return TB_NOT_AVAILABLE;
  if (columns != nullptr) *columns = handle->columns;
  if (keyColumns != nullptr) *keyColumns = handle->keyColumns;
  if (partitionColumns != nullptr) *partitionColumns = handle->partitionColumns;
  return 0;
}

int smTableInsert(TableHandle* handle, ColumnVector* row) {
  if (handle == nullptr) return TB_NOT_AVAILABLE;
  Call c = ForHandle(handle, tb::TB_OP_INSERT);
  c.row1 = row;
  c.row1Count = handle->columns;
  return Change(c, true);
}

int smTableUpdate(TableHandle* handle, ColumnVector* row, int column) {
  if (handle == nullptr) return TB_NOT_AVAILABLE;
  Call c = ForHandle(handle, tb::TB_OP_UPDATE);
  c.row1 = row;
  c.row1Count = handle->columns;
  c.updateRow = true;
  c.changed = column;
  c.count1 = static_cast<uint16_t>(column);
  return Change(c, true);
}

int smTableDelete(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  if (handle == nullptr) return TB_NOT_AVAILABLE;
  Call c = ForHandle(handle, tb::TB_OP_DELETE);
  c.row1 = row;
  c.row1Count = handle->keyColumns;
  bool wantsRow = buffer != nullptr && size > 0;
  if (wantsRow) {
    c.target = row;
    c.buffer = buffer;
    c.size = size;
  }
  return Change(c, !wantsRow);
}

namespace {

int Read(TableHandle* handle, uint8_t operation, ColumnVector* row, int keys, bool countFirst, void* buffer,
         int size) {
  if (handle == nullptr) return TB_NOT_AVAILABLE;
  Call c = ForHandle(handle, operation);
  c.row1 = row;
  c.row1Count = keys;
  if (countFirst) c.count1 = static_cast<uint16_t>(keys);
  c.target = row;
  c.buffer = buffer;
  c.size = size;
  return Remote(c, true);
}

}  // namespace

int smTableFetch(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  return Read(handle, tb::TB_OP_FETCH, row, handle != nullptr ? handle->keyColumns : 0, false, buffer, size);
}

namespace {

// The offer of smUnlockBehindNextFetch (`keys` false: at most four names)
// and of smUnlockBehindNextKeys.
void OfferRiders(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count, bool keys) {
  UnlockRider& r = gRider;
  r = UnlockRider{};
  // Only this client's unlocks ride, and only names that fit.
  if (names == nullptr || count <= 0 || count > (keys ? kRiderNames : 4) ||
      smGetTmClientVector().tmUnLockInOrder != smTmUnLockInOrder)
    return;
  for (int i = 0; i < count; ++i) {
    if (names[i].keyLength > kRiderKey || (names[i].key == nullptr && names[i].keyLength > 0)) return;
    r.type[i] = names[i].type;
    r.nameSpace[i] = names[i].nameSpace;
    r.keyLength[i] = names[i].keyLength;
    if (names[i].keyLength > 0) std::memcpy(r.key[i], names[i].key, names[i].keyLength);
  }
  r.index.word0 = word0;
  r.index.word1 = word1;
  r.count = count;
  r.keys = keys;
  r.offered = true;
}

}  // namespace

void smUnlockBehindNextFetch(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count) {
  OfferRiders(word0, word1, names, count, false);
}

void smUnlockBehindNextKeys(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count) {
  OfferRiders(word0, word1, names, count, true);
}

int smUnlocksRode() {
  const bool rode = gRider.offered && gRider.rode;
  gRider = UnlockRider{};
  return rode ? 1 : 0;
}

namespace {

// What the fetches of one trip may send before the first answer is read:
// all of it fits the loopback socket's buffers, so the sends never wait
// on the server, which may be waiting to write its answers.
constexpr int kFetchKeysBytes = 16384;

// The answer of one fetch of a trip, as Exchange takes a single one.
int TakeFetchAnswer(const Call& c, unsigned char* in) {
  tb::TbOpFields a;
  if (tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a) != 0) {
    outMsgf(3602);
    return kCommFailure;
  }
  int rc = a.returnCode;
  if (rc == 0 && c.target != nullptr && c.buffer != nullptr && c.size > 0 && a.row1Length > 0) {
    if (a.columns > c.handle->columns || tb::DecodeTbOpRow(a, 1, c.buffer, c.size, c.target) < 0) {
      outMsgf(3602);
      rc = kCommFailure;
    }
  }
  return rc;
}

}  // namespace

// The fetches go back to back on one pool session, at most
// TB_FETCH_KEYS_BATCH (and kFetchKeysBytes) a trip, and their answers are
// read in order: the server serves one session's verbs one at a time, so
// the transaction has no more requests at the server than one fetch has.
// The queue goes first, as before a single fetch. A lost session fails
// every fetch of its trip not answered as a single fetch fails (3602 once,
// 17) and is aborted; the next trip takes another session.
namespace {

// The keyed reads of one handle of a trip: `count` rows of the operation
// of `c`, each row's texts in buffers + i * size, its code in codes[i].
struct KeySet {
  Call c;
  ColumnVector* rows = nullptr;
  int rowColumns = 0;
  int count = 0;
  void* buffers = nullptr;
  int* codes = nullptr;
};

// The keyed reads of `sets` (of one transaction), set after set, behind the
// close `close` (built, or null): the close goes first on the first trip's
// session and its answer is read first, as smTableCloseScan takes it.
void ReadKeySets(unsigned char* close, KeySet* sets, int n) {
  struct Entry {
    int set, row;
  };
  std::vector<Entry> entries;
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < sets[k].count; ++i) entries.push_back(Entry{k, i});
  const int count = static_cast<int>(entries.size());
  auto callFor = [&](int e) {
    const KeySet& set = sets[entries[static_cast<size_t>(e)].set];
    const int i = entries[static_cast<size_t>(e)].row;
    Call k = set.c;
    k.row1 = set.rows + static_cast<size_t>(i) * set.rowColumns;
    k.target = const_cast<ColumnVector*>(k.row1);
    k.buffer = set.buffers != nullptr ? static_cast<unsigned char*>(set.buffers) + static_cast<size_t>(i) * set.c.size
                                      : nullptr;
    return k;
  };
  auto code = [&](int e) -> int& {
    return sets[entries[static_cast<size_t>(e)].set].codes[entries[static_cast<size_t>(e)].row];
  };
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  int at = 0;
  while (at < count || close != nullptr) {
    SessionDescriptor* s = SmTbAcquireSession();
    if (s == nullptr) {
      for (; at < count; ++at) code(at) = kNoSession;
      break;
    }
    // Sends, then reads what was sent.
    int first = at, bytes = 0;
    bool lost = false;
    unsigned char* closing = close;
    close = nullptr;
    if (closing != nullptr && SmSendVerb(s, closing) != 0) lost = true;
    bool sent[TB_FETCH_KEYS_BATCH] = {};
    for (; !lost && at < count && at - first < TB_FETCH_KEYS_BATCH; ++at) {
      int length = BuildCall(callFor(at), verb);
      if (length < 0) {
        code(at) = kCommFailure;  // a key that does not encode is not sent
        continue;
      }
      if (at > first && bytes + length > kFetchKeysBytes) break;
      if (SmSendVerb(s, verb) != 0) {
        lost = true;
        ++at;
        break;
      }
      bytes += length;
      sent[at - first] = true;
    }
    // Unlocks offered for these reads go behind the last trip's requests.
    bool riderLost = false;
    const int riders =
        !lost && at == count && count > 0 ? SendKeyRiders(sets[0].c.index, s, bytes, kFetchKeysBytes, &riderLost) : 0;
    if (riderLost) lost = true;
    if (closing != nullptr && !lost) {
      // Everything sent before the first answer is read (a trip of the
      // close alone is flushed here).
      unsigned char* in = (at == first && SmFlushVerb(s) != 0) ? nullptr : SmRecvVerb(s);
      if (in == nullptr) lost = true;
      else if (SmGetVerbCode(in) != VERB_TbOp) outMsgf(3602);
    }
    for (int i = first; i < at; ++i) {
      if (!sent[i - first]) {
        if (lost) code(i) = kCommFailure;
        continue;
      }
      unsigned char* in = lost ? nullptr : SmRecvVerb(s);
      if (in == nullptr) {
        lost = true;
        code(i) = kCommFailure;
        continue;
      }
      code(i) = TakeFetchAnswer(callFor(i), in);
    }
    if (!lost && riders > 0 && !ReadRiders(s, riders)) {
      SmTbAbortSession(s);
      continue;
    }
    if (lost) {
      outMsgf(3602);
      SmTbAbortSession(s);
      continue;
    }
    SmTbReleaseSession(s);
  }
}

// The keyed reads of `handle`: `operation` with the first `keys` key
// columns of each row (their count sent first, as a single read of that
// operation sends it, when `countFirst`).
KeySet KeySetOf(TableHandle* handle, uint8_t operation, int keys, bool countFirst, ColumnVector* rows,
                int rowColumns, int count, void* buffers, int size, int* codes) {
  KeySet set;
  set.c = ForHandle(handle, operation);
  set.c.row1Count = keys;
  if (countFirst) set.c.count1 = static_cast<uint16_t>(keys);
  set.c.size = size;
  set.rows = rows;
  set.rowColumns = rowColumns;
  set.count = count;
  set.buffers = buffers;
  set.codes = codes;
  return set;
}

// The keyed reads of smTableFetchKeys and smTableAbbrevKeys: `operation`
// with the first `keys` key columns of each row (their count sent first, as
// a single read of that operation sends it, when `countFirst`).
int ReadKeys(TableHandle* handle, uint8_t operation, int keys, bool countFirst, ColumnVector* rows, int rowColumns,
             int count, void* buffers, int size, int* codes) {
  if (handle == nullptr) {
    for (int i = 0; i < count; ++i) codes[i] = TB_NOT_AVAILABLE;
    return TB_OK;
  }
  KeySet set = KeySetOf(handle, operation, keys, countFirst, rows, rowColumns, count, buffers, size, codes);
  if (tb::FlushIfNeeded(set.c.index.word0, set.c.index.word1) != 0) {
    for (int i = 0; i < count; ++i) codes[i] = kNoSession;
    return TB_OK;
  }
  ReadKeySets(nullptr, &set, 1);
  return TB_OK;
}

}  // namespace

int smTableFetchKeys(TableHandle* handle, ColumnVector* rows, int rowColumns, int count, void* buffers, int size,
                     int* codes) {
  return ReadKeys(handle, tb::TB_OP_FETCH, handle != nullptr ? handle->keyColumns : 0, false, rows, rowColumns, count,
                  buffers, size, codes);
}

int smTableCloseAndFetchKeys(tmTxnDesc* transaction, TableHandle* closing, const TbKeyFetches* sets, int n) {
  // Together only where nothing would go before the fetches but the close
  // (no queue to flush, no change of the transaction lost) and every set is
  // a handle of one transaction, the closing scan's when there is one.
  const TableHandle* of = closing != nullptr ? closing : (n > 0 ? sets[0].handle : nullptr);
  bool together = of != nullptr && n > 0 && n <= 4 && tb::EndNeedsNoFlush(of->tmidx0, of->tmidx1);
  for (int k = 0; together && k < n; ++k)
    together = sets[k].handle != nullptr && sets[k].handle->tmidx0 == of->tmidx0 &&
               sets[k].handle->tmidx1 == of->tmidx1;
  if (!together) {
    if (closing != nullptr) smTableCloseScan(transaction, closing);
    // Unlocks offered for these reads go behind the last set's requests,
    // never behind an earlier set's: the sets after it read under them.
    int last = n - 1;
    while (last > 0 && sets[last].handle == nullptr) --last;
    const UnlockRider held = gRider;
    if (last > 0) gRider.offered = false;
    for (int k = 0; k < n; ++k) {
      if (k == last && last > 0) gRider = held;
      smTableFetchKeys(sets[k].handle, sets[k].rows, sets[k].rowColumns, sets[k].count, sets[k].buffers, sets[k].size,
                       sets[k].codes);
    }
    return TB_OK;
  }
  unsigned char close[tb::TB_TBOP_BUFFER_SIZE];
  bool closes = false;
  if (closing != nullptr) {
    DropAhead(closing, AheadOf(closing), false);
    Call c = ForHandle(closing, tb::TB_OP_CLOSE_SCAN);
    closes = BuildCall(c, close) >= 0;
  }
  KeySet keySets[4];
  for (int k = 0; k < n; ++k) {
    const TbKeyFetches& f = sets[k];
    // As smTableFetchKeys reads them.
    keySets[k] = KeySetOf(f.handle, tb::TB_OP_FETCH, f.handle->keyColumns, false, f.rows, f.rowColumns, f.count,
                          f.buffers, f.size, f.codes);
  }
  ReadKeySets(closes ? close : nullptr, keySets, n);
  return TB_OK;
}

int smTableFetchAndOpenMany(tmTxnDesc* transaction, TableHandle* handle, ColumnVector* row, void* buffer, int size,
                            const char* const* names, int n, TableHandle** handles, int* codes) {
  NoHandles(n, handles, codes);
  const tmidx index = tmGetTmidx(transaction);
  // Together only where the fetch would send nothing before itself and
  // take no unlocks behind it, on a handle of the opens' transaction.
  bool together = handle != nullptr && n >= 1 && n <= OpensTogether::kMost &&
                  SameIndex(index, handle->tmidx0, handle->tmidx1) && !(gRider.offered && !gRider.rode) &&
                  tb::EndNeedsNoFlush(index.word0, index.word1);
  Call fetch;
  unsigned char fetchVerb[tb::TB_TBOP_BUFFER_SIZE];
  if (together) {
    fetch = ForHandle(handle, tb::TB_OP_FETCH);
    fetch.row1 = row;
    fetch.row1Count = handle->keyColumns;
    fetch.target = row;
    fetch.buffer = buffer;
    fetch.size = size;
    together = BuildCall(fetch, fetchVerb) >= 0 && tb::EndNeedsNoFlush(index.word0, index.word1);
  }
  OpensTogether opens;
  together = together && opens.Build(index, names, n);
  SessionDescriptor* s = together ? SmTbAcquireSession() : nullptr;
  if (s == nullptr) {
    int rc = smTableFetch(handle, row, buffer, size);
    if (rc == 0) smTableOpenMany(transaction, names, n, handles, codes);
    return rc;
  }
  bool lost = SmSendVerb(s, fetchVerb) != 0;
  const int sent = opens.Send(s, n, &lost);
  unsigned char* in = lost ? nullptr : SmRecvVerb(s);
  int rc = kCommFailure;
  if (in == nullptr) lost = true;
  else rc = TakeFetchAnswer(fetch, in);
  // The opens' answers in order, as smTableOpenMany takes them; none is the
  // caller's where the fetch did not answer 0.
  opens.Take(s, index, names, n, sent, rc != 0, lost, handles, codes);
  return rc;
}

// The abbreviated fetches travel as the fetches of smTableFetchKeys do.
int smTableAbbrevKeys(TableHandle* handle, ColumnVector* rows, int rowColumns, int keyCount, int count, void* buffers,
                      int size, int* codes) {
  return ReadKeys(handle, tb::TB_OP_ABBREV, keyCount, true, rows, rowColumns, count, buffers, size, codes);
}

int smTableAbbrev(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  return Read(handle, tb::TB_OP_ABBREV, row, keyCount, true, buffer, size);
}

int smTableFloor(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  return Read(handle, tb::TB_OP_FLOOR, row, keyCount, true, buffer, size);
}

int smTableCeil(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  return Read(handle, tb::TB_OP_CEIL, row, keyCount, true, buffer, size);
}

namespace {

bool SendAhead(TableHandle* handle, ReadAhead& r, int step, uint16_t want, SessionDescriptor* s);
uint16_t WantBehind(const ReadAhead& r, uint16_t want);

// Sends new bounds (the queue before them) and, on a handle that scanned
// before, the request for the first rows in the scan's direction right
// behind them on the same session: both answers come in one round trip.
// The bounds' code; the first rows' answer is kept as a request sent ahead.
int BoundsAndFirstRows(TableHandle* handle, ReadAhead& r, const Call& c, bool closeFirst) {
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  int length = BuildCall(c, verb);
  if (length < 0) {
    if (closeFirst) smTableCloseScan(nullptr, handle);
    if (tb::FlushIfNeeded(c.index.word0, c.index.word1) != 0) return kNoSession;
    return kCommFailure;
  }
  // Kept as built (a send may change the bytes it sends in place).
  std::memcpy(r.boundsVerb, verb, static_cast<size_t>(length));
  // The scan's close left to go first: in front of the bounds on their
  // session, its answer read before theirs (a close that cannot be built
  // is not sent, as smTableCloseScan does).
  unsigned char close[tb::TB_TBOP_BUFFER_SIZE];
  if (closeFirst) closeFirst = BuildCall(ForHandle(handle, tb::TB_OP_CLOSE_SCAN), close) >= 0;
  Flush f;
  if (SessionBehindFlush(c.index.word0, c.index.word1, &f) != 0 || f.session == nullptr) return kNoSession;
  bool sent = (!closeFirst || SmSendVerb(f.session, close) == 0) && SmSendVerb(f.session, verb) == 0;
  // A failed flush gives the session up: the close's answer and the
  // bounds' both follow the flush's.
  if (FlushSettled(&f, c.index.word0, c.index.word1, closeFirst ? false : sent) != 0) return kNoSession;
  SessionDescriptor* s = f.session;
  if (!sent) {
    outMsgf(3602);
    SmTbAbortSession(s);
    return kCommFailure;
  }
  // The rows go with the bounds only where the direction is known and no
  // other scan of the transaction has a request out.
  bool ahead = (r.direction == 1 || r.direction == -1) && !HasFailed(c.index.word0, c.index.word1) &&
               SendAhead(handle, r, r.direction, r.want, s);
  // A scan of whole ranges asks for the rows behind those at once.
  while (ahead && r.whole && r.inFlight < kFirstOfWhole && SendAhead(handle, r, r.direction, WantBehind(r, 0), s)) {
  }
  if (ahead && r.lost) {
    // A send behind the first failed.
    r.lost = false;
    NoneInFlight(handle, r);
    outMsgf(3602);
    SmTbAbortSession(s);
    return kCommFailure;
  }
  if (!ahead && r.lost) {
    // Its send failed: the session is not to be trusted with the bounds.
    r.lost = false;
    outMsgf(3602);
    SmTbAbortSession(s);
    return kCommFailure;
  }
  if (ahead) {
    r.boundsAhead = true;
    r.boundsLength = static_cast<uint16_t>(length);
  }
  // An answer that does not come gives the session up, with the rows
  // asked behind the bounds.
  auto lost = [&] {
    outMsgf(3602);
    if (ahead) {
      NoneInFlight(handle, r);
      r.boundsAhead = false;
    }
    SmTbAbortSession(s);
    return kCommFailure;
  };
  if (closeFirst) {
    unsigned char* closed = SmRecvVerb(s);
    if (closed == nullptr) return lost();
    if (SmGetVerbCode(closed) != VERB_TbOp) outMsgf(3602);
  }
  unsigned char* in = SmRecvVerb(s);
  if (in == nullptr) return lost();
  tb::TbOpFields a;
  int rc = tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a) != 0 ? kCommFailure : a.returnCode;
  if (rc == kCommFailure) outMsgf(3602);
  if (!ahead) {
    SmTbReleaseSession(s);
    return rc;
  }
  if (rc != 0) {
    // Bounds refused: the rows asked behind them are not wanted.
    r.boundsAhead = false;
    DropAhead(handle, r, false);
  }
  return rc;
}

// The call of new bounds on `handle`.
Call BoundsCall(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high, int highCount,
                int highFlag) {
  Call c;
  c.handle = handle;
  c.operation = tb::TB_OP_SEARCH_BOUNDS;
  c.index.word0 = handle->tmidx0;
  c.index.word1 = handle->tmidx1;
  c.row1 = low;
  c.row1Count = low != nullptr ? lowCount : 0;
  c.count1 = static_cast<uint16_t>(lowCount);
  c.flag1 = static_cast<uint8_t>(lowFlag);
  c.row2 = high;
  c.row2Count = high != nullptr ? highCount : 0;
  c.count2 = static_cast<uint16_t>(highCount);
  c.flag2 = static_cast<uint8_t>(highFlag);
  return c;
}

// Whether bounds call `c` sends the very bytes of the bounds whose answer
// and first rows are kept with the handle (`boundsVerb`), its transaction
// not failed since.
bool KeptBoundsAre(TableHandle* handle, const ReadAhead& r, const Call& c) {
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  int length = BuildCall(c, verb);
  return length == r.boundsLength && std::memcmp(verb, r.boundsVerb, static_cast<size_t>(length)) == 0 &&
         !HasFailed(handle->tmidx0, handle->tmidx1);
}

// The caller sets the bounds that went ahead (SendNextAhead): the answers
// in flight before them are read and dropped (they came after the end of
// the scan before), then theirs; the request for the first rows behind
// them is kept as a request sent with bounds. Their code, or kCommFailure
// when an answer did not come (the session is then aborted).
int TakeNextBounds(TableHandle* handle, ReadAhead& r) {
  while (r.inFlight > 0) {
    if (PendingAnswer(handle, r) == nullptr) return kCommFailure;
    r.pendingIn = nullptr;
    for (int i = 1; i < r.inFlight; ++i) r.asked[i - 1] = r.asked[i];
    r.inFlight = static_cast<int8_t>(r.inFlight - 1);
  }
  SessionDescriptor* s = r.pending;
  unsigned char* in = SmRecvVerb(s);
  if (in == nullptr) {
    outMsgf(3602);
    SmTbAbortSession(s);
    NoneInFlight(handle, r);
    return kCommFailure;
  }
  tb::TbOpFields a;
  int rc = tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a) != 0 ? kCommFailure : a.returnCode;
  if (rc == kCommFailure) outMsgf(3602);
  // As BoundsAndFirstRows leaves them.
  r.nextOut = false;
  r.scanMoved = false;
  r.lost = false;
  r.rows = r.taken = 0;
  r.final = 0;
  r.resume = false;
  r.want = r.whole ? tb::TB_FETCH_MANY_MAX : kWantAfterBounds;
  for (int i = 0; i < r.nextCount; ++i) r.asked[i] = r.nextAsked[i];
  r.inFlight = r.nextCount;
  r.pendingIn = nullptr;
  r.stale = false;
  r.boundsAhead = true;
  r.boundsKept = false;
  r.boundsLength = r.nextLength;
  std::memcpy(r.boundsVerb, r.nextVerb, r.nextLength);
  if (rc != 0) {
    // Bounds refused: the rows asked behind them are not wanted.
    r.boundsAhead = false;
    DropAhead(handle, r, false);
  }
  return rc;
}

// The request that went with the bounds was not used: the bounds go again,
// so that the caller's request starts the scan from them.
int BoundsAgain(TableHandle* handle, ReadAhead& r) {
  r.boundsAhead = false;
  r.lost = false;
  r.resume = false;
  Call c = ForHandle(handle, tb::TB_OP_SEARCH_BOUNDS);
  return Exchange(c, r.boundsVerb, nullptr, true);
}

}  // namespace

void smTableScanDirection(TableHandle* handle, int step) {
  // Taken as the direction of a scan before: the first bounds ask for rows.
  ReadAhead& r = AheadOf(handle);
  if (r.direction == 0 && r.rows == 0 && (step == 1 || step == -1)) r.direction = static_cast<int8_t>(step);
}

void smTableScanWholeRange(TableHandle* handle) { AheadOf(handle).whole = true; }

void smScanOpenedBehindLocks(int step, int whole, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                             int highCount, int highFlag) {
  OpenedScan& o = gOpenedScan;
  o.step = step == 1 || step == -1 ? static_cast<int8_t>(step) : 0;
  o.whole = whole != 0;
  o.low = low;
  o.lowCount = low != nullptr ? lowCount : 0;
  o.lowFlag = lowFlag;
  o.high = high;
  o.highCount = high != nullptr ? highCount : 0;
  o.highFlag = highFlag;
}

void smTableEndOnceRead(TableHandle* handle, int on) {
  if (on == 0) {
    tb::WithdrawEndOnceRead(handle);
    return;
  }
  const uint32_t changes = ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire);
  tb::OfferEndOnceRead(handle, changes);
  if (on != 2) return;
  // The range was read already: what is in flight of the transaction is
  // read first, as its end would, and the end goes now on a session of its
  // own, its answer read by the transaction's end.
  tb::DropAheadOfTransaction(handle->tmidx0, handle->tmidx1);
  SessionDescriptor* s = HasFailed(handle->tmidx0, handle->tmidx1) ? nullptr : SmTbAcquireSession();
  int went = s != nullptr ? tb::SendEndBehindScan(handle, s, 0, changes) : 0;
  tb::WithdrawEndOnceRead(handle);
  if (went == 0 && s != nullptr) SmTbReleaseSession(s);
  if (went < 0) SmTbAbortSession(s);
}

void smTableNextBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                       int highCount, int highFlag) {
  ReadAhead& r = AheadOf(handle);
  r.nextSet = false;
  // Named while none is out (a scan's rows end once between its bounds).
  if (r.nextOut) return;
  int length = BuildCall(BoundsCall(handle, low, lowCount, lowFlag, high, highCount, highFlag), r.nextVerb);
  if (length < 0) return;
  r.nextLength = static_cast<uint16_t>(length);
  r.nextSet = true;
}

int smTableSearchBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                        int highCount, int highFlag) {
  if (handle == nullptr) return TB_NOT_AVAILABLE;
  // A close left to go in front of these bounds goes with them, unless the
  // bounds may send nothing (kept from a read-ahead) or something else
  // before themselves (a queue to flush): then it goes now, as it would
  // have.
  bool closeFirst = AheadOf(handle).closeFirst;
  AheadOf(handle).closeFirst = false;
  if (closeFirst && (AheadOf(handle).boundsKept || !tb::EndNeedsNoFlush(handle->tmidx0, handle->tmidx1))) {
    smTableCloseScan(nullptr, handle);
    closeFirst = false;
  }
  ReadAhead& r = AheadOf(handle);
  Call c = BoundsCall(handle, low, lowCount, lowFlag, high, highCount, highFlag);
  r.nextSet = false;
  // New bounds, whichever way they are served: a long range counts anew.
  r.fullTaken = 0;
  if (r.boundsRode) {
    // These bounds went behind the open and were answered (0), their
    // requests in flight as with any bounds': other bounds drop them.
    r.boundsRode = false;
    if (!closeFirst && KeptBoundsAre(handle, r, c)) return 0;
  }
  if (r.boundsKept && r.nextOut && !closeFirst) {
    // The rows kept of these bounds ended their range and the next bounds
    // went behind another transaction's end (tb::SendNextBoundsBehindEnd):
    // these take the rows kept and leave those in flight for the next
    // bounds. Other bounds drop both.
    r.boundsKept = false;
    if (KeptBoundsAre(handle, r, c)) {
      r.boundsAhead = true;
      return 0;
    }
  }
  if (r.nextOut && !closeFirst && tb::EndNeedsNoFlush(handle->tmidx0, handle->tmidx1)) {
    // The bounds sent ahead, when these are they and no queue would have
    // gone before them (its answer is the bounds call's).
    unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
    int length = BuildCall(c, verb);
    if (length == r.nextLength && std::memcmp(verb, r.nextVerb, static_cast<size_t>(length)) == 0 &&
        !HasFailed(handle->tmidx0, handle->tmidx1)) {
      int rc = TakeNextBounds(handle, r);
      if (rc != kCommFailure || r.pending != nullptr) return rc;
      // Their session failed: they go again.
    }
  }
  // New bounds start the scan anew: a request sent ahead is not wanted.
  DropAhead(handle, r, false);
  r.lost = false;
  r.scanMoved = false;
  SettleAhead(handle);
  if (r.boundsKept) {
    // The same bounds went ahead and were answered (0), their first rows
    // held: the server's scan stands just past those rows, which serve the
    // caller next; any other bounds go now, as after no read-ahead.
    r.boundsKept = false;
    if (KeptBoundsAre(handle, r, c)) {
      r.boundsAhead = true;
      return 0;
    }
  }
  // New bounds start the scan anew on the server: nothing held is wanted.
  r.rows = r.taken = 0;
  r.final = 0;
  r.resume = false;
  r.boundsAhead = false;
  r.want = r.whole ? tb::TB_FETCH_MANY_MAX : kWantAfterBounds;
  return BoundsAndFirstRows(handle, r, c, closeFirst);
}

namespace {

// Where a call of several rows (tbFetchRowsInTwo) puts a row held: as it
// travelled, copied to `at` (`room` bytes), the columns of `wanted`
// decoded there and the others named in `rest` for later; `used`: the
// bytes it took. A row that does not fit is decoded whole as for one row
// (the first of a call), its rest empty, or left held (`first` false).
// The columns of `later` are decoded in the same pass, which walks them to
// check the row, and marked decoded in `rest`; with `wanted` empty only the
// key columns are checked, the rest by tbDecodeRest. `inPlace`: the row is not
// copied; its texts and `rest` point into the area that holds it.
struct RawTake {
  unsigned char* at;
  int room;
  uint64_t wanted;
  uint64_t later;
  int keyColumns;
  TbRowRest* rest;
  bool first;
  int used;
  bool inPlace = false;
};

// The next row held (there is one), decoded into the caller's vector
// unless the caller gave no buffer: the table call's code. With `raw` the
// row is checked whole as the decoding checks it (as far as its key when
// nothing is wanted at the call), and one that fails is left held unless it
// is the first of the call; -1: left held.
int TakeHeld(ReadAhead& r, ColumnVector* row, void* buffer, int size, RawTake* raw = nullptr) {
  unsigned char* const area = r.area[r.side];
  int length = static_cast<int>(GetTwo(area + r.at));
  int at = r.at + 2;
  if (raw != nullptr && (raw->inPlace || length <= raw->room) && row != nullptr) {
    int keyLength = 0;
    int keys = raw->keyColumns < r.columns ? raw->keyColumns : r.columns;
    // Checked and decoded in one pass where it is kept: in the area, or
    // copied first into the caller's buffer (a row left held is copied
    // again by the call that takes it).
    unsigned char* kept = area + at;
    if (!raw->inPlace) {
      std::memcpy(raw->at, kept, static_cast<size_t>(length));
      kept = raw->at;
    }
    const uint64_t mask = r.columns >= 64 ? ~0ull : (1ull << r.columns) - 1;
    // Nothing wanted at the call: the row is checked as far as its key
    // columns, and whole by each tbDecodeRest of it, so that a row passed
    // over by its stored key costs no walk of its other columns.
    const bool keyOnly = (raw->wanted & mask) == 0 && keys < r.columns;
    const uint64_t decoded = keyOnly ? 0 : (raw->wanted | raw->later) & mask;
    bool good = keyOnly ? tbNetTestKeyCols(kept, length, r.columns, keys, &keyLength) == 0
                        : tbNetTestDecodeCols(kept, length, r.columns, keys, decoded, row, &keyLength) == 0;
    if (!good && !raw->first) return -1;
    r.at = at + length;
    r.taken += 1;
    r.lastAt = at;
    r.lastSide = r.side;
    r.lastLength = length;
    if (!good) {
      outMsgf(3602);
      return kCommFailure;
    }
    *raw->rest = TbRowRest{kept, kept + keyLength, keyLength, length - keyLength, keys, r.columns,
                           1 | (raw->later & decoded) << 1, keyOnly && keyLength < length};
    raw->used = raw->inPlace ? 0 : length;
    return 0;
  }
  if (raw != nullptr && !raw->first) return -1;
  r.at = at + length;
  r.taken += 1;
  r.lastAt = at;
  r.lastSide = r.side;
  r.lastLength = length;
  if (row == nullptr || buffer == nullptr || size <= 0) return 0;
  int used = tbNetDecodeCols(area + at, length, r.columns, buffer, size, row);
  if (used < 0) {
    outMsgf(3602);
    return kCommFailure;
  }
  if (raw != nullptr) raw->used = used;
  return 0;
}

// The next row held, or the code after the last: `*served` false when the
// rows held cannot serve the call (none, the other direction, or a change
// of the transaction since they were read), after dropping them.
// Whether the rows held were read in direction `step` and nothing changed
// since.
bool HeldCurrent(TableHandle* handle, const ReadAhead& r, int step) {
  return r.direction == step &&
         r.changesOfTxn == ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire) &&
         r.changesOfAll == changesOfAll.load(std::memory_order_acquire);
}

int FromHeld(TableHandle* handle, ReadAhead& r, int step, ColumnVector* row, void* buffer, int size, bool* served,
             RawTake* raw = nullptr) {
  *served = false;
  bool held = r.taken < r.rows || r.final != 0;
  if (!held) return 0;
  if (!HeldCurrent(handle, r, step)) {
    // The server's scan went past the caller's last row: the next request
    // places it back on that row's key.
    if (r.taken < r.rows) ResumeAfterLast(handle, r);
    r.rows = r.taken = 0;
    r.final = 0;
    r.want = 1;
    return 0;
  }
  // A transaction whose queued changes were lost fails until it ends.
  if (HasFailed(handle->tmidx0, handle->tmidx1)) return kNoSession;
  *served = true;
  r.boundsAhead = false;  // rows read ahead behind bounds now serve the caller
  if (r.taken == r.rows) {
    int code = r.final;
    r.final = 0;
    r.want = 1;
    return code;
  }
  return TakeHeld(r, row, buffer, size, raw);
}

// Checks the rows of a read-ahead answer (each length inside the area, the
// count exactly) and keeps them: true, or false for a wrong answer.
bool Hold(TableHandle* handle, ReadAhead& r, const unsigned char* verb, int verbLength, const tb::TbOpFields& a,
          int step, uint32_t txnChanges, uint32_t allChanges) {
  const unsigned char* rows0 = nullptr;
  int total = tb::TbFetchRows(verb, verbLength, a, &rows0);
  if (a.columns > handle->columns || total <= 0 || total > tb::TB_FETCH_AREA) return false;
  int at = 0, rows = 0;
  while (at < total) {
    if (total - at < 2) return false;
    int length = static_cast<int>(GetTwo(rows0 + at));
    if (length == 0 || length > total - at - 2) return false;
    at += 2 + length;
    ++rows;
  }
  if (rows != a.count1) return false;
  // The other area: the rows of the answer before stay where they are.
  r.side = static_cast<uint8_t>(r.side ^ 1);
  std::memcpy(r.area[r.side], rows0, static_cast<size_t>(total));
  r.direction = static_cast<int8_t>(step);
  r.columns = a.columns;
  r.rows = rows;
  r.taken = 0;
  r.at = 0;
  r.final = static_cast<int32_t>(a.count2);
  r.changesOfTxn = txnChanges;
  r.changesOfAll = allChanges;
  return true;
}

// FetchNext (`step` 1) and FetchPrev (-1): from the rows read ahead while
// they serve; else one request for the next rows (eight after new bounds,
// one after rows were dropped, four times as many each time the rows before
// were all read, up to 255 or the area).
int Answered(TableHandle* handle, ReadAhead& r, int step, int want, SessionDescriptor* s, unsigned char* in,
             ColumnVector* row, void* buffer, int size, uint32_t txnChanges, uint32_t allChanges,
             RawTake* raw = nullptr);

// The answer just read on `s` ended the last range of a scan whose
// transaction ends once it is read (tbEndOnceRead; no next bounds named):
// the commit goes on `s` behind the requests still in flight there, where
// nothing of the scan resumes or waits elsewhere and no other scan of the
// transaction has requests out. 1 when it went: `s`, with the requests on
// it, is the end's now (the transaction's end reads their answers and the
// commit's) and the rows held still serve the caller; 0 when not (the
// offer is spent; the end goes at tmEnd as always); -1 when its send failed
// (the caller aborts `s`).
int EndBehindLastAnswer(TableHandle* handle, ReadAhead& r, SessionDescriptor* s) {
  if (!tb::EndOffered(handle)) return 0;
  if (r.resume || r.nextOut || (r.pending != nullptr && r.pending != s) || HasFailed(handle->tmidx0, handle->tmidx1) ||
      TransactionHasAhead(handle)) {
    tb::WithdrawEndOnceRead(handle);
    return 0;
  }
  const int before = r.pending == s ? r.inFlight : 0;
  const int went = tb::SendEndBehindScan(
      handle, s, before, ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire));
  if (went != 0 && r.pending == s) NoneInFlight(handle, r);
  return went;
}

// Sends the request for the next `want` rows on `s` ahead of the caller's
// call, behind those in flight if there are any: true when it went (the
// session is then kept with the handle). One goes behind others only while
// nothing changed since they were sent, so it travels behind nothing of the
// queue; at most two are in flight, WholeMost for a scan of whole ranges.
bool SendAhead(TableHandle* handle, ReadAhead& r, int step, uint16_t want, SessionDescriptor* s) {
  const int most = r.whole ? WholeMost(r) : 2;
  const ReadAhead::Asked* last = r.inFlight > 0 ? &r.asked[r.inFlight - 1] : nullptr;
  if (r.inFlight >= most || r.nextOut || (last != nullptr && (r.pending != s || r.stale || last->step != step)))
    return false;
  if (TransactionHasAhead(handle)) return false;
  uint32_t txnChanges = ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire);
  uint32_t allChanges = changesOfAll.load(std::memory_order_acquire);
  if (last != nullptr) {
    if (txnChanges != last->txn || allChanges != last->all || HasFailed(handle->tmidx0, handle->tmidx1))
      return false;
  } else if (tb::FlushIfNeeded(handle->tmidx0, handle->tmidx1) != 0) {
    // The queue travels before the request, as before every request.
    return false;
  } else {
    txnChanges = ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire);
    allChanges = changesOfAll.load(std::memory_order_acquire);
  }
  // Not ForHandle: that would read the answer of the request in flight.
  Call c;
  c.handle = handle;
  c.operation = step > 0 ? tb::TB_OP_FETCH_NEXT : tb::TB_OP_FETCH_PREV;
  c.index.word0 = handle->tmidx0;
  c.index.word1 = handle->tmidx1;
  c.flag1 = static_cast<uint8_t>(want);
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  if (BuildCall(c, verb) < 0) return false;
  if (SmSendVerb(s, verb) != 0) {
    // The server may have read it: the next request resumes after the
    // caller's last row (the caller aborts the session).
    r.lost = true;
    return false;
  }
  r.pending = s;
  r.asked[r.inFlight] = ReadAhead::Asked{static_cast<int8_t>(step), want, txnChanges, allChanges};
  if (r.inFlight == 0) {
    r.pendingIn = nullptr;
    r.stale = false;
  }
  r.inFlight = static_cast<int8_t>(r.inFlight + 1);
  NoteAhead(handle, true);
  return true;
}

// The rows the request behind those in flight asks for: four times as many
// as the last of them (up to 255), or `want` when none is in flight.
uint16_t WantBehind(const ReadAhead& r, uint16_t want) {
  return r.inFlight > 0 ? Grown(r.asked[r.inFlight - 1].want) : want;
}

// A scan of whole ranges whose requests in flight on `s` are down to half
// of WholeMost: the next go behind them until WholeMost are in flight. The
// requests sent (a failed send sets `lost`).
int FillWholeAhead(TableHandle* handle, ReadAhead& r, int step, SessionDescriptor* s) {
  if (r.inFlight > WholeMost(r) / 2) return 0;
  int sent = 0;
  while (r.inFlight < WholeMost(r) && SendAhead(handle, r, step, WantBehind(r, r.want), s)) ++sent;
  return sent;
}

// The requests just sent ahead on `s` leave now rather than with the
// caller's next receive, so that the server makes their rows while the
// caller takes the rows held: true, or false with `lost` set when the
// connection failed (the caller aborts the session).
bool SentAheadOut(ReadAhead& r, SessionDescriptor* s) {
  if (SmFlushVerb(s) == 0) return true;
  r.lost = true;
  return false;
}

// The answer just read on `s` ended the rows of the current bounds: the
// next bounds the caller named (tbNextBounds) go on `s` behind every
// request in flight, with the request for the first rows after them in
// direction `step` behind them, so that the server sets them as soon as it
// is done with those, while the caller still takes the rows held. Only
// where nothing of the transaction is queued or failed, no other scan of
// it has requests out, and nothing changed since the requests in flight
// were sent: what the server receives is what the caller's bounds would
// send, earlier. True when they went (the session is then kept with the
// handle); false with `lost` set when a send failed (the caller aborts the
// session).
bool SendNextAhead(TableHandle* handle, ReadAhead& r, int step, SessionDescriptor* s) {
  if (!r.nextSet || r.nextOut || r.lost || r.resume || (r.pending != nullptr && r.pending != s)) return false;
  r.nextSet = false;
  if (HasFailed(handle->tmidx0, handle->tmidx1) || TransactionHasAhead(handle) ||
      !tb::EndNeedsNoFlush(handle->tmidx0, handle->tmidx1))
    return false;
  uint32_t txnChanges = ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire);
  uint32_t allChanges = changesOfAll.load(std::memory_order_acquire);
  for (int i = 0; i < r.inFlight; ++i)
    if (r.asked[i].txn != txnChanges || r.asked[i].all != allChanges) return false;
  // The first rows' requests: 8 rows, and for a scan of whole ranges three
  // of 255, as its bounds send them.
  const int count = r.whole ? kFirstOfWhole : 1;
  Call c;
  c.handle = handle;
  c.operation = step > 0 ? tb::TB_OP_FETCH_NEXT : tb::TB_OP_FETCH_PREV;
  c.index.word0 = handle->tmidx0;
  c.index.word1 = handle->tmidx1;
  unsigned char fetch[kFirstOfWhole][tb::TB_TBOP_BUFFER_SIZE];
  unsigned char bounds[tb::TB_TBOP_BUFFER_SIZE];
  uint16_t want = r.whole ? tb::TB_FETCH_MANY_MAX : kWantAfterBounds;
  for (int i = 0; i < count; ++i, want = Grown(want)) {
    c.flag1 = static_cast<uint8_t>(want);
    if (BuildCall(c, fetch[i]) < 0) return false;
    r.nextAsked[i] = ReadAhead::Asked{static_cast<int8_t>(step), want, txnChanges, allChanges};
  }
  std::memcpy(bounds, r.nextVerb, r.nextLength);  // a send may change its bytes in place
  bool sent = SmSendVerb(s, bounds) == 0;
  for (int i = 0; sent && i < count; ++i) sent = SmSendVerb(s, fetch[i]) == 0;
  if (!sent || SmFlushVerb(s) != 0) {
    // The server may have read them: its scan may stand anywhere.
    r.lost = true;
    r.scanMoved = true;
    return false;
  }
  if (r.pending == nullptr) {
    r.pending = s;
    r.pendingIn = nullptr;
    r.inFlight = 0;
    r.stale = false;
    NoteAhead(handle, true);
  }
  r.nextOut = true;
  r.nextCount = static_cast<int8_t>(count);
  return true;
}

// FetchNext (`step` 1) and FetchPrev (-1): from the rows read ahead while
// they serve; else from the answer of the request sent ahead, when it asked
// in this direction and nothing changed since; else one request for the next
// rows (eight after new bounds, one after rows were dropped, four times as
// many each time the rows before were all read, up to 255 or the area).
int Scan(TableHandle* handle, int step, ColumnVector* row, void* buffer, int size, RawTake* raw = nullptr) {
  if (handle == nullptr) return TB_NOT_AVAILABLE;
  ReadAhead& r = AheadOf(handle);
  bool served = false;
  int rc = FromHeld(handle, r, step, row, buffer, size, &served, raw);
  if (served) return rc;
  if (r.pending != nullptr) {
    const ReadAhead::Asked& first = r.asked[0];
    bool usable = r.inFlight > 0 && !r.nextOut && !r.resume && !r.stale && first.step == step &&
                  first.txn == ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire) &&
                  first.all == changesOfAll.load(std::memory_order_acquire) &&
                  !HasFailed(handle->tmidx0, handle->tmidx1);
    if (usable) {
      unsigned char* in = PendingAnswer(handle, r);
      if (in == nullptr) {
        r.want = 1;
        return kCommFailure;
      }
      SessionDescriptor* s = r.pending;
      ReadAhead::Asked taken = first;
      FirstTaken(handle, r);
      r.boundsAhead = false;
      return Answered(handle, r, step, taken.want, s, in, row, buffer, size, taken.txn, taken.all, raw);
    }
    DropAhead(handle, r, !r.boundsAhead);
  }
  if (r.boundsAhead) {
    int rc = BoundsAgain(handle, r);
    if (rc != 0) {
      r.want = 1;
      return rc;
    }
  }
  if (r.lost) {
    r.lost = false;
    ResumeAfterLast(handle, r);
  }
  if (r.scanMoved) {
    // The next bounds went ahead and were not set: the caller's bounds go
    // again, and the scan on after the caller's last row.
    r.scanMoved = false;
    ResumeAfterLast(handle, r);
    unsigned char bounds[tb::TB_TBOP_BUFFER_SIZE];
    std::memcpy(bounds, r.boundsVerb, sizeof bounds);  // a send may change its bytes in place
    int rc = Exchange(ForHandle(handle, tb::TB_OP_SEARCH_BOUNDS), bounds, nullptr, true);
    if (rc != 0) {
      r.want = 1;
      return rc;
    }
  }
  Call c = ForHandle(handle, step > 0 ? tb::TB_OP_FETCH_NEXT : tb::TB_OP_FETCH_PREV);
  int want = r.want < 1 ? 1 : r.want;
  if (want >= tb::TB_FETCH_MANY_MIN) c.flag1 = static_cast<uint8_t>(want);
  if (r.resume) {
    c.rawRow1 = r.resumeKey;
    c.rawRow1Length = r.resumeLength;
    c.flag2 = tb::TB_FETCH_RESUME;
  }
  unsigned char verb[tb::TB_TBOP_BUFFER_SIZE];
  if (BuildCall(c, verb) < 0) {
    if (tb::FlushIfNeeded(c.index.word0, c.index.word1) != 0) return kNoSession;
    return kCommFailure;
  }
  // The counts before the request: a change sent meanwhile makes the rows
  // read again (the queue's changes were counted when they were queued).
  uint32_t txnChanges = ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire);
  uint32_t allChanges = changesOfAll.load(std::memory_order_acquire);
  // The queue goes first, on the same session and in the same round trip.
  Flush f;
  if (SessionBehindFlush(c.index.word0, c.index.word1, &f) != 0 || f.session == nullptr) return kNoSession;
  bool sent = SmSendVerb(f.session, verb) == 0;
  if (FlushSettled(&f, c.index.word0, c.index.word1, sent) != 0) return kNoSession;
  SessionDescriptor* s = f.session;
  unsigned char* in = nullptr;
  if (!sent || (in = SmRecvVerb(s)) == nullptr) {
    // The server may have served the request: the next resumes after the
    // caller's last row.
    outMsgf(3602);
    SmTbAbortSession(s);
    r.lost = true;
    r.want = 1;
    return kCommFailure;
  }
  return Answered(handle, r, step, want, s, in, row, buffer, size, txnChanges, allChanges, raw);
}

// The rows a request asks for after one of `want` rows that was read
// whole: four times as many, up to 255.
uint16_t Grown(int want) {
  return static_cast<uint16_t>(want * 4 > tb::TB_FETCH_MANY_MAX ? tb::TB_FETCH_MANY_MAX : want * 4);
}

// The answer `in` on `s` of a request for `want` rows: the call served from
// it. When it was full and the scan is long, the requests for the next rows
// go at once on the same session, so that the server reads them while the
// caller takes these: two, one behind the other, so that the server reads
// the second as soon as it sent the first's answer (a request still in
// flight on `s` is the first of them); for a scan of whole ranges, more
// whenever half of WholeMost or fewer remain in flight, up to WholeMost
// (every full answer taken counts towards a long range's eight).
int Answered(TableHandle* handle, ReadAhead& r, int step, int want, SessionDescriptor* s, unsigned char* in,
             ColumnVector* row, void* buffer, int size, uint32_t txnChanges, uint32_t allChanges, RawTake* raw) {
  bool behind = r.pending == s;  // requests still in flight on `s`
  tb::TbOpFields a;
  if (tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), &a) != 0) {
    outMsgf(3602);
    if (behind) {
      // The answers behind a wrong one are not to be trusted.
      SmTbAbortSession(s);
      NoneInFlight(handle, r);
      r.lost = true;
    } else {
      SmTbReleaseSession(s);
    }
    return kCommFailure;
  }
  r.resume = false;  // the server read the request
  int rc = a.returnCode;
  int flag = want >= tb::TB_FETCH_MANY_MIN ? want : 0;
  bool full = false;
  bool goesOn = false;  // the server's scan is placed after the last row sent, going on
  if (rc == 0 && flag != 0 && a.flag1 == flag && a.count1 >= 1) {
    // Several rows: the first is the answer, the others are held.
    if (!Hold(handle, r, in, static_cast<int>(SmGetVerbLength(in)), a, step, txnChanges, allChanges)) {
      outMsgf(3602);
      r.rows = r.taken = 0;
      r.final = 0;
      rc = kCommFailure;
    } else {
      goesOn = a.count2 == 0;
      rc = TakeHeld(r, row, buffer, size, raw);
      full = a.count1 == flag && a.count2 == 0;
    }
  } else if (rc == 0 && a.row1Length > 0) {
    // One row (a server that reads no further answers so, whatever asked):
    // its key is the place of a request that resumes after it.
    if (a.columns > handle->columns || !KeepKeyOfRowAlone(handle, r, a) ||
        (buffer != nullptr && size > 0 && tb::DecodeTbOpRow(a, 1, buffer, size, row) < 0)) {
      outMsgf(3602);
      rc = kCommFailure;
    }
  }
  if (rc == 0 && want < tb::TB_FETCH_MANY_MAX) r.want = Grown(want);
  if (rc != 0) r.want = 1;
  bool more = rc == 0 && full && r.want >= kWantAhead;
  if (full && r.fullTaken < 0xffff) ++r.fullTaken;
  // Rows that end the current bounds: the caller's next bounds go now.
  bool ended = rc == 0 && flag != 0 && r.rows > 0 && r.final == TB_NOT_FOUND;
  // The end of the range (rows with the code after them, or the code
  // alone) with no next bounds named: the scan's last range is read.
  const bool last = (ended || rc == TB_NOT_FOUND) && !r.nextSet;
  if (behind) {
    // The request behind this one asked for the rows after these: its
    // answer is the next request's only while the scan goes on.
    if (!goesOn) r.stale = true;
    else if (more && (r.whole ? FillWholeAhead(handle, r, step, s) > 0 : SendAhead(handle, r, step, r.want, s)))
      SentAheadOut(r, s);
    if (!r.lost && ended) SendNextAhead(handle, r, step, s);  // a failed send sets `lost`
    if (!r.lost && last) {
      const int went = EndBehindLastAnswer(handle, r, s);
      if (went > 0) return rc;
      if (went < 0) r.lost = true;
    }
    if (r.lost) {
      SmTbAbortSession(s);
      NoneInFlight(handle, r);
    }
    return rc;
  }
  if (ended && !r.lost) {
    if (SendNextAhead(handle, r, step, s)) return rc;
    if (r.lost) {
      // Its send failed.
      SmTbAbortSession(s);
      return rc;
    }
  }
  if (last && !r.lost) {
    const int went = EndBehindLastAnswer(handle, r, s);
    if (went > 0) return rc;
    if (went < 0) {
      SmTbAbortSession(s);
      return rc;
    }
  }
  if (!(more && SendAhead(handle, r, step, r.want, s))) {
    if (r.lost) SmTbAbortSession(s);
    else SmTbReleaseSession(s);
    return rc;
  }
  // A second behind the first, for the rows after the first's (for a scan
  // of whole ranges, as many as may be in flight).
  const int most = r.whole ? WholeMost(r) : 2;
  while (r.inFlight < most && SendAhead(handle, r, step, WantBehind(r, r.want), s)) {
  }
  if (r.lost) {
    SmTbAbortSession(s);
    NoneInFlight(handle, r);
    return rc;
  }
  if (!SentAheadOut(r, s)) {
    SmTbAbortSession(s);
    NoneInFlight(handle, r);
  }
  return rc;
}

}  // namespace

int smTableFetchNext(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  return Scan(handle, 1, row, buffer, size);
}

int smTableFetchPrev(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  return Scan(handle, -1, row, buffer, size);
}

namespace {

// The first row as the fetch of one gives it, then the rows held after it
// while they are current, each as it travelled in the caller's buffer: a
// row is checked whole when it is taken (as far as its key with `wanted`
// empty, the rest by tbDecodeRest), and decoded in place, the columns
// of `wanted` at once and, with `rests`, the others by tbDecodeRest. A row
// held that does not fit, or fails its check, is left for the next call.
// `inPlace`: the rows held are decoded where they are kept, not copied.
int TakeRows(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted, uint64_t later,
             int maxRows, void* buffer, int size, TbRowRest* rests, int* count, bool inPlace = false) {
  *count = 0;
  if (rows == nullptr || maxRows < 1) return TB_BAD_COUNTS;
  step = step > 0 ? 1 : -1;
  TbRowRest none{};
  if (rests != nullptr) rests[0] = TbRowRest{};
  if (handle == nullptr || buffer == nullptr || size <= 0) {
    int rc = Scan(handle, step, rows, buffer, size);
    if (rc == 0) *count = 1;
    return rc;
  }
  auto* text = static_cast<unsigned char*>(buffer);
  RawTake take{text, size, wanted, later, handle->keyColumns, rests != nullptr ? rests : &none, true, size, inPlace};
  int rc = Scan(handle, step, rows, buffer, size, &take);
  if (rc != 0) return rc;
  int n = 1, used = take.used;
  ReadAhead& r = AheadOf(handle);
  if (rowColumns >= handle->columns && n < maxRows && r.taken < r.rows && HeldCurrent(handle, r, step) &&
      !HasFailed(handle->tmidx0, handle->tmidx1)) {
    for (; n < maxRows && r.taken < r.rows; ++n) {
      take = RawTake{text + used, size - used, wanted, later, handle->keyColumns,
                     rests != nullptr ? rests + n : &none, false, 0, inPlace};
      if (TakeHeld(r, rows + static_cast<size_t>(n) * static_cast<size_t>(rowColumns), buffer, size, &take) != 0)
        break;
      used += take.used;
    }
  }
  *count = n;
  return 0;
}

}  // namespace

int smTableFetchRowsInTwo(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                          uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count) {
  return TakeRows(handle, step, rows, rowColumns, wanted, later, maxRows, buffer, size, rests, count);
}

int smTableFetchRowsInPlace(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                            uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count) {
  return TakeRows(handle, step, rows, rowColumns, wanted, later, maxRows, buffer, size, rests, count, true);
}

namespace {

// Every row comes whole, as a fetch of one row gives it, whatever `wanted`
// asks: the rows held are taken in one call instead of one a call.
int FetchRows(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted, int maxRows,
                     void* buffer, int size, int* count) {
  (void)wanted;
  return TakeRows(handle, step, rows, rowColumns, ~0ull, 0, maxRows, buffer, size, nullptr, count);
}

// The two answers of bounds sent with a request for rows right behind them:
// the bounds' code in *bounds and the rows' answer in *rows, its verb given
// back. Null when either is lost or malformed (message 3602 said, the
// session given up); `sent` false when the requests did not go whole.
unsigned char* ReadBoundsAndRows(SessionDescriptor* s, bool sent, int* bounds, tb::TbOpFields* rows) {
  unsigned char* in = sent ? SmRecvVerb(s) : nullptr;
  const bool read = in != nullptr && tb::ReadTbOp(in, static_cast<int>(SmGetVerbLength(in)), rows) == 0;
  *bounds = read ? rows->returnCode : kCommFailure;
  unsigned char* got = in != nullptr ? SmRecvVerb(s) : nullptr;
  if (got == nullptr || *bounds == kCommFailure || tb::ReadTbOp(got, static_cast<int>(SmGetVerbLength(got)), rows) != 0) {
    outMsgf(3602);
    SmTbAbortSession(s);
    return nullptr;
  }
  return got;
}

// A scan's handle made ready for new bounds with its first rows: what it
// held or asked ahead is dropped, a close left for the next bounds goes now.
void FreshBounds(TableHandle* handle, ReadAhead& r) {
  if (r.closeFirst) {
    r.closeFirst = false;
    smTableCloseScan(nullptr, handle);
  }
  DropAhead(handle, r, false);
  r.lost = false;
  r.boundsKept = false;
  r.rows = r.taken = 0;
  r.final = 0;
  r.resume = false;
  r.boundsAhead = false;
  r.want = 1;
}

}  // namespace

int smTableBoundsAndRows(TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                         int maxRows, ColumnVector* rows, int rowColumns, void* buffer, int size, int* count) {
  *count = 0;
  if (handle == nullptr) return TB_NOT_AVAILABLE;
  if (maxRows < tb::TB_FETCH_MANY_MIN || maxRows > tb::TB_FETCH_MANY_MAX || rowColumns < handle->columns) {
    // One row asked for (or rows too narrow to hold the table's): the
    // bounds and then the scan's own calls.
    int rc = smTableSearchBounds(handle, low, lowCount, 0, high, highCount, 0);
    if (rc != 0) return rc;
    return FetchRows(handle, 1, rows, rowColumns, ~0ull, maxRows, buffer, size, count);
  }
  ReadAhead& r = AheadOf(handle);
  // New bounds start the scan anew.
  FreshBounds(handle, r);
  Call c = ForHandle(handle, tb::TB_OP_SEARCH_BOUNDS);
  c.row1 = low;
  c.row1Count = low != nullptr ? lowCount : 0;
  c.count1 = static_cast<uint16_t>(lowCount);
  c.row2 = high;
  c.row2Count = high != nullptr ? highCount : 0;
  c.count2 = static_cast<uint16_t>(highCount);
  Call f = ForHandle(handle, tb::TB_OP_FETCH_NEXT);
  f.flag1 = static_cast<uint8_t>(maxRows);
  unsigned char bounds[tb::TB_TBOP_BUFFER_SIZE];
  unsigned char fetch[tb::TB_TBOP_BUFFER_SIZE];
  if (BuildCall(c, bounds) < 0 || BuildCall(f, fetch) < 0) {
    if (tb::FlushIfNeeded(c.index.word0, c.index.word1) != 0) return kNoSession;
    return kCommFailure;
  }
  // The counts before the requests: a change sent meanwhile makes the rows
  // left held read again.
  uint32_t txnChanges = ChangeSlot(handle->tmidx0, handle->tmidx1).load(std::memory_order_acquire);
  uint32_t allChanges = changesOfAll.load(std::memory_order_acquire);
  Flush fl;
  if (SessionBehindFlush(c.index.word0, c.index.word1, &fl) != 0 || fl.session == nullptr) return kNoSession;
  bool sent = SmSendVerb(fl.session, bounds) == 0 && SmSendVerb(fl.session, fetch) == 0;
  // Two answers follow a flush's: a failed flush gives the session up.
  if (FlushSettled(&fl, c.index.word0, c.index.word1, false) != 0) return kNoSession;
  SessionDescriptor* s = fl.session;
  tb::TbOpFields a;
  int rc = 0;
  unsigned char* got = ReadBoundsAndRows(s, sent, &rc, &a);
  if (got == nullptr) return kCommFailure;
  if (rc != 0) {
    // Bounds refused: the rows' answer is not wanted.
    SmTbReleaseSession(s);
    return rc;
  }
  rc = a.returnCode;
  if (rc == 0 && a.flag1 == maxRows && a.count1 >= 1) {
    bool kept = Hold(handle, r, got, static_cast<int>(SmGetVerbLength(got)), a, 1, txnChanges, allChanges);
    SmTbReleaseSession(s);
    if (!kept) {
      outMsgf(3602);
      r.rows = r.taken = 0;
      r.final = 0;
      return kCommFailure;
    }
    // Every row as it travelled in the caller's buffer, as FetchRows takes
    // the rows held; one that does not fit stays held.
    auto* text = static_cast<unsigned char*>(buffer);
    TbRowRest none{};
    RawTake take{text, size, ~0ull, 0, handle->keyColumns, &none, true, size};
    if ((rc = TakeHeld(r, rows, buffer, size, &take)) != 0) return rc;
    int n = 1, used = take.used;
    for (; n < maxRows && r.taken < r.rows; ++n) {
      take = RawTake{text + used, size - used, ~0ull, 0, handle->keyColumns, &none, false, 0};
      if (TakeHeld(r, rows + static_cast<size_t>(n) * static_cast<size_t>(rowColumns), buffer, size, &take) != 0)
        break;
      used += take.used;
    }
    *count = n;
    return 0;
  }
  if (rc == 0) {
    // One row (a server that answers a scan a row at a time).
    if (a.row1Length <= 0 || a.columns > handle->columns || tb::DecodeTbOpRow(a, 1, buffer, size, rows) < 0) {
      outMsgf(3602);
      SmTbReleaseSession(s);
      return kCommFailure;
    }
    *count = 1;
  }
  SmTbReleaseSession(s);
  return rc;
}

namespace {

// The answer `got` of a scan's request for `a.maxRows` rows after bounds
// that were granted, taken as smTableBoundsAndRows takes it (the rows held
// by the handle, then those that fit the caller's buffer): the rows' code.
int TakeFirstRows(TbScanAsk& a, ReadAhead& r, const unsigned char* got, const tb::TbOpFields& f,
                  uint32_t txnChanges, uint32_t allChanges) {
  TableHandle* handle = a.handle;
  int rc = f.returnCode;
  if (rc == 0 && f.flag1 == a.maxRows && f.count1 >= 1) {
    if (!Hold(handle, r, got, static_cast<int>(SmGetVerbLength(got)), f, 1, txnChanges, allChanges)) {
      outMsgf(3602);
      r.rows = r.taken = 0;
      r.final = 0;
      return kCommFailure;
    }
    auto* text = static_cast<unsigned char*>(a.buffer);
    TbRowRest none{};
    RawTake take{text, a.size, ~0ull, 0, handle->keyColumns, &none, true, a.size};
    if ((rc = TakeHeld(r, a.rows, a.buffer, a.size, &take)) != 0) return rc;
    int n = 1, used = take.used;
    for (; n < a.maxRows && r.taken < r.rows; ++n) {
      take = RawTake{text + used, a.size - used, ~0ull, 0, handle->keyColumns, &none, false, 0};
      if (TakeHeld(r, a.rows + static_cast<size_t>(n) * static_cast<size_t>(a.rowColumns), a.buffer, a.size,
                   &take) != 0)
        break;
      used += take.used;
    }
    a.count = n;
    return 0;
  }
  if (rc == 0) {
    // One row (a server that answers a scan a row at a time).
    if (f.row1Length <= 0 || f.columns > handle->columns || tb::DecodeTbOpRow(f, 1, a.buffer, a.size, a.rows) < 0) {
      outMsgf(3602);
      return kCommFailure;
    }
    a.count = 1;
  }
  return rc;
}

}  // namespace

int smTableBoundsAndRowsTogether(TbScanAsk* asks, int n) {
  // Scans that cannot go together (a handle missing or of another
  // transaction, rows of one asked, rows too narrow): each alone.
  bool together = n >= 1 && n <= TB_SCANS_TOGETHER;
  for (int i = 0; i < n && together; ++i) {
    const TbScanAsk& a = asks[i];
    together = a.handle != nullptr && a.maxRows >= tb::TB_FETCH_MANY_MIN && a.maxRows <= tb::TB_FETCH_MANY_MAX &&
               a.rowColumns >= a.handle->columns && a.handle->tmidx0 == asks[0].handle->tmidx0 &&
               a.handle->tmidx1 == asks[0].handle->tmidx1;
    for (int k = 0; k < i && together; ++k) together = asks[k].handle != a.handle;
  }
  if (!together) {
    for (int i = 0; i < n; ++i) {
      TbScanAsk& a = asks[i];
      a.count = 0;
      if (a.handle == nullptr) {
        a.code = TB_NOT_AVAILABLE;
        continue;
      }
      a.code = smTableSearchBounds(a.handle, a.low, a.lowCount, a.lowFlag, a.high, a.highCount, a.highFlag);
      a.bounded = a.code == 0 ? 1 : 0;
      if (a.bounded) a.code = FetchRows(a.handle, 1, a.rows, a.rowColumns, ~0ull, a.maxRows, a.buffer, a.size, &a.count);
    }
    return 0;
  }
  unsigned char verbs[TB_SCANS_TOGETHER][2][tb::TB_TBOP_BUFFER_SIZE];
  const uint32_t word0 = asks[0].handle->tmidx0, word1 = asks[0].handle->tmidx1;
  for (int i = 0; i < n; ++i) {
    TbScanAsk& a = asks[i];
    a.count = 0;
    a.bounded = 0;
    a.code = kCommFailure;
    FreshBounds(a.handle, AheadOf(a.handle));
    Call c = BoundsCall(a.handle, a.low, a.lowCount, a.lowFlag, a.high, a.highCount, a.highFlag);
    Call f = ForHandle(a.handle, tb::TB_OP_FETCH_NEXT);
    f.flag1 = static_cast<uint8_t>(a.maxRows);
    if (BuildCall(c, verbs[i][0]) < 0 || BuildCall(f, verbs[i][1]) < 0) {
      if (tb::FlushIfNeeded(word0, word1) != 0) {
        for (int k = 0; k < n; ++k) asks[k].code = kNoSession;
      }
      return 0;
    }
  }
  // The counts before the requests: a change sent meanwhile makes the rows
  // left held read again.
  uint32_t txnChanges = ChangeSlot(word0, word1).load(std::memory_order_acquire);
  uint32_t allChanges = changesOfAll.load(std::memory_order_acquire);
  Flush fl;
  if (SessionBehindFlush(word0, word1, &fl) != 0 || fl.session == nullptr) {
    for (int i = 0; i < n; ++i) asks[i].code = kNoSession;
    return 0;
  }
  bool sent = true;
  for (int i = 0; i < n && sent; ++i)
    sent = SmSendVerb(fl.session, verbs[i][0]) == 0 && SmSendVerb(fl.session, verbs[i][1]) == 0;
  if (FlushSettled(&fl, word0, word1, false) != 0) {
    for (int i = 0; i < n; ++i) asks[i].code = kNoSession;
    return 0;
  }
  SessionDescriptor* s = fl.session;
  // The answers in the order sent, two a scan, each taken before the next
  // is read.
  for (int i = 0; i < n; ++i) {
    TbScanAsk& a = asks[i];
    tb::TbOpFields f;
    int bounds = 0;
    unsigned char* got = ReadBoundsAndRows(s, sent, &bounds, &f);
    if (got == nullptr) return 0;  // this scan and those after it answer 17
    // Bounds refused: the rows' answer is not wanted.
    a.bounded = bounds == 0 ? 1 : 0;
    a.code = bounds != 0 ? bounds : TakeFirstRows(a, AheadOf(a.handle), got, f, txnChanges, allChanges);
  }
  SmTbReleaseSession(s);
  return 0;
}

// ===========================================================================
// The operation queue
// ===========================================================================

namespace tb {

int IsTbOpQueueUsed(const TableHandle* handle) {
  return handle != nullptr && handle->queueFlag == 1 && QueueSwitchedOn() ? 1 : 0;
}

int AllocTbOpQueue() {
  OpQueue& q = Queue();
  auto* buffer = static_cast<unsigned char*>(PK_ALLOC(kQueueSize));
  if (buffer == nullptr) {
    OUT_DIAG("Failure allocating op queue.~");
    outMsgf(132, __FILE__, __LINE__, "tb operation queue", static_cast<int>(kQueueSize));
    return 2;
  }
  std::memset(buffer, 0, kQueueSize);
  BeginBatch(TB_BATCH_TABLE_OPS, buffer, static_cast<int>(kQueueSize));
  q.buffer = buffer;
  return 0;
}

int QueueTbOp(unsigned char* verb) {
  TakeBusy();
  OpQueue& q = Queue();
  int rc = 0;
  uint32_t length = verb != nullptr ? SmGetVerbLength(verb) : 0;
  if (q.buffer == nullptr && AllocTbOpQueue() != 0) {
    rc = kQueueRefused;
  } else if (verb == nullptr || SmGetVerbCode(verb) != VERB_TbOp || length < TB_TBOP_FIXED ||
             length > TB_TBOP_BUFFER_SIZE) {
    rc = kQueueRefused;
  } else if (kQueueSize - GetFour(q.buffer + 8) < length) {
    tmidx index = GetTmidx(verb + 13);
    if (FlushTbOpQueue(index.word0, index.word1) != 0) rc = kQueueRefused;
  }
  if (rc == 0 && AddBatchEntry(q.buffer, static_cast<int>(kQueueSize), verb, static_cast<int>(length)) < 0)
    rc = kQueueRefused;
  ReleaseBusy();
  return rc;
}

int FlushTbOpQueue(uint32_t word0, uint32_t word1) {
  OpQueue& q = Queue();
  if (q.buffer == nullptr || QueueCount(q.buffer) == 0) return 0;
  Flush f;
  int rc = SendQueue(&f);
  if (rc != 0) return rc;
  rc = ReadQueueAnswer(&f, word0, word1);
  if (f.session != nullptr) SmTbReleaseSession(f.session);
  return rc;
}

int FlushIfNeeded(uint32_t word0, uint32_t word1) {
  if (!QueueSwitchedOn()) return 0;
  TakeBusy();
  int rc = FlushTbOpQueue(word0, word1);
  ReleaseBusy();
  if (rc != 0 || HasFailed(word0, word1)) return kNoSession;
  return 0;
}

bool EndNeedsNoFlush(uint32_t word0, uint32_t word1) {
  if (QueueSwitchedOn()) {
    TakeBusy();
    OpQueue& q = Queue();
    bool empty = q.buffer == nullptr || QueueCount(q.buffer) == 0;
    ReleaseBusy();
    if (!empty) return false;
  }
  return !HasFailed(word0, word1);
}

void ForgetQueueFailure(uint32_t word0, uint32_t word1) {
  OpQueue& q = Queue();
  std::lock_guard<std::mutex> guard(q.mutex);
  for (size_t i = 0; i < q.failed.size(); ++i) {
    if (SameIndex(q.failed[i], word0, word1)) {
      q.failed.erase(q.failed.begin() + static_cast<std::ptrdiff_t>(i));
      q.failedCount.store(q.failed.size(), std::memory_order_release);
      return;
    }
  }
}

}  // namespace tb

namespace tb {

void NoteRemoteChange(uint32_t word0, uint32_t word1) {
  ChangeSlot(word0, word1).fetch_add(1, std::memory_order_acq_rel);
}

void NoteRemoteChangeAll() { changesOfAll.fetch_add(1, std::memory_order_acq_rel); }

void DropAheadOfTransaction(uint32_t word0, uint32_t word1) {
  std::vector<TableHandle*> mine;
  {
    std::lock_guard<std::mutex> guard(aheadMutex);
    for (TableHandle* h : aheadSent)
      if (h->tmidx0 == word0 && h->tmidx1 == word1) mine.push_back(h);
  }
  for (TableHandle* h : mine) DropAhead(h, AheadOf(h), false);
}

}  // namespace tb

int smFlushOpQueueImmediate(uint32_t word0, uint32_t word1) {
  return tb::FlushIfNeeded(word0, word1) != 0 ? kNoSession : 0;
}

// ===========================================================================
// The inventory batch of a client session
// ===========================================================================

namespace {

void ResetBatch(unsigned char* batch) { tb::BeginBatch(tb::TB_BATCH_INVENTORY, batch, tb::TB_BATCH_FIXED); }

}  // namespace

int smQueueInBatch(const unsigned char* verb, SessionDescriptor* session) {
  if (verb == nullptr || session == nullptr) return kBatchRefused;
  if (session->invBatch == nullptr) {
    auto* batch = static_cast<unsigned char*>(PK_ALLOC(kQueueSize));
    if (batch == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "invUpdateList", static_cast<int>(kQueueSize));
      return kBatchRefused;
    }
    std::memset(batch, 0, tb::TB_BATCH_FIXED);
    ResetBatch(batch);
    session->invBatch = batch;
  }
  if (SmGetVerbCode(session->invBatch) != VERB_TbBatchOp) pkAbort("QUEUE01");
  uint32_t code = SmGetVerbCode(verb);
  if (code == VERB_TbBatchOp || code == 0) return kBatchRefused;
  uint32_t length = SmGetVerbLength(verb);
  if (tb::AddBatchEntry(session->invBatch, static_cast<int>(kInvBatchLimit), verb, static_cast<int>(length)) < 0)
    return kBatchRefused;
  return 0;
}

int smFlushSessQueue(SessionDescriptor* session, uint32_t word0, uint32_t word1) {
  if (session == nullptr || session->invBatch == nullptr) return 0;
  unsigned char* batch = session->invBatch;
  uint32_t count = QueueCount(batch);
  if (count == 0) return 0;
  if (count % 2 != 0) {
    OUT_DIAG("Inventory batch of %u entries refused as unbalanced.\n", count);
    return kBatchNotSent;
  }
  // The operation queue goes first, on the same session: its answer is read
  // behind the inventory batch sent.
  Flush f;
  if (SessionBehindFlush(word0, word1, &f) != 0) return kBatchNotSent;
  SessionDescriptor* s = f.session;
  if (s == nullptr) {
    ResetBatch(batch);
    return kBatchNotSent;
  }
  int32_t number = static_cast<int32_t>(s->sessNum);
  bool sent = SmSendVerb(s, batch) == 0;
  if (FlushSettled(&f, word0, word1, sent) != 0) {
    // The flush before it failed: its answer, if any, was dropped; the
    // transaction aborts as when the batch was never sent.
    if (sent) tb::NoteRemoteChange(word0, word1);
    ResetBatch(batch);
    return kBatchNotSent;
  }
  admResAddSess(number, nullptr, nullptr, session);
  if (!sent) {
    admResRemoveSess(number);
    SmTbAbortSession(s);
    ResetBatch(batch);
    return kBatchNotSent;
  }
  unsigned char* in = SmRecvVerb(s);
  admResRemoveSess(number);
  tb::NoteRemoteChange(word0, word1);
  if (in == nullptr) {
    outMsgf(3174, s->servSess != nullptr ? s->servSess->targetName : "");
    SmTbAbortSession(s);
    ResetBatch(batch);
    return kBatchNotSent;
  }
  int result;
  if (SmGetVerbCode(in) != VERB_TbBatchOp || SmGetVerbLength(in) < static_cast<uint32_t>(tb::TB_BATCH_FIXED)) {
    outMsgf(3602);
    result = kBatchNotSent;
  } else {
    result = static_cast<int32_t>(GetFour(in + 18));
  }
  SmTbReleaseSession(s);
  return result;
}

void smDestroySessQueue(SessionDescriptor* session) {
  if (session == nullptr || session->invBatch == nullptr) return;
  PK_FREE(session->invBatch);
  session->invBatch = nullptr;
}

// ===========================================================================
// The backend of the table calls in the storage agent
// ===========================================================================

namespace tb {

void SmDbClientTablesInit() {
  // Slots that a test filled stay as they are.
  TbBackendVector v = tbSetBackendVector(nullptr);
  if (v.open == nullptr) v.open = smTableOpen;
  if (v.openScan == nullptr) v.openScan = smTableOpenScan;
  if (v.closeScan == nullptr) v.closeScan = smTableCloseScan;
  if (v.getAttr == nullptr) v.getAttr = smTableGetAttr;
  if (v.insert == nullptr) v.insert = smTableInsert;
  if (v.update == nullptr) v.update = smTableUpdate;
  if (v.remove == nullptr) v.remove = smTableDelete;
  if (v.fetch == nullptr) v.fetch = smTableFetch;
  if (v.abbrev == nullptr) v.abbrev = smTableAbbrev;
  if (v.floor == nullptr) v.floor = smTableFloor;
  if (v.ceil == nullptr) v.ceil = smTableCeil;
  if (v.searchBounds == nullptr) v.searchBounds = smTableSearchBounds;
  if (v.fetchNext == nullptr) v.fetchNext = smTableFetchNext;
  if (v.fetchPrev == nullptr) v.fetchPrev = smTableFetchPrev;
  if (v.fetchRowsInTwo == nullptr) v.fetchRowsInTwo = smTableFetchRowsInTwo;
  if (v.fetchRowsInPlace == nullptr && v.fetchRowsInTwo == smTableFetchRowsInTwo)
    v.fetchRowsInPlace = smTableFetchRowsInPlace;
  // Only where the scans are this client's own.
  if (v.fetchRows == nullptr && v.fetchNext == smTableFetchNext && v.fetchPrev == smTableFetchPrev)
    v.fetchRows = FetchRows;
  // Only where the single fetch is this client's own.
  if (v.fetchKeys == nullptr && v.fetch == smTableFetch) v.fetchKeys = smTableFetchKeys;
  tbSetBackendVector(&v);
}

}  // namespace tb
