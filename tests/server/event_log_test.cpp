// The EventLog verb and the pieces of event forwarding that need no peer:
// the verb's bytes and every malformed form its reader refuses, the source
// trail with its shortening, and the receiver set of the event vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/event_log.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The struct only borrows: text, inserts and trail must outlive its last use. Temporaries passed
// inside a BuildVerb call last until that full expression ends, which is long enough. The count is
// separate from the insert bytes, so a test can claim 11 inserts with none present.
SmEventLogFields Fields(const std::string& text, const Bytes& inserts, int count, const std::string& trail) {
  SmEventLogFields f{};
  f.number = 14123;
  f.severity = 2;
  f.insertCount = count;
  f.charset = SM_CHARSET_ASCII;
  f.text = reinterpret_cast<const unsigned char*>(text.data());
  f.textLength = static_cast<int>(text.size());
  f.inserts = inserts.data();
  f.insertLength = static_cast<int>(inserts.size());
  f.trail = reinterpret_cast<const unsigned char*>(trail.data());
  f.trailLength = static_cast<int>(trail.size());
  return f;
}

// Builds into a buffer of the largest size and cuts it to the length returned. A result of zero or
// less becomes an empty vector, which is how the tests recognise a refused build.
Bytes BuildVerb(const SmEventLogFields& f) {
  Bytes v(SM_EVENTLOG_MAX);
  int n = smBuildEventLog(f, v.data(), static_cast<int>(v.size()));
  v.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return v;
}

TEST(EventLogVerb, IsWrittenByteForByteAndReadsBackEqual) {
  const std::string text = "BQY4123I x";
  const Bytes inserts = {1, 2, 3};
  const std::string trail = "NODE1>SRVA";
  Bytes v = BuildVerb(Fields(text, inserts, 1, trail));
  // Numbers are big-endian: 0x372B is 14123. Each part is an offset and a length, with offsets
  // counted from the end of the 30-byte fixed part: text at 0, inserts at 10, trail at 13. The
  // total is 30 + 10 + 3 + 10 = 53.
  const Bytes expected = {
      0x00, 0x35, 0xE0, 0xA5,  // length 53, EventLog
      0x37, 0x2B,              // 14123
      0x02,                    // severity
      0x00, 0x01,              // one insert
      0x15,                    // ASCII
      0x00, 0x0A, 0x00, 0x03,  // inserts after the text
      0x00, 0x00, 0x00, 0x0A,  // text first
      0x00, 0x0D, 0x00, 0x0A,  // trail last
      0, 0, 0, 0, 0, 0, 0, 0,  // reserved
      'B', 'Q', 'Y', '4', '1', '2', '3', 'I', ' ', 'x', 1, 2, 3,
      'N', 'O', 'D', 'E', '1', '>', 'S', 'R', 'V', 'A'};
  EXPECT_EQ(v, expected);
  SmEventLogFields back{};
  ASSERT_EQ(smReadEventLog(v.data(), static_cast<int>(v.size()), &back), 0);
  EXPECT_EQ(back.number, 14123);
  EXPECT_EQ(back.severity, 2);
  EXPECT_EQ(back.insertCount, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.text), back.textLength), text);
  EXPECT_EQ(Bytes(back.inserts, back.inserts + back.insertLength), inserts);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.trail), back.trailLength), trail);
}

TEST(EventLogVerb, MalformedVerbsAreRefused) {
  Bytes good = BuildVerb(Fields("ANR0000I t", {}, 0, "A"));
  ASSERT_FALSE(good.empty());
  // Each row overwrites one byte of a valid 41-byte verb that has 11 bytes after its fixed part.
  // At 17, for example, the text length becomes 255, and at 19 the trail offset becomes 240.
  struct Case {
    const char* what;
    size_t at;
    unsigned char value;
  } cases[] = {
      {"a wrong magic", 3, 0x00},       {"another verb's code", 2, 0xE1},
      {"a length that is not the verb's", 1, 0x10}, {"a text past the verb", 17, 0xFF},
      {"a trail offset past the verb", 19, 0xF0},   {"insert data past the verb", 13, 0x30},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    SmEventLogFields f{};
    EXPECT_EQ(smReadEventLog(bad.data(), static_cast<int>(bad.size()), &f), 10) << c.what;
  }
  SmEventLogFields f{};
  // The verb's own length field still says 41; the caller's size of 20 must be enough to refuse
  // it.
  EXPECT_EQ(smReadEventLog(good.data(), 20, &f), 10) << "shorter than the fixed part";

  // A trail over 512 characters is refused even where the verb holds it.
  std::string longTrail(SM_EVENT_TRAIL_MAX + 1, 'T');
  // Assembled by hand because the builder refuses such a trail. The length field matches the
  // buffer and the offsets stay 0, so the 513 trail bytes lie wholly inside the verb.
  Bytes raw(SM_EVENTLOG_FIXED + longTrail.size());
  raw[0] = static_cast<unsigned char>(raw.size() >> 8);
  raw[1] = static_cast<unsigned char>(raw.size());
  raw[2] = 0xE0;
  raw[3] = 0xA5;
  raw[20] = static_cast<unsigned char>(longTrail.size() >> 8);
  raw[21] = static_cast<unsigned char>(longTrail.size());
  std::memcpy(raw.data() + SM_EVENTLOG_FIXED, longTrail.data(), longTrail.size());
  EXPECT_EQ(smReadEventLog(raw.data(), static_cast<int>(raw.size()), &f), 10);
  // ...and never built.
  EXPECT_TRUE(BuildVerb(Fields("t", {}, 0, longTrail)).empty());
  EXPECT_TRUE(BuildVerb(Fields("t", {}, 11, "A")).empty()) << "more than 10 inserts";
}

TEST(EventTrail, GrowsByThisServerAndIsShortenedPast512) {
  char out[SM_EVENT_TRAIL_MAX + 1];
  // Starts at 1 so that the first call has to clear it.
  int shortened = 1;
  EXPECT_EQ(smEventTrail("", 0, "SRVA", out, &shortened), 4);
  EXPECT_STREQ(out, "SRVA");
  EXPECT_EQ(shortened, 0);
  smEventTrail("NODE>SRVA", 9, "SRVB", out, &shortened);
  EXPECT_STREQ(out, "NODE>SRVA>SRVB");

  // 510 characters plus ">" and 8 more make 519, over 512. The first name and the new one stay,
  // with "..." for what lay between: 5 + 1 + 3 + 1 + 8 = 18.
  std::string start = "FIRST>" + std::string(510 - 6, 'X');
  int n = smEventTrail(start.data(), static_cast<int>(start.size()), "EIGHTCHR", out, &shortened);
  EXPECT_EQ(shortened, 1);
  EXPECT_STREQ(out, "FIRST>...>EIGHTCHR");
  EXPECT_EQ(n, 18);

  std::string exact = std::string(503, 'Y');  // 503 + ">" + 8 = 512: still whole
  smEventTrail(exact.data(), static_cast<int>(exact.size()), "EIGHTCHR", out, &shortened);
  EXPECT_EQ(shortened, 0);
  EXPECT_EQ(std::strlen(out), 512u);

  // The names looked up stand in the middle, at the start and at the end of the trail.
  const char* trail = "SRVA>SRVB>NODE1";
  auto names = [&](const char* name) {
    return smTrailNames(reinterpret_cast<const unsigned char*>(trail), static_cast<int>(std::strlen(trail)), name);
  };
  EXPECT_EQ(names("SRVB"), 1);
  EXPECT_EQ(names("SRVA"), 1);
  EXPECT_EQ(names("NODE1"), 1);
  EXPECT_EQ(names("SRV"), 0) << "a prefix is no name";
}

TEST(EventReceivers, ClientAndServerEventsFindTheirBitsAndOthersAreRefused) {
  // Twelve client vectors of 313 bytes come first, then twelve server vectors of 1250 bytes, one
  // per receiver. Bits count from the high end of each byte.
  std::vector<unsigned char> vectors(12 * 313 + 12 * 1250, 0);
  // Receiver 2 (ACTLOG) has client event 14005 (bit 5) and server event 1850.
  vectors[2 * 313 + 0] = 0x80 >> 5;
  // Event 1850 is byte 231, bit 2, so the mask is 0x20.
  vectors[12 * 313 + 2 * 1250 + 1850 / 8] = static_cast<unsigned char>(0x80 >> (1850 % 8));
  // One bit per receiver, again from the high end: receiver 2 gives 0x80 >> 2 = 0x20.
  unsigned char receivers[2];
  ASSERT_EQ(GetReceiverList(vectors.data(), 14005, receivers), 0);
  EXPECT_EQ(receivers[0], 0x20);
  ASSERT_EQ(GetReceiverList(vectors.data(), 1850, receivers), 0);
  EXPECT_EQ(receivers[0], 0x20);
  // 1851 is the next bit in the same byte. The 0x20 left by the previous call must also be gone.
  ASSERT_EQ(GetReceiverList(vectors.data(), 1851, receivers), 0);
  EXPECT_EQ(receivers[0], 0x00);
  // 10000, 13999 and 15000 lie just outside the two ranges.
  for (int bad : {13999, 10000, 15000, -1, 65535})
    EXPECT_EQ(GetReceiverList(vectors.data(), bad, receivers), 1) << bad;
}

}  // namespace

namespace {

// The event-logging session's handler on what a scripted peer could send
// and this program never does: more than 10 inserts, an event number
// outside both ranges, a trail over its limit. Nothing is logged for any.
TEST(EventLogSession, VerbsThisProgramNeverSendsAreRefused) {
  // Every bit is set, so no refusal below can come from an event that is merely not enabled.
  std::vector<unsigned char> vectors(12 * 313 + 12 * 1250, 0xFF);
  SessionDescriptor session{};
  session.eventVectors = vectors.data();
  session.eventVectorsSize = static_cast<uint32_t>(vectors.size());
  std::strcpy(session.nodeName, "PEER");
  std::strcpy(session.platform, "Linux/i386");
  // Builds with a count of 0 and patches bytes 7 and 8 afterwards, since the builder refuses more
  // than 10 inserts.
  auto verb = [](int number, int count, const std::string& trail) {
    Bytes v(SM_EVENTLOG_MAX);
    const std::string text = "BQX0001I t";
    const Bytes none;
    SmEventLogFields f = Fields(text, none, 0, trail);
    f.number = number;
    int n = smBuildEventLog(f, v.data(), static_cast<int>(v.size()));
    v.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (!v.empty()) {
      v[7] = static_cast<unsigned char>(count >> 8);
      v[8] = static_cast<unsigned char>(count);
    }
    return v;
  };
  Bytes eleven = verb(1, 11, "A");
  EXPECT_EQ(DoServerEventLog(&session, eleven.data()), 39);
  for (int bad : {10000, 13999, 15000}) {
    Bytes v = verb(bad, 0, "A");
    EXPECT_EQ(DoServerEventLog(&session, v.data()), 1) << bad;
  }
  Bytes longTrail = verb(1, 0, std::string(SM_EVENT_TRAIL_MAX, 'T'));
  ASSERT_FALSE(longTrail.empty());
  // Trail length, verb length and buffer must grow together, because the handler is given no
  // separate size. Neither low byte carries: 512 is 0x0200, and the verb's 552 is 0x0228.
  longTrail[21] = static_cast<unsigned char>(longTrail[21] + 1);  // 513: past the limit
  longTrail[1] = static_cast<unsigned char>(longTrail[1] + 1);
  longTrail.push_back('T');
  EXPECT_EQ(DoServerEventLog(&session, longTrail.data()), 10);
  session.eventVectors = nullptr;
}

}  // namespace
