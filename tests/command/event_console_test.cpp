// The enterprise event console receiver against the project's console and
// portmapper stand-ins (platform/), each a separate program on a free
// loopback port: frames byte for byte, the split of a long payload, the
// console's port from the portmapper, and the receiver's end when there is
// no port.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/el.h"
#include "kernel/opt.h"
#include "contract/comm.h"
#include "tests/command/event_test_support.h"

namespace {

using eltest::ReadFile;
using eltest::StandIn;

// Bytes are taken most significant first, each through unsigned char so that one of 0x80 or more
// is not sign-extended: 00 00 08 01 gives 2049. Nothing checks the range, so the caller must know
// that four bytes follow `at`.
uint32_t Be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The frames of a recorded stream: each its payload without 0x0A 0x01.
std::vector<std::string> Frames(const std::string& stream) {
  std::vector<std::string> frames;
  size_t at = 0;
  // A header is 36 bytes: the 8-byte mark, 20 NULs and two 4-byte numbers at 28 and 32. The loop
  // needs a whole header, which keeps both Be32 reads inside the stream.
  while (at + 36 <= stream.size()) {
    EXPECT_EQ(stream.substr(at, 8), "<START>>");
    EXPECT_EQ(stream.substr(at + 8, 20), std::string(20, '\0'));
    uint32_t total = Be32(stream, at + 28);
    uint32_t first = Be32(stream, at + 32);
    // The second number is the length of the first write, capped at 2,000: a total of 300 gives
    // 300, a total of 2,049 gives 2,000.
    EXPECT_EQ(first, total < 2000 ? total : 2000u);
    // A frame cut short leaves `at` before the end of the stream, so the check after the loop
    // reports it.
    if (at + 36 + total > stream.size()) break;
    std::string payload = stream.substr(at + 36, total);
    EXPECT_EQ(payload.substr(payload.size() - 2), std::string("\x0A\x01", 2));
    // The total counts the two closing bytes, so they come off the payload here but stay in the
    // step to the next frame.
    frames.push_back(payload.substr(0, payload.size() - 2));
    at += 36 + total;
  }
  EXPECT_EQ(at, stream.size());
  return frames;
}

// Adds to the event fixture what the console receiver needs: a TCP open routine, server options
// and the loopback host. The port stays with each test, which must set qncPort before
// elBeginReceiver.
class ConsoleReceiver : public eltest::EventLogging {
 protected:
  void SetUp() override {
    EventLogging::SetUp();
    // The anchor holds a pointer into this fixture, so TearDown has to clear it before the object
    // goes away.
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &serverOptions_);
    smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen);
    std::snprintf(options_.qncHostName, PS_HOST_SIZE, "127.0.0.1");
  }
  void TearDown() override {
    // The base is torn down first, while the open routine and the server options are still in
    // place; only then are they withdrawn.
    EventLogging::TearDown();
    smOutBoundClearOpenRtn(COMM_METHOD_TCPIP);
    elSetPortmapperPortForTest(0);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, nullptr);
  }
  // Counts the recorder's lines for one connection, 0 while the file does not exist yet. The blank
  // after the number keeps connection 1 from matching "frame 10 ". This member hides the free
  // function of the same name, so tests write ::Frames for the parser.
  int Frames(int connection = 1) {
    std::string all = dir_.exists("rec/frames.txt") ? dir_.read("rec/frames.txt") : "";
    return zoztest::Occurrences(all, "frame " + std::to_string(connection) + " ");
  }
  std::string Stream(int connection = 1) { return ReadFile(dir_.file("rec/stream-" + std::to_string(connection) + ".bin")); }
  // Looks every millisecond, up to 10,000 times, so it gives up after some ten seconds. Only the
  // first connection is counted; frames after a reconnection need Frames(2).
  bool WaitForFrames(int count) {
    for (int i = 0; i < 10000 && Frames() < count; ++i) usleep(1000);
    return Frames() >= count;
  }
  std::string Recorder() {
    // The result is ignored on purpose of reuse: a test that calls this once per case finds the
    // directory already there.
    mkdir(dir_.file("rec").c_str(), 0700);
    return dir_.file("rec");
  }
  ServerOptions serverOptions_{};
};

TEST_F(ConsoleReceiver, ServerAndClientEventsAsFramedTexts) {
  StandIn eventConsole("zozconsole", {"--record", Recorder()});
  ASSERT_GT(eventConsole.port, 0);
  options_.qncPort = eventConsole.port;
  ASSERT_EQ(elBeginReceiver(RECEIVER_VARNEK, 0, nullptr, 1), 0);
  ASSERT_EQ(elEnableLocalEvent(RECEIVER_VARNEK, "BQX7806", 1), 0);
  // The insert's double quotes would close the quoted msg slot early. They are expected as single
  // quotes, while the semicolon stays: a "b";c becomes a 'b';c.
  outMsgf(7806, "a \"b\";c");
  EventDescriptor origin{};
  origin.sourceKind = 1;
  origin.sessionNumber = 12;
  std::strcpy(origin.serverName, "SRV1");
  std::strcpy(origin.nodeName, "N1;owner_name=X");  // a value that tries to add a slot
  std::strcpy(origin.highAddress, "10.0.0.1");
  std::strcpy(origin.ownerName, "o'w\"n");
  origin.textAsGiven = 1;
  // Receiver bits count from the most significant: 0x02 is 0x80 >> 6, which is receiver 6 in the
  // first byte.
  unsigned char receivers[2] = {0x02, 0};  // VARNEK
  outEventf(14501, 5, receivers, &origin, "BQY4501S Client text.");
  // Ending the receiver produces its own 1822 message, the third frame waited for below, though
  // only 7806 was enabled.
  End(RECEIVER_VARNEK);
  ASSERT_TRUE(WaitForFrames(3));

  std::vector<std::string> frames = ::Frames(Stream());
  ASSERT_EQ(frames.size(), 3u);
  const std::string& server = frames[0];
  // rfind with position 0 can match only at the start, so a result of 0 means the frame begins
  // with this text.
  EXPECT_EQ(server.rfind("VEK_SERVER_EVENT;source=VEK;sub_source=VEK_SERVER;origin=", 0), 0u) << server;
  EXPECT_NE(server.find(";severity=CRITICAL;msg=\"BQX7806E Unable to open file a 'b';c.\";msg_index=7806;"
                        "vek_message_number=7806;vek_message_severity=4;vek_server_platform=\"Linux/i386\";END"),
            std::string::npos)
      << server;
  EXPECT_NE(server.find(";date='"), std::string::npos);
  const std::string& client = frames[1];
  // In an unquoted slot ';' and '=' turn into '_', so N1;owner_name=X arrives as N1_owner_name_X
  // and stays one value. The high address serves as the origin.
  EXPECT_EQ(client.rfind("VEK_CLIENT_EVENT;source=VEK;sub_source=ORVA_BACKUP_ARCHIVE_CLIENT;origin=10.0.0.1;"
                         "sub_origin=N1_owner_name_X>SRV1;adapter_host=",
                         0),
            0u)
      << client;
  // Empty names are sent as a quoted blank, and both kinds of quote in the owner become '_'. The
  // issued number 14501 is reported as 4501, severity 5 as FATAL.
  EXPECT_NE(client.find(";severity=FATAL;policy_domain=' ';schedule_name=' ';session_id=12;comm_method=' ';"
                        "owner_name=o_w_n;msg=\"BQY4501S Client text.\";msg_index=4501;vek_message_number=4501;"
                        "vek_message_severity=5;END"),
            std::string::npos)
      << client;
  // A node name that managed to add a slot would make this two.
  EXPECT_EQ(zoztest::Occurrences(client, "owner_name="), 1);
  EXPECT_NE(frames[2].find("msg=\"BQX1822I Event logging ended for the VARNEK receiver.\""), std::string::npos);
  EXPECT_NE(zoztest::Flat(console()).find("BQX8681I Connected to the enterprise event console at host 127.0.0.1, port " +
                                          std::to_string(eventConsole.port)),
            std::string::npos);
}

TEST_F(ConsoleReceiver, AUtf8TextIsMarked) {
  StandIn eventConsole("zozconsole", {"--record", Recorder()});
  ASSERT_GT(eventConsole.port, 0);
  options_.qncPort = eventConsole.port;
  serverOptions_.qncUtf8Event = 1;
  ASSERT_EQ(elBeginReceiver(RECEIVER_VARNEK, 0, nullptr, 1), 0);
  ASSERT_EQ(elEnableLocalEvent(RECEIVER_VARNEK, "BQX7806", 1), 0);
  outMsgf(7806, "plain");
  ASSERT_TRUE(WaitForFrames(1));
  std::string frame = ::Frames(Stream())[0];
  ASSERT_FALSE(frame.empty());
  // With the UTF-8 option on, the payload starts with one 0x03 byte ahead of the event class; its
  // end is the same as without the option.
  EXPECT_EQ(frame[0], '\x03');
  EXPECT_EQ(frame.substr(frame.size() - 5), "\";END");
}

TEST_F(ConsoleReceiver, ALongPayloadGoesOutInTwoWrites) {
  StandIn eventConsole("zozconsole", {"--record", Recorder()});
  ASSERT_GT(eventConsole.port, 0);
  options_.qncPort = eventConsole.port;
  ASSERT_EQ(elBeginReceiver(RECEIVER_VARNEK, 0, nullptr, 1), 0);
  EventDescriptor origin{};
  origin.sourceKind = 2;
  std::memset(origin.serverName, 'S', 64);
  std::memset(origin.nodeName, 'N', 64);
  std::memset(origin.ownerName, 'O', 64);
  std::memset(origin.highAddress, 'H', 64);
  std::memset(origin.scheduleName, 'C', 30);
  std::memset(origin.domainName, 'D', 30);
  origin.textAsGiven = 1;
  // The text is 9 + 1,700 = 1,709 characters and the six names filled above hold 316, together
  // 2,025. The slot names around them carry the payload past the 2,047 characters that fit.
  std::string text = "BQY4502I " + std::string(1700, 'x');
  unsigned char receivers[2] = {0x02, 0};
  outEventf(14502, 2, receivers, &origin, text.c_str());
  ASSERT_TRUE(WaitForFrames(1));
  std::string stream = Stream();
  // The text is cut to its 2,048-byte buffer: 2,047 characters, then 0x0A 0x01.
  ASSERT_EQ(stream.size(), 36u + 2049u);
  // 2,047 characters and the two closing bytes make 2,049; the first write takes 2,000 and leaves
  // 49 for the second.
  EXPECT_EQ(Be32(stream, 28), 2049u);
  EXPECT_EQ(Be32(stream, 32), 2000u);
  // The closing bytes are added after the cut, so even a shortened payload ends properly.
  EXPECT_EQ(stream.substr(stream.size() - 2), std::string("\x0A\x01", 2));
}

TEST_F(ConsoleReceiver, ThePortComesFromThePortmapper) {
  StandIn eventConsole("zozconsole", {"--record", Recorder()});
  ASSERT_GT(eventConsole.port, 0);
  // The mapping reads program, version, protocol (6 is TCP) and port. The console must be running
  // first, since its port goes into this argument.
  StandIn pmap("zozpmap", {"--record", dir_.file("pmap.txt"), "--map",
                           "100033057:1:6:" + std::to_string(eventConsole.port)});
  ASSERT_GT(pmap.port, 0);
  elSetPortmapperPortForTest(pmap.port);
  // Port 0 is what makes the receiver ask the portmapper.
  options_.qncPort = 0;
  ASSERT_EQ(elBeginReceiver(RECEIVER_VARNEK, 0, nullptr, 1), 0);
  ASSERT_EQ(elEnableLocalEvent(RECEIVER_VARNEK, "BQX7806", 1), 0);
  outMsgf(7806, "via the portmapper");
  ASSERT_TRUE(WaitForFrames(1));
  // Comparing the whole file also shows that one lookup was enough.
  EXPECT_EQ(dir_.read("pmap.txt"), "GETPORT 100033057 1 6 " + std::to_string(eventConsole.port) + "\n");
  EXPECT_NE(::Frames(Stream())[0].find("via the portmapper"), std::string::npos);
}

TEST_F(ConsoleReceiver, AfterAFailedSendItReconnectsAndSendsAgain) {
  StandIn eventConsole("zozconsole", {"--record", Recorder(), "--drop-after", "1"});
  ASSERT_GT(eventConsole.port, 0);
  options_.qncPort = eventConsole.port;
  // At 2,000 times the normal rate the 120 seconds pass in about 60 milliseconds.
  pkSetClockForTest(2000.0, 0);  // the 120-second wait before a reconnection
  ASSERT_EQ(elBeginReceiver(RECEIVER_VARNEK, 0, nullptr, 1), 0);
  ASSERT_EQ(elEnableLocalEvent(RECEIVER_VARNEK, "BQX7806", 1), 0);
  outMsgf(7806, "first");
  ASSERT_TRUE(WaitForFrames(1));
  // The console has dropped the connection: a send fails (one may still be
  // taken by the closed socket), the receiver reconnects and sends again.
  for (int i = 0; i < 5 && Frames(2) == 0; ++i) {
    // Each round offers a new message, because an earlier one may have vanished into the closed
    // socket, then allows about two seconds for a frame on the second connection.
    outMsgf(7806, ("again " + std::to_string(i)).c_str());
    for (int wait = 0; wait < 2000 && Frames(2) == 0; ++wait) usleep(1000);
  }
  // The normal rate is restored before the ASSERT, which leaves the test at once when it fails.
  pkSetClockForTest(1.0, 0);
  ASSERT_EQ(Frames(2), 1);
  // The number after "again" is left open: which message gets through depends on how many the
  // closed socket took.
  EXPECT_NE(::Frames(Stream(2))[0].find("again"), std::string::npos);
  // One connection message for the first connection and one for the second.
  EXPECT_EQ(zoztest::Occurrences(zoztest::Flat(console()), "BQX8681I"), 2);
  EXPECT_EQ(elReceiverActive(RECEIVER_VARNEK), 1);
}

// The receiver's pauses (the checks for TCP/IP, the wait before it connects
// again to a console that went away) end when the receiver is ended: its
// thread ends within a few seconds, the event it held is not sent, and the
// receiver's end is told once.
TEST_F(ConsoleReceiver, AnEndStopsItsWaitsAtOnce) {
  struct Case {
    const char* what;
    bool tcpip;  // whether TCP/IP is there for it
  };
  const Case cases[] = {{"waiting to connect again to a console that is gone", true},
                        {"waiting for TCP/IP", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The console text keeps growing, so each case looks only at what was added after this offset.
    size_t from = console().size();
    // Held by pointer so that the console can be ended in the middle of a case, with the receiver
    // still running.
    auto eventConsole = std::make_unique<StandIn>("zozconsole", std::vector<std::string>{"--record", Recorder()});
    ASSERT_GT(eventConsole->port, 0);
    options_.qncPort = eventConsole->port;
    // Without an open routine for TCP/IP the receiver finds no TCP/IP and stays in its checks for
    // it, although the console is listening.
    if (!c.tcpip) smOutBoundClearOpenRtn(COMM_METHOD_TCPIP);
    ASSERT_EQ(elBeginReceiver(RECEIVER_VARNEK, 0, nullptr, 1), 0);
    ASSERT_EQ(elEnableLocalEvent(RECEIVER_VARNEK, "BQX7806", 1), 0);
    if (c.tcpip) {
      outMsgf(7806, "first");
      ASSERT_TRUE(WaitForFrames(1));
      eventConsole.reset();  // the console ends; nothing listens on its port
      // A send fails (one may still be taken by the closed socket): the
      // receiver then waits before it connects again.
      auto failed = [&] {
        std::string shown = console().substr(from);
        return shown.find("BQX1852E") != std::string::npos || shown.find("BQX1853E") != std::string::npos ||
               shown.find("BQX1854E") != std::string::npos;
      };
      for (int i = 0; i < 5 && !failed(); ++i) {
        outMsgf(7806, ("lost " + std::to_string(i)).c_str());
        for (int wait = 0; wait < 2000 && !failed(); ++wait) usleep(1000);
      }
      ASSERT_TRUE(failed()) << console().substr(from);
    } else {
      outMsgf(7806, "no TCP/IP");
    }
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(elEndReceiver(RECEIVER_VARNEK, nullptr, 1), 0);
    // The clock runs at its normal rate here, so a receiver that sat out its 120-second wait would
    // miss both this 30-second bound and the 5-second one below.
    EXPECT_EQ(elWaitReceiverEnded(RECEIVER_VARNEK, 30000), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took.count(), 5000);
    std::string shown = zoztest::Flat(console().substr(from));
    EXPECT_EQ(zoztest::Occurrences(shown, "BQX1822I Event logging ended for the VARNEK receiver."), 1) << shown;
    EXPECT_EQ(shown.find("BQX8683E"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("BQX8684E"), std::string::npos) << shown;
    EXPECT_EQ(elReceiverActive(RECEIVER_VARNEK), 0);
    // Puts TCP/IP back for the next pass, whichever case took it away.
    smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen);
  }
}

TEST_F(ConsoleReceiver, WithoutAPortTheReceiverEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {{"no registration", {}}, {"a silent portmapper", {"--silent"}}};
  // At 200 times the normal rate each 10-second wait takes about 50 milliseconds.
  pkSetClockForTest(200.0, 0);  // the portmapper's 10-second waits
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--record", dir_.file("pmap.txt")};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    StandIn pmap("zozpmap", args);
    ASSERT_GT(pmap.port, 0);
    elSetPortmapperPortForTest(pmap.port);
    options_.qncPort = 0;
    ASSERT_EQ(elBeginReceiver(RECEIVER_VARNEK, 0, nullptr, 1), 0);
    ASSERT_EQ(elEnableLocalEvent(RECEIVER_VARNEK, "BQX7806", 1), 0);
    outMsgf(7806, "nowhere");
    // No test code ends the receiver here: it must give up by itself once the port lookup fails.
    EXPECT_EQ(elWaitReceiverEnded(RECEIVER_VARNEK, 600000), 0);
    EXPECT_EQ(elReceiverActive(RECEIVER_VARNEK), 0);
    std::string shown = zoztest::Flat(console());
    EXPECT_NE(shown.find("BQX8682E Unable to find the port of the enterprise event console on host 127.0.0.1"),
              std::string::npos);
    EXPECT_NE(shown.find("BQX1822I Event logging ended for the VARNEK receiver."), std::string::npos);
  }
  pkSetClockForTest(1.0, 0);
  // Nothing listens on a closed port: no answer, at once.
  EXPECT_EQ(elPmapGetPort("127.0.0.1", 1, EL_QNC_PROGRAM, EL_QNC_VERSION), 0);
  // A host name that cannot be resolved gives the same 0 as a refused connection. Names under
  // .invalid are reserved and never resolve.
  EXPECT_EQ(elPmapGetPort("no.such.host.invalid", 111, EL_QNC_PROGRAM, EL_QNC_VERSION), 0);
}

}  // namespace
