// Tests of the mount, remote and scheduled consoles (session/consoles.cpp):
// broadcast messages relayed over a loopback TCP connection one record a
// verb, client events turned into message records, the end of a console when
// its stream is cancelled, and the messages of a scheduled command.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk_console_int.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/terminal_support.h"

namespace {

using zoztest::Bytes;

// Drives consoles from both ends and compares what comes out. The mount and remote tests start a
// session, raise messages or events in the same process, and read the relayed records back through
// the client. They must wait for the session's output stream before raising anything, and they
// cancel that stream to end the session. The scheduled tests call the console function directly
// with a substitute command body, then look at the schedule record and at the text added to the
// service console. The stream pointer is shared with the running session, so it is read under the
// anchor's mutex.
class Consoles : public admintest::AdminSessionTest {
 protected:
  // Waits until the console has its stream.
  OutputStream* Stream() {
    OutputStream* stream = nullptr;
    // The mutex is taken anew for each poll and released between polls, so code that needs it to
    // set the stream can get in. If the bound runs out the result stays null, which callers turn
    // into a fatal failure.
    outtest::PollUntil(
        [&] {
          SmAnchor* smv = smGetAnchor();
          pkAcquireMutex(&smv->mutex);
          stream = session_->outStream;
          pkReleaseMutex(&smv->mutex);
          return stream != nullptr;
        },
        admintest::kBoundMs);
    return stream;
  }
  void CancelConsole() {
    SmAnchor* smv = smGetAnchor();
    pkAcquireMutex(&smv->mutex);
    // The null check and the cancel share one hold of the mutex, so code that changes the pointer
    // under that mutex cannot slip in between. A session without a stream is left alone.
    if (session_->outStream != nullptr) outCancelStream(session_->outStream);
    pkReleaseMutex(&smv->mutex);
  }
  // The next verb: one AdmCmdResp holding exactly one record.
  admintest::Record NextRecord() {
    std::optional<zoztest::Verb> v = client_->Receive(admintest::kBoundMs);
    EXPECT_TRUE(v.has_value());
    // A timeout has already been recorded as a failure here; the empty record lets the caller's
    // own checks fail too, without reading a missing verb.
    if (!v) return {};
    EXPECT_EQ(v->code(), admintest::kAdmCmdResp);
    bool complete = false;
    std::vector<admintest::Record> records = admintest::ParseRecords(v->body(), &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? admintest::Record{} : records[0];
  }
};

TEST_F(Consoles, TheMountConsoleGetsEachMountMessageAsOneVerbAndEndsWhenCancelled) {
  Start(SM_SESS_MOUNT_CONSOLE, SmMountConsoleSession);
  ASSERT_NE(Stream(), nullptr);
  outMsgf(29001);  // not a mount message: not relayed
  outMountMsgf(1001);
  // This first verb must be the mount message. Had 29001 been relayed, it would arrive ahead of
  // 1001 and fail the number check below.
  std::optional<zoztest::Verb> v = client_->Receive(admintest::kBoundMs);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->code(), admintest::kAdmCmdResp);
  bool complete = false;
  std::vector<admintest::Record> records = admintest::ParseRecords(v->body(), &complete);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, OUT_REC_MESSAGE);
  EXPECT_EQ(zoztest::TwoAt(records[0].bytes, 8), 1001u);
  EXPECT_NE(records[0].text.find("Numbered information."), std::string::npos) << records[0].text;
  // The verb is exactly 17 bytes longer than the message text, so nothing follows the text.
  EXPECT_EQ(v->length(), 17u + records[0].text.size());

  CancelConsole();
  EXPECT_TRUE(WaitEnded());
  EXPECT_TRUE(client_->WaitClosed());
}

TEST_F(Consoles, TheRemoteConsoleRelaysMessagesAndTurnsClientEventsIntoMessages) {
  Start(SM_SESS_REMOTE_CONSOLE, SmRemoteConsoleSession);
  ASSERT_NE(Stream(), nullptr);
  outMsgf(29001);
  admintest::Record message = NextRecord();
  EXPECT_EQ(message.type, OUT_REC_MESSAGE);
  EXPECT_NE(message.text.find("Information text."), std::string::npos) << message.text;

  struct Case {
    int kind;
    std::string origin;
  } cases[] = {{5, "Server: SRV9"}, {2, "Node: NODE7"}};
  // Both names are filled in for both kinds, so the text shows which one the kind selects: 5 gives
  // the server SRV9, 2 gives the node NODE7.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EventDescriptor origin{};
    origin.sourceKind = c.kind;
    origin.sessionNumber = 42;
    std::snprintf(origin.serverName, sizeof(origin.serverName), "SRV9");
    std::snprintf(origin.nodeName, sizeof(origin.nodeName), "NODE7");
    const unsigned char receivers[2] = {0x80, 0};
    outEventf(14952, 'I', receivers, &origin, "client text");
    admintest::Record event = NextRecord();
    EXPECT_EQ(event.type, OUT_REC_MESSAGE);
    EXPECT_NE(zoztest::Flat(event.text).find("(Session: 42, " + c.origin + ") Client says hello."), std::string::npos)
        << event.text;
    EXPECT_EQ(event.text.compare(0, 3, "BQY"), 0) << event.text;
  }
  // A block of kind 4 is not shown.
  EventDescriptor skipped{};
  skipped.sourceKind = 4;
  const unsigned char receivers[2] = {0x80, 0};
  outEventf(14952, 'I', receivers, &skipped, "skipped");
  // This message marks the place after the skipped event. If the event had been relayed, it would
  // be the next record and the search for the error text would fail, so no timed wait for silence
  // is needed.
  outMsgf(29003);
  admintest::Record after = NextRecord();
  EXPECT_NE(after.text.find("Error text."), std::string::npos) << after.text;

  CancelConsole();
  EXPECT_TRUE(WaitEnded());
}

using consoletest::OpenTerminal;

TEST_F(Consoles, AScheduledCommandReportsItsOutcomeAndItsOutputAsMessages) {
  struct Case {
    int rc;
    uint32_t completion;
    const char* outcome;
  } cases[] = {
      {RC_OK, 0, "BQX2751I"},
      {RC_NOTFOUND, 0, "BQX2751I"},
      {RC_NOTFOUND, 3, "BQX2756W"},
      {RC_ERROR, 0, "BQX2752E"},
  };
  // RC_NOTFOUND appears twice because the return code alone does not decide the outcome message:
  // with completion 0 it is reported like RC_OK, with completion 3 as the warning BQX2756W.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    SetBody([&](admCmdDesc* d, int impliedCommit, int prompt) {
      EXPECT_EQ(impliedCommit, 1);
      EXPECT_EQ(prompt, 0);
      EXPECT_STREQ(d->adminName, "SCHEDADMIN");
      outPrintf(d->outputStream, "scheduled output line~");
      d->completion = c.completion;
      return c.rc;
    });
    // Console text accumulates across the cases, so only what follows this offset belongs to the
    // current one.
    size_t before = service_.console().size();
    SmScheduleRecord schedule{};
    std::snprintf(schedule.scheduleName, sizeof(schedule.scheduleName), "NIGHTLY");
    std::snprintf(schedule.adminName, sizeof(schedule.adminName), "SCHEDADMIN");
    schedule.command = "query something";
    // Starts at a value no case returns, so the later comparison proves that the call stored the
    // code, for RC_OK as well.
    schedule.returnCode = -1;
    // The call itself returns 0 even when the command ends with RC_ERROR; the command's result
    // travels in the schedule record.
    EXPECT_EQ(smScheduledConsoleSession(&schedule), 0);
    EXPECT_EQ(schedule.returnCode, c.rc);
    EXPECT_EQ(schedule.completion, c.completion);
    std::string console = zoztest::Flat(service_.console().substr(before));
    EXPECT_NE(console.find("BQX2750I"), std::string::npos) << console;
    EXPECT_NE(console.find("BQX2753I (NIGHTLY) scheduled output line"), std::string::npos) << console;
    EXPECT_NE(console.find(c.outcome), std::string::npos) << console;
  }
}

TEST_F(Consoles, AScheduledCommandIsShownWithItsPasswordsMasked) {
  struct Case {
    const char* command;
    const char* secret;
    const char* shown;
  } cases[] = {
      {"update admin bob newsecret1", "NEWSECRET1", "UPDATE ADMIN bob ?***?"},
      {"register node n1 newsecret2 domain=standard", "NEWSECRET2", "REGISTER NODE n1 ?***?"},
      {"update node n1 forcepwreset=no password=newsecret3", "NEWSECRET3", "password=?"},
      {"query status", nullptr, "QUERY STATUS"},
  };
  // The body prints nothing, so the command text searched for below comes from the console's own
  // messages.
  SetBody([](admCmdDesc*, int, int) { return RC_OK; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    size_t before = service_.console().size();
    SmScheduleRecord schedule{};
    std::snprintf(schedule.scheduleName, sizeof(schedule.scheduleName), "MASKED");
    schedule.command = c.command;
    EXPECT_EQ(smScheduledConsoleSession(&schedule), 0);
    std::string console = zoztest::Flat(service_.console().substr(before));
    EXPECT_NE(console.find("BQX2750I"), std::string::npos) << console;
    EXPECT_NE(console.find(c.shown), std::string::npos) << console;
    if (c.secret != nullptr) {
      std::string lower(c.secret);
      // The table holds the secret in capitals while the command has it in small letters. Both
      // spellings are searched for, since the command's keywords are shown in capitals and a
      // password could be converted with them.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(console.find(lower), std::string::npos) << console;
      EXPECT_EQ(console.find(c.secret), std::string::npos) << console;
    }
  }
}

TEST_F(Consoles, OnAConsole50ColumnsWideScheduledOutputIs30ColumnsWide) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(OpenTerminal(50, &master, &slave), 0);
  pk::SetConsoleFdsForTest(0, slave);
  const std::string word = "0123456789";
  SetBody([&](admCmdDesc* d, int, int) {
    // Four words of 10 with three blanks make 43 columns, which must be split; the next line
    // prints the same 40 digits without a blank to cut at.
    outPrintf(d->outputStream, "%s %s %s %s~", word.c_str(), word.c_str(), word.c_str(), word.c_str());
    outPrintf(d->outputStream, "%s%s%s%s~", word.c_str(), word.c_str(), word.c_str(), word.c_str());
    return 0;
  });
  size_t before = service_.console().size();
  SmScheduleRecord schedule{};
  std::snprintf(schedule.scheduleName, sizeof(schedule.scheduleName), "S1");
  schedule.command = "q wide";
  EXPECT_EQ(smScheduledConsoleSession(&schedule), 0);
  // Put back before the terminal is closed, so that the console is not left with a closed
  // descriptor.
  pk::SetConsoleFdsForTest(0, 1);
  close(master);
  close(slave);
  // Pieces of 30 - 2 - 3 = 25 columns, cut at blanks: the four words come
  // as two messages; a word of 40 characters is never cut: one message.
  std::string console = service_.console().substr(before);
  // Two messages from the line with blanks plus one from the unbroken word.
  EXPECT_EQ(zoztest::Occurrences(console, "BQX2753I"), 3) << console;
  // Two words take 21 columns and a third would need 32, over the 25 available, so each piece
  // holds two. The 40-character word has no blank after its tenth digit and is not counted.
  EXPECT_EQ(zoztest::Occurrences(zoztest::Flat(console), "(S1) 0123456789 0123456789"), 2) << console;
  // Searched in the raw text, not the flattened one, so a line break inside the long word would
  // fail the test.
  EXPECT_NE(console.find(word + word + word + word), std::string::npos) << console;
}

}  // namespace
