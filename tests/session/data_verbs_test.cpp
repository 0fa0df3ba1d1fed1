// Object data on a session over a loopback TCP socket pair: the program side
// is a session whose connection reads and writes the socket, the other side
// the project's own verb client, which frames and computes CRCs by itself.
// Covers how a restore cuts an object into data verbs (the three forms),
// object-header recognition across calls, the Confirm pacing of both
// directions with ConfirmResp and ConfirmRespNum, the data CRC, the store's
// data callback with its ending verb, the absorb of unwanted data, the
// backup-set object callback and the audit checker.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inventory/im.h"
#include "inventory/im_objsession.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "tests/session/comm_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"
#include "tests/support/verb_client.h"
#include "tests/support/kernel_services.h"

namespace {

using zoztest::Bytes;
using zoztest::CrcVerb;
using zoztest::ExtVerb;
using zoztest::Pattern;
using zoztest::ShortVerb;
using zoztest::VerbClient;
using zoztest::VerbCrc;

using signontest::ConnAbort;
using signontest::ConnFlush;
using signontest::ConnMethod;
using signontest::ConnRecv;
using signontest::ConnSend;
using signontest::EnsureKernel;
using signontest::Slice;
using signontest::TestAnchor;

// A stored object header: a self-describing BackInsNorm of `length` bytes.
Bytes ObjectHeader(uint32_t length = 100) { return ShortVerb(0x8F, Pattern(length - 4, 0x33)); }

Bytes Confirm() { return ShortVerb(VERB_Confirm); }
Bytes ConfirmResp(uint8_t result) { return ShortVerb(VERB_ConfirmResp, {result}); }
Bytes ConfirmRespNum(uint8_t result, uint16_t interval) {
  return ShortVerb(VERB_ConfirmRespNum, {result, static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)});
}
Bytes DataVerb(const Bytes& data) { return ShortVerb(VERB_Data, data); }
Bytes EndTxn() { return ShortVerb(VERB_EndTxn, {0, 0}); }

class DataVerbs : public testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, TestAnchor());

    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&fd_, &peerFd));
    peer_ = std::make_unique<VerbClient>(peerFd);

    s_ = commtest::NewRunningNode1Session(
        4, 7,
        CommMethodVector{&fd_, nullptr, ConnSend, ConnRecv, ConnFlush, ConnAbort, ConnMethod, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  }

  void TearDown() override {
    commtest::FreeSessionDescriptor(s_);
    peer_.reset();
    if (fd_ >= 0) close(fd_);
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }

  // One data verb as the client saw it.
  struct Piece {
    uint32_t code;
    Bytes data;
  };
  // Reads verbs until `bytes` of object data have arrived (CRC verbs are
  // kept in `crcs` when given); stops early at a verb that is no data verb,
  // which goes to `other`.
  std::vector<Piece> ReadData(size_t bytes, std::vector<zoztest::Verb>* crcs = nullptr,
                              std::optional<zoztest::Verb>* other = nullptr) {
    std::vector<Piece> pieces;
    size_t got = 0;
    while (got < bytes) {
      std::optional<zoztest::Verb> v = peer_->Receive(5000);
      if (!v) break;
      if (v->code() == zoztest::kCrcVerbCode) {
        if (crcs != nullptr) crcs->push_back(*v);
        continue;
      }
      if (v->code() != VERB_Data && v->code() != VERB_ExtendedData && v->code() != VERB_PartialObjData) {
        if (other != nullptr) *other = v;
        break;
      }
      got += v->body().size();
      pieces.push_back({v->code(), v->body()});
    }
    return pieces;
  }

  static Bytes Joined(const std::vector<Piece>& pieces) {
    Bytes all;
    for (const Piece& p : pieces) all.insert(all.end(), p.data.begin(), p.data.end());
    return all;
  }

  int SendData(const Bytes& b) { return SmSendData(s_, b.data(), static_cast<uint32_t>(b.size())); }
  // Sends on a thread of its own while the test reads (an object larger than
  // the socket's buffers would block the send).
  std::thread SendAsync(const Bytes& b, int* rc) {
    return std::thread([this, &b, rc] { *rc = SendData(b); });
  }

  std::string Console() {
    std::fflush(console_);
    std::string out;
    bool blank = false;
    for (char c : dir_.read("console.txt")) {
      bool space = c == ' ' || c == '\n' || c == '\r';
      if (space && !blank) out += ' ';
      if (!space) out += c;
      blank = space;
    }
    return out;
  }
  bool ConsoleHas(const std::string& text) { return Console().find(text) != std::string::npos; }

  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
  std::optional<std::string> savedDir_;
  void* savedAnchor_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<VerbClient> peer_;
  SessionDescriptor* s_ = nullptr;
};

// ---------------------------------------------------------------------------
// Restore: how an object is cut into data verbs
// ---------------------------------------------------------------------------

struct CutCase {
  const char* name;
  uint32_t size;
  bool extended;
  bool partial;
  uint32_t code;
  std::vector<size_t> pieces;
};

class RestoreCut : public DataVerbs, public testing::WithParamInterface<CutCase> {};

TEST_P(RestoreCut, SendsTheObjectInVerbsOfItsForm) {
  const CutCase& c = GetParam();
  s_->objectHeaderSize = -2;  // an object without header
  s_->newRetrieve = 1;
  s_->extendedDataOk = c.extended ? 1 : 0;
  s_->sendPartialData = c.partial ? 1 : 0;
  s_->partialObjDataOk = c.partial ? 1 : 0;
  Bytes object = Pattern(c.size, 9);
  int rc = -9;
  std::thread sender = SendAsync(object, &rc);
  std::vector<Piece> pieces = ReadData(c.size);
  sender.join();
  EXPECT_EQ(rc, 0);
  std::vector<size_t> sizes;
  for (const Piece& p : pieces) {
    EXPECT_EQ(p.code, c.code);
    sizes.push_back(p.data.size());
  }
  EXPECT_EQ(sizes, c.pieces);
  EXPECT_EQ(Joined(pieces), object);
  EXPECT_EQ(I64toLL(s_->objectBytes), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RestoreCut,
    testing::Values(CutCase{"DataVerbs", 100000, false, false, VERB_Data, {32764, 32764, 32764, 1708}},
                    CutCase{"ExactlyOneDataVerb", 32764, false, false, VERB_Data, {32764}},
                    CutCase{"ExtendedData", 100000, true, false, VERB_ExtendedData, {100000}},
                    CutCase{"ExtendedDataAboveOneVerb", 1048565, true, false, VERB_ExtendedData, {1048564, 1}},
                    CutCase{"PartialForm", 40000, false, true, VERB_PartialObjData, {16382, 23618}},
                    CutCase{"PartialFormInOne", 32764, true, true, VERB_PartialObjData, {32764}}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST_F(DataVerbs, DataCrcVerbCoversEachDataVerbHeaderAndData) {
  s_->crcMode = SM_CRC_DATAONLY;
  s_->objectHeaderSize = -2;
  s_->newRetrieve = 1;
  Bytes object = Pattern(40000, 3);
  ASSERT_EQ(SendData(object), 0);
  // CRC verb, Data, CRC verb, Data: each CRC over the verb that follows.
  for (size_t at = 0, i = 0; i < 2; ++i) {
    std::optional<zoztest::Verb> crc = peer_->Receive(5000);
    std::optional<zoztest::Verb> data = peer_->Receive(5000);
    ASSERT_TRUE(crc && data);
    ASSERT_EQ(crc->code(), zoztest::kCrcVerbCode);
    EXPECT_EQ(zoztest::FourAt(crc->bytes, 13), VerbCrc(data->bytes));
    EXPECT_EQ(zoztest::FourAt(crc->bytes, 17), static_cast<uint32_t>(VERB_Data));
    EXPECT_EQ(data->body(), Slice(object, at, data->body().size()));
    at += data->body().size();
  }
}

// ---------------------------------------------------------------------------
// Restore: the object header in front of the data
// ---------------------------------------------------------------------------

TEST_F(DataVerbs, HeaderInOneBytePiecesIsRecognisedAndDroppedFromTheData) {
  s_->objectState = SM_OBJ_HEADER_AHEAD;  // the node session sent the header already
  s_->newRetrieve = 1;
  Bytes header = ObjectHeader(100);
  Bytes data = Pattern(5000, 4);
  for (size_t i = 0; i < header.size(); ++i) {
    ASSERT_EQ(SmSendData(s_, &header[i], 1), 0) << "byte " << i;
    if (i == 3) {
      EXPECT_EQ(s_->objectHeaderSize, 100);
    }
  }
  ASSERT_EQ(SendData(data), 0);
  EXPECT_EQ(Joined(ReadData(data.size())), data);
  EXPECT_EQ(s_->newRetrieve, 0);
}

TEST_F(DataVerbs, HeaderAndDataInOneCallAndAMismatchedSizeInRangeIsTaken) {
  s_->objectState = SM_OBJ_HEADER_AHEAD;
  s_->newRetrieve = 1;
  s_->objectHeaderSize = 90;  // the catalogue says 90, the data says 100
  Bytes object = ObjectHeader(100);
  Bytes data = Pattern(300, 5);
  object.insert(object.end(), data.begin(), data.end());
  ASSERT_EQ(SendData(object), 0);
  EXPECT_EQ(Joined(ReadData(data.size())), data);
  EXPECT_TRUE(ConsoleHas("Object header size mismatch, replacing 90 with 100."));
}

TEST_F(DataVerbs, DataWithoutHeaderGoesOutWhole) {
  // Header size unknown and the bytes carry no mark: the four bytes looked
  // at are the object's first data.
  s_->newRetrieve = 1;
  Bytes object = Pattern(10, 1);
  ASSERT_EQ(SmSendData(s_, object.data(), 2), 0);
  ASSERT_EQ(SmSendData(s_, object.data() + 2, 8), 0);
  EXPECT_EQ(Joined(ReadData(object.size())), object);
}

struct BadHeaderCase {
  const char* name;
  int16_t knownSize;
  Bytes first;
  const char* diagnostic;
};

class BadHeader : public DataVerbs, public testing::WithParamInterface<BadHeaderCase> {};

TEST_P(BadHeader, IsRefusedWith13AndTheRestoreStateIsReset) {
  const BadHeaderCase& c = GetParam();
  s_->newRetrieve = 1;
  s_->objectHeaderSize = c.knownSize;
  EXPECT_EQ(SendData(c.first), SM_RC_BAD_OBJECT_HEADER);
  EXPECT_TRUE(ConsoleHas(c.diagnostic)) << Console();
  EXPECT_EQ(s_->objectHeaderSize, 0);
  EXPECT_EQ(s_->verbHdrPushLen, 0);
  EXPECT_FALSE(peer_->Receive(100));  // nothing went out
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeader,
    testing::Values(
        // Marked as a verb, but BackInsNorm of 20 bytes is below its range.
        BadHeaderCase{"LengthOutOfRange", 0, {0x00, 20, 0x8F, 0xA5, 1, 2}, "Invalid Object Header Encountered."},
        // The catalogue knows a header, the data starts with another verb.
        BadHeaderCase{"NotSelfDescribing", 100, {0x00, 100, 0x07, 0xA5}, "Invalid verb in Object Header."},
        BadHeaderCase{"KnownSizeButLengthOutOfRange", 100, {0x20, 0x00, 0x8F, 0xA5}, "Invalid object header size 8192."}),
    [](const testing::TestParamInfo<BadHeaderCase>& info) { return std::string(info.param.name); });

TEST_F(DataVerbs, ShortHeaderCountLeftWhenTheRetrieveIsNoLongerNew) {
  s_->newRetrieve = 1;
  Bytes two = {0x00, 100};
  ASSERT_EQ(SendData(two), 0);
  s_->newRetrieve = 0;
  EXPECT_EQ(SendData(Pattern(10)), SM_RC_BAD_OBJECT_HEADER);
  EXPECT_TRUE(ConsoleHas("Invalid verb header push length 2."));
}

TEST_F(DataVerbs, HeaderThatTheNodeSessionCannotSendEndsTheObject) {
  // Without the client node session no insert verb can be built.
  s_->newRetrieve = 1;
  EXPECT_EQ(SendData(ObjectHeader(100)), -1);
  EXPECT_EQ(s_->objectHeaderSize, 0);
  EXPECT_FALSE(peer_->Receive(100));
}

TEST_F(DataVerbs, EndedSessionSendsNothing) {
  s_->termReason = SESS_TERM_CANCELLED;
  s_->objectHeaderSize = -2;
  EXPECT_EQ(SendData(Pattern(100)), -1);
  EXPECT_EQ(SmSendData(s_, nullptr, 0), 0);
  EXPECT_FALSE(peer_->Receive(100));
}

// ---------------------------------------------------------------------------
// Confirm pacing of a restore
// ---------------------------------------------------------------------------

struct ConfirmCase {
  const char* name;
  Bytes answer;
  int rc;
  int state;         // objectState after
  int mode;          // confirmMode after (from 1)
  int32_t interval;  // confirmInterval after (from 0)
};

class ConfirmAnswer : public DataVerbs, public testing::WithParamInterface<ConfirmCase> {};

TEST_P(ConfirmAnswer, DecidesHowTheRestoreGoesOn) {
  const ConfirmCase& c = GetParam();
  s_->confirmMode = 1;
  s_->objectState = SM_OBJ_IN_PROGRESS;
  ASSERT_TRUE(peer_->Send(c.answer));
  EXPECT_EQ(SmSendConfirmation(s_), c.rc);
  std::optional<zoztest::Verb> confirm = peer_->Receive(5000);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->bytes, Confirm());
  EXPECT_EQ(s_->objectState, c.state);
  EXPECT_EQ(s_->confirmMode, c.mode);
  EXPECT_EQ(s_->confirmInterval, c.interval);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConfirmAnswer,
    testing::Values(ConfirmCase{"GoOn", ConfirmResp(1), 0, SM_OBJ_IN_PROGRESS, 1, 0},
                    ConfirmCase{"Refused", ConfirmResp(0), -1, SM_OBJ_IN_PROGRESS, 1, 0},
                    ConfirmCase{"NumStop", ConfirmRespNum(2, 3), -1, SM_OBJ_STOP, 1, 3},
                    ConfirmCase{"NumSkip", ConfirmRespNum(3, 5), -1, SM_OBJ_SKIP, 2, 5},
                    ConfirmCase{"NumLargeOnly", ConfirmRespNum(4, 0), 0, SM_OBJ_IN_PROGRESS, 1, 0},
                    ConfirmCase{"NumOther", ConfirmRespNum(1, 7), 0, SM_OBJ_IN_PROGRESS, 1, 7},
                    ConfirmCase{"AnotherVerb", EndTxn(), -1, SM_OBJ_IN_PROGRESS, 1, 0}),
    [](const testing::TestParamInfo<ConfirmCase>& info) { return std::string(info.param.name); });

TEST_F(DataVerbs, SkipWithIntervalThenConfirmAfterEveryFiveDataVerbs) {
  // First object: the client skips it and asks for a Confirm every 5 verbs.
  s_->nqrMode = 1;
  s_->confirmMode = 1;
  ASSERT_TRUE(peer_->Send(ConfirmRespNum(3, 5)));
  EXPECT_EQ(SmSendConfirmation(s_), -1);
  EXPECT_EQ(s_->objectState, SM_OBJ_SKIP);
  ASSERT_TRUE(peer_->Receive(5000));

  // Next object, 12 Data verbs: a Confirm after the 5th and the 10th.
  ResetRestoreVars(s_);
  s_->objectState = SM_OBJ_HEADER_SENT;  // its insert verb went first
  s_->objectHeaderSize = -2;
  s_->newRetrieve = 1;
  ASSERT_TRUE(peer_->Send(ConfirmResp(1)));
  ASSERT_TRUE(peer_->Send(ConfirmResp(1)));
  Bytes object = Pattern(12 * SM_DATA_VERB_MAX);
  int rc = -9;
  std::thread sender = SendAsync(object, &rc);
  std::vector<uint32_t> codes;
  for (int i = 0; i < 14; ++i) {
    std::optional<zoztest::Verb> v = peer_->Receive(5000);
    if (!v) break;
    codes.push_back(v->code());
  }
  sender.join();
  EXPECT_EQ(rc, 0);
  std::vector<uint32_t> expected;
  for (int i = 1; i <= 12; ++i) {
    expected.push_back(VERB_Data);
    if (i % 5 == 0) expected.push_back(VERB_Confirm);
  }
  EXPECT_EQ(codes, expected);
}

TEST_F(DataVerbs, ByteThresholdAsksForOneConfirmOutsideANoQueryRestore) {
  s_->objectHeaderSize = -2;
  s_->newRetrieve = 1;
  s_->confirmByteThreshold = SM_CONFIRM_BYTE_THRESHOLD;
  ASSERT_TRUE(peer_->Send(ConfirmResp(1)));
  ASSERT_EQ(SendData(Pattern(40000)), 0);  // below the threshold
  ASSERT_EQ(SendData(Pattern(40000)), 0);  // reaches it: one Confirm
  ASSERT_EQ(SendData(Pattern(40000)), 0);  // no more
  std::vector<uint32_t> codes;
  for (std::optional<zoztest::Verb> v; (v = peer_->Receive(200));) codes.push_back(v->code());
  std::vector<uint32_t> expected = {VERB_Data, VERB_Data, VERB_Data, VERB_Data, VERB_Confirm, VERB_Data, VERB_Data};
  EXPECT_EQ(codes, expected);
  EXPECT_EQ(s_->confirmByteThreshold, 0u);
}

// ---------------------------------------------------------------------------
// Store: the data callback
// ---------------------------------------------------------------------------

TEST_F(DataVerbs, StoreReadsDataVerbsAnswersConfirmAndPushesTheEndingVerb) {
  Bytes object = Pattern(100000, 6);
  Bytes wire;
  auto add = [&](const Bytes& verb) { wire.insert(wire.end(), verb.begin(), verb.end()); };
  add(DataVerb(Slice(object, 0, 32764)));
  add(Confirm());  // in the middle: answered, and the data goes on
  add(ExtVerb(VERB_ExtendedData, Slice(object, 32764, 60000)));
  add(DataVerb(Slice(object, 92764, 100000 - 92764)));
  add(EndTxn());
  std::thread writer([&] { peer_->Send(wire); });

  ASSERT_EQ(SmBeginRecvData(s_), 0);
  EXPECT_EQ(s_->dataPending, 0);
  EXPECT_NE(s_->throughputStart.year, 0);
  Bytes got;
  std::vector<unsigned char> buffer(7000);
  for (;;) {
    uint32_t n = 0;
    ASSERT_EQ(SmRecvNextData(s_, buffer.data(), static_cast<uint32_t>(buffer.size()), &n), 0);
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    if (n < buffer.size()) break;
  }
  writer.join();
  EXPECT_EQ(got, object);
  EXPECT_EQ(I64toLL(s_->objectBytes), 100000);
  EXPECT_EQ(s_->dataPending, -1);
  // Once the data has ended, further calls deliver nothing.
  uint32_t n = 1;
  EXPECT_EQ(SmRecvNextData(s_, buffer.data(), 10, &n), 0);
  EXPECT_EQ(n, 0u);
  std::optional<zoztest::Verb> answer = peer_->Receive(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, ConfirmResp(1));
  unsigned char* next = SmRecvVerb(s_);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(SmGetVerbCode(next), static_cast<uint32_t>(VERB_EndTxn));
}

TEST_F(DataVerbs, StoreOfNoBytesDeliversThePushedHeaderThenNothing) {
  // The node session pushed the object's insert verb as its header.
  Bytes header = ObjectHeader(100);
  ASSERT_EQ(SmPushVerb(s_, header.data()), 0);
  s_->objectHeaderSize = 100;
  ASSERT_TRUE(peer_->Send(EndTxn()));
  ASSERT_EQ(SmBeginRecvData(s_), 0);
  unsigned char buffer[64];
  Bytes got;
  uint32_t n = 0;
  // The header arrives in pieces of the caller's size and is not object data.
  do {
    ASSERT_EQ(SmRecvNextData(s_, buffer, sizeof(buffer), &n), 0);
    got.insert(got.end(), buffer, buffer + n);
  } while (n == sizeof(buffer));
  EXPECT_EQ(got, header);
  EXPECT_EQ(I64toLL(s_->objectBytes), 0);
  EXPECT_EQ(s_->dataPending, -1);
  unsigned char* next = SmRecvVerb(s_);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(SmGetVerbCode(next), static_cast<uint32_t>(VERB_EndTxn));
}

TEST_F(DataVerbs, StoreRefusesToBeginOverPendingDataOrAPushedVerb) {
  ASSERT_EQ(SmBeginRecvData(s_), 0);
  EXPECT_EQ(SmBeginRecvData(s_), -1);
  EXPECT_EQ(s_->termReason, SESS_TERM_DATA_ERROR);
  EXPECT_TRUE(ConsoleHas("Data still pending for session."));
}

TEST_F(DataVerbs, StoreDataCrcMismatchOnlyFlagsTheSession) {
  s_->crcMode = SM_CRC_DATAONLY;
  Bytes good = DataVerb(Pattern(1000, 1));
  Bytes bad = DataVerb(Pattern(1000, 2));
  Bytes wire = CrcVerb(VerbCrc(good), VERB_Data);
  wire.insert(wire.end(), good.begin(), good.end());
  Bytes second = CrcVerb(VerbCrc(good), VERB_Data);  // does not match `bad`
  wire.insert(wire.end(), second.begin(), second.end());
  wire.insert(wire.end(), bad.begin(), bad.end());
  Bytes end = EndTxn();
  wire.insert(wire.end(), end.begin(), end.end());
  ASSERT_TRUE(peer_->Send(wire));
  ASSERT_EQ(SmBeginRecvData(s_), 0);
  unsigned char buffer[1000];
  uint32_t n = 0;
  ASSERT_EQ(SmRecvNextData(s_, buffer, sizeof(buffer), &n), 0);
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(s_->crcFailed, 0);
  ASSERT_EQ(SmRecvNextData(s_, buffer, sizeof(buffer), &n), 0);
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(s_->crcFailed, 1);
  EXPECT_EQ(s_->termReason, SESS_TERM_NONE);
}

struct StoreEndCase {
  const char* name;
  Bytes wire;
  int reason;
  const char* console;  // empty: nothing looked for
};

class StoreEnd : public DataVerbs, public testing::WithParamInterface<StoreEndCase> {};

TEST_P(StoreEnd, EndsTheStoreWithMinusOne) {
  const StoreEndCase& c = GetParam();
  ASSERT_TRUE(peer_->Send(c.wire));
  ASSERT_EQ(SmBeginRecvData(s_), 0);
  unsigned char buffer[100];
  uint32_t n = 0;
  EXPECT_EQ(SmRecvNextData(s_, buffer, sizeof(buffer), &n), -1);
  EXPECT_EQ(s_->termReason, c.reason);
  if (*c.console != 0) {
    EXPECT_TRUE(ConsoleHas(c.console)) << Console();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreEnd,
    testing::Values(StoreEndCase{"DataVerbWithoutData", ShortVerb(VERB_Data), SESS_TERM_PROTOCOL_ERROR,
                                 "ended: a data verb arrived without data"},
                    StoreEndCase{"ExtendedWithoutData", ExtVerb(VERB_ExtendedData), SESS_TERM_PROTOCOL_ERROR,
                                 "ended: a data verb arrived without data"},
                    StoreEndCase{"SignOffEndsTheData", ShortVerb(VERB_SignOff), SESS_TERM_NONE, ""},
                    StoreEndCase{"BadMagic", {0, 8, 7, 0x00, 1, 2, 3, 4}, SESS_TERM_PROTOCOL_ERROR,
                                 "without the verb mark"}),
    [](const testing::TestParamInfo<StoreEndCase>& info) { return std::string(info.param.name); });

TEST_F(DataVerbs, FirstByteCheckRefusesAChunkThatBeginsWithOne) {
  Bytes data = Pattern(50, 1);
  data[0] = 1;
  ASSERT_TRUE(peer_->Send(DataVerb(data)));
  ASSERT_EQ(SmBeginRecvData(s_), 0);
  s_->firstByteCheck = 1;
  unsigned char buffer[100];
  uint32_t n = 0;
  EXPECT_EQ(SmRecvNextData(s_, buffer, sizeof(buffer), &n), -1);
  EXPECT_EQ(s_->firstByteCheckFailed, 1);
  EXPECT_EQ(s_->firstByteCheck, 0);
}

TEST_F(DataVerbs, AbsorbDiscardsTheDataAnswersConfirmAndPushesTheEnd) {
  Bytes wire = DataVerb(Pattern(10000));
  Bytes confirm = Confirm();
  Bytes more = ExtVerb(VERB_ExtendedData, Pattern(9000));
  Bytes end = EndTxn();
  for (const Bytes* b : {&confirm, &more, &end}) wire.insert(wire.end(), b->begin(), b->end());
  ASSERT_TRUE(peer_->Send(wire));
  ASSERT_EQ(SmBeginRecvData(s_), 0);
  EXPECT_EQ(SmAbsorbData(s_, 4), 0);
  std::optional<zoztest::Verb> answer = peer_->Receive(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, ConfirmResp(4));
  unsigned char* next = SmRecvVerb(s_);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(SmGetVerbCode(next), static_cast<uint32_t>(VERB_EndTxn));
}

// ---------------------------------------------------------------------------
// Backup sets: the object callback
// ---------------------------------------------------------------------------

// An ObjectInsNorm record of `objType` whose file-space name is `fsName`.
Bytes ObjectInsNorm(int objType, const std::string& fsName) {
  Bytes body(149 - 12, 0);
  body[35 - 12] = static_cast<uint8_t>(objType);
  // file-space name pair at 26: offset 0 from the end of the fixed part
  zoztest::PutTwo(body, 26 - 12, 0);
  zoztest::PutTwo(body, 28 - 12, static_cast<uint32_t>(fsName.size()));
  body.insert(body.end(), fsName.begin(), fsName.end());
  return ExtVerb(VERB_ObjectInsNorm, body);
}

TEST_F(DataVerbs, BackupSetRecordsByMode) {
  Bytes setHeader = ExtVerb(VERB_ObjectSetInsNorm, Pattern(100));
  Bytes toc = ExtVerb(VERB_ObjectSetTOCIndex, Bytes(24, 0));
  Bytes fs = ObjectInsNorm(8, "/home");
  Bytes file = ObjectInsNorm(1, "/home");

  s_->backupSetMode = SM_BSET_TOC;
  EXPECT_EQ(SmSendObject(s_, setHeader.data(), static_cast<uint32_t>(setHeader.size())), 0);
  EXPECT_EQ(SmSendObject(s_, fs.data(), static_cast<uint32_t>(fs.size())), 0);
  EXPECT_EQ(SmSendObject(s_, toc.data(), static_cast<uint32_t>(toc.size())), SM_RC_STREAM_DONE);
  EXPECT_FALSE(peer_->Receive(100));

  // A file-space query answers the matching file spaces and stops at the
  // first object.
  s_->backupSetMode = SM_BSET_FS_QUERY;
  s_->backupSetFsPattern = "/ho\x18";  // encoded "/ho*"
  s_->backupSetFsPatternLength = 4;
  EXPECT_EQ(SmSendObject(s_, fs.data(), static_cast<uint32_t>(fs.size())), 0);
  std::optional<zoztest::Verb> answer = peer_->Receive(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), static_cast<uint32_t>(VERB_FSQryRespEnhanced));
  uint32_t nameLength = zoztest::TwoAt(answer->bytes, 6);
  ASSERT_EQ(nameLength, 5u);
  uint32_t nameAt = 76 + zoztest::TwoAt(answer->bytes, 4);
  EXPECT_EQ(std::string(answer->bytes.begin() + nameAt, answer->bytes.begin() + nameAt + 5), "/home");
  Bytes other = ObjectInsNorm(8, "/var");
  EXPECT_EQ(SmSendObject(s_, other.data(), static_cast<uint32_t>(other.size())), 0);
  EXPECT_EQ(SmSendObject(s_, file.data(), static_cast<uint32_t>(file.size())), SM_RC_STREAM_DONE);
  EXPECT_FALSE(peer_->Receive(100));

  // A restore forwards the set header; an object the query does not select
  // (here: no inventory to select it) is skipped with its data.
  s_->backupSetMode = SM_BSET_RESTORE;
  EXPECT_EQ(SmSendObject(s_, setHeader.data(), static_cast<uint32_t>(setHeader.size())), 0);
  std::optional<zoztest::Verb> forwarded = peer_->Receive(5000);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->bytes, setHeader);
  EXPECT_EQ(SmSendObject(s_, file.data(), static_cast<uint32_t>(file.size())), 0);
  EXPECT_EQ(s_->objectState, SM_OBJ_SKIP);
  // A set's data verb: its 39-byte fixed part (bitfile id at 23) before
  // the object's data.
  Bytes fixed(39, 0);
  fixed[0] = 1;
  fixed[6] = 1;
  fixed[18] = 5;
  Bytes framedBody = fixed;
  Bytes data = Pattern(5000);
  framedBody.insert(framedBody.end(), data.begin(), data.end());
  Bytes framed = ExtVerb(VERB_FramedData, framedBody);
  EXPECT_EQ(SmSendObject(s_, framed.data(), static_cast<uint32_t>(framed.size())), 0);
  EXPECT_FALSE(peer_->Receive(100));

  // Framed data of an object being restored goes out as data verbs.
  s_->objectState = SM_OBJ_HEADER_SENT;
  s_->objectBytes = Make64(0);
  EXPECT_EQ(SmSendObject(s_, framed.data(), static_cast<uint32_t>(framed.size())), 0);
  EXPECT_EQ(Joined(ReadData(5000)), Pattern(5000));
  EXPECT_EQ(I64toLL(s_->objectBytes), 5000);
}

// An object record of `objType` with its node, file space, delimiter,
// names and owner in their fields.
Bytes ObjectRecord(int objType, const std::string& node, const std::string& fs, const std::string& hl,
                   const std::string& ll, const std::string& owner) {
  Bytes body(149 - 12, 0);
  body[34 - 12] = '/';
  body[35 - 12] = static_cast<uint8_t>(objType);
  uint32_t at = 0;
  for (auto [field, text] : {std::pair<int, const std::string*>{14, &node}, {26, &fs}, {36, &hl}, {40, &ll},
                             {52, &owner}}) {
    zoztest::PutTwo(body, static_cast<size_t>(field - 12), at);
    zoztest::PutTwo(body, static_cast<size_t>(field - 12 + 2), static_cast<uint32_t>(text->size()));
    body.insert(body.end(), text->begin(), text->end());
    at += static_cast<uint32_t>(text->size());
  }
  return ExtVerb(VERB_ObjectInsNorm, body);
}

// A restore passes on the directories its object session selects, by the
// node, file space, delimiter, names and owner of each record.
TEST_F(DataVerbs, BackupSetRestoreSelectsThroughTheObjectSession) {
  ObjSession* os = nullptr;
  const std::string any(1, '\x18');
  ASSERT_EQ(imInitObjSession(nullptr, 3, s_, 1, 5, "ALPHA", 5, "", 0, "ALPHA", 5, any.data(), 1, 2, 0, &os), 0);
  ASSERT_EQ(imAddObjFilter(os, "/home", 5, "/d/", 3, any.data(), 1), 0);
  s_->objectSession = os;
  s_->backupSetMode = SM_BSET_RESTORE;
  Bytes selected = ObjectRecord(2, "ALPHA", "/home", "/d/", "sub", "ann");
  EXPECT_EQ(SmSendObject(s_, selected.data(), static_cast<uint32_t>(selected.size())), 0);
  std::optional<zoztest::Verb> forwarded = peer_->Receive(5000);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->bytes, selected);
  for (Bytes other : {ObjectRecord(2, "BRAVO", "/home", "/d/", "sub", "ann"),
                             ObjectRecord(2, "ALPHA", "/var", "/d/", "sub", "ann"),
                             ObjectRecord(2, "ALPHA", "/home", "/e/", "sub", "ann")}) {
    EXPECT_EQ(SmSendObject(s_, other.data(), static_cast<uint32_t>(other.size())), 0);
    EXPECT_EQ(s_->objectState, SM_OBJ_SKIP);
  }
  EXPECT_FALSE(peer_->Receive(100));
  s_->objectSession = nullptr;
  imEndObjSession(&os);
}

TEST_F(DataVerbs, BackupSetRefusesIllegalBuffersAndUnknownVerbs) {
  Bytes noMagic = ExtVerb(VERB_ObjectSetInsNorm, Pattern(20));
  noMagic[3] = 0x5A;
  EXPECT_EQ(SmSendObject(s_, noMagic.data(), static_cast<uint32_t>(noMagic.size())), -1);
  EXPECT_TRUE(ConsoleHas("SendObject received an illegal buffer (5a)"));
  Bytes unknown = ShortVerb(VERB_Data, Pattern(20));
  EXPECT_EQ(SmSendObject(s_, unknown.data(), static_cast<uint32_t>(unknown.size())), -1);
  EXPECT_TRUE(ConsoleHas("invalid verb (7) received"));
  Bytes truncated = ExtVerb(VERB_ObjectInsNorm, Pattern(50));  // shorter than its fixed part
  EXPECT_EQ(SmSendObject(s_, truncated.data(), static_cast<uint32_t>(truncated.size())), -1);
  Bytes longer = ExtVerb(VERB_ObjectSetInsNorm, Pattern(20));
  EXPECT_EQ(SmSendObject(s_, longer.data(), 16), -1);  // the buffer is shorter than the verb
}

// ---------------------------------------------------------------------------
// Audit of stored verb streams
// ---------------------------------------------------------------------------

TEST_F(DataVerbs, AuditFollowsAResidualHeaderAcrossPieces) {
  SmAuditVolDesc* audit = smBeginAuditVol(1);
  ASSERT_NE(audit, nullptr);
  Bytes stream = ObjectHeader(100);
  Bytes data = Pattern(50);
  stream.insert(stream.end(), data.begin(), data.end());
  int32_t headerSize = -7;
  int result = 0;
  HiLo64 residual = Make64(0);
  EXPECT_EQ(smAuditBitfile(s_, residual, audit, stream.data(), 2, &headerSize, &result), 0);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(smAuditBitfile(s_, residual, audit, stream.data() + 2, 60, &headerSize, &result), 0);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(smAuditBitfile(s_, residual, audit, stream.data() + 62, 88, &headerSize, &result), 0);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(smAuditBitfile(s_, residual, audit, data.data(), 10, &headerSize, &result), 0);
  EXPECT_EQ(result, 1);
  smEndAuditVol(audit);
}

TEST_F(DataVerbs, AuditRefusesAResidualWithoutHeaderAndNeedsTheInventory) {
  SmAuditVolDesc* audit = smBeginAuditVol(0);
  ASSERT_NE(audit, nullptr);
  Bytes data = Pattern(50);
  int32_t headerSize = 0;
  int result = 0;
  EXPECT_EQ(smAuditBitfile(s_, Make64(0), audit, data.data(), 50, &headerSize, &result), 14);
  EXPECT_TRUE(ConsoleHas("Invalid residual header detected."));
  // Another bitfile: its header size comes from the inventory, which is not
  // there in this build.
  EXPECT_EQ(smAuditBitfile(s_, Make64(42), audit, data.data(), 50, &headerSize, &result), 4);
  smEndAuditVol(audit);
}

}  // namespace

// ---------------------------------------------------------------------------
// Through the TCP/IP method: its buffered sends and receives
// ---------------------------------------------------------------------------


namespace {

class DataVerbsOverTcp : public commtest::CommFixture {
 protected:
  void SetUp() override {
    commtest::CommFixture::SetUp();
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, TestAnchor());
  }
  void TearDown() override {
    commtest::CommFixture::TearDown();
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
  }
  void* savedAnchor_ = nullptr;
};

// The program restores 100,000 bytes to a client without ExtendedData and
// asks for a Confirm at the byte threshold: the Confirm must reach the client
// although the method buffers what is sent.
TEST_F(DataVerbsOverTcp, RestoreWithAConfirmInTheMiddle) {
  std::atomic<int> result{-9};
  commtest::SetHandler([&](const CommMethodVector& vector) {
    SessionDescriptor s{};
    std::memcpy(s.eyeCatcher, "SESSDESC", 8);
    s.sessNum = 9;
    s.state = SESS_STATE_RUNNING;
    s.dataPending = -1;
    s.verbBufPtr = static_cast<unsigned char*>(PK_ALLOC(512));
    s.verbBufSize = 512;
    s.pushBufPtr = static_cast<unsigned char*>(PK_ALLOC(512));
    s.pushBufSize = 512;
    s.comm = vector;
    s.objectHeaderSize = -2;
    s.newRetrieve = 1;
    s.confirmByteThreshold = SM_CONFIRM_BYTE_THRESHOLD;
    Bytes object = Pattern(100000, 8);
    int rc = SmSendData(&s, object.data(), 70000);
    if (rc == 0) rc = SmSendData(&s, object.data() + 70000, 30000);
    if (rc == 0) rc = SmFlushVerb(&s);
    PK_FREE(s.verbBufPtr);
    PK_FREE(s.pushBufPtr);
    result.store(rc);
    return 0;
  });
  int port = StartMethods();
  ASSERT_NE(port, 0);
  VerbClient client;
  ASSERT_TRUE(client.Connect(port));
  Bytes data;
  std::vector<uint32_t> codes;
  while (data.size() < 100000) {
    std::optional<zoztest::Verb> v = client.Receive(10000);
    ASSERT_TRUE(v) << "after " << data.size() << " bytes";
    codes.push_back(v->code());
    if (v->code() == VERB_Confirm) {
      ASSERT_TRUE(client.Send(ConfirmResp(1)));
      continue;
    }
    Bytes body = v->body();
    data.insert(data.end(), body.begin(), body.end());
  }
  EXPECT_EQ(data, Pattern(100000, 8));
  // 32,764 + 32,764 + 4,472 reach the threshold: the Confirm, then 30,000.
  std::vector<uint32_t> expected = {VERB_Data, VERB_Data, VERB_Data, VERB_Confirm, VERB_Data};
  EXPECT_EQ(codes, expected);
  EXPECT_TRUE(commtest::PollUntil([&] { return result.load() != -9; }));
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
