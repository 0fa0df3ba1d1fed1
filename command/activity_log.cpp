// The activity log and the activity summary of the server role: the writer
// thread that stores every message of the activity-log receiver's stream in
// "Activity.Log", the retention pass that deletes old rows of both tables in
// small transactions, the summary rows of ended sessions and processes, and
// QUERY ACTLOG. See command/README.md, "Activity log".
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "command/adm_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/admstart.h"
#include "table/tb.h"

using namespace adm;

namespace {

constexpr const char* kLog = "Activity.Log";
constexpr const char* kSummary = "Activity.Summary";
constexpr int kLogColumns = 19;
constexpr int kSummaryColumns = 22;
// Each deletion transaction holds at most this many rows, which bounds the log space and the locks
// that a long retention pass takes at one time.
constexpr int kDeleteBatch = 16;
constexpr int kReceiverActlog = 2;
// The first opening and a later reopening differ only in bit 0x10.
constexpr int kFirstStreamKinds = 0x98;
constexpr int kAgainStreamKinds = 0x88;
// The date is in bytes 0 to 6, the message number in 7 and 8, and the length of the text that
// follows in 10 and 11.
constexpr int kMessageHeader = 12;
// Offsets into this header count from the byte after the kind: number at 0, severity at 2, kind of
// origin at 3, session at 4, date at 10, then ten pairs of two-byte offset and length from 17.
constexpr int kEventHeader = OUT_EVENT_HEADER - 1;  // after the kind byte
// Ten two-byte lengths could add up to 655350, so a larger sum than this is taken as a malformed
// record before anything is allocated for it.
constexpr int kEventDataMax = 8192;
constexpr int kApplServerEvent = 4;   // events of this server: its messages come as kind 3
constexpr int kApplForwarded = 5;     // an event another server forwarded
// The writer itself issues this message and the next one when a row finds no space. ReadRecord
// drops both, as storing them would need the very space that is lacking.
constexpr int kActLogNoLog = 2010;
constexpr int kActLogNoDb = 2011;
// The writer ends once it has read this message and stored it, so it is the last row of a normal
// shutdown.
constexpr int kActLogStopped = 2101;

// The writer and the retention pass, for the start and the halt.
std::mutex g_mutex;
OutputStream* g_stream = nullptr;   // the writer's stream while it reads one
// A number stays set after its thread has ended, until somebody joins it. Whether the writer still
// works is told by g_writerRunning, not by this number.
int g_writer = -1;                  // thread numbers, -1 none
int g_deleter = -1;
bool g_writerRunning = false;
// Lets the writer tell a stream cancelled by the halt from one that failed: the first ends the
// thread, the second is reopened.
std::atomic<bool> g_stop{false};

ColumnVector DateColumn(const unsigned char* bytes) { return tbBytesColumn(bytes, PACKED_DATE_LENGTH); }

// The reverse of DateColumn. A null, wrongly typed or too short value gives DATE_NONE, so no byte
// beyond the column is read.
PackedDate DateOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value < PACKED_DATE_LENGTH) return DATE_NONE;
  return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
}

// With the time cut off, comparisons count whole days: 09:00 and 23:50 of one day become equal.
PackedDate Today0(PackedDate now) {
  now.hour = now.min = now.sec = 0;
  return now;
}

// Line breaks and other control characters of a stored text become blanks.
std::string Flat(const char* text, size_t length) {
  // The comparison is made unsigned because bytes from 0x80 up may be negative as plain char and
  // would then be blanked too. The length does not change, only single characters.
  std::string s(text, length);
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < ' ' || ch == '~') ch = ' ';
  return s;
}

// Begins an own transaction: null after message `failure`.
tmTxnDesc* Begin(int failure) {
  // After a non-null result the caller owes exactly one Commit or tmAbort.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) == TM_OK && t != nullptr) return t;
  outMsgf(failure);
  return nullptr;
}

// Ends an own transaction: true when it committed (else 2183 or 107).
bool Commit(tmTxnDesc* t) {
  // The identifier is formatted before tmEnd because the failure messages need it and the
  // descriptor is not touched afterwards. Callers must not abort the transaction after this
  // function, whatever it returns.
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == TM_OK) return true;
  if (rc == TM_ABORTED) outMsgf(2183, tid);
  else outMsgf(107, __FILE__, __LINE__, tid);
  return false;
}

// ---------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------

// One row of the activity log as the stream gives it.
struct LogRow {
  PackedDate when{};
  int32_t number = 0;
  std::string text;
  int originator = 0;  // 0 server, 1 client
  // Tells Insert to fill columns 5 to 10. It is not the same as originator 1: a forwarded event
  // has originator 0 and still fills them.
  bool client = false;
  int32_t session = 0;
  int severity = 0;
  std::string node, owner, schedule, domain, server;
};

// Space gives up the current record and lets the writer go on with the next one; Fatal ends the
// writer thread.
enum class Put { Done, Space, Fatal };

// The writer's state across records.
struct Writer {
  tmTxnDesc* txn = nullptr;
  TableHandle* log = nullptr;
  bool spaceReported = false;  // 2010 or 2011 issued; 2104 follows the next success
  // Given to the lines of a table record, which carry no number of their own; it stays 0 until the
  // first message record.
  int lastMessage = 0;
};

// Stores one row in the open transaction. Columns that get no value here, such as 11 and 13 to 18,
// stay as initialised, and so do the client columns of a plain server row.
Put Insert(Writer* w, const LogRow& r) {
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(r.when, date);
  ColumnVector row[kLogColumns] = {};
  row[0] = DateColumn(date);
  row[2] = tbInt32Column(r.number);
  row[3] = tbBytesColumn(r.text.data(), r.text.size());
  row[4] = tbInt16Column(r.originator);
  if (r.client) {
    row[5] = tbInt32Column(r.session);
    row[6] = tbInt8Column(r.severity);
    row[7] = tbStringColumn(r.node.c_str());
    row[8] = tbStringColumn(r.owner.c_str());
    row[9] = tbStringColumn(r.schedule.c_str());
    row[10] = tbStringColumn(r.domain.c_str());
  }
  if (!r.server.empty()) row[12] = tbStringColumn(r.server.c_str());
  // Date and sequence together make a row unique, and dates go down to the second only. The third
  // row of one second tries 0 and 1, gets TB_DUPLICATE for both and is stored with 2. The end is
  // 32767, the largest value of the 16-bit column; a duplicate there counts as a fatal error.
  for (int sequence = 0;; ++sequence) {
    row[1] = tbInt16Column(sequence);
    int rc = tbInsert(w->log, row);
    if (rc == TB_DUPLICATE && sequence < 0x7FFF) continue;
    if (rc == TB_OK) {
      if (w->spaceReported) {
        w->spaceReported = false;
        outMsgf(2104);
      }
      return Put::Done;
    }
    // Reported once for each shortage: the flag keeps later failures silent until an insert
    // succeeds and 2104 announces the recovery.
    if (rc == TB_DB_FULL || rc == TB_LOG_FULL) {
      if (!w->spaceReported) outMsgf(rc == TB_DB_FULL ? kActLogNoDb : kActLogNoLog);
      w->spaceReported = true;
      return Put::Space;
    }
    outMsgf(102, __FILE__, __LINE__, rc, kLog);
    outMsgf(2009);
    return Put::Fatal;
  }
}

PackedDate DateOfHeader(const unsigned char* at) {
  PackedDate d{};
  int year = static_cast<int>(GetTwo(at));
  // The packed year is one byte counted from 1900, so 1900 to 2154 become 0 to 254 and 2024
  // becomes 124. A year outside that range becomes 0 instead of wrapping to a wrong one.
  d.year = static_cast<uint8_t>(year >= 1900 && year < 1900 + 255 ? year - 1900 : 0);
  d.mon = at[2];
  d.day = at[3];
  d.hour = at[4];
  d.min = at[5];
  d.sec = at[6];
  return d;
}

// Reads `length` bytes of text: false when the stream failed.
bool ReadText(OutputStream* stream, int length, std::string* text) {
  // A length of zero or less gives an empty text and success without touching the stream.
  text->assign(static_cast<size_t>(length > 0 ? length : 0), '\0');
  return length <= 0 || outGetNext(stream, text->data(), length) == 0;
}

// Reads one record after its kind byte into rows: false when the stream
// failed or the record is malformed.
bool ReadRecord(OutputStream* stream, unsigned char kind, Writer* w, std::vector<LogRow>* rows, bool* stop) {
  // Text and table records carry no time, so they get the time of reading; messages and events
  // fall back to it when their own date is missing.
  PackedDate now;
  LocalDate(&now);
  switch (kind) {
    case OUT_REC_TEXT: {
      unsigned char length[2];
      std::string text;
      if (outGetNext(stream, length, 2) != 0 || !ReadText(stream, GetTwo(length), &text)) return false;
      LogRow r;
      r.when = now;
      r.text = Flat(text.data(), text.size());
      rows->push_back(r);
      return true;
    }
    case OUT_REC_TABLE: {
      // The formatter goes on reading from the stream right behind the kind byte and turns the
      // table into printable lines. Each line becomes a row.
      FormatState state;
      outInitFormatState(&state, stream);
      if (BeginTabularOutput(&state, 70, 0) != 0) return false;
      std::vector<char> line(OUT_FMT_LINE_SIZE);
      // Runs one formatting step until it returns non-zero. All lines share one date, so it is the
      // sequence number given by Insert that keeps them in printed order.
      auto add = [&](int (*next)(FormatState*, char*)) {
        while (next(&state, line.data()) == 0) {
          LogRow r;
          r.when = now;
          r.number = w->lastMessage;
          // strnlen stops at the end of the buffer even if a line came without a terminator.
          r.text = Flat(line.data(), strnlen(line.data(), line.size()));
          while (!r.text.empty() && r.text.back() == ' ') r.text.pop_back();
          rows->push_back(r);
        }
      };
      add(FormatTableTitle);
      add(FormatTableHeadings);
      add(FormatTableLine);
      EndTabularOutput(&state);
      return true;
    }
    case OUT_REC_MESSAGE: {
      unsigned char head[kMessageHeader];
      std::string text;
      if (outGetNext(stream, head, kMessageHeader) != 0 || !ReadText(stream, GetTwo(head + 10), &text)) return false;
      int number = static_cast<int>(GetTwo(head + 7));
      w->lastMessage = number;
      // Only marks the end; the message still goes into rows below, so the caller stores it before
      // leaving.
      if (number == kActLogStopped) *stop = true;
      // The text has been read by now, so returning without a row leaves the stream at the next
      // record.
      if (number == kActLogNoLog || number == kActLogNoDb) return true;
      LogRow r;
      r.when = DateOfHeader(head);
      if (r.when.year == DATE_NONE_YEAR) r.when = now;
      r.number = number;
      r.text = Flat(text.data(), text.size());
      rows->push_back(r);
      return true;
    }
    case OUT_REC_EVENT: {
      unsigned char head[kEventHeader];
      if (outGetNext(stream, head, kEventHeader) != 0) return false;
      int total = 0;
      // The second value of each pair is its length; the ten lengths together are the size of the
      // data that follows the header.
      for (int pair = 0; pair < 10; ++pair) total += static_cast<int>(GetTwo(head + 17 + pair * 4 + 2));
      if (total > kEventDataMax) return false;
      std::string data;
      if (!ReadText(stream, total, &data)) return false;
      int appl = head[3];
      int number = static_cast<int>(GetTwo(head));
      // Events of this server also arrive as message records, so storing them here would log them
      // twice. The check comes after ReadText because the data must be consumed in any case.
      if (appl == kApplServerEvent || number == kActLogNoLog || number == kActLogNoDb) return true;
      // Pairs count from 1: pair 1 lies at header bytes 17 to 20, pair 9 at 49 to 52. A piece is
      // cut to the data really read: with 40 bytes in total, offset 30 and length 20 give 10
      // bytes, and an offset beyond 40 gives an empty string.
      auto piece = [&](int pair) {
        int offset = static_cast<int>(GetTwo(head + 17 + (pair - 1) * 4));
        int length = static_cast<int>(GetTwo(head + 17 + (pair - 1) * 4 + 2));
        if (offset > total) return std::string();
        if (offset + length > total) length = total - offset;
        return std::string(data.data() + offset, static_cast<size_t>(length));
      };
      LogRow r;
      r.when = DateOfHeader(head + 10);
      if (r.when.year == DATE_NONE_YEAR) r.when = now;
      r.number = number;
      r.originator = appl == kApplForwarded ? 0 : 1;
      r.client = true;
      r.session = static_cast<int32_t>(GetFour(head + 4));
      r.severity = head[2];
      r.server = piece(1);
      r.node = piece(2);
      r.owner = piece(3);
      r.schedule = piece(7);
      r.domain = piece(8);
      std::string text = piece(9);
      r.text = Flat(text.data(), text.size());
      rows->push_back(r);
      return true;
    }
    default:
      return false;
  }
}

int AdmLogDeletionThread(void*);

// After a committed record: starts the retention pass when it is due.
void MaybeStartDeletion() {
  admVars* vars = admGetVars();
  if (vars == nullptr) return;
  PackedDate now;
  LocalDate(&now);
  pkAcquireMutex(&vars->mutex);
  // With a retention of 30 and a last date of 1 March, the sum is 31 March and a pass is due from
  // 1 April. A successful pass stores its cutoff, today minus the retention, as the last date, so
  // the next one becomes due the following day.
  bool due = !vars->logDeletionRunning && vars->actLogRetention >= 1 &&
             vars->lastLogDeletion.year != DATE_NONE_YEAR &&
             CmpDate(Today0(now), IncrDate(Today0(vars->lastLogDeletion), vars->actLogRetention)) > 0;
  // Claimed under the same mutex as the test, so two passes cannot run at once. The pass clears it
  // at its end, or the code below does when no thread could be started.
  if (due) vars->logDeletionRunning = 1;
  pkReleaseMutex(&vars->mutex);
  if (!due) return;
  // Keeps 2014 from being repeated after every committed record while threads cannot be started;
  // the next successful start arms it again.
  static bool failedReported = false;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The previous pass has cleared logDeletionRunning, so it is at its end and the join is short.
  // It must happen before the number is overwritten.
  if (g_deleter >= 0) {
    pkJoinThread(g_deleter);
    g_deleter = -1;
  }
  int number = -1;
  if (pkBeginThread(AdmLogDeletionThread, nullptr, &number) == 0) {
    g_deleter = number;
    failedReported = false;
    return;
  }
  if (!failedReported) outMsgf(2014);
  failedReported = true;
  // Gives the claim back so that a later record can try again.
  pkAcquireMutex(&vars->mutex);
  vars->logDeletionRunning = 0;
  pkReleaseMutex(&vars->mutex);
}

// The date of the oldest row (today when there is none) as the last pass.
void SetLastLogDeletionDate() {
  admVars* vars = admGetVars();
  if (vars == nullptr) return;
  PackedDate first;
  // For an empty table the count starts today, so nothing is due until the retention has gone by.
  LocalDate(&first);
  tmTxnDesc* t = Begin(2015);
  if (t == nullptr) return;
  TableHandle* log = nullptr;
  int rc = tbOpen(t, kLog, &log);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kLog);
    tmAbort(t);
    return;
  }
  // No bounds are set on either side, so the first fetched row is the one with the lowest key,
  // which is the oldest date.
  if (tbSearchBounds(log, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kLog);
    tmAbort(t);
    return;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kLogColumns] = {};
  if (tbFetchNext(log, row, buffer, sizeof buffer) == TB_OK) first = DateOf(row[0]);
  Commit(t);
  pkAcquireMutex(&vars->mutex);
  vars->lastLogDeletion = first;
  pkReleaseMutex(&vars->mutex);
}

// Opens the writer's stream and publishes it: false after message 2006.
bool OpenStream(int kinds, OutputStream** stream) {
  *stream = nullptr;
  if (outOpenStream(nullptr, kinds, stream, kReceiverActlog) != 0 || *stream == nullptr) {
    outMsgf(2006);
    return false;
  }
  // Published under the mutex so that the halt can cancel a read that is blocked on this stream.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stream = *stream;
  return true;
}

// Unpublishes before closing: in the other order the halt could cancel a stream that is already
// closed.
void CloseStream(OutputStream* stream) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stream = nullptr;
  }
  outCloseStream(stream);
}

// The writer; its first stream was opened by the start, so that no message
// issued after the start is missed.
int AdmActivityLogThread(void* first) {
  // The thread owns this stream from here on and closes it, also when it later replaces it by a
  // new one.
  OutputStream* stream = static_cast<OutputStream*>(first);
  // Must come before the first record, because MaybeStartDeletion measures from this date.
  // Messages issued meanwhile wait in the open stream.
  SetLastLogDeletionDate();
  Writer w;
  {
    for (;;) {
      unsigned char kind = 0;
      bool stop = false;
      std::vector<LogRow> rows;
      bool read = outGetNext(stream, &kind, 1) == 0;
      // The kind byte is read already; the six remaining bytes are skipped to reach the next
      // record, and nothing is stored.
      if (read && kind == OUT_REC_END) {
        unsigned char rest[6];
        outGetNext(stream, rest, 6);
        continue;
      }
      if (read) read = ReadRecord(stream, kind, &w, &rows, &stop);
      // A cancelled stream, a failed read and a malformed record all arrive here. After a
      // malformed record the position in the stream is unknown, so the stream is replaced and not
      // read further.
      if (!read) {
        CloseStream(stream);
        if (g_stop.load() || !OpenStream(kAgainStreamKinds, &stream)) {
          // Tells the cleanup after the loop that there is no stream left to close.
          stream = nullptr;
          break;
        }
        outMsgf(2013);
        continue;
      }
      if (rows.empty() && !stop) continue;
      // Each record gets a transaction of its own, opened only once there are rows, so a quiet or
      // skipped record costs none.
      if (w.txn == nullptr) {
        w.txn = Begin(2008);
        if (w.txn == nullptr) break;
        int rc = tbOpen(w.txn, kLog, &w.log);
        if (rc != TB_OK) {
          outMsgf(101, __FILE__, __LINE__, rc, kLog);
          outMsgf(2009);
          tmAbort(w.txn);
          w.txn = nullptr;
          break;
        }
      }
      Put put = Put::Done;
      // All rows of a record share the transaction, so the lines of a table are stored together or
      // not at all.
      for (const LogRow& r : rows) {
        put = Insert(&w, r);
        if (put != Put::Done) break;
      }
      if (put != Put::Done) {
        tmAbort(w.txn);
        w.txn = nullptr;
        if (put == Put::Fatal) break;
        continue;
      }
      tmTxnDesc* t = w.txn;
      // Cleared before Commit ends the transaction, so that the cleanup cannot abort it again. The
      // table handle came with it, and the next record opens a new one.
      w.txn = nullptr;
      if (!Commit(t) && !stop) OUT_DIAG("Error committing Activity log transaction - entries not saved.~");
      if (stop) break;
      MaybeStartDeletion();
    }
  }
  if (w.txn != nullptr) tmAbort(w.txn);
  if (stream != nullptr) CloseStream(stream);
  // The last step of the thread: once the flag is false and the mutex free, AdmActivityLogInit may
  // join this thread and start another.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_writerRunning = false;
  return 0;
}

// ---------------------------------------------------------------------------
// The retention pass
// ---------------------------------------------------------------------------

// Deletes the rows of `table` before `cutoff`, 16 in each transaction: true
// and the count, or false after the failure's messages.
bool DeleteBefore(const char* table, int columns, PackedDate cutoff, int* deleted) {
  unsigned char bound[PACKED_DATE_LENGTH];
  DateToBytes(cutoff, bound);
  // One transaction for each turn. With 40 old rows the turns delete 16, 16 and 8, and a fourth
  // finds nothing and ends the loop.
  for (;;) {
    tmTxnDesc* t = Begin(2015);
    if (t == nullptr) return false;
    TableHandle* handle = nullptr;
    int rc = tbOpen(t, table, &handle);
    if (rc != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, table);
      outMsgf(2016);
      tmAbort(t);
      return false;
    }
    ColumnVector high[2] = {DateColumn(bound), {}};
    // There is no lower bound, and the upper one covers the date column alone and excludes it, so
    // rows dated exactly at the cutoff stay.
    if (tbSearchBounds(handle, nullptr, 0, 0, high, 1, 1) != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, table);
      outMsgf(2016);
      tmAbort(t);
      return false;
    }
    // Holds copies, because the next fetch reuses the buffer that the row's columns point into.
    struct Key {
      unsigned char date[PACKED_DATE_LENGTH];
      int32_t sequence;
    };
    // The keys are collected first and deleted afterwards, so the scan is finished before the
    // table changes and the buffer is free for tbDelete.
    std::vector<Key> keys;
    char buffer[TB_ROW_BUFFER_SIZE];
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    while (keys.size() < static_cast<size_t>(kDeleteBatch)) {
      for (ColumnVector& c : row) c = ColumnVector{};
      if (tbFetchNext(handle, row.data(), buffer, sizeof buffer) != TB_OK) break;
      Key k{};
      DateToBytes(DateOf(row[0]), k.date);
      k.sequence = tbIntColumn(row[1], 0);
      keys.push_back(k);
    }
    if (keys.empty()) {
      Commit(t);
      return true;
    }
    for (const Key& k : keys) {
      // Only the two key columns are given to tbDelete; values left from the last fetch must not
      // remain in the others.
      for (ColumnVector& c : row) c = ColumnVector{};
      row[0] = DateColumn(k.date);
      row[1] = tbInt16Column(k.sequence);
      rc = tbDelete(handle, row.data(), buffer, sizeof buffer);
      if (rc == TB_OK) continue;
      if (rc == TB_DB_FULL) outMsgf(kActLogNoDb);
      else if (rc == TB_LOG_FULL) outMsgf(kActLogNoLog);
      else outMsgf(104, __FILE__, __LINE__, rc, table);
      // Undoes the current batch only. Batches committed earlier stay deleted and stay in the
      // count.
      tmAbort(t);
      return false;
    }
    if (!Commit(t)) return false;
    *deleted += static_cast<int>(keys.size());
  }
}

int AdmLogDeletionThread(void*) {
  admVars* vars = admGetVars();
  if (vars == nullptr) return 0;
  PackedDate now;
  LocalDate(&now);
  pkAcquireMutex(&vars->mutex);
  // Both cutoffs are taken under the mutex and the deletion runs without it. With a retention of
  // 30 on 10 April the cutoff is midnight of 11 March, so rows from 11 March on are kept.
  PackedDate logCutoff = DecrDate(Today0(now), vars->actLogRetention);
  PackedDate summaryCutoff = DecrDate(Today0(now), vars->summaryRetention);
  pkReleaseMutex(&vars->mutex);
  char day[DATETIME_TEXT_SIZE], time[DATETIME_TEXT_SIZE];
  FmtDate(logCutoff, day);
  FmtTime(logCutoff, time);
  outMsgf(2102, day, time);
  int deleted = 0;
  int valid = 0;
  bool ok = true;
  if (admCheckServerDate(&valid) != 0 || !valid) outMsgf(110);
  else ok = DeleteBefore(kLog, kLogColumns, logCutoff, &deleted);
  if (ok) ok = DeleteBefore(kSummary, kSummaryColumns, summaryCutoff, &deleted);
  pkAcquireMutex(&vars->mutex);
  // After a failure the old date stays, so the pass is due again after the next committed record.
  // The running flag is cleared in both cases, or no pass could ever follow.
  if (ok) vars->lastLogDeletion = logCutoff;
  vars->logDeletionRunning = 0;
  pkReleaseMutex(&vars->mutex);
  if (ok) outMsgf(2103, deleted);
  return 0;
}

}  // namespace

// ===========================================================================
// Start and halt
// ===========================================================================

int AdmActivityLogInit() {
  // The storage agent's activity log is its database server's.
  if (!pkIsServerRole()) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_writerRunning) return 0;
  // A writer that ended by itself leaves its number behind. Joining it with g_mutex held cannot
  // block: the flag was cleared under this mutex as the thread's last step.
  if (g_writer >= 0) {
    pkJoinThread(g_writer);
    g_writer = -1;
  }
  g_stop.store(false);
  OutputStream* stream = nullptr;
  // Opened directly and not through OpenStream, which would lock g_mutex a second time; std::mutex
  // does not allow that in one thread.
  if (outOpenStream(nullptr, kFirstStreamKinds, &stream, kReceiverActlog) != 0 || stream == nullptr) {
    outMsgf(2006);
    return -1;
  }
  g_stream = stream;
  int number = -1;
  // On success the stream belongs to the new thread; on failure it is still owned here and closed.
  if (pkBeginThread(AdmActivityLogThread, stream, &number) != 0) {
    g_stream = nullptr;
    outCloseStream(stream);
    outMsgf(2007);
    return -1;
  }
  g_writer = number;
  // Set before the mutex is released. A writer that ends at once waits for the mutex to clear the
  // flag, so its false cannot be overwritten by this true.
  g_writerRunning = true;
  outMsgf(2100);
  return 0;
}

void AdmActivityLogHalt() {
  int writer = -1, deleter = -1;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Set before the cancel, so that a writer woken by it already sees the stop and does not
    // reopen the stream.
    g_stop.store(true);
    if (g_stream != nullptr) outCancelStream(g_stream);
    writer = g_writer;
    deleter = g_deleter;
    // Taking the numbers away makes a second halt do nothing and prevents a double join.
    g_writer = g_deleter = -1;
  }
  // Joined after the mutex is released, because the writer needs it in CloseStream and for its
  // last step; holding it here would be a deadlock.
  if (writer >= 0) pkJoinThread(writer);
  if (deleter >= 0) pkJoinThread(deleter);
}

int AdmActivityLogRunning() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_writerRunning ? 1 : 0;
}

// ===========================================================================
// The activity summary
// ===========================================================================

void admLogSummary(ActivitySummary summary) {
  admVars* vars = admGetVars();
  int16_t retention = 0;
  // Without the variables the retention stays 0, which means that no summary row is written.
  if (vars != nullptr) {
    pkAcquireMutex(&vars->mutex);
    retention = vars->summaryRetention;
    pkReleaseMutex(&vars->mutex);
  }
  if (retention < 1) {
    TRACE(TR_ACCNT, "Summary records deactivated, summaryRetn:%d\n", static_cast<int>(retention));
    return;
  }
  tmTxnDesc* t = Begin(2015);
  if (t == nullptr) return;
  TableHandle* handle = nullptr;
  int rc = tbOpen(t, kSummary, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSummary);
    tmAbort(t);
    return;
  }
  unsigned char start[PACKED_DATE_LENGTH], end[PACKED_DATE_LENGTH];
  DateToBytes(summary.startTime, start);
  DateToBytes(summary.endTime, end);
  // A null string leaves its column unset, so a reader can tell a missing value from an empty one.
  // The activity is the exception and becomes an empty string.
  auto text = [](const char* s) { return s != nullptr ? tbStringColumn(s) : ColumnVector{}; };
  auto wide = [](HiLo64 v) { return tbInt64Column(v.hi, v.lo); };
  ColumnVector row[kSummaryColumns] = {};
  row[0] = DateColumn(start);
  row[2] = DateColumn(end);
  row[3] = tbInt32Column(summary.number);
  row[4] = tbStringColumn(summary.activity != nullptr ? summary.activity : "");
  row[5] = text(summary.entity);
  row[6] = wide(summary.examined);
  row[7] = wide(summary.affected);
  row[8] = wide(summary.failed);
  row[9] = wide(summary.bytes);
  row[10] = tbInt32Column(summary.idleWait);
  row[11] = tbInt32Column(summary.mediaWait);
  row[12] = tbInt32Column(summary.processes);
  row[13] = tbInt32Column(summary.successful);
  row[14] = text(summary.commMethod);
  row[15] = text(summary.address);
  row[16] = text(summary.scheduleName);
  row[17] = text(summary.volumeName);
  row[18] = text(summary.libraryName);
  row[19] = text(summary.driveName);
  row[20] = text(summary.lastUse);
  row[21] = tbInt32Column(summary.commWait);
  // As in Insert, the sequence separates activities that began in the same second. If all 32768
  // values are taken, rc is still TB_DUPLICATE after the loop and the transaction is aborted.
  for (int sequence = 0; sequence <= 0x7FFF; ++sequence) {
    row[1] = tbInt16Column(sequence);
    rc = tbInsert(handle, row);
    if (rc != TB_DUPLICATE) break;
  }
  if (rc == TB_OK) {
    TRACE(TR_ACCNT, "Insert of %s Summary record successful\n", summary.activity != nullptr ? summary.activity : "");
    Commit(t);
  } else {
    TRACE(TR_ACCNT, "Insert of Summary record failed, rc: %d\n", rc);
    tmAbort(t);
  }
}

// Returns 0 when a row was found, 28 when there is none and 14 after a failure. The result is
// zeroed first, so it holds no old values in the last two cases.
int admGetProcSumInfo(int32_t process, PackedDate startTime, AdmProcSumInfo* info) {
  if (info == nullptr) return 14;
  std::memset(info, 0, sizeof *info);
  tmTxnDesc* t = Begin(2015);
  if (t == nullptr) return 14;
  TableHandle* handle = nullptr;
  int rc = tbOpenScan(t, kSummary, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSummary);
    tmAbort(t);
    return 14;
  }
  unsigned char start[PACKED_DATE_LENGTH];
  DateToBytes(startTime, start);
  // The same bound serves as both ends and names the date alone, so the scan covers every sequence
  // number of that start time. The process number is then compared row by row.
  ColumnVector bound[2] = {DateColumn(start), {}};
  if (tbSearchBounds(handle, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kSummary);
    tbCloseScan(t, handle);
    tmAbort(t);
    return 14;
  }
  bool found = false;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kSummaryColumns];
  for (;;) {
    for (ColumnVector& c : row) c = ColumnVector{};
    if (tbFetchNext(handle, row, buffer, sizeof buffer) != TB_OK) break;
    if (tbIntColumn(row[3], -1) != process) continue;
    found = true;
    info->startTime = DateOf(row[0]);
    info->endTime = DateOf(row[2]);
    info->elapsedSeconds = static_cast<int32_t>(SecondsBetween(info->endTime, info->startTime));
    // An unset column reads as zero bytes, so this flag is what tells "none recorded" from a real
    // 0.
    info->hasBytes = row[9].type != TB_COL_NULL ? 1 : 0;
    info->bytes.hi = row[9].type == TB_COL_INT64 ? row[9].high : 0;
    info->bytes.lo = row[9].value;
    info->hasSuccessful = row[13].type != TB_COL_NULL ? 1 : 0;
    info->successful = tbIntColumn(row[13], 0);
  }
  tbCloseScan(t, handle);
  Commit(t);
  return found ? 0 : 28;
}

// ===========================================================================
// QUERY ACTLOG
// ===========================================================================

namespace {

// The defaults mean "no restriction": -1 for the numbers and an empty string for the patterns.
struct ActlogQuery {
  PackedDate start{}, end{};
  bool beginTime = false;
  int32_t msgno = -1;
  std::string search;
  int originator = -1;  // -1 all, 0 server, 1 client
  std::string node, server, owner, schedule, domain;
  int32_t session = -1;
};

bool Matches(const std::string& pattern, const std::string& value) {
  if (pattern.empty()) return true;
  // A copy is needed because EncodePattern changes the pattern in place, and the query uses the
  // same one for every row.
  std::string p = pattern;
  EncodePattern(p.data(), static_cast<int>(p.size()));
  return Match(value.data(), static_cast<int>(value.size()), p.data(), static_cast<int>(p.size())) != 0;
}

std::string TextOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  // For a string column, value is the length, so the text needs no terminator.
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

std::string Upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// The keywords of QUERY ACTLOG: RC_OK or the refusal.
int ParseQuery(admCmdDesc* c, ActlogQuery* q) {
  PackedDate now;
  LocalDate(&now);
  // Everything starts at the present moment; the keywords replace the day or the time separately,
  // and both are put together after the loop.
  PackedDate startDay = now, endDay = now, startTime = now, endTime = now;
  bool endSeconds = false;
  // A time relative to now (NOW-1, -1) names its own date as well: one hour
  // back from 00:20 is 23:20 of the day before.
  bool startDated = false, endDated = false;
  auto sameDay = [](PackedDate a, PackedDate b) { return a.year == b.year && a.mon == b.mon && a.day == b.day; };
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    char* key = StrUpper(c->tokens[i]);
    char* value = c->values[i];
    if (value == nullptr) return InvalidArgument(c, key);
    // Changes the command's own value in place, so names and search text are compared in upper
    // case later on.
    StrUpper(value);
    std::string v = value;
    // Tests the originator read so far, so ORIGINATOR has to stand before the keywords that depend
    // on it; with the default -1 they are refused.
    auto needs = [&](int originator) { return q->originator == originator; };
    // The number is the shortest accepted abbreviation. BEGINDATE and BEGINTIME differ only from
    // the sixth letter, ENDDATE and ENDTIME from the fourth.
    if (Abbrev(key, "BEGINDATE", 6)) {
      if (ParseDate(value, &startDay) != 0) {
        outTextf(c->outputStream, 2165, c->commandName, value);
        return RC_SYNTAX;
      }
    } else if (Abbrev(key, "BEGINTIME", 6)) {
      PackedDate t = startDay;
      if (ParseTime(value, &t) != 0) {
        outTextf(c->outputStream, 2166, c->commandName, value);
        return RC_SYNTAX;
      }
      startTime = t;
      startDated = !sameDay(t, startDay);
      q->beginTime = true;
    } else if (Abbrev(key, "ENDDATE", 4)) {
      if (ParseDate(value, &endDay) != 0) {
        outTextf(c->outputStream, 2167, c->commandName, value);
        return RC_SYNTAX;
      }
    } else if (Abbrev(key, "ENDTIME", 4)) {
      PackedDate t = endDay;
      if (ParseTime(value, &t) != 0) {
        outTextf(c->outputStream, 2168, c->commandName, value);
        return RC_SYNTAX;
      }
      endTime = t;
      endDated = !sameDay(t, endDay);
      // A value of up to seven characters, such as 14:30, has no seconds; the end then becomes
      // 14:30:59 so that the whole minute is included. 14:30:15 has eight and is taken exactly.
      endSeconds = v.size() <= 7;
    } else if (Abbrev(key, "MSGNO", 3)) {
      if (!ParseDecimal(value, &q->msgno)) {
        outTextf(c->outputStream, 2169, c->commandName, value);
        return RC_SYNTAX;
      }
    } else if (Abbrev(key, "SEARCH", 1)) {
      if (v.empty()) {
        outTextf(c->outputStream, 2170, c->commandName, " ");
        return RC_SYNTAX;
      }
      q->search = v;
    } else if (Abbrev(key, "ORIGINATOR", 2)) {
      if (Abbrev(value, "SERVER", 2)) q->originator = 0;
      else if (Abbrev(value, "CLIENT", 2)) q->originator = 1;
      else if (v == "ALL") q->originator = -1;
      else return InvalidArgument(c, value);
    } else if (Abbrev(key, "NODENAME", 3)) {
      if (!needs(1) || v.size() > 64) return InvalidArgument(c, key);
      q->node = v;
    } else if (Abbrev(key, "SERVERNAME", 3)) {
      if (!needs(0) || v.size() > 64) return InvalidArgument(c, key);
      q->server = v;
    } else if (Abbrev(key, "OWNERNAME", 3)) {
      if (!needs(1) || v.size() > 64) return InvalidArgument(c, key);
      q->owner = v;
    } else if (Abbrev(key, "SCHEDNAME", 3)) {
      if (!needs(1) || v.size() > 30) return InvalidArgument(c, key);
      q->schedule = v;
    } else if (Abbrev(key, "DOMAINNAME", 2)) {
      if (!needs(1) || v.size() > 30) return InvalidArgument(c, key);
      q->domain = v;
    } else if (Abbrev(key, "SESSNUM", 3)) {
      if (!ParseDecimal(value, &q->session)) return InvalidArgument(c, key);
    } else {
      return InvalidArgument(c, key);
    }
  }
  q->start = startDated ? startTime : startDay;
  q->start.hour = startTime.hour;
  q->start.min = startTime.min;
  q->start.sec = startTime.sec;
  // Without BEGINTIME the range starts one hour before the present time on the chosen day. At
  // 14:20 with only a begin date given, it starts at 13:20 of that date.
  if (!q->beginTime) q->start = DecrHours(q->start, 1);
  q->end = endDated ? endTime : endDay;
  q->end.hour = endTime.hour;
  q->end.min = endTime.min;
  q->end.sec = endSeconds ? 59 : endTime.sec;
  if (CmpDate(q->start, q->end) > 0) {
    char sd[DATETIME_TEXT_SIZE], st[DATETIME_TEXT_SIZE], ed[DATETIME_TEXT_SIZE], et[DATETIME_TEXT_SIZE];
    outTextf(c->outputStream, 2171, c->commandName, FmtDate(q->start, sd), FmtTime(q->start, st),
             FmtDate(q->end, ed), FmtTime(q->end, et));
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The text of a label message, cut at the line break.
std::string Label(int number) {
  char text[OUT_MAX_MESSAGE + 1] = {};
  // A message that cannot be formatted gives an empty label, and the query goes on.
  if (outFmtMsgf(text, number) <= 0) return std::string();
  std::string s = text;
  size_t cut = s.find_first_of("~\n");
  return cut == std::string::npos ? s : s.substr(0, cut);
}

}  // namespace

int AdmQueryActivityLog(admCmdDesc* c) {
  if (c->positionalCount < 2) return MissingArgument(c);
  if (c->positionalCount > 2) return ExtraArgument(c, c->tokens[2]);
  ActlogQuery q;
  int rc = ParseQuery(c, &q);
  if (rc != RC_OK) return rc;
  TableHandle* handle = nullptr;
  // Works in the command's transaction, so nothing here commits or aborts it, on failure either.
  rc = tbOpen(c->transaction, kLog, &handle);
  if (rc != TB_OK) {
    outTextf(c->outputStream, 101, __FILE__, __LINE__, rc, kLog);
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_ERROR;
  }
  unsigned char low[PACKED_DATE_LENGTH], high[PACKED_DATE_LENGTH];
  DateToBytes(q.start, low);
  DateToBytes(q.end, high);
  ColumnVector lowKey[2] = {DateColumn(low), {}};
  ColumnVector highKey[2] = {DateColumn(high), {}};
  // Both ends are included and name the date column alone, so all rows of the first and the last
  // second are found, whatever their sequence.
  if (tbSearchBounds(handle, lowKey, 1, 0, highKey, 1, 0) != TB_OK) {
    outTextf(c->outputStream, 105, __FILE__, __LINE__, kLog);
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_ERROR;
  }
  std::string sessionLabel = Label(14985), nodeLabel = Label(14986), originLabel = Label(25144);
  std::string pattern = "*" + q.search + "*";
  bool printed = false;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kLogColumns];
  for (;;) {
    for (ColumnVector& col : row) col = ColumnVector{};
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc != TB_OK) break;
    int originator = tbIntColumn(row[4], 0);
    bool hasSession = row[5].type != TB_COL_NULL;
    int32_t session = tbIntColumn(row[5], 0);
    std::string text = TextOf(row[3]), node = TextOf(row[7]), server = TextOf(row[12]);
    if (q.originator >= 0 && originator != q.originator) continue;
    if (q.msgno >= 0 && tbIntColumn(row[2], -1) != q.msgno) continue;
    // The search text is in upper case, so the message is raised for the comparison, while node
    // and server are compared as stored. The session number is searched as digits: 12 also finds
    // session 312.
    if (!q.search.empty()) {
      char number[16];
      std::snprintf(number, sizeof number, "%d", static_cast<int>(session));
      if (!Matches(pattern, Upper(text)) && !Matches(pattern, node) && !Matches(pattern, server) &&
          !(hasSession && Matches(pattern, number)))
        continue;
    }
    if (!Matches(q.node, node) || !Matches(q.server, server) || !Matches(q.owner, TextOf(row[8])) ||
        !Matches(q.schedule, TextOf(row[9])) || !Matches(q.domain, TextOf(row[10])))
      continue;
    // A row without a session reads as 0, so hasSession is needed to keep it out of a query for
    // session 0.
    if (q.session >= 0 && (!hasSession || session != q.session)) continue;
    if (originator != 0 && originator != 1) {
      outTextf(c->outputStream, 2032, c->commandName);
      return RC_ERROR;
    }
    std::string shown = text;
    if (originator == 1 || !server.empty()) {
      // A text that starts with a message identifier is split so that the session and origin go
      // between the two parts: "BQY1234I Text" gives "BQY1234I" and, past the blank at position 8,
      // "Text". Without an identifier eight blanks keep the lines aligned. The BQX prefix counts
      // only for originator 0.
      bool id = text.size() >= 8 && text.compare(0, 3, "BQY") == 0;
      if (originator == 0) id = id || (text.size() >= 8 && text.compare(0, 3, "BQX") == 0);
      std::string identifier = id ? text.substr(0, 8) : std::string(8, ' ');
      std::string part = id ? (text.size() > 9 ? text.substr(9) : std::string()) : text;
      char line[OUT_MAX_MESSAGE + 1];
      if (originator == 1)
        std::snprintf(line, sizeof line, "%.8s (%s: %d, %s: %s) %s", identifier.c_str(), sessionLabel.c_str(),
                      static_cast<int>(session), nodeLabel.c_str(), node.c_str(), part.c_str());
      else
        std::snprintf(line, sizeof line, "%.8s (%s: %d, %s: %s) %s", identifier.c_str(), sessionLabel.c_str(),
                      static_cast<int>(session), originLabel.c_str(), server.c_str(), part.c_str());
      shown = line;
    }
    // The table is begun with the first matching row, so an empty result gives message 2034 alone,
    // without headings.
    if (!printed) {
      outBeginTable(c->outputStream, 2);
      outTabColumn(c->outputStream, 20, 0, 23052);
      outTabColumn(c->outputStream, 58, 0, 23053);
      printed = true;
    }
    PackedDate d = DateOf(row[0]);
    // The packed year counts from 1900, so 124 is shown as 2024.
    outTabDateTime(c->outputStream, 0, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
    outTabString(c->outputStream, 1, shown.c_str(), static_cast<int>(shown.size()));
  }
  if (!printed) {
    outTextf(c->outputStream, 2034, c->commandName);
    return RC_NOTFOUND;
  }
  outEndTable(c->outputStream);
  return RC_OK;
}
