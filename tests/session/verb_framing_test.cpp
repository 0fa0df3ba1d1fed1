// The verb transport of a session over a loopback TCP socket pair: the
// program's side is a session whose connection writes and reads the socket,
// the other side is the project's own verb client, which frames (and
// computes CRCs) independently. Covers both header forms and their limits,
// the receive-side header checks, push and flush, wait states and
// statistics, the CRC verb in the three modes, and the encipherment of
// configuration verbs.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"
#include "verb/vb_steps.h"
#include "tests/session/comm_test_support.h"
#include "tests/support/process.h"
#include "tests/support/verb_client.h"
#include "tests/support/kernel_services.h"
#include "tests/support/socket_io.h"

namespace {

using zoztest::Bytes;
using zoztest::CrcVerb;
using zoztest::ExtVerb;
using zoztest::Pattern;
using zoztest::ShortVerb;
using zoztest::VerbClient;
using zoztest::VerbCrc;

using commtest::EnsureKernel;

// The session manager's record of these tests: only its mutex is used.
SmAnchor* TestAnchor() {
  // The lambda runs once, on the first call, so every test in the process shares this one record.
  // C++ makes that first call thread-safe, and the record stays valid until the process ends.
  static SmAnchor anchor = [] {
    SmAnchor a{};
    pkCreateMutex(&a.mutex);
    return a;
  }();
  return &anchor;
}

// The program side's connection: a socket, with counters and faults.
struct Connection {
  // -1 means no socket yet; TearDown closes the descriptor only when it is 0 or above.
  int fd = -1;
  // The counters and fault flags are atomic because the callbacks need not run on the test's own
  // thread: in the abort test ConnAbort runs on the canceller while ConnRecv blocks on the test
  // thread.
  std::atomic<int> sends{0};
  std::atomic<int> pieceSends{0};
  std::atomic<int> stateInRecv{-1};  // the session's state while Recv ran
  // Null switches the recording of stateInRecv off; only the test that compares states inside Recv
  // sets it.
  SessionDescriptor* session = nullptr;
  std::atomic<int> flushes{0};
  std::atomic<int> aborts{0};
  std::atomic<bool> failSend{false};
  std::atomic<bool> failFlush{false};
  std::function<void()> duringSend;   // runs inside Send, without the mutex
  std::function<void()> duringFlush;
};

// The order matters to the tests: the attempt is counted first, so a failing send counts too, and
// the hook runs before the fault check and before a byte is written, so it sees the session in the
// middle of a send. A result other than 0 is a failure.
int ConnSend(void* handle, const void* bytes, int32_t length) {
  auto* c = static_cast<Connection*>(handle);
  c->sends.fetch_add(1);
  if (c->duringSend) c->duringSend();
  if (c->failSend.load()) return -1;
  return zoztest::SendAll(c->fd, bytes, length);
}

int ConnRecv(void* handle, void* buffer, int32_t length) {
  auto* c = static_cast<Connection*>(handle);
  // Sampled before the read, which may block, so it shows the state the session chose for this
  // receive and not one set afterwards.
  if (c->session != nullptr) c->stateInRecv = c->session->state;
  return zoztest::RecvAll(c->fd, buffer, length);
}

// A method's gathering send: the pieces in one write.
int ConnSendPieces(void* handle, const CommPiece* pieces, int32_t count) {
  // The pieces are joined in one buffer and handed to a single SendAll. The plain send counter
  // stays untouched, so a test can tell by the two counters which way the bytes went.
  auto* c = static_cast<Connection*>(handle);
  c->pieceSends.fetch_add(1);
  Bytes all;
  for (int32_t i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const unsigned char*>(pieces[i].bytes);
    all.insert(all.end(), bytes, bytes + pieces[i].length);
  }
  return zoztest::SendAll(c->fd, all.data(), static_cast<int32_t>(all.size()));
}

// A method that holds the bytes of every receive already.
int ConnInputReady(void*, int32_t) { return 1; }

// This connection buffers nothing, so a flush writes nothing: it is counted, runs its hook and
// reports the fault asked for.
int ConnFlush(void* handle) {
  auto* c = static_cast<Connection*>(handle);
  c->flushes.fetch_add(1);
  if (c->duringFlush) c->duringFlush();
  return c->failFlush.load() ? -1 : 0;
}

void ConnAbort(void* handle) {
  auto* c = static_cast<Connection*>(handle);
  c->aborts.fetch_add(1);
  // shutdown wakes a thread blocked in a read of this socket, and the descriptor stays open.
  // Closing it here would free its number for reuse while TearDown still means to close it.
  shutdown(c->fd, SHUT_RDWR);
}

const char* ConnMethod(void*) { return "Tcp/Ip"; }

// Each test gets a fresh socket pair, session and console file. The program's end belongs to
// conn_, the other end to the verb client, and the process-wide settings changed in SetUp are put
// back in TearDown.
class VerbFraming : public testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    // A fatal assertion inside a helper returns only from the helper; the wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));
    // The anchor is process-wide, so the earlier one is kept for TearDown to put back.
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, TestAnchor());

    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&conn_.fd, &peerFd));
    peer_ = std::make_unique<VerbClient>(peerFd);

    // The vector is filled by position, so the entries must follow the field order of
    // CommMethodVector. SendPieces and InputReady start out null; the tests that need them set
    // them by name.
    s_ = commtest::NewRunningNode1Session(
        4, 0x10001,
        CommMethodVector{&conn_, nullptr, ConnSend, ConnRecv, ConnFlush, ConnAbort, ConnMethod, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  }

  // gtest calls TearDown even when SetUp ended with a fatal failure, which is why the descriptor
  // and the console file are checked before they are closed.
  void TearDown() override {
    commtest::FreeSessionDescriptor(s_);
    peer_.reset();
    if (conn_.fd >= 0) close(conn_.fd);
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
    // Output is turned away from console_ before the file is closed; in the other order a late
    // message would go to a closed FILE.
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    // An unset variable and an empty one are different things, so a variable that was not set
    // before is removed again.
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }

  // Fields that other threads may change, read under the mutex.
  int Reason() { return Locked([&] { return s_->termReason; }); }
  int State() { return Locked([&] { return s_->state; }); }
  // The value is copied out while the mutex is held, and the caller compares the copy after the
  // release. The hooks can use this from inside a send or flush because the session manager calls
  // the connection without holding the mutex.
  int Locked(const std::function<int()>& read) {
    pkAcquireMutex(&TestAnchor()->mutex);
    int value = read();
    pkReleaseMutex(&TestAnchor()->mutex);
    return value;
  }

  // The bytes are copied because the verb lies in a buffer of the session that a later receive may
  // fill again or grow. A null verb, the sign of a failed receive, becomes nullopt.
  std::optional<Bytes> Receive() {
    unsigned char* verb = SmRecvVerb(s_);
    if (verb == nullptr) return std::nullopt;
    return Bytes(verb, verb + SmGetVerbLength(verb));
  }

  // Sends from the program side while the peer reads on a thread of its own
  // (a large verb does not fit in the socket's buffers).
  std::optional<zoztest::Verb> SendAndRead(Bytes& verb, int* rc) {
    std::optional<zoztest::Verb> got;
    std::thread reader([&] { got = peer_->Receive(); });
    *rc = SmSendVerb(s_, verb.data());
    // The reader writes `got`, so the join has to come before it is read and returned.
    reader.join();
    return got;
  }
  // The peer writes on a thread of its own while the program receives.
  std::optional<Bytes> WriteAndReceive(const Bytes& wire) {
    // The writer holds references to `wire` and the fixture, so it is joined before the function
    // returns, whether or not the receive succeeded.
    std::thread writer([&] { peer_->Send(wire); });
    std::optional<Bytes> got = Receive();
    writer.join();
    return got;
  }

  // The console with every run of blanks and line breaks as one blank:
  // console lines wrap at the console width.
  std::string Console() {
    // The file is read back by its name and not through console_, so text still in the stdio
    // buffer would be missed without the flush.
    std::fflush(console_);
    std::string out;
    bool blank = false;
    for (char c : dir_.read("console.txt")) {
      // `blank` remembers whether the previous character was white space, so only the first of a
      // run gives a blank. "still \n  pending" becomes "still pending", and a search text written
      // with single blanks matches wherever the line wrapped.
      bool space = c == ' ' || c == '\n' || c == '\r';
      if (space && !blank) out += ' ';
      if (!space) out += c;
      blank = space;
    }
    return out;
  }
  // Counts over everything written since SetUp, not since the last call, so in a loop the expected
  // number grows with the rounds.
  int ConsoleCount(const std::string& text) {
    std::string all = Console();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
  // Empty when ZOZUZAR_DIR was not set before the test.
  std::optional<std::string> savedDir_;
  void* savedAnchor_ = nullptr;
  Connection conn_;
  std::unique_ptr<VerbClient> peer_;
  SessionDescriptor* s_ = nullptr;
};

// Byte 3 holds the magic in both header forms. The verb is taken by value, so the caller's copy
// keeps its magic for the comparison.
Bytes WithoutMagic(Bytes verb) {
  verb[3] = 0;
  return verb;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

TEST_F(VerbFraming, BothHeaderFormsTravelWithTheMagicWrittenBySend) {
  struct Case {
    const char* name;
    Bytes verb;
  };
  // Both forms at both ends of their range: a header alone (4 or 12 bytes), and the largest verb
  // allowed. The limits count the header, hence bodies of 32768 - 4 and 1048576 - 12 bytes.
  const std::vector<Case> cases = {
      {"short, header only", ShortVerb(0x18)},
      {"short with a body", ShortVerb(0x1D, Pattern(60))},
      {"short of exactly 32 KB", ShortVerb(0x1D, Pattern(32768 - 4))},
      {"extended, header only", ExtVerb(0x9200)},
      {"extended with a body", ExtVerb(0x7A00, Pattern(500))},
      {"extended of exactly 1 MB", ExtVerb(0x100, Pattern(1048576 - 12))},
  };
  uint32_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected = c.verb;
    Bytes verb = WithoutMagic(c.verb);
    int rc = -1;
    std::optional<zoztest::Verb> got = SendAndRead(verb, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, expected);
    // SmSendVerb writes the magic into the caller's own buffer, so a verb handed to it must be
    // writable.
    EXPECT_EQ(verb[3], SM_VERB_MAGIC);
    total += static_cast<uint32_t>(expected.size());
    EXPECT_EQ(s_->lastVerb, zoztest::Verb{expected}.code());
    EXPECT_EQ(s_->lastVerbDirection, SM_VERB_SENT);
    EXPECT_EQ(State(), SESS_STATE_RUNNING);
  }
  // The header bytes count too: 4 + 64 + 32768 + 12 + 512 + 1048576 = 1081936. That fits in the
  // low half, so the high half stays 0.
  EXPECT_EQ(s_->bytesSent.lo, total);
  EXPECT_EQ(s_->bytesSent.hi, 0u);
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
}

TEST_F(VerbFraming, SendWaitsInSendWaitStateAndCountsTheWait) {
  // -1 is a start value that no check below expects, so a hook that never ran shows up as a
  // failure.
  int seen = -1;
  conn_.duringSend = [&] { seen = State(); };
  Bytes verb = ShortVerb(0x18);
  EXPECT_EQ(SmSendVerb(s_, verb.data()), 0);
  EXPECT_EQ(seen, SESS_STATE_SEND_WAIT);
  EXPECT_EQ(State(), SESS_STATE_RUNNING);
  ASSERT_TRUE(peer_->Receive().has_value());
}

TEST_F(VerbFraming, AnEndedSessionTransfersNothing) {
  // Set without the mutex, which is enough here because no other thread is using the session yet.
  s_->termReason = SESS_TERM_CANCELLED;
  Bytes verb = ShortVerb(0x18);
  EXPECT_EQ(SmSendVerb(s_, verb.data()), -1);
  EXPECT_EQ(SmFlushVerb(s_), -1);
  EXPECT_EQ(SmPushVerb(s_, verb.data()), -1);
  EXPECT_FALSE(Receive().has_value());
  // Counters of 0 show that the calls were refused before they reached the connection, and the
  // reason that was there first is kept.
  EXPECT_EQ(conn_.sends.load(), 0);
  EXPECT_EQ(conn_.flushes.load(), 0);
  EXPECT_EQ(s_->pushedVerb, 0);
  EXPECT_EQ(Reason(), SESS_TERM_CANCELLED);
}

TEST_F(VerbFraming, AFailedSendEndsTheSessionWithCommunicationFailure) {
  conn_.failSend = true;
  Bytes verb = ShortVerb(0x18);
  EXPECT_EQ(SmSendVerb(s_, verb.data()), -1);
  EXPECT_EQ(Reason(), SESS_TERM_COMM_FAILURE);
  // The session leaves the send wait on the failure path as well, and the bytes of a send that
  // failed are not counted.
  EXPECT_EQ(State(), SESS_STATE_RUNNING);
  EXPECT_EQ(s_->bytesSent.lo, 0u);
}

TEST_F(VerbFraming, AReasonSetByAnotherThreadDuringTheSendStays) {
  // The callback runs without the session manager's mutex: a canceller can
  // take it meanwhile, and its reason is the one that stays.
  conn_.duringSend = [&] {
    pkAcquireMutex(&TestAnchor()->mutex);
    s_->termReason = SESS_TERM_CANCELLED;
    pkReleaseMutex(&TestAnchor()->mutex);
  };
  Bytes verb = ShortVerb(0x18);
  // The connection itself reports success here. The -1 comes from the reason found set once the
  // send is over.
  EXPECT_EQ(SmSendVerb(s_, verb.data()), -1);
  EXPECT_EQ(Reason(), SESS_TERM_CANCELLED);
}

TEST_F(VerbFraming, AVerbShorterThanItsHeaderIsRefused) {
  Bytes verb = ShortVerb(0x18);
  // The length field says 3, less than the 4 bytes of a short header. The verb is refused without
  // a send, and the session goes on: its termination reason stays unset.
  zoztest::PutTwo(verb, 0, 3);
  EXPECT_EQ(SmSendVerb(s_, verb.data()), -1);
  EXPECT_EQ(conn_.sends.load(), 0);
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
}

TEST_F(VerbFraming, FlushCallsTheConnectionInSendWait) {
  int seen = -1;
  conn_.duringFlush = [&] { seen = State(); };
  EXPECT_EQ(SmFlushVerb(s_), 0);
  EXPECT_EQ(conn_.flushes.load(), 1);
  EXPECT_EQ(seen, SESS_STATE_SEND_WAIT);
  EXPECT_EQ(State(), SESS_STATE_RUNNING);

  // The same call with the fault switched on: a failed flush ends the session just as a failed
  // send does.
  conn_.failFlush = true;
  EXPECT_EQ(SmFlushVerb(s_), -1);
  EXPECT_EQ(Reason(), SESS_TERM_COMM_FAILURE);
}

// ---------------------------------------------------------------------------
// Program errors that stop the server
// ---------------------------------------------------------------------------

class VerbFramingDeath : public VerbFraming {};

TEST_F(VerbFramingDeath, TooLongVerbsAndASecondPushStopTheServer) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which matters in a program that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes shortOver = ShortVerb(0x8D, Pattern(32769 - 4));
  // Only the length field claims 1048577 bytes; the buffer holds 28. The check must therefore act
  // on the header alone, before the body is touched.
  Bytes extOver = ExtVerb(0x100, Bytes(16));
  zoztest::PutFour(extOver, 8, 1048577);
  EXPECT_DEATH(SmSendVerb(s_, shortOver.data()), "SMSESS003");
  EXPECT_DEATH(SmSendVerb(s_, extOver.data()), "SMSESS003");
  EXPECT_DEATH(SmPushVerb(s_, extOver.data()), "SMSESS010");
  // Both pushes stand in one death statement because it runs in a child process: a push made there
  // leaves no trace in the parent, so the second must follow in the same child.
  Bytes verb = ShortVerb(0x1D, Pattern(8));
  EXPECT_DEATH(
      {
        SmPushVerb(s_, verb.data());
        SmPushVerb(s_, verb.data());
      },
      "SMSESS012");
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

TEST_F(VerbFraming, VerbsOfEveryLengthArriveAndTheStagingBufferGrowsByTheRule) {
  struct Case {
    Bytes verb;
    uint32_t bufferAfter;  // larger of length + 8 and old size + 256
  };
  const std::vector<Case> cases = {
      {ShortVerb(0x18), 512},
      {ShortVerb(0x1D, Pattern(508)), 512},        // 512 bytes: fits
      {ShortVerb(0x1D, Pattern(509)), 768},        // 513: old + 256
      {ExtVerb(0x7A00, Pattern(5000)), 5020},      // 5012: length + 8
      {ShortVerb(0x1D, Pattern(32764)), 32776},    // 32 KB
      {ExtVerb(0x9200), 32776},
      {ExtVerb(0x100, Pattern(1048564)), 1048584},  // 1 MB
  };
  uint32_t total = 0;
  // The order of the cases matters, for each starts with the buffer the last one left. From 512, a
  // verb of 513 bytes gives max(521, 768) = 768; then 5012 bytes give max(5020, 1024) = 5020. The
  // buffer does not shrink: a 12-byte verb leaves it at 32776.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<Bytes> got = WriteAndReceive(cases[i].verb);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, cases[i].verb);
    EXPECT_EQ(s_->verbBufSize, cases[i].bufferAfter);
    EXPECT_EQ(s_->lastVerbDirection, SM_VERB_RECEIVED);
    EXPECT_EQ(s_->lastVerb, zoztest::Verb{cases[i].verb}.code());
    total += static_cast<uint32_t>(cases[i].verb.size());
  }
  EXPECT_EQ(s_->bytesReceived.lo, total);
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
}

TEST_F(VerbFraming, AWrongMagicEndsTheSessionWithProtocolError) {
  Bytes verb = ShortVerb(0x1D, Pattern(10));
  verb[3] = 0x5A;
  EXPECT_FALSE(WriteAndReceive(verb).has_value());
  EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
  EXPECT_EQ(ConsoleCount("BQX0440E"), 1);
  // The console text names the node whose session was ended.
  EXPECT_NE(Console().find("NODE1"), std::string::npos);
}

TEST_F(VerbFraming, AHeaderWhoseLengthCannotBeIsRefusedBeforeAnyAllocation) {
  struct Case {
    const char* name;
    Bytes header;
    const char* field;
  };
  // Both builders make a header with no body behind it and then overwrite its length field: two
  // bytes at offset 0 in the short form, four at offset 8 in the extended one.
  auto shortWith = [](uint32_t length) {
    Bytes h = ShortVerb(0x1D);
    zoztest::PutTwo(h, 0, length);
    return h;
  };
  auto extWith = [](uint32_t length) {
    Bytes h = ExtVerb(0x7A00);
    zoztest::PutFour(h, 8, length);
    return h;
  };
  const std::vector<Case> cases = {
      {"short of 0", shortWith(0), "field verb length of verb Identify at offset 0"},
      {"short of 3", shortWith(3), "field verb length of verb Identify at offset 0"},
      {"short over 32 KB", shortWith(32769), "field verb length of verb Identify at offset 0"},
      {"extended of 11", extWith(11), "field extended verb length of verb QueryServerOption at offset 8"},
      {"extended over 1 MB", extWith(1048577), "field extended verb length of verb QueryServerOption at offset 8"},
      {"extended of 4 GB", extWith(0xFFFFFFFFu), "field extended verb length of verb QueryServerOption at offset 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ended session receives nothing, so the reason of the previous case is cleared first. The
    // connection stays in use, so each refusal must have taken exactly the header sent, or the
    // next case would start out of step.
    s_->termReason = SESS_TERM_NONE;
    EXPECT_FALSE(WriteAndReceive(c.header).has_value());
    EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
    // Still the initial size, even after a header that claims 4 GB: the length is checked before
    // the buffer is grown.
    EXPECT_EQ(s_->verbBufSize, 512u);
    EXPECT_NE(Console().find(c.field), std::string::npos) << Console();
  }
  EXPECT_EQ(ConsoleCount("BQX0443E"), static_cast<int>(cases.size()));
}

TEST_F(VerbFraming, TheEndOfTheConnectionEndsTheSessionWithCommunicationFailure) {
  peer_->Send(Bytes{0x00, 0x20});  // half a header, then the end
  // Without the end of the stream the receive would go on waiting for the other two bytes of the
  // header.
  peer_->ShutdownWrite();
  EXPECT_FALSE(Receive().has_value());
  EXPECT_EQ(Reason(), SESS_TERM_COMM_FAILURE);
  EXPECT_EQ(State(), SESS_STATE_RUNNING);
}

TEST_F(VerbFraming, AReceiveAfterTheEndLeavesTheConnectionUnread) {
  Bytes verb = ShortVerb(0x1D, Pattern(20));
  ASSERT_TRUE(peer_->Send(verb));
  s_->termReason = SESS_TERM_IDLE_TIMEOUT;
  EXPECT_FALSE(Receive().has_value());
  // The verb is still there for a receive that may read it.
  s_->termReason = SESS_TERM_NONE;
  // The refused receive read nothing, so the whole verb is still in the socket and comes out once
  // the reason is cleared.
  EXPECT_EQ(Receive(), std::optional<Bytes>(verb));
}

TEST_F(VerbFraming, AReceiveWhileObjectDataIsPendingEndsTheSession) {
  // The session manager ends the session; without it the transport does.
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "session manager linked" : "session manager absent");
    // Takes the session manager's calls out of the transport and keeps the old table, so that the
    // round with them linked can put it back.
    VbSessionCalls saved = vbSetSessionCalls(nullptr);
    EXPECT_EQ(saved.SmAbortSession, &SmAbortSession);  // linked when the program was loaded
    if (linked) vbSetSessionCalls(&saved);
    s_->termReason = SESS_TERM_NONE;
    // The abort at the end of a round sets the handle to null, so the second round has to attach
    // the connection again.
    s_->comm.handle = &conn_;
    conn_.aborts = 0;
    // 0 counts as pending here: with this value the receive below ends the session with a data
    // error.
    s_->dataPending = 0;
    EXPECT_FALSE(Receive().has_value());
    // The table is shared by the whole process, so it is restored in both rounds. The checks
    // before this point are EXPECTs, which do not leave the test early.
    vbSetSessionCalls(&saved);
    EXPECT_EQ(Reason(), SESS_TERM_DATA_ERROR);
    EXPECT_EQ(conn_.aborts.load(), 1);
    EXPECT_EQ(s_->comm.handle, nullptr);
    // The console keeps the first round's message, so the second round finds two: each way of
    // ending the session reports once.
    EXPECT_EQ(ConsoleCount("Data still pending for session."), linked ? 1 : 2);
  }
}

TEST_F(VerbFraming, PiecesGoInOneWriteWhenTheConnectionGathers) {
  const Bytes first = ShortVerb(0x18);
  const Bytes second = ExtVerb(0x7A00, Pattern(300));
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  // The pieces only point into `first` and `second`, which must stay alive and unchanged while
  // they are sent.
  const CommPiece pieces[] = {{first.data(), static_cast<int32_t>(first.size())},
                              {second.data(), static_cast<int32_t>(second.size())}};
  struct Case {
    CommSendPiecesRtn sendPieces;
    int pieceSends;
    int sends;
  };
  // With a gathering method one call carries both pieces; with a null one the transport falls back
  // to an ordinary send for each piece.
  for (const Case& c : {Case{ConnSendPieces, 1, 0}, Case{nullptr, 0, 2}}) {
    SCOPED_TRACE(c.sendPieces != nullptr ? "gathering" : "piece by piece");
    s_->comm.SendPieces = c.sendPieces;
    conn_.pieceSends = 0;
    conn_.sends = 0;
    // This call is made with the session manager's mutex held, as are sm::ReceiveData,
    // SmSendConfirmResp and SmAbortSession in this suite. SmSendVerb, SmPushVerb and SmRecvVerb
    // are called without it.
    pkAcquireMutex(&TestAnchor()->mutex);
    EXPECT_EQ(sm::SendPieces(s_, pieces, 2), 0);
    pkReleaseMutex(&TestAnchor()->mutex);
    EXPECT_EQ(conn_.pieceSends.load(), c.pieceSends);
    EXPECT_EQ(conn_.sends.load(), c.sends);
    Bytes got(both.size());
    ASSERT_EQ(zoztest::RecvAll(peer_->fd(), got.data(), static_cast<int32_t>(got.size())), 0);
    EXPECT_EQ(got, both);
  }
  // Both ways count the same bytes: 4 + 312 = 316 in each round, 632 in all.
  EXPECT_EQ(s_->bytesSent.lo, 2 * both.size());
}

TEST_F(VerbFraming, BytesTheConnectionHoldsAreTakenWithoutAWait) {
  conn_.session = s_;
  struct Case {
    CommInputReadyRtn inputReady;
    int stateInRecv;
  };
  for (const Case& c : {Case{ConnInputReady, SESS_STATE_RUNNING}, Case{nullptr, SESS_STATE_IDLE_WAIT}}) {
    SCOPED_TRACE(c.inputReady != nullptr ? "held" : "waited for");
    s_->comm.InputReady = c.inputReady;
    const Bytes sent = Pattern(40);
    // The bytes are sent before the receive in both rounds, so the state seen in Recv depends on
    // InputReady alone and not on timing.
    peer_->Send(sent);
    Bytes got(sent.size());
    pkAcquireMutex(&TestAnchor()->mutex);
    EXPECT_EQ(sm::ReceiveData(s_, got.data(), static_cast<uint32_t>(got.size())), 0);
    pkReleaseMutex(&TestAnchor()->mutex);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(conn_.stateInRecv.load(), c.stateInRecv);
    EXPECT_EQ(State(), SESS_STATE_RUNNING);
  }
  // Later receives no longer record their state.
  conn_.session = nullptr;
}

TEST_F(VerbFraming, ReceiveWaitsIdleOutsideATransactionAndInReceiveWaitInside) {
  struct Case {
    int inTxn;
    int state;
  };
  for (const Case& c : {Case{0, SESS_STATE_IDLE_WAIT}, Case{1, SESS_STATE_RECV_WAIT}}) {
    SCOPED_TRACE(c.inTxn);
    s_->inTxn = c.inTxn;
    std::atomic<int> seen{-1};
    std::thread writer([&] {
      // The state while the program waits for the verb.
      zoztest::Bytes verb = ShortVerb(0x18);
      // The wait is bounded, so a state that never comes makes the test fail instead of hang. The
      // verb is sent even then, since the receive on the test thread would otherwise stay blocked.
      int64_t end = pkMonotonicMs() + 20000;
      while (State() != c.state && pkMonotonicMs() < end) pkYieldThread();
      // Read again after the loop. Nothing has been sent yet, so the receive is still waiting and
      // its state cannot have moved on.
      seen = State();
      peer_->Send(verb);
    });
    EXPECT_TRUE(Receive().has_value());
    writer.join();
    EXPECT_EQ(seen.load(), c.state);
    EXPECT_EQ(State(), SESS_STATE_RUNNING);
  }
}

TEST_F(VerbFraming, AbortFromAnotherThreadEndsABlockedReceive) {
  // The receive waits without the session manager's mutex, so a canceller
  // can take it, set its reason and abort the connection.
  std::thread canceller([&] {
    // Waits until the receive is under way; an abort before that would only show that an ended
    // session refuses to start one.
    int64_t end = pkMonotonicMs() + 20000;
    while (State() != SESS_STATE_IDLE_WAIT && pkMonotonicMs() < end) pkYieldThread();
    pkAcquireMutex(&TestAnchor()->mutex);
    SmAbortSession(s_, SESS_TERM_CANCELLED);
    pkReleaseMutex(&TestAnchor()->mutex);
  });
  EXPECT_FALSE(Receive().has_value());
  canceller.join();
  // The abort makes the blocked read fail, but that failure must not replace the canceller's
  // reason with a communication failure.
  EXPECT_EQ(Reason(), SESS_TERM_CANCELLED);
  EXPECT_EQ(conn_.aborts.load(), 1);
}

TEST_F(VerbFraming, AServerSignedOnAsANodeGetsItsConfirmAnswered) {
  s_->sessType = SM_SESS_SERVER_AS_NODE;
  Bytes after = ShortVerb(0x1D, Pattern(6));
  // The Confirm is used up inside the receive: it is answered with result 1, and the receive goes
  // on to the next verb, so the caller sees only `after`.
  ASSERT_TRUE(peer_->Send(ShortVerb(0x09)));
  ASSERT_TRUE(peer_->Send(after));
  EXPECT_EQ(Receive(), std::optional<Bytes>(after));
  std::optional<zoztest::Verb> answer = peer_->Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->bytes, ShortVerb(0x0A, Bytes{1}));
}

TEST_F(VerbFraming, SendConfirmRespSendsTheResultByte) {
  pkAcquireMutex(&TestAnchor()->mutex);
  int rc = SmSendConfirmResp(s_, 3);
  pkReleaseMutex(&TestAnchor()->mutex);
  EXPECT_EQ(rc, 0);
  std::optional<zoztest::Verb> answer = peer_->Receive();
  ASSERT_TRUE(answer.has_value());
  // Two bytes of length (5), the verb code 0x0A, the magic 0xA5 and the result byte 3.
  EXPECT_EQ(answer->bytes, (Bytes{0x00, 0x05, 0x0A, 0xA5, 0x03}));
}

// ---------------------------------------------------------------------------
// Push
// ---------------------------------------------------------------------------

TEST_F(VerbFraming, APushedVerbComesFirstWithoutReadingTheConnection) {
  Bytes onWire = ShortVerb(0x1D, Pattern(12));
  ASSERT_TRUE(peer_->Send(onWire));
  Bytes pushed = WithoutMagic(ExtVerb(0x9200, Pattern(900)));  // larger than the push buffer
  // The push writes the magic into the verb, as a send does: it goes in without one and comes back
  // with it. It is 12 + 900 = 912 bytes long, and the push buffer grows to length + 8 = 920.
  EXPECT_EQ(SmPushVerb(s_, pushed.data()), 0);
  EXPECT_EQ(s_->pushBufSize, 920u);
  uint32_t receivedBefore = s_->bytesReceived.lo;

  std::optional<Bytes> first = Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, ExtVerb(0x9200, Pattern(900)));
  EXPECT_EQ(s_->bytesReceived.lo, receivedBefore);  // nothing was read
  EXPECT_EQ(s_->pushedVerb, 0);
  EXPECT_EQ(Receive(), std::optional<Bytes>(onWire));
}

TEST_F(VerbFraming, DataVerbsCannotBePushed) {
  // Both forms of data verb, 0x07 and 0x100, are refused. Each refusal ends the session, so the
  // reason is cleared before the next.
  for (Bytes verb : {ShortVerb(0x07, Pattern(10)), ExtVerb(0x100, Pattern(10))}) {
    s_->termReason = SESS_TERM_NONE;
    EXPECT_EQ(SmPushVerb(s_, verb.data()), -1);
    EXPECT_EQ(Reason(), SESS_TERM_DATA_ERROR);
    EXPECT_EQ(s_->pushedVerb, 0);
  }
  EXPECT_EQ(ConsoleCount("Attempt to push Data verb."), 2);
}

// ---------------------------------------------------------------------------
// CRC verbs
// ---------------------------------------------------------------------------

TEST_F(VerbFraming, OnlyModeAllSendsACrcVerbInFrontOfAVerb) {
  struct Case {
    int mode;
    bool crcVerb;
  };
  for (const Case& c : {Case{SM_CRC_NO, false}, Case{SM_CRC_DATAONLY, false}, Case{SM_CRC_ALL, true},
                        Case{SM_CRC_UNSET, false}}) {
    SCOPED_TRACE(c.mode);
    s_->crcMode = c.mode;
    Bytes verb = ShortVerb(0x12, Pattern(300));
    // The send gets a copy, so `verb` stays as it was for computing the expected CRC and for the
    // comparison.
    Bytes sent = verb;
    EXPECT_EQ(SmSendVerb(s_, sent.data()), 0);
    if (c.crcVerb) {
      std::optional<zoztest::Verb> crc = peer_->Receive();
      ASSERT_TRUE(crc.has_value());
      // The CRC verb carries the CRC of the verb that follows and that verb's code. In the other
      // modes the first thing the peer reads must be the verb itself, so a stray CRC verb would
      // fail the comparison below.
      EXPECT_EQ(crc->bytes, CrcVerb(VerbCrc(verb), 0x12));
    }
    std::optional<zoztest::Verb> got = peer_->Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, verb);
  }
}

// One exchange as seen from the receiving side. A wrong CRC can be delivered and flagged or can
// fail the receive, so the verb, the reason and the two CRC flags are expected separately.
struct CrcCase {
  const char* name;
  int mode;
  std::vector<Bytes> wire;        // what the peer sends
  std::optional<Bytes> expected;  // the verb delivered, or none
  int reason;
  int crcFailed;
  int crcPending;  // after the receive
};

// gtest finds this by its name and prints the case's name in a failure instead of a dump of its
// bytes.
void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class CrcReceive : public VerbFraming, public testing::WithParamInterface<CrcCase> {};

TEST_P(CrcReceive, ChecksTheCoveredVerb) {
  const CrcCase& c = GetParam();
  s_->crcMode = c.mode;
  Bytes wire;
  // The parts are joined, so the CRC verb and the verb it announces arrive back to back and one
  // receive has to deal with both.
  for (const Bytes& part : c.wire) wire.insert(wire.end(), part.begin(), part.end());
  EXPECT_EQ(WriteAndReceive(wire), c.expected);
  EXPECT_EQ(Reason(), c.reason);
  EXPECT_EQ(s_->crcFailed, c.crcFailed);
  EXPECT_EQ(s_->crcPending, c.crcPending);
}

// A verb that verb validation passes whatever its body (BeginTxn), and the
// code of BackIns for the CRC verbs that announce it.
Bytes Covered() { return ShortVerb(0x12, Pattern(40)); }
Bytes Ping() { return ShortVerb(0x18); }
constexpr uint32_t kBackIns = 0x8D;

// A wrong CRC is made by flipping one bit of the right one, so it can never match by chance. The
// tests are named by index because gtest allows no blanks or punctuation in a test name, and the
// case names have both.
INSTANTIATE_TEST_SUITE_P(
    Modes, CrcReceive,
    testing::Values(
        CrcCase{"matching CRC in mode ALL", SM_CRC_ALL, {CrcVerb(VerbCrc(Covered()), 0x12), Covered()}, Covered(), 0,
                0, 0},
        CrcCase{"wrong CRC in mode ALL: delivered and flagged", SM_CRC_ALL,
                {CrcVerb(VerbCrc(Covered()) ^ 1, 0x12), Covered()}, Covered(), 0, 1, 0},
        CrcCase{"mode DATAONLY does not check a verb's CRC", SM_CRC_DATAONLY,
                {CrcVerb(VerbCrc(Covered()) ^ 1, 0x12), Covered()}, Covered(), 0, 0, 1},
        CrcCase{"SignOff after a CRC verb for BackIns is accepted unchecked", SM_CRC_ALL,
                {CrcVerb(12345, kBackIns), ShortVerb(0x14)}, ShortVerb(0x14), 0, 0, 0},
        CrcCase{"BackDel after a CRC verb for BackIns ends the session", SM_CRC_ALL,
                {CrcVerb(12345, kBackIns), ShortVerb(0x8C, Pattern(40))}, std::nullopt, SESS_TERM_DATA_ERROR, 0, 1},
        CrcCase{"a CRC verb of version 1 ends the session", SM_CRC_ALL,
                {CrcVerb(VerbCrc(Covered()), 0x12, 1), Covered()}, std::nullopt, SESS_TERM_DATA_ERROR, 0, 0},
        CrcCase{"Ping's CRC covers its header", SM_CRC_DATAONLY, {CrcVerb(VerbCrc(Ping()), 0x18), Ping()}, Ping(),
                0, 0, 0},
        CrcCase{"a wrong CRC of Ping fails the receive", SM_CRC_ALL, {CrcVerb(VerbCrc(Ping()) ^ 4, 0x18), Ping()},
                std::nullopt, SESS_TERM_COMM_FAILURE, 1, 1},
        CrcCase{"a data verb's CRC in mode ALL is its data CRC", SM_CRC_ALL,
                {CrcVerb(VerbCrc(ShortVerb(0x07, Pattern(90))), 0x07), ShortVerb(0x07, Pattern(90))},
                ShortVerb(0x07, Pattern(90)), 0, 0, 0},
        CrcCase{"a wrong data CRC in mode ALL is flagged", SM_CRC_ALL,
                {CrcVerb(VerbCrc(ShortVerb(0x07, Pattern(90))) ^ 2, 0x07), ShortVerb(0x07, Pattern(90))},
                ShortVerb(0x07, Pattern(90)), 0, 1, 0},
        CrcCase{"mode NO ignores the CRC verb", SM_CRC_NO, {CrcVerb(7, kBackIns), ShortVerb(0x1D, Pattern(3))},
                ShortVerb(0x1D, Pattern(3)), 0, 0, 0}),
    [](const testing::TestParamInfo<CrcCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(VerbFraming, ADataCrcIsKeptForTheDataStream) {
  s_->crcMode = SM_CRC_DATAONLY;
  Bytes data = ShortVerb(0x07, Pattern(100));
  // This CRC is not computed from the data. In mode DATAONLY the receive does not judge it: it
  // stores it apart from the verb CRC and leaves it pending.
  Bytes wire = CrcVerb(0xCAFE, 0x07);
  wire.insert(wire.end(), data.begin(), data.end());
  EXPECT_EQ(WriteAndReceive(wire), std::optional<Bytes>(data));
  EXPECT_EQ(s_->expectedDataCrc, 0xCAFEu);
  EXPECT_EQ(s_->expectedVerbCrc, 0u);
  EXPECT_EQ(s_->expectedVerbCode, 0x07u);
  EXPECT_EQ(s_->crcPending, 1);
}

TEST_F(VerbFraming, ModeNoReportsCrcVerbsOncePerSession) {
  s_->crcMode = SM_CRC_NO;
  // The second round sends the same pair again: the verb is delivered both times, but the warning
  // appears on the console once.
  for (int i = 0; i < 2; ++i) {
    Bytes verb = ShortVerb(0x1D, Pattern(5));
    Bytes wire = CrcVerb(VerbCrc(verb), 0x1D);
    wire.insert(wire.end(), verb.begin(), verb.end());
    EXPECT_EQ(WriteAndReceive(wire), std::optional<Bytes>(verb));
  }
  EXPECT_EQ(ConsoleCount("BQX1859W"), 1);
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
}

// ---------------------------------------------------------------------------
// Encipherment
// ---------------------------------------------------------------------------

const unsigned char kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

// Undoes the encipherment with the DES routines directly, not through the session, so a test can
// check what was really on the wire.
Bytes Deciphered(const Bytes& verb, size_t headerLength, const unsigned char* key) {
  uint32_t w1 = 0, w2 = 0;
  desKeyWords(key, &w1, &w2);
  DesKeySchedule* schedule = nullptr;
  EXPECT_EQ(desOpenKey(w1, w2, &schedule), 0);
  unsigned char chain[8];
  // Each verb starts from the same initial chaining value, so it can be deciphered without the
  // verbs before it.
  desGetChainingValue(chain);
  Bytes out = verb;
  // Works in place and only behind the header. The length stays the same, as enciphering adds no
  // padding to a verb.
  desEncodeData(schedule, DES_DECIPHER, chain, out.data() + headerLength, static_cast<int>(out.size() - headerLength));
  desCloseKey(schedule);
  return out;
}

TEST_F(VerbFraming, TheTwentySevenConfigurationVerbsAreTheEncipheredOnes) {
  std::vector<uint32_t> enciphered;
  // The step of 0x100 visits only codes whose low byte is 0. From 0x2100 to 0x3D00 there are 29 of
  // them; without 0x2200 and 0x2600, which stay clear, 27 remain.
  for (uint32_t code = 0; code < 0x40000; code += 0x100)
    if (sm::IsEncipheredCode(code)) enciphered.push_back(code);
  ASSERT_EQ(enciphered.size(), 27u);
  EXPECT_EQ(enciphered.front(), 0x2100u);
  EXPECT_EQ(enciphered.back(), 0x3D00u);
  for (uint32_t clear : {0x2000u, 0x2200u, 0x2600u, 0x3E00u, 0x2501u, 0x25u})
    EXPECT_EQ(sm::IsEncipheredCode(clear), 0) << std::hex << clear;
}

// QryProfile as verb validation accepts it: the profile-name pair at 12,
// one more byte of fixed part, then the name.
Bytes QryProfile(const std::string& name) {
  // The name's length goes into one byte, so a name may have at most 255 bytes. PROFILE_ONE has
  // 11: the body is 16 bytes, the verb 28, and the name starts at offset 17 of the verb.
  Bytes body(5 + name.size(), 0);
  body[3] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < name.size(); ++i) body[5 + i] = static_cast<uint8_t>(name[i]);
  return ExtVerb(0x2500, body);
}

TEST_F(VerbFraming, AConfigurationVerbTravelsEncipheredOnlyUnderAKey) {
  struct Case {
    const char* name;
    Bytes verb;
    bool key;
    bool enciphered;
  };
  const Bytes text = zoztest::ToBytes("PROFILE_ONE policy text of 43 bytes.....");
  const std::vector<Case> cases = {
      {"QryProfile without a key", QryProfile("PROFILE_ONE"), false, false},
      {"QryProfile with a key", QryProfile("PROFILE_ONE"), true, true},
      {"EndRefConfig with a key", ExtVerb(0x2100, text), true, true},
      {"EndQryProfileResp with a key", ExtVerb(0x2700, text), true, true},
      {"RefConfigResp with a key stays clear", ExtVerb(0x2200, text), true, false},
      {"QryProfileResp with a key stays clear", ExtVerb(0x2600, text), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key bytes are copied in every case, so the flag alone decides whether they are used.
    s_->hasSessionKey = c.key ? 1 : 0;
    std::memcpy(s_->sessionKey, kKey, 8);
    const Bytes& plain = c.verb;
    Bytes verb = plain;
    int rc = -1;
    std::optional<zoztest::Verb> got = SendAndRead(verb, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->bytes.size(), plain.size());
    // The header has to stay readable, since the receiver needs the length and the code before it
    // can tell whether and how much to decipher.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, got->bytes.begin()));  // header in clear
    if (c.enciphered) {
      EXPECT_NE(got->bytes, plain);
      EXPECT_EQ(Deciphered(got->bytes, 12, kKey), plain);
    } else {
      EXPECT_EQ(got->bytes, plain);
    }
    // The receiving side deciphers with the same key before the verb is
    // checked.
    EXPECT_EQ(WriteAndReceive(got->bytes), std::optional<Bytes>(plain));
    // The same key serves both directions here, because the enciphered bytes the peer read are
    // sent back to the session they came from.
    EXPECT_EQ(Reason(), SESS_TERM_NONE);
  }
}

TEST_F(VerbFraming, AnOutboundServerSessionsKeyIsTheOneUsed) {
  SmServSess outbound{};
  outbound.keyValid = 1;
  std::memcpy(outbound.sessionKey, kKey, 8);
  outbound.session = s_;
  s_->servSess = &outbound;
  // The session's own key is switched off, so the verb can only have been enciphered with the key
  // of the outbound record.
  s_->hasSessionKey = 0;
  Bytes plain = ExtVerb(0x2700, Pattern(64));
  Bytes verb = plain;
  int rc = -1;
  std::optional<zoztest::Verb> got = SendAndRead(verb, &rc);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Deciphered(got->bytes, 12, kKey), plain);
  // `outbound` lives on this test's stack, so the session must not point to it when TearDown frees
  // the descriptor.
  s_->servSess = nullptr;
}

}  // namespace
