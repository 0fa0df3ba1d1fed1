// The retrieve verbs of a client node session: ObjRtrv and ObjRtrvPartial
// (each listed object as BeginObjData, its data and EndObjData, or through
// the database server when this agent cannot reach its pool), the report of
// a retrieved object, ObjectDel, the no-query restore (start, join, end),
// RestoreQry and CancelRestore. See node/README.md ("Retrieve and
// restore").
#include <cstring>
#include <thread>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_aux.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_access.h"
#include "inventory/im_arqry.h"
#include "inventory/im_backup.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_restore.h"
#include "inventory/im_restqry.h"
#include "inventory/im_restsink.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/nd.h"
#include "storage/ss.h"
#include "contract/sm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/smbf.h"
#include "table/tb.h"

using node::NodeLoop;

namespace {

constexpr uint32_t kRtrvListAt = 10;
constexpr uint32_t kRedirectVerbSize = 32768;
constexpr uint8_t kArchive = 10;
constexpr uint8_t kBackup = 11;
// The objects of a retrieve list whose access is checked together.
constexpr uint32_t kCheckWindow = 512;
// The bitfiles whose copies one window weighs, at most: as many as the
// look-ahead weighs at once (bfPlanRetrieves).
constexpr uint32_t kWeighedBitfiles = 128;
// The objects after the one being read that its retrieve names to the
// look-ahead (bfSetNextRetrieve: the next and the one after it).
constexpr uint32_t kNamedAhead = 2;
// The most bytes of an object read ahead that wait for the object before
// it to end; past them that one is ended at once.
constexpr size_t kMostHeldAhead = 1u << 20;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }
int32_t Len(const char* text, size_t max) { return static_cast<int32_t>(strnlen(text, max)); }

bool SendNow(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

// BeginObjData and EndObjData stay in the send buffer: the object's first
// data verbs carry the one out in the same gathered send, and the other goes
// out with the answer that ends the verb (the node loop's EndTxn, or the
// flush at the end of `NdDoObjRtrv` for a caller without the loop). A wait
// for the client's answer (Confirm, MediaMount) writes the buffer first.
bool SendBegin(SessionDescriptor* s, uint32_t high, uint32_t low) {
  unsigned char v[12] = {0, 12, VERB_BeginObjData, SM_VERB_MAGIC};
  SetFour(v + 4, high);
  SetFour(v + 8, low);
  return SmSendVerb(s, v) == 0;
}

bool SendEnd(SessionDescriptor* s, uint32_t high, uint32_t low, int status) {
  unsigned char v[13] = {0, 13, VERB_EndObjData, SM_VERB_MAGIC};
  SetFour(v + 4, high);
  SetFour(v + 8, low);
  v[12] = static_cast<unsigned char>(status);
  return SmSendVerb(s, v) == 0;
}

// The end of a retrieve verb: the node loop's EndTxn follows at once and
// flushes what is buffered; any other caller gets the buffer written here.
int EndVerb(SessionDescriptor* s, int result) {
  if (node::LoopOf(s) == nullptr && SmFlushVerb(s) != 0) return -1;
  return result;
}

HiLo64 Hl(uint32_t high, uint32_t low) { return HiLo64{low, high}; }

// The LAN-free answer kept in `memo` for an object of `aggregate` when
// the memo's last placement is that aggregate's: 1 redirected, 0 read
// here, -1 not known (the object's placement is looked up).
int KnownRemote(const SmRemoteMemo& memo, uint64_t aggregate) {
  if (aggregate == 0 || bfOrderTag(memo.order) != BF_ORDER_CACHE_TAG || bfOrderAggregate(memo.order) != aggregate)
    return -1;
  const int32_t volume = bfOrderVolume(memo.order);
  for (int k = 0; k < memo.count; ++k)
    if (memo.volume[k] == volume) return memo.remote[k];
  return -1;
}

// The tracked buffers of one retrieve verb.
struct Buffers {
  unsigned char* copy = nullptr;
  unsigned char* redirect = nullptr;
  ~Buffers() {
    if (copy != nullptr) PK_FREE(copy);
    if (redirect != nullptr) PK_FREE(redirect);
  }
};

// The list of a retrieve verb, read from the verb's copy.
struct RtrvList {
  const unsigned char* verb = nullptr;
  bool partial = false;
  uint32_t entrySize = 0;
  uint8_t repository = 0;
  uint8_t mountWait = 0;
  const unsigned char* entries = nullptr;
  uint32_t count = 0;
};

// False when the verb is too short or its list lies outside it.
bool ReadRtrvList(const unsigned char* v, uint32_t length, RtrvList* r) {
  r->verb = v;
  r->partial = SmGetVerbCode(v) == VERB_ObjRtrvPartial;
  r->entrySize = r->partial ? tb::RTRV_PARTIAL_ENTRY_LENGTH : tb::RTRV_ENTRY_LENGTH;
  if (length < kRtrvListAt) return false;
  r->repository = v[4];
  r->mountWait = v[5];
  uint32_t listOffset = GetTwo(v + 6), listLength = GetTwo(v + 8);
  // The list is read only inside the verb.
  if (kRtrvListAt + listOffset + listLength > length) return false;
  r->entries = v + kRtrvListAt + listOffset;
  r->count = listLength / r->entrySize;
  return true;
}

// One entry of the list: the object and, for a partial retrieve, its range.
struct RtrvEntry {
  uint32_t high = 0, low = 0;
  uint64_t objId = 0;
  HiLo64 offset{}, range{};
};

RtrvEntry EntryAt(const RtrvList& list, uint32_t i) {
  const unsigned char* e = list.entries + i * list.entrySize;
  RtrvEntry r;
  r.high = GetFour(e);
  r.low = GetFour(e + 4);
  r.objId = (static_cast<uint64_t>(r.high) << 32) | r.low;
  if (list.partial) {
    r.offset = Hl(GetFour(e + 8), GetFour(e + 12));
    r.range = Hl(GetFour(e + 16), GetFour(e + 20));
  }
  return r;
}

// What a step of an entry answers when the list goes on with the next.
constexpr int kNextEntry = -1000;

// One retrieve verb under way: its session and transaction, its list, the
// answers kept for it, and the window of objects whose aggregates and
// access checks were read together.
struct RtrvRun {
  SessionDescriptor* s = nullptr;
  tmTxnDesc* txn = nullptr;
  RtrvList list;
  int checkAccess = 0;
  AccessRuleCache** cache = nullptr;
  bool agent = false;
  // The access checks of the backup versions a window ahead: the rows of
  // many objects read together, their file space locked once for them.
  bool windowed = false;
  Buffers* b = nullptr;
  // Within the verb a volume's LAN-free answer is found once.
  SmRemoteMemo* remoteMemo = nullptr;
  uint32_t windowFirst = 0, windowCount = 0;
  uint64_t windowIds[kCheckWindow + kNamedAhead];
  uint64_t windowAggregates[kCheckWindow + kNamedAhead];
  int windowCodes[kCheckWindow + kNamedAhead];
  HiLo64 windowSizes[kCheckWindow + kNamedAhead];
  int32_t windowHeaders[kCheckWindow + kNamedAhead];
  // The memory the windows' rows are read into, one window after another.
  ImRowsSpace rowsSpace;
  // Through the agent, a list of whole objects: an object read here whose
  // read ended well leaves the Confirm after its header unanswered
  // (`unsettled`, with its entry; its status is 0); the next object read here is
  // read meanwhile (ReadAhead), its data held, and that one is ended and
  // this one begun at the client when the database server has its commit
  // (BeginAhead). Any other next step ends it first.
  bool pipelined = false;
  bool unsettled = false;
  RtrvEntry unsettledEntry;
  // The object read while the one before was unsettled (`ahead` until it
  // is begun at the client): its entry, header length and the pieces of
  // its data held; whether the session was lost ending the other, and
  // whether a held piece could not be sent.
  bool ahead = false;
  RtrvEntry aheadEntry;
  int32_t aheadHeader = 0;
  std::vector<unsigned char> held;
  std::vector<uint32_t> heldPieces;
  bool lost = false;
  bool aheadFailed = false;
  // The thread of the verb, whose waits may end the object before.
  std::thread::id thread;
  // The report of an object counted while the next was being read, due
  // once that read has returned.
  bool reportDue = false;
  RtrvEntry reportEntry;
};

// Reads the window that starts at entry `i`: the aggregates of its objects
// (through the agent, in the transaction of the verb's placement look-ups)
// and, for backup versions, their access checks. The first `kept` entries
// are those of the window before from `i` on, already read: only the
// kCheckWindow entries behind them are asked, and the copies are weighed
// for all, each bitfile once (at most kWeighedBitfiles a window, as many as
// the look-ahead weighs: a window whose objects lie in more ends before the
// first object of a bitfile it could not weigh).
void ReadWindow(RtrvRun& run, uint32_t i, uint32_t kept = 0) {
  const RtrvList& list = run.list;
  const uint32_t from = i - run.windowFirst;
  for (uint32_t k = 0; k < kept; ++k) {
    run.windowIds[k] = run.windowIds[from + k];
    run.windowAggregates[k] = run.windowAggregates[from + k];
    run.windowCodes[k] = run.windowCodes[from + k];
    run.windowSizes[k] = run.windowSizes[from + k];
    run.windowHeaders[k] = run.windowHeaders[from + k];
  }
  run.windowFirst = i;
  run.windowCount = kept + (list.count - i - kept < kCheckWindow ? list.count - i - kept : kCheckWindow);
  for (uint32_t k = kept; k < run.windowCount; ++k) {
    const unsigned char* w = list.entries + (i + k) * list.entrySize;
    run.windowIds[k] = (static_cast<uint64_t>(GetFour(w)) << 32) | GetFour(w + 4);
    run.windowAggregates[k] = 0;
  }
  SmRemoteMemo& memo = *run.remoteMemo;
  if (run.agent && (memo.txn != nullptr || tmBegin(&memo.txn) == 0)) {
    bfGetFirstAggregates(memo.txn, run.windowIds + kept, static_cast<int>(run.windowCount - kept),
                         run.windowAggregates + kept);
    // The first object of each bitfile the window reads.
    uint64_t ids[kWeighedBitfiles], aggregates[kWeighedBitfiles];
    uint64_t bitfiles[kWeighedBitfiles];
    uint32_t n = 0;
    for (uint32_t k = 0; k < run.windowCount; ++k) {
      const uint64_t bitfile = run.windowAggregates[k] != 0 ? run.windowAggregates[k] : run.windowIds[k];
      bool seen = false;
      for (uint32_t j = 0; j < n && !seen; ++j) seen = bitfiles[j] == bitfile;
      if (seen) continue;
      if (n == kWeighedBitfiles) {
        run.windowCount = k;
        break;
      }
      bitfiles[n] = bitfile;
      ids[n] = run.windowIds[k];
      aggregates[n++] = run.windowAggregates[k];
    }
    bfPlanRetrieves(run.s->bfSession, memo.txn, ids, aggregates, static_cast<int>(n));
  } else
    memo.txn = nullptr;
  if (!run.windowed) return;
  for (uint32_t k = kept; k < run.windowCount; ++k) {
    run.windowSizes[k] = HiLo64{};
    run.windowHeaders[k] = 0;
  }
  SessionDescriptor* s = run.s;
  imRetrieveBackups(run.txn, run.windowIds + kept, static_cast<int>(run.windowCount - kept), s->nodeId, s->nodeName,
                    Len(s->nodeName, 64), s->owner, Len(s->owner, 64), run.cache, run.windowCodes + kept,
                    run.windowSizes + kept, run.windowHeaders + kept, &run.rowsSpace);
}

// Reads the window entry `i` needs: a new one at the end of the last, and,
// where the look-ahead names the entries after the one read (through the
// agent, backup versions), the next one while the last entries of this one
// are still to be read, so that the look-ahead goes on across the windows'
// border (those entries are kept at the new window's start).
void WindowFor(RtrvRun& run, uint32_t i) {
  const uint32_t end = run.windowFirst + run.windowCount;
  if (i >= end) {
    ReadWindow(run, i);
    return;
  }
  if (!run.agent || !run.windowed || end >= run.list.count || i + kNamedAhead < end) return;
  ReadWindow(run, i, end - i);
}

// The access check of entry `i`: 0 allowed, else the inventory's code; the
// object's size and header size when the check read them (*sized).
int CheckEntryAccess(RtrvRun& run, uint32_t i, const RtrvEntry& e, HiLo64* size, int32_t* headerLength,
                     bool* sized) {
  SessionDescriptor* s = run.s;
  *sized = false;
  if (!run.checkAccess) return 0;
  int access = 0;
  if (run.list.repository == kArchive) {
    access = imRetrieveArchive(run.txn, e.objId, s->nodeId, s->nodeName, s->owner, Len(s->owner, 64), run.cache, size,
                               headerLength);
  } else if (run.windowed) {
    access = run.windowCodes[i - run.windowFirst];
    *size = run.windowSizes[i - run.windowFirst];
    *headerLength = run.windowHeaders[i - run.windowFirst];
  } else {
    outMsgf(530, Num(s), s->nodeName, s->platform);
    return 1;
  }
  *sized = access == 0;
  return access;
}

// The entry after `i` when its object is read here by the retrieve that
// follows entry i's (its access allowed, its volume not one the database
// server reads, its aggregate's rows in the window read): its object id,
// else 0.
uint64_t NextReadHere(const RtrvRun& run, uint32_t i) {
  const uint32_t next = i + 1;
  if (!run.agent || !run.windowed || next >= run.list.count || next >= run.windowFirst + run.windowCount) return 0;
  const uint32_t k = next - run.windowFirst;
  if (run.windowCodes[k] != 0 || KnownRemote(*run.remoteMemo, run.windowAggregates[k]) == 1) return 0;
  return run.windowIds[k];
}

// Sends the object through the database server (`remote`) or reads it here:
// kNextEntry with the status its EndObjData carries in *status, or the
// verb's result (-1 when the session is lost).
int ReadEntry(RtrvRun& run, uint32_t i, const RtrvEntry& e, bool remote, bool begun, HiLo64 size,
              int32_t headerLength, bool sized, int* status) {
  SessionDescriptor* s = run.s;
  const RtrvList& list = run.list;
  if (s->objectHeaderSize > 0) {
    OUT_DIAG("Invalid Object Header State in Retrieve operation for session %d.", Num(s));
    return -1;
  }
  int read = 0;
  if (!sized)
    read = run.txn != nullptr ? imGetObjectSizeIn(run.txn, Hl(e.high, e.low), &size, &headerLength)
                              : imGetObjectSize(s, Hl(e.high, e.low), &size, &headerLength);
  if (read != 0) {
    // Every BeginObjData has its EndObjData.
    if (begun && !SendEnd(s, e.high, e.low, 1)) return -1;
    return EndVerb(s, 1);
  }
  HiLo64 readOffset = e.offset;
  if (list.partial) {
    if (headerLength < 0) {
      OUT_DIAG(
          "Invalid object header length (%d) in partial object retrieve for bitfile %u.%u with offset %u.%u, "
          "length %u.%u.~",
          headerLength, e.high, e.low, e.offset.hi, e.offset.lo, e.range.hi, e.range.lo);
      return -1;
    }
    if (!remote) readOffset = Incr64(e.offset, static_cast<uint32_t>(headerLength));
    // The bytes read start past the header: none of them is taken for
    // one, whatever they look like.
    s->objectHeaderSize = -2;
  } else {
    s->objectHeaderSize = static_cast<int16_t>(headerLength);
  }
  if (!remote) {
    if (run.agent) {
      // The last entry's retrieve takes what was begun for it, and begins
      // none behind it.
      smBeginAhead(i + 1 < list.count ? 1 : 2);
      const uint64_t next = NextReadHere(run, i);
      bfSetNextRetrieve(s->bfSession, next, next != 0 ? NextReadHere(run, i + 1) : 0);
      // The client's answer to the Confirm after the object's header is
      // read once the object's transaction has ended: its commit (and the
      // next object's begin behind it) travels to the database server
      // while the client answers. The data read behind the Confirm is held
      // and sent after the answer, as before. In a list read ahead (2) the
      // answer is read by the list, while the next object is read.
      s->confirmAhead = run.pipelined ? 2 : 1;
    }
    int rc = NdRetrieveBitfile(s, s->bfSession, run.txn, e.low, e.high, readOffset, e.range, list.mountWait);
    if (rc < 0) {
      s->objectHeaderSize = 0;
      return -1;
    }
    *status = rc;
    return kNextEntry;
  }
  Buffers& b = *run.b;
  if (b.redirect == nullptr) {
    b.redirect = static_cast<unsigned char*>(PK_ALLOC(kRedirectVerbSize));
    if (b.redirect == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Object retrieve verb", static_cast<int>(kRedirectVerbSize));
      return EndVerb(s, 18);
    }
    std::memset(b.redirect, 0, kRedirectVerbSize);
  }
  s->objectHeaderSize = 0;
  if (smAddRedirectfile(s, e.high, e.low, e.offset, e.range, list.verb, b.redirect, kRedirectVerbSize) != 0) {
    *status = 1;
    if (!SendBegin(s, e.high, e.low)) return -1;
  } else {
    *status = smObjRtrv(s, b.redirect);
  }
  std::memset(b.redirect, 0, 11);
  return kNextEntry;
}

// The session's counts of objects and bytes sent, and the retrieve's report
// when the server reports them.
void CountRetrieved(RtrvRun& run, const RtrvEntry& e, bool reportNow = true) {
  SessionDescriptor* s = run.s;
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  if (run.list.repository == kArchive) {
    s->archiveRetrCount += 1;
    s->archiveRetrBytes = Add64(s->archiveRetrBytes, s->objectBytes);
  } else if (run.list.repository == kBackup) {
    s->backupRestCount += 1;
    s->backupRestBytes = Add64(s->backupRestBytes, s->objectBytes);
  }
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  s->objectBytes = Make64(0);
  ServerOptions* options = optServerOptions();
  if (options == nullptr || options->reportRetrieve == 0) return;
  if (reportNow) {
    NdReportRetrieve(run.txn, s, e.low, e.high);
  } else {
    run.reportDue = true;
    run.reportEntry = e;
  }
}

// A report left for after the read during which its object was counted.
void ReportDue(RtrvRun& run) {
  if (!run.reportDue) return;
  run.reportDue = false;
  NdReportRetrieve(run.txn, run.s, run.reportEntry.low, run.reportEntry.high);
}

// Ends the object whose Confirm answer is still to be read: the answer
// read and its data sent, then its EndObjData (status 3 when the client
// stopped it) and its counts. 0, or -1 when the session is gone.
// `reportNow` false inside another object's read, whose report waits.
int SettleUnsettled(RtrvRun& run, bool reportNow = true) {
  if (!run.unsettled) return 0;
  run.unsettled = false;
  SessionDescriptor* s = run.s;
  const RtrvEntry& e = run.unsettledEntry;
  const int status = node::SettleRetrieve(s, 0);
  s->objectHeaderSize = 0;
  if (status < 0 || !SendEnd(s, e.high, e.low, status)) {
    run.lost = true;
    return -1;
  }
  CountRetrieved(run, e, reportNow);
  return 0;
}

// The object read ahead begun at the client: the unsettled one before it
// ended, this one's BeginObjData, the session set for its data and the
// pieces held sent, in the order an object read after the other's end sends
// them. 0, or -1 (the session lost, or a held piece not sent).
int BeginAhead(RtrvRun& run) {
  if (!run.ahead) return run.lost || run.aheadFailed ? -1 : 0;
  run.ahead = false;
  SmWorkAtNextWait(nullptr, nullptr, nullptr);
  SessionDescriptor* s = run.s;
  if (SettleUnsettled(run, false) != 0) return -1;
  const RtrvEntry& e = run.aheadEntry;
  if (!SendBegin(s, e.high, e.low)) {
    run.lost = true;
    return -1;
  }
  s->objectBytes = Make64(0);
  s->objectHeaderSize = static_cast<int16_t>(run.aheadHeader);
  s->confirmAhead = 2;
  node::PrepareObjectSend(s);
  size_t at = 0;
  for (uint32_t length : run.heldPieces) {
    if (SmSendData(s, run.held.data() + at, length) != 0) {
      run.aheadFailed = true;
      break;
    }
    at += length;
  }
  run.held.clear();
  run.heldPieces.clear();
  return run.aheadFailed ? -1 : 0;
}

// At the wait for the commit of the object read ahead: the client's answer
// to the Confirm before is read, and this object's header and Confirm
// written, while the database server works on the commit.
void AheadAtWait(void* context) { BeginAhead(*static_cast<RtrvRun*>(context)); }

// A piece of the data of the object read ahead: held while that object is
// not begun at the client, else sent. 0 or -1.
int AheadData(void* context, const unsigned char* bytes, int32_t length) {
  RtrvRun& run = *static_cast<RtrvRun*>(context);
  if (run.ahead) {
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (run.held.size() + n <= kMostHeldAhead) {
      // The object's data read, its next wait is its commit's (on the
      // verb's thread): the object before ends there.
      if (run.held.empty() && std::this_thread::get_id() == run.thread) SmWorkAtNextWait(run.s, AheadAtWait, &run);
      run.held.insert(run.held.end(), bytes, bytes + n);
      run.heldPieces.push_back(static_cast<uint32_t>(n));
      return 0;
    }
    if (BeginAhead(run) != 0) return -1;
  }
  if (run.lost || run.aheadFailed) return -1;
  return SmSendData(run.s, bytes, static_cast<uint32_t>(length));
}

int AheadSettle(void* context) { return BeginAhead(*static_cast<RtrvRun*>(context)); }

// The end of an object: its EndObjData with `status` and its counts, or,
// for an object read here (`readHere`) in a list read ahead whose read
// ended well with the Confirm after its header unanswered, nothing yet (the
// object is unsettled).
int EndEntry(RtrvRun& run, const RtrvEntry& e, int status, bool readHere) {
  SessionDescriptor* s = run.s;
  if (readHere && status == 0 && s->confirmAhead == 2) {
    run.unsettled = true;
    run.unsettledEntry = e;
    return kNextEntry;
  }
  s->objectHeaderSize = 0;
  if (!SendEnd(s, e.high, e.low, status)) return -1;
  CountRetrieved(run, e);
  return kNextEntry;
}

// Entry `i`, read here while the object before is unsettled: its begin and
// volume read go while the client answers the other's Confirm, its data
// held; once its commit is at the database server (the read's first wait),
// that object is ended and this one begun at the client (BeginAhead), and
// the answer comes while the server works. EndObjData of the object before
// leaves with that object's commit status before this one's BeginObjData.
int ReadAhead(RtrvRun& run, uint32_t i, const RtrvEntry& e, int32_t headerLength) {
  SessionDescriptor* s = run.s;
  smBeginAhead(i + 1 < run.list.count ? 1 : 2);
  const uint64_t next = NextReadHere(run, i);
  bfSetNextRetrieve(s->bfSession, next, next != 0 ? NextReadHere(run, i + 1) : 0);
  run.ahead = true;
  run.aheadFailed = false;
  run.aheadEntry = e;
  run.aheadHeader = headerLength;
  node::ReadAheadOf(s, AheadData, AheadSettle, &run);
  // The read settles what it held before it returns.
  int rc = NdRetrieveBitfile(s, s->bfSession, run.txn, e.low, e.high, e.offset, e.range, run.list.mountWait);
  node::ReadAheadOf(s, nullptr, nullptr, nullptr);
  SmWorkAtNextWait(nullptr, nullptr, nullptr);
  ReportDue(run);
  if (run.lost || rc < 0) {
    s->objectHeaderSize = 0;
    return -1;
  }
  return EndEntry(run, e, rc, true);
}

// Entry `i` of the list, BeginObjData to EndObjData: kNextEntry, or the
// verb's result (-1 when the session is lost).
int RetrieveEntry(RtrvRun& run, uint32_t i) {
  SessionDescriptor* s = run.s;
  const RtrvEntry e = EntryAt(run.list, i);
  WindowFor(run, i);
  // An object of the aggregate whose place the last look-up found lies
  // on that volume: its answer is the one kept for the volume.
  int known = run.agent ? KnownRemote(*run.remoteMemo, run.windowAggregates[i - run.windowFirst]) : -1;
  bool remote = run.agent && (known >= 0 ? known == 1
                                         : smCheckRemoteBitfileMemo(s, s->bfSession, e.low, e.high,
                                                                    run.remoteMemo) == 1);
  // The object before is still unsettled: this one is read meanwhile where
  // it is read here and the window's rows allowed it and gave its header
  // size; any other object waits until that one has ended.
  if (run.unsettled && !remote && run.windowed && run.windowCodes[i - run.windowFirst] == 0)
    return ReadAhead(run, i, e, run.windowHeaders[i - run.windowFirst]);
  if (SettleUnsettled(run) != 0) return -1;
  bool begun = false;
  if (!remote) {
    if (!SendBegin(s, e.high, e.low)) return -1;
    begun = true;
  }
  // The access check reads the object's size and header size with its row.
  HiLo64 size{};
  int32_t headerLength = 0;
  bool sized = false;
  int access = CheckEntryAccess(run, i, e, &size, &headerLength, &sized);
  if (!begun && access != 0) {
    if (!SendBegin(s, e.high, e.low)) return -1;
    begun = true;
  }
  s->objectBytes = Make64(0);
  int status = 0;
  if (access != 0) {
    status = access == IM_NOT_FOUND ? 2 : access == IM_NO_DATA ? 5 : 1;
  } else {
    int result = ReadEntry(run, i, e, remote, begun, size, headerLength, sized, &status);
    if (result != kNextEntry) return result;
  }
  return EndEntry(run, e, status, access == 0 && !remote);
}

}  // namespace

// ---------------------------------------------------------------------------
// ObjRtrv and ObjRtrvPartial
// ---------------------------------------------------------------------------

int NdDoObjRtrv(SessionDescriptor* s, tmTxnDesc* txn, unsigned char* verb, int checkAccess) {
  uint32_t length = SmGetVerbLength(verb);
  Buffers b;
  b.copy = static_cast<unsigned char*>(PK_ALLOC(length > 0 ? length : 1));
  if (b.copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "objRtrvVerbBuf", static_cast<int>(length));
    return 18;
  }
  std::memcpy(b.copy, verb, length);
  RtrvRun run;
  if (!ReadRtrvList(b.copy, length, &run.list)) {
    outMsgf(530, Num(s), s->nodeName, s->platform);
    return 1;
  }
  NodeLoop* loop = node::LoopOf(s);
  AccessRuleCache* spareCache = nullptr;
  AccessRuleCache** cache = loop != nullptr ? &loop->accessCache : &spareCache;
  struct CacheGuard {
    AccessRuleCache** c;
    bool own;
    ~CacheGuard() {
      if (own) ImDestroyAuthCache(c);
    }
  } guard{cache, loop == nullptr};
  // Within the verb a pool's attributes are asked of the database server
  // once.
  struct PoolAnswers {
    PoolAnswers() { ssHoldPoolAnswers(1); }
    ~PoolAnswers() { ssHoldPoolAnswers(0); }
  } poolAnswers;
  SmRemoteMemo remoteMemo;
  // Each object is read in a storage transaction of its own: through the
  // agent, the next object's transaction is begun with the last one's
  // commit, and the run ends with the verb.
  struct BeginRun {
    bool agent;
    ~BeginRun() {
      if (agent) smBeginAhead(0);
    }
  } beginRun{!pkIsServerRole()};
  // The look-ahead's choices serve this verb's retrieves only.
  struct PlanRun {
    void* session;
    ~PlanRun() { bfPlanRetrieves(session, nullptr, nullptr, nullptr, 0); }
  } planRun{s->bfSession};
  run.s = s;
  run.txn = txn;
  run.checkAccess = checkAccess;
  run.cache = cache;
  run.agent = !pkIsServerRole();
  run.windowed = checkAccess && run.list.repository == kBackup;
  run.b = &b;
  run.remoteMemo = &remoteMemo;
  run.pipelined = run.agent && loop != nullptr && !run.list.partial && s->restoreActive == 0;
  run.thread = std::this_thread::get_id();
  // Nothing is left to go before a later read of the session.
  struct AheadRun {
    SessionDescriptor* s;
    ~AheadRun() {
      node::ReadAheadOf(s, nullptr, nullptr, nullptr);
      SmWorkAtNextWait(nullptr, nullptr, nullptr);
    }
  } aheadRun{s};
  for (uint32_t i = 0; i < run.list.count; ++i) {
    int result = RetrieveEntry(run, i);
    if (result != kNextEntry) return result;
  }
  if (SettleUnsettled(run) != 0) return -1;
  return EndVerb(s, 0);
}

void NdReportRetrieve(tmTxnDesc* txn, SessionDescriptor* s, uint32_t low, uint32_t high) {
  uint64_t objId = (static_cast<uint64_t>(high) << 32) | low;
  char fs[1025] = {}, name[IM_OBJ_NAME_SIZE] = {}, type[2001] = {};
  int copyType = 0;
  bool admin = s->adminId[0] != '\0';
  int rc = txn != nullptr ? imResolveObject(txn, objId, &copyType, nullptr, fs, name, type, 1, nullptr) : 19;
  if (rc != 0) {
    OUT_DIAG("Error %d reporting retrieve informaiton on object %d.%d.~", rc, static_cast<int>(high),
             static_cast<int>(low));
    if (admin)
      OUT_DIAG("Session %d for administrator %s logged in as node %s restored/retrieved  object: %d.%d.~", Num(s),
               s->adminId, s->nodeName, static_cast<int>(high), static_cast<int>(low));
    else
      OUT_DIAG("Session %d for node %s restored/retrieved  object: %d.%d.~", Num(s), s->nodeName,
               static_cast<int>(high), static_cast<int>(low));
    return;
  }
  if (admin)
    outMsgf(411, Num(s), s->adminId, s->nodeName, type, fs, name);
  else
    outMsgf(412, Num(s), s->nodeName, type, fs, name);
}

// ---------------------------------------------------------------------------
// ObjectDel
// ---------------------------------------------------------------------------

namespace node {

int DoObjectDel(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  if (SmGetVerbLength(verb) < 14) {
    outMsgf(530, Num(s), s->nodeName, s->platform);
    return 1;
  }
  uint8_t repository = verb[5];
  uint32_t high = GetFour(verb + 6), low = GetFour(verb + 10);
  uint64_t objId = (static_cast<uint64_t>(high) << 32) | low;
  TRACE(TR_SESSION, "deleting type(%x) object(%x.%x)\n", repository, high, low);
  NodeAttributes attrs{};
  if (admGetNodeAttrs(loop->txn, s->nodeName, &attrs) != 0) return 1;
  int32_t ownerLength = Len(s->owner, 64);
  int rc;
  if (repository == kArchive) {
    if (attrs.archiveDelete != 1) return 27;
    // Only a copy of the session's node (and owner, for an owner-named
    // session) may be deleted.
    AccessRuleCache* none = nullptr;
    int access = imRetrieveArchive(loop->txn, objId, s->nodeId, s->nodeName, s->owner, ownerLength, &none);
    ImDestroyAuthCache(&none);
    int copyType = 0;
    char nodeName[65] = {};
    if ((access != 0 && access != IM_NO_DATA) ||
        imResolveObject(loop->txn, objId, &copyType, nodeName, nullptr, nullptr, nullptr, 1, nullptr) != 0 ||
        std::strcmp(nodeName, s->nodeName) != 0)
      return 27;
    rc = imQueueArchiveObjectDelete(loop->queue, objId);
  } else if (repository == kBackup) {
    int copyType = 0;
    int32_t fsId = 0;
    char nodeName[65] = {};
    if (imResolveObject(loop->txn, objId, &copyType, nodeName, nullptr, nullptr, nullptr, 1, &fsId) != 0) {
      OUT_DIAG("Session %d for node %s Unable to resolve Object %d.%d.~", Num(s), s->nodeName,
               static_cast<int>(high), static_cast<int>(low));
      return 1;
    }
    if (std::strcmp(nodeName, s->nodeName) != 0) return 27;
    if (ownerLength > 0) {
      AccessRuleCache* none = nullptr;
      int access = imRetrieveBackup(loop->txn, objId, s->nodeId, s->nodeName, Len(s->nodeName, 64), s->owner,
                                    ownerLength, &none);
      ImDestroyAuthCache(&none);
      if (access != 0 && access != IM_NO_DATA) return 27;
    }
    bool allowed = attrs.backupDelete == 1 || imGroupExists(loop->txn, s->nodeId, fsId, objId) == 1;
    if (!allowed) return 27;
    int open = OpenDomain(loop);
    if (open != 0) return open;
    rc = imQueueBackupObjectDelete(loop->queue, objId, loop->domain);
  } else {
    outMsgf(530, Num(s), s->nodeName, s->platform);
    return 1;
  }
  if (rc == 0) {
    if (pkIsServerRole()) return 0;
    return smQueueInBatch(verb, s) == 0 ? 0 : 18;
  }
  return rc == IM_NO_MEMORY ? 18 : 1;
}

// ---------------------------------------------------------------------------
// RestoreQry and CancelRestore
// ---------------------------------------------------------------------------

int DoRestoreQry(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  uint32_t length = SmGetVerbLength(verb);
  const char* pattern = nullptr;
  int32_t patternLength = 0;
  if (length >= 12) {
    uint32_t off = GetTwo(verb + 8), n = GetTwo(verb + 10);
    if (20 + off + n > length || n > 64) {
      outMsgf(530, Num(s), s->nodeName, s->platform);
      return 1;
    }
    pattern = reinterpret_cast<const char*>(verb + 20 + off);
    patternLength = static_cast<int32_t>(n);
  }
  auto* q = static_cast<RestoreQuery*>(PK_ALLOC(sizeof(RestoreQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "RestoreQuery", static_cast<int>(sizeof(RestoreQuery)));
    return 1;
  }
  std::memset(q, 0, sizeof *q);
  q->nodeId = s->nodeId;
  q->ownerPattern = pattern;
  q->ownerPatternLength = patternLength;
  if (imOpenRestoreQuery(loop->txn, q) != 0) {
    PK_FREE(q);
    outMsgf(530, Num(s), s->nodeName, s->platform);
    return 1;
  }
  int sent = 0, result = 0;
  unsigned char answer[2048];
  while (imGetNextRestore(q) == 0) {
    char nodeName[65] = {};
    if (admNodeNameForId(loop->txn, q->rowNodeId, nodeName) != 0) {
      OUT_DIAG("Could not resolve Node Name for Id: %d.~", q->rowNodeId);
      result = -1;
      break;
    }
    std::memset(answer, 0, sizeof answer);
    answer[2] = VERB_RestoreResp;
    answer[3] = SM_VERB_MAGIC;
    uint32_t at = 0;
    auto put = [&](uint32_t pair, const void* bytes, uint32_t n) {
      if (65 + at + n > sizeof answer) n = 0;
      SetTwo(answer + pair, at);
      SetTwo(answer + pair + 2, n);
      if (n > 0) std::memcpy(answer + 65 + at, bytes, n);
      at += n;
    };
    put(4, nodeName, static_cast<uint32_t>(Len(nodeName, 64)));
    SetFour(answer + 8, static_cast<uint32_t>(q->fsId));
    answer[12] = static_cast<unsigned char>(SmConvertToNetObjType(q->objType));
    put(13, q->owner, q->ownerLength > 0 ? static_cast<uint32_t>(q->ownerLength) : 0);
    SmConvertToNetDate(q->restoreTs, answer + 17);
    SmConvertToNetDate(q->pitDate, answer + 24);
    answer[31] = static_cast<unsigned char>(q->spaceMgWanted);
    answer[32] = static_cast<unsigned char>(q->reqOpt1);
    answer[33] = static_cast<unsigned char>(q->reqOpt2);
    answer[34] = static_cast<unsigned char>(q->reqOpt3);
    SetTwo(answer + 35, 1);
    uint32_t hl = q->hlLength > 0 ? static_cast<uint32_t>(q->hlLength) : 0;
    uint32_t ll = q->llLength > 0 ? static_cast<uint32_t>(q->llLength) : 0;
    if (65 + at + 4 + hl + ll > sizeof answer) hl = ll = 0;
    SetTwo(answer + 37, at);
    SetTwo(answer + 65 + at, hl);
    if (hl > 0) std::memcpy(answer + 65 + at + 2, q->hlPattern, hl);
    SetTwo(answer + 65 + at + 2 + hl, ll);
    if (ll > 0) std::memcpy(answer + 65 + at + 4 + hl, q->llPattern, ll);
    at += 4 + hl + ll;
    answer[39] = static_cast<unsigned char>(q->subdirMode);
    SetFour(answer + 41, static_cast<uint32_t>(q->reqWord1));
    SetFour(answer + 45, static_cast<uint32_t>(q->reqWord2));
    put(49, q->clientOptions, q->clientOptionsLength > 0 ? static_cast<uint32_t>(q->clientOptionsLength) : 0);
    SetFour(answer + 53, static_cast<uint32_t>(q->sessNum));
    SetTwo(answer, 65 + at);
    if (!SendNow(s, answer)) {
      result = -1;
      break;
    }
    ++sent;
  }
  imCloseRestoreQuery(q);
  PK_FREE(q);
  return QueryEnd(result, sent);
}

int DoCancelRestore(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  if (SmGetVerbLength(verb) < 15) return 1;
  PackedDate ts{};
  if (SmConvertFromNetDate(verb + 8, &ts) != 0) return 1;
  int rc = imCancelRestoreVerb(loop->txn, static_cast<int32_t>(GetFour(verb + 4)), ts, s->nodeId, s->owner,
                               Len(s->owner, 64));
  return rc == 0 ? 0 : rc == IM_NOT_FOUND ? 2 : 1;
}

// ---------------------------------------------------------------------------
// NoQueryRestore
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kNqrArea = 58;

// A text field of the verb, checked against the verb and its maximum.
bool Field(const unsigned char* verb, uint32_t length, uint32_t pair, uint32_t max, const unsigned char** bytes,
           uint32_t* n) {
  *bytes = nullptr;
  *n = 0;
  if (pair + 4 > length) return false;
  uint32_t off = GetTwo(verb + pair), size = GetTwo(verb + pair + 2);
  if (size == 0) return true;
  if (size > max || kNqrArea + off + size > length) return false;
  *bytes = verb + kNqrArea + off;
  *n = size;
  return true;
}

int MapRestoreFailure(SessionDescriptor* s, int rc) {
  switch (rc) {
    case IM_NOT_FOUND:
      // The storage agent sends its share of a restore that its database
      // server has listed; a restore that starts here has no list.
      if (pkIsServerRole() == 0) outMsgf(8232, Num(s), s->nodeName, s->platform);
      return 37;
    case 9: return 32;
    case IM_LOG_FULL: return 16;
    case IM_DB_FULL: return 17;
    case IM_TXN_ABORTED: outMsgf(2186, Num(s), s->nodeName, s->platform); return 1;
    default: outMsgf(530, Num(s), s->nodeName, s->platform); return 1;
  }
}

// A session may join a running restore only when the restore is its own
// node's (and owner's, when the session has an owner name).
bool MayJoin(const SessionDescriptor* s, const RestoreCtl* found) {
  if (found == nullptr) return true;
  if (found->sessNodeId != s->nodeId) return false;
  if (s->owner[0] == '\0') return true;
  return found->sessOwner != nullptr && std::strcmp(found->sessOwner, s->owner) == 0;
}

// The fields of a NoQueryRestore verb, checked against the verb.
struct NqrRequest {
  const unsigned char* verb = nullptr;
  const unsigned char *nodeBytes = nullptr, *ownerBytes = nullptr, *optBytes = nullptr, *agentBytes = nullptr;
  uint32_t nodeLen = 0, ownerLen = 0, optLen = 0, agentLen = 0;
  const char* hl = nullptr;
  const char* ll = nullptr;
  uint32_t hlLen = 0, llLen = 0;
  int mode = 0;
};

// Reads the verb's fields and its qualifier list (a 2-byte length and the
// high-level pattern, then the low-level pattern): false when a field lies
// outside the verb or a pattern is too long.
bool ReadNqrRequest(const unsigned char* verb, NqrRequest* r) {
  uint32_t length = SmGetVerbLength(verb);
  r->verb = verb;
  if (length < kNqrArea || !Field(verb, length, 4, 64, &r->nodeBytes, &r->nodeLen) ||
      !Field(verb, length, 13, 63, &r->ownerBytes, &r->ownerLen) ||
      !Field(verb, length, 42, 0xFFFF, &r->optBytes, &r->optLen) ||
      !Field(verb, length, 54, 64, &r->agentBytes, &r->agentLen))
    return false;
  uint32_t qual = kNqrArea + GetTwo(verb + 30);
  if (qual + 2 <= length) {
    r->hlLen = GetTwo(verb + qual);
    if (qual + 2 + r->hlLen + 2 <= length) {
      r->hl = reinterpret_cast<const char*>(verb + qual + 2);
      r->llLen = GetTwo(verb + qual + 2 + r->hlLen);
      r->ll = reinterpret_cast<const char*>(verb + qual + 4 + r->hlLen);
      if (qual + 4 + r->hlLen + r->llLen > length) r->hl = r->ll = nullptr, r->hlLen = r->llLen = 0;
    } else {
      r->hlLen = 0;
    }
  }
  r->mode = verb[33];
  return r->hlLen <= 1024 && r->llLen <= 512;
}

// The node whose objects are restored: the session's, or the one the verb
// names. 0, or the verb's result.
int ResolveNqrNode(SessionDescriptor* s, const NqrRequest& r, char* nodeName, int32_t* nodeId) {
  if (r.nodeLen > 0) std::memcpy(nodeName, r.nodeBytes, r.nodeLen);
  *nodeId = s->nodeId;
  if (r.nodeLen > 0 && std::strcmp(nodeName, s->nodeName) != 0) {
    int rc = admGetNodeId(nodeName, nodeId);
    if (rc == ADM_NODE_NOT_REGISTERED) return 2;
    if (rc != 0) {
      outMsgf(530, Num(s), s->nodeName, s->platform);
      return 1;
    }
  } else {
    std::strcpy(nodeName, s->nodeName);
  }
  return 0;
}

// The restore of the same timestamp already running, found under the
// restores' mutex (held by the caller). A verb without a timestamp is an
// additional session's and takes the fixed one. False when the verb may
// not be served (a protocol error).
bool FindRunningRestore(SessionDescriptor* s, const unsigned char* verb, bool additional, PackedDate* ts,
                        RestoreCtl** found) {
  SmConvertFromNetDate(verb + 47, ts);
  if (GetTwo(verb + 47) != 0) {
    *found = imFindRestCtlP(*ts, 1);
    TRACE(TR_NQR, *found != nullptr ? "DoNoQueryRestore: Existing structure found for timestamp %x %x %x %x %x %x\n"
                                    : "DoNoQueryRestore: Existing structure not found for timestamp %x %x %x %x %x %x\n",
          ts->year, ts->mon, ts->day, ts->hour, ts->min, ts->sec);
    return true;
  }
  if (!additional) {
    outMsgf(444, Num(s), s->nodeName, s->platform, "NoQueryRestore");
    node::AbortSession(s, SESS_TERM_PROTOCOL_ERROR);
    return false;
  }
  *ts = PackedDate{};
  ts->year = 101;
  ts->mon = 2;
  ts->day = 13;
  ts->hour = 16;
  ts->min = 34;
  ts->sec = 40;
  *found = imFindRestCtlP(*ts, 1);
  return true;
}

// The inventory's object type of the verb's (-1 when not one).
int NqrObjectType(uint8_t type) {
  switch (type) {
    case 1: return 2;
    case 2: return 1;
    case 5: return 0;
    default: return -1;
  }
}

// The verb's result for a failure to set the restore's key names.
int KeyNamesFailure(SessionDescriptor* s, int rc) {
  if (rc == IM_DB_FULL) return 17;
  if (rc == IM_LOG_FULL) return 16;
  outMsgf(rc == IM_TXN_ABORTED ? 2186 : 530, Num(s), s->nodeName, s->platform);
  return 1;
}

// Names the restore's keys and its timestamp (the restores' mutex held by
// the caller). 0, or the verb's result with the restore terminated.
int NameRestoreKeys(NodeLoop* loop, RestoreCtl* ctl, const NqrRequest& r, const char* nodeName, int32_t nodeId,
                    const PackedDate& ts) {
  SessionDescriptor* s = loop->s;
  int32_t fsId = static_cast<int32_t>(GetFour(r.verb + 8));
  char fsName[1025] = {};
  int rc = imGetFsName(loop->txn, nodeId, fsId, fsName);
  if (rc != 0) {
    imTerminateRestoreObjects(ctl, 1);
    if (rc == IM_FS_NOT_DEFINED) {
      TRACE(TR_NQRDETAIL, "DoNoQueryRestore: Called imTerminateRestoreObjects after FS Not Defined\n");
      return 20;
    }
    TRACE(TR_NQRDETAIL, "DoNoQueryRestore: Called imTerminateRestoreObjects after imGetFSName failure\n");
    outMsgf(530, Num(s), s->nodeName, s->platform);
    return 1;
  }
  rc = imSetRestoreKeyNames(ctl, nodeName, Len(nodeName, 64), fsName, Len(fsName, 1024),
                            reinterpret_cast<const char*>(r.ownerBytes), static_cast<int32_t>(r.ownerLen), r.hl,
                            static_cast<int32_t>(r.hlLen), r.ll, static_cast<int32_t>(r.llLen));
  if (rc != 0) {
    imTerminateRestoreObjects(ctl, 1);
    return KeyNamesFailure(s, rc);
  }
  ctl->restoreTs = ts;
  return 0;
}

// Starts or joins the restore's list (the restores' mutex held by the
// caller): the inventory's code. In the server role the restore's list is
// built here: a new restore starts it (its row and the list builder), a
// joining session registers with the running one; the sessions of this
// server send every object of the list themselves.
int StartRestoreList(NodeLoop* loop, RestoreCtl* ctl, int mode, bool join) {
  bool server = pkIsServerRole() != 0;
  if (server) ctl->serverSink = 1;
  int thread = 0;
  return mode == 2 ? imAcquireRestoreInfo(loop->txn, ctl)
         : server && !join ? imBeginRestoreList(ctl, &thread)
                           : imRegisterRestore(ctl);
}

// Sends the objects of the restore in the transactions the server drives
// and ends the last of them. 0, or the verb's result with the restore
// terminated.
int SendRestoreObjects(NodeLoop* loop, RestoreCtl* ctl, int mode) {
  SessionDescriptor* s = loop->s;
  // Through the agent each object is read in a storage transaction of its
  // own: the next one is begun with the last one's commit, and a pool's
  // attributes are asked once in each transaction the server drives
  // (node/obj_send.cpp). Both end with the restore.
  struct AgentRun {
    NodeLoop* loop;
    bool agent;
    AgentRun(NodeLoop* l, bool a) : loop(l), agent(a) {
      if (!agent) return;
      smBeginAhead(1);
      ssHoldPoolAnswers(1);
      loop->nqrHoldPools = 1;
      loop->nqrPlanLeft = 0;
    }
    ~AgentRun() {
      if (!agent) return;
      // The copies weighed ahead serve this restore's reads only.
      bfPlanRetrieves(loop->s->bfSession, nullptr, nullptr, nullptr, 0);
      loop->nqrPlanLeft = 0;
      loop->nqrHoldPools = 0;
      ssHoldPoolAnswers(0);
      smBeginAhead(0);
    }
  } run(loop, !pkIsServerRole());
  if (mode != 2) {
    int rc = imRestoreObjects(ctl);
    if (rc == IM_NOT_FOUND) {
      imTerminateRestoreObjects(ctl, 1);
      return 2;
    }
    if (rc != 0) {
      if (loop->nqrTxn != nullptr) {
        tmAbort(loop->nqrTxn);
        loop->nqrTxn = nullptr;
        loop->objCount = -1;
      }
      imTerminateRestoreObjects(ctl, 0);
      return 1;
    }
  }
  if (loop->nqrTxn != nullptr && loop->objCount > 0) {
    if (NdSendEndTxn(s, loop->nqrTxn, loop->nqrReason) != 0) {
      loop->nqrTxn = nullptr;
      loop->objCount = -1;
      imTerminateRestoreObjects(ctl, 1);
      return 1;
    }
  } else if (loop->nqrTxn != nullptr) {
    tmAbort(loop->nqrTxn);
    loop->nqrTxn = nullptr;
    loop->objCount = -1;
  }
  return 0;
}

// The end of a restore sent: a restore sent to its end leaves nothing to
// restart: its list and row go, deleted by the session that finds the list
// finished (this server's main session, or in the storage agent the
// agent's session, which reads the volumes with a LAN-free path last). A
// list with rows left (volumes a storage agent is still to read) stays
// restartable.
int EndRestore(RestoreCtl* ctl, int mode, bool join, bool clientInfo) {
  const bool server = pkIsServerRole() != 0;
  int flag = !clientInfo || mode == 2 ? 1 : 0;
  if (mode != 2 && !(server && join)) {
    int deleted = 0;
    int rc = imDeleteFinishedRestore(ctl, &deleted);
    if (rc != 0) OUT_DIAG("Error %d deleting restore objects.~", rc);
    if (deleted != 0) flag = 1;
  }
  int rc = imTerminateRestoreObjects(ctl, flag);
  if (rc != 0) {
    OUT_DIAG("Error %d terminating object restore.~", rc);
    return 1;
  }
  return 0;
}

}  // namespace

int EndVerbTxn(NodeLoop* loop, int result) {
  if (loop->txn != nullptr) {
    if (result == 0)
      tmEnd(loop->txn);
    else
      tmAbort(loop->txn);
  }
  loop->txn = nullptr;
  SmClearSessionTxn(loop->s);
  return result;
}

int DoNoQueryRestore(NodeLoop* loop, unsigned char* verb) {
  SessionDescriptor* s = loop->s;
  // The loop's transaction is ended here on every path.
  auto finish = [&](int result) {
    EndVerbTxn(loop, result);
    s->restoreCtl = nullptr;
    s->restoreCtx = nullptr;
    return result;
  };
  NqrRequest r;
  if (!ReadNqrRequest(verb, &r)) {
    outMsgf(530, Num(s), s->nodeName, s->platform);
    return finish(1);
  }
  loop->restoreMountWait = verb[27];
  char nodeName[65] = {};
  int32_t nodeId = 0;
  if (int rc = ResolveNqrNode(s, r, nodeName, &nodeId); rc != 0) return finish(rc);
  ServerOptions* options = optServerOptions();
  bool additional = options != nullptr && options->additionalRestoreSessions != 0;
  bool clientInfo = (s->clientCaps[1] & 0x01) != 0;
  if (!clientInfo && !additional) {
    outMsgf(444, Num(s), s->nodeName, s->platform, "NoQueryRestore");
    node::AbortSession(s, SESS_TERM_PROTOCOL_ERROR);
    return finish(1);
  }
  SmAnchor* smv = smGetAnchor();
  MutexHandle* mutex = smv != nullptr ? &smv->nqrMutex : nullptr;
  if (mutex != nullptr) pkAcquireMutex(mutex);
  auto release = [&]() {
    if (mutex != nullptr) pkReleaseMutex(mutex);
    mutex = nullptr;
  };
  PackedDate ts{};
  RestoreCtl* found = nullptr;
  if (!FindRunningRestore(s, verb, additional, &ts, &found)) {
    release();
    return finish(1);
  }
  if (!MayJoin(s, found)) {
    release();
    return finish(32);
  }
  bool join = found != nullptr || r.mode == 2;
  char agent[65] = {};
  if (r.agentLen > 0)
    std::memcpy(agent, r.agentBytes, r.agentLen);
  else if (additional)
    std::strcpy(agent, "VUDI");
  unsigned char* options2 = nullptr;
  if (!(r.mode == 2 && found != nullptr) && r.optLen > 0) {
    options2 = static_cast<unsigned char*>(PK_ALLOC(r.optLen));
    if (options2 == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Client options buffer", static_cast<int>(r.optLen));
      release();
      return finish(18);
    }
    std::memcpy(options2, r.optBytes, r.optLen);
  }
  loop->restoreSpaceMgMode = verb[24] == 1;
  s->txnByteLimit = HiLo64{GetFour(verb + 34), 0};
  s->confirmSizeThreshold = GetFour(verb + 38);
  s->confirmMode = verb[25] == 1 ? 0 : 1;
  int type = NqrObjectType(verb[12]);
  if (type < 0) {
    OUT_DIAG("Invalid object type %d.~", verb[12]);
    outMsgf(530, Num(s), s->nodeName, s->platform);
    if (options2 != nullptr) PK_FREE(options2);
    release();
    return finish(1);
  }
  TRACE(TR_NQR, agent[0] != '\0' ? "DoNoQueryRestore: Storage agent name is %s\n"
                                 : "DoNoQueryRestore: No storage agent name provided\n%s",
        agent);
  TRACE(TR_NQR, "DoNoQueryRestore: sendRestoreObjectInfo is %s\n", clientInfo ? "TRUE" : "FALSE");
  if (r.mode == 2 && found != nullptr) {
    int rc = imTerminateRestoreObjects(found, 1);
    release();
    if (options2 != nullptr) PK_FREE(options2);
    if (rc != 0) {
      OUT_DIAG("Error %d terminating object restore.~", rc);
      return finish(1);
    }
    return finish(0);
  }
  PackedDate pitDate{};
  SmConvertFromNetDate(verb + 17, &pitDate);
  unsigned char pit[6] = {pitDate.year, pitDate.mon, pitDate.day, pitDate.hour, pitDate.min, pitDate.sec};
  RestoreCtl* ctl = imInitRestoreObjects(
      loop->txn, s, type, verb[32], verb[24], verb[25], verb[26], verb[27], static_cast<int32_t>(GetFour(verb + 34)),
      static_cast<int32_t>(GetFour(verb + 38)), options2, static_cast<int32_t>(r.optLen), s->nodeId, s->owner,
      GetTwo(verb + 17) != 0 ? pit : nullptr, Num(s), s->txnGroupMax, join ? 1 : 0, clientInfo ? 1 : 0, verb[46],
      found, agent);
  if (ctl == nullptr) {
    OUT_DIAG("Error initializing inventory restore.~");
    release();
    return finish(1);
  }
  s->restoreCtl = ctl;
  int rc = NameRestoreKeys(loop, ctl, r, nodeName, nodeId, ts);
  if (rc != 0) {
    release();
    return finish(rc);
  }
  rc = StartRestoreList(loop, ctl, r.mode, join);
  release();
  if (rc != 0) {
    imTerminateRestoreObjects(ctl, 1);
    return finish(MapRestoreFailure(s, rc));
  }
  // The lookups of the restore are done: its transaction commits before
  // the objects go out in the transactions the server drives.
  if (loop->txn != nullptr) tmEnd(loop->txn);
  loop->txn = nullptr;
  SmClearSessionTxn(s);
  loop->objCount = -1;
  loop->nqrReason = 0;
  s->nqrMode = 1;
  rc = SendRestoreObjects(loop, ctl, r.mode);
  if (rc != 0) return finish(rc);
  return finish(EndRestore(ctl, r.mode, join, clientInfo));
}

}  // namespace node
