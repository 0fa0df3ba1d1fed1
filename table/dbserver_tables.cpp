// The server role's serving of a storage agent's catalogue work: single
// table operations (TbOp), batches of table operations (TbBatchOp of type 0)
// and batches of inventory changes (type 1), each inside the agent's
// transaction taken from its transaction cache, on local table handles that
// the cache numbers for the agent. Every field of a verb is bounded before
// it is used, and every batch is answered. See table/README.md, "Serving
// table operations".
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/comm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/tb.h"
#include "table/tb_int.h"

namespace {

constexpr int kNotKnown = TB_NOT_AVAILABLE;  // 16: no such transaction or handle, or a malformed request
constexpr int kSendFailed = 8;
constexpr int kMaxRow = TB_ROW_BUFFER_SIZE;  // 1,950 bytes of a row image
constexpr int kMaxAnswer = tb::TB_TBOP_BUFFER_SIZE;
// An answer with several rows of a read-ahead.
constexpr int kMaxManyAnswer = kMaxAnswer + tb::TB_FETCH_AREA;

const char* Agent(SessionDescriptor* s) { return s->nodeName; }

bool Ending(SessionDescriptor* s) { return tb::SessionEnding(s); }

// Sends an answer: 0 (also when the session is ending, which the serving
// loop notices before its next verb), or -1.
int SendAnswer(SessionDescriptor* s, unsigned char* answer) {
  if (SmSendVerbAndFlush(s, answer) == 0) return 0;
  return Ending(s) ? 0 : -1;
}

// The session's connection as it stands, read under the session manager's
// mutex (an abort clears its handle).
CommMethodVector CommOf(SessionDescriptor* s) {
  SmAnchor* anchor = smGetAnchor();
  pkAcquireMutex(&anchor->mutex);
  CommMethodVector comm = s->comm;
  pkReleaseMutex(&anchor->mutex);
  return comm;
}

// Writes out what the serving loop holds of the session's answers (a
// read-ahead's rows): the agent takes these rows while the next request
// already there is served, instead of waiting for both answers. A failed
// write is found by the loop's next receive, as for any answer held
// between verbs: the session ends there, and the transaction is not
// aborted for a read whose rows did not arrive.
void WriteHeldNow(SessionDescriptor* s) {
  CommMethodVector comm = CommOf(s);
  if (comm.handle != nullptr && comm.HeldBytes != nullptr && comm.WriteHeld != nullptr &&
      comm.HeldBytes(comm.handle) > 0)
    comm.WriteHeld(comm.handle);
}

// A row of the request decoded into `vector` (TB_MAX_COLUMNS elements,
// nulls past the row), its texts in `buffer`: true, or false when it is
// missing, longer than 1,950 bytes, or does not decode.
bool DecodeRow(const unsigned char* row, int length, int count, unsigned char* buffer, ColumnVector* vector) {
  if (row == nullptr || length <= 0 || length > kMaxRow || count < 0 || count > TB_MAX_COLUMNS) return false;
  return tbNetDecodeCols(row, length, count, buffer, kMaxRow, vector) >= 0;
}

// Whether the agent ended or reset the session's connection: its requests
// still waiting there were given up by the agent.
bool PeerEnded(SessionDescriptor* s) {
  CommMethodVector comm = CommOf(s);
  if (comm.handle == nullptr) return true;
  return comm.PeerEnded != nullptr && comm.PeerEnded(comm.handle) != 0;
}

// The requests that place, move or reset a handle's scan.
bool MovesScan(int operation) {
  return operation == tb::TB_OP_FETCH_NEXT || operation == tb::TB_OP_FETCH_PREV ||
         operation == tb::TB_OP_SEARCH_BOUNDS || operation == tb::TB_OP_CLOSE_SCAN;
}

// One request of the agent at a time on a handle. The agent's requests on
// a handle are in flight on one session at a time, but when it loses a
// session with requests in flight it goes on, on another session,
// from the last row its caller was given; the server may meanwhile still be
// serving, or not yet have read, what the lost session asked. Those
// requests wait for the one being served, and one that would move the scan
// after a request of another session was served on the handle is served
// only while its own session's peer is still there (a lost session's
// requests would move the scan away from where the agent placed it again).
class HandleServing {
 public:
  explicit HandleServing(TableHandle* handle) : handle_(handle) {
    for (int spins = 0;; ++spins) {
      uint32_t idle = 0;
      if (handle_->agentServing.compare_exchange_weak(idle, 1, std::memory_order_acquire)) return;
      if (spins < 64) continue;
      if (spins < 1024) std::this_thread::yield();
      else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  ~HandleServing() { handle_->agentServing.store(0, std::memory_order_release); }
  HandleServing(const HandleServing&) = delete;
  HandleServing& operator=(const HandleServing&) = delete;

  // Whether the request of session `s` is served, the session now the last
  // served on the handle.
  bool Serves(SessionDescriptor* s, int operation) {
    const uint32_t number = s->sessNum;
    if (MovesScan(operation) && handle_->agentServedBy != 0 && handle_->agentServedBy != number && PeerEnded(s))
      return false;
    handle_->agentServedBy = number;
    return true;
  }

 private:
  TableHandle* handle_;
};

// The buffers of a read-ahead answer: one set per serving thread, allocated
// at its first read-ahead, so that no other operation carries them.
constexpr int kChunkColumns = 640;  // rows read at once: 32 of 20 columns, 12 of 50
// The rows are written in the answer itself, after its fixed part and the
// table's name (RowsPlace), so that they are neither copied nor cleared
// again when the answer is built around them.
struct ManyBuffers {
  unsigned char out[kMaxManyAnswer];
  ColumnVector chunk[kChunkColumns];
  unsigned char chunkText[8192];
  // The stored form of each row of the chunk, and the packed decimals of
  // one decoded from it (its key's and its data's).
  TbRowRest rests[kChunkColumns];
  unsigned char restText[2 * kMaxRow];
};

// Where the rows of a read-ahead answer begin in its buffer: after the
// fixed part and the name, where BuildTbOp leaves a verb with no row field.
unsigned char* RowsPlace(ManyBuffers* many, const tb::TbOpFields& f) {
  return many->out + tb::TB_TBOP_FIXED + f.nameLength;
}

ManyBuffers* ThreadBuffers() {
  static thread_local std::unique_ptr<ManyBuffers> buffers;
  if (buffers == nullptr) buffers.reset(new (std::nothrow) ManyBuffers);
  return buffers.get();
}

// The work of one table operation of the request `f`.
struct Operation {
  SessionDescriptor* session;
  const tb::TbOpFields& f;
  tmTxnDesc* txn;
  char name[TB_MAX_TABLE_NAME + 1] = {};
  // The answer: a new TbOp with a row when `answerRow`, else the request
  // with the code (and, for the opens and get attributes, the handle and
  // counts).
  bool answerRow = false;
  ColumnVector row[TB_MAX_COLUMNS] = {};
  unsigned char rowText[kMaxRow];  // written before it is read
  // The request's key or first row, its texts in `keyText`; the answer's
  // row may still point into them (the key columns a fetch leaves as they
  // were). A key read in place decodes straight into `row`; `key` is nulled
  // only by the operations that read it (NulledKey), not for every request.
  ColumnVector key[TB_MAX_COLUMNS];
  unsigned char keyText[kMaxRow];  // written before it is read
  uint32_t handleNumber = 0;
  bool setCounts = false;
  uint16_t counts[3] = {};
  // A read-ahead (outside a batch): up to TB_FETCH_AREA bytes of rows in
  // `area` (in the answer's buffer, RowsPlace), each with its two-byte
  // length, and the code met after them.
  ManyBuffers* many = nullptr;  // with `area`, for a read-ahead request
  unsigned char* area = nullptr;
  bool manyRows = false;
  int areaUsed = 0;
  int areaRows = 0;
  int areaFinal = 0;

  // A keyed fetch outside a batch: its row's network form written straight
  // from its record at `netRow` (`netRoom` bytes, in the answer's buffer
  // after its fixed part and the table's name), `netLength` bytes once
  // written.
  unsigned char* netRow = nullptr;
  int netRoom = 0;
  int netLength = -1;

  // The handle of the request, looked up with its transaction.
  bool handleLooked = false;
  TableHandle* lookedHandle = nullptr;
  // The request would have moved the handle's scan, but its agent had ended
  // its session before it was served: not served, and not answered.
  bool peerEnded = false;

  Operation(SessionDescriptor* s, const tb::TbOpFields& fields, tmTxnDesc* t) : session(s), f(fields), txn(t) {}
  // `key` all nulls, ready for a row decoded into it (nulls past the row).
  ColumnVector* NulledKey() {
    std::memset(static_cast<void*>(key), 0, sizeof key);
    return key;
  }
  int Run();
  int FetchMany(TableHandle* handle, bool next);
};

// Up to flag 1 rows of the scan into the area. A row that would not fit
// is given back (the scan is placed after the last row sent), so the next
// request starts with it. With no row, the code as a single fetch gives it.
// The rows are read from the table several at a time when the request's
// column count is the table's, else one by one; either way the scan ends
// where the rows sent (and a row that does not travel) leave it. Rows read
// several at a time are not decoded: each goes into the network form
// straight from its stored form (tbNetEncodeRecord), where it lies in the
// leaf (tb::TbLocalFetchRowsNet), else from its copy. One that cannot is
// decoded and encoded as a row read alone is, which tells why: it has no
// network form (16, passed), or it is malformed (10, passed, as a fetch of
// it gives).
int Operation::FetchMany(TableHandle* handle, bool next) {
  int want = f.flag1;
  int used = 0, rows = 0, final = 0;
  int lastAt = -1, lastLen = 0;
  unsigned char encoded[kMaxAnswer];
  ColumnVector* chunk = many->chunk;
  unsigned char* chunkText = many->chunkText;
  int columns = 0;
  bool chunked = tbGetAttr(handle, &columns, nullptr, nullptr) == 0 && columns == f.columns && columns > 0;
  int perChunk = chunked ? kChunkColumns / columns : 0;
  int got = 0, taken = 0;                 // rows of the chunk read, and passed on
  const ColumnVector* placeAfter = nullptr;  // a row of the chunk the scan goes on after
  const TbRowRest* placeAfterKey = nullptr;  // the same by its stored key
  bool placeAfterLast = false;               // or the last row sent
  bool answered = false;                     // the rows and the code are all there
  if (chunked) {
    // Each row's network form made straight from its record in the leaf,
    // into the area: the record is not copied first. A row that does not
    // encode as it lies is read below, which tells why, and so is one near
    // the area's end that might not fit (its network form measured there).
    while (rows < want && tb::TB_FETCH_AREA - used > 2) {
      int got = 0, bytes = 0, stop = tb::TB_NET_STOP_NONE;
      int rc = tb::TbLocalFetchRowsNet(handle, next ? 1 : -1, want - rows, area + used, tb::TB_FETCH_AREA - used, &got,
                                       &bytes, &stop);
      if (rc == TB_NOT_AVAILABLE && rows == 0) break;  // not a table of the local engine: read below
      if (rc != 0) {
        final = rc;
        answered = true;
        break;
      }
      for (int i = 0, at = used; i < got; ++i) {
        lastAt = at + 2;
        lastLen = static_cast<int>(GetTwo(area + at));
        at = lastAt + lastLen;
      }
      used += bytes;
      rows += got;
      if (stop != tb::TB_NET_STOP_NONE) break;
      if (got < 1) {
        final = TB_NOT_FOUND;
        answered = true;
        break;
      }
    }
    if (rows >= want) answered = true;
  }
  while (rows < want && !answered) {
    const ColumnVector* one = row;
    int n = -1;
    unsigned char* to = encoded;
    if (chunked) {
      if (taken == got) {
        int ask = want - rows < perChunk ? want - rows : perChunk;
        taken = got = 0;
        int rc = tbFetchRowsInTwo(handle, next ? 1 : -1, chunk, columns, 0, ~0ull, ask, chunkText,
                                  sizeof many->chunkText, many->rests, &got);
        if (rc == 0 && got < 1) rc = TB_NOT_FOUND;
        if (rc != 0) {
          got = 0;
          final = rc;
          break;
        }
      }
      ColumnVector* in = chunk + static_cast<size_t>(taken) * static_cast<size_t>(columns);
      const TbRowRest* rest = &many->rests[taken];
      one = in;
      ++taken;
      if (rest->key != nullptr) {
        // Written in the area itself where it fits whatever its form (a
        // column grows by 8 bytes at most).
        int room = tb::TB_FETCH_AREA - used - 2;
        if (room >= rest->keyLength + rest->dataLength + 8 * columns) to = area + used + 2;
        n = tbNetEncodeRecord(rest->key, rest->keyLength, rest->keyColumns, rest->data,
                              rest->data != nullptr ? rest->dataLength : 0, rest->columns - rest->keyColumns, to,
                              to == encoded ? static_cast<int>(sizeof encoded) : room);
        if (n < 0) {
          to = encoded;
          if (tbDecodeRest(rest, ~0ull, in, many->restText, sizeof many->restText) != 0) {
            final = TB_TOO_LONG;  // malformed: passed
            if (taken < got) placeAfterKey = rest;
            break;
          }
        }
      }
    } else {
      int rc =
          next ? tbFetchNext(handle, row, rowText, sizeof rowText) : tbFetchPrev(handle, row, rowText, sizeof rowText);
      if (rc != 0) {
        final = rc;
        break;
      }
    }
    if (n < 0) n = tbNetEncodeCols(one, f.columns, encoded, sizeof encoded);
    if (n < 0) {
      final = kNotKnown;  // a row that does not travel: passed
      if (taken < got) placeAfter = one;
      break;
    }
    if (used + 2 + n > tb::TB_FETCH_AREA) {
      placeAfterLast = true;  // this row and the rest of the chunk wait
      break;
    }
    SetTwo(area + used, static_cast<uint32_t>(n));
    if (to != area + used + 2) std::memcpy(area + used + 2, encoded, static_cast<size_t>(n));
    lastAt = used + 2;
    lastLen = n;
    used += 2 + n;
    ++rows;
  }
  if (placeAfter != nullptr) {
    if (tb::TbLocalScanAfter(handle, placeAfter) != 0) final = kNotKnown;
  } else if (placeAfterKey != nullptr) {
    if (tb::TbLocalScanAfterKey(handle, placeAfterKey->key, placeAfterKey->keyLength) != 0) final = kNotKnown;
  } else if (placeAfterLast && lastAt >= 0) {
    ColumnVector back[TB_MAX_COLUMNS] = {};
    unsigned char backText[kMaxRow];
    if (tbNetDecodeCols(area + lastAt, lastLen, f.columns, backText, sizeof backText, back) < 0 ||
        tb::TbLocalScanAfter(handle, back) != 0)
      final = kNotKnown;
  }
  areaUsed = used;
  areaRows = rows;
  areaFinal = final;
  if (rows == 0) return final;
  manyRows = true;
  answerRow = true;
  return 0;
}

int Operation::Run() {
  const char* agent = Agent(session);
  uint32_t low = f.index.word0, high = f.index.word1;
  if (f.nameLength > TB_MAX_TABLE_NAME) return TB_BAD_NAME;
  if (f.nameLength > 0) std::memcpy(name, f.name, f.nameLength);
  name[f.nameLength] = '\0';
  if (f.columns > TB_MAX_COLUMNS || f.keyColumns > TB_MAX_COLUMNS || f.count1 > TB_MAX_COLUMNS ||
      f.count2 > TB_MAX_COLUMNS)
    return kNotKnown;

  if (f.operation == tb::TB_OP_OPEN || f.operation == tb::TB_OP_OPEN_SCAN) {
    TableHandle* handle = nullptr;
    int rc = f.operation == tb::TB_OP_OPEN ? tbOpen(txn, name, &handle) : tbOpenScan(txn, name, &handle);
    if (rc != 0) return rc;
    int number = 0;
    if (tb::SmStaCacheAddHandle(agent, low, high, handle, &number) != 0 || number <= 0) return TB_NO_MEMORY;
    int c = 0, k = 0, p = 0;
    rc = tbGetAttr(handle, &c, &k, &p);
    if (rc != 0) return rc;
    handleNumber = static_cast<uint32_t>(number);
    setCounts = true;
    counts[0] = static_cast<uint16_t>(c);
    counts[1] = static_cast<uint16_t>(k);
    counts[2] = static_cast<uint16_t>(p);
    return 0;
  }

  TableHandle* handle = handleLooked                ? lookedHandle
                        : f.handleId <= 0x7FFFFFFF ? tb::SmStaCacheGetHandle(agent, low, high, static_cast<int>(f.handleId))
                                                   : nullptr;
  if (handle == nullptr) return kNotKnown;
  HandleServing serving(handle);
  if (!serving.Serves(session, f.operation)) {
    peerEnded = true;
    return kNotKnown;
  }
  switch (f.operation) {
    case tb::TB_OP_GET_ATTR: {
      int c = 0, k = 0, p = 0;
      int rc = tbGetAttr(handle, &c, &k, &p);
      setCounts = rc == 0;
      counts[0] = static_cast<uint16_t>(c);
      counts[1] = static_cast<uint16_t>(k);
      counts[2] = static_cast<uint16_t>(p);
      return rc;
    }
    case tb::TB_OP_CLOSE_SCAN: tbCloseScan(txn, handle); return 0;
    case tb::TB_OP_INSERT:
    case tb::TB_OP_UPDATE: {
      if (!DecodeRow(f.row1, f.row1Length, f.columns, keyText, NulledKey())) {
        OUT_DIAG("Invalid row decode length for an update operation.~");
        return kNotKnown;
      }
      return f.operation == tb::TB_OP_INSERT ? tbInsert(handle, key) : tbUpdate(handle, key, f.count1);
    }
    case tb::TB_OP_DELETE:
    case tb::TB_OP_FETCH: {
      // The key decoded where the row comes back (nulls past it).
      if (!DecodeRow(f.row1, f.row1Length, f.keyColumns, keyText, row)) return kNotKnown;
      if (f.operation == tb::TB_OP_FETCH && netRow != nullptr) {
        // A request of the table's own counts: its row's network form
        // straight from the record, as the fetch and the row's encoding
        // below give it. A row that cannot be so is fetched as a row, which
        // tells why.
        int c = 0, k = 0;
        int n = 0;
        if (tbGetAttr(handle, &c, &k, nullptr) == 0 && c == f.columns && k == f.keyColumns) {
          int rc = tb::TbLocalFetchNet(handle, row, netRow, netRoom, &n);
          if (rc == 0) {
            netLength = n;
            return 0;
          }
          if (rc != tb::TB_NET_NOT_AS_IT_LIES && rc != TB_NOT_AVAILABLE) return rc;
        }
      }
      int rc = f.operation == tb::TB_OP_DELETE ? tbDelete(handle, row, rowText, sizeof rowText)
                                               : tbFetch(handle, row, rowText, sizeof rowText);
      answerRow = rc == 0;
      return rc;
    }
    case tb::TB_OP_ABBREV:
    case tb::TB_OP_FLOOR:
    case tb::TB_OP_CEIL: {
      if (f.count1 > 0 && !DecodeRow(f.row1, f.row1Length, f.count1, keyText, row)) return kNotKnown;
      if (netRow != nullptr) {
        // As a fetch's row: the network form straight from the record
        // found, the same bytes as its decoding and encoding below.
        int c = 0, k = 0;
        int n = 0;
        if (tbGetAttr(handle, &c, &k, nullptr) == 0 && c == f.columns && k == f.keyColumns) {
          int rc = tb::TbLocalPrefixNet(handle, f.operation, row, f.count1, netRow, netRoom, &n);
          if (rc == 0) {
            netLength = n;
            return 0;
          }
          if (rc != tb::TB_NET_NOT_AS_IT_LIES && rc != TB_NOT_AVAILABLE) return rc;
        }
      }
      int rc = f.operation == tb::TB_OP_ABBREV  ? tbAbbrev(handle, row, f.count1, rowText, sizeof rowText)
               : f.operation == tb::TB_OP_FLOOR ? tbFloor(handle, row, f.count1, rowText, sizeof rowText)
                                                : tbCeil(handle, row, f.count1, rowText, sizeof rowText);
      answerRow = rc == 0;
      return rc;
    }
    case tb::TB_OP_SEARCH_BOUNDS: {
      unsigned char highText[kMaxRow];
      ColumnVector highKey[TB_MAX_COLUMNS] = {};
      bool hasLow = f.count1 > 0, hasHigh = f.count2 > 0;
      if (hasLow && !DecodeRow(f.row1, f.row1Length, f.count1, keyText, NulledKey())) return kNotKnown;
      if (hasHigh && !DecodeRow(f.row2, f.row2Length, f.count2, highText, highKey)) return kNotKnown;
      return tbSearchBounds(handle, hasLow ? key : nullptr, f.count1, f.flag1, hasHigh ? highKey : nullptr, f.count2,
                            f.flag2);
    }
    case tb::TB_OP_FETCH_NEXT:
    case tb::TB_OP_FETCH_PREV: {
      if (f.flag2 == tb::TB_FETCH_RESUME) {
        // The agent read fewer rows than were sent: go on after its last.
        if (!DecodeRow(f.row1, f.row1Length, f.keyColumns, keyText, NulledKey())) return kNotKnown;
        int placed = tb::TbLocalScanAfter(handle, key);
        if (placed != 0) return placed;
      }
      if (area != nullptr && f.flag1 >= tb::TB_FETCH_MANY_MIN)
        return FetchMany(handle, f.operation == tb::TB_OP_FETCH_NEXT);
      int rc = f.operation == tb::TB_OP_FETCH_NEXT ? tbFetchNext(handle, row, rowText, sizeof rowText)
                                                   : tbFetchPrev(handle, row, rowText, sizeof rowText);
      answerRow = rc == 0;
      return rc;
    }
    default: return kNotKnown;
  }
}

// The fields an answer repeats from its request.
tb::TbOpFields AnswerFields(const Operation& op) {
  tb::TbOpFields a;
  a.index = op.f.index;
  a.handleId = op.f.handleId;
  a.operation = op.f.operation;
  a.name = op.f.name;
  a.nameLength = op.f.nameLength;
  a.columns = op.f.columns;
  a.keyColumns = op.f.keyColumns;
  a.partitionColumns = op.f.partitionColumns;
  return a;
}

// The answer of a served operation into `out` (kMaxAnswer bytes, or
// kMaxManyAnswer for a read-ahead with its buffers): its length, or -1. `request` is the verb as received (`length` bytes).
int BuildAnswer(const Operation& op, int rc, const unsigned char* request, int length, unsigned char* out) {
  if (rc == 0 && op.netLength >= 0) {
    // The row was written in place: the fixed part and the name are built
    // before it without touching it, as BuildTbOp lays out a row field.
    tb::TbOpFields a = AnswerFields(op);
    if (tb::IsPrefixLookUp(op.f.operation)) a.count1 = op.f.count1;
    int built = tb::BuildTbOp(a, out, kMaxAnswer - op.netLength);
    if (built < 0 || out + built != op.netRow) return -1;
    if (op.netLength > 0) {
      SetTwo(out + 36, op.f.nameLength);
      SetTwo(out + 38, static_cast<uint32_t>(op.netLength));
    }
    SetFour(out + 8, static_cast<uint32_t>(built + op.netLength));
    return built + op.netLength;
  }
  if (rc == 0 && op.manyRows) {
    tb::TbOpFields a = AnswerFields(op);
    a.count1 = static_cast<uint16_t>(op.areaRows);
    a.flag1 = op.f.flag1;
    a.count2 = static_cast<uint16_t>(op.areaFinal);
    // The rows follow the name, outside the verb's row fields (each of which
    // holds 2,000 bytes at most); they were written there already, and the
    // verb's fixed part and name are built before them without touching
    // them.
    int built = tb::BuildTbOp(a, out, kMaxManyAnswer - tb::TB_FETCH_AREA);
    if (built < 0 || out + built != op.area) return -1;
    SetFour(out + 8, static_cast<uint32_t>(built + op.areaUsed));
    return built + op.areaUsed;
  }
  if (rc == 0 && op.answerRow) {
    unsigned char encoded[kMaxAnswer];
    int n = tbNetEncodeCols(op.row, op.f.columns, encoded, sizeof encoded);
    if (n >= 0) {
      tb::TbOpFields a = AnswerFields(op);
      a.row1 = n > 0 ? encoded : nullptr;
      a.row1Length = static_cast<uint16_t>(n);
      if (tb::IsPrefixLookUp(op.f.operation)) a.count1 = op.f.count1;
      int built = tb::BuildTbOp(a, out, kMaxAnswer);
      if (built >= 0) return built;
    }
    rc = kNotKnown;  // a row that does not travel
  }
  // The request with the code; one too long to be an answer travels as its
  // fixed part only.
  int n = length <= kMaxAnswer ? length : tb::TB_TBOP_FIXED;
  std::memcpy(out, request, static_cast<size_t>(n));
  if (n != length) {
    SetFour(out + 8, static_cast<uint32_t>(n));
    SetFour(out + 26, 0);
    SetTwo(out + 36, 0);
    SetTwo(out + 38, 0);
    SetTwo(out + 43, 0);
    SetTwo(out + 45, 0);
  }
  if (op.handleNumber != 0) SetFour(out + 21, op.handleNumber);
  if (op.setCounts) {
    SetTwo(out + 30, op.counts[0]);
    SetTwo(out + 32, op.counts[1]);
    SetTwo(out + 34, op.counts[2]);
  }
  SetFour(out + 50, static_cast<uint32_t>(rc));
  return n;
}

}  // namespace

namespace tb {

}  // namespace tb

namespace {

// A single TbOp served: DoTableOperation's work, with `kept` the handle the
// serving loop found with the transaction whose use it kept (`txn`, outside
// a batch), else null.
int ServeTableOperation(SessionDescriptor* s, const unsigned char* verb, int length, bool batch, uint32_t* currentLow,
                        uint32_t* currentHigh, tmTxnDesc* txn, TableHandle* const* kept) {
  using namespace tb;
  const char* agent = Agent(s);
  int rc = 0;
  TbOpFields f;
  // A request longer than one TbOp buffer is not served (16).
  bool readable = length >= TB_TBOP_FIXED && length <= kMaxAnswer && ReadTbOp(verb, length, &f) == 0;
  if (!readable && length >= TB_TBOP_FIXED && (verb[25] < TB_OP_GET_ATTR || verb[25] > TB_OP_FETCH_PREV))
    OUT_DIAG("DoTableOperation: An invalid table operation was requested\n");
  bool taken = false;
  // A request on an open handle takes its handle with its transaction, or
  // has it from the loop that kept the transaction's use.
  TableHandle* looked = kept != nullptr ? *kept : nullptr;
  bool withHandle = readable && (txn == nullptr || kept != nullptr) && f.operation != TB_OP_OPEN &&
                    f.operation != TB_OP_OPEN_SCAN && f.handleId <= 0x7FFFFFFF;
  if (!readable) {
    rc = kNotKnown;
  } else if (txn == nullptr) {
    txn = withHandle ? SmStaCacheGetTxnAndHandle(agent, f.index.word0, f.index.word1, static_cast<int>(f.handleId),
                                                 &looked)
                     : SmStaCacheGetTxn(agent, f.index.word0, f.index.word1, 1);
    taken = txn != nullptr;
    if (taken && currentLow != nullptr && currentHigh != nullptr) {
      // The serving loop gives the use back after the verb.
      *currentLow = f.index.word0;
      *currentHigh = f.index.word1;
    }
  }
  Operation op(s, f, txn);
  if (withHandle) {
    op.handleLooked = true;
    op.lookedHandle = looked;
  }
  // A read-ahead is answered outside a batch only.
  if (!batch && readable && (f.operation == TB_OP_FETCH_NEXT || f.operation == TB_OP_FETCH_PREV) &&
      f.flag1 >= TB_FETCH_MANY_MIN && (op.many = ThreadBuffers()) != nullptr)
    op.area = RowsPlace(op.many, f);
  unsigned char small[kMaxAnswer];
  if (!batch && readable && op.many == nullptr &&
      (f.operation == TB_OP_FETCH || IsPrefixLookUp(f.operation))) {
    op.netRow = small + TB_TBOP_FIXED + f.nameLength;
    op.netRoom = kMaxAnswer - TB_TBOP_FIXED - f.nameLength;
  }
  if (readable && txn == nullptr) rc = kNotKnown;
  else if (readable) rc = op.Run();
  if (op.peerEnded && !batch) {
    // As if its answer could not be sent: the session ends here, and the
    // use of a read is given back (the agent reads again elsewhere).
    outMsgf(3605);
    return kSendFailed;
  }

  if (batch) {
    if (rc > 0 && readable && SmStaSetTxnAbort(agent, f.index.word0, f.index.word1) == STA_OK)
      TRACE(TR_DBNETDB, "DoTableOperation->%d: responding rc %d - set tmIndex %d must abort.\n", f.operation, rc,
            f.index.word0);
    return rc;
  }
  unsigned char* out = op.many != nullptr ? op.many->out : small;
  if (length < TB_TBOP_FIXED) {
    // Not even a fixed part to answer with: the session cannot go on.
    OUT_DIAG("Invalid tbOpVerb with size %d.\n", length);
    return kSendFailed;
  }
  int n = BuildAnswer(op, rc, verb, length, out);
  if (n < 0 || SendAnswer(s, out) != 0) {
    outMsgf(3605);
    return kSendFailed;
  }
  // Only an answer full of rows with the scan going on: the agent's next
  // request for rows may be behind it. An answer that ends the scan is held
  // with those of the requests behind it (the next object's locks and
  // begin behind a commit), so that they leave together.
  if (op.many != nullptr && rc == 0 && op.manyRows && op.areaFinal == 0 && op.areaRows == op.f.flag1)
    WriteHeldNow(s);
  return 0;
}

}  // namespace

namespace tb {

int DoTableOperation(SessionDescriptor* s, const unsigned char* verb, int length, bool batch, uint32_t* currentLow,
                     uint32_t* currentHigh, tmTxnDesc* txn) {
  return ServeTableOperation(s, verb, length, batch, currentLow, currentHigh, txn, nullptr);
}

int DoTableOperationKept(SessionDescriptor* s, const unsigned char* verb, int length, tmTxnDesc* txn,
                         TableHandle* handle) {
  return ServeTableOperation(s, verb, length, false, nullptr, nullptr, txn, &handle);
}

void DecreaseTxnCounts(const StaTxnRef* list, int count, SessionDescriptor* s) {
  for (int i = 0; i < count; ++i) {
    const StaTxnRef& t = list[i];
    tmDecreaseProcessCount(t.txn);
    if (Ending(s) || SmStaMustAbortTxn(Agent(s), t.low, t.high) != 0) {
      AbortStaTxn(s, t.low, t.high, t.txn);
    } else if (SmStaSetTxnUse(Agent(s), t.low, t.high, 0) != 0) {
      OUT_DIAG("Error resetting use to false for txn %u %u.\n", t.high, t.low);
    }
  }
}

}  // namespace tb

namespace {

// Sends the 41-byte answer of a batch that carries only a summary.
int SendSummary(SessionDescriptor* s, int count, int type, int32_t summary) {
  unsigned char out[tb::TB_BATCH_FIXED];
  if (tb::BuildBatchSummary(count, type, summary, out, sizeof out) < 0 || SendAnswer(s, out) != 0) {
    outMsgf(3605);
    return kSendFailed;
  }
  return 0;
}

// The transaction of an entry among those the batch took, or null.
tmTxnDesc* Listed(const std::vector<tb::StaTxnRef>& list, tmidx index) {
  for (const tb::StaTxnRef& t : list)
    if (t.low == index.word0 && t.high == index.word1) return t.txn;
  return nullptr;
}

int DoDatabaseBatch(SessionDescriptor* s, const unsigned char* verb, int length) {
  tb::TbBatchFields request;
  if (tb::ReadBatch(verb, length, &request) != 0) {
    OUT_DIAG("Malformed batch of table operations refused on session %s(%u).\n", Agent(s), s->sessNum);
    SendSummary(s, 0, tb::TB_BATCH_TABLE_OPS, kNotKnown);
    return kNotKnown;
  }
  size_t answerSize = tb::TB_BATCH_FIXED + static_cast<size_t>(request.count) * tb::TB_BATCH_SLOT;
  auto* answer = static_cast<unsigned char*>(PK_ALLOC(answerSize));
  if (answer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "resp verb", static_cast<int>(answerSize));
    return TB_NO_MEMORY;
  }
  const char* agent = Agent(s);
  std::vector<int32_t> results(request.count, kNotKnown);
  std::vector<tb::StaTxnRef> list;
  bool stopped = false;
  tb::TbBatchCursor cursor = tb::FirstBatchEntry(request);
  for (int i = 0; i < request.count; ++i) {
    const unsigned char* entry = nullptr;
    int entryLength = 0;
    if (tb::NextBatchEntry(&cursor, &entry, &entryLength) == 0) break;
    if (entryLength < tb::TB_TBOP_FIXED) {
      OUT_DIAG("Invalid tbOpVerb with size %d.\n", entryLength);
      stopped = true;
    }
    if (stopped) {
      // Not run: the transaction that waited for it cannot commit.
      if (entryLength >= tb::TB_TBOP_FIXED) {
        tmidx index = tb::GetTmidx(entry + 13);
        tb::SmStaSetTxnAbort(agent, index.word0, index.word1);
      }
      continue;
    }
    tmidx index = tb::GetTmidx(entry + 13);
    tmTxnDesc* txn = Listed(list, index);
    if (txn == nullptr) {
      txn = SmStaCacheGetTxn(agent, index.word0, index.word1, 1);
      if (txn == nullptr) {
        stopped = true;
        continue;
      }
      list.push_back({index.word0, index.word1, txn});
      tmIncreaseProcessCount(txn);
    }
    if (entryLength > kMaxAnswer) {
      tb::SmStaSetTxnAbort(agent, index.word0, index.word1);
      continue;  // 16
    }
    results[i] = tb::DoTableOperation(s, entry, entryLength, true, nullptr, nullptr, txn);
  }
  int built = tb::BuildBatchAnswer(request, results.data(), answer, static_cast<int>(answerSize));
  int rc = stopped ? kNotKnown : 0;
  if (built < 0 || SendAnswer(s, answer) != 0) {
    outMsgf(3605);
    rc = kNotKnown;
  }
  PK_FREE(answer);
  tb::DecreaseTxnCounts(list.data(), static_cast<int>(list.size()), s);
  return rc;
}

// The entry fields that an inventory operation needs: presence flags A and
// B; false for an operation outside the table.
bool Required(uint32_t operation, uint8_t* a, uint8_t* b) {
  *a = 0;
  *b = 0;
  switch (operation) {
    case 1: *a = tb::TB_INVOP_A_DOMAIN | tb::TB_INVOP_A_OBJECT_ID; return true;
    case 2: *a = tb::TB_INVOP_A_DOMAIN; return true;
    case 3: *b = tb::TB_INVOP_B_OWNER; return true;
    case 4: *a = tb::TB_INVOP_A_DOMAIN; *b = tb::TB_INVOP_B_OWNER; return true;
    case 5: *a = tb::TB_INVOP_A_DOMAIN | tb::TB_INVOP_A_OBJECT_ID; *b = tb::TB_INVOP_B_OWNER; return true;
    case 6: *a = tb::TB_INVOP_A_DOMAIN; return true;
    case 7:
    case 8:
    case 9: return true;
    case 10: *a = tb::TB_INVOP_A_DOMAIN | tb::TB_INVOP_A_OBJECT_ID; return true;
    case 11: *b = tb::TB_INVOP_B_OWNER; return true;
    case 12: *a = tb::TB_INVOP_A_DOMAIN; *b = tb::TB_INVOP_B_OWNER; return true;
    case 13: *b = tb::TB_INVOP_B_OWNER; return true;
    case 19:
    case 20: return true;
    default: return false;
  }
}

// The summary an agent's commit sees for an inventory call's failure.
int32_t InventorySummary(int code) {
  switch (code) {
    case 2: return 24;
    case 7:
    case 8: return 2;
    case 9: return 31;
    case 11: return 4;
    case 15: return 16;
    case 16: return 17;
    case 27: return 45;
    case 33: return 237;
    default: return 1;
  }
}

constexpr int32_t kMalformed = 1;

int DoInventoryBatch(SessionDescriptor* s, const unsigned char* verb, int length) {
  PackedDate when{};
  LocalDate(&when);
  const char* agent = Agent(s);
  uint32_t count = length >= tb::TB_BATCH_FIXED ? GetTwo(verb + 14) : 0;
  if (count % 2 != 0) {
    TRACE(TR_DBNETDB, "DoInventoryOp:  Rejecting unbalanced queue with count %d\n", static_cast<int>(count));
    return SendSummary(s, static_cast<int>(count), tb::TB_BATCH_INVENTORY, kMalformed) != 0 ? kSendFailed
                                                                                            : kMalformed;
  }
  tb::TbBatchFields request;
  if (tb::ReadBatch(verb, length, &request) != 0) {
    OUT_DIAG("Malformed inventory batch refused on session %s(%u).\n", agent, s->sessNum);
    return SendSummary(s, static_cast<int>(count), tb::TB_BATCH_INVENTORY, kMalformed) != 0 ? kSendFailed
                                                                                            : kMalformed;
  }
  // The map: client verbs in the first half, their entries in the second.
  struct Entry {
    const unsigned char* verb;
    int length;
  };
  std::vector<Entry> entries;
  tb::TbBatchCursor cursor = tb::FirstBatchEntry(request);
  const unsigned char* e = nullptr;
  int n = 0;
  while (tb::NextBatchEntry(&cursor, &e, &n) != 0) entries.push_back({e, n});
  size_t half = entries.size() / 2;
  for (size_t i = 0; i < entries.size(); ++i) {
    uint32_t code = SmGetVerbCode(entries[i].verb);
    bool isEntry = code == VERB_InvOpEntry;
    if (i < half && isEntry) {
      OUT_DIAG("Invalid verb %x encountered while mapping src verbs.\n", code);
      return SendSummary(s, static_cast<int>(count), tb::TB_BATCH_INVENTORY, kMalformed) != 0 ? kSendFailed
                                                                                              : kMalformed;
    }
    if (i >= half && !isEntry) {
      OUT_DIAG("Invalid verb %x encountered while mapping invOp verbs.\n", code);
      return SendSummary(s, static_cast<int>(count), tb::TB_BATCH_INVENTORY, kMalformed) != 0 ? kSendFailed
                                                                                              : kMalformed;
    }
  }

  bool failed = false;
  bool haveMaster = false;
  tmidx master{};
  tmTxnDesc* txn = nullptr;
  int inventoryResult = 0;
  std::vector<uint32_t> openedDomains;  // opened for this batch only
  for (size_t i = 0; i < half && !failed; ++i) {
    const Entry& client = entries[i];
    const Entry& change = entries[half + i];
    tb::InvOpEntryFields f;
    if (tb::ReadInvOpEntry(change.verb, change.length, &f) != 0) {
      OUT_DIAG("DoInventoryOp:  Rejecting a malformed entry of %d bytes\n", change.length);
      failed = true;
      break;
    }
    if (f.format != tb::TB_INVOP_FORMAT) {
      TRACE(TR_DBNETDB, "DoInventoryOp:  Rejecting on invalid version %d\n", static_cast<int>(f.format));
      failed = true;
      break;
    }
    if (!haveMaster) {
      master = f.index;
      haveMaster = true;
    } else if (f.index.word0 != master.word0 || f.index.word1 != master.word1) {
      TRACE(TR_DBNETDB, "DoInventoryOp: txnIndex %u %u does not match %u %u.\n", f.index.word1, f.index.word0,
            master.word1, master.word0);
      failed = true;
      break;
    }
    if (txn == nullptr) {
      txn = SmStaCacheGetTxn(agent, master.word0, master.word1, 1);
      if (txn == nullptr) {
        TRACE(TR_DBNETDB, "DoInventoryOp:  Master index %u %u is not the current index %u %u.\n", master.word1,
              master.word0, master.word1, master.word0);
        failed = true;
        break;
      }
      tmIncreaseProcessCount(txn);
    }
    if (tb::SmStaMustAbortTxn(agent, master.word0, master.word1) != 0) {
      TRACE(TR_DBNETDB, "DoInventoryOp: txn %u %u wasaborted, ending the batch process and reporting a failure.\n",
            master.word1, master.word0);
      failed = true;
      break;
    }
    uint8_t needA = 0, needB = 0;
    if (!Required(f.operation, &needA, &needB)) {
      OUT_DIAG("Unsupported operation type %d.~", static_cast<int>(f.operation));
      failed = true;
      break;
    }
    if ((f.flagsA & needA) != needA || (f.flagsB & needB) != needB) {
      failed = true;
      break;
    }
    uint32_t domainHandle = 0;
    if ((f.flagsA & tb::TB_INVOP_A_DOMAIN) != 0) {
      // The domain name travels with its length; the policy cache takes a
      // terminated name of at most tb::TB_DOMAIN_NAME_MAX characters.
      char domain[tb::TB_DOMAIN_NAME_MAX + 1];
      if (f.domainLength > tb::TB_DOMAIN_NAME_MAX) {
        failed = true;
        break;
      }
      std::memcpy(domain, f.domain, f.domainLength);
      domain[f.domainLength] = '\0';
      if (tb::CallUpper(&TbUpperCalls::pmGetDomainIdForOpenDomain, tb::TB_NO_COMPONENT, domain, &domainHandle) != 0) {
        // Not cached here: a server started again since the agent loaded
        // the domain has forgotten that load. The domain of the entry's
        // node is opened for this batch, when it is the one named.
        uint32_t opened = 0;
        char name[tb::TB_DOMAIN_NAME_MAX + 1] = "";
        if (tb::CallUpper(&TbUpperCalls::pmOpenDomain, tb::TB_NO_COMPONENT, static_cast<int32_t>(f.nodeId),
                          &opened) != 0) {
          TRACE(TR_DBNETDB, "DoInventoryOp: domain %s of node %u cannot be opened.\n", domain, f.nodeId);
          failed = true;
          break;
        }
        if (tb::CallUpper(&TbUpperCalls::pmGetDomainName, tb::TB_NO_COMPONENT, opened, name) != 0 ||
            std::strcmp(name, domain) != 0) {
          TRACE(TR_DBNETDB, "DoInventoryOp: node %u is not in domain %s.\n", f.nodeId, domain);
          tb::CallUpper(&TbUpperCalls::pmCloseDomain, opened);
          failed = true;
          break;
        }
        openedDomains.push_back(opened);
        domainHandle = opened;
      }
    }
    // The inventory applies the change with its client verb, the domain's
    // cache handle (0 when the entry names none) and the batch's date.
    int rc = tb::CallUpper(&TbUpperCalls::imServeInventoryChange, tb::TB_INVENTORY_ABSENT, s, txn, f, client.verb,
                           client.length, domainHandle, when);
    if (rc != 0) inventoryResult = rc;
  }
  for (uint32_t opened : openedDomains) tb::CallUpper(&TbUpperCalls::pmCloseDomain, opened);

  int32_t summary = failed ? kMalformed : inventoryResult > 0 ? InventorySummary(inventoryResult) : 0;
  if (txn != nullptr) {
    // A batch that did not succeed whole leaves the transaction nothing to
    // commit.
    if (summary != 0) tb::SmStaSetTxnAbort(agent, master.word0, master.word1);
    tb::StaTxnRef taken{master.word0, master.word1, txn};
    tb::DecreaseTxnCounts(&taken, 1, s);
  }
  return SendSummary(s, static_cast<int>(count), tb::TB_BATCH_INVENTORY, summary);
}

}  // namespace

namespace tb {

int DoTableBatchOp(SessionDescriptor* s, const unsigned char* verb, int length) {
  int type = length >= TB_BATCH_FIXED ? static_cast<int>(GetTwo(verb + 16)) : -1;
  int result;
  if (type == TB_BATCH_TABLE_OPS) {
    result = DoDatabaseBatch(s, verb, length);
  } else if (type == TB_BATCH_INVENTORY) {
    result = DoInventoryBatch(s, verb, length);
  } else {
    OUT_DIAG("Batch of unknown type %d refused on session %s(%u).\n", type, Agent(s), s->sessNum);
    result = SendSummary(s, 0, type < 0 ? 0 : type, kMalformed) != 0 ? kSendFailed : kMalformed;
  }
  TRACE(TR_DBNETDB, "Result %d from batch op %x.\n", result, static_cast<unsigned>(VERB_TbBatchOp));
  return 0;
}

}  // namespace tb
