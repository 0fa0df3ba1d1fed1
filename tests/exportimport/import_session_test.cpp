// Tests of the client end of an import's administrative session
// (exportimport/import_session.cpp) over the in-memory connection, with the
// session side played by a script of verbs: sign-on, the AdmCmd verb, and
// responses whose items straddle verbs, carry tables, event records,
// unknown types or texts longer than the work buffer.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "tests/exportimport/ex_test_support.h"
#include "tests/exportimport/ex_session_script.h"

namespace {

using Bytes = std::vector<uint8_t>;

using extest::g_script;
using extest::g_scriptEnded;
using extest::ScriptEntry;

void Put2(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes Verb(uint8_t code, const Bytes& body) {
  Bytes v;
  Put2(v, static_cast<uint32_t>(body.size() + 4));
  v.push_back(code);
  v.push_back(0xA5);
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// The response stream cut into AdmCmdResp verbs of at most `slice` bytes.
std::vector<Bytes> Slices(const Bytes& stream, size_t slice) {
  std::vector<Bytes> verbs;
  for (size_t at = 0; at < stream.size(); at += slice)
    verbs.push_back(Verb(241, Bytes(stream.begin() + static_cast<long>(at),
                                    stream.begin() + static_cast<long>(std::min(stream.size(), at + slice)))));
  return verbs;
}

Bytes Text(uint8_t type, const std::string& text) {
  Bytes b{type};
  if (type == 3) b.insert(b.end(), {0x07, 0xEA, 3, 14, 9, 26, 53, 0x02, 0x8A, 0});
  Put2(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

Bytes End(uint16_t rc) { return Bytes{255, static_cast<uint8_t>(rc >> 8), static_cast<uint8_t>(rc), 0, 0, 0, 0}; }

Bytes Table() {
  Bytes b{2};
  Put2(b, 2);  // columns
  Put2(b, 0);  // header length
  for (const std::string heading : {"Name", "Size"}) {
    b.insert(b.end(), {0, 1, 1});
    Put2(b, static_cast<uint32_t>(heading.size()));
    b.insert(b.end(), heading.begin(), heading.end());
  }
  for (int row = 0; row < 2; row++) {
    b.insert(b.end(), {1, 0, 1, 0});
    Put2(b, 3);
    b.insert(b.end(), {'A', 'B', 'C'});
    b.insert(b.end(), {2, 0, 2, 0});
    Put2(b, 4);
    b.insert(b.end(), {0, 0, 1, 0});
  }
  b.insert(b.end(), {255, 0, 0, 0, 0, 0});
  return b;
}

Bytes Event() {
  Bytes b(73, 0);
  b[0] = 5;
  b[20] = 0;
  b[21] = 3;  // first field: 3 bytes
  b[57] = 2;  // last field: 2 bytes
  b.insert(b.end(), {'x', 'y', 'z', 'u', 'v'});
  return b;
}

bool SendAll(void* e, const std::vector<Bytes>& verbs) {
  for (const Bytes& v : verbs)
    if (xiSend(e, v.data(), static_cast<int32_t>(v.size())) != 0) return false;
  return xiFlush(e) == 0;
}

class ImportSession : public extest::ExFixture {
 protected:
  void SetUp() override {
    ExFixture::SetUp();
    g_scriptEnded.store(false);
  }
  void TearDown() override {
    g_script = nullptr;
    ExFixture::TearDown();
  }
  // Runs `import` on a thread of its own as the import side, with `script`
  // as the session side, and waits for both.
  void Run(std::function<void(void*)> script, const std::function<void(void*)>& import) {
    g_scriptEnded.store(false);
    g_script = std::move(script);
    std::thread t([&] {
      void* e = xiInitSessionWith("ADMIN1", ScriptEntry);
      ASSERT_NE(e, nullptr);
      import(e);
      xiAbort(e);
    });
    t.join();
    int64_t end = pkMonotonicMs() + 20000;
    while (!g_scriptEnded.load() && pkMonotonicMs() < end) pkDelayThread(1);
    EXPECT_TRUE(g_scriptEnded.load());
    // The connection's record and every response buffer are gone.
    int64_t freed = pkMonotonicMs() + 20000;
    while ((extest::LiveBlocksOf("exportimport/memory_ipc.cpp") != 0 ||
            extest::LiveBlocksOf("exportimport/import_session.cpp") != 0) &&
           pkMonotonicMs() < freed)
      pkDelayThread(1);
    EXPECT_EQ(extest::LiveBlocksOf("exportimport/memory_ipc.cpp"), 0);
    EXPECT_EQ(extest::LiveBlocksOf("exportimport/import_session.cpp"), 0);
  }
};

// Responses as tables of cases: the messages collected and the result.
TEST_F(ImportSession, ResponsesAreReadItemByItem) {
  const std::string longText = [] {
    std::string s = "x";
    for (int i = 0; i < 1000; i++) s += "\xC3\xA4";  // two-byte characters from offset 1
    return s;
  }();
  struct Case {
    const char* name;
    Bytes stream;
    size_t slice;
    std::vector<std::string> messages;
    int result;
  };
  std::vector<Case> cases;
  {
    Bytes s = Text(1, "ANR first line");
    Bytes m = Text(3, "numbered message");
    s.insert(s.end(), m.begin(), m.end());
    Bytes e = Event();
    s.insert(s.end(), e.begin(), e.end());
    s.push_back(9);  // an unknown item: its type byte only
    Bytes t4 = Text(4, "plain text");
    s.insert(s.end(), t4.begin(), t4.end());
    Bytes end = End(4);
    s.insert(s.end(), end.begin(), end.end());
    cases.push_back({"items straddling verbs of 5 bytes", s, 5, {"ANR first line", "numbered message", "plain text"}, 4});
  }
  {
    Bytes s = Table();
    Bytes end = End(0);
    s.insert(s.end(), end.begin(), end.end());
    cases.push_back({"a table where messages were expected", s, 7, {}, -1});
  }
  {
    Bytes s = Text(1, longText);
    Bytes next = Text(1, "after");
    s.insert(s.end(), next.begin(), next.end());
    Bytes end = End(0);
    s.insert(s.end(), end.begin(), end.end());
    cases.push_back({"a text longer than the work buffer", s, 2044, {longText.substr(0, 1495), "after"}, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> verbs = Slices(c.stream, c.slice);
    // The next response after this one is read in step.
    Bytes second = Text(1, "second");
    Bytes end2 = End(0);
    second.insert(second.end(), end2.begin(), end2.end());
    std::vector<Bytes> more = Slices(second, 2044);
    verbs.insert(verbs.end(), more.begin(), more.end());
    Run([&](void* e) { SendAll(e, verbs); },
        [&](void* e) {
          XiRespHandle* h = nullptr;
          EXPECT_EQ(XiGetCmdResponse(e, &h), c.result);
          ASSERT_NE(h, nullptr);
          std::vector<std::string> got;
          for (int i = 0; i < h->count; i++) got.push_back(h->messages[i]);
          EXPECT_EQ(got, c.messages);
          XiFreeRespHandle(&h);
          EXPECT_EQ(h, nullptr);
          ASSERT_EQ(XiGetCmdResponse(e, &h), 0);
          ASSERT_EQ(h->count, 1);
          EXPECT_STREQ(h->messages[0], "second");
          XiFreeRespHandle(&h);
        });
  }
}

// Verbs that are not what the response stream needs, and a connection that
// goes away in the middle of a response.
TEST_F(ImportSession, BadVerbsAndLostConnections) {
  struct Case {
    const char* name;
    std::vector<Bytes> verbs;
    bool endSession;
    int result;
    int message;
  };
  Bytes half = Text(1, "cut");
  half.resize(3);
  const std::vector<Case> cases = {
      {"another verb", {Verb(19, {1, 0})}, false, -5, 680},
      {"no magic", {Bytes{0, 4, 241, 0xA4}}, false, -5, 684},
      {"a length below its header", {Bytes{0x00, 0x03, 241, 0xA5}}, false, -5, 684},
      {"the session ends inside an item", {Verb(241, half)}, true, -8, 679},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> read{false};
    Run(
        [&](void* e) {
          SendAll(e, c.verbs);
          if (!c.endSession) {
            while (!read.load()) pkDelayThread(1);
          }
        },
        [&](void* e) {
          XiRespHandle* h = nullptr;
          EXPECT_EQ(XiGetCmdResponse(e, &h), c.result);
          XiFreeRespHandle(&h);
          read.store(true);
        });
    char number[16];
    std::snprintf(number, sizeof(number), "BQX%04d", c.message);
    EXPECT_NE(Console().find(number), std::string::npos) << Console();
  }
}

// Sign-on: Identify, then SignOn with the owner name and the session type,
// then SignOnResp and AuthResult; a refusal is -10 with message 681. And the
// AdmCmd verb of a command.
TEST_F(ImportSession, SignOnAndCommands) {
  for (int accepted : {1, 0}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    Bytes signOn;
    Bytes command;
    Run(
        [&](void* e) {
          unsigned char verb[4096];
          ASSERT_EQ(XiRecvVerb(e, verb, sizeof(verb)), 0);
          ASSERT_EQ(verb[2], 29);
          SendAll(e, {Verb(30, Bytes(20, 0))});
          ASSERT_EQ(XiRecvVerb(e, verb, sizeof(verb)), 0);
          signOn.assign(verb, verb + GetTwo(verb));
          Bytes auth(8, 0);
          auth[7] = accepted ? 1 : 2;
          SendAll(e, {Verb(28, Bytes(20, 0)), Verb(17, auth)});
          if (!accepted) return;
          ASSERT_EQ(XiRecvVerb(e, verb, sizeof(verb)), 0);
          command.assign(verb, verb + GetTwo(verb));
        },
        [&](void* e) {
          EXPECT_EQ(XiSignOn(e, "ADMIN1", 9, 1), accepted ? 0 : -10);
          if (accepted) {
            EXPECT_EQ(XiSendCommand(e, "QUERY NODE N1", nullptr), 0);
          }
        });
    ASSERT_GE(signOn.size(), 42u);
    EXPECT_EQ(signOn[2], 26);
    EXPECT_EQ(signOn[4], 103);
    EXPECT_EQ(signOn[9], 9);
    EXPECT_EQ(signOn[10], 1);
    std::string name(signOn.begin() + 42 + GetTwo(&signOn[11]),
                     signOn.begin() + 42 + GetTwo(&signOn[11]) + GetTwo(&signOn[13]));
    EXPECT_EQ(name, "ADMIN1");
    std::string language(signOn.begin() + 42 + GetTwo(&signOn[20]), signOn.begin() + 42 + GetTwo(&signOn[20]) + 5);
    EXPECT_EQ(language, "AMENG");
    EXPECT_EQ(signOn[24], '*');
    EXPECT_EQ(signOn[25], '?');
    if (accepted) {
      ASSERT_EQ(command.size(), 23u);
      EXPECT_EQ(command[2], 240);
      EXPECT_EQ(GetTwo(&command[6]), 13u);
      EXPECT_EQ(command[8], 1);
      EXPECT_EQ(std::string(command.begin() + 10, command.end()), "QUERY NODE N1");
    } else {
      EXPECT_NE(Console().find("BQX0681E"), std::string::npos);
    }
  }
}

// Import transactions against scripted EndTxn answers: which answers keep
// the import's own transaction, and when the limits commit.
class ImportTransactions : public ImportSession {
 protected:
  void SetUp() override {
    ImportSession::SetUp();
    SmTmClientVector server{};
    server.tmBegin = [](tmidx*) { return 0; };
    server.tmEnd = [](uint32_t, uint32_t, int abort) {
      (abort ? Aborts() : Commits())++;
      return 0;
    };
    saved_ = smSetTmClientVector(&server);
    txnmgr::TmTerm();  // a manager of this test's own, taken down again below
    ASSERT_EQ(tmInit(10, 0), 0);
    Commits() = 0;
    Aborts() = 0;
    record_ = XiCreateRecord("IMPORT", "IMPORT");
    ASSERT_NE(record_, nullptr);
    record_->objectLimit = 4;
    record_->byteLimit = XI_MAX_TXN_BYTES;
  }
  void TearDown() override {
    XiFreeRecord(record_);
    txnmgr::TmTerm();
    smSetTmClientVector(&saved_);
    ImportSession::TearDown();
  }
  static std::atomic<int>& Commits() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& Aborts() {
    static std::atomic<int> n{0};
    return n;
  }
  // A session side that answers each EndTxn with the next of `answers`.
  static std::function<void(void*)> Answering(std::vector<std::pair<int, int>> answers) {
    return [answers](void* e) {
      for (auto [vote, reason] : answers) {
        unsigned char verb[64];
        if (XiRecvVerb(e, verb, sizeof(verb)) != 0 || verb[2] != 19) return;
        SendAll(e, {Verb(19, {static_cast<uint8_t>(vote), static_cast<uint8_t>(reason)})});
      }
    };
  }
  SmTmClientVector saved_{};
  XiParms* record_ = nullptr;
};

TEST_F(ImportTransactions, EndTxnAnswersDecideTheLocalOutcome) {
  struct Case {
    int vote, reason, merge;
    int result;
    bool kept;
  };
  const Case cases[] = {
      {1, 0, 0, 0, true},    {2, 24, 0, 0, true},  {2, 32, 1, 0, true},   {2, 32, 0, 32, false},
      {2, 16, 0, 16, false}, {2, 17, 1, 17, false}, {2, 3, 0, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vote) + "/" + std::to_string(c.reason) + " merge " + std::to_string(c.merge));
    Commits() = 0;
    Aborts() = 0;
    record_->mergeFileSpaces = c.merge;
    record_->backups = record_->errors = 0;
    Run(Answering({{c.vote, c.reason}}), [&](void* e) {
      ASSERT_EQ(XiCheckTransaction(e, record_, 100), 0);  // opens it
      record_->txnBackups = 3;
      record_->txnBytes = 300;
      EXPECT_EQ(XiCommitTransaction(e, record_), c.result);
      EXPECT_EQ(record_->txnOpen, 0);
    });
    EXPECT_EQ(Commits().load(), c.kept ? 1 : 0);
    EXPECT_EQ(Aborts().load(), c.kept ? 0 : 1);
    EXPECT_EQ(record_->backups, c.kept ? 3u : 0u);
    EXPECT_EQ(record_->errors, c.reason == 24 ? 1u : 0u);
  }
  // Without an open transaction there is nothing to commit or roll back.
  Run(nullptr, [&](void* e) { EXPECT_EQ(XiCommitTransaction(e, record_), -12); });
  EXPECT_EQ(XiRollbackTransaction(record_), -12);
  EXPECT_NE(Console().find("BQX0690E"), std::string::npos);
}

// TXNGROUPMAX 4: the fifth object commits the first four. A byte limit of
// 25 MB: a 30 MB object gets a transaction of its own. The commit-now
// request ends the transaction before the next object.
TEST_F(ImportTransactions, LimitsEndTransactions) {
  Run(Answering({{1, 0}, {1, 0}, {1, 0}, {1, 0}}), [&](void* e) {
    for (int i = 0; i < 4; i++) ASSERT_EQ(XiCheckTransaction(e, record_, 10), 0);
    EXPECT_EQ(Commits().load(), 0);
    ASSERT_EQ(XiCheckTransaction(e, record_, 10), 0);
    EXPECT_EQ(Commits().load(), 1);
    EXPECT_EQ(record_->txnOpen, 1);
    ASSERT_EQ(XiCheckTransaction(e, record_, 30ull << 20), 0);  // over the byte limit
    EXPECT_EQ(Commits().load(), 2);
    record_->txnBytes = 30ull << 20;
    ASSERT_EQ(XiCheckTransaction(e, record_, 10), 0);  // the large one commits alone
    EXPECT_EQ(Commits().load(), 3);
    record_->commitNow = 1;
    ASSERT_EQ(XiCheckTransaction(e, record_, 10), 0);
    EXPECT_EQ(Commits().load(), 4);
    EXPECT_EQ(record_->commitNow, 0);
    EXPECT_EQ(XiRollbackTransaction(record_), 0);
    EXPECT_EQ(Aborts().load(), 1);
  });
}

}  // namespace
