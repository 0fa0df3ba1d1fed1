// The recovery log reader on a LOG volume file: single records by Lsn,
// records cut by a restart, scans of ranges, and the read pool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/pk_int.h"
#include "tests/database/log_test_support.h"

namespace {

using logtest::kFirstLsn;

class LogReader : public logtest::LogFixture {
 protected:
  struct Rec {
    int rc;
    uint64_t lsn;
    int length;
    int owner;
    unsigned char first;
  };
  Rec Next(int bufferSize = 8000) {
    std::vector<unsigned char> body(bufferSize > 0 ? bufferSize : 1);
    Rec r{};
    Lsn lsn{};
    r.length = -1;
    r.rc = logReadNext(body.data(), bufferSize, &r.owner, &r.length, &lsn);
    r.lsn = LsnValue(lsn);
    r.first = r.rc == 0 && r.length > 0 ? body[0] : 0;
    return r;
  }
  // The records of a scan of [start, end).
  std::vector<Rec> Scan(Lsn start, Lsn end) {
    std::vector<Rec> out;
    logOpenScan(start, end);
    for (int i = 0; i < 1000; ++i) {
      Rec r = Next();
      out.push_back(r);
      if (r.rc != 0) break;
    }
    logCloseScan();
    return out;
  }
};

TEST_F(LogReader, ReadOneRecordByLsnAndTheRefusals) {
  Mount();
  Lsn a = Append(20, 0x01);
  Lsn b = Append(5000, 0x02);  // over two pages
  Lsn head = logHeadLsn();
  struct Case {
    const char* name;
    Lsn lsn;
    int bufferSize;
    int rc;
    int length;
    const char* diagnostic;
  } cases[] = {
      {"first record at the truncation Lsn", a, 100, 0, 20, nullptr},
      {"record over two pages", b, 6144, 0, 5000, nullptr},
      {"buffer smaller than the record", b, 4999, -1, 5000, "the buffer holds 4999"},
      {"at the head", head, 100, -1, -1, "at or above head LSN"},
      {"below the truncation Lsn", MakeLsn(kFirstLsn - 16), 100, -1, -1, "below trunc LSN"},
      {"not the start of a record", MakeLsn(V(a) + 4), 100, -1, -1, "invalid magic number"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> body(8000, 0xEE);
    int owner = 0, length = -1;
    int rc = 0;
    std::string text = dbtest::ConsoleDuring([&] { rc = logRead(c.lsn, body.data(), c.bufferSize, &owner, &length); });
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
    if (c.diagnostic != nullptr) {
      EXPECT_NE(text.find(c.diagnostic), std::string::npos) << c.name << ": " << text;
    }
    if (c.rc == 0) {
      EXPECT_EQ(body[0], c.length == 20 ? 0x01 : 0x02) << c.name;
      EXPECT_EQ(body[c.length - 1], body[0]) << c.name;
      EXPECT_EQ(body[c.length], 0xEE) << c.name << ": nothing beyond the record";
    } else {
      EXPECT_EQ(body[c.bufferSize > 0 ? c.bufferSize - 1 : 0], 0xEE) << c.name << ": nothing copied";
    }
  }
  // Reads of pages already on the volume come from it, then from the pool.
  logForce(head);
  int64_t reads = lv_->NumRandRead;
  std::vector<unsigned char> body(8000);
  int owner = 0, length = 0;
  EXPECT_EQ(logRead(b, body.data(), 8000, &owner, &length), 0);
  EXPECT_EQ(logRead(b, body.data(), 8000, &owner, &length), 0);
  EXPECT_LE(lv_->NumRandRead - reads, 2);
}

// A refused read tells the console after it let go of the log: with the
// console blocked (a pipe nobody reads), the log's head is still read at
// once while the refusal waits to be written.
struct BlockedRead {
  Lsn lsn;
  std::atomic<int> tid{0};
  std::atomic<int> done{0};
};

int BlockedReadThread(void* argument) {
  auto* r = static_cast<BlockedRead*>(argument);
  r->tid = static_cast<int>(syscall(SYS_gettid));
  int owner = 0, length = 0;
  std::vector<unsigned char> body(100);
  logRead(r->lsn, body.data(), 100, &owner, &length);
  r->done = 1;
  return 0;
}

int HeadThread(void* argument) {
  logHeadLsn();
  static_cast<BlockedRead*>(argument)->done = 1;
  return 0;
}

// True once `tid` of this process sits in a write call.
bool InWrite(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  return static_cast<bool>(in >> number) && number == std::to_string(SYS_write);
}

TEST_F(LogReader, ARefusalWaitingForTheConsoleDoesNotHoldTheLog) {
  Mount();
  Lsn a = Append(20, 0x01);
  Append(20, 0x02);
  dbtest::ConsoleDuring([] {});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* console = fdopen(fds[1], "w");
  ASSERT_NE(console, nullptr);
  std::setvbuf(console, nullptr, _IONBF, 0);
  outChangeStdOut(console, "blocked console");
  // Filled to the brim: the next write to it waits for a reader.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::vector<char> chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  while (write(fds[1], chunk.data(), 1) > 0) {
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);

  BlockedRead reader;
  reader.lsn = MakeLsn(V(a) + 4);  // not the start of a record
  BlockedRead head;
  int readerThread = 0, headThread = 0;
  ASSERT_EQ(pkBeginNamedThread(BlockedReadThread, &reader, nullptr, &readerThread, "BlockedRead"), 0);
  bool blocked = false;
  for (int i = 0; i < 2000 && !blocked && reader.done == 0; ++i) {
    blocked = reader.tid != 0 && InWrite(reader.tid);
    if (!blocked) pkDelayThread(5);
  }
  EXPECT_TRUE(blocked) << "the refused read never wrote to the console";
  ASSERT_EQ(pkBeginNamedThread(HeadThread, &head, nullptr, &headThread, "HeadRead"), 0);
  for (int i = 0; i < 2000 && head.done == 0; ++i) pkDelayThread(5);
  EXPECT_EQ(head.done.load(), 1) << "the log's head waited for the console";
  EXPECT_EQ(reader.done.load(), 0);

  // The console is read again: the refusal is written and the read ends.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::string told;
  for (int i = 0; i < 2000 && (reader.done == 0 || head.done == 0); ++i) {
    ssize_t got = 0;
    while ((got = read(fds[0], chunk.data(), chunk.size())) > 0) told.append(chunk.data(), static_cast<size_t>(got));
    pkDelayThread(5);
  }
  pkJoinThread(readerThread);
  pkJoinThread(headThread);
  dbtest::ConsoleDuring([] {});
  std::fclose(console);
  ssize_t got = 0;
  while ((got = read(fds[0], chunk.data(), chunk.size())) > 0) told.append(chunk.data(), static_cast<size_t>(got));
  close(fds[0]);
  EXPECT_NE(told.find("invalid magic number"), std::string::npos);
}

// A record whose second page was never written before a start-up: the next
// mount opens the head in that page.
class LogReaderRestart : public LogReader {
 protected:
  void Crash() {
    Append(3900, 0x10);
    cut_ = Append(300, 0x20);  // continues in page 2
    pkAcquireMutex(&lv_->mutex);
    ASSERT_EQ(ForceLogPages(0), 0);  // page 1 only
    pkReleaseMutex(&lv_->mutex);
    Unmount();
    Mount(24, 0x101010);
    after_ = Append(40, 0x30);
    logForce(after_);
  }
  Lsn cut_{};
  Lsn after_{};
};

TEST_F(LogReaderRestart, RecordCutByARestartIsRefusedByReadAndSkippedByScans) {
  Mount();
  Crash();
  EXPECT_EQ(V(after_), 0x101010u);
  std::vector<unsigned char> body(8000);
  int owner = 0, length = 0;
  int rc = 0;
  std::string text = dbtest::ConsoleDuring([&] { rc = logRead(cut_, body.data(), 8000, &owner, &length); });
  EXPECT_EQ(rc, -1);
  EXPECT_NE(text.find("restart-truncated"), std::string::npos) << text;

  logBeginScanMode();
  std::vector<Rec> recs = Scan(MakeLsn(kFirstLsn), logHeadLsn());
  logEndScanMode();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].lsn, kFirstLsn);
  EXPECT_EQ(recs[0].length, 3900);
  EXPECT_EQ(recs[1].rc, 0);
  EXPECT_EQ(recs[1].lsn, 0x101010u) << "the cut record is dropped";
  EXPECT_EQ(recs[1].first, 0x30);
  EXPECT_EQ(recs[2].rc, -1);
}

TEST_F(LogReader, ScanRanges) {
  Mount();
  std::vector<Lsn> r;
  for (int i = 0; i < 10; ++i) r.push_back(Append(1500 + 100 * i, static_cast<unsigned char>(i)));
  Lsn head = logHeadLsn();
  struct Case {
    const char* name;
    Lsn start;
    Lsn end;
    std::vector<int> records;  // indexes returned before -1
  } cases[] = {
      {"whole log", r[0], head, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"from a record to a record", r[3], r[7], {3, 4, 5, 6}},
      {"start inside a record", MakeLsn(V(r[3]) + 1), r[6], {4, 5}},
      {"end inside a record", r[2], MakeLsn(V(r[5]) + 20), {2, 3, 4}},
      {"empty range", r[4], r[4], {}},
  };
  logBeginScanMode();
  for (const Case& c : cases) {
    std::vector<Rec> recs = Scan(c.start, c.end);
    ASSERT_EQ(recs.size(), c.records.size() + 1) << c.name;
    for (size_t i = 0; i < c.records.size(); ++i) {
      int k = c.records[i];
      EXPECT_EQ(recs[i].rc, 0) << c.name;
      EXPECT_EQ(recs[i].lsn, V(r[k])) << c.name << " record " << k;
      EXPECT_EQ(recs[i].length, 1500 + 100 * k) << c.name;
      EXPECT_EQ(recs[i].first, k) << c.name;
    }
    EXPECT_EQ(recs.back().rc, -1) << c.name;
  }
  // A body larger than the buffer keeps the scan on the record.
  logOpenScan(r[1], head);
  Rec small = Next(100);
  EXPECT_EQ(small.rc, -2);
  EXPECT_EQ(small.length, 1600);
  Rec again = Next();
  EXPECT_EQ(again.rc, 0);
  EXPECT_EQ(again.lsn, V(r[1]));
  logCloseScan();
  logEndScanMode();
}

TEST_F(LogReader, EmptyRecordClosingAPageIsFollowedByTheNextPagesFirstRecord) {
  Mount();
  Lsn a = Append(3966, 0x01);
  Lsn empty = Append(0);
  Lsn next = Append(10, 0x03);
  logBeginScanMode();
  std::vector<Rec> recs = Scan(a, logHeadLsn());
  logEndScanMode();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].lsn, V(empty));
  EXPECT_EQ(recs[1].length, 0);
  EXPECT_EQ(recs[2].lsn, V(next));
  EXPECT_EQ(recs[2].lsn, 0x101010u);
  EXPECT_EQ(recs[3].rc, -1);
}

TEST_F(LogReader, TheFirstEndOfScanModeAppliesTheLogReadMode) {
  Mount();
  Append(10);
  lv_->logReadMode = 1;  // NORMAL
  LvmLVDesc* lv = LvmGetLVPtr(LVM_LOG);
  lv->readMode = 0;  // VERIFY during recovery
  logBeginScanMode();
  logEndScanMode();
  EXPECT_EQ(lv->readMode, 1);
  lv->readMode = 0;
  logBeginScanMode();
  logEndScanMode();
  EXPECT_EQ(lv->readMode, 0) << "only the first end switches";
}

TEST_F(LogReader, TheWriterTakesPoolBuffersOnlyAboveEight) {
  Mount(10);  // one buffer went to the head page: 9 left
  pkAcquireMutex(&lv_->mutex);
  EXPECT_EQ(lv_->readPoolCount, 9);
  logBufDesc* one = LogStealReadBuf();
  EXPECT_NE(one, nullptr);
  EXPECT_EQ(LogStealReadBuf(), nullptr) << "8 stay for the readers";
  EXPECT_EQ(lv_->readPoolCount, 8);
  // A returned copy of a page not wholly on the volume is made invalid and
  // kept in page order, invalid ones first.
  ++lv_->readPoolCount;
  LogHdr(one->buffer)->pageLsn = MakeLsn(0x100010);
  one->Dirty = 1;
  ReturnPageBuf(one);
  EXPECT_EQ(LsnValue(LogHdr(one->buffer)->pageLsn), 0u);
  EXPECT_EQ(one->Dirty, 0);
  logBufDesc* valid = LogStealReadBuf();
  ASSERT_NE(valid, nullptr);
  ++lv_->readPoolCount;
  LogHdr(valid->buffer)->pageLsn = MakeLsn(0x100020);
  ReturnPageBuf(valid);
  int seen = 0;
  uint64_t last = 0;
  for (logBufDesc* b = lv_->readPool; b != nullptr; b = b->next, ++seen) {
    EXPECT_LE(last, LsnValue(LogHdr(b->buffer)->pageLsn));
    last = LsnValue(LogHdr(b->buffer)->pageLsn);
  }
  EXPECT_EQ(seen, 9);
  EXPECT_EQ(last, 0x100020u) << "the valid page sits behind the invalid ones";
  pkReleaseMutex(&lv_->mutex);
}

}  // namespace

// What a copy rule is shown and what it copies: the same records as a full
// scan, of each only the first bytes it asks for, the rest passed over.
int gRuleCalls = 0;
int CopyHeadOfDbRecords(int owner, const unsigned char* body, int length) {
  ++gRuleCalls;
  EXPECT_EQ(body[0], static_cast<unsigned char>(length)) << "the first body bytes are in place";
  return owner == LOG_OWNER_TM ? length : 56;
}

TEST_F(LogReader, AScanWithACopyRuleReadsTheSameRecordsAndCopiesOnlyWhatTheRuleAsks) {
  Mount();
  const int lengths[] = {1, 2, 56, 57, 3000, 5000, 6000, 300, 4100};
  std::vector<Lsn> lsns;
  for (int i = 0; i < static_cast<int>(sizeof(lengths) / sizeof(lengths[0])); ++i) {
    std::vector<unsigned char> body(static_cast<size_t>(lengths[i]));
    for (size_t b = 0; b < body.size(); ++b) body[b] = static_cast<unsigned char>(b == 0 ? lengths[i] : i * 31 + b);
    Lsn lsn{};
    ASSERT_EQ(logWrite(i == 5 ? LOG_OWNER_TM : LOG_OWNER_DB, body.data(), lengths[i], &lsn), 0);
    lsns.push_back(lsn);
  }
  logBeginScanMode();
  logOpenScan(lsns[0], logHeadLsn());
  std::vector<std::vector<unsigned char>> full;
  for (;;) {
    std::vector<unsigned char> body(8000);
    int owner = 0, length = 0;
    Lsn lsn{};
    if (logReadNext(body.data(), 8000, &owner, &length, &lsn) != 0) break;
    body.resize(static_cast<size_t>(length));
    full.push_back(body);
  }
  logCloseScan();
  ASSERT_EQ(full.size(), lsns.size());
  gRuleCalls = 0;
  logOpenScan(lsns[0], logHeadLsn());
  for (size_t i = 0; i < lsns.size(); ++i) {
    std::vector<unsigned char> body(8000, 0xEE);
    int owner = 0, length = 0;
    Lsn lsn{};
    ASSERT_EQ(logReadNextPart(body.data(), 8000, CopyHeadOfDbRecords, &owner, &length, &lsn), 0) << i;
    EXPECT_EQ(LsnValue(lsn), V(lsns[i])) << i;
    EXPECT_EQ(length, lengths[i]) << i;
    EXPECT_EQ(owner, i == 5 ? LOG_OWNER_TM : LOG_OWNER_DB) << i;
    size_t copied = owner == LOG_OWNER_TM || length <= 56 ? static_cast<size_t>(length) : 56;
    EXPECT_TRUE(std::equal(full[i].begin(), full[i].begin() + static_cast<std::ptrdiff_t>(copied), body.begin()))
        << i;
    EXPECT_EQ(body[copied], 0xEE) << i << ": nothing copied past what the rule asked";
  }
  std::vector<unsigned char> body(8000);
  int owner = 0, length = 0;
  Lsn lsn{};
  EXPECT_EQ(logReadNextPart(body.data(), 8000, CopyHeadOfDbRecords, &owner, &length, &lsn), -1);
  EXPECT_EQ(gRuleCalls, static_cast<int>(lsns.size()));
  logCloseScan();
  logEndScanMode();
}

// A scan of many batches: its batches are read ahead of the records it
// hands out (by the scan's own thread, while the caller works on what it
// has), each record comes out whole and in order, a scan closed early and
// opened again lower reads the same records, and a batch whose read ahead
// failed is read again by the scan.
class LogReaderAhead : public LogReader {
 protected:
  // Records of 2,000 to 4,900 bytes over about 2.5 MB of log, each body
  // derived from its index.
  void Fill() {
    Mount();
    for (int i = 0; i < 700; ++i) {
      int length = 2000 + (i * 97) % 2900;
      std::vector<unsigned char> body(static_cast<size_t>(length));
      for (int b = 0; b < length; ++b) body[static_cast<size_t>(b)] = static_cast<unsigned char>(i * 7 + b);
      Lsn lsn{};
      ASSERT_EQ(logWrite(LOG_OWNER_DB, body.data(), length, &lsn), 0);
      lsns_.push_back(lsn);
      lengths_.push_back(length);
    }
    head_ = logHeadLsn();
    logForce(head_);
  }
  // Reads records from the open scan, from record `from` to the end,
  // checking each; the count read.
  int ReadChecked(size_t from, size_t count = SIZE_MAX) {
    int n = 0;
    std::vector<unsigned char> body(8000);
    for (size_t i = from; i < lsns_.size() && static_cast<size_t>(n) < count; ++i, ++n) {
      int owner = 0, length = 0;
      Lsn lsn{};
      int rc = logReadNext(body.data(), 8000, &owner, &length, &lsn);
      bool same = rc == 0 && V(lsn) == V(lsns_[i]) && length == lengths_[i];
      for (int b = 0; same && b < length; ++b) same = body[static_cast<size_t>(b)] == static_cast<unsigned char>(i * 7 + b);
      EXPECT_TRUE(same) << "record " << i << ": rc " << rc << ", Lsn " << V(lsn) << ", length " << length;
      if (!same) return n;
    }
    return n;
  }
  // The log volume's reads (BdTestIo counts those of the files its plan
  // names) reach `n`, polled for at most a minute.
  bool ReadsReach(int n) {
    for (int i = 0; i < 60000 && io_.reads() < n; ++i) pkDelayThread(1);
    return io_.reads() >= n;
  }
  std::vector<Lsn> lsns_;
  std::vector<int> lengths_;
  Lsn head_{};
};

TEST_F(LogReaderAhead, AScanReadsItsBatchesAheadAndHandsOutEveryRecordInOrder) {
  Fill();
  int pages = LogPageDiff(head_, lsns_[0]) + 1;
  int batches = (pages + LOG_BATCH_PAGES - 1) / LOG_BATCH_PAGES;
  ASSERT_GT(batches, 8);
  BdFaultPlan plan;
  plan.pathFilter = "log";
  io_.setPlan(plan);
  io_.reset();
  logBeginScanMode();
  logOpenScanAhead(lsns_[0], head_);
  ASSERT_EQ(ReadChecked(0, 1), 1);
  // The caller holds the first record; the batches after its own are read
  // meanwhile, as far as the window the scan has opened (3 batches ahead
  // of the one in use while it is in its first).
  EXPECT_TRUE(ReadsReach(4)) << io_.reads() << " reads of " << batches << " batches";
  EXPECT_EQ(ReadChecked(1), static_cast<int>(lsns_.size()) - 1);
  std::vector<unsigned char> body(8000);
  int owner = 0, length = 0;
  Lsn lsn{};
  EXPECT_EQ(logReadNext(body.data(), 8000, &owner, &length, &lsn), -1);
  logCloseScan();

  // Closed early, as the analysis pass closes its scan at the checkpoint's
  // end, and opened again lower, as the redo opens its own.
  logOpenScanAhead(lsns_[300], head_);
  EXPECT_EQ(ReadChecked(300, 5), 5);
  logCloseScan();
  logOpenScanAhead(lsns_[100], head_);
  EXPECT_EQ(ReadChecked(100), static_cast<int>(lsns_.size()) - 100);
  logCloseScan();
  logEndScanMode();
}

// A scan of a few megabytes (the restart's redo at 16 MB and less) holds 4
// batch buffers ahead, not the 16 a long one holds: each buffer page is
// fresh memory that the system faults in and clears at the reader's first
// read into it, on the restart's path.
TEST_F(LogReaderAhead, AScanOfAFewMegabytesHoldsFourBatchBuffersAhead) {
  Fill();
  logBeginScanMode();
  logOpenScanAhead(lsns_[0], head_);
  ASSERT_EQ(ReadChecked(0, 1), 1);
  // The largest block the reader holds while the scan is open: its ring.
  std::vector<pk::AllocGroup> groups(pk::PK_ALLOC_TABLE_ENTRIES);
  bool ranOut = false;
  const int n = pk::CollectAllocGroups(groups.data(), static_cast<int>(groups.size()), &ranOut);
  ASSERT_FALSE(ranOut);
  size_t ring = 0;
  for (int i = 0; i < n; ++i) {
    const std::string file = groups[static_cast<size_t>(i)].file != nullptr ? groups[static_cast<size_t>(i)].file : "";
    if (file.size() >= 14 && file.compare(file.size() - 14, 14, "log_reader.cpp") == 0)
      ring = std::max(ring, groups[static_cast<size_t>(i)].size);
  }
  EXPECT_EQ(ring, size_t{4} * LOG_BATCH_PAGES * LOG_PAGE_SIZE);
  EXPECT_EQ(ReadChecked(1), static_cast<int>(lsns_.size()) - 1);
  logCloseScan();
  logEndScanMode();
}

// A scan opened for a few pages (the analysis up to its checkpoint's end)
// reads them in a small batch; moved back into the batch it holds (as the
// redo takes the analysis' scan over) or past the record read last (as the
// analysis goes on to the head), it hands out the records a scan opened
// there would, reading none of that batch again and the rest ahead in whole
// batches; moved before its batch, it is opened there afresh.
TEST_F(LogReaderAhead, AScanOfAFewPagesMovedInsideItsBatchGoesOnWithoutReadingItAgain) {
  Fill();
  BdFaultPlan plan;
  plan.pathFilter = "log";
  io_.setPlan(plan);
  const auto logReads = [this] {
    std::vector<BdTransferRecord> reads;
    for (const BdTransferRecord& r : io_.transfers())
      if (r.operation == BD_READ && r.path.find("log") != std::string::npos) reads.push_back(r);
    return reads;
  };
  struct Case {
    const char* name;
    Lsn to;       // where the scan is moved
    size_t from;  // the first record it then hands out
  };
  const Case cases[] = {
      {"back to the first record", lsns_[300], 300},
      {"past the record read last", Lsn{lsns_[300].lo + 1, lsns_[300].hi}, 301},
  };
  logBeginScanMode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.reset();
    logOpenScanFew(lsns_[300], head_);
    ASSERT_EQ(ReadChecked(300, 1), 1);
    std::vector<BdTransferRecord> first = logReads();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].moved, 4 * LOG_PAGE_SIZE) << "a small first batch";
    io_.clearTransfers();
    logReopenScanAhead(c.to, head_);
    EXPECT_EQ(ReadChecked(c.from), static_cast<int>(lsns_.size() - c.from));
    logCloseScan();
    std::vector<BdTransferRecord> after = logReads();
    ASSERT_FALSE(after.empty());
    // In the order the reads ended: the scan and its reader may each take
    // one of the first batches.
    int64_t lowest = INT64_MAX, whole = 0;
    for (const BdTransferRecord& r : after) {
      lowest = std::min(lowest, r.offset);
      whole = std::max(whole, r.moved);
    }
    EXPECT_EQ(lowest, first[0].offset + first[0].moved) << "the batch held is not read again";
    EXPECT_EQ(whole, LOG_BATCH_PAGES * LOG_PAGE_SIZE) << "the rest read in whole batches";
  }
  // Moved before the batch it holds: the records from there.
  logOpenScanFew(lsns_[300], head_);
  ASSERT_EQ(ReadChecked(300, 1), 1);
  logReopenScanAhead(lsns_[100], head_);
  EXPECT_EQ(ReadChecked(100), static_cast<int>(lsns_.size()) - 100);
  logCloseScan();
  logEndScanMode();
}

// A batch whose first read fails is read again, whichever thread read it
// first: the first batch (which the scan reads itself when its reader has
// not begun it yet) and a batch read ahead past it.
TEST_F(LogReaderAhead, ABatchWhoseReadAheadFailedIsReadAgainByTheScan) {
  Fill();
  for (int failAt : {1, 4}) {
    SCOPED_TRACE(failAt);
    BdFaultPlan plan;
    plan.pathFilter = "log";
    plan.failReadAt = failAt;
    io_.setPlan(plan);
    io_.reset();
    logBeginScanMode();
    std::string text = dbtest::ConsoleDuring([&] {
      logOpenScanAhead(lsns_[0], head_);
      EXPECT_EQ(ReadChecked(0), static_cast<int>(lsns_.size()));
      logCloseScan();
    });
    logEndScanMode();
    EXPECT_EQ(io_.faultsInjected(), 1);
    EXPECT_NE(text.find("8555"), std::string::npos) << "the failed read is reported: " << text;
  }
}
