// Recovery of virtual-volume sessions against another server on a loopback
// port (retry period and interval on the program's clock, cancel, the read
// position restored), the policy answer with its faults, and the OBJINFO and
// FSINFO records.
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "tests/session/outbound_test_support.h"

namespace {

using namespace outboundtest;

// ---------------------------------------------------------------------------
// OBJINFO and FSINFO
// ---------------------------------------------------------------------------

class OutboundRecordTest : public OutboundFixture {};

TEST_F(OutboundRecordTest, ObjInfoRoundTripAndLayout) {
  // The buffer is filled with 0xEE so that a byte the writer leaves out cannot pass for a zero,
  // such as the name offset checked below.
  unsigned char record[128];
  std::memset(record, 0xEE, sizeof(record));
  record[9] = 1;  // the writer leaves byte 9 as it is
  const unsigned char date1[7] = {0x07, 0xE9, 12, 24, 10, 20, 30};
  const unsigned char date2[7] = {0xFF, 0xFF, 0, 0, 0, 0, 0};
  // HiLo64 takes its low word first, so this value is 0x1122334455667788; the record must hold it
  // high byte first, whatever the machine's own byte order.
  HiLo64 first{0x55667788, 0x11223344};
  int length = 0;
  ASSERT_EQ(sm::SetObjInfo(record, first, HiLo64{2, 0}, HiLo64{3, 0}, "VOL.OBJ", date1, date2, 0, &length), 0);
  // The length is the 45-byte fixed part plus the 7 characters of the name, 52 in all; no
  // terminator is counted.
  EXPECT_EQ(length, 45 + 7);
  EXPECT_EQ(record[0], 1);
  const unsigned char high[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(record + 1, high, 8), 0);
  EXPECT_EQ(record[9], 1);
  EXPECT_EQ(record[10], 2);  // the flag argument was 0
  // The name is described by a pair of two-byte fields: an offset counted from the end of the
  // fixed part, here 0, and a length.
  EXPECT_EQ(GetTwo(record + 41), 0);
  EXPECT_EQ(GetTwo(record + 43), 7);

  HiLo64 a{}, b{}, c{};
  char name[16];
  unsigned char d1[7], d2[7];
  // Both start at a value the parser does not give here, so an out that was left unset fails the
  // checks.
  int flag10 = -1, flag9 = -1;
  ASSERT_EQ(sm::ParseObjInfo(record, length, &a, &b, &c, name, sizeof(name), d1, d2, &flag10, &flag9), 0);
  EXPECT_EQ(a.hi, first.hi);
  EXPECT_EQ(a.lo, first.lo);
  EXPECT_EQ(b.lo, 2u);
  EXPECT_EQ(c.lo, 3u);
  EXPECT_STREQ(name, "VOL.OBJ");
  EXPECT_EQ(std::memcmp(d1, date1, 7), 0);
  EXPECT_EQ(std::memcmp(d2, date2, 7), 0);
  // The flag does not travel as given: 0 is stored as 2 and must be read back as 0, while byte 9
  // comes back as it stands.
  EXPECT_EQ(flag10, 0);
  EXPECT_EQ(flag9, 1);
  // Every out is optional.
  EXPECT_EQ(sm::ParseObjInfo(record, length, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                             nullptr),
            0);
}

TEST_F(OutboundRecordTest, BadObjInfoIsRefused) {
  unsigned char record[64] = {};
  int length = 0;
  // With the one-character name the record is 46 bytes long, the base from which each case departs
  // in one respect.
  sm::SetObjInfo(record, HiLo64{1, 0}, HiLo64{}, HiLo64{}, "N", nullptr, nullptr, 1, &length);
  // Version and name length are patched into the record, while the record length is only passed to
  // the parser. A length of 44 is one below the fixed part, and a name length of 2 needs 45 + 2 =
  // 47 bytes where 46 are given.
  struct Case {
    const char* what;
    int version;
    int recordLength;
    int nameLength;
    const char* diagnostic;
  } cases[] = {
      {"version 2", 2, length, 1, "Invalid version in OBJINFO 2"},
      {"shorter than its fixed part", 1, 44, 1, "Invalid OBJINFO length"},
      {"name past the end", 1, length, 2, "Invalid OBJINFO length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record[0] = static_cast<unsigned char>(c.version);
    SetTwo(record + 43, static_cast<uint32_t>(c.nameLength));
    char name[8];
    EXPECT_EQ(sm::ParseObjInfo(record, c.recordLength, nullptr, nullptr, nullptr, name, sizeof(name), nullptr,
                               nullptr, nullptr, nullptr),
              2);
    std::string console = Console();
    EXPECT_NE(console.find("BQX4374E"), std::string::npos) << console;
    EXPECT_NE(console.find(c.diagnostic), std::string::npos) << console;
  }
}

// The record is a version byte and a four-byte value stored high byte first, so its length has to
// be exactly 5: a longer one is refused just as an empty one is.
TEST_F(OutboundRecordTest, FsInfo) {
  unsigned char record[8] = {};
  int length = 0;
  ASSERT_EQ(sm::SetFsInfo(record, 0x01020304, &length), 0);
  EXPECT_EQ(length, 5);
  const unsigned char expected[5] = {1, 1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(record, expected, 5), 0);
  uint32_t value = 0;
  ASSERT_EQ(sm::ParseFsInfo(record, 5, &value), 0);
  EXPECT_EQ(value, 0x01020304u);

  EXPECT_EQ(sm::ParseFsInfo(record, 6, &value), 2);
  std::string console = Console();
  EXPECT_NE(console.find("BQX4374E"), std::string::npos);
  EXPECT_NE(console.find("Invalid FSINFO length 6 <5>"), std::string::npos) << console;
  EXPECT_EQ(sm::ParseFsInfo(record, 0, &value), 2);
  // The length is right this time, so the refusal comes from the version byte alone.
  record[0] = 2;
  EXPECT_EQ(sm::ParseFsInfo(record, 5, &value), 2);
  EXPECT_NE(Console().find("Invalid version in FSINFO 2"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The policy answer
// ---------------------------------------------------------------------------

Bytes Item(uint16_t type, const Bytes& value) {
  Bytes item(4, 0);
  PutTwo(item, 0, static_cast<uint32_t>(4 + value.size()));
  PutTwo(item, 2, type);
  item.insert(item.end(), value.begin(), value.end());
  return item;
}
Bytes Name(uint16_t type, const std::string& text) { return Item(type, Bytes(text.begin(), text.end())); }
Bytes Four(uint16_t type, uint32_t v) {
  Bytes b(4, 0);
  zoztest::PutFour(b, 0, v);
  return Item(type, b);
}
Bytes Two(uint16_t type, uint32_t v) {
  Bytes b(2, 0);
  PutTwo(b, 0, v);
  return Item(type, b);
}
// Items follow each other without separators or padding; a reader finds the next one only by the
// length of the current one.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// A copy group with the fields the parser keeps; only retention and destination vary, since these
// two decide whether the group is usable. With destination "POOL" its sub-items take 12 + 8 + 8 +
// 6 + 6 = 40 bytes, and the item 44.
Bytes CopyGroup(uint32_t retention, const std::string& destination) {
  return Item(4001, Cat({Name(4010, "STANDARD"), Name(4110, destination), Four(4020, retention), Two(4030, 3),
                         Two(4080, 4)}));
}
Bytes Class(const std::string& name, uint32_t id, const Bytes& copyGroup) {
  return Item(3000, Cat({Name(3010, name), Four(3020, id), copyGroup}));
}
// Builds the answer verb: a 4-byte header, the offset and length pair of the run, and the run from
// byte 8 on. The offset counts from the end of that fixed part. The verb's own length is written
// last, because ShortVerb could only count the 8 bytes it was given.
Bytes PSQryResp(const Bytes& run) {
  Bytes v = ShortVerb(0xA1, Bytes(4, 0));
  PutTwo(v, 4, 0);
  PutTwo(v, 6, static_cast<uint32_t>(run.size()));
  v.insert(v.end(), run.begin(), run.end());
  PutTwo(v, 0, static_cast<uint32_t>(v.size()));
  return v;
}

// These tests call the parser directly on a verb in memory, with no peer and no sign-on, so the
// descriptor is a plain zeroed block instead of one from CreateSessionDesc.
class OutboundPolicyTest : public OutboundFixture {
 protected:
  void SetUp() override {
    OutboundFixture::SetUp();
    d_ = static_cast<SmServSess*>(std::calloc(1, sizeof(SmServSess)));
    // Message 4382 names the server, and the tests look for this name in it.
    std::strcpy(d_->targetName, "PEER1");
  }
  void TearDown() override {
    std::free(d_);
    OutboundFixture::TearDown();
  }
  SmServSess* d_ = nullptr;
};

TEST_F(OutboundPolicyTest, TheDefaultClassIsTakenWhereverItsNameStands) {
  // The default class's name comes after the classes; names are cut to 30.
  Bytes run = Cat({Name(2010, "STANDARD_DOMAIN_WITH_A_VERY_LONG_NAME"), Class("OTHER", 7, CopyGroup(9, "POOLX")),
                   Name(9999, "skipped"), Class("MC1", 42, CopyGroup(30, "ARCHPOOL")), Name(2040, "MC1")});
  Bytes verb = PSQryResp(run);
  ASSERT_EQ(sm::ParsePSQryResp(d_, verb.data()), 0) << Console();
  // The 37 characters sent are cut to the first 30, and the result is still terminated.
  EXPECT_STREQ(d_->domainName, "STANDARD_DOMAIN_WITH_A_VERY_LO");
  EXPECT_EQ(std::strlen(d_->domainName), 30u);
  EXPECT_STREQ(d_->defaultMcName, "MC1");
  EXPECT_EQ(d_->defaultMcId, 42u);
  ASSERT_EQ(d_->hasCopyGroup, 1);
  EXPECT_STREQ(d_->copyGroup.name, "STANDARD");
  EXPECT_STREQ(d_->copyGroup.destination, "ARCHPOOL");
  EXPECT_EQ(d_->copyGroup.value4020, 30u);
  EXPECT_EQ(d_->copyGroup.value4030, 3u);
  EXPECT_EQ(d_->copyGroup.value4080, 4u);
}

TEST_F(OutboundPolicyTest, UnusableAnswersGiveMessage4382) {
  Bytes tooShort = Name(2040, "MC1");
  // A length under 4 would not even carry a reader past the item's head.
  PutTwo(tooShort, 0, 3);  // a length below the item's own head
  Bytes pastEnd = Name(2040, "MC1");
  // The item is really 7 bytes long and the last of its run, so 40 reaches beyond the field.
  PutTwo(pastEnd, 0, 40);
  Bytes innerPastEnd = Class("MC1", 1, CopyGroup(5, "POOL"));
  // Offset 4 is the length of the first sub-item, just behind the class's own head. The class
  // holds 59 bytes of sub-items, so 200 crosses its end although the class's own length is right.
  PutTwo(innerPastEnd, 4, 200);  // the class's name item runs past the class
  // The first three runs are well formed but describe a policy that cannot be used; the last three
  // have a broken length. The result is 2 for both kinds, and only the message text tells them
  // apart.
  struct Case {
    const char* what;
    Bytes run;
    const char* text;
  } cases[] = {
      {"default class absent", Cat({Name(2040, "MC1"), Class("MC2", 1, CopyGroup(5, "POOL"))}),
       "default management class was not found"},
      {"retention 0", Cat({Name(2040, "MC1"), Class("MC1", 1, CopyGroup(0, "POOL"))}), "keeps nothing"},
      {"no destination", Cat({Name(2040, "MC1"), Class("MC1", 1, CopyGroup(5, ""))}), "has no destination"},
      {"item shorter than its head", Cat({Name(2010, "D"), tooShort}), "not well formed"},
      {"item past the field", Cat({Name(2010, "D"), pastEnd}), "not well formed"},
      {"sub-item past its class", Cat({Name(2040, "MC1"), innerPastEnd}), "not well formed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes verb = PSQryResp(c.run);
    EXPECT_EQ(sm::ParsePSQryResp(d_, verb.data()), 2);
    std::string console = Console();
    EXPECT_NE(console.find("BQX4382E"), std::string::npos) << console;
    EXPECT_NE(console.find("PEER1"), std::string::npos) << console;
    EXPECT_NE(console.find(c.text), std::string::npos) << console;
  }
  // A field that runs past the verb.
  Bytes verb = PSQryResp(Name(2040, "MC1"));
  // The run is 7 bytes and the verb 15, so a field length of 100 fails before any item can be
  // relied on.
  PutTwo(verb, 6, 100);
  EXPECT_EQ(sm::ParsePSQryResp(d_, verb.data()), 2);
}

TEST_F(OutboundPolicyTest, NamesOfAnEbcdicServerAreConverted) {
  auto ebcdic = [](const std::string& text) {
    Bytes b(text.begin(), text.end());
    ConvertToEbcdic(b.data(), static_cast<int>(b.size()));
    return b;
  };
  // The code page is what differs from the other tests, where it stays 0 and names are taken as
  // they arrive.
  d_->targetCodePage = 22;
  // Only the names are converted; lengths, types and the class id are binary in either case. The
  // copy group's names are left unconverted here and are not checked, and its retention of 1 is
  // enough for it to be accepted.
  Bytes run = Cat({Item(2040, ebcdic("MC1")),
                   Item(3000, Cat({Item(3010, ebcdic("MC1")), Four(3020, 5), CopyGroup(1, "POOL")}))});
  Bytes verb = PSQryResp(run);
  ASSERT_EQ(sm::ParsePSQryResp(d_, verb.data()), 0) << Console();
  EXPECT_STREQ(d_->defaultMcName, "MC1");
  EXPECT_EQ(d_->defaultMcId, 5u);
}

// ---------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------

class OutboundRecoveryTest : public OutboundFixture {
 protected:
  // Defines the server and makes a descriptor as if a volume were open on it; the period is in
  // minutes and the interval in seconds. The file space id must not be 0, or the read position
  // cannot be restored. A null result is reported here but must also be checked by the caller, who
  // owns the descriptor and ends it with Close or DestroySessionDesc.
  SmServSess* VolumeDesc(int port, int period, int interval, int openMode = 1) {
    Define("PEER1", port);
    SmServSess* d = sm::CreateSessionDesc("PEER1", "VOL1", "FS1", period, interval);
    EXPECT_NE(d, nullptr);
    if (d != nullptr) {
      d->openMode = openMode;
      d->fsId = 77;
    }
    return d;
  }
};

TEST_F(OutboundRecoveryTest, RecoveredSessionIsRepositionedForItsKindOfRead) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    // Each pass defines PEER1 again, with the port of a new peer, so the earlier definition has to
    // go first.
    admServerListResetForTest();
    exchanges_.calls.clear();
    exchanges_.fsInfo = 9;  // differs from the grace period recorded here (5): written back
    OtherServer peer;
    SmServSess* d = VolumeDesc(peer.port(), 1, 1, mode);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(sm::TryRecoverSession(d), 0) << Console();
    EXPECT_EQ(d->convState, SM_CONV_READY);
    EXPECT_EQ(d->connFailed, 0);
    // The order matters: sign-on queries come first, then the file space with its update, and the
    // read is repositioned last. Open mode 1 restores a full read and mode 2 a partial one.
    std::vector<std::string> expected{"serverQry", "psQry", "queryFileSpace", "updateFsInfo",
                                      mode == 1 ? "full" : "partial"};
    EXPECT_EQ(exchanges_.calls, expected);
    std::string console = Console();
    EXPECT_NE(console.find("BQX4385I"), std::string::npos) << console;
    EXPECT_NE(console.find("BQX4386I"), std::string::npos) << console;

    // A session that still answers Ping is kept: no new sign-on.
    exchanges_.calls.clear();
    ASSERT_EQ(sm::PerformRetry(d), 0);
    // The count still stands at the one connection of the recovery, and the only exchange repeated
    // is the repositioning.
    EXPECT_EQ(peer.peer().connections(), 1);
    EXPECT_EQ(exchanges_.calls, std::vector<std::string>{mode == 1 ? "full" : "partial"});
    Close(d);
  }
}

TEST_F(OutboundRecoveryTest, WithoutAnOpenVolumeNothingIsTried) {
  OtherServer peer;
  SmServSess* d = VolumeDesc(peer.port(), 1, 1, SM_OPEN_NONE);
  ASSERT_NE(d, nullptr);
  // The open mode is checked before any connection is made, so the peer sees none.
  EXPECT_EQ(sm::TryRecoverSession(d), 2);
  EXPECT_EQ(peer.peer().connections(), 0);
  sm::DestroySessionDesc(d);
}

TEST_F(OutboundRecoveryTest, RetryPeriodAndInterval) {
  struct Case {
    const char* what;
    int period;     // minutes
    int interval;   // seconds
    double speed;   // of the program's clock
    bool severalAttempts;
  } cases[] = {
      // A period of 0 ends with the first failed attempt that took a
      // millisecond or more, without the hour's wait.
      {"period 0", 0, 3600, 2000, false},
      // An interval of 0 retries at once until the period has passed.
      {"interval 0", 1, 0, 1000, true},
      {"interval 10 s", 1, 10, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admServerListResetForTest();
    OtherServer peer;
    peer.script.version = KVOVERS + 1;  // every attempt fails at Identify
    SmServSess* d = VolumeDesc(peer.port(), c.period, c.interval);
    ASSERT_NE(d, nullptr);
    // The faster clock shortens the waits: at 1000 a period of one minute lasts about 60 ms and an
    // interval of 10 s about 10 ms. It is set just before the call and put back right after it.
    pkSetClockForTest(c.speed, 0);
    EXPECT_EQ(sm::TryRecoverSession(d), 10);
    pkSetClockForTest(1, 0);
    if (c.severalAttempts) {
      EXPECT_GE(peer.peer().connections(), 2);
    } else {
      EXPECT_EQ(peer.peer().connections(), 1);
    }
    std::string console = Console();
    EXPECT_NE(console.find("BQX4378E"), std::string::npos) << console;
    EXPECT_NE(console.find("VOL1 on server PEER1"), std::string::npos) << console;
    // Giving up leaves the descriptor signed off with its failure mark cleared, so it can be
    // destroyed without a Close.
    EXPECT_EQ(d->convState, SM_CONV_NOT_SIGNED_ON);
    EXPECT_EQ(d->connFailed, 0);
    sm::DestroySessionDesc(d);
  }
}

TEST_F(OutboundRecoveryTest, CancelStopsTheRetries) {
  OtherServer peer;
  peer.script.version = KVOVERS + 1;
  // With a period of 60 minutes on the normal clock, only the cancel can end this test soon.
  SmServSess* d = VolumeDesc(peer.port(), 60, 1);
  ASSERT_NE(d, nullptr);
  // The cancel is set before the call, so the outcome does not depend on timing. It is honoured
  // after a failed attempt, not before the first, hence one connection for each of the two calls
  // below.
  __atomic_store_n(&d->cancel, 1, __ATOMIC_RELEASE);
  EXPECT_EQ(sm::TryRecoverSession(d), 2);
  EXPECT_EQ(peer.peer().connections(), 1);
  EXPECT_EQ(sm::RestartSession(d), 10);
  EXPECT_EQ(peer.peer().connections(), 2);
  // Message 4378 belongs to a period that has run out; a cancelled retry does not issue it.
  EXPECT_EQ(Console().find("BQX4378E"), std::string::npos);
  sm::DestroySessionDesc(d);
}

TEST_F(OutboundRecoveryTest, UnknownFileSpaceCannotBeRepositioned) {
  OtherServer peer;
  SmServSess* d = VolumeDesc(peer.port(), 0, 1);
  ASSERT_NE(d, nullptr);
  // This overrides the id from VolumeDesc. The peer accepts the sign-on, so what fails is the step
  // after it, and the period of 0 keeps that from being retried for long.
  d->fsId = 0;
  pkSetClockForTest(2000, 0);
  EXPECT_EQ(sm::TryRecoverSession(d), 2);
  pkSetClockForTest(1, 0);
  EXPECT_NE(Console().find("BQX4371E"), std::string::npos);
  Close(d);
}

TEST_F(OutboundRecoveryTest, RestartSignsOnAgainOrGivesUpAfterThePeriod) {
  {
    OtherServer peer;
    SmServSess* d = VolumeDesc(peer.port(), 0, 1);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(sm::StartConversation(d, 0), 0);
    // Unlike PerformRetry, a restart does not keep a session that still works: it signs on anew,
    // which makes the second connection.
    ASSERT_EQ(sm::RestartSession(d), 0) << Console();
    EXPECT_EQ(peer.peer().connections(), 2);
    EXPECT_NE(d->session, nullptr);
    EXPECT_EQ(d->convState, SM_CONV_READY);
    Close(d);
  }
  admServerListResetForTest();
  // Nothing listens on this port, so the connection itself fails. The period of 0 must end the
  // retries before the interval of an hour is waited out, which would take 1.8 s even at a clock
  // speed of 2000.
  SmServSess* d = VolumeDesc(ClosedPort(), 0, 3600);
  ASSERT_NE(d, nullptr);
  pkSetClockForTest(2000, 0);
  EXPECT_EQ(sm::RestartSession(d), 2);
  pkSetClockForTest(1, 0);
  EXPECT_NE(Console().find("BQX4378E"), std::string::npos);
  sm::DestroySessionDesc(d);
}

}  // namespace
