// The SNMP subagent link against the project's subagent stand-in
// (platform/snmp_subagent.cpp), a separate program on a free loopback port:
// the messages byte for byte, traps of the SNMP receiver, registration
// retries, heartbeat re-registration under the test clock and the cut-off
// after eleven failed traps.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "contract/el.h"
#include "contract/snmp.h"
#include "kernel/opt.h"
#include "contract/comm.h"
#include "tests/command/event_test_support.h"

namespace {

using eltest::ReadFile;
using eltest::StandIn;

// One line of messages.txt gives the four numbers; bytes is the matching slice of messages.bin,
// exactly length bytes long.
struct Message {
  int connection, type, code, length;
  std::string bytes;
};

// Reads four bytes from at, high byte first. The caller must make sure that s holds at + 4 bytes.
// The cast to unsigned char keeps a byte above 0x7F from being sign-extended into the higher ones.
uint32_t Be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

class SnmpLink : public eltest::EventLogging {
 protected:
  void SetUp() override {
    EventLogging::SetUp();
    smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen);
    mkdir(dir_.file("rec").c_str(), 0700);
    std::snprintf(options_.snmpSubagentHost, PS_HOST_SIZE, "127.0.0.1");
    options_.snmpHeartbeatInterval = 0;
    options_.tcpPort = 1500;
    options_.commMethods[PS_COMM_SNMP] = 1;
  }
  void TearDown() override {
    // A test may have halted the link itself already, so this can be the second halt in a row.
    snmpHalt();
    EventLogging::TearDown();
    // Puts back the normal clock rate, which the heartbeat test raises to 600.
    pkSetClockForTest(1.0, 0);
    smOutBoundClearOpenRtn(COMM_METHOD_TCPIP);
  }
  void Start(const std::vector<std::string>& flags) {
    std::vector<std::string> args{"--record", dir_.file("rec")};
    args.insert(args.end(), flags.begin(), flags.end());
    subagent_ = std::make_unique<StandIn>("zozsnmp", args);
    ASSERT_GT(subagent_->port, 0);
    options_.snmpSubagentPort = subagent_->port;
  }
  std::vector<Message> Messages() {
    std::vector<Message> all;
    std::string list = dir_.exists("rec/messages.txt") ? dir_.read("rec/messages.txt") : "";
    std::string bytes = ReadFile(dir_.file("rec/messages.bin"));
    std::istringstream lines(list);
    size_t at = 0;
    Message m;
    while (lines >> m.connection >> m.type >> m.code >> m.length) {
      // A message whose bytes have not all arrived ends the list and appears in a later call. With
      // lengths 1180 and 32 and only 1200 bytes on disk, 1180 + 32 = 1212 is too much, so just the
      // first is returned.
      if (at + m.length > bytes.size()) break;
      m.bytes = bytes.substr(at, m.length);
      at += m.length;
      all.push_back(m);
    }
    return all;
  }
  int Count(int type) {
    int n = 0;
    for (const Message& m : Messages()) n += m.type == type;
    return n;
  }
  // Polls up to 10,000 times with a sleep of a millisecond, so at least ten seconds pass before it
  // gives up. The last call of the condition decides the result.
  bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000 && !condition(); ++i) usleep(1000);
    return condition();
  }
  int Shown(const std::string& text) { return zoztest::Occurrences(zoztest::Flat(console()), text); }

  std::unique_ptr<StandIn> subagent_;
};

TEST_F(SnmpLink, RegistrationPortTrapsAndDeregistrationByteForByte) {
  Start({});
  ASSERT_EQ(snmpInit(), 0);
  // Type 9 is the last of the three start-up messages; once it is recorded, the two before it are
  // as well.
  ASSERT_TRUE(WaitFor([&] { return Count(9) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Shown("BQX4660I") == 1; }));
  std::vector<Message> m = Messages();
  ASSERT_GE(m.size(), 3u);
  const std::string& r = m[0].bytes;
  EXPECT_EQ(m[0].type, 1);
  EXPECT_EQ(m[0].length, 1180);
  EXPECT_EQ(Be32(r, 0), 1u);
  EXPECT_EQ(Be32(r, 4), 192u);
  EXPECT_EQ(Be32(r, 16), 0u);
  EXPECT_EQ(r.substr(20, 8), std::string("SNMP\x31\0\0\0", 8));  // code 49, low byte first
  char name[128] = "";
  admGetServerName(name);
  EXPECT_EQ(Be32(r, 28), std::strlen(name) + 1);  // with its NUL
  EXPECT_EQ(r.substr(32, std::strlen(name) + 1), std::string(name) + '\0');
  EXPECT_EQ(Be32(r, 96), 7u);  // without its NUL
  EXPECT_EQ(r.substr(100, 8), std::string("5.1 8.3\0", 8));
  char cwd[1016];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Be32(r, 160), std::strlen(cwd));
  EXPECT_EQ(r.substr(164, std::strlen(cwd)), cwd);
  // The directory field fills the message from byte 164 to its end, 1180 - 164 = 1016 bytes, and
  // everything behind the text must be zero.
  EXPECT_EQ(r.substr(164 + std::strlen(cwd)), std::string(1016 - std::strlen(cwd), '\0'));

  EXPECT_EQ(m[1].type, 8);
  EXPECT_EQ(m[1].code, 56);
  EXPECT_EQ(Be32(m[1].bytes, 16), 7u);  // the registration index from now on
  EXPECT_EQ(m[2].type, 9);
  EXPECT_EQ(m[2].code, 57);
  EXPECT_EQ(m[2].length, 32);
  EXPECT_EQ(Be32(m[2].bytes, 28), 1500u);

  ASSERT_EQ(elBeginReceiver(RECEIVER_SNMP, 0, nullptr, 1), 0);
  ASSERT_EQ(elEnableLocalEvent(RECEIVER_SNMP, "BQX7806", 1), 0);
  outMsgf(7806, "trapped");
  EventDescriptor origin{};
  origin.sourceKind = 1;
  origin.sessionNumber = 12;
  std::strcpy(origin.nodeName, "N1");
  origin.textAsGiven = 1;
  unsigned char receivers[2] = {0x08, 0};  // SNMP
  outEventf(14500, 3, receivers, &origin, "BQY4500W Client text.");
  // Ending the receiver is itself an event, BQX1822I, and makes the third trap awaited below.
  End(RECEIVER_SNMP);
  ASSERT_TRUE(WaitFor([&] { return Count(3) == 3; }));
  std::vector<std::string> traps;
  for (const Message& t : Messages()) {
    // Messages of this type are checked where they occur but not counted, so the test does not
    // depend on how many came in between.
    if (t.type == 2) {
      EXPECT_EQ(t.code, 50);
      EXPECT_EQ(t.length, 1180);
      EXPECT_EQ(Be32(t.bytes, 16), 7u);
    }
    if (t.type != 3) continue;
    EXPECT_EQ(t.code, 55);
    // 28 bytes of header and the 3,404-byte event record. Offsets into the record below are
    // therefore written as 28 plus the offset, such as 28 + 398 for the text.
    EXPECT_EQ(t.length, 3432);
    EXPECT_EQ(Be32(t.bytes, 40), 2u);  // version, big-endian
    traps.push_back(t.bytes);
  }
  ASSERT_EQ(traps.size(), 3u);
  int32_t number;
  std::memcpy(&number, traps[0].data() + 28, 4);  // host order
  EXPECT_EQ(number, 7806);
  EXPECT_EQ(traps[0].substr(32, 2), std::string("\0\x04", 2));  // sevCode, big-endian
  EXPECT_STREQ(traps[0].c_str() + 28 + 398, "BQX7806E Unable to open file trapped.");
  // The origin's session and node are inserted between the message number and the client's text.
  EXPECT_STREQ(traps[1].c_str() + 28 + 398, "BQY4500W (Session: 12, Node: N1)  Client text.");
  EXPECT_STREQ(traps[2].c_str() + 28 + 398, "BQX1822I Event logging ended for the SNMP receiver.");

  snmpHalt();
  ASSERT_TRUE(WaitFor([&] { return Count(5) == 1; }));
  Message last = Messages().back();
  EXPECT_EQ(last.type, 5);
  EXPECT_EQ(last.code, 49);
  EXPECT_EQ(Be32(last.bytes, 4), 192u);
}

TEST_F(SnmpLink, RegistrationIsTriedElevenTimesWithoutAHeartbeat) {
  Start({"--refuse"});
  ASSERT_EQ(snmpInit(), 0);
  ASSERT_TRUE(WaitFor([&] { return Shown("BQX4665E") == 10; }));
  // Ten BQX4665E and this one message account for the eleven tries.
  EXPECT_EQ(Shown("BQX4664E"), 1);
  snmpHalt();
  // Counted again after the halt, to show that no further try was made.
  EXPECT_EQ(Shown("BQX4665E"), 10);
  EXPECT_EQ(Shown("BQX4660I"), 11);  // one connection for each registration
}

TEST_F(SnmpLink, AFailedHeartbeatRegistersAgainOnANewConnection) {
  Start({"--drop-heartbeat", "1"});
  options_.snmpHeartbeatInterval = 1;
  pkSetClockForTest(600.0, 0);  // a minute in 100 ms
  ASSERT_EQ(snmpInit(), 0);
  ASSERT_TRUE(WaitFor([&] { return Shown("BQX4668I") == 1; }));
  EXPECT_EQ(Shown("BQX4666W"), 1);
  ASSERT_TRUE(WaitFor([&] { return Count(4) >= 2; }));  // heartbeats go on
  bool second = false;
  // A type 1 message on connection 2 proves that the link registered again and did not merely
  // reconnect.
  for (const Message& m : Messages()) second = second || (m.connection == 2 && m.type == 1);
  EXPECT_TRUE(second);
}

TEST_F(SnmpLink, ElevenFailedTrapsStopTheTraps) {
  Start({"--close-after-port"});
  ASSERT_EQ(snmpInit(), 0);
  ASSERT_TRUE(WaitFor([&] { return Count(9) == 1; }));
  ASSERT_EQ(elBeginReceiver(RECEIVER_SNMP, 0, nullptr, 1), 0);
  ASSERT_EQ(elEnableLocalEvent(RECEIVER_SNMP, "BQX7806", 1), 0);
  // Far more events than the eleven failures allowed, so the surplus shows that no further failure
  // is reported after the cut-off.
  for (int i = 0; i < 30; ++i) outMsgf(7806, "lost");
  End(RECEIVER_SNMP);
  EXPECT_EQ(Shown("BQX4662E"), 11);
  EXPECT_EQ(Shown("BQX4679W"), 2);
}

}  // namespace
