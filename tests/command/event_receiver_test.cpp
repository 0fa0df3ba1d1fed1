// The FILE, FILETEXT and USEREXIT receivers on real files and a real module:
// what the output service routes to them arrives field by field.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "contract/el.h"
#include "tests/command/event_test_support.h"

namespace {

using eltest::EventLogging;
using eltest::ReadFile;
using eltest::Records;

constexpr int kFileMessage = 7806;  // PK_CANT_OPEN_FILE, severity E, one insert

// The field must have PS_NAME_SIZE bytes; a longer name is cut and still terminated. An empty name
// leaves the option unconfigured, which some tests rely on.
void SetName(char* field, const std::string& name) { std::snprintf(field, PS_NAME_SIZE, "%s", name.c_str()); }

// A client event as a node session issues it, routed to FILE, USEREXIT and
// FILETEXT.
void IssueClientEvent() {
  EventDescriptor origin{};
  origin.sourceKind = 1;
  origin.sessionNumber = 4711;
  std::strcpy(origin.serverName, "SRV1");
  std::strcpy(origin.nodeName, "NODE1");
  std::strcpy(origin.commMethod, "Tcp/Ip");
  std::strcpy(origin.ownerName, "owner1");
  std::strcpy(origin.highAddress, "10.1.2.3");
  std::strcpy(origin.lowAddress, "1501");
  std::strcpy(origin.scheduleName, "NIGHTLY");
  std::strcpy(origin.domainName, "STANDARD");
  origin.textAsGiven = 1;
  unsigned char receivers[2] = {0, 0};
  // Byte r / 8, counted from the high bit: receiver 6 sets 0x02 in the first byte, receiver 10
  // sets 0x20 in the second.
  for (int r : {RECEIVER_FILE, RECEIVER_USEREXIT, RECEIVER_FILETEXT}) receivers[r / 8] |= 0x80 >> (r % 8);
  // The number goes in as 14500 and is recorded as 4500, and the double quotes in the text arrive
  // as single ones.
  outEventf(14500, 3, receivers, &origin, "BQY4500W Client \"quoted\" event.");
}

// Checks a message of the server itself. It differs from a client event by application type 0,
// event type 3, session 0 and an empty node name; the server name is the one administration
// reports now.
void ExpectServerRecord(const ExternalEvent& e) {
  char server[128] = "";
  admGetServerName(server);
  EXPECT_EQ(e.eventNum, kFileMessage);
  EXPECT_EQ(e.sevCode, 4);  // E
  EXPECT_EQ(e.applType, 0);
  EXPECT_EQ(e.sessId, 0);
  EXPECT_EQ(e.version, 2);
  EXPECT_EQ(e.eventType, 3);
  EXPECT_GE(e.timeStamp[0], 100);  // year less 1900
  EXPECT_GE(e.timeStamp[1], 1);
  EXPECT_LE(e.timeStamp[1], 12);
  EXPECT_STREQ(e.serverName, server);
  EXPECT_STREQ(e.nodeName, "");
  EXPECT_STREQ(e.event, "BQX7806E Unable to open file a 'quoted' name.");
  // The insert is already part of the text above, so none is listed separately.
  EXPECT_EQ(e.numInserts, 0);
  EXPECT_EQ(e.totInsertsLen, 0);
}

// Every value is the one IssueClientEvent set, so a field stored in the wrong place shows up as
// another field's value.
void ExpectClientRecord(const ExternalEvent& e) {
  EXPECT_EQ(e.eventNum, 4500);
  EXPECT_EQ(e.sevCode, 3);
  EXPECT_EQ(e.applType, 1);
  EXPECT_EQ(e.sessId, 4711);
  EXPECT_EQ(e.version, 2);
  EXPECT_EQ(e.eventType, 5);
  EXPECT_STREQ(e.serverName, "SRV1");
  EXPECT_STREQ(e.nodeName, "NODE1");
  EXPECT_STREQ(e.commMethod, "Tcp/Ip");
  EXPECT_STREQ(e.ownerName, "owner1");
  EXPECT_STREQ(e.hlAddress, "10.1.2.3");
  EXPECT_STREQ(e.llAddress, "1501");
  EXPECT_STREQ(e.schedName, "NIGHTLY");
  EXPECT_STREQ(e.domainName, "STANDARD");
  EXPECT_STREQ(e.event, "BQY4500W Client 'quoted' event.");
}

// A copy of a test module that the user-exit checks accept.
std::string InstallModule(const zoztest::TempDir& dir, const char* built, const std::string& name) {
  dir.write(name, ReadFile(built));
  std::string path = dir.file(name);
  // Set explicitly because the mode of a newly written file depends on the umask. Write permission
  // for the group would get the module refused, as the test with 0775 shows.
  chmod(path.c_str(), 0755);
  return path;
}

// Pins the byte layout of the record, which readers of the file and user-exit modules depend on. A
// moved field or a changed width must fail here.
TEST(ExternalEventRecord, FieldsAtTheirOffsetsInHostOrder) {
  ExternalEvent e{};
  e.eventNum = 0x01020304;
  e.sevCode = 0x0506;
  e.applType = 7;
  e.sessId = 9;
  e.version = 2;
  e.eventType = 5;
  const unsigned char stamp[6] = {126, 12, 27, 1, 2, 3};
  std::memcpy(e.timeStamp, stamp, 6);
  std::strcpy(e.serverName, "S");
  std::strcpy(e.nodeName, "N");
  std::strcpy(e.commMethod, "C");
  std::strcpy(e.ownerName, "O");
  std::strcpy(e.hlAddress, "H");
  std::strcpy(e.llAddress, "L");
  std::strcpy(e.schedName, "X");
  std::strcpy(e.domainName, "D");
  std::memset(e.event, 'e', sizeof e.event);  // not terminated: the record keeps 1,599 and a NUL
  // Left uninitialised, so the zero bytes checked below have to come from the packing itself.
  unsigned char r[EL_EXTERNAL_EVENT_SIZE];
  elPackExternalEvent(&e, r);
  // Copied out instead of read through a cast pointer, since a byte array has no alignment
  // guarantee for an integer.
  int32_t number;
  std::memcpy(&number, r, 4);
  EXPECT_EQ(number, 0x01020304);
  int16_t sev;
  std::memcpy(&sev, r + 4, 2);
  EXPECT_EQ(sev, 0x0506);
  EXPECT_EQ(r[6] | r[7] << 8, 7);
  EXPECT_EQ(r[8], 9);
  EXPECT_EQ(r[12], 2);
  EXPECT_EQ(r[16], 5);
  EXPECT_EQ(std::memcmp(r + 20, stamp, 6), 0);
  // The six stamp bytes at 20 put the first string at 26. Each next offset adds the width and a
  // NUL: 26 + 65 = 91, 91 + 65 = 156, 156 + 17 = 173, and so on to 367 + 31 = 398, where the text
  // begins.
  const std::pair<int, char> strings[] = {{26, 'S'}, {91, 'N'}, {156, 'C'}, {173, 'O'},
                                          {238, 'H'}, {303, 'L'}, {336, 'X'}, {367, 'D'}};
  for (auto [offset, c] : strings) {
    EXPECT_EQ(r[offset], c) << offset;
    EXPECT_EQ(r[offset + 1], 0) << offset;
  }
  EXPECT_EQ(r[398], 'e');
  EXPECT_EQ(r[398 + 1598], 'e');
  EXPECT_EQ(r[398 + 1599], 0);
  // The text takes 1,600 bytes, 398 to 1997; the four bytes after it are zero because the event
  // has no inserts.
  EXPECT_EQ(r[1998] | r[1999] | r[2000] | r[2001], 0);
}

TEST_F(EventLogging, EventNamesResolveByFamily) {
  struct Case {
    const char* name;
    int isClient;
    int bit;  // -1: refused
  };
  // Server names map straight to their number and need four digits. The client families share one
  // vector, each shifted into its own range: BQY4123 loses 4,000 and gives 123, BQK3500 gives
  // 1000, BQZ0550 gives 2300. A client name is refused for the server vector.
  const Case cases[] = {
      {"BQX0123", 0, 123},  {"BQX9999", 0, 9999}, {"BQX123", 0, -1},  {"BQY4123", 0, -1},
      {"BQY4123", 1, 123},  {"BQY5000", 1, -1},   {"BQZ0550", 1, 2300}, {"BQZ0650", 1, 2400},
      {"BQK3500", 1, 1000}, {"BQM3999", 1, 2249}, {"BQK3650", 1, -1},   {"NOTHING", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the bit count below belongs to this one call. The client cases use
    // the server's size too, which has room for bit 9999.
    unsigned char vector[EL_SERVER_VECTOR_SIZE] = {};
    EXPECT_EQ(ResolveEvent(c.name, vector, c.isClient), c.bit < 0 ? 3 : 0);
    int set = 0;
    for (unsigned char byte : vector) set += __builtin_popcount(byte);
    // A refused name must leave the vector untouched, and an accepted one sets exactly one bit.
    EXPECT_EQ(set, c.bit < 0 ? 0 : 1);
    if (c.bit >= 0) {
      // Bit 123 is in byte 15 under mask 0x80 >> 3, which is 0x10.
      EXPECT_NE(vector[c.bit / 8] & (0x80 >> (c.bit % 8)), 0);
    }
  }
  unsigned char all[EL_CLIENT_VECTOR_SIZE] = {};
  EXPECT_EQ(ResolveEvent("ALL", all, 1), 0);
  EXPECT_EQ(all[EL_CLIENT_VECTOR_SIZE - 1], 0xFF);
  // With no vector the call only tells whether the name is valid.
  EXPECT_EQ(ResolveEvent("INFO", nullptr, 0), 0);

  // 1822 and 1823 reach every active receiver; other messages follow the
  // vectors, and slot 11 is the union of the others.
  EXPECT_EQ(admElEventEnabled(RECEIVER_FILE, 0, 1822), 1);
  EXPECT_EQ(admElEventEnabled(RECEIVER_FILE, 0, 7806), 0);
  EXPECT_EQ(admElEventEnabled(RECEIVER_CONSOLE, 0, 7806), 1);
  EXPECT_EQ(elEnableLocalEvent(RECEIVER_CONSOLE, "BQX7806", 0), 0);
  EXPECT_EQ(admElEventEnabled(RECEIVER_CONSOLE, 0, 7806), 0);
  EXPECT_EQ(admElEventEnabled(EL_ANY_RECEIVER, 0, 7806), 1);  // ACTLOG still has it
  unsigned char set[2];
  admElGetActiveReceivers(set);
  // Bits 0, 1 and 2 are the receivers active from the start. In the next byte 0x10 is bit 3, that
  // is 8 + 3 = 11, the slot for any receiver.
  EXPECT_EQ(set[0], 0xE0);
  EXPECT_EQ(set[1], 0x10);
  EXPECT_EQ(FindReceiver("ADMIN"), -1);
  // Receiver names are matched with their case.
  EXPECT_EQ(FindReceiver("file"), -1);
  EXPECT_EQ(FindReceiver("FILETEXT"), RECEIVER_FILETEXT);
}

TEST_F(EventLogging, FileFiletextAndUserExitReceiveEventsFieldByField) {
  SetName(options_.fileExitName, "events.bin");  // relative: under ZOZUZAR_DIR
  SetName(options_.fileTextExitName, "events.txt");
  std::string module = InstallModule(dir_, ZOZ_USEREXIT_MODULE, "record_exit.so");
  SetName(options_.userExitName, module);
  // Must be set before the receiver begins: the module takes its output path from the environment,
  // and the records are read back from there.
  setenv("ZOZ_TEST_USEREXIT_OUT", dir_.file("userexit.bin").c_str(), 1);
  for (int r : {RECEIVER_FILE, RECEIVER_FILETEXT, RECEIVER_USEREXIT}) {
    ASSERT_EQ(elBeginReceiver(r, 0, nullptr, 1), 0) << r;
    ASSERT_EQ(elEnableLocalEvent(r, "BQX7806", 1), 0);
  }
  // A second begin is refused while the receiver runs, and the first one goes on undisturbed, as
  // the records below show.
  EXPECT_EQ(elBeginReceiver(RECEIVER_FILE, 0, nullptr, 1), -1);  // already active
  struct stat status;
  ASSERT_EQ(stat(dir_.file("events.bin").c_str(), &status), 0);
  // The event file is readable and writable by its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  outMsgf(kFileMessage, "a \"quoted\" name");
  outMsgf(1001);  // not enabled for these receivers
  IssueClientEvent();
  End(RECEIVER_FILE);
  End(RECEIVER_USEREXIT);
  End(RECEIVER_FILETEXT);

  // Each receiver has the message, the event and its own 1822; the 1822 of
  // a receiver ended before it is not delivered.
  for (const std::string& file : {std::string("events.bin"), std::string("userexit.bin")}) {
    std::string bytes = ReadFile(dir_.file(file));
    // A partly written record would leave a remainder, so this comes before the bytes are cut into
    // records.
    ASSERT_EQ(bytes.size() % EL_EXTERNAL_EVENT_SIZE, 0u) << file;
    std::vector<ExternalEvent> records = Records(bytes);
    ASSERT_EQ(records.size(), 3u) << file;
    ExpectServerRecord(records[0]);
    ExpectClientRecord(records[1]);
    EXPECT_EQ(records[2].eventNum, 1822);
    std::string own = file == "events.bin" ? "FILE" : "USEREXIT";
    EXPECT_STREQ(records[2].event, ("BQX1822I Event logging ended for the " + own + " receiver.").c_str());
  }

  std::string text = ReadFile(dir_.file("events.txt"));
  ASSERT_EQ(text.size(), 3u * EL_FILETEXT_LINE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text[(i + 1) * EL_FILETEXT_LINE - 1], '\n') << i;
  std::string server = text.substr(0, EL_FILETEXT_LINE);
  // The columns are number, severity, application type, session, version and event type, each
  // zero-filled. The last character is the first digit of the year; the rest of the time stamp
  // varies and is not compared.
  EXPECT_EQ(server.substr(0, 33), "007806 004 00 000000000 002 003 2");
  std::string client = text.substr(EL_FILETEXT_LINE, EL_FILETEXT_LINE);
  EXPECT_EQ(client.substr(0, 33), "004500 003 01 000004711 002 005 2");
  // Columns: server 64, node 64, method 16, owner 64, addresses 64 and 32,
  // schedule 30, domain 30, then the text in 1,600.
  auto column = [&](int at, int width) { return client.substr(at, width); };
  // The value must not be longer than the width, or the unsigned subtraction wraps.
  auto padded = [](const std::string& s, size_t width) { return s + std::string(width - s.size(), ' '); };
  int at = 47;
  const std::pair<std::string, int> fields[] = {{"SRV1", 64},     {"NODE1", 64},    {"Tcp/Ip", 16},
                                                {"owner1", 64},   {"10.1.2.3", 64}, {"1501", 32},
                                                {"NIGHTLY", 30},  {"STANDARD", 30}};
  for (const auto& [value, width] : fields) {
    EXPECT_EQ(column(at, width), padded(value, width)) << value;
    // One blank separates the columns: the server at 47 takes 64, so the node starts at 112 and
    // the method at 177. After all eight `at` is 419, where the text begins.
    at += width + 1;
  }
  EXPECT_EQ(column(at, 40), padded("BQY4500W Client 'quoted' event.", 40));
  // The text has 31 characters, so from here on there are only blanks up to the newline that
  // closes the line.
  EXPECT_EQ(client.find_first_not_of(' ', at + 32), EL_FILETEXT_LINE - 1u);
  EXPECT_NE(text.substr(2 * EL_FILETEXT_LINE).find("BQX1822I Event logging ended for the FILETEXT receiver."),
            std::string::npos);
}

TEST_F(EventLogging, FileModesAndSafeOpens) {
  struct Case {
    const char* what;
    int mode;
    bool link;
    int result;
    size_t kept;  // bytes of "old" left in front
  };
  const Case cases[] = {
      {"append keeps", PS_EXIT_APPEND, false, 0, 3},
      {"replace empties", PS_EXIT_REPLACE, false, 0, 0},
      {"preserve refuses", PS_EXIT_PRESERVE, false, -1, 3},
      {"a link is not followed", PS_EXIT_REPLACE, true, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so nothing of an earlier receiver's output counts toward the
    // sizes below.
    dir_.write("target.bin", "old");
    std::string name = dir_.file("target.bin");
    if (c.link) {
      unlink(dir_.file("link.bin").c_str());
      ASSERT_EQ(symlink(name.c_str(), dir_.file("link.bin").c_str()), 0);
      // The receiver is given the link, while the checks below go on reading the target, which
      // must still hold "old".
      name = dir_.file("link.bin");
    }
    SetName(options_.fileExitName, name);
    options_.fileExitMode = c.mode;
    EXPECT_EQ(elBeginReceiver(RECEIVER_FILE, 0, nullptr, 1), c.result);
    EXPECT_EQ(elReceiverActive(RECEIVER_FILE), c.result == 0 ? 1 : 0);
    if (c.result == 0) End(RECEIVER_FILE);
    // A receiver that ran wrote its own 1822 behind what was kept.
    std::string content = ReadFile(dir_.file("target.bin"));
    // Append ends with 3 bytes plus one record, replace with one record, and both refusals with
    // the 3 old bytes.
    EXPECT_EQ(content.size(), c.kept + (c.result == 0 ? EL_EXTERNAL_EVENT_SIZE : 0));
    EXPECT_EQ(content.substr(0, c.kept), std::string("old").substr(0, c.kept));
  }
  std::string shown = zoztest::Flat(console());
  EXPECT_NE(shown.find("BQX8675E"), std::string::npos);
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "BQX7806E Unable to open file " + dir_.file("link.bin")));

  // PRESERVE on a name that is free creates the file; an empty name is not
  // configured.
  SetName(options_.fileExitName, "fresh.bin");
  EXPECT_EQ(elBeginReceiver(RECEIVER_FILE, 0, nullptr, 1), 0);
  End(RECEIVER_FILE);
  EXPECT_TRUE(dir_.exists("fresh.bin"));
  SetName(options_.fileTextExitName, "");
  EXPECT_EQ(psReceiverInit(RECEIVER_FILETEXT, 0), -1);
  EXPECT_NE(zoztest::Flat(console()).find("BQX1830E The FILETEXT receiver"), std::string::npos);
}

TEST_F(EventLogging, UserExitModuleIsCheckedBeforeItIsLoaded) {
  // The module leaves this file behind when it is loaded, so its absence proves that a refusal
  // came before any code of the module could run.
  setenv("ZOZ_TEST_USEREXIT_LOADED", dir_.file("loaded.txt").c_str(), 1);
  std::string good = InstallModule(dir_, ZOZ_USEREXIT_MODULE, "good.so");
  std::string writable = InstallModule(dir_, ZOZ_USEREXIT_MODULE, "writable.so");
  chmod(writable.c_str(), 0775);
  ASSERT_EQ(symlink(good.c_str(), dir_.file("link.so").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  InstallModule(dir_, ZOZ_USEREXIT_MODULE, "sub/inner.so");
  // A link in the directory part of the path is tested apart from a link as the last part.
  ASSERT_EQ(symlink(dir_.file("sub").c_str(), dir_.file("sublink").c_str()), 0);
  std::string noEntry = InstallModule(dir_, ZOZ_NOEXIT_MODULE, "noentry.so");
  struct Case {
    std::string path;
    int result;
    const char* message;
  };
  // In order: writable by the group, a link, a directory reached through a link, a missing file,
  // and a directory in place of a file. Only the missing one is reported as a failed open.
  const Case refused[] = {
      {writable, -1, "BQX8677E"},
      {dir_.file("link.so"), -1, "BQX8677E"},
      {dir_.file("sublink/inner.so"), -1, "BQX8677E"},
      {dir_.file("missing.so"), -1, "BQX7806E"},
      {dir_.path(), -1, "BQX8677E"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    SetName(options_.userExitName, c.path);
    EXPECT_EQ(psReceiverInit(RECEIVER_USEREXIT, 0), c.result);
    EXPECT_NE(zoztest::Flat(console()).find(std::string(c.message) + " Unable to"), std::string::npos);
    EXPECT_FALSE(dir_.exists("loaded.txt")) << "a refused module was loaded";
  }
  // This file passes the path checks and fails later, for want of the entry point, so it has a
  // message of its own and stays out of the table.
  SetName(options_.userExitName, noEntry);
  EXPECT_EQ(psReceiverInit(RECEIVER_USEREXIT, 0), -1);
  EXPECT_NE(zoztest::Flat(console()).find("BQX8678E"), std::string::npos);

  SetName(options_.userExitName, "");
  // With 1 as the second argument an unconfigured exit gives 1 instead of an error.
  EXPECT_EQ(psReceiverInit(RECEIVER_USEREXIT, 1), 1);
  SetName(options_.userExitName, good);
  // The same module file that was refused through a link is accepted by its own path.
  EXPECT_EQ(elBeginReceiver(RECEIVER_USEREXIT, 0, nullptr, 1), 0);
  End(RECEIVER_USEREXIT);
}

TEST_F(EventLogging, ReceiversThatNeedNoThreadOrAreNotAvailable) {
  EXPECT_EQ(psReceiverInit(RECEIVER_CONSOLE, 0), 1);
  EXPECT_EQ(psReceiverInit(EL_ANY_RECEIVER, 0), 1);
  // One past slot 11, the last valid number.
  EXPECT_EQ(psReceiverInit(12, 0), -1);
  // The quiet call has to come before the one that reports: console text accumulates, so
  // afterwards the absence of the message could no longer be shown.
  EXPECT_EQ(psReceiverInit(RECEIVER_NTEVENTLOG, 1), 1);
  EXPECT_EQ(zoztest::Flat(console()).find("BQX1810E"), std::string::npos);  // quiet
  EXPECT_EQ(psReceiverInit(RECEIVER_NTEVENTLOG, 0), 1);
  EXPECT_NE(zoztest::Flat(console()).find("BQX1810E NTEVENTLOG: The event receiver NTEVENTLOG"),
            std::string::npos);
  // Ending a receiver that is not active returns 11 and is reported on the console.
  EXPECT_EQ(elEndReceiver(RECEIVER_FILE, nullptr, 1), 11);
  EXPECT_NE(zoztest::Flat(console()).find("BQX1824E"), std::string::npos);
}

}  // namespace
