// Operator mount requests: reminders and the time-out under a fast program
// clock, request numbers, CANCEL REQUEST, REPLY and QUERY REQUEST with their
// messages on the console and on a command's output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <functional>

#include "kernel/out.h"
#include "tests/support/process.h"
#include "tests/library/mms_test_support.h"

namespace {

// Raises operator mount requests straight through OpReqStart and checks the fields, answers and
// messages that follow from a time-out, a cancel, a reply or a query. SetUp builds a manual
// library and a drive that the requests name. Start and Stop wrap the two calls that are made
// under the global mutex, while the cancel, reply and query functions are called without it.
// Output runs a command on a fresh output stream and returns its text, so that its messages can be
// told from those on Console().
class MmsOpReq : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so the half-built state has to
    // be noticed here.
    if (HasFatalFailure()) return;
    ASSERT_NE(InitPart1(), nullptr);
    lib_ = AddLibrary("LIB1", MMS_LIBTYPE_MANUAL);
    std::memset(&drive_, 0, sizeof drive_);
    drive_.library = lib_;
    std::strcpy(drive_.displayName, "DRIVE1");
  }

  // A refused start shows as a failed expectation on rc, and the pointer is returned all the same,
  // so it can be null. The type defaults to 0; other types change the message that is written.
  OpRequest* Start(const char* volume, int mountWait, void* waiter = nullptr, int type = 0) {
    OpRequest* r = nullptr;
    MmsLockMutex();
    int rc = OpReqStart(type, 8, 0, volume, static_cast<int>(std::strlen(volume)), 1, mountWait, 3, &drive_, lib_,
                        waiter, &r);
    MmsUnlockMutex();
    EXPECT_EQ(rc, 0);
    return r;
  }
  void Stop(OpRequest* r) {
    MmsLockMutex();
    OpReqStop(r);
    MmsUnlockMutex();
  }

  // What a command writes to its output.
  static std::string Output(const std::function<int(OutputStream*)>& command, int* rc) {
    OutputStream* stream = nullptr;
    EXPECT_EQ(outOpenStream("AMENG", 0, &stream, 1), 0);
    if (stream == nullptr) return "<no stream>";
    *rc = command(stream);
    outFlush(stream, 0, 0);
    std::string text;
    for (;;) {
      unsigned char head[3];
      if (outGetNext(stream, head, 1) != 0) break;
      // The end record has its own layout: six more bytes follow the type byte, and they are read
      // so that the stream is used up.
      if (head[0] == OUT_REC_END) {
        unsigned char rest[6];
        outGetNext(stream, rest, sizeof rest);
        break;
      }
      if (outGetNext(stream, head + 1, 2) != 0) break;
      // The length stands high byte first: 0x01 and 0x04 give 0x104, or 260 bytes.
      std::string chunk((head[1] << 8) | head[2], '\0');
      if (!chunk.empty() && outGetNext(stream, chunk.data(), static_cast<int>(chunk.size())) != 0) break;
      // Records of other types have been read all the same, since the next type byte starts right
      // after their data.
      if (head[0] == OUT_REC_TEXT) text += chunk;
    }
    outCloseStream(stream);
    return text;
  }

  MmsLibDesc* lib_ = nullptr;
  MmsDriveDesc drive_{};
};

TEST_F(MmsOpReq, RemindersEveryIntervalAndATimeOutAfterTheMountWait) {
  platform_->msgInterval = 1;
  MmsGetGlobals()->remInterval = 60;
  ASSERT_EQ(MmsInitPart2(1), 0);  // the agents
  pkSetClockForTest(50, 0);       // a minute in 1.2 seconds
  OpRequest* r = Start("VOL001", 3);
  ASSERT_NE(r, nullptr);
  int wakeUps = 0;
  // The bound is in real time: the three minutes of mount wait pass in about 3.6 seconds at
  // fifty-fold speed, so 60 seconds is ample.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  MmsLockMutex();
  while (!r->cancelled && std::chrono::steady_clock::now() < deadline) {
    while (!r->wakeUp && !r->cancelled) pkTimedWaitCondition(&r->wakeCondition, &MmsGetGlobals()->mutex, 5000);
    // wakeUp is a flag and not a count: two signals before this thread runs again are seen as one,
    // which is why the bound below lies far under 180 / 8 = 22.
    if (r->wakeUp) ++wakeUps;
    r->wakeUp = 0;
  }
  // Copied before OpReqStop ends the request; its fields are not read after that.
  const int cancelled = r->cancelled;
  const int rc = r->rc;
  OpReqStop(r);
  MmsUnlockMutex();
  // Back to normal speed before the first ASSERT, which would leave the function and let the fast
  // clock run on into later tests.
  pkSetClockForTest(1, 0);
  ASSERT_EQ(cancelled, 1) << "no time-out within the bound";
  EXPECT_EQ(rc, 3);
  EXPECT_GE(wakeUps, 10);  // every 8 seconds for 3 minutes
  std::vector<int> numbers = opttest::MessageNumbers(Console());
  // One 8326 at the start and one after each of the first two minutes; the third minute brings the
  // time-out, 8351, in place of a reminder.
  EXPECT_EQ(numbers, std::vector<int>({8326, 8326, 8326, 8351})) << Console();
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Mount 6720 volume VOL001 R/W in drive DRIVE1 of library LIB1 within 3"))
      << Console();
}

TEST_F(MmsOpReq, NumbersWrapAndSkipThoseStillOutstanding) {
  // The first 999 numbers, then the 1000th request is 1 again.
  for (int i = 1; i <= 999; ++i) {
    OpRequest* r = Start("V", 5);
    ASSERT_EQ(r->reqNum, i);
    Stop(r);
  }
  OpRequest* first = Start("V", 5);
  EXPECT_EQ(first->reqNum, 1);
  // Number 2 is held: the next ones skip it and come round to 3.
  OpRequest* held = Start("V", 5);
  ASSERT_EQ(held->reqNum, 2);
  // The field holds the last number given: 999 is free here, yet the search goes on to 1 and 2,
  // which are taken, and ends at 3.
  MmsGetGlobals()->nextReqNum = 999;
  OpRequest* wrapped = Start("V", 5);
  EXPECT_EQ(wrapped->reqNum, 3);  // 1 and 2 are outstanding
  Stop(first);
  Stop(wrapped);

  // With all 999 outstanding the start fails.
  std::vector<OpRequest*> all{held};
  for (int i = 0; i < 998; ++i) all.push_back(Start("V", 5));
  // A pointer that is not null shows that a refused start really stores null.
  OpRequest* none = reinterpret_cast<OpRequest*>(1);
  MmsLockMutex();
  EXPECT_EQ(OpReqStart(0, 8, 0, "V", 1, 1, 5, 0, &drive_, lib_, nullptr, &none), 131);
  MmsUnlockMutex();
  EXPECT_EQ(none, nullptr);
  for (OpRequest* r : all) Stop(r);
  EXPECT_EQ(MmsGetGlobals()->opReqHead, nullptr);
  EXPECT_EQ(MmsGetGlobals()->opRemHead, nullptr);
  EXPECT_EQ(MmsGetGlobals()->opPollHead, nullptr);
}

// Runs OpReqCancel on a second thread, permanently and without an output stream. The argument is
// the address of the caller's number, which must stay alive until the thread is joined.
int CancelThread(void* argument) {
  OpReqCancel(*static_cast<int*>(argument), 1, "ADMIN", "CANCEL REQUEST", 0, nullptr);
  return 0;
}

TEST_F(MmsOpReq, CancelPermanentEndsTheWaiterWith3) {
  PkThreadInit(nullptr);
  OpRequest* r = Start("VOL9", 30);
  int number = r->reqNum;
  MmsLockMutex();
  // Drops any wake-up left by the start, so that the one awaited below comes from the cancel.
  r->wakeUp = 0;
  int thread = 0;
  ASSERT_EQ(pkBeginNamedThread(CancelThread, &number, nullptr, &thread, "CancelThread"), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The flag is tested under the mutex and the wait gives the mutex up, so the other thread can
  // cancel; a wait that ends without the flag just goes round again.
  while (!r->wakeUp && std::chrono::steady_clock::now() < deadline)
    pkTimedWaitCondition(&r->wakeCondition, &MmsGetGlobals()->mutex, 1000);
  EXPECT_EQ(r->cancelled, 1);
  EXPECT_EQ(r->rc, 3);
  OpReqStop(r);
  MmsUnlockMutex();
  // The number lives on this stack, and the console is read only when the cancelling thread has
  // finished writing.
  pkJoinThread(thread);
  EXPECT_EQ(opttest::MessageNumbers(Console()), std::vector<int>({8326, 8343}));
}

TEST_F(MmsOpReq, CancelAnswersAndMessages) {
  int rc = -1;
  // None at all, then none of that number.
  std::string text = Output([](OutputStream* o) { return OpReqCancel(5, 0, "ADMIN", "CANCEL REQUEST", 1, o); }, &rc);
  EXPECT_EQ(rc, 11);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8346}));
  OpRequest* a = Start("VOLA", 30);
  OpRequest* b = Start("VOLB", 10000);
  text = Output([](OutputStream* o) { return OpReqCancel(77, 0, "ADMIN", "CANCEL REQUEST", 1, o); }, &rc);
  EXPECT_EQ(rc, 11);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8345}));
  // No time limit: found but refused.
  const int bNum = b->reqNum;
  text = Output([bNum](OutputStream* o) { return OpReqCancel(bNum, 0, "ADMIN", "CANCEL REQUEST", 1, o); }, &rc);
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8327}));
  EXPECT_EQ(b->cancelled, 0);
  // From the server console: the mount message only.
  const size_t before = Console().size();
  const int aNum = a->reqNum;
  text =
      Output([aNum](OutputStream* o) { return OpReqCancel(aNum, 0, "SERVER_CONSOLE", "CANCEL REQUEST", 1, o); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(a->cancelled, 1);
  // A cancel without the permanent flag leaves 2 in rc; VOLC below is cancelled with the flag and
  // gets 3.
  EXPECT_EQ(a->rc, 2);
  EXPECT_TRUE(opttest::MessageNumbers(text).empty()) << text;
  EXPECT_EQ(opttest::MessageNumbers(Console().substr(before)), std::vector<int>({8342}));
  // A cancelled request is not found again; all (1000) finds only b.
  text = Output([aNum](OutputStream* o) { return OpReqCancel(aNum, 1, "ADMIN", "CANCEL REQUEST", 1, o); }, &rc);
  EXPECT_EQ(rc, 11);
  text = Output([](OutputStream* o) { return OpReqCancel(1000, 1, "ADMIN", "CANCEL REQUEST", 1, o); }, &rc);
  EXPECT_EQ(rc, 4);
  // Another administrator gets a copy on the command's output.
  OpRequest* c = Start("VOLC", 30);
  const int cNum = c->reqNum;
  text = Output([cNum](OutputStream* o) { return OpReqCancel(cNum, 1, "ADMIN", "CANCEL REQUEST", 1, o); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8343}));
  EXPECT_EQ(c->rc, 3);
  Stop(a);
  Stop(b);
  Stop(c);
}

TEST_F(MmsOpReq, CancelMountCancelsTheWaitersRequests) {
  // Only the addresses matter, as OpReqCancelMount picks requests by the waiter pointer. VOLB has
  // the other waiter and VOLC has no time limit, so VOLA alone is cancelled.
  int waiter1 = 0, waiter2 = 0;
  OpRequest* a = Start("VOLA", 30, &waiter1);
  OpRequest* b = Start("VOLB", 30, &waiter2);
  OpRequest* c = Start("VOLC", 10000, &waiter1);
  OpReqCancelMount(&waiter1, "ADMIN");
  EXPECT_EQ(a->cancelled, 1);
  EXPECT_EQ(a->rc, 2);
  EXPECT_EQ(b->cancelled, 0);
  EXPECT_EQ(c->cancelled, 0);
  Stop(a);
  Stop(b);
  Stop(c);
}

TEST_F(MmsOpReq, RemindAtOnceAndUnknownTypesAreDiagnosed) {
  OpRequest* a = Start("VOLA", 30);
  MmsLockMutex();
  OpReqRemind(a);
  a->cancelled = 1;
  OpReqRemind(a);  // nothing for a cancelled request
  MmsUnlockMutex();
  // Type 4 is not used: a diagnostic in place of a message.
  OpRequest* odd = Start("VOLX", 30, nullptr, 4);
  OpRequest* two = Start("VOLB", 30, nullptr, 1);
  // VOLA's start and its one reminder give the two 8326; type 4 gives 9999 and type 1 gives 8318.
  EXPECT_EQ(opttest::MessageNumbers(Console()), std::vector<int>({8326, 8326, 9999, 8318})) << Console();
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Unrecognized mount request type (4)")) << Console();
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Mount side A of 6720 volume VOLB R/W")) << Console();
  Stop(a);
  Stop(odd);
  Stop(two);
}

TEST_F(MmsOpReq, ReplyAndQuery) {
  int rc = -1;
  std::string text = Output([](OutputStream* o) { return OpReqQuery(1000, o, "QUERY REQUEST"); }, &rc);
  EXPECT_EQ(rc, 11);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8346}));

  OpRequest* a = Start("VOLA", 30);
  OpRequest* b = Start("VOLB", 30, nullptr, 11);
  const int aNum = a->reqNum;
  text = Output([aNum](OutputStream* o) { return OpReqReply(aNum, o, "REPLY", "LABEL=ABC123"); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8499}));
  EXPECT_EQ(a->replied, 1);
  EXPECT_EQ(a->wakeUp, 1);
  EXPECT_STREQ(a->labelPrompt, "LABEL=ABC123");
  text = Output([](OutputStream* o) { return OpReqReply(555, o, "REPLY", nullptr); }, &rc);
  EXPECT_EQ(rc, 11);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8345}));

  // A request whose waiter examines the drive is not shown.
  MmsLockMutex();
  a->inProgress = 1;
  MmsUnlockMutex();
  text = Output([](OutputStream* o) { return OpReqQuery(1000, o, "QUERY REQUEST"); }, &rc);
  EXPECT_EQ(rc, 0);
  // Two requests are outstanding, but the output has the same messages as the query for VOLB alone
  // further down.
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8352, 8809})) << text;
  const int bNum = b->reqNum;
  text = Output([aNum](OutputStream* o) { return OpReqQuery(aNum, o, "QUERY REQUEST"); }, &rc);
  EXPECT_EQ(rc, 11);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8345}));
  MmsLockMutex();
  a->inProgress = 0;
  MmsUnlockMutex();
  text = Output([bNum](OutputStream* o) { return OpReqQuery(bNum, o, "QUERY REQUEST"); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({8352, 8809}));
  Stop(a);
  Stop(b);
}

}  // namespace
