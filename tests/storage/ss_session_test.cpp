// Storage-service sessions and their transfer buffers, frame headers of
// both byte orders with their checks and sizes, and the wait for the
// component's start on a fast program clock. The anchor comes from the
// utility-mode start, which reads no table.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "tests/database/db_test_support.h"

namespace {

// Drives the session, transfer-buffer and frame-header functions directly and checks the fields
// and return codes they leave, with no pool or volume behind them. The fixture restarts the
// component for each test, puts a zeroed options block into the options anchor slot, and keeps the
// sessions that Begin returns so that TearDown can end them while the anchor still exists. The
// sink test plays the other side of a session's handshake from a second thread, sharing the
// session's flags under its mutex. The frame tests use no fixture, and the one that needs an
// anchor starts and terminates the component itself.
class SsSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::Console::Get();
    // Terminating first drops what an earlier test left, so that session numbers start at 1 again,
    // as the numbering test expects.
    ss::Term();
    ASSERT_EQ(ssInit(1), 0);
    saved_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_);
  }
  // The order matters: the allocation limit is lifted before any cleanup runs, sessions end before
  // the component terminates, and the options block is freed only after the slot holds its former
  // pointer again.
  void TearDown() override {
    pk::SetAllocFailAfterForTest(-1);
    for (ssSession* s : sessions_) ssEndSession(s);
    ss::Term();
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, saved_);
    std::free(options_);
  }
  // A failure here is not fatal: the caller gets null, and only a session that was really begun is
  // put on the list for TearDown.
  ssSession* Begin(int kind = 6) {
    ssSession* s = nullptr;
    EXPECT_EQ(ssBeginSession(kind, this, &s), 0);
    if (s != nullptr) sessions_.push_back(s);
    return s;
  }
  static std::string Console(const std::function<void()>& body) { return dbtest::ConsoleDuring(body); }

  // A test that ends a session itself must take it off this list, or TearDown ends it a second
  // time.
  std::vector<ssSession*> sessions_;
  ServerOptions* options_ = nullptr;
  void* saved_ = nullptr;
};

TEST_F(SsSessions, SessionsAreNumberedAndListedNewestFirst) {
  ssSession* a = Begin(2);
  ssSession* b = Begin(8);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(a->eye, "SSSESION", 8), 0);
  EXPECT_EQ(a->SessId, 1);
  EXPECT_EQ(b->SessId, 2);
  EXPECT_EQ(b->kind, 8);
  EXPECT_EQ(a->startIndex, -1);
  EXPECT_EQ(a->sfNextSeq, 1);
  EXPECT_EQ(SsAnchor()->sessions, b);
  EXPECT_EQ(b->next, a);
  ssEndSession(b);
  // b was begun last, so this removes exactly the session just ended.
  sessions_.pop_back();
  EXPECT_EQ(SsAnchor()->sessions, a);
  EXPECT_EQ(a->prev, nullptr);
  // A record that is no session is left as it is.
  ssSession bogus{};
  // bogus is all zeros and so lacks the SSSESION eye-catcher; the call must report it and store
  // nothing.
  std::string text = Console([&] { ssRegisterMountCountFunc(&bogus, this); });
  EXPECT_NE(text.find("Unknow ss session descriptor detected"), std::string::npos) << text;
  EXPECT_EQ(bogus.mountCount, nullptr);
  ssRegisterMountCountFunc(a, this);
  EXPECT_EQ(a->mountCount, this);
  ssHalt();
  EXPECT_EQ(SsAnchor()->halt, 1);
}

TEST_F(SsSessions, BufferConfigurationsFollowSizeOptionKindAndDemand) {
  struct Case {
    const char* what;
    int kind;
    uint64_t size;
    int largeBuffers;
    // 0 leaves the choice to size, kind and option; another value names the configuration wanted,
    // whatever the size.
    int demand;
    int failAfter;  // tracked allocations that succeed (-1: all)
    int rc;
    int config;
    int frame;
  };
  const uint64_t gb = 1ull << 30;
  // The rows sit on the edges of the choice. With the option off, 16384 bytes still take
  // configuration 2 and 16385 take 3; with it on, 131072 bytes take 4 and 131073 take 5. A
  // demanded configuration fails with SS_MEMORY when memory is short, while one chosen by size
  // drops to configuration 1.
  const Case cases[] = {
      {"16384 bytes", 1, 16384, 0, 0, -1, 0, 2, 16384},
      {"16385 bytes", 1, 16385, 0, 0, -1, 0, 3, 32768},
      {"retrieve of 1 GB", 2, gb, 0, 0, -1, 0, 3, 32768},
      {"copy of 32768 bytes", 3, 32768, 0, 0, -1, 0, 3, 32768},
      {"copy of 1 GB", 3, gb, 0, 0, -1, 0, 4, 65536},
      {"large 65536 bytes", 1, 65536, 1, 0, -1, 0, 3, 32768},
      {"large 131072 bytes", 1, 131072, 1, 0, -1, 0, 4, 65536},
      {"large 131073 bytes", 1, 131073, 1, 0, -1, 0, 5, 262144},
      {"demand 1 for a large object", 1, gb, 0, 1, -1, 0, 1, 4096},
      {"demand 5", 2, 10, 0, 5, -1, 0, 5, 262144},
      {"demand without memory", 1, 10, 0, 4, 0, SS_MEMORY, 0, 0},
      {"size-chosen without memory falls back to pages", 1, gb, 1, 0, 0, 0, 1, 4096},
      {"size-chosen with one block to spare", 1, gb, 1, 0, 1, 0, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ssSession* s = Begin();
    options_->useLargeBuffers = c.largeBuffers;
    // The limit covers only the call under test, so beginning the session and the checks below
    // allocate normally. With 1, the first tracked allocation succeeds and the second fails, which
    // tests giving up halfway.
    pk::SetAllocFailAfterForTest(c.failAfter);
    int rc = SsSetTransferBuffers(s, c.kind, HiLo64{static_cast<uint32_t>(c.size), static_cast<uint32_t>(c.size >> 32)},
                                  c.demand);
    pk::SetAllocFailAfterForTest(-1);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(s->bufConfig, c.config);
    EXPECT_EQ(s->transBufSize, c.frame);
    if (c.config != 0) {
      ASSERT_NE(s->fillBuf, nullptr);
      ASSERT_NE(s->drainBuf, nullptr);
      // Both buffers are whole frames and apart.
      std::memset(s->fillBuf, 1, static_cast<size_t>(c.frame));
      std::memset(s->drainBuf, 2, static_cast<size_t>(c.frame));
      // The drain buffer was filled second, so if it overlapped the end of the fill buffer this
      // byte would be 2.
      EXPECT_EQ(s->fillBuf[c.frame - 1], 1);
    }
  }
}

TEST_F(SsSessions, BuffersAreReusedWhenLargeEnoughAndReallocatedForAReconstruction) {
  ssSession* s = Begin();
  ASSERT_EQ(SsSetTransferBuffers(s, 1, HiLo64{10, 0}, 4), 0);
  unsigned char* block = s->buf1;
  // Demand 2 needs 16384-byte frames, which fit in the blocks obtained for demand 4, so only the
  // configuration in use changes; allocConfig goes on telling what the blocks can hold.
  ASSERT_EQ(SsSetTransferBuffers(s, 1, HiLo64{10, 0}, 2), 0);
  EXPECT_EQ(s->buf1, block) << "the blocks are kept";
  EXPECT_EQ(s->bufConfig, 2);
  EXPECT_EQ(s->allocConfig, 4);
  EXPECT_EQ(s->transBufSize, 16384);
  // Configuration 3 without a second side: a reconstruction allocates anew.
  ssSession* r = Begin();
  ASSERT_EQ(SsSetTransferBuffers(r, 1, HiLo64{20000, 0}, 0), 0);
  ASSERT_EQ(r->bufConfig, 3);
  EXPECT_EQ(r->recBufSize, 0);
  // Kind 4 is the reconstruction. The configuration is 3 as before, so its number alone must not
  // decide on reuse: recBufSize 0 shows that the second pair of buffers is still lacking.
  ASSERT_EQ(SsSetTransferBuffers(r, 4, HiLo64{20000, 0}, 3), 0);
  EXPECT_EQ(r->bufConfig, 3);
  EXPECT_EQ(r->recBufSize, 32768);
  ASSERT_NE(r->recFill2, nullptr);
  ASSERT_NE(r->recDrain2, nullptr);
  EXPECT_EQ(std::string(WhichBufConfig(r->bufConfig)), "Medium");
  EXPECT_EQ(std::string(WhichBufConfig(9)), "?");
}

TEST_F(SsSessions, FormatCodesDemandTheirConfiguration) {
  struct Case {
    int code;
    int rc;
    int config;
  };
  for (Case c : {Case{1, 0, 5}, Case{4, 0, 1}, Case{5, 0, 2}, Case{6, 0, 3}, Case{7, 0, 4}, Case{9, 0, 5},
                 Case{101, 0, 4}, Case{103, 0, 5}, Case{100, 0, 0}, Case{102, 0, 0}, Case{10, SS_INTERNAL, -1}}) {
    // The preset -1 shows that a rejected code leaves the output alone, while codes 100 and 102
    // succeed and set it to 0.
    int32_t config = -1;
    EXPECT_EQ(SsDoCalBufConfig(c.code, &config), c.rc) << c.code;
    EXPECT_EQ(config, c.config) << c.code;
  }
  ssSession* s = Begin();
  EXPECT_EQ(SsSWSetBufConfig(s, 2, HiLo64{10, 0}, 0), SS_INTERNAL) << "only a store";
  ASSERT_EQ(SsSWSetBufConfig(s, 1, HiLo64{20000, 0}, 0), 0);
  EXPECT_EQ(s->swBufConfig, 3);
  EXPECT_EQ(s->swBufSize, 32768);
  unsigned char* one = SsSWAllocOneBuff(s);
  ASSERT_NE(one, nullptr);
  // The single buffer belongs to the caller, not to the session, and is freed here.
  PK_FREE(one);
}

TEST_F(SsSessions, TheWaitForTheStartGivesUpAfterItsTriesOnTheProgramsClock) {
  // With the component down, the wait has no start to find and must run out of tries.
  ss::Term();
  pkSetClockForTest(2000, 0);
  auto start = std::chrono::steady_clock::now();
  int rc = 0;
  std::string text = Console([&] { rc = SsWaitForInitialization(); });
  pkSetClockForTest(1, 0);
  EXPECT_EQ(rc, SS_INTERNAL);
  EXPECT_NE(text.find("SS Failed to Initialize - Time Out."), std::string::npos) << text;
  // Measured on the real clock, this shows that the wait's pauses follow the program clock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // A non-null start value, never dereferenced here, proves that a failed begin sets the caller's
  // pointer to null.
  ssSession* s = reinterpret_cast<ssSession*>(this);
  pkSetClockForTest(2000, 0);
  EXPECT_EQ(ssBeginSession(6, this, &s), SS_INTERNAL);
  pkSetClockForTest(1, 0);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(ssInit(1), 0);
  EXPECT_EQ(SsWaitForInitialization(), 0);
}

// A double of the auxiliary sink thread, which the store transfer starts:
// it drains buffers until the source hands over end of data, then goes
// idle; asked to terminate, it acknowledges and ends. It records the
// source's result it saw at end of data.
struct AuxSinkDoubleForTest {
  ssSession* session;
  // Stays -1 if the thread never sees an end of data.
  int sourceRcAtEnd = -1;
  bool idleBeforeTerminate = false;
};

// Holds the session mutex except while waiting on a condition, so each flag is tested and changed
// under it. After an end of data auxGo is 0, which parks the thread at the top of the loop until
// the session sets it again, for termination here.
int AuxSinkDoubleThread(void* argument) {
  auto* d = static_cast<AuxSinkDoubleForTest*>(argument);
  ssSession* s = d->session;
  pkAcquireMutex(&s->mutex);
  for (;;) {
    while (s->auxGo == 0) pkWaitCondition(&s->auxGoCond, &s->mutex);
    if (s->auxTerminate != 0) {
      d->idleBeforeTerminate = s->auxIdle != 0;
      // Clearing the flag is the acknowledgement, so it comes before the signal that wakes the
      // waiting side.
      s->auxTerminate = 0;
      pkSignalCondition(&s->auxTerminateCond);
      pkReleaseMutex(&s->mutex);
      return 0;
    }
    // In the middle of a transfer: wait for the next full buffer.
    while (s->wrBufIsFull == 0) pkWaitCondition(&s->wrBufIsFullCond, &s->mutex);
    s->wrBufIsFull = 0;
    // A full buffer with a count of zero carries no data and marks the end of the transfer.
    if (s->wrCount == 0) {
      d->sourceRcAtEnd = s->sourceRc;
      s->auxGo = 0;
      s->auxIdle = 1;
      pkBroadcastCondition(&s->auxIdleCond);
    }
  }
}

TEST_F(SsSessions, EndingASessionStopsABusySinkWith267BeforeTerminatingIt) {
  ssSession* s = Begin();
  // The test ends the session itself, so TearDown must not find it.
  sessions_.clear();
  AuxSinkDoubleForTest sink{s};
  pkAcquireMutex(&s->mutex);
  // These flags pose as a store transfer already running with a started sink. They are set before
  // the thread exists, so it goes straight to waiting for a buffer.
  s->auxStarted = 1;
  s->auxIsSink = 1;
  s->auxIdle = 0;
  s->auxGo = 1;  // a transfer is under way
  pkReleaseMutex(&s->mutex);
  int thread = 0;
  ASSERT_EQ(pkBeginNamedThread(AuxSinkDoubleThread, &sink, nullptr, &thread, "AuxSinkDoubleThread"), 0);
  ssEndSession(s);
  // The double lives on this stack and its results are written by the thread, so the join must
  // come before they are read and before the test returns.
  pkJoinThread(thread);
  EXPECT_EQ(sink.sourceRcAtEnd, SS_INTERNAL);
  EXPECT_TRUE(sink.idleBeforeTerminate);
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

// A header as this machine writes it.
std::vector<unsigned char> Header(uint32_t seq, uint32_t length, uint32_t server, uint64_t segGroup,
                                  uint32_t magic = SS_FRAME_MAGIC) {
  std::vector<unsigned char> h(32);
  FrameHeader f{magic, 3, 32, seq, length, server, segGroup, 0xCAFEF00D};
  ss_PutFrameHeader(f, h.data());
  return h;
}

// The same header as a machine of the other byte order writes it.
std::vector<unsigned char> Swapped(std::vector<unsigned char> h) {
  auto swap = [&](int at, int width) {
    for (int i = 0; i < width / 2; ++i) std::swap(h[at + i], h[at + width - 1 - i]);
  };
  for (int at : {0, 8, 12, 16, 28}) swap(at, 4);
  swap(4, 2);
  swap(6, 2);
  swap(20, 8);
  return h;
}

TEST(SsFrames, HeadersOfBothByteOrdersAreCheckedFieldByField) {
  dbtest::Console::Get();
  // The high word is 5 and the low word 7, passed to IsValidFrame as 7, 5. In decimal it is 5 *
  // 4294967296 + 7 = 21474836487, the number in the expected message.
  const uint64_t id = 0x0000000500000007ull;
  unsigned char last[32] = {};
  std::vector<unsigned char> native = Header(4, 100, 9, id);
  // Little-endian layout on this machine: the magic's low byte first and
  // the 64-bit id's low word first.
  EXPECT_EQ(native[0], 0x52);
  EXPECT_EQ(native[20], 0x07);
  EXPECT_EQ(native[24], 0x05);
  std::vector<unsigned char> other = Swapped(native);
  EXPECT_EQ(other[0], 0x53);
  std::vector<unsigned char> back = other;
  EXPECT_EQ(ConvertFrameHeader(back.data()), back.data());
  EXPECT_EQ(back, native);
  EXPECT_EQ(IsValidFrame(native.data(), 9, 7, 5, 4, last), 1);
  EXPECT_EQ(std::memcmp(last, native.data(), 32), 0);
  // A header of the other order is accepted and left in this machine's.
  std::memset(last, 0, sizeof last);
  EXPECT_EQ(IsValidFrame(other.data(), 9, 7, 5, 4, last), 1);
  EXPECT_EQ(other, native);
  EXPECT_EQ(ss_GetFrameHeader(last).dataLen, 100u);

  struct Case {
    const char* what;
    std::vector<unsigned char> header;
    const char* diagnostic;
  };
  const Case invalid[] = {
      {"the next sequence number", Header(5, 100, 9, id), "SeqNum=5, converted=F"},
      {"another server", Header(4, 100, 8, id), "SrvId=8"},
      {"another object", Header(4, 100, 9, id + 1), "SegGroupId=21474836488"},
      {"no magic of either order", Header(4, 100, 9, id, 0x11223344), "converted=T"},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> h = c.header;
    // A valid header is put here first, so that the sequence number 0 below shows that a rejected
    // frame clears it.
    std::memcpy(last, native.data(), 32);
    std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(IsValidFrame(h.data(), 9, 7, 5, 4, last), 0); });
    EXPECT_NE(text.find(c.diagnostic), std::string::npos) << text;
    EXPECT_NE(text.find("Expected: Magic=53454652, SrvId=9, SegGroupId=21474836487. SeqNum=4."), std::string::npos)
        << text;
    EXPECT_EQ(ss_GetFrameHeader(last).seqNum, 0u);
    EXPECT_EQ(h, c.header) << "an invalid header is left as it lies";
  }
}

TEST(SsFrames, ObjectSizesComeBackFromStoredSizes) {
  dbtest::Console::Get();
  struct Case {
    int code;
    uint64_t stored;
    uint64_t extra;
    int rc;
    uint64_t size;
  };
  // Every data frame and the trailer cost 32 bytes. In the third row 131172 bytes hold two full
  // frames and 100 more, of which 64 are headers, giving 131008 + 36 = 131044. In the second row
  // the remainder 8 is too short for another header, so one data frame and the trailer are taken
  // off: 65544 - 64 = 65480.
  const Case cases[] = {
      {7, 65536 + 32, 0, 0, 65504},      // one full frame and the trailer
      {7, 65480 + 64, 0, 0, 65480},      // one partial frame, remainder 8
      {7, 2 * 65536 + 100, 0, 0, 2 * 65504 + 100 - 32 - 32},
      {4, 164, 0, 0, 100},
      {4, 164, 20, 0, 80},               // the inventory's header bytes
      {9, 32, 0, 0, 0},                  // an empty object: the trailer alone
      {5, 16, 0, SS_INTERNAL, 0},        // less than its own headers
      {10, 1000, 0, SS_INTERNAL, 0},
      {100, 1000, 0, SS_INTERNAL, 0},
  };
  for (const Case& c : cases) {
    // The preset 99 shows that a failing call sets the size to 0.
    uint64_t size = 99;
    EXPECT_EQ(ssComputeObjSize(nullptr, 1, 0, c.stored, c.code, c.extra, &size), c.rc) << c.code << "/" << c.stored;
    EXPECT_EQ(size, c.size) << c.code << "/" << c.stored;
  }
}

TEST(SsFrames, ServerFreeRunsAreFormattedAndChecked) {
  dbtest::Console::Get();
  ss::Term();
  ASSERT_EQ(ssInit(1), 0);
  int32_t frameSize = 0;
  ASSERT_EQ(ssSetSfFrameSize(&frameSize), 0);
  EXPECT_EQ(frameSize, 32);
  unsigned char run[3 * 32];
  ASSERT_EQ(ssSetSfFrameSequence(run, 1, 3, 65536, 100, 1, 9, 7, 5), 0);
  EXPECT_EQ(ssSetSfFrameSequence(nullptr, 1, 3, 65536, 100, 1, 9, 7, 5), SS_INTERNAL);
  std::vector<uint32_t> lengths;
  for (int i = 0; i < 3; ++i) {
    FrameHeader f = ss_GetFrameHeader(run + 32 * i);
    EXPECT_EQ(f.magic, SS_FRAME_MAGIC);
    EXPECT_EQ(f.version, 2);
    EXPECT_EQ(f.seqNum, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(f.segGroupId, 0x0000000500000007ull);
    lengths.push_back(f.dataLen);
  }
  // A full frame carries 65536 - 32 = 65504 bytes, the last data frame the 100 asked for, and the
  // trailer none.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{65504, 100, 0}));

  ssSession* s = nullptr;
  ASSERT_EQ(ssBeginSession(6, nullptr, &s), 0);
  ssTxnDesc d{};
  d.serverId = 9;
  d.segGroupId = HiLo64{7, 5};
  // Supplies the server and object id the headers are checked against. It is a local, so the
  // pointer is taken out again before the session ends.
  s->curTxnDesc = &d;
  // 64 bytes are two headers, so the next expected number becomes 3; the call that ends the run
  // sets it back to 1.
  EXPECT_EQ(ssValidateSfFrames(s, 1, run, 64, 0), 0);
  EXPECT_EQ(s->sfNextSeq, 3);
  EXPECT_EQ(ssValidateSfFrames(s, 3, run + 64, 32, 1), 0);
  EXPECT_EQ(s->sfNextSeq, 1);
  EXPECT_EQ(ssValidateSfFrames(s, 2, run, 32, 0), SS_FRAME_ERROR) << "out of sequence";
  // The second header has length 100, and a run marked as the last must end with a zero-length
  // one.
  EXPECT_EQ(ssValidateSfFrames(s, 1, run, 64, 1), SS_FRAME_ERROR) << "the last frame is no trailer";
  EXPECT_EQ(ssValidateSfFrames(s, 1, nullptr, 32, 0), SS_INTERNAL);
  s->curTxnDesc = nullptr;
  ssEndSession(s);
  ss::Term();
}

}  // namespace
