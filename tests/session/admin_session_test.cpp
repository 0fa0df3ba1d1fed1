// Tests of the administrative client session (session/admin_session.cpp)
// over a loopback TCP connection: the relay of a command's output in
// AdmCmdResp verbs, Ping and SignOff, the RUN-only session type, enciphered
// command texts, the transaction mark, bad records, a client that goes away
// while its command still writes, and the printed-message list.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "tests/session/admin_test_support.h"

namespace {

using admintest::AdmCmdVerb;
using admintest::Collect;
using admintest::CommandOutput;
using zoztest::Bytes;

// Each test gives the fixture a command body with SetBody where the default will not do, starts
// SmAdminSession with a session type, sends verbs through client_ and reads the answers back with
// Collect or Receive. Results come from three places: the records the client received, the command
// texts that were run (Texts) and the reason the session ended (Reason), which is read after
// WaitEnded. Several sessions may follow one another in a test: client_ is reset between them,
// while Texts keeps growing. The printed-message test needs no session and calls the list
// functions directly.
class AdminSession : public admintest::AdminSessionTest {};

// The letters repeat every 26 characters and a full record holds 1,997 (76 times 26, plus 21), so
// each record starts at another letter and records joined in the wrong order do not compare equal.
std::string Long(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(AdminSession, LongOutputIsCutIntoVerbsOfAtMost2048BytesAndJoinsUnchanged) {
  const std::string text = Long(5000);
  SetBody([&](admCmdDesc* d, int, int) {
    outWrite(d->outputStream, text.data(), static_cast<int>(text.size()));  // records of at most 1,997 bytes
    // Four different bytes, so that a completion word sent in the wrong byte order shows. The
    // return value below travels separately, as the return code of the end record.
    d->completion = 0x01020304;
    return 11;
  });
  Start(SM_SESS_ADMIN, SmAdminSession);
  ASSERT_TRUE(client_->Send(AdmCmdVerb("query big")));
  CommandOutput out = Collect(*client_);
  ASSERT_TRUE(out.ended) << out.verbs.size();
  // The stream holds 2,000 + 2,000 + 1,009 + 7 = 5,016 bytes, more than two verbs of 2,048 can
  // carry.
  ASSERT_GE(out.verbs.size(), 3u);
  for (size_t i = 0; i < out.verbs.size(); ++i) {
    EXPECT_EQ(out.verbs[i].code(), admintest::kAdmCmdResp);
    EXPECT_FALSE(out.verbs[i].extended());
    // Every verb but the last is full. Records of 2,000 bytes therefore run across verb
    // boundaries, and a client has to join the verbs before it looks for records.
    if (i + 1 < out.verbs.size()) {
      EXPECT_EQ(out.verbs[i].length(), 2048u) << i;
    }
    EXPECT_LE(out.verbs[i].length(), 2048u);
  }
  // The records as the stream held them: three text records, then the end.
  ASSERT_EQ(out.records.size(), 4u);
  // Three bytes precede the text of a record. The 5,000 characters split into 1,997, 1,997 and
  // 1,006.
  EXPECT_EQ(out.records[0].bytes.size(), 3u + 1997u);
  EXPECT_EQ(out.Text(), text);
  EXPECT_EQ(out.records.back().bytes.size(), 7u);
  EXPECT_EQ(out.rc, 11);
  EXPECT_EQ(out.completion, 0x01020304u);
  EXPECT_EQ(Texts(), std::vector<std::string>{"query big"});

  // A table, relayed whole; the session goes on after it.
  SetBody([](admCmdDesc* d, int, int) {
    OutputStream* s = d->outputStream;
    // All calls from here to outEndTable build a single record, which is why the client counts
    // two: the table and the end record.
    outBeginTable(s, 2);
    outTabColumnStr(s, 10, 0, "Name", 4);
    outTabColumnStr(s, 6, 1, "Count", 5);
    for (int i = 0; i < 3; ++i) {
      outTabString(s, 0, "row", 3);
      outTabInt(s, 1, i);
    }
    outEndTable(s);
    return 0;
  });
  ASSERT_TRUE(client_->Send(AdmCmdVerb("query table")));
  out = Collect(*client_);
  ASSERT_TRUE(out.ended);
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_EQ(out.records[0].type, 2);
  EXPECT_EQ(out.rc, 0);

  ASSERT_TRUE(client_->Send(zoztest::ShortVerb(0x14)));  // SignOff
  EXPECT_TRUE(WaitEnded());
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
}

TEST_F(AdminSession, PingIsAnsweredAndSignOffEndsWithoutAnAnswer) {
  Start(SM_SESS_ADMIN, SmAdminSession);
  // The second round shows that answering a Ping leaves the session ready for the next verb.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client_->Send(zoztest::ShortVerb(0x18)));
    std::optional<zoztest::Verb> answer = client_->Receive(admintest::kBoundMs);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code(), 0x18u);
    EXPECT_EQ(answer->length(), 4u);
  }
  ASSERT_TRUE(client_->Send(zoztest::ShortVerb(0x10)));  // SignOffEnhanced
  EXPECT_TRUE(WaitEnded());
  EXPECT_FALSE(client_->Receive(2000).has_value());  // closed, nothing sent
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
  // Neither Ping nor sign-off reaches the command body.
  EXPECT_TRUE(Texts().empty());
}

TEST_F(AdminSession, VerbsOutOfSequenceEndTheSessionAsAProtocolError) {
  for (uint8_t type : {SM_SESS_ADMIN, SM_SESS_ADMIN_FROM_SERVER}) {
    SCOPED_TRACE(static_cast<int>(type));
    Start(type, SmAdminSession);
    ASSERT_TRUE(client_->Send(zoztest::ShortVerb(0x1D, zoztest::Pattern(8))));
    EXPECT_TRUE(WaitEnded());
    EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
    EXPECT_TRUE(client_->WaitClosed());
    client_.reset();
  }
  EXPECT_NE(service_.console().find("BQX0444E"), std::string::npos) << service_.console();
}

TEST_F(AdminSession, TheRunOnlySessionRunsOnlyRunCommands) {
  // The cases mark the limits: a name of 30 characters runs and one of 31 does not, the keyword
  // may be in lower case and followed by more than one blank, and RUN without a name is refused.
  struct Case {
    std::string text;
    bool runs;
  } cases[] = {
      {"RUN " + std::string(30, 'S'), true},
      {"run  nightly", true},
      {"RUN " + std::string(31, 'S'), false},
      {"QUERY SESSION", false},
      {"RUN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Texts still holds the commands of earlier cases, so each case compares with the count before
    // it.
    size_t before = Texts().size();
    Start(SM_SESS_ADMIN_RUN_ONLY, SmAdminSession);
    ASSERT_TRUE(client_->Send(AdmCmdVerb(c.text)));
    if (c.runs) {
      CommandOutput out = Collect(*client_);
      EXPECT_TRUE(out.ended);
      ASSERT_EQ(Texts().size(), before + 1);
      EXPECT_EQ(Texts().back(), c.text);
      ASSERT_TRUE(client_->Send(zoztest::ShortVerb(0x14)));
      EXPECT_TRUE(WaitEnded());
      EXPECT_EQ(Reason(), SESS_TERM_NONE);
    } else {
      // A refused command gets no Collect: the session ends instead. Waiting for that end first
      // means the unchanged count is final.
      EXPECT_TRUE(WaitEnded());
      EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
      EXPECT_EQ(Texts().size(), before);
    }
    client_.reset();
  }
  EXPECT_NE(service_.console().find("BQX0455E"), std::string::npos);
}

TEST_F(AdminSession, CommandTextsFromAnotherServerAreDecipheredWithTheSessionKey) {
  const unsigned char key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  Start(SM_SESS_ADMIN_FROM_SERVER, SmAdminSession, [&](SessionDescriptor* s) {
    // The session must hold the same key that enciphers the text below.
    s->hasSessionKey = 1;
    std::memcpy(s->sessionKey, key, 8);
  });
  std::string text = "query session format=detailed";
  Bytes verb = AdmCmdVerb(text);
  uint32_t w1 = 0, w2 = 0;
  desKeyWords(key, &w1, &w2);
  DesKeySchedule* schedule = nullptr;
  ASSERT_EQ(desOpenKey(w1, w2, &schedule), 0);
  // The verb does not carry the chaining value, so both sides have to start from the same one.
  unsigned char chain[8];
  desGetChainingValue(chain);
  // Enciphers in place from byte 10 on; the fields before the text stay plain. The 29 characters
  // are no multiple of the 8-byte DES block, yet the verb keeps its length.
  ASSERT_EQ(desEncodeData(schedule, DES_ENCIPHER, chain, verb.data() + 10, static_cast<int>(text.size())), 0);
  desCloseKey(schedule);
  // Without this check, a cipher that changed nothing on either side would pass the test.
  ASSERT_NE(std::string(verb.begin() + 10, verb.end()), text);
  ASSERT_TRUE(client_->Send(verb));
  EXPECT_TRUE(Collect(*client_).ended);
  EXPECT_EQ(Texts(), std::vector<std::string>{text});
}

TEST_F(AdminSession, AnOpenTransactionIsShownAsTheSessionsMarkAcrossCommands) {
  // Starts at -1, which is neither mark value, so a second command that never ran cannot pass for
  // one that saw 0.
  std::atomic<int> markSeen{-1};
  std::atomic<int> txnSeen{-1};
  std::vector<std::pair<int, int>> flags;
  std::mutex m;
  SetBody([&](admCmdDesc* d, int impliedCommit, int prompt) {
    {
      std::lock_guard<std::mutex> lock(m);
      flags.emplace_back(impliedCommit, prompt);
    }
    if (std::strncmp(d->commandText, "begin", 5) == 0) {
      d->txnStarted = 1;  // a command that leaves its work open
    } else {
      // This command has not set the field itself: a 1 here was carried over from the first
      // command.
      txnSeen.store(d->txnStarted);
      markSeen.store(session_->inTxn);
    }
    return 0;
  });
  Start(SM_SESS_ADMIN, SmAdminSession);
  ASSERT_TRUE(client_->Send(AdmCmdVerb("begin work", 0, 1)));
  EXPECT_TRUE(Collect(*client_).ended);
  ASSERT_TRUE(client_->Send(AdmCmdVerb("next", 1, 0)));
  EXPECT_TRUE(Collect(*client_).ended);
  EXPECT_EQ(txnSeen.load(), 1);
  EXPECT_EQ(markSeen.load(), 1);
  EXPECT_EQ(flags, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
}

TEST_F(AdminSession, ARecordOfAnUnknownTypeEndsTheCommandWithCode14AndTheSession) {
  SetBody([](admCmdDesc* d, int, int) {
    outPrintf(d->outputStream, "before~");
    // No record type has the number 9. The body still returns 0, so the 14 the client receives
    // comes from the relay and not from the command.
    unsigned char bogus[3] = {9, 0, 0};
    outData(d->outputStream, bogus, sizeof(bogus));
    return 0;
  });
  Start(SM_SESS_ADMIN, SmAdminSession);
  ASSERT_TRUE(client_->Send(AdmCmdVerb("q bogus")));
  CommandOutput out = Collect(*client_);
  ASSERT_TRUE(out.ended);
  EXPECT_EQ(out.rc, 14);
  EXPECT_EQ(out.completion, 0u);
  // What was written ahead of the bad record is still delivered.
  EXPECT_EQ(out.records.front().text, "before~");
  EXPECT_TRUE(WaitEnded());
  EXPECT_EQ(Reason(), SESS_TERM_DATA_ERROR);
}

// The client goes away while its command writes far more than a stream
// buffers: the session ends only after the command thread is over, and
// nothing of the session is used after that.
TEST_F(AdminSession, AClientThatLeavesWhileItsCommandWritesEndsTheSessionCleanly) {
  std::atomic<int> written{0};
  std::atomic<bool> commandEnded{false};
  SetBody([&](admCmdDesc* d, int, int) {
    std::string line = Long(1000) + "~";
    // The cancelled stream is what stops the loop early; the limit of 2,000 lines, about 2 MB,
    // keeps the test finite if no cancel comes.
    for (int i = 0; i < 2000 && !outStreamIsCancelled(d->outputStream); ++i) {
      outWrite(d->outputStream, line.data(), static_cast<int>(line.size()));
      written++;
    }
    commandEnded.store(true);
    return 0;
  });
  Start(SM_SESS_ADMIN, SmAdminSession);
  ASSERT_TRUE(client_->Send(AdmCmdVerb("q flood")));
  // The first verb proves that the command is running and its output is being relayed before the
  // client closes.
  ASSERT_TRUE(client_->Receive(admintest::kBoundMs).has_value());
  client_->Close();
  EXPECT_TRUE(WaitEnded());
  EXPECT_TRUE(commandEnded.load());  // joined before the session ended
  EXPECT_LT(written.load(), 2000);
  EXPECT_NE(Reason(), SESS_TERM_NONE);
}

TEST(PrintedMessages, EachWarningOncePerSessionAndTheOldestForgottenAfter80) {
  commtest::EnsureKernel();
  SmPrintedMsg* list = nullptr;
  struct Case {
    int number;
    const char* a;
    const char* b;
    const char* c;
    // 0 when the message is new, in which case the call also records it, and 1 when the list
    // already has it.
    int expected;
  } cases[] = {
      {1001, "DOMAIN1", "MC1", "CG1", 0},
      {1001, "DOMAIN1", "MC1", "CG1", 1},
      {1001, "DOMAIN1", "MC1", "CG2", 0},
      {1002, "DOMAIN1", "MC1", "CG1", 0},
      {1001, nullptr, "", "", 0},
      {1001, "", nullptr, nullptr, 1},  // null and empty texts are the same
      // Texts compare on their first 30 characters.
      {1003, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "", "", 0},
      {1003, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "", "", 1},
  };
  // All cases share one list, so their order matters: the second gives 1 only because the first
  // was recorded.
  for (const Case& c : cases)
    EXPECT_EQ(HavePrintedMsg(&list, c.number, c.a, c.b, c.c), c.expected) << c.number << " " << (c.a ? c.a : "-");
  FreePrintedMessages(&list);
  EXPECT_EQ(list, nullptr);

  for (int i = 0; i < 80; ++i) EXPECT_EQ(HavePrintedMsg(&list, 2000 + i, "x", "y", "z"), 0);
  // A hit adds no entry and does not make 2000 any younger: the next new message still pushes it
  // out, since age counts from recording and not from the last lookup.
  EXPECT_EQ(HavePrintedMsg(&list, 2000, "x", "y", "z"), 1);
  EXPECT_EQ(HavePrintedMsg(&list, 3000, "x", "y", "z"), 0);  // the 81st: the oldest goes
  EXPECT_EQ(HavePrintedMsg(&list, 2000, "x", "y", "z"), 0);  // forgotten, recorded again
  // Recording 2000 again pushed out 2001, the oldest by then; 2079, among the newest, is still
  // there.
  EXPECT_EQ(HavePrintedMsg(&list, 2079, "x", "y", "z"), 1);
  FreePrintedMessages(&list);
}

}  // namespace
